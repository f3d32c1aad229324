// RDS/RBDS group decoders (bit positions after IEC 62106): PI, PTY, TP/TA,
// DI/MS, PS, RT with its A/B flag, PTYN, CT, PIN and SLC, TDC, EWS, ODA with
// RadioText Plus, EON.
#include <cstring>
#include <initializer_list>

#include "app/fm/bta_rds_int.h"
#include "kernel/log_text.h"
#include "main/trace.h"

namespace {

// {RDS name, RBDS name} by programme type, 8 characters each.
constexpr const char* const ptystr[32][2] = {
    {"None    ", "None    "}, {"News    ", "News    "}, {"Affairs ", "Inform  "}, {"Info    ", "Sports  "},
    {"Sport   ", "Talk    "}, {"Educate ", "Rock    "}, {"Drama   ", "Cls_rock"}, {"Culture ", "Adlt_Hit"},
    {"Science ", "Soft_Rck"}, {"Varied  ", "Top_40  "}, {"Pop_M   ", "Country "}, {"Rock_M  ", "Oldies  "},
    {"Easy_M  ", "Soft    "}, {"Light_M ", "Nostalga"}, {"Classics", "Jazz    "}, {"Other_M ", "classicl"},
    {"Weather ", "R_&_B   "}, {"Finance ", "Soft_R&B"}, {"Children", "Language"}, {"Social  ", "Rel_musc"},
    {"Religion", "REL_TALK"}, {"Phone_In", "Persnlty"}, {"Travel  ", "Public  "}, {"Leisure ", "College "},
    {"Jazz    ", "        "}, {"Country ", "        "}, {"National", "        "}, {"Oldies  ", "        "},
    {"Folk_M  ", "        "}, {"Document", "Weather "}, {"TEST    ", "Test    "}, {"Alarm_! ", "ALERT_! "},
};

// Broadcast characters for a trace line: a station's text goes through
// zml::LogText, so it can neither start a log line of its own nor send
// escapes to a terminal (a NUL shows as '.' too).
zml::LogText<9> bcast(std::initializer_list<uint8_t> chars) {
  char t[9] = {};
  // At most eight characters are taken, which leaves the ninth byte as the terminator.
  size_t n = 0;
  for (uint8_t c : chars)
    if (n < 8) t[n++] = c ? static_cast<char>(c) : '.';
  return zml::LogText<9>(t, n);
}
zml::LogText<9> bcast4(const char* p) {
  return bcast({uint8_t(p[0]), uint8_t(p[1]), uint8_t(p[2]), uint8_t(p[3])});
}

bool ok(const tBTA_RDS_GROUP& g, int blk, uint8_t id, uint8_t max) { return bta_rds_blk_quality(id, g.st(blk), max); }
// Block C of a version-B group is C'; either identity is taken there.
bool c_ok(const tBTA_RDS_GROUP& g, uint8_t max) {
  return ok(g, 2, BTA_RDS_BLK_C, max) || ok(g, 2, BTA_RDS_BLK_CP, max);
}
// A group code holds the group number in the upper nibble and the version in the lower: 0x2A is
// group 2A, 0xFB is 15B.
bool version_b(uint8_t code) { return (code & 0x0F) == 0x0B; }

// A stored value: a new one starts its counter at 1, a repeat goes through
// the repeat filter.
void bta_rds_store(uint8_t item, bool changed) {
  // A change is only stored and its counter armed; no event is raised for it here. Reporting is
  // left to the filter, on later groups that repeat the value.
  if (changed) bta_rds_cb.cnt[item] = 1;
  else bta_rds_filter_cback(item);
}

// The quality gate of a radio-text pair: TRUE when the pair may replace
// what is stored at offset (the radio text's descriptor bookkeeping).
bool bta_rds_cmp_blk_quality(int offset, uint8_t n, uint8_t c1, uint8_t c2) {
  tBTA_RDS_CB& cb = bta_rds_cb;
  // One descriptor covers two characters, hence offset / 2. A lower value means better reception,
  // and 0xFF, set when the text is cleared, lets the first pair in whatever its quality.
  uint8_t& q = cb.rt_q[offset / 2];
  APPL_TRACE_DEBUG("Recv RT[%d][%d] Blk_D['%s']", offset, offset + 1, bcast({c1, c2}).c_str());
  APPL_TRACE_DEBUG("Original RT[%d][%d] Blk_D['%s']", offset, offset + 1,
                   bcast({uint8_t(cb.rt[offset]), uint8_t(cb.rt[offset + 1])}).c_str());
  if (q < n) return false;
  const bool same = static_cast<uint8_t>(cb.rt[offset]) == c1 && static_cast<uint8_t>(cb.rt[offset + 1]) == c2;
  const uint8_t old = q;
  // An identical pair received again at the same quality earns one step of confidence: stored at 2
  // and repeated at 2, it drops to 1, and a different pair at 2 is then refused. A pair at 0 is
  // accepted every time.
  q = (n == old && n != 0 && same) ? static_cast<uint8_t>(n - 1) : n;
  APPL_TRACE_DEBUG("New block_dscptor = %02x, original dscrptor = %02x", q, old);
  return true;
}

// Stores a pair of radio text; TRUE when it held a carriage return.
bool bta_rds_rt_store(int offset, uint8_t c1, uint8_t c2) {
  bool cr = false;
  // A carriage return ends the message, so it is stored as NUL and the text reads as a C string up
  // to that point. The caller uses the result to mark the unsent rest as received.
  if (c1 == 0x0D) {
    c1 = 0;
    cr = true;
  }
  if (c2 == 0x0D) {
    c2 = 0;
    cr = true;
  }
  bta_rds_cb.rt[offset] = static_cast<char>(c1);
  bta_rds_cb.rt[offset + 1] = static_cast<char>(c2);
  return cr;
}

uint32_t bits_from(int s, int to) {  // bits s..to inclusive
  uint32_t v = 0;
  for (int i = s; i <= to; ++i) v |= 1u << i;
  return v;
}

void bta_rds_rtp_add_newtag(uint8_t content, uint8_t start, uint8_t len) {
  tBTA_RDS_RTP& r = bta_rds_cb.rtp;
  APPL_TRACE_DEBUG("content = %02x start = %02x len = %02x", content, start, len);
  if (content == 0) return;
  // The whole table is searched for the content type before a free slot is sought, so a type never
  // takes two slots and a repeat or a moved tag does not raise tag_cnt. With all six slots in use,
  // a new type is dropped.
  for (int xx = 0; xx < 6; ++xx) {
    if (r.tag[xx].content != content) continue;
    APPL_TRACE_DEBUG("xx = %d content = %02x start = %02x len = %02x", xx, content, start, len);
    if (r.tag[xx].start != start || r.tag[xx].len != len) {
      r.tag[xx].start = start;
      r.tag[xx].len = len;
    }
    return;
  }
  for (int xx = 0; xx < 6; ++xx) {
    tBTA_RDS_RTP_TAG& t = r.tag[xx];
    if (t.content == 0 && t.start == 0 && t.len == 0) {
      t = {content, start, len};
      ++r.tag_cnt;
      APPL_TRACE_DEBUG("xx = %d new_tag = %d", xx, r.tag_cnt);
      return;
    }
  }
}

void bta_rds_read_rtp(const tBTA_RDS_GROUP& g) {
  tBTA_RDS_RTP& r = bta_rds_cb.rtp;
  const uint8_t b_lo = g.lo(1);
  const uint8_t toggle = (b_lo >> 4) & 1;
  // A flipped toggle bit announces a new item, so the tags of the old one are cleared. The memset
  // also wipes toggle, which is why it is written back afterwards.
  if (toggle != r.toggle) {
    std::memset(&r, 0, sizeof(r));
    r.toggle = toggle;
  }
  r.running = (b_lo >> 3) & 1;
  if (ok(g, 2, BTA_RDS_BLK_C, 0) && ok(g, 3, BTA_RDS_BLK_D, 0)) {
    const uint8_t c_hi = g.hi(2), c_lo = g.lo(2), d_hi = g.hi(3), d_lo = g.lo(3);
    // The two tags are packed across byte borders as 6 + 6 + 6 bits and 6 + 6 + 5 bits. With the
    // low three bits of B at 0 and C = 0x2A8C, the first tag is content 1, start 21, length 6.
    bta_rds_rtp_add_newtag(static_cast<uint8_t>(((b_lo & 7) << 3) | (c_hi >> 5)),
                           static_cast<uint8_t>(((c_hi & 0x1F) << 1) | (c_lo >> 7)),
                           static_cast<uint8_t>((c_lo >> 1) & 0x3F));
    bta_rds_rtp_add_newtag(static_cast<uint8_t>(((c_lo & 1) << 5) | (d_hi >> 3)),
                           static_cast<uint8_t>(((d_hi & 7) << 3) | (d_lo >> 5)), static_cast<uint8_t>(d_lo & 0x1F));
  }
  // Raised even when C or D failed the check, since toggle and running come from block B.
  bta_rds_raise(BTA_RDS_RTP_BIT, BTA_RDS_RTP_EVT, &r);
}

// Event and mask of an ODA by its AID: the traffic-message AIDs go their own way.
bool tmc_aid(uint16_t aid) { return aid == 0xCD46 || aid == 0x4B02; }

}  // namespace

