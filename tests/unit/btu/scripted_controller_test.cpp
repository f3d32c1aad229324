// The scripted controller against the real command flow of the stack task:
// expectations met in strict and in any order, answers delivered in order,
// wildcards, ACL data both ways, and each kind of failure reported at the
// test's own file and line.
#include <gtest/gtest-spi.h>

#include <string>
#include <vector>

#include "kernel/gki.h"
#include "stack/btu/btu.h"
#include "stack/btu/hcimsgs.h"
#include "tests/support/hci_packets.h"
#include "tests/support/scripted_controller.h"
#include "tests/unit/btu/btu_fixture.h"
#include "transport/hcisu.h"

namespace btu_test {
namespace {

using zml::test::AclIn;
using zml::test::AclOut;
using zml::test::Cmd;
using zml::test::Evt;
using zml::test::HciPacket;
using zml::test::HciPattern;
using zml::test::ScriptedController;

// Opcodes are written low byte first, as on the wire: 0910 is opcode 0x1009, and the 00 after it
// is the parameter length. Text in parentheses is skipped when the hex is read.
const HciPattern kReadBdAddr = Cmd("0910 (HCI_Read_BD_ADDR) 00 (no parameters)");
// The length byte 0a counts 1 credit byte, 2 opcode bytes, 1 status byte and 6 address bytes. It
// must be changed along with the parameters.
const HciPacket kReadBdAddrDone = Evt(
    "0e 0a  // Command Complete, 10 parameter bytes\n"
    "01     // one more command\n"
    "0910   // HCI_Read_BD_ADDR\n"
    "00     // success\n"
    "665544332211  // BD_ADDR");
const HciPattern kReadBufferSize = Cmd("0510 (HCI_Read_Buffer_Size) 00");
// Multi-byte values are low byte first here too: fd03 is 0x03FD, or 1021 bytes, and 0800 is 8
// packets. The length 0b is 1 + 2 + 1 + 2 + 1 + 2 + 2.
const HciPacket kReadBufferSizeDone = Evt(
    "0e 0b (Command Complete) 01 (credits) 0510 (HCI_Read_Buffer_Size) 00 (success)"
    "fd03 (ACL length) 40 (SCO length) 0800 (ACL packets) 0000 (SCO packets)");

// One recorded test-part failure.
struct Failure {
  std::string file;
  int line;
  std::string message;
};

class ScriptedControllerTest : public BtuTest {
 protected:
  std::vector<std::string> Routed() {
    std::vector<std::string> out;
    // Sleep-permission calls are dropped and the rest keep their order, so a test can compare the
    // whole list exactly.
    for (const std::string& s : Calls())
      if (s != "ksv_hcisu_lp_allow_bt_device_sleep") out.push_back(s);
    return out;
  }
  // Runs fn with the failures it reports recorded instead of failing the test.
  static std::vector<Failure> Failures(const std::function<void()>& fn) {
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      // The reporter lives only in this inner block. Leaving it restores normal reporting, so
      // checks the caller makes on the returned list count against the test again.
      fn();
    }
    std::vector<Failure> out;
    for (int i = 0; i < results.size(); ++i) {
      const ::testing::TestPartResult& r = results.GetTestPartResult(i);
      // A failure without a known file has a null name, which must not reach the std::string
      // constructor.
      out.push_back(Failure{r.file_name() ? r.file_name() : "", r.line_number(), r.message()});
    }
    return out;
  }
  ScriptedController& ctl() { return *controller_; }
};

TEST_F(ScriptedControllerTest, AnswersDriveTheCommandFlowInOrder) {
  EXPECT_CMD_PACKET_OUT(ctl(), kReadBdAddr, &kReadBdAddrDone);
  EXPECT_CMD_PACKET_OUT(ctl(), kReadBufferSize, &kReadBufferSizeDone);
  // Window 1: the second command goes out only after the first answer.
  Stack([] {
    EXPECT_TRUE(btsnd_hcic_read_bd_addr());
    EXPECT_TRUE(btsnd_hcic_read_buffer_size());
  });
  EXPECT_EQ(ctl().Unmet(), 0u);
  // Each handler gets the event from its status byte on: the event code, length, credit and opcode
  // are gone, so 0e0a01091000665544332211 arrives as 00665544332211.
  EXPECT_EQ(Routed(), (std::vector<std::string>{"btm_read_local_addr_complete 00665544332211",
                                                "btm_read_hci_buf_size_complete 00fd034008000000"}));
  // Packets that met an expectation are not left behind for TakeSent.
  EXPECT_TRUE(TakeSent().empty());
  ASSERT_EQ(ctl().History().size(), 2u);
  EXPECT_EQ(zml::test::OpcodeOf(ctl().History()[1].bytes), 0x1005);
}

TEST_F(ScriptedControllerTest, AnyOrderTakesTheFirstExpectationThatMatches) {
  ctl().SetOrder(ScriptedController::Order::kAny);
  // Listed in the reverse of the sending order, so in-order matching would already fail on the
  // first command.
  EXPECT_CMD_PACKET_OUT(ctl(), kReadBufferSize, &kReadBufferSizeDone);
  EXPECT_CMD_PACKET_OUT(ctl(), kReadBdAddr, &kReadBdAddrDone);
  Stack([] {
    btsnd_hcic_read_bd_addr();
    btsnd_hcic_read_buffer_size();
  });
  EXPECT_EQ(ctl().Unmet(), 0u);
  EXPECT_EQ(Routed().size(), 2u);
}

TEST_F(ScriptedControllerTest, WildcardBytesMatchAnyValue) {
  const HciPattern inquiry = Cmd("0104 (HCI_Inquiry) 05 (length) 338b9e (GIAC) ?? (any duration) 00 (unlimited)");
  const HciPacket status = Evt("0f 04 (Command Status) 00 (pending) 01 (credits) 0104 (HCI_Inquiry)");
  EXPECT_CMD_PACKET_OUT(ctl(), inquiry, &status);
  const LAP giac = {0x9E, 0x8B, 0x33};
  Stack([&] { btsnd_hcic_inquiry(giac, 0x0A, 0); });
  EXPECT_EQ(ctl().Unmet(), 0u);
}

TEST_F(ScriptedControllerTest, AclDataGoesBothWays) {
  const HciPattern out = AclOut("0100 (handle 1) 0300 (3 bytes) 0a0b0c");
  const HciPacket done = Evt("13 05 (Number Of Completed Packets) 01 (one handle) 0100 (handle 1) 0100 (one packet)");
  EXPECT_ACL_PACKET_OUT(ctl(), out, &done);
  Stack([] {
    BT_HDR* p = MakeMsg(0, {0x01, 0x00, 0x03, 0x00, 0x0A, 0x0B, 0x0C});
    // A failed ASSERT returns from the lambda only, which is enough to keep a null buffer from
    // being sent.
    ASSERT_NE(p, nullptr);
    ksv_hcisu_send(p, MSG_CLASS_ACL_TX);
  });
  EXPECT_EQ(ctl().Unmet(), 0u);
  EXPECT_EQ(Routed(), std::vector<std::string>{"l2c_link_process_num_completed_pkts 0101000100"});

  ClearCalls();
  // 0120 is 0x2001: handle 1 in the low 12 bits, and the first-fragment flag above them. The 6
  // routed below is the 4-byte header plus 2 data bytes.
  ctl().Inject(AclIn("0120 (handle 1, first fragment) 0200 (2 bytes) 5a5b"));
  EXPECT_EQ(Routed(), std::vector<std::string>{"l2c_rcv_acl_data 6"});
  EXPECT_EQ(zml::test::NumCompletedPacketsBytes(0x0001, 1), done.bytes);
}

TEST_F(ScriptedControllerTest, EachFailureNamesTheTestsOwnLine) {
  const HciPattern reset = Cmd("030c 00");
  // Both line numbers are taken on the same source line as the call under test. Formatting is
  // switched off there because a line break between the two would make the numbers differ.
  int expect_line = 0;
  int stack_line = 0;

  // A different command than the one expected next: the expectation's line.
  std::vector<Failure> f = Failures([&] {
    // clang-format off
    expect_line = __LINE__; EXPECT_CMD_PACKET_OUT(ctl(), reset);
    // clang-format on
    Stack([] { btsnd_hcic_read_bd_addr(); });
  });
  // Must be an ASSERT: the checks below index f[0], which an empty list does not have.
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].file, __FILE__);
  EXPECT_EQ(f[0].line, expect_line);
  EXPECT_NE(f[0].message.find("expected command 030c00"), std::string::npos) << f[0].message;
  EXPECT_NE(f[0].message.find("the stack sent command 091000"), std::string::npos) << f[0].message;

  // Never sent: Verify fails at the expectation's line.
  f = Failures([&] { ctl().Verify(); });
  ASSERT_EQ(f.size(), 1u);
  // The mismatch did not use up the expectation, so Verify reports it again under the same line.
  EXPECT_EQ(f[0].line, expect_line);
  EXPECT_NE(f[0].message.find("never sent"), std::string::npos) << f[0].message;

  // Strict: a command nobody expected fails at the line that let the stack run.
  ResetFlow();
  TakeSent();
  ctl().SetStrict(true);
  f = Failures([&] {
    // clang-format off
    stack_line = __LINE__; Stack([] { btsnd_hcic_read_buffer_size(); });
    // clang-format on
  });
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].file, __FILE__);
  EXPECT_EQ(f[0].line, stack_line);
  EXPECT_NE(f[0].message.find("unexpected command 051000"), std::string::npos) << f[0].message;
  // Failures already reported, the unmet expectation included, do not come up a second time.
  f = Failures([&] { ctl().Verify(); });
  EXPECT_TRUE(f.empty());
}

