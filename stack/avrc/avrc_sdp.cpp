// AVRCP's service records: the controller or target record added, and a
// peer's searched.
#include <cstring>

#include "stack/avrc/avrc_int.h"
#include "stack/avrc/avrc_trace.h"
#include "stack/a2d/a2d_api.h"

namespace {

// Requested when the caller of AVRC_FindService passes a null attribute list.
constexpr uint16_t kDefaultAttrs[] = {ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_PROTOCOL_DESC_LIST,
                                      ATTR_ID_BT_PROFILE_DESC_LIST,  ATTR_ID_SERVICE_NAME,
                                      ATTR_ID_SUPPORTED_FEATURES,    ATTR_ID_PROVIDER_NAME};

// Lowest layer first: L2CAP with its PSM 0x0017, then AVCTP with its version.
const sdp_protocol_elem avrc_proto_list[2] = {{UUID_PROTOCOL_L2CAP, 1, {0x0017, 0}},
                                              {UUID_PROTOCOL_AVCTP, 1, {AVCT_REV_1_0, 0}}};

// Ends the search: the callback is copied out and the block cleared before the call, so the
// callback can start another search at once without AVRC_NO_RESOURCES.
void avrc_sdp_cback(uint16_t status) {
  AVRC_TRACE_API("avrc_sdp_cback status: %d", status);
  avrc_find_cback cb = avrc_cb.p_cback;
  avrc_cb.service_uuid = 0;
  avrc_cb.p_cback = nullptr;
  avrc_cb.p_db = nullptr;
  if (cb) cb(status);
}

bool valid_uuid(uint16_t u) { return u == UUID_SERVCLASS_AV_REMOTE_CONTROL || u == UUID_SERVCLASS_AV_REM_CTRL_TARGET; }

}  // namespace

// A failed step does not stop the later ones, since &= evaluates its right side regardless; one
// failure makes the result AVRC_FAIL, and what was already added stays in the record.
uint16_t AVRC_AddRecord(uint16_t service_uuid, const char* p_service_name, const char* p_provider_name,
                        uint16_t categories, uint32_t sdp_handle) {
  AVRC_TRACE_API("AVRC_AddRecord uuid: %x", service_uuid);
  if (!valid_uuid(service_uuid)) return AVRC_BAD_PARAM;
  bool ok = SDP_AddServiceClassIdList(sdp_handle, 1, &service_uuid);
  ok &= SDP_AddProtocolList(sdp_handle, 2, avrc_proto_list);
  // The profile is named by 0x110E for the target record as well as the controller record.
  ok &= SDP_AddProfileDescriptorList(sdp_handle, UUID_SERVCLASS_AV_REMOTE_CONTROL, AVRC_REV_1_0);
  // SDP integers go high byte first: categories 0x0001 becomes 00 01.
  const uint8_t f[2] = {uint8_t(categories >> 8), uint8_t(categories)};
  ok &= SDP_AddAttribute(sdp_handle, ATTR_ID_SUPPORTED_FEATURES, UINT_DESC_TYPE, 2, f);
  // A null or empty name adds no attribute. The length counts the closing zero, so "ab" is stored
  // as 3 bytes.
  if (p_provider_name && p_provider_name[0])
    ok &= SDP_AddAttribute(sdp_handle, ATTR_ID_PROVIDER_NAME, TEXT_STR_DESC_TYPE, uint32_t(strlen(p_provider_name) + 1),
                           reinterpret_cast<const uint8_t*>(p_provider_name));
  if (p_service_name && p_service_name[0])
    ok &= SDP_AddAttribute(sdp_handle, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, uint32_t(strlen(p_service_name) + 1),
                           reinterpret_cast<const uint8_t*>(p_service_name));
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  ok &= SDP_AddUuidSequence(sdp_handle, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse);
  return ok ? AVRC_SUCCESS : AVRC_FAIL;
}

uint16_t AVRC_FindService(uint16_t service_uuid, const BD_ADDR bd_addr, const avrc_sdp_db_params* p_db,
                          avrc_find_cback p_cback) {
  AVRC_TRACE_API("AVRC_FindService uuid: %x", service_uuid);
  if (!valid_uuid(service_uuid) || p_db == nullptr || p_db->p_db == nullptr || p_cback == nullptr)
    return AVRC_BAD_PARAM;
  // A nonzero service_uuid is the busy mark, so one search runs at a time.
  if (avrc_cb.service_uuid != 0) return AVRC_NO_RESOURCES;
  const uint16_t* attrs = p_db->p_attrs;
  uint16_t num_attr = p_db->num_attr;
  // With a null list the caller's num_attr is ignored too.
  if (attrs == nullptr) {
    attrs = kDefaultAttrs;
    num_attr = sizeof(kDefaultAttrs) / sizeof(kDefaultAttrs[0]);
  }
  bt_uuid_rec uuid{};
  uuid.len = LEN_UUID_16;
  uuid.uu.uuid16 = service_uuid;
  if (!SDP_InitDiscoveryDb(p_db->p_db, p_db->db_len, 1, &uuid, num_attr, attrs)) return AVRC_FAIL;
  // Stored before the request goes out, because avrc_sdp_cback finds the user's callback here. A
  // refused request must undo it, or later searches would be turned away as busy.
  avrc_cb.service_uuid = service_uuid;
  avrc_cb.p_cback = p_cback;
  avrc_cb.p_db = p_db->p_db;
  if (!SDP_ServiceSearchAttributeRequest(bd_addr, p_db->p_db, avrc_sdp_cback)) {
    avrc_cb.service_uuid = 0;
    avrc_cb.p_cback = nullptr;
    avrc_cb.p_db = nullptr;
    return AVRC_FAIL;
  }
  return AVRC_SUCCESS;
}
