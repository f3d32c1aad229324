// SBC encoder: bitpool and header derivation, frame syntax and CRC of every
// configuration (checked by an independent frame reader), frame-loop
// behaviour, and bit-exactness of the fast path against the plain one.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "stack/sbc/sbc_enc_int.h"
#include "stack/sbc/sbc_encoder.h"
#include "tests/unit/sbc/sbc_plain.h"
#include "tests/unit/sbc/sbc_test_util.h"

namespace {

using sbc_test::config;
using sbc_test::signal;

// Every configuration: 4 rates x 4 modes x 2 subband counts x 4 block
// counts x 2 allocation methods, at about the given bits per input sample.
std::vector<config> all_configs(int bits_per_sample = 4) {
  std::vector<config> out;
  for (int16_t fs = 0; fs < 4; ++fs)
    for (int16_t mode = 0; mode < 4; ++mode)
      for (int16_t nsb : {4, 8})
        for (int16_t nblk : {4, 8, 12, 16})
          for (int16_t alloc : {SBC_LOUDNESS, SBC_SNR}) {
            const int kbps = sbc_test::rate_hz(fs) / 1000 * sbc_test::channels(mode) * bits_per_sample;
            out.push_back({fs, mode, nsb, nblk, alloc, static_cast<uint16_t>(kbps)});
          }
  return out;
}

// Runs the encoder on one path (or on the plain reference) while it lives.
struct path_guard {
  explicit path_guard(sbc_enc_path p) { sbc_enc_select_path(p); }
  explicit path_guard(const sbc_enc_steps& steps) { sbc_enc_use_steps(steps); }
  ~path_guard() { sbc_enc_select_path(SBC_ENC_PATH_FAST); }
};

// Bitpool from the target rate, frame header, channel count.
struct init_case {
  const char* what;
  config in;
  int16_t bitpool;
  uint16_t header;
  int16_t channels;
};

const init_case kInitCases[] = {
    // 8 x 229000 / 44100 + (8 x (-9) - 32) / 16 = 41 - 6; 83 bytes are 228 kbit/s.
    {"joint 44.1k 229k", {SBC_sf44100, SBC_JOINT_STEREO, 8, 16, SBC_LOUDNESS, 229}, 35, 0xBD, 2},
    // 4 x 16000 / 16000 + (-16 - 32) / 4 = -8, raised to 0.
    {"mono 16k 16k negative", {SBC_sf16000, SBC_MONO, 4, 4, SBC_SNR, 16}, 0, 0x02, 1},
    // 59 - 6 = 53; 119 bytes are 327 kbit/s, not above 328.
    {"joint 44.1k 328k", {SBC_sf44100, SBC_JOINT_STEREO, 8, 16, SBC_LOUDNESS, 328}, 53, 0xBD, 2},
    // 46 - 6 = 40; 93 bytes are 256 kbit/s, above 254: lowered to 39.
    {"joint 44.1k 254k lowered", {SBC_sf44100, SBC_JOINT_STEREO, 8, 16, SBC_LOUDNESS, 254}, 39, 0xBD, 2},
    // 8 x 400000 / 16000 - 4 = 196, capped at 16 x 8.
    {"mono 16k cap", {SBC_sf16000, SBC_MONO, 8, 16, SBC_LOUDNESS, 400}, 128, 0x31, 1},
    // 8 x 345000 / (2 x 48000) + (-32 - 16) / 16 = 28 - 3.
    {"dual 48k", {SBC_sf48000, SBC_DUAL, 8, 16, SBC_SNR, 345}, 25, 0xF7, 2},
    // 166 - 16 = 150 (1992 kbit/s), capped at 128 for 4 subbands.
    {"stereo 48k 4sb cap", {SBC_sf48000, SBC_STEREO, 4, 4, SBC_LOUDNESS, 2000}, 128, 0xC8, 2},
    // 500 - 26 = 474 (exactly 3000 kbit/s), capped at 255 for 8 subbands.
    {"joint 48k 8sb cap", {SBC_sf48000, SBC_JOINT_STEREO, 8, 4, SBC_LOUDNESS, 3000}, 255, 0xCD, 2},
    // 4 x 96000 / 32000 + (-16 - 32) / 8 = 12 - 6.
    {"mono 32k 8blk", {SBC_sf32000, SBC_MONO, 4, 8, SBC_SNR, 96}, 6, 0x52, 1},
    // 32767 - 6 = 32761, a 65534-byte frame of 65534 kbit/s (the rate check
    // must not overflow), capped at 255.
    {"stereo 16k highest rate", {SBC_sf16000, SBC_STEREO, 8, 16, SBC_LOUDNESS, 65535}, 255, 0x39, 2},
    // 36 + (8 x (-8) - 32) / 12 = 36 - 8; 54 bytes are 198 kbit/s.
    {"stereo 44.1k 12blk", {SBC_sf44100, SBC_STEREO, 8, 12, SBC_LOUDNESS, 200}, 28, 0xA9, 2},
};

TEST(SbcEncoderInit, BitpoolAndHeaderFollowTheTargetRate) {
  for (const init_case& c : kInitCases) {
    SCOPED_TRACE(c.what);
    sbc_enc_params p = sbc_test::init(c.in);
    EXPECT_EQ(p.bitpool, c.bitpool);
    EXPECT_EQ(p.frame_header, c.header);
    EXPECT_EQ(p.num_channels, c.channels);
    EXPECT_EQ(p.frames_to_encode, 1);
  }
}

TEST(SbcEncoderInit, CodesOutsideTheirFieldAreTakenAsTheLastCode) {
  sbc_enc_params p{};
  p.samp_freq = 9;      // beyond 48 kHz
  p.channel_mode = 7;   // beyond joint stereo
  p.num_subbands = 6;   // neither 4 nor 8
  p.num_blocks = 20;    // more than the record holds
  p.alloc_method = 5;   // neither loudness nor SNR
  p.bit_rate = 328;
  SBC_Encoder_Init(&p);
  EXPECT_EQ(p.samp_freq, SBC_sf48000);
  EXPECT_EQ(p.channel_mode, SBC_JOINT_STEREO);
  EXPECT_EQ(p.num_subbands, 8);
  EXPECT_EQ(p.num_blocks, 16);
  EXPECT_EQ(p.alloc_method, SBC_SNR);
  EXPECT_EQ(p.frame_header, 0xFF);
  // A frame encodes within the record's 16 blocks and reads back as declared.
  const auto pcm = sbc_test::make_signal(signal::tones, 48000, 2, 128);
  std::vector<uint16_t> lengths;
  const auto frames = sbc_test::encode(p, pcm, &lengths);
  ASSERT_EQ(lengths.size(), 1u);
  const auto f = sbc_test::check_frame(frames.data(), frames.size());
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.blocks, 16);
  EXPECT_EQ(f.length, lengths[0]);
}

