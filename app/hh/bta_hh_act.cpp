// The HID-host module's actions: enable and disable, the SDP steps that
// learn a new device, opening and closing, transactions and their answers,
// the device list, and the HID host's callback.
#include <cstring>

#include "app/hh/bta_hh_int.h"
#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "main/trace.h"

namespace {

// Takes a device block from SDP search to open connection and back, and tells the application
// through the one callback in bta_hh_cb. A search runs in two steps that share p_disc_db, and its
// result goes back into the state machine through feed(), where bta_hh_sdp_cmpl opens the device.
// Stack events enter at bta_hh_cback and are posted as messages, whose actions work on one block.
// w4_evt remembers which answer a block waits for; cnt_num and w4_disable let a disable wait until
// the last connection has closed.
void report(uint8_t event, tBTA_HH* p_data) {
  if (bta_hh_cb.p_cback != nullptr) bta_hh_cb.p_cback(event, p_data);
}

// The union is zeroed first, so no stack bytes reach the application. The address is copied into
// it, so callers may pass one that lies in a device block.
void report_conn(uint8_t event, const BD_ADDR bda, uint8_t status, uint8_t handle) {
  tBTA_HH d;
  std::memset(&d, 0, sizeof(d));
  bdcpy(d.conn.bda, bda);
  d.conn.status = status;
  d.conn.handle = handle;
  report(event, &d);
}

// Also used for a failed GET: tBTA_HH_CBDATA and tBTA_HH_HSDATA both start with status and handle,
// so a callback reading hs_data finds the same two values.
void report_status(uint8_t event, uint8_t status, uint8_t handle) {
  tBTA_HH d;
  std::memset(&d, 0, sizeof(d));
  d.dev_status.status = status;
  d.dev_status.handle = handle;
  report(event, &d);
}

// Events the module raises for itself run the device's machine at once.
void feed(tBTA_HH_DEV_CB* p_cb, uint16_t event, uint8_t status) {
  // The event lives on this stack frame, so an action must not keep a pointer to it. Everything
  // but the header and status is zero, which is what an action reading another member of the union
  // sees.
  tBTA_HH_DATA d;
  std::memset(&d, 0, sizeof(d));
  d.status.hdr.event = event;
  d.status.hdr.layer_specific = p_cb->hid_handle;
  d.status.status = status;
  bta_hh_sm_execute(p_cb, event, &d);
}

// A null p_disc_db also means that no search is running: start_sdp tests it before it begins one,
// and searching_block() uses it to ignore results that come too late.
void free_disc_db() {
  if (bta_hh_cb.p_disc_db != nullptr) {
    GKI_freebuf(bta_hh_cb.p_disc_db);
    bta_hh_cb.p_disc_db = nullptr;
  }
}

// The block whose search runs, while the search still has its database.
tBTA_HH_DEV_CB* searching_block() {
  return bta_hh_cb.p_disc_db != nullptr ? bta_hh_cb.p_cur : nullptr;
}

// Last step of a search. It checks the device type, gets a HID host handle if the block has none,
// enters the device in the list, then frees the database and feeds the result to bta_hh_sdp_cmpl.
// Without a usable record the status stays BTA_HH_SDP_BUSY, which the application sees as
// BTA_HH_ERR_SDP.
void bta_hh_sdp_cback(uint16_t result, uint16_t attr_mask, hidh_sdp_info* sdp_rec) {
  tBTA_HH_DEV_CB* p_cb = searching_block();
  if (p_cb == nullptr) return;
  uint8_t status = BTA_HH_SDP_BUSY;
  if (result == 0 && sdp_rec != nullptr) {
    if (p_cb->sec_mask) attr_mask |= HID_SEC_REQUIRED;
    APPL_TRACE_EVENT("bta_hh_sdp_cback: p_cb: %p result 0x%02x, attr_mask 0x%02x", static_cast<void*>(p_cb),
                     result, attr_mask);
    if (!bta_hh_tod_spt(p_cb, sdp_rec->subclass)) {
      APPL_TRACE_ERROR("Device sub-class 0x%02x not supported", sdp_rec->subclass);
      status = BTA_HH_SDP_TOD_UNSPT;
    } else {
      status = BTA_HH_OK;
      uint8_t hdl = p_cb->hid_handle;
      // A block that already has a handle keeps it; adding the device again is skipped.
      if (hdl == BTA_HH_INVALID_HANDLE) {
        const uint8_t ret = HID_HostAddDev(p_cb->addr, attr_mask, &hdl);
        // The handle indexes cb_index, so one of BTA_HH_MAX_KNOWN (7) or more counts as a failure
        // even if the HID host accepted the device.
        if (ret == HID_SUCCESS && hdl < BTA_HH_MAX_KNOWN) {
          bta_hh_cb.cb_index[hdl] = p_cb->index;
        } else {
          // Zero marks the device as still unknown: the list step below is skipped, and
          // bta_hh_sdp_cmpl later cleans up the block unless the connection was incoming.
          p_cb->app_id = 0;
          status = ret != HID_SUCCESS ? ret : BTA_HH_ERR;
        }
      }
      if (p_cb->app_id != 0) {
        bta_hh_add_device_to_list(p_cb, hdl, attr_mask, sdp_rec->dscp_data, sdp_rec->dscp_len, sdp_rec->subclass,
                                  p_cb->app_id);
        p_cb->dscp_info.ctry_code = sdp_rec->ctry_code;
        status = BTA_HH_OK;
      }
    }
  }
  // Must come before feed(), which runs the next actions at once: they then find no search in
  // progress. The block is still at hand in p_cb, since searching_block() would now return null.
  free_disc_db();
  feed(p_cb, BTA_HH_SDP_CMPL_EVT, status);
}

// First step of a search. The device identification is optional: whether or not a record was
// found, the search goes on to the HID record, reusing the same database. Only if that request is
// refused does the search end here.
void bta_hh_di_sdp_cback(uint16_t result) {
  tBTA_HH_DEV_CB* p_cb = searching_block();
  if (p_cb == nullptr) return;
  APPL_TRACE_DEBUG("bta_hh_di_sdp_cback: p_cb: %p result 0x%02x", static_cast<void*>(p_cb), result);
  sdp_di_get_record di_rec;
  // Only the first record is read; further ones are ignored.
  if (result == SDP_SUCCESS && SDP_GetNumDiRecords(bta_hh_cb.p_disc_db) != 0 &&
      SDP_GetDiRecord(1, &di_rec, bta_hh_cb.p_disc_db) == SDP_SUCCESS) {
    p_cb->dscp_info.vendor_id = di_rec.rec.vendor;
    p_cb->dscp_info.product_id = di_rec.rec.product;
    p_cb->dscp_info.version = di_rec.rec.version;
    APPL_TRACE_DEBUG("vendor_id = 0x%04x product_id = 0x%04x version = 0x%04x", di_rec.rec.vendor,
                     di_rec.rec.product, di_rec.rec.version);
  }
  if (HID_HostGetSDPRecord(p_cb->addr, bta_hh_cb.p_disc_db, p_bta_hh_cfg->sdp_db_size, bta_hh_sdp_cback) !=
      HID_SUCCESS) {
    free_disc_db();
    feed(p_cb, BTA_HH_SDP_CMPL_EVT, BTA_HH_ERR_SDP);
  }
}

// Each path ends in BTA_HH_SDP_CMPL_EVT. A known device (app_id not 0) and each failure feed it
// before this function returns; a search that was started feeds it later from its callbacks.
void start_sdp(tBTA_HH_DEV_CB* p_cb, uint8_t sec_mask, uint8_t mode) {
  // Kept in the block because later steps need them: the search callback and bta_hh_sdp_cmpl read
  // sec_mask, and bta_hh_open_cmpl_act reads mode.
  p_cb->sec_mask = sec_mask;
  p_cb->mode = mode;
  if (p_cb->app_id != 0) {
    // A device the module knows: no search, only its place in the HID host.
    uint8_t status = BTA_HH_OK;
    // The handle is missing when drop_handle() has forgotten it after a refused open. The
    // attributes stored in the block are enough to add the device again.
    if (p_cb->hid_handle == BTA_HH_INVALID_HANDLE) {
      uint8_t hdl = BTA_HH_INVALID_HANDLE;
      const uint8_t ret = HID_HostAddDev(p_cb->addr, p_cb->attr_mask, &hdl);
      if (ret == HID_SUCCESS && hdl < BTA_HH_MAX_KNOWN) {
        bta_hh_add_device_to_list(p_cb, hdl, p_cb->attr_mask, nullptr, 0, p_cb->sub_class, p_cb->app_id);
        bta_hh_cb.cb_index[hdl] = p_cb->index;
      } else {
        status = ret != HID_SUCCESS ? ret : BTA_HH_ERR;
      }
    }
    feed(p_cb, BTA_HH_SDP_CMPL_EVT, status);
    return;
  }
  uint8_t status = BTA_HH_ERR_SDP;
  // There is one database and one p_cur for all blocks, so a second device cannot search until the
  // first has finished; its open fails instead of being queued.
  if (bta_hh_cb.p_disc_db != nullptr) {
    APPL_TRACE_ERROR("bta_hh_start_sdp: SDP busy");
    status = BTA_HH_SDP_BUSY;
  } else {
    bta_hh_cb.p_disc_db = static_cast<sdp_discovery_db*>(GKI_getbuf(p_bta_hh_cfg->sdp_db_size));
    if (bta_hh_cb.p_disc_db == nullptr) {
      status = BTA_HH_ERR_NO_RES;
    } else {
      // Set before the search starts, because the callbacks carry no block and find theirs through
      // p_cur.
      bta_hh_cb.p_cur = p_cb;
      if (SDP_DiDiscover(p_cb->addr, bta_hh_cb.p_disc_db, p_bta_hh_cfg->sdp_db_size, bta_hh_di_sdp_cback) ==
          SDP_SUCCESS)
        return;
      free_disc_db();
      status = BTA_HH_ERR_SDP;
    }
  }
  feed(p_cb, BTA_HH_SDP_CMPL_EVT, status);
}

// Clearing the pointer and the length makes a repeated call harmless, so enable and disable can
// run it over every block, with or without a descriptor.
void free_dscp(tBTA_HH_DEV_CB* p_cb) {
  if (p_cb->dscp_info.dsc_list != nullptr) {
    GKI_freebuf(p_cb->dscp_info.dsc_list);
    p_cb->dscp_info.dsc_list = nullptr;
  }
  p_cb->dscp_info.dl_len = 0;
}

// Forgets the HID host handle of a block whose device the HID host removed,
// so that a later open adds the device again.
void drop_handle(tBTA_HH_DEV_CB* p_cb) {
  // The test keeps BTA_HH_INVALID_HANDLE (0xFF) from being used as an index. The map entry goes
  // together with the handle, so a late event for the old handle no longer finds this block.
  if (p_cb->hid_handle < BTA_HH_MAX_KNOWN) bta_hh_cb.cb_index[p_cb->hid_handle] = BTA_HH_IDX_INVALID;
  p_cb->hid_handle = BTA_HH_INVALID_HANDLE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Enable and disable

void bta_hh_api_enable(tBTA_HH_DATA* p_data) {
  uint8_t status = BTA_HH_ERR;
  HID_HostInit();
  // Whatever an earlier enable left (descriptors, a search database) is
  // returned to the pools before the block is cleared.
  for (auto& dev : bta_hh_cb.kdev) free_dscp(&dev);
  free_disc_db();
  // This also clears p_cback, so after a failed registration the module counts as not enabled.
  std::memset(&bta_hh_cb, 0, sizeof(bta_hh_cb));
  HID_HostSetSecurityLevel("", p_data->api_enable.sec_mask);
  if (HID_HostRegister(bta_hh_cback) == HID_SUCCESS) {
    bta_hh_cb.p_cback = p_data->api_enable.p_cback;
    // Zero is a valid index and a valid handle, so the cleared block is not yet usable: without
    // this loop each cb_index entry would point at block 0 and each block would claim handle 0.
    for (uint8_t i = 0; i < BTA_HH_MAX_KNOWN; ++i) {
      bta_hh_cb.kdev[i].index = i;
      bta_hh_cb.kdev[i].state = BTA_HH_IDLE_ST;
      bta_hh_cb.kdev[i].hid_handle = BTA_HH_INVALID_HANDLE;
      bta_hh_cb.cb_index[i] = BTA_HH_IDX_INVALID;
    }
    status = BTA_HH_OK;
  }
  tBTA_HH d;
  std::memset(&d, 0, sizeof(d));
  d.status = status;
  // Calls the callback from the message and not through report(), because bta_hh_cb.p_cback is
  // still null when registration failed and the application must hear of that too.
  if (p_data->api_enable.p_cback != nullptr) p_data->api_enable.p_cback(BTA_HH_ENABLE_EVT, &d);
}

void bta_hh_api_disable() {
  // p_cback is set by a successful enable and cleared by bta_hh_disc_cmpl, so a disable before the
  // first or after the second ends here without a report.
  if (bta_hh_cb.p_cback == nullptr) return;
  if (bta_hh_cb.cnt_num == 0) {
    bta_hh_disc_cmpl();
    return;
  }
  // With connections open, disable only asks for their closing. bta_hh_close_act counts them down
  // and calls bta_hh_disc_cmpl when the last is gone.
  bta_hh_cb.w4_disable = TRUE;
  for (auto& dev : bta_hh_cb.kdev)
    if (dev.state == BTA_HH_CONN_ST) feed(&dev, BTA_HH_API_CLOSE_EVT, 0);
}

void bta_hh_disc_cmpl() {
  const uint8_t status = HID_HostDeregister() != HID_SUCCESS ? BTA_HH_ERR : BTA_HH_OK;
  for (auto& dev : bta_hh_cb.kdev) free_dscp(&dev);
  if (bta_hh_cb.p_disc_db != nullptr) {
    // The search must not write into the database once it is freed.
    SDP_CancelServiceSearch(bta_hh_cb.p_disc_db);
    free_disc_db();
  }
  tBTA_HH d;
  std::memset(&d, 0, sizeof(d));
  d.status = status;
  // Must come before the memset, which clears the callback that report() uses. The descriptors and
  // the database are freed earlier for the same reason: their pointers are lost there.
  report(BTA_HH_DISABLE_EVT, &d);
  std::memset(&bta_hh_cb, 0, sizeof(bta_hh_cb));
}

// ---------------------------------------------------------------------------
// Actions

void bta_hh_start_sdp(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data) {
  start_sdp(p_cb, p_data->api_conn.sec_mask, p_data->api_conn.mode);
}

// Acts on the outcome of start_sdp. On success it asks the HID host to connect and reports nothing
// yet, as OPEN follows once the connection is up. On failure it reports OPEN with an error, feeds
// a close and drops a block that never became known.
void bta_hh_sdp_cmpl(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data) {
  uint8_t status = p_data->status.status;
  bool removed = false;
  APPL_TRACE_DEBUG("bta_hh_sdp_cmpl: status 0x%2X", status);
  if (status == BTA_HH_OK) {
    // The device is connected already, so there is nothing to open; go straight to completing the
    // connection that bta_hh_open_act put on hold.
    if (p_cb->incoming_conn) {
      feed(p_cb, BTA_HH_OPEN_CMPL_EVT, BTA_HH_OK);
      return;
    }
    HID_HostSetSecurityLevel("", p_cb->sec_mask);
    const uint8_t ret = HID_HostOpenDev(p_cb->hid_handle);
    if (ret == HID_SUCCESS) return;
    APPL_TRACE_DEBUG("bta_hh_sdp_cmpl: HID_HostOpenDev failed: Status 0x%2X", ret);
    HID_HostRemoveDev(p_cb->hid_handle);
    removed = true;
    status = BTA_HH_ERR_SDP;
  }
  // The finer causes are folded into two: BTA_HH_SDP_TOD_UNSPT becomes BTA_HH_ERR_TOD_UNSPT (10),
  // and any other, such as BTA_HH_ERR_NO_RES (11), becomes BTA_HH_ERR_SDP (7). Reported before
  // drop_handle(), so the application still gets the handle that failed.
  report_conn(BTA_HH_OPEN_EVT, p_cb->addr, status == BTA_HH_SDP_TOD_UNSPT ? BTA_HH_ERR_TOD_UNSPT : BTA_HH_ERR_SDP,
              p_cb->hid_handle);
  // The HID host no longer holds a device whose open it refused: the block
  // forgets the handle, so the next open adds the device again.
  if (removed) drop_handle(p_cb);
  feed(p_cb, BTA_HH_API_CLOSE_EVT, 0);
  // A block with an app_id survives the failure, so its next open can skip the search.
  if (p_cb->app_id == 0 && !p_cb->incoming_conn) bta_hh_clean_up_kdev(p_cb);
}

void bta_hh_open_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA*) {
  APPL_TRACE_EVENT("bta_hh_open_act: Device[%d] connected", p_cb->hid_handle);
  if (p_cb->app_id != 0) {
    feed(p_cb, BTA_HH_OPEN_CMPL_EVT, BTA_HH_OK);
    return;
  }
  // The device connected before the module knew it: learn it first.
  p_cb->incoming_conn = TRUE;
  // No BTA_HhOpen call supplied a security mask or mode, so none and report mode are used. When
  // the search succeeds, bta_hh_sdp_cmpl sees incoming_conn and feeds the open completion.
  start_sdp(p_cb, 0, BTA_HH_PROTO_RPT_MODE);
}

void bta_hh_open_cmpl_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA*) {
  // Counted here and taken back in bta_hh_close_act; bta_hh_api_disable relies on the two being
  // paired.
  bta_hh_cb.cnt_num++;
  bta_hh_co_open(p_cb->hid_handle, p_cb->sub_class, p_cb->attr_mask, p_cb->app_id);
  bta_sys_conn_open(BTA_ID_HH, p_cb->app_id, p_cb->addr);
  if (p_cb->mode != BTA_HH_PROTO_RPT_MODE) {
    // Boot mode: OPEN is reported when the device answers SET_PROTOCOL.
    constexpr uint8_t kHidParBoot = 0;
    // If the request goes out, the report is left to bta_hh_handsk_act, which finds
    // BTA_HH_OPEN_EVT in w4_evt. If it cannot be sent no answer will come, so the error is
    // reported now.
    if (HID_HostWriteDev(p_cb->hid_handle, HID_TRANS_SET_PROTOCOL, kHidParBoot, 0, 0, nullptr) == HID_SUCCESS)
      p_cb->w4_evt = BTA_HH_OPEN_EVT;
    else
      report_conn(BTA_HH_OPEN_EVT, p_cb->addr, BTA_HH_ERR_PROTO, p_cb->hid_handle);
  } else {
    report_conn(BTA_HH_OPEN_EVT, p_cb->addr, BTA_HH_OK, p_cb->hid_handle);
  }
  p_cb->incoming_conn = FALSE;
}

