// GOEP helpers: SDP records of OBEX services (GOEP 1.1, 6.1), message posting
// to the stack task and the file-system reply messages.
#include "stack/goep/goep_api.h"

#include <cstring>

#include "kernel/gki.h"
#include "stack/btm/btm_sec.h"
#include "stack/goep/goep_trace.h"
#include "stack/sdp/sdp_api.h"

namespace {
constexpr uint16_t kUuidObex = 0x0008;
constexpr uint16_t kAttrGoepL2capPsm = 0x0200;
constexpr uint16_t kRfcommPsm = 0x0003;
constexpr size_t kGoepSecNameMax = 21;

// Adds the mandatory attributes after the protocol list; false when one failed.
bool add_common(uint32_t h, const char* p_name, uint8_t num_srvc_class, const uint16_t* p_service_class,
                uint16_t profile_id, uint16_t version, bool proto_ok) {
  // The call stands left of the &&, so the class list is added even when the protocol list has
  // already failed.
  bool ok = SDP_AddServiceClassIdList(h, num_srvc_class, p_service_class) && proto_ok;
  if (p_name && p_name[0]) {
    // The length counts the terminating zero, so "OBEX" is stored as 5 bytes. The name and the
    // profile list below do not affect the result; only the class, protocol and browse lists
    // decide it.
    SDP_AddAttribute(h, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(std::strlen(p_name) + 1),
                     reinterpret_cast<const uint8_t*>(p_name));
  }
  // Version 0 means the service has no profile descriptor list.
  if (version) SDP_AddProfileDescriptorList(h, profile_id, version);
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  ok = SDP_AddUuidSequence(h, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse) && ok;
  return ok;
}

// Takes a kernel buffer sized for Msg and clears it whole, so header fields and padding that the
// caller does not set are zero. The caller owns the buffer until it passes it to GOEP_SendMsg.
template <typename Msg>
Msg* new_reply(uint16_t event) {
  auto* p = static_cast<Msg*>(GKI_getbuf(sizeof(Msg)));
  if (!p) return nullptr;  // no buffer: the reply is not sent
  std::memset(p, 0, sizeof *p);
  p->hdr.event = event;
  return p;
}
}  // namespace

// Puts the level back to 2, whatever GOEP_SetTraceLevel chose before.
void GOEP_Init() {
  goep_trace_level = 2;
  GOEP_TRACE_DEBUG("GOEP_Init");
}

// Returns string literals, which the caller must not free; a status above 3 gives the fallback
// text.
const char* GOEP_ErrorName(uint8_t status) {
  switch (status) {
    case GOEP_SUCCESS: return "GOEP_SUCCESS (0x00)";
    case GOEP_ERROR: return "GOEP_ERROR (0x01)";
    case GOEP_RESOURCES: return "GOEP_RESOURCES (0x02)";
    case GOEP_INVALID_PARAM: return "GOEP_INVALID_PARAM (0x03)";
    default: return "UNKNOWN GOEP ERROR";
  }
}

// Builds the record of a service reached over RFCOMM: create, protocol list, then the shared
// attributes. It is all or nothing, as a failed mandatory attribute deletes the record. The handle
// is meaningful only on GOEP_SUCCESS.
goep_status GOEP_Register(const char* p_name, uint32_t* p_sdp_handle, uint8_t scn, uint8_t num_srvc_class,
                          const uint16_t* p_service_class, uint16_t profile_id, uint16_t version) {
  if (!p_sdp_handle || scn == 0) return GOEP_INVALID_PARAM;
  const uint32_t h = SDP_CreateRecord();
  *p_sdp_handle = h;
  GOEP_TRACE_API("GOEP:  Register with SDP:  scn %d, record:0x%08x", scn, h);
  if (h == 0) return GOEP_RESOURCES;
  // Zeroed elements have no parameters, which is right for L2CAP and OBEX. The order runs from the
  // lowest protocol up, and only RFCOMM carries one, its channel number.
  sdp_protocol_elem proto[3] = {};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  proto[1].num_params = 1;
  proto[1].params[0] = scn;
  proto[2].protocol_uuid = kUuidObex;
  const bool proto_ok = SDP_AddProtocolList(h, 3, proto);
  if (!add_common(h, p_name, num_srvc_class, p_service_class, profile_id, version, proto_ok)) {
    SDP_DeleteRecord(h);
    GOEP_TRACE_DEBUG("GOEP_Register status: %d", GOEP_ERROR);
    return GOEP_ERROR;
  }
  GOEP_TRACE_EVENT("GOEP:  Register with SDP returns handle 0x%08x", h);
  return GOEP_SUCCESS;
}

