// The AV codec call-outs in their least form: one SBC source endpoint
// (44.1 kHz, joint stereo, 16 blocks, 8 subbands, loudness, bitpool 2..53),
// a configuration chosen from a sink's capabilities by the SBC helpers, a
// peer's configuration checked against the capability, and media packets cut
// from prepared SBC frames of a file. A pacing thread posts the source-ready
// call-in every 10 ms while a stream is started; the data path hands out the
// frames whose play time has come. Every definition is weak: the A2DP audio
// path's call-outs replace them.
#include "adaptation/btapp/bta_av_co_least.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "app/av/bta_av_api.h"
#include "app/av/bta_av_sbc.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/a2d/a2d_api.h"
#include "stack/avdt/avdt_api.h"

namespace {

constexpr a2d_sbc_cie kSbcCap = {A2D_SBC_IE_SAMP_FREQ_44, A2D_SBC_IE_CH_MD_JOINT, A2D_SBC_IE_BLOCKS_16,
                                 A2D_SBC_IE_SUBBAND_8,    A2D_SBC_IE_ALLOC_MD_L, 53, 2};
constexpr a2d_sbc_cie kSbcPref = kSbcCap;
constexpr uint8_t kMaxFramesPerPacket = 15;  // the frame count field of the payload header
constexpr std::chrono::milliseconds kTick{10};

struct Source {
  std::vector<uint8_t> data;
  std::vector<uint32_t> frame_off;  // start of each frame
  std::vector<uint32_t> frame_samples;
  uint32_t next = 0;                // next frame to send
  uint32_t timestamp = 0;
  uint32_t sample_rate = 44100;
  uint16_t mtu = 0;
  uint8_t hndl = 0;
  std::chrono::steady_clock::time_point start_time;
  uint64_t samples_sent = 0;  // since the start
};
Source g_src;
std::atomic<uint32_t> g_frames_total{0}, g_frames_sent{0}, g_packets{0}, g_drops{0};

// Pacing thread: a stop flag and a condition variable, no signal.
std::mutex g_mu;
std::condition_variable g_cv;
bool g_run = false;
std::thread g_pacer;

void pacer_stop() {
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_run = false;
  }
  g_cv.notify_all();
  if (g_pacer.joinable()) g_pacer.join();
}

// A pacer still running when the program ends is stopped before its
// thread object goes.
struct PacerGuard {
  ~PacerGuard() { pacer_stop(); }
} g_pacer_guard;

void pacer_start() {
  pacer_stop();
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_run = true;
  }
  g_pacer = std::thread([] {
    std::unique_lock<std::mutex> lk(g_mu);
    while (g_run) {
      lk.unlock();
      bta_av_ci_src_data_ready(BTA_AV_CHNL_AUDIO);
      lk.lock();
      g_cv.wait_for(lk, kTick, [] { return !g_run; });
    }
  });
}

// Length of the SBC frame at p (the SBC frame header of A2DP v1.2,
// Appendix B), 0 when it is no whole frame.
uint32_t sbc_frame_len(const uint8_t* p, size_t left, uint32_t* p_samples) {
  if (left < 4 || p[0] != 0x9C) return 0;
  const uint32_t blocks = 4 * (((p[1] >> 4) & 3) + 1);
  const uint32_t mode = (p[1] >> 2) & 3;
  const uint32_t subbands = (p[1] & 1) ? 8 : 4;
  const uint32_t bitpool = p[2];
  const uint32_t ch = mode == 0 ? 1 : 2;
  uint32_t len = 4 + (4 * subbands * ch) / 8;
  if (mode == 0 || mode == 1) {
    len += (blocks * ch * bitpool + 7) / 8;
  } else {
    len += ((mode == 3 ? subbands : 0) + blocks * bitpool + 7) / 8;
  }
  *p_samples = blocks * subbands;
  return len <= left ? len : 0;
}

uint32_t sample_rate_of(const uint8_t* p_codec_info) {
  a2d_sbc_cie ie{};
  if (A2D_ParsSbcInfo(&ie, p_codec_info, FALSE) != A2D_SUCCESS) return 44100;
  switch (ie.samp_freq) {
    case A2D_SBC_IE_SAMP_FREQ_16: return 16000;
    case A2D_SBC_IE_SAMP_FREQ_32: return 32000;
    case A2D_SBC_IE_SAMP_FREQ_48: return 48000;
    default: return 44100;
  }
}

}  // namespace

