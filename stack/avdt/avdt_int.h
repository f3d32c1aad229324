// AVDTP's internal blocks: the message layer, the channel blocks and their
// machine, the stream blocks and their machine, the adaptation layer's tables
// and the one control block that holds them all.
#pragma once

#include <cstdint>

#include "kernel/gki.h"
#include "stack/avdt/avdt_api.h"
#include "stack/l2cap/l2c_api.h"

// Timer types 61 to 64.
void avdt_process_timeout(timer_list_ent* p_tle);

// ---------------------------------------------------------------- messages
inline constexpr uint8_t AVDT_SIG_DISCOVER = 1;
inline constexpr uint8_t AVDT_SIG_GETCAP = 2;
inline constexpr uint8_t AVDT_SIG_SETCONFIG = 3;
inline constexpr uint8_t AVDT_SIG_GETCONFIG = 4;
inline constexpr uint8_t AVDT_SIG_RECONFIG = 5;
inline constexpr uint8_t AVDT_SIG_OPEN = 6;
inline constexpr uint8_t AVDT_SIG_START = 7;
inline constexpr uint8_t AVDT_SIG_CLOSE = 8;
inline constexpr uint8_t AVDT_SIG_SUSPEND = 9;
inline constexpr uint8_t AVDT_SIG_ABORT = 10;
inline constexpr uint8_t AVDT_SIG_SECURITY = 11;
inline constexpr uint8_t AVDT_SIG_GET_ALLCAP = 12;
inline constexpr uint8_t AVDT_SIG_DELAY_RPT = 13;
inline constexpr uint8_t AVDT_SIG_MAX = 13;

inline constexpr uint8_t AVDT_MSG_TYPE_CMD = 0;
inline constexpr uint8_t AVDT_MSG_TYPE_GRJ = 1;
inline constexpr uint8_t AVDT_MSG_TYPE_RSP = 2;
inline constexpr uint8_t AVDT_MSG_TYPE_REJ = 3;
inline constexpr uint8_t AVDT_PKT_TYPE_SINGLE = 0;
inline constexpr uint8_t AVDT_PKT_TYPE_START = 1;
inline constexpr uint8_t AVDT_PKT_TYPE_CONT = 2;
inline constexpr uint8_t AVDT_PKT_TYPE_END = 3;

inline constexpr uint16_t AVDT_MSG_OFFSET = 19;  // parameters start here in a message buffer
inline constexpr uint8_t AVDT_CMD_POOL_ID = 2;
inline constexpr uint8_t AVDT_MAX_MULTI = 3;     // streams in one Start or Suspend
// Answers that may wait on a congested signalling channel: one per
// transaction label a peer can have outstanding. Past it a peer that sends
// commands without reading our answers gets no more of them, so it cannot
// drain the pool the signalling of every link shares.
inline constexpr uint16_t AVDT_MAX_QUEUED_RSP = 16;

// Parsed or requested message.
struct avdt_sig_msg {
  avdt_sig_hdr hdr;
  // Discover response: the requester's array and how many it takes / got.
  avdt_sep_info* p_sep_info;
  uint8_t num_seps;
  // Start and Suspend.
  uint8_t seid_list[AVDT_MAX_MULTI];
  uint8_t num_seps_multi;
  // Set Configuration, Reconfigure, Get Configuration, capabilities.
  avdt_cfg* p_cfg;
  uint8_t int_seid;
  // Security Control.
  uint8_t* p_protect_data;
  uint16_t protect_len;
  // Delay Report.
  uint16_t delay;
  // Requests from the API.
  avdt_ctrl_cback p_cback;
  uint8_t getcap_sig;  // Get Capabilities or Get All Capabilities
  uint8_t sec_mask;    // connect request
};

