// The dial-up networking, fax and serial port profile API: SDP records of
// the three services, the search of a peer for one of them, and the RFCOMM
// client and server ports of their channels with their security records.
#include <cstring>

#include "stack/btm/btm_sec.h"
#include "stack/dun/dun_api.h"
#include "stack/dun/dun_trace.h"

namespace {

// State of the one search that can run at a time. A non-null p_cback marks it as running. The SDP
// callback receives only a status, so it finds the database and the wanted UUID here.
struct dun_cb_t {
  dun_find_cback p_cback;
  sdp_discovery_db* p_db;
  uint16_t find_uuid;
};
dun_cb_t dun_cb;

constexpr uint16_t kRfcommPsm = 3;
constexpr uint16_t kMaxServiceNameLen = 254;  // with its terminating zero the value fits a one-byte length

// A feature bit and the boolean attribute that carries it; the first row
// belongs to DUN and fax, the others to fax only.
struct dun_feature_row {
  uint16_t bit;
  uint16_t attr_id;
};
// The row order matters: searches and records take a prefix of this table, so audio feedback must
// stay first. A new row also needs the counts of 4 below and the size of attrs in DUN_FindService
// raised.
constexpr dun_feature_row kFeatures[] = {
    {DUN_FEATURE_AUDIO_FEEDBACK, ATTR_ID_AUDIO_FEEDBACK_SUPPORT},
    {DUN_FEATURE_FAX_CLASS1, ATTR_ID_FAX_CLASS_1_SUPPORT},
    {DUN_FEATURE_FAX_CLASS20, ATTR_ID_FAX_CLASS_2_0_SUPPORT},
    {DUN_FEATURE_FAX_CLASS2, ATTR_ID_FAX_CLASS_2_SUPPORT},
};

// How many rows of kFeatures a service's record carries, and how many a
// search asks for (audio feedback in every search).
size_t record_feature_rows(uint16_t uuid) {
  if (uuid == UUID_SERVCLASS_FAX) return 4;
  if (uuid == UUID_SERVCLASS_DIALUP_NETWORKING) return 1;
  return 0;
}
// Unlike a record, a serial port search still asks for one feature, audio feedback.
size_t search_feature_rows(uint16_t uuid) { return uuid == UUID_SERVCLASS_FAX ? 4 : 1; }

uint8_t dun_service_id(uint16_t uuid) {
  if (uuid == UUID_SERVCLASS_DIALUP_NETWORKING) return BTM_SEC_SERVICE_DUN;
  if (uuid == UUID_SERVCLASS_FAX) return BTM_SEC_SERVICE_FAX;
  return BTM_SEC_SERVICE_SERIAL_PORT;
}

// Completes the search begun by DUN_FindService. On failure, or when no record fits, the callback
// still runs, with found FALSE, channel 0, an empty name and no features.
void dun_sdp_cback(uint16_t status) {
  DUN_TRACE_API("dun_sdp_cback status: %d", status);
  BOOLEAN found = FALSE;
  uint8_t scn = 0;
  const char* p_name = "";
  uint16_t name_len = 0;
  uint16_t features = 0;
  if (status == SDP_SUCCESS) {
    sdp_disc_rec* p_rec = nullptr;
    sdp_protocol_elem pe{};
    // Passing the previous record back continues the walk after it. The loop stops at the first
    // record that lists RFCOMM, since only that one yields a server channel; otherwise p_rec ends
    // null.
    while ((p_rec = SDP_FindServiceInDb(dun_cb.p_db, dun_cb.find_uuid, p_rec)) != nullptr) {
      if (SDP_FindProtocolListElemInRec(dun_cb.p_db, p_rec, UUID_PROTOCOL_RFCOMM, &pe)) break;
    }
    if (p_rec) {
      found = TRUE;
      scn = static_cast<uint8_t>(pe.params[0]);
      sdp_disc_attr* p_attr = SDP_FindAttributeInRec(dun_cb.p_db, p_rec, ATTR_ID_SERVICE_NAME);
      // The attribute comes from the peer, so its type is checked before its bytes are taken as
      // text. The length counts a terminating zero if the peer sent one: a record made by
      // DUN_AddRecord with the name "Fax" gives 4.
      if (p_attr && SDP_DISC_ATTR_TYPE(p_attr->len_type) == TEXT_STR_DESC_TYPE) {
        p_name = reinterpret_cast<const char*>(SDP_AttrBytes(p_attr));
        name_len = SDP_DISC_ATTR_LEN(p_attr->len_type);
      }
      for (size_t i = 0; i < search_feature_rows(dun_cb.find_uuid); ++i) {
        p_attr = SDP_FindAttributeInRec(dun_cb.p_db, p_rec, kFeatures[i].attr_id);
        if (p_attr && SDP_DISC_ATTR_TYPE(p_attr->len_type) == BOOLEAN_DESC_TYPE && p_attr->v.u8)
          features |= kFeatures[i].bit;
      }
    }
  }
  // The slot is cleared before the call, so the callback can itself start the next search without
  // being refused as busy.
  dun_find_cback cb = dun_cb.p_cback;
  dun_cb.p_cback = nullptr;
  if (cb) cb(found, scn, p_name, name_len, features);
}

// Registers the service's security record and opens the port.
int dun_open(BOOLEAN is_originator, uint16_t uuid, const char* p_name, const BD_ADDR bd_addr, uint8_t scn,
             uint16_t mtu, uint16_t security_mask, uint16_t* p_handle, port_callback* p_cback) {
  // The security record goes in before the port is opened, and a refusal ends the attempt. Only
  // the low byte of security_mask is passed on.
  if (!BTM_SetSecurityLevel(is_originator, p_name, dun_service_id(uuid), security_mask & 0xFF, kRfcommPsm,
                            BTM_SEC_PROTO_RFCOMM, scn))
    return DUN_FAIL;
  return RFCOMM_CreateConnection(uuid, scn, !is_originator, mtu, bd_addr, p_handle, p_cback);
}

}  // namespace

