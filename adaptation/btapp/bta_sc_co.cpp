// SIM-access call-outs: each of the module's requests to the SIM goes to the
// framework as one SAPS message; the framework's answers come back through
// the adapter's control callback as call-ins. Called in the stack task.
#include <cstdlib>

#include "adaptation/btapp/btapp_sc.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "app/sc/bta_sc_api.h"
#include "kernel/byte_stream.h"
#include "platform/log.h"

namespace {

constexpr const char* TAG = "BTA_SC_CO:";

void send_plain(const char* name, uint16_t id) {
  __android_log_print(ANDROID_LOG_INFO, TAG, "%s:", name);
  ZML_IF_CtrlSend(btapp_sc_handle(), ZMLIF_SUB_SAPS, id, nullptr, 0);
}

}  // namespace

void bta_sc_co_sim_open() { send_plain("bta_sc_co_sim_open", ZMLIF_SAPS_RIL_SIM_OPEN_EVT); }
void bta_sc_co_sim_close() { send_plain("bta_sc_co_sim_close", ZMLIF_SAPS_RIL_SIM_CLOSE_EVT); }
void bta_sc_co_sim_on() { send_plain("bta_sc_co_sim_on", ZMLIF_SAPS_RIL_SIM_ON_EVT); }
void bta_sc_co_sim_off() { send_plain("bta_sc_co_sim_off", ZMLIF_SAPS_RIL_SIM_OFF_EVT); }
void bta_sc_co_sim_reset() { send_plain("bta_sc_co_sim_reset", ZMLIF_SAPS_RIL_SIM_RESET_EVT); }
void bta_sc_co_atr() { send_plain("bta_sc_co_atr", ZMLIF_SAPS_RIL_SIM_ATR_EVT); }

void bta_sc_co_apdu(const uint8_t* p_apdu, uint16_t len, uint16_t msg_size) {
  __android_log_print(ANDROID_LOG_INFO, TAG, "%s: req_len = %d", "bta_sc_co_apdu", len);
  const size_t total = size_t{len} + 4;
  auto* p = static_cast<uint8_t*>(std::calloc(1, total));
  if (p == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "%s: Oops, Failed to allocate APDU parameter memory %d bytes",
                        "bta_sc_co_apdu", static_cast<int>(total));
    return;
  }
  zml::ByteWriter w(p, total);
  w.le16(len);
  w.le16(msg_size);
  if (len > 0 && p_apdu != nullptr) w.bytes(p_apdu, len);
  ZML_IF_CtrlSend(btapp_sc_handle(), ZMLIF_SUB_SAPS, ZMLIF_SAPS_RIL_SIM_APDU_EVT, p, static_cast<uint16_t>(total));
  std::free(p);
}
