// The AV module of the application layer: an A2DP source with up to two
// audio stream endpoints towards remote sinks, its AVRCP target and
// controller, the upper layer's callback with its events and records, the
// codec call-outs the platform layer implements and their call-ins. The API
// functions and call-ins only post messages to the stack task; everything
// else runs there.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/avdt/avdt_api.h"
#include "stack/avrc/avrc_api.h"

// Local feature bits (also used for a peer's remote-control features).
inline constexpr uint16_t BTA_AV_FEAT_RCTG = 0x0001;       // remote-control target
inline constexpr uint16_t BTA_AV_FEAT_RCCT = 0x0002;       // remote-control controller
inline constexpr uint16_t BTA_AV_FEAT_PROTECT = 0x0004;    // content protection
inline constexpr uint16_t BTA_AV_FEAT_VENDOR = 0x0008;     // vendor-dependent commands
inline constexpr uint16_t BTA_AV_FEAT_BROWSE = 0x0010;     // browsing (peer feature)
inline constexpr uint16_t BTA_AV_FEAT_REPORT = 0x0020;     // AVDTP reporting
inline constexpr uint16_t BTA_AV_FEAT_METADATA = 0x0040;   // metadata messages
inline constexpr uint16_t BTA_AV_FEAT_MASTER = 0x0100;     // local side wants to be master
inline constexpr uint16_t BTA_AV_FEAT_ADV_CTRL = 0x0200;   // advanced remote control (AVRCP 1.4)
inline constexpr uint16_t BTA_AV_FEAT_DELAY_RPT = 0x0400;  // AVDTP delay reporting
inline constexpr uint16_t BTA_AV_FEAT_NO_SCO_SSPD = 0x8000;  // keep streaming while SCO is up

// Channels and stream handles: a handle is its channel OR (index + 1).
inline constexpr uint8_t BTA_AV_CHNL_AUDIO = 0x40;
inline constexpr uint8_t BTA_AV_CHNL_VIDEO = 0x80;
inline constexpr uint8_t BTA_AV_CHNL_MSK = 0xC0;
inline constexpr uint8_t BTA_AV_HNDL_MSK = 0x3F;
inline constexpr uint8_t BTA_AV_NUM_STRS = 2;
inline constexpr uint8_t BTA_AV_NUM_RCB = 4;
inline constexpr uint8_t BTA_AV_NUM_LINKS = 3;
inline constexpr uint8_t BTA_AV_RC_HANDLE_NONE = 0xFF;
inline constexpr uint8_t BTA_AV_MAX_SEPS = 2;  // local endpoints a stream may offer

// Status values of the records.
inline constexpr uint8_t BTA_AV_SUCCESS = 0;
inline constexpr uint8_t BTA_AV_FAIL = 1;
inline constexpr uint8_t BTA_AV_FAIL_SDP = 2;
inline constexpr uint8_t BTA_AV_FAIL_STREAM = 3;
inline constexpr uint8_t BTA_AV_FAIL_RESOURCES = 4;
inline constexpr uint8_t BTA_AV_FAIL_ROLE = 5;
// Reconfiguration: 1 suspend failed, 3 gave up reconnecting, 4 no buffer.
inline constexpr uint8_t BTA_AV_RCFG_FAIL_SUSPEND = 1;
inline constexpr uint8_t BTA_AV_RCFG_FAIL_RECONNECT = 3;
inline constexpr uint8_t BTA_AV_RCFG_FAIL_BUFFER = 4;

// Upper-layer events.
inline constexpr uint8_t BTA_AV_ENABLE_EVT = 0;
inline constexpr uint8_t BTA_AV_REGISTER_EVT = 1;
inline constexpr uint8_t BTA_AV_OPEN_EVT = 2;
inline constexpr uint8_t BTA_AV_CLOSE_EVT = 3;
inline constexpr uint8_t BTA_AV_START_EVT = 4;
inline constexpr uint8_t BTA_AV_STOP_EVT = 5;
inline constexpr uint8_t BTA_AV_PROTECT_REQ_EVT = 6;
inline constexpr uint8_t BTA_AV_PROTECT_RSP_EVT = 7;
inline constexpr uint8_t BTA_AV_RC_OPEN_EVT = 8;
inline constexpr uint8_t BTA_AV_RC_CLOSE_EVT = 9;
inline constexpr uint8_t BTA_AV_REMOTE_CMD_EVT = 10;
inline constexpr uint8_t BTA_AV_REMOTE_RSP_EVT = 11;
inline constexpr uint8_t BTA_AV_VENDOR_CMD_EVT = 12;
inline constexpr uint8_t BTA_AV_VENDOR_RSP_EVT = 13;
inline constexpr uint8_t BTA_AV_RECONFIG_EVT = 14;
inline constexpr uint8_t BTA_AV_SUSPEND_EVT = 15;
inline constexpr uint8_t BTA_AV_PENDING_EVT = 16;
inline constexpr uint8_t BTA_AV_META_MSG_EVT = 17;  // not produced by this module
inline constexpr uint8_t BTA_AV_REJECT_EVT = 18;    // configuration rejected
inline constexpr uint8_t BTA_AV_RC_FEAT_EVT = 19;

