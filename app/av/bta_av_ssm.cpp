// The AV stream state machine: one instance per registered stream endpoint,
// table-driven (one row table per state, two actions and the next state per
// event), and the translation of the AVDTP events of a stream's endpoints
// into stream messages.
#include <cstring>

#include "app/av/bta_av_int.h"
#include "main/trace.h"

namespace {

// Action indexes of bta_av_a2d_action.
enum : uint8_t {
  // Drives each stream from AVDTP events and user requests through constant tables. A stream
  // callback enters bta_av_proc_stream_evt, which copies the event into a message of its own and
  // posts it; bta_av_ssm_execute later picks the row for the current state and event, stores the
  // next state and then runs up to two actions from the block's own action table. The names below
  // are indexes into that table, so their order must match it. The shared state is the block array
  // in bta_av_cb, which the callbacks index by stream number.
  DO_DISC_A2D, CLEANUP, FREE_SDB, CONFIG_IND, DISCONNECT_REQ, SECURITY_REQ, SECURITY_RSP, SETCONFIG_RSP,
  ST_RC_TIMER, STR_OPENED, SECURITY_IND, SECURITY_CFM, DO_CLOSE, CONNECT_REQ, SDP_FAILED, DISC_RESULTS,
  DISC_RES_AS_ACP, OPEN_FAILED, GETCAP_RESULTS, SETCONFIG_REJ, DISCOVER_REQ, CONN_FAILED, DO_START,
  STR_STOPPED, RECONFIG, DATA_PATH, START_OK, START_FAILED, STR_CLOSED, CLR_CONG, SUSPEND_CFM, RCFG_STR_OK,
  RCFG_FAILED, RCFG_CONNECT, RCFG_DISCNTD, SUSPEND_CONT, RCFG_CFM, RCFG_OPEN, SECURITY_REJ, OPEN_RC,
  CHK_2ND_START, SAVE_CAPS, SET_USE_RC, CCO_CLOSE, SWITCH_ROLE, ROLE_RES, DELAY_CO, OPEN_AT_INC,
  // Marks an empty action slot, which bta_av_ssm_execute skips instead of indexing the action
  // table.
  NONE = BTA_AV_SIGNORE,
};
// This checks the count alone. Two names swapped in the enum still compile and would run the wrong
// actions.
static_assert(OPEN_AT_INC + 1 == BTA_AV_NUM_SACTIONS);

// These values serve both as the next state of a row and as the index into bta_av_sst_tbl.
constexpr uint8_t INIT = BTA_AV_INIT_SST, INC = BTA_AV_INCOMING_SST, OPNG = BTA_AV_OPENING_SST,
                  OPEN = BTA_AV_OPEN_SST, RCFG = BTA_AV_RCFG_SST, CLSG = BTA_AV_CLOSING_SST;

using tBTA_AV_SST_TBL = tBTA_AV_SST_ROW[BTA_AV_NUM_SSM_EVTS];

// Rows in event order 0x1209 .. 0x122A.
constexpr tBTA_AV_SST_TBL bta_av_sst_init = {
    {DO_DISC_A2D, NONE, OPNG},  // open request
    {CLEANUP, NONE, INIT},      // close request
    {NONE, NONE, INIT},         // start request
    {NONE, NONE, INIT},         // stop request
    {NONE, NONE, INIT},         // reconfigure request
    {NONE, NONE, INIT},         // protect request
    {NONE, NONE, INIT},         // protect response
    {NONE, NONE, INIT},         // remote-control open request
    {NONE, NONE, INIT},         // source data ready
    {NONE, NONE, INIT},         // set-configuration accepted
    {NONE, NONE, INIT},         // set-configuration rejected
    {FREE_SDB, NONE, INIT},     // A2DP record found
    {FREE_SDB, NONE, INIT},     // A2DP record not found
    {NONE, NONE, INIT},         // discover confirmed
    {NONE, NONE, INIT},         // discover failed
    {NONE, NONE, INIT},         // capabilities confirmed
    {NONE, NONE, INIT},         // capabilities failed
    {NONE, NONE, INIT},         // stream opened
    {NONE, NONE, INIT},         // open failed
    {NONE, NONE, INIT},         // stream started
    {NONE, NONE, INIT},         // start failed
    {NONE, NONE, INIT},         // stream closed
    {SETCONFIG_REJ, NONE, INIT},  // configuration indicated
    {NONE, NONE, INIT},         // security indicated
    {NONE, NONE, INIT},         // security confirmed
    {NONE, NONE, INIT},         // write confirmed
    {NONE, NONE, INIT},         // stream suspended
    {NONE, NONE, INIT},         // reconfigure confirmed
    {NONE, NONE, INIT},         // stream timer
    {NONE, NONE, INIT},         // signalling connected
    {NONE, NONE, INIT},         // signalling disconnected
    {NONE, NONE, INIT},         // role changed
    {NONE, NONE, INIT},         // delay report
    {NONE, NONE, INC},          // incoming signalling
};

// Rows follow the event order of bta_av_sst_init. Here the peer leads: an accepted configuration
// is answered and the stream waits in INCOMING for the open event, while a rejected one is
// answered, cleaned up and returned to INIT. When the stream or the signalling channel goes away,
// CCO_CLOSE runs before CLEANUP.
constexpr tBTA_AV_SST_TBL bta_av_sst_incoming = {
    {OPEN_AT_INC, NONE, INC},
    {CCO_CLOSE, DISCONNECT_REQ, CLSG},
    {NONE, NONE, INC},
    {NONE, NONE, INC},
    {NONE, NONE, INC},
    {SECURITY_REQ, NONE, INC},
    {SECURITY_RSP, NONE, INC},
    {NONE, NONE, INC},
    {NONE, NONE, INC},
    {SETCONFIG_RSP, ST_RC_TIMER, INC},
    {SETCONFIG_RSP, CLEANUP, INIT},
    {FREE_SDB, NONE, INC},
    {FREE_SDB, NONE, INC},
    {DISC_RES_AS_ACP, NONE, INC},
    {NONE, NONE, INC},
    {SAVE_CAPS, NONE, INC},
    {NONE, NONE, INC},
    {STR_OPENED, NONE, OPEN},
    {NONE, NONE, INC},
    {NONE, NONE, INC},
    {NONE, NONE, INC},
    {CCO_CLOSE, CLEANUP, INIT},
    {CONFIG_IND, NONE, INC},
    {SECURITY_IND, NONE, INC},
    {SECURITY_CFM, NONE, INC},
    {NONE, NONE, INC},
    {NONE, NONE, INC},
    {NONE, NONE, INC},
    {NONE, NONE, INC},
    {NONE, NONE, INC},
    {CCO_CLOSE, CLEANUP, INIT},
    {NONE, NONE, INC},
    {DELAY_CO, NONE, INC},
    {NONE, NONE, INC},
};

// The usual path is record found, CONNECT_REQ, signalling connected, DISCOVER_REQ, DISC_RESULTS,
// GETCAP_RESULTS, stream opened. A failed record search or a lost signalling channel leads
// straight to INIT, but failures of discovery, capabilities or open go through CLOSING, which
// leaves for INIT when the channel disconnects. A configuration from the peer during this turns
// the stream over to INCOMING.
constexpr tBTA_AV_SST_TBL bta_av_sst_opening = {
    {DO_DISC_A2D, NONE, OPNG},
    {DO_CLOSE, NONE, CLSG},
    {NONE, NONE, OPNG},
    {NONE, NONE, OPNG},
    {NONE, NONE, OPNG},
    {SECURITY_REQ, NONE, OPNG},
    {SECURITY_RSP, NONE, OPNG},
    {NONE, NONE, OPNG},
    {NONE, NONE, OPNG},
    {NONE, NONE, OPNG},
    {NONE, NONE, OPNG},
    {CONNECT_REQ, NONE, OPNG},
    {SDP_FAILED, NONE, INIT},
    {DISC_RESULTS, NONE, OPNG},
    {OPEN_FAILED, NONE, CLSG},
    {GETCAP_RESULTS, NONE, OPNG},
    {OPEN_FAILED, NONE, CLSG},
    {ST_RC_TIMER, STR_OPENED, OPEN},
    {OPEN_FAILED, NONE, CLSG},
    {NONE, NONE, OPNG},
    {NONE, NONE, OPNG},
    {NONE, NONE, OPNG},
    {CONFIG_IND, NONE, INC},
    {SECURITY_IND, NONE, OPNG},
    {SECURITY_CFM, NONE, OPNG},
    {NONE, NONE, OPNG},
    {NONE, NONE, OPNG},
    {NONE, NONE, OPNG},
    {SWITCH_ROLE, NONE, OPNG},
    {DISCOVER_REQ, NONE, OPNG},
    {CONN_FAILED, NONE, INIT},
    {NONE, NONE, OPNG},
    {DELAY_CO, NONE, OPNG},
    {NONE, NONE, OPNG},
};

// Started and suspended streams share this state, since the start, stop and suspend rows all stay
// in OPEN; the table alone does not tell whether media is flowing. Source data ready and write
// confirmed both run DATA_PATH, the latter after CLR_CONG.
constexpr tBTA_AV_SST_TBL bta_av_sst_open = {
    {NONE, NONE, OPEN},
    {DO_CLOSE, NONE, CLSG},
    {DO_START, NONE, OPEN},
    {STR_STOPPED, NONE, OPEN},
    {RECONFIG, NONE, RCFG},
    {SECURITY_REQ, NONE, OPEN},
    {SECURITY_RSP, NONE, OPEN},
    {SET_USE_RC, OPEN_RC, OPEN},
    {DATA_PATH, NONE, OPEN},
    {NONE, NONE, OPEN},
    {NONE, NONE, OPEN},
    {FREE_SDB, NONE, OPEN},
    {FREE_SDB, NONE, OPEN},
    {NONE, NONE, OPEN},
    {NONE, NONE, OPEN},
    {SAVE_CAPS, NONE, OPEN},
    {NONE, NONE, OPEN},
    {NONE, NONE, OPEN},
    {NONE, NONE, OPEN},
    {START_OK, NONE, OPEN},
    {START_FAILED, NONE, OPEN},
    {STR_CLOSED, NONE, INIT},
    {SETCONFIG_REJ, NONE, OPEN},
    {SECURITY_IND, NONE, OPEN},
    {SECURITY_CFM, NONE, OPEN},
    {CLR_CONG, DATA_PATH, OPEN},
    {SUSPEND_CFM, NONE, OPEN},
    {NONE, NONE, OPEN},
    {OPEN_RC, CHK_2ND_START, OPEN},
    {NONE, NONE, OPEN},
    {STR_CLOSED, NONE, INIT},
    {ROLE_RES, NONE, OPEN},
    {DELAY_CO, NONE, OPEN},
    {NONE, NONE, OPEN},
};

// Unlike in OPEN, a closed stream or a lost signalling channel does not leave this state, because
// reconfiguring may close and reconnect: those rows run RCFG_CONNECT and RCFG_DISCNTD and stay.
// The state ends in OPEN when the stream opens again, in CLOSING on a close request, and in INIT
// when discovery or capabilities fail. Start, stop and source data events are ignored meanwhile.
constexpr tBTA_AV_SST_TBL bta_av_sst_rcfg = {
    {NONE, NONE, RCFG},
    {DISCONNECT_REQ, NONE, CLSG},
    {NONE, NONE, RCFG},
    {NONE, NONE, RCFG},
    {NONE, NONE, RCFG},
    {NONE, NONE, RCFG},
    {NONE, NONE, RCFG},
    {NONE, NONE, RCFG},
    {NONE, NONE, RCFG},
    {NONE, NONE, RCFG},
    {NONE, NONE, RCFG},
    {FREE_SDB, NONE, RCFG},
    {FREE_SDB, NONE, RCFG},
    {DISC_RESULTS, NONE, RCFG},
    {STR_CLOSED, NONE, INIT},
    {GETCAP_RESULTS, NONE, RCFG},
    {STR_CLOSED, NONE, INIT},
    {RCFG_STR_OK, NONE, OPEN},
    {RCFG_FAILED, NONE, RCFG},
    {NONE, NONE, RCFG},
    {NONE, NONE, RCFG},
    {RCFG_CONNECT, NONE, RCFG},
    {SETCONFIG_REJ, NONE, RCFG},
    {NONE, NONE, RCFG},
    {NONE, NONE, RCFG},
    {NONE, NONE, RCFG},
    {SUSPEND_CONT, NONE, RCFG},
    {RCFG_CFM, NONE, RCFG},
    {NONE, NONE, RCFG},
    {RCFG_OPEN, NONE, RCFG},
    {RCFG_DISCNTD, NONE, RCFG},
    {NONE, NONE, RCFG},
    {DELAY_CO, NONE, RCFG},
    {NONE, NONE, RCFG},
};

// Late results of an abandoned open are undone here: a stream that still opens gets DO_CLOSE, and
// a record search ends through SDP_FAILED even when the record was found. A closed stream only
// triggers DISCONNECT_REQ; INIT follows when the signalling channel reports its disconnect.
constexpr tBTA_AV_SST_TBL bta_av_sst_closing = {
    {NONE, NONE, CLSG},
    {DISCONNECT_REQ, NONE, CLSG},
    {NONE, NONE, CLSG},
    {NONE, NONE, CLSG},
    {NONE, NONE, CLSG},
    {NONE, NONE, CLSG},
    {NONE, NONE, CLSG},
    {NONE, NONE, CLSG},
    {NONE, NONE, CLSG},
    {NONE, NONE, CLSG},
    {NONE, NONE, CLSG},
    {SDP_FAILED, NONE, INIT},
    {SDP_FAILED, NONE, INIT},
    {NONE, NONE, CLSG},
    {NONE, NONE, CLSG},
    {NONE, NONE, CLSG},
    {NONE, NONE, CLSG},
    {DO_CLOSE, NONE, CLSG},
    {DISCONNECT_REQ, NONE, CLSG},
    {NONE, NONE, CLSG},
    {NONE, NONE, CLSG},
    {DISCONNECT_REQ, NONE, CLSG},
    {SETCONFIG_REJ, NONE, CLSG},
    {SECURITY_REJ, NONE, CLSG},
    {NONE, NONE, CLSG},
    {NONE, NONE, CLSG},
    {NONE, NONE, CLSG},
    {NONE, NONE, CLSG},
    {NONE, NONE, CLSG},
    {NONE, NONE, CLSG},
    {STR_CLOSED, NONE, INIT},
    {NONE, NONE, CLSG},
    {NONE, NONE, CLSG},
    {NONE, NONE, CLSG},
};

// The order must follow the numeric state values, because the state is used directly as the index.
constexpr const tBTA_AV_SST_TBL* bta_av_sst_tbl[BTA_AV_NUM_SST] = {
    &bta_av_sst_init, &bta_av_sst_incoming, &bta_av_sst_opening,
    &bta_av_sst_open, &bta_av_sst_rcfg,     &bta_av_sst_closing,
};

// AVDTP event -> stream event, when the event reports no error and when it does (0: nothing posted).
constexpr uint16_t bta_av_stream_evt_ok[] = {
    BTA_AV_STR_DISC_OK_EVT,      BTA_AV_STR_GETCAP_OK_EVT,   BTA_AV_STR_OPEN_OK_EVT,       BTA_AV_STR_OPEN_OK_EVT,
    BTA_AV_STR_CONFIG_IND_EVT,   BTA_AV_STR_START_OK_EVT,    BTA_AV_STR_START_OK_EVT,      BTA_AV_STR_SUSPEND_CFM_EVT,
    BTA_AV_STR_SUSPEND_CFM_EVT,  BTA_AV_STR_CLOSE_EVT,       BTA_AV_STR_CLOSE_EVT,         BTA_AV_STR_RECONFIG_CFM_EVT,
    0,                           BTA_AV_STR_SECURITY_CFM_EVT, BTA_AV_STR_SECURITY_IND_EVT, BTA_AV_STR_WRITE_CFM_EVT,
    BTA_AV_AVDT_CONNECT_EVT,     BTA_AV_AVDT_DISCONNECT_EVT, BTA_AV_AVDT_RPT_CONN_EVT,     BTA_AV_AVDT_RPT_CONN_EVT,
    BTA_AV_AVDT_DELAY_RPT_EVT,   0,
};
// Differs from the table above in four entries: discovery, capabilities, and the first of the two
// open and of the two start entries. Other failed events post the same stream event as successful
// ones, so an action that cares must look at err_code in the copied message.
constexpr uint16_t bta_av_stream_evt_fail[] = {
    BTA_AV_STR_DISC_FAIL_EVT,    BTA_AV_STR_GETCAP_FAIL_EVT, BTA_AV_STR_OPEN_FAIL_EVT,     BTA_AV_STR_OPEN_OK_EVT,
    BTA_AV_STR_CONFIG_IND_EVT,   BTA_AV_STR_START_FAIL_EVT,  BTA_AV_STR_START_OK_EVT,      BTA_AV_STR_SUSPEND_CFM_EVT,
    BTA_AV_STR_SUSPEND_CFM_EVT,  BTA_AV_STR_CLOSE_EVT,       BTA_AV_STR_CLOSE_EVT,         BTA_AV_STR_RECONFIG_CFM_EVT,
    0,                           BTA_AV_STR_SECURITY_CFM_EVT, BTA_AV_STR_SECURITY_IND_EVT, BTA_AV_STR_WRITE_CFM_EVT,
    BTA_AV_AVDT_CONNECT_EVT,     BTA_AV_AVDT_DISCONNECT_EVT, BTA_AV_AVDT_RPT_CONN_EVT,     BTA_AV_AVDT_RPT_CONN_EVT,
    BTA_AV_AVDT_DELAY_RPT_EVT,   0,
};
// Ties the length to the highest event that bta_av_proc_stream_evt lets through, so its single
// range test keeps the lookup inside the table.
static_assert(sizeof(bta_av_stream_evt_ok) / sizeof(bta_av_stream_evt_ok[0]) == AVDT_EVT_DELAY_REPORT_CFM + 1);
// Equal lengths let that same range test cover the failure table too.
static_assert(sizeof(bta_av_stream_evt_fail) == sizeof(bta_av_stream_evt_ok));

constexpr const char* kStateNames[BTA_AV_NUM_SST] = {"INIT", "INCOMING", "OPENING", "OPEN", "RCFG", "CLOSING"};

// Indexed by the distance from BTA_AV_EVT_BASE, and wider than the state machine's range:
// API_OPEN, the first stream event, is at index 9 and ACP_CONNECT, the last, at index 42.
constexpr const char* kEventNames[] = {
    "API_DISABLE",   "API_REMOTE_CMD", "API_VENDOR_CMD", "API_VENDOR_RSP", "API_META_RSP",   "API_RC_CLOSE",
    "AVRC_OPEN",     "AVRC_MSG",       "AVRC_NONE",      "API_OPEN",       "API_CLOSE",      "AP_START",
    "AP_STOP",       "API_RECONFIG",   "API_PROTECT_REQ", "API_PROTECT_RSP", "API_RC_OPEN",  "SRC_DATA_READY",
    "CI_SETCONFIG_OK", "CI_SETCONFIG_FAIL", "SDP_DISC_OK", "SDP_DISC_FAIL", "STR_DISC_OK",  "STR_DISC_FAIL",
    "STR_GETCAP_OK", "STR_GETCAP_FAIL", "STR_OPEN_OK",   "STR_OPEN_FAIL",  "STR_START_OK",   "STR_START_FAIL",
    "STR_CLOSE",     "STR_CONFIG_IND", "STR_SECURITY_IND", "STR_SECURITY_CFM", "STR_WRITE_CFM", "STR_SUSPEND_CFM",
    "STR_RECONFIG_CFM", "AVRC_TIMER",  "AVDT_CONNECT",   "AVDT_DISCONNECT", "ROLE_CHANGE",   "AVDT_DELAY_RPT",
    "ACP_CONNECT",   "API_ENABLE",     "API_REGISTER",   "API_DEREGISTER", "API_DISCONNECT", "CI_SRC_DATA_READY",
    "SIG_CHG",       "SIG_TIMER",      "SDP_AVRC_DISC",  "AVRC_CLOSE",     "CONN_CHG",       "DEREG_COMP",
    "AVDT_RPT_CONN", "API_START",      "API_STOP",
};
// Catches a missing or extra name but not a wrong order, which would make the traces name the
// wrong event.
static_assert(sizeof(kEventNames) / sizeof(kEventNames[0]) == BTA_AV_LAST_EVT - BTA_AV_EVT_BASE + 1);

}  // namespace

