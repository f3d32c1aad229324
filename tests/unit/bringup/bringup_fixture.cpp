#include "tests/unit/bringup/bringup_fixture.h"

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
#include "tests/support/call_log.h"

namespace bringup_test {
namespace {
zml::test::CallLog g_log;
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
}  // namespace

std::vector<std::string> Calls() { return g_log.Lines(); }
void ClearCalls() { g_log.Clear(); }
void Note(const std::string& line) { g_log.Note(line); }
void SetContinueAfterReset(bool on) { g_continue = on; }
bool ContinueAfterReset() { return g_continue; }

void BringupTest::SetUp() {
  // Cleared before the base set-up runs, so calls recorded during it stay in the log.
  ClearCalls();
  g_continue = false;
  ScriptedStackTest::SetUp();
}

void BringupTest::InitStack() {
  KSV_Init();
  btm_init();
  l2cb = tL2C_CB{};
  HCILP_Init(0);
}

std::vector<Cmd> BringupTest::TakeCommands(zml::test::SourceLoc where) {
  std::vector<Cmd> out;
  // A command is a 2-byte opcode, a length byte and the parameters: 03 0C 00 gives 0x0C03 with
  // none. Shorter packets are dropped.
  for (const zml::test::SentPacket& p : controller_->TakeSent(where))
    if (p.bytes.size() >= 3) out.push_back(Cmd{zml::test::OpcodeOf(p.bytes), Bytes(p.bytes.begin() + 3, p.bytes.end())});
  return out;
}

std::vector<uint16_t> BringupTest::TakeOpcodes(zml::test::SourceLoc where) {
  std::vector<uint16_t> ops;
  for (const Cmd& c : TakeCommands(where)) ops.push_back(c.opcode);
  return ops;
}

void BringupTest::Event(const Bytes& bytes, zml::test::SourceLoc where) {
  controller_->Event(bytes, where);
  // The stack task passes each event on to the application task.
  TakeAppl(TASK_MBOX_1);
}

void BringupTest::Complete(uint16_t opcode, const Bytes& ret, zml::test::SourceLoc where) {
  Event(zml::test::CommandCompleteBytes(opcode, ret), where);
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
  // No timer runs here; a test that wants the expiry calls the handler itself.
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
  // Index 10 gives 921600; 16 and above lie outside the table and give 0.
  return baud < 16 ? rates[baud] : 0;
}
void USERIAL_Ioctl(uint8_t port, uint8_t op, tUSERIAL_IOCTL_DATA* p_data) {
  notef("USERIAL_Ioctl %u %u %u", port, op, p_data ? p_data->baud : 0);
}

