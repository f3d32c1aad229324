// The two state machines of device management: the action table of module
// id 1 and the four-state search machine of module id 2, with their control
// blocks.
#include <array>

#include "app/dm/bta_dm_int.h"
#include "app/dm/bta_dm_search_act.h"
#include "main/trace.h"

tBTA_DM_CB bta_dm_cb;
tBTA_DM_SEARCH_CB bta_dm_search_cb;
tBTA_DM_DI_CB bta_dm_di_cb;
std::atomic<uint8_t> bta_dm_disabling{0};

namespace {

using tBTA_DM_ACTION = void (*)(tBTA_DM_MSG* p_data);

// Indexed by the low byte of the event.
constexpr std::array<tBTA_DM_ACTION, BTA_DM_MAX_EVT_NUM> bta_dm_action = {
    bta_dm_enable,                     // 0x00 enable
    bta_dm_disable,                    // 0x01 disable
    bta_dm_set_dev_name,               // 0x02 set local name
    bta_dm_set_visibility,             // 0x03 set visibility
    bta_dm_set_afhchannels,            // 0x04 AFH channels
    bta_dm_reg_wifichannotif,          // 0x05 Wi-Fi channel notification
    bta_dm_signal_strength,            // 0x06 signal strength
    bta_dm_tx_inqpower,                // 0x07 inquiry transmit power
    bta_dm_acl_change,                 // 0x08 ACL change
    bta_dm_add_device,                 // 0x09 add device
    bta_dm_bond,                       // 0x0A bond
    bta_dm_bond_cancel,                // 0x0B bond cancel
    bta_dm_pin_reply,                  // 0x0C PIN reply
    bta_dm_link_policy,                // 0x0D link policy
    bta_dm_auth_reply,                 // 0x0E authorization reply
    bta_dm_pm_btm_status,              // 0x0F power-mode status
    bta_dm_pm_timer,                   // 0x10 power-mode timer
    bta_dm_confirm,                    // 0x11 confirm
    bta_dm_passkey_cancel,             // 0x12 passkey cancel
    bta_dm_enable_test_mode,           // 0x13 enable test mode
    bta_dm_disable_test_mode,          // 0x14 disable test mode
    bta_dm_set_afh_channel_assesment,  // 0x15 AFH channel assessment
};

// Search machine: one row table per state, each cell {first action, second
// action, next state}; BTA_DM_SEARCH_NUM_ACTIONS is none.
enum : uint8_t {
  SEARCH_START,
  SEARCH_CANCEL,
  DISCOVER,
  INQ_CMPL,
  RMT_NAME,
  SDP_RESULT,
  SEARCH_CMPL,
  FREE_SDP_DB,
  DISC_RESULT,
  SEARCH_RESULT,
  QUEUE_SEARCH,
  QUEUE_DISC,
  SEARCH_CLEAR_QUEUE,
  SEARCH_CANCEL_CMPL,
  SEARCH_CANCEL_NOTIFY,
  SEARCH_CANCEL_TRANSAC_CMPL,
  DISC_RMT_NAME,
  DI_DISC,
  BTA_DM_SEARCH_NUM_ACTIONS,
};
constexpr uint8_t kNone = BTA_DM_SEARCH_NUM_ACTIONS;

constexpr std::array<tBTA_DM_ACTION, BTA_DM_SEARCH_NUM_ACTIONS> bta_dm_search_action = {
    bta_dm_search_start,        bta_dm_search_cancel,       bta_dm_discover,
    bta_dm_inq_cmpl,            bta_dm_rmt_name,            bta_dm_sdp_result,
    bta_dm_search_cmpl,         bta_dm_free_sdp_db,         bta_dm_disc_result,
    bta_dm_search_result,       bta_dm_queue_search,        bta_dm_queue_disc,
    bta_dm_search_clear_queue,  bta_dm_search_cancel_cmpl,  bta_dm_search_cancel_notify,
    bta_dm_search_cancel_transac_cmpl, bta_dm_disc_rmt_name, bta_dm_di_disc,
};

struct tSearchCell {
  uint8_t first;
  uint8_t second;
  uint8_t next;
};
using tSearchRow = std::array<tSearchCell, BTA_DM_SEARCH_MAX_EVT_NUM>;
constexpr uint8_t IDLE = BTA_DM_SEARCH_IDLE;
constexpr uint8_t ACTIVE = BTA_DM_SEARCH_ACTIVE;
constexpr uint8_t CANCELLING = BTA_DM_SEARCH_CANCELLING;
constexpr uint8_t DISC = BTA_DM_DISCOVER_ACTIVE;

// Columns: API search, API cancel, API discover, inquiry complete, remote
// name, SDP result, search complete, discovery result, API DI discover.
constexpr std::array<tSearchRow, 4> bta_dm_search_st_tbl = {{
    // IDLE
    {{{SEARCH_START, kNone, ACTIVE},
      {SEARCH_CANCEL_NOTIFY, kNone, IDLE},
      {DISCOVER, kNone, DISC},
      {kNone, kNone, IDLE},
      {kNone, kNone, IDLE},
      {FREE_SDP_DB, kNone, IDLE},
      {kNone, kNone, IDLE},
      {kNone, kNone, IDLE},
      {DI_DISC, kNone, ACTIVE}}},
    // SEARCH_ACTIVE
    {{{kNone, kNone, ACTIVE},
      {SEARCH_CANCEL, kNone, CANCELLING},
      {kNone, kNone, ACTIVE},
      {INQ_CMPL, kNone, ACTIVE},
      {RMT_NAME, kNone, ACTIVE},
      {SDP_RESULT, kNone, ACTIVE},
      {SEARCH_CMPL, kNone, IDLE},
      {SEARCH_RESULT, kNone, ACTIVE},
      {kNone, kNone, ACTIVE}}},
    // SEARCH_CANCELLING
    {{{QUEUE_SEARCH, kNone, CANCELLING},
      {SEARCH_CLEAR_QUEUE, SEARCH_CANCEL_NOTIFY, CANCELLING},
      {QUEUE_DISC, kNone, CANCELLING},
      {SEARCH_CANCEL_CMPL, kNone, IDLE},
      {SEARCH_CANCEL_TRANSAC_CMPL, SEARCH_CANCEL_CMPL, IDLE},
      {SEARCH_CANCEL_TRANSAC_CMPL, SEARCH_CANCEL_CMPL, IDLE},
      {SEARCH_CANCEL_CMPL, kNone, IDLE},
      {SEARCH_CANCEL_CMPL, kNone, IDLE},
      {kNone, kNone, CANCELLING}}},
    // DISC_ACTIVE
    {{{kNone, kNone, DISC},
      {SEARCH_CANCEL_NOTIFY, kNone, DISC},
      {kNone, kNone, DISC},
      {kNone, kNone, DISC},
      {DISC_RMT_NAME, kNone, DISC},
      {SDP_RESULT, kNone, DISC},
      {SEARCH_CMPL, kNone, IDLE},
      {DISC_RESULT, kNone, DISC},
      {kNone, kNone, DISC}}},
}};

}  // namespace

