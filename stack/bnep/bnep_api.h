// BNEP: Ethernet frames over L2CAP PSM 0x0F for one registered profile.
// Up to seven connections; handle = block position 1..7.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"

// Defines what the profile above works with: limits, result codes, callback types and the calls
// themselves. The profile fills a bnep_reg_rec, registers it, and then opens or answers
// connections by handle. Calls return a result at once, while the outcome of a connection arrives
// later through p_conn_state_cb with codes from the same list.
inline constexpr uint16_t BT_PSM_BNEP = 0x000F;
// Counts the whole frame, header included. It is offered to the peer at configuration and is also
// the least the peer must offer.
inline constexpr uint16_t BNEP_MTU_SIZE = 1691;
inline constexpr uint8_t BNEP_MAX_CONNECTIONS = 7;
// Sizes the range arrays in the connection block, so a sixth range is refused with
// BNEP_TOO_MANY_FILTERS.
inline constexpr uint16_t BNEP_MAX_PROT_FILTERS = 5;
inline constexpr uint16_t BNEP_MAX_MULTI_FILTERS = 5;

// bnep_result
inline constexpr uint8_t BNEP_SUCCESS = 0;
// Reported through the state callback when a connected channel goes down; one lost before that, or
// during a role change, gives BNEP_CONN_FAILED.
inline constexpr uint8_t BNEP_CONN_DISCONNECTED = 1;
inline constexpr uint8_t BNEP_NO_RESOURCES = 2;
inline constexpr uint8_t BNEP_MTU_EXCEDED = 3;
inline constexpr uint8_t BNEP_CONN_FAILED = 5;
inline constexpr uint8_t BNEP_CONN_FAILED_CFG = 6;
inline constexpr uint8_t BNEP_CONN_FAILED_SRC_UUID = 7;
inline constexpr uint8_t BNEP_CONN_FAILED_DST_UUID = 8;
inline constexpr uint8_t BNEP_CONN_FAILED_UUID_SIZE = 9;
inline constexpr uint8_t BNEP_Q_SIZE_EXCEEDED = 10;
inline constexpr uint8_t BNEP_TOO_MANY_FILTERS = 11;
inline constexpr uint8_t BNEP_SET_FILTER_FAIL = 12;
inline constexpr uint8_t BNEP_WRONG_HANDLE = 13;
inline constexpr uint8_t BNEP_WRONG_STATE = 14;
inline constexpr uint8_t BNEP_SECURITY_FAIL = 15;
// The peer's filters held the frame back. A frame with extension headers can still succeed, sent
// without its payload.
inline constexpr uint8_t BNEP_IGNORE_CMD = 16;
// The two flow values are events for p_tx_data_flow_cb, not results of a call.
inline constexpr uint8_t BNEP_TX_FLOW_ON = 17;
inline constexpr uint8_t BNEP_TX_FLOW_OFF = 18;

using tBNEP_CONNECT_IND_CB = void (*)(uint16_t handle, const BD_ADDR bd_addr, bt_uuid_rec* remote_uuid,
                                      bt_uuid_rec* local_uuid, BOOLEAN is_role_change);
using tBNEP_CONN_STATE_CB = void (*)(uint16_t handle, const BD_ADDR bd_addr, uint8_t result, BOOLEAN is_role_change);
using tBNEP_DATA_IND_CB = void (*)(uint16_t handle, const uint8_t* src, const uint8_t* dst, uint16_t protocol,
                                   uint8_t* p_data, uint16_t len, BOOLEAN fw_ext_present);
using tBNEP_DATA_BUF_CB = void (*)(uint16_t handle, const uint8_t* src, const uint8_t* dst, uint16_t protocol,
                                   BT_HDR* p_buf, BOOLEAN fw_ext_present);
using tBNEP_TX_DATA_FLOW_CB = void (*)(uint16_t handle, uint8_t event);
using tBNEP_FILTER_IND_CB = void (*)(uint16_t handle, BOOLEAN indication, uint8_t result, uint16_t num_filters,
                                     uint8_t* p_filters);

// The pointers are copied at registration, so the record need not outlive the call.
// p_conn_state_cb must be set.
struct bnep_reg_rec {
  tBNEP_CONNECT_IND_CB p_conn_ind_cb;
  tBNEP_CONN_STATE_CB p_conn_state_cb;
  tBNEP_DATA_IND_CB p_data_ind_cb;
  tBNEP_DATA_BUF_CB p_data_buf_cb;
  tBNEP_TX_DATA_FLOW_CB p_tx_data_flow_cb;
  tBNEP_FILTER_IND_CB p_filter_ind_cb;
  tBNEP_FILTER_IND_CB p_mfilter_ind_cb;
};

struct bnep_status {
  uint8_t con_status;
  uint16_t l2cap_cid;
  BD_ADDR rem_bda;
  uint16_t rem_mtu_size;
  // Frames still waiting in the block's transmit queue.
  uint16_t xmit_q_depth;
  // The sent counts are the filters this side set; the rcvd counts are the peer's.
  uint16_t sent_num_filters;
  uint16_t sent_mcast_filters;
  uint16_t rcvd_num_filters;
  uint16_t rcvd_mcast_filters;
  bt_uuid_rec src_uuid;
  bt_uuid_rec dst_uuid;
};

// Clears all of the layer's state, so it must run before the other calls and not while connections
// exist.
void BNEP_Init();
// Timer type 50.
void bnep_process_timeout(timer_list_ent* p_tle);

uint8_t BNEP_Register(const bnep_reg_rec* p_reg_info);
void BNEP_Deregister();
uint8_t BNEP_Connect(const BD_ADDR p_rem_bda, const bt_uuid_rec* src_uuid, const bt_uuid_rec* dst_uuid,
                     uint16_t* p_handle);
uint8_t BNEP_ConnectResp(uint16_t handle, uint8_t resp);
uint8_t BNEP_Disconnect(uint16_t handle);
uint8_t BNEP_Write(uint16_t handle, const uint8_t* p_dest_addr, const uint8_t* p_data, uint16_t len,
                   uint16_t protocol, const uint8_t* p_src_addr, BOOLEAN fw_ext_present);
uint8_t BNEP_WriteBuf(uint16_t handle, const uint8_t* p_dest_addr, BT_HDR* p_buf, uint16_t protocol,
                      const uint8_t* p_src_addr, BOOLEAN fw_ext_present);
uint8_t BNEP_SetProtocolFilters(uint16_t handle, uint16_t num_filters, const uint16_t* p_start_array,
                                const uint16_t* p_end_array);
uint8_t BNEP_SetMulticastFilters(uint16_t handle, uint16_t num_filters, const BD_ADDR* p_start_array,
                                 const BD_ADDR* p_end_array);
uint8_t BNEP_GetStatus(uint16_t handle, bnep_status* p_status);
const uint8_t* BNEP_GetMyBdAddr();
void bnep_dump_status();
