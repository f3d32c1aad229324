// Imaging server module actions: the halves' users answer each request with
// a file; capabilities are answered from the configuration, and the
// requests a user cannot answer (status, display, print, archive, a
// password) are answered by the module, so that no peer waits for an answer
// nobody gives.
#include <cstring>

#include "app/bi/bta_bi_int.h"
#include "main/trace.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_sec.h"
#include "stack/obex/obx_api.h"

namespace {

constexpr uint8_t kSecServiceId = 36, kRpSecServiceId = 35;
// Answer to a request the responder half cannot pass to its user.
constexpr uint8_t kRspNotImplemented = 0x51;

bool is_rp(const tBTA_BIS_HALF* h) { return h == &bta_bis_cb.rp; }
uint8_t kind_of(const tBTA_BIS_HALF* h) { return is_rp(h) ? BTA_BIS_KIND_RESPONDER : BTA_BIS_KIND_SECONDARY; }

void run(tBTA_BIS_HALF* h, uint8_t rel) {
  BT_HDR hdr{};
  hdr.event = static_cast<uint16_t>(h->base + rel);
  bta_bis_sm_execute(h, rel, &hdr);
}

}  // namespace

// ---- actions ----

// Frees what a started responder half holds (its channel, its UUID).
void bta_bis_rp_release(tBTA_BIS_HALF* h) {
  bta_sys_remove_uuid(BTA_BIS_UUID_IMAGING);
  if (h->scn && h->own_scn) BTM_FreeSCN(h->scn);
  h->scn = 0;
  h->own_scn = 0;
}

void act_disable(tBTA_BIS_HALF* h, BT_HDR*) {
  if (is_rp(h)) {
    BIP_StopResponder();
    BTM_SecClrService(kRpSecServiceId);
    bta_bis_rp_release(h);
    h->p_cback = nullptr;
    return;
  }
  BIP_StopRefService();
  BTM_SecClrService(kSecServiceId);
  bta_sys_remove_uuid(BTA_BIS_UUID_REFERENCED);
  bta_sys_remove_uuid(BTA_BIS_UUID_ARCHIVED);
  if (h->scn) BTM_FreeSCN(h->scn);
  h->scn = 0;
  h->p_cback = nullptr;
  // The client learns that its secondary server is gone.
  bta_bic_ip_cback(BTA_BIC_SEC_GONE, nullptr, 0);
}

void act_con_close(tBTA_BIS_HALF* h, BT_HDR*) { BIP_Close(h->bi_handle); }

// The user's answer becomes the engine's record of its operation.
void act_con_rsp(tBTA_BIS_HALF* h, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const tBTA_BIS_API_RSP*>(p_msg);
  const bip_file_answer& a = m->answer;
  switch (m->op) {
    case BIP_OP_PUT_FILE:
      BIP_PutResponse(h->bi_handle, m->op, a.local_name);
      return;
    case BIP_OP_PUT_IMG:
    case BIP_OP_PUT_DISPLAY: {
      bip_hdl_code r{};
      std::memcpy(r.handle, a.local_name, strnlen(a.local_name, BIP_IMG_HDL_SIZE - 1));
      r.rsp_code = a.rsp_code;
      BIP_PutResponse(h->bi_handle, m->op, &r);
      return;
    }
    case BIP_OP_GET_STATUS: {
      const bip_code r{a.rsp_code};
      BIP_GetResponse(h->bi_handle, m->op, &r);
      return;
    }
    case BIP_OP_GET_CAPS:
      BIP_GetResponse(h->bi_handle, m->op, is_rp(h) ? p_bta_bi_cfg->p_rp_caps : p_bta_bi_cfg->p_sec_caps);
      return;
    case BIP_OP_GET_LIST: {
      // No entries are carried here: an empty listing.
      const bip_list_answer r{};
      BIP_GetResponse(h->bi_handle, m->op, &r);
      return;
    }
    case BIP_OP_GET_PROPS: {
      // A code only: the properties themselves are not carried here.
      bip_props_answer r{};
      r.rsp_code = a.rsp_code;
      BIP_GetResponse(h->bi_handle, m->op, &r);
      return;
    }
    case BIP_OP_GET_MONITOR: {
      bip_monitor_answer r{};
      std::memcpy(r.local_name, a.local_name, sizeof(r.local_name));
      r.rsp_code = a.rsp_code;
      BIP_GetResponse(h->bi_handle, m->op, &r);
      return;
    }
    case BIP_OP_GET_IMG:
    case BIP_OP_GET_THM:
    case BIP_OP_GET_ATT:
    case BIP_OP_GET_PARTIAL:
      BIP_GetResponse(h->bi_handle, m->op, &a);
      return;
    default: {
      const bip_code r{a.rsp_code};
      if (m->op & 0x80) BIP_PutResponse(h->bi_handle, m->op, &r);
      else BIP_GetResponse(h->bi_handle, m->op, &r);
      return;
    }
  }
}

void act_ls_bi_evt(tBTA_BIS_HALF* h, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const tBTA_BI_EVT_MSG*>(p_msg);
  switch (m->bi_event) {
    case 0: {
      if (m->has_data) h->bi_handle = m->data[1];
      bta_bis_start st{kind_of(h), m->status};
      const bta_bis_cback cb = h->p_cback;
      if (is_rp(h) && m->status != 0) {
        // The engine did not start: nothing of the half stays.
        bta_bis_rp_release(h);
        *h = tBTA_BIS_HALF{};
      }
      if (cb) cb(BTA_BIS_START_EVT, &st);
      return;
    }
    case 1: {
      run(h, BTA_BIS_CONNECTED);
      bta_bis_conn c{};
      if (m->has_data) std::memcpy(c.peer, m->data, BD_ADDR_LEN);
      c.service = BIP_CheckService(h->bi_handle);
      bta_bis_report(h, BTA_BIS_CONN_EVT, &c);
      return;
    }
    case 2:
      // A password the user has no event for: refused (no password), so the
      // peer's connect ends instead of waiting.
      if (is_rp(h)) BIP_Auth(h->bi_handle, nullptr);
      return;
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
    BIP_GetResponse(h->bi_handle, BIP_OP_GET_CAPS, is_rp(h) ? p_bta_bi_cfg->p_rp_caps : p_bta_bi_cfg->p_sec_caps);
    return;
  }
  if (is_rp(h)) {
    // Requests without a user event: answered here.
    switch (m->bi_event) {
      case 17: {  // GetStatus: the engine answers from the secondary connection's state
        const bip_code c{0};
        BIP_GetResponse(h->bi_handle, BIP_OP_GET_STATUS, &c);
        return;
      }
      case 21: {
        bip_hdl_code c{};
        c.rsp_code = kRspNotImplemented;
        BIP_PutResponse(h->bi_handle, BIP_OP_PUT_DISPLAY, &c);
        return;
      }
      case 22:
      case 23: {
        const bip_code c{kRspNotImplemented};
        BIP_PutResponse(h->bi_handle, m->bi_event == 22 ? BIP_OP_START_PRINT : BIP_OP_START_ARCHIVE, &c);
        return;
      }
      default:
        break;
    }
  }
  if (m->user_evt != BTA_BIS_NO_USER_EVT) bta_bis_report(h, m->user_evt, m->has_data ? const_cast<uint8_t*>(m->data) : nullptr);
  if (m->user_evt == BTA_BIS_CLOSE_EVT) run(h, BTA_BIS_LISTEN);
}

void bta_bis_stop_is() {
  tBTA_BIS_HALF* h = &bta_bis_cb.sec;
  if (h->state != BTA_BIS_STOPPED) run(h, BTA_BIS_DISABLE);
}