// Sorts a close by its reason. A failed authentication or connection attempt is reported as OPEN
// with an error and leaves cnt_num alone; any other reason ends an established connection and
// undoes what bta_hh_open_cmpl_act did.
void bta_hh_close_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data) {
  const uint32_t reason = p_data->hid_cback.data;
  APPL_TRACE_EVENT("bta_hh_close_act: handle %d reason 0x%x", p_cb->hid_handle, reason);
  if (reason == BTA_HH_CLOSE_SEC_FAILED) {
    HID_HostCloseDev(p_cb->hid_handle);
    report_conn(BTA_HH_OPEN_EVT, p_cb->addr, BTA_HH_ERR_AUTH_FAILED, p_cb->hid_handle);
    return;
  }
  // The first two reasons are tested as bits and may come combined with others, while
  // BTA_HH_CLOSE_L2CAP_FAILED must match the whole value.
  if ((reason & (BTA_HH_CLOSE_CONN_FAILED | BTA_HH_CLOSE_CONN_TOUT)) != 0 || reason == BTA_HH_CLOSE_L2CAP_FAILED) {
    HID_HostCloseDev(p_cb->hid_handle);
    report_conn(BTA_HH_OPEN_EVT, p_cb->addr, BTA_HH_ERR, p_cb->hid_handle);
    return;
  }
  const uint8_t handle = p_cb->hid_handle;
  bta_hh_co_close(handle, p_cb->app_id);
  bta_sys_conn_close(BTA_ID_HH, p_cb->app_id, p_cb->addr);
  // The test stops the unsigned counter from wrapping below zero, which would keep a pending
  // disable waiting.
  if (bta_hh_cb.cnt_num > 0) bta_hh_cb.cnt_num--;
  // Set by bta_hh_write_dev_act when this side sent the unplug, or by bta_hh_cback when the HID
  // host signalled one. The close is then reported as VC_UNPLUG in place of CLOSE, and the device
  // is forgotten.
  const bool unplugged = p_cb->vp != 0;
  report_status(unplugged ? BTA_HH_VC_UNPLUG_EVT : BTA_HH_CLOSE_EVT, reason == 0 ? BTA_HH_OK : BTA_HH_ERR, handle);
  if (unplugged) {
    HID_HostRemoveDev(handle);
    bta_hh_clean_up_kdev(p_cb);
  }
  p_cb->w4_evt = 0;
  p_cb->vp = FALSE;
  // Must stay last: bta_hh_disc_cmpl clears the whole control block, and p_cb points into it.
  if (bta_hh_cb.cnt_num == 0 && bta_hh_cb.w4_disable) bta_hh_disc_cmpl();
}

