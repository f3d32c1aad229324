// L2CAP sockets of the socket module between two phones running the stack
// driver: B serves a PSM with a receive MTU of 672, A connects with 1000;
// each side learns the other's MTU at open, an SDU of exactly the peer's MTU
// goes each way and is read whole, the waiting count follows the queue, a
// receive with a short buffer drops the rest, A closes and B's server
// reports the peer's close and is gone; a socket on the RFCOMM PSM is
// refused before GAP is asked.
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;  // bound on one answer
constexpr int kLinkMs = 30000;  // bound on a page plus the channel set-up

class JvL2capRigTest : public PhoneRigTest<> {};

TEST_F(JvL2capRigTest, ConnectDataBothWaysAtTheNegotiatedMtuAndClose) {
  std::string addr_a, addr_b, line;
  StackDriver* a = StartPhone("a", &addr_a);
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(MakeConnectable(b, *phones_[1], kLineMs, kLinkMs));
  for (StackDriver* d : {a, b}) ASSERT_TRUE(d->command("jv-enable", "^jv-event event=", kLineMs, &line)) << line;

  ASSERT_TRUE(b->command("jv-l2c-listen 0x1001 672", "^jv-l2c-start ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "status"), "0") << line;
  const std::string hb = event_field(line, "handle");
  ASSERT_TRUE(a->command("jv-l2c-connect " + addr_b + " 0x1001 1000", "^jv-l2c-init ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "status"), "0") << line;
  const std::string ha = event_field(line, "handle");
  ASSERT_TRUE(a->wait("^jv-l2c-open handle=" + ha + " mtu=672 bdaddr=" + addr_b + "$", kLinkMs))
      << phones_[0]->program_log();
  ASSERT_TRUE(b->wait("^jv-l2c-open handle=" + hb + " mtu=1000 bdaddr=" + addr_a + "$", kLinkMs))
      << phones_[1]->program_log();

  // One SDU of B's MTU from A, read whole at B.
  ASSERT_TRUE(a->command("jv-l2c-write-pattern " + ha + " 672 7", "^jv-l2c-written ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "status"), "0") << line;
  EXPECT_EQ(event_field(line, "count"), "672") << line;
  ASSERT_TRUE(b->wait("^jv-l2c-data handle=" + hb + "$", kLinkMs));
  ASSERT_TRUE(b->command("jv-l2c-ready " + hb, "^jv-l2c-ready ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "count"), "672") << line;
  ASSERT_TRUE(b->command("jv-l2c-read " + hb + " 2000", "^jv-l2c-read ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "status"), "0") << line;
  EXPECT_EQ(event_field(line, "count"), "672") << line;
  EXPECT_EQ(event_field(line, "bytes"), HexPattern(672, 7));
  ASSERT_TRUE(b->command("jv-l2c-ready " + hb, "^jv-l2c-ready ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "count"), "0") << line;

  // One SDU of A's MTU from B; a receive of 10 bytes takes them and drops
  // the rest.
  ASSERT_TRUE(b->command("jv-l2c-write-pattern " + hb + " 1000 1", "^jv-l2c-written ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "count"), "1000") << line;
  ASSERT_TRUE(a->wait("^jv-l2c-data handle=" + ha + "$", kLinkMs));
  ASSERT_TRUE(a->command("jv-l2c-receive " + ha + " 10", "^jv-l2c-receive ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "count"), "10") << line;
  EXPECT_EQ(event_field(line, "bytes"), HexPattern(10, 1));
  ASSERT_TRUE(a->command("jv-l2c-ready " + ha, "^jv-l2c-ready ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "count"), "0") << line;

  // A closes; B's server reports the peer's close and serves no more.
  ASSERT_TRUE(a->command("jv-l2c-close " + ha, "^jv-l2c-close ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "async"), "0") << line;
  ASSERT_TRUE(b->wait("^jv-l2c-close status=0 handle=" + hb + " async=1$", kLinkMs));
  ASSERT_TRUE(b->command("jv-l2c-ready " + hb, "^error verb=jv-l2c-ready ", kLineMs, &line)) << line;

  // The RFCOMM PSM is not for sockets.
  ASSERT_TRUE(a->command("jv-l2c-connect " + addr_b + " 0x0003 672", "^jv-l2c-init ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "status"), "1") << line;
  EXPECT_EQ(event_field(line, "handle"), "65535") << line;
}

}  // namespace
}  // namespace zml::rig
