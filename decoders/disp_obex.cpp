// OBEX packet decoder (IrDA OBEX 1.3/1.5: opcodes 3.3, response codes 3.2.1,
// headers 2.2): the operation or response, its fixed fields, every header
// with its value, and the triplets of application parameters,
// authentication and session parameters. Application-parameter tags are
// named by the profile of the packet's connection, learned from the
// Who/Connection Id headers of traced connect responses (targets of the
// Basic Imaging, Basic Printing and Phone Book Access profiles). The digest
// of an authentication response is never printed.
#include <cstdio>
#include <cstring>

#include "decoders/disp_line.h"
#include "decoders/disp_obex.h"
#include "decoders/disp_up.h"
#include "decoders/ksv_disp.h"
#include "decoders/rpc_disp.h"

namespace {

using disp_up::CodeName;
using disp_up::IndexName;
using disp_up::NameOf;

// Turns one traced OBEX packet into log lines. RPC_DispObxMsg prints the summary and the fixed
// fields, then disp_obx_headers walks the remaining bytes, picks a print form by encoding and
// kind, and hands triplet values to ObxTriplets. A connect response collects its Who and
// connection id in slot 0 of obx_disp_map, and a complete pair is copied to a later slot. In later
// packets the Connection Id header must come before the application parameters, because the lookup
// uses the id seen so far. The end of a message clears slot 0 and the per-packet variables, while
// the learned slots stay.
constexpr const char* obx_disp_type_name[] = {
    "null",         "connect_req", "session_req", "disconnect_req", "put_req",     "get_req",    "setpath_req",
    "abort_req",    "action_req",  "connect_rsp", "session_rsp",    "disconnect_rsp", "rsp",     "get_rsp",
    "setpath_rsp",  "abort_rsp",   "action_rsp",  "close_ind",      "timeout",     "password",
};
// These three values are indexes into obx_disp_type_name: 9 is "connect_rsp", and 10 to 16 run
// from "session_rsp" to "action_rsp". Inserting a name before them shifts the range and has to be
// matched here.
constexpr uint8_t kEvtConnectRsp = 9;
constexpr uint8_t kEvtFirstOtherRsp = 10;
constexpr uint8_t kEvtLastOtherRsp = 16;

// Keys are the whole opcode byte with its final bit (0x80), so PUT and GET have one row for each
// form. A code found here makes the packet a request; anything else is tried as a response.
constexpr CodeName obx_operation_code[] = {
    {0x80, "OBX_CONNECT"},  {0x81, "OBX_DISCONNECT"}, {0x02, "OBX_PUT"},    {0x82, "Final OBX_PUT"},
    {0x03, "OBX_GET"},      {0x83, "Final OBX_GET"},  {0x85, "OBX_SET_PATH"}, {0x06, "OBX_ACTION"},
    {0x86, "OBX_ACTION"},   {0x87, "OBX_SESSION"},    {0xFF, "OBX_ABORT"},
};

// Keys leave out the final bit, which the caller masks off before the lookup: 0xA0 on the wire is
// looked up as 0x20, OBX_RSP_OK.
constexpr CodeName obx_response_code[] = {
    {0x10, "OBX_RSP_CONTINUE"},
    {0x20, "OBX_RSP_OK"},
    {0x21, "OBX_RSP_CREATED"},
    {0x22, "OBX_RSP_ACCEPTED"},
    {0x23, "OBX_RSP_NON_AUTHORITATIVE_INFO"},
    {0x24, "OBX_RSP_NO_CONTENT"},
    {0x25, "OBX_RSP_RESET_CONTENT"},
    {0x26, "OBX_RSP_PARTIAL_CONTENT"},
    {0x30, "OBX_RSP_MULTIPLE_CHOICES"},
    {0x31, "OBX_RSP_MOVED_PERMANENTLY"},
    {0x32, "OBX_RSP_MOVED_TEMPORARILY"},
    {0x33, "OBX_RSP_SEE_OTHER"},
    {0x34, "OBX_RSP_NOT_MODIFIED"},
    {0x35, "OBX_RSP_USE_PROXY"},
    {0x40, "OBX_RSP_BAD_REQUEST"},
    {0x41, "OBX_RSP_UNAUTHORIZED"},
    {0x42, "OBX_RSP_PAYMENT_REQUIRED"},
    {0x43, "OBX_RSP_FORBIDDEN"},
    {0x44, "OBX_RSP_NOT_FOUND"},
    {0x45, "OBX_RSP_METHOD_NOT_ALLOWED"},
    {0x46, "OBX_RSP_NOT_ACCEPTABLE"},
    {0x47, "OBX_RSP_PROXY_AUTHENTICATION_REQUIRED"},
    {0x48, "OBX_RSP_REQUEST_TIME_OUT"},
    {0x49, "OBX_RSP_CONFLICT"},
    {0x4A, "OBX_RSP_GONE"},
    {0x4B, "OBX_RSP_LENGTH_REQUIRED"},
    {0x4C, "OBX_RSP_PRECONDITION_FAILED"},
    {0x4D, "OBX_RSP_REQUESTED_ENTITY_TOO_LARGE"},
    {0x4E, "OBX_RSP_REQUEST_URL_TOO_LARGE"},
    {0x4F, "OBX_RSP_UNSUPPORTED_MEDIA_TYPE"},
    {0x50, "OBX_RSP_INTERNAL_SERVER_ERROR"},
    {0x51, "OBX_RSP_NOT_IMPLEMENTED"},
    {0x52, "OBX_RSP_BAD_GATEWAY"},
    {0x53, "OBX_RSP_SERVICE_UNAVAILABLE"},
    {0x54, "OBX_RSP_GATEWAY_TIMEOUT"},
    {0x55, "OBX_RSP_HTTP_VERSION_NOT_SUPPORTED"},
    {0x60, "OBX_RSP_DATABASE_FULL"},
    {0x61, "OBX_RSP_DATABASE_LOCKED"},
};

// Header encodings (the identifier's top two bits).
enum : uint8_t { kEncUnicode = 0, kEncBytes = 1, kEncByte = 2, kEncFour = 3 };

// One header identifier (low six bits): its label, the encoding it must have
// (or kAnyOf for TIME) and the text of its wrong-encoding line.
enum class HdrKind : uint8_t {
  kPlain,       // length line and value rows, or the one/four-byte line
  kWho,         // byte rows, the value to the service map
  kConnId,      // four-byte line, the value to the service map
  kAppParams,
  kAuthChallenge,
  kAuthResponse,
  kSessParam,
  kActionId,
  kPermission,
  kSrm,
  kSrmParam,
};
// Two bits can only give encodings 0 to 3, so 0xFF cannot be mistaken for a real one.
constexpr uint8_t kEncTimeEither = 0xFF;

// The wrong text is passed to disp::line as the format itself, so it must hold exactly one integer
// conversion and no other percent sign.
struct HeaderRow {
  uint8_t id;
  const char* label;
  uint8_t encoding;
  HdrKind kind;
  const char* wrong;  // wrong-encoding line, "%d" = the encoding found
};
// Rows are matched by id, not by position. Ids must stay unique, because the search runs through
// the whole table and would keep the last match.
constexpr HeaderRow obx_headers[] = {
    {0x00, "COUNT", kEncFour, HdrKind::kPlain, "COUNT Header is in wrong encoding %d. Should be of type 4 byte"},
    {0x01, "NAME", kEncUnicode, HdrKind::kPlain, "NAME Header is in wrong encoding %d. Should be of type UNI Code"},
    {0x02, "TYPE", kEncBytes, HdrKind::kPlain, "TYPE Header is in wrong encoding %d. Should be of type Byte Sequence"},
    {0x03, "LENGTH", kEncFour, HdrKind::kPlain, "LENGTH Header is in wrong encoding %d. Should be of type 4 byte"},
    {0x04, "TIME", kEncTimeEither, HdrKind::kPlain,
     "TIME Header is in wrong encoding %d. Should be either Byte Sequence or 4 byte"},
    {0x05, "DESCRIPTION", kEncUnicode, HdrKind::kPlain,
     "DESCRIPTION Header is in wrong encoding %d. Should be of type UNI Code"},
    {0x06, "TARGET", kEncBytes, HdrKind::kPlain,
     "TARGET Header is in wrong encoding %d. Should be of type Byte Sequence"},
    {0x07, "HTTP", kEncBytes, HdrKind::kPlain, "HTTP Header is in wrong encoding %d. Should be of type Byte Sequence"},
    {0x08, "BODY", kEncBytes, HdrKind::kPlain, "BODY Header is in wrong encoding %d. Should be of type Byte Sequence"},
    {0x09, "END BODY", kEncBytes, HdrKind::kPlain,
     "END of BODY Header is in wrong encoding %d. Should be of type Byte Sequence"},
    {0x0A, "WHO", kEncBytes, HdrKind::kWho, "WHO Header is in wrong encoding %d. Should be of type Byte Sequence"},
    {0x0B, "CONNECTION ID", kEncFour, HdrKind::kConnId,
     "CONNECTION ID Header is in wrong encoding %d. Should be of type 4 byte"},
    {0x0C, "APP PARAMS", kEncBytes, HdrKind::kAppParams,
     "APP PARAMS Header is in wrong encoding %d. Should be of type Byte Sequence"},
    {0x0D, "AUTH CHALLENGE", kEncBytes, HdrKind::kAuthChallenge,
     "AUTH CHALLENGE Header is in wrong encoding %d. Should be of type Byte Sequence"},
    {0x0E, "AUTH RESPONSE", kEncBytes, HdrKind::kAuthResponse,
     "AUTH RESPONSE Header is in wrong encoding %d. Should be of type Byte Sequence"},
    {0x0F, "CREATOR_ID", kEncFour, HdrKind::kPlain,
     "CREATOR_ID Header is in wrong encoding %d. Should be of type 4 byte"},
    {0x10, "WAN_UUID", kEncBytes, HdrKind::kPlain,
     "WAN_UUID Header is in wrong encoding %d. Should be of type Byte Sequence"},
    {0x11, "OBJECT CLASS", kEncBytes, HdrKind::kPlain,
     "OBJECT CLASS Header is in wrong encoding %d. Should be of type Byte Sequence"},
    {0x12, "SESS_PARAM", kEncBytes, HdrKind::kSessParam,
     "SESS_PARAM Header is in wrong encoding %d. Should be of type Byte Sequence"},
    {0x13, "SESS_SN", kEncByte, HdrKind::kPlain, "SESS_SN Header is in wrong encoding %d. Should be of type 1 byte"},
    {0x14, "ACTION_ID", kEncByte, HdrKind::kActionId,
     "ACTION_ID Header is in wrong encoding %d. Should be of type 1 byte"},
    {0x15, "DEST_NAME", kEncUnicode, HdrKind::kPlain,
     "DEST_NAME Header is in wrong encoding %d. Should be of type UNI Code"},
    {0x16, "PERMISSION", kEncFour, HdrKind::kPermission,
     "PERMISSION Header is in wrong encoding %d. Should be of type 4 byte"},
    {0x17, "SRM", kEncByte, HdrKind::kSrm, "SRM Header is in wrong encoding %d. Should be of type 1 byte"},
    {0x18, "SRM_PARAM", kEncByte, HdrKind::kSrmParam,
     "SRM_PARAM Header is in wrong encoding %d. Should be of type 1 byte"},
};

// Indexed by the two encoding bits without a range check, so it needs an entry for each of the
// four encodings in the order of the kEnc values.
constexpr const char* obx_user_encoding[] = {"UNICODE", "BYTE SEQ", "UINT8", "UINT32"};
constexpr const char* obx_action_name[] = {"Copy", "Move/Rename", "SetPermission"};
constexpr const char* obx_srm_name[] = {"Disable", "Enable", "Support"};
constexpr const char* obx_srm_param_name[] = {"More", "Wait", "MoreNWait"};
constexpr const char* obx_perm_who[] = {"User", "Group", "Other"};

// The authentication and session tables start at tag 0, unlike the application-parameter tables
// below, which hold an empty name at index 0.
constexpr const char* obx_auth_chal_tag[] = {"(Nonce)", "(Options)", "(Realm)"};
constexpr const char* obx_auth_rsp_tag[] = {"(Digest)", "(UserId)", "(Nonce)"};
constexpr uint8_t kAuthRspDigestTag = 0;
constexpr const char* obx_sess_tag[] = {"(Device Addr)", "(Nonce)",         "(Session ID)",  "(NextSeqNum)",
                                        "(TimeOut)",     "(SessionOpcode)", "(ObjectOffset)"};
constexpr uint8_t kSessOpcodeTag = 5;
constexpr const char* obx_sess_opcode[] = {"CreateSession", "CloseSession", "SuspendSession", "ResumeSession",
                                           "SetTimeout"};

// Services whose application parameters are named.
constexpr uint8_t kServiceNone = 0;
// The service numbers must be nonzero and distinct: zero marks a pair whose Who is not known yet,
// and AppParamTagName switches on the others.
constexpr uint8_t kServiceImaging = 35;
constexpr uint8_t kServicePbap = 30;
constexpr uint8_t kServicePrinting = 22;

// Application-parameter tag names by service (index = tag).
constexpr const char* obx_bip_app_tag[] = {
    "",
    "(NbReturnedHandles)",
    "(ListStartOffset)",
    "(LatestCapturedImages)",
    "(PartialFileLength)",
    "(PartialFileStartOffset)",
    "(TotalFileSize)",
    "(EndFlag)",
    "(RemoteDisplay)",
    "(ServiceID)",
    "(StoreFlag)",
};
constexpr const char* obx_pbap_app_tag[] = {
    "",           "(Order)",  "(SearchValue)",     "(SearchAttribute)", "(MaxListCount)",
    "(ListStartOffset)", "(Filter)", "(Format)", "(PhoneBookSize)",   "(NewMissedCall)",
};
constexpr const char* obx_bpp_app_tag[] = {"", "(Offset)", "(Count)", "(JobID)", "(FileSize)"};

using Uuid128 = uint8_t[16];
// Basic Imaging Profile targets: image push, image pull, advanced image
// printing, automatic archive, remote camera, remote display, referenced
// objects, archived objects.
constexpr Uuid128 obx_disp_bip_target_servers[] = {
    {0xE3, 0x3D, 0x95, 0x45, 0x83, 0x74, 0x4A, 0xD7, 0x9E, 0xC5, 0xC1, 0x6B, 0xE3, 0x1E, 0xDE, 0x8E},
    {0x8E, 0xE9, 0xB3, 0xD0, 0x46, 0x08, 0x11, 0xD5, 0x84, 0x1A, 0x00, 0x02, 0xA5, 0x32, 0x5B, 0x4E},
    {0x92, 0x35, 0x33, 0x50, 0x46, 0x08, 0x11, 0xD5, 0x84, 0x1A, 0x00, 0x02, 0xA5, 0x32, 0x5B, 0x4E},
    {0x94, 0x01, 0x26, 0xC0, 0x46, 0x08, 0x11, 0xD5, 0x84, 0x1A, 0x00, 0x02, 0xA5, 0x32, 0x5B, 0x4E},
    {0x94, 0x7E, 0x74, 0x20, 0x46, 0x08, 0x11, 0xD5, 0x84, 0x1A, 0x00, 0x02, 0xA5, 0x32, 0x5B, 0x4E},
    {0x94, 0xC7, 0xCD, 0x20, 0x46, 0x08, 0x11, 0xD5, 0x84, 0x1A, 0x00, 0x02, 0xA5, 0x32, 0x5B, 0x4E},
    {0x8E, 0x61, 0xF9, 0x5D, 0x1A, 0x79, 0x11, 0xD4, 0x8E, 0xA4, 0x00, 0x80, 0x5F, 0x9B, 0x98, 0x34},
    {0x8E, 0x61, 0xF9, 0x5E, 0x1A, 0x79, 0x11, 0xD4, 0x8E, 0xA4, 0x00, 0x80, 0x5F, 0x9B, 0x98, 0x34},
};
// Basic Printing Profile targets: the 128-bit forms of direct printing
// (0x1118), printing status (0x1123) and referenced objects (0x1120).
constexpr Uuid128 obx_disp_bpp_target_servers[] = {
    {0x00, 0x00, 0x11, 0x18, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB},
    {0x00, 0x00, 0x11, 0x23, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB},
    {0x00, 0x00, 0x11, 0x20, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB},
};
// Phone Book Access Profile target.
constexpr Uuid128 obx_disp_pbap_target = {0x79, 0x61, 0x35, 0xF0, 0xF0, 0xC5, 0x11, 0xD8,
                                          0x09, 0x66, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

// The map from connection id to service.
struct ObxDispMapEntry {
  // Zero marks a free slot, so a connection whose id is 0 is not learned.
  uint32_t conn_id;
  uint8_t service;
};
// Slot 0 is the scratch pair of the packet being decoded, which leaves nine slots for learned
// connections.
constexpr size_t kObxDispMapSize = 10;
ObxDispMapEntry obx_disp_map[kObxDispMapSize];
// Set only while a connect response is decoded. It decides whether a Who or Connection Id header
// teaches the map or just identifies the packet's connection.
bool obx_disp_is_conn_rsp;
// The connection id of the current packet when that is not a connect response; 0 until its header
// has been read.
uint32_t obx_disp_use_conn_id;
// The service found for the current packet. A failed lookup leaves it alone, so it relies on being
// reset after each message.
uint8_t obx_disp_cur_service;

// Value rows are ten bytes; a value stops after the row that reaches this.
constexpr size_t kObxRowBytes = 10;
// A multiple of the row size, like the Who limit below, so both forms print at most ten full rows
// and the rest of a longer value is dropped.
constexpr size_t kObxMaxShown = 100;
constexpr size_t kWhoRowBytes = 20;
constexpr size_t kWhoMaxShown = 200;

// Rows of per_row bytes: "%02d: " with the count shown, "%02X " per byte
// (three blanks per missing byte), then the bytes as characters.
void ObxRows(const uint8_t* p, size_t n, size_t per_row, size_t max_shown, bool who_form) {
  // With n 12 and ten bytes a row this prints "00: " with ten bytes, then "10: " with two bytes
  // and eight blank cells. With n 0 nothing is printed and p is not read.
  for (size_t row = 0; row < n && row < max_shown; row += per_row) {
    // Sized for the widest row: a prefix of up to five characters ("180: "), 20 cells of three and
    // the terminator make 66 of the 68 bytes. A per_row above kWhoRowBytes would overrun chars.
    char hex[8 + 3 * kWhoRowBytes];
    char chars[kWhoRowBytes + 1];
    int pos = std::snprintf(hex, sizeof hex, "%02d: ", static_cast<int>(row));
    size_t cnt = n - row < per_row ? n - row : per_row;
    for (size_t i = 0; i < per_row; ++i) {
      if (i < cnt) {
        pos += std::snprintf(hex + pos, sizeof hex - pos, "%02X ", p[row + i]);
        const uint8_t b = p[row + i];
        // Bytes outside printable ASCII become dots, so control characters from the packet do not
        // reach the log line.
        chars[i] = (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
      } else {
        pos += std::snprintf(hex + pos, sizeof hex - pos, "   ");
      }
    }
    // Ends the text at the bytes really present; the loop fills chars only for those, while the
    // hex part is padded to full width.
    chars[cnt] = '\0';
    if (who_form) {
      disp::line("%s  %10s", hex, chars);
    } else {
      // Ten bytes give 34 characters of hex text, which the width of 53 pushes to the right under
      // the header labels. The Who form is printed from the left margin.
      disp::line("%53s  %10s", hex, chars);
    }
  }
}

void ObxValueRows(const uint8_t* p, size_t n) { ObxRows(p, n, kObxRowBytes, kObxMaxShown, false); }

void OBXDisp4(const char* label, uint32_t v) { disp::line("%20s : %u (0x%08x)", label, v, v); }

// Called after either half of the pair arrives, so Who and Connection Id may come in any order. It
// does nothing until slot 0 has both an id and a known service.
void obx_disp_store_pair() {
  if (obx_disp_map[0].conn_id == 0 || obx_disp_map[0].service == kServiceNone) return;
  // Takes the first free slot. An id that is already stored keeps its first service, and when
  // slots 1 to 9 are all taken the new pair is dropped.
  for (size_t i = 1; i < kObxDispMapSize; ++i) {
    if (obx_disp_map[i].conn_id == obx_disp_map[0].conn_id) break;  // already known
    if (obx_disp_map[i].conn_id == 0) {
      obx_disp_map[i] = obx_disp_map[0];
      break;
    }
  }
}

// Compares the Who value with the known targets, imaging first, then printing, then phone book. A
// value that is not 16 bytes long or matches no target gives kServiceNone, which keeps the pair
// from being stored.
uint8_t obx_disp_service_of_who(const uint8_t* who, size_t n) {
  if (n == sizeof(Uuid128)) {
    char label[8];
    // Each imaging target is logged before it is compared, so the "bip" rows end at the one that
    // matched. A printing or phone book Who is preceded by all eight.
    for (size_t i = 0; i < sizeof obx_disp_bip_target_servers / sizeof obx_disp_bip_target_servers[0]; ++i) {
      std::snprintf(label, sizeof label, "bip%u", static_cast<unsigned>(i));
      disp::line("%s", label);
      ObxRows(obx_disp_bip_target_servers[i], sizeof(Uuid128), kWhoRowBytes, kWhoMaxShown, true);
      if (std::memcmp(who, obx_disp_bip_target_servers[i], n) == 0) return kServiceImaging;
    }
    for (const Uuid128& target : obx_disp_bpp_target_servers) {
      if (std::memcmp(who, target, n) == 0) return kServicePrinting;
    }
    if (std::memcmp(who, obx_disp_pbap_target, n) == 0) return kServicePbap;
  }
  return kServiceNone;
}

// Receives the raw value of a Who or Connection Id header and files it by packet type. Outside a
// connect response only the id is kept, for the later service lookup, and a Who is ignored.
void obx_disp_add_conn_id(const uint8_t* value, size_t n, bool is_who) {
  if (!obx_disp_is_conn_rsp) {
    if (!is_who && n == 4) {
      // The id is big-endian on the wire: 00 00 01 02 becomes 258. Both branches must build it the
      // same way, or ids learned from connect responses would not match later packets.
      obx_disp_use_conn_id = (uint32_t(value[0]) << 24) | (uint32_t(value[1]) << 16) | (uint32_t(value[2]) << 8) |
                             value[3];
    }
    return;
  }
  if (is_who) {
    disp::line("who");
    ObxRows(value, n, kWhoRowBytes, kWhoMaxShown, true);
    // An unknown Who writes kServiceNone here, so an id that follows it is not stored.
    obx_disp_map[0].service = obx_disp_service_of_who(value, n);
  } else if (n == 4) {
    obx_disp_map[0].conn_id =
        (uint32_t(value[0]) << 24) | (uint32_t(value[1]) << 16) | (uint32_t(value[2]) << 8) | value[3];
  }
  // Runs after either half; the call that completes the pair is the one that stores it.
  obx_disp_store_pair();
}

// Turns the packet's connection id into the service that names its application parameters. Without
// a match the current service stays as it was, which is kServiceNone at the start of a packet.
void obx_disp_find_serv_by_conn_id() {
  for (size_t i = 1; i < kObxDispMapSize; ++i) {
    // The test for zero matters when the packet had no Connection Id header: the wanted id is then
    // 0 and would otherwise equal that of an empty slot.
    if (obx_disp_map[i].conn_id != 0 && obx_disp_map[i].conn_id == obx_disp_use_conn_id) {
      obx_disp_cur_service = obx_disp_map[i].service;
      return;
    }
  }
}

// The same tag means different things by profile: tag 1 is "(NbReturnedHandles)" for imaging,
// "(Order)" for phone book access and "(Offset)" for printing. With no known service the name
// stays empty and only the number is shown.
const char* AppParamTagName(uint8_t tag) {
  switch (obx_disp_cur_service) {
    case kServiceImaging:
      return IndexName(obx_bip_app_tag, tag, "");
    case kServicePbap:
      return IndexName(obx_pbap_app_tag, tag, "");
    case kServicePrinting:
      return IndexName(obx_bpp_app_tag, tag, "");
    default:
      return "";
  }
}

enum class TripletKind : uint8_t { kAppParams, kAuthChallenge, kAuthResponse, kSession };

// The triplets {tag, length, value} of one header's value.
void ObxTriplets(zml::ByteReader r, TripletKind kind) {
  for (int number = 1; r.remaining() > 0; ++number) {
    uint8_t tag = r.u8();
    uint8_t len = r.u8();
    // A lone tag byte without its length ends the list before anything is printed for it.
    if (!r.ok()) return;
    const char* name = "";
    switch (kind) {
      case TripletKind::kAppParams:
        name = AppParamTagName(tag);
        break;
      case TripletKind::kAuthChallenge:
        name = IndexName(obx_auth_chal_tag, tag, "");
        break;
      case TripletKind::kAuthResponse:
        name = IndexName(obx_auth_rsp_tag, tag, "");
        break;
      case TripletKind::kSession:
        name = IndexName(obx_sess_tag, tag, "(Unknown)");
        break;
    }
    disp::line("%13s%1d):%4s : %3d (0x%02X) %s", "(", number, "Tag", tag, tag, name);
    disp::line("%20s : %3d (0x%02X)", "len", len, len);
    // The session opcode is shown by name instead of as value rows, so its byte is read here and
    // the common value code below is skipped.
    if (kind == TripletKind::kSession && tag == kSessOpcodeTag) {
      uint8_t op = r.u8();
      if (!r.ok()) return;
      disp::line("%20s : %02X (%s)", "00", op, IndexName(obx_sess_opcode, op, "Unknown"));
      continue;
    }
    // A triplet that claims more bytes than are left shows what is there and then ends the list.
    size_t avail = r.remaining() < len ? r.remaining() : len;
    const uint8_t* v = r.view(avail);
    // The check comes after view has taken the bytes, so the reader already stands at the next
    // triplet. The tag and length lines of a digest are still printed; only its value is held
    // back.
    if (kind == TripletKind::kAuthResponse && tag == kAuthRspDigestTag) continue;  // never shown
    ObxValueRows(v, avail);
    if (avail < len) return;
  }
}

// The headers from the reader's position to the end of the packet.
void disp_obx_headers(zml::ByteReader& r) {
  disp::line("%20s ---", "--- Headers");
  int user_count = 0;
  while (r.remaining() > 0) {
    const uint8_t hi = r.u8();
    const uint8_t id = hi & 0x3F;
    // The top two bits give the encoding and the low six the id: 0xCB splits into encoding 3 and
    // id 0x0B, a four-byte CONNECTION ID.
    const uint8_t enc = hi >> 6;
    const HeaderRow* row = nullptr;
    for (const HeaderRow& h : obx_headers) {
      if (h.id == id) row = &h;
    }
    // Declared outside the branch that fills it because label may point to it until the end of
    // this pass.
    char user_label[16];
    const char* label = nullptr;
    if (row != nullptr) {
      label = row->label;
      const bool right = row->encoding == kEncTimeEither ? (enc == kEncBytes || enc == kEncFour) : enc == row->encoding;
      if (!right) {
        // The table text is the format and enc fills its one %d. Decoding stops here, so headers
        // after a wrongly encoded one are not shown.
        disp::line(row->wrong, enc);
        return;
      }
    } else if (id >= 0x30 && id <= 0x3F) {
      disp::line("%16s (%d) : %s", "USER", ++user_count, obx_user_encoding[enc]);
      std::snprintf(user_label, sizeof user_label, "id: 0x%X", hi);
      label = user_label;
    } else {
      disp::line("%20s: 0x%x", "BAD HEADER ID", hi);
      return;
    }
    // User-defined headers have no row and are shown as plain values.
    const HdrKind kind = row != nullptr ? row->kind : HdrKind::kPlain;

    if (enc == kEncByte) {
      uint8_t v = r.u8();
      if (!r.ok()) return;
      switch (kind) {
        case HdrKind::kActionId:
          disp::line("%20s : (0x%02x) %s", label, v, IndexName(obx_action_name, v, "Unknown"));
          break;
        case HdrKind::kSrm:
          disp::line("%20s : (0x%02x) %s", label, v, IndexName(obx_srm_name, v, "Unknown"));
          break;
        case HdrKind::kSrmParam:
          disp::line("%20s : (0x%02x) %s", label, v, IndexName(obx_srm_param_name, v, "Unknown"));
          break;
        default:
          disp::line("%20s : %u (0x%02x)", label, v, v);
          break;
      }
      continue;
    }
    if (enc == kEncFour) {
      // A null view means fewer than four bytes are left, so nothing is printed for this header
      // and the walk ends.
      const uint8_t* v = r.view(4);
      if (v == nullptr) return;
      if (kind == HdrKind::kPermission) {
        disp::line("%20s : (0x%02x) %s", label, v[0], "Reserved");
        // The first byte is reserved; the next three belong to user, group and other in that
        // order. A byte of 0x07 prints RWD, and 0x81 prints RM.
        for (size_t k = 0; k < 3; ++k) {
          const uint8_t p = v[1 + k];
          disp::line("%20s : %s (0x%02x): %s%s%s%s", label, obx_perm_who[k], p, (p & 0x01) ? "R" : "",
                     (p & 0x02) ? "W" : "", (p & 0x04) ? "D" : "", (p & 0x80) ? "M" : "");
        }
        continue;
      }
      OBXDisp4(label, (uint32_t(v[0]) << 24) | (uint32_t(v[1]) << 16) | (uint32_t(v[2]) << 8) | v[3]);
      // Must run before any application parameters in the same packet are reached, since their
      // names depend on this id.
      if (kind == HdrKind::kConnId) obx_disp_add_conn_id(v, 4, false);
      continue;
    }
    // Text and byte sequences: a length that counts the three-byte head.
    const uint16_t hlen = r.be16();
    if (!r.ok()) return;
    // A Who header with a 16-byte target has a length of 19, giving 16 here. A length below 3
    // gives a negative number, which is printed as it is but treated as an empty value.
    const int value_len = static_cast<int>(hlen) - 3;
    // Headers made of triplets print the length as sent, with the three-byte head; the others
    // print the length of the value alone.
    const bool full_len = kind == HdrKind::kAuthChallenge || kind == HdrKind::kAuthResponse ||
                          kind == HdrKind::kSessParam || kind == HdrKind::kAppParams;
    disp::line("%20s : length %d", label, full_len ? static_cast<int>(hlen) : value_len);
    if (r.remaining() == 0) return;  // the value would start past the packet
    const size_t n = value_len > 0 ? static_cast<size_t>(value_len) : 0;
    // Limits the value to the bytes the packet really has, so a truncated body still shows its
    // beginning.
    const size_t avail = r.remaining() < n ? r.remaining() : n;
    zml::ByteReader value = r.sub(avail);
    switch (kind) {
      case HdrKind::kAppParams:
        // Looked up at each such header because the id may have come from an earlier header of
        // this packet.
        obx_disp_find_serv_by_conn_id();
        ObxTriplets(value, TripletKind::kAppParams);
        break;
      case HdrKind::kAuthChallenge:
        ObxTriplets(value, TripletKind::kAuthChallenge);
        break;
      case HdrKind::kAuthResponse:
        ObxTriplets(value, TripletKind::kAuthResponse);
        break;
      case HdrKind::kSessParam:
        ObxTriplets(value, TripletKind::kSession);
        break;
      case HdrKind::kWho: {
        const uint8_t* v = value.view(avail);
        ObxValueRows(v, avail);
        // The map gets the shortened value, so a truncated target fails the 16-byte test and is
        // not learned.
        obx_disp_add_conn_id(v, avail, true);
        break;
      }
      default:
        ObxValueRows(value.view(avail), avail);
        break;
    }
    // A length below 3 does not even cover its own head, and a shortened value has used up the
    // packet, so there is no reliable start for another header.
    if (hlen < 3 || avail < n) return;  // the last header
  }
}

void LengthLine(const char* label, uint16_t v) { disp::line("%20s : %u (0x%04x)", label, v, v); }

// The fixed fields of a connect request or response; false when cut short.
bool ConnectFields(zml::ByteReader& r, const char* label) {
  uint16_t len = r.be16();
  uint8_t version = r.u8();
  r.u8();  // flags
  uint16_t mtu = r.be16();
  if (!r.ok()) return false;
  LengthLine(label, len);
  // The version holds major and minor in its two halves: 0x10 prints as 1.0.
  disp::line("%20s : %d.%d", "OBX Protocol Version", version >> 4, version & 0x0F);
  LengthLine("OBX MTU", mtu);
  return true;
}

}  // namespace

// The top bit of disp_type is the direction and the low seven bits the event: 0x89 is a received
// connect_rsp. The exit path at the bottom is shared, so the state is reset and the lock released
// however early decoding stops.
void RPC_DispObxMsg(BT_HDR* p_pkt, uint8_t disp_type) {
  const uint8_t event = disp_type & 0x7F;
  const bool is_rcvd = (disp_type & 0x80) != 0;
  BTDISP_LOCK_LOG();
  disp::line("DispObxMsg with type %d(%s)", event, IndexName(obx_disp_type_name, event, "unknown"));
  obx_disp_is_conn_rsp = false;

  zml::ByteReader r = disp_up::PayloadReader(p_pkt);
  // The result of this read is tested only after the summary line, so an empty payload still gets
  // a summary and the "No Headers" line.
  const uint8_t code = r.u8();
  const char* op_name = NameOf(obx_operation_code, code, nullptr);
  const bool is_request = op_name != nullptr;
  // The longest text, the response code for proxy authentication, needs 53 bytes with its trailing
  // space and terminator.
  char text[64];
  if (is_request) {
    std::snprintf(text, sizeof text, "%s Request", op_name);
  } else {
    const char* rsp = NameOf(obx_response_code, code & 0x7F, nullptr);
    if (rsp != nullptr) {
      std::snprintf(text, sizeof text, "Response code %s ", rsp);
    } else {
      std::snprintf(text, sizeof text, "Bad or corrupt");
    }
  }
  disp::line(is_rcvd ? "OBX RECV %s (0x%02x)" : "OBX SEND %s (0x%02x)", text, code);

  bool headers = false;
  if (r.ok()) {
    if (!is_request) {
      // A response code does not say which request it answers, so the event picks the layout: only
      // a connect response carries version, flags and MTU before its headers. A response code
      // under any event outside 9 to 16 gets no field lines.
      if (event == kEvtConnectRsp) {
        obx_disp_is_conn_rsp = true;
        headers = ConnectFields(r, "Connect Response pkt length");
      } else if (event >= kEvtFirstOtherRsp && event <= kEvtLastOtherRsp) {
        uint16_t len = r.be16();
        headers = r.ok();
        if (headers) LengthLine("Packet length", len);
      }
    } else if (code == 0x80) {
      headers = ConnectFields(r, "Connect pkt length");
    } else if (code == 0x85) {
      // SETPATH has two more bytes, flags and constants, after the length. Both must be consumed
      // or the first header would be read from the wrong place.
      uint16_t len = r.be16();
      uint8_t flags = r.u8();
      r.u8();  // constants
      headers = r.ok();
      if (headers) {
        LengthLine("Packet length", len);
        disp::line("%20s : %s", "Backup", (flags & 0x01) ? "TRUE" : "FALSE");
        disp::line("%20s : %s", "Don't create", (flags & 0x02) ? "TRUE" : "FALSE");
      }
    } else if (code != 0x06) {
      uint16_t len = r.be16();
      headers = r.ok();
      if (headers) LengthLine("Packet length", len);
    }
  }
  // Fields that were cut short and a packet that ends right after its fields both give the "No
  // Headers" line.
  if (headers && r.remaining() > 0) {
    disp_obx_headers(r);
  } else {
    disp::line("%20s ---", "--- No Headers");
  }

  // Without this, a Who left over from one connect response could pair with the connection id of
  // the next. Slots 1 to 9 are kept, because later packets depend on them.
  obx_disp_map[0] = ObxDispMapEntry{};
  // Keeps the tag names of this packet's profile from being used for a later packet whose
  // connection is unknown.
  obx_disp_cur_service = kServiceNone;
  obx_disp_use_conn_id = 0;
  obx_disp_is_conn_rsp = false;
  BTDISP_UNLOCK_LOG();
}

// Tests: forgets every learned connection (the map lives for the process).
void RPC_DispObxResetMap() {
  // An empty entry has connection id 0, which is what the store loop takes for a free slot.
  for (ObxDispMapEntry& e : obx_disp_map) e = ObxDispMapEntry{};
}
