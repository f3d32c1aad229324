// The trace gates: which decoder runs for which trace mode, mask bit and
// protocol-trace level, and that the HCI gates feed the capture file before
// and regardless of that decision.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "decoders/btsnoopdisp.h"
#include "decoders/btsnoopdisp_int.h"
#include "decoders/ksv_disp.h"
#include "main/trace.h"
#include "tests/support/pool_check.h"
#include "tests/unit/decoders/capture_reader.h"
#include "tests/unit/decoders/decoder_spy.h"
#include "tests/unit/decoders/test_frames.h"

namespace {

using decoders_test::Frame;

// An HCI Reset command: opcode 0x0C03 (LSB first), parameter length 0.
const std::vector<uint8_t> kResetCmd = {0x03, 0x0C, 0x00};
// Command Complete for Reset: code 0x0E, length 4, 1 packet, opcode 0x0C03, status 0.
const std::vector<uint8_t> kResetComplete = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
// ACL: handle 0x0001 with start flags 0x2000, length 4, L2CAP length 0, CID 0x0001.
const std::vector<uint8_t> kAclSignal = {0x01, 0x20, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00};
// SCO: handle 0x0006, length 3, three samples.
const std::vector<uint8_t> kScoFrame = {0x06, 0x00, 0x03, 0x11, 0x22, 0x33};

// Ties a gate to the decoder it should run and the mask bit that opens it. The call member hides
// the gates' differing signatures, so one loop can drive them all with just a frame.
struct GateCase {
  const char* gate;
  const char* decoder;
  uint32_t bit;
  std::function<void(BT_HDR*)> call;
};

// These two live at namespace scope so that the table's lambdas can use them without capturing
// anything.
uint8_t g_peer[BD_ADDR_LEN] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
uint8_t g_list[] = {0x35, 0x03, 0x09, 0x00, 0x01};  // a small attribute list

// The mapping is not one bit per gate. DispSdpFullList opens with 0x0001, the bit of commands and
// events, not with the 0x0010 of DispSdp, and DispAvct and DispAvdtMsg share 0x0400. DispHidFrame
// is absent because no mask bit controls it, so tests that need it add it by hand.
const std::vector<GateCase>& GateTable() {
  static const std::vector<GateCase> table = {
      {"DispHciCmd", "RPC_DispHciCmd", 0x0001, [](BT_HDR* p) { DispHciCmd(p); }},
      {"DispHciEvt", "RPC_DispHciEvt", 0x0001, [](BT_HDR* p) { DispHciEvt(p); }},
      {"DispHciAclData", "RPC_DispHciAclData", 0x0002, [](BT_HDR* p) { DispHciAclData(p, DISP_DIR_RCVD); }},
      {"DispHciScoData", "RPC_DispHciScoData", 0x0002, [](BT_HDR* p) { DispHciScoData(p, DISP_DIR_SENT); }},
      {"DispL2CCmd", "RPC_DispL2CCmd", 0x0004, [](BT_HDR* p) { DispL2CCmd(p, DISP_DIR_SENT); }},
      {"DispRFCOMMFrame", "RPC_DispRFCOMMFrame", 0x0008, [](BT_HDR* p) { DispRFCOMMFrame(p, DISP_DIR_RCVD); }},
      {"DispSdp", "RPC_DispSdp", 0x0010, [](BT_HDR* p) { DispSdp(p, DISP_DIR_RCVD, FALSE); }},
      {"DispSdpFullList", "RPC_DispSdpFullList", 0x0001,
       [](BT_HDR*) { DispSdpFullList(g_list, sizeof g_list, DISP_DIR_RCVD); }},
      {"DispTcsMsg", "RPC_DispTcsMsg", 0x0020, [](BT_HDR* p) { DispTcsMsg(p, DISP_DIR_SENT); }},
      {"DispObxMsg", "RPC_DispObxMsg", 0x0040, [](BT_HDR* p) { DispObxMsg(p, 0x80 | 1); }},
      {"DispAMPFrame", "RPC_DispAMPFrame", 0x0100, [](BT_HDR* p) { DispAMPFrame(p, DISP_DIR_RCVD, g_peer); }},
      {"DispBnep", "RPC_DispBnep", 0x0200, [](BT_HDR* p) { DispBnep(p, DISP_DIR_SENT); }},
      {"DispAvct", "RPC_DispAvct", 0x0400, [](BT_HDR* p) { DispAvct(p, DISP_DIR_RCVD); }},
      {"DispAvdtMsg", "RPC_DispAvdtMsg", 0x0400, [](BT_HDR* p) { DispAvdtMsg(p, DISP_DIR_SENT); }},
  };
  return table;
}

// A frame the gate of this case can take: HCI gates get well-formed HCI
// packets, the others a short payload.
std::vector<uint8_t> PayloadFor(const GateCase& c) {
  // Made a std::string so that == compares text; on the raw pointers it would compare addresses.
  const std::string g = c.gate;
  if (g == "DispHciCmd") return kResetCmd;
  if (g == "DispHciEvt") return kResetComplete;
  // The L2CAP gate gets the same complete ACL packet as the ACL gate, header included.
  if (g == "DispHciAclData" || g == "DispL2CCmd") return kAclSignal;
  if (g == "DispHciScoData") return kScoFrame;
  return {0x01, 0x02, 0x03, 0x04};
}

// Trace mode and mask are process-wide, so the fixture saves them before a test and restores them
// afterwards. It also starts each test with an empty call list and cleans up the capture file if
// one was opened.
class GateTest : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    saved_mode_ = ksv_target_mode.load();
    saved_mask_ = ksv_proto_trace_mask.load();
    // The spy's list outlives a test, so calls left by an earlier one would otherwise show up
    // here.
    decoders_test::ClearDecoderCalls();
  }
  void TearDown() override {
    // The capture is closed first, so that nothing is writing to the file when it is unlinked.
    // This runs for tests that opened none as well.
    DispBtSnoopClose();
    ksv_target_mode = saved_mode_;
    ksv_proto_trace_mask = saved_mask_;
    if (!path_.empty()) unlink(path_.c_str());
    KernelTest::TearDown();
  }
  // Writes the two variables directly, which allows combinations that no protocol-trace level
  // gives, such as a single bit.
  void Set(uint8_t mode, uint32_t mask) {
    ksv_target_mode = mode;
    ksv_proto_trace_mask = mask;
  }
  // The decoders that ran when every gate was handed one frame.
  std::set<std::string> RunEveryGate() {
    // Uses whatever mode and mask are in force and changes neither, so the result shows the effect
    // of the level set before it. Returning a set drops order and repeats: only which decoders ran
    // matters here.
    decoders_test::ClearDecoderCalls();
    for (const GateCase& c : GateTable()) {
      Frame f(PayloadFor(c));
      c.call(f.hdr());
    }
    Frame hid({0xA1, 0x01, 0x00});  // DATA input report
    DispHidFrame(hid.hdr(), DISP_DIR_RCVD, FALSE);
    const auto calls = decoders_test::DecoderCalls();
    return std::set<std::string>(calls.begin(), calls.end());
  }
  std::string OpenCapture() {
    // A writable array, not a pointer to a literal, because mkstemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/zml-gate-capture-XXXXXX";
    int fd = mkstemp(tmpl);
    // Only the unique name is needed, since btsnoop_open_path opens the file by path.
    if (fd >= 0) close(fd);
    // Stored before the open is checked, so TearDown removes the file even if opening it failed.
    path_ = tmpl;
    EXPECT_EQ(1, btsnoop_open_path(path_.c_str()));
    return path_;
  }

  uint8_t saved_mode_ = 0;
  uint32_t saved_mask_ = 0;
  std::string path_;
};

