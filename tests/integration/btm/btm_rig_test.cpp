// Two phones on one air, each running the stack driver: A inquires and finds
// B with B's class of device and an RSSI; B made non-discoverable is not
// found; A reads B's name; A pages B and the link comes up on both with the
// roles of the page, with B's features; A drops the link and both report it
// with the reason. The chip models' captures read cleanly and hold what the
// stack sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/stackdrv/rig_checks.h"
#include "tools/sandbox/rig.h"
#include "tools/sandbox/stackdrv_client.h"

namespace zml::rig {
namespace {

constexpr int kUpMs = 30000;       // bound on the bring-up (not a timing check)
constexpr int kLineMs = 10000;     // bound on one answer
constexpr int kInquiryMs = 20000;  // bound on an inquiry of 4 x 1.28 s
constexpr int kLinkMs = 20000;     // bound on a page

constexpr uint8_t kInquiryResultRssi = 0x22;
constexpr uint8_t kConnRequest = 0x04;
constexpr uint8_t kDisconnComplete = 0x05;
constexpr uint16_t kDisconnect = 0x0406;

// Parameters of every command with this opcode the host sent.
std::vector<Bytes> CommandsIn(const std::vector<chipmodel::BtsnoopRecord>& recs, uint16_t opcode) {
  std::vector<Bytes> out;
  for (const auto& r : recs) {
    const Bytes& p = r.packet;
    if (p.size() >= 4 && p[0] == 0x01 && (p[1] | p[2] << 8) == opcode) out.emplace_back(p.begin() + 4, p.end());
  }
  return out;
}

constexpr uint8_t kExtInquiryResult = 0x2F;

class BtmRigTest : public ::testing::Test {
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
  StackDriver* StartPhone(const std::string& name, std::string* bdaddr) {
    std::string error;
    auto phone = Phone::start(*air_, name, {}, &error);
    EXPECT_TRUE(phone) << error;
    if (!phone) return nullptr;
    auto drv = StackDriver::start(*phone, ZML_STACKDRV_BINARY, {"-hb", "0"}, kUpMs, &error);
    EXPECT_TRUE(drv) << error;
    phones_.push_back(std::move(phone));
    if (!drv) return nullptr;
    drivers_.push_back(std::move(drv));
    StackDriver* d = drivers_.back().get();
    EXPECT_TRUE(d->wait_up(kUpMs, bdaddr)) << phones_.back()->program_log();
    return d;
  }
  // Lines matching pattern among those seen from index on.
  static std::vector<std::string> LinesFrom(StackDriver* d, size_t from, const std::string& pattern) {
    std::vector<std::string> out;
    const std::vector<std::string>& all = d->lines();
    const std::regex re(pattern);
    for (size_t i = from; i < all.size(); ++i)
      if (std::regex_search(all[i], re)) out.push_back(all[i]);
    return out;
  }

  // B connectable, A pages B and B's security manager accepts (staying
  // slave); both report the link up.
  void Link(StackDriver* a, StackDriver* b, const std::string& addr_a, const std::string& addr_b,
            std::string* up_a, std::string* up_b) {
    ASSERT_TRUE(b->command("connectable 1", "^connectable mode=1$", kLineMs));
    ASSERT_TRUE(a->command("acl-watch", "^acl-watch links=0$", kLineMs));
    ASSERT_TRUE(b->command("acl-watch", "^acl-watch links=0$", kLineMs));
    ASSERT_TRUE(a->command("acl-connect " + addr_b, "^acl-connect ", kLineMs));
    ASSERT_TRUE(WaitCapture(*phones_[1], kLinkMs,
                            [](const auto& recs) { return FindEvent(recs, 0, kConnRequest) >= 0; }));
    ASSERT_TRUE(a->wait("^acl-up bdaddr=" + addr_b + " ", kLinkMs, up_a)) << phones_[0]->program_log();
    ASSERT_TRUE(b->wait("^acl-up bdaddr=" + addr_a + " ", kLinkMs, up_b)) << phones_[1]->program_log();
  }