// The AVDTP callback signature carries no stream number, so each stream needs a function of its
// own. Entry i must report index i, the same index as in bta_av_cb.p_scb.
const avdt_ctrl_cback bta_av_dt_cback[BTA_AV_NUM_STRS] = {bta_av_stream0_cback, bta_av_stream1_cback};

const char* bta_av_sst_name(uint8_t state) { return state < BTA_AV_NUM_SST ? kStateNames[state] : "unknown"; }

const char* bta_av_evt_name(uint16_t event) {
  if (event < BTA_AV_EVT_BASE || event > BTA_AV_LAST_EVT) return "unknown";
  return kEventNames[event - BTA_AV_EVT_BASE];
}

// Looks up a transition without running it. Out-of-range input yields a row that does nothing and
// keeps the given state. The move to INCOMING that bta_av_ssm_execute may make before its lookup
// is not reflected here.
tBTA_AV_SST_ROW bta_av_sst_row(uint8_t state, uint16_t event) {
  if (state >= BTA_AV_NUM_SST || event < BTA_AV_FIRST_SSM_EVT || event > BTA_AV_LAST_SSM_EVT) {
    return {BTA_AV_SIGNORE, BTA_AV_SIGNORE, state};
  }
  return (*bta_av_sst_tbl[state])[event - BTA_AV_FIRST_SSM_EVT];
}

