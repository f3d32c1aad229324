// Device-manager service discovery over the SDP client, with the EIR
// pre-check and the walk over the inquiry database.
#include "stack/btm/btm_sdp.h"

#include <cstring>

#include "stack/btm/btm_api.h"
#include "stack/btm/btm_inq.h"
#include "stack/btm/btm_trace.h"
#include "stack/btu/btu.h"

namespace {

// Result of BTM_StartDiscovery when the SDP search could not be started.
constexpr uint8_t kSearchNotStarted = 10;

// State of the one discovery that can run at a time. p_cur_inq is the position of the walk over
// the inquiry database and matters in BTM_DISC_ALL. The UUID and attribute lists are copies, and
// db is raw storage aligned to 8 because db() views it as an sdp_discovery_db.
struct DiscCb {
  timer_list_ent disc_timer;
  uint16_t num_uuid;
  bt_uuid_rec uuid_list[SDP_MAX_UUID_FILTERS];
  uint16_t num_attr;
  uint16_t attr_list[SDP_MAX_ATTR_FILTERS];
  tBTM_INQ_INFO* p_cur_inq;
  tBTM_DISC_CMPL_CB p_cmpl_cb;
  alignas(8) uint8_t db[BTM_DISC_DB_SIZE];
  uint8_t state;
};
DiscCb disc_cb;

sdp_discovery_db* db() { return reinterpret_cast<sdp_discovery_db*>(disc_cb.db); }

// A peer is a candidate unless its complete EIR list shows that it has none
// of the wanted 16-bit services.
bool is_candidate(const tBTM_INQ_INFO* p_inq) {
  // A peer missing from the inquiry database has no EIR data to judge by, so it is searched.
  if (!p_inq) return true;
  for (uint16_t i = 0; i < disc_cb.num_uuid; ++i) {
    const bt_uuid_rec& u = disc_cb.uuid_list[i];
    // One UUID that cannot be ruled out is enough. A 32-bit or 128-bit UUID is not looked up at
    // all, and any answer but BTM_EIR_NOT_FOUND counts as a possible match.
    if (u.len != LEN_UUID_16 || BTM_HasInquiryEirService(&p_inq->results, u.uu.uuid16) != BTM_EIR_NOT_FOUND)
      return true;
  }
  return false;
}

// From the current position, the first in-use inquiry entry that is a candidate.
tBTM_INQ_INFO* next_candidate() {
  for (tBTM_INQ_INFO* p = disc_cb.p_cur_inq; p; p = BTM_InqDbNext(p)) {
    if (is_candidate(p)) {
      disc_cb.p_cur_inq = p;
      return p;
    }
  }
  disc_cb.p_cur_inq = nullptr;
  return nullptr;
}

void end_discovery(uint16_t status) {
  // The callback is taken out and the state set to idle before the call, so the callback may start
  // a new discovery. It gets a pointer to a local, valid only during the call.
  tBTM_DISC_CMPL_CB cb = disc_cb.p_cmpl_cb;
  disc_cb.p_cmpl_cb = nullptr;
  disc_cb.state = BTM_DISC_IDLE;
  if (cb) cb(&status);
}

void btm_disc_compl_cb(uint16_t status);

bool search(const BD_ADDR bda) { return SDP_ServiceSearchRequest(bda, db(), btm_disc_compl_cb); }

void btm_disc_compl_cb(uint16_t status) {
  // A full database ends the walk, since further peers would have no room. If the next search
  // cannot start, the discovery ends with the status of the peer just finished.
  if (disc_cb.state == BTM_DISC_ALL && status != SDP_DB_FULL && disc_cb.p_cur_inq) {
    disc_cb.p_cur_inq = BTM_InqDbNext(disc_cb.p_cur_inq);
    // The results of every peer accumulate in the one database.
    if (tBTM_INQ_INFO* p = next_candidate(); p && search(p->results.remote_bd_addr)) return;
  }
  end_discovery(status);
}

}  // namespace

void btm_discovery_db_init() {
  // Clears parameters, position and state together, then leaves one default filter, the public
  // browse group, with no attribute filter.
  disc_cb = DiscCb{};
  disc_cb.num_uuid = 1;
  disc_cb.uuid_list[0].len = LEN_UUID_16;
  disc_cb.uuid_list[0].uu.uuid16 = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  SDP_InitDiscoveryDb(db(), BTM_DISC_DB_SIZE, disc_cb.num_uuid, disc_cb.uuid_list, 0, nullptr);
}

void btm_discovery_db_reset() {
  btu_stop_timer(&disc_cb.disc_timer);
  if (disc_cb.state != BTM_DISC_IDLE) {
    disc_cb.state = BTM_DISC_IDLE;
    tBTM_DISC_CMPL_CB cb = disc_cb.p_cmpl_cb;
    disc_cb.p_cmpl_cb = nullptr;
    if (cb) cb(nullptr);
  }
  btm_discovery_db_init();
}

void btm_discovery_timeout() {}

