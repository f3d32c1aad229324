// Device search and service discovery (module id 2): inquiry, then each
// device's name, then one SDP query per service asked for, reported through
// the request's own callback; device-identification discovery; cancelling,
// with a request that arrives meanwhile kept and run afterwards.
#include <cstring>

#include "app/dm/bta_dm_int.h"
#include "app/dm/bta_dm_search_act.h"
#include "main/trace.h"
#include "stack/sdp/sdp_api.h"

namespace {

constexpr uint32_t BTA_DM_SEARCH_LINK_WAIT_MS = 5000;  // for the link of a finished discovery to drop
// These two values tell bta_dm_search_cmpl, through layer_specific, which kind of operation has
// ended; the end of a device-identification discovery carries an SDP status as well.
constexpr uint16_t BTA_DM_SEARCH_CMPL_DISC = BTA_DM_API_DISCOVER_EVT;       // layer_specific 0x0202
constexpr uint16_t BTA_DM_SEARCH_CMPL_DI = BTA_DM_API_DI_DISCOVER_EVT;      // layer_specific 0x0208
constexpr uint8_t BTA_DM_SERVICE_INDEX_END = 30;
constexpr uint16_t ATTR_ID_SERVICE_CLASS_ID_LIST = 0x0001;
constexpr uint16_t ATTR_ID_PROTOCOL_DESC_LIST = 0x0004;
constexpr uint16_t BTA_DM_COD_LIMITED_BIT = 0x2000;  // bit 13 of the class of device

void bta_dm_search_report(uint8_t event, tBTA_DM_SEARCH* p_data) {
  if (bta_dm_search_cb.p_search_cback != nullptr) bta_dm_search_cb.p_search_cback(event, p_data);
}

// Posts the end as a message, so the caller's callback runs from bta_dm_search_cmpl and not from
// inside an SDP callback. The offset field is borrowed for the status.
void bta_dm_post_search_cmpl(uint16_t layer_specific, uint16_t status) {
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->event = BTA_DM_SEARCH_CMPL_EVT;
  p_msg->layer_specific = layer_specific;
  p_msg->offset = status;  // SDP status of a device-identification discovery
  bta_sys_sendmsg(p_msg);
}

void bta_dm_post_name(const char* name) {
  auto* p_msg = static_cast<tBTA_DM_REM_NAME*>(GKI_getbuf(sizeof(tBTA_DM_REM_NAME)));
  if (p_msg == nullptr) return;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = BTA_DM_REMT_NAME_EVT;
  bdcpy(p_msg->bd_addr, bta_dm_search_cb.peer_bdaddr);
  if (name != nullptr) std::memcpy(p_msg->bd_name, name, strnlen(name, BTA_DM_NAME_CHARS));
  bta_sys_sendmsg(p_msg);
}

// Prefers the name just read and falls back to the stored one, since peer_name is empty when the
// read was skipped or failed.
void bta_dm_post_disc_result(uint8_t result) {
  auto* p_msg = static_cast<tBTA_DM_DISC_RESULT*>(GKI_getbuf(sizeof(tBTA_DM_DISC_RESULT)));
  if (p_msg == nullptr) return;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = BTA_DM_DISCOVERY_RESULT_EVT;
  bdcpy(p_msg->result.bd_addr, bta_dm_search_cb.peer_bdaddr);
  const char* name = bta_dm_search_cb.peer_name;
  if (name[0] == '\0') {
    const char* stored = BTM_SecReadDevName(bta_dm_search_cb.peer_bdaddr);
    if (stored != nullptr) name = stored;
  }
  bta_dm_copy_name(p_msg->result.bd_name, name);
  p_msg->result.services = bta_dm_search_cb.services_found;
  p_msg->result.result = result;
  bta_sys_sendmsg(p_msg);
}

void bta_dm_free_db() {
  if (bta_dm_search_cb.p_sdp_db != nullptr) {
    GKI_freebuf(bta_dm_search_cb.p_sdp_db);
    bta_dm_search_cb.p_sdp_db = nullptr;
  }
}

void bta_dm_remname_cback(void* p);
void bta_dm_service_search_remname_cback(const BD_ADDR bd_addr, const DEV_CLASS dc, const char* bd_name);

void bta_dm_name_done(const char* name) {
  // Set on failure too, so that bta_dm_discover_device, which runs again on the posted message,
  // goes on to the services rather than asking for the name a second time.
  bta_dm_search_cb.name_discover_done = 1;
  std::memset(bta_dm_search_cb.peer_name, 0, sizeof(bta_dm_search_cb.peer_name));
  if (name != nullptr) std::memcpy(bta_dm_search_cb.peer_name, name, strnlen(name, BTA_DM_NAME_CHARS));
  BTM_SecDeleteRmtNameNotifyCallback(bta_dm_service_search_remname_cback);
  bta_dm_post_name(bta_dm_search_cb.peer_name);
}

void bta_dm_remname_cback(void* p) {
  const auto* p_name = static_cast<const tBTM_REMOTE_DEV_NAME*>(p);
  const char* name = nullptr;
  if (p_name != nullptr && p_name->status == BTM_SUCCESS) name = reinterpret_cast<const char*>(p_name->remote_bd_name);
  bta_dm_name_done(name);
}

// Registered while the name reader was busy with another request, so it also hears of names meant
// for others. A name for the current device is used directly; any other shows that a read has
// ended, and the own read is tried. If the reader is busy again, the callback stays registered and
// waits for the next name; any other refusal ends the name step without a name.
void bta_dm_service_search_remname_cback(const BD_ADDR bd_addr, const DEV_CLASS, const char* bd_name) {
  if (bdcmp(bd_addr, bta_dm_search_cb.peer_bdaddr) == 0) {
    bta_dm_name_done(bd_name);
    return;
  }
  const uint8_t res = BTM_ReadRemoteDeviceName(bta_dm_search_cb.peer_bdaddr, bta_dm_remname_cback);
  if (res == BTM_BUSY) {
    APPL_TRACE_DEBUG("bta_dm_service_search_remname_cback: BTM_ReadRemoteDeviceName is busy");
  } else if (res != BTM_CMD_STARTED) {
    APPL_TRACE_WARNING("bta_dm_service_search_remname_cback: BTM_ReadRemoteDeviceName returns 0x%02X", res);
    bta_dm_name_done(nullptr);
  }
}

// Starts the name read of the current device; true while an answer is awaited.
bool bta_dm_read_remote_device_name(const BD_ADDR bd_addr) {
  const uint8_t res = BTM_ReadRemoteDeviceName(bd_addr, bta_dm_remname_cback);
  if (res == BTM_CMD_STARTED) {
    APPL_TRACE_DEBUG("bta_dm_read_remote_device_name: BTM_ReadRemoteDeviceName is started");
    return true;
  }
  if (res == BTM_BUSY) {
    BTM_SecAddRmtNameNotifyCallback(bta_dm_service_search_remname_cback);
    return true;
  }
  APPL_TRACE_WARNING("bta_dm_read_remote_device_name: BTM_ReadRemoteDeviceName returns 0x%02X", res);
  return false;
}

void bta_dm_sdp_callback(uint16_t sdp_status) {
  auto* p_msg = static_cast<tBTA_DM_SDP_RESULT*>(GKI_getbuf(sizeof(tBTA_DM_SDP_RESULT)));
  if (p_msg == nullptr) return;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = BTA_DM_SDP_RESULT_EVT;
  p_msg->sdp_result = sdp_status;
  bta_sys_sendmsg(p_msg);
}

void bta_dm_di_disc_callback(uint16_t sdp_status) { bta_dm_post_search_cmpl(BTA_DM_SEARCH_CMPL_DI, sdp_status); }

// One SDP query for the next service still to search, or the report.
void bta_dm_find_services(const BD_ADDR bd_addr) {
  // Bits of services_to_search are cleared as queries go out, so it holds what is still open. One
  // query is sent and the function returns; bta_dm_sdp_result calls it again while bits remain.
  // For services 0x14 the first call queries index 2 and the second index 4.
  tBTA_DM_SEARCH_CB& s = bta_dm_search_cb;
  while (s.service_index < BTA_MAX_SERVICE_ID + 1) {
    if (!(s.services_to_search & (1u << s.service_index))) {
      ++s.service_index;
      continue;
    }
    s.p_sdp_db = static_cast<sdp_discovery_db*>(GKI_getbuf(BTA_DM_SDP_DB_SIZE));
    if (s.p_sdp_db == nullptr) {
      APPL_TRACE_ERROR("#### Failed to allocate SDP DB buffer! ####");
      // The service is given up and the loop goes on, so those left still get their chance.
      s.services_to_search &= ~(1u << s.service_index);
      ++s.service_index;
      continue;
    }
    bt_uuid_rec uuid{};
    uuid.len = LEN_UUID_16;
    uint16_t attrs[2] = {ATTR_ID_SERVICE_CLASS_ID_LIST, 0};
    uint16_t num_attrs = 1;
    // Asking for all services takes at most two queries: with bit 0 set, the first is for PnP
    // information alone; then a single one for L2CAP, on which the other services are built,
    // clears all remaining bits.
    if (s.services == BTA_ALL_SERVICE_MASK) {
      APPL_TRACE_ERROR("services_to_search = %08x", s.services_to_search);
      if (s.services_to_search & 1u) {
        s.services_to_search &= ~1u;
        uuid.uu.uuid16 = UUID_SERVCLASS_PNP_INFORMATION;
      } else {
        s.services_to_search = 0;
        uuid.uu.uuid16 = UUID_PROTOCOL_L2CAP;
      }
    } else {
      s.services_to_search &= ~(1u << s.service_index);
      if (s.service_index == BTA_USER_SERVICE_ID) {
        uuid = s.uuid;
      } else {
        uuid.uu.uuid16 = bta_service_id_to_uuid_lkup_tbl[s.service_index];
      }
    }
    // The user's service needs the protocol list because its RFCOMM channel is read from it; PnP
    // needs the attribute whose presence decides the matter in bta_dm_sdp_result.
    if (s.services != BTA_ALL_SERVICE_MASK && s.service_index == BTA_USER_SERVICE_ID) {
      attrs[num_attrs++] = ATTR_ID_PROTOCOL_DESC_LIST;
    } else if (uuid.len == LEN_UUID_16 && uuid.uu.uuid16 == UUID_SERVCLASS_PNP_INFORMATION) {
      attrs[num_attrs++] = ATTR_ID_EXT_BRR_VERSION;
    }
    APPL_TRACE_ERROR("****************search UUID = %04x***********", uuid.len == LEN_UUID_16 ? uuid.uu.uuid16 : 0);
    SDP_InitDiscoveryDb(s.p_sdp_db, BTA_DM_SDP_DB_SIZE, 1, &uuid, num_attrs, attrs);
    if (SDP_ServiceSearchAttributeRequest(bd_addr, s.p_sdp_db, bta_dm_sdp_callback)) {
      // Moved past the service in flight, so the result handler finds it at service_index - 1.
      ++s.service_index;
      return;
    }
    // No callback follows a refused request, so the buffer is released here and what was found so
    // far is reported with result 0.
    bta_dm_free_db();
    s.service_index = BTA_DM_SERVICE_INDEX_END;
    break;
  }
  bta_dm_post_disc_result(0);
}

// Works in two passes. The first starts the name read and returns; the name message calls it again
// with name_discover_done set, and that pass starts the service queries. If the name is known or
// its read cannot start, the first pass goes straight on. With no services asked for, the result
// is posted at once.
void bta_dm_discover_device(const BD_ADDR remote_bd_addr) {
  tBTA_DM_SEARCH_CB& s = bta_dm_search_cb;
  APPL_TRACE_DEBUG("bta_dm_discover_device, BDA:0x%02X%02X%02X%02X%02X%02X", remote_bd_addr[0], remote_bd_addr[1],
                   remote_bd_addr[2], remote_bd_addr[3], remote_bd_addr[4], remote_bd_addr[5]);
  bdcpy(s.peer_bdaddr, remote_bd_addr);
  if (!s.name_discover_done && (s.p_btm_inq_info == nullptr || !s.p_btm_inq_info->appl_knows_rem_name)) {
    if (bta_dm_read_remote_device_name(remote_bd_addr)) return;
    s.name_discover_done = 1;
  }
  if (s.services != 0) {
    s.services_found = 0;
    s.service_index = 0;
    s.services_to_search = s.services;
    // With no link up yet, the SDP query brings one up, and the next device has to wait until it
    // drops. A link that existed before is not waited for, as ending the query need not end it.
    s.wait_disc = BTM_IsAclConnectionUp(remote_bd_addr) ? 0 : 1;
    s.sdp_results = 0;
    bta_dm_find_services(remote_bd_addr);
    return;
  }
  bta_dm_post_disc_result(0);
}

// Discovers the device of this inquiry-database entry, or ends the search
// when there is none (the database walked to its end).
void bta_dm_discover_inq_entry(tBTM_INQ_INFO* p_info) {
  tBTA_DM_SEARCH_CB& s = bta_dm_search_cb;
  s.p_btm_inq_info = p_info;
  if (s.p_btm_inq_info != nullptr) {
    // Name state belongs to one device; left over, it would skip the next read and put the
    // previous name in the report.
    std::memset(s.peer_name, 0, sizeof(s.peer_name));
    s.name_discover_done = 0;
    bta_dm_discover_device(s.p_btm_inq_info->results.remote_bd_addr);
    return;
  }
  s.services = 0;
  bta_dm_post_search_cmpl(BTA_DM_SEARCH_CMPL_DISC, 0);
}

void bta_dm_discover_next_device() {
  APPL_TRACE_DEBUG("bta_dm_discover_next_device");
  tBTA_DM_SEARCH_CB& s = bta_dm_search_cb;
  s.wait_disc = 0;
  bta_dm_discover_inq_entry(s.p_btm_inq_info != nullptr ? BTM_InqDbNext(s.p_btm_inq_info) : nullptr);
}

void bta_dm_search_timer_cback(timer_list_ent*) {
  APPL_TRACE_EVENT(" bta_dm_search_timer_cback  ");
  bta_dm_search_cb.wait_disc = 0;
  bta_dm_discover_next_device();
}

void bta_dm_inq_results_cb(tBTM_INQ_RESULTS* p_inq, const uint8_t* p_eir) {
  tBTA_DM_SEARCH result;
  std::memset(&result, 0, sizeof(result));
  bdcpy(result.inq_res.bd_addr, p_inq->remote_bd_addr);
  std::memcpy(result.inq_res.dev_class, p_inq->dev_class, DEV_CLASS_LEN);
  const uint16_t cod_service = static_cast<uint16_t>((p_inq->dev_class[0] << 8) | p_inq->dev_class[1]);
  result.inq_res.is_limited = (cod_service & BTA_DM_COD_LIMITED_BIT) ? 1 : 0;
  result.inq_res.rssi = p_inq->rssi;
  result.inq_res.p_eir = p_eir;
  bta_dm_search_report(BTA_DM_INQ_RES_EVT, &result);
  tBTM_INQ_INFO* p_info = BTM_InqDbRead(p_inq->remote_bd_addr);
  // The callback gets the result by pointer and may set remt_name_not_required in it, so the flag
  // is read after the report. It later spares this device the name read.
  if (p_info != nullptr && result.inq_res.remt_name_not_required) p_info->appl_knows_rem_name = TRUE;
}

// Takes null as no responses. bta_dm_search_start calls it directly when the inquiry cannot start,
// so that failure ends along the same path as an empty inquiry.
void bta_dm_inq_cmpl_cb(void* p) {
  const auto* p_cmpl = static_cast<const tBTM_INQUIRY_CMPL*>(p);
  auto* p_msg = static_cast<tBTA_DM_INQUIRY_CMPL*>(GKI_getbuf(sizeof(tBTA_DM_INQUIRY_CMPL)));
  if (p_msg == nullptr) return;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = BTA_DM_INQUIRY_CMPL_EVT;
  p_msg->num = p_cmpl != nullptr ? p_cmpl->num_resp : 0;
  bta_sys_sendmsg(p_msg);
}

// Keeps a copy of a request that arrived while cancelling.
void bta_dm_keep_request(const tBTA_DM_MSG* p_data, size_t size) {
  // Holds one request: a newer one replaces the older, which is dropped without a report. If no
  // buffer is available, neither remains.
  if (bta_dm_search_cb.p_search_queue != nullptr) GKI_freebuf(bta_dm_search_cb.p_search_queue);
  bta_dm_search_cb.p_search_queue = static_cast<tBTA_DM_MSG*>(GKI_getbuf(static_cast<uint16_t>(size)));
  if (bta_dm_search_cb.p_search_queue != nullptr) std::memcpy(bta_dm_search_cb.p_search_queue, p_data, size);
}

}  // namespace

