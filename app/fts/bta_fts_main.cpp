// File-transfer server: the module frame. Enable and disable, the OBEX
// server callback that turns OBEX events into messages, the five-state
// machine, connection, authentication, abort and close handling, and the
// power-manager notices.
#include <cstring>

#include "app/ft/bta_ft_cfg.h"
#include "app/fts/bta_fts_int.h"
#include "app/sys/utl.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_sec.h"
#include "stack/goep/goep_api.h"
#include "stack/obex/obx_msg.h"
#include "stack/sdp/sdp_api.h"

// Runs the file server from enable to disable, with one OBEX session at a time in between. The
// OBEX callback turns stack events into messages; bta_fts_hdl_event takes these together with API
// requests and file-system answers, and the state tables pick an action and the next state from
// the low byte of the event. The actions share this control block and may feed a follow-up event
// back into bta_fts_sm_execute, which is how close and disable finish. Enable has to come first,
// since the idle state has no table. While a file-system call-out is outstanding, the final
// cleanup waits.
tBTA_FTS_CB bta_fts_cb;

namespace {
constexpr uint16_t kRfcommPsm = 0x0003;  // RFCOMM over L2CAP
}  // namespace

namespace {

using tBTA_FTS_ACTION = void (*)(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);

// Indexes into bta_fts_action, so both must keep the same order. BTA_FTS_IGNORE comes last: it
// equals the number of functions and has none of its own.
enum : uint8_t {
  BTA_FTS_API_DISABLE,
  BTA_FTS_API_AUTHRSP,
  BTA_FTS_API_ACCESSRSP,
  BTA_FTS_API_CLOSE,
  BTA_FTS_CI_WRITE,
  BTA_FTS_CI_READ,
  BTA_FTS_CI_OPEN,
  BTA_FTS_CI_DIRENTRY,
  BTA_FTS_OBX_CONNECT,
  BTA_FTS_OBX_DISC,
  BTA_FTS_OBX_CLOSE,
  BTA_FTS_OBX_ABORT,
  BTA_FTS_OBX_PASSWORD,
  BTA_FTS_OBX_PUT,
  BTA_FTS_OBX_GET,
  BTA_FTS_OBX_SETPATH,
  BTA_FTS_APPL_TOUT,
  BTA_FTS_CONN_ERR_RSP,
  BTA_FTS_DISC_ERR_RSP,
  BTA_FTS_GASP_ERR_RSP,
  BTA_FTS_CLOSE_COMPLETE,
  BTA_FTS_DISABLE_CMPL,
  BTA_FTS_IGNORE,
};

constexpr tBTA_FTS_ACTION bta_fts_action[] = {
    bta_fts_api_disable,  bta_fts_api_authrsp, bta_fts_api_accessrsp, bta_fts_api_close,   bta_fts_ci_write,
    bta_fts_ci_read,      bta_fts_ci_open,     bta_fts_ci_direntry,   bta_fts_obx_connect, bta_fts_obx_disc,
    bta_fts_obx_close,    bta_fts_obx_abort,   bta_fts_obx_password,  bta_fts_obx_put,     bta_fts_obx_get,
    bta_fts_obx_setpath,  bta_fts_appl_tout,   bta_fts_conn_err_rsp,  bta_fts_disc_err_rsp, bta_fts_gasp_err_rsp,
    bta_fts_close_complete, bta_fts_disable_cmpl,
};
// Catches a missing or extra entry, but not two swapped ones.
static_assert(sizeof(bta_fts_action) / sizeof(bta_fts_action[0]) == BTA_FTS_IGNORE);

struct tBTA_FTS_ROW {
  uint8_t action;
  uint8_t next_state;
};
using tBTA_FTS_ST_TBL = tBTA_FTS_ROW[BTA_FTS_NUM_ROWS];

constexpr uint8_t L = BTA_FTS_LISTEN_ST, A = BTA_FTS_W4_AUTH_ST, C = BTA_FTS_CONN_ST, X = BTA_FTS_CLOSING_ST,
                  I = BTA_FTS_IDLE_ST;
constexpr uint8_t IG = BTA_FTS_IGNORE;

// A password request leads to W4_AUTH and a connect to CONN. Put, get and setpath need a session,
// so here they are dropped and their packets freed.
constexpr tBTA_FTS_ST_TBL bta_fts_st_listen = {
    {BTA_FTS_API_DISABLE, L}, {IG, L}, {IG, L}, {BTA_FTS_API_CLOSE, L}, {IG, L}, {IG, L}, {IG, L}, {IG, L},
    {BTA_FTS_OBX_CONNECT, C}, {IG, L}, {IG, L}, {BTA_FTS_OBX_PASSWORD, A}, {IG, L}, {IG, L}, {IG, L}, {IG, L},
    {IG, L}, {IG, L}, {IG, L}, {IG, L}, {BTA_FTS_DISABLE_CMPL, I},
};
// The application's answer leads back to LISTEN, not on to CONN: the connect event that follows an
// accepted password is handled there by bta_fts_obx_connect.
constexpr tBTA_FTS_ST_TBL bta_fts_st_w4_auth = {
    {BTA_FTS_API_DISABLE, A}, {BTA_FTS_API_AUTHRSP, L}, {IG, A}, {BTA_FTS_API_CLOSE, X}, {IG, A}, {IG, A},
    {IG, A}, {IG, A}, {BTA_FTS_CONN_ERR_RSP, A}, {BTA_FTS_OBX_DISC, A}, {IG, A}, {IG, A},
    {BTA_FTS_OBX_CLOSE, X}, {IG, A}, {IG, A}, {IG, A}, {BTA_FTS_APPL_TOUT, A}, {IG, A}, {IG, A}, {IG, A},
    {BTA_FTS_DISABLE_CMPL, I},
};
// Rows in event order: 0x800 .. 0x814.
constexpr tBTA_FTS_ST_TBL bta_fts_st_connected = {
    {BTA_FTS_API_DISABLE, C},   {IG, C},
    {BTA_FTS_API_ACCESSRSP, C}, {BTA_FTS_API_CLOSE, X},
    {BTA_FTS_CI_WRITE, C},      {BTA_FTS_CI_READ, C},
    {BTA_FTS_CI_OPEN, C},       {BTA_FTS_CI_DIRENTRY, C},
    {BTA_FTS_CONN_ERR_RSP, C},  {BTA_FTS_OBX_DISC, X},
    {BTA_FTS_OBX_ABORT, C},     {IG, A},
    {BTA_FTS_OBX_CLOSE, X},     {BTA_FTS_OBX_PUT, C},
    {BTA_FTS_OBX_GET, C},       {BTA_FTS_OBX_SETPATH, C},
    {BTA_FTS_APPL_TOUT, L},     {IG, C},
    {BTA_FTS_GASP_ERR_RSP, C},  {IG, C},
    {BTA_FTS_DISABLE_CMPL, I},
};
// The four file-system answers (rows 4 to 7) end in bta_fts_close_complete: whatever the call-out
// returned, its answer marks the moment when the session can be cleaned up.
constexpr tBTA_FTS_ST_TBL bta_fts_st_closing = {
    {BTA_FTS_API_DISABLE, X},    {IG, X},
    {IG, X},                     {IG, X},
    {BTA_FTS_CLOSE_COMPLETE, L}, {BTA_FTS_CLOSE_COMPLETE, L},
    {BTA_FTS_CLOSE_COMPLETE, L}, {BTA_FTS_CLOSE_COMPLETE, L},
    {BTA_FTS_CONN_ERR_RSP, X},   {IG, X},
    {BTA_FTS_OBX_ABORT, X},      {IG, X},
    {BTA_FTS_OBX_CLOSE, X},      {IG, X},
    {IG, X},                     {IG, X},
    {IG, X},                     {BTA_FTS_DISC_ERR_RSP, C},
    {BTA_FTS_GASP_ERR_RSP, X},   {BTA_FTS_CLOSE_COMPLETE, L},
    {BTA_FTS_DISABLE_CMPL, I},
};

// Indexed by state; IDLE ignores everything.
constexpr const tBTA_FTS_ST_TBL* bta_fts_st_tbl[] = {nullptr, &bta_fts_st_listen, &bta_fts_st_w4_auth,
                                                     &bta_fts_st_connected, &bta_fts_st_closing};

constexpr const char* bta_fts_state_name[] = {"IDLE", "LISTEN", "W4_AUTH", "CONNECTED", "CLOSING"};

// Reports changes only; pm_idle remembers the last notice. After a connect it is FALSE and no
// operation runs, so idle is reported; once obx_oper leaves FTS_OP_NONE, a single busy notice
// follows. LISTEN clears the flag without a notice, ready for the next session.
void bta_fts_pm_notice(tBTA_FTS_CB* p_cb) {
  if (p_cb->state == BTA_FTS_CONN_ST) {
    const bool busy = p_cb->obx_oper != FTS_OP_NONE;
    if (!p_cb->pm_idle && !busy) {
      APPL_TRACE_DEBUG("BTA FTS informs DM/PM idle state");
      bta_sys_idle(BTA_ID_FTS, p_cb->app_id, p_cb->bd_addr);
      p_cb->pm_idle = TRUE;
    } else if (p_cb->pm_idle && busy) {
      APPL_TRACE_DEBUG("BTA FTS informs DM/PM busy state");
      bta_sys_busy(BTA_ID_FTS, p_cb->app_id, p_cb->bd_addr);
      p_cb->pm_idle = FALSE;
    }
  } else if (p_cb->state == BTA_FTS_LISTEN_ST) {
    p_cb->pm_idle = FALSE;
  }
}

void bta_fts_report(tBTA_FTS_CB* p_cb, tBTA_FTS_EVT event, tBTA_FTS* p_data) {
  if (p_cb->p_cback != nullptr) p_cb->p_cback(event, p_data);
}

}  // namespace

