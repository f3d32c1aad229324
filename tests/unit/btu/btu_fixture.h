// Fixture of the stack-task tests: the scripted stack fixture (test tasks in
// the places of the HCI task (0), the stack task (1) and the APPL task (2),
// the scripted controller between the HCI task's place and the stack task).
// Stack-task code runs in task 1; the commands the stack hands to the HCI
// task are taken by the controller, and the copies posted to the
// application task are read from task 2's mailbox 1. Every test ends with
// the controller's check and the pool check: a buffer not returned fails it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/bt_types.h"
#include "tests/support/hci_packets.h"
#include "tests/support/pool_check.h"
#include "tests/support/scripted_controller.h"
#include "tests/unit/btu/btu_doubles.h"

namespace btu_test {

using Bytes = zml::test::Bytes;
using Msg = zml::test::SentPacket;
using zml::test::MakeMsg;

class BtuTest : public zml::test::ScriptedStackTest {
 protected:
  void SetUp() override;
  void InitStack() override;

  // Runs fn in the stack task; what it sends waits for TakeSent or the next event.
  void Btu(const std::function<void()>& fn) { btu_->Run(fn); }
  // Packets the HCI task received since the last call (event, payload).
  std::vector<Msg> TakeSent(zml::test::SourceLoc where = zml::test::SourceLoc::current()) {
    return controller_->TakeSent(where);
  }
  // Payloads of the HCI commands the HCI task received since the last call.
  std::vector<Bytes> TakeSentCommands();
  // Messages of the application task's mailbox 1 since the last call.
  std::vector<Msg> TakeAppl() { return ScriptedStackTest::TakeAppl(TASK_MBOX_1); }
  // An HCI event from the controller, posted to the stack task's mailbox 0
  // as the HCI task posts it, and handled there.
  void Event(const Bytes& bytes, zml::test::SourceLoc where = zml::test::SourceLoc::current()) {
    controller_->Event(bytes, where);
  }
  // Reopens the command window and forgets the copies sent so far.
  void ResetFlow();
};

}  // namespace btu_test
