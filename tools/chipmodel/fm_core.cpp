// The FM receiver core of the chip model. It has no thread and no timer of
// its own: the model's one poll loop passes the time into every call and
// asks next_due() when to call again, so that tunes, seeks, scans and the
// RDS stream move on with the clock and the core needs no lock. The RDS FIFO
// is filled with as many groups as the rate gives for the time since RDS
// started, so a late call catches up instead of slowing the stream; block
// errors come from a generator seeded by the band file, so a band file
// gives the same errors in the same order on every run.
#include "tools/chipmodel/fm_core.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kernel/byte_stream.h"
#include "tools/common/tool_text.h"

namespace zml::chipmodel {
namespace {

// Registers the host writes are kept as raw bytes in regs_, and reg16() reads them low byte first.
// Reads of the RSSI, SNR, flag, RDS data, AF failure and preset registers are answered by
// command() from the model's state instead, so a value written to one of those does not come back.
constexpr uint8_t kRegRdsSys = 0x00, kRegFmCtrl = 0x01, kRegAudPause = 0x04, kRegSchCtl = 0x07,
                  kRegSearchSnr = 0x08, kRegSchTune = 0x09, kRegFreq = 0x0A, kRegAfFreq = 0x0C, kRegRssi = 0x0F,
                  kRegMask = 0x10, kRegFlag = 0x12, kRegWline = 0x14, kRegBbMac = 0x16, kRegBbMsk = 0x18,
                  kRegPiMac = 0x1A, kRegPiMsk = 0x1C, kRegRdsData = 0x80, kRegAfFailure = 0x90, kRegSnr = 0xDF,
                  kRegBlend = 0xF9, kRegBoundary = 0xFB, kRegMethod = 0xFC, kRegStep = 0xFD, kRegPresetMax = 0xFE,
                  kRegPresetSta = 0xFF;
// raise() collects these bits in flags_, and a read of the flag register returns the set and
// clears it in one step.
constexpr uint16_t kFlagDone = 0x0001, kFlagFail = 0x0002, kFlagPause = 0x0010, kFlagStereo = 0x0020,
                   kFlagWline = 0x0200, kFlagBbMatch = 0x0800;
// 128 blocks are 32 groups of four; feed() drops the oldest block to make room for a new one.
constexpr size_t kFifoBlocks = 128;
constexpr uint8_t kStatusInvalid = 0x12;
// At 100 kHz a sample, 200 samples span 20 MHz, and the sweep also stops at the top of the band.
constexpr int kSweepSamples = 200;

// Converts MHz text to the register unit, kHz above 64 MHz: "98.1" gives 34100. Rounding matters
// because 98.1 has no exact binary form, and truncation could land one kHz low. Trailing text is
// refused, and *reg is written only on success.
bool mhz(const std::string& s, uint16_t* reg) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end || v < 64.0 || v > 130.0) return false;
  *reg = static_cast<uint16_t>(std::lround(v * 1000.0) - 64000);
  return true;
}
// The same frequency in units of 10 kHz, which the AF codes are built on: "98.1" gives 9810. The
// sum is done in int, so adding 64000 cannot wrap at 16 bits.
bool mhz10(const std::string& s, uint16_t* f10) {
  uint16_t reg;
  if (!mhz(s, &reg)) return false;
  *f10 = static_cast<uint16_t>((reg + 64000) / 10);
  return true;
}
// Leaves *out alone when the word is neither on nor off, so load() falls through to its "cannot
// read" error.
bool onoff(const std::string& s, bool* out) {
  if (s == "on") *out = true;
  else if (s == "off") *out = false;
  else return false;
  return true;
}
// "N" or "N T:V T:V..." (T in ms since the chip tuned to the station).
bool schedule(const std::vector<std::string>& w, size_t from, Schedule* out) {
  // The defaults go first, so a later rssi or snr line replaces an earlier one instead of adding
  // to it. The points keep the order of the line and are not sorted; Schedule::at() lets the last
  // point that has come due win, so times must rise to play as written.
  out->points.clear();
  long v;
  if (from >= w.size() || !tools::read_number(w[from], 0, 127, &v)) return false;
  out->points.push_back({0, int(v)});
  for (size_t i = from + 1; i < w.size(); ++i) {
    const size_t c = w[i].find(':');
    long t;
    if (c == std::string::npos || !tools::read_number(w[i].substr(0, c), 0, 86400000, &t) || !tools::read_number(w[i].substr(c + 1), 0, 127, &v))
      return false;
    out->points.push_back({uint32_t(t), int(v)});
  }
  return true;
}

// Block B: group type code (number << 1 | version), TP, PTY and the five low bits.
uint16_t b_word(const Station& s, int type, int low5) {
  // For example 2B has code 5: with TP on, PTY 10 and low bits 3 the word is 0x2800 | 0x0400 |
  // 0x0140 | 3 = 0x2D43. The version ends up as bit 0x0800, which feed() tests to label block C.
  return static_cast<uint16_t>((type << 11) | ((s.tp ? 1 : 0) << 10) | ((s.pty & 0x1F) << 5) | (low5 & 0x1F));
}
// The first character goes in the high byte, so "AB" gives 0x4142. Positions past the end read as
// spaces, so callers may ask beyond a short text.
uint16_t chars(const std::string& t, size_t i) {
  const uint8_t a = i < t.size() ? uint8_t(t[i]) : ' ';
  const uint8_t b = i + 1 < t.size() ? uint8_t(t[i + 1]) : ' ';
  return static_cast<uint16_t>((a << 8) | b);
}
// The af lines are held to 87.6 to 107.9 MHz, which gives codes 1 to 204: 8760 becomes 1 and 10790
// becomes 204.
uint8_t af_code(uint16_t f10) { return static_cast<uint8_t>((f10 - 8750) / 10); }

