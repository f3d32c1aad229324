// Inquiry, remote names, scan modes and extended inquiry response: the
// device manager's discovery of other devices and its visibility to them.
// Inquiries run once or periodically behind an event filter; their results
// fill a 40-entry database (the oldest entry is replaced when it is full);
// one application name request runs at a time under a 40-second guard; the
// discoverable and connectable modes write the scan settings; EIR data is
// walked within its bounds and summarised as a 64-bit service mask. Stack
// task only; the HCI event dispatch hands this area its events.
#include <algorithm>
#include <cstring>

#include "kernel/byte_stream.h"
#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_int.h"
#include "stack/btm/btm_trace.h"
#include "stack/btu/btu.h"
#include "stack/btu/hcidefs.h"
#include "stack/btu/hcimsgs.h"

// Turns HCI inquiry, name and scan events into database entries, callbacks and stored modes, with
// nearly all state shared through btm_cb.btm_inq_vars. An inquiry moves through v.state: clear the
// event filter, set the wanted one if there is one, then run, and btm_event_filter_complete
// advances it as command completions arrive. Results pass from btm_process_inq_results into the
// database and on to the application, and btm_process_inq_complete closes the round by raising
// inq_counter, the stamp that ties entries to their inquiry. Completion paths copy and clear the
// stored callback before calling it, so the callback finds the slot free. The service mask uses
// the position in the table below as bit number, so reordering the table changes the meaning of
// stored masks.
const uint16_t BTM_EIR_UUID_LKUP_TBL[BTM_EIR_MAX_SERVICES] = {
    0x1000, 0x1101, 0x1102, 0x1103, 0x1104, 0x1105, 0x1106, 0x1107, 0x1108, 0x1109, 0x110A, 0x110B,
    0x110C, 0x110E, 0x1110, 0x1111, 0x1112, 0x1115, 0x1116, 0x1117, 0x1118, 0x111A, 0x111B, 0x111C,
    0x111D, 0x111E, 0x111F, 0x1120, 0x1122, 0x1123, 0x1124, 0x1125, 0x1126, 0x1127, 0x112D, 0x112E,
    0x112F, 0x1130, 0x1131, 0x1200, 0x1303, 0x1304, 0x1132, 0x1133, 0x1401, 0x1402,
};

namespace {

constexpr uint8_t HCI_SUCCESS = 0;
constexpr uint8_t HCI_FILTER_INQUIRY_RESULT = 1;
constexpr uint32_t BTM_INQ_REPLY_TIMEOUT = 3;  // seconds of the transmit-power request

// Inquiry access codes (Assigned Numbers, Baseband), most significant byte first.
constexpr LAP general_inq_lap = {0x9E, 0x8B, 0x33};
constexpr LAP limited_inq_lap = {0x9E, 0x8B, 0x00};

// The Bluetooth base UUID's low 12 bytes in EIR (little-endian) order.
constexpr uint8_t base_uuid_le[12] = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00};

// Address prefix of a car kit that answers only in page-scan repetition mode R2.
constexpr uint8_t mochip[3] = {0x00, 0x1F, 0x65};
constexpr uint8_t HCI_PAGE_SCAN_REP_MODE_R1 = 1;
constexpr uint8_t HCI_PAGE_SCAN_REP_MODE_R2 = 2;
// Bit 15 of a clock offset tells the controller that the low 15 bits hold a real measurement. A
// reported offset of 0x1234 is stored and sent back as 0x9234.
constexpr uint16_t BTM_CLOCK_OFFSET_VALID = 0x8000;

// Scan defaults and limits (slots; Core v2.1, Vol 2, Part E, 7.3.20 and 7.3.22).
constexpr uint16_t BTM_DEFAULT_DISC_WINDOW = 0x12;
// Scan times count slots of 0.625 ms, so 0x800 (2048) is 1.28 s between scans and the default
// window of 0x12 (18) is 11.25 ms of listening.
constexpr uint16_t BTM_DEFAULT_DISC_INTERVAL = 0x800;
constexpr uint16_t BTM_DEFAULT_CONN_WINDOW = 0x12;
constexpr uint16_t BTM_DEFAULT_CONN_INTERVAL = 0x800;
// The bounds are inclusive in scan_args_ok: windows run from 17 to 4096 slots and intervals from
// 18 to 4096, and the window may equal the interval, which means continuous scanning.
constexpr uint16_t BTM_MIN_SCAN_WINDOW = 0x11;
constexpr uint16_t BTM_MAX_SCAN_WINDOW = 0x1000;
constexpr uint16_t BTM_MIN_SCAN_INTERVAL = 0x12;
constexpr uint16_t BTM_MAX_SCAN_INTERVAL = 0x1000;
constexpr uint8_t HCI_INQUIRY_SCAN_ENABLED = 0x01;
constexpr uint8_t HCI_PAGE_SCAN_ENABLED = 0x02;

// Class of device (Assigned Numbers, Baseband): limited discoverable is
// service class bit 13, byte 1 bit 5 of the stored (most significant first)
// class; the format bits are the two lowest bits.
constexpr uint8_t BTM_COD_LIMITED_DISCOVERABLE = 0x20;
constexpr uint8_t BTM_COD_FORMAT_MASK = 0x03;

// Feature bits (Core v2.1, Vol 2, Part C, 3.3).
constexpr uint8_t FEAT3_INQ_RSSI = 0x40;
constexpr uint8_t FEAT3_INTERLACED_PAGE_SCAN = 0x20;
constexpr uint8_t FEAT3_INTERLACED_INQ_SCAN = 0x10;
constexpr uint8_t FEAT6_EXT_INQ_RSP = 0x01;

// Inclusive range in dBm that BTM_WriteInquiryTxPower accepts before it sends anything.
constexpr int8_t BTM_MIN_INQ_TX_POWER = -70;
constexpr int8_t BTM_MAX_INQ_TX_POWER = 20;

// Periodic inquiry limits (Core v2.1, Vol 2, Part E, 7.1.3).
constexpr uint8_t BTM_MAX_INQUIRY_LENGTH = 48;
// The three period limits are themselves refused, because BTM_SetPeriodicInquiryMode compares
// against them with <= or ==. The minimum period may therefore be 2 to 0xFFFE, and the maximum
// must be at least 3.
constexpr uint16_t BTM_PER_INQ_MIN_MIN_PERIOD = 1;
constexpr uint16_t BTM_PER_INQ_MAX_MIN_PERIOD = 0xFFFF;
constexpr uint16_t BTM_PER_INQ_MIN_MAX_PERIOD = 2;

tBTM_INQUIRY_VARS& inq() { return btm_cb.btm_inq_vars; }

// An inquiry (once or periodic) is marked active; the simple-pairing stop
// bit alone is none.
bool inquiry_marked() {
  constexpr uint8_t kInquiryBits =
      BTM_GENERAL_INQUIRY_ACTIVE | BTM_LIMITED_INQUIRY_ACTIVE | BTM_PERIODIC_INQUIRY_ACTIVE;
  return (inq().inq_active & kInquiryBits) != 0;
}
const uint8_t* local_features() { return btm_cb.devcb.local_features; }

// One entry of the seen-address list.
struct tINQ_BDADDR {
  // Value of inq_counter when the address was added; btm_inq_find_bdaddr matches an address only
  // under the current counter.
  uint32_t inq_count;
  BD_ADDR bd_addr;
};

// p_bd_db is a raw byte buffer sized in btm_initiate_inquiry as an array of tINQ_BDADDR, so the
// element type here and the size there must stay in step. The result is null while no list is
// allocated.
tINQ_BDADDR* seen_list() { return reinterpret_cast<tINQ_BDADDR*>(inq().p_bd_db); }

// Can be called repeatedly: the pointer is cleared after the free, so a second call frees nothing.
// The counts go to zero with it, since they describe the buffer that has just gone.
void btm_clr_inq_result_flt() {
  tBTM_INQUIRY_VARS& v = inq();
  if (v.p_bd_db) {
    GKI_freebuf(v.p_bd_db);
    v.p_bd_db = nullptr;
  }
  v.num_bd_entries = 0;
  v.max_bd_entries = 0;
}

// TRUE when bda was already seen in this inquiry; otherwise it is added
// while the list has room.
bool btm_inq_find_bdaddr(const BD_ADDR bda) {
  tBTM_INQUIRY_VARS& v = inq();
  tINQ_BDADDR* list = seen_list();
  // Without a list nothing counts as seen; repeats are then recognised in btm_process_inq_results
  // by the entry's inq_count alone.
  if (!list) return false;
  for (uint16_t i = 0; i < v.num_bd_entries; ++i)
    if (list[i].inq_count == v.inq_counter && bdcmp(list[i].bd_addr, bda) == 0) return true;
  if (v.num_bd_entries < v.max_bd_entries) {
    list[v.num_bd_entries].inq_count = v.inq_counter;
    bdcpy(list[v.num_bd_entries].bd_addr, bda);
    v.num_bd_entries++;
  }
  // Also the answer when the list is full and the address could not be stored, so a later response
  // from that device reaches the inq_count check instead.
  return false;
}

