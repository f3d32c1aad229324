// Round trips through an independent decoder: frames of this encoder, of
// several configurations and signals, are decoded by sbcdec (sbc-tools) and
// the decoded audio is compared with the input after aligning it by
// cross-correlation (the analysis and synthesis filters together delay the
// signal by about 10 x subbands samples).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "stack/sbc/sbc_encoder.h"
#include "tests/unit/sbc/sbc_test_util.h"

extern char** environ;

namespace {

using sbc_test::config;
using sbc_test::signal;

std::string temp_path(const std::string& name) {
  return testing::TempDir() + "sbc_" + std::to_string(getpid()) + "_" + name;
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Runs a program (no shell) with its standard error to err_path; returns
// the exit status, or -1 when it did not exit normally.
int run(const std::vector<std::string>& args, const std::string& err_path) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

struct au_audio {
  bool ok = false;
  uint32_t rate = 0, channels = 0;
  std::vector<int16_t> samples;
};

// Sun .au with 16-bit linear big-endian samples.
au_audio parse_au(const std::vector<uint8_t>& b) {
  au_audio a;
  auto be32 = [&](size_t o) {
    return (uint32_t(b[o]) << 24) | (uint32_t(b[o + 1]) << 16) | (uint32_t(b[o + 2]) << 8) | b[o + 3];
  };
  if (b.size() < 24 || be32(0) != 0x2E736E64 || be32(12) != 3) return a;
  const uint32_t off = be32(4);
  if (off < 24 || off > b.size()) return a;
  a.rate = be32(16);
  a.channels = be32(20);
  for (size_t i = off; i + 1 < b.size(); i += 2) a.samples.push_back(int16_t((b[i] << 8) | b[i + 1]));
  a.ok = true;
  return a;
}

std::vector<uint8_t> make_au(const std::vector<int16_t>& pcm, uint32_t rate, uint32_t nch) {
  std::vector<uint8_t> b;
  auto put32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
  };
  put32(0x2E736E64);                    // ".snd"
  put32(24);                            // data offset
  put32(uint32_t(pcm.size() * 2));      // data size
  put32(3);                             // 16-bit linear PCM
  put32(rate);                          // sampling rate
  put32(nch);                           // channels
  for (int16_t v : pcm) {
    b.push_back(uint8_t(uint16_t(v) >> 8));
    b.push_back(uint8_t(v));
  }
  return b;
}

struct match {
  int lag = -1;
  double snr_db = -100;
};

// Aligns decoded channel ch with the input by the lag of the largest
// cross-correlation, then gives the signal-to-noise ratio of the decoded
// audio against the input over the aligned span (edges left out).
match compare(const std::vector<int16_t>& in, const std::vector<int16_t>& out, int nch, int ch) {
  const size_t n = std::min(in.size(), out.size()) / nch;
  constexpr int kMaxLag = 256;
  constexpr size_t kEdge = 512;
  match m;
  if (n < 4 * kEdge) return m;
  const size_t end = n - kEdge - kMaxLag;
  double best = -1e300;
  for (int lag = 0; lag <= kMaxLag; ++lag) {
    double s = 0;
    for (size_t i = kEdge; i < end; ++i) s += double(in[i * nch + ch]) * out[(i + lag) * nch + ch];
    if (s > best) {
      best = s;
      m.lag = lag;
    }
  }
  double sig = 0, err = 0;
  for (size_t i = kEdge; i < end; ++i) {
    const double x = in[i * nch + ch];
    const double e = double(out[(i + m.lag) * nch + ch]) - x;
    sig += x * x;
    err += e * e;
  }
  m.snr_db = 10 * std::log10(sig / (err > 0 ? err : 1e-9));
  return m;
}

// Decodes an SBC stream with sbcdec; fails the test on any complaint.
au_audio decode(const std::vector<uint8_t>& sbc, const std::string& tag) {
  const std::string in = temp_path(tag + ".sbc");
  const std::string out = temp_path(tag + ".au");
  const std::string err = temp_path(tag + ".err");
  write_file(in, sbc);
  const int rc = run({SBCDEC_PROGRAM, "-f", out, in}, err);
  EXPECT_EQ(rc, 0) << "sbcdec exit status";
  const auto err_text = read_file(err);
  EXPECT_TRUE(err_text.empty()) << "sbcdec said: " << std::string(err_text.begin(), err_text.end());
  au_audio a = parse_au(read_file(out));
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(err.c_str());
  return a;
}

struct round_trip_case {
  config c;
  signal s;
  double min_snr_db;
};

// Thresholds: each sits about 6 dB (one bit per sample) below what this
// encoder reaches for the case, so losing a bit of precision anywhere fails.
// Faults land far below: a 4 % error in one window coefficient costs the
// tone cases about 20 dB, and a wrong matrix sign, subband order, scale
// factor or joint-stereo step decodes to audio that is wrong by its own size
// (0 dB or less). Tones get most of the
// bitpool in few subbands and reach 40 to 65 dB; white noise spreads the
// bitpool over every subband, about 2 to 3 bits a sample, which is 9 to 13
// dB for SBC.
const round_trip_case kRoundTrips[] = {
    {{SBC_sf44100, SBC_JOINT_STEREO, 8, 16, SBC_LOUDNESS, 328}, signal::tones, 48},  // bitpool 53
    {{SBC_sf44100, SBC_JOINT_STEREO, 8, 16, SBC_LOUDNESS, 328}, signal::noise, 9},
    {{SBC_sf48000, SBC_STEREO, 8, 16, SBC_SNR, 345}, signal::tones, 35},
    {{SBC_sf48000, SBC_STEREO, 8, 16, SBC_SNR, 345}, signal::noise, 9},
    {{SBC_sf44100, SBC_DUAL, 8, 16, SBC_LOUDNESS, 328}, signal::tones, 37},
    {{SBC_sf16000, SBC_MONO, 8, 16, SBC_LOUDNESS, 100}, signal::tones, 55},
    {{SBC_sf32000, SBC_MONO, 4, 8, SBC_SNR, 128}, signal::tones, 25},
    {{SBC_sf32000, SBC_MONO, 4, 8, SBC_SNR, 128}, signal::noise, 6},
    {{SBC_sf44100, SBC_JOINT_STEREO, 4, 16, SBC_LOUDNESS, 328}, signal::tones, 42},
    {{SBC_sf44100, SBC_JOINT_STEREO, 4, 4, SBC_SNR, 328}, signal::chirp, 16},
    {{SBC_sf48000, SBC_JOINT_STEREO, 8, 12, SBC_SNR, 256}, signal::chirp, 47},
};

TEST(SbcRoundTrip, DecodedAudioMatchesInputForEachConfiguration) {
  ASSERT_STRNE(SBCDEC_PROGRAM, "") << "sbcdec (Debian sbc-tools) is needed";
  for (const round_trip_case& t : kRoundTrips) {
    const std::string tag = sbc_test::name(t.c) + "_s" + std::to_string(int(t.s));
    SCOPED_TRACE(tag);
    sbc_enc_params p = sbc_test::init(t.c);
    const int rate = sbc_test::rate_hz(t.c.samp_freq);
    const auto pcm = sbc_test::make_signal(t.s, rate, p.num_channels, size_t(rate) / 2);
    const auto frames = sbc_test::encode(p, pcm);
    const au_audio a = decode(frames, tag);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.rate, uint32_t(rate));
    ASSERT_EQ(a.channels, uint32_t(p.num_channels));
    // Whole frames only: the decoded length is the encoded frames' length.
    EXPECT_EQ(a.samples.size(), pcm.size() / sbc_test::samples_per_frame(p) * sbc_test::samples_per_frame(p));
    for (int ch = 0; ch < p.num_channels; ++ch) {
      const match m = compare(pcm, a.samples, p.num_channels, ch);
      std::printf("  %s ch %d: lag %d, SNR %.1f dB\n", tag.c_str(), ch, m.lag, m.snr_db);
      EXPECT_GE(m.snr_db, t.min_snr_db) << "channel " << ch << " lag " << m.lag;
      // The codec delay of the two filter banks is a fixed figure.
      EXPECT_EQ(m.lag, 9 * p.num_subbands + 1) << "channel " << ch;
    }
  }
}

