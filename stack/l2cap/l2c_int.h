// L2CAP's control blocks and internal interfaces: one static control block
// (l2cb) with fixed tables of links, channels and registrations, the channel
// state machine, the links, signalling, configuration and the transmit
// scheduler. Everything runs in the stack task; the HCI task's reassembly
// helpers read the link table by handle under the kernel lock.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"
#include "stack/l2cap/l2c_api.h"

inline constexpr int MAX_L2CAP_LINKS_L2C = 4;
inline constexpr int MAX_L2CAP_CHANNELS = 10;
inline constexpr int MAX_L2CAP_CLIENTS = 11;
inline constexpr int L2CAP_NUM_FIXED_CHNLS = 4;
inline constexpr int L2CAP_NUM_CHNL_PRIORITY = 3;

// Link states.
inline constexpr uint8_t LST_NO_LINK = 0;
inline constexpr uint8_t LST_CONNECT_HOLDING = 1;
inline constexpr uint8_t LST_CONNECTING_WAIT_SWITCH = 2;
inline constexpr uint8_t LST_CONNECTING = 3;
inline constexpr uint8_t LST_CONNECTED = 4;
inline constexpr uint8_t LST_DISCONNECTING = 5;

// Channel states.
enum : uint8_t {
  CST_CLOSED = 0,
  CST_ORIG_W4_SEC_COMP,
  CST_TERM_W4_SEC_COMP,
  CST_W4_L2CAP_CONNECT_RSP,
  CST_W4_L2CA_CONNECT_RSP,
  CST_CONFIG,
  CST_OPEN,
  CST_W4_L2CAP_DISCONNECT_RSP,
  CST_W4_L2CA_DISCONNECT_RSP,
};

// Channel state machine events.
enum : uint16_t {
  L2CEVT_LP_CONNECT_CFM = 0,
  L2CEVT_LP_CONNECT_CFM_NEG = 1,
  L2CEVT_LP_CONNECT_IND = 2,
  L2CEVT_LP_DISCONNECT_IND = 3,
  L2CEVT_LP_QOS_CFM = 4,
  L2CEVT_LP_QOS_CFM_NEG = 5,
  L2CEVT_LP_QOS_VIOLATION_IND = 6,
  L2CEVT_SEC_COMP = 7,
  L2CEVT_SEC_COMP_NEG = 8,
  L2CEVT_L2CAP_CONNECT_REQ = 10,
  L2CEVT_L2CAP_CONNECT_RSP = 11,
  L2CEVT_L2CAP_CONNECT_RSP_PND = 12,
  L2CEVT_L2CAP_CONNECT_RSP_NEG = 13,
  L2CEVT_L2CAP_CONFIG_REQ = 14,
  L2CEVT_L2CAP_CONFIG_RSP = 15,
  L2CEVT_L2CAP_CONFIG_RSP_NEG = 16,
  L2CEVT_L2CAP_DISCONNECT_REQ = 17,
  L2CEVT_L2CAP_DISCONNECT_RSP = 18,
  L2CEVT_L2CAP_INFO_RSP = 19,
  L2CEVT_L2CAP_DATA = 20,
  L2CEVT_L2CA_CONNECT_REQ = 21,
  L2CEVT_L2CA_CONNECT_RSP = 22,
  L2CEVT_L2CA_CONNECT_RSP_NEG = 23,
  L2CEVT_L2CA_CONFIG_REQ = 24,
  L2CEVT_L2CA_CONFIG_RSP = 25,
  L2CEVT_L2CA_CONFIG_RSP_NEG = 26,
  L2CEVT_L2CA_DISCONNECT_REQ = 27,
  L2CEVT_L2CA_DISCONNECT_RSP = 28,
  L2CEVT_L2CA_DATA_READ = 29,
  L2CEVT_L2CA_DATA_WRITE = 30,
  L2CEVT_TIMEOUT = 32,
  L2CEVT_SEC_RE_SEND_CMD = 33,
  L2CEVT_ACK_TIMEOUT = 38,
};