// Success is not reported here: CLOSE comes from bta_hh_close_act when the HID host announces the
// end. Only a refused request is answered at once. p_data may be null, and then the block's own
// handle is used.
void bta_hh_api_disc_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data) {
  const uint8_t handle =
      p_data != nullptr && p_data->hdr.event == BTA_HH_API_CLOSE_EVT ? static_cast<uint8_t>(p_data->hdr.layer_specific)
                                                                      : p_cb->hid_handle;
  if (HID_HostCloseDev(handle) != HID_SUCCESS) {
    APPL_TRACE_DEBUG("Error: disconnect fail");
    report_status(BTA_HH_CLOSE_EVT, BTA_HH_ERR, handle);
  }
}

// Sends one transaction and notes in w4_evt which answer is due. A failed send is reported under
// the event that the answer would have had; a failed DATA or other control request is only logged,
// except an unplug.
void bta_hh_write_dev_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data) {
  const tBTA_HH_CMD_DATA& cmd = p_data->api_sndcmd;
  uint8_t param = cmd.param;
  if (cmd.t_type == HID_TRANS_SET_PROTOCOL) {
    // The API's modes (0 report, 1 boot) as HID parameters (1 report, 0 boot).
    param = cmd.param == BTA_HH_PROTO_RPT_MODE ? 1 : 0;
  }
  const bool is_unplug =
      (cmd.t_type == HID_TRANS_CONTROL || cmd.t_type == HID_TRANS_DATA) && cmd.param == BTA_HH_CTRL_VIRTUAL_CABLE_UNPLUG;
  if (HID_HostWriteDev(p_cb->hid_handle, cmd.t_type, param, cmd.data, cmd.rpt_id, cmd.p_data) != HID_SUCCESS) {
    APPL_TRACE_ERROR("HID_HostWriteDev Error ");
    // GET_REPORT to SET_IDLE have the same numbers as their callback events, so t_type serves as
    // the event here and as w4_evt below. A failed SET_IDLE, for example, is reported as
    // BTA_HH_SET_IDLE_EVT (9).
    if (cmd.t_type >= HID_TRANS_GET_REPORT && cmd.t_type <= HID_TRANS_SET_IDLE)
      report_status(cmd.t_type, BTA_HH_ERR, p_cb->hid_handle);
    else if (is_unplug)
      report_status(BTA_HH_VC_UNPLUG_EVT, BTA_HH_ERR, p_cb->hid_handle);
    return;
  }
  // Set only after the send succeeded, so a refused request leaves no wait behind. There is one
  // slot per block: a second request sent before the first is answered replaces it.
  if (cmd.t_type >= HID_TRANS_GET_REPORT && cmd.t_type <= HID_TRANS_SET_IDLE) p_cb->w4_evt = cmd.t_type;
  if (is_unplug) p_cb->vp = TRUE;
  // HID_CONTROL has no answer, so w4_evt is untouched and the busy and idle calls below are
  // skipped.
  if (cmd.t_type == HID_TRANS_CONTROL) {
    if (cmd.param == BTA_HH_CTRL_SUSPEND)
      bta_sys_sco_close(BTA_ID_HH, p_cb->app_id, p_cb->addr);
    else if (cmd.param == BTA_HH_CTRL_EXIT_SUSPEND)
      bta_sys_busy(BTA_ID_HH, p_cb->app_id, p_cb->addr);
    return;
  }
  if (!(cmd.t_type >= HID_TRANS_GET_REPORT && cmd.t_type <= HID_TRANS_DATA))
    APPL_TRACE_DEBUG("bta_hh_write_dev_act:: cmd type = %d", cmd.t_type);
  bta_sys_busy(BTA_ID_HH, p_cb->app_id, p_cb->addr);
  bta_sys_idle(BTA_ID_HH, p_cb->app_id, p_cb->addr);
}

