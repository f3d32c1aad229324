// PAN: the PANU, GN and NAP roles over BNEP for one network user.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/bnep/bnep_api.h"

// pan_role
inline constexpr uint8_t PAN_ROLE_CLIENT = 0x01;  // PANU
// Roles are single bits, so PAN_SetRole can take a union: 0x02 | 0x04 = 0x06 offers GN and NAP
// together. PAN_Connect accepts exactly one bit for each side.
inline constexpr uint8_t PAN_ROLE_GN_SERVER = 0x02;
inline constexpr uint8_t PAN_ROLE_NAP_SERVER = 0x04;

// The three UUIDs are consecutive, and valid_pan_uuid depends on that for its range check.
inline constexpr uint16_t UUID_SERVCLASS_PANU = 0x1115;
inline constexpr uint16_t UUID_SERVCLASS_NAP = 0x1116;
inline constexpr uint16_t UUID_SERVCLASS_GN = 0x1117;

// Number of slots in pan_cb.pcb. With all seven taken, PAN_Connect to a further device returns
// BNEP_NO_RESOURCES.
inline constexpr uint8_t PAN_MAX_CONNECTIONS = 7;

// pan_result: the BNEP results plus
inline constexpr uint8_t PAN_SUCCESS = 0;
inline constexpr uint8_t PAN_FAILURE = 19;

using tPAN_CONN_STATE_CB = void (*)(uint16_t handle, const BD_ADDR bd_addr, uint8_t state, BOOLEAN is_role_change,
                                    uint8_t src_role, uint8_t dst_role);
using tPAN_BRIDGE_REQ_CB = void (*)(const BD_ADDR bd_addr, BOOLEAN state);
using tPAN_DATA_IND_CB = void (*)(uint16_t handle, const uint8_t* src, const uint8_t* dst, uint16_t protocol,
                                  uint8_t* p_data, uint16_t len, BOOLEAN ext, BOOLEAN forward);
using tPAN_DATA_BUF_IND_CB = void (*)(uint16_t handle, const uint8_t* src, const uint8_t* dst, uint16_t protocol,
                                      BT_HDR* p_buf, BOOLEAN ext, BOOLEAN forward);
using tPAN_FILTER_IND_CB = void (*)(uint16_t handle, BOOLEAN indication, uint8_t result, uint16_t num_filters,
                                    uint8_t* p_filters);
using tPAN_TX_DATA_FLOW_CB = void (*)(uint16_t handle, uint8_t event);

// Each callback may be null. When pan_data_buf_ind_cb is set it receives every delivered frame and
// owns the buffer; pan_data_ind_cb is then not called.
struct pan_reg_rec {
  tPAN_CONN_STATE_CB pan_conn_state_cb;
  tPAN_BRIDGE_REQ_CB pan_bridge_req_cb;
  tPAN_DATA_IND_CB pan_data_ind_cb;
  tPAN_DATA_BUF_IND_CB pan_data_buf_ind_cb;
  tPAN_FILTER_IND_CB pan_pfilt_ind_cb;
  tPAN_FILTER_IND_CB pan_mfilt_ind_cb;
  tPAN_TX_DATA_FLOW_CB pan_tx_data_flow_cb;
};

// Must run before PAN_Register, because it clears the whole control block, callbacks included.
void PAN_Init();
void PAN_Register(const pan_reg_rec* p_register);
void PAN_Deregister();
// sec_mask is null or holds three entries, in the order PANU, GN, NAP.
uint8_t PAN_SetRole(uint8_t role, const uint8_t* sec_mask, const char* p_user_name, const char* p_gn_name,
                    const char* p_nap_name);
// Success means only that setup has begun; the outcome arrives through pan_conn_state_cb.
uint8_t PAN_Connect(const BD_ADDR rem_bda, uint8_t src_role, uint8_t dst_role, uint16_t* handle);
uint8_t PAN_Disconnect(uint16_t handle);
uint8_t PAN_Write(uint16_t handle, const BD_ADDR dst, const BD_ADDR src, uint16_t protocol, const uint8_t* p_data,
                  uint16_t len, BOOLEAN ext);
// Consumes p_buf on failure as well as on success, so the caller must not use or free it
// afterwards.
uint8_t PAN_WriteBuf(uint16_t handle, const BD_ADDR dst, const BD_ADDR src, uint16_t protocol, BT_HDR* p_buf,
                     BOOLEAN ext);
uint8_t PAN_SetProtocolFilters(uint16_t handle, uint16_t num_filters, const uint16_t* p_start_array,
                               const uint16_t* p_end_array);
uint8_t PAN_SetMulticastFilters(uint16_t handle, uint16_t num_mcast_filters, const BD_ADDR* p_start_array,
                                const BD_ADDR* p_end_array);
void pan_dump_status();