// The mask keeps the index inside the 32 rows, and a nonzero mode selects the RBDS column.
const char* bta_rds_pty_name(uint8_t pty, uint8_t mode) { return ptystr[pty & 0x1F][mode ? 1 : 0]; }

void bta_rds_read_pi(const tBTA_RDS_GROUP& g) {
  tBTA_RDS_CB& cb = bta_rds_cb;
  if (g.code == 0) return;
  // A PI of 0 stands for not received. Version-B groups repeat the PI in block C', so they can
  // still supply it when block A fails; version-A groups carry other data there and have to give
  // up.
  uint16_t pi = ok(g, 0, BTA_RDS_BLK_A, 0) ? g.word(0) : 0;
  if (pi == 0 && !version_b(g.code)) return;
  if (pi == 0 && version_b(g.code) && c_ok(g, 0) && g.word(2) != 0) pi = g.word(2);
  if (pi == 0) return;
  const bool changed = pi != cb.pi;
  cb.pi = pi;
  bta_rds_store(BTA_RDS_ITEM_PI, changed);
}

void bta_rds_read_pty(const tBTA_RDS_GROUP& g) {
  tBTA_RDS_CB& cb = bta_rds_cb;
  if (!ok(g, 1, BTA_RDS_BLK_B, 0)) return;
  // The five bits straddle the two bytes of B: high byte 0x01 and low byte 0x40 give (1 << 3) | 2
  // = 10, "Pop_M" in RDS mode.
  const uint8_t pty = static_cast<uint8_t>(((g.hi(1) & 0x03) << 3) | (g.lo(1) >> 5));
  APPL_TRACE_DEBUG("PTY = %02x rds_mode = %02x [%s]", pty, cb.mode, bta_rds_pty_name(pty, cb.mode));
  const bool changed = pty != cb.pty;
  cb.pty = pty;
  bta_rds_store(BTA_RDS_ITEM_PTY, changed);
}

