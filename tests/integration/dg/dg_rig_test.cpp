// Two phones on one air. A runs zmld with its framework side played by
// zmlctl: a serial-port server of the data gateway, whose connection's data
// goes through the framework data socket, or, with BtPort redirection on,
// through the tty /dev/BtPort1 that a program (this test) opens in raw mode.
// B connects through the stack driver and moves a megabyte each way; the
// modem lines are checked as each side sees them, and the connection is
// closed from each side.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLimitMs = 120000;  // bound on one step on a loaded machine (not a timing check)
constexpr size_t kSize = 1 << 20;
// The data gateway (module bit 4) beside the default modules.
constexpr const char* kModuleMask = "050401F2,00000040";

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

class DgRigTest : public PhoneRigTest<> {
 protected:
  // Phone A with zmld, switched on; its address in addr_a_.
  Phone* StartDaemon(const std::vector<std::pair<std::string, std::string>>& props, const PhoneOptions& options = {}) {
    std::string error;
    auto p = Phone::start(*air_, "a", options, &error);
    EXPECT_TRUE(p) << error;
    if (!p) return nullptr;
    EXPECT_TRUE(p->write_file("/data/property/service.tzel.bt.TRC_BTAPP", "5"));
    EXPECT_TRUE(p->write_file("/data/property/service.tzel.bt.module_mask", kModuleMask));
    for (const auto& [name, value] : props) EXPECT_TRUE(p->write_file("/data/property/" + name, value));
    EXPECT_TRUE(p->run({ZMLD_BINARY, "-hb", "0"}, &error)) << error;
    phones_.insert(phones_.begin(), std::move(p));
    Phone* a = phones_.front().get();
    std::string out;
    EXPECT_EQ(run_command(Argv(*a, {"power", "on", ";", "connectable", "on"}), &out), 0) << out << a->program_log();
    const size_t at = out.find("Controller ");
    if (at != std::string::npos) addr_a_ = out.substr(at + 11, 17);
    EXPECT_EQ(addr_a_.size(), 17u) << out;
    Agent(*a);
    return a;
  }
  std::vector<std::string> Argv(const Phone& p, const std::vector<std::string>& args) {
    return rig::ZmlctlArgv(p, ZMLCTL_BINARY, 30000, args);
  }
  // zmlctl in the background: standard input from a file, standard output
  // and error to files of the phone's directory.
  std::string Background(const Phone& p, const std::vector<std::string>& args, const std::string& in = "/dev/null") {
    out_ = p.dir() + "/zmlctl-dg.out";
    zmlctl_ = StartBackground(Argv(p, args), out_, in, out_ + ".err");
    EXPECT_NE(zmlctl_, nullptr);
    return out_;
  }
  int BackgroundStatus() {
    if (zmlctl_ == nullptr) return -1;
    const int st = pclose(zmlctl_);
    zmlctl_ = nullptr;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // A pairing agent that accepts, for as long as the phone's daemon runs
  // (with stay_agent_ every pairing; otherwise it ends with the first).
  void Agent(const Phone& p) {
    std::vector<std::string> args = {"--agent", "auto", "--pin", "0000", "agent", "600"};
    if (stay_agent_) args.insert(args.end() - 1, "stay");
    agents_.push_back(StartBackground(Argv(p, args), p.dir() + "/agent.out", "/dev/null"));
  }
  void TearDown() override {
    if (zmlctl_ != nullptr) pclose(zmlctl_);
    PhoneRigTest<>::TearDown();
    // The agents end with their daemons.
    for (FILE* f : agents_)
      if (f != nullptr) pclose(f);
  }
  static bool WaitFile(const std::string& path, const std::string& part, std::string* text, size_t count = 1) {
    return rig::WaitFile(path, part, text, std::chrono::milliseconds(kLimitMs), count);
  }
  // The same over what the files hold together (zmlctl's notices go to its
  // standard error while a copy runs, to its standard output otherwise).
  static bool WaitFiles(const std::vector<std::string>& paths, const std::string& part, std::string* text,
                        size_t count = 1) {
    return rig::WaitFiles(paths, part, text, std::chrono::milliseconds(kLimitMs), count);
  }
  std::string Diag() { return ReadAll(out_) + ReadAll(out_ + ".err") + phones_.front()->program_log(); }

  // B finds A's serial-port channel and connects to it; the port handle.
  std::string Connect(StackDriver* b) {
    std::string line;
    EXPECT_TRUE(b->command("dun-find " + addr_a_ + " 0x1101", "^dun-found ", kLimitMs, &line)) << Diag();
    EXPECT_EQ(event_field(line, "found"), "1") << line;
    scn_ = event_field(line, "scn");
    EXPECT_TRUE(b->command("rfc-connect " + addr_a_ + " " + scn_, "^rfc-connect ", kRigLineMs, &line));
    const std::string h = event_field(line, "handle");
    EXPECT_TRUE(b->wait("^rfc-mgmt handle=" + h + " result=0$", kLimitMs)) << Diag();
    return h;
  }
  // B's view of A's modem lines.
  std::string PeerLines(StackDriver* b, const std::string& h) {
    std::string line;
    EXPECT_TRUE(b->command("rfc-modem " + h, "^rfc-modem ", kRigLineMs, &line));
    return event_field(line, "signals");
  }
  // B's lines: waits until A's view of them has come through.
  void PeerLinesTo(StackDriver* b, const std::string& h, const std::string& want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    std::string got;
    while ((got = PeerLines(b, h)) != want && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got, want);
  }

  // Phone B with zmld too, switched on; its address in addr_b_.
  Phone* StartSecondDaemon() {
    std::string error;
    auto p = Phone::start(*air_, "b", {}, &error);
    EXPECT_TRUE(p) << error;
    if (!p) return nullptr;
    EXPECT_TRUE(p->write_file("/data/property/service.tzel.bt.TRC_BTAPP", "5"));
    EXPECT_TRUE(p->write_file("/data/property/service.tzel.bt.module_mask", kModuleMask));
    EXPECT_TRUE(p->run({ZMLD_BINARY, "-hb", "0"}, &error)) << error;
    phones_.push_back(std::move(p));
    Phone* b = phones_.back().get();
    std::string out;
    EXPECT_EQ(run_command(Argv(*b, {"power", "on", ";", "connectable", "on"}), &out), 0) << out << b->program_log();
    const size_t at = out.find("Controller ");
    if (at != std::string::npos) addr_b_ = out.substr(at + 11, 17);
    EXPECT_EQ(addr_b_.size(), 17u) << out;
    Agent(*b);
    return b;
  }

  static PhoneOptions Legacy() {
    PhoneOptions o;
    o.chip_args = {"--legacy"};
    return o;
  }

  FILE* zmlctl_ = nullptr;
  bool stay_agent_ = false;
  std::vector<FILE*> agents_;
  std::string out_;
  std::string addr_a_;
  std::string addr_b_;
  std::string scn_;
};

// A's framework listens on a serial port and B's framework connects to it
// (B finds the channel by SDP); a megabyte goes each way at once through the
// two framework data sockets, byte for byte. B closes; A's server listens
// again, B connects once more and A closes.
TEST_F(DgRigTest, SerialPortCarriesAMegabyteEachWayThroughTheDataSockets) {
  Phone* a = StartDaemon({{"service.tzel.bt.spp_sec", "0"}});
  ASSERT_TRUE(a);
  Phone* b = StartSecondDaemon();
  ASSERT_TRUE(b);
  const std::string data_a = RandomBytes(kSize, 7), data_b = RandomBytes(kSize, 8);
  const std::string in_a = a->dir() + "/send.bin", in_b = b->dir() + "/send.bin";
  std::ofstream(in_a, std::ios::binary) << data_a;
  std::ofstream(in_b, std::ios::binary) << data_b;
  const std::string out = Background(*a,
                                     {"dg", "watch", "0", ";", "dg", "listen", "spp", "0", ";", "dg", "wait", "open", "120", ";", "dg", "cat",
                                      std::to_string(kSize), ";", "dg", "wait", "close", "120", ";", "dg", "wait",
                                      "open", "120", ";", "dg", "close"},
                                     in_a);
  std::string text;
  ASSERT_TRUE(WaitFile(out, "Listening spp app id 0", &text)) << Diag();

  const std::string out_b = b->dir() + "/zmlctl-b.out";
  std::string cmd;
  for (const std::string& w : Argv(*b, {"dg", "connect", addr_a_, "spp", "2", "0", ";", "dg", "cat",
                                        std::to_string(kSize), ";", "dg", "close"}))
    cmd += "'" + w + "' ";
  cmd += "<" + in_b + " >" + out_b + " 2>" + out_b + ".err";
  // B's copy ends once its input is sent and A's megabyte came; then B closes.
  FILE* fb = popen(cmd.c_str(), "w");
  ASSERT_NE(fb, nullptr);
  ASSERT_TRUE(WaitFile(out + ".err", "bytes sent", &text)) << Diag() << ReadAll(out_b + ".err") << b->program_log();
  EXPECT_NE(text.find("dg: 1048576 bytes sent, 1048576 received"), std::string::npos) << text;
  // B is done once it has sent its megabyte and taken A's: the last of its
  // bytes can still be on their way to A's copy, so wait for them.
  const std::string head_a = "Data socket @tzel.bt.zmlif.9002\n";
  std::string got_a = ReadAll(out);
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
       (got_a.find(head_a) == std::string::npos || got_a.size() < got_a.find(head_a) + head_a.size() + kSize) &&
       std::chrono::steady_clock::now() < until;
       got_a = ReadAll(out))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const size_t start_a = got_a.find(head_a);
  ASSERT_NE(start_a, std::string::npos) << got_a.substr(0, 300);
  EXPECT_NE(got_a.find("Open spp " + addr_b_ + " app id 0 redirected 0"), std::string::npos) << got_a.substr(0, 300);
  // B raised DTR and RTS when its connection opened: A's framework sees both.
  EXPECT_NE((got_a + ReadAll(out + ".err")).find("Peer lines signals 0x03 values 0x03"), std::string::npos)
      << got_a.substr(0, 300) << ReadAll(out + ".err");
  ASSERT_GE(got_a.size(), start_a + head_a.size() + kSize);
  EXPECT_TRUE(got_a.compare(start_a + head_a.size(), kSize, data_b) == 0) << "A received other bytes than B sent";

