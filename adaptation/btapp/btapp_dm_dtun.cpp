// The device-manager adapter's side of the tunnel: the parameter layouts and
// their check, the method table, the tunnel's start and stop, and the local
// settings methods (local address, scan mode, name, known devices, test mode
// and trace levels, the A2DP streaming wish, local service records).
#include "adaptation/btapp/btapp_dm_dtun.h"

#include <cstdio>
#include <cstring>

#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/btapp/btapp_av.h"
#include "adaptation/btapp/btapp_bts.h"
#include "adaptation/btapp/btapp_dm_int.h"
#include "adaptation/btapp/btapp_fts.h"
#include "adaptation/btapp/btapp_op.h"
#include "adaptation/zml-if/server/zml_ifs_dtun.h"
#include "adaptation/zml-if/zml_if_msg_ids.h"
#include "app/av/bta_av_api.h"
#include "app/fts/bta_fts_api.h"
#include "app/fts/bta_fts_int.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "platform/log.h"
#include "stack/btm/btm_dev.h"
#include "stack/btm/btm_sdp.h"

namespace {
constexpr const char* TAG = "ZML-BTAPP_DM";
using Lock = std::lock_guard<std::recursive_mutex>;
}  // namespace

uint32_t btapp_dm_av_streaming;

void btapp_dm_apply_mode(uint8_t mode) {
  static constexpr uint8_t kMap[4][2] = {{0, 0}, {0, 1}, {2, 1}, {1, 1}};
  if (mode > 3) return;
  BTA_DmSetVisibility(kMap[mode][0], kMap[mode][1]);
}

// Fixed layouts have min == max; texts end in a zero inside the parameters.
const tBTAPP_DM_LAYOUT btapp_dm_layouts[22] = {
    {0, 0, -1},          // 1 get local info
    {0, 0, -1},          // 2 start discovery
    {0, 0, -1},          // 3 cancel discovery
    {24, 24, -1},        // 4 service channel: pad, kind, UUID 16, address
    {6, 6, -1},          // 5 services
    {6, 6, -1},          // 6 all services
    {8, 8, -1},          // 7 create bonding: address, class code
    {8, 8, -1},          // 8 remove bonding
    {7, 7 + 16, -1},     // 9 PIN reply: address, length, PIN
    {6, 6, -1},          // 10 PIN negative reply
    {8, 8, -1},          // 11 authorize response
    {1, 1, -1},          // 12 set mode
    {1, 249, 0},         // 13 set name
    {6, 6, -1},          // 14 resolve name
    {23, 23, -1},        // 15 add device: address, key, key type
    {7, 7, -1},          // 16 confirm reply
    {6, 6, -1},          // 17 disconnect
    {23, 22 + 249, 22},  // 18 add record: channel, handle, UUID, name
    {4, 4, -1},          // 19 delete record
    {4, 4, -1},          // 20 test mode
    {6, 6, -1},          // 21 identification query
    {4, 4, -1},          // 22 AV streaming
};

bool btapp_dm_params(const uint8_t* msg, zml::ByteReader* r) {
  zml::ByteReader h(msg, DTUN_HDR_SIZE);
  const uint16_t id = h.le16();
  const uint16_t len = h.le16();
  const char* why = nullptr;
  if (id < 1 || id > 22) {
    why = "not a device-manager method";
  } else {
    const tBTAPP_DM_LAYOUT& l = btapp_dm_layouts[id - 1];
    const uint8_t* p = msg + DTUN_HDR_SIZE;
    if (len < l.min_len) {
      why = "too short";
    } else if (len > l.max_len) {
      why = "too long";
    } else if (l.text_at >= 0 && std::memchr(p + l.text_at, 0, len - l.text_at) == nullptr) {
      why = "text without terminator";
    } else if (id == DTUN_METHOD_DM_PIN_REPLY && (p[6] > 16 || 7u + p[6] > len)) {
      why = "PIN length outside the parameters";
    }
  }
  if (why != nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "%s: refused, %d parameter bytes: %s", dtun_id_name(id), len, why);
    return false;
  }
  *r = zml::ByteReader(msg + DTUN_HDR_SIZE, len);
  return true;
}

