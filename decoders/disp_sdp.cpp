// SDP decoder: one SDP PDU (Core v2.1, Vol 3, Part B, 4) with its fixed
// fields and the data elements of search patterns, attribute-id lists and
// attribute lists, nested to any depth up to kMaxNesting, attribute ids and
// 16-bit UUIDs named (Bluetooth assigned numbers); and the attribute list the
// client reassembles from continued responses. Every element is read through
// a reader bounded by its container, so an element that claims more than
// the PDU holds is shown only as far as the PDU goes.
#include <cstdio>
#include <cstring>

#include "decoders/disp_line.h"
#include "decoders/disp_up.h"
#include "decoders/ksv_disp.h"
#include "decoders/rpc_disp.h"

namespace {

using disp_up::CodeName;
using disp_up::NameOf;

// Indexed directly by PDU id. Entry 0 is a filler, so ids 1 to 7 need no offset, and RPC_DispSdp
// rejects ids outside that range before the lookup.
constexpr const char* sdp_pdu_descr[] = {
    "",
    "ERROR_RESPONSE",
    "SERVICE_SEARCH_REQ",
    "SERVICE_SEARCH_RSP",
    "SERVICE_ATTR_REQ",
    "SERVICE_ATTR_RSP",
    "SERVICE_SEARCH_ATTR_REQ",
    "SERVICE_SEARCH_ATTR_RSP",
};

// Indexed by the upper five bits of a descriptor byte. Those bits can reach 31 but there are only
// nine names, so SDPDispDataElemDescr must test for descriptors of 0x48 and above before it looks
// here.
constexpr const char* sdp_data_type_descr[] = {"Null",    "Uint",         "Two_Comp_Int", "UUID", "Text_Str",
                                               "Boolean", "Data_Ele_Seq", "Data_Ele_Alt", "Url"};
// Indexed by the low three bits of a descriptor, so the eight entries cover every possible value.
// Indexes 0 to 4 give the length itself, 5 to 7 say how wide the length field that follows is.
constexpr const char* sdp_size_type_descr[] = {"1 byte",  "2 bytes",      "4 bytes",      "8 bytes",
                                               "16 bytes", "In next byte", "In next word", "In next double"};

enum : uint8_t {
  kTypeNull = 0,
  kTypeUint = 1,
  kTypeInt = 2,
  kTypeUuid = 3,
  kTypeText = 4,
  kTypeBool = 5,
  kTypeSeq = 6,
  kTypeAlt = 7,
  kTypeUrl = 8,
};

// Attribute ids whose name does not depend on the service class.
constexpr CodeName sdp_attr_names[] = {
    {0x0000, "ATTR_ID_SERVICE_RECORD_HDL"},
    {0x0001, "ATTR_ID_SERVICE_CLASS_ID_LIST"},
    {0x0002, "ATTR_ID_SERVICE_RECORD_STATE"},
    {0x0003, "ATTR_ID_SERVICE_ID"},
    {0x0004, "ATTR_ID_PROTOCOL_DESC_LIST"},
    {0x0005, "ATTR_ID_BROWSE_GROUP_LIST"},
    {0x0006, "ATTR_ID_LANGUAGE_BASE_ATTR_ID_LIST"},
    {0x0007, "ATTR_ID_SERVICE_INFO_TIME_TO_LIVE"},
    {0x0008, "ATTR_ID_SERVICE_AVAILABILITY"},
    {0x0009, "ATTR_ID_BT_PROFILE_DESC_LIST"},
    {0x000A, "ATTR_ID_DOCUMENTATION_URL"},
    {0x000B, "ATTR_ID_CLIENT_EXE_URL"},
    {0x000C, "ATTR_ID_ICON_URL"},
    {0x000D, "ATTR_ID_ADDITION_PROTO_DESC_LISTS"},
    {0x0100, "ATTR_ID_SERVICE_NAME"},
    {0x0101, "ATTR_ID_SERVICE_DESCRIPTION"},
    {0x0102, "ATTR_ID_PROVIDER_NAME"},
    {0x0206, "ATTR_ID_HID_DESCRIPTOR_LIST"},
    {0x0207, "ATTR_ID_HID_LANGUAGE_ID_BASE"},
    {0x0208, "ATTR_ID_HID_SDP_DISABLE"},
    {0x0209, "ATTR_ID_HID_BATTERY_POWER"},
    {0x020A, "ATTR_ID_HID_REMOTE_WAKE"},
    {0x020B, "ATTR_ID_HID_PROFILE_VERSION"},
    {0x020C, "ATTR_ID_HID_LINK_SUPERVISION_TO"},
    {0x020D, "ATTR_ID_HID_NORMALLY_CONNECTABLE"},
    {0x020E, "ATTR_ID_HID_BOOT_DEVICE"},
    {0x0303, "ATTR_ID_FORMATS_OR_FAX_2_0"},
    {0x0304, "ATTR_ID_FAX_CLASS_2_OR_FRIENDLY_NAME"},
    {0x0305, "ATTR_ID_AUDIO_FEEDBACK_SUPPORT"},
    {0x0306, "ATTR_ID_NETADDRESS_OR_DEVLOCATION"},
    {0x0307, "ATTR_ID_WAP_GATEWAY"},
    {0x0308, "ATTR_ID_HOME_PAGE_URL"},
    {0x0309, "ATTR_ID_WAP_STACK_TYPE"},
    {0x030A, "ATTR_ID_SECURITY_DESCRIPTION"},
    {0x030B, "ATTR_ID_NET_ACCESS_TYPE"},
    {0x030C, "ATTR_ID_MAX_NET_ACCESS_RATE"},
    {0x030D, "ATTR_ID_IPV4_SUBNET"},
    {0x030E, "ATTR_ID_IPV6_SUBNET"},
    {0x0310, "ATTR_ID_SUPPORTED_CAPABILITIES"},
    {0x0311, "ATTR_ID_SUPPORTED_FEATURES"},
    {0x0312, "ATTR_ID_SUPPORTED_FUNCTIONS"},
    {0x0313, "ATTR_ID_TOTAL_IMAGING_DATA_CAPACITY"},
    {0x0350, "ATTR_ID_DOCUMENT_FORMATS_SUPPORTED"},
    {0x0352, "ATTR_ID_CHARACTER_REPERTOIRES_SUPPORTED"},
    {0x0354, "ATTR_ID_XHTML_IMAGE_FORMATS_SUPPORTED"},
    {0x0356, "ATTR_ID_COLOR_SUPPORTED"},
    {0x0358, "ATTR_ID_1284ID"},
    {0x035A, "ATTR_ID_PRINTER_NAME"},
    {0x035C, "ATTR_ID_PRINTER_LOCATION"},
    {0x035E, "ATTR_ID_DUPLEX_SUPPORTED"},
    {0x0360, "ATTR_ID_MEDIA_TYPES_SUPPORTED"},
    {0x0362, "ATTR_ID_MAX_MEDIA_WIDTH"},
    {0x0364, "ATTR_ID_MAX_MEDIA_LENGTH"},
    {0x0366, "ATTR_ID_ENHANCED_LAYOUT_SUPPORTED"},
    {0x0368, "ATTR_ID_RUI_FORMATS_SUPPORTED"},
    {0x0370, "ATTR_ID_RUI_REF_PRINTING_SUPPORTED"},
    {0x0372, "ATTR_ID_RUI_DIRECT_PRINTING_SUPPORTED"},
    {0x0374, "ATTR_ID_REF_PRINTING_TOP_URL"},
    {0x0376, "ATTR_ID_DIRECT_PRINTING_TOP_URL"},
    {0x0378, "ATTR_ID_PRINTER_ADMIN_RUI_TOP_URL"},
    {0x037A, "ATTR_ID_BPP_DEVICE_NAME"},
    {0x0400, "ATTR_ID_PAN_SECURITY"},
};

// Service classes as the attribute names tell them apart.
constexpr uint16_t kClassNone = 0;
// A stand-alone marker that ServiceClassOf returns for a whole group. The service class UUIDs
// named below start at 0x1000, so 8 does not collide with one of them.
constexpr uint16_t kClassObex = 8;  // any class served over OBEX
constexpr uint16_t kClassHid = 0x1124;
constexpr uint16_t kClassPnp = 0x1200;
// ServiceClassOf folds 0x1400 to 0x1402 into this one value, so comparisons elsewhere need to test
// only for it.
constexpr uint16_t kClassHealth = 0x1400;  // the three health-device classes

// Names of the class-dependent ids 0x0200-0x0205 by class: none, OBEX, HID,
// device identification, any other class.
struct ClassAttrRow {
  // Attribute id the row is for; the other columns are the names, one of which SDPGetAttrDescr
  // picks by the current service class.
  uint16_t id;
  const char* none;
  // Used while no service class is known yet, so it lists the alternatives the id could mean.
  const char* obex;
  const char* hid;
  const char* pnp;
  const char* other;
};
// These ids are left out of sdp_attr_names because one id has several meanings. An id added here
// is found before the general table is consulted.
constexpr ClassAttrRow sdp_class_attr_names[] = {
    {0x0200, "ATTR_ID_GROUP_ID, IP_SUBNET, VER_NUM_LIST, SPEC_ID, or HID_DEVICE_RELNUM", "ATTR_ID_OBX_OVR_L2CAP_PSM",
     "HID_DEVICE_RELNUM", "SPEC_ID", "ATTR_ID_GROUP_ID, IP_SUBNET, or VER_NUM_LIST"},
    {0x0201, "ATTR_ID_SERVICE_DATABASE_STATE, VENDOR_ID, or HID_PARSER_VERSION", "ATTR_ID_SERVICE_DATABASE_STATE",
     "HID_PARSER_VERSION", "VENDOR_ID", "ATTR_ID_SERVICE_DATABASE_STATE"},
    {0x0202, "DI_PRODUCT_ID or HID_DEVICE_SUBCLASS", "DI_PRODUCT_ID", "HID_DEVICE_SUBCLASS", "DI_PRODUCT_ID",
     "DI_PRODUCT_ID"},
    {0x0203, "DI_PRODUCT_VERSION or HID_COUNTRY_CODE", "DI_PRODUCT_VERSION", "HID_COUNTRY_CODE", "DI_PRODUCT_VERSION",
     "DI_PRODUCT_VERSION"},
    {0x0204, "DI_PRIMARY_RECORD or HID_VIRTUAL_CABLE", "DI_PRIMARY_RECORD", "HID_VIRTUAL_CABLE", "DI_PRIMARY_RECORD",
     "DI_PRIMARY_RECORD"},
    {0x0205, "DI_VENDOR_ID_SOURCE or HID_RECONN_INIT", "DI_VENDOR_ID_SOURCE", "ATTR_ID_HID_RECONNECT_INITIATE",
     "DI_VENDOR_ID_SOURCE", "DI_VENDOR_ID_SOURCE"},
};

// Names the health-device classes give to the ids they use differently.
constexpr CodeName sdp_health_attr_names[] = {
    {0x0200, "SUPPORTED_FEATURES"},
    {0x0301, "DATA_EXCH_SPEC"},
    {0x0302, "MCAP_SUP_FEAT"},
};

constexpr CodeName sdp_uuid16_names[] = {
    {0x0001, "PROTOCOL_SDP"},
    {0x0002, "PROTOCOL_UDP"},
    {0x0003, "PROTOCOL_RFCOMM"},
    {0x0004, "PROTOCOL_TCP"},
    {0x0005, "PROTOCOL_TCS_BIN"},
    {0x0006, "PROTOCOL_TCS_AT"},
    {0x0008, "PROTOCOL_OBEX"},
    {0x0009, "PROTOCOL_IP"},
    {0x000A, "PROTOCOL_FTP"},
    {0x000C, "PROTOCOL_HTTP"},
    {0x000E, "PROTOCOL_WSP"},
    {0x000F, "PROTOCOL_BNEP"},
    {0x0010, "PROTOCOL_UPNP"},
    {0x0011, "PROTOCOL_HIDP"},
    {0x0012, "PROTOCOL_HCRP_CTRL"},
    {0x0014, "PROTOCOL_HCRP_DATA"},
    {0x0016, "PROTOCOL_HCRP_NOTIF"},
    {0x0017, "PROTOCOL_AVCTP"},
    {0x0019, "PROTOCOL_AVDTP"},
    {0x001B, "PROTOCOL_CMTP"},
    {0x001D, "PROTOCOL_UDI"},
    {0x001E, "UUID_PROTOCOL_MCAP_CTRL"},
    {0x001F, "UUID_PROTOCOL_MCAP_DATA"},
    {0x0100, "PROTOCOL_L2CAP"},
    {0x1000, "SERVCLASS_SERVICE_DISCOVERY_SERVER"},
    {0x1001, "SERVCLASS_BROWSE_GROUP_DESCRIPTOR"},
    {0x1002, "SERVCLASS_PUBLIC_BROWSE_GROUP"},
    {0x1101, "SERVCLASS_SERIAL_PORT"},
    {0x1102, "SERVCLASS_LAN_ACCESS_USING_PPP"},
    {0x1103, "SERVCLASS_DIALUP_NETWORKING"},
    {0x1104, "SERVCLASS_IRMC_SYNC"},
    {0x1105, "SERVCLASS_OBEX_OBJECT_PUSH"},
    {0x1106, "SERVCLASS_OBEX_FILE_TRANSFER"},
    {0x1107, "SERVCLASS_IRMC_SYNC_COMMAND"},
    {0x1108, "SERVCLASS_HEADSET"},
    {0x1109, "SERVCLASS_CORDLESS_TELEPHONY"},
    {0x110A, "SERVCLASS_AUDIO_SOURCE"},
    {0x110B, "SERVCLASS_AUDIO_SINK"},
    {0x110C, "SERVCLASS_AV_REM_CTRL_TARGET"},
    {0x110D, "SERVCLASS_ADV_AUDIO_DISTRIBUTION"},
    {0x110E, "SERVCLASS_AV_REMOTE_CONTROL"},
    {0x110F, "SERVCLASS_AV_REM_CTRL_CONTROLLER"},
    {0x1110, "SERVCLASS_INTERCOM"},
    {0x1111, "SERVCLASS_FAX"},
    {0x1112, "SERVCLASS_HEADSET_AUDIO_GATEWAY"},
    {0x1113, "SERVCLASS_WAP"},
    {0x1114, "SERVCLASS_WAP_CLIENT"},
    {0x1115, "SERVCLASS_PANU"},
    {0x1116, "SERVCLASS_NAP"},
    {0x1117, "SERVCLASS_GN"},
    {0x1118, "SERVCLASS_DIRECT_PRINTING"},
    {0x1119, "SERVCLASS_REFERENCE_PRINTING"},
    {0x111A, "SERVCLASS_IMAGING"},
    {0x111B, "SERVCLASS_IMAGING_RESPONDER"},
    {0x111C, "SERVCLASS_IMAGING_AUTO_ARCHIVE"},
    {0x111D, "SERVCLASS_IMAGING_REF_OBJECTS"},
    {0x111E, "SERVCLASS_HF_HANDSFREE"},
    {0x111F, "SERVCLASS_AG_HANDSFREE"},
    {0x1120, "SERVCLASS_DIR_PRT_REF_OBJ_SERVICE"},
    {0x1121, "SERVCLASS_REFLECTED_UI"},
    {0x1122, "SERVCLASS_BASIC_PRINTING"},
    {0x1123, "SERVCLASS_PRINTING_STATUS"},
    {0x1124, "SERVCLASS_HUMAN_INTERFACE"},
    {0x1125, "SERVCLASS_CABLE_REPLACEMENT"},
    {0x1126, "SERVCLASS_HCRP_PRINT"},
    {0x1127, "SERVCLASS_HCRP_SCAN"},
    {0x1128, "SERVCLASS_COMMON_ISDN_ACCESS"},
    {0x1129, "SERVCLASS_VIDEO_CONFERENCING_GW"},
    {0x112A, "SERVCLASS_UDI_MT"},
    {0x112B, "SERVCLASS_UDI_TA"},
    {0x112C, "SERVCLASS_VCP"},
    {0x112D, "SERVCLASS_SAP"},
    {0x112E, "SERVCLASS_PBAP_PCE"},
    {0x112F, "SERVCLASS_PBAP_PSE"},
    {0x1130, "SERVCLASS_PHONE_ACCESS"},
    {0x1131, "SERVCLASS_HEADSET_HS"},
    {0x1132, "UUID_SERVCLASS_MESSAGE_ACCESS"},
    {0x1133, "UUID_SERVCLASS_MESSAGE_NOTIFICATION"},
    {0x1200, "SERVCLASS_PNP_INFORMATION"},
    {0x1201, "SERVCLASS_GENERIC_NETWORKING"},
    {0x1202, "SERVCLASS_GENERIC_FILE TRANSFER"},
    {0x1203, "SERVCLASS_GENERIC_AUDIO"},
    {0x1204, "SERVCLASS_GENERIC_TELEPHONY"},
    {0x1205, "SERVCLASS_UPNP_SERVICE"},
    {0x1206, "SERVCLASS_UPNP_IP_SERVICE"},
    {0x1300, "SERVCLASS_ESDP_UPNP_IP_PAN"},
    {0x1301, "SERVCLASS_ESDP_UPNP_IP_LAP"},
    {0x1302, "SERVCLASS_ESDP_UPNP_L2CAP"},
    {0x1303, "UUID_SERVCLASS_VIDEO_SOURCE"},
    {0x1304, "UUID_SERVCLASS_VIDEO_SINK"},
    {0x1305, "UUID_SERVCLASS_VIDEO_DISTRIBUTION"},
    {0x1400, "UUID_SERVCLASS_HDP_PROFILE"},
    {0x1401, "UUID_SERVCLASS_HDP_SOURCE"},
    {0x1402, "UUID_SERVCLASS_HDP_SINK"},
};

// Service classes whose profiles run over OBEX: inclusive ranges.
struct ClassRange {
  uint16_t first;
  uint16_t last;
};
// Both ends count: 0x1105 falls in the first range and so maps to kClassObex, while 0x1108 lies in
// none and keeps its own UUID as its class.
constexpr ClassRange sdp_obex_classes[] = {
    {0x1104, 0x1107}, {0x1118, 0x111D}, {0x1120, 0x1123}, {0x112E, 0x1130}, {0x1132, 0x1134},
};

constexpr uint16_t kUuidBrowseGroupDescriptor = 0x1001;
constexpr uint16_t kPrimaryLanguageBaseId = 0x0100;
constexpr uint16_t kMibEnumUtf8 = 106;
// Deeper nesting than this is shown as bytes: the walk recurses per level.
constexpr int kMaxNesting = 32;

// Decoder state shared by the PDU and full-list decoders.
uint8_t current_pdu;
// Class of the record being shown: kClassNone until a 16-bit UUID follows attribute 0x0001, then a
// value from ServiceClassOf. It decides how the class-dependent attribute ids after it are named.
uint16_t SdpDisp_ServiceClassId;
// Set when attribute id 0x0001 is printed and cleared by the next 16-bit UUID, so only the first
// class in the list sets SdpDisp_ServiceClassId.
bool SdpDisp_ServiceClassIdAttr;
// Set when attribute id 0x0206 is printed and cleared by the next text element, which is then
// dumped as a report descriptor instead of being shown as text.
bool SdpDisp_HidReportDescAttr;
// One-shot: the next 16-bit value that goes through SDPDisp2 is printed as a version, and the flag
// is dropped there.
bool VerNumItem;
// Holds for a whole value list, unlike VerNumItem: while it is set, disp_u16_attr_desc prints
// 16-bit numbers as versions, not as attribute ids.
bool VerNumList;
// Overrides VerNumList, so 16-bit numbers keep their attribute-id form while browse group data is
// shown.
bool BrowseGroupList;

// Must run before each decode. Printing an attribute id arms flags even in a request, where no
// value follows to clear them, and a leftover flag would change how the next PDU is shown.
// current_pdu is not reset here; both entry points set it themselves.
void ResetState() {
  SdpDisp_ServiceClassId = kClassNone;
  SdpDisp_ServiceClassIdAttr = false;
  SdpDisp_HidReportDescAttr = false;
  VerNumItem = false;
  VerNumList = false;
  BrowseGroupList = false;
}

// Returns the name for an attribute id and, as a side effect, arms the flags that shape how its
// value is printed. It therefore has to be called when the id is shown and before the value is
// decoded. Calling it just to look up a name would disturb the output that follows.
const char* SDPGetAttrDescr(uint16_t id) {
  const uint16_t cls = SdpDisp_ServiceClassId;
  switch (id) {
    case 0x0001:
      SdpDisp_ServiceClassIdAttr = true;
      break;
    case 0x0206:
      SdpDisp_HidReportDescAttr = true;
      break;
    case 0x0201:
      // Under the HID class this id is the parser version; under other classes it is a database
      // state or a vendor id, which must stay a plain number.
      if (cls == kClassHid) VerNumItem = true;
      break;
    case 0x020B:
      VerNumItem = true;
      break;
    case 0x0300:
      // With no class known the id might be something other than a version, as the name chosen
      // further down also shows, so the value is then left as a number.
      if (cls != kClassNone) VerNumItem = true;
      break;
    default:
      break;
  }
  // Has to come first: 0x0200 would otherwise match a row of the class table, and 0x0301 and
  // 0x0302 the fixed names below. Ids the health table lacks fall through to the general lookup.
  if (cls == kClassHealth) {
    const char* name = NameOf(sdp_health_attr_names, id, nullptr);
    if (name != nullptr) return name;
  }
  for (const ClassAttrRow& row : sdp_class_attr_names) {
    if (row.id != id) continue;
    switch (cls) {
      case kClassNone:
        return row.none;
      case kClassObex:
        return row.obex;
      case kClassHid:
        return row.hid;
      case kClassPnp:
        return row.pnp;
      default:
        return row.other;
    }
  }
  // The three ids handled here are missing from sdp_attr_names, so without these lines they would
  // be printed with an empty name.
  if (id == 0x0300) return cls == kClassNone ? "ATTR_ID_SERV_VERS_OR_1284ID" : "ATTR_ID_SERVICE_VERSION";
  if (id == 0x0301) return "ATTR_ID_DATA_STORES_OR_NETWORK_OR_EXTERNAL_NETWORK";
  if (id == 0x0302) return "ATTR_ID_FAX_1_OR_AUD_VOL_OR_DEV_NAME";
  return NameOf(sdp_attr_names, id, "");
}

const char* SDPGetUUID16Descr(uint16_t uuid) { return NameOf(sdp_uuid16_names, uuid, ""); }

// Reduces a service class UUID to the value the naming code compares. For example 0x1106 gives
// kClassObex, 0x1402 gives kClassHealth, and 0x1124 comes back unchanged and equals kClassHid.
uint16_t ServiceClassOf(uint16_t uuid) {
  for (const ClassRange& range : sdp_obex_classes) {
    if (uuid >= range.first && uuid <= range.last) return kClassObex;
  }
  if (uuid >= 0x1400 && uuid <= 0x1402) return kClassHealth;
  return uuid;
}

// Acts only for a service search request (PDU id 2). Each UUID checked overwrites the flag, so the
// last one in the pattern decides.
void BrowseGroupCheck(uint16_t value) {
  if (current_pdu == 2) BrowseGroupList = (value == kUuidBrowseGroupDescriptor);
}

// ---------------------------------------------------------------------------
// Field lines.

void SDPDisp1(const char* label, uint8_t v) { disp::field(label, "%u (0x%02x)", v, v); }

// Expects two readable bytes at p, high byte first. A pending VerNumItem replaces the caller's
// label with "Version": bytes 01 11 print as (01.11) rather than as 273 (0x0111).
void SDPDisp2(const char* label, const uint8_t* p) {
  if (VerNumItem) {
    VerNumItem = false;
    disp::field("Version", "(%02x.%02x) ", p[0], p[1]);
    return;
  }
  unsigned v = (p[0] << 8) | p[1];
  disp::field(label, "%u (0x%04x)", v, v);
}

void SDPDisp4(const char* label, uint32_t v) { disp::field(label, "%u (0x%08x)", v, v); }

void SDPDispString(const char* label, const uint8_t* p, size_t n) {
  char text[1000];
  // Keeps one byte free for the terminator, so at most 999 bytes are copied. The length printed is
  // still the full n, which shows when text was cut. As the text goes out through %s, a zero byte
  // inside it ends the visible part early.
  size_t cnt = n < sizeof text - 1 ? n : sizeof text - 1;
  std::memcpy(text, p, cnt);
  text[cnt] = '\0';
  disp::field(label, "%s  (len: %d)", text, static_cast<int>(n));
}

// SDP byte arrays: 20 bytes a row, later rows with an empty label.
void SDPDispRows(const char* label, const uint8_t* p, size_t n) {
  if (p == nullptr) return;
  for (size_t row = 0; row < n; row += 20) {
    disp::LineBuf b;
    b.label(row == 0 ? label : "");
    // Written as n - row so that the last row ends at n. With n = 45 the rows cover bytes 0 to 19,
    // 20 to 39 and 40 to 44.
    const size_t end = n - row < 20 ? n : row + 20;
    for (size_t i = row; i < end; ++i) b.add("%02x ", p[i]);
    b.emit();
  }
}

// At most 20 bytes on one line.
void SDPDispArray1(const char* label, const uint8_t* p, size_t n) { SDPDispRows(label, p, n < 20 ? n : 20); }

void SDPDispArray1All(const char* label, const uint8_t* p, size_t n) { SDPDispRows(label, p, n); }

// Prints a 16-bit number either as an attribute id or as a version. With VerNumList set and
// BrowseGroupList clear, 0x0103 becomes (01.03). Otherwise it goes through SDPGetAttrDescr, which
// also arms the flags for the value that follows.
void disp_u16_attr_desc(uint16_t v) {
  if (!VerNumList || BrowseGroupList) {
    disp::field("UINT value", "%u (0x%04x) %s", v, v, SDPGetAttrDescr(v));
  } else {
    disp::field("Version", "(%02x.%02x) ", v >> 8, v & 0xFF);
  }
}

// ---------------------------------------------------------------------------
// Data elements.

struct Element {
  // The raw descriptor byte; type is its upper five bits and size_index its lower three.
  uint8_t descr = 0;
  uint8_t type = 0;
  uint8_t size_index = 0;
  // May be larger than what value holds when the element is cut short, so readers of fixed-size
  // values test whole before trusting it.
  uint32_t len = 0;   // value length the descriptor gives
  zml::ByteReader value;  // the value, as far as the container holds it
  bool whole = false;     // the container holds the whole value
};

void SDPDispEntry(int level, int index) { disp::line("%20s : %u.%u", "Sequence entry", level, index); }

// Reads one descriptor and its length field, printing both, and sets up the
// element's value reader. False when not even the descriptor is there.
bool SDPDispDataElemDescr(zml::ByteReader& r, Element* e) {
  e->descr = r.u8();
  if (!r.ok()) return false;
  // Example: 0x35 splits into type 6 (Data_Ele_Seq) and size index 5 (length in the next byte),
  // while 0x19 is type 3 (UUID) with index 1, two bytes.
  e->type = e->descr >> 3;
  e->size_index = e->descr & 7;
  // 0x48 is type 9 with size 0, the first descriptor past the end of the type name table.
  const char* type_name = e->descr >= 0x48 ? "Invalid" : sdp_data_type_descr[e->type];
  disp::field("Data Descriptor(Type/Size)", "0x%02x [%s (0x%02x)/%s (0x%02x)]", e->descr, type_name,
         e->type, sdp_size_type_descr[e->size_index], e->size_index);
  switch (e->size_index) {
    case 0:
      // Size index 0 normally means one byte, but a Null element has no value bytes at all.
      // Counting one would swallow the descriptor of the next element.
      e->len = e->type == kTypeNull ? 0 : 1;
      break;
    case 1:
      e->len = 2;
      break;
    case 2:
      e->len = 4;
      break;
    case 3:
      e->len = 8;
      break;
    case 4:
      e->len = 16;
      break;
    case 5: {
      uint8_t n = r.u8();
      // A length field that is cut short fails just like a missing descriptor, because without a
      // length the start of the next element is unknown. Callers stop walking the list on false.
      if (!r.ok()) return false;
      disp::field("Length", "%u (0x%02x)", n, n);
      e->len = n;
      break;
    }
    case 6: {
      uint16_t n = r.be16();
      if (!r.ok()) return false;
      disp::field("Length", "%u (0x%04x)", n, n);
      e->len = n;
      break;
    }
    default: {
      uint32_t n = r.be32();
      if (!r.ok()) return false;
      disp::field("Length", "%u (0x%08x)", n, n);
      e->len = n & 0xFFFF;
      break;
    }
  }
  // The value gets its own reader and r moves on to the next element. If the descriptor says 10
  // bytes and only 6 are left, whole is false, value covers those 6, and r is at its end, so the
  // enclosing loop finishes.
  e->whole = r.remaining() >= e->len;
  e->value = r.sub(e->whole ? e->len : r.remaining());
  return true;
}

void SDPDispDataElemSeq(zml::ByteReader list, int level, bool id_mode);

// The elements of a sequence or alternative value at the next level.
void SubList(Element& e, int level, bool id_mode) {
  // Top-level lists are walked at level 1, so level 32 is the deepest one decoded. A list below
  // that is shown as its first 20 bytes at most, which puts a fixed bound on the recursion.
  if (level + 1 > kMaxNesting) {
    size_t n = e.value.remaining();
    SDPDispArray1("Next few bytes", e.value.view(n), n);
    return;
  }
  SDPDispDataElemSeq(e.value, level + 1, id_mode);
}

void TextValue(const char* label, Element& e) {
  size_t n = e.value.remaining();
  const uint8_t* p = e.value.view(n);
  if (p == nullptr) return;
  // Only the first byte is tested against the printable ASCII range 0x20 to 0x7E; later bytes are
  // passed on as they are.
  if (n > 0 && (p[0] < 0x20 || p[0] > 0x7E)) {
    // Not printable from its first byte: shown from its third.
    if (n < 2) return;
    SDPDispString(label, p + 2, n - 2);
    return;
  }
  SDPDispString(label, p, n);
}

// The value of one element (its descriptor already printed); hid_name
// carries the name given to one-byte values of this list in
// report-descriptor mode.
void ElementValue(Element& e, int level, bool id_mode, const char** hid_name) {
  zml::ByteReader& v = e.value;
  const size_t n = v.remaining();
  switch (e.type) {
    case kTypeUint:
    case kTypeInt: {
      const bool is_uint = e.type == kTypeUint;
      const char* label = is_uint ? "UINT value" : "~UINT value";
      if (!e.whole) break;
      if (e.len == 1) {
        uint8_t b = v.u8();
        // In report-descriptor mode 0x22 and 0x23 name the descriptor type. The name stays in
        // hid_name for later one-byte unsigned values of the same list; a nested list starts
        // without one, since each walk has its own variable.
        if (is_uint && SdpDisp_HidReportDescAttr && (b == 0x22 || b == 0x23)) *hid_name = b == 0x22 ? "Report" : "Physical";
        if (is_uint && *hid_name != nullptr) {
          disp::field(label, "%u (0x%02x) (%s)", b, b, *hid_name);
        } else {
          SDPDisp1(label, b);
        }
      } else if (e.len == 2) {
        // Goes through SDPDisp2 and not a plain print so that a version flag armed by the
        // preceding attribute id takes effect. After id 0x020B, the value 0x0100 is printed as
        // (01.00).
        SDPDisp2(label, v.view(2));
      } else if (e.len == 4) {
        SDPDisp4(label, v.be32());
      } else if (e.len == 8 || e.len == 16) {
        SDPDispArray1(label, v.view(e.len), e.len);
      } else {
        disp::line(is_uint ? "Invalid length for UINT_TYPE" : "Invalid length for ~UINT_TYPE");
      }
      break;
    }
    case kTypeUuid: {
      // A UUID that is cut short is left out entirely, so part of one can neither be named nor
      // change the service class.
      if (!e.whole) break;
      if (e.len == 2) {
        uint16_t uuid = v.be16();
        // The class must be set here, while the list for attribute 0x0001 is read, because the
        // names of later ids in the record depend on it.
        if (SdpDisp_ServiceClassIdAttr) {
          SdpDisp_ServiceClassIdAttr = false;
          SdpDisp_ServiceClassId = ServiceClassOf(uuid);
        }
        BrowseGroupCheck(uuid);
        disp::field("UUID value", "%u (0x%04x) %s", uuid, uuid, SDPGetUUID16Descr(uuid));
      } else if (e.len == 4) {
        uint32_t uuid = v.be32();
        BrowseGroupCheck(static_cast<uint16_t>(uuid & 0xFFFF));
        SDPDisp4("UUID value", uuid);
      } else if (e.len == 16) {
        const uint8_t* p = v.view(16);
        // A 128-bit UUID built on the Bluetooth base carries its 16-bit short form in bytes 2 and
        // 3, and that is what is compared. The 32-bit case above uses its low half for the same
        // reason.
        BrowseGroupCheck(static_cast<uint16_t>((p[2] << 8) | p[3]));
        SDPDispArray1("UUID value", p, 16);
      } else {
        disp::line("Invalid length for UUID_TYPE");
      }
      break;
    }
    case kTypeText:
      if (SdpDisp_HidReportDescAttr) {
        // All bytes are printed, 20 to a row, unlike other byte arrays here, which stop after one
        // row. Clearing the flag afterwards returns later text elements to normal display.
        SDPDispArray1All("Report Desc", v.view(n), n);
        SdpDisp_HidReportDescAttr = false;
      } else {
        TextValue("Text_String value", e);
      }
      break;
    case kTypeBool:
      if (!e.whole) break;
      if (e.len == 1) {
        SDPDisp1("Boolean value", v.u8());
      } else {
        disp::line("Invalid length for BOOLEAN");
      }
      break;
    case kTypeSeq:
    case kTypeAlt:
      // id_mode is handed down unchanged, so numbers in nested lists are read the same way as in
      // the outer one. Profile versions, which sit one list deeper, depend on this.
      SubList(e, level, id_mode);
      break;
    case kTypeUrl: {
      const size_t len = v.remaining();
      const uint8_t* p = v.view(len);
      if (p != nullptr) SDPDispString("URL value", p, len);
      break;
    }
    default:
      break;  // Null and the reserved types show nothing more
  }
}

// The language base list: triplets of {language, encoding, base attribute id}.
void LanguageBaseList(Element& e, int level) {
  // Each of the three items takes a descriptor byte and two value bytes, so a triplet is 9 bytes
  // and a valid list a multiple of that. An empty list passes and prints nothing.
  if (e.len % 9 != 0 || !e.whole) {
    disp::line("Bad sequence length");
    return;
  }
  zml::ByteReader& v = e.value;
  // k counts items, not triplets, so entry numbers run on through the list: the second triplet
  // starts with k = 3 and prints entries 4, 5 and 6.
  for (int k = 0; v.remaining() >= 9; k += 3) {
    Element item;
    SDPDispEntry(level + 1, k + 1);
    if (!SDPDispDataElemDescr(v, &item)) return;
    // The two bytes are a language code in letters, not a number, so they are taken raw and
    // printed as text. A value shorter than two bytes ends the walk.
    const uint8_t* lang = item.value.view(2);
    if (lang == nullptr) return;
    char code[3] = {static_cast<char>(lang[0]), static_cast<char>(lang[1]), '\0'};
    disp::field("Language", "%s", code);
    SDPDispEntry(level + 1, k + 2);
    if (!SDPDispDataElemDescr(v, &item)) return;
    uint16_t mib = item.value.be16();
    if (!item.value.ok()) return;
    if (mib == kMibEnumUtf8) {
      disp::field("Character encoding", "UTF-8");
    } else {
      disp::field("Character encoding", "MIBenum %d", mib);
    }
    SDPDispEntry(level + 1, k + 3);
    if (!SDPDispDataElemDescr(v, &item)) return;
    uint16_t base = item.value.be16();
    if (!item.value.ok()) return;
    if (base == kPrimaryLanguageBaseId) {
      disp::field("UINT value", "%u (0x%04x) %s", base, base, "PRIMARY_LANGUAGE_BASE_ID");
    } else {
      disp::line("Bad language base attribute ID");
    }
  }
}

// Walks one list and prints each element. With id_mode set, every whole 16-bit unsigned number
// counts as an attribute id or a version. Without it, the list is read as alternating ids and
// values, told apart by position. The reader is passed by value, so the caller's own position does
// not move.
void SDPDispDataElemSeq(zml::ByteReader list, int level, bool id_mode) {
  const char* hid_name = nullptr;
  // Entry number shown to the user and also the parity that marks ids: every path must advance it
  // by exactly the number of elements consumed, or ids and values swap roles.
  int i = 1;
  while (list.ok() && list.remaining() > 0) {
    SDPDispEntry(level, i);
    Element e;
    if (!SDPDispDataElemDescr(list, &e)) return;
    // Only odd positions can hold ids. In {0x0004, sequence, 0x0100, text} entries 1 and 3 are
    // ids, while in {UUID, 0x0019} the number is entry 2 and is printed as a plain value.
    const bool attr_id = !id_mode && (i & 1) && e.type == kTypeUint && e.len == 2 && e.whole;
    if (e.type == kTypeUint && e.len == 2 && e.whole && id_mode) {
      disp_u16_attr_desc(e.value.be16());
      ++i;
      continue;
    }
    if (!attr_id) {
      ElementValue(e, level, id_mode, &hid_name);
      ++i;
      continue;
    }
    const uint16_t id = e.value.be16();
    // Ids whose value needs special treatment, so it is read right here instead of on the next
    // pass. For OBEX classes 0x0200 is an L2CAP PSM and not a version list, hence the exception.
    const bool paired = id == 0x0005 || id == 0x0006 || id == 0x0009 || id == 0x0203 ||
                        (id == 0x0200 && SdpDisp_ServiceClassId != kClassObex);
    disp_u16_attr_desc(id);
    // For an ordinary id the value comes up on the next pass as an even entry. A special id at the
    // very end of the list has no value to read and is handled the same way.
    if (!paired || list.remaining() == 0) {
      ++i;
      continue;
    }
    // The id and its value are taken together.
    Element val;
    SDPDispEntry(level, i + 1);
    if (!SDPDispDataElemDescr(list, &val)) return;
    if (id == 0x0005) {
      // Set only around this value so that 16-bit numbers inside it are not taken for versions,
      // and cleared before the next attribute.
      BrowseGroupList = true;
      ElementValue(val, level, false, &hid_name);
      BrowseGroupList = false;
    } else if (id == 0x0006) {
      LanguageBaseList(val, level);
    } else if (id == 0x0009) {
      VerNumList = true;
      if (val.type == kTypeSeq || val.type == kTypeAlt) {
        // Passing true for id_mode routes the nested 16-bit numbers to disp_u16_attr_desc, where
        // VerNumList turns them into versions: in {{UUID, 0x0102}} the number prints as (01.02).
        SubList(val, level, true);
      } else {
        ElementValue(val, level, id_mode, &hid_name);
      }
      // Without this reset, the attribute ids that follow would themselves be printed as version
      // numbers.
      VerNumList = false;
    } else if (!BrowseGroupList && (val.type == kTypeSeq || val.type == kTypeAlt)) {
      VerNumList = true;
      SubList(val, level, true);
      // Ends the version display along with the list, for the same reason as in the profile list
      // above.
      VerNumList = false;
    } else if (!BrowseGroupList && val.type == kTypeUint && val.len == 2 && val.whole) {
      // A single number under 0x0200 or 0x0203 is a version too and is printed directly, without
      // arming VerNumItem. Other shapes, such as a one-byte value, go to ElementValue.
      const uint8_t* p = val.value.view(2);
      disp::field("Version", "(%02x.%02x) ", p[0], p[1]);
    } else {
      ElementValue(val, level, id_mode, &hid_name);
    }
    // Both id and value were consumed, so the next id again falls on an odd number.
    i += 2;
  }
}

// Prints the list's descriptor and checks it is a sequence that fits; on
// failure prints the error and the bytes after the descriptor.
bool SDPListCheck(zml::ByteReader& r, Element* list, size_t param_len, size_t next_bytes) {
  // A copy taken before the descriptor is read, so the error path can go back to it after r has
  // moved on.
  zml::ByteReader at = r;
  if (!SDPDispDataElemDescr(r, list)) return false;
  const char* error = nullptr;
  if (list->type != kTypeSeq) {
    error = "Wrong descriptor type";
  } else if (list->len > param_len || !list->whole) {
    error = "Bad sequence length";
  }
  if (error == nullptr) return true;
  disp::line("%s", error);
  // Steps over the descriptor byte already printed, so the dump starts with the length field, if
  // there is one.
  at.skip(1);
  size_t n = at.remaining() < next_bytes ? at.remaining() : next_bytes;
  SDPDispArray1("Next few bytes", at.view(n), n);
  return false;
}

// Continuation state at the end of a request or an attribute response.
void SDPDispContinuation(zml::ByteReader& r, size_t max_shown) {
  uint8_t n = r.u8();
  if (!r.ok()) return;
  SDPDisp1("Continuation State Len", n);
  if (n == 0) return;
  // Limited first to the bytes present and then to the caller's maximum. With n = 16, 12 bytes
  // left and a maximum of 10, ten are shown.
  size_t avail = r.remaining() < n ? r.remaining() : n;
  size_t shown = avail < max_shown ? avail : max_shown;
  SDPDispArray1("Cont. State Data", r.view(shown), shown);
}

bool U16Field(zml::ByteReader& r, const char* label) {
  const uint8_t* p = r.view(2);
  if (p == nullptr) return false;
  SDPDisp2(label, p);
  return true;
}

}  // namespace

