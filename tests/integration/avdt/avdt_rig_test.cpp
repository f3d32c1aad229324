// AVDTP between two phones on one air, each running the stack driver: B
// registers an SBC sink endpoint, A discovers it, gets its capabilities,
// configures SBC 44.1 kHz joint stereo bitpool 53, opens and starts the
// stream and sends 10 s of audio encoded by this project's SBC encoder; B
// receives every packet in order. Suspend, a second start, reconfiguration,
// close and abort follow from either side. tshark decodes every AVDTP
// packet of both captures, and the frames B kept decode with sbcdec to the
// audio that was encoded, as well as the system SBC library's encoding of
// the same audio decodes.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;
constexpr int kSigMs = 30000;       // a signalling procedure, including a channel set-up
constexpr int kStreamMs = 240000;   // 10 s of audio on a loaded machine
constexpr const char* kSinkCaps = "060000ffff0235";   // SBC, every option, bitpool 2..53
constexpr const char* kSrcCaps = "060000ffff0235";
// 44.1 kHz, joint stereo, 16 blocks, 8 subbands, loudness, bitpool 2..53.
constexpr const char* kConfig = "06000021150235";
// The same with bitpool 2..32.
constexpr const char* kReconfig = "06000021150220";

std::string TempPath(const std::string& name) {
  return testing::TempDir() + "avdt_" + std::to_string(getpid()) + "_" + name;
}

std::vector<int16_t> Tones(uint32_t rate, size_t frames) {
  std::vector<int16_t> pcm(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    pcm[2 * i] = int16_t(9000 * std::sin(2 * M_PI * 440 * t) + 4000 * std::sin(2 * M_PI * 1250 * t));
    pcm[2 * i + 1] = int16_t(8000 * std::sin(2 * M_PI * 660 * t) + 3000 * std::sin(2 * M_PI * 3100 * t));
  }
  return pcm;
}

std::string Au(const std::vector<int16_t>& pcm, uint32_t rate) {
  std::string b;
  auto put32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(char(v >> s));
  };
  put32(0x2E736E64);  // ".snd"
  put32(24);
  put32(uint32_t(pcm.size() * 2));
  put32(3);  // 16-bit linear
  put32(rate);
  put32(2);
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

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// Signal-to-noise ratio of channel ch of the decoded audio against the input,
// aligned by the lag of the largest cross-correlation (the codec delay).
double Snr(const std::vector<int16_t>& in, const std::vector<int16_t>& out, int ch) {
  const size_t n = std::min(in.size(), out.size()) / 2;
  constexpr int kMaxLag = 256;
  constexpr size_t kEdge = 512;
  if (n < 4 * kEdge + kMaxLag) return -100;
  const size_t end = n - kEdge - kMaxLag;
  double best = -1e300;
  int lag = 0;
  for (int l = 0; l <= kMaxLag; ++l) {
    double s = 0;
    for (size_t i = kEdge; i < end; i += 4) s += double(in[2 * i + ch]) * out[2 * (i + l) + ch];
    if (s > best) best = s, lag = l;
  }
  double sig = 0, err = 0;
  for (size_t i = kEdge; i < end; ++i) {
    const double x = in[2 * i + ch];
    const double e = double(out[2 * (i + lag) + ch]) - x;
    sig += x * x;
    err += e * e;
  }
  return 10 * std::log10(sig / (err > 0 ? err : 1e-9));
}

std::vector<int16_t> Decode(const std::string& sbc, const std::string& tag) {
  const std::string in = TempPath(tag + ".sbc"), out = TempPath(tag + ".au");
  WriteFile(in, sbc);
  std::string log;
  EXPECT_EQ(run_command({SBCDEC_PROGRAM, "-f", out, in}, &log), 0) << log;
  const std::vector<int16_t> pcm = ParseAu(ReadFile(out));
  std::remove(in.c_str());
  std::remove(out.c_str());
  return pcm;
}

// tshark's view of a capture: every AVDTP packet must decode, none malformed.
struct AvdtpSeen {
  std::vector<std::string> signals;  // "signal/message type" of each signalling packet
  size_t media = 0;
};