// ---------------------------------------------------------------------------
// State machine

void bta_fts_discard_data(uint16_t event, tBTA_FTS_DATA* p_data) {
  // Events 0x0808 to 0x080F carry an OBEX packet. The range is tested first because other events
  // may come with a null p_data. Clearing the pointer keeps a second discard from freeing the
  // packet twice.
  if (event >= BTA_FTS_OBX_CONN_EVT && event <= BTA_FTS_OBX_SETPATH_EVT && p_data->obx_evt.p_pkt != nullptr) {
    GKI_freebuf(p_data->obx_evt.p_pkt);
    p_data->obx_evt.p_pkt = nullptr;
  }
}

// Looks up what bta_fts_sm_execute would do, without running it or touching the control block.
// IDLE has no table and gives false, which leaves *p_step unwritten.
bool bta_fts_sm_step(uint8_t state, uint16_t event, tBTA_FTS_SM_STEP* p_step) {
  const uint8_t row = static_cast<uint8_t>(event & 0x00FF);
  if (state >= sizeof(bta_fts_st_tbl) / sizeof(bta_fts_st_tbl[0]) || row >= BTA_FTS_NUM_ROWS ||
      bta_fts_st_tbl[state] == nullptr)
    return false;
  const tBTA_FTS_ROW& r = (*bta_fts_st_tbl[state])[row];
  p_step->action = r.action != BTA_FTS_IGNORE ? bta_fts_action[r.action] : nullptr;
  p_step->next = r.next_state;
  return true;
}

