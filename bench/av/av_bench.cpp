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
//
// Daemon (with root and btvirt): two phones on one air, A running zmld with
// zmlctl playing the framework, B the stack driver with an SBC sink; A's
// daemon's CPU time (user and system, from /proc) while zmlctl streams the
// same audio in real time, less its CPU time over as long a stretch with the
// stream open and idle, per second of audio, against the SBC encoder alone
// on one second of it. Rounds of an idle stretch and a streamed stretch;
// the median of the rounds' ratios. AV_BENCH_ZMLD names another daemon
// binary to measure (one built from an earlier state, for a comparison).
#include <dirent.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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
#include "tools/sandbox/rig.h"
#include "tools/sandbox/stackdrv_client.h"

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

// ---------------------------------------------------------------------------
// The daemon across the rig.

double proc_cpu_s(int pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return -1;
  char buf[2048];
  const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return -1;
  // Fields after the name: state is field 3; utime and stime are 14 and 15.
  unsigned long ut = 0, st = 0;
  int field = 2;
  for (const char* q = p + 1; *q && field < 15; ++q) {
    if (*q == ' ') {
      ++field;
      if (field == 14) ut = std::strtoul(q + 1, nullptr, 10);
      if (field == 15) st = std::strtoul(q + 1, nullptr, 10);
    }
  }
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// Voluntary context switches (each a wait that blocked and was woken) of
// every thread of the process, by thread id.
std::map<int, long> thread_wakes(int pid) {
  std::map<int, long> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = readdir(d)) {
    const int tid = std::atoi(e->d_name);
    if (tid <= 0) continue;
    FILE* f = std::fopen((dir + "/" + e->d_name + "/status").c_str(), "r");
    if (f == nullptr) continue;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, "voluntary_ctxt_switches:", 24) == 0) out[tid] = std::strtol(line + 24, nullptr, 10);
    }
    std::fclose(f);
  }
  closedir(d);
  return out;
}

// Wakes per second of each thread between two snapshots, largest first.
std::vector<double> wake_rates(const std::map<int, long>& a, const std::map<int, long>& b, double seconds) {
  std::vector<double> out;
  for (const auto& [tid, n] : b) {
    const auto it = a.find(tid);
    const long d = n - (it == a.end() ? 0 : it->second);
    if (d > 0) out.push_back(double(d) / seconds);
  }
  std::sort(out.rbegin(), out.rend());
  return out;
}

std::string wav(const std::string& pcm) {
  std::string b;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(char(v >> (8 * i)));
  };
  b += "RIFF";
  put(uint32_t(36 + pcm.size()), 4);
  b += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(2, 2);
  put(kRate, 4);
  put(kRate * 4, 4);
  put(4, 2);
  put(16, 2);
  b += "data";
  put(uint32_t(pcm.size()), 4);
  return b + pcm;
}

int zmlctl(const zml::rig::Phone& a, const std::vector<std::string>& verbs, std::string* out) {
  std::vector<std::string> argv = {ZML_SANDBOX_DIR "/zml-phone", "exec", a.dir(), "env",
                                   "ZML_PROPERTY_DIR=" + a.property_dir(), "ZMLCTL_PHONE_ROOT=" + a.fs(""),
                                   ZMLCTL_BINARY, "--wait", "10000", "--timeout", "30000"};
  argv.insert(argv.end(), verbs.begin(), verbs.end());
  return zml::rig::run_command(argv, out);
}

bool wait_log(const zml::rig::Phone& p, const std::string& what, int ms) {
  const double end = mono_s() + ms / 1000.0;
  while (mono_s() < end) {
    if (p.program_log().find(what) != std::string::npos) return true;
    sleep_until(mono_s() + 0.05);
  }
  return false;
}