// Signalling command codes (Core v2.1, Vol 3, Part A, 4).
inline constexpr uint8_t L2CAP_CMD_REJECT = 0x01;
inline constexpr uint8_t L2CAP_CMD_CONN_REQ = 0x02;
inline constexpr uint8_t L2CAP_CMD_CONN_RSP = 0x03;
inline constexpr uint8_t L2CAP_CMD_CONFIG_REQ = 0x04;
inline constexpr uint8_t L2CAP_CMD_CONFIG_RSP = 0x05;
inline constexpr uint8_t L2CAP_CMD_DISC_REQ = 0x06;
inline constexpr uint8_t L2CAP_CMD_DISC_RSP = 0x07;
inline constexpr uint8_t L2CAP_CMD_ECHO_REQ = 0x08;
inline constexpr uint8_t L2CAP_CMD_ECHO_RSP = 0x09;
inline constexpr uint8_t L2CAP_CMD_INFO_REQ = 0x0A;
inline constexpr uint8_t L2CAP_CMD_INFO_RSP = 0x0B;

inline constexpr uint16_t L2CAP_CMD_REJ_NOT_UNDERSTOOD = 0;
inline constexpr uint16_t L2CAP_CMD_REJ_MTU_EXCEEDED = 1;
inline constexpr uint16_t L2CAP_CMD_REJ_INVALID_CID = 2;

inline constexpr uint16_t L2CAP_CONNLESS_MTU_INFO_TYPE = 1;
inline constexpr uint16_t L2CAP_EXTENDED_FEATURES_INFO_TYPE = 2;
inline constexpr uint16_t L2CAP_FIXED_CHANNELS_INFO_TYPE = 3;
inline constexpr uint32_t L2CAP_EXTFEA_SUPPORTED_MASK = 0x000000B8;
inline constexpr uint32_t L2CAP_EXTFEA_FIXED_CHNLS = 0x80;
inline constexpr uint32_t L2CAP_EXTFEA_NO_CRC = 0x20;

// Option types.
inline constexpr uint8_t L2CAP_CFG_TYPE_MTU = 0x01;
inline constexpr uint8_t L2CAP_CFG_TYPE_FLUSH_TOUT = 0x02;
inline constexpr uint8_t L2CAP_CFG_TYPE_QOS = 0x03;
inline constexpr uint8_t L2CAP_CFG_TYPE_FCR = 0x04;
inline constexpr uint8_t L2CAP_CFG_TYPE_FCS = 0x05;
inline constexpr uint8_t L2CAP_CFG_TYPE_EXT_FLOW = 0x06;
inline constexpr uint8_t L2CAP_CFG_OPTION_HINT = 0x80;

inline constexpr uint16_t L2CAP_CH_CFG_MASK_MTU = 0x01;
inline constexpr uint16_t L2CAP_CH_CFG_MASK_QOS = 0x02;
inline constexpr uint16_t L2CAP_CH_CFG_MASK_FLUSH_TO = 0x04;
inline constexpr uint16_t L2CAP_CH_CFG_MASK_FCR = 0x08;
inline constexpr uint16_t L2CAP_CH_CFG_MASK_FCS = 0x10;
inline constexpr uint16_t L2CAP_CH_CFG_MASK_EXT_FLOW = 0x20;

// config_done bits.
inline constexpr uint8_t IB_CFG_DONE = 0x01;
inline constexpr uint8_t OB_CFG_DONE = 0x02;
inline constexpr uint8_t RECONFIG_FLAG = 0x04;

// ccb flags.
inline constexpr uint8_t CCB_FLAG_NO_RETRY = 0x01;
inline constexpr uint8_t CCB_FLAG_SENT_PENDING = 0x02;
// The upper layer closed an outgoing channel before the peer answered its
// connection request: the answer still to come is not reported, and an
// acceptance is followed by our disconnection request.
inline constexpr uint8_t CCB_FLAG_CLOSE_ON_RSP = 0x04;

