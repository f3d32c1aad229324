// Device-manager entry points called by the stack task: initialisation,
// timer expiries, and the handlers of HCI events and command completions.
// Every parameter block taken from the controller comes with its length;
// the handlers read it through the bounded reader.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"
#include "stack/btm/btm_api.h"

// The control block btm_cb and the device states.
#include "stack/btm/btm_cb.h"


// Initialisation.
void btm_init();
void btm_discovery_db_init();

// Timers of the one-second list.
void btm_dev_timeout(timer_list_ent* p_tle);
void btm_discovery_timeout();
void btm_acl_timeout(timer_list_ent* p_tle);
void btm_inq_rmt_name_failed();

// Received SCO data (the device manager owns the buffer).
void btm_route_sco_data(BT_HDR* p_msg);

// Paging gate of Create Connection and Remote Name Request.
void btm_acl_paging(BT_HDR* p_buf, const BD_ADDR bda);
void btm_acl_reset_paging();

// Command completions (return parameters, status first).
void btm_process_inq_complete(uint8_t status);
void btm_create_conn_cancel_complete(const uint8_t* p, uint16_t len);
void btm_read_link_policy_complete(const uint8_t* p, uint16_t len);
void btm_reset_complete();
void btm_event_filter_complete(const uint8_t* p, uint16_t len);
void btm_read_stored_link_key_complete(const uint8_t* p, uint16_t len);
void btm_write_stored_link_key_complete(const uint8_t* p, uint16_t len);
void btm_delete_stored_link_key_complete(const uint8_t* p, uint16_t len);
void btm_read_local_name_complete(const uint8_t* p, uint16_t len);
void btm_read_linq_tx_power_complete(const uint8_t* p, uint16_t len);
void btm_read_local_version_complete(const uint8_t* p, uint16_t len);
void btm_read_local_features_complete(const uint8_t* p, uint16_t len);
void btm_read_hci_buf_size_complete(const uint8_t* p, uint16_t len);
void btm_read_local_addr_complete(const uint8_t* p, uint16_t len);
void btm_read_link_quality_complete(const uint8_t* p, uint16_t len);
void btm_read_rssi_complete(const uint8_t* p, uint16_t len);
void btm_vsc_complete(const uint8_t* p, uint16_t opcode, uint16_t len, tBTM_VSC_CMPL_CB p_vsc_cplt_cback);

// Power modes.
void btm_pm_proc_cmd_status(uint8_t status);
void btm_pm_proc_mode_change(uint8_t hci_status, uint16_t hci_handle, uint8_t mode, uint16_t interval);
void btm_pm_proc_ssr_evt(const uint8_t* p, uint16_t len);

// ACL links.
void btm_qos_setup_complete(uint8_t status, uint16_t handle, const tBT_FLOW_SPEC* p_flow);
void btm_read_remote_features_complete(const uint8_t* p, uint16_t len);
void btm_read_remote_ext_features_complete(const uint8_t* p, uint16_t len);
void btm_read_remote_version_complete(const uint8_t* p, uint16_t len);
void btm_acl_link_key_change(uint16_t handle, uint8_t status);
void btm_acl_encrypt_change(uint16_t handle, uint8_t status, uint8_t encr_enable);
// A refused Set Connection Encryption whose handle is not known: ends what waits for the pause.
void btm_acl_encrypt_refused(uint8_t hci_status);
void btm_acl_role_changed(uint8_t hci_status, const uint8_t* bd_addr, uint8_t new_role);  // bd_addr may be null
void btm_process_clk_off_comp_evt(uint16_t hci_handle, uint16_t clock_offset);
void btm_proc_lsto_evt(uint16_t handle, uint16_t timeout);

// Inquiry and names. p_bda and p_name may be null.
void btm_process_inq_results(const uint8_t* p, uint16_t len, uint8_t inq_res_mode);
void btm_process_remote_name(const uint8_t* p_bda, const uint8_t* p_name, uint16_t evt_len, uint8_t hci_status);

// SCO.
void btm_sco_chk_pend_unpark(uint8_t hci_status, uint16_t hci_handle);
BOOLEAN btm_is_sco_active(uint16_t handle);
void btm_esco_proc_conn_chg(uint8_t status, uint16_t handle, uint8_t tx_interval, uint8_t retrans_window,
                            uint16_t rx_pkt_len, uint16_t tx_pkt_len);
void btm_sco_connected(uint8_t hci_status, const uint8_t* bda, uint16_t hci_handle, tBTM_ESCO_DATA* p_esco_data);
void btm_sco_conn_req(const BD_ADDR bda, const DEV_CLASS dev_class, uint8_t link_type);
BOOLEAN btm_sco_removed(uint16_t hci_handle, uint8_t reason);

// Security.
void btm_sec_connected(const BD_ADDR bda, uint16_t handle, uint8_t status, uint8_t enc_mode);
void btm_sec_conn_req(const BD_ADDR bda, const DEV_CLASS dc);
void btm_sec_disconnected(uint16_t handle, uint8_t reason);
void btm_sec_auth_complete(uint16_t handle, uint8_t status);
void btm_sec_encrypt_change(uint16_t handle, uint8_t status, uint8_t encr_enable);
void btm_sec_mkey_comp_event(uint16_t handle, uint8_t status, uint8_t key_flg);
void btm_sec_rmt_name_request_complete(const uint8_t* p_bd_addr, const uint8_t* p_bd_name, uint8_t status);
void btm_sec_pin_code_request(const BD_ADDR bda);
void btm_sec_link_key_request(const BD_ADDR bda);
void btm_sec_link_key_notification(const BD_ADDR bda, const LINK_KEY link_key, uint8_t key_type);
void btm_sec_update_clock_offset(uint16_t handle, uint16_t clock_offset);
void btm_sec_rmt_host_support_feat_evt(const uint8_t* p, uint16_t len);
void btm_io_capabilities_req(const uint8_t* p, uint16_t len);
void btm_io_capabilities_rsp(const uint8_t* p, uint16_t len);
// event: 2 user confirmation, 3 passkey notification, 4 passkey request.
void btm_proc_sp_req_evt(uint8_t event, const uint8_t* p, uint16_t len);
void btm_simple_pair_complete(const uint8_t* p, uint16_t len);
void btm_keypress_notif_evt(const uint8_t* p, uint16_t len);
// Record: event byte (1), number of keys, then {address, key} pairs in HCI order.
void btm_return_link_keys_evt(uint8_t* p, uint16_t len);

// Device control.
void btm_report_device_status(uint8_t status);
void btm_vendor_specific_evt(const uint8_t* p, uint16_t len);
