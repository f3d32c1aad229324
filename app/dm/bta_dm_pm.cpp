// Link power management: each profile's reports (through the power-manager
// hook) update the connected-services table; the strongest mode among the
// services of a link wins, delayed requests run on three shared timers,
// failed modes are remembered per link, and sniff subrating follows the
// services' settings.
#include <cstring>

#include "app/dm/bta_dm_int.h"
#include "main/trace.h"

// Turns profile reports into link modes. A report adjusts the link policy, adds, updates or
// removes the service's entry in this table, and then has bta_dm_pm_set_mode weigh the peer's
// entries and either command a mode or start a delay. Expired delays and mode-change events are
// posted as messages, whose handlers run the same decision on the table as it then stands. Entries
// stay packed from index 0 to count - 1, which the loops depend on.
tBTA_DM_CONNECTED_SRVCS bta_dm_conn_srvcs;

namespace {

constexpr uint16_t BTA_DM_POLICY_NO_SNIFF = 0x000B;  // role switch, hold, park
constexpr uint8_t BTA_DM_PM_MODE_MASK = BTA_DM_PM_PARK | BTA_DM_PM_SNIFF;  // 0x30
constexpr uint8_t kBackbeat[3] = {0x00, 0x1C, 0xEF};

// First match wins, so an entry with BTA_ALL_APP_ID hides later entries of the same id. Entry 0 is
// the header, hence the scan from 1 up to and including the count.
const tBTA_DM_PM_CFG* bta_dm_pm_find_cfg(uint8_t id, uint8_t app_id) {
  const uint8_t count = p_bta_dm_pm_cfg[0].app_id;  // header {0, entry count, 0}
  for (uint8_t j = 1; j <= count; ++j) {
    const tBTA_DM_PM_CFG& e = p_bta_dm_pm_cfg[j];
    if (e.id == id && (e.app_id == BTA_ALL_APP_ID || e.app_id == app_id)) return &e;
  }
  return nullptr;
}

// Goes through all slots without stopping at the first hit, because bta_dm_pm_set_mode takes a
// free slot without looking for one the peer already holds.
void bta_dm_pm_stop_timer(const BD_ADDR peer_addr) {
  for (int i = 0; i < BTA_DM_NUM_PM_TIMER; ++i) {
    tBTA_PM_TIMER& t = bta_dm_cb.pm_timer[i];
    if (t.active && bdcmp(t.peer_bdaddr, peer_addr) == 0) {
      APPL_TRACE_WARNING("stop dm_pm_timer:%d", i);
      bta_sys_stop_timer(&t.timer);
      t.active = 0;
    }
  }
}

void bta_dm_pm_write_policy(const BD_ADDR peer_addr, uint16_t policy) { BTM_SetLinkPolicy(peer_addr, &policy); }

void bta_dm_pm_timer_cback(timer_list_ent* p_tle) {
  APPL_TRACE_WARNING("dm_pm_timer expires");
  for (int i = 0; i < BTA_DM_NUM_PM_TIMER; ++i) {
    tBTA_PM_TIMER& t = bta_dm_cb.pm_timer[i];
    if (!t.active || &t.timer != p_tle) continue;
    APPL_TRACE_WARNING("dm_pm_timer expires %d", i);
    // The slot is freed before the buffer is requested, so a failed allocation loses this delayed
    // mode but not the timer.
    t.active = 0;
    auto* p_msg = static_cast<tBTA_DM_PM_TIMER*>(GKI_getbuf(sizeof(tBTA_DM_PM_TIMER)));
    if (p_msg == nullptr) return;
    std::memset(p_msg, 0, sizeof(*p_msg));
    p_msg->hdr.event = BTA_DM_PM_TIMER_EVT;
    bdcpy(p_msg->bd_addr, t.peer_bdaddr);
    bta_sys_sendmsg(p_msg);
    return;
  }
}

void bta_dm_pm_btm_cback(const BD_ADDR bd_addr, uint8_t status, uint16_t value, uint8_t hci_status) {
  auto* p_msg = static_cast<tBTA_DM_PM_BTM_STATUS*>(GKI_getbuf(sizeof(tBTA_DM_PM_BTM_STATUS)));
  if (p_msg == nullptr) return;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = BTA_DM_PM_BTM_STATUS_EVT;
  bdcpy(p_msg->bd_addr, bd_addr);
  p_msg->status = status;
  p_msg->value = value;
  p_msg->hci_status = hci_status;
  bta_sys_sendmsg(p_msg);
}

void bta_dm_pm_park(const BD_ADDR peer_addr, tBTA_DM_PEER_DEVICE* p_dev) {
  // Noted before the command, so that a failure event can be charged to park.
  p_dev->pm_mode_attempt = BTA_DM_PM_PARK;
  uint8_t mode = BTM_PM_MD_ACTIVE;
  BTM_ReadPowerMode(peer_addr, &mode);
  if (mode != BTM_PM_MD_PARK) BTM_SetPowerMode(bta_dm_cb.pm_id, peer_addr, &p_bta_dm_pm_md[BTA_DM_PM_PARK_IDX]);
}

void bta_dm_pm_sniff(tBTA_DM_PEER_DEVICE* p_dev, uint8_t index) {
  if (!(p_dev->link_policy & HCI_ENABLE_SNIFF_MODE)) {
    APPL_TRACE_DEBUG("bta_dm_pm_set_mode: Link policy disallows SNIFF, ignore request");
    return;
  }
  p_dev->pm_mode_attempt = BTA_DM_PM_SNIFF;
  uint8_t mode = BTM_PM_MD_ACTIVE;
  BTM_ReadPowerMode(p_dev->peer_bdaddr, &mode);
  APPL_TRACE_DEBUG("bta_dm_pm_sniff cur:%d, idx:%d, info:x%x", mode, index, p_dev->info);
  // A link already in sniff with subrating in use keeps its present parameters, whatever index is
  // asked for.
  if (mode == BTM_PM_MD_SNIFF && (p_dev->info & BTA_DM_DI_USE_SSR)) return;
  if (index >= BTA_DM_PM_PARK_IDX) return;
  // A copy, since the force bit must not stick to the shared table row. Force is added when the
  // running sniff was set up from this side and is now to be changed.
  tBTM_PM_PWR_MD md = p_bta_dm_pm_md[index];
  if (p_dev->info & BTA_DM_DI_INT_SNIFF) md.mode |= BTM_PM_MD_FORCE;
  const uint8_t status = BTM_SetPowerMode(bta_dm_cb.pm_id, p_dev->peer_bdaddr, &md);
  if (status == BTM_CMD_STORED || status == BTM_CMD_STARTED) {
    // SET_SNIFF marks the coming sniff event as the answer to this command; bta_dm_pm_btm_status
    // then sets INT or ACP anew.
    p_dev->info |= BTA_DM_DI_SET_SNIFF;
    p_dev->info &= static_cast<uint8_t>(~(BTA_DM_DI_INT_SNIFF | BTA_DM_DI_ACP_SNIFF));
  }
}

// Picks the numerically highest action among the peer's services, checks it against what they
// allow, then delays or commands it. With timed_out true the delay is skipped. Nothing happens for
// an unknown peer or an empty table.
void bta_dm_pm_set_mode(const BD_ADDR peer_addr, bool timed_out) {
  tBTA_DM_PEER_DEVICE* p_dev = bta_dm_find_peer_device(peer_addr);
  if (p_dev == nullptr || bta_dm_conn_srvcs.count == 0) return;
  uint8_t allowed = 0;
  uint8_t requested = 0;
  uint8_t best = BTA_DM_PM_NO_ACTION;
  uint16_t timeout = 0;
  for (uint8_t j = 0; j < bta_dm_conn_srvcs.count; ++j) {
    const tBTA_DM_SRVCS& srv = bta_dm_conn_srvcs.conn_srvc[j];
    if (bdcmp(srv.peer_bdaddr, peer_addr) != 0) continue;
    const tBTA_DM_PM_CFG* p_cfg = bta_dm_pm_find_cfg(srv.id, srv.app_id);
    if (p_cfg == nullptr || srv.state >= BTA_DM_PM_NUM_EVTS) continue;
    const tBTA_DM_PM_SPEC& spec = p_bta_dm_pm_spec[p_cfg->spec_idx];
    APPL_TRACE_DEBUG("bta_dm_pm_set_mode: srvcsid: %d, state: %d, j: %d", srv.id, srv.state, j);
    // Added before the failure check, so a service whose two actions have both failed still has a
    // say in what is allowed.
    allowed |= spec.allow_mask;
    const tBTA_DM_PM_ACTN* p_act = &spec.actn_tbl[srv.state][0];
    // Action 0 is the preference and action 1 the fallback. If sniff is marked failed and action 0
    // is sniff, action 1 is tried; if that names a failed mode as well, the service makes no
    // request.
    if (p_act->power_mode & p_dev->pm_mode_failed & BTA_DM_PM_MODE_MASK) {
      p_act = &spec.actn_tbl[srv.state][1];
      if (p_act->power_mode & p_dev->pm_mode_failed & BTA_DM_PM_MODE_MASK) continue;
    }
    requested |= p_act->power_mode;
    // Strictly greater, so with equal actions the first entry keeps its delay: two equal requests
    // with delays 5 and 9 give 5.
    if (p_act->power_mode > best) {
      best = p_act->power_mode;
      timeout = p_act->timeout;
    }
  }
  // One service allowing the winner is enough, as allowed is a union. Otherwise the other
  // low-power mode is used if it was both requested and allowed: winner 0x20, allowed 0x10 and
  // requested 0x30 give 0x10. The delay of the replaced winner stays.
  if ((best & BTA_DM_PM_MODE_MASK) && !(best & allowed & BTA_DM_PM_MODE_MASK)) {
    best = allowed & requested & BTA_DM_PM_MODE_MASK;
    if (best == 0) return;
  }
  // The mode itself is not stored with the timer; on expiry it is worked out again from the table.
  // With all timers taken, no mode is set.
  if (timeout != 0 && !timed_out) {
    for (int i = 0; i < BTA_DM_NUM_PM_TIMER; ++i) {
      tBTA_PM_TIMER& t = bta_dm_cb.pm_timer[i];
      if (t.active) continue;
      t.active = 1;
      bdcpy(t.peer_bdaddr, peer_addr);
      t.timer.p_cback = bta_dm_pm_timer_cback;
      bta_sys_start_timer(&t.timer, 0, timeout);
      APPL_TRACE_WARNING("start dm_pm_timer:%d, %d", i, timeout);
      return;
    }
    APPL_TRACE_WARNING("bta_dm_act dm_pm_timer no more");
    return;
  }
  if (best == BTA_DM_PM_PARK) {
    bta_dm_pm_park(peer_addr, p_dev);
  } else if ((best & BTA_DM_PM_MODE_MASK) == BTA_DM_PM_SNIFF) {
    bta_dm_pm_sniff(p_dev, best & BTA_DM_PM_SNIFF_MASK);
  } else if (best == BTA_DM_PM_ACTIVE) {
    bta_dm_pm_active(peer_addr);
  }
}

// Compares the row indices of the services' subrating settings, not latencies: indices 0, 2 and 1
// give row 2. Row 0 applies when no service is configured, and a max_lat of 0 sends nothing.
void bta_dm_pm_ssr(const BD_ADDR peer_addr) {
  uint8_t ssr = 0;
  for (uint8_t j = 0; j < bta_dm_conn_srvcs.count; ++j) {
    const tBTA_DM_SRVCS& srv = bta_dm_conn_srvcs.conn_srvc[j];
    if (bdcmp(srv.peer_bdaddr, peer_addr) != 0) continue;
    const tBTA_DM_PM_CFG* p_cfg = bta_dm_pm_find_cfg(srv.id, srv.app_id);
    if (p_cfg == nullptr) continue;
    const uint8_t s = p_bta_dm_pm_spec[p_cfg->spec_idx].ssr;
    if (s > ssr) ssr = s;
  }
  const tBTA_DM_SSR_SPEC& spec = p_bta_dm_ssr_spec[ssr];
  APPL_TRACE_WARNING("bta_dm_pm_ssr:%d, lat:%d", ssr, spec.max_lat);
  if (spec.max_lat != 0) BTM_SetSsrParams(peer_addr, spec.max_lat, spec.min_rmt_to, spec.min_loc_to);
}

// While SCO runs, sniff on a HID link disturbs the audio: the HID link is
// held active with sniff taken out of its policy until SCO closes.
void bta_dm_pm_hid_sniff_workaround_on_sco(bool sco_active, uint8_t status) {
  for (uint8_t j = 0; j < bta_dm_conn_srvcs.count; ++j) {
    const tBTA_DM_SRVCS& srv = bta_dm_conn_srvcs.conn_srvc[j];
    if (srv.id != BTA_ID_HH) continue;
    APPL_TRACE_DEBUG("%s: SCO status change(Active: %d), modify HID link policy. state: %d",
                     "bta_dm_pm_hid_sniff_workaround_on_sco", sco_active, status);
    tBTA_DM_PEER_DEVICE* p_dev = bta_dm_find_peer_device(srv.peer_bdaddr);
    if (p_dev == nullptr) continue;
    BD_ADDR peer;
    bdcpy(peer, srv.peer_bdaddr);
    if (sco_active) {
      bta_dm_pm_active(peer);
      // Storing the reduced policy in the device record also makes bta_dm_pm_sniff refuse later
      // requests while audio runs.
      p_dev->link_policy = bta_dm_cb.cur_policy & BTA_DM_POLICY_NO_SNIFF;
      bta_dm_pm_write_policy(peer, p_dev->link_policy);
    } else {
      // Restored before the mode is chosen, otherwise bta_dm_pm_sniff would still see sniff
      // disallowed and ignore the request.
      p_dev->link_policy = bta_dm_cb.cur_policy;
      bta_dm_pm_write_policy(peer, p_dev->link_policy);
      bta_dm_pm_set_mode(peer, false);
    }
  }
}

bool bta_dm_is_sco_active() {
  bool active = false;
  for (uint8_t j = 0; j < bta_dm_conn_srvcs.count; ++j) {
    const tBTA_DM_SRVCS& srv = bta_dm_conn_srvcs.conn_srvc[j];
    if (srv.id == BTA_ID_AG && srv.state == BTA_SYS_SCO_OPEN) active = true;
  }
  APPL_TRACE_DEBUG("bta_dm_is_sco_active: SCO active: %d", active);
  return active;
}

}  // namespace