// Every configuration, fast and plain path: each frame has the sync word,
// the header and bitpool of the record, the length the frame syntax gives
// and a correct CRC.
TEST(SbcEncoderFrames, EveryConfigurationGivesFramesWithRightLengthAndCrc) {
  for (int path = 0; path < 3; ++path) {  // fast, fast without AVX2, plain reference
    auto guard = path == 2 ? path_guard(sbc_plain_steps()) : path_guard(static_cast<sbc_enc_path>(path));
    for (const config& c : all_configs()) {
      SCOPED_TRACE(sbc_test::name(c) + (path == 2 ? " plain" : " fast"));
      sbc_enc_params p = sbc_test::init(c);
      ASSERT_GE(p.bitpool, 2);
      auto pcm = sbc_test::make_signal(signal::tones, sbc_test::rate_hz(c.samp_freq), p.num_channels,
                                       size_t(p.num_blocks) * p.num_subbands * 6);
      const auto noise = sbc_test::make_signal(signal::noise, sbc_test::rate_hz(c.samp_freq), p.num_channels,
                                               size_t(p.num_blocks) * p.num_subbands * 6);
      pcm.insert(pcm.end(), noise.begin(), noise.end());
      std::vector<uint16_t> lengths;
      const auto frames = sbc_test::encode(p, pcm, &lengths);
      ASSERT_EQ(lengths.size(), 12u);
      size_t off = 0;
      for (uint16_t len : lengths) {
        const auto f = sbc_test::check_frame(frames.data() + off, frames.size() - off);
        ASSERT_TRUE(f.ok) << "frame at " << off << ": " << f.error;
        EXPECT_EQ(f.length, len);
        EXPECT_EQ(frames[off + 1], p.frame_header);
        EXPECT_EQ(f.bitpool, p.bitpool);
        off += len;
      }
      // The last frame's scale factors and join flags are the record's.
      const size_t last = off - lengths.back();
      const auto f = sbc_test::check_frame(frames.data() + last, lengths.back());
      for (int ch = 0; ch < p.num_channels; ++ch)
        for (int sb = 0; sb < p.num_subbands; ++sb)
          EXPECT_EQ(f.scale_factors[ch * p.num_subbands + sb], p.scale_factor[ch * 8 + sb]);
      for (size_t sb = 0; sb < f.join.size(); ++sb) EXPECT_EQ(f.join[sb], p.join[sb]);
    }
  }
}

