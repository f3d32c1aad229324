// The device-manager command subsystem behind the real server, with the
// stack's side replaced: the vendor command and the security mode are
// recorded, and the stack task's timer entry runs at once.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adaptation/btapp/btapp_dm_cmd.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "platform/properties.h"
#include "stack/btm/btm_dev.h"
#include "stack/btu/btu.h"
#include "tools/zmlctl/zmlctl_proto.h"

namespace {

using zmlctl::Bytes;

struct Sent {
  uint16_t opcode;
  Bytes params;
};

std::mutex mu;
std::condition_variable cv;
std::vector<Sent> vendor_commands;
std::vector<uint8_t> modes;
tBTM_VSC_CMPL_CB last_cb = nullptr;
bool no_buffer = false;  // the stack has no command buffer

template <typename Pred>
bool WaitFor(Pred pred) {
  std::unique_lock<std::mutex> l(mu);
  return cv.wait_for(l, std::chrono::seconds(5), pred);
}

}  // namespace

uint8_t BTM_VendorSpecificCommand(uint16_t opcode, uint8_t param_len, const uint8_t* p, tBTM_VSC_CMPL_CB cb) {
  std::lock_guard<std::mutex> l(mu);
  if (no_buffer) return BTM_NO_RESOURCES;
  vendor_commands.push_back({opcode, Bytes(p, p + param_len)});
  last_cb = cb;
  cv.notify_all();
  return cb ? BTM_CMD_STARTED : BTM_SUCCESS;
}

void BTM_SetSecurityMode(uint8_t mode) {
  std::lock_guard<std::mutex> l(mu);
  modes.push_back(mode);
  cv.notify_all();
}

void btu_start_timer(timer_list_ent* p_tle, uint16_t, uint32_t) {
  reinterpret_cast<timer_cback>(p_tle->param)(p_tle);
}
void GKI_disable() {}
void GKI_enable() {}

namespace {

class DmCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a network namespace";
    // Maintenance allowed: these cases check the commands themselves.
    ASSERT_EQ(property_set(BTAPP_DM_PROP_MAINTENANCE, "1"), 0);
    ASSERT_EQ(property_set(BTAPP_DM_PROP_SEC_MODE_MIN, "2"), 0);
    ASSERT_EQ(ZML_IF_ServerInit(), 0);
    btapp_dm_cmd_init();
    std::string error;
    client_ = zmlctl::Client::connect(ZMLIF_CTRL_PORT, 5000, &error);
    ASSERT_TRUE(client_) << error;
    ASSERT_TRUE(client_->send(ZMLIF_REGISTER_SUBSYS_REQ, ZMLIF_SUB_DM, {}));
    zmlctl::Msg m;
    ASSERT_TRUE(client_->recv(&m, 5000));
    ASSERT_EQ(m.params, (Bytes{0, 0}));
    std::lock_guard<std::mutex> l(mu);
    vendor_commands.clear();
    modes.clear();
    no_buffer = false;
  }
  void TearDown() override {
    if (client_) {
      client_.reset();
      EXPECT_EQ(ZML_IF_ServerShutdown(), 0);
    }
  }
  void Cmd(const Bytes& params) { ASSERT_TRUE(client_->send(ZMLIF_DM_CMD, ZMLIF_SUB_DM, params)); }

  std::unique_ptr<zmlctl::Client> client_;
};

