// RFCOMM: frames, the multiplexer per peer, the DLC of each port and the port
// layer's records. One static control block (rfc_cb) holds everything; all of
// it runs in the stack task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"
#include "stack/rfcomm/port_api.h"
#include "stack/rfcomm/rfc_lower.h"

void RFCOMM_Init();
// Multiplexer and port timers (timer types 11 and 12).
void rfcomm_process_timeout(timer_list_ent* p_tle);

inline constexpr uint16_t BT_PSM_RFCOMM = 3;
inline constexpr int MAX_RFC_PORTS = 30;
// Size of the rfc_cb.mcb table, so two multiplexers can exist at a time.
inline constexpr int MAX_BD_CONNECTIONS = 2;
// Server channels run from 1 to 30 and the low bit is the direction, so the highest DLCI is 30 * 2
// + 1 = 61.
inline constexpr int RFCOMM_MAX_DLCI = 61;
// The largest information field that still fits a one-octet length.
inline constexpr uint16_t RFCOMM_DEFAULT_MTU = 127;
// Six octets below RFCOMM_L2CAP_MTU: address, control, two length octets, credit and FCS. Raising
// this value means raising that one too, or a full frame no longer fits the channel.
inline constexpr uint16_t RFCOMM_MAX_MTU = 1685;
// The smallest frame size accepted in a PN message; one below it makes the message invalid.
inline constexpr uint16_t RFCOMM_MIN_MTU = 23;
// The most a 15-bit length field can express.
inline constexpr uint16_t RFCOMM_MAX_N1 = 32767;
inline constexpr uint16_t RFCOMM_MAX_TX_CREDITS = 0xFFFF;  // a peer's grants stop here, never wrap
inline constexpr uint16_t RFCOMM_L2CAP_MTU = 1691;
inline constexpr uint16_t RFCOMM_DEFAULT_PEER_FRAME = 666;
// Source of the buffers for control frames, credit frames and control messages other than TEST,
// whose buffer comes from the caller.
inline constexpr uint8_t RFCOMM_CMD_POOL_ID = GKI_POOL_ID_2;
inline constexpr uint8_t RFCOMM_DATA_POOL_ID = GKI_POOL_ID_3;
inline constexpr uint16_t RFCOMM_CTRL_FRAME_OFFSET = 13;  // frames without information
// A message of up to 127 octets gets a three-octet UIH header in front, which brings the frame to
// 16 - 3 = 13, the same offset as a control frame.
inline constexpr uint16_t RFCOMM_MX_MSG_OFFSET = 16;      // control messages before their UIH header
// Leaves room for the largest headers: 20 less 3 for type and length and 4 for the UIH header is
// again 13.
inline constexpr uint16_t RFCOMM_TEST_OFFSET = 20;
// The longest data header, with a two-octet length and a credit, takes 5 octets, which leaves 18 -
// 5 = 13. A smaller offset would make rfc_send_buf_uih refuse a buffer whose header does not fit.
inline constexpr uint16_t RFCOMM_DATA_OFFSET = 18;        // port data buffers
// L2CAP assigns channel identifiers dynamically from this value up; the ones below are reserved.
inline constexpr uint16_t L2CAP_LCID_FIRST = 0x0040;
inline constexpr int RFC_LCID_MAP_SIZE = 10;

// Frame types (P/F clear) and control octets.
inline constexpr uint8_t RFCOMM_SABME = 0x2F, RFCOMM_UA = 0x63, RFCOMM_DM = 0x0F, RFCOMM_DISC = 0x43,
                         RFCOMM_UIH = 0xEF, RFCOMM_PF = 0x10;
// Control-message types (EA and C/R cleared).
inline constexpr uint8_t RFCOMM_MX_PN = 0x80, RFCOMM_MX_RPN = 0x90, RFCOMM_MX_MSC = 0xE0, RFCOMM_MX_RLS = 0x50,
                         RFCOMM_MX_FCON = 0xA0, RFCOMM_MX_FCOFF = 0x60, RFCOMM_MX_TEST = 0x20,
                         RFCOMM_MX_NSC = 0x10;
