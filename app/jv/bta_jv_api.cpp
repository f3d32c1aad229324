// Bluetooth-socket API. Requests copy their arguments into a message for the
// stack task; the direct queries read the device manager's tables under the
// kernel mutex and copy out.
#include <cstring>

#include "app/jv/bta_jv_int.h"
#include "main/trace.h"
#include "stack/btm/btm_dev.h"
#include "stack/btm/btm_inq.h"
#include "stack/btm/btm_sec.h"
#include "stack/l2cap/l2c_api.h"
#include "stack/rfcomm/port_api.h"

namespace {

// Allocates a message of type T and sets its event. T must begin with a BT_HDR, because the event
// is written through a cast of the buffer's start. Null means no buffer was free; callers either
// return at once or pass the null on to Post.
template <typename T>
T* NewMsg(uint16_t event) {
  auto* p = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (p == nullptr) return nullptr;
  // Zeroing matters because several requests share a message type and fill only part of it: a
  // delete-attribute request, for example, leaves the value pointer null and its size 0.
  std::memset(static_cast<void*>(p), 0, sizeof(T));
  reinterpret_cast<BT_HDR*>(p)->event = event;
  return p;
}

// Turns a null message into a failure, so a request can fill its fields under a null test and end
// with one Post. On success the buffer belongs to the message system and must not be touched
// again. Since nothing here frees a message, arguments have to be checked before NewMsg is called.
tBTA_JV_STATUS Post(void* p) {
  if (p == nullptr) return BTA_JV_FAILURE;
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}

tBTA_JV_STATUS PostHdr(uint16_t event) { return Post(NewMsg<BT_HDR>(event)); }

// Runs f with the kernel mutex held and returns its result by value. The result is built before
// the guard's destructor releases the mutex, so f can copy out of a shared table, but a pointer it
// returned would outlive the protection.
template <typename F>
auto Locked(F f) {
  struct Guard {
    Guard() { GKI_disable(); }
    ~Guard() { GKI_enable(); }
  } g;
  return f();
}

// Reads the security flags of a peer in one locked step. When the lookup fails the result is 0, so
// the bit tests built on it all answer false.
uint8_t SecFlags(const BD_ADDR bd_addr) {
  uint8_t flags = 0;
  return Locked([&] { return BTM_GetSecurityFlags(bd_addr, &flags) ? flags : uint8_t{0}; });
}

// A valid L2CAP socket handle: 0..7 with a callback.
bool L2cValid(uint32_t handle) {
  // The range test comes first and short-circuits, so a handle of 8 or more never indexes the
  // table. The answer holds only for the moment of the check: the mutex is released before the
  // caller acts on it.
  return handle < BTA_JV_MAX_L2C_CONN && Locked([&] { return bta_jv_cb.l2c_cb[handle].p_cback != nullptr; });
}

// The null output arguments make this a pure existence test; callers that need the port pass a
// place for it and do their work inside the same lock.
bool RfcValid(uint32_t handle) {
  return Locked([&] { return bta_jv_rfc_lookup(handle, nullptr, nullptr); });
}

}  // namespace

// ---------------------------------------------------------------- core

tBTA_JV_STATUS BTA_JvEnable(tBTA_JV_DM_CBACK p_cback) {
  APPL_TRACE_API("BTA_JvEnable");
  // Refusing a second enable also protects a running module, since the code below wipes the whole
  // control block.
  if (p_cback == nullptr || bta_sys_is_register(BTA_ID_JV)) {
    APPL_TRACE_ERROR("JVenable fails");
    return BTA_JV_FAILURE;
  }
  // The message is obtained before any state changes, so running out of buffers leaves the control
  // block and the registration as they were.
  auto* p = NewMsg<tBTA_JV_API_ENABLE>(BTA_JV_API_ENABLE_EVT);
  if (p == nullptr) return BTA_JV_FAILURE;
  Locked([] {
    std::memset(static_cast<void*>(&bta_jv_cb), 0, sizeof(bta_jv_cb));
    // Zero does not mark a free power-management entry: the clear handle is 255, so each entry is
    // set explicitly after the wipe.
    for (tBTA_JV_PM_CB& pm : bta_jv_cb.pm_cb) {
      pm.handle = BTA_JV_PM_HANDLE_CLEAR;
      pm.state = BTA_JV_PM_STATE_NONE;
    }
    return 0;
  });
  // Registration precedes the send so that the module is already known when the stack task takes
  // the message.
  bta_sys_register(BTA_ID_JV, &bta_jv_reg);
  p->p_cback = p_cback;
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}

