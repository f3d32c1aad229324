// Device-manager adapter: device discovery with remote names, the search and
// discovery callbacks (stack task) and their APPL-task handlers, remote
// services, channel lookup by UUID and device-identification queries. One
// discovery state is shared by the device search and the service queries;
// each postpones or cancels the other and resumes it afterwards.
#include <cstdio>
#include <cstring>

#include "adaptation/btapp/btapp_ag.h"
#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/btapp/btapp_dm_int.h"
#include "adaptation/zml-if/server/zml_ifs_dtun.h"
#include "app/dm/bta_dm_api.h"
#include "kernel/gki.h"
#include "kernel/log_text.h"
#include "main/trace.h"
#include "main/zml_cfg.h"
#include "platform/log.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_inq.h"
#include "stack/sdp/sdp_api.h"

namespace {

constexpr const char* TAG = "ZML-BTAPP_DM";
using Lock = std::lock_guard<std::recursive_mutex>;
// Size of the EIR copy relayed with an inquiry result. btui_search_cb sends this many bytes even
// without EIR data, and the handler's length check counts on it, so both sides must use the same
// constant.
constexpr size_t kEirCopy = 240;
// Used both to allocate the record database and to tell the stack how large it is, so the two
// cannot drift apart.
constexpr uint32_t kDiDbSize = 1024;

// Hands a stack-task event to the APPL task. The callbacks pass pointers to their own locals here,
// so the buffers are valid only until this call returns.
void relay(uint16_t cback_event, const void* p_rec, size_t len, const uint8_t* p_extra, size_t extra_len) {
  btapp_dm_relay(BTAPP_DM_SEARCH_EVT, cback_event, p_rec, len, p_extra, extra_len);
}

// Builds a 12-byte signal: 6 of address, 2 of strength, 4 of device class. The strength is
// sign-extended before it is written as 16 bits, so -60 (0xC4) goes out as 0xFFC4 and not as 196.
void send_device_found(const BD_ADDR bda, int8_t rssi, const DEV_CLASS cod) {
  uint8_t p[12];
  zml::ByteWriter w(p, sizeof(p));
  w.bytes(bda, BD_ADDR_LEN);
  w.le16(static_cast<uint16_t>(static_cast<int16_t>(rssi)));
  w.le32(btapp_cod(cod));
  btapp_dm_send_sig(DTUN_SIG_DM_DEVICE_FOUND, p, sizeof(p));
}

// Sends a name signal only when a name is known; an empty name would tell the framework nothing.
void rmt_name_update(const tBTUI_REM_DEVICE& e) {
  if (e.name[0] == '\0') return;
  btapp_dm_send_rmt_name(e.bd_addr, e.name, 126);
}

// Completes a name request. The address comes from btapp_dm_cb.rnr_bda, which btapp_dm_ResolveName
// fills before it posts the request. An empty result ends here without a signal.
void resolve_name_cback(void* p) {
  const auto* r = static_cast<const tBTM_REMOTE_DEV_NAME*>(p);
  if (r->length == 0) return;
  BD_ADDR bda;
  {
    Lock lock(btapp_dm_mutex);
    std::memcpy(bda, btapp_dm_cb.rnr_bda, BD_ADDR_LEN);
  }
  // The zeroed array is one byte longer than the longest copy, so the name is terminated even at
  // the full BD_NAME_LEN.
  char name[BD_NAME_LEN + 1] = {};
  std::memcpy(name, r->remote_bd_name, std::min<size_t>(r->length, BD_NAME_LEN));
  btapp_dm_send_rmt_name(bda, name, 0);
}

void resolve_name_in_btu(const uint8_t* a) {
  BD_ADDR bda;
  std::memcpy(bda, a, BD_ADDR_LEN);
  const uint8_t st = BTM_ReadRemoteDeviceName(bda, resolve_name_cback);
  // A request that does not start is only logged; no signal is sent from here.
  if (st != BTM_CMD_STARTED) __android_log_print(ANDROID_LOG_ERROR, TAG, "%s: status = %d", "btapp_dm_ResolveName", st);
}

// Builds the inquiry settings shared by the framework's search and btapp_dm_search. The filter
// fields stay zero unless the configuration supplies an address condition.
tBTA_DM_INQ search_params(uint8_t max_resps) {
  tBTA_DM_INQ inq{};
  inq.mode = 0;
  inq.duration = 10;
  inq.max_resps = max_resps;
  inq.report_dup = 1;
  BD_ADDR filter;
  if (zml_cfg_getBDAFilterCond(filter)) {
    inq.filter_type = 2;
    std::memcpy(inq.filter_cond, filter, BD_ADDR_LEN);
  }
  return inq;
}

// Passes no service mask, in line with run_discover_devices, which sets search_services to 0
// before calling this.
void start_search() {
  const tBTA_DM_INQ inq = search_params(BTUI_MAX_DEVICES);
  BTA_DmSearch(&inq, 0, btui_search_cb);
}

// Channel lookup by UUID (caller holds no lock).
void run_get_scn(const uint8_t* msg);
void run_discover_devices(const uint8_t* msg);

}  // namespace

