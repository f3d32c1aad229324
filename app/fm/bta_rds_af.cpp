// RDS alternate-frequency lists (IEC 62106, 3.2.1.6): the codes of group 0A
// block C collected into a list, the coding method (A or B) worked out from
// the pattern of the pairs, and the list reported when it is complete or
// when the station starts repeating it early. EON variant 4 uses method A.
#include <cstring>

#include "app/fm/bta_rds_int.h"
#include "main/trace.h"

namespace {

// Each reliable block C passes through bta_rds_read_af, which first lets the pair help settle the
// coding method, then decodes it by that method, and last asks bta_rds_af_due whether to raise the
// event. All state lives in one tBTA_RDS_AF_CB, so the tuned station and an EON network can each
// have their own. A block must go through bta_rds_af_reset before its first pair, because an
// expected count of 255, not 0, stands for unknown. Both decoders store through add, which refuses
// duplicates and anything beyond a full list.
constexpr uint8_t AF_FILLER = 205;
constexpr uint8_t AF_NONE = 224;
constexpr uint8_t AF_COUNT_FIRST = 225;
constexpr uint8_t AF_COUNT_LAST = 249;
constexpr uint8_t AF_LFMF = 250;
constexpr uint16_t AF_UNKNOWN = 255;

bool is_count(uint8_t b) { return b >= AF_COUNT_FIRST && b <= AF_COUNT_LAST; }
bool is_freq(uint8_t b) { return b >= 1 && b <= 204; }

void bta_fm_rds_get_af_freq(uint8_t code, uint8_t lfmf, uint8_t* p_type, uint16_t* p_freq) {
  // FM codes step by 100 kHz: code 1 gives 8760 (87.6 MHz). With the LF/MF marker set, code 15
  // gives 279 kHz and code 16 gives 531 kHz.
  if (!lfmf) {
    *p_type = BTA_RDS_AF_TYPE_FM;
    *p_freq = static_cast<uint16_t>(code * 10 + 8750);
  } else if (code < 16) {
    *p_type = BTA_RDS_AF_TYPE_LF;
    *p_freq = static_cast<uint16_t>(code * 9 + 144);
  } else {
    *p_type = BTA_RDS_AF_TYPE_MF;
    *p_freq = static_cast<uint16_t>(code * 9 + 387);
  }
  APPL_TRACE_DEBUG("AF = %d type = %02x", *p_freq, *p_type);
}

int find(const tBTA_RDS_AF_CB* p_af, uint8_t type, uint16_t freq) {
  for (int i = 0; i < p_af->cur_idx && i < BTA_RDS_MAX_AF; ++i) {
    APPL_TRACE_DEBUG("af_list[%02x] = %d freq = %d", i, p_af->list.af_freq[i], freq);
    if (p_af->list.af_freq[i] == freq && p_af->list.af_type[i] == type) return i;
  }
  return -1;
}

// Keeps the method, tn_freq, lfmf and the sample window, so a new list needs no new method
// detection.
void restart(tBTA_RDS_AF_CB* p_af, uint16_t count) {
  std::memset(&p_af->list, 0, sizeof(p_af->list));
  p_af->af_ready = 0;
  p_af->cur_idx = 0;
  p_af->list.num_af = count;
  p_af->expected = count;
}

// Adds a code's frequency at the end (or at the front); FALSE when it was
// there already or the list is full.
bool add(tBTA_RDS_AF_CB* p_af, uint8_t code, bool front) {
  uint8_t type;
  uint16_t freq;
  bta_fm_rds_get_af_freq(code, p_af->lfmf, &type, &freq);
  // The duplicate test must precede the restart below: a station repeating a list already reported
  // has to leave it untouched.
  if (find(p_af, type, freq) >= 0 || p_af->cur_idx > BTA_RDS_MAX_AF - 1) return false;
  // A new frequency after the report means a changed list. Its size is unknown, so it cannot
  // complete until a count code arrives.
  if (p_af->af_ready) restart(p_af, AF_UNKNOWN);
  int at = p_af->cur_idx;
  if (front) {
    std::memmove(&p_af->list.af_freq[1], &p_af->list.af_freq[0], p_af->cur_idx * sizeof(uint16_t));
    std::memmove(&p_af->list.af_type[1], &p_af->list.af_type[0], p_af->cur_idx);
    at = 0;
  }
  p_af->list.af_freq[at] = freq;
  p_af->list.af_type[at] = type;
  ++p_af->cur_idx;
  APPL_TRACE_DEBUG("add freq [%02x] ->[%d] into index [%d]", code, freq, at);
  return true;
}

}  // namespace

