// zmlctl's verb table: every verb its help lists is one it runs. Each word
// the help names at the start of a verb line is run alone, with no daemon to
// reach; it may fail on its usage or on the missing daemon, never as an
// unknown verb.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string RunZmlctl(const std::string& args, int* status) {
  const std::string cmd = "env ZML_PROPERTY_DIR=" + std::string(::testing::TempDir()) + " '" ZMLCTL_BINARY "' " +
                          args + " </dev/null 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  if (f == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;) out.append(buf, n);
  const int st = pclose(f);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

TEST(ZmlctlVerbTable, EveryVerbTheHelpListsIsRun) {
  int status = -1;
  const std::string help = RunZmlctl("--help", &status);
  ASSERT_EQ(status, 0) << help;
  EXPECT_EQ(RunZmlctl("help", &status), help);
  std::set<std::string> verbs;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    // "  VERB ...": two blanks, then a word of lower-case letters and '-'.
    if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] < 'a' || line[2] > 'z') continue;
    verbs.insert(line.substr(2, line.find_first_of(" \t", 2) - 2));
  }
  ASSERT_GT(verbs.size(), 40u) << help;
  for (const std::string& v : verbs) {
    const std::string out = RunZmlctl("--port 1 " + v, &status);
    EXPECT_EQ(out.find("unknown verb"), std::string::npos) << v << ": " << out;
    if (v != "help") {
      EXPECT_NE(status, 0) << v << ": " << out;  // no daemon: nothing else succeeds
    }
  }
  EXPECT_NE(RunZmlctl("--port 1 no-such-verb", &status).find("unknown verb no-such-verb"), std::string::npos);
  EXPECT_EQ(status, 2);
}

}  // namespace