// ---------------------------------------------------------------- callbacks (stack task)

void btui_search_cb(uint8_t event, tBTA_DM_SEARCH* p_data) {
  switch (event) {
    case BTA_DM_INQ_RES_EVT: {
      // Works on a copy, so that clearing the EIR pointer below leaves the stack's own record
      // untouched.
      tBTA_DM_INQ_RES r = p_data->inq_res;
      uint8_t eir[kEirCopy] = {};
      const bool has_eir = r.p_eir != nullptr;
      if (has_eir) std::memcpy(eir, r.p_eir, kEirCopy);
      r.p_eir = nullptr;  // the APPL task reads the copy that follows
      // The pointer is cleared before relaying, so this byte tells the handler whether the 240
      // bytes that follow hold real data or just zeros.
      uint8_t flag = has_eir ? 1 : 0;
      uint8_t rec[sizeof(r) + 1];
      std::memcpy(rec, &r, sizeof(r));
      rec[sizeof(r)] = flag;
      relay(event, rec, sizeof(rec), eir, sizeof(eir));
      break;
    }
    case BTA_DM_DISC_RES_EVT: {
      uint32_t filter;
      {
        Lock lock(btapp_dm_mutex);
        filter = btui_cb.search_services;
      }
      // A filter of 0 lets all results through; otherwise one shared bit is enough. With filter
      // 0x60, a device offering 0x40 passes and one offering 0x100 is dropped.
      if (filter == 0 || (filter & p_data->disc_res.services) != 0)
        relay(event, &p_data->disc_res, sizeof(p_data->disc_res), nullptr, 0);
      break;
    }
    case BTA_DM_DISC_CMPL_EVT:
    case BTA_DM_SEARCH_CANCEL_CMPL_EVT:
      relay(event, nullptr, 0, nullptr, 0);
      break;
    case BTA_DM_DI_DISC_CMPL_EVT:
      relay(event, &p_data->di_disc, sizeof(p_data->di_disc), nullptr, 0);
      break;
    default:
      break;
  }
}

