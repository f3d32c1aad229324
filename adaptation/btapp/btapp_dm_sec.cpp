// Device-manager adapter: start-up, the security callback of the application
// layer (stack task), the relay of callback records to the APPL task, the
// APPL-task handler of the security events, the bonding and security methods
// and the simple-pairing call-outs.
#include <cstdio>
#include <cstring>

#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/btapp_dm_cmd.h"
#include "adaptation/btapp/btapp_dm_dtun.h"
#include "adaptation/btapp/btapp_dm_int.h"
#include "adaptation/btapp/btapp_hh.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "app/dm/bta_dm_api.h"
#include "kernel/gki.h"
#include "main/ksv_appl_cfg.h"
#include "main/ksv_main.h"
#include "main/trace.h"
#include "main/zml_cfg.h"
#include "platform/log.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_inq.h"
#include "stack/btm/btm_sec.h"
#include "stack/btu/btu.h"
#include "stack/l2cap/l2c_api.h"
#include "transport/hcilp.h"
#include "transport/hcisu.h"

namespace {

constexpr const char* TAG = "ZML-BTAPP_DM";
using Lock = std::lock_guard<std::recursive_mutex>;

// Class codes of the framework's bonding methods that change how a bond is
// made and removed (major class peripheral, Assigned Numbers, Baseband).
constexpr uint16_t kClassPointing = 0x0580, kClassKeyboard = 0x0540, kClassKeyboardPointing = 0x05C0;

bool same(const BD_ADDR a, const BD_ADDR b) { return std::memcmp(a, b, BD_ADDR_LEN) == 0; }

// Gives btm_remove_acl the plain byte-pointer form that btapp_dm_in_btu takes, so
// btapp_dm_DiscRmtDev can post it to the stack task.
void remove_acl(const uint8_t* a) { btm_remove_acl(a); }
// The argument is unused. When the timer expires it runs btapp_dm_ssp_cfm_req, which btapp_dm_init
// registered for this entry.
void start_cfm_timer(const uint8_t*) { btu_start_timer(&btapp_dm_cb.cfm_timer, TLE_TYPE_BTAPP_SSP, 1); }

// Puts back the pairable mode kept in btapp_dm_cb after create_bonding_in_btu has opened it for a
// bond. The end of an authentication and the refusal of a PIN both come here, so a bond does not
// leave the adapter more open than it was set.
void restore_pairable_in_btu() {
  const uint8_t m[2] = {btapp_dm_cb.allow_pairing, btapp_dm_cb.connect_only_paired};
  BTM_SetPairableMode(m[0], m[1]);
}

// Built-in key reported for a pointing device "bonded" without pairing; a
// setting with the same default value.
void mouse_link_key(uint8_t* key) {
  char value[ZML_CFG_PROP_VALUE_MAX];
  property_get("service.tzel.bt.hid_mouse_link_key", value, "9035718264093517");
  // Clearing first pads a short setting with zeros. A value of 10 characters fills key[0] to
  // key[9] and leaves the rest 0, while a longer one is cut at LINK_KEY_LEN. No terminator is
  // copied.
  std::memset(key, 0, LINK_KEY_LEN);
  std::memcpy(key, value, std::min<size_t>(std::strlen(value), LINK_KEY_LEN));
}

// Ends the bonding of a pointing device, for which no pairing is run. The result of the name read
// stands in for the authentication result: a failed read is reported as status 4 without a key, a
// good one as success with the key from mouse_link_key.
void create_bonding_name_cback(void* p) {
  const auto* r = static_cast<const tBTM_REMOTE_DEV_NAME*>(p);
  BD_ADDR peer;
  {
    Lock lock(btapp_dm_mutex);
    // The address comes from bond_bda, stored by btapp_dm_CreateBonding. It is copied under the
    // lock so that the signals below go out without holding it.
    std::memcpy(peer, btapp_dm_cb.bond_bda, BD_ADDR_LEN);
  }
  if (r->status != 0) {
    APPL_TRACE_WARNING("%s: %s: status = %d", "btapp_Fake_AuthFailure", "btapp_dm_CreateBonding_ResolveNameCback",
                r->status);
    btapp_dm_send_auth_comp(4, 0, 0, peer, nullptr);
    return;
  }
  if (r->length != 0) {
    // One byte more than BD_NAME_LEN and zero-filled, so the name stays terminated even when the
    // peer's name uses the full length.
    char name[BD_NAME_LEN + 1] = {};
    std::memcpy(name, r->remote_bd_name, std::min<size_t>(r->length, BD_NAME_LEN));
    btapp_dm_send_rmt_name(peer, name, 0);
  }
  uint8_t key[LINK_KEY_LEN];
  mouse_link_key(key);
  btapp_dm_send_auth_comp(0, 1, 0, peer, key);
}

// Second half of btapp_dm_CreateBonding, run in the stack task. The argument is 8 bytes: the
// address, then the class with its low byte first, so 0x80 0x05 reads as 0x0580.
void create_bonding_in_btu(const uint8_t* a) {
  BD_ADDR bda;
  std::memcpy(bda, a, BD_ADDR_LEN);
  const uint16_t cls = static_cast<uint16_t>(a[6] | a[7] << 8);
  if (cls == 0x0580) {
    APPL_TRACE_EVENT("%s: CreateBonding() for HID Mouse...", "btapp_dm_CreateBonding");
    // Reading the name takes the place of pairing here. btapp_dm_CreateBonding left
    // bonding_in_progress alone for this class, as no authentication event will follow to clear
    // it.
    const uint8_t st = BTM_ReadRemoteDeviceName(bda, create_bonding_name_cback);
    if (st != BTM_CMD_STARTED) __android_log_print(ANDROID_LOG_ERROR, TAG, "%s: status = %d", "btapp_dm_CreateBonding", st);
    return;
  }
  APPL_TRACE_DEBUG("%s: Check if device is already connected...", "btapp_dm_CreateBonding");
  if (BTM_IsAclConnectionUp(bda)) {
    APPL_TRACE_DEBUG("%s: ACL connection is Up - remove before Bonding with device", "btapp_dm_CreateBonding");
    APPL_TRACE_WARNING("%s: %s: Device is currently connected - Pairing Not ALLOWED", "btapp_Fake_AuthFailure",
                "btapp_dm_CreateBonding");
    {
      Lock lock(btapp_dm_mutex);
      // No bond is started on this path, so no BTA_DM_AUTH_CMPL_EVT would come to clear the flag.
      // Left set, it would make a later successful authentication look like part of this bonding.
      // The status 24 sent below is 0x18, the HCI code for pairing not allowed.
      btapp_dm_cb.bonding_in_progress = 0;
    }
    btapp_dm_send_auth_comp(24, 0, 0, bda, nullptr);
    return;
  }
  APPL_TRACE_DEBUG("%s: No connection with device - continue bonding", "btapp_dm_CreateBonding");
  // Opens the adapter for pairing before the bond is started. The configured mode comes back
  // through restore_pairable_in_btu once the authentication ends.
  BTM_SetPairableMode(TRUE, TRUE);
  BTA_DmBond(bda);
}

// Removes a bond in one or two steps. If BTA_DmRemoveDevice answers 0, the device record is
// deleted at once. Otherwise the link is closed first, and the BTA_DM_LINK_DOWN_EVT case of
// btui_security_cback finishes the removal.
void remove_bonding_in_btu(const uint8_t* a) {
  BD_ADDR bda;
  std::memcpy(bda, a, BD_ADDR_LEN);
  if (BTA_DmRemoveDevice(bda) != 0) {
    APPL_TRACE_DEBUG("RemoveBonding: connection still active. Closing connection first.");
    {
      Lock lock(btapp_dm_mutex);
      // The flag and the address must be in place before the link is closed, because the link-down
      // event looks for them to know that a removal is waiting.
      btapp_dm_remove_bonding_pending = true;
      std::memcpy(btapp_dm_remove_bonding_pending_bda, bda, BD_ADDR_LEN);
    }
    btm_remove_acl(bda);
    return;
  }
  APPL_TRACE_DEBUG("Removing bonding...");
  Lock lock(btapp_dm_mutex);
  btui_delete_device(bda);
}

// A request that only the framework can answer (a PIN, a confirmation, an
// authorization) and that could not be handed to it, because no client
// holds the tunnel, is refused at once: the stack tells the peer no instead
// of leaving it waiting for an answer that cannot come. Said once, for this
// request.
void log_undelivered(const char* what, const BD_ADDR bda) {
  __android_log_print(ANDROID_LOG_WARN, TAG, "%s from %02x:%02x:%02x:%02x:%02x:%02x refused: no framework client", what,
                      bda[0], bda[1], bda[2], bda[3], bda[4], bda[5]);
}

// Link-down signal one second after a refused PIN.
timer_list_ent pin_neg_tle;
// The timer callback is given no address, so the peer is kept here. pin_neg_in_btu writes it
// before it starts the timer.
BD_ADDR pin_neg_bda;
void pin_neg_link_down(timer_list_ent*) { btapp_dm_send_link_down(pin_neg_bda, 5); }
void pin_neg_in_btu(const uint8_t* a) {
  restore_pairable_in_btu();
  BD_ADDR bda;
  std::memcpy(bda, a, BD_ADDR_LEN);
  {
    // Refusing the PIN of the device being bonded ends that bonding: the
    // security manager goes idle without an authentication result, so no
    // later event would clear the bonding state (and a deferred result of
    // it must not be sent at a later link up).
    Lock lock(btapp_dm_mutex);
    // The address check matters: refusing the PIN of some other device must leave the bonding in
    // progress untouched.
    if (btapp_dm_cb.bonding_in_progress && same(btapp_dm_cb.bond_bda, bda)) {
      btapp_dm_cb.bonding_in_progress = 0;
      btapp_dm_cb.auth_deferred = 0;
    }
  }
  BTA_DmPinReply(bda, 0, 0, nullptr);
  std::memcpy(pin_neg_bda, bda, BD_ADDR_LEN);
  // For an entry of type TLE_TYPE_CBACK, param carries the function to run at expiry, so it has to
  // be set before the timer is started.
  pin_neg_tle.param = reinterpret_cast<uintptr_t>(&pin_neg_link_down);
  btu_start_timer(&pin_neg_tle, TLE_TYPE_CBACK, 1);
}

// Adds or removes a peer in the link table with a single loop. When adding, the first free slot
// matches; when removing, the slot in use with this address does. If nothing matches, the table is
// unchanged and an error is logged. The function takes no lock itself, so the caller must hold
// btapp_dm_mutex.
void link_up_record(const BD_ADDR bda, bool up) {
  for (tBTAPP_LINK_UP& l : btapp_dm_cb.link_up) {
    if (up ? !l.in_use : (l.in_use && same(l.bd_addr, bda))) {
      if (up) {
        std::memcpy(l.bd_addr, bda, BD_ADDR_LEN);
        l.in_use = 1;
        l.link_up = 1;
      } else {
        std::memset(&l, 0, sizeof(l));
      }
      APPL_TRACE_DEBUG("btapp link record %s", up ? "added" : "removed");
      return;
    }
  }
  APPL_TRACE_ERROR(up ? "btapp_remove_link_up - unable to add record" : "btapp_remove_link_up - unable to remove record");
}

// Tells the BTA_DM_AUTH_CMPL_EVT handler whether the link-up of this peer has already been handled
// in the APPL task. It reads the table without locking, so the caller must hold btapp_dm_mutex.
bool link_is_up(const BD_ADDR bda) {
  for (const tBTAPP_LINK_UP& l : btapp_dm_cb.link_up)
    if (l.in_use && l.link_up && same(l.bd_addr, bda)) return true;
  return false;
}

}  // namespace

