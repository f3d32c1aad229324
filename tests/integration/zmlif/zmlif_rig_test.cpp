// The daemon in a phone sandbox with the chip model and btvirt as the air,
// driven by zmlctl as the framework drives it: registration answers, one
// detach per peer close, the receive cap, the tunnel, the device-manager
// command subsystem down to the controller's memory commands, and who may
// connect at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/btapp/btapp_dm_cmd.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "tests/support/conn_flood.h"
#include "tools/chipmodel/h4_framer.h"
#include "tools/sandbox/rig.h"
#include "tools/zmlctl/zmlctl_proto.h"

namespace zml::rig {
namespace {

constexpr int kLimitS = 30;  // bound on waiting for a line (not a timing check)
constexpr const char* kLauncher = ZML_SANDBOX_DIR "/zml-phone";

class ZmlifRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    air_ = Air::start(&error);
    ASSERT_TRUE(air_) << error;
    phone_ = Phone::start(*air_, "zmlif", {}, &error);
    ASSERT_TRUE(phone_) << error;
    ASSERT_TRUE(phone_->write_file("/data/property/service.tzel.bt.TRC_BTAPP", "5"));
    ASSERT_TRUE(phone_->write_file("/data/property/service.tzel.bt.TRC_BTM", "5"));
    // The memory-write and security-mode tests do maintenance.
    ASSERT_TRUE(phone_->write_file("/data/property/service.tzel.bt.dm_maintenance", "1"));
    ASSERT_TRUE(phone_->run({ZMLD_BINARY, "-hb", "0"}, &error)) << error;
  }
  void TearDown() override {
    if (!phone_) return;
    EXPECT_EQ(phone_->stop_program(10), 0);
    const std::string log = phone_->program_log();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
  }

  // zmlctl in the phone's network namespace, as root or as the given user;
  // its exit status, with its output.
  int Zmlctl(const std::vector<std::string>& args, std::string* out, const std::string& uid = "") {
    std::vector<std::string> argv = {kLauncher, "exec", phone_->dir()};
    if (!uid.empty()) argv.insert(argv.end(), {"setpriv", "--reuid", uid, "--regid", uid, "--clear-groups"});
    argv.insert(argv.end(), {ZMLCTL_BINARY, "--wait", "10000", "--timeout", "10000"});
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, out);
  }

  bool WaitLog(const std::string& part, size_t count = 1) const {
    return rig::WaitLog(*phone_, part, std::chrono::seconds(kLimitS), count);
  }

  // A framework client of the zmlctl protocol layer, connected from inside
  // the phone's network namespace.
  std::unique_ptr<zmlctl::Client> ConnectInPhone(std::string* error) const {
    std::unique_ptr<zmlctl::Client> c;
    const std::string ns = "/proc/" + std::to_string(phone_->chip_pid()) + "/ns/net";
    std::thread t([&] {
      const int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        *error = "cannot enter the phone's network namespace";
        if (fd >= 0) close(fd);
        return;
      }
      close(fd);
      c = zmlctl::Client::connect(ZMLIF_CTRL_PORT, kLimitS * 1000, error);
    });
    t.join();
    return c;
  }

  void WaitDeviceUp() { ASSERT_TRUE(WaitLog("local bdaddr ")) << phone_->program_log(); }

  // Parameters of every memory vendor command the controller received.
  std::vector<std::vector<uint8_t>> MemoryCommands() const {
    std::vector<chipmodel::BtsnoopRecord> recs;
    std::string error;
    EXPECT_TRUE(phone_->read_capture(&recs, &error)) << error;
    std::vector<std::vector<uint8_t>> out;
    for (const auto& r : recs) {
      const auto& p = r.packet;
      if (r.dir != chipmodel::Direction::kToController || p.size() < 4 || p[0] != chipmodel::kH4Command) continue;
      if (p[1] != 0x0A || p[2] != 0xFC) continue;
      out.emplace_back(p.begin() + 4, p.end());
      EXPECT_EQ(p[3], p.size() - 4);
    }
    return out;
  }

  std::unique_ptr<Air> air_;
  std::unique_ptr<Phone> phone_;
};

