// The property store: limits and name rules, defaults, listing, persistence
// across processes, and concurrent writers in separate processes.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/properties.h"

namespace {

namespace fs = std::filesystem;

class PropertyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zml-prop-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    store_ = root_ + "/store";
    setenv("ZML_PROPERTY_DIR", store_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZML_PROPERTY_DIR");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static std::string Get(const char* name, const char* def = nullptr) {
    char value[PROPERTY_VALUE_MAX];
    std::memset(value, 'x', sizeof value);
    const int len = property_get(name, value, def);
    EXPECT_EQ(len, static_cast<int>(std::strlen(value)));
    return value;
  }
  // Every file below the temporary root, store included.
  std::set<std::string> FilesUnderRoot() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) out.insert(fs::relative(e.path(), root_).string());
    return out;
  }
  std::string root_;
  std::string store_;
};

TEST_F(PropertyStoreTest, NamesAndValuesAtAndBeyondTheLimits) {
  const std::string name31 = "service.tzel.bt." + std::string(15, 'n');
  const std::string name32 = name31 + "n";
  const std::string value91(91, 'v');
  const std::string value92(92, 'v');
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> value;  // nullopt: a null value
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"plain name", "service.tzel.bt.zmld", "1", true},
      {"persist name", "persist.service.tzel.bt.mac", "43250A0B0C0D", true},
      {"digits, underscore and dash", "ro.a_b-c.9", "x", true},
      {"upper case", "service.tzel.bt.TRC_BTAPP", "5", true},
      {"31 characters", name31, "31", true},
      {"32 characters", name32, "32", false},
      {"value of 91 characters", "v.long", value91, true},
      {"value of 92 characters", "v.toolong", value92, false},
      {"empty value", "v.empty", "", true},
      {"null value", "v.null", std::nullopt, false},
      {"empty name", "", "x", false},
      {"leading dot", ".hidden", "x", false},
      {"dot", ".", "x", false},
      {"dot dot", "..", "x", false},
      {"parent path", "../escape", "x", false},
      {"absolute path", "/tmp/escape", "x", false},
      {"inner slash", "a/b", "x", false},
      {"space", "a b", "x", false},
      {"newline", "a\nb", "x", false},
      {"star", "a*", "x", false},
  };
  for (const auto& c : cases) {
    const int rc = property_set(c.name.c_str(), c.value ? c.value->c_str() : nullptr);
    EXPECT_EQ(rc, c.accepted ? 0 : -1) << c.what;
    if (c.accepted && c.value && !c.value->empty()) {
      EXPECT_EQ(Get(c.name.c_str()), *c.value) << c.what;
    } else if (!c.accepted) {
      EXPECT_EQ(Get(c.name.c_str(), "dflt"), "dflt") << c.what << ": a refused write stores nothing";
    }
  }
  // Nothing was written outside the store, and the store holds only the
  // accepted names.
  for (const auto& f : FilesUnderRoot()) {
    EXPECT_EQ(f.rfind("store", 0), 0u) << f;
  }
  std::set<std::string> stored;
  for (const auto& e : fs::directory_iterator(store_)) stored.insert(e.path().filename().string());
  EXPECT_EQ(stored, (std::set<std::string>{"service.tzel.bt.zmld", "persist.service.tzel.bt.mac", "ro.a_b-c.9",
                                           "service.tzel.bt.TRC_BTAPP", name31, "v.long", "v.empty"}));
  EXPECT_FALSE(fs::exists("/tmp/escape"));
  EXPECT_FALSE(fs::exists(root_ + "/escape"));
}

TEST_F(PropertyStoreTest, UnsetOrEmptyReadsAsTheDefault) {
  EXPECT_EQ(Get("never.set"), "");
  EXPECT_EQ(Get("never.set", "dflt"), "dflt");
  ASSERT_EQ(property_set("now.empty", ""), 0);
  EXPECT_EQ(Get("now.empty", "dflt"), "dflt");
  ASSERT_EQ(property_set("now.empty", "full"), 0);
  EXPECT_EQ(Get("now.empty", "dflt"), "full");
  // A default longer than a value may be is cut to the limit.
  EXPECT_EQ(Get("never.set", std::string(120, 'd').c_str()), std::string(91, 'd'));
}