// Timer values (seconds).
inline constexpr uint32_t L2CAP_CHNL_CONNECT_TOUT = 60;
inline constexpr uint32_t L2CAP_CHNL_CONNECT_TOUT_EXT = 120;
inline constexpr uint32_t L2CAP_CHNL_CFG_TIMEOUT = 30;
inline constexpr uint32_t L2CAP_CHNL_DISCONNECT_TOUT = 10;
inline constexpr uint32_t L2CAP_LINK_CONNECT_TOUT = 60;
inline constexpr uint32_t L2CAP_LINK_ROLE_SWITCH_TOUT = 10;
inline constexpr uint32_t L2CAP_LINK_CONNECT_TOUT_EXT = 120;
inline constexpr uint32_t L2CAP_ECHO_RSP_TOUT = 30;
inline constexpr uint32_t L2CAP_LINK_DISCONNECT_TOUT = 30;
inline constexpr uint32_t L2CAP_BONDING_TIMEOUT = 3;
inline constexpr uint32_t L2CAP_LINK_FLOW_CONTROL_TOUT = 2;
inline constexpr uint32_t L2CAP_WAIT_INFO_RSP_TOUT = 3;
inline constexpr uint32_t L2CAP_BLE_LINK_HOLD_TOUT = 2;
inline constexpr uint16_t L2CAP_NO_IDLE_TIMEOUT = 0xFFFF;

inline constexpr uint16_t L2CAP_MAX_REASSEMBLY = 1696;  // ACL payload bound of one reassembled packet
inline constexpr uint16_t L2CAP_PKT_OVERHEAD = 4;        // basic header
inline constexpr uint16_t L2CAP_ACL_HDR_LEN = 4;         // ACL header before it
inline constexpr uint16_t L2CAP_CMD_OVERHEAD = 4;        // code, id, length
inline constexpr uint16_t L2CAP_SEND_CMD_OFFSET = 0;
inline constexpr uint8_t L2CAP_CMD_POOL_ID = GKI_POOL_ID_2;
inline constexpr uint16_t L2CAP_PKT_START_FLUSHABLE = 2;  // packet-boundary values (bits 12..13)
inline constexpr uint16_t L2CAP_PKT_CONTINUE = 1;
inline constexpr uint16_t L2CAP_PKT_START_NON_FLUSHABLE = 0;

struct l2c_lcb;
struct l2c_rcb;

// Per-channel enhanced-retransmission and streaming state: sequence
// numbers (modulo 64), the flags of the exchange, the SDU being reassembled,
// the frame queues and the two quick-list timers.
struct l2c_fcrb {
  uint8_t tx_seq_next;      // TxSeq of the next new I-frame
  uint8_t ack_seq_rx;       // last ReqSeq received (the peer's oldest unacknowledged TxSeq)
  uint8_t rx_seq_expected;  // TxSeq expected next from the peer
  uint8_t ack_seq_sent;     // last ReqSeq sent
  uint8_t num_tries;        // retransmission rounds without progress
  uint8_t max_held_acks;    // received frames that may stay unacknowledged
  BOOLEAN remote_busy;
  BOOLEAN local_busy;
  BOOLEAN rej_sent;
  BOOLEAN srej_sent;
  BOOLEAN wait_ack;
  BOOLEAN rej_needed;
  BOOLEAN final_owed;
  uint16_t sdu_len_expected;
  BT_HDR* rx_sdu;
  gki_buf_q unacked_q;
  gki_buf_q srej_hold_q;
  gki_buf_q retx_q;
  timer_list_ent ack_timer_ent;
  timer_list_ent retx_timer_ent;
};

