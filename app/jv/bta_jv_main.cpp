// The Bluetooth-socket module's control block, configuration, action table
// and event dispatch.
#include <array>

#include "app/jv/bta_jv_int.h"
#include "main/trace.h"

// Requests come in through bta_jv_sm_execute, registered in bta_jv_reg, and go to the action whose
// table position equals the event's offset in its enum. The control block has static storage and
// starts all zero, which already means free for the socket blocks and BTA_JV_SDP_ACT_NONE for
// discovery. The discovery buffers also live here and are reached through p_bta_jv_cfg.
tBTA_JV_CB bta_jv_cb;

namespace {

constexpr uint16_t kSdpRawSize = 1800;
constexpr uint16_t kSdpDbSize = 4500;

// The discovery database is laid out by the SDP client in 4-byte nodes.
alignas(8) uint8_t bta_jv_sdp_raw_data[kSdpRawSize];
alignas(8) uint8_t bta_jv_sdp_db_data[kSdpDbSize];

// The sizes and the arrays share the same constants, so a changed constant resizes the buffer and
// the reported length together.
const tBTA_JV_CFG bta_jv_cfg = {kSdpRawSize, kSdpDbSize, bta_jv_sdp_raw_data, bta_jv_sdp_db_data};

using tBTA_JV_ACTION = void (*)(tBTA_JV_MSG* p_data);

// One row per request event, in event order.
constexpr std::array<tBTA_JV_ACTION, BTA_JV_NUM_ACTIONS> bta_jv_action = {
    bta_jv_enable,
    bta_jv_disable,
    bta_jv_set_discoverability,
    bta_jv_get_local_device_addr,
    bta_jv_get_local_device_name,
    bta_jv_get_remote_device_name,
    bta_jv_set_service_class,
    bta_jv_set_encryption,
    bta_jv_get_scn,
    bta_jv_free_scn,
    bta_jv_start_discovery,
    bta_jv_cancel_discovery,
    bta_jv_get_services_length,
    bta_jv_service_select,
    bta_jv_create_record,
    bta_jv_update_record,
    bta_jv_add_attribute,
    bta_jv_delete_attribute,
    bta_jv_delete_record,
    bta_jv_l2cap_connect,
    bta_jv_l2cap_close,
    bta_jv_l2cap_start_server,
    bta_jv_l2cap_stop_server,
    bta_jv_l2cap_read,
    bta_jv_l2cap_write,
    bta_jv_rfcomm_connect,
    bta_jv_rfcomm_close,
    bta_jv_rfcomm_start_server,
    bta_jv_rfcomm_stop_server,
    bta_jv_rfcomm_read,
    bta_jv_rfcomm_write,
    bta_jv_set_pm_profile,
    bta_jv_notify_pm_state_change,
};

// Indexed directly by event number, so the order must follow the numbering of tBTA_JV_EVT. The 34
// names cover 0 to 33; 34 gives "unknown".
constexpr const char* kEvtNames[] = {
    "BTA_JV_ENABLE_EVT",         "BTA_JV_SET_DISCOVER_EVT",    "BTA_JV_LOCAL_ADDR_EVT",
    "BTA_JV_LOCAL_NAME_EVT",     "BTA_JV_REMOTE_NAME_EVT",     "BTA_JV_SET_ENCRYPTION_EVT",
    "BTA_JV_GET_SCN_EVT",        "BTA_JV_GET_PSM_EVT",         "BTA_JV_DISCOVERY_COMP_EVT",
    "BTA_JV_SERVICES_LEN_EVT",   "BTA_JV_SERVICE_SEL_EVT",     "BTA_JV_CREATE_RECORD_EVT",
    "BTA_JV_UPDATE_RECORD_EVT",  "BTA_JV_ADD_ATTR_EVT",        "BTA_JV_DELETE_ATTR_EVT",
    "BTA_JV_CANCEL_DISCVRY_EVT", "BTA_JV_L2CAP_OPEN_EVT",      "BTA_JV_L2CAP_CLOSE_EVT",
    "BTA_JV_L2CAP_START_EVT",    "BTA_JV_L2CAP_CL_INIT_EVT",   "BTA_JV_L2CAP_DATA_IND_EVT",
    "BTA_JV_L2CAP_CONG_EVT",     "BTA_JV_L2CAP_READ_EVT",      "BTA_JV_L2CAP_RECEIVE_EVT",
    "BTA_JV_L2CAP_WRITE_EVT",    "BTA_JV_RFCOMM_OPEN_EVT",     "BTA_JV_RFCOMM_CLOSE_EVT",
    "BTA_JV_RFCOMM_START_EVT",   "BTA_JV_RFCOMM_CL_INIT_EVT",  "BTA_JV_RFCOMM_DATA_IND_EVT",
    "BTA_JV_RFCOMM_CONG_EVT",    "BTA_JV_RFCOMM_READ_EVT",     "BTA_JV_RFCOMM_WRITE_EVT",
    "BTA_JV_SET_PM_PROFILE_EVT",
};

}  // namespace

const tBTA_JV_CFG* const p_bta_jv_cfg = &bta_jv_cfg;
const tBTA_SYS_REG bta_jv_reg = {bta_jv_sm_execute, nullptr};

// The cast relies on the alignas(8) of the byte array behind it.
sdp_discovery_db* bta_jv_sdp_db() { return reinterpret_cast<sdp_discovery_db*>(p_bta_jv_cfg->p_sdp_db_data); }

const char* bta_jv_evt_name(tBTA_JV_EVT event) {
  return event < std::size(kEvtNames) ? kEvtNames[event] : "unknown";
}

BOOLEAN bta_jv_sm_execute(BT_HDR* p_msg) {
  // The offset is the table row: 0x1a13 minus 0x1a00 is 19, bta_jv_l2cap_connect. An event below
  // the base wraps to a large number and fails the range test.
  const uint16_t n = static_cast<uint16_t>(p_msg->event - BTA_JV_API_ENABLE_EVT);
  if ((p_msg->event >> 8) != BTA_ID_JV || n >= bta_jv_action.size()) {
    APPL_TRACE_ERROR("bta_jv_sm_execute: unknown event 0x%x", p_msg->event);
    return TRUE;
  }
  // The array length is fixed by the enum, so a forgotten row would still compile, shift the later
  // actions and leave a null pointer at the end.
  bta_jv_action[n](reinterpret_cast<tBTA_JV_MSG*>(p_msg));
  return TRUE;
}