namespace {

void send_local_bd_addr(void* p) {
  const uint8_t* a = static_cast<const uint8_t*>(p);
  btapp_dm_send_sig(DTUN_SIG_DM_LOCAL_INFO, a, BD_ADDR_LEN);
}

void btapp_send_local_bd_addr_cb(void* p_result) { send_local_bd_addr(p_result); }

void read_local_in_btu(const uint8_t*) { BTM_ReadLocalDeviceAddr(btapp_send_local_bd_addr_cb); }


struct tSDP_ADD {
  uint8_t uuid[16];
  char name[249];
  uint8_t scn;
  uint32_t expected;
};

constexpr uint16_t kUuidObjectPush = 0x1105, kUuidFileTransfer = 0x1106, kUuidPhonebookServer = 0x1130;
// The daemon's own file-transfer server comes back this long after the
// framework withdrew the record of its own file-transfer server.
constexpr uint32_t kFtsRestartSec = 2;

// The record of the framework's file-transfer server (the daemon's own
// server is off while it exists); stack task only.
int32_t btftp_handle = -1;
timer_list_ent btapp_fts_restart_timer;
// The daemon's own server was running when the framework's record stopped
// it: only then is it started again at the withdrawal.
bool btapp_fts_displaced = false;

void fts_restart(timer_list_ent*) {
  APPL_TRACE_EVENT("btapp_dm_DelSDPRecord: restarting the file-transfer server");
  btapp_fts_on_rx_enable();
}

void add_sdp_in_btu(const uint8_t* a) {
  tSDP_ADD req;
  std::memcpy(&req, a, sizeof(req));
  const uint16_t uuid16 = static_cast<uint16_t>(req.uuid[2] << 8 | req.uuid[3]);
  int32_t handle;
  switch (uuid16) {
    case kUuidObjectPush:
      handle = static_cast<int32_t>(bts_register_sdp_ops(req.scn, req.name));
      break;
    case kUuidPhonebookServer:
      handle = static_cast<int32_t>(bts_register_sdp_pbs(req.scn, req.name));
      APPL_TRACE_DEBUG("%s SDP registered for SCN=%d with handle 0x%08X", "btapp_dm_AddSDPRecord", req.scn,
                       static_cast<uint32_t>(handle));
      break;
    case kUuidFileTransfer:
      APPL_TRACE_EVENT("Stopping zmld ftp serivce when 3-party registering ftp service");
      // A restart still waiting for an earlier record's withdrawal would
      // bring the daemon's server back beside this one.
      btu_stop_timer(&btapp_fts_restart_timer);
      btapp_fts_displaced = btapp_fts_displaced || bta_fts_cb.sdp_handle != 0;
      BTA_FtsDisable();
      handle = BTM_AddSDPRecord(req.uuid, req.name, req.scn);
      btftp_handle = handle;
      break;
    default:
      handle = BTM_AddSDPRecord(req.uuid, req.name, req.scn);
      break;
  }
  uint8_t p[8];
  zml::ByteWriter w(p, sizeof(p));
  w.le32(req.expected);
  w.le32(static_cast<uint32_t>(handle));
  btapp_dm_send_sig(DTUN_SIG_DM_SDP_REC_HANDLE, p, sizeof(p));
}

void del_sdp_in_btu(const uint8_t* a) {
  int32_t h;
  std::memcpy(&h, a, sizeof(h));
  BTM_DelSDPRecord(h);
  if (h != btftp_handle) return;
  btftp_handle = -1;
  if (!btapp_fts_displaced) return;  // never started by the framework: stays off
  btapp_fts_displaced = false;
  btapp_fts_restart_timer.param = reinterpret_cast<uintptr_t>(&fts_restart);
  btu_start_timer(&btapp_fts_restart_timer, TLE_TYPE_CBACK, kFtsRestartSec);
}

}  // namespace

void btapp_dm_GetLocalInfo(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!btapp_dm_params(msg, &r)) return;
  APPL_TRACE_DEBUG("%s()", "btapp_dm_GetLocalInfo");
  btapp_dm_in_btu(read_local_in_btu, nullptr, 0);
}

