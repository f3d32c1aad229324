// Fixture of the bring-up tests: a fresh kernel with test tasks in the places
// of the HCI task (0), the stack task (1) and the APPL task (2). The real
// device manager, command flow, command builders, sleep-mode service and
// patch-RAM loader run in task 1; the test plays the controller: it reads
// the commands the stack handed to the HCI task (task 0's mailbox 2) and
// answers them with HCI events. The transport's senders, wake lines, serial
// port and the start-up code's post-reset step are recording stand-ins.
// Every test ends with the pool check.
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

namespace bringup_test {

using Bytes = zml::test::Bytes;

// Ordered record of the stand-ins' calls ("UPIO_Set 4 1 1", "post_reset_init", ...).
std::vector<std::string> Calls();
void ClearCalls();
void Note(const std::string& line);
// When set, the post-reset step continues the reset at once.
void SetContinueAfterReset(bool on);
bool ContinueAfterReset();

struct Cmd {
  uint16_t opcode;
  Bytes params;
};

class BringupTest : public zml::test::ScriptedStackTest {
 protected:
  void SetUp() override;
  void InitStack() override;

  // Runs fn in the stack task; what it sends waits for TakeSent or the next event.
  void Btu(const std::function<void()>& fn) { btu_->Run(fn); }
  // Commands handed to the HCI task since the last call, in order.
  std::vector<Cmd> TakeCommands(zml::test::SourceLoc where = zml::test::SourceLoc::current());
  // Opcodes only.
  std::vector<uint16_t> TakeOpcodes(zml::test::SourceLoc where = zml::test::SourceLoc::current());
  // Command Complete for opcode with these return parameters (status first),
  // window 1, handled as the stack task handles an event from the HCI task.
  void Complete(uint16_t opcode, const Bytes& ret, zml::test::SourceLoc where = zml::test::SourceLoc::current());
  void Event(const Bytes& bytes, zml::test::SourceLoc where = zml::test::SourceLoc::current());
};

}  // namespace bringup_test
