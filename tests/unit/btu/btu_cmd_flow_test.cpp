// HCI command flow: the controller's command window, the copies kept until
// an answer, the 8-second answer time-out with its synthesised status 0x1F,
// and Command Status matching.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/gki.h"
#include "platform/log.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_int.h"
#include "stack/btu/btu.h"
#include "stack/btu/btu_hcif_int.h"
#include "stack/btu/hcimsgs.h"
#include "stack/l2cap/l2c_int.h"
#include "tests/support/pool_hog.h"
#include "tests/unit/btu/btu_fixture.h"

namespace btu_test {
namespace {

const BD_ADDR kAddr = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

class CmdFlowTest : public BtuTest {
 protected:
  uint16_t Window() {
    uint16_t w = 0;
    Btu([&] { w = btu_cb.hci_cmd_cb[0].cmd_window; });
    return w;
  }
  uint16_t Copies() {
    uint16_t n = 0;
    Btu([&] { n = btu_cb.hci_cmd_cb[0].cmd_cmpl_q.count; });
    return n;
  }
  bool CmdTimerRunning() {
    bool on = false;
    Btu([&] { on = btu_cb.hci_cmd_cb[0].cmd_cmpl_timer.in_use; });
    return on;
  }
  std::vector<std::string> Routed() {
    std::vector<std::string> out;
    for (const std::string& s : Calls())
      if (s != "ksv_hcisu_lp_allow_bt_device_sleep") out.push_back(s);
    return out;
  }
  static uint16_t Opcode(const Bytes& cmd) { return static_cast<uint16_t>(cmd[0] | cmd[1] << 8); }
};

TEST_F(CmdFlowTest, SecondCommandWaitsUntilTheAnswerReopensTheWindow) {
  Btu([] {
    EXPECT_TRUE(btsnd_hcic_read_bd_addr());
    EXPECT_TRUE(btsnd_hcic_read_buffer_size());
  });
  std::vector<Bytes> sent = TakeSentCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Opcode(sent[0]), 0x1009);
  EXPECT_EQ(Window(), 0);

  Event({0x0E, 0x0A,              // Command Complete, 10 parameter bytes
         0x01,                    // Num_HCI_Command_Packets
         0x09, 0x10,              // Read BD_ADDR
         0x00,                    // status
         0x66, 0x55, 0x44, 0x33, 0x22, 0x11});  // address
  sent = TakeSentCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Opcode(sent[0]), 0x1005);
  EXPECT_EQ(Routed(), (std::vector<std::string>{"btm_read_local_addr_complete 00665544332211"}));

  // The application task got the answered command's copy and the event itself.
  const std::vector<Msg> appl = TakeAppl();
  ASSERT_EQ(appl.size(), 2u);
  EXPECT_EQ(appl[0].event, 0x2000);
  EXPECT_EQ(Hex(appl[0].bytes.data(), appl[0].bytes.size()), "091000");
  EXPECT_EQ(appl[1].event, 0x1000);
  EXPECT_EQ(appl[1].bytes[0], 0x0E);
  EXPECT_EQ(Copies(), 1u);  // Read Buffer Size awaits its answer
}

TEST_F(CmdFlowTest, ControllerReadySignalOpensTheWindowWithoutTouchingCopies) {
  Btu([] {
    btsnd_hcic_read_local_features();
    btsnd_hcic_read_bd_addr();
  });
  ASSERT_EQ(TakeSentCommands().size(), 1u);
  ClearCalls();
  Event({0x0E, 0x03,   // Command Complete
         0x01,         // one command may be sent
         0x00, 0x00}); // no opcode: the controller is ready
  const std::vector<Bytes> sent = TakeSentCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Opcode(sent[0]), 0x1009);
  EXPECT_EQ(Copies(), 2u);  // neither answered copy was taken
  EXPECT_TRUE(Routed().empty());
  const std::vector<Msg> appl = TakeAppl();
  ASSERT_EQ(appl.size(), 1u);  // only the event
  EXPECT_EQ(appl[0].event, 0x1000);
}

