// L2CAP's service interface to the protocols above it: registration of
// PSMs and fixed channels, channel set-up and configuration, data, and the
// link settings an upper layer may tune. Everything is called in the stack
// task; callbacks run synchronously in it.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

// Channel identifiers (Core v2.1, Vol 3, Part A, 2.1).
inline constexpr uint16_t L2CAP_SIGNALLING_CID = 0x0001;
inline constexpr uint16_t L2CAP_CONNECTIONLESS_CID = 0x0002;
// Fixed channels occupy CIDs 0x0003 to 0x0006. The state machine finds a registration by
// subtracting this value, so CID 0x0004 uses slot 1 of the table of fixed registrations.
inline constexpr uint16_t L2CAP_FIRST_FIXED_CHNL = 0x0003;
inline constexpr uint16_t L2CAP_LAST_FIXED_CHNL = 0x0006;
// Lowest dynamically allocated CID. The state machine tests against it to tell registered PSM
// channels from fixed ones, and l2cu_disconnect_chnl ignores any channel below it.
inline constexpr uint16_t L2CAP_BASE_APPL_CID = 0x0040;

inline constexpr uint16_t L2CAP_DEFAULT_MTU = 672;
inline constexpr uint16_t L2CAP_MTU_SIZE = 1691;  // largest basic-mode MTU
inline constexpr uint16_t L2CAP_MIN_MTU = 48;
// All ones stands for an infinite flush time-out: packets are retransmitted until they are
// acknowledged or the link is lost.
inline constexpr uint16_t L2CAP_DEFAULT_FLUSH_TO = 0xFFFF;

// Connection results.
inline constexpr uint16_t L2CAP_CONN_OK = 0;
inline constexpr uint16_t L2CAP_CONN_PENDING = 1;
inline constexpr uint16_t L2CAP_CONN_NO_PSM = 2;
inline constexpr uint16_t L2CAP_CONN_SECURITY_BLOCK = 3;
inline constexpr uint16_t L2CAP_CONN_NO_RESOURCES = 4;
// Refused for a source CID outside the dynamic range (a result Core v3.0
// and later name; a v2.1 peer takes any such result as a refusal).
inline constexpr uint16_t L2CAP_CONN_INVALID_SOURCE_CID = 6;
// Reported to the local upper layer through connect_cfm when the security check of an outgoing
// channel fails while the channel waits for it. No request has gone to the peer at that point.
inline constexpr uint16_t L2CAP_CONN_CLIENT_SEC_FAIL = 5;
inline constexpr uint16_t L2CAP_CONN_NO_LINK = 0xFF;  // no channel mode acceptable to both sides
// A local value, not one received from the peer: connect_cfm gets it when the channel timer
// expires before the connection is settled.
inline constexpr uint16_t L2CAP_CONN_TIMEOUT = 0xEEEE;

// Configuration results.
inline constexpr uint16_t L2CAP_CFG_OK = 0;
inline constexpr uint16_t L2CAP_CFG_UNACCEPTABLE_PARAMS = 1;
inline constexpr uint16_t L2CAP_CFG_FAILED_NO_REASON = 2;
inline constexpr uint16_t L2CAP_CFG_UNKNOWN_OPTIONS = 3;
// Not a final answer. The direction it concerns stays unfinished, so the channel cannot open until
// another response follows.
inline constexpr uint16_t L2CAP_CFG_PENDING = 4;

inline constexpr uint16_t L2CAP_DISC_OK = 0;
// Also reported when the link drops while the peer's disconnection response is still awaited, not
// just when the timer expires.
inline constexpr uint16_t L2CAP_DISC_TIMEOUT = 0xEEEE;

// Data-write results.
inline constexpr uint8_t L2CAP_DW_FAILED = 0;
inline constexpr uint8_t L2CAP_DW_SUCCESS = 1;
inline constexpr uint8_t L2CAP_DW_CONGESTED = 2;

// Write flags of L2CA_DataWriteEx.
inline constexpr uint16_t L2CAP_FLUSHABLE_CH_BASED = 0;
inline constexpr uint16_t L2CAP_FLUSHABLE_PKT = 1;
inline constexpr uint16_t L2CAP_NON_FLUSHABLE_PKT = 2;

// Ping results.
inline constexpr uint8_t L2CAP_PING_RESULT_OK = 0;
inline constexpr uint8_t L2CAP_PING_RESULT_NO_LINK = 1;
inline constexpr uint8_t L2CAP_PING_RESULT_NO_RESP = 2;

// Channel modes.
inline constexpr uint8_t L2CAP_FCR_BASIC_MODE = 0;
// These are the mode numbers carried in the retransmission and flow control option. Both sides
// must end configuration with the same mode, or the channel is disconnected instead of opened.
inline constexpr uint8_t L2CAP_FCR_ERTM_MODE = 3;
inline constexpr uint8_t L2CAP_FCR_STREAM_MODE = 4;

// Here 0 is the high priority, while in the L2CAP_PRIORITY_ values below 0 is the normal one. The
// two sets must not be mixed.
inline constexpr uint8_t L2CAP_CHNL_PRIORITY_HIGH = 0;
inline constexpr uint8_t L2CAP_CHNL_PRIORITY_MEDIUM = 1;
inline constexpr uint8_t L2CAP_CHNL_PRIORITY_LOW = 2;