void bta_dm_init_pm() {
  bta_dm_conn_srvcs = tBTA_DM_CONNECTED_SRVCS{};
  if (p_bta_dm_pm_cfg[0].app_id != 0) {
    bta_sys_pm_register(bta_dm_pm_cback);
    BTM_PmRegister(BTM_PM_REG_SET | BTM_PM_REG_NOTIF, &bta_dm_cb.pm_id, bta_dm_pm_btm_cback);
  }
}

void bta_dm_disable_pm() {
  BTM_PmRegister(BTM_PM_DEREG, &bta_dm_cb.pm_id, nullptr);
  bta_dm_pm_stop_all_timers();
}

void bta_dm_pm_stop_all_timers() {
  for (tBTA_PM_TIMER& t : bta_dm_cb.pm_timer) {
    if (!t.active) continue;
    bta_sys_stop_timer(&t.timer);
    t.active = 0;
  }
}

// A link went down: its services' entries go with it, whatever their last
// report (a profile that never reports its close, as the socket profiles,
// would otherwise hold the peer's next link to its last mode, and stale
// entries would fill the table for every peer), and so do its delays.
void bta_dm_pm_link_down(const BD_ADDR peer_addr) {
  bta_dm_pm_stop_timer(peer_addr);
  tBTA_DM_CONNECTED_SRVCS& cs = bta_dm_conn_srvcs;
  // kept is the write position and stays at or below j, so survivors move down in order. With
  // entries A, B, A, C and link A gone, B lands at 0, C at 1 and count becomes 2.
  uint8_t kept = 0;
  for (uint8_t j = 0; j < cs.count && j < BTA_DM_NUM_CONN_SRVS; ++j) {
    if (bdcmp(cs.conn_srvc[j].peer_bdaddr, peer_addr) == 0) {
      APPL_TRACE_DEBUG("bta_dm_pm_link_down: conn_srvc id:%d, app_id:%d removed", cs.conn_srvc[j].id,
                       cs.conn_srvc[j].app_id);
      continue;
    }
    if (kept != j) cs.conn_srvc[kept] = cs.conn_srvc[j];
    ++kept;
  }
  cs.count = kept;
}

