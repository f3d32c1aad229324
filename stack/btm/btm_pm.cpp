// Power modes: the low-power mode (active, hold, sniff, park) of each ACL
// link. Two registered clients and the device manager itself keep one
// request per link each; the requests are merged through a fixed matrix, and
// only one mode command is outstanding in the controller at a time. Requests
// that come meanwhile are stored and sent after the pending command's
// Command Status or the next Mode Change (Core v2.1, Vol 2, Part E, 7.2).
// Stack task only.
#include <algorithm>
#include <cstring>

#include "kernel/byte_stream.h"
#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_int.h"
#include "stack/btm/btm_trace.h"
#include "stack/btu/btu.h"
#include "stack/btu/hcidefs.h"
#include "stack/btu/hcimsgs.h"

namespace {

constexpr uint8_t HCI_SUCCESS = 0;
constexpr uint8_t BTM_PM_NUM_SET_MODES = 3;  // hold, sniff, park
// One past the last link index, so a test for `link >= MAX_L2CAP_LINKS` also catches "no link".
constexpr uint8_t BTM_PM_NO_LINK = MAX_L2CAP_LINKS;
// The device manager's own request slot sits right behind the client slots. Loops that must
// include it run up to and including BTM_MAX_PM_RECORDS.
constexpr uint8_t BTM_PM_INTERNAL_SLOT = BTM_MAX_PM_RECORDS;

// Rows: the earlier request's mode, columns: the later one's (hold, sniff, park).
enum : uint8_t { BTM_PM_GET_INCOMP = 0, BTM_PM_GET_MD1 = 1, BTM_PM_GET_MD2 = 2, BTM_PM_GET_COMP = 3 };
// Indexed by (mode - 1) on both axes. Sniff followed by park reads entry 1 * 3 + 2 = 5, MD1, so
// sniff stays; park followed by sniff reads entry 7, MD2, and again gives sniff. Hold yields to
// both others, and equal modes have their parameters merged.
constexpr uint8_t btm_pm_md_comp_matrix[BTM_PM_NUM_SET_MODES * BTM_PM_NUM_SET_MODES] = {
    BTM_PM_GET_COMP, BTM_PM_GET_MD2,  BTM_PM_GET_MD2,   // hold
    BTM_PM_GET_MD1,  BTM_PM_GET_COMP, BTM_PM_GET_MD1,   // sniff
    BTM_PM_GET_MD1,  BTM_PM_GET_MD2,  BTM_PM_GET_COMP,  // park
};

// For hold, sniff and park: the local features byte and bit of the mode.
constexpr uint8_t btm_pm_mode_off[BTM_PM_NUM_SET_MODES] = {0, 0, 1};
// Same index as btm_pm_mode_off: sniff, at index 1, needs bit 0x80 of features byte 0.
constexpr uint8_t btm_pm_mode_msk[BTM_PM_NUM_SET_MODES] = {0x40, 0x80, 0x01};

uint8_t base_mode(uint8_t mode) { return static_cast<uint8_t>(mode & ~BTM_PM_MD_FORCE); }
bool is_low_power(uint8_t mode) { return mode >= BTM_PM_MD_HOLD && mode <= BTM_PM_MD_PARK; }

// The index found is valid for acl_db and pm_mode_db alike, which run in parallel.
uint8_t pm_find_link(const BD_ADDR bda) {
  for (uint8_t i = 0; i < MAX_L2CAP_LINKS; ++i)
    if (btm_cb.acl_db[i].in_use && bdcmp(btm_cb.acl_db[i].remote_addr, bda) == 0) return i;
  return BTM_PM_NO_LINK;
}

// Merges two requests; false when they are incompatible (the result is
// then active). md1 is the earlier one (the matrix row), null for none.
bool btm_pm_compare_modes(const tBTM_PM_PWR_MD* md1, const tBTM_PM_PWR_MD& md2, tBTM_PM_PWR_MD* res) {
  if (md1 == nullptr) {
    // The walk's first request keeps its FORCE until the walk ends, so that
    // it still wins over a later request without FORCE.
    *res = md2;
    return true;
  }
  // Copies are taken first because res may be the same object as md1, as it is during the walk in
  // btm_pm_get_set_mode.
  const tBTM_PM_PWR_MD a = *md1;
  const tBTM_PM_PWR_MD b = md2;
  // Active beats even a request with FORCE: the callers turn false into active.
  if (base_mode(a.mode) == BTM_PM_MD_ACTIVE || base_mode(b.mode) == BTM_PM_MD_ACTIVE) return false;
  // When both requests carry FORCE, the earlier one wins.
  if (a.mode & BTM_PM_MD_FORCE) {
    *res = a;
    return true;
  }
  if (b.mode & BTM_PM_MD_FORCE) {
    *res = b;
    return true;
  }
  // A mode the matrix does not know is incompatible with everything.
  if (!is_low_power(a.mode) || !is_low_power(b.mode)) return false;
  switch (btm_pm_md_comp_matrix[(a.mode - 1) * BTM_PM_NUM_SET_MODES + (b.mode - 1)]) {
    case BTM_PM_GET_MD1:
      *res = a;
      return true;
    case BTM_PM_GET_MD2:
      *res = b;
      return true;
    case BTM_PM_GET_COMP:
      res->mode = a.mode;
      // The interval ranges are intersected: 400..800 with 600..1000 gives 600..800. Ranges that
      // do not meet, such as 200..500 with 600..800, are incompatible. By then res is partly
      // written, so after false a caller may use only the active mode.
      res->max = std::min(a.max, b.max);
      res->min = std::max(a.min, b.min);
      if (res->max < res->min) return false;
      res->attempt = std::max(a.attempt, b.attempt);
      res->timeout = std::max(a.timeout, b.timeout);
      return true;
    default:
      return false;
  }
}

// The merged setting of the registered slots (and the request).
uint8_t btm_pm_get_set_mode(uint8_t pm_id, const tBTM_PM_MCB& cb, const tBTM_PM_PWR_MD* p_mode,
                            tBTM_PM_PWR_MD* res) {
  // A forced request skips the stored requests of all slots, including one that asks for active.
  if (p_mode && (p_mode->mode & BTM_PM_MD_FORCE)) {
    *res = *p_mode;
    res->mode = base_mode(res->mode);
    return res->mode;
  }
  // With p_mode given, the internal slot is left out, as the request at hand is passed directly.
  // Without it, a stored request is being sent, and the internal slot may hold it.
  const int loop_max = p_mode ? BTM_MAX_PM_RECORDS : BTM_MAX_PM_RECORDS + 1;
  bool have = false;
  for (int i = 0; i < loop_max; ++i) {
    if (!(btm_cb.pm_reg_db[i].mask & BTM_PM_REG_SET)) continue;
    // A single registered slot that wants active keeps the link active, whatever the others ask
    // for.
    if (cb.req_mode[i].mode == BTM_PM_MD_ACTIVE) return BTM_PM_MD_ACTIVE;
    if (!btm_pm_compare_modes(have ? res : nullptr, cb.req_mode[i], res)) return BTM_PM_MD_ACTIVE;
    have = true;
  }
  if (!have) {
    if (!p_mode) return BTM_PM_MD_ACTIVE;
    *res = *p_mode;
  } else if (pm_id == BTM_PM_SET_ONLY_ID && p_mode) {
    // A request made with BTM_PM_SET_ONLY_ID is not in the slots just walked, so it is merged
    // here. A client registered with BTM_PM_REG_SET had its request stored by BTM_SetPowerMode,
    // and the walk has covered it. The copy keeps the walk's result intact while res is rewritten.
    const tBTM_PM_PWR_MD walk = *res;
    if (!btm_pm_compare_modes(p_mode, walk, res)) return BTM_PM_MD_ACTIVE;
  }
  // FORCE only matters while merging; the callers compare the result with plain modes.
  res->mode = base_mode(res->mode);
  return res->mode;
}

// The meaning of value depends on status: the interval for a mode change, BTM_DEV_RESET for a
// reset, and the 0 or 1 of subrating for BTM_PM_STS_SSR.
void pm_notify(uint8_t slot, const BD_ADDR bda, uint8_t status, uint16_t value, uint8_t hci_status) {
  const tBTM_PM_RCB& r = btm_cb.pm_reg_db[slot];
  if ((r.mask & BTM_PM_REG_NOTIF) && r.cback) r.cback(bda, status, value, hci_status);
}

// Sends the merged setting of a link.
uint8_t btm_pm_snd_md_req(uint8_t pm_id, uint8_t link_ind, const tBTM_PM_PWR_MD* p_mode) {
  tBTM_PM_MCB& cb = btm_cb.pm_mode_db[link_ind];
  tBTM_PM_PWR_MD res{};
  res.mode = btm_pm_get_set_mode(pm_id, cb, p_mode, &res);
  const uint8_t mode = res.mode;

  bool chg_ind = false;
  if (cb.state == mode) {
    // Nothing is sent when the link already fits. In sniff with interval 800, a range of 400..1000
    // ends here, while 400..600 needs the mode to be left and entered again.
    if (mode == BTM_PM_MD_ACTIVE || (res.max >= cb.interval && res.min <= cb.interval)) return BTM_CMD_STORED;
    chg_ind = true;  // leave the mode, then enter it with the new parameters
  }
  cb.chg_ind = chg_ind;
  // One low-power mode is not entered from another: the link goes to active first. The flag makes
  // btm_pm_proc_mode_change call this method again to send the setting.
  if (mode != BTM_PM_MD_ACTIVE && cb.state != BTM_PM_MD_ACTIVE) cb.chg_ind = TRUE;
  if (cb.chg_ind) res.mode = BTM_PM_MD_ACTIVE;

  // The link is marked pending only once a command has gone out, so a failed send does not hold up
  // later requests. The id is kept to tell the requester the outcome.
  btm_cb.pm_pend_link = BTM_PM_NO_LINK;
  btm_cb.pm_pend_id = pm_id;
  const uint16_t handle = btm_cb.acl_db[link_ind].hci_handle;
  bool sent = false;
  switch (res.mode) {
    case BTM_PM_MD_ACTIVE:
      if (cb.state == BTM_PM_MD_SNIFF)
        sent = btsnd_hcic_exit_sniff_mode(handle);
      else if (cb.state == BTM_PM_MD_PARK)
        sent = btsnd_hcic_exit_park_mode(handle);
      break;  // nothing leaves hold, and active to active sends nothing
    case BTM_PM_MD_HOLD:
      sent = btsnd_hcic_hold_mode(handle, res.max, res.min);
      break;
    case BTM_PM_MD_SNIFF:
      // Subrating parameters kept by BTM_SetSsrParams go out ahead of the sniff command. A max_lat
      // of 0 means that none are waiting, so clearing it sends them once.
      if (cb.max_lat) {
        btsnd_hcic_sniff_sub_rate(handle, cb.max_lat, cb.min_rmt_to, cb.min_loc_to);
        cb.max_lat = 0;
      }
      sent = btsnd_hcic_sniff_mode(handle, res.max, res.min, res.attempt, res.timeout);
      break;
    case BTM_PM_MD_PARK:
      sent = btsnd_hcic_park_mode(handle, res.max, res.min);
      break;
    default:
      break;
  }
  if (!sent) return BTM_NO_RESOURCES;
  btm_cb.pm_pend_link = link_ind;
  return BTM_CMD_STARTED;
}

// Starts the stored request of the lowest marked link and stops there, since one command may be
// outstanding; other links keep their mark.
void btm_pm_check_stored() {
  for (uint8_t i = 0; i < MAX_L2CAP_LINKS; ++i) {
    tBTM_PM_MCB& cb = btm_cb.pm_mode_db[i];
    if (cb.state & BTM_PM_STORED_MASK) {
      // The mark must go before sending, because btm_pm_snd_md_req compares the whole state byte
      // with the wanted mode.
      cb.state = static_cast<uint8_t>(cb.state & ~BTM_PM_STORED_MASK);
      BTM_TRACE_DEBUG("btm_pm_check_stored :%d", i);
      btm_pm_snd_md_req(BTM_PM_SET_ONLY_ID, i, nullptr);
      break;
    }
  }
}

}  // namespace

