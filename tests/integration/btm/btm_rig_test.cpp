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

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kUpMs = 30000;       // bound on the bring-up (not a timing check)
constexpr int kLineMs = 10000;     // bound on one answer
constexpr int kInquiryMs = 60000;  // bound on an inquiry of 4 x 1.28 s, with room for a loaded machine
constexpr int kLinkMs = 20000;     // bound on a page

constexpr uint8_t kInquiryResultRssi = 0x22;
constexpr uint8_t kDisconnComplete = 0x05;
constexpr uint16_t kDisconnect = 0x0406;

constexpr uint8_t kExtInquiryResult = 0x2F;

class BtmRigTest : public PhoneRigTest<> {
 protected:
  // Lines matching pattern among those seen from index on.
  static std::vector<std::string> LinesFrom(StackDriver* d, size_t from, const std::string& pattern) {
    std::vector<std::string> out;
    const std::vector<std::string>& all = d->lines();
    const std::regex re(pattern);
    for (size_t i = from; i < all.size(); ++i)
      if (std::regex_search(all[i], re)) out.push_back(all[i]);
    return out;
  }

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
  ASSERT_TRUE(MakeConnectable(b, *phones_[1], kLineMs, kLinkMs));
  const int scans = ScanEnableAnswers(ReadCapture(*phones_[1]));
  ASSERT_TRUE(b->command("discoverable 2", "^discoverable mode=2$", kLineMs));
  // Inquiry scan is on once B's controller has answered that scan write.
  ASSERT_TRUE(WaitCapture(*phones_[1], kLinkMs, [scans](const auto& r) { return ScanEnableAnswers(r) > scans; }));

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

  ASSERT_TRUE(MakeConnectable(b, *phones_[1], kLineMs, kLinkMs));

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

// The same against the independent peer: it answers inquiries and name
// requests (with its controller's name) and accepts the page itself.
TEST_F(BtmRigTest, PhoneFindsNamesLinksAndUnlinksTheIndependentPeer) {
  if (std::string(ZML_PEER_BINARY).empty())
    GTEST_SKIP() << "zml-peer not built: the bluez-source package's tarball is missing (tools/packages.txt)";
  std::string addr_a, addr_p, line, error;
  StackDriver* a = StartPhone("a", &addr_a);
  ASSERT_TRUE(a);
  auto proc = PeerProcess::start(*air_, ZML_PEER_BINARY, "x", &error);
  ASSERT_TRUE(proc) << error;
  auto peer = StackDriver::connect_socket(proc->control_path(), kUpMs, &error);
  ASSERT_TRUE(peer) << error << "\n" << proc->log();
  line = peer->lines().front();
  if (event_field(line, "up") != "1") {
    ASSERT_TRUE(peer->wait("^ready bdaddr=", kUpMs, &line)) << proc->log();
  }
  addr_p = event_field(line, "bdaddr");
  ASSERT_FALSE(addr_p.empty()) << line;
  ASSERT_TRUE(peer->command("scan on", "^cmd opcode=0x0c1a status=0x00$", kLineMs));

  ASSERT_TRUE(a->command("inquiry 4", "^inquiry status=1$", kLineMs));
  ASSERT_TRUE(a->wait("^inq-result bdaddr=" + addr_p + " ", kInquiryMs, &line)) << phones_[0]->program_log();
  EXPECT_EQ(event_field(line, "rssi_valid"), "1") << line;
  ASSERT_TRUE(a->wait("^inq-complete status=0 ", kInquiryMs));

  ASSERT_TRUE(a->command("remote-name " + addr_p, "^remote-name bdaddr=" + addr_p + " ", kLinkMs, &line));
  // The peer's driver sets no name: its controller answers with the name
  // it holds, and the request completes with success.
  EXPECT_EQ(event_field(line, "status"), "0") << line;

  ASSERT_TRUE(a->command("acl-watch", "^acl-watch links=0$", kLineMs));
  ASSERT_TRUE(a->command("acl-connect " + addr_p, "^acl-connect ", kLineMs));
  ASSERT_TRUE(a->wait("^acl-up bdaddr=" + addr_p + " ", kLinkMs, &line)) << phones_[0]->program_log();
  EXPECT_EQ(event_field(line, "role"), "0") << line;
  EXPECT_NE(event_field(line, "features"), "0000000000000000") << line;
  ASSERT_TRUE(peer->wait("^conn handle=", kLineMs)) << proc->log();

  ASSERT_TRUE(a->command("acl-disconnect " + addr_p, "^acl-disconnect ", kLineMs));
  ASSERT_TRUE(a->wait("^acl-down bdaddr=" + addr_p + " ", kLinkMs, &line));
  const std::vector<Bytes> disc = EventsIn(ReadCapture(*phones_[0]), kDisconnComplete);
  ASSERT_FALSE(disc.empty());
  ASSERT_GE(disc.back().size(), 4u);
  char reason[8];
  std::snprintf(reason, sizeof reason, "0x%02x", disc.back()[3]);
  EXPECT_EQ(event_field(line, "reason"), reason);
  ExpectCaptureClean(phones_[0]->capture_path());
  peer.reset();
  const std::string log = proc->log();
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

}  // namespace
}  // namespace zml::rig