// Prints one PDU between two bracket lines, so every return after the first bracket must print the
// closing one. is_continued says that an attribute response carries on from an earlier one, which
// makes its list impossible to parse alone.
void RPC_DispSdp(BT_HDR* p_buf, BOOLEAN is_rcvd, BOOLEAN is_continued) {
  if ((ScrProtocolTraceFlag & DISP_TRACE_SDP) == 0) return;
  ResetState();
  disp::bracket();
  zml::ByteReader pdu = disp_up::PayloadReader(p_buf);
  uint8_t id = pdu.u8();
  uint16_t trans = pdu.be16();
  uint16_t param_len = pdu.be16();
  // One check covers the whole five-byte header: PDU id, transaction id and parameter length.
  if (!pdu.ok()) {
    disp::line("Bad param length");
    disp::bracket();
    return;
  }
  current_pdu = id;
  if (id < 1 || id > 7) {
    disp::line(
           is_rcvd ? "Rcvd SDP message.  INVALID PDU Id: %d  Trans: %d Param Len: %d"
                   : "Sent SDP message.  INVALID PDU Id: %d  Trans: %d Param Len: %d",
           id, trans, param_len);
    disp::bracket();
    return;
  }
  disp::line(
         is_rcvd ? "Rcvd SDP message.  PDU Id: %s  (Hex: 0x%02x) Trans: %d Param Len: %d"
                 : "Sent SDP message.  PDU Id: %s  (Hex: 0x%02x) Trans: %d Param Len: %d",
         sdp_pdu_descr[id], id, trans, param_len);
  if (param_len > 253) {
    disp::line("Bad param length");
    disp::bracket();
    return;
  }
  // The body ends at the shorter of the stated length and the bytes present: bytes beyond
  // param_len are not decoded, and a length that is too large does not extend the reader.
  zml::ByteReader r = pdu.sub(param_len < pdu.remaining() ? param_len : pdu.remaining());
  // Stays true for PDUs whose continuation state is still unread at the end of the switch. A case
  // clears it when the PDU has none, when it has printed it itself, or when a bad list leaves the
  // position unknown.
  bool continuation = true;
  Element list;
  switch (id) {
    case 1: {
      if (!U16Field(r, "Error code")) break;
      if (param_len > 2) {
        size_t n = r.remaining();
        SDPDispArray1("Error text", r.view(n), n);
      }
      continuation = false;
      break;
    }
    case 2:
      disp::line("Service Search Pattern:");
      if (!SDPListCheck(r, &list, param_len, 10)) {
        continuation = false;
        break;
      }
      SDPDispDataElemSeq(list.value, 1, false);
      U16Field(r, "Max Service Record Count");
      break;
    case 3: {
      const uint8_t* total = r.view(2);
      if (total == nullptr) break;
      SDPDisp2("Total Service Record Count", total);
      const uint8_t* cur = r.view(2);
      if (cur == nullptr) break;
      SDPDisp2("Current Service Record Count", cur);
      unsigned current = (cur[0] << 8) | cur[1];
      char label[24];
      for (unsigned k = 0; k < current; ++k) {
        uint32_t handle = r.be32();
        if (!r.ok()) break;
        // Only the first 12 handles are printed, but the rest are still read so that r ends up on
        // the continuation state. The count comes from the PDU, and the loop stops as soon as the
        // reader runs out.
        if (k < 12) {
          std::snprintf(label, sizeof label, "Handle: %u", k);
          SDPDisp4(label, handle);
        }
      }
      // Printed here with its own limit of 10 bytes instead of the 16 used at the end, so
      // continuation is cleared to avoid a second pass.
      SDPDispContinuation(r, 10);
      continuation = false;
      break;
    }
    case 4: {
      uint32_t handle = r.be32();
      if (!r.ok()) break;
      SDPDisp4("Service Record Handle", handle);
      if (!U16Field(r, "Max Attribute Len")) break;
      if (!SDPListCheck(r, &list, param_len, 10)) {
        continuation = false;
        break;
      }
      disp::line("Requested Attribute ID List:");
      // Id mode: a request holds bare ids with no values, so position in the list carries no
      // meaning.
      SDPDispDataElemSeq(list.value, 1, true);
      break;
    }
    case 5:
    case 7: {
      const uint8_t* cnt = r.view(2);
      if (cnt == nullptr) break;
      SDPDisp2(id == 5 ? "Attribute List Byte Count" : "Attribute Lists Byte Count", cnt);
      size_t n = (cnt[0] << 8) | cnt[1];
      // Looks ahead with a copy, because the continuation length behind the list decides how the
      // list is to be shown, while r must stay at its start.
      zml::ByteReader after = r;
      const bool fits = after.skip(n);
      const uint8_t cont_len = fits ? after.u8() : 0;
      // A list is decoded only when it is complete in this PDU. A non-zero continuation length
      // means more is to come; the last part has length 0 but starts in the middle of the list,
      // which only is_continued reveals. In these cases up to 16 raw bytes are shown.
      if (!fits || cont_len != 0 || is_continued) {
        size_t shown = n < 16 ? n : 16;
        if (shown > r.remaining()) shown = r.remaining();
        zml::ByteReader peek = r;
        SDPDispArray1("List Data ...", peek.view(shown), shown);
        if (!fits) {
          continuation = false;
          break;
        }
        // Moves past the part that was only sampled, so the continuation state is read from the
        // right place.
        r.skip(n);
      } else {
        // Bounds the list to its stated byte count and leaves r on the continuation state,
        // whatever the decoding inside does.
        zml::ByteReader list_bytes = r.sub(n);
        if (id == 7) disp::line("Attribute Lists:");
        if (!SDPListCheck(list_bytes, &list, param_len, 10)) {
          continuation = false;
          break;
        }
        SDPDispDataElemSeq(list.value, 1, false);
      }
      break;
    }
    case 6: {
      if (!SDPListCheck(r, &list, param_len, 10)) {
        continuation = false;
        break;
      }
      disp::line("Service Search Pattern:");
      SDPDispDataElemSeq(list.value, 1, false);
      if (!U16Field(r, "Max Attribute Byte Count")) break;
      disp::line("Requested Attribute ID List:");
      Element ids;
      if (!SDPDispDataElemDescr(r, &ids)) break;
      // Attribute ids come in id mode, unlike the search pattern above, which holds UUIDs and is
      // walked as an ordinary list.
      SDPDispDataElemSeq(ids.value, 1, true);
      break;
    }
  }
  if (continuation) SDPDispContinuation(r, 16);
  disp::bracket();
}

// Shows a list already put together from several responses, so there is no PDU header and no
// continuation state to read.
void RPC_DispSdpFullList(uint8_t* p_list, uint16_t list_len, BOOLEAN /*is_rcvd*/) {
  if ((ScrProtocolTraceFlag & DISP_TRACE_SDP) == 0) return;
  ResetState();
  // No PDU id applies, and 0 keeps BrowseGroupCheck from acting on a value left by an earlier
  // RPC_DispSdp call.
  current_pdu = 0;
  disp::bracket();
  disp::line("Full Attribute List:");
  zml::ByteReader r(p_list, list_len);
  Element list;
  // The list has to be a sequence that fits in list_len; otherwise SDPListCheck has already
  // printed the error with up to 16 bytes, and only the closing bracket follows.
  if (SDPListCheck(r, &list, list_len, 16)) SDPDispDataElemSeq(list.value, 1, false);
  disp::bracket();
}
