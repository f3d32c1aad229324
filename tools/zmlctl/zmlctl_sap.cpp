// zmlctl's SIM access verbs (SAPS subsystem).
#include "tools/zmlctl/zmlctl_sap.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "adaptation/btapp/btapp_sc.h"
#include "adaptation/zml-if/server/zml_ifs_ids.h"
#include "tools/zmlctl/zmlctl_dm.h"

namespace zmlctl {
namespace {

// A field that does not lie wholly inside p reads as 0, so a short message gives a zero instead of
// a read past the end. Bytes 34 12 give 0x1234.
uint16_t le16_at(const Bytes& p, size_t off) {
  return p.size() < off + 2 ? 0 : static_cast<uint16_t>(p[off] | p[off + 1] << 8);
}

// Bytes as one word of lower-case hex, the form the SIM file takes.
std::string word(const Bytes& b) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

const char* kUsage = "sap enable|disable|sim FILE|serve [SECONDS [TEXT...]]|disconnect [immediate]|card STATUS|status STATUS";

}  // namespace

const char SapVerbs::kHelp[] =
    "SIM access verbs (a connection of their own, subsystem SAPS):\n"
    "  sap sim FILE            the SIM's answers: lines 'atr HEX', 'apdu COMMAND RESPONSE' (COMMAND\n"
    "                          in hex, a prefix ending in *, or *), 'apdu COMMAND error N',\n"
    "                          'reset|on|off RESULT'\n"
    "  sap enable              enable the SIM access server\n"
    "  sap disable             disable it\n"
    "  sap serve [SECONDS [TEXT...]]  print the server's events and answer its SIM requests from\n"
    "                          the SIM file, until a line holding TEXT (default: a client's session\n"
    "                          ended, \"[SAP] Disconnected\") or SECONDS (default 3600) pass\n"
    "  sap disconnect [immediate]  end the client's session (gracefully by default)\n"
    "  sap card STATUS         report the card: 1 reset, 2 not accessible, 3 removed, 4 inserted,\n"
    "                          5 recovered\n"
    "  sap status STATUS       report the SIM: 0 unknown, 1 no SIM, 2 not ready, 3 ready, 4 connected\n";

// Connects and registers once; later verbs share client_. A refused registration drops the
// connection again, so the next verb starts over with a new connect.
bool SapVerbs::ensure() {
  if (client_) return true;
  std::string error;
  client_ = Client::connect(port_, wait_ms_, &error);
  if (!client_) {
    std::fprintf(stderr, "zmlctl: %s\n", error.c_str());
    return false;
  }
  if (!register_or_say(client_.get(), ZMLIF_SUB_SAPS, timeout_ms_, "SAPS")) {
    client_.reset();
    return false;
  }
  return true;
}

// Each message but the registration reply goes through handle before its id is compared, so the
// awaited event is printed too and a SIM request that comes in meanwhile gets its answer.
// timeout_ms is given to each recv anew: it limits the silence between messages, not the whole
// wait.
bool SapVerbs::wait_for(uint16_t id, uint16_t or_id, Msg* out, int timeout_ms) {
  Msg m;
  while (client_->recv(&m, timeout_ms)) {
    if (m.id != ZMLIF_REGISTER_SUBSYS_RSP) handle(m);
    if (m.id == id || m.id == or_id) {
      if (out) *out = m;
      return true;
    }
  }
  std::fprintf(stderr, "zmlctl: no %s: %s\n", dump_msg_id(id),
               client_->closed() ? "connection closed by the daemon" : "timed out");
  return false;
}

// Numbers go out low byte first. Result 0 with the data 3b 00 becomes 00 00 02 00 3b 00. A failed
// ATR or APDU answer keeps its length field, as zero, which is why with_data is separate from data
// being empty: result 1 is 01 00 00 00 with it and 01 00 without.
void SapVerbs::answer(uint16_t id, uint16_t result, const Bytes& data, bool with_data) {
  // result u16, then length u16 and the bytes for ATR and APDU answers.
  Bytes p(with_data ? 4 + data.size() : 2, 0);
  p[0] = static_cast<uint8_t>(result);
  p[1] = static_cast<uint8_t>(result >> 8);
  if (with_data) {
    p[2] = static_cast<uint8_t>(data.size());
    p[3] = static_cast<uint8_t>(data.size() >> 8);
    for (size_t i = 0; i < data.size(); ++i) p[4 + i] = data[i];
  }
  client_->send(id, ZMLIF_SUB_SAPS, p);
}

// Text beyond 1023 characters is cut before it is printed and kept, so serve compares its TEXT
// with exactly what appeared on standard output.
void SapVerbs::say(const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  std::fputs(line, stdout);
  last_ = line;
}

// Each message ends up in say, which makes it the line serve looks at next. wait_for comes through
// here as well, so reset, power, ATR and APDU requests are answered from sim_ during enable and
// disable, not just during serve.
void SapVerbs::handle(const Msg& m) {
  const Bytes& p = m.params;
  switch (m.id) {
    case ZMLIF_SAPS_ENABLE_EVT:
      say("SIM access server enabled\n");
      break;
    case ZMLIF_SAPS_DISABLE_EVT:
      say("SIM access server disabled\n");
      break;
    case ZMLIF_SAPS_OPEN_EVT:
      say("[SAP] Connected %s\n", p.size() >= 6 ? addr_text(p.data()).c_str() : "?");
      break;
    case ZMLIF_SAPS_CLOSE_EVT:
      say("[SAP] Disconnected\n");
      break;
    case ZMLIF_SAPS_RIL_SIM_OPEN_EVT:
      say("[SAP] SIM open\n");
      break;
    case ZMLIF_SAPS_RIL_SIM_CLOSE_EVT:
      say("[SAP] SIM close\n");
      break;
    case ZMLIF_SAPS_RIL_SIM_RESET_EVT:
      say("[SAP] SIM reset: result %u\n", sim_.reset_result);
      answer(ZMLIF_SAPS_RIL_SIM_RESET, sim_.reset_result, {}, false);
      break;
    case ZMLIF_SAPS_RIL_SIM_ON_EVT:
      say("[SAP] SIM power on: result %u\n", sim_.on_result);
      answer(ZMLIF_SAPS_RIL_SIM_ON, sim_.on_result, {}, false);
      break;
    case ZMLIF_SAPS_RIL_SIM_OFF_EVT:
      say("[SAP] SIM power off: result %u\n", sim_.off_result);
      answer(ZMLIF_SAPS_RIL_SIM_OFF, sim_.off_result, {}, false);
      break;
    case ZMLIF_SAPS_RIL_SIM_ATR_EVT:
      // parse refuses an atr line without bytes, so an empty atr means that the SIM file gave
      // none.
      if (sim_.atr.empty()) {
        say("[SAP] ATR: none in the SIM file, result 1\n");
        answer(ZMLIF_SAPS_RIL_SIM_ATR, 1, {}, true);
      } else {
        say("[SAP] ATR: %s\n", word(sim_.atr).c_str());
        answer(ZMLIF_SAPS_RIL_SIM_ATR, 0, sim_.atr, true);
      }
      break;
    case ZMLIF_SAPS_RIL_SIM_APDU_EVT: {
      // The command follows these two fields. max is only printed; the response goes out at the
      // length it has in the SIM file.
      const uint16_t len = le16_at(p, 0), max = le16_at(p, 2);
      // This also covers a message under four bytes, because the sum is at least 4. Without it the
      // copy below could run past the end: a length of 5 needs 9 bytes, so an 8-byte message gets
      // result 1.
      if (p.size() < 4u + len) {
        say("[SAP] APDU of %u bytes in a %zu-byte message: result 1\n", len, p.size());
        answer(ZMLIF_SAPS_RIL_SIM_APDU, 1, {}, true);
        break;
      }
      const Bytes cmd(p.begin() + 4, p.begin() + 4 + len);
      const SimFile::Answer* a = sim_.find(cmd);
      if (a == nullptr) {
        say("[SAP] APDU %s (max %u): none in the SIM file, result 1\n", word(cmd).c_str(), max);
        answer(ZMLIF_SAPS_RIL_SIM_APDU, 1, {}, true);
      } else if (a->result != 0) {
        say("[SAP] APDU %s (max %u): result %u\n", word(cmd).c_str(), max, a->result);
        answer(ZMLIF_SAPS_RIL_SIM_APDU, a->result, {}, true);
      } else {
        say("[SAP] APDU %s (max %u): %s\n", word(cmd).c_str(), max, word(a->response).c_str());
        answer(ZMLIF_SAPS_RIL_SIM_APDU, 0, a->response, true);
      }
      break;
    }
    default:
      say("< %s\n", describe(m).c_str());
      break;
  }
  // When standard output is a pipe or a file, a line would otherwise sit in the buffer while serve
  // waits for the next event.
  std::fflush(stdout);
}

int SapVerbs::run(const std::vector<std::string>& w) {
  if (w.empty() || w[0] != "sap") return -1;
  if (w.size() < 2) {
    std::fprintf(stderr, "zmlctl: %s\n", kUsage);
    return 2;
  }
  const std::string& v = w[1];
  uint32_t n = 0;
  if (v == "sim") {
    if (w.size() != 3) {
      std::fprintf(stderr, "zmlctl: sap sim FILE\n");
      return 2;
    }
    std::ifstream in(w[2]);
    if (!in) {
      std::fprintf(stderr, "zmlctl: cannot read %s\n", w[2].c_str());
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    // Parsing goes into a fresh object, so a file with an error leaves the earlier SIM in place,
    // and a good one replaces all answers instead of adding to them.
    SimFile sim;
    std::string error;
    if (!sim.parse(ss.str(), &error)) {
      std::fprintf(stderr, "zmlctl: %s: %s\n", w[2].c_str(), error.c_str());
      return 1;
    }
    sim_ = sim;
    std::printf("SIM: ATR of %zu bytes, %zu APDU answers\n", sim_.atr.size(), sim_.apdus.size());
    std::fflush(stdout);
    return 0;
  }
  // The sim verb has returned by now, so a SIM file loads without a daemon; what follows needs the
  // connection.
  if (!ensure()) return 1;
  if (v == "enable") {
    if (!client_->send(ZMLIF_SAPS_ENABLE, ZMLIF_SUB_SAPS, {})) return 1;
    Msg m;
    // A disable event in reply to enable is taken as a refusal, so either event ends the wait and
    // m tells which one came.
    if (!wait_for(ZMLIF_SAPS_ENABLE_EVT, ZMLIF_SAPS_DISABLE_EVT, &m, timeout_ms_)) return 1;
    if (m.id == ZMLIF_SAPS_ENABLE_EVT) return 0;
    std::printf("SIM access server could not be enabled\n");
    std::fflush(stdout);
    return 1;
  }
  if (v == "disable") {
    if (!client_->send(ZMLIF_SAPS_DISABLE, ZMLIF_SUB_SAPS, {})) return 1;
    return wait_for(ZMLIF_SAPS_DISABLE_EVT, ZMLIF_SAPS_DISABLE_EVT, nullptr, timeout_ms_) ? 0 : 1;
  }
  if (v == "disconnect") {
    if (w.size() > 3 || (w.size() == 3 && w[2] != "immediate")) {
      std::fprintf(stderr, "zmlctl: sap disconnect [immediate]\n");
      return 2;
    }
    const uint16_t type = w.size() == 3 ? 1 : 0;
    // Success means that the request was sent. The close event is not waited for here; it is
    // printed by a later verb that reads messages.
    return client_->send(ZMLIF_SAPS_DISCONNECT, ZMLIF_SUB_SAPS, {static_cast<uint8_t>(type), 0}) ? 0 : 1;
  }
  if (v == "card" || v == "status") {
    if (w.size() != 3 || !parse_number(w[2], 0xFFFF, &n)) {
      std::fprintf(stderr, "zmlctl: sap %s STATUS\n", v.c_str());
      return 2;
    }
    return client_->send(v == "card" ? ZMLIF_SAPS_CARD_STATUS : ZMLIF_SAPS_STATUS, ZMLIF_SUB_SAPS,
                         {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)})
               ? 0
               : 1;
  }
  if (v == "serve") {
    uint32_t secs = 3600;
    if (w.size() >= 3 && !parse_number(w[2], 86400, &secs)) {
      std::fprintf(stderr, "zmlctl: sap serve [SECONDS [TEXT...]]\n");
      return 2;
    }
    std::string until = "[SAP] Disconnected";
    if (w.size() > 3) {
      until = w[3];
      for (size_t i = 4; i < w.size(); ++i) until += " " + w[i];
    }
    // Forget the line of an earlier verb: a "[SAP] Disconnected" left in last_ would end this
    // serve before it read anything.
    last_.clear();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    while (last_.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
      Msg m;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // The time left is rounded down to whole milliseconds, so one is added: with 0.4 ms to go
      // recv gets 1, not 0. A slice is at most about a second, after which the loop looks at the
      // clock again.
      if (client_->recv(&m, static_cast<int>(left.count() > 1000 ? 1000 : left.count() + 1))) {
        handle(m);
      } else if (client_->closed()) {
        std::printf("connection closed by the daemon\n");
        return 1;
      }
    }
    // Running out of time returns 0 just as finding the text does; a connection that closes
    // returns 1 above.
    return 0;
  }
  std::fprintf(stderr, "zmlctl: %s\n", kUsage);
  return 2;
}

}  // namespace zmlctl