namespace zml::rig {
namespace {

// Inquiry results scripted into a running inquiry by the chip model's
// inject: each row's events reach the stack as if the controller sent
// them, and the driver's lines show what the device manager reported.
struct InjectRow {
  const char* name;
  const char* inquiry;                  // the driver's inquiry line
  std::vector<std::vector<std::pair<uint8_t, int8_t>>> events;  // responses (last address byte, RSSI)
  bool end_with_complete;               // inject Inquiry Complete after the events
  std::vector<std::string> results;     // "NN RSSI" of each inq-result line, in order
  std::string complete;                 // the inq-complete line
  int cancels;                          // Inquiry Cancel commands the host sent
};

// 00:11:22:33:44:NN
std::string InjectedAddr(uint8_t last) {
  char s[24];
  std::snprintf(s, sizeof s, "00:11:22:33:44:%02X", last);
  return s;
}

// An Inquiry Result with RSSI as an H4 packet (type, code, length, count,
// then per response: address, page-scan repetition mode, reserved, class,
// clock offset, RSSI; Core v2.1 + EDR, Vol 2, Part E, 7.7.33).
std::string RssiEventHex(const std::vector<std::pair<uint8_t, int8_t>>& responses) {
  std::string hex;
  char b[64];
  std::snprintf(b, sizeof b, "0422%02x%02x", static_cast<unsigned>(1 + 14 * responses.size()),
                static_cast<unsigned>(responses.size()));
  hex += b;
  for (const auto& r : responses) {
    std::snprintf(b, sizeof b, "%02x4433221100" "01" "00" "0c025a" "3412" "%02x", r.first,
                  static_cast<uint8_t>(r.second));
    hex += b;
  }
  return hex;
}

class BtmInjectTest : public BtmRigTest, public ::testing::WithParamInterface<InjectRow> {};

TEST_P(BtmInjectTest, ScriptedResultsAreReportedAsTheRulesSay) {
  const InjectRow& row = GetParam();
  std::string addr;
  StackDriver* a = StartPhone("a", &addr);
  ASSERT_TRUE(a);
  const size_t mark = a->lines().size();
  ASSERT_TRUE(a->command(row.inquiry, "^inquiry status=1$", kLineMs));
  ASSERT_TRUE(phones_[0]->wait_command(0x0401, 1, 10)) << "Inquiry sent";
  for (const auto& ev : row.events) {
    const std::string reply = phones_[0]->control("inject " + RssiEventHex(ev));
    ASSERT_EQ(reply.rfind("ok", 0), 0u) << reply;
  }
  if (row.end_with_complete) {
    ASSERT_EQ(phones_[0]->control("inject 04010100").rfind("ok", 0), 0u);
  }
  std::string line;
  ASSERT_TRUE(a->wait("^inq-complete ", kInquiryMs, &line));
  EXPECT_EQ(line, row.complete);
  std::vector<std::string> got;
  for (const std::string& l : LinesFrom(a, mark, "^inq-result ")) {
    const std::string bda = event_field(l, "bdaddr");
    got.push_back(bda.substr(bda.size() - 2) + " " + event_field(l, "rssi"));
  }
  EXPECT_EQ(got, row.results);
  EXPECT_EQ(phones_[0]->control("count 0402"), "ok " + std::to_string(row.cancels)) << "Inquiry Cancel commands";
}

std::vector<std::pair<uint8_t, int8_t>> Devices(uint8_t first, uint8_t n) {
  std::vector<std::pair<uint8_t, int8_t>> out;
  for (uint8_t i = 0; i < n; ++i) out.emplace_back(static_cast<uint8_t>(first + i), -60);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BtmInjectTest,
    ::testing::Values(
        InjectRow{"DuplicateReportedOnce", "inquiry 8 0 1", {{{0x01, -60}}, {{0x01, -60}}, {{0x01, -65}}}, true,
                  {"01 -60"}, "inq-complete status=0 results=1", 0},
        InjectRow{"RssiRiseWithTheUpdateFlag", "inquiry 8 0 1", {{{0x01, -60}}, {{0x01, -50}}}, true,
                  {"01 -60", "01 -50"}, "inq-complete status=0 results=1", 0},
        InjectRow{"CancelAfterTheMaximumCount", "inquiry 8 3 0", {{{0x01, -60}, {0x02, -61}, {0x03, -62}, {0x04, -63}}},
                  false, {"01 -60", "02 -61", "03 -62"}, "inq-complete status=0 results=3", 1}),
    [](const ::testing::TestParamInfo<InjectRow>& info) { return std::string(info.param.name); });

TEST_F(BtmRigTest, FortyFirstInjectedDeviceEvictsTheOldest) {
  std::string addr;
  StackDriver* a = StartPhone("a", &addr);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->command("inquiry 8", "^inquiry status=1$", kLineMs));
  ASSERT_TRUE(phones_[0]->wait_command(0x0401, 1, 10));
  for (uint8_t first = 1; first <= 40; first += 8)
    ASSERT_EQ(phones_[0]->control("inject " + RssiEventHex(Devices(first, 8))).rfind("ok", 0), 0u);
  ASSERT_TRUE(a->wait("^inq-result bdaddr=" + InjectedAddr(40) + " ", kInquiryMs));
  ASSERT_TRUE(a->command("inq-db " + InjectedAddr(1), "^inq-db entries=40 bdaddr=" + InjectedAddr(1) + " found=1$",
                         kLineMs));
  ASSERT_EQ(phones_[0]->control("inject " + RssiEventHex(Devices(41, 1))).rfind("ok", 0), 0u);
  ASSERT_TRUE(a->wait("^inq-result bdaddr=" + InjectedAddr(41) + " ", kInquiryMs));
  // Device 1's report is the oldest (or ties with others and comes first in
  // the table): it makes room.
  ASSERT_TRUE(a->command("inq-db " + InjectedAddr(1), "^inq-db entries=40 bdaddr=" + InjectedAddr(1) + " found=0$",
                         kLineMs));
  ASSERT_TRUE(a->command("inq-db " + InjectedAddr(41), "found=1$", kLineMs));
  ASSERT_TRUE(a->command("inquiry-cancel", "^inquiry-cancel status=0$", kLineMs));
}

}  // namespace
}  // namespace zml::rig
