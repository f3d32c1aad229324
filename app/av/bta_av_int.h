// Internals of the AV module: event codes, messages, the stream control
// block (SCB) with its state machine, the link and remote-control blocks and
// the module's one control block. Stack task only.
#pragma once

#include <cstdint>

#include "app/av/bta_av_api.h"
#include "app/sys/bta_sys.h"
#include "kernel/gki.h"
#include "stack/a2d/a2d_api.h"
#include "stack/sdp/sdp_api.h"

// ---------------------------------------------------------------------------
// Events (module 18)

inline constexpr uint16_t BTA_AV_EVT_BASE = BTA_SYS_EVT_START(BTA_ID_AV);
// Remote-control machine.
inline constexpr uint16_t BTA_AV_API_DISABLE_EVT = BTA_AV_EVT_BASE + 0x00;
// The low byte of each remote-control event is its row number in the two remote-control tables of
// bta_av_main.cpp, so inserting or reordering an event here means moving the table rows with it.
inline constexpr uint16_t BTA_AV_API_REMOTE_CMD_EVT = BTA_AV_EVT_BASE + 0x01;
inline constexpr uint16_t BTA_AV_API_VENDOR_CMD_EVT = BTA_AV_EVT_BASE + 0x02;
inline constexpr uint16_t BTA_AV_API_VENDOR_RSP_EVT = BTA_AV_EVT_BASE + 0x03;
inline constexpr uint16_t BTA_AV_API_META_RSP_EVT = BTA_AV_EVT_BASE + 0x04;
inline constexpr uint16_t BTA_AV_API_RC_CLOSE_EVT = BTA_AV_EVT_BASE + 0x05;
inline constexpr uint16_t BTA_AV_AVRC_OPEN_EVT = BTA_AV_EVT_BASE + 0x06;
inline constexpr uint16_t BTA_AV_AVRC_MSG_EVT = BTA_AV_EVT_BASE + 0x07;
// Upper end of the remote-control range: bta_av_hdl_event sends 0x1208 to the remote-control
// machine and the next number, 0x1209, to a stream.
inline constexpr uint16_t BTA_AV_AVRC_NONE_EVT = BTA_AV_EVT_BASE + 0x08;
// Stream machine.
inline constexpr uint16_t BTA_AV_API_OPEN_EVT = BTA_AV_EVT_BASE + 0x09;
inline constexpr uint16_t BTA_AV_API_CLOSE_EVT = BTA_AV_EVT_BASE + 0x0A;
// Start and stop must stay adjacent and in the same order as BTA_AV_API_START_EVT and
// BTA_AV_API_STOP_EVT, because bta_av_api_to_ssm converts one pair into the other by a fixed
// distance.
inline constexpr uint16_t BTA_AV_AP_START_EVT = BTA_AV_EVT_BASE + 0x0B;
inline constexpr uint16_t BTA_AV_AP_STOP_EVT = BTA_AV_EVT_BASE + 0x0C;
inline constexpr uint16_t BTA_AV_API_RECONFIG_EVT = BTA_AV_EVT_BASE + 0x0D;
inline constexpr uint16_t BTA_AV_API_PROTECT_REQ_EVT = BTA_AV_EVT_BASE + 0x0E;
inline constexpr uint16_t BTA_AV_API_PROTECT_RSP_EVT = BTA_AV_EVT_BASE + 0x0F;
inline constexpr uint16_t BTA_AV_API_RC_OPEN_EVT = BTA_AV_EVT_BASE + 0x10;
// Given to each stream of a channel when BTA_AV_CI_SRC_DATA_READY_EVT arrives; the message passed
// along still has the channel, not a stream handle, in layer_specific.
inline constexpr uint16_t BTA_AV_SRC_DATA_READY_EVT = BTA_AV_EVT_BASE + 0x11;
inline constexpr uint16_t BTA_AV_CI_SETCONFIG_OK_EVT = BTA_AV_EVT_BASE + 0x12;
inline constexpr uint16_t BTA_AV_CI_SETCONFIG_FAIL_EVT = BTA_AV_EVT_BASE + 0x13;
inline constexpr uint16_t BTA_AV_SDP_DISC_OK_EVT = BTA_AV_EVT_BASE + 0x14;
inline constexpr uint16_t BTA_AV_SDP_DISC_FAIL_EVT = BTA_AV_EVT_BASE + 0x15;
inline constexpr uint16_t BTA_AV_STR_DISC_OK_EVT = BTA_AV_EVT_BASE + 0x16;
inline constexpr uint16_t BTA_AV_STR_DISC_FAIL_EVT = BTA_AV_EVT_BASE + 0x17;
inline constexpr uint16_t BTA_AV_STR_GETCAP_OK_EVT = BTA_AV_EVT_BASE + 0x18;
inline constexpr uint16_t BTA_AV_STR_GETCAP_FAIL_EVT = BTA_AV_EVT_BASE + 0x19;
inline constexpr uint16_t BTA_AV_STR_OPEN_OK_EVT = BTA_AV_EVT_BASE + 0x1A;
inline constexpr uint16_t BTA_AV_STR_OPEN_FAIL_EVT = BTA_AV_EVT_BASE + 0x1B;
inline constexpr uint16_t BTA_AV_STR_START_OK_EVT = BTA_AV_EVT_BASE + 0x1C;
inline constexpr uint16_t BTA_AV_STR_START_FAIL_EVT = BTA_AV_EVT_BASE + 0x1D;
inline constexpr uint16_t BTA_AV_STR_CLOSE_EVT = BTA_AV_EVT_BASE + 0x1E;
inline constexpr uint16_t BTA_AV_STR_CONFIG_IND_EVT = BTA_AV_EVT_BASE + 0x1F;
inline constexpr uint16_t BTA_AV_STR_SECURITY_IND_EVT = BTA_AV_EVT_BASE + 0x20;
inline constexpr uint16_t BTA_AV_STR_SECURITY_CFM_EVT = BTA_AV_EVT_BASE + 0x21;
inline constexpr uint16_t BTA_AV_STR_WRITE_CFM_EVT = BTA_AV_EVT_BASE + 0x22;
inline constexpr uint16_t BTA_AV_STR_SUSPEND_CFM_EVT = BTA_AV_EVT_BASE + 0x23;
inline constexpr uint16_t BTA_AV_STR_RECONFIG_CFM_EVT = BTA_AV_EVT_BASE + 0x24;
inline constexpr uint16_t BTA_AV_AVRC_TIMER_EVT = BTA_AV_EVT_BASE + 0x25;
inline constexpr uint16_t BTA_AV_AVDT_CONNECT_EVT = BTA_AV_EVT_BASE + 0x26;
inline constexpr uint16_t BTA_AV_AVDT_DISCONNECT_EVT = BTA_AV_EVT_BASE + 0x27;
inline constexpr uint16_t BTA_AV_ROLE_CHANGE_EVT = BTA_AV_EVT_BASE + 0x28;
inline constexpr uint16_t BTA_AV_AVDT_DELAY_RPT_EVT = BTA_AV_EVT_BASE + 0x29;
inline constexpr uint16_t BTA_AV_ACP_CONNECT_EVT = BTA_AV_EVT_BASE + 0x2A;
// Events without a state machine.
inline constexpr uint16_t BTA_AV_API_ENABLE_EVT = BTA_AV_EVT_BASE + 0x2B;
inline constexpr uint16_t BTA_AV_API_REGISTER_EVT = BTA_AV_EVT_BASE + 0x2C;
inline constexpr uint16_t BTA_AV_API_DEREGISTER_EVT = BTA_AV_EVT_BASE + 0x2D;
inline constexpr uint16_t BTA_AV_API_DISCONNECT_EVT = BTA_AV_EVT_BASE + 0x2E;
inline constexpr uint16_t BTA_AV_CI_SRC_DATA_READY_EVT = BTA_AV_EVT_BASE + 0x2F;
// bta_av_conn_cback posts this with the AVDTP event in layer_specific, so the message cannot be
// used to look up a stream by handle.
inline constexpr uint16_t BTA_AV_SIG_CHG_EVT = BTA_AV_EVT_BASE + 0x30;
inline constexpr uint16_t BTA_AV_SIG_TIMER_EVT = BTA_AV_EVT_BASE + 0x31;
inline constexpr uint16_t BTA_AV_SDP_AVRC_DISC_EVT = BTA_AV_EVT_BASE + 0x32;
inline constexpr uint16_t BTA_AV_AVRC_CLOSE_EVT = BTA_AV_EVT_BASE + 0x33;
inline constexpr uint16_t BTA_AV_CONN_CHG_EVT = BTA_AV_EVT_BASE + 0x34;
// Ends a deregistration: bta_av_dereg_comp frees the stream block, so nothing handled later may
// rely on a pointer to it.
inline constexpr uint16_t BTA_AV_DEREG_COMP_EVT = BTA_AV_EVT_BASE + 0x35;
inline constexpr uint16_t BTA_AV_AVDT_RPT_CONN_EVT = BTA_AV_EVT_BASE + 0x36;
inline constexpr uint16_t BTA_AV_API_START_EVT = BTA_AV_EVT_BASE + 0x37;
inline constexpr uint16_t BTA_AV_API_STOP_EVT = BTA_AV_EVT_BASE + 0x38;

