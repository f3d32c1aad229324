// The AV adapter across the air: A runs zmld with its framework side played
// by zmlctl; B runs the stack driver as the headset (an SBC sink endpoint
// and its record). zmlctl switches A on and drives the framework's A2DP
// service: the open reaches B's sink with A's configuration and comes back
// as the open notice with the PCM socket path, then start, suspend, start
// again and the disconnect, which stops the stream before it closes it.
// Every step is seen on both sides; tshark decodes AVDTP in both captures.
#include <gtest/gtest.h>

#include <linux/input.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;
constexpr int kSigMs = 30000;  // a signalling procedure with its channel set-up
constexpr const char* kLauncher = ZML_SANDBOX_DIR "/zml-phone";
constexpr const char* kSink44 = "0600002fff0235";  // SBC sink, 44.1 kHz, every mode
constexpr const char* kConfig = "06000021150235";  // what A's source chooses from it

class BtappAvRigTest : public PhoneRigTest<> {
 protected:
  void SetUp() override {
    PhoneRigTest<>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    b_ = StartPhone("b", &addr_b_);
    ASSERT_TRUE(b_);
    ASSERT_TRUE(b_->command("avdt-register 0 20 20 30", "^avdt-register status=0$", kLineMs));
    ASSERT_TRUE(b_->command(std::string("avdt-endpoint snk ") + kSink44, "^avdt-endpoint handle=1$", kLineMs));
    ASSERT_TRUE(b_->command("avdt-record snk Headset", "^avdt-record uuid=0x110b record=", kLineMs));
    ASSERT_TRUE(b_->command("avrc-register", "^avrc-register status=0$", kLineMs));
    ASSERT_TRUE(b_->command("avrc-record ct", "^avrc-record uuid=0x110e record=", kLineMs));
    std::string line;
    ASSERT_TRUE(b_->command("avrc-listen ct", "^avrc-listen handle=", kLineMs, &line));
    rc_b_ = event_field(line, "handle");
    ASSERT_TRUE(MakeConnectable(b_, PhoneOf(b_), kLineMs, kSigMs));

    std::string error;
    auto a = Phone::start(*air_, "a", {}, &error);
    ASSERT_TRUE(a) << error;
    ASSERT_TRUE(a->write_file("/data/property/service.tzel.bt.TRC_BTAPP", "5"));
    ASSERT_TRUE(a->write_file("/data/property/service.tzel.bt.TRC_PROTOCOL", "3"));
    ASSERT_TRUE(a->run({ZMLD_BINARY, "-hb", "0"}, &error)) << error;
    a_ = a.get();
    phones_.push_back(std::move(a));
  }

  // zmlctl in A's namespace with the verbs given; its exit status.
  int Zmlctl(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv = {kLauncher, "exec", a_->dir(), "env", "ZML_PROPERTY_DIR=" + a_->property_dir(),
                                     ZMLCTL_BINARY, "--wait", "10000", "--timeout", "20000"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, out);
  }

  // Connects to A's PCM socket from outside the daemon: 0, or the errno.
  int ConnectPcm() const {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return errno;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = a_->fs("/data/inc_data_path");
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : errno;
    close(fd);
    return rc;
  }

