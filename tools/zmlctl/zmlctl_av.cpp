// zmlctl's AV verbs: the framework's A2DP service, spoken as the AV tunnel
// methods (open, disconnect, start/stop/suspend), with the daemon's AV event
// signal decoded into readable lines.
#include <linux/input.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/zmlctl/zmlctl_dm.h"

namespace zmlctl {
namespace {
// The M_ ids are requests that run sends through method(); S_AV_EVENT is the id handle_av and
// run's wait_event look for in what comes back. Its payload is six address bytes, the event in
// byte 6, the status in byte 7 and text from byte 8 up to a zero byte.
constexpr uint16_t M_AV_OPEN = 23, M_AV_DISC = 24, M_AV_STARTSTOP = 25;
constexpr uint16_t S_AV_EVENT = 60;
// These are values of the event byte of S_AV_EVENT, not method ids, so they must be compared with
// p[6] and not with the signal's id.
constexpr uint8_t kOpen = 2, kClose = 3, kStart = 4, kSuspend = 15;
// An open waits for the page, the signalling and the daemon's hold-back of
// the open notice (up to two seconds).
constexpr int kAvWaitMs = 30000;

// Lowest byte first: 2 becomes 02 00 00 00, the form in which run sends the start/suspend
// argument.
Bytes u32_le(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// The daemon's PCM input and the one format it takes.
constexpr const char* kPcmPath = "/data/inc_data_path";
// The PCM formats the daemon's engine takes (16-bit, its rate and channels
// settings): the file is written as it is, at its own byte rate.
constexpr uint32_t kPcmRates[] = {44100, 48000};
// The 23 ms hold for 44.1 kHz stereo: 4096 / 176400 bytes a second. Mono at the same rate makes a
// chunk last twice as long; play paces by bytes, so both come out right.
constexpr size_t kChunk = 4096;             // bytes a write, about 23 ms
constexpr int kReconnectMs = 15000;         // a connection the daemon closed is opened again within this
constexpr const char* kKeysPath = "/data/misc/keys/AVRCP.events";

// The caller must have checked that at + 4 bytes exist. The uint8_t casts matter where char is
// signed: without them a byte such as 0xAC would widen to 0xFFFFFFAC and spoil the bits above it.
uint32_t be32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint8_t(b[at + 3]);
}
uint32_t le32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

// The 16-bit PCM samples of a WAV or AU file as little-endian bytes, with
// its rate and channel count; false with why when it is neither.
bool load_pcm(const std::string& path, std::string* pcm, uint32_t* rate, uint16_t* channels, std::string* why) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *why = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  // The whole file is held in memory, so every offset taken from a header below can be checked
  // against b.size().
  const std::string b((std::istreambuf_iterator<char>(f)), {});
  // An AU header is six big-endian 32-bit words: magic, data offset, data length, encoding, rate
  // and channels, hence the 24 bytes needed before any is read.
  if (b.size() >= 24 && b.compare(0, 4, ".snd") == 0) {
    const uint32_t off = be32(b, 4), len = be32(b, 8), enc = be32(b, 12);
    *rate = be32(b, 16);
    *channels = uint16_t(be32(b, 20));
    if (enc != 3) {
      *why = "AU encoding " + std::to_string(enc) + " is not 16-bit linear PCM";
      return false;
    }
    // This must come before the length is worked out: b.size() - off is unsigned and would wrap
    // for an offset past the end. An offset equal to the size passes and gives no samples.
    if (off > b.size()) {
      *why = "AU header runs past the file";
      return false;
    }
    // A length of 0xFFFFFFFF means "unknown" in AU and takes the rest of the file; a stated length
    // is cut to what is there. The mask drops half a sample: 1001 bytes left become 1000.
    const size_t n = std::min<size_t>(len == 0xFFFFFFFF ? b.size() - off : len, b.size() - off) & ~size_t(1);
    pcm->resize(n);
    for (size_t i = 0; i + 1 < n; i += 2) {  // big-endian samples
      (*pcm)[i] = b[off + i + 1];
      (*pcm)[i + 1] = b[off + i];
    }
    return true;
  }
  if (b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WAVE") == 0) {
    bool have_fmt = false;
    // Walks the RIFF chunks, each a four-letter id and a little-endian length before its body. The
    // length in the RIFF header itself is not consulted; the file's size bounds the walk.
    for (size_t at = 12; at + 8 <= b.size();) {
      const uint32_t len = le32(b, at + 4);
      const size_t body = at + 8;
      // A data chunk may claim more than the file holds, as in a recording cut short, and is then
      // clipped to what is there. Other chunks that overrun end the walk, since nothing can follow
      // them.
      if (len > b.size() - body) {
        if (b.compare(at, 4, "data") != 0) break;
      }
      const size_t n = std::min<size_t>(len, b.size() - body);
      if (b.compare(at, 4, "fmt ") == 0 && n >= 16) {
        // Offset 0 holds the format tag, 1 for plain PCM, and offset 14 the bits per sample. A WAV
        // with the extensible tag 0xFFFE is refused here even when its samples are 16-bit.
        if (le16(b, body) != 1 || le16(b, body + 14) != 16) {
          *why = "WAV is not 16-bit linear PCM";
          return false;
        }
        *channels = le16(b, body + 2);
        *rate = le32(b, body + 4);
        have_fmt = true;
      } else if (b.compare(at, 4, "data") == 0) {
        // Samples that come before their format have no known rate or channel count, so the walk
        // stops and ends in the message below.
        if (!have_fmt) break;
        pcm->assign(b, body, n & ~size_t(1));
        return true;
      }
      // RIFF pads a chunk of odd length with one byte that its length leaves out: a 5-byte body
      // puts the next header 14 bytes after this one. Each step moves on by at least the 8 header
      // bytes, so the loop ends.
      at = body + n + (n & 1);
    }
    *why = "WAV without a format and a data chunk";
    return false;
  }
  *why = path + " is neither WAV nor AU";
  return false;
}

// Returns a connected socket that the caller must close, or -1 with errno telling why, which play
// prints for its first attempt.
int connect_pcm() {
  const std::string path = phone_path(kPcmPath);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because its closing zero would not fit. errno is
  // set after close, so that close cannot overwrite it.
  if (path.size() >= sizeof(addr.sun_path)) {
    close(fd);
    errno = ENAMETOOLONG;
    return -1;
  }
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The monotonic clock keeps the pacing in play unaffected when the system's date is set.
double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Takes a point on the now_s clock, not a duration. A time already past returns at once, which
// lets play catch up after a slow send.
void sleep_until(double t) {
  const double d = t - now_s();
  if (d <= 0) return;
  // Splits the seconds: 1.25 becomes 1 s and 250000000 ns. nanosleep writes the time still left
  // back into ts, so a sleep broken by a signal goes on for the remainder.
  timespec ts{time_t(d), long((d - double(time_t(d))) * 1e9)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Streams pcm into the daemon's PCM socket at the audio clock: each chunk is
// written when its play time has come. A connection the daemon closes (a
// call took the audio, the stream was suspended) is opened again and the
// stream goes on from where it stood.
int play(const std::string& pcm, uint32_t bytes_per_sec) {
  int fd = connect_pcm();
  if (fd < 0) {
    std::fprintf(stderr, "zmlctl: cannot connect to %s: %s\n", phone_path(kPcmPath).c_str(), std::strerror(errno));
    return 1;
  }
  size_t sent = 0;
  unsigned reconnects = 0;
  double start = now_s();
  size_t base = 0;  // bytes sent before the clock's start
  while (sent < pcm.size()) {
    // The due time is counted from the start and not from the last chunk, so small delays do not
    // add up. At 176400 bytes a second the first chunk goes at once and the second, after 4096
    // bytes, about 23 ms after the start.
    sleep_until(start + double(sent - base) / bytes_per_sec);
    const size_t n = std::min(kChunk, pcm.size() - sent);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the process before it could reconnect. Fewer than n bytes may be taken, so sent
    // grows by w.
    const ssize_t w = send(fd, pcm.data() + sent, n, MSG_NOSIGNAL);
    if (w > 0) {
      sent += size_t(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    close(fd);
    fd = -1;
    // Each lost connection gets its own full span, with a pause of 100 ms before each attempt.
    const double give_up = now_s() + kReconnectMs / 1000.0;
    while (fd < 0 && now_s() < give_up) {
      sleep_until(now_s() + 0.1);
      fd = connect_pcm();
    }
    if (fd < 0) {
      std::printf("PCM closed by the daemon after %zu bytes\n", sent);
      std::fflush(stdout);
      return 1;
    }
    ++reconnects;
    std::printf("PCM reconnected after %zu bytes\n", sent);
    std::fflush(stdout);
    // The clock starts afresh here, with base marking the bytes already sent. With the old start,
    // an outage of 3 s would leave 3 s of audio overdue, and it would be sent in one burst.
    start = now_s();
    base = sent;
  }
  close(fd);
  std::printf("Played %zu bytes%s\n", sent,
              reconnects ? (" (" + std::to_string(reconnects) + " reconnects)").c_str() : "");
  std::fflush(stdout);
  return 0;
}

// The keyboard's events as evtest prints them.
int print_keys() {
  const std::string path = phone_path(kKeysPath);
  std::ifstream f(path, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(f)), {});
  // Reading through the buffer iterators leaves the stream's state alone, so !f means the file did
  // not open. That counts as success with no keys; an existing empty file goes on and prints "0
  // key events".
  if (!f && raw.empty()) {
    std::printf("No keys (no %s)\n", path.c_str());
    std::fflush(stdout);
    return 0;
  }
  struct Name {
    uint16_t code;
    const char* name;
  };
  static constexpr Name kKeys[] = {{200, "KEY_PLAYCD"},      {201, "KEY_PAUSECD"},      {166, "KEY_STOPCD"},
                                   {163, "KEY_NEXTSONG"},    {165, "KEY_PREVIOUSSONG"}, {168, "KEY_REWIND"},
                                   {159, "KEY_FORWARD"}};
  size_t count = 0;
  // Takes whole records and ignores a partial one at the end. The record size is that of this
  // build's input_event, so the file must have been written with the same layout.
  for (size_t off = 0; off + sizeof(input_event) <= raw.size(); off += sizeof(input_event)) {
    input_event ev;
    // Copied out because the string's bytes need not be aligned for an input_event.
    std::memcpy(&ev, raw.data() + off, sizeof(ev));
    if (ev.type == EV_SYN) {
      std::printf("Event: time %ld.%06ld, -------------- SYN_REPORT ------------\n", long(ev.input_event_sec),
                  long(ev.input_event_usec));
      continue;
    }
    const char* name = "?";
    for (const Name& k : kKeys)
      if (k.code == ev.code) name = k.name;
    std::printf("Event: time %ld.%06ld, type %u (%s), code %u (%s), value %d\n", long(ev.input_event_sec),
                long(ev.input_event_usec), ev.type, ev.type == EV_KEY ? "EV_KEY" : "?", ev.code, name, ev.value);
    ++count;
  }
  std::printf("%zu key events\n", count);
  std::fflush(stdout);
  return 0;
}
}  // namespace

const char AvVerbs::kHelp[] =
    "AV verbs (the A2DP source; one stream at a time):\n"
    "  av connect ADDR         open the stream to a sink (printed when the daemon reports it open)\n"
    "  av disconnect           stop and close the stream\n"
    "  av start                start streaming\n"
    "  av suspend              suspend the stream\n"
    "  av status               the stream's state from the daemon's last AV event\n"
    "  av play FILE.wav|FILE.au  stream the file's PCM (16-bit, 44.1 or 48 kHz, mono or stereo, at the\n"
    "                          file's own rate) into the daemon's PCM socket in real time (the stream\n"
    "                          is started by the daemon)\n"
    "  rc keys                 the keys the remote control injected, as evtest prints them\n"
    "  (ZMLCTL_PHONE_ROOT names the folder that stands for the phone's / in the paths of the PCM\n"
    "   socket and the key record, for a zmlctl outside a sandboxed daemon's file system)\n";

// Takes over dm's AV signal hook. The hook captures this, so dm must deliver no AV signal once
// this object is gone.
AvVerbs::AvVerbs(DmVerbs* dm, int timeout_ms) : dm_(dm), timeout_ms_(timeout_ms) {
  dm_->on_av_signal = [this](uint16_t id, const Bytes& p) { handle_av(id, p); };
}

void AvVerbs::handle_av(uint16_t id, const Bytes& p) {
  if (id != S_AV_EVENT || p.size() < 8) return;
  // The peer is kept for every event, a failed open included; "av disconnect" later sends this
  // address.
  av_peer_ = addr_text(p.data());
  const uint8_t event = p[6], status = p[7];
  std::string path;
  for (size_t i = 8; i < p.size() && p[i] != 0; ++i) path.push_back(static_cast<char>(p[i]));
  switch (event) {
    case kOpen:
      if (status == 0) {
        av_state_ = "open";
        std::printf("AV open %s pcm %s\n", av_peer_.c_str(), path.c_str());
      } else {
        av_state_ = "idle";
        std::printf("AV open %s failed: status %u\n", av_peer_.c_str(), status);
      }
      break;
    case kClose:
      av_state_ = "idle";
      std::printf("AV closed %s\n", av_peer_.c_str());
      break;
    case kStart:
      // A failed start leaves the state as it was, for instance "open".
      if (status == 0) av_state_ = "started";
      std::printf("AV started %s%s\n", av_peer_.c_str(), status == 0 ? "" : (" failed: status " + std::to_string(status)).c_str());
      break;
    case kSuspend:
      av_state_ = "suspended";
      std::printf("AV suspended %s status %u\n", av_peer_.c_str(), status);
      break;
    default:
      std::printf("AV event %u %s status %u\n", event, av_peer_.c_str(), status);
      break;
  }
}

// Returns -1 for words that are not its own, 2 for wrong usage, 1 for failure and 0 for success.
int AvVerbs::run(const std::vector<std::string>& w) {
  if (w.size() == 2 && w[0] == "rc" && w[1] == "keys") return print_keys();
  if (w.empty() || w[0] != "av") return -1;
  const size_t n = w.size();
  auto usage = [](const char* u) {
    std::fprintf(stderr, "zmlctl: usage: %s\n", u);
    return 2;
  };
  if (n < 2) return usage("av connect ADDR|disconnect|start|suspend|status|play FILE");
  const std::string& v = w[1];
  // Waits for the AV event ev; 0 when it came with status 0.
  auto wait_event = [this](uint8_t ev, const char* what) {
    uint8_t status = 0xFF;
    const bool got = wait(
        [&](uint16_t id, const Bytes& p) {
          if (id != S_AV_EVENT || p.size() < 8) return false;
          // A close while waiting for an open also ends the wait, as a failure: 0xFE stands in for
          // the status, so run returns 1 without sitting out the 30 seconds.
          if (p[6] == ev || (ev == kOpen && p[6] == kClose)) {
            status = p[6] == ev ? p[7] : 0xFE;
            return true;
          }
          return false;
        },
        std::max(timeout_ms_, kAvWaitMs));
    if (!got) {
      std::fprintf(stderr, "zmlctl: no %s from the daemon\n", what);
      return 1;
    }
    return status == 0 ? 0 : 1;
  };
  if (v == "connect") {
    uint8_t a[6];
    if (n != 3 || !parse_addr(w[2], a)) return usage("av connect ADDR");
    if (!method(M_AV_OPEN, Bytes(a, a + 6))) return 1;
    return wait_event(kOpen, "AV open");
  }
  if (v == "disconnect") {
    if (n != 2) return usage("av disconnect");
    // Without an AV event in this session the peer is unknown, and the address goes out as six
    // zero bytes.
    uint8_t a[6] = {};
    if (!av_peer_.empty()) parse_addr(av_peer_, a);
    if (!method(M_AV_DISC, Bytes(a, a + 6))) return 1;
    return wait_event(kClose, "AV close");
  }
  if (v == "start" || v == "suspend") {
    if (n != 2) return usage(v == "start" ? "av start" : "av suspend");
    if (!method(M_AV_STARTSTOP, u32_le(v == "start" ? 0 : 2))) return 1;
    return wait_event(v == "start" ? kStart : kSuspend, v == "start" ? "AV start" : "AV suspend");
  }
  if (v == "play") {
    if (n != 3) return usage("av play FILE.wav|FILE.au");
    std::string pcm, why;
    uint32_t rate = 0;
    uint16_t channels = 0;
    if (!load_pcm(w[2], &pcm, &rate, &channels, &why)) {
      std::fprintf(stderr, "zmlctl: %s\n", why.c_str());
      return 1;
    }
    // This check also keeps bytes_per_sec from being zero, which the printed duration and the
    // pacing in play divide by.
    if (std::find(std::begin(kPcmRates), std::end(kPcmRates), rate) == std::end(kPcmRates) ||
        (channels != 1 && channels != 2)) {
      std::fprintf(stderr, "zmlctl: %s is %u Hz, %u channels; the daemon takes 44100 or 48000 Hz, 1 or 2 channels\n",
                   w[2].c_str(), rate, channels);
      return 1;
    }
    // Two bytes a sample: 48000 Hz stereo gives 192000. The figure serves the pacing here; the
    // socket gets bare samples, with no word of their rate or channels.
    const uint32_t bytes_per_sec = rate * channels * 2;
    std::printf("Playing %s: %zu bytes, %.3f s\n", w[2].c_str(), pcm.size(), double(pcm.size()) / bytes_per_sec);
    std::fflush(stdout);
    return play(pcm, bytes_per_sec);
  }
  if (v == "status") {
    if (n != 2) return usage("av status");
    // The daemon is not asked: a session that saw no AV event does not know.
    if (av_state_.empty())
      std::printf("AV state unknown: no AV event since this zmlctl started\n");
    else
      std::printf("AV %s%s%s\n", av_state_.c_str(), av_peer_.empty() ? "" : " ", av_peer_.c_str());
    std::fflush(stdout);
    return 0;
  }
  return usage("av connect ADDR|disconnect|start|suspend|status");
}

}  // namespace zmlctl