// The three event groups must stay contiguous. bta_av_hdl_event compares against the bounds of the
// remote-control group and of the group without a machine, and treats whatever lies between them
// as a stream event.
inline constexpr uint16_t BTA_AV_FIRST_SSM_EVT = BTA_AV_API_OPEN_EVT;
inline constexpr uint16_t BTA_AV_LAST_SSM_EVT = BTA_AV_ACP_CONNECT_EVT;
inline constexpr uint16_t BTA_AV_FIRST_NSM_EVT = BTA_AV_API_ENABLE_EVT;
// bta_av_hdl_event ignores numbers above this one, and a static_assert ties it to the length of
// the table of actions without a machine: 0x38 - 0x2B + 1 = 14 entries.
inline constexpr uint16_t BTA_AV_LAST_EVT = BTA_AV_API_STOP_EVT;
// 0x2A - 0x09 + 1 = 34 stream events; the remote-control count below is 0x08 + 1 = 9.
inline constexpr uint8_t BTA_AV_NUM_SSM_EVTS = BTA_AV_LAST_SSM_EVT - BTA_AV_FIRST_SSM_EVT + 1;
inline constexpr uint8_t BTA_AV_NUM_RC_EVTS = BTA_AV_AVRC_NONE_EVT - BTA_AV_EVT_BASE + 1;

