// Device-management core in the stack task: enable with the stack-up
// configuration, disable with its link-drop timers, the device-wide
// settings, signal strength, and the link table with role management and
// link policy.
#include <cstring>

#include "app/dm/bta_dm_int.h"
#include "main/trace.h"
#include "stack/btm/btm_dev.h"
#include "stack/l2cap/l2c_api.h"
#include "stack/sdp/sdp_api.h"

namespace {

constexpr uint32_t BTA_DM_DISABLE_TIMER_MS = 5000;       // links still up: drop them then
constexpr uint32_t BTA_DM_DISABLE_CONN_DOWN_MS = 1000;   // no link: switch the hardware off then
constexpr uint32_t BTA_DM_DISABLE_LINK_GRACE_MS = 1000;  // beyond a supervision time-out, see below
constexpr uint32_t BTA_DM_APP_READY_MS = 100;            // first EIR write after stack up
constexpr uint16_t BTA_DM_BL_EVT_MASK = BTM_BL_UPDATE_MASK | BTM_BL_ROLE_CHG_MASK;
constexpr const BD_ADDR kBdAddrAny = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Hardware messages of the system manager.
void bta_dm_post_hw(uint16_t event) {
  // Without a buffer the request is dropped silently. The memory is cleared below because a pool
  // buffer comes with old contents.
  auto* p_msg = static_cast<tBTA_SYS_HW_MSG*>(GKI_getbuf(sizeof(tBTA_SYS_HW_MSG)));
  if (p_msg == nullptr) return;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = event;
  p_msg->hw_module = BTA_SYS_HW_BLUETOOTH;
  bta_sys_sendmsg(p_msg);
}

// The callback is set at each start, so one timer entry can serve several stages in turn;
// disable_timer is used with three different callbacks.
void bta_dm_start_cb_timer(timer_list_ent* p_tle, timer_cback p_cback, uint32_t ms) {
  p_tle->p_cback = p_cback;
  bta_sys_start_timer(p_tle, 0, static_cast<int32_t>(ms));
}

// Last step of the enable: success is reported only once the local address has been read, so the
// upper layer gets both together. A null result leaves the address all zero.
void bta_dm_local_addr_cback(void* p) {
  tBTA_DM_SEC sec{};
  if (p != nullptr) bdcpy(sec.enable.bd_addr, static_cast<const uint8_t*>(p));
  sec.enable.status = 0;
  bta_dm_sec_report(BTA_DM_ENABLE_EVT, &sec);
}

// How long the links dropped by the disable may take to go: a disconnect
// the peer never acknowledges ends at the latest with the link supervision
// time-out (Core v2.1, Vol 2, Part C, 4.1.2: the detach then waits for it),
// given in 0.625 ms slots.
uint32_t bta_dm_disable_link_down_ms() {
  // A time-out of 5000 slots gives 5000 * 625 / 1000 = 3125 ms, plus the grace 4125 ms.
  // Multiplying first keeps the fraction, and even 65535 slots stay within 32 bits.
  return static_cast<uint32_t>(p_bta_dm_cfg->link_timeout) * 625u / 1000u + BTA_DM_DISABLE_LINK_GRACE_MS;
}

// The links dropped by the disable are still up when they should long have
// gone (a disconnect the controller refused or that found no buffer, a link
// the peer table never held): they are taken down here, and the disable
// ends as after the last link-down. The controller's own record of them
// goes with the reset of the next enable.
void bta_dm_disable_links_stay_timer_cback(timer_list_ent*) {
  const uint16_t n = BTM_GetNumAclLinks();
  if (n != 0) {
    APPL_TRACE_WARNING("bta_dm_disable: %d link(s) still up after their removal: taken down", n);
    btm_acl_device_down();
  }
  // Called directly instead of through a timer; it ignores its argument, so null will do.
  bta_dm_disable_conn_down_timer_cback(nullptr);
}

// Runs when links have outlasted the time given by bta_dm_disable. It removes them itself and
// leaves the rest to the last link-down, or to the longer guard timer if that never comes.
void bta_dm_disable_timer_cback(timer_list_ent*) {
  APPL_TRACE_EVENT(" bta_dm_disable_timer_cback  ");
  if (BTM_GetNumAclLinks() != 0) {
    // Copies: each removal may report back into the table.
    BD_ADDR peers[BTA_DM_NUM_PEER_DEVICE];
    // The count is copied along with the addresses, because a removal may also shrink device_count
    // while the loop runs.
    const uint8_t n = bta_dm_cb.device_count;
    for (uint8_t i = 0; i < n; ++i) bdcpy(peers[i], bta_dm_cb.peer_device[i].peer_bdaddr);
    for (uint8_t i = 0; i < n; ++i) btm_remove_acl(peers[i]);
    // The last link-down restarts the timer for the hardware switch-off;
    // until then it guards against links that do not go.
    if (BTM_GetNumAclLinks() != 0)
      bta_dm_start_cb_timer(&bta_dm_cb.disable_timer, bta_dm_disable_links_stay_timer_cback,
                            bta_dm_disable_link_down_ms());
    return;
  }
  // With no link left there is nothing to remove: the disable is reported right here and no
  // hardware message is posted.
  bta_dm_disabling = 0;
  bta_sys_remove_uuid(UUID_SERVCLASS_PNP_INFORMATION);
  bta_dm_sec_report(BTA_DM_DISABLE_EVT, nullptr);
}

// Results arrive later through the callbacks, which take no context and so identify the peer by
// the address in the result. With both mask bits set a peer gives two separate reports, each with
// only its own bit in the mask.
void bta_dm_signal_strength_read() {
  for (uint8_t i = 0; i < bta_dm_cb.device_count; ++i) {
    const uint8_t* peer = bta_dm_cb.peer_device[i].peer_bdaddr;
    if (bta_dm_cb.signal_strength_mask & BTA_SIG_STRENGTH_RSSI_MASK) {
      BTM_ReadRSSI(peer, [](void* p) {
        const auto* r = static_cast<const tBTM_RSSI_RESULTS*>(p);
        // A failed read gives no report at all; the application sees a missing value, not an
        // error.
        if (r == nullptr || r->status != BTM_SUCCESS) return;
        tBTA_DM_SEC sec{};
        bdcpy(sec.sig_strength.bd_addr, r->rem_bda);
        sec.sig_strength.mask = BTA_SIG_STRENGTH_RSSI_MASK;
        sec.sig_strength.rssi_value = r->rssi;
        bta_dm_sec_report(BTA_DM_SIG_STRENGTH_EVT, &sec);
      });
    }
    if (bta_dm_cb.signal_strength_mask & BTA_SIG_STRENGTH_LINK_QUALITY_MASK) {
      BTM_ReadLinkQuality(peer, [](void* p) {
        const auto* r = static_cast<const tBTM_LINK_QUALITY_RESULTS*>(p);
        if (r == nullptr || r->status != BTM_SUCCESS) return;
        tBTA_DM_SEC sec{};
        bdcpy(sec.sig_strength.bd_addr, r->rem_bda);
        sec.sig_strength.mask = BTA_SIG_STRENGTH_LINK_QUALITY_MASK;
        sec.sig_strength.link_quality_value = r->link_quality;
        bta_dm_sec_report(BTA_DM_SIG_STRENGTH_EVT, &sec);
      });
    }
  }
}

void bta_dm_signal_strength_timer_cback(timer_list_ent*) {
  bta_dm_signal_strength_read();
  // The timer runs once per start and has to be rearmed here. The period is in seconds, so 5
  // becomes 5000 ms; 0 ends the cycle.
  if (bta_dm_cb.signal_strength_period != 0) {
    bta_dm_start_cb_timer(&bta_dm_cb.signal_strength_timer, bta_dm_signal_strength_timer_cback,
                          bta_dm_cb.signal_strength_period * 1000u);
  }
}

// Sniff subrating: bit 1 of LMP feature byte 5.
bool bta_dm_ssr_supported(const uint8_t* features) { return features != nullptr && (features[5] & 0x02) != 0; }

void bta_dm_write_link_policy(tBTA_DM_PEER_DEVICE* p_dev) {
  // The call takes a pointer, so it gets a copy and the wanted policy kept in the table cannot be
  // changed through it.
  uint16_t policy = p_dev->link_policy;
  BTM_SetLinkPolicy(p_dev->peer_bdaddr, &policy);
}

}  // namespace

