// The extended inquiry response: local name (whole or shortened), the 16-bit
// UUIDs of the registered services, configured flags and manufacturer data,
// and the maker-specific block of records, rebuilt after every change and
// written through the device manager (Core v2.1, Vol 3, Part C, 8).
#include <cstring>

#include "app/dm/bta_dm_int.h"
#include "main/trace.h"
#include "stack/btm/btm_dev.h"

namespace {

constexpr uint8_t BTM_EIR_FLAGS_TYPE = 0x01;
constexpr uint8_t BTM_EIR_SHORTENED_LOCAL_NAME_TYPE = 0x08;
constexpr uint8_t BTM_EIR_COMPLETE_LOCAL_NAME_TYPE = 0x09;
constexpr uint8_t BTM_EIR_MANUFACTURER_SPECIFIC_TYPE = 0xFF;
// With 20 services a name may take 220 - 2 * 20 = 180 bytes; at 181 it is cut to min_name_len.
constexpr uint8_t BTA_DM_EIR_NAME_ROOM = 220;     // name bytes against 2 x UUID count
// Adding the 2-byte name header gives 224, so 16 of the 240 bytes stay unused even when room falls
// to 0.
constexpr uint8_t BTA_DM_EIR_ROOM_AFTER_NAME = 222;  // 240 - name header - ...
constexpr uint8_t BTA_DM_EIR_MAX_UUIDS = 111;
constexpr uint8_t BTA_DM_TZEL_MAX = 237;  // data length + block length limit

}  // namespace

