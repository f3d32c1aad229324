// Imaging server module frame: two halves on one machine. The secondary half
// is the initiator's referenced- or archived-objects server, brought up by
// the imaging client while it prints or archives: a printer connects to it
// and fetches what the job refers to. The responder half (module 15) runs
// the imaging responder for a user that starts it: initiators push images
// to it and get them back. The control block, the machine, the engine
// callbacks that copy each engine event into a message, the file call-ins,
// and the start of either half.
#include <cstring>

#include "app/bi/bta_bi_int.h"
#include "app/fs/bta_fs_api.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/btm/btm_acl.h"
#include "stack/gap/gap_api.h"
#include "stack/goep/goep_api.h"

tBTA_BIS_CB bta_bis_cb;

namespace {

constexpr uint16_t kFlagReferenced = 0x20, kFlagArchived = 0x40;
// Service class bits the responder adds to the class of device: Object
// Transfer, and Capturing for a remote camera.
constexpr uint16_t kCodObjectTransfer = 0x1000, kCodCapturing = 0x0800;
constexpr uint16_t kFeatureRemoteCamera = 0x80;

// User event of each server engine event (bta_bis_evt_size_map).
uint8_t user_evt_of(uint8_t bi_event) {
  switch (bi_event) {
    case 0: return BTA_BIS_START_EVT;
    case 1: return BTA_BIS_CONN_EVT;
    case 4: return BTA_BIS_CLOSE_EVT;
    case 9: return BTA_BIS_LIST_EVT;
    case 10: return BTA_BIS_PROPS_EVT;
    case 11: return BTA_BIS_IMG_EVT;
    case 12: return BTA_BIS_THM_EVT;
    case 13: return BTA_BIS_ATT_EVT;
    case 14: return BTA_BIS_PARTIAL_EVT;
    case 15: return BTA_BIS_DEL_EVT;
    case 16: return BTA_BIS_MONITOR_EVT;
    case 18: return BTA_BIS_PUT_IMG_EVT;
    case 19: return BTA_BIS_PUT_THM_EVT;
    case 20: return BTA_BIS_PUT_ATT_EVT;
    default: return BTA_BIS_NO_USER_EVT;
  }
}

// ---- machine: rows disable, close, answer, engine event, connected,
// listen; columns LISTEN, CONNECTED ----

using Action = void (*)(tBTA_BIS_HALF*, BT_HDR*);
struct Row {
  Action act;
  uint8_t next;
};
constexpr uint8_t S = BTA_BIS_STOPPED, L = BTA_BIS_ST_LISTEN, C = BTA_BIS_ST_CONNECTED;
constexpr Row bta_bis_st_tbl[6][2] = {
    {{act_disable, S}, {act_disable, S}},
    {{nullptr, L}, {act_con_close, C}},
    {{nullptr, L}, {act_con_rsp, C}},
    {{act_ls_bi_evt, L}, {act_con_bi_evt, C}},
    {{nullptr, C}, {nullptr, C}},
    {{nullptr, L}, {nullptr, L}},
};

}  // namespace

void bta_bis_report(tBTA_BIS_HALF* h, uint8_t event, void* p_data) {
  if (h->p_cback) h->p_cback(event, p_data);
}

void bta_bis_sm_execute(tBTA_BIS_HALF* h, uint8_t rel, BT_HDR* p_msg) {
  if (h->state == BTA_BIS_STOPPED || rel < BTA_BIS_DISABLE || rel > BTA_BIS_LISTEN) {
    APPL_TRACE_EVENT("bta_bis_sm_execute: event %d in state %d ignored", rel, h->state);
    return;
  }
  const Row& r = bta_bis_st_tbl[rel - BTA_BIS_DISABLE][h->state - 1];
  h->state = r.next;
  if (r.act) r.act(h, p_msg);
}

