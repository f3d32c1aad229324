// GAP's device-manager wrappers: inquiry (once or periodic), discovery and
// remote-name requests on two request blocks, the inquiry-result walk,
// find-an-address-by-name, class-of-device editing, scan and pairable modes
// and the security pass-throughs, all answering GAP's own result codes.
#include <cstring>

#include "stack/btm/btm_dev.h"
#include "stack/gap/gap_int.h"
#include "stack/gap/gap_trace.h"

// Shared by the request wrappers here and the connection channels; GAP_Init has to run before
// either is used.
gap_cb_t gap_cb;

namespace {

// One row per device-manager result; larger values are processing errors.
constexpr uint16_t kBtmToGap[] = {
    GAP_SUCCESS,           // 0 success
    GAP_CMD_INITIATED,     // 1 started
    GAP_ERR_BUSY,          // 2 busy
    GAP_ERR_PROCESSING,    // 3 no resources
    GAP_ERR_ILL_PARM,      // 4 mode unsupported
    GAP_ERR_ILL_PARM,      // 5 illegal value
    GAP_DEVICE_NOT_UP,     // 6 wrong mode
    GAP_BAD_BD_ADDR,       // 7 unknown address
    GAP_ERR_TIMEOUT,       // 8 device timeout
};

// Only marks the block as taken; gap_request fills in the rest. Null means that both blocks are
// busy.
gap_info* gap_allocate_cb() {
  for (gap_info& b : gap_cb.blk) {
    if (!b.in_use) {
      b.in_use = TRUE;
      return &b;
    }
  }
  return nullptr;
}

// The index stays untouched, because it ties the block to its completion slot for good.
void gap_free_cb(gap_info* p) {
  if (!p) return;
  p->gap_inq_rslt_cback = nullptr;
  p->p_cback = nullptr;
  p->in_use = FALSE;
}

// Completion of a request on block index (reached through its slot).
void gap_btm_cback(uint8_t index, void* p_data) {
  gap_info* p_cb = &gap_cb.blk[index];
  // A completion for a block that was freed meanwhile, for instance by a cancel, is dropped.
  if (!p_cb->in_use) return;
  const uint16_t event = p_cb->event;
  gap_inq_cmpl inq_cmpl{};
  void* p_result = p_data;
  switch (event) {
    case GAP_EVT_DISCOVERY_COMPLETE_EVT: {
      const uint16_t* p_status = static_cast<const uint16_t*>(p_data);
      if (p_status && *p_status == SDP_SUCCESS)
        GAP_TRACE_EVENT("   GAP Discovery Successfully Completed");
      else
        GAP_TRACE_EVENT("   GAP Discovery Complete Event(SDP Result: 0x%04x)", p_status ? *p_status : 0xFFFF);
      break;
    }
    case GAP_EVT_REM_NAME_COMPLETE_EVT: {
      auto* p_name = static_cast<tBTM_REMOTE_DEV_NAME*>(p_data);
      // The status is converted in place, so the application receives the name structure itself
      // with a GAP code in it.
      if (p_name) p_name->status = gap_convert_btm_status(static_cast<uint8_t>(p_name->status));
      break;
    }
    case GAP_EVT_INQUIRY_COMPLETE_EVT: {
      const auto* p_inq = static_cast<const tBTM_INQUIRY_CMPL*>(p_data);
      // Every failure becomes GAP_ERR_PROCESSING here, without the finer codes of
      // gap_convert_btm_status.
      inq_cmpl.status = (p_inq && p_inq->status == BTM_SUCCESS) ? GAP_SUCCESS : GAP_ERR_PROCESSING;
      inq_cmpl.num_results = p_inq ? p_inq->num_resp : 0;
      // Points to a local variable, so the application must copy what it needs before its callback
      // returns.
      p_result = &inq_cmpl;
      break;
    }
    default:
      break;
  }
  // The callback is saved and the block freed before the call, so the application can start its
  // next request from inside it and find a free block.
  gap_callback cb = p_cb->p_cback;
  gap_free_cb(p_cb);
  if (cb) cb(event, p_result);
}

// The device manager's completion carries no block index, so each block has a function of its own
// that supplies it.
void gap_btm_cback0(void* p_data) { gap_btm_cback(0, p_data); }
void gap_btm_cback1(void* p_data) { gap_btm_cback(1, p_data); }
// The discovery completion carries its SDP result through the same slots.
void gap_disc_cback0(const uint16_t* p_status) { gap_btm_cback(0, const_cast<uint16_t*>(p_status)); }
void gap_disc_cback1(const uint16_t* p_status) { gap_btm_cback(1, const_cast<uint16_t*>(p_status)); }
// Entry i must serve block i. Raising GAP_MAX_BLOCKS needs more functions here and in GAP_Init, or
// the added entries stay null.
constexpr tBTM_DISC_CMPL_CB kDiscSlots[GAP_MAX_BLOCKS] = {gap_disc_cback0, gap_disc_cback1};

// Results are passed on as they arrive and leave the block in use; only a completion or a cancel
// frees it.
void gap_inq_results_cb(tBTM_INQ_RESULTS* p_results, const uint8_t*) {
  for (gap_info& b : gap_cb.blk)
    if (b.in_use && b.event == GAP_EVT_INQUIRY_COMPLETE_EVT && b.gap_inq_rslt_cback)
      b.gap_inq_rslt_cback(GAP_EVT_INQUIRY_RESULTS_EVT, p_results);
}

// Takes a block for a request of kind event, calls start with the block and
// frees the block again unless the request was started.
template <typename Start>
uint16_t gap_request(uint16_t event, gap_callback p_results_cb, gap_callback p_cmpl_cb, Start start) {
  gap_info* p_cb = gap_allocate_cb();
  if (!p_cb) return GAP_ERR_NO_CTRL_BLK;
  // The block is filled before the request starts, so that a callback finds its event kind and
  // functions in place.
  p_cb->event = event;
  p_cb->p_cback = p_cmpl_cb;
  p_cb->gap_inq_rslt_cback = p_results_cb;
  const uint16_t status = gap_convert_btm_status(start(*p_cb));
  // Only a started request keeps its block. With any other status the caller has the whole answer
  // in the return value, and the completion callback is not called from here.
  if (status != GAP_CMD_INITIATED) gap_free_cb(p_cb);
  return status;
}

// Class of device: [service high byte, service low bits | major, minor].
gap_cod_fields split_class(const uint8_t* dev_class) {
  // Bytes 0x5A 0x22 0x0C split into minor 0x0C, major 0x02 and service 0x5A20: the middle byte
  // gives its low five bits to the major class and its top three to the service bits.
  gap_cod_fields f{};
  f.minor = dev_class[2] & 0xFC;
  f.major = dev_class[1] & 0x1F;
  f.service = static_cast<uint16_t>((dev_class[0] << 8) | (dev_class[1] & 0xE0));
  return f;
}

// ---------------------------------------------------------------- find by name

void gap_find_addr_done(uint16_t status, const BD_ADDR bda) {
  gap_find_addr_cb& f = gap_cb.findaddr_cb;
  f.results.status = status;
  // Without an address the field keeps the zeros that GAP_FindAddrByName put there.
  if (bda) bdcpy(f.results.bd_addr, bda);
  gap_callback cb = f.p_cback;
  // The search is marked as over before the callback, so that the application can start another
  // from inside it. The results live in the control block, and a new search clears them.
  f.p_cback = nullptr;
  f.in_use = FALSE;
  if (cb) cb(GAP_EVT_FIND_ADDR_COMPLETE_EVT, &f.results);
}

void gap_find_addr_name_cb(void* p_data);

// Asks the current and following inquiry-database entries for their names,
// one at a time; true while a name request runs.
void gap_find_addr_ask(tBTM_INQ_INFO* p_inq) {
  gap_find_addr_cb& f = gap_cb.findaddr_cb;
  f.p_cur_inq = p_inq;
  // The end of the database means that no device matched; the search ends with GAP_EOINQDB.
  if (!p_inq) {
    gap_find_addr_done(GAP_EOINQDB, nullptr);
    return;
  }
  const uint16_t status =
      gap_convert_btm_status(BTM_ReadRemoteDeviceName(p_inq->results.remote_bd_addr, gap_find_addr_name_cb));
  // If the request does not start, no name callback will follow, so the search has to end here.
  if (status != GAP_CMD_INITIATED) gap_find_addr_done(status, nullptr);
}

void gap_find_addr_name_cb(void* p_data) {
  gap_find_addr_cb& f = gap_cb.findaddr_cb;
  // A name that arrives after the search has ended is ignored.
  if (!f.in_use) return;
  const auto* p_name = static_cast<const tBTM_REMOTE_DEV_NAME*>(p_data);
  if (!p_name || p_name->status != BTM_SUCCESS) {
    gap_find_addr_done(gap_convert_btm_status(p_name ? static_cast<uint8_t>(p_name->status) : BTM_NO_RESOURCES),
                       nullptr);
    return;
  }
  const size_t want = std::strlen(f.devname);
  // The length is bounded by the array, in case the name fills it without a terminator.
  const size_t have = strnlen(reinterpret_cast<const char*>(p_name->remote_bd_name), sizeof(BD_NAME));
  // Compares only as many bytes as were asked for, so this is a case-sensitive prefix match:
  // "Head" finds "Headset", but "Headset" does not find "Head".
  if (f.p_cur_inq && have >= want && std::memcmp(p_name->remote_bd_name, f.devname, want) == 0) {
    gap_find_addr_done(GAP_SUCCESS, f.p_cur_inq->results.remote_bd_addr);
    return;
  }
  // Moves on to the next entry, whose name request leads back to this callback; the loop ends on a
  // match, an error or the end of the database.
  gap_find_addr_ask(f.p_cur_inq ? BTM_InqDbNext(f.p_cur_inq) : nullptr);
}

void gap_find_addr_inq_cb(void* p_data) {
  gap_find_addr_cb& f = gap_cb.findaddr_cb;
  if (!f.in_use) return;
  const auto* p_inq = static_cast<const tBTM_INQUIRY_CMPL*>(p_data);
  if (!p_inq || p_inq->status != BTM_SUCCESS) {
    gap_find_addr_done(gap_convert_btm_status(p_inq ? p_inq->status : BTM_NO_RESOURCES), nullptr);
    return;
  }
  // Names are asked for only once the inquiry has finished, starting at the first database entry.
  gap_find_addr_ask(BTM_InqDbFirst());
}

// The local table of known names; it never knows one.
uint16_t gap_find_local_addr_by_name(const char*, BD_ADDR) { return GAP_NO_DATA_AVAIL; }

}  // namespace

