// Pairing: the pairing state machine and its guard timer, bonding and its
// cancellation, legacy PIN pairing, secure simple pairing (IO
// capabilities, numeric comparison, passkey entry and notification,
// keypresses), link keys and the authentication result. No PIN, passkey,
// numeric value or link key is ever written to the log. Stack task only.
#include <cstring>

#include "kernel/byte_stream.h"
#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_int.h"
#include "stack/btm/btm_sec_int.h"
#include "stack/btm/btm_trace.h"
#include "stack/btu/btu.h"
#include "stack/btu/hcidefs.h"
#include "stack/btu/hcimsgs.h"
#include "stack/l2cap/l2c_int.h"

namespace {

// Simple pairing support is bit 3 of feature byte 6. A local byte 6 of 0x18 has the bit set and
// passes the test in local_ssp(), while 0x10 does not.
constexpr uint8_t F_SSP_BYTE = 6, F_SSP_MASK = 0x08;
constexpr uint8_t HCI_PAGE_SCAN_REP_R1 = 1;
constexpr uint8_t BTM_COD_MAJOR_PERIPHERAL = 0x05;
constexpr uint8_t BTM_COD_MINOR_KEYBOARD = 0x40;
constexpr uint8_t BTM_COD_MAJOR_AUDIO = 0x04;
constexpr uint8_t BTM_COD_MINOR_HANDS_FREE = 0x08;
constexpr uint8_t BTM_COD_MINOR_CAR_AUDIO = 0x20;
// Address prefix of a car kit whose simple-pairing support is taken as
// unknown before bonding and after its name is read, and whose PIN reply
// keeps no PIN.
constexpr uint8_t carkit_prefix[3] = {0x00, 0x1E, 0xA4};

// Indexed by the pairing state value, so the order must match the numbering of the BTM_PAIR_STATE
// constants. A state added there needs a name here at the same position, or the log shows the
// wrong one.
constexpr const char* kPairStateNames[] = {
    "IDLE",       "GET_REM_NAME", "WAIT_PIN_REQ",    "WAIT_LOCAL_PIN",     "WAIT_NUM_CONFIRM", "KEY_ENTRY",
    "WAIT_LOCAL_OOB_RSP", "WAIT_LOCAL_IOCAPS", "INCOMING_SSP", "WAIT_AUTH_COMPLETE", "WAIT_DISCONNECT",
};

bool local_ssp() { return (btm_cb.devcb.local_features[F_SSP_BYTE] & F_SSP_MASK) != 0; }
// Compares against the whole BTM_SM4_TRUE mask rather than testing for a nonzero result, so a
// record holding just part of that mask does not count as capable of simple pairing.
bool peer_ssp(const tBTM_SEC_DEV_REC* p) { return (p->sm4 & BTM_SM4_TRUE) == BTM_SM4_TRUE; }
bool is_pairing_bda(const BD_ADDR bda) { return bdcmp(sec().pairing_bda, bda) == 0; }
bool pairing() { return sec().pairing_state != BTM_PAIR_STATE_IDLE; }

// Class of device (Core v2.1 assigned numbers): byte 1 low 5 bits major, byte 2 minor.
uint8_t cod_major(const DEV_CLASS dc) { return dc[1] & 0x1F; }
// The low two bits of the byte are the format type and are masked off. With dc[2] = 0x23 the
// result is 0x20, which equals BTM_COD_MINOR_CAR_AUDIO.
uint8_t cod_minor(const DEV_CLASS dc) { return dc[2] & 0xFC; }

// Takes over the class of device from the connection being set up, but only when it belongs to
// this record's address. An all-zero class means none was delivered, and must not overwrite one
// the record already has.
void copy_connecting_class(tBTM_SEC_DEV_REC* p) {
  static constexpr DEV_CLASS zero = {};
  if (bdcmp(p->bd_addr, btm_cb.connecting_bda) == 0 && std::memcmp(btm_cb.connecting_dc, zero, DEV_CLASS_LEN) != 0)
    std::memcpy(p->dev_class, btm_cb.connecting_dc, DEV_CLASS_LEN);
}

void pairing_timeout(timer_list_ent*);

// Fills the address, class and name fields that the passkey and comparison events have in common.
// The last name byte is forced to zero so that the application always gets a terminated string.
void fill_peer(tBTM_SEC_DEV_REC* p, BD_ADDR a, DEV_CLASS dc, tBTM_SEC_NAME name) {
  bdcpy(a, p->bd_addr);
  std::memcpy(dc, p->dev_class, DEV_CLASS_LEN);
  std::memcpy(name, p->sec_bd_name, sizeof(tBTM_SEC_NAME));
  name[BTM_SEC_MAX_NAME_LEN] = 0;
}

// Clears the whole PIN buffer, not just the used length, so no digits outlive the pairing.
// pin_code_len_saved is separate and must be cleared by the caller.
void wipe_pin() {
  std::memset(sec().pin_code, 0, sizeof(sec().pin_code));
  sec().pin_code_len = 0;
}

}  // namespace

const char* btm_pair_state_descr(uint8_t state) {
  return state < sizeof(kPairStateNames) / sizeof(kPairStateNames[0]) ? kPairStateNames[state] : "???";
}

BOOLEAN btm_sec_is_keyboard(const DEV_CLASS dc) {
  return cod_major(dc) == BTM_COD_MAJOR_PERIPHERAL && (dc[2] & BTM_COD_MINOR_KEYBOARD) ? TRUE : FALSE;
}

BOOLEAN btm_sec_carkit_prefix(const BD_ADDR bd_addr) { return std::memcmp(bd_addr, carkit_prefix, 3) == 0 ? TRUE : FALSE; }

// Works without a record: the application then gets an all-zero class and an empty name with the
// address. Callers that also end the pairing go to idle first, so the application is called with
// the pairing already closed.
void btm_sec_report_auth(const BD_ADDR bd_addr, const tBTM_SEC_DEV_REC* p, int result) {
  if (sec().api.p_auth_complete_callback == nullptr) return;
  static constexpr DEV_CLASS no_class = {};
  sec().api.p_auth_complete_callback(bd_addr, p ? p->dev_class : no_class, p ? p->sec_bd_name : "", result);
}

// Clears the held mark before calling out, so the same key is not reported a second time when the
// name arrives. The mark is cleared even when no callback is registered.
void btm_sec_report_held_key(tBTM_SEC_DEV_REC* p) {
  p->link_key_not_sent = FALSE;
  if (sec().api.p_link_key_callback)
    sec().api.p_link_key_callback(p->bd_addr, p->dev_class, p->sec_bd_name, p->link_key, p->link_key_type);
}

// Each setting is written back only if its changed flag is set, and the flag is dropped before the
// command goes out. Repeated calls are therefore harmless: both the link key notification and the
// return to idle call this in one pairing.
void btm_restore_mode() {
  if (sec().security_mode_changed) {
    sec().security_mode_changed = FALSE;
    // Authentication stays enabled only in link-level security mode; in other modes the value
    // written is 0, which undoes the temporary 1 set for a legacy bonding.
    const uint8_t on = btm_cb.security_mode == BTM_SEC_MODE_LINK ? 1 : 0;
    BTM_TRACE_DEBUG("btm_restore_mode: Authen Enable -> %d", on);
    btsnd_hcic_write_auth_enable(on);
  }
  if (sec().pin_type_changed) {
    sec().pin_type_changed = FALSE;
    btsnd_hcic_write_pin_type(btm_cb.pin_type);
  }
}

