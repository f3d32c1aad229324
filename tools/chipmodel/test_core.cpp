// The test-mode commands the chip answers itself, since the air has none of
// them. Each command's parameter lengths stand in one table, checked before
// the command is taken; a taken command changes the state the control
// socket shows, and while a receive test runs one report is queued every
// period, timed by the clock the model's loop passes in (the core has no
// timer of its own).
#include "tools/chipmodel/test_core.h"

#include <cstdio>

#include "kernel/byte_stream.h"

namespace zml::chipmodel {
namespace {

constexpr uint8_t kStatusSuccess = 0x00;
constexpr uint8_t kStatusInvalidParams = 0x12;  // Core v2.1, Vol 2, Part D, 2.18

std::string hex_of(const uint8_t* p, size_t n, const char* sep = " ") {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    if (i) s += sep;
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Parameter lengths the chip takes for each command.
struct TestCommand {
  uint16_t opcode;
  const char* name;
  size_t min_len, max_len;
};
constexpr TestCommand kCommands[] = {
    {kOpEnableDut, "enable device under test", 0, 0},
    {kOpWriteSspDebug, "write simple pairing debug mode", 1, 1},
    {kOpSetAfhClass, "set AFH host channel classification", 10, 10},
    {kOpTxCarrier, "transmit carrier", 2, 6},
    {kOpTxTest, "transmit test", 13, 15},
    {kOpRxTest, "receive test", 14, 14},
};

}  // namespace

bool TestCore::command(uint16_t opcode, const uint8_t* p, size_t n, uint64_t now_ms, std::vector<uint8_t>* ret,
                       std::string* note) {
  const TestCommand* cmd = nullptr;
  for (const TestCommand& c : kCommands)
    if (c.opcode == opcode) cmd = &c;
  if (cmd == nullptr) return false;
  const std::string bytes = hex_of(p, n);
  if (n < cmd->min_len || n > cmd->max_len || (opcode == kOpWriteSspDebug && p[0] > 1)) {
    *note = std::string("test: ") + cmd->name + " refused, parameters [" + bytes + "]";
    *ret = {kStatusInvalidParams};
    return true;
  }
  switch (opcode) {
    case kOpEnableDut:
      dut_ = true;
      break;
    case kOpWriteSspDebug:
      ssp_debug_ = p[0];
      break;
    case kOpSetAfhClass:
      afh_.assign(p, p + n);
      break;
    case kOpTxCarrier:
      test_ = "carrier";
      break;
    case kOpTxTest:
      test_ = "tx";
      break;
    case kOpRxTest:
      test_ = "rx";
      rx_running_ = true;
      next_report_ms_ = now_ms + kRxReportPeriodMs;
      break;
  }
  *note = std::string("test: ") + cmd->name + " [" + bytes + "]";
  *ret = {kStatusSuccess};
  return true;
}

void TestCore::reset() {
  if (dut_ || test_ != "none") ++resets_;
  dut_ = false;
  ssp_debug_ = 0;
  test_ = "none";
  afh_.clear();
  rx_running_ = false;
  next_report_ms_ = 0;
}

void TestCore::tick(uint64_t now_ms) {
  if (!rx_running_ || now_ms < next_report_ms_) return;
  next_report_ms_ = now_ms + kRxReportPeriodMs;
  ++report_seq_;
  ++reports_;
  // Sub-code, report number, packets received (u32) and bit errors (u32),
  // as a running count: 100 packets and 2 errors more per report.
  std::vector<uint8_t> ev(3 + 10);  // H4 type, code, length, parameters
  ByteWriter w(ev.data(), ev.size());
  w.u8(0x04);  // H4 event
  w.u8(0xFF);  // Vendor Specific
  w.u8(10);
  w.u8(kVseRxTestReport);
  w.u8(report_seq_);
  w.le32(100u * report_seq_);
  w.le32(2u * report_seq_);
  events_.push_back(std::move(ev));
}

std::vector<std::vector<uint8_t>> TestCore::take_events() {
  std::vector<std::vector<uint8_t>> out;
  out.swap(events_);
  return out;
}

std::string TestCore::state() const {
  return "dut=" + std::to_string(dut_ ? 1 : 0) + " test=" + test_ + " ssp_debug=" + std::to_string(ssp_debug_) +
         " afh=" + (afh_.empty() ? std::string("none") : hex_of(afh_.data(), afh_.size(), "")) +
         " resets=" + std::to_string(resets_) + " reports=" + std::to_string(reports_);
}

}  // namespace zml::chipmodel
