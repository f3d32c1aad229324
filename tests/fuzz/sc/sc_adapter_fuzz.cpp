// Fuzz target of the SIM access adapter's framework side: SAPS requests of
// any id and any parameter bytes, each in a buffer of exactly its length (so
// that a read past it is a finding), mixed with the module's events and the
// APDU call-out. The module's API and call-ins are stand-ins that read every
// byte they are handed.
//
// Input: records of an op byte, a length byte and that many bytes:
//   op % 16 below 12: a request, ids 4460..4470 and one unknown id;
//   12: the module's open event, 13: its close event, 14: an enable that
//   failed or succeeded (by the first byte), 15: the APDU call-out with the
//   record's bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "adaptation/btapp/btapp_sc.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "app/sc/bta_sc_api.h"
#include "tests/fuzz/hci/fuzz_guard.h"

namespace {
tBTA_SC_CBACK g_cback = nullptr;
uint16_t g_param_len = 0;
}  // namespace

void BTA_ScEnable(uint8_t, const char* name, uint8_t, uint16_t, uint16_t, uint16_t, tBTA_SC_CBACK cback) {
  hci_fuzz::Touch(reinterpret_cast<const uint8_t*>(name), std::strlen(name));
  g_cback = cback;
}
void BTA_ScDisable() {}
void BTA_ScClose(uint8_t) {}
void BTA_ScCardStatus(uint8_t) {}
void BTA_ScReaderStatus(uint8_t) {}
void bta_sc_ci_sim_reset(uint8_t) {}
void bta_sc_ci_sim_on(uint8_t) {}
void bta_sc_ci_sim_off(uint8_t) {}
void bta_sc_ci_atr(uint8_t, const uint8_t* p, uint16_t len) {
  if (p != nullptr) hci_fuzz::Touch(p, len);
}
void bta_sc_ci_apdu(uint8_t, const uint8_t* p, uint16_t len) {
  if (p != nullptr) hci_fuzz::Touch(p, len);
}

int ZML_IF_ServerInit() { return ZMLIF_ALREADY_STARTED; }
int ZML_IF_RegisterSubSystem(int* handle, uint16_t, tZMLIF_DATA_CB, tZMLIF_CTRL_CB) {
  *handle = 13;
  return 0;
}
int ZML_IF_CtrlSend(int, uint16_t, uint16_t, const void* params, uint16_t len) {
  if (params != nullptr) hci_fuzz::Touch(static_cast<const uint8_t*>(params), len);
  return 0;
}
uint16_t ZML_IF_CtrlParamLen() { return g_param_len; }

// What the trace map reaches (kept out).
#define ZML_SC_TRACE_SETTER(name) \
  uint8_t name(uint8_t level) { return level; }
ZML_SC_TRACE_SETTER(A2D_SetTraceLevel)
ZML_SC_TRACE_SETTER(AVDT_SetTraceLevel)
ZML_SC_TRACE_SETTER(AVRC_SetTraceLevel)
ZML_SC_TRACE_SETTER(BIP_SetTraceLevel)
ZML_SC_TRACE_SETTER(BNEP_SetTraceLevel)
ZML_SC_TRACE_SETTER(BPP_SetTraceLevel)
ZML_SC_TRACE_SETTER(BTM_SetTraceLevel)
ZML_SC_TRACE_SETTER(BTU_SetTraceLevel)
ZML_SC_TRACE_SETTER(DUN_SetTraceLevel)
ZML_SC_TRACE_SETTER(GAP_SetTraceLevel)
ZML_SC_TRACE_SETTER(GOEP_SetTraceLevel)
ZML_SC_TRACE_SETTER(L2CA_SetTraceLevel)
ZML_SC_TRACE_SETTER(OBX_SetTraceLevel)
ZML_SC_TRACE_SETTER(PAN_SetTraceLevel)
ZML_SC_TRACE_SETTER(PORT_SetTraceLevel)
ZML_SC_TRACE_SETTER(SDP_SetTraceLevel)

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hci_fuzz::GuardInit();
  btapp_sc_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint16_t kIds[12] = {ZMLIF_SAPS_ENABLE,        ZMLIF_SAPS_DISABLE,     ZMLIF_SAPS_DISCONNECT,
                                 ZMLIF_SAPS_STATUS,        ZMLIF_SAPS_CARD_STATUS, ZMLIF_SAPS_READER_STATUS,
                                 ZMLIF_SAPS_RIL_SIM_ON,    ZMLIF_SAPS_RIL_SIM_OFF, ZMLIF_SAPS_RIL_SIM_RESET,
                                 ZMLIF_SAPS_RIL_SIM_ATR,   ZMLIF_SAPS_RIL_SIM_APDU, 4471};
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t op = data[at] % 16;
    size_t n = data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    // Exactly the record's bytes, on the heap.
    std::vector<uint8_t> rec(data + at, data + at + n);
    at += n;
    if (op < 12) {
      g_param_len = static_cast<uint16_t>(n);
      btapp_sc_on_rx_ctrl(13, kIds[op], n > 0 ? rec.data() : nullptr);
    } else if (g_cback != nullptr && op == 12) {
      tBTA_SC o{};
      if (n > 0) std::memcpy(o.open.addr, rec.data(), n < BD_ADDR_LEN ? n : BD_ADDR_LEN);
      g_cback(BTA_SC_OPEN_EVT, &o);
    } else if (g_cback != nullptr && op == 13) {
      g_cback(BTA_SC_CLOSE_EVT, nullptr);
    } else if (g_cback != nullptr && op == 14) {
      tBTA_SC e{};
      e.enable.status = n > 0 && rec[0] != 0 ? BTA_FAILURE : BTA_SUCCESS;
      g_cback(BTA_SC_ENABLE_EVT, &e);
    } else if (op == 15) {
      bta_sc_co_apdu(n > 0 ? rec.data() : nullptr, static_cast<uint16_t>(n), 300);
    }
  }
  btapp_sc_disable();
  return 0;
}