void btapp_dm_SetMode(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!btapp_dm_params(msg, &r)) return;
  APPL_TRACE_DEBUG("%s()", "btapp_dm_SetMode");
  const uint8_t mode = r.u8();
  bool held;
  {
    Lock lock(btapp_dm_mutex);
    held = btapp_dm_discovery_in_progress == 4;
    btapp_curr_set_mode = mode;
  }
  if (held) return;
  // Applied from the APPL task, after its own activation handling of the
  // same pass (which makes the device invisible when it starts the
  // profiles), so that a mode the framework sets right after switching on
  // is not overtaken.
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(BT_HDR_SIZE + 1));
  if (p == nullptr) {
    btapp_dm_apply_mode(mode);
    return;
  }
  p->event = BTAPP_DM_SEC_EVT;
  p->len = 1;
  p->offset = 0;
  p->layer_specific = BTAPP_DM_SET_MODE_EVT;
  bt_hdr_payload(p)[0] = mode;
  GKI_send_msg(APPL_TASK, TASK_MBOX_0, p);
}

void btapp_dm_DisableScanMode() { BTA_DmSetVisibility(0, 0); }

void btapp_dm_RecoverScanMode() {
  uint8_t mode;
  {
    Lock lock(btapp_dm_mutex);
    mode = btapp_curr_set_mode;
  }
  btapp_dm_apply_mode(mode);
}

void btapp_dm_set_local_name(const char* p_name) {
  BTA_DmSetDeviceName(p_name);
  Lock lock(btapp_dm_mutex);
  std::memset(btui_device_db.local_device_name, 0, sizeof(btui_device_db.local_device_name));
  std::strncpy(btui_device_db.local_device_name, p_name, BTUI_NAME_CHARS);
  btui_store_local_name(btui_device_db.local_device_name);
}

void btapp_dm_set_visibility(bool on, bool no_store) {
  BTA_DmSetVisibility(on ? 2 : 0, 1);
  Lock lock(btapp_dm_mutex);
  btui_device_db.visibility = on ? 1 : 0;
  if (!no_store) btui_store_visibility_setting(btui_device_db.visibility);
}

void btapp_dm_SetName(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!btapp_dm_params(msg, &r)) return;
  APPL_TRACE_DEBUG("%s()", "btapp_dm_SetName");
  BTA_DmSetDeviceName(reinterpret_cast<const char*>(r.cursor()));
}

void btapp_dm_AddDev(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!btapp_dm_params(msg, &r)) return;
  APPL_TRACE_DEBUG("%s()", "btapp_dm_AddDev");
  BD_ADDR bda;
  LINK_KEY key;
  r.bytes(bda, BD_ADDR_LEN);
  r.bytes(key, LINK_KEY_LEN);
  const uint8_t key_type = r.u8();
  static const DEV_CLASS no_class = {0, 0, 0};
  BTA_DmAddDevice(bda, no_class, key, 0, 0, key_type, 0);
}

void btapp_dm_SetTestMode(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!btapp_dm_params(msg, &r)) return;
  const uint32_t m = r.le32();
  if ((m & 0xFFFF0000u) == 0xFFFF0000u && m != 0xFFFFFFFFu) {
    tBTTRC_LEVEL levels[2] = {{static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m)}, {0, 0}};
    __android_log_print(ANDROID_LOG_INFO, TAG, "SET_TRACE_LEVEL layer_id: x%02x, x%02x", levels[0].layer_id,
                        levels[0].level);
    BTA_SysSetTraceLevel(levels);
    return;
  }
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(BT_HDR_SIZE + 4));
  if (p == nullptr) {
    const uint8_t zero[4] = {};
    btapp_dm_send_sig(DTUN_SIG_DM_TESTMODE_STATE, zero, sizeof(zero));
    __android_log_print(ANDROID_LOG_INFO, TAG, "btapp_dm_SetTestMode( mode: %d ) resulting state: %d",
                        static_cast<int>(m), 0);
    return;
  }
  p->event = BTAPP_TST_MODE_EVT;
  p->len = 4;
  p->offset = 0;
  p->layer_specific = ZMLIF_TST_SET_TESTMODE;
  zml::ByteWriter w(bt_hdr_payload(p), 4);
  w.le32(m == 1 ? 1 : 0);
  GKI_send_msg(APPL_TASK, TASK_MBOX_0, p);
}

