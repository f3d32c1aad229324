// Imaging client roles: the initiator (role block 0) and the responder's
// secondary client (role block 2), one machine over the client layout.
#include <cstring>
#include <iterator>

#include "kernel/gki.h"
#include "kernel/log_text.h"
#include "stack/bip/bip_roles.h"
#include "stack/bip/bip_trace.h"
#include "stack/goep/goep_api.h"
#include "stack/obex/obx_msg.h"
#include "stack/sdp/sdp_api.h"

namespace {

// States 1 to 4 are the columns of kTbl. CS_NULL has none: it marks a free block, for which
// bip_cl_sm_execute drops events.
enum : uint8_t { CS_NULL = 0, CS_IDLE, CS_W4_CONN, CS_CONN, CS_CLOSING };

uint8_t blk_no(const bip_cblk* b) { return b == &bip_cb.blk0 ? BIP_BLK_INITIATOR : BIP_BLK_REF_CLIENT; }

void report(bip_cblk* b, uint8_t evt, void* p, uint8_t status) {
  if (b->p_cback) b->p_cback(evt, p, status);
}

// Clears the slot as well, so a repeated call on the same slot does nothing.
void free_buf(void** pp) {
  if (*pp) GKI_freebuf(*pp);
  *pp = nullptr;
}

// A descriptor of 0 is valid and -1 means no file, so the field is set to -1 after the close and a
// second call does not close twice.
void close_fd(bip_cblk* b) {
  if (b->fd >= 0 && bip_cb.p_close) bip_cb.p_close(b->fd, b->app_id);
  b->fd = -1;
}

// Drops what belongs to one operation: its flags, a pending abort included, its file, name, held
// packet, parser and response record. The session fields (state, OBEX handle, functions, callback)
// stay, so another request can follow.
void clear_op(bip_cblk* b) {
  b->b_op = 0;
  b->last_rsp = 0;
  b->flags = 0;
  close_fd(b);
  free_buf(reinterpret_cast<void**>(&b->p_name));
  free_buf(reinterpret_cast<void**>(&b->p_pkt));
  free_buf(reinterpret_cast<void**>(&b->p_xp));
  free_buf(&b->p_rsp_buf);
}

// Returns the block to CS_NULL, which is the 0 left by memset. evt_base is carried over because
// file answers are routed by it, and fd must become -1 since 0 would pass for an open file. The
// callback is wiped too, so callers that still have to report copy it first.
void free_block(bip_cblk* b) {
  clear_op(b);
  const uint16_t base = b->evt_base;
  std::memset(b, 0, sizeof(*b));
  b->evt_base = base;
  b->fd = -1;
}

// Feeds an event into the machine directly, without posting, so it can nest inside an action and
// p_data need only live for the call. The event word holds the block from bit 6 up and the command
// below: block 2 with command 9 gives 0x89 under the class bits.
void run(bip_cblk* b, uint8_t cmd, uint16_t layer_specific = 0, void* p_data = nullptr) {
  bip_msg m{};
  m.hdr.event = static_cast<uint16_t>(BIP_MSG_CLASS | (blk_no(b) << 6) | cmd);
  m.hdr.layer_specific = layer_specific;
  m.p_data = p_data;
  bip_cl_sm_execute(b, cmd, &m);
}

// Receives OBEX events and turns them into a message for the stack task. The block is found by
// handle, and a CS_NULL block is skipped because its cleared handle could match by chance.
// Connect, close and password events get commands of their own; the rest share BIP_OBX_EVT and are
// told apart later by obx_event.
void bip_obx_cl_cback(obx_handle handle, obx_api_evt event, uint8_t rsp_code, obx_evt_param param, obx_pkt* p_pkt) {
  uint8_t block = 0xFF;  // none: a handle of no client block
  if (bip_cb.blk0.state != CS_NULL && handle == bip_cb.blk0.obx_hdl)
    block = BIP_BLK_INITIATOR;
  else if (bip_cb.blk2.state != CS_NULL && handle == bip_cb.blk2.obx_hdl)
    block = BIP_BLK_REF_CLIENT;
  uint8_t cmd = BIP_OBX_EVT;
  if (event == OBX_CONNECT_RSP_EVT) cmd = BIP_OBX_CONN;
  if (event == OBX_CLOSE_IND_EVT) cmd = BIP_OBX_CLOSE;
  if (event == OBX_PASSWORD_EVT) cmd = BIP_OBX_PSWD;
  obx_post_cback_msg<bip_msg>(block != 0xFF, p_pkt, bip_send_to_btu, [&](bip_msg& m) {
    m.hdr.event = static_cast<uint16_t>(BIP_MSG_CLASS | (block << 6) | cmd);
    m.hdr.len = sizeof(bip_msg);
    m.obx_hdl = handle;
    m.param = param;
    m.p_pkt = p_pkt;
    m.obx_event = event;
    m.rsp_code = rsp_code;
  });
}

// ---- actions ----

constexpr uint32_t kSdpDbSize = 1712;
constexpr uint16_t kUuidImaging = 0x111B, kUuidArchived = 0x111C, kUuidReferenced = 0x111D;
constexpr uint16_t kUuidRfcomm = 0x0003;

void bip_sdp_cback(uint16_t status);

// Service search of the peer's imaging responder (initiator) or of the
// initiator's referenced- or archived-objects server (secondary client).
// One search runs at a time for the whole engine.
void ca_init_sdp(bip_cblk* b, bip_msg* m) {
  // The wanted service travels in layer_specific; b->service itself must still be 0 here, as the
  // test below requires. Service 7 searches for 0x111D, 8 for 0x111C and 1 to 6 for 0x111B.
  const uint8_t service = static_cast<uint8_t>(m->hdr.layer_specific);
  const uint16_t uuid = service == BIP_SVC_REF_OBJ    ? kUuidReferenced
                        : service == BIP_SVC_ARCH_OBJ ? kUuidArchived
                                                      : kUuidImaging;
  if (!bip_cb.sdp_uuid && !b->service && service >= 1 && service <= 8) {
    auto* db = static_cast<sdp_discovery_db*>(GKI_getbuf(kSdpDbSize));
    bt_uuid_rec u{};
    u.len = 2;
    u.uu.uuid16 = uuid;
    const uint16_t imaging[] = {0x0001, 0x0004, 0x0100, 0x0312, 0x0310, 0x0311, 0x0313};
    // The objects search also asks for 0x0003, the service id, which bip_sdp_cback needs to pick
    // the right server.
    const uint16_t objects[] = {0x0001, 0x0004, 0x0100, 0x0312, 0x0003};
    const bool is_img = uuid == kUuidImaging;
    // Evaluated left to right, so a missing buffer or a failed setup keeps the request from being
    // issued.
    const bool ok = db &&
                    SDP_InitDiscoveryDb(db, kSdpDbSize, 1, &u, is_img ? std::size(imaging) : std::size(objects),
                                        is_img ? imaging : objects) &&
                    SDP_ServiceSearchAttributeRequest(b->peer, db, bip_sdp_cback);
    if (ok) {
      b->service = service;
      b->functions = bip_target_servers[service].functions;  // until the record says otherwise
      bip_cb.sdp_uuid = uuid;
      bip_cb.p_sdp_db = db;
      return;
    }
    if (db) GKI_freebuf(db);
  }
  // Reached for a running search, an unusable service, no buffer or a refused request alike. The
  // block is freed before the report, so the callback has to be saved first.
  const bip_cback cback = b->p_cback;
  free_block(b);
  if (cback) cback(3, const_cast<char*>("SDP DB busy"), 3);
}

// Search completion (in the stack task): the first record of the class in
// database order that has an RFCOMM channel and fits the block's service.
void bip_sdp_cback(uint16_t status) {
  // The block is derived from the searched class, and the engine-wide search slot is released
  // before anything else, so the early returns cannot leave it busy.
  const uint16_t uuid = bip_cb.sdp_uuid;
  auto* db = static_cast<sdp_discovery_db*>(bip_cb.p_sdp_db);
  bip_cblk* b = uuid == kUuidImaging                                  ? &bip_cb.blk0
                : uuid == kUuidArchived || uuid == kUuidReferenced ? &bip_cb.blk2
                                                                    : nullptr;
  bip_cb.sdp_uuid = 0;
  bip_cb.p_sdp_db = nullptr;
  // The block may have been stopped while the search ran. The database still has to be freed then,
  // as this function is its last owner.
  if (!b || !b->p_cback || b->state == CS_NULL || !db) {
    if (db) GKI_freebuf(db);
    return;
  }
  bip_sdp_result res{};
  res.uuid = uuid;
  bool accepted = false;
  // A failed search starts with no record and so ends as "Service not found", like a search
  // without a match.
  for (sdp_disc_rec* r = status == 0 ? SDP_FindServiceInDb(db, uuid, nullptr) : nullptr; r && !accepted;
       r = SDP_FindServiceInDb(db, uuid, r)) {
    sdp_protocol_elem pe{};
    if (!SDP_FindProtocolListElemInRec(db, r, kUuidRfcomm, &pe) || pe.num_params == 0 || pe.params[0] == 0)
      continue;
    // Replaces the table default set by ca_init_sdp, but only when the attribute is a 4-byte
    // integer.
    if (const sdp_disc_attr* a = SDP_FindAttributeInRec(db, r, 0x0312);
        a && SDP_DISC_ATTR_LEN(a->len_type) == 4)
      b->functions = a->v.u32;
    if (uuid == kUuidImaging) {
      SDP_FindProfileVersionInRec(db, r, 0x111A, &res.version);
      const sdp_disc_attr* ft = SDP_FindAttributeInRec(db, r, 0x0311);
      // A record is passed over when its features share no bit with those of the requested
      // service; one without a 2-byte features attribute is not rejected for that.
      if (ft && SDP_DISC_ATTR_LEN(ft->len_type) == 2) {
        res.features = ft->v.u16;
        if (!(res.features & bip_target_servers[b->service].features)) continue;
      }
      if (const sdp_disc_attr* c = SDP_FindAttributeInRec(db, r, 0x0310); c && SDP_DISC_ATTR_LEN(c->len_type) == 1)
        res.capabilities = c->v.u8;
      if (const sdp_disc_attr* c = SDP_FindAttributeInRec(db, r, 0x0313); c && SDP_DISC_ATTR_LEN(c->len_type) >= 8)
        std::memcpy(res.capacity, SDP_AttrBytes(c), sizeof(res.capacity));
    } else {
      // The peer may run several object servers, so the record must carry exactly the 16-byte id
      // that bip_rs_start stored.
      const sdp_disc_attr* id = SDP_FindAttributeInRec(db, r, 0x0003);
      if (!id || SDP_DISC_ATTR_LEN(id->len_type) != BIP_SERVICE_ID_SIZE ||
          std::memcmp(SDP_AttrBytes(id), bip_cb.ref_service_id, BIP_SERVICE_ID_SIZE) != 0)
        continue;
      std::memcpy(res.service_id, bip_cb.ref_service_id, BIP_SERVICE_ID_SIZE);
    }
    res.scn = static_cast<uint8_t>(pe.params[0]);
    accepted = true;
  }
  // The result holds copies, so the database can go before the report.
  GKI_freebuf(db);
  if (!accepted) {
    const bip_cback cback = b->p_cback;
    free_block(b);
    cback(6, const_cast<char*>("Service not found"), 1);
    return;
  }
  res.functions = b->functions;
  b->scn = res.scn;
  // The application hears of the service before the connection starts. Its API calls only post
  // messages, so the block is still in CS_IDLE when the next line moves it to CS_W4_CONN.
  report(b, 6, &res, 0);
  run(b, BIP_SDP_RESULT, 0, &res);
}

// Opens the OBEX session with the service's 16-byte Target header. Security is set first so that
// it is in force when the channel opens. On failure the user gets event 1 with status 5, and the
// stop that follows leads to event 4.
void ca_start_client(bip_cblk* b, bip_msg*) {
  GOEP_SetSecurityLevel(true, nullptr, b == &bip_cb.blk0 ? 35 : 36, b->sec_mask, b->scn);
  // No session exists yet, so the packet is made with handle 0 and the smallest MTU.
  obx_pkt* p = OBX_HdrInit(0, OBX_MIN_MTU);
  bool ok = p && OBX_AddTargetHdr(p, bip_target_servers[b->service].uuid, 16);
  if (ok) {
    ok = OBX_ConnectReq(b->peer, b->scn, BIP_MTU, bip_obx_cl_cback, &b->obx_hdl, p) == OBX_SUCCESS;
    // OBX_ConnectReq has the packet now, whatever it returned; without this line it would be freed
    // again below.
    p = nullptr;
  }
  if (p) GKI_freebuf(p);
  if (!ok) {
    report(b, 1, nullptr, 5);
    run(b, BIP_API_STOP);
  }
}

void ca_close_compl(bip_cblk* b, bip_msg*);

// Starts the end of a session. With an OBEX handle the block stays until the close event arrives
// and ca_close finishes the work. Without one, as during the service search, no such event can
// come, so the close is completed here. Stopping the initiator also stops its secondary server if
// that runs.
void ca_stop_client(bip_cblk* b, bip_msg*) {
  if (b == &bip_cb.blk2) bip_cb.sec_status = 2;
  if (b == &bip_cb.blk0 && bip_cb.blk1.state != 0) BIP_StopRefService();
  if (!b->obx_hdl) {
    b->state = CS_CLOSING;
    ca_close_compl(b, nullptr);
    return;
  }
  OBX_DisconnectReq(b->obx_hdl, nullptr);
}

// Answers a challenge while the connection is still being set up. Missing credentials count as a
// failure and end the session just as a refused response does.
void ca_send_authrsp(bip_cblk* b, bip_msg* m) {
  const auto* a = static_cast<const bip_auth_rec*>(m->p_data);
  if (!a || OBX_AuthResponse(b->obx_hdl, a->p_password, a->password_len, a->p_userid, a->userid_len, false) != 0) {
    report(b, 1, nullptr, 5);
    run(b, BIP_API_STOP);
  }
}

// The machine has already moved to CS_CONN. A refusal is reported as event 1 with status 5, then
// the stop event moves the block on to CS_CLOSING.
void ca_obx_conn_rsp(bip_cblk* b, bip_msg* m) {
  if (m->rsp_code == OBX_RSP_OK) {
    report(b, 1, b->peer, 0);
    return;
  }
  report(b, 1, nullptr, 5);
  run(b, BIP_API_STOP);
}

// Passes the peer's challenge to the application, which answers through ca_send_authrsp. The realm
// points into the packet, and the machine frees that after this action, so it must be copied
// during the callback.
void ca_obx_password(bip_cblk* b, bip_msg* m) {
  struct {
    const uint8_t* p_realm;
    uint8_t len;
    uint8_t charset;
    uint8_t need_uid;
  } rec{};
  uint8_t opts = 0;
  OBX_ReadChallenge(m->p_pkt, &rec.charset, &rec.p_realm, &rec.len, &opts);
  // Bit 0 of the options says that a user id is wanted besides the password.
  rec.need_uid = opts & 0x01;
  report(b, 2, &rec, 0);
}

// While a file call-out is unanswered the block must survive: a read may still be writing into its
// packet, and an open will deliver a descriptor. The state is then CS_CLOSING, and the answer
// itself completes the close through ca_ci_compl or ca_close_compl.
void ca_close(bip_cblk* b, bip_msg* m) {
  if (b->flags & BIP_CF_W4_CI) return;
  b->state = CS_CLOSING;
  ca_close_compl(b, m);
}

// Last step of a session. free_block puts the state to CS_NULL, overriding the next state from the
// table, and event 4 goes out through the saved callback.
void ca_close_compl(bip_cblk* b, bip_msg*) {
  if (b == &bip_cb.blk2) bip_cb.sec_status = 0;
  bip_cback cb = b->p_cback;
  free_block(b);
  if (cb) cb(4, nullptr, 0);
}

// The open succeeded after the session had ended. The descriptor exists only in the message, so it
// is closed here; free_block could not find it.
void ca_ci_compl(bip_cblk* b, bip_msg* m) {
  const auto* o = reinterpret_cast<const goep_open_rsp_msg*>(m);
  if (o->status == 0 && bip_cb.p_close) bip_cb.p_close(static_cast<int32_t>(o->fd), b->app_id);
  ca_close_compl(b, m);
}

// Drops the operation and tells the peer. With b_op at 0, a late response to the old request is
// ignored. p_name is left alone because ca_obx_rsp reports it with the abort response.
void send_abort(bip_cblk* b) {
  b->b_op = 0;
  b->flags = 0;
  b->last_rsp = 0;
  close_fd(b);
  free_buf(reinterpret_cast<void**>(&b->p_pkt));
  OBX_AbortReq(b->obx_hdl, nullptr);
}

void ca_send_abort(bip_cblk* b, bip_msg*) { send_abort(b); }

// With nothing running the answer is event 7 with status 6. Otherwise the abort goes out at once
// or, if a file call-out is pending, is only marked: the file side may still be using the packet
// that send_abort frees. The next file answer then carries it out.
void ca_abort(bip_cblk* b, bip_msg*) {
  if (!b->b_op) {
    report(b, 7, nullptr, 6);
    return;
  }
  // A numeric compare on the bit set: it holds while neither BIP_CF_W4_CI nor a higher bit is set.
  if (b->flags < BIP_CF_W4_CI) {
    close_fd(b);
    send_abort(b);
  } else {
    b->flags |= BIP_CF_ABORT;
  }
}

// Keeps a copy of the file name for the abort report, cut to BIP_NAME_SIZE - 1 characters. Without
// a buffer the name stays null and the operation goes on.
void keep_name(bip_cblk* b, const char* name) {
  free_buf(reinterpret_cast<void**>(&b->p_name));
  const size_t n = strnlen(name, BIP_NAME_SIZE - 1);
  b->p_name = static_cast<char*>(GKI_getbuf(static_cast<uint32_t>(n + 1)));
  if (b->p_name) {
    std::memcpy(b->p_name, name, n);
    b->p_name[n] = '\0';
  }
}

// Asks for the file without waiting. The answer returns as a BIP_CI_OPEN message whose evt_base
// bits lead it back to this block, and ca_ci_open takes over from there.
void open_file(bip_cblk* b, const char* name, uint16_t oflags) {
  keep_name(b, name);
  b->flags |= BIP_CF_W4_CI | BIP_CF_FILE;
  if (bip_cb.p_open)
    bip_cb.p_open(name, oflags, 0, static_cast<uint16_t>(BIP_MSG_CLASS | b->evt_base | BIP_CI_OPEN), b->app_id);
}

bool add_app_params(obx_pkt* p, const uint8_t* ap, uint16_t n) { return OBX_AddByteStrHdr(p, OBX_HI_APP_PARMS, ap, n); }

bool add_descr(obx_pkt* p, const char* text, size_t n) {
  return OBX_AddByteStrHdr(p, BIP_HI_IMG_DESCR, reinterpret_cast<const uint8_t*>(text), static_cast<uint16_t>(n));
}

// Sets up the parser state and the record it fills; both last over several response packets. If
// one buffer is missing the other stays in the block, and the caller's clear_op frees it.
bool prepare_parser(bip_cblk* b, uint8_t root, size_t rec_size) {
  (void)rec_size;
  b->p_xp = static_cast<bip_xp_state*>(bip_getbuf(sizeof(bip_xp_state)));
  b->p_rsp_buf = GKI_getbuf(BIP_REC_BUF_SIZE);
  if (!b->p_xp || !b->p_rsp_buf) return false;
  uint8_t* target = static_cast<uint8_t*>(b->p_rsp_buf);
  size_t off = 0;
  // The list parser fills only the last member of bip_list_rsp, so it starts behind the count and
  // filter, which proc_get_rsp writes itself. The offset is rounded up to 8: 27 would become 32.
  if (root == BIP_XP_IMG_LIST) off = (sizeof(bip_list_rsp) - sizeof(bip_img_list) + 7) & ~size_t(7);
  bip_xp_init(b->p_xp, root, target + off, BIP_REC_BUF_SIZE - off);
  return true;
}

// Starts a GET if the operation exists, this role has an event for it, the peer's functions
// include it and no other operation blocks it. Operations that fill a record send the request now.
// Those that fill a file keep it in p_pkt until the file is open, so a file that cannot be opened
// costs no traffic.
void ca_get(bip_cblk* b, bip_msg* m) {
  const uint8_t op = static_cast<uint8_t>(m->hdr.layer_specific);
  const bip_get_op* row = (op >= 1 && op <= 9) ? &bip_get_op_array[op] : nullptr;
  // Column 0 belongs to the initiator and column 1 to the secondary client; 255 marks an operation
  // the role does not have.
  const uint8_t evt = row ? row->cl_evt[b == &bip_cb.blk0 ? 0 : 1] : 255;
  // A GetStatus may follow any operation that has ended on the air, never
  // one whose response or file call-in is still awaited (a StartPrint PUT
  // still moving would be dropped and its Continue taken for the status).
  const bool awaiting = (b->flags & (BIP_CF_W4_RSP | BIP_CF_W4_CI)) != 0;
  const bool busy = b->b_op && (awaiting || !(b->b_op == BIP_OP_GET_STATUS || op == BIP_OP_GET_STATUS));
  // The packet is allocated last, so a refused request has nothing to free.
  obx_pkt* p = (!row || evt == 255 || !(b->functions & row->bit) || busy) ? nullptr : OBX_HdrInit(b->obx_hdl, BIP_MTU);
  if (!p) {
    report(b, 3, const_cast<char*>("Cannot send Get Request"), 6);
    return;
  }
  // An operation still set at this point was left over around a status poll; its buffers go before
  // the new one starts.
  if (b->b_op) clear_op(b);
  b->rsp_evt = evt;
  // BIP_CF_FIRST makes proc_get_rsp read the headers that come with the first response packet.
  b->flags = BIP_CF_W4_RSP | BIP_CF_FIRST;
  b->last_rsp = 0;
  b->b_op = op;
  OBX_AddTypeHdr(p, row->type);
  const void* r = m->p_data;
  const char* file = nullptr;
  uint16_t oflags = 0x1101;
  bool ok = true;
  switch (op) {
    case BIP_OP_GET_CAPS: ok = prepare_parser(b, BIP_XP_IMG_CAPS, sizeof(bip_img_caps)); break;
    case BIP_OP_GET_LIST: {
      const auto* q = static_cast<const bip_list_req*>(r);
      // Room for two 2-byte values and one flag, each with tag and length: 4 + 4 + 3 = 11.
      uint8_t ap[11];
      uint16_t n = bip_int_add_app_param(ap, sizeof(ap), BIP_APH_NB_RET_HDLS, q->nb_returned);
      n = static_cast<uint16_t>(n + bip_int_add_app_param(ap + n, static_cast<uint16_t>(sizeof(ap) - n), BIP_APH_LIST_START_OFF, q->start_offset));
      n = static_cast<uint16_t>(n + bip_int_add_app_param(ap + n, static_cast<uint16_t>(sizeof(ap) - n), BIP_APH_LATEST_IMGS, q->latest ? 1 : 0));
      add_app_params(p, ap, n);
      char d[400];
      char* w = d;
      bip_bld_img_hdl_desc(&w, d + sizeof(d), &q->filter);
      add_descr(p, d, static_cast<size_t>(w - d));
      ok = prepare_parser(b, BIP_XP_IMG_LIST, sizeof(bip_list_rsp));
      break;
    }
    case BIP_OP_GET_PROPS:
      if (r) bip_int_add_img_hdl_hdr(p, static_cast<const bip_img_hdl*>(r)->handle);
      ok = prepare_parser(b, BIP_XP_IMG_PROPS, sizeof(bip_img_props));
      break;
    case BIP_OP_GET_IMG: {
      const auto* q = static_cast<const bip_img_req*>(r);
      bip_int_add_img_hdl_hdr(p, q->handle);
      char d[300];
      char* w = d;
      // The request has not been handed to OBEX yet, so on a bad descriptor the packet is freed
      // here.
      if (bip_bld_img_descriptor(&w, d + sizeof(d), q->p_desc, BIP_DESC_GET) != BIP_XML_OK) {
        GKI_freebuf(p);
        clear_op(b);
        report(b, 3, const_cast<char*>("Bad XML object"), 1);
        return;
      }
      add_descr(p, d, static_cast<size_t>(w - d));
      file = q->local_name;
      break;
    }
    case BIP_OP_GET_THM: {
      const auto* q = static_cast<const bip_thm_req*>(r);
      bip_int_add_img_hdl_hdr(p, q->handle);
      file = q->local_name;
      break;
    }
    case BIP_OP_GET_ATT: {
      const auto* q = static_cast<const bip_att_req*>(r);
      bip_int_add_img_hdl_hdr(p, q->handle);
      OBX_AddUtf8NameHdr(p, q->att_name);
      file = q->local_name;
      break;
    }
    case BIP_OP_GET_PARTIAL: {
      const auto* q = static_cast<const bip_partial_req*>(r);
      OBX_AddUtf8NameHdr(p, q->img_name);
      // Two 4-byte values, each with tag and length: 6 + 6 = 12.
      uint8_t ap[12];
      uint16_t n = bip_int_add_app_param(ap, sizeof(ap), BIP_APH_PARTIAL_LEN, q->length);
      n = static_cast<uint16_t>(n + bip_int_add_app_param(ap + n, static_cast<uint16_t>(sizeof(ap) - n), BIP_APH_PARTIAL_OFF, q->offset));
      add_app_params(p, ap, n);
      file = q->local_name;
      oflags = 0x0101;
      break;
    }
    case BIP_OP_GET_MONITOR: {
      const auto* q = static_cast<const bip_monitor_req*>(r);
      uint8_t ap[3];
      add_app_params(p, ap, bip_int_add_app_param(ap, sizeof(ap), BIP_APH_STORE_FLAG, q->store ? 1 : 0));
      file = q->local_name;
      break;
    }
    // Without BIP_CF_FIRST, as a status answer consists of its response code alone.
    case BIP_OP_GET_STATUS: b->flags = BIP_CF_W4_RSP; break;
    default: break;
  }
  if (!ok) {  // no buffer for the response parser
    GKI_freebuf(p);
    clear_op(b);
    report(b, 3, const_cast<char*>("Bad XML object"), 1);
    return;
  }
  // A null file means the answer goes to memory or is a bare code.
  if (!file) {
    OBX_GetReq(b->obx_hdl, true, p);
    return;
  }
  b->p_pkt = p;
  open_file(b, file, oflags);
}

// Starts a PUT, and refuses while any b_op is set. Without a file the request goes out complete in
// one final packet. With one, its headers wait in p_pkt, and the object's first part is added to
// the same packet after the open.
void ca_put(bip_cblk* b, bip_msg* m) {
  const uint8_t op = static_cast<uint8_t>(m->hdr.layer_specific);
  // Operation 0x82 uses row 2. 0x87 has no row, since only a server sends it.
  const bip_put_op* row = (op >= 0x80 && op <= 0x86) ? &bip_put_op_array[op - 0x80] : nullptr;
  obx_pkt* p = (!row || !(b->functions & row->bit) || b->b_op) ? nullptr : OBX_HdrInit(b->obx_hdl, BIP_MTU);
  if (!p) {
    report(b, 3, const_cast<char*>("Cannot send Put Request"), 6);
    return;
  }
  b->flags = BIP_CF_W4_RSP;
  b->b_op = op;
  b->last_rsp = 0;
  OBX_AddTypeHdr(p, row->type);
  const void* r = m->p_data;
  const char* file = nullptr;
  switch (op) {
    case BIP_OP_PUT_IMG: {
      const auto* q = static_cast<const bip_put_img_req*>(r);
      OBX_AddUtf8NameHdr(p, q->obj_name);
      char d[300];
      char* w = d;
      if (bip_bld_img_descriptor(&w, d + sizeof(d), &q->desc, BIP_DESC_PUT) != BIP_XML_OK) {
        GKI_freebuf(p);
        clear_op(b);
        report(b, 3, const_cast<char*>("Bad XML object"), 1);
        return;
      }
      add_descr(p, d, static_cast<size_t>(w - d));
      file = q->local_name;
      break;
    }
    case BIP_OP_PUT_THM: {
      const auto* q = static_cast<const bip_put_thm_req*>(r);
      bip_int_add_img_hdl_hdr(p, q->handle);
      file = q->local_name;
      break;
    }
    case BIP_OP_PUT_ATT: {
      const auto* q = static_cast<const bip_put_att_req*>(r);
      bip_int_add_img_hdl_hdr(p, q->handle);
      char d[700];
      char* w = d;
      bip_bld_att_desc(&w, d + sizeof(d), &q->desc);
      add_descr(p, d, static_cast<size_t>(w - d));
      file = q->local_name;
      break;
    }
    case BIP_OP_PUT_DISPLAY: {
      const auto* q = static_cast<const bip_display_req*>(r);
      bip_int_add_img_hdl_hdr(p, q->p_handle);
      uint8_t ap[3];
      add_app_params(p, ap, bip_int_add_app_param(ap, sizeof(ap), BIP_APH_REMOTE_DISP, q->param));
      break;
    }
    case BIP_OP_DEL_IMG:
      bip_int_add_img_hdl_hdr(p, static_cast<const bip_img_hdl*>(r)->handle);
      break;
    case BIP_OP_START_PRINT:
    // Both records begin with the 16-byte service id, so the record can be read as plain bytes: 16
    // + 2 fills the buffer. StartPrint alone also sends a file.
    case BIP_OP_START_ARCHIVE: {
      const uint8_t* sid = static_cast<const uint8_t*>(r);
      uint8_t ap[18];
      add_app_params(p, ap, bip_int_add_app_param_bytes(ap, sizeof(ap), BIP_APH_SERVICE_ID, sid));
      if (op == BIP_OP_START_PRINT) file = static_cast<const bip_print_req*>(r)->dpof_name;
      break;
    }
    default: break;
  }
  if (!file) {
    OBX_PutReq(b->obx_hdl, true, p);
    return;
  }
  b->p_pkt = p;
  open_file(b, file, 0);
}

// Has the file read straight into the body space of the packet, which saves a copy. The packet
// must therefore stay in p_pkt, untouched, until ca_ci_read runs.
void read_part(bip_cblk* b) {
  uint16_t room = 0;
  b->p_body = OBX_AddBodyStart(b->p_pkt, &room);
  b->body_room = room;
  b->flags |= BIP_CF_W4_CI;
  if (bip_cb.p_read)
    bip_cb.p_read(b->fd, b->p_body, room, static_cast<uint16_t>(BIP_MSG_CLASS | b->evt_base | BIP_CI_READ), b->app_id);
}

// The file answer for GET and PUT. A PUT now reads its first part; a GET sends the request held in
// p_pkt.
void ca_ci_open(bip_cblk* b, bip_msg* m) {
  const auto* o = reinterpret_cast<const goep_open_rsp_msg*>(m);
  // Stored before the abort test, so that send_abort closes a file that opened in the meantime.
  b->fd = o->status == 0 ? static_cast<int32_t>(o->fd) : -1;
  if (b->flags & BIP_CF_ABORT) {
    send_abort(b);
    return;
  }
  // Nothing has been sent for this operation yet, so no abort to the peer is needed.
  if (b->fd < 0) {
    clear_op(b);
    report(b, 3, const_cast<char*>("Can not open the file"), 1);
    return;
  }
  if (b->b_op >= BIP_OP_PUT_IMG) {
    read_part(b);
    return;
  }
  obx_pkt* p = b->p_pkt;
  // Cleared before the packet is handed over, or clear_op would free it a second time.
  b->p_pkt = nullptr;
  b->flags |= BIP_CF_W4_RSP;
  OBX_GetReq(b->obx_hdl, true, p);
}

// Sends the part just read. Status 0 means more follows and 4 the end of the file, which also
// makes the PUT final; other values are read errors and end the operation with event 8, status 3.
void ca_ci_read(bip_cblk* b, bip_msg* m) {
  if (b->flags & BIP_CF_ABORT) {
    send_abort(b);
    return;
  }
  const auto* r = reinterpret_cast<const goep_read_rsp_msg*>(m);
  if (r->status == 0 || r->status == 4) {
    // Limits the count to the space offered: 1200 reported for a room of 1000 is sent as 1000.
    const uint16_t n = r->num_read > b->body_room ? b->body_room : r->num_read;
    const bool end = r->status == 4;
    OBX_AddBodyEnd(b->p_pkt, nullptr, n, end);
    obx_pkt* p = b->p_pkt;
    b->p_pkt = nullptr;
    b->flags |= BIP_CF_W4_RSP;
    OBX_PutReq(b->obx_hdl, end, p);
    return;
  }
  // After a Continue the peer holds part of the object and has to be told; on the first part it
  // has seen nothing.
  if (b->last_rsp == OBX_RSP_CONTINUE) OBX_AbortReq(b->obx_hdl, nullptr);
  clear_op(b);
  report(b, 8, nullptr, 3);
}

// Decides what follows a handled response. Continue asks for the next part with an empty GET; a
// final code ends the operation with event 9. Code 0x20 gives status 0, while 0x44 gives 0x40
// after the mask and so status 5.
void check_last(bip_cblk* b, uint8_t code) {
  if (code == OBX_RSP_CONTINUE) {
    // b_op stays set while BIP_CF_W4_RSP is clear, which is what lets ca_get accept the next poll.
    if (b->b_op == BIP_OP_GET_STATUS) return;  // the application asks again
    b->flags |= BIP_CF_W4_RSP;
    OBX_GetReq(b->obx_hdl, true, nullptr);
    return;
  }
  // Any final code ends the operation and is reported with it: a responder
  // that fails after sending part of an object (Continue, then an error)
  // leaves nobody waiting. A status answer was reported with its code.
  const uint8_t op = b->b_op;
  // The code came by value, so clearing last_rsp here does not change what is reported.
  clear_op(b);
  if (code == OBX_RSP_OK || op != BIP_OP_GET_STATUS) report(b, 9, &code, (code & 0xF0) == 0x20 ? 0 : 5);
}

// Parses a body into the response record and reports it.
void parse_and_report(bip_cblk* b, const uint8_t* body, uint16_t len, uint8_t code, uint8_t status) {
  if (b->p_xp && body && len) {
    auto* text = static_cast<char*>(bip_getbuf(len));
    if (text) {
      std::memcpy(text, body, len);
      bip_int_trace_xml(text, len);
      // The parser state carries over from packet to packet; the last argument tells it that the
      // document ends with this part.
      if (bip_xp_parse(b->p_xp, text, len, code != OBX_RSP_CONTINUE) == BIP_XML_BAD) {
        BIP_TRACE_WARNING("bad XML object in a response body of %u bytes: %s", len,
                          zml::LogText<301>(reinterpret_cast<const char*>(body), len > 300 ? 300 : len).c_str());
        GKI_freebuf(text);
        report(b, 3, const_cast<char*>("Bad XML object"), 1);
        return;
      }
      GKI_freebuf(text);
    }
  }
  // The record is reported once, after the final part.
  if (code != OBX_RSP_CONTINUE && b->p_rsp_buf) report(b, b->rsp_evt, b->p_rsp_buf, status);
}

// Handles a GET response in three ways: XML objects are parsed into p_rsp_buf, a status code is
// reported as it is, and file contents are written out part by part. A response without a running
// operation is dropped, such as one that crossed an abort.
void proc_get_rsp(bip_cblk* b, bip_msg* m) {
  if (!b->b_op) return;
  if (b->flags & BIP_CF_ABORT) {
    // The peer still has data to send, so it needs the abort. With a final code the operation has
    // ended by itself and event 7 is reported directly.
    if (m->rsp_code == OBX_RSP_CONTINUE)
      send_abort(b);
    else {
      clear_op(b);
      report(b, 7, nullptr, 6);
    }
    return;
  }
  const uint8_t code = m->rsp_code;
  const uint8_t status = (code == OBX_RSP_CONTINUE || (code & 0xF0) == 0x20) ? 0 : 5;
  b->last_rsp = code;
  const uint8_t* body = nullptr;
  uint16_t len = 0;
  bool end = false;
  // The body is not copied: it points into the packet and lives as long as that does.
  if (m->p_pkt) OBX_ReadBodyHdr(m->p_pkt, &body, &len, &end);
  const bool first = b->flags & BIP_CF_FIRST;
  b->flags &= static_cast<uint8_t>(~BIP_CF_FIRST);
  const uint8_t op = b->b_op;
  if (op == BIP_OP_GET_CAPS || op == BIP_OP_GET_PROPS || op == BIP_OP_GET_LIST) {
    if (first && op == BIP_OP_GET_LIST && b->p_rsp_buf) {
      auto* lr = static_cast<bip_list_rsp*>(b->p_rsp_buf);
      const uint8_t tags[] = {BIP_APH_NB_RET_HDLS};
      const uint8_t* v[1];
      // High byte first: 01 02 means 258 handles.
      if (bip_read_pkt_app_params(m->p_pkt, tags, 1, v) == 1) lr->nb_returned = static_cast<uint16_t>(v[0][0] << 8 | v[0][1]);
      const uint8_t* d = nullptr;
      uint16_t dl = 0;
      if (OBX_ReadByteStrHdr(m->p_pkt, BIP_HI_IMG_DESCR, &d, &dl, 0) && dl) {
        // The filter arrives in a header of its own and needs a second parser, because p_xp
        // belongs to the list in the body. It reaches the record only if it parsed completely.
        auto* st = static_cast<bip_xp_state*>(bip_getbuf(sizeof(bip_xp_state)));
        auto* text = static_cast<char*>(bip_getbuf(dl));
        if (st && text) {
          std::memcpy(text, d, dl);
          bip_hdl_filter f;
          bip_xp_init(st, BIP_XP_HDL_DESC, &f, sizeof(f));
          if (bip_xp_parse(st, text, dl, true) == BIP_XML_OK) lr->filter = f;
        }
        if (st) GKI_freebuf(st);
        if (text) GKI_freebuf(text);
      }
    }
    // A refusal is reported under the operation's own event with a null record, and no event 9
    // follows.
    if (status != 0) {
      report(b, b->rsp_evt, nullptr, status);
      clear_op(b);
      return;
    }
    // The record has to be reported first, since check_last frees it on a final code.
    parse_and_report(b, body, len, code, status);
    check_last(b, code);
    return;
  }
  if (op == BIP_OP_GET_STATUS) {
    bip_code c{code};
    report(b, b->rsp_evt, &c, status);
    check_last(b, code);
    return;
  }
  // File operations.
  if (first) {
    // What the first response says about the object before its contents arrive. Thumbnail and
    // attachment GETs have no such data and report a null record.
    union {
      bip_img_rsp_len len;
      bip_partial_rsp part;
      bip_img_hdl hdl;
    } rec{};
    void* p_rec = nullptr;
    if (op == BIP_OP_GET_IMG) {
      OBX_ReadLengthHdr(m->p_pkt, &rec.len.length);
      p_rec = &rec;
    } else if (op == BIP_OP_GET_PARTIAL) {
      OBX_ReadLengthHdr(m->p_pkt, &rec.part.length);
      const uint8_t tags[] = {BIP_APH_TOTAL_SIZE, BIP_APH_END_FLAG};
      const uint8_t* v[2];
      bip_read_pkt_app_params(m->p_pkt, tags, 2, v);
      // High byte first: 00 01 00 00 is 65536.
      if (v[0]) rec.part.total_size = uint32_t(v[0][0]) << 24 | uint32_t(v[0][1]) << 16 | uint32_t(v[0][2]) << 8 | v[0][3];
      if (v[1]) rec.part.end_flag = v[1][0];
      p_rec = &rec;
    } else if (op == BIP_OP_GET_MONITOR) {
      bip_int_read_img_hdl_hdr(m->p_pkt, rec.hdl.handle);
      p_rec = &rec;
    }
    report(b, b->rsp_evt, p_rec, status);
    if (status != 0) {
      clear_op(b);
      return;
    }
  }
  if (body && len && b->fd >= 0) {
    // The body lies in this packet, so the block takes it over until the write is done; with
    // m->p_pkt null the machine does not free it. No further GET goes out meanwhile, so a slow
    // file holds the peer back.
    b->p_pkt = m->p_pkt;
    m->p_pkt = nullptr;
    b->flags |= BIP_CF_W4_CI;
    if (bip_cb.p_write)
      bip_cb.p_write(b->fd, body, len, static_cast<uint16_t>(BIP_MSG_CLASS | b->evt_base | BIP_CI_WRITE), b->app_id);
    return;
  }
  check_last(b, code);
}

// The write is over, so the packet kept for it is released first. The response code saved in
// last_rsp then decides between the next GET and the end.
void ca_ci_write(bip_cblk* b, bip_msg* m) {
  free_buf(reinterpret_cast<void**>(&b->p_pkt));
  if (b->flags & BIP_CF_ABORT) {
    send_abort(b);
    return;
  }
  const auto* w = reinterpret_cast<const goep_write_rsp_msg*>(m);
  if (w->status != 0) {
    // The abort is needed only while the peer still has parts to send; after a final code the
    // exchange is already over.
    if (b->last_rsp == OBX_RSP_CONTINUE) OBX_AbortReq(b->obx_hdl, nullptr);
    clear_op(b);
    report(b, 3, const_cast<char*>("Can not write the file"), 1);
    return;
  }
  check_last(b, b->last_rsp);
}

// Drives a PUT: a Continue for a file in progress starts the next part, anything else ends the
// operation with event 8.
void proc_put_rsp(bip_cblk* b, bip_msg* m) {
  if (!b->b_op) return;
  const uint8_t code = m->rsp_code;
  if (b->flags & BIP_CF_ABORT) {
    if (code == OBX_RSP_CONTINUE || code == 0x26)
      send_abort(b);
    else {
      clear_op(b);
      report(b, 7, nullptr, 5);
    }
    return;
  }
  b->last_rsp = code;
  if (code == OBX_RSP_CONTINUE && (b->flags & BIP_CF_FILE) && b->fd >= 0) {
    // Later parts carry no headers besides the body, so a bare packet is enough.
    b->p_pkt = OBX_HdrInit(b->obx_hdl, BIP_MTU);
    if (!b->p_pkt) {
      OBX_AbortReq(b->obx_hdl, nullptr);
      clear_op(b);
      report(b, 8, nullptr, 3);
      return;
    }
    read_part(b);
    return;
  }
  const uint8_t status = (code == OBX_RSP_CONTINUE || (code & 0xF0) == 0x20) ? 0 : 5;
  bip_put_result rec{nullptr, code};
  char handle[BIP_IMG_HDL_SIZE];
  // The handle is in a local array and is valid during the callback only. An absent or empty one
  // is reported as null.
  if (status == 0 && bip_int_read_img_hdl_hdr(m->p_pkt, handle) && handle[0]) rec.p_handle = handle;
  clear_op(b);
  report(b, 8, &rec, status);
}

// Events of an open session. An abort response reports the file name that send_abort left in place
// and then frees it. A timeout is reported as event 5 and does not itself end the operation.
void ca_obx_rsp(bip_cblk* b, bip_msg* m) {
  switch (m->obx_event) {
    case OBX_GET_RSP_EVT: proc_get_rsp(b, m); break;
    case OBX_PUT_RSP_EVT: proc_put_rsp(b, m); break;
    case OBX_ABORT_RSP_EVT: {
      report(b, 7, b->p_name, 0);
      free_buf(reinterpret_cast<void**>(&b->p_name));
      break;
    }
    case OBX_TIMEOUT_EVT:
      report(b, 5, nullptr, 0);
      if (b->flags & BIP_CF_ABORT) send_abort(b);
      break;
    default: break;
  }
}

using cl_action = void (*)(bip_cblk*, bip_msg*);
constexpr cl_action kActs[] = {ca_init_sdp,    ca_start_client, ca_stop_client, ca_send_authrsp, ca_obx_conn_rsp,
                               ca_obx_password, ca_close,       ca_abort,       ca_send_abort,   ca_get,
                               ca_put,         ca_ci_write,     ca_ci_read,     ca_ci_open,      ca_obx_rsp,
                               ca_close_compl, ca_ci_compl};
// One past the last index of kActs, meaning no action. It has to grow with that array.
constexpr uint8_t N = 17;
struct Row {
  uint8_t act, next;
};
// Indexed by event - 1 and state - 1, so the rows must keep the order of the event numbers.
// BIP_CI_OPEN in CS_CONN gives {13, 3}: run ca_ci_open and stay in CS_CONN.
constexpr Row kTbl[16][4] = {
    /* CI_OPEN    */ {{N, 1}, {N, 2}, {13, 3}, {16, 1}},
    /* CI_READ    */ {{N, 1}, {N, 2}, {12, 3}, {15, 1}},
    /* CI_WRITE   */ {{N, 1}, {N, 2}, {11, 3}, {15, 1}},
    /* OBX_CONN   */ {{N, 1}, {4, 3}, {N, 3}, {N, 4}},
    /* OBX_PSWD   */ {{N, 1}, {5, 2}, {N, 3}, {N, 4}},
    /* OBX_CLOSE  */ {{N, 1}, {6, 4}, {6, 4}, {6, 4}},
    /* OBX_EVT    */ {{N, 1}, {N, 2}, {14, 3}, {N, 4}},
    /* CLOSE_CMPL */ {{15, 0}, {N, 2}, {N, 3}, {15, 1}},
    /* API_START  */ {{0, 1}, {N, 2}, {N, 3}, {N, 4}},
    /* API_STOP   */ {{2, 1}, {2, 4}, {2, 4}, {N, 4}},
    /* API_AUTH   */ {{N, 1}, {3, 2}, {N, 3}, {N, 4}},
    /* API_GET    */ {{N, 1}, {N, 2}, {9, 3}, {N, 4}},
    /* API_PUT    */ {{N, 1}, {N, 2}, {10, 3}, {N, 4}},
    /* API_ABORT  */ {{N, 1}, {N, 2}, {7, 3}, {N, 4}},
    /* SND_ABORT  */ {{N, 1}, {N, 2}, {8, 3}, {N, 4}},
    /* SDP_RESULT */ {{1, 2}, {N, 2}, {N, 3}, {N, 4}},
};

}  // namespace

