// Fuzz target of the SDP server: any request PDU and any continuation state,
// on a channel of any MTU, against a local database of several records
// (long texts, nested sequences, 128-bit UUIDs) that need continuation.
//
// Input:
//   byte 0  the peer's MTU (48 + value);
//   then    records: a byte n and n bytes of one request PDU. n = 0 replays
//           the last request with the continuation state of the last
//           response put at its end, so continuation runs deep.
//
// Every response must be a well-formed PDU no longer than the MTU, and every
// pool buffer must come back.
#include <cstring>
#include <vector>

#include "tests/fuzz/hci/fuzz_guard.h"
#include "tests/fuzz/sdp/sdp_fuzz_common.h"

namespace {

hci_fuzz::PoolCounts pools;

void AddRecords() {
  for (int i = 0; i < 6; ++i) {
    uint32_t h = SDP_CreateRecord();
    uint16_t cls[2] = {static_cast<uint16_t>(0x1101 + i), 0x1200};
    SDP_AddServiceClassIdList(h, 2, cls);
    sdp_protocol_elem pl[2] = {{UUID_PROTOCOL_L2CAP, 0, {}}, {UUID_PROTOCOL_RFCOMM, 1, {uint16_t(i + 1), 0}}};
    SDP_AddProtocolList(h, 2, pl);
    std::vector<uint8_t> text(40 + 40 * i, static_cast<uint8_t>('a' + i));
    SDP_AddAttribute(h, 0x0100, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(text.size()), text.data());
    const uint8_t nested[] = {0x35, 0x14, 0x1C, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              0x35, 0x03, 0x19, 0x10, 0x02};
    SDP_AddAttribute(h, 0x0300, DATA_ELE_SEQ_DESC_TYPE, sizeof(nested), nested);
  }
}

void CheckResponses(uint16_t mtu, std::vector<uint8_t>* last_cont) {
  for (auto& [cid, pdu] : sdp_fuzz::lower.written) {
    if (pdu.size() < 5 || pdu.size() > mtu) hci_fuzz::Fail("response size");
    size_t param_len = (pdu[3] << 8) | pdu[4];
    if (param_len + 5 != pdu.size()) hci_fuzz::Fail("response parameter length");
    if (pdu[0] == 0x05 || pdu[0] == 0x07) {
      size_t count = (pdu[5] << 8) | pdu[6];
      if (7 + count >= pdu.size()) hci_fuzz::Fail("attribute byte count");
      last_cont->assign(pdu.begin() + 7 + static_cast<long>(count), pdu.end());
    } else if (pdu[0] == 0x03) {
      size_t cur = (pdu[7] << 8) | pdu[8];
      if (9 + 4 * cur >= pdu.size()) hci_fuzz::Fail("handle count");
      last_cont->assign(pdu.begin() + 9 + 4 * static_cast<long>(cur), pdu.end());
    } else if (pdu[0] != 0x01) {
      hci_fuzz::Fail("response PDU id");
    }
  }
  sdp_fuzz::lower.written.clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sdp_fuzz::Init();
  pools.Snapshot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  sdp_fuzz::ResetSdp();
  AddRecords();
  uint16_t mtu = static_cast<uint16_t>(48 + data[0]);
  uint16_t cid = sdp_fuzz::lower.next_cid++;
  BD_ADDR peer = {1, 2, 3, 4, 5, 6};
  sdp_fuzz::lower.reg->connect_ind(peer, cid, SDP_PSM, 1);
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = mtu;
  sdp_fuzz::lower.reg->config_ind(cid, &cfg);
  l2c_cfg_info ok{};
  sdp_fuzz::lower.reg->config_cfm(cid, &ok);
  uint16_t kept_mtu = sdpu_find_ccb_by_cid(cid)->rem_mtu_size;

  std::vector<uint8_t> last_req, last_cont;
  size_t at = 1;
  while (at < size) {
    size_t n = data[at++];
    std::vector<uint8_t> req;
    if (n == 0) {
      if (last_req.size() < 6) continue;
      // Replace the request's continuation state (its last byte, a 0x00) by the one received.
      req = last_req;
      req.pop_back();
      req.insert(req.end(), last_cont.begin(), last_cont.end());
      size_t pl = req.size() - 5;
      req[3] = static_cast<uint8_t>(pl >> 8);
      req[4] = static_cast<uint8_t>(pl);
    } else {
      n = std::min(n, size - at);
      req.assign(data + at, data + at + n);
      at += n;
      last_req = req;
    }
    sdp_fuzz::Deliver(cid, req.data(), req.size());
    CheckResponses(kept_mtu, &last_cont);
  }
  sdp_fuzz::EndAll();
  pools.CheckAllReturned();
  return 0;
}
