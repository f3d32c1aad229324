// The FM transmitter core of the chip model: the register reads and writes
// of vendor command 0xFC82, the interrupts they raise and the RDS groups a
// commit would broadcast. Whatever the transmitter is asked (a channel, a
// scan, a measurement, a commit) is done within the command that asks it,
// so the core keeps no clock; the control socket's fmtx-* lines read its
// state and groups and set the RSSI map, the noise floor, the audio
// detection and register failures for the tests.
#include "tools/chipmodel/fmtx_core.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kernel/byte_stream.h"
#include "tools/common/tool_text.h"

namespace zml::chipmodel {
namespace {

using zml::ByteReader;

constexpr uint8_t kStatusInvalid = 0x12;
constexpr uint8_t kRegMute = 0x63, kRegChnl = 0x6B, kRegBw = 0x6D, kRegPa = 0x72, kRegScanStart = 0x77,
                  kRegScanEnd = 0x79, kRegRdsData = 0x80, kRegCtrl = 0xA3, kRegPi = 0xA4, kRegRdsType = 0xA6,
                  kRegAf = 0xA8, kRegRdsMode = 0xAA, kRegPage = 0xAB, kRegToglAb = 0xAF, kRegCommit = 0xB1,
                  kRegMask = 0xBB, kRegFlag = 0xBF, kRegRssiAlt = 0xD0, kRegAudDet = 0xD7, kRegPresetSta = 0xFF;
constexpr uint16_t kIrqChnl = 0x0008, kIrqAudio = 0x0010, kIrqScan = 0x0020, kIrqRds = 0x0100;
constexpr size_t kPresetLen = 242;

bool mhz10(const std::string& s, uint16_t* f10) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end || v < 60 || v > 120) return false;
  *f10 = uint16_t(v * 100 + 0.5);
  return true;
}

uint16_t chars(const std::string& t, size_t at) {
  const auto c = [&](size_t i) { return uint8_t(i < t.size() ? t[i] : ' '); };
  return uint16_t(c(at) << 8 | c(at + 1));
}

}  // namespace

uint8_t FmtxCore::reg8(uint8_t reg) const {
  auto it = regs_.find(reg);
  return it == regs_.end() || it->second.empty() ? 0 : it->second[0];
}

uint16_t FmtxCore::reg16(uint8_t reg) const {
  auto it = regs_.find(reg);
  if (it == regs_.end() || it->second.empty()) return 0;
  return uint16_t(it->second[0] | (it->second.size() > 1 ? it->second[1] << 8 : 0));
}

uint16_t FmtxCore::step10() const {
  static constexpr uint16_t kStep[3] = {5, 10, 20};
  auto it = regs_.find(kRegBw);
  const uint8_t i = it == regs_.end() || it->second.empty() ? 1 : it->second[0];
  return kStep[i < 3 ? i : 1];
}

uint16_t FmtxCore::freq10() const { return uint16_t(low10() + chnl_ * step10()); }

int FmtxCore::magnitude(uint16_t f10) const {
  auto it = rssi_.find(f10);
  return std::clamp(it == rssi_.end() ? noise_ : it->second, 1, 127);
}

void FmtxCore::raise(uint16_t bits) {
  flags_ |= bits;
  if (bits & reg16(kRegMask)) {
    ++interrupts_;
    events_.push_back({0x04, 0xFF, 0x01, 0x08});
  }
}

void FmtxCore::set_audio(uint8_t bits) {
  audio_ = bits & 3;
  if (audio_armed_ && audio_) raise(kIrqAudio);
}

// The RSSI scan from the start to the end register inclusive in the
// channel step; a one-channel scan keeps its value for the start register.
void FmtxCore::scan() {
  const uint16_t end = reg16(kRegScanEnd), step = step10();
  preset_.clear();
  for (uint32_t f = scan_start_; f <= end && preset_.size() < kPresetLen; f += step)
    preset_.push_back(uint8_t(128 - magnitude(uint16_t(f))));
  last_rssi_ = preset_.empty() ? 0 : preset_[0];
  ++scans_;
  raise(kIrqScan);
}

