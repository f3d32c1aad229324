// Device and inquiry tables of the framework layer.
#include "adaptation/btapp/btapp_dm_db.h"

#include <cstring>

#include "adaptation/btapp/btapp_dm_int.h"
#include "app/dm/bta_dm_api.h"
#include "kernel/log_text.h"
#include "main/trace.h"

// Keeps the remote-device table and the inquiry table in fixed arrays and carries each change of
// trust, key or deletion on to the BTA module. The lookups, the store, the delete and the sort
// take no lock themselves, so their callers hold btapp_dm_mutex around the whole sequence; the
// user operations at the end lock on their own. Those that call the module copy what they need
// under the lock, release it, and only then make the call. Records are found by address, and
// deleting moves later ones up, so a record pointer is good only until the table changes.
tBTUI_DEV_DB btui_device_db;
tBTUI_INQ_DB btui_inq_db;
// Recursive, so a thread that already holds it can enter a function here that locks again.
std::recursive_mutex btapp_dm_mutex;

namespace {
bool same(const BD_ADDR a, const BD_ADDR b) { return std::memcmp(a, b, BD_ADDR_LEN) == 0; }
const DEV_CLASS kNoClass = {0, 0, 0};
}  // namespace

void btui_nv_init_device_db() {}
void btui_nv_store_device_db() {}
void btui_store_bt_enable_setting(uint8_t) {}
void btui_store_local_name(const char*) {}
void btui_store_visibility_setting(uint8_t) {}
void btui_platform_startup() {}
void btui_nv_init_fm_db() {}
void btui_nv_store_fm_db() {}
void btui_dm_proc_loc_oob() {}

void btui_init_device_db() {
  std::lock_guard<std::recursive_mutex> lock(btapp_dm_mutex);
  std::memset(&btui_device_db, 0, sizeof(btui_device_db));
  std::memset(&btui_inq_db, 0, sizeof(btui_inq_db));
  btui_device_db.visibility = 1;
  btui_device_db.bt_enabled = 1;
  // At most 148 characters go into a field of 149 bytes, so the last zero left by the memset ends
  // the text.
  std::strncpy(btui_device_db.local_device_name, "TZEL Bluetooth", BTUI_NAME_CHARS);
  btui_nv_init_device_db();
}

// The result points into the table itself: writes through it change the stored record, and after a
// deletion the same slot may hold another device.
tBTUI_REM_DEVICE* btui_get_device_record(const BD_ADDR bd_addr) {
  for (tBTUI_REM_DEVICE& d : btui_device_db.device)
    if (d.in_use && same(d.bd_addr, bd_addr)) return &d;
  return nullptr;
}

// Unlike the device lookup this ignores in_use, so a caller that needs a live entry must test the
// flag itself.
tBTUI_REM_DEVICE* btui_get_inquiry_record(const BD_ADDR bd_addr) {
  for (tBTUI_REM_DEVICE& d : btui_inq_db.remote_device)
    if (same(d.bd_addr, bd_addr)) return &d;
  return nullptr;
}

const char* btui_get_dev_name(const BD_ADDR bd_addr) {
  for (const tBTUI_REM_DEVICE* d : {static_cast<const tBTUI_REM_DEVICE*>(btui_get_device_record(bd_addr)),
                                    static_cast<const tBTUI_REM_DEVICE*>(btui_get_inquiry_record(bd_addr))}) {
    if (d == nullptr) continue;
    if (d->short_name[0] != '\0') return d->short_name;
    if (d->name[0] != '\0') return d->name;
  }
  return nullptr;
}

// Does not look for an existing record of the address; look it up first, or the device gets a
// second slot. Null means that the table is full.
tBTUI_REM_DEVICE* btui_alloc_device_record(const BD_ADDR bd_addr) {
  for (tBTUI_REM_DEVICE& d : btui_device_db.device) {
    if (d.in_use) continue;
    std::memset(&d, 0, sizeof(d));
    d.in_use = 1;
    std::memcpy(d.bd_addr, bd_addr, BD_ADDR_LEN);
    // The zero from the memset would count as a real and very strong reading in a priority
    // comparison.
    d.rssi = BTUI_RSSI_UNKNOWN;
    return &d;
  }
  return nullptr;
}

uint8_t btui_store_device(const tBTUI_REM_DEVICE* p_rec) {
  tBTUI_REM_DEVICE* slot = btui_get_device_record(p_rec->bd_addr);
  if (slot == nullptr) {
    for (tBTUI_REM_DEVICE& d : btui_device_db.device) {
      if (!d.in_use) {
        slot = &d;
        break;
      }
    }
  }
  if (slot == nullptr) return 0;
  // A caller may pass the table's own record after changing it in place; then there is nothing to
  // copy, and memcpy must not get overlapping areas.
  if (slot != p_rec) std::memcpy(slot, p_rec, sizeof(*slot));
  slot->in_use = 1;
  slot->name[BTUI_NAME_STORE - 1] = '\0';
  APPL_TRACE_DEBUG("store device %s, services = %08X", zml::LogText<BTUI_NAME_STORE>(slot->name).c_str(),
                   slot->services);
  btui_nv_store_device_db();
  return 1;
}