TEST_F(DmCmdTest, MemoryCommandSendsItsBytesAndTheCompletionComesBackWhole) {
  // length 13: command, sub-command, access type, address, 4 data bytes.
  Cmd(zmlctl::dm_mem_cmd(0x05, 0x00200010, {0x44, 0x33, 0x22, 0x11}));
  ASSERT_TRUE(WaitFor([] { return !vendor_commands.empty(); }));
  tBTM_VSC_CMPL_CB cb;
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(vendor_commands.size(), 1u);
    EXPECT_EQ(vendor_commands[0].opcode, 0xFC0A);
    EXPECT_EQ(vendor_commands[0].params, (Bytes{0x05, 0x10, 0x00, 0x20, 0x00, 0x44, 0x33, 0x22, 0x11}));
    cb = last_cb;
  }
  ASSERT_NE(cb, nullptr);
  // A completion with 3 return bytes, status first.
  const uint8_t ret[] = {0x00, 0x05, 0x77};
  tBTM_VSC_CMPL cmpl{0xFC0A, sizeof(ret), ret};
  cb(&cmpl);
  zmlctl::Msg m;
  ASSERT_TRUE(client_->recv(&m, 5000));
  EXPECT_EQ(m.raw, (Bytes{0x22, 0x12, 15, 0x00, 0x13, 0x00,  // ZMLIF_DM_EVT, len, DM
                          0x09, 0x00, 0x00, 0x00,              // length: data + 6
                          0x3F, 0x00, 0x0A, 0x00,              // command, sub-command
                          0x03, 0x00, 0x00, 0x05, 0x77}));     // data length, data
}

// A client cannot fill the stack with memory commands: past its bound, and
// when the stack has no buffer, a command is answered at once with a
// refusal it can see, and nothing is sent.
TEST_F(DmCmdTest, MemoryCommandsPastTheBoundOrWithoutABufferAreRefusedWithAnEvent) {
  const Bytes peek = zmlctl::dm_mem_cmd(0x04, 0x00200000, {});
  auto refusal = [](uint8_t status) {
    return Bytes{0x22, 0x12, 13, 0x00, 0x13, 0x00,  // ZMLIF_DM_EVT, len, DM
                 0x07, 0x00, 0x00, 0x00,            // length: data + 6
                 0x3F, 0x00, 0x0A, 0x00,            // command, sub-command
                 0x01, 0x00, status};               // data length, the status alone
  };
  for (int i = 0; i < BTAPP_DM_MEM_MAX_OUTSTANDING; ++i) Cmd(peek);
  ASSERT_TRUE(WaitFor([] { return vendor_commands.size() == size_t(BTAPP_DM_MEM_MAX_OUTSTANDING); }));
  Cmd(peek);
  zmlctl::Msg m;
  ASSERT_TRUE(client_->recv(&m, 5000));
  EXPECT_EQ(m.raw, refusal(BTAPP_DM_MEM_REFUSED_BUSY));
  tBTM_VSC_CMPL_CB cb;
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(vendor_commands.size(), size_t(BTAPP_DM_MEM_MAX_OUTSTANDING));
    cb = last_cb;
  }
  ASSERT_NE(cb, nullptr);
  // One answer frees one place.
  const uint8_t ret[] = {0x00, 0x01, 0x02, 0x03, 0x04};
  tBTM_VSC_CMPL cmpl{0xFC0A, sizeof(ret), ret};
  cb(&cmpl);
  ASSERT_TRUE(client_->recv(&m, 5000));
  EXPECT_EQ(m.id, ZMLIF_DM_EVT);
  EXPECT_EQ(m.params.size(), 10u + sizeof(ret));
  Cmd(peek);
  ASSERT_TRUE(WaitFor([] { return vendor_commands.size() == size_t(BTAPP_DM_MEM_MAX_OUTSTANDING) + 1; }));
  // Without a command buffer: refused, and the place stays free.
  for (int i = 0; i < BTAPP_DM_MEM_MAX_OUTSTANDING; ++i) cb(&cmpl);
  for (int i = 0; i < BTAPP_DM_MEM_MAX_OUTSTANDING; ++i) ASSERT_TRUE(client_->recv(&m, 5000));
  {
    std::lock_guard<std::mutex> l(mu);
    no_buffer = true;
  }
  for (int i = 0; i < BTAPP_DM_MEM_MAX_OUTSTANDING + 1; ++i) {
    Cmd(peek);
    ASSERT_TRUE(client_->recv(&m, 5000));
    EXPECT_EQ(m.raw, refusal(BTAPP_DM_MEM_REFUSED_NO_BUFFER)) << i;
  }
  {
    std::lock_guard<std::mutex> l(mu);
    no_buffer = false;
  }
  for (int i = 0; i < BTAPP_DM_MEM_MAX_OUTSTANDING; ++i) Cmd(peek);
  ASSERT_TRUE(WaitFor([] { return vendor_commands.size() == 2 * size_t(BTAPP_DM_MEM_MAX_OUTSTANDING) + 1; }));
}