// What a channel's frame exchange did, for tests and tools; zeroed when the
// channel is allocated and kept after its release until the next one.
struct l2c_fcr_stats {
  uint32_t i_frames_sent;    // new I-frames
  uint32_t i_frames_resent;  // retransmitted I-frames
  uint32_t s_frames_sent;
  uint32_t s_frames_rcvd;
  uint32_t sdus_delivered;
  uint32_t frames_lost;      // streaming mode: frames missing in the TxSeq order
  uint32_t frames_dropped;   // received frames dropped (bad FCS, short, duplicate, out of window)
};

// Enhanced control field (Core v3.0, Vol 3, Part A, 3.3.2).
inline constexpr uint16_t L2CAP_FCR_S_FRAME_BIT = 0x0001;
inline constexpr uint16_t L2CAP_FCR_TX_SEQ_BITS = 0x007E;
inline constexpr uint16_t L2CAP_FCR_TX_SEQ_SHIFT = 1;
inline constexpr uint16_t L2CAP_FCR_F_BIT = 0x0080;
inline constexpr uint16_t L2CAP_FCR_P_BIT = 0x0010;
inline constexpr uint16_t L2CAP_FCR_REQ_SEQ_BITS = 0x3F00;
inline constexpr uint16_t L2CAP_FCR_REQ_SEQ_SHIFT = 8;
inline constexpr uint16_t L2CAP_FCR_SAR_BITS = 0xC000;
inline constexpr uint16_t L2CAP_FCR_SAR_SHIFT = 14;
inline constexpr uint16_t L2CAP_FCR_SUP_BITS = 0x000C;
inline constexpr uint16_t L2CAP_FCR_SUP_SHIFT = 2;
inline constexpr uint8_t L2CAP_FCR_UNSEG_SDU = 0;
inline constexpr uint8_t L2CAP_FCR_START_SDU = 1;
inline constexpr uint8_t L2CAP_FCR_END_SDU = 2;
inline constexpr uint8_t L2CAP_FCR_CONT_SDU = 3;
inline constexpr uint8_t L2CAP_FCR_SUP_RR = 0;
inline constexpr uint8_t L2CAP_FCR_SUP_REJ = 1;
inline constexpr uint8_t L2CAP_FCR_SUP_RNR = 2;
inline constexpr uint8_t L2CAP_FCR_SUP_SREJ = 3;
inline constexpr uint8_t L2CAP_FCR_SEQ_MODULO = 0x3F;  // mask of a 6-bit sequence number
inline constexpr uint16_t L2CAP_FCR_INIT_CRC = 0;

struct l2c_ccb {
  BOOLEAN in_use;
  uint8_t chnl_state;
  l2c_ccb* p_next_ccb;
  l2c_ccb* p_prev_ccb;
  l2c_lcb* p_lcb;
  uint16_t local_cid;
  uint16_t remote_cid;
  timer_list_ent timer_entry;
  l2c_rcb* p_rcb;
  uint8_t config_done;
  uint8_t local_id;
  uint8_t remote_id;
  uint8_t flags;
  l2c_cfg_info our_cfg;
  uint16_t peer_cfg_bits;
  l2c_cfg_info peer_cfg;
  gki_buf_q xmit_hold_q;
  BOOLEAN cong_sent;
  uint16_t buff_quota;
  uint8_t ccb_priority;
  uint8_t tx_data_rate;
  uint8_t rx_data_rate;
  l2c_ertm_info ertm_info;
  l2c_fcrb fcrb;
  uint16_t tx_mps;
  uint16_t max_rx_mtu;
  uint8_t fcr_cfg_tries;
  uint8_t mode_unacc_answered;
  uint8_t rsp_fcr_needed;
  uint8_t no_fcs_bits;
  l2c_fcr_stats fcr_stats;
  BOOLEAN is_flushable;
  uint16_t fixed_chnl_idle_tout;
};

struct l2c_rr_serv {
  l2c_ccb* p_serve_ccb;
  l2c_ccb* p_first_ccb;
  uint8_t num_ccb;
  uint8_t quota;
};

