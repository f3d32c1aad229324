/*
 * Plays the controller's side of a conversation with the stack under test. Packets the stack sends
 * are copied out of the HCI task's mailbox, matched on the test thread against expectations and
 * then standing answers, and the answers are queued and posted back one by one until the queue is
 * empty. Mailbox access goes through KernelTask::Run, so each step has finished before the next
 * begins and the queues need no lock. The fixture builds the tasks and the controller on a fresh
 * kernel and takes them down in reverse.
 */
#include "tests/support/scripted_controller.h"

#include <cstdio>

#include "kernel/gki.h"
#include "stack/btu/btu.h"

namespace zml::test {

namespace {
HciPattern pattern(uint16_t event, std::string_view hex) {
  HciPattern p{event, {}, {}};
  PatternHex(hex, &p.bytes, &p.mask);
  return p;
}

const char* kind_name(uint16_t event) {
  switch (event & BT_EVT_MASK) {
    case MSG_CLASS_HCI_CMD_TX: return "command";
    case MSG_CLASS_ACL_TX: return "ACL data";
    case MSG_CLASS_SCO_TX: return "SCO data";
    default: return "packet";
  }
}

std::string describe_pattern(const HciPattern& p) {
  std::string s = std::string(kind_name(p.event)) + " ";
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < p.bytes.size(); ++i) {
    if (i < p.mask.size() && p.mask[i] == 0) {
      s += "??";
    } else {
      s += kDigits[p.bytes[i] >> 4];
      s += kDigits[p.bytes[i] & 0x0F];
    }
  }
  return s;
}

std::string where_text(SourceLoc w) { return std::string(w.file_name()) + ":" + std::to_string(w.line()); }
}  // namespace

std::string Describe(uint16_t event, const Bytes& bytes) {
  char ev[8];
  std::snprintf(ev, sizeof(ev), "%04x", event);
  return std::string(kind_name(event)) + " " + ToHex(bytes) + " (event 0x" + ev + ")";
}

HciPacket Evt(std::string_view hex) { return HciPacket{MSG_CLASS_HCI_EVT, Hex(hex)}; }
HciPacket Evt(const Bytes& bytes) { return HciPacket{MSG_CLASS_HCI_EVT, bytes}; }
HciPacket AclIn(std::string_view hex) { return HciPacket{MSG_CLASS_ACL_RX, Hex(hex)}; }
HciPacket ScoIn(std::string_view hex) { return HciPacket{MSG_CLASS_SCO_RX, Hex(hex)}; }

HciPattern Cmd(std::string_view hex) { return pattern(MSG_CLASS_HCI_CMD_TX, hex); }
HciPattern Cmd(const Bytes& bytes) { return HciPattern{MSG_CLASS_HCI_CMD_TX, bytes, Bytes(bytes.size(), 0xFF)}; }
HciPattern AclOut(std::string_view hex) { return pattern(MSG_CLASS_ACL_TX, hex); }
HciPattern ScoOut(std::string_view hex) { return pattern(MSG_CLASS_SCO_TX, hex); }

bool HciPattern::Matches(uint16_t got_event, const Bytes& got) const {
  // Lengths must agree, so a masked byte may have any value but must be present.
  if (got_event != event || got.size() != bytes.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    const uint8_t m = i < mask.size() ? mask[i] : 0xFF;
    // Only the mask's bits count: with mask 0xF0, 0x3A meets 0x35, because both give 0x30.
    if ((got[i] & m) != (bytes[i] & m)) return false;
  }
  return true;
}

ScriptedController::ScriptedController(KernelTask& hci, KernelTask& stack) : hci_(hci), stack_(stack) {}

ScriptedController::~ScriptedController() { Discard(); }

void ScriptedController::Expect(const HciPattern& p, std::vector<HciPacket> answers, SourceLoc where) {
  expects_.push_back(Expectation{p, std::move(answers), where});
}

void ScriptedController::Allow(const HciPattern& p, std::vector<HciPacket> answers) {
  // This location is never reported, since standing answers are not verified.
  allowed_.push_back(Expectation{p, std::move(answers), SourceLoc::current()});
}

void ScriptedController::Allow(const HciPattern& p, std::initializer_list<const HciPacket*> answers) {
  Allow(p, AnswerList(answers));
}