struct avdt_ccb;
struct avdt_scb;
struct avdt_write_req {
  BT_HDR* p_buf;       // the packet of an unfragmented write
  uint32_t time_stamp;
  gki_buf_q frag_q;    // fragments of a fragmented write
  uint8_t* p_data;     // the part of the frame not yet fragmented
  uint32_t data_len;
  uint8_t m_pt;
};
// Transport-channel open and close data.
struct avdt_tc_data {
  uint8_t type;       // channel type (open), or old state (close)
  uint8_t tcid;       // close
  uint8_t chan_type;  // close
  uint16_t peer_mtu;
  uint16_t lcid;
};
// Data of a channel or stream event. err_code and llcong overlay the first
// byte of msg (its header's err_code).
union avdt_evt {
  avdt_sig_msg msg;
  uint8_t err_code;
  uint8_t llcong;
  avdt_write_req apiwrite;
  avdt_tc_data tc;
  BT_HDR* p_pkt;
};
using avdt_ccb_evt = avdt_evt;
using avdt_scb_evt = avdt_evt;

bool avdt_msg_send_cmd(avdt_ccb* p_ccb, void* p_scb, uint8_t sig_id, avdt_sig_msg* p_msg);
void avdt_msg_send_rsp(avdt_ccb* p_ccb, uint8_t sig_id, avdt_sig_msg* p_msg);
void avdt_msg_send_rej(avdt_ccb* p_ccb, uint8_t sig_id, avdt_sig_msg* p_msg);
void avdt_msg_send_grej(avdt_ccb* p_ccb, uint8_t sig_id, avdt_sig_msg* p_msg);
uint8_t avdt_msg_send(avdt_ccb* p_ccb, BT_HDR* p_msg);
// The event a reject of the signal raises: a channel event (bit 7 set, low
// bits the event), a stream event, or AVDT_MSG_NO_EVT.
uint8_t avdt_msg_rej_evt(uint8_t sig_id);
inline constexpr uint8_t AVDT_MSG_CCB_EVT = 0x80;
inline constexpr uint8_t AVDT_MSG_NO_EVT = 0xFF;
BT_HDR* avdt_msg_asmbl(avdt_ccb* p_ccb, BT_HDR* p_buf);
void avdt_msg_ind(avdt_ccb* p_ccb, BT_HDR* p_buf);
// The service-capability codec. prs returns 0 or an error code and leaves the
// last category examined in *p_elem.
uint8_t avdt_msg_prs_cfg(avdt_cfg* p_cfg, const uint8_t* p, uint16_t len, uint8_t* p_elem, uint8_t sig_id);


// ---------------------------------------------------------------- channel blocks
inline constexpr uint8_t AVDT_CCB_IDLE_ST = 0;
inline constexpr uint8_t AVDT_CCB_OPENING_ST = 1;
inline constexpr uint8_t AVDT_CCB_OPEN_ST = 2;
inline constexpr uint8_t AVDT_CCB_CLOSING_ST = 3;
inline constexpr uint8_t AVDT_CCB_NUM_STATES = 4;

enum : uint8_t {
  AVDT_CCB_API_DISCOVER_REQ_EVT,
  AVDT_CCB_API_GETCAP_REQ_EVT,
  AVDT_CCB_API_START_REQ_EVT,
  AVDT_CCB_API_SUSPEND_REQ_EVT,
  AVDT_CCB_API_DISCOVER_RSP_EVT,
  AVDT_CCB_API_GETCAP_RSP_EVT,
  AVDT_CCB_API_START_RSP_EVT,
  AVDT_CCB_API_SUSPEND_RSP_EVT,
  AVDT_CCB_API_CONNECT_REQ_EVT,
  AVDT_CCB_API_DISCONNECT_REQ_EVT,
  AVDT_CCB_MSG_DISCOVER_CMD_EVT,
  AVDT_CCB_MSG_GETCAP_CMD_EVT,
  AVDT_CCB_MSG_START_CMD_EVT,
  AVDT_CCB_MSG_SUSPEND_CMD_EVT,
  AVDT_CCB_MSG_DISCOVER_RSP_EVT,
  AVDT_CCB_MSG_GETCAP_RSP_EVT,
  AVDT_CCB_MSG_START_RSP_EVT,
  AVDT_CCB_MSG_SUSPEND_RSP_EVT,
  AVDT_CCB_RCVRSP_EVT,
  AVDT_CCB_SENDMSG_EVT,
  AVDT_CCB_RET_TOUT_EVT,
  AVDT_CCB_RSP_TOUT_EVT,
  AVDT_CCB_IDLE_TOUT_EVT,
  AVDT_CCB_UL_OPEN_EVT,
  AVDT_CCB_UL_CLOSE_EVT,
  AVDT_CCB_LL_OPEN_EVT,
  AVDT_CCB_LL_CLOSE_EVT,
  AVDT_CCB_LL_CONG_EVT,
  AVDT_CCB_NUM_EVENTS
};