void BTA_JvDisable() {
  APPL_TRACE_API("BTA_JvDisable");
  bta_sys_deregister(BTA_ID_JV);
  PostHdr(BTA_JV_API_DISABLE_EVT);
}

BOOLEAN BTA_JvIsEnable() { return bta_sys_is_register(BTA_ID_JV); }

tBTA_JV_STATUS BTA_JvSetDiscoverability(uint16_t disc_mode) {
  APPL_TRACE_API("BTA_JvSetDiscoverability");
  auto* p = NewMsg<tBTA_JV_API_SET_DISCOVERABILITY>(BTA_JV_API_SET_DISCOVERABILITY_EVT);
  if (p) p->disc_mode = disc_mode;
  return Post(p);
}

tBTA_JV_STATUS BTA_JvGetLocalDeviceAddr() {
  APPL_TRACE_API("BTA_JvGetLocalDeviceAddr");
  return PostHdr(BTA_JV_API_GET_LOCAL_DEVICE_ADDR_EVT);
}

tBTA_JV_STATUS BTA_JvGetLocalDeviceName() {
  APPL_TRACE_API("BTA_JvGetLocalDeviceName");
  return PostHdr(BTA_JV_API_GET_LOCAL_DEVICE_NAME_EVT);
}

tBTA_JV_STATUS BTA_JvGetRemoteDeviceName(const BD_ADDR bd_addr) {
  APPL_TRACE_API("BTA_JvGetRemoteDeviceName");
  // The address is copied into the message, so the caller's array is needed only until this
  // returns.
  auto* p = NewMsg<tBTA_JV_API_ADDR>(BTA_JV_API_GET_REMOTE_DEVICE_NAME_EVT);
  if (p) bdcpy(p->bd_addr, bd_addr);
  return Post(p);
}

tBTA_JV_STATUS BTA_JvSetServiceClass(uint32_t service) {
  APPL_TRACE_API("BTA_JvSetServiceClass");
  auto* p = NewMsg<tBTA_JV_API_SET_SERVICE_CLASS>(BTA_JV_API_SET_SERVICE_CLASS_EVT);
  if (p) p->service = service;
  return Post(p);
}

tBTA_JV_STATUS BTA_JvSetEncryption(const BD_ADDR bd_addr) {
  APPL_TRACE_API("BTA_JvSetEncryption");
  auto* p = NewMsg<tBTA_JV_API_ADDR>(BTA_JV_API_SET_ENCRYPTION_EVT);
  if (p) bdcpy(p->bd_addr, bd_addr);
  return Post(p);
}

// Success means only that the request was posted; the channel number arrives later through the
// module callback. BTA_JvGetPSM differs in that it returns its value directly.
tBTA_JV_STATUS BTA_JvGetSCN() {
  APPL_TRACE_API("BTA_JvGetSCN");
  return PostHdr(BTA_JV_API_GET_SCN_EVT);
}

tBTA_JV_STATUS BTA_JvFreeSCN(uint8_t scn) {
  APPL_TRACE_API("BTA_JvFreeSCN");
  auto* p = NewMsg<tBTA_JV_API_FREE_SCN>(BTA_JV_API_FREE_SCN_EVT);
  if (p) p->scn = scn;
  return Post(p);
}

uint16_t BTA_JvGetPSM() {
  APPL_TRACE_API("BTA_JvGetPSM");
  return Locked([] { return L2CA_AllocatePSM(); });
}

uint8_t BTA_JvGetSecurityMode() {
  APPL_TRACE_API("BTA_JvGetSecurityMode");
  return Locked([] { return BTM_GetSecurityMode(); });
}

BOOLEAN BTA_JvIsEncrypted(const BD_ADDR bd_addr) {
  APPL_TRACE_API("BTA_JvIsEncrypted");
  // Tests one bit and reduces it to 0 or 1. With flags 0x06, this and BTA_JvIsAuthenticated (0x02)
  // answer true, while BTA_JvIsAuthorized (0x01) answers false.
  return (SecFlags(bd_addr) & 0x04) != 0;
}
BOOLEAN BTA_JvIsAuthorized(const BD_ADDR bd_addr) {
  APPL_TRACE_API("BTA_JvIsAuthorized");
  return (SecFlags(bd_addr) & 0x01) != 0;
}
BOOLEAN BTA_JvIsTrusted(const BD_ADDR bd_addr) {
  APPL_TRACE_API("BTA_JvIsTrusted");
  return (SecFlags(bd_addr) & 0x12) != 0;
}
BOOLEAN BTA_JvIsAuthenticated(const BD_ADDR bd_addr) {
  APPL_TRACE_API("BTA_JvIsAuthenticated");
  return (SecFlags(bd_addr) & 0x02) != 0;
}

