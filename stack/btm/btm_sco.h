// The synchronous (voice) link area of the device manager: one SCO or eSCO
// link block with its parameters, the defaults, and the entry points the
// audio gateway and the HCI event dispatch call.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

inline constexpr uint16_t BTM_MAX_SCO_LINKS = 1;
inline constexpr uint16_t BTM_INVALID_SCO_INDEX = 0xFFFF;
inline constexpr uint16_t BTM_INVALID_HCI_HANDLE = 0xFFFF;
inline constexpr uint16_t BTM_INVALID_SCO_DISC_REASON = 0xFFFF;

inline constexpr uint8_t BTM_LINK_TYPE_SCO = 0;
inline constexpr uint8_t BTM_LINK_TYPE_ESCO = 2;

// Synchronous packet types (Core v2.1, Vol 2, Part E, 7.1.26): HV1-3 and
// EV3-5 allowed, and the EDR types whose bits say "may not be used".
inline constexpr uint16_t BTM_SCO_PKT_TYPES_MASK_HV3 = 0x0004;
inline constexpr uint16_t BTM_SCO_LINK_ONLY_MASK = 0x0007;
inline constexpr uint16_t BTM_ESCO_LINK_ONLY_MASK = 0x0038;
inline constexpr uint16_t BTM_SCO_SUPPORTED_PKTS_MASK = 0x003F;
inline constexpr uint16_t BTM_SCO_EXCEPTION_PKTS_MASK = 0x03C0;
inline constexpr uint16_t BTM_SCO_PKT_TYPES_MASK_NO_2_EV3 = 0x0040;
inline constexpr uint16_t BTM_SCO_PKT_TYPES_MASK_NO_3_EV3 = 0x0080;
inline constexpr uint16_t BTM_SCO_PKT_TYPES_MASK_NO_2_EV5 = 0x0100;
inline constexpr uint16_t BTM_SCO_PKT_TYPES_MASK_NO_3_EV5 = 0x0200;

// SCO states.
inline constexpr uint16_t SCO_ST_UNUSED = 0;
inline constexpr uint16_t SCO_ST_LISTENING = 1;
inline constexpr uint16_t SCO_ST_W4_CONN_RSP = 2;
inline constexpr uint16_t SCO_ST_CONNECTING = 3;
inline constexpr uint16_t SCO_ST_CONNECTED = 4;
inline constexpr uint16_t SCO_ST_DISCONNECTING = 5;
inline constexpr uint16_t SCO_ST_PEND_UNPARK = 6;
inline constexpr uint16_t SCO_ST_PEND_ROLECHANGE = 7;

// Events of the eSCO event callback.
inline constexpr uint8_t BTM_ESCO_CHG_EVT = 1;
inline constexpr uint8_t BTM_ESCO_CONN_REQ_EVT = 2;

// Codec settings of the wide-band and PCM/I2S vendor commands.
inline constexpr uint16_t BTM_SCO_CODEC_CVSD = 1;
inline constexpr uint16_t BTM_SCO_CODEC_MSBC = 2;

struct tBTM_ESCO_PARAMS {
  uint32_t tx_bw;
  uint32_t rx_bw;
  uint16_t max_latency;
  uint16_t voice_contfmt;
  uint16_t packet_types;
  uint8_t retrans_effort;
};

// Synchronous-link data (14 bytes on the wire of the callback records).
struct tBTM_ESCO_DATA {
  uint16_t rx_pkt_len;
  uint16_t tx_pkt_len;
  BD_ADDR bd_addr;
  uint8_t link_type;
  uint8_t tx_interval;
  uint8_t retrans_window;
  uint8_t air_mode;
};

struct tBTM_CHG_ESCO_EVT_DATA {
  uint16_t sco_inx;
  uint16_t rx_pkt_len;
  uint16_t tx_pkt_len;
  BD_ADDR bd_addr;
  uint8_t hci_status;
  uint8_t tx_interval;
  uint8_t retrans_window;
};

struct tBTM_ESCO_CONN_REQ_EVT_DATA {
  uint16_t sco_inx;
  BD_ADDR bd_addr;
  DEV_CLASS dev_class;
  uint8_t link_type;
};

union tBTM_ESCO_EVT_DATA {
  tBTM_CHG_ESCO_EVT_DATA chg_evt;
  tBTM_ESCO_CONN_REQ_EVT_DATA conn_evt;
};

struct tBTM_CHG_ESCO_PARAMS {
  uint16_t max_latency;
  uint16_t packet_types;
  uint8_t retrans_effort;
};

