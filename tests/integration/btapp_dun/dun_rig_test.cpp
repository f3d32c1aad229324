// Dial-up networking between two phones on one air, each running zmld: A's
// framework enables the dial-up servers (zmlctl's dg verbs), B dials in as a
// client over an RFCOMM socket found by the Dial-up Networking UUID in A's
// records (zmlctl's sock verbs, their data fed from the test through a FIFO).
//  - Modem path: A's dial-up port is bridged to the modem simulator over the
//    AF_UNIX datagram link: B's AT commands reach the simulator and its
//    answers come back (the first CONNECT result rewritten to 115200), then
//    data goes both ways (the simulator echoes, and sends a burst that the
//    reader queues against the water marks).
//  - PPP mode: A's AT modem emulator answers ATZ, AT&F and ATD*99#, then B's
//    LCP Configure-Request starts the PPP helper (the stand-in: this machine
//    has no /dev/ppp) with the arguments of the dial-up port; the helper
//    connects to the port's data socket and its Configure-Ack comes back to
//    B, as does the Terminate-Ack to B's Terminate-Request.
// Needs root and btvirt.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ppp_hdlc.h"
#include "tools/sandbox/rig.h"

namespace zml::rig {
namespace {

constexpr int kLimitS = 120;  // bound on waiting for a line (not a timing check)
constexpr const char* kLauncher = ZML_SANDBOX_DIR "/zml-phone";
constexpr int kBtUid = 1002;

class DunRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    air_ = Air::start(&error);
    ASSERT_TRUE(air_) << error;
    for (const char* name : {"a", "b"}) {
      auto p = Phone::start(*air_, name, {}, &error);
      ASSERT_TRUE(p) << error;
      ASSERT_TRUE(p->write_file("/data/property/service.tzel.bt.TRC_BTAPP", "5"));
      // The default modules and the data gateway (bit 4).
      ASSERT_TRUE(p->write_file("/data/property/service.tzel.bt.module_mask", "050401F2,00000040"));
      phones_.push_back(std::move(p));
    }
  }
  void TearDown() override {
    if (fifo_fd_ >= 0) close(fifo_fd_);
    // The daemons first: the zmlctl runs end with their connections, and
    // the modem simulator with its standard input.
    for (auto& p : phones_) {
      if (!p->program_running()) continue;
      EXPECT_EQ(p->stop_program(10), 0);
      const std::string log = p->program_log();
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
      EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    }
    for (FILE* f : background_)
      if (f) pclose(f);
  }

  void StartDaemons() {
    std::string error;
    for (auto& p : phones_) ASSERT_TRUE(p->run({ZMLD_BINARY, "-hb", "0"}, &error)) << error;
    for (auto& p : phones_) ASSERT_TRUE(WaitLog(*p, "local bdaddr ")) << p->program_log();
  }

  std::vector<std::string> Argv(const Phone& p, const std::vector<std::string>& args) {
    return rig::ZmlctlArgv(p, ZMLCTL_BINARY, 60000, args);
  }
  // A program in the background in the phone's network namespace: standard
  // input from a file (or, with "", the pipe that the test closes at its
  // end), output and errors to files of the phone's directory.
  std::string BackgroundArgv(const Phone& p, const std::vector<std::string>& argv, const std::string& name,
                             const std::string& in = "/dev/null") {
    const std::string out = p.dir() + "/" + name + ".out";
    FILE* f = StartBackground(argv, out, in, out + ".err");
    EXPECT_NE(f, nullptr);
    if (f) background_.push_back(f);
    return out;
  }
  std::string Background(const Phone& p, const std::vector<std::string>& args, const std::string& name,
                         const std::string& in = "/dev/null") {
    return BackgroundArgv(p, Argv(p, args), "zmlctl-" + name, in);
  }
  static bool WaitFile(const std::string& path, const std::string& part, std::string* text) {
    return rig::WaitFile(path, part, text, std::chrono::seconds(kLimitS));
  }
  static bool WaitLog(const Phone& p, const std::string& part) {
    return rig::WaitLog(p, part, std::chrono::seconds(kLimitS));
  }
  std::string PowerOn(const Phone& p) {
    std::string out;
    EXPECT_EQ(run_command(Argv(p, {"power", "on", ";", "connectable", "on"}), &out), 0) << out << p.program_log();
    return ControllerOf(out);
  }