TEST_F(GateTest, EachGateRunsItsDecoderOnlyWhenModeIsTraceAndItsBitIsSet) {
  for (const GateCase& c : GateTable()) {
    SCOPED_TRACE(c.gate);
    Frame f(PayloadFor(c));

    // With no other bit set, a decoder that runs can only have been let through by this one.
    // Comparing the whole list also catches a second decoder or a repeated call.
    Set(KSV_TARGET_MODE_TRACE, c.bit);
    decoders_test::ClearDecoderCalls();
    c.call(f.hdr());
    EXPECT_EQ(std::vector<std::string>{c.decoder}, decoders_test::DecoderCalls()) << "bit alone set";

    // The complement is the opposite test: for bit 0x0004 the mask is 0xFFFFFFFB, and the gate
    // must stay shut although all the others are open.
    Set(KSV_TARGET_MODE_TRACE, ~c.bit);
    decoders_test::ClearDecoderCalls();
    c.call(f.hdr());
    EXPECT_TRUE(decoders_test::DecoderCalls().empty()) << "every bit but its own set";

    // Every mask bit is set here, so only the mode can hold the decoder back.
    for (uint8_t mode : {uint8_t{0}, KSV_TARGET_MODE_DEFAULT, uint8_t{4}, uint8_t{6}}) {
      Set(mode, 0xFFFFFFFF);
      decoders_test::ClearDecoderCalls();
      c.call(f.hdr());
      EXPECT_TRUE(decoders_test::DecoderCalls().empty()) << "mode " << int(mode);
    }
  }
}

