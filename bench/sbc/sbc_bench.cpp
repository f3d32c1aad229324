// Encoding speed of the stack's SBC encoder against the system's SBC library
// at the same settings, on the same PCM. One line per setting: the throughput
// ratio (this encoder / system library, above 1.0 when this encoder is
// faster) as the median of interleaved rounds, beside the machine's load
// average.
//
// The machine may be shared. In every round each encoder encodes the same
// PCM for the same number of passes, in an order drawn at random, and the
// round gives one ratio; a busy spell thus lands on both sides of a round
// alike, and the median of the rounds' ratios ignores the spells that did
// not. Time is the thread's CPU time, so that time spent preempted counts
// for neither side.
#include <sbc/sbc.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "stack/sbc/sbc_enc_int.h"
#include "stack/sbc/sbc_encoder.h"

namespace {

struct setting {
  const char* name;
  int rate_hz;
  int16_t samp_freq;
  uint8_t lib_freq;
  int16_t mode;
  uint8_t lib_mode;
  int16_t subbands;
  int16_t blocks;
  int16_t alloc;
  uint16_t bit_rate;  // kbit/s that gives the bitpool below
  int bitpool;
};

// 44.1 kHz joint stereo 8/16 loudness bitpool 53 (328 kbit/s), the A2DP
// high-quality setting; 44.1 kHz mono 8/16 loudness bitpool 32 (199 kbit/s);
// 48 kHz joint stereo with 4 subbands and SNR, bitpool 35 (468 kbit/s).
const setting kSettings[] = {
    {"joint44k_8sb_16blk_loud_bp53", 44100, SBC_sf44100, SBC_FREQ_44100, SBC_JOINT_STEREO,
     SBC_MODE_JOINT_STEREO, 8, 16, SBC_LOUDNESS, 328, 53},
    {"mono44k_8sb_16blk_loud_bp32", 44100, SBC_sf44100, SBC_FREQ_44100, SBC_MONO, SBC_MODE_MONO, 8, 16,
     SBC_LOUDNESS, 199, 32},
    {"joint48k_4sb_16blk_snr_bp35", 48000, SBC_sf48000, SBC_FREQ_48000, SBC_JOINT_STEREO,
     SBC_MODE_JOINT_STEREO, 4, 16, SBC_SNR, 468, 35},
};

constexpr int kFrames = 128;  // frames per pass
constexpr double kGoalRatio = 1.5;  // printed beside the ratio

// Music-like test signal: a few tones with vibrato plus some noise.
std::vector<int16_t> make_pcm(int rate_hz, int channels, size_t samples_per_channel) {
  std::vector<int16_t> pcm(samples_per_channel * channels);
  uint32_t noise = 12345;
  for (size_t i = 0; i < samples_per_channel; ++i) {
    const double t = double(i) / rate_hz;
    for (int c = 0; c < channels; ++c) {
      noise = noise * 1664525u + 1013904223u;
      const double v = 6000 * std::sin(2 * M_PI * (220 + 3 * std::sin(2 * M_PI * 5 * t)) * t + c) +
                       4000 * std::sin(2 * M_PI * 1375 * t * (c + 1)) + 2500 * std::sin(2 * M_PI * 6100 * t) +
                       (double(int32_t(noise >> 16) - 32768) / 32768.0) * 1500;
      pcm[i * channels + c] = static_cast<int16_t>(std::lrint(v));
    }
  }
  return pcm;
}

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// One encoder side of a setting: set up once, then passes over the PCM.
struct zml_side {
  sbc_enc_params p{};
  std::vector<int16_t> pcm;
  std::vector<uint8_t> out;
  bool init(const setting& s) {
    p.samp_freq = s.samp_freq;
    p.channel_mode = s.mode;
    p.num_subbands = s.subbands;
    p.num_blocks = s.blocks;
    p.alloc_method = s.alloc;
    p.bit_rate = s.bit_rate;
    SBC_Encoder_Init(&p);
    if (p.bitpool != s.bitpool) return false;
    pcm = make_pcm(s.rate_hz, p.num_channels, size_t(s.subbands) * s.blocks * kFrames);
    out.assign(kFrames * 1024, 0);
    return true;
  }
  size_t pass() {
    p.pcm = pcm.data();
    p.output = out.data();
    p.frames_to_encode = kFrames;
    SBC_Encoder(&p);
    return size_t(p.next_output - out.data());
  }
};

struct lib_side {
  sbc_t sbc{};
  std::vector<int16_t> pcm;
  std::vector<uint8_t> out;
  void init(const setting& s) {
    sbc_init(&sbc, 0);
    sbc.frequency = s.lib_freq;
    sbc.mode = s.lib_mode;
    sbc.subbands = s.subbands == 8 ? SBC_SB_8 : SBC_SB_4;
    sbc.blocks = static_cast<uint8_t>((s.blocks - 4) / 4);
    sbc.allocation = s.alloc == SBC_SNR ? SBC_AM_SNR : SBC_AM_LOUDNESS;
    sbc.bitpool = static_cast<uint8_t>(s.bitpool);
    sbc.endian = SBC_LE;
    const int nch = s.mode == SBC_MONO ? 1 : 2;
    pcm = make_pcm(s.rate_hz, nch, size_t(s.subbands) * s.blocks * kFrames);
    out.assign(kFrames * 1024, 0);
  }
  size_t pass() {
    const uint8_t* in = reinterpret_cast<const uint8_t*>(pcm.data());
    size_t left = pcm.size() * sizeof(int16_t);
    uint8_t* o = out.data();
    size_t room = out.size();
    ssize_t written = 0;
    while (left > 0) {
      const ssize_t used = sbc_encode(&sbc, in, left, o, room, &written);
      if (used <= 0 || written <= 0) break;
      in += used;
      left -= size_t(used);
      o += written;
      room -= size_t(written);
    }
    return size_t(o - out.data());
  }
  ~lib_side() { sbc_finish(&sbc); }
};

template <typename Side>
double timed(Side& side, int passes, size_t* sink) {
  const double t0 = cpu_now();
  for (int i = 0; i < passes; ++i) *sink += side.pass();
  return cpu_now() - t0;
}

using zml::bench::Median;

}  // namespace

