// AVRCP between two phones on one air, each running the stack driver: A adds
// the target record and waits as target; B finds the record and connects as
// controller (the headset's remote control). B sends PLAY, PAUSE and
// VOLUME_UP, each pressed and released, which A reports and answers
// ACCEPTED; UNIT INFO and SUBUNIT INFO, which A's AVRCP answers itself with
// the company id of A's setting; and a vendor-dependent metadata command,
// which A reports and answers with a metadata PDU through AVRC_MsgReq; and a
// vendor-dependent command longer than the channel's MTU, which travels in
// two AVCTP packets and reaches A whole. tshark
// decodes AVCTP and AVRCP of every frame in both captures, none malformed.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;
constexpr int kSigMs = 30000;  // a procedure, including a channel set-up, on a loaded machine

// tshark's view of a capture: the AVRCP frames as "opcode/ctype" and the
// pass-through operations; nothing malformed.
struct AvrcpSeen {
  std::set<std::string> frames;
  std::multiset<std::string> ops;
  size_t avctp = 0;
};

std::vector<std::string> Fields(const std::string& capture, const std::string& filter,
                                const std::vector<std::string>& fields) {
  std::vector<std::string> argv = {"tshark", "-r", capture, "-Y", filter, "-T", "fields"};
  for (const std::string& f : fields) {
    argv.push_back("-e");
    argv.push_back(f);
  }
  std::string out;
  EXPECT_EQ(run_command(argv, &out), 0) << out;
  std::vector<std::string> lines;
  std::stringstream ls(out);
  std::string line;
  while (std::getline(ls, line)) {
    if (line.rfind("Running as", 0) == 0 || line.empty()) continue;
    lines.push_back(line);
  }
  return lines;
}

AvrcpSeen AvrcpInCapture(const std::string& capture) {
  std::string all;
  EXPECT_EQ(run_command({"tshark", "-r", capture}, &all), 0) << all;
  EXPECT_EQ(all.find("Malformed"), std::string::npos) << all;
  EXPECT_EQ(all.find("malformed"), std::string::npos) << all;
  AvrcpSeen seen;
  for (const std::string& l : Fields(capture, "btavctp", {"btavctp.pid"})) {
    EXPECT_EQ(l, "0x110e");
    ++seen.avctp;
  }
  for (const std::string& l : Fields(capture, "btavrcp", {"btavrcp.opcode", "btavrcp.ctype"})) {
    std::string t = l;
    for (char& c : t) {
      if (c == '\t') c = '/';
    }
    seen.frames.insert(t);
  }
  for (const std::string& l :
       Fields(capture, "btavrcp.passthrough.operation",
              {"btavrcp.passthrough.operation", "btavrcp.passthrough.state", "btavrcp.ctype"})) {
    std::string t = l;
    for (char& c : t) {
      if (c == '\t') c = '/';
    }
    seen.ops.insert(t);
  }
  return seen;
}

class AvrcRigTest : public PhoneRigTest<> {
 protected:
  void SetUp() override {
    PhoneRigTest<>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    a_ = StartPhone("a", &addr_a_);
    b_ = StartPhone("b", &addr_b_);
    ASSERT_TRUE(a_ && b_);
    Link(a_, b_, addr_a_, addr_b_);
    for (StackDriver* d : {a_, b_}) ASSERT_TRUE(d->command("avrc-register", "^avrc-register status=0$", kLineMs));
  }

  void Prepare(Phone& p) override {
    EXPECT_TRUE(p.write_file("/data/property/service.tzel.bt.avrc_company_id", "123456"));
    EXPECT_TRUE(p.write_file("/data/property/service.tzel.bt.TRC_PROTOCOL", "3"));
  }

  // B presses or releases OP; A reports the command and B the ACCEPTED answer.
  void Pass(const std::string& op, const std::string& id, bool release) {
    const std::string verb = release ? "avrc-release" : "avrc-press";
    const std::string state = release ? "released" : "pressed";
    std::string line;
    ASSERT_TRUE(b_->command(verb + " 0 " + op, "^" + verb + " handle=0 label=", kLineMs, &line));
    const std::string label = event_field(line, "label");
    ASSERT_TRUE(a_->wait("^avrc-pass handle=0 label=" + label + " kind=cmd ctype=0x00 op=" + id + " name=" + op +
                             " state=" + state + " data=-$",
                         kSigMs))
        << PhoneOf(a_).program_log();
    ASSERT_TRUE(b_->wait("^avrc-pass handle=0 label=" + label + " kind=rsp ctype=0x09 op=" + id + " name=" + op +
                             " state=" + state + " data=-$",
                         kSigMs))
        << PhoneOf(b_).program_log();
  }

  StackDriver* a_ = nullptr;
  StackDriver* b_ = nullptr;
  std::string addr_a_, addr_b_;
};