// Both values sit in the high nibble of the second PN octet and are compared unshifted with
// rfc_rx_frame::pn_cl.
inline constexpr uint8_t RFCOMM_PN_CL_CREDIT_REQ = 0xF0, RFCOMM_PN_CL_CREDIT_RSP = 0xE0;
// Applied to a received mask, it keeps bits 0 to 6 and 8 to 13 and drops the reserved bits 7, 14
// and 15.
inline constexpr uint16_t RFCOMM_RPN_MASK_ALL = 0x3F7F;
// The flow-control bits appear in the mask eight positions higher than in the parameter octet:
// 0x0C << 8 is 0x0C00 and 0x30 << 8 is 0x3000. Keep these in step with the two constants below.
inline constexpr uint16_t RFCOMM_RPN_MASK_RTR = 0x0C00, RFCOMM_RPN_MASK_RTC = 0x3000;
inline constexpr uint8_t RFCOMM_FC_RTR = 0x0C, RFCOMM_FC_RTC = 0x30;

// Events of both state machines.
enum rfc_event : uint8_t {
  // The first five values are the frame events that rfc_parse_data returns, common to the
  // multiplexer and the DLC machine.
  RFC_EVENT_SABME = 0,
  RFC_EVENT_UA = 1,
  RFC_EVENT_DM = 2,
  RFC_EVENT_DISC = 3,
  RFC_EVENT_UIH = 4,
  RFC_EVENT_TIMEOUT = 5,
  RFC_MX_EVENT_START_REQ = 6,
  RFC_MX_EVENT_START_RSP = 7,
  RFC_MX_EVENT_CLOSE_REQ = 8,
  RFC_MX_EVENT_CONN_CNF = 9,
  RFC_MX_EVENT_CONN_IND = 10,
  RFC_MX_EVENT_CONF_CNF = 11,
  RFC_MX_EVENT_CONF_IND = 12,
  RFC_MX_EVENT_DISC_IND = 14,
  // From here the port events reuse numbers of the multiplexer events: 9, 11, 12 and 14 each have
  // two names. A number has a meaning only together with the machine it is passed to, so one
  // switch cannot list both names.
  RFC_EVENT_OPEN = 9,
  RFC_EVENT_ESTABLISH_RSP = 11,
  RFC_EVENT_CLOSE = 12,
  RFC_EVENT_DATA = 14,
  RFC_EVENT_SEC_COMPLETE = 15,
  // Result of rfc_parse_data for a rejected frame, kept well apart from the numbers above.
  RFC_EVENT_BAD_FRAME = 50,
};

// The numbering differs from rfc_port_state: 5 is connected here but waiting for the answer to a
// DISC there. The fields that store states are plain uint8_t, so the compiler does not catch a
// mix-up.
enum rfc_mx_state : uint8_t {
  RFC_MX_STATE_IDLE = 0,
  RFC_MX_STATE_WAIT_CONN_CNF = 1,
  RFC_MX_STATE_CONFIGURE = 2,
  RFC_MX_STATE_SABME_WAIT_UA = 3,
  RFC_MX_STATE_WAIT_SABME = 4,
  RFC_MX_STATE_CONNECTED = 5,
  RFC_MX_STATE_DISC_WAIT_UA = 6,
};

// State of the DLC itself, separate from port_user_state, which tracks the port as its user sees
// it. A port record has a field for both.
enum rfc_port_state : uint8_t {
  RFC_STATE_CLOSED = 0,
  RFC_STATE_SABME_WAIT_UA = 1,
  RFC_STATE_ORIG_WAIT_SEC_CHECK = 2,
  RFC_STATE_TERM_WAIT_SEC_CHECK = 3,
  RFC_STATE_OPENED = 4,
  RFC_STATE_DISC_WAIT_UA = 5,
};

// Single bits, so that one field can record several outstanding answers at once; set and clear
// them with masks rather than by assignment.
enum rfc_expected_rsp : uint8_t {
  RFC_RSP_PN = 0x01,
  RFC_RSP_RPN_REPLY = 0x02,
  RFC_RSP_RPN = 0x04,
  RFC_RSP_MSC = 0x08,
  RFC_RSP_RLS = 0x10,
};

// Undecided is 0, so a zeroed multiplexer starts without a mode. rfc_parse_data looks for a credit
// octet only once the mode is RFC_FC_CREDIT.
enum rfc_flow_type : uint8_t { RFC_FC_UNDECIDED = 0, RFC_FC_TS710 = 1, RFC_FC_CREDIT = 2 };

enum port_user_state : uint8_t { PORT_STATE_CLOSED = 0, PORT_STATE_OPENING = 1, PORT_STATE_OPENED = 2, PORT_STATE_CLOSING = 3 };