void bta_rds_read_tp(const tBTA_RDS_GROUP& g) {
  tBTA_RDS_CB& cb = bta_rds_cb;
  if (!ok(g, 1, BTA_RDS_BLK_B, 0)) return;
  const uint8_t tp = g.hi(1) & 0x04;
  uint8_t v;
  if (g.code == 0x0A || g.code == 0x0B || g.code == 0xFB) {
    v = static_cast<uint8_t>(tp | (g.lo(1) & 0x10));
    APPL_TRACE_DEBUG("TA bit is %s", (v & 0x10) ? "enabled" : "disabled");
  } else {
    // Only 0A, 0B and 15B carry the TA bit, so for other groups the stored one is kept, or a plain
    // TP update would look like a TA change. Values built here never exceed 0x14, so one above 239
    // means that no TA is known yet.
    v = cb.tp_ta > 239 ? tp : static_cast<uint8_t>(tp | (cb.tp_ta & 0xF0));
  }
  APPL_TRACE_DEBUG("TP bit is %s", tp ? "enabled" : "disabled");
  const bool changed = v != cb.tp_ta;
  cb.tp_ta = v;
  bta_rds_store(BTA_RDS_ITEM_TP, changed);
}

void bta_rds_read_di_ms(const tBTA_RDS_GROUP& g) {
  tBTA_RDS_CB& cb = bta_rds_cb;
  const uint8_t b_lo = g.lo(1);
  // The segment address counts from the top bit down: address 0 carries bit 3, address 3 carries
  // bit 0.
  const int d = 3 - (b_lo & 3);
  const uint8_t bit = (b_lo >> 2) & 1;
  uint8_t& cnt = cb.cnt[BTA_RDS_ITEM_DI];
  if (cb.di_flag == 15 && bit == ((cb.di >> d) & 1)) {
    if (cnt != 0) ++cnt;
  } else {
    uint8_t stored = cb.di;
    // A segment seen before, in a set that is incomplete or that it contradicts, starts the
    // collection again with this bit alone, so that bits of two different settings are not
    // combined.
    if (cb.di_flag & (1u << d)) {
      cb.di_flag = static_cast<uint8_t>(1u << d);
      stored = 0;
    } else {
      cb.di_flag = static_cast<uint8_t>(cb.di_flag | (1u << d));
    }
    const uint8_t bits = static_cast<uint8_t>((stored & ~(1u << d)) | (bit << d));
    APPL_TRACE_DEBUG(" update DI[%02x] = %s p_cb->di_flag = %02x", d, bit ? "Stereo" : "Mono", cb.di_flag);
    if (bits != cb.di) {
      cb.di = bits;
      cnt = 1;
    } else if (cb.di_flag == 15 && cnt != 0) {
      ++cnt;
    }
  }
  // The counter rises only while all four segments are known, so a partial value is never
  // reported. If the fourth segment changes the value, it sets the counter to 1 and the second
  // agreeing segment after it triggers the event. Zero then keeps it quiet until the value
  // changes.
  if (cnt > 2) {
    cnt = 0;
    uint8_t v = cb.di;
    bta_rds_raise(BTA_RDS_DI_BIT, BTA_RDS_DI_EVT, &v);
  }
  // Stored as 1 or 2 rather than as the bare bit, which leaves 0 free. The event comes with the
  // third equal group in a row, then not again until a change.
  const uint8_t ms = (b_lo & 0x08) ? 2 : 1;
  uint8_t& mcnt = cb.cnt[BTA_RDS_ITEM_MS];
  if (ms != cb.ms) {
    cb.ms = ms;
    mcnt = 1;
  } else if (mcnt != 0 && ++mcnt >= 3) {
    mcnt = 0;
    uint8_t v = ms;
    bta_rds_raise(BTA_RDS_MS_BIT, BTA_RDS_MS_EVT, &v);
  }
}

