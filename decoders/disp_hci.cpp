/*
 * Turns HCI and L2CAP buffers into one debug line per call, giving the length and, where the
 * caller passes it, the direction; a null buffer shows as length 0, payload bytes are not read,
 * and DispLMDiagEvent writes nothing.
 */
#include "decoders/disp_hci.h"

#include "main/trace.h"

// For now each gate only notes at debug level that the frame passed it.

void DispHciCmd(BT_HDR* p_buf) {
  APPL_TRACE_DEBUG("DispHciCmd: len %u", p_buf ? p_buf->len : 0u);
}

void DispHciEvt(BT_HDR* p_buf) {
  APPL_TRACE_DEBUG("DispHciEvt: len %u", p_buf ? p_buf->len : 0u);
}

void DispHciAclData(BT_HDR* p_buf, BOOLEAN is_rcvd) {
  APPL_TRACE_DEBUG("DispHciAclData: %s len %u", is_rcvd ? "rcvd" : "sent", p_buf ? p_buf->len : 0u);
}

void DispHciScoData(BT_HDR* p_buf, BOOLEAN is_rcvd) {
  APPL_TRACE_DEBUG("DispHciScoData: %s len %u", is_rcvd ? "rcvd" : "sent", p_buf ? p_buf->len : 0u);
}

void DispL2CCmd(BT_HDR* p_buf, BOOLEAN is_rcvd) {
  APPL_TRACE_DEBUG("DispL2CCmd: %s len %u", is_rcvd ? "rcvd" : "sent", p_buf ? p_buf->len : 0u);
}

void DispLMDiagEvent(BT_HDR*) {}