void btui_discover_cb(uint8_t event, tBTA_DM_SEARCH* p_data) {
  switch (event) {
    case BTA_DM_DISC_RES_EVT: {
      // A hands-free or headset unit the gateway is connected to offers that
      // service whatever its records said (they may have been withdrawn or
      // not read): the framework's list then shows the connected profile.
      tBTA_DM_DISC_RES res = p_data->disc_res;
      // Hands-free is tested first and at most one bit is added: a unit connected for both gets
      // 0x40 here, while its 0x20 bit depends on what its records said.
      if (btapp_ag_service_connected(res.bd_addr, BTA_HFP_SERVICE_ID))
        res.services |= 1u << BTA_HFP_SERVICE_ID;  // 0x40
      else if (btapp_ag_service_connected(res.bd_addr, BTA_HSP_SERVICE_ID))
        res.services |= 1u << BTA_HSP_SERVICE_ID;  // 0x20
      // The offset of 0x100 keeps service-query events apart from search events with the same
      // number. btapp_dm_discover_handle_events subtracts it again.
      relay(static_cast<uint16_t>(event + 0x100), &res, sizeof(res), nullptr, 0);
      break;
    }
    case BTA_DM_DISC_CMPL_EVT:
      relay(static_cast<uint16_t>(event + 0x100), nullptr, 0, nullptr, 0);
      break;
    case BTA_DM_DI_DISC_CMPL_EVT:
      relay(static_cast<uint16_t>(event + 0x100), &p_data->di_disc, sizeof(p_data->di_disc), nullptr, 0);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- APPL task

void btapp_dm_search_handle_events(BT_HDR* p_msg) {
  const uint16_t event = p_msg->layer_specific;
  const uint8_t* body = bt_hdr_payload(p_msg);
  {
    Lock lock(btapp_dm_mutex);
    __android_log_print(ANDROID_LOG_DEBUG, TAG,
                        "btapp_dm_search_handle_events(%d), btapp_dm_discovery_in_progress: %d, "
                        "btapp_possible_cancel.code: %d",
                        event, btapp_dm_discovery_in_progress, btapp_possible_cancel.code);
  }
  switch (event) {
    case BTA_DM_INQ_RES_EVT: {
      // The message must hold the record, the flag byte and the whole EIR copy, because the code
      // below reads the last two by fixed offset from the start of the body.
      if (p_msg->len < sizeof(tBTA_DM_INQ_RES) + 1 + kEirCopy) return;
      tBTA_DM_INQ_RES r;
      if (!btapp_relay_rec(p_msg, &r)) break;
      const bool has_eir = body[sizeof(r)] != 0;
      const uint8_t* eir = body + sizeof(r) + 1;
      // Tests bits 0 and 2 of the middle class byte, so 0x05 and 0x25 both match. Such devices are
      // dropped before they take a table entry or cause a signal.
      if ((r.dev_class[1] & 0x05) == 0x05) {
        APPL_TRACE_DEBUG("Keyboard/Mouse");
        return;
      }
      tBTUI_REM_DEVICE entry_copy;
      {
        Lock lock(btapp_dm_mutex);
        if (btapp_dm_chk_inq_db(r.bd_addr, r.rssi)) return;
        // A full table drops further new devices without a signal, which keeps the index below
        // within remote_device.
        if (btui_inq_db.rem_index >= BTUI_MAX_DEVICES) return;
        const int i = btui_inq_db.rem_index;
        tBTUI_REM_DEVICE& e = btui_inq_db.remote_device[i];
        std::memset(&e, 0, sizeof(e));
        e.in_use = 1;
        std::memcpy(e.bd_addr, r.bd_addr, BD_ADDR_LEN);
        std::memcpy(e.dev_class, r.dev_class, DEV_CLASS_LEN);
        // The bonus is held apart from the measured strength, so the device-found signal still
        // reports the real value.
        e.rssi_offset = r.is_limited ? BTUI_LIMITED_BONUS : 0;
        e.rssi = r.rssi;
        uint32_t eir_services = 0;
        if (has_eir) {
          uint8_t n = 0;
          // EIR type 9 is the complete local name and type 8 the shortened one, so the short form
          // is used only when the complete one is absent.
          const uint8_t* name = BTA_CheckEirData(eir, 9, &n);
          if (name == nullptr) name = BTA_CheckEirData(eir, 8, &n);
          // The length byte comes from the remote device. The name is taken only if it lies wholly
          // inside the local copy; otherwise the entry stays unnamed.
          if (name != nullptr && name >= eir && name + n <= eir + kEirCopy) {
            const size_t len = std::min<size_t>(n, BTUI_NAME_CHARS);
            std::memcpy(e.name, name, len);
            e.name[len] = '\0';
          }
          BTA_GetEirService(eir, &eir_services);
        }
        // Taken under the lock and before sorting, because the sort may move the entry and the
        // signals go out after the lock is released. It also precedes the merge below, so the name
        // signal carries a name from this response, not a stored one.
        entry_copy = e;
        // For a device already on record, the newer name wins: an EIR name updates the stored
        // record, and a missing one is filled from it. The entry then takes over the whole stored
        // record, apart from the strength and bonus of this search.
        if (tBTUI_REM_DEVICE* stored = btui_get_device_record(r.bd_addr)) {
          if (e.name[0] == '\0' && stored->name[0] != '\0') {
            std::memcpy(e.name, stored->name, BTUI_NAME_STORE);
            APPL_TRACE_DEBUG("stored remote name = %s", zml::LogText<BTUI_NAME_STORE>(e.name).c_str());
          } else if (e.name[0] != '\0') {
            std::memcpy(stored->name, e.name, BTUI_NAME_STORE);
            APPL_TRACE_DEBUG("EIR remote name = %s", zml::LogText<BTUI_NAME_STORE>(e.name).c_str());
          }
          const int8_t rssi = e.rssi;
          const uint8_t bonus = e.rssi_offset;
          e = *stored;
          e.rssi = rssi;  // the order needs this search's strength
          e.rssi_offset = bonus;
        }
        // Must follow the merge, since assigning the stored record would wipe the services just
        // read from the EIR.
        e.services |= eir_services;
        // The entry is counted before the sort is called, so the table's count already includes it
        // when the new position is worked out.
        btui_inq_db.rem_index++;
        btapp_dm_sort_inq_db(i);
      }
      rmt_name_update(entry_copy);
      send_device_found(r.bd_addr, r.rssi, r.dev_class);
      break;
    }
    case BTA_DM_DISC_RES_EVT: {
      tBTA_DM_DISC_RES d;
      if (!btapp_relay_rec(p_msg, &d)) break;
      // Forces an end on the remote name before it is handled as a C string.
      d.bd_name[BD_NAME_LEN] = 0;
      tBTUI_REM_DEVICE copy{};
      bool signal = false;
      {
        Lock lock(btapp_dm_mutex);
        const uint32_t filter = btui_cb.search_services;
        // The filter was checked in the stack task already, but a new search may have replaced it
        // while this message was queued.
        if (filter != 0 && (filter & d.services) == 0) return;
        // Results update only devices that the inquiry has listed; one without an entry is
        // ignored.
        tBTUI_REM_DEVICE* e = btui_get_inquiry_record(d.bd_addr);
        if (e == nullptr) return;
        e->in_use = 1;
        e->services |= d.services;
        if (d.bd_name[0] != 0) {
          std::strncpy(e->name, reinterpret_cast<const char*>(d.bd_name), BTUI_NAME_CHARS);
          e->name[BTUI_NAME_CHARS] = '\0';
          signal = true;
        }
        copy = *e;
        // Services add up in the stored record across searches. The table entry then takes the
        // merged record but keeps this search's strength and bonus, and the stored record is
        // handed on for saving.
        if (tBTUI_REM_DEVICE* stored = btui_get_device_record(d.bd_addr)) {
          stored->services |= d.services;
          if (d.bd_name[0] != 0) std::memcpy(stored->name, e->name, BTUI_NAME_STORE);
          const int8_t rssi = e->rssi;
          const uint8_t bonus = e->rssi_offset;
          *e = *stored;
          e->rssi = rssi;
          e->rssi_offset = bonus;
          btui_store_device(stored);
        }
      }
      if (signal) rmt_name_update(copy);
      __android_log_print(ANDROID_LOG_DEBUG, TAG, "btapp_dm_search_handle_events(BTA_DM_DISC_RES_EVT): RemoteNameUpdated");
      break;
    }
    case BTA_DM_DISC_CMPL_EVT:
    case BTA_DM_DI_DISC_CMPL_EVT: {
      {
        Lock lock(btapp_dm_mutex);
        // The application layer ends a cancelled search with the cancel
        // event and then this one: by then the search is over (state 0) or
        // a channel lookup runs (state 2), which must keep its state and
        // must not see the search resumed under it.
        if (btapp_dm_discovery_in_progress != 1) {
          APPL_TRACE_DEBUG("search completion after its cancellation: ignored");
          break;
        }
        btapp_dm_discovery_in_progress = 0;
      }
      // Called after the state is set to 0 and with the lock released, since it may start a
      // channel lookup that sets the state to 2.
      btapp_dm_check_pending();
      {
        Lock lock(btapp_dm_mutex);
        // Here the search ended normally although a channel lookup had asked to cancel it.
        // Dropping the mark keeps the finished search from being repeated after the lookup.
        if (btapp_possible_cancel.code == 1) btapp_possible_cancel.code = 0;
      }
      btapp_dm_send_sig(DTUN_SIG_DM_DISCOVERY_COMPLETE, nullptr, 0);
      break;
    }
    case BTA_DM_SEARCH_CANCEL_CMPL_EVT: {
      bool complete;
      {
        Lock lock(btapp_dm_mutex);
        btapp_dm_discovery_in_progress = 0;
        // Code 1 means the search was stopped to make room for a channel lookup. It then becomes
        // 2, meaning the search must be resumed, and the framework is not told that discovery is
        // complete. A cancellation without that mark does send the completion signal.
        complete = btapp_possible_cancel.code != 1;
        if (!complete) btapp_possible_cancel.code = 2;
      }
      btapp_dm_check_pending();
      if (complete) btapp_dm_send_sig(DTUN_SIG_DM_DISCOVERY_COMPLETE, nullptr, 0);
      break;
    }
    default:
      break;
  }
}

// Starts at most one postponed operation per call. Example: a lookup arrives during a search,
// giving state 1, pending 2, possible cancel 1. The cancel event sets state 0 and possible cancel
// 2; this method then runs the lookup (state 2). When the lookup completes, it is called again,
// finds nothing pending and restarts the saved search.
void btapp_dm_check_pending() {
  // A private copy lets the operation run after the lock is released. It also keeps
  // run_discover_devices, which writes btapp_possible_cancel.msg, from copying that buffer onto
  // itself.
  uint8_t saved[BTAPP_SAVED_METHOD];
  int what = 0;
  {
    Lock lock(btapp_dm_mutex);
    __android_log_print(ANDROID_LOG_DEBUG, TAG,
                        "btapp_dm_check_pending(): btapp_dm_discovery_in_progress: %d, btapp_dm_pending.code: %d",
                        btapp_dm_discovery_in_progress, btapp_dm_pending.code);
    // Pending requests come before an interrupted search, so the search restarts only once the
    // pending slot is empty. Each code is cleared as it is taken, so the same request is not run
    // twice.
    if (btapp_dm_pending.code == 2) {
      what = 2;
      btapp_dm_pending.code = 0;
      std::memcpy(saved, btapp_dm_pending.msg, sizeof(saved));
    } else if (btapp_dm_pending.code == 1) {
      what = 1;
      btapp_dm_pending.code = 0;
      std::memcpy(saved, btapp_dm_pending.msg, sizeof(saved));
    } else if (btapp_possible_cancel.code == 2) {
      what = 3;
      btapp_possible_cancel.code = 0;
      std::memcpy(saved, btapp_possible_cancel.msg, sizeof(saved));
    }
  }
  if (what == 2) {
    __android_log_print(ANDROID_LOG_INFO, TAG, "Resuming GetRemoteServiceChannel...");
    run_get_scn(saved);
  } else if (what == 1) {
    __android_log_print(ANDROID_LOG_INFO, TAG, "Resuming DiscoverDevices...");
    run_discover_devices(saved);
  } else if (what == 3) {
    __android_log_print(ANDROID_LOG_INFO, TAG, "Resuming DiscoverDevices after cancellation...");
    run_discover_devices(saved);
  }
}

// The log lines of a peer's Device ID record. Its texts are the peer's, cut
// to the record's field and with each control character shown as '.'.
void btapp_dm_log_di_record(uint16_t n, const sdp_di_get_record& rec) {
  __android_log_print(ANDROID_LOG_INFO, TAG,
                      "%s: Remote DI record %d%s: spec_id=0x%04X vendor=%d vendor_id_source=%d product=0x%04X "
                      "version=0x%04X",
                      "btapp_dm_FetchRemoteDiRecord", n, rec.rec.primary_record ? "*" : "", rec.spec_id,
                      rec.rec.vendor, rec.rec.vendor_id_source, rec.rec.product, rec.rec.version);
  const struct {
    const char* label;
    const char* text;
  } strings[] = {{"client_executable_url", rec.rec.client_executable_url},
                 {"service_description", rec.rec.service_description},
                 {"documentation_url", rec.rec.documentation_url}};
  for (const auto& str : strings) {
    // Bounded by the record's field: a peer's text need not end in it.
    const zml::LogText<SDP_MAX_ATTR_LEN + 1> text(str.text, SDP_MAX_ATTR_LEN);
    // Empty texts produce no log line.
    if (text.c_str()[0] != '\0')
      __android_log_print(ANDROID_LOG_INFO, TAG, "%s:   %s = [%s]", "btapp_dm_FetchRemoteDiRecord", str.label,
                          text.c_str());
  }
}

namespace {

// Sends one signal per record whether or not it can be read. The filled fields take 18 bytes plus
// three slots of 128, which is 402 of the 406 bytes; after a failure, all but the number and
// result stay zero.
void send_di_record(uint16_t n) {
  uint8_t p[406] = {};
  zml::ByteWriter w(p, sizeof(p));
  sdp_di_get_record rec;
  std::memset(&rec, 0, sizeof(rec));
  // Stands as the failure result when no database has been allocated.
  uint8_t result = 1;
  {
    Lock lock(btapp_dm_mutex);
    if (btui_cb.p_di_db != nullptr)
      result = BTA_DmGetDiRecord(static_cast<uint8_t>(n), &rec, static_cast<sdp_discovery_db*>(btui_cb.p_di_db));
  }
  w.le16(n);
  w.le16(result);
  if (result == 0) {
    w.le32(rec.rec.primary_record ? 1 : 0);
    w.le16(rec.spec_id);
    w.le16(rec.rec.vendor);
    w.le16(rec.rec.vendor_id_source);
    w.le16(rec.rec.product);
    w.le16(rec.rec.version);
    for (const char* s : {rec.rec.client_executable_url, rec.rec.service_description, rec.rec.documentation_url}) {
      // Each text has a fixed, zero-filled slot. Copying at most 127 bytes leaves a terminator,
      // and a short text does not shift the next one.
      char slot[128] = {};
      std::strncpy(slot, s, std::min<size_t>(sizeof(slot) - 1, SDP_MAX_ATTR_LEN));
      w.bytes(slot, sizeof(slot));
    }
    btapp_dm_log_di_record(n, rec);
  } else {
    APPL_TRACE_WARNING("DI record %d: not success", n);
  }
  btapp_dm_send_sig(DTUN_SIG_DM_FETCH_REMOTE_DI_REC, p, sizeof(p));
}

}  // namespace

void btapp_dm_discover_handle_events(BT_HDR* p_msg) {
  const uint16_t event = p_msg->layer_specific - 0x100;
  uint8_t state;
  {
    Lock lock(btapp_dm_mutex);
    // One snapshot decides which signal a result becomes: state 2 is a channel lookup, state 3 a
    // service query.
    state = btapp_dm_discovery_in_progress;
  }
  __android_log_print(ANDROID_LOG_DEBUG, TAG, "btapp_dm_discover_handle_events( %d ): btapp_dm_discovery_in_progress: %d",
                      event, state);
  switch (event) {
    case BTA_DM_DISC_RES_EVT: {
      tBTA_DM_DISC_RES d;
      if (!btapp_relay_rec(p_msg, &d)) break;
      __android_log_print(ANDROID_LOG_DEBUG, TAG, "btapp_dm_discover_handle_events(result=0x%x, services 0x%x)", d.result,
                          d.services);
      if (state == 2) {
        // Written fields take 5 bytes, but the whole zero-padded buffer is sent. The result goes
        // out as received, unlike in the service reply below.
        uint8_t p[9] = {};
        zml::ByteWriter w(p, sizeof(p));
        w.u8(d.result);
        w.le32(d.services);
        btapp_dm_send_sig(DTUN_SIG_DM_RMT_SERVICE_CHANNEL, p, sizeof(p));
      } else if (state == 3) {
        uint8_t p[10] = {};
        zml::ByteWriter w(p, sizeof(p));
        // The result is turned round: 0 from the stack becomes 1 for success. The second byte is 0
        // here and 1 in the busy reply sent by get_services.
        w.u8(d.result == 0 ? 1 : 0);
        w.u8(0);
        w.le32(d.services);
        btapp_dm_send_sig(DTUN_SIG_DM_RMT_SERVICES, p, sizeof(p));
      } else {
        APPL_TRACE_DEBUG("btapp_dm_discover_handle_events(), no discovery in progress");
      }
      break;
    }
    case BTA_DM_DI_DISC_CMPL_EVT: {
      tBTA_DM_DI_DISC_CMPL c;
      if (!btapp_relay_rec(p_msg, &c)) break;
      const uint8_t* a = c.bd_addr;
      APPL_TRACE_EVENT("%s: %d DI record(s), Result:%d [%02X:%02X:%02X:%02X:%02X:%02X]",
                       "btapp_dm_discover_handle_events",
                  c.num_record, c.result, a[0], a[1], a[2], a[3], a[4], a[5]);
      uint8_t p[14] = {};
      zml::ByteWriter w(p, sizeof(p));
      w.bytes(c.bd_addr, BD_ADDR_LEN);
      w.le16(c.num_record);
      w.le16(c.result);
      btapp_dm_send_sig(DTUN_SIG_DM_FETCH_REMOTE_DI_INFO, p, sizeof(p));
      // Record numbers start at 1. The signal with the count goes out first, followed by one
      // signal per record: a count of 2 gives three signals in all.
      for (uint16_t n = 1; n <= c.num_record; ++n) send_di_record(n);
      break;
    }
    case BTA_DM_DISC_CMPL_EVT:
      {
        Lock lock(btapp_dm_mutex);
        // Ends a lookup or service query. No completion signal is needed, as its result was sent
        // on its own event; freeing the state lets a postponed search start.
        btapp_dm_discovery_in_progress = 0;
      }
      btapp_dm_check_pending();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- methods

namespace {

// Starts a device search and keeps its request so that it can be resumed after a cancellation. It
// copies BTAPP_SAVED_METHOD bytes, so msg must be a buffer of that full size, not a shorter raw
// request. The caller must not hold the lock.
void run_discover_devices(const uint8_t* msg) {
  {
    Lock lock(btapp_dm_mutex);
    std::memcpy(btapp_possible_cancel.msg, msg, BTAPP_SAVED_METHOD);
    // State, table and filter are set before the search starts, so that early results meet an
    // empty table and no old filter.
    btapp_dm_discovery_in_progress = 1;
    std::memset(&btui_inq_db, 0, sizeof(btui_inq_db));
    btui_cb.search_services = 0;
  }
  start_search();
  btapp_dm_send_sig(DTUN_SIG_DM_DISCOVERY_STARTED, nullptr, 0);
}

void run_get_scn(const uint8_t* msg) {
  // The 24 bytes are 1 skipped, 1 for the UUID kind, 16 for the UUID and 6 for the address. The
  // UUID field has the same length for all kinds, so the address is always at offset 18.
  zml::ByteReader r(msg + DTUN_HDR_SIZE, 24);
  r.skip(1);
  const uint8_t kind = r.u8();
  uint8_t uuid[16];
  r.bytes(uuid, sizeof(uuid));
  BD_ADDR bda;
  r.bytes(bda, BD_ADDR_LEN);
  bt_uuid_rec u{};
  zml::ByteReader ur(uuid, sizeof(uuid));
  // Short UUIDs are read low byte first from the start of the field: 01 11 gives 0x1101. A kind
  // other than 0 or 1 is treated as a 128-bit UUID and copied in the order received.
  if (kind == 0) {
    u.len = 2;
    u.uu.uuid16 = ur.le16();
    APPL_TRACE_DEBUG("%s: UUID16=0x%02X", "btapp_dm_GetRemoteServiceChannel", u.uu.uuid16);
  } else if (kind == 1) {
    u.len = 4;
    u.uu.uuid32 = ur.le32();
    APPL_TRACE_DEBUG("    UUID32 = 0x%04x", u.uu.uuid32);
  } else {
    u.len = 16;
    std::memcpy(u.uu.uuid128, uuid, sizeof(uuid));
    APPL_TRACE_DEBUG("using 128 bit uuid %x,%x,%x,%x, ...", uuid[0], uuid[1], uuid[2], uuid[3]);
  }
  APPL_TRACE_DEBUG("Starting discovery on %02X:%02X:%02X:%02X:%02X:%02X", bda[0], bda[1], bda[2], bda[3], bda[4],
                   bda[5]);
  {
    Lock lock(btapp_dm_mutex);
    // Set before the query starts, because the result handler chooses its signal by this state.
    btapp_dm_discovery_in_progress = 2;
  }
  BTA_DmDiscoverUUID(bda, &u, btui_discover_cb, 1);
}

// Copies a request into a full-size buffer. The length is the second 16-bit header field plus the
// header itself, cut to BTAPP_SAVED_METHOD; the rest is zeroed so that no bytes of an earlier
// request remain.
void save_msg(uint8_t* dst, const uint8_t* msg) {
  zml::ByteReader r(msg, DTUN_HDR_SIZE);
  r.le16();
  const size_t len = std::min<size_t>(r.le16() + DTUN_HDR_SIZE, BTAPP_SAVED_METHOD);
  std::memset(dst, 0, BTAPP_SAVED_METHOD);
  std::memcpy(dst, msg, len);
}

// Shared path of both service queries. It claims state 3 only when idle; otherwise it answers busy
// at once and does not queue the request. The caller's mask must leave bit 31 clear, since that
// bit carries the decision out of the locked block.
void get_services(const uint8_t* msg, uint32_t mask, const char* fmt) {
  zml::ByteReader r(nullptr, 0);
  if (!btapp_dm_params(msg, &r)) return;
  BD_ADDR bda;
  r.bytes(bda, BD_ADDR_LEN);
  {
    Lock lock(btapp_dm_mutex);
    __android_log_print(ANDROID_LOG_INFO, TAG, fmt, mask, btapp_dm_discovery_in_progress);
    // Test and claim happen under one lock, so two requests cannot both find the state idle.
    if (btapp_dm_discovery_in_progress == 0) {
      btapp_dm_discovery_in_progress = 3;
      std::memcpy(btapp_dm_cb.sdp_bda, bda, BD_ADDR_LEN);
      mask = mask | 0x80000000u;  // marks "start" below
    }
  }
  if ((mask & 0x80000000u) == 0) {
    // The first byte 0 says no success and the second byte 1 says busy; the services field stays
    // zero.
    const uint8_t busy[10] = {0, 1};
    btapp_dm_send_sig(DTUN_SIG_DM_RMT_SERVICES, busy, sizeof(busy));
    return;
  }
  // The marker bit is removed again so that it is not taken for a service.
  BTA_DmDiscover(bda, mask & ~0x80000000u, btui_discover_cb, 1);
}

}  // namespace

void btapp_dm_DiscoverDevices(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!btapp_dm_params(msg, &r)) return;
  APPL_TRACE_DEBUG("%s()", "btapp_dm_DiscoverDevices");
  {
    Lock lock(btapp_dm_mutex);
    // During a channel lookup the request waits in the pending slot, and btapp_dm_check_pending
    // starts it when the lookup completes.
    if (btapp_dm_discovery_in_progress == 2) {
      btapp_dm_pending.code = 1;
      save_msg(btapp_dm_pending.msg, msg);
      __android_log_print(ANDROID_LOG_INFO, TAG, "%s: postponing until current get SCN  is completed/cancelled.",
                          "btapp_dm_DiscoverDevices");
      return;
    }
  }
  // run_discover_devices reads a full-size buffer, so the request is first padded to that size.
  uint8_t saved[BTAPP_SAVED_METHOD];
  save_msg(saved, msg);
  run_discover_devices(saved);
}

void btapp_dm_CancelDiscovery(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!btapp_dm_params(msg, &r)) return;
  APPL_TRACE_DEBUG("%s()", "btapp_dm_CancelDiscovery");
  bool cancel;
  {
    Lock lock(btapp_dm_mutex);
    // Must be read before the state is reset below. Only a running search is cancelled in the
    // stack; its cancel event then sends the completion signal, and the completion event that
    // follows is ignored because the state is no longer 1.
    cancel = btapp_dm_discovery_in_progress == 1;
    if (cancel)
      __android_log_print(ANDROID_LOG_INFO, TAG, "%s: Still searching[btapp_dm_discovery_in_progress =%d] so cancel",
                          "btapp_dm_CancelDiscovery", btapp_dm_discovery_in_progress);
    btapp_dm_discovery_in_progress = 0;
  }
  if (cancel) BTA_DmSearchCancel();
}

void btapp_dm_ResolveName(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!btapp_dm_params(msg, &r)) return;
  BD_ADDR bda;
  r.bytes(bda, BD_ADDR_LEN);
  {
    Lock lock(btapp_dm_mutex);
    // Stored before the request is posted, because the name callback takes the address from here.
    std::memcpy(btapp_dm_cb.rnr_bda, bda, BD_ADDR_LEN);
  }
  btapp_dm_in_btu(resolve_name_in_btu, bda, BD_ADDR_LEN);
}

void btapp_dm_GetRemoteServiceChannel(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!btapp_dm_params(msg, &r)) return;
  bool cancel = false;
  {
    Lock lock(btapp_dm_mutex);
    __android_log_print(ANDROID_LOG_INFO, TAG,
                        "btapp_dm_GetRemoteServiceChannel(): SCN by UUID, btapp_dm_discovery_in_progress: %d",
                        btapp_dm_discovery_in_progress);
    if (btapp_dm_discovery_in_progress != 0) {
      __android_log_print(ANDROID_LOG_INFO, TAG, "%s: postponing until current service discovery is completed/cancelled.",
                          "btapp_dm_GetRemoteServiceChannel");
      // The slot holds one request, so a newer one replaces it. Code 1 in btapp_possible_cancel
      // makes the cancel handler hold back the completion signal and mark the search for
      // resumption.
      save_msg(btapp_dm_pending.msg, msg);
      btapp_dm_pending.code = 2;
      btapp_possible_cancel.code = 1;
      cancel = true;
    }
  }
  if (cancel) {
    // Called with the lock released. The lookup itself starts later, from btapp_dm_check_pending.
    BTA_DmSearchCancel();
    return;
  }
  run_get_scn(msg);
}

