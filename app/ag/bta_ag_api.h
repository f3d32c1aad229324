// Audio gateway (headset and hands-free), the phone side of both profiles:
// the API a framework adapter calls, the events of its callback with their
// records, the result codes it sends to the peer, and the call-ins of the
// platform layer. API functions and call-ins post messages to the stack task
// and may be called from any thread.
#pragma once

#include <cstdint>

#include "app/sys/bta_sys.h"
#include "kernel/bt_types.h"
#include "stack/btm/btm_sco.h"

// Service bits (bta_service_mask) of the two profiles.
inline constexpr uint32_t BTA_HSP_SERVICE_MASK = 0x00000020;
inline constexpr uint32_t BTA_HFP_SERVICE_MASK = 0x00000040;
// Service ids (bta_service_id) BTA_HSP_SERVICE_ID (5) and BTA_HFP_SERVICE_ID (6).
#include "app/dm/bta_dm_api.h"

// Parse modes of BTA_AgEnable.
inline constexpr uint8_t BTA_AG_PARSE = 0;        // the module answers AT commands itself
inline constexpr uint8_t BTA_AG_PASS_THROUGH = 1;  // the peer's AT data goes to the platform layer

// Local features (BTA_AgRegister).
inline constexpr uint32_t BTA_AG_FEAT_3WAY = 0x00000001;
inline constexpr uint32_t BTA_AG_FEAT_ECNR = 0x00000002;
inline constexpr uint32_t BTA_AG_FEAT_VREC = 0x00000004;
inline constexpr uint32_t BTA_AG_FEAT_INBAND = 0x00000008;
inline constexpr uint32_t BTA_AG_FEAT_VTAG = 0x00000010;
inline constexpr uint32_t BTA_AG_FEAT_REJECT = 0x00000020;
inline constexpr uint32_t BTA_AG_FEAT_ECS = 0x00000040;
inline constexpr uint32_t BTA_AG_FEAT_ECC = 0x00000080;
inline constexpr uint32_t BTA_AG_FEAT_EXTERR = 0x00000100;
inline constexpr uint32_t BTA_AG_FEAT_WBS = 0x00000200;
inline constexpr uint32_t BTA_AG_FEAT_VOIP = 0x00000400;
inline constexpr uint32_t BTA_AG_FEAT_BTRH = 0x00010000;
inline constexpr uint32_t BTA_AG_FEAT_UNAT = 0x00020000;
inline constexpr uint32_t BTA_AG_FEAT_NOSCO = 0x00040000;
inline constexpr uint32_t BTA_AG_BSRF_FEAT_MASK = 0x000007FF;  // reported in +BRSF

// Peer features (HF features of +BRSF or the SDP record; bit 0x10 on HSP is
// the remote volume control of the headset record).
inline constexpr uint16_t BTA_AG_PEER_FEAT_ECNR = 0x0001;
inline constexpr uint16_t BTA_AG_PEER_FEAT_3WAY = 0x0002;
inline constexpr uint16_t BTA_AG_PEER_FEAT_CLI = 0x0004;
inline constexpr uint16_t BTA_AG_PEER_FEAT_VREC = 0x0008;
inline constexpr uint16_t BTA_AG_PEER_FEAT_VOL = 0x0010;
inline constexpr uint16_t BTA_AG_PEER_FEAT_ECS = 0x0020;
inline constexpr uint16_t BTA_AG_PEER_FEAT_ECC = 0x0040;
inline constexpr uint16_t BTA_AG_PEER_FEAT_VOIP = 0x0100;

// Handle of every open block (BTA_AgResult).
inline constexpr uint16_t BTA_AG_HANDLE_ALL = 0xFFFF;
inline constexpr uint16_t BTA_AG_HANDLE_NONE = 0;

// Open status.
inline constexpr uint8_t BTA_AG_SUCCESS = 0;
inline constexpr uint8_t BTA_AG_FAIL_SDP = 1;
inline constexpr uint8_t BTA_AG_FAIL_RFCOMM = 2;