// Releases what the block points to before overwriting it, or the buffers would leak. p_di_db is
// not freed, since it belongs to the requester of the device-identification discovery.
void bta_dm_search_cb_reset() {
  bta_sys_stop_timer(&bta_dm_search_cb.search_timer);
  bta_dm_free_db();
  if (bta_dm_search_cb.p_search_queue != nullptr) GKI_freebuf(bta_dm_search_cb.p_search_queue);
  bta_dm_search_cb = tBTA_DM_SEARCH_CB{};
}

void bta_dm_search_link_down(const BD_ADDR peer_addr) {
  tBTA_DM_SEARCH_CB& s = bta_dm_search_cb;
  if (!s.wait_disc || bdcmp(s.peer_bdaddr, peer_addr) != 0) return;
  s.wait_disc = 0;
  // sdp_results means the device's report is out and the timer is running, so the walk goes on at
  // once. Otherwise clearing wait_disc is enough: bta_dm_search_result will then move on without
  // waiting.
  if (s.sdp_results) {
    APPL_TRACE_EVENT(" timer stopped  ");
    bta_sys_stop_timer(&s.search_timer);
    bta_dm_discover_next_device();
  }
}

void bta_dm_rs_cback(void*) {
  APPL_TRACE_WARNING("bta_dm_rs_cback:%d", bta_dm_cb.rs_event);
  if (bta_dm_cb.rs_event == BTA_DM_API_SEARCH_EVT) {
    // Marks the stored request as already put off once, so that bta_dm_search_start does not put
    // it off again.
    bta_dm_cb.search_msg.rs_res = 1;
    bta_dm_cb.rs_event = 0;
    bta_dm_search_start(reinterpret_cast<tBTA_DM_MSG*>(&bta_dm_cb.search_msg));
  }
}