struct avdt_ccb {
  BD_ADDR peer_addr;
  timer_list_ent timer;
  gki_buf_q cmd_q;
  gki_buf_q rsp_q;
  avdt_ctrl_cback p_proc_cback;
  avdt_ctrl_cback p_conn_cback;
  void* p_proc_data;
  BT_HDR* p_curr_cmd;
  BT_HDR* p_curr_msg;
  BT_HDR* p_rx_msg;
  uint8_t allocated;
  uint8_t state;
  uint8_t ll_opened;
  uint8_t proc_busy;
  uint8_t proc_param;
  uint8_t cong;
  uint8_t label;
  uint8_t reconn;
  uint8_t ret_count;
};


void avdt_ccb_init();
avdt_ccb* avdt_ccb_alloc(const BD_ADDR bd_addr);
void avdt_ccb_dealloc(avdt_ccb* p_ccb, avdt_ccb_evt* p_data);
avdt_ccb* avdt_ccb_by_bd(const BD_ADDR bd_addr);
avdt_ccb* avdt_ccb_by_idx(uint8_t idx);
uint8_t avdt_ccb_to_idx(const avdt_ccb* p_ccb);
void avdt_ccb_event(avdt_ccb* p_ccb, uint8_t event, avdt_ccb_evt* p_data);
const char* avdt_ccb_evt_name(uint8_t event);
const char* avdt_ccb_st_name(uint8_t state);

// ---------------------------------------------------------------- stream blocks
inline constexpr uint8_t AVDT_SCB_IDLE_ST = 0;
inline constexpr uint8_t AVDT_SCB_CONF_ST = 1;
inline constexpr uint8_t AVDT_SCB_OPENING_ST = 2;
inline constexpr uint8_t AVDT_SCB_OPEN_ST = 3;
inline constexpr uint8_t AVDT_SCB_STREAM_ST = 4;
inline constexpr uint8_t AVDT_SCB_CLOSING_ST = 5;
inline constexpr uint8_t AVDT_SCB_NUM_STATES = 6;