TEST_F(CmdFlowTest, ResetAfterFlushPassesWithoutCopyOrTimer) {
  Btu([] { btu_hcif_flush_cmd_queue(); });
  EXPECT_EQ(Window(), 0);
  SetDeviceState(BTM_DEV_STATE_WAIT_RESET_CMPLT);
  Btu([] { btsnd_hcic_reset(0); });
  const std::vector<Bytes> sent = TakeSentCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Opcode(sent[0]), 0x0C03);
  EXPECT_EQ(Copies(), 0u);
  EXPECT_FALSE(CmdTimerRunning());

  ClearCalls();
  Event({0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});  // Command Complete for Reset, status 0
  EXPECT_EQ(Routed(), (std::vector<std::string>{"btm_reset_complete"}));
  // No copy of Reset to forward: only the event reaches the application task.
  const std::vector<Msg> appl = TakeAppl();
  ASSERT_EQ(appl.size(), 1u);
  EXPECT_EQ(appl[0].event, 0x1000);
}

TEST_F(CmdFlowTest, FlushDropsQueuedCommandsAndCopies) {
  Btu([] {
    btsnd_hcic_read_local_features();
    btsnd_hcic_read_bd_addr();
    btu_hcif_flush_cmd_queue();
  });
  EXPECT_EQ(TakeSentCommands().size(), 1u);
  EXPECT_EQ(Copies(), 0u);
  Btu([] { EXPECT_EQ(btu_cb.hci_cmd_cb[0].cmd_xmit_q.count, 0u); });
}

TEST_F(CmdFlowTest, FlushedFlowStaysClosedWhenNoResetIsRunning) {
  Btu([] {
    btu_hcif_flush_cmd_queue();
    btsnd_hcic_read_bd_addr();
  });
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(Window(), 0);
}

struct TimeoutCase {
  const char* name;
  std::function<void()> build;
  uint16_t opcode;
  std::vector<std::string> routed;  // what the synthesised answer reaches
};

void VscSeen(tBTM_VSC_CMPL* p) {
  Note("vsc callback 0x" + Hex(reinterpret_cast<const uint8_t*>(&p->opcode) + 1, 1) +
       Hex(reinterpret_cast<const uint8_t*>(&p->opcode), 1) + " " + Hex(p->p_param_buf, p->param_len));
}

// The answer of a command reaches its owner before the application task is
// given the command's copy (so the owner is not kept waiting behind that
// task's wake-up); the copy still comes ahead of the event's own copy.
TEST_F(CmdFlowTest, AnsweredCommandsCopyReachesTheApplicationTaskAfterItsOwnerAndBeforeTheEvent) {
  static int copies_at_callback;
  copies_at_callback = -1;
  Btu([] {
    BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(HCIC_VSC_BUF_SIZE(1)));
    const uint8_t param = 0x42;
    btsnd_hcic_vendor_spec_cmd(p, 0x000A, 1, &param, [](tBTM_VSC_CMPL*) {
      copies_at_callback = GKI_mbox_count(APPL_TASK, TASK_MBOX_1);
    });
  });
  ASSERT_EQ(TakeSentCommands().size(), 1u);
  Event({0x0E, 0x05,   // Command Complete, 5 parameter bytes
         0x01,         // Num_HCI_Command_Packets
         0x0A, 0xFC,   // the vendor command
         0x00, 0x07}); // status, one return byte
  EXPECT_EQ(copies_at_callback, 0);
  const std::vector<Msg> appl = TakeAppl();
  ASSERT_EQ(appl.size(), 2u);
  EXPECT_EQ(appl[0].event, 0x2000);
  EXPECT_EQ(Hex(appl[0].bytes.data(), appl[0].bytes.size()), "0afc0142");
  EXPECT_EQ(appl[1].event, 0x1000);
  EXPECT_EQ(appl[1].bytes[0], 0x0E);
}

