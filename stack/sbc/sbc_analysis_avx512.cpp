// AVX-512 form of the SBC analysis for the layouts whose block holds eight
// input samples: 8 subbands of one channel, and 4 subbands of two. It works
// on the whole frame at once with one vector lane per block, so that no
// step of the window or the matrixing moves data between lanes:
//
// - the frame's samples are transposed into rows, one per (channel, sample
//   position in the block), each row holding that sample of the 16 latest
//   earlier blocks followed by the frame's own blocks;
// - window sum i of block b is sum over j of C[i + 2 nsb j] x S[b - h - 2j]
//   (i = h nsb + r, S the row of sample nsb - 1 - r): two taps per 16-bit
//   multiply-add, the rows' words paired two blocks apart;
// - the matrixing folds the window sums as the scalar form does and forms
//   the products in double precision: products and sums of the folded
//   sums (below 2^30) with the Q15 / Q14 cosines (scaled by 2^-16 / 2^-15)
//   are multiples of 2^-16 below 2^34 and thus exact, and the conversion
//   rounding down gives the scalar form's arithmetic shift;
// - the subband samples are transposed back into the record's rows.
//
// - the scale factors (and the joint decision) come from the rows while they
//   are in registers, so the frame's factor step has nothing left to do.
//
// The same integers as the other forms, bit for bit. Chosen at run time
// where the processor has AVX512F and AVX512BW.
#include "stack/sbc/sbc_enc_int.h"

#if defined(__x86_64__) && defined(__SSE2__)
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 intrinsics fill unused lanes from a self-initialised
// variable, which its own flow analysis then reports once inlined here.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#define SBC_AVX512 __attribute__((target("avx512f,avx512bw")))