// The result is the index into the table: 6 gives GAP_DEVICE_NOT_UP, while 9 lies past the last
// row and gives GAP_ERR_PROCESSING.
uint16_t gap_convert_btm_status(uint8_t btm_status) {
  if (btm_status < sizeof(kBtmToGap) / sizeof(kBtmToGap[0])) return kBtmToGap[btm_status];
  return GAP_ERR_PROCESSING;
}

// The wipe comes first, since the slots, indexes and L2CAP callbacks set below live in the same
// structure. It also forgets running requests and open channels without reporting them.
void GAP_Init() {
  std::memset(&gap_cb, 0, sizeof(gap_cb));
  gap_trace_level = BT_TRACE_LEVEL_INITIAL;
  gap_cb.btm_cback[0] = gap_btm_cback0;
  gap_cb.btm_cback[1] = gap_btm_cback1;
  for (uint8_t i = 0; i < GAP_MAX_BLOCKS; ++i) gap_cb.blk[i].index = i;
  gap_conn_init();
}

BOOLEAN gap_is_service_busy(uint16_t request) {
  for (const gap_info& b : gap_cb.blk)
    if (b.in_use && b.event == request) return TRUE;
  return FALSE;
}

uint16_t GAP_StartInquiry(const tBTM_INQ_PARMS* p_inq_parms, gap_callback p_results_cb, gap_callback p_cmpl_cb) {
  GAP_TRACE_API("GAP_StartInquiry");
  if (!p_inq_parms) return GAP_ERR_ILL_PARM;
  if (p_inq_parms->mode > BTM_LIMITED_INQUIRY) return GAP_ERR_ILL_MODE;
  // Durations from 1 to 48 are accepted, both ends included.
  if (p_inq_parms->duration < 1 || p_inq_parms->duration > 48) return GAP_ERR_ILL_INQ_TIME;
  return gap_request(GAP_EVT_INQUIRY_COMPLETE_EVT, p_results_cb, p_cmpl_cb, [&](gap_info& b) {
    return BTM_StartInquiry(p_inq_parms, gap_inq_results_cb, gap_cb.btm_cback[b.index]);
  });
}