// ---------------------------------------------------------------- shared helpers

void bta_dm_sec_report(uint8_t event, tBTA_DM_SEC* p_data) {
  // p_data may be null for events without parameters. Callers mostly pass a structure on their own
  // stack, so a callback must copy what it wants to keep.
  if (bta_dm_cb.p_sec_cback != nullptr) bta_dm_cb.p_sec_cback(event, p_data);
}

void bta_dm_copy_name(bt_dev_name dst, const char* src) {
  std::memset(dst, 0, sizeof(bt_dev_name));
  if (src == nullptr) return;
  // Longer names are cut at BTA_DM_NAME_CHARS, and the clearing above leaves zeros behind shorter
  // ones. A null source gives an empty name.
  const size_t n = strnlen(src, BTA_DM_NAME_CHARS);
  std::memcpy(dst, src, n);
}

// The pointer goes into the table itself. A link-down moves later entries forward, so it must not
// be kept across events. A null or unknown address gives null.
tBTA_DM_PEER_DEVICE* bta_dm_find_peer_device(const BD_ADDR peer_addr) {
  if (peer_addr == nullptr) return nullptr;
  for (uint8_t i = 0; i < bta_dm_cb.device_count && i < BTA_DM_NUM_PEER_DEVICE; ++i) {
    if (bdcmp(bta_dm_cb.peer_device[i].peer_bdaddr, peer_addr) == 0) return &bta_dm_cb.peer_device[i];
  }
  return nullptr;
}

