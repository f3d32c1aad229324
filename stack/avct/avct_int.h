// AVCTP's internal blocks: link blocks (control channel, one a peer), browse
// blocks (one a link), connection blocks, the shared state table and the
// L2CAP callbacks of both channels.
#pragma once

#include <cstdint>

#include "kernel/gki.h"
#include "stack/avct/avct_api.h"
#include "stack/l2cap/l2c_api.h"

inline constexpr uint8_t AVCT_NUM_LINKS = 2;
inline constexpr uint8_t AVCT_NUM_CONN = 3;
inline constexpr uint16_t AVCT_MIN_CONTROL_MTU = 48;
inline constexpr uint16_t AVCT_MIN_BROWSE_MTU = 335;
inline constexpr uint16_t AVCT_MAX_BROWSE_MTU = 1691;
inline constexpr uint8_t AVCT_SEC_SERVICE_CTRL = 39;
inline constexpr uint8_t AVCT_SEC_SERVICE_BROWSE = 43;
inline constexpr uint8_t AVCT_CMD_POOL_ID = GKI_POOL_ID_1;
// Reassembled control messages are built in a buffer of this pool.
inline constexpr uint8_t AVCT_REASSEMBLY_POOL_ID = GKI_POOL_ID_3;

// Packet types and header lengths.
inline constexpr uint8_t AVCT_PKT_TYPE_SINGLE = 0;
inline constexpr uint8_t AVCT_PKT_TYPE_START = 1;
inline constexpr uint8_t AVCT_PKT_TYPE_CONT = 2;
inline constexpr uint8_t AVCT_PKT_TYPE_END = 3;
inline constexpr uint8_t avct_lcb_pkt_type_len[] = {3, 4, 1, 1};

// Channel states.
inline constexpr uint8_t AVCT_CH_IDLE = 0;
inline constexpr uint8_t AVCT_CH_CONN = 1;
inline constexpr uint8_t AVCT_CH_CFG = 2;
inline constexpr uint8_t AVCT_CH_OPEN = 3;
// Channel flags.
inline constexpr uint8_t AVCT_L2C_CFG_IND_DONE = 0x01;
inline constexpr uint8_t AVCT_L2C_CFG_CFM_DONE = 0x02;

// Connection block allocation flags.
inline constexpr uint8_t AVCT_ALOC_LCB = 0x01;
inline constexpr uint8_t AVCT_ALOC_BCB = 0x02;

enum : uint8_t { LCB_IDLE_ST, LCB_OPENING_ST, LCB_OPEN_ST, LCB_CLOSING_ST, AVCT_LCB_NUM_STATES };
enum : uint8_t {
  AVCT_LCB_UL_BIND_EVT,
  AVCT_LCB_UL_UNBIND_EVT,
  AVCT_LCB_UL_MSG_EVT,
  AVCT_LCB_INT_CLOSE_EVT,
  AVCT_LCB_LL_OPEN_EVT,
  AVCT_LCB_LL_CLOSE_EVT,
  AVCT_LCB_LL_MSG_EVT,
  AVCT_LCB_LL_CONG_EVT,
  AVCT_LCB_NUM_EVENTS
};
// Actions, in the order of both action tables; AVCT_LCB_IGNORE is none.
enum : uint8_t {
  AVCT_CHNL_OPEN,
  AVCT_CHNL_DISC,
  AVCT_SEND_MSG,
  AVCT_OPEN_IND,
  AVCT_OPEN_FAIL,
  AVCT_CLOSE_IND,
  AVCT_CLOSE_CFM,
  AVCT_MSG_IND,
  AVCT_CONG_IND,
  AVCT_BIND_CONN,
  AVCT_BIND_FAIL,
  AVCT_UNBIND_DISC,
  AVCT_CHK_DISC,
  AVCT_DISCARD_MSG,
  AVCT_DEALLOC,
  AVCT_FREE_MSG_IND,
  AVCT_LCB_NUM_ACTIONS
};
inline constexpr uint8_t AVCT_LCB_IGNORE = AVCT_LCB_NUM_ACTIONS;

struct avct_ccb;
struct avct_lcb {
  uint16_t peer_mtu;
  uint16_t ch_result;
  uint16_t ch_lcid;
  uint8_t allocated;  // the block's number 1 or 2, 0 free
  uint8_t state;
  uint8_t ch_state;
  uint8_t ch_flags;
  BT_HDR* p_rx_msg;
  uint16_t conflict_lcid;
  BD_ADDR peer_addr;
  gki_buf_q tx_q;
  uint8_t cong;
  // Reassembly: packets still to come after the start packet.
  uint8_t rx_left;
};

struct avct_bcb {
  uint16_t peer_mtu;
  uint16_t ch_result;
  uint16_t ch_lcid;
  uint8_t allocated;  // the number of its link block, 0 free
  uint8_t state;
  uint8_t ch_state;
  uint8_t ch_flags;
  BT_HDR* p_tx_msg;
  uint8_t ch_close;
};

