// Imaging server module, secondary half: the initiator's referenced- or
// archived-objects server, brought up by the imaging client while it prints
// or archives. A printer connects to it and fetches what the job refers to;
// the module's user answers each request with a file, capabilities are
// answered from the configuration.
#include <cstring>

#include "app/bi/bta_bi_int.h"
#include "app/fs/bta_fs_api.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_sec.h"
#include "stack/goep/goep_api.h"

tBTA_BIS_CB bta_bis_cb;

namespace {

constexpr uint8_t kNoUserEvt = 127;
constexpr uint16_t kUuidReferenced = 0x111D, kUuidArchived = 0x111C;
constexpr uint16_t kFlagReferenced = 0x20, kFlagArchived = 0x40;
constexpr uint8_t kSecServiceId = 36;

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
    default: return kNoUserEvt;
  }
}

void report(tBTA_BIS_HALF* h, uint8_t event, void* p_data) {
  if (h->p_cback) h->p_cback(event, p_data);
}

void machine(tBTA_BIS_HALF* h, uint8_t rel, BT_HDR* p_msg);

void run(tBTA_BIS_HALF* h, uint8_t rel) {
  BT_HDR hdr{};
  hdr.event = static_cast<uint16_t>(h->base + rel);
  machine(h, rel, &hdr);
}

// ---- actions ----

void act_disable(tBTA_BIS_HALF* h, BT_HDR*) {
  BIP_StopRefService();
  BTM_SecClrService(kSecServiceId);
  bta_sys_remove_uuid(kUuidReferenced);
  bta_sys_remove_uuid(kUuidArchived);
  if (h->scn) BTM_FreeSCN(h->scn);
  h->scn = 0;
  h->p_cback = nullptr;
  // The client learns that its secondary server is gone.
  bta_bic_ip_cback(BTA_BIC_SEC_GONE, nullptr, 0);
}

void act_con_close(tBTA_BIS_HALF* h, BT_HDR*) { BIP_Close(h->bi_handle); }

void act_con_rsp(tBTA_BIS_HALF* h, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const tBTA_BIS_API_RSP*>(p_msg);
  if (m->op & 0x80) {
    BIP_PutResponse(h->bi_handle, m->op, m->op == BIP_OP_PUT_FILE ? static_cast<const void*>(m->answer.local_name)
                                                                 : static_cast<const void*>(&m->answer));
  } else {
    BIP_GetResponse(h->bi_handle, m->op, &m->answer);
  }
}

void act_ls_bi_evt(tBTA_BIS_HALF* h, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const tBTA_BI_EVT_MSG*>(p_msg);
  switch (m->bi_event) {
    case 0: {
      if (m->has_data) h->bi_handle = m->data[1];
      uint8_t kind = BTA_BIS_KIND_SECONDARY;
      report(h, BTA_BIS_START_EVT, &kind);
      return;
    }
    case 1: {
      run(h, BTA_BIS_CONNECTED);
      bta_bis_conn c{};
      if (m->has_data) std::memcpy(c.peer, m->data, BD_ADDR_LEN);
      c.service = BIP_CheckService(h->bi_handle);
      report(h, BTA_BIS_CONN_EVT, &c);
      return;
    }
    case 2:
    case 3:
      run(h, BTA_BIS_CLOSE);
      return;
    default:
      return;
  }
}

