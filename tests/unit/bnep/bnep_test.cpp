// BNEP against the wire format: the setup exchange both ways with its
// answers and timers, the peer's configuration, control messages (well
// formed and malformed) with the bytes that go back, the filter tables and
// their effect on outgoing frames, the four Ethernet headers both ways and
// the extension headers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "tests/unit/bnep/bnep_lower_double.h"

using namespace bnep_test;
using ::testing::ElementsAre;

namespace {

using Strings = std::vector<std::string>;

// Looks for an exact match anywhere in the list, for logs where other entries or their order do
// not matter to the test.
bool Has(const Strings& v, const std::string& s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

// ---- Incoming setup requests and what the peer gets back.

struct SetupCase {
  const char* name;
  const char* request;
  // Given to the security callback; anything but 0 stands for a failed check.
  uint8_t sec_result;
  // What ConnInd passes to BNEP_ConnectResp.
  uint8_t profile_answer;
  // Compared as text with the output of Hex, so it must be lower case with single spaces.
  const char* response;
  bool connected;
};
// GoogleTest finds this by argument type and prints the case name on failure instead of the raw
// bytes of the struct.
void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

class BnepSetupTable : public BnepTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(BnepSetupTable, AnswersTheSetupRequest) {
  const SetupCase& c = GetParam();
  // Both answers must be in place before Receive, since the security check and the profile
  // callback run inside that call.
  lower.sec_result = c.sec_result;
  answer = c.profile_answer;
  PeerOpens();
  Receive(kLcid, c.request);
  EXPECT_THAT(Sent(), ElementsAre(c.response));
  bnep_bcb* p = bnepu_find_bcb_by_cid(kLcid);
  if (c.connected) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->con_state, BNEP_STATE_CONNECTED);
    EXPECT_TRUE(Has(events, "state h=1 result=0 rc=0"));
  } else {
    // A refused setup may leave the block in place or free it; either passes, as long as it is not
    // connected.
    EXPECT_TRUE(p == nullptr || p->con_state != BNEP_STATE_CONNECTED);
  }
}

