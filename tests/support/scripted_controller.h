// A scripted controller for unit tests of the stack task and the layers
// above it: "expect these command bytes, answer with these event bytes".
//
// It sits where the HCI task would: it takes what the stack task hands to
// the HCI task (the HCI task's mailbox 2: commands, ACL and SCO data) and
// posts events and received data to the stack task's mailbox 0 as the HCI
// task does, then lets the stack task handle its mailbox. The stack code
// under test (the real command flow and everything above it) runs in a
// kernel task in the stack task's place.
//
//   const HciPattern kReset = Cmd("030c 00 (HCI_Reset, no parameters)");
//   const HciPacket kResetDone = Evt("0e 04 (Command Complete) 01 (credits) 030c (HCI_Reset) 00 (success)");
//   EXPECT_CMD_PACKET_OUT(*controller_, kReset, &kResetDone);
//   Stack([] { BTM_DeviceReset(nullptr); });
//
// A packet the stack sends is compared with the expectations: in strict
// order (the default) with the oldest unmet expectation of its kind (commands,
// ACL data and SCO data keep separate orders), in any order with the first
// unmet expectation it matches; a packet no expectation takes may meet a
// standing answer (Allow). A packet that differs from the expectation in
// line fails at the expectation's file and line; a packet nothing takes is
// kept for TakeSent() or, once SetStrict(true), fails at the line that let
// the stack run. Verify() (the fixture calls it at the
// end of each test) fails every unmet expectation at its own line.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/bt_types.h"
#include "tests/support/hci_packets.h"
#include "tests/support/pool_check.h"

namespace zml::test {

// The file and line of a call, taken where the call is written (a default
// argument SourceLoc::current() is evaluated at the caller).
struct SourceLoc {
  const char* file;
  int line_no;
  static constexpr SourceLoc current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return SourceLoc{file, line};
  }
  const char* file_name() const { return file; }
  int line() const { return line_no; }
};

// A packet going to the stack task: its message class (MSG_CLASS_HCI_EVT,
// MSG_CLASS_ACL_RX, MSG_CLASS_SCO_RX, MSG_CLASS_ACL_SEGS_SENT ...) and bytes.
struct HciPacket {
  uint16_t msg_class;
  Bytes bytes;
};
HciPacket Evt(std::string_view hex);
HciPacket Evt(const Bytes& bytes);
HciPacket AclIn(std::string_view hex);
HciPacket ScoIn(std::string_view hex);

// A packet expected from the stack task: the event word it is handed to the
// HCI task with (MSG_CLASS_HCI_CMD_TX, MSG_CLASS_ACL_TX, MSG_CLASS_SCO_TX,
// each with the controller id 0) and its bytes; mask 0x00 bytes match any value.
struct HciPattern {
  uint16_t event;
  Bytes bytes;
  Bytes mask;
  bool Matches(uint16_t event, const Bytes& got) const;
};

inline std::vector<HciPacket> AnswerList(std::initializer_list<const HciPacket*> answers) {
  std::vector<HciPacket> out;
  for (const HciPacket* p : answers) out.push_back(*p);
  return out;
}
HciPattern Cmd(std::string_view hex);
HciPattern Cmd(const Bytes& bytes);
HciPattern AclOut(std::string_view hex);
HciPattern ScoOut(std::string_view hex);

// A packet the stack handed to the HCI task.
struct SentPacket {
  uint16_t event;
  Bytes bytes;
  const void* ptr;  // address the buffer had (for identity checks only)
};

class ScriptedController {
 public:
  enum class Order { kStrict, kAny };

  // hci and stack are the kernel tasks in the places of the HCI task and
  // the stack task; both outlive the controller.
  ScriptedController(KernelTask& hci, KernelTask& stack);
  ~ScriptedController();
  ScriptedController(const ScriptedController&) = delete;
  ScriptedController& operator=(const ScriptedController&) = delete;

  void SetOrder(Order order) { order_ = order; }
  // Strict: a packet no expectation takes fails at once.
  void SetStrict(bool strict) { strict_ = strict; }

  // The stack will send a packet matching pattern; the controller then
  // answers with the given packets, in order.
  void Expect(const HciPattern& pattern, std::vector<HciPacket> answers,
              SourceLoc where = SourceLoc::current());

