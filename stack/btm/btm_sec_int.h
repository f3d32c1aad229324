// What the security files of the device manager share among themselves.
#pragma once

#include <cstdint>

#include "stack/btm/btm_cb.h"

inline constexpr uint16_t BTM_SEC_INVALID_HANDLE = 0xFFFF;
inline constexpr uint32_t BTM_SEC_TIMEOUT_VALUE = 35;  // seconds the pairing gives each step
inline constexpr uint32_t BTM_SEC_WAIT_DISC_TIMEOUT = 2;

// HCI status and reason codes (Core v2.1, Vol 2, Part D).
inline constexpr uint8_t HCI_SEC_SUCCESS = 0x00;
inline constexpr uint8_t HCI_ERR_PAGE_TIMEOUT = 0x04;
inline constexpr uint8_t HCI_ERR_AUTH_FAILURE = 0x05;
inline constexpr uint8_t HCI_ERR_KEY_MISSING = 0x06;
inline constexpr uint8_t HCI_ERR_CONNECTION_TOUT = 0x08;
inline constexpr uint8_t HCI_ERR_CONNECTION_EXISTS = 0x0B;
inline constexpr uint8_t HCI_ERR_SEC_COMMAND_DISALLOWED = 0x0C;
inline constexpr uint8_t HCI_ERR_HOST_REJECT_SECURITY = 0x0E;
inline constexpr uint8_t HCI_ERR_HOST_REJECT_DEVICE = 0x0F;
inline constexpr uint8_t HCI_ERR_REPEATED_ATTEMPTS = 0x17;
inline constexpr uint8_t HCI_ERR_PAIRING_NOT_ALLOWED = 0x18;
inline constexpr uint8_t HCI_ERR_UNSPECIFIED_SEC = 0x1F;
inline constexpr uint8_t HCI_ERR_LMP_RESPONSE_TIMEOUT = 0x22;
inline constexpr uint8_t HCI_ERR_LMP_ERR_TRANS_COLLISION = 0x23;
inline constexpr uint8_t HCI_ERR_ENCRY_MODE_NOT_ACCEPTABLE = 0x25;
inline constexpr uint8_t HCI_ERR_UNIT_KEY_USED = 0x26;
inline constexpr uint8_t HCI_ERR_PAIRING_WITH_UNIT_KEY_NOT_SUPPORTED = 0x29;
inline constexpr uint8_t HCI_ERR_DIFF_TRANSACTION_COLLISION = 0x2A;
inline constexpr uint8_t HCI_ERR_PEER_USER_SEC = 0x13;
inline constexpr uint8_t HCI_ERR_HOST_BUSY_PAIRING = 0x38;

inline tBTM_SEC_CB& sec() { return btm_cb.sec; }

// Calls the authentication-complete callback for a record (or for an
// address alone when there is no record).
void btm_sec_report_auth(const BD_ADDR bd_addr, const tBTM_SEC_DEV_REC* p_dev_rec, int result);
void btm_sec_change_pairing_state(uint8_t new_state);
// Restores authentication enable and PIN type changed for a legacy bonding.
void btm_restore_mode();
// Releases requests held while the security manager was busy.
void btm_sec_check_pending_reqs();
uint8_t btm_sec_dd_create_conn(tBTM_SEC_DEV_REC* p_dev_rec);
BOOLEAN btm_sec_check_prefetch_pin(tBTM_SEC_DEV_REC* p_dev_rec);
BOOLEAN btm_sec_carkit_prefix(const BD_ADDR bd_addr);
uint8_t btm_sec_send_hci_disconnect(tBTM_SEC_DEV_REC* p_dev_rec, uint8_t reason);
void btm_sec_collision_retry(uint16_t handle);
void btm_sec_connect_after_reject_timeout(timer_list_ent* p_tle);
void btm_sec_start_cback_timer(timer_list_ent* p_tle, timer_cback p_cb, uint32_t seconds);
BOOLEAN btm_sec_is_keyboard(const DEV_CLASS dc);
// The link key of a record is reported when its name becomes known.
void btm_sec_report_held_key(tBTM_SEC_DEV_REC* p_dev_rec);