AvdtpSeen AvdtpInCapture(const std::string& capture) {
  std::string all;
  EXPECT_EQ(run_command({"tshark", "-r", capture}, &all), 0) << all;
  EXPECT_EQ(all.find("Malformed"), std::string::npos) << all;
  EXPECT_EQ(all.find("malformed"), std::string::npos) << all;
  AvdtpSeen seen;
  std::string out;
  EXPECT_EQ(run_command({"tshark", "-r", capture, "-Y", "btavdtp", "-T", "fields", "-e", "btavdtp.signal_id", "-e",
                         "btavdtp.message_type"},
                        &out),
            0);
  std::stringstream ls(out);
  std::string line;
  while (std::getline(ls, line)) {
    if (line.rfind("Running as", 0) == 0 || line.empty()) continue;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    seen.signals.push_back(line.substr(0, tab) + "/" + line.substr(tab + 1));
  }
  out.clear();
  EXPECT_EQ(run_command({"tshark", "-r", capture, "-Y", "bta2dp", "-T", "fields", "-e", "frame.number"}, &out), 0);
  std::stringstream ms(out);
  while (std::getline(ms, line)) {
    if (!line.empty() && line.rfind("Running as", 0) != 0) ++seen.media;
  }
  return seen;
}

class AvdtRigTest : public PhoneRigTest<> {
 protected:
  void SetUp() override {
    PhoneRigTest<>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    a_ = StartPhone("a", &addr_a_);
    b_ = StartPhone("b", &addr_b_);
    ASSERT_TRUE(a_ && b_);
    Link(a_, b_, addr_a_, addr_b_);
    // Command timers long enough for a loaded machine: an answer that is late
    // but comes must not fail a step.
    for (StackDriver* d : {a_, b_})
      ASSERT_TRUE(d->command("avdt-register 0 20 20 30", "^avdt-register status=0$", kLineMs));
    ASSERT_TRUE(b_->command(std::string("avdt-endpoint snk ") + kSinkCaps, "^avdt-endpoint handle=1$", kLineMs));
    ASSERT_TRUE(a_->command(std::string("avdt-endpoint src ") + kSrcCaps, "^avdt-endpoint handle=1$", kLineMs));
  }

  // A configures B's endpoint 1 and the stream opens on both sides.
  void Open() {
    ASSERT_TRUE(a_->command("avdt-setconfig 1 " + addr_b_ + " 1 " + kConfig, "^avdt-setconfig status=0$", kLineMs));
    ASSERT_TRUE(b_->wait("^avdt-config-ind handle=1 peer=" + addr_a_ + " status=0x00 codec=" + kConfig +
                             " int-seid=1 answer=0x00$",
                         kSigMs))
        << PhoneOf(b_).program_log();
    ASSERT_TRUE(a_->wait("^avdt-open-cfm handle=1 peer=" + addr_b_ + " status=0x00 mtu=672 lcid=", kSigMs))
        << PhoneOf(a_).program_log();
    ASSERT_TRUE(b_->wait("^avdt-open-ind handle=1 peer=" + addr_a_ + " status=0x00 mtu=672 lcid=", kSigMs));
  }

  // Start or suspend from one side: it confirms, the other side is told.
  void Procedure(const std::string& verb, bool from_a = true) {
    StackDriver* from = from_a ? a_ : b_;
    StackDriver* to = from_a ? b_ : a_;
    const std::string& to_addr = from_a ? addr_b_ : addr_a_;
    const std::string& from_addr = from_a ? addr_a_ : addr_b_;
    ASSERT_TRUE(from->command("avdt-" + verb + " 1", "^avdt-" + verb + " status=0$", kLineMs));
    ASSERT_TRUE(from->wait("^avdt-" + verb + "-cfm handle=1 peer=" + to_addr + " status=0x00$", kSigMs))
        << PhoneOf(from).program_log();
    ASSERT_TRUE(to->wait("^avdt-" + verb + "-ind handle=1 peer=" + from_addr + " status=0x00$", kSigMs));
  }
  void Start(bool from_a = true) { Procedure("start", from_a); }
  void Suspend(bool from_a = true) { Procedure("suspend", from_a); }

  void Reconfigure(const std::string& codec, bool from_a) {
    StackDriver* from = from_a ? a_ : b_;
    StackDriver* to = from_a ? b_ : a_;
    ASSERT_TRUE(from->command("avdt-reconfig 1 " + codec, "^avdt-reconfig status=0$", kLineMs));
    ASSERT_TRUE(to->wait("^avdt-reconfig-ind handle=1 .*codec=" + codec + " answer=0x00$", kSigMs));
    ASSERT_TRUE(from->wait("^avdt-reconfig-cfm handle=1 .*status=0x00 codec=" + codec + "$", kSigMs))
        << PhoneOf(from).program_log();
  }