void bta_rds_af_reset(tBTA_RDS_AF_CB* p_af) {
  std::memset(p_af, 0, sizeof(*p_af));
  p_af->expected = AF_UNKNOWN;
}

bool bta_rds_af_due(tBTA_RDS_AF_CB* p_af) {
  // cur_idx stays at or below 25, so an unknown count (255) never completes. af_ready limits a
  // list to one report.
  const bool complete = p_af->cur_idx == p_af->expected && p_af->cur_idx != 0 && !p_af->af_ready;
  if (!complete && !p_af->pre_mature) return false;
  p_af->pre_mature = 0;
  p_af->af_ready = 1;
  if (complete) p_af->list.num_af = p_af->cur_idx;
  return true;
}

uint8_t bta_rds_proc_sample(tBTA_RDS_AF_CB* p_af, uint8_t b1, uint8_t b2) {
  uint8_t* s = p_af->sample;
  uint8_t m = BTA_RDS_AF_METHOD_A;
  if (s[0] >= 225 && s[0] <= 227) {
    if (s[1] == s[2] || s[1] == s[3]) m = BTA_RDS_AF_METHOD_B;
  } else if (s[0] >= 228 && s[0] <= 249) {
    // From 228 on the list is long enough for the third pair to belong to it too, so the tuned
    // code must appear in all three pairs; for 225 to 227 the first two suffice.
    if ((s[1] == s[2] || s[1] == s[3]) && (s[1] == b1 || s[1] == b2)) m = BTA_RDS_AF_METHOD_B;
  } else {
    // Without a count in the window, B needs one code shared by all three pairs: [10 20] [10 30]
    // [40 10] gives t = 10 and common = 10.
    int t = -1;
    if (s[0] == s[2] || s[0] == s[3]) t = s[0];
    else if (s[1] == s[2] || s[1] == s[3]) t = s[1];
    int common = -1;
    if (s[2] == b1 || s[2] == b2) common = s[2];
    else if (s[3] == b1 || s[3] == b2) common = s[3];
    if (t >= 0 && t == common) m = BTA_RDS_AF_METHOD_B;
  }
  APPL_TRACE_DEBUG("bta_rds_proc_sample: method - %c deduced", m == BTA_RDS_AF_METHOD_B ? 'B' : 'A');
  APPL_TRACE_DEBUG("Based on sample [%d  %d] [%d  %d] [%d  %d]", s[0], s[1], s[2], s[3], b1, b2);
  s[0] = s[2];
  s[1] = s[3];
  s[2] = b1;
  s[3] = b2;
  return m;
}

namespace {

// A method worked out from a sample: taken at once unless another is in
// use, which gives way after five disagreeing samples.
void bta_rds_adopt_method(tBTA_RDS_AF_CB* p_af, uint8_t m) {
  if (p_af->method != 0 && m != p_af->method) {
    // The counter is tested before it is raised, so five disagreeing samples are only counted and
    // the next one switches. An agreeing sample sets it back to 0.
    if (p_af->disagree >= 5) {
      p_af->method = m;
      p_af->disagree = 0;
      APPL_TRACE_DEBUG("new encoding method adopted: Method-%c", m == BTA_RDS_AF_METHOD_B ? 'B' : 'A');
    } else {
      ++p_af->disagree;
    }
  } else {
    p_af->method = m;
    p_af->disagree = 0;
  }
}

}  // namespace

