// The log: threadtime line format, untagged and multi-line texts, whole
// lines under concurrent writers (threads and processes), the test sink;
// the wake-lock record; local sockets in the abstract namespace.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/local_socket.h"
#include "platform/log.h"
#include "platform/wakelock.h"

namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory and points the log at a file in it through the environment.
// The path changes from test to test within one process, so the exact line counts hold only if the
// log follows the variable.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/zml-log-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/log";
    setenv("ZML_LOG_FILE", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZML_LOG_FILE");
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A file that does not exist gives an empty list, the same as an empty file.
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string dir_;
  std::string path_;
};

// "MM-DD HH:MM:SS.mmm  PID  TID P TAG: text"
const std::regex kThreadtime(R"(^(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) +(\d+) +(\d+) ([VDIWEF?S]) ([^:]*): (.*)$)");

TEST_F(LogFileTest, LinesHaveTheThreadtimeForm) {
  struct Case {
    int prio;
    const char* tag;
    const char* text;
    std::vector<std::pair<char, std::string>> lines;  // priority letter, "tag: text" part
  };
  // Trailing newlines add no lines: "two\nlines\n\n" gives two, each with the full prefix. An
  // empty text still gives one line, a null text prints as (null), a null tag as an empty one, and
  // a priority without a letter of its own as a question mark.
  const std::vector<Case> cases = {
      {ANDROID_LOG_INFO, "ZML-SERVER", "KSV version 1", {{'I', "ZML-SERVER: KSV version 1"}}},
      {ANDROID_LOG_ERROR, "ZML-SERVER", "ZMLD starting...\n", {{'E', "ZML-SERVER: ZMLD starting..."}}},
      {ANDROID_LOG_DEBUG, nullptr, "untagged", {{'D', ": untagged"}}},
      {ANDROID_LOG_WARN, "T", "", {{'W', "T: "}}},
      {ANDROID_LOG_VERBOSE, "T", "two\nlines\n\n", {{'V', "T: two"}, {'V', "T: lines"}}},
      {ANDROID_LOG_FATAL, "T", "f", {{'F', "T: f"}}},
      {ANDROID_LOG_DEFAULT, "T", "d", {{'?', "T: d"}}},
      {ANDROID_LOG_INFO, "T", nullptr, {{'I', "T: (null)"}}},
  };
  std::vector<std::pair<char, std::string>> expected;
  for (const auto& c : cases) {
    __android_log_write(c.prio, c.tag, c.text);
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  }
  __android_log_print(ANDROID_LOG_INFO, "P", "%s:pid:%d", "zmld", 42);
  expected.push_back({'I', "P: zmld:pid:42"});

  const auto lines = Lines();
  // Fatal on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(lines.size(), expected.size());
  const std::string pid = std::to_string(getpid());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kThreadtime)) << lines[i];
    EXPECT_GE(std::stoi(m[1]), 1);
    EXPECT_LE(std::stoi(m[1]), 12);
    EXPECT_EQ(m[7].str(), pid);
    EXPECT_EQ(m[9].str()[0], expected[i].first) << lines[i];
    // The pattern splits tag and text at the first colon, so they are joined again for the
    // comparison.
    EXPECT_EQ(m[10].str() + ": " + m[11].str(), expected[i].second) << lines[i];
  }
}

// 10000 characters must end up as one line, prefix included, of fewer than 4200, with the rest
// dropped and not continued on a second line.
TEST_F(LogFileTest, OverlongTextIsCutNotSpilled) {
  __android_log_write(ANDROID_LOG_INFO, "T", std::string(10000, 'z').c_str());
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 4200u);
}

