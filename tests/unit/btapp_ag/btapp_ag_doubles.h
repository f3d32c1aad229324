// Recording stand-ins of what the audio-gateway adapter calls (see
// btapp_ag_doubles.cpp), and the callbacks the adapter registered with them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/ag/bta_ag_api.h"

namespace btapp_ag_test {

inline constexpr int kAgChdl = 11, kScoChdl = 17;

struct Doubles {
  std::vector<std::string> calls;             // one line per call, in order
  std::vector<std::vector<uint8_t>> signals;  // tunnel messages sent (id, len, parameters)
  void (*ag_ctrl)(int, uint16_t, uint8_t*) = nullptr;
  void (*ag_data)(int, uint8_t*, uint32_t) = nullptr;
  void (*sco_ctrl)(int, uint16_t, uint8_t*) = nullptr;
  void (*sco_data)(int, uint8_t*, uint32_t) = nullptr;
  tBTA_AG_CBACK ag_cback = nullptr;
  uint16_t param_len = 0;    // what ZML_IF_CtrlParamLen reports
  bool sco_opening = false;  // what bta_ag_sco_handle_is_opening reports
  int next_dhdl = 0x40;      // the data handle ZML_IF_ConnectDatapath gives
};
Doubles& D();
void Reset();
std::string Calls();  // the recorded calls, one a line, cleared
std::string Addr(const uint8_t* a);

}  // namespace btapp_ag_test
