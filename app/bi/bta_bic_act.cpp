// Imaging client actions: requests become engine calls, engine events
// become user events; XML results that the engine delivers are merged into
// one record per GET. For printing and archiving the client brings up the
// initiator's secondary server.
#include <algorithm>
#include <cstring>
#include <limits>

#include "app/bi/bta_bi_int.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/obex/obx_api.h"

namespace {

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
    default: return BTA_BIC_NO_USER_EVT;
  }
}

// A non-zero size marks the operations whose result is gathered in a second record, because it can
// arrive in several parts. Zero means that the event record alone is enough.
uint16_t xml_rec_size(uint8_t op) {
  switch (op) {
    case BIP_OP_GET_CAPS: return sizeof(bip_img_caps);
    case BIP_OP_GET_LIST: return sizeof(bip_list_rsp);
    case BIP_OP_GET_PROPS: return sizeof(bip_img_props);
    default: return 0;
  }
}

// The three XML operations share a small wrapper that points to the second record; the others keep
// their result directly in the event record.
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

// The size is cut to 16 bits for the pool call, so n must stay below 65536. The zero fill matters:
// merging relies on null array pointers and zero counts at the start.
void* zalloc(size_t n) {
  void* p = GKI_getbuf(static_cast<uint16_t>(n));
  if (p) std::memset(p, 0, n);
  return p;
}

// Takes the pointer's address so that it can be nulled as well, which makes a repeated call
// harmless.
void free_buf(void** pp) {
  if (*pp) GKI_freebuf(*pp);
  *pp = nullptr;
}

}  // namespace

// Expects the user event, not the engine's event number, to tell the record type. Only the arrays
// are freed; the record itself stays with the caller.
void bta_bic_free_xml_arrays(uint8_t event, void* p_rec) {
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

namespace {

// Frees the GET's event record and, unless it went to the user, its
// response record.
void free_evt_rec(bool keep_xml) {
  // The arrays go first because their pointers are inside the record. Their type comes from
  // user_evt, which must therefore still be that of the GET being freed.
  if (!keep_xml && bta_bic_cb.p_extra_rec) {
    bta_bic_free_xml_arrays(bta_bic_cb.user_evt, bta_bic_cb.p_extra_rec);
    free_buf(&bta_bic_cb.p_extra_rec);
  }
  // With keep_xml set, the pointer is dropped without a free: the user now owns the record and its
  // arrays.
  bta_bic_cb.p_extra_rec = nullptr;
  free_buf(&bta_bic_cb.p_evt_rec);
}

// Appends n items of size sz to an array held in a pool buffer.
template <typename T, typename N>
bool append(T** pp_arr, N* p_num, const T* p_add, size_t n) {
  if (!n || !p_add) return true;
  const size_t have = *p_num;
  // The total is capped at what the counter can hold. With an 8-bit counter, 250 items plus 10 new
  // ones give 255, so only the first 5 new items are copied.
  const size_t total = std::min<size_t>(have + n, std::numeric_limits<N>::max());
  if (total * sizeof(T) > GKI_BUF4_SIZE) return false;
  // The new buffer is obtained before the old one is released, so a failure leaves the existing
  // array and its count unchanged.
  auto* p = static_cast<T*>(zalloc(total * sizeof(T)));
  if (!p) return false;
  if (*pp_arr && have) std::memcpy(p, *pp_arr, have * sizeof(T));
  std::memcpy(p + have, p_add, (total - have) * sizeof(T));
  if (*pp_arr) GKI_freebuf(*pp_arr);
  *pp_arr = p;
  *p_num = static_cast<N>(total);
  return true;
}

// Runs the machine from inside an action with a bare header. Events sent this way must lead to
// actions that read no message body, and the control block may have changed when it returns.
void run(uint16_t event) {
  BT_HDR hdr{};
  hdr.event = event;
  bta_bic_sm_execute(event, &hdr);
}

// Every close path: the event record freed, the secondary server stopped,
// the connection released, the holder told with the reason.
void release(uint8_t reason) {
  // Must come while user_evt still names the type of the kept record, or its arrays could not be
  // freed.
  free_evt_rec(false);
  // Only a server that is starting or running needs the stop; a failed or absent one does not.
  if (bta_bic_cb.sec_status != BTA_BIC_SEC_NONE && bta_bic_cb.sec_status != BTA_BIC_SEC_FAILED) bta_bis_stop_is();
  bta_bic_cb.sec_status = BTA_BIC_SEC_NONE;
  // The holder is remembered here because the control block is cleared before the callback, which
  // then sees a client without an active user and may act on it.
  tBTA_BIC_USER* holder = bta_bic_cb.p_active;
  bta_bic_cb.p_active = nullptr;
  bta_bic_cb.state = 0;
  bta_bic_cb.has_pending = 0;
  // The value is the index plus 1, so 3 clears users[2] and 0 means nobody. If the removed user
  // held the connection, it gets no close event.
  if (bta_bic_cb.remove_user) {
    bta_bic_cb.users[bta_bic_cb.remove_user - 1] = tBTA_BIC_USER{};
    if (&bta_bic_cb.users[bta_bic_cb.remove_user - 1] == holder) holder = nullptr;
    bta_bic_cb.remove_user = 0;
  }
  if (holder && holder->p_cback) holder->p_cback(BTA_BIC_CLOSE_EVT, &reason);
}

// Closes at once from the connecting state.
void close_now(uint8_t reason) {
  // The reason is stored before the event runs because act_cl_close reads it from the control
  // block.
  bta_bic_cb.reason = reason;
  run(BTA_BIC_API_CLOSE_EVT);
}

// Sends the operation that waited for the connection and the secondary
// server.
void send_pending() {
  if (!bta_bic_cb.has_pending) return;
  // Cleared before the machine runs, so that a nested call cannot send the same operation twice.
  bta_bic_cb.has_pending = 0;
  tBTA_BIC_API_REQ* p = &bta_bic_cb.pending;
  // The saved message was an open request, with the service in kind. Kind 0 turns it into an
  // operation on the connection that is now open.
  p->kind = 0;
  p->hdr.event = BTA_BIC_API_REQ_EVT;
  bta_bic_sm_execute(BTA_BIC_API_REQ_EVT, &p->hdr);
}

// Tracks the secondary server's start, failure and end. A failed start also closes the client's
// connection, because the service is not offered without that server.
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
  // Read before the status is overwritten: only the change from starting to running completes the
  // open, so a repeated start event does not report it again.
  const bool was_starting = bta_bic_cb.sec_status == BTA_BIC_SEC_STARTING;
  bta_bic_cb.sec_status = BTA_BIC_SEC_RUNNING;
  // Connected while the server was still starting: the open waited for it.
  if (connected && was_starting) {
    bta_bic_report(BTA_BIC_OPEN_EVT, nullptr);
    send_pending();
  }
}

// Sets up the buffers for one GET. On a false return nothing stays allocated, and the caller must
// not send the request.
bool prepare_evt_rec(uint8_t op) {
  // Must precede the change of user_evt, since leftovers of the previous GET are freed by their
  // old type.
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
    // The user receives the wrapper and reaches the merged result through this pointer.
    static_cast<bta_bic_xml*>(bta_bic_cb.p_evt_rec)->p_rec = bta_bic_cb.p_extra_rec;
  }
  return true;
}

