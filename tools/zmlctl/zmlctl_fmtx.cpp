// zmlctl's FM transmitter verbs. The FMTX subsystem is registered on the
// shared control connection by the first verb that needs it; each verb sends
// its request and reads until its answer comes (an RDS update until the RDS
// event of its own kind), printing the transmitter's events and every other
// message it meets on the way, so that none is lost while a verb waits.
#include "tools/zmlctl/zmlctl_fmtx.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adaptation/btapp/btapp_fmtx.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "kernel/byte_stream.h"
#include "tools/common/tool_text.h"
#include "tools/zmlctl/zmlctl_fm.h"

namespace zmlctl {
namespace {

// Turns the words of an fmtx command into request messages, and the transmitter's events into
// printed lines. run() checks the words and sends through send(), which registers the subsystem
// first; verbs that need a result then block in wait() until the matching event comes, and its
// status byte decides the exit code. Messages read meanwhile pass through on_message(), which
// keeps the printed lines in seen_, so that expect can also match an event that came before it.
// RDS items go through rds_update(), which starts the encoder before the first of them.
constexpr int kScanTimeoutMs = 120000;
constexpr uint8_t kRdsInit = 8, kRdsUpd = 9;

// Takes 10 kHz units: 9810 gives 9810 / 100 = 98 and (9810 / 10) % 10 = 1, printed as "98.1".
std::string mhz_text(uint32_t f10) {
  char b[16];
  std::snprintf(b, sizeof b, "%u.%u", f10 / 100, (f10 / 10) % 10);
  return b;
}

uint32_t le32_at(const Bytes& p, size_t at) {
  zml::ByteReader r(p.data(), p.size());
  r.skip(at);
  return r.le32();
}
// A byte past the end reads as 0, so a short event is still described without reading outside its
// parameters; a missing status then counts as 0, which is success.
uint8_t u8_at(const Bytes& p, size_t at) { return at < p.size() ? p[at] : 0; }
uint16_t le16_at(const Bytes& p, size_t at) { return uint16_t(u8_at(p, at) | u8_at(p, at + 1) << 8); }

std::string join(const std::vector<std::string>& w, size_t from) {
  std::string s;
  for (size_t i = from; i < w.size(); ++i) s += (i > from ? " " : "") + w[i];
  return s;
}

// Builds the text that is printed, stored in seen_ and compared by expect, so a change of wording
// here changes what scripts must pass to expect. An id without a case gives an empty string, which
// makes on_message() leave the message to the generic dump.
std::string describe_fmtx(const Msg& m) {
  const Bytes& p = m.params;
  const uint8_t st = u8_at(p, 0);
  char b[160];
  switch (m.id) {
    case ZMLIF_FMTX_ENABLE_EVT:
      if (st == 0) return "FM transmitter on";
      std::snprintf(b, sizeof b, "FM transmitter enable failed: status %u", st);
      return b;
    case ZMLIF_FMTX_DISABLE_EVT: std::snprintf(b, sizeof b, "FM transmitter off (status %u)", st); return b;
    case ZMLIF_FMTX_POWER_EVT:
      std::snprintf(b, sizeof b, "Transmitter %s (status %u)", u8_at(p, 1) ? "on" : "off", st);
      return b;
    case ZMLIF_FMTX_SET_FREQ_EVT:
      if (st == 0) std::snprintf(b, sizeof b, "Transmitting on %s MHz", mhz_text(le16_at(p, 1)).c_str());
      else std::snprintf(b, sizeof b, "Frequency refused: status %u (on %s MHz)", st, mhz_text(le16_at(p, 1)).c_str());
      return b;
    case ZMLIF_FMTX_CFG_EVT: std::snprintf(b, sizeof b, "Configuration %u set (status %u)", u8_at(p, 1), st); return b;
    case ZMLIF_FMTX_MUTE_EVT: std::snprintf(b, sizeof b, "Mute set (status %u)", st); return b;
    case ZMLIF_FMTX_INTF_EVT:
      std::snprintf(b, sizeof b, "Interference: rssi -%u dBm audio 0x%02X (status %u)", u8_at(p, 1), u8_at(p, 2), st);
      return b;
    case ZMLIF_FMTX_BCHNL_EVT: {
      const uint16_t n = le16_at(p, 1);
      std::snprintf(b, sizeof b, "Best channels: %u (status %u)", n, st);
      std::string s = b;
      // Frequencies and RSSI values lie in two parallel arrays of 32-bit values, so entry i is 4 *
      // i bytes into both. The loop stops at the array capacity even when the reported count n is
      // larger.
      for (uint16_t i = 0; i < n && i < ZMLIF_FMTX_MAX_CHNLS; ++i) {
        const uint32_t f = le32_at(p, ZMLIF_FMTX_BCHNL_FREQ_AT + 4u * i);
        const uint32_t r = le32_at(p, ZMLIF_FMTX_BCHNL_RSSI_AT + 4u * i);
        if (r == 0) continue;  // an empty entry
        std::snprintf(b, sizeof b, "\n  %s MHz rssi -%u dBm", mhz_text(f).c_str(), r);
        s += b;
      }
      return s;
    }
    case ZMLIF_FMTX_CHIRP_EVT: std::snprintf(b, sizeof b, "Chirp done (status %u)", st); return b;
    case ZMLIF_FMTX_RDS_EVT: {
      // The status comes first, then the kind of RDS event, then the mode or item number. wait()
      // tests the same byte 1 to tell an encoder start from an item update, as both arrive under
      // one message id.
      const uint8_t ev = u8_at(p, 1), sub = u8_at(p, 2);
      if (ev == kRdsInit) std::snprintf(b, sizeof b, "RDS mode %u (status %u)", sub, st);
      else if (ev == kRdsUpd) std::snprintf(b, sizeof b, "RDS item %u updated (status %u)", sub, st);
      else std::snprintf(b, sizeof b, "RDS raw data sent (status %u)", st);
      return b;
    }
    default: return "";
  }
}

}  // namespace

const char FmtxVerbs::kHelp[] =
    "FM transmitter verbs (subsystem FMTX, registered on first use):\n"
    "  fmtx on|off             enable or disable the transmitter\n"
    "  fmtx freq MHZ           transmit frequency (on the channel grid of the band)\n"
    "  fmtx power on|off|DB    switch the transmitter on or off, or set the level (-24 to 0 dB)\n"
    "                          and switch it on\n"
    "  fmtx mute on|off        mute the broadcast audio\n"
    "  fmtx ps TEXT            RDS programme-service name (RDS encoder started on first use)\n"
    "  fmtx rt TEXT            RDS radio text (each new text toggles the A/B flag)\n"
    "  fmtx pty N | fmtx pi HEX | fmtx af MHZ   RDS programme type, identification, alternate\n"
    "                          frequency\n"
    "  fmtx scan [COUNT] [wide]  the COUNT (default 5) quietest channels of the band\n"
    "  fmtx abort              end a running scan; the channels found so far are reported\n"
    "  fmtx notify MASK        interference notification: 1 RSSI every 5 s, 2 audio detection,\n"
    "                          0 off; reports print as they come\n"
    "  fmtx watch SECONDS      print the transmitter's events for SECONDS\n"
    "  fmtx expect TEXT... SECONDS  wait until an event line that starts with TEXT is printed\n";

// Safe to call before each request: once registration has succeeded it returns at once. A failed
// registration leaves registered_ false, so the next verb tries again.
bool FmtxVerbs::ensure_fmtx() {
  Client* c = client_();
  if (c == nullptr) return false;
  if (registered_) return true;
  registered_ = register_or_say(c, ZMLIF_SUB_FMTX, timeout_ms_, "FMTX");
  return registered_;
}

bool FmtxVerbs::send(uint16_t id, const Bytes& params) {
  if (!ensure_fmtx()) return false;
  if (!client_()->send(id, ZMLIF_SUB_FMTX, params)) {
    std::fprintf(stderr, "zmlctl: connection to the daemon lost\n");
    return false;
  }
  return true;
}

bool FmtxVerbs::on_message(const Msg& m) {
  if (m.sub != ZMLIF_SUB_FMTX) return false;
  // An FMTX message without a description returns false, so the caller still prints it in its
  // generic form.
  const std::string line = describe_fmtx(m);
  if (line.empty()) return false;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  seen_.push_back(line);
  // The match is by prefix: rfind from position 0 can succeed at the start of the line and nowhere
  // else. While no expect is running expect_ is empty, and the test is skipped because an empty
  // prefix would match every line.
  if (!expect_.empty() && line.rfind(expect_, 0) == 0) expect_met_ = true;
  return true;
}

// Reads until the deadline, which is fixed at entry, so a stream of unrelated events can't prolong
// the wait. An id of 0xFFFF stands for no particular answer: watch and expect use it to print
// events for a period, and running out of time is then no error. The caller must have registered
// first, since the client is used without a null check.
bool FmtxVerbs::wait(uint16_t id, Msg* out, int timeout_ms, int rds_event) {
  Client* c = client_();
  Msg m;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !c->recv(&m, static_cast<int>(left.count()))) break;
    if (!on_message(m)) std::printf("< %s\n", describe(m).c_str());
    std::fflush(stdout);
    // This comes before the id test because expect waits with id 0xFFFF and relies on on_message()
    // having set the flag for the line just printed.
    if (!expect_.empty() && expect_met_) return true;
    if (m.id == id && (rds_event < 0 || u8_at(m.params, 1) == rds_event)) {
      if (out) *out = m;
      return true;
    }
  }
  if (id != 0xFFFF)
    std::fprintf(stderr, "zmlctl: no answer from the FM transmitter: %s\n",
                 c->closed() ? "connection closed" : "timed out");
  return false;
}

