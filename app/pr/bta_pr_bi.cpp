// Printing module over basic imaging: the glue to the imaging client
// module (register, open for image push or advanced printing, put the image
// or start the print order, answer thumbnail and partial-image requests,
// close) and its events turned into the printing module's own.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "app/bi/bta_bic_api.h"
#include "app/pr/bta_pr_int.h"
#include "kernel/gki.h"
#include "main/trace.h"

namespace {

// Returns a pointer into the control block's found table, not a copy, to the first imaging record,
// or null when the search stored none. The registration event reads the feature bits through it,
// and bi_register uses it to decide whether a record must be added.
const tBTA_PR_FOUND* bi_record() {
  for (uint8_t i = 0; i < bta_pr_cb.found_count; ++i)
    if (bta_pr_cb.found[i].service_id == BTA_PR_SVC_BIP) return &bta_pr_cb.found[i];
  return nullptr;
}

const char* bic_event_name(uint8_t e) {
  static const char* const names[] = {"BTA_BCI_REGISTER_EVT", "BTA_BIC_OPEN_EVT",     "BTA_BIC_AUTH_EVT",
                                      "BTA_BIC_CLOSE_EVT",    "BTA_BIC_PROGRESS_EVT", "BTA_BIC_PUT_RSP_EVT",
                                      "BTA_BIC_SDP_RESULT_EVT", "BTA_BIC_THUMBNAIL_EVT", "BTA_BIC_CAPABILITIES_EVT"};
  // The bound check keeps an event number past the table from indexing beyond it; such an event is
  // still logged, under the fallback text.
  return e < std::size(names) ? names[e] : "unknown BI Client event";
}

// Without an application callback the event is dropped. The data pointer is handed on unchanged,
// and several callers pass the address of a local variable, which is gone once they return.
void report(uint8_t event, void* p_data) {
  if (bta_pr_cb.p_cback) bta_pr_cb.p_cback(event, p_data);
}

void bis_cback(uint8_t event, void* p_data) {
  static const char* const names[] = {"BTA_BIS_ENABLE_EVT", "BTA_BIS_OPEN_EVT", "BTA_BIS_CLOSE_EVT",
                                      "BTA_BIS_PROGRESS_EVT", "BTA_BIS_GET_PART_EVT"};
  // The index is unsigned, so an event below the start event wraps to a huge number and fails the
  // size test below instead of reading before the table.
  const unsigned i = event - BTA_BIS_START_EVT;
  APPL_TRACE_DEBUG("bta_pr_bis_cback: event %s[%d]", i < std::size(names) ? names[i] : "unknown BI Server event",
                   event);
  switch (event) {
    case BTA_BIS_START_EVT:
      bta_pr_cb.bis_handle = p_data ? *static_cast<uint8_t*>(p_data) : 0;
      APPL_TRACE_DEBUG("handle: %d", bta_pr_cb.bis_handle);
      return;
    case BTA_BIS_CONN_EVT:
      APPL_TRACE_DEBUG("Object channel opened");
      return;
    case BTA_BIS_CLOSE_EVT:
      APPL_TRACE_DEBUG("Object channel disconnected, disconnecting the primary channel...");
      // Closing the object channel does not end the operation here. It asks the primary channel to
      // close, and the close event in bic_cback then does the cleanup and picks the final status.
      BTA_BicClose(bta_pr_cb.bic_handle);
      return;
    case BTA_BIS_PARTIAL_EVT: {
      if (!p_data) return;
      const auto* r = static_cast<const bip_partial_srv_req*>(p_data);
      APPL_TRACE_DEBUG("iname: %s", bta_pr_log_text(r->img_name, sizeof(r->img_name)).c_str());
      // The application gets a pointer to the name inside the request itself. Its answer goes back
      // through snd_part.
      report(BTA_PR_PARTIAL_IMAGE_EVT, const_cast<char*>(r->img_name));
      return;
    }
    default:
      return;
  }
}

void bic_cback(uint8_t event, void* p_data) {
  APPL_TRACE_DEBUG("bta_pr_bic_cback: event %s[%d]", bic_event_name(event), event);
  const bool query = bta_pr_cb.op == BTA_PR_OP_GETCAPS;
  switch (event) {
    case BTA_BIC_REG_EVT: {
      const uint8_t h = *static_cast<uint8_t*>(p_data);
      // A handle outside the client's range means that registration failed. The operation ends at
      // once with BTA_PR_NO_START, and bic_handle is left as it was because there is no
      // registration to undo.
      if (h >= BTA_BIC_MAX_USERS) {
        bta_pr_cb.status = BTA_PR_NO_START;
        bta_pr_run(BTA_PR_CLOSE_CMPL_EVT);
        return;
      }
      bta_pr_cb.bic_handle = h;
      const tBTA_PR_FOUND* f = bi_record();
      // Without an imaging record the features count as 0, so a query then takes the image push
      // branch below.
      const uint16_t features = f ? f->bi_features : 0;
      APPL_TRACE_DEBUG("handle: %d, op:%d, features: 0x%x, format:%d", h, bta_pr_cb.op, features, bta_pr_cb.format);
      // Advanced printing is chosen for a print order, or for a query whose record has bit 0x20:
      // features 0x21 & 0x20 gives 0x20, so it is taken, while 0x01 gives 0 and leads to image
      // push. It also needs bis_cback, because the printer opens an object channel back to this
      // side.
      if ((query && (features & 0x20)) || bta_pr_cb.format == BTA_PR_PRINT_ORDER_FMT)
        BTA_BicAdvancedPrint(h, bta_pr_cb.sec_mask, bta_pr_cb.bd_addr, bta_pr_cb.scn, bis_cback);
      else
        BTA_BicImagePush(h, bta_pr_cb.sec_mask, bta_pr_cb.bd_addr, bta_pr_cb.scn);
      return;
    }
    case BTA_BIC_OPEN_EVT: {
      bta_sys_conn_open(BTA_ID_PR, bta_pr_cb.app_id, bta_pr_cb.bd_addr);
      uint8_t svc = BTA_PR_SVC_BIP;
      report(BTA_PR_OPEN_EVT, &svc);
      // Marks the operation as good so far. The close event treats another value as a failure
      // already decided, so a refused PUT must set its status after this point.
      bta_pr_cb.status = BTA_PR_OK;
      if (query) BTA_BicImagingCapabilities(bta_pr_cb.bic_handle);
      else if (bta_pr_cb.format == BTA_PR_PRINT_ORDER_FMT)
        BTA_BicPrintDpof(bta_pr_cb.bic_handle, bta_pr_cb.p_path, bis_cback);
      else
        BTA_BicPutImage(bta_pr_cb.bic_handle, bta_pr_cb.p_path, bta_pr_cb.p_bi ? &bta_pr_cb.p_bi->desc : nullptr);
      return;
    }
    case BTA_BIC_PSWD_EVT:
      report(BTA_PR_AUTH_EVT, p_data);
      return;
    case BTA_BIC_CLOSE_EVT: {
      // The steps from here undo the connection: the image parameters are freed and cleared so
      // that a later close cannot free them twice, the client registration is released, and the
      // system is told that the connection counted at open is gone. The handle is reset after
      // deregistering, which still needs it.
      const uint8_t reason = *static_cast<uint8_t*>(p_data);
      if (bta_pr_cb.p_bi) {
        GKI_freebuf(bta_pr_cb.p_bi);
        bta_pr_cb.p_bi = nullptr;
      }
      BTA_BicDeRegister(bta_pr_cb.bic_handle);
      bta_pr_cb.bic_handle = BTA_PR_NO_BIC;
      bta_sys_conn_close(BTA_ID_PR, bta_pr_cb.app_id, bta_pr_cb.bd_addr);
      uint16_t evt = BTA_PR_CLOSE_CMPL_EVT;
      if (query) {
        // A query moves on to the next service.
        evt = BTA_PR_SDP_NEXT_EVT;
      } else if (bta_pr_cb.status != BTA_PR_OK) {
        // A status set earlier (the print not opened, a refused PUT) stands.
      } else if (reason == BTA_BIC_CLOSE_NONE) {
        bta_pr_cb.status = BTA_PR_OK;
      } else if (reason == BTA_BIC_BAD_REQ && bta_pr_cb.svc_idx + 1 < bta_pr_cb.svc_count) {
        // Moves a print to the next candidate service when this one closed with a bad request.
        // With svc_count 2 and svc_idx 0, 1 < 2 holds and the index becomes 1; a second such close
        // finds 2 < 2 false and ends with BTA_PR_FAIL.
        ++bta_pr_cb.svc_idx;
        APPL_TRACE_DEBUG("svc_idx: %d, size: %d, next: %d", bta_pr_cb.svc_idx, bta_pr_cb.svc_count,
                         bta_pr_cb.svc[bta_pr_cb.svc_idx].service_id);
        evt = BTA_PR_SDP_NEXT_EVT;
      } else {
        bta_pr_cb.status = BTA_PR_FAIL;
      }
      APPL_TRACE_DEBUG("status: %d, pr_sm_evt: 0x%x", bta_pr_cb.status, evt);
      if (evt == BTA_PR_SDP_NEXT_EVT) {
        // Without a search result: the next entry is searched (a query
        // after the last one completes).
        BT_HDR hdr{};
        hdr.event = evt;
        // The header lives on this stack frame, so it is valid just until the call returns.
        bta_pr_sm_execute(evt, &hdr);
      } else {
        bta_pr_run(evt);
      }
      return;
    }
    case BTA_BIC_PROGRESS_EVT: {
      const auto* p = static_cast<const bta_bic_progress*>(p_data);
      // The printing module's record takes the total first and the bytes done second.
      bta_pr_progress pr{p->total, p->bytes};
      report(BTA_PR_PROGRESS_EVT, &pr);
      return;
    }
    case BTA_BIC_PUT_EVT: {
      const auto* r = static_cast<const bta_bic_put_rsp*>(p_data);
      // A refused PUT records its failure before the channel is closed, so that the close event
      // keeps it even when the close reason itself reports no error.
      if (r->rsp_code != OBX_RSP_OK) bta_pr_cb.status = BTA_PR_FAIL;
      // A print order keeps the connection after its StartPrint until the
      // printer is done.
      if (!(bta_pr_cb.format == BTA_PR_PRINT_ORDER_FMT && r->rsp_code == OBX_RSP_OK)) BTA_BicClose(bta_pr_cb.bic_handle);
      return;
    }
    case BTA_BIC_THM_REQ_EVT:
      BTA_BicPutThumbnail(bta_pr_cb.bic_handle, bta_pr_cb.p_path, static_cast<const char*>(p_data));
      report(BTA_PR_THUMBNAIL_EVT, nullptr);
      return;
    case BTA_BIC_CAPS_EVT: {
      auto* x = static_cast<bta_bic_xml*>(p_data);
      // Capabilities left from an earlier answer are released before the pointer is overwritten.
      // The free function takes the address of a pointer, hence the local copy.
      if (bta_pr_cb.p_bi_caps) {
        void* old = bta_pr_cb.p_bi_caps;
        BTA_BicFreeXmlData(BTA_BIC_CAPS_EVT, &old);
      }
      bta_pr_cb.p_bi_caps = static_cast<bip_img_caps*>(x->p_rec);
      // Clearing the event's pointer takes ownership of the record: it now belongs to the control
      // block and is released by bi_free_xml or by the next capabilities answer.
      x->p_rec = nullptr;
      APPL_TRACE_DEBUG("p_cb->p_caps 0x%x", bta_pr_cb.p_bi_caps ? 1 : 0);
      // The query has what it came for. The close event that follows moves it on to the next
      // service.
      BTA_BicClose(bta_pr_cb.bic_handle);
      return;
    }
    default:
      APPL_TRACE_WARNING("bta_pr_bic_cback unhandled event");
      return;
  }
}

void snd_part(const char* p_path) {
  APPL_TRACE_DEBUG("bta_pr_snd_part");
  // A null path means that there is no partial image to send and selects response code 0x44
  // instead of 0x20.
  BTA_BisPartialImageRsp(BTA_BIS_KIND_SECONDARY, p_path ? 0x20 : 0x44, p_path);
}

void bi_deregister() {
  // This just starts the disconnect. The client is deregistered when the close event arrives,
  // since the handle is still needed until then.
  BTA_BicClose(bta_pr_cb.bic_handle);
}

// Stores the search result in the found table before registering, because the registration event
// reads the features back from there. An existing imaging record gets new feature bits; otherwise
// one is appended if fewer than BTA_PR_MAX_SVC are held.
void bi_register(const tBTA_PR_SDP_RESULT* p_res) {
  for (uint8_t i = 0; i < bta_pr_cb.found_count; ++i)
    if (bta_pr_cb.found[i].service_id == BTA_PR_SVC_BIP) bta_pr_cb.found[i].bi_features = p_res->bi_features;
  if (!bi_record() && bta_pr_cb.found_count < BTA_PR_MAX_SVC) {
    tBTA_PR_FOUND& f = bta_pr_cb.found[bta_pr_cb.found_count++];
    std::memcpy(f.bd_addr, bta_pr_cb.bd_addr, BD_ADDR_LEN);
    f.service_id = BTA_PR_SVC_BIP;
    f.scn = p_res->scn;
    f.bi_features = p_res->bi_features;
  }
  BTA_BicRegister(bic_cback, bta_pr_cb.app_id);
}

// Clears the pointer after the release, so a repeated call returns at the first test.
void bi_free_xml() {
  if (!bta_pr_cb.p_bi_caps) return;
  void* p = bta_pr_cb.p_bi_caps;
  BTA_BicFreeXmlData(BTA_BIC_CAPS_EVT, &p);
  bta_pr_cb.p_bi_caps = nullptr;
}

void bi_auth_rsp(const tBTA_PR_API_AUTHRSP* m) {
  // Both buffers are zeroed and one byte longer than the most that is copied, so the strings stay
  // terminated. A password_len of 20 is cut to 16, which leaves pw[16] as the zero. A length of 0
  // passes null rather than an empty string.
  char pw[17] = {}, uid[31] = {};
  std::memcpy(pw, m->password, std::min<size_t>(m->password_len, 16));
  std::memcpy(uid, m->userid, std::min<size_t>(m->userid_len, 30));
  BTA_BicAuthRsp(bta_pr_cb.bic_handle, m->password_len ? pw : nullptr, m->userid_len ? uid : nullptr);
}

// The order must follow the fields of tBTA_PR_BI_ACTION. The deregister and free_xml slots have
// the same signature, so exchanging them would compile and misbehave at run time.
const tBTA_PR_BI_ACTION bta_pr_bi_action = {snd_part, bi_deregister, bi_register, bi_free_xml, bi_auth_rsp};
const tBTA_PR_CFG bta_pr_cfg = {&bta_pr_bi_action, 1};

}  // namespace

// The extern declaration in the header gives this const pointer external linkage. It is the way in
// to the tables above, which are local to this file.
const tBTA_PR_CFG* const p_bta_pr_cfg = &bta_pr_cfg;
