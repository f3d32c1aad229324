// The device manager's reset and bring-up sequence against a scripted
// controller, with the real command flow between them; the sleep-mode and
// baud-change commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_dev.h"
#include "stack/btm/btm_int.h"
#include "stack/btu/hcimsgs.h"
#include "stack/btu/btu.h"
#include "tests/unit/bringup/bringup_fixture.h"
#include "transport/hcilp.h"

namespace bringup_test {
namespace {

std::vector<std::string> g_events;
void ResetCb(void* p) { g_events.push_back(p ? "reset status " + std::to_string(*static_cast<uint8_t*>(p)) : "reset done"); }
void OtherResetCb(void* p) { g_events.push_back(p ? "other status " + std::to_string(*static_cast<uint8_t*>(p)) : "other done"); }
void DevStatus(uint8_t s) { g_events.push_back("device status " + std::to_string(s)); }
void LpCb(int s) { g_events.push_back("lp " + std::to_string(s)); }

// Answers of a controller that works: return parameters, status first.
const std::map<uint16_t, Bytes> kAnswers = {
    {0x0C03, {0x00}},                                                  // Reset
    {0x1005, {0x00, 0xC0, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}},        // Read Buffer Size: ACL 192 x 8
    {0x0C33, {0x00}},                                                  // Host Buffer Size
    {0x1001, {0x00, 0x04, 0x34, 0x12, 0x04, 0xFF, 0xFF, 0x78, 0x56}},  // version 2.1, maker 0xFFFF
    {0x1009, {0x00, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},              // BD_ADDR 11:22:33:44:55:66
    {0xFC6E, {0x00, 1, 2, 3, 4, 5, 6, 7, 8}},                          // maker features
    {0x1003, {0x00, 0xFF, 0xFF, 0x8F, 0xFE, 0x9B, 0xFF, 0x79, 0x83}},  // local features
    {0xFC1D, {0x00, 0x09, 0x0A, 0x0B, 0x0C, 0x0D}},                    // SCO PCM parameters
    {0xFC79, {0x00, '-', 'x'}},                                        // configuration version
    {0x0C3F, {0x00}},                                                  // AFH host channel classification
    {0x0C45, {0x00}},                                                  // Write Inquiry Mode
    {0x0C47, {0x00}},                                                  // Write Page Scan Type
    {0x0C43, {0x00}},                                                  // Write Inquiry Scan Type
    {0x0C56, {0x00}},                                                  // Write Simple Pairing Mode
    {0x0C01, {0x00}},                                                  // Set Event Mask
};

class ResetTest : public BringupTest {
 protected:
  void SetUp() override {
    BringupTest::SetUp();
    g_events.clear();
    SetContinueAfterReset(true);
    Btu([] { BTM_RegisterForDeviceStatusNotif(DevStatus); });
  }
  // Answers every command as it comes, except those in fail (answered with
  // that status), until the controller has nothing more to answer; the
  // opcodes in the order they were sent.
  std::vector<uint16_t> Run(const std::map<uint16_t, uint8_t>& fail = {}, size_t limit = 60) {
    std::vector<uint16_t> order;
    while (order.size() < limit) {
      const std::vector<Cmd> sent = TakeCommands();
      if (sent.empty()) break;
      EXPECT_EQ(sent.size(), 1u) << "the command window is 1";
      for (const Cmd& c : sent) {
        order.push_back(c.opcode);
        auto f = fail.find(c.opcode);
        if (f != fail.end()) Complete(c.opcode, {f->second});
        else Complete(c.opcode, kAnswers.at(c.opcode));
      }
    }
    return order;
  }
};

TEST_F(ResetTest, BringUpReadsTheControllerAndReportsTheDeviceUp) {
  Btu([] { EXPECT_EQ(BTM_DeviceReset(ResetCb), BTM_CMD_STARTED); });
  EXPECT_EQ(Run(), (std::vector<uint16_t>{0x0C03, 0x1005, 0x0C33, 0x1001, 0x1009, 0xFC6E, 0x1003, 0xFC1D, 0x0C56, 0x0C01, 0x0C45, 0x0C47, 0x0C43, 0xFC79}));
  EXPECT_EQ(g_events, (std::vector<std::string>{"device status 0", "reset done"}));
  Btu([] {
    EXPECT_TRUE(BTM_IsDeviceUp());
    BD_ADDR a;
    BTM_GetLocalDeviceAddr(a);
    EXPECT_EQ(Bytes(a, a + 6), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    tBTM_VERSION_INFO v{};
    EXPECT_EQ(BTM_ReadLocalVersion(&v), BTM_SUCCESS);
    EXPECT_EQ(v.hci_version, 4);
    EXPECT_EQ(v.hci_revision, 0x1234);
    EXPECT_EQ(v.manufacturer, 0xFFFF);
    EXPECT_EQ(v.lmp_subversion, 0x5678);
    EXPECT_EQ(Bytes(BTM_ReadTzelFeatures(), BTM_ReadTzelFeatures() + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(btu_cb.hcit_acl_data_size, 192);
    EXPECT_EQ(BTU_AclPktSize(), 196);
    // Bytes 2 to 5 of the answer after the status.
    EXPECT_EQ(Bytes(btm_cb.sco_cb.sco_pcm_param, btm_cb.sco_cb.sco_pcm_param + 4), (Bytes{0x0A, 0x0B, 0x0C, 0x0D}));
    EXPECT_TRUE(btm_cb.btm_inq_vars.no_inc_ssp) << "configuration version starting with '-'";
    EXPECT_EQ(btm_cb.devcb.btm_acl_pkt_types_supported, 0xCC18);  // every EDR packet allowed
  });
  const auto calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "post_reset_init"), 1);
}

// The same bring-up against the scripted controller, command bytes exact,
// nothing else sent.
TEST_F(ResetTest, BringUpSendsExactlyTheseCommands) {
  using zml::test::Cmd;
  using zml::test::Evt;
  controller_->SetStrict(true);
  const auto reset = Cmd("030c 00 (HCI_Reset)");
  const auto reset_done = Evt("0e 04 (Command Complete) 01 (credits) 030c 00 (success)");
  const auto buf_size = Cmd("0510 00 (Read Buffer Size)");
  const auto buf_size_done = Evt("0e 0b 01 0510 00 c000 (ACL 192) 00 (SCO 0) 0800 (8 ACL buffers) 0000");
  const auto host_buf = Cmd(
      "330c 07 (Host Buffer Size)"
      "9b06 (host ACL length 1691) ff (host SCO length 255) 1400 (20 ACL packets) 0a00 (10 SCO packets)");
  const auto host_buf_done = Evt("0e 04 01 330c 00");
  const auto version = Cmd("0110 00 (Read Local Version Information)");
  const auto version_done = Evt("0e 0c 01 0110 00 04 (HCI 2.1) 3412 04 ffff (maker) 7856");
  const auto bd_addr = Cmd("0910 00 (Read BD_ADDR)");
  const auto bd_addr_done = Evt("0e 0a 01 0910 00 665544332211");
  const auto maker_features = Cmd("6efc 00 (vendor: the maker's feature bytes)");
  const auto maker_features_done = Evt("0e 0c 01 6efc 00 0102030405060708");
  const auto features = Cmd("0310 00 (Read Local Supported Features)");
  const auto features_done = Evt("0e 0c 01 0310 00 ffff8ffe9bff7983");
  const auto pcm = Cmd("1dfc 00 (vendor: SCO PCM parameters)");
  const auto pcm_done = Evt("0e 09 01 1dfc 00 090a0b0c0d");
  // Security settings of a controller with simple pairing.
  const auto ssp_mode = Cmd("560c 01 01 (Write Simple Pairing Mode: enabled)");
  const auto ssp_mode_done = Evt("0e 04 01 560c 00");
  const auto event_mask = Cmd("010c 08 ffffffffffffbf1d (Set Event Mask)");
  const auto event_mask_done = Evt("0e 04 01 010c 00");
  // Device up writes the inquiry mode and interlaced scans the features allow.
  const auto inq_mode = Cmd("450c 01 02 (Write Inquiry Mode: with RSSI or extended)");
  const auto inq_mode_done = Evt("0e 04 01 450c 00");
  const auto page_scan_type = Cmd("470c 01 01 (Write Page Scan Type: interlaced)");
  const auto page_scan_type_done = Evt("0e 04 01 470c 00");
  const auto inq_scan_type = Cmd("430c 01 01 (Write Inquiry Scan Type: interlaced)");
  const auto inq_scan_type_done = Evt("0e 04 01 430c 00");
  const auto cfg = Cmd("79fc 00 (vendor: configuration version)");
  const auto cfg_done = Evt("0e 06 01 79fc 00 2d78");
  EXPECT_CMD_PACKET_OUT(*controller_, reset, &reset_done);
  EXPECT_CMD_PACKET_OUT(*controller_, buf_size, &buf_size_done);
  EXPECT_CMD_PACKET_OUT(*controller_, host_buf, &host_buf_done);
  EXPECT_CMD_PACKET_OUT(*controller_, version, &version_done);
  EXPECT_CMD_PACKET_OUT(*controller_, bd_addr, &bd_addr_done);
  EXPECT_CMD_PACKET_OUT(*controller_, maker_features, &maker_features_done);
  EXPECT_CMD_PACKET_OUT(*controller_, features, &features_done);
  EXPECT_CMD_PACKET_OUT(*controller_, pcm, &pcm_done);
  EXPECT_CMD_PACKET_OUT(*controller_, ssp_mode, &ssp_mode_done);
  EXPECT_CMD_PACKET_OUT(*controller_, event_mask, &event_mask_done);
  EXPECT_CMD_PACKET_OUT(*controller_, inq_mode, &inq_mode_done);
  EXPECT_CMD_PACKET_OUT(*controller_, page_scan_type, &page_scan_type_done);
  EXPECT_CMD_PACKET_OUT(*controller_, inq_scan_type, &inq_scan_type_done);
  EXPECT_CMD_PACKET_OUT(*controller_, cfg, &cfg_done);
  Stack([] { BTM_DeviceReset(ResetCb); });
  EXPECT_EQ(controller_->Unmet(), 0u);
  EXPECT_EQ(g_events, (std::vector<std::string>{"device status 0", "reset done"}));
  Btu([] { EXPECT_TRUE(BTM_IsDeviceUp()); });
}

// The packet size is the controller's ACL data length plus the 4-byte ACL
// header, also for lengths near the 16-bit limit (Core v2.1, Vol 2, Part E,
// 7.4.5: the length is any 16-bit value).
class AclPacketSizeTest : public ResetTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(AclPacketSizeTest, IsTheControllersDataLengthPlusTheHeader) {
  const uint16_t len = GetParam();
  Btu([] { BTM_DeviceReset(ResetCb); });
  EXPECT_EQ(TakeOpcodes(), std::vector<uint16_t>{0x0C03});
  Complete(0x0C03, {0x00});
  EXPECT_EQ(TakeOpcodes(), std::vector<uint16_t>{0x1005});
  Complete(0x1005, {0x00,                                                                  // status
                    static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),  // ACL data length
                    0x40,                                                                  // SCO data length
                    0x08, 0x00,                                                            // ACL packets
                    0x00, 0x00});                                                          // SCO packets
  Btu([len] {
    EXPECT_EQ(btu_cb.hcit_acl_data_size, len);
    EXPECT_EQ(BTU_AclPktSize(), uint32_t{len} + 4);
  });
}

INSTANTIATE_TEST_SUITE_P(ControllerLengths, AclPacketSizeTest, ::testing::Values(192, 0xFFFB, 0xFFFC, 0xFFFF));

TEST_F(ResetTest, HostBufferSizeAnnouncesTheHostsBuffers) {
  Btu([] { BTM_DeviceReset(ResetCb); });
  EXPECT_EQ(TakeOpcodes(), std::vector<uint16_t>{0x0C03});
  Complete(0x0C03, {0x00});
  std::vector<Cmd> sent = TakeCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, 0x1005);
  Complete(0x1005, kAnswers.at(0x1005));
  sent = TakeCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, 0x0C33);
  // ACL length 1691, SCO length 255, 20 ACL and 10 SCO packets (Core v2.1, Vol 2, Part E, 7.3.39).
  EXPECT_EQ(sent[0].params, (Bytes{0x9B, 0x06, 0xFF, 0x14, 0x00, 0x0A, 0x00}));
}

TEST_F(ResetTest, FailedReadLocalFeaturesIsRetriedFourTimesThenTheControllerIsReset) {
  Btu([] { BTM_DeviceReset(ResetCb); });
  const std::vector<uint16_t> order = Run({{0x1003, 0x0C}}, 22);
  const std::vector<uint16_t> head(order.begin(), order.begin() + 5);
  EXPECT_EQ(head, (std::vector<uint16_t>{0x0C03, 0x1005, 0x0C33, 0x1001, 0x1009}));
  // Four sends of the features step, then the whole sequence starts over.
  const auto second_reset = std::find(order.begin() + 1, order.end(), 0x0C03);
  ASSERT_NE(second_reset, order.end()) << "no new HCI Reset";
  EXPECT_EQ(std::count(order.begin(), second_reset, 0x1003), 4);
  EXPECT_EQ(std::count(order.begin(), second_reset, 0xFC6E), 4);
  Btu([] { EXPECT_FALSE(BTM_IsDeviceUp()); });
  EXPECT_TRUE(std::find(g_events.begin(), g_events.end(), "reset done") == g_events.end());

  // A controller that answers after the new reset brings the device up, and
  // the first requester hears of it.
  TakeCommands();
  Btu([] { BTM_DeviceReset(ResetCb); });
  Run();
  EXPECT_EQ(g_events.back(), "reset done");
}

TEST_F(ResetTest, FailedBufferSizeAndVersionDoNotStopTheSequence) {
  Btu([] { BTM_DeviceReset(ResetCb); });
  EXPECT_EQ(Run({{0x1005, 0x01}, {0x1001, 0x01}}),
            (std::vector<uint16_t>{0x0C03, 0x1005, 0x1001, 0x1009, 0xFC6E, 0x1003, 0xFC1D, 0x0C56, 0x0C01, 0x0C45, 0x0C47, 0x0C43, 0xFC79}))
      << "no Host Buffer Size after a failed Read Buffer Size";
  EXPECT_EQ(g_events, (std::vector<std::string>{"device status 0", "reset done"}));
}

TEST_F(ResetTest, SecondResetRequesterIsToldAtOnceAndTheSameOneRestarts) {
  Btu([] { BTM_DeviceReset(ResetCb); });
  EXPECT_EQ(TakeOpcodes(), std::vector<uint16_t>{0x0C03});
  Btu([] { EXPECT_EQ(BTM_DeviceReset(OtherResetCb), BTM_BUSY); });
  EXPECT_EQ(g_events, std::vector<std::string>{"other status 5"});
  EXPECT_TRUE(TakeCommands().empty());
  Btu([] { BTM_DeviceReset(ResetCb); });
  EXPECT_EQ(TakeOpcodes(), std::vector<uint16_t>{0x0C03}) << "the same requester starts the reset over";
}

// Each completion handler of the bring-up acts only in the device state that
// sent its command; an answer in any other state (a late retry's answer, or
// a command another task sent while the device is up) changes nothing.
TEST_F(ResetTest, EachBringUpAnswerActsOnlyInTheStateThatAskedForIt) {
  using Handler = void (*)(const uint8_t*, uint16_t);
  struct Row {
    const char* name;
    Handler handler;
    uint16_t opcode;
    std::vector<uint8_t> asked_in;
  };
  const std::vector<Row> rows = {
      {"read buffer size", btm_read_hci_buf_size_complete, 0x1005, {BTM_DEV_STATE_WAIT_AFTER_RESET}},
      {"read local version", btm_read_local_version_complete, 0x1001, {BTM_DEV_STATE_3}},
      // Sent with the version; its answer may come after the version's.
      {"read bd_addr", btm_read_local_addr_complete, 0x1009, {BTM_DEV_STATE_3, BTM_DEV_STATE_4}},
      {"read local features", btm_read_local_features_complete, 0x1003, {BTM_DEV_STATE_4}},
  };
  const uint8_t states[] = {BTM_DEV_STATE_WAIT_RESET_CMPLT, BTM_DEV_STATE_WAIT_AFTER_RESET, BTM_DEV_STATE_3,
                            BTM_DEV_STATE_4, BTM_DEV_STATE_READY};
  const Bytes other_addr_answer = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  zml::test::LogCapture log;
  for (const Row& r : rows) {
    for (uint8_t state : states) {
      if (std::find(r.asked_in.begin(), r.asked_in.end(), state) != r.asked_in.end()) continue;
      for (bool success : {true, false}) {
        SCOPED_TRACE(std::string(r.name) + " in state " + std::to_string(state) + (success ? " ok" : " failed"));
        g_events.clear();
        log.Clear();
        const Bytes answer = !success ? Bytes{0x0C} : r.opcode == 0x1009 ? other_addr_answer : kAnswers.at(r.opcode);
        uint8_t state_after = 0xEE, retries_after = 0;
        Bytes addr_after;
        Btu([&] {
          btm_cb.devcb.state = state;
          btm_cb.devcb.retry_count = 3;
          btm_cb.devcb.p_reset_cmpl_cb = ResetCb;
          static const BD_ADDR kOwn = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
          bdcpy(btm_cb.devcb.local_addr, kOwn);
          r.handler(answer.data(), static_cast<uint16_t>(answer.size()));
          state_after = btm_cb.devcb.state;
          retries_after = btm_cb.devcb.retry_count;
          addr_after.assign(btm_cb.devcb.local_addr, btm_cb.devcb.local_addr + BD_ADDR_LEN);
          btm_cb.devcb.p_reset_cmpl_cb = nullptr;
        });
        EXPECT_TRUE(TakeCommands().empty());
        EXPECT_EQ(state_after, state);
        EXPECT_EQ(retries_after, 3);
        EXPECT_EQ(addr_after, (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
        EXPECT_TRUE(g_events.empty());
        EXPECT_TRUE(log.Contains("ignored")) << "the unsolicited answer is logged";
      }
    }
  }
}

// While the device is up, another task asks the
// controller for what the bring-up reads; the answers reach the bring-up's
// handlers through the command flow and are ignored there. Four failed
// features answers do not reset the controller.
TEST_F(ResetTest, AnswersToReadsOfAnotherTaskWhileUpLeaveTheDeviceUp) {
  Btu([] { BTM_DeviceReset(ResetCb); });
  Run();
  ASSERT_EQ(g_events, (std::vector<std::string>{"device status 0", "reset done"}));
  g_events.clear();
  struct Row {
    const char* name;
    std::function<void()> send;
    uint16_t opcode;
    Bytes answer;
  };
  const std::vector<Row> rows = {
      {"features", [] { btsnd_hcic_read_local_features(); }, 0x1003, kAnswers.at(0x1003)},
      {"features failed", [] { btsnd_hcic_read_local_features(); }, 0x1003, {0x0C}},
      {"buffer size", [] { btsnd_hcic_read_buffer_size(); }, 0x1005, kAnswers.at(0x1005)},
      {"buffer size failed", [] { btsnd_hcic_read_buffer_size(); }, 0x1005, {0x0C}},
      {"version", [] { btsnd_hcic_read_local_ver(LOCAL_BR_EDR_CONTROLLER_ID); }, 0x1001, kAnswers.at(0x1001)},
  };
  for (const Row& r : rows) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::string(r.name) + " " + std::to_string(round));
      Btu(r.send);
      ASSERT_EQ(TakeOpcodes(), std::vector<uint16_t>{r.opcode});
      Complete(r.opcode, r.answer);
      EXPECT_TRUE(TakeCommands().empty()) << "no step of the bring-up runs again";
    }
  }
  Btu([] {
    EXPECT_TRUE(BTM_IsDeviceUp());
    EXPECT_EQ(btu_cb.hcit_acl_data_size, 192);
  });
  EXPECT_TRUE(g_events.empty());
}