// Pass-through operation ids used by the module and its callers.
inline constexpr uint8_t BTA_AV_RC_PLAY = 0x44;
inline constexpr uint8_t BTA_AV_RC_STOP = 0x45;
inline constexpr uint8_t BTA_AV_RC_PAUSE = 0x46;
inline constexpr uint8_t BTA_AV_RC_VOL_UP = 0x41;
inline constexpr uint8_t BTA_AV_RC_VOL_DOWN = 0x42;
inline constexpr uint8_t BTA_AV_RC_VENDOR = 0x7E;

struct tBTA_AV_ENABLE {
  uint16_t features;
};
struct tBTA_AV_REGISTER {
  uint8_t chnl;
  uint8_t hndl;
  uint8_t app_id;
  uint8_t status;
};
struct tBTA_AV_OPEN {
  uint8_t chnl;
  uint8_t hndl;
  BD_ADDR bd_addr;
  uint8_t status;
  uint8_t starting;
  uint8_t edr;  // bit 0: 2 Mb/s, bit 1: 3 Mb/s
};
struct tBTA_AV_CLOSE {
  uint8_t chnl;
  uint8_t hndl;
};
struct tBTA_AV_START {
  uint8_t chnl;
  uint8_t hndl;
  uint8_t status;
  uint8_t initiator;
  uint8_t suspending;
};
struct tBTA_AV_SUSPEND {  // also the stop record (initiator 0, status 0)
  uint8_t chnl;
  uint8_t hndl;
  uint8_t initiator;
  uint8_t status;
};
struct tBTA_AV_PROTECT_REQ {
  uint8_t chnl;
  uint8_t hndl;
  uint8_t* p_data;
  uint16_t len;
};
struct tBTA_AV_PROTECT_RSP {
  uint8_t chnl;
  uint8_t hndl;
  uint8_t* p_data;
  uint16_t len;
  uint8_t err_code;
};
struct tBTA_AV_RC_OPEN {
  uint8_t rc_handle;
  uint16_t peer_features;
  BD_ADDR peer_addr;
  uint8_t status;
};
struct tBTA_AV_RC_CLOSE {
  uint8_t rc_handle;
  BD_ADDR peer_addr;
};
struct tBTA_AV_REMOTE_CMD {
  uint8_t rc_handle;
  uint8_t rc_id;
  uint8_t key_state;
  uint8_t len;
  const uint8_t* p_data;
  avrc_hdr hdr;
  uint8_t label;
};
struct tBTA_AV_REMOTE_RSP {
  uint8_t rc_handle;
  uint8_t rc_id;
  uint8_t key_state;
  uint8_t len;
  const uint8_t* p_data;
  uint8_t rsp_code;
  uint8_t label;
};
struct tBTA_AV_VENDOR {
  uint8_t rc_handle;
  uint16_t len;
  uint8_t label;
  uint8_t code;
  uint32_t company_id;
  const uint8_t* p_data;
};
struct tBTA_AV_RECONFIG {
  uint8_t chnl;
  uint8_t hndl;
  uint8_t status;
};
struct tBTA_AV_PEND {
  BD_ADDR bd_addr;
};
struct tBTA_AV_REJECT {
  BD_ADDR bd_addr;
  uint8_t hndl;
};
struct tBTA_AV_RC_FEAT {
  uint8_t rc_handle;
  uint16_t peer_features;
};

