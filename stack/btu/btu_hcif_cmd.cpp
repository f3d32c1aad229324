// HCI command flow of controller 0: the command queue, the copies of the
// commands sent, the controller's command window (Num_HCI_Command_Packets),
// the answer time-out, and the routing of Command Complete and Command
// Status answers by one table row per opcode (Core v2.1 + EDR, Vol 2,
// Part E, 4.4, 7.7.14, 7.7.15). Runs in the stack task only.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "platform/log.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_int.h"
#include "stack/btu/btu.h"
#include "stack/btu/btu_hcif_int.h"
#include "stack/btu/btu_trace.h"
#include "stack/btu/hcidefs.h"
#include "stack/btu/hcimsgs.h"
#include "stack/l2cap/l2c_int.h"
#include "transport/hcisu.h"

namespace {

constexpr const char* kCmdTimeoutLogTag = "ZMLD";
constexpr size_t kCmdTimeoutBarLen = 70;

tHCI_CMD_CB* btu_cmd_cb(uint8_t controller_id) {
  if (controller_id >= BTU_MAX_LOCAL_CTRLS) return nullptr;
  return &btu_cb.hci_cmd_cb[controller_id];
}

// Opcode of a command buffer (0 when it holds no opcode).
uint16_t btu_cmd_opcode(const BT_HDR* p_buf) {
  zml::ByteReader r(bt_hdr_payload(p_buf), p_buf->len);
  return r.le16();
}

// Completion callback held in the pointer-sized headroom of a vendor command.
tBTM_VSC_CMPL_CB btu_cmd_vsc_cback(const BT_HDR* p_buf) {
  if (p_buf->offset < sizeof(tBTM_VSC_CMPL_CB)) return nullptr;
  tBTM_VSC_CMPL_CB p_cb = nullptr;
  std::memcpy(&p_cb, bt_hdr_payload(p_buf) - sizeof(tBTM_VSC_CMPL_CB), sizeof(p_cb));
  return p_cb;
}

// Posts an answered command's copy to the application task (HCI mirror).
void btu_forward_cmd_copy(BT_HDR* p_copy) {
  btu_blank_cmd_secrets(p_copy);
  p_copy->event = MSG_CLASS_HCI_CMD_TX;
  GKI_send_msg(APPL_TASK, TASK_MBOX_1, p_copy);
}

// ---------------------------------------------------------------------------
// Command flow

// Keeps a copy of a command sent, so its answer can be matched.
void btu_hcif_store_cmd(uint8_t controller_id, const BT_HDR* p_buf) {
  tHCI_CMD_CB* p_cb = &btu_cb.hci_cmd_cb[controller_id];
  const uint16_t opcode = btu_cmd_opcode(p_buf);
  if (opcode == HCI_RESET || opcode == HCI_HOST_NUM_PACKETS_DONE) return;

  const size_t need = BT_HDR_SIZE + p_buf->offset + p_buf->len;
  BT_HDR* p_copy = static_cast<BT_HDR*>(GKI_getpoolbuf(HCI_CMD_POOL_ID));
  if (p_copy && GKI_get_buf_size(p_copy) < need) {
    GKI_freebuf(p_copy);
    p_copy = nullptr;
  }
  if (p_copy) {
    // Same header, same headroom (a vendor command's callback) and payload.
    std::memcpy(p_copy, p_buf, need);
    GKI_enqueue(&p_cb->cmd_cmpl_q, p_copy);
  } else {
    HCI_TRACE_WARNING("HCI cmd 0x%04x sent without a copy: no buffer", opcode);
    // Its opcode is kept so that its answer is still taken as one; when
    // the list is full the oldest gives way.
    if (p_cb->uncopied_count == BTU_MAX_UNCOPIED_CMDS) {
      std::copy(p_cb->uncopied + 1, p_cb->uncopied + BTU_MAX_UNCOPIED_CMDS, p_cb->uncopied);
      p_cb->uncopied_count--;
    }
    p_cb->uncopied[p_cb->uncopied_count++] = opcode;
  }
  btu_start_timer(&p_cb->cmd_cmpl_timer, static_cast<uint16_t>(TLE_TYPE_HCI_CMD_TOUT + controller_id),
                  BTU_CMD_CMPL_TIMEOUT);
}

// Takes the oldest copy of a command sent with this opcode out of the sent
// queue; null when there is none.
BT_HDR* btu_take_copy(tHCI_CMD_CB* p_cb, uint16_t opcode) {
  for (BT_HDR* p_copy = static_cast<BT_HDR*>(GKI_getfirst(&p_cb->cmd_cmpl_q)); p_copy;
       p_copy = static_cast<BT_HDR*>(GKI_getnext(p_copy))) {
    if (btu_cmd_opcode(p_copy) != opcode) continue;
    GKI_remove_from_queue(&p_cb->cmd_cmpl_q, p_copy);
    return p_copy;
  }
  return nullptr;
}

// TRUE when a command with this opcode was sent without a copy (it is then
// taken off the list).
bool btu_take_uncopied(tHCI_CMD_CB* p_cb, uint16_t opcode) {
  for (uint8_t i = 0; i < p_cb->uncopied_count; ++i) {
    if (p_cb->uncopied[i] != opcode) continue;
    std::copy(p_cb->uncopied + i + 1, p_cb->uncopied + p_cb->uncopied_count, p_cb->uncopied + i);
    p_cb->uncopied_count--;
    return true;
  }
  return false;
}

// Commands whose answers never have a copy: HCI Reset and Host Number Of
// Completed Packets are sent without one, and opcode 0x0000 is the
// controller's own signal of its command window (Core v2.1 + EDR, Vol 2,
// Part E, 7.7.14).
bool btu_answer_needs_no_copy(uint16_t opcode) {
  return opcode == HCI_HOST_NUM_PACKETS_DONE || opcode == HCI_RESET || opcode == HCI_COMMAND_NONE;
}

void btu_log_unmatched_answer(uint16_t opcode) {
  HCI_TRACE_WARNING("HCI answer for opcode 0x%04x matches no command sent: dropped", opcode);
}

// After an answer: the command timer runs while copies are outstanding.
void btu_hcif_restart_cmd_timer(uint8_t controller_id) {
  tHCI_CMD_CB* p_cb = &btu_cb.hci_cmd_cb[controller_id];
  if (GKI_queue_is_empty(&p_cb->cmd_cmpl_q))
    btu_stop_timer(&p_cb->cmd_cmpl_timer);
  else
    btu_start_timer(&p_cb->cmd_cmpl_timer, static_cast<uint16_t>(TLE_TYPE_HCI_CMD_TOUT + controller_id),
                    BTU_CMD_CMPL_TIMEOUT);
}

// ---------------------------------------------------------------------------
// Answer handlers of the opcode table

void btu_cmpl_inq_cancel(const uint8_t*, uint16_t) { btm_process_inq_complete(0); }
void btu_cmpl_reset(const uint8_t*, uint16_t) { btm_reset_complete(); }

void btu_status_power_mode(uint8_t status, bool, zml::ByteReader) { btm_pm_proc_cmd_status(status); }

void btu_status_exit_power_mode(uint8_t status, bool known, zml::ByteReader params) {
  if (status != 0 && known) {
    const uint16_t handle = params.le16();
    if (params.ok()) btm_sco_chk_pend_unpark(status, handle);
  }
  btm_pm_proc_cmd_status(status);
}

void btu_status_qos_setup(uint8_t status, bool, zml::ByteReader) { btm_qos_setup_complete(status, 0, nullptr); }

void btu_status_read_rmt_ext_features(uint8_t status, bool, zml::ByteReader) {
  const uint8_t rec[] = {status};
  btm_read_remote_ext_features_complete(rec, sizeof(rec));
}

void btu_status_inquiry(uint8_t status, bool, zml::ByteReader) { btm_process_inq_complete(status); }

void btu_status_create_conn(uint8_t status, bool known, zml::ByteReader params) {
  BD_ADDR bda;
  params.bytes_reversed(bda, BD_ADDR_LEN);
  if (known && params.ok()) {
    btm_sec_connected(bda, HCI_INVALID_HANDLE, status, 0);
    l2c_link_hci_conn_comp(status, HCI_INVALID_HANDLE, bda);
  }
}

// A refused command carries no handle of its own: the handle comes from the
// command's kept parameters when there are some; without them the security
// manager takes the record in the matching state.
void btu_status_auth_request(uint8_t status, bool known, zml::ByteReader params) {
  const uint16_t handle = params.le16();
  btm_sec_auth_complete(known && params.ok() ? static_cast<uint16_t>(handle & HCI_HANDLE_MASK) : HCI_INVALID_HANDLE,
                        status);
}

void btu_status_set_encryption(uint8_t status, bool known, zml::ByteReader params) {
  const uint16_t handle = params.le16();
  const uint8_t enable = params.u8();
  if (known && params.ok()) {
    // The refusal leaves encryption as it was: on when the command asked for off.
    btm_acl_encrypt_change(handle, status, enable ? 0 : 1);
    btm_sec_encrypt_change(static_cast<uint16_t>(handle & HCI_HANDLE_MASK), status, enable ? 0 : 1);
  } else {
    btm_acl_encrypt_refused(status);
    btm_sec_encrypt_change(HCI_INVALID_HANDLE, status, 0);
  }
}

void btu_status_change_link_key(uint8_t status, bool known, zml::ByteReader params) {
  const uint16_t handle = params.le16();
  if (known && params.ok()) btm_acl_link_key_change(handle, status);
}

void btu_status_rmt_name_request(uint8_t status, bool known, zml::ByteReader params) {
  // The refusal ends the application's request only when it is for the
  // address that request asked (the security manager asks names too).
  BD_ADDR bda;
  params.bytes_reversed(bda, BD_ADDR_LEN);
  btm_process_remote_name(known && params.ok() ? bda : nullptr, nullptr, 0, status);
  btm_sec_rmt_name_request_complete(nullptr, nullptr, status);
}

void btu_status_setup_esco(uint8_t status, bool known, zml::ByteReader params) {
  const uint16_t handle = params.le16();
  if (!known || !params.ok()) return;
  if (btm_is_sco_active(handle)) {
    btm_esco_proc_conn_chg(status, handle, 0, 0, 0, 0);
  } else {
    tBTM_ESCO_DATA esco_data{};
    btm_sco_connected(status, nullptr, handle, &esco_data);
  }
}

void btu_status_switch_role(uint8_t status, bool known, zml::ByteReader params) {
  BD_ADDR bda;
  params.bytes_reversed(bda, BD_ADDR_LEN);
  btm_acl_role_changed(status, (known && params.ok()) ? bda : nullptr, HCI_ROLE_UNKNOWN);
  l2c_link_role_changed(nullptr, HCI_ROLE_UNKNOWN, HCI_ERR_UNSUPPORTED_VALUE);
}

using W = tBTU_STATUS_WHEN;

// Commands answered by Command Status first, then by their own event;
// commands answered by Command Complete with return parameters.
constexpr tBTU_OPCODE_ROW btu_opcode_tbl[] = {
    {HCI_INQUIRY, "Inquiry", true, nullptr, btu_status_inquiry, W::kFailure},
    {HCI_INQUIRY_CANCEL, "Inquiry Cancel", false, btu_cmpl_inq_cancel, nullptr, W::kFailure},
    {HCI_CREATE_CONNECTION, "Create Connection", true, nullptr, btu_status_create_conn, W::kFailure},
    {HCI_CREATE_CONNECTION_CANCEL, "Create Connection Cancel", false, btm_create_conn_cancel_complete, nullptr,
     W::kFailure},
    {HCI_AUTHENTICATION_REQUESTED, "Authentication Requested", true, nullptr, btu_status_auth_request, W::kFailure},
    {HCI_SET_CONN_ENCRYPTION, "Set Connection Encryption", true, nullptr, btu_status_set_encryption, W::kFailure},
    {HCI_CHANGE_CONN_LINK_KEY, "Change Connection Link Key", true, nullptr, btu_status_change_link_key,
     W::kFailure},
    {HCI_RMT_NAME_REQUEST, "Remote Name Request", true, nullptr, btu_status_rmt_name_request, W::kFailure},
    {HCI_READ_RMT_EXT_FEATURES, "Read Remote Extended Features", true, nullptr, btu_status_read_rmt_ext_features,
     W::kFailure},
    {HCI_SETUP_ESCO_CONNECTION, "Setup Synchronous Connection", true, nullptr, btu_status_setup_esco, W::kFailure},
    {HCI_HOLD_MODE, "Hold Mode", true, nullptr, btu_status_power_mode, W::kAny},
    {HCI_SNIFF_MODE, "Sniff Mode", true, nullptr, btu_status_power_mode, W::kAny},
    {HCI_EXIT_SNIFF_MODE, "Exit Sniff Mode", true, nullptr, btu_status_exit_power_mode, W::kAny},
    {HCI_PARK_MODE, "Park State", true, nullptr, btu_status_power_mode, W::kAny},
    {HCI_EXIT_PARK_MODE, "Exit Park State", true, nullptr, btu_status_exit_power_mode, W::kAny},
    {HCI_QOS_SETUP, "QoS Setup", true, nullptr, btu_status_qos_setup, W::kFailure},
    {HCI_SWITCH_ROLE, "Switch Role", true, nullptr, btu_status_switch_role, W::kFailure},
    {HCI_READ_POLICY_SETTINGS, "Read Link Policy Settings", false, btm_read_link_policy_complete, nullptr,
     W::kFailure},
    {HCI_RESET, "Reset", false, btu_cmpl_reset, nullptr, W::kFailure},
    {HCI_SET_EVENT_FILTER, "Set Event Filter", false, btm_event_filter_complete, nullptr, W::kFailure},
    {HCI_READ_STORED_LINK_KEY, "Read Stored Link Key", false, btm_read_stored_link_key_complete, nullptr,
     W::kFailure},
    {HCI_WRITE_STORED_LINK_KEY, "Write Stored Link Key", false, btm_write_stored_link_key_complete, nullptr,
     W::kFailure},
    {HCI_DELETE_STORED_LINK_KEY, "Delete Stored Link Key", false, btm_delete_stored_link_key_complete, nullptr,
     W::kFailure},
    {HCI_READ_LOCAL_NAME, "Read Local Name", false, btm_read_local_name_complete, nullptr, W::kFailure},
    {HCI_READ_LOCAL_OOB_DATA, "Read Local OOB Data", false, nullptr, nullptr, W::kFailure},
    {HCI_READ_INQ_TX_POWER_LEVEL, "Read Inquiry Response Transmit Power Level", false,
     btm_read_linq_tx_power_complete, nullptr, W::kFailure},
    {HCI_READ_LOCAL_VERSION_INFO, "Read Local Version Information", false, btm_read_local_version_complete,
     nullptr, W::kFailure},
    {HCI_READ_LOCAL_FEATURES, "Read Local Supported Features", false, btm_read_local_features_complete, nullptr,
     W::kFailure},
    {HCI_READ_BUFFER_SIZE, "Read Buffer Size", false, btm_read_hci_buf_size_complete, nullptr, W::kFailure},
    {HCI_READ_BD_ADDR, "Read BD_ADDR", false, btm_read_local_addr_complete, nullptr, W::kFailure},
    {HCI_GET_LINK_QUALITY, "Get Link Quality", false, btm_read_link_quality_complete, nullptr, W::kFailure},
    {HCI_READ_RSSI, "Read RSSI", false, btm_read_rssi_complete, nullptr, W::kFailure},
};

constexpr bool btu_opcodes_unique() {
  for (size_t i = 0; i < std::size(btu_opcode_tbl); ++i)
    for (size_t j = i + 1; j < std::size(btu_opcode_tbl); ++j)
      if (btu_opcode_tbl[i].opcode == btu_opcode_tbl[j].opcode) return false;
  return true;
}
static_assert(btu_opcodes_unique(), "one row per opcode");

bool btu_is_status_answered(uint16_t opcode) {
  const tBTU_OPCODE_ROW* row = btu_find_opcode_row(opcode);
  return row != nullptr && row->by_status;
}

}  // namespace