// The one place that moves the state machine. A change to any state but idle starts the guard
// timer afresh, so each step gets its own 35 seconds. A change to idle ends the pairing and clears
// its shared data, so callers that still need the flags, the address or the PIN must copy them
// first.
void btm_sec_change_pairing_state(uint8_t new_state) {
  const uint8_t old_state = sec().pairing_state;
  BTM_TRACE_EVENT("btm_sec_change_pairing_state  Old: %s  New: %s", btm_pair_state_descr(old_state),
                  btm_pair_state_descr(new_state));
  sec().pairing_state = new_state;
  if (new_state != BTM_PAIR_STATE_IDLE) {
    // L2CAP is told once, on leaving idle, and pairing_bda is what names the link. The address
    // must therefore be stored before the first state change of a pairing.
    if (old_state == BTM_PAIR_STATE_IDLE) l2cu_update_lcb_4_bonding(sec().pairing_bda, TRUE);
    btm_sec_start_cback_timer(&sec().pairing_tle, pairing_timeout, BTM_SEC_TIMEOUT_VALUE);
    return;
  }
  btu_stop_timer(&sec().pairing_tle);
  sec().pairing_flags = 0;
  sec().pin_code_len_saved = 0;
  wipe_pin();
  // Needs the peer's address, so it has to run before pairing_bda is filled with 0xFF at the end.
  l2cu_update_lcb_4_bonding(sec().pairing_bda, FALSE);
  btm_restore_mode();
  // The state is already idle and the flags are zero here, so a request released by this call does
  // not find the old pairing still in progress.
  btm_sec_check_pending_reqs();
  btm_inq_clear_ssp();
  // 0xFF in all six bytes means no peer. After this is_pairing_bda() no longer matches the peer,
  // so late replies and events for it are turned away.
  std::memset(sec().pairing_bda, 0xFF, BD_ADDR_LEN);
}

// Ends a running pairing through the normal path to idle, so the timer is stopped and the PIN
// wiped. Nothing is reported to the application from here.
void btm_sec_device_down() {
  BTM_TRACE_EVENT("btm_sec_device_down()  State: %s", btm_pair_state_descr(sec().pairing_state));
  if (pairing()) btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
}

// ---------------------------------------------------------------------------
// Bonding.

uint8_t btm_sec_dd_create_conn(tBTM_SEC_DEV_REC* p) {
  l2c_lcb* lcb = l2cu_allocate_lcb(p->bd_addr, TRUE);
  if (lcb == nullptr) {
    BTM_TRACE_WARNING("Security Manager: failed allocate LCB [%02x%02x%02x%02x%02x%02x]", p->bd_addr[0],
                      p->bd_addr[1], p->bd_addr[2], p->bd_addr[3], p->bd_addr[4], p->bd_addr[5]);
    return BTM_NO_RESOURCES;
  }
  // Marks the link as opened for the bonding. Cancelling, the guard timer and the authentication
  // result read this flag to tell it from a link that was already up and should be kept.
  sec().pairing_flags |= BTM_PAIR_FLAGS_DISC_WHEN_DONE;
  if (!l2cu_create_conn(lcb)) {
    BTM_TRACE_WARNING("Security Manager: failed create  [%02x%02x%02x%02x%02x%02x]", p->bd_addr[0], p->bd_addr[1],
                      p->bd_addr[2], p->bd_addr[3], p->bd_addr[4], p->bd_addr[5]);
    // The control block was allocated above and no connection will use it, so it is given back
    // before returning.
    l2cu_release_lcb(lcb);
    return BTM_NO_RESOURCES;
  }
  btm_acl_update_busy_level(BTM_BLI_PAGE_EVT);
  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_PIN_REQ);
  return BTM_CMD_STARTED;
}

// Gets the PIN before there is a link. TRUE means the bonding now waits for the PIN or has gone on
// with a saved one, so the caller must stop; FALSE means no PIN was asked for and the caller has
// to connect by itself.
BOOLEAN btm_sec_check_prefetch_pin(tBTM_SEC_DEV_REC* p) {
  const uint8_t major = cod_major(p->dev_class), minor = cod_minor(p->dev_class);
  if (major == BTM_COD_MAJOR_AUDIO && (minor == BTM_COD_MINOR_HANDS_FREE || minor == BTM_COD_MINOR_CAR_AUDIO)) {
    BTM_TRACE_WARNING("btm_sec_check_prefetch_pin: Skipping pre-fetch PIN for carkit COD Major: 0x%02x Minor: 0x%02x",
                      major, minor);
    // Authentication is enabled instead of asking for a PIN now, so the PIN request comes while
    // the link is set up. The flag makes btm_restore_mode() undo this, and keeps the command from
    // being sent twice.
    if (!sec().security_mode_changed) {
      sec().security_mode_changed = TRUE;
      btsnd_hcic_write_auth_enable(1);
    }
    return FALSE;
  }
  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_LOCAL_PIN);
  if (sec().pin_code_len_saved) {
    uint8_t pin[16];
    // Replies from a private copy, since BTM_PINCodeReply() can end the pairing and wipe the
    // shared buffer while it runs. The copy is cleared afterwards so the PIN does not stay on the
    // stack.
    std::memcpy(pin, sec().pin_code, sizeof(pin));
    BTM_PINCodeReply(p->bd_addr, BTM_SUCCESS, sec().pin_code_len_saved, pin, p->trusted_mask);
    std::memset(pin, 0, sizeof(pin));
  } else if (sec().api.p_pin_callback && !(sec().pairing_flags & BTM_PAIR_FLAGS_PIN_REQD)) {
    if (!BTM_IsAclConnectionUp(p->bd_addr)) sec().pairing_flags |= BTM_PAIR_FLAGS_PIN_REQD;
    sec().api.p_pin_callback(p->bd_addr, p->dev_class, p->sec_bd_name);
  }
  return TRUE;
}

