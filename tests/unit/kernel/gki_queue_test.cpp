// Buffer queues and task mailboxes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/gki.h"
#include "kernel/gki_int.h"
#include "tests/support/pool_check.h"

namespace {

using zml::test::KernelTask;
using zml::test::KernelTest;
using zml::test::LogCapture;

// Checks the kernel's buffer queues and task mailboxes through their public calls and, behind
// those, through the header stored in front of each buffer. The queue tests share one queue and
// four buffers made by the fixture, which drains the queue before it frees them. The mailbox tests
// send from the test thread or from helper threads and read inside a kernel task, since a read
// works on the mailboxes of the calling task. Refused operations are recognised by their exception
// line in the captured log and by a queue, mailbox or pool count that did not change.
std::string ExceptionLine(uint16_t code, const char* text) {
  return "* GKI_exception(): " + std::to_string(code) + " " + text;
}

// The header ends where the caller's data begins, so stepping back BUFFER_HDR_SIZE bytes reaches
// it. This lets a test read status, p_next and task_id; p must come from GKI_getbuf and must not
// be null.
gki_buf_hdr* HdrOf(void* p) {
  return reinterpret_cast<gki_buf_hdr*>(static_cast<uint8_t*>(p) - BUFFER_HDR_SIZE);
}

// The buffers of a queue, first to last, walked through getfirst/getnext.
std::vector<void*> Contents(gki_buf_q& q) {
  std::vector<void*> out;
  for (void* p = GKI_getfirst(&q); p; p = GKI_getnext(p)) out.push_back(p);
  return out;
}

// Owns the queue and the four buffers for the length of one test. A test may leave buffers queued,
// but it must not free them, because TearDown frees all four through buf_.
class QueueTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    GKI_init_q(&q_);
    for (auto& b : buf_) b = GKI_getbuf(16);
  }
  void TearDown() override {
    // Unlinks whatever the test left queued, so that no buffer is freed while the queue still
    // points to it.
    while (GKI_dequeue(&q_)) {
    }
    for (void* b : buf_) GKI_freebuf(b);
    KernelTest::TearDown();
  }
  gki_buf_q q_;
  void* buf_[4];
};

// Queue operations as a table: a sequence of steps and the queue's contents after it.
enum class Op { Tail, Head, Dequeue, Remove };
struct Step {
  Op op;
  int buf;  // index into buf_ (Tail, Head, Remove); expected result for Dequeue/Remove (-1: null)
  // The checks test for < 0, so the default -2 counts as null just like -1. A Dequeue or Remove
  // step that should yield a buffer must therefore state its index. Dequeue ignores buf:
  // {Op::Dequeue, 0, 0} expects buf_[0] because of the last 0.
  int expect = -2;
};
struct QueueCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<int> contents;  // first to last
};

