// Two phones on one air, each running the stack driver: B registers a PSM
// and answers channels; A links to B, opens a channel to the PSM, and both
// configure it with the MTUs they ask for; data of 1 byte and of the MTU
// goes through and one byte more is refused; a 60 kB transfer in MTU-sized
// SDUs arrives whole and in order; A's echo request is answered; the
// information exchange gave each side the other's extended features; the
// channel closes from either side.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/integration/l2cap/l2cap_capture.h"
#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = kRigLineMs;
constexpr int kLinkMs = kRigLinkMs;
constexpr int kDataMs = 60000;  // bound on the 60 kB transfer

// The driver's checksum (Fletcher-16) of count SDUs of n bytes written by
// "l2cap-write CID fill n count": byte j of a command is j mod 251.
struct Sum {
  uint16_t s1 = 0, s2 = 0;
  void add(uint32_t n, uint32_t count) {
    for (uint32_t j = 0; j < n * count; ++j) {
      s1 = static_cast<uint16_t>((s1 + j % 251) % 255);
      s2 = static_cast<uint16_t>((s2 + s1) % 255);
    }
  }
  std::string hex() const {
    char b[16];
    std::snprintf(b, sizeof b, "0x%04x", (s2 << 8) | s1);
    return b;
  }
};

class L2capRigTest : public PhoneRigTest<> {
 protected:
  // Waits until bytes have arrived on the channel, then reads (and forgets)
  // them: the l2cap-read line in *line.
  void ReadAll(StackDriver* d, const std::string& cid, uint32_t bytes, int deadline_ms, std::string* line) {
    ASSERT_TRUE(d->command("l2cap-expect " + cid + " " + std::to_string(bytes), "^l2cap-expect ", kLineMs));
    ASSERT_TRUE(d->wait("^l2cap-received cid=" + cid + " ", deadline_ms, line)) << "only part arrived";
    ASSERT_TRUE(d->command("l2cap-read " + cid, "^l2cap-read ", kLineMs, line));
  }
  // Opens A's channel to B's PSM; both ends configured. Returns A's and B's CIDs.
  void Open(StackDriver* a, StackDriver* b, const std::string& addr_b, std::string* cid_a, std::string* cid_b) {
    std::string line;
    ASSERT_TRUE(a->command("l2cap-connect " + addr_b + " 0x1001", "^l2cap-connecting ", kLineMs, &line));
    *cid_a = event_field(line, "cid");
    ASSERT_TRUE(b->wait("^l2cap-incoming ", kLinkMs, &line)) << phones_[1]->program_log();
    *cid_b = event_field(line, "cid");
    ASSERT_TRUE(a->wait("^l2cap-connected cid=" + *cid_a + " result=0x0000", kLinkMs, &line)) << line;
    ASSERT_TRUE(a->wait("^l2cap-config-cfm cid=" + *cid_a + " ", kLinkMs, &line));
    EXPECT_EQ(event_field(line, "result"), "0") << line;
    ASSERT_TRUE(b->wait("^l2cap-config-cfm cid=" + *cid_b + " ", kLinkMs, &line));
    EXPECT_EQ(event_field(line, "result"), "0") << line;
  }
};

