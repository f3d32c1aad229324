// Cosine matrixing of the SBC analysis (A2DP v1.2, Appendix B):
//   S[k] = sum over i of cos((k + 0.5)(i - nsb/2) pi / nsb) x Y[i].
// The constants are Q15 for 8 subbands and Q14 for 4 subbands; products are
// 64 bits wide and summed before one arithmetic shift, which scales S to the
// encoder's subband scale (SBC subband sample x 2^14).
//
// The fast forms use the symmetries of the matrix, which hold exactly in
// integers: column nsb/2 + a and nsb/2 - a carry the same cosine, columns
// 3nsb/2 +- a carry opposite ones (column 3nsb/2 is zero), and row nsb-1-k
// equals row k with the odd columns negated. So every output pair k, nsb-1-k
// is an even sum plus or minus an odd sum, with the very products and the
// very total of the direct form.
#include "stack/sbc/sbc_enc_int.h"

namespace {

// cos(m pi / 16) in Q15, m = 0..8.
constexpr int64_t C8_0 = 32768, C8_1 = 32138, C8_2 = 30274, C8_3 = 27246, C8_4 = 23170,
                  C8_5 = 18205, C8_6 = 12540, C8_7 = 6393;
// cos(m pi / 8) in Q14, m = 0..4.
constexpr int64_t C4_0 = 16384, C4_1 = 15137, C4_2 = 11585, C4_3 = 6270;

}  // namespace

void SBC_FastIDCT8(const int32_t* y, int32_t* out) {
  // Folded inputs: even columns (a = i - 4 even), odd columns.
  const int64_t e0 = y[4];                        // a = 0
  const int64_t e2 = int64_t(y[2]) + y[6];        // a = -2, 2
  const int64_t e4 = int64_t(y[0]) + y[8];        // a = -4, 4
  const int64_t e6 = int64_t(y[10]) - y[14];      // a = 6, 10
  const int64_t o1 = int64_t(y[3]) + y[5];        // a = -1, 1
  const int64_t o3 = int64_t(y[1]) + y[7];        // a = -3, 3
  const int64_t o5 = int64_t(y[9]) - y[15];       // a = 5, 11
  const int64_t o7 = int64_t(y[11]) - y[13];      // a = 7, 9
  // Row k: cos((2k+1) a pi / 16) for each folded column.
  const int64_t ee = e0 * C8_0;
  const int64_t e_0 = ee + e2 * C8_2 + e4 * C8_4 + e6 * C8_6;
  const int64_t e_1 = ee + e2 * C8_6 - e4 * C8_4 - e6 * C8_2;
  const int64_t e_2 = ee - e2 * C8_6 - e4 * C8_4 + e6 * C8_2;
  const int64_t e_3 = ee - e2 * C8_2 + e4 * C8_4 - e6 * C8_6;
  const int64_t o_0 = o1 * C8_1 + o3 * C8_3 + o5 * C8_5 + o7 * C8_7;
  const int64_t o_1 = o1 * C8_3 - o3 * C8_7 - o5 * C8_1 - o7 * C8_5;
  const int64_t o_2 = o1 * C8_5 - o3 * C8_1 + o5 * C8_7 + o7 * C8_3;
  const int64_t o_3 = o1 * C8_7 - o3 * C8_5 + o5 * C8_3 - o7 * C8_1;
  out[0] = static_cast<int32_t>((e_0 + o_0) >> 16);
  out[7] = static_cast<int32_t>((e_0 - o_0) >> 16);
  out[1] = static_cast<int32_t>((e_1 + o_1) >> 16);
  out[6] = static_cast<int32_t>((e_1 - o_1) >> 16);
  out[2] = static_cast<int32_t>((e_2 + o_2) >> 16);
  out[5] = static_cast<int32_t>((e_2 - o_2) >> 16);
  out[3] = static_cast<int32_t>((e_3 + o_3) >> 16);
  out[4] = static_cast<int32_t>((e_3 - o_3) >> 16);
}

void SBC_FastIDCT4(const int32_t* y, int32_t* out) {
  const int64_t e0 = y[2];                    // a = 0
  const int64_t e2 = int64_t(y[0]) + y[4];    // a = -2, 2
  const int64_t o1 = int64_t(y[1]) + y[3];    // a = -1, 1
  const int64_t o3 = int64_t(y[5]) - y[7];    // a = 3, 5
  const int64_t e_0 = e0 * C4_0 + e2 * C4_2;
  const int64_t e_1 = e0 * C4_0 - e2 * C4_2;
  const int64_t o_0 = o1 * C4_1 + o3 * C4_3;
  const int64_t o_1 = o1 * C4_3 - o3 * C4_1;
  out[0] = static_cast<int32_t>((e_0 + o_0) >> 15);
  out[3] = static_cast<int32_t>((e_0 - o_0) >> 15);
  out[1] = static_cast<int32_t>((e_1 + o_1) >> 15);
  out[2] = static_cast<int32_t>((e_1 - o_1) >> 15);
}
