// AVCTP: connections of upper layers, each naming a profile identifier, over
// a control channel (L2CAP PSM 0x17, with AVCTP's own fragmentation) and a
// browsing channel (PSM 0x1B, enhanced retransmission, single packets only)
// per peer. Everything runs in the stack task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

inline constexpr uint16_t AVCT_PSM = 0x0017;
inline constexpr uint16_t AVCT_BR_PSM = 0x001B;

// Results.
inline constexpr uint16_t AVCT_SUCCESS = 0;
inline constexpr uint16_t AVCT_NO_RESOURCES = 1;
inline constexpr uint16_t AVCT_BAD_HANDLE = 2;
inline constexpr uint16_t AVCT_PID_IN_USE = 3;
inline constexpr uint16_t AVCT_NOT_OPEN = 4;
// Result of a failed open or a lost channel.
inline constexpr uint16_t AVCT_RESULT_FAIL = 5;

// Roles.
inline constexpr uint8_t AVCT_INT = 0;
inline constexpr uint8_t AVCT_ACP = 1;

// Control flags of a connection: a target, a controller, and a connection
// that lets the peer's link win while its own is still connecting.
inline constexpr uint8_t AVCT_TARGET = 0x01;
inline constexpr uint8_t AVCT_CONTROL = 0x02;
inline constexpr uint8_t AVCT_PASSIVE = 0x04;

// Message types (C/R and IPID bits of the packet header).
inline constexpr uint8_t AVCT_CMD = 0;
inline constexpr uint8_t AVCT_RSP = 2;
inline constexpr uint8_t AVCT_REJ = 3;

// layer_specific of a message: control or browsing channel.
inline constexpr uint16_t AVCT_DATA_CTRL = 1;
inline constexpr uint16_t AVCT_DATA_BROWSE = 2;

// Headroom an upper layer leaves before its message: the lower layers'
// headers and AVCTP's start packet header.
inline constexpr uint16_t AVCT_MSG_OFFSET = 15;

// Control callback events.
inline constexpr uint8_t AVCT_CONNECT_CFM_EVT = 0;
inline constexpr uint8_t AVCT_CONNECT_IND_EVT = 1;
inline constexpr uint8_t AVCT_DISCONNECT_CFM_EVT = 2;
inline constexpr uint8_t AVCT_DISCONNECT_IND_EVT = 3;
inline constexpr uint8_t AVCT_CONG_IND_EVT = 4;
inline constexpr uint8_t AVCT_UNCONG_IND_EVT = 5;
inline constexpr uint8_t AVCT_BROWSE_CONN_CFM_EVT = 6;
inline constexpr uint8_t AVCT_BROWSE_CONN_IND_EVT = 7;
inline constexpr uint8_t AVCT_BROWSE_DISCONN_CFM_EVT = 8;
inline constexpr uint8_t AVCT_BROWSE_DISCONN_IND_EVT = 9;
inline constexpr uint8_t AVCT_BROWSE_CONG_IND_EVT = 10;
inline constexpr uint8_t AVCT_BROWSE_UNCONG_IND_EVT = 11;

using avct_ctrl_cback = void (*)(uint8_t handle, uint8_t event, uint16_t result, const uint8_t* peer_addr);
// The buffer starts at the message behind the AVCTP header and belongs to
// the callee.
using avct_msg_cback = void (*)(uint8_t handle, uint8_t label, uint8_t cr, BT_HDR* p_pkt);

struct avct_conn_rec {
  avct_ctrl_cback p_ctrl_cback;
  avct_msg_cback p_msg_cback;
  uint16_t pid;
  uint8_t role;
  uint8_t control;
};

void AVCT_Register(uint16_t mtu, uint16_t mtu_br, uint8_t sec_mask);
void AVCT_Deregister();
uint16_t AVCT_CreateConn(uint8_t* p_handle, const avct_conn_rec* p_cc, const BD_ADDR peer_addr);
uint16_t AVCT_RemoveConn(uint8_t handle);
uint16_t AVCT_CreateBrowse(uint8_t handle, uint8_t role);
uint16_t AVCT_RemoveBrowse(uint8_t handle);
uint16_t AVCT_GetPeerMtu(uint8_t handle);
uint16_t AVCT_GetBrowseMtu(uint8_t handle);
// Takes the buffer on every path.
uint16_t AVCT_MsgReq(uint8_t handle, uint8_t label, uint8_t cr, BT_HDR* p_msg);