// Uses a block without a completion callback. The block stays taken between the periodic
// inquiries, and GAP_CancelPeriodicInquiry gives it back.
uint16_t GAP_StartPeriodicInquiry(const tBTM_INQ_PARMS* p_inq_parms, uint16_t min_time, uint16_t max_time,
                                  gap_callback p_results_cb) {
  GAP_TRACE_API("GAP_StartPeriodicInquiry");
  if (!p_inq_parms) return GAP_ERR_ILL_PARM;
  if (p_inq_parms->mode > BTM_LIMITED_INQUIRY) return GAP_ERR_ILL_MODE;
  const uint16_t d = p_inq_parms->duration;
  // The times must rise strictly, duration < min_time < max_time. The smallest valid set is 1, 2,
  // 3; a set of 10, 10, 12 fails because the duration is not below min_time.
  if (d < 1 || d > 48 || d >= min_time || min_time < 2 || min_time >= 0xFFFF || min_time >= max_time ||
      max_time < 3)
    return GAP_ERR_ILL_INQ_TIME;
  return gap_request(GAP_EVT_INQUIRY_COMPLETE_EVT, p_results_cb, nullptr, [&](gap_info&) {
    // The device manager takes the longer time first, the reverse of this function's own order.
    return BTM_SetPeriodicInquiryMode(p_inq_parms, max_time, min_time, gap_inq_results_cb);
  });
}

