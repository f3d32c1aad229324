// Printing module frame: the event handler, the state machine and its
// actions, and the object-push printing path, which the module runs itself
// as an OBEX client (connect, one PUT of the document read through the file
// call-outs, disconnect).
#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

#include "app/fs/bta_fs_api.h"
#include "app/pr/bta_pr_int.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/goep/goep_api.h"
#include "stack/obex/obx_msg.h"

// Messages enter at bta_pr_hdl_event and reach bta_pr_sm_execute, where a table picks the next
// state and up to two actions. What a request needs between messages is kept in this control
// block. An object push runs as a chain: the connect answer starts the file open, the opened file
// starts the first PUT, and a CONTINUE answer starts a read that fills the next PUT. An action
// that ends a request stores a status and then runs a close event; act_close_complete later
// reports that status and clears the block. Basic printing and imaging share these states but
// transfer through their own calls.
tBTA_PR_CB bta_pr_cb;

namespace {

constexpr uint16_t kPktSize = 8080;
constexpr uint16_t kPutPktSize = 8106;
constexpr uint8_t kSecServiceId = 6;

const char* state_name(uint8_t s) {
  static const char* const names[] = {"BTA_PR_IDLE_ST", "BTA_PR_W4_CONN_ST", "BTA_PR_CONN_ST", "BTA_PR_CLOSING_ST"};
  return s < 4 ? names[s] : "unknown state";
}

// The names stand in the same order as the rows of bta_pr_st_tbl, with the enable event added at
// the end.
const char* event_name(uint16_t e) {
  static const char* const names[] = {
      "BTA_PR_API_DISABLE_EVT", "BTA_PR_API_CLOSE_EVT",     "BTA_PR_API_GETCAPS_EVT",  "BTA_PR_API_PRINT_EVT",
      "BTA_PR_API_AUTHRSP_EVT", "BTA_PR_SDP_OK_EVT",        "BTA_PR_SDP_NEXT_EVT",     "BTA_PR_SDP_FAIL_EVT",
      "BTA_PR_CI_READ_EVT",     "BTA_PR_CI_OPEN_EVT",       "BTA_PR_OBX_CONN_RSP_EVT", "BTA_PR_OBX_ABORT_RSP_EVT",
      "BTA_PR_OBX_TOUT_EVT",    "BTA_PR_OBX_PASSWORD_EVT",  "BTA_PR_OBX_CLOSE_EVT",    "BTA_PR_OBX_PUT_RSP_EVT",
      "BTA_PR_OBX_CMPL_EVT",    "BTA_PR_CLOSE_CMPL_EVT",    "BTA_PR_DISABLE_CMPL_EVT", "BTA_PR_BP_ACTIVE_EVT",
      "BTA_PR_BP_INACTIVE_EVT", "BTA_PR_API_ENABLE_EVT"};
  // An event below the base turns into a huge unsigned number, so the one comparison that follows
  // covers both ends of the range.
  const unsigned i = e - BTA_PR_API_DISABLE_EVT;
  return i < std::size(names) ? names[i] : "unknown event";
}

void report(uint8_t event, void* p_data) {
  if (bta_pr_cb.p_cback) bta_pr_cb.p_cback(event, p_data);
}

// Clearing the pointer makes a second call harmless, which initialize relies on because it runs
// after requests that stopped at different stages.
void free_buf(void** pp) {
  if (*pp) GKI_freebuf(*pp);
  *pp = nullptr;
}

// The message must be a whole tBTA_PR_OBX_EVT, since the cast reads p_pkt behind the header.
// Clearing the field keeps a later action on the same message from freeing the packet again.
void free_pkt_of(BT_HDR* p_msg) {
  if (!p_msg) return;
  auto* m = reinterpret_cast<tBTA_PR_OBX_EVT*>(p_msg);
  if (m->p_pkt) GKI_freebuf(m->p_pkt);
  m->p_pkt = nullptr;
}

// Descriptor 0 counts as an open file and -1 means none, so this can be called whether or not a
// document is open.
void close_doc() {
  if (bta_pr_cb.fd >= 0) bta_fs_co_close(bta_pr_cb.fd, bta_pr_cb.app_id);
  bta_pr_cb.fd = -1;
}

const tBTA_PR_SVC& svc_in_use() { return bta_pr_cb.svc[std::min<uint8_t>(bta_pr_cb.svc_idx, BTA_PR_MAX_SVC - 1)]; }

// ---- object push ----

void pr_obx_cback(obx_handle handle, obx_api_evt event, uint8_t rsp_code, obx_evt_param param, obx_pkt* p_pkt);

// The first PUT: name, length and type of the document, no body.
bool send_first_put() {
  obx_pkt* p = OBX_HdrInit(bta_pr_cb.obx, kPutPktSize);
  if (!p) return false;
  const char* path = bta_pr_cb.p_path ? bta_pr_cb.p_path : "";
  const char* sep = std::strrchr(path, p_bta_fs_cfg->path_separator);
  // The printer gets the last part of the path: with '/' as separator, "/docs/a.pdf" gives
  // "a.pdf". A path that ends in the separator, or has none, is sent whole.
  OBX_AddUtf8NameHdr(p, sep && sep[1] ? sep + 1 : path);
  // The value 0xFFFFFFFF stands for a size that is not known, and then no length is announced.
  if (bta_pr_cb.doc_size != 0xFFFFFFFFu) OBX_AddLengthHdr(p, bta_pr_cb.doc_size);
  const char* type = bta_pr_cb.format == BTA_PR_OTHER_FMT ? bta_pr_cb.p_mime : bta_pr_mime_of(bta_pr_cb.format, bta_pr_cb.img_kind);
  // An image that is neither JPEG nor GIF has no type text, so the header is left out.
  if (type && *type) OBX_AddTypeHdr(p, type);
  bta_pr_cb.req_pending = 1;
  return OBX_PutReq(bta_pr_cb.obx, false, p) == OBX_SUCCESS;
}

// The next PUT: as much of the document as the packet takes.
bool send_next_put() {
  bta_pr_cb.p_pkt = OBX_HdrInit(bta_pr_cb.obx, kPutPktSize);
  if (!bta_pr_cb.p_pkt) return false;
  uint16_t room = 0;
  uint8_t* body = OBX_AddBodyStart(bta_pr_cb.p_pkt, &room);
  if (!body) return false;
  bta_pr_cb.body_room = room;
  bta_pr_cb.p_body = body;
  // While this is set a close has to wait, because the read may still write into the packet.
  bta_pr_cb.co_pending = 1;
  bta_fs_co_read(bta_pr_cb.fd, body, room, BTA_PR_CI_READ_EVT, 0, bta_pr_cb.app_id);
  return true;
}

// A GIF newer than the printer's version is not sent.
bool gif_version_ok(const uint8_t* p_data, uint16_t n) {
  if (bta_pr_cb.ver_checked || bta_pr_cb.format != BTA_PR_IMAGE_FMT || bta_pr_cb.img_kind != 1) return true;
  // Set before the comparison, so later blocks, which hold picture data and no signature, are not
  // tested.
  bta_pr_cb.ver_checked = 1;
  if (!bta_pr_cb.gif_ver[0] || n < 6 || std::memcmp(p_data, "GIF", 3) != 0) return true;
  for (int i = 0; i < 3 && bta_pr_cb.gif_ver[i]; ++i) {
    const int a = std::tolower(p_data[3 + i]), b = std::tolower(static_cast<unsigned char>(bta_pr_cb.gif_ver[i]));
    if (a != b) return a < b;
  }
  return true;
}

// CONTINUE counts as success here, so a caller for which it is no success, such as
// act_obx_conn_rsp, must handle it itself.
uint8_t obx_to_status(uint8_t rsp) {
  if (rsp == OBX_RSP_CONTINUE || rsp == OBX_RSP_OK) return BTA_PR_OK;
  if (rsp == OBX_RSP_UNAUTHORIZED) return BTA_PR_UNAUTHORIZED;
  if (rsp == OBX_RSP_FORBIDDEN) return BTA_PR_FORBIDDEN;
  return BTA_PR_FAIL;
}

// ---- actions ----

void act_start_client(BT_HDR* p_msg);

// Starts the shutdown of whichever path is in use; the close completes with a later event from
// that path. The order of the tests matters: basic printing and imaging end their own connections,
// and the OBEX handle is looked at only when neither applies.
void act_stop_client(BT_HDR*) {
  if (bta_pr_cb.bp_cb.job_id || svc_in_use().service_id == BTA_PR_SVC_BPP) {
    bta_bp_cancel_job(&bta_pr_cb.bp_cb);
    return;
  }
  if (bta_pr_cb.bic_handle != BTA_PR_NO_BIC && p_bta_pr_cfg->p_bi_action) {
    p_bta_pr_cfg->p_bi_action->deregister();
    return;
  }
  if (bta_pr_cb.obx) {
    OBX_DisconnectReq(bta_pr_cb.obx, nullptr);
    return;
  }
  // Nothing is connected and no search runs: the close completes at once
  // (a running search completes it with its result).
  if (!bta_pr_cb.p_db) bta_pr_run(BTA_PR_CLOSE_CMPL_EVT);
}

void act_send_authrsp(BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const tBTA_PR_API_AUTHRSP*>(p_msg);
  // With neither a password nor a user id there is nothing to answer with, and the challenge stays
  // open.
  if (!m->password_len && !m->userid_len) return;
  if (svc_in_use().service_id == BTA_PR_SVC_BIP && p_bta_pr_cfg->p_bi_action) {
    p_bta_pr_cfg->p_bi_action->auth_rsp(m);
    return;
  }
  if (svc_in_use().service_id == BTA_PR_SVC_BPP) {
    bta_bp_auth_rsp(m->password, m->password_len, m->userid_len ? m->userid : nullptr, m->userid_len);
    return;
  }
  OBX_AuthResponse(bta_pr_cb.obx, m->password, m->password_len, m->userid_len ? m->userid : nullptr, m->userid_len,
                   false);
}

void act_sdp_next(BT_HDR* p_msg) { bta_pr_sdp_next(p_msg); }

// Completes the packet that send_next_put began and sends it. With 8000 bytes of room, a document
// of 20000 bytes goes out as 8000, 8000 and 4000; left falls to 12000, 4000 and 0, and the third
// PUT is final. A document of unknown size ends with the end-of-file status instead.
void act_ci_read(BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const tBTA_FS_CI_READ_EVT*>(p_msg);
  bta_pr_cb.co_pending = 0;
  if (!bta_pr_cb.p_pkt) return;
  const uint8_t* body = bta_pr_cb.p_body;
  // The count is capped at the room offered, so a larger value from the file call-out cannot make
  // the body longer than its packet.
  const uint16_t n = std::min(m->num_read, bta_pr_cb.body_room);
  if (m->status != BTA_FS_CO_OK && m->status != BTA_FS_CO_EOF) {
    // The status must be stored before the close event runs, because that event can lead to the
    // report.
    bta_pr_cb.status = BTA_PR_FAIL;
    free_buf(reinterpret_cast<void**>(&bta_pr_cb.p_pkt));
    bta_pr_run(BTA_PR_API_CLOSE_EVT);
    return;
  }
  if (!gif_version_ok(body, n)) {
    bta_pr_cb.status = BTA_PR_FORBIDDEN;
    free_buf(reinterpret_cast<void**>(&bta_pr_cb.p_pkt));
    bta_pr_run(BTA_PR_API_CLOSE_EVT);
    return;
  }
  // The subtraction is limited to what is left, so a file that grew after it was opened cannot
  // wrap the counter.
  bta_pr_cb.left -= std::min<uint32_t>(n, bta_pr_cb.left);
  bta_pr_cb.body_off = static_cast<uint16_t>(bta_pr_cb.body_off + n);
  const bool last = m->status == BTA_FS_CO_EOF || bta_pr_cb.left == 0;
  OBX_AddBodyEnd(bta_pr_cb.p_pkt, nullptr, n, last);
  obx_pkt* p = bta_pr_cb.p_pkt;
  // The packet is handed over with the request, so the pointer is dropped first; otherwise
  // initialize would free a packet that OBEX may still hold.
  bta_pr_cb.p_pkt = nullptr;
  bta_pr_cb.req_pending = 1;
  if (OBX_PutReq(bta_pr_cb.obx, last, p) != OBX_SUCCESS) {
    // No answer can come for a PUT that was not sent: the print ends.
    bta_pr_cb.req_pending = 0;
    bta_pr_cb.status = BTA_PR_FAIL;
    bta_pr_run(BTA_PR_API_CLOSE_EVT);
    return;
  }
  // The report gives the document size and the bytes of this block, not a running total, and comes
  // before the printer has answered the PUT.
  bta_pr_progress pr{bta_pr_cb.doc_size, n};
  report(BTA_PR_PROGRESS_EVT, &pr);
}

void act_ci_open(BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const tBTA_FS_CI_OPEN_EVT*>(p_msg);
  bta_pr_cb.co_pending = 0;
  // A failed open and a first PUT that could not be sent both fall through to the same end,
  // BTA_PR_NO_DOC.
  if (m->status == BTA_FS_CO_OK && m->fd >= 0) {
    bta_pr_cb.fd = m->fd;
    bta_pr_cb.doc_size = m->file_size;
    bta_pr_cb.left = m->file_size;
    if (send_first_put()) return;
  }
  bta_pr_cb.status = BTA_PR_NO_DOC;
  bta_pr_run(BTA_PR_API_CLOSE_EVT);
}

// Runs in the wait-for-connection state, and the table has already moved on to the connected one.
// The document is opened only after the printer has accepted the connection, so a refused connect
// leaves no file to close.
void act_obx_conn_rsp(BT_HDR* p_msg) {
  auto* m = reinterpret_cast<tBTA_PR_OBX_EVT*>(p_msg);
  const uint8_t rsp = m->rsp_code;
  free_pkt_of(p_msg);
  if (rsp != OBX_RSP_OK) {
    // A refused connect ends the print with the printer's answer.
    bta_pr_cb.status = obx_to_status(rsp) == BTA_PR_OK ? BTA_PR_FAIL : obx_to_status(rsp);
    // The action overrides the state the table chose, so events that still arrive meet the closing
    // column.
    bta_pr_cb.state = BTA_PR_CLOSING_ST;
    OBX_DisconnectReq(bta_pr_cb.obx, nullptr);
    return;
  }
  bta_sys_conn_open(BTA_ID_PR, bta_pr_cb.app_id, bta_pr_cb.bd_addr);
  uint8_t svc = svc_in_use().service_id;
  report(BTA_PR_OPEN_EVT, &svc);
  bta_pr_cb.co_pending = 1;
  bta_fs_co_open(bta_pr_cb.p_path, BTA_FS_O_RDONLY, 0, BTA_PR_CI_OPEN_EVT, bta_pr_cb.app_id);
}

// If a file call-out is still running, nothing happens yet: its answer, arriving in the closing
// state, runs act_close_complete. Completing earlier would free the packet under a running read.
void act_close(BT_HDR*) {
  if (!bta_pr_cb.co_pending) bta_pr_run(BTA_PR_CLOSE_CMPL_EVT);
}

void act_obx_abort_rsp(BT_HDR* p_msg) {
  free_pkt_of(p_msg);
  OBX_DisconnectReq(bta_pr_cb.obx, nullptr);
}

// The first challenge of a request goes to the application, whose answer comes back through
// act_send_authrsp. The flag is cleared by initialize, so the next request may ask again.
void act_obx_password(BT_HDR* p_msg) {
  auto* m = reinterpret_cast<tBTA_PR_OBX_EVT*>(p_msg);
  if (bta_pr_cb.obx_auth_attempted) {
    // A second challenge: the answer given was refused. As basic printing
    // does, the print ends as not authorized instead of asking again (a
    // user that answers the same way would keep it going for ever).
    free_pkt_of(p_msg);
    APPL_TRACE_ERROR("Set to BTA_PR_UNAUTH");
    bta_pr_cb.status = BTA_PR_UNAUTH;
    bta_pr_cb.state = BTA_PR_CLOSING_ST;
    OBX_DisconnectReq(bta_pr_cb.obx, nullptr);
    return;
  }
  bta_pr_cb.obx_auth_attempted = 1;
  bta_pr_auth a{};
  uint8_t opts = 0;
  if (m->p_pkt) OBX_ReadChallenge(m->p_pkt, &a.realm_charset, &a.p_realm, &a.realm_len, &opts);
  // Bit 0 of the challenge options says that a user id is wanted besides the password.
  a.userid_required = opts & 0x01;
  report(BTA_PR_AUTH_EVT, &a);
  // Freed after the callback has returned, so the realm read from the packet can be used while the
  // callback runs.
  free_pkt_of(p_msg);
}

// The printer has not answered for the OBEX time-out: the print ends as
// failed instead of waiting for ever.
void act_obx_timeout(BT_HDR* p_msg) {
  free_pkt_of(p_msg);
  // A more exact reason stored earlier is kept.
  if (bta_pr_cb.status == BTA_PR_OK) bta_pr_cb.status = BTA_PR_FAIL;
  bta_pr_run(BTA_PR_API_CLOSE_EVT);
}

// CONTINUE asks for more of the document; any other answer, good or bad, ends the transfer. The
// answer is then passed on as BTA_PR_OBX_CMPL_EVT, for which the table runs act_trans_cmpl to set
// the status and act_stop_client to disconnect.
void act_obx_put_rsp(BT_HDR* p_msg) {
  auto* m = reinterpret_cast<tBTA_PR_OBX_EVT*>(p_msg);
  bta_pr_cb.req_pending = 0;
  const uint8_t rsp = m->rsp_code;
  free_pkt_of(p_msg);
  if (rsp == OBX_RSP_CONTINUE) {
    if (send_next_put()) return;
    bta_pr_cb.status = BTA_PR_FAIL;
    bta_pr_run(BTA_PR_API_CLOSE_EVT);
    return;
  }
  close_doc();
  // The copy is made after the packet was freed and its pointer cleared, so the second event
  // carries no packet.
  tBTA_PR_OBX_EVT done = *m;
  done.hdr.event = BTA_PR_OBX_CMPL_EVT;
  bta_pr_sm_execute(BTA_PR_OBX_CMPL_EVT, &done.hdr);
}

// The message must be null or a whole tBTA_PR_OBX_EVT, because the answer code lies behind the
// header. Null counts as a failure.
void act_trans_cmpl(BT_HDR* p_msg) {
  bta_pr_cb.status = p_msg ? obx_to_status(reinterpret_cast<tBTA_PR_OBX_EVT*>(p_msg)->rsp_code) : BTA_PR_FAIL;
}

void act_free_db(BT_HDR*) { free_buf(reinterpret_cast<void**>(&bta_pr_cb.p_db)); }
void act_ignore_obx(BT_HDR* p_msg) { free_pkt_of(p_msg); }
void act_find_service(BT_HDR* p_msg) {
  // A request that failed before its service list exists ends at once
  // with its one close event.
  if (bta_pr_cb.op == BTA_PR_OP_PRINT && bta_pr_cb.svc_count == 0) {
    // Going on to bta_pr_find_service would replace the status set by bta_pr_init_print, for
    // example BTA_PR_NO_DOC, with BTA_PR_NO_SERVICE.
    bta_pr_run(BTA_PR_SDP_FAIL_EVT);
    return;
  }
  bta_pr_find_service(p_msg);
}
void act_init_getcaps(BT_HDR* p_msg) { bta_pr_init_getcaps(p_msg); }
void act_init_print(BT_HDR* p_msg) { bta_pr_init_print(p_msg); }

// Releases what one request has gathered. The found list and the printer's format versions are
// left alone, because a later print to the same printer uses them in place of a new search.
void initialize() {
  free_buf(reinterpret_cast<void**>(&bta_pr_cb.p_pkt));
  close_doc();
  free_buf(reinterpret_cast<void**>(&bta_pr_cb.p_path));
  free_buf(reinterpret_cast<void**>(&bta_pr_cb.p_mime));
  free_buf(reinterpret_cast<void**>(&bta_pr_cb.p_other_fmts));
  free_buf(reinterpret_cast<void**>(&bta_pr_cb.p_bi));
  if (p_bta_pr_cfg->p_bi_action) p_bta_pr_cfg->p_bi_action->free_xml();
  bta_bp_free(&bta_pr_cb.bp_cb);
  // This overwrites the whole block, so bta_bp_free has to come first while its pointers are still
  // there.
  bta_pr_cb.bp_cb = tBTA_BP_CB{};
  bta_pr_cb.req_pending = 0;
  bta_pr_cb.format = 0;
  bta_pr_cb.img_kind = 0;
  bta_pr_cb.status = 0;
  bta_pr_cb.obx = 0;
  bta_pr_cb.first_read_done = 0;
  bta_pr_cb.obx_auth_attempted = 0;
  // A disable that arrived during a request takes effect here, after the buffers are gone. From
  // then on bta_pr_hdl_event drops messages until the next enable.
  if (bta_pr_cb.disable_pending) {
    bta_pr_cb.enabled = 0;
    bta_pr_cb.disable_pending = 0;
    bta_pr_run(BTA_PR_DISABLE_CMPL_EVT);
  }
}

void act_initialize(BT_HDR*) { initialize(); }

// Reached when a print request arrives while an earlier one is still waiting for its connection.
// An empty path is passed to the imaging side as null.
void act_snd_part(BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const tBTA_PR_API_PRINT*>(p_msg);
  if (p_bta_pr_cfg->p_bi_action) p_bta_pr_cfg->p_bi_action->snd_part(m->path[0] ? m->path : nullptr);
}

// The common end of queries and prints; the table has already gone back to idle. The report comes
// before initialize, since the capabilities it hands out are part of what initialize releases.
void act_close_complete(BT_HDR*) {
  if (bta_pr_cb.op == BTA_PR_OP_GETCAPS) {
    bta_pr_report_caps();
  } else if (bta_pr_cb.op == BTA_PR_OP_PRINT) {
    bta_pr_cb.co_pending = 0;
    bta_sys_conn_close(BTA_ID_PR, bta_pr_cb.app_id, bta_pr_cb.bd_addr);
    // The timer lies inside bp_cb, which initialize overwrites, so it has to be stopped while it
    // is still intact.
    bta_sys_stop_timer(&bta_pr_cb.bp_cb.job_timer);
    uint8_t status = bta_pr_cb.status;
    report(BTA_PR_CLOSE_EVT, &status);
  }
  initialize();
  bta_pr_cb.op = BTA_PR_OP_NONE;
}

void act_set_disable(BT_HDR*) { bta_pr_cb.disable_pending = 1; }

// ---- machine ----

using Action = void (*)(BT_HDR*);
// The values index bta_pr_action, so both lists must keep the same order. X lies one past the last
// action and means that nothing is to be done.
enum : uint8_t {
  START_CLIENT, STOP_CLIENT, INIT_GETCAPS, INIT_PRINT, SEND_AUTHRSP, SDP_NEXT, CI_READ, CI_OPEN, OBX_CONN_RSP,
  CLOSE, OBX_ABORT_RSP, OBX_PASSWORD, OBX_TIMEOUT, OBX_PUT_RSP, TRANS_CMPL, FREE_DB, IGNORE_OBX, FIND_SERVICE,
  INITIALIZE, SND_PART, CLOSE_COMPLETE, SET_DISABLE, NUM_ACTIONS, X = NUM_ACTIONS
};
// An entry missing at the end would compile and leave a null function pointer, so a new action
// must be added here and in the enumeration together.
constexpr Action bta_pr_action[NUM_ACTIONS] = {
    act_start_client, act_stop_client,  act_init_getcaps, act_init_print,  act_send_authrsp,   act_sdp_next,
    act_ci_read,      act_ci_open,      act_obx_conn_rsp, act_close,       act_obx_abort_rsp,  act_obx_password,
    act_obx_timeout,  act_obx_put_rsp,  act_trans_cmpl,   act_free_db,     act_ignore_obx,     act_find_service,
    act_initialize,   act_snd_part,     act_close_complete, act_set_disable};

// a1 runs before a2, and a2 is looked at only when a1 is not X, so a single action belongs in a1.
struct Row {
  uint8_t a1, a2, next;
};
// These are next states, and their values are also the column numbers of the table. Events that
// come too late are absorbed there: an SDP result in idle does nothing, and a PUT answer while
// closing just has its packet freed.
constexpr uint8_t I = BTA_PR_IDLE_ST, W = BTA_PR_W4_CONN_ST, C = BTA_PR_CONN_ST, Z = BTA_PR_CLOSING_ST;
// Rows 0xC00..0xC14; columns IDLE, W4_CONN, CONN, CLOSING.
constexpr Row bta_pr_st_tbl[21][4] = {
    /* DISABLE    */ {{SET_DISABLE, INITIALIZE, I}, {SET_DISABLE, STOP_CLIENT, Z}, {SET_DISABLE, STOP_CLIENT, Z}, {SET_DISABLE, X, Z}},
    /* CLOSE      */ {{X, X, I}, {STOP_CLIENT, X, Z}, {STOP_CLIENT, X, Z}, {X, X, Z}},
    /* GETCAPS    */ {{INIT_GETCAPS, FIND_SERVICE, W}, {X, X, Z}, {X, X, C}, {X, X, Z}},
    /* PRINT      */ {{INIT_PRINT, FIND_SERVICE, W}, {SND_PART, X, W}, {X, X, C}, {X, X, Z}},
    /* AUTHRSP    */ {{X, X, I}, {SEND_AUTHRSP, X, W}, {SEND_AUTHRSP, X, C}, {X, X, Z}},
    /* SDP_OK     */ {{X, X, I}, {FREE_DB, START_CLIENT, W}, {X, X, C}, {FREE_DB, CLOSE, Z}},
    /* SDP_NEXT   */ {{X, X, I}, {FREE_DB, SDP_NEXT, W}, {X, X, C}, {FREE_DB, CLOSE, Z}},
    /* SDP_FAIL   */ {{X, X, I}, {FREE_DB, CLOSE_COMPLETE, I}, {X, X, C}, {FREE_DB, CLOSE, Z}},
    /* CI_READ    */ {{X, X, I}, {X, X, W}, {CI_READ, X, C}, {CLOSE_COMPLETE, X, I}},
    /* CI_OPEN    */ {{X, X, I}, {X, X, W}, {CI_OPEN, X, C}, {CLOSE_COMPLETE, X, I}},
    /* CONN_RSP   */ {{IGNORE_OBX, X, I}, {OBX_CONN_RSP, X, C}, {IGNORE_OBX, X, C}, {STOP_CLIENT, X, Z}},
    /* ABORT_RSP  */ {{IGNORE_OBX, X, I}, {IGNORE_OBX, X, W}, {IGNORE_OBX, X, C}, {OBX_ABORT_RSP, X, Z}},
    /* TOUT       */ {{IGNORE_OBX, X, I}, {OBX_TIMEOUT, X, W}, {OBX_TIMEOUT, X, C}, {IGNORE_OBX, X, Z}},
    /* PASSWORD   */ {{IGNORE_OBX, X, I}, {OBX_PASSWORD, X, W}, {OBX_PASSWORD, X, C}, {IGNORE_OBX, X, Z}},
    /* OBX_CLOSE  */ {{IGNORE_OBX, X, I}, {CLOSE, X, Z}, {CLOSE, X, Z}, {CLOSE, X, Z}},
    /* PUT_RSP    */ {{IGNORE_OBX, X, I}, {IGNORE_OBX, X, W}, {OBX_PUT_RSP, X, C}, {IGNORE_OBX, X, Z}},
    /* OBX_CMPL   */ {{X, X, I}, {TRANS_CMPL, STOP_CLIENT, Z}, {TRANS_CMPL, STOP_CLIENT, Z}, {X, X, Z}},
    /* CLOSE_CMPL */ {{X, X, I}, {CLOSE_COMPLETE, X, I}, {CLOSE_COMPLETE, X, I}, {CLOSE_COMPLETE, X, I}},
    /* DIS_CMPL   */ {{X, X, I}, {X, X, I}, {X, X, I}, {X, X, I}},
    /* BP_ACTIVE  */ {{X, X, C}, {X, X, C}, {X, X, C}, {X, X, Z}},
    /* BP_INACT   */ {{X, X, I}, {X, X, C}, {X, X, C}, {X, X, I}},
};

// ---- OBEX callback ----

const char* obx_event_name(obx_api_evt e) {
  switch (e) {
    case OBX_CONNECT_RSP_EVT: return "OBX_CONNECT_RSP_EVT";
    case OBX_DISCONNECT_RSP_EVT: return "OBX_DISCONNECT_RSP_EVT";
    case OBX_PUT_RSP_EVT: return "OBX_PUT_RSP_EVT";
    case OBX_GET_RSP_EVT: return "OBX_GET_RSP_EVT";
    case OBX_SETPATH_RSP_EVT: return "OBX_SETPATH_RSP_EVT";
    case OBX_ABORT_RSP_EVT: return "OBX_ABORT_RSP_EVT";
    case OBX_CLOSE_IND_EVT: return "OBX_CLOSE_IND_EVT";
    case OBX_TIMEOUT_EVT: return "OBX_TIMEOUT_EVT";
    case OBX_PASSWORD_EVT: return "OBX_PASSWORD_EVT";
    default: return "unknown OBX event code";
  }
}

// Only turns the OBEX event into a message, so the actions run later from bta_pr_hdl_event and not
// inside the OBEX call. The packet travels with the message and is released by the action that
// handles it.
void pr_obx_cback(obx_handle handle, obx_api_evt event, uint8_t rsp_code, obx_evt_param param, obx_pkt* p_pkt) {
  APPL_TRACE_DEBUG("OBX Event Callback: obx_event [%s]", obx_event_name(event));
  // The disconnect answer has no event of its own and stays at 0; closing goes on with
  // OBX_CLOSE_IND_EVT.
  uint16_t evt = 0;
  switch (event) {
    case OBX_CONNECT_RSP_EVT: evt = BTA_PR_OBX_CONN_RSP_EVT; break;
    case OBX_ABORT_RSP_EVT: evt = BTA_PR_OBX_ABORT_RSP_EVT; break;
    case OBX_CLOSE_IND_EVT: evt = BTA_PR_OBX_CLOSE_EVT; break;
    case OBX_PASSWORD_EVT: evt = BTA_PR_OBX_PASSWORD_EVT; break;
    case OBX_PUT_RSP_EVT: evt = BTA_PR_OBX_PUT_RSP_EVT; break;
    case OBX_TIMEOUT_EVT: evt = BTA_PR_OBX_TOUT_EVT; break;
    default: break;
  }
  obx_post_evt_msg<tBTA_PR_OBX_EVT>(bta_sys_sendmsg, evt, handle, event, rsp_code, param, p_pkt);
}

// Runs for a print once a service was found. Basic printing and imaging take over with the channel
// number; object push makes its connection here, and act_obx_conn_rsp carries on.
void act_start_client(BT_HDR* p_msg) {
  const auto* r = reinterpret_cast<const tBTA_PR_SDP_RESULT*>(p_msg);
  const uint8_t svc = svc_in_use().service_id;
  if (svc == BTA_PR_SVC_BPP) {
    APPL_TRACE_DEBUG("registering to BTA BP");
    bta_pr_cb.scn = r->scn;
    tBTA_BP_START st{};
    std::memcpy(st.bd_addr, bta_pr_cb.bd_addr, BD_ADDR_LEN);
    st.sec_mask = bta_pr_cb.sec_mask;
    st.scn = r->scn;
    st.app_id = bta_pr_cb.app_id;
    bta_bp_start_sender(&bta_pr_cb.bp_cb, &st);
    return;
  }
  if (svc == BTA_PR_SVC_BIP) {
    APPL_TRACE_DEBUG("registering to BTA BI");
    bta_pr_cb.scn = r->scn;
    if (p_bta_pr_cfg->p_bi_action) p_bta_pr_cfg->p_bi_action->reg(r);
    return;
  }
  // Object push.
  tBTA_PR_FOUND& f = bta_pr_cb.found[0];
  // Storing the result as the one found entry lets the next print to this address skip the search.
  // It replaces the list of an earlier query.
  std::memcpy(f.bd_addr, bta_pr_cb.bd_addr, BD_ADDR_LEN);
  f.service_id = svc;
  f.scn = r->scn;
  f.formats = r->formats;
  bta_pr_cb.found_count = 1;
  obx_pkt* p = OBX_HdrInit(0, kPktSize);
  if (!p) {
    // The status is still BTA_PR_FAIL from bta_pr_init_print, so the close reports a failure.
    bta_pr_run(BTA_PR_CLOSE_CMPL_EVT);
    return;
  }
  // The security level is set before the connect request, so that it covers the connection about
  // to be made.
  GOEP_SetSecurityLevel(true, "BTA_PR", kSecServiceId, bta_pr_cb.sec_mask, r->scn);
  if (OBX_ConnectReq(bta_pr_cb.bd_addr, r->scn, kPktSize, pr_obx_cback, &bta_pr_cb.obx, p) != OBX_SUCCESS) {
    bta_pr_cb.status = BTA_PR_FAIL;
    bta_pr_run(BTA_PR_CLOSE_CMPL_EVT);
  }
}

}  // namespace