TEST_F(CmdFlowTest, UnansweredCommandGetsStatus0x1FOnItsPathAfterEightSeconds) {
  const std::vector<TimeoutCase> cases = {
      // Answered by Command Status: the power-mode manager gets 0x1F.
      {"sniff mode", [] { btsnd_hcic_sniff_mode(0x0001, 0x0320, 0x0190, 4, 1); }, 0x0803,
       {"btm_pm_proc_cmd_status 0x1f"}},
      // Answered by Command Status, with the command's own parameters.
      {"create connection", [] { btsnd_hcic_create_conn(kAddr, 0xCC18, 1, 0, 0, 1); }, 0x0405,
       {"btm_sec_connected 112233445566 0xffff 0x1f 0", "l2c_link_hci_conn_comp 0x1f 0xffff 112233445566"}},
      {"switch role", [] { btsnd_hcic_switch_role(kAddr, 1); }, 0x080B,
       {"btm_acl_role_changed 0x1f 112233445566 0xff", "l2c_link_role_changed none 0xff 0x0c"}},
      {"inquiry", [] {
         const LAP giac = {0x9E, 0x8B, 0x33};
         btsnd_hcic_inquiry(giac, 8, 0);
       },
       0x0401, {"btm_process_inq_complete 0x1f"}},
      // Answered by Command Complete: return parameters {0x1F}, length 1.
      {"read local name", [] { btsnd_hcic_read_name(); }, 0x0C14, {"btm_read_local_name_complete 1f"}},
      // A vendor command: its own callback, through the vendor completion.
      {"vendor command", [] {
         BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(HCIC_VSC_BUF_SIZE(1)));
         const uint8_t param = 0x01;
         btsnd_hcic_vendor_spec_cmd(p, 0x0027, 1, &param, VscSeen);
       },
       0xFC27, {"btm_vsc_complete 1f 0xfc27 cb", "vsc callback 0xfc27 1f"}},
  };
  zml::test::LogCapture log;
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFlow();
    log.Clear();
    Btu(c.build);
    ASSERT_EQ(TakeSentCommands().size(), 1u);
    // A second command waits behind the unanswered one.
    Btu([] { btsnd_hcic_read_bd_addr(); });
    EXPECT_TRUE(TakeSent().empty());
    ClearCalls();

    Seconds(7);
    EXPECT_TRUE(Routed().empty());
    Seconds(1);
    std::vector<std::string> expected = c.routed;
    expected.push_back("btm_report_device_status 2");
    EXPECT_EQ(Routed(), expected);

    // The warning block, then sending resumes with window 1.
    char line[80];
    snprintf(line, sizeof(line), "# WARNING : BTU HCI(id=0) command timeout. opcode=0x%x", c.opcode);
    const auto warn = log.Matching(line, "ZMLD");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].prio, ANDROID_LOG_ERROR);
    EXPECT_EQ(log.Matching(std::string(70, '#'), "ZMLD").size(), 2u);
    const std::vector<Bytes> resumed = TakeSentCommands();
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(Opcode(resumed[0]), 0x1009);
  }
}

TEST_F(CmdFlowTest, TimeoutWithNoCopyOnlyWarns) {
  zml::test::LogCapture log;
  Btu([] { btu_hcif_cmd_timeout(0); });
  EXPECT_TRUE(log.Contains("Cmd timeout; no cmd in queue"));
  EXPECT_EQ(Window(), 1);
  EXPECT_TRUE(Routed().empty());
}

