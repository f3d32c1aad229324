// Fuzz target of the FM receiver module's side of the chip: the answers to
// its register commands (status, register and read-flag echoes, read data of
// any length and content: frequencies, flags, RDS buffers, station lists,
// noise sweeps), interrupts and timer expiries, in any order, among the
// requests that make it read. Every buffer the module took must be back
// once it is disabled.
//
// Input: records of an operation byte and its bytes: 0 a request (index and
// two parameter bytes), 1 the chip's answer to the oldest command, raw
// (length n, n bytes), 2 the chip's answer with the right echoes and status
// 0 (length n, n read bytes), 3 an interrupt event, 4 a timer expiry (index),
// 5 every command answered with success and zero data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <vector>

#include "app/fm/bta_fm_int.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_dev.h"
#include "stack/btu/btu.h"
#include "tests/fuzz/hci/fuzz_guard.h"
#include "tests/fuzz/support/fm_chip_doubles.h"

using fm_fuzz::g_cmds;
using fm_fuzz::g_mbox;
using fm_fuzz::g_reg;
using fm_fuzz::g_vse;

namespace {
std::vector<timer_list_ent*> g_timers;

void Cback(uint8_t event, void* p) {
  if (p == nullptr) return;
  hci_fuzz::Touch(static_cast<const uint8_t*>(p),
                  event == BTA_FM_SEARCH_EVT ? sizeof(tBTA_FM_SEARCH_DATA) : sizeof(tBTA_FM_EVT_DATA));
}
}  // namespace

uint8_t BTM_ReadLocalVersion(tBTM_VERSION_INFO* v) {
  *v = {};
  v->lmp_subversion = 0x1234;
  return BTM_SUCCESS;
}
void btu_start_quick_timer(timer_list_ent* p_tle, uint16_t, uint32_t) {
  for (auto* t : g_timers)
    if (t == p_tle) return;
  g_timers.push_back(p_tle);
}
void btu_stop_quick_timer(timer_list_ent* p_tle) {
  for (size_t i = 0; i < g_timers.size(); ++i)
    if (g_timers[i] == p_tle) g_timers.erase(g_timers.begin() + long(i));
}
bool btu_post_call(tBTU_CALL fn, const void* args, uint16_t len) {
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(args), static_cast<const uint8_t*>(args) + len);
  fn(copy.data());
  return true;
}
uint8_t bta_fm_co_init(uint8_t) { return 0; }
void bta_fm_co_close() {}
uint8_t bta_fm_co_rds_data(const uint8_t* p, uint16_t len) {
  hci_fuzz::Touch(p, len);  // the decoder reads every byte it is given
  return 0;
}

namespace {

void Request(uint8_t which, uint8_t a, uint8_t b) {
  const uint16_t f = uint16_t(6500 + (a | b << 8) % 4400);  // 65.0 to 109.0 MHz
  switch (which % 19) {
    case 0: BTA_FmEnable(a, Cback, 1); break;
    case 1: BTA_FmDisable(); break;
    case 2: BTA_FmReadRDS(); break;
    case 3: {
      const tBTA_FM_SCH_RDS_COND cond{uint8_t(b & 3), uint8_t(b >> 2)};
      BTA_FmSearchFreq(a, b, (b & 0x80) ? &cond : nullptr);
      break;
    }
    case 4: BTA_FmTuneFreq(f); break;
    case 5: BTA_FmSetAudioMode(a & 3); break;
    case 6: BTA_FmMute(a & 1); break;
    case 7: BTA_FmSetScanStep(a & 0x10); break;
    case 8: {
      tBTA_FM_AF_PARAM p{};
      p.pi_code = uint16_t(a << 8 | b);
      p.af_list.num_af = uint16_t(b % (BTA_RDS_MAX_AF + 1));
      for (int i = 0; i < p.af_list.num_af; ++i) {
        p.af_list.af_type[i] = BTA_RDS_AF_TYPE_FM;
        p.af_list.af_freq[i] = uint16_t(8750 + 10 * ((a + i) % 205));
      }
      BTA_FmSetRDSMode(a & 1, (a >> 1) & 1, &p);
      break;
    }
    case 9: BTA_FmConfigAudioPath(a & 7); break;
    case 10: BTA_FmReadAudioQuality(a & 1); break;
    case 11: BTA_FmConfigDeemphasis(a & 0x40); break;
    case 12: BTA_FmSetRegion(a % 6); break;
    case 13: BTA_FmEstNoiseFloor(a); break;
    case 14: BTA_FmSetRdsRbds(a & 1); break;
    case 15: {
      const uint8_t blend[8] = {a, b, a, b, uint8_t(a & 63), b, uint8_t(b & 63), a};
      BTA_FmConfigBlendSoftMuteParams(blend);
      break;
    }
    case 16: BTA_FmVolumeControl(uint16_t(a | (b & 1) << 8)); break;
    case 17: BTA_FmComboSearch(f, uint16_t(6500 + (b << 4) % 4400), a, b & 0x80, b & 1, a & 1, nullptr); break;
    default: BTA_FmSearchAbort(); break;
  }
}

void Pump() {
  for (int guard = 0; guard < 10000 && !g_mbox.empty(); ++guard) {
    BT_HDR* p = g_mbox.front();
    g_mbox.pop_front();
    if (g_reg == nullptr || g_reg->evt_hdlr(p)) GKI_freebuf(p);
  }
}

void Answer(const uint8_t* d, size_t n) { fm_fuzz::Answer(FM_VSC_I2C, d, n); }
void AnswerWith(const uint8_t* d, size_t n) { fm_fuzz::AnswerWith(FM_VSC_I2C, d, n); }
void AnswerOk() { fm_fuzz::AnswerOk(FM_VSC_I2C); }

void Fire(uint8_t idx) {
  if (g_timers.empty()) return;
  timer_list_ent* t = g_timers[idx % g_timers.size()];
  btu_stop_quick_timer(t);
  reinterpret_cast<timer_cback>(t->param)(t);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hci_fuzz::GuardInit();
  GKI_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hci_fuzz::PoolCounts pools;
  pools.Snapshot();
  size_t i = 0;
  int records = 0;
  while (i < size && records++ < 512) {
    const uint8_t op = data[i++] % 6;
    if (op == 0 && i + 3 <= size) {
      Request(data[i], data[i + 1], data[i + 2]);
      i += 3;
    } else if ((op == 1 || op == 2) && i < size) {
      size_t n = data[i++];
      if (n > size - i) n = size - i;
      if (op == 1) Answer(data + i, n);
      else AnswerWith(data + i, n);
      i += n;
    } else if (op == 3 && i < size) {
      const uint8_t ev[] = {uint8_t(data[i++] & 0x0F)};  // sub-code 8 is the FM interrupt
      if (g_vse) g_vse(1, ev);
    } else if (op == 4 && i < size) {
      Fire(data[i++]);
    } else if (op == 5) {
      for (int k = 0; k < 64 && !g_cmds.empty(); ++k) AnswerOk(), Pump();
    }
    Pump();
  }
  // Back to a clean state: every command answered, the module disabled.
  for (int k = 0; k < 64 && !g_cmds.empty(); ++k) AnswerOk(), Pump();
  BTA_FmDisable();
  Pump();
  for (int k = 0; k < 64 && !g_cmds.empty(); ++k) AnswerOk(), Pump();
  std::memset(&bta_fm_cb, 0, sizeof(bta_fm_cb));
  g_timers.clear();
  g_vse = nullptr;
  fm_fuzz::Reset();
  pools.CheckAllReturned();
  return 0;
}
