// Sanitizer build: the daemon ends with _exit, so the leak check at its exit
// is its own. A block leaked into the daemon (by a preloaded library) fails
// the exit status with the leak report; a daemon without leaks ends with 0
// (every other run test).
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/integration/startup/zmld_fixture.h"

namespace {

using zmld_test::ReadFile;
using ZmldLeakCheckTest = zmld_test::ZmldRunTest;

TEST_F(ZmldLeakCheckTest, LeakFoundAtTheFinalExitFailsTheExitStatus) {
  const Run r = Start({}, -1, {"LD_PRELOAD=" ZMLD_LEAK_PRELOAD});
  ASSERT_TRUE(WaitRunning(r)) << Log();
  kill(r.pid, SIGTERM);
  EXPECT_EQ(Wait(r), std::optional<int>(23)) << ReadFile(r.err);
  const std::string err = ReadFile(r.err);
  EXPECT_NE(err.find("LeakSanitizer: detected memory leaks"), std::string::npos) << err;
  EXPECT_NE(err.find("4242 byte(s)"), std::string::npos) << err;
  EXPECT_EQ(Prop("service.tzel.bt.zmld"), "0") << "the shutdown ran before the check";
}

}  // namespace