// Bits that can be set together, recording the progress of the control-signal exchange in both
// directions.
inline constexpr uint8_t PORT_CTRL_REQ_SENT = 0x01, PORT_CTRL_REQ_CONFIRMED = 0x02, PORT_CTRL_IND_RECEIVED = 0x04,
                         PORT_CTRL_IND_RESPONDED = 0x08;

// The frame being handled, overwritten by every received frame.
struct rfc_rx_frame {
  // For PN, RPN, MSC and RLS, dlci receives the DLCI named inside the message, which is the one
  // the handlers need. type is stored without the P/F bit, which goes into pf, and credit is 0
  // when the frame had none.
  uint8_t dlci, type, cr, pf, credit;
  // Control message.
  uint8_t mx_dlci, mx_type, mx_cr, mx_ea;
  // PN
  uint8_t pn_frame_type, pn_cl, pn_priority, pn_t1;
  // Within RFCOMM_MIN_MTU and RFCOMM_MAX_N1 by the time a PN handler runs.
  uint16_t pn_n1;
  // pn_k is cut to three bits, so it ranges from 0 to 7.
  uint8_t pn_n2, pn_k;
  // RPN
  uint8_t rpn_is_request, rpn_baud, rpn_data_bits, rpn_stop_bits, rpn_parity, rpn_parity_type, rpn_fc_type,
      rpn_xon, rpn_xoff;
  // Zero for a one-octet request, which proposes no parameters.
  uint16_t rpn_mask;
  // MSC
  uint8_t msc_signals, msc_break_present, msc_break_len;
  // RLS
  uint8_t rls_status;
  // NSC
  uint8_t nsc_ea, nsc_cr, nsc_type;
  // Test
  uint8_t* test_p;
  // Length of the pattern at test_p, at least 1. The pair describes memory inside the received
  // buffer and must not be used after that buffer has been sent or freed.
  uint16_t test_len;
};

struct rfc_port;

struct rfc_mcb {
  timer_list_ent tle;
  // Frames waiting while L2CAP is congested, first in, first out. rfc_check_send_cmd adds and
  // removes them; data frames do not pass through here.
  gki_buf_q cmd_q;
  // Indexed directly by DLCI, hence 62 elements for 0 to 61. Check a DLCI from the peer before
  // using it as an index, since six bits can also hold 62 and 63.
  uint8_t port_inx[RFCOMM_MAX_DLCI + 1];
  BD_ADDR bd_addr;
  // The L2CAP channel on which frames of this multiplexer are written.
  uint16_t lcid;
  uint16_t peer_l2cap_mtu;
  uint8_t state;
  // Decides the C/R bit of sent frames and the one expected in received frames. If it is wrong,
  // SABME, DISC, UA and DM from the peer are all rejected.
  uint8_t is_initiator;
  uint8_t local_cfg_sent;
  uint8_t peer_cfg_rcvd;
  uint8_t restart_required;
  uint8_t peer_ready;
  // An rfc_flow_type. It changes how received data frames are read, so it must agree with what the
  // peer uses.
  uint8_t flow;
  // While set, rfc_check_send_cmd keeps frames in cmd_q. Clearing it sends nothing by itself; that
  // function has to be called again, with a null buffer if there is nothing to add.
  uint8_t l2cap_congested;
  uint8_t is_disc_initiator;
  uint16_t pending_lcid;
  uint8_t pending_id;
  uint8_t collision_retries;  // fresh starts after both sides gave up together
};

struct rfc_port_q {
  gki_buf_q queue;
  uint8_t peer_fc;
  uint8_t user_fc;
  uint32_t queue_size;
};

struct rfc_port {
  uint8_t inx;  // handle
  uint8_t in_use;
  // The user's view of the port; the state of the DLC is in rfc_state below.
  uint8_t state;  // port_user_state
  uint8_t scn;
  uint16_t uuid;
  BD_ADDR bd_addr;
  uint8_t is_server;
  uint8_t dlci;
  uint8_t error;
  uint8_t line_status;
  uint8_t default_signal_state;
  uint16_t mtu;
  uint16_t peer_mtu;
  rfc_port_q tx;
  rfc_port_q rx;
  port_pars user_port_pars;
  port_pars peer_port_pars;
  port_ctrl local_ctrl;
  port_ctrl peer_ctrl;
  uint8_t port_ctrl_state;  // ctrl_state
  uint8_t rx_flag_ev_pending;
  // DLC
  uint8_t rfc_state;
  // A mask of rfc_expected_rsp bits.
  uint8_t expected_rsp;
  rfc_mcb* p_mcb;
  timer_list_ent rfc_tle;
  uint32_t ev_mask;
  port_callback* p_callback;
  port_callback* p_mgmt_callback;
  port_data_callback* p_data_callback;
  // As wide as RFCOMM_MAX_TX_CREDITS, so an addition has to be limited before it is stored here or
  // the count would wrap.
  uint16_t credit_tx;
  uint16_t credit_rx;
  uint16_t credit_rx_max;
  uint16_t credit_rx_low;
  uint16_t rx_buf_critical;
  uint8_t keep_port_handle;
  uint16_t keep_mtu;
  // The user closed the port while it still held written data: the DISC
  // waits until that data has gone out or the drain timer ends.
  uint8_t close_after_tx;
};

