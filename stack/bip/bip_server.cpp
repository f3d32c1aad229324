// Imaging server roles: the responder (role block 3) and the initiator's
// secondary server (role block 1), one machine over the server layout.
#include <cstring>

#include "kernel/gki.h"
#include "stack/bip/bip_roles.h"
#include "stack/bip/bip_trace.h"
#include "stack/btm/btm_sec.h"
#include "stack/goep/goep_api.h"
#include "stack/obex/obx_msg.h"
#include "stack/sdp/sdp_api.h"

namespace {

// Runs the server half of imaging over OBEX for two role blocks that share one state table. OBEX
// callbacks are turned into messages, and bip_sr_sm_execute looks up command and state, stores the
// next state and then runs the action. A GET or PUT is parsed into a record and reported to the
// application, whose answer comes back as a later message and leads to an XML body, a file
// transfer or a plain response code. File work is asynchronous: open, read and write finish
// through call-in commands, and BIP_SF_W4_CI marks one as outstanding. The start functions must
// succeed first, because a block in SS_NULL drops its events.
enum : uint8_t { SS_NULL = 0, SS_LISTEN, SS_W4_CONN, SS_CONN, SS_CLOSING };

uint8_t blk_no(const bip_sblk* b) { return b == &bip_cb.blk3 ? BIP_BLK_RESPONDER : BIP_BLK_REF_SERVER; }

// The data pointer often refers to a local variable or to a buffer freed right after the call, so
// the application has to copy what it wants to keep before its callback returns.
void report(bip_sblk* b, uint8_t evt, void* p, uint8_t status) {
  if (b->p_cback) b->p_cback(evt, p, status);
}

// Clearing the caller's pointer makes a second call harmless, which matters because error paths
// free the packet and then run cleanup_op, which frees it again.
void free_pkt(obx_pkt** pp) {
  if (*pp) GKI_freebuf(*pp);
  *pp = nullptr;
}

// Descriptor 0 counts as an open file, so -1 is the mark for no file. Resetting it here keeps a
// later cleanup from closing the same descriptor twice.
void close_fd(bip_sblk* b) {
  if (b->fd >= 0 && bip_cb.p_close) bip_cb.p_close(b->fd, b->app_id);
  b->fd = -1;
}

// Ends the current operation from whatever point it has reached. An abort that had to wait for a
// call-in is answered here, after packet and file are released and while p_name still exists for
// the report. BIP_SF_STOP is left out of the cleared flags, so a requested stop outlives the
// operation.
void cleanup_op(bip_sblk* b) {
  free_pkt(&b->p_pkt);
  if (b->p_req) GKI_freebuf(b->p_req);
  b->p_req = nullptr;
  close_fd(b);
  if (b->b_op == BIP_OP_ABORTED) {
    OBX_AbortRsp(b->obx_hdl, OBX_RSP_OK, nullptr);
    report(b, 6, b->p_name, 0);
  }
  if (b->p_name) GKI_freebuf(b->p_name);
  b->p_name = nullptr;
  b->b_op = 0;
  b->flags &= static_cast<uint8_t>(~(BIP_SF_W4_CI | BIP_SF_FINAL | BIP_SF_FILE));
}

// Answers a GET or PUT and ends the operation.
void answer(bip_sblk* b, bool get, uint8_t code, obx_pkt* p) {
  // Sends the response and touches no operation state; callers clear b_op or run cleanup_op
  // themselves.
  if (get)
    OBX_GetRsp(b->obx_hdl, code, p);
  else
    OBX_PutRsp(b->obx_hdl, code, p);
}

void bip_obx_sr_cback(obx_handle handle, obx_api_evt event, obx_evt_param param, obx_pkt* p_pkt) {
  uint8_t block = 0xFF;  // none: a handle of no server block
  // The state test comes first because an idle block may hold a zero or stale handle that equals
  // the one of a live connection.
  if (bip_cb.blk3.state != SS_NULL && handle == bip_cb.blk3.obx_hdl)
    block = BIP_BLK_RESPONDER;
  else if (bip_cb.blk1.state != SS_NULL && handle == bip_cb.blk1.obx_hdl)
    block = BIP_BLK_REF_SERVER;
  // Connect, close and password have table rows of their own. The remaining events share one
  // command and are told apart later by obx_event, in sa_obx_evt.
  uint8_t cmd = BIP_OBX_EVT;
  if (event == OBX_CONNECT_REQ_EVT) cmd = BIP_OBX_CONN;
  if (event == OBX_CLOSE_IND_EVT) cmd = BIP_OBX_CLOSE;
  if (event == OBX_PASSWORD_EVT) cmd = BIP_OBX_PSWD;
  obx_post_cback_msg<bip_msg>(block != 0xFF, p_pkt, bip_send_to_btu, [&](bip_msg& m) {
    // The block number sits above six command bits: block 3 gives 0xC0 and block 1 gives 0x40,
    // with the command added below.
    m.hdr.event = static_cast<uint16_t>(BIP_MSG_CLASS | (block << 6) | cmd);
    m.hdr.len = sizeof(bip_msg);
    m.obx_hdl = handle;
    m.param = param;
    m.p_pkt = p_pkt;
    m.obx_event = event;
  });
}

// The service a connect targets, among those the responder offers.
uint8_t match_target(const obx_pkt* p) {
  // Returns 0, meaning refuse, for a missing packet, a missing Target header or one that is not
  // exactly 16 bytes. A service whose feature bit is not configured is skipped even when its UUID
  // matches.
  const uint8_t* t = nullptr;
  uint16_t len = 0;
  if (!p || !OBX_ReadTargetHdr(p, &t, &len, 0) || len != 16) return 0;
  for (uint8_t s = 1; s <= 6; ++s)
    if ((bip_target_servers[s].features & bip_cb.rsp_features) && std::memcmp(t, bip_target_servers[s].uuid, 16) == 0)
      return s;
  return 0;
}

// ---- actions ----

// The secondary server serves only the peer of the initiator's primary
// connection (the responder it asked to print or archive).
bool secondary_peer_ok(const bip_sblk* b, const bip_msg* m) {
  constexpr uint8_t kClientConnected = 3;
  // The responder's own block passes at once. For the secondary server the primary client must be
  // connected at this moment and the two device addresses must be equal.
  return b != &bip_cb.blk1 ||
         (bip_cb.blk0.state == kClientConnected && std::memcmp(bip_cb.blk0.peer, m->param.conn.peer_addr, sizeof(BD_ADDR)) == 0);
}

// The responder picks its service anew from the Target header of the connect, while the secondary
// server keeps the one set at start. The masked functions decide later which GET and PUT
// operations are accepted, so they must be set before the first request.
void sa_connect(bip_sblk* b, bip_msg* m) {
  if (b == &bip_cb.blk3) {
    b->service = match_target(m->p_pkt);
    b->functions = b->service ? (bip_target_servers[b->service].functions & bip_cb.rsp_functions) : 0;
  }
  b->obx_hdl = m->obx_hdl;
  if (b->service == 0 || !secondary_peer_ok(b, m)) {
    // The table has already moved the block to the connected state, so a refusal has to put it
    // back to listening by hand.
    b->state = SS_LISTEN;
    OBX_ConnectRsp(m->obx_hdl, OBX_RSP_SERVICE_UNAVL, nullptr);
    return;
  }
  obx_pkt* p = OBX_HdrInit(m->obx_hdl, OBX_MIN_MTU);
  // Without a packet buffer the connect is still accepted, just without the Who header.
  if (p) OBX_AddWhoHdr(p, bip_target_servers[b->service].uuid, 16);
  OBX_ConnectRsp(m->obx_hdl, OBX_RSP_OK, p);
  report(b, 1, m->param.conn.peer_addr, 0);
}

// With authentication the password event comes before the connect event, so the target is matched
// here. The connect that follows finds the block in SS_W4_CONN and runs sa_conn_auth, which does
// no matching.
void sa_pswd_evt(bip_sblk* b, bip_msg* m) {
  if (b == &bip_cb.blk3) {
    b->service = match_target(m->p_pkt);
    b->functions = b->service ? (bip_target_servers[b->service].functions & bip_cb.rsp_functions) : 0;
  }
  b->obx_hdl = m->obx_hdl;
  if (b->service == 0) {
    OBX_Password(m->obx_hdl, nullptr, 0, nullptr, 0);
    return;
  }
  const uint8_t* uid = nullptr;
  uint8_t uid_len = 0, opts = 0;
  bool challenged = false;
  OBX_ReadAuthParams(m->p_pkt, &uid, &uid_len, &challenged, &opts);
  // A user id is asked for when the peer sent a challenge and bit 0 of its options is set; options
  // without a challenge count for nothing.
  uint8_t need_uid = (challenged && (opts & 0x01)) ? 1 : 0;
  report(b, 2, &need_uid, 0);
}

void sa_conn_auth(bip_sblk* b, bip_msg* m) { report(b, 1, m->param.conn.peer_addr, 0); }

// A null record from the application means it has no password to give, and that is passed on as an
// empty answer instead of leaving the exchange hanging.
void sa_pswd_rsp(bip_sblk* b, bip_msg* m) {
  const auto* a = static_cast<const bip_auth_rec*>(m->p_data);
  if (!a) {
    OBX_Password(b->obx_hdl, nullptr, 0, nullptr, 0);
    return;
  }
  OBX_Password(b->obx_hdl, a->p_password, a->password_len, a->p_userid, a->userid_len);
}

void sa_close_compl(bip_sblk* b, bip_msg*);

void sa_close(bip_sblk* b, bip_msg* m) {
  // An outstanding read or write still uses memory inside p_pkt, so nothing may be freed yet. The
  // table has put a connected block in SS_CLOSING, where the arriving call-in runs the cleanup.
  if (b->flags & BIP_SF_W4_CI) return;  // the call-in finishes the close
  b->state = SS_CLOSING;
  sa_close_compl(b, m);
}

// The order matters: cleanup_op may still send an abort response and call the application, and the
// record and server are released through handles that the memset wipes. Zeroing also brings the
// state to SS_NULL.
void sa_disable(bip_sblk* b, bip_msg*) {
  cleanup_op(b);
  if (b->sdp_handle) SDP_DeleteRecord(b->sdp_handle);
  OBX_StopServer(b->obx_hdl);
  bip_cback cb = b->p_cback;
  const uint16_t base = b->evt_base;
  std::memset(b, 0, sizeof(*b));
  // evt_base must survive because it routes call-ins to this block and tells the two roles apart.
  // The descriptor needs -1 since the zero left by the memset would look like an open file.
  b->evt_base = base;
  b->fd = -1;
  (void)cb;
}

void sa_stop(bip_sblk* b, bip_msg* m) {
  // A message without data asks for the server to be shut down, one with data just for a
  // disconnect. The shutdown has to wait until the link is down, so it is noted in a flag that
  // sa_close_compl acts on.
  if (!m->p_data) b->flags |= BIP_SF_STOP;
  OBX_DisconnectRsp(b->obx_hdl, OBX_RSP_OK, nullptr);
}

void sa_close_compl(bip_sblk* b, bip_msg*) {
  if (b == &bip_cb.blk3) {
    // A secondary connection still expected or running belongs to a job of the peer that has just
    // left, so it is taken down along with the primary one.
    if (bip_cb.sec_status == 1) BIP_DisconRefService();
    b->service = 0;
    b->functions = 0;
  }
  cleanup_op(b);
  // The state must be SS_LISTEN before the stop below is run, since that is the column in which
  // the stop command leads to sa_disable. The close is reported first because sa_disable wipes the
  // callback pointer.
  b->state = SS_LISTEN;
  report(b, 4, nullptr, 0);
  if (b->flags & BIP_SF_STOP) {
    b->flags &= static_cast<uint8_t>(~BIP_SF_STOP);
    bip_msg stop{};
    stop.hdr.event = static_cast<uint16_t>(BIP_MSG_CLASS | (blk_no(b) << 6) | BIP_API_STOP);
    bip_sr_sm_execute(b, BIP_API_STOP, &stop);
  }
}

// An open that completes during a close delivers a descriptor that was not stored in the block, so
// cleanup_op could not find it. It is closed from the message here, and then the delayed close
// goes on.
void sa_ci_compl(bip_sblk* b, bip_msg* m) {
  const auto* o = reinterpret_cast<const goep_open_rsp_msg*>(m);
  if (o->status == 0 && bip_cb.p_close) bip_cb.p_close(static_cast<int32_t>(o->fd), b->app_id);
  sa_close_compl(b, m);
}

// Parses an Img-Description header into a record of its root.
bool parse_descr(const obx_pkt* p, uint8_t root, void* rec, size_t size) {
  const uint8_t* v = nullptr;
  uint16_t len = 0;
  // A missing or empty header, a lack of buffers or a parse failure yields false. The request code
  // ignores the result and relies on having zeroed the record beforehand.
  if (!OBX_ReadByteStrHdr(p, BIP_HI_IMG_DESCR, &v, &len, 0) || len == 0) return false;
  auto* st = static_cast<bip_xp_state*>(bip_getbuf(sizeof(bip_xp_state)));
  auto* text = static_cast<char*>(bip_getbuf(len));
  bool ok = false;
  if (st && text) {
    std::memcpy(text, v, len);
    bip_xp_init(st, root, rec, size);
    ok = bip_xp_parse(st, text, len, true) == BIP_XML_OK;
  }
  // Either allocation can fail alone, so the two buffers are released independently.
  if (st) GKI_freebuf(st);
  if (text) GKI_freebuf(text);
  return ok;
}

uint8_t req_event(const bip_sblk* b, uint8_t op) {
  const bip_get_op& r = bip_get_op_array[op];
  // Bit 7 of the event base separates the roles: 3 << 6 is 0xC0 and has it, 1 << 6 is 0x40 and
  // does not. A table value of 255 means that the role does not serve the operation.
  return (b->evt_base & 0x80) ? r.sr_evt[1] : r.sr_evt[0];
}

// Takes the first packet of a GET: finds the operation from its Type header, checks that the
// connected service allows it, and hands the parsed request to the application. No response goes
// out on success; the peer waits until sa_get_rsp runs.
void first_get(bip_sblk* b, bip_msg* m) {
  bool present = false;
  const uint8_t op = bip_match_get_type(m->p_pkt, &present);
  if (!op || !present) {
    answer(b, true, OBX_RSP_BAD_REQUEST, nullptr);
    return;
  }
  const bip_get_op& row = bip_get_op_array[op];
  const uint8_t evt = req_event(b, op);
  if (!(b->functions & row.bit) || evt == 255) {
    answer(b, true, (op == BIP_OP_GET_CAPS || op == BIP_OP_GET_STATUS) ? OBX_RSP_BAD_REQUEST : OBX_RSP_FORBIDDEN, nullptr);
    return;
  }
  // The operation is recorded before the report because sa_get_rsp accepts an answer only if it
  // names this same operation.
  b->b_op = op;
  b->flags = static_cast<uint8_t>(b->flags & BIP_SF_STOP);
  b->req_evt = evt;
  auto* rec = static_cast<uint8_t*>(GKI_getbuf(BIP_REC_BUF_SIZE));
  if (!rec) {
    b->b_op = 0;
    answer(b, true, 0x50, nullptr);
    return;
  }
  // Headers are optional to the parsing below, so zero is what the application sees for a value
  // the peer did not send.
  std::memset(rec, 0, BIP_REC_BUF_SIZE);
  bool keep = false;
  switch (op) {
    case BIP_OP_GET_LIST: {
      auto* r = reinterpret_cast<bip_list_srv_req*>(rec);
      const uint8_t tags[] = {BIP_APH_NB_RET_HDLS, BIP_APH_LIST_START_OFF, BIP_APH_LATEST_IMGS};
      const uint8_t* v[3];
      // The pointers in v are used only when the three tags were found; a partial set leaves the
      // fields at zero. Values are big-endian, so bytes 0x01 0x2C give 300.
      if (bip_read_pkt_app_params(m->p_pkt, tags, 3, v) == 3) {
        r->nb_returned = static_cast<uint16_t>(v[0][0] << 8 | v[0][1]);
        r->start_offset = static_cast<uint16_t>(v[1][0] << 8 | v[1][1]);
        r->latest = v[2][0];
      }
      parse_descr(m->p_pkt, BIP_XP_HDL_DESC, &r->filter, sizeof(r->filter));
      break;
    }
    case BIP_OP_GET_PROPS:
    case BIP_OP_GET_THM:
      bip_int_read_img_hdl_hdr(m->p_pkt, reinterpret_cast<char*>(rec));
      break;
    case BIP_OP_GET_IMG: {
      auto* r = reinterpret_cast<bip_img_srv_req*>(rec);
      bip_int_read_img_hdl_hdr(m->p_pkt, r->handle);
      // The descriptor shares the request's buffer and starts at the next multiple of 8, so a
      // 44-byte request would put it at offset 48. It is released together with the request.
      r->p_desc = reinterpret_cast<bip_img_desc*>(rec + ((sizeof(bip_img_srv_req) + 7) & ~size_t(7)));
      parse_descr(m->p_pkt, BIP_XP_IMG_DESC, r->p_desc, sizeof(bip_img_desc));
      break;
    }
    case BIP_OP_GET_ATT: {
      auto* r = reinterpret_cast<bip_att_srv_req*>(rec);
      OBX_ReadUtf8NameHdr(m->p_pkt, r->att_name, sizeof(r->att_name));
      bip_int_read_img_hdl_hdr(m->p_pkt, r->handle);
      break;
    }
    case BIP_OP_GET_PARTIAL: {
      auto* r = reinterpret_cast<bip_partial_srv_req*>(rec);
      const uint8_t tags[] = {BIP_APH_PARTIAL_LEN, BIP_APH_PARTIAL_OFF};
      const uint8_t* v[2];
      if (bip_read_pkt_app_params(m->p_pkt, tags, 2, v) == 2) {
        // The casts keep the shifts unsigned; a byte of 0x80 or more, promoted to int and shifted
        // by 24, would run into the sign bit.
        r->length = uint32_t(v[0][0]) << 24 | uint32_t(v[0][1]) << 16 | uint32_t(v[0][2]) << 8 | v[0][3];
        r->offset = uint32_t(v[1][0]) << 24 | uint32_t(v[1][1]) << 16 | uint32_t(v[1][2]) << 8 | v[1][3];
      }
      OBX_ReadUtf8NameHdr(m->p_pkt, r->img_name, sizeof(r->img_name));
      // This request outlives the report: sa_ci_open trims its length to the file, and read_part
      // and sa_ci_read use its count of bytes sent. cleanup_op frees it.
      keep = true;
      break;
    }
    case BIP_OP_GET_MONITOR: {
      const uint8_t tags[] = {BIP_APH_STORE_FLAG};
      const uint8_t* v[1];
      if (bip_read_pkt_app_params(m->p_pkt, tags, 1, v) == 1) rec[0] = v[0][0];
      break;
    }
    default: break;
  }
  report(b, evt, rec, 0);
  if (keep) {
    b->p_req = rec;
  } else {
    GKI_freebuf(rec);
  }
}

// Starts a response packet's body of the kept body continuation.
struct alignas(8) body_cont {
  // Holds the builder's position between responses. It starts zeroed, and the alignment of the
  // struct lets the record that follows begin on an 8-byte boundary.
  bip_bld_cont cont;
  uint8_t op;
  // The answer's record and arrays follow.
};

// Writes as much XML as fits in this packet and moves the saved position, so that the next GET
// carries on where this one stopped.
uint8_t build_body(bip_sblk* b, obx_pkt* p) {
  auto* bc = static_cast<body_cont*>(b->p_req);
  uint16_t room = 0;
  uint8_t* at = OBX_AddBodyStart(p, &room);
  if (!at || room < 2) return BIP_XML_BAD;
  char* w = reinterpret_cast<char*>(at);
  const char* e = w + room;
  void* rec = bc + 1;
  uint8_t r = BIP_XML_BAD;
  switch (bc->op) {
    case BIP_OP_GET_CAPS: r = bip_bld_img_caps(&w, e, static_cast<bip_img_caps*>(rec), &bc->cont); break;
    case BIP_OP_GET_LIST: {
      auto* a = static_cast<bip_list_answer*>(rec);
      // The builder's count is 8 bits wide. Without the limit 300 entries would wrap to 44; with
      // it, 255 are listed.
      bip_img_list l{static_cast<uint8_t>(a->num_entries > 255 ? 255 : a->num_entries), a->p_entries};
      r = bip_bld_img_list(&w, e, &l, &bc->cont);
      break;
    }
    case BIP_OP_GET_PROPS: r = bip_bld_img_props(&w, e, &static_cast<bip_props_answer*>(rec)->props, &bc->cont); break;
    default: break;
  }
  if (r == BIP_XML_BAD) return r;
  OBX_AddBodyEnd(p, nullptr, static_cast<uint16_t>(w - reinterpret_cast<char*>(at)), r == BIP_XML_OK);
  return r;
}

// Keeps the application's answer (record and arrays) for a body that may
// span several responses; arrays are re-pointed into the copy.
bool keep_answer(bip_sblk* b, uint8_t op, const void* rec, size_t rec_len) {
  // Arrays go behind the record in the same block, so their sizes are added up first and one free
  // releases everything. A total beyond the large pool gets no buffer and the function returns
  // false.
  size_t extra = 0;
  if (op == BIP_OP_GET_CAPS) {
    const auto* c = static_cast<const bip_img_caps*>(rec);
    extra = c->num_img_fmts * sizeof(bip_img_desc) + c->num_att_fmts * sizeof(bip_att_fmt);
  } else if (op == BIP_OP_GET_LIST) {
    extra = static_cast<const bip_list_answer*>(rec)->num_entries * sizeof(bip_list_entry);
  } else {
    const auto* p = &static_cast<const bip_props_answer*>(rec)->props;
    extra = p->num_variants * sizeof(bip_img_desc) + p->num_atts * sizeof(bip_prop_att);
  }
  const size_t base = (sizeof(body_cont) + rec_len + 7) & ~size_t(7);
  auto* bc = static_cast<body_cont*>(bip_getbuf(base + extra + 16));
  if (!bc) return false;
  std::memset(bc, 0, sizeof(*bc));
  bc->op = op;
  std::memcpy(bc + 1, rec, rec_len);
  uint8_t* at = reinterpret_cast<uint8_t*>(bc) + base;
  // Copies one array to the current position, then redirects the copied record's pointer to it and
  // moves on. A null pointer or a count of zero is left untouched.
  auto move = [&](auto*& ptr, size_t n) {
    if (!ptr || !n) return;
    std::memcpy(at, ptr, n * sizeof(*ptr));
    ptr = reinterpret_cast<std::remove_reference_t<decltype(ptr)>>(at);
    at += n * sizeof(*ptr);
  };
  if (op == BIP_OP_GET_CAPS) {
    auto* c = reinterpret_cast<bip_img_caps*>(bc + 1);
    move(c->p_img_fmts, c->num_img_fmts);
    move(c->p_att_fmts, c->num_att_fmts);
  } else if (op == BIP_OP_GET_LIST) {
    auto* l = reinterpret_cast<bip_list_answer*>(bc + 1);
    move(l->p_entries, l->num_entries);
  } else {
    auto* p = &reinterpret_cast<bip_props_answer*>(bc + 1)->props;
    move(p->p_variants, p->num_variants);
    move(p->p_atts, p->num_atts);
  }
  // The earlier block is released only after the new one is complete, so a failed allocation
  // leaves p_req as it was.
  if (b->p_req) GKI_freebuf(b->p_req);
  b->p_req = bc;
  return true;
}

void finish_get(bip_sblk* b, uint8_t code, obx_pkt* p) {
  OBX_GetRsp(b->obx_hdl, code, p);
  // CONTINUE keeps b_op, the file and the saved position for the peer's next GET. Other codes end
  // the operation, and completion is reported for OK alone, once the block is ready for a new
  // request.
  if (code != OBX_RSP_CONTINUE) {
    cleanup_op(b);
    if (code == OBX_RSP_OK) report(b, 7, nullptr, 0);
  }
}

void open_for_get(bip_sblk* b, const char* name) {
  const size_t n = strnlen(name, BIP_NAME_SIZE - 1);
  // This copy, cut to BIP_NAME_SIZE - 1 characters, serves the abort report. The open call gets
  // the full name, so a failed allocation here does not stop the transfer.
  b->p_name = static_cast<char*>(GKI_getbuf(static_cast<uint32_t>(n + 1)));
  if (b->p_name) {
    std::memcpy(b->p_name, name, n);
    b->p_name[n] = '\0';
  }
  // Both flags are raised before the open is requested: one makes close and abort wait for its
  // call-in, the other makes later GETs read from the file.
  b->flags |= BIP_SF_W4_CI | BIP_SF_FILE;
  if (bip_cb.p_open)
    bip_cb.p_open(name, 0, 0, static_cast<uint16_t>(BIP_MSG_CLASS | b->evt_base | BIP_CI_OPEN), b->app_id);
}

void sa_get_rsp(bip_sblk* b, bip_msg* m) {
  const uint8_t op = static_cast<uint8_t>(m->hdr.layer_specific);
  // An answer for a different or already finished operation is reported as an error and dropped;
  // the running operation stays as it is.
  if (op != b->b_op || !b->b_op) {
    report(b, 3, const_cast<char*>("Bad Get Op"), 1);
    return;
  }
  obx_pkt* p = OBX_HdrInit(b->obx_hdl, BIP_MTU);
  if (!p) {
    finish_get(b, 0x50, nullptr);
    return;
  }
  switch (op) {
    case BIP_OP_GET_CAPS:
    case BIP_OP_GET_LIST:
    case BIP_OP_GET_PROPS: {
      if (op == BIP_OP_GET_PROPS) {
        const auto* a = static_cast<const bip_props_answer*>(m->p_data);
        if (a->rsp_code != OBX_RSP_OK) {
          GKI_freebuf(p);
          finish_get(b, a->rsp_code, nullptr);
          return;
        }
      }
      if (op == BIP_OP_GET_LIST) {
        const auto* a = static_cast<const bip_list_answer*>(m->p_data);
        // Four bytes fit exactly: tag, length and a two-byte count. These headers have to be added
        // before build_body opens the body in the same packet.
        uint8_t ap[4];
        const uint16_t n = bip_int_add_app_param(ap, sizeof(ap), BIP_APH_NB_RET_HDLS, a->num_entries);
        OBX_AddByteStrHdr(p, OBX_HI_APP_PARMS, ap, n);
        char descr[400];
        char* w = descr;
        bip_bld_img_hdl_desc(&w, descr + sizeof(descr), &a->filter);
        OBX_AddByteStrHdr(p, BIP_HI_IMG_DESCR, reinterpret_cast<uint8_t*>(descr), static_cast<uint16_t>(w - descr));
      }
      const size_t len = op == BIP_OP_GET_CAPS ? sizeof(bip_img_caps)
                         : op == BIP_OP_GET_LIST ? sizeof(bip_list_answer)
                                                 : sizeof(bip_props_answer);
      if (!keep_answer(b, op, m->p_data, len)) {  // no buffer for the continuation
        GKI_freebuf(p);
        report(b, 3, const_cast<char*>("Bad XML object"), 1);
        finish_get(b, 0x50, nullptr);
        return;
      }
      const uint8_t r = build_body(b, p);
      if (r == BIP_XML_BAD) {
        GKI_freebuf(p);
        report(b, 3, const_cast<char*>("Bad XML object"), 1);
        finish_get(b, 0x50, nullptr);
        return;
      }
      // The builder's result is used directly as the response code, so its done and more values
      // must stay equal to the OBX codes for OK and CONTINUE.
      finish_get(b, r, p);
      return;
    }
    case BIP_OP_GET_IMG:
    case BIP_OP_GET_THM:
    case BIP_OP_GET_ATT:
    case BIP_OP_GET_PARTIAL: {
      const auto* a = static_cast<const bip_file_answer*>(m->p_data);
      if (a->rsp_code != OBX_RSP_OK) {
        GKI_freebuf(p);
        finish_get(b, a->rsp_code, nullptr);
        return;
      }
      // The response packet waits in the block until the file is open, since its length headers
      // depend on the file size.
      b->p_pkt = p;
      open_for_get(b, a->local_name);
      return;
    }
    case BIP_OP_GET_MONITOR: {
      const auto* a = static_cast<const bip_monitor_answer*>(m->p_data);
      bip_int_add_img_hdl_hdr(p, a->p_handle);
      b->p_pkt = p;
      open_for_get(b, a->local_name);
      return;
    }
    case BIP_OP_GET_STATUS: {
      uint8_t code = static_cast<const bip_code*>(m->p_data)->rsp_code;
      // Code 0 leaves the answer to the state of the secondary connection. A status of 1 gives
      // CONTINUE, so the peer asks again; 2 gives OK once and is then reset, so that a finished
      // job is not announced twice.
      if (code == 0) {
        code = bip_cb.sec_status == 1 ? OBX_RSP_CONTINUE : bip_cb.sec_status == 2 ? OBX_RSP_OK : 0x4C;
        if (bip_cb.sec_status == 2) bip_cb.sec_status = 0;
      }
      finish_get(b, code, p);
      return;
    }
    default:
      finish_get(b, OBX_RSP_FORBIDDEN, p);
      return;
  }
}

// Reads the next part of the file into the pending packet's body.
void read_part(bip_sblk* b) {
  uint16_t room = 0;
  b->p_body = OBX_AddBodyStart(b->p_pkt, &room);
  if (b->b_op == BIP_OP_GET_PARTIAL && b->p_req) {
    const auto* r = static_cast<const bip_partial_srv_req*>(b->p_req);
    // Limits the read to what was asked for: with length 5000 and 4000 already sent, at most 1000
    // bytes are read even if the packet has more room. The comparison keeps the subtraction from
    // wrapping.
    const uint32_t left = r->length > r->sent ? r->length - r->sent : 0;
    if (left < room) room = static_cast<uint16_t>(left);
  }
  // sa_ci_read needs this limit again to bound the count that the read reports.
  b->body_room = room;
  b->flags |= BIP_SF_W4_CI;
  if (bip_cb.p_read)
    bip_cb.p_read(b->fd, b->p_body, room, static_cast<uint16_t>(BIP_MSG_CLASS | b->evt_base | BIP_CI_READ), b->app_id);
}

void sa_ci_open(bip_sblk* b, bip_msg* m) {
  const auto* o = reinterpret_cast<const goep_open_rsp_msg*>(m);
  // The descriptor is stored before the abort check so that cleanup_op closes a file whose open
  // finished after the peer gave up.
  b->fd = o->status == 0 ? static_cast<int32_t>(o->fd) : -1;
  if (b->b_op == BIP_OP_ABORTED) {
    cleanup_op(b);
    return;
  }
  const bool is_put = b->b_op >= BIP_OP_PUT_IMG;
  if (b->fd < 0) {
    // The file cannot be opened: answer the peer and end the operation, so
    // that it does not wait for its time-out.
    report(b, 3, const_cast<char*>("Can not open the file"), 1);
    free_pkt(&b->p_pkt);
    answer(b, !is_put, is_put ? 0x50 : OBX_RSP_NOT_FOUND, nullptr);
    cleanup_op(b);
    return;
  }
  if (is_put) {
    const uint8_t* body = nullptr;
    uint16_t len = 0;
    bool end = false;
    const uint8_t n = b->p_pkt ? OBX_ReadBodyHdr(b->p_pkt, &body, &len, &end) : 0;
    if (n == 2) {
      free_pkt(&b->p_pkt);
      answer(b, false, OBX_RSP_FORBIDDEN, nullptr);
      cleanup_op(b);
      return;
    }
    // The first packet may carry headers alone. If it was also the last, the empty object is
    // complete and event 14 asks the application for the final response; otherwise the peer is
    // told to send more.
    if (n == 0 || len == 0) {
      free_pkt(&b->p_pkt);
      if (b->flags & BIP_SF_FINAL) {
        close_fd(b);
        report(b, 14, nullptr, 0);
      } else {
        OBX_PutRsp(b->obx_hdl, OBX_RSP_CONTINUE, nullptr);
      }
      return;
    }
    // The state machine cleared this flag when the open call-in arrived, so it is raised again for
    // the write. The body lies inside p_pkt, which therefore stays until sa_ci_write.
    b->flags |= BIP_SF_W4_CI;
    if (bip_cb.p_write)
      bip_cb.p_write(b->fd, body, len, static_cast<uint16_t>(BIP_MSG_CLASS | b->evt_base | BIP_CI_WRITE), b->app_id);
    return;
  }
  if (b->b_op == BIP_OP_GET_IMG && o->file_size) OBX_AddLengthHdr(b->p_pkt, o->file_size);
  if (b->b_op == BIP_OP_GET_PARTIAL && b->p_req) {
    auto* r = static_cast<bip_partial_srv_req*>(b->p_req);
    r->sent = 0;
    uint8_t end_flag = 0;
    // A file size of 0 is treated as unknown and leaves the range as asked. Otherwise the range is
    // trimmed: offset 1000, length 5000 and size 4000 give length 3000 and end flag 1. Testing the
    // offset first keeps the subtraction from wrapping.
    if (o->file_size) {
      if (r->offset < o->file_size) {
        if (r->length > o->file_size - r->offset) r->length = o->file_size - r->offset;
        end_flag = r->offset + r->length >= o->file_size ? 1 : 0;
      } else {
        r->length = 0;
        end_flag = 1;
      }
    }
    OBX_AddLengthHdr(b->p_pkt, r->length);
    // Nine bytes hold both parameters: two of tag and length plus four for the size, then two plus
    // one for the flag.
    uint8_t ap[9];
    uint16_t n = bip_int_add_app_param(ap, sizeof(ap), BIP_APH_TOTAL_SIZE, o->file_size);
    n = static_cast<uint16_t>(n + bip_int_add_app_param(ap + n, static_cast<uint16_t>(sizeof(ap) - n), BIP_APH_END_FLAG, end_flag));
    OBX_AddByteStrHdr(b->p_pkt, OBX_HI_APP_PARMS, ap, n);
    if (r->offset && bip_cb.p_seek) bip_cb.p_seek(b->fd, static_cast<int32_t>(r->offset), 0, b->app_id);
  }
  read_part(b);
}

void sa_ci_read(bip_sblk* b, bip_msg* m) {
  if (b->b_op == 0) return;
  if (b->b_op == BIP_OP_ABORTED) {
    cleanup_op(b);
    return;
  }
  const auto* r = reinterpret_cast<const goep_read_rsp_msg*>(m);
  uint8_t code;
  if (r->status == 0) {
    code = OBX_RSP_CONTINUE;
    if (b->b_op == BIP_OP_GET_PARTIAL && b->p_req) {
      auto* pr = static_cast<bip_partial_srv_req*>(b->p_req);
      pr->sent += r->num_read;
      // A partial GET ends when the requested length is reached, even if the file goes on. For the
      // other operations the end comes from read status 4.
      if (pr->sent >= pr->length) code = OBX_RSP_OK;
    }
  } else if (r->status == 4) {
    code = OBX_RSP_OK;
  } else {
    free_pkt(&b->p_pkt);
    finish_get(b, 0x50, nullptr);
    return;
  }
  // The count comes from outside, so it is limited to the room offered; a larger one would make
  // the body run past the space reserved in the packet.
  const uint16_t n = r->num_read > b->body_room ? b->body_room : r->num_read;
  OBX_AddBodyEnd(b->p_pkt, nullptr, n, code == OBX_RSP_OK);
  obx_pkt* p = b->p_pkt;
  // Ownership passes to the response. If the pointer stayed set, the cleanup in finish_get would
  // free a packet already handed to OBEX.
  b->p_pkt = nullptr;
  finish_get(b, code, p);
}

void sa_ci_write(bip_sblk* b, bip_msg* m) {
  // The bytes just written lived in this packet, so it goes first, whatever the outcome.
  free_pkt(&b->p_pkt);
  if (b->b_op == 0) return;
  if (b->b_op == BIP_OP_ABORTED) {
    cleanup_op(b);
    return;
  }
  const auto* w = reinterpret_cast<const goep_write_rsp_msg*>(m);
  if (w->status != 0) {
    answer(b, false, 0x50, nullptr);
    cleanup_op(b);
    return;
  }
  if (b->flags & BIP_SF_FINAL) {
    // The file is closed before event 14 so that the application can use it at once. The peer gets
    // its response later, when the application answers through sa_put_rsp.
    close_fd(b);
    report(b, 14, nullptr, 0);
  } else {
    OBX_PutRsp(b->obx_hdl, OBX_RSP_CONTINUE, nullptr);
  }
}

void proc_put(bip_sblk* b, bip_msg* m) {
  const bool final = m->param.put.final != 0;
  if (b->b_op) {  // later packets of a PUT into a file
    const uint8_t* body = nullptr;
    uint16_t len = 0;
    bool end = false;
    // The flag must be stored because the write completes later, when the packet's own final mark
    // is no longer at hand.
    if (final) b->flags |= BIP_SF_FINAL;
    if (OBX_ReadBodyHdr(m->p_pkt, &body, &len, &end) && len && b->fd >= 0) {
      b->p_pkt = m->p_pkt;
      // Taking the pointer out of the message keeps the state machine from freeing the packet
      // while the write still reads from it.
      m->p_pkt = nullptr;
      b->flags |= BIP_SF_W4_CI;
      if (bip_cb.p_write)
        bip_cb.p_write(b->fd, body, len, static_cast<uint16_t>(BIP_MSG_CLASS | b->evt_base | BIP_CI_WRITE), b->app_id);
    } else if (final) {
      close_fd(b);
      report(b, 14, nullptr, 0);
    } else {
      OBX_PutRsp(b->obx_hdl, OBX_RSP_CONTINUE, nullptr);
    }
    return;
  }
  bool present = false;
  uint8_t op = bip_match_put_type(m->p_pkt, &present);
  if (!present) {
    answer(b, false, OBX_RSP_BAD_REQUEST, nullptr);
    return;
  }
  // Deleting an image arrives with the same Type as storing one; the packet kind turns it into an
  // operation of its own before the permission check.
  if (op == BIP_OP_PUT_IMG && m->param.put.type == OBX_PT_DELETE) op = BIP_OP_DEL_IMG;
  // An unknown type gives 0, which has to be caught before the table lookup, as 0 - 0x80 would be
  // a negative index.
  if (!op || !(b->functions & bip_put_op_array[op - 0x80].bit)) {
    answer(b, false, OBX_RSP_FORBIDDEN, nullptr);
    return;
  }
  b->b_op = op;
  b->flags = static_cast<uint8_t>(b->flags & BIP_SF_STOP);
  auto* rec = static_cast<uint8_t*>(GKI_getbuf(BIP_REC_BUF_SIZE));
  if (!rec) {
    b->b_op = 0;
    answer(b, false, 0x50, nullptr);
    return;
  }
  std::memset(rec, 0, BIP_REC_BUF_SIZE);
  bool file = false;
  switch (op) {
    case BIP_OP_PUT_IMG: {
      auto* r = reinterpret_cast<bip_put_img_srv_req*>(rec);
      OBX_ReadUtf8NameHdr(m->p_pkt, r->name, sizeof(r->name));
      parse_descr(m->p_pkt, BIP_XP_IMG_DESC, &r->desc, sizeof(r->desc));
      file = true;
      break;
    }
    case BIP_OP_PUT_THM:
      bip_int_read_img_hdl_hdr(m->p_pkt, reinterpret_cast<char*>(rec));
      file = true;
      break;
    case BIP_OP_PUT_ATT: {
      auto* r = reinterpret_cast<bip_put_att_srv_req*>(rec);
      bip_int_read_img_hdl_hdr(m->p_pkt, r->handle);
      parse_descr(m->p_pkt, BIP_XP_ATT_DESC, &r->desc, sizeof(r->desc));
      file = true;
      break;
    }
    case BIP_OP_PUT_DISPLAY: {
      auto* r = reinterpret_cast<bip_display_req*>(rec);
      // The handle text is placed at offset 64 of the same buffer, behind the request that points
      // to it, and so is valid only during the report.
      char* h = reinterpret_cast<char*>(rec + 64);
      const uint8_t tags[] = {BIP_APH_REMOTE_DISP};
      const uint8_t* v[1];
      if (bip_read_pkt_app_params(m->p_pkt, tags, 1, v) == 1) r->param = v[0][0];
      bip_int_read_img_hdl_hdr(m->p_pkt, h);
      r->p_handle = h;
      break;
    }
    case BIP_OP_DEL_IMG:
      bip_int_read_img_hdl_hdr(m->p_pkt, reinterpret_cast<char*>(rec));
      break;
    case BIP_OP_START_PRINT:
    case BIP_OP_START_ARCHIVE: {
      // Both jobs are served over the responder's secondary connection: a
      // status asked while it is expected or running is "in progress".
      file = op == BIP_OP_START_PRINT;
      bip_cb.sec_status = 1;
      const uint8_t tags[] = {BIP_APH_SERVICE_ID};
      const uint8_t* v[1];
      if (bip_read_pkt_app_params(m->p_pkt, tags, 1, v) == 1) std::memcpy(rec, v[0], BIP_SERVICE_ID_SIZE);
      break;
    }
    default: break;
  }
  // The final mark and the packet are stored before the report, because the file name answer
  // depends on both: the first body is written from this packet once the file is open.
  if (final) b->flags |= BIP_SF_FINAL;
  if (file) {
    b->flags |= BIP_SF_FILE;
    b->p_pkt = m->p_pkt;
    m->p_pkt = nullptr;
  }
  report(b, bip_put_op_array[op - 0x80].sr_evt, rec, 0);
  GKI_freebuf(rec);
}

// Serves two kinds of answer. BIP_OP_PUT_FILE names the file to store the body in and leaves the
// operation running; an answer naming the operation itself carries the final response code and
// ends it.
void sa_put_rsp(bip_sblk* b, bip_msg* m) {
  const uint8_t op = static_cast<uint8_t>(m->hdr.layer_specific);
  if (op == BIP_OP_PUT_FILE) {
    const char* name = static_cast<const char*>(m->p_data);
    if ((b->flags & BIP_SF_FILE) && b->b_op >= BIP_OP_PUT_IMG && name) {
      const size_t n = strnlen(name, BIP_NAME_SIZE - 1);
      b->p_name = static_cast<char*>(GKI_getbuf(static_cast<uint32_t>(n + 1)));
      if (b->p_name) {
        std::memcpy(b->p_name, name, n);
        b->p_name[n] = '\0';
      }
      b->flags |= BIP_SF_W4_CI;
      if (bip_cb.p_open)
        bip_cb.p_open(name, 0x1101, 0, static_cast<uint16_t>(BIP_MSG_CLASS | b->evt_base | BIP_CI_OPEN), b->app_id);
    } else {
      // Without a usable name the body is dropped. The peer is still led through the transfer, and
      // since no file is open, proc_put discards the bodies of later packets as well.
      free_pkt(&b->p_pkt);
      if (b->flags & BIP_SF_FINAL) {
        close_fd(b);
        report(b, 14, nullptr, 0);
      } else {
        OBX_PutRsp(b->obx_hdl, OBX_RSP_CONTINUE, nullptr);
      }
    }
    return;
  }
  if (op != b->b_op || !b->b_op) {
    report(b, 3, const_cast<char*>("Bad Put Op"), 1);
    return;
  }
  obx_pkt* p = nullptr;
  uint8_t code;
  if (op == BIP_OP_PUT_IMG || op == BIP_OP_PUT_DISPLAY) {
    const auto* a = static_cast<const bip_hdl_code*>(m->p_data);
    code = a->rsp_code;
    p = OBX_HdrInit(b->obx_hdl, OBX_MIN_MTU);
    // Storing and display operations return an image handle to the peer; if no packet is
    // available, the code goes out alone.
    if (p) bip_int_add_img_hdl_hdr(p, a->handle);
  } else {
    code = static_cast<const bip_code*>(m->p_data)->rsp_code;
  }
  // A refused job brings no secondary connection: unless one is already up,
  // a later status is no longer "in progress".
  if ((op == BIP_OP_START_PRINT || op == BIP_OP_START_ARCHIVE) && code != OBX_RSP_OK && bip_cb.blk2.state == 0 &&
      bip_cb.sec_status == 1)
    bip_cb.sec_status = 0;
  // The block is reset before the response is sent, so that the peer's next PUT finds b_op at 0
  // and is taken as a new operation. Just the pending stop is carried over.
  const uint8_t keep_flags = b->flags & BIP_SF_STOP;
  close_fd(b);
  free_pkt(&b->p_pkt);
  if (b->p_name) GKI_freebuf(b->p_name);
  b->p_name = nullptr;
  b->b_op = 0;
  b->flags = keep_flags;
  OBX_PutRsp(b->obx_hdl, code, p);
}

void sa_obx_evt(bip_sblk* b, bip_msg* m) {
  switch (m->obx_event) {
    case OBX_DISCONNECT_REQ_EVT:
    case OBX_SETPATH_REQ_EVT:
      OBX_DisconnectRsp(b->obx_hdl, OBX_RSP_OK, nullptr);
      cleanup_op(b);
      break;
    case OBX_PUT_REQ_EVT:
      proc_put(b, m);
      break;
    case OBX_GET_REQ_EVT:
      // With b_op set, a GET asks for more of the running answer. A file operation gets a new
      // packet and another read, a kept XML answer is built further, and a status request goes
      // back to the application as event 17.
      if (b->b_op == 0) {
        first_get(b, m);
      } else if (b->flags & BIP_SF_FILE) {
        b->p_pkt = OBX_HdrInit(b->obx_hdl, BIP_MTU);
        if (!b->p_pkt) {
          finish_get(b, 0x50, nullptr);
          return;
        }
        read_part(b);
      } else if (b->p_req) {
        obx_pkt* p = OBX_HdrInit(b->obx_hdl, BIP_MTU);
        const uint8_t r = p ? build_body(b, p) : BIP_XML_BAD;
        if (r == BIP_XML_BAD) {
          if (p) GKI_freebuf(p);
          finish_get(b, 0x50, nullptr);
        } else {
          finish_get(b, r, p);
        }
      } else if (b->b_op == BIP_OP_GET_STATUS) {
        report(b, 17, nullptr, 0);
      } else {
        finish_get(b, 0x50, nullptr);
      }
      break;
    case OBX_ABORT_REQ_EVT:
      if (b->b_op && (b->flags & BIP_SF_W4_CI)) {
        // While a call-in is outstanding its buffer cannot be freed, so the operation is merely
        // marked. The call-in then runs cleanup_op, which answers the abort.
        b->b_op = BIP_OP_ABORTED;
      } else {
        const uint8_t keep = b->flags & BIP_SF_STOP;
        // Zeroing the operation first keeps cleanup_op from sending an abort response of its own
        // in addition to the one below.
        b->b_op = 0;
        cleanup_op(b);
        b->flags = keep;
        OBX_AbortRsp(b->obx_hdl, OBX_RSP_OK, nullptr);
        report(b, 6, nullptr, 0);
      }
      break;
    case OBX_TIMEOUT_EVT:
      report(b, 5, nullptr, 0);
      break;
    default: break;
  }
}

using sr_action = void (*)(bip_sblk*, bip_msg*);
// Positions in this array are the action numbers used in kTbl, so inserting or moving an entry
// shifts the meaning of the table.
constexpr sr_action kActs[] = {sa_connect, sa_pswd_evt, sa_close,    sa_disable,  sa_obx_evt,
                               sa_stop,    sa_conn_auth, sa_pswd_rsp, sa_ci_open, sa_ci_read,
                               sa_ci_write, sa_get_rsp, sa_put_rsp,  sa_close_compl, sa_ci_compl};
// Must lie outside the indexes of kActs, which run from 0 to 14; a new action needs this value
// raised.
constexpr uint8_t N = 15;  // no action
// The next state takes effect before the action runs, so an action may override it. For example
// {14, 1} for CI_OPEN while closing runs sa_ci_compl with the block already set to SS_LISTEN.
struct Row {
  uint8_t act, next;
};
// Rows by command 1..13, columns SS_LISTEN .. SS_CLOSING.
constexpr Row kTbl[13][4] = {
    /* CI_OPEN    */ {{N, 1}, {N, 2}, {8, 3}, {14, 1}},
    /* CI_READ    */ {{N, 1}, {N, 2}, {9, 3}, {13, 1}},
    /* CI_WRITE   */ {{N, 1}, {N, 2}, {10, 3}, {13, 1}},
    /* OBX_CONN   */ {{0, 3}, {6, 3}, {N, 3}, {N, 4}},
    /* OBX_PSWD   */ {{1, 2}, {N, 2}, {N, 3}, {N, 4}},
    /* OBX_CLOSE  */ {{2, 1}, {2, 1}, {2, 4}, {2, 4}},
    /* OBX_EVT    */ {{N, 1}, {N, 2}, {4, 3}, {N, 4}},
    /* CLOSE_CMPL */ {{N, 1}, {N, 2}, {N, 3}, {13, 1}},
    /* API_START  */ {{N, 1}, {N, 2}, {N, 3}, {N, 4}},
    /* API_STOP   */ {{3, 1}, {3, 1}, {5, 4}, {N, 4}},
    /* API_AUTH   */ {{N, 1}, {7, 2}, {N, 3}, {N, 4}},
    /* API_GET    */ {{N, 1}, {N, 2}, {11, 3}, {N, 4}},
    /* API_PUT    */ {{N, 1}, {N, 2}, {12, 3}, {N, 4}},
};

goep_status register_record(bip_sblk* b, const char* name, uint8_t scn, uint16_t cls) {
  // An empty service name is passed on as null, the same as a missing one.
  return GOEP_Register(name && name[0] ? name : nullptr, &b->sdp_handle, scn, 1, &cls, 0x111A, 0x0100);
}

bool start_server(bip_sblk* b, uint8_t scn, uint8_t authenticate) {
  // Being static, the target stays valid after this function returns.
  static const obx_target kAnyTarget{0, {0}};  // length 0: any target; the connect action checks it
  obx_sr_start_rec s{};
  s.p_target = &kAnyTarget;
  s.p_cback = bip_obx_sr_cback;
  s.mtu = BIP_MTU;
  s.scn = scn;
  s.authenticate = authenticate;
  return OBX_StartServer(&s, &b->obx_hdl) == OBX_SUCCESS;
}

}  // namespace