// ---------------------------------------------------------------------------
// Constants

inline constexpr uint32_t BTA_AV_SIG_TIME_VAL = 8000;     // signalling-pending report
inline constexpr uint32_t BTA_AV_ACP_SIG_TIME_VAL = 2000;  // acceptor collision
inline constexpr uint32_t BTA_AV_RC_DISC_TIME_VAL = 3500;  // remote-control timer
inline constexpr uint32_t BTA_AV_RS_TIME_VAL = 1000;       // role switch
inline constexpr uint32_t BTA_AV_CLOSE_REQ_TIME_VAL = 4000;
inline constexpr uint16_t BTA_AV_DISC_BUF_SIZE = 1000;
inline constexpr uint8_t BTA_AV_NUM_SEPS = 20;             // peer endpoints kept
inline constexpr uint8_t BTA_AV_MAX_SERVICE_NAME = 35;
// Both the MTU given to AVDTP for audio endpoints and the ceiling of bta_av_chk_mtu, which goes
// below it to match other open streams.
inline constexpr uint16_t BTA_AV_MAX_A2DP_MTU = 668;
inline constexpr uint16_t BTA_AV_MAX_SEC_DATA = 400;       // security data kept in a stream message
// bta_av_dup_audio_buf enqueues first and drops the oldest buffer when the count exceeds this
// limit, so a seventh buffer pushes out the first.
inline constexpr uint8_t BTA_AV_QUEUE_DEPTH = 6;           // duplicated queues
inline constexpr uint8_t BTA_AV_L2C_BUSY = 5;              // L2CAP backlog that makes the stream queue
inline constexpr uint8_t BTA_AV_REQUEUE_MAX = 3;
inline constexpr uint8_t BTA_AV_MAX_RECFG = 6;             // reconnection attempts beyond the first
inline constexpr uint8_t BTA_AV_RC_DISC_NONE = 0;
// RCB index 0 gives 0xC0 and index 1 gives 0xC1, so a value made for an RCB stays distinct from
// BTA_AV_RC_DISC_NONE even for index 0.
inline constexpr uint8_t BTA_AV_RC_DISC_RCB = 0xC0;        // disc = 0xC0 | RCB index
// Shares the lidx field with LCB index + 1, so it must stay larger than the number of LCBs.
// Registration uses it for the acceptor control block, which is created without a stream.
inline constexpr uint8_t BTA_AV_RC_LIDX_ONLY = 3;          // remote-control-only link
inline constexpr uint8_t BTA_AV_RC_ROLE_INT = AVRC_CT_INT;
inline constexpr uint8_t BTA_AV_RC_ROLE_ACP = AVRC_CT_ACP;
inline constexpr uint8_t BTA_AV_RC_STS_ACP = 0x10;
inline constexpr uint8_t BTA_AV_RC_STS_OPEN = 0x20;
inline constexpr uint8_t BTA_AV_META_NOT_SUPPORTED = 0;
// Set in the device class when the first stream registers and cleared when the last one is gone.
inline constexpr uint16_t BTA_AV_COD_SERVICE_CAPTURING = 0x0800;
inline constexpr uint16_t BTA_AV_FLUSH_ALL = 0xFFFF;  // L2CA_FlushChannel: every queued buffer

// A message that is its header only.
struct tBTA_AV_HDR_MSG {
  BT_HDR hdr;
};

// Link policy bits (HCI Write Link Policy Settings).
inline constexpr uint16_t BTA_AV_POLICY_RS = 0x0001;
inline constexpr uint16_t BTA_AV_POLICY_SNIFF = 0x0004;
inline constexpr uint16_t BTA_AV_POLICY_RS_SNIFF = 0x0005;

// Open request role-switch results.
inline constexpr uint8_t BTA_AV_RS_NONE = 0;
// These results travel in switch_res of an open request or in hdr.offset of a stream message.
inline constexpr uint8_t BTA_AV_RS_OK = 1;
inline constexpr uint8_t BTA_AV_RS_FAIL = 2;
inline constexpr uint8_t BTA_AV_RS_DONE = 3;

// SCB role bits.
inline constexpr uint8_t BTA_AV_ROLE_AD_ACP = 0x01;       // configured by the peer
// The role bits are independent: a stream configured by the peer that also has a local start
// requested reads 0x11.
inline constexpr uint8_t BTA_AV_ROLE_START_INT = 0x10;    // local start requested
inline constexpr uint8_t BTA_AV_ROLE_SUSPEND = 0x20;      // suspend right after start
inline constexpr uint8_t BTA_AV_ROLE_SUSPEND_OPT = 0x40;  // reconfiguration needed before streaming

