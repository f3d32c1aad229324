// BNEP and PAN between two phones on one air, each running the stack
// driver: connections with each role pair from either side, protocol and
// multicast filters set and answered, numbered Ethernet frames both ways
// with compressed and general headers, all delivered unchanged and in order,
// an IPv4 ping and a DHCP discover carried whole; tshark decodes the BNEP
// frames of both captures with nothing malformed.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;
constexpr int kConnMs = 30000;
constexpr int kFramesMs = 300000;  // 1000 frames on a loaded machine

// An ICMP echo request from 192.168.44.2 to 192.168.44.1 and a DHCP
// discover (an IPv4/UDP broadcast), as the payloads behind the Ethernet
// header.
constexpr const char* kPing =
    "450000540000400040016155c0a82c02c0a82c010800d5c2000100003a2b3c4d00000000101112131415161718191a1b1c1d"
    "1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
constexpr const char* kDhcp =
    "4500011500000000401179d900000000ffffffff004400430101000001010600123456780000800000000000000000000000"
    "0000000000000211112222330000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000638253633501013703010306ff";

size_t CountLines(const std::string& out) {
  std::stringstream ls(out);
  std::string line;
  size_t n = 0;
  while (std::getline(ls, line))
    if (!line.empty() && line.rfind("Running as", 0) != 0) ++n;
  return n;
}

class PanRigTest : public PhoneRigTest<> {
 protected:
  void SetUp() override {
    PhoneRigTest<>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    a_ = StartPhone("a", &addr_a_);
    b_ = StartPhone("b", &addr_b_);
    ASSERT_TRUE(a_ && b_);
    Link(a_, b_, addr_a_, addr_b_);
    for (StackDriver* d : {a_, b_})
      ASSERT_TRUE(d->command("pan-register panu gn nap", "^pan-register status=0 roles=0x07$", kLineMs));
  }

  // from connects to `to` with the role pair; both report the connection.
  void Connect(StackDriver* from, StackDriver* to, const std::string& from_addr, const std::string& to_addr,
               const std::string& src, const std::string& dst, std::string* handle_from, std::string* handle_to) {
    std::string line;
    ASSERT_TRUE(from->command("pan-connect " + to_addr + " " + src + " " + dst, "^pan-connect status=0 handle=",
                              kLineMs, &line));
    *handle_from = line.substr(line.rfind('=') + 1);
    ASSERT_TRUE(from->wait("^pan-state handle=" + *handle_from + " peer=" + to_addr +
                               " result=0 role-change=0 local=" + src + " remote=" + dst + "$",
                           kConnMs))
        << PhoneOf(from).program_log();
    ASSERT_TRUE(to->wait("^pan-state handle=[0-9] peer=" + from_addr + " result=0 role-change=0 local=" + dst +
                             " remote=" + src + "$",
                         kConnMs, &line))
        << PhoneOf(to).program_log();
    const size_t h = line.find("handle=") + 7;
    *handle_to = line.substr(h, line.find(' ', h) - h);
  }

  void Disconnect(StackDriver* d, const std::string& handle, StackDriver* other, const std::string& other_handle) {
    ASSERT_TRUE(d->command("pan-disconnect " + handle, "^pan-disconnect status=0$", kLineMs));
    ASSERT_TRUE(other->wait("^pan-state handle=" + other_handle + " .* result=1 ", kConnMs))
        << PhoneOf(other).program_log();
  }

  // n numbered frames from `from` on its handle, with compressed headers
  // (to the peer, from this device) and then general ones (other addresses).
  void SendFrames(StackDriver* from, const std::string& h, const std::string& to_addr, int n) {
    std::string line;
    ASSERT_TRUE(from->command("pan-send " + h + " " + to_addr + " - " + std::to_string(n / 2) + " 18 1400",
                              "^pan-send handle=", kLineMs));
    ASSERT_TRUE(from->wait("^pan-send-done handle=" + h + " sent=" + std::to_string(n / 2) + " filtered=0 failed=0$",
                           kFramesMs, &line))
        << line << PhoneOf(from).program_log();
    ASSERT_TRUE(from->command("pan-send " + h + " 02:11:22:33:44:55 02:66:77:88:99:aa " + std::to_string(n - n / 2) +
                                  " 18 1400",
                              "^pan-send handle=", kLineMs));
    ASSERT_TRUE(from->wait("^pan-send-done handle=" + h + " sent=" + std::to_string(n - n / 2) +
                               " filtered=0 failed=0$",
                           kFramesMs, &line))
        << line;
  }

  // Once the receiver counted n test frames: all whole and in order.
  void ExpectReceived(StackDriver* to, const std::string& h, int n) {
    std::string line;
    ASSERT_TRUE(to->command("pan-counters " + h + " " + std::to_string(n), "^pan-counters handle=" + h + " ",
                            kFramesMs, &line))
        << PhoneOf(to).program_log();
    EXPECT_NE(line.find(" test=" + std::to_string(n) + " bad=0 gaps=0 ext=0 "), std::string::npos)
        << line << PhoneOf(to).program_log();
  }

  StackDriver* a_ = nullptr;
  StackDriver* b_ = nullptr;
  std::string addr_a_, addr_b_;
};

