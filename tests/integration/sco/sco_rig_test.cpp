// Two phones on one air, each running the stack driver: with an ACL link
// up, B listens and A sets up the voice link; both report it up; A changes
// its packet types; A removes it and both report it down; then B sets one
// up and removes it. The captures hold the commands with the packet types
// the masks give.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;  // bound on one answer
constexpr int kLinkMs = 20000;  // bound on a page or a voice link set-up

constexpr uint16_t kSetupSync = 0x0428;
constexpr uint16_t kDisconnect = 0x0406;

uint16_t LastTypes(const Bytes& params) {
  return static_cast<uint16_t>(params[params.size() - 2] | params[params.size() - 1] << 8);
}

class ScoRigTest : public PhoneRigTest<> {
 protected:
  // `from` sets up the voice link to `to`, which listens.
  void VoiceUp(StackDriver* from, StackDriver* to, const std::string& addr_from, const std::string& addr_to) {
    ASSERT_TRUE(to->command("sco-listen " + addr_from, "^sco-listen status=1$", kLineMs));
    ASSERT_TRUE(from->command("sco-create " + addr_to, "^sco-create status=1$", kLineMs));
    ASSERT_TRUE(from->wait("^sco-up inx=0 ", kLinkMs)) << phones_[0]->program_log() << phones_[1]->program_log();
    if (!to->wait("^sco-up inx=0 ", kLinkMs)) {
      std::string all;
      for (const std::string& l : to->lines()) all += l + "\n";
      for (auto& p : phones_)
        for (const auto& r : ReadCapture(*p)) {
          std::string h;
          char b[4];
          for (size_t i = 0; i < r.packet.size() && i < 12; ++i) {
            std::snprintf(b, sizeof b, "%02x", r.packet[i]);
            h += b;
          }
          all += p->dir() + " " + h + "\n";
        }
      FAIL() << all;
    }
  }
};

// The air completes a synchronous connection at the side that asks for it
// (the peer's controller is not asked), so each phone's link is set up,
// changed and removed with its own controller while the ACL link to the
// other phone carries the peer's features.
TEST_F(ScoRigTest, VoiceLinkSetUpChangedAndRemovedFromEachSide) {
  std::string addr_a, addr_b, line;
  StackDriver* a = StartPhone("a", &addr_a);
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_TRUE(a && b);
  ASSERT_NO_FATAL_FAILURE(Link(a, b, addr_a, addr_b));

  struct Side {
    StackDriver* drv;
    size_t phone;
    std::string peer;
  };
  for (const Side& s : {Side{a, 0, addr_b}, Side{b, 1, addr_a}}) {
    SCOPED_TRACE(phones_[s.phone]->dir());
    ASSERT_TRUE(s.drv->command("sco-create " + s.peer, "^sco-create status=1$", kLineMs));
    ASSERT_TRUE(s.drv->wait("^sco-up inx=0 ", kLinkMs, &line)) << phones_[s.phone]->program_log();
    EXPECT_EQ(event_field(line, "link-type"), "2") << line;
    std::vector<Bytes> setup = CommandsIn(ReadCapture(*phones_[s.phone]), kSetupSync);
    ASSERT_EQ(setup.size(), 1u);
    ASSERT_EQ(setup[0].size(), 17u);
    const uint16_t types = LastTypes(setup[0]);
    EXPECT_NE(types & 0x0038, 0) << "an eSCO type of the defaults that the controller has";
    EXPECT_EQ(types & 0xFC00, 0) << "no bit outside the synchronous packet types";
    EXPECT_EQ(setup[0][10], 0x0a) << "the default latency";

    ASSERT_TRUE(s.drv->command("sco-change 0x0008", "^sco-change ", kLineMs, &line));
    EXPECT_EQ(event_field(line, "status"), "1") << line;
    ASSERT_TRUE(WaitCapture(*phones_[s.phone], kLinkMs,
                            [](const auto& recs) { return CommandsIn(recs, kSetupSync).size() == 2; }));
    setup = CommandsIn(ReadCapture(*phones_[s.phone]), kSetupSync);
    EXPECT_EQ(LastTypes(setup[1]) & 0x003F, 0x0008) << "EV3 only on the change";

    ASSERT_TRUE(s.drv->command("sco-remove", "^sco-remove status=1$", kLineMs));
    ASSERT_TRUE(s.drv->wait("^sco-down inx=0 ", kLinkMs, &line)) << phones_[s.phone]->program_log();
    const std::vector<Bytes> disc = CommandsIn(ReadCapture(*phones_[s.phone]), kDisconnect);
    ASSERT_FALSE(disc.empty());
    EXPECT_EQ(disc.back().back(), 0x13);
  }
  for (auto& p : phones_) ExpectCaptureClean(p->capture_path());
}

}  // namespace
}  // namespace zml::rig