struct rfc_cb_t {
  // One record for all peers. Whatever is needed after the current message has been handled must
  // be copied out.
  rfc_rx_frame rx_frame;
  l2c_appl_callbacks reg_info;
  rfc_mcb* p_rfc_lcid_mcb[RFC_LCID_MAP_SIZE];
  uint8_t peer_rx_disabled;  // FCoff received
  uint8_t last_mux;
  uint8_t last_port;
  // Ports and multiplexers live in these fixed tables, so pointers to them stay valid memory for
  // the life of the program, even after an entry has been released and reused.
  rfc_port port[MAX_RFC_PORTS];
  rfc_mcb mcb[MAX_BD_CONNECTIONS];
  // Set by a received PN command and read back when a PN response is built.
  uint8_t last_pn_priority;
};
extern rfc_cb_t rfc_cb;

// Frames (rfc_frames.cpp).
extern const uint8_t rfc_crctable[256];
uint8_t rfc_calc_fcs(uint16_t len, const uint8_t* p);
bool rfc_check_fcs(uint16_t len, const uint8_t* p, uint8_t received_fcs);
void rfc_send_sabme(rfc_mcb* p_mcb, uint8_t dlci);
void rfc_send_ua(rfc_mcb* p_mcb, uint8_t dlci);
// pf sets the final bit of the DM.
void rfc_send_dm(rfc_mcb* p_mcb, uint8_t dlci, bool pf);
void rfc_send_disc(rfc_mcb* p_mcb, uint8_t dlci);
void rfc_send_credit(rfc_mcb* p_mcb, uint8_t dlci, uint8_t credit);
// Takes over p_buf in every case. For a data DLC, set layer_specific to the credits to grant, or
// to 0, before the call; a leftover value would be sent as a grant. Returns 0 if the header and
// FCS do not fit.
uint8_t rfc_send_buf_uih(rfc_mcb* p_mcb, uint8_t dlci, BT_HDR* p_buf);
void rfc_send_pn(rfc_mcb* p_mcb, uint8_t dlci, bool is_command, uint16_t mtu, uint8_t cl, uint8_t k);
void rfc_send_rpn(rfc_mcb* p_mcb, uint8_t dlci, bool is_command, const port_pars* p_pars, uint16_t mask);
void rfc_send_msc(rfc_mcb* p_mcb, uint8_t dlci, bool is_command, const port_ctrl* p_pars);
void rfc_send_rls(rfc_mcb* p_mcb, uint8_t dlci, bool is_command, uint8_t status);
void rfc_send_fcon(rfc_mcb* p_mcb, bool is_command);
void rfc_send_fcoff(rfc_mcb* p_mcb, bool is_command);
void rfc_send_nsc(rfc_mcb* p_mcb);
// p_buf holds the pattern alone and belongs to the callee, which also frees it when it does not
// fit.
void rfc_send_test(rfc_mcb* p_mcb, bool is_command, BT_HDR* p_buf);
void rfc_check_send_cmd(rfc_mcb* p_mcb, BT_HDR* p_buf);
// The caller keeps p_buf, and must free or pass it on after a bad frame too.
uint8_t rfc_parse_data(rfc_mcb* p_mcb, rfc_rx_frame* p_frame, BT_HDR* p_buf);
// p_buf must already be trimmed to the information field, as rfc_parse_data leaves it, and belongs
// to the callee.
void rfc_process_mx_message(rfc_mcb* p_mcb, BT_HDR* p_buf);

