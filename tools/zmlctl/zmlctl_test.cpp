// zmlctl's test-mode verbs, on a connection of their own registered as TEST
// (the factory and certification requests of the framework's TEST
// subsystem). A receive-test report the daemon forwards is printed whenever
// it comes, also in the middle of a wait for another answer. Leaving a test
// resets the controller and answers nothing, so the verbs ask for the state
// until test mode is off, up to a limit that covers a reset and bring-up.
#include "tools/zmlctl/zmlctl_test.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "adaptation/zml-if/server/zml_ifs.h"
#include "adaptation/zml-if/zml_if_msg_ids.h"
#include "kernel/byte_stream.h"
#include "tools/zmlctl/zmlctl_dm.h"

namespace zmlctl {
namespace {

// Typed uint16_t so that each value passes straight to send() as a message id and compares
// directly with Msg::id.
enum : uint16_t {
  kSetTestmode = ZMLIF_TST_SET_TESTMODE, kGetState = ZMLIF_TST_GET_TST_STATE,
  kSetSnoop = ZMLIF_TST_SET_BTSNOOP_STATE, kGetSnoop = ZMLIF_TST_GET_BTSNOOP_STATE, kTxRx = ZMLIF_TST_TX_RX_TEST,
  kCmd = ZMLIF_TST_SEND_TST_CMD, kSetTestmodeRsp = ZMLIF_TST_SET_TESTMODE_RSP,
  kGetStateRsp = ZMLIF_TST_GET_TST_STATE_RSP, kSetSnoopRsp = ZMLIF_TST_SET_BTSNOOP_STATE_RSP,
  kGetSnoopRsp = ZMLIF_TST_GET_BTSNOOP_STATE_RSP, kTxRxRsp = ZMLIF_TST_TX_RX_TEST_RSP,
  kCmdRsp = ZMLIF_TST_SEND_TST_CMD_RSP,
};
// kRawEvt is the command word that marks a forwarded receive-test report, and kDut the mode value
// sent and expected back by the dut verb.
constexpr uint32_t kQuery = 0xFFFFFFFFu, kDut = 0x11, kRawEvt = 0x0201FFFFu;
constexpr uint32_t kCmdAfh = 0x01000C3Fu, kCmdSspDebug = 0x01001804u;
// Byte 22 is therefore the last one of a request, the bound radio() puts on field numbers; the
// two-byte field w21 just fits, in bytes 21 and 22.
constexpr size_t kReqLen = 23;
constexpr int kLeaveLimitMs = 30000;  // a controller reset and bring-up

// Low byte first, whatever the host's byte order: 0x01001804 becomes 04 18 00 01.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

uint32_t u32_at(const Bytes& p, size_t at) {
  zml::ByteReader r(p.data(), p.size());
  r.skip(at);
  return r.le32();
}

}  // namespace

const char TestVerbs::kHelp[] =
    "Test-mode verbs (subsystem TEST, a connection of their own; the daemon takes them only while\n"
    "service.tzel.bt.test_mode is 1):\n"
    "  test enable             test mode on (the stack leaves normal operation at the first test);\n"
    "                          the other verbs enable it first when it is off\n"
    "  test dut                device under test (enables test mode first)\n"
    "  test carrier|tx|rx ADDR [bN=V ...] [w11=V] [w21=V]\n"
    "                          the maker's transmit carrier, transmit test or receive test with\n"
    "                          the peer ADDR; bN sets byte N (4, 13 to 20) of the 23-byte request,\n"
    "                          w11 and w21 its two 16-bit fields\n"
    "  test request HEX        one 23-byte transmit/receive request as given\n"
    "  test reports N [SECONDS]  wait for N receive-test reports (each printed raw)\n"
    "  test leave              leave test mode by controller reset, back to normal operation\n"
    "  test capture on|off     the HCI capture file\n"
    "  test state              test mode and capture on or off\n"
    "  test trace LAYER LEVEL  a protocol trace level\n"
    "  test afh FIRST LAST     channels FIRST to LAST left out of AFH (raw stack command)\n"
    "  test ssp-debug on|off   simple pairing debug mode (raw stack command)\n"
    "  test cmd WORD [HEX...]  a raw stack command: command word and data\n";

// Connects on first use. A set client_ means connected and registered, so later verbs share the
// connection and its registration is done once.
bool TestVerbs::ensure() {
  if (client_) return true;
  std::string error;
  client_ = Client::connect(port_, wait_ms_, &error);
  if (!client_) {
    std::fprintf(stderr, "zmlctl: %s\n", error.c_str());
    return false;
  }
  // The registration's own answer, not the first message that comes.
  if (!register_or_say(client_.get(), ZMLIF_SUB_TEST, timeout_ms_, "test-mode")) {
    // Dropping the client keeps that rule: the next verb connects and registers anew instead of
    // sending on an unregistered connection.
    client_.reset();
    return false;
  }
  return true;
}

bool TestVerbs::send(uint16_t id, const Bytes& params) {
  if (!ensure()) return false;
  if (!client_->send(id, ZMLIF_SUB_TEST, params)) {
    std::fprintf(stderr, "zmlctl: connection to the daemon lost\n");
    return false;
  }
  return true;
}

// A report arrives under the same message id as a command's answer; only its first four bytes,
// equal to kRawEvt, tell it apart. Six header bytes are skipped before the hex dump, and a report
// of exactly six bytes prints an empty payload.
bool TestVerbs::print_report(const Msg& m) {
  if (m.id != kCmdRsp || u32_at(m.params, 0) != kRawEvt || m.params.size() < 6) return false;
  ++reports_seen_;
  std::printf("Report: %s\n", hex(m.params.data() + 6, m.params.size() - 6).c_str());
  std::fflush(stdout);
  return true;
}

// The deadline is fixed once, so reports and unrelated messages on the way do not extend it.
// Messages that do not match are dropped, and each one overwrites *out, so its content means
// something only when the result is true.
bool TestVerbs::wait(uint16_t id, Msg* out, int timeout_ms, uint32_t cmd_word, bool match_word) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !client_->recv(out, int(left.count()))) return false;
    // Reports are taken out first because they share kCmdRsp with command answers. Only a command
    // whose own word is kRawEvt accepts one as its answer.
    if (print_report(*out)) {
      if (id == kCmdRsp && match_word && cmd_word == kRawEvt) return true;
      continue;
    }
    // Matching the word keeps a late answer to an earlier command from being taken for this one's.
    if (out->id == id && (!match_word || u32_at(out->params, 0) == cmd_word)) return true;
  }
}

