// The Bluetooth-socket adapter. The framework's socket layer attaches as
// clients of the BTS subsystem; every socket gets a channel record in a fixed
// table and a data port of the dynamic range. Control messages are read in
// the framework-interface server thread and handled in the stack task, in
// the order they came; the socket module's callbacks run in the stack task.
// The channel table is changed and searched only under the adapter's mutex,
// and every search made for a client matches that client too, so that no
// client can act on another client's socket.
//
// Lock order: the server thread calls in holding the wrapper's mutex and
// takes the adapter's; the stack task never calls the wrapper while it holds
// the adapter's mutex.
#include "adaptation/btapp/btapp_bts.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "adaptation/zml-if/server/zml_ifs_wrapper.h"
#include "app/jv/bta_jv_api.h"
#include "app/sys/utl.h"
#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_sec.h"
#include "stack/btu/btu.h"
#include "stack/rfcomm/port_api.h"
#include "stack/sdp/sdp_api.h"

namespace {

constexpr const char* kSource = "adaptation/btapp/btapp_bts";

void bts_log(const char* func, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void bts_err(const char* func, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void bts_log(const char* func, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  APPL_TRACE_DEBUG("%s: %s", func, text);
}

void bts_err(const char* func, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  APPL_TRACE_ERROR("##### ERROR : %s:  %s #####", func, text);
}

// The common form of every assertion line of this adapter.
void bts_assert(const char* func, int line, const char* what, int value) {
  APPL_TRACE_ERROR("##### ERROR : %s:  ### ASSERT : %s line %d %s (%d) ### #####", func, kSource, line, what, value);
}
#define BTS_LOG(...) bts_log(__func__, __VA_ARGS__)
#define BTS_ERR(...) bts_err(__func__, __VA_ARGS__)
#define BTS_ASSERT(what, value) bts_assert(__func__, __LINE__, what, static_cast<int>(value))

enum : int {
  KEY_RC_CHAN_LISTEN = 0,
  KEY_RC_CHAN = 1,
  KEY_DHDL = 2,
  KEY_BTA_HDL = 3,
  KEY_SOCK = 4,  // L or D
  KEY_SCN = 5,
  KEY_PORT = 6,
};
constexpr int kAnyClient = -2;  // searches of the stack task's callbacks

struct tBTS_CHAN {
  bool in_use;
  uint32_t seq;       // creation order: list order of the lookups
  uint32_t pend_seq;  // order of the pending server start or connection
  int ctrl;
  uint16_t port;
  uint8_t type;
  int dhdl;
  int bta_hdl;
  uint16_t phdl;
  uint16_t peer_mtu;
  uint8_t sec_id;
  uint8_t sec_id2;
  int scn;
  int rc_chan;
  int L;
  int D;
  int lstpnd;
  gki_buf_q txq;     // filled buffers on their way to RFCOMM; the first is the one being written
  BT_HDR* fill;      // the buffer the wrapper is filling
  bool in_flight;    // a write of the first buffer is posted and not answered
  bool throttled;    // the data port's reading is off for the queue
  bool cong;         // RFCOMM has stopped the flow
  bool flowing;      // the data flow was started
  bool close_pending;  // the client closed; the close follows the queue's last write
  bool stalled;        // the last write took nothing without a congestion report
  bool rx_held;        // the client's data socket is full: the peer's data waits in the port, flow off
  timer_list_ent drain_tle;  // bounds the wait of a close for the queue's last write
};

struct tBTS_MAIN {
  std::recursive_mutex mutex;
  tBTS_CHAN chan[BTS_MAX_CHANNELS];
  int count;
  uint32_t next_seq;
};
tBTS_MAIN bts_main;

using Lock = std::lock_guard<std::recursive_mutex>;

bool KeyMatches(const tBTS_CHAN& c, int key, int value) {
  switch (key) {
    case KEY_RC_CHAN_LISTEN: return c.L != -1 && c.rc_chan == value;
    case KEY_RC_CHAN: return c.L == -1 && c.rc_chan == value;
    case KEY_DHDL: return c.dhdl == value;
    case KEY_BTA_HDL: return c.bta_hdl == value;
    case KEY_SOCK: return c.L == value || c.D == value;
    case KEY_SCN: return c.scn == value;
    case KEY_PORT: return c.port == value;
    default: return false;
  }
}

// First match in list order; client kAnyClient matches every client.
tBTS_CHAN* bts_chan_find_by_key(int key, int value, int client) {
  if (key < KEY_RC_CHAN_LISTEN || key > KEY_PORT) {
    BTS_ASSERT("invalid key", key);
    return nullptr;
  }
  tBTS_CHAN* best = nullptr;
  for (tBTS_CHAN& c : bts_main.chan) {
    if (!c.in_use || (client != kAnyClient && c.ctrl != client) || !KeyMatches(c, key, value)) continue;
    if (best == nullptr || c.seq < best->seq) best = &c;
  }
  return best;
}

// The pending channel whose server start or connection was asked first.
tBTS_CHAN* FindPending() {
  tBTS_CHAN* best = nullptr;
  for (tBTS_CHAN& c : bts_main.chan) {
    if (c.in_use && c.bta_hdl == BTS_PENDING_HANDLE && (best == nullptr || c.pend_seq < best->pend_seq)) best = &c;
  }
  return best;
}

void SetPending(tBTS_CHAN* c) {
  c->bta_hdl = BTS_PENDING_HANDLE;
  c->pend_seq = ++bts_main.next_seq;
}

void DumpChan(const char* func, const char* what, const tBTS_CHAN& c) {
  APPL_TRACE_DEBUG("%s: %s type %d, ctrl %d, dhdl %d, bta_hdl %d, scn %d, phdl %d, lstpnd %d, %d:%d (L:D)", func, what,
              c.type, c.ctrl, c.dhdl, c.bta_hdl, c.scn, c.phdl, c.lstpnd, c.L, c.D);
}

tBTS_CHAN* bts_chan_create(int ctrl, int rc_chan, int port) {
  for (tBTS_CHAN& c : bts_main.chan) {
    if (c.in_use) continue;
    c.in_use = true;
    c.seq = ++bts_main.next_seq;
    c.pend_seq = 0;
    c.ctrl = ctrl;
    c.port = static_cast<uint16_t>(port);
    c.type = 0;
    c.dhdl = -1;
    c.bta_hdl = -1;
    c.phdl = 0xFFFF;
    c.peer_mtu = 0;
    c.sec_id = c.sec_id2 = 0xFF;
    c.scn = -1;
    c.rc_chan = rc_chan;
    c.L = -1;
    c.D = -1;
    c.lstpnd = 0;
    GKI_init_q(&c.txq);
    c.fill = nullptr;
    c.in_flight = c.throttled = c.cong = c.flowing = c.close_pending = c.stalled = c.rx_held = false;
    ++bts_main.count;
    return &c;
  }
  return nullptr;
}

// Buffers whose write was posted when their channel went: the socket module
// still reads them; each is freed at its write event.
gki_buf_q bts_orphans;
bool bts_orphans_ready = false;

void FreeTxQueue(tBTS_CHAN* c) {
  if (c->in_flight) {
    if (!bts_orphans_ready) {
      GKI_init_q(&bts_orphans);
      bts_orphans_ready = true;
    }
    if (void* head = GKI_dequeue(&c->txq)) GKI_enqueue(&bts_orphans, head);
  }
  while (void* p = GKI_dequeue(&c->txq)) GKI_freebuf(p);
  if (c->fill) GKI_freebuf(c->fill);
  c->fill = nullptr;
  c->in_flight = false;
}

// Frees a channel: its data connection (the wrapper no longer fills the
// buffer), its queue, its data listener and its port. Stack task or server
// thread, without the adapter's mutex held.
void bts_chan_free(tBTS_CHAN* c) {
  int dhdl, ctrl, port;
  {
    Lock lock(bts_main.mutex);
    if (!c->in_use) return;
    APPL_TRACE_DEBUG("%s: p = %p, tx_que count:%d", "bts_chan_free", static_cast<void*>(c), c->txq.count);
    dhdl = c->dhdl;
    ctrl = c->ctrl;
    port = c->port;
    c->dhdl = -1;
  }
  // A data connection left open would keep its socket block and its socket.
  if (dhdl >= 0) ZML_IF_DisconnectDatapath(dhdl);
  ZML_IF_CancelListener(ctrl, ZMLIF_SUB_BTS, static_cast<uint16_t>(port - ZMLIF_DYN_PORT_BASE));
  wrp_free_dynamicport(ZMLIF_SUB_BTS, port);
  Lock lock(bts_main.mutex);
  if (c->close_pending) btu_stop_timer(&c->drain_tle);
  c->close_pending = false;
  FreeTxQueue(c);
  const int bta_hdl = c->bta_hdl;
  c->in_use = false;
  --bts_main.count;
  APPL_TRACE_DEBUG("%s: success, bta hdl %d (tot %d)", "bts_chan_free", bta_hdl, bts_main.count);
}

// ---------------------------------------------------------------- sending

void SendBindRsp(int ctrl, uint32_t status, uint32_t port, uint32_t sock) {
  uint8_t p[12];
  zml::ByteWriter w(p, sizeof(p));
  w.le32(status);
  w.le32(port);
  w.le32(sock);
  ZML_IF_CtrlSend(ctrl, ZMLIF_SUB_BTS, ZMLIF_BTS_RFC_BIND_RSP, p, static_cast<uint16_t>(w.written()));
}

void SendListenRsp(int ctrl, int rc_chan, uint8_t scn, uint32_t handle, uint32_t status, int listen_id) {
  uint8_t p[17];
  zml::ByteWriter w(p, sizeof(p));
  w.le32(static_cast<uint32_t>(rc_chan));
  w.u8(scn);
  w.le32(handle);
  w.le32(status);
  w.le32(static_cast<uint32_t>(listen_id));
  ZML_IF_CtrlSend(ctrl, ZMLIF_SUB_BTS, ZMLIF_BTS_RFC_LISTEN_RSP, p, static_cast<uint16_t>(w.written()));
}

void SendConRsp(int ctrl, uint8_t status, uint32_t handle, uint32_t port, const uint8_t* bda, uint8_t scn, int d) {
  uint8_t p[20];
  zml::ByteWriter w(p, sizeof(p));
  w.u8(status);
  w.le32(handle);
  w.le32(port);
  if (bda)
    w.bytes(bda, BD_ADDR_LEN);  // most significant byte first
  else
    w.fill(0, BD_ADDR_LEN);
  w.u8(scn);
  w.le32(static_cast<uint32_t>(d));
  ZML_IF_CtrlSend(ctrl, ZMLIF_SUB_BTS, ZMLIF_BTS_RFC_CON_RSP, p, static_cast<uint16_t>(w.written()));
}

void SendDiscInd(int ctrl, uint8_t result, int scn, int sock) {
  uint8_t p[9];
  zml::ByteWriter w(p, sizeof(p));
  w.u8(result);
  w.le32(static_cast<uint32_t>(scn));
  w.le32(static_cast<uint32_t>(sock));
  ZML_IF_CtrlSend(ctrl, ZMLIF_SUB_BTS, ZMLIF_BTS_RFC_DISC_IND, p, static_cast<uint16_t>(w.written()));
}

void SendCloseCfm(int ctrl, uint8_t result, uint32_t handle) {
  uint8_t p[5];
  zml::ByteWriter w(p, sizeof(p));
  w.u8(result);
  w.le32(handle);
  ZML_IF_CtrlSend(ctrl, ZMLIF_SUB_BTS, ZMLIF_BTS_RFC_CLOSE_CFM, p, static_cast<uint16_t>(w.written()));
}

// ---------------------------------------------------------------- data flow

// A pool-3 buffer for the wrapper to fill (adapter's mutex held); its data
// area and size, or null when the peer's frame does not fit or no buffer is
// free.
uint8_t* NewFill(tBTS_CHAN* c) {
  if (c->peer_mtu > BTS_MAX_PEER_MTU) {
    BTS_ASSERT("rfcomm pool not tuned", c->peer_mtu);
    BTS_ERR("out of buffers");
    return nullptr;
  }
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (p == nullptr) {
    BTS_ERR("out of buffers");
    return nullptr;
  }
  p->event = 0;
  p->len = 0;
  p->offset = BTS_RX_BUF_OFFSET;
  p->layer_specific = 0;
  c->fill = p;
  return bt_hdr_payload(p);
}

int Queued(const tBTS_CHAN& c) { return c.txq.count + (c.fill ? 1 : 0); }

// Posts the write of the first buffer when none is under way (adapter's
// mutex held). One write at a time keeps the bytes in order whatever the
// congestion does between the posting and the writing.
void KickWrite(tBTS_CHAN* c) {
  if (c->in_flight || c->cong || c->stalled || c->bta_hdl < 0 || c->bta_hdl == BTS_PENDING_HANDLE) return;
  auto* head = static_cast<BT_HDR*>(GKI_getfirst(&c->txq));
  if (head == nullptr || head->len == 0) return;
  c->in_flight = true;
  if (BTA_JvRfcommWrite(static_cast<uint32_t>(c->bta_hdl), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(head)),
                        bt_hdr_payload(head), head->len) != BTA_JV_SUCCESS)
    c->in_flight = false;
}

// A write that took nothing while RFCOMM reported no congestion (its port
// found no buffer, or refused the data) is tried again a tick later rather
// than at once: an immediate retry would spin the stack task, and flood the
// log, until buffers come back. Stack task.
timer_list_ent bts_stall_tle;
bool bts_stall_armed = false;

void RetryStalled(timer_list_ent*) {
  Lock lock(bts_main.mutex);
  bts_stall_armed = false;
  for (tBTS_CHAN& c : bts_main.chan) {
    if (!c.in_use || !c.stalled) continue;
    c.stalled = false;
    KickWrite(&c);
  }
}

void StallWrite(tBTS_CHAN* c) {
  c->stalled = true;
  if (bts_stall_armed) return;
  bts_stall_armed = true;
  bts_stall_tle.param = reinterpret_cast<uintptr_t>(&RetryStalled);
  btu_start_quick_timer(&bts_stall_tle, TLE_TYPE_CBACK, 1);
}

// Sets up the buffer to fill and hands it to the wrapper, throttling the data
// port when the queue is full. Server thread (wrapper's mutex held, so the
// calls into the wrapper are safe under the adapter's).
void SetupRxBufLocked(tBTS_CHAN* c) {
  uint8_t* area = NewFill(c);
  if (area == nullptr) {
    if (c->dhdl >= 0) ZML_IF_SetupRxFlow(c->dhdl, 0);
    c->throttled = true;
    return;
  }
  if (ZML_IF_SetupRxBuf(c->dhdl, area, c->peer_mtu) != 0) {
    BTS_ERR("setup rx buffer failed");
    GKI_freebuf(c->fill);
    c->fill = nullptr;
    return;
  }
  APPL_TRACE_DEBUG("%s: pushed in queue p_buf #%d: %p, len:%d, offset:%d", "rfc_setup_rx_buf", Queued(*c),
              static_cast<void*>(c->fill), c->fill->len, c->fill->offset);
  if (Queued(*c) >= BTS_TX_QUEUE_THROTTLE) {
    APPL_TRACE_EVENT("%s tx queue full, flow off on btahdl %d", "rfc_setup_rx_buf", c->bta_hdl);
    ZML_IF_SetupRxFlow(c->dhdl, 0);
    c->throttled = true;
  }
}

// Peer to client: every buffer the port holds, to the data connection.
void ForwardToClient(int bta_hdl) {
  for (;;) {
    uint16_t phdl;
    int dhdl;
    {
      Lock lock(bts_main.mutex);
      tBTS_CHAN* c = bts_chan_find_by_key(KEY_BTA_HDL, bta_hdl, kAnyClient);
      if (c == nullptr) {
        BTS_LOG("chan not found");
        return;
      }
      if (c->dhdl < 0 || !c->flowing) {
        // Kept in the port until the data connection is up.
        BTS_ASSERT("data socket not up", c->dhdl);
        return;
      }
      phdl = c->phdl;
      dhdl = c->dhdl;
    }
    // The client's socket takes no more for now: what the peer sent stays
    // in the port, whose flow goes off (no further credits), until the
    // framework interface's writer calls back (OnTxReady).
    if (ZML_IF_DataTxFull(dhdl)) {
      bool first = false;
      {
        Lock lock(bts_main.mutex);
        tBTS_CHAN* c = bts_chan_find_by_key(KEY_BTA_HDL, bta_hdl, kAnyClient);
        if (c != nullptr && c->dhdl == dhdl) {
          first = !c->rx_held;
          c->rx_held = true;
        }
      }
      if (first) {
        APPL_TRACE_EVENT("data socket %d full, rfc flow off", dhdl);
        PORT_FlowControl(phdl, false);
      }
      return;
    }
    BT_HDR* p = nullptr;
    const int rc = PORT_Read(phdl, &p);
    if (rc != PORT_SUCCESS) {
      if (rc == PORT_LINE_ERR) {
        uint16_t errors = 0;
        port_status st{};
        PORT_ClearError(phdl, &errors, &st);
      }
      BTS_ERR("PORT_ReadData error status:%d", rc);
      return;
    }
    if (p == nullptr) return;
    APPL_TRACE_DEBUG("jv_forward_data_to_jni %d bytes on hdl %d", p->len, dhdl);
    ZML_IF_SendData(dhdl, bt_hdr_payload(p), p->len);
    GKI_freebuf(p);
  }
}

// Stack task: the client's data socket has drained; the peer's data held in
// the port flows again, in order.
void ResumeRxInBtu(void* p_args) {
  int dhdl;
  std::memcpy(&dhdl, p_args, sizeof(dhdl));
  uint16_t phdl;
  int bta_hdl;
  {
    Lock lock(bts_main.mutex);
    tBTS_CHAN* c = bts_chan_find_by_key(KEY_DHDL, dhdl, kAnyClient);
    if (c == nullptr || !c->rx_held) return;
    c->rx_held = false;
    phdl = c->phdl;
    bta_hdl = c->bta_hdl;
  }
  APPL_TRACE_EVENT("data socket %d drained, rfc flow on", dhdl);
  PORT_FlowControl(phdl, true);
  ForwardToClient(bta_hdl);
}

// The writer thread of the framework interface: a data socket that was full
// has drained. Only handed on to the stack task.
void OnTxReady(int dhdl) {
  if (!btu_post_call(ResumeRxInBtu, &dhdl, sizeof(dhdl))) BTS_ERR("cannot post the restart of dhdl %d", dhdl);
}

// Stack task: the data connection is up (the buffer to fill is set up
// already): let the peer send, and pass on what it sent meanwhile.
void StartFlowInBtu(int bta_hdl) {
  uint16_t phdl;
  {
    Lock lock(bts_main.mutex);
    tBTS_CHAN* c = bts_chan_find_by_key(KEY_BTA_HDL, bta_hdl, kAnyClient);
    if (c == nullptr || c->dhdl < 0) return;
    c->flowing = true;
    phdl = c->phdl;
  }
  APPL_TRACE_EVENT("Set rfc flow on");
  PORT_FlowControl(phdl, true);
  ForwardToClient(bta_hdl);
}

void CloseChan(tBTS_CHAN* c);

// ---------------------------------------------------------------- socket-module callbacks (stack task)

void btapp_jv_pm_cback(tBTA_JV_EVT event, tBTA_JV* p_data) {
  APPL_TRACE_DEBUG("btapp_jv_pm_cback got %d", event);
  if (event == BTA_JV_SET_PM_PROFILE_EVT)
    APPL_TRACE_DEBUG("pm profile handle 0x%x jv id %d status %d", p_data->set_pm.handle, p_data->set_pm.app_id,
                     p_data->set_pm.status);
  else if (event != 34 && event != 35)
    APPL_TRACE_DEBUG("btapp_jv_pm_cback got wrong event %d", event);
}

void OnStart(tBTA_JV* p) {
  BTS_LOG("[BTA_JV_RFCOMM_START_EVT] start status: %d, handle:%d, security id: %d", p->rfc_start.status,
          p->rfc_start.handle, p->rfc_start.sec_id);
  int ctrl, rc_chan, scn, L;
  bool ok;
  {
    Lock lock(bts_main.mutex);
    tBTS_CHAN* c = FindPending();
    if (c == nullptr || c->L == -1) {
      BTS_ASSERT("chan not found", p->rfc_start.handle);
      // Nobody waits for this server any more.
      if (p->rfc_start.status == BTA_JV_SUCCESS) BTA_JvRfcommClose(p->rfc_start.handle);
      return;
    }
    ok = p->rfc_start.status == BTA_JV_SUCCESS;
    if (ok) {
      c->bta_hdl = static_cast<int>(p->rfc_start.handle);
    } else {
      BTS_ERR("failed with status %d", p->rfc_start.status);
      c->bta_hdl = -1;
    }
    ctrl = c->ctrl;
    rc_chan = c->rc_chan;
    scn = c->scn;
    L = c->L;
  }
  if (ok)
    SendListenRsp(ctrl, rc_chan, static_cast<uint8_t>(scn), p->rfc_start.handle, 0, L);
  else
    SendListenRsp(ctrl, rc_chan, 0xFF, 0xFFFFFFFF, 1, L);
}

void OnClInit(tBTA_JV* p) {
  BTS_LOG("CL init status: %d, handle:%d, security id: %d", p->rfc_cl_init.status, p->rfc_cl_init.handle,
          p->rfc_cl_init.sec_id);
  int ctrl = -1, scn = 0, d = 0;
  bool failed = false;
  {
    Lock lock(bts_main.mutex);
    tBTS_CHAN* c = FindPending();
    if (c == nullptr || c->L != -1) {
      BTS_LOG("outgoing connection already closed");
      if (p->rfc_cl_init.status == BTA_JV_SUCCESS) BTA_JvRfcommClose(p->rfc_cl_init.handle);
      return;
    }
    if (p->rfc_cl_init.status == BTA_JV_SUCCESS) {
      c->bta_hdl = static_cast<int>(p->rfc_cl_init.handle);
      c->sec_id = p->rfc_cl_init.sec_id;
      c->sec_id2 = p->rfc_cl_init.use_co;
    } else {
      // The connection never started: the client learns it now.
      failed = true;
      c->bta_hdl = -1;
      ctrl = c->ctrl;
      scn = c->scn;
      d = c->D;
    }
  }
  if (failed) SendConRsp(ctrl, 1, 0xFFFFFFFF, 0, nullptr, static_cast<uint8_t>(scn), d);
}

// Port handle and peer MTU of an open connection; the peer's data held back
// until the client's data connection is up.
void ReadPort(uint32_t handle, uint16_t* phdl, uint16_t* mtu) {
  *phdl = BTA_JvRfcommGetPortHdl(handle);
  if (*phdl == 0xFFFF) BTS_LOG("failed to get port handle, bta hdl %d", handle);
  port_status st{};
  *mtu = PORT_GetQueueStatus(*phdl, &st) == PORT_SUCCESS ? st.mtu_size : 0;
  APPL_TRACE_EVENT("Set rfc flow off until data socket up");
  PORT_FlowControl(*phdl, false);
}

void OnServerOpen(tBTA_JV* p) {
  const uint32_t handle = p->rfc_open.handle;
  BTS_LOG("jvapi_rfcomm_connect_ind, handle %d, status %d", handle, p->rfc_open.status);
  int ctrl, L;
  {
    Lock lock(bts_main.mutex);
    tBTS_CHAN* c = bts_chan_find_by_key(KEY_BTA_HDL, static_cast<int>(handle), kAnyClient);
    if (c == nullptr || c->L == -1) {
      BTS_LOG("No listener channel found, disconnect connection");
      BTA_JvRfcommClose(handle);
      return;
    }
    ReadPort(handle, &c->phdl, &c->peer_mtu);
    c->cong = false;
    c->flowing = false;
    c->rx_held = false;
    ctrl = c->ctrl;
    L = c->L;
  }
  uint8_t m[15];
  zml::ByteWriter w(m, sizeof(m));
  w.u8(p->rfc_open.status);
  w.le32(handle);
  w.bytes_reversed(p->rfc_open.rem_bda, BD_ADDR_LEN);  // least significant byte first
  w.le32(static_cast<uint32_t>(L));
  ZML_IF_CtrlSend(ctrl, ZMLIF_SUB_BTS, ZMLIF_BTS_RFC_CON_IND, m, static_cast<uint16_t>(w.written()));
  BTA_JVSetPmProfile(handle, BTA_JV_PM_ID_1, btapp_jv_pm_cback);
}

void OnClientOpen(tBTA_JV* p) {
  const uint32_t handle = p->rfc_open.handle;
  char bd[18];
  std::snprintf(bd, sizeof(bd), "%02x:%02x:%02x:%02x:%02x:%02x", p->rfc_open.rem_bda[0], p->rfc_open.rem_bda[1],
                p->rfc_open.rem_bda[2], p->rfc_open.rem_bda[3], p->rfc_open.rem_bda[4], p->rfc_open.rem_bda[5]);
  BTS_LOG("handle %d, status %d, bd %s", handle, p->rfc_open.status, bd);
  int ctrl, port, rc_chan, d;
  {
    Lock lock(bts_main.mutex);
    tBTS_CHAN* c = bts_chan_find_by_key(KEY_BTA_HDL, static_cast<int>(handle), kAnyClient);
    if (c == nullptr) {
      BTS_ASSERT("chan not found", handle);
      BTA_JvRfcommClose(handle);
      return;
    }
    ReadPort(handle, &c->phdl, &c->peer_mtu);
    c->cong = false;
    c->rx_held = false;
    ctrl = c->ctrl;
    port = c->port;
    rc_chan = c->rc_chan;
    d = c->D;
  }
  ZML_IF_SetupListener(ctrl, ZMLIF_SUB_BTS, static_cast<uint16_t>(port - ZMLIF_DYN_PORT_BASE));
  SendConRsp(ctrl, p->rfc_open.status ? 1 : 0, handle, static_cast<uint32_t>(port), p->rfc_open.rem_bda,
             static_cast<uint8_t>(rc_chan), d);
}

void OnWrite(tBTA_JV* p, bool server) {
  const tBTA_JV_RFCOMM_WRITE& wr = p->rfc_write;
  if (server) BTA_JVNotifyPmStateChange(BTA_SYS_CONN_IDLE, wr.handle);
  int release_dhdl = -1;
  uint8_t* area = nullptr;
  uint16_t mtu = 0;
  tBTS_CHAN* close_now = nullptr;
  {
    Lock lock(bts_main.mutex);
    if (bts_orphans_ready) {
      for (void* b = GKI_getfirst(&bts_orphans); b != nullptr; b = GKI_getnext(b)) {
        if (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b)) == wr.req_id) {
          GKI_remove_from_queue(&bts_orphans, b);
          GKI_freebuf(b);
          return;
        }
      }
    }
    tBTS_CHAN* c = bts_chan_find_by_key(KEY_BTA_HDL, static_cast<int>(wr.handle), kAnyClient);
    if (c == nullptr) {
      BTS_ASSERT("channel not found", wr.handle);
      return;
    }
    c->in_flight = false;
    auto* head = static_cast<BT_HDR*>(GKI_getfirst(&c->txq));
    if (head == nullptr) return;
    if (reinterpret_cast<uintptr_t>(head) != static_cast<uintptr_t>(wr.req_id) &&
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(head)) != wr.req_id) {
      BTS_ASSERT("buffer mismatch", wr.req_id);
    } else if (wr.status == BTA_JV_SUCCESS && wr.len >= head->len) {
      GKI_dequeue(&c->txq);
      APPL_TRACE_DEBUG("buffer fully transmitted q_cnt %d, len %d", c->txq.count, head->len);
      GKI_freebuf(head);
    } else if (wr.status == BTA_JV_SUCCESS) {
      APPL_TRACE_EVENT("%s: buffer #%d not fully transmitted: buffer len:%d, offset:%d, written len:%d",
                       "bts_rfc_write",
                  c->txq.count, head->len, head->offset, wr.len);
      head->offset = static_cast<uint16_t>(head->offset + wr.len);
      head->len = static_cast<uint16_t>(head->len - wr.len);
    }
    if (wr.cong) c->cong = true;
    if (!wr.cong && (wr.status != BTA_JV_SUCCESS || wr.len == 0))
      StallWrite(c);
    else
      KickWrite(c);
    if (c->close_pending && GKI_queue_is_empty(&c->txq)) {
      close_now = c;
      c->throttled = false;
    }
    // A completed write that takes the queue below the mark lets the client
    // send again.
    if (c->throttled && !c->close_pending && c->dhdl >= 0 && Queued(*c) < BTS_TX_QUEUE_THROTTLE) {
      c->throttled = false;
      if (c->fill == nullptr) {
        area = NewFill(c);
        mtu = c->peer_mtu;
        if (area == nullptr) c->throttled = true;
      }
      if (!c->throttled) release_dhdl = c->dhdl;
    }
  }
  if (close_now != nullptr) {
    CloseChan(close_now);
    return;
  }
  if (release_dhdl >= 0) {
    if (area != nullptr) ZML_IF_SetupRxBuf(release_dhdl, area, mtu);
    ZML_IF_SetupRxFlow(release_dhdl, 1);
  }
}