namespace {

constexpr int kRows = 8;     // rows of a frame: nsb x channels
constexpr int kLanes = 16;   // blocks per frame at most

// Per row the samples of the 16 latest blocks before the frame, oldest
// first (zeros at the start of a stream).
alignas(64) int16_t g_rows[kRows][kLanes];

// Word permutations of the transpose and the window, built once.
struct tables {
  // Two steps of the transpose of 16 blocks x 8 samples: blocks 0..7 (or
  // 8..15) into rows 0..3 and rows 4..7, then two rows of all blocks.
  alignas(64) uint16_t split[2][32];
  alignas(64) uint16_t join[2][32];
  // Window pairs: word 2b is S[b - h - 4q], word 2b + 1 is S[b - h - 4q - 2],
  // indices into the 32 words of (earlier blocks, frame).
  alignas(64) uint16_t pair[2][3][32];
  // 0..31, for the history update.
  alignas(64) uint16_t iota[32];
  constexpr tables() : split{}, join{}, pair{}, iota{} {
    for (int half = 0; half < 2; ++half)
      for (int s = 0; s < 4; ++s)
        for (int blk = 0; blk < 8; ++blk) split[half][s * 8 + blk] = static_cast<uint16_t>(blk * 8 + 4 * half + s);
    for (int half = 0; half < 2; ++half)
      for (int t = 0; t < 2; ++t)
        for (int blk = 0; blk < 16; ++blk)
          join[half][t * 16 + blk] = static_cast<uint16_t>((blk < 8 ? 0 : 32) + (2 * half + t) * 8 + blk % 8);
    for (int h = 0; h < 2; ++h)
      for (int q = 0; q < 3; ++q)
        for (int b = 0; b < 16; ++b) {
          pair[h][q][2 * b] = static_cast<uint16_t>(16 - h - 4 * q + b);
          pair[h][q][2 * b + 1] = static_cast<uint16_t>(14 - h - 4 * q + b);
        }
    for (int w = 0; w < 32; ++w) iota[w] = static_cast<uint16_t>(w);
  }
};
constexpr tables kT;

// Coefficient pairs of the window per sum i: (C[i + 4 nsb q], C[i + 4 nsb q
// + 2 nsb]) in the low and high word, the fifth tap alone.
int32_t g_coef4[8][3];
int32_t g_coef8[16][3];

void build_coef(const int16_t* c, int nsb, int32_t (*out)[3]) {
  const int w = 2 * nsb;
  for (int i = 0; i < w; ++i)
    for (int q = 0; q < 3; ++q) {
      const uint32_t lo = static_cast<uint16_t>(c[i + 2 * q * w]);
      const uint32_t hi = 2 * q + 1 < 5 ? static_cast<uint16_t>(c[i + (2 * q + 1) * w]) : 0u;
      out[i][q] = static_cast<int32_t>(lo | (hi << 16));
    }
}

inline SBC_AVX512 __m512i load_table(const uint16_t* t) { return _mm512_load_si512(t); }

// Rows of the frame, each 32 words: the 16 earlier blocks, then the frame's
// blocks (blocks past nblk read as 0); the history moves on by nblk blocks.
SBC_AVX512 void frame_rows(const int16_t* pcm, int nblk, __m512i* rows) {
  const int words = nblk * 8;
  __m512i in[4];
  for (int k = 0; k < 4; ++k) {
    const int left = words - 32 * k;
    const __mmask32 m = left >= 32 ? ~__mmask32(0) : left <= 0 ? __mmask32(0) : (__mmask32(1) << left) - 1;
    in[k] = _mm512_maskz_loadu_epi16(m, pcm + 32 * k);
  }
  const __m512i s0 = load_table(kT.split[0]), s1 = load_table(kT.split[1]);
  const __m512i a0 = _mm512_permutex2var_epi16(in[0], s0, in[1]);
  const __m512i a1 = _mm512_permutex2var_epi16(in[0], s1, in[1]);
  const __m512i b0 = _mm512_permutex2var_epi16(in[2], s0, in[3]);
  const __m512i b1 = _mm512_permutex2var_epi16(in[2], s1, in[3]);
  const __m512i j0 = load_table(kT.join[0]), j1 = load_table(kT.join[1]);
  // Two rows of the frame's blocks per register, row 2u in the low half.
  const __m512i two[4] = {_mm512_permutex2var_epi16(a0, j0, b0), _mm512_permutex2var_epi16(a0, j1, b0),
                          _mm512_permutex2var_epi16(a1, j0, b1), _mm512_permutex2var_epi16(a1, j1, b1)};
  const __m512i shift = _mm512_add_epi16(load_table(kT.iota), _mm512_set1_epi16(static_cast<int16_t>(nblk)));
  for (int s = 0; s < kRows; ++s) {
    const __m512i hist = _mm512_castsi256_si512(_mm256_load_si256(reinterpret_cast<const __m256i*>(g_rows[s])));
    // Earlier blocks in the low 256 bits, the frame's in the high ones.
    const __m512i r = s % 2 == 0 ? _mm512_shuffle_i64x2(hist, two[s / 2], 0x44)
                                 : _mm512_shuffle_i64x2(hist, two[s / 2], 0xE4);
    rows[s] = r;
    _mm256_store_si256(reinterpret_cast<__m256i*>(g_rows[s]),
                       _mm512_castsi512_si256(_mm512_permutexvar_epi16(shift, r)));
  }
}

// Window sum (h, row) of all blocks: three pair multiply-adds.
SBC_AVX512 inline __m512i window(__m512i row, int h, const int32_t* coef) {
  __m512i y = _mm512_madd_epi16(_mm512_permutexvar_epi16(load_table(kT.pair[h][0]), row), _mm512_set1_epi32(coef[0]));
  y = _mm512_add_epi32(y, _mm512_madd_epi16(_mm512_permutexvar_epi16(load_table(kT.pair[h][1]), row),
                                            _mm512_set1_epi32(coef[1])));
  return _mm512_add_epi32(y, _mm512_madd_epi16(_mm512_permutexvar_epi16(load_table(kT.pair[h][2]), row),
                                               _mm512_set1_epi32(coef[2])));
}

// Low or high eight lanes as doubles.
SBC_AVX512 inline __m512d half_pd(__m512i v, int half) {
  return _mm512_cvtepi32_pd(half == 0 ? _mm512_castsi512_si256(v) : _mm512_extracti64x4_epi64(v, 1));
}

SBC_AVX512 inline __m256i floor_epi32(__m512d v) {
  return _mm512_cvt_roundpd_epi32(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}

SBC_AVX512 inline __m512i join_halves(__m256i lo, __m256i hi) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// Matrixing of 8 subbands from the 16 window sums of all blocks (see
// sbc_dct.cpp for the folding): out[k] for k = 0..7.
SBC_AVX512 void matrix8(const __m512i* y, int nblk, __m512i* out) {
  const __m512i f[8] = {y[4],
                        _mm512_add_epi32(y[2], y[6]),
                        _mm512_add_epi32(y[0], y[8]),
                        _mm512_sub_epi32(y[10], y[14]),
                        _mm512_add_epi32(y[3], y[5]),
                        _mm512_add_epi32(y[1], y[7]),
                        _mm512_sub_epi32(y[9], y[15]),
                        _mm512_sub_epi32(y[11], y[13])};
  constexpr double s = 1.0 / 65536;
  const __m512d c0 = _mm512_set1_pd(32768 * s), c1 = _mm512_set1_pd(32138 * s), c2 = _mm512_set1_pd(30274 * s),
                c3 = _mm512_set1_pd(27246 * s), c4 = _mm512_set1_pd(23170 * s), c5 = _mm512_set1_pd(18205 * s),
                c6 = _mm512_set1_pd(12540 * s), c7 = _mm512_set1_pd(6393 * s);
  __m256i r[2][8];
  const int halves = nblk > 8 ? 2 : 1;
  for (int half = 0; half < halves; ++half) {
    const __m512d e0 = half_pd(f[0], half), e2 = half_pd(f[1], half), e4 = half_pd(f[2], half),
                  e6 = half_pd(f[3], half), o1 = half_pd(f[4], half), o3 = half_pd(f[5], half),
                  o5 = half_pd(f[6], half), o7 = half_pd(f[7], half);
    const __m512d ee = _mm512_mul_pd(e0, c0);
    const __m512d ea = _mm512_fmadd_pd(e4, c4, ee), eb = _mm512_fnmadd_pd(e4, c4, ee);
    const __m512d e26 = _mm512_fmadd_pd(e2, c2, _mm512_mul_pd(e6, c6));
    const __m512d e62 = _mm512_fmsub_pd(e2, c6, _mm512_mul_pd(e6, c2));
    const __m512d ek[4] = {_mm512_add_pd(ea, e26), _mm512_add_pd(eb, e62), _mm512_sub_pd(eb, e62),
                           _mm512_sub_pd(ea, e26)};
    const __m512d ok[4] = {
        _mm512_fmadd_pd(o1, c1, _mm512_fmadd_pd(o3, c3, _mm512_fmadd_pd(o5, c5, _mm512_mul_pd(o7, c7)))),
        _mm512_fmadd_pd(o1, c3, _mm512_fnmadd_pd(o3, c7, _mm512_fnmadd_pd(o5, c1, _mm512_mul_pd(o7, -c5)))),
        _mm512_fmadd_pd(o1, c5, _mm512_fnmadd_pd(o3, c1, _mm512_fmadd_pd(o5, c7, _mm512_mul_pd(o7, c3)))),
        _mm512_fmadd_pd(o1, c7, _mm512_fnmadd_pd(o3, c5, _mm512_fmadd_pd(o5, c3, _mm512_mul_pd(o7, -c1)))),
    };
    for (int k = 0; k < 4; ++k) {
      r[half][k] = floor_epi32(_mm512_add_pd(ek[k], ok[k]));
      r[half][7 - k] = floor_epi32(_mm512_sub_pd(ek[k], ok[k]));
    }
  }
  for (int k = 0; k < 8; ++k)
    out[k] = halves == 2 ? join_halves(r[0][k], r[1][k]) : _mm512_castsi256_si512(r[0][k]);
}

// Matrixing of 4 subbands from the 8 window sums: out[k] for k = 0..3.
SBC_AVX512 void matrix4(const __m512i* y, int nblk, __m512i* out) {
  const __m512i f[4] = {y[2], _mm512_add_epi32(y[0], y[4]), _mm512_add_epi32(y[1], y[3]),
                        _mm512_sub_epi32(y[5], y[7])};
  constexpr double s = 1.0 / 32768;
  const __m512d c0 = _mm512_set1_pd(16384 * s), c1 = _mm512_set1_pd(15137 * s), c2 = _mm512_set1_pd(11585 * s),
                c3 = _mm512_set1_pd(6270 * s);
  __m256i r[2][4];
  const int halves = nblk > 8 ? 2 : 1;
  for (int half = 0; half < halves; ++half) {
    const __m512d e0 = half_pd(f[0], half), e2 = half_pd(f[1], half), o1 = half_pd(f[2], half),
                  o3 = half_pd(f[3], half);
    const __m512d ee = _mm512_mul_pd(e0, c0);
    const __m512d e_0 = _mm512_fmadd_pd(e2, c2, ee), e_1 = _mm512_fnmadd_pd(e2, c2, ee);
    const __m512d o_0 = _mm512_fmadd_pd(o1, c1, _mm512_mul_pd(o3, c3));
    const __m512d o_1 = _mm512_fmsub_pd(o1, c3, _mm512_mul_pd(o3, c1));
    r[half][0] = floor_epi32(_mm512_add_pd(e_0, o_0));
    r[half][3] = floor_epi32(_mm512_sub_pd(e_0, o_0));
    r[half][1] = floor_epi32(_mm512_add_pd(e_1, o_1));
    r[half][2] = floor_epi32(_mm512_sub_pd(e_1, o_1));
  }
  for (int k = 0; k < 4; ++k)
    out[k] = halves == 2 ? join_halves(r[0][k], r[1][k]) : _mm512_castsi256_si512(r[0][k]);
}

// |x| - 1 for x != 0, 0 for x = 0 (see sbc_encoder.cpp).
SBC_AVX512 inline __m512i magnitude_less_one(__m512i x) {
  const __m512i m = _mm512_xor_si512(x, _mm512_srai_epi32(x, 31));
  return _mm512_mask_sub_epi32(m, _mm512_cmpgt_epi32_mask(x, _mm512_setzero_si512()), m, _mm512_set1_epi32(1));
}

// Scale factors of 16 slots from their ORs (see scale_from_or8 in
// sbc_encoder.cpp): the float exponent of m >> 8 less 6, held to 0..15.
SBC_AVX512 inline __m512i scale_from_or(__m512i m) {
  const __m512i f = _mm512_castps_si512(_mm512_cvtepi32_ps(_mm512_srli_epi32(m, 8)));
  const __m512i e = _mm512_sub_epi32(_mm512_srli_epi32(f, 23), _mm512_set1_epi32(127 + 6));
  return _mm512_min_epi32(_mm512_max_epi32(e, _mm512_setzero_si512()), _mm512_set1_epi32(15));
}

// Sum and difference of a row: (L + R) >> 1 in the left slots, (L - R) >> 1
// in the right ones (|L|, |R| < 2^30).
SBC_AVX512 inline __m512i sum_diff(__m512i row) {
  const __m512i swapped = _mm512_shuffle_i64x2(row, row, 0x4E);
  return _mm512_srai_epi32(_mm512_mask_sub_epi32(_mm512_add_epi32(row, swapped), 0xFF00, swapped, row), 1);
}

// Transposes 16 vectors (slot c = channel x 8 + subband, lane = block)
// into the record's rows (one per block), and, while the rows are in
// registers, takes the scale factors and, in joint stereo (4 subbands of
// two channels), the joint decision with the rows of the joined subbands
// turned into sum and difference: the same values as the factor steps of
// the other forms, which the frame then skips. Stores the first nblk rows.
SBC_AVX512 void finish_rows(const __m512i* v, sbc_enc_params* p, bool joint) {
  const int nblk = p->num_blocks;
  __m512i a[16], b[16], rows[16];
  for (int i = 0; i < 8; ++i) {
    a[2 * i] = _mm512_unpacklo_epi32(v[2 * i], v[2 * i + 1]);
    a[2 * i + 1] = _mm512_unpackhi_epi32(v[2 * i], v[2 * i + 1]);
  }
  // b[4i + c], 128-bit lane l: block 4l + c of slots 4i..4i+3.
  for (int i = 0; i < 4; ++i) {
    b[4 * i] = _mm512_unpacklo_epi64(a[4 * i], a[4 * i + 2]);
    b[4 * i + 1] = _mm512_unpackhi_epi64(a[4 * i], a[4 * i + 2]);
    b[4 * i + 2] = _mm512_unpacklo_epi64(a[4 * i + 1], a[4 * i + 3]);
    b[4 * i + 3] = _mm512_unpackhi_epi64(a[4 * i + 1], a[4 * i + 3]);
  }
  for (int c = 0; c < 4; ++c) {
    const __m512i x0 = _mm512_shuffle_i32x4(b[c], b[4 + c], 0x88), x1 = _mm512_shuffle_i32x4(b[c], b[4 + c], 0xDD);
    const __m512i y0 = _mm512_shuffle_i32x4(b[8 + c], b[12 + c], 0x88),
                  y1 = _mm512_shuffle_i32x4(b[8 + c], b[12 + c], 0xDD);
    rows[c] = _mm512_shuffle_i32x4(x0, y0, 0x88);
    rows[4 + c] = _mm512_shuffle_i32x4(x1, y1, 0x88);
    rows[8 + c] = _mm512_shuffle_i32x4(x0, y0, 0xDD);
    rows[12 + c] = _mm512_shuffle_i32x4(x1, y1, 0xDD);
  }
  __m512i acc = _mm512_setzero_si512(), acc_sd = acc;
  for (int blk = 0; blk < nblk; ++blk) {
    acc = _mm512_or_si512(acc, magnitude_less_one(rows[blk]));
    if (joint) acc_sd = _mm512_or_si512(acc_sd, magnitude_less_one(sum_diff(rows[blk])));
  }
  const __m512i sf = scale_from_or(acc);
  p->max_scale_factor = static_cast<int16_t>(_mm512_reduce_max_epi32(sf));
  __mmask16 join = 0;
  __m512i coded = sf;
  if (joint) {
    // Subbands 0..2 (not the last) with sum + diff below left + right, in
    // both halves.
    const __m512i sf_sd = scale_from_or(acc_sd);
    const __m512i lr = _mm512_add_epi32(sf, _mm512_shuffle_i64x2(sf, sf, 0x4E));
    const __m512i sd = _mm512_add_epi32(sf_sd, _mm512_shuffle_i64x2(sf_sd, sf_sd, 0x4E));
    join = _mm512_mask_cmpgt_epi32_mask(0x0707, lr, sd);
    coded = _mm512_mask_blend_epi32(join, sf, sf_sd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p->join),
                     _mm512_castsi512_si128(_mm512_maskz_set1_epi16(join & 0xFF, 1)));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p->scale_factor), _mm512_cvtepi32_epi16(coded));
  constexpr int kRow = SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS;
  for (int blk = 0; blk < nblk; ++blk) {
    const __m512i row = join ? _mm512_mask_blend_epi32(join, rows[blk], sum_diff(rows[blk])) : rows[blk];
    _mm512_storeu_si512(p->sb_sample + blk * kRow, row);
  }
}