void btapp_startup() {
  APPL_TRACE_API("btapp_startup");
  btui_init_device_db();
  btui_platform_startup();
  btapp_dm_dtun_start();
  ZML_IF_ServerInit();  // answers ZMLIF_ALREADY_STARTED: the tunnel started it
  Lock lock(btapp_dm_mutex);
  // These variables lie outside btapp_dm_cb, so the memset in btapp_dm_init does not reach them.
  // They are cleared here so that no command or bond removal is carried over from an earlier run.
  btapp_dm_pending.code = 0;
  btapp_possible_cancel.code = 0;
  btapp_dm_remove_bonding_pending = false;
  btapp_dm_discovery_in_progress = 0;
}

void btapp_dm_init() {
  APPL_TRACE_API("btapp_dm_init");
  {
    Lock lock(btapp_dm_mutex);
    // Clears the whole control block, including cfm_timer. The defaults that are not zero, and the
    // registration of the timer, therefore have to come afterwards.
    std::memset(&btapp_dm_cb, 0, sizeof(btapp_dm_cb));
    btui_cb.p_di_db = nullptr;
    // Both values are what restore_pairable_in_btu hands to the stack, so pairing is allowed by
    // default, also with devices that are not yet paired.
    btapp_dm_cb.allow_pairing = 1;
    btapp_dm_cb.connect_only_paired = 0;
  }
  btapp_dm_btu_init();
  btu_register_timer(&btapp_dm_cb.cfm_timer, TLE_TYPE_BTAPP_SSP, 0, btapp_dm_ssp_cfm_req);
  btapp_dm_cmd_init();
}

