// Two phones on one air, each running the stack driver, open a channel in
// enhanced retransmission or streaming mode and move 200 kB over it while
// both chip models drop 10 % and corrupt 2 % of the ACL packets they pass
// to their daemon (seeded, so a run can be repeated). Enhanced
// retransmission delivers every SDU once, in order and unchanged (or ends
// the channel after the maximum transmit count); streaming delivers in
// order, never twice, and counts what it lost.
//
// For a look by hand: ERTM_LOSS_A / ERTM_LOSS_B replace the chip models'
// impair lines ("impair off" for none), ERTM_MS the transfer bound and
// ERTM_TRACE sets both stacks' L2CAP trace level (ZML_RIG_KEEP keeps the
// phones' logs and captures).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = kRigLineMs;
constexpr int kLinkMs = kRigLinkMs;
// Bound on one 200 kB transfer under loss (about 200 s here: every lost
// S-frame or retransmission waits for the 2 s retransmission or the 12 s
// monitor time-out).
const int kTransferMs = getenv("ERTM_MS") ? atoi(getenv("ERTM_MS")) : 480000;
constexpr int kSduLen = 1000;
constexpr int kSdus = 200;
// SDUs of 1000 bytes in frames of at most 180 payload bytes (start,
// continuations, end), so that each frame fits one ACL packet of the air.
constexpr const char* kOptions = " mtu=1500 mps=180 win=20 max=20";
const char* const kLossA = getenv("ERTM_LOSS_A") ? getenv("ERTM_LOSS_A") : "impair drop=10,corrupt=2,seed=11";
const char* const kLossB = getenv("ERTM_LOSS_B") ? getenv("ERTM_LOSS_B") : "impair drop=10,corrupt=2,seed=29";

class ErtmRigTest : public PhoneRigTest<> {
 protected:
  // Registers the PSM on both in the mode, links them and opens A's channel
  // to B; both report it open in that mode.
  void Open(const std::string& mode, std::string* cid_a, std::string* cid_b) {
    std::string addr_a, addr_b, line;
    a_ = StartPhone("a", &addr_a);
    b_ = StartPhone("b", &addr_b);
    ASSERT_TRUE(a_ && b_);
    for (StackDriver* d : {a_, b_})
      ASSERT_TRUE(d->command("ertm-register 0x1003 " + mode + kOptions, "^ertm-registered psm=0x1003 mode=" + mode,
                             kLineMs));
    ASSERT_NO_FATAL_FAILURE(Link(a_, b_, addr_a, addr_b));
    ASSERT_TRUE(a_->command("ertm-connect " + addr_b + " 0x1003", "^ertm-connecting ", kLineMs, &line));
    *cid_a = event_field(line, "cid");
    ASSERT_TRUE(b_->wait("^ertm-incoming ", kLinkMs, &line));
    *cid_b = event_field(line, "cid");
    ASSERT_TRUE(a_->wait("^ertm-open cid=" + *cid_a + " ", kLinkMs, &line)) << phones_[0]->program_log();
    EXPECT_EQ(event_field(line, "mode"), mode) << line;
    EXPECT_LE(Num(line, "tx_mps"), 180u) << line;
    EXPECT_GT(Num(line, "tx_mps"), 0u) << line;
    EXPECT_EQ(event_field(line, "fcs"), "1") << line;
    ASSERT_TRUE(b_->wait("^ertm-open cid=" + *cid_b + " ", kLinkMs, &line));
    EXPECT_EQ(event_field(line, "mode"), mode) << line;
  }
  void Impair() {
    if (getenv("ERTM_TRACE")) {
      EXPECT_TRUE(a_->command(std::string("ertm-trace ") + getenv("ERTM_TRACE"), "^ertm-trace ", kLineMs));
      EXPECT_TRUE(b_->command(std::string("ertm-trace ") + getenv("ERTM_TRACE"), "^ertm-trace ", kLineMs));
    }
    EXPECT_EQ(phones_[0]->control(kLossA), "ok");
    EXPECT_EQ(phones_[1]->control(kLossB), "ok");
  }
  unsigned long Num(const std::string& line, const char* key) { return std::stoul(event_field(line, key)); }