// Threads of two processes write at once: each line in the file is one whole
// line of one writer.
TEST_F(LogFileTest, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  auto write_many = [](const std::string& who) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, who] {
        // Thread 0 writes 200 times 'a', thread 3 200 times 'd', so a line mixed from two threads
        // shows up as mixed letters.
        const std::string body(200, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i)
          __android_log_print(ANDROID_LOG_INFO, "RACE", "%s %d %s", who.c_str(), t, body.c_str());
      });
    }
    for (auto& th : threads) th.join();
  };
  // The parent logs before the fork, so a child that kept the parent's ids
  // would show them.
  __android_log_print(ANDROID_LOG_INFO, "RACE", "before the fork");
  // The fork comes before the writer threads start, so the child does not inherit locks held by
  // them.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    write_many("child");
    // Leaves without running the rest of the test in the child, whose teardown would delete the
    // directory the parent still reads.
    _exit(0);
  }
  write_many("parent");
  int status = 0;
  // The file may be read only after the child has ended; the parent's own threads were joined in
  // write_many.
  ASSERT_EQ(waitpid(child, &status, 0), child);

  const std::regex body(R"(^(parent|child) ([0-3]) ([a-d]{200})$)");
  auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  lines.erase(lines.begin());  // the line before the fork
  // Two processes with 4 threads of 300 lines each make 2400 lines, so a lost line is noticed as
  // well as a mixed one.
  EXPECT_EQ(lines.size(), static_cast<size_t>(2 * kThreads * kLines));
  // Each line carries the process and thread that wrote it: one thread id
  // per writer, none shared between writers.
  const std::map<std::string, std::string> pid_of = {{"parent", std::to_string(getpid())},
                                                     {"child", std::to_string(child)}};
  std::map<std::string, std::set<std::string>> tids_of_writer;
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, kThreadtime)) << l;
    std::smatch b;
    // A named copy, because the match results in b point into this string.
    const std::string text = m[11].str();
    ASSERT_TRUE(std::regex_match(text, b, body)) << l;
    // Ties the letters to the thread number in the same line: number 2 must come with 200 times
    // 'c'.
    EXPECT_EQ(b[3].str(), std::string(200, static_cast<char>('a' + std::stoi(b[2])))) << l;
    EXPECT_EQ(m[7].str(), pid_of.at(b[1].str())) << l;
    tids_of_writer[b[1].str() + " " + b[2].str()].insert(m[8].str());
  }
  std::set<std::string> all_tids;
  for (const auto& [writer, tids] : tids_of_writer) {
    EXPECT_EQ(tids.size(), 1u) << writer;
    all_tids.insert(tids.begin(), tids.end());
  }
  // Eight writers, eight different thread ids. A shared id would make the set smaller.
  EXPECT_EQ(all_tids.size(), static_cast<size_t>(2 * kThreads));
}

// Holds copies, so the entries outlive the call. tag_null keeps a null tag apart from an empty
// one, which look the same in tag.
struct Seen {
  int prio;
  bool tag_null;
  std::string tag;
  std::string text;
};
std::mutex g_seen_mu;
std::vector<Seen> g_seen;
void RecordSink(int prio, const char* tag, const char* text) {
  // The sink runs on whichever thread logs, so the list is locked.
  std::lock_guard<std::mutex> lk(g_seen_mu);
  g_seen.push_back({prio, tag == nullptr, tag ? tag : "", text ? text : ""});
}

TEST_F(LogFileTest, SinkGetsEachCallAsWritten) {
  g_seen.clear();
  platform_log_set_sink(RecordSink);
  __android_log_write(ANDROID_LOG_WARN, nullptr, "no tag\n");
  __android_log_print(ANDROID_LOG_ERROR, "TAG", "n=%d", 7);
  // Removed before the first fatal check, so a failure cannot leave the sink in place for later
  // tests.
  platform_log_set_sink(nullptr);
  __android_log_write(ANDROID_LOG_ERROR, "TAG", "after removal");
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].prio, ANDROID_LOG_WARN);
  EXPECT_TRUE(g_seen[0].tag_null);
  // The sink gets the text before it is split into lines, so the newline is still there.
  EXPECT_EQ(g_seen[0].text, "no tag\n");
  EXPECT_EQ(g_seen[1].tag, "TAG");
  EXPECT_EQ(g_seen[1].text, "n=7");
  // All three calls reach the file: the sink listens in addition to it and does not replace it.
  EXPECT_EQ(Lines().size(), 3u);
}