void ScriptedController::Stack(const std::function<void()>& fn, SourceLoc where) {
  stack_.Run(fn);
  Pump(where);
}

void ScriptedController::take(SourceLoc where) {
  std::vector<SentPacket> got;
  hci_.Run([&] {
    while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_2))) {
      // The bytes are copied before the buffer is freed, so matching can go on outside the task.
      got.push_back(SentPacket{p->event, Payload(p), p});
      GKI_freebuf(p);
    }
  });
  for (const SentPacket& s : got) {
    history_.push_back(s);
    match(s, where);
  }
}

bool ScriptedController::allowed(const SentPacket& sent) {
  for (const Expectation& a : allowed_) {
    if (!a.pattern.Matches(sent.event, sent.bytes)) continue;
    // Copied, not moved, because the entry must serve later packets too. The first matching entry
    // wins.
    answers_.insert(answers_.end(), a.answers.begin(), a.answers.end());
    return true;
  }
  return false;
}

void ScriptedController::match(const SentPacket& sent, SourceLoc where) {
  auto same_kind = [&](const Expectation& e) { return e.pattern.event == sent.event; };
  for (auto it = expects_.begin(); it != expects_.end(); ++it) {
    // Skipping other kinds is what keeps their orders apart: with command A, ACL data X and
    // command B expected, X may come before A, but B may not.
    if (!same_kind(*it)) continue;
    if (it->pattern.Matches(sent.event, sent.bytes)) {
      for (HciPacket& a : it->answers) answers_.push_back(std::move(a));
      // The erase invalidates the iterator, and a packet meets one expectation at most, so the
      // search ends here.
      expects_.erase(it);
      return;
    }
    if (order_ == Order::kStrict) {
      // Standing answers are tried before failing, so an allowed command may come between expected
      // ones. After a failure the expectation stays queued and is compared with the next packet of
      // its kind.
      if (allowed(sent)) return;
      // The oldest expectation of this kind is the only one it may meet.
      ADD_FAILURE_AT(it->where.file_name(), it->where.line())
          << "expected " << describe_pattern(it->pattern) << "\n  the stack sent " << Describe(sent.event, sent.bytes)
          << "\n  (the stack ran from " << where_text(where) << ")";
      untaken_.push_back(sent);
      return;
    }
  }
  // Reached when no expectation of this kind is left or, in any order, when none matched.
  if (allowed(sent)) return;
  if (strict_) {
    ADD_FAILURE_AT(where.file_name(), where.line()) << "unexpected " << Describe(sent.event, sent.bytes);
  }
  untaken_.push_back(sent);
}

// The pools the HCI task takes received packets from: events from pool 2,
// ACL data from the ACL pool, SCO data from pool 6.
static uint8_t rx_pool(uint16_t msg_class) {
  switch (msg_class & BT_EVT_MASK) {
    case MSG_CLASS_ACL_RX: return HCI_ACL_POOL_ID;
    case MSG_CLASS_SCO_RX: return GKI_POOL_ID_6;
    default: return GKI_POOL_ID_2;
  }
}

void ScriptedController::deliver(const HciPacket& packet) {
  bool posted = false;
  hci_.Run([&] {
    BT_HDR* p = MakeMsg(packet.msg_class, packet.bytes, 0, rx_pool(packet.msg_class));
    if (!p) return;
    GKI_send_msg(BTU_TASK, TASK_MBOX_0, p);
    posted = true;
  });
  // Checked here because the closure can only leave early when no buffer is available; the flag
  // carries that result out of the task.
  if (!posted) {
    ADD_FAILURE() << "no buffer for " << ToHex(packet.bytes) << " to the stack task";
    return;
  }
  stack_.Run([] {
    while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) btu_process_mbox_msg(p);
  });
}

// Packets are taken again after each delivery, so new answers queue behind older ones. If a
// command is answered with E1 and E2, and E1 makes the stack send a command answered with E3, the
// stack sees E1, E2, E3.
void ScriptedController::Pump(SourceLoc where) {
  for (;;) {
    take(where);
    if (answers_.empty()) break;
    HciPacket next = std::move(answers_.front());
    answers_.pop_front();
    deliver(next);
  }
}

