// Device Identification records (class 0x1200) in the local database and in
// a peer's discovery database, and the stack's extension attributes.
#include <cstdio>
#include <cstring>

#include "main/zml_cfg.h"
#include "stack/sdp/sdp_int.h"
#include "stack/sdp/sdp_trace.h"

namespace {

// Writes and reads Device Identification records, both in this device's own database and in what a
// discovery fetched from a peer. Local records are built one attribute at a time through small add
// helpers, which store numbers high byte first, and are read back by walking the stored
// attributes. For a peer, a discovery is started first, and once it has completed the records can
// be counted and fetched by index from the same discovery database. The handle of the primary
// record is kept in sdp_cb.server_db.di_primary_handle, which registration sets and the extension
// functions build on.
bool add_u16(uint32_t handle, uint16_t id, uint16_t v) {
  uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
  return SDP_AddAttribute(handle, id, UINT_DESC_TYPE, 2, b);
}

// A text attribute with its terminating zero, when not empty; false when it
// does not fit in 100 bytes.
bool add_text(uint32_t handle, uint16_t id, uint8_t type, const char* text) {
  // The scan is bounded, so a text with no zero in range yields the limit itself and is refused
  // below. With a limit of 100, 99 characters are stored as 100 bytes, while 100 characters fail.
  size_t n = strnlen(text, SDP_MAX_ATTR_LEN);
  if (n == 0) return true;
  if (n + 1 > SDP_MAX_ATTR_LEN) return false;
  return SDP_AddAttribute(handle, id, type, static_cast<uint32_t>(n + 1), reinterpret_cast<const uint8_t*>(text));
}

uint16_t be16_of(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// out must have room for SDP_MAX_ATTR_LEN bytes. A shorter value is copied whole and a longer one
// is cut to leave the last byte for the zero, so a stored length of 100 gives 99 bytes and the
// terminator.
void copy_local_text(const sdp_local_record* rec, const sdp_local_attr* a, char* out) {
  size_t n = a->len < SDP_MAX_ATTR_LEN ? a->len : SDP_MAX_ATTR_LEN - 1;
  std::memcpy(out, rec->attr_pad + a->value_off, n);
  out[n] = 0;
}

void copy_disc_text(sdp_discovery_db* p_db, sdp_disc_rec* rec, uint16_t id, char* out) {
  sdp_disc_attr* a = SDP_FindAttributeInRec(p_db, rec, id);
  // Set before the early returns, so a missing attribute or one of another type reads as an empty
  // string.
  out[0] = 0;
  if (!a) return;
  uint8_t t = SDP_DISC_ATTR_TYPE(a->len_type);
  if (t != TEXT_STR_DESC_TYPE && t != URL_DESC_TYPE) return;
  size_t n = SDP_DISC_ATTR_LEN(a->len_type);
  // A peer's text can be up to 4095 bytes long in a node, far more than the field holds, so it is
  // cut here.
  if (n > SDP_MAX_ATTR_LEN - 1) n = SDP_MAX_ATTR_LEN - 1;
  std::memcpy(out, SDP_AttrBytes(a), n);
  out[n] = 0;
}

}  // namespace

// Registers a record, or updates the existing primary one when the caller asks for a primary and
// one is already known. p_handle is optional; on a failed registration it is set back to 0.
uint16_t SDP_SetLocalDiRecord(const sdp_di_record* p_device_info, uint32_t* p_handle) {
  if (!p_device_info) return SDP_ILLEGAL_PARAMETER;
  uint32_t handle = 0;
  if (p_device_info->primary_record && sdp_cb.server_db.di_primary_handle)
    handle = sdp_cb.server_db.di_primary_handle;
  else
    handle = SDP_CreateRecord();
  if (!handle) return SDP_NO_RESOURCES;
  if (p_handle) *p_handle = handle;

  uint16_t uuid = UUID_SERVCLASS_PNP_INFORMATION;
  // The chain stops at the first attribute that cannot be added, and ok then leads to the cleanup
  // below. Empty texts count as success without adding anything.
  bool ok = SDP_AddServiceClassIdList(handle, 1, &uuid) &&
            add_u16(handle, ATTR_ID_SPECIFICATION_ID, BLUETOOTH_DI_SPECIFICATION) &&
            add_text(handle, ATTR_ID_CLIENT_EXE_URL, URL_DESC_TYPE, p_device_info->client_executable_url) &&
            add_text(handle, ATTR_ID_SERVICE_DESCRIPTION, TEXT_STR_DESC_TYPE, p_device_info->service_description) &&
            add_text(handle, ATTR_ID_DOCUMENTATION_URL, URL_DESC_TYPE, p_device_info->documentation_url) &&
            add_u16(handle, ATTR_ID_VENDOR_ID, p_device_info->vendor) &&
            add_u16(handle, ATTR_ID_PRODUCT_ID, p_device_info->product) &&
            add_u16(handle, ATTR_ID_PRODUCT_VERSION, p_device_info->version);
  if (ok) {
    uint8_t primary = p_device_info->primary_record ? 1 : 0;
    ok = SDP_AddAttribute(handle, ATTR_ID_PRIMARY_RECORD, BOOLEAN_DESC_TYPE, 1, &primary) &&
         add_u16(handle, ATTR_ID_VENDOR_ID_SOURCE, p_device_info->vendor_id_source);
  }
  if (!ok) {
    SDP_DeleteRecord(handle);
    if (p_handle) *p_handle = 0;
    return SDP_DI_REG_FAILED;
  }
  // Remembered only after every attribute went in, so a failed first registration does not become
  // the primary record.
  if (p_device_info->primary_record) sdp_cb.server_db.di_primary_handle = handle;
  return SDP_SUCCESS;
}

// p_handle is both input and output: 0 asks for the primary record and is replaced by its handle,
// and it comes back as 0 when no record is found.
uint16_t SDP_GetLocalDiRecord(sdp_di_get_record* p_device_info, uint32_t* p_handle) {
  if (!p_device_info || !p_handle) return SDP_ILLEGAL_PARAMETER;
  if (*p_handle == 0) *p_handle = sdp_cb.server_db.di_primary_handle;
  const sdp_local_record* rec = *p_handle ? sdp_db_find_record(*p_handle) : nullptr;
  if (!rec) {
    *p_handle = 0;
    return SDP_NO_DI_RECORD_FOUND;
  }
  *p_device_info = sdp_di_get_record{};
  for (uint16_t i = 0; i < rec->num_attributes; ++i) {
    const sdp_local_attr* a = &rec->attribute[i];
    const uint8_t* v = rec->attr_pad + a->value_off;
    // A number whose stored length is not 2 is skipped, which leaves its field at the zero set by
    // the reset above.
    auto u16 = [&](uint16_t* out) {
      if (a->len == 2) *out = be16_of(v);
    };
    switch (a->id) {
      case ATTR_ID_SPECIFICATION_ID: u16(&p_device_info->spec_id); break;
      case ATTR_ID_VENDOR_ID: u16(&p_device_info->rec.vendor); break;
      case ATTR_ID_PRODUCT_ID: u16(&p_device_info->rec.product); break;
      case ATTR_ID_PRODUCT_VERSION: u16(&p_device_info->rec.version); break;
      case ATTR_ID_VENDOR_ID_SOURCE: u16(&p_device_info->rec.vendor_id_source); break;
      case ATTR_ID_PRIMARY_RECORD: p_device_info->rec.primary_record = a->len == 1 && v[0] != 0; break;
      case ATTR_ID_CLIENT_EXE_URL: copy_local_text(rec, a, p_device_info->rec.client_executable_url); break;
      case ATTR_ID_SERVICE_DESCRIPTION: copy_local_text(rec, a, p_device_info->rec.service_description); break;
      case ATTR_ID_DOCUMENTATION_URL: copy_local_text(rec, a, p_device_info->rec.documentation_url); break;
      default: break;
    }
  }
  return SDP_SUCCESS;
}

// Sets up p_db with the one UUID as filter and no attribute filter, then starts the search.
// Success means only that the query has started; p_db must stay valid until it ends, because the
// connection keeps the pointer and stores the results there.
uint16_t SDP_DiDiscover(const BD_ADDR remote_device, sdp_discovery_db* p_db, uint32_t len, sdp_disc_cmpl_cb p_cb) {
  bt_uuid_rec uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = UUID_SERVCLASS_PNP_INFORMATION;
  if (!SDP_InitDiscoveryDb(p_db, len, 1, &uuid, 0, nullptr)) return SDP_DI_DISC_FAILED;
  return SDP_ServiceSearchRequest(remote_device, p_db, p_cb) ? SDP_SUCCESS : SDP_DI_DISC_FAILED;
}

uint8_t SDP_GetNumDiRecords(sdp_discovery_db* p_db) {
  uint8_t n = 0;
  // Passing the last match back in continues the search after it; null starts from the beginning.
  for (sdp_disc_rec* r = SDP_FindServiceInDb(p_db, UUID_SERVCLASS_PNP_INFORMATION, nullptr); r;
       r = SDP_FindServiceInDb(p_db, UUID_SERVCLASS_PNP_INFORMATION, r))
    ++n;
  return n;
}

// The index counts from 1: index 2 runs the loop twice and ends on the second matching record.
uint16_t SDP_GetDiRecord(uint8_t get_record_index, sdp_di_get_record* p_device_info, sdp_discovery_db* p_db) {
  if (!p_device_info || !p_db || get_record_index == 0) return SDP_NO_DI_RECORD_FOUND;
  sdp_disc_rec* rec = nullptr;
  for (uint8_t i = 0; i < get_record_index; ++i) {
    rec = SDP_FindServiceInDb(p_db, UUID_SERVCLASS_PNP_INFORMATION, rec);
    if (!rec) return SDP_NO_DI_RECORD_FOUND;
  }
  *p_device_info = sdp_di_get_record{};
  // Missing texts are left empty and do not affect the return value, unlike the numbers below.
  copy_disc_text(p_db, rec, ATTR_ID_CLIENT_EXE_URL, p_device_info->rec.client_executable_url);
  copy_disc_text(p_db, rec, ATTR_ID_SERVICE_DESCRIPTION, p_device_info->rec.service_description);
  copy_disc_text(p_db, rec, ATTR_ID_DOCUMENTATION_URL, p_device_info->rec.documentation_url);
  bool all = true;
  // A missing or mistyped number clears all but does not stop the reading. The caller can
  // therefore get SDP_ERR_ATTR_NOT_PRESENT together with the fields that were present.
  auto get16 = [&](uint16_t id, uint16_t* out) {
    sdp_disc_attr* a = SDP_FindAttributeInRec(p_db, rec, id);
    if (a && SDP_DISC_ATTR_TYPE(a->len_type) == UINT_DESC_TYPE && SDP_DISC_ATTR_LEN(a->len_type) == 2)
      *out = a->v.u16;
    else
      all = false;
  };
  get16(ATTR_ID_SPECIFICATION_ID, &p_device_info->spec_id);
  get16(ATTR_ID_VENDOR_ID, &p_device_info->rec.vendor);
  get16(ATTR_ID_PRODUCT_ID, &p_device_info->rec.product);
  get16(ATTR_ID_PRODUCT_VERSION, &p_device_info->rec.version);
  get16(ATTR_ID_VENDOR_ID_SOURCE, &p_device_info->rec.vendor_id_source);
  sdp_disc_attr* a = SDP_FindAttributeInRec(p_db, rec, ATTR_ID_PRIMARY_RECORD);
  if (a && SDP_DISC_ATTR_TYPE(a->len_type) == BOOLEAN_DESC_TYPE)
    p_device_info->rec.primary_record = a->v.u8 != 0;
  else
    all = false;
  return all ? SDP_SUCCESS : SDP_ERR_ATTR_NOT_PRESENT;
}

// Makes sure a primary record exists, then adds the browse group and the extension version to it.
// An existing primary keeps its vendor and product values.
bool VXT_ExtCreateRecord() {
  if (!sdp_cb.server_db.di_primary_handle) {
    sdp_di_record rec{};
    rec.vendor = zml_cfg_get_company_id();
    rec.vendor_id_source = DI_VENDOR_ID_SOURCE_BTSIG;
    rec.primary_record = true;
    uint32_t handle = 0;
    if (SDP_SetLocalDiRecord(&rec, &handle) != SDP_SUCCESS) return false;
  }
  // Read again from the shared state, since a registration just above has stored the new handle
  // there.
  uint32_t handle = sdp_cb.server_db.di_primary_handle;
  uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  return SDP_AddUuidSequence(handle, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse) &&
         add_u16(handle, ATTR_ID_EXT_BRR_VERSION, 0x0001);
}

// Needs a primary record, so it returns false until VXT_ExtCreateRecord or another primary
// registration has succeeded.
bool VXT_ExtAddPinCode() {
  uint32_t handle = sdp_cb.server_db.di_primary_handle;
  if (!handle) return false;
  uint8_t zero[4] = {0, 0, 0, 0};
  return SDP_AddAttribute(handle, ATTR_ID_EXT_PIN_CODE, UINT_DESC_TYPE, 4, zero);
}

uint32_t vxt_sdp_show_ext(void*, const char* p_service_description) {
  sdp_di_record rec{};
  rec.vendor = zml_cfg_get_company_id();
  rec.vendor_id_source = DI_VENDOR_ID_SOURCE_BTSIG;
  rec.product = 0x1234;
  rec.version = 0x0001;
  rec.primary_record = true;
  // The precision limits the text to 99 characters, which add_text can still store with its zero.
  // A null description leaves the field empty, and then no description attribute is added.
  if (p_service_description)
    std::snprintf(rec.service_description, sizeof(rec.service_description), "%.99s", p_service_description);
  uint32_t handle = 0;
  return SDP_SetLocalDiRecord(&rec, &handle) == SDP_SUCCESS ? handle : 0;
}