void act_con_bi_evt(tBTA_BIS_HALF* h, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const tBTA_BI_EVT_MSG*>(p_msg);
  if (m->bi_event == 8) {
    // GetCapabilities: answered from the configuration.
    BIP_GetResponse(h->bi_handle, BIP_OP_GET_CAPS, p_bta_bi_cfg->p_sec_caps);
    return;
  }
  if (m->user_evt != kNoUserEvt) report(h, m->user_evt, m->has_data ? const_cast<uint8_t*>(m->data) : nullptr);
  if (m->user_evt == BTA_BIS_CLOSE_EVT) run(h, BTA_BIS_LISTEN);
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

void machine(tBTA_BIS_HALF* h, uint8_t rel, BT_HDR* p_msg) {
  if (h->state == BTA_BIS_STOPPED || rel < BTA_BIS_DISABLE || rel > BTA_BIS_LISTEN) {
    APPL_TRACE_EVENT("bta_bis_sm_execute: event %d in state %d ignored", rel, h->state);
    return;
  }
  const Row& r = bta_bis_st_tbl[rel - BTA_BIS_DISABLE][h->state - 1];
  h->state = r.next;
  if (r.act) r.act(h, p_msg);
}

// ---- engine callback ----

void bta_bi_is_cback(uint8_t event, void* p_data, uint8_t status) {
  constexpr size_t kData = 2 * BIP_NAME_SIZE + sizeof(bip_img_desc) + 64;
  auto* m = static_cast<tBTA_BI_EVT_MSG*>(GKI_getbuf(static_cast<uint16_t>(offsetof(tBTA_BI_EVT_MSG, data) + kData)));
  if (!m) {
    APPL_TRACE_ERROR("bta_bi_is_cback: no buffer for engine event %d", event);
    return;
  }
  std::memset(m, 0, offsetof(tBTA_BI_EVT_MSG, data) + kData);
  m->hdr.event = static_cast<uint16_t>(BTA_BIS_SEC_BASE + BTA_BIS_BI_EVT);
  m->bi_event = event;
  m->status = status;
  m->user_evt = user_evt_of(event);
  uint8_t* d = m->data;
  if (p_data) {
    m->has_data = 1;
    switch (event) {
      case 0:
        d[0] = BTA_BIS_KIND_SECONDARY;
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
      default: m->has_data = 0; break;
    }
  }
  // The client learns whether its secondary server came up.
  if (event == 0) bta_bic_ip_cback(BTA_BIC_SEC_STARTED, p_data, status);
  bta_sys_sendmsg(m);
}

void ci_open(tBTA_BIS_HALF* h, const tBTA_FS_CI_OPEN_EVT* m) {
  if (m->status == BTA_FS_CO_OK) h->xfer_len = m->file_size;
  GOEP_OpenRsp(m->fd < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(m->fd), m->status, m->file_size, h->bi_evt);
}

void ci_read(tBTA_BIS_HALF* h, const tBTA_FS_CI_READ_EVT* m) {
  GOEP_ReadRsp(static_cast<uint32_t>(m->fd), m->status, m->num_read, h->bi_evt);
  bta_bic_progress p{h->xfer_len, m->num_read};
  report(h, BTA_BIS_PROGRESS_EVT, &p);
}

void ci_write(tBTA_BIS_HALF* h, const tBTA_FS_CI_WRITE_EVT* m) {
  GOEP_WriteRsp(static_cast<uint32_t>(m->fd), m->status, h->bi_evt);
  bta_bic_progress p{0xFFFFFFFFu, static_cast<uint16_t>(h->xfer_len)};
  report(h, BTA_BIS_PROGRESS_EVT, &p);
}

}  // namespace

void bta_bis_int_event(tBTA_BIS_HALF* h, BT_HDR* p_msg) {
  const uint8_t rel = static_cast<uint8_t>((p_msg->event & 0xFF) - (h->base & 0xFF));
  switch (rel) {
    case BTA_BIS_CI_WRITE: ci_write(h, reinterpret_cast<const tBTA_FS_CI_WRITE_EVT*>(p_msg)); return;
    case BTA_BIS_CI_READ: ci_read(h, reinterpret_cast<const tBTA_FS_CI_READ_EVT*>(p_msg)); return;
    case BTA_BIS_CI_OPEN: ci_open(h, reinterpret_cast<const tBTA_FS_CI_OPEN_EVT*>(p_msg)); return;
    default: machine(h, rel, p_msg); return;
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
  bta_sys_add_uuid(archive ? kUuidArchived : kUuidReferenced);
}

void bta_bis_stop_is() {
  tBTA_BIS_HALF* h = &bta_bis_cb.sec;
  if (h->state != BTA_BIS_STOPPED) run(h, BTA_BIS_DISABLE);
}

void BTA_BisGetObjRsp(uint8_t kind, uint8_t op, uint8_t code, const char* p_path) {
  // Only the secondary half runs here; an answer for the responder half
  // (kind 4) has no one to reach.
  if (kind == BTA_BIS_KIND_RESPONDER) {
    APPL_TRACE_WARNING("BTA_BisGetObjRsp: no responder half");
    return;
  }
  auto* p = static_cast<tBTA_BIS_API_RSP*>(GKI_getbuf(sizeof(tBTA_BIS_API_RSP)));
  if (!p) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = static_cast<uint16_t>(BTA_BIS_SEC_BASE + BTA_BIS_RSP);
  p->kind = kind;
  p->op = op;
  p->answer.rsp_code = code;
  if (p_path) {
    const size_t n = strnlen(p_path, 200);
    std::memcpy(p->answer.local_name, p_path, n);
  }
  bta_sys_sendmsg(p);
}

void BTA_BisPartialImageRsp(uint8_t kind, uint8_t code, const char* p_path) {
  BTA_BisGetObjRsp(kind, BIP_OP_GET_PARTIAL, code, p_path);
}