// Each gate hands its decoder the very buffer and every argument it was
// given: direction, SDP continuation, OBEX display type, AMP peer address,
// HID channel. Two variants per gate flip every flag, so a gate that passes a
// constant is caught.
TEST_F(GateTest, EachGatePassesItsArgumentsOnUnchanged) {
  using decoders_test::SpyCall;
  uint8_t other_peer[BD_ADDR_LEN] = {0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB};
  uint8_t* peers[2] = {g_peer, other_peer};
  // Both functions take the variant number, 0 or 1, and must derive the same arguments from it:
  // one passes them to the gate, the other builds the record expected from the spy.
  struct ArgCase {
    const char* gate;
    std::function<void(BT_HDR*, int)> call;
    std::function<SpyCall(BT_HDR*, int)> expect;
  };
  auto call_of = [](const char* name, const void* frame, int rcvd) {
    SpyCall c;
    c.name = name;
    c.frame = frame;
    c.rcvd = rcvd;
    return c;
  };
  // Indexed by the variant. Gates with a second flag get dir[1 - v] for it, so the two flags
  // always differ and a gate that swaps them is caught.
  const BOOLEAN dir[2] = {DISP_DIR_SENT, DISP_DIR_RCVD};
  const std::vector<ArgCase> cases = {
      {"DispHciCmd", [](BT_HDR* p, int) { DispHciCmd(p); },
       [&](BT_HDR* p, int) { return call_of("RPC_DispHciCmd", p, -1); }},
      {"DispHciEvt", [](BT_HDR* p, int) { DispHciEvt(p); },
       [&](BT_HDR* p, int) { return call_of("RPC_DispHciEvt", p, -1); }},
      {"DispHciAclData", [&](BT_HDR* p, int v) { DispHciAclData(p, dir[v]); },
       [&](BT_HDR* p, int v) { return call_of("RPC_DispHciAclData", p, dir[v]); }},
      {"DispHciScoData", [&](BT_HDR* p, int v) { DispHciScoData(p, dir[v]); },
       [&](BT_HDR* p, int v) { return call_of("RPC_DispHciScoData", p, dir[v]); }},
      {"DispL2CCmd", [&](BT_HDR* p, int v) { DispL2CCmd(p, dir[v]); },
       [&](BT_HDR* p, int v) { return call_of("RPC_DispL2CCmd", p, dir[v]); }},
      {"DispRFCOMMFrame", [&](BT_HDR* p, int v) { DispRFCOMMFrame(p, dir[v]); },
       [&](BT_HDR* p, int v) { return call_of("RPC_DispRFCOMMFrame", p, dir[v]); }},
      {"DispSdp", [&](BT_HDR* p, int v) { DispSdp(p, dir[v], dir[1 - v]); },
       [&](BT_HDR* p, int v) {
         SpyCall c = call_of("RPC_DispSdp", p, dir[v]);
         c.continued = dir[1 - v];
         return c;
       }},
      {"DispSdpFullList", [&](BT_HDR*, int v) { DispSdpFullList(g_list + v, sizeof g_list - v, dir[v]); },
       [&](BT_HDR*, int v) {
         SpyCall c = call_of("RPC_DispSdpFullList", g_list + v, dir[v]);
         // Variant 1 starts one byte later and is one byte shorter, 5 - 1 = 4, so pointer and
         // length both change between the variants.
         c.len = static_cast<int>(sizeof g_list) - v;
         return c;
       }},
      {"DispTcsMsg", [&](BT_HDR* p, int v) { DispTcsMsg(p, dir[v]); },
       [&](BT_HDR* p, int v) { return call_of("RPC_DispTcsMsg", p, dir[v]); }},
      {"DispObxMsg", [](BT_HDR* p, int v) { DispObxMsg(p, v ? 0x83 : 0x05); },
       [&](BT_HDR* p, int v) {
         // This gate is given no separate direction, so rcvd keeps -1 and the whole type byte must
         // arrive unaltered.
         SpyCall c = call_of("RPC_DispObxMsg", p, -1);
         c.disp_type = v ? 0x83 : 0x05;
         return c;
       }},
      {"DispAMPFrame", [&](BT_HDR* p, int v) { DispAMPFrame(p, dir[v], peers[v]); },
       [&](BT_HDR* p, int v) {
         SpyCall c = call_of("RPC_DispAMPFrame", p, dir[v]);
         c.peer = peers[v];
         return c;
       }},
      {"DispBnep", [&](BT_HDR* p, int v) { DispBnep(p, dir[v]); },
       [&](BT_HDR* p, int v) { return call_of("RPC_DispBnep", p, dir[v]); }},
      {"DispAvct", [&](BT_HDR* p, int v) { DispAvct(p, dir[v]); },
       [&](BT_HDR* p, int v) { return call_of("RPC_DispAvct", p, dir[v]); }},
      {"DispAvdtMsg", [&](BT_HDR* p, int v) { DispAvdtMsg(p, dir[v]); },
       [&](BT_HDR* p, int v) { return call_of("RPC_DispAvdtMsg", p, dir[v]); }},
      {"DispHidFrame", [&](BT_HDR* p, int v) { DispHidFrame(p, dir[v], dir[1 - v]); },
       [&](BT_HDR* p, int v) {
         SpyCall c = call_of("RPC_DispHidFrame", p, dir[v]);
         c.ctrl = dir[1 - v];
         return c;
       }},
  };
  Set(KSV_TARGET_MODE_TRACE, 0xFFFFFFFF);
  for (const ArgCase& c : cases) {
    for (int v = 0; v < 2; ++v) {
      SCOPED_TRACE(::testing::Message() << c.gate << " variant " << v);
      // One payload serves every gate, because only the arguments are compared and nothing decodes
      // the content.
      Frame f(kResetCmd);
      decoders_test::ClearDecoderCalls();
      c.call(f.hdr(), v);
      // The frame is compared by address, so a gate that passes on a copy of the buffer fails even
      // if its bytes are equal.
      EXPECT_EQ(std::vector<SpyCall>{c.expect(f.hdr(), v)}, decoders_test::DecoderCallRecords());
    }
  }
}