// Writes the elements in a fixed order, with room as the budget that decides whether a later one
// still fits. One that does not fit is left out, except that the name and the UUID list may be
// shortened. A null local_name stands for the name held by the device manager.
void bta_dm_set_eir(const char* local_name) {
  // Changes made while either timer runs stay in bta_dm_cb and are picked up by the next rebuild.
  if (bta_dm_cb.disable_timer.in_use || bta_dm_cb.app_ready_timer.in_use) return;
  const char* name = local_name;
  if (name == nullptr) {
    char* p_name = nullptr;
    if (BTM_ReadLocalDeviceName(&p_name) != BTM_SUCCESS) {
      APPL_TRACE_ERROR("Fail to read local device name for EIR");
      p_name = nullptr;
    }
    name = p_name;
  }
  auto* p_buf = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_2));
  if (p_buf == nullptr) {
    APPL_TRACE_ERROR("bta_dm_set_eir couldn't allocate buffer");
    return;
  }
  std::memset(p_buf, 0, sizeof(BT_HDR));
  uint8_t* const p_start = reinterpret_cast<uint8_t*>(p_buf) + BTA_DM_EIR_DATA_OFFSET;
  std::memset(p_start, 0, BTA_DM_EIR_BUF_LEN);
  APPL_TRACE_DEBUG("BTA is generating EIR");
  const tBTA_DM_EIR_CFG& cfg = *p_bta_dm_eir_cfg;
  uint8_t* p = p_start;

  // 1. Local name.
  size_t n = name != nullptr ? strnlen(name, BTM_MAX_REM_BD_NAME_LEN) : 0;
  uint8_t name_type = BTM_EIR_COMPLETE_LOCAL_NAME_TYPE;
  if (n > cfg.min_name_len) {
    // The query runs here just for its count; the list it writes is thrown away and built again in
    // step 2.
    uint8_t scratch[2 * BTA_DM_EIR_MAX_UUIDS];
    uint8_t* p_scratch = scratch;
    uint8_t count = 0;
    BTM_GetEirSupportedServices(bta_dm_cb.eir_uuid, &p_scratch, BTA_DM_EIR_MAX_UUIDS, &count);
    if (n > static_cast<size_t>(BTA_DM_EIR_NAME_ROOM - 2 * count)) {
      n = cfg.min_name_len;
      name_type = BTM_EIR_SHORTENED_LOCAL_NAME_TYPE;
      APPL_TRACE_WARNING("BTA EIR: local name is shortened");
    }
  }
  if (n > BTA_DM_EIR_ROOM_AFTER_NAME) n = BTA_DM_EIR_ROOM_AFTER_NAME;  // a name too long for any EIR
  *p++ = static_cast<uint8_t>(n + 1);
  *p++ = name_type;
  if (n != 0) std::memcpy(p, name, n);
  p += n;
  int room = BTA_DM_EIR_ROOM_AFTER_NAME - static_cast<int>(n);

  // 2. Service UUIDs.
  if (room > 4) {
    // The header is filled in afterwards because count and type are known only once the query
    // returns; with room 212 the limit passed is (212 - 2) / 2 = 105 UUIDs.
    uint8_t* p_hdr = p;
    p += 2;
    uint8_t count = 0;
    const uint8_t type =
        BTM_GetEirSupportedServices(bta_dm_cb.eir_uuid, &p, static_cast<uint8_t>((room - 2) / 2), &count);
    p_hdr[0] = static_cast<uint8_t>(2 * count + 1);
    p_hdr[1] = type;
    if (type == BTM_EIR_MORE_16BITS_UUID_TYPE) APPL_TRACE_WARNING("BTA EIR: UUID 16-bit list is truncated");
    room -= 2 * count + 2;
  }

  // 3. Configured flags.
  if (cfg.flag_len != 0 && cfg.p_flags != nullptr && cfg.flag_len + 1 < room) {
    *p++ = static_cast<uint8_t>(cfg.flag_len + 1);
    *p++ = BTM_EIR_FLAGS_TYPE;
    std::memcpy(p, cfg.p_flags, cfg.flag_len);
    p += cfg.flag_len;
    room -= cfg.flag_len + 2;
  }

  // 4. Configured manufacturer data.
  uint8_t* p_manu_len = nullptr;
  if (cfg.manu_len != 0 && cfg.p_manu != nullptr && cfg.manu_len + 1 < room) {
    // Kept so that step 5 can lengthen this element. It must stay the last one written before that
    // step, as the records are appended directly behind it.
    p_manu_len = p;
    *p++ = static_cast<uint8_t>(cfg.manu_len + 1);
    *p++ = BTM_EIR_MANUFACTURER_SPECIFIC_TYPE;
    std::memcpy(p, cfg.p_manu, cfg.manu_len);
    p += cfg.manu_len;
    room -= cfg.manu_len + 2;
  }

  // 5. Maker-specific records, behind the company identifier.
  if (bta_dm_cb.p_tzel_eir != nullptr) {
    const uint8_t len = bta_dm_cb.p_tzel_eir[0];
    // The overhead of a new element is four bytes: length, type and company identifier. The block
    // goes in whole or not at all.
    if (len + 3 < room) {
      if (p_manu_len != nullptr) {
        *p_manu_len = static_cast<uint8_t>(*p_manu_len + len);
        std::memcpy(p, bta_dm_cb.p_tzel_eir + 1, len);
        p += len;
        room -= len;
      } else {
        const uint16_t company = bta_dm_company_id();
        *p++ = static_cast<uint8_t>(len + 3);
        *p++ = BTM_EIR_MANUFACTURER_SPECIFIC_TYPE;
        *p++ = static_cast<uint8_t>(company);
        *p++ = static_cast<uint8_t>(company >> 8);
        std::memcpy(p, bta_dm_cb.p_tzel_eir + 1, len);
        p += len;
        room -= len + 4;
      }
    }
  }

  // 6. End marker when room is left (the buffer is already zero).
  if (room > 0) *p++ = 0;
  BTM_WriteEIR(p_buf);
}

void bta_dm_eir_update_uuid(uint16_t uuid16, BOOLEAN adding) {
  // Only UUIDs that the EIR may carry (the device manager's EIR numbering).
  int bit = -1;
  for (int i = 0; i < BTM_EIR_MAX_SERVICES; ++i) {
    if (BTM_EIR_UUID_LKUP_TBL[i] == uuid16) {
      bit = i;
      break;
    }
  }
  // Index 35 of the table is bit 3 of word 1. A UUID outside the configured mask changes nothing
  // and causes no rebuild.
  if (bit < 0 || !(p_bta_dm_eir_cfg->uuid_mask[bit / 32] & (1u << (bit % 32)))) return;
  if (adding) {
    APPL_TRACE_EVENT("Adding UUID=0x%04X into EIR", uuid16);
    BTM_AddEirService(bta_dm_cb.eir_uuid, uuid16);
  } else {
    APPL_TRACE_EVENT("Removing UUID=0x%04X from EIR", uuid16);
    BTM_RemoveEirService(bta_dm_cb.eir_uuid, uuid16);
  }
  bta_dm_set_eir(nullptr);
  APPL_TRACE_EVENT("bta_dm_eir_update_uuid UUID bit mask=0x%08X %08X", bta_dm_cb.eir_uuid[1], bta_dm_cb.eir_uuid[0]);
}

