// What SDP calls in L2CAP and in the security manager: the channel
// configuration record, the callback record registered for a PSM and the
// upper-API calls SDP makes. Until L2CAP's own upper-API header is in the
// tree these declarations stand for it (same names and signatures).
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"

struct l2c_fcr_options {
  uint8_t mode;  // 0 basic, 3 enhanced retransmission, 4 streaming
  uint8_t tx_win_sz;
  uint8_t max_transmit;
  uint16_t rtrans_tout;
  uint16_t mon_tout;
  uint16_t mps;
};

struct l2c_qos {
  uint8_t qos_flags;
  uint8_t service_type;
  uint32_t token_rate;
  uint32_t token_bucket_size;
  uint32_t peak_bandwidth;
  uint32_t latency;
  uint32_t delay_variation;
};

struct l2c_ext_flow_spec {
  uint8_t id;
  uint8_t stype;
  uint16_t max_sdu_size;
  uint32_t sdu_inter_time;
  uint32_t access_latency;
  uint32_t flush_timeout;
};

struct l2c_cfg_info {
  uint16_t result;  // 0 success, 1 unacceptable parameters, 2 rejected, 3 unknown options, 4 pending
  BOOLEAN mtu_present;
  uint16_t mtu;
  BOOLEAN qos_present;
  l2c_qos qos;
  BOOLEAN flush_to_present;
  uint16_t flush_to;
  BOOLEAN fcr_present;
  l2c_fcr_options fcr;
  BOOLEAN fcs_present;
  uint8_t fcs;
  BOOLEAN ext_flow_spec_present;
  l2c_ext_flow_spec ext_flow_spec;
  uint16_t flags;
};

inline constexpr uint16_t L2CAP_CFG_OK = 0;
inline constexpr uint16_t L2CAP_CFG_UNACCEPTABLE_PARAMS = 1;
inline constexpr uint8_t L2CAP_FCR_BASIC_MODE = 0;

struct l2c_appl_callbacks {
  void (*connect_ind)(BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id);
  void (*connect_cfm)(uint16_t lcid, uint16_t result);
  void (*connect_pnd)(uint16_t lcid);
  void (*config_ind)(uint16_t lcid, l2c_cfg_info* p_cfg);
  void (*config_cfm)(uint16_t lcid, l2c_cfg_info* p_cfg);
  void (*disconnect_ind)(uint16_t lcid, BOOLEAN ack_needed);
  void (*disconnect_cfm)(uint16_t lcid, uint16_t result);
  void (*qos_violation_ind)(BD_ADDR bd_addr);
  void (*data_ind)(uint16_t lcid, BT_HDR* p_buf);
  void (*congestion_status)(uint16_t lcid, BOOLEAN congested);
  void (*tx_complete)(uint16_t lcid, uint16_t count);
};

uint16_t L2CA_Register(uint16_t psm, const l2c_appl_callbacks* p_cb_info);
uint16_t L2CA_ConnectReq(uint16_t psm, BD_ADDR bd_addr);
BOOLEAN L2CA_ConnectRsp(BD_ADDR bd_addr, uint8_t id, uint16_t lcid, uint16_t result, uint16_t status);
BOOLEAN L2CA_ConfigReq(uint16_t cid, l2c_cfg_info* p_cfg);
BOOLEAN L2CA_ConfigRsp(uint16_t cid, l2c_cfg_info* p_cfg);
BOOLEAN L2CA_DisconnectReq(uint16_t cid);
BOOLEAN L2CA_DisconnectRsp(uint16_t cid);
// 0 failed (the buffer has been freed), 1 accepted, 2 accepted and now congested.
uint8_t L2CA_DataWrite(uint16_t cid, BT_HDR* p_data);

BOOLEAN BTM_SetSecurityLevel(BOOLEAN is_originator, const char* p_name, uint8_t service_id, uint16_t sec_level,
                             uint16_t psm, uint32_t mx_proto_id, uint32_t mx_chan_id);