// SCB wait bits.
inline constexpr uint8_t BTA_AV_WAIT_ACP_CAPS_ON = 0x01;
inline constexpr uint8_t BTA_AV_WAIT_ACP_CAPS_STARTED = 0x02;
inline constexpr uint8_t BTA_AV_WAIT_ROLE_SW_RES_OPEN = 0x04;
inline constexpr uint8_t BTA_AV_WAIT_ROLE_SW_RES_START = 0x08;
inline constexpr uint8_t BTA_AV_WAIT_ROLE_SW_STARTED = 0x10;
inline constexpr uint8_t BTA_AV_WAIT_ROLE_SW_RETRY = 0x20;
inline constexpr uint8_t BTA_AV_WAIT_CHECK_RC = 0x40;
inline constexpr uint8_t BTA_AV_WAIT_ROLE_SW_FAILED = 0x80;
// This is 0x04 | 0x08 | 0x10 | 0x20. BTA_AV_WAIT_CHECK_RC (0x40) and BTA_AV_WAIT_ROLE_SW_FAILED
// (0x80) are left out, so clearing wait with this mask keeps both.
inline constexpr uint8_t BTA_AV_WAIT_ROLE_SW_BITS = 0x3C;  // 0x04..0x20

// SCB collision bits.
inline constexpr uint8_t BTA_AV_COLL_INC_TMR = 0x01;
inline constexpr uint8_t BTA_AV_COLL_API_CALLED = 0x02;

// What the SCB's union holds.
inline constexpr uint8_t BTA_AV_Q_TAG_NONE = 0;
// The tag must change together with the member of q_info in use. Reading the union as a media
// queue while it holds an open request would take request bytes for list pointers.
inline constexpr uint8_t BTA_AV_Q_TAG_OPEN = 1;
inline constexpr uint8_t BTA_AV_Q_TAG_START = 2;
inline constexpr uint8_t BTA_AV_Q_TAG_STREAM = 3;

// Stream states.
inline constexpr uint8_t BTA_AV_INIT_SST = 0;
inline constexpr uint8_t BTA_AV_INCOMING_SST = 1;
inline constexpr uint8_t BTA_AV_OPENING_SST = 2;
inline constexpr uint8_t BTA_AV_OPEN_SST = 3;
inline constexpr uint8_t BTA_AV_RCFG_SST = 4;
inline constexpr uint8_t BTA_AV_CLOSING_SST = 5;
inline constexpr uint8_t BTA_AV_NUM_SST = 6;

// Remote-control states.
inline constexpr uint8_t BTA_AV_INIT_ST = 0;
// Highest remote-control state: bta_av_sm_execute drops events when the state is above it, since
// the state indexes a table of two entries.
inline constexpr uint8_t BTA_AV_OPEN_ST = 1;

// ---------------------------------------------------------------------------
// Messages

struct tBTA_AV_API_ENABLE {
  // The header must stay the first member here and in the messages below, because bta_av_hdl_event
  // receives a BT_HDR pointer and reinterprets it as tBTA_AV_DATA.
  BT_HDR hdr;
  tBTA_AV_CBACK p_cback;
  uint16_t features;
  uint8_t sec_mask;
};
struct tBTA_AV_API_REG {
  BT_HDR hdr;  // layer_specific = channel
  // Room for 35 characters and the terminator. An empty name is passed on to the audio SDP record
  // as a null pointer.
  char p_service_name[BTA_AV_MAX_SERVICE_NAME + 1];
  uint8_t app_id;
};
struct tBTA_AV_API_OPEN {
  BT_HDR hdr;  // layer_specific = hndl; offset unused
  BD_ADDR bd_addr;
  uint8_t use_rc;
  uint8_t sec_mask;
  uint8_t switch_res;
};
struct tBTA_AV_API_STOP {
  // Routing does not look at layer_specific: bta_av_api_to_ssm hands the request to every stream
  // slot.
  BT_HDR hdr;
  uint8_t suspend;
  uint8_t flush;
};
struct tBTA_AV_API_DISCNT {
  BT_HDR hdr;
  BD_ADDR bd_addr;
};
struct tBTA_AV_API_PROTECT_REQ {
  BT_HDR hdr;
  // The message holds a pointer and a length, not the bytes, so the data has to stay valid until
  // the queued message has been handled.
  uint8_t* p_data;
  uint16_t len;
};
struct tBTA_AV_API_PROTECT_RSP {
  BT_HDR hdr;
  uint8_t* p_data;
  uint16_t len;
  uint8_t error_code;
};
struct tBTA_AV_API_REMOTE_CMD {
  BT_HDR hdr;  // layer_specific = rc handle
  avrc_msg_pass msg;
  uint8_t label;
};
struct tBTA_AV_API_VENDOR {
  BT_HDR hdr;  // layer_specific = rc handle
  avrc_msg_vendor msg;
  uint8_t label;
};
struct tBTA_AV_API_RCFG {
  BT_HDR hdr;
  uint8_t codec_info[AVDT_CODEC_SIZE];
  uint8_t* p_protect_info;
  uint8_t num_protect;
  uint8_t suspend;
  uint8_t sep_info_idx;
};
struct tBTA_AV_API_META_RSP {
  BT_HDR hdr;  // layer_specific = rc handle
  uint8_t is_rsp;
  uint8_t label;
  uint8_t rsp_code;
  // The packet goes with the message in either remote-control state: bta_av_rc_meta_rsp gets it
  // while the machine is open, bta_av_rc_free_rsp while it is not.
  BT_HDR* p_pkt;
};
struct tBTA_AV_CI_SETCONFIG {
  BT_HDR hdr;  // layer_specific = hndl
  uint8_t unused;
  uint8_t err_code;
  uint8_t category;
  uint8_t num_seid;
  uint8_t* p_seid;
  uint8_t recfg_needed;
};
// Stream message of the AVDTP callbacks (and of bta_av_conn_cback, where only
// the header and the address are set).
struct tBTA_AV_STR_MSG {
  BT_HDR hdr;  // layer_specific = hndl (connection messages: the AVDTP event); offset: role-switch result or err_param
  // Zero in messages from bta_av_post and bta_av_conn_cback, which allocate this whole struct,
  // clear it and set little beyond the header.
  avdt_cfg cfg;
  avdt_ctrl msg;
  BD_ADDR bd_addr;
  uint8_t handle;
  uint8_t avdt_event;
  uint8_t initiator;
};
struct tBTA_AV_RC_MSG {
  BT_HDR hdr;
  avrc_msg msg;
  uint8_t handle;
  uint8_t label;
  uint8_t opcode;
};
struct tBTA_AV_RC_CONN_CHG {
  BT_HDR hdr;
  BD_ADDR peer_addr;
  uint8_t handle;
};
struct tBTA_AV_CONN_CHG {
  BT_HDR hdr;  // layer_specific = hndl
  BD_ADDR peer_addr;
  uint8_t is_up;
};
struct tBTA_AV_ROLE_RES {
  BT_HDR hdr;  // layer_specific = hndl; offset 0
  uint8_t new_role;
  uint8_t hci_status;
};

