// Recording stand-ins of what the HID-host module calls: the HID host, SDP,
// the system manager (its posts kept in a queue the test runs), and the
// platform call-outs; and the record of the module's callback events.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "app/hh/bta_hh_int.h"

namespace hh_test {

struct Lower {
  // Answers.
  uint8_t register_result = HID_SUCCESS;
  uint8_t deregister_result = HID_SUCCESS;
  uint8_t add_result = HID_SUCCESS;
  uint8_t open_result = HID_SUCCESS;
  uint8_t close_result = HID_SUCCESS;
  uint8_t write_result = HID_SUCCESS;
  uint8_t remove_result = HID_SUCCESS;
  uint8_t get_sdp_result = HID_SUCCESS;
  uint16_t di_discover_result = 0;
  uint8_t num_di = 0;
  sdp_di_get_record di{};
  uint8_t next_handle = 0;  // the handle the next new device gets
  // What was called, one line each.
  std::vector<std::string> calls;
  // Kept callbacks.
  tHID_HOST_DEV_CALLBACK dev_cb = nullptr;
  sdp_disc_cmpl_cb di_cb = nullptr;
  tHID_HOST_SDP_CALLBACK sdp_cb = nullptr;
  sdp_discovery_db* db = nullptr;
  // Messages posted to the stack task, in order.
  std::deque<BT_HDR*> posted;
};
extern Lower lower;

// The module's callback: one line per event.
extern std::vector<std::string> events;
void Cback(uint8_t event, tBTA_HH* p_data);

std::string Hex(const uint8_t* p, size_t n);

}  // namespace hh_test
