// File-transfer client: the module frame. Enable, the four-state machine,
// the service search, the OBEX connection and its callback, authentication,
// abort, close, time-outs and the power-manager notices.
#include <cstring>

#include "app/ft/bta_ft_cfg.h"
#include "app/ftc/bta_ftc_int.h"
#include "app/sys/utl.h"
#include "main/trace.h"
#include "stack/btm/btm_sec.h"
#include "stack/obex/obx_msg.h"

tBTA_FTC_CB bta_ftc_cb;

namespace {

using tBTA_FTC_ACTION = void (*)(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data);

enum : uint8_t {
  INIT_OPEN, START_CLIENT, STOP_CLIENT, INIT_GETFILE, INIT_PUTFILE, LISTDIR, CHDIR, MKDIR, REMOVE, SEND_AUTHRSP,
  CI_WRITE, CI_READ, CI_OPEN, OBX_CONN_RSP, CLOSE, OPEN_FAIL, OBX_ABORT_RSP, OBX_PASSWORD, OBX_TIMEOUT,
  OBX_PUT_RSP, OBX_GET_RSP, OBX_SETPATH_RSP, TRANS_CMPL, FREE_DB, IGNORE_OBX, FIND_SERVICE, INITIALIZE,
  CLOSE_COMPLETE, BIC_PUT, BIC_ABORT, SET_DISABLE, ABORT, RSP_TIMEOUT, NONE,
};

constexpr tBTA_FTC_ACTION bta_ftc_action[] = {
    bta_ftc_init_open,     bta_ftc_start_client,  bta_ftc_stop_client,    bta_ftc_init_getfile,
    bta_ftc_init_putfile,  bta_ftc_listdir,       bta_ftc_chdir,          bta_ftc_mkdir,
    bta_ftc_remove,        bta_ftc_send_authrsp,  bta_ftc_ci_write,       bta_ftc_ci_read,
    bta_ftc_ci_open,       bta_ftc_obx_conn_rsp,  bta_ftc_close,          bta_ftc_open_fail,
    bta_ftc_obx_abort_rsp, bta_ftc_obx_password,  bta_ftc_obx_timeout,    bta_ftc_obx_put_rsp,
    bta_ftc_obx_get_rsp,   bta_ftc_obx_setpath_rsp, bta_ftc_trans_cmpl,   bta_ftc_free_db,
    bta_ftc_ignore_obx,    bta_ftc_find_service,  bta_ftc_initialize,     bta_ftc_close_complete,
    bta_ftc_bic_put,       bta_ftc_bic_abort,     bta_ftc_set_disable,    bta_ftc_abort,
    bta_ftc_rsp_timeout,
};
static_assert(sizeof(bta_ftc_action) / sizeof(bta_ftc_action[0]) == NONE);

struct tBTA_FTC_ROW {
  uint8_t act1, act2, next;
};
using tBTA_FTC_ST_TBL = tBTA_FTC_ROW[BTA_FTC_NUM_ROWS];

constexpr uint8_t I = BTA_FTC_IDLE_ST, W = BTA_FTC_W4_CONN_ST, C = BTA_FTC_CONN_ST, X = BTA_FTC_CLOSING_ST;

// Rows in event order 0xA00 .. 0xA1C.
constexpr tBTA_FTC_ST_TBL bta_ftc_st_idle = {
    {SET_DISABLE, INITIALIZE, I}, {INIT_OPEN, FIND_SERVICE, W}, {NONE, NONE, I}, {NONE, NONE, I},
    {NONE, NONE, I}, {NONE, NONE, I}, {NONE, NONE, I}, {NONE, NONE, I},
    {NONE, NONE, I}, {NONE, NONE, I}, {NONE, NONE, I}, {NONE, NONE, I},
    {NONE, NONE, I}, {NONE, NONE, I}, {NONE, NONE, I}, {NONE, NONE, I},
    {NONE, NONE, I}, {IGNORE_OBX, NONE, I}, {IGNORE_OBX, NONE, I}, {IGNORE_OBX, NONE, I},
    {IGNORE_OBX, NONE, I}, {IGNORE_OBX, NONE, I}, {IGNORE_OBX, NONE, I}, {IGNORE_OBX, NONE, I},
    {IGNORE_OBX, NONE, I}, {NONE, NONE, I}, {NONE, NONE, I}, {NONE, NONE, I},
    {NONE, NONE, I},
};
constexpr tBTA_FTC_ST_TBL bta_ftc_st_w4_conn = {
    {SET_DISABLE, STOP_CLIENT, X}, {NONE, NONE, W}, {STOP_CLIENT, NONE, X}, {BIC_PUT, NONE, W},
    {NONE, NONE, W}, {NONE, NONE, W}, {NONE, NONE, W}, {NONE, NONE, W},
    {NONE, NONE, W}, {SEND_AUTHRSP, NONE, W}, {BIC_ABORT, NONE, W}, {FREE_DB, START_CLIENT, W},
    {FREE_DB, CLOSE, X}, {FREE_DB, FIND_SERVICE, W}, {NONE, NONE, W}, {NONE, NONE, W},
    {NONE, NONE, W}, {OBX_CONN_RSP, NONE, C}, {IGNORE_OBX, NONE, W}, {OBX_TIMEOUT, NONE, W},
    {OBX_PASSWORD, NONE, W}, {OPEN_FAIL, NONE, X}, {IGNORE_OBX, NONE, W}, {IGNORE_OBX, NONE, W},
    {IGNORE_OBX, NONE, W}, {NONE, NONE, W}, {CLOSE_COMPLETE, NONE, I}, {NONE, NONE, I},
    {NONE, NONE, I},
};
constexpr tBTA_FTC_ST_TBL bta_ftc_st_connected = {
    {SET_DISABLE, STOP_CLIENT, X}, {NONE, NONE, C}, {STOP_CLIENT, NONE, X}, {INIT_PUTFILE, NONE, C},
    {INIT_GETFILE, NONE, C}, {LISTDIR, NONE, C}, {CHDIR, NONE, C}, {MKDIR, NONE, C},
    {REMOVE, NONE, C}, {SEND_AUTHRSP, NONE, C}, {ABORT, NONE, C}, {NONE, NONE, C},
    {NONE, NONE, C}, {NONE, NONE, C}, {CI_WRITE, NONE, C}, {CI_READ, NONE, C},
    {CI_OPEN, NONE, C}, {IGNORE_OBX, NONE, C}, {OBX_ABORT_RSP, NONE, C}, {OBX_TIMEOUT, NONE, C},
    {OBX_PASSWORD, NONE, C}, {CLOSE, NONE, X}, {OBX_PUT_RSP, NONE, C}, {OBX_GET_RSP, NONE, C},
    {OBX_SETPATH_RSP, NONE, C}, {TRANS_CMPL, NONE, C}, {NONE, NONE, C}, {NONE, NONE, I},
    {RSP_TIMEOUT, NONE, C},
};
constexpr tBTA_FTC_ST_TBL bta_ftc_st_closing = {
    {SET_DISABLE, NONE, X}, {NONE, NONE, X}, {NONE, NONE, X}, {NONE, NONE, X},
    {NONE, NONE, X}, {NONE, NONE, X}, {NONE, NONE, X}, {NONE, NONE, X},
    {NONE, NONE, X}, {NONE, NONE, X}, {NONE, NONE, X}, {FREE_DB, CLOSE, X},
    {FREE_DB, CLOSE, X}, {FREE_DB, CLOSE, X}, {CLOSE_COMPLETE, NONE, I}, {CLOSE_COMPLETE, NONE, I},
    {CLOSE_COMPLETE, NONE, I}, {IGNORE_OBX, NONE, X}, {OBX_ABORT_RSP, NONE, X}, {OBX_TIMEOUT, NONE, X},
    {IGNORE_OBX, NONE, X}, {CLOSE, NONE, X}, {IGNORE_OBX, NONE, X}, {IGNORE_OBX, NONE, X},
    {IGNORE_OBX, NONE, X}, {NONE, NONE, X}, {CLOSE_COMPLETE, NONE, I}, {NONE, NONE, I},
    {RSP_TIMEOUT, CLOSE_COMPLETE, I},
};
constexpr const tBTA_FTC_ST_TBL* bta_ftc_st_tbl[] = {&bta_ftc_st_idle, &bta_ftc_st_w4_conn, &bta_ftc_st_connected,
                                                     &bta_ftc_st_closing};

constexpr uint8_t kFolderBrowsing[16] = {0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2,
                                         0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};
constexpr uint8_t kPhonebookAccess[16] = {0x79, 0x61, 0x35, 0xF0, 0xF0, 0xC5, 0x11, 0xD8,
                                          0x09, 0x66, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
constexpr uint16_t kRfcommPsm = 0x0003;

void bta_ftc_pm_notice(tBTA_FTC_CB* p_cb) {
  if (p_cb->state == BTA_FTC_CONN_ST) {
    const bool busy = p_cb->obx_oper != FTC_OP_NONE;
    if (!p_cb->pm_idle && !busy) {
      APPL_TRACE_DEBUG("BTA FTC informs DM/PM idle state");
      bta_sys_idle(BTA_ID_FTC, p_cb->app_id, p_cb->bd_addr);
      p_cb->pm_idle = TRUE;
    } else if (p_cb->pm_idle && busy) {
      APPL_TRACE_DEBUG("BTA FTC informs DM/PM busy state");
      bta_sys_busy(BTA_ID_FTC, p_cb->app_id, p_cb->bd_addr);
      p_cb->pm_idle = FALSE;
    }
  } else if (p_cb->state == BTA_FTC_IDLE_ST) {
    p_cb->pm_idle = FALSE;
  }
}

// Service search completion (stack task).
void bta_ftc_sdp_cback(uint16_t status) {
  tBTA_FTC_CB* p_cb = &bta_ftc_cb;
  APPL_TRACE_DEBUG("bta_ftc_sdp_cback status:%d", status);
  constexpr uint16_t kDbFull = 0xFFF4;
  uint16_t event = BTA_FTC_SDP_FAIL_EVT;
  uint8_t scn = 0;
  uint16_t version = 0x0100;
  if ((status == 0 || status == kDbFull) && p_cb->p_db != nullptr) {
    sdp_disc_rec* p_rec = nullptr;
    bool found = false;
    while ((p_rec = SDP_FindServiceInDb(p_cb->p_db, p_cb->service, p_rec)) != nullptr) {
      uint16_t v = 0x0100;
      if (!SDP_FindProfileVersionInRec(p_cb->p_db, p_rec, p_cb->service, &v)) v = 0x0100;
      sdp_protocol_elem pe{};
      if (!SDP_FindProtocolListElemInRec(p_cb->p_db, p_rec, UUID_PROTOCOL_RFCOMM, &pe) || pe.num_params == 0) {
        continue;
      }
      if (p_cb->service == 0x111B) {
        sdp_disc_attr* p_attr = SDP_FindAttributeInRec(p_cb->p_db, p_rec, 0x0311);
        uint32_t features = 0;
        if (p_attr != nullptr) {
          const uint16_t alen = SDP_DISC_ATTR_LEN(p_attr->len_type);
          features = alen == 1 ? p_attr->v.u8 : alen == 2 ? p_attr->v.u16 : alen == 4 ? p_attr->v.u32 : 0;
        }
        APPL_TRACE_DEBUG("supported BIP features: x%x", features);
        if ((features & 0x0F) == 0) break;
      }
      scn = static_cast<uint8_t>(pe.params[0]);
      version = v;
      found = true;
      break;
    }
    if (found)
      event = BTA_FTC_SDP_OK_EVT;
    else if (p_cb->services & (BTA_FTC_SERVICE_OPP | BTA_FTC_SERVICE_BIP))
      event = BTA_FTC_SDP_NEXT_EVT;
  }
  p_cb->status = BTA_FTC_SERVICE_UNAV;
  auto* p = static_cast<tBTA_FTC_SDP_OK*>(GKI_getbuf(sizeof(tBTA_FTC_SDP_OK)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = event;
  p->scn = scn;
  p->version = version;
  bta_sys_sendmsg(p);
}

void bta_ftc_obx_cback(obx_handle handle, obx_api_evt event, uint8_t rsp_code, obx_evt_param param,
                       obx_pkt* p_pkt) {
  APPL_TRACE_DEBUG("obx_event [%d] event:0x%x", event, rsp_code);
  uint16_t evt = 0;
  switch (event) {
    case OBX_CONNECT_RSP_EVT:
      if (rsp_code != OBX_RSP_OK) {
        APPL_TRACE_WARNING("FTC_CBACK: Bad connect response 0x%02x", rsp_code);
        break;
      }
      evt = BTA_FTC_OBX_CONN_RSP_EVT;
      break;
    case OBX_ABORT_RSP_EVT: evt = BTA_FTC_OBX_ABORT_RSP_EVT; break;
    case OBX_TIMEOUT_EVT: evt = BTA_FTC_OBX_TOUT_EVT; break;
    case OBX_PASSWORD_EVT: evt = BTA_FTC_OBX_PASSWORD_EVT; break;
    case OBX_CLOSE_IND_EVT: evt = BTA_FTC_OBX_CLOSE_EVT; break;
    case OBX_PUT_RSP_EVT: evt = BTA_FTC_OBX_PUT_RSP_EVT; break;
    case OBX_GET_RSP_EVT: evt = BTA_FTC_OBX_GET_RSP_EVT; break;
    case OBX_SETPATH_RSP_EVT: evt = BTA_FTC_OBX_SETPATH_RSP_EVT; break;
    default: break;
  }
  obx_post_evt_msg<tBTA_FTC_OBX_EVT>(bta_sys_sendmsg, evt, handle, event, rsp_code, param, p_pkt);
}

void bta_ftc_free_pkt(tBTA_FTC_DATA* p_data) {
  if (p_data != nullptr && p_data->obx_evt.p_pkt != nullptr) {
    GKI_freebuf(p_data->obx_evt.p_pkt);
    p_data->obx_evt.p_pkt = nullptr;
  }
}

bool bta_ftc_is_obx_event(uint16_t event) {
  return event >= BTA_FTC_OBX_CONN_RSP_EVT && event <= BTA_FTC_OBX_SETPATH_RSP_EVT;
}

}  // namespace

// ---------------------------------------------------------------------------

void bta_ftc_report(tBTA_FTC_CB* p_cb, tBTA_FTC_EVT event, tBTA_FTC* p_data) {
  if (p_cb->p_cback != nullptr) p_cb->p_cback(event, p_data);
}

tBTA_FTC_STATUS bta_ftc_convert_obx_to_ftc_status(uint8_t rsp) {
  switch (rsp) {
    case OBX_RSP_CONTINUE:
    case OBX_RSP_OK: return BTA_FTC_OK;
    case OBX_RSP_UNAUTHORIZED: return BTA_FTC_NO_PERMISSION;
    case OBX_RSP_NOT_FOUND: return BTA_FTC_NOT_FOUND;
    case BTA_FTC_RSP_ABORTED: return BTA_FTC_ABORTED;
    case 0x4D:
    case 0x60: return BTA_FTC_FULL;
    case OBX_RSP_SERVICE_UNAVL: return BTA_FTC_SERVICE_UNAV;
    default: return BTA_FTC_FAIL;
  }
}

void bta_ftc_cmpl(tBTA_FTC_CB* p_cb, uint8_t rsp) {
  tBTA_FTC_DATA data{};
  data.obx_evt.hdr.event = BTA_FTC_OBX_CMPL_EVT;
  data.obx_evt.rsp_code = rsp;
  bta_ftc_sm_execute(p_cb, BTA_FTC_OBX_CMPL_EVT, &data);
}

bool bta_ftc_sm_step(uint8_t state, uint16_t event, tBTA_FTC_SM_STEP* p_step) {
  const uint8_t row = static_cast<uint8_t>(event & 0x00FF);
  if (row >= BTA_FTC_NUM_ROWS || state > BTA_FTC_CLOSING_ST) return false;
  const tBTA_FTC_ROW& r = (*bta_ftc_st_tbl[state])[row];
  p_step->act1 = r.act1 != NONE ? bta_ftc_action[r.act1] : nullptr;
  p_step->act2 = r.act1 != NONE && r.act2 != NONE ? bta_ftc_action[r.act2] : nullptr;
  p_step->next = r.next;
  return true;
}

void bta_ftc_sm_execute(tBTA_FTC_CB* p_cb, uint16_t event, tBTA_FTC_DATA* p_data) {
  const uint8_t row = static_cast<uint8_t>(event & 0x00FF);
  if (row >= BTA_FTC_NUM_ROWS || p_cb->state > BTA_FTC_CLOSING_ST) {
    if (bta_ftc_is_obx_event(event)) bta_ftc_free_pkt(p_data);
    return;
  }
  const tBTA_FTC_ROW& r = (*bta_ftc_st_tbl[p_cb->state])[row];
  APPL_TRACE_EVENT("FTC event 0x%04x in state %d", event, p_cb->state);
  p_cb->state = r.next;
  if (r.act1 != NONE) {
    bta_ftc_action[r.act1](p_cb, p_data);
    if (r.act2 != NONE) bta_ftc_action[r.act2](p_cb, p_data);
  } else if (bta_ftc_is_obx_event(event)) {
    bta_ftc_free_pkt(p_data);
  }
}

BOOLEAN bta_ftc_hdl_event(BT_HDR* p_msg) {
  tBTA_FTC_CB* p_cb = &bta_ftc_cb;
  auto* p_data = reinterpret_cast<tBTA_FTC_DATA*>(p_msg);
  if (p_msg->event == BTA_FTC_API_ENABLE_EVT) {
    if (p_cb->is_enabled) {
      bta_ftc_report(p_cb, BTA_FTC_ENABLE_EVT, nullptr);
      return TRUE;
    }
    std::memset(p_cb, 0, sizeof(*p_cb));
    p_cb->p_cback = p_data->api_enable.p_cback;
    p_cb->app_id = p_data->api_enable.app_id;
    p_cb->bic_handle = BTA_FTC_NO_BIC;
    p_cb->fd = BTA_FS_INVALID_FD;
    p_cb->file_size = BTA_FTC_LEN_UNKNOWN;
    p_cb->is_enabled = TRUE;
    if (p_bta_ft_cfg->pce_rec) bta_ftc_sdp_register(p_cb);
    bta_ftc_report(p_cb, BTA_FTC_ENABLE_EVT, nullptr);
    return TRUE;
  }
  if (!p_cb->is_enabled) {
    if (bta_ftc_is_obx_event(p_msg->event)) bta_ftc_free_pkt(p_data);
    return TRUE;
  }
  // An OBEX event of a session the client no longer holds (the late
  // time-out or close of one that timed out) acts on nothing: it would push
  // a new connect into CLOSING or end a new connection unseen.
  if (bta_ftc_is_obx_event(p_msg->event) && p_data->obx_evt.handle != p_cb->obx_handle) {
    APPL_TRACE_EVENT("FTC: event 0x%04x of OBEX handle 0x%x ignored (current 0x%x)", p_msg->event,
                     p_data->obx_evt.handle, p_cb->obx_handle);
    bta_ftc_free_pkt(p_data);
    return TRUE;
  }
  bta_ftc_sm_execute(p_cb, p_msg->event, p_data);
  bta_ftc_pm_notice(p_cb);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Open and service search

void bta_ftc_init_open(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  p_cb->obx_oper = FTC_OP_NONE;
  p_cb->sec_mask = p_data->api_open.sec_mask;
  p_cb->services = p_data->api_open.services;
  bdcpy(p_cb->bd_addr, p_data->api_open.bd_addr);
}

void bta_ftc_find_service(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  APPL_TRACE_DEBUG("bta_ftc_find_service event:0x%x", p_data ? p_data->hdr.event : 0);
  const bool imaging = p_bta_ft_cfg->p_bi_action != nullptr;
  const uint32_t wanted = BTA_FTC_SERVICE_FTP | BTA_FTC_SERVICE_PBAP | BTA_FTC_SERVICE_OPP |
                          (imaging ? BTA_FTC_SERVICE_BIP : 0u);
  if ((p_cb->services & wanted) == 0) {
    p_cb->status = BTA_FTC_SERVICE_UNAV;
    bta_ftc_sm_execute(p_cb, BTA_FTC_SDP_FAIL_EVT, p_data);
    return;
  }
  p_cb->p_db = static_cast<sdp_discovery_db*>(GKI_getbuf(BTA_FTC_DISC_SIZE));
  if (p_cb->p_db == nullptr) return;  // the open waits
  p_cb->status = BTA_FTC_OK;
  uint16_t uuid16;
  if (p_cb->services & BTA_FTC_SERVICE_FTP) {
    uuid16 = 0x1106;
    p_cb->services &= ~BTA_FTC_SERVICE_FTP;
  } else if (p_cb->services & BTA_FTC_SERVICE_PBAP) {
    uuid16 = 0x112F;
    p_cb->services &= ~BTA_FTC_SERVICE_PBAP;
  } else if (p_cb->services & BTA_FTC_SERVICE_OPP) {
    uuid16 = 0x1105;
    p_cb->services &= ~BTA_FTC_SERVICE_OPP;
  } else {
    uuid16 = 0x111B;
    p_cb->services &= ~BTA_FTC_SERVICE_BIP;
  }
  p_cb->service = uuid16;
  bt_uuid_rec uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = uuid16;
  const uint16_t attrs[] = {0x0001, 0x0004, 0x0009, 0x0200, 0x0311};
  const uint16_t num_attrs = uuid16 == 0x111B ? 5 : 4;
  if (!SDP_InitDiscoveryDb(p_cb->p_db, BTA_FTC_DISC_SIZE, 1, &uuid, num_attrs, attrs) ||
      !SDP_ServiceSearchAttributeRequest(p_cb->bd_addr, p_cb->p_db, bta_ftc_sdp_cback)) {
    p_cb->status = BTA_FTC_SDP_NOT_STARTED;
    bta_ftc_sm_execute(p_cb, BTA_FTC_SDP_FAIL_EVT, p_data);
    return;
  }
  p_cb->sdp_pending = TRUE;
}

void bta_ftc_free_db(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA*) {
  utl_freebuf(reinterpret_cast<void**>(&p_cb->p_db));
  p_cb->sdp_pending = FALSE;
}

void bta_ftc_start_client(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  p_cb->status = BTA_FTC_OK;
  const uint8_t scn = p_data->sdp_ok.scn;
  p_cb->version = p_data->sdp_ok.version;
  if (p_cb->service == 0x111B) {
    // No imaging glue is configured: nothing can carry the push.
    p_cb->status = BTA_FTC_SERVICE_UNAV;
    tBTA_FTC_DATA d{};
    d.obx_evt.rsp_code = BTA_FTC_RSP_INTRNL;
    bta_ftc_sm_execute(p_cb, BTA_FTC_OBX_CLOSE_EVT, &d);
    return;
  }
  obx_pkt* p_pkt = static_cast<obx_pkt*>(GKI_getbuf(BTA_FTC_REQ_PKT));
  if (p_pkt == nullptr) {
    p_cb->status = BTA_FTC_NO_CONNECT_BUF;
    tBTA_FTC_DATA d{};
    d.obx_evt.rsp_code = 8;
    bta_ftc_sm_execute(p_cb, BTA_FTC_OBX_CLOSE_EVT, &d);
    return;
  }
  GKI_freebuf(p_pkt);
  // The CONNECT packet: the OBEX layer sizes it for a handle not made yet.
  p_pkt = OBX_HdrInit(0, BTA_FTC_REQ_PKT);
  if (p_pkt != nullptr) {
    if (p_cb->service == 0x1106)
      OBX_AddTargetHdr(p_pkt, kFolderBrowsing, sizeof(kFolderBrowsing));
    else if (p_cb->service == 0x112F)
      OBX_AddTargetHdr(p_pkt, kPhonebookAccess, sizeof(kPhonebookAccess));
  }
  if (scn != 0) {
    BTM_SetSecurityLevel(TRUE, "BTA_FTC", BTA_FTC_SEC_SERVICE_ID, p_cb->sec_mask, kRfcommPsm, BTM_SEC_PROTO_RFCOMM,
                         scn);
  }
  // A new session gets a handle of its own: the one of an earlier session
  // would name that session's block while it still closes.
  p_cb->obx_handle = 0;
  if (OBX_ConnectReq(p_cb->bd_addr, scn, BTA_FTC_MAX_PKT, bta_ftc_obx_cback, &p_cb->obx_handle, p_pkt) !=
      OBX_SUCCESS) {
    p_cb->status = BTA_FTC_SERVICE_UNAV;
    tBTA_FTC_DATA d{};
    bta_ftc_sm_execute(p_cb, BTA_FTC_OBX_CLOSE_EVT, &d);
  }
}

void bta_ftc_obx_conn_rsp(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  APPL_TRACE_DEBUG("bta_ftc_obx_conn_rsp obx_event=%d", p_data->obx_evt.obx_event);
  p_cb->peer_mtu = p_data->obx_evt.param.conn.mtu;
  APPL_TRACE_DEBUG("bta_ftc_obx_conn_rsp peer_mtu=%d obx_oper:0x%x", p_cb->peer_mtu, p_cb->obx_oper);
  tBTA_FTC evt{};
  if (p_cb->service == 0x1105) {
    APPL_TRACE_DEBUG("[BTA FTC]OPP Service Id ");
    evt.open.service = BTA_FTC_ID_OPP;
  } else if (p_cb->service == 0x112F) {
    APPL_TRACE_DEBUG("[BTA FTC]PBAP Service Id ");
    evt.open.service = BTA_FTC_ID_PBAP;
  } else {
    APPL_TRACE_DEBUG("[BTA FTC]FTP Service Id ");
    evt.open.service = BTA_FTC_ID_FTP;
  }
  evt.open.version = p_cb->version;
  bta_sys_conn_open(BTA_ID_FTC, p_cb->app_id, p_cb->bd_addr);
  bta_ftc_report(p_cb, BTA_FTC_OPEN_EVT, &evt);
  bta_ftc_free_pkt(p_data);
  if (evt.open.service == BTA_FTC_ID_FTP && p_bta_ft_cfg->auto_file_list) bta_ftc_get_listing(p_cb, ".", nullptr);
}

// ---------------------------------------------------------------------------
// Authentication

void bta_ftc_obx_password(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  tBTA_FTC evt{};
  uint8_t charset = 0, option = 0, len = 0;
  const uint8_t* p_realm = nullptr;
  OBX_ReadChallenge(p_data->obx_evt.p_pkt, &charset, &p_realm, &len, &option);
  evt.auth.p_realm = p_realm;
  evt.auth.realm_len = len;
  evt.auth.realm_charset = charset;
  evt.auth.userid_required = (option & 0x01) ? TRUE : FALSE;
  bta_ftc_report(p_cb, BTA_FTC_AUTH_EVT, &evt);
  bta_ftc_free_pkt(p_data);
}

void bta_ftc_send_authrsp(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  const tBTA_FTC_API_AUTHRSP& r = p_data->auth_rsp;
  OBX_AuthResponse(p_cb->obx_handle, r.key_len ? r.key : nullptr, r.key_len, r.userid_len ? r.userid : nullptr,
                   r.userid_len, false);
}

// ---------------------------------------------------------------------------
// Abort

void bta_ftc_abort(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA*) {
  if (p_cb->obx_oper == FTC_OP_NONE) return;
  p_cb->aborting = FTC_ABORT_REQ_NOT_SENT;
  if (!p_cb->req_pending || p_cb->first_req_pkt) {
    p_cb->aborting = FTC_ABORT_REQ_SENT;
    OBX_AbortReq(p_cb->obx_handle, nullptr);
    p_cb->timer_busy = TRUE;
    bta_sys_start_timer(&p_cb->timer, BTA_FTC_RSP_TOUT_EVT, p_bta_ft_cfg->abort_tout);
  }
}

void bta_ftc_send_abort_req(tBTA_FTC_CB* p_cb) {
  if (p_cb->aborting != FTC_ABORT_REQ_NOT_SENT) return;
  p_cb->aborting = FTC_ABORT_REQ_SENT;
  OBX_AbortReq(p_cb->obx_handle, nullptr);
  p_cb->timer_busy = TRUE;
  bta_sys_start_timer(&p_cb->timer, BTA_FTC_RSP_TOUT_EVT, p_bta_ft_cfg->abort_tout);
}

void bta_ftc_obx_abort_rsp(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  bta_sys_stop_timer(&p_cb->timer);
  p_cb->timer_busy = FALSE;
  bta_ftc_free_pkt(p_data);
  if (p_cb->obx_oper == FTC_OP_NONE) return;
  if (!p_cb->cout_active) {
    bta_ftc_cmpl(p_cb, p_cb->int_abort ? BTA_FTC_RSP_INTRNL : BTA_FTC_RSP_ABORTED);
  } else {
    p_cb->aborting |= FTC_ABORT_RSP_RCVD;
  }
}

void bta_ftc_bic_put(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA*) {
  // No imaging glue is configured: a push is refused.
  tBTA_FTC evt{};
  evt.status = BTA_FTC_FAIL;
  bta_ftc_report(p_cb, BTA_FTC_PUTFILE_EVT, &evt);
}

void bta_ftc_bic_abort(tBTA_FTC_CB*, tBTA_FTC_DATA*) {}

// ---------------------------------------------------------------------------
// Close, time-outs, disable

void bta_ftc_stop_client(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA*) {
  APPL_TRACE_DEBUG("bta_ftc_stop_client suspend:%d", 0);
  if (p_cb->sdp_pending) return;  // the search result completes the close
  p_cb->timer_busy = FALSE;
  OBX_DisconnectReq(p_cb->obx_handle, nullptr);
  bta_sys_start_timer(&p_cb->timer, BTA_FTC_RSP_TOUT_EVT, p_bta_ft_cfg->stop_tout);
}

void bta_ftc_close(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  if (bta_ftc_is_obx_event(p_data->hdr.event)) bta_ftc_free_pkt(p_data);
  if (!p_cb->sdp_pending && !p_cb->cout_active) bta_ftc_sm_execute(p_cb, BTA_FTC_CLOSE_CMPL_EVT, p_data);
}

void bta_ftc_open_fail(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) { bta_ftc_close(p_cb, p_data); }

void bta_ftc_close_complete(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA*) {
  p_cb->cout_active = FALSE;
  const uint8_t status = p_cb->status;
  const bool disabling = p_cb->disable_pending;
  bta_ftc_initialize(p_cb, nullptr);
  bta_sys_conn_close(BTA_ID_FTC, p_cb->app_id, p_cb->bd_addr);
  if (!disabling) {
    tBTA_FTC evt{};
    evt.status = status;
    bta_ftc_report(p_cb, BTA_FTC_CLOSE_EVT, &evt);
  }
}

void bta_ftc_initialize(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA*) {
  bta_sys_stop_timer(&p_cb->timer);
  if (p_cb->fd >= 0) {
    bta_fs_co_close(p_cb->fd, p_cb->app_id);
    p_cb->fd = BTA_FS_INVALID_FD;
    if (p_cb->obx_oper == FTC_OP_GET_FILE && p_cb->p_name != nullptr) {
      const tBTA_FS_CO_STATUS st = bta_fs_co_unlink(p_cb->p_name, p_cb->app_id);
      APPL_TRACE_WARNING("FTC: Remove ABORTED Get File Operation [%s], status 0x%02x", p_cb->p_name, st);
    }
  }
  if (p_cb->p_obx != nullptr) GKI_freebuf(p_cb->p_obx);
  p_cb->p_obx = nullptr;
  utl_freebuf(reinterpret_cast<void**>(&p_cb->p_name));
  p_cb->obx_oper = FTC_OP_NONE;
  p_cb->aborting = 0;
  p_cb->int_abort = FALSE;
  p_cb->req_pending = FALSE;
  p_cb->service = 0;
  p_cb->sdp_pending = FALSE;
  if (p_cb->disable_pending) {
    if (p_cb->sdp_handle != 0) SDP_DeleteRecord(p_cb->sdp_handle);
    p_cb->sdp_handle = 0;
    bta_sys_remove_uuid(0x112E);
    p_cb->is_enabled = FALSE;
    p_cb->disable_pending = FALSE;
    bta_ftc_sm_execute(p_cb, BTA_FTC_DISABLE_CMPL_EVT, nullptr);
  }
}

void bta_ftc_obx_timeout(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  bta_ftc_free_pkt(p_data);
  if (p_cb->obx_oper == FTC_OP_NONE && p_cb->aborting == 0) return;
  p_cb->status = BTA_FTC_OBX_TOUT;
  p_cb->timer_busy = FALSE;
  bta_sys_start_timer(&p_cb->timer, BTA_FTC_RSP_TOUT_EVT, p_bta_ft_cfg->stop_tout);
  OBX_DisconnectReq(p_cb->obx_handle, nullptr);
  tBTA_FTC_DATA d{};
  d.obx_evt.hdr.event = BTA_FTC_OBX_CLOSE_EVT;
  d.obx_evt.rsp_code = BTA_FTC_RSP_ABORTED;
  bta_ftc_sm_execute(p_cb, BTA_FTC_OBX_CLOSE_EVT, &d);
}

void bta_ftc_rsp_timeout(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA*) {
  p_cb->timer_busy = FALSE;
  p_cb->cout_active = FALSE;
  const uint16_t h = p_cb->obx_handle;
  bta_ftc_initialize(p_cb, nullptr);
  OBX_DisconnectReq(h, nullptr);
}

void bta_ftc_set_disable(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA*) { p_cb->disable_pending = TRUE; }

void bta_ftc_ignore_obx(tBTA_FTC_CB*, tBTA_FTC_DATA* p_data) { bta_ftc_free_pkt(p_data); }

void bta_ftc_sdp_register(tBTA_FTC_CB* p_cb) {
  p_cb->sdp_handle = SDP_CreateRecord();
  if (p_cb->sdp_handle == 0) {
    APPL_TRACE_ERROR("FTC SDP: Unable to register PBAP PCE Service");
    return;
  }
  const uint16_t cls = 0x112E;
  bool ok = SDP_AddServiceClassIdList(p_cb->sdp_handle, 1, &cls);
  if (ok) {
    const char* name = p_bta_ft_cfg->pce_name;
    SDP_AddAttribute(p_cb->sdp_handle, 0x0100, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(std::strlen(name) + 1),
                     reinterpret_cast<const uint8_t*>(name));
    SDP_AddProfileDescriptorList(p_cb->sdp_handle, 0x112E, 0x0100);
    const uint16_t browse = 0x1002;
    SDP_AddUuidSequence(p_cb->sdp_handle, 0x0005, 1, &browse);
    bta_sys_add_uuid(0x112E);
    APPL_TRACE_DEBUG("FTC:  SDP Registered (handle 0x%08x)", p_cb->sdp_handle);
  } else {
    SDP_DeleteRecord(p_cb->sdp_handle);
    p_cb->sdp_handle = 0;
    APPL_TRACE_ERROR("bta_ftc_sdp_register FAILED");
  }
}