// Stops every timer of the block before clearing it (an entry cleared while
// linked would corrupt the application timer list), frees the maker block
// and keeps the upper-layer callback when asked.
void bta_dm_cb_reset(bool keep_cback) {
  bta_sys_stop_timer(&bta_dm_cb.signal_strength_timer);
  bta_sys_stop_timer(&bta_dm_cb.disable_timer);
  bta_sys_stop_timer(&bta_dm_cb.app_ready_timer);
  bta_dm_pm_stop_all_timers();
  // This must come before the assignment below, which overwrites the only pointer to the block
  // held here.
  if (bta_dm_cb.p_tzel_eir != nullptr) GKI_freebuf(bta_dm_cb.p_tzel_eir);
  const tBTA_DM_SEC_CBACK p_cback = bta_dm_cb.p_sec_cback;
  // This clears is_active too, so callers that stay enabled set it again afterwards.
  bta_dm_cb = tBTA_DM_CB{};
  if (keep_cback) bta_dm_cb.p_sec_cback = p_cback;
  bta_dm_disabling = 0;
}

// ---------------------------------------------------------------- enable and disable

void bta_dm_enable(tBTA_DM_MSG* p_data) {
  // First half of the enable: it resets the block and asks for the hardware. The stack settings
  // follow in bta_dm_sys_hw_cback, and the caller hears of success through
  // bta_dm_local_addr_cback.
  const tBTA_DM_SEC_CBACK p_req_cback = p_data->enable.p_sec_cback;
  // A second enable request while enabled (and not on the way down) only
  // tells its own caller.
  if (bta_dm_cb.is_active && !bta_dm_disabling) {
    APPL_TRACE_WARNING("bta_dm_enable - device already started by another application");
    if (p_req_cback != nullptr) {
      tBTA_DM_SEC sec{};
      // Status 1 means already enabled; a completed enable reports 0. Only the new caller is told,
      // and the registered callback stays as it is.
      sec.enable.status = 1;
      p_req_cback(BTA_DM_ENABLE_EVT, &sec);
    }
    return;
  }
  // The block is cleared here, in the stack task, with its timers stopped;
  // a request without a callback keeps the one registered before.
  bta_dm_cb_reset(true);
  bta_sys_eir_register(bta_dm_eir_update_uuid);
  // Registered before the hardware message is posted, so that the answer finds its receiver.
  bta_sys_hw_register(BTA_SYS_HW_BLUETOOTH, bta_dm_sys_hw_cback);
  // The callback and the active mark are set after the reset, which would otherwise wipe them.
  if (p_req_cback != nullptr) bta_dm_cb.p_sec_cback = p_req_cback;
  bta_dm_cb.is_active = 1;
  bta_dm_post_hw(BTA_SYS_API_ENABLE_EVT);
}

// Event 1 means the hardware is up, event 0 that it is down. The registration is given up in both
// cases, and the disable registers again before it posts its own request.
void bta_dm_sys_hw_cback(uint8_t event) {
  APPL_TRACE_DEBUG(" bta_dm_sys_hw_cback with event: %i", event);
  if (event == 1) {
    bta_sys_hw_unregister(BTA_SYS_HW_BLUETOOTH);
    // Settings must follow this reset, since cur_policy and the timers live in the block it
    // clears. The upper-layer callback survives and is needed for the enable report.
    bta_dm_cb_reset(true);
    bta_dm_cb.is_active = 1;
    bta_dm_search_cb_reset();
    bta_dm_conn_srvcs = tBTA_DM_CONNECTED_SRVCS{};
    bta_dm_di_cb = tBTA_DM_DI_CB{};

    BTM_SetDeviceClass(p_bta_dm_cfg->dev_class);
    BTM_SecRegister(&bta_security);
    BTM_SetDefaultLinkSuperTout(p_bta_dm_cfg->link_timeout);
    BTM_WritePageTimeout(p_bta_dm_cfg->page_timeout);
    // Kept besides being handed to the stack: bta_dm_acl_change copies it into each new peer entry
    // as the starting link policy.
    bta_dm_cb.cur_policy = p_bta_dm_cfg->policy_settings;
    BTM_SetDefaultLinkPolicy(bta_dm_cb.cur_policy);
    BTM_RegBusyLevelNotif(bta_dm_bl_change_cback, nullptr, BTA_DM_BL_EVT_MASK);
    // The answer to this read triggers the enable report.
    BTM_ReadLocalDeviceAddr(bta_dm_local_addr_cback);
    bta_sys_rm_register(bta_dm_rm_cback);
    bta_dm_init_pm();
    bta_sys_policy_register(bta_dm_policy_cback);

    if (VXT_ExtCreateRecord()) {
      bta_dm_start_cb_timer(&bta_dm_cb.app_ready_timer, bta_dm_app_ready_timer_cback, BTA_DM_APP_READY_MS);
      bta_sys_add_uuid(UUID_SERVCLASS_PNP_INFORMATION);
      // The device-id block was cleared above, so this record takes the first slot.
      if (bta_dm_di_cb.di_num < BTA_DM_MAX_DI_RECORDS) bta_dm_di_cb.di_handle[bta_dm_di_cb.di_num++] = 0;
    }
  } else if (event == 0) {
    // The callback is used before the reset below forgets it; after a disable a new enable has to
    // supply one.
    if (bta_dm_cb.p_sec_cback != nullptr) bta_dm_cb.p_sec_cback(BTA_DM_DISABLE_EVT, nullptr);
    bta_dm_cb_reset(false);
    bta_sys_hw_unregister(BTA_SYS_HW_BLUETOOTH);
    bta_dm_cb.is_active = 0;
  } else {
    APPL_TRACE_DEBUG(" --- ignored event");
  }
}

