// Dispatch of every received HCI event to the device manager, L2CAP and the
// command flow. Runs in the stack task only.
//
// Every event is checked against its row of the event table before a field
// is read: the header must be there, the parameter length it claims must fit
// the buffer, and the parameters must hold the event's fixed fields (Core
// v2.1 + EDR, Vol 2, Part E, 7.7). Fields are then read by name through the
// bounded reader.
#include <cstring>

#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_int.h"
#include "stack/btu/btu.h"
#include "stack/btu/btu_hcif_int.h"
#include "stack/btu/btu_trace.h"
#include "stack/btu/hcidefs.h"
#include "stack/btu/hcimsgs.h"
#include "stack/l2cap/l2c_int.h"

namespace {

// ---------------------------------------------------------------------------
// Event handlers. Each gets the parameters (after the 2-byte event header)
// and their length, at least the row's minimum.

void btu_evt_inquiry_comp(uint8_t, uint8_t* p, uint16_t len) {
  // The table row asks for one parameter byte, so the status is present even in the shortest event
  // that gets here.
  zml::ByteReader r(p, len);
  btm_process_inq_complete(r.u8());
}

// The three result formats share one parser. The last argument tells it which layout the records
// have: 0 standard, 1 with RSSI, 2 extended.
void btu_evt_inquiry_result(uint8_t, uint8_t* p, uint16_t len) { btm_process_inq_results(p, len, 0); }
void btu_evt_inquiry_rssi_result(uint8_t, uint8_t* p, uint16_t len) { btm_process_inq_results(p, len, 1); }
void btu_evt_ext_inquiry_result(uint8_t, uint8_t* p, uint16_t len) { btm_process_inq_results(p, len, 2); }

// Fixed fields: 1 status + 2 handle + 6 address + 1 link type + 1 encryption mode = 11 bytes, the
// minimum in the table row. A field added here needs the row raised with it. Failed connections
// take the same path, with the status passed on.
void btu_evt_connection_comp(uint8_t, uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = r.le16() & HCI_HANDLE_MASK;
  BD_ADDR bda;
  // HCI sends addresses lowest byte first, while the stack keeps them highest byte first: 06 05 04
  // 03 02 01 on the wire becomes 01 02 03 04 05 06 in bda.
  r.bytes_reversed(bda, BD_ADDR_LEN);
  const uint8_t link_type = r.u8();
  const uint8_t enc_mode = r.u8();
  if (link_type == HCI_LINK_TYPE_ACL) {
    // Security first: it learns of the link before L2CAP builds on it.
    btm_sec_connected(bda, handle, status, enc_mode);
    l2c_link_hci_conn_comp(status, handle, bda);
  } else {
    // This event carries no synchronous link parameters, so all fields but the address stay zero.
    // The Synchronous Connection Complete handler passes a fully filled block to the same
    // function.
    tBTM_ESCO_DATA esco_data{};
    bdcpy(esco_data.bd_addr, bda);
    btm_sco_connected(status, bda, handle, &esco_data);
  }
}

void btu_evt_connection_request(uint8_t, uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  BD_ADDR bda;
  DEV_CLASS dc;
  r.bytes_reversed(bda, BD_ADDR_LEN);
  r.bytes_reversed(dc, DEV_CLASS_LEN);
  const uint8_t link_type = r.u8();
  // Requests that are not ACL keep their link type as an argument, because both SCO and eSCO
  // requests arrive on this path.
  if (link_type == HCI_LINK_TYPE_ACL)
    btm_sec_conn_req(bda, dc);
  else
    btm_sco_conn_req(bda, dc, link_type);
}

void btu_evt_disconnection_comp(uint8_t, uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  r.skip(1);  // status
  const uint16_t handle = r.le16() & HCI_HANDLE_MASK;
  const uint8_t reason = r.u8();
  // The event does not say what kind of link ended. L2CAP is asked first, and only when it returns
  // false for the handle is the link treated as a synchronous one.
  if (!l2c_link_hci_disc_comp(handle, reason)) btm_sco_removed(handle, reason);
  // Runs for both kinds of link, whichever branch took the handle above.
  btm_sec_disconnected(handle, reason);
}

void btu_evt_authentication_comp(uint8_t, uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = r.le16();
  btm_sec_auth_complete(handle, status);
}

// Both consumers are called whatever the status is, so each has to look at it before relying on
// the name.
void btu_evt_rmt_name_request_comp(uint8_t, uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  const uint8_t status = r.u8();
  BD_ADDR bda;
  r.bytes_reversed(bda, BD_ADDR_LEN);
  // The name is whatever follows the status and the address. The row guarantees 7 bytes, so this
  // cannot go below zero: 7 parameter bytes give an empty name, and the largest event, 255 bytes,
  // gives 248.
  const uint16_t name_len = static_cast<uint16_t>(r.remaining());
  const uint8_t* p_name = r.view(name_len);
  // This call gets the bytes inside the event buffer with an explicit length. They need not end in
  // a zero, so the length has to travel with the pointer.
  btm_process_remote_name(bda, p_name, name_len, status);
  // The security manager takes the name as a zero-terminated string: a
  // terminated copy of what the event holds.
  BD_NAME name = {};
  // The copy is cut at BD_NAME_LEN, and the array was zeroed beforehand, so a short name is
  // followed by zeros. The null test keeps memcpy from being given a null source.
  if (p_name) std::memcpy(name, p_name, name_len < BD_NAME_LEN ? name_len : BD_NAME_LEN);
  btm_sec_rmt_name_request_complete(bda, name, status);
}

// The ACL code and the security manager both get the result, in that order and also on failure;
// the enable byte means something only together with the status.
void btu_evt_encryption_change(uint8_t, uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = r.le16();
  const uint8_t enable = r.u8();
  btm_acl_encrypt_change(handle, status, enable);
  btm_sec_encrypt_change(handle, status, enable);
}

void btu_evt_change_conn_link_key(uint8_t, uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = r.le16();
  btm_acl_link_key_change(handle, status);
}

void btu_evt_master_link_key_comp(uint8_t, uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = r.le16();
  const uint8_t key_flg = r.u8();
  btm_sec_mkey_comp_event(handle, status, key_flg);
}

void btu_evt_read_rmt_features_comp(uint8_t, uint8_t* p, uint16_t len) { btm_read_remote_features_complete(p, len); }
void btu_evt_read_rmt_version_comp(uint8_t, uint8_t* p, uint16_t len) { btm_read_remote_version_complete(p, len); }

// The fields are read in wire order, since the reader only moves forward: 1 status + 2 handle + 1
// flags + 1 service type + 4 x 4 bytes = 21, the row's minimum. Reordering the assignments would
// put values in the wrong fields.
void btu_evt_qos_setup_comp(uint8_t, uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = r.le16();
  tBT_FLOW_SPEC flow{};
  flow.qos_flags = r.u8();
  flow.service_type = r.u8();
  flow.token_rate = r.le32();
  flow.peak_bandwidth = r.le32();
  flow.latency = r.le32();
  flow.delay_variation = r.le32();
  btm_qos_setup_complete(status, handle, &flow);
}

// These two handlers pass the controller id on, because the command window and queues are kept per
// controller. The other handlers ignore it.
void btu_evt_command_complete(uint8_t ctlr, uint8_t* p, uint16_t len) { btu_hcif_command_complete_evt(ctlr, p, len); }
void btu_evt_command_status(uint8_t ctlr, uint8_t* p, uint16_t len) { btu_hcif_command_status_evt(ctlr, p, len); }

// The device is reported down before the reset is started, and the reset is requested only if the
// device manager still counts the device as up. The event's parameter is not used.
void btu_evt_hardware_error(uint8_t, uint8_t*, uint16_t) {
  HCI_TRACE_ERROR("Ctlr H/w error event");
  btm_report_device_status(BTM_DEV_STATUS_DOWN);
  if (BTM_IsDeviceUp()) BTM_DeviceReset(nullptr);
}

void btu_evt_role_change(uint8_t, uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  const uint8_t status = r.u8();
  BD_ADDR bda;
  r.bytes_reversed(bda, BD_ADDR_LEN);
  const uint8_t role = r.u8();
  // The two calls take the same values in different orders. Role and status are both uint8_t, so a
  // swap would compile without a warning.
  l2c_link_role_changed(bda, role, status);
  btm_acl_role_changed(status, bda, role);
}

// The list length was checked before this call: three handles, for example, need 1 + 3 x 4 = 13
// parameter bytes.
void btu_evt_num_compl_data_pkts(uint8_t, uint8_t* p, uint16_t len) { l2c_link_process_num_completed_pkts(p, len); }

void btu_evt_mode_change(uint8_t, uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = r.le16();
  const uint8_t mode = r.u8();
  // The interval counts baseband slots of 0.625 ms, so 800 means 500 ms. It is passed on
  // unconverted.
  const uint16_t interval = r.le16();
  // The synchronous link code sees the change before power management does, and also when the
  // status reports a failure.
  btm_sco_chk_pend_unpark(status, handle);
  btm_pm_proc_mode_change(status, handle, mode, interval);
}

void btu_evt_return_link_keys(uint8_t, uint8_t* p, uint16_t len) {
  if (p[0] == 0) return;  // no keys
  // The record handed on starts with its event byte (1), which takes the
  // place of the length byte in front of the parameters; the length byte is
  // put back afterwards for the copy the application task mirrors.
  uint8_t* p_rec = p - 1;
  // p - 1 is still inside the buffer, because the parameters start after the two header bytes.
  // With one key the length byte holds 23 (1 + 22); it is saved here, becomes 1 for the call, and
  // returns to 23 afterwards.
  const uint8_t saved_len = *p_rec;
  *p_rec = 1;
  // The length grows by one for the event byte in front: 23 parameter bytes make a 24-byte record.
  // The event buffer itself is passed, not a copy, so the length byte can be restored only after
  // the call returns.
  btm_return_link_keys_evt(p_rec, static_cast<uint16_t>(len + 1));
  *p_rec = saved_len;
}

void btu_evt_pin_code_request(uint8_t, uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  BD_ADDR bda;
  r.bytes_reversed(bda, BD_ADDR_LEN);
  // L2CAP is told of the request before the security manager handles it.
  l2c_pin_code_request(bda);
  btm_sec_pin_code_request(bda);
}

void btu_evt_link_key_request(uint8_t, uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  BD_ADDR bda;
  r.bytes_reversed(bda, BD_ADDR_LEN);
  btm_sec_link_key_request(bda);
}

void btu_evt_link_key_notification(uint8_t, uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  BD_ADDR bda;
  LINK_KEY key;
  r.bytes_reversed(bda, BD_ADDR_LEN);
  // The key is reversed like the address. Together with the key type the fields take 6 + 16 + 1 =
  // 23 bytes, which is the row's minimum.
  r.bytes_reversed(key, LINK_KEY_LEN);
  const uint8_t key_type = r.u8();
  btm_sec_link_key_notification(bda, key, key_type);
  std::memset(key, 0, sizeof(key));
}

void btu_evt_read_clock_off_comp(uint8_t, uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = r.le16() & HCI_HANDLE_MASK;
  const uint16_t offset = r.le16();
  // A failed read carries no usable offset, so neither consumer is called and the values they hold
  // stay as they were.
  if (status != 0) return;
  btm_process_clk_off_comp_evt(handle, offset);
  btm_sec_update_clock_offset(handle, offset);
}

void btu_evt_qos_violation(uint8_t, uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  l2c_link_hci_qos_violation(r.le16() & HCI_HANDLE_MASK);
}

void btu_evt_read_rmt_ext_features_comp(uint8_t, uint8_t* p, uint16_t len) {
  btm_read_remote_ext_features_complete(p, len);
}

// The fields add up to 1 + 2 + 6 + 1 + 1 + 1 + 2 + 2 + 1 = 17 bytes, the row's minimum, and are
// read in wire order. A failed setup is reported as well, through the status argument.
void btu_evt_esco_connection_comp(uint8_t, uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = r.le16();
  tBTM_ESCO_DATA data{};
  r.bytes_reversed(data.bd_addr, BD_ADDR_LEN);
  data.link_type = r.u8();
  data.tx_interval = r.u8();
  data.retrans_window = r.u8();
  data.rx_pkt_len = r.le16();
  data.tx_pkt_len = r.le16();
  data.air_mode = r.u8();
  btm_sco_connected(status, data.bd_addr, handle, &data);
}

void btu_evt_esco_connection_changed(uint8_t, uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = r.le16();
  const uint8_t tx_interval = r.u8();
  const uint8_t retrans_window = r.u8();
  const uint16_t rx_pkt_len = r.le16();
  const uint16_t tx_pkt_len = r.le16();
  // This event has no address, so the handle alone identifies the link.
  btm_esco_proc_conn_chg(status, handle, tx_interval, retrans_window, rx_pkt_len, tx_pkt_len);
}

void btu_evt_sniff_sub_rate(uint8_t, uint8_t* p, uint16_t len) { btm_pm_proc_ssr_evt(p, len); }
void btu_evt_io_cap_request(uint8_t, uint8_t* p, uint16_t len) { btm_io_capabilities_req(p, len); }
void btu_evt_io_cap_response(uint8_t, uint8_t* p, uint16_t len) { btm_io_capabilities_rsp(p, len); }
// The three pairing requests share one function, and the first argument tells them apart: 2
// confirmation, 4 passkey entry, 3 passkey display. The numbers follow neither the table nor the
// event codes, so they must be kept in step with that function.
void btu_evt_user_conf_request(uint8_t, uint8_t* p, uint16_t len) { btm_proc_sp_req_evt(2, p, len); }
void btu_evt_user_passkey_request(uint8_t, uint8_t* p, uint16_t len) { btm_proc_sp_req_evt(4, p, len); }
void btu_evt_user_passkey_notify(uint8_t, uint8_t* p, uint16_t len) { btm_proc_sp_req_evt(3, p, len); }
void btu_evt_simple_pairing_complete(uint8_t, uint8_t* p, uint16_t len) { btm_simple_pair_complete(p, len); }

void btu_evt_link_super_tout_changed(uint8_t, uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  const uint16_t handle = r.le16();
  // The timeout is in slots of 0.625 ms: 32000 means 20 seconds.
  const uint16_t timeout = r.le16();
  btm_proc_lsto_evt(handle, timeout);
}

void btu_evt_keypress_notify(uint8_t, uint8_t* p, uint16_t len) { btm_keypress_notif_evt(p, len); }
void btu_evt_rmt_host_sup_feat(uint8_t, uint8_t* p, uint16_t len) { btm_sec_rmt_host_support_feat_evt(p, len); }
void btu_evt_vendor_specific(uint8_t, uint8_t* p, uint16_t len) { btm_vendor_specific_evt(p, len); }

// One row per handled event code: its fixed parameter bytes and, for events
// that carry a counted list (count in the first parameter byte), the size of
// one element; the parameters must then hold 1 + count x element bytes.
using tBTU_EVT_FN = void (*)(uint8_t controller_id, uint8_t* p, uint16_t len);

// The rows are filled by position, so the field order matters. One byte is enough for min_len,
// because an HCI event has at most 255 parameter bytes. An elem_len of 0 marks an event without a
// counted list.
struct tBTU_EVT_ROW {
  uint8_t code;
  const char* name;
  uint8_t min_len;
  uint8_t elem_len;
  tBTU_EVT_FN handler;
};

// To handle another event, add a row whose minimum covers every field its handler reads
// unconditionally. Codes must be unique, since the search stops at the first match. Rows with a
// counted list have a minimum of 1, so that the count byte is there. Extended Inquiry Result has
// no element size: it holds one response, so 15 covers the count and that response's fixed fields,
// and variable data follows. The vendor rows accept zero parameter bytes, leaving their handler to
// check the length.
constexpr tBTU_EVT_ROW btu_evt_tbl[] = {
    {HCI_INQUIRY_COMP_EVT, "Inquiry Complete", 1, 0, btu_evt_inquiry_comp},
    {HCI_INQUIRY_RESULT_EVT, "Inquiry Result", 1, 14, btu_evt_inquiry_result},
    {HCI_CONNECTION_COMP_EVT, "Connection Complete", 11, 0, btu_evt_connection_comp},
    {HCI_CONNECTION_REQUEST_EVT, "Connection Request", 10, 0, btu_evt_connection_request},
    {HCI_DISCONNECTION_COMP_EVT, "Disconnection Complete", 4, 0, btu_evt_disconnection_comp},
    {HCI_AUTHENTICATION_COMP_EVT, "Authentication Complete", 3, 0, btu_evt_authentication_comp},
    {HCI_RMT_NAME_REQUEST_COMP_EVT, "Remote Name Request Complete", 7, 0, btu_evt_rmt_name_request_comp},
    {HCI_ENCRYPTION_CHANGE_EVT, "Encryption Change", 4, 0, btu_evt_encryption_change},
    {HCI_CHANGE_CONN_LINK_KEY_EVT, "Change Connection Link Key Complete", 3, 0, btu_evt_change_conn_link_key},
    {HCI_MASTER_LINK_KEY_COMP_EVT, "Master Link Key Complete", 4, 0, btu_evt_master_link_key_comp},
    {HCI_READ_RMT_FEATURES_COMP_EVT, "Read Remote Supported Features Complete", 11, 0,
     btu_evt_read_rmt_features_comp},
    {HCI_READ_RMT_VERSION_COMP_EVT, "Read Remote Version Information Complete", 8, 0,
     btu_evt_read_rmt_version_comp},
    {HCI_QOS_SETUP_COMP_EVT, "QoS Setup Complete", 21, 0, btu_evt_qos_setup_comp},
    {HCI_COMMAND_COMPLETE_EVT, "Command Complete", 3, 0, btu_evt_command_complete},
    {HCI_COMMAND_STATUS_EVT, "Command Status", 4, 0, btu_evt_command_status},
    {HCI_HARDWARE_ERROR_EVT, "Hardware Error", 1, 0, btu_evt_hardware_error},
    {HCI_ROLE_CHANGE_EVT, "Role Change", 8, 0, btu_evt_role_change},
    {HCI_NUM_COMPL_DATA_PKTS_EVT, "Number Of Completed Packets", 1, 4, btu_evt_num_compl_data_pkts},
    {HCI_MODE_CHANGE_EVT, "Mode Change", 6, 0, btu_evt_mode_change},
    {HCI_RETURN_LINK_KEYS_EVT, "Return Link Keys", 1, BD_ADDR_LEN + LINK_KEY_LEN, btu_evt_return_link_keys},
    {HCI_PIN_CODE_REQUEST_EVT, "PIN Code Request", 6, 0, btu_evt_pin_code_request},
    {HCI_LINK_KEY_REQUEST_EVT, "Link Key Request", 6, 0, btu_evt_link_key_request},
    {HCI_LINK_KEY_NOTIFICATION_EVT, "Link Key Notification", 23, 0, btu_evt_link_key_notification},
    {HCI_READ_CLOCK_OFF_COMP_EVT, "Read Clock Offset Complete", 5, 0, btu_evt_read_clock_off_comp},
    {HCI_QOS_VIOLATION_EVT, "QoS Violation", 2, 0, btu_evt_qos_violation},
    {HCI_INQUIRY_RSSI_RESULT_EVT, "Inquiry Result with RSSI", 1, 14, btu_evt_inquiry_rssi_result},
    {HCI_READ_RMT_EXT_FEATURES_COMP_EVT, "Read Remote Extended Features Complete", 13, 0,
     btu_evt_read_rmt_ext_features_comp},
    {HCI_ESCO_CONNECTION_COMP_EVT, "Synchronous Connection Complete", 17, 0, btu_evt_esco_connection_comp},
    {HCI_ESCO_CONNECTION_CHANGED_EVT, "Synchronous Connection Changed", 9, 0, btu_evt_esco_connection_changed},
    {HCI_SNIFF_SUB_RATE_EVT, "Sniff Subrating", 11, 0, btu_evt_sniff_sub_rate},
    {HCI_EXTENDED_INQUIRY_RESULT_EVT, "Extended Inquiry Result", 15, 0, btu_evt_ext_inquiry_result},
    {HCI_IO_CAPABILITY_REQUEST_EVT, "IO Capability Request", 6, 0, btu_evt_io_cap_request},
    {HCI_IO_CAPABILITY_RESPONSE_EVT, "IO Capability Response", 9, 0, btu_evt_io_cap_response},
    {HCI_USER_CONFIRMATION_REQUEST_EVT, "User Confirmation Request", 10, 0, btu_evt_user_conf_request},
    {HCI_USER_PASSKEY_REQUEST_EVT, "User Passkey Request", 6, 0, btu_evt_user_passkey_request},
    {HCI_SIMPLE_PAIRING_COMPLETE_EVT, "Simple Pairing Complete", 7, 0, btu_evt_simple_pairing_complete},
    {HCI_LINK_SUPER_TOUT_CHANGED_EVT, "Link Supervision Timeout Changed", 4, 0, btu_evt_link_super_tout_changed},
    {HCI_USER_PASSKEY_NOTIFY_EVT, "User Passkey Notification", 10, 0, btu_evt_user_passkey_notify},
    {HCI_KEYPRESS_NOTIFY_EVT, "Keypress Notification", 7, 0, btu_evt_keypress_notify},
    {HCI_RMT_HOST_SUP_FEAT_NOTIFY_EVT, "Remote Host Supported Features Notification", 14, 0,
     btu_evt_rmt_host_sup_feat},
    {HCI_VENDOR_DEBUG_EVT, "Vendor Specific", 0, 0, btu_evt_vendor_specific},
    {HCI_VENDOR_SPECIFIC_EVT, "Vendor Specific", 0, 0, btu_evt_vendor_specific},
};

// A linear search, so the order of the rows does not affect the result. The pointer refers to the
// constant table and stays valid.
const tBTU_EVT_ROW* btu_find_evt_row(uint8_t code) {
  for (const tBTU_EVT_ROW& row : btu_evt_tbl)
    if (row.code == code) return &row;
  // Null means that the stack has no handler for this code, which the caller does not treat as an
  // error.
  return nullptr;
}

// Bytes the parameters must hold for this row.
size_t btu_evt_needed_len(const tBTU_EVT_ROW& row, const uint8_t* p, uint16_t len) {
  // With no parameters there is no count byte to read, so the fixed minimum is returned; for a
  // list row that is 1, and the caller then drops the event.
  if (row.elem_len == 0 || len == 0) return row.min_len;
  // Two inquiry results need 1 + 2 x 14 = 29 bytes. The sum is made in size_t because a count of
  // 255 with 22-byte link key records gives 5611, which would not fit in a byte. Such a count
  // exceeds what one event can hold, so the event is dropped.
  return 1 + static_cast<size_t>(p[0]) * row.elem_len;
}

}  // namespace

