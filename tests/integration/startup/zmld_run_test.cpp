// The real zmld binary, run with a private property store and log file:
// start-up lines and tasks, single instance, command-line errors, stop on
// SIGTERM and SIGSEGV, soft on/off on SIGUSR2, and a device address that
// stays the same across starts. The UART does not open outside the phone
// sandbox; the daemon must start and stop cleanly all the same.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/startup/zmld_fixture.h"

namespace {

using zmld_test::ReadFile;
using zmld_test::TaggedTexts;
using ZmldRunTest = zmld_test::ZmldRunTest;

TEST_F(ZmldRunTest, StartsItsTasksAndStopsCleanlyOnSigterm) {
  const Run r = Start({});
  ASSERT_TRUE(WaitRunning(r)) << Log();
  EXPECT_EQ(Prop("service.tzel.bt.zmld"), "1");
  EXPECT_EQ(Prop("service.tzel.bt.zmld_pid"), std::to_string(r.pid));

  const auto server = TaggedTexts(Log(), "ZML-SERVER");
  auto index_of = [&](const std::string& text) {
    for (size_t i = 0; i < server.size(); ++i)
      if (server[i] == text) return static_cast<int>(i);
    return -1;
  };
  const int starting = index_of("ZMLD starting...");
  const int ksv = index_of("KSV version " ZMLD_KSV_VERSION);
  const int version = index_of("zmld version " ZMLD_VERSION " starting...");
  ASSERT_GE(starting, 0) << Log();
  EXPECT_GT(ksv, starting);
  EXPECT_GT(version, ksv);
  EXPECT_GT(index_of("ksv_create_signal_handler() sigset: x4c00"), version);
  bool build_time = false;
  for (const auto& t : server) build_time |= t.rfind("Build time: ", 0) == 0;
  EXPECT_TRUE(build_time);
  EXPECT_NE(ReadFile(r.err).find("##### ERROR : main:  main :: ZMLD starting \n #####\n"), std::string::npos);

  // The five tasks, in the order they are created.
  std::vector<std::string> created;
  const std::regex leaving(R"(^Leaving GKI_create_task \S+ (\d) \S+ (\S+) )");
  for (const auto& t : TaggedTexts(Log(), "GKI_LINUX")) {
    std::smatch m;
    if (std::regex_search(t, m, leaving)) created.push_back(m[1].str() + " " + m[2].str());
  }
  EXPECT_EQ(created, (std::vector<std::string>{"2 APPL", "1 BTU", "0 HCI", "3 SBC", "4 AVR"}));

  ASSERT_EQ(kill(r.pid, SIGTERM), 0);
  const auto status = Wait(r);
  ASSERT_TRUE(status.has_value()) << "zmld did not stop";
  EXPECT_EQ(*status, 0) << Log();

  const auto stop = TaggedTexts(Log(), "ZML-SERVER");
  const std::vector<std::string> stop_lines = {
      "## Got signal 15 ##",
      "KSV_APPL_SHUTDOWN_EVT",
      "ksv_main_terminate_handler: ksv_appl_cb.shutdown_semaphore received for BTAPP termination (no error)",
      "ZML_IF_ServerShutdown",
      "zml_cfg_set_zmld_pid",
      "zml_shutdown",
      "### shutdown done ###",
  };
  size_t at = 0;
  for (const auto& want : stop_lines) {
    while (at < stop.size() && stop[at] != want) ++at;
    EXPECT_LT(at, stop.size()) << "missing or out of order: " << want << "\n" << Log();
  }
  for (const auto& t : stop) EXPECT_EQ(t.find("bBtaDisabled is FALSE"), std::string::npos);
  // Every task ended.
  for (int id = 0; id <= 4; ++id) EXPECT_TRUE(WaitForLog("GKI_LINUX", "GKI_exit_task " + std::to_string(id) + " done"));
  // Every line went through the log: nothing on standard output, and on
  // standard error only the start notice that stands beside its log line.
  EXPECT_EQ(ReadFile(r.out), "");
  std::string err = ReadFile(r.err);
  const std::string notice = "##### ERROR : main:  main :: ZMLD starting \n #####\n";
  if (const size_t at = err.find(notice); at != std::string::npos) err.erase(at, notice.size());
  EXPECT_EQ(err, "");
  EXPECT_EQ(Prop("service.tzel.bt.zmld"), "0");
  EXPECT_EQ(Prop("service.tzel.bt.zmld_pid"), "0");
  EXPECT_EQ(Prop("service.tzel.bt.srv_active"), "0");
}

TEST_F(ZmldRunTest, SecondInstanceIsRefusedWhileTheFirstRuns) {
  const Run first = Start({});
  ASSERT_TRUE(WaitRunning(first)) << Log();
  const std::string first_pid = Prop("service.tzel.bt.zmld_pid");

  const Run second = Start({});
  const auto status = Wait(second);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(ReadFile(second.err), "##### ERROR : main:  main :: ZMLD active already, exit \n #####\n");
  EXPECT_TRUE(WaitForLog("ZML-SERVER", "ZMLD active already, exit"));
  // The refused start wrote no property.
  EXPECT_EQ(Prop("service.tzel.bt.zmld_pid"), first_pid);
  EXPECT_EQ(Prop("service.tzel.bt.zmld"), "1");

  ASSERT_EQ(kill(first.pid, 0), 0) << "the first instance still runs";
  kill(first.pid, SIGTERM);
  EXPECT_EQ(Wait(first), std::optional<int>(0));
}

// A running marker whose recorded pid is not a live process of this program
// (left by a daemon that was killed, or never backed by a pid) is stale: the
// start logs it and takes over. A live daemon still refuses a second start
// (SecondInstanceIsRefusedWhileTheFirstRuns).
enum class Recorded { KilledDaemon, NoPid, PidZero, NotANumber, OtherProgram };
struct StaleCase {
  const char* name;
  Recorded recorded;
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StaleMarkerTest : public ZmldRunTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleMarkerTest, IsLoggedAndTakenOver) {
  std::string pid_text;
  switch (GetParam().recorded) {
    case Recorded::KilledDaemon: {
      const Run killed = Start({});
      ASSERT_TRUE(WaitRunning(killed)) << Log();
      pid_text = std::to_string(killed.pid);
      ASSERT_EQ(Prop("service.tzel.bt.zmld_pid"), pid_text);
      ASSERT_EQ(kill(killed.pid, SIGKILL), 0);
      ASSERT_EQ(Wait(killed), std::optional<int>(-SIGKILL));
      break;
    }
    case Recorded::NoPid: break;
    case Recorded::PidZero: pid_text = "0"; break;
    case Recorded::NotANumber: pid_text = "12ab"; break;
    case Recorded::OtherProgram: pid_text = std::to_string(getpid()); break;  // this test: live, not zmld
  }
  SetProp("service.tzel.bt.zmld", "1");
  if (!pid_text.empty()) SetProp("service.tzel.bt.zmld_pid", pid_text);

  const Run r = Start({"onrestart"});
  ASSERT_TRUE(WaitRunning(r)) << Log();
  EXPECT_TRUE(WaitForLog("ZML-SERVER", "ZMLD marker stale: recorded pid \"" + pid_text + "\" is no running zmld, taking over",
                         1, r.pid))
      << Log();
  EXPECT_TRUE(WaitForLog("ZML-SERVER", "ZMLD starting...", 1, r.pid)) << Log();
  EXPECT_EQ(Prop("service.tzel.bt.zmld_pid"), std::to_string(r.pid));
  EXPECT_EQ(Prop("service.tzel.bt.zmld"), "1");
  kill(r.pid, SIGTERM);
  EXPECT_EQ(Wait(r), std::optional<int>(0)) << Log();
  EXPECT_EQ(Prop("service.tzel.bt.zmld"), "0");
}

INSTANTIATE_TEST_SUITE_P(Markers, StaleMarkerTest,
                         ::testing::Values(StaleCase{"KilledDaemon", Recorded::KilledDaemon},
                                           StaleCase{"NoPid", Recorded::NoPid},
                                           StaleCase{"PidZero", Recorded::PidZero},
                                           StaleCase{"NotANumber", Recorded::NotANumber},
                                           StaleCase{"OtherProgram", Recorded::OtherProgram}),
                         [](const ::testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

// A bad command line fails: a non-zero exit status, the parse error and the
// usage line on standard error and in the log, nothing on standard output.
TEST_F(ZmldRunTest, CommandLineErrorFailsWithUsageAndALaterStartRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string reason = {};  // the line naming what a refused value's option takes
  };
  const std::vector<Case> cases = {
      {{"-hb"}, "zmld: error parsing command line option -hb 1\n"},
      {{"-hp"}, "zmld: error parsing command line option -hp 1\n"},
      {{"-bogus"}, "zmld: error parsing command line option -bogus 1\n"},
      {{"--help"}, "zmld: error parsing command line option --help 1\n"},
      {{"foo"}, "zmld: error parsing command line option foo 1\n"},
      {{"-xyz", "-hb", "115200"}, "zmld: error parsing command line option -hb 2\n"},
      {{"-pa"}, "zmld: error parsing command line option -pa 1\n"},
      {{"-hb", "9216OO"}, "zmld: error parsing command line option -hb 1\n",
       "zmld: -hb takes a baud rate from 0 (no change) to 4000000, not \"9216OO\""},
      {{"-hp", "/dev/ttyS1", "-lpm", "300"}, "zmld: error parsing command line option -lpm 3\n",
       "zmld: -lpm takes a number from 0 to 255, not \"300\""},
      {{"-hclk", "x"}, "zmld: error parsing command line option -hclk 1\n",
       "zmld: -hclk takes a clock rate in Hz from 1 to 4294967295, not \"x\""},
      // The message is cut to 63 characters.
      {{std::string("-") + std::string(80, 'q')},
       std::string("zmld: error parsing command line option -") + std::string(22, 'q') + "\n"},
  };
  const std::string usage = "usage: zmld [-hp DEVICE] [-hb BAUD] [-hclk HZ] [-pf PATCHFILE]";
  for (const auto& c : cases) {
    const Run r = Start(c.args);
    EXPECT_EQ(Wait(r), std::optional<int>(2)) << c.message;
    EXPECT_EQ(ReadFile(r.out), "") << c.message;
    const std::string err = ReadFile(r.err);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find(usage), std::string::npos) << err;
    if (c.reason.empty()) {
      EXPECT_EQ(err.find(" takes "), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    }
    const std::string text = c.message.substr(0, c.message.size() - 1);
    bool logged = false, usage_logged = false, reason_logged = c.reason.empty();
    for (const auto& t : TaggedTexts(Log(), "ZML-SERVER", r.pid)) {
      logged |= t == text;
      usage_logged |= t.rfind(usage, 0) == 0;
      if (!c.reason.empty()) reason_logged |= t.rfind(c.reason, 0) == 0;
    }
    EXPECT_TRUE(logged) << c.message << Log();
    EXPECT_TRUE(reason_logged) << c.reason << Log();
    EXPECT_TRUE(usage_logged) << Log();
    EXPECT_EQ(Prop("service.tzel.bt.zmld_pid"), "0") << c.message;
    // The running marker is cleared too, so the next start is not refused.
    EXPECT_EQ(Prop("service.tzel.bt.zmld"), "0") << c.message;
  }
  EXPECT_EQ(Log().find("GKI_run"), std::string::npos) << "no task was started";

  const Run r = Start({"onrestart"});
  ASSERT_TRUE(WaitRunning(r)) << Log();
  kill(r.pid, SIGTERM);
  EXPECT_EQ(Wait(r), std::optional<int>(0));
}

// Set-ups that cannot work are named at start, one clear line each, and the
// daemon still starts; a sound set-up gets none of them.
TEST_F(ZmldRunTest, WrongSetUpsAreEachNamedByOneLineAtStart) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void()> prepare;
    std::string line;  // start of the line; empty: none of them
  };
  const std::vector<std::string> all = {"property store ", "service.tzel.bt.hci_capture is ", "patch file "};
  const std::vector<Case> cases = {
      {"sound", {}, [] {}, ""},
      {"unwritable store", {}, [this] { chmod(props_.c_str(), 0555); }, "property store " + props_ + " is not writable"},
      {"capture switch yes", {}, [this] { SetProp("service.tzel.bt.hci_capture", "yes"); },
       "service.tzel.bt.hci_capture is \"yes\": only 0 (off) or 1 (capture)"},
      {"missing patch file", {"-pf", "/system/bin/none-such.hcd"}, [] {}, "patch file /system/bin/none-such.hcd cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    chmod(props_.c_str(), 0777);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(props_, ec)) std::filesystem::remove(e.path(), ec);
    c.prepare();
    const Run r = Start(c.args);
    ASSERT_TRUE(WaitRunning(r)) << Log();
    int named = 0;
    for (const auto& t : TaggedTexts(Log(), "ZML-SERVER", r.pid)) {
      for (const auto& start : all) {
        if (t.rfind(start, 0) != 0) continue;
        EXPECT_FALSE(c.line.empty()) << t;
        if (!c.line.empty()) {
          EXPECT_EQ(t.rfind(c.line, 0), 0u) << t;
        }
        ++named;
      }
    }
    EXPECT_EQ(named, c.line.empty() ? 0 : 1) << Log();
    kill(r.pid, SIGTERM);
    EXPECT_TRUE(Wait(r).has_value());
  }
  chmod(props_.c_str(), 0777);
}

// The stack driver starts as the daemon does: a bad command line fails it
// the same way.
TEST_F(ZmldRunTest, StackDriverCommandLineErrorFailsWithUsage) {
  binary_ = ZMLD_STACKDRV_BINARY;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-bogus"}, {"-hp"}}) {
    const Run r = Start(args, -1, {"ZML_STACKDRV_SOCKET=" + dir_ + "/sd.sock"});
    EXPECT_EQ(Wait(r), std::optional<int>(2)) << args[0];
    const std::string err = ReadFile(r.err);
    EXPECT_NE(err.find("zmld: error parsing command line option " + args[0] + " 1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("usage: zmld "), std::string::npos) << err;
  }
  EXPECT_EQ(Log().find("GKI_run"), std::string::npos) << "no task was started";
}

// With -hwtun and -hwtport the transport is the TCP tunnel to that peer: the
// daemon connects, sends the rate first, and closes the tunnel on SIGTERM.
TEST_F(ZmldRunTest, TunnelOptionsReachThePeerAndThePortIsLogged) {
  const int srv = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(srv, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;  // any free port
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(srv, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string port = std::to_string(ntohs(sa.sin_port));

  tunnel_peer_in_test_ = true;
  const Run r = Start({"-hwtun", "127.0.0.1", "-hwtport", port});
  const int conn = accept(srv, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  uint8_t rate[4] = {};
  ASSERT_EQ(recv(conn, rate, sizeof rate, MSG_WAITALL), 4);
  // u32 little-endian: 115200, the rate the transport opens with.
  EXPECT_EQ(rate[0] | rate[1] << 8 | rate[2] << 16 | rate[3] << 24, 115200);
  ASSERT_TRUE(WaitRunning(r)) << Log();

  kill(r.pid, SIGTERM);
  EXPECT_EQ(Wait(r), std::optional<int>(0)) << Log();
  uint8_t rest[64];
  ssize_t n;
  while ((n = recv(conn, rest, sizeof rest, 0)) > 0) {
  }
  EXPECT_EQ(n, 0) << "the daemon closed the tunnel";
  close(conn);
  close(srv);
  bool port_logged = false;
  for (const auto& t : TaggedTexts(Log(), "ZML-SERVER", r.pid)) port_logged |= t == "bthwtun_port : " + port;
  EXPECT_TRUE(port_logged) << Log();
  EXPECT_EQ(ReadFile(r.out), "") << "every line goes through the log";
}

// A tunnel peer that never appears must not hold up the stop: the transport
// gives up its connect retries (or its wait for a peer) once the HCI task is
// asked to stop.
TEST_F(ZmldRunTest, SigtermStopsTheDaemonWhileTheTunnelPeerIsAbsent) {
  for (const char* peer : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(peer);
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const std::string port = std::to_string(ntohs(sa.sin_port));
    close(probe);  // nobody listens on this port now

    const Run r = Start({"-hwtun", peer, "-hwtport", port});
    ASSERT_TRUE(WaitRunning(r)) << Log();
    kill(r.pid, SIGTERM);
    EXPECT_EQ(Wait(r), std::optional<int>(0)) << Log();
    EXPECT_EQ(Prop("service.tzel.bt.zmld"), "0");
  }
}

TEST_F(ZmldRunTest, SoftOffWithActivationZeroKeepsTheProcess) {
  SetProp("service.tzel.bt.activation", "0");
  const Run r = Start({});
  ASSERT_TRUE(WaitRunning(r)) << Log();
  ASSERT_EQ(kill(r.pid, SIGUSR2), 0);
  ASSERT_TRUE(WaitForLog("ZML-SERVER", "Automatically shall enter low power mode")) << Log();
  const auto server = TaggedTexts(Log(), "ZML-SERVER");
  std::vector<std::string> soft;
  for (const auto& t : server) {
    if (t.rfind("zml_cfg_get_android_bt_status:", 0) == 0 || t.rfind("ksv_main_soft_onoff_handler:", 0) == 0 ||
        t == "Automatically shall enter low power mode")
      soft.push_back(t);
  }
  EXPECT_EQ(soft, (std::vector<std::string>{
                      "zml_cfg_get_android_bt_status:0",
                      "zml_cfg_get_android_bt_status:0",
                      "ksv_main_soft_onoff_handler:Sending the bt_disable signal...",
                      "ksv_main_soft_onoff_handler:BTA Disabled now",
                      "Automatically shall enter low power mode",
                  }));
  EXPECT_EQ(kill(r.pid, 0), 0) << "soft off does not end the process";
  EXPECT_EQ(Prop("service.tzel.bt.zmld"), "1");

  // Soft on with the activation property 1.
  SetProp("service.tzel.bt.activation", "1");
  ASSERT_EQ(kill(r.pid, SIGUSR2), 0);
  EXPECT_TRUE(WaitForLog("ZML-SERVER", "ksv_main_soft_onoff_handler:Sending the bt_enable signal..."));

  kill(r.pid, SIGTERM);
  const auto status = Wait(r);
  EXPECT_EQ(status, std::optional<int>(0)) << Log() << (status ? "" : Stacks(r.pid));
  EXPECT_EQ(Prop("service.tzel.bt.zmld"), "0");
}

TEST_F(ZmldRunTest, SigsegvFromOutsideIsHandledAsSigterm) {
  const Run r = Start({});
  ASSERT_TRUE(WaitRunning(r)) << Log();
  ASSERT_EQ(kill(r.pid, SIGSEGV), 0);
  EXPECT_EQ(Wait(r), std::optional<int>(0)) << Log();
  const auto server = TaggedTexts(Log(), "ZML-SERVER");
  const std::vector<std::string> want = {"@@ Got signal 11 @@", "Fake SIGTERM", "## Got signal 15 ##",
                                         "### shutdown done ###"};
  size_t at = 0;
  for (const auto& w : want) {
    while (at < server.size() && server[at] != w) ++at;
    EXPECT_LT(at, server.size()) << w;
  }
  EXPECT_EQ(Prop("service.tzel.bt.zmld_pid"), "0");
  EXPECT_EQ(Prop("service.tzel.bt.srv_active"), "0");
}

TEST_F(ZmldRunTest, GeneratedDeviceAddressStaysTheSameAcrossStarts) {
  std::vector<std::string> seen;
  for (int start = 0; start < 2; ++start) {
    const Run r = Start({});
    ASSERT_TRUE(WaitRunning(r)) << Log();
    seen.push_back(Prop("persist.service.tzel.bt.mac"));
    kill(r.pid, SIGTERM);
    ASSERT_EQ(Wait(r), std::optional<int>(0));
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(std::regex_match(seen[0], std::regex("^4325[0-9A-F]{8}$"))) << seen[0];
  EXPECT_EQ(seen[1], seen[0]);
  // Only the first start generated one.
  int generated = 0;
  for (const auto& t : TaggedTexts(Log(), "ZML_CFG")) generated += t.find("Generating BDA") != std::string::npos;
  EXPECT_EQ(generated, 1);
}

}  // namespace