  ASSERT_TRUE(WaitFile(out_b + ".err", "bytes sent", &text)) << text;
  const int st = pclose(fb);
  EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0) << ReadAll(out_b + ".err");
  const std::string got_b = ReadAll(out_b);
  const std::string head_b = "Data socket @tzel.bt.zmlif.9004\n";
  const size_t start_b = got_b.find(head_b);
  ASSERT_NE(start_b, std::string::npos) << got_b.substr(0, 300);
  EXPECT_NE(got_b.find("Open spp " + addr_a_ + " app id 2 redirected 0"), std::string::npos) << got_b.substr(0, 300);
  ASSERT_GE(got_b.size(), start_b + head_b.size() + kSize);
  EXPECT_TRUE(got_b.compare(start_b + head_b.size(), kSize, data_a) == 0) << "B received other bytes than A sent";

  // B closed (its framework's close); A's server reports the close and
  // listens again. B connects once more and A closes. B's close can come
  // while A's copy still takes B's last bytes: A then reports it on its
  // standard error.
  ASSERT_TRUE(WaitFiles({out, out + ".err"}, "Closed spp app id 0 redirected 0", &text)) << Diag();
  const std::string out_b2 = b->dir() + "/zmlctl-b2.out";
  cmd.clear();
  for (const std::string& w : Argv(*b, {"dg", "connect", addr_a_, "spp", "2", "0", ";", "dg", "wait", "close", "120"}))
    cmd += "'" + w + "' ";
  cmd += "</dev/null >" + out_b2 + " 2>&1";
  FILE* fb2 = popen(cmd.c_str(), "w");
  ASSERT_NE(fb2, nullptr);
  ASSERT_TRUE(WaitFiles({out, out + ".err"}, "Closed spp app id 0 redirected 0", &text, 2)) << Diag();
  EXPECT_EQ(BackgroundStatus(), 0) << Diag();
  const int st2 = pclose(fb2);
  EXPECT_EQ(WIFEXITED(st2) ? WEXITSTATUS(st2) : -1, 0) << ReadAll(out_b2);
  EXPECT_NE(ReadAll(out_b2).find("Closed spp app id 2 redirected 0"), std::string::npos) << ReadAll(out_b2);
}