TEST_F(PropertyStoreTest, OverwriteReplacesTheWholeValue) {
  ASSERT_EQ(property_set("a.b", "a long first value"), 0);
  ASSERT_EQ(property_set("a.b", "short"), 0);
  EXPECT_EQ(Get("a.b"), "short");
}

TEST_F(PropertyStoreTest, HandEditedFileIsCutToTheValueLimit) {
  ASSERT_EQ(property_set("a.b", "x"), 0);
  {
    FILE* f = std::fopen((store_ + "/a.b").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(std::string(200, 'h').c_str(), f);
    std::fclose(f);
  }
  EXPECT_EQ(Get("a.b"), std::string(91, 'h'));
}

TEST_F(PropertyStoreTest, SymbolicLinkInTheStoreIsNotFollowed) {
  ASSERT_EQ(property_set("a.b", "x"), 0);
  const std::string outside = root_ + "/outside";
  {
    FILE* f = std::fopen(outside.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("secret", f);
    std::fclose(f);
  }
  ASSERT_EQ(symlink(outside.c_str(), (store_ + "/link.name").c_str()), 0);
  EXPECT_EQ(Get("link.name", "dflt"), "dflt");
}

std::vector<std::string> g_logged;
void KeepLogLine(int, const char*, const char* text) { g_logged.emplace_back(text ? text : ""); }

// A name in the store that is no regular file (a FIFO, which would block an
// opener until a writer appears; a directory) reads as unset, with a log line,
// and is left out of listings. The read never waits for a writer.
TEST_F(PropertyStoreTest, EntryThatIsNoRegularFileReadsAsUnsetWithoutBlocking) {
  ASSERT_EQ(property_set("a.b", "x"), 0);
  const std::string fifo = store_ + "/fifo.name";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(mkdir((store_ + "/dir.name").c_str(), 0755), 0);
  g_logged.clear();
  platform_log_set_sink(KeepLogLine);
  for (const char* name : {"fifo.name", "dir.name"}) {
    SCOPED_TRACE(name);
    auto read = std::async(std::launch::async, [name] { return Get(name, "dflt"); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Release a read blocked in the open, then fail.
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      read.wait();
      if (fd >= 0) close(fd);
      ADD_FAILURE() << "the read blocked";
      continue;
    }
    EXPECT_EQ(read.get(), "dflt");
  }
  platform_log_set_sink(nullptr);
  EXPECT_THAT(g_logged, ::testing::Contains(::testing::HasSubstr("fifo.name is no regular file, read as unset")));
  std::vector<std::string> seen;
  EXPECT_EQ(property_list([](const char* k, const char*, void* c) { static_cast<std::vector<std::string>*>(c)->push_back(k); },
                          &seen),
            1);
  EXPECT_THAT(seen, ::testing::ElementsAre("a.b"));
}

TEST_F(PropertyStoreTest, ListingIsSortedAndSkipsForeignFiles) {
  ASSERT_EQ(property_set("b.two", "2"), 0);
  ASSERT_EQ(property_set("a.one", "1"), 0);
  ASSERT_EQ(property_set("c.three", "3"), 0);
  // Files that are no property name (a writer's temporary file) are skipped.
  FILE* f = std::fopen((store_ + "/.tmp.1.2.3").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  std::vector<std::string> seen;
  const int n = property_list(
      [](const char* k, const char* v, void* cookie) {
        static_cast<std::vector<std::string>*>(cookie)->push_back(std::string(k) + "=" + v);
      },
      &seen);
  EXPECT_EQ(n, 3);
  EXPECT_THAT(seen, ::testing::ElementsAre("a.one=1", "b.two=2", "c.three=3"));
}

TEST_F(PropertyStoreTest, MissingStoreDirectoryIsCreatedOnFirstWrite) {
  const std::string deep = root_ + "/x/y/z";
  setenv("ZML_PROPERTY_DIR", deep.c_str(), 1);
  EXPECT_EQ(Get("a.b", "dflt"), "dflt");
  ASSERT_EQ(property_set("a.b", "v"), 0);
  EXPECT_EQ(Get("a.b"), "v");
  EXPECT_TRUE(fs::is_directory(deep));
}

TEST_F(PropertyStoreTest, ValueWrittenByOneProcessIsReadByAnother) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(property_set("persist.shared", "from child") == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Get("persist.shared"), "from child");
}

// Two processes overwrite the same name with values of full length while the
// test reads it: every read sees one whole value, never a mix, a part or
// nothing; both processes also keep names of their own, none of which is lost.
TEST_F(PropertyStoreTest, ConcurrentWritersInTwoProcessesNeverTearAValue) {
  ASSERT_EQ(property_set("race.shared", std::string(91, 'a').c_str()), 0);
  constexpr int kRounds = 400;
  std::vector<pid_t> children;
  for (char c : {'a', 'b'}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string value(91, c);
      int failures = 0;
      for (int i = 0; i < kRounds; ++i) {
        failures += property_set("race.shared", value.c_str()) != 0;
        const std::string own = std::string("race.") + c + "." + std::to_string(i % 20);
        failures += property_set(own.c_str(), std::to_string(i).c_str()) != 0;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  const std::set<std::string> whole = {std::string(91, 'a'), std::string(91, 'b')};
  int torn = 0;
  for (int i = 0; i < 2000; ++i) torn += whole.count(Get("race.shared")) == 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(torn, 0);
  for (char c : {'a', 'b'}) {
    for (int k = 0; k < 20; ++k) {
      const std::string own = std::string("race.") + c + "." + std::to_string(k);
      EXPECT_EQ(Get(own.c_str()), std::to_string(kRounds - 20 + k)) << own;
    }
  }
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(store_))
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// A read keeps what it found and takes it again while the file is unchanged.
// Every way another process or a person can change a name after such a read
// is seen at the next read: the stored files are first made older than the
// time a kept value needs before it is trusted (so the reads below do take
// kept values), then each case changes its name once, from another process.
TEST_F(PropertyStoreTest, ChangesByOtherProcessesAreSeenAtTheNextReadOfAKeptValue) {
  struct Case {
    const char* name;
    const char* before;
    std::function<void(const std::string& file)> change;  // runs in a child process
    const char* after;  // read with the default "dflt"
  };
  const std::vector<Case> cases = {
      {"k.set.same.length", "aaaa", [](const std::string&) { property_set("k.set.same.length", "bbbb"); }, "bbbb"},
      {"k.set.longer", "1", [](const std::string&) { property_set("k.set.longer", "1234"); }, "1234"},
      {"k.edit.in.place", "0", [](const std::string& f) {
         FILE* out = std::fopen(f.c_str(), "w");  // same inode, same size
         if (out != nullptr) std::fputs("1", out), std::fclose(out);
       }, "1"},
      {"k.edit.old.mtime", "off", [](const std::string& f) {
         struct stat st;
         if (stat(f.c_str(), &st) != 0) return;
         FILE* out = std::fopen(f.c_str(), "w");
         if (out != nullptr) std::fputs("on!", out), std::fclose(out);
         const timespec times[2] = {st.st_atim, st.st_mtim};  // the old time put back
         utimensat(AT_FDCWD, f.c_str(), times, 0);
       }, "on!"},
      {"k.removed", "here", [](const std::string& f) { unlink(f.c_str()); }, "dflt"},
      {"k.emptied", "full", [](const std::string& f) { truncate(f.c_str(), 0); }, "dflt"},
      {"k.made.link", "x", [](const std::string& f) {
         unlink(f.c_str());
         symlink("/etc/hostname", f.c_str());
       }, "dflt"},
  };
  for (const auto& c : cases) ASSERT_EQ(property_set(c.name, c.before), 0) << c.name;
  // Wait (bounded) until every file's change time is old enough to be trusted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    bool old_enough = true;
    for (const auto& c : cases) {
      struct stat st;
      ASSERT_EQ(stat((store_ + "/" + c.name).c_str(), &st), 0);
      old_enough = old_enough && st.st_ctim.tv_sec + 4 < now.tv_sec;
    }
    if (old_enough) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "files never grew old";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Read twice: the first read keeps the value, the second takes it kept.
  for (const auto& c : cases) {
    EXPECT_EQ(Get(c.name, "dflt"), c.before) << c.name;
    EXPECT_EQ(Get(c.name, "dflt"), c.before) << c.name;
  }
  for (const auto& c : cases) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      c.change(store_ + "/" + c.name);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(Get(c.name, "dflt"), c.after) << c.name;
  }
  // A name set again in this process reads back at once, twice.
  ASSERT_EQ(property_set("k.set.same.length", "cccc"), 0);
  EXPECT_EQ(Get("k.set.same.length"), "cccc");
  EXPECT_EQ(Get("k.set.same.length"), "cccc");
}

}  // namespace
