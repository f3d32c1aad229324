// The A2DP audio engine's cost and latency, in one process.
//
// Cost: the engine's path for 10 s of 44.1 kHz stereo (a chord and a sweep)
// from the PCM socket through the read passes, the encode passes and the
// media queue, as the AVR and SBC tasks run them back to back, against the
// SBC encoder alone encoding the same PCM at the same settings. Time is
// the CPU time of the thread doing the work; the framework's writes run on
// a thread of their own and are not counted. Rounds are interleaved in an
// order drawn at random and the median of the rounds' ratios is printed
// (engine / encoder alone; goal at most 1.2).
//
// Latency: the framework writes one slot of PCM on its own real-time grid
// of the slot period, and the reads run on the engine's own grid at a phase
// drawn at random per round (as the pacing thread's ticks fall against a
// framework's writes); a slot's latency is the time from the end of its
// write to the moment its last packet is on the queue, in slots (goal: the
// median and the 99th percentile at most 2).
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/btapp/btapp_av.h"
#include "adaptation/btapp/btapp_av_codec.h"
#include "bench/bench_stats.h"
#include "kernel/gki.h"
#include "app/sys/bta_sys.h"
#include "main/trace.h"

namespace {

constexpr uint32_t kRate = 44100;
constexpr size_t kSlot = BTUI_CODEC_SLOT_BYTES;
constexpr uint8_t kConfig[10] = {6, 0, 0, 0x21, 0x15, 2, 53, 0, 0, 0};

double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
double mono_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
void sleep_until(double t) {
  const double d = t - mono_s();
  if (d <= 0) return;
  timespec ts{time_t(d), long((d - double(time_t(d))) * 1e9)};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

std::string Signal(double seconds) {
  const size_t n = size_t(kRate * seconds);
  std::string pcm(n * 4, '\0');
  const double f0 = 100, f1 = 10000, k = std::log(f1 / f0) / seconds;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / kRate;
    const int16_t l = int16_t(5000 * (std::sin(2 * M_PI * 440 * t) + std::sin(2 * M_PI * 554.37 * t) +
                                      std::sin(2 * M_PI * 659.26 * t)));
    const int16_t r = int16_t(12000 * std::sin(2 * M_PI * f0 * (std::exp(k * t) - 1) / k));
    std::memcpy(&pcm[4 * i], &l, 2);
    std::memcpy(&pcm[4 * i + 2], &r, 2);
  }
  return pcm;
}

struct Stream {
  int fd[2] = {-1, -1};
  bool open() {
    btui_av_sbc_codec_init(kConfig, 660);
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) return false;
    btui_codec_start(0);
    btui_codec_attach_pcm(fd[0]);
    return true;
  }
  void close_all() {
    btui_codec_close();  // closes fd[0]
    if (fd[1] >= 0) close(fd[1]);
    fd[1] = -1;
  }
};

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

uint32_t take_packets() {
  uint32_t n = 0;
  while (BT_HDR* p = btui_codec_readbuf(0)) {
    GKI_freebuf(p);
    ++n;
  }
  return n;
}

// CPU seconds the engine spends on the whole PCM; 0 when it lost slots.
double engine_cpu(const std::string& pcm) {
  Stream s;
  if (!s.open()) return 0;
  const uint32_t slots = uint32_t(pcm.size() / kSlot);
  std::thread writer([&] { write_all(s.fd[1], pcm.data(), slots * kSlot); });
  const double t0 = thread_cpu_s();
  while (btui_codec_stats().slots_filled < slots) {
    btui_codec_read_pass();
    btui_codec_encode_pass();
    take_packets();
  }
  const double t = thread_cpu_s() - t0;
  writer.join();
  const tBTUI_CODEC_STATS st = btui_codec_stats();
  s.close_all();
  return st.slots_encoded == slots && st.ring_drops == 0 && st.cong_drops == 0 ? t : 0;
}

// CPU seconds of the encoder alone on the same PCM at the engine's settings.
double encoder_cpu(const std::string& pcm) {
  btui_av_sbc_codec_init(kConfig, 660);
  sbc_enc_params p = btui_codec_settings().enc;
  SBC_Encoder_Init(&p);
  p.bitpool = btui_codec_settings().enc.bitpool;
  std::vector<uint8_t> out(512);
  const size_t frame_pcm = 512;
  const double t0 = thread_cpu_s();
  for (size_t off = 0; off + frame_pcm <= pcm.size() / kSlot * kSlot; off += frame_pcm) {
    p.frames_to_encode = 1;
    p.pcm = reinterpret_cast<const int16_t*>(pcm.data() + off);
    p.output = out.data();
    SBC_Encoder(&p);
  }
  return thread_cpu_s() - t0;
}

