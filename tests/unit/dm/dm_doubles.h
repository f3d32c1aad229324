// Stand-ins of the device manager, L2CAP and SDP as the device-management
// module sees them: every call is written to one call record in order, and
// the answers the module gets are set by the test.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kernel/bt_types.h"
#include "stack/btm/btm_inq.h"
#include "stack/btm/btm_sec.h"
#include "tests/support/call_log.h"

namespace dm_test {

struct Answers {
  uint16_t num_acl_links = 0;
  bool device_up = true;
  uint8_t start_inquiry = 1;       // BTM_CMD_STARTED
  bool inquiry_active = false;
  uint8_t read_remote_name = 1;    // BTM_CMD_STARTED
  uint8_t sec_bond = 1;
  uint8_t bond_cancel = 0;
  uint8_t set_power_mode = 1;
  uint8_t power_mode = 0;          // what BTM_ReadPowerMode reports
  uint8_t switch_role = 1;
  bool vxt_create = true;
  bool sdp_start = true;
  bool sec_add_device = true;
  uint8_t local_features[8] = {0, 0, 0, 0, 0, 0x02, 0x01, 0};  // sniff subrating, EIR
  std::map<std::string, std::vector<uint8_t>> remote_features;  // by address hex
  std::map<std::string, std::string> dev_names;                 // stored names, by address hex
  std::map<std::string, std::vector<uint32_t>> trusted;         // trusted masks, by address hex
  std::set<uint16_t> sdp_found;     // service UUIDs the SDP database holds
  bool sdp_has_ext_version = true;  // the DI record carries the maker's version attribute
  uint8_t sdp_scn = 0;              // RFCOMM channel of the caller's UUID record
  std::vector<tBTM_INQ_INFO> inq_db;
  std::string local_name = "ZML";
  uint8_t local_addr[6] = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
};

Answers& A();
zml::test::CallLog& Calls();
void ResetDoubles();
std::string Hex(const uint8_t* p, size_t n);

// What the module installed with the device manager.
const tBTM_APPL_INFO* Security();
tBTM_INQ_RESULTS_CB InqResultsCb();
tBTM_CMPL_CB InqCmplCb();
tBTM_CMPL_CB RemoteNameCb();
tBTM_CMPL_CB LocalAddrCb();
void (*SdpCb())(uint16_t);
// The EIR data bytes of the last write (240 bytes), empty if none.
const std::vector<uint8_t>& LastEir();
int EirWrites();

}  // namespace dm_test