  std::unique_ptr<Air> air_;
  std::vector<std::unique_ptr<Phone>> phones_;
  std::vector<std::unique_ptr<StackDriver>> drivers_;
};

TEST_F(BtmRigTest, PhoneFindsNamesLinksAndUnlinksAnother) {
  std::string addr_a, addr_b, line;
  StackDriver* a = StartPhone("a", &addr_a);
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(addr_a.empty());
  ASSERT_FALSE(addr_b.empty());

  ASSERT_TRUE(b->command("name set phone b", "^name-set ", kLineMs));
  ASSERT_TRUE(b->command("class 5a020c", "^class class=5a020c$", kLineMs));
  ASSERT_TRUE(b->command("connectable 1", "^connectable mode=1$", kLineMs));
  ASSERT_TRUE(b->command("discoverable 2", "^discoverable mode=2$", kLineMs));

  // A finds B, with B's class and a valid RSSI, then the inquiry completes.
  ASSERT_TRUE(a->command("inquiry 4", "^inquiry status=1$", kLineMs));
  ASSERT_TRUE(a->wait("^inq-result bdaddr=" + addr_b + " ", kInquiryMs, &line)) << phones_[0]->program_log();
  EXPECT_EQ(event_field(line, "class"), "5a020c") << line;
  EXPECT_EQ(event_field(line, "rssi_valid"), "1") << line;
  ASSERT_TRUE(a->wait("^inq-complete status=0 ", kInquiryMs, &line));
  EXPECT_NE(event_field(line, "results"), "0");

  // B neither discoverable nor connectable: a second inquiry ends without
  // it. (The air's controllers answer an inquiry while page scan alone is
  // on, so page scan goes off for this step too.)
  ASSERT_TRUE(b->command("discoverable 0", "^discoverable mode=0$", kLineMs));
  ASSERT_TRUE(b->command("connectable 0", "^connectable mode=0$", kLineMs));
  const size_t mark = a->lines().size();
  ASSERT_TRUE(a->command("inquiry 4", "^inquiry status=1$", kLineMs));
  ASSERT_TRUE(a->wait("^inq-complete status=0 ", kInquiryMs, &line));
  EXPECT_TRUE(LinesFrom(a, mark, "^inq-result bdaddr=" + addr_b + " ").empty()) << line;

  ASSERT_TRUE(b->command("connectable 1", "^connectable mode=1$", kLineMs));

  // A reads B's name.
  ASSERT_TRUE(a->command("remote-name " + addr_b, "^remote-name bdaddr=" + addr_b + " ", kLinkMs, &line));
  EXPECT_EQ(event_field(line, "status"), "0") << line;
  EXPECT_EQ(event_field(line, "name"), "phone b") << line;

  // A pages B; the link comes up on both with the roles of the page.
  std::string up_a, up_b;
  ASSERT_NO_FATAL_FAILURE(Link(a, b, addr_a, addr_b, &up_a, &up_b));
  EXPECT_EQ(event_field(up_a, "role"), "0") << "the pager is master: " << up_a;
  EXPECT_EQ(event_field(up_b, "role"), "1") << up_b;
  EXPECT_NE(event_field(up_a, "features"), "0000000000000000") << up_a;
  ASSERT_TRUE(a->command("remote-features " + addr_b, "^remote-features ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "features"), event_field(up_a, "features"));
  EXPECT_EQ(event_field(line, "role"), "0") << line;

  ASSERT_TRUE(a->command("rssi " + addr_b, "^(rssi|error verb=rssi) ", kLineMs, &line));
  ASSERT_TRUE(a->command("link-quality " + addr_b, "^(link-quality|error verb=link-quality) ", kLineMs));

  // A drops the link: both report it, with the reason each controller gave
  // in its Disconnection Complete.
  ASSERT_TRUE(a->command("acl-disconnect " + addr_b, "^acl-disconnect ", kLineMs));
  std::string down_a, down_b;
  ASSERT_TRUE(a->wait("^acl-down bdaddr=" + addr_b + " ", kLinkMs, &down_a));
  ASSERT_TRUE(b->wait("^acl-down bdaddr=" + addr_a + " ", kLinkMs, &down_b));
  for (size_t i = 0; i < 2; ++i) {
    const std::vector<Bytes> disc = EventsIn(ReadCapture(*phones_[i]), kDisconnComplete);
    ASSERT_FALSE(disc.empty());
    ASSERT_GE(disc.back().size(), 4u);
    char reason[8];
    std::snprintf(reason, sizeof reason, "0x%02x", disc.back()[3]);
    EXPECT_EQ(event_field(i == 0 ? down_a : down_b, "reason"), reason);
  }
  const std::vector<Bytes> sent_disc = CommandsIn(ReadCapture(*phones_[0]), kDisconnect);
  ASSERT_EQ(sent_disc.size(), 1u);
  EXPECT_EQ(sent_disc[0].back(), 0x13) << "A disconnects as the remote user terminating";

  // A's capture: the inquiry results it got were answers with RSSI, and the
  // remote features were asked for on the new link.
  const auto recs = ReadCapture(*phones_[0]);
  EXPECT_FALSE(EventsIn(recs, kInquiryResultRssi).empty() && EventsIn(recs, kExtInquiryResult).empty());
  for (auto& p : phones_) {
    SCOPED_TRACE(p->dir());
    const std::string btmon = ExpectCaptureClean(p->capture_path());
    EXPECT_NE(btmon.find("Read Remote Supported Features"), std::string::npos);
  }
}

// Power modes and role switch on a live link, answered by A's chip model
// (the air has no low-power modes or role switch): sniff and back; park with
// subrating stored, then sniff, which leaves park first and sends the
// subrating once before Sniff Mode; a role switch on the sniffing link,
// which first brings the link back to active.
TEST_F(BtmRigTest, PowerModesAndRoleSwitchOnALink) {
  std::string addr_a, addr_b, line;
  StackDriver* a = StartPhone("a", &addr_a);
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_TRUE(a && b);
  std::string up_a, up_b;
  ASSERT_NO_FATAL_FAILURE(Link(a, b, addr_a, addr_b, &up_a, &up_b));
  const std::string peer = " bdaddr=" + addr_b;

  ASSERT_TRUE(a->command("sniff " + addr_b + " 800 400 4 1", "^sniff" + peer + " status=1$", kLineMs));
  ASSERT_TRUE(a->wait("^power-mode" + peer + " status=5 ", kLineMs)) << "command accepted";
  ASSERT_TRUE(a->wait("^power-mode" + peer + " status=2 value=800 ", kLineMs, &line));
  ASSERT_TRUE(a->command("power-mode-read " + addr_b, "^power-mode-read" + peer + " mode=2$", kLineMs));
  ASSERT_TRUE(a->command("active " + addr_b, "^active" + peer + " status=1$", kLineMs));
  ASSERT_TRUE(a->wait("^power-mode" + peer + " status=0 ", kLineMs));

  ASSERT_TRUE(a->command("park " + addr_b + " 100 50", "^park" + peer + " status=1$", kLineMs));
  ASSERT_TRUE(a->wait("^power-mode" + peer + " status=3 value=100 ", kLineMs));
  ASSERT_TRUE(a->command("ssr " + addr_b + " 800 2 4", "^ssr" + peer + " status=13$", kLineMs)) << "stored";
  ASSERT_TRUE(a->command("sniff " + addr_b + " 800 400 4 1", "^sniff" + peer + " status=1$", kLineMs));
  ASSERT_TRUE(a->wait("^power-mode" + peer + " status=0 ", kLineMs)) << "out of park first";
  ASSERT_TRUE(a->wait("^power-mode" + peer + " status=2 value=800 ", kLineMs));

  ASSERT_TRUE(a->command("role-switch " + addr_b + " 1", "^role-switch-started status=1$", kLineMs));
  ASSERT_TRUE(a->wait("^power-mode" + peer + " status=0 ", kLineMs)) << "the switch waits for active mode";
  ASSERT_TRUE(a->wait("^role-switch" + peer + " hci=0x00$", kLineMs));
  ASSERT_TRUE(a->wait("^role-change" + peer + " role=1 status=0x00$", kLineMs));
  ASSERT_TRUE(a->command("remote-features " + addr_b, "^remote-features ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "role"), "1");

  // A's capture: the commands in the order the power manager sent them.
  const std::vector<uint16_t> want = {0x0803 /*sniff*/, 0x0804 /*exit sniff*/, 0x0805 /*park*/,
                                      0x0806 /*exit park*/, 0x0811 /*subrating*/, 0x0803, 0x0804, 0x080B /*switch*/};
  std::vector<uint16_t> got;
  for (const auto& r : ReadCapture(*phones_[0])) {
    const Bytes& p = r.packet;
    if (p.size() < 3 || p[0] != 0x01) continue;
    const uint16_t op = static_cast<uint16_t>(p[1] | p[2] << 8);
    if (std::find(want.begin(), want.end(), op) != want.end()) got.push_back(op);
  }
  EXPECT_EQ(got, want);
  ExpectCaptureClean(phones_[0]->capture_path());
}

}  // namespace
}  // namespace zml::rig
