// Frame packing (A2DP v1.2, Appendix B): sync word, header byte, bitpool,
// CRC, the join flags of joint stereo, 4-bit scale factors, then the
// quantised samples block by block, channel by channel, subband by subband,
// most significant bit first, padded with zero bits to a whole byte.
#include <cstring>
#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#endif

#include "stack/sbc/sbc_enc_int.h"

namespace {

// CRC-8 with polynomial x^8 + x^4 + x^3 + x^2 + 1, one byte at a time.
struct crc_table {
  uint8_t v[256];
  constexpr crc_table() : v{} {
    for (int i = 0; i < 256; ++i) {
      uint8_t c = static_cast<uint8_t>(i);
      for (int b = 0; b < 8; ++b) c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x1D : c << 1);
      v[i] = c;
    }
  }
};
constexpr crc_table kCrc;

// Big-endian bit writer without branches: after each put the pending bits
// are stored as a whole 64-bit word and the write position advances by the
// whole bytes among them. It runs over a local buffer with room for that
// last wide store, so the caller's buffer is never written past the frame.
struct bit_writer {
  uint8_t* w;
  uint64_t acc = 0;
  uint32_t n = 0;  // pending bits in acc, 0..7 between puts
  inline void put(uint32_t v, uint32_t bits) {  // bits 1..32
    acc = (acc << bits) | v;
    n += bits;
    const uint64_t be = __builtin_bswap64(acc << (64 - n));
    std::memcpy(w, &be, sizeof be);
    w += n >> 3;
    n &= 7;
  }
  inline void put64(uint64_t v, uint32_t bits) {  // bits 1..56
    acc = (acc << bits) | v;
    n += bits;
    const uint64_t be = __builtin_bswap64(acc << (64 - n));
    std::memcpy(w, &be, sizeof be);
    w += n >> 3;
    n &= 7;
  }
  // Pads the last byte with zero bits.
  inline void flush() {
    if (n) put(0, 8 - n);
  }
};

// Longest frame: 4 + 8 scale-factor bytes + (8 join bits + 16 x 255) / 8.
constexpr int kMaxFrame = 524;

constexpr int kSlots = SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS;

// A coded (channel, subband) of the frame: bits b, quantiser offset
// 2^(s+1) << 12 and shift s + 14 (levels x t is (t << b) - t), and its slot.
struct slot {
  uint32_t bits;
  uint32_t shift;
  int64_t offset;
  uint32_t index;
};

// The coded slots in frame order (channel, then subband); returns how many.
uint32_t coded_slots(const sbc_enc_params* p, slot* slots) {
  uint32_t used = 0;
  for (int ch = 0; ch < p->num_channels; ++ch)
    for (int sb = 0; sb < p->num_subbands; ++sb) {
      const int16_t b = p->bits[sbc_enc_cs(ch, sb)];
      if (b == 0) continue;
      const int16_t s = p->scale_factor[sbc_enc_cs(ch, sb)];
      slots[used++] = {static_cast<uint32_t>(b), static_cast<uint32_t>(s + 14), int64_t(2) << s << 12,
                       static_cast<uint32_t>(sbc_enc_cs(ch, sb))};
    }
  return used;
}

