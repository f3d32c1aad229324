// Security and bonding of device management: the eight callbacks the device
// manager asks for pairing and authorization decisions, the parking of a
// request until the peer's name is read, the answers of the API, adding known
// devices with their trusted services, and the just-works override scoped to
// one peer. PINs, passkeys and link keys are handed on, never logged.
#include <cstring>

#include "app/dm/bta_dm_int.h"
#include "main/trace.h"

namespace {

// Turns pairing and authorization questions from the device manager into tBTA_DM_SEC records for
// the upper layer, and turns the upper layer's answers into BTM calls. A callback that needs a
// decision reports a record and returns "started"; the decision arrives later through a reply
// action such as bta_dm_pin_reply. A request without a peer name waits in bta_dm_cb until the name
// read calls bta_dm_pinname_cback. The same control block holds the just-works override, which is
// applied on the IO capability request and cleared when that peer's pairing ends.
constexpr uint8_t BTA_DM_SEC_DONE = 0;     // BTM_SUCCESS
constexpr uint8_t BTA_DM_SEC_STARTED = 1;  // BTM_CMD_STARTED: the answer follows
constexpr uint8_t BTA_DM_SEC_REFUSED = BTM_NOT_AUTHENTICATED;  // 11
// Both bounds are included. An id in this range that the lookup table lacks is passed up unchanged
// as the service, while bta_dm_authorize_cback refuses any other unlisted id.
constexpr uint8_t BTA_DM_BTM_SOCK_SRV_FIRST = 52;  // ids the socket module allocates
constexpr uint8_t BTA_DM_BTM_SOCK_SRV_LAST = 64;
constexpr uint8_t BTM_LKEY_TYPE_SPECIAL_FIRST = 0x80;
constexpr uint8_t BTM_LKEY_TYPE_SPECIAL_LAST = 0x81;
// The buffer built from this length has 127 bytes with its terminator and is copied whole, so the
// name fields of the PIN, confirmation and passkey records must hold at least that many.
constexpr size_t BTA_DM_PARKED_NAME_CHARS = 126;

// Every record starts zeroed so that no byte reaches the upper layer undefined.
tBTA_DM_SEC ZeroSec() {
  tBTA_DM_SEC sec;
  std::memset(&sec, 0, sizeof(sec));
  return sec;
}

bool NameEmpty(const char* name) { return name == nullptr || name[0] == '\0'; }

// Maps an upper-layer service id to BTM's numbering and sets its bit: BTM id 40 lands in word 40 /
// 32 = 1 at bit 40 % 32 = 8. An id beyond the table, or one mapped to BTM_SEC_MAX_SERVICES or
// higher, sets nothing, which keeps the write inside the mask.
void bta_dm_trusted_mask_add(uint32_t* trusted_mask, uint8_t service) {
  if (service >= BTA_DM_BTM_SRV_TBL_LEN) return;
  const uint8_t m = bta_service_id_to_btm_srv_id_lkup_tbl[service];
  if (m < BTM_SEC_MAX_SERVICES) trusted_mask[m / 32] |= 1u << (m % 32);
}

// The device's trusted mask (zeros when unknown), copied.
void bta_dm_read_trusted_mask(const BD_ADDR bd_addr, uint32_t* out) {
  // Callers get an array of their own because bta_dm_auth_reply adds a bit to it before handing it
  // back to BTM.
  std::memset(out, 0, sizeof(uint32_t) * BTM_SEC_SERVICE_ARRAY_SIZE);
  const uint32_t* p = BTM_ReadTrustedMask(bd_addr);
  if (p != nullptr) std::memcpy(out, p, sizeof(uint32_t) * BTM_SEC_SERVICE_ARRAY_SIZE);
}

// The parked request's report once its peer's name has been read.
void bta_dm_pinname_cback(void* p_data) {
  const auto* p_name = static_cast<const tBTM_REMOTE_DEV_NAME*>(p_data);
  char name[BTA_DM_PARKED_NAME_CHARS + 1] = {};
  // A failed name read still leads to a report, with an empty name, so the parked pairing request
  // reaches the user instead of waiting for good.
  if (p_name != nullptr && p_name->status == BTM_SUCCESS) {
    std::memcpy(name, p_name->remote_bd_name, strnlen(reinterpret_cast<const char*>(p_name->remote_bd_name),
                                                      BTA_DM_PARKED_NAME_CHARS));
  }
  tBTA_DM_SEC sec = ZeroSec();
  if (bta_dm_cb.pin_evt == BTA_DM_PIN_REQ_EVT) {
    bdcpy(sec.pin_req.bd_addr, bta_dm_cb.pin_bd_addr);
    std::memcpy(sec.pin_req.dev_class, bta_dm_cb.pin_dev_class, DEV_CLASS_LEN);
    std::memcpy(sec.pin_req.bd_name, name, sizeof(name));
  } else if (bta_dm_cb.pin_evt == BTA_DM_SP_CFM_REQ_EVT) {
    bdcpy(sec.cfm_req.bd_addr, bta_dm_cb.pin_bd_addr);
    std::memcpy(sec.cfm_req.dev_class, bta_dm_cb.pin_dev_class, DEV_CLASS_LEN);
    std::memcpy(sec.cfm_req.bd_name, name, sizeof(name));
    sec.cfm_req.num_val = bta_dm_cb.num_val;
    sec.cfm_req.just_works = bta_dm_cb.just_works;
    sec.cfm_req.loc_auth_req = bta_dm_cb.pin_loc_auth_req;
    sec.cfm_req.rmt_auth_req = bta_dm_cb.pin_rmt_auth_req;
  } else if (bta_dm_cb.pin_evt == BTA_DM_SP_KEY_NOTIF_EVT) {
    bdcpy(sec.key_notif.bd_addr, bta_dm_cb.pin_bd_addr);
    std::memcpy(sec.key_notif.dev_class, bta_dm_cb.pin_dev_class, DEV_CLASS_LEN);
    std::memcpy(sec.key_notif.bd_name, name, sizeof(name));
    // num_val serves both kinds of request: it holds the passkey here and the number to compare in
    // the confirmation branch.
    sec.key_notif.passkey = bta_dm_cb.num_val;
  } else {
    return;
  }
  bta_dm_sec_report(bta_dm_cb.pin_evt, &sec);
}

// Parks the request and starts the name read; true when the read started.
bool bta_dm_park_for_name(uint8_t event, const BD_ADDR bd_addr, const DEV_CLASS dev_class) {
  // The request is stored before the read starts because bta_dm_pinname_cback takes all it reports
  // from these fields. There is one slot, holding one request at a time.
  bta_dm_cb.pin_evt = event;
  bdcpy(bta_dm_cb.pin_bd_addr, bd_addr);
  std::memcpy(bta_dm_cb.pin_dev_class, dev_class, DEV_CLASS_LEN);
  // When this is false no callback is awaited, and the caller goes on to report the request at
  // once without a name.
  return BTM_ReadRemoteDeviceName(bd_addr, bta_dm_pinname_cback) == BTM_CMD_STARTED;
}

uint8_t bta_dm_authorize_cback(const BD_ADDR bd_addr, const DEV_CLASS dev_class, const char* bd_name, const char*,
                               uint8_t service_id, BOOLEAN) {
  if (bta_dm_cb.p_sec_cback == nullptr) return BTA_DM_SEC_REFUSED;
  uint8_t service = 0xFF;
  // Looks the BTM id up in reverse to find the upper layer's service id. The search starts at 1,
  // so index 0 is never a match, and 0xFF stands for "not found".
  for (uint8_t i = 1; i < BTA_DM_BTM_SRV_TBL_LEN; ++i) {
    if (bta_service_id_to_btm_srv_id_lkup_tbl[i] == service_id) {
      service = i;
      break;
    }
  }
  if (service == 0xFF) {
    if (service_id < BTA_DM_BTM_SOCK_SRV_FIRST || service_id > BTA_DM_BTM_SOCK_SRV_LAST) return BTA_DM_SEC_REFUSED;
    service = service_id;
  }
  tBTA_DM_SEC sec = ZeroSec();
  bdcpy(sec.authorize.bd_addr, bd_addr);
  bta_dm_copy_name(sec.authorize.bd_name, bd_name);
  sec.authorize.service = service;
  std::memcpy(sec.authorize.dev_class, dev_class, DEV_CLASS_LEN);
  bta_dm_sec_report(BTA_DM_AUTHORIZE_EVT, &sec);
  return BTA_DM_SEC_STARTED;
}

uint8_t bta_dm_pin_cback(const BD_ADDR bd_addr, const DEV_CLASS dev_class, const char* bd_name) {
  if (bta_dm_cb.p_sec_cback == nullptr) return BTA_DM_SEC_REFUSED;
  // The report for a nameless peer is left to the name read. Only if that read cannot start does
  // control fall through to the direct report below, where the name stays empty.
  if (NameEmpty(bd_name)) {
    if (bta_dm_park_for_name(BTA_DM_PIN_REQ_EVT, bd_addr, dev_class)) return BTA_DM_SEC_STARTED;
    APPL_TRACE_WARNING(" bta_dm_pin_cback() -> Failed to start Remote Name Request  ");
  }
  tBTA_DM_SEC sec = ZeroSec();
  bdcpy(sec.pin_req.bd_addr, bd_addr);
  bta_dm_copy_name(sec.pin_req.bd_name, bd_name);
  std::memcpy(sec.pin_req.dev_class, dev_class, DEV_CLASS_LEN);
  bta_dm_sec_report(BTA_DM_PIN_REQ_EVT, &sec);
  return BTA_DM_SEC_STARTED;
}

uint8_t bta_dm_new_link_key_cback(const BD_ADDR bd_addr, const DEV_CLASS, const char* bd_name, const LINK_KEY key,
                                  uint8_t key_type) {
  tBTA_DM_SEC sec = ZeroSec();
  // Key types 0x80 and 0x81 go up as a special key and do not count as a finished pairing: no
  // completion is reported and the override stays set.
  if (key_type >= BTM_LKEY_TYPE_SPECIAL_FIRST && key_type <= BTM_LKEY_TYPE_SPECIAL_LAST) {
    bdcpy(sec.special_key.bd_addr, bd_addr);
    // The device manager's key record holds 16 bytes; the rest stays zero.
    std::memcpy(sec.special_key.key, key, LINK_KEY_LEN);
    bta_dm_sec_report(BTA_DM_SPECIAL_KEY_EVT, &sec);
  } else {
    bdcpy(sec.auth_cmpl.bd_addr, bd_addr);
    bta_dm_copy_name(sec.auth_cmpl.bd_name, bd_name);
    sec.auth_cmpl.key_present = 1;
    std::memcpy(sec.auth_cmpl.key, key, LINK_KEY_LEN);
    sec.auth_cmpl.key_type = key_type;
    sec.auth_cmpl.success = 1;
    // A new ordinary key means this peer's pairing succeeded, so the override ends here, before
    // the upper layer hears of it.
    bta_dm_sec_clear_override_for(bd_addr);
    bta_dm_sec_report(BTA_DM_AUTH_CMPL_EVT, &sec);
  }
  return BTA_DM_SEC_STARTED;
}

// The upper layer keeps the keys and gave them through BTA_DmAddDevice.
uint8_t bta_dm_link_key_request_cback(const BD_ADDR, LINK_KEY) { return BTA_DM_SEC_REFUSED; }

uint8_t bta_dm_authentication_complete_cback(const BD_ADDR bd_addr, const DEV_CLASS, const char* bd_name,
                                             int result) {
  APPL_TRACE_DEBUG("bta_dm_authentication_complete_cback() %d", result);
  bta_dm_sec_clear_override_for(bd_addr);
  // Only failures are reported from here. A successful pairing that produced a key has its
  // completion record from bta_dm_new_link_key_cback, and a second one would announce it twice.
  if (result != 0) {
    tBTA_DM_SEC sec = ZeroSec();
    bdcpy(sec.auth_cmpl.bd_addr, bd_addr);
    bta_dm_copy_name(sec.auth_cmpl.bd_name, bd_name);
    sec.auth_cmpl.success = 0;
    sec.auth_cmpl.fail_reason = static_cast<uint8_t>(result);
    bta_dm_sec_report(BTA_DM_AUTH_CMPL_EVT, &sec);
  }
  return BTA_DM_SEC_DONE;
}

void bta_dm_bond_cancel_complete_cback(uint8_t result) {
  tBTA_DM_SEC sec = ZeroSec();
  // The upper layer sees just 0 for a cancelled bond and 1 for anything else; the BTM code itself
  // is not passed on.
  sec.bond_cancel_cmpl.result = result == BTM_SUCCESS ? 0 : 1;
  bta_dm_sec_report(BTA_DM_BOND_CANCEL_CMPL_EVT, &sec);
}

// Handles the secure simple pairing events. The IO capability request is answered in place through
// p_data and returns "done"; confirmation requests and passkey notifications are reported upwards
// and return "started". Without an upper-layer callback every event is refused, as there is nobody
// to decide.
uint8_t bta_dm_sp_cback(uint8_t event, tBTM_SP_EVT_DATA* p_data) {
  APPL_TRACE_EVENT("bta_dm_sp_cback: %d", event);
  if (bta_dm_cb.p_sec_cback == nullptr) return BTA_DM_SEC_REFUSED;
  uint8_t status = BTA_DM_SEC_STARTED;
  tBTA_DM_SEC sec = ZeroSec();
  switch (event) {
    case BTM_SP_IO_REQ_EVT: {
      tBTM_SP_IO_REQ& r = p_data->io_req;
      bta_dm_co_io_req(r.bd_addr, &r.io_cap, &r.oob_data, &r.auth_req, r.is_orig);
      // The override applies to the one peer it was set for.
      if (bta_dm_cb.just_works_override && bdcmp(r.bd_addr, bta_dm_cb.just_works_bd_addr) == 0) {
        APPL_TRACE_DEBUG("Overriding auth_req:%d => %d", r.auth_req, BTM_AUTH_SP_NO);
        r.auth_req = BTM_AUTH_SP_NO;
      }
      APPL_TRACE_EVENT("io mitm: %d oob_data:%d", r.auth_req, r.oob_data);
      status = BTA_DM_SEC_DONE;
      break;
    }
    case BTM_SP_IO_RSP_EVT:
      bta_dm_co_io_rsp(p_data->io_rsp.bd_addr, p_data->io_rsp.io_cap, p_data->io_rsp.oob_data,
                       p_data->io_rsp.auth_req);
      break;
    case BTM_SP_CFM_REQ_EVT:
    case BTM_SP_KEY_NOTIF_EVT: {
      const bool cfm = event == BTM_SP_CFM_REQ_EVT;
      const uint8_t* bd_addr = cfm ? p_data->cfm_req.bd_addr : p_data->key_notif.bd_addr;
      const uint8_t* dev_class = cfm ? p_data->cfm_req.dev_class : p_data->key_notif.dev_class;
      const char* bd_name = cfm ? p_data->cfm_req.bd_name : p_data->key_notif.bd_name;
      const uint8_t up_evt = cfm ? BTA_DM_SP_CFM_REQ_EVT : BTA_DM_SP_KEY_NOTIF_EVT;
      if (cfm) {
        // These values go into the control block before the name is checked, since a parked
        // request is later reported from there and p_data is not kept.
        bta_dm_cb.just_works = p_data->cfm_req.just_works;
        bta_dm_cb.num_val = p_data->cfm_req.num_val;
        bta_dm_cb.pin_loc_auth_req = p_data->cfm_req.loc_auth_req;
        bta_dm_cb.pin_rmt_auth_req = p_data->cfm_req.rmt_auth_req;
        APPL_TRACE_WARNING(" bta_dm_sp_cback() loc_auth_req = 0x%x rmt_auth_req 0x%x ", p_data->cfm_req.loc_auth_req,
                           p_data->cfm_req.rmt_auth_req);
      } else {
        bta_dm_cb.num_val = p_data->key_notif.passkey;
        // A passkey notification has none of these values, so they are zeroed to keep those of an
        // earlier confirmation request from lingering.
        bta_dm_cb.just_works = 0;
        bta_dm_cb.pin_loc_auth_req = 0;
        bta_dm_cb.pin_rmt_auth_req = 0;
      }
      if (NameEmpty(bd_name)) {
        // Leaving the switch here returns "started" while the report waits for the name.
        if (bta_dm_park_for_name(up_evt, bd_addr, dev_class)) break;
        APPL_TRACE_WARNING(" bta_dm_sp_cback() -> Failed to start Remote Name Request  ");
      }
      if (cfm) {
        bdcpy(sec.cfm_req.bd_addr, bd_addr);
        std::memcpy(sec.cfm_req.dev_class, dev_class, DEV_CLASS_LEN);
        bta_dm_copy_name(sec.cfm_req.bd_name, bd_name);
        sec.cfm_req.num_val = bta_dm_cb.num_val;
        sec.cfm_req.just_works = bta_dm_cb.just_works;
        sec.cfm_req.loc_auth_req = bta_dm_cb.pin_loc_auth_req;
        sec.cfm_req.rmt_auth_req = bta_dm_cb.pin_rmt_auth_req;
      } else {
        bdcpy(sec.key_notif.bd_addr, bd_addr);
        std::memcpy(sec.key_notif.dev_class, dev_class, DEV_CLASS_LEN);
        bta_dm_copy_name(sec.key_notif.bd_name, bd_name);
        sec.key_notif.passkey = bta_dm_cb.num_val;
      }
      bta_dm_sec_report(up_evt, &sec);
      break;
    }
    case BTM_SP_KEYPRESS_EVT:
      bdcpy(sec.key_press.bd_addr, p_data->key_press.bd_addr);
      sec.key_press.notif_type = p_data->key_press.notif_type;
      bta_dm_sec_report(BTA_DM_SP_KEYPRESS_EVT, &sec);
      break;
    case BTM_SP_COMPLT_EVT:
      bta_dm_sec_clear_override_for(p_data->complt.bd_addr);
      break;
    case BTM_SP_UPGRADE_EVT:
      bta_dm_co_lk_upgrade(p_data->upgrade.bd_addr, &p_data->upgrade.upgrade);
      break;
    default:
      status = BTA_DM_SEC_REFUSED;
      break;
  }
  APPL_TRACE_EVENT("dm status: %d", status);
  return status;
}

}  // namespace