// Merges a partial XML result into the kept record.
void save_evt_data(uint8_t bi_event, const void* p_src) {
  void* dst = bta_bic_cb.p_extra_rec;
  // The image length goes into the event record itself, as an image GET has no second record; this
  // is why it is handled before the check of dst.
  if (bi_event == 13) {
    if (auto* r = static_cast<bta_bic_img_rsp*>(bta_bic_cb.p_evt_rec); r && p_src)
      r->length = static_cast<const bip_img_rsp_len*>(p_src)->length;
    return;
  }
  if (!dst || !p_src) return;
  if (bi_event == 10) {
    auto* d = static_cast<bip_img_caps*>(dst);
    const auto* s = static_cast<const bip_img_caps*>(p_src);
    // The flags tell which groups this part carries. Unflagged groups are skipped, so that a later
    // part cannot overwrite earlier values with zeros.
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
    // Flags accumulate: a part with only the preferred format followed by one with only the
    // filters leaves both flags set.
    d->elem_flags |= s->elem_flags;
    append(&d->p_img_fmts, &d->num_img_fmts, s->p_img_fmts, s->num_img_fmts);
  } else if (bi_event == 11) {
    auto* d = static_cast<bip_list_rsp*>(dst);
    const auto* s = static_cast<const bip_list_rsp*>(p_src);
    if (s->filter.flags) d->filter = s->filter;
    // Each part counts its own entries, so the counts are added: parts of 20 and 15 give 35. The
    // filter is replaced only by a part that carries one.
    d->nb_returned = static_cast<uint16_t>(d->nb_returned + s->nb_returned);
    append(&d->list.p_entries, &d->list.num_entries, s->list.p_entries, s->list.num_entries);
  } else if (bi_event == 12) {
    auto* d = static_cast<bip_img_props*>(dst);
    const auto* s = static_cast<const bip_img_props*>(p_src);
    // An empty first byte means that this part lacks the field, and the value from an earlier part
    // is kept.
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
  // Noted before the report, since an XML record passes to the user with the event. The wrapper
  // and the non-XML records are freed right after the callback, so the user must copy from them.
  const bool xml = bta_bic_cb.p_extra_rec != nullptr;
  if (evt != BTA_BIC_NO_USER_EVT) bta_bic_report(evt, bta_bic_cb.p_evt_rec);
  free_evt_rec(xml);
  bta_bic_cb.user_evt = BTA_BIC_NO_USER_EVT;
}

}  // namespace

