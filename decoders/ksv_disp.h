// Protocol trace gates. Every protocol layer hands each frame it sends or
// receives to the gate of its kind. A gate decides from the trace target mode
// and the protocol-trace mask (main/trace.h, set through KSV_SetProtocolTrace)
// whether the frame goes to its decoder; the four HCI gates also hand every
// packet to the capture file writer first, whatever the mask says.
//
// Gates run on the caller's thread with no lock, return nothing, and neither
// change nor free the buffer they are given.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

// Direction flag of the gates that take one: nonzero for a frame received
// from the peer or the controller.
inline constexpr BOOLEAN DISP_DIR_SENT = 0;
inline constexpr BOOLEAN DISP_DIR_RCVD = 1;

// One bit per frame family, the same layout in ksv_proto_trace_mask (tested
// by the gates) and ScrProtocolTraceFlag (tested again by some decoders).
inline constexpr uint32_t DISP_TRACE_HCI = 0x0001;       // HCI commands and events, SDP full lists
inline constexpr uint32_t DISP_TRACE_HCI_DATA = 0x0002;  // HCI ACL and SCO data
inline constexpr uint32_t DISP_TRACE_L2CAP = 0x0004;
inline constexpr uint32_t DISP_TRACE_RFCOMM = 0x0008;
inline constexpr uint32_t DISP_TRACE_SDP = 0x0010;
inline constexpr uint32_t DISP_TRACE_TCS = 0x0020;
inline constexpr uint32_t DISP_TRACE_OBEX = 0x0040;
inline constexpr uint32_t DISP_TRACE_AMP = 0x0100;
inline constexpr uint32_t DISP_TRACE_BNEP = 0x0200;
inline constexpr uint32_t DISP_TRACE_AV = 0x0400;  // AVCTP and AVDTP

// The inner mask of the decoders. Nothing changes it: it passes 0x001 to
// 0x040 and 0x100 and blocks 0x080, 0x200 and 0x400.
inline constexpr uint32_t ScrProtocolTraceFlag = 0x0000017F;

// AVDTP frames longer than this (media packets) are never decoded.
inline constexpr uint16_t DISP_AVDT_MAX_DECODED_LEN = 100;

// HCI traffic (payload = the HCI packet without its H4 type byte).
void DispHciCmd(BT_HDR* p_buf);
void DispHciEvt(BT_HDR* p_buf);
void DispHciAclData(BT_HDR* p_buf, BOOLEAN is_rcvd);
// The HCI data decoding of DispHciAclData without its capture record, for
// the transport, which records ACL per fragment on the wire itself.
void DispHciAclDecode(BT_HDR* p_buf, BOOLEAN is_rcvd);
void DispHciScoData(BT_HDR* p_buf, BOOLEAN is_rcvd);
// Link-manager diagnostic packets: no effect; the caller frees the buffer.
void DispLMDiagEvent(BT_HDR* p_buf);

// Upper layers.
void DispL2CCmd(BT_HDR* p_buf, BOOLEAN is_rcvd);
void DispRFCOMMFrame(BT_HDR* p_buf, BOOLEAN is_rcvd);
// One SDP PDU; is_continued is nonzero for one fragment of a longer list.
void DispSdp(BT_HDR* p_buf, BOOLEAN is_rcvd, BOOLEAN is_continued);
// A reassembled SDP attribute list.
void DispSdpFullList(uint8_t* p_list, uint16_t list_len, BOOLEAN is_rcvd);
void DispTcsMsg(BT_HDR* p_buf, BOOLEAN is_rcvd);
// One OBEX packet; disp_type names the operation, 0x80 added for a received one.
void DispObxMsg(BT_HDR* p_pkt, uint8_t disp_type);
void DispAMPFrame(BT_HDR* p_buf, BOOLEAN is_rcvd, uint8_t* peer_addr);
void DispBnep(BT_HDR* p_buf, BOOLEAN is_rcvd);
void DispAvct(BT_HDR* p_buf, BOOLEAN is_rcvd);
void DispAvdtMsg(BT_HDR* p_buf, BOOLEAN is_rcvd);
// HID frames are gated by the trace mode alone.
void DispHidFrame(BT_HDR* p_buf, BOOLEAN is_rcvd, BOOLEAN is_ctrl_chnl);

// No effect in this system.
void DispRawFrame(uint8_t* p_data, uint16_t len, BOOLEAN is_rcvd);
void DispSlipPacket(uint8_t* p_data, uint16_t len, BOOLEAN is_rcvd, BOOLEAN oof_flow_ctrl);