// Multiplexer (rfc_mx_fsm.cpp, rfc_l2cap_if.cpp, rfc_utils.cpp).
void rfc_mx_sm_execute(rfc_mcb* p_mcb, uint8_t event, void* p_data);
// Collision: give up our own channel and accept the peer's pending one.
void rfc_mx_become_acceptor(rfc_mcb* p_mcb);
// The collision wait, seconds: 2 to 11, drawn from the system's random source.
uint16_t rfc_collision_wait();
// How often a multiplexer starts afresh when both sides of a collision gave
// up their own channel at the same moment.
inline constexpr uint8_t RFC_COLLISION_RETRIES = 3;
void RFCOMM_StartReq(rfc_mcb* p_mcb);
void RFCOMM_StartRsp(rfc_mcb* p_mcb, uint16_t result);
rfc_mcb* rfc_alloc_multiplexer_channel(const BD_ADDR bd_addr, bool is_initiator);
void rfc_release_multiplexer_channel(rfc_mcb* p_mcb);
void rfc_check_mcb_active(rfc_mcb* p_mcb);
void rfc_save_lcid_mcb(rfc_mcb* p_mcb, uint16_t lcid);
rfc_mcb* rfc_find_lcid_mcb(uint16_t lcid);
void rfc_timer_start(rfc_mcb* p_mcb, uint16_t timeout);
void rfc_timer_stop(rfc_mcb* p_mcb);
void rfc_port_timer_start(rfc_port* p_port, uint16_t timeout);
void rfc_port_timer_stop(rfc_port* p_port);
void rfc_process_fcon(rfc_mcb* p_mcb, bool is_command);
void rfc_process_fcoff(rfc_mcb* p_mcb, bool is_command);
void rfc_process_l2cap_congestion(rfc_mcb* p_mcb, bool is_congested);
void rfcomm_l2cap_if_init();
void RFCOMM_ConnectInd(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id);
void RFCOMM_ConnectCnf(uint16_t lcid, uint16_t result);
void RFCOMM_ConfigInd(uint16_t lcid, l2c_cfg_info* p_cfg);
void RFCOMM_ConfigCnf(uint16_t lcid, l2c_cfg_info* p_cfg);
void RFCOMM_DisconnectInd(uint16_t lcid, BOOLEAN ack_needed);
void RFCOMM_QoSViolationInd(const BD_ADDR bd_addr);
void RFCOMM_BufDataInd(uint16_t lcid, BT_HDR* p_buf);
void RFCOMM_CongestionStatusInd(uint16_t lcid, BOOLEAN is_congested);

// DLC (rfc_port_fsm.cpp).
void rfc_port_sm_execute(rfc_port* p_port, uint8_t event, void* p_data);
// p_frame is &rfc_cb.rx_frame in the calls made by rfc_process_mx_message, and the received buffer
// is already freed by then. The same goes for the RPN, MSC and RLS handlers below.
void rfc_process_pn(rfc_mcb* p_mcb, bool is_command, rfc_rx_frame* p_frame);
// With is_request set, only the DLCI and the zero mask in p_frame belong to this message.
void rfc_process_rpn(rfc_mcb* p_mcb, bool is_command, bool is_request, rfc_rx_frame* p_frame);
void rfc_process_msc(rfc_mcb* p_mcb, bool is_command, rfc_rx_frame* p_frame);
void rfc_process_rls(rfc_mcb* p_mcb, bool is_command, rfc_rx_frame* p_frame);
void rfc_process_nsc(rfc_mcb* p_mcb, rfc_rx_frame* p_frame);
// Receives the buffer trimmed to the returned pattern and becomes responsible for it, as the
// caller does not free it afterwards.
void rfc_process_test_rsp(rfc_mcb* p_mcb, BT_HDR* p_buf);
void rfc_sec_check_complete(const BD_ADDR bd_addr, void* p_ref_data, uint8_t res);
void rfc_inc_credit(rfc_port* p_port, uint8_t credit);
void rfc_dec_credit(rfc_port* p_port);
void rfc_port_closed(rfc_port* p_port);
void RFCOMM_DlcEstablishReq(rfc_mcb* p_mcb, uint8_t dlci, uint16_t mtu);
void RFCOMM_DlcEstablishRsp(rfc_mcb* p_mcb, uint8_t dlci, uint16_t mtu, uint16_t result);
void RFCOMM_DlcReleaseReq(rfc_mcb* p_mcb, uint8_t dlci);
void RFCOMM_DataReq(rfc_mcb* p_mcb, uint8_t dlci, BT_HDR* p_buf);
void RFCOMM_ParNegReq(rfc_mcb* p_mcb, uint8_t dlci, uint16_t mtu);
void RFCOMM_ParNegRsp(rfc_mcb* p_mcb, uint8_t dlci, uint16_t mtu, uint8_t cl, uint8_t k);
void RFCOMM_PortNegReq(rfc_mcb* p_mcb, uint8_t dlci, const port_pars* p_pars);
void RFCOMM_PortNegRsp(rfc_mcb* p_mcb, uint8_t dlci, const port_pars* p_pars, uint16_t param_mask);
void RFCOMM_ControlReq(rfc_mcb* p_mcb, uint8_t dlci, const port_ctrl* p_pars);
void RFCOMM_FlowReq(rfc_mcb* p_mcb, uint8_t dlci, bool enable);
void RFCOMM_LineStatusReq(rfc_mcb* p_mcb, uint8_t dlci, uint8_t status);