void btapp_dm_GetRemoteServices(const uint8_t* msg) {
  // The mask holds bits 5, 6, 18 and 20; bits 5 and 6 are the headset and hands-free services, as
  // in btui_discover_cb.
  get_services(msg, 0x00140060,
               "btapp_dm_GetRemoteServices(): Querying for supported services: %u, btapp_dm_discovery_in_progress: %d");
}

void btapp_dm_GetAllRemoteServices(const uint8_t* msg) {
  get_services(msg, BTA_ALL_SERVICE_MASK,
               "btapp_dm_GetAllRemoteServices(): Querying for ALL available services:x%x, "
               "btapp_dm_discovery_in_progress: %d");
}

void btapp_dm_FetchRemoteDiInfo(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!btapp_dm_params(msg, &r)) return;
  BD_ADDR bda;
  r.bytes(bda, BD_ADDR_LEN);
  void* db;
  {
    Lock lock(btapp_dm_mutex);
    // Allocated on first use and kept for later queries. It must outlive this call, since
    // send_di_record reads the records from it once the query completes.
    if (btui_cb.p_di_db == nullptr) btui_cb.p_di_db = GKI_getbuf(kDiDbSize);
    db = btui_cb.p_di_db;
  }
  // Without a buffer the query is not started, so no signal follows.
  if (db == nullptr) {
    APPL_TRACE_ERROR("btapp_dm_di_discover(): Out of memory");
    APPL_TRACE_ERROR("btapp_dm_di_discover(): Out of memory");
    return;
  }
  BTA_DmDiDiscover(bda, static_cast<sdp_discovery_db*>(db), kDiDbSize, btui_discover_cb);
}