// Matches a HANDSHAKE to the request in w4_evt and reports under that event. With nothing
// outstanding it is only logged, and w4_evt keeps its value.
void bta_hh_handsk_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data) {
  const uint32_t r = p_data->hid_cback.data;
  APPL_TRACE_DEBUG("HANDSHAKE received for: event = %d data= %d", p_cb->w4_evt, r);
  // Results 1 to 4 are passed on unchanged and anything higher becomes BTA_HH_HS_ERROR: 3 stays 3,
  // while 14 becomes 5.
  const uint8_t hs_status = r == 0 ? BTA_HH_OK : r <= BTA_HH_HS_INVALID_PARAM ? static_cast<uint8_t>(r) : BTA_HH_HS_ERROR;
  tBTA_HH d;
  std::memset(&d, 0, sizeof(d));
  d.hs_data.handle = p_cb->hid_handle;
  bool known = true;
  switch (p_cb->w4_evt) {
    case BTA_HH_OPEN_EVT:
      report_conn(BTA_HH_OPEN_EVT, p_cb->addr, r != 0 ? BTA_HH_ERR_PROTO : BTA_HH_OK, p_cb->hid_handle);
      break;
    case BTA_HH_GET_RPT_EVT:
    case BTA_HH_GET_PROTO_EVT:
    case BTA_HH_GET_IDLE_EVT:
      // A GET is answered with DATA; a HANDSHAKE of success is no answer.
      d.hs_data.status = r == 0 ? BTA_HH_HS_TRANS_NOT_SPT : hs_status;
      report(static_cast<uint8_t>(p_cb->w4_evt), &d);
      break;
    case BTA_HH_SET_RPT_EVT:
    case BTA_HH_SET_PROTO_EVT:
    case BTA_HH_SET_IDLE_EVT:
      d.dev_status.status = hs_status;
      d.dev_status.handle = p_cb->hid_handle;
      report(static_cast<uint8_t>(p_cb->w4_evt), &d);
      break;
    default:
      known = false;
      APPL_TRACE_DEBUG("unknown transaction type");
      break;
  }
  if (known) p_cb->w4_evt = 0;
  bta_sys_idle(BTA_ID_HH, p_cb->app_id, p_cb->addr);
}