bool TestVerbs::enable() {
  Msg m;
  // Enabling again from inside a test would leave it by a reset, with no
  // answer: a test mode that is on already is left as it is.
  if (!send(kGetState, le32(kQuery)) || !wait(kGetStateRsp, &m, timeout_ms_)) return false;
  if (u32_at(m.params, 0) == 1) return true;
  if (!send(kSetTestmode, le32(1)) || !wait(kSetTestmodeRsp, &m, timeout_ms_)) {
    std::fprintf(stderr, "zmlctl: no answer to the test-mode enable\n");
    return false;
  }
  // The answer carries the resulting mode, so an answer alone is no success: a value other than 1
  // means the daemon did not switch test mode on.
  if (u32_at(m.params, 0) != 1) {
    std::printf("Test mode refused\n");
    return false;
  }
  std::printf("Test mode on\n");
  return true;
}

// Builds the request in full before contacting the daemon, so a usage error (2) leaves test mode
// untouched. Bytes 0 to 3 hold the mode, 4 a single field, 5 to 10 the peer address and 11 to 22
// further fields; those not named on the command line stay zero.
int TestVerbs::radio(const std::vector<std::string>& w) {
  Bytes req(kReqLen, 0);
  if (w[1] == "request") {
    if (!parse_hex(w, 2, &req) || req.size() != kReqLen) {
      std::fprintf(stderr, "zmlctl: test request takes %zu bytes\n", kReqLen);
      return 2;
    }
  } else {
    uint8_t a[6];
    if (w.size() < 3 || !parse_addr(w[2], a)) {
      std::fprintf(stderr, "zmlctl: test %s ADDR [bN=V ...]\n", w[1].c_str());
      return 2;
    }
    // The last value stands for rx: run() passes on only carrier, tx, rx and request, and request
    // is handled above.
    const uint32_t mode = w[1] == "carrier" ? 0x21 : w[1] == "tx" ? 0x31 : 0x41;
    zml::ByteWriter wr(req.data(), req.size());
    wr.le32(mode);
    // a[5] goes to byte 5 and a[0] to byte 10.
    for (int i = 0; i < 6; ++i) req[5 + i] = a[5 - i];  // least significant first
    for (size_t i = 3; i < w.size(); ++i) {
      const size_t eq = w[i].find('=');
      uint32_t n = 0, v = 0;
      if (eq == std::string::npos || w[i].size() < 3) return 2;
      const std::string key = w[i].substr(0, eq);
      // The limit here is that of a 16-bit field; the b branch below narrows it to 0xFF.
      if (!parse_number(w[i].substr(eq + 1), 0xFFFF, &v)) return 2;
      // Low byte first: w11=300 puts 44 in byte 11 and 1 in byte 12. An empty key, as in "=5",
      // reads as a null character here and ends in the error branch.
      if (key[0] == 'w' && parse_number(key.substr(1), 22, &n) && (n == 11 || n == 21)) {
        req[n] = uint8_t(v);
        req[n + 1] = uint8_t(v >> 8);
      } else if (key[0] == 'b' && parse_number(key.substr(1), 22, &n) && (n == 4 || (n >= 11 && n <= 22)) &&
                 v <= 0xFF) {
        req[n] = uint8_t(v);
      } else {
        std::fprintf(stderr, "zmlctl: %s is no request field (b4, b11 to b22, w11, w21)\n", key.c_str());
        return 2;
      }
    }
  }
  const uint32_t mode = u32_at(req, 0);
  Msg m;
  if (!enable()) return 1;
  if (!send(kTxRx, req) || !wait(kTxRxRsp, &m, timeout_ms_)) {
    std::fprintf(stderr, "zmlctl: no answer to the test request\n");
    return 1;
  }
  // The answer repeats the test's mode in bytes 0 to 3 and has a signed status in bytes 4 to 7.
  const int32_t status = int32_t(u32_at(m.params, 4));
  std::printf("Test 0x%02X status %d\n", u32_at(m.params, 0), status);
  (void)mode;
  return status == 0 ? 0 : 1;
}

