// Fixture of the stack-task tests: a fresh kernel with three test tasks in
// the places of the HCI task (0), the stack task (1) and the APPL task (2).
// Stack-task code runs in task 1; the commands the stack hands to the HCI
// task are read from task 0's mailbox 2, and the copies posted to the
// application task from task 2's mailbox 1. Every test ends with the pool
// check: a buffer not returned fails it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/bt_types.h"
#include "tests/support/pool_check.h"
#include "tests/unit/btu/btu_doubles.h"

namespace btu_test {

using Bytes = std::vector<uint8_t>;

struct Msg {
  uint16_t event;
  Bytes bytes;
  BT_HDR* ptr;  // address the buffer had (for identity checks only)
};

class BtuTest : public zml::test::KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs fn in the stack task.
  void Btu(const std::function<void()>& fn);
  // Packets the HCI task received since the last call (event, payload).
  std::vector<Msg> TakeSent();
  // Payloads of the HCI commands the HCI task received since the last call.
  std::vector<Bytes> TakeSentCommands();
  // Messages of the application task's mailbox 1 since the last call.
  std::vector<Msg> TakeAppl();
  // An HCI event from the controller, handled as the stack task handles a
  // 0x1000 message of its mailbox 0.
  void Event(const Bytes& bytes);
  // Seconds of the one-second list.
  void Seconds(int n);
  // Reopens the command window and forgets the copies sent so far.
  void ResetFlow();

  std::unique_ptr<zml::test::KernelTask> hci_;
  std::unique_ptr<zml::test::KernelTask> btu_;
  std::unique_ptr<zml::test::KernelTask> appl_;
};

BT_HDR* MakeMsg(uint16_t event, const Bytes& payload, uint16_t offset = 0);

}  // namespace btu_test