namespace {
// Frees the first block that holds an inquiry, one-time or periodic, without calling its
// completion callback. If the device manager refuses the cancel, the block stays in use.
uint16_t gap_cancel(uint8_t btm_result) {
  const uint16_t status = gap_convert_btm_status(btm_result);
  if (status != GAP_SUCCESS) return status;
  for (gap_info& b : gap_cb.blk) {
    if (b.in_use && b.event == GAP_EVT_INQUIRY_COMPLETE_EVT) {
      gap_free_cb(&b);
      return GAP_SUCCESS;
    }
  }
  // The device manager accepted the cancel, but no request block held an inquiry.
  return GAP_ERR_NO_CTRL_BLK;
}
}  // namespace

uint16_t GAP_CancelInquiry() {
  GAP_TRACE_API("GAP_CancelInquiry()");
  return gap_cancel(BTM_CancelInquiry());
}

uint16_t GAP_CancelPeriodicInquiry() {
  GAP_TRACE_API("GAP_CancelPeriodicInquiry()");
  return gap_cancel(BTM_CancelPeriodicInquiry());
}

// Needs its own slot table because the discovery completion has a different signature from the
// other completions.
uint16_t GAP_StartDiscovery(gap_callback p_cmpl_cb) {
  GAP_TRACE_API("GAP_StartDiscovery");
  return gap_request(GAP_EVT_DISCOVERY_COMPLETE_EVT, nullptr, p_cmpl_cb,
                     [](gap_info& b) { return BTM_StartDiscovery(kDiscSlots[b.index], nullptr); });
}

uint16_t GAP_GetRemoteDeviceName(const BD_ADDR addr, gap_callback p_cmpl_cb) {
  GAP_TRACE_API("GAP_GetRemoteDeviceName");
  return gap_request(GAP_EVT_REM_NAME_COMPLETE_EVT, nullptr, p_cmpl_cb,
                     [&](gap_info& b) { return BTM_ReadRemoteDeviceName(addr, gap_cb.btm_cback[b.index]); });
}