void btapp_dm_SetAvStreaming(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!btapp_dm_params(msg, &r)) return;
  const uint32_t on = r.le32();
  __android_log_print(ANDROID_LOG_INFO, TAG, "%s: av_streaming = %d", "btapp_dm_SetAvStreaming", static_cast<int>(on));
  btapp_dm_av_streaming = bta_av_co_set_av_streaming(on != 0 ? TRUE : FALSE);
}

void btapp_dm_AddSDPRecord(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!btapp_dm_params(msg, &r)) return;
  tSDP_ADD req{};
  const uint16_t chan = r.le16();
  req.expected = r.le32();
  r.bytes(req.uuid, sizeof(req.uuid));
  std::strncpy(req.name, reinterpret_cast<const char*>(r.cursor()), sizeof(req.name) - 1);
  // The framework names the channel of its socket server; the record
  // carries the RFCOMM server channel that socket listens on.
  const int scn = btapp_bts_convert_rc_chan_to_scn(chan);
  APPL_TRACE_DEBUG("%s, name %s, channel %d, exp hdl %d, uuid %04x, local scn %d", "btapp_dm_AddSDPRecord", req.name,
                   chan, static_cast<int>(req.expected), req.uuid[2] << 8 | req.uuid[3], scn);
  if (scn < 0) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "rc chan lookup failed");
    return;
  }
  req.scn = static_cast<uint8_t>(scn);
  btapp_dm_in_btu(add_sdp_in_btu, &req, sizeof(req));
}

void btapp_dm_DelSDPRecord(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!btapp_dm_params(msg, &r)) return;
  const int32_t h = static_cast<int32_t>(r.le32());
  APPL_TRACE_DEBUG("%s : delete sdp handle %d", "btapp_dm_DelSDPRecord", h);
  btapp_dm_in_btu(del_sdp_in_btu, &h, sizeof(h));
}

const tDTUN_METHOD_TBL dtun_method_tbl = {{
    btapp_dm_GetLocalInfo,       btapp_dm_DiscoverDevices,   btapp_dm_CancelDiscovery,
    btapp_dm_GetRemoteServiceChannel, btapp_dm_GetRemoteServices, btapp_dm_GetAllRemoteServices,
    btapp_dm_CreateBonding,      btapp_dm_RemoveBonding,     btapp_dm_PinReply,
    btapp_dm_PinNegReply,        btapp_dm_AuthorizeRsp,      btapp_dm_SetMode,
    btapp_dm_SetName,            btapp_dm_ResolveName,       btapp_dm_AddDev,
    btapp_dm_SspConfirmReply,    btapp_dm_DiscRmtDev,        btapp_dm_AddSDPRecord,
    btapp_dm_DelSDPRecord,       btapp_dm_SetTestMode,       btapp_dm_FetchRemoteDiInfo,
    btapp_dm_SetAvStreaming,
    // 23 to 25: the AV adapter's methods.
    btapp_am_AvOpen,             btapp_am_AvDisc,            btapp_am_AvStartStop,
    // 26 to 36: the object-push adapters.
    btapp_opc_enable,            btapp_opc_close,            btapp_ops_close,
    btapp_opc_push_object,       btapp_opc_pull_vcard,       btapp_opc_exch_vcard,
    btapp_op_grant_access,       btapp_op_set_owner_vcard,   btapp_op_set_exchange_folder,
    btapp_op_create_vcard,       btapp_op_store_vcard,
}};

void btapp_dm_dtun_start() {
  __android_log_print(ANDROID_LOG_INFO, TAG, "Starting DTUN [DM] Interface");
  dtun_server_register_interface(0, &dtun_method_tbl);
  dtun_server_start();
}

void btapp_dm_dtun_stop() {
  __android_log_print(ANDROID_LOG_INFO, TAG, "Stopping DTUN [DM] Interface");
  dtun_server_stop();
}