  // The side that asks for the close or abort confirms it, the other one is told.
  void CloseFrom(StackDriver* from, StackDriver* to, const std::string& verb) {
    ASSERT_TRUE(from->command("avdt-" + verb + " 1", "^avdt-" + verb + " status=0$", kLineMs));
    ASSERT_TRUE(from->wait("^avdt-close-cfm handle=1 .*status=0x00$", kSigMs)) << PhoneOf(from).program_log();
    ASSERT_TRUE(to->wait("^avdt-close-ind handle=1 .*status=0x00$", kSigMs)) << PhoneOf(to).program_log();
  }

  // Protocol decoding on: the AVDTP trace gate shows every signalling packet.
  void Prepare(Phone& p) override {
    EXPECT_TRUE(p.write_file("/data/property/service.tzel.bt.TRC_BTAPP", "2"));
    EXPECT_TRUE(p.write_file("/data/property/service.tzel.bt.TRC_PROTOCOL", "3"));
  }

  StackDriver* a_ = nullptr;
  StackDriver* b_ = nullptr;
  std::string addr_a_, addr_b_;
};

TEST_F(AvdtRigTest, SourceStreamsTenSecondsOfSbcToTheSinkInOrder) {
  ASSERT_STRNE(SBCDEC_PROGRAM, "") << "sbcdec (Debian sbc-tools) is needed";
  // B's sink record, found by A.
  std::string line;
  ASSERT_TRUE(b_->command("avdt-record snk Speaker", "^avdt-record uuid=0x110b record=", kLineMs));
  ASSERT_TRUE(a_->command("avdt-find " + addr_b_ + " snk",
                          "^avdt-find found=1 features=0x0001 avdtp=0x0102 name=\"Speaker\\\\x00\"$", kSigMs, &line))
      << PhoneOf(a_).program_log();
  // Discover and capabilities.
  ASSERT_TRUE(a_->command("avdt-discover " + addr_b_, "^avdt-discover-cfm peer=" + addr_b_ + " status=0x00 num=1$",
                          kSigMs, &line))
      << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->wait("^avdt-sep seid=1 in-use=0 media=0 tsep=snk$", kLineMs));
  ASSERT_TRUE(a_->command("avdt-getcap " + addr_b_ + " 1",
                          "^avdt-getcap-cfm peer=" + addr_b_ + " status=0x00 psc=0x0002 codec=" + kSinkCaps + "$",
                          kSigMs));

  // 10 s of stereo tones at 44.1 kHz, encoded by this project's encoder
  // with 8 subbands, 16 blocks, loudness and bitpool 53 (328 kbit/s).
  const std::vector<int16_t> pcm = Tones(44100, 441000);
  const std::string au = TempPath("tones.au"), sbc = TempPath("tones.sbc");
  WriteFile(au, Au(pcm, 44100));
  std::string log;
  ASSERT_EQ(run_command({SBCENC_PROGRAM, "-s", "8", "-k", "16", "-a", "loudness", "-B", "328", au, sbc}, &log), 0)
      << log;
  const std::string frames = ReadFile(sbc);
  ASSERT_GT(frames.size(), 300000u);
  ASSERT_EQ(uint8_t(frames[2]), 53);  // bitpool
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/tones.sbc", frames));

  ASSERT_TRUE(b_->command("avdt-read 1 rx.sbc", "^avdt-read status=0$", kLineMs));
  Open();
  Start();
  ASSERT_TRUE(a_->command("avdt-write 1 tones.sbc", "^avdt-write handle=1 ", kLineMs));
  ASSERT_TRUE(a_->wait("^avdt-write-done handle=1 ", kStreamMs, &line)) << PhoneOf(a_).program_log();
  const std::string packets = event_field(line, "packets");
  EXPECT_EQ(event_field(line, "sent"), packets);
  EXPECT_EQ(event_field(line, "dropped"), "0");
  EXPECT_GT(std::stoul(packets), 600u);  // 3445 frames, 5 to a packet of MTU 672
  // B got every packet, in sequence, and every frame.
  ASSERT_TRUE(b_->command("avdt-counters 1 " + packets, "^avdt-counters handle=1 ", kStreamMs, &line))
      << PhoneOf(b_).program_log();
  EXPECT_EQ(event_field(line, "rx-packets"), packets);
  EXPECT_EQ(event_field(line, "seq-gaps"), "0");
  EXPECT_EQ(event_field(line, "state"), "SCB_STREAM_ST");
  const std::string got = PhoneOf(b_).read_file("/mnt/sdcard/rx.sbc");
  ASSERT_EQ(got.size(), frames.size());
  EXPECT_TRUE(got == frames);

  // Suspend, start again, suspend, reconfigure while open, from A and then from B; close.
  Suspend();
  Start();
  Suspend();
  Reconfigure(kReconfig, true);
  Start(false);
  Suspend(false);
  Reconfigure(kConfig, false);
  // A configuration the sink cannot take is refused with the A2DP error of
  // its field (two sampling frequencies).
  ASSERT_TRUE(a_->command("avdt-reconfig 1 06000031150235", "^avdt-reconfig status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^avdt-reconfig-ind handle=1 .* answer=0xc3$", kSigMs));
  ASSERT_TRUE(a_->wait("^avdt-reconfig-cfm handle=1 .*status=0xc3 codec=" + std::string(kConfig) + "$", kSigMs));
  CloseFrom(a_, b_, "close");

  // Open again and abort from A; then close and abort from B.
  Open();
  CloseFrom(a_, b_, "abort");
  Open();
  CloseFrom(b_, a_, "close");
  Open();
  Start();
  CloseFrom(b_, a_, "abort");

  // The frames B kept decode to the audio that was encoded, as well as the
  // system SBC library's encoding of the same audio decodes.
  const std::vector<int16_t> ours = Decode(got, "rx");
  ASSERT_FALSE(HasFailure());
  std::string ref;
  if (std::string(LIBSBC_SBCENC_PROGRAM).empty()) GTEST_SKIP() << "sbcenc of sbc-tools is needed";
  ASSERT_EQ(run_command({"sh", "-c", std::string(LIBSBC_SBCENC_PROGRAM) + " -s 8 -B 16 -j -b 53 " + au + " > " +
                                         TempPath("ref.sbc")},
                        &log),
            0)
      << log;
  const std::vector<int16_t> theirs = Decode(ReadFile(TempPath("ref.sbc")), "ref");
  for (int ch = 0; ch < 2; ++ch) {
    const double s_ours = Snr(pcm, ours, ch), s_ref = Snr(pcm, theirs, ch);
    std::printf("  channel %d: received %.2f dB, system library %.2f dB\n", ch, s_ours, s_ref);
    EXPECT_GT(s_ours, 30);
    EXPECT_NEAR(s_ours, s_ref, 0.5) << "channel " << ch;
  }

  // The trace gate decoded the signalling of both directions on both sides.
  for (StackDriver* d : {a_, b_}) {
    const std::string log = PhoneOf(d).program_log();
    EXPECT_NE(log.find("AVDTP SENT CTRL msg"), std::string::npos);
    EXPECT_NE(log.find("AVDTP RECV CTRL msg"), std::string::npos);
  }

  for (StackDriver* d : {a_, b_}) {
    const AvdtpSeen seen = AvdtpInCapture(PhoneOf(d).capture_path());
    // Discover, Get Capabilities, Set Configuration, Open, Start, Suspend,
    // Reconfigure, Close and Abort, each with its accept.
    for (const char* s : {"0x01/0x00", "0x01/0x02", "0x02/0x00", "0x02/0x02", "0x03/0x00", "0x03/0x02", "0x05/0x00",
                          "0x05/0x02", "0x06/0x00", "0x06/0x02", "0x07/0x00", "0x07/0x02", "0x08/0x00", "0x08/0x02",
                          "0x09/0x00", "0x09/0x02", "0x0a/0x00", "0x0a/0x02"}) {
      bool found = false;
      for (const std::string& x : seen.signals) found |= x == s;
      EXPECT_TRUE(found) << s;
    }
    EXPECT_GE(seen.media, std::stoul(packets)) << "media packets tshark decoded";
  }
  std::remove(au.c_str());
  std::remove(sbc.c_str());
  std::remove(TempPath("ref.sbc").c_str());
}

}  // namespace
}  // namespace zml::rig
