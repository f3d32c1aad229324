/*
 * Runs the stack task's message and timer handlers on bytes taken from an input, with kernel tasks
 * that are created once. Records become pool buffers or seconds of timer ticks, and what the stack
 * sends waits in the HCI and application mailboxes until it is drained. Start has to come first,
 * because it creates the tasks and records the free pool counts. The release functions belong
 * before EndInput, whose last step compares the pools with those counts.
 */
#include "tests/fuzz/support/stack_fuzz.h"

#include <sanitizer/asan_interface.h>

#include <cstring>
#include <memory>

#include "main/ksv_bringup.h"
#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_int.h"
#include "stack/btu/btu.h"
#include "stack/btu/hcimsgs.h"
#include "stack/l2cap/l2c_int.h"
#include "tests/fuzz/hci/fuzz_guard.h"

namespace stack_fuzz {
namespace {

std::unique_ptr<zml::test::KernelTask> g_hci;
std::unique_ptr<zml::test::KernelTask> g_btu;
std::unique_ptr<zml::test::KernelTask> g_appl;
hci_fuzz::PoolCounts g_pools;

}  // namespace

void Start() {
  hci_fuzz::GuardInit();
  GKI_init();
  g_hci = std::make_unique<zml::test::KernelTask>(HCI_TASK, "HCI");
  g_btu = std::make_unique<zml::test::KernelTask>(BTU_TASK, "BTU");
  g_appl = std::make_unique<zml::test::KernelTask>(APPL_TASK, "APPL");
  // Taken after the tasks exist, so buffers they may hold count as part of the clean state.
  g_pools.Snapshot();
}

zml::test::KernelTask& Hci() { return *g_hci; }
zml::test::KernelTask& Btu() { return *g_btu; }
zml::test::KernelTask& Appl() { return *g_appl; }

void StartStack() {
  KSV_Init();
  btm_init();
  l2cb = tL2C_CB{};
}

void DeviceUp() {
  btm_cb.devcb.state = BTM_DEV_STATE_READY;
  std::memset(btm_cb.devcb.local_features, 0xFF, sizeof(btm_cb.devcb.local_features));
  btu_cb.hci_cmd_cb[0].cmd_window = 8;
}

void HandlePoisoned(BT_HDR* p, void (*handle)(BT_HDR*)) {
  // Both ends are worked out before handle runs, because handle may free p and its header could
  // then no longer be relied on.
  uint8_t* end = bt_hdr_payload(p) + p->len;
  uint8_t* buf_end = reinterpret_cast<uint8_t*>(p) + GKI_get_buf_size(p);
  ASAN_POISON_MEMORY_REGION(end, static_cast<size_t>(buf_end - end));
  handle(p);
  ASAN_UNPOISON_MEMORY_REGION(end, static_cast<size_t>(buf_end - end));
}

BT_HDR* NewEvent(const uint8_t* bytes, size_t n) {
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_2));
  if (!p) return nullptr;
  const size_t room = GKI_get_buf_size(p) - BT_HDR_SIZE;
  if (n > room) n = room;
  p->event = MSG_CLASS_HCI_EVT;
  p->offset = 0;
  p->layer_specific = 0;
  p->len = static_cast<uint16_t>(n);
  if (n) std::memcpy(bt_hdr_payload(p), bytes, n);
  return p;
}

void DeliverEvent(const uint8_t* bytes, size_t n) {
  if (BT_HDR* p = NewEvent(bytes, n)) HandlePoisoned(p, btu_process_mbox_msg);
}

void FeedRecords(zml::ByteReader& in, size_t max_records, uint8_t seconds_mod,
                 void (*deliver)(const uint8_t*, size_t), bool (*other)(uint8_t n, zml::ByteReader& in)) {
  constexpr uint8_t kSecondsRecord = 0xFF;
  for (size_t records = 0; records < max_records && in.remaining() > 0; ++records) {
    const uint8_t n = in.u8();
    if (n == kSecondsRecord) {
      // The modulus must not be 0. With seconds_mod 10, a byte of 23 lets three seconds pass, and
      // a byte of 20 none.
      const uint8_t seconds = in.remaining() ? in.u8() % seconds_mod : 1;
      for (uint8_t s = 0; s < seconds; ++s) btu_process_timer_evt();
      continue;
    }
    // Asked only after the seconds record is ruled out, so other never sees 0xFF. When it returns
    // false it should have read nothing, or the event below starts late.
    if (other && other(n, in)) continue;
    const size_t take = n < in.remaining() ? n : in.remaining();
    deliver(in.view(take), take);
  }
}

void ReleaseSecurity() {
  while (void* e = GKI_dequeue(&btm_cb.sec.sec_pending_q)) GKI_freebuf(e);
  btm_cb.devcb.p_stored_link_key_cmpl_cb = nullptr;
}

void ReleaseLinks() {
  for (l2c_lcb& lcb : l2cb.lcb_pool)
    if (lcb.in_use) l2cu_release_lcb(&lcb);
  // A partial packet the HCI side was left filling (a fragment it skipped
  // ends no write) is handed to it at the release; no fragment follows here.
  if (BT_HDR* p = l2cb.p_hcit_orphan) {
    l2cb.p_hcit_orphan = nullptr;
    GKI_freebuf(p);
  }
}

// Call it in the stack task, since GKI_read_mbox names no task and reads the mailbox of the
// running one.
void ReleaseCommandFlow() {
  btm_acl_reset_paging();
  btu_hcif_flush_cmd_queue();
  GKI_init_timer_list(&btu_cb.timer_queue);
  GKI_init_timer_list(&btu_cb.quick_timer_queue);
  while (void* p = GKI_read_mbox(TASK_MBOX_0)) GKI_freebuf(p);
}

void CheckCommand(const BT_HDR* p) {
  if ((p->event & 0xFF00) != MSG_CLASS_HCI_CMD_TX) return;
  zml::ByteReader r(bt_hdr_payload(p), p->len);
  r.skip(2);
  const uint8_t param_len = r.u8();
  // The 3 covers two opcode bytes and the length byte, so a command with five parameter bytes must
  // have len 8.
  if (!r.ok() || p->len != 3u + param_len) hci_fuzz::Fail("command handed to the HCI task with a wrong length");
}

void DrainHci(void (*check)(const BT_HDR*)) {
  // Run inside the HCI task so that mailbox 2 is that task's own. Each packet is freed after its
  // check, which therefore must not keep the pointer.
  g_hci->Run([check] {
    while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_2))) {
      if (check) check(p);
      GKI_freebuf(p);
    }
  });
}

void EndInput(void (*check_hci)(const BT_HDR*), void (*check_appl)(const BT_HDR*)) {
  DrainHci(check_hci);
  g_appl->Run([check_appl] {
    while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_1))) {
      if (check_appl) check_appl(p);
      GKI_freebuf(p);
    }
  });
  // Last, because a message still waiting in either mailbox would be counted as a buffer not
  // returned.
  g_pools.CheckAllReturned();
}

}  // namespace stack_fuzz
