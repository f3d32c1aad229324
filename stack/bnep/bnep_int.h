// BNEP control block, connection blocks and the functions shared by the
// layer's files.
#pragma once

#include "kernel/byte_stream.h"
#include "stack/bnep/bnep_api.h"
#include "stack/l2cap/l2c_api.h"

// bnep_conn_state
inline constexpr uint8_t BNEP_STATE_IDLE = 0;
inline constexpr uint8_t BNEP_STATE_CONN_START = 1;
inline constexpr uint8_t BNEP_STATE_CFG_SETUP = 2;
inline constexpr uint8_t BNEP_STATE_CONN_SETUP = 3;
inline constexpr uint8_t BNEP_STATE_SEC_CHECKING = 4;
inline constexpr uint8_t BNEP_STATE_CONNECTED = 6;

// bnep_conn_flags
inline constexpr uint8_t BNEP_FLAGS_IS_ORIG = 0x01;
inline constexpr uint8_t BNEP_FLAGS_HIS_CFG_DONE = 0x02;
inline constexpr uint8_t BNEP_FLAGS_MY_CFG_DONE = 0x04;
inline constexpr uint8_t BNEP_FLAGS_L2CAP_CONGESTED = 0x08;
inline constexpr uint8_t BNEP_FLAGS_FILTER_RESP_PEND = 0x10;
inline constexpr uint8_t BNEP_FLAGS_MULTI_RESP_PEND = 0x20;
inline constexpr uint8_t BNEP_FLAGS_SETUP_RCVD = 0x40;
inline constexpr uint8_t BNEP_FLAGS_CONN_COMPLETED = 0x80;

// Frame types.
inline constexpr uint8_t BNEP_FRAME_GENERAL_ETHERNET = 0;
inline constexpr uint8_t BNEP_FRAME_CONTROL = 1;
inline constexpr uint8_t BNEP_FRAME_COMPRESSED_ETHERNET = 2;
inline constexpr uint8_t BNEP_FRAME_COMPRESSED_ETHERNET_SRC_ONLY = 3;
inline constexpr uint8_t BNEP_FRAME_COMPRESSED_ETHERNET_DEST_ONLY = 4;
inline constexpr uint8_t BNEP_EXTENSION_HEADER_BIT = 0x80;
inline constexpr uint8_t BNEP_EXTENSION_FILTER_CONTROL = 0;

// Control types.
inline constexpr uint8_t BNEP_CONTROL_COMMAND_NOT_UNDERSTOOD = 0;
inline constexpr uint8_t BNEP_SETUP_CONNECTION_REQUEST_MSG = 1;
inline constexpr uint8_t BNEP_SETUP_CONNECTION_RESPONSE_MSG = 2;
inline constexpr uint8_t BNEP_FILTER_NET_TYPE_SET_MSG = 3;
inline constexpr uint8_t BNEP_FILTER_NET_TYPE_RESPONSE_MSG = 4;
inline constexpr uint8_t BNEP_FILTER_MULTI_ADDR_SET_MSG = 5;
inline constexpr uint8_t BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG = 6;

// Setup response codes.
inline constexpr uint16_t BNEP_SETUP_CONN_OK = 0;
inline constexpr uint16_t BNEP_SETUP_INVALID_DEST_UUID = 1;
inline constexpr uint16_t BNEP_SETUP_INVALID_SRC_UUID = 2;
inline constexpr uint16_t BNEP_SETUP_INVALID_UUID_SIZE = 3;
inline constexpr uint16_t BNEP_SETUP_CONN_NOT_ALLOWED = 4;

// Filter response codes.
inline constexpr uint16_t BNEP_FILTER_CRL_OK = 0;
inline constexpr uint16_t BNEP_FILTER_CRL_BAD_RANGE = 2;
inline constexpr uint16_t BNEP_FILTER_CRL_MAX_REACHED = 3;

inline constexpr uint8_t BNEP_MAX_XMITQ_DEPTH = 20;
inline constexpr uint16_t BNEP_MIN_OFFSET = 28;   // payload offset of frames this layer builds
inline constexpr uint16_t BNEP_CTRL_OFFSET = 13;  // payload offset of control messages
inline constexpr uint16_t BNEP_L2CAP_ROOM = 13;

inline constexpr uint32_t BNEP_CONN_TIMEOUT = 20;
inline constexpr uint32_t BNEP_HOST_TIMEOUT = 200;
inline constexpr uint32_t BNEP_FILTER_SET_TIMEOUT = 10;
inline constexpr uint32_t BNEP_ADDR_POLL_SEC = 2;
inline constexpr uint8_t BNEP_MAX_RETRANSMITS = 3;

inline constexpr uint8_t bnep_frame_hdr_sizes[] = {14, 1, 2, 8, 8};

struct bnep_bcb {
  uint8_t con_state;
  uint8_t con_flags;
  BT_HDR* p_pending_data;
  uint16_t l2cap_cid;
  BD_ADDR rem_bda;
  uint16_t rem_mtu_size;
  timer_list_ent conn_timer;
  gki_buf_q xmit_q;
  uint16_t sent_num_filters;
  uint16_t sent_prot_filter_start[BNEP_MAX_PROT_FILTERS];
  uint16_t sent_prot_filter_end[BNEP_MAX_PROT_FILTERS];
  uint16_t sent_mcast_filters;
  BD_ADDR sent_mcast_filter_start[BNEP_MAX_MULTI_FILTERS];
  BD_ADDR sent_mcast_filter_end[BNEP_MAX_MULTI_FILTERS];
  uint16_t rcvd_num_filters;
  uint16_t rcvd_prot_filter_start[BNEP_MAX_PROT_FILTERS];
  uint16_t rcvd_prot_filter_end[BNEP_MAX_PROT_FILTERS];
  uint16_t rcvd_mcast_filters;
  BD_ADDR rcvd_mcast_filter_start[BNEP_MAX_MULTI_FILTERS];
  BD_ADDR rcvd_mcast_filter_end[BNEP_MAX_MULTI_FILTERS];
  uint8_t re_transmit;
  uint16_t handle;
  bt_uuid_rec prv_src_uuid;
  bt_uuid_rec prv_dst_uuid;
  bt_uuid_rec src_uuid;
  bt_uuid_rec dst_uuid;
};