#if defined(__x86_64__) && defined(__SSE2__)
#define SBC_ENC_HAVE_AVX2_FORMS 1
// Quantises every (channel, subband) slot of every block, eight slots per
// instruction: q = (levels x t) >> (s + 14) with t = (x >> 2) + 2^(s+1) << 12,
// the products 64 bits wide. Slots with no bits have levels 0 and give 0.
__attribute__((target("avx2"))) void quantise_avx2(const int32_t* x, int nblk, int nch, int row,
                                                   const uint32_t* levels, const uint32_t* shift, const int32_t* offset,
                                                   uint32_t* q) {
  // The lanes past the slots read as 0.
  for (int blk = 0; blk < nblk; ++blk)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + blk * row + kSlots), _mm256_setzero_si256());
  if (nch == 1)
    for (int blk = 0; blk < nblk; ++blk)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + blk * row + 8), _mm256_setzero_si256());
  for (int h = 0; h < nch; ++h) {
    const __m256i lv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(levels + 8 * h));
    const __m256i lv_odd = _mm256_srli_epi64(lv, 32);
    const __m256i off = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offset + 8 * h));
    const __m256i sh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shift + 8 * h));
    const __m256i sh_even = _mm256_and_si256(sh, _mm256_set1_epi64x(0xFFFFFFFF));
    const __m256i sh_odd = _mm256_srli_epi64(sh, 32);
    for (int blk = 0; blk < nblk; ++blk) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + blk * kSlots + 8 * h));
      const __m256i t = _mm256_add_epi32(_mm256_srai_epi32(v, 2), off);
      const __m256i even = _mm256_srlv_epi64(_mm256_mul_epu32(t, lv), sh_even);
      const __m256i odd = _mm256_srlv_epi64(_mm256_mul_epu32(_mm256_srli_epi64(t, 32), lv_odd), sh_odd);
      const __m256i r = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + blk * row + 8 * h), r);
    }
  }
}

// When a block's samples take at most 56 bits (bitpool 53 in joint stereo,
// for instance), each block leaves as one word: the sixteen quantised
// values, each shifted to its place in the block, ORed together.
__attribute__((target("avx2"))) inline __m256i load256(const void* a) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(a));
}

// The placed values of eight slots, as four 64-bit lanes to be ORed: the
// even slots' values (from the even products) and the odd slots' ones, each
// shifted to its place in the block's word; no step puts the values back
// into 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i placed8(__m256i v, __m256i off, __m256i lv, __m256i lv_odd,
                                                       __m256i sh_even, __m256i sh_odd, __m256i pl_even,
                                                       __m256i pl_odd) {
  const __m256i t = _mm256_add_epi32(_mm256_srai_epi32(v, 2), off);
  const __m256i even = _mm256_srlv_epi64(_mm256_mul_epu32(t, lv), sh_even);
  const __m256i odd = _mm256_srlv_epi64(_mm256_mul_epu32(_mm256_srli_epi64(t, 32), lv_odd), sh_odd);
  return _mm256_or_si256(_mm256_sllv_epi64(even, pl_even), _mm256_sllv_epi64(odd, pl_odd));
}

__attribute__((target("avx2"))) inline uint64_t or_lanes(__m256i w) {
  __m128i h = _mm_or_si128(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
  h = _mm_or_si128(h, _mm_unpackhi_epi64(h, h));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(h));
}