// Answers an outstanding GET with the data received on the control channel. The action owns the
// buffer and frees it on each path. An empty or absent payload gives BTA_HH_ERR for the protocol
// and idle requests, but a report of length 0 with status OK for GET_REPORT.
void bta_hh_ctrl_dat_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data) {
  BT_HDR* p_buf = p_data->hid_cback.p_data;
  const uint8_t* payload = p_buf != nullptr ? bt_hdr_payload(p_buf) : nullptr;
  zml::ByteReader r(payload, p_buf != nullptr ? p_buf->len : 0);
  tBTA_HH d;
  std::memset(&d, 0, sizeof(d));
  d.hs_data.status = BTA_HH_OK;
  d.hs_data.handle = p_cb->hid_handle;
  const uint16_t event = p_cb->w4_evt;
  switch (event) {
    case BTA_HH_GET_PROTO_EVT: {
      const uint8_t mode = r.u8();
      if (!r.ok()) d.hs_data.status = BTA_HH_ERR;
      // HID report protocol is 1 on the air, report mode 0 in the API.
      d.hs_data.rsp_data.proto_mode = mode == 1 ? BTA_HH_PROTO_RPT_MODE : BTA_HH_PROTO_BOOT_MODE;
      break;
    }
    case BTA_HH_GET_IDLE_EVT:
      d.hs_data.rsp_data.idle_rate = r.u8();
      if (!r.ok()) d.hs_data.status = BTA_HH_ERR;
      break;
    case BTA_HH_GET_RPT_EVT:
      // The report itself: its type and bytes, valid during the callback.
      d.hs_data.rsp_data.rpt.type = static_cast<uint8_t>(p_data->hid_cback.data);
      // Nothing has been read from r in this case, so the remainder is the whole payload and
      // payload is its first byte.
      d.hs_data.rsp_data.rpt.len = static_cast<uint16_t>(r.remaining());
      d.hs_data.rsp_data.rpt.data = r.remaining() > 0 ? payload : nullptr;
      break;
    default:
      // No GET is outstanding: nothing waits for this data.
      APPL_TRACE_ERROR("bta_hh_ctrl_dat_act: control data without a request (w4_evt %d), dropped", event);
      if (p_buf != nullptr) GKI_freebuf(p_buf);
      return;
  }
  bta_sys_busy(BTA_ID_HH, p_cb->app_id, p_cb->addr);
  bta_sys_idle(BTA_ID_HH, p_cb->app_id, p_cb->addr);
  p_cb->w4_evt = 0;
  report(static_cast<uint8_t>(event), &d);
  // Freed only after the callback, because rpt.data points into this buffer.
  if (p_buf != nullptr) GKI_freebuf(p_buf);
}

