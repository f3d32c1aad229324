// The chip's FM receiver core as the model stands for it: the registers that
// vendor command 0xFC15 reads and writes one at a time, the read-to-clear
// flag register and its mask, the interrupt (vendor event 0xFF, sub-code 8),
// tunes, seeks, band scans, noise sweeps and AF jumps over a band of
// stations described in a file, and the RDS FIFO fed with each station's
// group stream at a steady rate, with block errors.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zml::chipmodel {

constexpr uint16_t kOpFmI2c = 0xFC15;

// A value over time: (ms since the chip tuned to the station, value), the
// first point at 0.
struct Schedule {
  std::vector<std::pair<uint32_t, int>> points;
  int at(uint32_t ms) const;
};

struct RdsGroup {
  std::array<uint16_t, 4> w{};  // blocks A, B, C, D
};

struct Station {
  uint16_t freq = 0;  // register units: kHz - 64000
  Schedule rssi;      // magnitude, dB below 0 dBm
  Schedule snr;
  bool snr_set = false;  // else the SNR follows the RSSI and the noise floor
  // dB weaker on the channels 100 and 200 kHz away (0: nothing there).
  int spread1 = 0, spread2 = 0;
  int8_t cos = 0;  // carrier offset in kHz, as the band scan's records give it
  // Group types sent ("0A", "0B", "2A", "2B", "3A", "4A", "14A"); empty:
  // the model's mix (0A, 2A, 4A, 14A, 3A with 11A, as the items need).
  std::vector<std::string> groups;
  bool sends(const char* type) const;
  bool stereo = true;
  uint16_t pi = 0;
  uint8_t pty = 0;
  bool tp = false, ta = false, music = true;
  std::string ps;
  std::vector<std::string> rt;  // texts, A and B flags alternating
  uint32_t rt_repeat = 3;       // cycles each text is sent before the next
  char af_method = 0;           // 'A' or 'B'
  std::vector<uint16_t> af;     // 10 kHz units
  std::optional<std::array<int, 6>> ct;  // year, month, day, hour, minute, offset in half hours
  struct Eon {
    uint16_t pi = 0;
    std::string ps;
    std::vector<uint16_t> af;
    int pty = -1;
    bool ta = false;
  };
  std::vector<Eon> eon;
  std::vector<std::array<uint8_t, 3>> rtplus;  // tags {content, start, length}
  double err_corrected = 0, err_uncorrectable = 0;
  std::vector<RdsGroup> raw;
  bool rds() const { return pi != 0; }
};

class FmCore {
 public:
  FmCore();
  // Reads a band file; false with the reason (file:line: what).
  bool load(const std::string& path, std::string* error);
  static const char kBandHelp[];

  // One 0xFC15 command's parameters; gives its return parameters (status,
  // register echo, read-flag echo, read bytes) and what it did.
  std::vector<uint8_t> command(const uint8_t* p, size_t n, uint64_t now_ms, std::string* note);
  // Moves the core on to now: finished operations, RDS groups, their flags.
  void tick(uint64_t now_ms);
  // When tick has something to do next (0: nothing).
  uint64_t next_due() const;
  // Interrupt events due (whole H4 packets).
  std::vector<std::vector<uint8_t>> take_events();
  // Control-socket commands "fm-..."; "" when the words are none of them.
  std::string control(const std::vector<std::string>& w, uint64_t now_ms);
  void power_off();
  // Register failures: the next count accesses (-1 all) of reg answer status.
  void fail(uint8_t reg, uint8_t status, long count) { fails_[reg] = {status, count}; }

 private:
  struct Op {
    uint8_t kind = 0;  // 1 tune, 2 search, 3 AF jump, 4 audio pause
    uint64_t due = 0;
    uint16_t freq = 0;
    uint16_t flags = 0;
  };
  const Station* at(uint16_t freq) const;
  int rssi_of(uint16_t freq, uint64_t now) const;
  int snr_of(uint16_t freq, uint64_t now) const;
  void band(uint16_t* low, uint16_t* high) const;
  uint16_t reg16(uint8_t reg) const;
  void raise(uint16_t bits);
  void start_op(uint8_t cmd, uint64_t now);
  void tune_to(uint16_t freq, uint64_t now);
  void build_groups(const Station& s);
  void feed(uint64_t now);
  uint32_t rand32();

  std::vector<Station> stations_;
  std::map<uint16_t, int> noise_at_;  // channels with their own noise level
  double rds_rate_ = 11.4;  // groups per second
  uint32_t step_ms_ = 2;
  uint32_t tune_ms_ = 20;
  int noise_ = 100;
  uint32_t seed_ = 1;

  std::map<uint8_t, std::vector<uint8_t>> regs_;
  uint16_t flags_ = 0;
  uint16_t cur_ = 0;
  uint64_t tuned_at_ = 0;
  std::optional<Op> op_;
  std::vector<uint8_t> preset_sta_;
  uint8_t af_failure_ = 0;
  std::deque<std::array<uint8_t, 3>> fifo_;
  std::vector<RdsGroup> groups_;  // the tuned station's cycle
  size_t group_idx_ = 0;
  uint64_t rds_start_ = 0;
  uint64_t fed_ = 0;
  std::vector<std::vector<uint8_t>> events_;
  std::map<uint8_t, std::pair<uint8_t, long>> fails_;
  unsigned interrupts_ = 0;
  unsigned groups_fed_ = 0;
  unsigned af_ok_ = 0, af_pi_fail_ = 0, af_weak_fail_ = 0;
  size_t rt_idx_ = 0;
  uint64_t cycles_ = 0;
  uint64_t pause_due_ = 0;
};

}  // namespace zml::chipmodel
