// The stack driver in phones on one air: bring-up to device up exactly as
// the daemon runs it, the frame's verbs, parse errors that leave the driver
// running, reset and quit; the chip models' captures read cleanly.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/stackdrv/phone_rig.h"
#include "tests/integration/stackdrv/rig_checks.h"
#include "tests/support/hex.h"
#include "tools/sandbox/rig.h"
#include "tools/sandbox/stackdrv_client.h"

namespace zml::rig {
namespace {

constexpr int kUpMs = 30000;    // bound on the bring-up (not a timing check)
constexpr int kLineMs = 10000;  // bound on one answer

constexpr uint16_t kReadBdAddr = 0x1009;

std::string AddrFromHci(const Bytes& ret) {
  // status, then the address least significant byte first
  if (ret.size() < 7) return "";
  char b[18];
  std::snprintf(b, sizeof b, "%02X:%02X:%02X:%02X:%02X:%02X", ret[6], ret[5], ret[4], ret[3], ret[2], ret[1]);
  return b;
}

// The two-phone fixture, with phones started without waiting for their
// stack: the tests here watch the bring-up themselves.
class StackdrvRigTest : public PhoneRigTest<> {
 protected:
  // A phone with the driver started and connected; nullptr on failure.
  StackDriver* StartPhone(const std::string& name) {
    std::string error;
    auto phone = Phone::start(*air_, name, {}, &error);
    EXPECT_TRUE(phone) << error;
    if (!phone) return nullptr;
    auto drv = StackDriver::start(*phone, ZML_STACKDRV_BINARY, {"-hb", "0"}, kUpMs, &error);
    EXPECT_TRUE(drv) << error;
    phones_.push_back(std::move(phone));
    if (!drv) return nullptr;
    drivers_.push_back(std::move(drv));
    return drivers_.back().get();
  }

};

TEST_F(StackdrvRigTest, TwoPhonesComeUpAndEachReadsItsOwnAddress) {
  StackDriver* a = StartPhone("a");
  StackDriver* b = StartPhone("b");
  ASSERT_TRUE(a && b);
  std::string up_a, up_b, line;
  ASSERT_TRUE(a->wait_up(kUpMs, &up_a)) << phones_[0]->program_log();
  ASSERT_TRUE(b->wait_up(kUpMs, &up_b)) << phones_[1]->program_log();

  ASSERT_TRUE(a->command("address", "^address ", kLineMs, &line));
  const std::string addr_a = event_field(line, "bdaddr");
  ASSERT_TRUE(b->command("address", "^address ", kLineMs, &line));
  const std::string addr_b = event_field(line, "bdaddr");
  EXPECT_EQ(addr_a, up_a);
  EXPECT_EQ(addr_b, up_b);
  EXPECT_NE(addr_a, addr_b);
  // Each is the address its own controller reported (Read BD_ADDR in its capture).
  Bytes ret;
  ASSERT_TRUE(CompleteIn(ReadCapture(*phones_[0]), kReadBdAddr, &ret));
  EXPECT_EQ(addr_a, AddrFromHci(ret));
  ASSERT_TRUE(CompleteIn(ReadCapture(*phones_[1]), kReadBdAddr, &ret));
  EXPECT_EQ(addr_b, AddrFromHci(ret));
  EXPECT_EQ(addr_a.rfind("00:AA:01:", 0), 0u) << addr_a;

  for (auto& p : phones_) {
    SCOPED_TRACE(p->dir());
    const std::string btmon = ExpectCaptureClean(p->capture_path());
    EXPECT_NE(btmon.find("Read BD ADDR"), std::string::npos) << btmon;
  }
}

// The property store of a phone: name -> value, the pid left out.
std::map<std::string, std::string> Properties(const Phone& p) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(p.property_dir(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.find("pid") != std::string::npos) continue;
    out[name] = p.read_file("/data/property/" + name);
  }
  return out;
}

// The driver starts as the daemon does: with the same command line, the
// controller sees the same commands up to device up, and the property store
// ends the same.
TEST_F(StackdrvRigTest, StartsAsTheDaemonDoes) {
  // Above 3 Mb/s the UART clock switch joins the sequence: a driver that
  // dropped its command line would not send it.
  const std::vector<std::string> args = {"-hb", "4000000"};
  std::string error;
  // One configured address for both (a phone without one draws its own at random).
  const char* kMac = "/data/property/persist.service.tzel.bt.mac";
  auto zp = Phone::start(*air_, "zmld", {}, &error);
  ASSERT_TRUE(zp) << error;
  ASSERT_TRUE(zp->write_file(kMac, "001122334455"));
  std::vector<std::string> argv = {ZMLD_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_TRUE(zp->run(argv, &error)) << error;
  phones_.push_back(std::move(zp));
  StackDriver* d = nullptr;
  {
    auto dp = Phone::start(*air_, "drv", {}, &error);
    ASSERT_TRUE(dp) << error;
    ASSERT_TRUE(dp->write_file(kMac, "001122334455"));
    auto dd = StackDriver::start(*dp, ZML_STACKDRV_BINARY, args, kUpMs, &error);
    ASSERT_TRUE(dd) << error;
    phones_.push_back(std::move(dp));
    drivers_.push_back(std::move(dd));
    d = drivers_.back().get();
  }
  Phone& daemon = *phones_[0];
  Phone& driver = *phones_[1];
  ASSERT_TRUE(d->wait_up(kUpMs)) << driver.program_log();
  // Both have sent the reset sequence's last command (bounded waits).
  ASSERT_TRUE(daemon.wait_command(0xFC79, 1, kUpMs / 1000)) << daemon.program_log();
  ASSERT_TRUE(driver.wait_command(0xFC79, 1, kUpMs / 1000)) << driver.program_log();
  ASSERT_TRUE(d->command("sync", "^sync ", kLineMs));
  std::vector<uint16_t> sent = commands_sent(ReadCapture(daemon));
  // The daemon's device-manager adapter enables the application layer,
  // which writes its settings (class of device, page time-out, local name);
  // the driver leaves the module to its bta-* verbs. The rest is the same.
  std::erase_if(sent, [](uint16_t op) { return op == 0x0C24 || op == 0x0C18 || op == 0x0C13; });
  EXPECT_EQ(commands_sent(ReadCapture(driver)), sent);
  EXPECT_NE(std::find(sent.begin(), sent.end(), 0xFC45), sent.end()) << "the clock switch of -hb 4000000";
  EXPECT_EQ(Properties(driver), Properties(daemon));
  EXPECT_NE(daemon.program_log().find("Bluetooth enabled"), std::string::npos);
  EXPECT_NE(driver.program_log().find("Bluetooth enabled"), std::string::npos);
}

struct LineCase {
  std::string line;
  const char* answer;  // pattern of the line it gives
};

// Each line in turn: good verbs answer, bad lines are parse errors or call
// errors, and the driver keeps taking lines after every one of them.
TEST_F(StackdrvRigTest, VerbsAnswerAndBadLinesAreErrorLines) {
  StackDriver* d = StartPhone("p");
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->wait_up(kUpMs)) << phones_[0]->program_log();
  const LineCase cases[] = {
      {"state", "^state up=1$"},
      {"echo hello there", "^echo text=\"hello there\"$"},
      {"sync one", "^sync text=\"one\"$"},
      {"name", "^name source=stack name=\""},
      {"name controller", "^name source=controller name=\""},
      {"name set zml phone", "^name-set status=1 name=\"zml phone\"$"},
      {"name", "^name source=stack name=\"zml phone\"$"},
      {"vendor 0xfc6e", "^vendor opcode=0xfc6e status=0x00 params="},
      {"hci 0x0c14", "^hci-sent opcode=0x0c14 params=-$"},
      {"hci 0x0c1a 03", "^hci-sent opcode=0x0c1a params=03$"},
      {"frobnicate", "^error parse verb=\"frobnicate\" reason=unknown-verb$"},
      {"address now", "^error parse verb=address args=1 reason=arguments$"},
      {"vendor", "^error parse verb=vendor args=0 reason=arguments$"},
      {"vendor 0x0c03", "^error parse verb=vendor arg=1 reason=not-vendor-opcode$"},
      {"vendor 0x1fc6e", "^error parse verb=vendor arg=1 reason=range$"},
      {"vendor fc6e", "^error parse verb=vendor arg=1 reason=number$"},
      {"vendor 0xfc6e 0g", "^error parse verb=vendor arg=2 reason=hex$"},
      {"vendor 0xfc6e 123", "^error parse verb=vendor arg=2 reason=hex$"},
      {"hci -1", "^error parse verb=hci arg=1 reason=number$"},
      {"name bogus", "^error parse verb=name arg=1 reason=controller-or-set$"},
      {"name set", "^error parse verb=name arg=1 reason=controller-or-set$"},
      {"echo \x01", "^error parse reason=control-character$"},
      // File names of the card directory: never "..", never a path; the
      // imaging, OBEX and printing-module verbs also refuse a leading '.'
      // and more than 128 bytes, the AVDTP verbs take both.
      {"avdt-read 1 .rx.sbc", "^avdt-read status=0$"},
      {"avdt-read 1 " + std::string(200, 'r'), "^avdt-read status=0$"},
      {"avdt-read 1 ..", "^error parse verb=avdt-read arg=2 reason=name$"},
      {"avdt-read 1 sub/rx.sbc", "^error parse verb=avdt-read arg=2 reason=name$"},
      {"bip-get-partial " + std::string(128, 'i') + " out.jpg 0 1", "^error verb=bip-get-partial status="},
      {"bip-get-partial " + std::string(129, 'i') + " out.jpg 0 1",
       "^error parse verb=bip-get-partial arg=1 reason=name$"},
      {"bip-get-partial in.jpg .out.jpg 0 1", "^error parse verb=bip-get-partial arg=2 reason=name$"},
      {"bic-put 0 ../in.jpg", "^error parse verb=bic-put arg=2 reason=name$"},
      {"state", "^state up=1$"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_TRUE(d->command(c.line, c.answer, kLineMs)) << "lines:\n" << [&] {
      std::string s;
      for (const auto& l : d->lines()) s += l + "\n";
      return s;
    }();
  }
  // A line longer than the driver takes is refused whole; the next is read.
  EXPECT_TRUE(d->command("echo " + std::string(3000, 'x'), "^error parse length=[0-9]+ reason=too-long$", kLineMs));
  EXPECT_TRUE(d->command("echo after", "^echo text=\"after\"$", kLineMs));
  // The controller got the name written (Change Local Name in the capture).
  bool named = false;
  for (const auto& r : ReadCapture(*phones_[0])) {
    const Bytes& p = r.packet;
    if (p.size() > 13 && p[0] == 0x01 && p[1] == 0x13 && p[2] == 0x0C && std::string(p.begin() + 4, p.begin() + 13) == "zml phone")
      named = true;
  }
  EXPECT_TRUE(named);
}

// Only root and the driver's own user may drive it. Its own user (1002, the
// daemon's) reaches the socket as the driver left it and is greeted; another
// user that reaches the socket (opened up here on purpose) gets no greeting
// and is closed; root still gets in.
TEST_F(StackdrvRigTest, SocketLetsInOnlyRootAndTheDriversUser) {
  StackDriver* d = StartPhone("p");
  ASSERT_TRUE(d);
  const std::string path = phones_[0]->fs("/tmp/zml-stackdrv.sock");
  // Exit 0: refused; 1: let in; 2: could not connect; 3: could not try.
  auto try_as = [&](uid_t uid, const std::string& text) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      // The socket is reached from its own directory (the test directories
      // above are root's alone).
      if (chdir(phones_[0]->fs("/tmp").c_str()) != 0) _exit(3);
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      const std::string name = "zml-stackdrv.sock";
      if (fd < 0) _exit(3);
      std::memcpy(sa.sun_path, name.c_str(), name.size());
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(2);
      const std::string line = "echo " + text + "\n";
      if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) _exit(0);  // already closed: refused
      char buf[64];
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, 10000) != 1) _exit(1);  // neither closed nor answered
      _exit(read(fd, buf, sizeof buf) > 0 ? 1 : 0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };
  EXPECT_EQ(try_as(1002, "own-user"), 1) << "the driver's own user could not drive it";
  EXPECT_TRUE(d->wait("own-user", kLineMs));
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  EXPECT_EQ(try_as(4242, "intruder"), 0) << "another user was let in";
  EXPECT_FALSE(d->wait("intruder", 0));
  std::string error;
  auto again = StackDriver::connect(*phones_[0], kLineMs, &error);
  ASSERT_TRUE(again) << error;
  EXPECT_TRUE(again->command("echo root", "^echo text=\"root\"$", kLineMs));
}