uint32_t bta_av_co_least_set_source(const char* path) {
  g_src.data.clear();
  g_src.frame_off.clear();
  g_src.frame_samples.clear();
  g_src.next = 0;
  g_frames_total = g_frames_sent = g_packets = g_drops = 0;
  if (path == nullptr || path[0] == '\0') return 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  g_src.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  for (size_t off = 0; off < g_src.data.size();) {
    uint32_t samples = 0;
    const uint32_t len = sbc_frame_len(&g_src.data[off], g_src.data.size() - off, &samples);
    if (len == 0) break;
    g_src.frame_off.push_back(static_cast<uint32_t>(off));
    g_src.frame_samples.push_back(samples);
    off += len;
  }
  g_frames_total = static_cast<uint32_t>(g_src.frame_off.size());
  return g_frames_total;
}

tBTA_AV_CO_LEAST_STATS bta_av_co_least_stats() {
  return {g_frames_total.load(), g_frames_sent.load(), g_packets.load(), g_drops.load()};
}

__attribute__((weak)) BOOLEAN bta_av_co_audio_init(uint8_t* p_codec_type, uint8_t* p_codec_info,
                                                   uint8_t* p_num_protect, uint8_t*, uint8_t index) {
  *p_num_protect = 0;
  if (index != 0) return FALSE;
  *p_codec_type = A2D_MEDIA_CT_SBC;
  if (A2D_BldSbcInfo(AVDT_MEDIA_AUDIO, &kSbcCap, p_codec_info) != A2D_SUCCESS) {
    APPL_TRACE_ERROR("bta_av_co_audio_init ERROR -> A2D_BldSbcInfo failed");
    return FALSE;
  }
  return TRUE;
}

__attribute__((weak)) void bta_av_co_audio_disc_res(uint8_t hndl, uint8_t num_seps, uint8_t num_snk, const BD_ADDR) {
  APPL_TRACE_DEBUG("bta_av_co_audio_disc_res h:x%x num_seps:%d num_snk:%d", hndl, num_seps, num_snk);
}

// A configuration is chosen only from a capability whose derivation
// succeeds; a refused endpoint changes nothing the caller keeps.
__attribute__((weak)) uint8_t bta_av_co_audio_getconfig(uint8_t hndl, uint8_t codec_type, uint8_t* p_codec_info,
                                                        uint8_t*, uint8_t seid, uint8_t* p_num_protect, uint8_t*) {
  *p_num_protect = 0;
  if (codec_type != A2D_MEDIA_CT_SBC) return A2D_FAIL;
  uint8_t derived[AVDT_CODEC_SIZE];
  std::memcpy(derived, p_codec_info, AVDT_CODEC_SIZE);
  const uint8_t status = bta_av_sbc_cfg_for_cap(derived, &kSbcCap, &kSbcPref);
  APPL_TRACE_DEBUG("bta_av_co_audio_getconfig h:x%x seid:%d status:%d", hndl, seid, status);
  if (status != A2D_SUCCESS) return A2D_FAIL;
  std::memcpy(p_codec_info, derived, AVDT_CODEC_SIZE);
  return A2D_SUCCESS;
}

__attribute__((weak)) void bta_av_co_audio_setconfig(uint8_t hndl, uint8_t codec_type, const uint8_t* p_codec_info,
                                                     uint8_t, const BD_ADDR, uint8_t num_protect, const uint8_t*) {
  uint8_t err = 0, category = 0;
  if (codec_type != A2D_MEDIA_CT_SBC) {
    err = A2D_FAIL;
  } else if (num_protect != 0) {
    err = 0xE0;
    category = AVDT_CAT_PROTECT;
  } else if ((err = bta_av_sbc_cfg_in_cap(p_codec_info, &kSbcCap)) != 0) {
    category = AVDT_CAT_CODEC;
  }
  bta_av_ci_setconfig(hndl, err, category, 0, nullptr, FALSE);
}