struct avct_ccb {
  avct_conn_rec cc;
  avct_lcb* p_lcb;
  avct_bcb* p_bcb;
  uint8_t ch_close;
  uint8_t allocated;
};

// Data of a link or browse event.
struct avct_ul_msg {
  BT_HDR* p_buf;
  avct_ccb* p_ccb;
  uint8_t label;
  uint8_t cr;
};
union avct_lcb_evt {
  avct_ul_msg ul_msg;
  BT_HDR* p_buf;
  avct_ccb* p_ccb;
  uint16_t result;
  BOOLEAN cong;
  uint8_t err_code;
};

struct avct_cb_t {
  avct_lcb lcb[AVCT_NUM_LINKS];
  avct_bcb bcb[AVCT_NUM_LINKS];
  avct_ccb ccb[AVCT_NUM_CONN];
  uint16_t mtu;
  uint16_t mtu_br;
  uint8_t trace_level;
};
extern avct_cb_t avct_cb;

// Lookups and allocation.
avct_ccb* avct_ccb_alloc(const avct_conn_rec* p_cc);
void avct_ccb_dealloc(avct_ccb* p_ccb, uint8_t event, uint16_t result, const uint8_t* bd_addr);
uint8_t avct_ccb_to_idx(const avct_ccb* p_ccb);
avct_ccb* avct_ccb_by_idx(uint8_t idx);
avct_lcb* avct_lcb_alloc(const BD_ADDR bd_addr);
void avct_lcb_dealloc_blk(avct_lcb* p_lcb);
avct_lcb* avct_lcb_by_bd(const BD_ADDR bd_addr);
avct_lcb* avct_lcb_by_lcid(uint16_t lcid);
avct_ccb* avct_lcb_has_pid(const avct_lcb* p_lcb, uint16_t pid);
bool avct_lcb_last_ccb(const avct_lcb* p_lcb, const avct_ccb* p_ccb_last);
avct_bcb* avct_bcb_by_lcid(uint16_t lcid);
avct_bcb* avct_bcb_by_lcb(const avct_lcb* p_lcb);
avct_lcb* avct_lcb_by_bcb(const avct_bcb* p_bcb);
bool avct_bcb_last_ccb(const avct_bcb* p_bcb, const avct_ccb* p_ccb_last);
uint8_t avct_lcb_num(const avct_lcb* p_lcb);

// The machines.
void avct_lcb_event(avct_lcb* p_lcb, uint8_t event, avct_lcb_evt* p_data);
void avct_bcb_event(avct_bcb* p_bcb, uint8_t event, avct_lcb_evt* p_data);
const char* avct_lcb_evt_name(uint8_t event);
const char* avct_lcb_st_name(uint8_t state);
// Reassembles a control-channel packet: the whole message (behind a single
// packet's header), or null while more is to come or when it was dropped.
BT_HDR* avct_lcb_msg_asmbl(avct_lcb* p_lcb, BT_HDR* p_buf);

// L2CAP callbacks of the control channel.
extern const l2c_appl_callbacks avct_l2c_appl;
void avct_l2c_connect_ind_cback(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id);
void avct_l2c_connect_cfm_cback(uint16_t lcid, uint16_t result);
void avct_l2c_config_ind_cback(uint16_t lcid, l2c_cfg_info* p_cfg);
void avct_l2c_config_cfm_cback(uint16_t lcid, l2c_cfg_info* p_cfg);
void avct_l2c_disconnect_ind_cback(uint16_t lcid, BOOLEAN ack_needed);
void avct_l2c_disconnect_cfm_cback(uint16_t lcid, uint16_t result);
void avct_l2c_data_ind_cback(uint16_t lcid, BT_HDR* p_buf);
void avct_l2c_congestion_ind_cback(uint16_t lcid, BOOLEAN is_congested);
// ... and of the browsing channel.
extern const l2c_appl_callbacks avct_l2c_br_appl;
extern const l2c_ertm_info avct_l2c_br_etm_opt;
extern const l2c_fcr_options avct_l2c_br_fcr_opts_def;
void avct_l2c_br_connect_ind_cback(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id);
void avct_l2c_br_connect_cfm_cback(uint16_t lcid, uint16_t result);
void avct_l2c_br_config_ind_cback(uint16_t lcid, l2c_cfg_info* p_cfg);
void avct_l2c_br_config_cfm_cback(uint16_t lcid, l2c_cfg_info* p_cfg);
void avct_l2c_br_disconnect_ind_cback(uint16_t lcid, BOOLEAN ack_needed);
void avct_l2c_br_disconnect_cfm_cback(uint16_t lcid, uint16_t result);
void avct_l2c_br_data_ind_cback(uint16_t lcid, BT_HDR* p_buf);
void avct_l2c_br_congestion_ind_cback(uint16_t lcid, BOOLEAN is_congested);
