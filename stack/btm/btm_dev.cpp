// Device security records: one per peer security cares about, in a fixed
// table of 100. A record is created when a peer shows up; when the table is
// full the least recently used record without a link key is reused (a
// bonded peer only when every record holds a key). The application layer
// adds its bonded peers with their keys and deletes them on request.
#include <cstring>

#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_int.h"
#include "stack/btm/btm_trace.h"
#include "stack/btm/btm_dev.h"

namespace {

constexpr uint16_t BTM_INVALID_HANDLE = 0xFFFF;
constexpr uint8_t F_SWITCH_BYTE = 0, F_SWITCH_MASK = 0x20;

bool in_use(const tBTM_SEC_DEV_REC& r) { return (r.sec_flags & BTM_SEC_FLAG_IN_USE) != 0; }

// Clears a record and binds it to the address and its link.
void init_rec(tBTM_SEC_DEV_REC* p, const BD_ADDR bd_addr) {
  *p = tBTM_SEC_DEV_REC{};
  p->sec_flags = BTM_SEC_FLAG_IN_USE;
  p->link_key_type = BTM_LKEY_TYPE_IGNORE;
  bdcpy(p->bd_addr, bd_addr);
  p->hci_handle = BTM_GetHCIConnHandle(bd_addr);
  p->timestamp = btm_cb.sec.dev_rec_count++;
}

}  // namespace

tBTM_SEC_DEV_REC* btm_find_dev(const uint8_t* bd_addr) {
  if (bd_addr == nullptr) return nullptr;
  for (tBTM_SEC_DEV_REC& r : btm_cb.sec.sec_dev_rec)
    if (in_use(r) && bdcmp(r.bd_addr, bd_addr) == 0) return &r;
  return nullptr;
}

tBTM_SEC_DEV_REC* btm_find_dev_by_handle(uint16_t handle) {
  for (tBTM_SEC_DEV_REC& r : btm_cb.sec.sec_dev_rec)
    if (in_use(r) && r.hci_handle == handle) return &r;
  return nullptr;
}

tBTM_SEC_DEV_REC* btm_sec_find_dev_by_sec_state(uint8_t state) {
  for (tBTM_SEC_DEV_REC& r : btm_cb.sec.sec_dev_rec)
    if (in_use(r) && r.sec_state == state) return &r;
  return nullptr;
}

tBTM_SEC_DEV_REC* btm_sec_alloc_dev(const BD_ADDR bd_addr) {
  tBTM_SEC_DEV_REC* p = nullptr;
  for (tBTM_SEC_DEV_REC& r : btm_cb.sec.sec_dev_rec) {
    if (!in_use(r)) {
      p = &r;
      break;
    }
  }
  if (p == nullptr) {
    // Oldest record without a link key; the oldest of all when every record holds one.
    // A record bound to a link (its handle, a pending access callback, a
    // security procedure under way) is never the one reused.
    tBTM_SEC_DEV_REC* oldest_nokey = nullptr;
    tBTM_SEC_DEV_REC* oldest = nullptr;
    tBTM_SEC_DEV_REC* oldest_any = nullptr;
    for (tBTM_SEC_DEV_REC& r : btm_cb.sec.sec_dev_rec) {
      if (oldest_any == nullptr || r.timestamp < oldest_any->timestamp) oldest_any = &r;
      if (r.hci_handle != BTM_INVALID_HANDLE || r.p_callback != nullptr || r.sec_state != BTM_SEC_STATE_IDLE) continue;
      if (!(r.sec_flags & BTM_SEC_LINK_KEY_KNOWN) && (oldest_nokey == nullptr || r.timestamp < oldest_nokey->timestamp))
        oldest_nokey = &r;
      if (oldest == nullptr || r.timestamp < oldest->timestamp) oldest = &r;
    }
    p = oldest_nokey ? oldest_nokey : oldest ? oldest : oldest_any;
    BTM_TRACE_EVENT("btm_sec_alloc_dev: table full, record %d reused", static_cast<int>(p - btm_cb.sec.sec_dev_rec));
  }
  init_rec(p, bd_addr);
  if (const tBTM_INQ_INFO* inq = BTM_InqDbRead(bd_addr)) {
    std::memcpy(p->dev_class, inq->results.dev_class, DEV_CLASS_LEN);
  } else if (bdcmp(bd_addr, btm_cb.connecting_bda) == 0) {
    std::memcpy(p->dev_class, btm_cb.connecting_dc, DEV_CLASS_LEN);
  }
  return p;
}

tBTM_SEC_DEV_REC* btm_find_or_alloc_dev(const BD_ADDR bd_addr) {
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  return p ? p : btm_sec_alloc_dev(bd_addr);
}

void btm_sec_free_dev(tBTM_SEC_DEV_REC* p_dev_rec) {
  p_dev_rec->sec_flags = 0;
  std::memset(p_dev_rec->link_key, 0, LINK_KEY_LEN);
}