TEST_F(PanRigTest, EachRolePairConnectsFromEitherSide) {
  struct Pair {
    bool from_a;
    const char* src;
    const char* dst;
  };
  for (const Pair& p : {Pair{true, "panu", "nap"}, Pair{true, "panu", "gn"}, Pair{false, "nap", "panu"},
                        Pair{false, "gn", "panu"}, Pair{true, "panu", "panu"}}) {
    SCOPED_TRACE(std::string(p.src) + ">" + p.dst);
    StackDriver* from = p.from_a ? a_ : b_;
    StackDriver* to = p.from_a ? b_ : a_;
    std::string hf, ht;
    Connect(from, to, p.from_a ? addr_a_ : addr_b_, p.from_a ? addr_b_ : addr_a_, p.src, p.dst, &hf, &ht);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(from->command("bnep-status " + hf, "^bnep-status handle=" + hf + " .* mtu=1691 ", kLineMs));
    Disconnect(from, hf, to, ht);
    if (HasFatalFailure()) return;
  }
  // A role the peer does not accept: GN may only serve a PANU.
  ASSERT_TRUE(a_->command("pan-connect " + addr_b_ + " gn nap", "^error verb=pan-connect status=19$", kLineMs));
}

TEST_F(PanRigTest, FramesBothWaysArriveWholeAndInOrderAndTsharkDecodesThem) {
  std::string ha, hb;
  Connect(a_, b_, addr_a_, addr_b_, "panu", "nap", &ha, &hb);
  if (HasFatalFailure()) return;

  // Filters: A asks for IPv4, ARP and the test type only, and for one
  // multicast range; B's answers come back.
  ASSERT_TRUE(a_->command("pan-filter " + ha + " 0x0800 0x0806 0x88b5 0x88b5", "^pan-filter status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^pan-pfilt handle=" + hb + " ind=1 result=0 filters=0800080688b588b5$", kConnMs));
  ASSERT_TRUE(a_->wait("^pan-pfilt handle=" + ha + " ind=0 result=0 filters=-$", kConnMs));
  ASSERT_TRUE(a_->command("pan-mfilter " + ha + " 01:00:5e:00:00:00 01:00:5e:7f:ff:ff ff:ff:ff:ff:ff:ff "
                          "ff:ff:ff:ff:ff:ff",
                          "^pan-mfilter status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^pan-mfilt handle=" + hb + " ind=1 result=0 filters=01005e00000001005e7fffff", kConnMs));
  ASSERT_TRUE(a_->wait("^pan-mfilt handle=" + ha + " ind=0 result=0 filters=-$", kConnMs));
  ASSERT_TRUE(b_->command("bnep-status " + hb, "^bnep-status .* rcvd-pfilters=2 rcvd-mfilters=2 ", kLineMs));
  // B's IPv6 frame is filtered for A.
  ASSERT_TRUE(b_->command("pan-write " + hb + " " + addr_a_ + " - 0x86dd 6000000000003a40",
                          "^error verb=pan-write status=16$", kLineMs));

  SendFrames(a_, ha, addr_b_, 1000);
  if (HasFatalFailure()) return;
  ExpectReceived(b_, hb, 1000);
  SendFrames(b_, hb, addr_a_, 1000);
  if (HasFatalFailure()) return;
  ExpectReceived(a_, ha, 1000);

  // A ping and a DHCP discover arrive as they were sent.
  ASSERT_TRUE(b_->command("pan-watch " + hb + " 1", "^pan-watch ", kLineMs));
  ASSERT_TRUE(a_->command("pan-write " + ha + " " + addr_b_ + " - 0x0800 " + kPing, "^pan-write status=0 ", kLineMs));
  ASSERT_TRUE(b_->wait("^pan-data handle=" + hb + " src=" + addr_a_ + " dst=" + addr_b_ +
                           " proto=0x0800 ext=0 fwd=1 data=" + kPing + "$",
                       kConnMs));
  ASSERT_TRUE(a_->command("pan-write " + ha + " ff:ff:ff:ff:ff:ff 02:11:11:22:22:33 0x0800 " + kDhcp,
                          "^pan-write status=0 ", kLineMs));
  ASSERT_TRUE(b_->wait("^pan-data handle=" + hb + " src=02:11:11:22:22:33 dst=FF:FF:FF:FF:FF:FF proto=0x0800 ext=0 "
                           "fwd=1 data=" + std::string(kDhcp) + "$",
                       kConnMs));

  // Give the capture the last frames: a disconnect that B sees.
  Disconnect(a_, ha, b_, hb);
  for (StackDriver* d : {a_, b_}) {
    const std::string cap = PhoneOf(d).capture_path();
    std::string all;
    EXPECT_EQ(run_command({"tshark", "-r", cap}, &all), 0) << all;
    EXPECT_EQ(all.find("alformed"), std::string::npos) << all;
    std::string out;
    EXPECT_EQ(run_command({"tshark", "-r", cap, "-Y", "btbnep", "-T", "fields", "-e", "btbnep.bnep_type"}, &out), 0);
    EXPECT_GE(CountLines(out), 2000u);
    out.clear();
    EXPECT_EQ(run_command({"tshark", "-r", cap, "-Y", "btbnep.bnep_type == 0x02", "-T", "fields", "-e",
                           "frame.number"},
                          &out),
              0);
    EXPECT_GE(CountLines(out), 500u) << "compressed frames";
    out.clear();
    EXPECT_EQ(run_command({"tshark", "-r", cap, "-Y", "btbnep.bnep_type == 0x00", "-T", "fields", "-e",
                           "frame.number"},
                          &out),
              0);
    EXPECT_GE(CountLines(out), 500u) << "general frames";
    out.clear();
    EXPECT_EQ(run_command({"tshark", "-r", cap, "-Y", "icmp.type == 8 || dhcp", "-T", "fields", "-e", "frame.number"},
                          &out),
              0);
    EXPECT_EQ(CountLines(out), 2u) << "ping and DHCP discover";
  }
}

}  // namespace
}  // namespace zml::rig
