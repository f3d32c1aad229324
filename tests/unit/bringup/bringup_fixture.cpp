#include "tests/unit/bringup/bringup_fixture.h"

#include <algorithm>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel/gki.h"
#include "main/ksv_bringup.h"
#include "stack/btm/btm_dev.h"
#include "stack/btm/btm_int.h"
#include "stack/btu/btu.h"
#include "stack/l2cap/l2c_int.h"
#include "transport/hcilp.h"
#include "transport/hcisu.h"
#include "transport/upio.h"
#include "transport/userial.h"

namespace bringup_test {
namespace {
std::mutex g_mu;
std::vector<std::string> g_calls;
bool g_continue = false;

void notef(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void notef(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  Note(buf);
}

std::vector<BT_HDR*> drain(uint8_t mbox) {
  std::vector<BT_HDR*> out;
  while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(mbox))) out.push_back(p);
  return out;
}
}  // namespace

std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_calls;
}
void ClearCalls() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_calls.clear();
}
void Note(const std::string& line) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_calls.push_back(line);
}
void SetContinueAfterReset(bool on) { g_continue = on; }
bool ContinueAfterReset() { return g_continue; }

void BringupTest::SetUp() {
  KernelTest::SetUp();
  ClearCalls();
  g_continue = false;
  hci_ = std::make_unique<zml::test::KernelTask>(HCI_TASK, "HCI");
  btu_ = std::make_unique<zml::test::KernelTask>(BTU_TASK, "BTU");
  appl_ = std::make_unique<zml::test::KernelTask>(APPL_TASK, "APPL");
  Btu([] {
    KSV_Init();
    btm_init();
    l2cb = tL2C_CB{};
    HCILP_Init(0);
  });
}

void BringupTest::TearDown() {
  Btu([] {
    btu_hcif_flush_cmd_queue();
    GKI_init_timer_list(&btu_cb.timer_queue);
    GKI_init_timer_list(&btu_cb.quick_timer_queue);
    while (void* p = GKI_read_mbox(TASK_MBOX_0)) GKI_freebuf(p);
  });
  TakeCommands();
  appl_->Run([] {
    while (void* p = GKI_read_mbox(TASK_MBOX_1)) GKI_freebuf(p);
  });
  appl_.reset();
  btu_.reset();
  hci_.reset();
  KernelTest::TearDown();
}

void BringupTest::Btu(const std::function<void()>& fn) { btu_->Run(fn); }

std::vector<Cmd> BringupTest::TakeCommands() {
  std::vector<Cmd> out;
  hci_->Run([&] {
    for (BT_HDR* p : drain(TASK_MBOX_2)) {
      const uint8_t* d = bt_hdr_payload(p);
      if (p->len >= 3) out.push_back(Cmd{static_cast<uint16_t>(d[0] | d[1] << 8), Bytes(d + 3, d + p->len)});
      GKI_freebuf(p);
    }
  });
  return out;
}

std::vector<uint16_t> BringupTest::TakeOpcodes() {
  std::vector<uint16_t> ops;
  for (const Cmd& c : TakeCommands()) ops.push_back(c.opcode);
  return ops;
}

void BringupTest::Event(const Bytes& bytes) {
  Btu([&] {
    BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_2));
    ASSERT_NE(p, nullptr);
    p->event = MSG_CLASS_HCI_EVT;
    p->offset = 0;
    p->layer_specific = 0;
    p->len = static_cast<uint16_t>(bytes.size());
    std::memcpy(bt_hdr_payload(p), bytes.data(), bytes.size());
    btu_process_mbox_msg(p);
  });
  // The stack task passes each event on to the application task.
  appl_->Run([] {
    while (void* p = GKI_read_mbox(TASK_MBOX_1)) GKI_freebuf(p);
  });
}

void BringupTest::Complete(uint16_t opcode, const Bytes& ret) {
  // Command Complete: event code, parameter length, one command credit, opcode, return parameters.
  Bytes ev(5 + ret.size());
  ev[0] = 0x0E;
  ev[1] = static_cast<uint8_t>(3 + ret.size());
  ev[2] = 0x01;
  ev[3] = static_cast<uint8_t>(opcode);
  ev[4] = static_cast<uint8_t>(opcode >> 8);
  std::copy(ret.begin(), ret.end(), ev.begin() + 5);
  Event(ev);
}

void BringupTest::Seconds(int n) {
  Btu([n] {
    for (int i = 0; i < n; ++i) btu_process_timer_evt();
  });
}

}  // namespace bringup_test

using bringup_test::notef;

// --- The HCI task's senders: packets go to the HCI task's mailbox 2.
void ksv_hcisu_send(BT_HDR* p_msg, uint16_t event) {
  p_msg->event = event;
  GKI_send_msg(HCI_TASK, TASK_MBOX_2, p_msg);
}
void ksv_hcisu_lp_allow_bt_device_sleep() {}
void ksv_hcisu_start_quick_timer(timer_list_ent* p_tle, uint16_t type, uint32_t ticks) {
  p_tle->type = type;
  notef("start_quick_timer %u %u", type, ticks);
}
void ksv_hcisu_stop_quick_timer(timer_list_ent*) { notef("stop_quick_timer"); }

// --- Wake lines and the serial port.
void UPIO_Set(uint8_t type, uint8_t pio, uint8_t state) { notef("UPIO_Set %u %u %u", type, pio, state); }
uint32_t UPIO_Read(uint8_t, uint8_t) { return 0; }
uint32_t USERIAL_GetLineSpeed(uint8_t baud) {
  static constexpr uint32_t rates[] = {300,    600,    1200,   2400,    9600,    19200,   57600,   115200,
                                       230400, 460800, 921600, 1000000, 1500000, 2000000, 3000000, 4000000};
  return baud < 16 ? rates[baud] : 0;
}
void USERIAL_Ioctl(uint8_t port, uint8_t op, tUSERIAL_IOCTL_DATA* p_data) {
  notef("USERIAL_Ioctl %u %u %u", port, op, p_data ? p_data->baud : 0);
}