// Starts a bonding from this side. BTM_CMD_STARTED means the outcome comes later through the
// callbacks, while BTM_SUCCESS means the peer is already authenticated on a live link and nothing
// was started. Depending on the record it authenticates an existing link, fetches a PIN, reads the
// name or opens a link.
uint8_t BTM_SecBond(const BD_ADDR bd_addr, uint8_t pin_len, const uint8_t* p_pin, const uint32_t* trusted_mask) {
  if (pairing()) {
    BTM_TRACE_ERROR("BTM_SecBond: already busy in state: %s", btm_pair_state_descr(sec().pairing_state));
    return BTM_WRONG_MODE;
  }
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(bd_addr);
  if (p->hci_handle != BTM_SEC_INVALID_HANDLE && (p->sec_flags & BTM_SEC_AUTHENTICATED)) {
    BTM_TRACE_WARNING("BTM_SecBond -> Already Paired");
    return BTM_SUCCESS;
  }
  // The old key must go first, otherwise the link key request would be answered with it and no new
  // key would be made. This precedes every change to the pairing data, so a failure here needs no
  // undoing.
  if (BTM_DeleteStoredLinkKey(bd_addr, nullptr) != BTM_SUCCESS) return BTM_NO_RESOURCES;
  // A PIN is optional. A length outside 1 to BTM_MAX_PIN_LEN is not an error: the PIN is ignored
  // and the bonding goes on as if none had been given.
  if (p_pin && pin_len >= 1 && pin_len <= BTM_MAX_PIN_LEN) {
    std::memcpy(sec().pin_code, p_pin, pin_len);
    sec().pin_code_len_saved = pin_len;
  }
  bdcpy(sec().pairing_bda, bd_addr);
  sec().pairing_flags = BTM_PAIR_FLAGS_WE_STARTED_DD;
  p->is_originator = TRUE;
  p->security_required = BTM_SEC_OUT_AUTHENTICATE;
  if (trusted_mask) std::memcpy(p->trusted_mask, trusted_mask, sizeof(p->trusted_mask));
  // Keeps only the in-use, name and authorization bits. Authenticated, encrypted and link key bits
  // are dropped because they described the earlier bonding.
  p->sec_flags &= BTM_SEC_FLAG_IN_USE | BTM_SEC_NAME_KNOWN | BTM_SEC_AUTHORIZED;

  // Only the controller is switched to a fixed PIN; btm_cb.pin_type stays variable. That lets
  // btm_restore_mode() write the old value back, and keeps btm_sec_pin_code_request() from
  // answering with the configured fixed PIN.
  if (!local_ssp() && btm_sec_is_keyboard(p->dev_class) && btm_cb.pin_type == BTM_PIN_TYPE_VARIABLE) {
    sec().pin_type_changed = TRUE;
    btsnd_hcic_write_pin_type(BTM_PIN_TYPE_FIXED);
  }

  // A link is already up, so authentication runs on it and BTM_PAIR_FLAGS_DISC_WHEN_DONE stays
  // unset. The record must be in the authenticating state, since btm_sec_auth_complete() checks
  // for it before it carries on.
  if (p->hci_handle != BTM_SEC_INVALID_HANDLE) {
    p->sec_state = BTM_SEC_STATE_AUTHENTICATING;
    if (!btsnd_hcic_auth_request(p->hci_handle)) {
      p->sec_state = BTM_SEC_STATE_IDLE;
      sec().pairing_flags = 0;
      std::memset(sec().pairing_bda, 0xFF, BD_ADDR_LEN);
      return BTM_NO_RESOURCES;
    }
    btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_PIN_REQ);
    return BTM_CMD_STARTED;
  }

  if (btm_sec_carkit_prefix(bd_addr)) p->sm4 = BTM_SM4_UNKNOWN;
  // Equality, not a bit test: the PIN is fetched early only if this side lacks simple pairing or
  // the peer is known to lack it. A peer with any further bit set in sm4 goes on to the checks
  // below.
  if (!local_ssp() || p->sm4 == BTM_SM4_KNOWN) {
    if (btm_sec_check_prefetch_pin(p)) return BTM_CMD_STARTED;
  }
  // It is not yet known whether the peer does simple pairing. If a connection is already pending,
  // the bonding waits for it; otherwise the name is read before anything else is decided.
  if (btm_cb.security_mode == BTM_SEC_MODE_SP && !(p->sm4 & BTM_SM4_KNOWN)) {
    if (p->sm4 & BTM_SM4_CONN_PEND) {
      btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_PIN_REQ);
    } else {
      btm_sec_change_pairing_state(BTM_PAIR_STATE_GET_REM_NAME);
      BTM_ReadRemoteDeviceName(bd_addr, nullptr);
    }
    return BTM_CMD_STARTED;
  }
  const uint8_t rc = btm_sec_dd_create_conn(p);
  if (rc != BTM_CMD_STARTED) btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
  return rc;
}

// Cancels only a bonding started from this side and for this address. How it stops depends on
// progress: waiting for the local PIN ends at once, an open bonding link is disconnected, and a
// link still being set up is cancelled at the controller.
uint8_t BTM_SecBondCancel(const BD_ADDR bd_addr) {
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  if (p == nullptr || !is_pairing_bda(bd_addr)) return BTM_UNKNOWN_ADDR;
  if (!(sec().pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD)) return BTM_WRONG_MODE;
  if (sec().pairing_state == BTM_PAIR_STATE_WAIT_LOCAL_PIN) {
    p->security_required = 0;
    btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    if (sec().api.p_bond_cancel_cmpl_callback) sec().api.p_bond_cancel_cmpl_callback(BTM_SUCCESS);
    return BTM_SUCCESS;
  }
  if (p->hci_handle != BTM_SEC_INVALID_HANDLE) {
    // A disconnect is already on its way, so a second one is not sent and the caller is told to
    // wait for the first.
    if (p->sec_state == BTM_SEC_STATE_DISCONNECTING) return BTM_CMD_STARTED;
    if (sec().pairing_flags & BTM_PAIR_FLAGS_DISC_WHEN_DONE)
      return btm_sec_send_hci_disconnect(p, HCI_ERR_PEER_USER_SEC);
    // The link was there before the bonding and is not torn down. L2CAP is told it no longer
    // serves a bonding, and the caller learns that the authentication itself was not stopped.
    l2cu_update_lcb_4_bonding(bd_addr, FALSE);
    return BTM_NOT_AUTHENTICATED;
  }
  if (sec().pairing_flags & BTM_PAIR_FLAGS_DISC_WHEN_DONE)
    return btsnd_hcic_create_conn_cancel(bd_addr) ? BTM_CMD_STARTED : BTM_NO_RESOURCES;
  return BTM_NOT_AUTHENTICATED;
}

void btm_create_conn_cancel_complete(const uint8_t* p_evt, uint16_t len) {
  zml::ByteReader r(p_evt, len);
  const uint8_t status = r.u8();
  if (!r.ok()) return;
  if (status != HCI_SEC_SUCCESS) {
    if (sec().api.p_bond_cancel_cmpl_callback) sec().api.p_bond_cancel_cmpl_callback(BTM_ERR_PROCESSING);
    return;
  }
  // Acts only if a bonding that can be cancelled is still present. If it ended in the meantime its
  // flags are zero, and the event passes without a callback.
  if ((sec().pairing_flags & BTM_PAIR_FLAGS_DISC_WHEN_DONE) ||
      (sec().pairing_state == BTM_PAIR_STATE_WAIT_LOCAL_PIN && (sec().pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD))) {
    if (tBTM_SEC_DEV_REC* p = btm_find_dev(sec().pairing_bda)) p->security_required = 0;
    btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    if (sec().api.p_bond_cancel_cmpl_callback) sec().api.p_bond_cancel_cmpl_callback(BTM_SUCCESS);
  }
}

// Opens the bonding link after an incoming connection got in the way. The stored record is taken
// and cleared first, so one collision leads to one attempt and an expiry without a record does
// nothing.
void btm_sec_connect_after_reject_timeout(timer_list_ent*) {
  tBTM_SEC_DEV_REC* p = sec().p_collided_dev_rec;
  sec().p_collided_dev_rec = nullptr;
  if (p == nullptr) return;
  if (btm_sec_dd_create_conn(p) != BTM_CMD_STARTED) {
    BTM_TRACE_WARNING("Security Manager: btm_sec_connect_after_reject_timeout: failed to start connection");
    btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    btm_sec_report_auth(p->bd_addr, p, BTM_UNKNOWN_ADDR);
  }
}