TEST(SbcEncoderFrames, TwoFramesInOneCallEqualTwoCallsOfOneFrame) {
  const config cases[] = {
      {SBC_sf44100, SBC_JOINT_STEREO, 8, 16, SBC_LOUDNESS, 328},
      {SBC_sf48000, SBC_MONO, 4, 8, SBC_SNR, 96},
      {SBC_sf32000, SBC_DUAL, 8, 4, SBC_LOUDNESS, 200},
      {SBC_sf16000, SBC_STEREO, 4, 12, SBC_SNR, 100},
  };
  for (const config& c : cases) {
    SCOPED_TRACE(sbc_test::name(c));
    sbc_enc_params one = sbc_test::init(c);
    const size_t spf = sbc_test::samples_per_frame(one);
    const auto pcm = sbc_test::make_signal(signal::chirp, sbc_test::rate_hz(c.samp_freq), one.num_channels,
                                           spf / one.num_channels * 8);
    const auto singles = sbc_test::encode(one, pcm);

    sbc_enc_params two = sbc_test::init(c);
    std::vector<uint8_t> out(singles.size() + 64, 0xEE);
    size_t written = 0;
    for (size_t f = 0; f < 8; f += 2) {
      two.pcm = pcm.data() + f * spf;
      two.output = out.data() + written;
      two.frames_to_encode = 2;
      SBC_Encoder(&two);
      EXPECT_EQ(two.frames_to_encode, 1);
      EXPECT_EQ(two.next_pcm, two.pcm + 2 * spf);
      EXPECT_EQ(two.next_output, two.output + 2 * two.frame_length);
      written += 2 * two.frame_length;
    }
    ASSERT_EQ(written, singles.size());
    EXPECT_EQ(0, std::memcmp(out.data(), singles.data(), singles.size()));
    EXPECT_EQ(out[written], 0xEE) << "wrote past the frames";
  }
}

TEST(SbcEncoderFrames, ZeroFramesToEncodeWritesNothing) {
  sbc_enc_params p = sbc_test::init({SBC_sf44100, SBC_JOINT_STEREO, 8, 16, SBC_LOUDNESS, 328});
  const auto pcm = sbc_test::make_signal(signal::tones, 44100, 2, 128);
  uint8_t out[16];
  std::memset(out, 0xEE, sizeof out);
  p.pcm = pcm.data();
  p.output = out;
  p.frames_to_encode = 0;
  SBC_Encoder(&p);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(p.next_pcm, pcm.data());
  EXPECT_EQ(p.frames_to_encode, 1);
}

TEST(SbcEncoderFrames, SilentJointStereoFrameJoinsNothing) {
  for (int16_t nsb : {4, 8}) {
    sbc_enc_params p = sbc_test::init({SBC_sf44100, SBC_JOINT_STEREO, nsb, 16, SBC_LOUDNESS, 328});
    const auto pcm = sbc_test::make_signal(signal::silence, 44100, 2, 16 * nsb);
    const auto frames = sbc_test::encode(p, pcm);
    const auto f = sbc_test::check_frame(frames.data(), frames.size());
    ASSERT_TRUE(f.ok) << f.error;
    for (int j : f.join) EXPECT_EQ(j, 0);
    for (int s : f.scale_factors) EXPECT_EQ(s, 0);
  }
}