void bta_rds_read_ps(const tBTA_RDS_GROUP& g) {
  tBTA_RDS_CB& cb = bta_rds_cb;
  if (!ok(g, 3, BTA_RDS_BLK_D, 0)) return;
  const int p = 2 * (g.lo(1) & 3);
  const uint8_t c1 = g.hi(3), c2 = g.lo(3);
  const uint8_t ver = g.code & 0x0F;
  // The first pair of a name can be a character-set code instead of text; when bta_rds_charset
  // returns false, the pair is not stored.
  if (p == 0 && !bta_rds_charset(c1, c2)) return;
  // After a complete name, a repeated pair is ignored, so the event is not raised again on every
  // round. A differing pair or a change of group version clears everything, because keeping the
  // other segments could mix two names.
  if (cb.ps_flag == 0xFF || ver != cb.ps_ver) {
    if (ver == cb.ps_ver && static_cast<uint8_t>(cb.ps[p]) == c1 && static_cast<uint8_t>(cb.ps[p + 1]) == c2) return;
    std::memset(cb.ps, 0, sizeof(cb.ps));
    cb.ps_ver = ver;
    cb.ps_flag = 0;
  }
  cb.ps[p] = static_cast<char>(c1);
  cb.ps[p + 1] = static_cast<char>(c2);
  // Each segment owns two bits: segment 2 has p = 4 and sets 0x30. All four segments make 0xFF.
  cb.ps_flag = static_cast<uint8_t>(cb.ps_flag | (3u << p));
  APPL_TRACE_DEBUG("p_cb->ps[%02x]=%s p_cb->ps[%02x]=%s ", p, bcast({c1}).c_str(), p + 1, bcast({c2}).c_str());
  APPL_TRACE_DEBUG("ps_flag = %02x", cb.ps_flag);
  if (cb.ps_flag == 0xFF) {
    APPL_TRACE_DEBUG("PS0 [%s]", bcast4(cb.ps).c_str());
    APPL_TRACE_DEBUG("PS1 [%s]", bcast4(cb.ps + 4).c_str());
    bta_rds_raise(BTA_RDS_PS_BIT, BTA_RDS_PS_EVT, cb.ps);
  }
}