// ---------------------------------------------------------------------------
// Legacy PIN.

void btm_sec_pin_code_request(const BD_ADDR bda) {
  if (pairing()) {
    // The controller may ask again after it was answered, so the kept PIN is sent once more. Where
    // none was kept, as with the car kit prefix or a fixed PIN, pin_code_len is 0 and the request
    // is refused.
    if (is_pairing_bda(bda) && sec().pairing_state == BTM_PAIR_STATE_WAIT_AUTH_COMPLETE) {
      if (sec().pin_code_len)
        btsnd_hcic_pin_code_req_reply(bda, sec().pin_code_len, sec().pin_code);
      else
        btsnd_hcic_pin_code_neg_reply(bda);
      return;
    }
    if (sec().pairing_state != BTM_PAIR_STATE_WAIT_PIN_REQ || !is_pairing_bda(bda)) {
      BTM_TRACE_WARNING("btm_sec_pin_code_request() rejected - state: %s", btm_pair_state_descr(sec().pairing_state));
      if (sec().pin_code_len && is_pairing_bda(bda)) {
        btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
        btsnd_hcic_pin_code_req_reply(bda, sec().pin_code_len, sec().pin_code);
      } else {
        btsnd_hcic_pin_code_neg_reply(bda);
      }
      return;
    }
  }
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(bda);
  // A PIN request means the peer is pairing the legacy way. The plain assignment also drops the
  // other bits of sm4, including a pending connection mark.
  p->sm4 = BTM_SM4_KNOWN;
  // The peer started this pairing. Address and flags are stored while the state is still idle,
  // because the next state change uses the address. The trusted mask is cleared so that earlier
  // trust is not carried into a pairing this side did not ask for.
  if (!pairing()) {
    bdcpy(sec().pairing_bda, bda);
    sec().pairing_flags = BTM_PAIR_FLAGS_PEER_STARTED_DD;
    std::memset(p->trusted_mask, 0, sizeof(p->trusted_mask));
  }
  if (!sec().pairing_disabled && btm_cb.pin_type == BTM_PIN_TYPE_FIXED) {
    btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
    btsnd_hcic_pin_code_req_reply(bda, btm_cb.pin_code_len, btm_cb.pin_code);
    return;
  }
  copy_connecting_class(p);
  // The PIN was collected before the link existed. Its length moves from pin_code_len_saved to
  // pin_code_len, so it is consumed once as a prefetched PIN but stays available for a repeated
  // request.
  if (sec().pin_code_len_saved) {
    BTM_TRACE_EVENT("btm_sec_pin_code_request bonding sending reply");
    sec().pin_code_len = sec().pin_code_len_saved;
    sec().pin_code_len_saved = 0;
    btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
    btsnd_hcic_pin_code_req_reply(bda, sec().pin_code_len, sec().pin_code);
    return;
  }
  // Refused when pairing is off, when there is nobody to ask, or when a keyboard asks without this
  // side having started the bonding.
  if (sec().pairing_disabled || sec().api.p_pin_callback == nullptr ||
      (!p->is_originator && btm_sec_is_keyboard(p->dev_class))) {
    BTM_TRACE_WARNING("btm_sec_pin_code_request(): Pairing disabled:%d; PIN callback:%x, Dev Rec:%x!",
                      sec().pairing_disabled, sec().api.p_pin_callback != nullptr, 1);
    btsnd_hcic_pin_code_neg_reply(bda);
    return;
  }
  sec().pin_code_len = 0;
  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_LOCAL_PIN);
  // Records whose name is being read, together with its class, before the name request below goes
  // out.
  bdcpy(btm_cb.connecting_bda, p->bd_addr);
  std::memcpy(btm_cb.connecting_dc, p->dev_class, DEV_CLASS_LEN);
  if (!(p->sec_flags & BTM_SEC_NAME_KNOWN)) {
    if (btsnd_hcic_rmt_name_req(p->bd_addr, HCI_PAGE_SCAN_REP_R1, 0, 0)) return;  // the PIN callback waits for the name
    BTM_TRACE_ERROR("can not send rmt_name_req?? fake a name and call callback");
    p->sec_flags |= BTM_SEC_NAME_KNOWN;
    // The name request could not be sent, so no name will arrive to trigger the PIN callback. A
    // placeholder name is stored and the application is asked right away, rather than leaving the
    // pairing to time out.
    std::strncpy(p->sec_bd_name, "f0", sizeof(p->sec_bd_name));
  }
  sec().pairing_flags |= BTM_PAIR_FLAGS_PIN_REQD;
  sec().api.p_pin_callback(p->bd_addr, p->dev_class, p->sec_bd_name);
}

// Takes the application's PIN, or one saved by BTM_SecBond(). It counts only while the local PIN
// is awaited and for the pairing address. Without a link the PIN is kept and a connection started;
// with one, it goes straight to the controller.
void BTM_PINCodeReply(const BD_ADDR bd_addr, uint8_t res, uint8_t pin_len, const uint8_t* p_pin,
                      const uint32_t* trusted_mask) {
  if (sec().pairing_state != BTM_PAIR_STATE_WAIT_LOCAL_PIN) {
    BTM_TRACE_WARNING("BTM_PINCodeReply() - Wrong State: %d", sec().pairing_state);
    return;
  }
  if (!is_pairing_bda(bd_addr)) {
    BTM_TRACE_ERROR("BTM_PINCodeReply() - Wrong BD Addr");
    return;
  }
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  if (p == nullptr) {
    BTM_TRACE_ERROR("BTM_PINCodeReply() - no dev CB");
    return;
  }
  if (res != BTM_SUCCESS || p_pin == nullptr || pin_len < 1 || pin_len > BTM_MAX_PIN_LEN) {
    // The peer is waiting for an answer, so a missing or badly sized PIN is turned into a negative
    // reply, and the pairing stays open until the authentication result comes in.
    if (sec().pairing_flags & BTM_PAIR_FLAGS_PEER_STARTED_DD) {
      btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
      btm_cb.acl_disc_reason = HCI_ERR_HOST_REJECT_SECURITY;
      btsnd_hcic_pin_code_neg_reply(bd_addr);
    } else {
      p->security_required = 0;
      btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    }
    return;
  }
  if (trusted_mask) std::memcpy(p->trusted_mask, trusted_mask, sizeof(p->trusted_mask));
  p->sec_flags |= BTM_SEC_LINK_KEY_AUTHED;

  // Sends the PIN without storing it or its length, so a repeated request from such a car kit gets
  // a negative reply.
  if (btm_sec_carkit_prefix(bd_addr)) {
    btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
    btm_cb.acl_disc_reason = HCI_SEC_SUCCESS;
    btsnd_hcic_pin_code_req_reply(bd_addr, pin_len, p_pin);
    return;
  }

  if ((sec().pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD) && p->hci_handle == BTM_SEC_INVALID_HANDLE &&
      !sec().security_mode_changed) {
    // The PIN was given before the link exists: keep it and connect.
    if (p_pin != sec().pin_code) std::memcpy(sec().pin_code, p_pin, pin_len);
    sec().pin_code_len_saved = pin_len;
    // With authentication enabled the controller asks for the PIN during connection setup. The
    // flag has a second use: it makes the condition above false, so a later reply in the same
    // pairing goes to the controller instead of connecting again.
    sec().security_mode_changed = TRUE;
    btsnd_hcic_write_auth_enable(1);
    btm_cb.acl_disc_reason = 0xFF;
    // A connection is already expected, either after a rejected incoming one or because one is
    // pending, so a second one is not started. In both cases the kept PIN answers the coming
    // request.
    if (sec().pairing_flags & BTM_PAIR_FLAGS_REJECTED_CONNECT) {
      BTM_TRACE_EVENT("BTM_PINCodeReply(): waiting HCI_Connection_Complete after rejected incoming connection");
      btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_PIN_REQ);
    } else if (p->sm4 & BTM_SM4_CONN_PEND) {
      BTM_TRACE_EVENT("BTM_PINCodeReply(): link is connecting so wait pin code request from peer");
      btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_PIN_REQ);
    } else if (btm_sec_dd_create_conn(p) != BTM_CMD_STARTED) {
      btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
      p->sec_flags &= static_cast<uint8_t>(~BTM_SEC_LINK_KEY_AUTHED);
      btm_sec_report_auth(bd_addr, p, HCI_ERR_AUTH_FAILURE);
    }
    return;
  }

  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
  btm_cb.acl_disc_reason = HCI_SEC_SUCCESS;
  sec().pin_code_len = pin_len;
  // The PIN is kept for a repeated request. The pointer test avoids copying the buffer onto
  // itself, which memcpy does not allow.
  if (sec().pin_code_len_saved == 0 && p_pin != sec().pin_code) std::memcpy(sec().pin_code, p_pin, pin_len);
  btsnd_hcic_pin_code_req_reply(bd_addr, pin_len, p_pin);
}