// Restarts the walk. The position is kept in the control block, so all callers share one walk.
uint16_t GAP_GetFirstInquiryResult(tBTM_INQ_RESULTS* p_results) {
  GAP_TRACE_API("GAP_GetFirstInquiryResult");
  gap_cb.cur_inqptr = BTM_InqFirstResult();
  if (gap_cb.cur_inqptr) {
    *p_results = gap_cb.cur_inqptr->results;
    return GAP_SUCCESS;
  }
  std::memset(p_results, 0, sizeof(*p_results));
  return GAP_EOINQDB;
}

uint16_t GAP_GetNextInquiryResult(tBTM_INQ_RESULTS* p_results) {
  GAP_TRACE_API("GAP_GetNextInquiryResult");
  // Without a position the walk starts at the first result, so a call after GAP_EOINQDB begins
  // again from the front.
  gap_cb.cur_inqptr = gap_cb.cur_inqptr ? BTM_InqNextResult(gap_cb.cur_inqptr) : BTM_InqFirstResult();
  if (gap_cb.cur_inqptr) {
    *p_results = gap_cb.cur_inqptr->results;
    return GAP_SUCCESS;
  }
  std::memset(p_results, 0, sizeof(*p_results));
  return GAP_EOINQDB;
}

// Runs an inquiry and then asks the devices found for their names, one by one. It keeps its state
// in findaddr_cb and takes no request block, so it can run while both are busy as far as GAP is
// concerned.
uint16_t GAP_FindAddrByName(const char* p_name, const tBTM_INQ_PARMS* p_inq_parms, gap_callback p_addr_cb,
                            BD_ADDR bd_addr) {
  GAP_TRACE_API("GAP_FindAddrByName");
  if (!p_name || !p_inq_parms) return GAP_ERR_ILL_PARM;
  uint16_t status = gap_find_local_addr_by_name(p_name, bd_addr);
  if (status == GAP_SUCCESS) return status;
  gap_find_addr_cb& f = gap_cb.findaddr_cb;
  // There is one search record, so a second search is refused before it can overwrite the first.
  if (f.in_use) return GAP_ERR_BUSY;
  f.p_cback = p_addr_cb;
  f.p_cur_inq = nullptr;
  // A search that finds nobody answers no address, not the last search's.
  f.results = {};
  // A longer name is cut to GAP_MAX_FIND_NAME_LEN bytes, and the cut name is then matched as a
  // prefix.
  const size_t n = strnlen(p_name, GAP_MAX_FIND_NAME_LEN);
  std::memcpy(f.devname, p_name, n);
  f.devname[n] = '\0';
  status = gap_convert_btm_status(BTM_StartInquiry(p_inq_parms, nullptr, gap_find_addr_inq_cb));
  if (status == GAP_CMD_INITIATED) f.in_use = TRUE;
  return status;
}

uint16_t GAP_ReadLocalDeviceInfo() { return GAP_ERR_NOT_SUPPORTED; }

uint16_t GAP_SetPairableMode(uint16_t mode, BOOLEAN connect_only_paired) {
  GAP_TRACE_API("GAP_SetPairableMode");
  if (mode == GAP_ALLOW_PAIRING) {
    // Pairing needs a connectable device, so that comes first; if it fails, the pairable mode
    // stays as it was.
    const uint16_t status = gap_convert_btm_status(BTM_SetConnectability(BTM_CONNECTABLE, 0, 0));
    if (status == GAP_SUCCESS) BTM_SetPairableMode(TRUE, connect_only_paired);
    return status;
  }
  if (mode == GAP_DISALLOW_PAIRING) {
    // Connectability is left alone here, so the device can still accept connections.
    BTM_SetPairableMode(FALSE, connect_only_paired);
    return GAP_SUCCESS;
  }
  GAP_TRACE_ERROR("GAP_SetPairableMode: illegal mode %d", mode);
  return GAP_ERR_ILL_MODE;
}

uint16_t GAP_ReadDeviceClass(gap_cod_fields* p_cod) {
  *p_cod = split_class(BTM_ReadDeviceClass());
  return GAP_SUCCESS;
}

