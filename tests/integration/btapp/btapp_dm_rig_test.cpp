// Two phones on one air, each running zmld with its framework side played by
// zmlctl in the phone's namespace: B switches on, takes a name, publishes a
// serial-port record and becomes discoverable with an agent that answers
// prompts; A switches on (the local address comes back), scans and finds B
// by name, pairs by simple pairing with both sides confirming, and lists B's
// services by name with the record's RFCOMM channel. Refused requests end
// zmlctl with a non-zero status and a message.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/sandbox/rig.h"

namespace zml::rig {
namespace {

constexpr int kLimitS = 90;  // bound on waiting for a line (not a timing check)

class BtappDmRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    air_ = Air::start(&error);
    ASSERT_TRUE(air_) << error;
    for (const char* name : {"a", "b"}) {
      PhoneOptions options;
      // B's chip model pairs only by PIN in the tests that say so.
      if (std::string(name) == "b" && LegacyB()) options.chip_args = {"--legacy"};
      auto p = Phone::start(*air_, name, options, &error);
      ASSERT_TRUE(p) << error;
      ASSERT_TRUE(p->write_file("/data/property/service.tzel.bt.TRC_BTAPP", "5"));
      // The identification record each phone publishes at enable.
      ASSERT_TRUE(p->write_file("/etc/bluetooth/did.conf",
                                "[DID]\nrecordNumber = 1\nprimaryRecord = true\nvendorId = 0x1D\n"
                                "productId = 0x1200\nversion = 0x0100\nserviceDescription = Phone\n"));
      ASSERT_TRUE(p->run({ZMLD_BINARY, "-hb", "0"}, &error)) << error;
      phones_.push_back(std::move(p));
    }
    for (auto& p : phones_) ASSERT_TRUE(WaitLog(*p, "local bdaddr ")) << p->program_log();
  }
  void TearDown() override {
    // The daemons first: a background zmlctl still waiting (an agent) ends
    // when its daemon closes the connection, instead of at its own deadline.
    for (auto& p : phones_) {
      EXPECT_EQ(p->stop_program(10), 0);
      const std::string log = p->program_log();
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
      EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    }
    for (FILE* f : background_) pclose(f);
  }

  std::vector<std::string> Argv(const Phone& p, const std::vector<std::string>& args) {
    return rig::ZmlctlArgv(p, ZMLCTL_BINARY, 20000, args);
  }
  int Zmlctl(const Phone& p, const std::vector<std::string>& args, std::string* out) {
    return run_command(Argv(p, args), out);
  }
  // zmlctl in the background, its output going to a file of the phone.
  std::string Background(const Phone& p, const std::vector<std::string>& args, const std::string& name = "bg") {
    const std::string out = p.dir() + "/zmlctl-" + name + ".out";
    FILE* f = StartBackground(Argv(p, args), out);
    EXPECT_NE(f, nullptr);
    if (f) background_.push_back(f);
    return out;
  }
  static bool WaitFile(const std::string& path, const std::string& part, std::string* text) {
    return rig::WaitFile(path, part, text, std::chrono::seconds(kLimitS));
  }
  static bool WaitLog(const Phone& p, const std::string& part) {
    return rig::WaitLog(p, part, std::chrono::seconds(kLimitS));
  }

  virtual bool LegacyB() const { return false; }

  std::unique_ptr<Air> air_;
  std::vector<std::unique_ptr<Phone>> phones_;
  std::vector<FILE*> background_;
};