struct l2c_ccb_q {
  l2c_ccb* p_first_ccb;
  l2c_ccb* p_last_ccb;
};

struct l2c_lcb {
  BOOLEAN in_use;
  uint8_t link_state;
  timer_list_ent timer_entry;
  uint16_t handle;
  l2c_ccb_q ccb_queue;
  l2c_ccb* p_pending_ccb;
  timer_list_ent info_timer_entry;
  BD_ADDR remote_bd_addr;
  uint8_t link_role;
  uint8_t id;
  tL2CA_ECHO_RSP_CB p_echo_rsp_cb;
  uint8_t echo_id;                  // identifier of our pending echo request
  timer_list_ent echo_timer_entry;  // the pending ping's 30 s
  timer_list_ent send_retry_entry;  // the 2 s send retry, apart from the link timer
  uint16_t idle_timeout;
  BOOLEAN is_bonding;
  uint16_t link_flush_tout;
  uint16_t link_xmit_quota;
  uint16_t sent_not_acked;
  BOOLEAN partial_segment_being_sent;
  BOOLEAN w4_info_rsp;
  uint8_t info_rx_bits;
  uint32_t peer_ext_fea;
  gki_buf_q link_xmit_data_q;
  uint8_t peer_chnl_mask[8];
  BT_HDR* p_hcit_rcv_acl;
  uint8_t acl_priority;
  l2c_ccb* p_fixed_ccbs[L2CAP_NUM_FIXED_CHNLS];
  l2c_rr_serv rr_serv[L2CAP_NUM_CHNL_PRIORITY];
  uint8_t rr_pri;
};

struct l2c_rcb {
  BOOLEAN in_use;
  uint16_t psm;
  uint16_t real_psm;
  l2c_appl_callbacks api;
};

struct l2c_conn_info {
  BD_ADDR bd_addr;
  uint8_t status;
  uint16_t psm;
  uint16_t l2cap_result;
  uint16_t l2cap_status;
  uint16_t remote_cid;
};

struct tL2C_CB {
  uint8_t l2cap_trace_level;
  uint16_t controller_xmit_window;  // ACL buffers currently free in the controller
  uint16_t round_robin_quota;
  uint16_t round_robin_unacked;
  BOOLEAN check_round_robin;
  BOOLEAN is_cong_cback_context;
  l2c_lcb lcb_pool[MAX_L2CAP_LINKS_L2C];
  l2c_ccb ccb_pool[MAX_L2CAP_CHANNELS];
  l2c_rcb rcb_pool[MAX_L2CAP_CLIENTS];
  l2c_ccb* p_free_ccb_first;
  l2c_ccb* p_free_ccb_last;
  uint8_t desire_role;
  BOOLEAN disallow_switch;
  uint16_t num_lm_acl_bufs;  // total ACL buffers of the controller
  uint16_t idle_timeout;
  gki_buf_q rcv_hold_q;
  timer_list_ent rcv_hold_tle;
  l2c_lcb* p_cur_hcit_lcb;
  // A link's partial packet released while the HCI task was filling it: the
  // HCI task frees it when it is done writing (at its end check or its next
  // start), never the stack task under it.
  BT_HDR* p_hcit_orphan;
  uint16_t num_links_active;
  uint16_t non_flushable_pbf;
  l2c_fixed_chnl_reg fixed_reg[L2CAP_NUM_FIXED_CHNLS];
  uint16_t dyn_psm;
};
extern tL2C_CB l2cb;