// Number of services the responder's features offer, 0 when they do not
// agree with its functions and capabilities.
uint8_t bip_validate_features(uint16_t features, uint32_t functions, uint8_t caps) {
  if (features == 0 || features > 0x1FF) return 0;
  struct Need {
    uint16_t feature;
    uint32_t need, allowed;
  };
  static constexpr Need kNeed[] = {{0x10, 0x1E1, 0x7E1},     {0x20, 0x10801, 0x10801}, {0x40, 0x12000, 0x12000},
                                   {0x80, 0x41C0, 0x41C0},   {0x100, 0x33, 0x3B}};
  uint32_t allowed = 0;
  uint8_t n = 0;
  if (features & 0x0F) {
    const uint16_t push = features & 0x0F;
    // Clearing the lowest set bit must leave nothing: 0x04 & 0x03 is 0 and passes, 0x06 & 0x05 is
    // 0x04 and is refused.
    if (push & (push - 1)) return 0;  // exactly one of the push bits
    if ((functions & 0x3) != 0x3) return 0;
    allowed |= 0x0F;
    ++n;
  }
  // For a chosen feature the needed functions must be present, and its allowed ones join the
  // total. Features 0x21 with functions 0x10803 meet both needs, stay within the allowed 0x1080F
  // and count as 2 services, provided the capabilities agree.
  for (const Need& k : kNeed) {
    if (!(features & k.feature)) continue;
    if ((functions & k.need) != k.need) return 0;
    allowed |= k.allowed;
    ++n;
  }
  // A function that no chosen feature covers makes the whole set invalid.
  if (functions & ~allowed) return 0;
  // A capability bit needs a feature to back it; 0x4 is the strict case, as it needs a push bit
  // and 0x20 together.
  if ((caps & 0x1) && !(features & 0x1F)) return 0;
  if ((caps & 0x2) && !(features & 0x80)) return 0;
  if ((caps & 0x4) && !((features & 0x0F) && (features & 0x20))) return 0;
  if ((caps & 0x8) && !(features & 0x100)) return 0;
  return n;
}