uint32_t BTA_JvGetDeviceClass() {
  APPL_TRACE_API("BTA_JvGetDeviceClass");
  return Locked([] {
    const uint8_t* c = BTM_ReadDeviceClass();
    // Packs the three bytes with the first one highest: 0x5A, 0x02, 0x0C gives 0x5A020C. A missing
    // class reads as 0.
    return c ? static_cast<uint32_t>(c[0] << 16 | c[1] << 8 | c[2]) : 0u;
  });
}

uint16_t BTA_JvGetDiscoverability() {
  APPL_TRACE_API("BTA_JvGetDiscoverability");
  return Locked([] { return BTM_ReadDiscoverability(nullptr, nullptr); });
}

int32_t BTA_JvGetPreknownDevice(uint8_t* p_bd_addr, uint32_t index) {
  APPL_TRACE_API("BTA_JvGetPreknownDevice");
  constexpr uint32_t kMaxResults = 40;
  // The mutex covers one call only. Results may change between a call that counts and later calls
  // that fetch by index, so a fetch can return -1 even for an index below the count.
  return Locked([&]() -> int32_t {
    tBTM_INQ_INFO* p = BTM_InqFirstResult();
    if (p == nullptr) return -1;
    // Count mode ignores index. With three results it returns 3; fetching index 2 then copies the
    // third address and returns 0, and index 3 runs off the list and returns -1.
    if (p_bd_addr == nullptr) {
      int32_t count = 0;
      for (; p != nullptr && count < static_cast<int32_t>(kMaxResults); p = BTM_InqNextResult(p)) ++count;
      return count;
    }
    // Matches the cap on the count, so an index of 40 is refused even if the list is longer.
    if (index >= kMaxResults) return -1;
    for (uint32_t i = 0; p != nullptr; p = BTM_InqNextResult(p), ++i) {
      if (i == index) {
        bdcpy(p_bd_addr, p->results.remote_bd_addr);
        return 0;
      }
    }
    return -1;
  });
}

// ---------------------------------------------------------------- SDP

tBTA_JV_STATUS BTA_JvStartDiscovery(const BD_ADDR bd_addr, uint16_t num_uuid, const bt_uuid_rec* p_uuid_list,
                                    uint16_t num_attr, const uint16_t* p_attr_list) {
  APPL_TRACE_API("BTA_JvStartDiscovery");
  // The discovery database takes no more than these; the message has room
  // for no more.
  if (num_uuid > BTA_JV_MAX_UUIDS || num_attr > BTA_JV_MAX_ATTRS || (num_uuid && !p_uuid_list) ||
      (num_attr && !p_attr_list)) {
    // Reached with 4 UUIDs or 13 attributes, and also when a count is not zero but its list is
    // null. A zero count with a null list is accepted.
    APPL_TRACE_ERROR("BTA_JvStartDiscovery: %u UUIDs, %u attributes refused", num_uuid, num_attr);
    return BTA_JV_FAILURE;
  }
  auto* p = NewMsg<tBTA_JV_API_START_DISCOVERY>(BTA_JV_API_START_DISCOVERY_EVT);
  if (p == nullptr) return BTA_JV_FAILURE;
  bdcpy(p->bd_addr, bd_addr);
  p->num_uuid = num_uuid;
  // The entries are copied by value, so both lists may be released once this returns.
  for (uint16_t i = 0; i < num_uuid; ++i) p->uuid_list[i] = p_uuid_list[i];
  p->num_attr = num_attr;
  for (uint16_t i = 0; i < num_attr; ++i) p->attr_list[i] = p_attr_list[i];
  return Post(p);
}

tBTA_JV_STATUS BTA_JvCancelDiscovery() {
  APPL_TRACE_API("BTA_JvCancelDiscovery");
  return PostHdr(BTA_JV_API_CANCEL_DISCOVERY_EVT);
}