void BTM_SetDiscoveryParams(uint16_t num_uuid, const bt_uuid_rec* p_uuid_list, uint16_t num_attr,
                            const uint16_t* p_attr_list) {
  if (num_uuid > SDP_MAX_UUID_FILTERS) num_uuid = SDP_MAX_UUID_FILTERS;
  if (num_attr > SDP_MAX_ATTR_FILTERS) num_attr = SDP_MAX_ATTR_FILTERS;
  // A null list counts as empty whatever its count says, so the copy loops below never read
  // through a null pointer.
  if (!p_uuid_list) num_uuid = 0;
  if (!p_attr_list) num_attr = 0;
  for (uint16_t i = 0; i < num_uuid; ++i) disc_cb.uuid_list[i] = p_uuid_list[i];
  for (uint16_t i = 0; i < num_attr; ++i) disc_cb.attr_list[i] = p_attr_list[i];
  disc_cb.num_uuid = num_uuid;
  disc_cb.num_attr = num_attr;
}

uint8_t BTM_StartDiscovery(tBTM_DISC_CMPL_CB p_cmpl_cb, const uint8_t* p_bda) {
  if (disc_cb.state != BTM_DISC_IDLE) return BTM_BUSY;
  const uint8_t* target = nullptr;
  if (p_bda) {
    disc_cb.state = BTM_DISC_ONE;
    disc_cb.p_cmpl_cb = p_cmpl_cb;
    // A peer that is ruled out completes at once: the callback runs with SDP_SUCCESS before this
    // function returns BTM_CMD_STARTED, so the caller must be ready for it by then.
    if (!is_candidate(BTM_InqDbRead(p_bda))) {
      end_discovery(SDP_SUCCESS);
      return BTM_CMD_STARTED;
    }
    target = p_bda;
  } else {
    disc_cb.p_cur_inq = BTM_InqDbFirst();
    // Nothing has been claimed yet: the state is still idle and p_cmpl_cb is not called.
    if (!disc_cb.p_cur_inq) return BTM_UNKNOWN_ADDR;
    tBTM_INQ_INFO* p = next_candidate();
    disc_cb.state = BTM_DISC_ALL;
    disc_cb.p_cmpl_cb = p_cmpl_cb;
    if (!p) {
      end_discovery(SDP_SUCCESS);
      return BTM_CMD_STARTED;
    }
    target = p->results.remote_bd_addr;
  }
  // The database is set up once per discovery, not once per peer. Records found by an earlier
  // discovery must not be used after this point.
  SDP_InitDiscoveryDb(db(), BTM_DISC_DB_SIZE, disc_cb.num_uuid, disc_cb.uuid_list, disc_cb.num_attr,
                      disc_cb.attr_list);
  if (search(target)) return BTM_CMD_STARTED;
  // A search that could not start leaves nothing behind: the next call may start again.
  disc_cb.state = BTM_DISC_IDLE;
  disc_cb.p_cmpl_cb = nullptr;
  return kSearchNotStarted;
}

sdp_disc_rec* BTM_FindService(uint16_t uuid16, sdp_disc_rec* p_start_rec) {
  return SDP_FindServiceInDb(db(), uuid16, p_start_rec);
}

sdp_disc_rec* BTM_FindAttribute(uint16_t attr_id, sdp_disc_rec* p_start_rec) {
  return SDP_FindAttributeInDb(db(), attr_id, p_start_rec);
}

sdp_discovery_db* BTM_DiscoveryDb() { return db(); }
uint8_t BTM_DiscoveryState() { return disc_cb.state; }

int32_t BTM_AddSDPRecord(const uint8_t* p_uuid128, const char* p_service_name, uint8_t scn) {
  if (!p_uuid128 || !p_service_name) return -1;
  uint32_t handle = SDP_CreateRecord();
  if (!handle) return -1;
  sdp_protocol_elem pl[2] = {{UUID_PROTOCOL_L2CAP, 0, {0, 0}}, {UUID_PROTOCOL_RFCOMM, 1, {scn, 0}}};
  // Data element header of the class UUID: the type sits in the upper five bits and size index 4
  // means 16 bytes, so header and UUID fill the 17 bytes of cls.
  uint8_t cls[17] = {(UUID_DESC_TYPE << 3) | 4};
  std::memcpy(cls + 1, p_uuid128, 16);
  // The length includes the terminator, so "abc" gives 4. A longer name is cut at
  // SDP_MAX_ONE_BYTE_LEN_VALUE bytes, which keeps the length within its limit.
  size_t name_len = strnlen(p_service_name, SDP_MAX_ONE_BYTE_LEN_VALUE - 1) + 1;
  uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  bool ok = SDP_AddProtocolList(handle, 2, pl) &&
            SDP_AddAttribute(handle, ATTR_ID_SERVICE_CLASS_ID_LIST, DATA_ELE_SEQ_DESC_TYPE, sizeof(cls), cls) &&
            SDP_AddAttribute(handle, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(name_len),
                             reinterpret_cast<const uint8_t*>(p_service_name)) &&
            SDP_AddUuidSequence(handle, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse);
  if (!ok) {
    // A half-built record would advertise a service nobody can reach.
    SDP_DeleteRecord(handle);
    return -1;
  }
  return static_cast<int32_t>(handle);
}

int32_t BTM_DelSDPRecord(int32_t handle) {
  // -1 is what BTM_AddSDPRecord returns on failure, so a caller may pass its result back
  // unchecked.
  if (handle == -1) return -1;
  return SDP_DeleteRecord(static_cast<uint32_t>(handle)) ? 1 : 0;
}
