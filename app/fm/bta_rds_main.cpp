// RDS decoder frame: registration, framing of 3-byte blocks into groups
// (a partial group kept across calls), block checks, the group dispatch, the
// repeat filter and the block statistics.
#include <cstring>

#include "app/fm/bta_rds_int.h"
#include "main/trace.h"

// Received bytes are searched for an A block followed by exactly three non-A blocks, and each such
// group goes to the dispatch, where its type code picks the decoders. The single control block
// carries what must survive between calls: the registration, the unfinished bytes, the repeat
// counters and the decoded values. An application has to register before it can decode or reset,
// and both calls turn away a different app_id. Results reach its callback synchronously, from
// inside the decode call.
tBTA_RDS_CB bta_rds_cb;

namespace {

// The low nibble is ignored here, so an A block counts as one however badly it was received.
bool is_a(const uint8_t* blk) { return blk[0] < 0x10; }

void bta_rds_dispatch(const tBTA_RDS_GROUP& g) {
  tBTA_RDS_CB& cb = bta_rds_cb;
  for (int i = 0; i < 4; ++i) {
    // Bits 2 and 3 of the status are the correction descriptor, which indexes the four counters:
    // status 0x14 is a B block with descriptor 1. Counting comes before the validity check, so
    // groups thrown away below still show in the statistics.
    const uint8_t d = (g.st(i) >> 2) & 3;
    APPL_TRACE_DEBUG("correction descriptor [%02x] ", d);
    ++cb.stats[d];
  }
  APPL_TRACE_DEBUG("Block Stats: 0b[%d] 2b[%d] >2b[%d] err[%d]", cb.stats[0], cb.stats[1], cb.stats[2], cb.stats[3]);
  if (g.code == 0) {
    APPL_TRACE_DEBUG("Invalid Group throw away");
    return;
  }
  bta_rds_read_pi(g);
  bta_rds_read_pty(g);
  bta_rds_read_tp(g);
  switch (g.code) {
    case 0x0A:
      bta_rds_read_di_ms(g);
      bta_rds_read_af(g);
      bta_rds_read_ps(g);
      break;
    case 0x0B:
      bta_rds_read_di_ms(g);
      bta_rds_read_ps(g);
      break;
    case 0xFB:
      bta_rds_read_di_ms(g);
      break;
    case 0x1A:
      bta_rds_read_slc(g);
      bta_rds_read_pin(g);
      break;
    case 0x1B:
      bta_rds_read_pin(g);
      break;
    case 0x2A:
    case 0x2B:
      bta_rds_read_rt(g);
      break;
    case 0x3A:
      bta_rds_read_oda_aid(g);
      break;
    case 0x4A:
      bta_rds_read_ct(g);
      break;
    case 0x5A:
    case 0x5B:
      // These codes have a standard meaning as well, so the claim has to be tested first: an open
      // data application that took the code gets the group instead of the standard decoder.
      if (bta_rds_oda_claims(g.code)) bta_rds_read_oda(g);
      else bta_rds_read_tdc(g);
      break;
    case 0x9A:
      if (bta_rds_oda_claims(g.code)) bta_rds_read_oda(g);
      else bta_rds_read_ews(g);
      break;
    case 0xAA:
      bta_rds_read_ptyn(g);
      break;
    case 0xEA:
      bta_rds_read_eon(g);
      break;
    case 0xEB:
      bta_rds_read_eon_ta(g);
      break;
    case 0x3B: case 0x4B: case 0x6A: case 0x6B: case 0x7A: case 0x7B: case 0x8A: case 0x8B: case 0x9B:
    case 0xAB: case 0xBA: case 0xBB: case 0xCA: case 0xCB: case 0xDA: case 0xDB: case 0xFA:
      if (bta_rds_oda_claims(g.code)) bta_rds_read_oda(g);
      break;
    default:
      APPL_TRACE_DEBUG("group type [%02x] not to be processed", g.code);
      break;
  }
}

void bta_rds_decode_group(const uint8_t* p) {
  tBTA_RDS_GROUP g{};
  for (int i = 0; i < 4; ++i) {
    g.blk[i] = p + i * BTA_RDS_BLK_LEN;
    APPL_TRACE_DEBUG("blk%d: %02x %02x %02x", i, g.blk[i][0], g.blk[i][1], g.blk[i][2]);
  }
  g.code = bta_fm_get_group_type(g);
  bta_rds_dispatch(g);
}

// Keeps bytes as the leftover partial group.
void bta_rds_keep(const uint8_t* p, size_t n) {
  tBTA_RDS_CB& cb = bta_rds_cb;
  // Old bytes give way to new ones when both don't fit: 18 kept bytes plus 9 new ones make 27,
  // over 24, so just the 9 remain. A run longer than the whole buffer is not kept either, which
  // leaves the leftover empty.
  if (cb.left_len + n > BTA_RDS_LEFTOVER_MAX) {
    APPL_TRACE_DEBUG("****** Left over data overflow, clean up");
    cb.left_len = 0;
  }
  if (n > BTA_RDS_LEFTOVER_MAX) return;
  APPL_TRACE_DEBUG("Copy data from [%02x] for [%d] bytes", cb.left_len, static_cast<int>(n));
  std::memcpy(cb.left + cb.left_len, p, n);
  cb.left_len = static_cast<uint8_t>(cb.left_len + n);
}

// Offset of the first A block from off, or n when there is none.
size_t bta_rds_first_a(const uint8_t* p, size_t n, size_t off) {
  while (off + BTA_RDS_BLK_LEN <= n && !is_a(p + off)) off += BTA_RDS_BLK_LEN;
  return off + BTA_RDS_BLK_LEN <= n ? off : n;
}

// Completes the leftover with the leading blocks of the new data; gives the
// offset in the new data where decoding goes on.
size_t bta_fm_decode_left_over(const uint8_t* p, size_t n) {
  tBTA_RDS_CB& cb = bta_rds_cb;
  // Only data starting with a non-A block can continue the kept group; otherwise the leftover is
  // discarded below and decoding starts at 0. With A and B kept and C, D, A arriving, k is 6, the
  // leftover grows to 12 bytes and is decoded, and 6 is returned.
  if (n >= BTA_RDS_BLK_LEN && !is_a(p)) {
    const size_t k = bta_rds_first_a(p, n, 0);
    const size_t lead = k - k % BTA_RDS_BLK_LEN;
    // A group needs just 12 bytes, so a run of non-A blocks this long is given up and decoding
    // resumes at the next A.
    if (cb.left_len + lead > BTA_RDS_LEFTOVER_MAX - 1) {
      cb.left_len = 0;
      return k;
    }
    std::memcpy(cb.left + cb.left_len, p, lead);
    cb.left_len = static_cast<uint8_t>(cb.left_len + lead);
    const size_t a = bta_rds_first_a(cb.left, cb.left_len, 0);
    for (size_t i = a; i + BTA_RDS_BLK_LEN <= cb.left_len && i < a + BTA_RDS_GRP_LEN; i += BTA_RDS_BLK_LEN)
      APPL_TRACE_DEBUG("l_blk%d: %02x %02x %02x", static_cast<int>((i - a) / 3), cb.left[i], cb.left[i + 1],
                       cb.left[i + 2]);
    if (a < cb.left_len && cb.left_len - a >= BTA_RDS_GRP_LEN) {
      // The group is copied out and the leftover emptied before decoding, because the decoders
      // work through pointers into these bytes and may call the application, which could enter the
      // decoder again.
      uint8_t grp[BTA_RDS_GRP_LEN];
      std::memcpy(grp, cb.left + a, sizeof(grp));
      cb.left_len = 0;
      bta_rds_decode_group(grp);
      return k;
    }
    // The new data ended before the group did: the group is still arriving
    // (blocks handed in one at a time), so it is kept rather than dropped.
    if (a == 0 && k >= n) return n;
  }
  APPL_TRACE_DEBUG("no good data was found in left over");
  cb.left_len = 0;
  return 0;
}

}  // namespace

