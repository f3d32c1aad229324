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
#include "tests/fuzz/support/fm_chip_doubles.h"

using fm_fuzz::g_cmds;
using fm_fuzz::g_mbox;
using fm_fuzz::g_reg;
using fm_fuzz::g_vse;

namespace {
tBTA_SYS_HW_CBACK g_hw;
std::map<timer_list_ent*, uint16_t> g_timers;
tZMLIF_CTRL_CB g_ctrl;
uint16_t g_plen;
}  // namespace

void bta_sys_hw_register(uint8_t, tBTA_SYS_HW_CBACK cb) { g_hw = cb; }
void bta_sys_hw_unregister(uint8_t) { g_hw = nullptr; }
void bta_sys_start_timer(timer_list_ent* t, uint16_t type, int32_t) { g_timers[t] = type; }
void bta_sys_stop_timer(timer_list_ent* t) { g_timers.erase(t); }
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

void Answer(const uint8_t* d, size_t n) { fm_fuzz::Answer(FMTX_VSC_I2C, d, n); }
void AnswerOk() { fm_fuzz::AnswerOk(FMTX_VSC_I2C); }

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
  g_timers.clear();
  fm_fuzz::Reset();
  g_ctrl(7, ZMLIF_SUBSYSTEM_DETACHED, nullptr);
  pools.CheckAllReturned();
  return 0;
}