// Closes the gap so that used records stay contiguous. With A, B, C in slots 0 to 2, deleting A
// moves B to 0 and C to 1, and last ends at 2, the stale copy of C that is cleared. If no used
// record follows, last stays at i and the record itself is cleared.
void btui_delete_device(const BD_ADDR bd_addr) {
  tBTUI_REM_DEVICE* db = btui_device_db.device;
  int i = 0;
  while (i < BTUI_MAX_DEVICES && !(db[i].in_use && same(db[i].bd_addr, bd_addr))) ++i;
  if (i == BTUI_MAX_DEVICES) return;
  int last = i;
  for (int j = i + 1; j < BTUI_MAX_DEVICES && db[j].in_use; ++j) {
    db[j - 1] = db[j];
    last = j;
  }
  std::memset(&db[last], 0, sizeof(db[last]));
  btui_nv_store_device_db();
}

const tBTUI_REM_DEVICE* btapp_dm_db_get_device_info(const BD_ADDR bd_addr) {
  if (const tBTUI_REM_DEVICE* d = btui_get_device_record(bd_addr)) return d;
  const tBTUI_REM_DEVICE* q = btui_get_inquiry_record(bd_addr);
  return q != nullptr && q->in_use ? q : nullptr;
}

// A device held in both tables is copied twice, hence the room for 50 records. Records whose
// service mask is 0 never match, even when services is 0 and so selects the full mask.
uint8_t btapp_dm_db_get_device_list(uint32_t services, tBTUI_REM_DEVICE* out, uint8_t* p_count,
                                    bool inquiry_only) {
  if (services == 0) services = BTA_ALL_SERVICE_MASK;
  uint8_t n = 0;
  for (int i = 0; i < BTUI_MAX_DEVICES; ++i) {
    const tBTUI_REM_DEVICE& d = btui_device_db.device[i];
    if (!inquiry_only && d.in_use && (d.services & services) != 0) out[n++] = d;
    const tBTUI_REM_DEVICE& q = btui_inq_db.remote_device[i];
    if (q.in_use && (q.services & services) != 0) out[n++] = q;
  }
  *p_count = n;
  return n > 0 ? 9 : 8;
}

void btapp_dm_sec_add_device(const tBTUI_REM_DEVICE* p_rec) {
  BTA_DmAddDevice(p_rec->bd_addr, kNoClass, p_rec->link_key_present ? p_rec->link_key : nullptr,
                  p_rec->trusted_mask, p_rec->is_trusted, p_rec->key_type, p_rec->peer_io_cap);
}

void btui_add_devices() {
  for (const tBTUI_REM_DEVICE& d : btui_device_db.device) {
    if (!d.in_use) continue;
    if (d.link_key_present || d.is_trusted) btapp_dm_sec_add_device(&d);
  }
}

// One insertion step, which relies on the entries before index being in order already. An entry
// with RSSI -60 and bonus 30 has priority -30: it passes one at -40, stops behind one at -20, and
// also stays behind an equal one.
void btapp_dm_sort_inq_db(int index) {
  tBTUI_REM_DEVICE* t = btui_inq_db.remote_device;
  if (index <= 0 || index >= BTUI_MAX_DEVICES || t[index].rssi == BTUI_RSSI_UNKNOWN) return;
  const tBTUI_REM_DEVICE moving = t[index];
  const int prio = moving.rssi + moving.rssi_offset;
  int j = index - 1;
  for (; j >= 0; --j) {
    // An unknown RSSI is the value 127, which would win every comparison, so such entries are
    // passed over explicitly.
    if (t[j].rssi != BTUI_RSSI_UNKNOWN && t[j].rssi + t[j].rssi_offset >= prio) break;
    APPL_TRACE_DEBUG("moving:%d to :%d", j, j + 1);
    t[j + 1] = t[j];
  }
  t[j + 1] = moving;
}

uint8_t btapp_dm_chk_inq_db(const BD_ADDR bd_addr, int8_t rssi) {
  // Bounds the scan to the filled entries and, whatever the counter holds, to the array.
  const int count = btui_inq_db.rem_index < BTUI_MAX_DEVICES ? btui_inq_db.rem_index : BTUI_MAX_DEVICES;
  for (int i = 0; i < count; ++i) {
    if (!same(btui_inq_db.remote_device[i].bd_addr, bd_addr)) continue;
    APPL_TRACE_DEBUG("btapp_dm_chk_inq_db:%d, rssi:%d", i, rssi);
    btui_inq_db.remote_device[i].rssi = rssi;
    btapp_dm_sort_inq_db(i);
    // The sort may have moved the entries, so i no longer names this device and the loop must not
    // go on.
    return 1;
  }
  return 0;
}

