// Bluetooth-socket L2CAP sockets over the GAP connection-oriented channels:
// client connections to a peer's PSM and servers on a local PSM. A socket is
// named by its GAP handle 0..7. Stack task only.
#include <cstring>

#include "app/jv/bta_jv_int.h"
#include "main/trace.h"
#include "stack/btm/btm_sec.h"
#include "stack/gap/gap_api.h"

namespace {

// Requests from the action table open, close, read and write channels here, and GAP reports back
// through ConnEvent. Both sides meet in bta_jv_cb.l2c_cb, which is indexed by the GAP handle, so a
// block is found without a search and p_cback alone tells whether it is in use. The open calls
// fill the block only after GAP has given a handle; from then on events reach the socket's
// callback until a requested close or the end of the channel clears it. A security id is taken
// before each open and given back on failure or close.
constexpr uint8_t kBasicMode = 1;  // channel mode mask of GAP_ConnOpen

// Handles beyond the table and blocks without a callback both give null, and the callers then
// return without an event. A late request for a closed socket is therefore dropped silently.
tBTA_JV_L2C_CB* BlockOf(uint16_t gap_handle) {
  if (gap_handle >= BTA_JV_MAX_L2C_CONN) return nullptr;
  tBTA_JV_L2C_CB* cb = &bta_jv_cb.l2c_cb[gap_handle];
  return cb->p_cback ? cb : nullptr;
}

// Asks GAP for the count instead of adding and subtracting, so the counter follows the real queue.
// A failed query counts as empty.
void RefreshRx(tBTA_JV_L2C_CB* cb) {
  uint32_t n = 0;
  if (GAP_GetRxQueueCnt(cb->handle, &n) != GAP_SUCCESS) n = 0;
  cb->rx_count.store(n);
}

// Clears the block even if GAP refuses the close; the returned status only passes that refusal on.
// State 0 means there is no channel to close, which is how ConnEvent avoids the GAP call. Since
// p_cback is wiped here, callers that report the close copy it first.
tBTA_JV_STATUS bta_jv_free_l2c_cb(tBTA_JV_L2C_CB* cb) {
  tBTA_JV_STATUS st = BTA_JV_SUCCESS;
  if (cb->state != 0 && GAP_ConnClose(cb->handle) != GAP_SUCCESS) st = BTA_JV_FAILURE;
  bta_jv_free_sec_id(&cb->sec_id);
  cb->psm = 0;
  cb->state = 0;
  cb->cong = 0;
  cb->p_cback = nullptr;
  cb->rx_count.store(0);
  return st;
}

l2c_cfg_info Config(uint16_t rx_mtu) {
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = rx_mtu;
  return cfg;
}

// Client and server share this handler; the flag picks the open state and the way a close cleans
// up.
void ConnEvent(uint16_t gap_handle, uint16_t event, bool server) {
  APPL_TRACE_DEBUG(server ? "bta_jv_l2cap_server_cback: %d evt:x%x" : "bta_jv_l2cap_client_cback: %d evt:x%x",
                   gap_handle, event);
  tBTA_JV_L2C_CB* cb = BlockOf(gap_handle);
  if (cb == nullptr) return;
  tBTA_JV evt{};
  switch (event) {
    case GAP_EVT_CONN_OPENED: {
      // 2 and 5 equal BTA_JV_ST_CL_OPEN and BTA_JV_ST_SR_OPEN. In this file the state is only ever
      // compared with 0.
      cb->state = server ? 5 : 2;
      evt.l2c_open.status = BTA_JV_SUCCESS;
      evt.l2c_open.handle = gap_handle;
      if (const uint8_t* peer = GAP_ConnGetRemoteAddr(gap_handle)) bdcpy(evt.l2c_open.rem_bda, peer);
      evt.l2c_open.tx_mtu = GAP_ConnGetRemMtuSize(gap_handle);
      cb->p_cback(BTA_JV_L2CAP_OPEN_EVT, &evt);
      break;
    }
    case GAP_EVT_CONN_CLOSED: {
      const tBTA_JV_L2CAP_CBACK p_cback = cb->p_cback;
      evt.l2c_close.handle = gap_handle;
      evt.l2c_close.async = 1;
      // A server block is released when its peer disconnects, so the socket has to be started
      // again for the next connection.
      if (server) {
        // The GAP channel is gone already: nothing to close.
        cb->state = 0;
        evt.l2c_close.status = bta_jv_free_l2c_cb(cb);
      } else {
        // psm and cong stay as they are; the next open that gets this handle overwrites both.
        bta_jv_free_sec_id(&cb->sec_id);
        cb->state = 0;
        cb->rx_count.store(0);
        evt.l2c_close.status = BTA_JV_SUCCESS;
      }
      p_cback(BTA_JV_L2CAP_CLOSE_EVT, &evt);
      if (!server) cb->p_cback = nullptr;
      break;
    }
    case GAP_EVT_CONN_DATA_AVAIL:
      // Counted before the report, so a receiver that asks for the ready bytes on this event sees
      // the new data.
      RefreshRx(cb);
      evt.data_ind.handle = gap_handle;
      cb->p_cback(BTA_JV_L2CAP_DATA_IND_EVT, &evt);
      break;
    case GAP_EVT_CONN_CONGESTED:
    case GAP_EVT_CONN_UNCONGESTED:
      cb->cong = event == GAP_EVT_CONN_CONGESTED ? 1 : 0;
      evt.l2c_cong.status = BTA_JV_SUCCESS;
      evt.l2c_cong.handle = gap_handle;
      evt.l2c_cong.cong = cb->cong;
      cb->p_cback(BTA_JV_L2CAP_CONG_EVT, &evt);
      break;
    default:
      break;
  }
}

void bta_jv_l2cap_client_cback(uint16_t gap_handle, uint16_t event) { ConnEvent(gap_handle, event, false); }
void bta_jv_l2cap_server_cback(uint16_t gap_handle, uint16_t event) { ConnEvent(gap_handle, event, true); }

}  // namespace