// ---------------------------------------------------------------------------
// Events

BOOLEAN btu_hcif_process_event(uint8_t controller_id, BT_HDR* p_msg) {
  uint8_t* p = bt_hdr_payload(p_msg);
  zml::ByteReader r(p, p_msg->len);
  const uint8_t code = r.u8();
  const uint8_t param_len = r.u8();
  // One check covers both header reads: a buffer of 0 or 1 bytes fails here, before either value
  // is used.
  if (!r.ok()) {
    HCI_TRACE_ERROR("HCI event dropped: %u bytes, no event header", p_msg->len);
    return FALSE;
  }
  // The claimed length is compared with what is left after the header. A 10-byte buffer that
  // claims 9 parameter bytes has only 8, so it is refused. Extra bytes behind the claimed length
  // are accepted but not shown to the handler.
  if (param_len > r.remaining()) {
    HCI_TRACE_ERROR("HCI event 0x%02x dropped: claims %u parameter bytes, %u present", code, param_len,
                    static_cast<unsigned>(r.remaining()));
    return FALSE;
  }
  uint8_t* p_params = p + HCI_EVT_PREAMBLE_SIZE;

  // From here on the result is TRUE in every case. An unknown code, or too few parameters for the
  // row, only means that no handler runs; the event is still whole and may be passed on.
  if (const tBTU_EVT_ROW* row = btu_find_evt_row(code)) {
    const size_t need = btu_evt_needed_len(*row, p_params, param_len);
    if (param_len < need) {
      HCI_TRACE_ERROR("HCI event 0x%02x (%s) dropped: %u parameter bytes, needs %u", code, row->name, param_len,
                      static_cast<unsigned>(need));
    } else {
      // The handler gets the claimed parameter length, not the buffer length. It runs to
      // completion before the buffer is touched again, and the pointer it gets leads into that
      // buffer.
      row->handler(controller_id, p_params, param_len);
    }
  }
  // Any other event code is ignored.

  btu_blank_evt_secrets(p_msg);
  // The caller still owns the buffer after either result and decides from it whether to pass the
  // event on or free it.
  return TRUE;
}