TEST_F(ScriptedControllerTest, AllowedCommandsAreAnsweredAnyNumberOfTimesAndNeedNotCome) {
  ctl().SetStrict(true);
  // One answer in the list serves both sends below, hence the two identical entries in Routed.
  ctl().Allow(kReadBdAddr, {&kReadBdAddrDone});
  ctl().Allow(kReadBufferSize, {&kReadBufferSizeDone});  // never sent: no failure
  EXPECT_CMD_PACKET_OUT(ctl(), Cmd("0310 00 (Read Local Supported Features)"));
  const std::vector<Failure> f = Failures([&] {
    Stack([] {
      btsnd_hcic_read_bd_addr();
      btsnd_hcic_read_bd_addr();
      btsnd_hcic_read_local_features();
    });
    // Called inside the recorded function so that its failures land in f as well.
    ctl().Verify();
  });
  // The message operand is evaluated only when the check fails, so f[0] is not touched while f is
  // empty.
  EXPECT_TRUE(f.empty()) << f[0].message;
  EXPECT_EQ(Routed(), (std::vector<std::string>{"btm_read_local_addr_complete 00665544332211",
                                                "btm_read_local_addr_complete 00665544332211"}));
}

TEST_F(ScriptedControllerTest, TimerTicksLetTheControllerAnswerWhatTheyResend) {
  // An unanswered command times out after 8 s; the command waiting behind
  // it then goes out and is answered within the same tick.
  EXPECT_CMD_PACKET_OUT(ctl(), kReadBdAddr);
  EXPECT_CMD_PACKET_OUT(ctl(), kReadBufferSize, &kReadBufferSizeDone);
  Stack([] {
    btsnd_hcic_read_bd_addr();
    btsnd_hcic_read_buffer_size();
  });
  // The first command was taken but got no answer, so the window stays closed and the second is
  // still held back.
  EXPECT_EQ(ctl().Unmet(), 1u);
  Seconds(8);
  EXPECT_EQ(ctl().Unmet(), 0u);
  // The timed-out command completes with the lone byte 1f and no address, then a device status is
  // reported, and only then does the second command's answer arrive.
  EXPECT_EQ(Routed(), (std::vector<std::string>{"btm_read_local_addr_complete 1f", "btm_report_device_status 2",
                                                "btm_read_hci_buf_size_complete 00fd034008000000"}));
}