using tBTM_ESCO_CBACK = void (*)(uint8_t event, tBTM_ESCO_EVT_DATA* p_data);
using tBTM_SCO_CBACK = void (*)(uint16_t sco_inx);
using tBTM_SCO_IND_CBACK = void (*)(uint16_t sco_inx);

struct tBTM_ESCO_INFO {
  tBTM_ESCO_CBACK p_esco_cback;
  tBTM_ESCO_PARAMS setup;
  tBTM_ESCO_DATA data;  // peer address and link type of the block
};

struct tSCO_CONN {
  tBTM_ESCO_INFO esco;
  tBTM_SCO_CBACK p_conn_cb;
  tBTM_SCO_CBACK p_disc_cb;
  uint16_t state;
  uint16_t hci_handle;
  uint8_t is_orig;
  uint8_t rem_bd_known;
};

// The SCO area of btm_cb. Bring-up fills esco_supported and sco_pcm_param.
struct tBTM_SCO_CB {
  tBTM_SCO_IND_CBACK app_sco_ind_cb;
  tSCO_CONN sco_db[BTM_MAX_SCO_LINKS];
  tBTM_ESCO_PARAMS def_esco_parms;
  uint16_t sco_disc_reason;
  uint8_t esco_supported;
  uint8_t desired_sco_mode;
  uint8_t sco_pcm_param[4];
  uint16_t codec_in_use;  // current PCM/I2S codec setting
};

// Audio gateway's interface.
uint8_t BTM_CreateSco(const BD_ADDR remote_bda, BOOLEAN is_orig, uint16_t pkt_types, uint16_t* p_sco_inx,
                      tBTM_SCO_CBACK p_conn_cb, tBTM_SCO_CBACK p_disc_cb);
uint8_t BTM_RemoveSco(uint16_t sco_inx);
uint8_t BTM_SetEScoMode(uint8_t link_type, const tBTM_ESCO_PARAMS* p_parms);
uint8_t BTM_RegForEScoEvts(uint16_t sco_inx, tBTM_ESCO_CBACK p_esco_cback);
void BTM_EScoConnRsp(uint16_t sco_inx, uint8_t hci_status, const tBTM_ESCO_PARAMS* p_parms);
uint8_t BTM_ChangeEScoLinkParms(uint16_t sco_inx, tBTM_CHG_ESCO_PARAMS* p_parms);
uint8_t BTM_SetScoPacketTypes(uint16_t sco_inx, uint16_t pkt_types);
uint8_t BTM_ReadEScoLinkParms(uint16_t sco_inx, tBTM_ESCO_DATA* p_parms);
uint16_t BTM_ReadScoPacketTypes(uint16_t sco_inx);
uint16_t BTM_ReadScoHandle(uint16_t sco_inx);
const uint8_t* BTM_ReadScoBdAddr(uint16_t sco_inx);
uint16_t BTM_ReadScoDiscReason();
uint16_t BTM_ReadDeviceScoPacketTypes();
uint8_t BTM_GetNumScoLinks();
uint8_t BTM_ConfigScoPath(uint8_t path, void* p_cb, void* p_pcm_cfg, BOOLEAN err_data_rpt);
uint8_t BTM_WriteScoData(uint16_t sco_inx, void* p_buf);
uint8_t BTM_SetWBSCodec(uint16_t codec);
uint8_t BTM_ConfigI2SPCM(uint16_t codec);

// The device manager's own users.
void btm_sco_init();
BOOLEAN btm_is_sco_active_by_bdaddr(const BD_ADDR remote_bda);
uint16_t btm_find_scb_by_handle(uint16_t handle);
uint8_t btm_read_def_esco_mode(tBTM_ESCO_PARAMS* p_parms);
void btm_sco_flush_sco_data(uint16_t sco_inx);
void btm_sco_acl_removed(const uint8_t* bda);
void btm_remove_sco_links(const BD_ADDR bda);
void btm_sco_chk_pend_rolechange(uint16_t hci_handle);
void btm_esco_conn_rsp(uint16_t sco_inx, uint8_t hci_status, const BD_ADDR bda, const tBTM_ESCO_PARAMS* p_parms);

// Test-control hooks.
void btm_set_sco_ind_cback(tBTM_SCO_IND_CBACK sco_ind_cb);
void btm_accept_sco_link(uint16_t sco_inx, const tBTM_ESCO_PARAMS* p_setup, tBTM_SCO_CBACK p_conn_cb,
                         tBTM_SCO_CBACK p_disc_cb);
void btm_reject_sco_link(uint16_t sco_inx);
