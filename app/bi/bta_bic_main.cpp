// Imaging client module frame: up to three users share the imaging engine's
// initiator, one of them holding the connection at a time. The control
// block, the four-state machine, the handlers of the messages that run
// outside it (register, deregister, the file call-ins, request, close), and
// the engine callback that copies each engine event with its record into a
// message.
#include <algorithm>
#include <cstring>

#include "app/bi/bta_bi_int.h"
#include "app/fs/bta_fs_api.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/goep/goep_api.h"

// This block holds the state that the message handlers share. bta_bic_hdl_event sorts incoming
// messages; api_request makes a user the active one and starts the machine, whose table gives the
// action and the next state. Engine events enter through bta_bic_ip_cback, which only copies and
// posts them, so they queue up with the users' requests. bta_bic_report delivers to whichever user
// is active at that moment, and with none active the event is dropped.
tBTA_BIC_CB bta_bic_cb;

namespace {

// ---- machine ----

using Action = void (*)(BT_HDR*);
// With a null act the event is ignored, yet next is still stored, so such a row has to name the
// state to stay in.
struct Row {
  Action act;
  uint8_t next;
};
// The states run from 1 to 4 without gaps because the table is indexed by state - 1. The 0 left by
// BTA_BicInit lies outside the machine and is rejected.
constexpr uint8_t I = BTA_BIC_IDLE, W = BTA_BIC_W4_CONN, C = BTA_BIC_CONNECTED, X = BTA_BIC_CLOSING;
// Rows: request, close, engine event, connected, closed; columns IDLE, W4_CONN, CONNECTED, CLOSING.
constexpr Row bta_bic_st_tbl[5][4] = {
    {{act_start_client, W}, {act_auth_rsp, W}, {act_snd_req, C}, {nullptr, X}},
    {{act_cl_close, I}, {act_stop_client, X}, {act_stop_client, X}, {nullptr, X}},
    {{nullptr, I}, {act_wc_bi_evt, W}, {act_con_bi_evt, C}, {act_cl_bi_evt, X}},
    {{nullptr, I}, {act_connected, C}, {nullptr, C}, {nullptr, X}},
    {{nullptr, I}, {act_cl_close, I}, {act_con_close, I}, {act_cl_close, I}},
};

}  // namespace

void bta_bic_report(uint8_t event, void* p_data) {
  if (bta_bic_cb.p_active && bta_bic_cb.p_active->p_cback) bta_bic_cb.p_active->p_cback(event, p_data);
}

void bta_bic_sm_execute(uint16_t event, BT_HDR* p_msg) {
  // The five machine events must be numbered in row order from BTA_BIC_API_REQ_EVT. A close in
  // CONNECTED gives row 1 and column 2: the state becomes CLOSING and act_stop_client runs.
  const int row = event - BTA_BIC_API_REQ_EVT;
  const uint8_t state = bta_bic_cb.state;
  if (!bta_bic_cb.p_active || state < I || state > X || row < 0 || row >= 5) {
    APPL_TRACE_WARNING("bta_bic_sm_execute invalid State %d or Event 0x%x", state, event);
    return;
  }
  const Row& r = bta_bic_st_tbl[row][state - 1];
  // The new state is stored before the action runs, so an event raised inside the action is judged
  // by it, and the state that event sets is not overwritten afterwards.
  bta_bic_cb.state = r.next;
  if (r.act) r.act(p_msg);
}

