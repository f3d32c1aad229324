// The HID-host module's message handler and its per-device state machine:
// one row table per state, {action, next state}, the next state stored
// before the action runs.
#include <array>
#include <cstring>

#include "app/hh/bta_hh_int.h"
#include "main/trace.h"

// Turns each message of the module into one step of a per-device state machine. bta_hh_hdl_event
// finds the device block by address or by handle, and bta_hh_sm_execute looks up the row for its
// state and the event, stores the next state and runs the action. The blocks, the handle index and
// the application callback all sit in the global control block defined here. An event that matches
// no block is answered with an error or logged, and a data buffer that no action takes is freed.
tBTA_HH_CB bta_hh_cb;

namespace {

using tBTA_HH_ACTION = void (*)(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);

enum : uint8_t {
  BTA_HH_API_DISC_ACT,
  BTA_HH_OPEN_ACT,
  BTA_HH_CLOSE_ACT,
  BTA_HH_DATA_ACT,
  BTA_HH_CTRL_DAT_ACT,
  BTA_HH_HANDSK_ACT,
  BTA_HH_START_SDP,
  BTA_HH_SDP_CMPL,
  BTA_HH_WRITE_DEV_ACT,
  BTA_HH_GET_DSCP_ACT,
  BTA_HH_MAINT_DEV_ACT,
  BTA_HH_OPEN_CMPL_ACT,
  BTA_HH_NUM_ACTIONS,
};
// One past the last action, so it can mark a row that runs nothing; it must not be used to index
// bta_hh_action.
constexpr uint8_t kIgnore = BTA_HH_NUM_ACTIONS;

// Indexed by the enum above, so both must keep the same order; two swapped entries would still
// compile but run the wrong action.
constexpr std::array<tBTA_HH_ACTION, BTA_HH_NUM_ACTIONS> bta_hh_action = {
    bta_hh_api_disc_act,  bta_hh_open_act,      bta_hh_close_act,     bta_hh_data_act,
    bta_hh_ctrl_dat_act,  bta_hh_handsk_act,    bta_hh_start_sdp,     bta_hh_sdp_cmpl,
    bta_hh_write_dev_act, bta_hh_get_dscp_act,  bta_hh_maint_dev_act, bta_hh_open_cmpl_act,
};

struct tRow {
  uint8_t action;
  uint8_t next;
};
// The enable, disable and discovery-complete events (12 to 14) have no row. A new per-device event
// must go before them in the enum, with a row added to all three tables.
constexpr uint8_t kNumStmEvents = BTA_HH_FST_NON_STM_EVT;  // events 0..11
using tStateTable = std::array<tRow, kNumStmEvents>;

constexpr uint8_t IDLE = BTA_HH_IDLE_ST;
constexpr uint8_t W4 = BTA_HH_W4_CONN_ST;
constexpr uint8_t CONN = BTA_HH_CONN_ST;

// Rows by event: API open, API close, channel open, channel close,
// interrupt data, control data, handshake, SDP complete, API write, API get
// descriptor, API maintain device, open complete.
constexpr tStateTable bta_hh_st_idle = {{
    {BTA_HH_START_SDP, W4},
    {kIgnore, IDLE},
    {BTA_HH_OPEN_ACT, W4},
    {BTA_HH_CLOSE_ACT, IDLE},
    {kIgnore, IDLE},
    {kIgnore, IDLE},
    {kIgnore, IDLE},
    {kIgnore, IDLE},
    {kIgnore, IDLE},
    {kIgnore, IDLE},
    {BTA_HH_MAINT_DEV_ACT, IDLE},
    {kIgnore, IDLE},
}};
// API close runs no action here but drops the state to idle, where a later SDP-complete or
// open-complete event is ignored.
constexpr tStateTable bta_hh_st_w4_conn = {{
    {kIgnore, W4},
    {kIgnore, IDLE},
    {BTA_HH_OPEN_ACT, W4},
    {BTA_HH_CLOSE_ACT, IDLE},
    {kIgnore, W4},
    {kIgnore, W4},
    {kIgnore, W4},
    {BTA_HH_SDP_CMPL, W4},
    {kIgnore, W4},
    {kIgnore, W4},
    {BTA_HH_MAINT_DEV_ACT, IDLE},
    {BTA_HH_OPEN_CMPL_ACT, CONN},
}};
// API close runs its action but leaves the state connected; the channel-close event makes the move
// to idle.
constexpr tStateTable bta_hh_st_connected = {{
    {kIgnore, CONN},
    {BTA_HH_API_DISC_ACT, CONN},
    {BTA_HH_OPEN_ACT, CONN},
    {BTA_HH_CLOSE_ACT, IDLE},
    {BTA_HH_DATA_ACT, CONN},
    {BTA_HH_CTRL_DAT_ACT, CONN},
    {BTA_HH_HANDSK_ACT, CONN},
    {kIgnore, CONN},
    {BTA_HH_WRITE_DEV_ACT, CONN},
    {BTA_HH_GET_DSCP_ACT, CONN},
    {BTA_HH_MAINT_DEV_ACT, CONN},
    {kIgnore, CONN},
}};

// There is no entry for BTA_HH_NULL_ST (0), so a state is looked up as state - 1: idle (1) is
// entry 0, connected (3) is entry 2.
constexpr std::array<const tStateTable*, 3> bta_hh_st_tbl = {&bta_hh_st_idle, &bta_hh_st_w4_conn,
                                                             &bta_hh_st_connected};

// The buffer an event carries, if any.
BT_HDR* carried_buffer(uint16_t event, tBTA_HH_DATA* p_data) {
  if (p_data == nullptr) return nullptr;
  // p_data is a union, so the event decides which member may be read.
  switch (event) {
    case BTA_HH_INT_DATA_EVT:
    case BTA_HH_INT_CTRL_DATA:
      return p_data->hid_cback.p_data;
    case BTA_HH_API_WRITE_DEV_EVT:
      return p_data->api_sndcmd.p_data;
    default:
      return nullptr;
  }
}

void free_carried(uint16_t event, tBTA_HH_DATA* p_data) {
  BT_HDR* p = carried_buffer(event, p_data);
  if (p != nullptr) GKI_freebuf(p);
}

// The answers for an event that names no device block.
void no_block_answer(uint16_t event, tBTA_HH_DATA* p_data) {
  tBTA_HH cback_data;
  std::memset(&cback_data, 0, sizeof(cback_data));
  const uint8_t handle = static_cast<uint8_t>(p_data->hdr.layer_specific);
  if (bta_hh_cb.p_cback != nullptr) {
    switch (event) {
      case BTA_HH_API_OPEN_EVT:
        bdcpy(cback_data.conn.bda, p_data->api_conn.bd_addr);
        // bta_hh_find_cb leaves an open without a block only when there is neither a matching nor
        // a free one, hence the full-database error.
        cback_data.conn.status = BTA_HH_ERR_DB_FULL;
        cback_data.conn.handle = BTA_HH_INVALID_HANDLE;
        bta_hh_cb.p_cback(BTA_HH_OPEN_EVT, &cback_data);
        return;
      case BTA_HH_API_CLOSE_EVT:
        cback_data.dev_status.status = BTA_HH_ERR_HDL;
        cback_data.dev_status.handle = handle;
        bta_hh_cb.p_cback(BTA_HH_CLOSE_EVT, &cback_data);
        return;
      case BTA_HH_API_WRITE_DEV_EVT: {
        const uint8_t t_type = p_data->api_sndcmd.t_type;
        // This case returns before the free at the end, so the buffer has to go here; the message
        // itself stays readable for the checks below.
        free_carried(event, p_data);
        cback_data.dev_status.status = BTA_HH_ERR_HDL;
        cback_data.dev_status.handle = handle;
        if (t_type >= HID_TRANS_GET_REPORT && t_type <= HID_TRANS_SET_IDLE) {
          // For these requests the transaction type is itself the number of the event that answers
          // it.
          bta_hh_cb.p_cback(t_type, &cback_data);
        } else if (t_type == HID_TRANS_CONTROL && p_data->api_sndcmd.param == BTA_HH_CTRL_VIRTUAL_CABLE_UNPLUG) {
          // An unplug of an unknown handle is answered as the unplug it asked for.
          bta_hh_cb.p_cback(BTA_HH_VC_UNPLUG_EVT, &cback_data);
        } else {
          APPL_TRACE_ERROR("wrong device handle: [%d]", handle);
        }
        return;
      }
      case BTA_HH_API_MAINT_DEV_EVT:
        if (p_data->api_maintdev.sub_event == BTA_HH_ADD_DEV) {
          bdcpy(cback_data.conn.bda, p_data->api_maintdev.bda);
          cback_data.conn.status = BTA_HH_ERR_DB_FULL;
          cback_data.conn.handle = BTA_HH_INVALID_HANDLE;
          bta_hh_cb.p_cback(BTA_HH_ADD_DEV_EVT, &cback_data);
          return;
        }
        if (p_data->api_maintdev.sub_event == BTA_HH_RMV_DEV) {
          cback_data.conn.status = BTA_HH_ERR_HDL;
          cback_data.conn.handle = handle;
          bta_hh_cb.p_cback(BTA_HH_RMV_DEV_EVT, &cback_data);
          return;
        }
        break;
      default:
        break;
    }
  }
  // Reached when no application callback is set or the event has no answer, such as interrupt data
  // for an unknown handle.
  APPL_TRACE_ERROR("wrong device handle: [%d]", handle);
  free_carried(event, p_data);
}

}  // namespace