  StackDriver* a_ = nullptr;
  StackDriver* b_ = nullptr;
};

TEST_F(ErtmRigTest, ErtmDeliversEverySduOnceInOrderUnderLossAndCorruption) {
  std::string cid_a, cid_b, line;
  ASSERT_NO_FATAL_FAILURE(Open("ertm", &cid_a, &cid_b));
  Impair();
  ASSERT_TRUE(a_->command("ertm-write " + cid_a + " " + std::to_string(kSduLen) + " " + std::to_string(kSdus),
                          "^ertm-write ", kLineMs));
  ASSERT_TRUE(a_->wait("^(ertm-sent cid=" + cid_a + " |ertm-disconnect-ind cid=" + cid_a + " )", kTransferMs, &line))
      << phones_[0]->program_log() << "\n-------- B\n" << phones_[1]->program_log();
  const bool sent = line.rfind("ertm-sent", 0) == 0;
  if (sent) {
    // The sender's report can come before the last frames have crossed the
    // air (its queues drained with frames in flight): wait until B has them.
    ASSERT_TRUE(b_->command("ertm-expect " + cid_b + " " + std::to_string(kSdus), "^ertm-received cid=" + cid_b + " ",
                            kTransferMs))
        << phones_[1]->program_log();
  }
  std::string read;
  ASSERT_TRUE(b_->command("ertm-read " + cid_b, "^ertm-read ", kLineMs, &read));
  // Whatever arrived arrived once, in order and unchanged.
  EXPECT_EQ(event_field(read, "bad"), "0") << read;
  EXPECT_EQ(event_field(read, "out_of_order"), "0") << read;
  EXPECT_EQ(event_field(read, "gaps"), "0") << read;
  if (sent) {
    EXPECT_EQ(Num(read, "sdus"), static_cast<unsigned long>(kSdus)) << read;
    EXPECT_EQ(Num(read, "bytes"), static_cast<unsigned long>(kSdus * kSduLen)) << read;
  } else {
    // The channel ended after the maximum transmit count: what arrived
    // before is a whole, ordered prefix (checked above).
    RecordProperty("ended_after_max_transmit", read);
  }
  // The loss was real and repaired by retransmission.
  std::string stats;
  ASSERT_TRUE(a_->command("ertm-stats " + cid_a, "^ertm-stats ", kLineMs, &stats));
  EXPECT_GT(Num(stats, "i_resent"), 0u) << stats;
  EXPECT_GE(Num(stats, "i_sent"), static_cast<unsigned long>(kSdus * 6)) << stats;
  EXPECT_GT(Num(stats, "s_rcvd"), 0u) << stats;
  const auto state_b = phones_[1]->state();
  EXPECT_GT(std::stoul(state_b.at("acl_dropped")), 0u);
  EXPECT_GT(std::stoul(state_b.at("acl_corrupted")), 0u);
  ASSERT_TRUE(b_->command("ertm-stats " + cid_b, "^ertm-stats ", kLineMs, &stats));
  EXPECT_EQ(Num(stats, "delivered"), Num(read, "sdus")) << stats;
  EXPECT_GT(Num(stats, "dropped"), 0u) << "corrupted frames fail their FCS: " << stats;
}