void bta_fts_sm_execute(tBTA_FTS_CB* p_cb, uint16_t event, tBTA_FTS_DATA* p_data) {
  // The low byte is the table row: a put, 0x080D, is row 13. The enable event, 0x0815, would be
  // row 21, just past the last one.
  const uint8_t row = static_cast<uint8_t>(event & 0x00FF);
  if (p_cb->state >= sizeof(bta_fts_st_tbl) / sizeof(bta_fts_st_tbl[0]) || row >= BTA_FTS_NUM_ROWS ||
      bta_fts_st_tbl[p_cb->state] == nullptr) {
    bta_fts_discard_data(event, p_data);
    return;
  }
  const tBTA_FTS_ROW& r = (*bta_fts_st_tbl[p_cb->state])[row];
  APPL_TRACE_EVENT("FTS Event 0x%04x in state %s", event, bta_fts_state_name[p_cb->state]);
  // Stored before the action runs, because actions can call this function again. When the link
  // closes in CONN, the state becomes CLOSING, bta_fts_obx_close raises BTA_FTS_CLOSE_CMPL_EVT and
  // that nested call sets LISTEN; storing afterwards would put CLOSING back over it.
  p_cb->state = r.next_state;
  if (r.action != BTA_FTS_IGNORE)
    bta_fts_action[r.action](p_cb, p_data);
  else
    bta_fts_discard_data(event, p_data);
}