// The two halves cross the conditions: trace mode with an empty mask runs the decoder, and default
// mode with a full mask does not.
TEST_F(GateTest, HidFrameIsGatedByTheModeAlone) {
  Frame f({0xA1, 0x01, 0x00});
  Set(KSV_TARGET_MODE_TRACE, 0);
  DispHidFrame(f.hdr(), DISP_DIR_RCVD, TRUE);
  EXPECT_EQ(std::vector<std::string>{"RPC_DispHidFrame"}, decoders_test::DecoderCalls());

  Set(KSV_TARGET_MODE_DEFAULT, 0xFFFFFFFF);
  decoders_test::ClearDecoderCalls();
  DispHidFrame(f.hdr(), DISP_DIR_SENT, FALSE);
  EXPECT_TRUE(decoders_test::DecoderCalls().empty());
}

TEST_F(GateTest, EmptyGatesDoNothingAtAnyLevel) {
  // A capture is open so that the test can also show that these three gates add no record to it.
  const std::string path = OpenCapture();
  Set(KSV_TARGET_MODE_TRACE, 0xFFFFFFFF);
  Frame diag({0x07, 0x01, 0x02, 0x03});
  uint8_t raw[] = {0xC0, 0x00, 0xC0};
  DispLMDiagEvent(diag.hdr());
  DispRawFrame(raw, sizeof raw, DISP_DIR_RCVD);
  DispSlipPacket(raw, sizeof raw, DISP_DIR_RCVD, FALSE);
  EXPECT_TRUE(decoders_test::DecoderCalls().empty());
  EXPECT_TRUE(decoders_test::ReadCapture(path).records.empty());
}

