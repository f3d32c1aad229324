// Fuzz target of the FM transmitter adapter and module: framework requests
// of any length and content, the chip's answers to the register commands
// (status, echo and read data of any shape), interrupts and timer expiries,
// in any order. Every buffer the module took must be back once it is
// disabled and its held event and channel list are released.
//
// Input: records of an operation byte and its bytes: 0 a request (id index,
// length n, n parameter bytes), 1 the chip's answer to the oldest command
// (length n, n bytes), 2 an interrupt, 3 a timer expiry (index), 4 every
// command answered with success and zero data.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <vector>

#include "adaptation/btapp/btapp_fmtx.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "adaptation/zml-if/server/zml_ifs_ids.h"
#include "app/fmtx/bta_fmtx_int.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_dev.h"
#include "tests/fuzz/hci/fuzz_guard.h"

std::atomic<uint8_t> appl_trace_level{0};
void LogMsg(uint32_t, const char*, ...) {}

namespace {
struct Cmd {
  std::vector<uint8_t> p;
  tBTM_VSC_CMPL_CB cb;
};
std::deque<Cmd> g_cmds;
std::deque<BT_HDR*> g_mbox;
const tBTA_SYS_REG* g_reg;
tBTM_VS_EVT_CB g_vse;
tBTA_SYS_HW_CBACK g_hw;
std::map<timer_list_ent*, uint16_t> g_timers;
tZMLIF_CTRL_CB g_ctrl;
uint16_t g_plen;
}  // namespace

void bta_sys_register(uint8_t, const tBTA_SYS_REG* p) { g_reg = p; }
void bta_sys_sendmsg(void* p) { g_mbox.push_back(static_cast<BT_HDR*>(p)); }
void bta_sys_hw_register(uint8_t, tBTA_SYS_HW_CBACK cb) { g_hw = cb; }
void bta_sys_hw_unregister(uint8_t) { g_hw = nullptr; }
void bta_sys_start_timer(timer_list_ent* t, uint16_t type, int32_t) { g_timers[t] = type; }
void bta_sys_stop_timer(timer_list_ent* t) { g_timers.erase(t); }
uint8_t BTM_VendorSpecificCommand(uint16_t, uint8_t len, const uint8_t* p, tBTM_VSC_CMPL_CB cb) {
  if (g_cmds.size() > 64) return BTM_NO_RESOURCES;  // the device manager's buffers run out
  g_cmds.push_back({std::vector<uint8_t>(p, p + len), cb});
  return BTM_CMD_STARTED;
}
uint8_t BTM_RegisterForVSEvents(tBTM_VS_EVT_CB cb, BOOLEAN on) {
  g_vse = on ? cb : nullptr;
  return BTM_SUCCESS;
}
int ZML_IF_RegisterSubSystemMultiClnt(uint16_t, tZMLIF_DATA_CB, tZMLIF_CTRL_CB cb) {
  g_ctrl = cb;
  return 0;
}
uint16_t ZML_IF_CtrlParamLen() { return g_plen; }
int ZML_IF_CtrlSend(int, uint16_t, uint16_t, const void* p, uint16_t len) {
  hci_fuzz::Touch(static_cast<const uint8_t*>(p), len);
  return 0;
}