namespace {

// ---- engine callbacks ----

// Copies an engine event with its record into a message for the half at
// base (kind 3 secondary, 4 responder).
void post_bi_evt(uint16_t base, uint8_t kind, uint8_t event, void* p_data, uint8_t status) {
  constexpr size_t kData = 2 * BIP_NAME_SIZE + sizeof(bip_img_desc) + 64;
  auto* m = static_cast<tBTA_BI_EVT_MSG*>(GKI_getbuf(static_cast<uint16_t>(offsetof(tBTA_BI_EVT_MSG, data) + kData)));
  if (!m) {
    APPL_TRACE_ERROR("bta_bis: no buffer for engine event %d", event);
    return;
  }
  std::memset(m, 0, offsetof(tBTA_BI_EVT_MSG, data) + kData);
  m->hdr.event = static_cast<uint16_t>(base + BTA_BIS_BI_EVT);
  m->bi_event = event;
  m->status = status;
  m->user_evt = user_evt_of(event);
  uint8_t* d = m->data;
  if (p_data) {
    m->has_data = 1;
    switch (event) {
      case 0:
        d[0] = kind;
        d[1] = *static_cast<const uint8_t*>(p_data);
        break;
      case 1: std::memcpy(d, p_data, BD_ADDR_LEN); break;
      case 2: d[0] = *static_cast<const uint8_t*>(p_data); break;
      case 3:
      case 6: {
        const char* t = static_cast<const char*>(p_data);
        const size_t n = strnlen(t, BIP_NAME_SIZE - 1);
        std::memcpy(d, t, n);
        break;
      }
      case 9: std::memcpy(d, p_data, sizeof(bip_list_srv_req)); break;
      case 10:
      case 12:
      case 15:
      case 19: std::memcpy(d, p_data, BIP_IMG_HDL_SIZE); break;
      case 11: {
        // The requested descriptor is copied behind the record.
        bip_img_srv_req r = *static_cast<const bip_img_srv_req*>(p_data);
        auto* desc = reinterpret_cast<bip_img_desc*>(d + ((sizeof(r) + 7) & ~size_t{7}));
        if (r.p_desc) {
          *desc = *r.p_desc;
          r.p_desc = desc;
        }
        std::memcpy(d, &r, sizeof(r));
        break;
      }
      case 13: std::memcpy(d, p_data, sizeof(bip_att_srv_req)); break;
      case 14: std::memcpy(d, p_data, sizeof(bip_partial_srv_req)); break;
      case 16: std::memcpy(d, p_data, sizeof(bip_store_flag)); break;
      case 18: std::memcpy(d, p_data, sizeof(bip_put_img_srv_req)); break;
      case 20: std::memcpy(d, p_data, sizeof(bip_put_att_srv_req)); break;
      case 21: {
        // The display request's image handle is copied behind the record.
        bip_display_req r = *static_cast<const bip_display_req*>(p_data);
        char* hdl = reinterpret_cast<char*>(d + ((sizeof(r) + 7) & ~size_t{7}));
        if (r.p_handle) {
          std::memcpy(hdl, r.p_handle, strnlen(r.p_handle, BIP_IMG_HDL_SIZE - 1));
          r.p_handle = hdl;
        }
        std::memcpy(d, &r, sizeof(r));
        break;
      }
      case 22:
      case 23: std::memcpy(d, p_data, BIP_SERVICE_ID_SIZE); break;
      default: m->has_data = 0; break;
    }
  }
  bta_sys_sendmsg(m);
}

void bta_bi_is_cback(uint8_t event, void* p_data, uint8_t status) {
  post_bi_evt(BTA_BIS_SEC_BASE, BTA_BIS_KIND_SECONDARY, event, p_data, status);
  // The client learns whether its secondary server came up.
  if (event == 0) bta_bic_ip_cback(BTA_BIC_SEC_STARTED, p_data, status);
}

void bta_bi_rp_cback(uint8_t event, void* p_data, uint8_t status) {
  post_bi_evt(BTA_BIS_RP_BASE, BTA_BIS_KIND_RESPONDER, event, p_data, status);
}

void ci_open(tBTA_BIS_HALF* h, const tBTA_FS_CI_OPEN_EVT* m) {
  if (m->status == BTA_FS_CO_OK) h->xfer_len = m->file_size;
  GOEP_OpenRsp(m->fd < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(m->fd), m->status, m->file_size, h->bi_evt);
}

void ci_read(tBTA_BIS_HALF* h, const tBTA_FS_CI_READ_EVT* m) {
  GOEP_ReadRsp(static_cast<uint32_t>(m->fd), m->status, m->num_read, h->bi_evt);
  bta_bic_progress p{h->xfer_len, m->num_read};
  bta_bis_report(h, BTA_BIS_PROGRESS_EVT, &p);
}

void ci_write(tBTA_BIS_HALF* h, const tBTA_FS_CI_WRITE_EVT* m) {
  GOEP_WriteRsp(static_cast<uint32_t>(m->fd), m->status, h->bi_evt);
  bta_bic_progress p{0xFFFFFFFFu, static_cast<uint16_t>(h->xfer_len)};
  bta_bis_report(h, BTA_BIS_PROGRESS_EVT, &p);
}

}  // namespace

void bta_bis_int_event(tBTA_BIS_HALF* h, BT_HDR* p_msg) {
  const uint8_t rel = static_cast<uint8_t>((p_msg->event & 0xFF) - (h->base & 0xFF));
  switch (rel) {
    case BTA_BIS_CI_WRITE: ci_write(h, reinterpret_cast<const tBTA_FS_CI_WRITE_EVT*>(p_msg)); return;
    case BTA_BIS_CI_READ: ci_read(h, reinterpret_cast<const tBTA_FS_CI_READ_EVT*>(p_msg)); return;
    case BTA_BIS_CI_OPEN: ci_open(h, reinterpret_cast<const tBTA_FS_CI_OPEN_EVT*>(p_msg)); return;
    default: bta_bis_sm_execute(h, rel, p_msg); return;
  }
}