TEST_F(DmCmdTest, MalformedMemoryCommandsSendNothing) {
  const Bytes cases[] = {
      {0x05, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x0A, 0x00, 0x04},              // length below the fixed part
      {0x20, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x0A, 0x00, 0x04, 0, 0, 0, 0},  // length past the message
      {0x09, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x0B, 0x00, 0x04, 0, 0, 0, 0},  // unknown sub-command
      {0x09, 0x00, 0x00, 0x00, 0x3E, 0x00, 0x0A, 0x00, 0x04, 0, 0, 0, 0},  // unknown command
      {0x09, 0x00, 0x00},                                                  // too short for its head
  };
  for (const Bytes& c : cases) Cmd(c);
  // Only the valid one after them reaches the controller: the length's
  // low byte counts (0x109 is 9).
  Cmd({0x09, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x0A, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04});
  ASSERT_TRUE(WaitFor([] { return !vendor_commands.empty(); }));
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(vendor_commands.size(), 1u);
  EXPECT_EQ(vendor_commands[0].params, (Bytes{0x04, 0x01, 0x02, 0x03, 0x04}));
}

TEST_F(DmCmdTest, SecurityModeIsTheSubCommandsLowByteBelowSixElseZero) {
  const struct {
    uint16_t sub_cmd;
    uint8_t mode;
  } cases[] = {{0x0007, 0}, {0x0002, 2}, {0x0105, 5}, {0x0006, 0}, {0x0001, 1}};
  for (const auto& c : cases) Cmd(zmlctl::dm_sec_mode_cmd(c.sub_cmd));
  ASSERT_TRUE(WaitFor([&] { return modes.size() >= std::size(cases); }));
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(modes.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(modes[i], cases[i].mode) << cases[i].sub_cmd;
  EXPECT_TRUE(vendor_commands.empty());
}

// Without the maintenance setting: reads of controller memory still go out,
// writes are answered as disallowed without a command, and a security mode
// below the minimum is not set.
TEST_F(DmCmdTest, WithoutMaintenanceOnlyReadsAndModesFromTheMinimumPass) {
  ASSERT_EQ(property_set(BTAPP_DM_PROP_MAINTENANCE, "0"), 0);
  Cmd(zmlctl::dm_mem_cmd(0x04, 0x00200010, {}));  // memory peek
  ASSERT_TRUE(WaitFor([] { return vendor_commands.size() == 1; }));
  Cmd(zmlctl::dm_mem_cmd(0x05, 0x00200010, {0x44, 0x33, 0x22, 0x11}));  // memory poke
  Cmd(zmlctl::dm_mem_cmd(0x02, 0x00000010, {0x01}));                    // RF register poke
  for (int i = 0; i < 2; ++i) {
    zmlctl::Msg m;
    ASSERT_TRUE(client_->recv(&m, 5000));
    ASSERT_EQ(m.id, ZMLIF_DM_EVT);
    // length 7, command, sub-command, one status byte: Command Disallowed.
    EXPECT_EQ(m.params, (Bytes{7, 0, 0, 0, 0x3F, 0, 0x0A, 0, 1, 0, BTAPP_DM_MEM_REFUSED_BUSY}));
  }
  for (const uint16_t sub : {0x0001, 0x0000, 0x0002, 0x0004}) Cmd(zmlctl::dm_sec_mode_cmd(sub));
  ASSERT_TRUE(WaitFor([] { return modes.size() == 2; }));
  ASSERT_EQ(property_set(BTAPP_DM_PROP_SEC_MODE_MIN, "1"), 0);
  Cmd(zmlctl::dm_sec_mode_cmd(0x0001));
  ASSERT_TRUE(WaitFor([] { return modes.size() == 3; }));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(modes, (std::vector<uint8_t>{2, 4, 1}));
  ASSERT_EQ(vendor_commands.size(), 1u);
  EXPECT_EQ(vendor_commands[0].params, (Bytes{0x04, 0x10, 0x00, 0x20, 0x00}));
}

}  // namespace