void bta_dm_disable(tBTA_DM_MSG*) {
  // A zero idle time-out for the any-address lets links go as soon as nothing uses them, so many
  // are gone before the timer below has to remove them.
  L2CA_SetIdleTimeoutByBdAddr(kBdAddrAny, 0);
  bta_sys_disable(BTA_SYS_HW_BLUETOOTH);
  BTM_SetDiscoverability(BTM_NON_DISCOVERABLE, 0, 0);
  BTM_SetConnectability(BTM_NON_CONNECTABLE, 0, 0);
  bta_dm_disable_pm();
  bta_dm_reset_just_works();
  // Set before the link count is read: bta_dm_acl_change looks at this mark to continue the
  // disable on the last link-down.
  bta_dm_disabling = 1;
  if (BTM_GetNumAclLinks() != 0) {
    // Links get 5000 ms to close by themselves. If the last one goes earlier, bta_dm_acl_change
    // restarts the same timer with 1000 ms and the hardware switch-off as its callback.
    bta_dm_start_cb_timer(&bta_dm_cb.disable_timer, bta_dm_disable_timer_cback, BTA_DM_DISABLE_TIMER_MS);
  } else {
    bta_dm_start_cb_timer(&bta_dm_cb.disable_timer, bta_dm_disable_conn_down_timer_cback,
                          BTA_DM_DISABLE_CONN_DOWN_MS);
  }
}

void bta_dm_disable_conn_down_timer_cback(timer_list_ent*) {
  // bta_dm_sys_hw_cback unregistered itself when the hardware came up, so it has to be registered
  // again before the request is posted, or the switch-off would not reach it.
  bta_sys_hw_register(BTA_SYS_HW_BLUETOOTH, bta_dm_sys_hw_cback);
  bta_dm_post_hw(BTA_SYS_API_DISABLE_EVT);
  bta_dm_disabling = 0;
}

// ---------------------------------------------------------------- device settings

void bta_dm_set_dev_name(tBTA_DM_MSG* p_data) {
  // The name comes from a message and may fill the whole field, so it is ended here before two
  // string readers use it. The EIR gets the same name as the controller, which keeps both in step.
  p_data->set_name.name[BTA_DM_NAME_CHARS] = '\0';
  BTM_SetLocalDeviceName(p_data->set_name.name);
  bta_dm_set_eir(p_data->set_name.name);
}

void bta_dm_set_visibility(tBTA_DM_MSG* p_data) {
  BTM_SetDiscoverability(p_data->set_visibility.disc_mode, 0, 0);
  BTM_SetConnectability(p_data->set_visibility.conn_mode, 0, 0);
}

void bta_dm_set_afhchannels(tBTA_DM_MSG* p_data) {
  BTM_SetAfhChannels(p_data->set_afhchannels.first, p_data->set_afhchannels.last);
}

void bta_dm_set_afh_channels(tBTA_DM_MSG* p_data) { bta_dm_set_afhchannels(p_data); }

void bta_dm_set_afh_channel_assesment(tBTA_DM_MSG* p_data) {
  BTM_SetAfhChannelAssessment(p_data->afh_assessment.enable);
}

void bta_dm_reg_wifichannotif(tBTA_DM_MSG* p_data) {
  BTM_RegForWifiChanNotif(reinterpret_cast<void*>(p_data->wifi.p_cback));
}

void bta_dm_tx_inqpower(tBTA_DM_MSG* p_data) {
  // Only a value outside the permitted range is logged; other results pass without a trace.
  if (BTM_WriteInquiryTxPower(p_data->tx_inq_pwr.tx_power) == BTM_ILLEGAL_VALUE) {
    APPL_TRACE_ERROR("Invalid Inquiry Tx Power: %d", p_data->tx_inq_pwr.tx_power);
  }
}

void bta_dm_enable_test_mode(tBTA_DM_MSG*) { BTM_EnableTestMode(); }