void bta_dm_search_start(tBTA_DM_MSG* p_data) {
  const tBTA_DM_API_SEARCH& m = p_data->search;
  APPL_TRACE_DEBUG("bta_dm_search_start avoid_scatter=%d", p_bta_dm_cfg->avoid_scatter);
  // With cur_av_count above 0 the search may first have to wait for bta_dm_check_av; it is then
  // parked in search_msg and started again by bta_dm_rs_cback. Any answer other than
  // BTM_CMD_STARTED lets it run now.
  if (p_bta_dm_cfg->avoid_scatter && !m.rs_res && bta_dm_cb.cur_av_count != 0) {
    if (bta_dm_check_av(bta_dm_rs_cback) == BTM_CMD_STARTED) {
      bta_dm_cb.rs_event = BTA_DM_API_SEARCH_EVT;
      if (&m != &bta_dm_cb.search_msg) bta_dm_cb.search_msg = m;
      return;
    }
  }
  // The walk after the inquiry covers the whole database, so entries from an earlier search must
  // go first.
  BTM_ClearInqDb(nullptr);
  bta_dm_search_cb.p_search_cback = m.p_cback;
  bta_dm_search_cb.services = m.services;
  tBTM_INQ_PARMS params{};
  params.mode = m.inq_params.mode;
  params.duration = m.inq_params.duration;
  params.max_resps = m.inq_params.max_resps;
  params.report_dup = m.inq_params.report_dup;
  params.filter_cond_type = m.inq_params.filter_type;
  std::memcpy(params.filter_cond, m.inq_params.filter_cond, sizeof(params.filter_cond));
  const uint8_t status = BTM_StartInquiry(&params, bta_dm_inq_results_cb, bta_dm_inq_cmpl_cb);
  APPL_TRACE_EVENT("bta_dm_search_start status=%d", status);
  if (status != BTM_CMD_STARTED) {
    tBTM_INQUIRY_CMPL none{};
    bta_dm_inq_cmpl_cb(&none);
  }
}