// Callback events (bta_ag_evt).
inline constexpr uint8_t BTA_AG_ENABLE_EVT = 0;
inline constexpr uint8_t BTA_AG_REGISTER_EVT = 1;
inline constexpr uint8_t BTA_AG_OPEN_EVT = 2;
inline constexpr uint8_t BTA_AG_CLOSE_EVT = 3;
inline constexpr uint8_t BTA_AG_CONN_EVT = 4;
inline constexpr uint8_t BTA_AG_AUDIO_OPEN_EVT = 5;
inline constexpr uint8_t BTA_AG_AUDIO_CLOSE_EVT = 6;
inline constexpr uint8_t BTA_AG_SPK_EVT = 7;
inline constexpr uint8_t BTA_AG_MIC_EVT = 8;
inline constexpr uint8_t BTA_AG_AT_CKPD_EVT = 9;
inline constexpr uint8_t BTA_AG_AT_A_EVT = 10;
inline constexpr uint8_t BTA_AG_AT_D_EVT = 11;
inline constexpr uint8_t BTA_AG_AT_CHLD_EVT = 12;
inline constexpr uint8_t BTA_AG_AT_CHUP_EVT = 13;
inline constexpr uint8_t BTA_AG_AT_CIND_EVT = 14;
inline constexpr uint8_t BTA_AG_AT_VTS_EVT = 15;
inline constexpr uint8_t BTA_AG_AT_BINP_EVT = 16;
inline constexpr uint8_t BTA_AG_AT_BLDN_EVT = 17;
inline constexpr uint8_t BTA_AG_AT_BVRA_EVT = 18;
inline constexpr uint8_t BTA_AG_AT_NREC_EVT = 19;
inline constexpr uint8_t BTA_AG_AT_CNUM_EVT = 20;
inline constexpr uint8_t BTA_AG_AT_BTRH_EVT = 21;
inline constexpr uint8_t BTA_AG_AT_CLCC_EVT = 22;
inline constexpr uint8_t BTA_AG_AT_COPS_EVT = 23;
inline constexpr uint8_t BTA_AG_AT_UNAT_EVT = 24;
inline constexpr uint8_t BTA_AG_AT_CBC_EVT = 25;

inline constexpr uint16_t BTA_AG_AT_MAX_LEN = 512;
inline constexpr uint16_t BTA_SERVICE_NAME_LEN = 35;

// Result codes of BTA_AgResult (bta_ag_res).
inline constexpr uint8_t BTA_AG_SPK_RES = 0;
inline constexpr uint8_t BTA_AG_MIC_RES = 1;
inline constexpr uint8_t BTA_AG_INBAND_RING_RES = 2;
inline constexpr uint8_t BTA_AG_CIND_RES = 3;
inline constexpr uint8_t BTA_AG_BINP_RES = 4;
inline constexpr uint8_t BTA_AG_IND_RES = 5;
inline constexpr uint8_t BTA_AG_BVRA_RES = 6;
inline constexpr uint8_t BTA_AG_CNUM_RES = 7;
inline constexpr uint8_t BTA_AG_BTRH_RES = 8;
inline constexpr uint8_t BTA_AG_CLCC_RES = 9;
inline constexpr uint8_t BTA_AG_COPS_RES = 10;
inline constexpr uint8_t BTA_AG_IN_CALL_RES = 11;
inline constexpr uint8_t BTA_AG_IN_CALL_CONN_RES = 12;
inline constexpr uint8_t BTA_AG_CALL_WAIT_RES = 13;
inline constexpr uint8_t BTA_AG_OUT_CALL_ORIG_RES = 14;
inline constexpr uint8_t BTA_AG_OUT_CALL_ALERT_RES = 15;
inline constexpr uint8_t BTA_AG_OUT_CALL_CONN_RES = 16;
inline constexpr uint8_t BTA_AG_CALL_CANCEL_RES = 17;
inline constexpr uint8_t BTA_AG_END_CALL_RES = 18;
inline constexpr uint8_t BTA_AG_IN_CALL_HELD_RES = 19;
inline constexpr uint8_t BTA_AG_UNAT_RES = 20;