// A controller leaves test mode only through a reset, so there is no matching disable call.
void bta_dm_disable_test_mode(tBTA_DM_MSG*) { BTM_DeviceReset(nullptr); }

void bta_dm_signal_strength(tBTA_DM_MSG* p_data) {
  // Stopping leaves mask and period in the block; the next start replaces both.
  if (!p_data->sig_strength.start) {
    bta_sys_stop_timer(&bta_dm_cb.signal_strength_timer);
    return;
  }
  bta_dm_cb.signal_strength_mask = p_data->sig_strength.mask;
  bta_dm_cb.signal_strength_period = p_data->sig_strength.period;
  // The first values are read at once, not after a full period. With a period of 0 this is the
  // only round.
  bta_dm_signal_strength_read();
  if (bta_dm_cb.signal_strength_period != 0) {
    bta_dm_start_cb_timer(&bta_dm_cb.signal_strength_timer, bta_dm_signal_strength_timer_cback,
                          bta_dm_cb.signal_strength_period * 1000u);
  }
}

// ---------------------------------------------------------------- links and roles

void bta_dm_bl_change_cback(const tBTM_BL_EVENT_DATA* p_data) {
  // The stack's report is turned into a message, so the peer table changes in message order in
  // bta_dm_acl_change and not in the middle of a stack call.
  auto* p_msg = static_cast<tBTA_DM_ACL_CHANGE*>(GKI_getbuf(sizeof(tBTA_DM_ACL_CHANGE)));
  if (p_msg == nullptr) return;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = BTA_DM_ACL_CHANGE_EVT;
  p_msg->event = p_data->event;
  p_msg->busy_level = p_data->busy_level;
  p_msg->is_new = p_data->event == BTM_BL_CONN_EVT ? 1 : 0;
  p_msg->new_role = p_data->new_role;
  p_msg->hci_status = p_data->hci_status;
  // Copied because the pointer belongs to the caller, while the message is handled after this
  // function has returned.
  if (p_data->p_bda != nullptr) bdcpy(p_msg->bd_addr, p_data->p_bda);
  bta_sys_sendmsg(p_msg);
}

const char* bta_dm_read_sec_devname(const BD_ADDR peer_addr) {
  const tBTM_SEC_DEV_REC* p_rec = btm_find_dev(peer_addr);
  // The text instead of null lets callers compare names without a check. The name itself belongs
  // to the security record and is not a copy.
  return p_rec != nullptr ? p_rec->sec_bd_name : "NO DEVICE";
}

// Matches the first three address bytes, the maker's part, against the list. Where an entry also
// has a name, the prefix alone is not enough: 00:12:EE counts only when the stored name is exactly
// HCB-700, while 00:1C:A4 counts with any name.
bool bta_dm_prefer_being_master(const BD_ADDR peer_addr) {
  struct Prefix {
    uint8_t b[3];
    const char* name;  // stored device name that must match, or null
  };
  static constexpr Prefix kPrefixes[] = {
      {{0x00, 0xA0, 0x96}, nullptr},    // peiker
      {{0x00, 0x02, 0xC7}, nullptr},    // denso
      {{0x00, 0x16, 0xFE}, nullptr},    // benz_mb
      {{0x00, 0x1C, 0xA4}, nullptr},    // sony_DS980
      {{0x00, 0x12, 0xEE}, "HCB-700"},  // sony_hcb700
      {{0x00, 0x18, 0x13}, "HCB-700"},  // sony_hcb700_2
  };
  APPL_TRACE_EVENT(" bta_dm_prefer_being_master peer_bdaddr %02x:%02x:%02x", peer_addr[0], peer_addr[1],
                   peer_addr[2]);
  for (const Prefix& p : kPrefixes) {
    if (std::memcmp(peer_addr, p.b, 3) != 0) continue;
    // Goes on to the next entry instead of giving up, so several names could be listed for one
    // prefix.
    if (p.name != nullptr && std::strcmp(bta_dm_read_sec_devname(peer_addr), p.name) != 0) continue;
    APPL_TRACE_EVENT(" bta_dm_prefer_being_master  ");
    return true;
  }
  return false;
}

// Asks for the master role on the first connected peer with active audio and returns the result of
// that request. 0xFF means that no request was made, because no stream is counted or no such peer
// is in the table.
uint8_t bta_dm_check_av(tBTM_CMPL_CB p_cback) {
  APPL_TRACE_WARNING("bta_dm_check_av:%d", bta_dm_cb.cur_av_count);
  if (bta_dm_cb.cur_av_count == 0) return 0xFF;
  for (uint8_t i = 0; i < bta_dm_cb.device_count; ++i) {
    tBTA_DM_PEER_DEVICE* p_dev = &bta_dm_cb.peer_device[i];
    APPL_TRACE_WARNING("[%d]: state:%d, info:x%x", i, p_dev->conn_state, p_dev->info);
    if (p_dev->conn_state == BTA_DM_CONNECTED && (p_dev->info & BTA_DM_DI_AV_ACTIVE)) {
      const uint8_t res = BTM_SwitchRole(p_dev->peer_bdaddr, HCI_ROLE_MASTER, p_cback);
      // Code 17 takes role switching out of this link's policy. It comes after our own request, so
      // that the peer cannot change the role back later.
      bta_dm_policy_cback(17, BTA_ID_AV, HCI_ENABLE_MASTER_SLAVE_SWITCH, p_dev->peer_bdaddr);
      return res;
    }
  }
  return 0xFF;
}

