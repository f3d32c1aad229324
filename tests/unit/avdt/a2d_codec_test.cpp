// A2DP codec information (A2DP v1.2, 4.3 to 4.5): parsing SBC capabilities
// and configurations with the error code of each field, building elements,
// the SBC media payload header, and the MPEG elements.
#include <gtest/gtest.h>

#include "stack/a2d/a2d_api.h"

namespace {

struct SbcCase {
  const char* name;
  std::vector<uint8_t> info;
  // Passed straight to the parser. When true, a field may have several bits set, as 0xff 0xff does
  // in the second row. When false, a field with two bits, or a channel mode with none, is an
  // error.
  bool caps;
  uint8_t result;
};

// The rows vary one good element. 0x21 is sampling bit 0x20 with channel mode bit 0x01, and 0x15
// is block bit 0x10, subband bit 0x04 and allocation bit 0x01. So 0x31 has two sampling bits, 0x35
// two block bits, 0x1d two subband bits and 0x17 two allocation bits. The last two octets are the
// minimum and maximum bitpool.
const SbcCase kSbcCases[] = {
    {"Configuration", {6, 0, 0, 0x21, 0x15, 2, 53}, false, A2D_SUCCESS},
    {"CapabilitiesWithEveryOption", {6, 0, 0, 0xff, 0xff, 2, 250}, true, A2D_SUCCESS},
    {"WrongLength", {5, 0, 0, 0x21, 0x15, 2, 53}, false, A2D_WRONG_CODEC},
    {"WrongCodecType", {6, 0, 1, 0x21, 0x15, 2, 53}, false, A2D_WRONG_CODEC},
    {"TwoSamplingFrequencies", {6, 0, 0, 0x31, 0x15, 2, 53}, false, A2D_BAD_SAMP_FREQ},
    {"NoChannelMode", {6, 0, 0, 0x20, 0x15, 2, 53}, false, A2D_BAD_CH_MODE},
    {"TwoBlockLengths", {6, 0, 0, 0x21, 0x35, 2, 53}, false, A2D_BAD_BLOCK_LEN},
    {"TwoSubbandCounts", {6, 0, 0, 0x21, 0x1d, 2, 53}, false, A2D_BAD_SUBBANDS},
    {"TwoAllocationMethods", {6, 0, 0, 0x21, 0x17, 2, 53}, false, A2D_BAD_ALLOC_MTHD},
    // The last failing check decides.
    {"TwoFrequenciesAndTwoAllocations", {6, 0, 0, 0x31, 0x17, 2, 53}, false, A2D_BAD_ALLOC_MTHD},
    {"MinimumBitpoolTooLow", {6, 0, 0, 0x21, 0x15, 1, 53}, false, A2D_BAD_MIN_BITPOOL},
    {"MaximumBitpoolTooHighWinsOverMinimum", {6, 0, 0, 0x21, 0x15, 1, 251}, false, A2D_BAD_MAX_BITPOOL},
    {"MaximumBelowMinimum", {6, 0, 0, 0x21, 0x15, 60, 53}, true, A2D_BAD_MAX_BITPOOL},
    {"FieldErrorBeforeBitpool", {6, 0, 0, 0x31, 0x15, 1, 53}, false, A2D_BAD_SAMP_FREQ},
};

class SbcParseTest : public testing::TestWithParam<SbcCase> {};

TEST_P(SbcParseTest, GivesTheFieldsError) {
  const SbcCase& c = GetParam();
  a2d_sbc_cie ie{};
  EXPECT_EQ(A2D_ParsSbcInfo(&ie, c.info.data(), c.caps), c.result);
}

INSTANTIATE_TEST_SUITE_P(Cases, SbcParseTest, testing::ValuesIn(kSbcCases),
                         [](const testing::TestParamInfo<SbcCase>& i) { return std::string(i.param.name); });

TEST(A2dCodec, SbcBuildsWhatItParses) {
  // The structure takes the maximum bitpool before the minimum (53, 2), while the element carries
  // the minimum first (2, 53). Swapping them here would trip the minimum-above-maximum refusal
  // tested below.
  const a2d_sbc_cie ie{A2D_SBC_IE_SAMP_FREQ_44, A2D_SBC_IE_CH_MD_JOINT, A2D_SBC_IE_BLOCKS_16, A2D_SBC_IE_SUBBAND_8,
                       A2D_SBC_IE_ALLOC_MD_L,   53,                     2};
  uint8_t out[7] = {};
  ASSERT_EQ(A2D_BldSbcInfo(0, &ie, out), A2D_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 7), (std::vector<uint8_t>{6, 0, 0, 0x21, 0x15, 2, 53}));
  a2d_sbc_cie back{};
  ASSERT_EQ(A2D_ParsSbcInfo(&back, out, FALSE), A2D_SUCCESS);
  EXPECT_EQ(back.samp_freq, ie.samp_freq);
  EXPECT_EQ(back.alloc_mthd, ie.alloc_mthd);
  EXPECT_EQ(back.max_bitpool, 53);
  // Minimum above maximum, or a stray bit: refused, nothing written.
  a2d_sbc_cie bad = ie;
  bad.min_bitpool = 53;
  bad.max_bitpool = 32;
  uint8_t untouched[7] = {9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(A2D_BldSbcInfo(0, &bad, untouched), A2D_INVALID_PARAMS);
  EXPECT_EQ(untouched[0], 9);
  bad = ie;
  // On the wire 0x01 belongs to the channel mode's half of the octet, so letting it through as a
  // sampling frequency would alter another field.
  bad.samp_freq = 0x01;
  EXPECT_EQ(A2D_BldSbcInfo(0, &bad, untouched), A2D_INVALID_PARAMS);
  EXPECT_EQ(A2D_ParsSbcInfo(nullptr, out, FALSE), A2D_INVALID_PARAMS);
}

TEST(A2dCodec, MediaPayloadHeader) {
  // Starting from 0xFF shows that the builder overwrites the whole octet: the first result is 0x05
  // with no old bit left.
  uint8_t b = 0xFF;
  A2D_BldSbcMplHdr(&b, FALSE, FALSE, FALSE, 5);
  EXPECT_EQ(b, 0x05);
  // The first two flags land in bits 0x80 and 0x40 and the frame count in the low bits: 0x80 +
  // 0x40 + 3 = 0xC3.
  A2D_BldSbcMplHdr(&b, TRUE, TRUE, FALSE, 3);
  EXPECT_EQ(b, 0xC3);
  BOOLEAN f = 0, s = 0, l = 0;
  uint8_t n = 0;
  A2D_ParsSbcMplHdr(&b, &f, &s, &l, &n);
  EXPECT_TRUE(f && s && !l);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(A2D_BitsSet(0), 0);
  EXPECT_EQ(A2D_BitsSet(0x40), 1);
  EXPECT_EQ(A2D_BitsSet(0x41), 2);
}

TEST(A2dCodec, MpegElements) {
  const a2d_m12_cie m12{0x04, 1, 0x01, 1, 0x02, 1, 0x0100};
  uint8_t out[9] = {};
  ASSERT_EQ(A2D_BldM12Info(0, &m12, out), A2D_SUCCESS);
  // The first value is shifted up five bits, so 0x04 becomes 0x80, and with flag 0x10 and 0x01
  // gives 0x91. The bit rate 0x0100 spans the last two octets, its high part sharing 0x81 with the
  // flag 0x80.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 7), (std::vector<uint8_t>{6, 0, 1, 0x91, 0x42, 0x81, 0x00}));
  a2d_m12_cie p12{};
  EXPECT_EQ(A2D_ParsM12Info(&p12, out, FALSE), A2D_SUCCESS);
  out[6] = 0x03;  // two bit rates
  EXPECT_EQ(A2D_ParsM12Info(&p12, out, FALSE), A2D_BAD_BIT_RATE);
  EXPECT_EQ(A2D_ParsM12Info(&p12, out, TRUE), A2D_SUCCESS);
  // 320000 is 0x04E200. Its top octet shares a byte with the flag 0x80, giving 0x84 0xe2 0x00.
  const a2d_m24_cie m24{0x80, 0x0100, 0x04, 1, 320000};
  ASSERT_EQ(A2D_BldM24Info(0, &m24, out), A2D_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 9),
            (std::vector<uint8_t>{8, 0, 2, 0x80, 0x01, 0x04, 0x84, 0xe2, 0x00}));
  a2d_m24_cie p24{};
  EXPECT_EQ(A2D_ParsM24Info(&p24, out, FALSE), A2D_SUCCESS);
  EXPECT_EQ(p24.bitrate, 320000u);
  // 0x800000 needs the bit that the flag occupies in the element, so the largest bit rate that
  // fits is 0x7FFFFF.
  const a2d_m24_cie too_fast{0x80, 0x0100, 0x04, 0, 0x800000};
  EXPECT_EQ(A2D_BldM24Info(0, &too_fast, out), A2D_INVALID_PARAMS);
  out[6] = out[7] = out[8] = 0;
  EXPECT_EQ(A2D_ParsM24Info(&p24, out, FALSE), A2D_BAD_BIT_RATE);
}

}  // namespace