// View of a received message; the event code tells which member is valid. A buffer sized for one
// message can be smaller than the union, so read the matching member and do not copy the union as
// a whole.
union tBTA_AV_DATA {
  BT_HDR hdr;
  tBTA_AV_API_ENABLE api_enable;
  tBTA_AV_API_REG api_reg;
  tBTA_AV_API_OPEN api_open;
  tBTA_AV_API_STOP api_stop;
  tBTA_AV_API_DISCNT api_discnt;
  tBTA_AV_API_PROTECT_REQ api_protect_req;
  tBTA_AV_API_PROTECT_RSP api_protect_rsp;
  tBTA_AV_API_RCFG api_reconfig;
  tBTA_AV_CI_SETCONFIG ci_setconfig;
  tBTA_AV_STR_MSG str_msg;
  tBTA_AV_RC_MSG rc_msg;
  tBTA_AV_RC_CONN_CHG rc_conn_chg;
  tBTA_AV_CONN_CHG conn_chg;
  tBTA_AV_ROLE_RES role_res;
};

// ---------------------------------------------------------------------------
// Control blocks

struct tBTA_AV_SEP {
  // For audio, slots fill from index 0 and registration stops at the first endpoint that fails, so
  // the handles in use are contiguous and the rest stay 0.
  uint8_t av_handle;  // AVDTP handle, 0 when none
  uint8_t codec_type;
};

struct tBTA_AV_SCB;
using tBTA_AV_ACT = void (*)(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data);

// q_tag tells which member is valid. A freshly zeroed block has tag 0, which means that neither
// may be read.
union tBTA_AV_Q_INFO {
  gki_buf_q a2d;            // media queue while streaming (q_tag 3)
  tBTA_AV_API_OPEN open;    // open request saved while a role switch is awaited (q_tag 1)
};