// Latency of each slot of one paced round, in slots.
std::vector<double> paced_round(const std::string& pcm, double phase) {
  std::vector<double> lat;
  Stream s;
  if (!s.open()) return lat;
  const double period = BTAPP_AV_POLL_INTERVAL_NSEC_DEFAULT / 1e9;
  const uint32_t slots = uint32_t(pcm.size() / kSlot);
  std::vector<double> t_in(slots, 0);
  const double start = mono_s() + 0.05;
  std::thread writer([&] {
    for (uint32_t k = 0; k < slots; ++k) {
      sleep_until(start + k * period);
      write_all(s.fd[1], pcm.data() + k * kSlot, kSlot);
      t_in[k] = mono_s();
    }
  });
  uint32_t packets = 0;
  for (uint32_t tick = 0; btui_codec_stats().slots_filled < slots && tick < slots * 2 + 10; ++tick) {
    sleep_until(start + (tick + phase) * period);
    btui_codec_read_pass();
    btui_codec_encode_pass();
    const uint32_t n = take_packets();
    const double now = mono_s();
    for (uint32_t i = 0; i < n; ++i) {
      ++packets;
      if (packets % 3 == 0) {  // a slot's last packet (7, 7, 6 frames)
        const uint32_t k = packets / 3 - 1;
        if (k < slots && t_in[k] > 0) lat.push_back((now - t_in[k]) / period);
      }
    }
  }
  writer.join();
  s.close_all();
  return lat;
}

// Stand-ins of the tasks the engine raises events and posts messages to:
// each takes what comes and frees it, as the daemon's tasks take them
// (the AV module's work on the data-ready message is not counted).
void sink_task(uint32_t) {
  for (;;) {
    const uint16_t evt = GKI_wait(0xFFFF, 0);
    for (uint8_t m = 0; m < NUM_TASK_MBOX; ++m) {
      if (evt & EVENT_MASK(m)) {
        while (void* p = GKI_read_mbox(m)) GKI_freebuf(p);
      }
    }
    if (evt & GKI_EVT_SHUTDOWN) return;
  }
}

// The stack task's stand-in first makes itself the application layer's
// task, so that the data-ready messages come to it as in the daemon.
void btu_sink_task(uint32_t p) {
  bta_sys_init();
  sink_task(p);
}

}  // namespace

int main() {
  appl_trace_level = 0;
  GKI_init();
  GKI_create_task(btu_sink_task, BTU_TASK, "BTU", nullptr, 0x1000);
  GKI_create_task(sink_task, SBC_TASK, "SBC", nullptr, 0x1000);
  GKI_create_task(sink_task, AVR_TASK, "AVR", nullptr, 0x1000);
  btui_codec_init();
  btui_av_cb.sel_codec_info[6] = 53;
  const std::string pcm = Signal(10);
  std::mt19937 rng(12345);
  constexpr int kRounds = 9;
  std::vector<double> ratios, eng, enc;
  for (int r = 0; r < kRounds; ++r) {
    double e = 0, c = 0;
    if (rng() & 1) {
      e = engine_cpu(pcm);
      c = encoder_cpu(pcm);
    } else {
      c = encoder_cpu(pcm);
      e = engine_cpu(pcm);
    }
    if (e <= 0 || c <= 0) {
      std::fprintf(stderr, "av_bench: round %d lost slots\n", r);
      return 1;
    }
    ratios.push_back(e / c);
    eng.push_back(e / 10);
    enc.push_back(c / 10);
  }
  std::printf("engine CPU per second of 44.1 kHz stereo: %.3f ms, SBC encoder alone %.3f ms, ratio %.3f "
              "(goal <= 1.2; median of %d interleaved rounds; load %s)\n",
              zml::bench::Median(eng) * 1e3, zml::bench::Median(enc) * 1e3, zml::bench::Median(ratios), kRounds,
              zml::bench::LoadAverage().c_str());
  const std::string short_pcm = pcm.substr(0, 86 * kSlot);  // 5 s
  std::vector<double> lat;
  std::uniform_real_distribution<double> phase(0.0, 1.0);
  for (int r = 0; r < 4; ++r) {
    const std::vector<double> l = paced_round(short_pcm, phase(rng));
    lat.insert(lat.end(), l.begin(), l.end());
  }
  std::sort(lat.begin(), lat.end());
  const double p99 = lat.empty() ? 0 : lat[std::min(lat.size() - 1, size_t(lat.size() * 0.99))];
  std::printf("PCM-in to packet-out latency: median %.2f slots, p99 %.2f slots (goal <= 2; %zu slots, 4 rounds; load %s)\n",
              zml::bench::Median(lat), p99, lat.size(), zml::bench::LoadAverage().c_str());
  GKI_shutdown();
  return 0;
}
