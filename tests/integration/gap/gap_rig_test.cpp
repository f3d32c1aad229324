// Two phones on one air, each running the stack driver: B runs two GAP
// servers on one PSM with a small MTU and A connects two clients to them; a
// write larger than the MTU arrives as several buffers and a partial read
// leaves the rest; a server that names another peer disconnects A's channel;
// the remote name comes back through GAP with GAP's status. GAP's inquiry
// and find-by-name find the other phone.
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;  // bound on one answer
constexpr int kLinkMs = 30000;  // bound on a page plus the channel set-up

class GapRigTest : public PhoneRigTest<> {
 protected:
  std::string OpenHandle(StackDriver* d, const std::string& args) {
    std::string line;
    EXPECT_TRUE(d->command("gap-open " + args, "^gap-open handle=", kLineMs, &line)) << args;
    return event_field(line, "handle");
  }
};

TEST_F(GapRigTest, TwoServersOnOnePsmMtuSplitPartialReadAndAddressCheck) {
  std::string addr_a, addr_b, line;
  StackDriver* a = StartPhone("a", &addr_a);
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(MakeConnectable(b, *phones_[1], kLineMs, kLinkMs));

  // Two servers on PSM 0x1001 offering an MTU of 100.
  const std::string hb1 = OpenHandle(b, "server 0x1001 - 0 100");
  const std::string hb2 = OpenHandle(b, "server 0x1001 - 0 100");
  ASSERT_NE(hb1, hb2);

  const std::string ha1 = OpenHandle(a, "client 0x1001 " + addr_b);
  ASSERT_TRUE(a->wait("^gap-event handle=" + ha1 + " event=opened mtu=100 bdaddr=" + addr_b + "$", kLinkMs))
      << phones_[0]->program_log();
  ASSERT_TRUE(b->wait("^gap-event handle=" + hb1 + " event=opened .*bdaddr=" + addr_a + "$", kLinkMs))
      << phones_[1]->program_log();
  // The second client is served by the second server of the same PSM.
  const std::string ha2 = OpenHandle(a, "client 0x1001 " + addr_b);
  ASSERT_TRUE(a->wait("^gap-event handle=" + ha2 + " event=opened mtu=100 ", kLinkMs)) << phones_[0]->program_log();
  ASSERT_TRUE(b->wait("^gap-event handle=" + hb2 + " event=opened ", kLinkMs)) << phones_[1]->program_log();

  // 250 bytes through an MTU of 100: three buffers at B.
  ASSERT_TRUE(a->command("gap-write-pattern " + ha1 + " 250 3", "^gap-written handle=" + ha1 + " ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "count"), "250") << line;
  EXPECT_EQ(event_field(line, "status"), "0x0000") << line;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(b->wait("^gap-event handle=" + hb1 + " event=data$", kLinkMs)) << i;
  // Five bytes, then the rest; nothing more arrived.
  ASSERT_TRUE(b->command("gap-read " + hb1 + " 5", "^gap-data handle=" + hb1 + " ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "count"), "5");
  EXPECT_EQ(event_field(line, "left"), "245");
  EXPECT_EQ(event_field(line, "bytes"), HexPattern(5, 3));
  ASSERT_TRUE(b->command("gap-read " + hb1 + " 4096", "^gap-data handle=" + hb1 + " ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "count"), "245");
  EXPECT_EQ(event_field(line, "bytes"), HexPattern(245, 8));
  for (const std::string& l : b->lines())
    EXPECT_EQ(l.find("gap-event handle=" + hb2 + " event=data"), std::string::npos) << l;

  // And back from B's second channel.
  ASSERT_TRUE(b->command("gap-write " + hb2 + " 0102030405060708", "^gap-written handle=" + hb2 + " count=8 ", kLineMs));
  ASSERT_TRUE(a->wait("^gap-event handle=" + ha2 + " event=data$", kLinkMs));
  ASSERT_TRUE(a->command("gap-read " + ha2, "^gap-data handle=" + ha2 + " ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "bytes"), "0102030405060708");

  // A server on PSM 0x1003 that serves only another address: A's channel is
  // disconnected and reported closed, B's block never opens.
  const std::string hb3 = OpenHandle(b, "server 0x1003 00:11:22:33:44:55");
  const std::string ha3 = OpenHandle(a, "client 0x1003 " + addr_b);
  ASSERT_TRUE(a->wait("^gap-event handle=" + ha3 + " event=closed$", kLinkMs)) << phones_[0]->program_log();
  ASSERT_TRUE(b->command("gap-info " + hb3, "^gap-info handle=" + hb3 + " ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "bdaddr"), "") << "the server still waits for its own peer: " << line;
  for (const std::string& l : b->lines())
    EXPECT_EQ(l.find("gap-event handle=" + hb3 + " "), std::string::npos) << l;

  // A closes its first channel: B is told; the other channel stays open.
  ASSERT_TRUE(a->command("gap-close " + ha1, "^gap-close handle=" + ha1 + " status=0x0000$", kLineMs));
  ASSERT_TRUE(b->wait("^gap-event handle=" + hb1 + " event=closed$", kLinkMs));
  ASSERT_TRUE(a->command("gap-write " + ha2 + " aa", "^gap-written handle=" + ha2 + " count=1 status=0x0000$", kLineMs));
  ASSERT_TRUE(b->wait("^gap-event handle=" + hb2 + " event=data$", kLinkMs));

  // The peer's name through GAP's wrapper, with GAP's status.
  ASSERT_TRUE(a->command("gap-name " + addr_b, "^gap-name-request status=0x010b$", kLineMs));
  ASSERT_TRUE(a->wait("^gap-name status=0x0000 ", kLinkMs, &line)) << phones_[0]->program_log();

  for (auto& p : phones_) ExpectCaptureClean(p->capture_path());
}

// GAP's inquiry reports the discoverable phone; find-by-name asks the
// devices found for their names and takes the one whose name begins with
// the wanted text; a name nobody has ends with "no results" and no address
// (not the address the search before found). Every wait names the air's
// state: when the emulated radio has crashed, each command times out and
// the failures say so.
TEST_F(GapRigTest, InquiryAndFindAddressByNamePrefix) {
  std::string addr_a, addr_b, line;
  StackDriver* a = StartPhone("a", &addr_a);
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->command("name set PhoneBravo", "^name-set ", kLineMs));
  const int before = ScanEnableAnswers(ReadCapture(*phones_[1]));
  ASSERT_TRUE(b->command("discoverable 2", "^discoverable mode=2$", kLineMs));
  ASSERT_TRUE(WaitCapture(*phones_[1], kLinkMs, [before](const auto& r) { return ScanEnableAnswers(r) > before; }));
  ASSERT_TRUE(MakeConnectable(b, *phones_[1], kLineMs, kLinkMs));

  auto state = [&] { return (air_->running() ? "" : "the air has ended\n") + phones_[0]->program_log(); };
  ASSERT_TRUE(a->command("gap-inquiry 3", "^gap-inquiry status=0x010b$", kLineMs));
  ASSERT_TRUE(a->wait("^gap-inq-result bdaddr=" + addr_b + " ", kLinkMs)) << state();
  ASSERT_TRUE(a->wait("^gap-inq-complete ", kLinkMs, &line)) << state();
  EXPECT_EQ(event_field(line, "status"), "0x0000") << line;

  ASSERT_TRUE(a->command("gap-find-name 3 Pho", "^gap-find-name status=0x010b$", kLineMs));
  ASSERT_TRUE(a->wait("^gap-find-addr ", kLinkMs * 2, &line)) << state();
  EXPECT_EQ(line, "gap-find-addr status=0x0000 bdaddr=" + addr_b) << state();
  ASSERT_TRUE(a->command("gap-find-name 2 Nobody", "^gap-find-name status=0x010b$", kLineMs));
  ASSERT_TRUE(a->wait("^gap-find-addr ", kLinkMs * 2, &line)) << state();
  EXPECT_EQ(line, "gap-find-addr status=0x0102 bdaddr=00:00:00:00:00:00") << state();
  EXPECT_TRUE(air_->running()) << "the emulated radio ended during the test";
}

}  // namespace
}  // namespace zml::rig