__attribute__((weak)) void bta_av_co_audio_open(uint8_t hndl, uint8_t, const uint8_t* p_codec_info, uint16_t mtu) {
  g_src.hndl = hndl;
  g_src.mtu = mtu;
  g_src.timestamp = 0;
  g_src.sample_rate = sample_rate_of(p_codec_info);
  APPL_TRACE_DEBUG("bta_av_co_audio_open h:x%x mtu:%d rate:%u", hndl, mtu, g_src.sample_rate);
}

__attribute__((weak)) void bta_av_co_audio_close(uint8_t hndl, uint8_t, uint16_t) {
  pacer_stop();
  APPL_TRACE_DEBUG("bta_av_co_audio_close h:x%x", hndl);
}

__attribute__((weak)) void bta_av_co_audio_start(uint8_t hndl, uint8_t) {
  g_src.start_time = std::chrono::steady_clock::now();
  g_src.samples_sent = 0;
  pacer_start();
  APPL_TRACE_DEBUG("bta_av_co_audio_start h:x%x", hndl);
}

__attribute__((weak)) void bta_av_co_audio_stop(uint8_t hndl, uint8_t) {
  pacer_stop();
  APPL_TRACE_DEBUG("bta_av_co_audio_stop h:x%x", hndl);
}

__attribute__((weak)) BT_HDR* bta_av_co_audio_src_data_path(uint8_t, uint32_t* p_len, uint32_t* p_timestamp) {
  if (g_src.next >= g_src.frame_off.size() || g_src.mtu <= 1) return nullptr;
  // Frames are due by their play time since the start.
  const auto elapsed = std::chrono::steady_clock::now() - g_src.start_time;
  const uint64_t due =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) *
      g_src.sample_rate / 1000000;
  if (g_src.samples_sent > due) return nullptr;
  const uint16_t room = static_cast<uint16_t>(g_src.mtu - 1);
  uint32_t n = 0, bytes = 0, samples = 0;
  while (g_src.next + n < g_src.frame_off.size() && n < kMaxFramesPerPacket) {
    const uint32_t i = g_src.next + n;
    const uint32_t end = i + 1 < g_src.frame_off.size() ? g_src.frame_off[i + 1]
                                                        : static_cast<uint32_t>(g_src.data.size());
    const uint32_t len = end - g_src.frame_off[i];
    if (bytes + len > room) break;
    bytes += len;
    samples += g_src.frame_samples[i];
    ++n;
  }
  if (n == 0) return nullptr;
  const uint16_t offset = AVDT_MEDIA_OFFSET + 1;
  auto* p_buf = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + offset + bytes)));
  if (p_buf == nullptr) return nullptr;
  p_buf->offset = offset;
  p_buf->len = static_cast<uint16_t>(bytes);
  p_buf->layer_specific = 0;
  p_buf->event = static_cast<uint16_t>(samples);
  std::memcpy(reinterpret_cast<uint8_t*>(p_buf + 1) + offset, &g_src.data[g_src.frame_off[g_src.next]], bytes);
  bta_av_sbc_bld_hdr(p_buf, static_cast<uint16_t>(n));
  g_src.next += n;
  g_src.samples_sent += samples;
  *p_len = p_buf->len;
  *p_timestamp = g_src.timestamp;
  g_src.timestamp += samples;
  g_frames_sent += n;
  g_packets++;
  return p_buf;
}

__attribute__((weak)) void bta_av_co_audio_delay(uint8_t hndl, uint16_t delay) {
  APPL_TRACE_DEBUG("bta_av_co_audio_delay handle: x%x, delay:0x%x", hndl, delay);
}

__attribute__((weak)) void bta_av_co_audio_drop(uint8_t hndl) {
  g_drops++;
  APPL_TRACE_DEBUG("bta_av_co_audio_drop dropped: x%x", hndl);
}

__attribute__((weak)) void bta_av_co_video_report_conn(uint8_t, uint8_t) {}

__attribute__((weak)) extern const tBTA_AV_CO_FUNCTS bta_av_a2d_cos = {
    bta_av_co_audio_init,  bta_av_co_audio_disc_res, bta_av_co_audio_getconfig,     bta_av_co_audio_setconfig,
    bta_av_co_audio_open,  bta_av_co_audio_close,    bta_av_co_audio_start,         bta_av_co_audio_stop,
    bta_av_co_audio_src_data_path, bta_av_co_audio_delay,
};