// The request carries the UUID size, then the destination, then the source. Sizes 2, 4 and 0x10
// name the same two services, the longer forms padding 0x1116 and 0x1115 out with the Bluetooth
// base UUID. Size 3 is refused with response code 3 although six UUID bytes follow. A profile
// refusal maps to its own code: destination 1, source 2, size 3, other reasons 4. A failed
// security check also gives 4.
const SetupCase kSetupCases[] = {
    {"Uuid16Accepted", "01 01 02 11 16 11 15", 0, 0, "01 02 00 00", true},
    {"Uuid32Accepted", "01 01 04 00 00 11 16 00 00 11 15", 0, 0, "01 02 00 00", true},
    {"Uuid128Accepted",
     "01 01 10 00 00 11 16 00 00 10 00 80 00 00 80 5f 9b 34 fb 00 00 11 15 00 00 10 00 80 00 00 80 5f 9b 34 fb", 0, 0,
     "01 02 00 00", true},
    {"BadUuidSize", "01 01 03 11 16 00 11 15 00", 0, 0, "01 02 00 03", false},
    {"ProfileRefusesSource", "01 01 02 11 16 11 15", 0, BNEP_CONN_FAILED_SRC_UUID, "01 02 00 02", false},
    {"ProfileRefusesDestination", "01 01 02 11 16 11 15", 0, BNEP_CONN_FAILED_DST_UUID, "01 02 00 01", false},
    {"ProfileRefusesSize", "01 01 02 11 16 11 15", 0, BNEP_CONN_FAILED_UUID_SIZE, "01 02 00 03", false},
    {"ProfileRefusesOther", "01 01 02 11 16 11 15", 0, BNEP_CONN_FAILED, "01 02 00 04", false},
    {"SecurityFails", "01 01 02 11 16 11 15", 5, 0, "01 02 00 04", false},
};
// The case name becomes part of the test name, so it must be unique and hold only characters
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Bnep, BnepSetupTable, ::testing::ValuesIn(kSetupCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(BnepTest, IncomingSetupNamesTheRolesAndChecksSecurityForTheLocalOne) {
  PeerOpens();
  EXPECT_TRUE(Has(lower.calls, "ConnectRsp 0x40 result 0"));
  EXPECT_TRUE(Has(lower.calls, "ConfigReq 0x40 mtu 1691 flush 65535"));
  Receive(kLcid, "01 01 02 11 16 11 15");
  // The channel field holds 0x1116, the destination UUID of the request, because the peer's
  // destination is the local role.
  EXPECT_TRUE(Has(lower.calls, "SecReq psm 15 orig 0 proto 5 chan 0x1116"));
  EXPECT_TRUE(Has(events, "conn_ind h=1 remote=1115 local=1116 rc=0"));
  // The same roles again on the connected channel: answered at once.
  lower.calls.clear();
  Receive(kLcid, "01 01 02 11 16 11 15");
  // Sent was not called after the first request, so both responses are in the list.
  EXPECT_THAT(Sent(), ElementsAre("01 02 00 00", "01 02 00 00"));
  // An empty log shows that the repeated request did not start a second security check.
  EXPECT_TRUE(lower.calls.empty());
  // New roles: a role change through the profile again.
  Receive(kLcid, "01 01 02 11 15 11 16");
  // The request swaps the two UUIDs, and rc=1 marks the indication as a role change on a live
  // connection instead of a new one.
  EXPECT_TRUE(Has(events, "conn_ind h=1 remote=1116 local=1115 rc=1"));
  EXPECT_TRUE(Has(events, "state h=1 result=0 rc=1"));
}

TEST_F(BnepTest, PeerConfigurationBelowTheMtuIsRefused) {
  bnep_l2c_connect_ind(kPeer, kLcid, BT_PSM_BNEP, 7);
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = 1024;
  bnep_l2c_config_ind(kLcid, &cfg);
  // 1024 is less than the required 1691, so the answer is result 1 and names 1691 as the value
  // wanted.
  EXPECT_TRUE(Has(lower.calls, "ConfigRsp 0x40 result 1 mtu 1691"));
  cfg.mtu = 2000;
  bnep_l2c_config_ind(kLcid, &cfg);
  // The double prints mtu 0 when the field is absent, so acceptance carries no MTU of its own.
  EXPECT_TRUE(Has(lower.calls, "ConfigRsp 0x40 result 0 mtu 0"));
  // The peer offered 2000, but the stored value is capped at 1691.
  EXPECT_EQ(bnepu_find_bcb_by_cid(kLcid)->rem_mtu_size, 1691);
}

TEST_F(BnepTest, SecondChannelFromTheSamePeerIsRefused) {
  PeerOpens();
  // Same peer address with a new channel id: the existing connection is what makes BNEP turn this
  // one down.
  bnep_l2c_connect_ind(kPeer, 0x50, BT_PSM_BNEP, 8);
  EXPECT_TRUE(Has(lower.calls, "ConnectRsp 0x50 result 2"));
}

// ---- Outgoing connections.

TEST_F(BnepTest, OutgoingSetupIsSentAfterConfigurationAndSecurity) {
  const bt_uuid_rec src{2, {0x1115}}, dst{2, {0x1116}};
  uint16_t h = 0;
  ASSERT_EQ(BNEP_Connect(kPeer, &src, &dst, &h), BNEP_SUCCESS);
  // Handles start at 1, so handle 1 belongs to bnep_cb.bcb[0], which the timer tests use directly.
  EXPECT_EQ(h, 1);
  // 0x41 is the first id the L2CA_ConnectReq double hands out after a reset.
  bnep_l2c_connect_cfm(0x41, L2CAP_CONN_OK);
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = 1691;
  bnep_l2c_config_ind(0x41, &cfg);
  l2c_cfg_info ok{};
  bnep_l2c_config_cfm(0x41, &ok);
  // For an outgoing connection the local role is the source, so the check names 0x1115, where the
  // incoming test saw 0x1116.
  EXPECT_TRUE(Has(lower.calls, "SecReq psm 15 orig 1 proto 5 chan 0x1115"));
  // The destination goes on the wire first, the reverse of the argument order of BNEP_Connect.
  EXPECT_THAT(Sent(), ElementsAre("01 01 02 11 16 11 15"));
  // Only one of each per connection: a second connect to the peer now is refused.
  EXPECT_EQ(BNEP_Connect(kPeer, &src, &dst, &h), BNEP_WRONG_STATE);
  Receive(0x41, "01 02 00 00");
  EXPECT_THAT(events, ElementsAre("state h=1 result=0 rc=0"));
}

struct RspCase {
  const char* rsp;
  // The result the profile should see in its state callback, which is not the same numbering as
  // the code in rsp.
  uint8_t result;
};
void PrintTo(const RspCase& c, std::ostream* os) { *os << c.rsp; }
class BnepSetupResponseTable : public BnepTest, public ::testing::WithParamInterface<RspCase> {};

// Brings an outgoing connection up to the point where its setup request is out, then feeds the
// refusal. The profile hears of it exactly once, the channel is closed from this side and the
// control block is gone.
TEST_P(BnepSetupResponseTable, RefusalEndsTheConnectionWithItsResult) {
  const bt_uuid_rec src{2, {0x1115}}, dst{2, {0x1116}};
  uint16_t h = 0;
  ASSERT_EQ(BNEP_Connect(kPeer, &src, &dst, &h), BNEP_SUCCESS);
  bnep_l2c_connect_cfm(0x41, L2CAP_CONN_OK);
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = 1691;
  bnep_l2c_config_ind(0x41, &cfg);
  l2c_cfg_info ok{};
  bnep_l2c_config_cfm(0x41, &ok);
  Receive(0x41, GetParam().rsp);
  EXPECT_THAT(events, ElementsAre("state h=1 result=" + std::to_string(GetParam().result) + " rc=0"));
  EXPECT_TRUE(Has(lower.calls, "DisconnectReq 0x41"));
  EXPECT_EQ(bnepu_find_bcb_by_cid(0x41), nullptr);
}
INSTANTIATE_TEST_SUITE_P(Bnep, BnepSetupResponseTable,
                         ::testing::Values(RspCase{"01 02 00 01", BNEP_CONN_FAILED_DST_UUID},
                                           RspCase{"01 02 00 02", BNEP_CONN_FAILED_SRC_UUID},
                                           RspCase{"01 02 00 03", BNEP_CONN_FAILED_UUID_SIZE},
                                           RspCase{"01 02 00 04", BNEP_CONN_FAILED}));

TEST_F(BnepTest, SetupRequestIsSentFourTimesThenTheConnectionFails) {
  const bt_uuid_rec src{2, {0x1115}}, dst{2, {0x1116}};
  uint16_t h = 0;
  ASSERT_EQ(BNEP_Connect(kPeer, &src, &dst, &h), BNEP_SUCCESS);
  bnep_l2c_connect_cfm(0x41, L2CAP_CONN_OK);
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = 1691;
  bnep_l2c_config_ind(0x41, &cfg);
  l2c_cfg_info ok{};
  bnep_l2c_config_cfm(0x41, &ok);
  // A fresh fixture puts the only connection in the first block. The pointer stays usable after
  // the connection ends because the block is part of bnep_cb.
  timer_list_ent* t = &bnep_cb.bcb[0].conn_timer;
  for (int i = 0; i < 3; ++i) {
    // Every repeat starts the timer again with the same 20 seconds; Fire removes the entry, so a
    // missing restart would show here as 0.
    EXPECT_EQ(lower.timers[t], 20u);
    Fire(t);
  }
  // One original request and three repeats.
  EXPECT_EQ(Sent().size(), 4u);
  // The profile is told nothing while repeats are still going out.
  EXPECT_TRUE(events.empty());
  // The fourth timeout sends nothing more; it reports result 5 and frees the block.
  Fire(t);
  EXPECT_THAT(events, ElementsAre("state h=1 result=5 rc=0"));
  EXPECT_EQ(bnepu_find_bcb_by_cid(0x41), nullptr);
}

// ---- Control messages on a connected channel: answers, golden bytes.

struct CtrlCase {
  const char* name;
  const char* frame;
  // All packets expected back, in order; an empty list means BNEP must stay silent.
  Strings sent;
};
void PrintTo(const CtrlCase& c, std::ostream* os) { *os << c.name; }
class BnepControlTable : public BnepTest, public ::testing::WithParamInterface<CtrlCase> {};

TEST_P(BnepControlTable, AnswersWithTheseBytes) {
  PeerConnected();
  Receive(kLcid, GetParam().frame);
  EXPECT_EQ(Sent(), GetParam().sent);
  // Even a malformed control message must leave the connection standing.
  EXPECT_NE(bnepu_find_bcb_by_cid(kLcid), nullptr);
}

// Filter lists start with a length in bytes. A protocol range takes 4, so length 8 is two ranges
// and 6 is refused with code 2; a multicast range takes 12. Lengths 0x18 and 0x48 each make six
// ranges and get code 3. If the stated length runs past the frame, the reply is 01 00 plus the
// message type instead of a filter response. In the last case 81 is a control frame with
// extensions: header 80 01 holds type 09 and says another follows, and 00 03 holds the final
// message, 05 00 00.
const CtrlCase kCtrlCases[] = {
    {"ProtocolFilterSet", "01 03 00 08 08 00 08 06 86 dd 86 dd", {"01 04 00 00"}},
    {"ProtocolFilterRemove", "01 03 00 00", {"01 04 00 00"}},
    {"ProtocolFilterLengthNotFour", "01 03 00 06 08 00 08 06 00 00", {"01 04 00 02"}},
    {"ProtocolFilterTooMany", "01 03 00 18 0000 0001 0002 0003 0004 0005 0006 0007 0008 0009 000a 000b", {"01 04 00 03"}},
    {"ProtocolFilterStartAboveEnd", "01 03 00 04 08 06 08 00", {"01 04 00 02"}},
    {"MulticastFilterSet", "01 05 00 0c 01 00 5e 00 00 00 01 00 5e 7f ff ff", {"01 06 00 00"}},
    {"MulticastFilterLengthNotTwelve", "01 05 00 06 01 00 5e 00 00 00", {"01 06 00 02"}},
    {"MulticastFilterTooMany",
     "01 05 00 48 " "000000000000000000000000" "000000000000000000000000" "000000000000000000000000"
     "000000000000000000000000" "000000000000000000000000" "000000000000000000000000",
     {"01 06 00 03"}},
    {"MulticastFilterStartAboveEnd", "01 05 00 0c 01 00 5e 7f ff ff 01 00 5e 00 00 00", {"01 06 00 02"}},
    // Malformed: each gets command not understood with its type.
    {"FilterListBeyondFrame", "01 03 00 08 08 00 08 06", {"01 00 03"}},
    {"MulticastListBeyondFrame", "01 05 00 0c 01 00 5e", {"01 00 05"}},
    {"SetupUuidsBeyondFrame", "01 01 10 11 16 11 15", {"01 00 01"}},
    {"SetupResponseShort", "01 02 00", {"01 00 02"}},
    {"FilterResponseShort", "01 04 00", {"01 00 04"}},
    {"UnknownControlType", "01 09 00 00", {"01 00 09"}},
    {"CommandNotUnderstoodIsNotAnswered", "01 00 09", {}},
    // A control frame's extension headers are processed in order.
    {"ControlExtensionsInOrder", "81 03 00 00 80 01 09 00 03 05 00 00", {"01 04 00 00", "01 00 09", "01 06 00 00"}},
};
INSTANTIATE_TEST_SUITE_P(Bnep, BnepControlTable, ::testing::ValuesIn(kCtrlCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(BnepTest, PeerFiltersAreReportedAndStored) {
  const uint16_t h = PeerConnected();
  Receive(kLcid, "01 03 00 04 08 00 08 06");
  Receive(kLcid, "01 05 00 0c 00 00 00 00 00 00 00 00 00 00 00 00");
  // ind=1 marks filters set by the peer; the raw range bytes are passed on to the profile.
  EXPECT_THAT(events, ElementsAre("pfilt h=1 ind=1 result=0 len=4: 08 00 08 06",
                                  "mfilt h=1 ind=1 result=0 len=12: 00 00 00 00 00 00 00 00 00 00 00 00"));
  bnep_status st{};
  ASSERT_EQ(BNEP_GetStatus(h, &st), BNEP_SUCCESS);
  EXPECT_EQ(st.rcvd_num_filters, 1);
  // The all-zero range is stored as the special count 0xFFFF, not as one range.
  EXPECT_EQ(st.rcvd_mcast_filters, 0xFFFF);
}

// ---- The peer's filters applied to outgoing frames.

TEST_F(BnepTest, PeerProtocolFilterDecidesWhatIsSent) {
  const uint16_t h = PeerConnected();
  Receive(kLcid, "01 03 00 04 08 00 08 06");
  // Drops the filter response so that the final check sees only data frames.
  Sent();
  const uint8_t payload[] = {0xAA, 0xBB};
  // 0x86DD lies outside the range 0x0800 to 0x0806 the peer asked for, so nothing goes out and the
  // caller is told so.
  EXPECT_EQ(BNEP_Write(h, kPeer, payload, 2, 0x86DD, nullptr, FALSE), BNEP_IGNORE_CMD);
  // Equal to the end of the range, which shows that the upper bound is included.
  EXPECT_EQ(BNEP_Write(h, kPeer, payload, 2, 0x0806, nullptr, FALSE), BNEP_SUCCESS);
  // 802.1Q: the inner type decides.
  const uint8_t vlan_ip[] = {0x00, 0x05, 0x08, 0x00, 0xCC};
  // Two bytes of tag, then the inner type 0x86DD, which fails the filter although the outer type
  // is 0x8100 in both writes.
  const uint8_t vlan_v6[] = {0x00, 0x05, 0x86, 0xDD, 0xCC};
  EXPECT_EQ(BNEP_Write(h, kPeer, vlan_ip, 5, 0x8100, nullptr, FALSE), BNEP_SUCCESS);
  EXPECT_EQ(BNEP_Write(h, kPeer, vlan_v6, 5, 0x8100, nullptr, FALSE), BNEP_IGNORE_CMD);
  // A filtered frame with extension headers keeps only them, protocol 0.
  const uint8_t with_ext[] = {0x00, 0x01, 0x00, 0xAA};
  // The first three bytes are one extension header (type 00, length 1, one data byte) and AA is
  // the payload. The frame sent is 82 00 00 00 01 00: the protocol is zeroed, the header kept and
  // AA left out.
  EXPECT_EQ(BNEP_Write(h, kPeer, with_ext, 4, 0x86DD, nullptr, TRUE), BNEP_SUCCESS);
  EXPECT_THAT(Sent(), ElementsAre("02 08 06 aa bb", "02 81 00 00 05 08 00 cc", "82 00 00 00 01 00"));
}

TEST_F(BnepTest, AllZeroMulticastRangeBlocksEveryMulticastButNoUnicast) {
  const uint16_t h = PeerConnected();
  Receive(kLcid, "01 05 00 0c 00 00 00 00 00 00 00 00 00 00 00 00");
  Sent();
  // The lowest bit of the first byte marks a group address: 01 has it set, while the 00 that opens
  // the next address does not.
  const BD_ADDR mcast = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  const BD_ADDR other = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const uint8_t payload[] = {0x45};
  EXPECT_EQ(BNEP_Write(h, mcast, payload, 1, 0x0800, nullptr, FALSE), BNEP_IGNORE_CMD);
  EXPECT_EQ(BNEP_Write(h, other, payload, 1, 0x0800, nullptr, FALSE), BNEP_SUCCESS);
  EXPECT_EQ(Sent().size(), 1u);
}

// ---- Headers: compression chosen from the addresses; parsing each type.

struct HdrCase {
  const char* name;
  bool dst_is_peer;
  bool src_is_mine;  // false: another source
  // Takes precedence over src_is_mine: the write then passes no source address at all.
  bool null_src;
  const char* sent;
};
void PrintTo(const HdrCase& c, std::ostream* os) { *os << c.name; }
class BnepHeaderTable : public BnepTest, public ::testing::WithParamInterface<HdrCase> {};

// An address is left out when the receiver can infer it from the channel: the destination if it is
// the peer, the source if it is ours or null. That gives type 02 with neither address, 04 with
// only the destination, 03 with only the source and 00 with both.
TEST_P(BnepHeaderTable, HeaderTypeFollowsTheAddresses) {
  const HdrCase& c = GetParam();
  const uint16_t h = PeerConnected();
  const BD_ADDR other = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const uint8_t payload[] = {0x45, 0x00};
  const uint8_t* src = c.null_src ? nullptr : c.src_is_mine ? kMine : other;
  EXPECT_EQ(BNEP_Write(h, c.dst_is_peer ? kPeer : other, payload, 2, 0x0800, src, FALSE), BNEP_SUCCESS);
  EXPECT_THAT(Sent(), ElementsAre(c.sent));
}
INSTANTIATE_TEST_SUITE_P(
    Bnep, BnepHeaderTable,
    ::testing::Values(HdrCase{"Compressed", true, true, false, "02 08 00 45 00"},
                      HdrCase{"CompressedNullSource", true, false, true, "02 08 00 45 00"},
                      HdrCase{"DestinationOnly", false, true, false, "04 02 11 22 33 44 55 08 00 45 00"},
                      HdrCase{"SourceOnly", true, false, false, "03 02 11 22 33 44 55 08 00 45 00"},
                      HdrCase{"General", false, false, false,
                              "00 02 11 22 33 44 55 02 11 22 33 44 55 08 00 45 00"}),
    [](const auto& i) { return std::string(i.param.name); });

struct RxCase {
  const char* name;
  const char* frame;
  // Callbacks in the order they must arrive, with extension messages ahead of the data they came
  // with.
  Strings events;
  Strings sent;
};
void PrintTo(const RxCase& c, std::ostream* os) { *os << c.name; }
class BnepReceiveTable : public BnepTest, public ::testing::WithParamInterface<RxCase> {};

// Addresses missing from the frame must be filled in from the channel: kPeer as source and kMine
// as destination.
TEST_P(BnepReceiveTable, DeliversThePayloadWithItsAddresses) {
  PeerConnected();
  Receive(kLcid, GetParam().frame);
  EXPECT_EQ(events, GetParam().events);
  EXPECT_EQ(Sent(), GetParam().sent);
}

// Bit 0x80 of the type byte announces extension headers after the protocol field, each with a
// type, a length and its data. In 82 0800 00 03 03 00 00 45, header 00 03 carries the filter
// message 03 00 00, which is answered, and only 45 is delivered. A data extension such as 01 01 77
// stays in front of the payload with ext=1. A bad message inside a header costs only that header,
// but a header length of 0x10 with two bytes left drops the frame with no callback and no reply.
const RxCase kRxCases[] = {
    {"General", "00 00aa01010042 021122334455 0800 45 00",
     {"data h=1 src=021122334455 dst=00aa01010042 proto=0800 ext=0: 45 00"}, {}},
    {"Compressed", "02 0806 01 02", {"data h=1 src=001bdc0a0b0c dst=00aa01010042 proto=0806 ext=0: 01 02"}, {}},
    {"SourceOnly", "03 021122334455 0800 45",
     {"data h=1 src=021122334455 dst=00aa01010042 proto=0800 ext=0: 45"}, {}},
    {"DestinationOnly", "04 ffffffffffff 0800 45",
     {"data h=1 src=001bdc0a0b0c dst=ffffffffffff proto=0800 ext=0: 45"}, {}},
    // A control extension is processed and removed; a data extension stays.
    {"ControlExtensionRemoved", "82 0800 00 03 03 00 00 45",
     {"pfilt h=1 ind=1 result=0 len=0: ", "data h=1 src=001bdc0a0b0c dst=00aa01010042 proto=0800 ext=0: 45"}, {"01 04 00 00"}},
    {"DataExtensionKept", "82 0800 01 01 77 45",
     {"data h=1 src=001bdc0a0b0c dst=00aa01010042 proto=0800 ext=1: 01 01 77 45"}, {}},
    {"UnknownControlInExtension", "82 0800 00 01 09 45",
     {"data h=1 src=001bdc0a0b0c dst=00aa01010042 proto=0800 ext=0: 45"}, {"01 00 09"}},
    {"MalformedControlInExtensionEndsOnlyThatHeader", "82 0800 80 02 03 00 00 03 03 00 00 45",
     {"pfilt h=1 ind=1 result=0 len=0: ", "data h=1 src=001bdc0a0b0c dst=00aa01010042 proto=0800 ext=0: 45"}, {"01 00 03", "01 04 00 00"}},
    // Lengths beyond the frame: dropped whole.
    {"ExtensionBeyondFrame", "82 0800 00 10 03 00", {}, {}},
    {"ExtensionHeaderCut", "82 0800 00", {}, {}},
    {"GeneralHeaderCut", "00 00aa01010042 0211223344", {}, {}},
    {"SourceOnlyHeaderCut", "03 0211223344 08", {}, {}},
    {"UnknownFrameType", "05 0800 45", {}, {}},
    {"TypeOnly", "01", {}, {}},
};
INSTANTIATE_TEST_SUITE_P(Bnep, BnepReceiveTable, ::testing::ValuesIn(kRxCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(BnepTest, EthernetBeforeSetupIsDroppedButUnknownControlExtensionsAnswered) {
  // The channel is configured but no setup request has arrived, so there is no connection to
  // deliver data on.
  PeerOpens();
  Receive(kLcid, "82 0800 00 01 09 45");
  EXPECT_TRUE(events.empty());
  EXPECT_THAT(Sent(), ElementsAre("01 00 09"));
}

TEST_F(BnepTest, ExtensionsAfterTheSetupRequestWaitForTheProfileAnswer) {
  PeerOpens();
  // After the seven setup bytes comes extension header 00 03 holding the filter message 03 00 00.
  // ConnInd answers inside its callback, so both replies are out when Receive returns.
  Receive(kLcid, "81 01 02 11 16 11 15 00 03 03 00 00");
  // The filter set ran only once the connection was complete, so it was taken.
  EXPECT_THAT(Sent(), ElementsAre("01 02 00 00", "01 04 00 00"));
}

// ---- Own filters and their responses.

TEST_F(BnepTest, OwnFiltersAreSentResentAndConfirmed) {
  const uint16_t h = PeerConnected();
  const uint16_t s[] = {0x0800}, e[] = {0x0806};
  // The arrays hold a single range, so a count of 6 has to be refused before they are read.
  EXPECT_EQ(BNEP_SetProtocolFilters(h, 6, s, e), BNEP_TOO_MANY_FILTERS);
  EXPECT_EQ(BNEP_SetProtocolFilters(h, 1, nullptr, e), BNEP_SET_FILTER_FAIL);
  EXPECT_EQ(BNEP_SetProtocolFilters(9, 1, s, e), BNEP_WRONG_HANDLE);
  ASSERT_EQ(BNEP_SetProtocolFilters(h, 1, s, e), BNEP_SUCCESS);
  EXPECT_THAT(Sent(), ElementsAre("01 03 00 04 08 00 08 06"));
  // The timer repeats the request byte for byte while no answer has come.
  Fire(&bnep_cb.bcb[0].conn_timer);
  EXPECT_THAT(Sent(), ElementsAre("01 03 00 04 08 00 08 06"));
  Receive(kLcid, "01 04 00 00");
  // ind=0 marks the answer to our own request, as opposed to filters set by the peer.
  EXPECT_THAT(events, ElementsAre("pfilt h=1 ind=0 result=0 len=0: "));
  // A response nobody waits for is ignored.
  Receive(kLcid, "01 04 00 00");
  EXPECT_EQ(events.size(), 1u);
  const BD_ADDR ms[] = {{0x01, 0, 0x5E, 0, 0, 0}}, me[] = {{0x01, 0, 0x5E, 0x7F, 0xFF, 0xFF}};
  ASSERT_EQ(BNEP_SetMulticastFilters(h, 1, ms, me), BNEP_SUCCESS);
  EXPECT_THAT(Sent(), ElementsAre("01 05 00 0c 01 00 5e 00 00 00 01 00 5e 7f ff ff"));
  Receive(kLcid, "01 06 00 03");
  // Response code 3 reaches the profile as result 12. Only the last event is compared, since the
  // protocol filter event is still in the list.
  EXPECT_EQ(events.back(), "mfilt h=1 ind=0 result=12 len=0: ");
}

TEST_F(BnepTest, UnansweredFilterSetEndsTheConnection) {
  const uint16_t h = PeerConnected();
  const uint16_t s[] = {0x0800}, e[] = {0x0806};
  ASSERT_EQ(BNEP_SetProtocolFilters(h, 1, s, e), BNEP_SUCCESS);
  // Three timeouts repeat the request and the fourth gives up, so four packets leave in total, the
  // same pattern as for the setup request.
  for (int i = 0; i < 4; ++i) Fire(&bnep_cb.bcb[0].conn_timer);
  EXPECT_EQ(Sent().size(), 4u);
  // A live connection ends with result 12 here, where an unanswered setup request ends with 5.
  EXPECT_THAT(events, ElementsAre("state h=1 result=12 rc=0"));
}

// ---- Writes and the queue.

TEST_F(BnepTest, WritesAreCheckedAndQueuedWhileCongested) {
  const uint16_t h = PeerConnected();
  static uint8_t big[1700];
  // One byte more than 1691 fails on the payload alone, before any header is counted.
  EXPECT_EQ(BNEP_Write(h, kPeer, big, 1692, 0x0800, nullptr, FALSE), BNEP_MTU_EXCEDED);
  // The header counts against the channel's MTU too.
  const BD_ADDR other = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  // Neither address is the channel's own, so the general header of 1 + 6 + 6 + 2 = 15 bytes
  // applies and 1691 + 15 is too long.
  EXPECT_EQ(BNEP_Write(h, other, big, 1691, 0x0800, other, FALSE), BNEP_MTU_EXCEDED);
  // 1676 + 15 is exactly 1691, the largest payload with a general header.
  EXPECT_EQ(BNEP_Write(h, other, big, 1676, 0x0800, other, FALSE), BNEP_SUCCESS);
  // The compressed header takes 3 bytes: 1689 + 3 = 1692 is one too many, and 1688 + 3 = 1691 just
  // fits.
  EXPECT_EQ(BNEP_Write(h, kPeer, big, 1689, 0x0800, nullptr, FALSE), BNEP_MTU_EXCEDED);
  EXPECT_EQ(BNEP_Write(h, kPeer, big, 1688, 0x0800, nullptr, FALSE), BNEP_SUCCESS);
  // The longest frame that fits goes out whole.
  const Strings longest = Sent();
  ASSERT_EQ(longest.size(), 2u);
  // The text has two digits and a space per byte with no space at the end, so 1691 bytes give 5072
  // characters.
  EXPECT_EQ(longest[1].size(), (3u + 1688u) * 3 - 1);
  EXPECT_EQ(BNEP_Write(8, kPeer, big, 10, 0x0800, nullptr, FALSE), BNEP_WRONG_HANDLE);
  // Handle 2 is in range but its block has no connection, hence a different error from handle 8.
  EXPECT_EQ(BNEP_Write(2, kPeer, big, 10, 0x0800, nullptr, FALSE), BNEP_WRONG_STATE);
  Sent();
  bnep_l2c_congestion_ind(kLcid, TRUE);
  // Twenty frames are accepted and held while the channel is congested; the next one is refused.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(BNEP_Write(h, kPeer, big, 1, 0x0800, nullptr, FALSE), BNEP_SUCCESS);
  EXPECT_EQ(BNEP_Write(h, kPeer, big, 1, 0x0800, nullptr, FALSE), BNEP_Q_SIZE_EXCEEDED);
  EXPECT_TRUE(Sent().empty());
  bnep_l2c_congestion_ind(kLcid, FALSE);
  // The end of congestion sends the whole queue within that one call.
  EXPECT_EQ(Sent().size(), 20u);
  // The profile hears one stop (18) and one restart (17), however many frames were queued or
  // refused between them.
  EXPECT_THAT(events, ElementsAre("flow h=1 18", "flow h=1 17"));
}

TEST_F(BnepTest, PeerDisconnectReportsAndFreesTheBlock) {
  PeerConnected();
  // TRUE asks for an acknowledgement, which is why a DisconnectRsp must be in the log.
  bnep_l2c_disconnect_ind(kLcid, TRUE);
  EXPECT_THAT(events, ElementsAre("state h=1 result=1 rc=0"));
  EXPECT_TRUE(Has(lower.calls, "DisconnectRsp 0x40"));
  EXPECT_EQ(bnepu_find_bcb_by_cid(kLcid), nullptr);
}

}  // namespace
