// zmlctl's FM receiver verbs. The FM subsystem is registered on the shared
// control connection by the first verb that needs it; each verb sends its
// request and reads until its answer comes, printing every other message it
// meets on the way (the receiver's reports decoded, anything else described),
// so that a report that comes before the answer is still shown. "fm expect"
// ends its wait at the first printed report that begins with its text.
#include "tools/zmlctl/zmlctl_fm.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adaptation/zml-if/server/zml_ifs.h"
#include "adaptation/zml-if/zml_if_msg_ids.h"
#include "kernel/byte_stream.h"

namespace zmlctl {
namespace {

// Framework-interface messages of subsystem FM.
enum : uint16_t {
  // Mostly one id serves both the request and its answer. The pairs that differ matter to the
  // waits in run(): kSearch is answered by station reports and ended by kSearchDone, which is also
  // what is sent to abort; kVolume is answered under kVolumeEvt.
  kEnable = ZMLIF_FM_ENABLE, kDisable = ZMLIF_FM_DISABLE, kTune = ZMLIF_FM_TUNE, kMute = ZMLIF_FM_MUTE,
  kSearch = ZMLIF_FM_SEARCH, kSearchDone = ZMLIF_FM_SEARCH_ABORT, kRdsMode = ZMLIF_FM_SET_RDS_MODE,
  kRdsUpdate = ZMLIF_FM_RDS_UPDATE, kNfl = ZMLIF_FM_ESTIMATE_NFL, kAfJump = ZMLIF_FM_AF_JMP_EVT,
  kVolume = ZMLIF_FM_SET_VOLUME, kVolumeEvt = ZMLIF_FM_SET_VOLUME_EVT, kRegion = ZMLIF_FM_SET_REGION,
};
// Used for searches and the noise floor estimate in place of timeout_ms_, which bounds the waits
// for the other requests.
constexpr int kScanTimeoutMs = 60000;

// Takes units of 10 kHz and cuts the last digit without rounding: 9850 and 9855 both give "98.5".
std::string mhz_text(uint32_t f10) {
  char b[16];
  std::snprintf(b, sizeof b, "%u.%u", f10 / 100, (f10 / 10) % 10);
  return b;
}

uint32_t u32(const Bytes& p, size_t at) {
  zml::ByteReader r(p.data(), p.size());
  r.skip(at);
  return r.le32();
}

// Builds the parameters of a search request: each value as four bytes, lowest first, so 0x81
// becomes 81 00 00 00.
Bytes le32s(std::initializer_list<uint32_t> v) {
  Bytes b;
  for (uint32_t x : v)
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(x >> (8 * i)));
  return b;
}

// Accepts the name or its index, so "us" and "1" both give 1. On failure *out is left as it was,
// which lets a caller keep its own default.
bool region_of(const std::string& s, uint8_t* out) {
  static const char* const names[] = {"europe", "us", "japan", "wide", "world"};
  for (uint8_t i = 0; i < 5; ++i)
    if (s == names[i] || s == std::to_string(i)) {
      *out = i;
      return true;
    }
  return false;
}

// A station's text as printed: control bytes, DEL, bytes from 0x80 up and
// the backslash are escaped (\xNN, \\), so a broadcast name can neither
// drive the terminal nor start a line of its own in this output.
std::string printable(const std::string& t) {
  // The loop variable is unsigned so that bytes from 0x80 up compare as large values and print as
  // two hex digits; an escape is then four characters, which with the end mark fills b exactly.
  std::string o;
  for (const unsigned char c : t) {
    if (c == '\\') {
      o += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      char b[5];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      o += b;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o;
}

// One report line (its final line end dropped).
std::string text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A line longer than 199 characters is cut by the buffer.
std::string text(const char* fmt, ...) {
  char buf[200];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::string s = buf;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

const char FmVerbs::kHelp[] =
    "FM receiver verbs (subsystem FM, registered on first use):\n"
    "  fm on [REGION] [rbds]   enable with RDS (or RBDS); REGION 0-4 or europe, us, japan, wide,\n"
    "                          world\n"
    "  fm off                  disable\n"
    "  fm tune MHZ             tune; prints the frequency and RSSI reported\n"
    "  fm seek up|down [pty N|tp|rds]  the next station (that carries the programme type, TP\n"
    "                          or any RDS)\n"
    "  fm seek up|down abort   start a seek and abort it at once (succeeds with status 3)\n"
    "  fm scan                 every station of the band, in order\n"
    "  fm abort                stop a search\n"
    "  fm rds on|off           RDS decoding; PS, RT, PTY, CT and the AF list print as they change\n"
    "  fm af on|off            alternate-frequency switching (prints each AF jump)\n"
    "  fm volume N             volume 0-256\n"
    "  fm mute on|off          mute\n"
    "  fm region N             band region 0-4\n"
    "  fm nfl [LEVEL]          estimate the noise floor (LEVEL 0 top, 1 middle, 2 bottom of the band)\n"
    "  fm watch SECONDS        print the receiver's reports for SECONDS\n"
    "  fm expect TEXT... SECONDS  wait until a report that starts with TEXT is printed\n";

// The whole word must be a number from 64 to 110, both ends included. The result is in units of 10
// kHz, rounded to the nearest: "98.5" gives 9850.
bool parse_mhz(const std::string& s, uint16_t* f10) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end || v < 64.0 || v > 110.0) return false;
  *f10 = static_cast<uint16_t>(v * 100.0 + 0.5);
  return true;
}

// Registers once per object. A failed registration leaves registered_ false, so the next verb
// tries again.
bool FmVerbs::ensure_fm() {
  Client* c = client_();
  if (c == nullptr) return false;
  if (registered_) return true;
  registered_ = register_or_say(c, ZMLIF_SUB_FM, timeout_ms_, "FM");
  return registered_;
}

bool FmVerbs::send(uint16_t id, const Bytes& params) {
  if (!ensure_fm()) return false;
  if (!client_()->send(id, ZMLIF_SUB_FM, params)) {
    std::fprintf(stderr, "zmlctl: connection to the daemon lost\n");
    return false;
  }
  return true;
}

// Every message goes through on_message() first, so the awaited answer is printed like any report
// and the state it changes is up to date when the caller goes on. Pass null for out when the
// content is not needed.
bool FmVerbs::wait(uint16_t id, Msg* out, int timeout_ms) {
  Client* c = client_();
  Msg m;
  // The deadline is fixed once and the remaining time worked out anew for each read, so a steady
  // stream of reports cannot stretch the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !c->recv(&m, static_cast<int>(left.count()))) break;
    if (!on_message(m)) std::printf("< %s\n", describe(m).c_str());
    std::fflush(stdout);
    if (!expect_.empty() && expect_met_) return true;  // fm expect: the report came
    if (m.id == id) {
      if (out) *out = m;
      return true;
    }
  }
  // 0xFFFF marks a caller that only lets time pass (watch, expect); running out of time is then no
  // error and prints nothing here.
  if (id != 0xFFFF)
    std::fprintf(stderr, "zmlctl: no answer from the FM receiver: %s\n", c->closed() ? "connection closed" : "timed out");
  return false;
}

// False leaves the message to the caller, which prints it in the general form. A known message
// with an empty line counts as handled but is neither printed nor remembered.
bool FmVerbs::on_message(const Msg& m) {
  if (m.sub != ZMLIF_SUB_FM) return false;
  std::string line;
  const bool known = describe_fm(m, &line);
  if (!known) return false;
  if (line.empty()) return true;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  // Kept so that a later "fm expect" can match a report that has already been printed.
  seen_.push_back(line);
  if (!expect_.empty() && line.rfind(expect_, 0) == 0) expect_met_ = true;
  return true;
}

// The length of a radio text without its end mark.
constexpr size_t kRtLen = 64;

// Has three outcomes: false for an unknown id, true with a line to print, and true with *out empty
// when there is nothing to show. It also updates the tuning, RDS and repeat-suppression state, so
// call it once per message and in order of arrival.
bool FmVerbs::describe_fm(const Msg& m, std::string* out) {

  const Bytes& p = m.params;
  switch (m.id) {
    case kEnable:
      if (u32(p, 0) == 0) *out = text("FM on\n");
      else *out = text("FM enable failed: status %u\n", u32(p, 0));
      break;
    case kDisable: *out = text("FM off (status %u)\n", u32(p, 0)); break;
    case kTune:
      // A new station: its RDS items print anew, those of the station before
      // that arrived meanwhile were dropped.
      tuning_ = false;
      last_item_.clear();
      rt_pending_.clear();
      if (u32(p, 0) == 0) *out = text("Tuned %s MHz rssi -%u dBm\n", mhz_text(u32(p, 8)).c_str(), u32(p, 4));
      else *out = text("Tune failed: status %u (%s MHz)\n", u32(p, 0), mhz_text(u32(p, 8)).c_str());
      break;
    // The field order differs between reports: a station has level then frequency, tune and search
    // end have status, level, frequency, and an AF jump has status, frequency, level. Levels come
    // as positive numbers and get their minus sign in the format, so 60 prints as -60 dBm.
    case kSearch: *out = text("Station %s MHz rssi -%u dBm\n", mhz_text(u32(p, 4)).c_str(), u32(p, 0)); break;
    case kSearchDone:
      tuning_ = false;
      // The search may have ended on another station, so the items remembered for suppressing
      // repeats are dropped and print anew.
      last_item_.clear();
      rt_pending_.clear();
      *out = text("Search complete %s MHz rssi -%u dBm status %u\n", mhz_text(u32(p, 8)).c_str(), u32(p, 4),
                  u32(p, 0));
      break;
    case kMute:
      *out = text("%s (status %u)\n", p.size() > 4 && p[4] ? "Muted" : "Unmuted", u32(p, 0));
      break;
    case kRdsMode:
      // A shorter answer leaves the modes last known in place; run() reads them to fill in the
      // half of the next request that the user did not name.
      if (p.size() >= 6) {
        rds_on_ = p[4] != 0;
        af_on_ = p[5] != 0;
      }
      *out = text("RDS %s AF %s (status %u)\n", rds_on_ ? "on" : "off", af_on_ ? "on" : "off", u32(p, 0));
      break;
    case kRdsUpdate: {
      // Status, item and value take the first 12 bytes and the text follows. A shorter report is
      // swallowed without a line.
      if (p.size() < 12) break;
      if (tuning_) return true;  // the station before
      const uint32_t item = u32(p, 4), value = u32(p, 8);
      // From here to the end of this case the name text means this string and hides the helper
      // function, which is why the lines below are built by concatenation.
      std::string text(reinterpret_cast<const char*>(p.data()) + 12, std::min<size_t>(64, p.size() - 12));
      // Cuts at the first zero byte, if there is one; the length bound covers a text that fills
      // its field.
      text = text.substr(0, strnlen(text.c_str(), text.size()));
      if (item == 9 && text.size() == kRtLen) {
        // Radio text arrives in segments, the parts not yet received as
        // blanks; a text ended by its carriage return comes shorter than 64
        // (IEC 62106, 3.1.5.3). A full-length one is complete once it came
        // twice unchanged.
        if (text != rt_pending_) {
          // Nothing is printed on the first arrival. If a half-filled text A is followed by B and
          // B again, only the third report gets past this point.
          rt_pending_ = text;
          return true;
        }
      }
      // Trailing padding is cut before the escaping, so an escaped byte
      // keeps its place.
      const std::string trimmed = printable(text.substr(0, text.find_last_not_of(' ') + 1));
      text = printable(text);
      std::string line;
      switch (item) {
        case 2: line = "PTY: " + std::to_string(value) + " " + trimmed; break;
        case 6: line = "AF: " + text; break;
        // PS and PTYN keep their trailing blanks, visible inside the quotes, while PTY and RT
        // print trimmed.
        case 7: line = "PS: \"" + text + "\""; break;
        case 8: line = "PTYN: \"" + text + "\""; break;
        case 9: line = "RT: \"" + trimmed + "\""; break;
        case 11: line = "CT: " + text; break;
        default: line = "RDS item " + std::to_string(item) + ": " + text; break;
      }
      // The finished line is compared, so PTY prints again when either its number or its name
      // changes.
      if (last_item_[item] == line) return true;  // printed as it changes
      last_item_[item] = line;
      *out = line;
      break;
    }
    case kAfJump:
      if (u32(p, 0) == 0) *out = text("AF jump %s MHz rssi -%u dBm\n", mhz_text(u32(p, 4)).c_str(), u32(p, 8));
      else *out = text("AF jump failed: status %u\n", u32(p, 0));
      break;
    case kVolumeEvt: *out = text("Volume %u (status %u)\n", u32(p, 4), u32(p, 0)); break;
    case kNfl: *out = text("Noise floor -%u dBm\n", u32(p, 0)); break;
    case kRegion: *out = text("Region %u (status %u)\n", u32(p, 4), u32(p, 0)); break;
    default: return false;
  }
  return true;
}

// Returns -1 when the verb is not "fm", 2 on a usage error, 1 on failure and 0 on success. In the
// conditions below send comes before wait and wait before reading m, so m is read only once an
// answer has filled it.
int FmVerbs::run(const std::vector<std::string>& w) {
  if (w.empty() || w[0] != "fm") return -1;
  const size_t n = w.size();
  auto usage = [](const char* u) {
    std::fprintf(stderr, "zmlctl: fm %s\n", u);
    return 2;
  };
  const std::string v = n > 1 ? w[1] : "";
  Msg m;
  if (v == "on") {
    uint8_t region = 0;
    // "rbds" counts only as the last word and is then left out of nw, so "fm on rbds" has no
    // region and keeps region 0.
    const bool rbds = n >= 3 && w[n - 1] == "rbds";
    const size_t nw = rbds ? n - 1 : n;
    if (nw > 3 || (nw == 3 && !region_of(w[2], &region))) return usage("on [REGION] [rbds]");
    // One byte carries the region in its low bits and the decoder choice above: "fm on us" sends
    // 0x11, "fm on us rbds" sends 0x21.
    if (!send(kEnable, {uint8_t(region | (rbds ? 0x20 : 0x10))}) || !wait(kEnable, &m, timeout_ms_)) return 1;
    return u32(m.params, 0) == 0 ? 0 : 1;
  }
  if (v == "off") {
    if (n != 2) return usage("off");
    return send(kDisable, {}) && wait(kDisable, &m, timeout_ms_) && u32(m.params, 0) == 0 ? 0 : 1;
  }
  if (v == "tune") {
    uint16_t f;
    if (n != 3 || !parse_mhz(w[2], &f)) return usage("tune MHZ");
    // Set before the request goes out, so that RDS reports of the old station read ahead of the
    // answer are dropped. The answer clears it; without one it must be cleared here, or RDS
    // reports would stay suppressed.
    tuning_ = true;
    // The frequency goes low byte first: 98.5 MHz is 9850, or 0x267A, sent as 7A 26.
    if (!send(kTune, {uint8_t(f), uint8_t(f >> 8)}) || !wait(kTune, &m, timeout_ms_)) {
      tuning_ = false;
      return 1;
    }
    return u32(m.params, 0) == 0 ? 0 : 1;
  }
  if (v == "seek" || v == "scan") {
    uint32_t mode = 0x81, type = 0, val = 0;
    bool abort = false;
    if (v == "seek") {
      if (n < 3 || (w[2] != "up" && w[2] != "down")) return usage("seek up|down [pty N|tp|rds|abort]");
      mode = w[2] == "up" ? 0x80 : 0x00;
      if (n == 5 && w[3] == "pty") {
        type = 1;
        val = uint32_t(std::atoi(w[4].c_str()));
      } else if (n == 4 && w[3] == "tp") {
        type = 2;
      } else if (n == 4 && w[3] == "abort") {
        abort = true;
      } else if (n == 4 && w[3] == "rds") {
        type = 0;
        val = 1;  // "any RDS": type 0 with a value, so that a criterion is given
      } else if (n != 3) {
        return usage("seek up|down [pty N|tp|rds]");
      }
    } else if (n != 2) {
      return usage("scan");
    }
    // For example "fm seek up pty 10" sends the four values 0x80, 0, 1, 10.
    if (!send(kSearch, le32s({mode, 0, type, val}))) return 1;
    // Sent before any answer is read, so the abort follows the search request directly.
    if (abort && !send(kSearchDone, {})) return 1;
    // The stations found are printed by wait() while it reads towards the end report.
    if (!wait(kSearchDone, &m, kScanTimeoutMs)) return 1;
    // An aborted search must end with status 3 to succeed; for any other search 3 is a failure.
    return u32(m.params, 0) == (abort ? 3u : 0u) ? 0 : 1;
  }
  // Does not wait for the end report: success means only that the request was sent.
  if (v == "abort") return send(kSearchDone, {}) ? 0 : 1;
  if (v == "rds" || v == "af") {
    bool on;
    if (n != 3 || (w[2] != "on" && w[2] != "off")) return usage((v + " on|off").c_str());
    on = w[2] == "on";
    // Both modes travel in one request, so the one not named is filled in. "af on" also turns RDS
    // on, since AF switching needs it; "af off" sends RDS as rds_on_ has it.
    const uint8_t rds = v == "rds" ? on : (rds_on_ || on);
    // "rds off" sends AF off as well, while "rds on" keeps AF as af_on_ has it.
    const uint8_t af = v == "af" ? on : (on && af_on_);
    if (!send(kRdsMode, {rds, af}) || !wait(kRdsMode, &m, timeout_ms_)) return 1;
    return u32(m.params, 0) == 0 ? 0 : 1;
  }
  if (v == "volume") {
    char* end = nullptr;
    const long vol = n == 3 ? std::strtol(w[2].c_str(), &end, 10) : -1;
    // The word count is tested first because end is still null when no number was parsed; the
    // expect and watch verbs rely on the same order.
    if (n != 3 || *end || vol < 0 || vol > 0xFFFF) return usage("volume N");
    if (!send(kVolume, {uint8_t(vol), uint8_t(vol >> 8)}) || !wait(kVolumeEvt, &m, timeout_ms_)) return 1;
    return u32(m.params, 0) == 0 ? 0 : 1;
  }
  if (v == "mute") {
    if (n != 3 || (w[2] != "on" && w[2] != "off")) return usage("mute on|off");
    if (!send(kMute, {uint8_t(w[2] == "on")}) || !wait(kMute, &m, timeout_ms_)) return 1;
    return u32(m.params, 0) == 0 ? 0 : 1;
  }
  if (v == "region") {
    // Left unset, since it is used only after region_of() has succeeded.
    uint8_t region;
    if (n != 3 || !region_of(w[2], &region)) return usage("region N");
    if (!send(kRegion, {region}) || !wait(kRegion, &m, timeout_ms_)) return 1;
    return u32(m.params, 0) == 0 ? 0 : 1;
  }
  if (v == "nfl") {
    const uint8_t level = n == 3 ? uint8_t(std::atoi(w[2].c_str())) : 1;
    if (n > 3) return usage("nfl [LEVEL]");
    // This answer carries the level and no status, so its arrival alone is success.
    return send(kNfl, {level}) && wait(kNfl, &m, kScanTimeoutMs) ? 0 : 1;
  }
  if (v == "expect") {
    // fm expect TEXT... SECONDS: waits until a printed report starts with TEXT.
    char* end = nullptr;
    // The last word is the time and all words between form the text. The limit of 3600 keeps the
    // milliseconds within an int.
    const long secs = n >= 4 ? std::strtol(w[n - 1].c_str(), &end, 10) : -1;
    if (n < 4 || *end || secs < 0 || secs > 3600) return usage("expect TEXT... SECONDS");
    std::string want;
    // Joins with single blanks and stops before the last word: "fm expect Tuned 98.5 10" looks for
    // "Tuned 98.5", which matches "Tuned 98.5 MHz rssi -60 dBm".
    for (size_t i = 2; i + 1 < n; ++i) want += (i > 2 ? " " : "") + w[i];
    if (!ensure_fm()) return 1;
    for (const std::string& l : seen_)  // printed already in this session
      if (l.rfind(want, 0) == 0) return 0;
    expect_ = want;
    expect_met_ = false;
    // The result is not needed, as expect_met_ tells whether the report came.
    wait(0xFFFF, nullptr, int(secs * 1000));
    const bool met = expect_met_;
    // Must be emptied again, or the waits of later verbs could end at a matching report instead of
    // at their own answer.
    expect_.clear();
    if (!met) std::fprintf(stderr, "zmlctl: no report \"%s\" within %ld s\n", want.c_str(), secs);
    return met ? 0 : 1;
  }
  if (v == "watch") {
    char* end = nullptr;
    const long s = n == 3 ? std::strtol(w[2].c_str(), &end, 10) : -1;
    if (n != 3 || *end || s < 0 || s > 86400) return usage("watch SECONDS");
    if (!ensure_fm()) return 1;
    wait(0xFFFF, nullptr, int(s * 1000));  // nothing has that id: prints until the time is up
    // Running the full time is success; a connection that closed meanwhile is a failure.
    return client_()->closed() ? 1 : 0;
  }
  return usage("on|off|tune|seek|scan|abort|rds|af|volume|mute|region|nfl|watch ...");
}

}  // namespace zmlctl