// ---------------------------------------------------------------------------
// Pairing timer.

namespace {
// Runs when a step takes longer than its guard time, and acts by state. The address is copied
// first because the change to idle overwrites it, and both the reply and the report need it.
void pairing_timeout(timer_list_ent*) {
  tBTM_SEC_DEV_REC* p = btm_find_dev(sec().pairing_bda);
  BD_ADDR bda;
  bdcpy(bda, sec().pairing_bda);
  switch (sec().pairing_state) {
    case BTM_PAIR_STATE_WAIT_PIN_REQ:
      if (sec().pairing_flags & BTM_PAIR_FLAGS_DISC_WHEN_DONE) {
        if (p) p->security_required = 0;
        btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
        if (sec().api.p_bond_cancel_cmpl_callback) sec().api.p_bond_cancel_cmpl_callback(BTM_SUCCESS);
      }
      break;
    case BTM_PAIR_STATE_WAIT_LOCAL_PIN:
      btsnd_hcic_pin_code_neg_reply(bda);
      btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
      btm_sec_report_auth(bda, p, BTM_DEVICE_TIMEOUT);
      break;
    // Here and for passkey entry only the refusal is sent. The state is left alone, and
    // btm_sec_auth_complete() takes it to idle when the result arrives.
    case BTM_PAIR_STATE_WAIT_NUMERIC_CONFIRM:
      btsnd_hcic_user_conf_reply(bda, FALSE);
      break;
    case BTM_PAIR_STATE_KEY_ENTRY:
      btsnd_hcic_user_passkey_neg_reply(bda);
      break;
    case BTM_PAIR_STATE_WAIT_DISCONNECT:
      if (p) {
        btm_sec_send_hci_disconnect(p, HCI_ERR_AUTH_FAILURE);
        btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
      } else {
        BTM_TRACE_WARNING("btm_sec_pairing_timeout() BTM_PAIR_STATE_WAIT_DISCONNECT unknown BDA: %08x%04x",
                          (bda[0] << 24) + (bda[1] << 16) + (bda[2] << 8) + bda[3], (bda[4] << 8) + bda[5]);
      }
      break;
    default:
      BTM_TRACE_WARNING("btm_sec_pairing_timeout() not processed state: %s",
                        btm_pair_state_descr(sec().pairing_state));
      btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
      break;
  }
}
}  // namespace

// ---------------------------------------------------------------------------
// Link keys.

void btm_sec_link_key_request(const BD_ADDR bda) {
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(bda);
  if (p->sec_flags & BTM_SEC_LINK_KEY_KNOWN) {
    btsnd_hcic_link_key_req_reply(bda, p->link_key);
    return;
  }
  l2c_pin_code_request(bda);
  if (pairing() && is_pairing_bda(bda)) {
    btsnd_hcic_link_key_neg_reply(bda);  // a new key must be made
    return;
  }
  if (sec().api.p_link_key_req_callback && sec().api.p_link_key_req_callback(bda, p->link_key) == BTM_SUCCESS) {
    btsnd_hcic_link_key_req_reply(bda, p->link_key);
    return;
  }
  // The application was handed the record's key buffer and may have written to it before
  // declining, so it is cleared.
  std::memset(p->link_key, 0, LINK_KEY_LEN);
  btsnd_hcic_link_key_neg_reply(bda);
}

// Stores the new key and decides when to report it. A peer with a known name, or a peripheral, is
// reported at once; for others the key is held until the name is known.
void btm_sec_link_key_notification(const BD_ADDR bda, const LINK_KEY link_key, uint8_t key_type) {
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(bda);
  btm_restore_mode();
  p->sec_flags |= BTM_SEC_LINK_KEY_KNOWN;
  if (btm_cb.devcb.local_version.hci_version == 0) p->link_key_type = BTM_LKEY_TYPE_IGNORE;
  if (key_type != BTM_LKEY_TYPE_CHANGED_COMB) p->link_key_type = key_type;  // a changed key keeps its type
  std::memcpy(p->link_key, link_key, LINK_KEY_LEN);
  BTM_TRACE_EVENT("btm_sec_link_key_notification()  BDA: %02x%02x%02x%02x%02x%02x, TYPE: %d", bda[0], bda[1], bda[2],
                  bda[3], bda[4], bda[5], key_type);

  if (pairing() && is_pairing_bda(bda)) {
    // A pairing started by the peer is finished once the key is there. One started here stays
    // open, because btm_sec_auth_complete() still needs its flags to close it.
    if (!(sec().pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD)) btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
  }
  if ((p->sec_flags & BTM_SEC_NAME_KNOWN) || cod_major(p->dev_class) == BTM_COD_MAJOR_PERIPHERAL) {
    // With BTM_SEC_OUT_AUTHENTICATE set, as BTM_SecBond() does, the success is left to
    // btm_sec_auth_complete(), so the application is not told twice.
    if (!(p->security_required & BTM_SEC_OUT_AUTHENTICATE)) btm_sec_report_auth(bda, p, HCI_SEC_SUCCESS);
    btm_sec_report_held_key(p);
    return;
  }
  BTM_TRACE_EVENT("btm_sec_link_key_notification()  Delayed BDA: %08x%04x Type:%d",
                  (bda[0] << 24) + (bda[1] << 16) + (bda[2] << 8) + bda[3], (bda[4] << 8) + bda[5], key_type);
  p->link_key_not_sent = TRUE;
  if (sec().pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD) btsnd_hcic_rmt_name_req(bda, HCI_PAGE_SCAN_REP_R1, 0, 0);
}

// ---------------------------------------------------------------------------
// Secure simple pairing.