inline constexpr uint8_t L2CAP_PRIORITY_NORMAL = 0;
inline constexpr uint8_t L2CAP_PRIORITY_HIGH = 1;

// Mode and retransmission settings of a channel, used in configuration and for registered fixed
// channels. Both time-outs are in milliseconds, and mps limits the payload of a single PDU, not of
// a whole SDU.
struct l2c_fcr_options {
  uint8_t mode;
  uint8_t tx_win_sz;
  uint8_t max_transmit;
  uint16_t rtrans_tout;
  uint16_t mon_tout;
  uint16_t mps;
};

// Rates are in bytes per second, the bucket size is in bytes, and latency and delay variation are
// in microseconds.
struct l2c_flow_spec {
  uint8_t qos_flags;
  uint8_t service_type;  // 0 no traffic, 1 best effort, 2 guaranteed
  uint32_t token_rate;
  uint32_t token_bucket_size;
  uint32_t peak_bandwidth;
  uint32_t latency;
  uint32_t delay_variation;
};

struct l2c_ext_flow_spec {
  uint8_t id;
  uint8_t stype;
  uint16_t max_sdu_size;
  uint32_t sdu_inter_time;
  uint32_t access_latency;
  uint32_t flush_timeout;
};

// Carries both configuration requests and responses. An option's value counts only when its
// _present flag is set, and result has a meaning only in a response.
struct l2c_cfg_info {
  uint16_t result;
  BOOLEAN mtu_present;
  uint16_t mtu;
  BOOLEAN qos_present;
  l2c_flow_spec qos;
  BOOLEAN flush_to_present;
  uint16_t flush_to;
  BOOLEAN fcr_present;
  l2c_fcr_options fcr;
  BOOLEAN fcs_present;
  uint8_t fcs;
  BOOLEAN ext_flow_spec_present;
  l2c_ext_flow_spec ext_flow_spec;
  // With the continuation bit set in a response from the upper layer, the state machine sends the
  // response but does not count the peer's direction as configured.
  uint16_t flags;  // bit 0 continuation
};

struct l2c_ertm_info {
  uint8_t preferred_mode;
  uint8_t allowed_modes;
  uint8_t user_rx_pool_id;
  uint8_t user_tx_pool_id;
  uint8_t fcr_rx_pool_id;
  uint8_t fcr_tx_pool_id;
};

using tL2CA_CONNECT_IND_CB = void (*)(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id);
using tL2CA_CONNECT_CFM_CB = void (*)(uint16_t lcid, uint16_t result);
using tL2CA_CONNECT_PND_CB = void (*)(uint16_t lcid);
using tL2CA_CONFIG_IND_CB = void (*)(uint16_t lcid, l2c_cfg_info* p_cfg);
using tL2CA_CONFIG_CFM_CB = void (*)(uint16_t lcid, l2c_cfg_info* p_cfg);
using tL2CA_DISCONNECT_IND_CB = void (*)(uint16_t lcid, BOOLEAN ack_needed);
using tL2CA_DISCONNECT_CFM_CB = void (*)(uint16_t lcid, uint16_t result);
using tL2CA_QOS_VIOLATION_IND_CB = void (*)(const BD_ADDR bd_addr);
using tL2CA_DATA_IND_CB = void (*)(uint16_t lcid, BT_HDR* p_buf);
using tL2CA_CONGESTION_STATUS_CB = void (*)(uint16_t lcid, BOOLEAN congested);
using tL2CA_TX_COMPLETE_CB = void (*)(uint16_t lcid, uint16_t count);
using tL2CA_ECHO_RSP_CB = void (*)(uint8_t result);

// The state machine calls config_ind, config_cfm and data_ind without a null test, and also
// disconnect_ind when the peer asks to disconnect, so these four must be set. It tests
// connect_ind, connect_cfm, connect_pnd, qos_violation_ind and disconnect_cfm before use.
struct l2c_appl_callbacks {
  // Runs once the security check has passed and the peer's information response is no longer
  // awaited. The upper layer must answer before the channel timer expires, or the peer is refused.
  tL2CA_CONNECT_IND_CB connect_ind;
  // L2CAP_CONN_OK means configuration can begin. With any other result the channel block has
  // already been released, and lcid merely identifies the attempt that failed.
  tL2CA_CONNECT_CFM_CB connect_cfm;
  tL2CA_CONNECT_PND_CB connect_pnd;
  tL2CA_CONFIG_IND_CB config_ind;
  // Runs for refused configurations as well as accepted ones, so the result field has to be
  // checked.
  tL2CA_CONFIG_CFM_CB config_cfm;
  // With ack_needed TRUE the channel still exists and waits for the upper layer's disconnect
  // response. With FALSE it has already been released and nothing may be sent on it.
  tL2CA_DISCONNECT_IND_CB disconnect_ind;
  tL2CA_DISCONNECT_CFM_CB disconnect_cfm;
  tL2CA_QOS_VIOLATION_IND_CB qos_violation_ind;
  // The buffer passes to the callback: the state machine does not free it afterwards.
  tL2CA_DATA_IND_CB data_ind;
  tL2CA_CONGESTION_STATUS_CB congestion_status;
  tL2CA_TX_COMPLETE_CB tx_complete;
};