enum : uint8_t {
  AVDT_SCB_API_REMOVE_EVT,
  AVDT_SCB_API_WRITE_REQ_EVT,
  AVDT_SCB_API_GETCONFIG_REQ_EVT,
  AVDT_SCB_API_DELAY_RPT_REQ,
  AVDT_SCB_API_SETCONFIG_REQ_EVT,
  AVDT_SCB_API_OPEN_REQ_EVT,
  AVDT_SCB_API_CLOSE_REQ_EVT,
  AVDT_SCB_API_RECONFIG_REQ_EVT,
  AVDT_SCB_API_SECURITY_REQ_EVT,
  AVDT_SCB_API_ABORT_REQ_EVT,
  AVDT_SCB_API_GETCONFIG_RSP_EVT,
  AVDT_SCB_API_SETCONFIG_RSP_EVT,
  AVDT_SCB_API_SETCONFIG_REJ_EVT,
  AVDT_SCB_API_OPEN_RSP_EVT,
  AVDT_SCB_API_CLOSE_RSP_EVT,
  AVDT_SCB_API_RECONFIG_RSP_EVT,
  AVDT_SCB_API_SECURITY_RSP_EVT,
  AVDT_SCB_API_ABORT_RSP_EVT,
  AVDT_SCB_MSG_SETCONFIG_CMD_EVT,
  AVDT_SCB_MSG_GETCONFIG_CMD_EVT,
  AVDT_SCB_MSG_OPEN_CMD_EVT,
  AVDT_SCB_MSG_START_CMD_EVT,
  AVDT_SCB_MSG_SUSPEND_CMD_EVT,
  AVDT_SCB_MSG_CLOSE_CMD_EVT,
  AVDT_SCB_MSG_ABORT_CMD_EVT,
  AVDT_SCB_MSG_RECONFIG_CMD_EVT,
  AVDT_SCB_MSG_SECURITY_CMD_EVT,
  AVDT_SCB_MSG_DELAY_RPT_CMD_EVT,
  AVDT_SCB_MSG_DELAY_RPT_RSP_EVT,
  AVDT_SCB_MSG_SETCONFIG_RSP_EVT,
  AVDT_SCB_MSG_GETCONFIG_RSP_EVT,
  AVDT_SCB_MSG_OPEN_RSP_EVT,
  AVDT_SCB_MSG_START_RSP_EVT,
  AVDT_SCB_MSG_SUSPEND_RSP_EVT,
  AVDT_SCB_MSG_CLOSE_RSP_EVT,
  AVDT_SCB_MSG_ABORT_RSP_EVT,
  AVDT_SCB_MSG_RECONFIG_RSP_EVT,
  AVDT_SCB_MSG_SECURITY_RSP_EVT,
  AVDT_SCB_MSG_SETCONFIG_REJ_EVT,
  AVDT_SCB_MSG_OPEN_REJ_EVT,
  AVDT_SCB_MSG_START_REJ_EVT,
  AVDT_SCB_MSG_SUSPEND_REJ_EVT,
  AVDT_SCB_TC_TOUT_EVT,
  AVDT_SCB_TC_OPEN_EVT,
  AVDT_SCB_TC_CLOSE_EVT,
  AVDT_SCB_TC_CONG_EVT,
  AVDT_SCB_TC_DATA_EVT,
  AVDT_SCB_CC_CLOSE_EVT,
  AVDT_SCB_NUM_EVENTS
};

inline constexpr uint8_t AVDT_CLOSE_ACP = 0;
inline constexpr uint8_t AVDT_CLOSE_INT = 1;
inline constexpr uint8_t AVDT_OPEN_ACP = 2;
inline constexpr uint8_t AVDT_OPEN_INT = 3;

struct avdt_scb {
  avdt_stream_cfg cs;
  avdt_cfg curr_cfg;
  avdt_cfg req_cfg;
  timer_list_ent timer;
  BT_HDR* p_pkt;
  avdt_ccb* p_ccb;
  uint16_t media_seq;
  uint8_t allocated;
  uint8_t in_use;
  uint8_t role;
  uint8_t remove;
  uint8_t state;
  uint8_t peer_seid;
  uint8_t curr_evt;
  uint8_t cong;
  uint8_t close_code;
  uint8_t suspend_sent;  // this side's suspend command waits for its answer: no media goes
  gki_buf_q frag_q;
  uint32_t frag_off;
  uint32_t frag_org_len;
  uint8_t* p_next_frag;
  uint8_t* p_media_buf;
  uint32_t media_buf_len;
};


void avdt_scb_init();
avdt_scb* avdt_scb_alloc(const avdt_stream_cfg* p_cs);
void avdt_scb_dealloc(avdt_scb* p_scb, avdt_scb_evt* p_data);
avdt_scb* avdt_scb_by_hdl(uint8_t hdl);
uint8_t avdt_scb_to_hdl(const avdt_scb* p_scb);
void avdt_scb_event(avdt_scb* p_scb, uint8_t event, avdt_scb_evt* p_data);
uint8_t avdt_scb_verify(avdt_ccb* p_ccb, uint8_t state, const uint8_t* p_seid, uint16_t num_seid, uint8_t* p_err_code);
void avdt_scb_peer_seid_list(avdt_sig_msg* p_msg);
const char* avdt_scb_evt_name(uint8_t event);
const char* avdt_scb_st_name(uint8_t state);