// Actions may call back into this function through bta_pr_run, and a2 still runs after such a
// nested call. A print of a missing document shows it: idle becomes waiting, bta_pr_init_print
// returns with no services, and act_find_service runs the SDP failure event, which leads back to
// idle before the outer call ends.
void bta_pr_sm_execute(uint16_t event, BT_HDR* p_msg) {
  const unsigned row = event - BTA_PR_API_DISABLE_EVT;
  if (row >= 21) return;
  const uint8_t state = bta_pr_cb.state;
  APPL_TRACE_DEBUG("BTA_PR Event Handler: State 0x%02x [%s], Event [%s]", state, state_name(state), event_name(event));
  const Row& r = bta_pr_st_tbl[row][state & 3];
  // The state is written before the actions run; written afterwards, it would undo a change made
  // by a nested event or by an action itself.
  bta_pr_cb.state = r.next;
  if (state != r.next)
    APPL_TRACE_DEBUG("BTA_PR State Change: [%s] -> [%s] after Event [%s]", state_name(state), state_name(r.next),
                     event_name(event));
  if (r.a1 == X) return;
  bta_pr_action[r.a1](p_msg);
  if (r.a2 != X) bta_pr_action[r.a2](p_msg);
}

// Runs an event at once, without the message queue. It passes a bare header, so it suits only
// events whose actions read nothing behind the header, such as the close and SDP failure events.
void bta_pr_run(uint16_t event) {
  BT_HDR hdr{};
  hdr.event = event;
  bta_pr_sm_execute(event, &hdr);
}