const char* bta_hh_state_code(uint8_t state) {
  switch (state) {
    case BTA_HH_NULL_ST:
      return "BTA_HH_NULL_ST";
    case BTA_HH_IDLE_ST:
      return "BTA_HH_IDLE_ST";
    case BTA_HH_W4_CONN_ST:
      return "BTA_HH_W4_CONN_ST";
    case BTA_HH_CONN_ST:
      return "BTA_HH_CONN_ST";
    default:
      return "unknown HID Host state";
  }
}

const char* bta_hh_evt_code(uint16_t event) {
  static const char* const names[] = {
      "BTA_HH_API_OPEN_EVT",     "BTA_HH_API_CLOSE_EVT",    "BTA_HH_INT_OPEN_EVT",      "BTA_HH_INT_CLOSE_EVT",
      "BTA_HH_INT_DATA_EVT",     "BTA_HH_INT_CTRL_DATA",    "BTA_HH_INT_HANDSK_EVT",    "BTA_HH_SDP_CMPL_EVT",
      "BTA_HH_API_WRITE_DEV_EVT", "BTA_HH_API_GET_DSCP_EVT", "BTA_HH_API_MAINT_DEV_EVT", "BTA_HH_OPEN_CMPL_EVT",
      "BTA_HH_API_ENABLE_EVT",   "BTA_HH_API_DISABLE_EVT",  "BTA_HH_DISC_CMPL_EVT",
  };
  // The low byte picks the name, so the list must follow the enum: 0x1702 is entry 2,
  // BTA_HH_INT_OPEN_EVT.
  const unsigned n = event & 0xFF;
  return (event >> 8) == BTA_ID_HH && n < sizeof(names) / sizeof(names[0]) ? names[n] : "Unknown HH event code";
}