void OnCong(tBTA_JV* p) {
  const tBTA_JV_RFCOMM_CONG& cg = p->rfc_cong;
  APPL_TRACE_DEBUG("jv_rfc_cong hdl %d, cong %d, status %d", cg.handle, cg.cong, cg.status);
  int dhdl = -1;
  bool on = false;
  {
    Lock lock(bts_main.mutex);
    tBTS_CHAN* c = bts_chan_find_by_key(KEY_BTA_HDL, static_cast<int>(cg.handle), kAnyClient);
    if (c == nullptr) return;
    c->cong = cg.cong != 0;
    dhdl = c->dhdl;
    if (!c->cong) {
      c->stalled = false;
      for (void* b = GKI_getfirst(&c->txq); b != nullptr; b = GKI_getnext(b)) {
        auto* h = static_cast<BT_HDR*>(b);
        APPL_TRACE_DEBUG("%s: flow enabled, flush congested queue p_buf #%d, %p, len:%d, offset:%d", "bts_rfc_cong",
                    c->txq.count, b, h->len, h->offset);
      }
      KickWrite(c);
      on = !c->close_pending && (!c->throttled || Queued(*c) < BTS_TX_QUEUE_THROTTLE);
      if (on && c->fill != nullptr) c->throttled = false;
      if (c->fill == nullptr) on = false;
    }
  }
  if (dhdl < 0) return;
  if (cg.cong)
    ZML_IF_SetupRxFlow(dhdl, 0);
  else if (on)
    ZML_IF_SetupRxFlow(dhdl, 1);
}

