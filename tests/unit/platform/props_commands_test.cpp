// The getprop and setprop commands run as programs against a private store.
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Runs the two command binaries through a shell and checks the exit code and combined output
// gathered here. Each test gets a fresh temporary directory as its store, so a value set by one
// process must be found there by the next. A status of -1 means the shell could not be started or
// did not exit normally.
struct Result {
  int status;
  std::string out;  // standard output and standard error
};

class PropsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zml-props-cmd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Runs a command line (words already quoted for the shell) with the store.
  Result Run(const std::string& cmd) const {
    // The assignment prefix reaches this command alone, leaving the test's own environment
    // untouched. A command that starts with its own ZML_PROPERTY_DIR assignment overrides this
    // one, since the shell applies them left to right.
    const std::string line = "ZML_PROPERTY_DIR='" + dir_ + "' " + cmd + " 2>&1";
    FILE* p = popen(line.c_str(), "r");
    Result r{-1, ""};
    if (p == nullptr) return r;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // Reading to end of file first keeps the command from blocking on a full pipe while pclose
    // waits for it.
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }
  std::string dir_;
};

const std::string kGet = GETPROP_BINARY;
const std::string kSet = SETPROP_BINARY;

TEST_F(PropsCommandsTest, SetThenGetAndListAcrossProcesses) {
  // Before anything is set the store does not exist: an empty list.
  const Result empty = Run("ZML_PROPERTY_DIR='" + dir_ + "/not-yet' " + kGet);
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(Run(kSet + " service.tzel.bt.activation 1").status, 0);
  EXPECT_EQ(Run(kSet + " persist.service.tzel.bt.mac 43250A0B0C0D").status, 0);
  EXPECT_EQ(Run(kSet + " a.spaced 'two words'").status, 0);

  EXPECT_EQ(Run(kGet + " service.tzel.bt.activation").out, "1\n");
  EXPECT_EQ(Run(kGet + " a.spaced").out, "two words\n");
  EXPECT_EQ(Run(kGet + " never.set").out, "\n");
  EXPECT_EQ(Run(kGet + " never.set fallback").out, "fallback\n");
  const Result list = Run(kGet);
  EXPECT_EQ(list.status, 0);
  // Sorted by name, not in the order set above.
  EXPECT_EQ(list.out,
            "[a.spaced]: [two words]\n"
            "[persist.service.tzel.bt.mac]: [43250A0B0C0D]\n"
            "[service.tzel.bt.activation]: [1]\n");
}

TEST_F(PropsCommandsTest, RefusedWritesFailWithAMessage) {
  const std::string value92(92, 'v');
  const std::string name32(32, 'n');
  // The last two cases lack a value and all arguments.
  const std::string cases[] = {"../escape x", name32 + " x", "a.b " + value92, "only.name", ""};
  for (const std::string& args : cases) {
    const Result r = Run(kSet + " " + args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_FALSE(r.out.empty()) << args;
  }
  // Joined to the store path, "../escape" would land beside dir_, in /tmp.
  EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / "escape"));
  EXPECT_EQ(Run(kGet).out, "");
}

}  // namespace