// OK flag of a result.
inline constexpr uint8_t BTA_AG_OK_DONE = 1;
inline constexpr uint8_t BTA_AG_OK_ERROR = 2;

// +CME ERROR codes (3GPP TS 27.007).
inline constexpr uint16_t BTA_AG_ERR_OP_NOT_SUPPORTED = 4;
inline constexpr uint16_t BTA_AG_ERR_INV_INDEX = 21;
inline constexpr uint16_t BTA_AG_ERR_INVALID_CHAR = 25;
inline constexpr uint16_t BTA_AG_ERR_INV_CHAR_IN_DSTR = 27;

// Result data (bta_ag_res_data).
struct tBTA_AG_RES_DATA {
  char str[BTA_AG_AT_MAX_LEN + 1];
  uint16_t ind_id;
  uint16_t ind_value;
  uint16_t num;
  uint16_t audio_handle;
  uint16_t errcode;
  uint8_t ok_flag;
  uint8_t state;
};

// Callback records (bta_ag_evt_data).
struct tBTA_AG_HDR {
  uint16_t handle;
  uint8_t app_id;
};
struct tBTA_AG_REGISTER {
  tBTA_AG_HDR hdr;
};
struct tBTA_AG_OPEN {
  tBTA_AG_HDR hdr;
  BD_ADDR bd_addr;
  uint8_t service_id;
  uint8_t status;
};
struct tBTA_AG_CLOSE {
  tBTA_AG_HDR hdr;
};
struct tBTA_AG_CONN {
  tBTA_AG_HDR hdr;
  uint16_t peer_feat;
};
struct tBTA_AG_VAL {
  tBTA_AG_HDR hdr;
  char str[BTA_AG_AT_MAX_LEN + 1];
  uint16_t num;
  uint8_t idx;
};
union tBTA_AG {
  tBTA_AG_HDR hdr;
  tBTA_AG_REGISTER reg;
  tBTA_AG_OPEN open;
  tBTA_AG_CLOSE close;
  tBTA_AG_CONN conn;
  tBTA_AG_VAL val;
};
using tBTA_AG_CBACK = void (*)(uint8_t event, tBTA_AG* p_data);

// Parameters of the module's own (e)SCO links.
void bta_ag_set_esco_param(BOOLEAN set_reset, const tBTM_ESCO_PARAMS* param);

void BTA_AgEnable(uint8_t parse_mode, tBTA_AG_CBACK p_cback);
void BTA_AgDisable();
// Two service names (HSP, HFP), each up to 35 characters; null for none.
void BTA_AgRegister(uint32_t services, uint8_t sec_mask, uint32_t features, const char* const p_service_names[2],
                    uint8_t app_id);
void BTA_AgDeregister(uint16_t handle);
void BTA_AgOpen(uint16_t handle, const BD_ADDR bd_addr, uint8_t sec_mask, uint32_t services);
void BTA_AgClose(uint16_t handle);
void BTA_AgAudioOpen(uint16_t handle);
void BTA_AgAudioClose(uint16_t handle);
void BTA_AgResult(uint16_t handle, uint8_t result, const tBTA_AG_RES_DATA* p_data);
void BTA_AgSetCodec(uint16_t handle, uint16_t codec);

// Call-ins of the platform layer: AT text for the peer (pass-through mode)
// and the framework's report that the service level is up.
void bta_ag_ci_rx_write(uint16_t handle, const char* p_data, uint16_t len);
void bta_ag_ci_slc_ready(uint16_t handle);

// Thread-safe queries for the platform layer: they read the SCO state under
// the kernel mutex and copy out what they answer.
// The handle of the block that owns the SCO link or its set-up, 0 when none.
uint16_t bta_ag_sco_current_handle();
// TRUE while the SCO of the block with this handle is being opened (0: the
// current block, whichever it is).
BOOLEAN bta_ag_sco_handle_is_opening(uint16_t handle);
BOOLEAN bta_ag_sco_handle_is_open(uint16_t handle);
