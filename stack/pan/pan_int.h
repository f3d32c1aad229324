// PAN's control block and connection blocks.
#pragma once

#include "stack/pan/pan_api.h"

// Must stay 0: clearing a block with memset is what makes its slot free again.
inline constexpr uint8_t PAN_STATE_IDLE = 0;
inline constexpr uint8_t PAN_STATE_CONN_START = 1;
inline constexpr uint8_t PAN_STATE_CONNECTED = 2;
inline constexpr uint8_t PAN_FLAGS_CONN_COMPLETED = 0x01;  // an outgoing role change is in progress

inline constexpr uint8_t BTM_SEC_SERVICE_PANU = 25;
inline constexpr uint8_t BTM_SEC_SERVICE_GN = 26;
inline constexpr uint8_t BTM_SEC_SERVICE_NAP = 27;

// One connection, seen from this device: src_uuid is the local role and dst_uuid the peer's,
// whichever side started it.
struct pan_pcb {
  uint8_t con_state;
  uint8_t con_flags;
  // Holds 0xFFFF in a block made by PAN_Connect until BNEP_Connect writes the real handle.
  uint16_t handle;
  BD_ADDR rem_bda;
  uint16_t src_uuid;
  uint16_t dst_uuid;
  // Roles before the latest change; a failed outgoing role change is undone from these two.
  uint16_t prv_src_uuid;
  uint16_t prv_dst_uuid;
};

struct pan_control_block {
  // Bit mask of the roles on offer, whereas active_role holds the single role in use, or 0 when
  // there is none.
  uint8_t role;
  uint8_t active_role;
  uint8_t prv_active_role;
  pan_pcb pcb[PAN_MAX_CONNECTIONS];
  tPAN_CONN_STATE_CB pan_conn_state_cb;
  tPAN_BRIDGE_REQ_CB pan_bridge_req_cb;
  tPAN_DATA_IND_CB pan_data_ind_cb;
  tPAN_DATA_BUF_IND_CB pan_data_buf_ind_cb;
  tPAN_FILTER_IND_CB pan_pfilt_ind_cb;
  tPAN_FILTER_IND_CB pan_mfilt_ind_cb;
  tPAN_TX_DATA_FLOW_CB pan_tx_data_flow_cb;
  // For the three record handles, 0 means that no SDP record exists.
  uint32_t pan_user_sdp_handle;
  uint32_t pan_gn_sdp_handle;
  uint32_t pan_nap_sdp_handle;
  // Counts blocks that are still being set up as well as connected ones.
  uint8_t num_conns;
  uint8_t trace_level;
};
extern pan_control_block pan_cb;

pan_pcb* pan_get_pcb_by_handle(uint16_t handle);
pan_pcb* pan_get_pcb_by_addr(const BD_ADDR p_bda);
// The returned block is still idle, so the caller must set con_state before the lookups can find
// it or the slot counts as taken.
pan_pcb* pan_allocate_pcb(const BD_ADDR p_bda, uint16_t handle);
void pan_release_pcb(pan_pcb* p_pcb);
void pan_close_all_connections();
uint32_t pan_register_with_sdp(uint16_t uuid, uint8_t sec_mask, const char* p_name, const char* p_desc);
void pan_register_with_bnep();
uint8_t pan_role_of_uuid(uint16_t uuid);

// BNEP's callbacks.
void pan_conn_ind_cb(uint16_t handle, const BD_ADDR p_bda, bt_uuid_rec* remote_uuid, bt_uuid_rec* local_uuid,
                     BOOLEAN is_role_change);
void pan_connect_state_cb(uint16_t handle, const BD_ADDR rem_bda, uint8_t result, BOOLEAN is_role_change);
void pan_data_buf_ind_cb(uint16_t handle, const uint8_t* src, const uint8_t* dst, uint16_t protocol, BT_HDR* p_buf,
                         BOOLEAN ext);
void pan_tx_data_flow_cb(uint16_t handle, uint8_t event);
void pan_proto_filt_ind_cb(uint16_t handle, BOOLEAN indication, uint8_t result, uint16_t num_filters,
                           uint8_t* p_filters);
void pan_mcast_filt_ind_cb(uint16_t handle, BOOLEAN indication, uint8_t result, uint16_t num_filters,
                           uint8_t* p_filters);
