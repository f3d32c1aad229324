// A recording double of the RFCOMM port API and the stack task's timers for
// the SIM access server: the bytes the client sends wait in a queue that
// PORT_ReadData hands out, every PORT_WriteData is kept as one message,
// and the port and timer calls are recorded, with the service-database
// and security calls of the record and the server.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "kernel/bt_types.h"
#include "kernel/gki.h"

namespace sap_test {

using Bytes = std::vector<uint8_t>;

struct PortDouble {
  std::deque<uint8_t> rx;
  std::vector<Bytes> written;
  std::vector<std::string> calls;
  BD_ADDR peer = {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03};
  int create_result = 0;
  uint16_t handle = 7;
  timer_list_ent* timer = nullptr;  // the running timer, if any
  uint32_t timer_secs = 0;
  std::vector<std::string> sdp;  // the service-database and security calls
  bool security_ok = true;
  void Reset() { *this = PortDouble{}; }
};
extern PortDouble port;

}  // namespace sap_test