  // A standing answer: every packet matching pattern, any number of times
  // (none at all is no failure), is answered with answers. Expectations
  // are tried first. For commands the layer under test sends along the way
  // without being what the test is about (scan settings, ...).
  void Allow(const HciPattern& pattern, std::vector<HciPacket> answers);
  void Allow(const HciPattern& pattern, std::initializer_list<const HciPacket*> answers);

  // Runs fn in the stack task, then Pump().
  void Stack(const std::function<void()>& fn, SourceLoc where = SourceLoc::current());
  // Takes every packet the stack has handed to the HCI task, matches it and
  // delivers the answers, until the stack sends nothing more.
  void Pump(SourceLoc where = SourceLoc::current());
  // Posts one packet to the stack task as the HCI task does, lets the stack
  // task handle it, then Pump().
  void Inject(const HciPacket& packet, SourceLoc where = SourceLoc::current());
  void Event(const Bytes& event_bytes, SourceLoc where = SourceLoc::current());
  void Acl(const Bytes& acl_bytes, SourceLoc where = SourceLoc::current());

  // Packets no expectation took, since the last call, in the order sent.
  std::vector<SentPacket> TakeSent(SourceLoc where = SourceLoc::current());
  // Every packet handed to the HCI task since the controller began.
  std::vector<SentPacket> History() const { return history_; }
  size_t Unmet() const { return expects_.size(); }

  // Fails each unmet expectation at its own line and forgets it; in strict
  // mode also fails the packets nobody took. Forgets the answers not yet given.
  void Verify();
  // Frees what the stack handed to the HCI task and not yet taken, without a check.
  void Discard();

 private:
  struct Expectation {
    HciPattern pattern;
    std::vector<HciPacket> answers;
    SourceLoc where;
  };
  void take(SourceLoc where);
  void match(const SentPacket& sent, SourceLoc where);
  bool allowed(const SentPacket& sent);
  void deliver(const HciPacket& packet);

  KernelTask& hci_;
  KernelTask& stack_;
  Order order_ = Order::kStrict;
  bool strict_ = false;
  std::deque<Expectation> expects_;
  std::vector<Expectation> allowed_;
  std::deque<HciPacket> answers_;
  std::vector<SentPacket> untaken_;
  std::vector<SentPacket> history_;
};

std::string Describe(uint16_t event, const Bytes& bytes);

// Test fixture with the three kernel tasks a stack test needs in the places
// of the HCI task (0), the stack task (1) and the APPL task (2), and the
// scripted controller. InitStack() runs in the stack task at the start;
// TearDown verifies the controller, empties the command flow, the timer
// lists and every mailbox, then fails the test when a pool buffer was not
// returned (KernelTest).
class ScriptedStackTest : public KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual void InitStack() {}

  // Runs fn in the stack task and lets the controller answer.
  void Stack(const std::function<void()>& fn, SourceLoc where = SourceLoc::current()) {
    controller_->Stack(fn, where);
  }
  // n seconds of the stack task's one-second list (n ticks of its kernel
  // timer 0), then the controller answers what the expired timers sent.
  void Seconds(int n, SourceLoc where = SourceLoc::current());
  // n ticks (100 ms each) of the stack task's quick list, likewise.
  void QuickTicks(int n, SourceLoc where = SourceLoc::current());
  // Messages of the application task's mailbox (default 1: the HCI mirror
  // copies and events) since the last call.
  std::vector<SentPacket> TakeAppl(uint8_t mbox = TASK_MBOX_1);

  std::unique_ptr<KernelTask> hci_;
  std::unique_ptr<KernelTask> btu_;
  std::unique_ptr<KernelTask> appl_;
  std::unique_ptr<ScriptedController> controller_;
};

}  // namespace zml::test

// EXPECT_CMD_PACKET_OUT(controller, kCmd, &kEvt1, &kEvt2): the stack sends a
// command matching kCmd (an HciPattern); the controller answers with the
// packets pointed to, in order. A failure names the line of the macro.
#define EXPECT_CMD_PACKET_OUT(controller, pattern, ...) \
  (controller).Expect((pattern), ::zml::test::AnswerList({__VA_ARGS__}), ::zml::test::SourceLoc::current())
// Same for ACL and SCO data the stack sends.
#define EXPECT_ACL_PACKET_OUT(controller, pattern, ...) EXPECT_CMD_PACKET_OUT(controller, pattern, __VA_ARGS__)