void bta_rds_read_rt(const tBTA_RDS_GROUP& g) {
  tBTA_RDS_CB& cb = bta_rds_cb;
  const int s = g.lo(1) & 0x0F;
  const uint8_t ab = (g.lo(1) >> 4) & 1;
  // The station flips the A/B flag to start a new message. The quality descriptors must be reset
  // with the text, or good marks from the old message would block weaker pairs of the new one.
  if (ab != cb.rt_ab) {
    std::memset(cb.rt, ' ', BTA_RDS_RT_LEN);
    cb.rt[BTA_RDS_RT_LEN] = 0;
    cb.rt_flag = 0;
    std::memset(cb.rt_q, 0xFF, sizeof(cb.rt_q));
    cb.rt_ab = ab;
  }
  bool any = false;
  // rt_flag holds the C halves of the 16 segments in bits 0 to 15 and the D halves in bits 16 to
  // 31. tail_hi covers the D halves from segment s on.
  const uint32_t tail_hi = bits_from(16 + s, 31);
  if (g.code == 0x2A) {
    if (ok(g, 2, BTA_RDS_BLK_C, 1)) {
      const uint8_t c1 = g.hi(2), c2 = g.lo(2);
      const uint8_t n = (g.st(2) >> 2) & 3;
      // The order of the tests matters: bta_rds_cmp_blk_quality updates the descriptor, so a
      // character-set pair has to be turned away before reaching it.
      if ((s != 0 || bta_rds_charset(c1, c2)) && bta_rds_cmp_blk_quality(4 * s, n, c1, c2)) {
        const bool cr = bta_rds_rt_store(4 * s, c1, c2);
        cb.rt_flag |= 1u << s;
        // A return in block C of segment 3 sets bits 3 to 15 and 19 to 31, as nothing after it
        // will be sent. Otherwise a short message would never count as complete.
        if (cr) cb.rt_flag |= bits_from(s, 15) | tail_hi;
        APPL_TRACE_DEBUG("Update RT Blk_C[%s]", bcast({c1, c2}).c_str());
        any = true;
      } else {
        APPL_TRACE_DEBUG("Not Update RT string 2A: Block C");
      }
    }
    if (ok(g, 3, BTA_RDS_BLK_D, 1)) {
      const uint8_t c1 = g.hi(3), c2 = g.lo(3);
      const uint8_t n = (g.st(3) >> 2) & 3;
      if (bta_rds_cmp_blk_quality(4 * s + 2, n, c1, c2)) {
        const bool cr = bta_rds_rt_store(4 * s + 2, c1, c2);
        cb.rt_flag |= 1u << (16 + s);
        if (cr) cb.rt_flag |= ((((0xFFFFu << s) & 0xFFFFu) << 1)) | tail_hi;
        APPL_TRACE_DEBUG("Update RT Blk_D[%s]", bcast({c1, c2}).c_str());
        any = true;
      } else {
        APPL_TRACE_DEBUG("Not Update RT string 2A: Block D");
      }
    }
  } else if (ok(g, 3, BTA_RDS_BLK_D, 1)) {
    const uint8_t c1 = g.hi(3), c2 = g.lo(3);
    const uint8_t n = (g.st(3) >> 2) & 3;
    if ((s != 0 || bta_rds_charset(c1, c2)) && bta_rds_cmp_blk_quality(2 * s, n, c1, c2)) {
      const bool cr = bta_rds_rt_store(2 * s, c1, c2);
      // A 2B segment carries only two characters, so it sets both of its bits; 16 segments then
      // fill the same mask as in 2A, for a text of 32 characters instead of 64.
      cb.rt_flag |= (1u << s) | (1u << (16 + s));
      if (cr) cb.rt_flag |= bits_from(s, 15) | tail_hi;
      APPL_TRACE_DEBUG("Update RT G_2B [%s]", bcast({c1, c2}).c_str());
      any = true;
    } else {
      APPL_TRACE_DEBUG("Not Update RT string 2B: Block D");
    }
  }
  APPL_TRACE_DEBUG("updating segment %d, rt_flag = 0x%08x", s, cb.rt_flag);
  if (any) {
    // The event follows every group that stored a pair, so the client also sees partial text and
    // tells it apart by the complete field.
    tBTA_RDS_RT rt{cb.rt, g.code, static_cast<uint8_t>(cb.rt_flag == 0xFFFFFFFFu)};
    bta_rds_raise(BTA_RDS_RT_BIT, BTA_RDS_RT_EVT, &rt);
  }
}

void bta_rds_read_ptyn(const tBTA_RDS_GROUP& g) {
  tBTA_RDS_CB& cb = bta_rds_cb;
  const int c = g.lo(1) & 1;
  for (int blk = 2; blk <= 3; ++blk) {
    if (!ok(g, blk, blk == 2 ? BTA_RDS_BLK_C : BTA_RDS_BLK_D, 1)) continue;
    const int pos = 4 * c + (blk - 2) * 2;
    const uint8_t c1 = g.hi(blk), c2 = g.lo(blk);
    if (c == 0 && !bta_rds_charset(c1, c2)) continue;
    // Unchanged pairs are skipped before the completeness test, so repeats of a finished name
    // neither clear it nor report it again. Only a differing pair starts a new collection.
    if (static_cast<uint8_t>(cb.ptyn[pos]) == c1 && static_cast<uint8_t>(cb.ptyn[pos + 1]) == c2) continue;
    if (cb.ptyn_flag == 0xFF) {
      std::memset(cb.ptyn, 0, sizeof(cb.ptyn));
      cb.ptyn_flag = 0;
    }
    cb.ptyn[pos] = static_cast<char>(c1);
    cb.ptyn[pos + 1] = static_cast<char>(c2);
    cb.ptyn_flag = static_cast<uint8_t>(cb.ptyn_flag | (3u << pos));
    APPL_TRACE_DEBUG("Update PTYN[%02x][%02x] = [%s]", pos, pos + 1, bcast({c1, c2}).c_str());
    APPL_TRACE_DEBUG("ptyn_flag  = [%02x]", cb.ptyn_flag);
    if (cb.ptyn_flag == 0xFF) {
      APPL_TRACE_DEBUG("PTYN0 [%s]", bcast4(cb.ptyn).c_str());
      APPL_TRACE_DEBUG("PTYN1 [%s]", bcast4(cb.ptyn + 4).c_str());
      bta_rds_raise(BTA_RDS_PTYN_BIT, BTA_RDS_TPYN_EVT, cb.ptyn);
    }
  }
}

