// Started as root, zmld runs as user and group 1002 with its six capabilities
// and its supplementary groups, and still stops cleanly. Needs root.
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/integration/startup/zmld_fixture.h"

namespace {

using zmld_test::ReadFile;
using ZmldIdentityTest = zmld_test::ZmldRunTest;

// Value of one "Name:\t..." line of /proc/<pid>/status.
std::string StatusField(pid_t pid, const std::string& name) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(name + ":", 0) == 0) {
      std::string v = l.substr(name.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      v.erase(v.find_last_not_of(" \t") + 1);
      return v;
    }
  }
  return "";
}

TEST_F(ZmldIdentityTest, RootStartRunsAsTheBluetoothUserWithItsCapabilities) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const Run r = Start({});
  ASSERT_TRUE(WaitRunning(r)) << Log();
  EXPECT_TRUE(std::regex_match(StatusField(r.pid, "Uid"), std::regex(R"(^1002\s+1002\s+1002\s+1002$)")))
      << StatusField(r.pid, "Uid");
  // Real, effective, saved and file-system group: the Bluetooth group too, so
  // nothing the daemon writes is owned by group root.
  EXPECT_TRUE(std::regex_match(StatusField(r.pid, "Gid"), std::regex(R"(^1002\s+1002\s+1002\s+1002$)")))
      << StatusField(r.pid, "Gid");
  EXPECT_EQ(StatusField(r.pid, "CapEff"), "0000000000823440");
  EXPECT_EQ(StatusField(r.pid, "CapPrm"), "0000000000823440");
  EXPECT_EQ(StatusField(r.pid, "Groups"), "1000 1015 3001 3002 3003 9998");
  // The running daemon wrote its properties as that user.
  struct stat st{};
  ASSERT_EQ(stat((props_ + "/service.tzel.bt.zmld_pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1002u);
  EXPECT_EQ(st.st_gid, 1002u);
  kill(r.pid, SIGTERM);
  EXPECT_EQ(Wait(r), std::optional<int>(0));
  EXPECT_EQ(Prop("service.tzel.bt.zmld"), "0");
}

TEST_F(ZmldIdentityTest, StartWithoutRootHasNothingToDropAndRuns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the daemon as another user";
  const Run r = Start({}, 1002);
  ASSERT_TRUE(WaitRunning(r)) << Log();
  bool logged = false;
  for (const auto& t : zmld_test::TaggedTexts(Log(), "ZML-SERVER", r.pid))
    logged |= t.rfind("set_aid_and_cap(): not started as root", 0) == 0;
  EXPECT_TRUE(logged) << Log();
  EXPECT_EQ(StatusField(r.pid, "CapEff"), "0000000000000000");
  kill(r.pid, SIGTERM);
  EXPECT_EQ(Wait(r), std::optional<int>(0));
}

}  // namespace