tBTA_JV_STATUS BTA_JvGetServicesLength(BOOLEAN inc_hdr, uint16_t* p_services_len, uint16_t num_len) {
  APPL_TRACE_API("BTA_JvGetServicesLength");
  auto* p = NewMsg<tBTA_JV_API_GET_SERVICES_LENGTH>(BTA_JV_API_GET_SERVICES_LENGTH_EVT);
  if (p) {
    p->inc_hdr = inc_hdr ? 1 : 0;
    // Only the pointer travels in the message. The stack task stores the lengths there later, so
    // the array must stay valid until the answer event.
    p->p_services_len = p_services_len;
    // A null array forces the room to 0, so the message never claims space that has no buffer
    // behind it.
    p->num_len = p_services_len ? num_len : 0;
  }
  return Post(p);
}

tBTA_JV_STATUS BTA_JvServiceSelect(uint16_t uuid) {
  APPL_TRACE_API("BTA_JvServiceSelect");
  auto* p = NewMsg<tBTA_JV_API_SERVICE_SELECT>(BTA_JV_API_SERVICE_SELECT_EVT);
  if (p) p->uuid = uuid;
  return Post(p);
}

tBTA_JV_STATUS BTA_JvCreateRecord(const uint16_t* p_ids, uint8_t* const* p_values, const int32_t* p_value_sizes,
                                  int32_t array_len) {
  APPL_TRACE_API("BTA_JvCreateRecord");
  auto* p = NewMsg<tBTA_JV_API_CREATE_RECORD>(BTA_JV_API_CREATE_RECORD_EVT);
  if (p) {
    // The three arrays are passed by pointer, not copied. They, and the values they point to, must
    // stay valid until the stack task has handled the request.
    p->p_ids = p_ids;
    p->p_values = p_values;
    p->p_value_sizes = p_value_sizes;
    p->array_len = array_len;
  }
  return Post(p);
}

tBTA_JV_STATUS BTA_JvUpdateRecord(uint32_t handle, const uint16_t* p_ids, uint8_t* const* p_values,
                                  const int32_t* p_value_sizes, int32_t array_len) {
  APPL_TRACE_API("BTA_JvUpdateRecord");
  // Shares the create message; the event tells the two apart, and the handle, left 0 by a create,
  // names the record to change.
  auto* p = NewMsg<tBTA_JV_API_CREATE_RECORD>(BTA_JV_API_UPDATE_RECORD_EVT);
  if (p) {
    p->handle = handle;
    p->p_ids = p_ids;
    p->p_values = p_values;
    p->p_value_sizes = p_value_sizes;
    p->array_len = array_len;
  }
  return Post(p);
}

tBTA_JV_STATUS BTA_JvAddAttribute(uint32_t handle, uint16_t attr_id, uint8_t* p_value, int32_t value_size) {
  APPL_TRACE_API("BTA_JvAddAttribute");
  auto* p = NewMsg<tBTA_JV_API_ADD_ATTRIBUTE>(BTA_JV_API_ADD_ATTRIBUTE_EVT);
  if (p) {
    p->handle = handle;
    p->attr_id = attr_id;
    // The value is passed by pointer and must outlive this call, until the stack task has handled
    // the message.
    p->p_value = p_value;
    p->value_size = value_size;
  }
  return Post(p);
}

tBTA_JV_STATUS BTA_JvDeleteAttribute(uint32_t handle, uint16_t attr_id) {
  APPL_TRACE_API("BTA_JvDeleteAttribute");
  auto* p = NewMsg<tBTA_JV_API_ADD_ATTRIBUTE>(BTA_JV_API_DELETE_ATTRIBUTE_EVT);
  if (p) {
    p->handle = handle;
    p->attr_id = attr_id;
  }
  return Post(p);
}

tBTA_JV_STATUS BTA_JvDeleteRecord(uint32_t handle) {
  APPL_TRACE_API("BTA_JvDeleteRecord");
  auto* p = NewMsg<tBTA_JV_API_ADD_ATTRIBUTE>(BTA_JV_API_DELETE_RECORD_EVT);
  if (p) p->handle = handle;
  return Post(p);
}

int32_t BTA_JvReadRecord(uint32_t handle, uint8_t* p_data, int32_t* p_data_len) {
  APPL_TRACE_API("BTA_JvReadRecord");
  return Locked([&]() -> int32_t {
    // Translates the module's record id into the SDP database's handle, where 0 means there is no
    // such record. Lookup and read share one lock, so the record cannot change between them.
    const uint32_t sdp = bta_jv_get_sdp_handle(handle);
    return sdp ? SDP_ReadRecord(sdp, p_data, p_data_len) : -1;
  });
}