namespace {

constexpr uint16_t kIds[] = {ZMLIF_FMTX_ENABLE,      ZMLIF_FMTX_DISABLE,    ZMLIF_FMTX_TXPOWER,
                             ZMLIF_FMTX_TXFREQ,      ZMLIF_FMTX_CONFIG,     ZMLIF_FMTX_SETMUTE,
                             ZMLIF_FMTX_INTF_NOTIF,  ZMLIF_FMTX_SEARCH_BEST_CHANS, ZMLIF_FMTX_ABORT_SEARCH,
                             ZMLIF_FMTX_AUDIO_CHIRP, ZMLIF_FMTX_RDS_INIT,   ZMLIF_FMTX_RDS_UPDATE,
                             ZMLIF_FMTX_RDS_RAW,     ZMLIF_SUBSYSTEM_ATTACHED, ZMLIF_SUBSYSTEM_DETACHED};

void Pump() {
  for (int guard = 0; guard < 10000 && !g_mbox.empty(); ++guard) {
    BT_HDR* p = g_mbox.front();
    g_mbox.pop_front();
    if ((p->event >> 8) == 0) {  // a hardware request
      GKI_freebuf(p);
      if (g_hw) g_hw(BTA_SYS_HW_ON_EVT);
      continue;
    }
    if (g_reg == nullptr || g_reg->evt_hdlr(p)) GKI_freebuf(p);
  }
}

void Answer(const uint8_t* d, size_t n) {
  if (g_cmds.empty()) return;
  Cmd c = g_cmds.front();
  g_cmds.pop_front();
  std::vector<uint8_t> ret(d, d + n);  // exactly as long as the chip sent
  tBTM_VSC_CMPL m{FMTX_VSC_I2C, uint16_t(ret.size()), ret.empty() ? nullptr : ret.data()};
  c.cb(&m);
}

void AnswerOk() {
  if (g_cmds.empty()) return;
  const Cmd& c = g_cmds.front();
  std::vector<uint8_t> ret = {0, c.p[0], c.p[1]};
  if (c.p[1] == 1 && c.p.size() > 2) ret.resize(3 + c.p[2], 0);
  Answer(ret.data(), ret.size());
}

void Fire(uint8_t idx) {
  if (g_timers.empty()) return;
  auto it = g_timers.begin();
  std::advance(it, idx % g_timers.size());
  const uint16_t ev = it->second;
  g_timers.erase(it);
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (!p) return;
  std::memset(p, 0, sizeof(*p));
  p->event = ev;
  g_mbox.push_back(p);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hci_fuzz::GuardInit();
  GKI_init();
  btapp_fmtx_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hci_fuzz::PoolCounts pools;
  pools.Snapshot();
  size_t i = 0;
  int records = 0;
  while (i < size && records++ < 512) {
    const uint8_t op = data[i++] % 5;
    if (op == 0 && i + 2 <= size) {
      const uint16_t id = kIds[data[i] % (sizeof(kIds) / sizeof(kIds[0]))];
      size_t n = data[i + 1];
      i += 2;
      if (n > size - i) n = size - i;
      // The parameters alone, in a buffer of their length, as the server hands them.
      std::vector<uint8_t> params(data + i, data + i + n);
      i += n;
      g_plen = uint16_t(n);
      g_ctrl(7, id, params.empty() ? nullptr : params.data());
    } else if (op == 1 && i < size) {
      size_t n = data[i++];
      if (n > size - i) n = size - i;
      Answer(data + i, n);
      i += n;
    } else if (op == 2) {
      const uint8_t ev[] = {0x08};
      if (g_vse) g_vse(1, ev);
    } else if (op == 3 && i < size) {
      Fire(data[i++]);
    } else if (op == 4) {
      while (!g_cmds.empty()) AnswerOk(), Pump();
    }
    Pump();
  }
  // Back to a clean state: every command answered, the module disabled.
  for (int k = 0; k < 64 && !g_cmds.empty(); ++k) AnswerOk(), Pump();
  BTA_FmtxDisable();
  Pump();
  for (int k = 0; k < 64 && !g_cmds.empty(); ++k) AnswerOk(), Pump();
  if (bta_fmtx_cb.p_queued) GKI_freebuf(bta_fmtx_cb.p_queued);
  if (bta_fmtx_cb.p_chnl_list) GKI_freebuf(bta_fmtx_cb.p_chnl_list);
  std::memset(&bta_fmtx_cb, 0, sizeof(bta_fmtx_cb));
  bta_fmtx_cb.pending_op = BTA_FMTX_OP_NONE;
  bta_fmtx_init_fm_cb = nullptr;
  g_cmds.clear();
  g_timers.clear();
  for (BT_HDR* p : g_mbox) GKI_freebuf(p);
  g_mbox.clear();
  g_ctrl(7, ZMLIF_SUBSYSTEM_DETACHED, nullptr);
  pools.CheckAllReturned();
  return 0;
}
