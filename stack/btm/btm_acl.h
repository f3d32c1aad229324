// ACL links of the device manager: the link table, the guarded requests
// (link policy, RSSI, link quality, QoS), role switch and link-key change
// with the encryption pause, packet types, the busy level, the paging gate
// and the RFCOMM server channel map. Everything runs in the stack task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_dev.h"

// Flow parameters of QoS Setup (Core v2.1, Vol 2, Part E, 7.7.13).
struct tBT_FLOW_SPEC {
  uint8_t qos_flags;
  uint8_t service_type;
  uint32_t token_rate;
  uint32_t token_bucket_size;  // always 0 here
  uint32_t peak_bandwidth;
  uint32_t latency;
  uint32_t delay_variation;
};

inline constexpr int MAX_L2CAP_LINKS = 4;  // ACL links the device manager records
inline constexpr int BTM_MAX_SCN = 31;     // RFCOMM server channels 1 to 31

// Further results of device-manager calls.
inline constexpr uint8_t BTM_ERR_PROCESSING = 10;  // failure reported by the controller or the peer
inline constexpr uint8_t BTM_CMD_STORED = 13;

// Roles (Core v2.1, Vol 2, Part E, 7.2.8).
inline constexpr uint8_t HCI_ROLE_MASTER = 0;
inline constexpr uint8_t HCI_ROLE_SLAVE = 1;

// Link-policy bits (Core v2.1, Vol 2, Part E, 7.2.10).
inline constexpr uint16_t HCI_ENABLE_MASTER_SLAVE_SWITCH = 0x0001;
inline constexpr uint16_t HCI_ENABLE_HOLD_MODE = 0x0002;
inline constexpr uint16_t HCI_ENABLE_SNIFF_MODE = 0x0004;
inline constexpr uint16_t HCI_ENABLE_PARK_MODE = 0x0008;

inline constexpr uint16_t BTM_DEFAULT_LINK_SUPER_TOUT = 32000;  // slots

// Role-switch states of a link.
inline constexpr uint8_t BTM_ACL_SWKEY_STATE_IDLE = 0;
inline constexpr uint8_t BTM_ACL_SWKEY_STATE_MODE_CHANGE = 1;    // waiting to leave sniff or park
inline constexpr uint8_t BTM_ACL_SWKEY_STATE_ENCRYPTION_OFF = 2;  // waiting for encryption off
inline constexpr uint8_t BTM_ACL_SWKEY_STATE_SWITCHING = 3;       // sent with encryption off
inline constexpr uint8_t BTM_ACL_SWKEY_STATE_ENCRYPTION_ON = 4;   // waiting for encryption on
inline constexpr uint8_t BTM_ACL_SWKEY_STATE_IN_PROGRESS = 5;     // sent, encryption untouched

// Encryption-pause states of a link.
inline constexpr uint8_t BTM_ACL_ENCRYPT_STATE_IDLE = 0;
inline constexpr uint8_t BTM_ACL_ENCRYPT_STATE_ENCRYPT_OFF = 1;  // off requested
inline constexpr uint8_t BTM_ACL_ENCRYPT_STATE_TEMP_FUNC = 2;    // off
inline constexpr uint8_t BTM_ACL_ENCRYPT_STATE_ENCRYPT_ON = 3;   // on requested

struct tACL_CONN {
  uint16_t hci_handle;
  uint16_t pkt_types_mask;     // HCI packet-type encoding
  uint16_t restore_pkt_types;  // saved while SCO forces 1-slot packets, 0 = nothing saved
  uint16_t clock_offset;
  BD_ADDR remote_addr;
  DEV_CLASS remote_dc;
  BD_NAME remote_name;
  uint16_t manufacturer;
  uint16_t lmp_subversion;
  uint16_t link_super_tout;  // applied when this side is master
  BD_FEATURES features;      // page 0
  uint8_t lmp_version;
  uint8_t in_use;
  uint8_t link_role;
  uint8_t switch_role_state;
  uint8_t change_key_state;
  uint8_t encrypt_state;
};

