// Bluetooth-socket actions of the core, SDP records and discovery, and the
// power-management profiles. Stack task only.
#include <cstring>

#include "app/jv/bta_jv_int.h"
#include "app/sys/utl.h"
#include "kernel/byte_stream.h"
#include "main/trace.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_dev.h"
#include "stack/btm/btm_inq.h"
#include "stack/btm/btm_sec.h"
#include "stack/gap/gap_api.h"
#include "stack/rfcomm/port_api.h"
#include "stack/sdp/sdp_int.h"

namespace {

// Carries out the socket module's requests and reports outcomes as events, mostly through the
// callback stored on enabling; without one, they are dropped here. A discovery fills a shared
// database and raw buffer, and sdp_active marks them busy until the completion callback clears it.
// Selecting a service only points into that raw buffer, and the result calls copy from it with GKI
// disabled, so that a new search cannot change it meanwhile. Callers know SDP records by small ids
// that map to the real handles, and power-management blocks tie a connection handle to the system
// notifications.
void DmCback(tBTA_JV_EVT event, tBTA_JV* p_data) {
  if (bta_jv_cb.p_dm_cback) bta_jv_cb.p_dm_cback(event, p_data);
}

// One raw SDP data element at the reader: its whole length (header and
// value) and its value length; false when it runs past the data.
bool NextElement(zml::ByteReader& r, uint32_t* p_whole, uint32_t* p_value, const uint8_t** p_start) {
  const uint8_t* start = r.cursor();
  const size_t before = r.remaining();
  const uint8_t type = r.u8();
  uint32_t len = 0;
  if (!r.ok() || !sdpu_get_len_from_type(r, type, &len)) return false;
  // SDP gives a nil element no value, although size index 0 means one byte for the other types.
  if ((type >> 3) == NIL_DESC_TYPE) len = 0;
  // Fails if the value runs past the data, before any output is written. For 35 03 19 11 01 the
  // header is two bytes, so whole is 5 and value is 3.
  if (!r.skip(len)) return false;
  *p_whole = static_cast<uint32_t>(before - r.remaining());
  *p_value = len;
  if (p_start) *p_start = start;
  return true;
}

zml::ByteReader RawReader() {
  const sdp_discovery_db* db = bta_jv_sdp_db();
  return zml::ByteReader(db->raw_data, db->raw_data ? db->raw_used : 0);
}

bool DbHasRecord() { return SDP_FirstRecord(bta_jv_sdp_db()) != nullptr; }

// The search state as the result calls see it.
void SetSdpActive(uint8_t state) {
  // Written with GKI disabled because the result calls test it under the same lock before they
  // touch the database.
  GKI_disable();
  bta_jv_cb.sdp_active = state;
  GKI_enable();
}

// Pointer and length change as one step; otherwise BTA_JvServiceResult could pair a new pointer
// with the old length. The pointer leads into the raw buffer and is no copy.
void SetSelected(uint8_t* p_raw, uint32_t len) {
  GKI_disable();
  bta_jv_cb.p_sel_raw_data = p_raw;
  bta_jv_cb.sel_len = len;
  GKI_enable();
}

void bta_jv_start_discovery_cback(uint16_t result) {
  APPL_TRACE_DEBUG("bta_jv_start_discovery_cback res: 0x%x", result);
  // Read before the reset below, since it tells whether this completion ends a cancelled search.
  const uint8_t was = bta_jv_cb.sdp_active;
  // The search has written its last result: the database is readable again.
  SetSdpActive(BTA_JV_SDP_ACT_NONE);
  tBTA_JV evt{};
  if (was == BTA_JV_SDP_ACT_CANCEL) {
    evt.status = BTA_JV_SUCCESS;
    DmCback(BTA_JV_CANCEL_DISCVRY_EVT, &evt);
    return;
  }
  // A full database still holds the records that fit, so it counts as success.
  evt.disc_comp.status = (result == SDP_SUCCESS || result == SDP_DB_FULL) ? BTA_JV_SUCCESS : BTA_JV_FAILURE;
  DmCback(BTA_JV_DISCOVERY_COMP_EVT, &evt);
}

void bta_jv_sec_cback(const BD_ADDR bd_addr, void*, uint8_t result) {
  tBTA_JV evt{};
  // Results 0 to 2 pass through unchanged; a larger one, such as 5, is reported as BTA_JV_FAILURE.
  evt.set_encrypt.status = result <= 2 ? result : BTA_JV_FAILURE;
  bdcpy(evt.set_encrypt.bd_addr, bd_addr);
  DmCback(BTA_JV_SET_ENCRYPTION_EVT, &evt);
}

void bta_jv_local_addr_cback(void* p_result) {
  tBTA_JV evt{};
  evt.bd_addr = static_cast<uint8_t*>(p_result);
  DmCback(BTA_JV_LOCAL_ADDR_EVT, &evt);
}

void bta_jv_remote_name_cback(void* p_result) {
  auto* p_name = static_cast<tBTM_REMOTE_DEV_NAME*>(p_result);
  tBTA_JV evt{};
  evt.p_name = p_name ? reinterpret_cast<const char*>(p_name->remote_bd_name) : "";
  DmCback(BTA_JV_REMOTE_NAME_EVT, &evt);
}

// Adds the attributes of one value buffer (a run of data elements) under id.
bool AddValueElements(uint32_t sdp, uint16_t id, const uint8_t* p_value, int32_t size) {
  // A negative size would turn into a huge one in the cast below. Size 0 is accepted and adds
  // nothing.
  if (p_value == nullptr || size < 0) return false;
  zml::ByteReader r(p_value, static_cast<size_t>(size));
  while (r.remaining() > 0) {
    const uint8_t type = r.u8();
    uint32_t len = 0;
    if (!r.ok() || !sdpu_get_len_from_type(r, type, &len)) return false;
    const uint8_t* v = r.view(len);
    if (v == nullptr) return false;
    if (id != 0 && !SDP_AddAttribute(sdp, id, type >> 3, len, v)) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- ids

uint8_t bta_jv_alloc_sec_id() {
  // Slot i stands for id BTA_JV_FIRST_SERVICE_ID + i and holds 0 while free. The result is 0 when
  // every slot is taken.
  for (int i = 0; i < BTA_JV_NUM_SERVICE_ID; ++i) {
    if (bta_jv_cb.sec_id[i] == 0) {
      bta_jv_cb.sec_id[i] = static_cast<uint8_t>(BTA_JV_FIRST_SERVICE_ID + i);
      return bta_jv_cb.sec_id[i];
    }
  }
  return 0;
}

void bta_jv_free_sec_id(uint8_t* p_sec_id) {
  const uint8_t id = *p_sec_id;
  *p_sec_id = 0;
  if (id >= BTA_JV_FIRST_SERVICE_ID && id < BTA_JV_FIRST_SERVICE_ID + BTA_JV_NUM_SERVICE_ID) {
    BTM_SecClrService(id);
    bta_jv_cb.sec_id[id - BTA_JV_FIRST_SERVICE_ID] = 0;
  }
}

// The returned id is the slot number plus one, so the first slot gives id 1 and 0 can mean a full
// table. sdp_id must not be 0, as that would leave the slot looking free.
int bta_jv_alloc_sdp_id(uint32_t sdp_id) {
  for (int i = 0; i < BTA_JV_MAX_SDP_REC; ++i) {
    if (bta_jv_cb.sdp_handle[i] == 0) {
      bta_jv_cb.sdp_handle[i] = sdp_id;
      return i + 1;
    }
  }
  return 0;
}

void bta_jv_free_sdp_id(uint32_t id) {
  // Frees the slot only; deleting the SDP record is left to the caller.
  if (id >= 1 && id <= BTA_JV_MAX_SDP_REC) bta_jv_cb.sdp_handle[id - 1] = 0;
}

uint32_t bta_jv_get_sdp_handle(uint32_t id) {
  return id >= 1 && id <= BTA_JV_MAX_SDP_REC ? bta_jv_cb.sdp_handle[id - 1] : 0;
}

// ---------------------------------------------------------------- core

void bta_jv_enable(tBTA_JV_MSG* p_data) {
  bta_jv_cb.p_dm_cback = p_data->enable.p_cback;
  tBTA_JV evt{};
  evt.status = BTA_JV_SUCCESS;
  DmCback(BTA_JV_ENABLE_EVT, &evt);
}

void bta_jv_disable(tBTA_JV_MSG*) {
  // Cleared first, so nothing reported during the cleanup reaches the application through DmCback.
  bta_jv_cb.p_dm_cback = nullptr;
  for (int i = 0; i < BTA_JV_MAX_SDP_REC; ++i) {
    if (bta_jv_cb.sdp_handle[i]) {
      APPL_TRACE_DEBUG("delete SDP record: %d", bta_jv_cb.sdp_handle[i]);
      SDP_DeleteRecord(bta_jv_cb.sdp_handle[i]);
      bta_jv_cb.sdp_handle[i] = 0;
    }
  }
  for (int i = 0; i < BTA_JV_MAX_SCN; ++i) {
    if (bta_jv_cb.scn[i]) {
      APPL_TRACE_DEBUG("free scn: %d", i + 1);
      BTM_FreeSCN(static_cast<uint8_t>(i + 1));
      bta_jv_cb.scn[i] = 0;
    }
  }
  bta_jv_free_all_l2c();
  bta_jv_free_all_rfc();
  // Comes after the connections are freed and clears the ids still left in the table.
  for (uint8_t& id : bta_jv_cb.sec_id) {
    if (id) {
      BTM_SecClrService(id);
      id = 0;
    }
  }
}

void bta_jv_set_discoverability(tBTA_JV_MSG* p_data) {
  tBTA_JV evt{};
  evt.set_discover.status = BTA_JV_FAILURE;
  // Read before the change, so a refused request reports the mode still in force.
  evt.set_discover.disc_mode = BTM_ReadDiscoverability(nullptr, nullptr);
  if (BTM_SetDiscoverability(p_data->set_discoverability.disc_mode, 0, 0) == BTM_SUCCESS) {
    evt.set_discover.status = BTA_JV_SUCCESS;
    evt.set_discover.disc_mode = p_data->set_discoverability.disc_mode;
  }
  DmCback(BTA_JV_SET_DISCOVER_EVT, &evt);
}

void bta_jv_get_local_device_addr(tBTA_JV_MSG*) { BTM_ReadLocalDeviceAddr(bta_jv_local_addr_cback); }

void bta_jv_get_local_device_name(tBTA_JV_MSG*) {
  char* p_name = nullptr;
  BTM_ReadLocalDeviceName(&p_name);
  tBTA_JV evt{};
  evt.p_name = p_name ? p_name : "";
  DmCback(BTA_JV_LOCAL_NAME_EVT, &evt);
}

void bta_jv_get_remote_device_name(tBTA_JV_MSG* p_data) {
  BTM_ReadRemoteDeviceName(p_data->addr.bd_addr, bta_jv_remote_name_cback);
}

void bta_jv_set_service_class(tBTA_JV_MSG* p_data) {
  tUTL_COD cod{};
  // Moves the service bits of the class-of-device value down into 16 bits: 0x200000 becomes
  // 0x2000.
  cod.service = static_cast<uint16_t>(p_data->set_service.service >> 8);
  utl_set_device_class(&cod, BTA_UTL_SET_COD_SERVICE_CLASS);
}

void bta_jv_set_encryption(tBTA_JV_MSG* p_data) {
  BTM_SetEncryption(p_data->addr.bd_addr, bta_jv_sec_cback, nullptr);
}

void bta_jv_get_scn(tBTA_JV_MSG*) {
  const uint8_t scn = BTM_AllocateSCN();
  // The mark lets bta_jv_free_scn and bta_jv_disable release the channel later. A number outside
  // the table is reported but not marked.
  if (scn >= 1 && scn <= BTA_JV_MAX_SCN) bta_jv_cb.scn[scn - 1] = 1;
  tBTA_JV evt{};
  evt.scn = scn;
  DmCback(BTA_JV_GET_SCN_EVT, &evt);
}

void bta_jv_free_scn(tBTA_JV_MSG* p_data) {
  const uint8_t scn = p_data->free_scn.scn;
  // Channels that are not marked, or were already freed, are left alone, so a repeated request
  // does not free a channel twice.
  if (scn >= 1 && scn <= BTA_JV_MAX_SCN && bta_jv_cb.scn[scn - 1]) {
    bta_jv_cb.scn[scn - 1] = 0;
    BTM_FreeSCN(scn);
  }
}

// ---------------------------------------------------------------- SDP

void bta_jv_start_discovery(tBTA_JV_MSG* p_data) {
  tBTA_JV evt{};
  // A search or its cancel is still under way. The refusal uses the completion event but leaves
  // the running search untouched, so that one still reports its own end later.
  if (bta_jv_cb.sdp_active != BTA_JV_SDP_ACT_NONE) {
    evt.disc_comp.status = BTA_JV_BUSY;
    DmCback(BTA_JV_DISCOVERY_COMP_EVT, &evt);
    return;
  }
  const tBTA_JV_API_START_DISCOVERY& m = p_data->start_discovery;
  bt_uuid_rec browse{};
  const bt_uuid_rec* uuids = m.uuid_list;
  uint16_t num_uuid = m.num_uuid;
  if (num_uuid == 0) {
    browse.len = 2;
    browse.uu.uuid16 = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
    uuids = &browse;
    num_uuid = 1;
  }
  // The API refused more; the message is checked again against its room.
  const uint16_t num_attr = m.num_attr <= BTA_JV_MAX_ATTRS ? m.num_attr : 0;
  // Extra UUIDs are cut off, while too many attribute ids drop the whole attribute list above.
  if (num_uuid > BTA_JV_MAX_UUIDS) num_uuid = BTA_JV_MAX_UUIDS;
  sdp_discovery_db* db = bta_jv_sdp_db();
  // The database is the search's from here to its completion: the result
  // calls see the search marked before a byte of it changes.
  GKI_disable();
  // The old selection points into the raw buffer that the search is about to overwrite, so it has
  // to go first.
  bta_jv_cb.p_sel_raw_data = nullptr;
  bta_jv_cb.sel_len = 0;
  bta_jv_cb.sdp_active = BTA_JV_SDP_ACT_YES;
  const bool init = SDP_InitDiscoveryDb(db, p_bta_jv_cfg->sdp_db_size, num_uuid, uuids, num_attr, m.attr_list);
  if (init) {
    db->raw_data = p_bta_jv_cfg->p_sdp_raw_data;
    db->raw_size = p_bta_jv_cfg->sdp_raw_size;
    db->raw_used = 0;
  }
  GKI_enable();
  // Reported after GKI is enabled again, so the application's callback does not run inside the
  // locked section.
  if (!init) {
    SetSdpActive(BTA_JV_SDP_ACT_NONE);
    evt.disc_comp.status = BTA_JV_FAILURE;
    DmCback(BTA_JV_DISCOVERY_COMP_EVT, &evt);
    return;
  }
  // A refused request gets its completion event from here. sdp_active must be reset as well, or
  // every later search would be answered as busy.
  if (!SDP_ServiceSearchRequest(m.bd_addr, db, bta_jv_start_discovery_cback)) {
    SetSdpActive(BTA_JV_SDP_ACT_NONE);
    evt.disc_comp.status = BTA_JV_FAILURE;
    DmCback(BTA_JV_DISCOVERY_COMP_EVT, &evt);
  }
}

void bta_jv_cancel_discovery(tBTA_JV_MSG*) {
  if (bta_jv_cb.sdp_active == BTA_JV_SDP_ACT_YES) {
    // Marked before the call: while the channel is still being set up the
    // SDP layer ends the search and calls the completion at once, which must
    // see the cancel (and clear it) rather than be overwritten by it.
    SetSdpActive(BTA_JV_SDP_ACT_CANCEL);
    // On true the completion callback sends the cancel event, and sending one here too would
    // report it twice. On false the mark returns to active, so the end of the search is reported
    // as a normal completion.
    if (SDP_CancelServiceSearch(bta_jv_sdp_db())) return;
    SetSdpActive(BTA_JV_SDP_ACT_YES);
  }
  // Also reached when no search runs or a cancel is already pending; the answer is success in each
  // case.
  tBTA_JV evt{};
  evt.status = BTA_JV_SUCCESS;
  DmCback(BTA_JV_CANCEL_DISCVRY_EVT, &evt);
}

void bta_jv_get_services_length(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_GET_SERVICES_LENGTH& m = p_data->get_services_length;
  tBTA_JV evt{};
  evt.len.p_services_len = m.p_services_len;
  // -1 says there are no records, as opposed to a count of 0. The lengths go straight into the
  // caller's array, which must stay valid until this request has run.
  evt.len.num_services = -1;
  if (DbHasRecord()) {
    evt.len.num_services = 0;
    zml::ByteReader r = RawReader();
    uint32_t whole = 0, value = 0;
    // Never more lengths than the caller has room for.
    while (r.remaining() > 0 && evt.len.num_services < m.num_len && NextElement(r, &whole, &value, nullptr)) {
      m.p_services_len[evt.len.num_services++] = static_cast<uint16_t>(m.inc_hdr ? whole : value);
    }
  }
  DmCback(BTA_JV_SERVICES_LEN_EVT, &evt);
}

void bta_jv_service_select(tBTA_JV_MSG* p_data) {
  // Cleared up front, so a service that is not found leaves no earlier selection for
  // BTA_JvServiceResult to return.
  SetSelected(nullptr, 0);
  sdp_discovery_db* db = bta_jv_sdp_db();
  tBTA_JV evt{};
  sdp_disc_rec* found = SDP_FindServiceInDb(db, p_data->service_select.uuid, nullptr);
  if (found != nullptr) {
    // Records and raw elements are in the same order.
    zml::ByteReader r = RawReader();
    // Steps through both in parallel: if the match is the third record, start and whole describe
    // the third raw element. If the raw data runs out first, nothing is selected.
    for (sdp_disc_rec* rec = SDP_FirstRecord(db); rec != nullptr; rec = SDP_NextRecord(db, rec)) {
      uint32_t whole = 0, value = 0;
      const uint8_t* start = nullptr;
      if (!NextElement(r, &whole, &value, &start)) break;
      if (rec == found) {
        APPL_TRACE_DEBUG("bta_jv_service_select found uuid: 0x%x", p_data->service_select.uuid);
        // The whole element, header included: what the result call copies
        // is one self-describing data element.
        SetSelected(const_cast<uint8_t*>(start), whole);
        bdcpy(evt.serv_sel.bd_addr, rec->remote_bd_addr);
        evt.serv_sel.service_len = static_cast<uint16_t>(whole);
        break;
      }
    }
  }
  if (bta_jv_cb.sel_len == 0) APPL_TRACE_DEBUG("service_len: %d", 0);
  DmCback(BTA_JV_SERVICE_SEL_EVT, &evt);
}

int32_t BTA_JvServiceResult(uint8_t* p_data, uint32_t cap) {
  APPL_TRACE_API("BTA_JvServiceResult");
  GKI_disable();
  int32_t ret = -1;
  // The copy is all or nothing: a running search, no selection, a null target or too little room
  // returns -1 and writes nothing. A selection of 40 bytes needs a cap of at least 40.
  if (bta_jv_cb.sdp_active == BTA_JV_SDP_ACT_NONE && bta_jv_cb.p_sel_raw_data != nullptr && p_data != nullptr &&
      bta_jv_cb.sel_len <= cap) {
    std::memcpy(p_data, bta_jv_cb.p_sel_raw_data, bta_jv_cb.sel_len);
    ret = static_cast<int32_t>(bta_jv_cb.sel_len);
  }
  GKI_enable();
  return ret;
}

int32_t BTA_JvGetServicesResult(BOOLEAN inc_hdr, uint8_t* const* pp_data, const uint16_t* caps, uint16_t count) {
  APPL_TRACE_API("BTA_JvGetServicesResult");
  GKI_disable();
  // -1 means a search is running or there are no records; otherwise the result counts the elements
  // copied, which is 0 for null arrays.
  int32_t n = -1;
  if (bta_jv_cb.sdp_active == BTA_JV_SDP_ACT_NONE && DbHasRecord()) {
    n = 0;
    zml::ByteReader r = RawReader();
    while (r.remaining() > 0 && n < count && pp_data != nullptr && caps != nullptr) {
      uint32_t whole = 0, value = 0;
      const uint8_t* start = nullptr;
      if (!NextElement(r, &whole, &value, &start)) break;
      const uint32_t len = inc_hdr ? whole : value;
      // Stops at the first element that does not fit instead of skipping it, so entries 0 to n - 1
      // match the first n raw elements.
      if (pp_data[n] == nullptr || len > caps[n]) break;
      // whole - value is the header size: with 5 and 3, the copy without header starts at byte 2.
      std::memcpy(pp_data[n], inc_hdr ? start : start + (whole - value), len);
      ++n;
    }
  }
  GKI_enable();
  return n;
}

void bta_jv_create_record(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_CREATE_RECORD& m = p_data->create_record;
  tBTA_JV evt{};
  evt.create_rec.status = BTA_JV_FAILURE;
  const uint32_t sdp = SDP_CreateRecord();
  if (sdp != 0) {
    // Callers get this id, not the SDP handle; 0 means the table is full, and the new record is
    // deleted again below.
    const int id = bta_jv_alloc_sdp_id(sdp);
    bool ok = id != 0;
    for (int32_t i = 0; ok && i < m.array_len; ++i)
      ok = m.p_ids && m.p_values && m.p_value_sizes && AddValueElements(sdp, m.p_ids[i], m.p_values[i], m.p_value_sizes[i]);
    if (ok) {
      evt.create_rec.status = BTA_JV_SUCCESS;
      evt.create_rec.handle = static_cast<uint32_t>(id);
    } else {
      // Takes the attributes already added with it, so a failure leaves no half-built record.
      SDP_DeleteRecord(sdp);
      if (id) bta_jv_free_sdp_id(static_cast<uint32_t>(id));
    }
  }
  DmCback(BTA_JV_CREATE_RECORD_EVT, &evt);
}

void bta_jv_update_record(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_CREATE_RECORD& m = p_data->create_record;
  tBTA_JV evt{};
  evt.update_rec.status = BTA_JV_FAILURE;
  evt.update_rec.handle = m.handle;
  // Unknown and freed ids both give 0, which skips the loop and reports failure. An array length
  // of 0 on a known id succeeds without a change.
  const uint32_t sdp = bta_jv_get_sdp_handle(m.handle);
  bool ok = sdp != 0;
  for (int32_t i = 0; ok && i < m.array_len; ++i)
    ok = m.p_ids && m.p_values && m.p_value_sizes && AddValueElements(sdp, m.p_ids[i], m.p_values[i], m.p_value_sizes[i]);
  if (ok) evt.update_rec.status = BTA_JV_SUCCESS;
  DmCback(BTA_JV_UPDATE_RECORD_EVT, &evt);
}

void bta_jv_add_attribute(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_ADD_ATTRIBUTE& m = p_data->add_attr;
  tBTA_JV evt{};
  evt.add_attr.status = BTA_JV_FAILURE;
  evt.add_attr.handle = m.handle;
  const uint32_t sdp = bta_jv_get_sdp_handle(m.handle);
  if (sdp != 0 && m.attr_id != 0 && m.p_value != nullptr && m.value_size > 0) {
    zml::ByteReader r(m.p_value, static_cast<size_t>(m.value_size));
    const uint8_t type = r.u8();
    uint32_t len = 0;
    // For 09 01 00 with size 3 the length is 2 and two bytes remain, so it goes on to be added;
    // with size 4 three would remain and it is refused.
    const bool hdr = r.ok() && sdpu_get_len_from_type(r, type, &len);
    const size_t hdr_len = static_cast<size_t>(m.value_size) - r.remaining();
    APPL_TRACE_DEBUG("bta_jv_add_attribute: ptr chg:%d len:%d, size:%d", static_cast<int>(hdr_len), len, m.value_size);
    // Exactly one data element filling the size given.
    if (hdr && r.remaining() == len && SDP_AddAttribute(sdp, m.attr_id, type >> 3, len, r.cursor()))
      evt.add_attr.status = BTA_JV_SUCCESS;
  }
  DmCback(BTA_JV_ADD_ATTR_EVT, &evt);
}

void bta_jv_delete_attribute(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_ADD_ATTRIBUTE& m = p_data->add_attr;
  tBTA_JV evt{};
  evt.del_attr.handle = m.handle;
  const uint32_t sdp = bta_jv_get_sdp_handle(m.handle);
  evt.del_attr.status = sdp != 0 && SDP_DeleteAttribute(sdp, m.attr_id) ? BTA_JV_SUCCESS : BTA_JV_FAILURE;
  DmCback(BTA_JV_DELETE_ATTR_EVT, &evt);
}

// Sends no event, whether the id is known or not. Once the slot is freed, the same id can be given
// to a new record.
void bta_jv_delete_record(tBTA_JV_MSG* p_data) {
  const uint32_t sdp = bta_jv_get_sdp_handle(p_data->add_attr.handle);
  if (sdp == 0) return;
  SDP_DeleteRecord(sdp);
  bta_jv_free_sdp_id(p_data->add_attr.handle);
}

// ---------------------------------------------------------------- power management

namespace {

void bta_jv_pm_clear(int i) {
  tBTA_JV_PM_CB& pm = bta_jv_cb.pm_cb[i];
  pm.app_id = 0;
  std::memset(pm.peer_bdaddr, 0, BD_ADDR_LEN);
  // 0 is a handle that allocation accepts, so a cleared block needs its own marker.
  pm.handle = BTA_JV_PM_HANDLE_CLEAR;
  pm.state = BTA_JV_PM_STATE_NONE;
  bta_jv_cb.pm_in_use[i] = 0;
}

tBTA_JV_STATUS bta_jv_free_set_pm_profile_cb(uint32_t handle) {
  APPL_TRACE_DEBUG("bta_jv_free_set_pm_profile_cb 0x%2x", handle);
  tBTA_JV_STATUS st = BTA_JV_FAILURE;
  // Goes on after a match, because allocation does not look for an existing block and one handle
  // may hold several.
  for (int i = 0; i < BTA_JV_PM_MAX_NUM; ++i) {
    if (bta_jv_cb.pm_in_use[i] && bta_jv_cb.pm_cb[i].handle == handle) {
      bta_jv_pm_clear(i);
      st = BTA_JV_SUCCESS;
    }
  }
  if (st == BTA_JV_SUCCESS)
    APPL_TRACE_DEBUG("free pm profile control block succeed status %d", st);
  else
    APPL_TRACE_DEBUG("free pm profile control block fail reason %d", st);
  return st;
}

tBTA_JV_STATUS bta_jv_alloc_set_pm_profile_cb(uint32_t handle, uint8_t app_id) {
  APPL_TRACE_DEBUG("bta_jv_alloc_set_pm_profile_cb handle 0x%2x jv_id %d", handle, app_id);
  int i = 0;
  while (i < BTA_JV_PM_MAX_NUM && bta_jv_cb.pm_in_use[i]) ++i;
  if (i == BTA_JV_PM_MAX_NUM) {
    APPL_TRACE_DEBUG("set pm profile control block fail reason %d", BTA_JV_NO_RESOURCE);
    return BTA_JV_NO_RESOURCE;
  }
  tBTA_JV_PM_CB& pm = bta_jv_cb.pm_cb[i];
  pm.handle = handle;
  pm.app_id = app_id;
  std::memset(pm.peer_bdaddr, 0, BD_ADDR_LEN);
  // A nonzero handle is looked up among the ports in use; 0 takes the peer of GAP connection 0. If
  // nothing is found, the address stays all zero.
  if (handle != 0) {
    for (const tBTA_JV_PCB& pcb : bta_jv_cb.port_cb) {
      if (pcb.state != BTA_JV_ST_NONE && pcb.handle == handle) {
        uint16_t lcid = 0;
        PORT_CheckConnection(pcb.port_handle, pm.peer_bdaddr, &lcid);
        break;
      }
    }
  } else if (const uint8_t* peer = GAP_ConnGetRemoteAddr(0)) {
    bdcpy(pm.peer_bdaddr, peer);
  }
  pm.state = BTA_JV_PM_STATE_NONE;
  bta_jv_cb.pm_in_use[i] = 1;
  APPL_TRACE_DEBUG("set pm profile control block succeed status %d", BTA_JV_SUCCESS);
  return BTA_JV_SUCCESS;
}

}  // namespace

void bta_jv_set_pm_profile(tBTA_JV_MSG* p_data) {
  APPL_TRACE_DEBUG("bta_jv_set_pm_profile");
  const tBTA_JV_API_SET_PM_PROFILE& m = p_data->set_pm;
  tBTA_JV evt{};
  evt.set_pm.handle = m.handle;
  evt.set_pm.app_id = m.app_id;
  // BTA_JV_PM_ID_CLEAR as application id asks for release; any other value takes a new block. The
  // answer goes to the message's own callback, not to the stored one.
  evt.set_pm.status = m.app_id == BTA_JV_PM_ID_CLEAR ? bta_jv_free_set_pm_profile_cb(m.handle)
                                                     : bta_jv_alloc_set_pm_profile_cb(m.handle, m.app_id);
  if (m.p_cback) m.p_cback(BTA_JV_SET_PM_PROFILE_EVT, &evt);
}

void bta_jv_notify_pm_state_change(tBTA_JV_MSG* p_data) {
  APPL_TRACE_DEBUG("bta_jv_notify_pm_state_change");
  const tBTA_JV_API_PM_STATE_CHANGE& m = p_data->change_pm_state;
  int i = 0;
  for (; i < BTA_JV_PM_MAX_NUM; ++i) {
    if (bta_jv_cb.pm_in_use[i] && bta_jv_cb.pm_cb[i].handle == m.handle) {
      APPL_TRACE_DEBUG("Find control block %d", i);
      break;
    }
  }
  if (i == BTA_JV_PM_MAX_NUM) {
    APPL_TRACE_WARNING("Cannot find control block for this handle");
    return;
  }
  tBTA_JV_PM_CB& pm = bta_jv_cb.pm_cb[i];
  // A repeated state is dropped, so the system is not notified twice for one change.
  if (pm.state == m.state) {
    APPL_TRACE_DEBUG("%s: Current PM state is same as delivered one... skip it", "bta_jv_notify_pm_state_change");
    return;
  }
  APPL_TRACE_DEBUG("%s: Change PM state %d -> %d", "bta_jv_notify_pm_state_change", pm.state, m.state);
  pm.state = m.state;
  using tNOTIFY = void (*)(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
  // Indexed by the state value, so the order is fixed: state 0 calls bta_sys_conn_open and state 7
  // calls bta_sys_busy.
  static constexpr tNOTIFY kNotify[] = {bta_sys_conn_open, bta_sys_conn_close, bta_sys_app_open, bta_sys_app_close,
                                        bta_sys_sco_open,  bta_sys_sco_close,  bta_sys_idle,      bta_sys_busy};
  // A state beyond the table has been stored above but notifies nobody.
  if (m.state < std::size(kNotify)) kNotify[m.state](pm.app_id, 0xFF, pm.peer_bdaddr);
}