void DUN_Init() {
  std::memset(&dun_cb, 0, sizeof(dun_cb));
  dun_trace_level = BT_TRACE_LEVEL_INITIAL;
}

// A failed step does not stop the later ones, so DUN_FAIL means at least one attribute was refused
// while others may already be in the record.
uint8_t DUN_AddRecord(uint16_t service_uuid, const char* p_service_name, uint8_t scn, uint16_t features,
                      uint32_t sdp_handle) {
  DUN_TRACE_API("DUN_AddRecord uuid: %x", service_uuid);
  bool ok = true;
  const sdp_protocol_elem protos[2] = {{UUID_PROTOCOL_L2CAP, 0, {0, 0}}, {UUID_PROTOCOL_RFCOMM, 1, {scn, 0}}};
  ok &= SDP_AddProtocolList(sdp_handle, 2, protos);
  ok &= SDP_AddServiceClassIdList(sdp_handle, 1, &service_uuid);
  if (p_service_name) {
    // Longer names are cut: 300 characters become 254, stored with length 255. The zeroed array
    // supplies the terminator.
    const size_t n = strnlen(p_service_name, kMaxServiceNameLen);
    // The value is the text with a terminating zero.
    char name[kMaxServiceNameLen + 1] = {};
    std::memcpy(name, p_service_name, n);
    ok &= SDP_AddAttribute(sdp_handle, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(n + 1),
                           reinterpret_cast<const uint8_t*>(name));
  }
  // Unsupported features are written as 0 rather than left out. Fax with features 0x0003 gets
  // audio feedback 1, class 1 1, class 2.0 0 and class 2 0; for DUN only bit 0x0001 counts.
  for (size_t i = 0; i < record_feature_rows(service_uuid); ++i) {
    const uint8_t value = (features & kFeatures[i].bit) ? 1 : 0;
    ok &= SDP_AddAttribute(sdp_handle, kFeatures[i].attr_id, BOOLEAN_DESC_TYPE, 1, &value);
  }
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  ok &= SDP_AddUuidSequence(sdp_handle, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse);
  if (service_uuid != UUID_SERVCLASS_SERIAL_PORT)
    ok &= SDP_AddProfileDescriptorList(sdp_handle, service_uuid, DUN_PROFILE_VERSION);
  return ok ? DUN_SUCCESS : DUN_FAIL;
}

uint8_t DUN_FindService(uint16_t service_uuid, const BD_ADDR bd_addr, sdp_discovery_db* p_db, uint32_t db_len,
                        dun_find_cback p_cback) {
  DUN_TRACE_API("DUN_FindService uuid: %x", service_uuid);
  if (dun_cb.p_cback) {
    // One search at a time: the running one keeps its callback and database.
    DUN_TRACE_WARNING("DUN_FindService: a search is running");
    return DUN_FAIL;
  }
  // Room for the three fixed attributes plus the four of a fax search.
  uint16_t attrs[7] = {ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_PROTOCOL_DESC_LIST, ATTR_ID_SERVICE_NAME};
  uint16_t num_attr = 3;
  for (size_t i = 0; i < search_feature_rows(service_uuid); ++i) attrs[num_attr++] = kFeatures[i].attr_id;
  bt_uuid_rec uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = service_uuid;
  if (!SDP_InitDiscoveryDb(p_db, db_len, 1, &uuid, num_attr, attrs)) return DUN_FAIL;
  // The state must be complete before the request goes out, because dun_sdp_cback reads it.
  dun_cb.p_cback = p_cback;
  dun_cb.find_uuid = service_uuid;
  dun_cb.p_db = p_db;
  if (!SDP_ServiceSearchAttributeRequest(bd_addr, p_db, dun_sdp_cback)) {
    // Frees the slot again, or every later search would be refused as busy.
    dun_cb.p_cback = nullptr;
    return DUN_FAIL;
  }
  return DUN_SUCCESS;
}

int DUN_Connect(uint16_t service_uuid, const BD_ADDR bd_addr, uint8_t scn, uint16_t mtu, uint16_t security_mask,
                uint16_t* p_handle, port_callback* p_cback) {
  DUN_TRACE_API("DUN_Connect uuid: %x scn: %d", service_uuid, scn);
  return dun_open(TRUE, service_uuid, "", bd_addr, scn, mtu, security_mask, p_handle, p_cback);
}

int DUN_Listen(uint16_t service_uuid, const char* p_service_name, uint8_t scn, uint16_t mtu,
               uint16_t security_mask, uint16_t* p_handle, port_callback* p_cback) {
  DUN_TRACE_API("DUN_Listen uuid: %x scn: %d", service_uuid, scn);
  static const BD_ADDR kAnyDevice = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // A server has no peer yet, so the all-0xFF address is passed in its place.
  return dun_open(FALSE, service_uuid, p_service_name, kAnyDevice, scn, mtu, security_mask, p_handle, p_cback);
}

uint8_t DUN_Close(uint16_t handle) {
  DUN_TRACE_API("DUN_close");
  return RFCOMM_RemoveConnection(handle) == PORT_SUCCESS ? DUN_SUCCESS : DUN_FAIL;
}

// Removes the server port itself, where DUN_Close removes a connection.
uint8_t DUN_Shutdown(uint16_t handle) {
  DUN_TRACE_API("DUN_Shutdown");
  return RFCOMM_RemoveServer(handle) == PORT_SUCCESS ? DUN_SUCCESS : DUN_FAIL;
}
