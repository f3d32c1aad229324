// The chip model's FM core as a chip behaves, each case from its own band
// file: the RDS waterline flag stands while the FIFO is that full, block C
// of a version-B group comes labelled C', a station's group mix is the one
// given, the search threshold decides on every channel (a strong noise
// channel, a station's spread onto its neighbours), the SNR follows the
// RSSI over the noise floor unless given, and the band scan reports a
// station's carrier offset. Register accesses are made as the receiver
// makes them (vendor command 0xFC15 parameters).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/fm/bta_rds_api.h"
#include "tools/chipmodel/fm_core.h"

namespace {

using zml::chipmodel::FmCore;

struct Chip {
  FmCore fm;
  uint64_t now = 1000;
  std::vector<uint8_t> cmd(std::vector<uint8_t> p) {
    std::string note;
    return fm.command(p.data(), p.size(), now, &note);
  }
  void write8(uint8_t reg, uint8_t v) { cmd({reg, 0, v}); }
  void write16(uint8_t reg, uint16_t v) { cmd({reg, 0, uint8_t(v), uint8_t(v >> 8)}); }
  std::vector<uint8_t> read(uint8_t reg, uint8_t n) {
    std::vector<uint8_t> r = cmd({reg, 1, n});
    return r.size() > 3 ? std::vector<uint8_t>(r.begin() + 3, r.end()) : std::vector<uint8_t>{};
  }
  uint16_t flags() {
    const auto f = read(0x12, 2);
    return uint16_t(f[0] | f[1] << 8);
  }
  void run(uint64_t ms) {
    for (uint64_t end = now + ms; now < end;) {
      now += 10;
      fm.tick(now);
    }
  }
  // Tune (command 1) or seek (command 2) from f in register units, to its end.
  void op(uint8_t command, uint16_t f) {
    write16(0x0A, f);
    write8(0x09, command);
    run(2000);
  }
  uint16_t freq() {
    const auto f = read(0x0A, 2);
    return uint16_t(f[0] | f[1] << 8);
  }
  size_t events() { return fm.take_events().size(); }
};

constexpr uint16_t reg_of(double mhz) { return uint16_t(int(mhz * 1000 + 0.5) - 64000); }

struct BandRow {
  const char* name;
  const char* band;
  std::function<void(Chip&)> check;
};
void PrintTo(const BandRow& r, std::ostream* os) { *os << r.name; }

class FmCoreBandTest : public ::testing::TestWithParam<BandRow> {};

TEST_P(FmCoreBandTest, BehavesAsAChip) {
  char path[] = "/tmp/zml-fm-core-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string band = GetParam().band;
  ASSERT_EQ(write(fd, band.data(), band.size()), ssize_t(band.size()));
  close(fd);
  Chip chip;
  std::string error;
  const bool loaded = chip.fm.load(path, &error);
  unlink(path);
  ASSERT_TRUE(loaded) << error;
  chip.write8(0x00, 3);  // FM and RDS on
  GetParam().check(chip);
}

// What the decoder makes of a FIFO read.
std::set<std::string> g_items;
void rds_cback(uint8_t event, void* p, uint8_t) {
  if (event == BTA_RDS_PS_EVT) g_items.insert("PS " + std::string(static_cast<char*>(p), 8));
  if (event == BTA_RDS_RT_EVT && static_cast<tBTA_RDS_RT*>(p)->complete)
    g_items.insert("RT " + std::string(static_cast<tBTA_RDS_RT*>(p)->p_text));
}
void decode_fifo(Chip& chip, int seconds, std::vector<uint8_t>* blocks = nullptr) {
  g_items.clear();
  BTA_FmRDSInitDecoder();
  ASSERT_EQ(BTA_FmRDSRegister(0, 0x3FFFF, rds_cback, 1), BTA_RDS_OK);
  BTA_FmRDSResetDecoder(1);
  for (int s = 0; s < seconds; ++s) {
    chip.run(1000);
    const std::vector<uint8_t> r = chip.read(0x80, 240);
    size_t len = 0;
    while (len + 3 <= r.size() && !(r[len] == 0x7C && r[len + 1] == 0xFF && r[len + 2] == 0xFF)) len += 3;
    if (blocks) blocks->insert(blocks->end(), r.begin(), r.begin() + long(len));
    BTA_FmRDSDecode(1, r.data(), uint16_t(len));
  }
}

const BandRow kRows[] = {
    {"WaterlineFlagStandsWhileTheFifoHoldsTheWaterline",
     "rds-rate 40\nstation 98.1\n  pi C201\n  ps \"FULL\"\n",
     [](Chip& c) {
       c.write8(0x14, 8);
       c.op(1, reg_of(98.1));
       c.write16(0x10, 0x0200);
       c.flags();  // clears what the tune raised
       c.events();
       c.run(1000);  // the FIFO fills and stays full: nothing reads it
       EXPECT_EQ(c.flags() & 0x0200, 0x0200);
       EXPECT_GE(c.events(), 1u);
       c.run(200);  // still full: the flag comes again, with its interrupt
       EXPECT_EQ(c.flags() & 0x0200, 0x0200);
       EXPECT_GE(c.events(), 1u);
     }},
    {"ArmingARaisedFlagInterruptsAtOnce",
     "rds-rate 40\nstation 98.1\n  pi C201\n  ps \"FULL\"\n",
     [](Chip& c) {
       c.op(1, reg_of(98.1));
       c.write16(0x10, 0x0003);
       c.events();
       c.run(500);
       EXPECT_EQ(c.events(), 0u);  // the waterline stands, unarmed
       c.write16(0x10, 0x0200);
       EXPECT_EQ(c.events(), 1u);
     }},
    {"VersionBBlockCIsLabelledCPrime",
     "rds-rate 10\nstation 98.1\n  pi C201\n  ps \"ZERO B\"\n  rt \"Text in 2A\"\n  groups 0B 2A\n",
     [](Chip& c) {
       c.op(1, reg_of(98.1));
       std::vector<uint8_t> b;
       decode_fifo(c, 3, &b);
       size_t version_b = 0, version_a = 0;
       for (size_t g = 0; g + 12 <= b.size(); g += 12) {
         ASSERT_EQ(b[g] >> 4, 0) << g;  // whole groups from the first block
         const bool vb = (b[g + 4] & 0x08) != 0;
         EXPECT_EQ(b[g + 6] >> 4, vb ? 4 : 2) << g;
         ++(vb ? version_b : version_a);
       }
       EXPECT_GT(version_b, 0u);
       EXPECT_GT(version_a, 0u);
       EXPECT_TRUE(g_items.count("PS ZERO B  "));
       EXPECT_TRUE(g_items.count("RT Text in 2A"));
     }},
    {"StationWithVersionBGroupsOnly",
     "rds-rate 10\nstation 98.1\n  pi C201\n  ps \"ONLY 0B\"\n  rt \"Text in 2B\"\n  af A 99.5 101.2\n  ct 2026-12-27 08:30 2\n"
     "  groups 0B 2B\n",
     [](Chip& c) {
       c.op(1, reg_of(98.1));
       std::vector<uint8_t> b;
       decode_fifo(c, 3, &b);
       ASSERT_FALSE(b.empty());
       for (size_t g = 0; g + 12 <= b.size(); g += 12) {
         const int type = b[g + 4] >> 3;  // every group 0B or 2B: no AF list, no clock time
         EXPECT_TRUE(type == 0x01 || type == 0x05) << g << " " << type;
       }
       EXPECT_EQ(g_items, (std::set<std::string>{"PS ONLY 0B ", "RT Text in 2B"}));
     }},
    {"SeekStopsOnANoiseChannelAboveTheThreshold",
     "noise-at 95.0 60\nstation 98.1\n  rssi 40\n",
     [](Chip& c) {
       c.write8(0x07, 0x80 | 85);  // up, threshold -85 dBm
       c.op(2, reg_of(94.0));
       EXPECT_EQ(c.freq(), reg_of(95.0));
       EXPECT_EQ(c.flags() & 0x0003, 0x0001);
       EXPECT_EQ(c.read(0x0F, 1)[0], 128 - 60);
     }},
    {"StationSpreadsOntoItsNeighbours",
     "station 98.1\n  rssi 40\n  spread 30 50\n",
     [](Chip& c) {
       c.write8(0x07, 0x80 | 85);
       c.op(2, reg_of(97.5));  // 97.9 at -90 is below, 98.0 at -70 above the threshold
       EXPECT_EQ(c.freq(), reg_of(98.0));
       EXPECT_EQ(c.read(0x0F, 1)[0], 128 - 70);
       c.op(1, reg_of(97.9));
       EXPECT_EQ(c.read(0x0F, 1)[0], 128 - 90);
     }},
    {"SnrFollowsTheRssiOverTheNoiseFloorUnlessGiven",
     "noise 100\nstation 98.1\n  rssi 40\nstation 99.5\n  rssi 45\n  snr 20\n",
     [](Chip& c) {
       c.op(1, reg_of(98.1));
       EXPECT_EQ(c.read(0xDF, 1)[0], 60);
       EXPECT_EQ(c.fm.control({"fm-set", "98.1", "rssi", "95"}, c.now), "ok");
       EXPECT_EQ(c.read(0xDF, 1)[0], 5);
       c.op(1, reg_of(99.5));
       EXPECT_EQ(c.read(0xDF, 1)[0], 20);
     }},
    {"BandScanRecordsGiveTheCarrierOffset",
     "station 66.0\n  rssi 40\n  cos 30\nstation 70.0\n  rssi 50\n  cos -20\n",
     [](Chip& c) {
       c.cmd({0xFB, 0, 0xE0, 0xAB, 0x08, 0x07});  // boundary 44000 high, 1800 low
       c.write8(0xFC, 3);                         // records with SNR
       c.write8(0xFE, 10);
       c.write8(0x07, 0x80 | 85);
       c.op(2, 1800);
       const auto r = c.read(0xFF, 15);
       EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 4), (std::vector<uint8_t>{0xD0, 0x07, 128 - 40, 30}));
       EXPECT_EQ(std::vector<uint8_t>(r.begin() + 5, r.begin() + 9),
                 (std::vector<uint8_t>{0x70, 0x17, 128 - 50, uint8_t(-20)}));
       // The carrier itself is the station's.
       c.op(1, 2030);
       EXPECT_EQ(c.read(0x0F, 1)[0], 128 - 40);
     }},
};

INSTANTIATE_TEST_SUITE_P(Bands, FmCoreBandTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