// The entries are matched to the fields of tBTM_APPL_INFO by position, so their order must follow
// that structure. The null entry leaves the abort callback unset.
const tBTM_APPL_INFO bta_security = {
    bta_dm_authorize_cback,
    bta_dm_pin_cback,
    bta_dm_new_link_key_cback,
    bta_dm_link_key_request_cback,
    bta_dm_authentication_complete_cback,
    nullptr,  // abort
    bta_dm_bond_cancel_complete_cback,
    bta_dm_sp_cback,
};

void bta_dm_set_just_works(const BD_ADDR peer_addr) {
  APPL_TRACE_DEBUG("bta_dm_set_just_works()");
  if (peer_addr == nullptr) return;
  // One peer can hold the override at a time; a call for another peer moves it there. A null
  // address is ignored and leaves the present override alone.
  bta_dm_cb.just_works_override = 1;
  bdcpy(bta_dm_cb.just_works_bd_addr, peer_addr);
}

void bta_dm_reset_just_works() {
  APPL_TRACE_DEBUG("bta_dm_reset_just_works()");
  bta_dm_cb.just_works_override = 0;
  std::memset(bta_dm_cb.just_works_bd_addr, 0, BD_ADDR_LEN);
}

// The pairing with the override's peer ended (complete, failed, link gone).
void bta_dm_sec_clear_override_for(const BD_ADDR peer_addr) {
  // The address is compared so that a pairing ending with some other device does not take the
  // override away from the peer still being paired.
  if (bta_dm_cb.just_works_override && peer_addr != nullptr &&
      bdcmp(peer_addr, bta_dm_cb.just_works_bd_addr) == 0) {
    bta_dm_reset_just_works();
  }
}