// p_pm_id is the input when deregistering and the output when registering. A slot counts as free
// while its mask is 0.
uint8_t BTM_PmRegister(uint8_t mask, uint8_t* p_pm_id, tBTM_PM_STATUS_CBACK p_cb) {
  if (p_pm_id == nullptr) return BTM_ILLEGAL_VALUE;
  if (mask & BTM_PM_DEREG) {
    if (*p_pm_id >= BTM_MAX_PM_RECORDS) return BTM_ILLEGAL_VALUE;
    // The callback pointer may stay, as pm_notify looks at the mask first.
    btm_cb.pm_reg_db[*p_pm_id].mask = 0;
    return BTM_SUCCESS;
  }
  for (uint8_t slot = 0; slot < BTM_MAX_PM_RECORDS; ++slot) {
    if (btm_cb.pm_reg_db[slot].mask != 0) continue;
    if (mask & BTM_PM_REG_NOTIF) {
      if (p_cb == nullptr) return BTM_ILLEGAL_VALUE;
      btm_cb.pm_reg_db[slot].cback = p_cb;
    }
    btm_cb.pm_reg_db[slot].mask = mask;
    *p_pm_id = slot;
    return BTM_SUCCESS;
  }
  return BTM_NO_RESOURCES;
}

uint8_t BTM_SetPowerMode(uint8_t pm_id, const BD_ADDR remote_bda, const tBTM_PM_PWR_MD* p_mode) {
  if (p_mode == nullptr) return BTM_ILLEGAL_VALUE;
  // Ids outside the client slots are treated as requests of the device manager itself.
  if (pm_id >= BTM_MAX_PM_RECORDS) pm_id = BTM_PM_SET_ONLY_ID;
  BTM_TRACE_API("BTM_SetPowerMode: pm_id %d BDA: %08x mode:0x%x", pm_id,
                (remote_bda[2] << 24) + (remote_bda[3] << 16) + (remote_bda[4] << 8) + remote_bda[5], p_mode->mode);
  const uint8_t link = pm_find_link(remote_bda);
  if (link == BTM_PM_NO_LINK) return BTM_UNKNOWN_ADDR;
  tBTM_PM_MCB& cb = btm_cb.pm_mode_db[link];

  const uint8_t mode = base_mode(p_mode->mode);
  // A mode outside active, hold, sniff and park is no request.
  if (mode > BTM_PM_MD_PARK) return BTM_ILLEGAL_VALUE;
  if (mode != BTM_PM_MD_ACTIVE) {
    const uint8_t i = static_cast<uint8_t>(mode - 1);
    if (!(btm_cb.devcb.local_features[btm_pm_mode_off[i]] & btm_pm_mode_msk[i])) return BTM_MODE_UNSUPPORTED;
  }

  if (mode == cb.state) {
    BTM_TRACE_DEBUG("BTM_SetPowerMode: mode:0x%x interval %d max:%d, min:%d", p_mode->mode, cb.interval,
                    p_mode->max, p_mode->min);
    if (mode == BTM_PM_MD_ACTIVE) return BTM_SUCCESS;
    // With FORCE the current interval must lie within min..max; without it, only max counts. At
    // interval 300, a request for 400..800 is already met without FORCE, but with FORCE it goes
    // on.
    if (p_mode->mode & BTM_PM_MD_FORCE) {
      if (p_mode->min <= cb.interval && cb.interval <= p_mode->max) return BTM_SUCCESS;
    } else if (p_mode->max >= cb.interval) {
      return BTM_SUCCESS;
    }
  }

  uint8_t slot = pm_id;
  // While a command is outstanding the caller's p_mode cannot be used at once, so the request is
  // copied to the internal slot. The mask makes the later walk include that slot.
  if (pm_id == BTM_PM_SET_ONLY_ID && btm_cb.pm_pend_link != BTM_PM_NO_LINK) {
    slot = BTM_PM_INTERNAL_SLOT;
    btm_cb.pm_reg_db[slot].mask = BTM_PM_REG_SET;
  }
  if ((pm_id == BTM_PM_SET_ONLY_ID && btm_cb.pm_pend_link != BTM_PM_NO_LINK) ||
      (pm_id != BTM_PM_SET_ONLY_ID && (btm_cb.pm_reg_db[pm_id].mask & BTM_PM_REG_SET))) {
    cb.req_mode[slot] = *p_mode;
    cb.chg_ind = TRUE;
  }

  // A command may go out now only if the link is neither in hold nor awaiting its Mode Change, and
  // no link has a command outstanding.
  if (cb.state != BTM_PM_MD_HOLD && cb.state != BTM_PM_STS_PENDING && btm_cb.pm_pend_link == BTM_PM_NO_LINK)
    return btm_pm_snd_md_req(pm_id, link, p_mode);

  // The link whose own command is pending gets no stored mark; for it, chg_ind leads the Mode
  // Change handler to send again.
  if (btm_cb.pm_pend_link != link) {
    cb.state |= BTM_PM_STORED_MASK;
    BTM_TRACE_DEBUG("btm_pm state stored:%d", link);
  }
  return BTM_CMD_STORED;
}

