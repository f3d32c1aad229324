/*
 * Replaces the RFCOMM port calls and the timer calls with an in-memory table, g_ports, so that
 * OBEX client and server code can run without a radio. The helpers in obx_test play the remote
 * side: they change a port's state, run the callback registered for it, then drain the mailbox so
 * that queued messages are handled before the test goes on. Received bytes wait in rx until
 * PORT_ReadData takes them, and written bytes collect in tx, or also reach another port's rx when
 * the two are wired. A port must be created and its callbacks set before a helper can have any
 * effect on the code under test.
 */
#include "tests/unit/obex/port_double.h"

#include <cstring>

#include "stack/btu/btu.h"
#include "stack/obex/obx_int.h"
#include "stack/rfcomm/port_api.h"

namespace obx_test {

PortDouble g_ports;

void DrainMailbox() {
  // Messages that a handler posts to this mailbox while the loop runs are picked up too. The event
  // data starts right after the header, and the buffer is freed here, so handlers must neither
  // free it nor keep a pointer into it.
  while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(0))) {
    if (p->event == MSG_CLASS_OBX_CL_PORT) obx_cl_proc_evt(p + 1);
    if (p->event == MSG_CLASS_OBX_SR_PORT) obx_sr_proc_evt(p + 1);
    GKI_freebuf(p);
  }
}

void PeerSends(uint16_t h, const std::vector<uint8_t>& bytes) {
  Port& p = g_ports.ports[h];
  p.rx.insert(p.rx.end(), bytes.begin(), bytes.end());
  // The bytes are queued first because the reader may fetch them from inside the callback. The
  // stored event mask is not consulted.
  if (p.event_cb) p.event_cb(PORT_EV_RXCHAR, h);
  DrainMailbox();
}

void PeerConnects(uint16_t h, const BD_ADDR addr) {
  Port& p = g_ports.ports[h];
  std::memcpy(p.peer, addr, BD_ADDR_LEN);
  // Set before the callback so that PORT_CheckConnection already succeeds when called from it.
  p.connected = true;
  if (p.mgmt_cb) p.mgmt_cb(PORT_SUCCESS, h);
  DrainMailbox();
}

void FlowResumes(uint16_t h, uint32_t new_limit) {
  Port& p = g_ports.ports[h];
  // The limit applies to each write call and is not used up by earlier writes.
  p.write_limit = new_limit;
  if (p.event_cb) p.event_cb(PORT_EV_FC | PORT_EV_FCS, h);
  DrainMailbox();
}

void PortCloses(uint16_t h) {
  Port& p = g_ports.ports[h];
  // The port stays open, so its handle remains valid until the connection or server is removed.
  p.connected = false;
  if (p.mgmt_cb) p.mgmt_cb(PORT_CLOSED, h);
  DrainMailbox();
}

void ExpireTimer(timer_list_ent* tle) {
  if (tle->type == TLE_TYPE_OBX_CL) obx_cl_timeout(tle);
  if (tle->type == TLE_TYPE_OBX_SR) obx_sr_timeout(tle);
  DrainMailbox();
}

}  // namespace obx_test

using obx_test::g_ports;
// Handle 0 is never valid, which lets wired_to use 0 for "not wired". The range is tested before
// the table is indexed.
static bool valid(uint16_t h) { return h >= 1 && h <= 30 && g_ports.ports[h].open; }

int RFCOMM_CreateConnection(uint16_t, uint8_t scn, bool is_server, uint16_t mtu, const BD_ADDR bd_addr,
                            uint16_t* p_handle, port_callback* p_mgmt_cb) {
  // A test can force a failure through create_result; no port is taken and *p_handle is left
  // alone.
  if (g_ports.create_result != PORT_SUCCESS) return g_ports.create_result;
  for (uint16_t h = 1; h <= 30; ++h) {
    obx_test::Port& p = g_ports.ports[h];
    if (p.open) continue;
    // The lowest free slot is reset, so data, callbacks and the removed count from its previous
    // use don't carry over.
    p = obx_test::Port{};
    p.open = true;
    p.server = is_server;
    p.scn = scn;
    p.mtu = mtu;
    std::memcpy(p.peer, bd_addr, BD_ADDR_LEN);
    p.mgmt_cb = p_mgmt_cb;
    *p_handle = h;
    return PORT_SUCCESS;
  }
  return PORT_NO_RESOURCES;
}