TEST_F(CmdFlowTest, AnswerOfTheOlderCommandKeepsTheTimerForTheNewer) {
  Btu([] {
    btu_cb.hci_cmd_cb[0].cmd_window = 2;
    btsnd_hcic_read_bd_addr();
    btsnd_hcic_read_buffer_size();
  });
  ASSERT_EQ(TakeSentCommands().size(), 2u);
  Seconds(5);
  Event({0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
  EXPECT_TRUE(CmdTimerRunning());
  ClearCalls();
  // Restarted for a full 8 seconds at the answer.
  Seconds(7);
  EXPECT_TRUE(Routed().empty());
  Seconds(1);
  EXPECT_EQ(Routed(), (std::vector<std::string>{"btm_read_hci_buf_size_complete 1f", "btm_report_device_status 2"}));
  Event({0x0E, 0x04, 0x01, 0x05, 0x10, 0x00});  // a late answer finds no copy and stops nothing
  EXPECT_FALSE(CmdTimerRunning());
}

// An answer is matched to the sent copy with its opcode (Core v2.1 + EDR,
// Vol 2, Part E, 7.7.14 and 7.7.15 carry the opcode of the command
// answered). One that matches no command sent is logged and dropped: the
// copies and the command timer stay as they were. Its Num_HCI_Command_Packets
// is still the controller's word on how many commands it takes now (4.4),
// so the window follows it.
TEST_F(CmdFlowTest, CommandStatusForACommandNeverSentIsDroppedAndLeavesTheCopiesAndTimer) {
  zml::test::LogCapture log;
  Btu([] { btsnd_hcic_create_conn(kAddr, 0xCC18, 1, 0, 0, 1); });
  ASSERT_EQ(TakeSentCommands().size(), 1u);
  EXPECT_EQ(Window(), 0);
  TakeAppl();
  ClearCalls();
  Seconds(5);
  Event({0x0F, 0x04,    // Command Status
         0x04,          // status: page timeout
         0x01,          // Num_HCI_Command_Packets
         0x19, 0x04});  // Remote Name Request, never sent
  EXPECT_TRUE(log.Contains("HCI answer for opcode 0x0419 matches no command sent: dropped"));
  EXPECT_TRUE(Routed().empty());
  EXPECT_EQ(Copies(), 1u);
  EXPECT_TRUE(CmdTimerRunning());
  EXPECT_EQ(Window(), 1);  // the controller's count
  std::vector<Msg> appl = TakeAppl();
  ASSERT_EQ(appl.size(), 1u);  // the event only; no copy was answered
  EXPECT_EQ(appl[0].event, 0x1000);

  // The stray answer did not restart the timer: 8 s after the command was
  // sent, Create Connection times out with its own parameters.
  Seconds(3);
  EXPECT_EQ(Routed(), (std::vector<std::string>{"btm_sec_connected 112233445566 0xffff 0x1f 0",
                                                "l2c_link_hci_conn_comp 0x1f 0xffff 112233445566",
                                                "btm_report_device_status 2"}));
}

TEST_F(CmdFlowTest, CommandStatusIsMatchedToTheCopyWithItsOpcode) {
  Btu([] {
    btu_cb.hci_cmd_cb[0].cmd_window = 2;
    btsnd_hcic_read_bd_addr();
    btsnd_hcic_create_conn(kAddr, 0xCC18, 1, 0, 0, 1);
  });
  ASSERT_EQ(TakeSentCommands().size(), 2u);
  TakeAppl();
  ClearCalls();
  // The status answers the newer command; the older copy stays.
  Event({0x0F, 0x04, 0x04, 0x01, 0x05, 0x04});
  EXPECT_EQ(Routed(), (std::vector<std::string>{"btm_sec_connected 112233445566 0xffff 0x04 0",
                                                "l2c_link_hci_conn_comp 0x04 0xffff 112233445566"}));
  EXPECT_EQ(Copies(), 1u);
  const std::vector<Msg> appl = TakeAppl();
  ASSERT_EQ(appl.size(), 2u);
  EXPECT_EQ(appl[0].event, 0x2000);
  EXPECT_EQ(Opcode(appl[0].bytes), 0x0405);
}

TEST_F(CmdFlowTest, StrayStatusWhileAVendorCommandWaitsLeavesItsAnswerToReachItsCallback) {
  zml::test::LogCapture log;
  Btu([] {
    BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(HCIC_VSC_BUF_SIZE(0)));
    btsnd_hcic_vendor_spec_cmd(p, 0x0027, 0, nullptr, VscSeen);
  });
  ASSERT_EQ(TakeSentCommands().size(), 1u);
  ClearCalls();
  Event({0x0F, 0x04, 0x00, 0x01, 0x01, 0x04});  // Command Status, success, for an Inquiry never sent
  EXPECT_TRUE(Routed().empty());
  EXPECT_EQ(Copies(), 1u);
  EXPECT_TRUE(CmdTimerRunning());
  Event({0x0E, 0x04, 0x01, 0x27, 0xFC, 0x00});  // the vendor command's own answer
  EXPECT_EQ(Routed(), (std::vector<std::string>{"btm_vsc_complete 00 0xfc27 cb", "vsc callback 0xfc27 00"}));
  EXPECT_EQ(Copies(), 0u);
  EXPECT_FALSE(CmdTimerRunning());
}

TEST_F(CmdFlowTest, CommandCompleteForACommandNeverSentReachesNoHandler) {
  struct Row {
    const char* name;
    Bytes evt;
  };
  const std::vector<Row> rows = {
      {"read local features", {0x0E, 0x0C, 0x01, 0x03, 0x10, 0x00, 0xFF, 0xFF, 0x8F, 0xFE, 0x9B, 0xFF, 0x79, 0x83}},
      {"read buffer size", {0x0E, 0x0B, 0x01, 0x05, 0x10, 0x00, 0xFD, 0x03, 0x40, 0x08, 0x00, 0x00, 0x00}},
      {"vendor command", {0x0E, 0x04, 0x01, 0x27, 0xFC, 0x00}},
  };
  zml::test::LogCapture log;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ResetFlow();
    Btu([] { btsnd_hcic_read_bd_addr(); });  // outstanding meanwhile
    ASSERT_EQ(TakeSentCommands().size(), 1u);
    log.Clear();
    ClearCalls();
    Event(r.evt);
    EXPECT_TRUE(Routed().empty());
    EXPECT_TRUE(log.Contains("matches no command sent: dropped"));
    EXPECT_EQ(Copies(), 1u);
    EXPECT_TRUE(CmdTimerRunning());
    TakeAppl();
  }
}