  // A's dial-up servers enabled by its framework, and an agent for pairing;
  // B's client socket to A's Dial-up Networking record, fed from a FIFO.
  // Returns B's output file (the socket's data after its "Connected" line).
  std::string DialIn(std::string* addr_a) {
    Phone& a = *phones_[0];
    Phone& b = *phones_[1];
    *addr_a = PowerOn(a);
    EXPECT_FALSE(addr_a->empty());
    std::string text;
    const std::string dg = Background(a, {"dg", "listen", "dun", ";", "dg", "watch", "300"}, "dg");
    EXPECT_TRUE(WaitFile(dg, "Dial-up servers listening", &text)) << text << ReadAll(dg + ".err") << a.program_log();
    // The agent answers the pairing, then (waiting on) the dial-up server's
    // authorization request.
    const std::string agent = Background(a, {"--agent", "auto", "agent", "300", ";", "agent", "300"}, "agent");
    EXPECT_TRUE(WaitFile(agent, "Agent waiting", &text)) << text;
    PowerOn(b);
    const std::string fifo = b.dir() + "/dun.fifo";
    unlink(fifo.c_str());
    EXPECT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string out = Background(
        b, {"--agent", "auto", "name", "B", ";", "sock", "connect", *addr_a, "0x1103", ";", "sock", "cat", "1", "1"},
        "dial", fifo);
    fifo_fd_ = open(fifo.c_str(), O_WRONLY);  // opens once the shell has opened the reading end
    EXPECT_GE(fifo_fd_, 0);
    EXPECT_TRUE(WaitFile(out, "Connected socket 1 to ", &text))
        << text << ReadAll(out + ".err") << b.program_log() << a.program_log();
    return out;
  }
  void Write(const std::string& s) {
    ASSERT_EQ(static_cast<ssize_t>(s.size()), write(fifo_fd_, s.data(), s.size()));
  }
  void Write(const std::vector<uint8_t>& v) { Write(std::string(v.begin(), v.end())); }
  // Ends B's input: its cat ends, and it closes the socket.
  void HangUp() {
    close(fifo_fd_);
    fifo_fd_ = -1;
  }

  // The modem simulator in A's network namespace, its socket in A's tree,
  // named by A's link setting; its log of every datagram.
  std::string StartModem(const std::vector<std::string>& extra) {
    Phone& a = *phones_[0];
    const std::string sock_dir = a.fs("/data/misc/modem");
    std::filesystem::create_directories(sock_dir);
    EXPECT_TRUE(a.write_file("/data/property/service.tzel.bt.modem_link", "/data/misc/modem/modem.sock"));
    const std::string sim_log = a.dir() + "/modemsim.log";
    std::vector<std::string> argv = {kLauncher, "exec", a.dir(), ZML_MODEMSIM_BINARY, "--socket",
                                     sock_dir + "/modem.sock", "--log", sim_log, "--stdin-owner"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const std::string sim = BackgroundArgv(a, argv, "modemsim", "");
    std::string text;
    EXPECT_TRUE(WaitFile(sim, "listening on", &text)) << text << ReadAll(sim + ".err");
    return sim_log;
  }

  std::unique_ptr<Air> air_;
  std::vector<std::unique_ptr<Phone>> phones_;
  std::vector<FILE*> background_;
  int fifo_fd_ = -1;
};

TEST_F(DunRigTest, ModemPathCarriesAtCommandsAndDataBothWays) {
  Phone& a = *phones_[0];
  constexpr int kBurst = 40, kBurstSize = 1000;
  const std::string sim_log = StartModem({"--burst", std::to_string(kBurst), std::to_string(kBurstSize)});
  std::string text;
  StartDaemons();
  std::string addr_a;
  const std::string out = DialIn(&addr_a);

  // AT commands reach the modem and its answers come back.
  Write("ATZ\r");
  ASSERT_TRUE(WaitFile(sim_log, "< ATZ\\x0d", &text)) << text << a.program_log();
  ASSERT_TRUE(WaitFile(out, "\r\nOK\r\n", &text)) << text;
  EXPECT_TRUE(WaitLog(a, "Phonet socket fd=")) << a.program_log();
  Write("ATD*99#\r");
  ASSERT_TRUE(WaitFile(sim_log, "> \\x0d\\x0aCONNECT 7200000\\x0d\\x0a", &text)) << text;
  // The first CONNECT result reaches the peer with the fixed speed.
  ASSERT_TRUE(WaitFile(out, "\r\nCONNECT 115200\r\n", &text)) << text;
  EXPECT_EQ(text.find("7200000"), std::string::npos);
  // The burst the modem sent after it comes whole and in order.
  std::string burst;
  for (int i = 0; i < kBurst; ++i)
    for (int k = 0; k < kBurstSize; ++k) burst += static_cast<char>((k + i) % 251);
  ASSERT_TRUE(WaitFile(out, burst, &text)) << "burst incomplete: " << text.size() << " bytes\n" << a.program_log();
  // Data from the peer reaches the modem, which echoes it back.
  const std::string payload = "~payload through the modem path~";
  Write(payload);
  ASSERT_TRUE(WaitFile(sim_log, "< " + payload, &text)) << text;
  ASSERT_TRUE(WaitFile(out, burst + payload, &text)) << text.size();

  HangUp();
  EXPECT_TRUE(WaitLog(a, "Joined smd monitor thread")) << a.program_log();
  EXPECT_TRUE(WaitLog(a, "SMD port closed successfully")) << a.program_log();
  std::cout << "modem path: " << burst.size() << " bytes of burst and " << payload.size()
            << " bytes echoed through the modem simulator\n";
}

// The modem stops reading (its simulator stopped) while the peer sends half
// a megabyte: A's stack task never waits for the modem, so A still serves
// another framework client; the peer's data waits in A's queue and in RFCOMM
// with the port flowed off, and once the modem reads again every byte reaches
// it in order (its echo comes back to B whole).
TEST_F(DunRigTest, ModemThatStopsReadingHoldsOnlyTheDialUpPortAndGetsEveryByteInOrder) {
  Phone& a = *phones_[0];
  const std::string sim_log = StartModem({});
  std::string text;
  StartDaemons();
  std::string addr_a;
  const std::string out = DialIn(&addr_a);
  Write("ATD*99#\r");
  ASSERT_TRUE(WaitFile(out, "\r\nCONNECT 115200\r\n", &text)) << text << a.program_log();

  // The simulator, found by its socket in A's tree, stops.
  const std::string sock = a.fs("/data/misc/modem") + "/modem.sock";
  pid_t sim = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string cmd = ReadAll(e.path().string() + "/cmdline");
    if (cmd.rfind(ZML_MODEMSIM_BINARY, 0) == 0 && cmd.find(sock) != std::string::npos)
      sim = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
  }
  ASSERT_GT(sim, 0);
  ASSERT_EQ(0, kill(sim, SIGSTOP));