int FmtxVerbs::rds_update(uint8_t type, const Bytes& data) {
  Msg m;
  // The encoder must have confirmed its start with status 0 before an item is sent. A failed start
  // leaves the flag false, so the next RDS verb tries the start again.
  if (!rds_started_) {
    if (!send(ZMLIF_FMTX_RDS_INIT, {1}) || !wait(ZMLIF_FMTX_RDS_EVT, &m, timeout_ms_, kRdsInit)) return 1;
    if (u8_at(m.params, 0) != 0) return 1;
    rds_started_ = true;
  }
  // The item type goes in front of the data: programme type 10 is sent as the two bytes 5 and 10.
  Bytes p(1 + data.size());
  p[0] = type;
  if (!data.empty()) std::memcpy(p.data() + 1, data.data(), data.size());
  if (!send(ZMLIF_FMTX_RDS_UPDATE, p) || !wait(ZMLIF_FMTX_RDS_EVT, &m, timeout_ms_, kRdsUpd)) return 1;
  return u8_at(m.params, 0) == 0 ? 0 : 1;
}

int FmtxVerbs::run(const std::vector<std::string>& w) {
  if (w.empty() || w[0] != "fmtx") return -1;
  const size_t n = w.size();
  auto usage = [](const char* u) {
    std::fprintf(stderr, "zmlctl: fmtx %s\n", u);
    return 2;
  };
  const std::string v = n > 1 ? w[1] : "";
  Msg m;
  // Gives 0 when the answer came in time with status 0, and 1 for a refusal, a time-out or a lost
  // connection.
  auto ok = [&](uint16_t id, int timeout) { return wait(id, &m, timeout) && u8_at(m.params, 0) == 0 ? 0 : 1; };
  if (v == "on" || v == "off") {
    if (n != 2) return usage("on|off");
    const bool on = v == "on";
    if (!send(on ? ZMLIF_FMTX_ENABLE : ZMLIF_FMTX_DISABLE, {})) return 1;
    // Forgets the encoder start when the transmitter goes off, so the first RDS verb after the
    // next fmtx on starts it again.
    if (!on) rds_started_ = false;
    return ok(on ? ZMLIF_FMTX_ENABLE_EVT : ZMLIF_FMTX_DISABLE_EVT, timeout_ms_);
  }
  if (v == "freq") {
    uint16_t f;
    if (n != 3 || !parse_mhz(w[2], &f)) return usage("freq MHZ");
    // The frequency goes low byte first: 98.1 MHz is 9810 or 0x2652, sent as 52 26.
    if (!send(ZMLIF_FMTX_TXFREQ, {uint8_t(f), uint8_t(f >> 8)})) return 1;
    return ok(ZMLIF_FMTX_SET_FREQ_EVT, timeout_ms_);
  }
  if (v == "power") {
    long db = 0;
    if (n != 3 || (w[2] != "on" && w[2] != "off" && !zml::tools::read_number(w[2], -24, 0, &db))) return usage("power on|off|DB");
    if (w[2] != "on" && w[2] != "off") {
      // The level travels as a signed 32-bit value, low byte first, after configuration number 0.
      // For -5 dB the bytes are FB FF FF FF. The level must be accepted before the power request
      // below is sent.
      const uint32_t x = uint32_t(int32_t(db));
      if (!send(ZMLIF_FMTX_CONFIG, {0, uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)})) return 1;
      if (ok(ZMLIF_FMTX_CFG_EVT, timeout_ms_) != 0) return 1;
    }
    if (!send(ZMLIF_FMTX_TXPOWER, {uint8_t(w[2] == "off" ? 0 : 1)})) return 1;
    return ok(ZMLIF_FMTX_POWER_EVT, timeout_ms_);
  }
  if (v == "mute") {
    if (n != 3 || (w[2] != "on" && w[2] != "off")) return usage("mute on|off");
    if (!send(ZMLIF_FMTX_SETMUTE, {uint8_t(w[2] == "on" ? 0 : 1)})) return 1;  // 0 mutes, 1 unmutes
    return ok(ZMLIF_FMTX_MUTE_EVT, timeout_ms_);
  }
  if (v == "ps" || v == "rt") {
    if (n < 3) return usage(v == "ps" ? "ps TEXT" : "rt TEXT");
    const std::string t = join(w, 2);
    if (v == "ps") {
      if (t.size() > 16) return usage("ps TEXT (16 characters at most, 8 are shown)");
      // Fixed layout of 21 bytes: text in 0 to 15, its length from byte 16, display size in byte
      // 20. The size check above keeps the text from running into the length.
      Bytes d(21, 0);
      std::memcpy(d.data(), t.data(), t.size());
      d[16] = uint8_t(t.size());
      d[20] = 8;  // display size
      return rds_update(1, d);
    }
    if (t.size() > 64) return usage("rt TEXT (64 characters at most)");
    // Here the text field is 64 bytes and the length follows at byte 64; unused text bytes stay
    // zero.
    Bytes d(66, 0);
    std::memcpy(d.data(), t.data(), t.size());
    d[64] = uint8_t(t.size());
    return rds_update(0, d);
  }
  if (v == "pty") {
    long x;
    if (n != 3 || !zml::tools::read_number(w[2], 0, 31, &x)) return usage("pty N (0-31)");
    return rds_update(5, {uint8_t(x)});
  }
  if (v == "pi") {
    long x;
    if (n != 3 || !zml::tools::read_number(w[2], 1, 0xFFFF, &x, 16)) return usage("pi HEX");
    // The identification goes low byte first: the word 1234 is read as hex and sent as 34 12.
    return rds_update(3, {uint8_t(x), uint8_t(x >> 8)});
  }
  if (v == "af") {
    uint16_t f;
    if (n != 3 || !parse_mhz(w[2], &f)) return usage("af MHZ");
    return rds_update(2, {uint8_t(f), uint8_t(f >> 8)});
  }
  if (v == "scan") {
    long count = 5;
    bool wide = false;
    // The count and "wide" may come in either order; when two counts are given the later one
    // holds.
    for (size_t i = 2; i < n; ++i) {
      if (w[i] == "wide") wide = true;
      else if (!zml::tools::read_number(w[i], 0, 255, &count)) return usage("scan [COUNT] [wide]");
    }
    if (!send(ZMLIF_FMTX_SEARCH_BEST_CHANS, {uint8_t(count), uint8_t(wide ? 0 : 1)})) return 1;
    // A scan gets two minutes in place of the usual time-out, as its result comes in one event at
    // the end.
    return ok(ZMLIF_FMTX_BCHNL_EVT, kScanTimeoutMs);
  }
  if (v == "abort") {
    if (n != 2) return usage("abort");
    // Returns once the request is sent. The scan result that follows is printed by whichever read
    // meets it next.
    return send(ZMLIF_FMTX_ABORT_SEARCH, {}) ? 0 : 1;
  }
  if (v == "notify") {
    long mask;
    if (n != 3 || !zml::tools::read_number(w[2], 0, 255, &mask, 0)) return usage("notify MASK");
    return send(ZMLIF_FMTX_INTF_NOTIF, {uint8_t(mask)}) ? 0 : 1;
  }
  if (v == "watch") {
    long s;
    if (n != 3 || !zml::tools::read_number(w[2], 0, 86400, &s)) return usage("watch SECONDS");
    if (!ensure_fmtx()) return 1;
    wait(0xFFFF, nullptr, int(s * 1000));
    // Reaching the end of the period is the normal outcome, so a closed connection is what makes
    // the exit code 1.
    return client_()->closed() ? 1 : 0;
  }
  if (v == "expect") {
    long secs;
    if (n < 4 || !zml::tools::read_number(w[n - 1], 0, 3600, &secs)) return usage("expect TEXT... SECONDS");
    std::string want;
    // The last word is the time and the ones before it form the text: "fmtx expect FM transmitter
    // on 10" waits up to 10 s for a line starting with "FM transmitter on".
    for (size_t i = 2; i + 1 < n; ++i) want += (i > 2 ? " " : "") + w[i];
    if (!ensure_fmtx()) return 1;
    // Lines already printed in the session count too. Without this look back, an event that an
    // earlier verb printed while waiting would be missed.
    for (const std::string& l : seen_)
      if (l.rfind(want, 0) == 0) return 0;
    expect_ = want;
    expect_met_ = false;
    wait(0xFFFF, nullptr, int(secs * 1000));
    const bool met = expect_met_;
    // Must be cleared before returning, or a later wait() for a normal answer would end as soon as
    // a line with this prefix had been seen.
    expect_.clear();
    if (!met) std::fprintf(stderr, "zmlctl: no event \"%s\" within %ld s\n", want.c_str(), secs);
    return met ? 0 : 1;
  }
  return usage("on|off|freq|power|mute|ps|rt|pty|pi|af|scan|abort|notify|watch|expect ...");
}

}  // namespace zmlctl
