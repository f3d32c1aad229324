#include "tests/unit/btu/btu_fixture.h"

#include <cstring>

#include "kernel/gki.h"
#include "stack/btu/btu.h"

namespace btu_test {

namespace {
std::vector<Msg> drain(uint8_t mbox) {
  std::vector<Msg> out;
  while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(mbox))) {
    const uint8_t* d = bt_hdr_payload(p);
    out.push_back(Msg{p->event, Bytes(d, d + p->len), p});
    GKI_freebuf(p);
  }
  return out;
}
}  // namespace

BT_HDR* MakeMsg(uint16_t event, const Bytes& payload, uint16_t offset) {
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_2));
  if (!p) return nullptr;
  p->event = event;
  p->offset = offset;
  p->layer_specific = 0;
  p->len = static_cast<uint16_t>(payload.size());
  if (!payload.empty()) std::memcpy(bt_hdr_payload(p), payload.data(), payload.size());
  return p;
}

void BtuTest::SetUp() {
  KernelTest::SetUp();
  ResetAll();
  hci_ = std::make_unique<zml::test::KernelTask>(HCI_TASK, "HCI");
  btu_ = std::make_unique<zml::test::KernelTask>(BTU_TASK, "BTU");
  appl_ = std::make_unique<zml::test::KernelTask>(APPL_TASK, "APPL");
  Btu([] { KSV_Init(); });
}

void BtuTest::TearDown() {
  Btu([] {
    btu_hcif_flush_cmd_queue();
    GKI_init_timer_list(&btu_cb.timer_queue);
    GKI_init_timer_list(&btu_cb.quick_timer_queue);
    while (void* p = GKI_read_mbox(TASK_MBOX_0)) GKI_freebuf(p);
    while (void* p = GKI_read_mbox(TASK_MBOX_2)) GKI_freebuf(p);
  });
  TakeSent();
  TakeAppl();
  appl_.reset();
  btu_.reset();
  hci_.reset();
  KernelTest::TearDown();
}

void BtuTest::Btu(const std::function<void()>& fn) { btu_->Run(fn); }

std::vector<Msg> BtuTest::TakeSent() {
  std::vector<Msg> out;
  hci_->Run([&] { out = drain(TASK_MBOX_2); });
  return out;
}

std::vector<Bytes> BtuTest::TakeSentCommands() {
  std::vector<Bytes> out;
  for (const Msg& m : TakeSent()) {
    EXPECT_EQ(m.event, 0x2000) << "not an HCI command for controller 0";
    out.push_back(m.bytes);
  }
  return out;
}

std::vector<Msg> BtuTest::TakeAppl() {
  std::vector<Msg> out;
  appl_->Run([&] { out = drain(TASK_MBOX_1); });
  return out;
}

void BtuTest::Event(const Bytes& bytes) {
  Btu([&] {
    BT_HDR* p = MakeMsg(0x1000, bytes);
    ASSERT_NE(p, nullptr);
    btu_process_mbox_msg(p);
  });
}

void BtuTest::Seconds(int n) {
  Btu([n] {
    for (int i = 0; i < n; ++i) btu_process_timer_evt();
  });
}

void BtuTest::ResetFlow() {
  Btu([] {
    btu_hcif_flush_cmd_queue();
    btu_stop_timer(&btu_cb.hci_cmd_cb[0].cmd_cmpl_timer);
    btu_cb.hci_cmd_cb[0].cmd_window = 1;
  });
}

}  // namespace btu_test