// Entry points of the stack task and its HCI event dispatch.
void l2c_init();
void l2c_rcv_acl_data(BT_HDR* p_msg);
void l2c_link_segments_xmitted(BT_HDR* p_msg);
void l2c_process_timeout(timer_list_ent* p_tle);
BOOLEAN l2c_link_hci_conn_req(const BD_ADDR bd_addr);
BOOLEAN l2c_link_hci_conn_comp(uint8_t status, uint16_t handle, const uint8_t* p_bda);
BOOLEAN l2c_link_hci_disc_comp(uint16_t handle, uint8_t reason);
void l2c_link_role_changed(const uint8_t* bd_addr, uint8_t new_role, uint8_t hci_status);
void l2c_pin_code_request(const BD_ADDR bd_addr);
void l2c_link_hci_qos_violation(uint16_t handle);
// Number Of Completed Packets parameters (count, then {handle, count} pairs).
void l2c_link_process_num_completed_pkts(const uint8_t* p, uint16_t len);
uint8_t l2c_link_pkts_rcvd(uint16_t* handles, uint16_t* num_pkts);
void l2c_link_processs_num_bufs(uint16_t num_lm_acl_bufs);
// Expiry of a link's pending-ping timer and of its send-retry timer.
void l2c_link_echo_timeout(l2c_lcb* p_lcb);
void l2c_link_send_retry_timeout(l2c_lcb* p_lcb);

// Reassembly helpers of the HCI task's receive path.
BT_HDR* l2cap_link_chk_pkt_start(BT_HDR* p_buf);
bool l2cap_link_chk_pkt_end();

// Channel state machine.
void l2c_csm_execute(l2c_ccb* p_ccb, uint16_t event, void* p_data);
const char* l2c_csm_get_event_name(uint16_t event);
void l2c_link_sec_comp(const BD_ADDR p_bda, void* p_ref_data, uint8_t status);
void l2cu_resubmit_pending_sec_req(const BD_ADDR p_bda);
void l2cu_disconnect_chnl(l2c_ccb* p_ccb);

// Blocks.
l2c_lcb* l2cu_allocate_lcb(const BD_ADDR p_bd_addr, BOOLEAN is_bonding);
void l2cu_release_lcb(l2c_lcb* p_lcb);
l2c_lcb* l2cu_find_lcb_by_bd_addr(const BD_ADDR p_bd_addr);
l2c_lcb* l2cu_find_lcb_by_handle(uint16_t handle);
l2c_lcb* l2cu_find_lcb_by_state(uint8_t state);
l2c_ccb* l2cu_allocate_ccb(l2c_lcb* p_lcb, uint16_t cid);
void l2cu_release_ccb(l2c_ccb* p_ccb);
l2c_ccb* l2cu_find_ccb_by_cid(l2c_lcb* p_lcb, uint16_t local_cid);
l2c_ccb* l2cu_find_ccb_by_remote_cid(l2c_lcb* p_lcb, uint16_t remote_cid);
l2c_rcb* l2cu_allocate_rcb(uint16_t psm);
void l2cu_release_rcb(l2c_rcb* p_rcb);
l2c_rcb* l2cu_find_rcb_by_psm(uint16_t psm);
BOOLEAN l2cu_initialize_fixed_ccb(l2c_lcb* p_lcb, uint16_t fixed_cid, const l2c_fcr_options* p_fcr);
void l2cu_enqueue_ccb(l2c_ccb* p_ccb);
void l2cu_dequeue_ccb(l2c_ccb* p_ccb);
void l2cu_change_pri_ccb(l2c_ccb* p_ccb, uint8_t priority);
uint8_t l2cu_get_conn_role();
void l2cu_set_non_flushable_pbf(BOOLEAN is_supported);
void l2cu_device_reset();

// Links.
BOOLEAN l2cu_create_conn(l2c_lcb* p_lcb);
BOOLEAN l2cu_create_conn_after_switch(l2c_lcb* p_lcb);
void l2c_link_timeout(l2c_lcb* p_lcb);
void l2cu_no_dynamic_ccbs(l2c_lcb* p_lcb);
BOOLEAN l2cu_start_post_bond_timer(uint16_t handle);
void l2cu_update_lcb_4_bonding(const BD_ADDR p_bd_addr, BOOLEAN is_bonding);
BOOLEAN l2cu_lcb_disconnecting();
uint8_t l2cu_get_num_hi_priority();
BOOLEAN l2cu_set_acl_priority(const BD_ADDR bd_addr, uint8_t priority, BOOLEAN reset_after_rs);