// The pointer leads into the database itself. It keeps naming the same device only until the entry
// is cleared, replaced by btm_inq_db_new or moved by btm_sort_inq_result.
tINQ_DB_ENT* btm_inq_db_find(const BD_ADDR bda) {
  for (tINQ_DB_ENT& e : inq().inq_db)
    if (e.in_use && bdcmp(e.inq_info.results.remote_bd_addr, bda) == 0) return &e;
  return nullptr;
}

// The second argument is FALSE for an entry about to be removed and TRUE for one that was added or
// refreshed. The callback gets a pointer into the live entry, so removals must be reported before
// the entry is wiped.
void report_db_change(tINQ_DB_ENT* e, BOOLEAN is_new) {
  if (inq().p_inq_change_cb) inq().p_inq_change_cb(&e->inq_info, is_new);
}

// The first free entry, else the oldest one (reported as removed).
tINQ_DB_ENT* btm_inq_db_new(const BD_ADDR bda) {
  tINQ_DB_ENT* p_old = nullptr;
  tINQ_DB_ENT* p_new = nullptr;
  for (tINQ_DB_ENT& e : inq().inq_db) {
    if (!e.in_use) {
      p_new = &e;
      break;
    }
    // Age is the tick count of the response that last made the entry new. With entries stamped
    // 500, 200 and 900 in a full database, the one at 200 is given up; on equal stamps the lower
    // index goes.
    if (p_old == nullptr || e.time_of_resp < p_old->time_of_resp) p_old = &e;
  }
  // Reached only when the loop found no free slot, so p_old has been set by then. The report comes
  // before the wipe below so that the listener can still read the departing device's address.
  if (p_new == nullptr) {
    p_new = p_old;
    report_db_change(p_new, FALSE);
  }
  *p_new = tINQ_DB_ENT{};
  bdcpy(p_new->inq_info.results.remote_bd_addr, bda);
  p_new->in_use = TRUE;
  return p_new;
}

// A null address clears the whole database, otherwise just the matching entry goes. Only in_use is
// reset; the old contents stay until btm_inq_db_new wipes the slot for its next device.
void btm_clr_inq_db(const uint8_t* p_bda) {
  for (tINQ_DB_ENT& e : inq().inq_db) {
    if (!e.in_use) continue;
    if (p_bda == nullptr || bdcmp(e.inq_info.results.remote_bd_addr, p_bda) == 0) {
      report_db_change(&e, FALSE);
      e.in_use = FALSE;
    }
  }
}

// Sends the inquiry-result event filter of the stored parameters' condition.
bool btm_set_inq_event_filter(uint8_t cond_type, const uint8_t* p_cond) {
  uint8_t len = 0;
  switch (cond_type) {
    case BTM_FILTER_COND_DEVICE_CLASS:
    case BTM_FILTER_COND_BD_ADDR:
      len = BTM_FILTER_COND_LEN;
      break;
    default:
      // Any other condition type carries no data, so a pointer passed along with it is dropped and
      // the length stays 0.
      p_cond = nullptr;
      break;
  }
  // Set before the send and left set when the send fails, so a caller that gets false must clear
  // it itself. Otherwise BTM_StartInquiry would keep answering BTM_BUSY.
  inq().inqfilt_active = TRUE;
  return btsnd_hcic_set_event_filter(HCI_FILTER_INQUIRY_RESULT, cond_type, p_cond, len);
}

// Starts the inquiry proper once the event filter is in place.
void btm_initiate_inquiry() {
  tBTM_INQUIRY_VARS& v = inq();
  btm_acl_update_busy_level(BTM_BLI_INQ_EVT);
  // Simple pairing may begin while the filter commands are still outstanding. btm_inq_stop_on_ssp
  // can then only set its bit, and this check ends the inquiry as failed before it reaches the
  // controller.
  if (v.inq_active & BTM_SSP_INQUIRY_ACTIVE) {
    btm_process_inq_complete(HCI_ERR_UNSPECIFIED);
    return;
  }
  // Also keeps the count within what the cast to uint8_t below is meant to carry. A max_resps of 0
  // means no limit and passes through unchanged.
  if (v.inqparms.max_resps > BTM_INQ_MAX_RESPONSES) v.inqparms.max_resps = BTM_INQ_MAX_RESPONSES;
  const uint8_t* lap = (v.inq_active & BTM_LIMITED_INQUIRY_ACTIVE) ? limited_inq_lap : general_inq_lap;
  bool sent;
  if (v.inq_active & BTM_PERIODIC_INQUIRY_ACTIVE) {
    sent = btsnd_hcic_per_inq_mode(v.per_max_delay, v.per_min_delay, lap, v.inqparms.duration,
                                   static_cast<uint8_t>(v.inqparms.max_resps));
  } else {
    // The seen list belongs to a single one-shot inquiry, so the old one goes first. If the
    // allocation fails the inquiry still runs, without the list. Periodic inquiries have no list
    // because a device is to be reported again in each round.
    btm_clr_inq_result_flt();
    v.p_bd_db = static_cast<uint8_t*>(GKI_getbuf(BTM_INQ_BD_DB_CAPACITY * sizeof(tINQ_BDADDR)));
    if (v.p_bd_db) {
      std::memset(v.p_bd_db, 0, BTM_INQ_BD_DB_CAPACITY * sizeof(tINQ_BDADDR));
      v.max_bd_entries = BTM_INQ_BD_DB_CAPACITY;
    }
    // No limit in the controller: the host keeps the count.
    sent = btsnd_hcic_inquiry(lap, v.inqparms.duration, 0);
  }
  // The completion path frees the seen list, resets the state and tells the application. For a
  // periodic inquiry it returns early and leaves the inquiry marked active.
  if (!sent) btm_process_inq_complete(HCI_ERR_UNSPECIFIED);
}

// Ordered by RSSI, highest first, among the first n entries.
void btm_sort_inq_result() {
  // Exchange sort that moves whole entries, so tBTM_INQ_INFO pointers obtained earlier may name a
  // different device afterwards. RSSI values of -80, -40 and -60 end up as -40, -60, -80.
  tBTM_INQUIRY_VARS& v = inq();
  // num_resp counts responses and can exceed the number of database slots once entries have been
  // replaced, so it is capped before it is used as an array bound.
  const int n = std::min<int>(v.inq_cmpl_info.num_resp, BTM_INQ_DB_SIZE);
  void* tmp = GKI_getbuf(sizeof(tINQ_DB_ENT));
  // With no scratch buffer the results simply stay in their arrival order.
  if (!tmp) return;
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      if (v.inq_db[j].inq_info.results.rssi > v.inq_db[i].inq_info.results.rssi) {
        std::memcpy(tmp, &v.inq_db[j], sizeof(tINQ_DB_ENT));
        std::memcpy(&v.inq_db[j], &v.inq_db[i], sizeof(tINQ_DB_ENT));
        std::memcpy(&v.inq_db[i], tmp, sizeof(tINQ_DB_ENT));
      }
    }
  }
  GKI_freebuf(tmp);
}

bool starts_with_mochip(const BD_ADDR bda) { return std::memcmp(bda, mochip, sizeof(mochip)) == 0; }

// Linear search giving the table position of a 16-bit UUID, which serves as its bit number in the
// service mask: 0x1101 gives 1 and 0x1126 gives 32. BTM_EIR_MAX_SERVICES means the UUID is not in
// the table, and callers must test for it before computing a word index.
uint8_t btm_eir_uuid_index(uint16_t uuid16) {
  for (uint8_t i = 0; i < BTM_EIR_MAX_SERVICES; ++i)
    if (BTM_EIR_UUID_LKUP_TBL[i] == uuid16) return i;
  return BTM_EIR_MAX_SERVICES;
}

// Single end point for an application name request, whether it succeeded or failed. The guard
// timer, active flag, address and callback slot are all released before the callback runs, so the
// callback may start the next name request at once.
void btm_complete_rem_name(uint16_t status, const uint8_t* p_name, uint16_t name_len) {
  tBTM_INQUIRY_VARS& v = inq();
  btu_stop_timer(&v.rmt_name_timer_ent);
  v.remname_active = FALSE;
  tBTM_REMOTE_DEV_NAME rem{};
  rem.status = status;
  if (status == BTM_SUCCESS && p_name) {
    const uint16_t n = std::min<uint16_t>(name_len, BTM_MAX_REM_BD_NAME_LEN);
    std::memcpy(rem.remote_bd_name, p_name, n);
    // The name field may be padded with zeros, so the length stops at the first one: "Phone" in a
    // longer padded field gives 5. A name that fills the field without a terminator gives n.
    rem.length = static_cast<uint16_t>(strnlen(reinterpret_cast<const char*>(rem.remote_bd_name), n));
  }
  tBTM_CMPL_CB p_cb = v.p_remname_cmpl_cb;
  v.p_remname_cmpl_cb = nullptr;
  std::memset(v.remname_bda, 0, BD_ADDR_LEN);
  if (p_cb) p_cb(&rem);
}