// Stack task, in the port's close callback: what the peer sent that the
// port still holds (left there, flow off, while the client's data socket
// was full) would be freed with the port when the callback returns. It goes
// to the data socket's writer now, past the writer's high mark for this
// closing channel; the port holds no more than the credits it granted (and
// its own receive limit), well within the writer's bound. The writer then
// drains it to the client with the rest (ZML_IF_DrainDatapath).
void TakeWhatThePortHolds(int bta_hdl) {
  uint16_t phdl;
  int dhdl;
  {
    Lock lock(bts_main.mutex);
    tBTS_CHAN* c = bts_chan_find_by_key(KEY_BTA_HDL, bta_hdl, kAnyClient);
    if (c == nullptr || c->dhdl < 0 || !c->flowing || c->phdl == 0xFFFF) return;
    phdl = c->phdl;
    dhdl = c->dhdl;
  }
  uint32_t taken = 0;
  BT_HDR* b = nullptr;
  while (PORT_ReadRemaining(phdl, &b) == PORT_SUCCESS && b != nullptr) {
    taken += b->len;
    if (ZML_IF_SendData(dhdl, bt_hdr_payload(b), b->len) != 0) BTS_ERR("data socket %d refused the port's last bytes", dhdl);
    GKI_freebuf(b);
  }
  if (taken != 0) BTS_LOG("peer closed: %u bytes the port held go to data socket %d", taken, dhdl);
}