const tBTA_SYS_REG bta_dm_reg = {bta_dm_sm_execute, nullptr};
const tBTA_SYS_REG bta_dm_search_reg = {bta_dm_search_sm_execute, nullptr};

BOOLEAN bta_dm_sm_execute(BT_HDR* p_msg) {
  APPL_TRACE_EVENT("bta_dm_sm_execute event:0x%x", p_msg->event);
  const uint8_t event = p_msg->event & 0x00FF;
  if (event < bta_dm_action.size()) bta_dm_action[event](reinterpret_cast<tBTA_DM_MSG*>(p_msg));
  return TRUE;
}

BOOLEAN bta_dm_search_sm_execute(BT_HDR* p_msg) {
  APPL_TRACE_EVENT("bta_dm_search_sm_execute state:%d, event:0x%x", bta_dm_search_cb.state, p_msg->event);
  const uint8_t event = p_msg->event & 0x00FF;
  if (event >= BTA_DM_SEARCH_MAX_EVT_NUM || bta_dm_search_cb.state >= bta_dm_search_st_tbl.size()) {
    APPL_TRACE_ERROR("bta_dm_search_sm_execute: bad state %d or event 0x%x", bta_dm_search_cb.state, p_msg->event);
    return TRUE;
  }
  const tSearchCell cell = bta_dm_search_st_tbl[bta_dm_search_cb.state][event];
  bta_dm_search_cb.state = cell.next;
  auto* p_data = reinterpret_cast<tBTA_DM_MSG*>(p_msg);
  if (cell.first != kNone) bta_dm_search_action[cell.first](p_data);
  if (cell.second != kNone) bta_dm_search_action[cell.second](p_data);
  return TRUE;
}

void bta_dm_sm_disable() { bta_sys_deregister(BTA_ID_DM); }

void bta_dm_search_sm_disable() { bta_sys_deregister(BTA_ID_DM_SEARCH); }