namespace {

// Works out the wanted role afresh from the whole peer table, so it has to run after each change
// of links or role preferences. L2CA_SetDesireRole sets the role for connections to come, while
// BTM_SwitchRole acts on links already up.
void bta_dm_role_pass() {
  // Header {0, entry count, scatternet policy}.
  const uint8_t scatternet_policy = p_bta_dm_rm_cfg[0].cfg;
  if (bta_dm_cb.device_count == 0) {
    L2CA_SetDesireRole(HCI_ROLE_SLAVE);
    return;
  }
  bool master_wanted = false;
  // Policy 0 asks for master as soon as there is a link. Under other policies that takes a running
  // audio stream together with a second link.
  if (scatternet_policy == 0 || (bta_dm_cb.cur_av_count != 0 && bta_dm_cb.device_count > 1)) {
    L2CA_SetDesireRole(HCI_ROLE_MASTER);
    master_wanted = true;
  }
  for (uint8_t i = 0; i < bta_dm_cb.device_count; ++i) {
    const tBTA_DM_PEER_DEVICE& dev = bta_dm_cb.peer_device[i];
    if (dev.conn_state != BTA_DM_CONNECTED) continue;
    // Under policy 1 a single peer with a role preference is enough to want master.
    if (!master_wanted && dev.pref_role != BTA_DM_PREF_ROLE_NONE && scatternet_policy == 1) {
      L2CA_SetDesireRole(HCI_ROLE_MASTER);
      master_wanted = true;
    }
    // A lone link is switched only for BTA_MASTER_ROLE_ONLY. With two links each connected peer
    // gets the request whatever its preference, since being slave on one and master on the other
    // would make a scatternet.
    if (dev.pref_role == BTA_MASTER_ROLE_ONLY || bta_dm_cb.device_count > 1) {
      BTM_SwitchRole(dev.peer_bdaddr, HCI_ROLE_MASTER, nullptr);
    }
  }
  if (!master_wanted) L2CA_SetDesireRole(HCI_ROLE_SLAVE);
}

}  // namespace

