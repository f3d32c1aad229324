// Imaging client module: up to three users share the imaging engine's
// initiator, one of them holding the connection at a time. Requests become
// engine calls, engine events become user events; XML results that the
// engine delivers are merged into one record per GET. For printing and
// archiving the module brings up the initiator's secondary server.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

#include "app/bi/bta_bi_int.h"
#include "app/fs/bta_fs_api.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/goep/goep_api.h"
#include "stack/obex/obx_api.h"

tBTA_BIC_CB bta_bic_cb;

namespace {

constexpr uint8_t kNeverRegistered = 0x88;
constexpr uint8_t kNoUserEvt = 0xFF;
constexpr uint16_t kObjNameMax = 200;

template <typename T>
T* new_msg(uint16_t event) {
  auto* p = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (!p) return nullptr;
  std::memset(p, 0, sizeof(T));
  p->hdr.event = event;
  p->hdr.len = static_cast<uint16_t>(sizeof(T) - sizeof(BT_HDR));
  return p;
}

void copy_text(char* dst, size_t cap, const char* src) {
  if (!src) {
    dst[0] = '\0';
    return;
  }
  const size_t n = strnlen(src, cap - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// ---- the user event of a GET and the record it keeps ----

uint8_t user_evt_of(uint8_t op) {
  switch (op) {
    case BIP_OP_GET_CAPS: return BTA_BIC_CAPS_EVT;
    case BIP_OP_GET_LIST: return BTA_BIC_LIST_EVT;
    case BIP_OP_GET_PROPS: return BTA_BIC_PROPS_EVT;
    case BIP_OP_GET_IMG: return BTA_BIC_IMG_EVT;
    case BIP_OP_GET_THM: return BTA_BIC_THM_EVT;
    case BIP_OP_GET_ATT: return BTA_BIC_PROGRESS_EVT;
    case BIP_OP_GET_MONITOR: return BTA_BIC_MONITOR_EVT;
    case BIP_OP_GET_STATUS: return BTA_BIC_STATUS_EVT;
    default: return kNoUserEvt;
  }
}

uint16_t xml_rec_size(uint8_t op) {
  switch (op) {
    case BIP_OP_GET_CAPS: return sizeof(bip_img_caps);
    case BIP_OP_GET_LIST: return sizeof(bip_list_rsp);
    case BIP_OP_GET_PROPS: return sizeof(bip_img_props);
    default: return 0;
  }
}

uint16_t evt_rec_size(uint8_t op) {
  switch (op) {
    case BIP_OP_GET_CAPS:
    case BIP_OP_GET_LIST:
    case BIP_OP_GET_PROPS: return sizeof(bta_bic_xml);
    case BIP_OP_GET_IMG: return sizeof(bta_bic_img_rsp);
    case BIP_OP_GET_THM:
    case BIP_OP_GET_STATUS: return sizeof(uint8_t);
    case BIP_OP_GET_MONITOR: return sizeof(bip_img_hdl);
    default: return 0;
  }
}

void* zalloc(size_t n) {
  void* p = GKI_getbuf(static_cast<uint16_t>(n));
  if (p) std::memset(p, 0, n);
  return p;
}

void free_buf(void** pp) {
  if (*pp) GKI_freebuf(*pp);
  *pp = nullptr;
}

void free_xml_arrays(uint8_t event, void* p_rec) {
  if (!p_rec) return;
  if (event == BTA_BIC_CAPS_EVT) {
    auto* c = static_cast<bip_img_caps*>(p_rec);
    free_buf(reinterpret_cast<void**>(&c->p_img_fmts));
    free_buf(reinterpret_cast<void**>(&c->p_att_fmts));
  } else if (event == BTA_BIC_LIST_EVT) {
    free_buf(reinterpret_cast<void**>(&static_cast<bip_list_rsp*>(p_rec)->list.p_entries));
  } else if (event == BTA_BIC_PROPS_EVT) {
    auto* pr = static_cast<bip_img_props*>(p_rec);
    free_buf(reinterpret_cast<void**>(&pr->p_variants));
    free_buf(reinterpret_cast<void**>(&pr->p_atts));
  }
}

// Frees the GET's event record and, unless it went to the user, its
// response record.
void free_evt_rec(bool keep_xml) {
  if (!keep_xml && bta_bic_cb.p_extra_rec) {
    free_xml_arrays(bta_bic_cb.user_evt, bta_bic_cb.p_extra_rec);
    free_buf(&bta_bic_cb.p_extra_rec);
  }
  bta_bic_cb.p_extra_rec = nullptr;
  free_buf(&bta_bic_cb.p_evt_rec);
}

// Appends n items of size sz to an array held in a pool buffer.
template <typename T, typename N>
bool append(T** pp_arr, N* p_num, const T* p_add, size_t n) {
  if (!n || !p_add) return true;
  const size_t have = *p_num;
  const size_t total = std::min<size_t>(have + n, std::numeric_limits<N>::max());
  if (total * sizeof(T) > GKI_BUF4_SIZE) return false;
  auto* p = static_cast<T*>(zalloc(total * sizeof(T)));
  if (!p) return false;
  if (*pp_arr && have) std::memcpy(p, *pp_arr, have * sizeof(T));
  std::memcpy(p + have, p_add, (total - have) * sizeof(T));
  if (*pp_arr) GKI_freebuf(*pp_arr);
  *pp_arr = p;
  *p_num = static_cast<N>(total);
  return true;
}

void report(uint8_t event, void* p_data) {
  if (bta_bic_cb.p_active && bta_bic_cb.p_active->p_cback) bta_bic_cb.p_active->p_cback(event, p_data);
}

void sm_execute(uint16_t event, BT_HDR* p_msg);

void run(uint16_t event) {
  BT_HDR hdr{};
  hdr.event = event;
  sm_execute(event, &hdr);
}

// ---- actions ----

// Every close path: the event record freed, the secondary server stopped,
// the connection released, the holder told with the reason.
void release(uint8_t reason) {
  free_evt_rec(false);
  if (bta_bic_cb.sec_status != BTA_BIC_SEC_NONE && bta_bic_cb.sec_status != BTA_BIC_SEC_FAILED) bta_bis_stop_is();
  bta_bic_cb.sec_status = BTA_BIC_SEC_NONE;
  tBTA_BIC_USER* holder = bta_bic_cb.p_active;
  bta_bic_cb.p_active = nullptr;
  bta_bic_cb.state = 0;
  bta_bic_cb.has_pending = 0;
  if (bta_bic_cb.remove_user) {
    bta_bic_cb.users[bta_bic_cb.remove_user - 1] = tBTA_BIC_USER{};
    if (&bta_bic_cb.users[bta_bic_cb.remove_user - 1] == holder) holder = nullptr;
    bta_bic_cb.remove_user = 0;
  }
  if (holder && holder->p_cback) holder->p_cback(BTA_BIC_CLOSE_EVT, &reason);
}

void act_start_client(BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const tBTA_BIC_API_REQ*>(p_msg);
  bip_ip_start_rec r{};
  r.service = m->kind;
  r.p_cback = bta_bic_ip_cback;
  std::memcpy(r.peer, m->bd_addr, BD_ADDR_LEN);
  r.sec_mask = bta_bic_cb.sec_mask;
  r.scn = m->scn;
  r.app_id = bta_bic_cb.p_active->app_id;
  bta_bic_cb.service = m->kind;
  bta_bic_cb.op = m->op;
  bta_bic_cb.reason = BTA_BIC_CLOSED;
  bta_bic_cb.has_pending = 0;
  if (m->op) {
    bta_bic_cb.pending = *m;
    bta_bic_cb.has_pending = 1;
  }
  if (BIP_StartInitiator(&r) != BIP_API_OK) {
    APPL_TRACE_ERROR("Failed to start initiator!!");
    run(BTA_BIC_CLOSED_EVT);
    return;
  }
  if (m->kind == BIP_SVC_PRINT || m->kind == BIP_SVC_ARCHIVE) bta_bis_start_is(&bta_bic_cb, m->p_ref_cback);
}

void act_auth_rsp(BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const tBTA_BIC_API_REQ*>(p_msg);
  tBTA_BIC_AUTH a;
  std::memcpy(&a, m->rec, sizeof(a));
  bip_auth_rec r{a.password, a.userid_len ? a.userid : nullptr, a.password_len, a.userid_len};
  BIP_Auth(BIP_HDL_INITIATOR, &r);
}

void act_stop_client(BT_HDR*) { BIP_StopInitiator(); }

// Closes at once from the connecting state.
void close_now(uint8_t reason) {
  bta_bic_cb.reason = reason;
  run(BTA_BIC_API_CLOSE_EVT);
}

void sec_event(const tBTA_BI_EVT_MSG* m, bool connected);

// Sends the operation that waited for the connection and the secondary
// server.
void send_pending() {
  if (!bta_bic_cb.has_pending) return;
  bta_bic_cb.has_pending = 0;
  tBTA_BIC_API_REQ* p = &bta_bic_cb.pending;
  p->kind = 0;
  p->hdr.event = BTA_BIC_API_REQ_EVT;
  sm_execute(BTA_BIC_API_REQ_EVT, &p->hdr);
}

void act_wc_bi_evt(BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const tBTA_BI_EVT_MSG*>(p_msg);
  switch (m->bi_event) {
    case 0:
      if (m->has_data) bta_bic_cb.bi_handle = m->data[0];
      return;
    case 1:
      run(BTA_BIC_CONN_EVT);
      return;
    case 2:
      report(BTA_BIC_PSWD_EVT, const_cast<uint8_t*>(m->data));
      return;
    case 3:
      close_now(BTA_BIC_CLOSED);
      return;
    case 6:
      if (m->status != 0) {
        close_now(BTA_BIC_CLOSED);
        return;
      }
      report(BTA_BIC_SDP_EVT, const_cast<uint8_t*>(m->data));
      return;
    case 4:
      run(BTA_BIC_CLOSED_EVT);
      return;
    case BTA_BIC_SEC_STARTED:
    case BTA_BIC_SEC_GONE:
      sec_event(m, false);
      return;
    default:
      APPL_TRACE_EVENT("Ignored event:%d", m->bi_event);
      return;
  }
}

void act_connected(BT_HDR*) {
  bta_bic_cb.reason = BTA_BIC_CLOSE_NONE;
  if (bta_bic_cb.service != BIP_SVC_PRINT && bta_bic_cb.service != BIP_SVC_ARCHIVE) {
    report(BTA_BIC_OPEN_EVT, nullptr);
    return;
  }
  if (bta_bic_cb.sec_status == BTA_BIC_SEC_RUNNING) {
    report(BTA_BIC_OPEN_EVT, nullptr);
    send_pending();
  } else if (bta_bic_cb.sec_status == BTA_BIC_SEC_FAILED) {
    bta_bic_cb.reason = BTA_BIC_FAILED;
    run(BTA_BIC_API_CLOSE_EVT);
  }
  // Still starting: the open is reported when the server is up.
}

void sec_event(const tBTA_BI_EVT_MSG* m, bool connected) {
  if (m->bi_event == BTA_BIC_SEC_GONE) {
    bta_bic_cb.sec_status = BTA_BIC_SEC_NONE;
    return;
  }
  if (m->status != 0) {
    bta_bic_cb.sec_status = BTA_BIC_SEC_FAILED;
    bta_bic_cb.reason = BTA_BIC_FAILED;
    run(BTA_BIC_API_CLOSE_EVT);
    return;
  }
  const bool was_starting = bta_bic_cb.sec_status == BTA_BIC_SEC_STARTING;
  bta_bic_cb.sec_status = BTA_BIC_SEC_RUNNING;
  // Connected while the server was still starting: the open waited for it.
  if (connected && was_starting) {
    report(BTA_BIC_OPEN_EVT, nullptr);
    send_pending();
  }
}

bool prepare_evt_rec(uint8_t op) {
  free_evt_rec(false);
  bta_bic_cb.user_evt = user_evt_of(op);
  const uint16_t size = evt_rec_size(op);
  if (!size) return true;
  bta_bic_cb.p_evt_rec = zalloc(size);
  if (!bta_bic_cb.p_evt_rec) return false;
  if (const uint16_t xs = xml_rec_size(op)) {
    bta_bic_cb.p_extra_rec = zalloc(xs);
    if (!bta_bic_cb.p_extra_rec) {
      free_evt_rec(false);
      return false;
    }
    static_cast<bta_bic_xml*>(bta_bic_cb.p_evt_rec)->p_rec = bta_bic_cb.p_extra_rec;
  }
  return true;
}

void act_snd_req(BT_HDR* p_msg) {
  auto* m = reinterpret_cast<tBTA_BIC_API_REQ*>(p_msg);
  bta_bic_cb.op = m->op;
  uint8_t rc = BIP_API_OK;
  switch (m->op) {
    case 0:
      rc = BIP_AbortRequest(BIP_HDL_INITIATOR);
      break;
    case BIP_OP_GET_CAPS:
    case BIP_OP_GET_LIST:
    case BIP_OP_GET_PROPS:
    case BIP_OP_GET_IMG:
    case BIP_OP_GET_THM:
    case BIP_OP_GET_MONITOR:
    case BIP_OP_GET_STATUS:
      if (!prepare_evt_rec(m->op)) {
        APPL_TRACE_ERROR("no memory!!");
        bta_bic_cb.reason = BTA_BIC_FAILED;
        run(BTA_BIC_API_CLOSE_EVT);
        return;
      }
      rc = BIP_GetRequest(BIP_HDL_INITIATOR, m->op,
                          m->op == BIP_OP_GET_CAPS || m->op == BIP_OP_GET_STATUS ? nullptr : m->rec);
      break;
    case BIP_OP_PUT_IMG:
    case BIP_OP_PUT_THM:
    case BIP_OP_PUT_DISPLAY:
    case BIP_OP_DEL_IMG:
    case BIP_OP_PUT_FILE:
      rc = BIP_PutRequest(BIP_HDL_INITIATOR, m->op, m->rec);
      break;
    case BIP_OP_START_PRINT: {
      auto* r = reinterpret_cast<bip_print_req*>(m->rec);
      std::memcpy(r->service_id, bta_bic_cb.service_id, BIP_SERVICE_ID_SIZE);
      rc = BIP_PutRequest(BIP_HDL_INITIATOR, m->op, r);
      break;
    }
    default:
      APPL_TRACE_ERROR("bad request!!");
      bta_bic_cb.reason = BTA_BIC_BAD_REQ;
      run(BTA_BIC_API_CLOSE_EVT);
      return;
  }
  // A request the engine refuses is answered to the user, not dropped.
  if (rc != BIP_API_OK) {
    free_evt_rec(false);
    bta_bic_put_rsp r{nullptr, BTA_BIC_REFUSED};
    report(BTA_BIC_PUT_EVT, &r);
  }
}

// Merges a partial XML result into the kept record.
void save_evt_data(uint8_t bi_event, const void* p_src) {
  void* dst = bta_bic_cb.p_extra_rec;
  if (bi_event == 13) {
    if (auto* r = static_cast<bta_bic_img_rsp*>(bta_bic_cb.p_evt_rec); r && p_src)
      r->length = static_cast<const bip_img_rsp_len*>(p_src)->length;
    return;
  }
  if (!dst || !p_src) return;
  if (bi_event == 10) {
    auto* d = static_cast<bip_img_caps*>(dst);
    const auto* s = static_cast<const bip_img_caps*>(p_src);
    if (s->elem_flags & BIP_CAPS_PREF) d->preferred = s->preferred;
    if (s->elem_flags & BIP_CAPS_FILTER) {
      d->filt_created = s->filt_created;
      d->filt_modified = s->filt_modified;
      d->filt_encoding = s->filt_encoding;
      d->filt_pixel = s->filt_pixel;
    }
    if (s->elem_flags & BIP_CAPS_DPOF) {
      d->dpof_standard = s->dpof_standard;
      d->dpof_index = s->dpof_index;
      d->dpof_multiple = s->dpof_multiple;
      d->dpof_specific = s->dpof_specific;
    }
    d->elem_flags |= s->elem_flags;
    append(&d->p_img_fmts, &d->num_img_fmts, s->p_img_fmts, s->num_img_fmts);
  } else if (bi_event == 11) {
    auto* d = static_cast<bip_list_rsp*>(dst);
    const auto* s = static_cast<const bip_list_rsp*>(p_src);
    if (s->filter.flags) d->filter = s->filter;
    d->nb_returned = static_cast<uint16_t>(d->nb_returned + s->nb_returned);
    append(&d->list.p_entries, &d->list.num_entries, s->list.p_entries, s->list.num_entries);
  } else if (bi_event == 12) {
    auto* d = static_cast<bip_img_props*>(dst);
    const auto* s = static_cast<const bip_img_props*>(p_src);
    if (s->native.encoding[0]) d->native = s->native;
    if (s->handle[0]) std::memcpy(d->handle, s->handle, sizeof(d->handle));
    if (s->friendly_name[0]) std::memcpy(d->friendly_name, s->friendly_name, sizeof(d->friendly_name));
    append(&d->p_variants, &d->num_variants, s->p_variants, s->num_variants);
  }
}

// Delivers the kept record of the GET with its user event, once: a status
// answered 0x20 is delivered with its code and then also ends the GET
// (engine event 9), which must not deliver the event again without a record.
void deliver_evt_rec() {
  const uint8_t evt = bta_bic_cb.user_evt;
  const bool xml = bta_bic_cb.p_extra_rec != nullptr;
  if (evt != kNoUserEvt) report(evt, bta_bic_cb.p_evt_rec);
  free_evt_rec(xml);
  bta_bic_cb.user_evt = kNoUserEvt;
}

void act_con_bi_evt(BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const tBTA_BI_EVT_MSG*>(p_msg);
  const void* data = m->has_data ? m->data : nullptr;
  switch (m->bi_event) {
    case 4:
      run(BTA_BIC_CLOSED_EVT);
      return;
    case 7: {
      bta_bic_abort a{m->has_data ? const_cast<char*>(reinterpret_cast<const char*>(m->data)) : nullptr, m->status};
      free_evt_rec(false);
      report(BTA_BIC_ABORT_EVT, &a);
      return;
    }
    case 8: {
      bta_bic_put_rsp r{nullptr, BTA_BIC_REFUSED};
      if (data) {
        const auto* p = static_cast<const bip_put_result*>(data);
        r.p_handle = p->p_handle;
        r.rsp_code = p->rsp_code;
      }
      if (r.rsp_code == 0x26) report(BTA_BIC_THM_REQ_EVT, r.p_handle);
      else report(BTA_BIC_PUT_EVT, &r);
      return;
    }
    case 9: {
      const uint8_t code = data ? *static_cast<const uint8_t*>(data) : OBX_RSP_OK;
      if (bta_bic_cb.user_evt == BTA_BIC_IMG_EVT && bta_bic_cb.p_evt_rec)
        static_cast<bta_bic_img_rsp*>(bta_bic_cb.p_evt_rec)->rsp_code = code;
      if (bta_bic_cb.user_evt == BTA_BIC_THM_EVT && bta_bic_cb.p_evt_rec)
        *static_cast<uint8_t*>(bta_bic_cb.p_evt_rec) = code;
      if (bta_bic_cb.user_evt == BTA_BIC_PROGRESS_EVT) {
        bta_bic_progress pr{bta_bic_cb.xfer_size, 0};
        bta_bic_cb.user_evt = kNoUserEvt;
        report(BTA_BIC_PROGRESS_EVT, &pr);
      }
      deliver_evt_rec();
      return;
    }
    case 10:
    case 11:
    case 12:
    case 13:
    case 16:
      save_evt_data(m->bi_event, data);
      if (m->status != 0) deliver_evt_rec();
      return;
    case 3: {
      // The engine could not send the request (a descriptor it cannot
      // write, a file it cannot open): the user is answered, not left
      // waiting for a result that never comes.
      free_evt_rec(false);
      bta_bic_put_rsp r{nullptr, BTA_BIC_REFUSED};
      report(BTA_BIC_PUT_EVT, &r);
      return;
    }
    case 17:
      if (bta_bic_cb.p_evt_rec && data)
        *static_cast<uint8_t*>(bta_bic_cb.p_evt_rec) = static_cast<const bip_code*>(data)->rsp_code;
      deliver_evt_rec();
      return;
    case BTA_BIC_SEC_STARTED:
    case BTA_BIC_SEC_GONE:
      sec_event(m, true);
      return;
    default:
      APPL_TRACE_EVENT("Ignored event:%d", m->bi_event);
      return;
  }
}

void act_con_close(BT_HDR*) { release(BTA_BIC_CLOSED); }

void act_cl_bi_evt(BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const tBTA_BI_EVT_MSG*>(p_msg);
  if (m->bi_event == 4) run(BTA_BIC_CLOSED_EVT);
  else if (m->bi_event == BTA_BIC_SEC_GONE) bta_bic_cb.sec_status = BTA_BIC_SEC_NONE;
}

void act_cl_close(BT_HDR*) { release(bta_bic_cb.reason); }

// ---- machine ----

using Action = void (*)(BT_HDR*);
struct Row {
  Action act;
  uint8_t next;
};
constexpr uint8_t I = BTA_BIC_IDLE, W = BTA_BIC_W4_CONN, C = BTA_BIC_CONNECTED, X = BTA_BIC_CLOSING;
// Rows: request, close, engine event, connected, closed; columns IDLE, W4_CONN, CONNECTED, CLOSING.
constexpr Row bta_bic_st_tbl[5][4] = {
    {{act_start_client, W}, {act_auth_rsp, W}, {act_snd_req, C}, {nullptr, X}},
    {{act_cl_close, I}, {act_stop_client, X}, {act_stop_client, X}, {nullptr, X}},
    {{nullptr, I}, {act_wc_bi_evt, W}, {act_con_bi_evt, C}, {act_cl_bi_evt, X}},
    {{nullptr, I}, {act_connected, C}, {nullptr, C}, {nullptr, X}},
    {{nullptr, I}, {act_cl_close, I}, {act_con_close, I}, {act_cl_close, I}},
};

void sm_execute(uint16_t event, BT_HDR* p_msg) {
  const int row = event - BTA_BIC_API_REQ_EVT;
  const uint8_t state = bta_bic_cb.state;
  if (!bta_bic_cb.p_active || state < I || state > X || row < 0 || row >= 5) {
    APPL_TRACE_WARNING("bta_bic_sm_execute invalid State %d or Event 0x%x", state, event);
    return;
  }
  const Row& r = bta_bic_st_tbl[row][state - 1];
  bta_bic_cb.state = r.next;
  if (r.act) r.act(p_msg);
}

// ---- non-machine handlers ----

void api_register(const tBTA_BIC_API_REG* m) {
  if (!m->p_cback) {
    APPL_TRACE_ERROR("callback is NULL");
    return;
  }
  for (uint8_t i = 0; i < BTA_BIC_MAX_USERS; ++i) {
    if (bta_bic_cb.users[i].p_cback) continue;
    bta_bic_cb.users[i] = tBTA_BIC_USER{m->p_cback, m->app_id};
    m->p_cback(BTA_BIC_REG_EVT, &i);
    return;
  }
  uint8_t full = BTA_BIC_MAX_USERS;
  m->p_cback(BTA_BIC_REG_EVT, &full);
}

void api_deregister(const tBTA_BIC_API_DEREG* m) {
  if (m->handle >= BTA_BIC_MAX_USERS) return;
  tBTA_BIC_USER* u = &bta_bic_cb.users[m->handle];
  if (u == bta_bic_cb.p_active) {
    bta_bic_cb.remove_user = static_cast<uint8_t>(m->handle + 1);
    sm_execute(BTA_BIC_API_CLOSE_EVT, nullptr);
  } else {
    *u = tBTA_BIC_USER{};
  }
  // The module stays registered while it has a user.
  bool any = false;
  for (const tBTA_BIC_USER& x : bta_bic_cb.users) any |= x.p_cback != nullptr;
  if (!any && !bta_bic_cb.p_active) bta_sys_deregister(BTA_ID_BIC);
}

void ci_open(const tBTA_FS_CI_OPEN_EVT* m) {
  if (m->status == BTA_FS_CO_OK) bta_bic_cb.xfer_size = m->file_size;
  GOEP_OpenRsp(m->fd < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(m->fd), m->status, m->file_size, bta_bic_cb.bi_evt);
}

void ci_read(const tBTA_FS_CI_READ_EVT* m) {
  GOEP_ReadRsp(static_cast<uint32_t>(m->fd), m->status, m->num_read, bta_bic_cb.bi_evt);
  bta_bic_progress p{bta_bic_cb.xfer_size, m->num_read};
  report(BTA_BIC_PROGRESS_EVT, &p);
}

void ci_write(const tBTA_FS_CI_WRITE_EVT* m) {
  GOEP_WriteRsp(static_cast<uint32_t>(m->fd), m->status, bta_bic_cb.bi_evt);
  if (bta_bic_cb.xfer_size != 0xFFFFFFFFu) {
    bta_bic_progress p{0xFFFFFFFFu, static_cast<uint16_t>(bta_bic_cb.xfer_size)};
    report(BTA_BIC_PROGRESS_EVT, &p);
  }
}

void api_request(tBTA_BIC_API_REQ* m) {
  if (m->handle >= BTA_BIC_MAX_USERS || !bta_bic_cb.users[m->handle].p_cback) return;
  tBTA_BIC_USER* u = &bta_bic_cb.users[m->handle];
  bta_bic_put_rsp refused{nullptr, BTA_BIC_REFUSED};
  if (m->kind == 0) {
    if (bta_bic_cb.p_active == u) sm_execute(BTA_BIC_API_REQ_EVT, &m->hdr);
    else u->p_cback(BTA_BIC_PUT_EVT, &refused);
    return;
  }
  if (bta_bic_cb.p_active) {
    APPL_TRACE_WARNING("No resoures");
    u->p_cback(BTA_BIC_PUT_EVT, &refused);
    return;
  }
  bta_bic_cb.p_active = u;
  bta_bic_cb.state = BTA_BIC_IDLE;
  bta_bic_cb.sec_mask = m->sec_mask;
  sm_execute(BTA_BIC_API_REQ_EVT, &m->hdr);
}

void api_close(const tBTA_BIC_API_CLOSE* m) {
  if (m->handle >= BTA_BIC_MAX_USERS) return;
  tBTA_BIC_USER* u = &bta_bic_cb.users[m->handle];
  if (u == bta_bic_cb.p_active) {
    sm_execute(BTA_BIC_API_CLOSE_EVT, const_cast<BT_HDR*>(&m->hdr));
  } else if (u->p_cback) {
    uint8_t reason = BTA_BIC_FAILED;
    u->p_cback(BTA_BIC_CLOSE_EVT, &reason);
  }
}

// ---- engine callback: the record copied into the message ----

// Copies n items behind the message's record; returns the copy or null.
template <typename T>
T* copy_array(uint8_t* base, size_t* used, size_t cap, const T* p, size_t n) {
  if (!p || !n) return nullptr;
  const size_t at = (*used + 7) & ~size_t{7};
  if (at + n * sizeof(T) > cap) return nullptr;
  std::memcpy(base + at, p, n * sizeof(T));
  *used = at + n * sizeof(T);
  return reinterpret_cast<T*>(base + at);
}

size_t copy_text_rec(uint8_t* dst, size_t cap, const char* p) {
  if (!p) return 0;
  const size_t n = strnlen(p, cap - 1);
  std::memcpy(dst, p, n);
  dst[n] = '\0';
  return n + 1;
}

}  // namespace

void bta_bic_ip_cback(uint8_t event, void* p_data, uint8_t status) {
  // The largest event (a listing) takes the largest ordinary pool buffer.
  constexpr size_t kCap = GKI_BUF4_SIZE - offsetof(tBTA_BI_EVT_MSG, data) - 8;
  size_t need = 64;
  if (p_data) {
    if (event == 10) need = sizeof(bip_img_caps) + 8 + sizeof(bip_img_desc) * static_cast<const bip_img_caps*>(p_data)->num_img_fmts;
    else if (event == 11) need = sizeof(bip_list_rsp) + 8 + sizeof(bip_list_entry) * static_cast<const bip_list_rsp*>(p_data)->list.num_entries;
    else if (event == 12) need = sizeof(bip_img_props) + 8 + sizeof(bip_img_desc) * static_cast<const bip_img_props*>(p_data)->num_variants;
    else need = 256 + BIP_NAME_SIZE;
  }
  need = std::min(need, kCap);
  auto* m = static_cast<tBTA_BI_EVT_MSG*>(GKI_getbuf(static_cast<uint16_t>(offsetof(tBTA_BI_EVT_MSG, data) + need)));
  if (!m) {
    APPL_TRACE_ERROR("bta_bic_ip_cback: no buffer for engine event %d", event);
    return;
  }
  std::memset(m, 0, offsetof(tBTA_BI_EVT_MSG, data) + need);
  m->hdr.event = BTA_BIC_BI_EVT;
  m->bi_event = event;
  m->status = status;
  m->user_evt = kNoUserEvt;
  uint8_t* d = m->data;
  size_t used = 0;
  if (p_data) {
    m->has_data = 1;
    switch (event) {
      case 0: d[0] = *static_cast<const uint8_t*>(p_data); break;
      case 1: std::memcpy(d, p_data, BD_ADDR_LEN); break;
      case 2: {
        struct Ch {
          const uint8_t* p_realm;
          uint8_t len, charset, need_uid;
        };
        Ch c;
        std::memcpy(&c, p_data, sizeof(c));
        used = sizeof(Ch);
        c.p_realm = copy_array(d, &used, need, c.p_realm, c.len);
        std::memcpy(d, &c, sizeof(c));
        break;
      }
      case 6:
        if (status == 0) std::memcpy(d, p_data, sizeof(bip_sdp_result));
        else copy_text_rec(d, need, static_cast<const char*>(p_data));
        break;
      case 3:
      case 7: copy_text_rec(d, need, static_cast<const char*>(p_data)); break;
      case 8: {
        bip_put_result r = *static_cast<const bip_put_result*>(p_data);
        used = sizeof(r);
        if (r.p_handle) {
          char* h = reinterpret_cast<char*>(d + used);
          used += copy_text_rec(d + used, BIP_IMG_HDL_SIZE, r.p_handle);
          r.p_handle = h;
        }
        std::memcpy(d, &r, sizeof(r));
        break;
      }
      case 9: d[0] = *static_cast<const uint8_t*>(p_data); break;
      case 10: {
        // The attachment formats are dropped.
        bip_img_caps c = *static_cast<const bip_img_caps*>(p_data);
        used = sizeof(c);
        c.p_img_fmts = copy_array(d, &used, need, c.p_img_fmts, c.num_img_fmts);
        if (!c.p_img_fmts) c.num_img_fmts = 0;
        c.p_att_fmts = nullptr;
        c.num_att_fmts = 0;
        std::memcpy(d, &c, sizeof(c));
        break;
      }
      case 11: {
        bip_list_rsp r = *static_cast<const bip_list_rsp*>(p_data);
        used = sizeof(r);
        const size_t room = (need - sizeof(r) - 8) / sizeof(bip_list_entry);
        if (r.list.num_entries > room) r.list.num_entries = static_cast<uint8_t>(room);
        r.list.p_entries = copy_array(d, &used, need, r.list.p_entries, r.list.num_entries);
        if (!r.list.p_entries) r.list.num_entries = 0;
        std::memcpy(d, &r, sizeof(r));
        break;
      }
      case 12: {
        // The attachments are dropped.
        bip_img_props p = *static_cast<const bip_img_props*>(p_data);
        used = sizeof(p);
        p.p_variants = copy_array(d, &used, need, p.p_variants, p.num_variants);
        if (!p.p_variants) p.num_variants = 0;
        p.p_atts = nullptr;
        p.num_atts = 0;
        std::memcpy(d, &p, sizeof(p));
        break;
      }
      case 13: std::memcpy(d, p_data, sizeof(bip_img_rsp_len)); break;
      case 16: std::memcpy(d, p_data, sizeof(bip_img_hdl)); break;
      case 17: std::memcpy(d, p_data, sizeof(bip_code)); break;
      default: m->has_data = 0; break;
    }
  }
  bta_sys_sendmsg(m);
}

BOOLEAN bta_bic_hdl_event(BT_HDR* p_msg) {
  const uint16_t event = p_msg->event;
  if (event & 0x10) {
    bta_bis_int_event(&bta_bis_cb.sec, p_msg);
    return TRUE;
  }
  switch (event) {
    case BTA_BIC_API_REG_EVT: api_register(reinterpret_cast<const tBTA_BIC_API_REG*>(p_msg)); break;
    case BTA_BIC_API_DEREG_EVT: api_deregister(reinterpret_cast<const tBTA_BIC_API_DEREG*>(p_msg)); break;
    case BTA_BIC_CI_WRITE_EVT: ci_write(reinterpret_cast<const tBTA_FS_CI_WRITE_EVT*>(p_msg)); break;
    case BTA_BIC_CI_READ_EVT: ci_read(reinterpret_cast<const tBTA_FS_CI_READ_EVT*>(p_msg)); break;
    case BTA_BIC_CI_OPEN_EVT: ci_open(reinterpret_cast<const tBTA_FS_CI_OPEN_EVT*>(p_msg)); break;
    case BTA_BIC_API_REQ_EVT: api_request(reinterpret_cast<tBTA_BIC_API_REQ*>(p_msg)); break;
    case BTA_BIC_API_CLOSE_EVT: api_close(reinterpret_cast<const tBTA_BIC_API_CLOSE*>(p_msg)); break;
    default: sm_execute(event, p_msg); break;
  }
  return TRUE;
}

// ---- API ----

namespace {

const tBTA_SYS_REG bta_bic_reg = {bta_bic_hdl_event, nullptr};

tBTA_BIC_API_REQ* new_req(uint8_t handle, uint8_t kind, uint8_t op) {
  auto* p = new_msg<tBTA_BIC_API_REQ>(BTA_BIC_API_REQ_EVT);
  if (!p) return nullptr;
  p->handle = handle;
  p->kind = kind;
  p->op = op;
  return p;
}

void open_req(uint8_t handle, uint8_t kind, uint8_t sec_mask, const BD_ADDR bd_addr, uint8_t scn,
              bta_bis_cback p_ref_cback) {
  tBTA_BIC_API_REQ* p = new_req(handle, kind, 0);
  if (!p) return;
  p->sec_mask = sec_mask;
  p->scn = scn;
  if (bd_addr) std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  p->p_ref_cback = p_ref_cback;
  bta_sys_sendmsg(p);
}

}  // namespace

void BTA_BicInit() {
  std::memset(&bta_bic_cb, 0, sizeof(bta_bic_cb));
  bta_bic_cb.op = kNeverRegistered;
  std::memset(&bta_bis_cb, 0, sizeof(bta_bis_cb));
}

void BTA_BicRegister(bta_bic_cback p_cback, uint8_t app_id) {
  if (!bta_sys_is_register(BTA_ID_BIC)) {
    bta_sys_register(BTA_ID_BIC, &bta_bic_reg);
    BIP_SetFsCbacks(bta_bi_open, bta_bi_close, bta_bi_read, bta_bi_write, bta_bi_seek);
  }
  auto* p = new_msg<tBTA_BIC_API_REG>(BTA_BIC_API_REG_EVT);
  if (!p) return;
  p->p_cback = p_cback;
  p->app_id = app_id;
  bta_sys_sendmsg(p);
}

void BTA_BicDeRegister(uint8_t handle) {
  auto* p = new_msg<tBTA_BIC_API_DEREG>(BTA_BIC_API_DEREG_EVT);
  if (!p) return;
  p->handle = handle;
  bta_sys_sendmsg(p);
}

void BTA_BicImagePush(uint8_t handle, uint8_t sec_mask, const BD_ADDR bd_addr, uint8_t scn) {
  open_req(handle, BIP_SVC_PUSH, sec_mask, bd_addr, scn, nullptr);
}

void BTA_BicAdvancedPrint(uint8_t handle, uint8_t sec_mask, const BD_ADDR bd_addr, uint8_t scn,
                          bta_bis_cback p_ref_cback) {
  open_req(handle, BIP_SVC_PRINT, sec_mask, bd_addr, scn, p_ref_cback);
}

void BTA_BicPutImage(uint8_t handle, const char* p_path, const bip_img_desc* p_desc) {
  tBTA_BIC_API_REQ* p = new_req(handle, 0, BIP_OP_PUT_IMG);
  if (!p) return;
  auto* r = reinterpret_cast<bip_put_img_req*>(p->rec);
  static_assert(sizeof(bip_put_img_req) <= BTA_BIC_REQ_REC_SIZE);
  if (p_desc) r->desc = *p_desc;
  const char* base = p_path ? std::strrchr(p_path, p_bta_fs_cfg->path_separator) : nullptr;
  copy_text(r->obj_name, kObjNameMax + 1, base ? base + 1 : p_path);
  copy_text(r->local_name, kObjNameMax + 1, p_path);
  bta_sys_sendmsg(p);
}

void BTA_BicPutThumbnail(uint8_t handle, const char* p_path, const char* p_img_handle) {
  tBTA_BIC_API_REQ* p = new_req(handle, 0, BIP_OP_PUT_THM);
  if (!p) return;
  auto* r = reinterpret_cast<bip_put_thm_req*>(p->rec);
  copy_text(r->local_name, kObjNameMax + 1, p_path);
  copy_text(r->handle, BIP_IMG_HDL_SIZE, p_img_handle);
  bta_sys_sendmsg(p);
}

void BTA_BicPrintDpof(uint8_t handle, const char* p_dpof_path, bta_bis_cback p_ref_cback) {
  tBTA_BIC_API_REQ* p = new_req(handle, 0, BIP_OP_START_PRINT);
  if (!p) return;
  p->p_ref_cback = p_ref_cback;
  auto* r = reinterpret_cast<bip_print_req*>(p->rec);
  copy_text(r->dpof_name, kObjNameMax + 1, p_dpof_path);
  bta_sys_sendmsg(p);
}

void BTA_BicImagingCapabilities(uint8_t handle) {
  if (tBTA_BIC_API_REQ* p = new_req(handle, 0, BIP_OP_GET_CAPS)) bta_sys_sendmsg(p);
}
void BTA_BicGetStatus(uint8_t handle) {
  if (tBTA_BIC_API_REQ* p = new_req(handle, 0, BIP_OP_GET_STATUS)) bta_sys_sendmsg(p);
}
void BTA_BicAbort(uint8_t handle) {
  if (tBTA_BIC_API_REQ* p = new_req(handle, 0, 0)) bta_sys_sendmsg(p);
}

void BTA_BicAuthRsp(uint8_t handle, const char* p_password, const char* p_userid) {
  tBTA_BIC_API_REQ* p = new_req(handle, 0, 0);
  if (!p) return;
  tBTA_BIC_AUTH a{};
  if (p_password) {
    a.password_len = static_cast<uint8_t>(strnlen(p_password, sizeof(a.password)));
    std::memcpy(a.password, p_password, a.password_len);
  }
  if (p_userid) {
    a.userid_len = static_cast<uint8_t>(strnlen(p_userid, sizeof(a.userid)));
    std::memcpy(a.userid, p_userid, a.userid_len);
  }
  std::memcpy(p->rec, &a, sizeof(a));
  bta_sys_sendmsg(p);
}

void BTA_BicClose(uint8_t handle) {
  auto* p = new_msg<tBTA_BIC_API_CLOSE>(BTA_BIC_API_CLOSE_EVT);
  if (!p) return;
  p->handle = handle;
  bta_sys_sendmsg(p);
}

void BTA_BicFreeXmlData(uint8_t event, void** pp_record) {
  if (!pp_record || !*pp_record) return;
  free_xml_arrays(event, *pp_record);
  GKI_freebuf(*pp_record);
  *pp_record = nullptr;
}

namespace {

// Whether the image (encoding and pixel) fits one capability entry.
bool fits(const bip_img_desc& cap_in, const bip_img_desc& img) {
  bip_img_desc cap = cap_in;
  if (std::strncmp(cap.encoding, img.encoding, BIP_ENC_SIZE) != 0) return false;
  if (!cap.width && !cap.height && !cap.width2 && !cap.height2) {
    cap.width2 = 0xFFFF;
    cap.height2 = 0xFFFF;
  }
  // A range takes any image from its first pair up.
  if (cap.width2 || cap.height2) return img.width && img.height && img.width >= cap.width && img.height >= cap.height;
  return img.width == cap.width && img.height == cap.height;
}

}  // namespace

uint8_t BTA_BicCheckImageFormat(const bip_img_caps* p_caps, bip_img_desc* p_img, uint8_t) {
  if (!p_caps) {
    APPL_TRACE_WARNING("imaging capabilities is NULL!!!");
    return 1;
  }
  if (!p_img) return 0;
  p_img->width2 = 0;
  p_img->height2 = 0;
  if ((p_caps->elem_flags & BIP_CAPS_PREF) && fits(p_caps->preferred, *p_img)) return 1;
  for (uint8_t i = 0; p_caps->p_img_fmts && i < p_caps->num_img_fmts; ++i)
    if (fits(p_caps->p_img_fmts[i], *p_img)) return 1;
  return 0;
}
