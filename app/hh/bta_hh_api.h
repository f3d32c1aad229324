// HID-host module (module id 23): the application-layer face of the HID host
// protocol. It keeps up to seven HID devices, learns a new device's kind and
// descriptor by SDP, opens and closes its connection, sends its transactions
// and reports their answers through one callback, and hands input reports to
// the platform through call-outs. The API functions may be called from any
// thread: they only post messages to the stack task.
#pragma once

#include <cstdint>

#include "app/sys/bta_sys.h"
#include "kernel/bt_types.h"

inline constexpr uint8_t BTA_HH_MAX_KNOWN = 7;   // device blocks
inline constexpr uint8_t BTA_HH_INVALID_HANDLE = 0xFF;
inline constexpr uint8_t BTA_HH_IDX_INVALID = 7;  // cb_index: no block
inline constexpr uint16_t BTA_HH_DISC_BUF_SIZE = 1712;

// Callback events (bta_hh_evt). The transaction events carry the numbers of
// the HID transaction types that cause them.
inline constexpr uint8_t BTA_HH_ENABLE_EVT = 0;
inline constexpr uint8_t BTA_HH_DISABLE_EVT = 1;
inline constexpr uint8_t BTA_HH_OPEN_EVT = 2;
inline constexpr uint8_t BTA_HH_CLOSE_EVT = 3;
inline constexpr uint8_t BTA_HH_GET_RPT_EVT = 4;
inline constexpr uint8_t BTA_HH_SET_RPT_EVT = 5;
inline constexpr uint8_t BTA_HH_GET_PROTO_EVT = 6;
inline constexpr uint8_t BTA_HH_SET_PROTO_EVT = 7;
inline constexpr uint8_t BTA_HH_GET_IDLE_EVT = 8;
inline constexpr uint8_t BTA_HH_SET_IDLE_EVT = 9;
inline constexpr uint8_t BTA_HH_GET_DSCP_EVT = 10;
inline constexpr uint8_t BTA_HH_ADD_DEV_EVT = 11;
inline constexpr uint8_t BTA_HH_RMV_DEV_EVT = 12;
inline constexpr uint8_t BTA_HH_VC_UNPLUG_EVT = 13;
inline constexpr uint8_t BTA_HH_API_ERR_EVT = 14;

// Status values (bta_hh_status); 1 to 5 come from a HANDSHAKE answer.
inline constexpr uint8_t BTA_HH_OK = 0;
inline constexpr uint8_t BTA_HH_HS_HID_NOT_READY = 1;
inline constexpr uint8_t BTA_HH_HS_INVALID_RPT_ID = 2;
inline constexpr uint8_t BTA_HH_HS_TRANS_NOT_SPT = 3;
inline constexpr uint8_t BTA_HH_HS_INVALID_PARAM = 4;
inline constexpr uint8_t BTA_HH_HS_ERROR = 5;
inline constexpr uint8_t BTA_HH_ERR = 6;
inline constexpr uint8_t BTA_HH_ERR_SDP = 7;
inline constexpr uint8_t BTA_HH_ERR_PROTO = 8;
inline constexpr uint8_t BTA_HH_ERR_DB_FULL = 9;
inline constexpr uint8_t BTA_HH_ERR_TOD_UNSPT = 10;
inline constexpr uint8_t BTA_HH_ERR_NO_RES = 11;
inline constexpr uint8_t BTA_HH_ERR_AUTH_FAILED = 12;
inline constexpr uint8_t BTA_HH_ERR_HDL = 13;

// Protocol modes as the module's API gives them.
inline constexpr uint8_t BTA_HH_PROTO_RPT_MODE = 0;
inline constexpr uint8_t BTA_HH_PROTO_BOOT_MODE = 1;
inline constexpr uint8_t BTA_HH_PROTO_UNKNOWN = 0xFF;

// App ids of the device-type list.
inline constexpr uint8_t BTA_HH_APP_ID_MI = 1;   // pointing device
inline constexpr uint8_t BTA_HH_APP_ID_KB = 2;   // keyboard
inline constexpr uint8_t BTA_HH_APP_ID_RMC = 3;  // remote control

// Report types (HID profile): input 1, output 2, feature 3.
inline constexpr uint8_t BTA_HH_RPTT_INPUT = 1;
inline constexpr uint8_t BTA_HH_RPTT_OUTPUT = 2;
inline constexpr uint8_t BTA_HH_RPTT_FEATURE = 3;

// HID_CONTROL parameters.
inline constexpr uint8_t BTA_HH_CTRL_SUSPEND = 3;
inline constexpr uint8_t BTA_HH_CTRL_EXIT_SUSPEND = 4;
inline constexpr uint8_t BTA_HH_CTRL_VIRTUAL_CABLE_UNPLUG = 5;

// The device's description (also the GET_DSCP record).
struct tBTA_HH_DEV_DSCP_INFO {
  uint16_t vendor_id;
  uint16_t product_id;
  uint16_t version;
  uint8_t ctry_code;
  uint16_t dl_len;       // report descriptor length
  uint8_t* dsc_list;     // report descriptor (owned by the device block)
};

