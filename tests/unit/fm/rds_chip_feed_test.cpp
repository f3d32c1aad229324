// The chip model's FM core feeding the RDS decoder, as the receiver does:
// the core is powered with RDS, tuned to a station of a band file, and its
// FIFO read (240 bytes, cut at the end marker) goes to the decoder. Every
// item the band file gives must come out exactly, also with corrected and
// uncorrectable blocks at several rates (those blocks count in the
// statistics and never corrupt an item).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/fm/bta_rds_api.h"
#include "tools/chipmodel/fm_core.h"

namespace {

using zml::chipmodel::FmCore;

// The callback files what the decoder reports here as text, and the test compares it once the
// whole feed is over. Sets drop the repeats of a station that sends its items over and over, while
// a corrupted item stays as an extra element and breaks the equality checks.
struct Seen {
  std::set<std::string> ps, rt, pty, af, eon, rtp, ct;
  // Overwritten by each end-of-call event, so the test sees the latest report. It reads entry 1 as
  // corrected blocks and entry 3 as uncorrectable ones.
  uint32_t stats[4] = {};
};
// The callback gets no user pointer, so the test points this at its local Seen before it
// registers.
Seen* g_seen;

void cback(uint8_t event, void* p, uint8_t) {
  char b[128];
  switch (event) {
    case BTA_RDS_PS_EVT: g_seen->ps.insert(std::string(static_cast<char*>(p), 8)); break;
    case BTA_RDS_RT_EVT: {
      auto* r = static_cast<tBTA_RDS_RT*>(p);
      // Texts still being collected are dropped, since with segments missing they would add
      // strings to rt that the band file does not hold.
      if (r->complete) g_seen->rt.insert(r->p_text);
      break;
    }
    case BTA_RDS_TPY_EVT: {
      auto* t = static_cast<tBTA_RDS_PTY*>(p);
      g_seen->pty.insert(std::to_string(t->pty) + " " + std::string(t->p_name, 8));
      break;
    }
    case BTA_RDS_AF_EVT: {
      auto* af = static_cast<tBTA_RDS_AF_CB*>(p);
      // The ordered set makes the text independent of the order of transmission: 103.3 99.5 101.2
      // 102.2 104.4 comes out as 9950 10120 10220 10330 10440.
      std::set<int> f;
      for (int i = 0; i < af->list.num_af; ++i) f.insert(af->list.af_freq[i]);
      std::string s = af->method == 1 ? "A" : "B";
      for (int x : f) s += " " + std::to_string(x);
      g_seen->af.insert(s);
      break;
    }
    case BTA_RDS_CT_EVT: {
      auto* c = static_cast<tBTA_RDS_CT*>(p);
      std::snprintf(b, sizeof b, "%u %02d:%02d %c%d", c->mjd, c->hour, c->minute, c->sign ? '-' : '+', c->offset);
      g_seen->ct.insert(b);
      break;
    }
    case BTA_RDS_EON_EVT: {
      auto* e = static_cast<tBTA_RDS_EON*>(p);
      if (e->type == BTA_RDS_EON_PS) g_seen->eon.insert(std::to_string(e->pi) + " PS " + std::string(e->p_name, 8));
      if (e->type == BTA_RDS_EON_PTY) g_seen->eon.insert(std::to_string(e->pi) + " PTY " + std::string(e->p_name, 8));
      if (e->type == BTA_RDS_EON_AF) {
        std::string s = std::to_string(e->pi) + " AF";
        for (int i = 0; i < e->p_af->list.num_af; ++i) s += " " + std::to_string(e->p_af->list.af_freq[i]);
        g_seen->eon.insert(s);
      }
      break;
    }
    case BTA_RDS_RTP_EVT: {
      auto* r = static_cast<tBTA_RDS_RTP*>(p);
      std::string s;
      for (int i = 0; i < r->tag_cnt; ++i)
        s += std::to_string(r->tag[i].content) + "/" + std::to_string(r->tag[i].start) + "/" +
             std::to_string(r->tag[i].len) + " ";
      g_seen->rtp.insert(s);
      break;
    }
    case BTA_RDS_END_EVT: {
      auto* st = static_cast<uint32_t*>(p);
      for (int i = 0; i < 4; ++i) g_seen->stats[i] = st[i];
      break;
    }
    default:
      break;
  }
}

// Sends one register access: the register, 0 to write or 1 to read, then the value or the byte
// count. A read's reply has three bytes before the data, the first of them a status.
std::vector<uint8_t> cmd(FmCore& fm, std::vector<uint8_t> p, uint64_t now) {
  std::string note;
  return fm.command(p.data(), p.size(), now, &note);
}

struct ErrRow {
  const char* name;
  // Shares of the blocks, printed into the band file with three decimals. A rate below 0.0005
  // would be written as 0.000 while the test still expected errors.
  double corrected, uncorrectable;
};
void PrintTo(const ErrRow& r, std::ostream* os) { *os << r.name; }

class RdsChipFeedTest : public ::testing::TestWithParam<ErrRow> {};

TEST_P(RdsChipFeedTest, ItemsComeOutAsTheBandFileSays) {
  const ErrRow& row = GetParam();
  char path[] = "/tmp/zml-fm-feed-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  char band[1024];
  std::snprintf(band, sizeof band,
                "rds-rate 11.4\nseed 7\nstation 98.1\n  pi C201\n  pty 5\n  ps \"ZML ONE\"\n"
                "  rt \"Hello from the band file\"\n  rt \"Second text, the B one\"\n  rt-repeat 2\n"
                "  af A 103.3 99.5 101.2 102.2 104.4\n  ct 2026-12-27 08:30 2\n"
                "  eon C202 ps \"OTHER\" af 95.0 96.0 pty 3\n  rtplus 1 0 5 4 11 6\n  errors %.3f %.3f\n",
                row.corrected, row.uncorrectable);
  ASSERT_GT(write(fd, band, std::strlen(band)), 0);
  close(fd);
  FmCore fm;
  std::string error;
  ASSERT_TRUE(fm.load(path, &error)) << error;
  unlink(path);

  Seen seen;
  g_seen = &seen;
  // Mode 0 selects the RDS programme type names, so PTY 5 is expected as Educate; the RBDS table
  // would give Rock.
  BTA_FmRDSInitDecoder();
  ASSERT_EQ(BTA_FmRDSRegister(0, 0x3FFFF, cback, 1), BTA_RDS_OK);
  BTA_FmRDSResetDecoder(1);

  uint64_t now = 1000;
  cmd(fm, {0x00, 0, 3}, now);              // FM and RDS on
  // The value goes low byte first (34100 = 0x8534) and counts kHz above 64 MHz: 64000 + 34100 =
  // 98100. It must be set before the tune that uses it.
  cmd(fm, {0x0A, 0, 0x34, 0x85}, now);     // 98.1 MHz = 34100
  cmd(fm, {0x09, 0, 1}, now);              // tune
  now += 100;
  fm.tick(now);
  // Two minutes of the station, read every second as the waterline would.
  for (int s = 0; s < 120; ++s) {
    // At 11.4 groups of 12 bytes a second about 137 bytes gather between reads, so 240 bytes a
    // time keep up with the station.
    now += 1000;
    fm.tick(now);
    const std::vector<uint8_t> r = cmd(fm, {0x80, 1, 240}, now);
    ASSERT_EQ(r.size(), 3u + 240u);
    ASSERT_EQ(r[0], 0);
    // Counts the bytes before the marker 7C FF FF. Steps of three stay on block boundaries, and an
    // empty FIFO gives 0.
    size_t len = 0;
    while (len + 3 <= 240 && !(r[3 + len] == 0x7C && r[4 + len] == 0xFF && r[5 + len] == 0xFF)) len += 3;
    BTA_FmRDSDecode(1, r.data() + 3, uint16_t(len));
  }
  EXPECT_EQ(seen.ps, std::set<std::string>{"ZML ONE "});
  EXPECT_EQ(seen.rt, (std::set<std::string>{"Hello from the band file", "Second text, the B one"}));
  EXPECT_EQ(seen.pty, std::set<std::string>{"5 Educate "});
  EXPECT_EQ(seen.af, std::set<std::string>{"A 9950 10120 10220 10330 10440"});
  EXPECT_EQ(seen.ct, std::set<std::string>{"61401 08:30 +2"});
  // Membership is tested here, not equality, because EON names are reported while they fill up and
  // the set may hold partial ones such as "OT". The keys carry the PI in decimal.
  EXPECT_TRUE(seen.eon.count(std::to_string(0xC202) + " PS OTHER   ")) << seen.eon.size();
  EXPECT_TRUE(seen.eon.count(std::to_string(0xC202) + " PTY Info    "));
  EXPECT_TRUE(seen.eon.count(std::to_string(0xC202) + " AF 9500 9600"));
  EXPECT_EQ(seen.rtp, std::set<std::string>{"1/0/5 4/11/6 "});
  EXPECT_GT(seen.stats[0], 0u);
  // Checked in both directions: the counter must rise when the row asks for errors and stay at
  // zero when it does not.
  EXPECT_EQ(seen.stats[1] > 0, row.corrected > 0);
  EXPECT_EQ(seen.stats[3] > 0, row.uncorrectable > 0);
}

INSTANTIATE_TEST_SUITE_P(BlockErrors, RdsChipFeedTest,
                         ::testing::Values(ErrRow{"NoErrors", 0, 0}, ErrRow{"FewErrors", 0.02, 0.01},
                                           ErrRow{"ManyErrors", 0.10, 0.05}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