void bta_dm_pm_active(const BD_ADDR peer_addr) {
  tBTM_PM_PWR_MD md{};
  md.mode = BTM_PM_MD_ACTIVE;
  BTM_SetPowerMode(bta_dm_cb.pm_id, peer_addr, &md);
}

void bta_dm_pm_cback(uint8_t status, uint8_t id, uint8_t app_id, const uint8_t* peer_addr) {
  APPL_TRACE_DEBUG("bta_dm_pm_cback: st(%d), id(%d), app(%d)", status, id, app_id);
  if (peer_addr == nullptr) return;
  BD_ADDR peer;
  bdcpy(peer, peer_addr);

  // Link policy first: hold only while SCO or a transfer runs, and on the
  // first connection of a headset known to fail in sniff.
  bool restrict_policy = status == BTA_SYS_SCO_OPEN || status == BTA_SYS_CONN_BUSY;
  if (status == BTA_SYS_CONN_OPEN) {
    if (std::memcmp(peer, kBackbeat, sizeof(kBackbeat)) == 0) {
      APPL_TRACE_EVENT(" bta_dm_pm_BackBeat %02x:%02x:%02x", peer[0], peer[1], peer[2]);
      APPL_TRACE_EVENT(" bta_dm_pm_BackBeat  ");
      restrict_policy = true;
    } else {
      APPL_TRACE_DEBUG("This is not BackBeat Headset");
    }
  }
  if (restrict_policy) {
    bta_dm_pm_write_policy(peer, p_bta_dm_cfg->policy_settings & HCI_ENABLE_HOLD_MODE);
  } else if (status == BTA_SYS_SCO_CLOSE || status == BTA_SYS_CONN_IDLE) {
    bta_dm_pm_write_policy(peer, p_bta_dm_cfg->policy_settings);
  }

  const tBTA_DM_PM_CFG* p_cfg = bta_dm_pm_find_cfg(id, app_id);
  if (p_cfg == nullptr || status >= BTA_DM_PM_NUM_EVTS) return;
  // Comes before the action is looked at, so a report with no action also ends the peer's pending
  // delay.
  bta_dm_pm_stop_timer(peer);
  const uint8_t action = p_bta_dm_pm_spec[p_cfg->spec_idx].actn_tbl[status][0].power_mode;
  if (action == BTA_DM_PM_NO_ACTION) return;

  tBTA_DM_CONNECTED_SRVCS& cs = bta_dm_conn_srvcs;
  int found = -1;
  for (uint8_t j = 0; j < cs.count; ++j) {
    if (cs.conn_srvc[j].id == id && cs.conn_srvc[j].app_id == app_id && bdcmp(cs.conn_srvc[j].peer_bdaddr, peer) == 0) {
      found = j;
      break;
    }
  }
  // NO_PREF takes the service out of the table, and the mode decision below then rests on the
  // remaining ones. Removing index 1 of 4 moves 2 to 1 and 3 to 2.
  if (action == BTA_DM_PM_NO_PREF) {
    if (found < 0) {
      APPL_TRACE_WARNING("bta_dm_act no entry for connected service cbs");
      return;
    }
    for (uint8_t j = static_cast<uint8_t>(found); j + 1 < cs.count; ++j) cs.conn_srvc[j] = cs.conn_srvc[j + 1];
    --cs.count;
  } else if (found >= 0) {
    cs.conn_srvc[found].state = status;
  } else {
    if (cs.count >= BTA_DM_NUM_CONN_SRVS) {
      APPL_TRACE_WARNING("bta_dm_act no more connected service cbs");
      return;
    }
    tBTA_DM_SRVCS& e = cs.conn_srvc[cs.count++];
    bdcpy(e.peer_bdaddr, peer);
    e.id = id;
    e.app_id = app_id;
    e.state = status;
    APPL_TRACE_WARNING("new conn_srvc id:%d, app_id:%d", id, app_id);
  }

  bta_dm_pm_set_mode(peer, false);

  // Runs after the mode decision, so that on open it overrides a sniff just requested for a HID
  // link. The second case covers a HID device that connects while audio is already running.
  if (status == BTA_SYS_SCO_OPEN || status == BTA_SYS_SCO_CLOSE) {
    bta_dm_pm_hid_sniff_workaround_on_sco(status == BTA_SYS_SCO_OPEN, status);
  } else if (status == BTA_SYS_CONN_OPEN && id == BTA_ID_HH && bta_dm_is_sco_active()) {
    bta_dm_pm_hid_sniff_workaround_on_sco(true, status);
  }
}