namespace {

// ---- non-machine handlers ----

void api_register(const tBTA_BIC_API_REG* m) {
  // A null callback marks a free slot in users, so it cannot be registered; the caller gets no
  // event.
  if (!m->p_cback) {
    APPL_TRACE_ERROR("callback is NULL");
    return;
  }
  for (uint8_t i = 0; i < BTA_BIC_MAX_USERS; ++i) {
    if (bta_bic_cb.users[i].p_cback) continue;
    bta_bic_cb.users[i] = tBTA_BIC_USER{m->p_cback, m->app_id};
    // The slot index is the user's handle. It is passed by address from a local variable, so the
    // callback has to copy it before returning.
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
    // Stored as handle + 1 so that 0 can mean no removal: user 0 is kept as 1. The slot is not
    // cleared here, because the close still needs its callback.
    bta_bic_cb.remove_user = static_cast<uint8_t>(m->handle + 1);
    // No message goes with this close, so the actions in the close row must accept a null pointer.
    bta_bic_sm_execute(BTA_BIC_API_CLOSE_EVT, nullptr);
  } else {
    *u = tBTA_BIC_USER{};
  }
  // The module stays registered while it has a user.
  bool any = false;
  for (const tBTA_BIC_USER& x : bta_bic_cb.users) any |= x.p_cback != nullptr;
  // An active user also keeps the module up, since its connection may still be closing.
  if (!any && !bta_bic_cb.p_active) bta_sys_deregister(BTA_ID_BIC);
}

void ci_open(const tBTA_FS_CI_OPEN_EVT* m) {
  // The size is kept as the total that ci_read reports with each block; a failed open leaves the
  // old value.
  if (m->status == BTA_FS_CO_OK) bta_bic_cb.xfer_size = m->file_size;
  // A negative descriptor of whatever value reaches the engine as 0xFFFFFFFF.
  GOEP_OpenRsp(m->fd < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(m->fd), m->status, m->file_size, bta_bic_cb.bi_evt);
}

void ci_read(const tBTA_FS_CI_READ_EVT* m) {
  GOEP_ReadRsp(static_cast<uint32_t>(m->fd), m->status, m->num_read, bta_bic_cb.bi_evt);
  bta_bic_progress p{bta_bic_cb.xfer_size, m->num_read};
  bta_bic_report(BTA_BIC_PROGRESS_EVT, &p);
}

void ci_write(const tBTA_FS_CI_WRITE_EVT* m) {
  GOEP_WriteRsp(static_cast<uint32_t>(m->fd), m->status, bta_bic_cb.bi_evt);
  // A size of 0xFFFFFFFF means there is no count to report, so the engine gets its answer but the
  // user no progress event.
  if (bta_bic_cb.xfer_size != 0xFFFFFFFFu) {
    bta_bic_progress p{0xFFFFFFFFu, static_cast<uint16_t>(bta_bic_cb.xfer_size)};
    bta_bic_report(BTA_BIC_PROGRESS_EVT, &p);
  }
}

void api_request(tBTA_BIC_API_REQ* m) {
  // An unknown or free handle has no callback to answer, so the request is dropped silently.
  if (m->handle >= BTA_BIC_MAX_USERS || !bta_bic_cb.users[m->handle].p_cback) return;
  tBTA_BIC_USER* u = &bta_bic_cb.users[m->handle];
  bta_bic_put_rsp refused{nullptr, BTA_BIC_REFUSED};
  if (m->kind == 0) {
    if (bta_bic_cb.p_active == u) bta_bic_sm_execute(BTA_BIC_API_REQ_EVT, &m->hdr);
    else u->p_cback(BTA_BIC_PUT_EVT, &refused);
    return;
  }
  // One connection serves all users, so a second open is refused even when it comes from the user
  // already holding it.
  if (bta_bic_cb.p_active) {
    APPL_TRACE_WARNING("No resoures");
    u->p_cback(BTA_BIC_PUT_EVT, &refused);
    return;
  }
  // The machine rejects events without an active user or with state 0, so both fields are set
  // before it runs. From IDLE the request starts act_start_client and moves to W4_CONN.
  bta_bic_cb.p_active = u;
  bta_bic_cb.state = BTA_BIC_IDLE;
  bta_bic_cb.sec_mask = m->sec_mask;
  bta_bic_sm_execute(BTA_BIC_API_REQ_EVT, &m->hdr);
}

void api_close(const tBTA_BIC_API_CLOSE* m) {
  if (m->handle >= BTA_BIC_MAX_USERS) return;
  tBTA_BIC_USER* u = &bta_bic_cb.users[m->handle];
  if (u == bta_bic_cb.p_active) {
    bta_bic_sm_execute(BTA_BIC_API_CLOSE_EVT, const_cast<BT_HDR*>(&m->hdr));
  } else if (u->p_cback) {
    // A user without the connection has nothing to close, but still gets a close event at once,
    // with reason FAILED.
    uint8_t reason = BTA_BIC_FAILED;
    u->p_cback(BTA_BIC_CLOSE_EVT, &reason);
  }
}

// ---- engine callback: the record copied into the message ----

// Copies n items behind the message's record; returns the copy or null.
template <typename T>
T* copy_array(uint8_t* base, size_t* used, size_t cap, const T* p, size_t n) {
  if (!p || !n) return nullptr;
  // Rounds up to a multiple of 8 to align the items: used 20 starts the copy at 24. If the items
  // do not fit, used stays unchanged and the caller gets null.
  const size_t at = (*used + 7) & ~size_t{7};
  if (at + n * sizeof(T) > cap) return nullptr;
  std::memcpy(base + at, p, n * sizeof(T));
  *used = at + n * sizeof(T);
  return reinterpret_cast<T*>(base + at);
}

// Returns the bytes used including the terminator, so 7 characters give 8; null writes nothing and
// gives 0.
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
  // The buffer is sized by event. The extra 8 bytes in the array cases cover the at most 7 bytes
  // that copy_array skips for alignment.
  size_t need = 64;
  if (p_data) {
    if (event == 10) need = sizeof(bip_img_caps) + 8 + sizeof(bip_img_desc) * static_cast<const bip_img_caps*>(p_data)->num_img_fmts;
    else if (event == 11) need = sizeof(bip_list_rsp) + 8 + sizeof(bip_list_entry) * static_cast<const bip_list_rsp*>(p_data)->list.num_entries;
    else if (event == 12) need = sizeof(bip_img_props) + 8 + sizeof(bip_img_desc) * static_cast<const bip_img_props*>(p_data)->num_variants;
    else need = 256 + BIP_NAME_SIZE;
  }
  // A record above the cap gets a smaller buffer than it asked for, so the copies below check
  // against need and not against the record's own count.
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
  m->user_evt = BTA_BIC_NO_USER_EVT;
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
        // The local layout has to match the engine's challenge record byte for byte. The realm
        // pointer is then redirected to the copy inside the message.
        std::memcpy(&c, p_data, sizeof(c));
        used = sizeof(Ch);
        c.p_realm = copy_array(d, &used, need, c.p_realm, c.len);
        std::memcpy(d, &c, sizeof(c));
        break;
      }
      case 6:
        // The type behind p_data depends on the status: a result record on success, text
        // otherwise.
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
          // The pointer now leads into this message, so the handle text lives only as long as the
          // message does. The changed record is written to data last.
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
        // A count without an array would send readers through a null pointer. Formats that do not
        // fit are dropped as a whole.
        if (!c.p_img_fmts) c.num_img_fmts = 0;
        c.p_att_fmts = nullptr;
        c.num_att_fmts = 0;
        std::memcpy(d, &c, sizeof(c));
        break;
      }
      case 11: {
        bip_list_rsp r = *static_cast<const bip_list_rsp*>(p_data);
        used = sizeof(r);
        // A listing is shortened instead of dropped. With 12 entries and no capping, room is
        // exactly 12; with capping, the entries at the end are lost.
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
      // The event is still posted, and has_data 0 tells the actions not to read the record.
      default: m->has_data = 0; break;
    }
  }
  bta_sys_sendmsg(m);
}

BOOLEAN bta_bic_hdl_event(BT_HDR* p_msg) {
  const uint16_t event = p_msg->event;
  // The server's secondary half shares this handler, and bit 0x10 marks its events. The client's
  // own event codes must therefore keep that bit clear.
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
    // Engine, connected and closed events go straight to the machine, which logs and ignores codes
    // outside its rows.
    default: bta_bic_sm_execute(event, p_msg); break;
  }
  return TRUE;
}