// Runs each case on the same queue and then compares the walked contents, the count, the last
// pointer, the empty flag and the buffer states. The last-pointer case shows why an append follows
// a removal: after tail 0, 1, 2 and removal of 2, appending 3 must give 0, 1, 3, which needs the
// last pointer to be back on 1.
TEST_F(QueueTest, OperationsKeepOrderCountAndEnds) {
  const std::vector<QueueCase> cases = {
      {"tail keeps arrival order", {{Op::Tail, 0}, {Op::Tail, 1}, {Op::Tail, 2}}, {0, 1, 2}},
      {"head goes in front", {{Op::Tail, 0}, {Op::Head, 1}, {Op::Head, 2}}, {2, 1, 0}},
      {"head into an empty queue", {{Op::Head, 3}, {Op::Tail, 0}}, {3, 0}},
      {"dequeue takes the first", {{Op::Tail, 0}, {Op::Tail, 1}, {Op::Dequeue, 0, 0}}, {1}},
      {"dequeue of an empty queue", {{Op::Dequeue, 0, -1}}, {}},
      {"remove the middle", {{Op::Tail, 0}, {Op::Tail, 1}, {Op::Tail, 2}, {Op::Remove, 1, 1}}, {0, 2}},
      {"remove the last moves the last pointer back",
       {{Op::Tail, 0}, {Op::Tail, 1}, {Op::Tail, 2}, {Op::Remove, 2, 2}, {Op::Tail, 3}},
       {0, 1, 3}},
      {"remove the first", {{Op::Tail, 0}, {Op::Tail, 1}, {Op::Remove, 0, 0}}, {1}},
      {"remove a buffer not in the queue", {{Op::Tail, 0}, {Op::Tail, 1}, {Op::Remove, 3, -1}}, {0, 1}},
      {"remove the only buffer", {{Op::Tail, 2}, {Op::Remove, 2, 2}, {Op::Tail, 1}}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& s : c.steps) {
      switch (s.op) {
        case Op::Tail: GKI_enqueue(&q_, buf_[s.buf]); break;
        case Op::Head: GKI_enqueue_head(&q_, buf_[s.buf]); break;
        case Op::Dequeue: {
          void* p = GKI_dequeue(&q_);
          EXPECT_EQ(p, s.expect < 0 ? nullptr : buf_[s.expect]);
          if (p) {
            // The state has to be reset on the way out, because enqueueing refuses a buffer that
            // is still marked as linked and later cases use the same buffers again.
            EXPECT_EQ(HdrOf(p)->status, BUF_STATUS_UNLINKED);
          }
          break;
        }
        case Op::Remove: {
          void* p = GKI_remove_from_queue(&q_, buf_[s.buf]);
          EXPECT_EQ(p, s.expect < 0 ? nullptr : buf_[s.expect]);
          if (p) {
            EXPECT_EQ(HdrOf(p)->status, BUF_STATUS_UNLINKED);
            EXPECT_EQ(HdrOf(p)->p_next, nullptr);
          }
          break;
        }
      }
    }
    std::vector<void*> expected;
    for (int i : c.contents) expected.push_back(buf_[i]);
    EXPECT_EQ(Contents(q_), expected);
    EXPECT_EQ(q_.count, expected.size());
    // Checked apart from the contents, since a walk from the front follows only the next pointers
    // and would not notice a stale last pointer.
    EXPECT_EQ(q_.p_last, expected.empty() ? nullptr : expected.back());
    EXPECT_EQ(GKI_queue_is_empty(&q_), expected.empty() ? TRUE : FALSE);
    for (void* p : expected) EXPECT_EQ(HdrOf(p)->status, BUF_STATUS_QUEUED);
    // Empties the queue for the next case, which expects to start with no contents and with all
    // four buffers unlinked.
    while (GKI_dequeue(&q_)) {
    }
  }
  EXPECT_EQ(GKI_dequeue(nullptr), nullptr);
}

