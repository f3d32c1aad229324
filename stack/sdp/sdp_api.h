// SDP for the profiles: the local record database, the client with its
// discovery database and lookups, and Device Identification records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/bt_types.h"

// Client results (sdp_status).
inline constexpr uint16_t SDP_SUCCESS = 0;
inline constexpr uint16_t SDP_INVALID_CONT_STATE = 5;
inline constexpr uint16_t SDP_NO_RESOURCES = 6;
inline constexpr uint16_t SDP_DI_REG_FAILED = 7;
inline constexpr uint16_t SDP_DI_DISC_FAILED = 8;
inline constexpr uint16_t SDP_NO_DI_RECORD_FOUND = 9;
inline constexpr uint16_t SDP_ERR_ATTR_NOT_PRESENT = 10;
inline constexpr uint16_t SDP_ILLEGAL_PARAMETER = 11;
inline constexpr uint16_t SDP_INVALID_PDU_SIZE = 4;
inline constexpr uint16_t SDP_NO_RECS_MATCH = 0xFFF0;
inline constexpr uint16_t SDP_CONN_FAILED = 0xFFF1;
inline constexpr uint16_t SDP_CFG_FAILED = 0xFFF2;
inline constexpr uint16_t SDP_GENERIC_ERROR = 0xFFF3;
inline constexpr uint16_t SDP_DB_FULL = 0xFFF4;
inline constexpr uint16_t SDP_SECURITY_ERR = 0xFFF6;
inline constexpr uint16_t SDP_CONN_REJECTED = 0xFFF7;
inline constexpr uint16_t SDP_CANCEL = 0xFFF8;

// Data element types.
inline constexpr uint8_t NIL_DESC_TYPE = 0;
inline constexpr uint8_t UINT_DESC_TYPE = 1;
inline constexpr uint8_t TWO_COMP_INT_DESC_TYPE = 2;
inline constexpr uint8_t UUID_DESC_TYPE = 3;
inline constexpr uint8_t TEXT_STR_DESC_TYPE = 4;
inline constexpr uint8_t BOOLEAN_DESC_TYPE = 5;
inline constexpr uint8_t DATA_ELE_SEQ_DESC_TYPE = 6;
inline constexpr uint8_t DATA_ELE_ALT_DESC_TYPE = 7;
inline constexpr uint8_t URL_DESC_TYPE = 8;

// Attribute ids and UUIDs used by the stack itself.
inline constexpr uint16_t ATTR_ID_SERVICE_RECORD_HDL = 0x0000;
inline constexpr uint16_t ATTR_ID_SERVICE_CLASS_ID_LIST = 0x0001;
inline constexpr uint16_t ATTR_ID_SERVICE_ID = 0x0003;
inline constexpr uint16_t ATTR_ID_PROTOCOL_DESC_LIST = 0x0004;
inline constexpr uint16_t ATTR_ID_BROWSE_GROUP_LIST = 0x0005;
inline constexpr uint16_t ATTR_ID_LANGUAGE_BASE_ATTR_ID_LIST = 0x0006;
inline constexpr uint16_t ATTR_ID_BT_PROFILE_DESC_LIST = 0x0009;
inline constexpr uint16_t ATTR_ID_DOCUMENTATION_URL = 0x000A;
inline constexpr uint16_t ATTR_ID_CLIENT_EXE_URL = 0x000B;
inline constexpr uint16_t ATTR_ID_ADDITION_PROTO_DESC_LISTS = 0x000D;
inline constexpr uint16_t ATTR_ID_SERVICE_NAME = 0x0100;
inline constexpr uint16_t ATTR_ID_SERVICE_DESCRIPTION = 0x0101;
inline constexpr uint16_t ATTR_ID_SPECIFICATION_ID = 0x0200;
inline constexpr uint16_t ATTR_ID_VENDOR_ID = 0x0201;
inline constexpr uint16_t ATTR_ID_PRODUCT_ID = 0x0202;
inline constexpr uint16_t ATTR_ID_PRODUCT_VERSION = 0x0203;
inline constexpr uint16_t ATTR_ID_PRIMARY_RECORD = 0x0204;
inline constexpr uint16_t ATTR_ID_VENDOR_ID_SOURCE = 0x0205;
inline constexpr uint16_t ATTR_ID_EXT_BRR_VERSION = 0x8001;
inline constexpr uint16_t ATTR_ID_EXT_PIN_CODE = 0x8002;

inline constexpr uint16_t UUID_PROTOCOL_RFCOMM = 0x0003;
inline constexpr uint16_t UUID_PROTOCOL_L2CAP = 0x0100;
inline constexpr uint16_t UUID_SERVCLASS_PUBLIC_BROWSE_GROUP = 0x1002;
inline constexpr uint16_t UUID_SERVCLASS_PNP_INFORMATION = 0x1200;

