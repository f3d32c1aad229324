// What the SDP fuzz targets share: doubles of L2CAP's upper API that keep
// the registered callbacks and the PDUs written, and received buffers whose
// bytes past the PDU are poisoned while SDP handles them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "stack/sdp/sdp_int.h"

namespace sdp_fuzz {

struct Lower {
  const l2c_appl_callbacks* reg = nullptr;
  uint16_t next_cid = 0x40;
  std::deque<std::pair<uint16_t, std::vector<uint8_t>>> written;
  std::vector<uint16_t> disc_reqs;
};
extern Lower lower;

// Kernel, log and SDP started once; SDP's control block cleared per input.
void Init();
void ResetSdp();
// Hands one received PDU to SDP on the channel.
void Deliver(uint16_t cid, const uint8_t* p, size_t n);
// Confirms every disconnect SDP asked for, then releases what is left.
void EndAll();

}  // namespace sdp_fuzz