// Runs in the stack task. It does at once what later stack events depend on, such as storing keys
// and finishing a postponed removal. Events the framework must hear of are copied to the APPL task
// with btapp_dm_relay, where btapp_dm_handle_events turns them into signals. State is changed
// under btapp_dm_mutex, and the stack is called after the lock is released.
void btui_security_cback(uint8_t event, tBTA_DM_SEC* d) {
  switch (event) {
    case BTA_DM_ENABLE_EVT: {
      APPL_TRACE_EVENT("btui_security_cback: BTA_DM_ENABLE_EVT");
      if (btapp_dm_driver_mode.load()) {
        // The driving program owns the module: only sleep and the APPL task.
        if (ksv_appl_cfg.lpm == 1) btapp_HCILP_Enable(1, nullptr);
        GKI_send_event(APPL_TASK, KSV_APPL_ENABLED_EVT);
        break;
      }
      btapp_dm_bt_enabled = true;
      btapp_dm_disable_reported = false;  // from now on the module reports the disable
      BD_ADDR a = {};
      // Without event data the address stays all zero, and the start-up goes on with that.
      if (d != nullptr) std::memcpy(a, d->enable.bd_addr, BD_ADDR_LEN);
      {
        Lock lock(btapp_dm_mutex);
        std::memcpy(btui_cb.local_bd_addr, a, BD_ADDR_LEN);
        btui_device_db.bt_enabled = 1;
        btui_store_bt_enable_setting(1);
        // With 4, bta_dm_co_io_req answers 3 for a dedicated bond with a known device and 4 or 5
        // for another pairing with one. For an unknown device it leaves the stack's value as it
        // is.
        btui_cfg.sp_auth_req = 4;
      }
      __android_log_print(ANDROID_LOG_INFO, TAG, "local bdaddr %02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3],
                          a[4], a[5]);
      // The line start-up watchers and the rig wait for.
      __android_log_print(ANDROID_LOG_INFO, TAG, "Bluetooth enabled: controller %02X:%02X:%02X:%02X:%02X:%02X up", a[0],
                          a[1], a[2], a[3], a[4], a[5]);
      if (ksv_appl_cfg.lpm == 1) {
        // The sleep protocol has to be given the serial port before it is switched on.
        HCILP_Init(hcisu_h4_cb.port);
        btapp_HCILP_Enable(1, nullptr);
      }
      char name[BTUI_NAME_CHARS + 1];
      {
        Lock lock(btapp_dm_mutex);
        // The name is copied under the lock because BTA_DmSetDeviceName is called after its
        // release.
        std::memcpy(name, btui_device_db.local_device_name, sizeof(name));
        btui_add_devices();
      }
      BTA_DmSetDeviceName(name);
      APPL_TRACE_EVENT("btapp_dm_enable_bt set btui_cfg.sp_auth_req = BTA_AUTH_SPGB_NO");
      btapp_conf_set_local_did();
      // Sent last, so the APPL task hears of the enable when the device database, the name and the
      // local device ID have been handled.
      GKI_send_event(APPL_TASK, KSV_APPL_ENABLED_EVT);
      break;
    }
    case BTA_DM_DISABLE_EVT:
      btapp_dm_bt_enabled = false;
      // The exchange reads and clears the flag in one step. A report made while
      // btapp_dm_self_report is set skips the exchange and leaves the flag alone; the next one
      // finds it set, clears it and stops here, before the semaphore is signalled a second time.
      if (!btapp_dm_self_report && btapp_dm_disable_reported.exchange(false)) {
        // The adapter reported this disable itself already: signal once.
        __android_log_print(ANDROID_LOG_INFO, TAG, "disabled report after the adapter's own: ignored");
        break;
      }
      APPL_TRACE_EVENT("btui_security_cback: BTA_DM_DISABLE_EVT");
      {
        Lock lock(btapp_dm_mutex);
        btui_device_db.bt_enabled = 0;
        btui_store_bt_enable_setting(0);
      }
      // The daemon is stopping: no method may reach a disabled stack while
      // the framework-interface server winds down.
      if (bZmldTerminateInProgress) btapp_dm_dtun_stop();
      bBtaDisabled = TRUE;
      // Signalled after the setting is stored and bBtaDisabled is set, so whoever waits on it
      // finds both done.
      ksv_signal_semaphore(&ksv_appl_cb.shutdown_semaphore);
      __android_log_print(ANDROID_LOG_INFO, TAG, "%s: Send ksv_appl_cb.shutdown_semaphore for BTA_DM_DISABLE_EVT",
                          "btui_security_cback");
      break;
    case BTA_DM_SIG_STRENGTH_EVT:
      if (d->sig_strength.mask & BTA_SIG_STRENGTH_RSSI_MASK) APPL_TRACE_DEBUG("rssi value %d", d->sig_strength.rssi_value);
      if (d->sig_strength.mask & BTA_SIG_STRENGTH_LINK_QUALITY_MASK)
        APPL_TRACE_DEBUG("link quality value %d", d->sig_strength.link_quality_value);
      break;
    case BTA_DM_PIN_REQ_EVT:
      // The size is that of this one record. The handler reads it back with btapp_relay_rec into
      // the same type, so the two must be changed together.
      btapp_dm_relay(BTAPP_DM_SEC_EVT, event, &d->pin_req, sizeof(d->pin_req));
      break;
    case BTA_DM_AUTH_CMPL_EVT: {
      tBTA_DM_AUTH_CMPL& a = d->auth_cmpl;
      // Done for success and failure alike, since either one ends the time for which pairing was
      // opened.
      restore_pairable_in_btu();
      {
        Lock lock(btapp_dm_mutex);
        // A confirmation request may still be waiting for its timer when the pairing fails.
        // Clearing cfm_pending is what cancels it: even if the timer is started or expires later,
        // btapp_dm_ssp_cfm_req finds the flag at 0 and returns without asking the user.
        if (!a.success && btapp_dm_cb.cfm_pending && same(btapp_dm_cb.cfm_bda, a.bd_addr)) {
          __android_log_print(ANDROID_LOG_INFO, TAG,
                              "Auth failure during pending ssp user confirm req. Cancelling ssp cfm req.");
          btapp_dm_cb.cfm_pending = 0;
          btu_stop_timer(&btapp_dm_cb.cfm_timer);
        }
        bool had_bond_kind = false;
        // sp_bond_bits was noted by bta_dm_co_io_rsp for this peer. It is used up here whatever
        // the result, so it cannot influence the next pairing, and is_dd_bond is released for a
        // new btapp_dm_bond.
        if (same(btui_cb.sp_bond_bda, a.bd_addr)) {
          had_bond_kind = btui_cb.sp_bond_bits != 0;
          btui_cb.is_dd_bond = 0;
          btui_cb.sp_bond_bits = 0;
        }
        if (a.key_present) {
          tBTUI_REM_DEVICE* rec = btui_get_device_record(a.bd_addr);
          // A device without a record gets one if it asked for bonding in its IO capability
          // response. For other unknown peers the key is relayed but not stored here. If the table
          // is full, rec stays null and the storing is skipped.
          if (rec == nullptr && had_bond_kind) {
            APPL_TRACE_DEBUG("allocating a device record for the newly bonded device!");
            rec = btui_alloc_device_record(a.bd_addr);
            if (rec != nullptr) rec->peer_io_cap = btui_cb.sp_io_cap;
          }
          if (rec != nullptr) {
            std::memcpy(rec->link_key, a.key, LINK_KEY_LEN);
            rec->link_key_present = 1;
            rec->key_type = a.key_type;
            // A name already in the record is kept. The terminator is written by hand because the
            // copy takes a fixed number of bytes and may cut the name.
            if (rec->name[0] == '\0') {
              std::memcpy(rec->name, a.bd_name, BTUI_NAME_CHARS);
              rec->name[BTUI_NAME_CHARS] = '\0';
            }
            btui_store_device(rec);
          }
        }
      }
      // Relayed after the record is stored, so the framework is told of the bond when the key is
      // already in the device table.
      btapp_dm_relay(BTAPP_DM_SEC_EVT, event, &a, sizeof(a));
      break;
    }
    case BTA_DM_AUTHORIZE_EVT:
      APPL_TRACE_EVENT("btui_security_cback(AUTHORIZE): service %d", d->authorize.service);
      btapp_dm_relay(BTAPP_DM_SEC_EVT, event, &d->authorize, sizeof(d->authorize));
      break;
    case BTA_DM_LINK_UP_EVT: {
      bool cancel = false;
      {
        Lock lock(btapp_dm_mutex);
        // A new link ends a running search. The decision is made under the lock, and the waiting
        // command is dropped with it, while BTA_DmSearchCancel is called after the release.
        if (btapp_dm_discovery_in_progress == 1) {
          btapp_dm_pending.code = 0;
          cancel = true;
        }
      }
      if (cancel) BTA_DmSearchCancel();
      if (ksv_main_slave_exception(d->link_up.bd_addr)) {
        __android_log_print(ANDROID_LOG_INFO, TAG,
                            "#####  DM_LINK_UP_EVT: Disabling role switch in the link policy for this BT family.\n");
        BTA_DmLinkPolicy(d->link_up.bd_addr, 1, 0);
      }
      btapp_dm_relay(BTAPP_DM_SEC_EVT, event, &d->link_up, sizeof(d->link_up));
      break;
    }
    case BTA_DM_LINK_DOWN_EVT: {
      const BD_ADDR& bda = d->link_down.bd_addr;
      bool remove = false;
      {
        Lock lock(btapp_dm_mutex);
        if (btapp_dm_remove_bonding_pending) {
          const uint8_t* p = btapp_dm_remove_bonding_pending_bda;
          __android_log_print(ANDROID_LOG_INFO, TAG, "Check RemoveBonding Pending: %02X:%02X:%02X:%02X:%02X:%02X", p[0],
                              p[1], p[2], p[3], p[4], p[5]);
          // The link that went down must be the one whose removal is waiting. The link-down of
          // another device leaves the removal pending.
          if (same(p, bda)) {
            remove = true;
            btapp_dm_remove_bonding_pending = false;
          }
        }
        // The link can drop before any authentication result. If is_dd_bond then stayed 1,
        // btapp_dm_bond would turn away every later bonding.
        if (same(btui_cb.sp_bond_bda, bda)) {
          btui_cb.is_dd_bond = 0;
          btui_cb.sp_bond_bits = 0;
        }
      }
      if (remove) {
        __android_log_print(ANDROID_LOG_INFO, TAG, "Removing bonding...");
        // Repeats the call that could not complete in remove_bonding_in_btu while the link was
        // still up. The record is deleted after it.
        BTA_DmRemoveDevice(bda);
        Lock lock(btapp_dm_mutex);
        btui_delete_device(bda);
      }
      L2CA_SetIdleTimeoutByBdAddr(bda, 4);
      btapp_dm_relay(BTAPP_DM_SEC_EVT, event, &d->link_down, sizeof(d->link_down));
      break;
    }
    case BTA_DM_SP_CFM_REQ_EVT: {
      const tBTA_DM_SP_CFM_REQ& c = d->cfm_req;
      {
        Lock lock(btapp_dm_mutex);
        // The request is kept in btapp_dm_cb before it is relayed, because btapp_dm_ssp_cfm_req
        // builds the signal from these fields and not from the relayed record. That also lets a
        // failed authentication cancel it.
        btapp_dm_cb.cfm_pending = 1;
        std::memcpy(btapp_dm_cb.cfm_bda, c.bd_addr, BD_ADDR_LEN);
        btapp_dm_cb.cfm_num_val = c.num_val;
        btapp_dm_cb.cfm_just_works = c.just_works;
        btapp_dm_cb.cfm_loc_auth_req = c.loc_auth_req;
        btapp_dm_cb.cfm_rmt_auth_req = c.rmt_auth_req;
        btapp_dm_cb.cfm_cod = btapp_cod(c.dev_class);
      }
      __android_log_print(ANDROID_LOG_INFO, TAG, "btui_security_cback loc_auth_req 0x%x rmt_auth_req 0x%x",
                          c.loc_auth_req, c.rmt_auth_req);
      __android_log_print(ANDROID_LOG_INFO, TAG, "############ Just works val is %d", c.just_works);
      btapp_dm_relay(BTAPP_DM_SEC_EVT, event, &c, sizeof(c));
      break;
    }
    case BTA_DM_SP_KEY_NOTIF_EVT: {
      const tBTA_DM_SP_KEY_NOTIF& k = d->key_notif;
      // 6 bytes of address, 4 of device class and 4 of passkey make 14. Numbers go low byte first:
      // passkey 123456 is 0x0001E240 and is sent as 40 E2 01 00. The signal goes out directly from
      // the stack task, without a relay.
      uint8_t p[14];
      zml::ByteWriter w(p, sizeof(p));
      w.bytes(k.bd_addr, BD_ADDR_LEN);
      w.le32(btapp_cod(k.dev_class));
      w.le32(k.passkey);
      __android_log_print(ANDROID_LOG_INFO, TAG, "%s: #### Sending ssp_key_notif DTUN signal ####",
                          "btui_security_cback");
      btapp_dm_send_sig(DTUN_SIG_DM_SSP_KEY_NOTIF, p, sizeof(p));
      break;
    }
    case BTA_DM_BUSY_LEVEL_EVT:
    case BTA_DM_BOND_CANCEL_CMPL_EVT:
    case 12:
    case BTA_DM_SP_KEYPRESS_EVT:
      break;
    default:
      __android_log_print(ANDROID_LOG_INFO, TAG, "btui_security_cback(event: %d) unhandled event!", event);
      break;
  }
}