void FmtxCore::build_encoder_groups() {
  groups_.clear();
  const uint16_t pi = reg16(kRegPi);
  const uint8_t pty = (reg8(kRegRdsType) >> 2) & 0x1F;
  // Block B: TP 0 and the PTY in every group; in 0A also TA 0 and music (MS 1).
  const uint16_t b_common = uint16_t(pty << 5);
  const uint16_t b_0a = uint16_t(b_common | (1 << 3));
  // AF: the register's code c stands for low + (c - 1) x 100 kHz; sent as
  // method A with one frequency (IEC 62106, 3.2.1.6.1), none when it is off
  // the FM code table.
  uint16_t c_word = uint16_t(224 << 8 | 205);
  if (const uint8_t c = reg8(kRegAf); c != 0) {
    const uint32_t f = low10() + (c - 1u) * 10u;
    if (f >= 8760 && f <= 10790) c_word = uint16_t((224 + 1) << 8 | uint8_t((f - 8750) / 10));
  }
  std::string ps = ps_.substr(0, 8);
  while (ps.size() < 8) ps += ' ';
  for (int seg = 0; seg < 4; ++seg)
    groups_.push_back({{pi, uint16_t(0x0000 | b_0a | seg), c_word, chars(ps, size_t(2 * seg))}});
  if (!rt_.empty()) {
    std::string t = rt_.substr(0, 64);
    if (t.size() < 64) t += '\r';
    while (t.size() % 4) t += ' ';
    for (size_t seg = 0; seg * 4 < t.size(); ++seg)
      groups_.push_back({{pi, uint16_t(0x2000 | b_common | (ab_ ? 0x10 : 0) | seg), chars(t, seg * 4),
                          chars(t, seg * 4 + 2)}});
  }
}

// Commit 1 starts the broadcast of what the registers hold (encoder mode)
// or of the raw groups written (raw mode); commit 2 stops it and clears the
// radio text. Both report RDS done.
void FmtxCore::commit(uint8_t value) {
  ++commits_;
  const uint8_t mode = reg8(kRegRdsMode) & 3;
  if (value == 2) {
    rt_.clear();
    groups_.clear();
  } else if (mode == 1) {
    build_encoder_groups();
  } else if (mode == 2) {
    groups_.clear();
    for (size_t i = 0; i + 8 <= raw_.size(); i += 8) {
      RdsGroup g;
      for (int k = 0; k < 4; ++k) g.w[size_t(k)] = uint16_t(raw_[i + 2 * size_t(k)] << 8 | raw_[i + 2 * size_t(k) + 1]);
      groups_.push_back(g);
    }
    raw_.clear();
  } else {
    groups_.clear();
  }
  raise(kIrqRds);
}

std::vector<uint8_t> FmtxCore::command(const uint8_t* p, size_t n, std::string* note) {
  ByteReader r(p, n);
  const uint8_t reg = r.u8();
  const uint8_t rf = r.u8();
  char b[200];
  if (!r.ok() || rf > 1) {
    *note = "FM transmitter register access: parameters too short";
    return {kStatusInvalid};
  }
  if (auto it = fails_.find(reg); it != fails_.end() && it->second.second != 0) {
    if (it->second.second > 0) --it->second.second;
    std::snprintf(b, sizeof b, "FM transmitter register 0x%02x %s: failed with 0x%02x (switch)", reg,
                  rf ? "read" : "write", it->second.first);
    *note = b;
    return {it->second.first, reg, rf};
  }
  std::vector<uint8_t> ret = {0, reg, rf};
  if (rf == 1) {
    const uint8_t count = r.u8();
    if (!r.ok() || count > 249) {
      *note = "FM transmitter register read: bad count";
      return {kStatusInvalid};
    }
    std::vector<uint8_t> data;
    switch (reg) {
      case kRegFlag:
        data = {uint8_t(flags_), uint8_t(flags_ >> 8)};
        flags_ = 0;
        break;
      case kRegChnl: data = {uint8_t(chnl_), uint8_t(chnl_ >> 8)}; break;
      case kRegScanStart:
      case kRegRssiAlt: data = {last_rssi_}; break;
      case kRegAudDet: data = {audio_, 0}; break;
      case kRegPresetSta:
        // Only the receiver-context page holds the scan's values.
        if (reg8(kRegPage) == 0) data = preset_;
        break;
      default:
        if (auto it = regs_.find(reg); it != regs_.end()) data = it->second;
        break;
    }
    data.resize(count, 0);
    ret.insert(ret.end(), data.begin(), data.end());
    std::snprintf(b, sizeof b, "FM transmitter register 0x%02x read %u bytes", reg, count);
    *note = b;
    return ret;
  }
  const size_t len = r.remaining();
  const uint8_t* d = r.view(len);
  std::vector<uint8_t> v(d, d + len);
  std::snprintf(b, sizeof b, "FM transmitter register 0x%02x write %zu bytes", reg, len);
  *note = b;
  switch (reg) {
    case kRegRdsData: {
      const uint8_t mode = reg8(kRegRdsMode) & 3;
      if (mode == 2) {
        // The host writes a long block from its end towards its start.
        raw_.insert(raw_.begin(), v.begin(), v.end());
      } else if ((reg8(kRegRdsType) & 3) >= 2) {
        rt_.assign(v.begin(), v.end());
        if (reg8(kRegToglAb) == 1) ab_ = !ab_;
        else ab_ = (reg8(kRegRdsType) & 1) != 0;
      } else {
        ps_.assign(v.begin(), v.end());
      }
      return ret;
    }
    case kRegChnl:
      regs_[reg] = v;
      chnl_ = reg16(kRegChnl);
      raise(kIrqChnl);
      return ret;
    case kRegScanStart:
      regs_[reg] = v;
      scan_start_ = reg16(kRegScanStart);
      return ret;
    case kRegScanEnd:
      regs_[reg] = v;
      scan();
      return ret;
    case kRegCommit:
      regs_[reg] = v;
      if (!v.empty()) commit(v[0]);
      return ret;
    case kRegAudDet:
      audio_armed_ = !v.empty() && (v[0] & 0x20);
      return ret;
    default:
      regs_[reg] = v;
      return ret;
  }
}