using tL2CA_FIXED_CHNL_CB = void (*)(const BD_ADDR bd_addr, BOOLEAN connected, uint8_t reason);
using tL2CA_FIXED_DATA_CB = void (*)(const BD_ADDR bd_addr, BT_HDR* p_buf);

struct l2c_fixed_chnl_reg {
  tL2CA_FIXED_CHNL_CB link_cb;
  // While this is null, data that the state machine receives for the fixed channel is freed.
  tL2CA_FIXED_DATA_CB data_cb;
  l2c_fcr_options fixed_chnl_opts;
  uint16_t default_idle_tout;
};

// Registration (returns the stored PSM, 0 on failure).
uint16_t L2CA_Register(uint16_t psm, const l2c_appl_callbacks* p_cb_info);
void L2CA_Deregister(uint16_t psm);
uint16_t L2CA_AllocatePSM();
BOOLEAN L2CA_RegisterFixedChannel(uint16_t cid, const l2c_fixed_chnl_reg* p_freg);

// Channels.
uint16_t L2CA_ConnectReq(uint16_t psm, const BD_ADDR bd_addr);
uint16_t L2CA_ErtmConnectReq(uint16_t psm, const BD_ADDR bd_addr, const l2c_ertm_info* p_ertm_info);
BOOLEAN L2CA_ConnectRsp(const BD_ADDR bd_addr, uint8_t id, uint16_t lcid, uint16_t result, uint16_t status);
BOOLEAN L2CA_ErtmConnectRsp(const BD_ADDR bd_addr, uint8_t id, uint16_t lcid, uint16_t result, uint16_t status,
                            const l2c_ertm_info* p_ertm_info);
BOOLEAN L2CA_ConfigReq(uint16_t cid, l2c_cfg_info* p_cfg);
BOOLEAN L2CA_ConfigRsp(uint16_t cid, l2c_cfg_info* p_cfg);
BOOLEAN L2CA_GetCurrentConfig(uint16_t lcid, l2c_cfg_info** pp_our_cfg, uint16_t* p_our_bits,
                              l2c_cfg_info** pp_peer_cfg, uint16_t* p_peer_bits);
BOOLEAN L2CA_DisconnectReq(uint16_t cid);
BOOLEAN L2CA_DisconnectRsp(uint16_t cid);

// Data.
uint8_t L2CA_DataWrite(uint16_t cid, BT_HDR* p_data);
uint8_t L2CA_DataWriteEx(uint16_t cid, BT_HDR* p_data, uint16_t flags);
uint16_t L2CA_FlushChannel(uint16_t lcid, uint16_t num_to_flush);
BOOLEAN L2CA_SetChnlFlushability(uint16_t cid, BOOLEAN is_flushable);
uint8_t L2CA_GetChnlFcrMode(uint16_t lcid);
BOOLEAN L2CA_SetTxPriority(uint16_t cid, uint8_t priority);
BOOLEAN L2CA_SetChnlDataRate(uint16_t cid, uint8_t tx, uint8_t rx);
BOOLEAN L2CA_FlowControl(uint16_t cid, BOOLEAN data_enabled);
BOOLEAN L2CA_SendTestSFrame(uint16_t cid, uint8_t sup_type, uint8_t back_track);

// Links.
BOOLEAN L2CA_SetIdleTimeout(uint16_t cid, uint16_t timeout, BOOLEAN is_global);
BOOLEAN L2CA_SetIdleTimeoutByBdAddr(const BD_ADDR bd_addr, uint16_t timeout);
BOOLEAN L2CA_SetFlushTimeout(const BD_ADDR bd_addr, uint16_t flush_tout);
BOOLEAN L2CA_SetAclPriority(const BD_ADDR bd_addr, uint8_t priority);
uint8_t L2CA_SetDesireRole(uint8_t new_role);
BOOLEAN L2CA_GetPeerFeatures(const BD_ADDR bd_addr, uint32_t* p_ext_feat, uint8_t* p_chnl_mask);
BOOLEAN L2CA_Ping(const BD_ADDR p_bd_addr, tL2CA_ECHO_RSP_CB p_callback);
uint16_t L2CA_LocalLoopbackReq(uint16_t psm, uint16_t handle, const BD_ADDR p_bd_addr);

// Fixed channels.
BOOLEAN L2CA_ConnectFixedChnl(uint16_t fixed_cid, const BD_ADDR bd_addr);
BOOLEAN L2CA_SendFixedChnlData(uint16_t fixed_cid, const BD_ADDR rem_bda, BT_HDR* p_buf);
BOOLEAN L2CA_RemoveFixedChnl(uint16_t fixed_cid, const BD_ADDR rem_bda);
BOOLEAN L2CA_SetFixedChannelTout(const BD_ADDR rem_bda, uint16_t fixed_cid, uint16_t idle_tout);