// The stop needs no pool buffer: with every buffer of every pool held,
// SIGTERM still ends the daemon, within its own shutdown bound (the 5 s
// wait for the application layer, then the tasks), with status 0.
TEST_F(StackdrvRigTest, SigtermStopsTheDaemonWithThePoolsEmpty) {
  StackDriver* d = StartPhone("p");
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->wait_up(kUpMs, nullptr)) << phones_[0]->program_log();
  std::string line;
  ASSERT_TRUE(d->command("pool-hold", "^pool-held ", kLineMs, &line));
  EXPECT_NE(event_field(line, "buffers"), "0") << line;
  // Bytes from the controller now: they find no buffer, and the log says so.
  // The read thread frames them itself when the HCI task is idle, and then
  // it is the event that finds none; when the HCI task frames them, the read
  // thread may be the one that finds none for what comes next.
  EXPECT_EQ(phones_[0]->control("inject 04130100"), "ok");
  bool starved = false;
  for (int i = 0; i < 500 && !starved; ++i) {
    const std::string log = phones_[0]->program_log();
    starved = log.find("no more buffers") != std::string::npos ||
              log.find("Unable to allocate buffer for incoming HCI message") != std::string::npos;
    if (!starved) usleep(20000);
  }
  EXPECT_TRUE(starved) << phones_[0]->program_log();
  const int pid = phones_[0]->program_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // A bound on the wait, not a timing check: a stop that hangs never ends.
  EXPECT_EQ(phones_[0]->wait_program(30), 0) << phones_[0]->program_log();
}