// A block passes only if its identity matches and its descriptor does not exceed the limit, so a
// limit of 0 admits descriptor 0 alone.
bool bta_rds_blk_quality(uint8_t identity, uint8_t status, uint8_t max_descriptor) {
  return (status & 0xF0) == identity && ((status >> 2) & 3) <= max_descriptor;
}

uint8_t bta_fm_get_group_type(const tBTA_RDS_GROUP& g) {
  // The type decides how the rest of the group is read, so block B must have descriptor 0;
  // otherwise the dispatch drops the whole group.
  if (!bta_rds_blk_quality(BTA_RDS_BLK_B, g.st(1), 0)) return 0;
  const uint8_t b_hi = g.hi(1);
  // The type number stays in the high nibble and bit 3 selects version A or B: 0x20 gives 0x2A and
  // 0x08 gives 0x0B. The result is never 0, which keeps 0 free to mean invalid.
  const uint8_t code = static_cast<uint8_t>((b_hi & 0xF0) | 0x0A | ((b_hi >> 3) & 1));
  APPL_TRACE_DEBUG("GROUP TYPE BLK = %02x", code);
  return code;
}

void bta_rds_raise(uint32_t bit, uint8_t event, void* p_data) {
  // A zero bit bypasses the mask, as the character-set and end events do.
  if (bit != 0 && (bta_rds_cb.mask & bit) == 0) return;
  if (bta_rds_cb.p_cback) bta_rds_cb.p_cback(event, p_data, bta_rds_cb.app_id);
}