// One registered stream. bta_av_api_register allocates it zeroed and stores it in
// bta_av_cb.p_scb[hdi]; bta_av_dereg_comp frees it along with the buffers it owns. The block can
// vanish between two messages, so keep the handle across messages and not the pointer.
struct tBTA_AV_SCB {
  // Chosen by channel at registration, so that one state machine can serve audio and video with
  // different actions.
  const tBTA_AV_ACT* p_act_tbl;
  const tBTA_AV_CO_FUNCTS* p_cos;
  // Owned by the stream and freed with it when not null, so code that frees it earlier must also
  // clear the pointer or it would be freed twice.
  sdp_discovery_db* p_disc_db;
  tBTA_AV_SEP seps[BTA_AV_MAX_SEPS];
  // Follows the same ownership rule as p_disc_db.
  avdt_cfg* p_cap;
  tBTA_AV_Q_INFO q_info;
  avdt_sep_info sep_info[BTA_AV_NUM_SEPS];
  // For audio this starts as the configuration created for endpoint index 0.
  avdt_cfg cfg;
  // bta_av_timer_cback recognises the stream by the address of this entry and posts the entry's
  // type as the event. The stream has this one timer, so it can wait for a single event at a time.
  timer_list_ent timer;
  BD_ADDR peer_addr;
  uint16_t l2c_cid;
  // Zero means no usable value: bta_av_chk_mtu skips such a stream instead of returning 0.
  uint16_t stream_mtu;
  uint16_t avdt_version;
  uint8_t sec_mask;
  uint8_t codec_type;
  uint8_t media_type;
  uint8_t cong;
  uint8_t open_status;
  uint8_t chnl;
  // Built as chnl | (hdi + 1): on video channel 0x80, hdi 1 gives 0x82. The added one keeps the
  // index bits nonzero, so bta_av_hndl_to_scb can reject a bare channel.
  uint8_t hndl;
  uint16_t cur_psc_mask;
  uint8_t avdt_handle;
  // Serves as the slot in bta_av_cb.p_scb, the bit number in the registration and connection masks
  // and the index of the AVDTP callback, so it must not change while the stream exists.
  uint8_t hdi;  // index 0 or 1
  uint8_t num_seps;
  uint8_t num_disc_snks;
  uint8_t sep_info_idx;
  uint8_t sep_idx;
  uint8_t rcfg_idx;
  uint8_t state;
  uint8_t avdt_label;
  uint8_t app_id;
  uint8_t num_recfg;
  uint8_t role;
  uint8_t l2c_bufs;
  uint8_t rc_handle;
  uint8_t use_rc;
  uint8_t started;
  // bta_av_dup_audio_buf requires this flag, the connection bit and the stream tag before it
  // queues a copy.
  uint8_t co_started;
  uint8_t recfg_sup;
  uint8_t suspend_sup;
  // Set before the close event is run, so that closing actions can tell a deregistration from an
  // ordinary close.
  uint8_t deregistring;
  uint8_t sco_suspend;
  uint8_t coll_mask;
  // Has the type of q_info.open but storage of its own, so placing the media queue in the union
  // does not overwrite it.
  tBTA_AV_API_OPEN open_api;
  uint8_t wait;
  uint8_t q_tag;
};

// Stream and link are stored as index + 1, so zero means unassigned. The handle has a separate
// empty value, BTA_AV_RC_HANDLE_NONE, which bta_av_cb_reset writes after the zero fill.
struct tBTA_AV_RCB {
  uint8_t status;
  uint8_t handle;
  uint8_t shdl;  // stream index + 1, 0 = none
  uint8_t lidx;  // LCB index + 1, 3 = remote-control only, 0 = none
  uint16_t peer_features;
};

struct tBTA_AV_LCB {
  BD_ADDR addr;
  uint8_t conn_msk;
  uint8_t lidx;
};

struct tBTA_AV_CB {
  // Indexed by hdi. Null marks a free slot, so loops over the array have to expect it.
  tBTA_AV_SCB* p_scb[BTA_AV_NUM_STRS];
  sdp_discovery_db* p_disc_db;
  tBTA_AV_CBACK p_cback;
  tBTA_AV_RCB rcb[BTA_AV_NUM_RCB];
  tBTA_AV_LCB lcb[BTA_AV_NUM_LINKS];
  timer_list_ent sig_tmr;
  timer_list_ent acp_sig_tmr;
  // One Audio Source record serves all audio streams: it is created while reg_audio is 0 and
  // deleted when reg_audio returns to 0. Zero means no record.
  uint32_t sdp_a2d_handle;
  // A second video stream is refused, so this record belongs to a single stream.
  uint32_t sdp_vdp_handle;
  uint16_t features;
  uint8_t sec_mask;
  uint8_t handle;  // stream whose A2DP search runs
  // While set, removal of the last stream also clears features and then this flag.
  uint8_t disabling;
  uint8_t disc;
  uint8_t state;
  // Bit 1 << hdi stands for an open audio stream, so slot 1 is 0x02. bta_av_dereg_comp lowers
  // audio_open_cnt when it finds this bit set, which keeps the two in step.
  uint8_t conn_audio;
  uint8_t conn_video;
  uint8_t conn_lcb;
  // Below 2 there is no other stream to match, so MTU limiting and audio duplication return at
  // once.
  uint8_t audio_open_cnt;
  // Bit 1 << hdi for each registered audio stream. When this and reg_video are both 0, the shared
  // AVDTP registration is not held; setting it up and taking it down depend on that test.
  uint8_t reg_audio;
  uint8_t reg_video;
  uint8_t rc_acp_handle;
  uint8_t rc_acp_idx;
  uint8_t rs_idx;
  uint8_t sco_occupied;
  uint8_t audio_streams;
  uint8_t video_streams;
};

// Constant configuration.
struct tBTA_AV_CFG {
  uint32_t company_id;
  uint16_t avrc_mtu;
  uint16_t avrc_br_mtu;
  uint16_t avrc_ct_cat;
  uint16_t avrc_tg_cat;
  uint16_t sig_mtu;
  uint16_t audio_mtu;
  // The array has five entries, so an index must lie in 0 to 4.
  const uint16_t* p_audio_flush_to;
  uint16_t audio_mqs;
  uint16_t video_mtu;
  uint16_t video_flush_to;
  uint8_t rc_pass_rsp;
  // If this or p_reg is null, video registration fails before a slot is taken.
  const tBTA_AV_ACT* p_act_tbl;
  // Receives an avdt_stream_cfg through the void pointer; the core passes it zeroed for video, so
  // the function has to fill in whatever its endpoints need.
  void (*p_reg)(tBTA_AV_SCB* p_scb, void* p_cfg);
};