// Method A: {count, f1} {f2, f3} ...; method B: {count, tuned} then each AF
// with the tuned frequency, lower code first.
std::vector<std::pair<uint8_t, uint8_t>> af_pairs(char method, uint16_t tuned10, const std::vector<uint16_t>& af) {
  std::vector<std::pair<uint8_t, uint8_t>> p;
  // 224 says that no AF follows and 205 is the filler code. The result therefore has at least one
  // pair, which build_groups() needs because it takes remainders by the number of pairs.
  if (af.empty()) return {{224, 205}};
  if (method == 'B') {
    const uint8_t t = af_code(tuned10);
    p.push_back({uint8_t(224 + 2 * af.size() + 1), t});
    for (uint16_t f : af) {
      const uint8_t c = af_code(f);
      p.push_back({std::min(c, t), std::max(c, t)});
    }
    return p;
  }
  std::vector<uint8_t> codes;
  for (uint16_t f : af) codes.push_back(af_code(f));
  // The count shares its pair with the first code, so the rest pair up from index 1 and an even
  // number of AFs leaves one half empty, filled with 205. Two AFs give {226, f1} {f2, 205}; three
  // give {227, f1} {f2, f3}.
  p.push_back({uint8_t(224 + codes.size()), codes[0]});
  for (size_t i = 1; i < codes.size(); i += 2) p.push_back({codes[i], i + 1 < codes.size() ? codes[i + 1] : uint8_t(205)});
  return p;
}

// Modified Julian Day of a date. January and February count as months 13 and 14 of the year
// before, so that a leap day falls at the end of the counted year. For 2000-01-01, l is 1 and the
// sum is 14956 + 1 + 36159 + 428 = 51544.
uint32_t mjd_of(int y, int m, int d) {
  const int l = (m == 1 || m == 2) ? 1 : 0;
  return static_cast<uint32_t>(14956 + d + int((y - 1900 - l) * 365.25) + int((m + 1 + l * 12) * 30.6001));
}

std::vector<uint8_t> le(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

}  // namespace

// The value in force ms after tuning. With points {0, 40} and {500, 60} it is 40 at 499 and 60
// from 500 on. The scan does not stop at the first match, since later points override earlier
// ones; an empty schedule gives 100.
int Schedule::at(uint32_t ms) const {
  int v = points.empty() ? 100 : points[0].second;
  for (const auto& [t, val] : points)
    if (ms >= t) v = val;
  return v;
}

// The text and the chain of tests in load() are kept apart, so a new setting has to be added to
// both.
const char FmCore::kBandHelp[] =
    "Band file (--band FILE): one setting a line, '#' starts a comment.\n"
    "  rds-rate N      RDS groups a second into the FIFO (default 11.4)\n"
    "  step-ms N       time a seek spends on each channel (default 2)\n"
    "  tune-ms N       time a tune or AF jump takes (default 20)\n"
    "  noise N         RSSI magnitude where no station is (default 100: -100 dBm)\n"
    "  seed N          seed of the block errors and the noise\n"
    "  noise-at MHZ N  that channel's RSSI magnitude where no station is\n"
    "  station MHZ     starts a station; the lines below it describe it:\n"
    "    rssi N [MS:N...]  magnitude (40 = -40 dBm), changing MS after the chip tuned to it\n"
    "    snr N [MS:N...]   SNR in dB, the same way (default: the noise level less the RSSI)\n"
    "    spread N [M]      the station is N dB weaker 100 kHz away (and M dB 200 kHz away)\n"
    "    cos N             carrier offset in kHz (-128 to 127) the band scan reports\n"
    "    groups TYPE...    the group types sent: 0A 0B (PS), 2A 2B (RT), 3A (RT+), 4A (CT), 14A (EON);\n"
    "                      default all the station's items need, PS and RT by version A\n"
    "    stereo on|off     pi HEX     pty N     tp on|off     ta on|off     ms music|speech\n"
    "    ps \"TEXT\"         the 8-character programme service name (groups 0A or 0B)\n"
    "    rt \"TEXT\"         a radio text (groups 2A, or 2B: 32 characters); several rt lines alternate A/B\n"
    "    rt-repeat N       cycles each radio text is sent before the next (default 3)\n"
    "    af A|B MHZ...     alternate frequencies, coded by method A or B (group 0A)\n"
    "    ct YYYY-MM-DD HH:MM [+|-HALFHOURS]  clock time (group 4A)\n"
    "    eon HEXPI [ps \"TEXT\"] [af MHZ...] [pty N] [ta on]   other network (group 14A)\n"
    "    rtplus TYPE START LEN [TYPE START LEN]  RadioText Plus tags (groups 3A and 11A)\n"
    "    errors CORRECTED UNCORRECTABLE  fractions of blocks with those descriptors\n"
    "    group A B C D     a raw group, four hexadecimal words\n";

FmCore::FmCore() { power_off(); }

// Returns the registers, the tuned state and the queues to their start values. The stations and
// noise settings, the forced failures and the interrupt and group counters are not touched, so
// they outlive this call.
void FmCore::power_off() {
  regs_.clear();
  regs_[kRegStep] = {100};
  flags_ = 0;
  // 23500 is 87.5 MHz, the bottom of the default band.
  cur_ = 23500;
  op_.reset();
  fifo_.clear();
  groups_.clear();
  preset_sta_.clear();
  af_failure_ = 0;
  events_.clear();
}