// Levels 1 and 2 decode the families behind bits 0x0001 and 0x0002, which brings in the SDP full
// list through its shared bit. Level 3 decodes everything except ACL and SCO data. HID appears at
// each decoding level, as it follows the mode alone.
TEST_F(GateTest, ProtocolTraceLevelsSelectTheDecodedFamilies) {
  const std::set<std::string> kNone;
  const std::set<std::string> kLevel2 = {"RPC_DispHciCmd", "RPC_DispHciEvt", "RPC_DispHciAclData",
                                         "RPC_DispHciScoData", "RPC_DispSdpFullList", "RPC_DispHidFrame"};
  std::set<std::string> kLevel3;
  // Filled from the table and then reduced, so a gate added there is expected at level 3 without
  // an edit here.
  for (const GateCase& c : GateTable()) kLevel3.insert(c.decoder);
  kLevel3.insert("RPC_DispHidFrame");
  kLevel3.erase("RPC_DispHciAclData");
  kLevel3.erase("RPC_DispHciScoData");

  // A level with the decoders expected after it. Level 255 is a query, so its row repeats the
  // state before it: all of level 3 after a 3, but nothing after a 0. Level 254 behaves like 3.
  struct Step {
    uint8_t level;
    std::set<std::string> decoded;
  };
  // In this order: each step starts from what the one before left.
  const std::vector<Step> steps = {
      {0, kNone},     {1, kLevel2},   {2, kLevel2},  {3, kLevel3},   {255, kLevel3},
      {0, kNone},     {255, kNone},   {2, kLevel2},  {254, kLevel3}, {0, kNone},
      {1, kLevel2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "level " << int(s.level));
    // The call returns the level it was given, and for the query that is 255 itself, not the level
    // in force.
    EXPECT_EQ(s.level, KSV_SetProtocolTrace(s.level));
    EXPECT_EQ(s.decoded, RunEveryGate());
  }
}

// Level 3 sets the mask to 0xFFFFFFFD, all bits but 0x0002. Level 0 then changes only the mode, so
// that mask is still there afterwards. Level 2 replaces it with 0x00000003, and the query leaves
// both variables alone.
TEST_F(GateTest, LevelOffKeepsTheMaskAndQueryChangesNothing) {
  KSV_SetProtocolTrace(3);
  KSV_SetProtocolTrace(0);
  EXPECT_EQ(KSV_TARGET_MODE_DEFAULT, ksv_target_mode.load());
  EXPECT_EQ(0xFFFFFFFDu, ksv_proto_trace_mask.load());
  KSV_SetProtocolTrace(2);
  EXPECT_EQ(255, KSV_SetProtocolTrace(255));
  EXPECT_EQ(KSV_TARGET_MODE_TRACE, ksv_target_mode.load());
  EXPECT_EQ(0x00000003u, ksv_proto_trace_mask.load());
}

// The limit is inclusive: 100 bytes are decoded and 101 are not. An empty frame still reaches the
// decoder. Mode and mask are fully open, so the length alone decides.
TEST_F(GateTest, AvdtpFramesAbove100BytesAreNeverDecoded) {
  Set(KSV_TARGET_MODE_TRACE, 0xFFFFFFFF);
  struct Case {
    size_t len;
    bool decoded;
  };
  for (const Case& c : {Case{0, true}, Case{99, true}, Case{100, true}, Case{101, false}, Case{672, false}}) {
    SCOPED_TRACE(c.len);
    decoders_test::ClearDecoderCalls();
    Frame f(decoders_test::Repeat(0x80, c.len));
    DispAvdtMsg(f.hdr(), DISP_DIR_SENT);
    EXPECT_EQ(c.decoded, !decoders_test::DecoderCalls().empty());
  }
}