extern tBTA_AV_CB bta_av_cb;
extern const tBTA_AV_CFG* p_bta_av_cfg;
extern const uint16_t* p_bta_av_rc_id;
// Null in this configuration, so it must be tested before it is indexed.
extern const uint16_t* p_bta_av_rc_id_ac;
// The defining file has to see this declaration: a const array at namespace scope otherwise has
// internal linkage and could not be linked from other files.
extern const uint16_t bta_av_audio_flush_to[];
extern const tBTA_AV_ACT bta_av_a2d_action[];
extern const tBTA_AV_ACT bta_av_vdp_action[];  // the video stream's

// ---------------------------------------------------------------------------
// Video source (bta_av_vdp.cpp)

// The video register function of the configuration: gives a video stream its
// AVDTP endpoints (from the video call-outs) and fills the Video Source
// record, whose handle the core created. p_cfg is the stream configuration
// (avdt_stream_cfg) the core prepared.
void bta_av_reg_vdp(tBTA_AV_SCB* p_scb, void* p_cfg);
// Writes the Video Source record (VDP v1.0, 7.1) into the SDP record handle.
bool bta_av_vdp_add_record(uint32_t sdp_handle);
// Starts the search of the peer's Video Sink record; p_cback is called once
// with what it found (the AVDTP version of its protocol list). FALSE, and no
// call, when the search could not start (one runs already, or SDP refused).
bool bta_av_vdp_find_sink(const BD_ADDR bd_addr, const a2d_sdp_db_params* p_db, a2d_find_cback p_cback);

// The company id: the configuration's value is the AVRCP company id setting.
uint32_t bta_av_company_id();

// ---------------------------------------------------------------------------
// Core (bta_av_main.cpp)

BOOLEAN bta_av_hdl_event(BT_HDR* p_msg);
// Returns null for an index out of range or an empty slot; bta_av_hdl_event passes that null on to
// bta_av_ssm_execute as it is.
tBTA_AV_SCB* bta_av_hndl_to_scb(uint8_t handle);
void bta_av_conn_cback(uint8_t handle, const uint8_t* bd_addr, uint8_t event, avdt_ctrl* p_data);
void bta_av_timer_cback(timer_list_ent* p_tle);
// The result comes from the ceiling of 668 and the other open audio streams; the mtu argument does
// not affect it.
uint16_t bta_av_chk_mtu(tBTA_AV_SCB* p_scb, uint16_t mtu);
// p_buf stays with the caller. Each receiving stream gets a separate copy, and a stream for which
// no buffer is free is skipped.
void bta_av_dup_audio_buf(tBTA_AV_SCB* p_scb, BT_HDR* p_buf);
void bta_av_dereg_comp(tBTA_AV_DATA* p_data);
void bta_av_sm_execute(tBTA_AV_CB* p_cb, uint16_t event, tBTA_AV_DATA* p_data);
void bta_av_report(uint8_t event, tBTA_AV* p_data);  // calls the upper layer's callback when set
// Posts a header-only message (or a message of len bytes, zeroed) with the
// event and layer_specific; FALSE when no buffer is free.
BOOLEAN bta_av_post(uint16_t event, uint16_t layer_specific);
// Starts the stream timer with the event to post on expiry.
void bta_av_start_str_timer(tBTA_AV_SCB* p_scb, uint16_t event, uint32_t ms);
// Clears the control block (for enable and for tests).
void bta_av_cb_reset();

// ---------------------------------------------------------------------------
// Stream machine (bta_av_ssm.cpp)

void bta_av_ssm_execute(tBTA_AV_SCB* p_scb, uint16_t event, tBTA_AV_DATA* p_data);
void bta_av_proc_stream_evt(uint8_t handle, const uint8_t* bd_addr, uint8_t event, avdt_ctrl* p_data, int index);
void bta_av_stream0_cback(uint8_t handle, const uint8_t* bd_addr, uint8_t event, avdt_ctrl* p_data);
void bta_av_stream1_cback(uint8_t handle, const uint8_t* bd_addr, uint8_t event, avdt_ctrl* p_data);
// Indexed by hdi. The callback signature carries no stream index, so each slot needs a function of
// its own.
extern const avdt_ctrl_cback bta_av_dt_cback[BTA_AV_NUM_STRS];
BOOLEAN bta_av_is_rcfg_sst(tBTA_AV_SCB* p_scb);
BOOLEAN bta_av_is_scb_opening(tBTA_AV_SCB* p_scb);
BOOLEAN bta_av_is_scb_incoming(tBTA_AV_SCB* p_scb);
void bta_av_set_scb_sst_init(tBTA_AV_SCB* p_scb);
const char* bta_av_sst_name(uint8_t state);
const char* bta_av_evt_name(uint16_t event);
// The stream machine's row for (state, event): two actions and the next state.
struct tBTA_AV_SST_ROW {
  // Both actions are indices into the stream's p_act_tbl, or BTA_AV_SIGNORE.
  uint8_t act1;
  uint8_t act2;
  uint8_t next;
};
tBTA_AV_SST_ROW bta_av_sst_row(uint8_t state, uint16_t event);
inline constexpr uint8_t BTA_AV_SIGNORE = 48;  // no action
// Equal to BTA_AV_SIGNORE, so the ignore value lies one past the last table index; adding an
// action moves both numbers.
inline constexpr uint8_t BTA_AV_NUM_SACTIONS = 48;