// ---------------------------------------------------------------- framework-layer operations

void btapp_dm_search(uint32_t services, const tBTA_DM_INQ* p_inq) {
  tBTA_DM_INQ inq;
  {
    Lock lock(btapp_dm_mutex);
    // The table holds 25 entries whatever the configuration asks.
    const uint8_t max = btui_cfg.num_inq_devices == 0 || btui_cfg.num_inq_devices > BTUI_MAX_DEVICES
                            ? static_cast<uint8_t>(BTUI_MAX_DEVICES)
                            : btui_cfg.num_inq_devices;
    // A caller's own settings are used unchanged, even if they ask for more devices than the table
    // holds; the result handler's check on rem_index still bounds the table.
    inq = p_inq != nullptr ? *p_inq : search_params(max);
    std::memset(&btui_inq_db, 0, sizeof(btui_inq_db));
    // Both callback and handler compare results with this filter, so it is set before the search
    // starts.
    btui_cb.search_services = services;
  }
  BTA_DmSearch(&inq, services, btui_search_cb);
}

void btapp_dm_cancel_search() { BTA_DmSearchCancel(); }

uint8_t btapp_dm_RNR_requestlist(const BD_ADDR bd_addr) {
  // Devices of this address block answer no name request while they are
  // being discovered.
  static constexpr uint8_t kNoNameReadBlock[3] = {0x36, 0x00, 0x5B};
  // Compares only the first three bytes, so the last three may have any value. A return of 1 marks
  // a device that should not be asked for its name.
  if (std::memcmp(bd_addr, kNoNameReadBlock, sizeof(kNoNameReadBlock)) == 0) return 1;
  APPL_TRACE_DEBUG("This is not btapp_dm_RNR_requestlist");
  return 0;
}

// Builds the service mask from the configuration. Example: client_services 0x1FE loses bits 1 to 4
// (0x1E0), then bits 8 and 7 if both clients are off (0x060); the digit '3' adds 0x08, giving
// 0x068.
void btapp_dm_discover_device(const BD_ADDR bd_addr, uint8_t flag) {
  uint32_t mask;
  {
    Lock lock(btapp_dm_mutex);
    // Not the serial-port family (services 1 to 4); object push (7) and file
    // transfer (8) only when their clients are on; one more by its number.
    mask = btui_cfg.client_services & ~0x1Eu;
    if (!btui_cfg.ftc_included) mask &= ~(1u << 8);
    if (!btui_cfg.opc_included) mask &= ~(1u << 7);
    const char d = btui_cfg.client_service_digit;
    // Applied last, so the digit can bring back a service removed above. A character outside '0'
    // to '9' adds nothing.
    if (d >= '0' && d <= '9') mask |= 1u << (d - '0');
  }
  // The flag is inverted: 0 passes 1, the same value the other service queries use.
  BTA_DmDiscover(bd_addr, mask, btui_discover_cb, flag == 0 ? 1 : 0);
}