// Starts the initiator in the stack task. Event 0 gives the application its handle, or status 2
// when the role is in use and 4 for a service outside 1 to 6; both refusals go to the new caller's
// callback and leave the block alone.
void bip_ip_start(bip_msg* m) {
  bip_cblk* b = &bip_cb.blk0;
  const auto* r = static_cast<const bip_ip_start_rec*>(m->p_data);
  if (!r) return;
  if (b->state != CS_NULL) {
    if (r->p_cback) r->p_cback(0, nullptr, 2);
    return;
  }
  if (r->service < 1 || r->service > 6) {
    if (r->p_cback) r->p_cback(0, nullptr, 4);
    return;
  }
  // Set before any event is run, because the machine ignores a block in CS_NULL.
  b->state = CS_IDLE;
  b->handle = BIP_HDL_INITIATOR;
  std::memcpy(b->peer, r->peer, sizeof(BD_ADDR));
  b->sec_mask = r->sec_mask;
  b->p_cback = r->p_cback;
  b->app_id = r->app_id;
  uint8_t hdl = BIP_HDL_INITIATOR;
  report(b, 0, &hdl, 0);
  // A known channel skips the search: the fields it would have filled are set here, and its result
  // event leads straight to ca_start_client. Otherwise b->service stays 0 until ca_init_sdp sets
  // it.
  if (r->scn) {
    b->service = r->service;
    b->functions = bip_target_servers[r->service].functions;
    b->scn = r->scn;
    run(b, BIP_SDP_RESULT);
  } else {
    run(b, BIP_API_START, r->service);
  }
}