// One frame of NSB subbands and NCH channels (NSB x NCH = 8).
template <int NSB, int NCH>
SBC_AVX512 void analysis_frame(sbc_enc_params* p, const int32_t (*coef)[3]) {
  static_assert(NSB * NCH == kRows, "eight samples per block");
  const int nblk = p->num_blocks;
  __m512i rows[kRows];
  frame_rows(p->next_pcm, nblk, rows);
  __m512i slots[16];
  for (__m512i& s : slots) s = _mm512_setzero_si512();
  for (int ch = 0; ch < NCH; ++ch) {
    __m512i y[2 * NSB];
    for (int h = 0; h < 2; ++h)
      for (int r = 0; r < NSB; ++r) {
        // Row of sample NSB - 1 - r of this channel.
        const int s = (NSB - 1 - r) * NCH + ch;
        y[h * NSB + r] = window(rows[s], h, coef[h * NSB + r]);
      }
    if (NSB == 8)
      matrix8(y, nblk, &slots[SBC_MAX_NUM_OF_SUBBANDS * ch]);
    else
      matrix4(y, nblk, &slots[SBC_MAX_NUM_OF_SUBBANDS * ch]);
  }
  finish_rows(slots, p, NCH == 2 && p->channel_mode == SBC_JOINT_STEREO);
  p->next_pcm += nblk * kRows;
}

}  // namespace

