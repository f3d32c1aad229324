// The controller's test-mode side as the model stands for it: Enable Device
// Under Test Mode, Write Simple Pairing Debug Mode and Set AFH Host Channel
// Classification (answered by the chip, since the air has none of them),
// the maker's three radio tests (transmit carrier 0xFC14, transmit test
// 0xFC51, receive test 0xFC52), and, while the receive test runs, a
// receive-test report every few hundred milliseconds (vendor event 0xFF,
// sub-code 7). An HCI Reset or a power-off ends every test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zml::chipmodel {

constexpr uint16_t kOpEnableDut = 0x1803;
constexpr uint16_t kOpWriteSspDebug = 0x1804;
constexpr uint16_t kOpSetAfhClass = 0x0C3F;
constexpr uint16_t kOpTxCarrier = 0xFC14;
constexpr uint16_t kOpTxTest = 0xFC51;
constexpr uint16_t kOpRxTest = 0xFC52;
constexpr uint8_t kVseRxTestReport = 7;  // first byte of the receive-test report
constexpr uint32_t kRxReportPeriodMs = 300;

class TestCore {
 public:
  // Answers one of the test-mode commands: true with the return parameters
  // (status first) and a note for the log; false for any other opcode.
  bool command(uint16_t opcode, const uint8_t* p, size_t n, uint64_t now_ms, std::vector<uint8_t>* ret,
               std::string* note);
  // HCI Reset or power off: out of device-under-test mode and every test.
  void reset();
  // Time of the next report (0: none due) and the reports due by now, each
  // a whole H4 event packet.
  uint64_t next_due() const { return rx_running_ ? next_report_ms_ : 0; }
  void tick(uint64_t now_ms);
  std::vector<std::vector<uint8_t>> take_events();
  // "dut=0|1 test=none|carrier|tx|rx ssp_debug=0|1 afh=HEX|none resets=N reports=N".
  std::string state() const;

 private:
  bool dut_ = false;
  uint8_t ssp_debug_ = 0;
  std::string test_ = "none";
  std::vector<uint8_t> afh_;
  bool rx_running_ = false;
  uint64_t next_report_ms_ = 0;
  uint8_t report_seq_ = 0;
  unsigned resets_ = 0;
  unsigned reports_ = 0;
  std::vector<std::vector<uint8_t>> events_;
};

}  // namespace zml::chipmodel