// Input reports go to the platform call-out and not to the callback. The buffer is freed as soon
// as the call-out returns, so the platform must copy what it wants to keep.
void bta_hh_data_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data) {
  BT_HDR* p_buf = p_data->hid_cback.p_data;
  if (p_buf == nullptr) return;
  bta_hh_co_data(static_cast<uint8_t>(p_data->hdr.layer_specific), bt_hdr_payload(p_buf), p_buf->len, p_cb->mode,
                 p_cb->sub_class, p_cb->dscp_info.ctry_code, p_cb->app_id);
  GKI_freebuf(p_buf);
}

void bta_hh_get_dscp_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA*) {
  tBTA_HH d;
  std::memset(&d, 0, sizeof(d));
  // Copies the structure but not the descriptor: dsc_list still points to the block's own memory,
  // which the application must not free.
  d.dscp_info = p_cb->dscp_info;
  report(BTA_HH_GET_DSCP_EVT, &d);
}

void bta_hh_maint_dev_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data) {
  const tBTA_HH_MAINT_DEV& m = p_data->api_maintdev;
  switch (m.sub_event) {
    case BTA_HH_ADD_DEV: {
      // A block that already has a handle is answered with OK and left unchanged; the attributes
      // and descriptor in the message are ignored.
      if (p_cb->hid_handle != BTA_HH_INVALID_HANDLE) {
        report_conn(BTA_HH_ADD_DEV_EVT, m.bda, BTA_HH_OK, p_cb->hid_handle);
        return;
      }
      uint8_t hdl = BTA_HH_INVALID_HANDLE;
      if (HID_HostAddDev(m.bda, m.attr_mask, &hdl) == HID_SUCCESS && hdl < BTA_HH_MAX_KNOWN) {
        p_cb->dscp_info.vendor_id = m.dscp_info.vendor_id;
        p_cb->dscp_info.product_id = m.dscp_info.product_id;
        p_cb->dscp_info.version = m.dscp_info.version;
        p_cb->dscp_info.ctry_code = m.dscp_info.ctry_code;
        bdcpy(p_cb->addr, m.bda);
        bta_hh_add_device_to_list(p_cb, hdl, m.attr_mask, m.dscp_info.dsc_list, m.dscp_info.dl_len, m.sub_class,
                                  m.app_id);
        bta_hh_cb.cb_index[hdl] = p_cb->index;
        report_conn(BTA_HH_ADD_DEV_EVT, m.bda, BTA_HH_OK, hdl);
      } else {
        report_conn(BTA_HH_ADD_DEV_EVT, m.bda, BTA_HH_ERR, BTA_HH_INVALID_HANDLE);
      }
      return;
    }
    case BTA_HH_RMV_DEV: {
      const uint8_t handle = static_cast<uint8_t>(m.hdr.layer_specific);
      BD_ADDR bda;
      // Copied first, so that the report does not depend on what the clean-up leaves in the block.
      bdcpy(bda, p_cb->addr);
      // A connected device is refused without asking the HID host; it has to be closed first.
      if (p_cb->state != BTA_HH_CONN_ST && HID_HostRemoveDev(handle) == HID_SUCCESS) {
        bta_hh_clean_up_kdev(p_cb);
        report_conn(BTA_HH_RMV_DEV_EVT, bda, BTA_HH_OK, handle);
      } else {
        report_conn(BTA_HH_RMV_DEV_EVT, bda, BTA_HH_ERR, handle);
      }
      return;
    }
    default:
      APPL_TRACE_DEBUG("invalid command");
      report_conn(m.sub_event, m.bda, BTA_HH_ERR, p_cb->hid_handle);
      return;
  }
}