BOOLEAN bta_pr_hdl_event(BT_HDR* p_msg) {
  if (p_msg->event == BTA_PR_API_ENABLE_EVT) {
    const auto* m = reinterpret_cast<const tBTA_PR_API_ENABLE*>(p_msg);
    // A second enable is just confirmed; the callback, security mask and application id of the
    // first stay in force.
    if (bta_pr_cb.enabled) {
      if (bta_pr_cb.p_cback) bta_pr_cb.p_cback(BTA_PR_ENABLE_EVT, nullptr);
      return TRUE;
    }
    APPL_TRACE_DEBUG("BTA_PR enabled.");
    std::memset(&bta_pr_cb, 0, sizeof(bta_pr_cb));
    // These fields cannot stay zero after the memset: fd needs -1 because 0 is a usable
    // descriptor, and the imaging handle has its own value for none.
    bta_pr_cb.bic_handle = BTA_PR_NO_BIC;
    bta_pr_cb.p_cback = m->p_cback;
    bta_pr_cb.sec_mask = m->sec_mask;
    bta_pr_cb.app_id = m->app_id;
    bta_pr_cb.fd = -1;
    bta_pr_cb.enabled = 1;
    if (bta_pr_cb.p_cback) bta_pr_cb.p_cback(BTA_PR_ENABLE_EVT, nullptr);
    return TRUE;
  }
  if (!bta_pr_cb.enabled) {
    // Messages in this range carry an OBEX packet, which would be lost if the message were simply
    // dropped.
    if (p_msg->event >= BTA_PR_OBX_CONN_RSP_EVT && p_msg->event <= BTA_PR_OBX_PUT_RSP_EVT) free_pkt_of(p_msg);
    return TRUE;
  }
  // Basic printing events bypass the table and change the state only through events that the job
  // code raises itself.
  if (p_msg->event >= BTA_PR_BP_CANCEL_STATUS_EVT && p_msg->event <= BTA_PR_BP_JOB_TIMER_EVT) {
    bta_bp_handle_evt(p_msg);
    return TRUE;
  }
  bta_pr_sm_execute(p_msg->event, p_msg);
  return TRUE;
}