TEST_F(L2capRigTest, ChannelConfiguresMovesDataEchoesAndCloses) {
  std::string addr_a, addr_b, line;
  StackDriver* a = StartPhone("a", &addr_a);
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_TRUE(a && b);
  // A asks an MTU of 1000, B of 800.
  ASSERT_TRUE(a->command("l2cap-register 0x1001 1000", "^l2cap-registered psm=0x1001 mtu=1000$", kLineMs));
  ASSERT_TRUE(b->command("l2cap-register 0x1001 800", "^l2cap-registered psm=0x1001 mtu=800$", kLineMs));
  ASSERT_NO_FATAL_FAILURE(Link(a, b, addr_a, addr_b));
  std::string cid_a, cid_b;
  ASSERT_NO_FATAL_FAILURE(Open(a, b, addr_b, &cid_a, &cid_b));
  // Each side was told the other's MTU in the peer's request.
  ASSERT_TRUE(b->wait("^l2cap-config-ind cid=" + cid_b + " mtu=1000", kLineMs));
  ASSERT_TRUE(a->wait("^l2cap-config-ind cid=" + cid_a + " mtu=800", kLineMs));

  // 1 byte and B's MTU go through; one byte more is refused.
  ASSERT_TRUE(a->command("l2cap-write " + cid_a + " 5a", "^l2cap-write ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "result"), "1") << line;
  ASSERT_TRUE(a->command("l2cap-write " + cid_a + " fill 800", "^l2cap-write ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "result"), "1") << line;
  ASSERT_TRUE(a->command("l2cap-write " + cid_a + " fill 801", "^l2cap-write ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "result"), "0") << line;
  EXPECT_EQ(event_field(line, "accepted"), "0") << line;
  Sum expect;
  expect.s1 = 0x5a % 255;
  expect.s2 = expect.s1;
  expect.add(800, 1);
  // Both SDUs at B.
  ASSERT_NO_FATAL_FAILURE(ReadAll(b, cid_b, 801, kLineMs, &line));
  EXPECT_EQ(event_field(line, "bytes"), "801") << line;
  EXPECT_EQ(event_field(line, "sdus"), "2") << line;
  EXPECT_EQ(event_field(line, "sum"), expect.hex()) << line;

  // 60 kB in SDUs of B's MTU. A write refused on a congested channel is
  // made again once the channel reports relief.
  Sum big;
  uint32_t written = 0;
  while (written < 60000) {
    const size_t mark = a->lines().size();
    ASSERT_TRUE(a->command("l2cap-write " + cid_a + " fill 800 1", "^l2cap-write ", kLineMs, &line));
    if (event_field(line, "accepted") == "1") {
      big.add(800, 1);
      written += 800;
      continue;
    }
    // Refused: wait for the relief that follows the congestion.
    bool relief = false;
    for (size_t i = mark; i < a->lines().size() && !relief; ++i)
      relief = a->lines()[i].rfind("l2cap-congestion cid=" + cid_a + " on=0", 0) == 0;
    if (!relief) {
      ASSERT_TRUE(a->wait("^l2cap-congestion cid=" + cid_a + " on=0", kDataMs)) << line;
    }
  }
  ASSERT_EQ(written, 60000u);
  ASSERT_NO_FATAL_FAILURE(ReadAll(b, cid_b, written, kDataMs, &line));
  EXPECT_EQ(event_field(line, "bytes"), std::to_string(written)) << line;
  EXPECT_EQ(event_field(line, "sdus"), "75") << line;
  EXPECT_EQ(event_field(line, "sum"), big.hex()) << "arrived whole and in order: " << line;

  // Echo and the information exchange.
  ASSERT_TRUE(a->command("l2cap-echo " + addr_b, "^l2cap-echo ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "result"), "0") << line;
  ASSERT_TRUE(a->command("l2cap-info " + addr_b, "^l2cap-info ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "features"), "0x00b8") << line;
  EXPECT_EQ(event_field(line, "fixed"), "0200000000000000") << line;

  // B closes; A is told and answers.
  ASSERT_TRUE(b->command("l2cap-disconnect " + cid_b, "^l2cap-disconnected cid=" + cid_b + " result=0x0000",
                         kLinkMs));
  ASSERT_TRUE(a->wait("^l2cap-disconnect-ind cid=" + cid_a + " ack=1", kLineMs));

  // Again, closed by A this time.
  ASSERT_NO_FATAL_FAILURE(Open(a, b, addr_b, &cid_a, &cid_b));
  ASSERT_TRUE(a->command("l2cap-disconnect " + cid_a, "^l2cap-disconnected cid=" + cid_a + " result=0x0000",
                         kLinkMs));
  ASSERT_TRUE(b->wait("^l2cap-disconnect-ind cid=" + cid_b + " ack=1", kLineMs));
  for (auto& p : phones_) CaptureClean(p->capture_path());
}

// Congestion end to end: A writes SDUs in one command faster than the air
// takes them. The channel reports congestion when its queue holds one buffer
// more than its quota (the write that did it answers "queued, congested",
// the next is refused), and relief when the queue is down to half the quota;
// every SDU accepted reaches B whole and in order, and writes go again after.
TEST_F(L2capRigTest, CongestionOnAndOffAtTheQuota) {
  std::string addr_a, addr_b, line;
  StackDriver* a = StartPhone("a", &addr_a);
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->command("l2cap-register 0x1001", "^l2cap-registered psm=0x1001 ", kLineMs));
  ASSERT_TRUE(b->command("l2cap-register 0x1001", "^l2cap-registered psm=0x1001 ", kLineMs));
  ASSERT_NO_FATAL_FAILURE(Link(a, b, addr_a, addr_b));
  std::string cid_a, cid_b;
  ASSERT_NO_FATAL_FAILURE(Open(a, b, addr_b, &cid_a, &cid_b));

  ASSERT_TRUE(a->command("l2cap-quota " + cid_a, "^l2cap-quota cid=" + cid_a + " ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "queued"), "0") << line;
  const int quota = std::stoi(event_field(line, "quota"));
  ASSERT_GT(quota, 1) << line;
  EXPECT_GT(std::stoi(event_field(line, "link_quota")), 0) << line;

  // Far more than the quota in one command: the driver stops at the refusal.
  ASSERT_TRUE(a->command("l2cap-write " + cid_a + " fill 600 400", "^l2cap-write ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "result"), "0") << line;
  const int accepted = std::stoi(event_field(line, "accepted"));
  EXPECT_GT(accepted, quota) << line;
  ASSERT_TRUE(a->wait("^l2cap-congestion cid=" + cid_a + " on=1 ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "queued"), std::to_string(quota + 1)) << line;
  EXPECT_EQ(event_field(line, "quota"), std::to_string(quota)) << line;
  ASSERT_TRUE(a->wait("^l2cap-congestion cid=" + cid_a + " on=0 ", kDataMs, &line));
  EXPECT_EQ(event_field(line, "queued"), std::to_string(quota / 2)) << line;

  Sum sent;
  sent.add(600, static_cast<uint32_t>(accepted));
  ASSERT_NO_FATAL_FAILURE(ReadAll(b, cid_b, 600u * accepted, kDataMs, &line));
  EXPECT_EQ(event_field(line, "bytes"), std::to_string(600 * accepted)) << line;
  EXPECT_EQ(event_field(line, "sdus"), std::to_string(accepted)) << line;
  EXPECT_EQ(event_field(line, "sum"), sent.hex()) << line;

  // Relieved: the channel takes writes again, and its queue has drained.
  ASSERT_TRUE(a->command("l2cap-write " + cid_a + " 5a", "^l2cap-write ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "result"), "1") << line;
  ASSERT_TRUE(a->command("l2cap-quota " + cid_a, "^l2cap-quota cid=" + cid_a + " ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "queued"), "0") << line;
}

}  // namespace
}  // namespace zml::rig