// ---------------------------------------------------------------------------
// Stream actions (bta_av_aact.cpp)

void bta_av_do_disc_a2d(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_do_disc_vdp(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_cleanup(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_free_sdb(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_config_ind(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_disconnect_req(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_security_req(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_security_rsp(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_setconfig_rsp(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_st_rc_timer(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_str_opened(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_security_ind(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_security_cfm(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_do_close(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_connect_req(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_sdp_failed(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_disc_results(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_disc_res_as_acp(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_open_failed(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_getcap_results(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_setconfig_rej(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_discover_req(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_conn_failed(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_do_start(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_str_stopped(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_reconfig(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_data_path(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_start_ok(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_start_failed(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_str_closed(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_clr_cong(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_suspend_cfm(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_rcfg_str_ok(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_rcfg_failed(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_rcfg_connect(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_rcfg_discntd(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_suspend_cont(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_rcfg_cfm(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_rcfg_open(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_security_rej(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_open_rc(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_chk_2nd_start(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_save_caps(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_set_use_rc(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_cco_close(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_switch_role(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_role_res(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_delay_co(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_open_at_inc(tBTA_AV_SCB*, tBTA_AV_DATA*);

void bta_av_a2d_sdp_cback(BOOLEAN found, a2d_service_info* p_service);
void bta_av_acp_sig_timer_cback(timer_list_ent* p_tle);
BOOLEAN bta_av_link_role_ok(tBTA_AV_SCB* p_scb, uint8_t bits);
BOOLEAN bta_av_switch_if_needed(tBTA_AV_SCB* p_scb);
// Registered for role changes when the first stream registers, whether audio or video.
void bta_av_sys_rs_cback(uint8_t status, uint8_t new_role, uint8_t hci_status, const BD_ADDR peer_addr);
void bta_av_restore_switch();
BOOLEAN bta_av_chk_start(tBTA_AV_SCB* p_scb);
void bta_av_stream_chg(tBTA_AV_SCB* p_scb, BOOLEAN started);
// Registered at enable unless BTA_AV_FEAT_NO_SCO_SSPD is set.
void bta_av_sco_chg_cback(uint8_t status, uint8_t sco_up, uint8_t app_id, const BD_ADDR peer_addr);
// Installed on audio endpoints when BTA_AV_FEAT_REPORT is set.
void bta_av_a2dp_report_cback(uint8_t handle, uint8_t type, avdt_report_data* p_data);

// ---------------------------------------------------------------------------
// Links and remote control (bta_av_act.cpp)

void bta_av_disable(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data);
void bta_av_rc_opened(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data);
void bta_av_rc_remote_cmd(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data);
void bta_av_rc_vendor_cmd(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data);
void bta_av_rc_vendor_rsp(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data);
void bta_av_rc_free_rsp(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data);
// Takes the place of bta_av_rc_msg while the remote-control machine is in its initial state.
void bta_av_rc_free_msg(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data);
void bta_av_rc_meta_rsp(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data);
void bta_av_rc_msg(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data);
void bta_av_rc_close(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data);

void bta_av_sig_chg(tBTA_AV_DATA* p_data);
void bta_av_sig_timer(tBTA_AV_DATA* p_data);
void bta_av_rc_disc_done(tBTA_AV_DATA* p_data);
void bta_av_rc_closed(tBTA_AV_DATA* p_data);
void bta_av_conn_chg(tBTA_AV_DATA* p_data);
void bta_av_api_disconnect(tBTA_AV_DATA* p_data);
void bta_av_api_deregister(tBTA_AV_DATA* p_data);

// shdl and lidx use the encoding of the RCB fields; registration passes 0 and BTA_AV_RC_LIDX_ONLY
// for the acceptor.
uint8_t bta_av_rc_create(tBTA_AV_CB* p_cb, uint8_t role, uint8_t shdl, uint8_t lidx);
void bta_av_del_rc(tBTA_AV_RCB* p_rcb);
tBTA_AV_RCB* bta_av_get_rcb_by_shdl(uint8_t shdl);
tBTA_AV_LCB* bta_av_find_lcb(const BD_ADDR addr, uint8_t op);
void bta_av_rc_disc(uint8_t disc);
uint16_t bta_av_check_peer_features(uint16_t service_uuid);
uint8_t bta_av_proc_meta_cmd(uint8_t* p_rsp);
void bta_av_rc_ctrl_cback(uint8_t handle, uint8_t event, uint16_t result, const uint8_t* peer_addr);
void bta_av_rc_msg_cback(uint8_t handle, uint8_t label, uint8_t opcode, avrc_msg* p_msg);
void bta_av_avrc_sdp_cback(uint16_t status);
inline constexpr uint8_t BTA_AV_LCB_FREE = 0;
inline constexpr uint8_t BTA_AV_LCB_FIND = 1;