TEST_F(ScriptedControllerTest, UntakenPacketsWaitForTakeSentWhenNotStrict) {
  Stack([] { btsnd_hcic_read_bd_addr(); });
  // With no expectation set and strict mode off, the command is kept here instead of being
  // reported as a failure.
  const std::vector<Msg> sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, MSG_CLASS_HCI_CMD_TX);
  EXPECT_EQ(sent[0].bytes, Bytes({0x09, 0x10, 0x00}));
}

TEST(HexText, CommentsAndSeparatorsAreSkipped) {
  struct Row {
    const char* text;
    zml::test::Bytes bytes;
  };
  // A // comment ends at the newline, so the 01 on the second line of its row still counts. Empty
  // text yields no bytes.
  const Row rows[] = {
      {"030c00", {0x03, 0x0C, 0x00}},
      {"03 0C_00", {0x03, 0x0C, 0x00}},
      {"0e:04,01|03", {0x0E, 0x04, 0x01, 0x03}},
      {"030c (HCI_Reset) 00 (no parameters)", {0x03, 0x0C, 0x00}},
      {"0e 04 // Command Complete\n01 // credits\n", {0x0E, 0x04, 0x01}},
      {"", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(zml::test::Hex(r.text), r.bytes) << r.text;

  zml::test::Bytes b, m;
  zml::test::PatternHex("01 ?? 03", &b, &m);
  EXPECT_EQ(b, (zml::test::Bytes{0x01, 0x00, 0x03}));
  // In the mask, FF marks a byte that must match and 00 one that may be anything; the wildcard's
  // value byte is filled with 00.
  EXPECT_EQ(m, (zml::test::Bytes{0xFF, 0x00, 0xFF}));

  // A stray digit or character is reported, not silently dropped.
  EXPECT_NONFATAL_FAILURE(zml::test::Hex("030"), "odd digit");
  EXPECT_NONFATAL_FAILURE(zml::test::Hex("03 z"), "'z'");
  EXPECT_NONFATAL_FAILURE(zml::test::Hex("?"), "'?'");  // a wildcard only in a pattern
}

}  // namespace
}  // namespace btu_test
