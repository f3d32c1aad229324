// A recording double of what the HID host calls below itself (L2CAP, the
// security check, the ACL disconnection reason, the stack task's timers,
// the trace gate and SDP), shared by the unit tests and the fuzz target.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kernel/gki.h"
#include "stack/sdp/sdp_api.h"
#include "tests/support/hex.h"

namespace hid_test {

// A service record the fake SDP database holds: attribute id -> node; a
// node's children and bytes live beside it.
struct FakeAttr {
  sdp_disc_attr node{};
  std::string bytes;                 // texts
  std::vector<FakeAttr*> children;   // sequences
};
struct FakeRecord {
  bool present = false;
  std::map<uint16_t, FakeAttr*> attrs;
  sdp_disc_rec rec{};
};

struct Lower {
  std::vector<std::string> sent, calls;
  uint16_t next_lcid = 0x41;
  uint8_t sec_result = 0;
  uint8_t acl_reason = 0x13;
  std::map<timer_list_ent*, uint32_t> timers;
  FakeRecord record;
  sdp_disc_cmpl_cb sdp_cb = nullptr;
};
extern Lower lower;

inline std::string Hex(const uint8_t* p, size_t n) { return zml::test::HexSpaced(p, n); }


}  // namespace hid_test