TEST_F(ResetTest, LostResetAnswerIsRetriedEveryFourSeconds) {
  Btu([] { BTM_DeviceReset(ResetCb); });
  EXPECT_EQ(TakeOpcodes(), std::vector<uint16_t>{0x0C03});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Seconds(3);
    EXPECT_TRUE(TakeCommands().empty());
    Seconds(1);
    EXPECT_EQ(TakeOpcodes(), std::vector<uint16_t>{0x0C03});
  }
}

TEST_F(ResetTest, VendorEventsReachEveryRegisteredCallbackAndAFourthIsRefused) {
  static std::vector<std::string> seen;
  seen.clear();
  struct Cbs {
    static void A(uint8_t len, const uint8_t* p) { seen.push_back("A" + std::to_string(len) + ":" + std::to_string(p[0])); }
    static void B(uint8_t len, const uint8_t*) { seen.push_back("B" + std::to_string(len)); }
    static void C(uint8_t len, const uint8_t*) { seen.push_back("C" + std::to_string(len)); }
    static void D(uint8_t, const uint8_t*) { seen.push_back("D"); }
  };
  Btu([] {
    EXPECT_EQ(BTM_RegisterForVSEvents(Cbs::A, TRUE), BTM_SUCCESS);
    EXPECT_EQ(BTM_RegisterForVSEvents(Cbs::A, TRUE), BTM_SUCCESS) << "already registered";
    EXPECT_EQ(BTM_RegisterForVSEvents(Cbs::B, TRUE), BTM_SUCCESS);
    EXPECT_EQ(BTM_RegisterForVSEvents(Cbs::C, TRUE), BTM_SUCCESS);
    EXPECT_EQ(BTM_RegisterForVSEvents(Cbs::D, TRUE), BTM_NO_RESOURCES);
    EXPECT_EQ(BTM_RegisterForVSEvents(Cbs::D, FALSE), BTM_SUCCESS) << "never registered";
  });
  Event({0xFF, 0x02, 0x07, 0x08});  // Vendor Specific event, two parameter bytes
  // Slots are filled from the highest: C in 0, B in 1, A in 2.
  EXPECT_EQ(seen, (std::vector<std::string>{"C2", "B2", "A2:7"}));
}