void bta_rds_read_ct(const tBTA_RDS_GROUP& g) {
  tBTA_RDS_CB& cb = bta_rds_cb;
  if (!ok(g, 2, BTA_RDS_BLK_C, 1) || !ok(g, 3, BTA_RDS_BLK_D, 1)) return;
  const uint8_t b_lo = g.lo(1), c_lo = g.lo(2), d_hi = g.hi(3), d_lo = g.lo(3);
  // The day number has 17 bits, two from B and 15 from C; the lowest bit of C is already the top
  // bit of the hour. With that bit at 0, D = 0xE8C2 reads as 14:35 with an offset of +2 half
  // hours.
  cb.ct.mjd = (static_cast<uint32_t>(b_lo & 3) << 15) | (static_cast<uint32_t>(g.word(2)) >> 1);
  cb.ct.hour = static_cast<uint8_t>(((c_lo & 1) << 4) | (d_hi >> 4));
  cb.ct.minute = static_cast<uint8_t>(((d_hi & 0x0F) << 2) | (d_lo >> 6));
  cb.ct.sign = (d_lo >> 5) & 1;
  cb.ct.offset = d_lo & 0x1F;
  tBTA_RDS_CT ct = cb.ct;
  bta_rds_raise(BTA_RDS_CT_BIT, BTA_RDS_CT_EVT, &ct);
}

void bta_rds_read_pin(const tBTA_RDS_GROUP& g) {
  tBTA_RDS_CB& cb = bta_rds_cb;
  if (!ok(g, 3, BTA_RDS_BLK_D, 1)) return;
  const uint8_t d_hi = g.hi(3), d_lo = g.lo(3);
  tBTA_RDS_PIN pin{static_cast<uint8_t>(d_hi >> 3), static_cast<uint8_t>(((d_hi & 7) << 2) | (d_lo >> 6)),
                   static_cast<uint8_t>(d_lo & 0x3F)};
  // The fields can hold hours up to 31 and minutes up to 63, so impossible times are dropped
  // before they replace the stored one. D = 0x7B5E passes as day 15, 13:30.
  if (pin.hour > 23 || pin.minute >= 60) return;
  if (pin.day == cb.pin.day && pin.hour == cb.pin.hour && pin.minute == cb.pin.minute) return;
  cb.pin = pin;
  bta_rds_raise(BTA_RDS_PIN_BIT, BTA_RDS_PIN_EVT, &pin);
}

void bta_rds_read_slc(const tBTA_RDS_GROUP& g) {
  if (!ok(g, 2, BTA_RDS_BLK_C, 2)) return;
  const uint8_t c_hi = g.hi(2), c_lo = g.lo(2);
  uint8_t variant = (c_hi >> 4) & 7;
  const uint16_t data = static_cast<uint16_t>(((c_hi & 0x0F) << 8) | c_lo);
  APPL_TRACE_DEBUG("variant_code = %02x data = %04x", variant, data);
  // Variants 4 and 5 reach the client as one, so it never sees 5.
  if (variant == 5) variant = 4;
  tBTA_RDS_SLC slc{variant, data};
  bta_rds_raise(BTA_RDS_SLC_BIT, BTA_RDS_SLC_EVT, &slc);
}

void bta_rds_read_tdc(const tBTA_RDS_GROUP& g) {
  if (!ok(g, 3, BTA_RDS_BLK_D, 0) || !c_ok(g, 2)) return;
  tBTA_RDS_TDC t{};
  t.chan = g.lo(1) & 0x1F;
  // 5A carries four data bytes in C and D. In version B, block C' repeats the PI, so only the two
  // bytes of D count and the rest of data stays zero.
  if (g.code == 0x5A) {
    t.len = 4;
    t.data[0] = g.hi(2);
    t.data[1] = g.lo(2);
    t.data[2] = g.hi(3);
    t.data[3] = g.lo(3);
  } else {
    t.len = 2;
    t.data[0] = g.hi(3);
    t.data[1] = g.lo(3);
  }
  APPL_TRACE_DEBUG("TDC: channel number = %02x tdc length = %02x", t.chan, t.len);
  APPL_TRACE_DEBUG("TDC: data = [%02x] [%02x] [%02x] [%02x]", t.data[0], t.data[1], t.data[2], t.data[3]);
  bta_rds_raise(BTA_RDS_TDC_BIT, BTA_RDS_TDC_EVT, &t);
}

void bta_rds_read_ews(const tBTA_RDS_GROUP& g) {
  tBTA_RDS_EWS e{static_cast<uint8_t>(g.lo(1) & 0x1F), g.word(2), g.word(3)};
  bta_rds_raise(BTA_RDS_EWS_BIT, BTA_RDS_EWS_EVT, &e);
}