// ---------------------------------------------------------------- L2CAP

tBTA_JV_STATUS BTA_JvL2capConnect(tBTA_SEC sec_mask, uint32_t role, uint16_t remote_psm, uint16_t rx_mtu,
                                  const BD_ADDR peer_bd_addr, tBTA_JV_L2CAP_CBACK p_cback) {
  APPL_TRACE_API("BTA_JvL2capConnect");
  // The callback is the only way the outcome reaches the caller, and L2cValid treats a slot
  // without one as unused.
  if (p_cback == nullptr) return BTA_JV_FAILURE;
  auto* p = NewMsg<tBTA_JV_API_L2CAP_CONNECT>(BTA_JV_API_L2CAP_CONNECT_EVT);
  if (p) {
    p->sec_mask = sec_mask;
    p->role = role;
    p->remote_psm = remote_psm;
    p->rx_mtu = rx_mtu;
    bdcpy(p->peer_bd_addr, peer_bd_addr);
    p->p_cback = p_cback;
  }
  return Post(p);
}

tBTA_JV_STATUS BTA_JvL2capClose(uint32_t handle) {
  APPL_TRACE_API("BTA_JvL2capClose");
  if (!L2cValid(handle)) return BTA_JV_FAILURE;
  auto* p = NewMsg<tBTA_JV_API_L2CAP_CLOSE>(BTA_JV_API_L2CAP_CLOSE_EVT);
  // The narrowing loses nothing, because L2cValid has just limited the handle to 0..7.
  if (p) p->handle = static_cast<uint16_t>(handle);
  return Post(p);
}

tBTA_JV_STATUS BTA_JvL2capStartServer(tBTA_SEC sec_mask, uint32_t role, uint16_t local_psm, uint16_t rx_mtu,
                                      tBTA_JV_L2CAP_CBACK p_cback) {
  APPL_TRACE_API("BTA_JvL2capStartServer");
  if (p_cback == nullptr) return BTA_JV_FAILURE;
  auto* p = NewMsg<tBTA_JV_API_L2CAP_SERVER>(BTA_JV_API_L2CAP_START_SERVER_EVT);
  if (p) {
    p->sec_mask = sec_mask;
    p->role = role;
    p->local_psm = local_psm;
    p->rx_mtu = rx_mtu;
    p->p_cback = p_cback;
  }
  return Post(p);
}

// A server is stopped by its PSM rather than by a handle, so there is no slot to check here.
tBTA_JV_STATUS BTA_JvL2capStopServer(uint16_t local_psm) {
  APPL_TRACE_API("BTA_JvL2capStopServer");
  auto* p = NewMsg<tBTA_JV_API_L2CAP_SERVER>(BTA_JV_API_L2CAP_STOP_SERVER_EVT);
  if (p) p->local_psm = local_psm;
  return Post(p);
}

namespace {
// Shared by read, receive and write. Only the data pointer is queued, so the buffer must stay
// valid and untouched until the socket's callback reports the request; req_id lets the caller
// match that answer to it.
tBTA_JV_STATUS L2capPostRw(uint16_t event, uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len,
                           uint8_t receive) {
  if (!L2cValid(handle)) return BTA_JV_FAILURE;
  auto* p = NewMsg<tBTA_JV_API_L2CAP_RW>(event);
  if (p) {
    p->handle = static_cast<uint16_t>(handle);
    p->req_id = req_id;
    p->p_data = p_data;
    p->len = len;
    p->receive = receive;
  }
  return Post(p);
}
}  // namespace

// The socket's queue belongs to the stack task: the read is posted there and
// answered by event 22 with the caller's buffer.
tBTA_JV_STATUS BTA_JvL2capRead(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len) {
  APPL_TRACE_API("BTA_JvL2capRead");
  return L2capPostRw(BTA_JV_API_L2CAP_READ_EVT, handle, req_id, p_data, len, 0);
}

tBTA_JV_STATUS BTA_JvL2capReceive(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len) {
  APPL_TRACE_API("BTA_JvL2capReceive");
  // Posts the same event as BTA_JvL2capRead; the final 1 is what marks it as a receive, answered
  // by event 23 instead of 22.
  return L2capPostRw(BTA_JV_API_L2CAP_READ_EVT, handle, req_id, p_data, len, 1);
}