TEST_F(ResetTest, LocalNameIsCheckedAndCutTo32Characters) {
  Btu([] {
    EXPECT_EQ(BTM_SetLocalDeviceName("early"), BTM_DEV_RESET) << "before the reset continued";
  });
  Btu([] { BTM_DeviceReset(ResetCb); });
  Run();
  Btu([] {
    EXPECT_EQ(BTM_SetLocalDeviceName(nullptr), BTM_ILLEGAL_VALUE);
    EXPECT_EQ(BTM_SetLocalDeviceName(""), BTM_ILLEGAL_VALUE);
    EXPECT_EQ(BTM_SetLocalDeviceName(std::string(249, 'n').c_str()), BTM_ILLEGAL_VALUE);
    EXPECT_EQ(BTM_SetLocalDeviceName(std::string(40, 'n').c_str()), BTM_CMD_STARTED);
    char* p_name = nullptr;
    BTM_ReadLocalDeviceName(&p_name);
    EXPECT_EQ(std::string(p_name), std::string(32, 'n'));
  });
  const std::vector<Cmd> sent = TakeCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, 0x0C13);
  ASSERT_EQ(sent[0].params.size(), 248u);
  EXPECT_EQ(sent[0].params[31], 'n');
  EXPECT_EQ(sent[0].params[32], 0);
}