// Sends the saved confirmation request to the framework. It is reached directly from
// btapp_dm_handle_events during a bonding, or through cfm_timer otherwise; the timer argument is
// unused. Testing and clearing cfm_pending under one lock keeps a request from being sent twice if
// both ways meet.
void btapp_dm_ssp_cfm_req(timer_list_ent*) {
  // The fields add up to 6 + 4 + 4 + 2 + 2 + 1 + 1 = 20 bytes, so this size must follow any change
  // in the writes below.
  uint8_t p[20] = {};
  BD_ADDR bda;
  {
    Lock lock(btapp_dm_mutex);
    if (!btapp_dm_cb.cfm_pending) return;
    __android_log_print(ANDROID_LOG_INFO, TAG, "%s: loc_auth_req: %d rmt_auth_req: %d", "btapp_dm_ssp_cfm_req",
                        btapp_dm_cb.cfm_loc_auth_req, btapp_dm_cb.cfm_rmt_auth_req);
    zml::ByteWriter w(p, sizeof(p));
    w.bytes(btapp_dm_cb.cfm_bda, BD_ADDR_LEN);
    w.le32(btapp_dm_cb.cfm_cod);
    w.le32(btapp_dm_cb.cfm_num_val);
    w.le16(btapp_dm_cb.cfm_just_works);
    w.le16(0);
    w.u8(btapp_dm_cb.cfm_loc_auth_req);
    w.u8(btapp_dm_cb.cfm_rmt_auth_req);
    btapp_dm_cb.cfm_pending = 0;
    // Kept for the refusal below, which runs without the lock, when a new request could already
    // have changed cfm_bda.
    std::memcpy(bda, btapp_dm_cb.cfm_bda, BD_ADDR_LEN);
  }
  __android_log_print(ANDROID_LOG_INFO, TAG, "%s: #### Sending ssp_cfm_req DTUN signal ####", "btapp_dm_ssp_cfm_req");
  if (!btapp_dm_send_sig(DTUN_SIG_DM_SSP_CFM_REQ, p, sizeof(p))) {
    log_undelivered("confirmation request", bda);
    BTA_DmConfirm(bda, 0);
  }
}