__attribute__((target("avx2"))) void pack_block_words(const int32_t* x, int nblk, int nch, int nsb, const uint32_t* levels,
                                                      const uint32_t* shift, const int32_t* offset,
                                                      const uint64_t* place, uint32_t block_bits, bit_writer& bw) {
  // Per group of eight slots: the quantiser's tables, and the places of the
  // even and of the odd slots.
  __m256i lv[2], lv_odd[2], off[2], sh_even[2], sh_odd[2], pl_even[2], pl_odd[2];
  // Four subbands of two channels: a block's eight values in one register
  // (left low, right high), quantised at once.
  const bool two4 = nch == 2 && nsb == 4;
  const int groups = two4 ? 1 : nch;
  for (int h = 0; h < groups; ++h) {
    __m256i l, o, sh, p0, p1;
    if (two4) {
      l = _mm256_permute2x128_si256(load256(levels), load256(levels + 8), 0x20);
      o = _mm256_permute2x128_si256(load256(offset), load256(offset + 8), 0x20);
      sh = _mm256_permute2x128_si256(load256(shift), load256(shift + 8), 0x20);
      p0 = load256(place);       // left subbands 0..3
      p1 = load256(place + 8);   // right subbands 0..3
    } else {
      l = load256(levels + 8 * h);
      o = load256(offset + 8 * h);
      sh = load256(shift + 8 * h);
      p0 = load256(place + 8 * h);
      p1 = load256(place + 8 * h + 4);
    }
    lv[h] = l;
    lv_odd[h] = _mm256_srli_epi64(l, 32);
    off[h] = o;
    sh_even[h] = _mm256_and_si256(sh, _mm256_set1_epi64x(0xFFFFFFFF));
    sh_odd[h] = _mm256_srli_epi64(sh, 32);
    // Places of slots 0, 2, 4, 6 and 1, 3, 5, 7 of the group (p0 holds
    // slots 0..3, p1 slots 4..7).
    pl_even[h] = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(p0, p1), 0xD8);
    pl_odd[h] = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(p0, p1), 0xD8);
  }
  if (two4) {
    for (int blk = 0; blk < nblk; ++blk) {
      const int32_t* xb = x + blk * kSlots;
      const __m256i v = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(xb))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(xb + SBC_MAX_NUM_OF_SUBBANDS)), 1);
      bw.put64(or_lanes(placed8(v, off[0], lv[0], lv_odd[0], sh_even[0], sh_odd[0], pl_even[0], pl_odd[0])),
               block_bits);
    }
    return;
  }
  for (int blk = 0; blk < nblk; ++blk) {
    const int32_t* xb = x + blk * kSlots;
    __m256i w = placed8(load256(xb), off[0], lv[0], lv_odd[0], sh_even[0], sh_odd[0], pl_even[0], pl_odd[0]);
    if (nch == 2)
      w = _mm256_or_si256(w, placed8(load256(xb + 8), off[1], lv[1], lv_odd[1], sh_even[1], sh_odd[1], pl_even[1],
                                     pl_odd[1]));
    bw.put64(or_lanes(w), block_bits);
  }
}

// The quantiser's tables for every slot straight from the record (slots the
// configuration does not use have 0 bits from SBC_Encoder_Init and give
// levels 0), and each value's place in its block's word; returns the bits
// of one block.
__attribute__((target("avx2"))) uint32_t word_tables_avx2(const sbc_enc_params* p, int nch, uint32_t* levels,
                                                          uint32_t* shift, int32_t* offset, uint64_t* place) {
  for (int h = 0; h < nch; ++h) {
    const __m256i b = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p->bits + 8 * h)));
    const __m256i s =
        _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p->scale_factor + 8 * h)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(levels + 8 * h),
                        _mm256_sub_epi32(_mm256_sllv_epi32(_mm256_set1_epi32(1), b), _mm256_set1_epi32(1)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(shift + 8 * h), _mm256_add_epi32(s, _mm256_set1_epi32(14)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(offset + 8 * h), _mm256_sllv_epi32(_mm256_set1_epi32(8192), s));
  }
  // Running sums of the bits over the 16 slots (the unused ones hold 0):
  // slot i's place is the bits of the slots after it.
  const auto prefix8 = [](__m128i x) {
    x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
    return _mm_add_epi16(x, _mm_slli_si128(x, 8));
  };
  const __m128i lo = prefix8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p->bits)));
  const __m128i hi = _mm_add_epi16(prefix8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p->bits + 8))),
                                   _mm_shuffle_epi32(_mm_shufflehi_epi16(lo, 0xFF), 0xFF));
  const uint32_t total = static_cast<uint32_t>(_mm_extract_epi16(hi, 7));
  if (total > 56) return total;
  const __m128i all = _mm_set1_epi16(static_cast<int16_t>(total));
  const __m128i after_lo = _mm_sub_epi16(all, lo), after_hi = _mm_sub_epi16(all, hi);
  __m256i* out = reinterpret_cast<__m256i*>(place);
  _mm256_storeu_si256(out, _mm256_cvtepu16_epi64(after_lo));
  _mm256_storeu_si256(out + 1, _mm256_cvtepu16_epi64(_mm_srli_si128(after_lo, 8)));
  _mm256_storeu_si256(out + 2, _mm256_cvtepu16_epi64(after_hi));
  _mm256_storeu_si256(out + 3, _mm256_cvtepu16_epi64(_mm_srli_si128(after_hi, 8)));
  return total;
}