// Has three cases. A running inquiry is cancelled, and both the cancel notice and the end are
// produced from here. Without services to search, a name read is cancelled. With services being
// searched nothing is stopped, and the SDP query runs to its result.
void bta_dm_search_cancel(tBTA_DM_MSG*) {
  if (BTM_IsInquiryActive()) {
    BTM_CancelInquiry();
    bta_dm_search_cancel_notify(nullptr);
    bta_dm_post_search_cmpl(BTA_DM_SEARCH_CMPL_DISC, 0);
  } else if (bta_dm_search_cb.services == 0) {
    BTM_CancelRemoteDeviceName();
  }
}

void bta_dm_discover(tBTA_DM_MSG* p_data) {
  const tBTA_DM_API_DISCOVER& m = p_data->discover;
  tBTA_DM_SEARCH_CB& s = bta_dm_search_cb;
  APPL_TRACE_EVENT("bta_dm_discover services_to_search=0x%04X", m.services);
  s.p_search_cback = m.p_cback;
  s.services = m.services;
  s.services_to_search = m.services;
  s.service_index = 0;
  s.services_found = 0;
  std::memset(s.peer_name, 0, sizeof(s.peer_name));
  s.name_discover_done = 0;
  s.uuid = m.uuid;
  s.peer_scn = 0;
  // Null for an address the inquiry database does not hold; the name is then read regardless. An
  // entry whose name the application knows skips the read.
  s.p_btm_inq_info = BTM_InqDbRead(m.bd_addr);
  bta_dm_discover_device(m.bd_addr);
}

