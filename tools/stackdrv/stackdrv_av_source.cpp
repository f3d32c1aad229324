// The stack driver's prepared-frames source for the AV module: media packets
// cut from the SBC frames of a file (as many whole frames as the stream's MTU
// takes) and served by their play time since the start, with a pacing
// thread posting the source-ready call-in every 10 ms while the stream is
// started. The driver puts it in front of the daemon's codec call-outs of
// its registered stream (the AV module's call-out table of that stream), so
// that a test can stream known frames without the PCM path.
#include "tools/stackdrv/stackdrv_av_source.h"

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
#include "app/av/bta_av_int.h"
#include "app/av/bta_av_sbc.h"
#include "kernel/gki.h"
#include "stack/a2d/a2d_api.h"
#include "stack/avdt/avdt_api.h"
#include "tools/stackdrv/stackdrv.h"

extern const tBTA_AV_CO_FUNCTS bta_av_a2d_cos;

namespace {

constexpr uint8_t kMaxFramesPerPacket = 15;  // the frame count field of the payload header
constexpr std::chrono::milliseconds kTick{10};

struct Source {
  std::vector<uint8_t> data;
  std::vector<uint32_t> frame_off;  // start of each frame
  std::vector<uint32_t> frame_samples;
  uint32_t next = 0;  // next frame to send
  uint32_t sample_rate = 44100;
  uint16_t mtu = 0;
  uint32_t timestamp = 0;
  std::chrono::steady_clock::time_point start_time;
  uint64_t samples_sent = 0;  // since the start
};
Source g_src;
std::atomic<uint32_t> g_frames_total{0}, g_frames_sent{0}, g_packets{0};

// Pacing thread: a stop flag and a condition variable.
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

bool has_source() { return !g_src.frame_off.empty(); }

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

BT_HDR* next_packet() {
  if (g_src.next >= g_src.frame_off.size() || g_src.mtu <= 1) return nullptr;
  // Frames are due by their play time since the start.
  const auto elapsed = std::chrono::steady_clock::now() - g_src.start_time;
  const uint64_t due =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) *
      g_src.sample_rate / 1000000;
  if (g_src.samples_sent > due) return nullptr;
  const uint16_t room = static_cast<uint16_t>(g_src.mtu - 1);  // the payload header byte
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
  p_buf->layer_specific = static_cast<uint16_t>(n);
  p_buf->event = static_cast<uint16_t>(samples);
  std::memcpy(reinterpret_cast<uint8_t*>(p_buf + 1) + offset, &g_src.data[g_src.frame_off[g_src.next]], bytes);
  g_src.next += n;
  g_src.samples_sent += samples;
  g_frames_sent += n;
  g_packets++;
  return p_buf;
}

// The daemon's call-outs with the file source in front while one is set.
void co_open(uint8_t hndl, uint8_t codec_type, const uint8_t* p_codec_info, uint16_t mtu) {
  bta_av_a2d_cos.open(hndl, codec_type, p_codec_info, mtu);
  g_src.mtu = mtu;
  g_src.sample_rate = sample_rate_of(p_codec_info);
  g_src.timestamp = 0;
}
void co_close(uint8_t hndl, uint8_t codec_type, uint16_t mtu) {
  pacer_stop();
  bta_av_a2d_cos.close(hndl, codec_type, mtu);
}
void co_start(uint8_t hndl, uint8_t codec_type) {
  bta_av_a2d_cos.start(hndl, codec_type);
  if (!has_source()) return;
  g_src.start_time = std::chrono::steady_clock::now();
  g_src.samples_sent = 0;
  pacer_start();
}
void co_stop(uint8_t hndl, uint8_t codec_type) {
  pacer_stop();
  bta_av_a2d_cos.stop(hndl, codec_type);
}
BT_HDR* co_data(uint8_t codec_type, uint32_t* p_len, uint32_t* p_timestamp) {
  if (!has_source()) return bta_av_a2d_cos.data(codec_type, p_len, p_timestamp);
  BT_HDR* p_buf = next_packet();
  if (p_buf == nullptr) return nullptr;
  bta_av_sbc_bld_hdr(p_buf, p_buf->layer_specific);
  *p_len = p_buf->len;
  *p_timestamp = g_src.timestamp;
  g_src.timestamp += p_buf->event;
  return p_buf;
}

// A sink's delay report reaches the daemon's call-out and is printed.
void co_delay(uint8_t hndl, uint16_t delay) {
  bta_av_a2d_cos.delay(hndl, delay);
  StackdrvEvent("bta-av-delay").code8("hndl", hndl).num("delay", delay).emit();
}

tBTA_AV_CO_FUNCTS g_cos;

}  // namespace

void stackdrv_av_source_install(uint8_t hndl) {
  tBTA_AV_SCB* p_scb = bta_av_hndl_to_scb(hndl);
  if (p_scb == nullptr) return;
  g_cos = bta_av_a2d_cos;
  g_cos.open = co_open;
  g_cos.close = co_close;
  g_cos.start = co_start;
  g_cos.stop = co_stop;
  g_cos.data = co_data;
  g_cos.delay = co_delay;
  p_scb->p_cos = &g_cos;
}

uint32_t stackdrv_av_source_set(const char* path) {
  g_src.data.clear();
  g_src.frame_off.clear();
  g_src.frame_samples.clear();
  g_src.next = 0;
  g_frames_total = g_frames_sent = g_packets = 0;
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

tSTACKDRV_AV_SOURCE_STATS stackdrv_av_source_stats() {
  return {g_frames_total.load(), g_frames_sent.load(), g_packets.load()};
}