bool sbc_enc_have_avx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

void sbc_enc_analysis512_tables() {
  build_coef(sbc_enc_as16Proto4, 4, g_coef4);
  build_coef(sbc_enc_as16Proto8, 8, g_coef8);
}

void sbc_enc_analysis512_reset() {
  for (auto& row : g_rows)
    for (int16_t& v : row) v = 0;
}

bool sbc_enc_analysis512_did_factors(const sbc_enc_params* p) { return p->num_subbands * p->num_channels == kRows; }

// Layouts of other than eight samples per block take the AVX2 forms.
void sbc_enc_analysis4_avx512(sbc_enc_params* p) {
  if (p->num_channels == 2)
    analysis_frame<4, 2>(p, g_coef4);
  else
    sbc_enc_analysis4_avx2(p);
}

void sbc_enc_analysis8_avx512(sbc_enc_params* p) {
  if (p->num_channels == 1)
    analysis_frame<8, 1>(p, g_coef8);
  else
    sbc_enc_analysis8_avx2(p);
}

#else

bool sbc_enc_have_avx512() { return false; }
bool sbc_enc_analysis512_did_factors(const sbc_enc_params*) { return false; }
void sbc_enc_analysis512_tables() {}
void sbc_enc_analysis512_reset() {}

#endif