void bta_dm_inq_cmpl(tBTA_DM_MSG* p_data) {
  tBTA_DM_SEARCH data;
  std::memset(&data, 0, sizeof(data));
  data.inq_cmpl.num_resps = p_data->inq_cmpl.num;
  bta_dm_search_report(BTA_DM_INQ_CMPL_EVT, &data);
  bta_dm_discover_inq_entry(BTM_InqDbFirst());
}

// Second half of the name step in a search: a non-empty name marks the current entry as known,
// then the same device is taken up again for its services.
void bta_dm_rmt_name(tBTA_DM_MSG* p_data) {
  if (p_data->rem_name.bd_name[0] != 0 && bta_dm_search_cb.p_btm_inq_info != nullptr)
    bta_dm_search_cb.p_btm_inq_info->appl_knows_rem_name = TRUE;
  bta_dm_discover_device(bta_dm_search_cb.peer_bdaddr);
}

void bta_dm_disc_rmt_name(tBTA_DM_MSG* p_data) {
  tBTM_INQ_INFO* p_info = BTM_InqDbRead(p_data->rem_name.bd_addr);
  if (p_info != nullptr && p_data->rem_name.bd_name[0] != 0) p_info->appl_knows_rem_name = TRUE;
  bta_dm_discover_device(p_data->rem_name.bd_addr);
}

