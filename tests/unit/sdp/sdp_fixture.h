// SDP tests: a double of L2CAP's upper API (records calls and the PDUs
// written, and can join a client channel to a server channel of the same
// SDP so that our client queries our server), and a fixture that starts
// SDP on a fresh kernel and checks at the end that every pool buffer came back.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "stack/sdp/sdp_int.h"
#include "tests/support/pool_check.h"

namespace sdp_test {

using Bytes = std::vector<uint8_t>;

struct L2capDouble {
  const l2c_appl_callbacks* reg = nullptr;
  uint16_t reg_psm = 0;
  uint16_t next_cid = 0x40;
  bool refuse_connect = false;
  std::vector<uint16_t> connect_reqs;        // CIDs handed out
  std::vector<uint16_t> connect_rsps;        // CIDs answered
  std::vector<uint16_t> connect_results;     // the result of each answer
  std::vector<uint16_t> config_reqs;         // CIDs configured
  std::vector<l2c_cfg_info> config_rsps;     // answers to the peer's configuration
  std::vector<uint16_t> disc_reqs;
  std::vector<uint16_t> disc_rsps;
  std::deque<std::pair<uint16_t, Bytes>> written;  // (CID, PDU) in order
  std::map<uint16_t, uint16_t> joined;             // CID -> CID of the other end
  int timer_starts = 0;
};
extern L2capDouble l2c;

Bytes PduOf(const BT_HDR* p_buf);
// A received buffer holding bytes, as L2CAP would hand it over.
BT_HDR* MakeBuf(const Bytes& pdu);

class SdpTest : public zml::test::KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A peer opens a channel to our server and configures it with this MTU.
  uint16_t OpenServerChannel(uint16_t peer_mtu);
  // The peer sends one request on the channel; returns the PDUs we wrote.
  std::vector<Bytes> Request(uint16_t cid, const Bytes& pdu);
  // Completes the outgoing channel of a client query (connect and both configurations).
  void ConnectClient(uint16_t cid, uint16_t peer_mtu = 256);
  // Hands a response to the client channel.
  void Respond(uint16_t cid, const Bytes& pdu);
  // Joins a started client query to a fresh server channel of the same SDP
  // with the given MTU and carries PDUs both ways until neither side writes.
  void RunLoopback(uint16_t client_cid, uint16_t server_mtu);
  std::vector<Bytes> TakeWritten(uint16_t cid);
  // L2CAP confirms every disconnect SDP asked for.
  void ConfirmDisconnects();
};

// Result of the last completed client query.
struct QueryResult {
  int calls = 0;
  uint16_t status = 0;
};
extern QueryResult query;
void QueryDone(uint16_t status);

}  // namespace sdp_test