  std::string payload;
  for (int i = 0; payload.size() < (512u << 10); ++i) payload += std::to_string(1000000 + i) + ",";
  // B's input: the writes wait while B's socket is full. A B that gave up
  // (its copy ends after a silence) fails the write, not the test process.
  signal(SIGPIPE, SIG_IGN);
  std::thread feeder([&] { Write(payload); });
  // However the test ends, the modem reads again, so the feeder ends.
  struct Join {
    std::thread& t;
    pid_t sim;
    ~Join() {
      kill(sim, SIGCONT);
      if (t.joinable()) t.join();
    }
  } join{feeder, sim};
  ASSERT_TRUE(WaitLog(a, "modem queue full")) << a.program_log();
  // A serves another framework client meanwhile.
  std::string cmd_out;
  ASSERT_EQ(run_command(Argv(a, {"sock", "listen", "13"}), &cmd_out), 0) << cmd_out << a.program_log();
  EXPECT_NE(cmd_out.find("Listening socket 1 on channel 13"), std::string::npos) << cmd_out;

  ASSERT_EQ(0, kill(sim, SIGCONT));
  ASSERT_TRUE(WaitFile(out, payload, &text)) << text.size() << " bytes at B\n" << a.program_log();
  EXPECT_TRUE(WaitLog(a, "modem queue drained")) << a.program_log();
  feeder.join();
  HangUp();
}

