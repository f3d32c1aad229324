// Device control of the device manager: controller reset and bring-up, the
// local identity, vendor-specific commands and events, the controller's
// stored link keys and a few plain controller settings. Everything here runs
// in the stack task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"
#include "stack/btm/btm_api.h"

// Further results of device-manager calls (see btm_api.h for 0 to 7 and 12).
inline constexpr uint8_t BTM_DELAY_CHECK = 15;

inline constexpr size_t BD_FEATURES_LEN = 8;
using BD_FEATURES = uint8_t[BD_FEATURES_LEN];  // LMP features page 0, HCI order

// Local version record (Core v2.1, Vol 2, Part E, 7.4.1).
struct tBTM_VERSION_INFO {
  uint8_t hci_version;
  uint16_t hci_revision;
  uint8_t lmp_version;
  uint16_t manufacturer;
  uint16_t lmp_subversion;
};

using tBTM_DEV_STATUS_CB = void (*)(uint8_t status);
// Vendor Specific event: parameter length and the event parameters.
using tBTM_VS_EVT_CB = void (*)(uint8_t len, const uint8_t* p);

// Stored-link-key results; the first byte of each record is the event.
inline constexpr uint8_t BTM_CB_EVT_RETURN_LINK_KEYS = 1;
inline constexpr uint8_t BTM_CB_EVT_READ_STORED_LINK_KEYS = 2;
inline constexpr uint8_t BTM_CB_EVT_WRITE_STORED_LINK_KEYS = 3;
inline constexpr uint8_t BTM_CB_EVT_DELETE_STORED_LINK_KEYS = 4;

struct tBTM_READ_STORED_LINK_KEY_COMPLETE {
  uint8_t event;
  uint8_t status;
  uint16_t max_keys;
  uint16_t read_keys;
};
struct tBTM_WRITE_STORED_LINK_KEY_COMPLETE {
  uint8_t event;
  uint8_t status;
  uint8_t num_keys;
};
struct tBTM_DELETE_STORED_LINK_KEY_COMPLETE {
  uint8_t event;
  uint8_t status;
  uint16_t num_keys;
};

inline constexpr int BTM_MAX_NUM_KEYS_WRITE = 11;

// Initialisation and trace.
void btm_dev_init();

// Reset and bring-up.
void BTM_ContinueReset();
tBTM_DEV_STATUS_CB BTM_RegisterForDeviceStatusNotif(tBTM_DEV_STATUS_CB p_cb);
void btm_dev_absent();

// Local identity.
uint8_t BTM_ReadLocalDeviceName(char** p_name);
uint8_t BTM_SetLocalDeviceName(const char* p_name);
uint8_t BTM_ReadLocalDeviceNameFromController(tBTM_CMPL_CB p_rln_cmpl_cback);
uint8_t BTM_ReadLocalDeviceAddr(tBTM_CMPL_CB p_cb);
uint8_t BTM_ReadLocalVersion(tBTM_VERSION_INFO* p_vers);
uint8_t btm_get_hci_version();
uint8_t* BTM_ReadLocalFeatures();
uint8_t* BTM_ReadTzelFeatures();
uint8_t* BTM_ReadDeviceClass();
uint8_t BTM_SetDeviceClass(const DEV_CLASS dev_class);
uint8_t btm_get_voice_coding_support();

// Vendor-specific commands and events.
uint8_t BTM_VendorSpecificCommand(uint16_t opcode, uint8_t param_len, const uint8_t* p_param_buf,
                                  tBTM_VSC_CMPL_CB p_cb);
uint8_t BTM_RegisterForVSEvents(tBTM_VS_EVT_CB p_cb, BOOLEAN is_register);
uint8_t BTM_RegForWifiChanNotif(void* p_cb);

// Stored link keys in the controller.
uint8_t BTM_ReadStoredLinkKey(const uint8_t* bd_addr, tBTM_CMPL_CB p_cb);
uint8_t BTM_WriteStoredLinkKey(uint8_t num_keys, BD_ADDR* bd_addr, LINK_KEY* link_key, tBTM_CMPL_CB p_cb);
uint8_t BTM_DeleteStoredLinkKey(const uint8_t* bd_addr, tBTM_CMPL_CB p_cb);

// Controller settings.
uint8_t BTM_SetAfhChannelAssessment(BOOLEAN enable_or_disable);
uint8_t BTM_SetAfhChannels(uint8_t first, uint8_t last);
uint8_t BTM_WriteVoiceSettings(uint16_t settings);
uint8_t BTM_WritePageTimeout(uint16_t timeout);
uint8_t BTM_EnableTestMode();
// Security mode 1 to 5 (stack task); any other value is logged and ignored.
void BTM_SetSecurityMode(uint8_t sec_mode);

// Vendor-command completions of the bring-up chain.
void btm_vsc_tzel_features_complete(tBTM_VSC_CMPL* p);
void btm_vsc_sco_pcm_param_complete(tBTM_VSC_CMPL* p);
void btm_vsc_cfg_ver_info_complete(tBTM_VSC_CMPL* p);

// Packet types and default link policy from the local features; the ACL and
// SCO masks and the eSCO flag (HCI packet-type encoding). Pure: bring-up
// stores the results.
struct tBTM_PKT_TYPES {
  uint16_t acl;
  uint16_t sco;
  BOOLEAN esco_supported;
  uint16_t link_policy;
};
tBTM_PKT_TYPES btm_derive_pkt_types(const BD_FEATURES features, uint8_t hci_version, uint16_t link_policy);