// ---------------------------------------------------------------------------
// The HID host's callback (stack task): its events become messages.

void bta_hh_cback(uint8_t dev_handle, uint8_t event, uint32_t data, BT_HDR* pdata) {
  uint16_t sm_event;
  switch (event) {
    case HID_HDEV_EVT_OPEN:
      sm_event = BTA_HH_INT_OPEN_EVT;
      break;
    case HID_HDEV_EVT_CLOSE:
      sm_event = BTA_HH_INT_CLOSE_EVT;
      break;
    case HID_HDEV_EVT_INTR_DATA:
      sm_event = BTA_HH_INT_DATA_EVT;
      break;
    case HID_HDEV_EVT_CTRL_DATA:
      sm_event = BTA_HH_INT_CTRL_DATA;
      break;
    case HID_HDEV_EVT_HANDSHAKE:
      sm_event = BTA_HH_INT_HANDSK_EVT;
      break;
    case HID_HDEV_EVT_VC_UNPLUG:
      // Only marks the block, with no message: the close that follows reads vp and reports the
      // unplug. The second test rejects BTA_HH_IDX_INVALID (7), the entry of a handle without a
      // block.
      if (dev_handle < BTA_HH_MAX_KNOWN && bta_hh_cb.cb_index[dev_handle] < BTA_HH_MAX_KNOWN)
        bta_hh_cb.kdev[bta_hh_cb.cb_index[dev_handle]].vp = TRUE;
      return;
    case HID_HDEV_EVT_RETRYING:
      return;
    default:  // continuation frames and anything unknown
      if (pdata != nullptr) GKI_freebuf(pdata);
      return;
  }
  auto* p = static_cast<tBTA_HH_CBACK_DATA*>(GKI_getbuf(sizeof(tBTA_HH_CBACK_DATA)));
  if (p == nullptr) {
    if (pdata != nullptr) GKI_freebuf(pdata);
    return;
  }
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = sm_event;
  p->hdr.layer_specific = dev_handle;
  p->data = data;
  p->p_data = pdata;
  bta_sys_sendmsg(p);
}
