// ACL links of the device manager: the record of every ACL link (handle,
// role, packet types, the peer's version and features), the default link
// settings applied when a link is established, role switch and link-key
// change with the encryption pause, the guarded requests (link policy, RSSI,
// link quality, QoS), the busy level, the paging gate and the RFCOMM server
// channel map. L2CAP tells this area of created and removed links; the HCI
// event dispatch hands it the events of a link. Stack task only.
#include <cstring>

#include "kernel/byte_stream.h"
#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_int.h"
#include "stack/btm/btm_trace.h"
#include "stack/btu/btu.h"
#include "stack/btu/hcidefs.h"
#include "stack/btu/hcimsgs.h"
#include "stack/l2cap/l2c_int.h"

namespace {

constexpr uint32_t BTM_DEV_REPLY_TIMEOUT = 3;  // seconds of a guarded request
constexpr uint8_t HCI_SUCCESS = 0;
constexpr uint8_t HCI_ERR_PEER_USER = 0x13;         // remote user terminated connection
constexpr uint8_t HCI_ERR_HW_FAILURE = 0x03;        // reason given to L2CAP when the device goes down
constexpr uint8_t HCI_ERR_COMMAND_DISALLOWED = 0x11;  // status of a role switch still running
constexpr uint8_t HCI_EXT_FEATURES_PAGE_1 = 1;
// Reported in place of the link count while a page or an inquiry runs.
constexpr uint8_t BTM_BUSY_LEVEL_PAGING_OR_INQ = 10;
// One past the last table index, so a range check tells a found link from none.
constexpr uint8_t BTM_ACL_NO_INDEX = MAX_L2CAP_LINKS;
constexpr uint16_t HCI_ACL_1017 = 1017;

// LMP feature bits (Core v2.1, Vol 2, Part C, 3.3), as (byte, mask).
struct tFEAT {
  uint8_t byte;
  uint8_t mask;
};
constexpr tFEAT F_3_SLOT = {0, 0x01};
constexpr tFEAT F_5_SLOT = {0, 0x02};
constexpr tFEAT F_SWITCH = {0, 0x20};
constexpr tFEAT F_HOLD = {0, 0x40};
constexpr tFEAT F_SNIFF = {0, 0x80};
constexpr tFEAT F_PARK = {1, 0x01};
constexpr tFEAT F_EDR_ACL_2MPS = {3, 0x02};
constexpr tFEAT F_EDR_ACL_3MPS = {3, 0x04};
constexpr tFEAT F_3_SLOT_EDR_ACL = {4, 0x80};
constexpr tFEAT F_5_SLOT_EDR_ACL = {5, 0x01};
constexpr tFEAT F_PAUSE_ENCRYPTION = {5, 0x04};
constexpr tFEAT F_SIMPLE_PAIRING = {6, 0x08};
constexpr uint8_t F_EXT_HOST_SSP = 0x01;  // page 1, byte 0: host supports simple pairing

bool has(const uint8_t* f, tFEAT b) { return (f[b.byte] & b.mask) != 0; }

// Packet-type bits (Core v2.1, Vol 2, Part E, 7.1.5). The EDR bits say
// "do not use".
constexpr uint16_t PKT_DM1 = 0x0008, PKT_DH1 = 0x0010, PKT_DM3 = 0x0400, PKT_DH3 = 0x0800;
constexpr uint16_t PKT_DM5 = 0x4000, PKT_DH5 = 0x8000;
constexpr uint16_t PKT_NO_2_DH1 = 0x0002, PKT_NO_3_DH1 = 0x0004, PKT_NO_2_DH3 = 0x0100;
constexpr uint16_t PKT_NO_3_DH3 = 0x0200, PKT_NO_2_DH5 = 0x1000, PKT_NO_3_DH5 = 0x2000;
// The six basic-rate bits together; a set bit allows its packet type.
constexpr uint16_t PKT_BR_MASK = 0xCC18;
// The six EDR bits together; here a set bit forbids its packet type, so limits are added with OR
// and not removed with AND.
constexpr uint16_t PKT_EDR_MASK = 0x3306;
constexpr uint16_t PKT_NO_2MBPS = PKT_NO_2_DH1 | PKT_NO_2_DH3 | PKT_NO_2_DH5;  // 0x1102
constexpr uint16_t PKT_NO_3MBPS = PKT_NO_3_DH1 | PKT_NO_3_DH3 | PKT_NO_3_DH5;  // 0x2204
constexpr uint16_t PKT_NO_3SLOT_EDR = PKT_NO_2_DH3 | PKT_NO_3_DH3;             // 0x0300
constexpr uint16_t PKT_NO_5SLOT_EDR = PKT_NO_2_DH5 | PKT_NO_3_DH5;             // 0x3000

const uint8_t* local_features() { return btm_cb.devcb.local_features; }

// Expects the bare handle: callers taking it from an event must first mask it with
// HCI_HANDLE_MASK.
tACL_CONN* acl_by_handle(uint16_t handle) {
  const uint8_t i = btm_handle_to_acl_index(handle);
  return i < MAX_L2CAP_LINKS ? &btm_cb.acl_db[i] : nullptr;
}

// Valid just for pointers into btm_cb.acl_db, whose index is shared with the power-mode table
// pm_mode_db.
uint8_t acl_index(const tACL_CONN* p) { return static_cast<uint8_t>(p - btm_cb.acl_db); }

void acl_log_bda(const char* fmt, const uint8_t* a) {
  BTM_TRACE_API(fmt, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Both sides can pause encryption for a role switch or key change (Core
// v2.1, Vol 2, Part C, 4.2.5.5), so it need not be turned off first.
bool acl_needs_encrypt_off(const tACL_CONN* p) {
  // If either side lacks the pause feature, an encrypted link must have its encryption turned off
  // before the switch or key change.
  return btm_sec_dev_rec_encrypted(p->remote_addr) &&
         !(has(local_features(), F_PAUSE_ENCRYPTION) && has(p->features, F_PAUSE_ENCRYPTION));
}

// Connection and disconnection events go out whatever event mask was registered, unlike the role
// change and level events.
void acl_give_bl_event(const tBTM_BL_EVENT_DATA& evt) {
  if (btm_cb.p_bl_changed_cb) btm_cb.p_bl_changed_cb(&evt);
}

void acl_report_role_change_evt(const BD_ADDR bda, uint8_t new_role, uint8_t hci_status, uint8_t rs_st) {
  if (btm_cb.p_bl_changed_cb && (btm_cb.bl_evt_mask & BTM_BL_ROLE_CHG_MASK)) {
    tBTM_BL_EVENT_DATA evt{};
    evt.event = BTM_BL_ROLE_CHG_EVT;
    evt.p_bda = bda;
    evt.new_role = new_role;
    evt.hci_status = hci_status;
    btm_cb.p_bl_changed_cb(&evt);
  }
  BTM_TRACE_DEBUG("Role Switch Event: new_role 0x%02x, HCI Status 0x%02x, rs_st:%d", new_role, hci_status, rs_st);
}

// Tells the role-switch requester that its switch ended (only for its peer).
void btm_acl_report_role_change(uint8_t hci_status, const uint8_t* bda) {
  // Does nothing without a waiting requester, so the paths of a switch may call it more than once.
  if (btm_cb.p_switch_role_cb == nullptr || bda == nullptr) return;
  if (bdcmp(btm_cb.devcb_switch_role_ref.remote_bd_addr, bda) != 0) return;
  tBTM_ROLE_SWITCH_CMPL ref = btm_cb.devcb_switch_role_ref;
  ref.hci_status = hci_status;
  tBTM_CMPL_CB p_cb = btm_cb.p_switch_role_cb;
  // The slot is cleared before the call and the result passed as a copy, so the callback can start
  // another role switch at once.
  btm_cb.devcb_switch_role_ref = tBTM_ROLE_SWITCH_CMPL{};
  btm_cb.p_switch_role_cb = nullptr;
  p_cb(&ref);
}

// Calls the change-link-key callback once with the stored result.
void acl_report_link_key_change() {
  tBTM_CMPL_CB p_cb = btm_cb.p_chg_link_key_cb;
  // Cleared before the call so that the result is reported once. The callback gets the stored
  // result itself, which a new BTM_ChangeLinkKey would reset.
  btm_cb.p_chg_link_key_cb = nullptr;
  if (p_cb) p_cb(&btm_cb.devcb_chg_link_key_ref);
}

// A guarded request: 2 when pending, 7 without a link, else sent with its timer.
template <typename Send>
uint8_t acl_guarded_request(const BD_ADDR bda, tBTM_CMPL_CB p_cb, tBTM_CMPL_CB& slot, timer_list_ent& timer,
                            Send send) {
  // The slot doubles as busy mark: one request of a kind can wait at a time, whichever link it is
  // for.
  if (slot) return BTM_BUSY;
  tACL_CONN* p = btm_bda_to_acl(bda);
  if (!p) return BTM_UNKNOWN_ADDR;
  // Timer and slot are set before sending and taken back if the command cannot be sent, so a
  // failed request does not block the next one.
  btu_start_timer(&timer, TLE_TYPE_BTM_ACL, BTM_DEV_REPLY_TIMEOUT);
  slot = p_cb;
  if (!send(p->hci_handle)) {
    btu_stop_timer(&timer);
    slot = nullptr;
    return BTM_NO_RESOURCES;
  }
  return BTM_CMD_STARTED;
}

// Takes a guarded request's callback for its completion.
tBTM_CMPL_CB acl_take_guard(tBTM_CMPL_CB& slot, timer_list_ent& timer) {
  // An answer that comes after the timeout finds the slot empty, and its completion handler then
  // returns without a report.
  btu_stop_timer(&timer);
  tBTM_CMPL_CB p_cb = slot;
  slot = nullptr;
  return p_cb;
}

void acl_address_of_handle(uint16_t handle, BD_ADDR out) {
  // Without a link to the handle the output is left as it was; the completion handlers pass in a
  // zeroed address.
  if (tACL_CONN* p = acl_by_handle(handle)) bdcpy(out, p->remote_addr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Link table.

void btm_acl_init() {
  BTM_TRACE_DEBUG("btm_acl_init");
  btm_cb.btm_def_link_super_tout = BTM_DEFAULT_LINK_SUPER_TOUT;
  btm_cb.acl_disc_reason = 0xFF;
  GKI_init_q(&btm_cb.page_queue);
  btm_cb.pm_pend_link = MAX_L2CAP_LINKS;  // no mode command pending
}

// The in_use test matters because a removed entry keeps its old handle and address until it is
// used again.
uint8_t btm_handle_to_acl_index(uint16_t hci_handle) {
  for (uint8_t i = 0; i < MAX_L2CAP_LINKS; ++i)
    if (btm_cb.acl_db[i].in_use && btm_cb.acl_db[i].hci_handle == hci_handle) return i;
  return BTM_ACL_NO_INDEX;
}

tACL_CONN* btm_bda_to_acl(const uint8_t* bda) {
  if (bda == nullptr) return nullptr;
  for (tACL_CONN& p : btm_cb.acl_db)
    if (p.in_use && bdcmp(p.remote_addr, bda) == 0) return &p;
  return nullptr;
}

// Records a new link and starts collecting what is known of the peer. The default settings and the
// connection event come later in btm_establish_continue, once the features are there, so a link is
// not announced from here unless they are known already.
void btm_acl_created(const BD_ADDR bda, const uint8_t* dc, const uint8_t* bdn, uint16_t hci_handle,
                     uint8_t link_role) {
  // A second report for the same peer updates handle and role and sends the policy again. It reads
  // no features and gives no second connection event.
  if (tACL_CONN* p = btm_bda_to_acl(bda)) {
    p->hci_handle = hci_handle;
    p->link_role = link_role;
    acl_log_bda("Duplicate btm_acl_created: RemBdAddr: %02x%02x%02x%02x%02x%02x", bda);
    // A local copy, because BTM_SetLinkPolicy clears unsupported bits in the value it is given.
    uint16_t policy = btm_cb.btm_def_link_policy;
    BTM_SetLinkPolicy(p->remote_addr, &policy);
    return;
  }

  tACL_CONN* p = nullptr;
  for (tACL_CONN& e : btm_cb.acl_db) {
    if (!e.in_use) {
      p = &e;
      break;
    }
  }
  // With a full table the link gets no record, so later lookups by its address or handle find
  // nothing.
  if (p == nullptr) {
    BTM_TRACE_ERROR("btm_acl_created: all %d links in use, link 0x%x not recorded", MAX_L2CAP_LINKS, hci_handle);
    return;
  }

  *p = tACL_CONN{};
  // The entry was reset just above, so no features, packet types or switch states of an earlier
  // link carry over.
  p->in_use = TRUE;
  p->hci_handle = hci_handle;
  p->link_role = link_role;
  p->link_super_tout = btm_cb.btm_def_link_super_tout;
  btm_pm_sm_alloc(acl_index(p));
  bdcpy(p->remote_addr, bda);
  if (dc) std::memcpy(p->remote_dc, dc, DEV_CLASS_LEN);
  if (bdn) {
    std::memcpy(p->remote_name, bdn, BD_NAME_LEN);
    // The name may fill all BD_NAME_LEN bytes; the extra byte ends it.
    p->remote_name[BD_NAME_LEN] = 0;
  }

  // For a peer with a security record the clock offset and version are requested here, and its
  // stored features can spare the feature request.
  if (const uint8_t* rec_features = btm_sec_dev_rec_features(hci_handle)) {
    btsnd_hcic_read_rmt_clk_offset(hci_handle);
    btsnd_hcic_rmt_ver_req(hci_handle);
    static constexpr BD_FEATURES zero = {};
    // All zero means that the features have not been read yet, so the request at the end is still
    // needed.
    if (std::memcmp(rec_features, zero, BD_FEATURES_LEN) != 0) {
      std::memcpy(p->features, rec_features, BD_FEATURES_LEN);
      // Whether the peer's host also supports simple pairing stands in extended page 1, so setup
      // goes on in btm_read_remote_ext_features_complete.
      if (btm_cb.security_mode == BTM_SEC_MODE_SP && has(p->features, F_SIMPLE_PAIRING)) {
        btsnd_hcic_rmt_ext_features(hci_handle, HCI_EXT_FEATURES_PAGE_1);
        return;
      }
      // No simple pairing is possible, so nothing more has to be read and setup can finish at
      // once.
      btm_sec_dev_rec_set_sm4(hci_handle, FALSE);
      btm_establish_continue(p);
      return;
    }
  }
  // The answer continues in btm_read_remote_features_complete.
  btsnd_hcic_rmt_features_req(hci_handle);
}

void btm_acl_removed(const BD_ADDR bda) {
  tACL_CONN* p = btm_bda_to_acl(bda);
  if (!p) return;
  // Cleared first, so lookups made from the callbacks below no longer find this link. The entry
  // itself stays readable because it is part of a fixed table.
  p->in_use = FALSE;
  // The link's power-mode state goes with it: a request stored for it must
  // not reach its stale handle or a later link in the same entry.
  const uint8_t i = acl_index(p);
  if (btm_cb.pm_pend_link == i) btm_cb.pm_pend_link = MAX_L2CAP_LINKS;
  btm_pm_sm_alloc(i);
  // A role switch still waiting for this peer ends here. Its status is the preset
  // HCI_ERR_COMMAND_DISALLOWED unless a role change result has already replaced it.
  btm_acl_report_role_change(btm_cb.devcb_switch_role_ref.hci_status, bda);
  tBTM_BL_EVENT_DATA evt{};
  evt.event = BTM_BL_DISCN_EVT;
  evt.p_bda = p->remote_addr;
  acl_give_bl_event(evt);
  btm_acl_update_busy_level(BTM_BLI_ACL_DOWN_EVT);
}

void btm_acl_device_down() {
  for (tACL_CONN& p : btm_cb.acl_db) {
    if (!p.in_use) continue;
    l2c_link_hci_disc_comp(p.hci_handle, HCI_ERR_HW_FAILURE);
    // L2CAP removes the link here; one it did not know is removed directly,
    // so no stale link survives a reset.
    if (p.in_use) btm_acl_removed(p.remote_addr);
  }
}

// Stores the peer's features and decides whether simple pairing needs a further query before the
// link setup can finish.
void btm_read_remote_features_complete(const uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = r.le16() & HCI_HANDLE_MASK;
  BD_FEATURES features;
  r.bytes(features, sizeof(features));
  // One check after the reads covers all of them: an event that is too short is dropped before its
  // values are used.
  if (!r.ok()) {
    BTM_TRACE_ERROR("Read Remote Supported Features Complete dropped: %u parameter bytes", len);
    return;
  }
  if (status != HCI_SUCCESS) return;
  tACL_CONN* pa = acl_by_handle(handle);
  if (!pa) return;
  std::memcpy(pa->features, features, BD_FEATURES_LEN);
  // The security record gets the features too; btm_acl_created reads them there at the next
  // connection.
  btm_sec_dev_rec_set_features(handle, pa->remote_addr, features);
  if (btm_cb.security_mode == BTM_SEC_MODE_SP && has(features, F_SIMPLE_PAIRING)) {
    // If this command cannot be sent, no answer will come, so the link goes on below as one
    // without simple pairing.
    if (btsnd_hcic_rmt_ext_features(handle, HCI_EXT_FEATURES_PAGE_1)) return;
  }
  // A security request that was waiting for this answer is submitted again now that the pairing
  // mode is settled.
  if (btm_sec_dev_rec_set_sm4(handle, FALSE)) l2cu_resubmit_pending_sec_req(pa->remote_addr);
  btm_establish_continue(pa);
}

void btm_read_remote_ext_features_complete(const uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  const uint8_t status = r.u8();
  if (!r.ok()) return;
  if (status != HCI_SUCCESS) return;  // a failed request (also from its Command Status)
  const uint16_t handle = r.le16() & HCI_HANDLE_MASK;
  const uint8_t page_num = r.u8();
  const uint8_t max_page = r.u8();
  uint8_t ext[BD_FEATURES_LEN];
  r.bytes(ext, sizeof(ext));
  if (!r.ok()) {
    BTM_TRACE_ERROR("Read Remote Extended Features Complete dropped: %u parameter bytes", len);
    return;
  }
  tACL_CONN* pa = acl_by_handle(handle);
  if (!pa) return;
  // All three must hold: page 1, a peer that has extended pages, and bit 0 of the first byte. With
  // page 1, max_page 1 and ext[0] 0x03 this is true; with max_page 0 it is false.
  const bool ssp = page_num == HCI_EXT_FEATURES_PAGE_1 && max_page != 0 && (ext[0] & F_EXT_HOST_SSP);
  BTM_TRACE_DEBUG("ext_features_complt page_num:%d max_page:%d f[0]:x%02x, sm4:%x, pend:%d", page_num, max_page,
                  ext[0], ssp ? 1 : 0, 0);
  if (btm_sec_dev_rec_set_sm4(handle, ssp ? TRUE : FALSE)) l2cu_resubmit_pending_sec_req(pa->remote_addr);
  btm_establish_continue(pa);
}

// Fills in the version fields, which stay 0 if the request fails. Link setup does not wait for
// this answer.
void btm_read_remote_version_complete(const uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = r.le16() & HCI_HANDLE_MASK;
  const uint8_t lmp_version = r.u8();
  const uint16_t manufacturer = r.le16();
  const uint16_t lmp_subversion = r.le16();
  if (!r.ok()) {
    BTM_TRACE_ERROR("Read Remote Version Information Complete dropped: %u parameter bytes", len);
    return;
  }
  if (status != HCI_SUCCESS) return;
  if (tACL_CONN* pa = acl_by_handle(handle)) {
    pa->lmp_version = lmp_version;
    pa->manufacturer = manufacturer;
    pa->lmp_subversion = lmp_subversion;
  }
}

// Last step of link setup, reached once the features are known or the extended query is settled:
// sends the default settings, then announces the link and counts it.
void btm_establish_continue(tACL_CONN* p) {
  // Needs p->features, since the packet types are cut to what the peer supports.
  btm_set_packet_types(p, btm_cb.devcb.btm_acl_pkt_types_supported);
  // A default policy of 0 sends no command.
  if (btm_cb.btm_def_link_policy) {
    uint16_t policy = btm_cb.btm_def_link_policy;
    BTM_SetLinkPolicy(p->remote_addr, &policy);
  }
  // In the slave role this just stores the value, which is sent if this side becomes master.
  BTM_SetLinkSuperTout(p->remote_addr, btm_cb.btm_def_link_super_tout);
  tBTM_BL_EVENT_DATA evt{};
  evt.event = BTM_BL_CONN_EVT;
  // The event points into the link record and does not own the data, so a receiver that needs it
  // longer must copy it.
  evt.p_bda = p->remote_addr;
  evt.p_dc = p->remote_dc;
  evt.p_bdn = p->remote_name;
  evt.p_features = p->features;
  acl_give_bl_event(evt);
  // Comes after the connection event, so a listener hears of the link before it hears of the new
  // level.
  btm_acl_update_busy_level(BTM_BLI_ACL_UP_EVT);
}

// The handle is used as given here, without masking.
void btm_process_clk_off_comp_evt(uint16_t hci_handle, uint16_t clock_offset) {
  if (tACL_CONN* p = acl_by_handle(hci_handle)) p->clock_offset = clock_offset;
}

void btm_proc_lsto_evt(uint16_t handle, uint16_t timeout) {
  // The new timeout is passed on to the registered callback; the link record keeps its own value.
  tACL_CONN* p = acl_by_handle(handle & HCI_HANDLE_MASK);
  if (p && btm_cb.p_lsto_cback) btm_cb.p_lsto_cback(p->remote_addr, timeout);
}

// ---------------------------------------------------------------------------
// Queries.

BOOLEAN BTM_IsAclConnectionUp(const BD_ADDR remote_bda) { return btm_bda_to_acl(remote_bda) ? TRUE : FALSE; }

uint16_t BTM_ReadClockOffset(const BD_ADDR remote_bda) {
  acl_log_bda("BTM_ReadClockOffset: RemBdAddr: %02x%02x%02x%02x%02x%02x", remote_bda);
  tACL_CONN* p = btm_bda_to_acl(remote_bda);
  // 0 also stands for no link, so the result alone does not tell the two apart.
  return p ? p->clock_offset : 0;
}

uint16_t BTM_GetHCIConnHandle(const BD_ADDR remote_bda) {
  tACL_CONN* p = btm_bda_to_acl(remote_bda);
  return p ? p->hci_handle : HCI_INVALID_HANDLE;
}

uint16_t BTM_ReadPacketTypes(const BD_ADDR remote_bda) {
  tACL_CONN* p = btm_bda_to_acl(remote_bda);
  return p ? p->pkt_types_mask : 0;
}

// Without a link the role is set to unknown as well, so *p_role is written either way and must not
// be null.
uint8_t BTM_GetRole(const BD_ADDR remote_bd_addr, uint8_t* p_role) {
  tACL_CONN* p = btm_bda_to_acl(remote_bd_addr);
  if (!p) {
    *p_role = HCI_ROLE_UNKNOWN;
    return BTM_UNKNOWN_ADDR;
  }
  *p_role = p->link_role;
  return BTM_SUCCESS;
}

// Points into the link record and not to a copy; the content changes when the table entry is used
// for another link.
uint8_t* BTM_ReadRemoteFeatures(const BD_ADDR addr) {
  tACL_CONN* p = btm_bda_to_acl(addr);
  return p ? p->features : nullptr;
}

// Each output may be null. Until the version answer has come the values are 0 although the result
// is BTM_SUCCESS.
uint8_t BTM_ReadRemoteVersion(const BD_ADDR addr, uint8_t* lmp_version, uint16_t* manufacturer,
                              uint16_t* lmp_sub_version) {
  tACL_CONN* p = btm_bda_to_acl(addr);
  if (!p) return BTM_UNKNOWN_ADDR;
  if (lmp_version) *lmp_version = p->lmp_version;
  if (manufacturer) *manufacturer = p->manufacturer;
  if (lmp_sub_version) *lmp_sub_version = p->lmp_subversion;
  return BTM_SUCCESS;
}

// Counts the table entries in use, including links still being set up; btm_cb.num_acl takes in a
// link at the end of its setup.
uint16_t BTM_GetNumAclLinks() {
  uint16_t n = 0;
  for (const tACL_CONN& p : btm_cb.acl_db)
    if (p.in_use) ++n;
  return n;
}

uint8_t btm_get_acl_disc_reason_code() { return btm_cb.acl_disc_reason; }

// ---------------------------------------------------------------------------
// Settings.

void BTM_SetDefaultLinkPolicy(uint16_t settings) { btm_cb.btm_def_link_policy = settings; }
// Applies to links made from now on; existing links keep their own timeout.
void BTM_SetDefaultLinkSuperTout(uint16_t timeout) { btm_cb.btm_def_link_super_tout = timeout; }

uint8_t BTM_RegForLstoEvt(tBTM_LSTO_CBACK p_cback) {
  // There is one slot: a new callback replaces the old one, and null turns the reports off.
  btm_cb.p_lsto_cback = p_cback;
  return BTM_SUCCESS;
}

// Writes the link policy after removing the modes that the local controller lacks. The caller's
// value is changed in place, even if it then turns out that there is no link.
uint8_t BTM_SetLinkPolicy(const BD_ADDR remote_bda, uint16_t* settings) {
  BTM_TRACE_API("BTM_SetLinkPolicy: requested settings: 0x%04x", *settings);
  const uint8_t* f = local_features();
  struct {
    uint16_t bit;
    tFEAT feat;
    const char* msg;
  } static constexpr checks[] = {
      {HCI_ENABLE_MASTER_SLAVE_SWITCH, F_SWITCH, "BTM_SetLinkPolicy switch not supported (settings: 0x%04x)"},
      {HCI_ENABLE_HOLD_MODE, F_HOLD, "BTM_SetLinkPolicy hold not supported (settings: 0x%04x)"},
      {HCI_ENABLE_SNIFF_MODE, F_SNIFF, "BTM_SetLinkPolicy sniff not supported (settings: 0x%04x)"},
      {HCI_ENABLE_PARK_MODE, F_PARK, "BTM_SetLinkPolicy park not supported (settings: 0x%04x)"},
  };
  // With 0x0005 (role switch and sniff) on a controller without sniff, the caller's value becomes
  // 0x0001 and that is what is sent. The features of the peer are not looked at.
  for (const auto& c : checks) {
    if ((*settings & c.bit) && !has(f, c.feat)) {
      *settings = static_cast<uint16_t>(*settings & ~c.bit);
      BTM_TRACE_API(c.msg, *settings);
    }
  }
  tACL_CONN* p = btm_bda_to_acl(remote_bda);
  if (!p) return BTM_UNKNOWN_ADDR;
  return btsnd_hcic_write_policy_set(p->hci_handle, *settings) ? BTM_CMD_STARTED : BTM_NO_RESOURCES;
}

uint8_t BTM_ReadLinkPolicy(const BD_ADDR remote_bda, tBTM_CMPL_CB p_cb) {
  acl_log_bda("BTM_ReadLinkPolicy: RemBdAddr: %02x%02x%02x%02x%02x%02x", remote_bda);
  // The answer arrives in btm_read_link_policy_complete, or btm_acl_timeout reports the failure.
  return acl_guarded_request(remote_bda, p_cb, btm_cb.devcb.p_rlinkp_cmpl_cb, btm_cb.devcb.rlinkp_timer,
                             [](uint16_t h) { return btsnd_hcic_read_policy_set(h); });
}

uint8_t BTM_ReadRSSI(const BD_ADDR remote_bda, tBTM_CMPL_CB p_cb) {
  acl_log_bda("BTM_ReadRSSI: RemBdAddr: %02x%02x%02x%02x%02x%02x", remote_bda);
  // Uses its own slot and timer, so it can run beside a policy or quality request.
  return acl_guarded_request(remote_bda, p_cb, btm_cb.devcb.p_rssi_cmpl_cb, btm_cb.devcb.rssi_timer,
                             [](uint16_t h) { return btsnd_hcic_read_rssi(h); });
}

uint8_t BTM_ReadLinkQuality(const BD_ADDR remote_bda, tBTM_CMPL_CB p_cb) {
  acl_log_bda("BTM_ReadLinkQuality: RemBdAddr: %02x%02x%02x%02x%02x%02x", remote_bda);
  return acl_guarded_request(remote_bda, p_cb, btm_cb.devcb.p_lnk_qual_cmpl_cb, btm_cb.devcb.lnk_quality_timer,
                             [](uint16_t h) { return btsnd_hcic_get_link_quality(h); });
}

uint8_t BTM_SetQoS(const BD_ADDR bd, const tBT_FLOW_SPEC* p_flow, tBTM_CMPL_CB p_cb) {
  acl_log_bda("BTM_SetQoS: BdAddr: %02x%02x%02x%02x%02x%02x", bd);
  // Refused before the guard is taken, so the slot stays free.
  if (p_flow == nullptr) return BTM_ILLEGAL_VALUE;
  const tBT_FLOW_SPEC flow = *p_flow;
  return acl_guarded_request(bd, p_cb, btm_cb.devcb.p_qossu_cmpl_cb, btm_cb.devcb.qossu_timer, [&](uint16_t h) {
    return btsnd_hcic_qos_setup(h, flow.qos_flags, flow.service_type, flow.token_rate, flow.peak_bandwidth,
                                flow.latency, flow.delay_variation);
  });
}

uint8_t BTM_SetLinkSuperTout(const BD_ADDR remote_bda, uint16_t timeout) {
  tACL_CONN* p = btm_bda_to_acl(remote_bda);
  if (!p) return BTM_UNKNOWN_ADDR;
  // Stored whatever the role is, because btm_acl_role_changed sends this value when the link
  // becomes master.
  p->link_super_tout = timeout;
  if (p->link_role != HCI_ROLE_MASTER) return BTM_SUCCESS;  // applied when this side becomes master
  // The command is sent for a master link alone.
  return btsnd_hcic_write_link_super_tout(LOCAL_BR_EDR_CONTROLLER_ID, p->hci_handle, timeout) ? BTM_CMD_STARTED
                                                                                               : BTM_NO_RESOURCES;
}

uint8_t BTM_SetPacketTypes(const BD_ADDR remote_bda, uint16_t pkt_types) {
  tACL_CONN* p = btm_bda_to_acl(remote_bda);
  if (!p) return BTM_UNKNOWN_ADDR;
  return btm_set_packet_types(p, pkt_types);
}

// Works out the packet types that request, local controller and peer have in common, and sends
// them. For 0xCC18 on both sides and a peer with 5-slot but neither 3-slot packets nor EDR, 0xCC18
// becomes 0xC018, and the EDR bits make it 0xF31E.
uint8_t btm_set_packet_types(tACL_CONN* p, uint16_t pkt_types) {
  const uint16_t local = btm_cb.devcb.btm_acl_pkt_types_supported;
  // HCI versions above 2 know the EDR bits; for older controllers they are left out altogether.
  const bool edr_host = btm_get_hci_version() > 2;
  uint16_t types = static_cast<uint16_t>(pkt_types & local & PKT_BR_MASK);
  // OR here and AND above: an allowing bit needs both sides, while a forbidding bit counts as soon
  // as one side sets it.
  if (edr_host) types |= static_cast<uint16_t>((pkt_types | local) & PKT_EDR_MASK);

  const uint8_t* f = p->features;
  if (!has(f, F_3_SLOT)) types &= static_cast<uint16_t>(~(PKT_DM3 | PKT_DH3));
  if (!has(f, F_5_SLOT)) types &= static_cast<uint16_t>(~(PKT_DM5 | PKT_DH5));
  if (edr_host) {
    const bool edr2 = has(f, F_EDR_ACL_2MPS);
    const bool edr3 = has(f, F_EDR_ACL_3MPS);
    if (!edr2) types |= PKT_NO_2MBPS;
    if (!edr3) types |= PKT_NO_3MBPS;
    // Without any EDR rate the steps above have already set all six bits, so slot limits would add
    // nothing.
    if (edr2 || edr3) {
      if (!has(f, F_3_SLOT_EDR_ACL)) types |= PKT_NO_3SLOT_EDR;
      if (!has(f, F_5_SLOT_EDR_ACL)) types |= PKT_NO_5SLOT_EDR;
    }
  }
  BTM_TRACE_DEBUG("SetPacketType Mask -> 0x%04x", types);
  if (!btsnd_hcic_change_conn_type(p->hci_handle, types)) return BTM_NO_RESOURCES;
  // Stored after the command went out, so the mask shows what was last sent;
  // btm_get_max_packet_size relies on it.
  p->pkt_types_mask = types;
  return BTM_CMD_STARTED;
}

// Cuts all links to one-slot packets while SCO is in use, and gives them their former types back
// afterwards.
void btm_chg_all_acl_pkt_types(BOOLEAN only_one_slot) {
  for (uint8_t i = 0; i < MAX_L2CAP_LINKS; ++i) {
    tACL_CONN& p = btm_cb.acl_db[i];
    if (!p.in_use) continue;
    if (only_one_slot) {
      // Saved once: with a second SCO link the current types are already cut down, and saving them
      // again would lose the real ones.
      if (p.restore_pkt_types == 0) p.restore_pkt_types = p.pkt_types_mask;
      // 0x3318 is DM1 and DH1 (0x0018) plus the bits that forbid 3-slot and 5-slot EDR (0x3300),
      // so one-slot EDR packets stay allowed.
      const uint16_t one_slot = btm_get_hci_version() > 2 ? static_cast<uint16_t>(0x3318) : PKT_DM1 | PKT_DH1;
      BTM_TRACE_DEBUG("btm BEFORE SCO setting to 1 slot; hci hdl 0x%x", p.hci_handle);
      btm_set_packet_types(&p, one_slot);
    } else if (p.restore_pkt_types) {
      // A link in sniff mode is first made active. Its saved types are kept in this branch and not
      // restored yet.
      if ((btm_cb.pm_mode_db[i].state & ~BTM_PM_STORED_MASK) == BTM_PM_MD_SNIFF) {
        BTM_TRACE_DEBUG("btm last SCO removed; unsniffing hci hdl 0x%x", p.hci_handle);
        static constexpr tBTM_PM_PWR_MD active = {0, 0, 0, 0, BTM_PM_MD_ACTIVE};
        BTM_SetPowerMode(BTM_PM_SET_ONLY_ID, p.remote_addr, &active);
      } else {
        BTM_TRACE_DEBUG("btm last SCO removed; hci hdl 0x%x, types 0x%02x", p.hci_handle, p.restore_pkt_types);
        btm_set_packet_types(&p, p.restore_pkt_types);
        p.restore_pkt_types = 0;
      }
    }
  }
}

// Gives the largest payload that the packet types of the link allow. For the device's own address
// the local types count, and for an unknown peer the result is 0.
uint16_t btm_get_max_packet_size(const BD_ADDR addr) {
  uint16_t types;
  if (tACL_CONN* p = btm_bda_to_acl(addr)) {
    types = p->pkt_types_mask;
  } else if (bdcmp(addr, btm_cb.devcb.local_addr) == 0) {
    types = btm_cb.devcb.btm_acl_pkt_types_supported;
  } else {
    return 0;
  }
  // Largest payload first (Core v2.1, Vol 2, Part B, 6.7).
  struct Row {
    uint16_t bit;
    bool allowed_when_clear;  // EDR bits say "do not use"
    uint16_t size;
  };
  static constexpr Row rows[] = {
      {PKT_NO_3_DH5, true, 1021}, {PKT_NO_2_DH5, true, 679}, {PKT_NO_3_DH3, true, 552}, {PKT_DH5, false, 339},
      {PKT_NO_2_DH3, true, 367},  {PKT_DM5, false, 224},     {PKT_DH3, false, 183},     {PKT_DM3, false, 121},
      {PKT_NO_3_DH1, true, 83},   {PKT_NO_2_DH1, true, 54},  {PKT_DH1, false, 27},      {PKT_DM1, false, 17},
  };
  for (const Row& r : rows) {
    // Basic-rate rows need their bit set, EDR rows need it clear. For 0xF31E all EDR rows are
    // passed over and DH5 gives 339.
    const bool allowed = r.allowed_when_clear ? (types & r.bit) == 0 : (types & r.bit) != 0;
    if (!allowed) continue;
    // A controller whose ACL buffers hold 1017 bytes cannot take a full 3-DH5 payload, so its
    // buffer size is the limit.
    if (r.size == 1021 && btu_cb.hcit_acl_data_size == HCI_ACL_1017) return HCI_ACL_1017;
    return r.size;
  }
  return 0;
}

uint8_t btm_remove_acl(const BD_ADDR bd_addr) {
  tACL_CONN* p = btm_bda_to_acl(bd_addr);
  if (!p) return BTM_UNKNOWN_ADDR;
  // BTM_SUCCESS means that the disconnect was sent. The record stays in use until btm_acl_removed
  // is called.
  return btsnd_hcic_disconnect(p->hci_handle, HCI_ERR_PEER_USER) ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

// ---------------------------------------------------------------------------
// Role switch and link-key change.

uint8_t BTM_SwitchRole(const BD_ADDR remote_bd_addr, uint8_t new_role, tBTM_CMPL_CB p_cb) {
  const uint8_t* a = remote_bd_addr;
  BTM_TRACE_API("BTM_SwitchRole BDA: %02x-%02x-%02x-%02x-%02x-%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  // Starts a role switch, which runs in up to three steps: leave sniff or park, turn encryption
  // off, then switch. The first step that is needed is sent here, and its completion event sends
  // the next.
  if (!has(local_features(), F_SWITCH)) return BTM_MODE_UNSUPPORTED;
  // There is room for one waiting callback. A request without one passes this test and is held
  // back just by the state of its own link.
  if (p_cb && btm_cb.p_switch_role_cb) {
    const uint8_t* b = btm_cb.devcb_switch_role_ref.remote_bd_addr;
    BTM_TRACE_DEBUG("Role switch on other device is in progress 0x%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
                    b[4], b[5]);
    return BTM_BUSY;
  }
  tACL_CONN* p = btm_bda_to_acl(remote_bd_addr);
  if (!p) return BTM_UNKNOWN_ADDR;
  // Nothing is sent, and the callback is not called either.
  if (p->link_role == new_role) return BTM_SUCCESS;
  if (btm_sco_link_up_to(remote_bd_addr)) return BTM_NO_RESOURCES;
  if (p->switch_role_state != BTM_ACL_SWKEY_STATE_IDLE) {
    BTM_TRACE_DEBUG("BTM_SwitchRole busy: %d", p->switch_role_state);
    return BTM_BUSY;
  }

  // Taken as active if the power mode cannot be read.
  uint8_t pwr_mode = BTM_PM_MD_ACTIVE;
  BTM_ReadPowerMode(p->remote_addr, &pwr_mode);
  // The stored flag says that a request is waiting and is no mode by itself, so it is removed
  // before the comparison.
  pwr_mode = static_cast<uint8_t>(pwr_mode & ~BTM_PM_STORED_MASK);
  if (pwr_mode == BTM_PM_MD_SNIFF || pwr_mode == BTM_PM_MD_PARK) {
    static constexpr tBTM_PM_PWR_MD active = {0, 0, 0, 0, BTM_PM_MD_ACTIVE};
    if (BTM_SetPowerMode(BTM_PM_SET_ONLY_ID, p->remote_addr, &active) != BTM_CMD_STARTED) return BTM_WRONG_MODE;
    // btm_cont_rswitch_or_chglinkkey goes on from this state. The wanted role is not kept with the
    // link; later steps switch to the opposite of the current one.
    p->switch_role_state = BTM_ACL_SWKEY_STATE_MODE_CHANGE;
  } else if (acl_needs_encrypt_off(p)) {
    // A link-key change may have turned encryption off already. The switch then joins the wait for
    // the same event and sends no second command.
    if (p->encrypt_state != BTM_ACL_ENCRYPT_STATE_ENCRYPT_OFF) {
      if (!btsnd_hcic_set_conn_encrypt(p->hci_handle, FALSE)) return BTM_NO_RESOURCES;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_ENCRYPT_OFF;
    }
    p->switch_role_state = BTM_ACL_SWKEY_STATE_ENCRYPTION_OFF;
  } else {
    if (!btsnd_hcic_switch_role(remote_bd_addr, new_role)) return BTM_NO_RESOURCES;
    p->switch_role_state = BTM_ACL_SWKEY_STATE_IN_PROGRESS;
  }

  // The requester is recorded after a step has been started, so an error return leaves no callback
  // behind.
  if (p_cb) {
    bdcpy(btm_cb.devcb_switch_role_ref.remote_bd_addr, remote_bd_addr);
    btm_cb.devcb_switch_role_ref.role = new_role;
    // Stays in place until a result arrives, and is what the requester gets if the link is lost
    // before that.
    btm_cb.devcb_switch_role_ref.hci_status = HCI_ERR_COMMAND_DISALLOWED;
    btm_cb.p_switch_role_cb = p_cb;
  }
  return BTM_CMD_STARTED;
}

// Runs through the same steps as BTM_SwitchRole with a state of its own, so both can be under way
// on one link and share one encryption pause.
uint8_t BTM_ChangeLinkKey(const BD_ADDR remote_bd_addr, tBTM_CMPL_CB p_cb) {
  tACL_CONN* p = btm_bda_to_acl(remote_bd_addr);
  if (!p) return BTM_UNKNOWN_ADDR;
  if (p->change_key_state != BTM_ACL_SWKEY_STATE_IDLE) {
    BTM_TRACE_DEBUG("Link key change request declined since the previous request for this device has not completed ");
    return BTM_BUSY;
  }
  btm_cb.devcb_chg_link_key_ref = tBTM_CHANGE_KEY_CMPL{};

  uint8_t pwr_mode = BTM_PM_MD_ACTIVE;
  const uint8_t st = BTM_ReadPowerMode(p->remote_addr, &pwr_mode);
  // Unlike the role switch, this stops if the power mode cannot be read.
  if (st != BTM_SUCCESS) return st;
  pwr_mode = static_cast<uint8_t>(pwr_mode & ~BTM_PM_STORED_MASK);
  // Just park has to be left for a key change; a link in sniff mode goes straight on.
  if (pwr_mode == BTM_PM_MD_PARK) {
    static constexpr tBTM_PM_PWR_MD active = {0, 0, 0, 0, BTM_PM_MD_ACTIVE};
    if (BTM_SetPowerMode(BTM_PM_SET_ONLY_ID, p->remote_addr, &active) != BTM_CMD_STARTED) return BTM_WRONG_MODE;
    p->change_key_state = BTM_ACL_SWKEY_STATE_MODE_CHANGE;
  } else if (acl_needs_encrypt_off(p)) {
    // Already off, or on its way there, for a role switch: wait for the same event.
    if (p->encrypt_state != BTM_ACL_ENCRYPT_STATE_ENCRYPT_OFF) {
      if (!btsnd_hcic_set_conn_encrypt(p->hci_handle, FALSE)) return BTM_NO_RESOURCES;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_ENCRYPT_OFF;
    }
    p->change_key_state = BTM_ACL_SWKEY_STATE_ENCRYPTION_OFF;
  } else {
    if (!btsnd_hcic_change_link_key(p->hci_handle)) return BTM_NO_RESOURCES;
    p->change_key_state = BTM_ACL_SWKEY_STATE_IN_PROGRESS;
  }
  bdcpy(btm_cb.devcb_chg_link_key_ref.remote_bd_addr, remote_bd_addr);
  btm_cb.p_chg_link_key_cb = p_cb;
  return BTM_CMD_STARTED;
}

// Goes on with a switch or key change that waited for the link to become active. hci_status is
// what the requesters are told if the next step cannot be sent.
void btm_cont_rswitch_or_chglinkkey(tACL_CONN* p, uint8_t hci_status) {
  if (p->switch_role_state != BTM_ACL_SWKEY_STATE_MODE_CHANGE &&
      p->change_key_state != BTM_ACL_SWKEY_STATE_MODE_CHANGE)
    return;

  bool sw_sent = false;
  bool key_sent = false;
  // One encryption-off command serves both operations, and both wait for its event in
  // btm_acl_encrypt_change.
  if (acl_needs_encrypt_off(p)) {
    if (btsnd_hcic_set_conn_encrypt(p->hci_handle, FALSE)) {
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_ENCRYPT_OFF;
      if (p->switch_role_state == BTM_ACL_SWKEY_STATE_MODE_CHANGE)
        p->switch_role_state = BTM_ACL_SWKEY_STATE_ENCRYPTION_OFF;
      if (p->change_key_state == BTM_ACL_SWKEY_STATE_MODE_CHANGE)
        p->change_key_state = BTM_ACL_SWKEY_STATE_ENCRYPTION_OFF;
      return;
    }
  } else {
    if (p->switch_role_state == BTM_ACL_SWKEY_STATE_MODE_CHANGE) {
      p->switch_role_state = BTM_ACL_SWKEY_STATE_IN_PROGRESS;
      // The target is the opposite of the current role; an unknown role aims for master.
      const uint8_t other = p->link_role == HCI_ROLE_MASTER ? HCI_ROLE_SLAVE
                            : p->link_role == HCI_ROLE_SLAVE ? HCI_ROLE_MASTER
                                                              : HCI_ROLE_MASTER;
      sw_sent = btsnd_hcic_switch_role(p->remote_addr, other);
    }
    if (p->change_key_state == BTM_ACL_SWKEY_STATE_MODE_CHANGE) {
      p->change_key_state = BTM_ACL_SWKEY_STATE_IN_PROGRESS;
      key_sent = btsnd_hcic_change_link_key(p->hci_handle);
    }
  }
  // What could not be sent fails.
  if ((p->switch_role_state == BTM_ACL_SWKEY_STATE_MODE_CHANGE ||
       p->switch_role_state == BTM_ACL_SWKEY_STATE_IN_PROGRESS) &&
      !sw_sent) {
    p->switch_role_state = BTM_ACL_SWKEY_STATE_IDLE;
    btm_acl_report_role_change(hci_status, p->remote_addr);
  }
  if ((p->change_key_state == BTM_ACL_SWKEY_STATE_MODE_CHANGE ||
       p->change_key_state == BTM_ACL_SWKEY_STATE_IN_PROGRESS) &&
      !key_sent) {
    p->change_key_state = BTM_ACL_SWKEY_STATE_IDLE;
    btm_cb.devcb_chg_link_key_ref.hci_status = hci_status;
    acl_report_link_key_change();
  }
}

// Handles the end of a role switch, whoever asked for it. If encryption was turned off for the
// switch, the report waits until it is on again.
void btm_acl_role_changed(uint8_t hci_status, const uint8_t* bd_addr, uint8_t new_role) {
  // Without an address the result is taken to belong to the peer of the waiting request.
  const uint8_t* bda = bd_addr ? bd_addr : btm_cb.devcb_switch_role_ref.remote_bd_addr;
  tACL_CONN* p = btm_bda_to_acl(bda);
  if (!p) {
    // Without a link a failure is still reported, so that the requester does not wait on.
    if (hci_status != HCI_SUCCESS) btm_acl_report_role_change(hci_status, bda);
    return;
  }

  // Stored before anything else, because btm_acl_encrypt_change reports from here once encryption
  // is back on.
  btm_cb.devcb_switch_role_ref.hci_status = hci_status;
  if (hci_status == HCI_SUCCESS) {
    btm_cb.devcb_switch_role_ref.role = new_role;
    bdcpy(btm_cb.devcb_switch_role_ref.remote_bd_addr, bda);
    p->link_role = new_role;
    // The supervision timeout was just stored while this side was slave; as master it has to be
    // sent.
    if (new_role == HCI_ROLE_MASTER) BTM_SetLinkSuperTout(p->remote_addr, p->link_super_tout);
  }

  btm_sco_chk_pend_rolechange(p->hci_handle);

  // SWITCHING means that encryption was turned off for this switch and has to come back on before
  // it ends.
  if (p->switch_role_state == BTM_ACL_SWKEY_STATE_SWITCHING) {
    // The key change still needs encryption off. The switch is marked as waiting, and
    // btm_acl_link_key_change turns encryption on for both.
    if (p->change_key_state == BTM_ACL_SWKEY_STATE_SWITCHING) {
      p->switch_role_state = BTM_ACL_SWKEY_STATE_ENCRYPTION_ON;
      return;
    }
    if (btsnd_hcic_set_conn_encrypt(p->hci_handle, TRUE)) {
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_ENCRYPT_ON;
      p->switch_role_state = BTM_ACL_SWKEY_STATE_ENCRYPTION_ON;
      return;
    }
    // Encryption could not be turned back on: the switch ends here.
    p->switch_role_state = BTM_ACL_SWKEY_STATE_IDLE;
    p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
  }
  // This switch went ahead without turning encryption off, so it is over now.
  if (p->switch_role_state == BTM_ACL_SWKEY_STATE_IN_PROGRESS) {
    p->switch_role_state = BTM_ACL_SWKEY_STATE_IDLE;
    p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
  }
  // Read after the updates above, so the trace shows the state in which the switch ended.
  const uint8_t rs_st = p->switch_role_state;
  btm_acl_report_role_change(hci_status, bda);
  acl_report_role_change_evt(p->remote_addr, new_role, hci_status, rs_st);
}

// Moves a role switch and a key change on after encryption went off, and ends them after it came
// back on. The two are handled one after the other, so one event can serve both.
void btm_acl_encrypt_change(uint16_t handle, uint8_t hci_status, uint8_t encr_enable) {
  tACL_CONN* p = acl_by_handle(handle & HCI_HANDLE_MASK);
  if (!p) return;

  if (hci_status != HCI_SUCCESS) {
    // The pause was refused: encryption stays as it was and what waited for
    // it ends with the refusal.
    if (p->switch_role_state == BTM_ACL_SWKEY_STATE_ENCRYPTION_OFF) {
      p->switch_role_state = BTM_ACL_SWKEY_STATE_IDLE;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
      btm_acl_report_role_change(hci_status, p->remote_addr);
    }
    if (p->change_key_state == BTM_ACL_SWKEY_STATE_ENCRYPTION_OFF) {
      p->change_key_state = BTM_ACL_SWKEY_STATE_IDLE;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
      btm_cb.devcb_chg_link_key_ref.hci_status = hci_status;
      acl_report_link_key_change();
    }
  }

  // After a refusal the states that waited for encryption to go off are idle by now, so just one
  // that waited for it to come on is still handled below.
  if (p->switch_role_state == BTM_ACL_SWKEY_STATE_ENCRYPTION_OFF) {
    if (encr_enable) {
      p->switch_role_state = BTM_ACL_SWKEY_STATE_IDLE;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
    } else {
      // Encryption is off: the switch itself can go out, and btm_acl_role_changed takes over from
      // this state.
      p->switch_role_state = BTM_ACL_SWKEY_STATE_SWITCHING;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_TEMP_FUNC;
    }
    if (!btsnd_hcic_switch_role(p->remote_addr, p->link_role == HCI_ROLE_MASTER ? HCI_ROLE_SLAVE : HCI_ROLE_MASTER)) {
      p->switch_role_state = BTM_ACL_SWKEY_STATE_IDLE;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
      // No result has been stored yet, so the requester gets the status preset by BTM_SwitchRole.
      btm_acl_report_role_change(btm_cb.devcb_switch_role_ref.hci_status, p->remote_addr);
    }
  } else if (p->switch_role_state == BTM_ACL_SWKEY_STATE_ENCRYPTION_ON) {
    p->switch_role_state = BTM_ACL_SWKEY_STATE_IDLE;
    p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
    // Copied first because the report clears the stored result, and the event after it still needs
    // role and status.
    const tBTM_ROLE_SWITCH_CMPL ref = btm_cb.devcb_switch_role_ref;
    btm_acl_report_role_change(ref.hci_status, p->remote_addr);
    acl_report_role_change_evt(p->remote_addr, ref.role, ref.hci_status, p->switch_role_state);
  }

  if (p->change_key_state == BTM_ACL_SWKEY_STATE_ENCRYPTION_OFF) {
    if (encr_enable) {
      p->change_key_state = BTM_ACL_SWKEY_STATE_IDLE;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
    } else {
      // Encryption is off: the key change goes out next, and its result arrives in
      // btm_acl_link_key_change.
      p->change_key_state = BTM_ACL_SWKEY_STATE_SWITCHING;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_TEMP_FUNC;
    }
    if (!btsnd_hcic_change_link_key(p->hci_handle)) {
      p->change_key_state = BTM_ACL_SWKEY_STATE_IDLE;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
      acl_report_link_key_change();
    }
  } else if (p->change_key_state == BTM_ACL_SWKEY_STATE_ENCRYPTION_ON) {
    // Encryption is back on; the result stored by btm_acl_link_key_change is reported now.
    p->change_key_state = BTM_ACL_SWKEY_STATE_IDLE;
    p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
    acl_report_link_key_change();
  }
}

// No handle comes with this refusal, so each link waiting for encryption to go off is told. The
// status must be an error and the flag 1 says that encryption is still on.
void btm_acl_encrypt_refused(uint8_t hci_status) {
  for (tACL_CONN& a : btm_cb.acl_db) {
    if (!a.in_use) continue;
    if (a.switch_role_state == BTM_ACL_SWKEY_STATE_ENCRYPTION_OFF ||
        a.change_key_state == BTM_ACL_SWKEY_STATE_ENCRYPTION_OFF)
      btm_acl_encrypt_change(a.hci_handle, hci_status, 1);
  }
}

// Mirror image of btm_acl_role_changed for the key change: turns encryption back on if it was
// turned off, otherwise reports right away.
void btm_acl_link_key_change(uint16_t handle, uint8_t hci_status) {
  // Stored before the lookup, since the report may come later from btm_acl_encrypt_change.
  btm_cb.devcb_chg_link_key_ref.hci_status = hci_status;
  tACL_CONN* p = acl_by_handle(handle & HCI_HANDLE_MASK);
  if (!p) return;
  if (p->change_key_state == BTM_ACL_SWKEY_STATE_SWITCHING) {
    // The role switch still needs encryption off, so its completion turns encryption on for both
    // operations.
    if (p->switch_role_state == BTM_ACL_SWKEY_STATE_SWITCHING) {
      p->change_key_state = BTM_ACL_SWKEY_STATE_ENCRYPTION_ON;
      return;
    }
    if (btsnd_hcic_set_conn_encrypt(p->hci_handle, TRUE)) {
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_ENCRYPT_ON;
      p->change_key_state = BTM_ACL_SWKEY_STATE_ENCRYPTION_ON;
      return;
    }
    // Encryption could not be turned back on: the change ends here, failed.
    p->change_key_state = BTM_ACL_SWKEY_STATE_IDLE;
    p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
    if (btm_cb.devcb_chg_link_key_ref.hci_status == HCI_SUCCESS)
      btm_cb.devcb_chg_link_key_ref.hci_status = HCI_ERR_UNSPECIFIED;
  }
  if (p->change_key_state == BTM_ACL_SWKEY_STATE_IN_PROGRESS) {
    p->change_key_state = BTM_ACL_SWKEY_STATE_IDLE;
  }
  acl_report_link_key_change();
  BTM_TRACE_ERROR("Change Link Key Complete Event: Handle 0x%02x, HCI Status 0x%02x", handle, hci_status);
}

// ---------------------------------------------------------------------------
// Request completions.

void btm_read_link_policy_complete(const uint8_t* p, uint16_t len) {
  // Taking the callback first stops the timer and frees the slot, even if the event proves to be
  // too short.
  tBTM_CMPL_CB p_cb = acl_take_guard(btm_cb.devcb.p_rlinkp_cmpl_cb, btm_cb.devcb.rlinkp_timer);
  if (!p_cb) return;
  zml::ByteReader r(p, len);
  tBTM_LNK_POLICY_RESULTS res{};
  res.hci_status = r.u8();
  const uint16_t handle = r.le16();
  const uint16_t settings = r.le16();
  // A cut-off event that claims success becomes an error; one that already carries an error keeps
  // its own code.
  if (!r.ok() && res.hci_status == HCI_SUCCESS) res.hci_status = HCI_ERR_UNSPECIFIED;
  if (res.hci_status == HCI_SUCCESS) {
    res.status = BTM_SUCCESS;
    res.settings = settings;
    // The address stays zero if the link has gone in the meantime.
    acl_address_of_handle(handle & HCI_HANDLE_MASK, res.rem_bda);
  } else {
    res.status = BTM_ERR_PROCESSING;
  }
  p_cb(&res);
}

void btm_read_rssi_complete(const uint8_t* p, uint16_t len) {
  tBTM_CMPL_CB p_cb = acl_take_guard(btm_cb.devcb.p_rssi_cmpl_cb, btm_cb.devcb.rssi_timer);
  if (!p_cb) return;
  zml::ByteReader r(p, len);
  tBTM_RSSI_RESULTS res{};
  res.hci_status = r.u8();
  const uint16_t handle = r.le16();
  // The byte is signed: 0xF6 is -10.
  const int8_t rssi = static_cast<int8_t>(r.u8());
  if (!r.ok() && res.hci_status == HCI_SUCCESS) res.hci_status = HCI_ERR_UNSPECIFIED;
  BTM_TRACE_DEBUG("BTM RSSI Complete: rssi %d, hci status 0x%02x", rssi, res.hci_status);
  if (res.hci_status == HCI_SUCCESS) {
    res.status = BTM_SUCCESS;
    res.rssi = rssi;
    acl_address_of_handle(handle & HCI_HANDLE_MASK, res.rem_bda);
  } else {
    res.status = BTM_ERR_PROCESSING;
  }
  p_cb(&res);
}

void btm_read_link_quality_complete(const uint8_t* p, uint16_t len) {
  tBTM_CMPL_CB p_cb = acl_take_guard(btm_cb.devcb.p_lnk_qual_cmpl_cb, btm_cb.devcb.lnk_quality_timer);
  if (!p_cb) return;
  zml::ByteReader r(p, len);
  tBTM_LINK_QUALITY_RESULTS res{};
  res.hci_status = r.u8();
  const uint16_t handle = r.le16();
  // Unlike the RSSI this byte is unsigned, 0 to 255.
  const uint8_t quality = r.u8();
  if (!r.ok() && res.hci_status == HCI_SUCCESS) res.hci_status = HCI_ERR_UNSPECIFIED;
  BTM_TRACE_DEBUG("BTM Link Quality Complete: Link Quality %d, hci status 0x%02x", quality, res.hci_status);
  if (res.hci_status == HCI_SUCCESS) {
    res.status = BTM_SUCCESS;
    res.link_quality = quality;
    acl_address_of_handle(handle & HCI_HANDLE_MASK, res.rem_bda);
  } else {
    res.status = BTM_ERR_PROCESSING;
  }
  p_cb(&res);
}

void btm_qos_setup_complete(uint8_t status, uint16_t handle, const tBT_FLOW_SPEC* p_flow) {
  tBTM_CMPL_CB p_cb = acl_take_guard(btm_cb.devcb.p_qossu_cmpl_cb, btm_cb.devcb.qossu_timer);
  if (!p_cb) return;
  tBTM_QOS_SETUP_CMPL res{};
  // The status is passed on as it came, so unlike the other results it holds the caller's code and
  // no BTM result.
  res.status = status;
  res.handle = handle;
  // Without a flow the result keeps zeros there.
  if (p_flow) {
    res.flow = *p_flow;
    BTM_TRACE_DEBUG("BTM: p_flow->delay_variation: 0x%02x", p_flow->delay_variation);
  }
  p_cb(&res);
}

void btm_acl_timeout(timer_list_ent* p_tle) {
  // Every guarded request fails with status 10 when its controller answer
  // does not come, so its kind is not refused as busy for ever.
  tBTM_DEVCB& d = btm_cb.devcb;
  // The policy timer is recognised by its param too; the other kinds by the address of their
  // timer.
  if (p_tle == &d.rlinkp_timer || p_tle->param == BTM_DEV_CTL_TIMER_RLINKP) {
    tBTM_CMPL_CB p_cb = d.p_rlinkp_cmpl_cb;
    // Each branch empties the slot before the call, so the callback can send the same request
    // again.
    d.p_rlinkp_cmpl_cb = nullptr;
    if (p_cb) {
      tBTM_LNK_POLICY_RESULTS res{};
      res.status = BTM_ERR_PROCESSING;
      p_cb(&res);
    }
  } else if (p_tle == &d.rssi_timer) {
    tBTM_CMPL_CB p_cb = d.p_rssi_cmpl_cb;
    d.p_rssi_cmpl_cb = nullptr;
    if (p_cb) {
      tBTM_RSSI_RESULTS res{};
      res.status = BTM_ERR_PROCESSING;
      p_cb(&res);
    }
  } else if (p_tle == &d.lnk_quality_timer) {
    tBTM_CMPL_CB p_cb = d.p_lnk_qual_cmpl_cb;
    d.p_lnk_qual_cmpl_cb = nullptr;
    if (p_cb) {
      tBTM_LINK_QUALITY_RESULTS res{};
      res.status = BTM_ERR_PROCESSING;
      p_cb(&res);
    }
  } else if (p_tle == &d.txpwer_timer) {
    tBTM_CMPL_CB p_cb = d.p_txpwer_cmpl_cb;
    d.p_txpwer_cmpl_cb = nullptr;
    if (p_cb) {
      tBTM_INQ_TXPWR_RESULTS res{};
      res.status = BTM_ERR_PROCESSING;
      p_cb(&res);
    }
  } else if (p_tle == &d.qossu_timer) {
    tBTM_CMPL_CB p_cb = d.p_qossu_cmpl_cb;
    d.p_qossu_cmpl_cb = nullptr;
    if (p_cb) {
      tBTM_QOS_SETUP_CMPL res{};
      // Here the status field carries an HCI error code and not BTM_ERR_PROCESSING.
      res.status = HCI_ERR_UNSPECIFIED;
      p_cb(&res);
    }
  }
}

// ---------------------------------------------------------------------------
// Busy level and the paging gate.

uint8_t BTM_RegBusyLevelNotif(tBTM_BL_CHANGE_CB p_cb, uint8_t* p_level, uint16_t evt_mask) {
  // The level is written even when the registration is then refused as busy.
  if (p_level) *p_level = btm_cb.busy_level;
  btm_cb.bl_evt_mask = evt_mask;
  if (p_cb && btm_cb.p_bl_changed_cb) return BTM_BUSY;
  // Null removes the callback; a new one is accepted only when none is registered.
  btm_cb.p_bl_changed_cb = p_cb;
  return BTM_SUCCESS;
}

// Keeps the link count and the paging and inquiry flags, works out the level from them and reports
// it when it changes.
void btm_acl_update_busy_level(uint8_t event) {
  switch (event) {
    case BTM_BLI_ACL_UP_EVT:
      btm_cb.num_acl++;
      break;
    case BTM_BLI_ACL_DOWN_EVT:
      // Stops at 0, as an unsigned count would otherwise wrap round to its maximum.
      if (btm_cb.num_acl) btm_cb.num_acl--;
      break;
    case BTM_BLI_PAGE_EVT:
      btm_cb.is_paging = TRUE;
      break;
    case BTM_BLI_PAGE_DONE_EVT:
      btm_cb.is_paging = FALSE;
      break;
    case BTM_BLI_INQ_EVT:
      btm_cb.is_inquiry = TRUE;
      break;
    case BTM_BLI_INQ_DONE_EVT:
      btm_cb.is_inquiry = FALSE;
      break;
    default:
      return;
  }
  // Paging or inquiry outranks the count: two links give 2, an inquiry raises this to 10, and its
  // end brings back 2.
  const uint8_t level =
      (btm_cb.is_paging || btm_cb.is_inquiry) ? BTM_BUSY_LEVEL_PAGING_OR_INQ : btm_cb.num_acl;
  // A page that starts during an inquiry leaves the level at 10 and causes no event.
  if (level == btm_cb.busy_level) return;
  // Stored even if nobody listens, because BTM_RegBusyLevelNotif hands it to a new listener.
  btm_cb.busy_level = level;
  if (btm_cb.p_bl_changed_cb && (btm_cb.bl_evt_mask & BTM_BL_UPDATE_MASK)) {
    tBTM_BL_EVENT_DATA evt{};
    evt.event = BTM_BL_UPDATE_EVT;
    evt.busy_level = level;
    btm_cb.p_bl_changed_cb(&evt);
  }
}

// Lets one page run at a time. The command buffer is handed over in each case, either to the
// controller or to the queue, so the caller must not use it afterwards.
void btm_acl_paging(BT_HDR* p_buf, const BD_ADDR bda) {
  BTM_TRACE_DEBUG("btm_acl_paging discing:%d, paging:%d BDA: %06x%06x", btm_cb.discing, btm_cb.paging,
                  (bda[0] << 16) + (bda[1] << 8) + bda[2], (bda[3] << 16) + (bda[4] << 8) + bda[5]);
  // During a disconnection no page goes out; the command waits for btm_acl_resubmit_page.
  if (btm_cb.discing) {
    btm_cb.paging = TRUE;
    GKI_enqueue(&btm_cb.page_queue, p_buf);
    return;
  }
  if (btm_bda_to_acl(bda)) {
    btu_hcif_send_cmd(LOCAL_BR_EDR_CONTROLLER_ID, p_buf);  // no page: the link is up
    return;
  }
  const uint8_t* c = btm_cb.connecting_bda;
  BTM_TRACE_DEBUG("connecting_bda: %06x%06x", (c[0] << 16) + (c[1] << 8) + c[2], (c[3] << 16) + (c[4] << 8) + c[5]);
  // Another peer is being paged, so this one waits. A command for the same peer is sent without
  // queueing.
  if (btm_cb.paging && bdcmp(bda, btm_cb.connecting_bda) != 0) {
    GKI_enqueue(&btm_cb.page_queue, p_buf);
  } else {
    // The security area is told which peer is being connected before the command goes out.
    btm_sec_dev_rec_connecting(bda);
    btu_hcif_send_cmd(LOCAL_BR_EDR_CONTROLLER_ID, p_buf);
  }
  btm_cb.paging = TRUE;
}

// Sends the next waiting page; to be called when the one before it has ended. With an empty queue
// the gate opens again, otherwise paging stays set.
void btm_acl_resubmit_page() {
  BT_HDR* p_buf = static_cast<BT_HDR*>(GKI_dequeue(&btm_cb.page_queue));
  if (!p_buf) {
    btm_cb.paging = FALSE;
    return;
  }
  // The peer address follows the opcode and the parameter-length byte, in HCI order.
  zml::ByteReader r(bt_hdr_payload(p_buf), p_buf->len);
  r.skip(HCI_CMD_PREAMBLE_SIZE);
  BD_ADDR bda;
  // HCI sends the address with its lowest byte first, while BD_ADDR holds the highest byte first.
  r.bytes_reversed(bda, BD_ADDR_LEN);
  // The peer is noted if the command is long enough to hold an address; the command is sent in
  // either case.
  if (r.ok()) btm_sec_dev_rec_connecting(bda);
  btu_hcif_send_cmd(LOCAL_BR_EDR_CONTROLLER_ID, p_buf);
}

void btm_acl_reset_paging() {
  while (void* p = GKI_dequeue(&btm_cb.page_queue)) GKI_freebuf(p);
  // The loop above has freed the waiting commands unsent, so nothing is left that would need the
  // gate.
  btm_cb.paging = FALSE;
}

// Clearing the flag does not send what was queued meanwhile; that takes a call of
// btm_acl_resubmit_page.
void btm_acl_set_discing(BOOLEAN discing) { btm_cb.discing = discing; }

// ---------------------------------------------------------------------------
// RFCOMM server channels.

uint8_t BTM_AllocateSCN() {
  // Takes the lowest free channel from 2 to 30; channel n is entry n - 1. Channel 1 is not given
  // out here.
  for (uint8_t scn = 2; scn <= 30; ++scn) {
    if (!btm_cb.btm_scn[scn - 1]) {
      btm_cb.btm_scn[scn - 1] = TRUE;
      return scn;
    }
  }
  // 0 is no valid channel and means that all are taken.
  return 0;
}

BOOLEAN BTM_TryAllocateSCN(uint8_t scn) {
  // Same range as BTM_AllocateSCN, so channel 1 is refused here as well.
  if (scn <= 1 || scn > 30 || btm_cb.btm_scn[scn - 1]) return FALSE;
  btm_cb.btm_scn[scn - 1] = TRUE;
  return TRUE;
}

BOOLEAN BTM_FreeSCN(uint8_t scn) {
  // The range differs from that of allocation: channel 1 can be freed too. Freeing a channel that
  // was not taken also returns TRUE.
  if (scn == 0 || scn > BTM_MAX_SCN) return FALSE;
  btm_cb.btm_scn[scn - 1] = FALSE;
  return TRUE;
}