TEST_F(BtappDmRigTest, PowerOnScanFindByNamePairBySimplePairingAndListServices) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  std::string b_out;
  const std::string b_file = Background(b, {"--agent", "auto", "power", "on", ";", "name", "Phone", "B", ";",
                                            "add-record", "0x1101", "5", "Serial", ";", "discoverable", "on", ";",
                                            "mirror", "on", "0xFFFF", ";", "agent", "120"});
  ASSERT_TRUE(WaitFile(b_file, "Agent waiting", &b_out)) << b_out << b.program_log();
  const std::string addr_b = ControllerOf(b_out);
  ASSERT_FALSE(addr_b.empty()) << b_out;
  EXPECT_NE(b_out.find("Record handle 0x"), std::string::npos) << b_out;

  std::string out;
  ASSERT_EQ(Zmlctl(a, {"power", "on", ";", "name", "Phone A", ";", "scan", "on", ";", "devices", ";", "services",
                       addr_b},
                   &out),
            0)
      << out << a.program_log();
  const std::string addr_a = ControllerOf(out);
  EXPECT_FALSE(addr_a.empty()) << out;
  EXPECT_NE(out.find("Powered on"), std::string::npos) << out;
  EXPECT_NE(out.find("Discovery started"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\\[NEW\\] Device " + addr_b + " .* class 0x[0-9A-F]{6} \\(Phone\\) rssi -?[0-9]+")))
      << out;
  EXPECT_NE(out.find("Discovery complete"), std::string::npos) << out;
  // The name came with the search; the listing shows it with the class.
  EXPECT_NE(out.find("Device " + addr_b + " Phone B (Phone, rssi "), std::string::npos) << out;
  EXPECT_NE(out.find("Services of " + addr_b), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("Serial Port +0x1101  channel 5"))) << out;

  // Bonding needs the service query's link gone first.
  ASSERT_TRUE(WaitLog(a, "BTA_DM_LINK_DOWN_EVT")) << a.program_log();
  ASSERT_EQ(Zmlctl(a, {"--agent", "auto", "pair", addr_b}, &out), 0) << out << a.program_log();
  EXPECT_TRUE(std::regex_search(out, std::regex("Confirm passkey [0-9]{6} with " + addr_b))) << out;
  EXPECT_NE(out.find("Paired with " + addr_b), std::string::npos) << out;
  const std::string pair_out = out;

  // A new session knows the bond and the class the daemon gave with it.
  ASSERT_EQ(Zmlctl(a, {"devices", ";", "info", addr_b}, &out), 0) << out << a.program_log();
  EXPECT_TRUE(std::regex_search(out, std::regex("Device " + addr_b + " Phone B \\(Phone\\) paired\n"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("Class: 0x[0-9A-F]{6} \\(Phone\\)\n  Paired: yes"))) << out;

  // B's identification record from its did.conf.
  ASSERT_EQ(Zmlctl(a, {"did", addr_b}, &out), 0) << out << a.program_log();
  EXPECT_TRUE(std::regex_search(out, std::regex("record 1 primary: vendor 0x001D \\(source 1\\) product 0x1200 version 0x0100 Phone")))
      << out;

  // B's agent confirmed the same pairing and ended with it.
  ASSERT_TRUE(WaitFile(b_file, "Paired with " + addr_a, &b_out)) << b_out << b.program_log();
  EXPECT_TRUE(std::regex_search(b_out, std::regex("Confirm passkey [0-9]{6} with " + addr_a))) << b_out;
  // Both saw the same number.
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_search(pair_out, ma, std::regex("Confirm passkey ([0-9]{6})")));
  ASSERT_TRUE(std::regex_search(b_out, mb, std::regex("Confirm passkey ([0-9]{6})")));
  EXPECT_EQ(ma[1].str(), mb[1].str());
  // B mirrored every command and event of the pairing with the secrets
  // zeroed: the numeric value of the confirmation request, the link key of
  // its notification. The address beside them is kept.
  const auto mirrored = [&](const std::string& what) {
    std::smatch m;
    std::vector<int> bytes;
    if (!std::regex_search(b_out, m, std::regex(what + ":((?: [0-9a-f]{2})*)"))) return bytes;
    std::istringstream in(m[1].str());
    for (std::string h; in >> h;) bytes.push_back(std::stoi(h, nullptr, 16));
    return bytes;
  };
  const std::vector<int> cfm = mirrored("HCI event 0x33 User Confirmation Request");
  ASSERT_EQ(cfm.size(), 10u) << b_out;
  EXPECT_EQ(std::vector<int>(cfm.begin() + 6, cfm.end()), std::vector<int>(4, 0)) << b_out;
  EXPECT_NE(std::vector<int>(cfm.begin(), cfm.begin() + 6), std::vector<int>(6, 0)) << b_out;
  const std::vector<int> key = mirrored("HCI event 0x18 Link Key Notification");
  ASSERT_EQ(key.size(), 23u) << b_out;
  EXPECT_EQ(std::vector<int>(key.begin() + 6, key.begin() + 22), std::vector<int>(16, 0)) << b_out;
  EXPECT_NE(b_out.find("HCI command 0x042C User Confirmation Request Reply:"), std::string::npos) << b_out;
  // The link key went to the framework, never into a log line.
  EXPECT_EQ(a.program_log().find("link key"), std::string::npos);

  // Switched off: the daemon follows the activation setting and stops the
  // profile modules.
  ASSERT_EQ(Zmlctl(a, {"power", "off"}, &out), 0) << out;
  EXPECT_NE(out.find("Powered off"), std::string::npos) << out;
  EXPECT_TRUE(WaitLog(a, "Stop BTA sub modules")) << a.program_log();
}