// Checks the configuration, registers the service record, then starts the OBEX server. The result
// goes to the callback as 0 for success, 1 for failure and 2 when the responder is already
// running. A null request is dropped without a report.
void bip_rp_start(bip_msg* m) {
  bip_sblk* b = &bip_cb.blk3;
  const auto* r = static_cast<const bip_rp_start_rec*>(m->p_data);
  uint8_t hdl = BIP_HDL_RESPONDER;
  if (b->state != SS_NULL) {
    if (r && r->p_cback) r->p_cback(0, nullptr, 2);
    return;
  }
  if (!r) return;
  const char* fail = nullptr;
  if (!bip_validate_features(r->features, r->functions, r->capabilities)) {
    fail = "failed validating features/functions/capabilities!!";
  } else if (register_record(b, r->service_name, r->scn, 0x111B) != GOEP_SUCCESS) {
    fail = "GOEP_Register failed!!";
  } else {
    // SDP values are sent high byte first, so functions 0x10803 become 00 01 08 03 whatever the
    // byte order of the host.
    uint8_t fn[4] = {uint8_t(r->functions >> 24), uint8_t(r->functions >> 16), uint8_t(r->functions >> 8),
                     uint8_t(r->functions)};
    uint8_t ft[2] = {uint8_t(r->features >> 8), uint8_t(r->features)};
    if (!SDP_AddAttribute(b->sdp_handle, 0x0313, 1, 8, r->capacity) ||
        !SDP_AddAttribute(b->sdp_handle, 0x0310, 1, 1, &r->capabilities) ||
        !SDP_AddAttribute(b->sdp_handle, 0x0312, 1, 4, fn) || !SDP_AddAttribute(b->sdp_handle, 0x0311, 1, 2, ft))
      fail = "registering SDP failed!!";
    else if (!start_server(b, r->scn, r->authenticate))
      fail = "start OBX server failed!!";
  }
  if (fail) {
    BIP_TRACE_ERROR("%s", fail);
    // Undoes a registration that got through before a later step failed. The state is still
    // SS_NULL, so a new start is possible.
    if (b->sdp_handle) SDP_DeleteRecord(b->sdp_handle);
    b->sdp_handle = 0;
    if (r->p_cback) r->p_cback(0, &hdl, 1);
    return;
  }
  GOEP_SetSecurityLevel(false, nullptr, 35, r->sec_mask, r->scn);
  if (r->cod_cmd) {
    gap_cod_fields cod = r->cod;
    GAP_SetDeviceClass(&cod, r->cod_cmd);
  }
  gap_cod_fields obj{0, 0, 0x1000};  // Object Transfer service class
  GAP_SetDeviceClass(&obj, GAP_SET_COD_SERVICE_CLASS);
  // match_target and the connect actions read these globals, so they are in place before the state
  // allows a connect.
  bip_cb.rsp_functions = r->functions;
  bip_cb.rsp_features = r->features;
  b->p_cback = r->p_cback;
  b->app_id = r->app_id;
  b->handle = BIP_HDL_RESPONDER;
  b->scn = r->scn;
  b->state = SS_LISTEN;
  if (b->p_cback) b->p_cback(0, &hdl, 0);
}

