// SIM-access module API and call-ins: each copies its arguments into a
// message and posts it to the stack task. Any thread.
#include <cstring>

#include "app/sc/bta_sc_int.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/sap/sap_api.h"

namespace {

// BTA_ScEnable registers this pair under BTA_ID_SC: the handler for the events posted below, and
// BTA_ScDisable as the disable entry.
constexpr tBTA_SYS_REG bta_sc_reg = {bta_sc_hdl_event, BTA_ScDisable};

// T must begin with a BT_HDR, since the event is written through a cast. Extra reserves bytes
// directly behind T. On null the callers drop the request, and the trace is the only sign of it.
template <typename T>
T* sc_msg(uint16_t event, uint32_t extra = 0) {
  auto* p = static_cast<T*>(GKI_getbuf(static_cast<uint32_t>(sizeof(T)) + extra));
  if (p == nullptr) {
    APPL_TRACE_ERROR("BTA_SC: no buffer for event 0x%04x", event);
    return nullptr;
  }
  // Clears the extra bytes too; BTA_ScEnable relies on that for the end of its name.
  std::memset(p, 0, sizeof(T) + extra);
  reinterpret_cast<BT_HDR*>(p)->event = event;
  return p;
}

void post_byte(uint16_t event, uint8_t value) {
  if (auto* p = sc_msg<tBTA_SC_API_BYTE>(event)) {
    p->value = value;
    bta_sys_sendmsg(p);
  }
}

void post_result(uint16_t event, uint8_t result) {
  if (auto* p = sc_msg<tBTA_SC_CI_RESULT>(event)) {
    p->result = result;
    bta_sys_sendmsg(p);
  }
}

// An ATR or APDU answer in a SAP message buffer; the bytes are copied when
// copy is set.
void post_data(uint16_t event, uint8_t result, const uint8_t* p_data, uint16_t len, bool copy) {
  // Without bytes to copy the message still goes out, so the result reaches the stack task with
  // length 0.
  if (!copy || p_data == nullptr) len = 0;
  BT_HDR* p = SAP_GetMsgBuf(len);
  if (p == nullptr) {
    APPL_TRACE_ERROR("BTA_SC: no SAP buffer for %u bytes (event 0x%04x)", len, event);
    return;
  }
  p->event = event;
  p->layer_specific = result;
  p->len = len;
  // The payload starts offset bytes past the header. That offset comes with the buffer, so this
  // message must not be zeroed the way sc_msg does.
  if (len > 0) std::memcpy(reinterpret_cast<uint8_t*>(p + 1) + p->offset, p_data, len);
  bta_sys_sendmsg(p);
}

}  // namespace

void BTA_ScEnable(uint8_t sec_mask, const char* p_service_name, uint8_t reader_id, uint16_t reader_flags,
                  uint16_t min_msg_size, uint16_t max_msg_size, tBTA_SC_CBACK p_cback) {
  GKI_sched_lock();
  bta_sys_register(BTA_ID_SC, &bta_sc_reg);
  GKI_sched_unlock();
  // A longer name is cut to leave room for the terminator. "SIM" gives name_len 3 and 4 extra
  // bytes; a null name adds none.
  const size_t name_len = p_service_name != nullptr ? strnlen(p_service_name, BTA_SC_SERVICE_NAME_LEN - 1) : 0;
  auto* p = sc_msg<tBTA_SC_API_ENABLE>(BTA_SC_API_ENABLE_EVT,
                                       p_service_name != nullptr ? static_cast<uint32_t>(name_len + 1) : 0u);
  if (p == nullptr) return;
  p->p_cback = p_cback;
  p->sec_mask = sec_mask;
  p->reader_id = reader_id;
  p->reader_flags = reader_flags;
  p->min_msg_size = min_msg_size;
  p->max_msg_size = max_msg_size;
  if (p_service_name != nullptr) {
    // Tells an empty name, which still takes one byte, from no name at all.
    p->has_name = 1;
    std::memcpy(reinterpret_cast<char*>(p + 1), p_service_name, name_len);  // the terminator is zeroed already
  }
  bta_sys_sendmsg(p);
}

void BTA_ScDisable() {
  bta_sys_deregister(BTA_ID_SC);
  // Without a buffer the module is deregistered but no disable event is posted.
  if (auto* p = sc_msg<BT_HDR>(BTA_SC_API_DISABLE_EVT)) bta_sys_sendmsg(p);
}

void BTA_ScClose(uint8_t disc_type) { post_byte(BTA_SC_API_CLOSE_EVT, disc_type); }
void BTA_ScCardStatus(uint8_t status) { post_byte(BTA_SC_API_CARDSTATUS_EVT, status); }
void BTA_ScReaderStatus(uint8_t status) { post_byte(BTA_SC_API_READERSTATUS_EVT, status); }

void bta_sc_ci_sim_reset(uint8_t result) { post_result(BTA_SC_CI_SIM_RESET_EVT, result); }
void bta_sc_ci_sim_on(uint8_t result) { post_result(BTA_SC_CI_SIM_ON_EVT, result); }
void bta_sc_ci_sim_off(uint8_t result) { post_result(BTA_SC_CI_SIM_OFF_EVT, result); }

void bta_sc_ci_atr(uint8_t result, const uint8_t* p_atr, uint16_t len) {
  post_data(BTA_SC_CI_ATR_EVT, result, p_atr, len, result == BTA_SC_RESULT_OK);
}

// Unlike an ATR, an APDU also keeps its bytes with BTA_SC_RESULT_SIM_REQUEST.
void bta_sc_ci_apdu(uint8_t result, const uint8_t* p_apdu, uint16_t len) {
  post_data(BTA_SC_CI_APDU_EVT, result, p_apdu, len,
            result == BTA_SC_RESULT_OK || result == BTA_SC_RESULT_SIM_REQUEST);
}
