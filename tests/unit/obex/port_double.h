// A test double of the RFCOMM port API and the stack task's timers for the
// OBEX engine: each port keeps the bytes its peer sent (read by the engine),
// the bytes the engine wrote, and how many bytes one write may take (so tests
// can force partial writes). Two ports can be wired back to back, so a client
// and a server of the engine talk to each other.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "kernel/bt_types.h"
#include "kernel/gki.h"

namespace obx_test {

struct Port {
  bool open = false;
  bool server = false;
  uint8_t scn = 0;
  uint16_t mtu = 0;
  BD_ADDR peer{};
  std::deque<uint8_t> rx;            // bytes from the peer, not yet read
  std::vector<uint8_t> tx;           // everything the engine wrote
  uint32_t write_limit = 0xFFFFFFFF; // bytes one write may take
  bool connected = false;
  uint16_t wired_to = 0;             // port whose rx receives what this one writes
  void (*event_cb)(uint32_t, uint16_t) = nullptr;
  void (*mgmt_cb)(uint32_t, uint16_t) = nullptr;
  uint32_t mask = 0;
  int removed = 0;
};

struct Timer {
  timer_list_ent* tle;
  uint16_t type;
  uint32_t secs;
};

struct PortDouble {
  std::vector<Port> ports = std::vector<Port>(31);
  std::vector<Timer> running;
  int create_result = 0;
  void Reset() {
    ports = std::vector<Port>(31);
    running.clear();
    create_result = 0;
  }
  uint16_t LastOpened() const {
    for (uint16_t h = 30; h >= 1; --h) {
      if (ports[h].open) return h;
    }
    return 0;
  }
};
extern PortDouble g_ports;

// Delivers port messages queued in the calling task's mailbox 0 to the engine
// until none is left (the stack task's dispatch of classes 0x3100/0x3200).
void DrainMailbox();
// The peer of port h sends bytes: queued for reading and signalled.
void PeerSends(uint16_t h, const std::vector<uint8_t>& bytes);
// The peer's side opened: the port reports itself connected.
void PeerConnects(uint16_t h, const BD_ADDR addr);
// Flow control lets data through again.
void FlowResumes(uint16_t h, uint32_t new_limit = 0xFFFFFFFF);
// The transport of port h closes.
void PortCloses(uint16_t h);
// Expires the engine timer of the given entry.
void ExpireTimer(timer_list_ent* tle);

}  // namespace obx_test