// Runs one event to completion on one block. p_data is handed to the actions as it is, and the
// only use made of it here is the address test for a configuration indication.
void bta_av_ssm_execute(tBTA_AV_SCB* p_scb, uint16_t event, tBTA_AV_DATA* p_data) {
  if (p_scb == nullptr) {
    APPL_TRACE_DEBUG("AV channel not registered");
    return;
  }
  // Both values index tables below, so anything outside them is dropped without a trace or a state
  // change.
  if (event < BTA_AV_FIRST_SSM_EVT || event > BTA_AV_LAST_SSM_EVT || p_scb->state >= BTA_AV_NUM_SST) return;
  // The peer configures the endpoint it chose: the incoming state moves to
  // that stream from the one the signalling connection put into it.
  if (event == BTA_AV_STR_CONFIG_IND_EVT && p_scb->state == BTA_AV_INIT_SST) {
    for (tBTA_AV_SCB* p_other : bta_av_cb.p_scb) {
      if (p_other != nullptr && p_other->state == BTA_AV_INCOMING_SST) {
        // The two states are exchanged directly, with no action run for either stream. It has to
        // happen before the row lookup, because the INIT row for this event would reject the
        // configuration while the INCOMING row runs CONFIG_IND.
        p_other->state = BTA_AV_INIT_SST;
        p_scb->state = BTA_AV_INCOMING_SST;
        break;
      }
    }
    // A peer whose earlier configuration was refused configures again over
    // the signalling channel it still holds: the free stream takes it as
    // the channel's opening would have.
    if (p_scb->state == BTA_AV_INIT_SST && p_data != nullptr &&
        bta_av_find_lcb(p_data->str_msg.bd_addr, BTA_AV_LCB_FIND) != nullptr) {
      p_scb->state = BTA_AV_INCOMING_SST;
    }
  }
  // The row is chosen only now, after a possible move to INCOMING. The configuration indication,
  // for example, is 22 events past the first and so selects the 23rd row.
  const tBTA_AV_SST_ROW row = (*bta_av_sst_tbl[p_scb->state])[event - BTA_AV_FIRST_SSM_EVT];
  APPL_TRACE_EVENT("AV Sevent(0x%x)=0x%x(%s) state=%d(%s) -> %s", p_scb->hndl, event, bta_av_evt_name(event),
                   p_scb->state, bta_av_sst_name(p_scb->state), bta_av_sst_name(row.next));
  // Stored before the actions run, so an action that reads the state sees the new one, and one
  // that changes it is not overwritten afterwards.
  p_scb->state = row.next;
  // An action may free the block (a finished deregistration): the second
  // action then does not run on it.
  const tBTA_AV_ACT* p_act = p_scb->p_act_tbl;
  // Read in advance because p_scb may no longer be valid after the first action. The later check
  // compares the pointer with the array slot and does not dereference it.
  const uint8_t idx = p_scb->hdi;
  if (row.act1 != BTA_AV_SIGNORE) p_act[row.act1](p_scb, p_data);
  if (row.act2 != BTA_AV_SIGNORE && bta_av_cb.p_scb[idx] == p_scb) p_act[row.act2](p_scb, p_data);
}

