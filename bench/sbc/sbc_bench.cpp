// Encoding speed of the stack's SBC encoder against the system's SBC library
// at the same settings, on the same PCM. After the usual benchmark table it
// prints one summary line per setting: the throughput ratio (this encoder /
// system library), above 1.0 when this encoder is faster.
#include <benchmark/benchmark.h>
#include <sbc/sbc.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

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

constexpr int kFrames = 128;  // frames per benchmark iteration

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

size_t samples_per_frame(const setting& s) {
  return size_t(s.subbands) * s.blocks * (s.mode == SBC_MONO ? 1 : 2);
}

void bm_zml(benchmark::State& state, const setting* s) {
  sbc_enc_params p{};
  p.samp_freq = s->samp_freq;
  p.channel_mode = s->mode;
  p.num_subbands = s->subbands;
  p.num_blocks = s->blocks;
  p.alloc_method = s->alloc;
  p.bit_rate = s->bit_rate;
  SBC_Encoder_Init(&p);
  if (p.bitpool != s->bitpool) {
    state.SkipWithError("bit rate does not give the intended bitpool");
    return;
  }
  const size_t spf = samples_per_frame(*s);
  const std::vector<int16_t> pcm = make_pcm(s->rate_hz, p.num_channels, spf / p.num_channels * kFrames);
  std::vector<uint8_t> out(kFrames * 1024);
  for (auto _ : state) {
    p.pcm = pcm.data();
    p.output = out.data();
    p.frames_to_encode = kFrames;
    SBC_Encoder(&p);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pcm.size() * sizeof(int16_t)));
  state.counters["frame_bytes"] = p.frame_length;
}

void bm_lib(benchmark::State& state, const setting* s) {
  sbc_t sbc;
  sbc_init(&sbc, 0);
  sbc.frequency = s->lib_freq;
  sbc.mode = s->lib_mode;
  sbc.subbands = s->subbands == 8 ? SBC_SB_8 : SBC_SB_4;
  sbc.blocks = static_cast<uint8_t>((s->blocks - 4) / 4);
  sbc.allocation = s->alloc == SBC_SNR ? SBC_AM_SNR : SBC_AM_LOUDNESS;
  sbc.bitpool = static_cast<uint8_t>(s->bitpool);
  sbc.endian = SBC_LE;
  const size_t spf = samples_per_frame(*s);
  const int nch = s->mode == SBC_MONO ? 1 : 2;
  const std::vector<int16_t> pcm = make_pcm(s->rate_hz, nch, spf / nch * kFrames);
  std::vector<uint8_t> out(kFrames * 1024);
  ssize_t written = 0;
  for (auto _ : state) {
    const uint8_t* in = reinterpret_cast<const uint8_t*>(pcm.data());
    size_t left = pcm.size() * sizeof(int16_t);
    uint8_t* o = out.data();
    size_t room = out.size();
    while (left > 0) {
      const ssize_t used = sbc_encode(&sbc, in, left, o, room, &written);
      if (used <= 0 || written <= 0) break;
      in += used;
      left -= size_t(used);
      o += written;
      room -= size_t(written);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pcm.size() * sizeof(int16_t)));
  state.counters["frame_bytes"] = double(sbc_get_frame_length(&sbc));
  state.SetLabel(sbc_get_implementation_info(&sbc));
  sbc_finish(&sbc);
}

// Keeps the console table and remembers the time per iteration of each run.
class summary_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
        // The best of the repetitions: the machine may be shared.
        const std::string name = r.run_name.function_name;
        const double t = r.GetAdjustedCPUTime();
        auto it = times_.find(name);
        if (it == times_.end() || t < it->second) times_[name] = t;
      }
    ConsoleReporter::ReportRuns(runs);
  }
  void Summary() const {
    std::printf("\nSBC encoder throughput ratio (this encoder / system library, same PCM and settings, best of 10):\n");
    for (const setting& s : kSettings) {
      const auto z = times_.find(std::string("zml/") + s.name);
      const auto l = times_.find(std::string("lib/") + s.name);
      if (z == times_.end() || l == times_.end() || z->second <= 0) continue;
      std::printf("  %-32s %.2f\n", s.name, l->second / z->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // The machine may be shared: repetitions of the two encoders run
  // interleaved in random order, and the summary takes the best of each, so
  // a busy spell does not land on one side only. Flags on the command line
  // come after these defaults and win.
  std::vector<char*> args{argv[0]};
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char min_time[] = "--benchmark_min_time=0.1";
  args.push_back(interleave);
  args.push_back(min_time);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int nargs = static_cast<int>(args.size());
  for (const setting& s : kSettings) {
    benchmark::RegisterBenchmark((std::string("zml/") + s.name).c_str(), bm_zml, &s)->Repetitions(10);
    benchmark::RegisterBenchmark((std::string("lib/") + s.name).c_str(), bm_lib, &s)->Repetitions(10);
  }
  benchmark::Initialize(&nargs, args.data());
  summary_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