void bta_rds_read_oda_aid(const tBTA_RDS_GROUP& g) {
  tBTA_RDS_CB& cb = bta_rds_cb;
  if (!ok(g, 3, BTA_RDS_BLK_D, 0) || !ok(g, 2, BTA_RDS_BLK_C, 2)) return;
  const uint8_t b_lo = g.lo(1);
  uint8_t code = 0;
  // The five bits are the group number followed by the version: 0x16 is number 11, version 0,
  // giving 0xBA for group 11A. Zero names no group and keeps code at 0.
  if ((b_lo & 0x1F) != 0) code = static_cast<uint8_t>(((b_lo & 0x1E) << 3) | ((b_lo & 1) ? 0x0B : 0x0A));
  const uint16_t aid = g.word(3);
  APPL_TRACE_DEBUG("ODA group_type = %02x AID = %04x", code, aid);
  int slot = -1;
  // The entry already holding this group type is preferred, so a new AID replaces the old one and
  // a group type maps to a single application. A free slot is taken only when none matches.
  for (int i = 0; i < BTA_RDS_MAX_ODA && slot < 0; ++i)
    if (cb.oda[i].g_type == code && cb.oda[i].aid != 0) slot = i;
  for (int i = 0; i < BTA_RDS_MAX_ODA && slot < 0; ++i)
    if (cb.oda[i].aid == 0 && cb.oda[i].g_type == 0) slot = i;
  if (aid == 0 || slot < 0) {
    APPL_TRACE_DEBUG("Max ODA number reached or AID for group [%02x] is %d", code, aid);
    return;
  }
  cb.oda[slot] = {aid, code};
  // For RadioText Plus the assignment is all that is needed here; its tags arrive in the assigned
  // group and are read by bta_rds_read_oda.
  if (aid == BTA_RDS_AID_RTP) return;
  tBTA_RDS_ODA rec{aid, 0x3A, 0, g.word(2), 0};
  if (tmc_aid(aid)) bta_rds_raise(BTA_RDS_TMC_BIT, BTA_RDS_TMC_EVT, &rec);
  else bta_rds_raise(BTA_RDS_ODA_BIT, BTA_RDS_ODA_EVT, &rec);
}

// Tells whether a 3A group has assigned this group type to an application; the entries stay as
// bta_rds_read_oda_aid left them.
bool bta_rds_oda_claims(uint8_t code) {
  for (const tBTA_RDS_ODA_ENTRY& e : bta_rds_cb.oda)
    if (e.g_type == code && e.aid != 0) return true;
  return false;
}

void bta_rds_read_oda(const tBTA_RDS_GROUP& g) {
  uint16_t aid = 0;
  for (const tBTA_RDS_ODA_ENTRY& e : bta_rds_cb.oda)
    if (e.g_type == g.code && e.aid != 0) aid = e.aid;
  APPL_TRACE_DEBUG("bta_rds_read_oda aid[%x], rds_mask[%x]", aid, bta_rds_cb.mask);
  // Without the RTP bit in the mask, the group falls through and is reported undecoded like any
  // other application. A group with no known assignment goes out with AID 0.
  if (aid == BTA_RDS_AID_RTP && (bta_rds_cb.mask & BTA_RDS_RTP_BIT)) {
    bta_rds_read_rtp(g);
    return;
  }
  tBTA_RDS_ODA rec{aid, g.code, static_cast<uint8_t>(g.lo(1) & 0x1F),
                   static_cast<uint16_t>(version_b(g.code) ? 0 : g.word(2)), g.word(3)};
  if (tmc_aid(aid)) bta_rds_raise(BTA_RDS_TMC_BIT, BTA_RDS_TMC_EVT, &rec);
  else bta_rds_raise(BTA_RDS_ODA_BIT, BTA_RDS_ODA_EVT, &rec);
}