void bta_dm_sdp_result(tBTA_DM_MSG* p_data) {
  tBTA_DM_SEARCH_CB& s = bta_dm_search_cb;
  const uint16_t status = p_data->sdp_event.sdp_result;
  // No matching record is an answer like any other, so the search continues with the next service.
  // A full database is accepted as a partial answer.
  if (status == SDP_SUCCESS || status == SDP_NO_RECS_MATCH || status == SDP_DB_FULL) {
    APPL_TRACE_DEBUG("sdp_result::0x%x", status);
    // Checks one service index against the database; the one query over
    // L2CAP answers for every index when all services were asked.
    auto check = [&](uint8_t index) {
      if (s.p_sdp_db == nullptr || index > BTA_USER_SERVICE_ID) return;
      sdp_disc_rec* p_rec = nullptr;
      bool pnp = false;
      if (index == BTA_USER_SERVICE_ID) {
        p_rec = SDP_FindServiceUUIDInDb(s.p_sdp_db, &s.uuid, nullptr);
        if (p_rec != nullptr) {
          sdp_protocol_elem pe{};
          if (SDP_FindProtocolListElemInRec(s.p_sdp_db, p_rec, UUID_PROTOCOL_RFCOMM, &pe) && pe.num_params > 0)
            s.peer_scn = static_cast<uint8_t>(pe.params[0]);
        }
      } else {
        const uint16_t uuid16 = bta_service_id_to_uuid_lkup_tbl[index];
        pnp = uuid16 == UUID_SERVCLASS_PNP_INFORMATION;
        p_rec = SDP_FindServiceInDb(s.p_sdp_db, uuid16, nullptr);
      }
      // A full database may have cut the record off, so the service is counted as found. PnP
      // overrides this: it needs a record that contains the attribute.
      bool found = p_rec != nullptr || status == SDP_DB_FULL;
      if (pnp) found = p_rec != nullptr && SDP_FindAttributeInRec(s.p_sdp_db, p_rec, ATTR_ID_EXT_BRR_VERSION) != nullptr;
      if (found) s.services_found |= 1u << index;
    };
    const uint8_t searched = static_cast<uint8_t>(s.service_index - 1);
    check(searched);
    // Once the L2CAP query has cleared the bits, its database covers the rest. With queries sent
    // at index 0 and 1, the first result checks 0, and the second checks 1 and then 2 up to
    // BTA_MAX_SERVICE_ID - 1.
    if (s.services == BTA_ALL_SERVICE_MASK && s.services_to_search == 0) {
      for (uint8_t i = static_cast<uint8_t>(searched + 1); i < BTA_MAX_SERVICE_ID; ++i) check(i);
    }
    // Must precede the next query, which stores a new buffer in the same pointer.
    bta_dm_free_db();
    APPL_TRACE_DEBUG("bta_dm_sdp_result services_found = %04x", s.services_found);
    if (s.services_to_search != 0) {
      bta_dm_find_services(s.peer_bdaddr);
      return;
    }
    BTM_SecDeleteRmtNameNotifyCallback(bta_dm_service_search_remname_cback);
    uint8_t result = 0;
    if (s.peer_scn != 0) {
      APPL_TRACE_EVENT(" Piggy back the SCN over result field  SCN=%d", s.peer_scn);
      // The offset keeps channels clear of the plain results 0 and 1: channel 5 is reported as 8,
      // and no channel leaves 0.
      result = static_cast<uint8_t>(s.peer_scn + 3);
    }
    bta_dm_post_disc_result(result);
    return;
  }
  // These failures are taken to leave no link whose drop could be awaited, so the next device may
  // start at once.
  if (status == SDP_CONN_FAILED || status == SDP_SECURITY_ERR || status == SDP_CONN_REJECTED) s.wait_disc = 0;
  bta_dm_free_db();
  BTM_SecDeleteRmtNameNotifyCallback(bta_dm_service_search_remname_cback);
  bta_dm_post_disc_result(1);
}

