// The OBEX engine as the object-exchange profiles see it: packet buffers,
// header writers and readers, text conversion and the authentication digest.
// OBEX as in IrOBEX 1.2, used over RFCOMM as in GOEP 1.1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/bt_types.h"

// An OBEX packet is a kernel pool buffer. Its BT_HDR fields mean: event =
// packet kind (0 while being built, else an obx_api_evt 1..12), len = bytes
// of the packet so far, offset = where the packet starts in the data area,
// layer_specific = room left for further headers.
using obx_pkt = BT_HDR;
using obx_handle = uint16_t;

// Events of the profile callbacks, and packet kinds (1..12).
enum obx_api_evt : uint8_t {
  OBX_NULL_EVT = 0,
  OBX_CONNECT_REQ_EVT = 1,
  OBX_DISCONNECT_REQ_EVT = 2,
  OBX_PUT_REQ_EVT = 3,
  OBX_GET_REQ_EVT = 4,
  OBX_SETPATH_REQ_EVT = 5,
  OBX_ABORT_REQ_EVT = 6,
  OBX_CONNECT_RSP_EVT = 7,
  OBX_DISCONNECT_RSP_EVT = 8,
  OBX_PUT_RSP_EVT = 9,
  OBX_GET_RSP_EVT = 10,
  OBX_SETPATH_RSP_EVT = 11,
  OBX_ABORT_RSP_EVT = 12,
  OBX_CLOSE_IND_EVT = 13,
  OBX_TIMEOUT_EVT = 14,
  OBX_PASSWORD_EVT = 15,
};
inline constexpr uint8_t OBX_MAX_PKT_KIND = 12;

// Results of the API calls.
inline constexpr uint8_t OBX_SUCCESS = 0, OBX_BAD_PARAMS = 1, OBX_NO_RESOURCES = 2, OBX_BAD_HANDLE = 3;

// Opcodes (IrOBEX 1.2, 3.3); 0x80 is the final bit.
inline constexpr uint8_t OBX_FINAL = 0x80;
inline constexpr uint8_t OBX_REQ_CONNECT = 0x80, OBX_REQ_DISCONNECT = 0x81, OBX_REQ_PUT = 0x02,
                         OBX_REQ_GET = 0x03, OBX_REQ_SETPATH = 0x85, OBX_REQ_ABORT = 0xFF;

// Response codes without the final bit (IrOBEX 1.2, 3.2.1).
inline constexpr uint8_t OBX_RSP_CONTINUE = 0x10, OBX_RSP_OK = 0x20, OBX_RSP_BAD_REQUEST = 0x40,
                         OBX_RSP_UNAUTHORIZED = 0x41, OBX_RSP_FORBIDDEN = 0x43, OBX_RSP_NOT_FOUND = 0x44,
                         OBX_RSP_SERVICE_UNAVL = 0x53;
// Code the client callback receives when the server failed mutual authentication.
inline constexpr uint8_t OBX_RSP_FAILED_AUTH = 0x08;

// Header ids (IrOBEX 1.2, 2.1); the top two bits give the form.
inline constexpr uint8_t OBX_HI_TYPE_MASK = 0xC0, OBX_HI_TYPE_UNIC = 0x00, OBX_HI_TYPE_ARRAY = 0x40,
                         OBX_HI_TYPE_BYTE = 0x80, OBX_HI_TYPE_INT = 0xC0;
inline constexpr uint8_t OBX_HI_NAME = 0x01, OBX_HI_DESCRIPTION = 0x05, OBX_HI_DEST_NAME = 0x15,
                         OBX_HI_TYPE = 0x42, OBX_HI_TARGET = 0x46, OBX_HI_BODY = 0x48, OBX_HI_BODY_END = 0x49,
                         OBX_HI_WHO = 0x4A, OBX_HI_APP_PARMS = 0x4C, OBX_HI_CHALLENGE = 0x4D,
                         OBX_HI_AUTH_RSP = 0x4E, OBX_HI_LENGTH = 0xC3, OBX_HI_CONN_ID = 0xCB,
                         OBX_HI_PERMISSION = 0xD6;