void OnClose(tBTA_JV* p, bool server) {
  const tBTA_JV_RFCOMM_CLOSE& cl = p->rfc_close;
  if (server) BTA_JVSetPmProfile(cl.handle, BTA_JV_PM_ID_CLEAR, btapp_jv_pm_cback);
  if (cl.async) TakeWhatThePortHolds(static_cast<int>(cl.handle));
  int ctrl, scn, sock;
  {
    Lock lock(bts_main.mutex);
    tBTS_CHAN* c = bts_chan_find_by_key(KEY_BTA_HDL, static_cast<int>(cl.handle), kAnyClient);
    if (c == nullptr) {
      BTS_LOG("channel already disconnected");
      return;
    }
    BTS_LOG("freeing full tx queue");
    while (void* b = GKI_dequeue(&c->txq)) GKI_freebuf(b);
    c->in_flight = false;
    c->cong = false;
    c->flowing = false;
    ctrl = c->ctrl;
    scn = c->scn;
    sock = c->L != -1 ? c->L : c->D;
    // A client whose connection went keeps its channel until it acknowledges;
    // a server listens again under the same handle.
    if (c->L == -1) c->bta_hdl = -1;
    if (!cl.async && c->L != -1) c->phdl = 0xFFFF;
    if (cl.async && sock == -1) BTS_ASSERT("no valid sockets", -1);
  }
  if (cl.async)
    SendDiscInd(ctrl, static_cast<uint8_t>(cl.port_status & 0xFF), scn, sock);
  else
    SendCloseCfm(ctrl, static_cast<uint8_t>(cl.port_status & 0xFF), cl.handle);
}