std::vector<std::vector<uint8_t>> FmtxCore::take_events() {
  std::vector<std::vector<uint8_t>> e;
  e.swap(events_);
  return e;
}

std::vector<uint8_t> FmtxCore::rds_blocks(size_t cycles) const {
  std::vector<uint8_t> out;
  for (size_t c = 0; c < cycles; ++c)
    for (const RdsGroup& g : groups_) {
      const bool version_b = (g.w[1] & 0x0800) != 0;
      const uint8_t ids[4] = {0x00, 0x10, uint8_t(version_b ? 0x40 : 0x20), 0x30};
      for (int k = 0; k < 4; ++k) out.insert(out.end(), {ids[k], uint8_t(g.w[size_t(k)] >> 8), uint8_t(g.w[size_t(k)])});
    }
  return out;
}

void FmtxCore::power_off() {
  regs_.clear();
  flags_ = 0;
  chnl_ = 0;
  scan_start_ = 0;
  last_rssi_ = 0;
  preset_.clear();
  audio_armed_ = false;
  ps_.clear();
  rt_.clear();
  ab_ = false;
  raw_.clear();
  groups_.clear();
  events_.clear();
}

std::string FmtxCore::control(const std::vector<std::string>& w) {
  if (w.empty()) return "";
  const std::string& c = w[0];
  if (c == "fmtx-state" && w.size() == 1) {
    char b[400];
    std::snprintf(b, sizeof b,
                  "ok fmtx_freq=%u transmitting=%d pa=0x%02x mute=%u ctrl=0x%02x rds_mode=%u commits=%u groups=%zu "
                  "rt_ab=%d flags=0x%04x mask=0x%04x interrupts=%u scans=%u page=%u",
                  freq10(), transmitting() ? 1 : 0, reg8(kRegPa), reg8(kRegMute), reg8(kRegCtrl),
                  reg8(kRegRdsMode) & 3, commits_, groups_.size(), ab_ ? 1 : 0, flags_, reg16(kRegMask), interrupts_,
                  scans_, reg8(kRegPage));
    return b;
  }
  if (c == "fmtx-groups" && w.size() == 1) {
    std::string s = "ok " + std::to_string(groups_.size());
    for (const RdsGroup& g : groups_) {
      uint8_t b[8];
      for (size_t i = 0; i < 4; ++i) b[2 * i] = uint8_t(g.w[i] >> 8), b[2 * i + 1] = uint8_t(g.w[i]);
      s += " " + tools::hex_bytes(b, sizeof b, "", true);
    }
    return s;
  }
  if (c == "fmtx-rssi" && w.size() == 3) {
    uint16_t f;
    long v;
    if (!mhz10(w[1], &f) || !tools::read_number(w[2], 1, 127, &v)) return "error fmtx-rssi MHZ N";
    set_rssi(f, int(v));
    return "ok";
  }
  if (c == "fmtx-noise" && w.size() == 2) {
    long v;
    if (!tools::read_number(w[1], 1, 127, &v)) return "error fmtx-noise N";
    set_noise(int(v));
    return "ok";
  }
  if (c == "fmtx-audio" && w.size() == 2) {
    long v;
    if (!tools::read_number(w[1], 0, 3, &v)) return "error fmtx-audio 0-3";
    set_audio(uint8_t(v));
    return "ok";
  }
  if (c == "fmtx-fail" && (w.size() == 3 || w.size() == 4)) {
    long reg, st, cnt = -1;
    if (!tools::read_number(w[1], 0, 255, &reg, 16) || !tools::read_number(w[2], 0, 255, &st, 16) || (w.size() == 4 && !tools::read_number(w[3], 0, 1000000, &cnt)))
      return "error fmtx-fail REG ST [N]";
    if (st == 0) fails_.erase(uint8_t(reg));
    else fail(uint8_t(reg), uint8_t(st), cnt);
    return "ok";
  }
  return "";
}

}  // namespace zml::chipmodel