void btm_io_capabilities_req(const uint8_t* p_evt, uint16_t len) {
  zml::ByteReader r(p_evt, len);
  BD_ADDR bda;
  r.bytes_reversed(bda, BD_ADDR_LEN);
  if (!r.ok()) {
    BTM_TRACE_ERROR("btm_io_capabilities_req: short event (%u bytes)", len);
    return;
  }
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(bda);
  p->sm4 |= BTM_SM4_TRUE;

  uint8_t err = 0;
  uint8_t auth_req = BTM_AUTH_SP_NO;
  BOOLEAN is_orig = TRUE;
  switch (sec().pairing_state) {
    case BTM_PAIR_STATE_IDLE:
      break;
    // btm_io_capabilities_rsp() came first, so the peer is the initiator. If it asked for
    // dedicated bonding, that sets the starting requirement.
    case BTM_PAIR_STATE_INCOMING_SSP:
      is_orig = FALSE;
      if (sec().pairing_flags & BTM_PAIR_FLAGS_PEER_STARTED_DD) auth_req = BTM_AUTH_AP_YES;
      break;
    case BTM_PAIR_STATE_WAIT_PIN_REQ:
      if (is_pairing_bda(bda))
        auth_req = BTM_AUTH_AP_YES;
      else
        err = HCI_ERR_HOST_BUSY_PAIRING;
      break;
    default:
      err = HCI_ERR_HOST_BUSY_PAIRING;
      break;
  }
  // Checked last so that it replaces a busy error: with pairing off, the peer is told that pairing
  // is not allowed, whatever the state was.
  if (sec().pairing_disabled) err = HCI_ERR_PAIRING_NOT_ALLOWED;
  if (err) {
    BTM_TRACE_EVENT("btm_io_capabilities_req: refused 0x%02x in state %s", err,
                    btm_pair_state_descr(sec().pairing_state));
    btsnd_hcic_io_cap_req_neg_reply(bda, err);
    return;
  }

  const tBTM_SEC_SERV_REC* s = p->p_cur_service;
  // As initiator, a peer that already asked for general bonding with protection decides first.
  // Otherwise the service being accessed decides, but not during a bonding started here, which
  // keeps the value chosen from the state.
  if (is_orig) {
    if (p->rmt_auth_req == BTM_AUTH_SPGB_YES)
      auth_req = BTM_AUTH_SPGB_YES;
    else if (!(sec().pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD) && s)
      auth_req = (s->security_flags & BTM_SEC_OUT_AUTHENTICATE) ? BTM_AUTH_SPGB_YES : BTM_AUTH_SP_NO;
  } else if (s) {
    if (s->security_flags & (BTM_SEC_IN_AUTHENTICATE | BTM_SEC_OUT_AUTHENTICATE)) auth_req = BTM_AUTH_SPGB_YES;
  } else {
    auth_req = p->rmt_auth_req == BTM_AUTH_SPGB_YES ? BTM_AUTH_SPGB_YES : BTM_AUTH_SP_NO;
  }

  l2c_pin_code_request(bda);
  bdcpy(sec().pairing_bda, bda);
  copy_connecting_class(p);
  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_LOCAL_IOCAPS);

  tBTM_SP_EVT_DATA evt{};
  bdcpy(evt.io_req.bd_addr, bda);
  evt.io_req.io_cap = btm_cb.devcb.loc_io_caps;
  evt.io_req.oob_data = 0;
  evt.io_req.auth_req = auth_req;
  evt.io_req.is_orig = is_orig;
  // An upgrade of an existing key needs protection in every case, so the application is not
  // consulted. The mark is removed so that it serves one pairing only.
  if (p->sm4 & BTM_SM4_UPGRADE) {
    p->sm4 &= static_cast<uint8_t>(~BTM_SM4_UPGRADE);
    evt.io_req.auth_req = BTM_AUTH_SPGB_YES;
  } else if (sec().api.p_sp_callback) {
    // Any result but success means no reply is sent from here, and the state stays at waiting for
    // local IO capabilities.
    if (sec().api.p_sp_callback(BTM_SP_IO_REQ_EVT, &evt) != BTM_SUCCESS) return;
  }
  // Whatever the application chose, only its protection bit survives and the bonding type becomes
  // dedicated.
  if (sec().pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD)
    evt.io_req.auth_req = static_cast<uint8_t>((evt.io_req.auth_req & BTM_AUTH_SP_YES) | BTM_AUTH_DD_BOND);
  // The final values are kept because btm_proc_sp_req_evt() later uses them to decide whether the
  // user has to compare numbers.
  sec().loc_auth_req = evt.io_req.auth_req;
  btm_cb.devcb.loc_io_caps = evt.io_req.io_cap;
  btsnd_hcic_io_cap_req_reply(bda, evt.io_req.io_cap, evt.io_req.oob_data, evt.io_req.auth_req);
}

void btm_io_capabilities_rsp(const uint8_t* p_evt, uint16_t len) {
  zml::ByteReader r(p_evt, len);
  tBTM_SP_EVT_DATA evt{};
  r.bytes_reversed(evt.io_rsp.bd_addr, BD_ADDR_LEN);
  evt.io_rsp.io_cap = r.u8();
  evt.io_rsp.oob_data = r.u8();
  evt.io_rsp.auth_req = r.u8();
  if (!r.ok()) {
    BTM_TRACE_ERROR("btm_io_capabilities_rsp: short event (%u bytes)", len);
    return;
  }
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(evt.io_rsp.bd_addr);
  // The peer's answer arriving while idle means the peer began the pairing. The address is stored
  // before the state change, and trust from earlier is cleared.
  if (!pairing()) {
    bdcpy(sec().pairing_bda, evt.io_rsp.bd_addr);
    btm_sec_change_pairing_state(BTM_PAIR_STATE_INCOMING_SSP);
    std::memset(p->trusted_mask, 0, sizeof(p->trusted_mask));
    btm_inq_stop_on_ssp();
  }
  l2c_pin_code_request(evt.io_rsp.bd_addr);
  copy_connecting_class(p);
  if (sec().pairing_state == BTM_PAIR_STATE_INCOMING_SSP && (evt.io_rsp.auth_req & BTM_AUTH_DD_BOND))
    sec().pairing_flags |= BTM_PAIR_FLAGS_PEER_STARTED_DD;
  p->rmt_io_caps = evt.io_rsp.io_cap;
  p->rmt_auth_req = evt.io_rsp.auth_req;
  if (sec().api.p_sp_callback) sec().api.p_sp_callback(BTM_SP_IO_RSP_EVT, &evt);
}

