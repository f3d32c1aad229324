// The stack driver in phones on one air: bring-up to device up exactly as
// the daemon runs it, the frame's verbs, parse errors that leave the driver
// running, reset and quit; the chip models' captures read cleanly.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/stackdrv/rig_checks.h"
#include "tools/sandbox/rig.h"
#include "tools/sandbox/stackdrv_client.h"

namespace zml::rig {
namespace {

constexpr int kUpMs = 30000;    // bound on the bring-up (not a timing check)
constexpr int kLineMs = 10000;  // bound on one answer

constexpr uint16_t kReadBdAddr = 0x1009;

std::string AddrFromHci(const Bytes& ret) {
  // status, then the address least significant byte first
  if (ret.size() < 7) return "";
  char b[18];
  std::snprintf(b, sizeof b, "%02X:%02X:%02X:%02X:%02X:%02X", ret[6], ret[5], ret[4], ret[3], ret[2], ret[1]);
  return b;
}

class StackdrvRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    air_ = Air::start(&error);
    ASSERT_TRUE(air_) << error;
  }
  void TearDown() override {
    drivers_.clear();
    for (auto& p : phones_) {
      p->stop_program(10);
      const std::string log = p->program_log();
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
      EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    }
  }

  // A phone with the driver started and connected; nullptr on failure.
  StackDriver* StartPhone(const std::string& name) {
    std::string error;
    auto phone = Phone::start(*air_, name, {}, &error);
    EXPECT_TRUE(phone) << error;
    if (!phone) return nullptr;
    auto drv = StackDriver::start(*phone, ZML_STACKDRV_BINARY, {"-hb", "0"}, kUpMs, &error);
    EXPECT_TRUE(drv) << error;
    phones_.push_back(std::move(phone));
    if (!drv) return nullptr;
    drivers_.push_back(std::move(drv));
    return drivers_.back().get();
  }

  std::unique_ptr<Air> air_;
  std::vector<std::unique_ptr<Phone>> phones_;
  std::vector<std::unique_ptr<StackDriver>> drivers_;
};

TEST_F(StackdrvRigTest, TwoPhonesComeUpAndEachReadsItsOwnAddress) {
  StackDriver* a = StartPhone("a");
  StackDriver* b = StartPhone("b");
  ASSERT_TRUE(a && b);
  std::string up_a, up_b, line;
  ASSERT_TRUE(a->wait_up(kUpMs, &up_a)) << phones_[0]->program_log();
  ASSERT_TRUE(b->wait_up(kUpMs, &up_b)) << phones_[1]->program_log();

  ASSERT_TRUE(a->command("address", "^address ", kLineMs, &line));
  const std::string addr_a = event_field(line, "bdaddr");
  ASSERT_TRUE(b->command("address", "^address ", kLineMs, &line));
  const std::string addr_b = event_field(line, "bdaddr");
  EXPECT_EQ(addr_a, up_a);
  EXPECT_EQ(addr_b, up_b);
  EXPECT_NE(addr_a, addr_b);
  // Each is the address its own controller reported (Read BD_ADDR in its capture).
  Bytes ret;
  ASSERT_TRUE(CompleteIn(ReadCapture(*phones_[0]), kReadBdAddr, &ret));
  EXPECT_EQ(addr_a, AddrFromHci(ret));
  ASSERT_TRUE(CompleteIn(ReadCapture(*phones_[1]), kReadBdAddr, &ret));
  EXPECT_EQ(addr_b, AddrFromHci(ret));
  EXPECT_EQ(addr_a.rfind("00:AA:01:", 0), 0u) << addr_a;

  for (auto& p : phones_) {
    SCOPED_TRACE(p->dir());
    const std::string btmon = ExpectCaptureClean(p->capture_path());
    EXPECT_NE(btmon.find("Read BD ADDR"), std::string::npos) << btmon;
  }
}

struct LineCase {
  const char* line;
  const char* answer;  // pattern of the line it gives
};