// Reads the file line by line and stops at the first line it cannot use, with path and line number
// in *error. What the lines before it set stays set, and stations are added to those already
// there.
bool FmCore::load(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": cannot open";
    return false;
  }
  // The station that the following lines describe. It is set again after each push_back, because
  // adding a station may move the ones stored before it.
  Station* st = nullptr;
  std::string line;
  int n = 0;
  auto bad = [&](const std::string& what) {
    *error = path + ":" + std::to_string(n) + ": " + what;
    return false;
  };
  while (std::getline(in, line)) {
    ++n;
    const auto w = tools::split_words(line, {.quotes = true, .comments = true});
    if (w.empty()) continue;
    if (w[0] == "\"unterminated") return bad("unterminated quote");
    const std::string& k = w[0];
    long v;
    if (k == "rds-rate" && w.size() == 2) {
      rds_rate_ = std::strtod(w[1].c_str(), nullptr);
      // Text that strtod cannot read gives 0 and is refused here too. The rate must stay above
      // zero because next_due() divides by it.
      if (rds_rate_ <= 0 || rds_rate_ > 1000) return bad("rds-rate out of range");
    } else if (k == "step-ms" && w.size() == 2 && tools::read_number(w[1], 0, 10000, &v)) {
      step_ms_ = uint32_t(v);
    } else if (k == "tune-ms" && w.size() == 2 && tools::read_number(w[1], 0, 10000, &v)) {
      tune_ms_ = uint32_t(v);
    } else if (k == "noise" && w.size() == 2 && tools::read_number(w[1], 1, 127, &v)) {
      noise_ = int(v);
    } else if (k == "seed" && w.size() == 2 && tools::read_number(w[1], 0, 0x7FFFFFFF, &v)) {
      seed_ = uint32_t(v);
    } else if (k == "station" && w.size() == 2) {
      Station s;
      if (!mhz(w[1], &s.freq)) return bad("station frequency");
      s.rssi.points = {{0, 40}};
      // This 0 is only a placeholder: snr_set stays off until an snr line is read, and snr_of()
      // then works the SNR out from the noise and the RSSI.
      s.snr.points = {{0, 0}};
      stations_.push_back(s);
      st = &stations_.back();
    } else if (k == "noise-at" && w.size() == 3) {
      uint16_t f;
      if (!mhz(w[1], &f) || !tools::read_number(w[2], 1, 127, &v)) return bad("noise-at MHZ N");
      noise_at_[f] = int(v);
    } else if (!st) {
      // The branches above work without a station and the ones below write through st, so this
      // test has to stand between them. A malformed global setting before the first station also
      // ends here, which is why the message names both cases.
      return bad("unknown setting or a station setting before any station");
    } else if (k == "rssi" || k == "snr") {
      if (!schedule(w, 1, k == "rssi" ? &st->rssi : &st->snr)) return bad(k + " N [MS:N...]");
      if (k == "snr") st->snr_set = true;
    } else if (k == "spread" && (w.size() == 2 || w.size() == 3)) {
      long m = 0;
      // Without the second number m stays 0, which rssi_of() takes as no spread at 200 kHz.
      if (!tools::read_number(w[1], 1, 127, &v) || (w.size() == 3 && !tools::read_number(w[2], 1, 127, &m))) return bad("spread N [M]");
      st->spread1 = int(v);
      st->spread2 = int(m);
    } else if (k == "cos" && w.size() == 2 && tools::read_number(w[1], -128, 127, &v)) {
      st->cos = int8_t(v);
    } else if (k == "groups" && w.size() >= 2) {
      st->groups.clear();
      for (size_t i = 1; i < w.size(); ++i) {
        // 11A is not in the list because its tags go out together with the 3A group that announces
        // them.
        if (w[i] != "0A" && w[i] != "0B" && w[i] != "2A" && w[i] != "2B" && w[i] != "3A" && w[i] != "4A" &&
            w[i] != "14A")
          return bad("groups: 0A 0B 2A 2B 3A 4A 14A");
        st->groups.push_back(w[i]);
      }
    } else if (k == "stereo" && w.size() == 2 && onoff(w[1], &st->stereo)) {
    } else if (k == "tp" && w.size() == 2 && onoff(w[1], &st->tp)) {
    } else if (k == "ta" && w.size() == 2 && onoff(w[1], &st->ta)) {
    } else if (k == "ms" && w.size() == 2 && (w[1] == "music" || w[1] == "speech")) {
      st->music = w[1] == "music";
    } else if (k == "pi" && w.size() == 2 && tools::read_number(w[1], 1, 0xFFFF, &v, 16)) {
      st->pi = uint16_t(v);
    } else if (k == "pty" && w.size() == 2 && tools::read_number(w[1], 0, 31, &v)) {
      st->pty = uint8_t(v);
    } else if (k == "ps" && w.size() == 2 && w[1].size() <= 8) {
      st->ps = w[1];
    } else if (k == "rt" && w.size() == 2 && w[1].size() <= 64) {
      st->rt.push_back(w[1]);
    } else if (k == "rt-repeat" && w.size() == 2 && tools::read_number(w[1], 1, 1000, &v)) {
      st->rt_repeat = uint32_t(v);
    } else if (k == "af" && w.size() >= 3 && (w[1] == "A" || w[1] == "B")) {
      st->af_method = w[1][0];
      st->af.clear();
      for (size_t i = 2; i < w.size(); ++i) {
        uint16_t f;
        if (!mhz10(w[i], &f) || f < 8760 || f > 10790) return bad("AF frequency (87.6 to 107.9 MHz)");
        st->af.push_back(f);
      }
      // Method A sends the count as 224 plus the number of AFs, and 25 gives 249, the highest
      // count code RDS has.
      if (st->af.size() > 25) return bad("at most 25 AFs");
    } else if (k == "ct" && (w.size() == 3 || w.size() == 4)) {
      int y, mo, d, h, mi;
      long off = 0;
      if (std::sscanf(w[1].c_str(), "%d-%d-%d", &y, &mo, &d) != 3 || std::sscanf(w[2].c_str(), "%d:%d", &h, &mi) != 2)
        return bad("ct YYYY-MM-DD HH:MM [+-HALFHOURS]");
      // Group 4A has five bits for the size of the offset and one for its sign, hence -31 to 31.
      if (w.size() == 4 && !tools::read_number(w[3], -31, 31, &off)) return bad("ct offset in half hours");
      st->ct = std::array<int, 6>{y, mo, d, h, mi, int(off)};
    } else if (k == "eon" && w.size() >= 2 && tools::read_number(w[1], 1, 0xFFFF, &v, 16)) {
      Station::Eon e;
      e.pi = uint16_t(v);
      for (size_t i = 2; i < w.size(); ++i) {
        if (w[i] == "ps" && i + 1 < w.size()) {
          e.ps = w[++i];
        } else if (w[i] == "pty" && i + 1 < w.size() && tools::read_number(w[i + 1], 0, 31, &v)) {
          e.pty = int(v);
          ++i;
        } else if (w[i] == "ta" && i + 1 < w.size()) {
          // TA shares variant 13 with the PTY, so build_groups() sends it only when pty is not
          // negative.
          e.ta = w[++i] == "on";
        } else if (w[i] == "af") {
          while (i + 1 < w.size()) {
            uint16_t f;
            // The first word that is no frequency ends the list without being consumed, so in "af
            // 89.1 90.2 pty 5" the outer loop still sees pty.
            if (!mhz10(w[i + 1], &f)) break;
            e.af.push_back(f);
            ++i;
          }
        } else {
          return bad("eon HEXPI [ps TEXT] [af MHZ...] [pty N] [ta on]");
        }
      }
      st->eon.push_back(e);
    } else if (k == "rtplus" && (w.size() == 4 || w.size() == 7)) {
      for (size_t i = 1; i + 2 < w.size(); i += 3) {
        long c, s, l;
        // The limits follow the field widths in group 11A: six bits for the first tag's length,
        // five for the second's, which starts at word 4. Only the first two stored tags are sent.
        if (!tools::read_number(w[i], 0, 63, &c) || !tools::read_number(w[i + 1], 0, 63, &s) || !tools::read_number(w[i + 2], 0, i == 1 ? 63 : 31, &l))
          return bad("rtplus TYPE START LEN");
        st->rtplus.push_back({uint8_t(c), uint8_t(s), uint8_t(l)});
      }
    } else if (k == "errors" && w.size() == 3) {
      st->err_corrected = std::strtod(w[1].c_str(), nullptr);
      st->err_uncorrectable = std::strtod(w[2].c_str(), nullptr);
      // feed() compares one random number from 0 to below 1 with both fractions laid end to end,
      // so together they may not exceed 1.
      if (st->err_corrected < 0 || st->err_uncorrectable < 0 || st->err_corrected + st->err_uncorrectable > 1)
        return bad("errors CORRECTED UNCORRECTABLE (fractions)");
    } else if (k == "group" && w.size() == 5) {
      RdsGroup g;
      for (int i = 0; i < 4; ++i) {
        if (!tools::read_number(w[1 + i], 0, 0xFFFF, &v, 16)) return bad("group A B C D (hexadecimal words)");
        g.w[i] = uint16_t(v);
      }
      st->raw.push_back(g);
    } else {
      return bad("cannot read \"" + line + "\"");
    }
  }
  return true;
}