void bta_rds_filter_cback(uint8_t item, uint8_t) {
  tBTA_RDS_CB& cb = bta_rds_cb;
  // A counter at zero is idle, and calls are ignored until it has been set elsewhere. From 1, two
  // more calls bring it to 3; the value is then reported and the counter goes idle, so a steady
  // value is not reported over and over.
  if (item == 0 || item >= sizeof(cb.cnt) || cb.cnt[item] == 0) return;
  // DI arrives in parts, so its counter stands still until all four low bits of di_flag are set.
  if (item != BTA_RDS_ITEM_DI || cb.di_flag == 15) ++cb.cnt[item];
  if (cb.cnt[item] < 3) return;
  cb.cnt[item] = 0;
  const uint32_t bit = 1u << (item - 1);
  switch (item) {
    case BTA_RDS_ITEM_PI: {
      // The callback gets the address of a local copy, which is valid only until it returns.
      uint16_t pi = cb.pi;
      bta_rds_raise(bit, BTA_RDS_PI_EVT, &pi);
      break;
    }
    case BTA_RDS_ITEM_PTY: {
      tBTA_RDS_PTY pty{cb.pty, bta_rds_pty_name(cb.pty, cb.mode)};
      bta_rds_raise(bit, BTA_RDS_TPY_EVT, &pty);
      break;
    }
    case BTA_RDS_ITEM_TP: {
      uint8_t v = cb.tp_ta;
      bta_rds_raise(bit, BTA_RDS_TP_EVT, &v);
      break;
    }
    case BTA_RDS_ITEM_DI: {
      uint8_t v = cb.di;
      bta_rds_raise(bit, BTA_RDS_DI_EVT, &v);
      break;
    }
    default:
      break;
  }
}

bool bta_rds_charset(uint8_t c1, uint8_t c2) {
  uint8_t code;
  if (c1 == 0x0F && c2 == 0x0F) code = 0;
  else if (c1 == 0x0E && c2 == 0x0E) code = 1;
  else if (c1 == 0x1B && c2 == 0x6E) code = 2;
  else return true;
  bta_rds_cb.charset = code;
  bta_rds_raise(0, BTA_RDS_CHARSET_EVT, &bta_rds_cb.charset);
  // The event hands out the live field, which is read again here. The code stored above is 0 to 2,
  // so the result is true only if the callback has changed it to 3.
  return bta_rds_cb.charset == 3;
}

void BTA_FmRDSInitDecoder() { std::memset(&bta_rds_cb, 0, sizeof(bta_rds_cb)); }

uint8_t BTA_FmRDSRegister(uint8_t mode, uint32_t mask, tBTA_RDS_CBACK p_cback, uint8_t app_id) {
  if (p_cback == nullptr) return BTA_RDS_REFUSED;
  uint8_t result = BTA_RDS_REFUSED;
  // The holder of the slot may register again, which wipes its decoded state and partial group;
  // another app_id is refused while the slot is taken.
  if (bta_rds_cb.p_cback == nullptr || bta_rds_cb.app_id == app_id) {
    std::memset(&bta_rds_cb, 0, sizeof(bta_rds_cb));
    bta_rds_cb.mask = mask;
    bta_rds_cb.mode = mode;
    bta_rds_cb.app_id = app_id;
    bta_rds_cb.p_cback = p_cback;
    result = BTA_RDS_OK;
  }
  bta_rds_cb.result = result;
  uint8_t r = result;
  // Called directly rather than through bta_rds_raise, since a refused caller is not the
  // registered one and would otherwise never get the answer.
  p_cback(BTA_RDS_REG_EVT, &r, app_id);
  return result;
}