// The bit tests want an odd value with bit 8 clear: 0x1001 passes, 0x0101 fails. From 27 up such a
// value is accepted at once; below that the switch decides, and 1 and 3 fall to the default and
// are refused.
BOOLEAN bta_jv_check_psm(uint16_t psm) {
  if ((psm & 0x0001) == 0 || (psm & 0x0100) != 0) return FALSE;
  if (psm > 0x1000 || psm >= 27) return TRUE;
  switch (psm) {
    case 9:
    case 11:
    case 13:
    case 21:
      return TRUE;
    // 5 and 7 are granted only while neither module 9 nor module 21 is registered. The cases below
    // apply the same test with their own modules.
    case 5:
    case 7:
      return !bta_sys_is_register(9) && !bta_sys_is_register(21);
    case 15:
      return !bta_sys_is_register(14);
    case 17:
    case 19:
      return !bta_sys_is_register(20) && !bta_sys_is_register(BTA_ID_HH);
    case 23:
    case 25:
      return !bta_sys_is_register(BTA_ID_AV) && !bta_sys_is_register(BTA_ID_AV2);
    default:
      return FALSE;
  }
}

// No close events go out from here: the callbacks are wiped without being called.
void bta_jv_free_all_l2c() {
  for (tBTA_JV_L2C_CB& cb : bta_jv_cb.l2c_cb)
    if (cb.p_cback) bta_jv_free_l2c_cb(&cb);
}

// The CL_INIT event goes out on every path, with GAP_INVALID_HANDLE on failure; success only means
// the attempt has begun, and ConnEvent reports the open later. m.p_cback is called without a test,
// so the request must carry one.
void bta_jv_l2cap_connect(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_L2CAP_CONNECT& m = p_data->l2cap_connect;
  tBTA_JV evt{};
  evt.l2c_cl_init.status = BTA_JV_FAILURE;
  evt.l2c_cl_init.handle = GAP_INVALID_HANDLE;
  uint8_t sec_id = bta_jv_alloc_sec_id();
  evt.l2c_cl_init.sec_id = sec_id;
  if (sec_id != 0 && bta_jv_check_psm(m.remote_psm)) {
    const l2c_cfg_info cfg = Config(m.rx_mtu);
    const uint16_t h = GAP_ConnOpen("", sec_id, FALSE, m.peer_bd_addr, m.remote_psm, &cfg, m.sec_mask, kBasicMode,
                                    bta_jv_l2cap_client_cback);
    if (h < BTA_JV_MAX_L2C_CONN) {
      tBTA_JV_L2C_CB& cb = bta_jv_cb.l2c_cb[h];
      cb.p_cback = m.p_cback;
      // Zero keeps client blocks out of bta_jv_l2cap_stop_server, which looks servers up by PSM.
      cb.psm = 0;
      cb.state = 1;
      cb.sec_id = sec_id;
      cb.handle = h;
      cb.cong = 0;
      cb.rx_count.store(0);
      evt.l2c_cl_init.status = BTA_JV_SUCCESS;
      evt.l2c_cl_init.handle = h;
    } else if (h != GAP_INVALID_HANDLE) {
      // A handle past the table has no block to track it, so the channel is closed again and the
      // request fails.
      GAP_ConnClose(h);
    }
  }
  // No block owns the id after a failure, so it is given back here; the event still carries its
  // number.
  if (evt.l2c_cl_init.status != BTA_JV_SUCCESS) bta_jv_free_sec_id(&sec_id);
  m.p_cback(BTA_JV_L2CAP_CL_INIT_EVT, &evt);
}

// Works for clients and servers alike. async 0 marks a close that was asked for, against 1 in
// ConnEvent.
void bta_jv_l2cap_close(tBTA_JV_MSG* p_data) {
  tBTA_JV_L2C_CB* cb = BlockOf(p_data->l2cap_close.handle);
  if (cb == nullptr) return;
  const tBTA_JV_L2CAP_CBACK p_cback = cb->p_cback;
  tBTA_JV evt{};
  evt.l2c_close.handle = p_data->l2cap_close.handle;
  evt.l2c_close.async = 0;
  evt.l2c_close.status = bta_jv_free_l2c_cb(cb);
  p_cback(BTA_JV_L2CAP_CLOSE_EVT, &evt);
}