// Without a groups line the version A types count as sent and the version B types do not, so 0B
// and 2B have to be asked for by name.
bool Station::sends(const char* type) const {
  if (groups.empty()) return type[std::strlen(type) - 1] == 'A';
  for (const std::string& g : groups)
    if (g == type) return true;
  return false;
}

// The station on a channel: its own, or its carrier's when it is offset.
const Station* FmCore::at(uint16_t freq) const {
  // A station at 34100 with cos 50 answers at 34100 and at 34150. When two stations claim a
  // channel, the one earlier in the file wins.
  for (const Station& s : stations_)
    if (s.freq == freq || (s.cos != 0 && uint16_t(s.freq + s.cos) == freq)) return &s;
  return nullptr;
}

// A linear congruential generator modulo 2^32. Its lowest bit merely alternates, so it is shifted
// out. Each draw moves seed_, so adding or removing a call changes the errors of the blocks after
// it.
uint32_t FmCore::rand32() {
  seed_ = seed_ * 1103515245u + 12345u;
  return seed_ >> 1;
}

// A magnitude, so a smaller number is a stronger signal: 40 stands for -40 dBm. A station on the
// channel decides alone; otherwise the noise is used, unless a neighbour's spread is stronger.
int FmCore::rssi_of(uint16_t freq, uint64_t now) const {
  // Schedules run only for the tuned channel; any other channel is judged by its values at time 0,
  // as in a scan.
  const uint32_t t = freq == cur_ ? uint32_t(now - tuned_at_) : 0;
  if (const Station* s = at(freq)) return s->rssi.at(t);
  // The noise varies a little from channel to channel, the same each time,
  // unless the band file gives the channel its own level.
  int m = std::min(127, noise_ + int((freq * 2654435761u) >> 29) - 3);
  // The hash above shifts the noise by -3 to +4, so noise 100 lies between 97 and 104. A noise-at
  // level replaces that value, but a neighbour's spread can still override it below.
  if (auto it = noise_at_.find(freq); it != noise_at_.end()) m = it->second;
  // A station spreads onto its neighbouring channels, weaker.
  for (const Station& s : stations_) {
    // Only distances of exactly 100 and 200 kHz count, so a channel 50 kHz off a station gets
    // plain noise. With rssi 40 and spread 20 the neighbour reads 60, and the minimum keeps the
    // strongest source.
    const int d = std::abs(int(freq) - int(s.freq));
    const int spread = d == 100 ? s.spread1 : d == 200 ? s.spread2 : 0;
    if (spread) m = std::min(m, std::min(127, s.rssi.at(t) + spread));
  }
  return m;
}

// Without an snr line, noise 100 and RSSI 40 give 60 dB. The floor is the global noise level even
// where a noise-at line sets another one.
int FmCore::snr_of(uint16_t freq, uint64_t now) const {
  const Station* s = at(freq);
  if (s && s->snr_set) return s->snr.at(freq == cur_ ? uint32_t(now - tuned_at_) : 0);
  // The signal over the noise floor.
  return std::clamp(noise_ - rssi_of(freq, now), 0, 63);
}

// A register that was not written reads as 0 and a single byte is taken as the low half, so
// callers need no check for presence or length.
uint16_t FmCore::reg16(uint8_t reg) const {
  auto it = regs_.find(reg);
  if (it == regs_.end() || it->second.empty()) return 0;
  return static_cast<uint16_t>(it->second[0] | (it->second.size() > 1 ? it->second[1] << 8 : 0));
}

void FmCore::band(uint16_t* low, uint16_t* high) const {
  auto it = regs_.find(kRegBoundary);
  if (it != regs_.end() && it->second.size() >= 4) {
    const uint16_t h = uint16_t(it->second[0] | it->second[1] << 8), l = uint16_t(it->second[2] | it->second[3] << 8);
    if (h != 0 || l != 0) {
      *low = l;
      *high = h;
      return;
    }
  }
  if (reg16(kRegFmCtrl) & 1) {
    *low = 12000;
    *high = 26000;
  } else {
    *low = 23500;
    *high = 44000;
  }
}

// A bit is latched even when the mask does not arm it, so polling the flag register still sees it.
// Several armed bits in one call make one interrupt event.
void FmCore::raise(uint16_t bits) {
  flags_ |= bits;
  if (bits & reg16(kRegMask)) {
    ++interrupts_;
    events_.push_back({0x04, 0xFF, 0x01, 0x08});
  }
}

