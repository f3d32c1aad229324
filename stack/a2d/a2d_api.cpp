// A2DP service records: the local source or sink record and the search of a
// peer's record (A2DP v1.2, 5.3).
#include <cstring>

#include "stack/a2d/a2d_api.h"
#include "stack/a2d/a2d_trace.h"

namespace {
// Publishes the local A2DP record through SDP and runs one search at a time for a peer's record.
// A2D_FindService stores the request in a2d_cb and starts the SDP search; a2d_sdp_cback later
// reads the wanted fields from the discovery database, frees the slot and reports to the caller.
// A2D_Init must come first, because it clears this state and sets the AVDTP version that
// A2D_AddRecord publishes.
struct a2d_cb_t {
  a2d_find_cback p_cback;
  sdp_discovery_db* p_db;
  uint16_t find_uuid;  // 0 when idle
  uint16_t avdt_sdp_ver;
};
a2d_cb_t a2d_cb;

// Requested when the caller gives no attribute list; it covers the attributes that a2d_sdp_cback
// reads.
constexpr uint16_t kDefaultAttrs[] = {ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_BT_PROFILE_DESC_LIST,
                                      ATTR_ID_SUPPORTED_FEATURES,    ATTR_ID_SERVICE_NAME,
                                      ATTR_ID_PROTOCOL_DESC_LIST,    ATTR_ID_PROVIDER_NAME};

void text_attr(sdp_discovery_db* p_db, sdp_disc_rec* p_rec, uint16_t id, const char** pp, uint16_t* p_len) {
  sdp_disc_attr* a = SDP_FindAttributeInRec(p_db, p_rec, id);
  // An absent attribute or one that is not text leaves the outputs alone, so they keep the
  // caller's null and 0. On success the pointer leads into the attribute's own bytes, not to a
  // copy.
  if (a == nullptr || SDP_DISC_ATTR_TYPE(a->len_type) != TEXT_STR_DESC_TYPE) return;
  *pp = reinterpret_cast<const char*>(SDP_AttrBytes(a));
  *p_len = SDP_DISC_ATTR_LEN(a->len_type) & 0x0FFF;
}

void a2d_sdp_cback(uint16_t status) {
  A2D_TRACE_API("a2d_sdp_cback status: %d", status);
  // Starts zeroed, so a failed search or a missing attribute is reported as 0 or null.
  a2d_service_info info{};
  bool found = false;
  if (status == SDP_SUCCESS && a2d_cb.p_db != nullptr) {
    if (sdp_disc_rec* p_rec = SDP_FindServiceInDb(a2d_cb.p_db, a2d_cb.find_uuid, nullptr)) {
      found = true;
      text_attr(a2d_cb.p_db, p_rec, ATTR_ID_SERVICE_NAME, &info.p_service_name, &info.service_len);
      text_attr(a2d_cb.p_db, p_rec, ATTR_ID_PROVIDER_NAME, &info.p_provider_name, &info.provider_len);
      sdp_disc_attr* a = SDP_FindAttributeInRec(a2d_cb.p_db, p_rec, ATTR_ID_SUPPORTED_FEATURES);
      // The union member u16 is read only after the type and the two-byte length are confirmed.
      if (a && SDP_DISC_ATTR_TYPE(a->len_type) == UINT_DESC_TYPE && SDP_DISC_ATTR_LEN(a->len_type) == 2)
        info.features = a->v.u16;
      sdp_protocol_elem elem{};
      // The first parameter of the AVDTP protocol entry is its version, for example 0x0102 for
      // 1.2.
      if (SDP_FindProtocolListElemInRec(a2d_cb.p_db, p_rec, UUID_PROTOCOL_AVDTP, &elem) && elem.num_params >= 1) {
        info.avdt_version = elem.params[0];
        A2D_TRACE_DEBUG("avdt_version: 0x%x", info.avdt_version);
      }
    }
  }
  // The slot is emptied before the callback runs, so the callback may start the next search
  // without getting A2D_BUSY.
  a2d_find_cback cb = a2d_cb.p_cback;
  a2d_cb.find_uuid = 0;
  a2d_cb.p_cback = nullptr;
  a2d_cb.p_db = nullptr;
  if (cb) cb(found ? TRUE : FALSE, &info);
}
}  // namespace

void A2D_Init() {
  std::memset(&a2d_cb, 0, sizeof(a2d_cb));
  A2D_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
  a2d_cb.avdt_sdp_ver = A2D_AVDT_VERSION;
}

void a2d_set_avdt_sdp_ver(uint16_t avdt_sdp_ver) { a2d_cb.avdt_sdp_ver = avdt_sdp_ver; }

