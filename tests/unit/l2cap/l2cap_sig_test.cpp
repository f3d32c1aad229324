// Signalling from the peer: malformed, short and unknown commands are
// rejected or dropped and leave the channels as they were; the
// configuration options are judged; the information exchange answers.
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/unit/l2cap/l2cap_fixture.h"

namespace l2cap_test {
namespace {

struct SigRow {
  const char* name;
  const char* in;    // signalling commands from the peer
  const char* out;   // what the stack answers ("" nothing)
  bool changes;      // the command may change the channel (a valid one)
};
// A row prints as its name (so the test names stay the same from build to build).
void PrintTo(const SigRow& row, std::ostream* os) { *os << row.name; }

// A channel in configuration: local CID 0x0040, peer CID 0x0070, our last
// request carried identifier 0x20.
const SigRow kSigRows[] = {
    // Each command shorter than its fixed fields: not understood.
    {"ShortConnReq", "02 0a 0200 0110", "01 0a 0200 0000", false},
    {"ShortConnRsp", "03 0b 0400 7000 4000", "01 0b 0200 0000", false},
    {"ShortConfigReq", "04 0c 0200 4000", "01 0c 0200 0000", false},
    {"ShortConfigRsp", "05 0d 0400 4000 0000", "01 0d 0200 0000", false},
    {"ShortDiscReq", "06 0e 0200 4000", "01 0e 0200 0000", false},
    {"ShortDiscRsp", "07 0f 0200 7000", "01 0f 0200 0000", false},
    {"ShortInfoReq", "0a 10 0100 02", "01 10 0200 0000", false},
    {"ShortInfoRsp", "0b 11 0200 0200", "01 11 0200 0000", false},
    // A short command reject is not answered with another.
    {"ShortCommandReject", "01 12 0100 00", "", false},
    // A command running past the packet stops the decoding.
    {"LengthPastThePacket", "08 13 0500 0102", "", false},
    {"UnknownCode", "0c 14 0000", "01 14 0200 0000", false},
    {"CodeZero", "00 15 0000", "01 15 0200 0000", false},
    {"UnknownCodeStopsThePacket", "0c 16 0000 08 17 0000", "01 16 0200 0000", false},
    // A request for a CID we do not have: Command Reject "invalid CID"
    // naming the disputed channel (our endpoint first, 0 for the one the
    // request does not carry).
    {"ConfigForUnknownCid", "04 18 0400 4500 0000", "01 18 0600 0200 4500 0000", false},
    {"DiscForUnknownCid", "06 19 0400 4500 7500", "01 19 0600 0200 4500 7500", false},
    // A connection request whose source CID is not a dynamic CID is refused
    // and makes no channel.
    {"ConnReqWithSourceCidZero", "02 2a 0400 0110 0000", "03 2a 0800 0000 0000 0600 0000", false},
    {"ConnReqWithSignallingSourceCid", "02 2b 0400 0110 0100", "03 2b 0800 0000 0100 0600 0000", false},
    // Options: each must fit and a known one must have its type's size.
    {"TruncatedOption", "04 1a 0700 4000 0000 0102 f4", "01 1a 0200 0000", false},
    {"QosInFourBytes", "04 1b 0800 4000 0000 0316 0000", "01 1b 0200 0000", false},
    {"QosWrongLength", "04 1c 0800 4000 0000 0302 0000", "01 1c 0200 0000", false},
    {"MtuWrongLength", "04 1d 0900 4000 0000 0103 f40100", "01 1d 0200 0000", false},
    {"OptionLengthPastTheEnd", "04 1e 0800 4000 0000 07ff aabb", "01 1e 0200 0000", false},
    {"TruncatedOptionInResponse", "05 20 0900 4000 0000 0000 0102 f4", "01 20 0200 0000", false},
    // An unknown non-hint option: configuration response "unknown options"
    // echoing only that option.
    {"UnknownOption", "04 1f 0c00 4000 0000 0102 f401 0702 aabb", "05 1f 0a00 7000 0000 0300 0702 aabb", false},
    {"UnknownHintIgnored", "04 21 0800 4000 0000 8702 aabb", "", true},
    // Valid commands that leave the channel alone.
    {"EchoWithDataAnsweredEmpty", "08 22 0300 aabbcc", "09 22 0000", false},
    {"InfoFixedChannels", "0a 23 0200 0300", "0b 23 0c00 0300 0000 0200000000000000", false},
    {"InfoExtendedFeatures", "0a 24 0200 0200", "0b 24 0800 0200 0000 b8000000", false},
    {"InfoMtu", "0a 25 0200 0100", "0b 25 0600 0100 0000 9b06", false},
    {"InfoUnknownType", "0a 26 0200 0900", "0b 26 0400 0900 0100", false},
    {"TwoCommandsThenOnePastTheEnd", "08 27 0000 08 28 0000 08 29 0900 00", "09 27 0000|09 28 0000", false},
};

class MalformedSigTest : public L2capTest, public ::testing::WithParamInterface<SigRow> {};

TEST_P(MalformedSigTest, RejectsOrDropsAndLeavesTheChannel) {
  const SigRow& row = GetParam();
  Register();
  LinkUp(kPeerA, kHandleA);
  uint16_t cid = OpenChannel(kPeerA, kHandleA, 0x0070);
  ASSERT_EQ(cid, 0x0040);
  Btu([] {
    l2c_ccb* c = l2cu_find_ccb_by_cid(nullptr, 0x0040);
    c->chnl_state = CST_CONFIG;
    c->config_done = 0;
    c->local_id = 0x20;
  });
  Sig(kHandleA, row.in);
  std::vector<std::string> want;
  std::string out = row.out;
  for (size_t at = 0; !out.empty();) {
    const size_t bar = out.find('|', at);
    want.push_back(H(out.substr(at, bar == std::string::npos ? std::string::npos : bar - at)));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  EXPECT_EQ(SentSig(), want);
  Btu([&] {
    l2c_ccb* c = l2cu_find_ccb_by_cid(nullptr, 0x0040);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->chnl_state, CST_CONFIG);
    if (!row.changes) {
      EXPECT_EQ(c->peer_cfg_bits, 0);
      EXPECT_EQ(c->peer_cfg.mtu, L2CAP_DEFAULT_MTU);
    }
  });
  if (!row.changes) {
    EXPECT_EQ(TakeLog(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, MalformedSigTest, ::testing::ValuesIn(kSigRows),
                         [](const ::testing::TestParamInfo<SigRow>& i) { return std::string(i.param.name); });

// The peer's configuration request judged option by option.
struct CfgRow {
  const char* name;
  const char* options;
  const char* answer;  // our configuration response ("" when config_ind runs)
  uint16_t peer_mtu;
};
void PrintTo(const CfgRow& row, std::ostream* os) { *os << row.name; }

const CfgRow kCfgRows[] = {
    {"MtuBelowMinimum", "0102 2800", "05 30 0a00 7000 0000 0100 0102 3000", L2CAP_DEFAULT_MTU},
    {"MtuAboveBasicLimitCapped", "0102 d007", "", 1691},
    {"FlushTimeoutZero", "0202 0000", "05 30 0a00 7000 0000 0100 0202 ffff", L2CAP_DEFAULT_MTU},
    {"QosServiceTypeThree", "0316 0003 00000000 00000000 00000000 ffffffff ffffffff",
     "05 30 1e00 7000 0000 0100 0316 0001 00000000 00000000 00000000 ffffffff ffffffff", L2CAP_DEFAULT_MTU},
    {"OtherModeAnsweredBasic", "0409 03 0a 03 0000 0000 f401",
     "05 30 1100 7000 0000 0100 0409 00 00 00 0000 0000 0000", L2CAP_DEFAULT_MTU},
};

class PeerConfigTest : public L2capTest, public ::testing::WithParamInterface<CfgRow> {};

TEST_P(PeerConfigTest, JudgesTheRequest) {
  const CfgRow& row = GetParam();
  Register();
  LinkUp(kPeerA, kHandleA);
  OpenChannel(kPeerA, kHandleA, 0x0070);
  Btu([] {
    l2c_ccb* c = l2cu_find_ccb_by_cid(nullptr, 0x0040);
    c->chnl_state = CST_CONFIG;
    c->config_done = 0;
  });
  const Bytes opts = Hex(row.options);
  Bytes cmd;
  for (uint8_t b : {uint8_t{0x04}, uint8_t{0x30}, static_cast<uint8_t>(opts.size() + 4), uint8_t{0}, uint8_t{0x40},
                    uint8_t{0}, uint8_t{0}, uint8_t{0}})
    cmd.push_back(b);
  for (uint8_t b : opts) cmd.push_back(b);
  Sig(kHandleA, cmd);
  if (*row.answer) {
    EXPECT_EQ(SentSig(), std::vector<std::string>{H(row.answer)});
    EXPECT_EQ(TakeLog(), std::vector<std::string>{});
  } else {
    EXPECT_EQ(SentSig(), std::vector<std::string>{});
    EXPECT_EQ(TakeLog(), std::vector<std::string>{"config_ind 0040 0"});
  }
  Btu([&] { EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, 0x0040)->peer_cfg.mtu, row.peer_mtu); });
}

INSTANTIATE_TEST_SUITE_P(Options, PeerConfigTest, ::testing::ValuesIn(kCfgRows),
                         [](const ::testing::TestParamInfo<CfgRow>& i) { return std::string(i.param.name); });

// A configuration request with unknown options whose reject is larger than
// one controller buffer: the reject goes as segments whose first header
// tells one buffer's length (the transport writes the continuation headers
// from it), with the credits of both segments, and the next request is
// answered once they come back.
TEST_F(L2capTest, SignallingReplyLargerThanOneControllerBufferIsSegmentedLikeData) {
  Register();
  LinkUp(kPeerA, kHandleA);
  OpenChannel(kPeerA, kHandleA, 0x0070);
  Btu([] { l2cu_find_lcb_by_handle(kHandleA)->sent_not_acked = 0; });
  std::string opts;
  for (int k = 0; k < 2; ++k) opts += "20c8" + std::string(400, k ? 'b' : 'a');
  const uint16_t len = static_cast<uint16_t>(4 + opts.size() / 2);
  char head[32];
  std::snprintf(head, sizeof(head), "04 41 %02x%02x 4000 0000 ", len & 0xFF, len >> 8);
  Sig(kHandleA, std::string(head) + opts);
  std::vector<zml::test::SentPacket> sent = controller_->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& b = sent[0].bytes;
  ASSERT_GT(b.size(), size_t{kAclDataLen} + 4);
  EXPECT_EQ(b[2] | b[3] << 8, kAclDataLen) << "the first segment's header tells its own length";
  EXPECT_EQ(b[4] | b[5] << 8, b.size() - 8) << "the basic header tells the whole reply";
  EXPECT_EQ(b[8], 0x05) << "configuration response";
  EXPECT_EQ(b[12] | b[13] << 8, 0x0070);
  Btu([] { EXPECT_EQ(l2cu_find_lcb_by_handle(kHandleA)->sent_not_acked, 2); });
  controller_->Event(zml::test::NumCompletedPacketsBytes(kHandleA, 2));
  Sig(kHandleA, "08 42 0000");
  EXPECT_EQ(SentSig(), std::vector<std::string>{H("09 42 0000")});
}

// Incoming connection requests: unknown PSM, outgoing-only registration,
// no free channel block, and a good one answered after the upper layer.
TEST_F(L2capTest, IncomingConnectionRequests) {
  Register();
  LinkUp(kPeerA, kHandleA);
  Sig(kHandleA, "02 40 0400 0100 7000");  // SDP, not registered
  EXPECT_EQ(SentSig(), std::vector<std::string>{H("03 40 0800 0000 7000 0200 0000")});
  Sig(kHandleA, "02 41 0400 0110 7100");
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"connect_ind 0040 1001 41"});
  Btu([] { EXPECT_TRUE(L2CA_ConnectRsp(kPeerA, 0x41, 0x0040, L2CAP_CONN_OK, 0)); });
  EXPECT_EQ(SentSig(), std::vector<std::string>{H("03 41 0800 4000 7100 0000 0000")});
  Btu([] {
    l2c_lcb* l = l2cu_find_lcb_by_handle(kHandleA);
    while (l2cu_allocate_ccb(l, 0)) {
    }
  });
  Sig(kHandleA, "02 42 0400 0110 7200");
  EXPECT_EQ(SentSig(), std::vector<std::string>{H("03 42 0800 0000 7200 0400 0000")});
}

// Registration rules: PSM validity, virtual PSMs, replacement, the table limit.
TEST_F(L2capTest, RegistrationRules) {
  Btu([] {
    const l2c_appl_callbacks& cb = Callbacks();
    EXPECT_EQ(L2CA_Register(0x0002, &cb), 0);
    EXPECT_EQ(L2CA_Register(0x0101, &cb), 0);
    EXPECT_EQ(L2CA_Register(0x0001, &cb), 0x0001);
    EXPECT_EQ(L2CA_Register(0xFEFF, &cb), 0xFEFF);
    l2c_appl_callbacks out_only = cb;
    out_only.connect_ind = nullptr;
    EXPECT_EQ(L2CA_Register(0x1005, &out_only), 0x1002);
    EXPECT_EQ(L2CA_Register(0x1005, &out_only), 0x1004);
    EXPECT_EQ(L2CA_Register(0x1005, &cb), 0x1005);
    EXPECT_EQ(L2CA_Register(0x0001, &cb), 0x0001);  // replaced, no new block
    for (uint16_t psm = 0x2001; psm < 0x2001 + 2 * 6; psm += 2) EXPECT_EQ(L2CA_Register(psm, &cb), psm);
    EXPECT_EQ(L2CA_Register(0x3001, &cb), 0);  // twelfth
    l2c_appl_callbacks missing = cb;
    missing.data_ind = nullptr;
    L2CA_Deregister(0x2001);
    EXPECT_EQ(L2CA_Register(0x3001, &missing), 0);
  });
}

TEST_F(L2capTest, AllocatePsmStepsAndWraps) {
  Btu([] {
    EXPECT_EQ(L2CA_AllocatePSM(), 0x1001);
    EXPECT_EQ(L2CA_AllocatePSM(), 0x1003);
    l2cb.dyn_psm = 0x10FF;
    EXPECT_EQ(L2CA_AllocatePSM(), 0x1201);
    l2cb.dyn_psm = 0x5ADF;
    EXPECT_EQ(L2CA_AllocatePSM(), 0x5C01);
    l2cb.dyn_psm = 0xFEFF;
    EXPECT_EQ(L2CA_AllocatePSM(), 0x1001);
    l2cb.dyn_psm = 0x0FFF;
    ASSERT_EQ(L2CA_Register(0x1001, &Callbacks()), 0x1001);
    EXPECT_EQ(L2CA_AllocatePSM(), 0x1003);
  });
}

// Channel blocks are reused oldest-released first; priority lists keep
// priority order and arrival order within a priority.
TEST_F(L2capTest, ChannelBlocksAndPriorityLists) {
  LinkUp(kPeerA, kHandleA);
  Btu([] {
    l2c_lcb* l = l2cu_find_lcb_by_handle(kHandleA);
    l2c_ccb* a = l2cu_allocate_ccb(l, 0);
    l2c_ccb* b = l2cu_allocate_ccb(l, 0);
    EXPECT_EQ(a->local_cid, 0x0040);
    EXPECT_EQ(b->local_cid, 0x0041);
    l2cu_release_ccb(b);
    l2cu_release_ccb(a);
    std::vector<uint16_t> order;
    for (int i = 0; i < MAX_L2CAP_CHANNELS; ++i) order.push_back(l2cu_allocate_ccb(l, 0)->local_cid);
    EXPECT_EQ(order.back(), 0x0040);
    EXPECT_EQ(order[order.size() - 2], 0x0041);
    while (l->ccb_queue.p_first_ccb) l2cu_release_ccb(l->ccb_queue.p_first_ccb);
    const uint8_t pris[] = {2, 0, 2, 1};
    std::vector<uint16_t> cids;
    for (uint8_t p : pris) {
      l2c_ccb* c = l2cu_allocate_ccb(nullptr, 0);
      c->p_lcb = l;
      c->ccb_priority = p;
      l2cu_enqueue_ccb(c);
      cids.push_back(c->local_cid);
    }
    std::vector<uint16_t> listed;
    for (l2c_ccb* c = l->ccb_queue.p_first_ccb; c; c = c->p_next_ccb) listed.push_back(c->local_cid);
    EXPECT_EQ(listed, (std::vector<uint16_t>{cids[1], cids[3], cids[0], cids[2]}));
  });
}

}  // namespace
}  // namespace l2cap_test
