// The HCI task, H4 framing and the serial driver end to end: a host program
// (hci_e2e_host.cpp) runs them in the phone sandbox on the phone's UART (a
// pseudo-terminal) or on the TCP tunnel, in both of the tunnel's directions;
// the chip model sits between it and btvirt. What the program says it sent
// and received is checked against the controller's answers and against the
// chip model's capture of the same run, which tshark must also read cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tools/chipmodel/btsnoop.h"
#include "tools/sandbox/rig.h"

#ifndef HCI_E2E_HOST
#error "HCI_E2E_HOST must name the host program"
#endif

namespace zml::rig {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kProgramSeconds = 60;  // bound on a run that must end by itself
// Where the program writes its report, inside the phone.
constexpr const char* kReportPath = "/tmp/hci-e2e.report";

constexpr uint8_t kH4Command = 0x01;
constexpr uint8_t kH4Event = 0x04;

// Commands, as the program hands them to the HCI task: opcode (LE), parameter length, parameters.
const Bytes kReset = {0x03, 0x0C, 0x00};
const Bytes kReadBdAddr = {0x09, 0x10, 0x00};
// Vendor UART rate change: opcode 0xFC18, 6 bytes {0, 0, 921600 as u32 LE}.
const Bytes kBaudTo921600 = {0x18, 0xFC, 0x06, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00};

// Command Complete: code 0x0E, length 4, 1 credit, opcode 0x0C03, status 0.
const Bytes kResetComplete = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
// Command Complete: code 0x0E, length 4, 1 credit, opcode 0xFC18, status 0.
const Bytes kBaudComplete = {0x0E, 0x04, 0x01, 0x18, 0xFC, 0x00};

struct Line {
  std::string kind;  // command, event, baud-change, fail
  Bytes bytes;       // command and event lines
  std::string text;  // the rest of the line as written
};

std::vector<Line> parse_report(const std::string& report) {
  std::vector<Line> out;
  std::istringstream in(report);
  std::string l;
  while (std::getline(in, l)) {
    Line line;
    const size_t sp = l.find(' ');
    line.kind = l.substr(0, sp);
    line.text = sp == std::string::npos ? "" : l.substr(sp + 1);
    if (line.kind == "command" || line.kind == "event") {
      std::istringstream hx(line.text);
      unsigned v;
      while (hx >> std::hex >> v) line.bytes.push_back(uint8_t(v));
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<Bytes> of_kind(const std::vector<Line>& lines, const std::string& kind) {
  std::vector<Bytes> out;
  for (const auto& l : lines)
    if (l.kind == kind) out.push_back(l.bytes);
  return out;
}

// The steps the program could not complete.
std::vector<std::string> failures(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.kind == "fail") out.push_back(l.text);
  return out;
}

std::string hex(const Bytes& b) {
  std::string s;
  char t[4];
  for (uint8_t v : b) {
    std::snprintf(t, sizeof t, "%02x ", v);
    s += t;
  }
  return s;
}

// The address of a Read BD_ADDR Command Complete (code 0x0E, length 10, 1
// credit, opcode 0x1009, status 0, address least significant byte first),
// or empty when the event is not that.
Bytes bd_addr_of(const Bytes& ev) {
  const Bytes head = {0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00};
  if (ev.size() != head.size() + 6 || !std::equal(head.begin(), head.end(), ev.begin())) return {};
  return Bytes(ev.begin() + 6, ev.end());
}

// btvirt's controllers are 00:AA:01:nn:00:42.
::testing::AssertionResult IsAirAddress(const Bytes& a) {
  if (a.size() == 6 && a[0] == 0x42 && a[1] == 0x00 && a[3] == 0x01 && a[4] == 0xAA && a[5] == 0x00)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not an address of the air: " << hex(a);
}

struct LineCase {
  const char* label;
  PhoneOptions::Line line;     // how the chip model offers the line
  std::vector<std::string> args;  // how the host program is told to open it
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.label; }

const LineCase kLines[] = {
    {"Uart", PhoneOptions::Line::kUart, {"--dev", "/dev/ttyHS0"}},
    // The chip model listens on 127.0.0.1:10000 in the phone; the host connects.
    {"TunnelConnect", PhoneOptions::Line::kTunnel, {"--dev", "hwtun"}},
    // The host listens ("0.0.0.0"); the chip model connects to 127.0.0.1:10000.
    {"TunnelListen", PhoneOptions::Line::kTunnelConnect, {"--dev", "hwtun", "--hwtun-addr", "0.0.0.0"}},
};

bool is_tunnel(const LineCase& c) { return c.line != PhoneOptions::Line::kUart; }

// The rates the host's tunnel connections announced, in order, as the chip
// model logged them. (Its connection count is no measure when the host
// listens: the chip model may connect once more to the listener of a host
// that is about to end, and that connection never carries a rate.)
std::vector<std::string> announced_rates(const std::string& chip_log) {
  std::vector<std::string> out;
  const std::string key = " announces rate ";
  for (size_t at = chip_log.find(key); at != std::string::npos; at = chip_log.find(key, at + 1)) {
    const size_t from = at + key.size();
    out.push_back(chip_log.substr(from, chip_log.find('\n', from) - from));
  }
  return out;
}

class HciE2eTest : public ::testing::TestWithParam<LineCase> {
 protected:
  void SetUp() override {
    const std::string why = rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    air_ = Air::start(&error);
    ASSERT_TRUE(air_) << error;
    PhoneOptions o;
    o.line = GetParam().line;
    phone_ = Phone::start(*air_, "host", o, &error);
    ASSERT_TRUE(phone_) << error;
  }

  void TearDown() override {
    // A memory fault in the chip model (sanitizer builds) fails the test that ran it.
    if (!air_) return;
    std::string out;
    run_command({"sh", "-c", "cat " + air_->dir() + "/phone-*/chipmodel.out 2>/dev/null"}, &out);
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  }

  // Runs the host program to its end; its report lines.
  std::vector<Line> run_host(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {HCI_E2E_HOST, "--report", kReportPath};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string error;
    EXPECT_TRUE(phone_->run(argv, &error)) << error;
    const int status = phone_->wait_program(kProgramSeconds);
    if (status < 0) phone_->stop_program(5);
    const std::string report = phone_->read_file(kReportPath);
    EXPECT_EQ(status, 0) << "report:\n" << report << "\nprogram output:\n" << phone_->program_log()
                         << "\nchip model:\n" << phone_->chip_log();
    return parse_report(report);
  }

  // The chip model's capture holds exactly what the program sent and
  // received, packet for packet, in order, each with its H4 type byte; and
  // tshark reads it without a malformed record.
  void expect_capture_matches(const std::vector<Line>& lines) {
    std::vector<chipmodel::BtsnoopRecord> recs;
    std::string error;
    ASSERT_TRUE(phone_->read_capture(&recs, &error)) << error;
    std::vector<Bytes> to_controller, to_host;
    for (const auto& r : recs) (r.dir == chipmodel::Direction::kToHost ? to_host : to_controller).push_back(r.packet);
    std::vector<Bytes> sent, received;
    for (Bytes b : of_kind(lines, "command")) {
      b.insert(b.begin(), kH4Command);
      sent.push_back(b);
    }
    for (Bytes b : of_kind(lines, "event")) {
      b.insert(b.begin(), kH4Event);
      received.push_back(b);
    }
    EXPECT_EQ(to_controller, sent);
    EXPECT_EQ(to_host, received);

    std::string out;
    ASSERT_EQ(run_command({"sh", "-c", "command -v tshark"}, nullptr), 0) << "tshark missing (Debian package tshark)";
    ASSERT_EQ(run_command({"tshark", "-r", phone_->capture_path()}, &out), 0) << out;
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_NE(out.find("Sent Reset"), std::string::npos) << out;
    EXPECT_NE(out.find("Rcvd Command Complete (Read BD ADDR)"), std::string::npos) << out;
  }

  // Nothing crossed the line at a rate the other side did not run, nothing
  // was lost on the way to the host, and no byte (a rate prefix taken for
  // H4, say) had to be skipped to find a packet.
  void expect_clean_line() {
    auto s = phone_->state();
    EXPECT_EQ(s["garbled"], "0");
    EXPECT_EQ(s["lost"], "0");
    EXPECT_EQ(s["resync"], "0");
  }

  std::unique_ptr<Air> air_;
  std::unique_ptr<Phone> phone_;
};

TEST_P(HciE2eTest, ResetAndReadBdAddrAreAnsweredByTheEmulatedController) {
  const auto lines = run_host({});
  EXPECT_EQ(failures(lines), std::vector<std::string>{});
  EXPECT_EQ(of_kind(lines, "command"), (std::vector<Bytes>{kReset, kReadBdAddr}));
  const auto events = of_kind(lines, "event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], kResetComplete);
  EXPECT_TRUE(IsAirAddress(bd_addr_of(events[1])));

  expect_capture_matches(lines);
  expect_clean_line();
  if (is_tunnel(GetParam())) {
    // The 4-byte rate went first and was taken as the rate, not as H4.
    EXPECT_EQ(announced_rates(phone_->chip_log()), std::vector<std::string>{"115200"}) << phone_->chip_log();
  }
}

TEST_P(HciE2eTest, LineWorksAtTheNewRateAfterABaudChange) {
  // Baud index 10: 921600.
  const auto lines = run_host({"--baud", "10"});
  EXPECT_EQ(failures(lines), std::vector<std::string>{});
  EXPECT_EQ(of_kind(lines, "command"), (std::vector<Bytes>{kReset, kReadBdAddr, kBaudTo921600, kReadBdAddr, kReset}));
  const auto events = of_kind(lines, "event");
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], kResetComplete);
  const Bytes addr = bd_addr_of(events[1]);
  EXPECT_TRUE(IsAirAddress(addr));
  EXPECT_EQ(events[2], kBaudComplete);  // answered by the chip model at the old rate
  EXPECT_EQ(bd_addr_of(events[3]), addr) << "the same controller answers at the new rate";
  EXPECT_EQ(events[4], kResetComplete);

  // The completion came after the vendor command's answer and before the next command.
  std::vector<std::string> order;
  for (const auto& l : lines) order.push_back(l.kind == "baud-change" ? "baud-change " + l.text : l.kind);
  EXPECT_EQ(order, (std::vector<std::string>{"command", "event", "command", "event", "command", "event",
                                             "baud-change 0", "command", "event", "command", "event", "done"}));

  expect_capture_matches(lines);
  expect_clean_line();
  auto s = phone_->state();
  // The chip moved to the new rate; the host's exit switched its power off,
  // which takes it back to its power-on rate.
  EXPECT_NE(phone_->chip_log().find("chip: UART now at 921600"), std::string::npos) << phone_->chip_log();
  EXPECT_EQ(s["power"], "0");
  EXPECT_EQ(s["rate"], "115200");
  if (is_tunnel(GetParam())) {
    // The port was reopened as a new connection that announced the new rate
    // (00 10 0E 00).
    EXPECT_EQ(announced_rates(phone_->chip_log()), (std::vector<std::string>{"115200", "921600"}))
        << phone_->chip_log();
  } else {
    // The host's UART follows the chip to the new rate.
    EXPECT_EQ(s["host_rate"], "921600");
  }
}

// Read Local Name's answer is the longest event (252 parameter bytes): it
// may reach the HCI task in more than one read and must still arrive whole, at
// either rate.
TEST_P(HciE2eTest, LongEventsArriveWholeBeforeAndAfterABaudChange) {
  const Bytes read_name = {0x14, 0x0C, 0x00};     // Read Local Name
  const Bytes read_version = {0x01, 0x10, 0x00};  // Read Local Version Information
  const auto lines = run_host({"--command", "140c00", "--command", "011000", "--baud", "10"});
  EXPECT_EQ(failures(lines), std::vector<std::string>{});
  EXPECT_EQ(of_kind(lines, "command"), (std::vector<Bytes>{kReset, kReadBdAddr, read_name, read_version, kBaudTo921600,
                                                           kReadBdAddr, read_name, read_version, kReset}));
  const auto events = of_kind(lines, "event");
  ASSERT_EQ(events.size(), 9u);
  for (size_t i : {size_t{2}, size_t{6}}) {
    SCOPED_TRACE(i);
    const Bytes& ev = events[i];
    // Command Complete: length 252, 1 credit, opcode 0x0C14, status 0, then
    // the 248-byte name, padded with zeros.
    const Bytes head = {0x0E, 0xFC, 0x01, 0x14, 0x0C, 0x00};
    ASSERT_EQ(ev.size(), 2u + 252u);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), ev.begin())) << hex(ev);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ev.data() + head.size())), "QRX7001");
    EXPECT_EQ(std::count(ev.begin() + head.size() + 7, ev.end(), 0), 248 - 7) << "zero padding";
  }
  for (size_t i : {size_t{3}, size_t{7}}) {
    SCOPED_TRACE(i);
    const Bytes& ev = events[i];
    // Command Complete: length 12, 1 credit, opcode 0x1001, status 0, HCI
    // version, revision u16, LMP version, manufacturer u16 (the chip model's
    // 0xFFFF), LMP subversion u16.
    ASSERT_EQ(ev.size(), 14u) << hex(ev);
    EXPECT_EQ(Bytes(ev.begin(), ev.begin() + 6), (Bytes{0x0E, 0x0C, 0x01, 0x01, 0x10, 0x00}));
    EXPECT_EQ(Bytes(ev.begin() + 10, ev.begin() + 12), (Bytes{0xFF, 0xFF}));
  }
  expect_capture_matches(lines);
  expect_clean_line();
}