void ScriptedController::Inject(const HciPacket& packet, SourceLoc where) {
  // Packets already waiting are matched first, so they are not taken for reactions to this one.
  // Their answers are delivered after it.
  take(where);
  deliver(packet);
  Pump(where);
}

void ScriptedController::Event(const Bytes& event_bytes, SourceLoc where) {
  Inject(HciPacket{MSG_CLASS_HCI_EVT, event_bytes}, where);
}

void ScriptedController::Acl(const Bytes& acl_bytes, SourceLoc where) {
  Inject(HciPacket{MSG_CLASS_ACL_RX, acl_bytes}, where);
}

std::vector<SentPacket> ScriptedController::TakeSent(SourceLoc where) {
  // Answers queued by this match stay undelivered until the next Pump.
  take(where);
  std::vector<SentPacket> out;
  out.swap(untaken_);
  return out;
}

void ScriptedController::Verify() {
  for (const Expectation& e : expects_) {
    ADD_FAILURE_AT(e.where.file_name(), e.where.line())
        << "the stack never sent the expected " << describe_pattern(e.pattern);
  }
  // Clearing keeps a second call from reporting the same expectations again; standing answers and
  // the history remain.
  expects_.clear();
  answers_.clear();
  untaken_.clear();
}

void ScriptedController::Discard() {
  hci_.Run([] {
    while (void* p = GKI_read_mbox(TASK_MBOX_2)) GKI_freebuf(p);
  });
  untaken_.clear();
  answers_.clear();
}

// ---------------------------------------------------------------------------

void ScriptedStackTest::SetUp() {
  // The base class must start the kernel before any task is created. Its pool snapshot also
  // precedes InitStack, so buffers taken there must be back by the end of the test.
  KernelTest::SetUp();
  hci_ = std::make_unique<KernelTask>(HCI_TASK, "HCI");
  btu_ = std::make_unique<KernelTask>(BTU_TASK, "BTU");
  appl_ = std::make_unique<KernelTask>(APPL_TASK, "APPL");
  controller_ = std::make_unique<ScriptedController>(*hci_, *btu_);
  // Run does not pump, so packets sent by InitStack wait in the mailbox until the controller next
  // takes packets.
  btu_->Run([this] { InitStack(); });
}

void ScriptedStackTest::TearDown() {
  controller_->Verify();
  auto drain_all = [] {
    for (uint8_t mbox = 0; mbox < NUM_TASK_MBOX; ++mbox)
      while (void* p = GKI_read_mbox(mbox)) GKI_freebuf(p);
  };
  btu_->Run([&] {
    btu_hcif_flush_cmd_queue();
    GKI_init_timer_list(&btu_cb.timer_queue);
    GKI_init_timer_list(&btu_cb.quick_timer_queue);
    drain_all();
  });
  // Drained after the stack task, so that anything its cleanup might post here is freed as well.
  hci_->Run(drain_all);
  appl_->Run(drain_all);
  // The controller goes first because its destructor still runs a closure in the HCI task. The
  // tasks go before the kernel stops, because their destructors send a kernel event.
  controller_.reset();
  appl_.reset();
  btu_.reset();
  hci_.reset();
  KernelTest::TearDown();
}

void ScriptedStackTest::Seconds(int n, SourceLoc where) {
  controller_->Stack(
      [n] {
        // The ticks run back to back in one closure, so with n = 3 the controller answers only
        // after the third. A test that needs answers between ticks must call this once per tick.
        for (int i = 0; i < n; ++i) btu_process_timer_evt();
      },
      where);
}

void ScriptedStackTest::QuickTicks(int n, SourceLoc where) {
  controller_->Stack(
      [n] {
        for (int i = 0; i < n; ++i) btu_process_quick_timer_evt();
      },
      where);
}

std::vector<SentPacket> ScriptedStackTest::TakeAppl(uint8_t mbox) {
  std::vector<SentPacket> out;
  appl_->Run([&] {
    // Reads only the given mailbox; messages in the others stay until TearDown drains them.
    while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(mbox))) {
      out.push_back(SentPacket{p->event, Payload(p), p});
      GKI_freebuf(p);
    }
  });
  return out;
}

}  // namespace zml::test
