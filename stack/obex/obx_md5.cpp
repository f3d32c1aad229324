// MD5 message digest (RFC 1321) and the OBEX authentication digest built on
// it: MD5 of the nonce, ':' and the password (IrOBEX 1.2, 3.5.2).
#include <cstring>

#include "stack/obex/obx_api.h"
#include "stack/obex/obx_trace.h"

namespace {

// Shift amounts of the four rounds (RFC 1321, 3.4).
constexpr uint8_t obx_md5_var1[4] = {7, 12, 17, 22};
// Each round cycles through its own four amounts, indexed by i % 4. Step 17, the second of round
// two, therefore rotates by 9.
constexpr uint8_t obx_md5_var2[4] = {5, 9, 14, 20};
constexpr uint8_t obx_md5_var3[4] = {4, 11, 16, 23};
constexpr uint8_t obx_md5_var4[4] = {6, 10, 15, 21};

// T[i] = floor(2^32 * |sin(i + 1)|), 16 per round.
constexpr uint32_t obx_md5_t[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// n must lie in 1..31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value. The four shift tables stay within 4..23.
inline uint32_t rotl(uint32_t x, uint8_t n) { return (x << n) | (x >> (32 - n)); }

void obx_md5_transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    // Words are assembled low byte first by shifts, so the digest doesn't depend on the host's
    // byte order. The casts come before the shifts so that a high byte isn't shifted into the sign
    // bit of an int.
    x[i] = uint32_t(block[4 * i]) | (uint32_t(block[4 * i + 1]) << 8) | (uint32_t(block[4 * i + 2]) << 16) |
           (uint32_t(block[4 * i + 3]) << 24);
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    uint8_t s;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
      s = obx_md5_var1[i % 4];
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      // Each round visits all 16 words in a different order. For i = 17 this gives (85 + 1) % 16 =
      // 6, so x[6] is mixed in.
      g = (5 * i + 1) % 16;
      s = obx_md5_var2[i % 4];
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
      s = obx_md5_var3[i % 4];
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
      s = obx_md5_var4[i % 4];
    }
    // The registers move round by one place. The old d is kept for a, and a is assigned last
    // because the sum for b still needs its old value.
    const uint32_t tmp = d;
    d = c;
    c = b;
    b = b + rotl(a + f + obx_md5_t[i] + x[g], s);
    a = tmp;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void obx_md5_init(obx_md5_ctx* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->count = 0;
}

// The fill level of the buffer isn't stored but follows from count % 64. With count 60 and len 10,
// four bytes complete and transform the block and six stay buffered, leaving count at 70. A zero
// len changes nothing.
void obx_md5_update(obx_md5_ctx* ctx, const uint8_t* p_data, size_t len) {
  size_t used = ctx->count % 64;
  ctx->count += len;
  while (len > 0) {
    const size_t take = (64 - used) < len ? (64 - used) : len;
    std::memcpy(ctx->buffer + used, p_data, take);
    used += take;
    p_data += take;
    len -= take;
    if (used == 64) {
      obx_md5_transform(ctx->state, ctx->buffer);
      used = 0;
    }
  }
}

void obx_md5_final(uint8_t digest[16], obx_md5_ctx* ctx) {
  // The bit length is taken before padding, since the padding passes through obx_md5_update and
  // raises count.
  const uint64_t bits = ctx->count * 8;
  static constexpr uint8_t kPad[64] = {0x80};
  const size_t used = ctx->count % 64;
  // Pads to 56 bytes modulo 64, leaving room for the eight length bytes that complete the last
  // block. With 55 bytes used it adds 1; with 56 used it adds 64, the whole of kPad.
  obx_md5_update(ctx, kPad, used < 56 ? 56 - used : 120 - used);
  uint8_t len_le[8];
  for (int i = 0; i < 8; ++i) len_le[i] = static_cast<uint8_t>(bits >> (8 * i));
  obx_md5_update(ctx, len_le, 8);
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<uint8_t>(ctx->state[i] >> (8 * k));
  }
  std::memset(ctx, 0, sizeof *ctx);  // the context held the password
}

// The digest is computed incrementally, so a password of any length (up to
// the 255 bytes of its length argument) is digested whole; no fixed buffer
// bounds it.
void OBX_MD5(uint8_t digest[OBX_DIGEST_SIZE], const uint8_t nonce[OBX_NONCE_SIZE], const uint8_t* p_password,
             uint8_t password_len) {
  obx_md5_ctx ctx;
  obx_md5_init(&ctx);
  obx_md5_update(&ctx, nonce, OBX_NONCE_SIZE);
  static constexpr uint8_t kColon = ':';
  obx_md5_update(&ctx, &kColon, 1);
  // A null or empty password adds nothing, which leaves the digest of the nonce and the colon.
  if (p_password && password_len) obx_md5_update(&ctx, p_password, password_len);
  obx_md5_final(digest, &ctx);
}

bool OBX_VerifyResponse(const uint8_t nonce[OBX_NONCE_SIZE], const uint8_t* p_password, uint8_t password_len,
                        const uint8_t digest[OBX_DIGEST_SIZE]) {
  OBEX_TRACE_API("OBX_VerifyResponse");
  if (!p_password || password_len == 0 || !digest) return false;
  uint8_t mine[OBX_DIGEST_SIZE];
  OBX_MD5(mine, nonce, p_password, password_len);
  // Differences are gathered over the whole digest with no early exit, so the time taken doesn't
  // tell how many leading bytes matched.
  uint8_t diff = 0;
  for (int i = 0; i < OBX_DIGEST_SIZE; ++i) diff |= static_cast<uint8_t>(mine[i] ^ digest[i]);
  return diff == 0;
}
