// Stand-ins of everything the AV module calls below and beside it, as strict
// as the layers they stand for: each call is one line of one CallLog; the
// system manager's posting and timers are held here so a test runs the
// module's messages and timers itself; AVDTP's and AVRCP's buffer-taking
// calls free what they take. The codec call-outs are the test's own.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "app/av/bta_av_int.h"
#include "tests/support/call_log.h"

namespace av_test {

zml::test::CallLog& Calls();
void ResetDoubles();

// Messages the module posted, oldest first (owned by the queue).
std::deque<BT_HDR*>& Posted();
// Timers running: entry -> (type, ms).
struct Timer {
  uint16_t type;
  int32_t ms;
};
std::map<timer_list_ent*, Timer>& Timers();

// The last control callback and arrays handed to AVDTP.
struct AvdtState {
  avdt_ctrl_cback reg_cback = nullptr;
  avdt_ctrl_cback stream_cback[4] = {};  // by AVDTP handle
  avdt_ctrl_cback conn_cback = nullptr;  // of the last connect request
  avdt_sep_info* p_sep_info = nullptr;   // of the last discover request
  avdt_cfg* p_getcap = nullptr;          // of the last capabilities request
  uint8_t next_handle = 1;
  avdt_cfg open_cfg{};                   // configuration of the last open request
  uint8_t open_seid = 0;
  uint8_t media_type[4] = {};            // of each endpoint created, by AVDTP handle
  uint16_t flush_to[4] = {};
};
AvdtState& Avdt();

// Remote link role BTM_GetRole reports (0xFF: no link).
void SetRole(uint8_t role);
// A2D_FindService's, AVRC_FindService's and SDP_ServiceSearchAttributeRequest's results.
void SetSdpStart(bool ok);
// The search SDP_ServiceSearchAttributeRequest started: its callback, and
// whether the database then holds a Video Sink record (AVDTP 1.2 in its
// protocol list).
struct SdpSearch {
  sdp_disc_cmpl_cb cback = nullptr;
  bool video_sink_found = false;
};
SdpSearch& Search();

// The codec call-outs of the test (the bta_av_a2d_cos instance).
struct Codec {
  // getconfig: per SEID, the answer (0 ok; absent: 0); stale_idx >= 0 is
  // written into the caller's in/out index on every call, as a call-out
  // that remembers a refused endpoint may.
  std::map<uint8_t, uint8_t> getconfig_answer;
  int stale_idx = -1;
  bool second_endpoint = false;   // init offers endpoint 1 too
  std::deque<BT_HDR*> media;      // what src_data_path hands out
  uint32_t drops = 0;
};
Codec& TestCodec();

// A media buffer of len payload bytes with the headroom AVDTP needs (null
// when the pools are empty).
BT_HDR* MediaBuf(uint16_t len);

}  // namespace av_test