void zml_util_rname_simple_check(char* name, int limit) {
  auto* p = reinterpret_cast<uint8_t*>(name);
  int i = 0;
  while (i < limit && p[i] != 0) {
    const uint8_t b = p[i];
    int follow;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if ((b & 0xE0) == 0xC0) follow = 1;
    else if ((b & 0xF0) == 0xE0) follow = 2;
    else if ((b & 0xF8) == 0xF0) follow = 3;
    else {  // a continuation byte where a sequence starts, or 11111xxx
      p[i] = 0;
      return;
    }
    // The whole sequence must fit below limit. With limit 10, a three-byte character starting at 8
    // would need byte 10, so the name is cut at 8.
    if (i + follow >= limit) {
      p[i] = 0;
      return;
    }
    for (int k = 1; k <= follow; ++k) {
      // A terminator inside a sequence fails this test too, so a name that ends in mid-character
      // is cut at its lead byte and nothing past the zero is examined.
      if ((p[i + k] & 0xC0) != 0x80) {
        p[i] = 0;
        return;
      }
    }
    i += follow + 1;
  }
}

void btapp_dm_set_trusted(uint32_t services, tBTUI_REM_DEVICE* p_rec) {
  tBTUI_REM_DEVICE copy;
  {
    std::lock_guard<std::recursive_mutex> lock(btapp_dm_mutex);
    p_rec->is_trusted = 1;
    p_rec->trusted_mask |= services;
    btui_store_device(p_rec);
    copy = *p_rec;
  }
  // Works on the copy because, without the mutex, another thread may change or move the record
  // behind p_rec.
  btapp_dm_sec_add_device(&copy);
}

void btapp_dm_set_not_trusted(tBTUI_REM_DEVICE* p_rec) {
  tBTUI_REM_DEVICE copy;
  {
    std::lock_guard<std::recursive_mutex> lock(btapp_dm_mutex);
    p_rec->is_trusted = 0;
    btui_store_device(p_rec);
    copy = *p_rec;
  }
  btapp_dm_sec_add_device(&copy);
}

void btapp_dm_rename_device(tBTUI_REM_DEVICE* p_rec, const char* p_alias) {
  std::lock_guard<std::recursive_mutex> lock(btapp_dm_mutex);
  // The alias field holds 148 bytes: the text keeps its terminator in it, so
  // that every reader of the alias finds the end inside the record.
  std::memset(p_rec->short_name, 0, sizeof(p_rec->short_name));
  std::strncpy(p_rec->short_name, p_alias, sizeof(p_rec->short_name) - 1);
  btui_store_device(p_rec);
}

uint8_t btapp_dm_add_device() {
  std::lock_guard<std::recursive_mutex> lock(btapp_dm_mutex);
  if (btui_cb.p_selected_rem_device == nullptr) return 0;
  return btui_store_device(btui_cb.p_selected_rem_device);
}

uint8_t btapp_dm_stored_device_unbond() {
  BD_ADDR bda;
  bool had_key;
  {
    std::lock_guard<std::recursive_mutex> lock(btapp_dm_mutex);
    const tBTUI_REM_DEVICE* rec = btui_cb.p_selected_rem_device;
    if (rec == nullptr) return 0;
    std::memcpy(bda, rec->bd_addr, BD_ADDR_LEN);
    // The module is asked to remove the device only if a key was present; without one the result
    // is 0.
    had_key = rec->link_key_present != 0;
  }
  // The module's removal takes the kernel mutex: not under the adapter's.
  const uint8_t accepted = had_key && BTA_DmRemoveDevice(bda) == 0 ? 1 : 0;
  std::lock_guard<std::recursive_mutex> lock(btapp_dm_mutex);
  // Looked up again by address, since the table may have changed while the mutex was free.
  if (tBTUI_REM_DEVICE* rec = btui_get_device_record(bda)) {
    rec->link_key_present = 0;
    btui_store_device(rec);
  }
  return accepted;
}

uint8_t btapp_dm_delete_device() {
  BD_ADDR bda;
  {
    std::lock_guard<std::recursive_mutex> lock(btapp_dm_mutex);
    const tBTUI_REM_DEVICE* rec = btui_cb.p_selected_rem_device;
    if (rec == nullptr) return 0;
    std::memcpy(bda, rec->bd_addr, BD_ADDR_LEN);
  }
  // The module goes first: if it refuses, the table and the selection stay as they were.
  if (BTA_DmRemoveDevice(bda) != 0) return 0;
  std::lock_guard<std::recursive_mutex> lock(btapp_dm_mutex);
  btui_delete_device(bda);
  // The table moved up: the record the pointer named is gone.
  btui_cb.p_selected_rem_device = nullptr;
  return 1;
}