// Runs in the APPL task. The event code travels in layer_specific and the record in the payload;
// btapp_relay_rec copies it into a local variable, and if that fails the message is dropped.
// Signals are sent after the lock is released.
void btapp_dm_handle_events(BT_HDR* p_msg) {
  const uint16_t event = p_msg->layer_specific;
  __android_log_print(ANDROID_LOG_DEBUG, TAG, "btapp_dm_handle_events(event %d)", event);
  switch (event) {
    case BTA_DM_PIN_REQ_EVT: {
      tBTA_DM_PIN_REQ r;
      if (!btapp_relay_rec(p_msg, &r)) break;
      r.bd_name[BD_NAME_LEN] = 0;
      // Remembers whom the user is being asked about. btapp_dm_pin_code_reply and the other reply
      // functions take no address and answer this peer.
      btapp_dm_set_security_peer(r.bd_addr, r.bd_name, 0);
      if (r.bd_name[0] != 0) btapp_dm_send_rmt_name(r.bd_addr, reinterpret_cast<const char*>(r.bd_name), 126);
      uint8_t p[10];
      zml::ByteWriter w(p, sizeof(p));
      w.bytes(r.bd_addr, BD_ADDR_LEN);
      w.le32(btapp_cod(r.dev_class));
      if (!btapp_dm_send_sig(DTUN_SIG_DM_PIN_REQ, p, sizeof(p))) {
        log_undelivered("PIN request", r.bd_addr);
        BTA_DmPinReply(r.bd_addr, 0, 0, nullptr);
      }
      break;
    }
    case BTA_DM_AUTH_CMPL_EVT: {
      tBTA_DM_AUTH_CMPL a;
      if (!btapp_relay_rec(p_msg, &a)) break;
      // The header takes the signal code and the length 25, which is 3 status and key bytes, 6 of
      // address and 16 of key. Zero-filling keeps the key field defined when there is no key. The
      // message is built whole so that it can be saved and sent later unchanged.
      uint8_t msg[DTUN_HDR_SIZE + 25] = {};
      zml::ByteWriter w(msg, sizeof(msg));
      w.le16(DTUN_SIG_DM_AUTH_COMP);
      w.le16(25);
      // Success gives 0. A failure keeps its own reason, except that 0x0B goes out as 0x08; a
      // reason of 0x05 stays 0x05.
      w.u8(a.success ? 0 : (a.fail_reason == 0x0B ? 0x08 : a.fail_reason));
      w.u8(a.key_present);
      w.u8(a.key_type);
      w.bytes(a.bd_addr, BD_ADDR_LEN);
      if (a.key_present) w.bytes(a.key, LINK_KEY_LEN);
      bool send = true;
      {
        Lock lock(btapp_dm_mutex);
        // A successful bond is reported once the link is also known to be up. If the link-up has
        // been handled, the result goes out now; if not, it is saved for the BTA_DM_LINK_UP_EVT
        // case. A failure is never held back, since a link-up may not follow it.
        if (btapp_dm_cb.bonding_in_progress && a.success) {
          if (link_is_up(a.bd_addr)) {
            APPL_TRACE_DEBUG("btapp_is_link up for %02x:%02x:%02x:%02x:%02x:%02x link_up = TRUE", a.bd_addr[0],
                             a.bd_addr[1], a.bd_addr[2], a.bd_addr[3], a.bd_addr[4], a.bd_addr[5]);
            btapp_dm_cb.bonding_in_progress = 0;
          } else {
            std::memcpy(btapp_dm_cb.saved_sig, msg, sizeof(msg));
            btapp_dm_cb.auth_deferred = 1;
            APPL_TRACE_DEBUG("AUTH EVT: link not up so let link_up evt send AUTH EVT");
            send = false;
          }
        } else {
          btapp_dm_cb.bonding_in_progress = 0;
        }
      }
      APPL_TRACE_DEBUG("BTA_DM_AUTH_CMPL_EVT: send_sig = %d", send);
      if (send) dtun_server_send_signal(msg);
      break;
    }
    case BTA_DM_AUTHORIZE_EVT: {
      tBTA_DM_AUTHORIZE r;
      if (!btapp_relay_rec(p_msg, &r)) break;
      r.bd_name[BD_NAME_LEN] = 0;
      btapp_dm_set_security_peer(r.bd_addr, r.bd_name, r.service);
      // Layout: address at 0, name of 248 bytes at 6, service at 254, device class at 255, in
      // total 259 bytes.
      uint8_t p[259] = {};
      std::memcpy(p, r.bd_addr, BD_ADDR_LEN);
      std::memcpy(p + 6, r.bd_name, BD_NAME_LEN);
      // The name field has no room for a full name and its terminator, so the last byte is given
      // up and at most 247 bytes of name remain.
      p[6 + BD_NAME_LEN - 1] = 0;
      zml_util_rname_simple_check(reinterpret_cast<char*>(p + 6), 248);
      p[254] = r.service;
      zml::ByteWriter w(p + 255, 4);
      w.le32(btapp_cod(r.dev_class));
      if (!btapp_dm_send_sig(DTUN_SIG_DM_AUTHORIZE_REQ, p, sizeof(p))) {
        log_undelivered("authorization request", r.bd_addr);
        BTA_DmAuthorizeReply(r.bd_addr, r.service, BTA_DM_AUTH_FAIL);
      }
      break;
    }
    case BTA_DM_LINK_UP_EVT: {
      tBTA_DM_LINK_UP u;
      if (!btapp_relay_rec(p_msg, &u)) break;
      uint8_t saved[DTUN_HDR_SIZE + 25];
      bool send_saved = false;
      bool send_up = true;
      {
        Lock lock(btapp_dm_mutex);
        if (btapp_dm_cb.bonding_in_progress && same(btapp_dm_cb.bond_bda, u.bd_addr)) {
          // auth_deferred is 1 when a result is waiting in saved_sig. Sending it completes the
          // bonding, so both flags are cleared together. Otherwise 2 notes that the link came
          // first; the result then finds the link in the table and is sent at once.
          if (btapp_dm_cb.auth_deferred == 1) {
            std::memcpy(saved, btapp_dm_cb.saved_sig, sizeof(saved));
            send_saved = true;
            btapp_dm_cb.auth_deferred = 0;
            btapp_dm_cb.bonding_in_progress = 0;
          } else {
            btapp_dm_cb.auth_deferred = 2;
          }
        }
        link_up_record(u.bd_addr, true);
        // This link was opened for a service query of ours, so the framework is not told of it.
        // The link is still entered in the table above.
        if (btapp_dm_discovery_in_progress == 3 && same(btapp_dm_cb.sdp_bda, u.bd_addr)) {
          APPL_TRACE_DEBUG("link up of the service query: no signal");
          send_up = false;
        }
      }
      // The saved bonding result goes out before the link-up signal of the same peer.
      if (send_saved) dtun_server_send_signal(saved);
      if (send_up) btapp_dm_send_sig(DTUN_SIG_DM_LINK_UP, u.bd_addr, BD_ADDR_LEN);
      break;
    }
    case BTA_DM_LINK_DOWN_EVT: {
      tBTA_DM_LINK_DOWN l;
      if (!btapp_relay_rec(p_msg, &l)) break;
      void* db = nullptr;
      {
        Lock lock(btapp_dm_mutex);
        link_up_record(l.bd_addr, false);
        // The pointer is taken and cleared in one locked step, so the buffer is freed once even if
        // another link-down follows. This handler owns it from here on.
        db = btui_cb.p_di_db;
        btui_cb.p_di_db = nullptr;
      }
      __android_log_print(ANDROID_LOG_INFO, TAG, "BTA_DM_LINK_DOWN_EVT");
      if (db != nullptr) GKI_freebuf(db);
      btapp_dm_send_link_down(l.bd_addr, l.status);
      break;
    }
    case BTA_DM_SP_CFM_REQ_EVT: {
      tBTA_DM_SP_CFM_REQ c;
      if (!btapp_relay_rec(p_msg, &c)) break;
      c.bd_name[BD_NAME_LEN] = 0;
      btapp_dm_set_security_peer(c.bd_addr, c.bd_name, 0);
      btapp_dm_send_rmt_name(c.bd_addr, reinterpret_cast<const char*>(c.bd_name), 126);
      bool now;
      {
        Lock lock(btapp_dm_mutex);
        // For the device being bonded the user is asked at once. For any other peer the request
        // waits for the timer, and in that time a failed authentication can still withdraw it.
        now = btapp_dm_cb.bonding_in_progress && same(btapp_dm_cb.bond_bda, c.bd_addr);
      }
      if (now)
        btapp_dm_ssp_cfm_req(nullptr);
      else
        btapp_dm_in_btu(start_cfm_timer, nullptr, 0);
      break;
    }
    case BTAPP_DM_SET_MODE_EVT:
      // The length is checked first because the mode is read from the first payload byte.
      if (p_msg->len >= 1) btapp_dm_apply_mode(bt_hdr_payload(p_msg)[0]);
      break;
    default:
      __android_log_print(ANDROID_LOG_INFO, TAG, "btui_security_cback(event: %d) unhandled event!", event);
      break;
  }
}