union tBTA_AV {
  tBTA_AV_ENABLE enable;
  tBTA_AV_REGISTER registr;
  tBTA_AV_OPEN open;
  tBTA_AV_CLOSE close;
  tBTA_AV_START start;
  tBTA_AV_SUSPEND suspend;
  tBTA_AV_SUSPEND stop;
  tBTA_AV_PROTECT_REQ protect_req;
  tBTA_AV_PROTECT_RSP protect_rsp;
  tBTA_AV_RC_OPEN rc_open;
  tBTA_AV_RC_CLOSE rc_close;
  tBTA_AV_REMOTE_CMD remote_cmd;
  tBTA_AV_REMOTE_RSP remote_rsp;
  tBTA_AV_VENDOR vendor_cmd;
  tBTA_AV_VENDOR vendor_rsp;
  tBTA_AV_RECONFIG reconfig;
  tBTA_AV_PEND pend;
  tBTA_AV_REJECT reject;
  tBTA_AV_RC_FEAT rc_feat;
};

// The upper layer's callback: the record is valid during the call only.
using tBTA_AV_CBACK = void (*)(uint8_t event, tBTA_AV* p_data);

// ---------------------------------------------------------------------------
// API (any thread; each posts one message, a request without a buffer is dropped)

void BTA_AvEnable(uint8_t sec_mask, uint16_t features, tBTA_AV_CBACK p_cback);
void BTA_AvDisable();
void BTA_AvRegister(uint8_t chnl, const char* p_service_name, uint8_t app_id);
void BTA_AvDeregister(uint8_t hndl);
void BTA_AvOpen(const BD_ADDR bd_addr, uint8_t hndl, BOOLEAN use_rc, uint8_t sec_mask);
void BTA_AvClose(uint8_t hndl);
void BTA_AvDisconnect(const BD_ADDR bd_addr);
void BTA_AvStart();
void BTA_AvStop(BOOLEAN suspend);
void BTA_AvReconfig(uint8_t hndl, BOOLEAN suspend, uint8_t sep_info_idx, const uint8_t* p_codec_info,
                    uint8_t num_protect, const uint8_t* p_protect_info);
void BTA_AvProtectReq(uint8_t hndl, const uint8_t* p_data, uint16_t len);
void BTA_AvProtectRsp(uint8_t hndl, uint8_t error_code, const uint8_t* p_data, uint16_t len);
void BTA_AvRemoteCmd(uint8_t rc_handle, uint8_t label, uint8_t rc_id, uint8_t key_state);
void BTA_AvVendorCmd(uint8_t rc_handle, uint8_t label, uint8_t ctype, const uint8_t* p_data, uint16_t len);
void BTA_AvVendorRsp(uint8_t rc_handle, uint8_t label, uint8_t rsp_code, const uint8_t* p_data, uint16_t len,
                     uint32_t company_id);
// The packet buffer passes to the module on every path.
void BTA_AvMetaCmd(uint8_t rc_handle, uint8_t label, uint8_t ctype, BT_HDR* p_pkt);
void BTA_AvMetaRsp(uint8_t rc_handle, uint8_t label, uint8_t rsp_code, BT_HDR* p_pkt);
void BTA_AvOpenRc(uint8_t hndl);
void BTA_AvCloseRc(uint8_t rc_handle);

// Number of buffers queued at L2CAP for the media channel of stream index,
// -1 when the stream does not exist. Stack task.
int bta_av_get_queue_sz(uint8_t index);

// ---------------------------------------------------------------------------
// Codec call-outs (implemented by the platform layer; called in the stack task)

struct tBTA_AV_CO_FUNCTS {
  BOOLEAN (*init)(uint8_t* p_codec_type, uint8_t* p_codec_info, uint8_t* p_num_protect, uint8_t* p_protect_info,
                  uint8_t index);
  void (*disc_res)(uint8_t hndl, uint8_t num_seps, uint8_t num_snk, const BD_ADDR addr);
  uint8_t (*getconfig)(uint8_t hndl, uint8_t codec_type, uint8_t* p_codec_info, uint8_t* p_sep_info_idx, uint8_t seid,
                       uint8_t* p_num_protect, uint8_t* p_protect_info);
  void (*setconfig)(uint8_t hndl, uint8_t codec_type, const uint8_t* p_codec_info, uint8_t seid, const BD_ADDR addr,
                    uint8_t num_protect, const uint8_t* p_protect_info);
  void (*open)(uint8_t hndl, uint8_t codec_type, const uint8_t* p_codec_info, uint16_t mtu);
  void (*close)(uint8_t hndl, uint8_t codec_type, uint16_t mtu);
  void (*start)(uint8_t hndl, uint8_t codec_type);
  void (*stop)(uint8_t hndl, uint8_t codec_type);
  BT_HDR* (*data)(uint8_t codec_type, uint32_t* p_len, uint32_t* p_timestamp);
  void (*delay)(uint8_t hndl, uint16_t delay);
};
using bta_av_co_functs = tBTA_AV_CO_FUNCTS;

