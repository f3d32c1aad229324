// The chip's FM transmitter core as the model stands for it: the registers
// that vendor command 0xFC82 reads and writes one at a time, the
// read-to-clear interrupt flags and their mask (vendor event 0xFF, sub-code
// 8), the channel set, the RSSI scan over a segment (per-channel RSSI from a
// configurable map, read back in the receiver-context page) and the
// one-channel measurement, audio detection, and the RDS encoder: on each
// commit the core builds the groups it would broadcast (PS, RT with its A/B
// flag, PTY, PI, AF, TP/TA/MS in block B; or the raw groups written) and
// keeps them for the control socket and tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/chipmodel/fm_core.h"

namespace zml::chipmodel {

constexpr uint16_t kOpFmtxI2c = 0xFC82;

class FmtxCore {
 public:
  // One 0xFC82 command's parameters; gives its return parameters (status,
  // register echo, read-flag echo, read bytes) and what it did.
  std::vector<uint8_t> command(const uint8_t* p, size_t n, std::string* note);
  // Interrupt events due (whole H4 packets).
  std::vector<std::vector<uint8_t>> take_events();
  // Control-socket commands "fmtx-..."; "" when the words are none of them.
  std::string control(const std::vector<std::string>& w);
  void power_off();
  void fail(uint8_t reg, uint8_t status, long count) { fails_[reg] = {status, count}; }

  // RSSI magnitude (dB below 0 dBm) of a channel, 10 kHz units; others have
  // the noise magnitude.
  void set_rssi(uint16_t freq10, int magnitude) { rssi_[freq10] = magnitude; }
  void set_noise(int magnitude) { noise_ = magnitude; }
  // Audio-detection bits; raises the interrupt when detection is armed.
  void set_audio(uint8_t bits);

  // What the transmitter broadcasts now.
  uint16_t freq10() const;
  bool transmitting() const { return (reg8(0x72) & 1) != 0 && (reg8(0xA3) & 1) != 0; }
  const std::vector<RdsGroup>& groups() const { return groups_; }
  unsigned commits() const { return commits_; }
  bool rt_ab() const { return ab_; }
  // The broadcast groups as the receiver's RDS buffer holds them: 3-byte
  // blocks {block id << 4, hi, lo}, the cycle repeated.
  std::vector<uint8_t> rds_blocks(size_t cycles) const;

 private:
  uint8_t reg8(uint8_t reg) const;
  uint16_t reg16(uint8_t reg) const;
  uint16_t low10() const { return (reg8(0xA3) & 0x40) ? 7600 : 8750; }
  uint16_t step10() const;
  int magnitude(uint16_t f10) const;
  void raise(uint16_t bits);
  void scan();
  void commit(uint8_t value);
  void build_encoder_groups();

  std::map<uint8_t, std::vector<uint8_t>> regs_;
  std::map<uint16_t, int> rssi_;
  int noise_ = 90;
  uint16_t flags_ = 0;
  uint16_t chnl_ = 0;
  uint16_t scan_start_ = 0;
  uint8_t last_rssi_ = 0;
  std::vector<uint8_t> preset_;  // one RSSI byte per channel of the last segment
  uint8_t audio_ = 0;
  bool audio_armed_ = false;
  std::string ps_, rt_;
  bool ab_ = false;
  std::vector<uint8_t> raw_;  // raw RDS bytes written since the last commit
  std::vector<RdsGroup> groups_;
  unsigned commits_ = 0;
  unsigned interrupts_ = 0;
  unsigned scans_ = 0;
  std::vector<std::vector<uint8_t>> events_;
  std::map<uint8_t, std::pair<uint8_t, long>> fails_;
};

}  // namespace zml::chipmodel