// Port layer, link side (port_rfc.cpp).
void PORT_StartInd(rfc_mcb* p_mcb);
void PORT_StartCnf(rfc_mcb* p_mcb, uint16_t result);
void PORT_CloseInd(rfc_mcb* p_mcb);
void PORT_ParNegInd(rfc_mcb* p_mcb, uint8_t dlci, uint16_t mtu, uint8_t cl, uint8_t k);
void PORT_ParNegCnf(rfc_mcb* p_mcb, uint8_t dlci, uint16_t mtu, uint8_t cl, uint8_t k);
void PORT_DlcEstablishInd(rfc_mcb* p_mcb, uint8_t dlci, uint16_t mtu);
void PORT_DlcEstablishCnf(rfc_mcb* p_mcb, uint8_t dlci, uint16_t mtu, uint16_t result);
void PORT_PortNegInd(rfc_mcb* p_mcb, uint8_t dlci, const port_pars* p_pars, uint16_t param_mask);
void PORT_PortNegCnf(rfc_mcb* p_mcb, uint8_t dlci, const port_pars* p_pars, uint16_t result);
void PORT_ControlInd(rfc_mcb* p_mcb, uint8_t dlci, const port_ctrl* p_pars);
void PORT_ControlCnf(rfc_mcb* p_mcb, uint8_t dlci, const port_ctrl* p_pars);
void PORT_LineStatusInd(rfc_mcb* p_mcb, uint8_t dlci, uint8_t line_status);
void PORT_DataInd(rfc_mcb* p_mcb, uint8_t dlci, BT_HDR* p_buf);
void PORT_FlowInd(rfc_mcb* p_mcb, uint8_t dlci, bool enable_data);
void PORT_DlcReleaseInd(rfc_mcb* p_mcb, uint8_t dlci);
void Port_TimeOutCloseMux(rfc_mcb* p_mcb);
void port_rfc_closed(rfc_port* p_port, uint8_t res);
int port_open_continue(rfc_port* p_port);
void port_start_close(rfc_port* p_port);
// A user close that has to wait for queued data: the DISC goes out once the
// transmit queue is empty; call after every send of queued data.
void port_close_if_drained(rfc_port* p_port);
// Seconds a user close waits for its queued data to go out.
inline constexpr uint16_t PORT_CLOSE_DRAIN_TIMEOUT = 5;
void port_start_control(rfc_port* p_port);
void port_start_par_neg(rfc_port* p_port);
void port_flow_control_peer(rfc_port* p_port, bool enable, uint16_t count);
uint32_t port_rfc_send_tx_data(rfc_port* p_port);
uint32_t port_get_signal_changes(rfc_port* p_port, uint8_t old_signals, uint8_t signal);
void port_get_credits(rfc_port* p_port, uint8_t k);

// Port layer utilities (port_utils.cpp).
rfc_port* port_allocate_port(uint8_t dlci, const BD_ADDR bd_addr);
void port_set_defaults(rfc_port* p_port);
void port_select_mtu(rfc_port* p_port);
void port_release_port(rfc_port* p_port);
rfc_mcb* port_find_mcb(const BD_ADDR bd_addr);
rfc_port* port_find_mcb_dlci_port(rfc_mcb* p_mcb, uint8_t dlci);
rfc_port* port_find_dlci_port(uint8_t dlci);
rfc_port* port_find_port(uint8_t dlci, const BD_ADDR bd_addr);
uint32_t port_flow_control_user(rfc_port* p_port);
// Gives the user callback the events its mask asks for.
void port_deliver(rfc_port* p_port, uint32_t events);
extern const port_pars default_port_pars;