// The command-line encoder as a process: .au in, SBC out, decoded by sbcdec.
TEST(SbcEncoderTool, EncodesAnAuFileThatDecodesBack) {
  ASSERT_STRNE(SBCDEC_PROGRAM, "") << "sbcdec (Debian sbc-tools) is needed";
  const auto pcm = sbc_test::make_signal(signal::tones, 44100, 2, 22050);
  const std::string au = temp_path("tool_in.au");
  const std::string sbc = temp_path("tool_out.sbc");
  const std::string err = temp_path("tool.err");
  write_file(au, make_au(pcm, 44100, 2));
  ASSERT_EQ(run({SBCENC_PROGRAM, "-s", "8", "-k", "16", "-a", "loudness", "-B", "328", au, sbc}, err), 0);
  const auto frames = read_file(sbc);
  const auto f = sbc_test::check_frame(frames.data(), frames.size());
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.bitpool, 53);
  EXPECT_EQ(frames[1], 0xBD);  // 44.1 kHz, 16 blocks, joint stereo, loudness, 8 subbands
  const au_audio a = decode(frames, "tool");
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.channels, 2u);
  for (int ch = 0; ch < 2; ++ch) EXPECT_GE(compare(pcm, a.samples, 2, ch).snr_db, 50);
  std::remove(au.c_str());
  std::remove(sbc.c_str());
  std::remove(err.c_str());
}