// Result records of the guarded requests.
struct tBTM_LNK_POLICY_RESULTS {
  uint8_t status;
  uint8_t hci_status;
  BD_ADDR rem_bda;
  uint16_t settings;
};
struct tBTM_RSSI_RESULTS {
  uint8_t status;
  uint8_t hci_status;
  int8_t rssi;
  BD_ADDR rem_bda;
};
struct tBTM_LINK_QUALITY_RESULTS {
  uint8_t status;
  uint8_t hci_status;
  uint8_t link_quality;
  BD_ADDR rem_bda;
};
struct tBTM_QOS_SETUP_CMPL {
  tBT_FLOW_SPEC flow;
  uint16_t handle;
  uint8_t status;
};
struct tBTM_CHANGE_KEY_CMPL {
  uint8_t hci_status;
  BD_ADDR remote_bd_addr;
};
// What the role-switch requester's callback receives.
struct tBTM_ROLE_SWITCH_CMPL {
  uint8_t hci_status;
  uint8_t role;
  BD_ADDR remote_bd_addr;
};

// ACL events of the busy-level callback.
inline constexpr uint8_t BTM_BL_CONN_EVT = 0;
inline constexpr uint8_t BTM_BL_DISCN_EVT = 1;
inline constexpr uint8_t BTM_BL_UPDATE_EVT = 2;
inline constexpr uint8_t BTM_BL_ROLE_CHG_EVT = 3;
inline constexpr uint16_t BTM_BL_UPDATE_MASK = 0x0004;
inline constexpr uint16_t BTM_BL_ROLE_CHG_MASK = 0x0008;

struct tBTM_BL_EVENT_DATA {
  uint8_t event;
  const uint8_t* p_bda;
  const uint8_t* p_dc;
  const uint8_t* p_bdn;
  const uint8_t* p_features;
  uint8_t busy_level;
  uint8_t new_role;
  uint8_t hci_status;
};
using tBTM_BL_CHANGE_CB = void (*)(const tBTM_BL_EVENT_DATA* p_data);
using tBTM_LSTO_CBACK = void (*)(const BD_ADDR bda, uint16_t timeout);

// Busy-level events.
inline constexpr uint8_t BTM_BLI_ACL_UP_EVT = 0;
inline constexpr uint8_t BTM_BLI_ACL_DOWN_EVT = 1;
inline constexpr uint8_t BTM_BLI_PAGE_EVT = 2;
inline constexpr uint8_t BTM_BLI_PAGE_DONE_EVT = 3;
inline constexpr uint8_t BTM_BLI_INQ_EVT = 4;
inline constexpr uint8_t BTM_BLI_INQ_DONE_EVT = 5;

// Link table events.
void btm_acl_init();
void btm_acl_created(const BD_ADDR bda, const uint8_t* dc, const uint8_t* bdn, uint16_t hci_handle,
                     uint8_t link_role);
void btm_acl_removed(const BD_ADDR bda);
void btm_acl_device_down();
uint8_t btm_handle_to_acl_index(uint16_t hci_handle);
tACL_CONN* btm_bda_to_acl(const uint8_t* bda);
void btm_establish_continue(tACL_CONN* p_acl_cb);
void btm_cont_rswitch_or_chglinkkey(tACL_CONN* p, uint8_t hci_status);
void btm_acl_update_busy_level(uint8_t event);
void btm_acl_set_discing(BOOLEAN discing);
void btm_acl_resubmit_page();
uint8_t btm_set_packet_types(tACL_CONN* p, uint16_t pkt_types);
void btm_chg_all_acl_pkt_types(BOOLEAN only_one_slot);
uint16_t btm_get_max_packet_size(const BD_ADDR addr);
uint8_t btm_remove_acl(const BD_ADDR bd_addr);
uint8_t btm_get_acl_disc_reason_code();