void bta_rds_deduce_method(tBTA_RDS_AF_CB* p_af, uint8_t b1, uint8_t b2) {
  APPL_TRACE_DEBUG("bta_rds_decode_af_u: byte1 = %d byte2 = %d", b1, b2);
  if (b1 == AF_COUNT_FIRST) {
    p_af->method = BTA_RDS_AF_METHOD_A;
    return;
  }
  if (b1 > AF_COUNT_FIRST && b1 <= AF_COUNT_LAST) {
    // A list sent as its count and one pair (two or three frequencies by
    // method A, one by method B) starts again before a third pair: the
    // sample of those two pairs is judged with the count that follows, or
    // such a list would never be decoded.
    if (p_af->sample_len == 4 && is_count(p_af->sample[0])) bta_rds_adopt_method(p_af, bta_rds_proc_sample(p_af, b1, b2));
    p_af->sample[0] = b1;
    p_af->sample[1] = b2;
    p_af->sample_len = 2;
    return;
  }
  // sample_len is 0, 2 or 4, so this fills the first or second half of the window. Once it is
  // full, bta_rds_proc_sample slides it by one pair each time.
  if (p_af->sample_len < 3) {
    p_af->sample[p_af->sample_len] = b1;
    p_af->sample[p_af->sample_len + 1] = b2;
    p_af->sample_len = static_cast<uint16_t>(p_af->sample_len + 2);
    return;
  }
  bta_rds_adopt_method(p_af, bta_rds_proc_sample(p_af, b1, b2));
  p_af->sample_len = 4;
}

void bta_rds_decode_af_a(tBTA_RDS_AF_CB* p_af, uint8_t b1, uint8_t b2) {
  APPL_TRACE_DEBUG("method-A decode byte1 = %d byte2 = %d", b1, b2);
  if (b1 == AF_NONE) {
    restart(p_af, 0);
    return;
  }
  if (is_count(b1)) {
    const uint16_t n = static_cast<uint16_t>(b1 - AF_NONE);
    if (p_af->expected == AF_UNKNOWN || p_af->expected == n) {
      if (n == 1) {
        uint8_t type;
        uint16_t freq;
        bta_fm_rds_get_af_freq(b2, p_af->lfmf, &type, &freq);
        // A list of one has no second pair to reveal a change, so the frequency itself is compared
        // and a different one replaces the list.
        if (find(p_af, type, freq) < 0) restart(p_af, 1);
      } else if (p_af->expected == AF_UNKNOWN) {
        p_af->expected = n;
        p_af->list.num_af = n;
      } else if (!p_af->af_ready) {
        APPL_TRACE_DEBUG("dump pre-mature AF list, num_af = %d", p_af->cur_idx);
        // The same count again before completion means the station has begun another round while
        // some codes were missed. What was collected is reported with its real size.
        p_af->pre_mature = 1;
        p_af->list.num_af = p_af->cur_idx;
      }
    } else {
      restart(p_af, n);
    }
    APPL_TRACE_DEBUG("num_af = %d", p_af->list.num_af);
  } else if (b1 == AF_LFMF) {
    p_af->lfmf = 1;
  } else if (is_freq(b1)) {
    if (add(p_af, b1, false))
      APPL_TRACE_DEBUG("1st byte: Add new AF %d num_af = %d cur_idx = %d", b1, p_af->list.num_af, p_af->cur_idx);
  }
  if (b2 == 0 || b2 >= AF_FILLER) return;
  if (add(p_af, b2, p_af->tn_freq != 0 && b2 == p_af->tn_freq))
    APPL_TRACE_DEBUG("2nd byte: Add new AF %d num_af = %d cur_idx = %d", b2, p_af->list.num_af, p_af->cur_idx);
  p_af->lfmf = 0;
}