int RFCOMM_RemoveConnection(uint16_t handle) {
  if (!valid(handle)) return PORT_BAD_HANDLE;
  obx_test::Port& p = g_ports.ports[handle];
  p.removed++;
  p.connected = false;
  p.rx.clear();
  // The port's closing is reported as for any closed connection.
  if (p.mgmt_cb) p.mgmt_cb(PORT_CLOSED, handle);
  // The callback above still sees a valid handle. A server port stays open and can accept another
  // peer; RFCOMM_RemoveServer is what releases it.
  if (!p.server) p.open = false;
  return PORT_SUCCESS;
}

int RFCOMM_RemoveServer(uint16_t handle) {
  if (!valid(handle)) return PORT_BAD_HANDLE;
  g_ports.ports[handle].open = false;
  return PORT_SUCCESS;
}

int PORT_SetEventCallback(uint16_t h, port_callback* cb) {
  if (!valid(h)) return PORT_BAD_HANDLE;
  g_ports.ports[h].event_cb = cb;
  return PORT_SUCCESS;
}

int PORT_SetEventMask(uint16_t h, uint32_t mask) {
  if (!valid(h)) return PORT_BAD_HANDLE;
  g_ports.ports[h].mask = mask;
  return PORT_SUCCESS;
}

int PORT_CheckConnection(uint16_t h, BD_ADDR bd_addr, uint16_t* p_lcid) {
  if (!valid(h) || !g_ports.ports[h].connected) return PORT_NOT_OPENED;
  std::memcpy(bd_addr, g_ports.ports[h].peer, BD_ADDR_LEN);
  if (p_lcid) *p_lcid = 0x40;
  return PORT_SUCCESS;
}

int PORT_ReadData(uint16_t h, uint8_t* p_data, uint16_t max_len, uint16_t* p_len) {
  *p_len = 0;
  if (!valid(h)) return PORT_BAD_HANDLE;
  auto& rx = g_ports.ports[h].rx;
  // An empty queue gives success with a length of 0. With five bytes queued and max_len 3,
  // successive calls return 3, 2 and 0.
  while (*p_len < max_len && !rx.empty()) {
    p_data[(*p_len)++] = rx.front();
    rx.pop_front();
  }
  return PORT_SUCCESS;
}

int PORT_WriteData(uint16_t h, const uint8_t* p_data, uint16_t max_len, uint16_t* p_len) {
  *p_len = 0;
  if (!valid(h)) return PORT_BAD_HANDLE;
  obx_test::Port& p = g_ports.ports[h];
  // With a limit of 4 and max_len 10, four bytes are accepted, *p_len is 4 and the result is
  // PORT_TX_FULL; the caller has to send the other six later.
  const uint16_t n = static_cast<uint16_t>(max_len < p.write_limit ? max_len : p.write_limit);
  p.tx.insert(p.tx.end(), p_data, p_data + n);
  *p_len = n;
  if (p.wired_to) {
    obx_test::Port& q = g_ports.ports[p.wired_to];
    q.rx.insert(q.rx.end(), p_data, p_data + n);
    // The wired port's callback runs inside this write, but the mailbox is not drained here, so
    // messages it posts wait for the next DrainMailbox or for the one already running.
    if (q.event_cb && n) q.event_cb(PORT_EV_RXCHAR, p.wired_to);
  }
  return n == max_len ? PORT_SUCCESS : PORT_TX_FULL;
}

void btu_start_timer(timer_list_ent* p_tle, uint16_t type, uint32_t timeout_sec) {
  p_tle->type = type;
  // Restarting a running timer updates its entry in place, so a timer appears at most once. No
  // time passes here; ExpireTimer fires it by hand.
  for (auto& t : g_ports.running) {
    if (t.tle == p_tle) {
      t.type = type;
      t.secs = timeout_sec;
      return;
    }
  }
  g_ports.running.push_back({p_tle, type, timeout_sec});
}

// Stopping a timer that isn't running does nothing.
void btu_stop_timer(timer_list_ent* p_tle) {
  for (size_t i = 0; i < g_ports.running.size(); ++i) {
    if (g_ports.running[i].tle == p_tle) {
      g_ports.running.erase(g_ports.running.begin() + static_cast<long>(i));
      return;
    }
  }
}