TEST_F(ZmlifRigTest, RegistrationAnswersAndOneDetachPerPeerClose) {
  std::string out;
  // The first client of DM holds its connection while zmlctl reads verbs
  // from its standard input.
  const std::string holder_out = phone_->dir() + "/holder.out";
  const std::string cmd = std::string(kLauncher) + " exec " + phone_->dir() + " " + ZMLCTL_BINARY +
                          " --raw --wait 10000 >" + holder_out + " 2>&1";
  FILE* holder = popen(cmd.c_str(), "w");
  ASSERT_NE(holder, nullptr);
  std::fputs("register dm\n", holder);
  std::fflush(holder);
  bool registered = false;
  for (int i = 0; i < kLimitS * 20 && !registered; ++i) {
    std::ifstream in(holder_out);
    std::stringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    registered = out.find("status=0") != std::string::npos;
    if (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(registered) << out;
  // The 8-byte answer from CTRL.
  EXPECT_NE(out.find("raw: 02 10 04 00 01 00 00 00"), std::string::npos) << out;

  const struct {
    std::vector<std::string> verbs;
    const char* answer;
  } cases[] = {
      {{"register", "dm", ";", "expect-closed"}, "status=9 (busy)"},
      {{"register", "av", ";", "expect-closed"}, "status=7 (subsystem not registered in the daemon)"},
      {{"register", "23", ";", "expect-closed"}, "status=8 (invalid subsystem)"},
      {{"send", "ZMLIF_DM_CMD", "dm", ";", "recv", ";", "expect-closed"}, "status=10 (protocol error)"},
  };
  for (const auto& c : cases) {
    // register fails on a status other than 0 and skips the rest.
    EXPECT_EQ(Zmlctl(c.verbs, &out), c.verbs[0] == "register" ? 1 : 0) << out;
    EXPECT_NE(out.find("< ZMLIF_REGISTER_SUBSYS_RSP sub=CTRL len=4 " + std::string(c.answer)), std::string::npos)
        << out;
  }
  // The refused clients were never attached: no detach so far.
  EXPECT_EQ(Count(phone_->program_log(), "btapp_dm_on_rx_ctrl: fd = 19, id = 4113"), 0u);
  pclose(holder);  // zmlctl ends: a peer close
  ASSERT_TRUE(WaitLog("btapp_dm_on_rx_ctrl: fd = 19, id = 4113")) << phone_->program_log();
  // DM is free again, and a later client's unregistration detaches it once more.
  EXPECT_EQ(Zmlctl({"register", "dm", ";", "unregister", "dm"}, &out), 0) << out;
  EXPECT_NE(out.find("< ZMLIF_UNREGISTER_SUBSYS_RSP sub=CTRL len=4 status=0 (detached)"), std::string::npos) << out;
  ASSERT_TRUE(WaitLog("btapp_dm_on_rx_ctrl: fd = 19, id = 4113", 2));
  EXPECT_EQ(Count(phone_->program_log(), "btapp_dm_on_rx_ctrl: fd = 19, id = 4113"), 2u);
}

TEST_F(ZmlifRigTest, MemoryCommandsReachTheControllerAndTheAnswerCarriesTheCompletion) {
  WaitDeviceUp();
  std::string out;
  ASSERT_EQ(Zmlctl({"--raw", "register", "dm",
                    // Longer than the receive cap: delivered cut, the rest discarded.
                    ";", "send-fill", "ZMLIF_DM_CMD", "dm", "3000", "0x55",
                    ";", "dm-poke", "0x00200010", "0x11223344",
                    ";", "dm-peek", "0x00200010",
                    // A length byte below the fixed part: refused, nothing sent.
                    ";", "send", "ZMLIF_DM_CMD", "dm", "05000000", "3f00", "0a00", "04",
                    // A length past the message: refused too.
                    ";", "send", "ZMLIF_DM_CMD", "dm", "20000000", "3f00", "0a00", "04", "10002000",
                    ";", "dm-mem", "1", "0x00000007"},
                   &out),
            0)
      << out;
  EXPECT_NE(phone_->program_log().find("[ZML_IFS] ERROR rx pkt size too big, truncate data (2089 out of 3002)"),
            std::string::npos);
  EXPECT_NE(out.find("< ZMLIF_DM_EVT sub=DM len=14 length=8 cmd=0x003f sub_cmd=0x000a data_len=2 data=00 05"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("raw: 22 12 0e 00 13 00 08 00 00 00 3f 00 0a 00 02 00 00 05"), std::string::npos) << out;
  EXPECT_NE(out.find("< ZMLIF_DM_EVT sub=DM len=18 length=12 cmd=0x003f sub_cmd=0x000a data_len=6 "
                     "data=00 04 44 33 22 11"),
            std::string::npos)
      << out;
  // The controller saw exactly the commands' parameter bytes, in order.
  const std::vector<std::vector<uint8_t>> want = {
      {0x05, 0x10, 0x00, 0x20, 0x00, 0x44, 0x33, 0x22, 0x11},  // poke: access type, address, value
      {0x04, 0x10, 0x00, 0x20, 0x00},                          // peek: access type, address
      {0x01, 0x07, 0x00, 0x00, 0x00},                          // register peek (access type 1)
  };
  EXPECT_EQ(MemoryCommands(), want);
  const std::string log = phone_->program_log();
  EXPECT_NE(log.find("super_peek_poke: length 5 below 9, refused"), std::string::npos) << log;
  EXPECT_NE(log.find("super_peek_poke: length 32 runs past the message, refused"), std::string::npos) << log;
}

// A client that sends memory commands as fast as it can cannot fill the
// stack's pools: every command is answered, those past the bound at once
// with a refusal, and the controller goes on answering. The same when the
// client reads none of the answers until it has sent every command: the
// daemon takes them all and keeps the answers its socket cannot hold for
// it, in order, while a second client is served through the stack task.
class ZmlifFloodRigTest : public ZmlifRigTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ZmlifFloodRigTest, FloodOfMemoryCommandsIsAnsweredWholeAndLeavesTheStackWorking) {
  const bool reads_while_sending = GetParam();
  WaitDeviceUp();
  std::string error;
  auto c = ConnectInPhone(&error);
  ASSERT_TRUE(c) << error;
  ASSERT_TRUE(c->send(ZMLIF_REGISTER_SUBSYS_REQ, ZMLIF_SUB_DM, {}));
  zmlctl::Msg m;
  ASSERT_TRUE(c->recv(&m, kLimitS * 1000));
  ASSERT_EQ(m.params, (zmlctl::Bytes{0, 0}));
  constexpr int kCommands = 3000;
  const zmlctl::Bytes peek = zmlctl::build_msg(ZMLIF_DM_CMD, ZMLIF_SUB_DM, zmlctl::dm_mem_cmd(0x04, 0x00200000, {}));
  zmlctl::Bytes burst;
  for (int i = 0; i < kCommands; ++i) burst.insert(burst.end(), peek.begin(), peek.end());
  int answered = 0, refused = 0;
  std::thread sender([&] { EXPECT_TRUE(c->send_raw(burst)); });
  if (!reads_while_sending) {
    // Every command was taken while none of the answers was read.
    sender.join();
    std::string out;
    EXPECT_EQ(Zmlctl({"register", "dtun", ";", "method", "DTUN_METHOD_DM_GET_LOCAL_INFO", ";", "recv", "1"}, &out), 0)
        << out;
    EXPECT_NE(out.find("Controller "), std::string::npos) << out;  // the local information, through the stack task
  }
  while (answered + refused < kCommands && c->recv(&m, kLimitS * 1000)) {
    ASSERT_EQ(m.id, ZMLIF_DM_EVT);
    ASSERT_GE(m.params.size(), 11u);
    if (m.params.size() == 11u && m.params[10] == BTAPP_DM_MEM_REFUSED_BUSY)
      ++refused;
    else
      ++answered;
  }
  if (sender.joinable()) sender.join();
  EXPECT_EQ(answered + refused, kCommands);
  EXPECT_GT(refused, 0);
  EXPECT_LE(MemoryCommands().size(), size_t(answered));
  // The stack still sends and hears the controller.
  ASSERT_TRUE(c->send(ZMLIF_DM_CMD, ZMLIF_SUB_DM, zmlctl::dm_mem_cmd(0x05, 0x00200010, {1, 2, 3, 4})));
  ASSERT_TRUE(c->recv(&m, kLimitS * 1000));
  EXPECT_EQ(m.params, (zmlctl::Bytes{0x08, 0, 0, 0, 0x3F, 0, 0x0A, 0, 0x02, 0, 0x00, 0x05}));  // status 0
  const std::string log = phone_->program_log();
  EXPECT_EQ(log.find("command timeout"), std::string::npos) << log;
  EXPECT_EQ(log.find("BTM_VendorSpecificCommand[HCI_CMD_PEEK_MEM]-> error"), std::string::npos) << log;
  EXPECT_EQ(log.find("does not read what is sent to it"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Readers, ZmlifFloodRigTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "ReadsWhileSending" : "ReadsOnlyOnceAllIsSent");
});

TEST_F(ZmlifRigTest, SecurityModeSubCommandSetsTheMode) {
  WaitDeviceUp();
  std::string out;
  ASSERT_EQ(Zmlctl({"register", "dm", ";", "dm-secmode", "0x0002", ";", "dm-secmode", "0x0007"}, &out), 0) << out;
  ASSERT_TRUE(WaitLog("BTM_SetSecurityMode: unknown mode:0")) << phone_->program_log();
  const std::string log = phone_->program_log();
  EXPECT_NE(log.find("set_security_mode: sec_mode = 2"), std::string::npos);
  EXPECT_NE(log.find("BTM_SetSecurityMode: mode 2"), std::string::npos) << log;
  EXPECT_NE(log.find("set_security_mode: sec_mode = 0"), std::string::npos);
  // No answer comes for it.
  EXPECT_EQ(out.find("< ZMLIF_DM_EVT"), std::string::npos) << out;
}

TEST_F(ZmlifRigTest, TunnelMethodsOutsideTheTableCallNothing) {
  std::string out;
  ASSERT_EQ(Zmlctl({"register", "dtun", ";", "method", "37", "00", ";", "method", "80", ";", "method", "0", ";",
                    "method", "DTUN_METHOD_DM_GET_LOCAL_INFO", ";", "method", "1", "0a", "0b"},
                   &out),
            0)
      << out;
  ASSERT_TRUE(WaitLog("received DTUN_METHOD_DM_GET_LOCAL_INFO (id 1), len 2")) << phone_->program_log();
  const std::string log = phone_->program_log();
  EXPECT_EQ(Count(log, "WARNING : no index or interface found"), 3u) << log;
  // Method 1 has its handler: the call without parameters is served, the
  // one with two bytes more than its layout is refused.
  EXPECT_EQ(Count(log, "no dtun method handler defined"), 0u) << log;
  EXPECT_EQ(Count(log, "DTUN_METHOD_DM_GET_LOCAL_INFO: refused, 2 parameter bytes: too long"), 1u) << log;
}

TEST_F(ZmlifRigTest, OnlyAllowedUsersAreServed) {
  std::string out;
  EXPECT_EQ(Zmlctl({"register", "dm"}, &out, "2000"), 1) << out;
  EXPECT_NE(out.find("connection closed by the daemon"), std::string::npos) << out;
  EXPECT_EQ(out.find("< "), std::string::npos) << out;
  ASSERT_TRUE(WaitLog("refused peer uid 2000")) << phone_->program_log();
  EXPECT_EQ(Zmlctl({"register", "dm"}, &out, "1000"), 0) << out;
  EXPECT_NE(out.find("status=0 (accepted)"), std::string::npos) << out;
  // The setting names who else may connect.
  ASSERT_TRUE(phone_->write_file("/data/property/service.tzel.bt.zmlif_peers", "uid:2000"));
  EXPECT_EQ(Zmlctl({"register", "dm"}, &out, "2000"), 0) << out;
  EXPECT_EQ(Zmlctl({"register", "dm"}, &out, "1000"), 1) << out;
  ASSERT_TRUE(WaitLog("refused peer uid 1000")) << phone_->program_log();
}

// A local process of a user who may not connect loops connections to the
// daemon's control socket for 10 s: the daemon's log grows by a few lines
// for it, and 20 allowed framework clients register the device-manager
// subsystem one after the other meanwhile, each ending just before the
// next one registers.
TEST_F(ZmlifRigTest, RefusedUserFloodLeavesTheLogSmallAndAllowedClientsAreServed) {
  WaitDeviceUp();
  std::string out;
  ASSERT_EQ(Zmlctl({"register", "dm"}, &out), 0) << out;
  const std::string ns = "/proc/" + std::to_string(phone_->chip_pid()) + "/ns/net";
  const int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(nsfd, 0);
  const size_t log_before = phone_->program_log().size();
  zml::test::ConnFlood flood(ZMLIF_CTRL_PORT, 2000, 10000, nsfd);
  close(nsfd);
  ASSERT_TRUE(flood.started());
  ASSERT_TRUE(WaitLog("refused peer uid 2000")) << phone_->program_log();
  int registered = 0;
  for (int i = 0; i < 20; ++i) {
    if (Zmlctl({"register", "dm"}, &out) == 0 && out.find("status=0 (accepted)") != std::string::npos)
      ++registered;
    else
      ADD_FAILURE() << out;
  }
  EXPECT_TRUE(flood.running()) << "the clients registered while the flood went on";
  EXPECT_EQ(registered, 20);
  const int64_t made = flood.wait(10000 + kLimitS * 1000);
  EXPECT_GT(made, 20) << "a flood, not a few connections";
  EXPECT_LT(phone_->program_log().size() - log_before, 100u * 1024) << made << " connections refused";
  // The count of the interval comes when the interval is over.
  EXPECT_TRUE(WaitLog("more connections refused in the last"));
  const std::string log = phone_->program_log();
  EXPECT_LT(log.size() - log_before, 100u * 1024) << made << " connections refused";
  EXPECT_LE(Count(log, "refused peer uid 2000"), 2u);
}

}  // namespace
}  // namespace zml::rig