// The state is returned as it is held, so it can also be BTM_PM_STS_PENDING or carry
// BTM_PM_STORED_MASK.
uint8_t BTM_ReadPowerMode(const BD_ADDR remote_bda, uint8_t* p_mode) {
  const uint8_t link = pm_find_link(remote_bda);
  if (link == BTM_PM_NO_LINK) return BTM_UNKNOWN_ADDR;
  *p_mode = btm_cb.pm_mode_db[link].state;
  return BTM_SUCCESS;
}

uint8_t BTM_SetSsrParams(const BD_ADDR remote_bda, uint16_t max_lat, uint16_t min_rmt_to, uint16_t min_loc_to) {
  const uint8_t link = pm_find_link(remote_bda);
  if (link == BTM_PM_NO_LINK) return BTM_UNKNOWN_ADDR;
  tBTM_PM_MCB& cb = btm_cb.pm_mode_db[link];
  if (cb.state == BTM_PM_MD_ACTIVE || cb.state == BTM_PM_MD_SNIFF) {
    return btsnd_hcic_sniff_sub_rate(btm_cb.acl_db[link].hci_handle, max_lat, min_rmt_to, min_loc_to)
               ? BTM_SUCCESS
               : BTM_NO_RESOURCES;
  }
  // In any other state the values wait until btm_pm_snd_md_req next enters sniff.
  cb.max_lat = max_lat;
  cb.min_rmt_to = min_rmt_to;
  cb.min_loc_to = min_loc_to;
  return BTM_CMD_STORED;
}