// OPEN, ADD_DEV, RMV_DEV.
struct tBTA_HH_CONN {
  BD_ADDR bda;
  uint8_t status;
  uint8_t handle;
};
// CLOSE, VC_UNPLUG, SET_*; ENABLE and DISABLE use status only.
struct tBTA_HH_CBDATA {
  uint8_t status;
  uint8_t handle;
};
// GET_RPT, GET_PROTO, GET_IDLE. A GET_RPT answer hands the report over: its
// type and bytes (without the HID header), valid during the callback only.
struct tBTA_HH_RPT_DATA {
  uint8_t type;
  uint16_t len;
  const uint8_t* data;
};
struct tBTA_HH_HSDATA {
  uint8_t status;
  uint8_t handle;
  union {
    uint8_t proto_mode;  // 0 report, 1 boot
    uint8_t idle_rate;
    tBTA_HH_RPT_DATA rpt;
  } rsp_data;
};

union tBTA_HH {
  uint8_t status;  // ENABLE, DISABLE
  tBTA_HH_CONN conn;
  tBTA_HH_CBDATA dev_status;
  tBTA_HH_HSDATA hs_data;
  tBTA_HH_DEV_DSCP_INFO dscp_info;
};

using tBTA_HH_CBACK = void (*)(uint8_t event, tBTA_HH* p_data);

// Boot-protocol report parse.
inline constexpr uint8_t BTA_HH_KEYBD_RPT_ID = 1;
inline constexpr uint8_t BTA_HH_MOUSE_RPT_ID = 2;
inline constexpr uint8_t BTA_HH_MOD_MAX_KEY = 4;
inline constexpr uint8_t BTA_HH_MAX_RPT_CHARS = 8;
inline constexpr uint8_t BTA_HH_BOOT_KEYS = 6;
inline constexpr uint8_t BTA_HH_CAPS_LOCK_KEY = 0x39;
inline constexpr uint8_t BTA_HH_NUM_LOCK_KEY = 0x53;
inline constexpr uint8_t BTA_HH_MOD_CTRL_KEY = 0;
inline constexpr uint8_t BTA_HH_MOD_SHFT_KEY = 1;
inline constexpr uint8_t BTA_HH_MOD_ALT_KEY = 2;
inline constexpr uint8_t BTA_HH_MOD_GUI_KEY = 3;

struct tBTA_HH_KEYBD_RPT {
  uint8_t this_char[BTA_HH_BOOT_KEYS];  // newly pressed keys
  uint8_t mod_key[BTA_HH_MOD_MAX_KEY];  // control, shift, alt, GUI
  uint8_t caps_lock;
  uint8_t num_lock;
};
struct tBTA_HH_MICE_RPT {
  uint8_t mouse_button;
  int8_t delta_x;
  int8_t delta_y;
};
struct tBTA_HH_BOOT_RPT {
  uint8_t dev_type;  // 0 unknown, 1 keyboard, 2 mouse
  union {
    tBTA_HH_KEYBD_RPT keybd_rpt;
    tBTA_HH_MICE_RPT mice_rpt;
  } data_rpt;
};

// API.
void BTA_HhEnable(uint8_t sec_mask, tBTA_HH_CBACK p_cback);
void BTA_HhDisable();
void BTA_HhOpen(const BD_ADDR dev_bda, uint8_t mode, uint8_t sec_mask);
void BTA_HhClose(uint8_t dev_handle);
void BTA_HhSendCtrl(uint8_t dev_handle, uint8_t c_type);
void BTA_HhSetReport(uint8_t dev_handle, uint8_t r_type, BT_HDR* p_data);
void BTA_HhGetReport(uint8_t dev_handle, uint8_t r_type, uint8_t rpt_id, uint16_t buf_size);
void BTA_HhGetProtoMode(uint8_t dev_handle);
void BTA_HhSetProtoMode(uint8_t dev_handle, uint8_t mode);
void BTA_HhGetIdle(uint8_t dev_handle);
void BTA_HhSetIdle(uint8_t dev_handle, uint16_t idle_rate);
void BTA_HhSendData(uint8_t dev_handle, BT_HDR* p_data);
void BTA_HhGetDscpInfo(uint8_t dev_handle);
void BTA_HhAddDev(const BD_ADDR bda, uint16_t attr_mask, uint8_t sub_class, uint8_t app_id,
                  const tBTA_HH_DEV_DSCP_INFO& dscp_info);
void BTA_HhRemoveDev(uint8_t dev_handle);
// Parses a boot-protocol input report (synchronous; any thread that owns
// the parser's memory, normally the stack task).
void BTA_HhParseBootRpt(tBTA_HH_BOOT_RPT* p_data, const uint8_t* p_report, uint16_t report_len);

// Call-outs, implemented by the platform adapter and called in the stack task.
void bta_hh_co_open(uint8_t dev_handle, uint8_t sub_class, uint16_t attr_mask, uint8_t app_id);
void bta_hh_co_close(uint8_t dev_handle, uint8_t app_id);
// One input report (the HID header removed); the bytes are valid during the
// call only.
void bta_hh_co_data(uint8_t dev_handle, const uint8_t* p_rpt, uint16_t len, uint8_t mode, uint8_t sub_class,
                    uint8_t ctry_code, uint8_t app_id);