// ---- actions ----

void act_start_client(BT_HDR* p_msg) {
  // The active user must be set before this action runs, because its app_id is read below. For an
  // open, kind holds the service.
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
  // The default reason for a close that comes before the connection is up; act_connected replaces
  // it.
  bta_bic_cb.reason = BTA_BIC_CLOSED;
  bta_bic_cb.has_pending = 0;
  // An open may carry its first operation. The whole message is copied because the operation has
  // to wait until both the connection and the secondary server are ready.
  if (m->op) {
    bta_bic_cb.pending = *m;
    bta_bic_cb.has_pending = 1;
  }
  // A refused start ends through the same closed event as a lost connection, and returns before a
  // secondary server is started for it.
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
  // An absent user id is passed as a null pointer with length 0, not as an empty array.
  bip_auth_rec r{a.password, a.userid_len ? a.userid : nullptr, a.password_len, a.userid_len};
  BIP_Auth(BIP_HDL_INITIATOR, &r);
}

// Only asks the engine to stop; the holder is told and the state cleared later, in release().
void act_stop_client(BT_HDR*) { BIP_StopInitiator(); }

void act_wc_bi_evt(BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const tBTA_BI_EVT_MSG*>(p_msg);
  // Engine events while connecting. Event 3 closes the attempt here, whereas act_con_bi_evt treats
  // the same number as a request that could not be sent.
  switch (m->bi_event) {
    case 0:
      if (m->has_data) bta_bic_cb.bi_handle = m->data[0];
      return;
    case 1:
      run(BTA_BIC_CONN_EVT);
      return;
    case 2:
      bta_bic_report(BTA_BIC_PSWD_EVT, const_cast<uint8_t*>(m->data));
      return;
    case 3:
      close_now(BTA_BIC_CLOSED);
      return;
    case 6:
      // A non-zero status ends the attempt; otherwise the data goes to the user and connecting
      // continues.
      if (m->status != 0) {
        close_now(BTA_BIC_CLOSED);
        return;
      }
      bta_bic_report(BTA_BIC_SDP_EVT, const_cast<uint8_t*>(m->data));
      return;
    case 4:
      run(BTA_BIC_CLOSED_EVT);
      return;
    case BTA_BIC_SEC_STARTED:
    case BTA_BIC_SEC_GONE:
      // Passing false records that the server is up without reporting the open; act_connected does
      // that once the connection follows.
      sec_event(m, false);
      return;
    default:
      APPL_TRACE_EVENT("Ignored event:%d", m->bi_event);
      return;
  }
}