// ---------------------------------------------------------------- methods

void btapp_dm_CreateBonding(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!btapp_dm_params(msg, &r)) return;
  uint8_t args[8];
  r.bytes(args, sizeof(args));
  const uint16_t cls = static_cast<uint16_t>(args[6] | args[7] << 8);
  {
    Lock lock(btapp_dm_mutex);
    std::memcpy(btapp_dm_cb.bond_bda, args, BD_ADDR_LEN);
    // State is set before the work is posted, so the events of the new bond find it. A pointing
    // device is left out because it does not pair, and nothing would clear the flag later.
    if (cls != 0x0580) {
      btapp_dm_cb.bonding_in_progress = 1;
      btapp_dm_cb.auth_deferred = 0;
    }
  }
  btapp_dm_in_btu(create_bonding_in_btu, args, sizeof(args));
}

void btapp_dm_RemoveBonding(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!btapp_dm_params(msg, &r)) return;
  uint8_t args[8];
  r.bytes(args, sizeof(args));
  APPL_TRACE_DEBUG("RemoveBonding: %02X:%02X:%02X:%02X:%02X:%02X", args[0], args[1], args[2], args[3], args[4],
                   args[5]);
  const uint16_t cls = static_cast<uint16_t>(args[6] | args[7] << 8);
  // Keyboards (with or without a pointing device) are forgotten by the HID
  // host adapter too; a pointing device was never bonded in the stack, so
  // the HID host adapter is all that knows it.
  if (cls == kClassKeyboard || cls == kClassKeyboardPointing || cls == kClassPointing) btapp_hh_remove_device(args);
  if (cls == kClassPointing) return;
  // Just the 6 address bytes are passed on; the class has done its work by now and
  // remove_bonding_in_btu does not read it.
  btapp_dm_in_btu(remove_bonding_in_btu, args, BD_ADDR_LEN);
}