void bta_rds_read_eon(const tBTA_RDS_GROUP& g) {
  tBTA_RDS_CB& cb = bta_rds_cb;
  if (!ok(g, 2, BTA_RDS_BLK_C, 0) || !ok(g, 3, BTA_RDS_BLK_D, 0) || (cb.mask & BTA_RDS_EON_BIT) == 0) return;
  const uint16_t pi_on = g.word(3);
  const uint8_t v = g.lo(1) & 0x0F;
  const uint8_t c_hi = g.hi(2), c_lo = g.lo(2);
  tBTA_RDS_EON e{};
  e.pi = pi_on;
  switch (v) {
    case 0: case 1: case 2: case 3:
      // Each variant brings two characters and raises an event at once, so the client sees the
      // name fill up from blanks.
      if (pi_on != cb.eon_pi) std::memset(cb.eon_ps, ' ', BTA_RDS_PS_LEN);
      cb.eon_ps[2 * v] = static_cast<char>(c_hi);
      cb.eon_ps[2 * v + 1] = static_cast<char>(c_lo);
      e.type = BTA_RDS_EON_PS;
      e.p_name = cb.eon_ps;
      bta_rds_raise(BTA_RDS_EON_BIT, BTA_RDS_EON_EVT, &e);
      break;
    case 4:
      if (pi_on != cb.eon_pi) bta_rds_af_reset(&cb.eon_af);
      // EON lists use method A only, so the method detection is bypassed. tn_freq stays 0 in this
      // block, so no frequency is moved to the front.
      bta_rds_decode_af_a(&cb.eon_af, c_hi, c_lo);
      if (bta_rds_af_due(&cb.eon_af)) {
        e.type = BTA_RDS_EON_AF;
        e.p_af = &cb.eon_af;
        bta_rds_raise(BTA_RDS_EON_BIT, BTA_RDS_EON_EVT, &e);
      }
      break;
    case 5: case 6: case 7: case 8:
      APPL_TRACE_DEBUG("Decoding EON:: Mapped AF variant = %d", v);
      e.type = BTA_RDS_EON_MF;
      // These are in 100 kHz units, unlike the 10 kHz units of the AF list: code 12 gives 887,
      // which is 88.7 MHz.
      e.tune_freq = static_cast<uint16_t>(875 + c_hi);
      e.mapped_freq = static_cast<uint16_t>(875 + c_lo);
      bta_rds_raise(BTA_RDS_EON_BIT, BTA_RDS_EON_EVT, &e);
      break;
    case 12:
      e.type = BTA_RDS_EON_LINKAGE;
      e.la = (c_hi >> 7) & 1;
      e.eg = (c_hi >> 6) & 1;
      e.ils = (c_hi >> 5) & 1;
      e.lsn_hi = c_hi & 0x0F;
      e.lsn_lo = c_lo;
      bta_rds_raise(BTA_RDS_EON_BIT, BTA_RDS_EON_EVT, &e);
      break;
    case 13:
      // One group yields two events from the same record, first the programme type from the top
      // five bits of C, then TA from its lowest bit. The name is cleared between them so that it
      // does not travel with the TA item.
      e.type = BTA_RDS_EON_PTY;
      e.p_name = bta_rds_pty_name(static_cast<uint8_t>(c_hi >> 3), cb.mode);
      e.value = static_cast<uint8_t>(c_hi >> 3);
      bta_rds_raise(BTA_RDS_EON_BIT, BTA_RDS_EON_EVT, &e);
      e.type = BTA_RDS_EON_TA;
      e.p_name = nullptr;
      e.value = c_lo & 1;
      bta_rds_raise(BTA_RDS_EON_BIT, BTA_RDS_EON_EVT, &e);
      break;
    case 14:
      e.type = BTA_RDS_EON_PIN;
      e.day = static_cast<uint8_t>(c_hi >> 3);
      e.hour = static_cast<uint8_t>(((c_hi & 7) << 2) | (c_lo >> 6));
      e.minute = c_lo & 0x3F;
      bta_rds_raise(BTA_RDS_EON_BIT, BTA_RDS_EON_EVT, &e);
      break;
    default:
      break;
  }
  // Updated only after the switch, because the name and AF cases compare the new PI with the
  // previous one.
  cb.eon_pi = pi_on;
}

void bta_rds_read_eon_ta(const tBTA_RDS_GROUP& g) {
  tBTA_RDS_CB& cb = bta_rds_cb;
  if (!ok(g, 3, BTA_RDS_BLK_D, 0)) return;
  const uint16_t pi_on = g.word(3);
  if (pi_on != cb.eon_ta_pi) {
    cb.eon_ta_pi = pi_on;
    // 0xFF cannot equal a value built below, which is at most 0x11, so the first group of another
    // network is always taken as a change.
    cb.eon_tpta = 0xFF;
    cb.eon_tpta_cnt = 0;
  }
  const uint8_t b_lo = g.lo(1);
  // TP goes to bit 0 and TA to bit 4: a low byte of 0x18 gives 0x11.
  const uint8_t v = static_cast<uint8_t>(((b_lo >> 4) & 1) | (((b_lo >> 3) & 1) << 4));
  if (v != cb.eon_tpta) {
    cb.eon_tpta = v;
    cb.eon_tpta_cnt = 1;
    return;
  }
  if ((cb.mask & BTA_RDS_EON_BIT) == 0 || cb.eon_tpta_cnt == 0) return;
  APPL_TRACE_DEBUG("EON TA/TP flag delayed for %d groups", cb.eon_tpta_cnt);
  // The third equal group in a row reports the flags. The counter then rests at 0, which the check
  // above takes as already reported until the flags or the network change.
  if (++cb.eon_tpta_cnt >= 3) {
    cb.eon_tpta_cnt = 0;
    tBTA_RDS_EON e{};
    e.pi = pi_on;
    e.type = BTA_RDS_EON_TPTA;
    e.value = v;
    bta_rds_raise(BTA_RDS_EON_BIT, BTA_RDS_EON_EVT, &e);
  }
}