// Sends the word, a 16-bit data length and the data, low bytes first. "afh 10 20" gives 3F 0C 00
// 01, then 02 00, then 0A 14.
int TestVerbs::command(uint32_t word, const Bytes& data) {
  Bytes p = le32(word);
  p.push_back(uint8_t(data.size()));
  p.push_back(uint8_t(data.size() >> 8));
  p.insert(p.end(), data.begin(), data.end());
  Msg m;
  if (!send(kCmd, p) || !wait(kCmdRsp, &m, timeout_ms_, word, true)) {
    std::fprintf(stderr, "zmlctl: no answer to the command\n");
    return 1;
  }
  // The status follows six header bytes; an answer too short to hold it counts as failed.
  const uint8_t status = m.params.size() >= 7 ? m.params[6] : 1;
  std::printf("Command 0x%08X status %u\n", word, status);
  return status == 0 ? 0 : 1;
}

int TestVerbs::leave() {
  Msg m;
  if (!send(kSetTestmode, le32(0))) return 1;
  // From a test the controller is reset first and nothing is answered: ask
  // for the state until test mode is off.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLeaveLimitMs);
  // A direct answer is given half a second; without one that reports mode 0, the state is polled
  // below.
  if (wait(kSetTestmodeRsp, &m, 500) && u32_at(m.params, 0) == 0) {
    std::printf("Test mode off\n");
    return 0;
  }
  while (std::chrono::steady_clock::now() < end) {
    // A state query that fails or stays unanswered for timeout_ms_ ends the polling before the
    // overall limit.
    if (!send(kGetState, le32(kQuery)) || !wait(kGetStateRsp, &m, timeout_ms_)) break;
    if (u32_at(m.params, 0) == 0) {
      std::printf("Test mode off\n");
      return 0;
    }
    // This is the pause between two queries. A late answer only cuts it short; the state is asked
    // again either way.
    if (wait(kSetTestmodeRsp, &m, 200)) continue;
  }
  std::fprintf(stderr, "zmlctl: test mode did not end\n");
  return 1;
}

int TestVerbs::reports(const std::vector<std::string>& w) {
  uint32_t n = 0, s = 10;
  if (w.size() < 3 || !parse_number(w[2], 1000, &n) || (w.size() > 3 && !parse_number(w[3], 3600, &s))) return 2;
  // Needed because this verb sends nothing: without it client_ could still be null at the recv
  // below.
  if (!ensure()) return 1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(s);
  Msg m;
  // The count belongs to the object, so reports printed while an earlier verb waited count towards
  // N as well.
  while (reports_seen_ < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !client_->recv(&m, int(left.count()))) {
      std::fprintf(stderr, "zmlctl: %u of %u reports\n", reports_seen_, n);
      return 1;
    }
    print_report(m);
  }
  return 0;
}

