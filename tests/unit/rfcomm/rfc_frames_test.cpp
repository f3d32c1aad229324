// Frames: the frame check against TS 07.10's CRC-8, the builders' exact
// octets, the parse checks of received frames and of control messages.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/rfcomm/rfc_lower_double.h"

namespace rfc_test {
namespace {

// Gives tests a multiplexer that is already connected, without running the L2CAP or SABM/UA
// exchange first. The frame builders, rfc_parse_data and the receive path can then be driven
// directly, and TakeSent holds only what the test itself caused.
class FrameTest : public RfcTest {
 protected:
  // A connected multiplexer on lcid 0x40 with the given role and flow type.
  rfc_mcb* Mux(bool initiator, uint8_t flow = RFC_FC_TS710) {
    rfc_mcb* m = rfc_alloc_multiplexer_channel(kPeer, initiator);
    m->lcid = 0x40;
    // Received data and congestion indications carry just an lcid, so the channel has to be
    // entered in the lcid lookup as well as in the block itself. Without this, Receive(0x40, ...)
    // would have no multiplexer to reach.
    rfc_save_lcid_mcb(m, 0x40);
    m->state = RFC_MX_STATE_CONNECTED;
    m->peer_ready = 1;
    m->flow = flow;
    return m;
  }
};

TEST_F(FrameTest, TableIsTheBitwiseCrcOfEveryOctet) {
  for (int i = 0; i < 256; ++i) {
    uint8_t reg = uint8_t(i);
    // One table entry is the register after eight shifts starting from the index, and 0xE0 is the
    // polynomial 0x07 with its bits reversed. For index 1 the register runs 0xE0, 0x70, 0x38,
    // 0x1C, 0x0E, 0x07, 0xE3, 0x91, so entry 1 must be 0x91.
    for (int b = 0; b < 8; ++b) reg = (reg & 1) ? uint8_t((reg >> 1) ^ 0xE0) : uint8_t(reg >> 1);
    ASSERT_EQ(rfc_crctable[i], reg) << i;
  }
  // With length 0 the pointer must not be read. The register keeps its preset 0xFF, and the ones'
  // complement of that is 0.
  EXPECT_EQ(rfc_calc_fcs(0, nullptr), 0);
}

struct GoldenRow {
  const char* name;
  bool initiator;
  // A plain function pointer, so the lambdas in the table can't capture anything; what they need
  // comes from the multiplexer argument or from rfc_cb.
  void (*send)(rfc_mcb*);
  Bytes frame;
  friend void PrintTo(const GoldenRow& r, std::ostream* os) { *os << r.name; }
};

class GoldenFrames : public FrameTest, public ::testing::WithParamInterface<GoldenRow> {};

TEST_P(GoldenFrames, BuilderSendsTheExactOctetsAndTheCheckLeaves0xCF) {
  const GoldenRow& row = GetParam();
  rfc_mcb* m = Mux(row.initiator);
  row.send(m);
  auto sent = TakeSent();
  // Stops the test here if nothing was sent, since the lines below index sent[0].
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Hex(sent[0]), Hex(row.frame));
  // The mask clears the P/F bit 0x10, so 0xEF and the credit-carrying 0xFF both count as UIH.
  bool uih = (sent[0][1] & 0xEF) == RFCOMM_UIH;
  // The FCS of a UIH frame covers address and control, that of the other types the length octet
  // too. Three octets are enough because the non-UIH frames in the table have a one-octet length.
  uint16_t covered = uih ? 2 : 3;
  EXPECT_TRUE(rfc_check_fcs(covered, sent[0].data(), sent[0].back()));
  // A second opinion from the bitwise routine, which shares no table with RFCOMM; a wrong table
  // entry used both to build and to check a frame would otherwise go unnoticed.
  EXPECT_EQ(BitwiseFcs(Bytes(sent[0].begin(), sent[0].begin() + covered)), sent[0].back());
}

// The address octet is DLCI << 2, plus 0x02 for C/R, plus 0x01 for EA: DLCI 2 from the initiator
// is 0x08 + 0x02 + 0x01 = 0x0B. A length octet is the count << 1 with EA set, so the ten octets of
// the PN message give 0x15. N1 goes low octet first, 1685 = 0x0695 as 0x95, 0x06. The credit octet
// 0x06 stands after the length and is not counted in it, which is why that length stays 0x01.
INSTANTIATE_TEST_SUITE_P(
    Rfc, GoldenFrames,
    ::testing::Values(
        GoldenRow{"SabmeDlci0FromInitiator", true, [](rfc_mcb* m) { rfc_send_sabme(m, 0); }, {0x03, 0x3F, 0x01, 0x1C}},
        GoldenRow{"UaDlci0FromResponder", false, [](rfc_mcb* m) { rfc_send_ua(m, 0); }, {0x03, 0x73, 0x01, 0xD7}},
        GoldenRow{"DiscDlci0FromInitiator", true, [](rfc_mcb* m) { rfc_send_disc(m, 0); }, {0x03, 0x53, 0x01, 0xFD}},
        GoldenRow{"FconCommandFromInitiator", true, [](rfc_mcb* m) { rfc_send_fcon(m, true); },
                  {0x03, 0xEF, 0x05, 0xA3, 0x01, 0x70}},
        GoldenRow{"NscFromInitiator", true,
                  [](rfc_mcb* m) {
                    // rfc_send_nsc takes the refused type from the last received frame in rfc_cb,
                    // not from an argument, so it has to be set up first. Type 0x40 with C/R 0x02
                    // and EA 0x01 comes back as 0x43 in the answer.
                    rfc_cb.rx_frame.mx_type = 0x40, rfc_cb.rx_frame.mx_cr = 1, rfc_cb.rx_frame.mx_ea = 1;
                    rfc_send_nsc(m);
                  },
                  {0x03, 0xEF, 0x07, 0x11, 0x03, 0x43, 0x70}},
        GoldenRow{"DmFClearFromResponderDlci4", false, [](rfc_mcb* m) { rfc_send_dm(m, 4, false); },
                  {0x13, 0x0F, 0x01, BitwiseFcs({0x13, 0x0F, 0x01})}},
        GoldenRow{"CreditFrameDlci2FromInitiator", true, [](rfc_mcb* m) { rfc_send_credit(m, 2, 6); },
                  {0x0B, 0xFF, 0x01, 0x06, BitwiseFcs({0x0B, 0xFF})}},
        GoldenRow{"PnCommandCreditOffer", true, [](rfc_mcb* m) { rfc_send_pn(m, 2, true, 1685, 0xF0, 7); },
                  {0x03, 0xEF, 0x15, 0x83, 0x11, 0x02, 0xF0, 0x00, 0x00, 0x95, 0x06, 0x00, 0x07, 0x70}},
        GoldenRow{"MscWithBreak", false,
                  [](rfc_mcb* m) {
                    // The three signals and EA give 0x8D, and the final 1 adds the flow control
                    // bit 0x02, making 0x8F. The break value 5 goes into the upper half of the
                    // next octet: 5 << 4 plus 0x03 is 0x53.
                    port_ctrl c{PORT_DTRDSR_ON | PORT_CTSRTS_ON | PORT_DCD_ON, 5, 0, 0, 1};
                    rfc_send_msc(m, 3, true, &c);
                  },
                  {0x01, 0xEF, 0x0B, 0xE3, 0x07, 0x0F, 0x8F, 0x53, BitwiseFcs({0x01, 0xEF})}},
        GoldenRow{"RpnQuery", true, [](rfc_mcb* m) { rfc_send_rpn(m, 2, true, nullptr, 0); },
                  {0x03, 0xEF, 0x07, 0x93, 0x03, 0x0B, 0x70}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ParseRow {
  const char* name;
  bool initiator;
  // In the table 1 is the TS 07.10 scheme and 2 is credit based; whether a credit octet is looked
  // for depends on it.
  uint8_t flow;
  Bytes frame;
  uint8_t event;
  int info_len;  // -1 when bad
  uint8_t credits;
  friend void PrintTo(const ParseRow& r, std::ostream* os) { *os << r.name; }
};

class ParseChecks : public FrameTest, public ::testing::WithParamInterface<ParseRow> {};

TEST_P(ParseChecks, FrameIsAcceptedOrRefusedWithoutReadingPastIt) {
  const ParseRow& row = GetParam();
  rfc_mcb* m = Mux(row.initiator, row.flow);
  // The frame sits at the very end of its buffer's copy so a read past it
  // would show under the address sanitizer as well as in the results.
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  ASSERT_NE(p, nullptr);
  p->len = uint16_t(row.frame.size());
  // Counted from the end of the header, so header, offset and frame together fill the buffer to
  // its last octet.
  p->offset = uint16_t(GKI_get_buf_size(p) - BT_HDR_SIZE - row.frame.size());
  memcpy(bt_hdr_payload(p), row.frame.data(), row.frame.size());
  rfc_rx_frame f{};
  uint8_t ev = rfc_parse_data(m, &f, p);
  EXPECT_EQ(ev, row.event);
  // A refused frame promises nothing about its length or credits, so they are compared for
  // accepted ones alone. After a good parse p->len is the information length, with header, credit
  // octet and FCS taken off.
  if (row.info_len >= 0) {
    EXPECT_EQ(p->len, row.info_len);
    EXPECT_EQ(f.credit, row.credits);
  }
  GKI_freebuf(p);
}

// The filler value has no effect on the FCS of a UIH frame, which leaves the information field
// out.
Bytes Info(size_t n) { return Bytes(n, 0x5A); }
// Address C/R of a peer's commands: 0 from the responder, 1 from the
// initiator; a response carries the inverse.
constexpr bool kFromResp = false, kFromInit = true, kRspFromResp = true;

// The rows sit on the edges of the rules. DLCI 61 passes, while 1 and 62 are refused; 127 octets
// fit a one-octet length and 128 need two. A length of 0x15 claims ten octets where two are
// present. A credit octet is taken only when the multiplexer is credit based, the P/F bit is set
// and the DLCI is not 0; the three NoCredits and CreditField rows each probe one side of that.
// PeerFrame computes a matching FCS, so those rows are refused for the rule they name.
INSTANTIATE_TEST_SUITE_P(
    Rfc, ParseChecks,
    ::testing::Values(
        ParseRow{"TwoOctets", true, 1, {0x03, 0x3F}, RFC_EVENT_BAD_FRAME, -1, 0},
        ParseRow{"AddressEaClear", false, 1, {0x02, 0x3F, 0x01, 0x1C}, RFC_EVENT_BAD_FRAME, -1, 0},
        ParseRow{"SabmeDlci0", false, 1, PeerFrame(0, kFromInit, 0x3F, {}), RFC_EVENT_SABME, 0, 0},
        ParseRow{"SabmeWrongCr", false, 1, PeerFrame(0, kFromResp, 0x3F, {}), RFC_EVENT_BAD_FRAME, -1, 0},
        ParseRow{"SabmeDlci1", false, 1, PeerFrame(1, kFromInit, 0x3F, {}), RFC_EVENT_BAD_FRAME, -1, 0},
        ParseRow{"SabmeDlci62", false, 1, PeerFrame(62, kFromInit, 0x3F, {}), RFC_EVENT_BAD_FRAME, -1, 0},
        ParseRow{"SabmeDlci61", false, 1, PeerFrame(61, kFromInit, 0x3F, {}), RFC_EVENT_SABME, 0, 0},
        ParseRow{"SabmeWithoutP", false, 1, PeerFrame(2, kFromInit, 0x2F, {}), RFC_EVENT_BAD_FRAME, -1, 0},
        ParseRow{"UaFSet", true, 1, PeerFrame(0, kRspFromResp, 0x73, {}), RFC_EVENT_UA, 0, 0},
        ParseRow{"UaFClear", true, 1, PeerFrame(0, kRspFromResp, 0x63, {}), RFC_EVENT_BAD_FRAME, -1, 0},
        ParseRow{"DmFClear", true, 1, PeerFrame(4, kRspFromResp, 0x0F, {}), RFC_EVENT_DM, 0, 0},
        ParseRow{"DiscBadFcs", false, 1, {0x03, 0x53, 0x01, 0x00}, RFC_EVENT_BAD_FRAME, -1, 0},
        ParseRow{"UihResponseCrAccepted", true, 1, PeerFrame(2, kFromInit, 0xEF, Info(3)), RFC_EVENT_UIH, 3, 0},
        ParseRow{"UihBadFcs", true, 1, {0x09, 0xEF, 0x03, 0x41, 0x00}, RFC_EVENT_BAD_FRAME, -1, 0},
        ParseRow{"Uih127OneOctetLength", true, 1, PeerFrame(2, kFromResp, 0xEF, Info(127)), RFC_EVENT_UIH, 127, 0},
        ParseRow{"Uih128TwoOctetLength", true, 1, PeerFrame(2, kFromResp, 0xEF, Info(128)), RFC_EVENT_UIH, 128, 0},
        ParseRow{"LengthClaimsMoreThanFrame", true, 1, {0x09, 0xEF, 0x15, 0x41, 0x42, BitwiseFcs({0x09, 0xEF})},
                 RFC_EVENT_BAD_FRAME, -1, 0},
        ParseRow{"LengthClaimsLessThanFrame", true, 1, {0x09, 0xEF, 0x03, 0x41, 0x42, BitwiseFcs({0x09, 0xEF})},
                 RFC_EVENT_BAD_FRAME, -1, 0},
        ParseRow{"TwoOctetLengthCutOff", true, 1, {0x09, 0xEF, 0x00}, RFC_EVENT_BAD_FRAME, -1, 0},
        ParseRow{"TwoOctetLengthWithoutFcs", true, 1, {0x09, 0xEF, 0x00, 0x01}, RFC_EVENT_BAD_FRAME, -1, 0},
        ParseRow{"CreditsParsedOnCreditMux", true, 2, PeerFrame(2, kFromResp, 0xFF, Info(4), 5), RFC_EVENT_UIH, 4,
                 5},
        ParseRow{"CreditsOnlyFrame", true, 2, PeerFrame(2, kFromResp, 0xFF, {}, 9), RFC_EVENT_UIH, 0, 9},
        ParseRow{"CreditFieldOnTooShortFrame", true, 2, {0x09, 0xFF, 0x01, BitwiseFcs({0x09, 0xFF})},
                 RFC_EVENT_BAD_FRAME, -1, 0},
        ParseRow{"NoCreditsOnTs0710Mux", true, 1, PeerFrame(2, kFromResp, 0xFF, Info(2)), RFC_EVENT_UIH, 2, 0},
        ParseRow{"NoCreditsOnDlci0", true, 2, PeerFrame(0, kFromResp, 0xFF, Info(2)), RFC_EVENT_UIH, 2, 0},
        ParseRow{"UnknownType", true, 1, PeerFrame(2, kFromResp, 0x03, {}), RFC_EVENT_BAD_FRAME, -1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Control messages on a connected multiplexer (this side the initiator, so
// the peer's commands carry C/R 0 in the address and C/R 1 in the type).
struct MxRow {
  const char* name;
  // Put into the UIH frame unchanged, so a row can also spell out a malformed message that MxMsg
  // would not build.
  Bytes msg;
  std::vector<Bytes> answers;  // information fields of the UIH frames sent
  friend void PrintTo(const MxRow& r, std::ostream* os) { *os << r.name; }
};

class MxChecks : public FrameTest, public ::testing::WithParamInterface<MxRow> {};

TEST_P(MxChecks, MessageIsHandledOrAnsweredAsTheRulesSay) {
  const MxRow& row = GetParam();
  Mux(true);
  Receive(0x40, PeerFrame(0, kFromResp, 0xEF, row.msg));
  auto sent = TakeSent();
  // Rows with no answers rely on this count: a bad response or a cut-off message must cause no
  // frame at all.
  ASSERT_EQ(sent.size(), row.answers.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    const Bytes& a = row.answers[i];
    // The leading 0xFF is a marker put there by Whole and is not part of the frame, so it is
    // skipped before the comparison.
    if (!a.empty() && a[0] == 0xFF) {  // a frame written out whole (not a UIH on DLCI 0)
      EXPECT_EQ(Hex(sent[i]), Hex(Bytes(a.begin() + 1, a.end())));
      continue;
    }
    // Cuts off address, control, length and FCS. The EA bit of the third octet tells whether the
    // length takes one octet or two, so the information starts at index 3 or 4.
    Bytes info(sent[i].begin() + (sent[i][2] & 1 ? 3 : 4), sent[i].end() - 1);
    EXPECT_EQ(Hex(info), Hex(a)) << i;
  }
}

// The eight value octets of a PN message, with N1 low octet first: 23 becomes 0x17, 0x00 and 32768
// becomes 0x00, 0x80.
Bytes Pn(uint8_t dlci, uint16_t n1) { return {dlci, 0xF0, 0, 0, uint8_t(n1), uint8_t(n1 >> 8), 0, 7}; }
Bytes Whole(Bytes frame) {
  frame.insert(frame.begin(), 0xFF);
  return frame;
}

// An NSC answer is 0x11, 0x03 and the refused type octet as received, C/R included: command 0x80
// returns as 0x83. Only commands draw one; a bad response is dropped. Answers to TEST and FCOFF
// have the C/R bit cleared, so 0x23 is answered by 0x21 and 0x63 by 0x61.
INSTANTIATE_TEST_SUITE_P(
    Rfc, MxChecks,
    ::testing::Values(
        MxRow{"PnN1Of22DrawsNsc", MxMsg(0x80, true, Pn(2, 22)), {{0x11, 0x03, 0x83}}},
        // N1 23 passes; no port listens on DLCI 2, so the DLC is refused.
        MxRow{"PnN1Of23IsAccepted", MxMsg(0x80, true, Pn(2, 23)), {Whole({0x09, 0x0F, 0x01, BitwiseFcs({0x09, 0x0F, 0x01})})}},
        MxRow{"PnN1Above32767DrawsNsc", MxMsg(0x80, true, Pn(2, 32768)), {{0x11, 0x03, 0x83}}},
        MxRow{"PnDlci1DrawsNsc", MxMsg(0x80, true, Pn(1, 100)), {{0x11, 0x03, 0x83}}},
        MxRow{"PnSevenOctetsDrawsNsc", MxMsg(0x80, true, {2, 0xF0, 0, 0, 100, 0, 0}), {{0x11, 0x03, 0x83}}},
        MxRow{"PnResponseBadDropped", MxMsg(0x80, false, Pn(2, 5)), {}},
        MxRow{"PscCommandDrawsNsc", MxMsg(0x40, true, {}), {{0x11, 0x03, 0x43}}},
        MxRow{"CldCommandDrawsNsc", MxMsg(0xC0, true, {}), {{0x11, 0x03, 0xC3}}},
        MxRow{"PscResponseGetsNothing", MxMsg(0x40, false, {}), {}},
        MxRow{"MscOneOctetDrawsNsc", MxMsg(0xE0, true, {0x0B}), {{0x11, 0x03, 0xE3}}},
        MxRow{"MscDlciOctetLowBitsClearDrawsNsc", MxMsg(0xE0, true, {0x08, 0x8D}), {{0x11, 0x03, 0xE3}}},
        MxRow{"RpnTwoOctetsDrawsNsc", MxMsg(0x90, true, {0x0B, 0x03}), {{0x11, 0x03, 0x93}}},
        MxRow{"RlsOneOctetDrawsNsc", MxMsg(0x50, true, {0x0B}), {{0x11, 0x03, 0x53}}},
        MxRow{"FconWithValueDrawsNsc", MxMsg(0xA0, true, {0x00}), {{0x11, 0x03, 0xA3}}},
        MxRow{"NscResponseIsDropped", MxMsg(0x10, false, {0x43}), {}},
        MxRow{"MxLengthClaimsMoreThanFrame", {0xE3, 0x09, 0x0B}, {}},
        MxRow{"MxTwoOctetLengthCutOff", {0xE3, 0x08}, {}},
        MxRow{"TypeEaClearIgnored", {0xE2, 0x01}, {}},
        MxRow{"TestEmptyDrawsNsc", MxMsg(0x20, true, {}), {{0x11, 0x03, 0x23}}},
        MxRow{"TestIsEchoed", MxMsg(0x20, true, {1, 2, 3}), {{0x21, 0x07, 1, 2, 3}}},
        MxRow{"FcoffIsAnswered", MxMsg(0x60, true, {}), {{0x61, 0x01}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameTest, TwoHundredOctetTestIsEchoedWithTwoOctetLength) {
  Mux(true);
  Bytes pattern(200);
  // Since 7 is odd, the 200 values are all different modulo 256, and a lost, repeated or shifted
  // octet shows up in the comparison.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 7 + 1);
  Receive(0x40, PeerFrame(0, kFromResp, 0xEF, MxMsg(0x20, true, pattern)));
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  Bytes expect_info{0x21, 0x90, 0x01};
  expect_info.insert(expect_info.end(), pattern.begin(), pattern.end());
  // Our UIH on DLCI 0 as initiator: address 0x03, control 0xEF, two-octet length of 203.
  Bytes expect{0x03, 0xEF, uint8_t((203 << 1) & 0xFE), uint8_t(203 >> 7)};
  expect.insert(expect.end(), expect_info.begin(), expect_info.end());
  // The same 0x70 as in the short frames from the initiator on DLCI 0, because the FCS covers just
  // 0x03 and 0xEF.
  expect.push_back(0x70);
  EXPECT_EQ(Hex(sent[0]), Hex(expect));
}

TEST_F(FrameTest, ControlFramesWaitWhileL2capIsCongested) {
  rfc_mcb* m = Mux(true);
  RFCOMM_CongestionStatusInd(0x40, true);
  rfc_send_disc(m, 2);
  rfc_send_credit(m, 2, 1);
  // Both frames must be held back rather than dropped; the end of congestion below has to release
  // them with no further send call.
  EXPECT_TRUE(TakeSent().empty());
  RFCOMM_CongestionStatusInd(0x40, false);
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  // DISC was sent first and the credit frame second, so these two controls also prove that the
  // queue keeps its order.
  EXPECT_EQ(sent[0][1], 0x53);
  EXPECT_EQ(sent[1][1], 0xFF);
}

}  // namespace
}  // namespace rfc_test