int main(int argc, char** argv) {
  int rounds = 31;
  int passes = 40;  // about 2 to 5 ms per side and round
  const char* only = nullptr;  // run only the settings whose name holds this
  // Forms of this encoder: all that the processor has (the default), or
  // those a processor without AVX-512 (avx2) or without AVX2 too (base) runs.
  sbc_enc_path path = SBC_ENC_PATH_FAST;
  const char* forms = "all the processor has";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    else if (std::strncmp(argv[i], "--passes=", 9) == 0) passes = std::max(1, std::atoi(argv[i] + 9));
    else if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    else if (std::strcmp(argv[i], "--forms=avx2") == 0) path = SBC_ENC_PATH_FAST_AVX2, forms = "AVX2, no AVX-512";
    else if (std::strcmp(argv[i], "--forms=base") == 0) path = SBC_ENC_PATH_FAST_BASE, forms = "base, no AVX2";
    else {
      std::fprintf(stderr, "usage: %s [--rounds=N] [--passes=N] [--only=NAME-PART] [--forms=avx2|base]\n", argv[0]);
      return 2;
    }
  }
  std::mt19937 order(20261227);
  std::printf("SBC encoder against the system SBC library (%s), %d frames per pass\n",
              [] {
                sbc_t s;
                sbc_init(&s, 0);
                static char info[64];
                std::snprintf(info, sizeof info, "%s", sbc_get_implementation_info(&s));
                sbc_finish(&s);
                return info;
              }(),
              kFrames);
  sbc_enc_select_path(path);
  std::printf("this encoder's forms: %s\n", forms);
  std::printf("load average before: %s\n", zml::bench::LoadAverage().c_str());
  int status = 0;
  size_t sink = 0;
  std::vector<std::string> lines;
  for (const setting& s : kSettings) {
    if (only != nullptr && std::strstr(s.name, only) == nullptr) continue;
    zml_side z;
    lib_side l;
    if (!z.init(s)) {
      std::fprintf(stderr, "%s: bit rate does not give the intended bitpool\n", s.name);
      return 1;
    }
    l.init(s);
    // One pass of each to warm the caches and check that both wrote frames.
    const size_t zb = z.pass(), lb = l.pass();
    if (zb == 0 || zb != lb) {
      std::fprintf(stderr, "%s: this encoder wrote %zu bytes, the library %zu\n", s.name, zb, lb);
      status = 1;
    }
    std::vector<double> ratio, tz, tl;
    for (int r = 0; r < rounds; ++r) {
      double a, b;
      if (order() & 1) {
        a = timed(z, passes, &sink);
        b = timed(l, passes, &sink);
      } else {
        b = timed(l, passes, &sink);
        a = timed(z, passes, &sink);
      }
      if (a <= 0 || b <= 0) continue;
      tz.push_back(a);
      tl.push_back(b);
      ratio.push_back(b / a);
    }
    const double pcm_bytes = double(z.pcm.size() * sizeof(int16_t)) * passes;
    const double m = Median(ratio);
    std::vector<double> sorted = ratio;
    std::sort(sorted.begin(), sorted.end());
    char line[256];
    std::snprintf(line, sizeof line,
                  "  %-30s ratio %.2f (goal >= %.1f; rounds' quartiles %.2f..%.2f)  this %.0f MB/s, library %.0f MB/s",
                  s.name, m, kGoalRatio, sorted[sorted.size() / 4], sorted[(3 * sorted.size()) / 4],
                  pcm_bytes / Median(tz) / 1e6, pcm_bytes / Median(tl) / 1e6);
    lines.push_back(line);
    std::printf("%s   [load %s]\n", line, zml::bench::LoadAverage().c_str());
    std::fflush(stdout);
  }
  std::printf("\nSBC encoder throughput ratio (this encoder / system library, median of %d interleaved rounds):\n",
              rounds);
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  std::printf("load average after: %s\n", zml::bench::LoadAverage().c_str());
  if (sink == 0) std::printf("(nothing encoded)\n");
  return status;
}