void act_connected(BT_HDR*) {
  bta_bic_cb.reason = BTA_BIC_CLOSE_NONE;
  // Other services need no secondary server, so their open is reported at once.
  if (bta_bic_cb.service != BIP_SVC_PRINT && bta_bic_cb.service != BIP_SVC_ARCHIVE) {
    bta_bic_report(BTA_BIC_OPEN_EVT, nullptr);
    return;
  }
  // The server came up first, so this is the last step of the open. The user hears of the open
  // before the waiting operation is sent.
  if (bta_bic_cb.sec_status == BTA_BIC_SEC_RUNNING) {
    bta_bic_report(BTA_BIC_OPEN_EVT, nullptr);
    send_pending();
  } else if (bta_bic_cb.sec_status == BTA_BIC_SEC_FAILED) {
    bta_bic_cb.reason = BTA_BIC_FAILED;
    run(BTA_BIC_API_CLOSE_EVT);
  }
  // Still starting: the open is reported when the server is up.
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
      // The records are made before the request goes out, so that results have a place to be
      // merged into.
      if (!prepare_evt_rec(m->op)) {
        APPL_TRACE_ERROR("no memory!!");
        bta_bic_cb.reason = BTA_BIC_FAILED;
        run(BTA_BIC_API_CLOSE_EVT);
        return;
      }
      // Capabilities and status requests take no parameters, so the engine gets null instead of
      // the unused record bytes.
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
      // Whatever service id the user supplied is overwritten with the one held for this
      // connection.
      std::memcpy(r->service_id, bta_bic_cb.service_id, BIP_SERVICE_ID_SIZE);
      rc = BIP_PutRequest(BIP_HDL_INITIATOR, m->op, r);
      break;
    }
    // An unknown operation closes the connection, unlike a refused one, which is only answered.
    default:
      APPL_TRACE_ERROR("bad request!!");
      bta_bic_cb.reason = BTA_BIC_BAD_REQ;
      run(BTA_BIC_API_CLOSE_EVT);
      return;
  }
  // A request the engine refuses is answered to the user, not dropped.
  if (rc != BIP_API_OK) {
    // No result will follow, so the records prepared for a GET go now. A refused GET is also
    // answered with the put event, with a null handle.
    free_evt_rec(false);
    bta_bic_put_rsp r{nullptr, BTA_BIC_REFUSED};
    bta_bic_report(BTA_BIC_PUT_EVT, &r);
  }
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
      // Drops any partly merged result, so an aborted GET reports only the abort.
      free_evt_rec(false);
      bta_bic_report(BTA_BIC_ABORT_EVT, &a);
      return;
    }
    case 8: {
      // Preset to refused, so that an event without a result record is not taken for a success.
      bta_bic_put_rsp r{nullptr, BTA_BIC_REFUSED};
      if (data) {
        const auto* p = static_cast<const bip_put_result*>(data);
        r.p_handle = p->p_handle;
        r.rsp_code = p->rsp_code;
      }
      // Code 0x26 reaches the user as a request for the thumbnail, with the image handle; other
      // codes are the put's final result.
      if (r.rsp_code == 0x26) bta_bic_report(BTA_BIC_THM_REQ_EVT, r.p_handle);
      else bta_bic_report(BTA_BIC_PUT_EVT, &r);
      return;
    }
    case 9: {
      // An end of GET without data counts as OK. The code is stored only where the event record
      // has room for it: a field of the image record, or the single byte of the thumbnail record.
      const uint8_t code = data ? *static_cast<const uint8_t*>(data) : OBX_RSP_OK;
      if (bta_bic_cb.user_evt == BTA_BIC_IMG_EVT && bta_bic_cb.p_evt_rec)
        static_cast<bta_bic_img_rsp*>(bta_bic_cb.p_evt_rec)->rsp_code = code;
      if (bta_bic_cb.user_evt == BTA_BIC_THM_EVT && bta_bic_cb.p_evt_rec)
        *static_cast<uint8_t*>(bta_bic_cb.p_evt_rec) = code;
      if (bta_bic_cb.user_evt == BTA_BIC_PROGRESS_EVT) {
        bta_bic_progress pr{bta_bic_cb.xfer_size, 0};
        bta_bic_cb.user_evt = BTA_BIC_NO_USER_EVT;
        bta_bic_report(BTA_BIC_PROGRESS_EVT, &pr);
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
      // Status 0 only stores the part, and event 9 delivers the merged result later. Any other
      // status delivers what has been gathered so far.
      if (m->status != 0) deliver_evt_rec();
      return;
    case 3: {
      // The engine could not send the request (a descriptor it cannot
      // write, a file it cannot open): the user is answered, not left
      // waiting for a result that never comes.
      free_evt_rec(false);
      bta_bic_put_rsp r{nullptr, BTA_BIC_REFUSED};
      bta_bic_report(BTA_BIC_PUT_EVT, &r);
      return;
    }
    case 17:
      if (bta_bic_cb.p_evt_rec && data)
        *static_cast<uint8_t*>(bta_bic_cb.p_evt_rec) = static_cast<const bip_code*>(data)->rsp_code;
      deliver_evt_rec();
      return;
    case BTA_BIC_SEC_STARTED:
    case BTA_BIC_SEC_GONE:
      // Passing true lets a server that finishes starting after the connection complete the open
      // from here.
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
  // While closing, late results are ignored and release() frees their records. A server that has
  // already gone is noted, so that release() does not stop it again.
  if (m->bi_event == 4) run(BTA_BIC_CLOSED_EVT);
  else if (m->bi_event == BTA_BIC_SEC_GONE) bta_bic_cb.sec_status = BTA_BIC_SEC_NONE;
}

// Reports the stored reason, which is the one last set by the start, the connection or the step
// that asked for the close.
void act_cl_close(BT_HDR*) { release(bta_bic_cb.reason); }