// Sizes of the packet prefix and header framing.
inline constexpr uint16_t OBX_HDR_OFFSET = 18;      // room kept in front of the headers for the prefix
inline constexpr uint16_t OBX_MIN_MTU = 255;        // IrOBEX 1.2, 3.3.1.4
inline constexpr uint16_t OBX_MAX_MTU = 8080;
inline constexpr uint16_t OBX_LRG_DATA_POOL_SIZE = 8108;
inline constexpr uint16_t OBX_LRG_POOL_THRESHOLD = 1712;  // from here on a packet comes from the large pool
inline constexpr uint16_t OBX_PKT_HEADROOM = 26;          // common header and prefix room added to a packet size

// One item of a triplet header (tag, length, value). When read, p_array
// points into the packet; when written, into the caller's data.
struct obx_triplet {
  uint8_t tag;
  uint8_t len;
  uint8_t* p_array;
};

// The bytes of a packet: the data area from its offset on.
inline uint8_t* obx_pkt_start(obx_pkt* p) { return reinterpret_cast<uint8_t*>(p + 1) + p->offset; }
inline const uint8_t* obx_pkt_start(const obx_pkt* p) {
  return reinterpret_cast<const uint8_t*>(p + 1) + p->offset;
}

// Packets.
uint16_t OBX_HandleToMtu(obx_handle handle);
obx_pkt* OBX_HdrInit(obx_handle handle, uint16_t pkt_size);

// Header writers: each appends at the end of the packet and returns true, or
// returns false and leaves the packet unchanged.
bool OBX_Add1ByteHdr(obx_pkt* p_pkt, uint8_t id, uint8_t data);
bool OBX_Add4ByteHdr(obx_pkt* p_pkt, uint8_t id, uint32_t data);
bool OBX_AddByteStrHdr(obx_pkt* p_pkt, uint8_t id, const uint8_t* p_data, uint16_t len);
bool OBX_AddUnicodeHdr(obx_pkt* p_pkt, uint8_t id, const uint16_t* p_data, uint16_t len);
bool OBX_AddTriplet(obx_pkt* p_pkt, uint8_t id, const obx_triplet* p_triplet, uint8_t num);
uint8_t* OBX_AddByteStrStart(obx_pkt* p_pkt, uint16_t* p_len);
uint8_t* OBX_AddBodyStart(obx_pkt* p_pkt, uint16_t* p_len);
bool OBX_AddBodyEnd(obx_pkt* p_pkt, const uint8_t* p_data, uint16_t len, bool end);
bool OBX_AddTargetHdr(obx_pkt* p_pkt, const uint8_t* p_target, uint16_t len);
bool OBX_AddTypeHdr(obx_pkt* p_pkt, const char* p_type);
bool OBX_AddWhoHdr(obx_pkt* p_pkt, const uint8_t* p_who, uint16_t len);
bool OBX_AddBodyHdr(obx_pkt* p_pkt, const uint8_t* p_body, uint16_t len, bool end);
bool OBX_AddLengthHdr(obx_pkt* p_pkt, uint32_t len);
bool OBX_AddPermissionHdr(obx_pkt* p_pkt, uint8_t user, uint8_t group, uint8_t other);
bool OBX_AddAppParamHdr(obx_pkt* p_pkt, const obx_triplet* p_triplet, uint8_t num);
bool OBX_AddUtf8NameHdr(obx_pkt* p_pkt, const char* p_name);
bool OBX_AddUtf8DescrHdr(obx_pkt* p_pkt, const char* p_descr);
bool OBX_AddUtf8DestNameHdr(obx_pkt* p_pkt, const char* p_dest);

// Header readers, on a received packet of kind 1..12. A header whose length
// field runs past the packet, or a text or byte-sequence header shorter than
// its own 3-byte framing, is malformed: the walk ends before it.
const uint8_t* OBX_CheckHdr(const obx_pkt* p_pkt, uint8_t id);
const uint8_t* OBX_CheckNext(const obx_pkt* p_pkt, const uint8_t* p_start, uint8_t id);
uint16_t OBX_ReadHdrLen(const obx_pkt* p_pkt, uint8_t id);
bool OBX_Read1ByteHdr(const obx_pkt* p_pkt, uint8_t id, uint8_t* p_data);
bool OBX_Read4ByteHdr(const obx_pkt* p_pkt, uint8_t id, uint32_t* p_data);
bool OBX_ReadByteStrHdr(const obx_pkt* p_pkt, uint8_t id, const uint8_t** p_data, uint16_t* p_len,
                        uint8_t next);