TEST(SbcEncoderFrames, EqualChannelsAreCodedAsSumAndDifference) {
  // Noise fills every subband; with both channels equal the difference is
  // silent, so every subband but the last is joined.
  for (int16_t nsb : {4, 8}) {
    sbc_enc_params p = sbc_test::init({SBC_sf48000, SBC_JOINT_STEREO, nsb, 16, SBC_LOUDNESS, 328});
    const auto mono = sbc_test::make_signal(signal::noise, 48000, 1, 16 * nsb * 3);
    std::vector<int16_t> pcm;
    for (int16_t v : mono) pcm.insert(pcm.end(), {v, v});
    const auto frames = sbc_test::encode(p, pcm);
    const auto f = sbc_test::check_frame(frames.data() + 2 * p.frame_length, p.frame_length);
    ASSERT_TRUE(f.ok) << f.error;
    for (int sb = 0; sb < nsb; ++sb) {
      EXPECT_EQ(f.join[sb], sb < nsb - 1 ? 1 : 0) << "subband " << sb;
      if (sb < nsb - 1) {
        EXPECT_EQ(f.scale_factors[nsb + sb], 0) << "difference of subband " << sb;
      }
    }
  }
}

TEST(SbcEncoderFrames, BitpoolBeyondTheFrameSyntaxIsLowered) {
  struct {
    config c;
    int16_t set;
    int16_t expect;
  } cases[] = {
      {{SBC_sf44100, SBC_MONO, 8, 16, SBC_LOUDNESS, 200}, 250, 128},
      {{SBC_sf44100, SBC_DUAL, 4, 16, SBC_SNR, 200}, 100, 64},
      {{SBC_sf44100, SBC_STEREO, 4, 16, SBC_LOUDNESS, 200}, 200, 128},
      {{SBC_sf44100, SBC_JOINT_STEREO, 8, 16, SBC_LOUDNESS, 200}, -3, 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(sbc_test::name(t.c));
    sbc_enc_params p = sbc_test::init(t.c);
    p.bitpool = t.set;
    const auto pcm = sbc_test::make_signal(signal::noise, 44100, p.num_channels, 128);
    const auto frames = sbc_test::encode(p, pcm);
    const auto f = sbc_test::check_frame(frames.data(), frames.size());
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.bitpool, t.expect);
    EXPECT_EQ(p.bitpool, t.expect);
  }
}

// The fast path (sliding history, folded matrixing, wide packing), with its
// AVX-512 and AVX2 forms, with its AVX2 forms only, and without either,
// gives the very bytes of the plain path (shifting history, full matrix,
// bit-at-a-time packing), over enough frames for the history to wrap many
// times. On a processor without AVX-512 (or AVX2) the runs take the forms
// it has, as the encoder does. At 2 bits per sample every block's samples
// fit one 56-bit word, at 6 bits most do not: the packing has a form for each.
TEST(SbcEncoderPaths, FastPathIsBitExactToPlainPath) {
  RecordProperty("avx2_forms", sbc_enc_have_avx2() ? "yes" : "no");
  RecordProperty("avx512_forms", sbc_enc_have_avx2() && sbc_enc_have_avx512() ? "yes" : "no");
  std::vector<config> configs = all_configs(2);
  const std::vector<config> rich = all_configs(6);
  configs.insert(configs.end(), rich.begin(), rich.end());
  for (const config& c : configs) {
    for (signal s : {signal::tones, signal::noise, signal::full_scale, signal::chirp}) {
      SCOPED_TRACE(sbc_test::name(c) + " signal " + std::to_string(int(s)));
      sbc_enc_params p = sbc_test::init(c);
      const int rate = sbc_test::rate_hz(c.samp_freq);
      const auto pcm = sbc_test::make_signal(s, rate, p.num_channels, size_t(p.num_blocks) * p.num_subbands * 30,
                                             uint32_t(c.mode * 7 + c.blocks));
      std::vector<uint8_t> plain;
      {
        path_guard g(sbc_plain_steps());
        sbc_enc_params q = sbc_test::init(c);
        plain = sbc_test::encode(q, pcm);
      }
      for (sbc_enc_path path : {SBC_ENC_PATH_FAST, SBC_ENC_PATH_FAST_AVX2, SBC_ENC_PATH_FAST_BASE}) {
        path_guard g(path);
        sbc_enc_params q = sbc_test::init(c);
        const auto fast = sbc_test::encode(q, pcm);
        ASSERT_EQ(fast.size(), plain.size());
        size_t diff = 0;
        while (diff < fast.size() && fast[diff] == plain[diff]) ++diff;
        ASSERT_EQ(diff, fast.size()) << "path " << int(path) << ": first difference at byte " << diff;
      }
    }
  }
}