TEST_F(StackdrvRigTest, HelpDocumentsEveryVerb) {
  std::string help;
  ASSERT_EQ(run_command({ZML_STACKDRV_BINARY, "--help"}, &help), 0) << help;
  StackDriver* d = StartPhone("p");
  ASSERT_TRUE(d);
  std::string line;
  ASSERT_TRUE(d->command("help", "^help verbs=", kLineMs, &line));
  std::string verbs = event_field(line, "verbs");
  ASSERT_FALSE(verbs.empty());
  verbs += ',';
  // Each verb is listed once by help and has one entry in --help (a table
  // joined twice lists all its verbs twice).
  std::map<std::string, int> listed;
  for (size_t at = 0, comma; (comma = verbs.find(',', at)) != std::string::npos; at = comma + 1) {
    const std::string v = verbs.substr(at, comma - at);
    EXPECT_EQ(++listed[v], 1) << v << " listed more than once: " << line;
    int entries = 0;
    for (const char* end : {" ", "\n"}) {
      const std::string entry = "\n  " + v + end;
      for (size_t pos = help.find(entry); pos != std::string::npos; pos = help.find(entry, pos + 1)) ++entries;
    }
    EXPECT_EQ(entries, 1) << v << "\n" << help;
  }
  for (const char* ev : {"hello ", "up bdaddr=", "error parse", "error verb="})
    EXPECT_NE(help.find(ev), std::string::npos) << ev;
}