// zmlctl as a person uses it: a terminal (tmux) where verbs are typed, Tab
// completes a verb and an address found by the scan, and the pairing's
// confirmation prompt is answered by typing "yes".
class Tmux {
 public:
  // The program's exit status goes to DIR/tmux.status when it ends.
  Tmux(const std::string& dir, const std::vector<std::string>& argv)
      : sock_(dir + "/tmux.sock"), status_(dir + "/tmux.status") {
    std::string cmd;
    for (const std::string& a : argv) cmd += "'" + a + "' ";
    cmd += "; echo $? >" + status_;
    std::string out;
    ok_ = Run({"new-session", "-d", "-s", "t", "-x", "160", "-y", "60", cmd}, &out) == 0 &&
          Run({"set-option", "-t", "t", "remain-on-exit", "on"}, &out) == 0 &&
          Run({"set-option", "-t", "t", "history-limit", "5000"}, &out) == 0;
  }
  ~Tmux() {
    std::string out;
    Run({"kill-server"}, &out);
  }
  bool ok() const { return ok_; }
  // Keys as tmux names them ("Enter", "Tab") or literal text (-l).
  void Keys(const std::string& k) {
    std::string out;
    Run({"send-keys", "-t", "t", k}, &out);
  }
  void Type(const std::string& text) {
    std::string out;
    Run({"send-keys", "-t", "t", "-l", text}, &out);
  }
  std::string Screen() {
    std::string out;
    Run({"capture-pane", "-p", "-J", "-t", "t", "-S", "-5000"}, &out);
    return out;
  }
  // Waits until the screen matches; the screen is left in *screen.
  bool WaitScreen(const std::string& pattern, std::string* screen) {
    const std::regex re(pattern);
    for (int i = 0; i < kLimitS * 10; ++i) {
      *screen = Screen();
      if (std::regex_search(*screen, re)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Waits until the last line written (trailing blanks dropped) matches.
  bool WaitLast(const std::string& pattern, std::string* screen) {
    const std::regex re(pattern);
    for (int i = 0; i < kLimitS * 10; ++i) {
      *screen = Screen();
      std::string last;
      std::istringstream in(*screen);
      for (std::string l; std::getline(in, l);) {
        while (!l.empty() && (l.back() == ' ' || l.back() == '\r')) l.pop_back();
        if (!l.empty()) last = l;
      }
      if (std::regex_match(last, re)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string Display(const std::string& format) {
    std::string out;
    Run({"display-message", "-p", "-t", "t", format}, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

 private:
  int Run(std::vector<std::string> args, std::string* out) {
    args.insert(args.begin(), {"tmux", "-S", sock_});
    return run_command(args, out);
  }
  std::string sock_;
  std::string status_;
  bool ok_ = false;

 public:
  // The exit status written when the program ended ("" while it runs).
  std::string Status() const {
    std::string st = ReadAll(status_);
    while (!st.empty() && (st.back() == '\n' || st.back() == '\r')) st.pop_back();
    return st;
  }
};

TEST_F(BtappDmRigTest, TypedSessionCompletesVerbsAndAddressesAndAnswersThePrompt) {
  std::string probe;
  if (run_command({"sh", "-c", "command -v tmux"}, &probe) != 0) GTEST_SKIP() << "tmux missing (tools/packages.txt)";
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  std::string b_out;
  const std::string b_file = Background(b, {"--agent", "auto", "power", "on", ";", "name", "Phone", "B", ";",
                                            "add-record", "0x1101", "5", "Serial", ";", "discoverable", "on", ";",
                                            "agent", "120"});
  ASSERT_TRUE(WaitFile(b_file, "Agent waiting", &b_out)) << b_out << b.program_log();
  const std::string addr_b = ControllerOf(b_out);
  ASSERT_FALSE(addr_b.empty()) << b_out;

  Tmux t(a.dir(), Argv(a, {}));
  ASSERT_TRUE(t.ok());
  std::string screen;
  ASSERT_TRUE(t.WaitLast("zmlctl>", &screen)) << screen;
  // A verb completed from its first letters.
  t.Type("pow");
  t.Keys("Tab");
  ASSERT_TRUE(t.WaitLast("zmlctl> power", &screen)) << screen;
  t.Type("on");
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitScreen("Powered on", &screen)) << screen << a.program_log();
  t.Type("scan on");
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitScreen("Discovery complete", &screen)) << screen << a.program_log();
  EXPECT_TRUE(std::regex_search(screen, std::regex("\\[NEW\\] Device " + addr_b + " .*\\(Phone\\) rssi"))) << screen;
  // B's address completed from its first bytes: the only device the scan
  // found with them.
  t.Type("services " + addr_b.substr(0, 11));
  t.Keys("Tab");
  ASSERT_TRUE(t.WaitLast("zmlctl> services " + addr_b, &screen)) << screen;
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitScreen("Serial Port +0x1101  channel 5", &screen)) << screen << a.program_log();
  ASSERT_TRUE(t.WaitLast("zmlctl>", &screen)) << screen;
  // Bonding needs the service query's link gone first.
  ASSERT_TRUE(WaitLog(a, "BTA_DM_LINK_DOWN_EVT")) << a.program_log();
  // The history brings the last line back; the verb is changed by hand.
  t.Keys("Up");
  ASSERT_TRUE(t.WaitLast("zmlctl> services " + addr_b, &screen)) << screen;
  t.Keys("C-u");
  t.Type("pair " + addr_b);
  t.Keys("Enter");
  // B no longer knows A's simple-pairing support (its record went with the
  // bond): the pairing goes by PIN, or by confirmation when it does.
  ASSERT_TRUE(t.WaitLast("(Confirm passkey [0-9]{6} with " + addr_b + ".*\\(yes/no\\):|Enter PIN code \\(empty refuses\\):)",
                         &screen))
      << screen << a.program_log();
  t.Type(screen.rfind("Enter PIN code") != std::string::npos &&
                 screen.rfind("Enter PIN code") > screen.rfind("zmlctl> remove")
             ? "0000"  // the PIN of B's agent
             : "yes");
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitScreen("Paired with " + addr_b, &screen)) << screen << a.program_log();
  ASSERT_TRUE(WaitFile(b_file, "Paired with ", &b_out)) << b_out;
  const std::string addr_a = ControllerOf(screen);
  ASSERT_FALSE(addr_a.empty()) << screen;

  // A pairing that B starts while A's user sits at the prompt: its question
  // is asked there at once and answered by typing.
  t.Type("connectable on");
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitScreen("Connectable on", &screen)) << screen;
  t.Type("remove " + addr_b);
  t.Keys("Enter");
  ASSERT_TRUE(WaitLog(a, "Removing bonding...")) << a.program_log();
  ASSERT_TRUE(t.WaitLast("zmlctl>", &screen)) << screen;
  const std::string b2_file =
      Background(b, {"--agent", "auto", "remove", addr_a, ";", "pair", addr_a}, "pair-a");
  // B no longer knows A's simple-pairing support (its record went with the
  // bond): the pairing goes by PIN, or by confirmation when it does.
  ASSERT_TRUE(t.WaitLast("(Confirm passkey [0-9]{6} with " + addr_b + ".*\\(yes/no\\):|Enter PIN code \\(empty refuses\\):)",
                         &screen))
      << screen << ReadAll(b2_file) << a.program_log();
  t.Type(screen.rfind("Enter PIN code") != std::string::npos &&
                 screen.rfind("Enter PIN code") > screen.rfind("zmlctl> remove")
             ? "0000"  // the PIN of B's agent
             : "yes");
  t.Keys("Enter");
  ASSERT_TRUE(WaitFile(b2_file, "Paired with " + addr_a, &b_out)) << b_out << b.program_log();
  ASSERT_TRUE(t.WaitLast("zmlctl>", &screen)) << screen;
  t.Type("quit");
  t.Keys("Enter");
  for (int i = 0; i < kLimitS * 10 && t.Status().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(t.Status(), "0") << t.Screen();
  screen = t.Screen();
  // Nothing the user did not type reached the terminal as a failure.
  EXPECT_EQ(screen.find("(failed)"), std::string::npos) << screen;
}

class BtappDmLegacyRigTest : public BtappDmRigTest {
 protected:
  bool LegacyB() const override { return true; }
};

TEST_F(BtappDmLegacyRigTest, PairByPinRemoveAndPairAgainRefusedByB) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  std::string b_out, out;
  std::string b_file = Background(b, {"--agent", "auto", "--pin", "4321", "power", "on", ";", "discoverable", "on",
                                      ";", "agent", "120"});
  ASSERT_TRUE(WaitFile(b_file, "Agent waiting", &b_out)) << b_out << b.program_log();
  const std::string addr_b = ControllerOf(b_out);
  ASSERT_FALSE(addr_b.empty()) << b_out;

  ASSERT_EQ(Zmlctl(a, {"--agent", "auto", "--pin", "4321", "power", "on", ";", "pair", addr_b}, &out), 0)
      << out << a.program_log();
  const std::string addr_a = ControllerOf(out);
  EXPECT_NE(out.find("PIN request from " + addr_b), std::string::npos) << out;
  EXPECT_NE(out.find("Paired with " + addr_b), std::string::npos) << out;
  ASSERT_TRUE(WaitFile(b_file, "Paired with " + addr_a, &b_out)) << b_out;
  EXPECT_NE(b_out.find("PIN request from " + addr_a), std::string::npos) << b_out;
  // The PIN is never written to a log.
  EXPECT_EQ(a.program_log().find("4321"), std::string::npos);
  EXPECT_EQ(b.program_log().find("4321"), std::string::npos);

  // A new session knows the bond (no search found B: its class is unknown).
  ASSERT_EQ(Zmlctl(a, {"devices", ";", "info", addr_b}, &out), 0) << out << a.program_log();
  EXPECT_TRUE(std::regex_search(out, std::regex("Device " + addr_b + " .* paired\n"))) << out;
  EXPECT_NE(out.find("  Paired: yes"), std::string::npos) << out;

  // Removing the bond of a connected device drops the link first; the record
  // goes with the link-down event.
  ASSERT_EQ(Zmlctl(a, {"remove", addr_b}, &out), 0) << out;
  ASSERT_TRUE(WaitLog(a, "Removing bonding...")) << a.program_log();

  // B now refuses: the pairing fails and A's zmlctl says so.
  b_file = Background(b, {"--agent", "refuse", "agent", "120"}, "refuse");
  ASSERT_TRUE(WaitFile(b_file, "Agent waiting", &b_out)) << b_out;
  EXPECT_EQ(Zmlctl(a, {"--agent", "auto", "--pin", "4321", "pair", addr_b}, &out), 1) << out << a.program_log();
  EXPECT_NE(out.find("Pairing with " + addr_b + " failed"), std::string::npos) << out;
  ASSERT_TRUE(WaitFile(b_file, "PIN refused", &b_out)) << b_out;
}

// Ways a pairing's own prompt is refused: by the policy, by an empty PIN
// line, and by standard input at its end with no policy (no answer is a
// refusal). Each ends the pairing at once with a reason (a refused PIN
// gets no pairing result from the daemon: the verb must not wait for one).
struct RefusalCase {
  const char* name;
  bool legacy_b;                   // B pairs by PIN only
  std::vector<std::string> options;  // A's zmlctl options
  std::vector<std::string> args;   // A's verbs after "power on ;"; "B" stands for B's address
  const char* input;               // A's standard input; nullptr: at its end (/dev/null)
  std::vector<std::string> wanted; // lines A prints, in order ("B": B's address)
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class BtappDmRefusalRigTest : public BtappDmRigTest, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  bool LegacyB() const override { return GetParam().legacy_b; }
};

TEST_P(BtappDmRefusalRigTest, OwnRefusalEndsThePairingAtOnceWithAReason) {
  const RefusalCase& c = GetParam();
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  std::string b_out, out;
  const std::string b_file =
      Background(b, {"--agent", "auto", "power", "on", ";", "discoverable", "on", ";", "agent", "120"});
  ASSERT_TRUE(WaitFile(b_file, "Agent waiting", &b_out)) << b_out << b.program_log();
  const std::string addr_b = ControllerOf(b_out);
  ASSERT_FALSE(addr_b.empty()) << b_out;
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"power", "on", ";"});
  for (const std::string& w : c.args) args.push_back(w == "B" ? addr_b : w);
  std::string cmd = "printf '" + std::string(c.input ? c.input : "") + "' | ";
  if (c.input == nullptr) cmd = "";
  for (const std::string& w : Argv(a, args)) cmd += "'" + w + "' ";
  if (c.input == nullptr) cmd += "</dev/null";
  EXPECT_EQ(run_command({"sh", "-c", cmd}, &out), 1) << out << a.program_log();
  size_t at = 0;
  for (const std::string& w : c.wanted) {
    std::string line = w;
    for (size_t k = line.find("ADDR_B"); k != std::string::npos; k = line.find("ADDR_B")) line.replace(k, 6, addr_b);
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << out;
    at = found + line.size();
  }
  // Ended by the refusal, not by the pairing's deadline.
  EXPECT_EQ(out.find("no pairing result"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, BtappDmRefusalRigTest,
    ::testing::Values(
        RefusalCase{"RefusePolicy", true, {"--agent", "refuse"}, {"pair", "B"}, nullptr,
                    {"PIN request from ADDR_B", "PIN refused", "pairing with ADDR_B failed: PIN refused here"}},
        RefusalCase{"EmptyPinLine", true, {}, {"pair", "B"}, "\\n",
                    {"Enter PIN code (empty refuses): ", "PIN refused", "pairing with ADDR_B failed: PIN refused here"}},
        RefusalCase{"InputAtItsEndRefusesThePin", true, {}, {"pair", "B"}, nullptr,
                    {"Enter PIN code (empty refuses): ", "no answer (end of input): refused", "PIN refused",
                     "pairing with ADDR_B failed: PIN refused here"}},
        RefusalCase{"InputAtItsEndRefusesTheSimplePairing", false, {}, {"pair", "B"}, nullptr,
                    {"no answer (end of input): refused"}}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

// A prompt nobody answers (standard input open and silent) is refused at
// the deadline of the verb that waits: the peer's pairing fails instead of
// hanging with the tunnel held.
TEST_F(BtappDmRigTest, UnansweredPromptIsRefusedAtTheAgentsDeadline) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  std::string a_out, out;
  const std::string a_file = Background(a, {"power", "on", ";", "connectable", "on", ";", "agent", "20"});
  ASSERT_TRUE(WaitFile(a_file, "Agent waiting", &a_out)) << a_out << a.program_log();
  const std::string addr_a = ControllerOf(a_out);
  ASSERT_FALSE(addr_a.empty()) << a_out;
  EXPECT_EQ(Zmlctl(b, {"--agent", "auto", "power", "on", ";", "pair", addr_a}, &out), 1) << out << b.program_log();
  EXPECT_NE(out.find("Pairing with " + addr_a + " failed"), std::string::npos) << out;
  ASSERT_TRUE(WaitFile(a_file, "no answer in time: refused", &a_out)) << a_out << a.program_log();
  EXPECT_TRUE(std::regex_search(a_out, std::regex("(Confirm passkey|Pair with|Enter PIN code).*\\n+no answer in time")))
      << a_out;
}

// A prompt whose pairing ended at the daemon (the pairing's own time-out
// there) is withdrawn: the question does not stay on the screen.
TEST_F(BtappDmRigTest, PromptIsWithdrawnWhenItsPairingEnds) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  std::string a_out, out;
  const std::string a_file = Background(a, {"power", "on", ";", "connectable", "on", ";", "agent", "300"});
  ASSERT_TRUE(WaitFile(a_file, "Agent waiting", &a_out)) << a_out << a.program_log();
  const std::string addr_a = ControllerOf(a_out);
  ASSERT_FALSE(addr_a.empty()) << a_out;
  const std::string b_file = Background(b, {"--agent", "auto", "power", "on", ";", "pair", addr_a}, "pair");
  ASSERT_TRUE(WaitFile(a_file, "Prompt withdrawn: ", &a_out)) << a_out << a.program_log();
  EXPECT_TRUE(std::regex_search(a_out, std::regex("(Confirm passkey|Pair with|Enter PIN code).*\\n+Prompt withdrawn: the "
                                                  "(pairing with|link to) " + std::string("[0-9A-F:]{17}"))))
      << a_out;
  EXPECT_EQ(a_out.find("refused"), std::string::npos) << a_out;
}

// The tunnel takes one client: a second zmlctl is told that another holds it.
TEST_F(BtappDmRigTest, SecondClientIsToldAnotherHoldsTheTunnel) {
  Phone& a = *phones_[0];
  std::string a_out, out;
  const std::string a_file = Background(a, {"power", "on", ";", "agent", "stay", "60"});
  ASSERT_TRUE(WaitFile(a_file, "Agent waiting", &a_out)) << a_out << a.program_log();
  EXPECT_EQ(Zmlctl(a, {"devices"}, &out), 1) << out;
  EXPECT_NE(out.find("the daemon refused the tunnel registration: another client (another zmlctl, an agent) holds"),
            std::string::npos)
      << out;
}

// Verbs with nothing to do say so and fail: no pending authorization to
// trust, no link to disconnect, no bond to remove.
struct NothingCase {
  const char* verb;
  const char* reason;
};
void PrintTo(const NothingCase& c, std::ostream* os) { *os << c.verb; }
class BtappDmNothingRigTest : public BtappDmRigTest, public ::testing::WithParamInterface<NothingCase> {};

TEST_P(BtappDmNothingRigTest, ExitsOneWithAReason) {
  Phone& a = *phones_[0];
  std::string out;
  EXPECT_EQ(Zmlctl(a, {"power", "on", ";", GetParam().verb, "00:11:22:33:44:55"}, &out), 1) << out;
  EXPECT_NE(out.find(GetParam().reason), std::string::npos) << out;
  EXPECT_EQ(out.find("Removed"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, BtappDmNothingRigTest,
    ::testing::Values(NothingCase{"trust", "no authorization request of 00:11:22:33:44:55 is pending"},
                      NothingCase{"disconnect", "no link to 00:11:22:33:44:55 went down"},
                      NothingCase{"remove", "00:11:22:33:44:55 is not paired with this daemon; nothing removed"}),
    [](const ::testing::TestParamInfo<NothingCase>& i) { return std::string(i.param.verb); });

// A channel lookup asked for during a device search cancels the search
// without a completion signal, runs, and the search starts again after it; a
// service query during the search is answered busy and changes nothing.
TEST_F(BtappDmRigTest, ChannelLookupDuringASearchPostponesTheSearch) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  std::string b_out, out;
  const std::string b_file = Background(b, {"power", "on", ";", "add-record", "0x1101", "5", "Serial", ";",
                                            "connectable", "on", ";", "agent", "120"});
  ASSERT_TRUE(WaitFile(b_file, "Agent waiting", &b_out)) << b_out << b.program_log();
  const std::string addr_b = ControllerOf(b_out);
  ASSERT_FALSE(addr_b.empty()) << b_out;
  std::string hex_b;
  for (size_t i = 0; i < addr_b.size(); i += 3) hex_b += addr_b.substr(i, 2);
  // Lookup: a byte not read, kind 0 (16-bit), UUID 0x1101 little-endian in 16 bytes, address.
  const std::string lookup = "0000" "0111" + std::string(28, '0') + hex_b;
  // A service query during the search is refused at once as busy and the
  // search goes on; the channel lookup after it postpones the search.
  ASSERT_EQ(Zmlctl(a, {"register", "dtun", ";", "method", "2", ";", "method", "6", hex_b, ";", "method", "4", lookup,
                       ";", "recv", "5"},
                   &out),
            0)
      << out << a.program_log();
  const size_t busy = out.find("Services: busy");
  ASSERT_NE(busy, std::string::npos) << out;
  const size_t first = out.find("Discovery started");
  const size_t channel = out.find("Service channel 5");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(channel, std::string::npos) << out;
  EXPECT_LT(first, busy) << out;
  EXPECT_LT(busy, channel) << out;
  EXPECT_NE(out.find("Discovery started", channel), std::string::npos) << out;
  // The cancelled search gave no completion before the lookup.
  EXPECT_EQ(out.substr(0, channel).find("Discovery complete"), std::string::npos) << out;
}

// The values of every Write Scan Enable a phone's controller was given, in
// order, from the chip model's capture (tshark reads what has been written).
std::vector<std::string> ScanEnables(const Phone& p) {
  std::string out;
  run_command({"tshark", "-r", p.capture_path(), "-Y", "bthci_cmd.opcode == 0x0c1a", "-T", "fields", "-e",
               "bthci_cmd.scan_enable"},
              &out);
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("0x", 0) == 0) v.push_back(l.substr(0, 4));
  return v;
}

// Waits until the controller was last given inquiry and page scan, then
// page scan alone, at least `times` times over.
bool WaitDiscoverableEnded(const Phone& p, size_t times) {
  for (int i = 0; i < kLimitS * 4; ++i) {
    const std::vector<std::string> v = ScanEnables(p);
    size_t ended = 0;
    for (size_t k = 1; k < v.size(); ++k)
      if (v[k - 1] == "0x03" && v[k] == "0x02") ++ended;
    if (ended >= times && !v.empty() && v.back() == "0x02") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

// Discoverable for a time: the verb returns at once (the verbs after it run
// while the time passes), zmlctl ends the discoverability at its time while
// it runs, and a helper does when zmlctl ended first; A's inquiry finds B
// only while B is discoverable.
TEST_F(BtappDmRigTest, TimedDiscoverabilityReturnsAtOnceAndEndsAfterItsTime) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  std::string b_out, out;
  const std::string b_file = Background(b, {"power", "on", ";", "name", "Phone B", ";", "discoverable", "on", "20", ";",
                                            "agent", "30"});
  ASSERT_TRUE(WaitFile(b_file, "Agent waiting", &b_out)) << b_out << b.program_log();
  const std::string addr_b = ControllerOf(b_out);
  ASSERT_FALSE(addr_b.empty()) << b_out;
  ASSERT_EQ(Zmlctl(a, {"power", "on", ";", "scan", "on"}, &out), 0) << out << a.program_log();
  EXPECT_NE(out.find("[NEW] Device " + addr_b), std::string::npos) << out << b_out;
  // The agent waited while the time ran, and its wait ended the
  // discoverability.
  ASSERT_TRUE(WaitFile(b_file, "Discoverable off", &b_out)) << b_out << b.program_log();
  const size_t timed = b_out.find("Discoverable for 20 s");
  const size_t agent = b_out.find("Agent waiting");
  const size_t off = b_out.find("Discoverable off");
  ASSERT_NE(timed, std::string::npos) << b_out;
  EXPECT_LT(timed, agent) << b_out;
  EXPECT_LT(agent, off) << b_out;
  // B's controller went from inquiry and page scan to page scan alone.
  ASSERT_TRUE(WaitDiscoverableEnded(b, 1)) << testing::PrintToString(ScanEnables(b));

  // zmlctl ends before the time: it returns at once with the time running,
  // and the helper it left switches discoverability off afterwards.
  // (Once B's agent has given the tunnel back.)
  bool ran = false;
  for (int i = 0; i < kLimitS * 5 && !ran; ++i) {
    ran = Zmlctl(b, {"discoverable", "on", "5"}, &out) == 0;
    if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(ran) << out << b.program_log();
  EXPECT_NE(out.find("Discoverable for 5 s"), std::string::npos) << out;
  EXPECT_EQ(out.find("Discoverable off"), std::string::npos) << out;
  EXPECT_TRUE(WaitDiscoverableEnded(b, 2)) << testing::PrintToString(ScanEnables(b));
}

// Switching off closes the links the framework saw come up: A holds an
// RFCOMM socket to B's serial port and powers off; the link's end comes
// before "Powered off".
TEST_F(BtappDmRigTest, PowerOffClosesTheLinksItSawAndWaitsForTheirEnd) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  std::string b_out, out;
  const std::string b_file = Background(b, {"--agent", "auto", "power", "on", ";", "connectable", "on", ";", "sock",
                                            "listen", "0x1101", "Serial", ";", "sock", "accept", "1", "60", ";",
                                            "agent", "60"});
  ASSERT_TRUE(WaitFile(b_file, "Record handle", &b_out)) << b_out << b.program_log();
  const std::string addr_b = ControllerOf(b_out);
  ASSERT_FALSE(addr_b.empty()) << b_out;
  ASSERT_EQ(Zmlctl(a, {"--agent", "auto", "power", "on", ";", "sock", "connect", addr_b, "0x1101", ";", "power", "off"},
                   &out),
            0)
      << out << a.program_log();
  const size_t up = out.find("Connected " + addr_b);
  const size_t down = out.find("Disconnected " + addr_b);
  const size_t off = out.find("Powered off");
  ASSERT_NE(up, std::string::npos) << out;
  ASSERT_NE(down, std::string::npos) << out;
  ASSERT_NE(off, std::string::npos) << out;
  EXPECT_LT(up, down) << out;
  EXPECT_LT(down, off) << out;
  EXPECT_TRUE(WaitLog(a, "Stop BTA sub modules")) << a.program_log();
}

// Records for framework servers: object push and phone book by the socket
// adapter's builders on the socket's channel (A lists them by name with
// that channel), file transfer as a plain record that stops the daemon's
// own file-transfer server until it is withdrawn.
TEST_F(BtappDmRigTest, FrameworkServerRecordsUseTheSocketsChannelAndDisplaceTheOwnFileServer) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  std::string b_out, out;
  // The daemon's own file-transfer server runs (the framework switched it
  // on) before the framework's record displaces it.
  ASSERT_EQ(Zmlctl(b, {"power", "on"}, &out), 0) << out << b.program_log();
  ASSERT_TRUE(WaitLog(b, "Registered subsystem [FTPS]")) << b.program_log();
  ASSERT_EQ(Zmlctl(b, {"ftps", "enable"}, &out), 0) << out << b.program_log();
  ASSERT_TRUE(WaitLog(b, "File Transfer: Server Enabled")) << b.program_log();
  const std::string b_file = Background(b, {"sock", "listen", "0x1130", "Phonebook", ";", "sock", "listen", "0x1106",
                                            "Files", ";", "power", "on", ";", "connectable", "on", ";", "agent", "20"});
  ASSERT_TRUE(WaitFile(b_file, "Agent waiting", &b_out)) << b_out << b.program_log();
  const std::string addr_b = ControllerOf(b_out);
  ASSERT_FALSE(addr_b.empty()) << b_out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(b_out, m, std::regex("Listening socket 1 on channel ([0-9]+)"))) << b_out;
  const std::string pbs_chan = m[1].str();
  const std::string rest = m.suffix().str();
  ASSERT_TRUE(std::regex_search(rest, m, std::regex("Listening socket 2 on channel ([0-9]+)"))) << b_out;
  const std::string ftp_chan = m[1].str();
  const std::string after = m.suffix().str();
  ASSERT_TRUE(std::regex_search(after, m, std::regex("Record handle (0x[0-9A-F]{8})"))) << b_out;
  const std::string ftp_handle = m[1].str();
  ASSERT_TRUE(WaitLog(b, "Stopping zmld ftp serivce when 3-party registering ftp service")) << b.program_log();
  const size_t fts_on = Count(b.program_log(), "File Transfer: Server Enabled");

  ASSERT_EQ(Zmlctl(a, {"power", "on", ";", "services", addr_b}, &out), 0) << out << a.program_log();
  EXPECT_TRUE(std::regex_search(out, std::regex("Phonebook Access Server +0x112F  channel " + pbs_chan + "\\n"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("OBEX File Transfer +0x1106  channel " + ftp_chan + "\\n"))) << out;

  // Withdrawn (once B's agent has given the tunnel back): the daemon's own
  // server comes back.
  bool agent_ended = false;
  for (int i = 0; i < kLimitS * 20 && !agent_ended; ++i) {
    std::string o;
    agent_ended = Zmlctl(b, {"remove-record", ftp_handle}, &o) == 0;
    if (!agent_ended) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(agent_ended) << b.program_log();
  bool back = false;
  for (int i = 0; i < kLimitS * 20 && !back; ++i) {
    back = Count(b.program_log(), "File Transfer: Server Enabled") > fts_on;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(back) << b.program_log();
}

// Every method id of the tunnel with a body too short, too long and (for the
// texts) without its terminator: each is refused with a log line, and the
// daemon still serves the framework afterwards.
TEST_F(BtappDmRigTest, BadBodiesOfEveryMethodAreRefusedAndTheDaemonKeepsServing) {
  Phone& a = *phones_[0];
  struct Layout {
    uint16_t id;
    size_t min, max;
    bool text;
  };
  // The parameter layouts of methods 1 to 22 as the framework sends them.
  const Layout layouts[] = {{1, 0, 0, false},   {2, 0, 0, false},   {3, 0, 0, false},   {4, 24, 24, false},
                            {5, 6, 6, false},   {6, 6, 6, false},   {7, 8, 8, false},   {8, 8, 8, false},
                            {9, 7, 23, false},  {10, 6, 6, false},  {11, 8, 8, false},  {12, 1, 1, false},
                            {13, 1, 249, true}, {14, 6, 6, false},  {15, 23, 23, false}, {16, 7, 7, false},
                            {17, 6, 6, false},  {18, 23, 271, true}, {19, 4, 4, false}, {20, 4, 4, false},
                            {21, 6, 6, false},  {22, 4, 4, false}};
  std::vector<std::string> args = {"register", "dtun"};
  int refusals = 0;
  // A call of method id with n bytes 0x44 (no zero among them).
  auto call = [&](uint16_t id, size_t n) {
    args.insert(args.end(), {";", "method", std::to_string(id)});
    if (n > 0) args.push_back(std::string(2 * n, '4'));
    ++refusals;
  };
  for (const Layout& l : layouts) {
    if (l.min > 0) call(l.id, l.min - 1);
    call(l.id, l.max + 1);
    if (l.text) call(l.id, l.max);
  }
  // Then a request that must still be served.
  args.insert(args.end(), {";", "method", "1", ";", "recv", "1"});
  std::string out;
  ASSERT_EQ(Zmlctl(a, args, &out), 0) << out << a.program_log();
  EXPECT_NE(out.find("Controller "), std::string::npos) << out;
  const std::string log = a.program_log();
  int seen = 0;
  for (size_t at = log.find(": refused, "); at != std::string::npos; at = log.find(": refused, ", at + 1)) ++seen;
  EXPECT_EQ(seen, refusals) << log;
  for (const char* why : {"too short", "too long", "text without terminator"})
    EXPECT_NE(log.find(why), std::string::npos) << why;
}

TEST_F(BtappDmRigTest, RefusedRequestsEndWithAMessageAndAStatus) {
  Phone& a = *phones_[0];
  std::string out;
  EXPECT_EQ(Zmlctl(a, {"pair", "nonsense"}, &out), 2) << out;
  EXPECT_NE(out.find("usage: pair ADDR"), std::string::npos) << out;
  EXPECT_EQ(Zmlctl(a, {"name"}, &out), 2) << out;
  // A device that is not there: the pairing fails and says why.
  EXPECT_EQ(Zmlctl(a, {"--agent", "auto", "power", "on", ";", "pair", "00:11:22:33:44:55"}, &out), 1) << out;
  EXPECT_NE(out.find("Pairing with 00:11:22:33:44:55 failed"), std::string::npos) << out;
}

}  // namespace
}  // namespace zml::rig