// This and the next two queries answer false for a null block, so the result of a lookup can be
// passed unchecked.
BOOLEAN bta_av_is_rcfg_sst(tBTA_AV_SCB* p_scb) { return p_scb != nullptr && p_scb->state == BTA_AV_RCFG_SST; }
BOOLEAN bta_av_is_scb_opening(tBTA_AV_SCB* p_scb) { return p_scb != nullptr && p_scb->state == BTA_AV_OPENING_SST; }
BOOLEAN bta_av_is_scb_incoming(tBTA_AV_SCB* p_scb) {
  return p_scb != nullptr && p_scb->state == BTA_AV_INCOMING_SST;
}
// Forces the state without running any action, so releasing what the stream holds stays with the
// caller.
void bta_av_set_scb_sst_init(tBTA_AV_SCB* p_scb) {
  if (p_scb != nullptr) p_scb->state = BTA_AV_INIT_SST;
}

// Turns an AVDTP callback into a queued stream message, then passes the event on to
// bta_av_conn_cback. The second step does not depend on the first: it also runs when the stream is
// not registered, the event maps to nothing or no buffer is available.
void bta_av_proc_stream_evt(uint8_t handle, const uint8_t* bd_addr, uint8_t event, avdt_ctrl* p_data, int index) {
  uint16_t sec_len = 0;
  tBTA_AV_SCB* p_scb = (index >= 0 && index < BTA_AV_NUM_STRS) ? bta_av_cb.p_scb[index] : nullptr;
  // A security confirmation is read for data only when it reports no error. Both security events
  // are read through the security_ind member.
  if (p_data && (event == AVDT_EVT_SECURITY_IND || (event == AVDT_EVT_SECURITY_CFM && p_data->hdr.err_code == 0))) {
    sec_len = p_data->security_ind.len;
    // A length without a data pointer counts as no data, and longer data is cut to
    // BTA_AV_MAX_SEC_DATA so that the buffer size stays bounded.
    if (p_data->security_ind.p_data == nullptr) sec_len = 0;
    if (sec_len > BTA_AV_MAX_SEC_DATA) sec_len = BTA_AV_MAX_SEC_DATA;
  }
  if (p_scb != nullptr && event <= AVDT_EVT_DELAY_REPORT_CFM) {
    // An event without data cannot carry an error, so it counts as a success.
    const bool ok = p_data == nullptr || p_data->hdr.err_code == 0;
    const uint16_t str_evt = ok ? bta_av_stream_evt_ok[event] : bta_av_stream_evt_fail[event];
    if (str_evt != 0) {
      // The security bytes sit directly behind the message in the same buffer, so one allocation
      // holds both and they are released together.
      auto* p_msg = static_cast<tBTA_AV_STR_MSG*>(GKI_getbuf(static_cast<uint16_t>(sizeof(tBTA_AV_STR_MSG) + sec_len)));
      if (p_msg != nullptr) {
        std::memset(p_msg, 0, sizeof(*p_msg));
        p_msg->hdr.event = str_evt;
        p_msg->hdr.layer_specific = p_scb->hndl;
        if (p_data) {
          if (event == AVDT_EVT_CONFIG_IND && p_data->config_ind.p_cfg) {
            // The configuration is copied by value because the message is handled after this
            // callback has returned.
            p_msg->cfg = *p_data->config_ind.p_cfg;
          }
          p_msg->msg = *p_data;
          // Must follow the copy of the whole event, which would put the caller's pointer back.
          // The pointer is set even when the caller gave no configuration, and then leads to the
          // zeroed cfg.
          if (event == AVDT_EVT_CONFIG_IND) p_msg->msg.config_ind.p_cfg = &p_msg->cfg;
          if (sec_len) {
            auto* p_copy = reinterpret_cast<uint8_t*>(p_msg + 1);
            std::memcpy(p_copy, p_data->security_ind.p_data, sec_len);
            // As with the configuration, pointer and length are replaced after the copy, so that
            // they describe the private and possibly shortened bytes.
            p_msg->msg.security_ind.p_data = p_copy;
            p_msg->msg.security_ind.len = sec_len;
          } else if (event == AVDT_EVT_SECURITY_IND || event == AVDT_EVT_SECURITY_CFM) {
            // Clears the copied pointer when no bytes were taken, so the message does not keep an
            // address owned by the caller.
            p_msg->msg.security_ind.p_data = nullptr;
            p_msg->msg.security_ind.len = 0;
          }
          // Pointers into AVDTP's records do not outlive the call.
          if (event == AVDT_EVT_GETCAP_CFM || event == AVDT_EVT_RECONFIG_CFM) p_msg->msg.getcap_cfm.p_cfg = nullptr;
          if (event == AVDT_EVT_DISCOVER_CFM) p_msg->msg.discover_cfm.p_sep_info = nullptr;
        }
        // Without an address the field keeps the zeros from the memset.
        if (bd_addr) bdcpy(p_msg->bd_addr, bd_addr);
        p_msg->handle = handle;
        p_msg->avdt_event = event;
        // More than one AVDTP event is posted as BTA_AV_STR_SUSPEND_CFM_EVT; this flag singles out
        // the confirmation of a suspend requested locally.
        p_msg->initiator = event == AVDT_EVT_SUSPEND_CFM ? 1 : 0;
        // Ownership of the buffer passes to the message queue here, so it must not be touched
        // afterwards.
        bta_sys_sendmsg(p_msg);
      }
    }
  }
  // Receives the caller's original data rather than the copy, and runs inside the callback while
  // those pointers are still valid.
  bta_av_conn_cback(handle, bd_addr, event, p_data);
}

// The constant binds this callback to the block in slot 0; a block stored in another slot would
// get the wrong stream's events.
void bta_av_stream0_cback(uint8_t handle, const uint8_t* bd_addr, uint8_t event, avdt_ctrl* p_data) {
  bta_av_proc_stream_evt(handle, bd_addr, event, p_data, 0);
}

// Same binding for slot 1. A further stream would need its own callback and an entry in
// bta_av_dt_cback.
void bta_av_stream1_cback(uint8_t handle, const uint8_t* bd_addr, uint8_t event, avdt_ctrl* p_data) {
  bta_av_proc_stream_evt(handle, bd_addr, event, p_data, 1);
}