// Starts the responder's secondary client. It takes no channel from the caller, so it always
// begins with a search.
void bip_rs_start(bip_msg* m) {
  bip_cblk* b = &bip_cb.blk2;
  const uint8_t* d = static_cast<const uint8_t*>(m->p_data);
  if (!d) return;
  bip_ref_con_rec r;
  // The message holds the peer's 6-byte address followed by the record, which is therefore not
  // aligned and has to be copied out.
  std::memcpy(&r, d + sizeof(BD_ADDR), sizeof(r));
  if (b->state != CS_NULL) {
    if (r.p_cback) r.p_cback(0, nullptr, 2);
    return;
  }
  if (r.service != BIP_SVC_REF_OBJ && r.service != BIP_SVC_ARCH_OBJ) {
    if (r.p_cback) r.p_cback(0, nullptr, 4);
    return;
  }
  b->state = CS_IDLE;
  b->handle = BIP_HDL_REF_CLIENT;
  // Kept for bip_sdp_cback, which compares it with the ids of the servers found.
  std::memcpy(bip_cb.ref_service_id, r.service_id, BIP_SERVICE_ID_SIZE);
  std::memcpy(b->peer, d, sizeof(BD_ADDR));
  b->sec_mask = r.sec_mask;
  b->p_cback = r.p_cback;
  b->app_id = r.app_id;
  uint8_t hdl = BIP_HDL_REF_CLIENT;
  report(b, 0, &hdl, 0);
  run(b, BIP_API_START, r.service);
}