// Builds the record of a service reached directly over L2CAP. The mask enforces the L2CAP rule for
// PSMs, low byte odd and lowest bit of the high byte clear: 0x1001 passes, 0x1002 and 0x1101 are
// refused.
goep_status GOEP_Register2(const char* p_name, uint32_t* p_sdp_handle, uint16_t psm, uint8_t num_srvc_class,
                           const uint16_t* p_service_class, uint16_t profile_id, uint16_t version) {
  if (!p_sdp_handle || (psm & 0x101) != 1) return GOEP_INVALID_PARAM;
  const uint32_t h = SDP_CreateRecord();
  *p_sdp_handle = h;
  GOEP_TRACE_API("GOEP:  Register with SDP(2):  psm 0x%x, record:0x%08x", psm, h);
  if (h == 0) return GOEP_RESOURCES;
  sdp_protocol_elem proto[2] = {};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[1].protocol_uuid = kUuidObex;
  bool proto_ok = SDP_AddProtocolList(h, 2, proto);
  // SDP integers are big-endian, so PSM 0x1005 becomes 0x10, 0x05. It goes into an attribute of
  // its own and not into the L2CAP element of the protocol list.
  const uint8_t psm_be[2] = {static_cast<uint8_t>(psm >> 8), static_cast<uint8_t>(psm)};
  proto_ok = SDP_AddAttribute(h, kAttrGoepL2capPsm, UINT_DESC_TYPE, 2, psm_be) && proto_ok;
  if (!add_common(h, p_name, num_srvc_class, p_service_class, profile_id, version, proto_ok)) {
    SDP_DeleteRecord(h);
    return GOEP_ERROR;
  }
  return GOEP_SUCCESS;
}

// Adds the RFCOMM route to an existing record as an additional protocol list, for instance to one
// made by GOEP_Register2, which lists no RFCOMM. A failure leaves the record in place.
goep_status GOEP_AddProtoLists(uint32_t sdp_handle, uint8_t scn) {
  if (sdp_handle == 0 || scn == 0) return GOEP_INVALID_PARAM;
  sdp_proto_list_elem list{};
  list.num_elems = 3;
  list.list_elem[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  list.list_elem[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  list.list_elem[1].num_params = 1;
  list.list_elem[1].params[0] = scn;
  list.list_elem[2].protocol_uuid = kUuidObex;
  const goep_status st = SDP_AddAdditionProtoLists(sdp_handle, 1, &list) ? GOEP_SUCCESS : GOEP_ERROR;
  GOEP_TRACE_DEBUG("GOEP_AddProtoLists status: %s", GOEP_ErrorName(st));
  return st;
}

bool GOEP_SetSecurityLevel(bool is_originator, const char* p_name, uint8_t service_id, uint8_t sec_level,
                           uint8_t scn) {
  // The trace and the copy below both read the name, so null becomes an empty string.
  if (!p_name) p_name = "";
  GOEP_TRACE_EVENT("GOEP:  Set Security Mode;  name '%s'; service %d; level 0x%02x;  scn %d", p_name, service_id,
                   sec_level, scn);
  // The device manager keeps service names of at most 21 characters.
  char name[kGoepSecNameMax + 1] = {};
  // At most 21 of the 22 zeroed bytes are written, so the last one ends the string even when a
  // longer name is cut.
  std::strncpy(name, p_name, kGoepSecNameMax);
  const bool ok = BTM_SetSecurityLevel(is_originator ? TRUE : FALSE, name, service_id, sec_level,
                                       kRfcommPsm, BTM_SEC_PROTO_RFCOMM, scn) != FALSE;
  if (!ok) GOEP_TRACE_ERROR("GOEP:  Security Registration failed for %s", name);
  return ok;
}

// Posts to mailbox 0 of the stack task; null is ignored. After the post the buffer belongs to the
// receiver, so the sender must not touch it.
void GOEP_SendMsg(void* p_msg) {
  if (p_msg) GKI_send_msg(BTU_TASK, 0, p_msg);
}

// Clears the caller's pointer after the free, which makes a second call with the same variable
// harmless.
void GOEP_FreeBuf(void** pp_buf) {
  if (pp_buf && *pp_buf) {
    GKI_freebuf(*pp_buf);
    *pp_buf = nullptr;
  }
}

// The fields are filled before the post because the stack task may read the message at once. The
// function returns nothing, so a caller cannot tell that a reply was dropped for want of a buffer.
void GOEP_OpenRsp(uint32_t fd, uint16_t status, uint32_t file_size, uint16_t event) {
  if (auto* p = new_reply<goep_open_rsp_msg>(event)) {
    p->fd = fd;
    p->status = status;
    p->file_size = file_size;
    GOEP_SendMsg(p);
  }
}

void GOEP_ReadRsp(uint32_t fd, uint16_t status, uint16_t num_read, uint16_t event) {
  if (auto* p = new_reply<goep_read_rsp_msg>(event)) {
    p->fd = fd;
    p->status = status;
    p->num_read = num_read;
    GOEP_SendMsg(p);
  }
}

void GOEP_WriteRsp(uint32_t fd, uint16_t status, uint16_t event) {
  if (auto* p = new_reply<goep_write_rsp_msg>(event)) {
    p->fd = fd;
    p->status = status;
    GOEP_SendMsg(p);
  }
}

void GOEP_DirentryRsp(uint16_t status, uint16_t event) {
  if (auto* p = new_reply<goep_dirent_rsp_msg>(event)) {
    p->status = status;
    GOEP_SendMsg(p);
  }
}