// The audio call-outs' record (slots init, disc_res, getconfig, setconfig,
// open, close, start, stop, src_data_path, delay).
extern const tBTA_AV_CO_FUNCTS bta_av_a2d_cos;
// The video call-outs' record, the same slots, for the video stream: one
// H.263 baseline endpoint (VDP v1.0, 4.2).
extern const tBTA_AV_CO_FUNCTS bta_av_vdp_cos;
inline constexpr uint16_t UUID_SERVCLASS_VIDEO_SOURCE = 0x1303;
inline constexpr uint16_t UUID_SERVCLASS_VIDEO_SINK = 0x1304;
inline constexpr uint16_t UUID_SERVCLASS_VIDEO_DISTRIBUTION = 0x1305;
inline constexpr uint16_t BTA_AV_VDP_VERSION = 0x0100;
// Video codec information element: length, media type (video, high nibble),
// codec type, then the codec's own octets (VDP v1.0, 4.2).
inline constexpr uint8_t BTA_AV_MEDIA_VIDEO = 1;
inline constexpr uint8_t BTA_AV_VIDEO_CT_H263_BASELINE = 0x01;
inline constexpr uint8_t BTA_AV_H263_LEVEL_10 = 0x80;
inline constexpr uint8_t BTA_AV_H263_LEVEL_20 = 0x40;
inline constexpr uint8_t BTA_AV_H263_LEVEL_30 = 0x20;
// Video call-outs (the slots of bta_av_vdp_cos) and the receiver-report one.
BOOLEAN bta_av_co_video_init(uint8_t* p_codec_type, uint8_t* p_codec_info, uint8_t* p_num_protect,
                             uint8_t* p_protect_info, uint8_t index);
void bta_av_co_video_disc_res(uint8_t hndl, uint8_t num_seps, uint8_t num_snk, const BD_ADDR addr);
uint8_t bta_av_co_video_getconfig(uint8_t hndl, uint8_t codec_type, uint8_t* p_codec_info, uint8_t* p_sep_info_idx,
                                  uint8_t seid, uint8_t* p_num_protect, uint8_t* p_protect_info);
void bta_av_co_video_setconfig(uint8_t hndl, uint8_t codec_type, const uint8_t* p_codec_info, uint8_t seid,
                               const BD_ADDR addr, uint8_t num_protect, const uint8_t* p_protect_info);
void bta_av_co_video_open(uint8_t hndl, uint8_t codec_type, const uint8_t* p_codec_info, uint16_t mtu);
void bta_av_co_video_close(uint8_t hndl, uint8_t codec_type, uint16_t mtu);
void bta_av_co_video_start(uint8_t hndl, uint8_t codec_type);
void bta_av_co_video_stop(uint8_t hndl, uint8_t codec_type);
BT_HDR* bta_av_co_video_src_data_path(uint8_t codec_type, uint32_t* p_len, uint32_t* p_timestamp);
void bta_av_co_video_delay(uint8_t hndl, uint16_t delay);
void bta_av_co_video_report_rr(uint32_t packet_lost);
// Called by name: an audio buffer was dropped; a reporting channel changed.
void bta_av_co_audio_drop(uint8_t hndl);
void bta_av_co_video_report_conn(uint8_t open, uint8_t avdt_handle);
// The framework's wish for A2DP streaming, handed to the audio call-outs;
// returns the flag it was given.
BOOLEAN bta_av_co_set_av_streaming(BOOLEAN streaming);

// ---------------------------------------------------------------------------
// Call-ins (any thread)

// The codec's answer to setconfig: error 0 accepts; p_seid lists further
// sink SEIDs of the peer the codec knows (num_seid of them).
void bta_av_ci_setconfig(uint8_t hndl, uint8_t err_code, uint8_t category, uint8_t num_seid, const uint8_t* p_seid,
                         BOOLEAN recfg_needed);
// Encoded media is ready for the streams of the channel (0x40 audio).
void bta_av_ci_src_data_ready(uint8_t chnl);
