// The AV adapter across the air: A runs zmld with its framework side played
// by zmlctl; B runs the stack driver as the headset (an SBC sink endpoint
// and its record). zmlctl switches A on and drives the framework's A2DP
// service: the open reaches B's sink with A's configuration and comes back
// as the open notice with the PCM socket path, then start, suspend, start
// again and the disconnect, which stops the stream before it closes it.
// Every step is seen on both sides; tshark decodes AVDTP in both captures.
#include <gtest/gtest.h>

#include <linux/input.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;
constexpr int kSigMs = 30000;  // a signalling procedure with its channel set-up
constexpr const char* kLauncher = ZML_SANDBOX_DIR "/zml-phone";
constexpr const char* kSink44 = "0600002fff0235";  // SBC sink, 44.1 kHz, every mode
constexpr const char* kConfig = "06000021150235";  // what A's source chooses from it
constexpr unsigned kQueueLimit = 16;          // the daemon's media queue

// 16-bit PCM as a WAV file.
std::string Wav(const std::vector<int16_t>& pcm, uint32_t rate, uint16_t channels) {
  std::string b;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(char(v >> (8 * i)));
  };
  const uint32_t data = uint32_t(pcm.size() * 2);
  b += "RIFF";
  put(36 + data, 4);
  b += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(channels, 2);
  put(rate, 4);
  put(rate * channels * 2, 4);
  put(channels * 2, 2);
  put(16, 2);
  b += "data";
  put(data, 4);
  for (int16_t v : pcm) put(uint16_t(v), 2);
  return b;
}

// The same PCM as an AU file (big-endian samples).
std::string Au(const std::vector<int16_t>& pcm, uint32_t rate, uint16_t channels) {
  std::string b;
  auto put32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(char(v >> s));
  };
  put32(0x2E736E64);
  put32(24);
  put32(uint32_t(pcm.size() * 2));
  put32(3);
  put32(rate);
  put32(channels);
  for (int16_t v : pcm) {
    b.push_back(char(uint16_t(v) >> 8));
    b.push_back(char(v));
  }
  return b;
}

std::vector<int16_t> ParseAu(const std::string& b) {
  std::vector<int16_t> out;
  auto be32 = [&](size_t o) {
    return (uint32_t(uint8_t(b[o])) << 24) | (uint32_t(uint8_t(b[o + 1])) << 16) | (uint32_t(uint8_t(b[o + 2])) << 8) |
           uint8_t(b[o + 3]);
  };
  if (b.size() < 24 || be32(0) != 0x2E736E64) return out;
  for (size_t i = be32(4); i + 1 < b.size(); i += 2) out.push_back(int16_t((uint8_t(b[i]) << 8) | uint8_t(b[i + 1])));
  return out;
}

// 20 s of 44.1 kHz stereo: a chord (A major, three partials) on the left,
// a logarithmic sweep from 100 Hz to 10 kHz on the right.
std::vector<int16_t> TestSignal(uint32_t rate, double seconds) {
  const size_t n = size_t(rate * seconds);
  std::vector<int16_t> pcm(2 * n);
  const double f0 = 100, f1 = 10000, k = std::log(f1 / f0) / seconds;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    const double chord = 5000 * (std::sin(2 * M_PI * 440 * t) + std::sin(2 * M_PI * 554.37 * t) +
                                 std::sin(2 * M_PI * 659.26 * t));
    const double sweep = 12000 * std::sin(2 * M_PI * f0 * (std::exp(k * t) - 1) / k);
    pcm[2 * i] = int16_t(chord);
    pcm[2 * i + 1] = int16_t(sweep);
  }
  return pcm;
}

// Signal-to-noise ratio of channel ch of the decoded audio against the input,
// aligned by the lag of the largest cross-correlation (the codec delay).
double Snr(const std::vector<int16_t>& in, const std::vector<int16_t>& out, int ch, int channels = 2) {
  const size_t n = std::min(in.size(), out.size()) / channels;
  constexpr int kMaxLag = 256;
  constexpr size_t kEdge = 512;
  if (n < 4 * kEdge + kMaxLag) return -100;
  const size_t end = n - kEdge - kMaxLag;
  double best = -1e300;
  int lag = 0;
  for (int l = 0; l <= kMaxLag; ++l) {
    double s = 0;
    for (size_t i = kEdge; i < end; i += 4) s += double(in[channels * i + ch]) * out[channels * (i + l) + ch];
    if (s > best) best = s, lag = l;
  }
  double sig = 0, err = 0;
  for (size_t i = kEdge; i < end; ++i) {
    const double x = in[channels * i + ch];
    const double e = double(out[channels * (i + lag) + ch]) - x;
    sig += x * x;
    err += e * e;
  }
  return 10 * std::log10(sig / (err > 0 ? err : 1e-9));
}

