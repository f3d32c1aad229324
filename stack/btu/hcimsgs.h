// HCI command builders: one function per command packs the caller's
// arguments into a command buffer (opcode u16 little-endian, parameter
// length u8, parameters) and hands it to the command flow of the stack task.
// Every builder returns TRUE when the command was handed on and FALSE when
// no buffer could be had (nothing is sent). Values the stack holds most
// significant byte first (addresses, link keys, hash C and randomizer R,
// class of device, LAPs, event masks, channel classifications) are written
// reversed, as HCI carries them least significant byte first.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/btu/hcidefs.h"

using LAP = uint8_t[3];
using BT_OCTET8 = uint8_t[8];
using BT_OCTET16 = uint8_t[16];

// Offset of a vendor-specific command in its buffer: the headroom in front
// of it holds the command's completion callback.
inline constexpr uint16_t HCIC_VSC_CBACK_HEADROOM = sizeof(void*);
// Buffer bytes a vendor-specific command with param_len parameter bytes needs.
inline constexpr uint32_t HCIC_VSC_BUF_SIZE(uint32_t param_len) {
  return sizeof(BT_HDR) + HCIC_VSC_CBACK_HEADROOM + 3 + param_len;
}

// Link control.
BOOLEAN btsnd_hcic_inquiry(const LAP inq_lap, uint8_t duration, uint8_t response_cnt);
BOOLEAN btsnd_hcic_inq_cancel();
BOOLEAN btsnd_hcic_per_inq_mode(uint16_t max_period, uint16_t min_period, const LAP inq_lap, uint8_t duration,
                                uint8_t response_cnt);
BOOLEAN btsnd_hcic_exit_per_inq();
BOOLEAN btsnd_hcic_create_conn(const BD_ADDR dest, uint16_t packet_types, uint8_t page_scan_rep_mode,
                               uint8_t page_scan_mode, uint16_t clock_offset, uint8_t allow_switch);
BOOLEAN btsnd_hcic_disconnect(uint16_t handle, uint8_t reason);
BOOLEAN btsnd_hcic_add_SCO_conn(uint16_t handle, uint16_t packet_types);
BOOLEAN btsnd_hcic_create_conn_cancel(const BD_ADDR dest);
BOOLEAN btsnd_hcic_accept_conn(const BD_ADDR dest, uint8_t role);
BOOLEAN btsnd_hcic_reject_conn(const BD_ADDR dest, uint8_t reason);
BOOLEAN btsnd_hcic_link_key_req_reply(const BD_ADDR bd_addr, const LINK_KEY link_key);
BOOLEAN btsnd_hcic_link_key_neg_reply(const BD_ADDR bd_addr);
BOOLEAN btsnd_hcic_pin_code_req_reply(const BD_ADDR bd_addr, uint8_t pin_code_len, const uint8_t* p_pin_code);
BOOLEAN btsnd_hcic_pin_code_neg_reply(const BD_ADDR bd_addr);
BOOLEAN btsnd_hcic_change_conn_type(uint16_t handle, uint16_t packet_types);
BOOLEAN btsnd_hcic_auth_request(uint16_t handle);
BOOLEAN btsnd_hcic_set_conn_encrypt(uint16_t handle, BOOLEAN enable);
BOOLEAN btsnd_hcic_change_link_key(uint16_t handle);
BOOLEAN btsnd_hcic_master_link_key(BOOLEAN key_flag);
BOOLEAN btsnd_hcic_rmt_name_req(const BD_ADDR bd_addr, uint8_t page_scan_rep_mode, uint8_t page_scan_mode,
                                uint16_t clock_offset);
BOOLEAN btsnd_hcic_rmt_name_req_cancel(const BD_ADDR bd_addr);
BOOLEAN btsnd_hcic_rmt_features_req(uint16_t handle);
BOOLEAN btsnd_hcic_rmt_ext_features(uint16_t handle, uint8_t page_num);
BOOLEAN btsnd_hcic_rmt_ver_req(uint16_t handle);
BOOLEAN btsnd_hcic_read_rmt_clk_offset(uint16_t handle);
BOOLEAN btsnd_hcic_read_lmp_handle(uint16_t handle);
BOOLEAN btsnd_hcic_setup_esco_conn(uint16_t handle, uint32_t tx_bw, uint32_t rx_bw, uint16_t max_latency,
                                   uint16_t voice, uint8_t retrans_effort, uint16_t packet_types);