// Blocks of more than 56 bits: the values are quantised first, then leave
// in groups of up to four (at most 56 bits with the 7 pending).
__attribute__((target("avx2"))) void pack_groups_avx2(const int32_t* x, int nblk, int nch, const uint32_t* levels,
                                                      const uint32_t* shift, const int32_t* offset,
                                                      const slot* slots, uint32_t used, bit_writer& bw) {
  // Row of 16 slots plus zero lanes that stand in for missing group members.
  constexpr int kRow = kSlots + 8;
  alignas(32) uint32_t q[SBC_MAX_NUM_OF_BLOCKS * kRow];
  quantise_avx2(x, nblk, nch, kRow, levels, shift, offset, q);
  // Up to four values go out together (at most 56 bits with the pending 7).
  struct group {
    uint8_t index[4];
    uint8_t shift[3];
    uint8_t bits;
  } groups[kSlots];
  uint32_t ngroups = 0;
  for (uint32_t i = 0; i < used;) {
    group g{{kSlots, kSlots, kSlots, kSlots}, {0, 0, 0}, 0};
    uint32_t members = 0;
    uint32_t bits[4] = {0, 0, 0, 0};
    while (i < used && members < 4 && g.bits + slots[i].bits <= 56) {
      g.index[members] = static_cast<uint8_t>(slots[i].index);
      bits[members] = slots[i].bits;
      g.bits = static_cast<uint8_t>(g.bits + slots[i].bits);
      ++members;
      ++i;
    }
    g.shift[2] = static_cast<uint8_t>(bits[3]);
    g.shift[1] = static_cast<uint8_t>(bits[3] + bits[2]);
    g.shift[0] = static_cast<uint8_t>(bits[3] + bits[2] + bits[1]);
    groups[ngroups++] = g;
  }
  for (int blk = 0; blk < nblk; ++blk) {
    const uint32_t* qb = q + blk * kRow;
    for (uint32_t k = 0; k < ngroups; ++k) {
      const group& g = groups[k];
      const uint64_t v = (uint64_t(qb[g.index[0]]) << g.shift[0]) | (uint64_t(qb[g.index[1]]) << g.shift[1]) |
                         (uint64_t(qb[g.index[2]]) << g.shift[2]) | qb[g.index[3]];
      bw.put64(v, g.bits);
    }
  }
}
#endif

}  // namespace