// Busy-level and role reports return from their cases; connects and disconnects change the table
// and go on to the role pass at the end.
void bta_dm_acl_change(tBTA_DM_MSG* p_data) {
  const tBTA_DM_ACL_CHANGE& m = p_data->acl_change;
  tBTA_DM_SEC sec{};
  switch (m.event) {
    case BTM_BL_UPDATE_EVT:
      sec.busy_level.level = m.busy_level;
      bta_dm_sec_report(BTA_DM_BUSY_LEVEL_EVT, &sec);
      return;

    case BTM_BL_ROLE_CHG_EVT: {
      tBTA_DM_PEER_DEVICE* p_dev = bta_dm_find_peer_device(m.bd_addr);
      if (p_dev == nullptr) return;
      APPL_TRACE_DEBUG("bta_dm_acl_change role chg info:x%x new_role:%d dev count:%d", p_dev->info, m.new_role,
                       bta_dm_cb.device_count);
      if (p_dev->info & BTA_DM_DI_AV_ACTIVE) {
        // We became slave on the audio link while other links exist: master is asked for again and
        // the role then locked through the link policy. A failed role change is left alone.
        if (m.new_role == HCI_ROLE_SLAVE && bta_dm_cb.device_count > 1 && m.hci_status == 0) {
          BTM_SwitchRole(p_dev->peer_bdaddr, HCI_ROLE_MASTER, nullptr);
          bta_dm_policy_cback(17, BTA_ID_AV, HCI_ENABLE_MASTER_SLAVE_SWITCH, p_dev->peer_bdaddr);
        } else if (p_bta_dm_cfg->avoid_scatter && m.new_role == HCI_ROLE_MASTER) {
          // The role is already the wanted one here, so it only needs locking.
          bta_dm_policy_cback(17, BTA_ID_AV, HCI_ENABLE_MASTER_SLAVE_SWITCH, p_dev->peer_bdaddr);
        }
      } else if (bta_dm_cb.cur_av_count != 0) {
        // The role changed on a link without active audio while a stream runs, so the audio link
        // is checked instead.
        if (bta_dm_check_av(bta_dm_rs_cback) == BTM_CMD_STARTED) bta_dm_cb.rs_event = 0;
      }
      bta_sys_notify_role_chg(m.bd_addr, m.new_role, m.hci_status);
      bdcpy(sec.role_chg.bd_addr, m.bd_addr);
      sec.role_chg.new_role = m.new_role;
      bta_dm_sec_report(BTA_DM_ROLE_CHG_EVT, &sec);
      return;
    }

    case BTM_BL_CONN_EVT: {
      tBTA_DM_PEER_DEVICE* p_dev = bta_dm_find_peer_device(m.bd_addr);
      // A repeated report for a known peer reuses its entry. Its link policy is kept, while role
      // preference and info flags start anew below.
      if (p_dev == nullptr) {
        if (bta_dm_cb.device_count >= BTA_DM_NUM_PEER_DEVICE) {
          // The controller allows 7 links; a further report finds no entry.
          APPL_TRACE_ERROR("bta_dm_acl_change: peer table full (%d), connection ignored", bta_dm_cb.device_count);
        } else {
          // New peers go at the end, so entries 0 to device_count - 1 are always filled without
          // gaps, as the loops over the table expect.
          p_dev = &bta_dm_cb.peer_device[bta_dm_cb.device_count++];
          *p_dev = tBTA_DM_PEER_DEVICE{};
          bdcpy(p_dev->peer_bdaddr, m.bd_addr);
          p_dev->link_policy = bta_dm_cb.cur_policy;
        }
      }
      if (p_dev != nullptr) {
        p_dev->conn_state = BTA_DM_CONNECTED;
        p_dev->pref_role = BTA_DM_PREF_ROLE_NONE;
        if (bta_dm_prefer_being_master(m.bd_addr)) {
          APPL_TRACE_ERROR("bta_dm_acl_change : master perfered device, set role as Master role");
          p_dev->pref_role = BTA_MASTER_ROLE_ONLY;
        }
        // This also clears the active-audio flag. Subrating is noted only when both ends support
        // it; missing feature data counts as no support.
        p_dev->info = 0;
        if (bta_dm_ssr_supported(BTM_ReadLocalFeatures()) && bta_dm_ssr_supported(BTM_ReadRemoteFeatures(m.bd_addr)))
          p_dev->info = BTA_DM_DI_USE_SSR;
        APPL_TRACE_WARNING("info:x%x", p_dev->info);
      }
      // Reported even if the table had no room, so the application hears of the link although no
      // role or policy is managed for it.
      bdcpy(sec.link_up.bd_addr, m.bd_addr);
      bta_dm_sec_report(BTA_DM_LINK_UP_EVT, &sec);
      break;
    }

    case BTM_BL_DISCN_EVT: {
      for (uint8_t i = 0; i < bta_dm_cb.device_count; ++i) {
        if (bdcmp(bta_dm_cb.peer_device[i].peer_bdaddr, m.bd_addr) != 0) continue;
        // Closes the gap by moving later entries down: removing entry 0 of 3 copies 1 to 0 and 2
        // to 1, and the count becomes 2. The search stops afterwards, because the indexes no
        // longer fit.
        for (uint8_t j = i; j + 1 < bta_dm_cb.device_count; ++j)
          bta_dm_cb.peer_device[j] = bta_dm_cb.peer_device[j + 1];
        --bta_dm_cb.device_count;
        break;
      }
      // These run after the removal, so a lookup for this address no longer finds an entry.
      bta_dm_search_link_down(m.bd_addr);
      bta_dm_sec_clear_override_for(m.bd_addr);
      bta_dm_pm_link_down(m.bd_addr);
      // The last link is gone, so the timer that guarded against lingering links now becomes the
      // short wait before the hardware is switched off.
      if (bta_dm_disabling && BTM_GetNumAclLinks() == 0) {
        bta_dm_start_cb_timer(&bta_dm_cb.disable_timer, bta_dm_disable_conn_down_timer_cback,
                              BTA_DM_DISABLE_CONN_DOWN_MS);
      }
      bdcpy(sec.link_down.bd_addr, m.bd_addr);
      sec.link_down.status = btm_get_acl_disc_reason_code();
      bta_dm_sec_report(BTA_DM_LINK_DOWN_EVT, &sec);
      break;
    }

    default:
      return;
  }
  bta_dm_role_pass();
}

