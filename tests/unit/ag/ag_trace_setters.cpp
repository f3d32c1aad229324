// What the trace map reaches beyond the audio gateway (kept out of the
// tests' link): every layer's trace setter, and the device class the
// utilities read and write.
#include <cstdint>

#include "kernel/bt_types.h"

#define ZML_AG_TRACE_SETTER(name) \
  uint8_t name(uint8_t level) { return level; }
ZML_AG_TRACE_SETTER(A2D_SetTraceLevel)
ZML_AG_TRACE_SETTER(AVDT_SetTraceLevel)
ZML_AG_TRACE_SETTER(AVRC_SetTraceLevel)
ZML_AG_TRACE_SETTER(BIP_SetTraceLevel)
ZML_AG_TRACE_SETTER(BNEP_SetTraceLevel)
ZML_AG_TRACE_SETTER(BPP_SetTraceLevel)
ZML_AG_TRACE_SETTER(BTM_SetTraceLevel)
ZML_AG_TRACE_SETTER(BTU_SetTraceLevel)
ZML_AG_TRACE_SETTER(DUN_SetTraceLevel)
ZML_AG_TRACE_SETTER(GAP_SetTraceLevel)
ZML_AG_TRACE_SETTER(GOEP_SetTraceLevel)
ZML_AG_TRACE_SETTER(L2CA_SetTraceLevel)
ZML_AG_TRACE_SETTER(OBX_SetTraceLevel)
ZML_AG_TRACE_SETTER(PAN_SetTraceLevel)
ZML_AG_TRACE_SETTER(PORT_SetTraceLevel)
ZML_AG_TRACE_SETTER(SDP_SetTraceLevel)

uint8_t* BTM_ReadDeviceClass() {
  static DEV_CLASS c = {};
  return c;
}
uint8_t BTM_SetDeviceClass(const DEV_CLASS) { return 0; }