uint8_t A2D_AddRecord(uint16_t service_uuid, const char* p_service_name, const char* p_provider_name,
                      uint16_t features, uint32_t sdp_handle) {
  A2D_TRACE_API("A2D_AddRecord uuid: %x", service_uuid);
  if ((service_uuid != UUID_SERVCLASS_AUDIO_SOURCE && service_uuid != UUID_SERVCLASS_AUDIO_SINK) || sdp_handle == 0)
    return A2D_INVALID_PARAMS;
  bool ok = SDP_AddServiceClassIdList(sdp_handle, 1, &service_uuid);
  // The protocol list goes from the lower layer up: L2CAP with its PSM, then AVDTP with its
  // version.
  sdp_protocol_elem proto[2]{};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[0].num_params = 1;
  proto[0].params[0] = UUID_PROTOCOL_AVDTP;  // PSM 0x19
  proto[1].protocol_uuid = UUID_PROTOCOL_AVDTP;
  proto[1].num_params = 1;
  proto[1].params[0] = a2d_cb.avdt_sdp_ver;
  // The results are combined with &=, so a failed step does not stop the later ones; the record
  // may be partly filled when A2D_FAIL is returned.
  ok &= SDP_AddProtocolList(sdp_handle, 2, proto);
  ok &= SDP_AddProfileDescriptorList(sdp_handle, UUID_SERVCLASS_ADV_AUDIO_DISTRIBUTION, A2D_VERSION);
  if (features != 0) {
    // SDP integers are big-endian: features 0x0102 becomes the bytes 01 02. A value of 0 leaves
    // the attribute out.
    const uint8_t f[2] = {uint8_t(features >> 8), uint8_t(features)};
    ok &= SDP_AddAttribute(sdp_handle, ATTR_ID_SUPPORTED_FEATURES, UINT_DESC_TYPE, 2, f);
  }
  if (p_provider_name && p_provider_name[0])
    ok &= SDP_AddAttribute(sdp_handle, ATTR_ID_PROVIDER_NAME, TEXT_STR_DESC_TYPE, uint32_t(strlen(p_provider_name) + 1),
                           reinterpret_cast<const uint8_t*>(p_provider_name));
  // The length includes the terminating zero, so a four-letter name is stored as 5 bytes.
  if (p_service_name && p_service_name[0])
    ok &= SDP_AddAttribute(sdp_handle, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, uint32_t(strlen(p_service_name) + 1),
                           reinterpret_cast<const uint8_t*>(p_service_name));
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  ok &= SDP_AddUuidSequence(sdp_handle, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse);
  return ok ? A2D_SUCCESS : A2D_FAIL;
}

uint8_t A2D_FindService(uint16_t service_uuid, const BD_ADDR bd_addr, const a2d_sdp_db_params* p_db,
                        a2d_find_cback p_cback) {
  A2D_TRACE_API("A2D_FindService uuid: %x", service_uuid);
  if ((service_uuid != UUID_SERVCLASS_AUDIO_SOURCE && service_uuid != UUID_SERVCLASS_AUDIO_SINK) ||
      p_db == nullptr || p_db->p_db == nullptr || p_cback == nullptr)
    return A2D_INVALID_PARAMS;
  // find_uuid doubles as the busy mark, and a refused request leaves the running search untouched.
  if (a2d_cb.find_uuid != 0) return A2D_BUSY;
  const uint16_t* attrs = p_db->p_attrs;
  uint16_t num_attr = p_db->num_attr;
  if (attrs == nullptr) {
    attrs = kDefaultAttrs;
    num_attr = sizeof(kDefaultAttrs) / sizeof(kDefaultAttrs[0]);
  }
  bt_uuid_rec uuid{};
  uuid.len = LEN_UUID_16;
  uuid.uu.uuid16 = service_uuid;
  if (!SDP_InitDiscoveryDb(p_db->p_db, p_db->db_len, 1, &uuid, num_attr, attrs)) return A2D_FAIL;
  // Stored before the request goes out, because a2d_sdp_cback depends on these fields. If the
  // request is refused they are cleared again; otherwise later searches would get A2D_BUSY.
  a2d_cb.find_uuid = service_uuid;
  a2d_cb.p_cback = p_cback;
  a2d_cb.p_db = p_db->p_db;
  if (!SDP_ServiceSearchAttributeRequest(bd_addr, p_db->p_db, a2d_sdp_cback)) {
    a2d_cb.find_uuid = 0;
    a2d_cb.p_cback = nullptr;
    a2d_cb.p_db = nullptr;
    return A2D_FAIL;
  }
  return A2D_SUCCESS;
}