// Sleep mode: the controller's answer decides whether the host drives BT_WAKE.
struct SleepCase {
  const char* name;
  uint8_t mode;          // sleep mode asked for
  uint8_t polarity;      // BT_WAKE polarity
  uint8_t answer;        // status of the sleep-mode command
  bool enabled;          // sleep on afterwards
  std::string callback;  // what the requester hears
};

class SleepTest : public BringupTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(SleepTest, WakeLineFollowsTheControllersAnswer) {
  const SleepCase& c = GetParam();
  g_events.clear();
  hcilp_sleep_cfg rec{};
  rec.sleep_mode = c.mode;
  rec.host_idle_threshold = 2;
  rec.hc_idle_threshold = 2;
  rec.bt_wake_polarity = c.polarity;
  rec.host_wake_polarity = 1;
  rec.allow_host_sleep_during_sco = 1;
  rec.combine_sleep_mode_and_lpm = 1;
  Btu([&] { EXPECT_TRUE(HCILP_Enable(&rec, LpCb)); });
  const std::vector<Cmd> sent = TakeCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, 0xFC27);
  EXPECT_EQ(sent[0].params, (Bytes{c.mode, 0x02, 0x02, c.polarity, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00}));
  Complete(0xFC27, {c.answer});
  EXPECT_EQ(g_events, std::vector<std::string>{c.callback});
  ClearCalls();
  bool enabled = false;
  Btu([&] {
    enabled = HCILP_IsEnabled();
    HCILP_WakeupBTDevice();
    HCILP_IsTxDoneCplted(TRUE);
    HCILP_AllowBTDeviceSleep();
  });
  EXPECT_EQ(enabled, c.enabled);
  if (!c.enabled) {
    EXPECT_TRUE(Calls().empty()) << "BT_WAKE untouched when the controller does not sleep";
    return;
  }
  const std::string wake = "UPIO_Set 4 1 " + std::to_string(c.polarity ? 1 : 0);
  const std::string sleep = "UPIO_Set 4 1 " + std::to_string(c.polarity ? 0 : 1);
  // Wake level before the write, then the idle delay of 2 x 3 ticks.
  EXPECT_EQ(Calls(), (std::vector<std::string>{wake, "start_quick_timer 74 6"}));
  // A transmission within the delay cancels it and keeps the wake level.
  ClearCalls();
  Btu([] { HCILP_WakeupBTDevice(); });
  EXPECT_EQ(Calls(), (std::vector<std::string>{wake, "stop_quick_timer"}));
  // Idle while a write is still going: the delay starts when it ends.
  ClearCalls();
  Btu([] {
    HCILP_AllowBTDeviceSleep();
    Note("write done");
    HCILP_IsTxDoneCplted(TRUE);
  });
  EXPECT_EQ(Calls(), (std::vector<std::string>{"write done", "start_quick_timer 74 6"}));
  ClearCalls();
  Btu([] { hcilp_do_allow_dev_sleep(); });
  EXPECT_EQ(Calls(), std::vector<std::string>{sleep});
}

