// zmlctl's line editor: Tab completion of verbs and later words, and the
// keys of an editing session typed into a pseudo-terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <string>
#include <vector>

#include "tools/zmlctl/zmlctl_line.h"

namespace {

using zmlctl::complete_line;

const std::vector<std::string> kVerbs = {"power", "pair", "cancel-pair", "services", "scan", "help"};
const std::vector<std::string> kLater = {"00:AA:01:01:00:42", "00:AA:01:00:00:42", "on", "off"};

TEST(ZmlctlCompletion, CompletesTheLastWordFromItsCandidates) {
  struct Case {
    const char* line;
    const char* out;
    std::vector<std::string> choices;
  };
  const Case cases[] = {
      {"pow", "power ", {}},                          // one verb
      {"p", "p", {"pair", "power"}},                  // no common growth: the choices listed
      {"pa", "pair ", {}},
      {"s", "s", {"scan", "services"}},
      {"se", "services ", {}},
      {"x", "x", {}},                                 // nothing matches: unchanged
      {"", "", {"cancel-pair", "help", "pair", "power", "scan", "services"}},
      {"pair 00:AA:01:0", "pair 00:AA:01:0", {"00:AA:01:00:00:42", "00:AA:01:01:00:42"}},
      {"pair 00:AA:01:01", "pair 00:AA:01:01:00:42 ", {}},  // an address after the verb
      {"pair 00", "pair 00:AA:01:0", {"00:AA:01:00:00:42", "00:AA:01:01:00:42"}},  // grows to the prefix
      {"scan o", "scan o", {"off", "on"}},
      {"scan of", "scan off ", {}},
      {"power pa", "power pa", {}},                   // verbs are first words only
  };
  for (const Case& c : cases) {
    const zmlctl::Completion r = complete_line(c.line, kVerbs, kLater);
    EXPECT_EQ(r.line, c.out) << "'" << c.line << "'";
    EXPECT_EQ(r.choices, c.choices) << "'" << c.line << "'";
  }
}

// The editor on the slave side of a pseudo-terminal, keys written on the
// master side.
class ZmlctlEditorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    close(master_);
    close(slave_);
  }
  // Runs the editor and types the keys once it has put the terminal in raw
  // mode (keys typed before would be edited by the terminal itself).
  std::string Read(const std::string& keys, zmlctl::LineEditor* ed, zmlctl::LineEditor::Result* res,
                   int other_fd = -1) {
    std::string line;
    std::thread t([&] { *res = ed->read("> ", other_fd, &line); });
    EXPECT_TRUE(WaitRaw()) << "the editor did not switch the terminal to raw mode";
    EXPECT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    t.join();
    return line;
  }
  bool WaitRaw() {
    for (int i = 0; i < 5000; ++i) {
      termios t{};
      if (tcgetattr(slave_, &t) == 0 && !(t.c_lflag & ICANON)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  int master_ = -1, slave_ = -1;
};

TEST_F(ZmlctlEditorTest, EditingKeysHistoryAndTab) {
  zmlctl::LineEditor ed(slave_, slave_, [](bool first) { return first ? kVerbs : kLater; });
  zmlctl::LineEditor::Result res;
  // Tab completes, backspace and Ctrl-W edit, Enter ends the line.
  EXPECT_EQ(Read("pow\ton\r", &ed, &res), "power on");
  EXPECT_EQ(res, zmlctl::LineEditor::kLine);
  ed.add_history("power on");
  EXPECT_EQ(Read("scan onn\x7f\r", &ed, &res), "scan on");
  ed.add_history("scan on");
  EXPECT_EQ(Read("pair 00:AA:01:01\t\x17services 00:AA:01:01\t\r", &ed, &res), "pair services 00:AA:01:01:00:42 ");
  // Up twice brings the older line back; Ctrl-U clears what was typed.
  EXPECT_EQ(Read("\x1b[A\x1b[A\r", &ed, &res), "power on");
  EXPECT_EQ(Read("junk\x15help\r", &ed, &res), "help");
  // Ctrl-D on an empty line ends the input.
  Read("\x04", &ed, &res);
  EXPECT_EQ(res, zmlctl::LineEditor::kEof);
}

TEST_F(ZmlctlEditorTest, OtherInputReturnsAndTheTypedTextStays) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  zmlctl::LineEditor ed(slave_, slave_, [](bool) { return std::vector<std::string>{}; });
  zmlctl::LineEditor::Result res;
  std::string line;
  std::thread t([&] { res = ed.read("> ", p[0], &line); });
  ASSERT_TRUE(WaitRaw());
  ASSERT_EQ(write(master_, "sca", 3), 3);
  // The echo of the keys shows they were read.
  std::string echo;
  for (int i = 0; i < 5000 && echo.find("sca") == std::string::npos; ++i) {
    char b[64];
    pollfd pf{master_, POLLIN, 0};
    if (poll(&pf, 1, 1) == 1) {
      const ssize_t n = read(master_, b, sizeof(b));
      if (n > 0) echo.append(b, static_cast<size_t>(n));
    }
  }
  ASSERT_NE(echo.find("sca"), std::string::npos) << echo;
  ASSERT_EQ(write(p[1], "x", 1), 1);
  t.join();
  EXPECT_EQ(res, zmlctl::LineEditor::kOther);
  char c;
  ASSERT_EQ(read(p[0], &c, 1), 1);
  // The next read goes on with the text typed so far.
  EXPECT_EQ(Read("n on\r", &ed, &res, p[0]), "scan on");
  EXPECT_EQ(res, zmlctl::LineEditor::kLine);
  close(p[0]);
  close(p[1]);
}

}  // namespace