BOOLEAN btsnd_hcic_accept_esco_conn(const BD_ADDR bd_addr, uint32_t tx_bw, uint32_t rx_bw, uint16_t max_latency,
                                    uint16_t content_fmt, uint8_t retrans_effort, uint16_t packet_types);
BOOLEAN btsnd_hcic_reject_esco_conn(const BD_ADDR bd_addr, uint8_t reason);
BOOLEAN btsnd_hcic_io_cap_req_reply(const BD_ADDR bd_addr, uint8_t capability, uint8_t oob_present,
                                    uint8_t auth_req);
BOOLEAN btsnd_hcic_user_conf_reply(const BD_ADDR bd_addr, BOOLEAN is_yes);
BOOLEAN btsnd_hcic_user_passkey_reply(const BD_ADDR bd_addr, uint32_t value);
BOOLEAN btsnd_hcic_user_passkey_neg_reply(const BD_ADDR bd_addr);
BOOLEAN btsnd_hcic_rem_oob_reply(const BD_ADDR bd_addr, const BT_OCTET16 p_c, const BT_OCTET16 p_r);
BOOLEAN btsnd_hcic_rem_oob_neg_reply(const BD_ADDR bd_addr);
BOOLEAN btsnd_hcic_io_cap_req_neg_reply(const BD_ADDR bd_addr, uint8_t err_code);

// Link policy.
BOOLEAN btsnd_hcic_hold_mode(uint16_t handle, uint16_t max_hold_period, uint16_t min_hold_period);
BOOLEAN btsnd_hcic_sniff_mode(uint16_t handle, uint16_t max_sniff_period, uint16_t min_sniff_period,
                              uint16_t sniff_attempt, uint16_t sniff_timeout);
BOOLEAN btsnd_hcic_exit_sniff_mode(uint16_t handle);
BOOLEAN btsnd_hcic_park_mode(uint16_t handle, uint16_t beacon_max_interval, uint16_t beacon_min_interval);
BOOLEAN btsnd_hcic_exit_park_mode(uint16_t handle);
BOOLEAN btsnd_hcic_qos_setup(uint16_t handle, uint8_t flags, uint8_t service_type, uint32_t token_rate,
                             uint32_t peak, uint32_t latency, uint32_t delay_var);
BOOLEAN btsnd_hcic_role_discovery(uint16_t handle);
BOOLEAN btsnd_hcic_switch_role(const BD_ADDR bd_addr, uint8_t role);
BOOLEAN btsnd_hcic_read_policy_set(uint16_t handle);
BOOLEAN btsnd_hcic_write_policy_set(uint16_t handle, uint16_t settings);
BOOLEAN btsnd_hcic_read_def_policy_set();
BOOLEAN btsnd_hcic_write_def_policy_set(uint16_t settings);
BOOLEAN btsnd_hcic_flow_specification(uint16_t handle, uint8_t flags, uint8_t flow_direct, uint8_t service_type,
                                      uint32_t token_rate, uint32_t token_bucket_size, uint32_t peak,
                                      uint32_t latency);
BOOLEAN btsnd_hcic_sniff_sub_rate(uint16_t handle, uint16_t max_lat, uint16_t min_remote_lat,
                                  uint16_t min_local_lat);

// Controller and baseband.
BOOLEAN btsnd_hcic_set_event_mask(uint8_t local_controller_id, const BT_OCTET8 event_mask);
BOOLEAN btsnd_hcic_reset(uint8_t local_controller_id);
// Filter type 0 (clear all) sends only the filter type. For condition types
// 1 (class of device) and 2 (address) the first six condition bytes are
// written reversed (class and mask, or the address), the rest as given.
BOOLEAN btsnd_hcic_set_event_filter(uint8_t filt_type, uint8_t filt_cond_type, const uint8_t* filt_cond,
                                    uint8_t filt_cond_len);