// Lays out one full cycle of the station's groups, which feed() sends round and round. The other
// groups are collected first and then woven between the PS groups, so that PS keeps coming during
// a long radio text. Anything that changes the station's data has to call this again.
void FmCore::build_groups(const Station& s) {
  groups_.clear();
  group_idx_ = 0;
  if (!s.rds()) return;
  const uint16_t tuned10 = uint16_t((s.freq + 64000) / 10);
  const auto pairs = af_pairs(s.af_method, tuned10, s.af);
  std::vector<RdsGroup> others;
  if (!s.rt.empty() && s.sends("2A")) {
    const size_t idx = rt_idx_ % s.rt.size();
    std::string t = s.rt[idx];
    // A text under 64 characters ends in a carriage return and is padded to whole groups: "HELLO"
    // grows to 6, then 8 characters, so two groups. A full text makes 16, which just fits the four
    // segment bits.
    if (t.size() < 64) t += '\r';
    while (t.size() % 4) t += ' ';
    for (size_t seg = 0; seg * 4 < t.size(); ++seg)
      others.push_back({{s.pi, b_word(s, 0x4, int(((idx & 1) << 4) | seg)), chars(t, seg * 4), chars(t, seg * 4 + 2)}});
  }
  if (!s.rt.empty() && s.sends("2B")) {
    // Version B: two characters a group in block D, at most 32; block C
    // repeats the PI.
    const size_t idx = rt_idx_ % s.rt.size();
    // Two characters a group and four segment bits leave room for 32 characters; the rest of a
    // longer text is not sent.
    std::string t = s.rt[idx].substr(0, 32);
    if (t.size() < 32) t += '\r';
    if (t.size() % 2) t += ' ';
    for (size_t seg = 0; seg * 2 < t.size(); ++seg)
      others.push_back({{s.pi, b_word(s, 0x5, int(((idx & 1) << 4) | seg)), s.pi, chars(t, seg * 2)}});
  }
  if (s.ct && s.sends("4A")) {
    const auto& c = *s.ct;
    // The day number takes 17 bits, split over blocks B and C: 51544 puts 1 in B and 18776 in C.
    // The hour is split as well, its top bit ending C and its low four starting D, so 23:30 with
    // no offset gives D = 0x7780. The time is the band file's and does not advance.
    const uint32_t mjd = mjd_of(c[0], c[1], c[2]);
    const int off = c[5] < 0 ? -c[5] : c[5];
    others.push_back({{s.pi, b_word(s, 0x8, int((mjd >> 15) & 3)), uint16_t(((mjd & 0x7FFF) << 1) | ((c[3] >> 4) & 1)),
                       uint16_t(((c[3] & 0xF) << 12) | ((c[4] & 0x3F) << 6) | ((c[5] < 0 ? 1 : 0) << 5) | (off & 0x1F))}});
  }
  for (const Station::Eon& e : s.eon) {
    if (!s.sends("14A")) break;
    // The low four bits left free here choose the variant: 0 to 3 carry two PS characters each, 4
    // an AF pair and 13 the PTY with TA. Block D names the other network's PI.
    const uint16_t bb = uint16_t((14 << 12) | ((s.tp ? 1 : 0) << 10) | ((s.pty & 0x1F) << 5));
    std::string ps = e.ps;
    while (ps.size() < 8) ps += ' ';
    if (!e.ps.empty())
      for (int v = 0; v < 4; ++v) others.push_back({{s.pi, uint16_t(bb | v), chars(ps, size_t(2 * v)), e.pi}});
    if (!e.af.empty())
      for (const auto& [b1, b2] : af_pairs('A', 0, e.af)) others.push_back({{s.pi, uint16_t(bb | 4), uint16_t(b1 << 8 | b2), e.pi}});
    if (e.pty >= 0) others.push_back({{s.pi, uint16_t(bb | 13), uint16_t((e.pty << 11) | (e.ta ? 1 : 0)), e.pi}});
  }
  if (!s.rtplus.empty() && s.sends("3A")) {
    // 3A announcing RadioText Plus (AID 0x4BD7) in group 11A, then the tags.
    others.push_back({{s.pi, b_word(s, 0x6, 0x16), 0, 0x4BD7}});
    const auto t1 = s.rtplus[0];
    // A missing second tag is sent as zeros, since the group has room for two.
    const std::array<uint8_t, 3> t2 = s.rtplus.size() > 1 ? s.rtplus[1] : std::array<uint8_t, 3>{0, 0, 0};
    const uint16_t b = b_word(s, 0x16, int((1 << 3) | ((t1[0] >> 3) & 7)));
    // The six-bit types straddle the blocks: the first tag's upper three bits sit in B and its
    // lower three here, and the second tag's top bit ends this word. Type 4, start 0, length 5
    // gives 0x800A when there is no second tag.
    const uint16_t c = uint16_t(((t1[0] & 7) << 13) | ((t1[1] & 0x3F) << 7) | ((t1[2] & 0x3F) << 1) | ((t2[0] >> 5) & 1));
    const uint16_t d = uint16_t(((t2[0] & 0x1F) << 11) | ((t2[1] & 0x3F) << 5) | (t2[2] & 0x1F));
    others.push_back({{s.pi, b, c, d}});
  }
  for (const RdsGroup& g : s.raw) others.push_back(g);
  std::string ps = s.ps;
  while (ps.size() < 8) ps += ' ';
  // The AF pairs go round in order, and so do the PS segments.
  size_t n0 = 4;
  while (n0 % pairs.size() != 0) n0 += 4;
  size_t o = 0;
  const bool g0a = s.sends("0A"), g0b = s.sends("0B");
  // n0 is the first multiple of 4 that the number of AF pairs divides, so three pairs give 12 and
  // the cycle ends with both rounds complete. With neither 0A nor 0B it is 0, and only the other
  // groups are sent.
  if (!g0b) n0 = g0a ? n0 : 0;
  else if (!g0a) n0 = 4;  // version B carries no AF list
  for (size_t i = 0; i < n0; ++i) {
    const int seg = int(i % 4);
    // The decoder information goes out one bit per segment, and the stereo bit belongs to segment
    // 3.
    const int di = (seg == 3 && s.stereo) ? 1 : 0;
    const int low5 = ((s.ta ? 1 : 0) << 4) | ((s.music ? 1 : 0) << 3) | (di << 2) | seg;
    const auto& p = pairs[i % pairs.size()];
    if (g0a) groups_.push_back({{s.pi, b_word(s, 0x0, low5), uint16_t(p.first << 8 | p.second), chars(ps, size_t(2 * seg))}});
    if (g0b) groups_.push_back({{s.pi, b_word(s, 0x1, low5), s.pi, chars(ps, size_t(2 * seg))}});
    // One other group follows each PS step. They repeat when they are few, and the loop below
    // appends those left over: with n0 = 4, a single one is sent four times, while of twelve, four
    // are woven in and eight follow.
    if (!others.empty()) groups_.push_back(others[o++ % others.size()]);
  }
  while (o < others.size()) groups_.push_back(others[o++]);
}