TEST_F(CmdFlowTest, FailedCommandStatusReachesItsOwnerWithTheCommandsParameters) {
  struct Row {
    const char* name;
    std::function<void()> build;
    Bytes status_evt;
    std::vector<std::string> routed;
  };
  const std::vector<Row> rows = {
      {"create connection", [] { btsnd_hcic_create_conn(kAddr, 0xCC18, 1, 0, 0, 1); },
       {0x0F, 0x04, 0x0B, 0x01, 0x05, 0x04},
       {"btm_sec_connected 112233445566 0xffff 0x0b 0", "l2c_link_hci_conn_comp 0x0b 0xffff 112233445566"}},
      {"change link key", [] { btsnd_hcic_change_link_key(0x0042); }, {0x0F, 0x04, 0x12, 0x01, 0x15, 0x04},
       {"btm_acl_link_key_change 0x0042 0x12"}},
      {"exit sniff", [] { btsnd_hcic_exit_sniff_mode(0x0042); }, {0x0F, 0x04, 0x0C, 0x01, 0x04, 0x08},
       {"btm_sco_chk_pend_unpark 0x0c 0x0042", "btm_pm_proc_cmd_status 0x0c"}},
      {"exit sniff accepted", [] { btsnd_hcic_exit_sniff_mode(0x0042); }, {0x0F, 0x04, 0x00, 0x01, 0x04, 0x08},
       {"btm_pm_proc_cmd_status 0x00"}},
      {"esco setup on a new link", [] { btsnd_hcic_setup_esco_conn(0x0042, 8000, 8000, 10, 0x60, 1, 0x3F); },
       {0x0F, 0x04, 0x0D, 0x01, 0x28, 0x04},
       {"btm_sco_connected 0x0d none 0x0042 {0 0 000000000000 0 0 0 0}"}},
      {"esco change of an active link", [] { btsnd_hcic_setup_esco_conn(0x0099, 8000, 8000, 10, 0x60, 1, 0x3F); },
       {0x0F, 0x04, 0x0D, 0x01, 0x28, 0x04}, {"btm_esco_proc_conn_chg 0x0d 0x0099 0 0 0 0"}},
      {"qos", [] { btsnd_hcic_qos_setup(0x0042, 0, 1, 1, 1, 1, 1); }, {0x0F, 0x04, 0x11, 0x01, 0x07, 0x08},
       {"btm_qos_setup_complete 0x11 0x0000 none"}},
      {"remote ext features", [] { btsnd_hcic_rmt_ext_features(0x0042, 1); }, {0x0F, 0x04, 0x02, 0x01, 0x1C, 0x04},
       {"btm_read_remote_ext_features_complete 02"}},
      {"auth", [] { btsnd_hcic_auth_request(0x0042); }, {0x0F, 0x04, 0x05, 0x01, 0x11, 0x04},
       {"btm_sec_auth_complete 0x0042 0x05"}},
      {"encryption", [] { btsnd_hcic_set_conn_encrypt(0x0042, 1); }, {0x0F, 0x04, 0x05, 0x01, 0x13, 0x04},
       {"btm_acl_encrypt_change 0x0042 0x05 0", "btm_sec_encrypt_change 0x0042 0x05 0"}},
      {"accepted commands go no further", [] { btsnd_hcic_auth_request(0x0042); },
       {0x0F, 0x04, 0x00, 0x01, 0x11, 0x04}, {}},
      {"vendor status", [] {
         BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(HCIC_VSC_BUF_SIZE(0)));
         btsnd_hcic_vendor_spec_cmd(p, 0x0027, 0, nullptr, VscSeen);
       },
       {0x0F, 0x04, 0x00, 0x01, 0x27, 0xFC}, {"btm_vsc_complete 00 0xfc27 cb", "vsc callback 0xfc27 00"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ResetFlow();
    Btu(r.build);
    TakeSent();
    ClearCalls();
    Event(r.status_evt);
    EXPECT_EQ(Routed(), r.routed);
    TakeAppl();
  }
}

TEST_F(CmdFlowTest, EachCompletionReachesItsOwner) {
  struct Row {
    uint16_t opcode;
    std::string routed;  // empty: nobody
  };
  const std::vector<Row> rows = {
      {0x0402, "btm_process_inq_complete 0x00"},
      {0x0408, "btm_create_conn_cancel_complete 00aa"},
      {0x080C, "btm_read_link_policy_complete 00aa"},
      {0x0C03, "btm_reset_complete"},
      {0x0C05, "btm_event_filter_complete 00aa"},
      {0x0C0D, "btm_read_stored_link_key_complete 00aa"},
      {0x0C11, "btm_write_stored_link_key_complete 00aa"},
      {0x0C12, "btm_delete_stored_link_key_complete 00aa"},
      {0x0C14, "btm_read_local_name_complete 00aa"},
      {0x0C57, ""},
      {0x0C58, "btm_read_linq_tx_power_complete 00aa"},
      {0x1001, "btm_read_local_version_complete 00aa"},
      {0x1003, "btm_read_local_features_complete 00aa"},
      {0x1005, "btm_read_hci_buf_size_complete 00aa"},
      {0x1009, "btm_read_local_addr_complete 00aa"},
      {0x1403, "btm_read_link_quality_complete 00aa"},
      {0x1405, "btm_read_rssi_complete 00aa"},
      {0xFC00, "btm_vsc_complete 00aa 0xfc00 none"},
      {0xFFFF, "btm_vsc_complete 00aa 0xffff none"},
      {0x0C1A, ""},  // Write Scan Enable: nobody waits for it here
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.opcode);
    // The command goes out first: an answer is taken only for a command sent.
    ResetFlow();
    Btu([&] { btu_hcif_send_cmd(0, MakeMsg(0, zml::test::CommandBytes(r.opcode, {}))); });
    ASSERT_EQ(TakeSentCommands().size(), 1u);
    ClearCalls();
    Event({0x0E, 0x05, 0x01, static_cast<uint8_t>(r.opcode), static_cast<uint8_t>(r.opcode >> 8),
           0x00,    // status
           0xAA});  // one return parameter
    EXPECT_EQ(Routed(), r.routed.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.routed});
    TakeAppl();
  }
}