INSTANTIATE_TEST_SUITE_P(Answers, SleepTest,
                         ::testing::Values(SleepCase{"Accepted", 1, 1, 0x00, true, "lp 0"},
                                           SleepCase{"AcceptedPolarity0", 1, 0, 0x00, true, "lp 0"},
                                           SleepCase{"Refused", 1, 1, 0x12, false, "lp 1"},
                                           SleepCase{"Mode0", 0, 1, 0x00, false, "lp 0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BringupTest, SleepRefusedAfterItWasOnKeepsTheWakeLine) {
  hcilp_sleep_cfg rec{};
  rec.sleep_mode = 1;
  rec.host_idle_threshold = 2;
  rec.bt_wake_polarity = 1;
  Btu([&] { HCILP_Enable(&rec, nullptr); });
  TakeCommands();
  Complete(0xFC27, {0x00});
  rec.host_idle_threshold = 4;
  Btu([&] { HCILP_Enable(&rec, nullptr); });
  TakeCommands();
  Complete(0xFC27, {0x0C});  // the controller keeps sleeping with its old settings
  Btu([] { EXPECT_TRUE(HCILP_IsEnabled()); });
  Btu([] { HCILP_Disable(nullptr); });
  const std::vector<Cmd> sent = TakeCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params, Bytes(10, 0x00));
  Complete(0xFC27, {0x00});
  Btu([] { EXPECT_FALSE(HCILP_IsEnabled()); });
}

TEST_F(BringupTest, BaudChangeAsksTheControllerThenReopensTheHostUart) {
  static int result = -1;
  Btu([] {
    EXPECT_FALSE(HCIUTIL_UpdateBaudRate(16, 0, [](int s) { result = s; })) << "index out of the table";
  });
  EXPECT_TRUE(TakeCommands().empty());
  Btu([] { EXPECT_TRUE(HCIUTIL_UpdateBaudRate(10, 0, [](int s) { result = s; })); });
  const std::vector<Cmd> sent = TakeCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, 0xFC18);
  EXPECT_EQ(sent[0].params, (Bytes{0x00, 0x00, 0x00, 0x10, 0x0E, 0x00}));  // 921600
  Complete(0xFC18, {0x00});
  EXPECT_EQ(Calls(), std::vector<std::string>{"USERIAL_Ioctl 0 6 10"});
  EXPECT_EQ(result, 0);

  ClearCalls();
  Btu([] { HCIUTIL_UpdateBaudRate(13, 0, [](int s) { result = s; }); });
  TakeCommands();
  Complete(0xFC18, {0x11});  // refused: the host keeps its rate
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(result, 1);
}

}  // namespace
}  // namespace bringup_test