TEST_P(HciE2eTest, BaudIndexTheHostCannotOpenIsRefusedAndTheLineKeepsItsRate) {
  struct Refused {
    const char* why;
    const char* baud;
    const char* message;  // the HCI task's message that asks for the change
  };
  // Every run goes to the same phone: the chip model and its capture live on.
  const Refused cases[] = {
      {"1500000, a rate the host's UART does not run, by reconfiguration", "12", "reconfig"},
      {"1500000 by the baud-rate message", "12", "update"},
      {"300 by reconfiguration", "0", "reconfig"},
      {"beyond the rate table, by reconfiguration", "16", "reconfig"},
      {"beyond the rate table, by the baud-rate message", "16", "update"},
  };
  std::vector<Line> all;
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.why);
    const auto lines = run_host({"--baud", c.baud, "--baud-message", c.message});
    EXPECT_EQ(failures(lines), std::vector<std::string>{});
    // No vendor command: the controller is never asked for a rate the host
    // could not follow. The completion says the change failed.
    EXPECT_EQ(of_kind(lines, "command"), (std::vector<Bytes>{kReset, kReadBdAddr, kReadBdAddr, kReset}));
    std::vector<std::string> changes;
    for (const auto& l : lines)
      if (l.kind == "baud-change") changes.push_back(l.text);
    EXPECT_EQ(changes, std::vector<std::string>{"1"});
    const auto events = of_kind(lines, "event");
    ASSERT_EQ(events.size(), 4u);
    EXPECT_TRUE(IsAirAddress(bd_addr_of(events[2]))) << "the line still works at its rate";
    EXPECT_EQ(phone_->state()["rate"], "115200");
    all.insert(all.end(), lines.begin(), lines.end());
  }
  expect_capture_matches(all);
  expect_clean_line();
  if (is_tunnel(GetParam())) {
    // One connection a run, never reopened.
    EXPECT_EQ(announced_rates(phone_->chip_log()), std::vector<std::string>(std::size(cases), "115200"))
        << phone_->chip_log();
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, HciE2eTest, ::testing::ValuesIn(kLines),
                         [](const ::testing::TestParamInfo<LineCase>& i) { return std::string(i.param.label); });

}  // namespace
}  // namespace zml::rig