TEST_F(CmdFlowTest, CommandFromAnotherTaskIsSentThroughTheStackTask) {
  // Another task posts a built command as class 0x1600.
  appl_->Run([] {
    BT_HDR* p = MakeMsg(0x1600, {0x09, 0x10, 0x00});
    GKI_send_msg(BTU_TASK, TASK_MBOX_0, p);
  });
  Btu([] {
    while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) btu_process_mbox_msg(p);
  });
  const std::vector<Bytes> sent = TakeSentCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Opcode(sent[0]), 0x1009);
}

TEST_F(CmdFlowTest, CommandIsSentEvenWhenNoBufferIsLeftForItsCopy) {
  Btu([] {
    BT_HDR* cmd = MakeMsg(0x1600, {0x09, 0x10, 0x00});  // Read BD_ADDR
    zml::test::PoolHog held = zml::test::PoolHog::Pool(GKI_POOL_ID_2);
    btu_process_mbox_msg(cmd);
    held.Release();
  });
  ASSERT_EQ(TakeSentCommands().size(), 1u);
  EXPECT_EQ(Copies(), 0u);
  EXPECT_TRUE(CmdTimerRunning());  // the time-out still watches for the answer
  ClearCalls();
  Event({0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
  EXPECT_EQ(Routed(), (std::vector<std::string>{"btm_read_local_addr_complete 00665544332211"}));
  const std::vector<Msg> appl = TakeAppl();
  ASSERT_EQ(appl.size(), 1u);  // no copy to forward
  EXPECT_EQ(appl[0].event, 0x1000);
  EXPECT_FALSE(CmdTimerRunning());
}

TEST_F(CmdFlowTest, ControllerSleepsOnlyWhenNothingIsOutstanding) {
  Btu([] {
    btu_cb.lp.enabled = TRUE;
    l2cb.num_lm_acl_bufs = 8;
    l2cb.controller_xmit_window = 8;
    btsnd_hcic_read_bd_addr();  // awaits its answer
  });
  TakeSent();
  EXPECT_TRUE(Calls().empty());
  Event({0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
  EXPECT_EQ(Calls().back(), "ksv_hcisu_lp_allow_bt_device_sleep");
  ClearCalls();
  Btu([] {
    l2cb.controller_xmit_window = 7;  // one ACL packet unacknowledged
    btu_check_bt_sleep();
  });
  EXPECT_TRUE(Calls().empty());
  // With sleep mode off nothing is outstanding, but the HCI task is not
  // asked: it would let nothing sleep.
  Btu([] {
    l2cb.controller_xmit_window = 8;
    btu_cb.lp.enabled = FALSE;
    btu_check_bt_sleep();
  });
  EXPECT_TRUE(Calls().empty());
  Btu([] {
    btu_cb.lp.enabled = TRUE;
    btu_check_bt_sleep();
  });
  EXPECT_EQ(Calls(), (std::vector<std::string>{"ksv_hcisu_lp_allow_bt_device_sleep"}));
  Btu([] { btu_cb.lp.enabled = FALSE; });
}

TEST_F(CmdFlowTest, SecretsAreBlankedInTheCopiesForTheApplicationTask) {
  const uint8_t pin[4] = {'1', '2', '3', '4'};
  Btu([&] { btsnd_hcic_pin_code_req_reply(kAddr, 4, pin); });
  const std::vector<Bytes> sent = TakeSentCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][10], '1');  // the controller gets the PIN
  Event({0x0E, 0x0A, 0x01, 0x0D, 0x04, 0x00, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
  const std::vector<Msg> appl = TakeAppl();
  ASSERT_EQ(appl.size(), 2u);
  ASSERT_EQ(appl[0].event, 0x2000);
  // opcode, length, address, PIN length kept; the 16 PIN bytes zero.
  EXPECT_EQ(Hex(appl[0].bytes.data(), appl[0].bytes.size()), "0d0417665544332211" "04" + std::string(32, '0'));
}

}  // namespace
}  // namespace btu_test

namespace btu_test {
namespace {

// One row per opcode (the table itself refuses an opcode twice at compile
// time), and each row answered one way only: a status-answered command has
// a status handler and no completion handler.
TEST(OpcodeTable, OneRowPerOpcodeAndOneWayOfAnswering) {
  const uint16_t known[] = {0x0401, 0x0402, 0x0405, 0x0408, 0x0411, 0x0413, 0x0415, 0x0419, 0x041C, 0x0428,
                            0x0801, 0x0803, 0x0804, 0x0805, 0x0806, 0x0807, 0x080B, 0x080C, 0x0C03, 0x0C05,
                            0x0C0D, 0x0C11, 0x0C12, 0x0C14, 0x0C57, 0x0C58, 0x1001, 0x1003, 0x1005, 0x1009,
                            0x1403, 0x1405};
  const uint16_t status_answered[] = {0x0401, 0x0405, 0x0411, 0x0413, 0x0415, 0x0419, 0x041C, 0x0428,
                                      0x0801, 0x0803, 0x0804, 0x0805, 0x0806, 0x0807, 0x080B};
  for (uint16_t op : known) {
    SCOPED_TRACE(op);
    const tBTU_OPCODE_ROW* row = btu_find_opcode_row(op);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->opcode, op);
    ASSERT_NE(row->name, nullptr);
    const bool by_status = std::find(std::begin(status_answered), std::end(status_answered), op) !=
                           std::end(status_answered);
    EXPECT_EQ(row->by_status, by_status);
    if (by_status) {
      EXPECT_NE(row->on_status, nullptr);
      EXPECT_EQ(row->on_complete, nullptr);
    } else {
      EXPECT_EQ(row->on_status, nullptr);
    }
  }
  EXPECT_EQ(btu_find_opcode_row(0xFC27), nullptr) << "vendor commands have no row";
  EXPECT_EQ(btu_find_opcode_row(0x0C13), nullptr);  // Change Local Name: nobody routes its answer
}

}  // namespace
}  // namespace btu_test