// Profiles report their connection state here. Status 0 raises the peer's role preference from the
// configuration, 7 and 6 set and clear its active-audio flag, and each report ends in a new role
// pass.
void bta_dm_rm_cback(uint8_t status, uint8_t id, uint8_t app_id, const uint8_t* peer_addr) {
  tBTA_DM_PEER_DEVICE* p_dev = bta_dm_find_peer_device(peer_addr);
  if (status == 0 && p_dev != nullptr) {
    p_dev->conn_state = BTA_DM_CONNECTED;
    // Entry 0 is the header, and its app_id field holds the number of entries after it, hence the
    // loop from 1 to count inclusive.
    const uint8_t count = p_bta_dm_rm_cfg[0].app_id;
    for (uint8_t j = 1; j <= count; ++j) {
      const tBTA_DM_RM& e = p_bta_dm_rm_cfg[j];
      if (e.id == id && (e.app_id == BTA_ALL_APP_ID || e.app_id == app_id)) {
        // Only ever raised: a second profile with a weaker preference does not undo a stronger
        // one. The first matching entry ends the search, so a specific one must stand before one
        // for BTA_ALL_APP_ID.
        if (e.cfg > p_dev->pref_role) p_dev->pref_role = e.cfg;
        break;
      }
    }
  }
  if (id == BTA_ID_AV || id == BTA_ID_AV2) {
    if (p_dev != nullptr) {
      if (status == 7) p_dev->info |= BTA_DM_DI_AV_ACTIVE;
      if (status == 6) p_dev->info &= static_cast<uint8_t>(~BTA_DM_DI_AV_ACTIVE);
    }
    // For these two reports app_id carries the number of active streams and not an application id,
    // so it replaces the count instead of adding to it.
    if (id == BTA_ID_AV && (status == 6 || status == 7)) bta_dm_cb.cur_av_count = app_id;
    APPL_TRACE_WARNING("bta_dm_rm_cback:%d, status:%d", bta_dm_cb.cur_av_count, status);
  }
  bta_dm_role_pass();
}

// Codes 16 and 17 set and clear policy bits of one link and need a known peer. Codes 19 and 18
// forbid and allow role switching in the default policy, which new links start from; links already
// up keep theirs.
void bta_dm_policy_cback(uint8_t status, uint8_t id, uint16_t policy, const uint8_t* peer_addr) {
  APPL_TRACE_DEBUG(" bta_dm_policy_cback cmd:%d, policy:0x%x", status, policy);
  tBTA_DM_PEER_DEVICE* p_dev = bta_dm_find_peer_device(peer_addr);
  switch (status) {
    case 16:
      if (p_dev == nullptr) return;
      p_dev->link_policy |= policy;
      bta_dm_write_link_policy(p_dev);
      break;
    case 17:
      if (p_dev == nullptr) return;
      p_dev->link_policy &= static_cast<uint16_t>(~policy);
      bta_dm_write_link_policy(p_dev);
      // A link whose sniff or park permission is withdrawn may be in that mode now, so it is
      // brought back to active.
      if (policy & (HCI_ENABLE_SNIFF_MODE | HCI_ENABLE_PARK_MODE)) bta_dm_pm_active(p_dev->peer_bdaddr);
      break;
    case 19:
      // One bit per module id remembers who forbids role switching. The bound keeps the shift
      // within the 32-bit mask.
      if (id < 32) bta_dm_cb.role_policy_mask |= 1u << id;
      bta_dm_cb.cur_policy &= static_cast<uint16_t>(~HCI_ENABLE_MASTER_SLAVE_SWITCH);
      BTM_SetDefaultLinkPolicy(bta_dm_cb.cur_policy);
      break;
    case 18:
      if (id < 32) bta_dm_cb.role_policy_mask &= ~(1u << id);
      // The permission returns only when the last module gives up its claim. With ids 5 and 6 set
      // the mask is 0x60; releasing 5 leaves 0x40 and changes nothing, releasing 6 gives 0 and
      // restores it.
      if (bta_dm_cb.role_policy_mask == 0) {
        bta_dm_cb.cur_policy |= HCI_ENABLE_MASTER_SLAVE_SWITCH;
        BTM_SetDefaultLinkPolicy(bta_dm_cb.cur_policy);
      }
      break;
    default:
      break;
  }
}

void bta_dm_link_policy(tBTA_DM_MSG* p_data) {
  const tBTA_DM_API_LINK_POLICY& m = p_data->link_policy;
  APPL_TRACE_DEBUG(" bta_dm_link_policy set:%d, policy:0x%x", m.set, m.policy_mask);
  tBTA_DM_PEER_DEVICE* p_dev = bta_dm_find_peer_device(m.bd_addr);
  // A request for a peer without a table entry is dropped with no report to the caller.
  if (p_dev == nullptr) return;
  if (m.set) {
    p_dev->link_policy |= m.policy_mask;
  } else {
    // Only the named bits go: 0x0005 with mask 0x0004 becomes 0x0001. The table keeps the sum of
    // all requests, and the whole value is written out each time.
    p_dev->link_policy &= static_cast<uint16_t>(~m.policy_mask);
  }
  bta_dm_write_link_policy(p_dev);
  // The link is woken after the new policy has gone out, so that it does not return to the mode
  // just forbidden.
  if (!m.set && (m.policy_mask & (HCI_ENABLE_SNIFF_MODE | HCI_ENABLE_PARK_MODE))) bta_dm_pm_active(m.bd_addr);
}
