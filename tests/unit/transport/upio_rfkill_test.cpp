// Power and wake lines against an rfkill tree. The paths are fixed
// ("/sys/class/rfkill/..."), so each case runs in a child process with a
// private mount namespace in which a temporary tree is mounted over
// /sys/class. The switch found and the wake mechanism are kept for a
// process's life, which a fresh child per case also gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "platform/properties.h"
#include "transport/upio.h"
#include "transport/userial.h"

namespace {

struct Switch {
  std::string type;   // content of the type file
  std::string state;  // initial content of the state file
};

std::string ReadFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return "<none>";
  char buf[64] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  return std::string(buf, n);
}

void WriteFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return;
  fputs(text.c_str(), f);
  fclose(f);
}

std::string State(int n) { return ReadFile("/sys/class/rfkill/rfkill" + std::to_string(n) + "/state"); }

// Runs fn in a child with the given rfkill switches and properties; returns
// what fn reported, or a text starting with "SKIP" when no namespace can be
// made.
std::string RunWithRfkill(const std::map<int, Switch>& switches, const std::map<std::string, std::string>& props,
                          const std::function<std::string()>& fn) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "SKIP pipe";
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    std::string out;
    if (unshare(CLONE_NEWNS) != 0) {
      out = "SKIP unshare";
    } else if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               mount("tmpfs", "/sys/class", "tmpfs", 0, "size=64k") != 0) {
      out = "SKIP mount";
    } else {
      mkdir("/sys/class/rfkill", 0755);
      for (const auto& [n, s] : switches) {
        std::string dir = "/sys/class/rfkill/rfkill" + std::to_string(n);
        mkdir(dir.c_str(), 0755);
        WriteFile(dir + "/type", s.type);
        WriteFile(dir + "/state", s.state);
      }
      // A store of the child's own, so one case's properties never reach the next.
      char store[] = "/tmp/zml-rfkill-props-XXXXXX";
      if (mkdtemp(store)) setenv("ZML_PROPERTY_DIR", store, 1);
      for (const auto& [k, v] : props) property_set(k.c_str(), v.c_str());
      out = fn();
      std::error_code ec;
      std::filesystem::remove_all(store, ec);
    }
    (void)!write(pipefd[1], out.data(), out.size());
    close(pipefd[1]);
    _exit(0);
  }
  close(pipefd[1]);
  std::string out;
  char buf[256];
  ssize_t r;
  while ((r = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child crashed";
  return out;
}

#define RUN_OR_SKIP(result)                                \
  do {                                                     \
    if ((result).rfind("SKIP", 0) == 0) GTEST_SKIP() << (result); \
  } while (0)

TEST(UpioRfkill, PowerGoesToTheFirstSwitchOfTypeBluetooth) {
  std::string r = RunWithRfkill({{0, {"wlan\n", "1"}}, {1, {"bluetooth\n", "0"}}}, {}, [] {
    std::string s;
    s += "on:" + std::to_string(set_bluetooth_power(1));
    s += " " + State(0) + State(1);
    s += " read:" + std::to_string(UPIO_Read(UPIO_HCILP_GROUP, HCILP_BT_POWER_GPIO));
    UPIO_Set(UPIO_HCILP_GROUP, HCILP_BT_POWER_GPIO, UPIO_OFF);
    s += " off:" + State(0) + State(1);
    s += " read:" + std::to_string(UPIO_Read(UPIO_HCILP_GROUP, HCILP_BT_POWER_GPIO));
    return s;
  });
  RUN_OR_SKIP(r);
  // rfkill0 (wlan) keeps its '1'; rfkill1 follows the power line.
  EXPECT_EQ(r, "on:0 11 read:1 off:10 read:0");
}

TEST(UpioRfkill, TypeTextMustHoldTheWholeWordBluetooth) {
  struct Case {
    const char* type;
    std::string want;
  } cases[] = {
      {"bluetoot", "power:-1 state:0 known:-1"},      // 8 bytes: no match
      {"bluetooth", "power:0 state:1 known:1"},       // exactly nine
      {"bluetoothX\n", "power:0 state:1 known:1"},    // the first nine decide
  };
  for (const auto& c : cases) {
    std::string r = RunWithRfkill({{0, {c.type, "0"}}}, {}, [] {
      std::string s = "power:" + std::to_string(set_bluetooth_power(1));
      s += " state:" + State(0);
      s += " known:" + std::to_string(check_bluetooth_power());
      return s;
    });
    RUN_OR_SKIP(r);
    EXPECT_EQ(r, c.want) << c.type;
  }
}

TEST(UpioRfkill, WakeLineThroughRfkill1WritesTheInvertedLevel) {
  // rfkill0 is the power switch; rfkill1 exists, so BT_WAKE goes through it.
  std::string r = RunWithRfkill({{0, {"bluetooth\n", "0"}}, {1, {"wlan\n", "x"}}}, {}, [] {
    UPIO_Init(nullptr);  // powers on and finds rfkill1
    std::string s = "power:" + State(0);
    UPIO_Set(UPIO_HCILP_GROUP, HCILP_BT_WAKE_GPIO, 0);
    s += " level0:" + State(1);
    s += " read:" + std::to_string(UPIO_Read(UPIO_HCILP_GROUP, HCILP_BT_WAKE_GPIO));
    UPIO_Set(UPIO_HCILP_GROUP, HCILP_BT_WAKE_GPIO, 1);
    s += " level1:" + State(1);
    s += " read:" + std::to_string(UPIO_Read(UPIO_HCILP_GROUP, HCILP_BT_WAKE_GPIO));
    return s;
  });
  RUN_OR_SKIP(r);
  EXPECT_EQ(r, "power:1 level0:1 read:0 level1:0 read:1");
}

TEST(UpioRfkill, WithoutRfkill1TheWakeLineUsesTheSerialDriver) {
  std::string r = RunWithRfkill({{0, {"bluetooth\n", "0"}}}, {}, [] {
    UPIO_Init(nullptr);
    std::string s;
    UPIO_Set(UPIO_HCILP_GROUP, HCILP_BT_WAKE_GPIO, 0);  // asserts BT_WAKE
    s += "level0 read:" + std::to_string(UPIO_Read(UPIO_HCILP_GROUP, HCILP_BT_WAKE_GPIO));
    UPIO_Set(UPIO_HCILP_GROUP, HCILP_BT_WAKE_GPIO, 1);  // deasserts
    s += " level1 read:" + std::to_string(UPIO_Read(UPIO_HCILP_GROUP, HCILP_BT_WAKE_GPIO));
    s += " rfkill1:" + State(1);
    return s;
  });
  RUN_OR_SKIP(r);
  EXPECT_EQ(r, "level0 read:0 level1 read:1 rfkill1:<none>");
}

TEST(UpioRfkill, EmulatorSimulatesPowerAndTouchesNoSwitch) {
  std::string r = RunWithRfkill({{0, {"bluetooth\n", "0"}}}, {{"ro.kernel.qemu", "1"}}, [] {
    std::string s = "first:" + std::to_string(set_bluetooth_power(1));
    s += " second:" + std::to_string(set_bluetooth_power(1));
    s += " enabled:" + std::to_string(bt_is_enabled());
    s += " state:" + State(0);
    return s;
  });
  RUN_OR_SKIP(r);
  EXPECT_EQ(r, "first:0 second:-1 enabled:1 state:0");
}

TEST(UpioRfkill, PlatformWithoutRfkillReportsPowerOnAndIgnoresRequests) {
  std::string r = RunWithRfkill({{0, {"bluetooth\n", "0"}}}, {{"ro.rfkilldisabled", "1"}}, [] {
    std::string s = "set:" + std::to_string(set_bluetooth_power(0));
    s += " check:" + std::to_string(check_bluetooth_power());
    s += " read:" + std::to_string(UPIO_Read(UPIO_HCILP_GROUP, HCILP_BT_POWER_GPIO));
    s += " state:" + State(0);
    return s;
  });
  RUN_OR_SKIP(r);
  EXPECT_EQ(r, "set:0 check:1 read:1 state:0");
}

TEST(UpioRfkill, OtherLineGroupsDoNothing) {
  std::string r = RunWithRfkill({{0, {"bluetooth\n", "0"}}, {1, {"wlan\n", "0"}}}, {}, [] {
    UPIO_Set(3, HCILP_BT_POWER_GPIO, UPIO_ON);
    UPIO_Set(3, HCILP_BT_WAKE_GPIO, 0);
    std::string s = "states:" + State(0) + State(1);
    s += " read:" + std::to_string(UPIO_Read(3, HCILP_BT_POWER_GPIO));
    s += " host_wake:" + std::to_string(UPIO_Read(UPIO_HCILP_GROUP, HCILP_HOST_WAKE_GPIO));
    return s;
  });
  RUN_OR_SKIP(r);
  EXPECT_EQ(r, "states:00 read:0 host_wake:0");
}

TEST(UpioRfkill, NoSwitchAtAllFailsThePowerRequest) {
  std::string r = RunWithRfkill({}, {}, [] {
    std::string s = "set:" + std::to_string(set_bluetooth_power(1));
    s += " check:" + std::to_string(check_bluetooth_power());
    s += " enabled:" + std::to_string(bt_is_enabled());
    return s;
  });
  RUN_OR_SKIP(r);
  EXPECT_EQ(r, "set:-1 check:-1 enabled:0");
}

}  // namespace