// Starts the secondary server for one fixed service. Its service and functions are set here for
// good, as the connect actions recompute them for the responder's block alone.
void bip_is_start(bip_msg* m) {
  bip_sblk* b = &bip_cb.blk1;
  const auto* r = static_cast<const bip_ref_srv_rec*>(m->p_data);
  if (!r) return;
  if (b->state != SS_NULL) {
    if (r->p_cback) r->p_cback(0, nullptr, 2);
    return;
  }
  uint8_t hdl = BIP_HDL_REF_SERVER;
  uint32_t fns;
  uint16_t cls;
  if (r->service == BIP_SVC_REF_OBJ) {
    // Requested functions are cut to those that fit the service: 0x1FFF becomes 0x1000 here and
    // 0x7E1 for the archive service.
    fns = r->functions & 0x1000;
    cls = 0x111D;
  } else if (r->service == BIP_SVC_ARCH_OBJ) {
    fns = r->functions & 0x7E1;
    cls = 0x111C;
  } else {
    BIP_TRACE_ERROR("not a valid secondary service:%d!", r->service);
    uint8_t zero = 0;
    if (r->p_cback) r->p_cback(0, &zero, 1);
    return;
  }
  bool ok = register_record(b, r->service_name, r->scn, cls) == GOEP_SUCCESS;
  if (ok) {
    uint8_t fn[4] = {uint8_t(fns >> 24), uint8_t(fns >> 16), uint8_t(fns >> 8), uint8_t(fns)};
    // Service id as a 128-bit UUID (type 3, size index 4).
    ok = SDP_AddAttribute(b->sdp_handle, 0x0003, 3, 16, r->service_id) &&
         SDP_AddAttribute(b->sdp_handle, 0x0312, 1, 4, fn) && start_server(b, r->scn, 0);
  }
  if (!ok) {
    if (b->sdp_handle) SDP_DeleteRecord(b->sdp_handle);
    b->sdp_handle = 0;
    if (r->p_cback) r->p_cback(0, &hdl, 1);
    return;
  }
  GOEP_SetSecurityLevel(false, nullptr, 36, r->sec_mask, r->scn);
  b->functions = fns;
  b->service = r->service;
  b->p_cback = r->p_cback;
  b->app_id = r->app_id;
  b->handle = BIP_HDL_REF_SERVER;
  b->scn = r->scn;
  b->state = SS_LISTEN;
  if (b->p_cback) b->p_cback(0, &hdl, 0);
}

void bip_sr_sm_execute(bip_sblk* b, uint8_t event, bip_msg* m) {
  if (b->state == SS_NULL || event < 1 || event > 13) {
    // A dropped event still owns its packet, which would leak without this.
    if (event >= BIP_OBX_CONN && event <= BIP_OBX_EVT && m->p_pkt) GKI_freebuf(m->p_pkt);
    m->p_pkt = nullptr;
    return;
  }
  const Row row = kTbl[event - 1][b->state - 1];
  BIP_TRACE_EVENT("handle %u: %s in %s", b->handle, bip_sm_evt_name(event), bip_ss_state_name(b->state));
  b->state = row.next;
  // A call-in has arrived, so nothing is outstanding. The flag is cleared before the action
  // because the action may start another file request and raise it again.
  if (event <= BIP_CI_WRITE) b->flags &= static_cast<uint8_t>(~BIP_SF_W4_CI);
  if (row.act != N) kActs[row.act](b, m);
  // An action that keeps the packet sets the message's pointer to null; what is still there
  // afterwards is freed here.
  if (event >= BIP_OBX_CONN && event <= BIP_OBX_EVT && m->p_pkt) {
    GKI_freebuf(m->p_pkt);
    m->p_pkt = nullptr;
  }
}