BOOLEAN btsnd_hcic_flush(uint8_t local_controller_id, uint16_t handle);
BOOLEAN btsnd_hcic_read_pin_type();
BOOLEAN btsnd_hcic_write_pin_type(uint8_t type);
BOOLEAN btsnd_hcic_new_unit_key();
BOOLEAN btsnd_hcic_read_stored_key(const BD_ADDR bd_addr, BOOLEAN read_all_flag);
// At most 11 keys; a larger count is cut to 11.
BOOLEAN btsnd_hcic_write_stored_key(uint8_t num_keys, const BD_ADDR* bd_addr, const LINK_KEY* link_key);
BOOLEAN btsnd_hcic_delete_stored_key(const BD_ADDR bd_addr, BOOLEAN delete_all_flag);
// 248 bytes: the name (up to 248 bytes), then zeros.
BOOLEAN btsnd_hcic_change_name(const uint8_t* name);
BOOLEAN btsnd_hcic_read_name();
BOOLEAN btsnd_hcic_read_conn_acc_tout(uint8_t local_controller_id);
BOOLEAN btsnd_hcic_write_conn_acc_tout(uint8_t local_controller_id, uint16_t timeout);
BOOLEAN btsnd_hcic_read_page_tout();
BOOLEAN btsnd_hcic_write_page_tout(uint16_t timeout);
BOOLEAN btsnd_hcic_read_scan_enable();
BOOLEAN btsnd_hcic_write_scan_enable(uint8_t flag);
BOOLEAN btsnd_hcic_read_pagescan_cfg();
BOOLEAN btsnd_hcic_write_pagescan_cfg(uint16_t interval, uint16_t window);
BOOLEAN btsnd_hcic_read_inqscan_cfg();
BOOLEAN btsnd_hcic_write_inqscan_cfg(uint16_t interval, uint16_t window);
BOOLEAN btsnd_hcic_read_auth_enable();
BOOLEAN btsnd_hcic_write_auth_enable(uint8_t flag);
BOOLEAN btsnd_hcic_read_encr_mode();
BOOLEAN btsnd_hcic_write_encr_mode(uint8_t mode);
BOOLEAN btsnd_hcic_read_dev_class();
BOOLEAN btsnd_hcic_write_dev_class(const DEV_CLASS dev_class);
BOOLEAN btsnd_hcic_read_voice_settings();
BOOLEAN btsnd_hcic_write_voice_settings(uint16_t flags);
BOOLEAN btsnd_hcic_read_auto_flush_tout(uint16_t handle);
BOOLEAN btsnd_hcic_write_auto_flush_tout(uint16_t handle, uint16_t timeout);
BOOLEAN btsnd_hcic_read_num_bcast_xmit();
BOOLEAN btsnd_hcic_write_num_bcast_xmit(uint8_t num);
BOOLEAN btsnd_hcic_read_hold_mode_act();
BOOLEAN btsnd_hcic_write_hold_mode_act(uint8_t flags);
BOOLEAN btsnd_hcic_read_tx_power(uint16_t handle, uint8_t type);
BOOLEAN btsnd_hcic_read_sco_flow_enable();
BOOLEAN btsnd_hcic_write_sco_flow_enable(uint8_t flag);
BOOLEAN btsnd_hcic_set_host_flow_ctrl(uint8_t value);
BOOLEAN btsnd_hcic_set_host_buf_size(uint16_t acl_len, uint8_t sco_len, uint16_t acl_num, uint16_t sco_num);
BOOLEAN btsnd_hcic_host_num_xmitted_pkts(uint8_t num_handles, const uint16_t* handle, const uint16_t* num_pkts);
BOOLEAN btsnd_hcic_read_link_super_tout(uint8_t local_controller_id, uint16_t handle);
BOOLEAN btsnd_hcic_write_link_super_tout(uint8_t local_controller_id, uint16_t handle, uint16_t timeout);
BOOLEAN btsnd_hcic_read_max_iac();
BOOLEAN btsnd_hcic_read_cur_iac_lap();
BOOLEAN btsnd_hcic_write_cur_iac_lap(uint8_t num_cur_iac, const LAP* iac_lap);
BOOLEAN btsnd_hcic_read_page_scan_per();
BOOLEAN btsnd_hcic_write_page_scan_per(uint8_t mode);
BOOLEAN btsnd_hcic_read_page_scan_mode();
BOOLEAN btsnd_hcic_write_page_scan_mode(uint8_t mode);
BOOLEAN btsnd_hcic_set_afh_host_channel_class(const uint8_t* p_afhchannelmap);  // 10 bytes
// Channels first to last (last < 79, last >= first) marked bad, the others unknown.
BOOLEAN btsnd_hcic_set_afh_channels(uint8_t first, uint8_t last);
BOOLEAN btsnd_hcic_read_inqscan_type();
BOOLEAN btsnd_hcic_write_inqscan_type(uint8_t type);
BOOLEAN btsnd_hcic_read_inquiry_mode();
BOOLEAN btsnd_hcic_write_inquiry_mode(uint8_t mode);
BOOLEAN btsnd_hcic_read_pagescan_type();
BOOLEAN btsnd_hcic_write_pagescan_type(uint8_t type);
BOOLEAN btsnd_hcic_read_afh_channel_assessment_mode();
BOOLEAN btsnd_hcic_write_afh_channel_assessment_mode(uint8_t mode);
BOOLEAN btsnd_hcic_read_ext_inquiry_response();
// The caller's buffer (offset as it set it) already holds the 240 bytes of
// response data after the FEC byte; the builder writes the command header
// and the FEC byte and sends it. FALSE (buffer freed) when it is too small.
BOOLEAN btsnd_hcic_write_ext_inquiry_response(BT_HDR* p_buf, uint8_t fec_req);
BOOLEAN btsnd_hcic_refresh_encryption_key(uint16_t handle);
BOOLEAN btsnd_hcic_read_simple_pairing_mode();
BOOLEAN btsnd_hcic_write_simple_pairing_mode(uint8_t mode);
BOOLEAN btsnd_hcic_read_local_oob_data();
BOOLEAN btsnd_hcic_read_inq_tx_power();
BOOLEAN btsnd_hcic_write_inq_tx_power(int8_t level);
BOOLEAN btsnd_hcic_write_default_erroneous_data_rpt(uint8_t level);
BOOLEAN btsnd_hcic_enhanced_flush(uint16_t handle, uint8_t packet_type);
BOOLEAN btsnd_hcic_send_keypress_notif(const BD_ADDR bd_addr, uint8_t notif);
BOOLEAN btsnd_hcic_set_event_mask_page_2(uint8_t local_controller_id, const BT_OCTET8 event_mask);