// Signalling.
void process_l2cap_cmd(l2c_lcb* p_lcb, const uint8_t* p, uint16_t pkt_len);
void l2c_process_held_packets(BOOLEAN timed_out);
void l2c_info_timeout(l2c_lcb* p_lcb);
BT_HDR* l2cu_build_header(l2c_lcb* p_lcb, uint16_t len, uint8_t cmd, uint8_t id);
void l2cu_adj_id(l2c_lcb* p_lcb);
void l2cu_send_peer_cmd_reject(l2c_lcb* p_lcb, uint16_t reason, uint8_t rem_id, uint16_t p1, uint16_t p2);
void l2cu_send_peer_connect_req(l2c_ccb* p_ccb);
void l2cu_send_peer_connect_rsp(l2c_ccb* p_ccb, uint16_t result, uint16_t status);
void l2cu_reject_connection(l2c_lcb* p_lcb, uint16_t remote_cid, uint8_t rem_id, uint16_t result);
void l2cu_send_peer_config_req(l2c_ccb* p_ccb, const l2c_cfg_info* p_cfg);
void l2cu_send_peer_config_rsp(l2c_ccb* p_ccb, const l2c_cfg_info* p_cfg);
void l2cu_send_peer_config_rej(l2c_ccb* p_ccb, const uint8_t* p_data, uint16_t data_len, uint16_t rej_len);
void l2cu_send_peer_disc_req(l2c_ccb* p_ccb);
void l2cu_send_peer_disc_rsp(l2c_lcb* p_lcb, uint8_t remote_id, uint16_t local_cid, uint16_t remote_cid);
void l2cu_send_peer_echo_req(l2c_lcb* p_lcb, const uint8_t* p_data, uint16_t data_len);
void l2cu_send_peer_echo_rsp(l2c_lcb* p_lcb, uint8_t id, const uint8_t* p_data, uint16_t data_len);
void l2cu_send_peer_info_req(l2c_lcb* p_lcb, uint16_t info_type);
void l2cu_send_peer_info_rsp(l2c_lcb* p_lcb, uint8_t remote_id, uint16_t info_type);
void l2cu_process_fixed_chnl_resp(l2c_lcb* p_lcb);

// Configuration.
void l2cu_process_our_cfg_req(l2c_ccb* p_ccb, l2c_cfg_info* p_cfg);
void l2cu_process_our_cfg_rsp(l2c_ccb* p_ccb, l2c_cfg_info* p_cfg);
uint8_t l2cu_process_peer_cfg_req(l2c_ccb* p_ccb, l2c_cfg_info* p_cfg);
void l2cu_process_peer_cfg_rsp(l2c_ccb* p_ccb, l2c_cfg_info* p_cfg);
void l2cu_adjust_out_mps(l2c_ccb* p_ccb);
inline constexpr uint8_t L2CAP_PEER_CFG_UNACCEPTABLE = 0;
inline constexpr uint8_t L2CAP_PEER_CFG_OK = 1;
inline constexpr uint8_t L2CAP_PEER_CFG_DISCONNECT = 2;