void btapp_dm_PinReply(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!btapp_dm_params(msg, &r)) return;
  BD_ADDR bda;
  r.bytes(bda, BD_ADDR_LEN);
  const uint8_t len = r.u8();
  uint8_t pin[16] = {};
  r.bytes(pin, len);
  BTA_DmPinReply(bda, 1, len, pin);
}

void btapp_dm_PinNegReply(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!btapp_dm_params(msg, &r)) return;
  BD_ADDR bda;
  r.bytes(bda, BD_ADDR_LEN);
  // Goes through the stack task, unlike a direct call to BTA_DmPinReply, because a refusal also
  // restores the pairable mode and starts a timer there.
  btapp_dm_in_btu(pin_neg_in_btu, bda, BD_ADDR_LEN);
}

// The framework names the peer and the service itself, so the stored security peer is not used,
// and its response code is passed on unchanged.
void btapp_dm_AuthorizeRsp(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!btapp_dm_params(msg, &r)) return;
  BD_ADDR bda;
  r.bytes(bda, BD_ADDR_LEN);
  const uint8_t service = r.u8();
  const uint8_t response = r.u8();
  BTA_DmAuthorizeReply(bda, service, response);
}

void btapp_dm_SspConfirmReply(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!btapp_dm_params(msg, &r)) return;
  BD_ADDR bda;
  r.bytes(bda, BD_ADDR_LEN);
  // Any nonzero byte counts as acceptance and is passed on as 1.
  BTA_DmConfirm(bda, r.u8() != 0 ? 1 : 0);
}

void btapp_dm_DiscRmtDev(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!btapp_dm_params(msg, &r)) return;
  BD_ADDR bda;
  r.bytes(bda, BD_ADDR_LEN);
  // Closes the whole link to the peer, in the stack task. The framework learns of the end through
  // the usual link-down event.
  btapp_dm_in_btu(remove_acl, bda, BD_ADDR_LEN);
}

// ---------------------------------------------------------------- call-outs

void bta_dm_co_io_req(const BD_ADDR bd_addr, uint8_t* p_io_cap, uint8_t* p_oob_data, uint8_t* p_auth_req, BOOLEAN) {
  if (btapp_dm_driver_mode.load()) {
    // Plain form: a display with yes/no keys, no out-of-band data, general
    // bonding with protection against a man in the middle.
    *p_io_cap = BTM_IO_CAP_IO;
    *p_oob_data = 0;
    *p_auth_req = BTM_AUTH_SPGB_YES;
    return;
  }
  uint8_t p[9];
  {
  Lock lock(btapp_dm_mutex);
  // This sets the flag for the peer whose out-of-band data is held; for other peers the stack's
  // value stays.
  if (same(bd_addr, btui_cb.oob_bdaddr)) *p_oob_data = 1;
  const uint8_t cfg = btui_cfg.sp_auth_req;
  const uint8_t req = *p_auth_req;
  const bool has_rec = btui_get_device_record(bd_addr) != nullptr;
  // Dedicated bonding is 2, or 3 with man-in-the-middle protection. A setting of 4 gives 3 and a
  // setting of 2 gives 2.
  const uint8_t dd = (cfg & 4) ? 3 : 2;
  if (cfg == 0 || cfg == 1) {
    *p_auth_req = cfg;
  } else if (cfg == 2 || cfg == 4) {
    // For a known device outside a dedicated bond, general bonding is requested and the protection
    // bit of the stack's proposal is kept: 1 becomes 5, and 2 becomes 4. Without a record the
    // proposal stays as it is.
    if (has_rec) *p_auth_req = btui_cb.is_dd_bond ? dd : static_cast<uint8_t>((req & 1) | 4);
  } else if (btui_cb.is_dd_bond) {
    *p_auth_req = dd;
  }
  APPL_TRACE_DEBUG("btapp_dm_proc_io_req cfg:%d, auth_req:%d, oob:%d", cfg, *p_auth_req, *p_oob_data);
  }
  std::memcpy(p, bd_addr, BD_ADDR_LEN);
  p[6] = *p_io_cap;
  p[7] = *p_oob_data;
  p[8] = *p_auth_req;
  __android_log_print(ANDROID_LOG_INFO, TAG, "%s: Sending io_cap_req DTUN signal", "btapp_dm_proc_io_req");
  btapp_dm_send_sig(DTUN_SIG_DM_IO_CAP_REQ, p, sizeof(p));
}

// Takes in the peer's side of the pairing exchange. It notes the capability and the kind of bond,
// which the BTA_DM_AUTH_CMPL_EVT case later uses to decide whether an unknown device gets a
// record, and then informs the framework.
void bta_dm_co_io_rsp(const BD_ADDR bd_addr, uint8_t io_cap, uint8_t, uint8_t auth_req) {
  if (btapp_dm_driver_mode.load()) return;
  uint8_t p[8];
  {
    Lock lock(btapp_dm_mutex);
    if (tBTUI_REM_DEVICE* rec = btui_get_device_record(bd_addr)) rec->peer_io_cap = io_cap;
    // Mask 6 picks out the bonding kinds. A value of 3 leaves 2, a dedicated bond, and sets
    // is_dd_bond; 5 leaves 4, general bonding, and does not touch it; 1 leaves 0, so the peer
    // wants no bond and nothing is noted.
    if (auth_req & 6) {
      if (auth_req & 2) btui_cb.is_dd_bond = 1;
      std::memcpy(btui_cb.sp_bond_bda, bd_addr, BD_ADDR_LEN);
      btui_cb.sp_bond_bits = auth_req & 6;
      btui_cb.sp_io_cap = io_cap;
    }
    APPL_TRACE_DEBUG("btapp_dm_proc_io_rsp auth_req:%d, is_dd_bond:%d", auth_req, btui_cb.is_dd_bond);
  }
  std::memcpy(p, bd_addr, BD_ADDR_LEN);
  p[6] = io_cap;
  p[7] = auth_req;
  __android_log_print(ANDROID_LOG_INFO, TAG, "%s: Sending io_cap_rsp DTUN signal", "btapp_dm_proc_io_rsp");
  btapp_dm_send_sig(DTUN_SIG_DM_IO_CAP_RSP, p, sizeof(p));
}

