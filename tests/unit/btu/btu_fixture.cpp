/*
 * Resets the recording doubles before the stack is brought up, and lets a test drop queued
 * commands, stop the command's answer timer and reopen the window for one command without waiting
 * for the controller.
 */
#include "tests/unit/btu/btu_fixture.h"

#include "kernel/gki.h"
#include "stack/btu/btu.h"

namespace btu_test {

void BtuTest::SetUp() {
  ResetAll();
  ScriptedStackTest::SetUp();
}

void BtuTest::InitStack() { KSV_Init(); }

std::vector<Bytes> BtuTest::TakeSentCommands() {
  std::vector<Bytes> out;
  for (const Msg& m : TakeSent()) {
    EXPECT_EQ(m.event, MSG_CLASS_HCI_CMD_TX) << "not an HCI command for controller 0";
    out.push_back(m.bytes);
  }
  return out;
}

void BtuTest::ResetFlow() {
  Btu([] {
    btu_hcif_flush_cmd_queue();
    btu_stop_timer(&btu_cb.hci_cmd_cb[0].cmd_cmpl_timer);
    btu_cb.hci_cmd_cb[0].cmd_window = 1;
  });
}

}  // namespace btu_test