const tBTU_OPCODE_ROW* btu_find_opcode_row(uint16_t opcode) {
  for (const tBTU_OPCODE_ROW& row : btu_opcode_tbl)
    if (row.opcode == opcode) return &row;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Send

void btu_hcif_send_cmd(uint8_t controller_id, BT_HDR* p_buf) {
  tHCI_CMD_CB* p_cb = btu_cmd_cb(controller_id);
  if (!p_cb) {
    // Only controller 0 has a command flow.
    HCI_TRACE_ERROR("btu_hcif_send_cmd: no command flow for controller %u", controller_id);
    if (p_buf) GKI_freebuf(p_buf);
    return;
  }

  // Keep the order: a new command goes behind those already waiting.
  if (p_buf && !GKI_queue_is_empty(&p_cb->cmd_xmit_q)) {
    GKI_enqueue(&p_cb->cmd_xmit_q, p_buf);
    p_buf = nullptr;
  }

  // After a flush the window is 0; a reset in progress reopens it so that
  // HCI Reset (and what was queued behind it) can pass.
  if (controller_id == LOCAL_BR_EDR_CONTROLLER_ID && p_cb->cmd_window == 0 &&
      btm_cb.devcb.state == BTM_DEV_STATE_WAIT_RESET_CMPLT) {
    p_cb->cmd_window = static_cast<uint16_t>(p_cb->cmd_xmit_q.count + 1);
  }

  while (p_cb->cmd_window != 0) {
    if (!p_buf) p_buf = static_cast<BT_HDR*>(GKI_dequeue(&p_cb->cmd_xmit_q));
    if (!p_buf) break;
    btu_hcif_store_cmd(controller_id, p_buf);
    p_cb->cmd_window--;
    ksv_hcisu_send(p_buf, static_cast<uint16_t>(MSG_CLASS_HCI_CMD_TX | controller_id));
    p_buf = nullptr;
  }

  if (p_buf) GKI_enqueue(&p_cb->cmd_xmit_q, p_buf);

  if (controller_id == LOCAL_BR_EDR_CONTROLLER_ID) btu_check_bt_sleep();
}

void btu_hcif_flush_cmd_queue() {
  tHCI_CMD_CB* p_cb = &btu_cb.hci_cmd_cb[LOCAL_BR_EDR_CONTROLLER_ID];
  p_cb->cmd_window = 0;
  p_cb->uncopied_count = 0;
  while (void* p = GKI_dequeue(&p_cb->cmd_cmpl_q)) GKI_freebuf(p);
  while (void* p = GKI_dequeue(&p_cb->cmd_xmit_q)) GKI_freebuf(p);
}

void btu_hcif_send_host_rdy_for_data() {
  // As many {handle, count} pairs as one command carries.
  uint16_t handles[(HCI_MAX_PARAM_LEN - 1) / 4];
  uint16_t num_pkts[(HCI_MAX_PARAM_LEN - 1) / 4];
  const uint8_t num_ents = l2c_link_pkts_rcvd(handles, num_pkts);
  if (num_ents) btsnd_hcic_host_num_xmitted_pkts(num_ents, handles, num_pkts);
}

// ---------------------------------------------------------------------------
// Answers

// An answer takes the copy of the command sent with its opcode (the oldest
// when several are outstanding). An answer that matches no command sent is
// logged and dropped: it reaches no handler and leaves the copies and the
// command timer as they were. Num_HCI_Command_Packets is the controller's
// count of the commands it accepts now, whatever the answer (Core v2.1 + EDR,
// Vol 2, Part E, 4.4: a Command Complete for opcode 0x0000 carries only
// that), so the window follows every answer.
void btu_hcif_command_complete_evt(uint8_t controller_id, const uint8_t* p, uint16_t evt_len) {
  tHCI_CMD_CB* p_cb = btu_cmd_cb(controller_id);
  if (!p_cb) return;
  zml::ByteReader r(p, evt_len);
  const uint8_t num_cmds = r.u8();
  const uint16_t opcode = r.le16();
  const uint8_t* p_ret = r.cursor();
  const uint16_t ret_len = static_cast<uint16_t>(r.remaining());

  p_cb->cmd_window = num_cmds;

  // The answered command's copy goes to the application task once the answer
  // is handled and the next command is on its way: the answer's owner (a
  // framework client waiting for it) is served before the application task
  // is woken, and the copy still reaches its mailbox ahead of this event's
  // own copy, which follows when this returns. Nothing between posts to that
  // mailbox.
  BT_HDR* p_answered = nullptr;
  if (btu_answer_needs_no_copy(opcode)) {
    btu_hcif_hdl_command_complete(opcode, p_ret, ret_len, nullptr);
  } else if (BT_HDR* p_copy = btu_take_copy(p_cb, opcode)) {
    const tBTM_VSC_CMPL_CB p_vsc_cback = HCI_IS_VENDOR_OPCODE(opcode) ? btu_cmd_vsc_cback(p_copy) : nullptr;
    p_answered = p_copy;
    btu_hcif_restart_cmd_timer(controller_id);
    btu_hcif_hdl_command_complete(opcode, p_ret, ret_len, p_vsc_cback);
  } else if (btu_take_uncopied(p_cb, opcode)) {
    // Sent without a copy: routed, without a vendor callback.
    btu_hcif_restart_cmd_timer(controller_id);
    btu_hcif_hdl_command_complete(opcode, p_ret, ret_len, nullptr);
  } else {
    btu_log_unmatched_answer(opcode);
  }

  btu_hcif_send_cmd(controller_id, nullptr);
  if (p_answered != nullptr) btu_forward_cmd_copy(p_answered);
}

void btu_hcif_command_status_evt(uint8_t controller_id, const uint8_t* p, uint16_t evt_len) {
  tHCI_CMD_CB* p_cb = btu_cmd_cb(controller_id);
  if (!p_cb) return;
  zml::ByteReader r(p, evt_len);
  const uint8_t status = r.u8();
  const uint8_t num_cmds = r.u8();
  const uint16_t opcode = r.le16();

  p_cb->cmd_window = num_cmds;

  if (btu_answer_needs_no_copy(opcode)) {
    btu_hcif_hdl_command_status(opcode, status, nullptr, 0, nullptr);
  } else if (BT_HDR* p_copy = btu_take_copy(p_cb, opcode)) {
    const uint8_t* p_params = nullptr;
    uint16_t params_len = 0;
    if (p_copy->len > 2) {
      p_params = bt_hdr_payload(p_copy) + 2;  // from the parameter-length byte on
      params_len = static_cast<uint16_t>(p_copy->len - 2);
    }
    const tBTM_VSC_CMPL_CB p_vsc_cback = HCI_IS_VENDOR_OPCODE(opcode) ? btu_cmd_vsc_cback(p_copy) : nullptr;
    btu_hcif_restart_cmd_timer(controller_id);
    btu_hcif_hdl_command_status(opcode, status, p_params, params_len, p_vsc_cback);
    btu_forward_cmd_copy(p_copy);
  } else if (btu_take_uncopied(p_cb, opcode)) {
    // Sent without a copy: routed without the command's parameters.
    btu_hcif_restart_cmd_timer(controller_id);
    btu_hcif_hdl_command_status(opcode, status, nullptr, 0, nullptr);
  } else {
    btu_log_unmatched_answer(opcode);
  }

  btu_hcif_send_cmd(controller_id, nullptr);
}

void btu_hcif_cmd_timeout(uint8_t controller_id) {
  tHCI_CMD_CB* p_cb = btu_cmd_cb(controller_id);
  if (!p_cb) return;
  p_cb->cmd_window = 1;

  BT_HDR* p_copy = static_cast<BT_HDR*>(GKI_dequeue(&p_cb->cmd_cmpl_q));
  if (!p_copy) {
    HCI_TRACE_WARNING("Cmd timeout; no cmd in queue");
    return;
  }
  if (!GKI_queue_is_empty(&p_cb->cmd_cmpl_q))
    btu_start_timer(&p_cb->cmd_cmpl_timer, static_cast<uint16_t>(TLE_TYPE_HCI_CMD_TOUT + controller_id),
                    BTU_CMD_CMPL_TIMEOUT);

  const uint16_t opcode = btu_cmd_opcode(p_copy);

  char bar[kCmdTimeoutBarLen + 1];
  std::memset(bar, '#', kCmdTimeoutBarLen);
  bar[kCmdTimeoutBarLen] = '\0';
  char line[96];
  std::snprintf(line, sizeof(line), "# WARNING : BTU HCI(id=%d) command timeout. opcode=0x%x", controller_id, opcode);
  __android_log_write(ANDROID_LOG_ERROR, kCmdTimeoutLogTag, bar);
  __android_log_write(ANDROID_LOG_ERROR, kCmdTimeoutLogTag, "#");
  __android_log_write(ANDROID_LOG_ERROR, kCmdTimeoutLogTag, line);
  __android_log_write(ANDROID_LOG_ERROR, kCmdTimeoutLogTag, "#");
  __android_log_write(ANDROID_LOG_ERROR, kCmdTimeoutLogTag, bar);

  if (btu_is_status_answered(opcode)) {
    const uint8_t* p_params = p_copy->len > 2 ? bt_hdr_payload(p_copy) + 2 : nullptr;
    const uint16_t params_len = p_copy->len > 2 ? static_cast<uint16_t>(p_copy->len - 2) : 0;
    btu_hcif_hdl_command_status(opcode, HCI_ERR_UNSPECIFIED, p_params, params_len, nullptr);
  } else {
    static const uint8_t kUnspecified[] = {HCI_ERR_UNSPECIFIED};
    btu_hcif_hdl_command_complete(opcode, kUnspecified, sizeof(kUnspecified),
                                  HCI_IS_VENDOR_OPCODE(opcode) ? btu_cmd_vsc_cback(p_copy) : nullptr);
  }

  GKI_freebuf(p_copy);
  btm_report_device_status(BTM_DEV_STATUS_CMD_TOUT);
  btu_hcif_send_cmd(controller_id, nullptr);
}

// ---------------------------------------------------------------------------
// Routing of answers

void btu_hcif_hdl_command_complete(uint16_t opcode, const uint8_t* p, uint16_t evt_len,
                                   tBTM_VSC_CMPL_CB p_vsc_cplt_cback) {
  if (HCI_IS_VENDOR_OPCODE(opcode)) {
    btm_vsc_complete(p, opcode, evt_len, p_vsc_cplt_cback);
    return;
  }
  const tBTU_OPCODE_ROW* row = btu_find_opcode_row(opcode);
  if (row != nullptr && row->on_complete != nullptr) row->on_complete(p, evt_len);
}

void btu_hcif_hdl_command_status(uint16_t opcode, uint8_t status, const uint8_t* p_cmd, uint16_t cmd_len,
                                 tBTM_VSC_CMPL_CB p_vsc_status_cback) {
  // The command's parameters start at its parameter-length byte.
  zml::ByteReader params(p_cmd, cmd_len);
  params.skip(1);
  const bool known = p_cmd != nullptr;

  const tBTU_OPCODE_ROW* row = btu_find_opcode_row(opcode);
  if (row != nullptr && row->on_status != nullptr) {
    // An accepted command (status 0) reports later by its own event.
    if (status != 0 || row->status_when == tBTU_STATUS_WHEN::kAny) row->on_status(status, known, params);
    return;
  }

  if (HCI_IS_VENDOR_OPCODE(opcode)) {
    const uint8_t result[] = {status};
    btm_vsc_complete(result, opcode, sizeof(result), p_vsc_status_cback);
  }
}