// Transmit scheduling and quotas.
void l2c_enqueue_peer_data(l2c_ccb* p_ccb, BT_HDR* p_buf);
void l2c_link_check_send_pkts(l2c_lcb* p_lcb, l2c_ccb* p_ccb, BT_HDR* p_buf);
BOOLEAN l2c_link_send_to_lower(l2c_lcb* p_lcb, BT_HDR* p_buf);
BT_HDR* l2cu_get_next_buffer_to_send(l2c_lcb* p_lcb);
l2c_ccb* l2cu_get_next_channel_in_rr(l2c_lcb* p_lcb);
void l2cu_set_acl_hci_header(BT_HDR* p_buf, l2c_ccb* p_ccb);
void l2cu_check_channel_congestion(l2c_ccb* p_ccb);
BOOLEAN l2c_link_check_power_mode(l2c_lcb* p_lcb);
void l2c_link_adjust_allocation();
// A link that went down: the controller flushed its packets, so the ones
// still unacknowledged give their buffers back to the window.
void l2c_link_return_unacked(l2c_lcb* p_lcb);
void l2c_link_adjust_chnl_allocation();

// Channel modes: negotiation, and the frames of enhanced retransmission
// and streaming mode.
uint8_t l2c_fcr_chk_chan_modes(l2c_ccb* p_ccb);
BOOLEAN l2c_fcr_adj_our_req_options(l2c_ccb* p_ccb, l2c_cfg_info* p_cfg);
void l2c_fcr_adj_our_rsp_options(l2c_ccb* p_ccb, l2c_cfg_info* p_cfg);
void l2c_fcr_adj_monitor_retran_timeout(l2c_ccb* p_ccb);
uint8_t l2c_fcr_process_peer_cfg_req(l2c_ccb* p_ccb, l2c_cfg_info* p_cfg);
BOOLEAN l2c_fcr_renegotiate_chan(l2c_ccb* p_ccb, l2c_cfg_info* p_cfg);
void l2c_fcr_cleanup(l2c_ccb* p_ccb);
void l2c_fcr_proc_pdu(l2c_ccb* p_ccb, BT_HDR* p_buf);
void l2c_fcr_proc_tout(l2c_ccb* p_ccb);
void l2c_fcr_proc_ack_tout(l2c_ccb* p_ccb);
void l2c_fcr_start_timer(l2c_ccb* p_ccb);
void l2c_fcr_stop_timer(l2c_ccb* p_ccb);
BOOLEAN l2c_fcr_is_flow_controlled(l2c_ccb* p_ccb);
BT_HDR* l2c_fcr_get_next_xmit_sdu_seg(l2c_ccb* p_ccb, uint16_t max_packet_length);
void l2c_fcr_send_S_frame(l2c_ccb* p_ccb, uint16_t function_code, uint16_t pf_bit);
BT_HDR* l2c_fcr_clone_buf(BT_HDR* p_buf, uint16_t new_offset, uint16_t no_of_bytes, uint8_t pool);
// CRC-16 (x^16 + x^15 + x^2 + 1, reflected 0xA001, initial 0) of n bytes.
uint16_t l2c_fcr_crc16(const uint8_t* p, size_t n);
// The frame counters of the channel with this local CID (also after its
// release, until the channel is allocated again); none for a bad CID.
const l2c_fcr_stats* l2c_fcr_get_stats(uint16_t local_cid);

// Security-manager calls L2CAP makes (the security area defines them).
using tBTM_SEC_CALLBACK = void (*)(const BD_ADDR bd_addr, void* p_ref_data, uint8_t result);
uint8_t btm_sec_l2cap_access_req(const BD_ADDR bd_addr, uint16_t psm, uint16_t handle, BOOLEAN is_originator,
                                 tBTM_SEC_CALLBACK p_callback, void* p_ref_data);
void btm_sec_abort_access_req(const BD_ADDR bd_addr);
uint8_t btm_sec_clr_service_by_psm(uint16_t psm);
uint8_t btm_sec_disconnect(uint16_t handle, uint8_t reason);
// SCO and device-record calls (their areas define them).
void btm_remove_sco_links(const BD_ADDR bda);
void btm_sco_acl_removed(const BD_ADDR bda);
BOOLEAN btm_is_sco_active_by_bdaddr(const BD_ADDR bda);
BOOLEAN btm_dev_support_switch(const BD_ADDR bda);