void OnData(tBTA_JV* p, bool server) {
  const uint32_t handle = p->data_ind.handle;
  if (server) BTA_JVNotifyPmStateChange(BTA_SYS_APP_OPEN, handle);
  APPL_TRACE_DEBUG("%s: BTA_JV_RFCOMM_DATA_IND_EVT bta hdl %d", "bts_rfc_data", handle);
  ForwardToClient(static_cast<int>(handle));
}

void RfcCback(tBTA_JV_EVT event, tBTA_JV* p_data, bool server) {
  switch (event) {
    case BTA_JV_RFCOMM_START_EVT: OnStart(p_data); break;
    case BTA_JV_RFCOMM_CL_INIT_EVT: OnClInit(p_data); break;
    case BTA_JV_RFCOMM_OPEN_EVT: server ? OnServerOpen(p_data) : OnClientOpen(p_data); break;
    case BTA_JV_RFCOMM_CLOSE_EVT: OnClose(p_data, server); break;
    case BTA_JV_RFCOMM_DATA_IND_EVT: OnData(p_data, server); break;
    case BTA_JV_RFCOMM_CONG_EVT: OnCong(p_data); break;
    case BTA_JV_RFCOMM_WRITE_EVT: OnWrite(p_data, server); break;
    // "FIXME" here is the system's own log text, emitted as it stands (no work is left undone).
    case BTA_JV_RFCOMM_READ_EVT: BTS_LOG("BTA_JV_RFCOMM_READ_EVT   FIXME "); break;
    default: break;
  }
}

void jv_rfc_server_cback(tBTA_JV_EVT event, tBTA_JV* p_data) { RfcCback(event, p_data, true); }
void jv_rfc_client_cback(tBTA_JV_EVT event, tBTA_JV* p_data) { RfcCback(event, p_data, false); }

void jw_if_dm_cback(tBTA_JV_EVT event, tBTA_JV*) {
  BTS_LOG("#### jw_if_dm_cback ev %s ####", bta_jv_evt_name(event));
}

// ---------------------------------------------------------------- control requests (stack task)

struct tBTS_REQ {
  int ctrl;
  uint16_t id;
  uint16_t len;
  uint8_t params[32];
};

// The expected parameter bytes of each request; a shorter one is refused.
struct tBTS_REQ_ROW {
  uint16_t id;
  uint16_t min_len;
};
constexpr tBTS_REQ_ROW kRequests[] = {
    {ZMLIF_BTS_RFC_BIND_REQ, 8},     {ZMLIF_BTS_RFC_LISTEN_REQ, 24},   {ZMLIF_BTS_RFC_LISTEN_CANCEL, 8},
    {ZMLIF_BTS_RFC_CON_IND_ACK, 4},  {ZMLIF_BTS_RFC_CON_REQ, 23},      {ZMLIF_BTS_RFC_CLOSE, 8},
    {ZMLIF_BTS_RFC_DISC_IND_ACK, 9}, {ZMLIF_BTS_RFC_LST_NOTIFY_DSOCK, 8},
};

void Bind(int ctrl, zml::ByteReader& r) {
  const int rc_chan = static_cast<int>(r.le32());
  const int sock = static_cast<int>(r.le32());
  const int port = wrp_alloc_dynamicport(ZMLIF_SUB_BTS, sock);
  if (port < 0) {
    BTS_ERR("no ports available");
    SendBindRsp(ctrl, 1, 0, static_cast<uint32_t>(sock));
    return;
  }
  tBTS_CHAN* c;
  {
    Lock lock(bts_main.mutex);
    c = bts_chan_create(ctrl, rc_chan, port);
    if (c != nullptr) BTS_LOG("success (tot %d)", bts_main.count);
  }
  if (c == nullptr) {
    BTS_ERR("no mem");
    wrp_free_dynamicport(ZMLIF_SUB_BTS, port);
    SendBindRsp(ctrl, 1, 0, static_cast<uint32_t>(sock));
    return;
  }
  SendBindRsp(ctrl, 0, static_cast<uint32_t>(port), static_cast<uint32_t>(sock));
}

void StopServer(int scn) {
  if (scn <= 0) return;
  BTA_JvRfcommStopServer(static_cast<uint8_t>(scn));
  BTM_FreeSCN(static_cast<uint8_t>(scn));
}

void Listen(int ctrl, zml::ByteReader& r) {
  const uint32_t req_scn = r.le32();
  const uint32_t auth = r.le32();
  const uint32_t encrypt = r.le32();
  const uint32_t master = r.le32();
  const int listen_id = static_cast<int>(r.le32());
  const int port = static_cast<int>(r.le32());
  uint8_t scn = 0;
  if (req_scn >= 1 && req_scn <= BTA_JV_MAX_SCN && BTM_TryAllocateSCN(static_cast<uint8_t>(req_scn))) {
    scn = static_cast<uint8_t>(req_scn);
    BTS_LOG("Allocated supplied server channel %d", scn);
  } else {
    scn = BTM_AllocateSCN();
    BTS_LOG("Allocated dynamic server channel %d (supplied %d)", scn, req_scn);
  }
  tBTA_SEC sec = 0;
  if (auth) sec |= BTM_SEC_IN_AUTHENTICATE;
  if (encrypt) sec |= BTM_SEC_IN_ENCRYPT;
  const uint32_t role = master == 0 ? 1 : 0;
  int rc_chan = -1;
  {
    Lock lock(bts_main.mutex);
    tBTS_CHAN* c = bts_chan_find_by_key(KEY_PORT, port, ctrl);
    if (c == nullptr || c->L != -1 || c->D != -1) {
      BTS_ASSERT("bts chan not found", port);
      if (scn) BTM_FreeSCN(scn);
      SendListenRsp(ctrl, -1, 0xFF, 0xFFFFFFFF, 1, listen_id);
      return;
    }
    if (scn == 0) {
      BTS_ERR("start server failed due to %d", 0);
      rc_chan = c->rc_chan;
    } else {
      c->scn = scn;
      c->L = listen_id;
      SetPending(c);
      BTS_LOG("start rfcomm server on scn %d, role %d, sec_mask 0x%x, zmlifport %d", scn, role, sec, port);
      if (BTA_JvRfcommStartServer(sec, role, scn, 1, jv_rfc_server_cback) == BTA_JV_SUCCESS) return;
      BTS_ERR("start server failed due to %d", 1);
      BTM_FreeSCN(scn);
      rc_chan = c->rc_chan;
    }
  }
  SendListenRsp(ctrl, rc_chan, 0xFF, 0xFFFFFFFF, 1, listen_id);
  tBTS_CHAN* c;
  {
    Lock lock(bts_main.mutex);
    c = bts_chan_find_by_key(KEY_PORT, port, ctrl);
  }
  if (c != nullptr) bts_chan_free(c);
}