tBTA_JV_STATUS BTA_JvL2capReady(uint32_t handle, uint32_t* p_data_size) {
  // On failure the output is left unwritten, unlike in BTA_JvRfcommReady, which stores 0.
  if (p_data_size == nullptr || !L2cValid(handle)) {
    APPL_TRACE_API("BTA_JvL2capReady: %d", 1);
    return BTA_JV_FAILURE;
  }
  *p_data_size = bta_jv_cb.l2c_cb[handle].rx_count.load();
  APPL_TRACE_API("BTA_JvL2capReady: %d", 0);
  return BTA_JV_SUCCESS;
}

tBTA_JV_STATUS BTA_JvL2capWrite(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len) {
  APPL_TRACE_API("BTA_JvL2capWrite");
  return L2capPostRw(BTA_JV_API_L2CAP_WRITE_EVT, handle, req_id, p_data, len, 0);
}

// ---------------------------------------------------------------- RFCOMM

tBTA_JV_STATUS BTA_JvRfcommConnect(tBTA_SEC sec_mask, uint32_t role, uint8_t remote_scn,
                                   const BD_ADDR peer_bd_addr, tBTA_JV_RFCOMM_CBACK p_cback) {
  APPL_TRACE_API("BTA_JvRfcommConnect");
  if (p_cback == nullptr) return BTA_JV_FAILURE;
  auto* p = NewMsg<tBTA_JV_API_RFCOMM_CONNECT>(BTA_JV_API_RFCOMM_CONNECT_EVT);
  if (p) {
    p->sec_mask = sec_mask;
    p->role = role;
    p->remote_scn = remote_scn;
    bdcpy(p->peer_bd_addr, peer_bd_addr);
    p->p_cback = p_cback;
  }
  return Post(p);
}

tBTA_JV_STATUS BTA_JvRfcommClose(uint32_t handle) {
  APPL_TRACE_API("BTA_JvRfcommClose");
  if (!RfcValid(handle)) return BTA_JV_FAILURE;
  auto* p = NewMsg<tBTA_JV_API_RFCOMM_CLOSE>(BTA_JV_API_RFCOMM_CLOSE_EVT);
  if (p) p->handle = handle;
  return Post(p);
}

tBTA_JV_STATUS BTA_JvRfcommStartServer(tBTA_SEC sec_mask, uint32_t role, uint8_t local_scn, uint8_t max_session,
                                       tBTA_JV_RFCOMM_CBACK p_cback) {
  APPL_TRACE_API("BTA_JvRfcommStartServer");
  if (p_cback == nullptr) return BTA_JV_FAILURE;
  // The session count is adjusted silently to 1..2: a request for 0 becomes 1 and a request for 5
  // becomes 2, and the call can still succeed.
  if (max_session == 0) max_session = 1;
  if (max_session > BTA_JV_MAX_RFC_SR_SESSION) {
    APPL_TRACE_DEBUG("max_session is too big. use max (%d)", BTA_JV_MAX_RFC_SR_SESSION);
    max_session = BTA_JV_MAX_RFC_SR_SESSION;
  }
  auto* p = NewMsg<tBTA_JV_API_RFCOMM_SERVER>(BTA_JV_API_RFCOMM_START_SERVER_EVT);
  if (p) {
    p->sec_mask = sec_mask;
    p->role = role;
    p->local_scn = local_scn;
    p->max_session = max_session;
    p->p_cback = p_cback;
  }
  return Post(p);
}

tBTA_JV_STATUS BTA_JvRfcommStopServer(uint8_t local_scn) {
  APPL_TRACE_API("BTA_JvRfcommStopServer");
  auto* p = NewMsg<tBTA_JV_API_RFCOMM_SERVER>(BTA_JV_API_RFCOMM_STOP_SERVER_EVT);
  if (p) p->local_scn = local_scn;
  return Post(p);
}

namespace {
// The RFCOMM counterpart of L2capPostRw, with the same rule for the data buffer. The handle keeps
// its full 32 bits here.
tBTA_JV_STATUS RfcPostRw(uint16_t event, uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len) {
  if (!RfcValid(handle)) return BTA_JV_FAILURE;
  auto* p = NewMsg<tBTA_JV_API_RFCOMM_RW>(event);
  if (p) {
    p->handle = handle;
    p->req_id = req_id;
    p->p_data = p_data;
    p->len = len;
  }
  return Post(p);
}
}  // namespace