namespace bringup_test {
namespace {

std::vector<std::string> g_vsc;
void VscDone(tBTM_VSC_CMPL* p) {
  g_vsc.push_back(std::to_string(p->opcode) + " " + std::to_string(p->param_len) + " " +
                  std::to_string(p->p_param_buf[0]));
}

TEST_F(BringupTest, VendorCommandFromAnotherTaskJoinsTheStackTasksFlow) {
  g_vsc.clear();
  static const uint8_t params[] = {0xAB, 0xCD};
  hci_->Run([] { EXPECT_EQ(BTM_VendorSpecificCommand(0xFC0A, sizeof(params), params, VscDone), BTM_CMD_STARTED); });
  EXPECT_TRUE(TakeCommands().empty()) << "not queued from the HCI task";
  Btu([] {
    BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->event, MSG_CLASS_HCI_CMD_VIA_BTU);
    btu_process_mbox_msg(p);
  });
  const std::vector<Cmd> sent = TakeCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, 0xFC0A);
  EXPECT_EQ(sent[0].params, (Bytes{0xAB, 0xCD}));
  Complete(0xFC0A, {0x00, 0x07});
  EXPECT_EQ(g_vsc, std::vector<std::string>{"64522 2 0"}) << "the completion reaches the callback it carried";
}

}  // namespace
}  // namespace bringup_test