void ConIndAck(int ctrl, zml::ByteReader& r) {
  const int handle = static_cast<int>(r.le32());
  int port;
  {
    Lock lock(bts_main.mutex);
    tBTS_CHAN* c = bts_chan_find_by_key(KEY_BTA_HDL, handle, ctrl);
    if (c == nullptr || c->L == -1 || c->phdl == 0xFFFF || c->dhdl >= 0) {
      BTS_ASSERT("chan not found", handle);
      return;
    }
    port = c->port;
  }
  int dhdl = -1;
  // The wrapper checks that the listener it reaches belongs to this client.
  if (ZML_IF_ConnectDatapath(ctrl, &dhdl, ZMLIF_SUB_BTS, static_cast<uint16_t>(port - ZMLIF_DYN_PORT_BASE)) != 0 ||
      dhdl < 0) {
    BTS_ASSERT("no acceptor setup", port);
    return;
  }
  uint8_t* area = nullptr;
  uint16_t mtu = 0;
  bool gone = false;
  {
    Lock lock(bts_main.mutex);
    tBTS_CHAN* c = bts_chan_find_by_key(KEY_BTA_HDL, handle, ctrl);
    if (c == nullptr) {
      gone = true;
    } else {
      c->dhdl = dhdl;
      // A buffer left from the listener's last connection serves this one.
      area = c->fill != nullptr ? bt_hdr_payload(c->fill) : NewFill(c);
      mtu = c->peer_mtu;
    }
  }
  if (gone) {
    ZML_IF_DisconnectDatapath(dhdl);
    return;
  }
  if (area != nullptr) ZML_IF_SetupRxBuf(dhdl, area, mtu);
  // The data connection joins the watched set only now, with its buffer.
  ZML_IF_SetupRxFlow(dhdl, 1);
  StartFlowInBtu(handle);
}

void ConReq(int ctrl, zml::ByteReader& r) {
  const uint8_t scn = r.u8();
  BD_ADDR bda;
  r.bytes_reversed(bda, BD_ADDR_LEN);  // least significant byte first
  const uint32_t auth = r.le32();
  const uint32_t encrypt = r.le32();
  const uint32_t master = r.le32();
  const int d = static_cast<int>(r.le32());
  const int port = wrp_alloc_dynamicport(ZMLIF_SUB_BTS, d);
  tBTS_CHAN* c = nullptr;
  if (port >= 0) {
    Lock lock(bts_main.mutex);
    c = bts_chan_create(ctrl, scn, port);
    if (c) {
      c->scn = scn;
      c->D = d;
      SetPending(c);
    }
  }
  if (c == nullptr) {
    BTS_ERR("no mem");
    if (port >= 0) wrp_free_dynamicport(ZMLIF_SUB_BTS, port);
    SendConRsp(ctrl, 1, 0xFFFFFFFF, 0, nullptr, scn, d);
    return;
  }
  tBTA_SEC sec = 0;
  if (auth) sec |= BTM_SEC_OUT_AUTHENTICATE;
  if (encrypt) sec |= BTM_SEC_OUT_ENCRYPT;
  const uint32_t role = master == 0 ? 1 : 0;
  char bd[18];
  std::snprintf(bd, sizeof(bd), "%02x:%02x:%02x:%02x:%02x:%02x", bda[0], bda[1], bda[2], bda[3], bda[4], bda[5]);
  BTS_LOG("bts_rfcomm_connect_req : bd %s, sec_mask %x, role %d, scn %d, zmlifport %d", bd, sec, role, scn, port);
  if (scn == 0 || scn > BTA_JV_MAX_SCN || BTA_JvRfcommConnect(sec, role, scn, bda, jv_rfc_client_cback) != BTA_JV_SUCCESS) {
    SendConRsp(ctrl, 1, 0xFFFFFFFF, 0, nullptr, scn, 0);
    bts_chan_free(c);
  }
}

// The client's close of a socket (adapter's mutex not held).
void CloseChan(tBTS_CHAN* c) {
  int dhdl = -1, stop_scn = -1;
  bool free_now = false;
  {
    Lock lock(bts_main.mutex);
    if (!c->in_use) return;
    if (c->close_pending) btu_stop_timer(&c->drain_tle);
    c->close_pending = false;
    if (c->bta_hdl == -1 || c->bta_hdl == BTS_PENDING_HANDLE) {
      BTS_LOG("rfcomm connection already closed");
    } else if (c->L == -1 || c->phdl != 0xFFFF) {
      // A client's connection, or the connection of a listener (the server
      // itself stays).
      BTS_LOG("close rfcomm connection");
      BTA_JvRfcommClose(static_cast<uint32_t>(c->bta_hdl));
    }
    if (c->lstpnd) {
      BTS_LOG("connection down, pending listener cancel found");
      stop_scn = c->scn;
      c->lstpnd = 0;
      free_now = true;
    }
    if (c->L == -1) {
      free_now = true;
    } else {
      dhdl = c->dhdl;
      c->dhdl = -1;
      c->D = -1;
    }
  }
  if (stop_scn > 0) StopServer(stop_scn);
  if (dhdl >= 0) ZML_IF_DisconnectDatapath(dhdl);
  if (free_now) bts_chan_free(c);
}

// Stack task: a close still waiting for its queue's last write gives up:
// the connection closes and what was queued is dropped.
void DrainTimedOut(timer_list_ent* tle) {
  tBTS_CHAN* c = nullptr;
  {
    Lock lock(bts_main.mutex);
    for (tBTS_CHAN& ch : bts_main.chan) {
      if (&ch.drain_tle == tle && ch.in_use && ch.close_pending) c = &ch;
    }
    if (c == nullptr) return;
    BTS_ERR("close drain timed out on bta hdl %d, %d queued buffers dropped", c->bta_hdl, c->txq.count);
    // The stack's timer list has already let the entry go.
    c->close_pending = false;
  }
  CloseChan(c);
}

void Close(int ctrl, zml::ByteReader& r) {
  const int scn = static_cast<int>(r.le32());
  const int sock = static_cast<int>(r.le32());
  tBTS_CHAN* c;
  int dhdl = -1;
  {
    Lock lock(bts_main.mutex);
    c = bts_chan_find_by_key(KEY_SOCK, sock, ctrl);
    if (c == nullptr) {
      BTS_LOG("channel not found scn %d, sock %d", scn, sock);
      return;
    }
    // What the client sent before its close goes out first: the close
    // follows the last write of the queue.
    if (!GKI_queue_is_empty(&c->txq) && c->bta_hdl >= 0 && c->bta_hdl != BTS_PENDING_HANDLE) {
      BTS_LOG("close after %d queued buffers", c->txq.count);
      c->close_pending = true;
      dhdl = c->dhdl;
      // A peer that grants no credits again must not keep the channel, its
      // port and its buffers: the wait is bounded as RFCOMM bounds its own
      // user close.
      c->drain_tle.param = reinterpret_cast<uintptr_t>(&DrainTimedOut);
      btu_start_timer(&c->drain_tle, TLE_TYPE_CBACK, BTS_CLOSE_DRAIN_TIMEOUT_S);
    }
  }
  if (dhdl >= 0) ZML_IF_SetupRxFlow(dhdl, 0);
  if (dhdl < 0) CloseChan(c);
}

void DiscIndAck(int ctrl, zml::ByteReader& r) {
  r.u8();
  const int scn = static_cast<int>(r.le32());
  const int sock = static_cast<int>(r.le32());
  BTS_LOG("scn remote %d", scn);
  tBTS_CHAN* c;
  int dhdl, stop_scn = -1;
  bool free_now = false;
  {
    Lock lock(bts_main.mutex);
    c = bts_chan_find_by_key(KEY_SOCK, sock, ctrl);
    if (c == nullptr) {
      BTS_LOG("bts channel already closed");
      return;
    }
    dhdl = c->dhdl;
    c->dhdl = -1;
    if (c->lstpnd) {
      stop_scn = c->scn;
      free_now = true;
    } else if (c->L == -1) {
      free_now = true;
    } else {
      c->phdl = 0xFFFF;
      c->D = -1;
    }
  }
  // The peer closed: what is still queued for the app reaches it first.
  if (dhdl >= 0) ZML_IF_DrainDatapath(dhdl);
  if (stop_scn > 0) StopServer(stop_scn);
  if (free_now) bts_chan_free(c);
}