void bta_dm_search_cmpl(tBTA_DM_MSG* p_data) {
  APPL_TRACE_DEBUG("bta_dm_search_cmpl");
  if (p_data->hdr.layer_specific == BTA_DM_SEARCH_CMPL_DI) {
    tBTA_DM_SEARCH_CB& s = bta_dm_search_cb;
    const uint16_t status = p_data->hdr.offset;
    tBTA_DM_SEARCH data;
    std::memset(&data, 0, sizeof(data));
    bdcpy(data.di_disc.bd_addr, s.peer_bdaddr);
    if (status == SDP_SUCCESS || status == SDP_DB_FULL) {
      data.di_disc.num_record = s.p_di_db != nullptr ? SDP_GetNumDiRecords(s.p_di_db) : 0;
    } else {
      data.di_disc.result = 1;
    }
    bta_dm_free_db();
    // The requester's database was read for its record count but is not freed; just the reference
    // is dropped.
    s.p_di_db = nullptr;
    bta_dm_search_report(BTA_DM_DI_DISC_CMPL_EVT, &data);
    return;
  }
  bta_dm_search_report(BTA_DM_DISC_CMPL_EVT, nullptr);
}

void bta_dm_free_sdp_db(tBTA_DM_MSG*) { bta_dm_free_db(); }

void bta_dm_disc_result(tBTA_DM_MSG* p_data) {
  APPL_TRACE_DEBUG("bta_dm_disc_result");
  tBTA_DM_SEARCH data;
  std::memset(&data, 0, sizeof(data));
  data.disc_res = p_data->disc_result.result;
  bta_dm_search_report(BTA_DM_DISC_RES_EVT, &data);
  bta_dm_post_search_cmpl(BTA_DM_SEARCH_CMPL_DISC, 0);
}