// Handles numeric comparison, passkey entry and passkey display. After the checks it moves the
// state, then calls the application. That order matters: the application may reply from inside the
// callback, and the reply functions ignore calls made in the wrong state.
void btm_proc_sp_req_evt(uint8_t event, const uint8_t* p_evt, uint16_t len) {
  zml::ByteReader r(p_evt, len);
  BD_ADDR bda;
  r.bytes_reversed(bda, BD_ADDR_LEN);
  uint32_t value = 0;
  // A passkey request carries just the address; the other two events have a 32-bit number after
  // it. Reading it unconditionally would make a valid passkey request look too short.
  if (event != BTM_SP_KEY_REQ_EVT) value = r.le32();
  if (!r.ok()) {
    BTM_TRACE_ERROR("btm_proc_sp_req_evt: short event %u (%u bytes)", event, len);
    return;
  }
  tBTM_SEC_DEV_REC* p = btm_find_dev(bda);
  if (p == nullptr || !pairing() || !is_pairing_bda(bda)) {
    btm_cb.acl_disc_reason = HCI_ERR_HOST_REJECT_SECURITY;
    if (event == BTM_SP_CFM_REQ_EVT) {
      btsnd_hcic_user_conf_reply(bda, FALSE);
    } else if (event == BTM_SP_KEY_NOTIF_EVT) {
      // A passkey notification has no reply command, so the only way to refuse it is to drop the
      // link.
      if (p && p->hci_handle != BTM_SEC_INVALID_HANDLE) btm_sec_send_hci_disconnect(p, HCI_ERR_AUTH_FAILURE);
    } else {
      btsnd_hcic_user_passkey_neg_reply(bda);
    }
    return;
  }

  tBTM_SP_EVT_DATA evt{};
  switch (event) {
    case BTM_SP_KEY_NOTIF_EVT:
      fill_peer(p, evt.key_notif.bd_addr, evt.key_notif.dev_class, evt.key_notif.bd_name);
      evt.key_notif.passkey = value;
      // The passkey is only shown to the user and needs no answer, so the next thing expected is
      // the result.
      btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
      break;
    case BTM_SP_KEY_REQ_EVT:
      fill_peer(p, evt.key_req.bd_addr, evt.key_req.dev_class, evt.key_req.bd_name);
      btm_sec_change_pairing_state(BTM_PAIR_STATE_KEY_ENTRY);
      break;
    default: {
      fill_peer(p, evt.cfm_req.bd_addr, evt.cfm_req.dev_class, evt.cfm_req.bd_name);
      btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_NUMERIC_CONFIRM);
      evt.cfm_req.num_val = value;
      const bool mitm = (p->rmt_auth_req | sec().loc_auth_req) & BTM_AUTH_SP_YES;
      // Numbers are compared only if both sides have a display with yes/no input and at least one
      // wants protection. If both have it but neither asks, just_works is TRUE.
      evt.cfm_req.just_works =
          (p->rmt_io_caps == BTM_IO_CAP_IO && btm_cb.devcb.loc_io_caps == BTM_IO_CAP_IO && mitm) ? FALSE : TRUE;
      evt.cfm_req.loc_auth_req = sec().loc_auth_req;
      evt.cfm_req.rmt_auth_req = p->rmt_auth_req;
      break;
    }
  }
  if (sec().api.p_sp_callback) {
    const uint8_t rc = sec().api.p_sp_callback(event, &evt);
    // The event holds the passkey or comparison number, so it is wiped as soon as the application
    // has seen it.
    std::memset(&evt, 0, sizeof(evt));
    if (rc == BTM_NOT_AUTHENTICATED) {
      if (event == BTM_SP_CFM_REQ_EVT) BTM_ConfirmReqReply(BTM_NOT_AUTHENTICATED, bda);
      if (event == BTM_SP_KEY_REQ_EVT) BTM_PasskeyReqReply(BTM_NOT_AUTHENTICATED, bda, 0);
    }
    return;
  }
  // With no application, a just-works request is accepted, but a real comparison is refused
  // because no one can look at the numbers. Passkey entry is refused for the same reason.
  if (event == BTM_SP_CFM_REQ_EVT) BTM_ConfirmReqReply(evt.cfm_req.just_works ? BTM_SUCCESS : BTM_ERR_PROCESSING, bda);
  if (event == BTM_SP_KEY_REQ_EVT) BTM_PasskeyReqReply(BTM_ERR_PROCESSING, bda, 0);
  std::memset(&evt, 0, sizeof(evt));
}

void BTM_ConfirmReqReply(uint8_t res, const BD_ADDR bd_addr) {
  if (sec().pairing_state != BTM_PAIR_STATE_WAIT_NUMERIC_CONFIRM || !is_pairing_bda(bd_addr)) return;
  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
  if (res == BTM_SUCCESS || res == BTM_SUCCESS_NO_SECURITY) {
    btm_cb.acl_disc_reason = HCI_SEC_SUCCESS;
    // BTM_SUCCESS_NO_SECURITY also accepts the pairing, but leaves the key unmarked as
    // authenticated.
    if (res == BTM_SUCCESS) {
      if (tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr)) p->sec_flags |= BTM_SEC_LINK_KEY_AUTHED;
    }
    btsnd_hcic_user_conf_reply(bd_addr, TRUE);
  } else {
    btm_cb.acl_disc_reason = HCI_ERR_HOST_REJECT_SECURITY;
    btsnd_hcic_user_conf_reply(bd_addr, FALSE);
  }
}

void BTM_PasskeyReqReply(uint8_t res, const BD_ADDR bd_addr, uint32_t passkey) {
  if (!pairing() || !is_pairing_bda(bd_addr)) return;
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  // While the passkey is on display the state is already waiting for the result, so a refusal here
  // is the user cancelling. The link is dropped or the bonding cancelled, and the key flags are
  // removed.
  if (sec().pairing_state == BTM_PAIR_STATE_WAIT_AUTH_COMPLETE && res != BTM_SUCCESS && p) {
    btm_cb.acl_disc_reason = HCI_ERR_HOST_REJECT_SECURITY;
    if (p->hci_handle != BTM_SEC_INVALID_HANDLE)
      btm_sec_send_hci_disconnect(p, HCI_ERR_AUTH_FAILURE);
    else
      BTM_SecBondCancel(bd_addr);
    p->sec_flags &= static_cast<uint8_t>(~(BTM_SEC_LINK_KEY_KNOWN | BTM_SEC_LINK_KEY_AUTHED));
    btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    return;
  }
  if (sec().pairing_state != BTM_PAIR_STATE_KEY_ENTRY) return;
  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
  // An accepted passkey must also be in range; one above BTM_SEC_MAX_PASSKEY is refused like a
  // user's rejection.
  if (passkey > BTM_SEC_MAX_PASSKEY || res != BTM_SUCCESS) {
    btm_cb.acl_disc_reason = HCI_ERR_HOST_REJECT_SECURITY;
    btsnd_hcic_user_passkey_neg_reply(bd_addr);
  } else {
    btm_cb.acl_disc_reason = HCI_SEC_SUCCESS;
    btsnd_hcic_user_passkey_reply(bd_addr, passkey);
  }
}

void BTM_SendKeypressNotif(const BD_ADDR bd_addr, uint8_t type) {
  if (sec().pairing_state == BTM_PAIR_STATE_KEY_ENTRY) btsnd_hcic_send_keypress_notif(bd_addr, type);
}

void btm_keypress_notif_evt(const uint8_t* p_evt, uint16_t len) {
  zml::ByteReader r(p_evt, len);
  tBTM_SP_EVT_DATA evt{};
  r.bytes_reversed(evt.key_press.bd_addr, BD_ADDR_LEN);
  evt.key_press.notif_type = r.u8();
  if (!r.ok()) {
    BTM_TRACE_ERROR("btm_keypress_notif_evt: short event (%u bytes)", len);
    return;
  }
  if (sec().api.p_sp_callback) sec().api.p_sp_callback(BTM_SP_KEYPRESS_EVT, &evt);
}