BOOLEAN BTM_IsPowerManagerOn() { return TRUE; }

// Clears the state, requests and subrating values of an earlier link that used the same index.
void btm_pm_sm_alloc(uint8_t ind) {
  if (ind >= MAX_L2CAP_LINKS) return;
  btm_cb.pm_mode_db[ind] = tBTM_PM_MCB{};
}

// The waiting client is told before the masks are cleared, as pm_notify would otherwise skip it.
// Clients must register again after a reset.
void btm_pm_reset() {
  const uint8_t link = btm_cb.pm_pend_link;
  const uint8_t id = btm_cb.pm_pend_id;
  if (link < MAX_L2CAP_LINKS && id != BTM_PM_SET_ONLY_ID && id < BTM_MAX_PM_RECORDS)
    pm_notify(id, btm_cb.acl_db[link].remote_addr, BTM_PM_STS_ERROR, BTM_DEV_RESET, 0);
  btm_cb.pm_pend_link = BTM_PM_NO_LINK;
  for (int i = 0; i < BTM_MAX_PM_RECORDS; ++i) btm_cb.pm_reg_db[i].mask = 0;
}

void btm_pm_proc_cmd_status(uint8_t status) {
  const uint8_t link = btm_cb.pm_pend_link;
  if (link >= MAX_L2CAP_LINKS) {
    // The pending link went down before its answer: what other links
    // stored waited for this answer.
    btm_pm_check_stored();
    return;
  }
  uint8_t pm_status = BTM_PM_STS_ERROR;
  if (status == HCI_SUCCESS) {
    // Success only means the controller accepted the command. The real mode is known with the Mode
    // Change, and until then BTM_SetPowerMode sends nothing for this link. After a failure the old
    // state stays.
    btm_cb.pm_mode_db[link].state = BTM_PM_STS_PENDING;
    pm_status = BTM_PM_STS_PENDING;
  }
  const uint8_t id = btm_cb.pm_pend_id;
  if (id != BTM_PM_SET_ONLY_ID && id < BTM_MAX_PM_RECORDS)
    pm_notify(id, btm_cb.acl_db[link].remote_addr, pm_status, 0, status);
  // Released only after the callback, so a request made from within it is stored, not sent. It
  // must be released before btm_pm_check_stored, which may make another link pending.
  btm_cb.pm_pend_link = BTM_PM_NO_LINK;
  btm_pm_check_stored();
}