// Restarts everything that depends on the channel: the schedules' time, the FIFO, the radio text
// and the RDS clock. rt_idx_ must be reset before build_groups(), which picks the text by it.
// Tuning to the same channel again restarts all this too.
void FmCore::tune_to(uint16_t freq, uint64_t now) {
  cur_ = freq;
  tuned_at_ = now;
  regs_[kRegFreq] = le(freq);
  fifo_.clear();
  rt_idx_ = 0;
  cycles_ = 0;
  if (const Station* s = at(freq)) build_groups(*s);
  else groups_.clear();
  rds_start_ = now;
  fed_ = 0;
}

// Works out the whole result at once, from the levels at the start, and parks it in op_ with the
// time it comes due; tick() applies it then. Until that time cur_ stays as it is and feed() sends
// nothing. A new command replaces a pending one.
void FmCore::start_op(uint8_t cmd, uint64_t now) {
  uint16_t low, high;
  band(&low, &high);
  const uint16_t f0 = reg16(kRegFreq);
  const int thr = reg16(kRegSchCtl) & 0x7F;
  const bool up = (reg16(kRegSchCtl) & 0x80) != 0;
  const uint8_t method = uint8_t(reg16(kRegMethod));
  Op op;
  op.kind = cmd;
  if (cmd == 1) {
    op.due = now + tune_ms_;
    op.freq = f0;
    op.flags = kFlagDone;
  } else if (cmd == 3) {
    const uint16_t target = reg16(kRegAfFreq);
    const Station* s = at(target);
    const uint16_t msk = reg16(kRegPiMsk);
    op.due = now + tune_ms_;
    // Only the PI bits set in the mask are compared, so a mask of 0 accepts any RDS station. The
    // signal must be strictly stronger than the threshold, that is, its magnitude smaller.
    if (s && s->rds() && (s->pi & msk) == (reg16(kRegPiMac) & msk) && rssi_of(target, now) < thr) {
      op.freq = target;
      op.flags = kFlagDone;
      ++af_ok_;
    } else {
      const bool pi_differs = s && s->rds() && (s->pi & msk) != (reg16(kRegPiMac) & msk);
      ++(pi_differs ? af_pi_fail_ : af_weak_fail_);
      // 0x20 reports a wrong PI. 0x10 stands for the rest: no station, one without RDS, or one too
      // weak.
      af_failure_ = uint8_t((pi_differs ? 2 : 1) << 4);
      // tick() tunes after a failed jump as well, so this returns to the old channel and starts
      // its RDS afresh.
      op.freq = cur_;
      op.flags = kFlagDone | kFlagFail;
    }
  } else if (method == 2) {  // noise sweep
    preset_sta_.clear();
    uint16_t f = f0;
    // One byte a channel, the dBm value plus 128, so -100 dBm is sent as 28. The zero appended
    // after the loop ends the list.
    for (int i = 0; i < kSweepSamples && f <= high; ++i, f = uint16_t(f + 100))
      preset_sta_.push_back(uint8_t(128 - rssi_of(f, now)));
    preset_sta_.push_back(0);
    op.due = now + step_ms_ * preset_sta_.size();
    op.freq = f0;
    op.flags = kFlagDone;
  } else {
    const uint16_t step = reg16(kRegStep) == 50 ? 50 : 100;
    const bool preset = method == 1 || method == 3;
    const size_t rec = method == 3 ? 5 : 4;
    // An unset maximum reads as 0 and is raised to 1, so the scan stops at its first station.
    const unsigned max = std::max<unsigned>(1, reg16(kRegPresetMax) & 0xFF);
    const int snr_min = regs_.count(kRegSearchSnr) ? reg16(kRegSearchSnr) : 0;
    preset_sta_.clear();
    unsigned visited = 0, found = 0;
    uint16_t f = f0, last = 0;
    bool stop = false;
    // The start channel is tested too, so a seek begun on a station that passes ends right there.
    // A start outside the band visits nothing and fails with no delay.
    while (f >= low && f <= high && !stop) {
      ++visited;
      if (rssi_of(f, now) < thr && snr_of(f, now) >= snr_min) {
        last = f;
        ++found;
        if (preset) {
          // A record is the frequency low byte first, the RSSI plus 128 and the carrier offset,
          // with the SNR added in method 3. A station at 98.1 MHz with RSSI 40 and no offset gives
          // 34 85 58 00 in hex.
          const auto lf = le(f);
          preset_sta_.insert(preset_sta_.end(), lf.begin(), lf.end());
          preset_sta_.push_back(uint8_t(128 - rssi_of(f, now)));
          const Station* st = at(f);
          preset_sta_.push_back(uint8_t(st ? st->cos : 0));  // carrier offset
          if (rec == 5) preset_sta_.push_back(uint8_t(snr_of(f, now)));
          stop = found >= max;
        } else {
          stop = true;
        }
      }
      // Preset scans go upwards whatever the direction bit says.
      if (!stop) f = uint16_t(up || preset ? f + step : f - step);
    }
    // A record of zeros marks the end of the list, so a reader needs no count.
    preset_sta_.insert(preset_sta_.end(), rec, 0);
    op.due = now + step_ms_ * visited;
    // A preset scan that runs out of band before reaching its maximum ends on the upper edge. It
    // reports failure only when it found nothing.
    if (found && (!preset || stop)) {
      op.freq = last;
      op.flags = kFlagDone;
    } else {
      op.freq = up || preset ? high : low;
      op.flags = found ? kFlagDone : uint16_t(kFlagDone | kFlagFail);
    }
  }
  fifo_.clear();
  op_ = op;
}

