// The protocol trace gates: one test of the trace mode and one of the mask
// bit per frame; the HCI gates write the capture record before that test so
// that the capture holds every packet whatever the decoding level.
#include "decoders/ksv_disp.h"

#include "decoders/btsnoopdisp.h"
#include "decoders/rpc_disp.h"
#include "main/trace.h"

namespace {

// The load is relaxed because the gate needs only the mode's value, not ordering with other data;
// a change made on another thread may therefore take effect a few frames later.
bool disp_mode_on() { return ksv_target_mode.load(std::memory_order_relaxed) == KSV_TARGET_MODE_TRACE; }

// Both tests must pass, and the mask is not read while the mode is off. With mask 0x0012, bit
// 0x0010 passes and 0x0001 does not.
bool disp_family_on(uint32_t bit) {
  return disp_mode_on() && (ksv_proto_trace_mask.load(std::memory_order_relaxed) & bit) != 0;
}

}  // namespace

// The null test has to come before the capture call, which already reads the payload and len.
void DispHciCmd(BT_HDR* p_buf) {
  if (p_buf == nullptr) return;
  DispBtSnoopCmd(bt_hdr_payload(p_buf), p_buf->len);
  if (disp_family_on(DISP_TRACE_HCI)) RPC_DispHciCmd(p_buf);
}

void DispHciEvt(BT_HDR* p_buf) {
  if (p_buf == nullptr) return;
  DispBtSnoopEvt(bt_hdr_payload(p_buf), p_buf->len);
  if (disp_family_on(DISP_TRACE_HCI)) RPC_DispHciEvt(p_buf);
}

void DispHciAclData(BT_HDR* p_buf, BOOLEAN is_rcvd) {
  if (p_buf == nullptr) return;
  DispBtSnoopAclData(bt_hdr_payload(p_buf), p_buf->len, is_rcvd);
  // Data has its own bit, so mask 0x0001 decodes commands and events but leaves ACL and SCO out of
  // the log.
  if (disp_family_on(DISP_TRACE_HCI_DATA)) RPC_DispHciAclData(p_buf, is_rcvd);
}

// Use this or DispHciAclData for a given frame, not both, or it is decoded twice.
void DispHciAclDecode(BT_HDR* p_buf, BOOLEAN is_rcvd) {
  if (p_buf != nullptr && disp_family_on(DISP_TRACE_HCI_DATA)) RPC_DispHciAclData(p_buf, is_rcvd);
}

void DispHciScoData(BT_HDR* p_buf, BOOLEAN is_rcvd) {
  if (p_buf == nullptr) return;
  DispBtSnoopScoData(bt_hdr_payload(p_buf), p_buf->len, is_rcvd);
  if (disp_family_on(DISP_TRACE_HCI_DATA)) RPC_DispHciScoData(p_buf, is_rcvd);
}

void DispLMDiagEvent(BT_HDR*) {}

void DispL2CCmd(BT_HDR* p_buf, BOOLEAN is_rcvd) {
  if (p_buf != nullptr && disp_family_on(DISP_TRACE_L2CAP)) RPC_DispL2CCmd(p_buf, is_rcvd);
}

void DispRFCOMMFrame(BT_HDR* p_buf, BOOLEAN is_rcvd) {
  if (p_buf != nullptr && disp_family_on(DISP_TRACE_RFCOMM)) RPC_DispRFCOMMFrame(p_buf, is_rcvd);
}

void DispSdp(BT_HDR* p_buf, BOOLEAN is_rcvd, BOOLEAN is_continued) {
  if (p_buf != nullptr && disp_family_on(DISP_TRACE_SDP)) RPC_DispSdp(p_buf, is_rcvd, is_continued);
}

// Tests the HCI bit, not the SDP one: mask 0x0010 alone shows single PDUs through DispSdp but no
// full lists.
void DispSdpFullList(uint8_t* p_list, uint16_t list_len, BOOLEAN is_rcvd) {
  if (p_list != nullptr && disp_family_on(DISP_TRACE_HCI)) RPC_DispSdpFullList(p_list, list_len, is_rcvd);
}

// RPC_DispTcsMsg tests the same bit again in ScrProtocolTraceFlag, where 0x0020 is set.
void DispTcsMsg(BT_HDR* p_buf, BOOLEAN is_rcvd) {
  if (p_buf != nullptr && disp_family_on(DISP_TRACE_TCS)) RPC_DispTcsMsg(p_buf, is_rcvd);
}

void DispObxMsg(BT_HDR* p_pkt, uint8_t disp_type) {
  if (p_pkt != nullptr && disp_family_on(DISP_TRACE_OBEX)) RPC_DispObxMsg(p_pkt, disp_type);
}

void DispAMPFrame(BT_HDR* p_buf, BOOLEAN is_rcvd, uint8_t* peer_addr) {
  if (p_buf != nullptr && disp_family_on(DISP_TRACE_AMP)) RPC_DispAMPFrame(p_buf, is_rcvd, peer_addr);
}

void DispBnep(BT_HDR* p_buf, BOOLEAN is_rcvd) {
  if (p_buf != nullptr && disp_family_on(DISP_TRACE_BNEP)) RPC_DispBnep(p_buf, is_rcvd);
}

void DispAvct(BT_HDR* p_buf, BOOLEAN is_rcvd) {
  if (p_buf != nullptr && disp_family_on(DISP_TRACE_AV)) RPC_DispAvct(p_buf, is_rcvd);
}

void DispAvdtMsg(BT_HDR* p_buf, BOOLEAN is_rcvd) {
  // A frame of 100 bytes is decoded and one of 101 is dropped, whatever the mask. The null test
  // stands first because len is read next.
  if (p_buf != nullptr && p_buf->len <= DISP_AVDT_MAX_DECODED_LEN && disp_family_on(DISP_TRACE_AV))
    RPC_DispAvdtMsg(p_buf, is_rcvd);
}

void DispHidFrame(BT_HDR* p_buf, BOOLEAN is_rcvd, BOOLEAN is_ctrl_chnl) {
  // No family bit is tested, so HID frames are decoded even with a mask of 0 as long as the trace
  // mode is on.
  if (p_buf != nullptr && disp_mode_on()) RPC_DispHidFrame(p_buf, is_rcvd, is_ctrl_chnl);
}

void DispRawFrame(uint8_t*, uint16_t, BOOLEAN) {}

void DispSlipPacket(uint8_t*, uint16_t, BOOLEAN, BOOLEAN) {}