TEST_F(DunRigTest, PppModeEmulatorThenHelperCarriesLcp) {
  Phone& a = *phones_[0];
  // The helper's stand-in in A's tree, found by the setting's absolute path.
  const std::string dun_dir = a.fs("/data/misc/dun");
  std::filesystem::create_directories(dun_dir);
  const std::string helper = dun_dir + "/tzel_bt_helper";
  std::filesystem::copy_file(ZML_PPP_HELPER_BINARY, helper, std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(0, chown(dun_dir.c_str(), kBtUid, kBtUid));
  ASSERT_TRUE(a.write_file("/data/property/service.tzel.bt.dun_mode", "ppp"));
  ASSERT_TRUE(a.write_file("/data/property/service.tzel.bt.dun_helper", "/data/misc/dun/tzel_bt_helper"));
  StartDaemons();
  std::string addr_a;
  const std::string out = DialIn(&addr_a);

  std::string text;
  Write("ATZ\r");
  ASSERT_TRUE(WaitFile(out, "\r\nOK\r\n", &text)) << text << a.program_log();
  Write("AT&F\r");
  ASSERT_TRUE(WaitFile(out, "\r\nOK\r\n\r\nOK\r\n", &text)) << text;
  Write("ATD*99#\r");
  ASSERT_TRUE(WaitFile(out, "\r\nOK\r\n\r\nOK\r\n\r\nCONNECT\r\n", &text)) << text;
  EXPECT_TRUE(WaitLog(a, "Modem connected!"));

  // PPP starts: the Configure-Request starts the helper; it is sent again
  // until the daemon side has answered (as a PPP peer retransmits).
  const std::vector<uint8_t> options = {0x01, 0x04, 0x05, 0xDC, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00};  // MRU, ACCM
  const auto request = ppp::lcp_frame(ppp::kLcpConfigureRequest, 1, options);
  ASSERT_EQ(0x7D, request[2]) << "the client's control field goes escaped";
  const size_t data_at = text.size();
  std::vector<ppp::Frame> frames;
  ppp::Deframer deframer;
  size_t fed = data_at;
  bool acked = false;
  for (int attempt = 0; attempt < 60 && !acked; ++attempt) {
    Write(request);
    for (int i = 0; i < 20 && !acked; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      text = ReadAll(out);
      if (text.size() > fed) {
        deframer.feed(reinterpret_cast<const uint8_t*>(text.data()) + fed, text.size() - fed, &frames);
        fed = text.size();
      }
      for (const auto& f : frames)
        if (f.fcs_ok && f.protocol == ppp::kProtoLcp && !f.info.empty() && f.info[0] == ppp::kLcpConfigureAck)
          acked = true;
    }
  }
  ASSERT_TRUE(acked) << a.program_log() << ReadAll(helper + ".rec");
  EXPECT_TRUE(WaitLog(a, "Found PPP Connect, start pppd"));
  // The Configure-Ack carries B's options back unchanged.
  bool same_options = false;
  for (const auto& f : frames)
    if (f.info.size() == 4 + options.size() && f.info[0] == ppp::kLcpConfigureAck)
      same_options = std::equal(options.begin(), options.end(), f.info.begin() + 4);
  EXPECT_TRUE(same_options);

  // The helper got the port's arguments, a clean environment, and carried
  // the request; this machine ran the stand-in.
  const std::string rec = ReadAll(helper + ".rec");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(rec, m,
                                std::regex("argv\\[0\\]: tzel_bt_helper\nargv\\[1\\]: pppd\n"
                                           "argv\\[2\\]: 172\\.16\\.0\\.1:172\\.16\\.0\\.1([0-2])\n"
                                           "argv\\[3\\]: tzel\\.bt\\.zmlif\\.904([3-5])\n")))
      << rec;
  EXPECT_EQ(std::stoi(m[1].str()) + 3, std::stoi(m[2].str())) << "address and data socket of one port";
  EXPECT_NE(rec.find("env: PATH="), std::string::npos) << rec;
  EXPECT_EQ(rec.find("env: ZML_"), std::string::npos) << rec;
  EXPECT_NE(rec.find("frame: protocol c021 info 0101000e"), std::string::npos) << rec;
  const bool stand_in = rec.find("daemon: stand-in") != std::string::npos;
  std::cout << "PPP daemon side: " << (stand_in ? "the helper's stand-in (no /dev/ppp here)" : "Debian's pppd") << "\n";

  // B ends PPP: the Terminate-Request reaches the daemon side, which answers.
  Write(ppp::lcp_frame(ppp::kLcpTerminateRequest, 2, {}));
  bool term_acked = false;
  for (int i = 0; i < kLimitS * 20 && !term_acked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = ReadAll(out);
    if (text.size() > fed) {
      deframer.feed(reinterpret_cast<const uint8_t*>(text.data()) + fed, text.size() - fed, &frames);
      fed = text.size();
    }
    for (const auto& f : frames)
      if (f.fcs_ok && f.protocol == ppp::kProtoLcp && !f.info.empty() && f.info[0] == ppp::kLcpTerminateAck)
        term_acked = true;
  }
  EXPECT_TRUE(term_acked) << ReadAll(helper + ".rec");
  EXPECT_TRUE(WaitLog(a, "Found PPP Terminate, restart modem emulator"));
  // Back with the emulator.
  Write("AT\r");
  EXPECT_TRUE(WaitLog(a, "Modem emulator replies OK"));

  HangUp();
  EXPECT_TRUE(WaitLog(a, "terminated pppd on dun port ")) << a.program_log();
}

}  // namespace
}  // namespace zml::rig