void ListenCancel(int ctrl, zml::ByteReader& r) {
  r.le32();
  const int listen_id = static_cast<int>(r.le32());
  tBTS_CHAN* c;
  int stop_scn = -1;
  {
    Lock lock(bts_main.mutex);
    c = bts_chan_find_by_key(KEY_SOCK, listen_id, ctrl);
    if (c == nullptr || c->L != listen_id) {
      BTS_ASSERT("chan not found", listen_id);
      return;
    }
    DumpChan("bts_rfc_listen_cancel", "", *c);
    if (c->phdl == 0xFFFF) {
      stop_scn = c->scn;
    } else {
      c->L = -1;
      c->lstpnd = 1;
      BTS_LOG("active connection for this port, mark channel and remove server once connection is closed");
      return;
    }
  }
  StopServer(stop_scn);
  bts_chan_free(c);
}

void NotifyDsock(int ctrl, zml::ByteReader& r) {
  const int listen_id = static_cast<int>(r.le32());
  const int d = static_cast<int>(r.le32());
  Lock lock(bts_main.mutex);
  tBTS_CHAN* c = bts_chan_find_by_key(KEY_SOCK, listen_id, ctrl);
  if (c == nullptr) return;
  BTS_LOG("listen_fd %d, dsock %d", listen_id, d);
  c->D = d;
}

// Every channel of a client that went away.
void bts_chan_free_all(int ctrl) {
  for (int i = 0; i < BTS_MAX_CHANNELS; ++i) {
    tBTS_CHAN* c = &bts_main.chan[i];
    int bta_hdl, scn;
    bool listening;
    {
      Lock lock(bts_main.mutex);
      if (!c->in_use || c->ctrl != ctrl) continue;
      BTS_LOG("free bts chan resources (bta hdl %d, dhdl %d)", c->bta_hdl, c->dhdl);
      bta_hdl = c->bta_hdl;
      scn = c->scn;
      listening = c->L != -1 || c->lstpnd;
      c->bta_hdl = -1;  // its close event finds no channel
    }
    if (listening) {
      StopServer(scn);
    } else if (bta_hdl >= 0 && bta_hdl != BTS_PENDING_HANDLE) {
      BTA_JvRfcommClose(static_cast<uint32_t>(bta_hdl));
    }
    bts_chan_free(c);
  }
  BTS_LOG("done");
}

void HandleInBtu(void* p_args) {
  const auto* req = static_cast<const tBTS_REQ*>(p_args);
  if (req->id == ZMLIF_SUBSYSTEM_DETACHED) {
    BTS_LOG("client detached ctrl handle %d", req->ctrl);
    bts_chan_free_all(req->ctrl);
    return;
  }
  if (req->id == ZMLIF_DATA_CHAN_IND) {
    int bta_hdl;
    std::memcpy(&bta_hdl, req->params, sizeof(bta_hdl));
    StartFlowInBtu(bta_hdl);
    return;
  }
  zml::ByteReader r(req->params, req->len);
  switch (req->id) {
    case ZMLIF_BTS_RFC_BIND_REQ: Bind(req->ctrl, r); break;
    case ZMLIF_BTS_RFC_LISTEN_REQ: Listen(req->ctrl, r); break;
    case ZMLIF_BTS_RFC_LISTEN_CANCEL: ListenCancel(req->ctrl, r); break;
    case ZMLIF_BTS_RFC_CON_IND_ACK: ConIndAck(req->ctrl, r); break;
    case ZMLIF_BTS_RFC_CON_REQ: ConReq(req->ctrl, r); break;
    case ZMLIF_BTS_RFC_CLOSE: Close(req->ctrl, r); break;
    case ZMLIF_BTS_RFC_DISC_IND_ACK: DiscIndAck(req->ctrl, r); break;
    case ZMLIF_BTS_RFC_LST_NOTIFY_DSOCK: NotifyDsock(req->ctrl, r); break;
    default: break;
  }
}

void Post(int ctrl, uint16_t id, const uint8_t* params, uint16_t len) {
  tBTS_REQ req{};
  req.ctrl = ctrl;
  req.id = id;
  req.len = len;
  if (len > sizeof(req.params)) req.len = sizeof(req.params);
  if (req.len && params) std::memcpy(req.params, params, req.len);
  if (!btu_post_call(HandleInBtu, &req, sizeof(req))) BTS_ERR("no buffer for %s", dump_msg_id(id));
}

// ---------------------------------------------------------------- framework-interface callbacks (server thread)

void OnDataChanInd(int ctrl, const tZMLIF_DATA_CHAN_EVT& ev) {
  const int port = ZMLIF_DYN_PORT_BASE + ev.sub_port;
  int bta_hdl;
  {
    Lock lock(bts_main.mutex);
    tBTS_CHAN* c = bts_chan_find_by_key(KEY_PORT, port, ctrl);
    if (c == nullptr || c->L != -1 || c->bta_hdl < 0 || c->phdl == 0xFFFF) {
      BTS_LOG("bts channel already closed");
      return;
    }
    c->dhdl = static_cast<int>(ev.handle);
    BTS_LOG("connected, set dhdl %d", c->dhdl);
    // The buffer is in place before the wrapper first reads the connection.
    if (c->fill == nullptr)
      SetupRxBufLocked(c);
    else
      ZML_IF_SetupRxBuf(c->dhdl, bt_hdr_payload(c->fill), c->peer_mtu);
    bta_hdl = c->bta_hdl;
  }
  uint8_t p[sizeof(int)];
  std::memcpy(p, &bta_hdl, sizeof(bta_hdl));
  Post(ctrl, ZMLIF_DATA_CHAN_IND, p, sizeof(p));
}

void zmlif_bts_api_ctrl_cb(int handle, uint16_t id, uint8_t* params) {
  const uint16_t len = ZML_IF_CtrlParamLen();
  switch (id) {
    case ZMLIF_SUBSYSTEM_ATTACHED:
      BTS_LOG("client attached ctrl handle %d", handle);
      // The socket bridge is enabled for the first client; its enable is
      // posted before any request of that client.
      if (!BTA_JvIsEnable()) BTA_JvEnable(jw_if_dm_cback);
      return;
    case ZMLIF_SUBSYSTEM_DETACHED:
      Post(handle, id, nullptr, 0);
      return;
    case ZMLIF_DISC_RX_BUF_PENDING:
      return;  // the buffer lies in the channel's queue and goes with it
    case ZMLIF_DATA_CHAN_IND:
      if (len >= sizeof(tZMLIF_DATA_CHAN_EVT)) {
        tZMLIF_DATA_CHAN_EVT ev;
        std::memcpy(&ev, params, sizeof(ev));
        OnDataChanInd(handle, ev);
      }
      return;
    case ZMLIF_DATA_CH_DISC_IND:
      if (len >= sizeof(tZMLIF_DATA_CHAN_EVT)) {
        tZMLIF_DATA_CHAN_EVT ev;
        std::memcpy(&ev, params, sizeof(ev));
        Lock lock(bts_main.mutex);
        // The socket block is gone already: the descriptor may be reused.
        if (tBTS_CHAN* c = bts_chan_find_by_key(KEY_DHDL, static_cast<int>(ev.handle), handle)) {
          c->dhdl = -1;
          c->flowing = false;
          BTS_LOG("disconnected hdl %d", static_cast<int>(ev.handle));
        }
      }
      return;
    default:
      break;
  }
  for (const tBTS_REQ_ROW& row : kRequests) {
    if (row.id != id) continue;
    if (len < row.min_len) {
      BTS_ERR("%s: %d parameter bytes, %d needed", dump_msg_id(id), len, row.min_len);
      return;
    }
    Post(handle, id, params, row.min_len);
    return;
  }
  BTS_LOG("not implemented");
}

void zmlif_bts_api_data_cb(int data_handle, uint8_t* buf, uint32_t len) {
  Lock lock(bts_main.mutex);
  tBTS_CHAN* c = bts_chan_find_by_key(KEY_DHDL, data_handle, kAnyClient);
  if (c == nullptr) {
    BTS_ASSERT("channel not found", data_handle);
    return;
  }
  if (c->fill == nullptr || buf != bt_hdr_payload(c->fill) || len > c->peer_mtu) {
    BTS_ERR("data outside the channel's buffer dropped (%u bytes)", len);
    return;
  }
  BT_HDR* p = c->fill;
  c->fill = nullptr;
  p->event = 0;
  p->len = static_cast<uint16_t>(len);
  p->layer_specific = 0;
  APPL_TRACE_DEBUG("<-- bts-tx %d bytes on bta hdl %d [nocopy]", len, c->bta_hdl);
  GKI_enqueue(&c->txq, p);
  KickWrite(c);
  SetupRxBufLocked(c);
}

}  // namespace