bool OBX_ReadUnicodeHdr(const obx_pkt* p_pkt, uint8_t id, uint16_t* p_data, uint16_t* p_len);
bool OBX_ReadTriplet(const obx_pkt* p_pkt, uint8_t id, obx_triplet* p_triplet, uint8_t* p_num);
uint8_t OBX_ReadNumHdrs(const obx_pkt* p_pkt, uint8_t* p_num_body);
bool OBX_ReadTargetHdr(const obx_pkt* p_pkt, const uint8_t** p_target, uint16_t* p_len, uint8_t next);
bool OBX_ReadTypeHdr(const obx_pkt* p_pkt, const uint8_t** p_type, uint16_t* p_len);
bool OBX_ReadWhoHdr(const obx_pkt* p_pkt, const uint8_t** p_who, uint16_t* p_len);
uint8_t OBX_ReadBodyHdr(const obx_pkt* p_pkt, const uint8_t** p_body, uint16_t* p_len, bool* p_end);
bool OBX_ReadLengthHdr(const obx_pkt* p_pkt, uint32_t* p_len);
bool OBX_ReadPermissionHdr(const obx_pkt* p_pkt, uint8_t* p_user, uint8_t* p_group, uint8_t* p_other);
bool OBX_ReadAppParamHdr(const obx_pkt* p_pkt, uint8_t* p_tag, const uint8_t** p_app_param, uint8_t* p_len,
                         uint8_t next);
bool OBX_ReadUtf8NameHdr(const obx_pkt* p_pkt, char* p_name, uint16_t size);
bool OBX_ReadUtf8DescrHdr(const obx_pkt* p_pkt, char* p_descr, uint16_t size);
bool OBX_ReadUtf8DestNameHdr(const obx_pkt* p_pkt, char* p_dest, uint16_t size);

// Text conversion: UTF-8 (RFC 3629) and UTF-16 with surrogate pairs, both
// into fixed capacities, and plain Latin-1 widening and narrowing.
uint16_t utfc_8_to_16(uint16_t* p_ucs2, uint16_t ucs2_len, const uint8_t* p_utf8);
uint16_t utfc_16_to_8(uint8_t* p_utf8, uint16_t utf8_len, const uint16_t* p_ucs2, uint16_t ucs2_len);
uint16_t OBX_CharToWchar(uint16_t* w_str, const char* a_str, uint16_t w_size);
void OBX_WcharToChar(char* a_str, const uint16_t* w_str, uint16_t a_size);

// Authentication digest: MD5 (RFC 1321) of the 16 nonce bytes, ':' and the
// password (IrOBEX 1.2, 3.5.2).
inline constexpr uint8_t OBX_NONCE_SIZE = 16, OBX_DIGEST_SIZE = 16;
void OBX_MD5(uint8_t digest[OBX_DIGEST_SIZE], const uint8_t nonce[OBX_NONCE_SIZE], const uint8_t* p_password,
             uint8_t password_len);
bool OBX_VerifyResponse(const uint8_t nonce[OBX_NONCE_SIZE], const uint8_t* p_password, uint8_t password_len,
                        const uint8_t digest[OBX_DIGEST_SIZE]);

// MD5 (RFC 1321), usable incrementally.
struct obx_md5_ctx {
  uint32_t state[4];
  uint64_t count;  // bytes taken so far
  uint8_t buffer[64];
};
void obx_md5_init(obx_md5_ctx* ctx);
void obx_md5_update(obx_md5_ctx* ctx, const uint8_t* p_data, size_t len);
void obx_md5_final(uint8_t digest[16], obx_md5_ctx* ctx);

// Event parameter block handed to every callback; every variant starts with
// a reserved byte that is always 0.
union obx_evt_param {
  struct {
    uint8_t reserved;
    BD_ADDR peer_addr;
    uint16_t mtu;
    obx_handle handle;
  } conn;
  struct {
    uint8_t reserved;
    uint8_t final;
    uint8_t type;  // 0 normal, 1 delete, 2 create empty
  } put;
  struct {
    uint8_t reserved;
    uint8_t final;
  } get;
  struct {
    uint8_t reserved;
    uint8_t flags;
  } sp;
  struct {
    uint8_t reserved;
    uint8_t final;
  } discon, abort;
};
inline constexpr uint8_t OBX_PT_PUT = 0, OBX_PT_DELETE = 1, OBX_PT_CREATE = 2;