// ---------------------------------------------------------------- local database
inline constexpr uint16_t SDP_MAX_RECORDS = 20;
inline constexpr uint16_t SDP_MAX_REC_ATTR = 13;
inline constexpr uint32_t SDP_MAX_PAD_LEN = 350;
// Values written with a one-byte length (text, sequences, alternatives, URLs
// and integers of unusual size) can be at most this long.
inline constexpr uint32_t SDP_MAX_ONE_BYTE_LEN_VALUE = 255;
inline constexpr uint16_t SDP_MAX_LIST_ELEMS = 3;
inline constexpr uint16_t SDP_MAX_PROTOCOL_PARAMS = 2;

struct sdp_protocol_elem {
  uint16_t protocol_uuid;
  uint16_t num_params;
  uint16_t params[SDP_MAX_PROTOCOL_PARAMS];
};

struct sdp_proto_list_elem {
  uint16_t num_elems;
  sdp_protocol_elem list_elem[SDP_MAX_LIST_ELEMS];
};

uint32_t SDP_CreateRecord();
bool SDP_DeleteRecord(uint32_t handle);
bool SDP_AddAttribute(uint32_t handle, uint16_t attr_id, uint8_t attr_type, uint32_t attr_len, const uint8_t* p_val);
bool SDP_DeleteAttribute(uint32_t handle, uint16_t attr_id);
// Returns the offset of the sequence in p_data (0 or 1) and its size in *p_data_len; -1 on bad arguments.
int32_t SDP_ReadRecord(uint32_t handle, uint8_t* p_data, int32_t* p_data_len);
bool SDP_AddServiceClassIdList(uint32_t handle, uint16_t num_services, const uint16_t* p_service_uuids);
bool SDP_AddProtocolList(uint32_t handle, uint16_t num_elem, const sdp_protocol_elem* p_elem_list);
bool SDP_AddLanguageBaseAttrIDList(uint32_t handle, uint16_t lang, uint16_t char_enc, uint16_t base_id);
bool SDP_AddProfileDescriptorList(uint32_t handle, uint16_t profile_uuid, uint16_t version);
bool SDP_AddAdditionProtoLists(uint32_t handle, uint16_t num_elem, const sdp_proto_list_elem* p_proto_list);
bool SDP_AddUuidSequence(uint32_t handle, uint16_t attr_id, uint16_t num_uuids, const uint16_t* p_uuids);
bool SDP_AddSequence(uint32_t handle, uint16_t attr_id, uint16_t num_elem, const uint8_t* type, const uint8_t* len,
                     const uint8_t* const* p_val);

// ---------------------------------------------------------------- discovery database
inline constexpr uint16_t SDP_MAX_UUID_FILTERS = 3;
inline constexpr uint16_t SDP_MAX_ATTR_FILTERS = 12;
inline constexpr uint32_t SDP_DISC_DB_HDR_LEN = 120;

// Nodes live in the caller's buffer and refer to one another by their byte
// offset from the start of the database (0 = none), so that they keep the
// sizes of the node formats whatever the width of a pointer.
struct sdp_disc_attr {
  uint32_t next_off;    // next attribute of the record, or next element of the sequence
  uint16_t attr_id;     // 0 for an element inside a sequence
  uint16_t len_type;    // type in the top 4 bits, length in the low 12
  union {
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint32_t child_off;  // sequence or alternative: first element
    uint8_t array[4];    // longer values continue past the node's first 4 bytes
  } v;
};
struct sdp_disc_rec {
  uint32_t first_attr_off;
  uint32_t next_off;
  uint32_t time_read;  // left 0
  BD_ADDR remote_bd_addr;
};
// Node memory taken per record and per attribute header (the value area
// follows the header), in whole 4-byte units.
inline constexpr uint32_t SDP_DISC_REC_SIZE = (sizeof(sdp_disc_rec) + 3u) & ~3u;
inline constexpr uint32_t SDP_DISC_ATTR_HDR_SIZE = offsetof(sdp_disc_attr, v);

inline uint8_t SDP_DISC_ATTR_TYPE(uint16_t len_type) { return static_cast<uint8_t>(len_type >> 12); }
inline uint16_t SDP_DISC_ATTR_LEN(uint16_t len_type) { return len_type & 0x0FFF; }

struct sdp_discovery_db {
  uint32_t mem_size;
  uint32_t mem_free;
  uint32_t first_rec_off;
  uint16_t num_uuid_filters;
  uint16_t num_attr_filters;
  bt_uuid_rec uuid_filters[SDP_MAX_UUID_FILTERS];
  uint16_t attr_filters[SDP_MAX_ATTR_FILTERS];
  uint32_t free_off;
  uint8_t* raw_data;
  uint32_t raw_size;
  uint32_t raw_used;
};
static_assert(sizeof(sdp_discovery_db) <= SDP_DISC_DB_HDR_LEN);