// ---------------------------------------------------------------- public

void btapp_bts_init() {
  APPL_TRACE_API("btapp_bts_init");
  BTS_LOG("initiating BT socket subsystem");
  {
    Lock lock(bts_main.mutex);
    for (tBTS_CHAN& c : bts_main.chan) {
      if (c.in_use) FreeTxQueue(&c);
      c.in_use = false;
    }
    bts_main.count = 0;
  }
  ZML_IF_RegisterSubSystemMultiClnt(ZMLIF_SUB_BTS, zmlif_bts_api_data_cb, zmlif_bts_api_ctrl_cb);
  ZML_IF_SetTxReadyCb(ZMLIF_SUB_BTS, OnTxReady);
}

int btapp_bts_convert_rc_chan_to_scn(int rc_chan) {
  Lock lock(bts_main.mutex);
  if (tBTS_CHAN* c = bts_chan_find_by_key(KEY_RC_CHAN_LISTEN, rc_chan, kAnyClient)) {
    BTS_LOG("found scn %d", c->scn);
    return c->scn;
  }
  BTS_ERR("rc chan %d not found", rc_chan);
  return -1;
}

void bts_chan_dump_all() {
  Lock lock(bts_main.mutex);
  for (const tBTS_CHAN& c : bts_main.chan)
    if (c.in_use) DumpChan("bts_chan_dump_all", "chan", c);
}

int find_duplicates(int key, int value) {
  Lock lock(bts_main.mutex);
  int n = 0;
  for (const tBTS_CHAN& c : bts_main.chan)
    if (c.in_use && KeyMatches(c, key, value)) ++n;
  if (n > 1) {
    BTS_LOG("### WARNING : Found duplicates for key %d, val %d ! ###", key, value);
    bts_chan_dump_all();
  }
  return n;
}

void bta_jv_co_rfc_data(uint32_t, uint8_t*, uint16_t) {
  // "FIXME" here is the system's own output text, logged as it stands (no work is left undone).
  APPL_TRACE_WARNING("bta_jv_co_rfc_data FIXME");
}

// ---------------------------------------------------------------- SDP records for framework servers

namespace {

constexpr uint16_t kUuidSerialPort = 0x1101, kUuidObexObjectPush = 0x1105, kUuidObexFileTransfer = 0x1106,
                   kUuidPbapPse = 0x112F, kUuidPbap = 0x1130, kUuidObex = 0x0008;
constexpr uint16_t kObjectTransferService = 0x1000;  // class-of-device service field

bool AddCommon(uint32_t h, uint16_t service, uint8_t scn, bool obex) {
  sdp_protocol_elem proto[3] = {};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  proto[1].num_params = 1;
  proto[1].params[0] = scn;
  proto[2].protocol_uuid = kUuidObex;
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  return SDP_AddServiceClassIdList(h, 1, &service) && SDP_AddProtocolList(h, obex ? 3 : 2, proto) &&
         SDP_AddUuidSequence(h, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse);
}

bool AddName(uint32_t h, const char* p_name, bool when_empty) {
  const size_t n = p_name ? std::strlen(p_name) : 0;
  if (n == 0 && !when_empty) return true;
  if (n + 1 > SDP_MAX_ONE_BYTE_LEN_VALUE) return false;
  return SDP_AddAttribute(h, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(n + 1),
                          reinterpret_cast<const uint8_t*>(p_name ? p_name : ""));
}

void AddObjectTransferClass() {
  tUTL_COD cod{};
  cod.service = kObjectTransferService;
  utl_set_device_class(&cod, BTA_UTL_SET_COD_SERVICE_CLASS);
}

// An OBEX server record; 0 on failure (the record is deleted).
uint32_t ObexRecord(uint8_t scn, const char* p_name, uint16_t service, uint16_t profile, bool (*extra)(uint32_t)) {
  const uint32_t h = SDP_CreateRecord();
  if (h == 0) return 0;
  if (!AddCommon(h, service, scn, true) || !AddName(h, p_name, false) ||
      !SDP_AddProfileDescriptorList(h, profile, 0x0100) || (extra && !extra(h))) {
    SDP_DeleteRecord(h);
    return 0;
  }
  bta_sys_add_uuid(service);
  return h;
}

}  // namespace

uint32_t bts_register_sdp_spp(uint8_t scn, const char* p_service_name) {
  BTS_LOG("scn %d, service name %s", scn, p_service_name ? p_service_name : "");
  const uint32_t h = SDP_CreateRecord();
  if (h == 0) return 0x205;
  const uint16_t service = kUuidSerialPort;
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  sdp_protocol_elem proto[2] = {};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  proto[1].num_params = 1;
  proto[1].params[0] = scn;
  uint32_t result = 0;
  if (!SDP_AddProtocolList(h, 2, proto))
    result = 0x208;
  else if (!SDP_AddServiceClassIdList(h, 1, &service) || !SDP_AddUuidSequence(h, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse))
    result = 0x207;
  else if (!AddName(h, p_service_name, true))
    result = 0x206;
  if (result != 0) SDP_DeleteRecord(h);
  return result;
}

uint32_t bts_register_sdp_ftp(uint8_t scn, const char* p_service_name) {
  BTS_LOG("scn %d, service name %s", scn, p_service_name ? p_service_name : "");
  const uint32_t h = ObexRecord(scn, p_service_name, kUuidObexFileTransfer, kUuidObexFileTransfer, nullptr);
  if (h == 0) {
    APPL_TRACE_ERROR("FTS SDP: Unable to register FTP Service");
    APPL_TRACE_ERROR("bta_fts_sdp_register FAILED");
    return 0;
  }
  AddObjectTransferClass();
  APPL_TRACE_DEBUG("FTS:  SDP Registered (handle 0x%08x)", h);
  return h;
}

uint32_t bts_register_sdp_pbs(uint8_t scn, const char* p_service_name) {
  BTS_LOG("scn %d, service name %s", scn, p_service_name ? p_service_name : "");
  const uint32_t h = ObexRecord(scn, p_service_name, kUuidPbapPse, kUuidPbap, [](uint32_t r) {
    const uint8_t repositories = 0x03, features = 0x01;
    return SDP_AddAttribute(r, 0x0311, UINT_DESC_TYPE, 1, &repositories) &&
           SDP_AddAttribute(r, 0x0314, UINT_DESC_TYPE, 1, &features);
  });
  if (h == 0) {
    APPL_TRACE_ERROR("PBS SDP: Unable to register PBS Service");
    APPL_TRACE_ERROR("bta_pbs_sdp_register FAILED");
    return 0;
  }
  APPL_TRACE_DEBUG("PBS:  SDP Registered (handle 0x%08x)", h);
  return h;
}

uint32_t bts_register_sdp_ops(uint8_t scn, const char* p_service_name) {
  BTS_LOG("scn %d, service name %s", scn, p_service_name ? p_service_name : "");
  const uint32_t h = SDP_CreateRecord();
  if (h == 0) return 0;
  static const uint8_t kFormats[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFF};
  uint8_t types[std::size(kFormats)], lens[std::size(kFormats)];
  const uint8_t* vals[std::size(kFormats)];
  for (size_t i = 0; i < std::size(kFormats); ++i) {
    types[i] = UINT_DESC_TYPE;
    lens[i] = 1;
    vals[i] = &kFormats[i];
  }
  if (!AddCommon(h, kUuidObexObjectPush, scn, true) || !AddName(h, p_service_name, true) ||
      !SDP_AddProfileDescriptorList(h, kUuidObexObjectPush, 0x0100) ||
      !SDP_AddSequence(h, 0x0303, static_cast<uint16_t>(std::size(kFormats)), types, lens, vals)) {
    SDP_DeleteRecord(h);
    return 0;
  }
  AddObjectTransferClass();
  bta_sys_add_uuid(kUuidObexObjectPush);
  return h;
}