// Brings the FIFO up to the number of groups due since rds_start_: at 11.4 groups a second, 1000
// ms make 11. Counting from the start, not from the last call, keeps rounding from adding up.
void FmCore::feed(uint64_t now) {
  if (reg16(kRegRdsSys) != 3 || op_ || groups_.empty()) return;
  const uint64_t due = uint64_t(double(now - rds_start_) * rds_rate_ / 1000.0);
  const Station* s = at(cur_);
  const uint16_t wl = std::max<uint16_t>(1, reg16(kRegWline));
  const uint16_t bb_msk = reg16(kRegBbMsk);
  while (fed_ < due) {
    ++fed_;
    const RdsGroup& g = groups_[group_idx_];
    for (int b = 0; b < 4; ++b) {
      uint8_t desc = 0;
      uint16_t word = g.w[b];
      if (s) {
        const double r = double(rand32() % 100000) / 100000.0;
        // With errors 0.1 0.02, a number below 0.02 is uncorrectable, one from there to below 0.12
        // is corrected, and the rest are clean.
        if (r < s->err_uncorrectable) {
          desc = 3;
          // The | 1 makes sure that at least one bit changes, even when the random number is 0.
          word = uint16_t(word ^ (rand32() | 1));
        } else if (r < s->err_uncorrectable + s->err_corrected) {
          desc = 1;
        }
      }
      if (fifo_.size() >= kFifoBlocks) fifo_.pop_front();
      // Block C of a version-B group carries offset word C' and is labelled so.
      const int id = (b == 2 && (g.w[1] & 0x0800)) ? 4 : b;
      // A lost block C' gets 0x4C as its first byte, from 4 << 4 and 3 << 2. The data follow high
      // byte first, unlike the registers.
      fifo_.push_back({uint8_t((id << 4) | (desc << 2)), uint8_t(word >> 8), uint8_t(word)});
    }
    // The waterline flag stands while the FIFO holds at least the
    // waterline: read and cleared, it comes again with the next group while
    // the FIFO is still that full.
    if (fifo_.size() >= wl && !(flags_ & kFlagWline)) raise(kFlagWline);
    // The comparison uses the word as sent, not the damaged copy in the FIFO, so block errors do
    // not stop a match. A mask of 0 turns it off.
    if (bb_msk != 0 && (g.w[1] & bb_msk) == (reg16(kRegBbMac) & bb_msk) && !(flags_ & kFlagBbMatch)) raise(kFlagBbMatch);
    ++groups_fed_;
    if (++group_idx_ >= groups_.size()) {
      group_idx_ = 0;
      ++cycles_;
      if (s && s->rt.size() > 1 && cycles_ % s->rt_repeat == 0) {
        ++rt_idx_;
        // This replaces groups_ and so ends the life of g; nothing may use g after this point in
        // the loop.
        build_groups(*s);
      }
    }
  }
}

// Brings the core up to now. A finished operation is applied before feed(), which sends nothing
// while op_ is set.
void FmCore::tick(uint64_t now) {
  if (pause_due_ && now >= pause_due_) {
    pause_due_ = 0;
    raise(kFlagPause);
  }
  if (op_ && now >= op_->due) {
    // A copy, since the reset destroys the stored operation.
    const Op op = *op_;
    op_.reset();
    if (op.kind == 2) {
      regs_[kRegFreq] = le(op.freq);
      tune_to(op.freq, now);
    } else {
      tune_to(op.freq, now);
    }
    const Station* s = at(cur_);
    // The stereo bit joins the done bit in one call, so both make at most one interrupt. A failed
    // operation does not report stereo.
    raise(uint16_t(op.flags | (s && s->stereo && !(op.flags & kFlagFail) ? kFlagStereo : 0)));
  }
  feed(now);
}

// The earliest time at which tick() has work, or 0 when nothing is pending.
uint64_t FmCore::next_due() const {
  uint64_t t = 0;
  auto take = [&t](uint64_t v) {
    if (v && (!t || v < t)) t = v;
  };
  if (op_) take(op_->due);
  take(pause_due_);
  // The same conditions as in feed(), otherwise the poll loop would wake for groups that are not
  // sent. The added millisecond makes up for truncation: at 11.4 a second the first group is due
  // at 87.7 ms, so waking at 87 would find none and 88 finds one.
  if (reg16(kRegRdsSys) == 3 && !op_ && !groups_.empty())
    take(rds_start_ + uint64_t(double(fed_ + 1) * 1000.0 / rds_rate_) + 1);
  return t;
}

// The swap hands the events over and leaves the queue empty, so each is delivered once.
std::vector<std::vector<uint8_t>> FmCore::take_events() {
  std::vector<std::vector<uint8_t>> e;
  e.swap(events_);
  return e;
}