void bta_dm_search_result(tBTA_DM_MSG* p_data) {
  tBTA_DM_SEARCH_CB& s = bta_dm_search_cb;
  APPL_TRACE_DEBUG("bta_dm_search_result searching:0x%04x, result:0x%04x", s.services,
                   p_data->disc_result.result.services);
  // When services were asked for, a device on which none was found is left out. With services at
  // 0, the device is reported whatever its result.
  if (s.services == 0 || p_data->disc_result.result.services != 0) {
    tBTA_DM_SEARCH data;
    std::memset(&data, 0, sizeof(data));
    data.disc_res = p_data->disc_result.result;
    bta_dm_search_report(BTA_DM_DISC_RES_EVT, &data);
  }
  // The wait ends with the link's drop or the timer, whichever comes first; both lead to the next
  // device.
  if (s.wait_disc) {
    s.sdp_results = 1;
    s.search_timer.p_cback = bta_dm_search_timer_cback;
    bta_sys_start_timer(&s.search_timer, 0, BTA_DM_SEARCH_LINK_WAIT_MS);
  } else {
    bta_dm_discover_next_device();
  }
}

void bta_dm_queue_search(tBTA_DM_MSG* p_data) { bta_dm_keep_request(p_data, sizeof(tBTA_DM_API_SEARCH)); }

void bta_dm_queue_disc(tBTA_DM_MSG* p_data) { bta_dm_keep_request(p_data, sizeof(tBTA_DM_API_DISCOVER)); }

void bta_dm_search_clear_queue(tBTA_DM_MSG*) {
  if (bta_dm_search_cb.p_search_queue != nullptr) {
    GKI_freebuf(bta_dm_search_cb.p_search_queue);
    bta_dm_search_cb.p_search_queue = nullptr;
  }
}

// The cancelled search has ended: its caller learns so (event 3), then a
// request that arrived meanwhile runs.
void bta_dm_search_cancel_cmpl(tBTA_DM_MSG*) {
  bta_dm_search_report(BTA_DM_DISC_CMPL_EVT, nullptr);
  if (bta_dm_search_cb.p_search_queue != nullptr) {
    // The message system takes over the buffer, so the pointer is cleared without freeing.
    bta_sys_sendmsg(bta_dm_search_cb.p_search_queue);
    bta_dm_search_cb.p_search_queue = nullptr;
  }
}

void bta_dm_search_cancel_notify(tBTA_DM_MSG*) { bta_dm_search_report(BTA_DM_SEARCH_CANCEL_CMPL_EVT, nullptr); }

void bta_dm_search_cancel_transac_cmpl(tBTA_DM_MSG*) {
  bta_dm_free_db();
  bta_dm_search_report(BTA_DM_SEARCH_CANCEL_CMPL_EVT, nullptr);
}

void bta_dm_di_disc(tBTA_DM_MSG* p_data) {
  const tBTA_DM_API_DI_DISC& m = p_data->di_disc;
  tBTA_DM_SEARCH_CB& s = bta_dm_search_cb;
  s.p_search_cback = m.p_cback;
  bdcpy(s.peer_bdaddr, m.bd_addr);
  s.p_di_db = m.p_sdp_db;
  s.p_sdp_db = static_cast<sdp_discovery_db*>(GKI_getbuf(BTA_DM_SDP_DB_SIZE));
  if (s.p_sdp_db == nullptr) {
    APPL_TRACE_ERROR("No buffer to start DI discovery");
    bta_dm_post_search_cmpl(BTA_DM_SEARCH_CMPL_DI, 1);
    return;
  }
  // A refused start brings no callback, so the completion is posted from here; the requester gets
  // its event along the same path as for a finished discovery.
  if (SDP_DiDiscover(m.bd_addr, m.p_sdp_db, m.len, bta_dm_di_disc_callback) != SDP_SUCCESS) {
    bta_dm_free_db();
    bta_dm_post_search_cmpl(BTA_DM_SEARCH_CMPL_DI, 1);
  }
}