TEST_F(ErtmRigTest, StreamingDeliversInOrderNeverTwiceAndCountsLosses) {
  std::string cid_a, cid_b, line;
  ASSERT_NO_FATAL_FAILURE(Open("stream", &cid_a, &cid_b));
  Impair();
  ASSERT_TRUE(a_->command("ertm-write " + cid_a + " " + std::to_string(kSduLen) + " " + std::to_string(kSdus),
                          "^ertm-write ", kLineMs));
  ASSERT_TRUE(a_->wait("^ertm-sent cid=" + cid_a + " ", kTransferMs, &line)) << phones_[0]->program_log();
  // One more SDU on a clean link: once it is in, everything before it was
  // received or lost.
  EXPECT_EQ(phones_[1]->control("impair off"), "ok");
  ASSERT_TRUE(a_->command("ertm-write " + cid_a + " " + std::to_string(kSduLen) + " 1", "^ertm-write ", kLineMs));
  std::string read;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(b_->command("ertm-read " + cid_b, "^ertm-read ", kLineMs, &read));
    if (event_field(read, "last") == std::to_string(kSdus + 1)) break;
  }
  ASSERT_EQ(event_field(read, "last"), std::to_string(kSdus + 1)) << read;
  EXPECT_EQ(event_field(read, "bad"), "0") << read;
  EXPECT_EQ(event_field(read, "out_of_order"), "0") << "never twice, never backwards: " << read;
  EXPECT_EQ(Num(read, "sdus") + Num(read, "gaps"), static_cast<unsigned long>(kSdus + 1)) << read;
  EXPECT_GT(Num(read, "gaps"), 0u) << read;
  // About 12 % of the frames are lost and an SDU takes six: roughly half
  // the SDUs arrive whole. Far fewer means frames went out of order.
  EXPECT_GE(Num(read, "sdus"), 40u) << read;
  std::string stats;
  ASSERT_TRUE(b_->command("ertm-stats " + cid_b, "^ertm-stats ", kLineMs, &stats));
  EXPECT_GT(Num(stats, "lost"), 0u) << stats;
  EXPECT_EQ(Num(stats, "s_sent"), 0u) << "streaming sends no S-frames: " << stats;
  EXPECT_EQ(Num(stats, "delivered"), Num(read, "sdus")) << stats;
}

// The driver writes exactly the SDUs it is asked for, in either mode, also
// when the stack reports a frame sent from inside the write (streaming
// mode): two SDUs are twelve I-frames of at most 180 bytes, and no more
// ever follow.
class ErtmExactWriteTest : public ErtmRigTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ErtmExactWriteTest, WriteSendsExactlyTheSdusAskedFor) {
  std::string cid_a, cid_b, line;
  ASSERT_NO_FATAL_FAILURE(Open(GetParam(), &cid_a, &cid_b));
  ASSERT_TRUE(a_->command("ertm-write " + cid_a + " " + std::to_string(kSduLen) + " 2", "^ertm-write ", kLineMs));
  ASSERT_TRUE(a_->wait("^ertm-sent cid=" + cid_a + " ", kLinkMs, &line)) << phones_[0]->program_log();
  EXPECT_EQ(event_field(line, "sdus"), "2") << line;
  std::string read;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(b_->command("ertm-read " + cid_b, "^ertm-read ", kLineMs, &read));
    if (Num(read, "last") >= 2) break;
  }
  std::string stats;
  ASSERT_TRUE(a_->command("ertm-stats " + cid_a, "^ertm-stats ", kLineMs, &stats));
  EXPECT_EQ(Num(stats, "i_sent"), 12u) << stats;
  // Everything the writer sent has arrived once the receiver answers after it.
  ASSERT_TRUE(a_->command("sync done", "^sync ", kLineMs));
  ASSERT_TRUE(b_->command("ertm-read " + cid_b, "^ertm-read ", kLineMs, &read));
  EXPECT_EQ(event_field(read, "sdus"), "2") << read;
  EXPECT_EQ(event_field(read, "last"), "2") << read;
  EXPECT_EQ(event_field(read, "bad"), "0") << read;
}

INSTANTIATE_TEST_SUITE_P(Modes, ErtmExactWriteTest, ::testing::Values("ertm", "stream"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace zml::rig