namespace bringup_test {
namespace {

std::vector<Bytes> g_records;
void KeyCb(void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  if (b[0] == BTM_CB_EVT_RETURN_LINK_KEYS) {
    g_records.emplace_back(b, b + 2 + 22 * b[1]);
  } else if (b[0] == BTM_CB_EVT_WRITE_STORED_LINK_KEYS) {
    const auto* r = static_cast<const tBTM_WRITE_STORED_LINK_KEY_COMPLETE*>(p);
    g_records.push_back({r->event, r->status, r->num_keys});
  }
}

TEST_F(ResetTest, WriteStoredLinkKeySendsAtMostElevenKeysAndOneRequestAtATime) {
  g_records.clear();
  static BD_ADDR addrs[20];
  static LINK_KEY keys[20];
  for (int i = 0; i < 20; ++i) {
    std::memset(addrs[i], i, BD_ADDR_LEN);
    std::memset(keys[i], 0x80 + i, LINK_KEY_LEN);
  }
  Btu([] {
    EXPECT_EQ(BTM_WriteStoredLinkKey(20, addrs, keys, KeyCb), BTM_SUCCESS);
    EXPECT_EQ(BTM_WriteStoredLinkKey(1, addrs, keys, KeyCb), BTM_BUSY);
    EXPECT_EQ(BTM_ReadStoredLinkKey(nullptr, KeyCb), BTM_BUSY);
  });
  const std::vector<Cmd> sent = TakeCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, 0x0C11);
  ASSERT_EQ(sent[0].params.size(), 243u);
  EXPECT_EQ(sent[0].params[0], 11);
  Complete(0x0C11, {0x00, 0x0B});
  EXPECT_EQ(g_records, (std::vector<Bytes>{{BTM_CB_EVT_WRITE_STORED_LINK_KEYS, 0x00, 0x0B}}));
}

TEST_F(ResetTest, ReturnedLinkKeysReachTheReaderInStoredOrder) {
  g_records.clear();
  Btu([] { EXPECT_EQ(BTM_ReadStoredLinkKey(nullptr, KeyCb), BTM_SUCCESS); });
  const std::vector<Cmd> sent = TakeCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, 0x0C0D);
  EXPECT_EQ(sent[0].params, (Bytes{0, 0, 0, 0, 0, 0, 0x01}));  // all keys
  Bytes ev = {0x15, 23, 0x01};                                   // Return Link Keys, one key
  for (uint8_t i = 1; i <= 6; ++i) ev.push_back(i);             // address, HCI order
  for (uint8_t i = 0; i < 16; ++i) ev.push_back(0xA0 + i);      // key, HCI order
  Event(ev);
  Bytes want = {BTM_CB_EVT_RETURN_LINK_KEYS, 0x01, 6, 5, 4, 3, 2, 1};
  for (int i = 15; i >= 0; --i) want.push_back(static_cast<uint8_t>(0xA0 + i));
  EXPECT_EQ(g_records, std::vector<Bytes>{want});
}