using sdp_disc_cmpl_cb = void (*)(uint16_t result);

bool SDP_InitDiscoveryDb(sdp_discovery_db* p_db, uint32_t len, uint16_t num_uuid, const bt_uuid_rec* p_uuid_list,
                         uint16_t num_attr, const uint16_t* p_attr_list);
bool SDP_ServiceSearchRequest(const BD_ADDR p_bd_addr, sdp_discovery_db* p_db, sdp_disc_cmpl_cb p_cb);
bool SDP_ServiceSearchAttributeRequest(const BD_ADDR p_bd_addr, sdp_discovery_db* p_db, sdp_disc_cmpl_cb p_cb);
bool SDP_CancelServiceSearch(sdp_discovery_db* p_db);

// Walking the stored tree.
sdp_disc_rec* SDP_FirstRecord(sdp_discovery_db* p_db);
sdp_disc_rec* SDP_NextRecord(sdp_discovery_db* p_db, sdp_disc_rec* p_rec);
sdp_disc_attr* SDP_FirstAttr(sdp_discovery_db* p_db, sdp_disc_rec* p_rec);
sdp_disc_attr* SDP_NextAttr(sdp_discovery_db* p_db, sdp_disc_attr* p_attr);
sdp_disc_attr* SDP_FirstChild(sdp_discovery_db* p_db, sdp_disc_attr* p_attr);
// Value bytes of an attribute held as bytes (texts, URLs, 128-bit UUIDs, odd-sized integers).
const uint8_t* SDP_AttrBytes(const sdp_disc_attr* p_attr);

sdp_disc_rec* SDP_FindAttributeInDb(sdp_discovery_db* p_db, uint16_t attr_id, sdp_disc_rec* p_start_rec);
sdp_disc_attr* SDP_FindAttributeInRec(sdp_discovery_db* p_db, sdp_disc_rec* p_rec, uint16_t attr_id);
sdp_disc_rec* SDP_FindServiceInDb(sdp_discovery_db* p_db, uint16_t service_uuid, sdp_disc_rec* p_start_rec);
sdp_disc_rec* SDP_FindServiceUUIDInDb(sdp_discovery_db* p_db, const bt_uuid_rec* p_uuid, sdp_disc_rec* p_start_rec);
bool SDP_FindProtocolListElemInRec(sdp_discovery_db* p_db, sdp_disc_rec* p_rec, uint16_t layer_uuid,
                                   sdp_protocol_elem* p_elem);
bool SDP_FindAddProtoListsElemInRec(sdp_discovery_db* p_db, sdp_disc_rec* p_rec, uint16_t layer_uuid,
                                    sdp_protocol_elem* p_elem);
bool SDP_FindProfileVersionInRec(sdp_discovery_db* p_db, sdp_disc_rec* p_rec, uint16_t profile_uuid,
                                 uint16_t* p_version);

uint16_t sdp_set_max_attr_list_size(uint16_t max_size);
void SDP_SetIdleTimeout(const BD_ADDR addr, uint16_t timeout);

// ---------------------------------------------------------------- Device Identification
inline constexpr size_t SDP_MAX_ATTR_LEN = 100;
inline constexpr uint16_t DI_VENDOR_ID_SOURCE_BTSIG = 1;
inline constexpr uint16_t BLUETOOTH_DI_SPECIFICATION = 0x0103;

struct sdp_di_record {
  uint16_t vendor;
  uint16_t vendor_id_source;
  uint16_t product;
  uint16_t version;
  bool primary_record;
  char client_executable_url[SDP_MAX_ATTR_LEN];
  char service_description[SDP_MAX_ATTR_LEN];
  char documentation_url[SDP_MAX_ATTR_LEN];
};
struct sdp_di_get_record {
  uint16_t spec_id;
  sdp_di_record rec;
};

uint16_t SDP_SetLocalDiRecord(const sdp_di_record* p_device_info, uint32_t* p_handle);
uint16_t SDP_GetLocalDiRecord(sdp_di_get_record* p_device_info, uint32_t* p_handle);
uint16_t SDP_DiDiscover(const BD_ADDR remote_device, sdp_discovery_db* p_db, uint32_t len, sdp_disc_cmpl_cb p_cb);
uint8_t SDP_GetNumDiRecords(sdp_discovery_db* p_db);
uint16_t SDP_GetDiRecord(uint8_t get_record_index, sdp_di_get_record* p_device_info, sdp_discovery_db* p_db);
bool VXT_ExtCreateRecord();
bool VXT_ExtAddPinCode();
uint32_t vxt_sdp_show_ext(void* p_ignored, const char* p_service_description);