void btm_pm_proc_mode_change(uint8_t hci_status, uint16_t hci_handle, uint8_t mode, uint16_t interval) {
  const uint8_t link = btm_handle_to_acl_index(hci_handle & HCI_HANDLE_MASK);
  if (link >= MAX_L2CAP_LINKS) return;
  tBTM_PM_MCB& cb = btm_cb.pm_mode_db[link];
  tACL_CONN& acl = btm_cb.acl_db[link];

  // Saved because the new mode overwrites the stored mark, which is tested below.
  const uint8_t old_state = cb.state;
  if (mode == BTM_PM_MD_ACTIVE) {
    if (BTM_GetNumScoLinks() == 0 && acl.restore_pkt_types) {
      BTM_TRACE_DEBUG("btm mode change AFTER unsniffing; hci hdl 0x%x, types 0x%02x/0x%02x", acl.hci_handle,
                      acl.pkt_types_mask, acl.restore_pkt_types);
      const uint16_t types = acl.restore_pkt_types;
      // Cleared first, so the saved packet types are restored once.
      acl.restore_pkt_types = 0;
      btm_set_packet_types(&acl, types);
    }
    // A hold lasts once.
    for (tBTM_PM_PWR_MD& req : cb.req_mode)
      if (base_mode(req.mode) == BTM_PM_MD_HOLD) req.mode = BTM_PM_MD_ACTIVE;
  }
  cb.state = mode;
  cb.interval = interval;

  // The state is already the new mode here, as the send compares against it. For a sniff change
  // from interval 800 to 400..600, the link arrives as active with chg_ind set, and the sniff
  // command with the new range follows. At most one link is served per event.
  if (old_state & BTM_PM_STORED_MASK) {
    btm_pm_snd_md_req(BTM_PM_SET_ONLY_ID, link, nullptr);
  } else {
    for (uint8_t i = 0; i < MAX_L2CAP_LINKS; ++i) {
      if (btm_cb.pm_mode_db[i].chg_ind) {
        btm_pm_snd_md_req(BTM_PM_SET_ONLY_ID, i, nullptr);
        break;
      }
    }
  }

  // Each slot registered for notifications hears of the change, not just the one that asked.
  for (uint8_t slot = 0; slot <= BTM_MAX_PM_RECORDS; ++slot)
    pm_notify(slot, acl.remote_addr, mode, interval, hci_status);

  btm_cont_rswitch_or_chglinkkey(&acl, hci_status);
}

void btm_pm_proc_ssr_evt(const uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = r.le16() & HCI_HANDLE_MASK;
  r.le16();  // maximum transmit latency
  const uint16_t max_rx_lat = r.le16();
  r.le16();  // minimum remote timeout
  r.le16();  // minimum local timeout
  // The fields skipped above still have to be read to keep the position right, and one check after
  // the last covers all 11 bytes.
  if (!r.ok()) {
    BTM_TRACE_ERROR("Sniff Subrating event dropped: %u parameter bytes", len);
    return;
  }
  const uint8_t link = btm_handle_to_acl_index(handle);
  if (link >= MAX_L2CAP_LINKS) return;
  // Subrating is in use when the receive latency differs from the sniff interval: 800 against 800
  // gives 0, 1600 against 800 gives 1.
  const uint16_t use_ssr = btm_cb.pm_mode_db[link].interval != max_rx_lat ? 1 : 0;
  for (uint8_t slot = 0; slot <= BTM_MAX_PM_RECORDS; ++slot)
    pm_notify(slot, btm_cb.acl_db[link].remote_addr, BTM_PM_STS_SSR, use_ssr, status);
}