TEST_F(GateTest, HciGatesCaptureEveryPacketWhateverTheDecodingLevel) {
  const std::string path = OpenCapture();
  size_t expected = 0;
  // The three levels cover decoding off, HCI decoding with data, and decoding without ACL and SCO,
  // so a capture tied to any of these would come up short.
  for (uint8_t level : {uint8_t{0}, uint8_t{1}, uint8_t{3}}) {
    KSV_SetProtocolTrace(level);
    Frame cmd(kResetCmd), evt(kResetComplete), acl_out(kAclSignal), acl_in(kAclSignal), sco(kScoFrame);
    DispHciCmd(cmd.hdr());
    DispHciEvt(evt.hdr());
    DispL2CCmd(acl_out.hdr(), DISP_DIR_SENT);
    DispHciAclData(acl_out.hdr(), DISP_DIR_SENT);
    DispHciAclData(acl_in.hdr(), DISP_DIR_RCVD);
    DispL2CCmd(acl_in.hdr(), DISP_DIR_RCVD);
    DispHciScoData(sco.hdr(), DISP_DIR_RCVD);
    expected += 5;  // the L2CAP gate writes no record
    // The file is read while the capture is still open, so records must reach it as they are
    // written and not only at close. The count grows 5, 10, 15.
    EXPECT_EQ(expected, decoders_test::ReadCapture(path).records.size()) << "level " << int(level);
  }
  const auto cap = decoders_test::ReadCapture(path);
  ASSERT_EQ(15u, cap.records.size());
  // Each level repeats the same five packets, hence the index modulo 5. The types are the H4 ones:
  // 1 command, 2 ACL, 3 SCO, 4 event. In the flags, bit 0 means received and bit 1 means command
  // or event, so a sent command is 2, a received event 3, a sent ACL packet 0 and a received one
  // 1. Record 7 is thus the sent ACL packet of the second round.
  const std::vector<uint8_t> kTypes = {1, 4, 2, 2, 3};
  const std::vector<uint32_t> kFlags = {2, 3, 0, 1, 1};
  for (size_t i = 0; i < cap.records.size(); ++i) {
    EXPECT_EQ(kTypes[i % 5], cap.records[i].data.at(0)) << i;
    EXPECT_EQ(kFlags[i % 5], cap.records[i].flags) << i;
  }
}

TEST_F(GateTest, CaptureRecordIsWrittenBeforeTheDecoderRuns) {
  const std::string path = OpenCapture();
  // Level 2 decodes all four HCI gates, so the hook fires once for each of them.
  KSV_SetProtocolTrace(2);
  std::vector<size_t> records_seen;
  decoders_test::SetDecoderHook([&](const std::string&) {
    // Reads the file from inside the decoder call. If a gate decoded first, the first count would
    // be 0 instead of 1.
    records_seen.push_back(decoders_test::ReadCapture(path).records.size());
  });
  Frame cmd(kResetCmd), evt(kResetComplete), acl(kAclSignal), sco(kScoFrame);
  DispHciCmd(cmd.hdr());
  DispHciEvt(evt.hdr());
  DispHciAclData(acl.hdr(), DISP_DIR_RCVD);
  DispHciScoData(sco.hdr(), DISP_DIR_SENT);
  // The hook refers to local variables of this test, so it has to be removed before they go out of
  // scope.
  decoders_test::SetDecoderHook(nullptr);
  EXPECT_EQ((std::vector<size_t>{1, 2, 3, 4}), records_seen);
}

TEST_F(GateTest, GatesLeaveTheBufferAsItWas) {
  // With a capture open and all bits set, both the writing and the decoding path handle the buffer
  // before it is compared.
  OpenCapture();
  Set(KSV_TARGET_MODE_TRACE, 0xFFFFFFFF);
  for (const GateCase& c : GateTable()) {
    SCOPED_TRACE(c.gate);
    Frame f(PayloadFor(c), 5, 0x2000);
    const auto before = f.bytes();
    c.call(f.hdr());
    EXPECT_EQ(before, f.bytes());
  }
}

// Mode and mask are fully open and a capture is running, so a null frame has to be stopped by the
// gate itself, leaving neither a decoder call nor a record.
TEST_F(GateTest, NullFramesAreIgnored) {
  OpenCapture();
  Set(KSV_TARGET_MODE_TRACE, 0xFFFFFFFF);
  DispHciCmd(nullptr);
  DispHciEvt(nullptr);
  DispHciAclData(nullptr, DISP_DIR_RCVD);
  DispHciScoData(nullptr, DISP_DIR_RCVD);
  DispL2CCmd(nullptr, DISP_DIR_RCVD);
  // The length is deliberately not 0, so that the null pointer alone must stop the call.
  DispSdpFullList(nullptr, 10, DISP_DIR_RCVD);
  DispHidFrame(nullptr, DISP_DIR_RCVD, FALSE);
  EXPECT_TRUE(decoders_test::DecoderCalls().empty());
  EXPECT_TRUE(decoders_test::ReadCapture(path_).records.empty());
}

}  // namespace