TEST_F(LogFileTest, WakeLockChangesAreRecordedAndLogged) {
  const char* id = "test_lock_a";
  EXPECT_EQ(platform_wake_lock_held(id), 0);
  EXPECT_EQ(release_wake_lock(id), -1) << "a lock never taken cannot be released";
  EXPECT_EQ(acquire_wake_lock(0, id), -1) << "unknown lock kind";
  EXPECT_EQ(acquire_wake_lock(PARTIAL_WAKE_LOCK, nullptr), -1);
  EXPECT_EQ(acquire_wake_lock(PARTIAL_WAKE_LOCK, ""), -1);
  // Refused calls do not count as changes.
  EXPECT_EQ(platform_wake_lock_changes(id), 0);

  EXPECT_EQ(acquire_wake_lock(PARTIAL_WAKE_LOCK, id), 0);
  EXPECT_EQ(platform_wake_lock_held(id), 1);
  EXPECT_EQ(platform_wake_lock_held("test_lock_other"), 0);
  EXPECT_EQ(release_wake_lock(id), 0);
  EXPECT_EQ(platform_wake_lock_held(id), 0);
  EXPECT_EQ(release_wake_lock(id), -1) << "second release";
  // One acquire and one release; the second release was refused and adds nothing.
  EXPECT_EQ(platform_wake_lock_changes(id), 2);

  int wakelock_lines = 0;
  for (const auto& l : Lines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, kThreadtime)) << l;
    if (m[10].str() == "WAKELOCK" && m[11].str().find(id) != std::string::npos) ++wakelock_lines;
  }
  // The log agrees with the counter: two changes, two lines naming this lock, and none for the
  // refused calls.
  EXPECT_EQ(wakelock_lines, 2);
}

TEST(LocalSocketTest, ClientReachesServerByAbstractName) {
  // The process id keeps two runs at the same time from claiming the same name.
  const std::string name = "zml.test." + std::to_string(getpid());
  const int srv = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(srv, 0);
  // Success returns the socket that was passed in. The call also makes it listen, since the test
  // connects without calling listen itself.
  ASSERT_EQ(socket_local_server_bind(srv, name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT), srv);
  // The name lives in the abstract namespace: nothing appears in the file system.
  EXPECT_FALSE(fs::exists(name));

  // The connection waits in the server's queue until accept, so one thread can play both sides.
  const int cli = socket_local_client(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  ASSERT_GE(cli, 0);
  const int conn = accept(srv, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  const char msg[] = {0x01, 0x00, 0x02};  // three bytes, one of them zero
  ASSERT_EQ(write(cli, msg, sizeof msg), static_cast<ssize_t>(sizeof msg));
  char got[3] = {};
  ASSERT_EQ(read(conn, got, sizeof got), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(std::memcmp(got, msg, sizeof msg), 0);

  // A second server on the same name is refused.
  const int srv2 = socket(AF_UNIX, SOCK_STREAM, 0);
  // The first server still holds the name. The refused socket stays the test's to close.
  EXPECT_EQ(socket_local_server_bind(srv2, name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT), -1);
  close(srv2);
  close(conn);
  close(cli);
  // An abstract name disappears with its socket, so there is no file to unlink.
  close(srv);
  // Once closed, nobody answers the name.
  EXPECT_EQ(socket_local_client(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM), -1);
}

TEST(LocalSocketTest, BadNamesAndNamespacesAreRefused) {
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  // 200 characters do not fit the path field of a local socket address, which is 108 bytes on
  // Linux. The name must be refused and not cut, as a shortened name would be a different address.
  EXPECT_EQ(socket_local_server_bind(s, std::string(200, 'n').c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(socket_local_server_bind(s, "x", 2), -1);
  // Read directly after the failed call, before another call can change errno.
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(socket_local_server_bind(s, nullptr, ANDROID_SOCKET_NAMESPACE_ABSTRACT), -1);
  close(s);
}

}  // namespace