void bta_hh_sm_execute(tBTA_HH_DEV_CB* p_cb, uint16_t event, tBTA_HH_DATA* p_data) {
  const uint8_t ev = static_cast<uint8_t>(event & 0xFF);
  if (p_cb == nullptr) {
    no_block_answer(event, p_data);
    return;
  }
  // A zeroed block that was not set up has state 0, which would index the table at -1; events from
  // 12 up have no row.
  if (p_cb->state < BTA_HH_IDLE_ST || p_cb->state > BTA_HH_CONN_ST || ev >= kNumStmEvents) {
    APPL_TRACE_ERROR("bta_hh_sm_execute: bad state %d or event 0x%x", p_cb->state, event);
    free_carried(event, p_data);
    return;
  }
  const uint8_t in_state = p_cb->state;
  const tRow row = (*bta_hh_st_tbl[in_state - 1])[ev];
  APPL_TRACE_EVENT("bta_hh_sm_execute: State 0x%02x [%s], Event [%s]", in_state, bta_hh_state_code(in_state),
                   bta_hh_evt_code(event));
  // Stored first because an action may run another event on the same block, such as SDP complete,
  // and that event must see the new state. Storing it afterwards would also overwrite the state
  // the nested event set.
  p_cb->state = row.next;
  if (row.action != kIgnore) {
    // From here the carried buffer is the action's to free; the state machine frees it only for an
    // ignored row.
    bta_hh_action[row.action](p_cb, p_data);
  } else {
    free_carried(event, p_data);
  }
  if (in_state != p_cb->state)
    APPL_TRACE_DEBUG("HH State Change: [%s] -> [%s] after Event [%s]", bta_hh_state_code(in_state),
                     bta_hh_state_code(p_cb->state), bta_hh_evt_code(event));
}

BOOLEAN bta_hh_hdl_event(BT_HDR* p_msg) {
  auto* p_data = reinterpret_cast<tBTA_HH_DATA*>(p_msg);
  switch (p_msg->event) {
    case BTA_HH_API_ENABLE_EVT:
      bta_hh_api_enable(p_data);
      return TRUE;
    case BTA_HH_API_DISABLE_EVT:
      bta_hh_api_disable();
      return TRUE;
    case BTA_HH_DISC_CMPL_EVT:
      bta_hh_disc_cmpl();
      return TRUE;
    default:
      break;
  }
  uint8_t index = BTA_HH_IDX_INVALID;
  // Open and add name the device by address, since it may have no handle yet, and the lookup may
  // claim a free block for it. The other events carry a handle.
  if (p_msg->event == BTA_HH_API_OPEN_EVT ||
      (p_msg->event == BTA_HH_API_MAINT_DEV_EVT && p_data->api_maintdev.sub_event == BTA_HH_ADD_DEV)) {
    const uint8_t* bda =
        p_msg->event == BTA_HH_API_OPEN_EVT ? p_data->api_conn.bd_addr : p_data->api_maintdev.bda;
    index = bta_hh_find_cb(bda);
  } else if (p_msg->layer_specific < BTA_HH_MAX_KNOWN) {
    index = bta_hh_cb.cb_index[p_msg->layer_specific];
  }
  // An unknown handle or a full list ends as a null block, which bta_hh_sm_execute passes to
  // no_block_answer.
  tBTA_HH_DEV_CB* p_cb = index < BTA_HH_MAX_KNOWN ? &bta_hh_cb.kdev[index] : nullptr;
  bta_hh_sm_execute(p_cb, p_msg->event, p_data);
  return TRUE;
}