inline constexpr uint8_t AVDT_VERIFY_OPEN = 0;
inline constexpr uint8_t AVDT_VERIFY_STREAMING = 1;
inline constexpr uint8_t AVDT_VERIFY_SUSPEND = 2;
inline constexpr uint8_t AVDT_VERIFY_START = 3;

// Media and reporting path (in the stream machine's actions).
void avdt_scb_hdl_pkt_no_frag(avdt_scb* p_scb, BT_HDR* p_pkt);
void avdt_scb_hdl_pkt_frag(avdt_scb* p_scb, BT_HDR* p_pkt);
const uint8_t* avdt_scb_hdl_report(avdt_scb* p_scb, const uint8_t* p, uint32_t len);
// Drops the stream's media not yet on the air (what waits in L2CAP for its
// media channel, the packet held while congested, unsent fragments) and
// gives back the sequence numbers of the flushed packets.
void avdt_scb_clr_pkt(avdt_scb* p_scb, avdt_scb_evt* p_data);
// Frees a write's packet or fragments unsent and tells the writer so.
void avdt_scb_free_pkt(avdt_scb* p_scb, avdt_scb_evt* p_data);
// Builds fragments of the frame at *pp_data into p_frag_q (at most the
// number L2CAP can still take); the count built.
uint8_t avdt_scb_queue_frags(avdt_scb* p_scb, uint8_t** pp_data, uint32_t* p_data_len, gki_buf_q* p_frag_q,
                             bool first);
inline constexpr uint8_t AVDT_MAX_FRAG_COUNT = 15;
inline constexpr uint16_t AVDT_MEDIA_FRAG_OFFSET = 26;  // first fragment: AL and RTP headers before the data
inline constexpr uint16_t AVDT_MEDIA_CONT_OFFSET = 14;  // further fragments: the AL header
inline constexpr uint32_t AVDT_MAX_FRAG_BUF = 1712;

// ---------------------------------------------------------------- adaptation layer
inline constexpr uint8_t AVDT_CHAN_SIG = 0;
inline constexpr uint8_t AVDT_CHAN_MEDIA = 1;
inline constexpr uint8_t AVDT_CHAN_REPORT = 2;
inline constexpr uint8_t AVDT_NUM_TC_TBL = 6;
inline constexpr uint8_t AVDT_NUM_RT_TBL = 7;  // tcids 0..6
inline constexpr uint8_t AVDT_NUM_LCID = 10;
inline constexpr uint8_t AVDT_INT = 0;
inline constexpr uint8_t AVDT_ACP = 1;

inline constexpr uint8_t AVDT_AD_ST_UNUSED = 0;
inline constexpr uint8_t AVDT_AD_ST_IDLE = 1;
inline constexpr uint8_t AVDT_AD_ST_ACP = 2;
inline constexpr uint8_t AVDT_AD_ST_CONN = 4;
inline constexpr uint8_t AVDT_AD_ST_CFG = 5;
inline constexpr uint8_t AVDT_AD_ST_OPEN = 6;
inline constexpr uint8_t AVDT_AD_ST_SEC_INT = 7;
inline constexpr uint8_t AVDT_AD_ST_SEC_ACP = 8;

inline constexpr uint8_t AVDT_L2C_CFG_IND_DONE = 0x01;
inline constexpr uint8_t AVDT_L2C_CFG_CFM_DONE = 0x02;
inline constexpr uint8_t AVDT_L2C_CFG_CONN_INT = 0x04;
inline constexpr uint8_t AVDT_L2C_CFG_CONN_ACP = 0x08;