void bta_dm_pm_btm_status(tBTA_DM_MSG* p_data) {
  const tBTA_DM_PM_BTM_STATUS& m = p_data->pm_status;
  APPL_TRACE_DEBUG("bta_dm_pm_btm_status:%d", m.status);
  tBTA_DM_PEER_DEVICE* p_dev = bta_dm_find_peer_device(m.bd_addr);
  if (p_dev == nullptr) return;
  switch (m.status) {
    case BTM_PM_MD_ACTIVE:
      if (m.hci_status != 0) {
        // Failed bits build up in the device record and steer the next decision to the fallback
        // actions. A failure with no park or sniff attempt behind it is ignored, since there is no
        // mode to rule out.
        const uint8_t failed = p_dev->pm_mode_attempt & BTA_DM_PM_MODE_MASK;
        if (failed == 0) break;
        p_dev->pm_mode_failed |= failed;
      } else {
        // Back from hold or park with subrating in use, the parameters are sent again, once per
        // low period.
        if (p_dev->prev_low) bta_dm_pm_ssr(m.bd_addr);
        p_dev->prev_low = 0;
      }
      bta_dm_pm_stop_timer(m.bd_addr);
      bta_dm_pm_set_mode(m.bd_addr, false);
      break;
    case BTM_PM_MD_HOLD:
    case BTM_PM_MD_PARK:
      if (p_dev->info & BTA_DM_DI_USE_SSR) p_dev->prev_low = m.status;
      break;
    case BTM_PM_MD_SNIFF: {
      // Read before the flags are cleared. Exactly one of INT and ACP is set afterwards, and INT
      // makes the next sniff command carry the force bit.
      const bool ours = p_dev->info & BTA_DM_DI_SET_SNIFF;
      p_dev->info &= static_cast<uint8_t>(~(BTA_DM_DI_SET_SNIFF | BTA_DM_DI_INT_SNIFF | BTA_DM_DI_ACP_SNIFF));
      p_dev->info |= ours ? BTA_DM_DI_INT_SNIFF : BTA_DM_DI_ACP_SNIFF;
      break;
    }
    case BTM_PM_STS_SSR:
      if (m.value) {
        p_dev->info |= BTA_DM_DI_USE_SSR;
      } else {
        p_dev->info &= static_cast<uint8_t>(~BTA_DM_DI_USE_SSR);
      }
      break;
    case BTM_PM_STS_ERROR:
      p_dev->info &= static_cast<uint8_t>(~BTA_DM_DI_SET_SNIFF);
      break;
    default:
      break;
  }
}

void bta_dm_pm_timer(tBTA_DM_MSG* p_data) {
  APPL_TRACE_WARNING("proc dm_pm_timer expires");
  // True keeps an action with a delay from starting that delay over.
  bta_dm_pm_set_mode(p_data->pm_timer.bd_addr, true);
}