TEST_F(ResetTest, AfhChannelsAreRefusedBeforeUpAndReappliedAfterAReset) {
  Btu([] { BTM_DeviceReset(ResetCb); });
  Btu([] { EXPECT_EQ(BTM_SetAfhChannels(10, 20), BTM_MODE_UNSUPPORTED) << "features not read yet"; });
  Run();
  Btu([] {
    EXPECT_EQ(BTM_SetAfhChannels(10, 20), BTM_SUCCESS);
    EXPECT_EQ(BTM_SetAfhChannels(10, 20), BTM_SUCCESS) << "the same pair again sends nothing";
  });
  std::vector<Cmd> sent = TakeCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, 0x0C3F);
  Complete(0x0C3F, {0x00});
  Btu([] { BTM_DeviceReset(ResetCb); });
  const std::vector<uint16_t> order = Run({}, 20);
  const auto feat = std::find(order.begin(), order.end(), 0x1003);
  ASSERT_NE(feat, order.end());
  EXPECT_NE(std::find(feat, order.end(), 0x0C3F), order.end()) << "the stored pair is written again once up";
}

}  // namespace
}  // namespace bringup_test

namespace bringup_test {
namespace {

TEST_F(BringupTest, TestModeAcceptsEveryConnectionMasksEventsAndEntersDeviceUnderTest) {
  Btu([] {
    btm_cb.devcb.state = BTM_DEV_STATE_READY;  // test mode runs on a device that is up
    EXPECT_EQ(BTM_EnableTestMode(), BTM_SUCCESS);
  });
  const std::vector<Cmd> sent = TakeCommands();
  ASSERT_EQ(sent.size(), 1u) << "window 1: one command at a time";
  // Set Event Filter: connection setup, all devices, auto-accept with role switch off.
  EXPECT_EQ(sent[0].opcode, 0x0C05);
  EXPECT_EQ(sent[0].params, (Bytes{0x02, 0x00, 0x02}));
  Complete(0x0C05, {0x00});
  // Then connectable and generally discoverable with the default scan
  // activity (window 0x12, interval 0x800), no events, device under test.
  const std::vector<Cmd> rest = {
      {0x0C1C, {0x00, 0x08, 0x12, 0x00}},  // Write Page Scan Activity: interval, window
      {0x0C1A, {0x02}},                    // Write Scan Enable: page scan
      {0x0C3A, {0x01, 0x33, 0x8B, 0x9E}},  // Write Current IAC LAP: the general code
      {0x0C1E, {0x00, 0x08, 0x12, 0x00}},  // Write Inquiry Scan Activity: interval, window
      {0x0C1A, {0x03}},                    // Write Scan Enable: inquiry and page scan
      {0x0C01, Bytes(8, 0x00)},            // Set Event Mask: nothing
      {0x1803, {}},                        // Enable Device Under Test Mode
  };
  for (const Cmd& want : rest) {
    const std::vector<Cmd> next = TakeCommands();
    ASSERT_EQ(next.size(), 1u) << std::hex << want.opcode;
    EXPECT_EQ(next[0].opcode, want.opcode);
    EXPECT_EQ(next[0].params, want.params) << std::hex << want.opcode;
    Complete(want.opcode, {0x00});
  }
}

}  // namespace
}  // namespace bringup_test