tBTA_JV_STATUS BTA_JvRfcommRead(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len) {
  APPL_TRACE_API("BTA_JvRfcommRead");
  return RfcPostRw(BTA_JV_API_RFCOMM_READ_EVT, handle, req_id, p_data, len);
}

tBTA_JV_STATUS BTA_JvRfcommReady(uint32_t handle, uint32_t* p_data_size) {
  APPL_TRACE_API("BTA_JvRfcommReady");
  uint16_t count = 0;
  const bool ok = Locked([&] {
    tBTA_JV_PCB* pcb = nullptr;
    // The lookup fills pcb and must succeed before the port is used; the short-circuit keeps a
    // null pcb from being followed. Both steps share the lock so the port cannot go away between
    // them.
    return bta_jv_rfc_lookup(handle, nullptr, &pcb) && PORT_GetRxQueueCnt(pcb->port_handle, &count) == 0;
  });
  // The output is optional: with a null pointer the call only tells whether the connection can be
  // queried.
  if (p_data_size) *p_data_size = ok ? count : 0;
  return ok ? BTA_JV_SUCCESS : BTA_JV_FAILURE;
}

tBTA_JV_STATUS BTA_JvRfcommWrite(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len) {
  APPL_TRACE_DEBUG("handle:0x%x, hi:%d, si:%d", handle, BTA_JV_RFC_HDL_MASK(handle), BTA_JV_RFC_SI(handle));
  const tBTA_JV_STATUS st = RfcPostRw(BTA_JV_API_RFCOMM_WRITE_EVT, handle, req_id, p_data, len);
  // Logs that the write was queued, not that data was sent; the result comes with the write event.
  if (st == BTA_JV_SUCCESS) APPL_TRACE_API("write ok");
  return st;
}

uint16_t BTA_JvRfcommGetPortHdl(uint32_t handle) {
  return Locked([&]() -> uint16_t {
    tBTA_JV_PCB* pcb = nullptr;
    // An unknown handle gives 0xFFFF, which callers must test for before using the result as a
    // port.
    return bta_jv_rfc_lookup(handle, nullptr, &pcb) ? pcb->port_handle : uint16_t{0xFFFF};
  });
}

// ---------------------------------------------------------------- power management

tBTA_JV_STATUS BTA_JVSetPmProfile(uint32_t handle, uint8_t app_id, tBTA_JV_DM_CBACK p_cback) {
  APPL_TRACE_API("BTA_JVSetPmProfile");
  APPL_TRACE_DEBUG("handle:0x%2x, JV_ID:%d", handle, app_id);
  // Accepts the ids 39, 40 and 255, the last being the clear value. The handle is forwarded as
  // given, and a null callback is accepted, unlike in the socket requests.
  if (app_id != BTA_JV_PM_ID_1 && app_id != BTA_JV_PM_ID_2 && app_id != BTA_JV_PM_ID_CLEAR) {
    APPL_TRACE_API("BTA_JVSetPmProfile invalid JV ID");
    return BTA_JV_FAILURE;
  }
  auto* p = NewMsg<tBTA_JV_API_SET_PM_PROFILE>(BTA_JV_API_SET_PM_PROFILE_EVT);
  if (p) {
    p->handle = handle;
    p->app_id = app_id;
    p->p_cback = p_cback;
  }
  return Post(p);
}

// State comes first and handle second, the reverse of the handle-first order in
// BTA_JVSetPmProfile. Both are integers, so swapped arguments would still compile.
tBTA_JV_STATUS BTA_JVNotifyPmStateChange(uint8_t state, uint32_t handle) {
  APPL_TRACE_API("BTA_JVNotifyPmStateChange");
  APPL_TRACE_DEBUG("handle:0x%2x, state:%d", handle, state);
  // The state is unsigned, so an upper bound is enough; BTA_SYS_CONN_BUSY itself is still
  // accepted.
  if (state > BTA_SYS_CONN_BUSY) {
    APPL_TRACE_API("BTA_JVNotifyPmStateChange invalid state");
    return BTA_JV_FAILURE;
  }
  auto* p = NewMsg<tBTA_JV_API_PM_STATE_CHANGE>(BTA_JV_API_PM_STATE_CHANGE_EVT);
  if (p) {
    p->handle = handle;
    p->state = state;
  }
  return Post(p);
}
