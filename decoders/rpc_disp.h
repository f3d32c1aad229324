// The protocol decoders behind the trace gates: each turns one frame into
// log lines through ScrLog. They are called only by their gates, never change
// the buffer and never read past the frame's end.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

void RPC_DispHciCmd(BT_HDR* p_buf);
void RPC_DispHciEvt(BT_HDR* p_buf);
void RPC_DispHciAclData(BT_HDR* p_buf, BOOLEAN is_rcvd);
void RPC_DispHciScoData(BT_HDR* p_buf, BOOLEAN is_rcvd);
void RPC_DispL2CCmd(BT_HDR* p_buf, BOOLEAN is_rcvd);
void RPC_DispRFCOMMFrame(BT_HDR* p_buf, BOOLEAN is_rcvd);
void RPC_DispSdp(BT_HDR* p_buf, BOOLEAN is_rcvd, BOOLEAN is_continued);
void RPC_DispSdpFullList(uint8_t* p_list, uint16_t list_len, BOOLEAN is_rcvd);
void RPC_DispTcsMsg(BT_HDR* p_buf, BOOLEAN is_rcvd);
void RPC_DispObxMsg(BT_HDR* p_pkt, uint8_t disp_type);
void RPC_DispAMPFrame(BT_HDR* p_buf, BOOLEAN is_rcvd, uint8_t* peer_addr);
void RPC_DispBnep(BT_HDR* p_buf, BOOLEAN is_rcvd);
void RPC_DispAvct(BT_HDR* p_buf, BOOLEAN is_rcvd);
void RPC_DispAvdtMsg(BT_HDR* p_buf, BOOLEAN is_rcvd);
void RPC_DispHidFrame(BT_HDR* p_buf, BOOLEAN is_rcvd, BOOLEAN is_ctrl_chnl);

// Every decoder brackets the lines of one frame with these; on this platform
// they take no lock, so lines of frames decoded at once on two threads may
// interleave (each line is written whole).
#define BTDISP_LOCK_LOG() \
  do {                    \
  } while (0)
#define BTDISP_UNLOCK_LOG() \
  do {                      \
  } while (0)