// ---------------------------------------------------------------- API actions

void bta_dm_add_device(tBTA_DM_MSG* p_data) {
  const tBTA_DM_API_ADD_DEVICE& m = p_data->add_dev;
  uint32_t trusted_mask[BTM_SEC_SERVICE_ARRAY_SIZE] = {};
  if (m.is_trusted) {
    for (uint8_t n = 0; n < BTA_DM_BTM_SRV_TBL_LEN; ++n) {
      // Bit n of tm stands for upper-layer service n: a tm of 0x6 trusts services 1 and 2. An
      // untrusted device gets an all-zero mask whatever tm holds.
      if (m.tm & (1u << n)) bta_dm_trusted_mask_add(trusted_mask, n);
    }
  }
  // Class and key are passed as null unless their flags say they are known, so unset message bytes
  // are not taken for real values.
  if (!BTM_SecAddDevice(m.bd_addr, m.dc_known ? m.dc : nullptr, nullptr, nullptr, trusted_mask,
                        m.link_key_known ? m.link_key : nullptr, m.key_type, m.io_cap)) {
    APPL_TRACE_ERROR("BTA_DM: Error adding device %08x%04x",
                     (m.bd_addr[0] << 24) + (m.bd_addr[1] << 16) + (m.bd_addr[2] << 8) + m.bd_addr[3],
                     (m.bd_addr[4] << 8) + m.bd_addr[5]);
  }
}

