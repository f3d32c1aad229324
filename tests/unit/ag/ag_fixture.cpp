/*
 * Plays the stack task around the gateway: each step injects a callback, some input or an API
 * call, then pumps the queue so that its effects are complete on return. SetUp enables the module
 * with a callback that copies events into the shared state, and TearDown disables it and finishes
 * pending closes before releasing what is left.
 */
#include "tests/unit/ag/ag_fixture.h"

namespace ag_test {

void AgTest::SetUp() {
  KernelTest::SetUp();
  Reset();
  BTA_AgEnable(BTA_AG_PARSE, [](uint8_t event, tBTA_AG* p) {
    tBTA_AG copy{};
    if (p != nullptr) copy = *p;
    D().cb_events.emplace_back(event, copy);
  });
  Pump();
  D().cb_events.clear();
}

void AgTest::TearDown() {
  // Every block deregisters (closing what is open); the module frees what
  // it holds.
  for (auto& scb : bta_ag_cb.scb) {
    if (!scb.in_use) continue;
    if (scb.p_disc_db != nullptr && D().sdp_cb != nullptr) D().sdp_cb = nullptr;
  }
  BTA_AgDisable();
  Pump();
  // Handling one close can lead to another, so the sweep is repeated, with a fixed limit so that
  // it ends.
  for (int i = 0; i < 4; ++i) {
    // Closes that completed by callback.
    for (auto& scb : bta_ag_cb.scb)
      if (scb.in_use && scb.conn_handle != 0 && D().mgmt.count(scb.conn_handle))
        D().mgmt[scb.conn_handle](PORT_CLOSED, scb.conn_handle);
    Pump();
  }
  for (auto& scb : bta_ag_cb.scb)
    if (scb.in_use) bta_ag_scb_dealloc(&scb);
  Reset();
  KernelTest::TearDown();
}

void AgTest::Pump() {
  while (!D().posted.empty()) {
    BT_HDR* p = D().posted.front();
    D().posted.pop_front();
    // A zero result means the handler kept the buffer, which must then not be freed here.
    if (bta_ag_hdl_event(p)) GKI_freebuf(p);
  }
}

uint16_t AgTest::Register(uint32_t services, uint32_t features) {
  const char* names[2] = {"Headset Gateway", "Handsfree Gateway"};
  BTA_AgRegister(services, 0x36, features, names, 0);
  Pump();
  // Searches from the newest event, since earlier registrations may still be listed.
  for (auto it = D().cb_events.rbegin(); it != D().cb_events.rend(); ++it)
    if (it->first == BTA_AG_REGISTER_EVT) return it->second.reg.hdr.handle;
  return 0;
}

uint16_t AgTest::Incoming(uint16_t handle, uint8_t profile, const uint8_t* peer) {
  const uint16_t port = Scb(handle)->serv_handle[profile];
  if (port == 0) return 0;
  // Set before the callback runs, so that PORT_CheckConnection already reports this peer.
  bdcpy(D().port_peer[port], peer != nullptr ? peer : kPeer);
  D().mgmt[port](PORT_SUCCESS, port);
  Pump();
  return port;
}

std::string AgTest::Peer(uint16_t port, const std::string& text) {
  D().rx[port] += text;
  D().written[port].clear();
  if (D().events.count(port)) D().events[port](PORT_EV_RXCHAR, port);
  Pump();
  return Written(port);
}

std::string AgTest::Written(uint16_t port) {
  std::string s = D().written[port];
  D().written[port].clear();
  return s;
}

void AgTest::ScoUp(uint16_t idx) {
  // Set first, so that a BTM_RemoveSco made inside the callback finds the link up.
  D().sco_link_up = true;
  bta_ag_sco_conn_cback(idx);
  Pump();
}
void AgTest::ScoDown(uint16_t idx) {
  D().sco_link_up = false;
  bta_ag_sco_disc_cback(idx);
  Pump();
}

std::vector<std::pair<uint8_t, tBTA_AG>> AgTest::TakeEvents() {
  auto e = D().cb_events;
  D().cb_events.clear();
  return e;
}

}  // namespace ag_test