// Queries.
BOOLEAN BTM_IsAclConnectionUp(const BD_ADDR remote_bda);
uint16_t BTM_ReadClockOffset(const BD_ADDR remote_bda);
uint16_t BTM_GetHCIConnHandle(const BD_ADDR remote_bda);
uint16_t BTM_ReadPacketTypes(const BD_ADDR remote_bda);
uint8_t BTM_GetRole(const BD_ADDR remote_bd_addr, uint8_t* p_role);
uint8_t* BTM_ReadRemoteFeatures(const BD_ADDR addr);
uint8_t BTM_ReadRemoteVersion(const BD_ADDR addr, uint8_t* lmp_version, uint16_t* manufacturer,
                              uint16_t* lmp_sub_version);

// Settings.
void BTM_SetDefaultLinkPolicy(uint16_t settings);
void BTM_SetDefaultLinkSuperTout(uint16_t timeout);
uint8_t BTM_RegForLstoEvt(tBTM_LSTO_CBACK p_cback);
uint8_t BTM_SetLinkPolicy(const BD_ADDR remote_bda, uint16_t* settings);
uint8_t BTM_ReadLinkPolicy(const BD_ADDR remote_bda, tBTM_CMPL_CB p_cb);
uint8_t BTM_ReadRSSI(const BD_ADDR remote_bda, tBTM_CMPL_CB p_cb);
uint8_t BTM_ReadLinkQuality(const BD_ADDR remote_bda, tBTM_CMPL_CB p_cb);
uint8_t BTM_SetQoS(const BD_ADDR bd, const tBT_FLOW_SPEC* p_flow, tBTM_CMPL_CB p_cb);
uint8_t BTM_SetLinkSuperTout(const BD_ADDR remote_bda, uint16_t timeout);
uint8_t BTM_SetPacketTypes(const BD_ADDR remote_bda, uint16_t pkt_types);
uint8_t BTM_SwitchRole(const BD_ADDR remote_bd_addr, uint8_t new_role, tBTM_CMPL_CB p_cb);
uint8_t BTM_ChangeLinkKey(const BD_ADDR remote_bd_addr, tBTM_CMPL_CB p_cb);
uint8_t BTM_RegBusyLevelNotif(tBTM_BL_CHANGE_CB p_cb, uint8_t* p_level, uint16_t evt_mask);

// RFCOMM server channels.
uint8_t BTM_AllocateSCN();
BOOLEAN BTM_TryAllocateSCN(uint8_t scn);
BOOLEAN BTM_FreeSCN(uint8_t scn);

// What the ACL area asks of the security area's device records and of the
// SCO and L2CAP layers.
//
// The peer's stored features when a device record exists for the handle,
// else null.
const uint8_t* btm_sec_dev_rec_features(uint16_t hci_handle);
// Stores the peer's features in its device record (found by handle, else
// found or created by address).
void btm_sec_dev_rec_set_features(uint16_t hci_handle, const BD_ADDR bda, const BD_FEATURES features);
// Marks the peer's simple-pairing support as known; TRUE when security
// requests were held waiting for that knowledge (the flag is cleared).
BOOLEAN btm_sec_dev_rec_set_sm4(uint16_t hci_handle, BOOLEAN ssp_supported);
// TRUE when the device record says the link to bda is encrypted.
BOOLEAN btm_sec_dev_rec_encrypted(const BD_ADDR bda);
// Finds or creates the device record of a peer being paged and records its
// address and class as the ones being connected (connecting_bda, connecting_dc).
void btm_sec_dev_rec_connecting(const BD_ADDR bda);
void l2cu_resubmit_pending_sec_req(const BD_ADDR p_bda);
// SCO: the number of SCO links, whether one to bda is up, and the SCO
// connection that waited for a role change.
uint8_t BTM_GetNumScoLinks();
BOOLEAN btm_sco_link_up_to(const BD_ADDR bda);
void btm_sco_chk_pend_rolechange(uint16_t hci_handle);