TEST_F(AvrcRigTest, ARemoteControlDrivesTheTargetAndEveryCommandIsAnswered) {
  std::string line;
  ASSERT_TRUE(a_->command("avrc-record tg", "^avrc-record uuid=0x110c record=", kLineMs));
  ASSERT_TRUE(b_->command("avrc-find " + addr_a_ + " tg", "^avrc-find-start status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^avrc-find status=0x0000 found=1$", kSigMs)) << PhoneOf(b_).program_log();

  ASSERT_TRUE(a_->command("avrc-listen tg", "^avrc-listen handle=0$", kLineMs));
  ASSERT_TRUE(b_->command("avrc-connect " + addr_a_ + " ct", "^avrc-connect handle=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^avrc-open handle=0 peer=" + addr_a_ + " result=0$", kSigMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->wait("^avrc-open handle=0 peer=" + addr_b_ + " result=0$", kSigMs)) << PhoneOf(a_).program_log();

  for (const auto& [op, id] : std::vector<std::pair<std::string, std::string>>{
           {"play", "0x44"}, {"pause", "0x46"}, {"volume_up", "0x41"}}) {
    Pass(op, id, false);
    Pass(op, id, true);
  }

  // UNIT INFO and SUBUNIT INFO: answered by A's AVRCP, with A's company id.
  ASSERT_TRUE(b_->command("avrc-unit 0", "^avrc-unit handle=0 label=", kLineMs, &line));
  std::string label = event_field(line, "label");
  ASSERT_TRUE(b_->wait("^avrc-unit handle=0 label=" + label + " ctype=0x0c unit-type=9 unit=0 company=0x123456$",
                       kSigMs))
      << PhoneOf(b_).program_log();
  ASSERT_TRUE(b_->command("avrc-subunit 0", "^avrc-subunit handle=0 label=", kLineMs, &line));
  label = event_field(line, "label");
  ASSERT_TRUE(b_->wait("^avrc-subunit handle=0 label=" + label + " ctype=0x0c page=0 panel=1$", kSigMs))
      << PhoneOf(b_).program_log();

  // A vendor-dependent metadata command (capabilities: events supported),
  // answered by A with a metadata PDU (one event, playback status changed).
  ASSERT_TRUE(b_->command("avrc-vendor 0 1 0x001958 1000000103", "^avrc-vendor handle=0 label=", kLineMs, &line));
  label = event_field(line, "label");
  ASSERT_TRUE(a_->wait("^avrc-vendor handle=0 label=" + label +
                           " kind=cmd ctype=0x01 subunit=9 company=0x001958 data=1000000103$",
                       kSigMs))
      << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->command("avrc-metadata 0 " + label + " 12 10000003030101",
                          "^avrc-metadata handle=0 label=" + label + "$", kLineMs));
  ASSERT_TRUE(b_->wait("^avrc-vendor handle=0 label=" + label +
                           " kind=rsp ctype=0x0c subunit=9 company=0x001958 data=10000003030101$",
                       kSigMs))
      << PhoneOf(b_).program_log();

  // A vendor-dependent command of 906 bytes, longer than the control
  // channel's MTU: cut into a start and an end packet by B's AVCTP and
  // reassembled whole by A's; A answers it NOT IMPLEMENTED.
  std::string big;
  for (int r = 0; r < 90; ++r) big += "00112233445566778899";
  ASSERT_TRUE(b_->command("avrc-vendor 0 0 0x123456 00112233445566778899 90", "^avrc-vendor handle=0 label=", kLineMs,
                          &line));
  label = event_field(line, "label");
  ASSERT_TRUE(a_->wait("^avrc-vendor handle=0 label=" + label + " kind=cmd ctype=0x00 subunit=9 company=0x123456 data=" +
                           big + "$",
                       kSigMs))
      << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->command("avrc-vendor-rsp 0 " + label + " 8 0x123456", "^avrc-vendor-rsp handle=0 label=" + label + "$",
                          kLineMs));
  ASSERT_TRUE(b_->wait("^avrc-vendor handle=0 label=" + label + " kind=rsp ctype=0x08 subunit=9 company=0x123456 data=-$",
                       kSigMs))
      << PhoneOf(b_).program_log();

  // B closes; both sides see the connection go.
  ASSERT_TRUE(b_->command("avrc-close 0", "^avrc-close status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^avrc-close handle=0 ", kSigMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->wait("^avrc-close handle=0 ", kSigMs)) << PhoneOf(a_).program_log();

  for (StackDriver* d : {a_, b_}) {
    SCOPED_TRACE(d == a_ ? "A's capture" : "B's capture");
    const AvrcpSeen seen = AvrcpInCapture(PhoneOf(d).capture_path());
    EXPECT_GE(seen.avctp, 18u);
    // Pass-through commands and accepts, unit info and subunit info with
    // their stable answers, the status command and its stable answer.
    for (const char* f : {"0x7c/0x00", "0x7c/0x09", "0x30/0x01", "0x30/0x0c", "0x31/0x01", "0x31/0x0c",
                          "0x00/0x01", "0x00/0x0c"}) {
      EXPECT_TRUE(seen.frames.count(f)) << f;
    }
    // The long command went as a start and an end packet.
    const std::vector<std::string> types = Fields(PhoneOf(d).capture_path(), "btavctp", {"btavctp.packet_type"});
    EXPECT_EQ(std::count(types.begin(), types.end(), "0x01"), 1) << "start packets";
    EXPECT_EQ(std::count(types.begin(), types.end(), "0x03"), 1) << "end packets";
    for (const char* op : {"0x44", "0x46", "0x41"}) {
      for (const char* st : {"0x00", "0x01"}) {
        for (const char* ct : {"0x00", "0x09"}) {
          const std::string k = std::string(op) + "/" + st + "/" + ct;
          std::string all;
          for (const std::string& o : seen.ops) all += o + " ";
          EXPECT_EQ(seen.ops.count(k), 1u) << k << " among " << all;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zml::rig
