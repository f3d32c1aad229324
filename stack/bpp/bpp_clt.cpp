// Client channels of the printing engine: the sender's job channel
// (documents and SOAP requests) and status channel, and the printer's object
// client of each job channel (referenced-object gets from the sender), each
// one OBEX client with its state machine.
#include <cstring>
#include <iterator>

#include "kernel/gki.h"
#include "stack/bpp/bpp_int.h"
#include "stack/bpp/bpp_trace.h"
#include "stack/btm/btm_acl.h"
#include "stack/goep/goep_api.h"
#include "stack/obex/obx_msg.h"
#include "stack/sdp/sdp_api.h"

namespace {

// File answer statuses of the file call-outs.
constexpr uint16_t kFileOk = 0;
// A read answered with this status still carries its last bytes: act_file_read sends them with
// End-of-Body instead of treating the answer as a failure.
constexpr uint16_t kFileEof = 4;
// These three are base events. file_evt adds the client's handle and channel to them, so that the
// answer of a file function can be routed back to the client that asked.
constexpr uint16_t kFileOpenEvt = BPP_SND_CLASS | BPP_CL_CI_OPEN_EVT;
constexpr uint16_t kFileReadEvt = BPP_SND_CLASS | BPP_CL_CI_READ_EVT;
constexpr uint16_t kFileWriteEvt = BPP_SND_CLASS | BPP_CL_CI_WRITE_EVT;
constexpr uint16_t kOpenCreateWrite = 0x1101;  // create, truncate, write only
constexpr uint8_t kAppParamJobId = 3;
constexpr uint8_t kTagOffset = 1, kTagCount = 2, kTagFileSize = 4;
constexpr char kRefObjType[] = "x-obex/referencedobject";
// Status of a referenced-object get that could not be built.
constexpr uint8_t kObjNoPacket = 8;
// Status of a referenced-object get whose local file could not be written.
constexpr uint8_t kObjWriteFailed = 0x50;

// Targets: the 128-bit forms of DirectPrinting (0x1118) and PrintingStatus
// (0x1123) on the Bluetooth base UUID.
constexpr uint8_t kJobTarget[16] = {0x00, 0x00, 0x11, 0x18, 0x00, 0x00, 0x10, 0x00,
                                    0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
constexpr uint8_t kStsTarget[16] = {0x00, 0x00, 0x11, 0x23, 0x00, 0x00, 0x10, 0x00,
                                    0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
// DirectPrintingReferenceObjectsService (0x1120).
constexpr uint8_t kRefTarget[16] = {0x00, 0x00, 0x11, 0x20, 0x00, 0x00, 0x10, 0x00,
                                    0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
// Each channel passes its own service id to GOEP_SetSecurityLevel, so the three kinds of client
// are registered separately.
constexpr uint8_t kJobSecId = 22;
constexpr uint8_t kStsSecId = 23;
constexpr uint8_t kRefSecId = 24;

// Separates the two owners of a client: object clients live in bpp_pr_cb.obj and work for the
// printer role, the job and status clients live in bpp_snd_cb.
bool is_obj(const bpp_clt_cb* cb) { return cb->channel == BPP_OBJECT_CHANNEL; }

// Calls the application directly from the running action. The data is often a local variable or
// part of the message being handled, so the application has to copy what it wants to keep before
// it returns.
void report(bpp_clt_cb* cb, uint8_t event, void* data) {
  if (cb->cback) cb->cback(cb->handle, cb->channel, event, data);
}

// The data pointer leads to this by-value parameter, a single byte that is gone when the callback
// returns.
void report_status(bpp_clt_cb* cb, uint8_t event, uint8_t status) { report(cb, event, &status); }

// Runs the state machine at once, nested inside the calling action, with a message that is only a
// header. It therefore suits events whose action reads nothing behind the header. The OBEX events
// 4 to 7 must not be fed: the state machine would look for a packet pointer behind the end of msg.
void feed(bpp_clt_cb* cb, uint8_t event) {
  BT_HDR msg{};
  msg.event = static_cast<uint16_t>(BPP_SND_CLASS | event);
  bpp_clt_sm_execute(cb, &msg);
}

void free_pkt(obx_pkt** pp) {
  if (*pp) GKI_freebuf(*pp);
  *pp = nullptr;
}

// cb->req points into p_req for its texts and attributes, so after this call no further part of
// the request can be built from it.
void free_req(bpp_clt_cb* cb) {
  if (cb->p_req) GKI_freebuf(cb->p_req);
  cb->p_req = nullptr;
  bpp_cont_free(&cb->cont);
}

// Reset of an operation.
void reset_op(bpp_clt_cb* cb) {
  // The file is closed first, while fd and the function table are still known. The flags are
  // cleared as a whole, a pending abort and BPP_CL_STOPPING included, so callers that need one of
  // them must read it before.
  if (cb->fd >= 0 && cb->p_fns && cb->p_fns->close) cb->p_fns->close(cb->fd, *cb->p_app_id);
  cb->fd = -1;
  cb->abort_cnt = 0;
  cb->b_op = 0;
  cb->flags = 0;
  free_pkt(&cb->p_pkt);
  free_req(cb);
  cb->obj_name[0] = '\0';
  cb->file_name[0] = '\0';
}

// For example, a read for the object client (channel 3) of handle 2 gives 0x6202 | 2 << 3 | 3 << 6
// = 0x62D2. Channels start at 1, so the smallest encoded value is 0x6241, above BPP_SND_LAST_EVT
// (0x6212), which is how a dispatcher tells file answers from plain events.
uint16_t file_evt(const bpp_clt_cb* cb, uint16_t base) { return bpp_file_evt(base, cb->handle, cb->channel); }

// Reads the next chunk of the document into a new body of the packet.
bool read_chunk(bpp_clt_cb* cb) {
  // The file function fills the packet's own body space, so p_pkt has to stay in place until
  // act_file_read gets the answer. False means that nothing was started, either because the packet
  // gave no room or because there is no read function; the caller then ends the push.
  uint16_t room = 0;
  uint8_t* p = OBX_AddBodyStart(cb->p_pkt, &room);
  if (!p || !cb->p_fns->read) return false;
  // Set before the call, so that an abort or a close that comes in before the answer sees the
  // running file operation and waits for it.
  cb->flags |= BPP_CL_REQ | BPP_CL_FILE_OP;
  cb->p_fns->read(cb->fd, p, room, file_evt(cb, kFileReadEvt), *cb->p_app_id);
  return true;
}

// A document push that ended; a failed one also stops the referenced-object
// server it brought up.
void doc_done(bpp_clt_cb* cb, uint8_t status) {
  // The operation is reset before the report, so the client is ready for a new one when the
  // application hears of the end.
  reset_op(cb);
  report_status(cb, BPP_SND_DOC_CMPL_EVT, status);
  if (status != 0) bpp_ref_srv_stop();
}

// Ends an object get with either the sender's OBEX response code or one of the local kObj codes;
// both reach the application in the same status byte.
void obj_done(bpp_clt_cb* cb, uint8_t code) {
  reset_op(cb);
  report_status(cb, BPP_PR_OBJ_GET_CMPL_EVT, code);
}

// ---------------------------------------------------------------------------
// Actions
// ---------------------------------------------------------------------------

void act_close_cmpl(bpp_clt_cb* cb, BT_HDR*) {
  // Last step of each way to close. The handle is zeroed first, so that a later act_stop takes the
  // client as not connected and does not send a disconnect for it.
  cb->obx = 0;
  report(cb, BPP_SND_CLOSE_EVT, nullptr);
  reset_op(cb);
  // The printer attributes outlive the connection: the user reports them
  // once every channel has closed, and releases them itself.
  if (!is_obj(cb) && cb->ssp.p_pr_attrs) {
    // The job and status clients share this one place, so the attributes of the client that closes
    // later replace the earlier ones, which are released here. The client's pointer is then nulled
    // so that bpp_ssp_free below cannot reach the kept list.
    bpp_ssp_release_attrs(bpp_snd_cb.p_kept_attrs);
    bpp_snd_cb.p_kept_attrs = cb->ssp.p_pr_attrs;
    cb->ssp.p_pr_attrs = nullptr;
  }
  bpp_ssp_free(&cb->ssp);
  // An object client keeps its set-up for the next connection.
  if (is_obj(cb)) return;
  // A sender client is cleared completely, which leaves it in state 0.
  const uint8_t channel = cb->channel;
  // This also drops the callback, the file functions and the peer; setup_client fills them in
  // again at the next start. fd must go back to -1 because 0 counts as an open file in the fd >= 0
  // checks.
  std::memset(cb, 0, sizeof(*cb));
  cb->fd = -1;
  cb->channel = channel;
}

// Service search of the printer: a 600-byte discovery database filtered on
// the channel's service class, with the attributes the connect needs.
constexpr uint32_t kDiscDbSize = 600;
// A full database is not a failed search: the records that did fit may already hold the RFCOMM
// channel, so the completion functions look into it as they do on success.
constexpr uint16_t kSdpDbFull = 0xFFF4;
constexpr uint16_t kUuidRfcomm = 0x0003;

// find_scn depends on 0x0004, the protocol descriptor list, and on 0x000D, the additional protocol
// lists; without them in the request it would find no channel.
constexpr uint16_t kSearchAttrs[] = {0x0001, 0x0004, 0x000D, 0x0100, 0x0003};

void sdp_done(uint16_t status);
void slot_done(uint8_t slot, uint16_t status);
// The search callback gets a status and nothing that names its client, so each slot has a function
// of its own that adds the slot number.
void slot0_done(uint16_t status) { slot_done(0, status); }
void slot1_done(uint16_t status) { slot_done(1, status); }
void slot2_done(uint16_t status) { slot_done(2, status); }
// Indexed by search slot. If BPP_MAX_JOB_CHANNELS grows, this table needs more functions, or the
// new slots would hand a null callback to the search.
constexpr void (*kSlotDone[BPP_MAX_JOB_CHANNELS])(uint16_t) = {slot0_done, slot1_done, slot2_done};

// The RFCOMM channel of the first record of the class in db, 0 if none.
uint8_t find_scn(sdp_discovery_db* db, uint16_t cls) {
  // Passing r back in continues the search behind that record. A record without RFCOMM, or with
  // channel 0, is passed over, so a later record of the same class can still give the channel.
  for (sdp_disc_rec* r = SDP_FindServiceInDb(db, cls, nullptr); r; r = SDP_FindServiceInDb(db, cls, r)) {
    sdp_protocol_elem pe{};
    // The status channel's number is read from the additional protocol lists of the record, the
    // number of the other classes from its main protocol list.
    const bool found = cls == 0x1123 ? SDP_FindAddProtoListsElemInRec(db, r, kUuidRfcomm, &pe)
                                     : SDP_FindProtocolListElemInRec(db, r, kUuidRfcomm, &pe);
    if (found && pe.num_params > 0 && pe.params[0] != 0) return static_cast<uint8_t>(pe.params[0]);
  }
  return 0;
}

// The object client's search for the sender's referenced-object service,
// in the first free one of the printer's three search slots.
void obj_start_search(bpp_clt_cb* cb) {
  // Tries one slot only: if the buffer or the request fails there, the loop is left and the get of
  // a channel counts as failed, as it does when the three slots are taken.
  bt_uuid_rec uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = 0x1120;
  for (uint8_t slot = 0; slot < BPP_MAX_JOB_CHANNELS; ++slot) {
    if (bpp_pr_cb.sdp_slot[slot]) continue;
    auto* db = static_cast<sdp_discovery_db*>(GKI_getbuf(kDiscDbSize));
    const bool ok = db && SDP_InitDiscoveryDb(db, kDiscDbSize, 1, &uuid, std::size(kSearchAttrs), kSearchAttrs) &&
                    SDP_ServiceSearchAttributeRequest(cb->peer, db, kSlotDone[slot]);
    if (ok) {
      // The slot is filled after the request was accepted and read by slot_done. This relies on
      // the completion arriving later in the stack task, not from inside the request call.
      bpp_pr_cb.sdp_slot[slot] = cb->handle;
      bpp_pr_cb.slot_db[slot] = db;
      bpp_pr_cb.obj_search_class = 0x1120;
      return;
    }
    if (db) GKI_freebuf(db);
    break;
  }
  // This event carries a two-byte status, unlike the one-byte statuses that go through
  // report_status.
  uint16_t status = 6;
  report(cb, BPP_PR_OBJ_OPEN_FAIL_EVT, &status);
  // In the idle state this runs act_close_cmpl and ends in BPP_CL_NONE, so the application also
  // gets a close event, and bpp_obj_clt_setup has to run again before the next attempt.
  feed(cb, BPP_CL_CLOSE_CMPL_EVT);
}

// The sender's job and status clients share one database and one search at a time; a nonzero
// search_class marks it as taken. A search asked for meanwhile fails at once and is not queued.
void act_start_search(bpp_clt_cb* cb, BT_HDR*) {
  if (is_obj(cb)) {
    obj_start_search(cb);
    return;
  }
  const uint16_t cls = cb->channel == BPP_JOB_CHANNEL ? 0x1118 : 0x1123;
  bt_uuid_rec uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = cls;
  bool ok = false;
  if (!bpp_snd_cb.search_class) {
    bpp_snd_cb.p_db = static_cast<sdp_discovery_db*>(GKI_getbuf(kDiscDbSize));
    ok = bpp_snd_cb.p_db &&
         SDP_InitDiscoveryDb(bpp_snd_cb.p_db, kDiscDbSize, 1, &uuid, std::size(kSearchAttrs), kSearchAttrs) &&
         SDP_ServiceSearchAttributeRequest(cb->peer, bpp_snd_cb.p_db, sdp_done);
  }
  if (ok) {
    bpp_snd_cb.search_class = cls;
    return;
  }
  // With search_class set, the database belongs to the search still running for the other channel
  // and must be left alone. It is freed here only when this call allocated it and could not start.
  if (bpp_snd_cb.p_db && !bpp_snd_cb.search_class) {
    GKI_freebuf(bpp_snd_cb.p_db);
    bpp_snd_cb.p_db = nullptr;
  }
  // A failed status channel gets no start event; the application learns of it from the close event
  // that the next step reports.
  if (cb->channel == BPP_JOB_CHANNEL) report_status(cb, BPP_SND_START_EVT, 6);
  feed(cb, BPP_CL_CLOSE_CMPL_EVT);
}

// Search completion (in the stack task): the RFCOMM channel of the first
// record of the class goes to the client as its search result.
void sdp_done(uint16_t status) {
  // The class is the only link from the completion to its client. Class and database are taken out
  // and cleared first, which frees the shared search for the next channel.
  const uint16_t cls = bpp_snd_cb.search_class;
  sdp_discovery_db* db = bpp_snd_cb.p_db;
  bpp_snd_cb.search_class = 0;
  bpp_snd_cb.p_db = nullptr;
  bpp_clt_cb* cb = cls == 0x1118 ? &bpp_snd_cb.job : cls == 0x1123 ? &bpp_snd_cb.sts : nullptr;
  if (!cls) BPP_TRACE_ERROR("SDP cback in unknown channel");
  auto* m = cb && db ? static_cast<bpp_msg_sdp_res*>(GKI_getbuf(sizeof(bpp_msg_sdp_res))) : nullptr;
  if (!m) {
    if (cb && db) BPP_TRACE_ERROR("no GKI buffer for event");
    else BPP_TRACE_ERROR("bad handle or DB: handle = %d", cb ? cb->handle : 0);
    if (db) GKI_freebuf(db);
    return;
  }
  std::memset(m, 0, sizeof(*m));
  m->h.hdr.event = BPP_SND_CLASS | BPP_CL_SDP_RES_EVT;
  m->h.channel = cb->channel;
  m->h.handle = cb->handle;
  m->status = status;
  // In other cases scn stays 0 from the memset, and act_connect turns that into status 6. The
  // number is copied into the message, so the database can be freed before the message is handled.
  if (status == 0 || status == kSdpDbFull) m->scn = find_scn(db, cls);
  GKI_freebuf(db);
  GOEP_SendMsg(m);
}

// Completion of the search in a printer slot (in the stack task). The slot
// names the object client, so that searches of several job channels at once
// each reach their own client.
void slot_done(uint8_t slot, uint16_t status) {
  // The slot is emptied before anything can fail, so an error below does not keep it occupied.
  const uint8_t handle = bpp_pr_cb.sdp_slot[slot];
  sdp_discovery_db* db = bpp_pr_cb.slot_db[slot];
  bpp_pr_cb.sdp_slot[slot] = 0;
  bpp_pr_cb.slot_db[slot] = nullptr;
  bool busy = false;
  // The class mark stands for the three slots together and is cleared when the last running search
  // has ended.
  for (uint8_t h : bpp_pr_cb.sdp_slot) busy |= h != 0;
  if (!busy) bpp_pr_cb.obj_search_class = 0;
  bpp_clt_cb* cb = handle >= 1 && handle <= BPP_MAX_JOB_CHANNELS ? &bpp_pr_cb.obj[handle - 1] : nullptr;
  // The client may have been stopped while its search ran. Its state is then BPP_CL_NONE and the
  // result is dropped, so that a stopped client does not connect.
  if (!cb || !db || cb->state == BPP_CL_NONE) {
    BPP_TRACE_ERROR("bad handle or DB: handle = %d", handle);
    if (db) GKI_freebuf(db);
    return;
  }
  auto* m = static_cast<bpp_msg_sdp_res*>(GKI_getbuf(sizeof(bpp_msg_sdp_res)));
  if (!m) {
    BPP_TRACE_ERROR("no GKI buffer for event");
    GKI_freebuf(db);
    return;
  }
  std::memset(m, 0, sizeof(*m));
  m->h.hdr.event = BPP_SND_CLASS | BPP_CL_SDP_RES_EVT;
  m->h.channel = BPP_OBJECT_CHANNEL;
  m->h.handle = handle;
  m->status = status;
  if (status == 0 || status == kSdpDbFull) m->scn = find_scn(db, 0x1120);
  GKI_freebuf(db);
  GOEP_SendMsg(m);
}

// Without a connection there is nothing to wait for, so the close completes within this call.
// Otherwise the disconnect is only requested, and the end comes through the OBEX close event and
// act_transport_closed.
void act_stop(bpp_clt_cb* cb, BT_HDR*) {
  if (!cb->obx) {
    feed(cb, BPP_CL_CLOSE_CMPL_EVT);
    return;
  }
  // The status channel and the referenced-object server depend on the job channel, so they are
  // taken down before it.
  if (cb->channel == BPP_JOB_CHANNEL) {
    bpp_ref_srv_stop();
    if (bpp_snd_cb.sts.state != BPP_CL_NONE) {
      bpp_snd_cb.sts.flags |= BPP_CL_STOPPING;
      feed(&bpp_snd_cb.sts, BPP_CL_STOP_EVT);
    }
  }
  cb->flags |= BPP_CL_STOPPING;
  OBX_DisconnectReq(cb->obx, nullptr);
}

// The start status tells the cases apart: 6 when the search gave no channel, 1 when the packet or
// the connect request failed, 0 when the request is on its way. A 0 does not yet mean connected;
// that is reported by act_conn_rsp.
void act_connect(bpp_clt_cb* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const bpp_msg_sdp_res*>(p_msg);
  uint8_t status = 6;
  if (m->scn) {
    status = 1;
    const bool job = cb->channel == BPP_JOB_CHANNEL;
    const uint8_t* target = job ? kJobTarget : is_obj(cb) ? kRefTarget : kStsTarget;
    const uint8_t sec_id = job ? kJobSecId : is_obj(cb) ? kRefSecId : kStsSecId;
    obx_pkt* pkt = OBX_HdrInit(0, OBX_MIN_MTU);
    if (pkt) {
      // The security level is set for this RFCOMM channel before the connect request, since it has
      // to be in force when the link is set up.
      GOEP_SetSecurityLevel(true, "", sec_id, cb->sec_mask, m->scn);
      OBX_AddTargetHdr(pkt, target, sizeof(kJobTarget));
      cb->scn = m->scn;
      if (OBX_ConnectReq(cb->peer, m->scn, BPP_MTU, bpp_clt_obx_cback, &cb->obx, pkt) == OBX_SUCCESS) status = 0;
    }
  }
  if (cb->channel == BPP_JOB_CHANNEL) report_status(cb, BPP_SND_START_EVT, status);
  // The table has already moved the client to BPP_CL_W4_CONN, so the stop is taken there. With no
  // OBEX handle, act_stop goes straight on to the close completion.
  if (status) feed(cb, BPP_CL_STOP_EVT);
}

// The state is already BPP_CL_CONNECTED here, even for a refusal. The stop fed below therefore
// finds its row in kConnected, which moves on to BPP_CL_CLOSING and disconnects.
void act_conn_rsp(bpp_clt_cb* cb, BT_HDR* p_msg) {
  auto* m = reinterpret_cast<bpp_msg_obx*>(p_msg);
  if (m->rsp != OBX_RSP_OK) {
    feed(cb, BPP_CL_STOP_EVT);
    return;
  }
  report(cb, BPP_SND_CON_EVT, m->param.conn.peer_addr);
}

// The realm points into the received packet, which bpp_clt_sm_execute frees after this action, so
// the application must copy it in the callback. Without a packet the application gets an empty
// realm and no demand for a user id.
void act_challenge(bpp_clt_cb* cb, BT_HDR* p_msg) {
  auto* m = reinterpret_cast<bpp_msg_obx*>(p_msg);
  struct {
    const uint8_t* p_realm;
    uint8_t realm_len;
    uint8_t charset;
    uint8_t userid_required;
  } ch{};
  uint8_t option = 0;
  if (m->p_pkt) OBX_ReadChallenge(m->p_pkt, &ch.charset, &ch.p_realm, &ch.realm_len, &option);
  ch.userid_required = option & 1;
  report(cb, BPP_SND_AUTH_EVT, &ch);
}

// The connection stays in BPP_CL_W4_CONN while the answer travels. An empty user id is passed as a
// null pointer, meaning none.
void act_auth_rsp(bpp_clt_cb* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const bpp_msg_auth*>(p_msg);
  if (OBX_AuthResponse(cb->obx, m->password, m->password_len, m->userid_len ? m->userid : nullptr, m->userid_len,
                       false) != OBX_SUCCESS) {
    report_status(cb, BPP_SND_REQ_FAIL_EVT, 1);
    feed(cb, BPP_CL_STOP_EVT);
  }
}

void act_transport_closed(bpp_clt_cb* cb, BT_HDR*) {
  if (cb->channel == BPP_JOB_CHANNEL) {
    bpp_ref_srv_stop();
    if (bpp_snd_cb.sts.state != BPP_CL_NONE) {
      bpp_snd_cb.sts.flags |= BPP_CL_STOPPING;
      feed(&bpp_snd_cb.sts, BPP_CL_STOP_EVT);
    }
  }
  // A running file function may still use the packet's memory, so the close is not completed under
  // it. The client waits in BPP_CL_CLOSING until the file answer arrives at
  // act_file_while_closing.
  if (!(cb->flags & BPP_CL_FILE_OP)) feed(cb, BPP_CL_CLOSE_CMPL_EVT);
}

void act_file_while_closing(bpp_clt_cb* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const goep_open_rsp_msg*>(p_msg);
  // An open that succeeds after the link has gone still yields a file. Its descriptor is stored so
  // that reset_op closes it during the close completion.
  if ((p_msg->event & 0xFF) == BPP_CL_CI_OPEN_EVT && m->fd != 0xFFFFFFFFu) cb->fd = static_cast<int32_t>(m->fd);
  feed(cb, BPP_CL_CLOSE_CMPL_EVT);
}

// A document that refers to objects brings up the referenced-object server
// the printer fetches them from.
void prepare_ref_server(uint8_t app_id) {
  // Does nothing if a server runs or is being started; a nonzero ref->channel marks a start whose
  // message is still under way. The failure paths set it back to 0, so that the next document can
  // try again.
  bpp_sr_cblk* ref = &bpp_snd_cb.ref;
  if (bpp_snd_cb.ref_started || ref->state != BPP_SR_NONE || ref->channel) return;
  std::memset(ref, 0, sizeof(*ref));
  ref->fd = -1;
  ref->channel = BPP_OBJECT_CHANNEL;
  ref->handle = 1;
  ref->cback = bpp_snd_cb.cback;
  // The server borrows the sender's file functions and application id by pointer, so they must not
  // change while it runs.
  ref->p_fns = &bpp_snd_cb.fns;
  ref->p_app_id = &bpp_snd_cb.app_id;
  const uint8_t scn = BTM_AllocateSCN();
  if (!scn) {
    ref->channel = 0;
    uint8_t status = 1;
    if (bpp_snd_cb.cback) bpp_snd_cb.cback(1, BPP_OBJECT_CHANNEL, BPP_SND_START_EVT, &status);
    return;
  }
  auto* m = static_cast<bpp_msg_ref_start*>(GKI_getbuf(sizeof(bpp_msg_ref_start)));
  if (!m) {
    // The server channel number was reserved a few lines above and would stay taken if the start
    // message cannot be sent.
    BTM_FreeSCN(scn);
    ref->channel = 0;
    return;
  }
  std::memset(m, 0, sizeof(*m));
  m->h.hdr.event = BPP_PR_CLASS | BPP_SR_START_EVT;
  m->h.channel = BPP_OBJECT_CHANNEL;
  m->h.handle = 1;
  m->scn = scn;
  m->app_id = app_id;
  GOEP_SendMsg(m);
}

// Prepares the headers and opens the file; the first PUT leaves only after act_file_opened and
// act_file_read have put a body behind these headers. A failure before the open is reported as a
// failed request (2 to 5), not as a completed document.
void act_send_doc(bpp_clt_cb* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const bpp_msg_send_doc*>(p_msg);
  uint8_t status = 0;
  if (m->refers_objects) prepare_ref_server(bpp_snd_cb.app_id);
  if (cb->abort_cnt) {
    status = 2;
  } else if (!(cb->p_pkt = OBX_HdrInit(cb->obx, BPP_MTU))) {
    status = 4;
  } else {
    cb->flags |= BPP_CL_REQ;
    if (!m->mime[0] || !OBX_AddTypeHdr(cb->p_pkt, m->mime)) {
      status = 3;
    } else {
      // Job id 0 means a document without a job, and the parameter is left out. Others go most
      // significant byte first: 258 is sent as 00 00 01 02.
      if (m->job_id) {
        uint8_t be[4] = {static_cast<uint8_t>(m->job_id >> 24), static_cast<uint8_t>(m->job_id >> 16),
                         static_cast<uint8_t>(m->job_id >> 8), static_cast<uint8_t>(m->job_id)};
        obx_triplet t{kAppParamJobId, 4, be};
        OBX_AddAppParamHdr(cb->p_pkt, &t, 1);
      }
      if (!m->file[0] || !cb->p_fns->open) {
        status = 5;
      } else {
        // The printer sees only the last part of the path, "/docs/a.txt" as "a.txt". obj_name
        // keeps the path itself, cut to its buffer, for the abort report, and being non-empty it
        // tells act_abort that an operation exists.
        const char* base = std::strrchr(m->file, '/');
        OBX_AddUtf8NameHdr(cb->p_pkt, base ? base + 1 : m->file);
        const size_t n = strnlen(m->file, sizeof(cb->obj_name) - 1);
        std::memcpy(cb->obj_name, m->file, n);
        cb->obj_name[n] = '\0';
        cb->flags |= BPP_CL_FILE_OP;
        // 0x80 marks a document push and 0 an object get. The handlers of file and PUT answers use
        // it to tell the two apart and to drop answers that come after the push has ended.
        cb->b_op = 0x80;
        cb->p_fns->open(m->file, 0, 0, file_evt(cb, kFileOpenEvt), *cb->p_app_id);
        return;
      }
    }
  }
  reset_op(cb);
  report_status(cb, BPP_SND_REQ_FAIL_EVT, status);
}

// Finishes an abort in one of two ways: a SOAP request that waited for the push to end is sent
// now, or the abort is reported and the operation reset. The first way must not use reset_op,
// which would free the waiting packet and its request.
void abort_rsp_handling(bpp_clt_cb* cb) {
  cb->flags &= static_cast<uint8_t>(~BPP_CL_ABORT);
  if (cb->flags & BPP_CL_RESEND_GET) {
    cb->flags = static_cast<uint8_t>((cb->flags & ~BPP_CL_RESEND_GET) | BPP_CL_REQ);
    if (cb->fd >= 0 && cb->p_fns->close) cb->p_fns->close(cb->fd, *cb->p_app_id);
    cb->fd = -1;
    // The push the SOAP request cut short is reported as aborted, so that
    // the application does not wait for its completion.
    if (cb->b_op == 0x80) report(cb, BPP_SND_ABORT_EVT, cb->obj_name);
    cb->obj_name[0] = '\0';
    cb->b_op = 0;
    // The member is cleared before the packet is handed to OBEX, as in the other sends, so that a
    // later free_pkt does not free a packet the client has given away.
    obx_pkt* pkt = cb->p_pkt;
    cb->p_pkt = nullptr;
    OBX_GetReq(cb->obx, cb->saved_final != 0, pkt);
    return;
  }
  // Reported before the reset, which empties obj_name.
  report(cb, BPP_SND_ABORT_EVT, cb->obj_name);
  reset_op(cb);
}

void act_file_opened(bpp_clt_cb* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const goep_open_rsp_msg*>(p_msg);
  cb->flags &= static_cast<uint8_t>(~BPP_CL_FILE_OP);
  // The descriptor is stored before the abort check, so that the abort path can close a file that
  // opened too late.
  cb->fd = m->fd == 0xFFFFFFFFu ? -1 : static_cast<int32_t>(m->fd);
  cb->file_size = m->file_size;
  // Neither the PUT nor the GET of this operation has gone out yet, so there is nothing to abort
  // at the peer and the abort is finished locally.
  if (cb->flags & BPP_CL_ABORT) {
    abort_rsp_handling(cb);
    return;
  }
  if (cb->fd < 0 || m->status != kFileOk) {
    if (is_obj(cb)) obj_done(cb, kObjNoPacket);
    else doc_done(cb, 1);
    return;
  }
  if (!cb->b_op) {
    // Object get: the local file is ready, the saved GET goes out.
    cb->flags |= BPP_CL_REQ;
    obx_pkt* pkt = cb->p_pkt;
    cb->p_pkt = nullptr;
    OBX_GetReq(cb->obx, true, pkt);
    return;
  }
  if (!read_chunk(cb)) doc_done(cb, 4);
}

// Last-get check of an object get: the next part is asked for until the
// sender's answer is final.
void last_get_check(bpp_clt_cb* cb) {
  // The packet holds the bytes the write function was given, so it is freed here, after the write
  // has been answered, and not when the response arrives.
  free_pkt(&cb->p_pkt);
  if (cb->last_rsp != OBX_RSP_CONTINUE) {
    obj_done(cb, cb->last_rsp);
    return;
  }
  cb->flags |= BPP_CL_REQ;
  OBX_GetReq(cb->obx, true, nullptr);
}

// A write that fails ends the object get as failed (and aborts what the
// sender still has to send): the object is never taken as fetched.
void act_file_written(bpp_clt_cb* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const goep_write_rsp_msg*>(p_msg);
  cb->flags &= static_cast<uint8_t>(~BPP_CL_FILE_OP);
  if (cb->flags & BPP_CL_ABORT) {
    feed(cb, BPP_CL_ABORT_CONT_EVT);
    return;
  }
  // A nonzero b_op means a document push has taken over the client, so this answer does not belong
  // to a current object get.
  if (cb->b_op) return;
  if (m->status != kFileOk) {
    // After Continue the sender still has data, so the get is aborted at the peer once the failure
    // is reported. After a final answer there is nothing left to abort.
    const bool more = cb->last_rsp == OBX_RSP_CONTINUE;
    obj_done(cb, kObjWriteFailed);
    if (more) OBX_AbortReq(cb->obx, nullptr);
    return;
  }
  last_get_check(cb);
}

// Takes one part of the object. The write is asynchronous, so the next part is requested from
// act_file_written; a part without data to write goes straight to last_get_check.
void obj_get_rsp(bpp_clt_cb* cb, bpp_msg_obx* m) {
  cb->flags &= static_cast<uint8_t>(~BPP_CL_REQ);
  if (cb->flags & BPP_CL_ABORT) {
    feed(cb, BPP_CL_ABORT_CONT_EVT);
    return;
  }
  free_pkt(&cb->p_pkt);
  cb->p_pkt = m->p_pkt;
  // The packet moves from the message to the client. Without this, bpp_clt_sm_execute would free
  // it on return while the write function still reads from it.
  m->p_pkt = nullptr;
  cb->last_rsp = m->rsp;
  const uint8_t* data = nullptr;
  uint16_t len = 0;
  bool end = false;
  const uint8_t bodies = cb->p_pkt ? OBX_ReadBodyHdr(cb->p_pkt, &data, &len, &end) : 0;
  // One write per response is handled, with one data pointer, so a response with several body
  // headers ends the get instead of losing part of the object.
  if (bodies >= 2) {
    feed(cb, BPP_CL_ABORT_EVT);
    return;
  }
  // Data without a local file (a size query) is not written anywhere.
  if (len && cb->fd >= 0 && cb->p_fns->write) {
    cb->flags |= BPP_CL_FILE_OP;
    cb->p_fns->write(cb->fd, data, len, file_evt(cb, kFileWriteEvt), *cb->p_app_id);
    return;
  }
  last_get_check(cb);
}

void act_file_read(bpp_clt_cb* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const goep_read_rsp_msg*>(p_msg);
  cb->flags &= static_cast<uint8_t>(~BPP_CL_FILE_OP);
  if (!cb->b_op) return;
  if (cb->flags & BPP_CL_ABORT) {
    // read_chunk set this flag although no packet was sent. It has to go before the event is fed,
    // because act_abort_cont does nothing while a request or a file operation is marked as
    // running.
    cb->flags &= static_cast<uint8_t>(~BPP_CL_REQ);
    feed(cb, BPP_CL_ABORT_CONT_EVT);
    return;
  }
  if (m->status != kFileOk && m->status != kFileEof) {
    if (cb->last_rsp == OBX_RSP_CONTINUE) OBX_AbortReq(cb->obx, nullptr);
    doc_done(cb, 4);
    return;
  }
  // If a file is read as 1000, 1000 and 500 bytes and the last answer has status 4, two non-final
  // PUTs and one final PUT with End-of-Body go out.
  const bool eof = m->status == kFileEof;
  OBX_AddBodyEnd(cb->p_pkt, nullptr, m->num_read, eof);
  cb->flags |= BPP_CL_REQ;
  obx_pkt* pkt = cb->p_pkt;
  cb->p_pkt = nullptr;
  OBX_PutReq(cb->obx, eof, pkt);
  // The first number is the size of this chunk, not a running total; the application adds the
  // chunks up to compare them with the file size.
  uint32_t progress[2] = {m->num_read, cb->file_size};
  report(cb, BPP_SND_PROGRESS_EVT, progress);
}

// Builds the next packet of the SOAP request (first when first).
void send_soap_part(bpp_clt_cb* cb, bool first) {
  // The type header goes only into the first packet. A null p below covers a missing packet, a
  // refused type header and a refused body alike.
  cb->p_pkt = OBX_HdrInit(cb->obx, BPP_MTU);
  uint16_t room = 0;
  uint8_t* p = cb->p_pkt ? (first && !OBX_AddTypeHdr(cb->p_pkt, bpp_soap_type) ? nullptr
                                                                              : OBX_AddBodyStart(cb->p_pkt, &room))
                         : nullptr;
  if (!p || room < 2) {
    free_pkt(&cb->p_pkt);
    cb->flags = static_cast<uint8_t>(cb->flags & ~(BPP_CL_SOAP_MORE | BPP_CL_REQ));
    free_req(cb);
    // Status 1 says that the request never started, 7 that it broke off after at least one part
    // had been sent.
    report_status(cb, BPP_SND_REQ_FAIL_EVT, first ? 1 : 7);
    return;
  }
  bpp_body body;
  bpp_body_init(&body, reinterpret_cast<char*>(p), room);
  // The text is written straight into the packet. cont remembers where the builder stopped and req
  // supplies the same values again, so both must live until the last part is built.
  const uint8_t res = first ? bpp_ssb_build(&body, &cb->cont, &cb->req) : bpp_ssb_continue(&body, &cb->cont, &cb->req);
  if (res != BPP_BLD_DONE && res != BPP_BLD_MORE) {
    free_pkt(&cb->p_pkt);
    free_req(cb);
    report_status(cb, BPP_SND_REQ_FAIL_EVT, res);
    return;
  }
  bpp_trace_soap(reinterpret_cast<const char*>(p), bpp_body_len(&body), cb->req.op, res);
  const bool more = res == BPP_BLD_MORE;
  // A request in one packet goes in a final GET with End-of-Body; a longer
  // one in non-final GETs, the printer answering Continue to each.
  OBX_AddBodyEnd(cb->p_pkt, nullptr, bpp_body_len(&body), !more);
  // Gives the next Continue its meaning in soap_rsp: with the flag set the printer wants the next
  // part of the request, without it the printer has more of its answer to send.
  if (more) cb->flags |= BPP_CL_SOAP_MORE;
  else cb->flags &= static_cast<uint8_t>(~BPP_CL_SOAP_MORE);
  cb->flags |= BPP_CL_REQ;
  // Once per request, before its first answer: resetting the parser at a later part could lose
  // what it has gathered.
  if (first) bpp_ssp_init(&cb->ssp);
  if (first && cb->b_op == 0x80) {
    // A document push runs: abort it first, then send this GET.
    BPP_TRACE_DEBUG("p_cb->b_op = %02x", cb->b_op);
    // The waiting packet is kept in p_pkt, and whether its GET is final is kept here, because
    // abort_rsp_handling sends it after the printer has answered the abort.
    cb->saved_final = more ? 0 : 1;
    cb->flags |= BPP_CL_RESEND_GET | BPP_CL_ABORT;
    // While the file function reads a chunk, the abort is held back: act_file_read finds
    // BPP_CL_ABORT and has act_abort_cont send it.
    if (!(cb->flags & BPP_CL_FILE_OP)) OBX_AbortReq(cb->obx, nullptr);
    return;
  }
  obx_pkt* pkt = cb->p_pkt;
  cb->p_pkt = nullptr;
  OBX_GetReq(cb->obx, !more, pkt);
}

// Object get of the printer's object client: the GET is built first and
// saved until the local file is open.
void obj_get(bpp_clt_cb* cb, const bpp_msg_get_ref* m) {
  free_pkt(&cb->p_pkt);
  cb->p_pkt = OBX_HdrInit(cb->obx, BPP_MTU);
  if (!cb->p_pkt) {
    report_status(cb, BPP_PR_OBJ_GET_CMPL_EVT, kObjNoPacket);
    return;
  }
  OBX_AddTypeHdr(cb->p_pkt, kRefObjType);
  OBX_AddUtf8NameHdr(cb->p_pkt, m->object);
  // The three values are sent most significant byte first, so offset 512 becomes 00 00 02 00. The
  // size value is left at zero, as it only asks the sender for the size.
  uint8_t offset[4], count[4], size[4] = {};
  for (int i = 0; i < 4; ++i) {
    offset[i] = static_cast<uint8_t>(m->offset >> (24 - 8 * i));
    count[i] = static_cast<uint8_t>(m->count >> (24 - 8 * i));
  }
  const obx_triplet items[] = {{kTagOffset, 4, offset}, {kTagCount, 4, count}, {kTagFileSize, 4, size}};
  // The size item stands last in the array, so a count of 2 leaves it out without building another
  // list.
  OBX_AddAppParamHdr(cb->p_pkt, items, m->size_flag ? 3 : 2);
  const size_t n = strnlen(m->object, sizeof(cb->obj_name) - 1);
  std::memcpy(cb->obj_name, m->object, n);
  cb->obj_name[n] = '\0';
  cb->offset = m->offset;
  cb->count = m->count;
  cb->size_flag = m->size_flag;
  // Without a local file (a query for the size) the GET goes out at once;
  // with one, the file is opened first, whatever the count: the sender
  // answers a count of 0 with the whole object, which must not be lost.
  if (!m->file[0]) {
    cb->flags |= BPP_CL_REQ;
    obx_pkt* pkt = cb->p_pkt;
    cb->p_pkt = nullptr;
    OBX_GetReq(cb->obx, true, pkt);
    return;
  }
  // Leads act_file_opened into the branch that sends the saved GET instead of reading a document.
  cb->b_op = 0;
  cb->flags |= BPP_CL_FILE_OP;
  const size_t fn = strnlen(m->file, sizeof(cb->file_name) - 1);
  std::memcpy(cb->file_name, m->file, fn);
  cb->file_name[fn] = '\0';
  if (!cb->p_fns->open) {
    obj_done(cb, kObjNoPacket);
    return;
  }
  cb->p_fns->open(cb->file_name, kOpenCreateWrite, 0, file_evt(cb, kFileOpenEvt), *cb->p_app_id);
}

void act_soap_req(bpp_clt_cb* cb, BT_HDR* p_msg) {
  // While an abort is pending, p_pkt may hold a packet that waits for it, so a new request is
  // dropped without a report.
  if (cb->flags & BPP_CL_ABORT) return;
  // Object clients share this event number but get a message of another layout, so the channel
  // must be checked before the message is cast.
  if (is_obj(cb)) {
    obj_get(cb, reinterpret_cast<const bpp_msg_get_ref*>(p_msg));
    return;
  }
  auto* m = reinterpret_cast<bpp_msg_soap_req*>(p_msg);
  if (m->h.op < BPP_OP_FIRST || m->h.op > BPP_OP_LAST) {
    report_status(cb, BPP_SND_REQ_FAIL_EVT, 1);
    return;
  }
  // During a document push the packet may belong to the push and is not freed here.
  if (cb->b_op != 0x80) free_pkt(&cb->p_pkt);
  free_req(cb);
  // Keep the request (its texts and attributes) for the continuation.
  cb->p_req = static_cast<bpp_msg_soap_req*>(GKI_getbuf(sizeof(bpp_msg_soap_req)));
  if (!cb->p_req) {
    report_status(cb, BPP_SND_REQ_FAIL_EVT, 1);
    return;
  }
  std::memcpy(cb->p_req, m, sizeof(*m));
  // A text attribute holds an address inside the message's str, which is gone after this action.
  // One at m->str + 10 is moved to r->str + 10; number attributes keep their value.
  bpp_msg_soap_req* r = cb->p_req;
  // The texts were copied with the message: point the attributes at the copy.
  for (uint8_t i = 0; i < r->num_attrs; ++i)
    if (r->attrs[i].type == BPP_ATTR_TEXT)
      r->attrs[i].value = reinterpret_cast<uintptr_t>(r->str) +
                          (r->attrs[i].value - reinterpret_cast<uintptr_t>(m->str));
  // The texts and attributes are pointers into p_req, so this record is valid until free_req. A
  // null media size means that none was given.
  cb->req = bpp_soap_req{r->h.op, r->job_id, r->mask, r->media_type, r->has_media_size ? r->media_size : nullptr,
                         {r->attrs, r->num_attrs}};
  send_soap_part(cb, true);
}

// Passes records from the parser to the application. The operation code is used unchanged as the
// callback event, so the codes the parser delivers and the BPP_SND event numbers have to stay
// equal.
struct SoapDeliver {
  bpp_clt_cb* cb;
  static void deliver(void* user, uint16_t op, const void* rec) {
    auto* d = static_cast<SoapDeliver*>(user);
    report(d->cb, static_cast<uint8_t>(op), const_cast<void*>(rec));
  }
};

// Works in two phases: as long as parts of the request remain, a Continue triggers the next one;
// after that, bodies are parsed as they arrive, and an answer in several packets is fetched with
// empty final GETs.
void soap_rsp(bpp_clt_cb* cb, bpp_msg_obx* m) {
  if (cb->flags & BPP_CL_SOAP_MORE) {
    if (m->rsp == OBX_RSP_CONTINUE) send_soap_part(cb, false);
    else BPP_TRACE_WARNING("Unexpected GetRsp() rsp code = %d", m->rsp);
    return;
  }
  const uint8_t* p_body = nullptr;
  uint16_t len = 0;
  bool end = false;
  uint8_t code = OBX_RSP_CONTINUE;
  if (m->p_pkt && OBX_ReadBodyHdr(m->p_pkt, &p_body, &len, &end) && p_body && len) {
    bpp_trace_soap(reinterpret_cast<const char*>(p_body), len, cb->req.op, m->rsp);
    SoapDeliver d{cb};
    // The fragment is parsed where it lies in the packet, and the flag says whether more will
    // follow. Results are delivered from inside this call, before a failed response is reported
    // below.
    code = bpp_ssp_parse(&cb->ssp, reinterpret_cast<char*>(const_cast<uint8_t*>(p_body)), len,
                         m->rsp == OBX_RSP_CONTINUE, SoapDeliver::deliver, &d);
  }
  if (m->rsp == OBX_RSP_CONTINUE) {
    cb->flags |= BPP_CL_REQ;
    OBX_GetReq(cb->obx, true, nullptr);
    return;
  }
  cb->flags &= static_cast<uint8_t>(~BPP_CL_REQ);
  if (m->rsp != OBX_RSP_OK) {
    uint8_t status = m->rsp;
    report(cb, BPP_SND_REQ_FAIL_EVT, &status);
  }
  (void)code;
  // The request is kept through the whole answer, Continue responses included, and released after
  // the final one.
  free_req(cb);
}

void act_obx_rsp(bpp_clt_cb* cb, BT_HDR* p_msg) {
  auto* m = reinterpret_cast<bpp_msg_obx*>(p_msg);
  switch (m->obx_evt) {
    case OBX_PUT_RSP_EVT: {
      // A PUT answer that arrives after the push was reset is ignored.
      if (!cb->b_op) return;
      if (cb->flags & BPP_CL_ABORT) {
        cb->flags &= static_cast<uint8_t>(~BPP_CL_REQ);
        feed(cb, BPP_CL_ABORT_CONT_EVT);
        return;
      }
      cb->flags &= static_cast<uint8_t>(~BPP_CL_REQ);
      // Remembered for act_file_read, which on a read error uses it to decide whether the printer
      // has to be told to abort.
      cb->last_rsp = m->rsp;
      if (m->rsp == OBX_RSP_CONTINUE) {
        cb->p_pkt = OBX_HdrInit(cb->obx, BPP_MTU);
        if (!cb->p_pkt || !read_chunk(cb)) {
          OBX_AbortReq(cb->obx, nullptr);
          doc_done(cb, 4);
        }
        return;
      }
      const uint8_t status = m->rsp == OBX_RSP_OK ? 0 : m->rsp == 0x40 ? 2 : m->rsp == 0x4F ? 8 : 1;
      // With the referenced-object server up, the document completes when
      // the printer closes the object channel.
      if (status == 0 && bpp_snd_cb.ref_started) {
        // No completion event is sent here, since the printer may still fetch objects the document
        // refers to.
        reset_op(cb);
        return;
      }
      doc_done(cb, status);
      return;
    }
    case OBX_GET_RSP_EVT:
      if (is_obj(cb)) obj_get_rsp(cb, m);
      else soap_rsp(cb, m);
      return;
    case OBX_ABORT_RSP_EVT:
      abort_rsp_handling(cb);
      return;
    case OBX_TIMEOUT_EVT:
      // Reported only: the state, the flags and the packet stay as they are, and the application
      // decides whether to abort or stop.
      report(cb, BPP_SND_TIMEOUT_EVT, nullptr);
      return;
    default:
      return;
  }
}

void act_abort(bpp_clt_cb* cb, BT_HDR*) {
  // An abort is not sent into the middle of an exchange. The flag is left for the handler of the
  // awaited response or file answer, which then continues with BPP_CL_ABORT_CONT_EVT or finishes
  // the abort itself.
  if (cb->flags & (BPP_CL_REQ | BPP_CL_FILE_OP)) {
    cb->flags |= BPP_CL_ABORT;
    return;
  }
  // An empty name means that no push or object get is under way, so there is nothing to abort.
  if (!cb->obj_name[0]) return;
  if (cb->fd < 0) {
    abort_rsp_handling(cb);
    return;
  }
  if (cb->p_fns->close) cb->p_fns->close(cb->fd, *cb->p_app_id);
  cb->fd = -1;
  cb->flags |= BPP_CL_ABORT;
  OBX_AbortReq(cb->obx, nullptr);
}

void act_abort_cont(bpp_clt_cb* cb, BT_HDR*) {
  // Both the response and the file answer must be in; if one is missing, its handler feeds this
  // event again.
  if (cb->flags & (BPP_CL_REQ | BPP_CL_FILE_OP)) return;
  cb->abort_cnt = 0;
  // Stays set until the abort response, and keeps act_soap_req from starting a request in between.
  cb->flags |= BPP_CL_ABORT;
  OBX_AbortReq(cb->obx, nullptr);
}

void act_free_mem(bpp_clt_cb* cb, BT_HDR* p_msg) {
  if (reinterpret_cast<const bpp_msg_free_mem*>(p_msg)->release) bpp_ssp_free_pr_attrs(&cb->ssp);
}

using Action = void (*)(bpp_clt_cb*, BT_HDR*);
// One transition: the state is set to next before the action runs, so events an action feeds are
// looked up in the new state.
struct Row {
  uint8_t event;
  Action action;
  uint8_t next;
};

// A search result is accepted only in this state. The close completion leads to BPP_CL_NONE, which
// ends the client.
constexpr Row kIdle[] = {{BPP_CL_CLOSE_CMPL_EVT, act_close_cmpl, BPP_CL_NONE},
                         {BPP_CL_START_EVT, act_start_search, BPP_CL_IDLE},
                         {BPP_CL_STOP_EVT, act_stop, BPP_CL_IDLE},
                         {BPP_CL_SDP_RES_EVT, act_connect, BPP_CL_W4_CONN}};
constexpr Row kW4Conn[] = {{BPP_CL_OBX_CONN_RSP_EVT, act_conn_rsp, BPP_CL_CONNECTED},
                           {BPP_CL_OBX_PSWD_EVT, act_challenge, BPP_CL_W4_CONN},
                           {BPP_CL_OBX_CLOSE_EVT, act_transport_closed, BPP_CL_CLOSING},
                           {BPP_CL_STOP_EVT, act_stop, BPP_CL_CLOSING},
                           {BPP_CL_AUTH_RSP_EVT, act_auth_rsp, BPP_CL_W4_CONN},
                           {BPP_CL_ABORT_EVT, act_stop, BPP_CL_W4_CONN}};
constexpr Row kConnected[] = {{BPP_CL_CI_OPEN_EVT, act_file_opened, BPP_CL_CONNECTED},
                              {BPP_CL_CI_READ_EVT, act_file_read, BPP_CL_CONNECTED},
                              {BPP_CL_CI_WRITE_EVT, act_file_written, BPP_CL_CONNECTED},
                              {BPP_CL_OBX_CLOSE_EVT, act_transport_closed, BPP_CL_CLOSING},
                              {BPP_CL_OBX_RSP_EVT, act_obx_rsp, BPP_CL_CONNECTED},
                              {BPP_CL_STOP_EVT, act_stop, BPP_CL_CLOSING},
                              {BPP_CL_SEND_DOC_EVT, act_send_doc, BPP_CL_CONNECTED},
                              {BPP_CL_SOAP_REQ_EVT, act_soap_req, BPP_CL_CONNECTED},
                              {BPP_CL_ABORT_EVT, act_abort, BPP_CL_CONNECTED},
                              {BPP_CL_ABORT_CONT_EVT, act_abort_cont, BPP_CL_CONNECTED},
                              {BPP_CL_FREE_MEM_EVT, act_free_mem, BPP_CL_CONNECTED}};
// The file answers move to BPP_CL_IDLE first, so the close completion they feed is taken by kIdle
// and ends in BPP_CL_NONE. A close without a running file operation uses the row here and leaves
// an object client in BPP_CL_IDLE, set up for another connection. A second stop has no row and is
// ignored.
constexpr Row kClosing[] = {{BPP_CL_CI_OPEN_EVT, act_file_while_closing, BPP_CL_IDLE},
                            {BPP_CL_CI_READ_EVT, act_file_while_closing, BPP_CL_IDLE},
                            {BPP_CL_CI_WRITE_EVT, act_file_while_closing, BPP_CL_IDLE},
                            {BPP_CL_OBX_CLOSE_EVT, act_transport_closed, BPP_CL_CLOSING},
                            {BPP_CL_CLOSE_CMPL_EVT, act_close_cmpl, BPP_CL_IDLE},
                            {BPP_CL_FREE_MEM_EVT, act_free_mem, BPP_CL_CLOSING}};

struct StateTable {
  const Row* rows;
  size_t num;
};
// Indexed by the state value, so the order must follow the BPP_CL state constants; entry 0 is
// BPP_CL_NONE, which takes no events.
constexpr StateTable kStates[] = {{nullptr, 0},
                                  {kIdle, std::size(kIdle)},
                                  {kW4Conn, std::size(kW4Conn)},
                                  {kConnected, std::size(kConnected)},
                                  {kClosing, std::size(kClosing)}};

// The state is checked along with the handle, because a cleared client has handle 0 and must not
// match.
bpp_clt_cb* clt_by_obx(obx_handle handle) {
  for (bpp_clt_cb& obj : bpp_pr_cb.obj)
    if (obj.state && obj.obx == handle) return &obj;
  if (bpp_snd_cb.job.state && bpp_snd_cb.job.obx == handle) return &bpp_snd_cb.job;
  if (bpp_snd_cb.sts.state && bpp_snd_cb.sts.obx == handle) return &bpp_snd_cb.sts;
  return nullptr;
}

// File functions and application id are linked, not copied, and the callback is taken over now, so
// bpp_snd_cb must be filled before this call. The handle stays 0 for both sender channels.
void setup_client(bpp_clt_cb* cb, uint8_t channel, const BD_ADDR peer, uint8_t sec_mask) {
  std::memset(cb, 0, sizeof(*cb));
  cb->fd = -1;
  cb->channel = channel;
  cb->state = BPP_CL_IDLE;
  std::memcpy(cb->peer, peer, BD_ADDR_LEN);
  cb->sec_mask = sec_mask;
  cb->p_fns = &bpp_snd_cb.fns;
  cb->cback = bpp_snd_cb.cback;
  cb->p_app_id = &bpp_snd_cb.app_id;
}

}  // namespace

// Looks up the row for the event in the current state; an event without a row is dropped. Actions
// may feed further events, so calls can nest on the same client.
void bpp_clt_sm_execute(bpp_clt_cb* cb, BT_HDR* p_msg) {
  const uint8_t event = static_cast<uint8_t>(p_msg->event & 0xFF);
  const bool carries_pkt = event >= BPP_CL_OBX_CONN_RSP_EVT && event <= BPP_CL_OBX_RSP_EVT &&
                           p_msg->event <= BPP_SND_LAST_EVT;
  if (cb->state != BPP_CL_NONE && cb->state < std::size(kStates)) {
    const StateTable& t = kStates[cb->state];
    for (size_t i = 0; i < t.num; ++i) {
      if (t.rows[i].event != event) continue;
      // This must come before the action: act_connect, for example, feeds a stop that has to be
      // found in BPP_CL_W4_CONN. An action may also clear the client, so cb is not touched after
      // it.
      cb->state = t.rows[i].next;
      t.rows[i].action(cb, p_msg);
      break;
    }
  }
  // The packet is freed even if no row took the event. An action that keeps it, as obj_get_rsp
  // does, sets the message's pointer to null.
  if (carries_pkt) {
    auto* m = reinterpret_cast<bpp_msg_obx*>(p_msg);
    free_pkt(&m->p_pkt);
  }
}

void bpp_job_clt_start(bpp_msg_snd_start* p_msg) {
  bpp_clt_cb* cb = &bpp_snd_cb.job;
  const bpp_snd_start_rec& rec = p_msg->rec;
  if (cb->state != BPP_CL_NONE) {
    uint8_t status = 1;
    // The callback of the refused start is used, not the stored one, so the session already
    // running hears nothing of it.
    if (rec.cback) rec.cback(0, BPP_JOB_CHANNEL, BPP_SND_START_EVT, &status);
    return;
  }
  if (rec.search_type != 0) return;
  // Stored before setup_client, which copies the callback from here and links the rest.
  bpp_snd_cb.fns = rec.fns;
  bpp_snd_cb.cback = rec.cback;
  bpp_snd_cb.app_id = rec.app_id;
  setup_client(cb, BPP_JOB_CHANNEL, rec.printer, rec.sec_mask);
  // A known channel number skips the search: a search result is made up and handled at once. It
  // needs the full message and cannot go through feed, because act_connect reads scn behind the
  // header.
  if (rec.scn) {
    bpp_msg_sdp_res res{};
    res.h.hdr.event = BPP_SND_CLASS | BPP_CL_SDP_RES_EVT;
    res.h.channel = BPP_JOB_CHANNEL;
    res.scn = rec.scn;
    bpp_clt_sm_execute(cb, &res.h.hdr);
  } else {
    feed(cb, BPP_CL_START_EVT);
  }
}

void bpp_clt_feed(bpp_clt_cb* cb, uint8_t event) { feed(cb, event); }

// Handles 1 to 3 map to obj[0] to obj[2]. A client already set up is left as it is, with its
// former peer, so it has to be stopped before it can serve another one.
void bpp_obj_clt_setup(uint8_t handle, const BD_ADDR peer) {
  if (handle < 1 || handle > BPP_MAX_JOB_CHANNELS) return;
  bpp_clt_cb* cb = &bpp_pr_cb.obj[handle - 1];
  if (cb->state != BPP_CL_NONE) return;
  std::memset(cb, 0, sizeof(*cb));
  cb->fd = -1;
  cb->channel = BPP_OBJECT_CHANNEL;
  cb->handle = handle;
  cb->state = BPP_CL_IDLE;
  std::memcpy(cb->peer, peer, BD_ADDR_LEN);
  cb->p_fns = &bpp_pr_cb.fns;
  cb->cback = bpp_pr_cb.cback;
  cb->p_app_id = &bpp_pr_cb.app_id;
}

void bpp_obj_clt_stop(uint8_t handle) {
  if (handle < 1 || handle > BPP_MAX_JOB_CHANNELS) return;
  bpp_clt_cb* cb = &bpp_pr_cb.obj[handle - 1];
  if (cb->state == BPP_CL_NONE) return;
  cb->flags |= BPP_CL_STOPPING;
  feed(cb, BPP_CL_STOP_EVT);
  // If the close could not complete within the stop, because a disconnect is still under way, the
  // client is cleared without waiting. Later OBEX events for the old handle then find no client
  // through clt_by_obx.
  if (cb->state == BPP_CL_NONE) return;
  reset_op(cb);
  std::memset(cb, 0, sizeof(*cb));
  cb->fd = -1;
}

// Uses the printer address of the job client, so the job channel must have been started first; a
// status client already in use is left alone.
void bpp_sts_clt_start() {
  if (bpp_snd_cb.job.state == BPP_CL_NONE || bpp_snd_cb.sts.state != BPP_CL_NONE) return;
  setup_client(&bpp_snd_cb.sts, BPP_STATUS_CHANNEL, bpp_snd_cb.job.peer, 0);
  feed(&bpp_snd_cb.sts, BPP_CL_START_EVT);
}

// Does no work itself: the event is packed into a message for the state machine, and the packet
// goes along in it.
void bpp_clt_obx_cback(obx_handle handle, obx_api_evt event, uint8_t rsp_code, obx_evt_param param,
                       obx_pkt* p_pkt) {
  bpp_clt_cb* cb = clt_by_obx(handle);
  // The default covers the PUT, GET, abort and timeout events, which act_obx_rsp tells apart by
  // obx_evt.
  uint8_t evt = BPP_CL_OBX_RSP_EVT;
  if (event == OBX_CONNECT_RSP_EVT) evt = BPP_CL_OBX_CONN_RSP_EVT;
  else if (event == OBX_CLOSE_IND_EVT) evt = BPP_CL_OBX_CLOSE_EVT;
  else if (event == OBX_PASSWORD_EVT) evt = BPP_CL_OBX_PSWD_EVT;
  // The first argument says whether a client was found; the function that fills the message uses
  // cb and depends on that check.
  obx_post_cback_msg<bpp_msg_obx>(cb != nullptr, p_pkt, GOEP_SendMsg, [&](bpp_msg_obx& m) {
    m.h.hdr.event = static_cast<uint16_t>(BPP_SND_CLASS | evt);
    m.h.channel = cb->channel;
    m.h.handle = cb->handle;
    m.obx = handle;
    m.obx_evt = event;
    m.param = param;
    m.p_pkt = p_pkt;
    m.rsp = rsp_code;
  });
}
