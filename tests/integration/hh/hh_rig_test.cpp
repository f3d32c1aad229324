// The HID host of zmld between two phones on one air: A runs zmld with its
// framework side played by zmlctl (one connection answering the pairing
// prompts, one for the HID host); B runs the stack driver playing a keyboard
// (its record, the HID PSMs, input reports, answers on the control channel,
// virtual cable unplug). The reports A's HID host hands to the HID node are
// read from the node's record in A's tree; tshark decodes HID in A's capture.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLimitMs = 60000;  // bound on waiting for a line (not a timing check)
constexpr const char* kLauncher = ZML_SANDBOX_DIR "/zml-phone";
constexpr const char* kRecord = "/data/misc/bthid/bthid.rec";
// The HID host module (id 23) besides the default modules.
constexpr const char* kModuleMask = "058401E2,00000040";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// A zmlctl in phone A fed one verb a line through a pipe, its output in a file.
class Ctl {
 public:
  Ctl(const Phone& p, const std::vector<std::string>& options, const std::string& name)
      : out_(p.dir() + "/zmlctl-" + name + ".out") {
    std::vector<std::string> argv = {kLauncher, "exec", p.dir(), "env", "ZML_PROPERTY_DIR=" + p.property_dir(),
                                     ZMLCTL_BINARY, "--wait", "10000", "--timeout", "30000"};
    argv.insert(argv.end(), options.begin(), options.end());
    std::string cmd;
    for (const std::string& a : argv) cmd += "'" + a + "' ";
    cmd += ">" + out_ + " 2>&1";
    f_ = popen(cmd.c_str(), "w");
  }
  ~Ctl() {
    if (f_) pclose(f_);
  }
  bool ok() const { return f_ != nullptr; }
  void verb(const std::string& line) {
    if (!f_) return;
    std::fputs((line + "\n").c_str(), f_);
    std::fflush(f_);
  }
  std::string output() const { return ReadAll(out_); }
  // Waits until the output holds the pattern after position from (given
  // back past the match).
  bool wait(const std::string& pattern, size_t* from = nullptr, std::string* match = nullptr) {
    const std::regex re(pattern);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (std::chrono::steady_clock::now() < end) {
      const std::string text = output();
      const size_t start = from ? *from : 0;
      std::smatch m;
      if (start <= text.size()) {
        const std::string rest = text.substr(start);
        if (std::regex_search(rest, m, re)) {
          if (match) *match = m[0].str();
          if (from) *from = start + m.position(0) + m.length(0);
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::string out_;
  FILE* f_ = nullptr;
};

class HhRigTest : public PhoneRigTest<> {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    PhoneRigTest<>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // B first: the fixture pairs its phones and drivers by their order.
    b_ = StartPhone("b", &addr_b_);
    ASSERT_TRUE(b_);
    std::string error;
    auto a = Phone::start(*air_, "a", {}, &error);
    ASSERT_TRUE(a) << error;
    ASSERT_TRUE(a->write_file("/data/property/service.tzel.bt.TRC_BTAPP", "5"));
    ASSERT_TRUE(a->write_file("/data/property/service.tzel.bt.module_mask", kModuleMask));
    ASSERT_TRUE(a->write_file("/data/property/service.tzel.bt.hci_capture", "0"));
    ASSERT_TRUE(a->run({ZMLD_BINARY, "-hb", "0"}, &error)) << error;
    a_ = a.get();
    phones_.push_back(std::move(a));
    std::string line;
    ASSERT_TRUE(b_->command("hidd-register Rig Keyboard", "^(hidd-register|error)", kRigLineMs, &line));
    ASSERT_EQ(line.rfind("hidd-register status=0 descriptor=", 0), 0u) << line;
    descriptor_ = line.substr(line.find("descriptor=") + 11);
    ASSERT_TRUE(b_->command("sec-io-cap 3", "^sec-io-cap ", kRigLineMs));
    ASSERT_TRUE(b_->command("acl-watch", "^acl-watch links=", kRigLineMs));
    ASSERT_TRUE(MakeConnectable(b_, PhoneOf(b_), kRigLineMs, kRigLinkMs));

    // A's framework: the device manager answering prompts, then the HID host.
    dm_ = std::make_unique<Ctl>(*a_, std::vector<std::string>{"--agent", "auto"}, "dm");
    ASSERT_TRUE(dm_->ok());
    dm_->verb("power on");
    ASSERT_TRUE(dm_->wait("Powered on")) << dm_->output() << a_->program_log();
    // A's address as its device manager reports it up.
    // The line may land in the log just after zmlctl's answer: waited for.
    const std::regex up("Bluetooth enabled: controller ([0-9A-F:]{17}) up");
    std::smatch m;
    std::string log;
    for (int waited = 0; waited < 20000; waited += 50) {
      log = a_->program_log();
      if (std::regex_search(log, m, up)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(m.empty()) << log;
    addr_a_ = m[1].str();
    // The HID host adapter registers HH when the modules start after power on.
    ASSERT_TRUE(WaitLogLine("Registered subsystem [HH]")) << a_->program_log();
    hid_ = std::make_unique<Ctl>(*a_, std::vector<std::string>{}, "hid");
    ASSERT_TRUE(hid_->ok());
    hid_->verb("hid enable");
    ASSERT_TRUE(hid_->wait("\\[HID\\] Enabled status=0 ", &at_)) << hid_->output() << a_->program_log();
    // The modules have started (their start makes the phone unconnectable):
    // connectable now, for the keyboard's own reconnection; then the device
    // manager's zmlctl answers prompts until zmld ends.
    dm_->verb("connectable on");
    ASSERT_TRUE(dm_->wait("Connectable on")) << dm_->output();
    if (DmListens()) dm_->verb("listen");
  }
  // The framework side's device-manager zmlctl listens (answering pairing
  // prompts) for the whole test; a test that gives it verbs later says no.
  virtual bool DmListens() const { return true; }
  void TearDown() override {
    // zmld first: its end closes the zmlctl connections (the one that
    // listens ends only then), so that both zmlctl programs exit.
    if (a_ != nullptr) a_->stop_program(10);
    hid_.reset();
    dm_.reset();
    PhoneRigTest<>::TearDown();
  }

  std::string Record() const { return a_->read_file(kRecord); }
  // The record's lines of one node, without the node prefix.
  std::vector<std::string> NodeLines(int node) const {
    std::vector<std::string> out;
    const std::string prefix = "node=" + std::to_string(node) + " ";
    for (const std::string& l : Lines(Record()))
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    return out;
  }
  // Waits until the node's record holds the line.
  bool WaitNodeLine(int node, const std::string& line) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (std::chrono::steady_clock::now() < end) {
      for (const std::string& l : NodeLines(node))
        if (l == line) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool WaitLogLine(const std::string& part) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (std::chrono::steady_clock::now() < end) {
      if (a_->program_log().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Answers B's side of the first pairing (just works).
  void PairFromB() {
    std::string line;
    ASSERT_TRUE(b_->wait("^sec-confirm-request bdaddr=" + addr_a_ + " ", kLimitMs, &line))
        << PhoneOf(b_).program_log() << "\n---- a\n" << a_->program_log();
    ASSERT_TRUE(b_->command("sec-confirm " + addr_a_ + " 1", "^sec-confirm ", kRigLineMs));
  }
  // "hello": each key pressed and released, from B, as the record must show them.
  std::vector<std::string> TypeHello() {
    std::vector<std::string> want;
    for (const char* k : {"0b", "08", "0f", "0f", "12"}) {
      for (const std::string& r : {std::string("0000") + k + "0000000000", std::string("0000000000000000")}) {
        EXPECT_TRUE(b_->command("hidd-send " + r, "^hidd-send len=8$", kRigLineMs));
        want.push_back("input len=8 " + r);
      }
    }
    return want;
  }
  std::vector<std::string> Inputs(int node) const {
    std::vector<std::string> out;
    for (const std::string& l : NodeLines(node))
      if (l.rfind("input ", 0) == 0) out.push_back(l);
    return out;
  }
  bool WaitInputs(int node, size_t n) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (std::chrono::steady_clock::now() < end) {
      if (Inputs(node).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void ExpectHidDecodesClean(size_t at_least) {
    const std::string cap = a_->capture_path();
    std::string all;
    EXPECT_EQ(run_command({"tshark", "-r", cap}, &all), 0) << all;
    if (all.find("alformed") != std::string::npos) {
      std::string detail;
      run_command({"tshark", "-r", cap, "-Y", "_ws.malformed", "-V"}, &detail);
      ADD_FAILURE() << detail;
    }
    std::string out;
    EXPECT_EQ(run_command({"tshark", "-r", cap, "-Y", "bthid", "-T", "fields", "-e", "bthid.transaction_type"}, &out),
              0);
    size_t n = 0;
    for (const std::string& l : Lines(out))
      if (!l.empty() && l.rfind("Running as", 0) != 0) ++n;
    EXPECT_GE(n, at_least) << out;
  }

  Phone* a_ = nullptr;
  StackDriver* b_ = nullptr;
  std::string addr_a_, addr_b_, descriptor_;
  std::unique_ptr<Ctl> dm_, hid_;
  size_t at_ = 0;  // how far the HID zmlctl's output has been read
};

TEST_F(HhRigTest, AddedKeyboardTypesIntoTheNodeInOrderReconnectsAfterALinkLossAndUnplugs) {
  // Added with its descriptor, as the framework adds a known device: no SDP.
  hid_->verb("hid add " + addr_b_ + " dscp=" + descriptor_ + " subclass=0x40 attr=0x8005 app=2");
  ASSERT_TRUE(hid_->wait("Added " + addr_b_ + " subclass=0x40", &at_)) << hid_->output();
  hid_->verb("hid connect " + addr_b_);
  PairFromB();
  ASSERT_TRUE(hid_->wait("\\[HID\\] Connected " + addr_b_, &at_)) << hid_->output() << a_->program_log();
  std::string info;
  ASSERT_TRUE(hid_->wait("\\[HID\\] Device " + addr_b_ + " [^\n]*", &at_, &info)) << hid_->output();
  EXPECT_NE(info.find(" subclass=0x40 app=2 "), std::string::npos) << info;
  EXPECT_NE(info.find(" descriptor=" + descriptor_), std::string::npos) << info;
  ASSERT_TRUE(b_->wait("^hidd-open host=" + addr_a_ + "$", kLimitMs)) << PhoneOf(b_).program_log();

  // The node learnt the device: name, identity, the descriptor byte for byte.
  ASSERT_TRUE(WaitNodeLine(1, "descriptor len=" + std::to_string(descriptor_.size() / 2) + " " + descriptor_))
      << Record() << a_->program_log();
  const std::vector<std::string> head = NodeLines(1);
  ASSERT_GE(head.size(), 4u) << Record();
  EXPECT_EQ(head[0], "open");
  EXPECT_EQ(head[1].rfind("name ", 0), 0u) << head[1];
  EXPECT_EQ(head[2].rfind("info vendor=0x", 0), 0u) << head[2];

  // Key reports reach the node whole and in order.
  const std::vector<std::string> hello = TypeHello();
  ASSERT_TRUE(WaitInputs(1, hello.size())) << Record();
  EXPECT_EQ(Inputs(1), hello);

  // The LED output report, in the boot form (report id 1, then the LEDs).
  hid_->verb("hid send " + addr_b_ + " 0102");
  ASSERT_TRUE(b_->wait("^hidd-output param=0x02 report=0102$", kLimitMs)) << a_->program_log();

  // The link is lost; the keyboard pages the host again and opens both
  // channels itself: a new node gets the device and the reports.
  ASSERT_TRUE(b_->command("acl-disconnect " + addr_a_, "^acl-disconnect ", kRigLineMs));
  hid_->verb("hid wait close " + addr_b_);
  ASSERT_TRUE(hid_->wait("\\[HID\\] Disconnected " + addr_b_, &at_)) << hid_->output() << a_->program_log();
  ASSERT_TRUE(WaitNodeLine(1, "close")) << Record();
  ASSERT_TRUE(b_->wait("^hidd-close$", kLimitMs));
  ASSERT_TRUE(b_->wait("^acl-down bdaddr=" + addr_a_ + " ", kLimitMs));
  ASSERT_TRUE(b_->command("hidd-connect " + addr_a_, "^hidd-connect status=0$", kRigLineMs));
  hid_->verb("hid wait info " + addr_b_);
  ASSERT_TRUE(hid_->wait("\\[HID\\] Connected " + addr_b_, &at_)) << hid_->output() << a_->program_log()
                                                                   << "\n---- b\n" << PhoneOf(b_).program_log();
  ASSERT_TRUE(b_->wait("^hidd-open host=" + addr_a_ + "$", kLimitMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(WaitNodeLine(2, "descriptor len=" + std::to_string(descriptor_.size() / 2) + " " + descriptor_))
      << Record();
  ASSERT_TRUE(b_->command("hidd-send 0000170000000000", "^hidd-send len=8$", kRigLineMs));
  ASSERT_TRUE(WaitNodeLine(2, "input len=8 0000170000000000")) << Record();
  EXPECT_EQ(Inputs(1).size(), hello.size()) << "nothing more reaches the closed node";

  // B unplugs: A reports the unplug, the node closes, the device is gone.
  ASSERT_TRUE(b_->command("hidd-unplug", "^hidd-unplug status=0$", kRigLineMs));
  hid_->verb("hid wait unplug " + addr_b_);
  ASSERT_TRUE(hid_->wait("\\[HID\\] Unplugged " + addr_b_ + " status=0 ", &at_)) << hid_->output()
                                                                                 << a_->program_log();
  ASSERT_TRUE(WaitNodeLine(2, "close")) << Record();
  hid_->verb("hid list");
  ASSERT_TRUE(hid_->wait("Device " + addr_b_ + " unplugged ", &at_)) << hid_->output();
  // Two SET_IDLE with their handshakes, eleven input reports, the LED report, the unplug.
  ExpectHidDecodesClean(17);
}

// The framework removes the bond of a keyboard (class code 0x0540): the HID
// host module forgets the device too.
class HhRemovalRigTest : public HhRigTest {
 protected:
  bool DmListens() const override { return false; }
};

TEST_F(HhRemovalRigTest, BondRemovalOfAKeyboardRemovesItFromTheHidHost) {
  dm_->verb("agent 120");
  hid_->verb("hid add " + addr_b_ + " dscp=" + descriptor_ + " subclass=0x40 attr=0x8005 app=2");
  ASSERT_TRUE(hid_->wait("Added " + addr_b_ + " subclass=0x40", &at_)) << hid_->output();
  hid_->verb("hid connect " + addr_b_);
  PairFromB();
  ASSERT_TRUE(hid_->wait("\\[HID\\] Connected " + addr_b_, &at_)) << hid_->output() << a_->program_log();
  ASSERT_TRUE(dm_->wait("Paired with " + addr_b_)) << dm_->output();
  ASSERT_TRUE(b_->wait("^hidd-open host=" + addr_a_ + "$", kLimitMs)) << PhoneOf(b_).program_log();
  // Closed (a connected device is not removed), then the bond goes.
  hid_->verb("hid disconnect " + addr_b_);
  ASSERT_TRUE(hid_->wait("\\[HID\\] Disconnected " + addr_b_, &at_)) << hid_->output() << a_->program_log();
  ASSERT_TRUE(b_->wait("^hidd-close$", kLimitMs));
  dm_->verb("remove " + addr_b_ + " 0x0540");
  ASSERT_TRUE(dm_->wait("Removed " + addr_b_)) << dm_->output();
  // The HID host module removed the device it knew.
  ASSERT_TRUE(WaitLogLine("BTAPP_HH: BTA_HH_RMV_DEV_EVT: status = 0")) << a_->program_log();
}

// The pairing outlasts the framework client's wait: its "hid connect" gives
// up, the client ends, and the open completes later with nobody listening.
// What the daemon learnt stays with it: the next client's list, asked of
// the daemon, shows the device connected with its descriptor (that client
// never saw an event of it), and its connect to the open device is answered
// at once with the open and the device information.
TEST_F(HhRigTest, ConnectToADeviceThatOpenedWhileNobodyListenedIsAnsweredAtOnce) {
  // A client that waits 5 s: its connect gives up while B holds the pairing.
  hid_.reset();
  hid_ = std::make_unique<Ctl>(*a_, std::vector<std::string>{"--timeout", "5000"}, "hid-short");
  ASSERT_TRUE(hid_->ok());
  at_ = 0;
  hid_->verb("hid connect " + addr_b_);
  ASSERT_TRUE(b_->wait("^sec-confirm-request bdaddr=" + addr_a_ + " ", kLimitMs)) << a_->program_log();
  ASSERT_TRUE(hid_->wait("no answer to hid connect " + addr_b_, &at_)) << hid_->output();
  hid_.reset();  // that client ends
  ASSERT_TRUE(b_->command("sec-confirm " + addr_a_ + " 1", "^sec-confirm ", kRigLineMs));
  ASSERT_TRUE(WaitLogLine("BTAPP_HH: BTA_HH_GET_DSCP_EVT")) << a_->program_log();
  ASSERT_TRUE(WaitNodeLine(1, "descriptor len=" + std::to_string(descriptor_.size() / 2) + " " + descriptor_))
      << Record();

  auto next = std::make_unique<Ctl>(*a_, std::vector<std::string>{}, "hid-next");
  ASSERT_TRUE(next->ok());
  size_t at = 0;
  next->verb("hid list");
  std::string listed;
  ASSERT_TRUE(next->wait("No HID devices known|Device [^\n]*", &at, &listed)) << next->output();
  EXPECT_EQ(listed.rfind("Device " + addr_b_ + " connected subclass=0x40 app=2 ", 0), 0u) << next->output();
  EXPECT_NE(listed.find(" descriptor " + std::to_string(descriptor_.size() / 2) + " bytes"), std::string::npos)
      << listed;
  next->verb("hid connect " + addr_b_);
  ASSERT_TRUE(next->wait("\\[HID\\] Connected " + addr_b_, &at)) << next->output() << a_->program_log();
  std::string info;
  ASSERT_TRUE(next->wait("\\[HID\\] Device " + addr_b_ + " [^\n]*", &at, &info)) << next->output();
  EXPECT_NE(info.find(" descriptor=" + descriptor_), std::string::npos) << info;
  next->verb("hid list");
  ASSERT_TRUE(next->wait("Device " + addr_b_ + " connected ", &at)) << next->output();
  EXPECT_EQ(next->output().find("no answer to hid connect"), std::string::npos) << next->output();
  // The open device goes on reporting into its one node.
  ASSERT_TRUE(b_->command("hidd-send 0000040000000000", "^hidd-send len=8$", kRigLineMs));
  ASSERT_TRUE(WaitNodeLine(1, "input len=8 0000040000000000")) << Record();
  next.reset();
}

TEST_F(HhRigTest, UnknownKeyboardIsLearntBySdpAndAFailingIoctlClosesItsNode) {
  // Never added: the HID host reads the keyboard's records first.
  hid_->verb("hid connect " + addr_b_);
  PairFromB();
  ASSERT_TRUE(hid_->wait("\\[HID\\] Connected " + addr_b_, &at_)) << hid_->output() << a_->program_log();
  std::string info;
  ASSERT_TRUE(hid_->wait("\\[HID\\] Device " + addr_b_ + " [^\n]*", &at_, &info)) << hid_->output();
  // The record's subclass and the descriptor the search found; the security
  // bit the module adds for a device opened with security.
  EXPECT_NE(info.find(" attr=0x8005 subclass=0x40 app=2 "), std::string::npos) << info;
  EXPECT_NE(info.find(" descriptor=" + descriptor_), std::string::npos) << info;
  ASSERT_TRUE(WaitNodeLine(1, "descriptor len=" + std::to_string(descriptor_.size() / 2) + " " + descriptor_))
      << Record();
  ASSERT_TRUE(b_->wait("^hidd-open host=" + addr_a_ + "$", kLimitMs));
  ASSERT_TRUE(b_->command("hidd-send 0000040000000000", "^hidd-send len=8$", kRigLineMs));
  ASSERT_TRUE(WaitNodeLine(1, "input len=8 0000040000000000")) << Record();

  // The host closes; the next node refuses the identity ioctl: it is closed
  // at once, the device information carries no descriptor, and no report
  // reaches the node.
  hid_->verb("hid disconnect " + addr_b_);
  ASSERT_TRUE(hid_->wait("\\[HID\\] Disconnected " + addr_b_ + " status=0 ", &at_)) << hid_->output();
  ASSERT_TRUE(WaitNodeLine(1, "close")) << Record();
  ASSERT_TRUE(b_->wait("^hidd-close$", kLimitMs));
  ASSERT_TRUE(a_->write_file("/data/property/service.tzel.bt.hid_record_fail", "3"));
  hid_->verb("hid connect " + addr_b_);
  ASSERT_TRUE(hid_->wait("\\[HID\\] Connected " + addr_b_, &at_)) << hid_->output() << a_->program_log();
  ASSERT_TRUE(hid_->wait("\\[HID\\] Device " + addr_b_ + " [^\n]*", &at_, &info)) << hid_->output();
  EXPECT_NE(info.find(" descriptor=-"), std::string::npos) << info;
  ASSERT_TRUE(WaitNodeLine(2, "close")) << Record();
  const std::vector<std::string> two = NodeLines(2);
  ASSERT_EQ(two.size(), 4u) << Record();
  EXPECT_EQ(two[0], "open");
  EXPECT_EQ(two[1].rfind("name ", 0), 0u) << two[1];
  EXPECT_EQ(two[2], "ioctl 3 failed");
  EXPECT_EQ(two[3], "close");
  ASSERT_TRUE(b_->wait("^hidd-open host=" + addr_a_ + "$", kLimitMs));
  ASSERT_TRUE(b_->command("hidd-send 0000050000000000", "^hidd-send len=8$", kRigLineMs));
  // The report reaches the adapter, which drops it for the closed node.
  ASSERT_TRUE(WaitLogLine("Oops, fd = -1, len = 8")) << a_->program_log();
  EXPECT_EQ(NodeLines(2).size(), 4u) << Record();
  ExpectHidDecodesClean(5);
}

}  // namespace
}  // namespace zml::rig