void bta_rds_decode_af_b(tBTA_RDS_AF_CB* p_af, uint8_t b1, uint8_t b2) {
  APPL_TRACE_DEBUG("method-B decode byte1 = %d byte2 = %d", b1, b2);
  auto bad = [](uint8_t b) { return b == 0 || (b >= AF_FILLER && b <= 223) || b > AF_LFMF; };
  if (bad(b1) || bad(b2)) return;
  if (is_count(b1)) {
    // The tuned frequency counts once and each pair adds one more: 229 announces five codes, and
    // 229 / 2 - 111 = 3 frequencies.
    const uint16_t exp = static_cast<uint16_t>(b1 / 2 - 111);
    if (exp != p_af->expected || b2 != p_af->tn_freq) restart(p_af, AF_UNKNOWN);
    p_af->list.num_af = exp;
    p_af->expected = exp;
    p_af->tn_freq = b2;
    const uint16_t tuned = static_cast<uint16_t>(b2 * 10 + 8750);
    if (p_af->cur_idx > 0 && p_af->list.af_freq[0] == tuned && p_af->list.af_type[0] == BTA_RDS_AF_TYPE_FM) {
      APPL_TRACE_DEBUG("Num of af method-B = %d tn_freq = %d", exp, tuned);
    } else {
      // The tuned frequency is FM, so a marker waiting for a later code is set aside while it is
      // added and then put back.
      const uint8_t lfmf = p_af->lfmf;
      p_af->lfmf = 0;
      add(p_af, b2, true);
      p_af->lfmf = lfmf;
    }
    return;
  }
  if (p_af->tn_freq == 0) return;  // a frequency pair before any count
  if (b1 < b2) {
    uint8_t af;
    if (b1 == p_af->tn_freq) af = b2;
    else if (b2 == p_af->tn_freq) af = b1;
    else {
      if (b2 == AF_LFMF) p_af->lfmf = 1;
      return;
    }
    add(p_af, af, false);
    p_af->lfmf = 0;
    return;
  }
  // A pair that does not ascend is not stored, so the target shrinks to let the list complete:
  // with 229, one ascending and one descending pair, 3 becomes 2, matching the tuned frequency
  // plus one. The guards prevent wrapping below 0 and keep 255 as unknown.
  if (p_af->expected != 0 && p_af->expected != AF_UNKNOWN) --p_af->expected;
  if (p_af->list.num_af != 0 && p_af->list.num_af != AF_UNKNOWN) --p_af->list.num_af;
}

void bta_rds_read_af(const tBTA_RDS_GROUP& g) {
  tBTA_RDS_CB& cb = bta_rds_cb;
  tBTA_RDS_AF_CB* p_af = &cb.af;
  APPL_TRACE_DEBUG("bta_rds_read_af : num_af=%d, cur_idx=%d, af_ready=%d, pre_mature=%d", p_af->list.num_af,
                   p_af->cur_idx, p_af->af_ready, p_af->pre_mature);
  if (!bta_rds_blk_quality(BTA_RDS_BLK_C, g.st(2), 0)) {
    APPL_TRACE_DEBUG("bta_rds_read_af :  not reliable data RETURN");
    return;
  }
  const uint8_t b1 = g.hi(2), b2 = g.lo(2);
  APPL_TRACE_DEBUG("AF byte1[%02x] btye2[%02x]", b1, b2);
  // The method comes first so that the pair which settles it is decoded as well. While it is still
  // 0, pairs only fill the sample window.
  bta_rds_deduce_method(p_af, b1, b2);
  if (p_af->method == BTA_RDS_AF_METHOD_A) bta_rds_decode_af_a(p_af, b1, b2);
  else if (p_af->method == BTA_RDS_AF_METHOD_B) bta_rds_decode_af_b(p_af, b1, b2);
  if (bta_rds_af_due(p_af)) bta_rds_raise(BTA_RDS_AF_BIT, BTA_RDS_AF_EVT, p_af);
}