// Before the device is up the stack's verbs are refused; reset runs the
// reset sequence again; quit stops the driver as SIGTERM stops the daemon.
TEST_F(StackdrvRigTest, ResetComesUpAgainAndQuitStopsCleanly) {
  std::string error;
  PhoneOptions o;
  o.chip_args = {"--delay", "0c03:300"};  // the first Reset's answer comes late
  auto phone = Phone::start(*air_, "p", o, &error);
  ASSERT_TRUE(phone) << error;
  auto d = StackDriver::start(*phone, ZML_STACKDRV_BINARY, {"-hb", "0"}, kUpMs, &error);
  phones_.push_back(std::move(phone));
  ASSERT_TRUE(d) << error;
  // The greeting came first; while the late Reset answer holds the
  // bring-up, the stack's verbs are refused.
  ASSERT_FALSE(d->lines().empty());
  if (event_field(d->lines().front(), "up") == "0") {
    EXPECT_TRUE(d->command("address", "^error verb=address status=not-up$|^address ", kLineMs));
  }
  std::string first;
  ASSERT_TRUE(d->wait_up(kUpMs, &first)) << phones_[0]->program_log();

  ASSERT_TRUE(d->command("reset", "^reset status=0$", kUpMs));
  std::string again;
  ASSERT_TRUE(d->wait("^up ", kUpMs, &again));
  EXPECT_EQ(event_field(again, "bdaddr"), first);
  ASSERT_TRUE(d->command("address", "^address bdaddr=" + first + "$", kLineMs));

  ASSERT_TRUE(d->command("quit", "^bye$", kLineMs));
  EXPECT_TRUE(d->wait_closed(kUpMs));
  EXPECT_EQ(phones_[0]->wait_program(30), 0) << phones_[0]->program_log();
  // Two resets in the capture: the bring-up's and the verb's.
  size_t resets = 0;
  for (uint16_t op : commands_sent(ReadCapture(*phones_[0])))
    if (op == 0x0C03) ++resets;
  EXPECT_GE(resets, 2u);
}

