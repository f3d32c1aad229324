// Server channels of the printing engine: the printer's job-channel servers
// (document pushes into files, SOAP requests answered through the printer
// application) with their status servers, and the sender's
// referenced-object server, from which the printer fetches the objects a
// document refers to. One table-driven machine runs all of them; each
// channel has its own action table.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "kernel/gki.h"
#include "stack/bpp/bpp_int.h"
#include "stack/bpp/bpp_trace.h"
#include "stack/btm/btm_acl.h"
#include "stack/goep/goep_api.h"
#include "stack/obex/obx_msg.h"
#include "stack/sdp/sdp_api.h"

// Turns OBEX callbacks, application answers and file answers into events for one state machine,
// whose actions send the OBEX responses. sr_obx_cback finds the control block by server handle and
// posts a message; bpp_sr_sm_execute looks up the event in the state's table, sets the next state
// and runs the channel's action. Transfers advance one packet at a time: a file call-out is
// started, and its answer comes back as an event that releases the OBEX response. Flags in the
// block carry what the state does not, such as an abort waiting for a file answer. Printer blocks
// live here, the sender's object server in bpp_snd_cb.
bpp_pr_cb_t bpp_pr_cb;

namespace {

// File answer statuses of the file call-outs.
constexpr uint16_t kFileOk = 0;
// Lets act_obj_opened answer Unauthorized instead of Not Found when an open fails.
constexpr uint16_t kFileNoPerm = 2;
// Counts as success in act_obj_read: the bytes delivered with it are still sent, as the last part
// of the object.
constexpr uint16_t kFileEof = 4;
constexpr uint32_t kBadFd = 0xFFFFFFFFu;
// The largest 32-bit value, so a requested count cannot exceed it in act_obj_opened. With no count
// asked for, remaining takes this value and the transfer runs until a read reports end of file.
constexpr uint32_t kSizeUnknown = 0xFFFFFFFFu;
constexpr uint16_t kOpenRead = 0;
constexpr uint16_t kOpenCreateWrite = 0x1101;  // create, truncate, write only
constexpr uint16_t kSrOpenEvt = BPP_PR_CLASS | BPP_SR_CI_OPEN_EVT;
constexpr uint16_t kSrReadEvt = BPP_PR_CLASS | BPP_SR_CI_READ_EVT;
constexpr uint16_t kSrWriteEvt = BPP_PR_CLASS | BPP_SR_CI_WRITE_EVT;
// OBEX Internal Server Error without the final bit (0x80).
constexpr uint8_t kRspInternal = 0x50;

// Application Parameters tags of object requests and document pushes.
constexpr uint8_t kTagOffset = 1, kTagCount = 2, kTagJobId = 3, kTagFileSize = 4;

constexpr uint8_t kJobSecServiceId = 22;
constexpr uint8_t kStsSecServiceId = 23;
constexpr uint8_t kRefSecServiceId = 6;
constexpr const char kRefObjType[] = "x-obex/referencedobject";
constexpr uint16_t kRefObjNameMax = 200;

// Service UUIDs on the Bluetooth base UUID: DirectPrinting (0x1118),
// PrintingStatus (0x1123), DirectPrintingReferenceObjectsService (0x1120).
constexpr uint8_t kJobUuid[16] = {0x00, 0x00, 0x11, 0x18, 0x00, 0x00, 0x10, 0x00,
                                  0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
constexpr uint8_t kStsUuid[16] = {0x00, 0x00, 0x11, 0x23, 0x00, 0x00, 0x10, 0x00,
                                  0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
constexpr uint8_t kRefUuid[16] = {0x00, 0x00, 0x11, 0x20, 0x00, 0x00, 0x10, 0x00,
                                  0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

// Any channel other than status or object gets the job UUID. Bytes 2 and 3 of each array hold the
// 16-bit form, which target_ok relies on.
const uint8_t* channel_uuid(uint8_t channel) {
  return channel == BPP_STATUS_CHANNEL ? kStsUuid : channel == BPP_OBJECT_CHANNEL ? kRefUuid : kJobUuid;
}

// Reads four bytes, most significant first: 00 00 01 02 gives 258. The casts come before the
// shifts because a byte of 0x80 or more, promoted to int, would not fit after a shift by 24.
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
// The inverse of be32; p must have room for four bytes.
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Without a callback the event is dropped. The callback runs inside this call, and several callers
// pass data from their own stack, so the application has to copy what it wants to keep.
void report(bpp_sr_cblk* cb, uint8_t event, void* data) {
  if (cb->cback) cb->cback(cb->handle, cb->channel, event, data);
}

// Clearing the pointer makes a second call harmless. Code that hands a packet to OBEX clears its
// own pointer first, so that end_op does not free it again.
void free_pkt(obx_pkt** pp) {
  if (*pp) GKI_freebuf(*pp);
  *pp = nullptr;
}

// The held response and the continuation go together, since the continuation marks a position
// within that response. Clearing more keeps soap_get from resuming a response that is gone.
void free_rsp(bpp_sr_cblk* cb) {
  if (cb->p_rsp) GKI_freebuf(cb->p_rsp);
  cb->p_rsp = nullptr;
  bpp_cont_free(&cb->cont);
  cb->cont.more = 0;
}

// Zero is a valid descriptor here, so -1 marks "no file". The mark is set even when there is no
// close call-out.
void close_file(bpp_sr_cblk* cb) {
  if (cb->fd >= 0 && cb->p_fns && cb->p_fns->close) cb->p_fns->close(cb->fd, *cb->p_app_id);
  cb->fd = -1;
}

uint16_t file_evt(const bpp_sr_cblk* cb, uint16_t base) { return bpp_file_evt(base, cb->handle, cb->channel); }

// End of an operation: an abort that waited for a file answer is answered
// now; the flags that describe the session stay.
void end_op(bpp_sr_cblk* cb) {
  free_pkt(&cb->p_pkt);
  close_file(cb);
  // Example: an abort arrives during a write, act_obx_req only sets the flag, and act_doc_written
  // later calls this method, which sends the abort response. The report needs cb->name, so the
  // name is cleared further down.
  if (cb->flags & BPP_SR_ABORT) {
    cb->flags &= static_cast<uint8_t>(~BPP_SR_ABORT);
    OBX_AbortRsp(cb->session, OBX_RSP_OK, nullptr);
    report(cb, BPP_PR_ABORT_EVT, cb->name);
  }
  // Only these three flags survive. Dropping BPP_SR_OBJ_MORE makes the next object GET a new
  // request, and dropping BPP_SR_SOAP_IN makes the next SOAP GET start with a Type header again.
  cb->flags &= BPP_SR_NO_TARGET | BPP_SR_STOP_APP | BPP_SR_STOPPING;
  cb->obj_offset = 0;
  cb->remaining = 0;
  cb->get_waiting = 0;
  cb->name[0] = '\0';
}

// A block cleared to not running, no file.
void clear_block(bpp_sr_cblk* cb) {
  // The buffers are freed before the memset, which would lose their pointers. An open file is not
  // closed here, so act_disable runs end_op first.
  free_rsp(cb);
  bpp_psp_free(&cb->psp);
  free_pkt(&cb->p_pkt);
  std::memset(cb, 0, sizeof(*cb));
  // The memset leaves 0, which close_file and doc_push would take for an open file.
  cb->fd = -1;
}

// The block points into bpp_pr_cb and copies the callback, so bpp_pr_cb must be filled before a
// server starts, and this must run again after each clear_block.
void set_owner_printer(bpp_sr_cblk* cb) {
  cb->p_fns = &bpp_pr_cb.fns;
  cb->cback = bpp_pr_cb.cback;
  cb->p_app_id = &bpp_pr_cb.app_id;
}

// Bit of the stop mask of a printer server.
uint8_t stop_bit(const bpp_sr_cblk* cb) {
  // Job handles 1 to 3 take bits 0 to 2 and status handles 1 to 3 take bits 4 to 6: handle 2 gives
  // 0x02 for its job channel and 0x20 for its status channel. act_disable tests the job bits with
  // 0x07. The handle must not be 0, so the bit has to be taken before clear_block.
  return static_cast<uint8_t>(1u << (cb->channel == BPP_JOB_CHANNEL ? cb->handle - 1 : cb->handle + 3));
}

// A Target header must name the channel's service: the 16-bit form, or the
// leading 4 or 16 bytes of the 128-bit form. Only the job channel takes a
// connection without one.
bool target_ok(const bpp_sr_cblk* cb, const obx_pkt* p, bool* present) {
  const uint8_t* uuid = channel_uuid(cb->channel);
  const uint8_t* t = nullptr;
  uint16_t len = 0;
  *present = p && OBX_ReadTargetHdr(p, &t, &len, 0);
  // A missing packet counts as a missing header. *present is reported apart from the result
  // because an accepted job connection without a Target is later limited to documents.
  if (!*present) return cb->channel == BPP_JOB_CHANNEL;
  // For the job channel the two bytes 11 18 match, as do the four bytes 00 00 11 18. A header of
  // any other length is refused, on the job channel too.
  if (len == 2) return t[0] == uuid[2] && t[1] == uuid[3];
  if (len == 4 || len == 16) return std::memcmp(t, uuid, len) == 0;
  return false;
}

void sr_obx_cback(obx_handle shandle, obx_api_evt event, obx_evt_param param, obx_pkt* p_pkt);

// Starts a server on a block; false when OBEX refused.
bool start_server(bpp_sr_cblk* cb, const obx_target* p_target, uint8_t scn, uint8_t auth) {
  obx_sr_start_rec sr{};
  sr.p_target = p_target;
  sr.p_cback = sr_obx_cback;
  sr.mtu = BPP_MTU;
  sr.scn = scn;
  sr.authenticate = auth;
  // A block holds the state of a single session: one packet, one file, one response.
  sr.max_sessions = 1;
  sr.get_option = 1;  // non-final GET packets are handed to the engine
  // OBEX stores the server handle in cb->obx, by which sr_by_obx later finds the block.
  return OBX_StartServer(&sr, &cb->obx) == OBX_SUCCESS;
}

// Starts a printer server (job or status channel) of job channel handle.
bool start_pr_server(bpp_sr_cblk* cb, uint8_t handle, uint8_t channel, uint8_t scn, uint8_t auth) {
  // Both targets are static, so the pointer given to OBEX stays valid for as long as the server
  // runs.
  static const obx_target any{};  // length 0: any target, checked on connect
  static const obx_target sts = [] {
    obx_target t{16, {}};
    std::memcpy(t.target, kStsUuid, 16);
    return t;
  }();
  // Clearing comes first, and handle, channel and state are filled in only once OBEX has accepted
  // the server. A failed start therefore leaves a cleared block, which the state checks elsewhere
  // treat as not running.
  clear_block(cb);
  GOEP_SetSecurityLevel(false, "", channel == BPP_JOB_CHANNEL ? kJobSecServiceId : kStsSecServiceId, 0, scn);
  if (!start_server(cb, channel == BPP_JOB_CHANNEL ? &any : &sts, scn, auth)) return false;
  cb->handle = handle;
  cb->channel = channel;
  cb->scn = scn;
  cb->state = BPP_SR_LISTEN;
  set_owner_printer(cb);
  return true;
}

// Stops what a printer job channel brought up: its object client and its
// status server.
void stop_children(bpp_sr_cblk* job) {
  // The job channel and its children share one handle; the status block is found at handle - 1.
  bpp_obj_clt_stop(job->handle);
  bpp_sr_cblk* sts = &bpp_pr_cb.sts[job->handle - 1];
  if (sts->state != BPP_SR_NONE) {
    // The flag must be set before the event. A listening server goes straight to act_disable,
    // which releases the server only when it sees this flag; a connected one goes through act_stop
    // and is released when its close completes.
    sts->flags |= BPP_SR_STOPPING;
    bpp_pr_cb.stop_mask |= stop_bit(sts);
    bpp_sr_feed(sts, BPP_SR_STOP_EVT);
  }
}

// ---------------------------------------------------------------------------
// Actions
// ---------------------------------------------------------------------------

using Action = void (*)(bpp_sr_cblk*, BT_HDR*);

// Valid only for messages posted by sr_obx_cback. bpp_sr_feed passes a bare header, so actions
// reached through it must not read beyond that.
bpp_msg_obx* obx_msg(BT_HDR* p) { return reinterpret_cast<bpp_msg_obx*>(p); }

// Also the continuation of a connect that was authenticated first.
void act_conn_after_pswd(bpp_sr_cblk* cb, BT_HDR* p_msg) {
  bpp_msg_obx* m = obx_msg(p_msg);
  // The session handle is kept because answers to later application and file events are sent from
  // the block, without an OBEX message at hand.
  cb->session = m->obx;
  std::memcpy(cb->peer, m->param.conn.peer_addr, BD_ADDR_LEN);
  if (cb->channel == BPP_JOB_CHANNEL) {
    bpp_sr_cblk* sts = &bpp_pr_cb.sts[cb->handle - 1];
    // The status server is started with the first job connection that finds it not running, and
    // only when a status channel number was configured. It uses the same handle as its job
    // channel.
    if (sts->state == BPP_SR_NONE && bpp_pr_cb.sts_scn)
      start_pr_server(sts, cb->handle, BPP_STATUS_CHANNEL, bpp_pr_cb.sts_scn, 0);
    bpp_obj_clt_setup(cb->handle, cb->peer);
  }
  report(cb, BPP_PR_CON_EVT, cb->peer);  // BPP_SND_CON_EVT on the sender's object channel
}

void act_connect(bpp_sr_cblk* cb, BT_HDR* p_msg) {
  bpp_msg_obx* m = obx_msg(p_msg);
  // A new session starts without flags from the one before.
  cb->flags = 0;
  bool present = false;
  bool ok = target_ok(cb, m->p_pkt, &present);
  if (!present) cb->flags |= BPP_SR_NO_TARGET;
  const uint8_t* a = m->param.conn.peer_addr;
  const uint8_t* j = bpp_snd_cb.job.peer;
  BPP_TRACE_DEBUG("verify target = %d p_cb->channel = %d", ok ? 1 : 0, cb->channel);
  BPP_TRACE_DEBUG("snd_addr [%02x][%02x][%02x][%02x][%02x][%02x]", a[0], a[1], a[2], a[3], a[4], a[5]);
  BPP_TRACE_DEBUG("job.peer_addr [%02x][%02x][%02x][%02x][%02x][%02x]", j[0], j[1], j[2], j[3], j[4], j[5]);
  // The object channel serves only the printer the job channel prints to.
  if (cb->channel == BPP_OBJECT_CHANNEL &&
      (bpp_snd_cb.job.state != BPP_CL_CONNECTED || std::memcmp(a, j, BD_ADDR_LEN) != 0))
    ok = false;
  if (!ok) {
    // The machine has already set the state to connected, so a refusal has to put it back;
    // otherwise the block would wait for requests of a session that does not exist.
    cb->state = BPP_SR_LISTEN;
    OBX_ConnectRsp(m->obx, OBX_RSP_SERVICE_UNAVL, nullptr);
    return;
  }
  obx_pkt* rsp = OBX_HdrInit(m->obx, OBX_MIN_MTU);
  const uint8_t* t = nullptr;
  uint16_t len = 0;
  // A Target in the request is answered with a Who header of the same bytes. If no packet could be
  // had, the connection is still accepted, without that header.
  if (rsp && present && OBX_ReadTargetHdr(m->p_pkt, &t, &len, 0)) OBX_AddWhoHdr(rsp, t, len);
  OBX_ConnectRsp(m->obx, OBX_RSP_OK, rsp);
  act_conn_after_pswd(cb, p_msg);
}

void act_pswd_challenge(bpp_sr_cblk* cb, BT_HDR* p_msg) {
  bpp_msg_obx* m = obx_msg(p_msg);
  cb->flags = 0;
  bool present = false;
  cb->session = m->obx;
  // The target is checked here because after authentication the connect event goes to
  // act_conn_after_pswd, which does not check it. That action also leaves the flags alone, so
  // BPP_SR_NO_TARGET set below lasts into the session.
  if (!target_ok(cb, m->p_pkt, &present)) {
    OBX_Password(m->obx, nullptr, 0, nullptr, 0);  // the authentication fails
    return;
  }
  if (!present) cb->flags |= BPP_SR_NO_TARGET;
  bpp_pr_auth auth{};
  bool challenged = false;
  uint8_t option = 0;
  if (m->p_pkt) OBX_ReadAuthParams(m->p_pkt, &auth.p_userid, &auth.userid_len, &challenged, &option);
  // Bit 0 of the challenge options asks for a user id; it counts only when a challenge was
  // present.
  auth.userid_required = challenged && (option & 1) ? 1 : 0;
  report(cb, BPP_PR_AUTH_EVT, &auth);
}

// Answers the password event with what the application supplied; the state stays waiting until
// OBEX reports the connection. An empty user id is passed as null.
void act_send_pswd(bpp_sr_cblk* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const bpp_msg_password*>(p_msg);
  OBX_Password(cb->session, m->password, m->password_len, m->userid_len ? m->userid : nullptr, m->userid_len);
}

void act_transport_closed(bpp_sr_cblk* cb, BT_HDR*) {
  // After act_stop the children have been stopped already, which BPP_SR_STOP_APP shows.
  if (cb->channel == BPP_JOB_CHANNEL && !(cb->flags & BPP_SR_STOP_APP)) stop_children(cb);
  if (cb->channel == BPP_OBJECT_CHANNEL) {
    // The printer has fetched what it needed: the document is complete.
    uint8_t status = 0;
    report(cb, BPP_SND_DOC_CMPL_EVT, &status);
  }
  // With a file call-out outstanding, the packet buffer may still be in use, so the cleanup waits
  // and the file answer finishes it in the closing state. Otherwise the close completes at once,
  // in the state that the machine has just set.
  if (!(cb->flags & BPP_SR_FILE_OP)) bpp_sr_feed(cb, BPP_SR_CLOSE_CMPL_EVT);
}

void act_disable(bpp_sr_cblk* cb, BT_HDR*) {
  if (cb->channel == BPP_OBJECT_CHANNEL) {
    // end_op closes the file and must come before clear_block, which would forget the descriptor.
    end_op(cb);
    OBX_StopServer(cb->obx);
    BTM_FreeSCN(cb->scn);
    if (bpp_snd_cb.ref_sdp_handle) SDP_DeleteRecord(bpp_snd_cb.ref_sdp_handle);
    bpp_snd_cb.ref_sdp_handle = 0;
    bpp_snd_cb.ref_started = 0;
    clear_block(cb);
    return;
  }
  // With the stopping flag the server is released; without it, a stop while listening merely ends
  // the current operation and the server keeps listening.
  if (cb->flags & BPP_SR_STOPPING) {
    end_op(cb);
    bpp_pr_cb.stop_mask &= static_cast<uint8_t>(~stop_bit(cb));
    // Both the stop bit and this value are taken before clear_block wipes handle and channel.
    const bool job = cb->channel == BPP_JOB_CHANNEL;
    OBX_StopServer(cb->obx);
    clear_block(cb);
    // When the last job bit is gone the printer counts as stopped, and bpp_pr_start may run again.
    // With three channels the mask goes from 0x07 to 0x06, 0x04 and then 0. Status bits do not
    // matter here.
    if (job && (bpp_pr_cb.stop_mask & 0x07) == 0) {
      bpp_pr_cb.num_started = 0;
      bpp_pr_cb.job_scn = 0;
      bpp_pr_cb.sts_scn = 0;
    }
    return;
  }
  end_op(cb);
}

// Stop of a connected channel: the session is ended with a disconnect
// response and the close reported now; close complete finishes it.
void act_stop(bpp_sr_cblk* cb, BT_HDR*) {
  if (cb->channel == BPP_JOB_CHANNEL && !(cb->flags & BPP_SR_STOP_APP)) stop_children(cb);
  // Tells act_close_cmpl that the close has already been reported, and act_transport_closed that
  // the children are already stopped.
  cb->flags |= BPP_SR_STOP_APP;
  OBX_DisconnectRsp(cb->session, OBX_RSP_OK, nullptr);
  report(cb, BPP_PR_CLOSE_EVT, nullptr);
}

void act_close_cmpl(bpp_sr_cblk* cb, BT_HDR*) {
  free_rsp(cb);
  bpp_psp_free(&cb->psp);
  // The session is over, so a waiting abort is dropped first; otherwise end_op would answer it on
  // a closed session.
  cb->flags &= static_cast<uint8_t>(~BPP_SR_ABORT);
  end_op(cb);
  cb->session = 0;
  if (cb->flags & BPP_SR_STOP_APP) {
    cb->flags &= static_cast<uint8_t>(~BPP_SR_STOP_APP);
    // An application stop that does not release the server ends here, and the block listens for
    // the next connection.
    if (!(cb->flags & BPP_SR_STOPPING)) return;
  } else {
    report(cb, BPP_PR_CLOSE_EVT, nullptr);
    // Status and object servers live only as long as their session.
    if (cb->channel == BPP_STATUS_CHANNEL) {
      cb->flags |= BPP_SR_STOPPING;
      bpp_pr_cb.stop_mask |= stop_bit(cb);
    } else if (cb->channel == BPP_OBJECT_CHANNEL) {
      cb->flags |= BPP_SR_STOPPING;
    }
  }
  cb->flags &= static_cast<uint8_t>(~BPP_SR_NO_TARGET);
  // The state is listening again by now, so this event reaches act_disable. That clears the block,
  // so nothing may follow here that uses it.
  if (cb->flags & BPP_SR_STOPPING) bpp_sr_feed(cb, BPP_SR_STOP_EVT);
}

void act_file_while_closing(bpp_sr_cblk* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const goep_open_rsp_msg*>(p_msg);
  // An open answer that arrives while closing carries a descriptor not yet stored in cb->fd.
  // end_op could not close it, so it is closed here.
  if ((p_msg->event & 0xFF) == BPP_SR_CI_OPEN_EVT && m->fd != kBadFd && cb->p_fns && cb->p_fns->close)
    cb->p_fns->close(static_cast<int32_t>(m->fd), *cb->p_app_id);
  act_close_cmpl(cb, p_msg);
}

// --- document push (printer job channel) -----------------------------------

// Writes the body of the current PUT packet.
void write_body(bpp_sr_cblk* cb) {
  const uint8_t* data = nullptr;
  uint16_t len = 0;
  bool end = false;
  const uint8_t count = OBX_ReadBodyHdr(cb->p_pkt, &data, &len, &end);
  // Remembered in a flag, because the answer to the write arrives later as a separate event and
  // does not tell whether this was the last packet.
  if (end) cb->flags |= BPP_SR_DOC_DONE;
  if (count == 1 && len > 0 && cb->p_fns->write) {
    cb->flags |= BPP_SR_FILE_OP;
    // data points into cb->p_pkt, so the packet is kept until act_doc_written frees it.
    cb->p_fns->write(cb->fd, data, len, file_evt(cb, kSrWriteEvt), *cb->p_app_id);
    return;
  }
  free_pkt(&cb->p_pkt);
  // A packet with two or more body headers is refused and the push ends. One with no data is
  // answered at once: Continue, or completion if it ends the body.
  if (count >= 2) {
    OBX_PutRsp(cb->session, OBX_RSP_FORBIDDEN, nullptr);
    end_op(cb);
  } else if (cb->flags & BPP_SR_DOC_DONE) {
    // The file is closed before the peer gets its OK and before the application is told that the
    // document is complete.
    end_op(cb);
    OBX_PutRsp(cb->session, OBX_RSP_OK, nullptr);
    report(cb, BPP_PR_DOC_CMPL_EVT, nullptr);
  } else {
    OBX_PutRsp(cb->session, OBX_RSP_CONTINUE, nullptr);
  }
}

// A received text header converted to UTF-8 into buf at *used; its length.
uint16_t take_text(const obx_pkt* p, uint8_t id, char* buf, size_t cap, size_t* used, const char** out) {
  *out = buf + *used;
  buf[*used] = '\0';
  bool ok = false;
  if (id == OBX_HI_TYPE) {
    const uint8_t* t = nullptr;
    uint16_t len = 0;
    if (OBX_ReadTypeHdr(p, &t, &len)) {
      // The header's bytes may or may not include a terminator, so the copy stops at the first
      // zero or at the header's length.
      const size_t n = std::min<size_t>(strnlen(reinterpret_cast<const char*>(t), len), cap - *used - 1);
      std::memcpy(buf + *used, t, n);
      buf[*used + n] = '\0';
      ok = true;
    }
  } else if (id == OBX_HI_NAME) {
    ok = OBX_ReadUtf8NameHdr(p, buf + *used, static_cast<uint16_t>(cap - *used));
  } else {
    ok = OBX_ReadUtf8DescrHdr(p, buf + *used, static_cast<uint16_t>(cap - *used));
  }
  if (!ok) buf[*used] = '\0';
  // The length leaves out the terminator, but *used moves past it, so the texts lie back to back.
  // "text/plain" at position 0 returns 10 and the next text starts at 11. A header that is absent
  // gives an empty text of length 0.
  const size_t n = std::strlen(buf + *used);
  *used += n + 1;
  return static_cast<uint16_t>(n);
}

void doc_push(bpp_sr_cblk* cb, bpp_msg_obx* m) {
  cb->p_pkt = m->p_pkt;
  // The packet now belongs to the block. The machine frees whatever packet the message still holds
  // after the action, so the pointer there has to be cleared.
  m->p_pkt = nullptr;
  // An open file means the push was accepted earlier, so this packet only continues the body.
  if (cb->fd >= 0) {
    write_body(cb);
    return;
  }
  // The first packet must describe the document by at least one of these headers.
  const bool has_any = OBX_CheckHdr(cb->p_pkt, OBX_HI_TYPE) || OBX_CheckHdr(cb->p_pkt, OBX_HI_NAME) ||
                       OBX_CheckHdr(cb->p_pkt, OBX_HI_DESCRIPTION);
  if (!has_any) {
    free_pkt(&cb->p_pkt);
    OBX_PutRsp(cb->session, OBX_RSP_BAD_REQUEST, nullptr);
    return;
  }
  char texts[3 * BPP_NAME_MAX];
  size_t used = 0;
  bpp_pr_put put{};
  put.type_len = take_text(cb->p_pkt, OBX_HI_TYPE, texts, sizeof(texts), &used, &put.type);
  put.name_len = take_text(cb->p_pkt, OBX_HI_NAME, texts, sizeof(texts), &used, &put.name);
  put.descr_len = take_text(cb->p_pkt, OBX_HI_DESCRIPTION, texts, sizeof(texts), &used, &put.descr);
  // The job id: the Application Parameters item of tag 3, read by its tag
  // and length, never by position.
  obx_triplet items[8]{};
  // Goes in as the capacity of items and comes back as the number read.
  uint8_t num = std::size(items);
  if (OBX_ReadTriplet(cb->p_pkt, OBX_HI_APP_PARMS, items, &num)) {
    for (uint8_t i = 0; i < num; ++i)
      if (items[i].tag == kTagJobId && items[i].len == 4 && items[i].p_array) put.job_id = be32(items[i].p_array);
  }
  // Job id 0 stands for "none" and selects the plain push event. No OBEX answer is sent yet: the
  // packet waits in the block until the application names a file through act_put_rsp. The texts
  // live on this stack frame.
  report(cb, put.job_id ? BPP_PR_JOB_PUT_EVT : BPP_PR_PUT_EVT, &put);
}

void act_put_rsp(bpp_sr_cblk* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const bpp_msg_name_rsp*>(p_msg);
  // An answer that does not belong to a waiting first packet is ignored.
  if (!cb->p_pkt || cb->fd >= 0) return;
  // A response code above 0x26 is passed on to the peer as the refusal. A lower one without a file
  // name, or with no open call-out, becomes Bad Request.
  if (m->rsp > 0x26 || !m->name[0] || !cb->p_fns->open) {
    OBX_PutRsp(cb->session, m->rsp > 0x26 ? m->rsp : OBX_RSP_BAD_REQUEST, nullptr);
    end_op(cb);
    return;
  }
  std::memcpy(cb->name, m->name, sizeof(cb->name));
  // Set before the call-out and cleared by the machine when the answer arrives; in between, an
  // abort or a closed transport has to wait.
  cb->flags |= BPP_SR_FILE_OP;
  cb->p_fns->open(cb->name, kOpenCreateWrite, 0, file_evt(cb, kSrOpenEvt), *cb->p_app_id);
}

void act_doc_opened(bpp_sr_cblk* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const goep_open_rsp_msg*>(p_msg);
  // The descriptor is stored before the abort check so that end_op can close a file opened for a
  // push that is no longer wanted.
  if (m->fd != kBadFd && m->status == kFileOk) cb->fd = static_cast<int32_t>(m->fd);
  if (cb->flags & BPP_SR_ABORT) {
    end_op(cb);
    return;
  }
  if (cb->fd < 0) {
    BPP_TRACE_ERROR("Can not open the file.");
    OBX_PutRsp(cb->session, kRspInternal, nullptr);
    end_op(cb);
    return;
  }
  // The first packet, held since doc_push, may already carry part of the document.
  write_body(cb);
}

// A failed write ends the push with Internal Server Error, never a silent
// success.
void act_doc_written(bpp_sr_cblk* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const goep_write_rsp_msg*>(p_msg);
  // The write is over, so the packet its data pointed into can go.
  free_pkt(&cb->p_pkt);
  if (cb->flags & BPP_SR_ABORT) {
    end_op(cb);
    return;
  }
  if (cb->fd < 0) return;
  if (m->status != kFileOk) {
    OBX_PutRsp(cb->session, kRspInternal, nullptr);
    end_op(cb);
    return;
  }
  // More packets follow: Continue asks for the next, which doc_push passes straight to write_body
  // because the file is open.
  if (!(cb->flags & BPP_SR_DOC_DONE)) {
    OBX_PutRsp(cb->session, OBX_RSP_CONTINUE, nullptr);
    return;
  }
  end_op(cb);
  OBX_PutRsp(cb->session, OBX_RSP_OK, nullptr);
  report(cb, BPP_PR_DOC_CMPL_EVT, nullptr);
}

// --- SOAP (printer job and status channels) --------------------------------

struct ReqDeliver {
  bpp_sr_cblk* cb;
  static void deliver(void* user, uint16_t op, const bpp_pr_req* r) {
    auto* d = static_cast<ReqDeliver*>(user);
    // Recorded before the report, since act_soap_rsp accepts only an answer to this operation.
    d->cb->op_served = op;
    // The operation code doubles as the event code: a CreateJob request reaches the application as
    // event 8.
    report(d->cb, static_cast<uint8_t>(op), const_cast<bpp_pr_req*>(r));
  }
};

// Writes the next packet of the response and sends it.
void send_rsp_part(bpp_sr_cblk* cb, bool first) {
  obx_pkt* p = OBX_HdrInit(cb->session, BPP_MTU);
  uint16_t room = 0;
  uint8_t* body = nullptr;
  const bpp_msg_pr_rsp* r = cb->p_rsp;
  // A view of the held response, rebuilt for each packet; where the writing left off is kept in
  // cb->cont. An empty margins text is passed as null.
  bpp_pr_rsp rsp{cb->op_served, r->status, r->job_id, {const_cast<bpp_attr*>(r->attrs), r->num_attrs},
                 r->margins[0] ? r->margins : nullptr};
  // Type and job id travel in the first packet of a response; later ones carry body alone.
  if (p && first) {
    OBX_AddTypeHdr(p, bpp_soap_type);
    if (rsp.op == BPP_OP_CREATE_JOB || rsp.op == BPP_OP_CREATE_PREC_JOB) {
      uint8_t be[4];
      put_be32(be, r->job_id);
      obx_triplet t{kTagJobId, 4, be};
      OBX_AddAppParamHdr(p, &t, 1);
    }
  }
  if (p) body = OBX_AddBodyStart(p, &room);
  // The builder keeps a zero byte behind its text, so less than two bytes leaves no room to write.
  // On failure the response is dropped too, or the next GET would try to continue it.
  if (!body || room < 2) {
    free_pkt(&p);
    free_rsp(cb);
    OBX_GetRsp(cb->session, kRspInternal, nullptr);
    return;
  }
  bpp_body b;
  bpp_body_init(&b, reinterpret_cast<char*>(body), room);
  const uint8_t res = first ? bpp_psb_build(&b, &cb->cont, &rsp) : bpp_psb_continue(&b, &cb->cont, &rsp);
  if (res != BPP_BLD_DONE && res != BPP_BLD_MORE) {
    free_pkt(&p);
    free_rsp(cb);
    OBX_GetRsp(cb->session, kRspInternal, nullptr);
    return;
  }
  const bool more = res == BPP_BLD_MORE;
  // A GetEvent answer on the status channel opens a stream: each event is
  // a Continue answer to the sender's next GET, until the sender aborts.
  const bool stream = cb->channel == BPP_STATUS_CHANNEL && rsp.op == BPP_OP_GET_EVENT;
  bpp_trace_soap(reinterpret_cast<const char*>(body), bpp_body_len(&b), rsp.op, res);
  // The body is marked as ended only for the last packet of an ordinary response. An event stream
  // stays open even when the current event is completely written.
  OBX_AddBodyEnd(p, nullptr, bpp_body_len(&b), !more && !stream);
  const uint8_t code = more || stream ? OBX_RSP_CONTINUE : OBX_RSP_OK;
  BPP_TRACE_DEBUG("status:0x%x", code);
  // On the status channel BPP_SR_NO_TARGET marks an open stream, while BPP_SR_SOAP_IN stays set so
  // that act_soap_rsp takes the next event. An ordinary response clears BPP_SR_SOAP_IN, and the
  // next GET starts a new request.
  if (!more) {
    free_rsp(cb);
    if (stream) cb->flags |= BPP_SR_NO_TARGET;
    else cb->flags &= static_cast<uint8_t>(~BPP_SR_SOAP_IN);
  }
  OBX_GetRsp(cb->session, code, p);
}

void soap_get(bpp_sr_cblk* cb, bpp_msg_obx* m) {
  // The order of the checks matters: a response still being sent comes first, then a GET of an
  // open stream, and only then a new request.
  if (cb->cont.more && cb->p_rsp) {
    send_rsp_part(cb, false);
    return;
  }
  if (cb->flags & BPP_SR_NO_TARGET) {
    // Job channel: connected without a Target, documents only. Status
    // channel: the GET asks for the stream's next event, which the
    // application's next GetEvent answer carries (or already has).
    if (cb->channel == BPP_JOB_CHANNEL) {
      OBX_GetRsp(cb->session, OBX_RSP_BAD_REQUEST, nullptr);
    } else if (cb->p_rsp) {
      send_rsp_part(cb, true);
    } else {
      // act_soap_rsp sees this and sends the next event as soon as the application supplies it.
      cb->get_waiting = 1;
    }
    return;
  }
  // The Type header is required in the first packet of a request; later packets go on with the
  // same parser state. It is compared as a prefix, so a terminator at its end does no harm.
  if (!(cb->flags & BPP_SR_SOAP_IN)) {
    const uint8_t* t = nullptr;
    uint16_t len = 0;
    const size_t want = std::strlen(bpp_soap_type);
    if (!m->p_pkt || !OBX_ReadTypeHdr(m->p_pkt, &t, &len) || len < want || std::memcmp(t, bpp_soap_type, want) != 0) {
      OBX_GetRsp(cb->session, OBX_RSP_BAD_REQUEST, nullptr);
      return;
    }
    bpp_psp_init(&cb->psp);
    cb->flags |= BPP_SR_SOAP_IN;
    cb->op_served = 0;
  }
  const uint8_t* data = nullptr;
  uint16_t len = 0;
  bool end = false;
  const bool final = m->param.get.final != 0;
  if (!final) BPP_TRACE_DEBUG("bpp_proc_soap_get:: more SOAP request is coming");
  if (!m->p_pkt || !OBX_ReadBodyHdr(m->p_pkt, &data, &len, &end)) {
    // A packet without a body, with more to come, just asks for the next one.
    if (!final) OBX_GetRsp(cb->session, OBX_RSP_CONTINUE, nullptr);
    return;
  }
  bpp_trace_soap(reinterpret_cast<const char*>(data), len, 0, final);
  ReqDeliver d{cb};
  // The parser changes the chunk while it works and puts it back, hence the cast. A complete
  // request is handed to the application from inside this call.
  const uint8_t code = bpp_psp_parse(&cb->psp, reinterpret_cast<char*>(const_cast<uint8_t*>(data)), len, !final,
                                     ReqDeliver::deliver, &d);
  // With OK nothing is sent here, as the response follows from act_soap_rsp. Bad Request also ends
  // the request, so the next GET begins a new one; other codes leave the parser as it is for the
  // next packet.
  if (code != OBX_RSP_OK) {
    if (code == OBX_RSP_BAD_REQUEST) cb->flags &= static_cast<uint8_t>(~BPP_SR_SOAP_IN);
    OBX_GetRsp(cb->session, code, nullptr);
  }
}

void act_soap_rsp(bpp_sr_cblk* cb, BT_HDR* p_msg) {
  auto* m = reinterpret_cast<bpp_msg_pr_rsp*>(p_msg);
  // An answer to an operation other than the last one delivered is not sent as a response.
  if (!(cb->flags & BPP_SR_SOAP_IN) || m->h.op != cb->op_served) {
    OBX_GetRsp(cb->session, kRspInternal, nullptr);
    return;
  }
  if (cb->p_rsp && (cb->flags & BPP_SR_NO_TARGET)) BPP_TRACE_WARNING("GetEvent: a newer event replaces the held one");
  free_rsp(cb);
  cb->p_rsp = static_cast<bpp_msg_pr_rsp*>(GKI_getbuf(sizeof(bpp_msg_pr_rsp)));
  if (!cb->p_rsp) {
    OBX_GetRsp(cb->session, kRspInternal, nullptr);
    return;
  }
  std::memcpy(cb->p_rsp, m, sizeof(*m));
  // Texts and media records travel in the message: point at the copy.
  const auto base_old = reinterpret_cast<uintptr_t>(m->str);
  const auto base_new = reinterpret_cast<uintptr_t>(cb->p_rsp->str);
  for (uint8_t i = 0; i < cb->p_rsp->num_attrs; ++i) {
    bpp_attr& a = cb->p_rsp->attrs[i];
    // The copied values still point into the message, so they are moved by the distance between
    // the two buffers: with str at 1000 before and 5000 now, 1010 becomes 5010. A null value stays
    // null, and other types hold plain numbers.
    if ((a.type == BPP_ATTR_TEXT || a.type == BPP_ATTR_MEDIA_LOADED) && a.value) a.value = a.value - base_old + base_new;
  }
  // An event of an open stream waits for the sender's next GET.
  if ((cb->flags & BPP_SR_NO_TARGET) && cb->channel == BPP_STATUS_CHANNEL) {
    // The event stays in cb->p_rsp, and the next GET sends it from soap_get. If a GET is already
    // waiting, it is answered now and the mark is used up.
    if (!cb->get_waiting) return;
    cb->get_waiting = 0;
  }
  send_rsp_part(cb, true);
}

// --- referenced objects (the sender's object channel) ----------------------

// First GET of an object: its name and the part asked for go to the sender
// application, which answers with BPP_GetRefObjRsp.
void obj_request(bpp_sr_cblk* cb, bpp_msg_obx* m) {
  const obx_pkt* p = m->p_pkt;
  const uint8_t* type = nullptr;
  uint16_t type_len = 0;
  if (!p || !OBX_ReadTypeHdr(p, &type, &type_len)) return;  // no answer without a Type
  // Compared without the terminator, so the header matches whether or not it carries one.
  const size_t want = sizeof(kRefObjType) - 1;
  if (type_len < want || std::memcmp(type, kRefObjType, want) != 0) {
    OBX_GetRsp(cb->session, OBX_RSP_BAD_REQUEST, nullptr);
    return;
  }
  if (!OBX_CheckHdr(p, OBX_HI_NAME)) {
    OBX_GetRsp(cb->session, OBX_RSP_FORBIDDEN, nullptr);
    return;
  }
  char name[kRefObjNameMax + 1];
  if (!OBX_ReadUtf8NameHdr(p, name, sizeof(name)) || !name[0]) {
    OBX_GetRsp(cb->session, OBX_RSP_FORBIDDEN, nullptr);
    return;
  }
  // Offset (tag 1), count (tag 2) and the size request (tag 4), each taken
  // by its tag with a 4-byte value.
  uint32_t offset = 0, count = 0;
  cb->size_req = 0;
  obx_triplet items[8]{};
  uint8_t num = std::size(items);
  if (OBX_ReadTriplet(p, OBX_HI_APP_PARMS, items, &num)) {
    for (uint8_t i = 0; i < num; ++i) {
      // Items of another length are skipped, so their fields keep the defaults: offset 0, count 0
      // and no size request.
      if (items[i].len != 4 || !items[i].p_array) continue;
      if (items[i].tag == kTagOffset) offset = be32(items[i].p_array);
      if (items[i].tag == kTagCount) count = be32(items[i].p_array);
      if (items[i].tag == kTagFileSize) cb->size_req = 1;
    }
  }
  const size_t n = strnlen(name, sizeof(cb->name) - 1);
  std::memcpy(cb->name, name, n);
  cb->name[n] = '\0';
  cb->obj_offset = offset;
  // Progress counts from the start of the file: with offset 100, the first 50 bytes are reported
  // as 150.
  cb->sent = offset;
  // 0 stands for "the rest of the object"; act_obj_opened turns it into a byte count once the file
  // size is known.
  cb->remaining = count;
  bpp_ref_obj_req req{name, count, offset};
  report(cb, BPP_SND_GET_REF_OBJ_EVT, &req);
}

void act_obj_rsp(bpp_sr_cblk* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const bpp_msg_ref_rsp*>(p_msg);
  // An empty file name is how the application says that it does not have the object.
  if (!m->file[0] || !cb->p_fns->open) {
    OBX_GetRsp(cb->session, OBX_RSP_NOT_FOUND, nullptr);
    end_op(cb);
    return;
  }
  free_pkt(&cb->p_pkt);
  // The response packet is made before the file is opened, because act_obj_opened adds its headers
  // to it.
  cb->p_pkt = OBX_HdrInit(cb->session, BPP_MTU);
  if (!cb->p_pkt) {
    BPP_TRACE_ERROR("bpp_proc_get_obj: error respose");
    OBX_GetRsp(cb->session, kRspInternal, nullptr);
    end_op(cb);
    return;
  }
  cb->flags |= BPP_SR_FILE_OP;
  cb->p_fns->open(m->file, kOpenRead, 0, file_evt(cb, kSrOpenEvt), *cb->p_app_id);
}

void act_obj_opened(bpp_sr_cblk* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const goep_open_rsp_msg*>(p_msg);
  if (m->fd != kBadFd && m->status == kFileOk) cb->fd = static_cast<int32_t>(m->fd);
  if (cb->flags & BPP_SR_ABORT) {
    end_op(cb);
    return;
  }
  if (cb->fd < 0) {
    // In this branch no file is held, so the peer learns just whether access was denied or the
    // object is missing.
    OBX_GetRsp(cb->session, m->status == kFileNoPerm ? OBX_RSP_UNAUTHORIZED : OBX_RSP_NOT_FOUND, nullptr);
    end_op(cb);
    return;
  }
  cb->file_size = m->file_size;
  const bool known = cb->file_size != kSizeUnknown;
  // The count is first limited to the file, then to what lies behind the offset. For a file of
  // 1000 bytes, offset 300 without a count gives 700, offset 900 with count 200 gives 100, and
  // offset 1000 gives 0.
  if (!cb->remaining || cb->remaining > cb->file_size) cb->remaining = cb->file_size;
  if (known && cb->obj_offset)
    cb->remaining = cb->obj_offset >= cb->file_size ? 0 : std::min(cb->remaining, cb->file_size - cb->obj_offset);
  // The Length header gives the bytes of the part being sent; the size of the whole file goes into
  // the tag 4 item, when asked for.
  if (known) OBX_AddLengthHdr(cb->p_pkt, cb->remaining);
  if (cb->size_req) {
    uint8_t be[4];
    put_be32(be, cb->file_size);
    obx_triplet t{kTagFileSize, 4, be};
    OBX_AddAppParamHdr(cb->p_pkt, &t, 1);
  }
  if (cb->obj_offset && cb->p_fns->seek)
    cb->p_fns->seek(cb->fd, static_cast<int32_t>(cb->obj_offset), 0, *cb->p_app_id);
  // The first answer carries headers and an empty body; data starts with the next GET, which the
  // flag set below directs to obj_next.
  OBX_AddBodyHdr(cb->p_pkt, nullptr, 0, false);
  cb->flags |= BPP_SR_OBJ_MORE;
  obx_pkt* pkt = cb->p_pkt;
  cb->p_pkt = nullptr;
  OBX_GetRsp(cb->session, OBX_RSP_CONTINUE, pkt);
}

// The next GET of an object: the next chunk is read into a new body.
void obj_next(bpp_sr_cblk* cb) {
  free_pkt(&cb->p_pkt);
  cb->p_pkt = OBX_HdrInit(cb->session, BPP_MTU);
  uint16_t room = 0;
  uint8_t* body = cb->p_pkt ? OBX_AddBodyStart(cb->p_pkt, &room) : nullptr;
  if (!body || !cb->p_fns->read) {
    OBX_GetRsp(cb->session, kRspInternal, nullptr);
    end_op(cb);
    return;
  }
  // The file is read straight into the packet, so a chunk is limited by the room in the body and
  // by what remains of the requested part.
  cb->asked = static_cast<uint16_t>(std::min<uint32_t>(room, cb->remaining));
  cb->flags |= BPP_SR_FILE_OP;
  cb->p_fns->read(cb->fd, body, cb->asked, file_evt(cb, kSrReadEvt), *cb->p_app_id);
}

void act_obj_read(bpp_sr_cblk* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const goep_read_rsp_msg*>(p_msg);
  if (cb->flags & BPP_SR_ABORT) {
    end_op(cb);
    return;
  }
  // The answer must belong to the open file, and the packet it was read into must still be there.
  if (cb->fd < 0 || m->fd != static_cast<uint32_t>(cb->fd) || !cb->p_pkt) {
    OBX_GetRsp(cb->session, kRspInternal, nullptr);
    end_op(cb);
    return;
  }
  const uint16_t got = std::min(m->num_read, cb->asked);
  uint8_t code;
  if (m->status == kFileOk || m->status == kFileEof) {
    cb->obj_offset += got;
    cb->remaining -= std::min<uint32_t>(got, cb->remaining);
    // With 1500 bytes remaining and room for 1000, the first read leaves 500 and answers Continue;
    // the second asks for 500, leaves 0 and answers OK. End of file also finishes the object when
    // its size was not known.
    code = m->status == kFileEof || cb->remaining == 0 ? OBX_RSP_OK : OBX_RSP_CONTINUE;
  } else {
    // A read that fails ends the object: answering Continue with no data
    // would keep the printer asking forever.
    code = kRspInternal;
  }
  if (code == kRspInternal) {
    OBX_GetRsp(cb->session, code, nullptr);
    end_op(cb);
    return;
  }
  if (code == OBX_RSP_CONTINUE && got < cb->asked)
    BPP_TRACE_WARNING("bpp_get_obj_rsp: Requested (0x%04x), Read In (0x%04x)", cb->asked, got);
  OBX_AddBodyEnd(cb->p_pkt, nullptr, got, code == OBX_RSP_OK);
  if (got) {
    cb->sent += got;
    // Bytes reached so far, then file size; the array is valid during the callback only.
    uint32_t progress[2] = {cb->sent, cb->file_size};
    report(cb, BPP_SND_PROGRESS_EVT, progress);
  }
  obx_pkt* pkt = cb->p_pkt;
  cb->p_pkt = nullptr;
  OBX_GetRsp(cb->session, code, pkt);
  // Closes the file and drops BPP_SR_OBJ_MORE, so the next GET asks for a new object. After
  // Continue both must stay.
  if (code == OBX_RSP_OK) end_op(cb);
}

// --- OBEX requests ----------------------------------------------------------

void act_obx_req(bpp_sr_cblk* cb, BT_HDR* p_msg) {
  bpp_msg_obx* m = obx_msg(p_msg);
  switch (m->obx_evt) {
    case OBX_DISCONNECT_REQ_EVT:
      OBX_DisconnectRsp(m->obx, OBX_RSP_OK, nullptr);
      // The block stays connected; the session's cleanup follows when OBEX reports the transport
      // closed.
      end_op(cb);
      return;
    case OBX_PUT_REQ_EVT:
      if (cb->channel != BPP_JOB_CHANNEL) {
        OBX_PutRsp(m->obx, OBX_RSP_BAD_REQUEST, nullptr);
        return;
      }
      doc_push(cb, m);
      return;
    case OBX_GET_REQ_EVT:
      if (cb->channel != BPP_OBJECT_CHANNEL) soap_get(cb, m);
      else if (cb->flags & BPP_SR_OBJ_MORE) obj_next(cb);
      else obj_request(cb, m);
      return;
    case OBX_ABORT_REQ_EVT:
      if (cb->channel == BPP_STATUS_CHANNEL) {
        // Read before the flag is cleared, since it decides whether the application hears of the
        // end of an event stream or of an aborted request.
        const bool stream = cb->flags & BPP_SR_NO_TARGET;
        cb->flags &= static_cast<uint8_t>(~BPP_SR_NO_TARGET);
        OBX_AbortRsp(m->obx, OBX_RSP_OK, nullptr);
        report(cb, stream ? BPP_PR_GET_EVENT_END_EVT : BPP_PR_ABORT_EVT, cb->name);
        end_op(cb);
        free_rsp(cb);
        return;
      }
      if (cb->flags & BPP_SR_FILE_OP) {
        // Answered when the outstanding file answer arrives.
        cb->flags |= BPP_SR_ABORT;
        return;
      }
      OBX_AbortRsp(m->obx, OBX_RSP_OK, nullptr);
      // The report comes before end_op because end_op empties the name.
      report(cb, BPP_PR_ABORT_EVT, cb->name);
      end_op(cb);
      free_rsp(cb);
      return;
    case OBX_TIMEOUT_EVT:
      // The object server ends its session on a timeout; on the printer channels the decision is
      // left to the application.
      if (cb->channel == BPP_OBJECT_CHANNEL) bpp_sr_feed(cb, BPP_SR_STOP_EVT);
      else report(cb, BPP_PR_TIMEOUT_EVT, nullptr);
      return;
    default:
      return;
  }
}

// Action tables, one per channel, indexed by the machine's action index.
enum : uint8_t {
  // The values index the action tables below, which are filled by position. A new entry must go to
  // the same place in all three tables.
  A_CONN,
  A_PSWD,
  A_CLOSED,
  A_DISABLE,
  A_REQ,
  A_STOP,
  A_CONN_PSWD,
  A_SEND_PSWD,
  A_OPENED,
  A_READ,
  A_WRITTEN,
  A_GET_RSP,
  A_PUT_RSP,
  A_CLOSE_CMPL,
  A_FILE_CLOSING,
  A_NUM,
  A_NONE = 0xFF,
};

// A null entry means that the channel has no action for the event; the state still moves to the
// row's next state.
constexpr Action kJobActs[A_NUM] = {act_connect,  act_pswd_challenge, act_transport_closed, act_disable,
                                    act_obx_req,  act_stop,           act_conn_after_pswd,  act_send_pswd,
                                    act_doc_opened, nullptr,          act_doc_written,      act_soap_rsp,
                                    act_put_rsp,  act_close_cmpl,     act_file_while_closing};
constexpr Action kStsActs[A_NUM] = {act_connect, act_pswd_challenge, act_transport_closed, act_disable,
                                    act_obx_req, act_stop,           nullptr,              nullptr,
                                    nullptr,     nullptr,            nullptr,              act_soap_rsp,
                                    nullptr,     act_close_cmpl,     act_file_while_closing};
constexpr Action kObjActs[A_NUM] = {act_connect,    nullptr,       act_transport_closed, act_disable,
                                    act_obx_req,    act_stop,      nullptr,              nullptr,
                                    act_obj_opened, act_obj_read,  nullptr,              act_obj_rsp,
                                    nullptr,        act_close_cmpl, act_file_while_closing};
// Indexed by channel number, so the order has to follow the channel constants; entry 0 is a
// placeholder.
constexpr const Action* kActs[] = {nullptr, kJobActs, kStsActs, kObjActs};

struct Row {
  uint8_t event;
  uint8_t action;
  uint8_t next;
};

// The next state is set before the action runs. act_connect relies on this when it puts a refused
// connection back to listening.
constexpr Row kListen[] = {{BPP_SR_OBX_CONN_EVT, A_CONN, BPP_SR_CONNECTED},
                           {BPP_SR_OBX_PSWD_EVT, A_PSWD, BPP_SR_W4_CONN},
                           {BPP_SR_OBX_CLOSE_EVT, A_CLOSED, BPP_SR_LISTEN},
                           {BPP_SR_CLOSE_CMPL_EVT, A_CLOSE_CMPL, BPP_SR_LISTEN},
                           {BPP_SR_STOP_EVT, A_DISABLE, BPP_SR_LISTEN}};
// Connect leads to act_conn_after_pswd here, since the target was checked before the password was
// asked for.
constexpr Row kW4Conn[] = {{BPP_SR_OBX_CONN_EVT, A_CONN_PSWD, BPP_SR_CONNECTED},
                           {BPP_SR_OBX_PSWD_EVT, A_PSWD, BPP_SR_W4_CONN},
                           {BPP_SR_OBX_CLOSE_EVT, A_CLOSED, BPP_SR_LISTEN},
                           {BPP_SR_CLOSE_CMPL_EVT, A_NONE, BPP_SR_LISTEN},
                           {BPP_SR_STOP_EVT, A_DISABLE, BPP_SR_LISTEN},
                           {BPP_SR_PSWD_RSP_EVT, A_SEND_PSWD, BPP_SR_W4_CONN}};
constexpr Row kConnected[] = {{BPP_SR_CI_OPEN_EVT, A_OPENED, BPP_SR_CONNECTED},
                              {BPP_SR_CI_READ_EVT, A_READ, BPP_SR_CONNECTED},
                              {BPP_SR_CI_WRITE_EVT, A_WRITTEN, BPP_SR_CONNECTED},
                              {BPP_SR_OBX_CLOSE_EVT, A_CLOSED, BPP_SR_CLOSING},
                              {BPP_SR_OBX_REQ_EVT, A_REQ, BPP_SR_CONNECTED},
                              {BPP_SR_STOP_EVT, A_STOP, BPP_SR_CLOSING},
                              {BPP_SR_GET_RSP_EVT, A_GET_RSP, BPP_SR_CONNECTED},
                              {BPP_SR_PUT_RSP_EVT, A_PUT_RSP, BPP_SR_CONNECTED}};
// Any file answer finishes the close, as does the close-complete event when no file call-out was
// outstanding.
constexpr Row kClosing[] = {{BPP_SR_CI_OPEN_EVT, A_FILE_CLOSING, BPP_SR_LISTEN},
                            {BPP_SR_CI_READ_EVT, A_CLOSE_CMPL, BPP_SR_LISTEN},
                            {BPP_SR_CI_WRITE_EVT, A_CLOSE_CMPL, BPP_SR_LISTEN},
                            {BPP_SR_OBX_CLOSE_EVT, A_CLOSED, BPP_SR_CLOSING},
                            {BPP_SR_CLOSE_CMPL_EVT, A_CLOSE_CMPL, BPP_SR_LISTEN}};

struct StateTable {
  const Row* rows;
  size_t num;
};
// Indexed by state value; the empty entry 0 stands for a block that is not running.
constexpr StateTable kStates[] = {{nullptr, 0},
                                  {kListen, std::size(kListen)},
                                  {kW4Conn, std::size(kW4Conn)},
                                  {kConnected, std::size(kConnected)},
                                  {kClosing, std::size(kClosing)}};

bpp_sr_cblk* sr_by_obx(obx_handle shandle) {
  // The low byte of a session handle is the server's handle: 0x0203 belongs to server 3.
  const obx_handle server = shandle & 0xFF;
  if (bpp_pr_cb.num_started) {
    for (uint8_t n = 0; n < BPP_MAX_JOB_CHANNELS; ++n) {
      for (bpp_sr_cblk* cb : {&bpp_pr_cb.job[n], &bpp_pr_cb.sts[n]})
        if (cb->state != BPP_SR_NONE && cb->obx == server) return cb;
    }
  }
  if (bpp_snd_cb.ref.state != BPP_SR_NONE && bpp_snd_cb.ref.obx == server) return &bpp_snd_cb.ref;
  return nullptr;
}

void sr_obx_cback(obx_handle shandle, obx_api_evt event, obx_evt_param param, obx_pkt* p_pkt) {
  bpp_sr_cblk* cb = sr_by_obx(shandle);
  uint8_t evt = 0;
  switch (event) {
    case OBX_CONNECT_REQ_EVT: evt = BPP_SR_OBX_CONN_EVT; break;
    case OBX_CLOSE_IND_EVT: evt = BPP_SR_OBX_CLOSE_EVT; break;
    case OBX_PASSWORD_EVT: evt = BPP_SR_OBX_PSWD_EVT; break;
    case OBX_SETPATH_REQ_EVT:
      // A SetPath request is treated as a disconnect, so act_obx_req answers it by ending the
      // session.
      event = OBX_DISCONNECT_REQ_EVT;
      evt = BPP_SR_OBX_REQ_EVT;
      break;
    case OBX_DISCONNECT_REQ_EVT:
    case OBX_PUT_REQ_EVT:
    case OBX_GET_REQ_EVT:
    case OBX_ABORT_REQ_EVT:
    case OBX_TIMEOUT_EVT: evt = BPP_SR_OBX_REQ_EVT; break;
    default: break;
  }
  BPP_TRACE_DEBUG("sm_event  = %d", evt);
  // The message is filled only for a known server and an event mapped above.
  obx_post_cback_msg<bpp_msg_obx>(cb != nullptr && evt != 0, p_pkt, GOEP_SendMsg, [&](bpp_msg_obx& m) {
    if (evt == BPP_SR_OBX_CONN_EVT) std::memcpy(cb->peer, param.conn.peer_addr, BD_ADDR_LEN);
    m.h.hdr.event = static_cast<uint16_t>(BPP_PR_CLASS | evt);
    m.h.channel = cb->channel;
    m.h.handle = cb->handle;
    // The full session handle is passed on, not the server handle, because responses are addressed
    // to the session.
    m.obx = shandle;
    m.obx_evt = event;
    m.param = param;
    m.p_pkt = p_pkt;
  });
}

}  // namespace

void bpp_sr_sm_execute(bpp_sr_cblk* cb, BT_HDR* p_msg) {
  const uint8_t event = static_cast<uint8_t>(p_msg->event & 0xFF);
  // Decided before the action runs, from the event range that sr_obx_cback posts.
  const bool carries_pkt = event >= BPP_SR_OBX_CONN_EVT && event <= BPP_SR_OBX_REQ_EVT &&
                           p_msg->event <= BPP_PR_LAST_EVT;
  if (cb->state != BPP_SR_NONE && cb->state < std::size(kStates) && cb->handle && cb->channel &&
      cb->channel < std::size(kActs)) {
    // The outstanding file answer has arrived. The flag is cleared before the action so that the
    // action can start another call-out and set it again.
    if (event >= BPP_SR_CI_OPEN_EVT && event <= BPP_SR_CI_WRITE_EVT)
      cb->flags &= static_cast<uint8_t>(~BPP_SR_FILE_OP);
    const StateTable& t = kStates[cb->state];
    for (size_t i = 0; i < t.num; ++i) {
      if (t.rows[i].event != event) continue;
      // Must come before the action: actions feed further events into the machine and may override
      // the state themselves.
      cb->state = t.rows[i].next;
      if (t.rows[i].action != A_NONE) {
        if (Action act = kActs[cb->channel][t.rows[i].action]) act(cb, p_msg);
      }
      break;
    }
  }
  // Runs even when no row matched, so an ignored request does not leak its packet. An action that
  // keeps the packet clears the pointer in the message.
  if (carries_pkt) free_pkt(&obx_msg(p_msg)->p_pkt);
}

// Runs the event at once, nested inside the calling action if there is one. The message is a bare
// header, so only events whose actions ignore it may be fed.
void bpp_sr_feed(bpp_sr_cblk* cb, uint8_t event) {
  BT_HDR msg{};
  msg.event = static_cast<uint16_t>(BPP_PR_CLASS | event);
  bpp_sr_sm_execute(cb, &msg);
}

// A listening server is released right away; a connected one first ends its session and is
// released when the close completes.
void bpp_ref_srv_stop() {
  bpp_sr_cblk* ref = &bpp_snd_cb.ref;
  if (ref->state == BPP_SR_NONE) return;
  ref->flags |= BPP_SR_STOPPING;
  bpp_sr_feed(ref, BPP_SR_STOP_EVT);
}

void bpp_ref_srv_start(bpp_msg_ref_start* p_msg) {
  static const obx_target ref = [] {
    obx_target t{16, {}};
    std::memcpy(t.target, kRefUuid, 16);
    return t;
  }();
  bpp_sr_cblk* cb = &bpp_snd_cb.ref;
  const uint8_t scn = p_msg->scn;
  // Clears the owner fields as well, so they are set afterwards.
  clear_block(cb);
  cb->p_fns = &bpp_snd_cb.fns;
  cb->cback = bpp_snd_cb.cback;
  cb->p_app_id = &bpp_snd_cb.app_id;
  GOEP_SetSecurityLevel(false, "", kRefSecServiceId, 0, scn);
  // Reported to the sender application: 1 when OBEX refused the server, 6 when it runs but no
  // service record could be set up, 0 when the record exists with its service class.
  uint8_t status = 1;
  if (start_server(cb, &ref, scn, 0)) {
    cb->channel = BPP_OBJECT_CHANNEL;
    cb->handle = 1;
    cb->scn = scn;
    cb->state = BPP_SR_LISTEN;
    status = 6;
    const uint32_t rec = SDP_CreateRecord();
    const uint16_t cls = 0x1120;
    if (rec && SDP_AddServiceClassIdList(rec, 1, &cls)) {
      // Kept so that act_disable can delete the record when the server is released.
      bpp_snd_cb.ref_sdp_handle = rec;
      status = 0;
      sdp_protocol_elem proto[3]{};
      proto[0].protocol_uuid = 0x0100;  // L2CAP
      proto[1].protocol_uuid = 0x0003;  // RFCOMM
      proto[1].num_params = 1;
      proto[1].params[0] = scn;
      proto[2].protocol_uuid = 0x0008;  // OBEX
      static constexpr char kName[] = "BPP REF OBJ SRV";  // 16 bytes with the terminator
      const bool done = SDP_AddProtocolList(rec, 3, proto) &&
                        SDP_AddAttribute(rec, 0x0100, TEXT_STR_DESC_TYPE, sizeof(kName),
                                         reinterpret_cast<const uint8_t*>(kName)) &&
                        SDP_AddProfileDescriptorList(rec, 0x1120, 0x0100);
      if (done) bpp_snd_cb.ref_started = 1;
    } else if (rec) {
      SDP_DeleteRecord(rec);
    }
  }
  if (bpp_snd_cb.cback) bpp_snd_cb.cback(1, BPP_OBJECT_CHANNEL, BPP_SND_START_EVT, &status);
}

void bpp_pr_start(bpp_msg_pr_start* p_msg) {
  const bpp_pr_start_rec& rec = p_msg->rec;
  if (bpp_pr_cb.num_started) {
    BPP_TRACE_WARNING("Printer is already started: %d", bpp_pr_cb.num_started);
    return;
  }
  // All of this has to be in place before the first server starts, because set_owner_printer takes
  // it from here.
  bpp_pr_cb.fns = rec.fns;
  bpp_pr_cb.cback = rec.cback;
  bpp_pr_cb.job_scn = rec.job_scn;
  bpp_pr_cb.sts_scn = rec.sts_scn;
  bpp_pr_cb.app_id = rec.app_id;
  bpp_pr_cb.stop_mask = 0;
  // A count of 0 starts one channel, and a count above the maximum is cut to it.
  const uint8_t num = std::min<uint8_t>(rec.num_jobs ? rec.num_jobs : 1, BPP_MAX_JOB_CHANNELS);
  for (bpp_sr_cblk& cb : bpp_pr_cb.job) clear_block(&cb);
  uint8_t handles[BPP_MAX_JOB_CHANNELS] = {};
  uint8_t started = 0;
  for (uint8_t n = 1; n <= num; ++n) {
    // Stopping at the first failure keeps the started handles contiguous from 1, which bpp_pr_stop
    // relies on when it walks the first num_started blocks.
    if (!start_pr_server(&bpp_pr_cb.job[n - 1], n, BPP_JOB_CHANNEL, rec.job_scn, rec.auth)) break;
    handles[started++] = n;
  }
  bpp_pr_cb.num_started = started;
  bpp_pr_started data{handles, started};
  // Reported even when no channel could be started; the list is then empty. It is valid during the
  // callback only.
  if (bpp_pr_cb.cback) bpp_pr_cb.cback(1, BPP_JOB_CHANNEL, BPP_PR_START_EVT, &data);
}

void bpp_pr_stop() {
  // Copied because act_disable sets num_started to 0 while the loops below are still running.
  const uint8_t num = bpp_pr_cb.num_started;
  for (uint8_t n = 0; n < num; ++n) {
    bpp_sr_cblk* cb = &bpp_pr_cb.job[n];
    if (cb->state == BPP_SR_NONE) continue;
    // All stop bits are set before any channel is fed the stop event. With two channels the mask
    // is 0x03, then 0x02, then 0; in a single pass the first channel would leave it at 0 and the
    // printer would count as stopped while the second still ran.
    bpp_pr_cb.stop_mask |= stop_bit(cb);
    cb->flags |= BPP_SR_STOPPING;
  }
  for (uint8_t n = 0; n < num; ++n) {
    bpp_sr_cblk* cb = &bpp_pr_cb.job[n];
    if (cb->state != BPP_SR_NONE) bpp_sr_feed(cb, BPP_SR_STOP_EVT);
  }
}