struct bnep_control_block {
  l2c_cfg_info l2cap_cfg;
  bnep_bcb bcb[BNEP_MAX_CONNECTIONS];
  tBNEP_CONNECT_IND_CB p_conn_ind_cb;
  tBNEP_CONN_STATE_CB p_conn_state_cb;
  tBNEP_DATA_IND_CB p_data_ind_cb;
  tBNEP_DATA_BUF_CB p_data_buf_cb;
  tBNEP_FILTER_IND_CB p_filter_ind_cb;
  tBNEP_FILTER_IND_CB p_mfilter_ind_cb;
  tBNEP_TX_DATA_FLOW_CB p_tx_data_flow_cb;
  l2c_appl_callbacks reg_info;
  timer_list_ent bnep_tle;
  uint8_t profile_registered;
  uint8_t trace_level;
  uint8_t got_my_bd_addr;
  BD_ADDR my_bda;
};
extern bnep_control_block bnep_cb;

// bnep_main.cpp: L2CAP glue.
uint8_t bnep_register_with_l2cap();
void bnep_connected(bnep_bcb* p_bcb);
// Reads the local address from the device manager until it is known (the
// address poll, and at once where a frame needs it); true once known.
bool bnep_refresh_my_bda();
void bnep_sec_check_complete(const BD_ADDR bd_addr, void* p_ref_data, uint8_t result);
void bnep_l2c_connect_ind(const BD_ADDR bd_addr, uint16_t l2cap_cid, uint16_t psm, uint8_t l2cap_id);
void bnep_l2c_connect_cfm(uint16_t l2cap_cid, uint16_t result);
void bnep_l2c_config_ind(uint16_t l2cap_cid, l2c_cfg_info* p_cfg);
void bnep_l2c_config_cfm(uint16_t l2cap_cid, l2c_cfg_info* p_cfg);
void bnep_l2c_disconnect_ind(uint16_t l2cap_cid, BOOLEAN ack_needed);
void bnep_l2c_disconnect_cfm(uint16_t l2cap_cid, uint16_t result);
void bnep_l2c_data_ind(uint16_t l2cap_cid, BT_HDR* p_buf);
void bnep_l2c_congestion_ind(uint16_t l2cap_cid, BOOLEAN is_congested);

// bnep_utils.cpp: blocks, frames and control messages.
bnep_bcb* bnepu_find_bcb_by_cid(uint16_t cid);
bnep_bcb* bnepu_find_bcb_by_bd_addr(const BD_ADDR p_bda);
bnep_bcb* bnepu_allocate_bcb(const BD_ADDR p_rem_bda);
bnep_bcb* bnepu_bcb_by_handle(uint16_t handle);  // null outside 1..7
void bnepu_release_bcb(bnep_bcb* p_bcb);
void bnepu_send_peer_our_filters(bnep_bcb* p_bcb);
void bnepu_send_peer_our_multi_filters(bnep_bcb* p_bcb);
void bnep_send_conn_req(bnep_bcb* p_bcb);
void bnep_send_conn_responce(bnep_bcb* p_bcb, uint16_t resp_code);
void bnep_send_command_not_understood(bnep_bcb* p_bcb, uint8_t cmd_code);
// Processes one control message from r (its type byte first); false when
// the message was malformed and the rest of the frame is to be dropped.
bool bnep_process_control_packet(bnep_bcb* p_bcb, zml::ByteReader& r, bool is_ext);
// Walks extension headers from r, processing the control ones; stops at the
// first data extension (r left at its start) and returns whether one was
// found. ok is cleared when a header does not fit.
bool bnep_process_ext_headers(bnep_bcb* p_bcb, zml::ByteReader& r, bool& ok);
void bnepu_check_send_packet(bnep_bcb* p_bcb, BT_HDR* p_buf);
// The header type for these addresses; a source that is this device is
// cleared (it is left out of the header).
uint8_t bnepu_frame_type(const bnep_bcb* p_bcb, const uint8_t*& p_src_addr, const uint8_t* p_dest_addr);
// Puts the frame header in front of the payload.
bool bnepu_build_bnep_hdr(bnep_bcb* p_bcb, BT_HDR* p_buf, uint16_t protocol, const uint8_t* p_src_addr,
                          const uint8_t* p_dest_addr, BOOLEAN fw_ext_present);
// The peer's filters: 0 when the frame may go, BNEP_IGNORE_CMD otherwise.
uint8_t bnep_is_packet_allowed(bnep_bcb* p_bcb, const uint8_t* p_dest_addr, uint16_t protocol,
                               BOOLEAN fw_ext_present, const uint8_t* p_data, uint16_t len);
uint16_t bnepu_uuid16(const bt_uuid_rec& u);
void bnep_data_ind(bnep_bcb* p_bcb, BT_HDR* p_buf);
