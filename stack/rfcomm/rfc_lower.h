// What RFCOMM calls below itself: L2CAP's upper interface and the device
// manager's per-channel security check. The declarations carry the names and
// signatures those layers publish; until their own headers exist they live
// here, and rfc_lower_least.cpp gives the daemon weak stand-ins that refuse
// every request (tests replace them with a recording double).
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

struct l2c_qos {
  uint8_t qos_flags;
  uint8_t service_type;
  uint32_t token_rate, token_bucket_size, peak_bandwidth, latency, delay_variation;
};
struct l2c_fcr_options {
  uint8_t mode, tx_win_sz, max_transmit;
  uint16_t rtrans_tout, mon_tout, mps;
};
struct l2c_ext_flow_spec {
  uint8_t id, stype;
  uint16_t max_sdu_size;
  uint32_t sdu_inter_time, access_latency, flush_timeout;
};
// One configuration request, response or accepted set.
struct l2c_cfg_info {
  uint16_t result;
  bool mtu_present;
  uint16_t mtu;
  bool qos_present;
  l2c_qos qos;
  bool flush_to_present;
  uint16_t flush_to;
  bool fcr_present;
  l2c_fcr_options fcr;
  bool fcs_present;
  uint8_t fcs;
  bool ext_flow_spec_present;
  l2c_ext_flow_spec ext_flow_spec;
  uint16_t flags;
};

struct l2c_appl_callbacks {
  void (*connect_ind)(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id);
  void (*connect_cfm)(uint16_t lcid, uint16_t result);
  void (*connect_pnd)(uint16_t lcid);
  void (*config_ind)(uint16_t lcid, l2c_cfg_info* p_cfg);
  void (*config_cfm)(uint16_t lcid, l2c_cfg_info* p_cfg);
  void (*disconnect_ind)(uint16_t lcid, bool ack_needed);
  void (*disconnect_cfm)(uint16_t lcid, uint16_t result);
  void (*qos_violation_ind)(const BD_ADDR bd_addr);
  void (*data_ind)(uint16_t lcid, BT_HDR* p_buf);
  void (*congestion_status)(uint16_t lcid, bool congested);
  void (*tx_complete)(uint16_t lcid, uint16_t count);
};

uint16_t L2CA_Register(uint16_t psm, const l2c_appl_callbacks* p_cb_info);
uint16_t L2CA_ConnectReq(uint16_t psm, const BD_ADDR bd_addr);
bool L2CA_ConnectRsp(const BD_ADDR bd_addr, uint8_t id, uint16_t lcid, uint16_t result, uint16_t status);
bool L2CA_ConfigReq(uint16_t lcid, l2c_cfg_info* p_cfg);
bool L2CA_ConfigRsp(uint16_t lcid, l2c_cfg_info* p_cfg);
bool L2CA_DisconnectReq(uint16_t lcid);
bool L2CA_DisconnectRsp(uint16_t lcid);
// 0 failed (buffer freed), 1 accepted, 2 accepted and now congested.
uint8_t L2CA_DataWrite(uint16_t lcid, BT_HDR* p_data);

using btm_sec_callback = void (*)(const BD_ADDR bd_addr, void* p_ref_data, uint8_t result);
// 0 granted, 1 started (answer by callback), other values refused.
uint8_t btm_sec_mx_access_request(const BD_ADDR bd_addr, uint16_t psm, bool is_originator, uint32_t mx_proto_id,
                                  uint32_t mx_chan_id, btm_sec_callback p_callback, void* p_ref_data);
void btm_sec_abort_access_req(const BD_ADDR bd_addr);