void bta_dm_bond(tBTA_DM_MSG* p_data) {
  const uint8_t* bd_addr = p_data->bond.bd_addr;
  const uint32_t no_trust[BTM_SEC_SERVICE_ARRAY_SIZE] = {};
  const uint8_t status = BTM_SecBond(bd_addr, 0, nullptr, no_trust);
  // A started bond is reported later by the pairing callbacks. Any other status means none is
  // under way, so the result is reported here.
  if (status == BTM_CMD_STARTED || bta_dm_cb.p_sec_cback == nullptr) return;
  tBTA_DM_SEC sec = ZeroSec();
  bdcpy(sec.auth_cmpl.bd_addr, bd_addr);
  bta_dm_copy_name(sec.auth_cmpl.bd_name, BTM_SecReadDevName(bd_addr));
  sec.auth_cmpl.success = status == BTM_SUCCESS ? 1 : 0;
  sec.auth_cmpl.fail_reason = 1;
  bta_dm_sec_report(BTA_DM_AUTH_CMPL_EVT, &sec);
}

void bta_dm_bond_cancel(tBTA_DM_MSG* p_data) {
  APPL_TRACE_EVENT(" bta_dm_bond_cancel ");
  const uint8_t status = BTM_SecBondCancel(p_data->bond.bd_addr);
  // Only a refused cancel is reported at this point. After a started one the outcome comes through
  // bta_dm_bond_cancel_complete_cback.
  if (status != BTM_SUCCESS && status != BTM_CMD_STARTED) {
    tBTA_DM_SEC sec = ZeroSec();
    sec.bond_cancel_cmpl.result = 1;
    bta_dm_sec_report(BTA_DM_BOND_CANCEL_CMPL_EVT, &sec);
  }
}

