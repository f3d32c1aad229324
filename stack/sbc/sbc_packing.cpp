// Frame packing (A2DP v1.2, Appendix B): sync word, header byte, bitpool,
// CRC, the join flags of joint stereo, 4-bit scale factors, then the
// quantised samples block by block, channel by channel, subband by subband,
// most significant bit first, padded with zero bits to a whole byte.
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

// Big-endian bit writer: bits gather in a 64-bit word and leave four
// bytes at a time.
struct bit_writer {
  uint8_t* w;
  uint64_t acc = 0;
  int n = 0;
  inline void put(uint32_t v, int bits) {
    acc = (acc << bits) | v;
    n += bits;
    if (n >= 32) {
      n -= 32;
      const uint32_t out = static_cast<uint32_t>(acc >> n);
      w[0] = static_cast<uint8_t>(out >> 24);
      w[1] = static_cast<uint8_t>(out >> 16);
      w[2] = static_cast<uint8_t>(out >> 8);
      w[3] = static_cast<uint8_t>(out);
      w += 4;
    }
  }
  // Pads to a whole byte and writes what is left.
  inline void flush() {
    if (n & 7) put(0, 8 - (n & 7));
    while (n > 0) {
      n -= 8;
      *w++ = static_cast<uint8_t>(acc >> n);
    }
  }
};

}  // namespace

void EncPacking(sbc_enc_params* p) {
  const int nsb = p->num_subbands;
  const int nch = p->num_channels;
  const bool joint = p->channel_mode == SBC_JOINT_STEREO;
  uint8_t* out = p->next_output;
  out[0] = SBC_SYNC_WORD;
  out[1] = static_cast<uint8_t>(p->frame_header);
  out[2] = static_cast<uint8_t>(p->bitpool);

  bit_writer bw{out + 4};
  uint32_t join_bits = 0;
  if (joint) {
    uint32_t j = 0;
    for (int sb = 0; sb < nsb; ++sb) j = (j << 1) | (p->join[sb] ? 1u : 0u);
    bw.put(j, nsb);
    join_bits = static_cast<uint32_t>(nsb);
  }
  for (int ch = 0; ch < nch; ++ch)
    for (int sb = 0; sb < nsb; ++sb) bw.put(static_cast<uint32_t>(p->scale_factor[sbc_enc_cs(ch, sb)]), 4);

  // Per (channel, subband): the bits and the quantiser's offset, levels and shift.
  struct slot {
    int16_t bits;
    int16_t shift;
    int64_t levels;
    int64_t offset;
  } slots[SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS];
  int used = 0;
  uint8_t index[SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS];
  for (int ch = 0; ch < nch; ++ch)
    for (int sb = 0; sb < nsb; ++sb) {
      const int16_t b = p->bits[sbc_enc_cs(ch, sb)];
      if (b == 0) continue;
      const int16_t s = p->scale_factor[sbc_enc_cs(ch, sb)];
      slots[used] = {b, static_cast<int16_t>(s + 14), (int64_t(1) << b) - 1, int64_t(2) << s << 12};
      index[used] = static_cast<uint8_t>(sbc_enc_cs(ch, sb));
      ++used;
    }
  for (int blk = 0; blk < p->num_blocks; ++blk) {
    const int32_t* x = &p->sb_sample[sbc_enc_bcs(blk, 0, 0)];
    for (int i = 0; i < used; ++i) {
      const slot& s = slots[i];
      int64_t q = (s.levels * ((x[index[i]] >> 2) + s.offset)) >> s.shift;
      if (q < 0) q = 0;
      if (q > s.levels) q = s.levels;
      bw.put(static_cast<uint32_t>(q), s.bits);
    }
  }
  bw.flush();

  // CRC over bytes 1 and 2, then the join flags and scale factors after byte 3.
  uint8_t crc = 0x0F;
  crc = kCrc.v[crc ^ out[1]];
  crc = kCrc.v[crc ^ out[2]];
  const uint32_t crc_bits = join_bits + 4u * static_cast<uint32_t>(nsb * nch);
  const uint32_t whole = crc_bits / 8;
  for (uint32_t i = 0; i < whole; ++i) crc = kCrc.v[crc ^ out[4 + i]];
  crc = sbc_enc_crc8(out + 4 + whole, crc_bits & 7, crc);
  out[3] = crc;

  p->frame_length = static_cast<uint16_t>(bw.w - out);
  p->next_output = bw.w;
}