std::string Hex(const Bytes& b) { return zml::test::HexString(b); }

// Address of an up line in HCI order.
Bytes HciAddr(const std::string& text) {
  unsigned b[6];
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return {};
  return {uint8_t(b[5]), uint8_t(b[4]), uint8_t(b[3]), uint8_t(b[2]), uint8_t(b[1]), uint8_t(b[0])};
}

// Two stack-driver phones linked by raw HCI; the chip model of the paging
// one answers sniff, exit sniff, role switch and role discovery itself, in
// order, with the values asked, and its capture holds each answer.
TEST_F(StackdrvRigTest, ChipAnswersSniffExitSniffAndRoleSwitchOnALink) {
  StackDriver* a = StartPhone("a");
  StackDriver* b = StartPhone("b");
  ASSERT_TRUE(a && b);
  std::string up_a, up_b;
  ASSERT_TRUE(a->wait_up(kUpMs, &up_a)) << phones_[0]->program_log();
  ASSERT_TRUE(b->wait_up(kUpMs, &up_b)) << phones_[1]->program_log();
  Phone& pa = *phones_[0];
  Phone& pb = *phones_[1];
  const Bytes addr_a = HciAddr(up_a), addr_b = HciAddr(up_b);
  ASSERT_EQ(addr_b.size(), 6u);

  // b scans for pages; a pages it (packet types 0xCC18, R1, role switch
  // allowed); b's security manager accepts and stays slave.
  ASSERT_TRUE(b->command("hci 0x0c1a 02", "^hci-sent ", kLineMs));
  ASSERT_TRUE(WaitCapture(pb, kLineMs, [](const auto& r) { return FindEvent(r, 0, 0x0E, 0x0C1A) >= 0; }));
  ASSERT_TRUE(a->command("hci 0x0405 " + Hex(addr_b) + "18cc0100000001", "^hci-sent ", kLineMs));
  ASSERT_TRUE(WaitCapture(pb, kLineMs, [](const auto& r) { return FindEvent(r, 0, 0x04) >= 0; })) << pb.chip_log();
  int handle = -1;
  ASSERT_TRUE(WaitCapture(pa, kLineMs, [&](const auto& r) {
    const int i = FindEvent(r, 0, 0x03);
    if (i < 0) return false;
    const Bytes& p = r[i].packet;  // 04 03 len status handle(2) ...
    if (p.size() >= 6 && p[3] == 0x00) handle = p[4] | (p[5] << 8);
    return true;
  }));
  ASSERT_GE(handle, 0) << pa.chip_log();
  char hs[8];
  std::snprintf(hs, sizeof hs, "%02x%02x", handle & 0xFF, handle >> 8);
  const std::string h = hs;

  struct Step {
    const char* what;
    std::string line;
    uint16_t opcode;
    uint8_t follow_code;  // the event after the Command Status (0: a Command Complete answers)
    std::function<void(const Bytes&)> check;  // of the following event's parameters
  };
  const std::vector<Step> steps = {
      // Sniff Mode: max 800, min 400, attempt 4, timeout 1 -> Mode Change: sniff, interval in range.
      {"sniff", "hci 0x0803 " + h + "2003900104000100", 0x0803, 0x14,
       [&](const Bytes& p) {
         ASSERT_EQ(p.size(), 6u);
         EXPECT_EQ(p[0], 0x00);
         EXPECT_EQ(p[1] | p[2] << 8, handle);
         EXPECT_EQ(p[3], 2) << "sniff mode";
         const int interval = p[4] | p[5] << 8;
         EXPECT_GE(interval, 400);
         EXPECT_LE(interval, 800);
       }},
      {"exit sniff", "hci 0x0804 " + h, 0x0804, 0x14,
       [&](const Bytes& p) {
         ASSERT_EQ(p.size(), 6u);
         EXPECT_EQ(p[0], 0x00);
         EXPECT_EQ(p[3], 0) << "active mode";
       }},
      // Switch Role: b's address, become slave -> Role Change with role 1.
      {"role switch", "hci 0x080b " + Hex(addr_b) + "01", 0x080B, 0x12,
       [&](const Bytes& p) {
         ASSERT_EQ(p.size(), 8u);
         EXPECT_EQ(p[0], 0x00);
         EXPECT_EQ(Bytes(p.begin() + 1, p.begin() + 7), addr_b);
         EXPECT_EQ(p[7], 1) << "new role: slave";
       }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    size_t from = ReadCapture(pa).size();
    ASSERT_TRUE(a->command(s.line, "^hci-sent ", kLineMs));
    int status_at = -1, follow_at = -1;
    ASSERT_TRUE(WaitCapture(pa, kLineMs, [&](const auto& r) {
      status_at = FindEvent(r, from, 0x0F, s.opcode);
      follow_at = status_at < 0 ? -1 : FindEvent(r, size_t(status_at), s.follow_code);
      if (follow_at >= 0) s.check(Bytes(r[follow_at].packet.begin() + 3, r[follow_at].packet.end()));
      return follow_at >= 0;
    })) << pa.chip_log();
    const Bytes cs = ReadCapture(pa)[status_at].packet;
    EXPECT_EQ(cs[3], 0x00) << "Command Status success";
  }
  // Role Discovery agrees with the switch: slave.
  ASSERT_TRUE(a->command("hci 0x0809 " + h, "^hci-sent ", kLineMs));
  Bytes rd;
  ASSERT_TRUE(WaitCapture(pa, kLineMs, [&](const auto& r) { return CompleteIn(r, 0x0809, &rd); }));
  EXPECT_EQ(rd, (Bytes{0x00, uint8_t(handle), uint8_t(handle >> 8), 0x01}));

  // The independent readers see each answer, none malformed.
  const std::string btmon = ExpectCaptureClean(pa.capture_path());
  for (const char* seen : {"Sniff Mode", "Exit Sniff Mode", "Mode Change", "Switch Role", "Role Change", "Role Discovery"})
    EXPECT_NE(btmon.find(seen), std::string::npos) << seen << "\n" << btmon;
  ExpectCaptureClean(pb.capture_path());
}

}  // namespace
}  // namespace zml::rig