// Median ratio over rounds; 0 with why when the rig could not stream.
double daemon_ratio(const std::string& pcm, double enc_per_s, std::string* why, double* play_ms, double* idle_ms,
                    std::vector<double>* play_wakes) {
  using zml::rig::event_field;
  std::string error;
  auto air = zml::rig::Air::start(&error);
  if (!air) return *why = error, 0;
  auto pb = zml::rig::Phone::start(*air, "b", {}, &error);
  auto pa = zml::rig::Phone::start(*air, "a", {}, &error);
  if (!pa || !pb) return *why = error, 0;
  auto b = zml::rig::StackDriver::start(*pb, ZML_STACKDRV_BINARY, {"-hb", "0"}, 30000, &error);
  std::string addr_b;
  if (!b || !b->wait_up(30000, &addr_b)) return *why = "driver not up " + error, 0;
  for (const char* c : {"avdt-register 0 20 20 30", "avdt-endpoint snk 0600002fff0235", "avdt-record snk Headset",
                        "connectable 1"}) {
    if (!b->command(c, "^(avdt|connectable)", 10000)) return *why = std::string("driver: ") + c, 0;
  }
  const char* other = std::getenv("AV_BENCH_ZMLD");
  const std::string zmld = other != nullptr && other[0] != '\0' ? other : ZMLD_BINARY;
  if (!pa->write_file("/mnt/sdcard/bench.wav", wav(pcm)) || !pa->run({zmld, "-hb", "0"}, &error))
    return *why = error, 0;
  std::string out;
  if (zmlctl(*pa, {"power", "on"}, &out) != 0) return *why = "power on: " + out, 0;
  if (!wait_log(*pa, "BTA_AV_REGISTER_EVT", 30000)) return *why = "no AV registration", 0;
  bool open = false;
  for (int i = 0; i < 3 && !open; ++i) open = zmlctl(*pa, {"av", "connect", addr_b}, &out) == 0;
  if (!open) return *why = "av connect: " + out, 0;
  const int pid = pa->program_pid();
  const double seconds = double(pcm.size()) / (kRate * 4);
  std::vector<double> ratios, play, idle;
  for (int r = 0; r < 3; ++r) {
    const double c0 = proc_cpu_s(pid), t0 = mono_s();
    sleep_until(t0 + seconds);  // the idle stretch, as long as the audio
    const double c1 = proc_cpu_s(pid), t1 = mono_s();
    const std::map<int, long> w1 = thread_wakes(pid);
    if (zmlctl(*pa, {"av", "play", pa->fs("/mnt/sdcard/bench.wav")}, &out) != 0) return *why = "av play: " + out, 0;
    const double c2 = proc_cpu_s(pid);
    if (r == 1) *play_wakes = wake_rates(w1, thread_wakes(pid), seconds);
    if (c0 < 0 || c2 < 0) return *why = "no /proc of the daemon", 0;
    idle.push_back((c1 - c0) / (t1 - t0));
    play.push_back((c2 - c1) / seconds);
    ratios.push_back(play.back() / enc_per_s);
  }
  *play_ms = zml::bench::Median(play) * 1e3;
  *idle_ms = zml::bench::Median(idle) * 1e3;
  pa->stop_program();
  return zml::bench::Median(ratios);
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

  const std::string why_not = zml::rig::rig_unavailable();
  if (!why_not.empty()) {
    std::printf("daemon CPU: skipped (%s)\n", why_not.c_str());
    return 0;
  }
  std::string why;
  double play_ms = 0, idle_ms = 0;
  std::vector<double> wakes;
  const double enc_s = zml::bench::Median(enc);
  const double ratio = daemon_ratio(pcm.substr(0, 137 * kSlot) /* 8 s */, enc_s, &why, &play_ms, &idle_ms, &wakes);
  if (ratio <= 0) {
    std::fprintf(stderr, "av_bench: daemon CPU not measured: %s\n", why.c_str());
    return 1;
  }
  std::printf("daemon CPU per second of 44.1 kHz stereo streamed: %.2f ms (idle with the stream open %.2f ms), "
              "SBC encoder alone %.3f ms, ratio %.1f, %.1f net of idle (goal <= 1.2; median of 3 rounds; load %s)\n",
              play_ms, idle_ms, enc_s * 1e3, ratio, (play_ms - idle_ms) / (enc_s * 1e3),
              zml::bench::LoadAverage().c_str());
  double total = 0;
  std::string busiest;
  for (size_t i = 0; i < wakes.size(); ++i) {
    total += wakes[i];
    if (i < 6) busiest += (i ? " " : "") + std::to_string(long(wakes[i] + 0.5));
  }
  std::printf("daemon wake-ups per second of audio streamed (second round): %.0f, busiest threads %s\n", total,
              busiest.c_str());
  return 0;
}