// Informational, status and testing.
BOOLEAN btsnd_hcic_read_local_ver(uint8_t local_controller_id);
BOOLEAN btsnd_hcic_read_local_supported_cmds(uint8_t local_controller_id);
BOOLEAN btsnd_hcic_read_local_features();
BOOLEAN btsnd_hcic_read_local_ext_features(uint8_t page_num);
BOOLEAN btsnd_hcic_read_buffer_size();
BOOLEAN btsnd_hcic_read_country_code();
BOOLEAN btsnd_hcic_read_bd_addr();
BOOLEAN btsnd_hcic_read_fail_contact_count(uint8_t local_controller_id, uint16_t handle);
BOOLEAN btsnd_hcic_reset_fail_contact_count(uint8_t local_controller_id, uint16_t handle);
BOOLEAN btsnd_hcic_get_link_quality(uint16_t handle);
BOOLEAN btsnd_hcic_read_rssi(uint16_t handle);
BOOLEAN btsnd_hcic_read_afh_channel_map(uint16_t handle);
BOOLEAN btsnd_hcic_read_clock(uint16_t handle, uint8_t which_clock);
BOOLEAN btsnd_hcic_read_loopback_mode();
BOOLEAN btsnd_hcic_write_loopback_mode(uint8_t mode);
BOOLEAN btsnd_hcic_enable_test_mode();
BOOLEAN btsnd_hcic_write_simp_pair_debug_mode(uint8_t debug_mode);

// Others.
BOOLEAN btsnd_hcic_nop();
// Works in the caller's buffer, which it takes in every case: opcode
// 0xFC00 | ocf at offset HCIC_VSC_CBACK_HEADROOM, the completion callback in
// the headroom before it, the parameters as given. FALSE (buffer freed) when
// the buffer is missing or smaller than HCIC_VSC_BUF_SIZE(len).
struct tBTM_VSC_CMPL;
BOOLEAN btsnd_hcic_vendor_spec_cmd(BT_HDR* p_buf, uint16_t ocf, uint8_t len, const uint8_t* p_data,
                                   void (*p_cmd_cplt_cback)(tBTM_VSC_CMPL*));
// ACL data: prepends the 4-byte ACL header in the buffer's headroom and
// hands the packet to the HCI task. A buffer without 4 bytes of headroom is
// freed (logged).
void btsnd_hcic_data(BT_HDR* p_buf, uint16_t len, uint16_t handle, uint8_t boundary, uint8_t broadcast);