// The bit allocation (its base, scalar and AVX2 forms) gives the plain allocation's bits and
// bitneeds, at every bitpool the frame syntax allows, for every rate,
// channel mode, subband count and method, on scale factors drawn at random
// and on the extremes (all 0, all 15, one loud subband).
TEST(SbcEncoderPaths, BitAllocationEqualsThePlainOneAtEveryBitpool) {
  using alloc_fn = void (*)(sbc_enc_params*);
  struct form {
    const char* name;
    alloc_fn mono, ste;
  };
  std::vector<form> forms = {{"base", sbc_enc_bit_alloc_mono, sbc_enc_bit_alloc_ste},
                             {"scalar", sbc_enc_bit_alloc_mono_scalar, sbc_enc_bit_alloc_ste_scalar}};
#if defined(__x86_64__) && defined(__SSE2__)
  if (sbc_enc_have_avx2()) forms.push_back({"avx2", sbc_enc_bit_alloc_mono_avx2, sbc_enc_bit_alloc_ste_avx2});
#endif
  RecordProperty("avx2_form", sbc_enc_have_avx2() ? "yes" : "no");
  uint32_t seed = 99;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 16;
  };
  for (int16_t fs = 0; fs < 4; ++fs)
    for (int16_t mode = 0; mode < 4; ++mode)
      for (int16_t nsb : {4, 8})
        for (int16_t alloc : {SBC_LOUDNESS, SBC_SNR})
          for (int set = 0; set < 12; ++set) {
            sbc_enc_params p = sbc_test::init({fs, mode, nsb, 16, alloc, 200});
            for (int ch = 0; ch < p.num_channels; ++ch)
              for (int sb = 0; sb < nsb; ++sb) {
                int16_t v = static_cast<int16_t>(next() % 16);
                if (set == 0) v = 0;
                if (set == 1) v = 15;
                if (set == 2) v = sb == 1 && ch == 0 ? 15 : 0;
                p.scale_factor[sbc_enc_cs(ch, sb)] = v;
              }
            const bool ste = mode == SBC_STEREO || mode == SBC_JOINT_STEREO;
            for (int bitpool = 0; bitpool <= sbc_enc_max_bitpool(&p); ++bitpool) {
              p.bitpool = static_cast<int16_t>(bitpool);
              sbc_enc_params want = p;
              (ste ? sbc_plain_bit_alloc_ste : sbc_plain_bit_alloc_mono)(&want);
              for (const form& f : forms) {
                sbc_enc_params got = p;
                (ste ? f.ste : f.mono)(&got);
                ASSERT_EQ(std::memcmp(got.bits, want.bits, sizeof got.bits), 0)
                    << f.name << " fs " << fs << " mode " << mode << " nsb " << nsb << " alloc " << alloc << " set "
                    << set << " bitpool " << bitpool;
                ASSERT_EQ(std::memcmp(got.bitneed, want.bitneed, sizeof got.bitneed), 0) << f.name;
              }
            }
          }
}

// The two matrixing forms agree on extreme inputs too.
TEST(SbcEncoderPaths, FastMatrixingEqualsFullMatrix) {
  const int32_t patterns[][16] = {
      {400000000, -400000000, 400000000, -400000000, 400000000, -400000000, 400000000, -400000000,
       400000000, -400000000, 400000000, -400000000, 400000000, -400000000, 400000000, -400000000},
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
      {-379846656, 0, 0, 0, 379846656, 0, 0, 0, 189890560, 0, 0, 0, 0, -1, 1, 0},
      {-7, -7, -7, -7, -7, -7, -7, -7, -7, -7, -7, -7, -7, -7, -7, -7},
  };
  for (const auto& y : patterns) {
    int32_t fast8[8], plain8[8], fast4[4], plain4[4];
    SBC_FastIDCT8(y, fast8);
    sbc_plain_idct(8, y, plain8);
    SBC_FastIDCT4(y, fast4);
    sbc_plain_idct(4, y, plain4);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(fast8[k], plain8[k]) << "8 subbands, k " << k;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(fast4[k], plain4[k]) << "4 subbands, k " << k;
  }
}

}  // namespace