// Buffer 0 stays queued throughout and buffer 1 is the one that gets damaged. Every refused insert
// must log its exception and leave the queue holding just buffer 0.
TEST_F(QueueTest, InsertingALinkedOrDamagedBufferIsRefused) {
  GKI_enqueue(&q_, buf_[0]);
  struct Case {
    const char* name;
    bool head;
    int buf;
    bool damage;
    uint16_t code;
    const char* text;
  };
  const Case cases[] = {
      {"tail, already queued", false, 0, false, GKI_ERROR_ENQUEUE_BUF_LINKED, "Eneueue - buf already linked"},
      {"head, already queued", true, 0, false, GKI_ERROR_ENQUEUE_BUF_LINKED,
       "Eneueue head - buf already linked"},
      {"tail, trailer overwritten", false, 1, true, GKI_ERROR_BUF_CORRUPTED, "Enqueue - Buffer corrupted"},
      {"head, trailer overwritten", true, 1, true, GKI_ERROR_BUF_CORRUPTED, "Enqueue - Buffer corrupted"},
      // A null buffer is reported like a damaged one, never dereferenced.
      {"tail, null buffer", false, -1, false, GKI_ERROR_BUF_CORRUPTED, "Enqueue - Buffer corrupted"},
      {"head, null buffer", true, -1, false, GKI_ERROR_BUF_CORRUPTED, "Enqueue - Buffer corrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t* p = c.buf < 0 ? nullptr : static_cast<uint8_t*>(buf_[c.buf]);
    uint16_t size = p ? GKI_get_buf_size(p) : 0;
    // The byte directly after the usable size belongs to the trailer that the kernel checks. XOR
    // with a non-zero value is sure to change it, whatever it holds. The null cases have damage
    // false, so p is not indexed there.
    if (c.damage) p[size] ^= 0x5A;
    LogCapture log;
    if (c.head) GKI_enqueue_head(&q_, p);
    else GKI_enqueue(&q_, p);
    EXPECT_TRUE(log.Contains(ExceptionLine(c.code, c.text)));
    EXPECT_EQ(q_.count, 1);
    EXPECT_EQ(Contents(q_), std::vector<void*>{buf_[0]});
    // A second XOR with the same value restores the byte. Without it the next damage case would
    // repair buffer 1 instead of damaging it, and TearDown would free a damaged buffer.
    if (c.damage) p[size] ^= 0x5A;
  }
}

// Another thread dequeueing at the same time never makes a removal hand back
// a buffer other than the one asked for: the check that the buffer is first
// and its unlinking happen under one hold of the kernel lock.
TEST_F(QueueTest, RemovalRacingADequeueReturnsOnlyTheBufferAskedFor) {
  constexpr int kRounds = 200000;
  int wrong = 0;
  std::atomic<bool> stop{false};
  // The other thread takes whatever is first and hands it back; this thread
  // alone puts buffers into the queue, so each buffer has one owner.
  std::mutex mu;
  // Buffers taken by the other thread, waiting to be collected; guarded by mu.
  std::vector<void*> handed_back;
  std::thread other([&] {
    while (!stop.load()) {
      if (void* p = GKI_dequeue(&q_)) {
        std::lock_guard<std::mutex> lk(mu);
        handed_back.push_back(p);
      }
    }
  });
  // The buffers this thread holds at the moment. Both start here, then move between home, the
  // queue and handed_back.
  std::vector<void*> home = {buf_[0], buf_[1]};
  for (int i = 0; i < kRounds; ++i) {
    {
      std::lock_guard<std::mutex> lk(mu);
      home.insert(home.end(), handed_back.begin(), handed_back.end());
      handed_back.clear();
    }
    for (void* p : home) {
      // Buffer 0 goes to the front, so the removal below mostly asks for the first buffer, which
      // is the one the other thread is about to dequeue.
      if (p == buf_[0]) GKI_enqueue_head(&q_, p);
      else GKI_enqueue(&q_, p);
    }
    home.clear();
    // Null is a valid outcome: the other thread took buffer 0 first, and it comes home through
    // handed_back in a later round.
    if (void* got = GKI_remove_from_queue(&q_, buf_[0])) {
      wrong += got != buf_[0];
      home.push_back(got);
    }
  }
  // The thread must have ended before TearDown drains the queue and frees the buffers. Where the
  // two buffers are by then does not matter, as TearDown reaches them through buf_.
  stop = true;
  other.join();
  EXPECT_EQ(wrong, 0);
}

class MailboxTest : public KernelTest {};

// Both messages go to the same mailbox before the task looks, so they share a single event bit.
// One wait therefore has to be followed by reads until null, not by one read per event.
TEST_F(MailboxTest, MessagesAreReadInTheOrderSentAndSetTheMailboxEvent) {
  KernelTask task(BTU_TASK, "BTU");
  void* first = GKI_getbuf(10);
  void* second = GKI_getbuf(10);
  GKI_send_msg(BTU_TASK, TASK_MBOX_2, first);
  GKI_send_msg(BTU_TASK, TASK_MBOX_2, second);
  EXPECT_EQ(HdrOf(first)->task_id, BTU_TASK);  // the destination owns it now
  EXPECT_EQ(HdrOf(first)->status, BUF_STATUS_QUEUED);

  uint16_t evt = 0;
  std::vector<void*> read;
  task.Run([&] {
    evt = GKI_wait(TASK_MBOX_2_EVT_MASK, 0);
    while (void* p = GKI_read_mbox(TASK_MBOX_2)) read.push_back(p);
  });
  EXPECT_EQ(evt, TASK_MBOX_2_EVT_MASK);
  EXPECT_EQ(read, (std::vector<void*>{first, second}));
  for (void* p : read) {
    EXPECT_EQ(HdrOf(p)->status, BUF_STATUS_UNLINKED);
    GKI_freebuf(p);
  }
}

TEST_F(MailboxTest, ReadingReturnsNullForEmptyOrUnknownMailboxAndOutsideATask) {
  KernelTask task(HCI_TASK, "HCI");
  void* msg = GKI_getbuf(10);
  GKI_send_msg(HCI_TASK, TASK_MBOX_0, msg);
  EXPECT_EQ(GKI_read_mbox(TASK_MBOX_0), nullptr);  // the test thread is no task
  // The results start out as msg, so a null afterwards proves that the read really returned null.
  void* from_other = msg;
  void* from_bad = msg;
  void* got = nullptr;
  task.Run([&] {
    from_other = GKI_read_mbox(TASK_MBOX_1);
    from_bad = GKI_read_mbox(4);
    // Read last, to show that the failed reads, including the one from the test thread, left the
    // message in place.
    got = GKI_read_mbox(TASK_MBOX_0);
  });
  EXPECT_EQ(from_other, nullptr);
  EXPECT_EQ(from_bad, nullptr);
  EXPECT_EQ(got, msg);
  GKI_freebuf(got);
}

TEST_F(MailboxTest, UnknownDestinationReturnsTheBufferToItsPool) {
  // This task has to exist, so that the case with mailbox 4 is refused for its mailbox number
  // alone.
  KernelTask task(APPL_TASK, "APPL");
  GKI_exit_task(SBC_TASK);  // never created: same as a stopped task
  struct Case {
    const char* name;
    uint8_t task;
    uint8_t mbox;
  };
  const Case cases[] = {
      {"task 5 never created", 5, 0},
      {"task id above 5", 6, 0},
      {"mailbox above 3", APPL_TASK, 4},
      {"stopped task", SBC_TASK, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before GKI_getbuf, so equal counts at the end mean that the refused send gave the
    // buffer back. The test must not free msg itself.
    uint16_t free_before = GKI_poolfreecount(0);
    void* msg = GKI_getbuf(10);
    LogCapture log;
    GKI_send_msg(c.task, c.mbox, msg);
    EXPECT_TRUE(log.Contains(ExceptionLine(GKI_ERROR_SEND_MSG_BAD_DEST, "Sending to unknown dest")));
    EXPECT_EQ(GKI_poolfreecount(0), free_before);
  }
}

// Unlike a send to an unknown destination, these refusals leave the buffer with its holder: the
// queued one stays in q and the damaged one is still the test's to free.
TEST_F(MailboxTest, LinkedOrDamagedBufferIsNeitherSentNorFreed) {
  KernelTask task(APPL_TASK, "APPL");
  gki_buf_q q;
  GKI_init_q(&q);
  void* queued = GKI_getbuf(10);
  GKI_enqueue(&q, queued);
  void* damaged = GKI_getbuf(10);
  static_cast<uint8_t*>(damaged)[GKI_get_buf_size(damaged)] ^= 1;
  {
    LogCapture log;
    GKI_send_msg(APPL_TASK, 0, queued);
    EXPECT_TRUE(log.Contains(ExceptionLine(GKI_ERROR_SEND_MSG_BUF_LINKED, "Send - buffer linked")));
  }
  {
    LogCapture log;
    GKI_send_msg(APPL_TASK, 0, damaged);
    EXPECT_TRUE(log.Contains(ExceptionLine(GKI_ERROR_BUF_CORRUPTED, "Send - Buffer corrupted")));
  }
  void* got = queued;
  task.Run([&] { got = GKI_read_mbox(0); });
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(q.count, 1);
  EXPECT_EQ(GKI_dequeue(&q), queued);
  GKI_freebuf(queued);
  // Flips the same bit back, so that the buffer is whole again when it is freed.
  static_cast<uint8_t*>(damaged)[GKI_get_buf_size(damaged)] ^= 1;
  GKI_freebuf(damaged);
}

// Each message carries its sender in the high byte and its number in the low byte: sender 2,
// message 7 is 0x0207. The low byte limits kEach to 256.
TEST_F(MailboxTest, MessagesFromManyThreadsAllArrive) {
  KernelTask task(BTU_TASK, "BTU");
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
        // A sender that gets no buffer skips that number, which shows up below as a wrong order or
        // as fewer than 160 messages.
        if (!p) continue;
        p->event = static_cast<uint16_t>(t << 8 | i);
        GKI_send_msg(BTU_TASK, TASK_MBOX_0, p);
      }
    });
  }
  // All sends are finished before the task starts reading, so the first null means that the
  // mailbox is truly drained and not just empty for a moment.
  for (auto& s : senders) s.join();
  std::vector<int> next(kThreads, 0);
  bool in_order = true;
  int received = 0;
  task.Run([&] {
    while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) {
      int t = p->event >> 8;
      // next[t] is the number expected from sender t. Messages of different senders may interleave
      // freely; only the order within one sender is checked.
      if ((p->event & 0xFF) != next[t]) in_order = false;
      ++next[t];
      ++received;
      GKI_freebuf(p);
    }
  });
  EXPECT_TRUE(in_order) << "each sender's messages keep their order";
  EXPECT_EQ(received, kThreads * kEach);
}

}  // namespace