void bta_bis_start_is(tBTA_BIC_CB* p_bic, bta_bis_cback p_cback) {
  tBTA_BIS_HALF* h = &bta_bis_cb.sec;
  *h = tBTA_BIS_HALF{};
  h->base = BTA_BIS_SEC_BASE;
  h->scn = BTM_AllocateSCN();
  h->p_cback = p_cback;
  h->app_id = p_bic->p_active ? p_bic->p_active->app_id : 0;
  const bool archive = p_bic->op == BIP_OP_START_ARCHIVE || p_bic->service == BIP_SVC_ARCHIVE;
  bip_ref_srv_rec r{};
  h->service_flags = archive ? kFlagArchived : kFlagReferenced;
  r.functions = archive ? 0x7E1 : 0x1000;
  const uint8_t* id = archive ? p_bta_bi_cfg->p_arch_service_id : p_bta_bi_cfg->p_ref_service_id;
  std::memcpy(r.service_id, id, BIP_SERVICE_ID_SIZE);
  r.service = archive ? BIP_SVC_ARCH_OBJ : BIP_SVC_REF_OBJ;
  r.scn = h->scn;
  r.p_cback = bta_bi_is_cback;
  r.sec_mask = static_cast<uint8_t>(p_bic->sec_mask & ~0x01);
  r.app_id = h->app_id;
  p_bic->sec_status = BTA_BIC_SEC_STARTING;
  std::memcpy(p_bic->service_id, id, BIP_SERVICE_ID_SIZE);
  h->state = BTA_BIS_ST_LISTEN;
  if (!h->scn || BIP_StartRefService(&r) != BIP_API_OK) {
    APPL_TRACE_ERROR("bta_bis_start_is: the secondary server cannot start");
    if (h->scn) BTM_FreeSCN(h->scn);
    h->scn = 0;
    p_bic->sec_status = BTA_BIC_SEC_FAILED;
    h->state = BTA_BIS_STOPPED;
    return;
  }
  bta_sys_add_uuid(archive ? BTA_BIS_UUID_ARCHIVED : BTA_BIS_UUID_REFERENCED);
}

namespace {

// Starts the responder half (0x0F00): the engine's responder with the
// module's callback and class of device, on the message's channel or one
// allocated here; the user hears of the engine's result.
void bta_bis_start_rp(const tBTA_BIS_API_START_RP* p_msg) {
  tBTA_BIS_HALF* h = &bta_bis_cb.rp;
  if (h->state != BTA_BIS_STOPPED) {
    APPL_TRACE_WARNING("bta_bis_start_rp: the responder half runs already");
    bta_bis_start st{BTA_BIS_KIND_RESPONDER, 2};
    if (p_msg->p_cback) p_msg->p_cback(BTA_BIS_START_EVT, &st);
    return;
  }
  BIP_SetFsCbacks(bta_bi_open, bta_bi_close, bta_bi_read, bta_bi_write, bta_bi_seek);
  *h = tBTA_BIS_HALF{};
  h->base = BTA_BIS_RP_BASE;
  h->p_cback = p_msg->p_cback;
  h->app_id = p_msg->app_id;
  h->service_flags = p_msg->rec.features;
  h->scn = p_msg->rec.scn;
  if (!h->scn) {
    h->scn = BTM_AllocateSCN();
    h->own_scn = 1;
  }
  bip_rp_start_rec r = p_msg->rec;
  r.p_cback = bta_bi_rp_cback;
  r.scn = h->scn;
  r.app_id = h->app_id;
  r.cod = gap_cod_fields{0, 0,
                         static_cast<uint16_t>(kCodObjectTransfer |
                                               ((r.features & kFeatureRemoteCamera) ? kCodCapturing : 0))};
  r.cod_cmd = GAP_SET_COD_SERVICE_CLASS;
  h->state = BTA_BIS_ST_LISTEN;
  bta_sys_add_uuid(BTA_BIS_UUID_IMAGING);
  if (!h->scn || BIP_StartResponder(&r) != BIP_API_OK) {
    APPL_TRACE_ERROR("bta_bis_start_rp: the responder cannot start");
    const bta_bis_cback cb = h->p_cback;
    bta_bis_rp_release(h);
    *h = tBTA_BIS_HALF{};
    bta_bis_start st{BTA_BIS_KIND_RESPONDER, 1};
    if (cb) cb(BTA_BIS_START_EVT, &st);
  }
}

}  // namespace

BOOLEAN bta_bis_hdl_event(BT_HDR* p_msg) {
  if (p_msg->event == BTA_BIS_API_START_RP_EVT)
    bta_bis_start_rp(reinterpret_cast<const tBTA_BIS_API_START_RP*>(p_msg));
  else
    bta_bis_int_event(&bta_bis_cb.rp, p_msg);
  return TRUE;
}
