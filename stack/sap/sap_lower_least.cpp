// Least forms of the service-database and security calls of the SIM access
// server. Each is weak, so the layer's own definition takes its place when
// the layer joins. Until then no attribute can be added (the record is
// refused), and the security registration is accepted with a log line, so
// that the server port still opens.
#include "main/trace.h"
#include "stack/sap/sap_lower.h"

#define SAP_LEAST __attribute__((weak))

SAP_LEAST bool SDP_AddAttribute(uint32_t, uint16_t attr_id, uint8_t, uint32_t, const uint8_t*) {
  APPL_TRACE_DEBUG("SDP_AddAttribute 0x%04x: no service database", attr_id);
  return false;
}
SAP_LEAST bool SDP_AddServiceClassIdList(uint32_t, uint16_t, const uint16_t*) { return false; }
SAP_LEAST bool SDP_AddProtocolList(uint32_t, uint16_t, const sdp_protocol_elem*) { return false; }
SAP_LEAST bool SDP_AddProfileDescriptorList(uint32_t, uint16_t, uint16_t) { return false; }
SAP_LEAST bool SDP_AddUuidSequence(uint32_t, uint16_t, uint16_t, const uint16_t*) { return false; }

SAP_LEAST BOOLEAN BTM_SetSecurityLevel(BOOLEAN, const char*, uint8_t service_id, uint16_t, uint16_t, uint32_t,
                                       uint32_t chan) {
  APPL_TRACE_DEBUG("BTM_SetSecurityLevel service %u channel %u: no security area", service_id, chan);
  return TRUE;
}