// Runs one event: looks up the row, sets the new state, clears the wait flag the event answers,
// runs the action, then frees the packet of an OBEX event. Dropped OBEX events free theirs as
// well.
void bip_cl_sm_execute(bip_cblk* b, uint8_t event, bip_msg* m) {
  if (b->state == CS_NULL || event < 1 || event > 16) {
    if (event >= BIP_OBX_CONN && event <= BIP_OBX_EVT && m->p_pkt) GKI_freebuf(m->p_pkt);
    m->p_pkt = nullptr;
    return;
  }
  const Row row = kTbl[event - 1][b->state - 1];
  BIP_TRACE_EVENT("handle %u: %s in %s", b->handle, bip_sm_evt_name(event), bip_cs_state_name(b->state));
  // Set before the action because actions may run further events or free the block. A refused
  // connection moves to CS_CONN here and to CS_CLOSING inside ca_obx_conn_rsp; setting the state
  // afterwards would undo that.
  b->state = row.next;
  if (event >= BIP_OBX_CONN && event <= BIP_OBX_EVT) b->flags &= static_cast<uint8_t>(~BIP_CF_W4_RSP);
  // Cleared before the action, so ca_close_compl or a new call-out started by the action sees the
  // flag in its true state.
  if (event <= BIP_CI_WRITE) b->flags &= static_cast<uint8_t>(~BIP_CF_W4_CI);
  if (row.act != N) kActs[row.act](b, m);
  // An action that keeps the packet, as proc_get_rsp does for a file write, has set the pointer to
  // null.
  if (event >= BIP_OBX_CONN && event <= BIP_OBX_EVT && m->p_pkt) {
    GKI_freebuf(m->p_pkt);
    m->p_pkt = nullptr;
  }
}