// Takes effect only if in_use is already clear when the timer calls back, since bta_dm_set_eir
// returns while it is set.
void bta_dm_app_ready_timer_cback(timer_list_ent*) { bta_dm_set_eir(nullptr); }

// Appends a record of type, length and data without looking for an equal one, so a duplicate is
// stored twice. True means stored, even if a running timer held back the EIR write.
bool bta_dm_eir_add_tzel_spec(uint8_t type, uint8_t len, const uint8_t* p_data) {
  if (bta_dm_cb.p_tzel_eir == nullptr) {
    bta_dm_cb.p_tzel_eir = static_cast<uint8_t*>(GKI_getbuf(BTA_DM_EIR_BUF_LEN));
    if (bta_dm_cb.p_tzel_eir == nullptr) {
      APPL_TRACE_ERROR("bta_dm_eir_add_tzel_spec(): GKI_getbuf() failed");
      return false;
    }
    std::memset(bta_dm_cb.p_tzel_eir, 0, BTA_DM_EIR_BUF_LEN);
  }
  uint8_t* blk = bta_dm_cb.p_tzel_eir;
  if (len + blk[0] > BTA_DM_TZEL_MAX || (len != 0 && p_data == nullptr)) {
    APPL_TRACE_ERROR("bta_dm_eir_add_tzel_spec(): Too much data");
    return false;
  }
  uint8_t* p = blk + 1 + blk[0];
  *p++ = type;
  *p++ = len;
  if (len != 0) std::memcpy(p, p_data, len);
  blk[0] = static_cast<uint8_t>(blk[0] + len + 2);
  bta_dm_set_eir(nullptr);
  return true;
}

// Removes the first record equal in type, length and data; a second copy needs a second call.
// p_data must be valid when len is not 0.
bool bta_dm_eir_remove_tzel_spec(uint8_t type, uint8_t len, const uint8_t* p_data) {
  uint8_t* blk = bta_dm_cb.p_tzel_eir;
  if (blk == nullptr) {
    APPL_TRACE_ERROR("bta_dm_eir_remove_tzel_spec(): No TZEL Aware data");
    return false;
  }
  const uint8_t total = blk[0];
  uint8_t off = 0;
  while (off + 2 <= total) {
    uint8_t* rec = blk + 1 + off;
    const uint8_t rec_len = rec[1];
    if (off + 2 + rec_len > total) break;  // a record running past the block ends the walk
    if (rec[0] == type && rec_len == len && (len == 0 || std::memcmp(rec + 2, p_data, len) == 0)) {
      const uint8_t after = static_cast<uint8_t>(total - off - 2 - rec_len);
      std::memmove(rec, rec + 2 + rec_len, after);
      // The new total is stored before the clearing below, which finds the freed tail from it:
      // taking a 5-byte record out of a total of 12 leaves 7 and clears bytes 8 to 12 of the
      // block.
      blk[0] = static_cast<uint8_t>(total - rec_len - 2);
      std::memset(blk + 1 + blk[0], 0, static_cast<size_t>(rec_len) + 2);
      // The pointer has to be cleared before the rebuild, which tests it to decide whether maker
      // data is present.
      if (blk[0] == 0) {
        GKI_freebuf(blk);
        bta_dm_cb.p_tzel_eir = nullptr;
      }
      bta_dm_set_eir(nullptr);
      return true;
    }
    off = static_cast<uint8_t>(off + 2 + rec_len);
  }
  APPL_TRACE_ERROR("bta_dm_eir_remove_tzel_spec(): Not found");
  return false;
}