uint16_t GAP_SetDeviceClass(gap_cod_fields* p_cod, uint8_t cmd) {
  GAP_TRACE_API("GAP_SetDeviceClass");
  // Starts from the current class, so that each command changes only its own fields.
  gap_cod_fields cur = split_class(BTM_ReadDeviceClass());
  switch (cmd) {
    case GAP_SET_COD_MAJOR_MINOR:
      cur.minor = p_cod->minor & 0xFC;
      cur.major = p_cod->major & 0x1F;
      break;
    case GAP_SET_COD_SERVICE_CLASS:
      // The mask is written back into the caller's structure, dropping the five low bits, which
      // belong to the major class.
      p_cod->service &= 0xFFE0;
      cur.service |= p_cod->service;
      break;
    case GAP_CLR_COD_SERVICE_CLASS:
      p_cod->service &= 0xFFE0;
      // Clears only the named bits: 0x5A20 with 0x0200 cleared becomes 0x5820.
      cur.service &= static_cast<uint16_t>(~p_cod->service);
      break;
    case GAP_SET_COD_ALL:
      p_cod->service &= 0xFFE0;
      // Adds to the service bits already set; GAP_INIT_COD is the command that replaces them.
      cur.service |= p_cod->service;
      cur.minor = p_cod->minor & 0xFC;
      cur.major = p_cod->major & 0x1F;
      break;
    case GAP_INIT_COD:
      cur.service = p_cod->service;
      cur.minor = p_cod->minor & 0xFC;
      cur.major = p_cod->major & 0x1F;
      break;
    default:
      return GAP_ERR_ILL_PARM;
  }
  // The reverse of split_class: service 0x5A20, major 0x02 and minor 0x0C give 0x5A 0x22 0x0C. The
  // 0xE0 mask keeps stray low service bits out of the major class, which matters for GAP_INIT_COD,
  // where they are not masked before.
  DEV_CLASS dev_class = {static_cast<uint8_t>(cur.service >> 8),
                         static_cast<uint8_t>((cur.service & 0xE0) | cur.major), cur.minor};
  return gap_convert_btm_status(BTM_SetDeviceClass(dev_class));
}

// ---------------------------------------------------------------- pass-throughs

uint16_t GAP_SetDiscoverableMode(uint16_t mode, uint16_t duration, uint16_t interval) {
  return gap_convert_btm_status(BTM_SetDiscoverability(mode, duration, interval));
}

uint16_t GAP_SetConnectableMode(uint16_t mode, uint16_t duration, uint16_t interval) {
  return gap_convert_btm_status(BTM_SetConnectability(mode, duration, interval));
}

uint16_t GAP_ReadDiscoverableMode(uint16_t* duration, uint16_t* interval) {
  // The return value is passed on without conversion, unlike in the setters above.
  return BTM_ReadDiscoverability(duration, interval);
}

uint16_t GAP_ReadConnectableMode(uint16_t* duration, uint16_t* interval) {
  return BTM_ReadConnectability(duration, interval);
}

void GAP_SetDiscoveryParams(uint16_t num_uuid, const bt_uuid_rec* p_uuid_list, uint16_t num_attr,
                            const uint16_t* p_attr_list) {
  BTM_SetDiscoveryParams(num_uuid, p_uuid_list, num_attr, p_attr_list);
}

void GAP_SetSecurityMode(uint8_t sec_mode) { BTM_SetSecurityMode(sec_mode); }

BOOLEAN GAP_SecRegister(const tBTM_APPL_INFO* p_cb_info) { return BTM_SecRegister(p_cb_info); }

// The result stays a device-manager code, so callers must not compare it with GAP's codes.
uint8_t GAP_Bond(const BD_ADDR bd_addr, uint8_t pin_len, const uint8_t* p_pin, const uint32_t* trusted_mask) {
  return BTM_SecBond(bd_addr, pin_len, p_pin, trusted_mask);
}

void GAP_PinRsp(const BD_ADDR bd_addr, uint8_t res, uint8_t pin_len, const uint8_t* p_pin,
                const uint32_t* trusted_mask) {
  BTM_PINCodeReply(bd_addr, res, pin_len, p_pin, trusted_mask);
}

void GAP_AuthorizeRsp(const BD_ADDR bd_addr, uint8_t res, const uint32_t* trusted_mask) {
  BTM_DeviceAuthorized(bd_addr, res, trusted_mask);
}