uint8_t BTA_FmRDSResetDecoder(uint8_t app_id) {
  tBTA_RDS_CB& cb = bta_rds_cb;
  if (cb.p_cback == nullptr || app_id != cb.app_id) return BTA_RDS_WRONG_APP;
  // The registration is saved around the wipe, so the application stays registered while text,
  // counters, statistics and leftover bytes are lost.
  const uint32_t mask = cb.mask;
  const tBTA_RDS_CBACK p_cback = cb.p_cback;
  const uint8_t mode = cb.mode;
  std::memset(&cb, 0, sizeof(cb));
  cb.mask = mask;
  cb.p_cback = p_cback;
  cb.app_id = app_id;
  cb.mode = mode;
  // The fills stop one byte short of the text arrays, so the zero from the wipe remains as
  // terminator.
  std::memset(cb.rt, ' ', BTA_RDS_RT_LEN);
  std::memset(cb.rt_q, 0xFF, sizeof(cb.rt_q));
  std::memset(cb.ps, ' ', BTA_RDS_PS_LEN);
  std::memset(cb.eon_ps, ' ', BTA_RDS_PS_LEN);
  cb.tp_ta = 0xFF;
  cb.eon_tpta = 0xFF;
  cb.pty = BTA_RDS_PTY_NONE;
  bta_rds_af_reset(&cb.af);
  bta_rds_af_reset(&cb.eon_af);
  return BTA_RDS_OK;
}

uint8_t BTA_FmRDSDecode(uint8_t app_id, const uint8_t* p_data, uint16_t len) {
  tBTA_RDS_CB& cb = bta_rds_cb;
  if (cb.p_cback == nullptr || app_id != cb.app_id) return BTA_RDS_WRONG_APP;
  if (len == 0 || p_data == nullptr) return BTA_RDS_OK;
  size_t pos = 0;
  const size_t n = len;
  if (cb.left_len > 0) pos = bta_fm_decode_left_over(p_data, n);
  while (pos < n) {
    const size_t a = bta_rds_first_a(p_data, n, pos);
    if (a >= n) {  // no A block in the rest: only a partial block can matter
      // With 8 bytes and pos 0, the two whole blocks are skipped and the 2 bytes from offset 6 are
      // kept.
      bta_rds_keep(p_data + pos + (n - pos) / BTA_RDS_BLK_LEN * BTA_RDS_BLK_LEN, (n - pos) % BTA_RDS_BLK_LEN);
      break;
    }
    APPL_TRACE_DEBUG("found block A, offset = %04x len = %04x ", static_cast<unsigned>(a), static_cast<unsigned>(n));
    if (a + 2 * BTA_RDS_BLK_LEN > n) {  // the A is the last block
      bta_rds_keep(p_data + a, n - a);
      break;
    }
    if (is_a(p_data + a + BTA_RDS_BLK_LEN)) {  // A followed by A: the first is dropped
      pos = a + BTA_RDS_BLK_LEN;
      continue;
    }
    size_t j = a + BTA_RDS_BLK_LEN;
    int non_a = 0;
    while (j + BTA_RDS_BLK_LEN <= n && !is_a(p_data + j)) {
      ++non_a;
      j += BTA_RDS_BLK_LEN;
    }
    const bool at_end = j + BTA_RDS_BLK_LEN > n;
    // This is tested before at_end, so a complete group that closes the data is decoded at once
    // instead of being kept. Four or more non-A blocks in a row do not count as a group.
    if (non_a == 3) {
      bta_rds_decode_group(p_data + a);
      pos = a + BTA_RDS_GRP_LEN;
      continue;
    }
    if (at_end) {  // a group still arriving
      bta_rds_keep(p_data + a, n - a);
      break;
    }
    pos = j;  // a broken group before the next A
  }
  APPL_TRACE_DEBUG("BTA_FmRDSDecode ends: length = %d", len);
  // The counters are running totals since the last wipe, not figures for this call, and the
  // pointer leads to the live array.
  bta_rds_raise(0, BTA_RDS_END_EVT, cb.stats);
  return BTA_RDS_OK;
}