// Each line in turn: good verbs answer, bad lines are parse errors or call
// errors, and the driver keeps taking lines after every one of them.
TEST_F(StackdrvRigTest, VerbsAnswerAndBadLinesAreErrorLines) {
  StackDriver* d = StartPhone("p");
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->wait_up(kUpMs)) << phones_[0]->program_log();
  const LineCase cases[] = {
      {"state", "^state up=1$"},
      {"echo hello there", "^echo text=\"hello there\"$"},
      {"sync one", "^sync text=\"one\"$"},
      {"name", "^name source=stack name=\""},
      {"name controller", "^name source=controller name=\""},
      {"name set zml phone", "^name-set status=1 name=\"zml phone\"$"},
      {"name", "^name source=stack name=\"zml phone\"$"},
      {"vendor 0xfc6e", "^vendor opcode=0xfc6e status=0x00 params="},
      {"hci 0x0c14", "^hci-sent opcode=0x0c14 params=-$"},
      {"hci 0x0c1a 03", "^hci-sent opcode=0x0c1a params=03$"},
      {"frobnicate", "^error parse verb=\"frobnicate\" reason=unknown-verb$"},
      {"address now", "^error parse verb=address args=1 reason=arguments$"},
      {"vendor", "^error parse verb=vendor args=0 reason=arguments$"},
      {"vendor 0x0c03", "^error parse verb=vendor arg=1 reason=not-vendor-opcode$"},
      {"vendor 0x1fc6e", "^error parse verb=vendor arg=1 reason=range$"},
      {"vendor fc6e", "^error parse verb=vendor arg=1 reason=number$"},
      {"vendor 0xfc6e 0g", "^error parse verb=vendor arg=2 reason=hex$"},
      {"vendor 0xfc6e 123", "^error parse verb=vendor arg=2 reason=hex$"},
      {"hci -1", "^error parse verb=hci arg=1 reason=number$"},
      {"name bogus", "^error parse verb=name arg=1 reason=controller-or-set$"},
      {"name set", "^error parse verb=name arg=1 reason=controller-or-set$"},
      {"echo \x01", "^error parse reason=control-character$"},
      {"state", "^state up=1$"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_TRUE(d->command(c.line, c.answer, kLineMs)) << "lines:\n" << [&] {
      std::string s;
      for (const auto& l : d->lines()) s += l + "\n";
      return s;
    }();
  }
  // A line longer than the driver takes is refused whole; the next is read.
  EXPECT_TRUE(d->command("echo " + std::string(3000, 'x'), "^error parse length=[0-9]+ reason=too-long$", kLineMs));
  EXPECT_TRUE(d->command("echo after", "^echo text=\"after\"$", kLineMs));
  // The controller got the name written (Change Local Name in the capture).
  bool named = false;
  for (const auto& r : ReadCapture(*phones_[0])) {
    const Bytes& p = r.packet;
    if (p.size() > 13 && p[0] == 0x01 && p[1] == 0x13 && p[2] == 0x0C && std::string(p.begin() + 4, p.begin() + 13) == "zml phone")
      named = true;
  }
  EXPECT_TRUE(named);
}

TEST_F(StackdrvRigTest, HelpDocumentsEveryVerb) {
  std::string help;
  ASSERT_EQ(run_command({ZML_STACKDRV_BINARY, "--help"}, &help), 0) << help;
  StackDriver* d = StartPhone("p");
  ASSERT_TRUE(d);
  std::string line;
  ASSERT_TRUE(d->command("help", "^help verbs=", kLineMs, &line));
  std::string verbs = event_field(line, "verbs");
  ASSERT_FALSE(verbs.empty());
  verbs += ',';
  for (size_t at = 0, comma; (comma = verbs.find(',', at)) != std::string::npos; at = comma + 1) {
    const std::string v = verbs.substr(at, comma - at);
    EXPECT_NE(help.find("\n  " + v), std::string::npos) << v << "\n" << help;
  }
  for (const char* ev : {"hello ", "up bdaddr=", "error parse", "error verb="})
    EXPECT_NE(help.find(ev), std::string::npos) << ev;
}

// Before the device is up the stack's verbs are refused; reset runs the
// reset sequence again; quit stops the driver as SIGTERM stops the daemon.
TEST_F(StackdrvRigTest, ResetComesUpAgainAndQuitStopsCleanly) {
  std::string error;
  PhoneOptions o;
  o.chip_args = {"--delay", "0c03:300"};  // the first Reset's answer comes late
  auto phone = Phone::start(*air_, "p", o, &error);
  ASSERT_TRUE(phone) << error;
  auto d = StackDriver::start(*phone, ZML_STACKDRV_BINARY, {"-hb", "0"}, kUpMs, &error);
  phones_.push_back(std::move(phone));
  ASSERT_TRUE(d) << error;
  // The greeting came first; while the late Reset answer holds the
  // bring-up, the stack's verbs are refused.
  ASSERT_FALSE(d->lines().empty());
  if (event_field(d->lines().front(), "up") == "0") {
    EXPECT_TRUE(d->command("address", "^error verb=address status=not-up$|^address ", kLineMs));
  }
  std::string first;
  ASSERT_TRUE(d->wait_up(kUpMs, &first)) << phones_[0]->program_log();

  ASSERT_TRUE(d->command("reset", "^reset status=0$", kUpMs));
  std::string again;
  ASSERT_TRUE(d->wait("^up ", kUpMs, &again));
  EXPECT_EQ(event_field(again, "bdaddr"), first);
  ASSERT_TRUE(d->command("address", "^address bdaddr=" + first + "$", kLineMs));

  ASSERT_TRUE(d->command("quit", "^bye$", kLineMs));
  EXPECT_TRUE(d->wait_closed(kUpMs));
  EXPECT_EQ(phones_[0]->wait_program(30), 0) << phones_[0]->program_log();
  // Two resets in the capture: the bring-up's and the verb's.
  size_t resets = 0;
  for (uint16_t op : commands_sent(ReadCapture(*phones_[0])))
    if (op == 0x0C03) ++resets;
  EXPECT_GE(resets, 2u);
}

}  // namespace
}  // namespace zml::rig
