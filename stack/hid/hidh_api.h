// HID host protocol: the control (PSM 0x11) and interrupt (PSM 0x13)
// channels to up to seven HID devices, their transactions, repaging, and
// the parse of a device's HID service record.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"
#include "stack/sdp/sdp_api.h"

inline constexpr uint16_t HID_PSM_CONTROL = 0x0011;
inline constexpr uint16_t HID_PSM_INTERRUPT = 0x0013;
// Handles run from 0 to 6.
inline constexpr uint8_t HID_HOST_MAX_DEVICES = 7;
// Offered to the peer as our receive MTU and also the upper limit on what we send: a larger peer
// MTU is treated as 640.
inline constexpr uint16_t HID_HOST_MTU = 640;

// hidh_status
inline constexpr uint8_t HID_SUCCESS = 0;
// Values 12 and 13 are absent from this list because the HID_SDP_ results below use them.
inline constexpr uint8_t HID_ERR_NOT_REGISTERED = 1;
inline constexpr uint8_t HID_ERR_ALREADY_REGISTERED = 2;
inline constexpr uint8_t HID_ERR_NO_RESOURCES = 3;
inline constexpr uint8_t HID_ERR_NO_CONNECTION = 4;
inline constexpr uint8_t HID_ERR_INVALID_PARAM = 5;
// The report was not sent completely and its buffer is gone, so a retry needs a new buffer.
inline constexpr uint8_t HID_ERR_CONGESTED = 8;
inline constexpr uint8_t HID_ERR_CONN_IN_PROCESS = 9;
inline constexpr uint8_t HID_ERR_ALREADY_CONN = 10;
inline constexpr uint8_t HID_ERR_L2CAP_FAILED = 14;
inline constexpr uint8_t HID_ERR_SDP_BUSY = 16;

// hidh_cback_evt
inline constexpr uint8_t HID_HDEV_EVT_OPEN = 0;
// The data is a reason: 0x100 or 0x400 combined with an L2CAP result, 0x200 when the interrupt
// channel could not be requested, 14 when the control channel could not, 15 for security, or 0.
inline constexpr uint8_t HID_HDEV_EVT_CLOSE = 1;
// The data is the number of tries so far.
inline constexpr uint8_t HID_HDEV_EVT_RETRYING = 2;
// For this and the next three events the data is the low two bits of the transaction header. The
// buffer starts after that header and the callback must free it.
inline constexpr uint8_t HID_HDEV_EVT_INTR_DATA = 3;
inline constexpr uint8_t HID_HDEV_EVT_INTR_DATC = 4;
inline constexpr uint8_t HID_HDEV_EVT_CTRL_DATA = 5;
inline constexpr uint8_t HID_HDEV_EVT_CTRL_DATC = 6;
// The data is the peer's 4-bit result code; no buffer comes with it.
inline constexpr uint8_t HID_HDEV_EVT_HANDSHAKE = 7;
inline constexpr uint8_t HID_HDEV_EVT_VC_UNPLUG = 8;

// hidh_attr_mask
inline constexpr uint16_t HID_VIRTUAL_CABLE = 0x0001;
inline constexpr uint16_t HID_NORMALLY_CONNECTABLE = 0x0002;
inline constexpr uint16_t HID_RECONN_INIT = 0x0004;
inline constexpr uint16_t HID_SDP_DISABLE = 0x0008;
inline constexpr uint16_t HID_BATTERY_POWER = 0x0010;
inline constexpr uint16_t HID_REMOTE_WAKE = 0x0020;
// Set when the record holds a supervision timeout, even one of 0.
inline constexpr uint16_t HID_SUP_TOUT_AVLBL = 0x0040;
// The record parse does not set this bit; whoever calls HID_HostAddDev adds it to demand the
// secured control channel.
inline constexpr uint16_t HID_SEC_REQUIRED = 0x8000;

// Transaction types (Bluetooth HID profile).
inline constexpr uint8_t HID_TRANS_HANDSHAKE = 0;
inline constexpr uint8_t HID_TRANS_CONTROL = 1;
inline constexpr uint8_t HID_TRANS_GET_REPORT = 4;
inline constexpr uint8_t HID_TRANS_SET_REPORT = 5;
inline constexpr uint8_t HID_TRANS_GET_PROTOCOL = 6;
inline constexpr uint8_t HID_TRANS_SET_PROTOCOL = 7;
inline constexpr uint8_t HID_TRANS_GET_IDLE = 8;
inline constexpr uint8_t HID_TRANS_SET_IDLE = 9;
inline constexpr uint8_t HID_TRANS_DATA = 10;
// Continuation of a report too long for one packet. Senders do not pass it to HID_HostWriteDev,
// which refuses it; the segmentation produces it.
inline constexpr uint8_t HID_TRANS_DATAC = 11;
inline constexpr uint8_t HID_PAR_CONTROL_VIRTUAL_CABLE_UNPLUG = 5;
// Bit in the parameter of GET_REPORT announcing that a two-byte buffer size follows.
inline constexpr uint8_t HID_PAR_GET_REP_BUFSIZE_FOLLOWS = 0x08;

// Reach the SDP callback in the same argument as the nonzero results of the SDP layer.
inline constexpr uint16_t HID_SDP_NO_SERV_UUID = 12;
inline constexpr uint16_t HID_SDP_MANDATORY_MISSING = 13;

struct hidh_sdp_info {
  char svc_name[32];
  char svc_descr[32];
  char prov_name[32];
  uint16_t rel_num;
  uint16_t hpars_ver;
  uint8_t subclass;
  uint8_t ctry_code;
  uint16_t ssr_timeout;
  uint16_t dscp_len;
  // Valid only while the caller's discovery database exists; null when dscp_len is 0.
  const uint8_t* dscp_data;
  sdp_disc_rec* sdp_rec;
};

using tHID_HOST_DEV_CALLBACK = void (*)(uint8_t dev_handle, uint8_t event, uint32_t data, BT_HDR* p_buf);
using tHID_HOST_SDP_CALLBACK = void (*)(uint16_t result, uint16_t attr_mask, hidh_sdp_info* sdp_rec);

void HID_HostInit();
// Timer type 66; the entry's parameter is the device index.
void hidh_proc_repage_timeout(timer_list_ent* p_tle);

uint8_t HID_HostRegister(tHID_HOST_DEV_CALLBACK dev_cback);
uint8_t HID_HostDeregister();
uint8_t HID_HostAddDev(const BD_ADDR addr, uint16_t attr_mask, uint8_t* handle);
uint8_t HID_HostRemoveDev(uint8_t dev_handle);
uint8_t HID_HostOpenDev(uint8_t dev_handle);
uint8_t HID_HostCloseDev(uint8_t dev_handle);
uint8_t HID_HostWriteDev(uint8_t dev_handle, uint8_t t_type, uint8_t param, uint16_t data, uint8_t report_id,
                         BT_HDR* pbuf);
uint8_t HID_HostSetSecurityLevel(const char* serv_name, uint8_t sec_lvl);
uint8_t HID_HostGetSDPRecord(const BD_ADDR addr, sdp_discovery_db* p_db, uint32_t db_len,
                             tHID_HOST_SDP_CALLBACK sdp_cback);
// 0xFF changes nothing and just returns the current level.
uint8_t HID_HostSetTraceLevel(uint8_t new_level);