std::string HostTemp(const std::string& name) {
  return testing::TempDir() + "btapp_av_" + std::to_string(getpid()) + "_" + name;
}
std::string ReadHost(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void WriteHost(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::vector<int16_t> Decode(const std::string& sbc, const std::string& tag) {
  const std::string in = HostTemp(tag + ".sbc"), out = HostTemp(tag + ".au");
  WriteHost(in, sbc);
  std::string log;
  EXPECT_EQ(run_command({SBCDEC_PROGRAM, "-f", out, in}, &log), 0) << log;
  const std::vector<int16_t> pcm = ParseAu(ReadHost(out));
  std::remove(in.c_str());
  std::remove(out.c_str());
  return pcm;
}

class BtappAvRigTest : public PhoneRigTest<> {
 protected:
  void SetUp() override {
    PhoneRigTest<>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    b_ = StartPhone("b", &addr_b_);
    ASSERT_TRUE(b_);
    ASSERT_TRUE(b_->command("avdt-register 0 20 20 30", "^avdt-register status=0$", kLineMs));
    ASSERT_TRUE(b_->command(std::string("avdt-endpoint snk ") + kSink44, "^avdt-endpoint handle=1$", kLineMs));
    ASSERT_TRUE(b_->command("avdt-record snk Headset", "^avdt-record uuid=0x110b record=", kLineMs));
    ASSERT_TRUE(b_->command("avrc-register", "^avrc-register status=0$", kLineMs));
    ASSERT_TRUE(b_->command("avrc-record ct", "^avrc-record uuid=0x110e record=", kLineMs));
    std::string line;
    ASSERT_TRUE(b_->command("avrc-listen ct", "^avrc-listen handle=", kLineMs, &line));
    rc_b_ = event_field(line, "handle");
    ASSERT_TRUE(MakeConnectable(b_, PhoneOf(b_), kLineMs, kSigMs));

    std::string error;
    auto a = Phone::start(*air_, "a", {}, &error);
    ASSERT_TRUE(a) << error;
    ASSERT_TRUE(a->write_file("/data/property/service.tzel.bt.TRC_BTAPP", "5"));
    ASSERT_TRUE(a->write_file("/data/property/service.tzel.bt.TRC_PROTOCOL", "3"));
    ASSERT_TRUE(a->run({ZMLD_BINARY, "-hb", "0"}, &error)) << error;
    a_ = a.get();
    phones_.push_back(std::move(a));
  }

  // zmlctl in A's namespace with the verbs given; its exit status. Its
  // standard input is at its end: the pairing the open starts is accepted
  // by the agent policy (no answer would refuse it).
  int Zmlctl(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> verbs = {"--agent", "auto"};
    verbs.insert(verbs.end(), args.begin(), args.end());
    return run_command(rig::ZmlctlArgv(*a_, ZMLCTL_BINARY, 20000, verbs, {"ZMLCTL_PHONE_ROOT=" + a_->fs("")}), out);
  }

  // Connects to A's PCM socket from outside the daemon: 0, or the errno.
  int ConnectPcm() const {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return errno;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = a_->fs("/data/inc_data_path");
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : errno;
    close(fd);
    return rc;
  }

  static bool WaitLog(const Phone& p, const std::string& part) {
    return rig::WaitLog(p, part, std::chrono::milliseconds(kSigMs));
  }

  // A zmlctl command line in A's namespace writing to out.
  std::string ZmlctlLine(const std::vector<std::string>& args, const std::string& out) const {
    std::string cmd = std::string("'") + kLauncher + "' exec '" + a_->dir() + "' env 'ZML_PROPERTY_DIR=" +
                      a_->property_dir() + "' 'ZMLCTL_PHONE_ROOT=" + a_->fs("") + "' '" + ZMLCTL_BINARY +
                      "' --wait 10000 --timeout 30000 ";
    for (const std::string& a : args) cmd += "'" + a + "' ";
    return cmd + ">" + out + " 2>&1";
  }
  // A program run in the background for the length of a test.
  struct Background {
    explicit Background(const std::string& cmd) : f(popen(cmd.c_str(), "w")) {}
    ~Background() {
      if (f != nullptr) pclose(f);
    }
    FILE* f;
  };
  static bool WaitFile(const std::string& path, const std::string& part) {
    return WaitFor([&] { return ReadHost(path); }, part, std::chrono::milliseconds(kSigMs));
  }

  std::string rc_b_;  // B's remote-control handle
  StackDriver* b_ = nullptr;
  Phone* a_ = nullptr;
  std::string addr_b_;
};

TEST_F(BtappAvRigTest, FrameworkOpensStartsSuspendsAndDisconnectsTheStreamToAHeadset) {
  std::string out;
  ASSERT_EQ(Zmlctl({"power", "on"}, &out), 0) << out << a_->program_log();
  // The framework opens once the daemon's stream endpoint is registered.
  ASSERT_TRUE(WaitLog(*a_, "BTA_AV_REGISTER_EVT: chnl x40 hndl x41")) << a_->program_log();
  std::string open_out;
  ASSERT_EQ(Zmlctl({"power", "on", ";", "av", "status", ";", "av", "connect", addr_b_, ";", "av", "status"}, &open_out),
            0)
      << open_out << a_->program_log() << PhoneOf(b_).program_log();
  // The PCM socket named in the open notice takes connections while the
  // stream is open.
  EXPECT_EQ(ConnectPcm(), 0) << a_->program_log();
  ASSERT_EQ(Zmlctl({"av", "start", ";", "av", "suspend", ";", "av", "start", ";", "av", "status", ";", "av",
                    "disconnect", ";", "av", "status"},
                   &out),
            0)
      << out << a_->program_log() << PhoneOf(b_).program_log();
  out = open_out + out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Controller ([0-9A-F:]{17})"))) << out;
  const std::string addr_a = m[1].str();

  // B's sink was configured with A's choice, opened, started twice,
  // suspended and closed, in that order.
  for (const std::string& line :
       {"^avdt-config-ind handle=1 peer=" + addr_a + " status=0x00 codec=" + kConfig + " int-seid=1 answer=0x00$",
        "^avdt-open-ind handle=1 peer=" + addr_a + " status=0x00 ",
        "^avdt-start-ind handle=1 peer=" + addr_a + " status=0x00$",
        "^avdt-suspend-ind handle=1 peer=" + addr_a + " status=0x00$",
        "^avdt-start-ind handle=1 peer=" + addr_a + " status=0x00$",
        "^avdt-close-ind handle=1 peer=" + addr_a + " status=0x00$"})
    ASSERT_TRUE(b_->wait(line, kSigMs)) << line << "\n" << PhoneOf(b_).program_log();

  // What the framework was told, in order: the open notice carries the PCM
  // socket path, and the disconnect ends in the close.
  const std::vector<std::string> expected = {
      "AV state unknown: no AV event since this zmlctl started",
      "AV open " + addr_b_ + " pcm /data/inc_data_path",
      "AV open " + addr_b_,
      "AV started " + addr_b_,
      "AV suspended " + addr_b_ + " status 0",
      "AV started " + addr_b_,
      "AV started " + addr_b_,
      "AV closed " + addr_b_,
      "AV idle " + addr_b_,
  };
  size_t at = 0;
  for (const std::string& e : expected) {
    const size_t pos = out.find(e + "\n", at);
    ASSERT_NE(pos, std::string::npos) << "missing after offset " << at << ": " << e << "\n" << out;
    at = pos + e.size();
  }
  // One open notice only, though the start came after the hold-back.
  EXPECT_EQ(out.find("pcm", out.find("pcm") + 1), std::string::npos) << out;

  // After the close nobody listens on the PCM socket.
  EXPECT_EQ(ConnectPcm(), ECONNREFUSED);

  // Both captures decode as AVDTP with every signal used.
  for (const Phone* p : {a_, &PhoneOf(b_)}) {
    std::string all;
    ASSERT_EQ(run_command({"tshark", "-r", p->capture_path(), "-Y", "btavdtp"}, &all), 0) << all;
    EXPECT_EQ(all.find("alformed"), std::string::npos) << all;
    for (const char* sig : {"Discover", "GetCapabilities", "SetConfiguration", "Open", "Start", "Suspend", "Close"})
      EXPECT_NE(all.find(sig), std::string::npos) << sig << "\n" << all;
  }
}

// B's remote control presses and releases keys: A's keyboard "AVRCP" gets a
// press and a release of each key's code, each followed by a report
// boundary; VOLUME_UP gives nothing. The keyboard is
// this machine's recording backend (no uinput node in the sandbox): the
// events are this machine's struct input_event records.
TEST_F(BtappAvRigTest, HeadsetKeysBecomeKeyEventsOfTheAvrcpKeyboard) {
  std::string out;
  ASSERT_EQ(Zmlctl({"power", "on"}, &out), 0) << out << a_->program_log();
  ASSERT_TRUE(WaitLog(*a_, "BTA_AV_REGISTER_EVT: chnl x40 hndl x41")) << a_->program_log();
  ASSERT_EQ(Zmlctl({"av", "connect", addr_b_}, &out), 0) << out << a_->program_log();
  ASSERT_TRUE(b_->wait("^avrc-open handle=" + rc_b_ + " peer=", kSigMs)) << a_->program_log();
  ASSERT_TRUE(WaitLog(*a_, "AVRCP: Initialized uinput for AVRCP")) << a_->program_log();

  struct Key {
    const char* op;
    int code;  // -1: none
  };
  const Key keys[] = {{"play", 200}, {"pause", 201}, {"stop", 166}, {"forward", 163}, {"backward", 165},
                      {"volume_up", -1}};
  std::vector<std::pair<int, int>> expected;  // (code, value) of the EV_KEY events
  for (const Key& k : keys) {
    for (const char* verb : {"avrc-press", "avrc-release"}) {
      ASSERT_TRUE(b_->command(std::string(verb) + " " + rc_b_ + " " + k.op, std::string("^") + verb + " handle=",
                              kLineMs));
      ASSERT_TRUE(b_->wait("^avrc-pass handle=" + rc_b_ + " .*kind=rsp", kSigMs)) << PhoneOf(b_).program_log();
      if (k.code >= 0) expected.emplace_back(k.code, std::string(verb) == "avrc-press" ? 1 : 0);
    }
  }
  // The last key with a code has been written once its release is logged
  // (VOLUME_UP is answered NOT IMPLEMENTED by the AV module and never
  // reaches the keyboard).
  ASSERT_TRUE(WaitLog(*a_, "AVRCP: Send key 165 (0)")) << a_->program_log();
  const std::string raw = a_->read_file("/data/misc/keys/AVRCP.events");
  ASSERT_EQ(raw.size() % sizeof(input_event), 0u);
  std::vector<std::pair<int, int>> got;
  for (size_t off = 0; off + sizeof(input_event) <= raw.size(); off += sizeof(input_event)) {
    input_event ev;
    std::memcpy(&ev, raw.data() + off, sizeof(ev));
    if (ev.type == EV_KEY) {
      got.emplace_back(ev.code, ev.value);
    } else {
      EXPECT_EQ(ev.type, EV_SYN);
      EXPECT_EQ(ev.code, 0);
      // Each key event is followed by its report boundary.
      EXPECT_EQ(got.size() * 2, off / sizeof(input_event) + 1);
    }
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(raw.size(), expected.size() * 2 * sizeof(input_event));
}

// The framework's PCM becomes the stream: zmlctl plays 20 s of a chord and
// a sweep (44.1 kHz stereo) into A's PCM socket in real time; the daemon
// starts the stream itself when the PCM connection comes, encodes each slot
// and sends the media packets to B's sink, and suspends the stream when the
// framework closes the socket. B's packets carry continuous sequence
// numbers and time stamps that advance by their frames' samples; their
// frames are those the project's encoder makes of the same PCM at the
// stream's settings, and they decode with sbcdec to the input as well as
// the independent encoder's frames at the same settings decode.
TEST_F(BtappAvRigTest, FrameworkPcmIsStreamedAndDecodesToTheInput) {
  ASSERT_STRNE(SBCDEC_PROGRAM, "") << "sbcdec (Debian sbc-tools) is needed";
  constexpr uint32_t kRate = 44100;
  constexpr double kSeconds = 20;
  constexpr size_t kSlot = 10240;        // the engine's PCM slot
  constexpr unsigned kFramesPerSlot = 20;  // 512 bytes of PCM a frame
  const std::vector<int16_t> pcm = TestSignal(kRate, kSeconds);
  ASSERT_TRUE(a_->write_file("/mnt/sdcard/signal.wav", Wav(pcm, kRate, 2)));

  std::string out;
  ASSERT_EQ(Zmlctl({"power", "on"}, &out), 0) << out << a_->program_log();
  ASSERT_TRUE(WaitLog(*a_, "BTA_AV_REGISTER_EVT: chnl x40 hndl x41")) << a_->program_log();
  ASSERT_TRUE(b_->command("avdt-read 1 rx.sbc", "^avdt-read status=0$", kLineMs));
  ASSERT_EQ(Zmlctl({"av", "connect", addr_b_}, &out), 0) << out << a_->program_log();
  ASSERT_TRUE(b_->wait("^avdt-open-ind handle=1 ", kSigMs)) << PhoneOf(b_).program_log();
  // The stream's settings: 229 kbit/s within the configured bitpool range
  // gives bitpool 35; the frame estimate puts 7 frames in a 660-byte MTU.
  ASSERT_TRUE(WaitLog(*a_, "bitpool 35 mtu 660 frames/packet 7")) << a_->program_log();

  std::string play;
  ASSERT_EQ(Zmlctl({"av", "play", a_->fs("/mnt/sdcard/signal.wav")}, &play), 0)
      << play << a_->program_log();
  EXPECT_NE(play.find("Played " + std::to_string(pcm.size() * 2) + " bytes\n"), std::string::npos) << play;
  ASSERT_TRUE(b_->wait("^avdt-start-ind handle=1 ", kSigMs)) << PhoneOf(b_).program_log();
  // The framework's close suspends the stream.
  ASSERT_TRUE(b_->wait("^avdt-suspend-ind handle=1 ", kSigMs)) << a_->program_log();

  // Every whole slot was encoded: 20 frames in packets of 7, 7 and 6. A
  // loaded machine may stall the link long enough for the queue's rule to
  // drop (three packets, 20 frames, each time, with the time stamps jumping
  // over them); what was closed with the socket may lose the last queue.
  const unsigned slots = unsigned(pcm.size() * 2 / kSlot);
  const std::string alog = a_->program_log();
  unsigned congested = 0;
  for (size_t at = alog.find("Congested: making space"); at != std::string::npos;
       at = alog.find("Congested: making space", at + 1))
    ++congested;
  const unsigned expected = (slots - congested) * 3;
  std::string line;
  if (!b_->command("avdt-counters 1 " + std::to_string(expected), "^avdt-counters handle=1 ", kSigMs, &line)) {
    ASSERT_TRUE(b_->command("avdt-counters 1", "^avdt-counters handle=1 ", kLineMs, &line));
  }
  const unsigned rx_packets = std::stoul(event_field(line, "rx-packets"));
  EXPECT_LE(rx_packets, expected) << line;
  EXPECT_GE(rx_packets + kQueueLimit, expected) << line;
  EXPECT_EQ(event_field(line, "seq-gaps"), "0") << line;
  EXPECT_EQ(alog.find("still taken"), std::string::npos) << "the ring dropped PCM";
  if (congested > 0) std::printf("  %u congestion drops on this run\n", congested);

  // The frames are the project's encoder's of the same PCM at the stream's
  // settings (joint stereo, 16 blocks, 8 subbands, loudness, bitpool 35), in
  // order, with 20 frames missing where the rule dropped.
  const std::string got = PhoneOf(b_).read_file("/mnt/sdcard/rx.sbc");
  const std::string au = HostTemp("signal.au"), ours_sbc = HostTemp("ours.sbc"), ref_sbc = HostTemp("ref.sbc");
  WriteHost(au, Au(pcm, kRate, 2));
  std::string log;
  ASSERT_EQ(run_command({SBCENC_PROGRAM, "-s", "8", "-k", "16", "-a", "loudness", "-m", "joint", "-b", "35", au,
                         ours_sbc},
                        &log),
            0)
      << log;
  const std::string ours = ReadHost(ours_sbc);
  constexpr size_t kFrame = 83;  // bytes of a frame at bitpool 35
  ASSERT_EQ(got.size() % kFrame, 0u);
  ASSERT_EQ(ours.size() % kFrame, 0u);
  // Runs of received frames: (first received frame, first encoder frame, length).
  struct Run {
    size_t rx, enc, n;
  };
  std::vector<Run> runs;
  size_t j = 0, skips = 0, skips_inside = 0;  // drops, and those after the first packet B got
  for (size_t i = 0; i < got.size() / kFrame; ++i) {
    auto same = [&](size_t e) { return e < ours.size() / kFrame && ours.compare(e * kFrame, kFrame, got, i * kFrame, kFrame) == 0; };
    if (!same(j)) {
      ASSERT_TRUE(same(j + kFramesPerSlot)) << "received frame " << i << " is neither encoder frame " << j
                                            << " nor the one after a dropped slot";
      j += kFramesPerSlot;
      ++skips;
      if (i > 0) ++skips_inside;
      runs.push_back({i, j, 0});
    } else if (runs.empty()) {
      runs.push_back({i, j, 0});
    }
    runs.back().n++;
    ++j;
  }
  EXPECT_EQ(skips, congested);
  // Each drop after the first packet shows as a jump of the time stamps.
  EXPECT_EQ(event_field(line, "ts-gaps"), std::to_string(skips_inside)) << line;
  ASSERT_FALSE(runs.empty());
  const Run best = *std::max_element(runs.begin(), runs.end(), [](const Run& x, const Run& y) { return x.n < y.n; });
  ASSERT_GE(best.n, 5 * kFramesPerSlot) << "no run of received frames long enough to measure";

  // The longest run decodes to its part of the input as well as the
  // project's encoder's frames of it do (they are the same bytes), and no
  // worse than the independent encoder's at the same settings over the
  // same part.
  constexpr size_t kSamplesPerFrame = 16 * 8;
  const std::vector<int16_t> part(pcm.begin() + 2 * best.enc * kSamplesPerFrame,
                                  pcm.begin() + std::min(pcm.size(), 2 * (best.enc + best.n) * kSamplesPerFrame));
  const std::vector<int16_t> rx = Decode(got.substr(best.rx * kFrame, best.n * kFrame), "rx");
  const std::vector<int16_t> enc = Decode(ours.substr(best.enc * kFrame, best.n * kFrame), "ours");
  ASSERT_FALSE(HasFailure());
  if (std::string(LIBSBC_SBCENC_PROGRAM).empty()) GTEST_SKIP() << "sbcenc of sbc-tools is needed";
  ASSERT_EQ(run_command({"sh", "-c", std::string(LIBSBC_SBCENC_PROGRAM) + " -s 8 -B 16 -j -b 35 " + au + " > " + ref_sbc},
                        &log),
            0)
      << log;
  const std::string indep = ReadHost(ref_sbc);
  ASSERT_GE(indep.size(), (best.enc + best.n) * kFrame);
  const std::vector<int16_t> ref = Decode(indep.substr(best.enc * kFrame, best.n * kFrame), "ref");
  for (int ch = 0; ch < 2; ++ch) {
    const double s_rx = Snr(part, rx, ch), s_enc = Snr(part, enc, ch), s_ref = Snr(part, ref, ch);
    std::printf("  channel %d: received %.2f dB, project's encoder %.2f dB, independent encoder %.2f dB\n", ch, s_rx,
                s_enc, s_ref);
    EXPECT_GT(s_rx, 25);
    EXPECT_NEAR(s_rx, s_enc, 0.5) << "channel " << ch;
    EXPECT_GT(s_rx, s_ref - 0.5) << "channel " << ch;
  }
  for (const std::string& f : {au, ours_sbc, ref_sbc}) std::remove(f.c_str());
}

// The framework's PCM in another format the engine takes (the daemon's rate
// and channels settings): the endpoint offers that format, B's sink is
// configured with it, and B's frames are the project's encoder's frames of
// the same PCM at the stream's settings and decode with sbcdec to the input
// as well as the independent encoder's frames at those settings decode.
struct FormatCase {
  const char* name;
  uint32_t rate;
  uint16_t channels;
  const char* sink;  // B's sink endpoint for it
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
class BtappAvFormatRigTest : public BtappAvRigTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(BtappAvFormatRigTest, FrameworkPcmIsStreamedInItsFormatAndDecodesToTheInput) {
  const FormatCase& c = GetParam();
  ASSERT_STRNE(SBCDEC_PROGRAM, "") << "sbcdec (Debian sbc-tools) is needed";
  constexpr size_t kSlot = 10240;
  const size_t frames_per_slot = kSlot / (16 * 8 * 2 * c.channels);
  std::vector<int16_t> pcm = TestSignal(c.rate, 10);
  if (c.channels == 1) {
    for (size_t i = 0; i < pcm.size() / 2; ++i) pcm[i] = int16_t((pcm[2 * i] + pcm[2 * i + 1]) / 2);
    pcm.resize(pcm.size() / 2);
  }
  ASSERT_TRUE(a_->write_file("/mnt/sdcard/signal.wav", Wav(pcm, c.rate, c.channels)));
  ASSERT_TRUE(a_->write_file("/data/property/service.tzel.bt.av_pcm_rate", std::to_string(c.rate)));
  ASSERT_TRUE(a_->write_file("/data/property/service.tzel.bt.av_pcm_channels", std::to_string(c.channels)));
  // B's sink takes this format on an endpoint of its own (the first one
  // takes 44.1 kHz only).
  std::string line;
  ASSERT_TRUE(b_->command(std::string("avdt-endpoint snk ") + c.sink, "^avdt-endpoint handle=2$", kLineMs));
  const std::string h = std::to_string(c.rate == 48000 ? 2 : 1);

  std::string out;
  ASSERT_EQ(Zmlctl({"power", "on"}, &out), 0) << out << a_->program_log();
  ASSERT_TRUE(WaitLog(*a_, "BTA_AV_REGISTER_EVT: chnl x40 hndl x41")) << a_->program_log();
  ASSERT_TRUE(b_->command("avdt-read " + h + " rx.sbc", "^avdt-read status=0$", kLineMs));
  ASSERT_EQ(Zmlctl({"av", "connect", addr_b_}, &out), 0) << out << a_->program_log();
  ASSERT_TRUE(b_->wait("^avdt-open-ind handle=" + h + " ", kSigMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(WaitLog(*a_, "frames/packet")) << a_->program_log();
  std::smatch m;
  const std::string open_log = a_->program_log();
  ASSERT_TRUE(std::regex_search(open_log, m, std::regex("codec open :: rate (\\d+) mode (\\d+) .* bitpool (\\d+) mtu "
                                                        "\\d+ frames/packet (\\d+)")))
      << open_log;
  EXPECT_EQ(m[1].str(), std::to_string(c.rate));
  const int bitpool = std::stoi(m[3].str());
  const size_t per_packet = std::stoul(m[4].str());
  ASSERT_GT(per_packet, 0u);

  std::string play;
  ASSERT_EQ(Zmlctl({"av", "play", a_->fs("/mnt/sdcard/signal.wav")}, &play), 0) << play << a_->program_log();
  EXPECT_NE(play.find("Played " + std::to_string(pcm.size() * 2) + " bytes\n"), std::string::npos) << play;
  ASSERT_TRUE(b_->wait("^avdt-start-ind handle=" + h + " ", kSigMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(b_->wait("^avdt-suspend-ind handle=" + h + " ", kSigMs)) << a_->program_log();

  // Every whole slot was sent, in packets that never span slots; a loaded
  // machine may drop by the queue's rule (one slot's packets each time).
  const size_t slots = pcm.size() * 2 / kSlot;
  const size_t per_slot = (frames_per_slot + per_packet - 1) / per_packet;
  const std::string alog = a_->program_log();
  size_t congested = 0;
  for (size_t at = alog.find("Congested: making space"); at != std::string::npos;
       at = alog.find("Congested: making space", at + 1))
    ++congested;
  const size_t expected = (slots - congested) * per_slot;
  if (!b_->command("avdt-counters " + h + " " + std::to_string(expected), "^avdt-counters handle=" + h + " ", kSigMs,
                   &line)) {
    ASSERT_TRUE(b_->command("avdt-counters " + h, "^avdt-counters handle=" + h + " ", kLineMs, &line));
  }
  EXPECT_EQ(event_field(line, "seq-gaps"), "0") << line;
  if (congested == 0) {
    EXPECT_EQ(event_field(line, "ts-gaps"), "0") << line;
  }
  EXPECT_GE(std::stoul(event_field(line, "rx-packets")) + kQueueLimit, expected) << line;

  // B's frames against the project's encoder's, in runs between drops.
  const std::string got = PhoneOf(b_).read_file("/mnt/sdcard/rx.sbc");
  const std::string au = HostTemp("fmt.au"), ours_sbc = HostTemp("fmt-ours.sbc"), ref_sbc = HostTemp("fmt-ref.sbc");
  WriteHost(au, Au(pcm, c.rate, c.channels));
  std::string log;
  ASSERT_EQ(run_command({SBCENC_PROGRAM, "-s", "8", "-k", "16", "-a", "loudness", "-m",
                         c.channels == 1 ? "mono" : "joint", "-b", std::to_string(bitpool), au, ours_sbc},
                        &log),
            0)
      << log;
  const std::string ours = ReadHost(ours_sbc);
  const size_t frame = c.channels == 1 ? 8 + 2 * size_t(bitpool) : 13 + 2 * size_t(bitpool);
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.size() % frame, 0u);
  ASSERT_EQ(ours.size() % frame, 0u);
  size_t j = 0, best_rx = 0, best_enc = 0, best_n = 0, run_rx = 0, run_enc = 0, run_n = 0;
  for (size_t i = 0; i < got.size() / frame; ++i) {
    auto same = [&](size_t e) { return e < ours.size() / frame && ours.compare(e * frame, frame, got, i * frame, frame) == 0; };
    if (!same(j)) {
      // The first frames may be after a drop at the start; later, a drop
      // loses whole slots.
      size_t k = j + frames_per_slot;
      while (k < ours.size() / frame && !same(k)) k += frames_per_slot;
      ASSERT_TRUE(same(k)) << "received frame " << i << " is not an encoder frame after whole slots";
      j = k;
      run_n = 0;
    }
    if (run_n == 0) run_rx = i, run_enc = j;
    ++run_n;
    if (run_n > best_n) best_rx = run_rx, best_enc = run_enc, best_n = run_n;
    ++j;
  }
  ASSERT_GE(best_n, 5 * frames_per_slot) << "no run of received frames long enough to measure";

  const size_t ch_n = c.channels, samples = 16 * 8;
  const std::vector<int16_t> part(pcm.begin() + ch_n * best_enc * samples,
                                  pcm.begin() + std::min(pcm.size(), ch_n * (best_enc + best_n) * samples));
  const std::vector<int16_t> rx = Decode(got.substr(best_rx * frame, best_n * frame), "fmt-rx");
  ASSERT_FALSE(HasFailure());
  if (std::string(LIBSBC_SBCENC_PROGRAM).empty()) GTEST_SKIP() << "sbcenc of sbc-tools is needed";
  ASSERT_EQ(run_command({"sh", "-c", std::string(LIBSBC_SBCENC_PROGRAM) + " -s 8 -B 16 " +
                                         (c.channels == 2 ? "-j " : "") + "-b " + std::to_string(bitpool) + " " + au +
                                         " > " + ref_sbc},
                        &log),
            0)
      << log;
  const std::string indep = ReadHost(ref_sbc);
  ASSERT_GE(indep.size(), (best_enc + best_n) * frame);
  const std::vector<int16_t> ref = Decode(indep.substr(best_enc * frame, best_n * frame), "fmt-ref");
  for (int ch = 0; ch < int(c.channels); ++ch) {
    const double s_rx = Snr(part, rx, ch, c.channels), s_ref = Snr(part, ref, ch, c.channels);
    std::printf("  %s channel %d: received %.2f dB, independent encoder %.2f dB\n", c.name, ch, s_rx, s_ref);
    EXPECT_GT(s_rx, 25);
    EXPECT_GT(s_rx, s_ref - 0.5) << "channel " << ch;
  }
  for (const std::string& f : {au, ours_sbc, ref_sbc}) std::remove(f.c_str());
}

INSTANTIATE_TEST_SUITE_P(Formats, BtappAvFormatRigTest,
                         testing::Values(FormatCase{"Stereo48k", 48000, 2, "0600001fff0235"},
                                         FormatCase{"Mono44k", 44100, 1, "0600002fff0235"}),
                         [](const testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

// A call takes the audio: while A streams the framework's PCM to B, A's
// audio gateway opens a headset connection to B and its voice link. The
// stream is suspended; the framework's PCM connection, closed with it, comes
// back and is drained instead of streamed, and nothing reaches B. When the
// voice link closes the stream starts again and the media flows on.
TEST_F(BtappAvRigTest, AScoCallDrainsThePcmAndTheStreamResumesAfterIt) {
  constexpr uint32_t kRate = 44100;
  const std::vector<int16_t> pcm = TestSignal(kRate, 30);
  ASSERT_TRUE(a_->write_file("/mnt/sdcard/signal.wav", Wav(pcm, kRate, 2)));
  // B: the headset's record and its RFCOMM server for the gateway.
  ASSERT_TRUE(b_->command("hf-record hs 21 1", "^hf-record ", kLineMs));
  std::string line;
  ASSERT_TRUE(b_->command("rfc-listen 21", "^rfc-listen ", kLineMs, &line));
  const std::string h = event_field(line, "handle");

  std::string out;
  ASSERT_EQ(Zmlctl({"power", "on"}, &out), 0) << out << a_->program_log();
  ASSERT_TRUE(WaitLog(*a_, "BTA_AV_REGISTER_EVT: chnl x40 hndl x41")) << a_->program_log();
  ASSERT_TRUE(b_->command("avdt-read 1 rx.sbc", "^avdt-read status=0$", kLineMs));
  ASSERT_EQ(Zmlctl({"av", "connect", addr_b_}, &out), 0) << out << a_->program_log();

  const std::string play_out = a_->dir() + "/zmlctl-play.out";
  Background play(ZmlctlLine({"av", "play", a_->fs("/mnt/sdcard/signal.wav")}, play_out));
  ASSERT_TRUE(b_->wait("^avdt-start-ind handle=1 ", kSigMs)) << a_->program_log();
  ASSERT_TRUE(b_->command("avdt-counters 1 30", "^avdt-counters handle=1 ", kSigMs, &line)) << a_->program_log();

  // The call: a headset connection and its voice link, closed when B
  // sends a volume.
  const std::string ag_out = a_->dir() + "/zmlctl-ag.out";
  Background ag(ZmlctlLine({"ag", "connect", addr_b_, "hs", ";", "ag", "audio", "on", ";", "ag", "wait", "AT+VGS=",
                            "60000", ";", "ag", "audio", "off", ";", "ag", "at", "OK", ";", "ag", "disconnect"},
                           ag_out));
  ASSERT_TRUE(b_->wait("^rfc-mgmt handle=" + h + " result=0$", kSigMs)) << ReadHost(ag_out) << a_->program_log();
  ASSERT_TRUE(b_->command("hf-watch " + h, "^hf-watch ", kLineMs));
  ASSERT_TRUE(WaitLog(*a_, "SCO LINK IS UP")) << ReadHost(ag_out) << a_->program_log();
  ASSERT_TRUE(b_->wait("^avdt-suspend-ind handle=1 ", kSigMs)) << a_->program_log();
  // The framework comes back and its PCM is drained.
  ASSERT_TRUE(WaitFile(play_out, "PCM reconnected")) << ReadHost(play_out);
  ASSERT_TRUE(WaitLog(*a_, "Timer-tick: Suspended")) << a_->program_log();
  ASSERT_TRUE(WaitLog(*a_, "Draining count")) << a_->program_log();
  ASSERT_TRUE(b_->command("avdt-counters 1", "^avdt-counters handle=1 ", kLineMs, &line));
  const unsigned during = std::stoul(event_field(line, "rx-packets"));

  // The call ends; the stream starts again and media flows. A restarts the
  // stream as soon as the voice link is down, so what B had received is
  // taken as the stream started ("start-rx"), not after it.
  ASSERT_TRUE(b_->command("hf-at " + h + " AT+VGS=5", "^hf-at ", kLineMs));
  ASSERT_TRUE(WaitLog(*a_, "SCO LINK IS DOWN")) << ReadHost(ag_out) << a_->program_log();
  ASSERT_TRUE(b_->wait("^avdt-start-ind handle=1 ", kSigMs)) << a_->program_log();
  ASSERT_TRUE(b_->command("avdt-counters 1 " + std::to_string(during + 30), "^avdt-counters handle=1 ", kSigMs, &line))
      << a_->program_log();
  EXPECT_EQ(std::stoul(event_field(line, "start-rx")), during) << "media reached B during the call: " << line;
  // No packet is lost at the suspend or the restart: A sends no media
  // behind its suspend command (B would drop it), and numbers only what
  // goes out.
  EXPECT_EQ(event_field(line, "seq-gaps"), "0") << line;
}

// Milliseconds of the day of a log line's time ("MM-DD hh:mm:ss.mmm").
long LogMs(const std::string& line) {
  int h = 0, m = 0, sec = 0, ms = 0;
  if (std::sscanf(line.c_str() + 6, "%d:%d:%d.%d", &h, &m, &sec, &ms) != 4) return -1;
  return ((h * 60L + m) * 60 + sec) * 1000 + ms;
}
// The log line that first contains what, from offset at on.
std::string LogLine(const std::string& log, const std::string& what, size_t* at) {
  const size_t pos = log.find(what, *at);
  if (pos == std::string::npos) return {};
  const size_t begin = log.rfind('\n', pos) == std::string::npos ? 0 : log.rfind('\n', pos) + 1;
  *at = pos + what.size();
  return log.substr(begin, log.find('\n', pos) - begin);
}

// B stops taking media for a while: A's controller returns no buffer
// credits (its completed-packets events are withheld), so A's link and then
// its media queue fill. A drops by its rule (the queue's three oldest
// packets whenever it is full as a slot is encoded) and, once the credits
// come back, streams on with the newest audio: B's sequence numbers stay
// continuous, and the time stamps jump over the audio that was dropped.
// The stall costs no memory: after the stream has ended, the daemon's pools
// lend out what they lent after a short stream before it, and its resident
// size has hardly grown.
TEST_F(BtappAvRigTest, ACongestedLinkDropsTheOldestPacketsAndTheStreamGoesOn) {
  constexpr uint32_t kRate = 44100;
  const std::vector<int16_t> pcm = TestSignal(kRate, 25);
  ASSERT_TRUE(a_->write_file("/mnt/sdcard/signal.wav", Wav(pcm, kRate, 2)));
  ASSERT_TRUE(a_->write_file("/mnt/sdcard/short.wav", Wav(TestSignal(kRate, 3), kRate, 2)));
  std::string out, line;
  ASSERT_EQ(Zmlctl({"power", "on"}, &out), 0) << out << a_->program_log();
  ASSERT_TRUE(WaitLog(*a_, "BTA_AV_REGISTER_EVT: chnl x40 hndl x41")) << a_->program_log();
  ASSERT_TRUE(b_->command("avdt-read 1 rx.sbc", "^avdt-read status=0$", kLineMs));
  ASSERT_EQ(Zmlctl({"av", "connect", addr_b_}, &out), 0) << out << a_->program_log();

  // The pools' loans as the n-th PCM connection starts a stream (from the
  // debug line the engine logs then), and the daemon's resident size in KiB.
  constexpr const char* kInUse = "PCM connection: buffers in use ";
  auto in_use_at = [this](size_t n) {
    std::string loans;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSigMs);
    while (loans.empty() && std::chrono::steady_clock::now() < end) {
      const std::string log = a_->program_log();
      size_t at = 0, seen = 0;
      for (std::string l; !(l = LogLine(log, kInUse, &at)).empty();) {
        if (++seen == n) loans = l.substr(l.find(kInUse) + std::strlen(kInUse));
      }
      if (loans.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return loans;
  };
  auto resident_kib = [this] {
    std::ifstream f("/proc/" + std::to_string(a_->program_pid()) + "/status");
    for (std::string l; std::getline(f, l);) {
      if (l.rfind("VmRSS:", 0) == 0) return std::stol(l.substr(6));
    }
    return -1L;
  };
  // A short stream played to its end, from PCM connection number n; its
  // start's loans.
  auto short_stream = [&](size_t n) {
    const std::string short_out = a_->dir() + "/zmlctl-short.out";
    {
      Background play(ZmlctlLine({"av", "play", a_->fs("/mnt/sdcard/short.wav")}, short_out));
      EXPECT_TRUE(b_->wait("^avdt-start-ind handle=1 ", kSigMs)) << a_->program_log();
    }
    EXPECT_NE(ReadHost(short_out).find("Played"), std::string::npos) << ReadHost(short_out);
    EXPECT_TRUE(b_->wait("^avdt-suspend-ind handle=1 ", kSigMs)) << a_->program_log();
    return in_use_at(n);
  };
  // A short stream first; the daemon's use at rest as the next one starts.
  short_stream(1);
  ASSERT_FALSE(HasFailure());
  const long rss_before = resident_kib();
  ASSERT_GT(rss_before, 0);
  ASSERT_TRUE(b_->command("avdt-read 1 rx.sbc", "^avdt-read status=0$", kLineMs));
  const std::string play_out = a_->dir() + "/zmlctl-play.out";
  Background play(ZmlctlLine({"av", "play", a_->fs("/mnt/sdcard/signal.wav")}, play_out));
  ASSERT_TRUE(b_->wait("^avdt-start-ind handle=1 ", kSigMs)) << a_->program_log();
  ASSERT_TRUE(b_->command("avdt-counters 1 30", "^avdt-counters handle=1 ", kSigMs, &line)) << a_->program_log();

  // No credits come back; the rule drops for about 2 s of audio (35 slots).
  ASSERT_EQ(a_->control("withhold-event 13").rfind("ok", 0), 0u);
  auto count = [this](const std::string& what) {
    const std::string log = a_->program_log();
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSigMs);
  while (count("Congested: making space for new data") < 35 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(count("Congested: making space for new data"), 35u) << a_->program_log();
  ASSERT_TRUE(b_->command("avdt-counters 1", "^avdt-counters handle=1 ", kLineMs, &line));
  const unsigned stalled = std::stoul(event_field(line, "rx-packets"));

  // The credits come back: the withheld completions, summed per link, in one
  // event.
  ASSERT_EQ(a_->control("clear-event 13").rfind("ok", 0), 0u);
  std::map<unsigned, unsigned> credits;
  {
    std::istringstream chip(a_->chip_log());
    std::string l;
    while (std::getline(chip, l)) {
      const size_t at = l.find("withheld event 0x13: ");
      if (at == std::string::npos) continue;
      std::istringstream hex(l.substr(at + 21));
      std::vector<unsigned> b;
      for (std::string t; hex >> t;) b.push_back(std::stoul(t, nullptr, 16));
      if (b.size() < 4) continue;
      for (unsigned i = 0; i < b[3] && 4 + 4 * i + 3 < b.size(); ++i)
        credits[b[4 + 4 * i] | b[5 + 4 * i] << 8] += b[6 + 4 * i] | b[7 + 4 * i] << 8;
    }
  }
  ASSERT_FALSE(credits.empty()) << a_->chip_log();
  for (const auto& [handle, n] : credits) {
    char ev[64];
    std::snprintf(ev, sizeof(ev), "inject 04 13 05 01 %02x %02x %02x %02x", handle & 0xFF, handle >> 8, n & 0xFF,
                  n >> 8);
    ASSERT_EQ(a_->control(ev).rfind("ok", 0), 0u) << ev;
  }
  ASSERT_TRUE(b_->command("avdt-counters 1 " + std::to_string(stalled + 60), "^avdt-counters handle=1 ", kSigMs, &line))
      << a_->program_log();
  EXPECT_EQ(event_field(line, "seq-gaps"), "0") << line;
  EXPECT_NE(event_field(line, "ts-gaps"), "0") << "the dropped audio left no gap in the time stamps: " << line;
  EXPECT_EQ(a_->program_log().find("Out of GKI buffers"), std::string::npos);
  // The stream keeps up again: within a few windows of 40 packets comes one
  // in which the queue never reached its limit (the backlog is worked off;
  // a loaded machine may still stall once on the way).
  unsigned want = stalled + 60;
  bool steady = false;
  for (int window = 0; window < 5 && !steady; ++window) {
    const size_t before = count("Congested: making space for new data");
    want += 40;
    ASSERT_TRUE(b_->command("avdt-counters 1 " + std::to_string(want), "^avdt-counters handle=1 ", kSigMs, &line))
        << a_->program_log();
    steady = count("Congested: making space for new data") == before;
  }
  EXPECT_TRUE(steady) << "still congested";

  const std::string rest_before = in_use_at(2);
  ASSERT_FALSE(rest_before.empty()) << a_->program_log();

  // The file ends and the stream is suspended. As short streams start after
  // it, the pools lend out what they lent before the stall (a buffer still
  // on its way out at a suspend may be counted at the first; a leak never
  // comes back), and the resident size grew by less than a pool of media
  // buffers would take.
  ASSERT_TRUE(WaitFile(play_out, "Played")) << ReadHost(play_out);
  ASSERT_TRUE(b_->wait("^avdt-suspend-ind handle=1 ", kSigMs)) << a_->program_log();
  std::string rest_after;
  for (size_t n = 3; n < 6 && rest_after != rest_before && !HasFailure(); ++n) rest_after = short_stream(n);
  EXPECT_EQ(rest_after, rest_before) << a_->program_log();
  const long rss_after = resident_kib();
  EXPECT_LT(rss_after - rss_before, 256) << "resident " << rss_before << " KiB before, " << rss_after << " after";
  std::printf("  buffers in use at rest %s; resident %ld KiB before the stall, %ld KiB after\n", rest_after.c_str(),
              rss_before, rss_after);
}

// B's remote control connects alone and presses PLAY: A holds the key back
// while it opens the stream to B itself (three seconds after the lone
// remote control) and the open notice waits; once the open is reported the
// key is replayed, its press 200 ms and its release 300 ms after, from
// timers of the stack task.
TEST_F(BtappAvRigTest, APlayBeforeTheOpenIsReplayedAfterIt) {
  std::string out;
  ASSERT_EQ(Zmlctl({"power", "on"}, &out), 0) << out << a_->program_log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Controller ([0-9A-F:]{17})"))) << out;
  const std::string addr_a = m[1].str();
  ASSERT_TRUE(WaitLog(*a_, "BTA_AV_REGISTER_EVT: chnl x40 hndl x41")) << a_->program_log();
  // B pages A; A's framework answers the pairing the remote control's
  // security asks for.
  // zmlctl's request returns before the controller has the page scan on: B
  // pages only once A's controller answered the scan write.
  std::vector<chipmodel::BtsnoopRecord> recs;
  std::string error;
  const int scans_before = a_->read_capture(&recs, &error) ? ScanEnableAnswers(recs) : 0;
  ASSERT_EQ(Zmlctl({"connectable", "on"}, &out), 0) << out << a_->program_log();
  ASSERT_TRUE(WaitCapture(*a_, kSigMs,
                          [scans_before](const auto& r) { return ScanEnableAnswers(r) > scans_before && PageScanOn(r); }))
      << a_->program_log();
  Background agent(ZmlctlLine({"--agent", "auto", "agent", "40"}, a_->dir() + "/zmlctl-agent.out"));
  std::string line;
  ASSERT_TRUE(b_->command("avrc-connect " + addr_a + " ct", "^avrc-connect handle=", kLineMs, &line));
  const std::string rc = event_field(line, "handle");
  ASSERT_TRUE(b_->wait("^avrc-open handle=" + rc + " peer=" + addr_a + " result=0", kSigMs))
      << PhoneOf(b_).program_log() << a_->program_log();
  ASSERT_TRUE(b_->command("avrc-press " + rc + " play", "^avrc-press handle=", kLineMs));
  ASSERT_TRUE(b_->command("avrc-release " + rc + " play", "^avrc-release handle=", kLineMs));
  ASSERT_TRUE(WaitLog(*a_, "queuing the PLAY command")) << a_->program_log();
  // A opens the stream to the remote control's device and reports it.
  ASSERT_TRUE(b_->wait("^avdt-open-ind handle=1 ", kSigMs)) << a_->program_log();
  ASSERT_TRUE(WaitLog(*a_, "AVRCP: Send key 200 (0)")) << a_->program_log();
  const std::string log = a_->program_log();
  size_t at = 0;
  const std::string queued = LogLine(log, "Initiating AV Open for existing RC_Open", &at);
  const std::string replay = LogLine(log, "Sending queued PLAYED event to app", &at);
  const std::string press = LogLine(log, "AVRCP: Send key 200 (1)", &at);
  const std::string release = LogLine(log, "AVRCP: Send key 200 (0)", &at);
  ASSERT_FALSE(queued.empty() || replay.empty() || press.empty() || release.empty()) << log;
  // Lower bounds only (a loaded machine only delays): the log's clock has
  // millisecond steps.
  EXPECT_GE(LogMs(press) - LogMs(replay), 199) << replay << "\n" << press;
  EXPECT_GE(LogMs(release) - LogMs(press), 99) << press << "\n" << release;
  // The keyboard got the one press and release, nothing while held.
  const std::string raw = a_->read_file("/data/misc/keys/AVRCP.events");
  std::vector<std::pair<int, int>> got;
  for (size_t off = 0; off + sizeof(input_event) <= raw.size(); off += sizeof(input_event)) {
    input_event ev;
    std::memcpy(&ev, raw.data() + off, sizeof(ev));
    if (ev.type == EV_KEY) got.emplace_back(ev.code, ev.value);
  }
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{200, 1}, {200, 0}}));
  // zmlctl prints them as evtest does.
  ASSERT_EQ(Zmlctl({"rc", "keys"}, &out), 0) << out;
  EXPECT_NE(out.find("type 1 (EV_KEY), code 200 (KEY_PLAYCD), value 1"), std::string::npos) << out;
  EXPECT_NE(out.find("type 1 (EV_KEY), code 200 (KEY_PLAYCD), value 0"), std::string::npos) << out;
  EXPECT_NE(out.find("SYN_REPORT"), std::string::npos) << out;
  EXPECT_NE(out.find("2 key events"), std::string::npos) << out;
}

}  // namespace
}  // namespace zml::rig