void btm_simple_pair_complete(const uint8_t* p_evt, uint16_t len) {
  zml::ByteReader r(p_evt, len);
  const uint8_t status = r.u8();
  BD_ADDR bda;
  r.bytes_reversed(bda, BD_ADDR_LEN);
  if (!r.ok()) {
    BTM_TRACE_ERROR("btm_simple_pair_complete: short event (%u bytes)", len);
    return;
  }
  tBTM_SEC_DEV_REC* p = btm_find_dev(bda);
  if (p == nullptr) {
    BTM_TRACE_ERROR("btm_simple_pair_complete() with unknown BDA: %08x%04x",
                    (bda[0] << 24) + (bda[1] << 16) + (bda[2] << 8) + bda[3], (bda[4] << 8) + bda[5]);
    return;
  }
  if (status == HCI_SEC_SUCCESS) {
    p->sec_flags |= BTM_SEC_AUTHENTICATED;
  } else if (status == HCI_ERR_PAIRING_NOT_ALLOWED) {
    btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_DISCONNECT);
    // The state change has just started the timer with 35 seconds. Starting it again with 2 gives
    // the peer a short time to disconnect before pairing_timeout() does it.
    btm_sec_start_cback_timer(&sec().pairing_tle, pairing_timeout, BTM_SEC_WAIT_DISC_TIMEOUT);
  } else if (pairing() && is_pairing_bda(bda)) {
    // The pairing has failed, so its step timer is no longer needed. A record that is
    // authenticating is left for btm_sec_auth_complete() to finish; otherwise the link is dropped
    // here.
    btu_stop_timer(&sec().pairing_tle);
    if (p->sec_state != BTM_SEC_STATE_AUTHENTICATING) btm_sec_send_hci_disconnect(p, HCI_ERR_AUTH_FAILURE);
  } else {
    btm_sec_send_hci_disconnect(p, HCI_ERR_AUTH_FAILURE);
  }
  tBTM_SP_EVT_DATA evt{};
  bdcpy(evt.complt.bd_addr, p->bd_addr);
  std::memcpy(evt.complt.dev_class, p->dev_class, DEV_CLASS_LEN);
  evt.complt.status = status == HCI_SEC_SUCCESS ? BTM_SUCCESS : BTM_ERR_PROCESSING;
  if (sec().api.p_sp_callback) sec().api.p_sp_callback(BTM_SP_COMPLT_EVT, &evt);
}

void btm_sec_rmt_host_support_feat_evt(const uint8_t* p_evt, uint16_t len) {
  zml::ByteReader r(p_evt, len);
  BD_ADDR bda;
  r.bytes_reversed(bda, BD_ADDR_LEN);
  const uint8_t features0 = r.u8();
  if (!r.ok()) {
    BTM_TRACE_ERROR("btm_sec_rmt_host_support_feat_evt: short event (%u bytes)", len);
    return;
  }
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(bda);
  // Support seen once is not taken back by this event. Otherwise bit 0 of the first feature byte
  // decides between simple pairing and legacy.
  if (p->sm4 & BTM_SM4_TRUE) return;
  p->sm4 = (features0 & 0x01) ? BTM_SM4_TRUE : BTM_SM4_KNOWN;
}

// ---------------------------------------------------------------------------
// Authentication result.

void btm_sec_auth_complete(uint16_t handle, uint8_t status) {
  if (status == HCI_ERR_LMP_ERR_TRANS_COLLISION || status == HCI_ERR_DIFF_TRANSACTION_COLLISION) {
    btm_sec_collision_retry(handle);
    return;
  }
  sec().collision_start_time = 0;
  btm_restore_mode();
  // A refusal without a handle belongs to the record that is authenticating,
  // never to the first record that has no link.
  tBTM_SEC_DEV_REC* p = handle == BTM_SEC_INVALID_HANDLE ? btm_sec_find_dev_by_sec_state(BTM_SEC_STATE_AUTHENTICATING)
                                                        : btm_find_dev_by_handle(handle);
  if (p == nullptr) return;
  const bool was_pairing = pairing();
  const uint8_t flags = sec().pairing_flags;
  // The bonding ran on a link that was up before, so the link is kept and only its post-bonding
  // timer started.
  if ((flags & BTM_PAIR_FLAGS_WE_STARTED_DD) && !(flags & BTM_PAIR_FLAGS_DISC_WHEN_DONE)) {
    p->security_required &= static_cast<uint16_t>(~BTM_SEC_OUT_AUTHENTICATE);
    l2cu_start_post_bond_timer(p->hci_handle);
  }
  const uint8_t old_sm4 = p->sm4;
  p->sm4 &= static_cast<uint8_t>(~BTM_SM4_RETRY);
  const bool dd_finished = was_pairing && (flags & BTM_PAIR_FLAGS_WE_STARTED_DD) && is_pairing_bda(p->bd_addr);
  if (was_pairing) btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);

  // Nothing on this record waits for the result. A failure that ended a pairing is still reported,
  // but no security procedure is continued.
  if (p->sec_state != BTM_SEC_STATE_AUTHENTICATING) {
    if (status != HCI_SEC_SUCCESS && was_pairing) btm_sec_report_auth(p->bd_addr, p, status);
    return;
  }
  // The controller refused the command, yet the link is already authenticated and encrypted, so
  // what was asked for holds and the result counts as success.
  if (status == HCI_ERR_SEC_COMMAND_DISALLOWED &&
      (p->sec_flags & (BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED)) == (BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED))
    status = HCI_SEC_SUCCESS;
  if (was_pairing) btm_sec_report_auth(p->bd_addr, p, status);
  p->sec_state = BTM_SEC_STATE_IDLE;

  if (dd_finished) {
    p->security_required &= static_cast<uint16_t>(~BTM_SEC_OUT_AUTHENTICATE);
    if (status != HCI_SEC_SUCCESS)
      btm_sec_send_hci_disconnect(p, HCI_ERR_PEER_USER_SEC);
    else
      l2cu_start_post_bond_timer(p->hci_handle);
    return;
  }
  if (status == HCI_SEC_SUCCESS) {
    p->sec_flags |= BTM_SEC_AUTHENTICATED;
    const uint8_t rc = btm_sec_execute_procedure(p);
    if (rc != BTM_CMD_STARTED) btm_sec_dev_rec_cback_event(p, rc);
    return;
  }
  // The peer has lost its key. The local one is forgotten and the procedure run again so that a
  // new key is made. BTM_SM4_RETRY limits this to one attempt: old_sm4 holds the bit as it was
  // before being cleared above, so a second failure in a row is passed on as an error.
  if (!(old_sm4 & BTM_SM4_RETRY) && status == HCI_ERR_KEY_MISSING && peer_ssp(p)) {
    p->sec_flags &= static_cast<uint8_t>(~BTM_SEC_LINK_KEY_KNOWN);
    p->sm4 |= BTM_SM4_RETRY;
    BTM_TRACE_DEBUG("Retry for missing key sm4:x%x sec_flags:0x%x", p->sm4, p->sec_flags);
    const uint8_t rc = btm_sec_execute_procedure(p);
    if (rc != BTM_CMD_STARTED) btm_sec_dev_rec_cback_event(p, rc);
    return;
  }
  btm_sec_dev_rec_cback_event(p, BTM_ERR_PROCESSING);
}