void bta_dm_co_lk_upgrade(const BD_ADDR, uint8_t* p_upgrade) {
  if (btapp_dm_driver_mode.load()) {
    *p_upgrade = 0;
    return;
  }
  Lock lock(btapp_dm_mutex);
  // A setting of 0 turns the link key upgrade down. With other settings the value the stack passed
  // in stands.
  if (btui_cfg.sp_auth_req == 0) *p_upgrade = 0;
}

// ---------------------------------------------------------------- framework-layer operations

void btapp_dm_set_security_peer(const BD_ADDR bd_addr, const uint8_t* p_name, uint8_t service) {
  Lock lock(btapp_dm_mutex);
  std::memcpy(btui_cb.peer_bdaddr, bd_addr, BD_ADDR_LEN);
  std::memset(btui_cb.peer_name, 0, sizeof(btui_cb.peer_name));
  // Copies BD_NAME_LEN bytes whatever the length of the string, so p_name must point to a buffer
  // of at least that size. A null name leaves the field cleared.
  if (p_name != nullptr) std::memcpy(btui_cb.peer_name, p_name, BD_NAME_LEN);
  btui_cb.peer_service = service;
}

namespace {
void security_peer(BD_ADDR out) {
  Lock lock(btapp_dm_mutex);
  std::memcpy(out, btui_cb.peer_bdaddr, BD_ADDR_LEN);
}
}  // namespace

// Starts a dedicated bond. is_dd_bond is set before BTA_DmBond because bta_dm_co_io_req reads it
// to choose the answer, and it acts as a busy mark until the authentication ends, the link drops
// or the bond is cancelled. While it is set, a second call returns without bonding or storing
// p_rec.
void btapp_dm_bond(tBTUI_REM_DEVICE* p_rec) {
  BD_ADDR bda;
  {
    Lock lock(btapp_dm_mutex);
    if (btui_cb.is_dd_bond) return;  // one dedicated bonding at a time
    btui_cb.is_dd_bond = 1;
    std::memcpy(btui_cb.sp_bond_bda, p_rec->bd_addr, BD_ADDR_LEN);
    std::memcpy(bda, p_rec->bd_addr, BD_ADDR_LEN);
  }
  BTA_DmBond(bda);
  Lock lock(btapp_dm_mutex);
  btui_store_device(p_rec);
}

void btapp_dm_bond_cancel(const BD_ADDR bd_addr) {
  {
    Lock lock(btapp_dm_mutex);
    // Frees the busy mark, so btapp_dm_bond can be called again without waiting for an event from
    // the stack.
    btui_cb.is_dd_bond = 0;
  }
  BTA_DmBondCancel(bd_addr);
}

void btapp_dm_confirm_reply(uint8_t accept) {
  BD_ADDR bda;
  security_peer(bda);
  BTA_DmConfirm(bda, accept);
}

void btapp_dm_pin_code_reply(uint8_t accept, uint8_t pin_len, const uint8_t* p_pin) {
  BD_ADDR bda;
  security_peer(bda);
  // A PIN has 1 to 16 bytes (Core v2.1, Vol 2, Part E, 7.1.12); anything
  // else is a refusal.
  if (accept && (p_pin == nullptr || pin_len == 0 || pin_len > 16)) {
    APPL_TRACE_ERROR("btapp_dm_pin_code_reply: PIN length %d refused", pin_len);
    accept = 0;
  }
  // A refusal carries neither length nor PIN, whatever the caller passed. Accepting with a length
  // of 17, for example, ends up as 0, 0 and a null pointer.
  BTA_DmPinReply(bda, accept, accept ? pin_len : 0, accept ? p_pin : nullptr);
}

void btapp_dm_passkey_cancel() {
  BD_ADDR bda;
  security_peer(bda);
  BTA_DmPasskeyCancel(bda);
}

void btapp_dm_authorize_resp(uint8_t response) {
  BD_ADDR bda;
  uint8_t service;
  // 0 and 1 pass through and every other value becomes 2. Of these, 0 also makes the trust
  // permanent in the device table below.
  const uint8_t reply = response == 0 ? 0 : response == 1 ? 1 : 2;
  {
    Lock lock(btapp_dm_mutex);
    std::memcpy(bda, btui_cb.peer_bdaddr, BD_ADDR_LEN);
    service = btui_cb.peer_service;
    if (response == 0) {
      tBTUI_REM_DEVICE* rec = btui_get_device_record(bda);
      // An unknown peer gets a record so that the trust can be kept, with the name remembered when
      // the request arrived. If the table is full, the reply is still sent and just the stored
      // trust is missing.
      if (rec == nullptr) {
        rec = btui_alloc_device_record(bda);
        if (rec != nullptr) {
          std::memcpy(rec->name, btui_cb.peer_name, BTUI_NAME_CHARS);
          rec->name[BTUI_NAME_CHARS] = '\0';
        }
      }
      if (rec != nullptr) {
        rec->is_trusted = 1;
        // Trust is kept per service as one bit, so earlier grants remain. Service 5 adds 0x20; the
        // mask keeps the shift inside 32 bits.
        rec->trusted_mask |= 1u << (service & 31);
        btui_store_device(rec);
      } else {
        APPL_TRACE_ERROR("btapp_dm_authorize_resp: device table full, the trust is not kept in it");
      }
    }
  }
  BTA_DmAuthorizeReply(bda, service, reply);
}

void btapp_dm_loc_oob() {
  __android_log_print(ANDROID_LOG_INFO, TAG, "BTM_OOB_INCLUDED is FALSE!!(btapp_dm_loc_oob)");
}

void btapp_dm_rmt_oob_reply() { APPL_TRACE_DEBUG("calling bta_dm_ci_rmt_oob"); }

// Hands out fixed memory chosen by app_id. The buffers are static, so the caller must not free
// them, and asking again with the same id returns the same memory. For an unknown id the result is
// 0 and both outputs are left untouched.
uint8_t bta_dm_co_get_compress_memory(uint8_t app_id, uint8_t** pp_buf, uint32_t* p_size) {
  // Each object-exchange module has a buffer of its own.
  static uint8_t opc_mem[BTAPP_COMPRESS_MEM_SIZE];
  static uint8_t ops_mem[BTAPP_COMPRESS_MEM_SIZE];
  static uint8_t fts_mem[BTAPP_COMPRESS_MEM_SIZE];
  static uint8_t ftc_mem[BTAPP_COMPRESS_MEM_SIZE];
  uint8_t* p = nullptr;
  switch (app_id) {
    case 6: p = opc_mem; break;
    case 7: p = ops_mem; break;
    case 8: p = fts_mem; break;
    case 10: p = ftc_mem; break;
    default: return 0;
  }
  *pp_buf = p;
  *p_size = BTAPP_COMPRESS_MEM_SIZE;
  return 1;
}