bool scan_args_ok(uint16_t window, uint16_t interval) {
  return window >= BTM_MIN_SCAN_WINDOW && window <= BTM_MAX_SCAN_WINDOW && interval >= BTM_MIN_SCAN_INTERVAL &&
         interval <= BTM_MAX_SCAN_INTERVAL && window <= interval;
}

// The service mask of one UUID size from a list element (complete type
// first, then incomplete).
void eir_mask_from_list(const uint8_t* p_eir, size_t eir_len, uint8_t complete, uint8_t more, uint8_t size,
                        tBTM_INQ_RESULTS* p_results, bool* p_complete) {
  uint8_t data_len = 0;
  const uint8_t* p = btm_eir_find(p_eir, eir_len, complete, &data_len);
  if (p) {
    if (p_complete) *p_complete = true;
  } else {
    p = btm_eir_find(p_eir, eir_len, more, &data_len);
  }
  if (!p) return;
  zml::ByteReader r(p, data_len);
  // A trailing fragment shorter than one UUID is ignored. The continue statements below run after
  // the UUID has been consumed, so skipping one still moves the loop forward.
  while (r.remaining() >= size) {
    uint16_t uuid16 = 0;
    if (size == LEN_UUID_16) {
      uuid16 = r.le16();
    } else if (size == LEN_UUID_32) {
      const uint32_t u = r.le32();
      // The lookup table holds only 16-bit values, so larger 32-bit UUIDs have no bit to set. Zero
      // is skipped here as it is for the other sizes below.
      if (u == 0 || u > 0xFFFF) continue;
      uuid16 = static_cast<uint16_t>(u);
    } else {
      uint8_t u[LEN_UUID_128];
      r.bytes(u, sizeof(u));
      // Only UUIDs built on the Bluetooth base can be shortened. The low 12 bytes must match the
      // base and the top two must be zero; then bytes 12 and 13 hold the short form, for example
      // 0x0B and 0x11 give 0x110B.
      if (std::memcmp(u, base_uuid_le, sizeof(base_uuid_le)) != 0 || u[14] != 0 || u[15] != 0) continue;
      uuid16 = static_cast<uint16_t>(u[12] | (u[13] << 8));
    }
    if (uuid16) BTM_AddEirService(p_results->eir_uuid, uuid16);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Initialisation and reset.

void btm_inq_db_init() { inq().no_inc_ssp = FALSE; }

void btm_inq_check_ageing() {}

// Brings discovery back to idle after a device reset and answers waiting requests, since their HCI
// events will not be handled any more. Flags and callback slots are cleared before the callback
// runs. The change and result-filter callbacks stay registered, so a change listener hears of the
// entries removed here.
void btm_inq_db_reset() {
  tBTM_INQUIRY_VARS& v = inq();
  btu_stop_timer(&v.inq_timer_ent);

  if (v.inq_active) {
    const uint8_t was = v.inq_active;
    v.inq_active = 0;
    // Periodic inquiries have no completion callback (BTM_SetPeriodicInquiryMode stores null), so
    // they end silently.
    if (!(was & BTM_PERIODIC_INQUIRY_ACTIVE)) {
      tBTM_CMPL_CB p_cb = v.p_inq_cmpl_cb;
      v.p_inq_cmpl_cb = nullptr;
      v.inq_cmpl_info.status = BTM_SUCCESS;
      if (p_cb) p_cb(&v.inq_cmpl_info);
    }
  }
  if (v.remname_active) {
    btu_stop_timer(&v.rmt_name_timer_ent);
    v.remname_active = FALSE;
    std::memset(v.remname_bda, 0, BD_ADDR_LEN);
    tBTM_CMPL_CB p_cb = v.p_remname_cmpl_cb;
    v.p_remname_cmpl_cb = nullptr;
    tBTM_REMOTE_DEV_NAME rem{};
    rem.status = BTM_DEV_RESET;
    if (p_cb) p_cb(&rem);
  }
  if (v.inqfilt_active) {
    v.inqfilt_active = FALSE;
    tBTM_CMPL_CB p_cb = v.p_inqfilter_cmpl_cb;
    v.p_inqfilter_cmpl_cb = nullptr;
    // The filter callback receives a pointer to a plain status byte, while the inquiry and name
    // callbacks above receive a pointer to a result structure.
    uint8_t status = BTM_DEV_RESET;
    if (p_cb) p_cb(&status);
  }
  v.state = BTM_INQ_INACTIVE_STATE;
  // Completions still owed to cancelled filter commands are forgotten; a leftover count would
  // swallow the first genuine completion after the reset.
  v.pending_filt_complete_event = 0;
  v.p_inq_results_cb = nullptr;
  btm_clr_inq_db(nullptr);
  btm_clr_inq_result_flt();
  v.discoverable_mode = BTM_NON_DISCOVERABLE;
  v.connectable_mode = BTM_NON_CONNECTABLE;
  v.page_scan_type = 0;
  v.inq_scan_type = 0;
}

// ---------------------------------------------------------------------------
// Inquiry.

uint8_t BTM_StartInquiry(const tBTM_INQ_PARMS* p_inqparms, tBTM_INQ_RESULTS_CB p_results_cb,
                         tBTM_CMPL_CB p_cmpl_cb) {
  tBTM_INQUIRY_VARS& v = inq();
  if (p_inqparms == nullptr) return BTM_ILLEGAL_VALUE;
  BTM_TRACE_API("BTM_StartInquiry: mode: %d, dur: %d, rsps: %d, flt: %d", p_inqparms->mode, p_inqparms->duration,
                p_inqparms->max_resps, p_inqparms->filter_cond_type);
  // inq_active includes the simple-pairing bit, so new inquiries are also refused until
  // btm_inq_clear_ssp is called. The filter flag covers a filter command whose completion is still
  // awaited.
  if (v.inq_active || v.inqfilt_active) return BTM_BUSY;
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  // Arguments are checked before anything is marked busy, so a refused
  // request leaves no inquiry behind.
  if (p_inqparms->mode > BTM_LIMITED_INQUIRY) return BTM_ILLEGAL_VALUE;
  if (p_inqparms->filter_cond_type > BTM_FILTER_COND_BD_ADDR) return BTM_ILLEGAL_VALUE;

  v.inqparms = *p_inqparms;
  v.p_inq_results_cb = p_results_cb;
  v.p_inq_cmpl_cb = p_cmpl_cb;
  v.inq_cmpl_info.num_resp = 0;
  // The mode is used as a shift count, so the inquiry mode constants must equal the bit positions
  // of the matching BTM_*_INQUIRY_ACTIVE flags.
  v.inq_active = static_cast<uint8_t>(1u << p_inqparms->mode);

  // The old filter is cleared first when a new condition is to be set.
  v.state = p_inqparms->filter_cond_type == BTM_CLR_INQUIRY_FILTER ? BTM_INQ_SET_FILT_STATE : BTM_INQ_CLR_FILT_STATE;
  if (btm_set_inq_event_filter(BTM_CLR_INQUIRY_FILTER, nullptr)) return BTM_CMD_STARTED;

  // Not sent: the inquiry never started and leaves no busy state.
  v.inqfilt_active = FALSE;
  v.inq_active = 0;
  v.state = BTM_INQ_INACTIVE_STATE;
  v.p_inq_results_cb = nullptr;
  v.p_inq_cmpl_cb = nullptr;
  return BTM_NO_RESOURCES;
}

uint8_t BTM_SetPeriodicInquiryMode(const tBTM_INQ_PARMS* p_inqparms, uint16_t max_delay, uint16_t min_delay,
                                   tBTM_INQ_RESULTS_CB p_results_cb) {
  tBTM_INQUIRY_VARS& v = inq();
  if (p_inqparms == nullptr) return BTM_ILLEGAL_VALUE;
  BTM_TRACE_API("BTM_SetPeriodicInquiryMode: mode: %d, dur: %d, rsps: %d, flt: %d, min: %d, max: %d",
                p_inqparms->mode, p_inqparms->duration, p_inqparms->max_resps, p_inqparms->filter_cond_type,
                min_delay, max_delay);
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  if (v.inq_active || v.inqfilt_active) return BTM_BUSY;
  // The checks enforce duration < min_delay < max_delay, so that one inquiry ends before the next
  // is due. The smallest accepted set is duration 1, min_delay 2, max_delay 3.
  if (p_inqparms->mode > BTM_LIMITED_INQUIRY || p_inqparms->duration < 1 ||
      p_inqparms->duration > BTM_MAX_INQUIRY_LENGTH || p_inqparms->duration >= min_delay ||
      min_delay <= BTM_PER_INQ_MIN_MIN_PERIOD || min_delay == BTM_PER_INQ_MAX_MIN_PERIOD || max_delay <= min_delay ||
      max_delay <= BTM_PER_INQ_MIN_MAX_PERIOD)
    return BTM_ILLEGAL_VALUE;
  if (p_inqparms->filter_cond_type > BTM_FILTER_COND_BD_ADDR) return BTM_ILLEGAL_VALUE;

  v.inqparms = *p_inqparms;
  v.per_min_delay = min_delay;
  v.per_max_delay = max_delay;
  v.inq_cmpl_info.num_resp = 0;
  v.p_inq_results_cb = p_results_cb;
  v.p_inq_cmpl_cb = nullptr;
  v.inq_active = static_cast<uint8_t>(BTM_PERIODIC_INQUIRY_ACTIVE | (1u << p_inqparms->mode));

  v.state = p_inqparms->filter_cond_type == BTM_CLR_INQUIRY_FILTER ? BTM_INQ_SET_FILT_STATE : BTM_INQ_CLR_FILT_STATE;
  if (btm_set_inq_event_filter(BTM_CLR_INQUIRY_FILTER, nullptr)) return BTM_CMD_STARTED;

  v.inqfilt_active = FALSE;
  v.inq_active = 0;
  v.state = BTM_INQ_INACTIVE_STATE;
  v.p_inq_results_cb = nullptr;
  return BTM_NO_RESOURCES;
}

uint8_t BTM_CancelInquiry() {
  tBTM_INQUIRY_VARS& v = inq();
  BTM_TRACE_API("BTM_CancelInquiry called");
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  // A periodic inquiry carries a general or limited bit too, so it is excluded here and left to
  // BTM_CancelPeriodicInquiry. With nothing to cancel the answer is success.
  if (!(v.inq_active & (BTM_GENERAL_INQUIRY_ACTIVE | BTM_LIMITED_INQUIRY_ACTIVE)) ||
      (v.inq_active & BTM_PERIODIC_INQUIRY_ACTIVE))
    return BTM_SUCCESS;

  uint8_t status = BTM_SUCCESS;
  v.inq_active &= BTM_SSP_INQUIRY_ACTIVE;
  v.state = BTM_INQ_INACTIVE_STATE;
  v.p_inq_results_cb = nullptr;
  v.p_inq_cmpl_cb = nullptr;
  // While the filter is being set no inquiry has reached the controller, so there is none to
  // cancel. The outstanding filter command will still complete, and the pending count makes
  // btm_event_filter_complete discard that event instead of taking it for a later inquiry's.
  if (v.inqfilt_active) {
    v.inqfilt_active = FALSE;
    v.pending_filt_complete_event++;
  } else if (!btsnd_hcic_inq_cancel()) {
    status = BTM_NO_RESOURCES;
  }
  btm_acl_update_busy_level(BTM_BLI_INQ_DONE_EVT);
  // Closes the round as a normal completion would, so entries found before the cancel still count
  // as the last inquiry's results in BTM_InqFirstResult.
  v.inq_counter++;
  btm_clr_inq_result_flt();
  return status;
}

uint8_t BTM_CancelPeriodicInquiry() {
  tBTM_INQUIRY_VARS& v = inq();
  BTM_TRACE_API("BTM_CancelPeriodicInquiry called");
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  if (!(v.inq_active & BTM_PERIODIC_INQUIRY_ACTIVE)) return BTM_SUCCESS;
  v.inq_active = 0;
  v.p_inq_results_cb = nullptr;
  const bool sent = btsnd_hcic_exit_per_inq();
  // Must read the state before the next line resets it. A cancel during either filter step leaves
  // one completion on its way that has to be ignored.
  if (v.state == BTM_INQ_CLR_FILT_STATE || v.state == BTM_INQ_SET_FILT_STATE) v.pending_filt_complete_event++;
  v.state = BTM_INQ_INACTIVE_STATE;
  v.inq_counter++;
  v.inqfilt_active = FALSE;
  return sent ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

uint8_t BTM_IsInquiryActive() { return inq().inq_active; }

// Completions are matched to their requests by order alone: those owed to cancelled inquiries are
// used up first, then the event is applied to the request in progress according to v.state.
void btm_event_filter_complete(const uint8_t* p, uint16_t len) {
  tBTM_INQUIRY_VARS& v = inq();
  if (v.pending_filt_complete_event) {
    v.pending_filt_complete_event--;
    return;
  }
  if (!v.inqfilt_active) return;

  zml::ByteReader r(p, len);
  uint8_t hci_status = r.u8();
  // An event too short to hold a status byte is treated as a failed command.
  if (!r.ok()) hci_status = HCI_ERR_UNSPECIFIED;
  uint8_t status = BTM_SUCCESS;
  if (hci_status != HCI_SUCCESS) {
    BTM_TRACE_WARNING("BTM Warning: Set Event Filter Failed (HCI returned 0x%x)", hci_status);
    status = BTM_ERR_PROCESSING;
  }

  if (v.state == BTM_INQ_INACTIVE_STATE) {
    // A filter set for someone else.
    v.inqfilt_active = FALSE;
    tBTM_CMPL_CB p_cb = v.p_inqfilter_cmpl_cb;
    if (p_cb) p_cb(&status);
    return;
  }
  // A failed filter ends the inquiry before it started. Everything that marks it as running is
  // cleared first, so the callback can begin a new one.
  if (status != BTM_SUCCESS) {
    v.inq_cmpl_info.status = status;
    tBTM_CMPL_CB p_cb = v.p_inq_cmpl_cb;
    v.p_inq_cmpl_cb = nullptr;
    v.p_inq_results_cb = nullptr;
    v.state = BTM_INQ_INACTIVE_STATE;
    v.inqfilt_active = FALSE;
    v.inq_active = 0;
    if (p_cb) p_cb(&v.inq_cmpl_info);
    return;
  }
  // The clear has completed and the real condition goes out now. inqfilt_active stays set, because
  // a second completion is expected before the inquiry can start.
  if (v.state == BTM_INQ_CLR_FILT_STATE) {
    if (btm_set_inq_event_filter(v.inqparms.filter_cond_type, v.inqparms.filter_cond)) {
      v.state = BTM_INQ_SET_FILT_STATE;
    } else {
      // Cleared by hand because btm_process_inq_complete, which does the rest of the tidying and
      // calls the application, does not touch this flag.
      v.inqfilt_active = FALSE;
      btm_process_inq_complete(HCI_ERR_UNSPECIFIED);
    }
    return;
  }
  v.inqfilt_active = FALSE;
  v.state = BTM_INQ_ACTIVE_STATE;
  btm_initiate_inquiry();
}

// Parses responses in all three result formats and stores them, reporting those that are new in
// this round or stronger than before. Its pieces work in order: the seen list drops repeats, the
// application filter may refuse a device, then the database entry is found or made, and inq_count
// against inq_counter decides whether it is new.
void btm_process_inq_results(const uint8_t* p, uint16_t len, uint8_t inq_res_mode) {
  tBTM_INQUIRY_VARS& v = inq();
  if (!inquiry_marked()) return;
  zml::ByteReader r(p, len);
  const uint8_t num_resp = r.u8();
  if (!r.ok()) {
    BTM_TRACE_ERROR("Inquiry result dropped: no response count");
    return;
  }
  const bool periodic = (v.inq_active & BTM_PERIODIC_INQUIRY_ACTIVE) != 0;

  for (uint8_t i = 0; i < num_resp; ++i) {
    // Responses still arriving after the requested number was reached are dropped, since the
    // controller may deliver some before the cancel takes effect.
    if (v.inqparms.max_resps && v.inq_cmpl_info.num_resp >= v.inqparms.max_resps) return;

    BD_ADDR bda;
    DEV_CLASS dc;
    // HCI sends addresses and device classes least significant byte first, while the stack keeps
    // them most significant first.
    r.bytes_reversed(bda, BD_ADDR_LEN);
    const uint8_t psrm = r.u8();
    const uint8_t psper = r.u8();
    uint8_t psmode = 0;
    // Only the standard format has this byte, and only the others have the RSSI byte further down,
    // so each response takes 14 bytes either way: 6+1+1+1+3+2 or 6+1+1+3+2+1.
    if (inq_res_mode == BTM_INQ_RESULT_STANDARD) psmode = r.u8();
    r.bytes_reversed(dc, DEV_CLASS_LEN);
    const uint16_t clock_offset = r.le16();
    int8_t rssi = 0;
    if (inq_res_mode != BTM_INQ_RESULT_STANDARD) rssi = static_cast<int8_t>(r.u8());
    // One check covers the reads since the top of the loop. Nothing has been stored for this
    // response yet, so a truncated one leaves no trace, while earlier complete ones are kept.
    if (!r.ok()) {
      BTM_TRACE_ERROR("Inquiry result dropped: response %u of %u is cut short", i + 1, num_resp);
      return;
    }
    // The EIR data as a zero-filled area of its full size: a walk over it
    // ends at the first zero length and never reaches past the event.
    uint8_t eir[BTM_EIR_MAX_LEN] = {};
    if (inq_res_mode == BTM_INQ_RESULT_EXTENDED) {
      const size_t n = std::min<size_t>(r.remaining(), BTM_EIR_MAX_LEN);
      r.bytes(eir, n);
    }

    tINQ_DB_ENT* p_i = btm_inq_db_find(bda);
    bool update = false;
    if (!periodic && v.p_bd_db) {
      if (btm_inq_find_bdaddr(bda)) {
        // With report_dup set, a repeat passes only if its signal is stronger: -50 after -70 is
        // reported, -80 after -70 is not. An RSSI of 0 is what the standard format leaves here, so
        // it is no measurement. p_i can be null when the entry was removed since the first
        // response.
        if (rssi != 0 && v.inqparms.report_dup && p_i && rssi > p_i->inq_info.results.rssi) {
          BTM_TRACE_DEBUG("update RSSI new:%d, old:%d", rssi, p_i->inq_info.results.rssi);
          p_i->inq_info.results.rssi = rssi;
          update = true;
        } else {
          continue;  // a repeat
        }
      }
    }
    // Asked after the address went onto the seen list, so a refused device is not offered again
    // during the same one-shot inquiry while the list had room for it. A refused device gets no
    // database entry.
    if (v.p_inq_filter_cb && !v.p_inq_filter_cb(bda, dc)) continue;

    bool is_new = false;
    if (p_i == nullptr) {
      p_i = btm_inq_db_new(bda);
      is_new = true;
    } else if (p_i->inq_count != v.inq_counter) {
      is_new = true;
    }

    tBTM_INQ_RESULTS& res = p_i->inq_info.results;
    // Written even for responses that are not reported. Standard results get a marker value
    // instead of a number that could be mistaken for a real signal level.
    res.rssi = inq_res_mode == BTM_INQ_RESULT_STANDARD ? BTM_INQ_RES_IGNORE_RSSI : rssi;

    if (is_new) {
      if (starts_with_mochip(bda)) {
        res.page_scan_rep_mode = HCI_PAGE_SCAN_REP_MODE_R2;
        BTM_TRACE_DEBUG("btm_inq_mochip - filtering for Kia K5");
      } else {
        res.page_scan_rep_mode = psrm;
      }
      res.page_scan_per_mode = psper;
      res.page_scan_mode = psmode;
      std::memcpy(res.dev_class, dc, DEV_CLASS_LEN);
      res.clock_offset = static_cast<uint16_t>(clock_offset | BTM_CLOCK_OFFSET_VALID);
      p_i->time_of_resp = GKI_get_tick_count();
      p_i->inq_count = v.inq_counter;
      v.inq_cmpl_info.num_resp++;
      // The controller was started without a limit, so the host stops it at the requested count.
      // The test is for equality, so the cancel goes out once, on the response that reaches the
      // limit. Periodic inquiries gave their limit to the controller.
      if (!periodic && v.inqparms.max_resps && v.inq_cmpl_info.num_resp == v.inqparms.max_resps) {
        btsnd_hcic_inq_cancel();
        btm_acl_update_busy_level(BTM_BLI_INQ_DONE_EVT);
      }
      if (inq_res_mode == BTM_INQ_RESULT_EXTENDED) {
        // btm_set_eir_uuid only adds bits, so services from an earlier inquiry would linger
        // without this reset.
        res.eir_uuid[0] = res.eir_uuid[1] = 0;
        res.eir_complete_list = FALSE;
        btm_set_eir_uuid(eir, sizeof(eir), &res);
      }
      p_i->inq_info.appl_knows_rem_name = FALSE;
    }

    if (is_new || update) {
      // The EIR pointer refers to a local array, so the callback must copy what it wants to keep.
      // It is null for formats without EIR.
      if (v.p_inq_results_cb)
        v.p_inq_results_cb(&res, inq_res_mode == BTM_INQ_RESULT_EXTENDED ? eir : nullptr);
      report_db_change(p_i, TRUE);
    }
  }
}

// Ends a round for the controller's complete event and for local failures alike. The busy level is
// lowered even if no inquiry is marked, because a cancelled inquiry may already have cleared its
// bits.
void btm_process_inq_complete(uint8_t status) {
  tBTM_INQUIRY_VARS& v = inq();
  btm_acl_update_busy_level(BTM_BLI_INQ_DONE_EVT);
  if (!inquiry_marked()) return;
  v.inq_counter++;
  v.inq_cmpl_info.status = status == HCI_SUCCESS ? BTM_SUCCESS : BTM_ERR_PROCESSING;
  // A periodic inquiry stays active with its result callback in place; only the counter moved,
  // which starts a new round for the is_new test.
  if (v.inq_active & BTM_PERIODIC_INQUIRY_ACTIVE) return;

  v.state = BTM_INQ_INACTIVE_STATE;
  btm_clr_inq_result_flt();
  // Sorting precedes the callback so that an application walking the database from it sees the
  // strongest devices first.
  if (v.inq_cmpl_info.status == BTM_SUCCESS && (local_features()[3] & FEAT3_INQ_RSSI)) btm_sort_inq_result();
  tBTM_CMPL_CB p_cb = v.p_inq_cmpl_cb;
  v.p_inq_cmpl_cb = nullptr;
  v.p_inq_results_cb = nullptr;
  // A simple-pairing stop outlives the inquiry it ended: no new inquiry
  // starts until it is cleared.
  v.inq_active &= BTM_SSP_INQUIRY_ACTIVE;
  BTM_TRACE_DEBUG("BTM Inq Compl Callback: status 0x%02x, num results %d", v.inq_cmpl_info.status,
                  v.inq_cmpl_info.num_resp);
  if (p_cb) p_cb(&v.inq_cmpl_info);
}

// Acts only when no_inc_ssp is set. An inquiry still in its filter phase has nothing in the
// controller to cancel; for it the bit set at the end is enough, as btm_initiate_inquiry checks
// it.
void btm_inq_stop_on_ssp() {
  tBTM_INQUIRY_VARS& v = inq();
  if (!v.no_inc_ssp) return;
  if (v.state == BTM_INQ_ACTIVE_STATE) {
    if (v.inq_active & BTM_PERIODIC_INQUIRY_ACTIVE)
      BTM_CancelPeriodicInquiry();
    else if (v.inq_active & (BTM_GENERAL_INQUIRY_ACTIVE | BTM_LIMITED_INQUIRY_ACTIVE))
      btsnd_hcic_inq_cancel();
  }
  // Has to come last, because BTM_CancelPeriodicInquiry sets inq_active to 0 and would wipe the
  // bit.
  v.inq_active |= BTM_SSP_INQUIRY_ACTIVE;
}

void btm_inq_clear_ssp() { inq().inq_active &= static_cast<uint8_t>(~BTM_SSP_INQUIRY_ACTIVE); }

// ---------------------------------------------------------------------------
// Inquiry database.

tBTM_INQ_INFO* BTM_InqDbRead(const BD_ADDR p_bda) {
  BTM_TRACE_API("BTM_InqDbRead: bd addr [%02x%02x%02x%02x%02x%02x]", p_bda[0], p_bda[1], p_bda[2], p_bda[3],
                p_bda[4], p_bda[5]);
  tINQ_DB_ENT* e = btm_inq_db_find(p_bda);
  return e ? &e->inq_info : nullptr;
}

namespace {
// Next in-use entry after p_cur (or the first), restricted to the last
// inquiry's results when last_only.
tBTM_INQ_INFO* inq_db_walk(tBTM_INQ_INFO* p_cur, bool last_only) {
  tBTM_INQUIRY_VARS& v = inq();
  int start = 0;
  if (p_cur) {
    for (int i = 0; i < BTM_INQ_DB_SIZE; ++i) {
      if (&v.inq_db[i].inq_info == p_cur) {
        start = i + 1;
        break;
      }
      // p_cur was compared with every slot and is not from this database, so the walk ends instead
      // of restarting at the first entry. When p_cur is the last slot, the match above sets start
      // past the end and the loop below does not run.
      if (i == BTM_INQ_DB_SIZE - 1) return nullptr;
    }
  }
  for (int i = start; i < BTM_INQ_DB_SIZE; ++i) {
    tINQ_DB_ENT& e = v.inq_db[i];
    if (!e.in_use) continue;
    // Completion and cancel raise inq_counter after entries were stamped. An inquiry run under 7
    // stamps its entries 7 and leaves the counter at 8, so 7 + 1 matches. While the next inquiry
    // runs, its own entries carry 8 and are not yet returned.
    if (last_only && e.inq_count + 1 != v.inq_counter) continue;
    return &e.inq_info;
  }
  return nullptr;
}
}  // namespace

tBTM_INQ_INFO* BTM_InqDbFirst() { return inq_db_walk(nullptr, false); }
tBTM_INQ_INFO* BTM_InqDbNext(tBTM_INQ_INFO* p_cur) { return inq_db_walk(p_cur, false); }
tBTM_INQ_INFO* BTM_InqFirstResult() { return inq_db_walk(nullptr, true); }
tBTM_INQ_INFO* BTM_InqNextResult(tBTM_INQ_INFO* p_cur) { return inq_db_walk(p_cur, true); }

uint16_t BTM_ReadNumInqDbEntries() {
  uint16_t n = 0;
  for (const tINQ_DB_ENT& e : inq().inq_db)
    if (e.in_use) ++n;
  return n;
}

// A null address empties the database. It is refused while an inquiry or filter command is in
// progress.
uint8_t BTM_ClearInqDb(const uint8_t* p_bda) {
  if (inq().inq_active || inq().inqfilt_active) return BTM_BUSY;
  btm_clr_inq_db(p_bda);
  return BTM_SUCCESS;
}

uint8_t BTM_InquiryRegisterForChanges(tBTM_INQ_DB_CHANGE_CB p_cb) {
  // There is one listener slot. Null unregisters, and a new listener is refused until the old one
  // has been removed that way.
  if (p_cb && inq().p_inq_change_cb) return BTM_BUSY;
  inq().p_inq_change_cb = p_cb;
  return BTM_SUCCESS;
}

void BTM_SetInquiryFilterCallback(tBTM_INQ_FILTER_CB p_callback) { inq().p_inq_filter_cb = p_callback; }

// ---------------------------------------------------------------------------
// Remote names.

uint8_t BTM_ReadRemoteDeviceName(const BD_ADDR remote_bda, tBTM_CMPL_CB p_cb) {
  BTM_TRACE_API("BTM_ReadRemoteDeviceName: bd addr [%02x%02x%02x%02x%02x%02x]", remote_bda[0], remote_bda[1],
                remote_bda[2], remote_bda[3], remote_bda[4], remote_bda[5]);
  // The inquiry entry, when there is one, supplies the paging parameters that let the controller
  // reach the device faster; an unknown device is paged with defaults.
  return btm_initiate_rem_name(remote_bda, BTM_InqDbRead(remote_bda), BTM_RMT_NAME_EXT, BTM_RMT_NAME_TIMEOUT, p_cb);
}

uint8_t btm_initiate_rem_name(const BD_ADDR remote_bda, tBTM_INQ_INFO* p_cur, uint8_t origin, uint32_t timeout_s,
                              tBTM_CMPL_CB p_cb) {
  tBTM_INQUIRY_VARS& v = inq();
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;

  // A request from the security code bypasses the single-request bookkeeping: it sets no guard
  // timer or active flag and ignores p_cb and p_cur.
  if (origin == BTM_RMT_NAME_SEC)
    return btsnd_hcic_rmt_name_req(remote_bda, HCI_PAGE_SCAN_REP_MODE_R1, 0, 0) ? BTM_CMD_STARTED : BTM_NO_RESOURCES;
  if (origin != BTM_RMT_NAME_EXT) return BTM_ILLEGAL_VALUE;
  if (v.remname_active) return BTM_BUSY;

  v.p_remname_cmpl_cb = p_cb;
  bdcpy(v.remname_bda, remote_bda);
  btu_start_timer(&v.rmt_name_timer_ent, TLE_TYPE_BTM_RMT_NAME, timeout_s);

  bool sent;
  if (p_cur) {
    const tBTM_INQ_RESULTS& res = p_cur->results;
    uint8_t psrm = res.page_scan_rep_mode;
    BTM_TRACE_DEBUG(" btm_inq_mochip peer_bdaddr %02x:%02x:%02x", remote_bda[0], remote_bda[1], remote_bda[2]);
    if (starts_with_mochip(remote_bda)) {
      BTM_TRACE_DEBUG(" btm_inq_mochip ");
      psrm = HCI_PAGE_SCAN_REP_MODE_R2;
    }
    sent = btsnd_hcic_rmt_name_req(remote_bda, psrm, res.page_scan_mode,
                                   static_cast<uint16_t>(res.clock_offset | BTM_CLOCK_OFFSET_VALID));
  } else {
    sent = btsnd_hcic_rmt_name_req(remote_bda, HCI_PAGE_SCAN_REP_MODE_R1, 0, 0);
  }
  if (!sent) {
    // Nothing is pending: a request not sent leaves no guard, callback or
    // address behind.
    btu_stop_timer(&v.rmt_name_timer_ent);
    v.p_remname_cmpl_cb = nullptr;
    std::memset(v.remname_bda, 0, BD_ADDR_LEN);
    return BTM_NO_RESOURCES;
  }
  // Set only after the command was queued. BTM_CancelRemoteDeviceName and btm_process_remote_name
  // rely on this flag to know that remname_bda and the callback are valid.
  v.remname_active = TRUE;
  return BTM_CMD_STARTED;
}

// Only asks the controller to stop. The request stays active and its callback is not called here;
// that happens when the name event or the guard timer ends it.
uint8_t BTM_CancelRemoteDeviceName() {
  BTM_TRACE_API("BTM_CancelRemoteDeviceName()");
  if (!inq().remname_active) return BTM_WRONG_MODE;
  return btsnd_hcic_rmt_name_req_cancel(inq().remname_bda) ? BTM_CMD_STARTED : BTM_NO_RESOURCES;
}

void btm_process_remote_name(const uint8_t* p_bda, const uint8_t* p_name, uint16_t evt_len, uint8_t hci_status) {
  tBTM_INQUIRY_VARS& v = inq();
  if (p_bda == nullptr) BTM_TRACE_EVENT("btm_process_remote_name() got NULL BDA");
  // Events for security requests also find no active application request, and end here.
  if (!v.remname_active) return;
  // A failed Command Status carries no address: it answers the request in flight.
  if (p_bda && bdcmp(p_bda, v.remname_bda) != 0) return;
  if (hci_status != HCI_SUCCESS)
    btm_complete_rem_name(BTM_REM_NAME_FAILED, nullptr, 0);
  else
    btm_complete_rem_name(BTM_SUCCESS, p_name, evt_len);
}

// Fails the application's request if there is one, then informs the security code in either case,
// with null address and name because no event supplied them.
void btm_inq_rmt_name_failed() {
  BTM_TRACE_ERROR("btm_inq_rmt_name_failed()  remname_active=%d", inq().remname_active);
  if (inq().remname_active) btm_complete_rem_name(BTM_REM_NAME_FAILED, nullptr, 0);
  btm_sec_rmt_name_request_complete(nullptr, nullptr, HCI_ERR_UNSPECIFIED);
}

// ---------------------------------------------------------------------------
// Scan modes.

uint8_t BTM_SetDiscoverability(uint16_t inq_mode, uint16_t window, uint16_t interval) {
  tBTM_INQUIRY_VARS& v = inq();
  if (inq_mode > BTM_GENERAL_DISCOVERABLE) return BTM_ILLEGAL_VALUE;
  if (btm_cb.devcb.state < BTM_DEV_STATE_3) return BTM_DEV_RESET;
  if (window == 0) window = BTM_DEFAULT_DISC_WINDOW;
  if (interval == 0) interval = BTM_DEFAULT_DISC_INTERVAL;
  BTM_TRACE_API(
      "BTM_SetDiscoverability: mode %d [NonDisc-0, Lim-1, Gen-2], window 0x%04x, interval 0x%04x", inq_mode,
      window, interval);

  uint8_t scan_mode = 0;
  if (inq_mode != BTM_NON_DISCOVERABLE) {
    if (!scan_args_ok(window, interval)) return BTM_ILLEGAL_VALUE;
    LAP laps[2];
    uint8_t n = 0;
    // Limited mode listens for both access codes, so ordinary inquiries find the device too: n
    // becomes 2, against 1 for general mode. The general code is written in either mode.
    if (inq_mode == BTM_LIMITED_DISCOVERABLE) std::memcpy(laps[n++], limited_inq_lap, sizeof(LAP));
    std::memcpy(laps[n++], general_inq_lap, sizeof(LAP));
    if (!btsnd_hcic_write_cur_iac_lap(n, laps)) return BTM_NO_RESOURCES;
    scan_mode |= HCI_INQUIRY_SCAN_ENABLED;
  }
  // The timing command is skipped when nothing changed, and the new values are remembered only
  // once it was queued.
  if (window != v.inq_scan_window || interval != v.inq_scan_period) {
    if (!btsnd_hcic_write_inqscan_cfg(interval, window)) return BTM_NO_RESOURCES;
    v.inq_scan_window = window;
    v.inq_scan_period = interval;
  }
  // The scan enable command writes both scan bits together, so the page scan bit must be carried
  // over or the device would stop being connectable. Limited discoverable and connectable gives
  // 0x01 | 0x02 = 0x03.
  if (v.connectable_mode & BTM_CONNECTABLE) scan_mode |= HCI_PAGE_SCAN_ENABLED;
  if (!btsnd_hcic_write_scan_enable(scan_mode)) return BTM_NO_RESOURCES;
  v.discoverable_mode = inq_mode;

  const uint8_t* cod = BTM_ReadDeviceClass();
  const bool limited_bit = (cod[1] & BTM_COD_LIMITED_DISCOVERABLE) != 0;
  const bool limited = inq_mode == BTM_LIMITED_DISCOVERABLE;
  // The class is rewritten only when its limited bit disagrees with the new mode. Entering limited
  // mode turns a stored class of 5A 02 0C into 5A 22 0C, and leaving it restores 02.
  if (limited_bit != limited) {
    DEV_CLASS new_cod;
    std::memcpy(new_cod, cod, DEV_CLASS_LEN);
    if (limited)
      new_cod[1] |= BTM_COD_LIMITED_DISCOVERABLE;
    else
      new_cod[1] = static_cast<uint8_t>(new_cod[1] & ~BTM_COD_LIMITED_DISCOVERABLE);
    new_cod[2] = static_cast<uint8_t>(new_cod[2] & ~BTM_COD_FORMAT_MASK);
    BTM_SetDeviceClass(new_cod);
  }
  return BTM_SUCCESS;
}

uint8_t BTM_SetConnectability(uint16_t page_mode, uint16_t window, uint16_t interval) {
  tBTM_INQUIRY_VARS& v = inq();
  if (page_mode > BTM_CONNECTABLE) return BTM_ILLEGAL_VALUE;
  if (btm_cb.devcb.state < BTM_DEV_STATE_3) return BTM_DEV_RESET;
  if (window == 0) window = BTM_DEFAULT_CONN_WINDOW;
  if (interval == 0) interval = BTM_DEFAULT_CONN_INTERVAL;
  BTM_TRACE_API("BTM_SetConnectability: mode %d [NonConn-0, Conn-1], window 0x%04x, interval 0x%04x", page_mode,
                window, interval);

  uint8_t scan_mode = 0;
  if (page_mode == BTM_CONNECTABLE) {
    if (!scan_args_ok(window, interval)) return BTM_ILLEGAL_VALUE;
    scan_mode |= HCI_PAGE_SCAN_ENABLED;
  }
  if (window != v.page_scan_window || interval != v.page_scan_period) {
    v.page_scan_window = window;
    v.page_scan_period = interval;
    if (!btsnd_hcic_write_pagescan_cfg(interval, window)) return BTM_NO_RESOURCES;
  }
  // Mirrors BTM_SetDiscoverability: the inquiry scan bit is rebuilt from the stored mode so that
  // changing connectability leaves discoverability as it was.
  if (v.discoverable_mode != BTM_NON_DISCOVERABLE) scan_mode |= HCI_INQUIRY_SCAN_ENABLED;
  if (!btsnd_hcic_write_scan_enable(scan_mode)) return BTM_NO_RESOURCES;
  v.connectable_mode = page_mode;
  return BTM_SUCCESS;
}

uint16_t BTM_ReadDiscoverability(uint16_t* p_window, uint16_t* p_interval) {
  if (p_window) *p_window = inq().inq_scan_window;
  if (p_interval) *p_interval = inq().inq_scan_period;
  return inq().discoverable_mode;
}

uint16_t BTM_ReadConnectability(uint16_t* p_window, uint16_t* p_interval) {
  if (p_window) *p_window = inq().page_scan_window;
  if (p_interval) *p_interval = inq().page_scan_period;
  return inq().connectable_mode;
}

// The RSSI and extended formats need the matching controller feature bit; the standard format
// needs none. The mode is remembered only after the command was queued.
uint8_t BTM_SetInquiryMode(uint8_t mode) {
  if (mode > BTM_INQ_RESULT_EXTENDED) return BTM_ILLEGAL_VALUE;
  if (mode == BTM_INQ_RESULT_WITH_RSSI && !(local_features()[3] & FEAT3_INQ_RSSI)) return BTM_MODE_UNSUPPORTED;
  if (mode == BTM_INQ_RESULT_EXTENDED && !(local_features()[6] & FEAT6_EXT_INQ_RSP)) return BTM_MODE_UNSUPPORTED;
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  if (!btsnd_hcic_write_inquiry_mode(mode)) return BTM_NO_RESOURCES;
  inq().inq_mode = mode;
  return BTM_SUCCESS;
}

namespace {

// Page and inquiry scan type alike: standard (0) or interlaced (1), the
// latter only where the controller's feature bit says so; an unchanged type
// sends nothing, a changed one is kept once its command is queued.
uint8_t set_scan_type(uint16_t scan_type, uint8_t feature_bit, uint16_t& current, BOOLEAN (*write)(uint8_t)) {
  if (scan_type > 1) return BTM_ILLEGAL_VALUE;
  if (!(local_features()[3] & feature_bit)) return BTM_MODE_UNSUPPORTED;
  // Comes before the device check, so asking for the type already in force succeeds without a
  // command even if the device is down.
  if (scan_type == current) return BTM_SUCCESS;
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  if (!write(static_cast<uint8_t>(scan_type))) return BTM_NO_RESOURCES;
  current = scan_type;
  return BTM_SUCCESS;
}

}  // namespace

uint8_t BTM_SetPageScanType(uint16_t scan_type) {
  return set_scan_type(scan_type, FEAT3_INTERLACED_PAGE_SCAN, inq().page_scan_type, btsnd_hcic_write_pagescan_type);
}

uint8_t BTM_SetInquiryScanType(uint16_t scan_type) {
  return set_scan_type(scan_type, FEAT3_INTERLACED_INQ_SCAN, inq().inq_scan_type, btsnd_hcic_write_inqscan_type);
}

uint8_t BTM_WriteInquiryTxPower(int8_t tx_power) {
  if (tx_power < BTM_MIN_INQ_TX_POWER || tx_power > BTM_MAX_INQ_TX_POWER) return BTM_ILLEGAL_VALUE;
  return btsnd_hcic_write_inq_tx_power(tx_power) ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

uint8_t BTM_ReadInquiryRspTxPower(tBTM_CMPL_CB p_cb) {
  tBTM_DEVCB& d = btm_cb.devcb;
  // The stored callback doubles as the busy marker, so one read runs at a time. It is taken before
  // the command is sent and given back, with the timer, if the send fails.
  if (d.p_txpwer_cmpl_cb) return BTM_BUSY;
  btu_start_timer(&d.txpwer_timer, TLE_TYPE_BTM_ACL, BTM_INQ_REPLY_TIMEOUT);
  d.p_txpwer_cmpl_cb = p_cb;
  if (!btsnd_hcic_read_inq_tx_power()) {
    d.p_txpwer_cmpl_cb = nullptr;
    btu_stop_timer(&d.txpwer_timer);
    return BTM_NO_RESOURCES;
  }
  return BTM_CMD_STARTED;
}

// Stops the timer and frees the callback slot before parsing, so the callback may start another
// read. If no callback is waiting the event is ignored.
void btm_read_linq_tx_power_complete(const uint8_t* p, uint16_t len) {
  tBTM_DEVCB& d = btm_cb.devcb;
  btu_stop_timer(&d.txpwer_timer);
  tBTM_CMPL_CB p_cb = d.p_txpwer_cmpl_cb;
  d.p_txpwer_cmpl_cb = nullptr;
  if (!p_cb) return;
  zml::ByteReader r(p, len);
  tBTM_INQ_TXPWR_RESULTS res{};
  res.hci_status = r.u8();
  const int8_t power = static_cast<int8_t>(r.u8());
  // A missing byte turns an apparent success into an error, while a failure status that arrives
  // without a power byte keeps its own code.
  if (!r.ok() && res.hci_status == HCI_SUCCESS) res.hci_status = HCI_ERR_UNSPECIFIED;
  BTM_TRACE_DEBUG("BTM INQ TX POWER Complete: tx_power %d, hci status 0x%02x", power, res.hci_status);
  if (res.hci_status == HCI_SUCCESS) {
    res.status = BTM_SUCCESS;
    res.tx_power = power;
  } else {
    res.status = BTM_ERR_PROCESSING;
  }
  p_cb(&res);
}

// ---------------------------------------------------------------------------
// Extended inquiry response (Core v2.1, Vol 3, Part C, 8).

const uint8_t* btm_eir_find(const uint8_t* p_eir, size_t eir_len, uint8_t type, uint8_t* p_length) {
  *p_length = 0;
  if (p_eir == nullptr) return nullptr;
  zml::ByteReader r(p_eir, std::min<size_t>(eir_len, BTM_EIR_MAX_LEN));
  // EIR is a run of elements made of a length byte, a type byte and data, and the length counts
  // the type byte. In 05 03 0B 11 0A 11, a search for type 3 returns a pointer to 0B and a length
  // of 4. The first match wins. A matching element without data gives a non-null pointer and
  // length 0, so callers must distinguish that from null.
  while (r.remaining() > 0) {
    const uint8_t elem_len = r.u8();
    if (elem_len == 0) break;
    // An element running past the area ends the walk.
    zml::ByteReader e = r.sub(elem_len);
    if (!e.ok()) break;
    const uint8_t elem_type = e.u8();
    if (elem_type == type) {
      *p_length = static_cast<uint8_t>(elem_len - 1);
      return e.cursor();
    }
  }
  return nullptr;
}

// Takes no size from the caller, so p_eir must point to a full area of BTM_EIR_MAX_LEN bytes, as
// the one passed to the results callback does.
const uint8_t* BTM_CheckEirData(const uint8_t* p_eir, uint8_t type, uint8_t* p_length) {
  BTM_TRACE_API("BTM_CheckEirData type=0x%02X", type);
  return btm_eir_find(p_eir, BTM_EIR_MAX_LEN, type, p_length);
}

// Copies the UUIDs of one size and returns the element type they came from, or 0 for an
// unsupported size or no list. p_uuid_list needs room for max_num_uuid * uuid_size bytes, and
// p_num_uuid receives the number written.
uint8_t BTM_GetEirUuidList(const uint8_t* p_eir, uint8_t uuid_size, uint8_t* p_num_uuid, uint8_t* p_uuid_list,
                           uint8_t max_num_uuid) {
  uint8_t complete;
  switch (uuid_size) {
    case LEN_UUID_16:
      complete = BTM_EIR_COMPLETE_16BITS_UUID_TYPE;
      break;
    case LEN_UUID_32:
      complete = BTM_EIR_COMPLETE_32BITS_UUID_TYPE;
      break;
    case LEN_UUID_128:
      complete = BTM_EIR_COMPLETE_128BITS_UUID_TYPE;
      break;
    default:
      *p_num_uuid = 0;
      return 0;
  }
  uint8_t type = complete;
  uint8_t data_len = 0;
  const uint8_t* p = btm_eir_find(p_eir, BTM_EIR_MAX_LEN, type, &data_len);
  if (!p) {
    // The incomplete-list type sits one below the complete type for every UUID size, so the return
    // value tells the caller whether the list was complete.
    type = static_cast<uint8_t>(complete - 1);
    p = btm_eir_find(p_eir, BTM_EIR_MAX_LEN, type, &data_len);
  }
  if (!p) {
    *p_num_uuid = 0;
    return 0;
  }
  // The division drops a trailing partial UUID: 5 bytes of 16-bit data yield 2.
  uint8_t num = static_cast<uint8_t>(data_len / uuid_size);
  if (num > max_num_uuid) {
    BTM_TRACE_WARNING("BTM_GetEirUuidList number of uuid in EIR = %d, size of uuid list = %d", num, max_num_uuid);
    num = max_num_uuid;
  }
  BTM_TRACE_DEBUG("BTM_GetEirUuidList type = %02X, number of uuid = %d", type, num);
  zml::ByteReader r(p, data_len);
  for (uint8_t i = 0; i < num; ++i) {
    uint8_t* out = p_uuid_list + static_cast<size_t>(i) * uuid_size;
    if (uuid_size == LEN_UUID_16) {
      // 16- and 32-bit values are stored in host byte order, through memcpy because the byte
      // buffer need not be aligned. 128-bit UUIDs are written most significant byte first.
      const uint16_t u = r.le16();
      std::memcpy(out, &u, sizeof(u));
    } else if (uuid_size == LEN_UUID_32) {
      const uint32_t u = r.le32();
      std::memcpy(out, &u, sizeof(u));
    } else {
      r.bytes_reversed(out, LEN_UUID_128);
    }
  }
  *p_num_uuid = num;
  return type;
}

// The mask spans 32-bit words: index 33, UUID 0x1127, is bit 1 of word 1. A UUID outside the table
// is reported as absent.
BOOLEAN BTM_HasEirService(const uint32_t* p_eir_uuid, uint16_t uuid16) {
  const uint8_t i = btm_eir_uuid_index(uuid16);
  if (i >= BTM_EIR_MAX_SERVICES) return FALSE;
  return (p_eir_uuid[i / 32] & (1u << (i % 32))) ? TRUE : FALSE;
}

void BTM_AddEirService(uint32_t* p_eir_uuid, uint16_t uuid16) {
  const uint8_t i = btm_eir_uuid_index(uuid16);
  // UUIDs that are not in the table are dropped silently; without the check the index would set a
  // bit that stands for no service.
  if (i < BTM_EIR_MAX_SERVICES) p_eir_uuid[i / 32] |= 1u << (i % 32);
}

void BTM_RemoveEirService(uint32_t* p_eir_uuid, uint16_t uuid16) {
  const uint8_t i = btm_eir_uuid_index(uuid16);
  if (i < BTM_EIR_MAX_SERVICES) p_eir_uuid[i / 32] &= ~(1u << (i % 32));
}

uint8_t BTM_HasInquiryEirService(const tBTM_INQ_RESULTS* p_results, uint16_t uuid16) {
  if (BTM_HasEirService(p_results->eir_uuid, uuid16)) return BTM_EIR_FOUND;
  // A missing bit proves absence only if the device sent its complete 16-bit list; otherwise it
  // may offer services it did not mention, and the answer is unknown.
  return p_results->eir_complete_list ? BTM_EIR_NOT_FOUND : BTM_EIR_UNKNOWN;
}

// Writes the UUIDs in table order, low byte first as EIR expects, so 0x1101 becomes 01 11. *p is
// advanced past the output, which needs up to 2 * max_num_uuid16 bytes.
uint8_t BTM_GetEirSupportedServices(const uint32_t* p_eir_uuid, uint8_t** p, uint8_t max_num_uuid16,
                                    uint8_t* p_num_uuid16) {
  *p_num_uuid16 = 0;
  for (uint8_t i = 0; i < BTM_EIR_MAX_SERVICES; ++i) {
    if (!(p_eir_uuid[i / 32] & (1u << (i % 32)))) continue;
    // Tested only when another service is waiting, so an exact fit still counts as complete. Three
    // services with room for two write four bytes and return the incomplete type.
    if (*p_num_uuid16 >= max_num_uuid16) return BTM_EIR_MORE_16BITS_UUID_TYPE;
    const uint16_t u = BTM_EIR_UUID_LKUP_TBL[i];
    (*p)[0] = static_cast<uint8_t>(u);
    (*p)[1] = static_cast<uint8_t>(u >> 8);
    *p += 2;
    (*p_num_uuid16)++;
  }
  return BTM_EIR_COMPLETE_16BITS_UUID_TYPE;
}

uint8_t BTM_WriteEIR(BT_HDR* p_buff) {
  if (local_features()[6] & FEAT6_EXT_INQ_RSP) {
    BTM_TRACE_API("Write Extended Inquiry Response to controller");
    btsnd_hcic_write_ext_inquiry_response(p_buff, 1);
    return BTM_SUCCESS;
  }
  // Without the feature the buffer is not handed on, so it is released here and the caller must
  // not use it after BTM_MODE_UNSUPPORTED.
  GKI_freebuf(p_buff);
  return BTM_MODE_UNSUPPORTED;
}

// Gathers 16-, 32- and 128-bit UUIDs into one mask. The caller must zero eir_uuid first, since
// bits are only added. eir_complete_list follows the 16-bit list alone, which is why the other two
// calls pass null.
void btm_set_eir_uuid(const uint8_t* p_eir, size_t eir_len, tBTM_INQ_RESULTS* p_results) {
  bool complete = false;
  eir_mask_from_list(p_eir, eir_len, BTM_EIR_COMPLETE_16BITS_UUID_TYPE, BTM_EIR_MORE_16BITS_UUID_TYPE, LEN_UUID_16,
                     p_results, &complete);
  p_results->eir_complete_list = complete ? TRUE : FALSE;
  BTM_TRACE_DEBUG("btm_set_eir_uuid eir_complete_list=0x%02X", p_results->eir_complete_list);
  eir_mask_from_list(p_eir, eir_len, BTM_EIR_COMPLETE_32BITS_UUID_TYPE, BTM_EIR_MORE_32BITS_UUID_TYPE, LEN_UUID_32,
                     p_results, nullptr);
  eir_mask_from_list(p_eir, eir_len, BTM_EIR_COMPLETE_128BITS_UUID_TYPE, BTM_EIR_MORE_128BITS_UUID_TYPE,
                     LEN_UUID_128, p_results, nullptr);
  BTM_TRACE_DEBUG("btm_set_eir_uuid eir_uuid=0x%08X %08X", p_results->eir_uuid[1], p_results->eir_uuid[0]);
}
