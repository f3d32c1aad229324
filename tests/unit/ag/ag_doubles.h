// Stand-ins of what the audio-gateway module calls below and beside it
// (device manager SCO and security, RFCOMM ports, SDP, the system manager's
// posting, timers and hooks, the call-outs), recording each call, and a
// fixture (ag_fixture.h) plays the stack task with them.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "app/ag/bta_ag_int.h"
#include "stack/rfcomm/port_api.h"

namespace ag_test {

struct Doubles {
  std::deque<BT_HDR*> posted;
  std::vector<std::string> calls;             // "BTM_CreateSco orig=1 ..." and the like
  std::map<uint16_t, std::string> written;    // PORT_WriteData per port handle
  std::map<uint16_t, std::string> rx;         // what PORT_ReadData hands out
  std::map<uint16_t, port_callback*> mgmt;    // management callback per port
  std::map<uint16_t, port_callback*> events;  // event callback per port
  std::map<uint16_t, BD_ADDR> port_peer;
  uint16_t next_port = 1;
  int create_conn_rc = PORT_SUCCESS;
  uint8_t create_sco_status = 1;  // BTM_CMD_STARTED
  int remove_sco_status = -1;  // -1: started while the link is up, else done at once
  bool sco_link_up = false;
  uint16_t next_sco_idx = 0;
  BD_ADDR sco_addr = {};
  sdp_disc_cmpl_cb sdp_cb = nullptr;
  bool sdp_ok = true;
  // What the discovery database holds for bta_ag_sdp_find_attr.
  bool sdp_has_record = false;
  uint16_t sdp_record_uuid = 0;
  uint8_t sdp_scn = 0;
  uint16_t sdp_version = 0;
  uint16_t sdp_features = 0;
  std::vector<std::pair<uint8_t, tBTA_AG>> cb_events;
  std::vector<std::pair<uint16_t, uint8_t>> audio_states;
  std::vector<uint16_t> timers;  // running timer types
};
Doubles& D();
void Reset();
std::string Calls();  // the recorded calls, one a line, cleared

extern const BD_ADDR kPeer;
extern const BD_ADDR kPeer2;

}  // namespace ag_test