TEST(SbcEncoderTool, EncodesRawPcmWithTheGivenParameters) {
  ASSERT_STRNE(SBCDEC_PROGRAM, "") << "sbcdec (Debian sbc-tools) is needed";
  const auto pcm = sbc_test::make_signal(signal::tones, 16000, 1, 8000);
  std::vector<uint8_t> raw;
  for (int16_t v : pcm) {  // signed 16-bit little-endian
    raw.push_back(uint8_t(v));
    raw.push_back(uint8_t(uint16_t(v) >> 8));
  }
  const std::string in = temp_path("raw_in.pcm");
  const std::string sbc = temp_path("raw_out.sbc");
  const std::string err = temp_path("raw.err");
  write_file(in, raw);
  ASSERT_EQ(run({SBCENC_PROGRAM, "-r", "16000", "-c", "1", "-s", "4", "-k", "8", "-a", "snr", "-B", "64", in, sbc}, err),
            0);
  const auto frames = read_file(sbc);
  const auto f = sbc_test::check_frame(frames.data(), frames.size());
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(frames[1], 0x12);  // 16 kHz, 8 blocks, mono, SNR, 4 subbands
  // 4 x 64000 / 16000 + (-16 - 32) / 8 = 16 - 6.
  EXPECT_EQ(f.bitpool, 10);
  const au_audio a = decode(frames, "raw");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.rate, 16000u);
  ASSERT_EQ(a.channels, 1u);
  EXPECT_EQ(a.samples.size(), pcm.size());  // 8000 samples are 250 whole frames
  // Bitpool 10 over 4 subbands is about 2.5 bits a sample: these tones
  // decode at about 27 dB; the threshold keeps the usual 6 dB margin.
  const match m = compare(pcm, a.samples, 1, 0);
  std::printf("  raw 16 kHz mono 4/8 SNR bitpool 10: lag %d, SNR %.1f dB\n", m.lag, m.snr_db);
  EXPECT_GE(m.snr_db, 21);
  std::remove(in.c_str());
  std::remove(sbc.c_str());
  std::remove(err.c_str());
}

TEST(SbcEncoderTool, RefusesAnAuFileWhoseDataOffsetLiesBeyondTheFile) {
  std::vector<uint8_t> bad = {
      0x2E, 0x73, 0x6E, 0x64,  // ".snd"
      0x00, 0x01, 0x00, 0x00,  // data offset 65536, beyond the 28-byte file
      0x00, 0x00, 0x00, 0x04,  // data size 4
      0x00, 0x00, 0x00, 0x03,  // 16-bit linear PCM
      0x00, 0x00, 0xAC, 0x44,  // 44100 Hz
      0x00, 0x00, 0x00, 0x02,  // 2 channels
      0x12, 0x34, 0x56, 0x78,  // one stereo sample
  };
  const std::string au = temp_path("bad.au");
  const std::string sbc = temp_path("bad.sbc");
  const std::string err = temp_path("bad.err");
  write_file(au, bad);
  EXPECT_EQ(run({SBCENC_PROGRAM, au, sbc}, err), 1);
  const auto text = read_file(err);
  EXPECT_NE(std::string(text.begin(), text.end()).find("data offset outside the file"), std::string::npos);
  std::remove(au.c_str());
  std::remove(sbc.c_str());
  std::remove(err.c_str());
}

}  // namespace