void bta_jv_l2cap_start_server(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_L2CAP_SERVER& m = p_data->l2cap_server;
  static const BD_ADDR kAny = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  tBTA_JV evt{};
  evt.l2c_start.status = BTA_JV_FAILURE;
  evt.l2c_start.handle = GAP_INVALID_HANDLE;
  uint8_t sec_id = bta_jv_alloc_sec_id();
  evt.l2c_start.sec_id = sec_id;
  if (sec_id != 0 && bta_jv_check_psm(m.local_psm)) {
    const l2c_cfg_info cfg = Config(m.rx_mtu);
    const uint16_t h = GAP_ConnOpen("NIVRA L2CAP", sec_id, TRUE, kAny, m.local_psm, &cfg, m.sec_mask, kBasicMode,
                                    bta_jv_l2cap_server_cback);
    if (h < BTA_JV_MAX_L2C_CONN) {
      tBTA_JV_L2C_CB& cb = bta_jv_cb.l2c_cb[h];
      cb.p_cback = m.p_cback;
      cb.handle = h;
      cb.sec_id = sec_id;
      cb.state = 4;
      // Recorded so that bta_jv_l2cap_stop_server can find this block.
      cb.psm = m.local_psm;
      cb.cong = 0;
      cb.rx_count.store(0);
      evt.l2c_start.status = BTA_JV_SUCCESS;
      evt.l2c_start.handle = h;
    } else if (h != GAP_INVALID_HANDLE) {
      GAP_ConnClose(h);
    }
  }
  if (evt.l2c_start.status != BTA_JV_SUCCESS) bta_jv_free_sec_id(&sec_id);
  m.p_cback(BTA_JV_L2CAP_START_EVT, &evt);
}

// Closes the first block on the PSM and stops there. PSM 0 never matches, because client blocks
// hold 0, and without a match no event is sent.
void bta_jv_l2cap_stop_server(tBTA_JV_MSG* p_data) {
  const uint16_t psm = p_data->l2cap_server.local_psm;
  for (int i = 0; i < BTA_JV_MAX_L2C_CONN; ++i) {
    tBTA_JV_L2C_CB& cb = bta_jv_cb.l2c_cb[i];
    if (cb.p_cback == nullptr || cb.psm != psm || psm == 0) continue;
    const tBTA_JV_L2CAP_CBACK p_cback = cb.p_cback;
    tBTA_JV evt{};
    evt.l2c_close.handle = static_cast<uint32_t>(i);
    evt.l2c_close.async = 0;
    evt.l2c_close.status = bta_jv_free_l2c_cb(&cb);
    p_cback(BTA_JV_L2CAP_CLOSE_EVT, &evt);
    return;
  }
}

void bta_jv_l2cap_read(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_L2CAP_RW& m = p_data->l2cap_rw;
  tBTA_JV_L2C_CB* cb = BlockOf(m.handle);
  if (cb == nullptr) return;
  tBTA_JV evt{};
  evt.l2c_read.handle = m.handle;
  evt.l2c_read.req_id = m.req_id;
  evt.l2c_read.p_data = m.p_data;
  uint16_t n = 0;
  evt.l2c_read.status = m.p_data && GAP_ConnReadData(cb->handle, m.p_data, m.len, &n) == GAP_SUCCESS ? BTA_JV_SUCCESS
                                                                                                       : BTA_JV_FAILURE;
  evt.l2c_read.len = n;
  if (m.receive && evt.l2c_read.status == BTA_JV_SUCCESS) {
    // The rest of the queue is read and dropped.
    uint8_t scrap[256];
    uint16_t got = 0;
    while (GAP_ConnReadData(cb->handle, scrap, sizeof(scrap), &got) == GAP_SUCCESS && got > 0) {
    }
  }
  // Comes after the optional draining, so rx_count describes what is really left when the callback
  // runs.
  RefreshRx(cb);
  cb->p_cback(m.receive ? BTA_JV_L2CAP_RECEIVE_EVT : BTA_JV_L2CAP_READ_EVT, &evt);
}

// A congested channel fails the write with len 0 and without calling GAP; cong in the event tells
// the sender to wait for BTA_JV_L2CAP_CONG_EVT.
void bta_jv_l2cap_write(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_L2CAP_RW& m = p_data->l2cap_rw;
  tBTA_JV_L2C_CB* cb = BlockOf(m.handle);
  if (cb == nullptr) return;
  tBTA_JV evt{};
  evt.l2c_write.status = BTA_JV_FAILURE;
  evt.l2c_write.handle = m.handle;
  evt.l2c_write.req_id = m.req_id;
  uint16_t n = 0;
  if (!cb->cong && m.p_data && GAP_ConnWriteData(cb->handle, m.p_data, m.len, &n) == GAP_SUCCESS)
    evt.l2c_write.status = BTA_JV_SUCCESS;
  evt.l2c_write.len = n;
  evt.l2c_write.cong = cb->cong;
  cb->p_cback(BTA_JV_L2CAP_WRITE_EVT, &evt);
}