// Runs a command line in the background with its input from a file and its
// output and errors to one file.
FILE* Spawn(const std::vector<std::string>& argv, const std::string& in, const std::string& out) {
  return StartBackground(argv, out, in);
}

int Status(FILE* f) {
  const int st = pclose(f);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One request line on the BtPort control socket; the answer line.
std::string CtlRequest(int fd, const std::string& line) {
  const std::string l = line + "\n";
  if (send(fd, l.data(), l.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l.size())) return "";
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 100) <= 0) continue;
    char c[64];
    const ssize_t n = read(fd, c, sizeof(c));
    if (n <= 0) break;
    got.append(c, static_cast<size_t>(n));
  }
  return got.substr(0, got.find('\n'));
}

// With BtPort redirection on, A's accompanying serial port is the tty
// /dev/BtPort1: this test opens it as a user program would (raw mode) and
// moves a megabyte each way with B's framework; the tty side's modem lines
// reach B's framework, B's lines come back as the tty's modem status; B
// closes, then A's framework stops the servers, which closes the second
// connection.
TEST_F(DgRigTest, BtPortTtyCarriesAMegabyteEachWayAndTheModemLines) {
  PhoneOptions opts;
  opts.btport = true;
  Phone* a = StartDaemon({{"service.tzel.bt.spp_sec", "0"}, {"service.tzel.bt.btport_redir_on", "1"}}, opts);
  ASSERT_TRUE(a);
  Phone* b = StartSecondDaemon();
  ASSERT_TRUE(b);
  const std::string data_a = RandomBytes(kSize, 11), data_b = RandomBytes(kSize, 12);
  // B's input stays open until the modem lines are checked: then B's copy
  // ends and B closes.
  const std::string in_b = b->dir() + "/send.fifo";
  ASSERT_EQ(mkfifo(in_b.c_str(), 0600), 0);
  signal(SIGPIPE, SIG_IGN);  // a feeder whose reader went ends with an error, not the test
  const std::string out = Background(*a, {"dg", "watch", "0", ";", "dg", "listen", "dun", ";", "dg", "wait", "open", "120", ";", "dg", "wait",
                                          "close", "120", ";", "dg", "wait", "open", "120", ";", "dg", "disable"});
  std::string text;
  ASSERT_TRUE(WaitFile(out, "Dial-up servers listening", &text)) << Diag();
  EXPECT_EQ(text.find("Listening"), std::string::npos) << "no listen event while the ttys serve: " << text;

  const std::string out_b = b->dir() + "/zmlctl-b.out";
  FILE* fb = Spawn(Argv(*b, {"dg", "watch", "0", ";", "dg", "connect", addr_a_, "spp", "2", "0", ";", "dg", "cat",
                             std::to_string(kSize), ";", "dg", "close"}),
                   in_b, out_b);
  ASSERT_NE(fb, nullptr);
  const int feed = open(in_b.c_str(), O_WRONLY);
  ASSERT_GE(feed, 0);
  std::thread feeder([&] {
    for (size_t at = 0; at < kSize;) {
      const ssize_t n = write(feed, data_b.data() + at, kSize - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  });
  // On an early failure the feeder ends when B's copy goes with its phone.
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{feeder};
  ASSERT_TRUE(WaitFile(out, "Open spp " + addr_b_ + " app id 4 redirected 1", &text)) << Diag() << ReadAll(out_b);

  // The tty as a program finds it: the link in the phone's tree.
  char target[256] = {};
  const std::string link = a->fs("/dev/btport/BtPort1");
  ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0) << link;
  // The phone's pseudo-terminals are its own: reached through the daemon's root.
  const std::string tty_path = "/proc/" + std::to_string(a->program_pid()) + "/root" + target;
  const int tty = open(tty_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(tty, 0) << tty_path << ": " << std::strerror(errno);
  termios t{};
  ASSERT_EQ(tcgetattr(tty, &t), 0);
  cfmakeraw(&t);
  ASSERT_EQ(tcsetattr(tty, TCSANOW, &t), 0);
  std::string got;
  size_t sent = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * kLimitMs);
  while ((got.size() < kSize || sent < kSize) && std::chrono::steady_clock::now() < until) {
    pollfd pf{tty, static_cast<short>(POLLIN | (sent < kSize ? POLLOUT : 0)), 0};
    if (poll(&pf, 1, 200) <= 0) continue;
    if (pf.revents & POLLIN) {
      char buf[8192];
      const ssize_t n = read(tty, buf, sizeof(buf));
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    if ((pf.revents & POLLOUT) && sent < kSize) {
      const ssize_t n = write(tty, data_a.data() + sent, std::min<size_t>(kSize - sent, 4096));
      if (n > 0) sent += static_cast<size_t>(n);
    }
  }
  EXPECT_EQ(sent, kSize);
  ASSERT_EQ(got.size(), kSize) << Diag();
  EXPECT_TRUE(got == data_b) << "the tty received other bytes than B sent";

  // Modem lines beside the tty: the tty side drops DSR and CTS and rings,
  // B's framework sees DTR and RTS go off; B's lines (DTR and RTS on since
  // its connection opened) come back as the tty's modem status.
  const int ctl = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string ctl_path = a->fs("/dev/btport/BtPort1.ctl");
  std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", ctl_path.c_str());
  ASSERT_EQ(connect(ctl, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << ctl_path;
  EXPECT_EQ(CtlRequest(ctl, "lines 0x04"), "ok");
  ASSERT_TRUE(WaitFile(out_b, "Peer lines signals 0x0", &text, 2)) << text;
  bool dtr_off = false;
  const std::regex re("Peer lines signals 0x([0-9a-f]{2}) values 0x([0-9a-f]{2})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    const unsigned sig = std::stoul((*it)[1].str(), nullptr, 16), val = std::stoul((*it)[2].str(), nullptr, 16);
    if ((sig & 0x01) && !(val & 0x01)) dtr_off = true;
  }
  EXPECT_TRUE(dtr_off) << text;
  const std::string status = CtlRequest(ctl, "status");
  ASSERT_EQ(status.rfind("status 0x", 0), 0u) << status;
  EXPECT_EQ(std::stoul(status.substr(7), nullptr, 16) & 0x03, 0x03u) << status;
  close(ctl);
  feeder.join();
  close(feed);

  // B's copy ends, B closes: A's framework sees the redirected close, and
  // the tty is gone from the phone's tree.
  EXPECT_EQ(Status(fb), 0) << ReadAll(out_b);
  ASSERT_TRUE(WaitFile(out, "Closed spp app id 4 redirected 1", &text)) << Diag();
  close(tty);
  // B connects again; A's framework stops the servers, which closes it.
  const std::string out_b2 = b->dir() + "/zmlctl-b2.out";
  FILE* fb2 = Spawn(Argv(*b, {"dg", "connect", addr_a_, "spp", "2", "0", ";", "dg", "wait", "close", "120"}),
                    "/dev/null", out_b2);
  ASSERT_NE(fb2, nullptr);
  ASSERT_TRUE(WaitFile(out, "Dial-up servers stopped", &text)) << Diag() << ReadAll(out_b2);
  EXPECT_EQ(Status(fb2), 0) << ReadAll(out_b2);
  EXPECT_NE(ReadAll(out_b2).find("Closed spp app id 2 redirected 0"), std::string::npos) << ReadAll(out_b2);
  EXPECT_EQ(BackgroundStatus(), 0) << Diag();
}

// Without a setting the framework's serial-port server asks for
// authentication: B, which asks for none itself, is asked for a PIN by A.
TEST_F(DgRigTest, SerialPortServerAuthenticatesByDefault) {
  Phone* a = StartDaemon({});
  ASSERT_TRUE(a);
  std::string addr_b;
  StackDriver* b = StartPhone("b", &addr_b, Legacy());
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->command("sec-register", "^sec-register ", kRigLineMs));
  const std::string out = Background(
      *a, {"dg", "listen", "spp", "1", ";", "dg", "wait", "open", "120"});
  std::string text;
  ASSERT_TRUE(WaitFile(out, "Listening spp app id 1", &text)) << Diag();
  std::string line;
  ASSERT_TRUE(b->command("dun-find " + addr_a_ + " 0x1101", "^dun-found ", kLimitMs, &line)) << Diag();
  const std::string scn = event_field(line, "scn");
  ASSERT_TRUE(b->command("rfc-connect " + addr_a_ + " " + scn, "^rfc-connect ", kRigLineMs, &line));
  const std::string h = event_field(line, "handle");
  ASSERT_TRUE(b->wait("^sec-pin-request bdaddr=" + addr_a_, kLimitMs)) << Diag();
  ASSERT_TRUE(b->command("sec-pin " + addr_a_ + " 0000", "^sec-pin ", kRigLineMs));
  ASSERT_TRUE(b->wait("^rfc-mgmt handle=" + h + " result=0$", kLimitMs)) << Diag();
  ASSERT_TRUE(WaitFile(out, "Open spp " + addr_b + " app id 1", &text)) << Diag();
}

// B sends as soon as its serial connection is open, before A's app has
// connected its data socket (the app connects it only when it first reads):
// the bytes wait in A's port, flow off, and reach the app whole and in order
// once it connects.
TEST_F(DgRigTest, PeerDataBeforeTheAppConnectsItsDataSocketWaitsForIt) {
  constexpr size_t kSent = 64u << 10;
  Phone* a = StartDaemon({{"service.tzel.bt.spp_sec", "0"}});
  ASSERT_TRUE(a);
  std::string addr_b;
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_TRUE(b);
  // A's app takes its verbs a line at a time from a pipe: it reads (and so
  // connects its data socket) only once B's data has reached A.
  const std::string verbs = a->dir() + "/verbs.fifo";
  ASSERT_EQ(mkfifo(verbs.c_str(), 0600), 0);
  signal(SIGPIPE, SIG_IGN);  // an app that ended early fails the test, not the writes
  Background(*a, {}, verbs);
  const int feed = open(verbs.c_str(), O_WRONLY);
  ASSERT_GE(feed, 0);
  auto say = [feed](const std::string& l) {
    const std::string x = l + "\n";
    return write(feed, x.data(), x.size()) == static_cast<ssize_t>(x.size());
  };
  struct FeedCloser {
    int fd;
    ~FeedCloser() { close(fd); }
  } feed_closer{feed};
  ASSERT_TRUE(say("dg listen spp 0"));
  ASSERT_TRUE(say("dg wait open 120"));
  std::string text;
  ASSERT_TRUE(WaitFile(out_, "Listening spp app id 0", &text)) << Diag();
  const std::string h = Connect(b);
  ASSERT_FALSE(h.empty());
  ASSERT_TRUE(WaitFile(out_, "Open spp ", &text)) << Diag();
  ASSERT_TRUE(b->command("rfc-send " + h + " " + std::to_string(kSent), "^rfc-send ", kRigLineMs));
  // B's data has come to A's adapter while the app has no data socket.
  bool came = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
       !came && std::chrono::steady_clock::now() < until;) {
    const std::string log = a->program_log();
    came = log.find("no data channel yet, port") != std::string::npos ||
           log.find("btapp_dg_spp_tx_data data socket invalid") != std::string::npos;
    if (!came) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(came) << Diag();
  ASSERT_TRUE(say("dg cat " + std::to_string(kSent)));
  close(feed_closer.fd);
  feed_closer.fd = -1;
  EXPECT_EQ(BackgroundStatus(), 0) << Diag();
  const std::string all = ReadAll(out_);
  const std::string head = "Data socket @tzel.bt.zmlif.9002\n";
  const size_t at = all.find(head);
  ASSERT_NE(at, std::string::npos) << all.substr(0, 300);
  const std::string got = all.substr(at + head.size());
  ASSERT_EQ(got.size(), kSent) << Diag();
  for (size_t i = 0; i < kSent; ++i)
    ASSERT_EQ(static_cast<uint8_t>(got[i]), static_cast<uint8_t>(i)) << "byte " << i;
  EXPECT_TRUE(b->wait("^rfc-sent handle=" + h + " ", kLimitMs)) << Diag();
}

// A framework client closes its socket while data it sent still waits for a
// peer that grants no more credits: the close waits for that data only so
// long, then the connection goes (the peer sees it close) instead of being
// held with its port and buffers until the link drops. The client stays
// attached meanwhile (a client that leaves frees its sockets anyway).
TEST_F(DgRigTest, SocketCloseWithDataThePeerNeverTakesEndsTheConnectionAfterTheDrainTime) {
  Phone* a = StartDaemon({});
  ASSERT_TRUE(a);
  std::string addr_b;
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_TRUE(b);
  const std::string data(120 << 10, 'z');
  Background(*a, {"--timeout", "3000", "sock", "listen", "12", ";", "sock", "listen", "14", ";", "sock", "accept", "1",
                  "120", ";", "sock", "send", "1", data, ";", "sock", "close", "1", ";", "sock", "accept", "2", "600"});
  std::string text, line;
  ASSERT_TRUE(WaitFile(out_, "Listening socket 2 on channel 14", &text)) << Diag();
  ASSERT_TRUE(b->command("rfc-connect " + addr_a_ + " 12", "^rfc-connect ", kRigLineMs, &line));
  const std::string h = event_field(line, "handle");
  ASSERT_TRUE(b->wait("^rfc-mgmt handle=" + h + " result=0$", kLimitMs)) << Diag();
  ASSERT_TRUE(b->command("rfc-flow " + h + " 0", "^rfc-flow ", kRigLineMs));
  bool pending = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
       !(pending = a->program_log().find("close after ") != std::string::npos) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(pending) << Diag();
  // Well before the client's second accept gives up (which would end the
  // client, and so the connection, anyway).
  EXPECT_TRUE(b->wait("^rfc-mgmt handle=" + h + " result=[1-9]", kLimitMs)) << Diag();
  EXPECT_NE(a->program_log().find("close drain timed out"), std::string::npos) << Diag();
  // A still serves: its client's second socket takes a connection (which
  // also ends the client).
  ASSERT_TRUE(b->command("rfc-connect " + addr_a_ + " 14", "^rfc-connect ", kRigLineMs, &line));
  ASSERT_TRUE(b->wait("^rfc-mgmt handle=" + event_field(line, "handle") + " result=0$", kLimitMs)) << Diag();
  EXPECT_EQ(BackgroundStatus(), 0) << Diag();
}

// The peer sends while A's app does not read its channel, and disconnects
// once all its bytes have left it: the bytes that A's daemon still held for
// the app when the connection went reach the app when it reads again, and
// only then does it see the end of its channel. For the socket bridge they
// wait in the daemon's queue for the data socket; for the BtPort tty also in
// the tty itself, whose hang-up would discard what its program has not read
// (the daemon hangs it up only once the program has read it all). The tty's
// modem lines end with the connection: its control socket closes at once.
enum class PeerClosePath { kSocketBridge, kBtPortTty };
struct PeerCloseRow {
  const char* name;
  PeerClosePath path;
  // More than the channel's descriptor itself holds (a data socket takes
  // about 110 kB of the daemon's frame-sized writes, the pseudo-terminal
  // about 16 kB), so that the rest waits in the daemon's queue; less than
  // the queue's high mark beyond it, so that B's port empties. The daemon's
  // log line below shows the queue held bytes.
  size_t sent;
  // Instead, more than the descriptor and the queue's high mark take: A's
  // daemon turns the port's flow off, so that bytes also wait in A's RFCOMM
  // port (those of B's credits) and the rest in B, which disconnects with
  // them (B's close drops them once its drain time is over: A grants no
  // credit). The app must get every byte that reached A, in order.
  bool beyond_high_mark = false;
};

class PeerCloseRigTest : public DgRigTest, public ::testing::WithParamInterface<PeerCloseRow> {};

TEST_P(PeerCloseRigTest, PeerThatDisconnectsWhileTheAppHoldsLeavesEveryByteForTheApp) {
  const PeerCloseRow& row = GetParam();
  const bool tty_path = row.path == PeerClosePath::kBtPortTty;
  PhoneOptions opts;
  std::vector<std::pair<std::string, std::string>> props = {{"service.tzel.bt.spp_sec", "0"}};
  if (tty_path) {
    opts.btport = true;
    props.push_back({"service.tzel.bt.btport_redir_on", "1"});
  }
  Phone* a = StartDaemon(props, opts);
  ASSERT_TRUE(a);
  std::string addr_b;
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_TRUE(b);
  const std::string gate = a->dir() + "/read-again";
  struct Gate {
    const std::string& path;
    ~Gate() { std::ofstream(path) << "go"; }
  } open_gate{gate};
  std::string text, line, h;
  if (tty_path) {
    Background(*a, {"dg", "watch", "0", ";", "dg", "listen", "dun", ";", "dg", "wait", "open", "120", ";", "dg",
                    "wait", "close", "120"});
    ASSERT_TRUE(WaitFile(out_, "Dial-up servers listening", &text)) << Diag();
    h = Connect(b);
    ASSERT_FALSE(h.empty());
  } else {
    Background(*a, {"sock", "listen", "12", ";", "sock", "accept", "1", "120", ";", "sock", "hold", "1", gate, ";",
                    "sock", "cat", "1"});
    ASSERT_TRUE(WaitFile(out_, "Listening socket 1 on channel 12", &text)) << Diag();
    ASSERT_TRUE(b->command("rfc-connect " + addr_a_ + " 12", "^rfc-connect ", kRigLineMs, &line));
    h = event_field(line, "handle");
    ASSERT_TRUE(b->wait("^rfc-mgmt handle=" + h + " result=0$", kLimitMs)) << Diag();
  }
  // The tty's program opens the tty and its control socket, and reads
  // nothing yet.
  int tty = -1, ctl = -1;
  struct Closer {
    int& tty;
    int& ctl;
    ~Closer() {
      if (tty >= 0) close(tty);
      if (ctl >= 0) close(ctl);
    }
  } closer{tty, ctl};
  if (tty_path) {
    ASSERT_TRUE(WaitFile(out_, "redirected 1", &text)) << Diag();
    char target[256] = {};
    const std::string link = a->fs("/dev/btport/BtPort1");
    ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0) << link;
    const std::string tty_path_name = "/proc/" + std::to_string(a->program_pid()) + "/root" + target;
    tty = open(tty_path_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(tty, 0) << tty_path_name << ": " << std::strerror(errno);
    termios t{};
    ASSERT_EQ(tcgetattr(tty, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(tty, TCSANOW, &t), 0);
    ctl = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string ctl_path = a->fs("/dev/btport/BtPort1.ctl");
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", ctl_path.c_str());
    ASSERT_EQ(connect(ctl, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << ctl_path;
    ASSERT_EQ(CtlRequest(ctl, "status").rfind("status 0x", 0), 0u);  // a peer's lines while it is there
  }
  ASSERT_TRUE(b->command("rfc-send " + h + " " + std::to_string(row.sent), "^rfc-send ", kRigLineMs));
  if (!tty_path) {
    ASSERT_TRUE(WaitFile(out_, "Holding ", &text)) << Diag();
  }
  size_t reached = row.sent;  // the bytes that left B for A
  if (row.beyond_high_mark) {
    // A's port flow is off, and B's sending has stopped with bytes still
    // queued: what B has handed to its port less what the port still holds
    // stays the same from one look to the next, across an L2CAP echo with A
    // (so that B has seen every credit A sent before it).
    const std::string held = tty_path ? "data channel full, port" : "full, rfc flow off";
    std::string last, st;
    bool stopped = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
         !stopped && std::chrono::steady_clock::now() < until;) {
      ASSERT_TRUE(b->command("l2cap-echo " + addr_a_, "^l2cap-echo result=", kLimitMs, &line)) << Diag();
      ASSERT_TRUE(b->command("rfc-status " + h, "^rfc-status ", kRigLineMs, &st));
      const std::string now = event_field(st, "sent") + "/" + event_field(st, "tx");
      stopped = now == last && event_field(st, "tx") != "0" && a->program_log().find(held) != std::string::npos;
      last = now;
      if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(stopped) << st << Diag();
    reached = std::stoul(event_field(st, "sent")) - std::stoul(event_field(st, "tx"));
    ASSERT_GT(reached, size_t{64u << 10}) << st;  // beyond the queue's high mark
  } else {
    ASSERT_TRUE(b->wait("^rfc-sent handle=" + h + " ", kLimitMs)) << Diag();
    // Every byte has left B's port for A.
    bool left = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
         !left && std::chrono::steady_clock::now() < until;) {
      std::string st;
      ASSERT_TRUE(b->command("rfc-status " + h, "^rfc-status ", kRigLineMs, &st));
      left = event_field(st, "tx") == "0";
      if (!left) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(left) << Diag();
  }
  ASSERT_TRUE(b->command("rfc-close " + h, "^rfc-close ", kRigLineMs));

  std::string got;
  if (tty_path) {
    ASSERT_TRUE(WaitFile(out_, "Closed spp app id 4 redirected 1", &text)) << Diag();
    // The modem lines went with the connection: the control socket ends.
    bool ctl_ended = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
         !ctl_ended && std::chrono::steady_clock::now() < until;) {
      pollfd pf{ctl, POLLIN, 0};
      char c[64];
      ctl_ended = poll(&pf, 1, 200) == 1 && read(ctl, c, sizeof(c)) <= 0;
    }
    EXPECT_TRUE(ctl_ended) << Diag();
    // The program reads: every byte once, in order, then the hang-up.
    bool hung_up = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (!hung_up && std::chrono::steady_clock::now() < until) {
      pollfd pf{tty, POLLIN, 0};
      if (poll(&pf, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(tty, buf, sizeof(buf));
      if (n > 0)
        got.append(buf, static_cast<size_t>(n));
      else if (n == 0 || errno != EAGAIN)
        hung_up = true;
    }
    EXPECT_TRUE(hung_up) << Diag();
  } else {
    ASSERT_TRUE(WaitFile(out_, "Disconnected socket 1", &text)) << Diag();
    std::ofstream(gate) << "go";
    EXPECT_EQ(BackgroundStatus(), 0) << Diag();  // cat ends at the socket's end
    const std::string all = ReadAll(out_);
    // The app's output: its notices (held, then disconnected), then the bytes.
    const size_t at = all.find('\n', all.find("Disconnected socket 1"));
    ASSERT_NE(at, std::string::npos);
    got = all.substr(at + 1);
  }
  ASSERT_EQ(got.size(), reached) << Diag();
  for (size_t i = 0; i < reached; ++i)
    ASSERT_EQ(static_cast<uint8_t>(got[i]), static_cast<uint8_t>(i)) << "byte " << i;
  // The daemon had seen the close with bytes still queued for the app.
  EXPECT_NE(a->program_log().find(tty_path ? "queued bytes and the tty's unread input drain first"
                                           : "queued bytes drain first"),
            std::string::npos)
      << Diag();
  // And some of them were still in its port, which it emptied at the close.
  if (row.beyond_high_mark) {
    EXPECT_NE(a->program_log().find("bytes the port held go to"), std::string::npos) << Diag();
  }
  if (tty_path) {
    EXPECT_EQ(BackgroundStatus(), 0) << Diag();
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, PeerCloseRigTest,
                         ::testing::Values(PeerCloseRow{"SocketBridge", PeerClosePath::kSocketBridge, 144u << 10},
                                           PeerCloseRow{"BtPortTty", PeerClosePath::kBtPortTty, 48u << 10},
                                           PeerCloseRow{"SocketBridgeBeyondHighMark", PeerClosePath::kSocketBridge,
                                                        512u << 10, true},
                                           PeerCloseRow{"BtPortTtyBeyondHighMark", PeerClosePath::kBtPortTty,
                                                        512u << 10, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An app that reads one buffer of its channel and then stops reading while
// the peer (B, the stack driver) sends 4 MB: the same for the socket
// bridge's data socket, the serial port's data socket and the BtPort tty.
// A's daemon holds the peer's data in RFCOMM with the flow off, so B's sends
// stop with bytes still queued at B; meanwhile A answers B's L2CAP echo,
// serves a second framework client and pairs with a third device (C, the
// stack driver, which asks; A's agent confirms). When the app reads again,
// every byte arrives once and in order, and B's sending completes.
enum class StoppedReader { kSocketBridge, kSerialPort, kBtPortTty };

class StoppedReaderRigTest : public DgRigTest, public ::testing::WithParamInterface<StoppedReader> {
 protected:
  // B's connection may pair already (its link asks for it): A's agent stays
  // for the pairing with C.
  StoppedReaderRigTest() { stay_agent_ = true; }
};

TEST_P(StoppedReaderRigTest, AppThatStopsReadingHoldsOnlyItsChannelAndGetsAllFourMegabytesInOrder) {
  constexpr size_t kBig = 4u << 20;
  constexpr const char* kBridgeChannel = "12";
  const StoppedReader path = GetParam();
  PhoneOptions opts;
  std::vector<std::pair<std::string, std::string>> props = {{"service.tzel.bt.spp_sec", "0"}};
  if (path == StoppedReader::kBtPortTty) {
    opts.btport = true;
    props.push_back({"service.tzel.bt.btport_redir_on", "1"});
  }
  Phone* a = StartDaemon(props, opts);
  ASSERT_TRUE(a);
  std::string addr_b;
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_TRUE(b);
  const std::string gate = a->dir() + "/read-again";
  // However the test ends, the app reads again (and so ends).
  struct Gate {
    const std::string& path;
    ~Gate() { std::ofstream(path) << "go"; }
  } open_gate{gate};
  std::string text, line;
  switch (path) {
    case StoppedReader::kSocketBridge:
      Background(*a, {"sock", "listen", kBridgeChannel, ";", "sock", "accept", "1", "120", ";", "sock", "hold", "1", gate,
                      ";", "sock", "cat", "1", std::to_string(kBig)});
      ASSERT_TRUE(WaitFile(out_, "Listening socket 1 on channel 12", &text)) << Diag();
      break;
    case StoppedReader::kSerialPort:
      Background(*a, {"dg", "listen", "spp", "0", ";", "dg", "wait", "open", "120", ";", "dg", "hold", gate, ";", "dg",
                      "cat", std::to_string(kBig)});
      ASSERT_TRUE(WaitFile(out_, "Listening spp app id 0", &text)) << Diag();
      break;
    case StoppedReader::kBtPortTty:
      Background(*a, {"dg", "watch", "0", ";", "dg", "listen", "dun", ";", "dg", "wait", "open", "120", ";", "dg",
                      "wait", "close", "600"});
      ASSERT_TRUE(WaitFile(out_, "Dial-up servers listening", &text)) << Diag();
      break;
  }
  std::string h;
  if (path == StoppedReader::kSocketBridge) {
    ASSERT_TRUE(b->command(std::string("rfc-connect ") + addr_a_ + " " + kBridgeChannel, "^rfc-connect ", kRigLineMs,
                           &line));
    h = event_field(line, "handle");
    ASSERT_TRUE(b->wait("^rfc-mgmt handle=" + h + " result=0$", kLimitMs)) << Diag();
  } else {
    h = Connect(b);
    ASSERT_FALSE(h.empty());
  }
  // The tty's program opens it in raw mode before data comes (a tty in its
  // default line mode would rework the bytes).
  int tty = -1;
  struct TtyCloser {
    int& fd;
    ~TtyCloser() {
      if (fd >= 0) close(fd);
    }
  } closer{tty};
  if (path == StoppedReader::kBtPortTty) {
    ASSERT_TRUE(WaitFile(out_, "redirected 1", &text)) << Diag();
    char target[256] = {};
    const std::string link = a->fs("/dev/btport/BtPort1");
    ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0) << link;
    const std::string tty_path = "/proc/" + std::to_string(a->program_pid()) + "/root" + target;
    tty = open(tty_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(tty, 0) << tty_path << ": " << std::strerror(errno);
    termios t{};
    ASSERT_EQ(tcgetattr(tty, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(tty, TCSANOW, &t), 0);
  }
  ASSERT_TRUE(b->command("rfc-send " + h + " " + std::to_string(kBig), "^rfc-send ", kRigLineMs));

  // The app reads one buffer and stops.
  std::string got;
  if (path == StoppedReader::kBtPortTty) {
    pollfd pf{tty, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, kLimitMs), 1) << Diag();
    char buf[4096];
    const ssize_t n = read(tty, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    got.assign(buf, static_cast<size_t>(n));
  } else {
    ASSERT_TRUE(WaitFile(out_, "Holding ", &text)) << Diag();
  }

  // A's daemon turns the port's flow off; B's sends stop with bytes queued
  // at B: across an L2CAP echo that A answers, nothing of B's queue moves.
  const std::string hold_line = path == StoppedReader::kSocketBridge ? "full, rfc flow off" : "data channel full, port";
  bool held = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
       !(held = a->program_log().find(hold_line) != std::string::npos) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(held) << Diag();
  auto queued_at_b = [&] {
    std::string st;
    EXPECT_TRUE(b->command("rfc-status " + h, "^rfc-status ", kRigLineMs, &st));
    return event_field(st, "tx");
  };
  const std::string before = queued_at_b();
  ASSERT_TRUE(b->command("l2cap-echo " + addr_a_, "^l2cap-echo result=", kLimitMs, &line)) << Diag();
  EXPECT_EQ(event_field(line, "result"), "0") << line;
  EXPECT_NE(before, "0");
  EXPECT_EQ(queued_at_b(), before) << "B's data moved while A's app did not read";
  for (const std::string& l : b->lines())
    EXPECT_NE(l.rfind("rfc-sent handle=" + h + " ", 0), 0u) << "B sent all while A's app did not read";
  // A second framework client of A is served meanwhile.
  std::string out;
  ASSERT_EQ(run_command(Argv(*a, {"sock", "listen", "13"}), &out), 0) << out << Diag();
  EXPECT_NE(out.find("Listening socket 1 on channel 13"), std::string::npos) << out;
  // A pairing with a third device completes meanwhile, on both sides.
  std::string addr_c;
  StackDriver* c = StartPhone("c", &addr_c);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->command("sec-register", "^sec-register ", kRigLineMs));
  ASSERT_TRUE(c->command("sec-io-cap 1", "^sec-io-cap ", kRigLineMs));
  ASSERT_TRUE(c->command("sec-bond " + addr_a_ + " -", "^sec-bond ", kRigLineMs));
  std::string req;
  ASSERT_TRUE(c->wait("^sec-(confirm|pin)-request bdaddr=" + addr_a_, kLimitMs, &req)) << Diag();
  if (req.rfind("sec-pin-request", 0) == 0)
    ASSERT_TRUE(c->command("sec-pin " + addr_a_ + " 0000", "^sec-pin ", kRigLineMs));  // A's agent's PIN
  else
    ASSERT_TRUE(c->command("sec-confirm " + addr_a_ + " 1", "^sec-confirm ", kRigLineMs));
  ASSERT_TRUE(c->wait("^sec-auth-complete bdaddr=" + addr_a_ + " status=0", kLimitMs)) << Diag();
  ASSERT_TRUE(WaitFile(a->dir() + "/agent.out", "Paired with " + addr_c, &text)) << text << Diag();
  EXPECT_EQ(queued_at_b(), before) << "B's data moved while A's app did not read";

  // The app reads again: all of B's bytes, once each, in order.
  if (path == StoppedReader::kBtPortTty) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * kLimitMs);
    while (got.size() < kBig && std::chrono::steady_clock::now() < until) {
      pollfd pf{tty, POLLIN, 0};
      if (poll(&pf, 1, 200) <= 0) continue;
      char buf[16384];
      const ssize_t n = read(tty, buf, sizeof(buf));
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  } else {
    std::ofstream(gate) << "go";
    ASSERT_TRUE(WaitFile(out_ + ".err", "bytes sent", &text)) << Diag();
    const std::string all = ReadAll(out_);
    const size_t at = all.find('\n', all.find("Holding "));
    ASSERT_NE(at, std::string::npos);
    got = all.substr(at + 1);
  }
  ASSERT_EQ(got.size(), kBig) << Diag();
  for (size_t i = 0; i < kBig; ++i)
    ASSERT_EQ(static_cast<uint8_t>(got[i]), static_cast<uint8_t>(i)) << "byte " << i;
  EXPECT_TRUE(b->wait("^rfc-sent handle=" + h + " ", kLimitMs)) << Diag();
  // B closes; A's framework client, which waits for that close on the tty
  // path, ends.
  ASSERT_TRUE(b->command("rfc-close " + h, "^rfc-close ", kRigLineMs));
  if (path == StoppedReader::kBtPortTty) {
    EXPECT_EQ(BackgroundStatus(), 0) << Diag();
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, StoppedReaderRigTest,
                         ::testing::Values(StoppedReader::kSocketBridge, StoppedReader::kSerialPort,
                                           StoppedReader::kBtPortTty),
                         [](const auto& info) {
                           switch (info.param) {
                             case StoppedReader::kSocketBridge: return std::string("SocketBridge");
                             case StoppedReader::kSerialPort: return std::string("SerialPort");
                             default: return std::string("BtPortTty");
                           }
                         });

}  // namespace
}  // namespace zml::rig