BOOLEAN BTM_SecAddDevice(const BD_ADDR bd_addr, const DEV_CLASS dev_class, const char* bd_name,
                         const uint8_t* features, const uint32_t* trusted_mask, const LINK_KEY link_key,
                         uint8_t key_type, uint8_t io_cap) {
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  if (p == nullptr) {
    for (tBTM_SEC_DEV_REC& r : btm_cb.sec.sec_dev_rec) {
      if (!in_use(r)) {
        p = &r;
        break;
      }
    }
    if (p == nullptr) return FALSE;  // adding never evicts a record
    init_rec(p, bd_addr);
  }
  p->timestamp = btm_cb.sec.dev_rec_count++;
  if (dev_class) std::memcpy(p->dev_class, dev_class, DEV_CLASS_LEN);
  std::memset(p->sec_bd_name, 0, sizeof(p->sec_bd_name));
  if (bd_name && bd_name[0]) {
    std::strncpy(p->sec_bd_name, bd_name, BTM_SEC_MAX_NAME_LEN);
    p->sec_flags |= BTM_SEC_NAME_KNOWN;
  }
  if (features)
    std::memcpy(p->features, features, sizeof(p->features));
  else
    std::memset(p->features, 0, sizeof(p->features));
  if (trusted_mask) std::memcpy(p->trusted_mask, trusted_mask, sizeof(p->trusted_mask));
  if (link_key) {
    p->sec_flags |= BTM_SEC_LINK_KEY_KNOWN;
    std::memcpy(p->link_key, link_key, LINK_KEY_LEN);
    p->link_key_type = key_type;
  }
  p->rmt_io_caps = io_cap;
  return TRUE;
}

BOOLEAN BTM_SecDeleteDevice(const BD_ADDR bd_addr) {
  if (BTM_IsAclConnectionUp(bd_addr)) {
    BTM_TRACE_WARNING("BTM_SecDeleteDevice FAILED: Cannot Delete when connection is active");
    return FALSE;
  }
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  if (p == nullptr) return FALSE;
  btm_sec_free_dev(p);
  BTM_DeleteStoredLinkKey(bd_addr, nullptr);
  return TRUE;
}

const char* BTM_SecReadDevName(const BD_ADDR bd_addr) {
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  return p ? p->sec_bd_name : nullptr;
}

BOOLEAN btm_dev_support_switch(const BD_ADDR bd_addr) {
  if (btm_sco_link_up_to(bd_addr)) return FALSE;
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  if (p == nullptr) return FALSE;
  return (btm_cb.devcb.local_features[F_SWITCH_BYTE] & F_SWITCH_MASK) && (p->features[F_SWITCH_BYTE] & F_SWITCH_MASK)
             ? TRUE
             : FALSE;
}

BOOLEAN BTM_SecAddAmpKey(const BD_ADDR) { return TRUE; }

// What the ACL area asks of the device records.
void btm_sec_dev_rec_set_features(uint16_t hci_handle, const BD_ADDR bda, const BD_FEATURES features) {
  tBTM_SEC_DEV_REC* p = btm_find_dev_by_handle(hci_handle);
  if (p == nullptr) p = btm_find_or_alloc_dev(bda);
  std::memcpy(p->features, features, sizeof(p->features));
}

BOOLEAN btm_sec_dev_rec_set_sm4(uint16_t hci_handle, BOOLEAN ssp_supported) {
  tBTM_SEC_DEV_REC* p = btm_find_dev_by_handle(hci_handle);
  if (p == nullptr) return FALSE;
  const bool held = (p->sm4 & BTM_SM4_REQ_PEND) != 0;
  p->sm4 = static_cast<uint8_t>((p->sm4 & BTM_SM4_CONN_PEND) | (ssp_supported ? BTM_SM4_TRUE : BTM_SM4_KNOWN));
  return held ? TRUE : FALSE;
}

void btm_sec_dev_rec_connecting(const BD_ADDR bda) {
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(bda);
  bdcpy(btm_cb.connecting_bda, bda);
  std::memcpy(btm_cb.connecting_dc, p->dev_class, DEV_CLASS_LEN);
}

void btm_sec_reset_dev_recs() {
  for (tBTM_SEC_DEV_REC& r : btm_cb.sec.sec_dev_rec) {
    if (!in_use(r)) continue;
    r.sec_state = BTM_SEC_STATE_IDLE;
    r.hci_handle = BTM_INVALID_HANDLE;
    r.p_callback = nullptr;
    r.security_required = 0;
    r.sec_flags &= BTM_SEC_FLAG_IN_USE | BTM_SEC_LINK_KEY_AUTHED | BTM_SEC_LINK_KEY_KNOWN | BTM_SEC_NAME_KNOWN;
  }
}