namespace {

// The frame to the caller's buffer: frames of 32 bytes and more as 32-byte
// pieces from the start and one ending at the frame's end (the pieces may
// overlap), the others as they are.
inline void copy_frame(uint8_t* out, const uint8_t* frame, uint32_t length) {
  if (length < 32) {
    std::memcpy(out, frame, length);
    return;
  }
  uint32_t at = 0;
  for (; at + 32 <= length; at += 32) std::memcpy(out + at, frame + at, 32);
  if (at < length) std::memcpy(out + length - 32, frame + length - 32, 32);
}

// One frame, packed with the AVX2 word tables (kAvx2) or the base slots.
template <bool kAvx2>
void pack_frame(sbc_enc_params* p) {
  const int nsb = p->num_subbands;
  const int nch = p->num_channels;
  const bool joint = p->channel_mode == SBC_JOINT_STEREO;
  uint8_t frame[kMaxFrame + 8];
  frame[0] = SBC_SYNC_WORD;
  frame[1] = static_cast<uint8_t>(p->frame_header);
  frame[2] = static_cast<uint8_t>(p->bitpool);

  bit_writer bw{frame + 4};
  uint32_t join_bits = 0;
  if (joint) {
    uint32_t j = 0;
    for (int sb = 0; sb < nsb; ++sb) j = (j << 1) | (p->join[sb] ? 1u : 0u);
    bw.put(j, static_cast<uint32_t>(nsb));
    join_bits = static_cast<uint32_t>(nsb);
  }
  for (int ch = 0; ch < nch; ++ch) {
    uint32_t sf = 0;
    for (int sb = 0; sb < nsb; ++sb) sf = (sf << 4) | static_cast<uint32_t>(p->scale_factor[sbc_enc_cs(ch, sb)]);
    bw.put(sf, static_cast<uint32_t>(4 * nsb));
  }

  // The analysis keeps |x| below 2^30, inside the range of scale factor
  // 15, so every value lies in 0..levels without clamping.
#if defined(SBC_ENC_HAVE_AVX2_FORMS)
  if constexpr (kAvx2) {
    alignas(32) uint32_t levels[kSlots] = {}, shift[kSlots] = {};
    alignas(32) int32_t offset[kSlots] = {};
    alignas(32) uint64_t place[kSlots] = {};
    const uint32_t block_bits = word_tables_avx2(p, nch, levels, shift, offset, place);
    if (block_bits > 0 && block_bits <= 56) {
      pack_block_words(p->sb_sample, p->num_blocks, nch, nsb, levels, shift, offset, place, block_bits, bw);
    } else if (block_bits > 0) {
      slot slots[kSlots];
      const uint32_t used = coded_slots(p, slots);
      pack_groups_avx2(p->sb_sample, p->num_blocks, nch, levels, shift, offset, slots, used, bw);
    }
  } else
#endif
  {
    slot slots[kSlots];
    const uint32_t used = coded_slots(p, slots);
    // Two values go out together (at most 32 bits).
    const uint32_t pairs = used / 2;
    for (int blk = 0; blk < p->num_blocks; ++blk) {
      const int32_t* x = &p->sb_sample[sbc_enc_bcs(blk, 0, 0)];
      uint32_t i = 0;
      for (uint32_t k = 0; k < pairs; ++k, i += 2) {
        const slot& a = slots[i];
        const slot& b = slots[i + 1];
        const int64_t ta = (x[a.index] >> 2) + a.offset;
        const int64_t tb = (x[b.index] >> 2) + b.offset;
        const uint32_t qa = static_cast<uint32_t>(((ta << a.bits) - ta) >> a.shift);
        const uint32_t qb = static_cast<uint32_t>(((tb << b.bits) - tb) >> b.shift);
        bw.put((qa << b.bits) | qb, a.bits + b.bits);
      }
      if (used & 1) {
        const slot& a = slots[i];
        const int64_t ta = (x[a.index] >> 2) + a.offset;
        bw.put(static_cast<uint32_t>(((ta << a.bits) - ta) >> a.shift), a.bits);
      }
    }
  }
  bw.flush();

  // CRC over bytes 1 and 2, then the join flags and scale factors after byte 3.
  uint8_t crc = 0x0F;
  crc = kCrc.v[crc ^ frame[1]];
  crc = kCrc.v[crc ^ frame[2]];
  const uint32_t crc_bits = join_bits + 4u * static_cast<uint32_t>(nsb * nch);
  const uint32_t whole = crc_bits / 8;
  for (uint32_t i = 0; i < whole; ++i) crc = kCrc.v[crc ^ frame[4 + i]];
  if (const uint32_t r = crc_bits & 7) {
    // The last r bits (the top of the next byte) in one step: with x the
    // CRC XOR those bits, the r steps shift the low 8 - r bits of x up and
    // add what the top r bits give, which is the byte table's entry for
    // them (eight steps from a value below 2^r shift it to the top first).
    const uint32_t x = crc ^ (frame[4 + whole] & (0xFF00u >> r));
    crc = static_cast<uint8_t>(((x << r) & 0xFF) ^ kCrc.v[x >> (8 - r)]);
  }
  frame[3] = crc;

  const uint16_t length = static_cast<uint16_t>(bw.w - frame);
  copy_frame(p->next_output, frame, length);
  p->frame_length = length;
  p->next_output += length;
}

}  // namespace

void EncPacking(sbc_enc_params* p) { pack_frame<false>(p); }

#if defined(SBC_ENC_HAVE_AVX2_FORMS)
void sbc_enc_packing_avx2(sbc_enc_params* p) { pack_frame<true>(p); }
#endif