using obx_sr_cback = void(obx_handle shandle, obx_api_evt event, obx_evt_param param, obx_pkt* p_pkt);
using obx_cl_cback = void(obx_handle handle, obx_api_evt event, uint8_t rsp_code, obx_evt_param param,
                          obx_pkt* p_pkt);

inline constexpr uint8_t OBX_MAX_TARGET_LEN = 16;
inline constexpr uint16_t OBX_ANY_TARGET = 255;
struct obx_target {
  uint16_t len;  // 0 none, 255 any target (in the start record: 0 means any)
  uint8_t target[OBX_MAX_TARGET_LEN];
};

inline constexpr uint8_t OBX_MAX_REALM_LEN = 30;
inline constexpr uint8_t OBX_MAX_SR_SESSION = 4;

struct obx_sr_start_rec {
  const obx_target* p_target;
  obx_sr_cback* p_cback;
  uint16_t mtu;
  uint8_t scn;
  uint8_t authenticate;
  uint8_t auth_option;
  uint8_t realm_charset;
  const uint8_t* p_realm;
  uint8_t realm_len;
  uint8_t max_sessions;
  uint8_t get_option;
};

void OBX_Init();
uint8_t OBX_SetTraceLevel(uint8_t new_level);
uint16_t OBX_GetPeerAddr(obx_handle handle, BD_ADDR bd_addr);

// Server.
uint8_t OBX_StartServer(const obx_sr_start_rec* p_start, obx_handle* p_handle);
uint8_t OBX_StopServer(obx_handle handle);
uint8_t OBX_ConnectRsp(obx_handle shandle, uint8_t rsp_code, obx_pkt* p_pkt);
uint8_t OBX_DisconnectRsp(obx_handle shandle, uint8_t rsp_code, obx_pkt* p_pkt);
uint8_t OBX_PutRsp(obx_handle shandle, uint8_t rsp_code, obx_pkt* p_pkt);
uint8_t OBX_GetRsp(obx_handle shandle, uint8_t rsp_code, obx_pkt* p_pkt);
uint8_t OBX_SetPathRsp(obx_handle shandle, uint8_t rsp_code, obx_pkt* p_pkt);
uint8_t OBX_AbortRsp(obx_handle shandle, uint8_t rsp_code, obx_pkt* p_pkt);
uint8_t OBX_Password(obx_handle shandle, const uint8_t* p_password, uint8_t password_len, const uint8_t* p_userid,
                     uint8_t userid_len);

// Client.
uint8_t OBX_ConnectReq(const BD_ADDR bd_addr, uint8_t scn, uint16_t mtu, obx_cl_cback* p_cback,
                       obx_handle* p_handle, obx_pkt* p_pkt);
// Two-step connection: a client block bound to a channel, then the port and
// the CONNECT; and the port handle of a connected client.
uint8_t OBX_AllocSession(const void* p_opt, uint8_t scn, const uint16_t* p_psm, obx_cl_cback* p_cback,
                         obx_handle* p_handle);
uint8_t OBX_CreateSession(const BD_ADDR bd_addr, uint16_t mtu, const void* p_opt, uint32_t unused,
                          obx_handle handle, obx_pkt* p_pkt);
uint8_t OBX_GetPortHandle(obx_handle handle, uint16_t* p_port_handle);
uint8_t OBX_DisconnectReq(obx_handle handle, obx_pkt* p_pkt);
uint8_t OBX_PutReq(obx_handle handle, bool final, obx_pkt* p_pkt);
uint8_t OBX_GetReq(obx_handle handle, bool final, obx_pkt* p_pkt);
uint8_t OBX_SetPathReq(obx_handle handle, uint8_t flags, obx_pkt* p_pkt);
uint8_t OBX_AbortReq(obx_handle handle, obx_pkt* p_pkt);
uint8_t OBX_AuthResponse(obx_handle handle, const uint8_t* p_password, uint8_t password_len,
                         const uint8_t* p_userid, uint8_t userid_len, bool authenticate);

// Authentication header readers.
bool OBX_ReadChallenge(const obx_pkt* p_pkt, uint8_t* p_charset, const uint8_t** p_realm, uint8_t* p_len,
                       uint8_t* p_option);
bool OBX_ReadAuthParams(const obx_pkt* p_pkt, const uint8_t** p_userid, uint8_t* p_len, bool* is_challenged,
                        uint8_t* p_option);