  static bool WaitLog(const Phone& p, const std::string& part) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSigMs);
    while (std::chrono::steady_clock::now() < end) {
      if (p.program_log().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string rc_b_;  // B's remote-control handle
  StackDriver* b_ = nullptr;
  Phone* a_ = nullptr;
  std::string addr_b_;
};

TEST_F(BtappAvRigTest, FrameworkOpensStartsSuspendsAndDisconnectsTheStreamToAHeadset) {
  std::string out;
  ASSERT_EQ(Zmlctl({"power", "on"}, &out), 0) << out << a_->program_log();
  // The framework opens once the daemon's stream endpoint is registered.
  ASSERT_TRUE(WaitLog(*a_, "BTA_AV_REGISTER_EVT: chnl x40 hndl x41")) << a_->program_log();
  std::string open_out;
  ASSERT_EQ(Zmlctl({"power", "on", ";", "av", "status", ";", "av", "connect", addr_b_, ";", "av", "status"}, &open_out),
            0)
      << open_out << a_->program_log() << PhoneOf(b_).program_log();
  // The PCM socket named in the open notice takes connections while the
  // stream is open.
  EXPECT_EQ(ConnectPcm(), 0) << a_->program_log();
  ASSERT_EQ(Zmlctl({"av", "start", ";", "av", "suspend", ";", "av", "start", ";", "av", "status", ";", "av",
                    "disconnect", ";", "av", "status"},
                   &out),
            0)
      << out << a_->program_log() << PhoneOf(b_).program_log();
  out = open_out + out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Controller ([0-9A-F:]{17})"))) << out;
  const std::string addr_a = m[1].str();

  // B's sink was configured with A's choice, opened, started twice,
  // suspended and closed, in that order.
  for (const std::string& line :
       {"^avdt-config-ind handle=1 peer=" + addr_a + " status=0x00 codec=" + kConfig + " int-seid=1 answer=0x00$",
        "^avdt-open-ind handle=1 peer=" + addr_a + " status=0x00 ",
        "^avdt-start-ind handle=1 peer=" + addr_a + " status=0x00$",
        "^avdt-suspend-ind handle=1 peer=" + addr_a + " status=0x00$",
        "^avdt-start-ind handle=1 peer=" + addr_a + " status=0x00$",
        "^avdt-close-ind handle=1 peer=" + addr_a + " status=0x00$"})
    ASSERT_TRUE(b_->wait(line, kSigMs)) << line << "\n" << PhoneOf(b_).program_log();

  // What the framework was told, in order: the open notice carries the PCM
  // socket path, and the disconnect ends in the close.
  const std::vector<std::string> expected = {
      "AV idle",
      "AV open " + addr_b_ + " pcm /data/inc_data_path",
      "AV open " + addr_b_,
      "AV started " + addr_b_,
      "AV suspended " + addr_b_ + " status 0",
      "AV started " + addr_b_,
      "AV started " + addr_b_,
      "AV closed " + addr_b_,
      "AV idle " + addr_b_,
  };
  size_t at = 0;
  for (const std::string& e : expected) {
    const size_t pos = out.find(e + "\n", at);
    ASSERT_NE(pos, std::string::npos) << "missing after offset " << at << ": " << e << "\n" << out;
    at = pos + e.size();
  }
  // One open notice only, though the start came after the hold-back.
  EXPECT_EQ(out.find("pcm", out.find("pcm") + 1), std::string::npos) << out;

  // After the close nobody listens on the PCM socket.
  EXPECT_EQ(ConnectPcm(), ECONNREFUSED);

  // Both captures decode as AVDTP with every signal used.
  for (const Phone* p : {a_, &PhoneOf(b_)}) {
    std::string all;
    ASSERT_EQ(run_command({"tshark", "-r", p->capture_path(), "-Y", "btavdtp"}, &all), 0) << all;
    EXPECT_EQ(all.find("alformed"), std::string::npos) << all;
    for (const char* sig : {"Discover", "GetCapabilities", "SetConfiguration", "Open", "Start", "Suspend", "Close"})
      EXPECT_NE(all.find(sig), std::string::npos) << sig << "\n" << all;
  }
}

// B's remote control presses and releases keys: A's keyboard "AVRCP" gets a
// press and a release of each key's code, each followed by a report
// boundary; VOLUME_UP gives nothing. The keyboard is
// this machine's recording backend (no uinput node in the sandbox): the
// events are this machine's struct input_event records.
TEST_F(BtappAvRigTest, HeadsetKeysBecomeKeyEventsOfTheAvrcpKeyboard) {
  std::string out;
  ASSERT_EQ(Zmlctl({"power", "on"}, &out), 0) << out << a_->program_log();
  ASSERT_TRUE(WaitLog(*a_, "BTA_AV_REGISTER_EVT: chnl x40 hndl x41")) << a_->program_log();
  ASSERT_EQ(Zmlctl({"av", "connect", addr_b_}, &out), 0) << out << a_->program_log();
  ASSERT_TRUE(b_->wait("^avrc-open handle=" + rc_b_ + " peer=", kSigMs)) << a_->program_log();
  ASSERT_TRUE(WaitLog(*a_, "AVRCP: Initialized uinput for AVRCP")) << a_->program_log();

  struct Key {
    const char* op;
    int code;  // -1: none
  };
  const Key keys[] = {{"play", 200}, {"pause", 201}, {"stop", 166}, {"forward", 163}, {"backward", 165},
                      {"volume_up", -1}};
  std::vector<std::pair<int, int>> expected;  // (code, value) of the EV_KEY events
  for (const Key& k : keys) {
    for (const char* verb : {"avrc-press", "avrc-release"}) {
      ASSERT_TRUE(b_->command(std::string(verb) + " " + rc_b_ + " " + k.op, std::string("^") + verb + " handle=",
                              kLineMs));
      ASSERT_TRUE(b_->wait("^avrc-pass handle=" + rc_b_ + " .*kind=rsp", kSigMs)) << PhoneOf(b_).program_log();
      if (k.code >= 0) expected.emplace_back(k.code, std::string(verb) == "avrc-press" ? 1 : 0);
    }
  }
  // The last key with a code has been written once its release is logged
  // (VOLUME_UP is answered NOT IMPLEMENTED by the AV module and never
  // reaches the keyboard).
  ASSERT_TRUE(WaitLog(*a_, "AVRCP: Send key 165 (0)")) << a_->program_log();
  const std::string raw = a_->read_file("/data/misc/keys/AVRCP.events");
  ASSERT_EQ(raw.size() % sizeof(input_event), 0u);
  std::vector<std::pair<int, int>> got;
  for (size_t off = 0; off + sizeof(input_event) <= raw.size(); off += sizeof(input_event)) {
    input_event ev;
    std::memcpy(&ev, raw.data() + off, sizeof(ev));
    if (ev.type == EV_KEY) {
      got.emplace_back(ev.code, ev.value);
    } else {
      EXPECT_EQ(ev.type, EV_SYN);
      EXPECT_EQ(ev.code, 0);
      // Each key event is followed by its report boundary.
      EXPECT_EQ(got.size() * 2, off / sizeof(input_event) + 1);
    }
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(raw.size(), expected.size() * 2 * sizeof(input_event));
}

}  // namespace
}  // namespace zml::rig