struct avdt_tc_entry {
  uint16_t peer_mtu;
  uint16_t my_mtu;
  uint16_t my_flush_to;
  uint16_t lcid;
  uint8_t tcid;
  uint8_t ccb_idx;
  uint8_t state;
  uint8_t cfg_flags;
  uint8_t id;
};

struct avdt_rt_entry {
  uint16_t lcid;
  uint8_t scb_hdl;
};

struct avdt_ad {
  avdt_rt_entry rt_tbl[AVDT_NUM_LINKS][AVDT_NUM_RT_TBL];
  avdt_tc_entry tc_tbl[AVDT_NUM_TC_TBL];
  uint8_t lcid_tbl[AVDT_NUM_LCID];
};

void avdt_ad_init();
uint8_t avdt_ad_type_to_tcid(uint8_t type, const avdt_scb* p_scb);
avdt_tc_entry* avdt_ad_tc_tbl_by_st(uint8_t type, const avdt_ccb* p_ccb, uint8_t state);
avdt_tc_entry* avdt_ad_tc_tbl_by_lcid(uint16_t lcid);
avdt_tc_entry* avdt_ad_tc_tbl_by_type(uint8_t type, const avdt_ccb* p_ccb, const avdt_scb* p_scb);
avdt_tc_entry* avdt_ad_tc_tbl_alloc(const avdt_ccb* p_ccb);
uint8_t avdt_ad_tc_tbl_to_idx(const avdt_tc_entry* p_tbl);
// Records a channel id for an entry; false when the id is outside the table.
bool avdt_ad_set_lcid(uint16_t lcid, const avdt_tc_entry* p_tbl);
void avdt_ad_tc_close_ind(avdt_tc_entry* p_tbl, uint16_t reason);
void avdt_ad_tc_open_ind(avdt_tc_entry* p_tbl);
void avdt_ad_tc_cong_ind(avdt_tc_entry* p_tbl, BOOLEAN is_congested);
void avdt_ad_tc_data_ind(avdt_tc_entry* p_tbl, BT_HDR* p_buf);
uint8_t avdt_ad_write_req(uint8_t type, avdt_ccb* p_ccb, avdt_scb* p_scb, BT_HDR* p_buf);
void avdt_ad_open_req(uint8_t type, avdt_ccb* p_ccb, avdt_scb* p_scb, uint8_t role);
void avdt_ad_close_req(uint8_t type, avdt_ccb* p_ccb, avdt_scb* p_scb);

// L2CAP callbacks (avdt_ad.cpp).
extern const l2c_appl_callbacks avdt_l2c_appl;
void avdt_l2c_connect_ind_cback(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id);
void avdt_l2c_connect_cfm_cback(uint16_t lcid, uint16_t result);
void avdt_l2c_config_ind_cback(uint16_t lcid, l2c_cfg_info* p_cfg);
void avdt_l2c_config_cfm_cback(uint16_t lcid, l2c_cfg_info* p_cfg);
void avdt_l2c_disconnect_ind_cback(uint16_t lcid, BOOLEAN ack_needed);
void avdt_l2c_disconnect_cfm_cback(uint16_t lcid, uint16_t result);
void avdt_l2c_data_ind_cback(uint16_t lcid, BT_HDR* p_buf);
void avdt_l2c_congestion_ind_cback(uint16_t lcid, BOOLEAN is_congested);

// ---------------------------------------------------------------- control block
inline constexpr uint8_t AVDT_SEC_SERVICE_SIG = 37;
inline constexpr uint8_t AVDT_SEC_SERVICE_MEDIA = 38;
inline constexpr uint32_t AVDT_SEC_PROTO = 7;
inline constexpr uint32_t AVDT_SCB_TC_TOUT = 10;  // seconds

struct avdt_cb_t {
  avdt_reg_params rcb;
  avdt_ccb ccb[AVDT_NUM_LINKS];
  avdt_scb scb[AVDT_NUM_SEPS];
  avdt_ad ad;
  avdt_ctrl_cback p_conn_cback;
};
extern avdt_cb_t avdt_cb;