// Parameters are the register, then 1 for a read with a byte count or 0 for a write with data. The
// reply starts with the status, register and direction, except that malformed input gets the
// status alone. Ticking first makes the access see the state as of now.
std::vector<uint8_t> FmCore::command(const uint8_t* p, size_t n, uint64_t now, std::string* note) {
  tick(now);
  ByteReader r(p, n);
  const uint8_t reg = r.u8();
  const uint8_t rf = r.u8();
  char b[160];
  if (!r.ok() || rf > 1) {
    *note = "FM register access: parameters too short";
    return {kStatusInvalid};
  }
  // A negative count fails without end and a positive one is used up access by access. The return
  // comes before any register is touched, so a failed flag read clears nothing.
  if (auto it = fails_.find(reg); it != fails_.end() && it->second.second != 0) {
    if (it->second.second > 0) --it->second.second;
    std::snprintf(b, sizeof b, "FM register 0x%02x %s: failed with 0x%02x (switch)", reg, rf ? "read" : "write",
                  it->second.first);
    *note = b;
    return {it->second.first, reg, rf};
  }
  std::vector<uint8_t> ret = {0, reg, rf};
  if (rf == 1) {
    const uint8_t count = r.u8();
    if (!r.ok() || count > 249) {
      *note = "FM register read: bad count";
      return {kStatusInvalid};
    }
    std::vector<uint8_t> data;
    switch (reg) {
      case kRegRssi: data = {uint8_t(128 - rssi_of(cur_, now))}; break;
      case kRegSnr: data = {uint8_t(snr_of(cur_, now))}; break;
      case kRegFlag:
        data = le(flags_);
        flags_ = 0;
        break;
      case kRegAfFailure: data = {af_failure_}; break;
      case kRegPresetSta: data = preset_sta_; break;
      case kRegRdsData: {
        // The count includes the three-byte end marker: 27 leaves room for 8 blocks. Blocks that
        // do not fit stay in the FIFO for the next read.
        const size_t blocks = std::min<size_t>(fifo_.size(), (count >= 3 ? count - 3 : 0) / 3);
        for (size_t i = 0; i < blocks; ++i) {
          data.insert(data.end(), fifo_.front().begin(), fifo_.front().end());
          fifo_.pop_front();
        }
        if (count >= 3) data.insert(data.end(), {0x7C, 0xFF, 0xFF});
        break;
      }
      default:
        if (auto it = regs_.find(reg); it != regs_.end()) data = it->second;
        break;
    }
    // The reply has exactly the length asked for: short data is padded with zeros and longer data
    // is cut.
    data.resize(count, 0);
    ret.insert(ret.end(), data.begin(), data.end());
    std::snprintf(b, sizeof b, "FM read 0x%02x (%u bytes)", reg, count);
    *note = b;
    return ret;
  }
  const size_t len = r.remaining();
  const uint8_t* d = r.view(len);
  if (len == 0 || (reg == kRegBlend && len != 8) || (reg == kRegBoundary && len != 4)) {
    *note = "FM register write: bad data length";
    return {kStatusInvalid};
  }
  // Taken before the write below overwrites it, because the mask case needs to know which bits are
  // newly armed.
  const uint16_t old_mask = reg16(kRegMask);
  regs_[reg].assign(d, d + len);
  std::snprintf(b, sizeof b, "FM write 0x%02x = %s%02x", reg, len > 1 ? "(LE) " : "", d[0]);
  *note = b;
  switch (reg) {
    case kRegRdsSys:
      if (d[0] == 0) {
        op_.reset();
        fifo_.clear();
      } else {
        // Restarting the clock here keeps the time RDS was off from being made up as a burst of
        // groups. After power_off() there are no groups yet, so they are built for the current
        // channel.
        rds_start_ = now;
        fed_ = 0;
        if (groups_.empty())
          if (const Station* s = at(cur_)) build_groups(*s);
      }
      break;
    case kRegSchTune:
      if (d[0] == 0) {
        if (op_) {  // stopped where it was
          op_.reset();
          raise(kFlagDone);
        }
      } else if (d[0] <= 3) {
        // start_op() reads its settings now, so frequency, threshold, method, band and PI must be
        // written before this register.
        start_op(d[0], now);
      }
      break;
    case kRegAudPause:
      if (d[0] == 3) pause_due_ = now + 5;
      break;
    case kRegBbMsk:
      // Clears an old match, since feed() does not raise the flag again while it is set.
      flags_ &= uint16_t(~kFlagBbMatch);
      break;
    case kRegMask:
      // A raised flag that the new mask arms interrupts at once.
      if (flags_ & reg16(kRegMask) & ~old_mask) {
        ++interrupts_;
        events_.push_back({0x04, 0xFF, 0x01, 0x08});
      }
      break;
    default:
      break;
  }
  return ret;
}

// Runs a text command and answers "ok" or "error" with details. An empty answer means the words
// were not a command known here.
std::string FmCore::control(const std::vector<std::string>& w, uint64_t now) {
  if (w.empty()) return "";
  if (w[0] == "fm-state" && w.size() == 1) {
    tick(now);
    char b[256];
    std::snprintf(b, sizeof b,
                  "ok fm_freq=%u power=%u fifo=%zu flags=0x%04x mask=0x%04x interrupts=%u groups=%u af_ok=%u "
                  "af_pi_fail=%u af_weak_fail=%u",
                  (cur_ + 64000u) / 10u, reg16(kRegRdsSys), fifo_.size(), flags_, reg16(kRegMask), interrupts_,
                  groups_fed_, af_ok_, af_pi_fail_, af_weak_fail_);
    return b;
  }
  if (w[0] == "fm-set" && w.size() == 4) {
    uint16_t f;
    if (!mhz(w[1], &f)) return "error frequency";
    for (Station& s : stations_) {
      if (s.freq != f) continue;
      long v;
      if ((w[2] == "rssi" || w[2] == "snr") && tools::read_number(w[3], 0, 127, &v)) {
        // From now on, counted from the time the chip tuned to the station.
        Schedule& sc = w[2] == "rssi" ? s.rssi : s.snr;
        if (w[2] == "snr") s.snr_set = true;
        const uint32_t t = s.freq == cur_ ? uint32_t(now - tuned_at_) : 0;
        std::vector<std::pair<uint32_t, int>> keep;
        // Points already past are kept and those from now on are dropped, so the new value holds.
        // For a station that is not tuned t is 0, and the whole schedule becomes this one value.
        for (const auto& pt : sc.points)
          if (pt.first < t) keep.push_back(pt);
        keep.push_back({t, int(v)});
        sc.points = keep;
        return "ok";
      }
      if (w[2] == "pi" && tools::read_number(w[3], 0, 0xFFFF, &v, 16)) {
        s.pi = uint16_t(v);
        // The PI is part of every prepared group, so the cycle is rebuilt and starts again from
        // its first group.
        if (s.freq == cur_) build_groups(s);
        return "ok";
      }
      return "error fm-set MHZ rssi|snr N | pi HEX";
    }
    return "error no station there";
  }
  if (w[0] == "fm-fail" && (w.size() == 3 || w.size() == 4)) {
    long reg, st, cnt = -1;
    if (!tools::read_number(w[1], 0, 255, &reg, 0) || !tools::read_number(w[2], 0, 255, &st, 0) || (w.size() == 4 && !tools::read_number(w[3], 0, 1000000, &cnt)))
      return "error fm-fail REG STATUS [N]";
    // Status 0 lifts the failure. Without N the count stays -1, which command() treats as lasting
    // until it is lifted.
    if (st == 0) fails_.erase(uint8_t(reg));
    else fail(uint8_t(reg), uint8_t(st), cnt);
    return "ok";
  }
  return "";
}

}  // namespace zml::chipmodel