int TestVerbs::run(const std::vector<std::string>& w) {
  // -1 lets the caller try the words on another group of verbs.
  if (w.empty() || w[0] != "test") return -1;
  if (w.size() < 2) return 2;
  const std::string& v = w[1];
  Msg m;
  if (v == "enable" && w.size() == 2) return enable() ? 0 : 1;
  if (v == "dut" && w.size() == 2) {
    if (!enable()) return 1;
    if (!send(kSetTestmode, le32(kDut)) || !wait(kSetTestmodeRsp, &m, timeout_ms_)) {
      std::fprintf(stderr, "zmlctl: no answer to the device-under-test request\n");
      return 1;
    }
    // Enabling and device under test share one message pair, so the mode in the answer decides
    // whether this request was granted.
    if (u32_at(m.params, 0) != kDut) {
      std::printf("Device under test refused (mode 0x%02X)\n", u32_at(m.params, 0));
      return 1;
    }
    std::printf("Device under test\n");
    return 0;
  }
  if (v == "carrier" || v == "tx" || v == "rx" || v == "request") return radio(w);
  if (v == "reports") return reports(w);
  if (v == "leave" && w.size() == 2) return leave();
  if (v == "capture" && w.size() == 3 && (w[2] == "on" || w[2] == "off")) {
    const bool on = w[2] == "on";
    if (!send(kSetSnoop, le32(on ? 1 : 0)) || !wait(kSetSnoopRsp, &m, timeout_ms_)) return 1;
    if (on && u32_at(m.params, 0) != 1) {
      std::printf("Capture refused\n");
      return 1;
    }
    std::printf("Capture %s\n", on ? "on" : "off");
    return 0;
  }
  if (v == "state" && w.size() == 2) {
    // The second answer needs its own message, since wait() would overwrite the test-mode state
    // still to be printed.
    Msg s;
    if (!send(kGetState, le32(kQuery)) || !wait(kGetStateRsp, &m, timeout_ms_)) return 1;
    if (!send(kGetSnoop, le32(0)) || !wait(kGetSnoopRsp, &s, timeout_ms_)) return 1;
    std::printf("Test mode %s, capture %s\n", u32_at(m.params, 0) ? "on" : "off", u32_at(s.params, 0) ? "on" : "off");
    return 0;
  }
  if (v == "trace" && w.size() == 4) {
    uint32_t layer = 0, level = 0;
    if (!parse_number(w[2], 0xFF, &layer) || !parse_number(w[3], 0xFF, &level)) return 2;
    // Trace levels travel in the set-test-mode message, marked by an upper half of all ones: layer
    // 3, level 5 is 0xFFFF0305. Success means that the daemon returns the same word.
    const uint32_t word = 0xFFFF0000u | layer << 8 | level;
    if (!send(kSetTestmode, le32(word)) || !wait(kSetTestmodeRsp, &m, timeout_ms_)) return 1;
    std::printf("Trace level 0x%08X\n", u32_at(m.params, 0));
    return u32_at(m.params, 0) == word ? 0 : 1;
  }
  if (v == "afh" && w.size() == 4) {
    uint32_t first = 0, last = 0;
    if (!parse_number(w[2], 0xFF, &first) || !parse_number(w[3], 0xFF, &last)) return 2;
    return command(kCmdAfh, {uint8_t(first), uint8_t(last)});
  }
  if (v == "ssp-debug" && w.size() == 3 && (w[2] == "on" || w[2] == "off"))
    return command(kCmdSspDebug, {uint8_t(w[2] == "on" ? 5 : 4)});
  if (v == "cmd" && w.size() >= 3) {
    uint32_t word = 0;
    Bytes data;
    // Without data words the command goes out with length 0.
    if (!parse_number(w[2], 0xFFFFFFFFu, &word) || (w.size() > 3 && !parse_hex(w, 3, &data))) return 2;
    return command(word, data);
  }
  // A known verb with the wrong number of words ends here too.
  std::fprintf(stderr, "zmlctl: unknown test verb (zmlctl --help lists them)\n");
  return 2;
}

}  // namespace zmlctl
