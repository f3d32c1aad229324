// A double of the RFCOMM port API and the stack task's timers for the SIM
// access server, as strict as the port layer: every port made gets a handle
// of its own, a server port listens until it is removed as a server (removing
// its connection re-arms it), a client reaches the first listening server
// port, and only the port the client is on reads, writes and reports a peer.
// The bytes the client sends wait in a queue that PORT_ReadData hands out,
// every PORT_WriteData is kept as one message, and the port and timer calls
// are recorded, with the service-database and security calls of the record
// and the server.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "kernel/bt_types.h"
#include "kernel/gki.h"

namespace sap_test {

using Bytes = std::vector<uint8_t>;

struct PortDouble {
  std::deque<uint8_t> rx;          // what the connected client sent, not yet read
  std::vector<Bytes> written;
  std::vector<std::string> calls;
  BD_ADDR peer = {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03};
  int create_result = 0;
  uint16_t next_handle = 7;        // the handle the next port gets
  std::map<uint16_t, bool> ports;  // every open port: handle -> is a server port
  uint16_t connected = 0;          // the port the client is on, 0 when none
  uint16_t last_closed = 0;        // the port whose connection went last
  timer_list_ent* timer = nullptr;  // the running timer, if any
  uint32_t timer_secs = 0;
  std::vector<std::string> sdp;  // the service-database and security calls
  bool security_ok = true;
  void Reset() { *this = PortDouble{}; }
  // Server ports open, listening or connected.
  int ServerPorts() const;
  // A client reaches the first listening server port; its handle, 0 when none listens.
  uint16_t ClientConnects();
  // The client drops its connection; the port's handle.
  uint16_t ClientCloses();
};
extern PortDouble port;

}  // namespace sap_test
