// The FM fuzz targets' shared stand-ins.
#include "tests/fuzz/support/fm_chip_doubles.h"

#include <atomic>

std::atomic<uint8_t> appl_trace_level{0};
void LogMsg(uint32_t, const char*, ...) {}

namespace fm_fuzz {

std::deque<Cmd> g_cmds;
std::deque<BT_HDR*> g_mbox;
const tBTA_SYS_REG* g_reg;
tBTM_VS_EVT_CB g_vse;

void Answer(uint16_t opcode, const uint8_t* d, size_t n) {
  if (g_cmds.empty()) return;
  // Copied and removed before the completion runs, so a command sent from inside the callback
  // queues behind the remaining ones and leaves c intact.
  Cmd c = g_cmds.front();
  g_cmds.pop_front();
  std::vector<uint8_t> ret(d, d + n);  // exactly as long as the chip sent
  tBTM_VSC_CMPL m{opcode, uint16_t(ret.size()), ret.empty() ? nullptr : ret.data()};
  c.cb(&m);
}

void AnswerWith(uint16_t opcode, const uint8_t* d, size_t n) {
  if (g_cmds.empty()) return;
  const Cmd& c = g_cmds.front();
  // Status 0, then the command's first two bytes, with 0 for a missing one. They are copied here
  // because Answer pops the command that c refers to.
  std::vector<uint8_t> ret = {0, c.p.size() > 0 ? c.p[0] : uint8_t(0), c.p.size() > 1 ? c.p[1] : uint8_t(0)};
  ret.insert(ret.end(), d, d + n);
  Answer(opcode, ret.data(), ret.size());
}

void AnswerOk(uint16_t opcode) {
  if (g_cmds.empty()) return;
  const Cmd& c = g_cmds.front();
  // A read has 1 as its second byte and its count as the third: parameters {r, 1, 4} give four
  // zeros, so the completion carries seven bytes. Otherwise no zeros are added.
  const size_t n = c.p.size() > 2 && c.p[1] == 1 ? c.p[2] : 0;
  const std::vector<uint8_t> zeros(n, 0);
  AnswerWith(opcode, zeros.data(), zeros.size());
}

// g_reg and g_vse survive, so registrations carry over to the next input.
void Reset() {
  g_cmds.clear();
  for (BT_HDR* p : g_mbox) GKI_freebuf(p);
  g_mbox.clear();
}

}  // namespace fm_fuzz

void bta_sys_register(uint8_t, const tBTA_SYS_REG* p) { fm_fuzz::g_reg = p; }
void bta_sys_sendmsg(void* p) { fm_fuzz::g_mbox.push_back(static_cast<BT_HDR*>(p)); }
uint8_t BTM_VendorSpecificCommand(uint16_t, uint8_t len, const uint8_t* p, tBTM_VSC_CMPL_CB cb) {
  if (fm_fuzz::g_cmds.size() > 64) return BTM_NO_RESOURCES;  // the device manager's buffers run out
  fm_fuzz::g_cmds.push_back({std::vector<uint8_t>(p, p + len), cb});
  return BTM_CMD_STARTED;
}
uint8_t BTM_RegisterForVSEvents(tBTM_VS_EVT_CB cb, BOOLEAN on) {
  fm_fuzz::g_vse = on ? cb : nullptr;
  return BTM_SUCCESS;
}