void bta_dm_pin_reply(tBTA_DM_MSG* p_data) {
  const tBTA_DM_API_PIN_REPLY& m = p_data->pin_reply;
  uint32_t trusted_mask[BTM_SEC_SERVICE_ARRAY_SIZE];
  bta_dm_read_trusted_mask(m.bd_addr, trusted_mask);
  if (m.accept) {
    // The length is capped at the size of the message's PIN array, so BTM is never told to read
    // past it.
    const uint8_t len = m.pin_len <= sizeof(m.p_pin) ? m.pin_len : sizeof(m.p_pin);
    BTM_PINCodeReply(m.bd_addr, BTM_SUCCESS, len, m.p_pin, trusted_mask);
  } else {
    BTM_PINCodeReply(m.bd_addr, BTA_DM_SEC_REFUSED, 0, nullptr, trusted_mask);
  }
}

void bta_dm_auth_reply(tBTA_DM_MSG* p_data) {
  const tBTA_DM_API_AUTH_REPLY& m = p_data->auth_reply;
  uint32_t trusted_mask[BTM_SEC_SERVICE_ARRAY_SIZE];
  bta_dm_read_trusted_mask(m.bd_addr, trusted_mask);
  uint8_t res = BTA_DM_SEC_REFUSED;
  // A permanent grant adds the service to the trusted mask; a temporary one allows this access but
  // hands the mask back as it was. Any other response is a refusal.
  if (m.response == BTA_DM_AUTH_PERM) {
    bta_dm_trusted_mask_add(trusted_mask, m.service);
    res = BTM_SUCCESS;
  } else if (m.response == BTA_DM_AUTH_TEMP) {
    res = BTM_SUCCESS;
  }
  BTM_DeviceAuthorized(m.bd_addr, res, trusted_mask);
}

void bta_dm_confirm(tBTA_DM_MSG* p_data) {
  // Only the exact value 1 confirms; any other value, even a nonzero one, rejects the pairing.
  BTM_ConfirmReqReply(p_data->confirm.accept == 1 ? BTM_SUCCESS : BTA_DM_SEC_REFUSED, p_data->confirm.bd_addr);
}

void bta_dm_passkey_cancel(tBTA_DM_MSG* p_data) {
  // Cancelling is a refused passkey reply, so the passkey argument is a mere 0. The peer address
  // is read through the bond member of the message union.
  BTM_PasskeyReqReply(BTA_DM_SEC_REFUSED, p_data->bond.bd_addr, 0);
}