BOOLEAN bta_fts_hdl_event(BT_HDR* p_msg) {
  tBTA_FTS_CB* p_cb = &bta_fts_cb;
  auto* p_data = reinterpret_cast<tBTA_FTS_DATA*>(p_msg);
  if (p_msg->event == BTA_FTS_API_ENABLE_EVT) {
    bta_fts_enable(p_cb, &p_data->api_enable);
  } else {
    bta_fts_sm_execute(p_cb, p_msg->event, p_data);
    // Comes after the state machine, so the notice reflects the state and operation that the event
    // left behind.
    bta_fts_pm_notice(p_cb);
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// OBEX server callback (stack task): each event becomes a message.

void bta_fts_obx_cback(obx_handle handle, obx_api_evt event, obx_evt_param param, obx_pkt* p_pkt) {
  uint16_t evt = 0;
  switch (event) {
    case OBX_CONNECT_REQ_EVT: evt = BTA_FTS_OBX_CONN_EVT; break;
    case OBX_DISCONNECT_REQ_EVT: evt = BTA_FTS_OBX_DISC_EVT; break;
    case OBX_PUT_REQ_EVT: evt = BTA_FTS_OBX_PUT_EVT; break;
    case OBX_GET_REQ_EVT: evt = BTA_FTS_OBX_GET_EVT; break;
    case OBX_SETPATH_REQ_EVT: evt = BTA_FTS_OBX_SETPATH_EVT; break;
    case OBX_ABORT_REQ_EVT: evt = BTA_FTS_OBX_ABORT_EVT; break;
    case OBX_CLOSE_IND_EVT: evt = BTA_FTS_OBX_CLOSE_EVT; break;
    case OBX_PASSWORD_EVT: evt = BTA_FTS_OBX_PASSWORD_EVT; break;
    case OBX_TIMEOUT_EVT: break;  // no message; its packet is freed
    // An unrecognised event with a packet travels as a disconnect; bta_fts_obx_disc tells it apart
    // by the original event code kept in the message. In CONN it therefore also moves the machine
    // to CLOSING. Without a packet, evt stays 0.
    default:
      if (p_pkt != nullptr) evt = BTA_FTS_OBX_DISC_EVT;  // answered as a bad request
      break;
  }
  obx_post_evt_msg<tBTA_FTS_OBX_EVT>(bta_sys_sendmsg, evt, handle, event, 0, param, p_pkt);
}

// ---------------------------------------------------------------------------
// Enable and service record

void bta_fts_sdp_register(tBTA_FTS_CB* p_cb, const char* p_service_name) {
  static constexpr uint16_t kClass[] = {BTA_FTS_UUID};
  // Version 1.2 is advertised together with the PSM attribute added below, version 1.0 without it.
  const uint16_t version = p_bta_ft_cfg->ver_flag ? 0x0102 : 0x0100;
  if (GOEP_Register(p_service_name, &p_cb->sdp_handle, p_cb->scn, 1, kClass, BTA_FTS_UUID, version) !=
      GOEP_SUCCESS) {
    return;
  }
  if (p_bta_ft_cfg->ver_flag) {
    // SDP integers go high byte first: 0x1234 would become 0x12, 0x34.
    const uint8_t psm[2] = {static_cast<uint8_t>(p_cb->psm >> 8), static_cast<uint8_t>(p_cb->psm)};
    SDP_AddAttribute(p_cb->sdp_handle, 0x0200, UINT_DESC_TYPE, 2, psm);
  }
  bta_sys_add_uuid(BTA_FTS_UUID);
  APPL_TRACE_DEBUG("FTS:  SDP Registered (handle 0x%08x)", p_cb->sdp_handle);
}

// Takes path storage and a channel number, sets the security level, starts the OBEX server and
// publishes the service record. Expects a disabled server, because clearing the block forgets the
// buffers and handles of an earlier enable.
void bta_fts_enable(tBTA_FTS_CB* p_cb, tBTA_FTS_API_ENABLE* p_data) {
  std::memset(p_cb, 0, sizeof(*p_cb));
  // The zero left by the clear would pass for an open file in bta_fts_disable_cmpl, which tests fd
  // >= 0.
  p_cb->fd = BTA_FS_INVALID_FD;
  p_cb->file_length = BTA_FTS_LEN_UNKNOWN;
  tBTA_FTS evt_data{};
  evt_data.enable.status = BTA_FAILURE;
  const uint16_t path_size = static_cast<uint16_t>(p_bta_fs_cfg->max_path_len + 1);
  // One buffer holds both paths: with a max_path_len of 294, each half has 295 bytes and the
  // working folder starts at offset 295. Freeing p_rootpath therefore frees p_workdir too.
  auto* p_buf = static_cast<char*>(GKI_getbuf(2u * path_size));
  if (p_buf == nullptr) {
    APPL_TRACE_ERROR("Not enough Resources to run FTP Server");
  } else {
    p_cb->p_rootpath = p_buf;
    p_cb->p_workdir = p_buf + path_size;
    p_cb->p_cback = p_data->p_cback;
    p_cb->app_id = p_data->app_id;
    p_cb->auth = p_data->auth_enabled;
    p_cb->scn = BTM_AllocateSCN();
    // strncpy writes no terminator when a path fills max_path_len characters; the zeroed last byte
    // of each half supplies it, also for the copy made at connect.
    std::memset(p_buf, 0, 2u * path_size);
    std::strncpy(p_cb->p_rootpath, p_data->root_path, p_bta_fs_cfg->max_path_len);
    std::strncpy(p_cb->p_workdir, p_data->root_path, p_bta_fs_cfg->max_path_len);

    // Done before the server starts, so the level is in place for the first connection on this
    // channel.
    BTM_SetSecurityLevel(FALSE, p_data->servicename, BTA_FTS_SEC_SERVICE_ID, p_data->sec_mask, kRfcommPsm,
                         BTM_SEC_PROTO_RFCOMM, p_cb->scn);

    static constexpr obx_target kTarget = [] {
      obx_target t{};
      t.len = sizeof(BTA_FTS_FOLDER_BROWSING_TARGET);
      for (size_t i = 0; i < sizeof(BTA_FTS_FOLDER_BROWSING_TARGET); ++i) t.target[i] = BTA_FTS_FOLDER_BROWSING_TARGET[i];
      return t;
    }();
    obx_sr_start_rec start{};
    start.p_target = &kTarget;
    start.p_cback = bta_fts_obx_cback;
    start.mtu = BTA_FTS_MAX_PKT;
    start.scn = p_cb->scn;
    start.authenticate = p_cb->auth;
    start.auth_option = p_bta_ft_cfg->userid_req ? 1 : 0;
    start.realm_charset = p_bta_ft_cfg->realm_charset;
    start.p_realm = p_data->realm;
    start.realm_len = p_data->realm_len;
    // The control block has room for one peer, one open file and one operation.
    start.max_sessions = 1;
    start.get_option = 0;
    const uint8_t status = OBX_StartServer(&start, &p_cb->obx_handle);
    if (status != OBX_SUCCESS) {
      APPL_TRACE_ERROR("OBX_StartServer returns error (%d)", status);
    } else {
      bta_fts_sdp_register(p_cb, p_data->servicename);
      p_cb->state = BTA_FTS_LISTEN_ST;
      tUTL_COD cod{};
      cod.service = BTA_FTS_COD_OBJ_TRANSFER;
      utl_set_device_class(&cod, BTA_UTL_SET_COD_SERVICE_CLASS);
      evt_data.enable.status = BTA_SUCCESS;
    }
  }
  // IDLE here means the server did not start. A null p_rootpath means the buffer itself was
  // refused, so there is nothing to give back.
  if (p_cb->state == BTA_FTS_IDLE_ST && p_cb->p_rootpath != nullptr) {
    // Nothing listens: give back what the enable took.
    BTM_SecClrService(BTA_FTS_SEC_SERVICE_ID);
    if (p_cb->scn != 0) BTM_FreeSCN(p_cb->scn);
    p_cb->scn = 0;
    GKI_freebuf(p_cb->p_rootpath);
    p_cb->p_rootpath = p_cb->p_workdir = nullptr;
  }
  // Reported in every case; the record says whether the server listens.
  if (p_data->p_cback != nullptr) p_data->p_cback(BTA_FTS_ENABLE_EVT, &evt_data);
}

// ---------------------------------------------------------------------------
// Connection actions

void bta_fts_obx_connect(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  tBTA_FTS_OBX_EVT* p_evt = &p_data->obx_evt;
  p_cb->peer_mtu = p_evt->param.conn.mtu;
  // Kept for the session, because the power notices and bta_fts_close_complete need the address
  // after this message is gone.
  bdcpy(p_cb->bd_addr, p_evt->param.conn.peer_addr);
  APPL_TRACE_DEBUG("FTS Connect: peer mtu 0x%04x handle:0x%x", p_cb->peer_mtu, p_evt->handle);
  OBX_ConnectRsp(p_evt->handle, OBX_RSP_OK, nullptr);
  // A new session starts at the root, even if the previous peer had moved into a subfolder.
  std::strncpy(p_cb->p_workdir, p_cb->p_rootpath, p_bta_fs_cfg->max_path_len);
  bta_fs_co_setdir(p_cb->p_workdir, p_cb->app_id);
  bta_sys_conn_open(BTA_ID_FTS, p_cb->app_id, p_cb->bd_addr);
  tBTA_FTS evt_data{};
  bdcpy(evt_data.bd_addr, p_cb->bd_addr);
  bta_fts_report(p_cb, BTA_FTS_OPEN_EVT, &evt_data);
  bta_fts_discard_data(p_evt->hdr.event, p_data);
}

void bta_fts_obx_password(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  tBTA_FTS evt_data{};
  bool challenged = false;
  uint8_t option = 0;
  const uint8_t* p_userid = nullptr;
  uint8_t userid_len = 0;
  OBX_ReadAuthParams(p_data->obx_evt.p_pkt, &p_userid, &userid_len, &challenged, &option);
  evt_data.auth.p_userid = p_userid;
  evt_data.auth.userid_len = userid_len;
  // The option bit counts only together with a challenge: option 0x01 without one gives FALSE.
  evt_data.auth.userid_required = (challenged && (option & 0x01)) ? TRUE : FALSE;
  bta_fts_report(p_cb, BTA_FTS_AUTH_EVT, &evt_data);
  // Freed after the callback, since the user id handed to the application was read from this
  // packet.
  bta_fts_discard_data(p_data->hdr.event, p_data);
}

void bta_fts_api_authrsp(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  const tBTA_FTS_API_AUTHRSP& r = p_data->auth_rsp;
  // A zero length is passed as a null pointer, which marks the password or user id as absent.
  OBX_Password(p_cb->obx_handle, r.key_len ? r.key : nullptr, r.key_len, r.userid_len ? r.userid : nullptr,
               r.userid_len);
}

void bta_fts_obx_disc(tBTA_FTS_CB*, tBTA_FTS_DATA* p_data) {
  tBTA_FTS_OBX_EVT* p_evt = &p_data->obx_evt;
  // OK is kept for a real disconnect; other events routed here by bta_fts_obx_cback are refused.
  // In CONN the session's cleanup follows later, with the close event.
  const uint8_t rsp = p_evt->obx_event == OBX_DISCONNECT_REQ_EVT ? OBX_RSP_OK : OBX_RSP_BAD_REQUEST;
  OBX_DisconnectRsp(p_evt->handle, rsp, nullptr);
  bta_fts_discard_data(p_evt->hdr.event, p_data);
}

void bta_fts_api_close(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA*) {
  BD_ADDR peer;
  // Nonzero means a peer is connected: the disconnect is started here and the report follows when
  // the close completes. Otherwise the application is told at once with null data, so its callback
  // must check p_data before reading an address.
  if (OBX_GetPeerAddr(p_cb->obx_handle, peer) != 0) {
    OBX_DisconnectRsp(p_cb->obx_handle, OBX_RSP_SERVICE_UNAVL, nullptr);
  } else {
    bta_fts_report(p_cb, BTA_FTS_CLOSE_EVT, nullptr);
  }
}

void bta_fts_obx_close(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  // With a call-out outstanding, its answer completes the close from CLOSING instead. Otherwise
  // the same message is passed on, so that bta_fts_close_complete can free its packet.
  if (!p_cb->cout_active) bta_fts_sm_execute(p_cb, BTA_FTS_CLOSE_CMPL_EVT, p_data);
}

void bta_fts_close_complete(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  p_cb->cout_active = FALSE;
  // Both helpers run whatever operation was active; TRUE marks a transfer as aborted.
  bta_fts_clean_getput(p_cb, TRUE);
  bta_fts_clean_list(p_cb);
  bta_sys_conn_close(BTA_ID_FTS, p_cb->app_id, p_cb->bd_addr);
  tBTA_FTS evt_data{};
  bdcpy(evt_data.bd_addr, p_cb->bd_addr);
  bta_fts_report(p_cb, BTA_FTS_CLOSE_EVT, &evt_data);
  // Cleared only now, because the connection notice and the report above still need the address.
  std::memset(p_cb->bd_addr, 0, BD_ADDR_LEN);
  // The message may be a file-system answer, whose part of the union holds no packet, so the event
  // is checked before p_pkt is read. A close passed on by bta_fts_obx_close still carries its
  // original event code.
  if (p_data != nullptr && (p_data->hdr.event == BTA_FTS_OBX_CLOSE_EVT || p_data->hdr.event == BTA_FTS_CLOSE_CMPL_EVT) &&
      p_data->obx_evt.obx_event == OBX_CLOSE_IND_EVT && p_data->obx_evt.p_pkt != nullptr) {
    APPL_TRACE_WARNING("FTS: OBX CLOSE CALLED WITH non-NULL Packet!!!");
    GKI_freebuf(p_data->obx_evt.p_pkt);
    p_data->obx_evt.p_pkt = nullptr;
  }
  // Comes last, because it frees the paths and drops the callback used above.
  if (p_cb->disable_pending) bta_fts_sm_execute(p_cb, BTA_FTS_DISABLE_CMPL_EVT, nullptr);
}

void bta_fts_obx_abort(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  tBTA_FTS_OBX_EVT* p_evt = &p_data->obx_evt;
  bta_fts_discard_data(p_evt->hdr.event, p_data);
  uint8_t rsp = OBX_RSP_OK;
  if (p_cb->obx_oper == FTS_OP_LISTING) {
    bta_fts_clean_list(p_cb);
  } else if (p_cb->obx_oper == FTS_OP_GET_FILE || p_cb->obx_oper == FTS_OP_PUT_FILE) {
    bta_fts_clean_getput(p_cb, TRUE);
  } else {
    // No operation is active, so there is nothing to abort.
    rsp = OBX_RSP_BAD_REQUEST;
  }
  OBX_AbortRsp(p_evt->handle, rsp, nullptr);
}

// Refuses a connect that arrives while a session is being authenticated, is open or is closing;
// the state stays as it was.
void bta_fts_conn_err_rsp(tBTA_FTS_CB*, tBTA_FTS_DATA* p_data) {
  OBX_ConnectRsp(p_data->obx_evt.handle, OBX_RSP_BAD_REQUEST, nullptr);
  bta_fts_discard_data(p_data->hdr.event, p_data);
}

// Its row in CLOSING also returns the machine to CONN.
void bta_fts_disc_err_rsp(tBTA_FTS_CB*, tBTA_FTS_DATA* p_data) {
  OBX_DisconnectRsp(p_data->obx_evt.handle, OBX_RSP_BAD_REQUEST, nullptr);
}

void bta_fts_gasp_err_rsp(tBTA_FTS_CB*, tBTA_FTS_DATA* p_data) {
  const tBTA_FTS_OBX_EVT& e = p_data->obx_evt;
  // The answer has to match the kind of request, so the original event picks the call and rsp_code
  // supplies the result. Other events get no answer.
  switch (e.obx_event) {
    case OBX_PUT_REQ_EVT: OBX_PutRsp(e.handle, e.rsp_code, nullptr); break;
    case OBX_GET_REQ_EVT: OBX_GetRsp(e.handle, e.rsp_code, nullptr); break;
    case OBX_SETPATH_REQ_EVT: OBX_SetPathRsp(e.handle, e.rsp_code, nullptr); break;
    case OBX_ABORT_REQ_EVT: OBX_AbortRsp(e.handle, e.rsp_code, nullptr); break;
    default: break;
  }
}

// The effect lies in the tables: a timeout takes CONN to LISTEN and leaves W4_AUTH unchanged.
void bta_fts_appl_tout(tBTA_FTS_CB*, tBTA_FTS_DATA*) {}

// ---------------------------------------------------------------------------
// Disable

void bta_fts_api_disable(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA*) {
  // A running call-out may still depend on the file and buffers that the cleanup releases, so the
  // request is only noted and bta_fts_close_complete picks it up.
  if (p_cb->cout_active)
    p_cb->disable_pending = TRUE;
  else
    bta_fts_sm_execute(p_cb, BTA_FTS_DISABLE_CMPL_EVT, nullptr);
  // Withdrawn in both cases, even while the cleanup is still waiting.
  bta_sys_remove_uuid(BTA_FTS_UUID);
  BTM_SecClrService(BTA_FTS_SEC_SERVICE_ID);
}

void bta_fts_disable_cmpl(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA*) {
  // Stopped before anything is released, so that no new request arrives for what is freed below;
  // messages already queued are discarded in IDLE.
  OBX_StopServer(p_cb->obx_handle);
  if (p_cb->p_obx != nullptr) GKI_freebuf(p_cb->p_obx);
  p_cb->p_obx = nullptr;
  if (p_cb->fd >= 0) {
    bta_fs_co_close(p_cb->fd, p_cb->app_id);
    p_cb->fd = BTA_FS_INVALID_FD;
    // A put cut short leaves a partial file, which is deleted. This has to follow the close and
    // come before p_path is freed.
    if (p_cb->obx_oper == FTS_OP_PUT_FILE && p_cb->p_path != nullptr) {
      const tBTA_FS_CO_STATUS status = bta_fs_co_unlink(p_cb->p_path, p_cb->app_id);
      APPL_TRACE_WARNING("FTS: bta_fts_disable_cleanup() ->Remove ABORTED Push File Operation [%s], status 0x%02x",
                         p_cb->p_path, status);
    }
  }
  utl_freebuf(reinterpret_cast<void**>(&p_cb->p_dirent));
  utl_freebuf(reinterpret_cast<void**>(&p_cb->p_name));
  utl_freebuf(reinterpret_cast<void**>(&p_cb->p_path));
  if (p_cb->sdp_handle != 0) SDP_DeleteRecord(p_cb->sdp_handle);
  p_cb->sdp_handle = 0;
  if (p_cb->scn != 0) BTM_FreeSCN(p_cb->scn);
  p_cb->scn = 0;
  utl_freebuf(reinterpret_cast<void**>(&p_cb->p_rootpath));
  p_cb->p_workdir = nullptr;
  p_cb->file_length = BTA_FTS_LEN_UNKNOWN;
  p_cb->obx_oper = FTS_OP_NONE;
  p_cb->bytes_left = 0;
  p_cb->acc_active = 0;
  p_cb->disable_pending = FALSE;
  p_cb->state = BTA_FTS_IDLE_ST;
  // Copied and cleared before the call, so the block is already idle when the application hears of
  // it.
  const tBTA_FTS_CBACK p_cback = p_cb->p_cback;
  p_cb->p_cback = nullptr;
  if (p_cback != nullptr) p_cback(BTA_FTS_DISABLE_EVT, nullptr);
}
