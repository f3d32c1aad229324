// Printing module API: each function logs its name and posts one message
// to the stack task; nothing is posted without a buffer.
#include <cstring>

#include "app/pr/bta_pr_int.h"
#include "kernel/gki.h"
#include "main/trace.h"

namespace {

// Copies the caller's arguments into fixed-size messages, so its pointers need not outlive the
// call. Requests with data are built by new_msg, while those without are a bare header. Print
// jobs, partial-image answers and referenced-object answers share one message type and are told
// apart by the event and partial_answer. Enabling registers the handler before it posts its own
// message.
const tBTA_SYS_REG bta_pr_reg = {bta_pr_hdl_event, BTA_PrDisable};

template <typename T>
T* new_msg(uint16_t event) {
  auto* p = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (!p) return nullptr;
  std::memset(p, 0, sizeof(T));
  p->hdr.event = event;
  // Counts only the bytes after the common header.
  p->hdr.len = static_cast<uint16_t>(sizeof(T) - sizeof(BT_HDR));
  return p;
}

// A null source leaves the destination alone, which gives an empty string only because new_msg has
// zeroed it. The capacity must be at least 1, or cap - 1 wraps around. With a capacity of 32, a
// 40-character text keeps 31 characters and its terminator goes to index 31.
void copy_text(char* dst, size_t cap, const char* src) {
  if (!src) return;
  const size_t n = strnlen(src, cap - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

void BTA_PrEnable(uint8_t sec_mask, bta_pr_cback p_cback, uint8_t app_id) {
  APPL_TRACE_API("***** BTA_PrEnable() *****");
  bta_sys_register(BTA_ID_PR, &bta_pr_reg);
  auto* p = new_msg<tBTA_PR_API_ENABLE>(BTA_PR_API_ENABLE_EVT);
  if (!p) return;
  p->p_cback = p_cback;
  p->sec_mask = sec_mask;
  p->app_id = app_id;
  bta_sys_sendmsg(p);
}

void BTA_PrDisable() {
  APPL_TRACE_API("***** BTA_PrDisable() *****");
  // The disable message itself must still reach the module: it is
  // unregistered once the close has completed.
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return;
  *p_msg = BT_HDR{BTA_PR_API_DISABLE_EVT, 0, 0, 0};
  GKI_send_msg(BTU_TASK, TASK_MBOX_2, p_msg);
}

void BTA_PrGetCaps(const BD_ADDR bd_addr, uint32_t services) {
  APPL_TRACE_API("***** BTA_PrGetCaps() *****");
  auto* p = new_msg<tBTA_PR_API_GETCAPS>(BTA_PR_API_GETCAPS_EVT);
  if (!p) return;
  std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  p->services = services;
  bta_sys_sendmsg(p);
}

void BTA_PrPrint(const BD_ADDR bd_addr, uint32_t services, uint8_t format, const char* p_mime, const char* p_path,
                 const bta_pr_bi_params* p_bi, const bta_pr_bp_params* p_bp) {
  APPL_TRACE_API("***** BTA_PrPrint() *****");
  auto* p = new_msg<tBTA_PR_API_PRINT>(BTA_PR_API_PRINT_EVT);
  if (!p) return;
  std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  p->services = services;
  p->format = format;
  copy_text(p->mime, sizeof(p->mime), p_mime);
  copy_text(p->path, sizeof(p->path), p_path);
  if (p_bi) {
    p->bi = *p_bi;
    // Zeroed parameters could pass for real ones, so the flag records whether the caller gave any.
    p->has_bi = 1;
  }
  if (p_bp) {
    p->bp = *p_bp;
    p->has_bp = 1;
  }
  bta_sys_sendmsg(p);
}

void BTA_PrAuthRsp(const char* p_password, const char* p_userid) {
  APPL_TRACE_API("***** BTA_PrAuthRsp() *****");
  auto* p = new_msg<tBTA_PR_API_AUTHRSP>(BTA_PR_API_AUTHRSP_EVT);
  if (!p) return;
  if (p_password) {
    // The field may be filled to its last byte with no terminator, so readers must go by the
    // length. A null password and an empty one both give length 0.
    p->password_len = static_cast<uint8_t>(strnlen(p_password, sizeof(p->password)));
    std::memcpy(p->password, p_password, p->password_len);
  }
  if (p_userid) {
    p->userid_len = static_cast<uint8_t>(strnlen(p_userid, sizeof(p->userid)));
    std::memcpy(p->userid, p_userid, p->userid_len);
  }
  bta_sys_sendmsg(p);
}

void BTA_PrAbort() {
  APPL_TRACE_API("***** BTA_PrAbort() *****");
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (!p) return;
  *p = BT_HDR{BTA_PR_API_CLOSE_EVT, 0, 0, 0};
  bta_sys_sendmsg(p);
}

void BTA_PrPartialImageRsp(const char* p_path) {
  APPL_TRACE_API("***** BTA_PrPartialImageRsp() *****");
  // With imaging switched off in the configuration the answer is dropped before a buffer is taken.
  if (!p_bta_pr_cfg->bi_print) return;
  auto* p = new_msg<tBTA_PR_API_PRINT>(BTA_PR_API_PRINT_EVT);
  if (!p) return;
  // Marks this print event as an answer to the printer rather than a new job; address, services
  // and format stay zero.
  p->partial_answer = 1;
  copy_text(p->path, sizeof(p->path), p_path);
  bta_sys_sendmsg(p);
}

void BTA_PrRefObjRsp(const char* p_path) {
  APPL_TRACE_API("***** BTA_PrRefObjRsp() *****");
  auto* p = new_msg<tBTA_PR_API_PRINT>(BTA_PR_BP_REF_OBJ_EVT);
  if (!p) return;
  // A null path stays empty and is still posted, so the printer's request gets its "none" answer.
  copy_text(p->path, sizeof(p->path), p_path);
  bta_sys_sendmsg(p);
}

void BTA_PrCancelBpStatus() {
  APPL_TRACE_API("***** BTA_PrCancelBpStatus() *****");
  // The message names no job or printer, so the handler must rely on its own state.
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (!p) return;
  *p = BT_HDR{BTA_PR_BP_CANCEL_STATUS_EVT, 0, 0, 0};
  bta_sys_sendmsg(p);
}
