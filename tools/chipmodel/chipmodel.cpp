// zml-chipmodel: the emulated controller chip between a daemon and the air.
//
// Towards the daemon it offers the chip's UART as a pseudo-terminal, or the TCP
// tunnel (a u32 little-endian rate first, then H4); towards the air it keeps one
// connection to an emulated BR/EDR controller for its whole life, across every
// reopening of the daemon's side. It answers the maker's vendor commands and
// Read Local Name itself, rewrites the manufacturer in Read Local Version, and
// passes every other packet through unchanged. Every packet that crosses the
// daemon's line is written to a btsnoop capture; answers can be withheld or
// delayed and events injected, from the command line or the control socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/byte_stream.h"
#include "tools/chipmodel/line_rate.h"
#include "tools/chipmodel/acl_impair.h"
#include "tools/chipmodel/btsnoop.h"
#include "tools/chipmodel/chip_state.h"
#include "tools/chipmodel/fm_core.h"
#include "tools/chipmodel/fmtx_core.h"
#include "tools/chipmodel/test_core.h"
#include "tools/chipmodel/h4_framer.h"
#include "tools/common/tool_text.h"

namespace zml::chipmodel {
namespace {

// The limit applies to each direction by itself and is checked before a packet is appended. A
// packet that would pass it is dropped whole, so the byte stream keeps its H4 packet boundaries
// even when the reader has stalled.
constexpr size_t kMaxQueued = 1u << 20;   // bytes waiting for a slow reader
constexpr int kConnectRetryMs = 100;      // tunnel connect mode
constexpr size_t kNameLen = 248;          // Read Local Name (Core v2.1, Vol 2, Part E, 7.3.12)
constexpr uint8_t kEvtCommandComplete = 0x0E;
constexpr uint8_t kEvtCommandStatus = 0x0F;

// Doubles as the loop's end condition and the source of the exit code: 1 is a requested stop
// (signal or the quit command) and ends with 0, while 2 means the air was lost and ends with 3.
// The type is what a signal handler may write.
volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

// Every deadline in the model is in this monotonic time, so setting the wall clock can't fire or
// stall a delayed answer. 5 s and 250000000 ns give 5250.
uint64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Wall-clock microseconds for the capture's time stamps. This clock can jump, so it must not be
// compared with the deadlines that now_ms() gives.
uint64_t unix_us() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

// The limits handed to the reader cover the whole 32-bit range. Callers that need a narrower value
// check it themselves afterwards, as the options do with 0xFFFF or 0xFF.
bool parse_u32(const std::string& s, uint32_t* out, int base = 0) {
  return tools::read_number(s, 0, 0xFFFFFFFF, out, base);
}

bool parse_opcode(const std::string& s, uint16_t* out) {
  uint32_t v;
  // Opcodes are read as hex, so "0C03" is Reset. The range check has to come before the cast,
  // which would otherwise turn 10C03 into 0C03 and put a rule on the wrong command.
  if (!parse_u32(s, &v, 16) || v > 0xFFFF) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

// Separators are removed before the digits are paired, so "04 0F", "04:0F" and "040F" all give the
// two bytes 0x04 0x0F. An empty text succeeds with no bytes, which is why inject also tests for an
// empty packet. After a failure the output may hold the pairs read so far.
bool parse_hex_bytes(const std::string& s, std::vector<uint8_t>* out) {
  out->clear();
  std::string digits;
  for (char c : s)
    if (c != ' ' && c != ':' && c != ',') digits += c;
  // An odd count leaves a digit without its partner: "04 0F 1" has five digits and is refused
  // rather than padded.
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    uint32_t v;
    if (!parse_u32(digits.substr(i, 2), &v, 16)) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Reverses speed_for_rate() by trying each rate in the table until one maps to the given termios
// constant. A speed outside the table gives 0, which read_host() and to_host() then treat as a
// mismatch with the chip's rate.
uint32_t rate_for_speed(speed_t s) {
  static const uint32_t rates[] = {300,    600,    1200,    2400,    9600,    19200,   57600,   115200,
                                   230400, 460800, 921600,  1000000, 1500000, 2000000, 3000000, 4000000};
  for (uint32_t r : rates)
    if (speed_for_rate(r) == s) return r;
  return 0;
}

// The existing flags are read first and kept, since F_SETFL replaces the whole set of status
// flags.
void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Bytes waiting to be written to a non-blocking descriptor.
struct OutQueue {
  // Bytes before off are already written and stay in place until the queue has emptied, so a
  // partial write moves nothing. With 10 bytes queued and 6 taken, off is 6 and size() is 4; new
  // packets are still appended at the end.
  std::string data;
  size_t off = 0;
  bool empty() const { return off == data.size(); }
  size_t size() const { return data.size() - off; }
  void clear() {
    data.clear();
    off = 0;
  }
  // Writes what the descriptor takes now; false when the descriptor failed.
  bool flush(int fd) {
    // Keeps writing until the queue is empty or the descriptor is full. A full descriptor isn't a
    // failure: the rest waits, and the main loop asks poll for POLLOUT as long as the queue isn't
    // empty.
    while (!empty()) {
      ssize_t n = ::write(fd, data.data() + off, size());
      if (n > 0) {
        off += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return false;
    }
    // Resetting both members together keeps off within data and lets the next packet start at the
    // front of the string.
    if (empty()) clear();
    return true;
  }
};

struct AnswerRule {
  // A count of 2 goes 2, 1, 0 and the third answer passes. -1 is not counted down, so it holds
  // until the rule is changed or cleared.
  long withhold = 0;  // answers still to withhold; -1 all of them
  // Looked at when nothing is left to withhold, so a rule with both values first swallows its
  // count of answers and then delays those that follow.
  unsigned delay_ms = 0;
};

enum class Line { kPty, kTunnelListen, kTunnelConnect };

// The command line as parsed. The answer and event rules are copied into the model, where their
// counts run down, while impair is changed in place by the control socket.
struct Options {
  std::string air;
  Line line = Line::kPty;
  std::string pty_file;
  std::string tunnel_addr = "127.0.0.1";
  uint16_t tunnel_port = 10000;
  std::string capture;
  std::string control;
  std::string ready;
  std::string log;
  std::string rfkill;  // the phone's rfkill state file the chip's power follows
  std::string name = "QRX7001";
  uint16_t manufacturer = 0xFFFF;
  // Without a value the air's own HCI version is passed on, unlike the manufacturer, which is
  // replaced in each successful answer.
  std::optional<uint8_t> hci_version;
  // The power-on rate. It sets the chip's first rate and is used again by each power-off, so it
  // must stay unchanged while the model runs.
  uint32_t rate = kDefaultRate;
  // When false, bytes pass in both directions whatever the two rates are, and no byte is counted
  // as garbled.
  bool rate_check = true;
  std::map<uint16_t, AnswerRule> rules;
  std::map<uint8_t, long> event_rules;  // events from the air to withhold, by code
  bool legacy = false;                  // reports no Secure Simple Pairing
  std::array<uint8_t, 8> features{};
  std::string config_version = "chipmodel";
  AclImpairment impair;
  std::string band;                       // the FM receiver's band file
  std::optional<uint16_t> lmp_subversion;  // reported in Read Local Version
  struct FmFail {
    uint8_t reg, status;
    long count;
  };
  std::vector<FmFail> fm_fails;
};

// Single-threaded: run() polls every descriptor and calls the handlers one after another, so no
// state needs a lock. Bytes from either side go through an H4 framer, whose callback sees whole
// packets: from_host() answers a command itself or hands it to to_air(), and from_air() sends
// events back through answer() and to_host(). Deferred packets wait in delayed_ with the action
// that must follow them.
class Model {
 public:
  // The framers' callbacks hold this object's address, so a Model has to stay where it was built;
  // a copied or moved one would feed its packets to the old object.
  explicit Model(Options o)
      : opt_(std::move(o)),
        host_framer_([this](const uint8_t* p, size_t n) { from_host(p, n); }),
        air_framer_([this](const uint8_t* p, size_t n) { from_air(p, n); }) {
    // Working copies: withhold counts run down here and the control socket adds or erases entries,
    // while the parsed options keep their starting values.
    rules_ = opt_.rules;
    event_rules_ = opt_.event_rules;
    chip_.set_rate(opt_.rate);
    chip_.features = opt_.features;
    chip_.config_version_text = opt_.config_version;
  }

  int run();

 private:
  // The format string is argument 2 because the hidden this pointer counts as argument 1; the
  // compiler then checks each call's arguments against its format.
  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  bool setup();
  bool open_pty();
  bool open_tunnel_listener();
  void try_tunnel_connect();
  void host_line_closed(const char* why);
  bool tunnel_still_open();
  void read_host();
  void read_air();
  void accept_control();
  void read_control(size_t i);
  std::string control_command(const std::string& line);

  void from_host(const uint8_t* p, size_t n);
  void from_air(const uint8_t* p, size_t n);
  void answer_locally(uint16_t opcode, const std::vector<uint8_t>& params, std::function<void()> after = {});
  void rewrite_local_version(std::vector<uint8_t>* pkt) const;
  bool answer(uint16_t opcode, std::vector<std::vector<uint8_t>> packets, std::function<void()> after = {});
  void to_host(const uint8_t* p, size_t n, const char* what);
  void to_air(const uint8_t* p, size_t n);
  uint32_t host_rate() const;
  void restart_chip();
  bool watch_rfkill();
  void read_rfkill_events();
  void power_off();

  Options opt_;
  FILE* log_ = stderr;
  uint64_t start_ms_ = now_ms();
  ChipState chip_;
  FmCore fm_;  // the FM receiver core behind 0xFC15
  void fm_events();
  FmtxCore fmtx_;  // the FM transmitter core behind 0xFC82
  TestCore test_;  // device under test, the radio tests and their reports
  void test_events();
  BtsnoopWriter capture_;
  // Rules are matched by the opcode that an answer carries, whether the answer comes from the air
  // or was built by the model.
  std::map<uint16_t, AnswerRule> rules_;
  std::map<uint8_t, long> event_rules_;  // events still to withhold; -1 all of them
  // Counted before a command is routed, so commands the model answers itself are included. Resets
  // the model sends to the air by itself don't pass through from_host() and are not counted.
  std::map<uint16_t, unsigned> seen_;  // commands the daemon sent, by opcode
  struct Delayed {
    std::vector<uint8_t> packet;
    // Tied to its packet so that a rate change or restart waits for the delayed answer. If it ran
    // earlier, the answer would leave at a rate the daemon isn't using yet.
    std::function<void()> after;  // what the chip does once this went out
  };
  // Keyed by due time in now_ms() milliseconds. Entries with equal keys keep the order of
  // insertion, which preserves the order of packets that belong to one answer.
  std::multimap<uint64_t, Delayed> delayed_;

  int air_fd_ = -1;
  OutQueue air_out_;
  H4Framer host_framer_;
  H4Framer air_framer_;

  int pty_master_ = -1;
  int pty_hold_ = -1;  // keeps the line's settings while the daemon has it closed
  int listen_fd_ = -1;
  // Equal to pty_master_ for the whole run in the pseudo-terminal mode. In the tunnel modes it is
  // the current connection, or -1 between connections, when packets for the daemon are counted as
  // lost.
  int host_fd_ = -1;  // the descriptor bytes to and from the daemon go through
  OutQueue host_out_;
  // TCP may split the four rate bytes over several reads, so they are collected here, and
  // prefix_len_ must return to 0 with each new connection. Until it reaches 4 the daemon's rate is
  // unknown.
  uint8_t prefix_[4] = {};
  size_t prefix_len_ = 0;
  uint32_t tunnel_rate_ = 0;
  unsigned host_connections_ = 0;
  uint64_t next_connect_ms_ = 0;
  size_t garbled_bytes_ = 0;
  size_t lost_to_host_ = 0;
  std::optional<AclImpairer> impairer_;  // ACL packets towards the daemon, when --acl-impair was given

  bool name_from_model_ = true;  // until the daemon changes the name
  // Counts the Reset completions still to be swallowed on their way up. The daemon sent no such
  // command and must not see an answer to it.
  unsigned internal_resets_ = 0;  // resets the model sent to the air itself

  // The power switch: inotify on the rfkill state file, the power state the
  // model last saw, and how often the power went off.
  int rfkill_fd_ = -1;
  // While false, the loop stops advancing the FM and test cores. Starts true so that a model
  // without an rfkill file runs powered.
  bool powered_ = true;
  unsigned power_offs_ = 0;

  int control_fd_ = -1;
  struct Client {
    int fd;
    std::string in;
  };
  std::vector<Client> clients_;
};

void Model::log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Seconds since the model was created, with milliseconds: a line written 1250 ms after the start
  // begins with 1.250.
  std::fprintf(log_, "[%8.3f] ", double(now_ms() - start_ms_) / 1000.0);
  std::vfprintf(log_, fmt, ap);
  std::fputc('\n', log_);
  // Flushed after each line, so a reader sees it at once and a killed process leaves a complete
  // record.
  std::fflush(log_);
  va_end(ap);
}

// Opens things in the order they are needed: the log first, so later failures can be recorded in
// it, then the air, the daemon's line, the power switch and the control socket. The ready file
// comes last because a waiting script takes it as the sign that all of these can be used. A false
// return makes run() end with 1.
bool Model::setup() {
  if (!opt_.log.empty()) {
    log_ = std::fopen(opt_.log.c_str(), "a");
    if (!log_) {
      std::fprintf(stderr, "zml-chipmodel: cannot open log %s: %s\n", opt_.log.c_str(), strerror(errno));
      return false;
    }
  }
  if (!opt_.capture.empty() && !capture_.open(opt_.capture)) {
    log("cannot create capture %s: %s", opt_.capture.c_str(), strerror(errno));
    return false;
  }
  if (!opt_.band.empty()) {
    std::string error;
    if (!fm_.load(opt_.band, &error)) {
      log("band: %s", error.c_str());
      std::fprintf(stderr, "zml-chipmodel: %s\n", error.c_str());
      return false;
    }
    log("band: %s loaded", opt_.band.c_str());
  }
  for (const auto& f : opt_.fm_fails) fm_.fail(f.reg, f.status, f.count);

  air_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path as long as the field is refused too, since the last byte must stay free for the
  // terminating zero that the zeroed struct supplies.
  if (opt_.air.size() >= sizeof(sa.sun_path)) {
    log("air socket path too long: %s", opt_.air.c_str());
    return false;
  }
  std::memcpy(sa.sun_path, opt_.air.c_str(), opt_.air.size());
  if (air_fd_ < 0 || connect(air_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    log("cannot reach the air at %s: %s", opt_.air.c_str(), strerror(errno));
    return false;
  }
  // Set after connect() so that the connection itself is made in blocking mode and its result is
  // known at once.
  set_nonblock(air_fd_);
  log("connected to the air at %s", opt_.air.c_str());

  switch (opt_.line) {
    case Line::kPty:
      if (!open_pty()) return false;
      break;
    case Line::kTunnelListen:
      if (!open_tunnel_listener()) return false;
      break;
    case Line::kTunnelConnect:
      log("tunnel: connecting to %s:%u", opt_.tunnel_addr.c_str(), opt_.tunnel_port);
      break;
  }

  if (!opt_.rfkill.empty() && !watch_rfkill()) return false;

  if (!opt_.control.empty()) {
    control_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un ca{};
    ca.sun_family = AF_UNIX;
    if (opt_.control.size() >= sizeof(ca.sun_path)) {
      log("control socket path too long: %s", opt_.control.c_str());
      return false;
    }
    std::memcpy(ca.sun_path, opt_.control.c_str(), opt_.control.size());
    // A socket file left by an earlier run would make bind() fail with address in use, so it goes
    // first. Any running model that serves the same path loses its name here.
    unlink(opt_.control.c_str());
    if (control_fd_ < 0 || bind(control_fd_, reinterpret_cast<sockaddr*>(&ca), sizeof(ca)) != 0 ||
        listen(control_fd_, 8) != 0) {
      log("cannot serve control socket %s: %s", opt_.control.c_str(), strerror(errno));
      return false;
    }
    // Only the owner (root, the test) may steer the model.
    chmod(opt_.control.c_str(), 0600);
  }

  if (!opt_.ready.empty()) {
    FILE* f = std::fopen(opt_.ready.c_str(), "w");
    if (!f) {
      log("cannot write %s", opt_.ready.c_str());
      return false;
    }
    std::fprintf(f, "%d\n", getpid());
    std::fclose(f);
  }
  log("ready: name \"%s\", manufacturer 0x%04x, rate %u", opt_.name.c_str(), opt_.manufacturer, chip_.rate());
  return true;
}

// Creates the pair, keeps one descriptor open on the slave side and writes the slave's path to the
// file given with --pty. The daemon opens that path as if it were the UART.
bool Model::open_pty() {
  pty_master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty_master_ < 0 || grantpt(pty_master_) != 0 || unlockpt(pty_master_) != 0) {
    log("cannot create a pseudo-terminal: %s", strerror(errno));
    return false;
  }
  const char* slave = ptsname(pty_master_);
  if (!slave) return false;
  // Copied because ptsname() returns static storage that a later call may overwrite.
  std::string path = slave;
  // With the slave closed by everyone, reads of the master would fail on Linux and poll would
  // report a hang-up without end. This descriptor keeps the line alive while the daemon closes and
  // reopens its port.
  pty_hold_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty_hold_ < 0) {
    log("cannot open %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  // A raw line at the chip's rate until the daemon sets its own: no echo of
  // the model's bytes back into the model.
  termios t{};
  tcgetattr(pty_hold_, &t);
  cfmakeraw(&t);
  t.c_cflag |= CRTSCTS | CLOCAL;
  // The line starts at the chip's own rate, so a daemon that leaves the speed alone passes the
  // rate check in read_host().
  cfsetispeed(&t, speed_for_rate(chip_.rate()));
  cfsetospeed(&t, speed_for_rate(chip_.rate()));
  tcsetattr(pty_hold_, TCSANOW, &t);
  set_nonblock(pty_master_);
  host_fd_ = pty_master_;
  if (!opt_.pty_file.empty()) {
    FILE* f = std::fopen(opt_.pty_file.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "%s\n", path.c_str());
    std::fclose(f);
  }
  log("uart: %s", path.c_str());
  return true;
}

// Opens the listening socket and accepts nothing yet; run() does that when poll reports a caller.
// SO_REUSEADDR lets a restarted model bind while old connections on the port are still in
// TIME_WAIT.
bool Model::open_tunnel_listener() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(opt_.tunnel_port);
  if (inet_pton(AF_INET, opt_.tunnel_addr.c_str(), &sa.sin_addr) != 1) {
    log("bad tunnel address %s", opt_.tunnel_addr.c_str());
    return false;
  }
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      listen(listen_fd_, 4) != 0) {
    log("cannot listen on %s:%u: %s", opt_.tunnel_addr.c_str(), opt_.tunnel_port, strerror(errno));
    return false;
  }
  log("tunnel: listening on %s:%u", opt_.tunnel_addr.c_str(), opt_.tunnel_port);
  return true;
}

// One attempt per call. The next time is set before trying, so a refused connection is tried again
// after 100 ms instead of in a tight loop.
void Model::try_tunnel_connect() {
  next_connect_ms_ = now_ms() + kConnectRetryMs;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(opt_.tunnel_port);
  inet_pton(AF_INET, opt_.tunnel_addr.c_str(), &sa.sin_addr);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    // A socket whose connect failed is closed rather than kept for another attempt; the next call
    // makes a new one.
    if (fd >= 0) close(fd);
    return;
  }
  set_nonblock(fd);
  host_fd_ = fd;
  // The new connection has to announce its rate again, so the prefix state of the one before must
  // not carry over.
  prefix_len_ = 0;
  tunnel_rate_ = 0;
  ++host_connections_;
  log("tunnel: connected to the daemon (connection %u)", host_connections_);
}

// Whether the daemon's tunnel connection is still open: what it sent so far
// is read first, so an end behind it is seen.
bool Model::tunnel_still_open() {
  // Peeks a byte to tell an idle connection from a closed one, then lets read_host() consume what
  // is waiting. The bound keeps a daemon that sends without pause from holding the loop here:
  // after 64 reads of up to 4096 bytes the connection simply counts as open.
  for (int i = 0; i < 64 && host_fd_ >= 0; ++i) {
    uint8_t b;
    const ssize_t n = recv(host_fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n == 0 || n < 0) {
      host_line_closed(n == 0 ? "closed by the daemon" : strerror(errno));
      return false;
    }
    read_host();
  }
  // read_host() may have closed the line in the last round, so the descriptor is asked again.
  return host_fd_ >= 0;
}

// For tunnel connections. The unfinished packet and the queued bytes belong to this connection;
// kept, they would run into the first bytes of the next one and shift its packet boundaries.
void Model::host_line_closed(const char* why) {
  const size_t partial = host_framer_.reset();
  log("tunnel: connection %u closed (%s)%s", host_connections_, why,
      partial ? ", a partly received packet was dropped" : "");
  close(host_fd_);
  host_fd_ = -1;
  host_out_.clear();
  prefix_len_ = 0;
  tunnel_rate_ = 0;
}

// The rate the daemon's side is set to, or 0 when it isn't known: a tunnel whose four rate bytes
// haven't all arrived, or a speed outside the table.
uint32_t Model::host_rate() const {
  if (opt_.line == Line::kPty) {
    termios t{};
    // On Linux the master reports the settings made on the slave, so this reads the speed the
    // daemon chose with tcsetattr. It is asked anew each time because the daemon can change it
    // without notice.
    if (tcgetattr(pty_master_, &t) != 0) return 0;
    return rate_for_speed(cfgetospeed(&t));
  }
  return prefix_len_ == 4 ? tunnel_rate_ : 0;
}

// Takes one read's worth of bytes, strips the tunnel's rate prefix, compares the rates and feeds
// the rest to the framer, which calls from_host() for each whole packet. The two rates are
// compared once per read, for all its bytes together.
void Model::read_host() {
  uint8_t buf[4096];
  ssize_t n = ::read(host_fd_, buf, sizeof(buf));
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    if (opt_.line == Line::kPty) {
      log("uart: read failed: %s", n ? strerror(errno) : "end of file");
      return;
    }
    host_line_closed(n ? strerror(errno) : "closed by the daemon");
    return;
  }
  const uint8_t* p = buf;
  size_t len = size_t(n);
  if (opt_.line != Line::kPty && prefix_len_ < 4) {
    // Uses up only the bytes the prefix still lacks. After 3 earlier bytes, a read of 10 gives 1
    // to the prefix and leaves 7 + 2 = 9 for the framer.
    while (len && prefix_len_ < 4) {
      prefix_[prefix_len_++] = *p++;
      --len;
    }
    if (prefix_len_ == 4) {
      ByteReader r(prefix_, 4);
      tunnel_rate_ = r.le32();
      log("tunnel: connection %u announces rate %u", host_connections_, tunnel_rate_);
    }
  }
  // The read held nothing but prefix bytes, so there is nothing to check against the chip's rate.
  if (!len) return;
  const uint32_t hr = host_rate();
  if (opt_.rate_check && hr != chip_.rate()) {
    // Bytes sent at another rate reach the chip as noise.
    garbled_bytes_ += len;
    // Bytes before and after the gap can't belong to one packet, so the part received so far is
    // dropped with the lost ones. Otherwise the next good bytes would be taken as its tail.
    const size_t partial = host_framer_.reset();
    log("line: %zu bytes from the daemon at %u while the chip runs at %u: lost%s", len, hr, chip_.rate(),
        partial ? " (with a partly received packet)" : "");
    return;
  }
  host_framer_.feed(p, len);
}

// The model can't do without the air: the end of this connection or a read error stops the loop
// with exit code 3, and no reconnection is tried.
void Model::read_air() {
  uint8_t buf[4096];
  ssize_t n = ::read(air_fd_, buf, sizeof(buf));
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    log("the air closed the controller's connection");
    g_stop = 2;
    return;
  }
  air_framer_.feed(buf, size_t(n));
}

// Queues the packet and tries to send at once. What the socket doesn't take stays queued until the
// loop sees POLLOUT; a failed write ends the run like a failed read.
void Model::to_air(const uint8_t* p, size_t n) {
  log("air< %s", tools::hex_bytes(p, n).c_str());
  if (air_out_.size() + n > kMaxQueued) {
    log("air: queue full, packet dropped");
    return;
  }
  air_out_.data.append(reinterpret_cast<const char*>(p), n);
  if (!air_out_.flush(air_fd_)) {
    log("air: write failed: %s", strerror(errno));
    g_stop = 2;
  }
}

// The single way to the daemon for answers, air packets, injected and delayed ones. The line and
// the rates are checked at the moment of sending, so a delayed packet is judged by the state at
// its due time. The text in what appears in the log and doesn't change the treatment.
void Model::to_host(const uint8_t* p, size_t n, const char* what) {
  const uint32_t hr = host_rate();
  // A tunnel that has not announced its rate yet counts as closed, since there is no rate to
  // compare.
  if (host_fd_ < 0 || (opt_.line != Line::kPty && prefix_len_ < 4)) {
    ++lost_to_host_;
    log("host: no line open, %s lost: %s", what, tools::hex_bytes(p, n).c_str());
    return;
  }
  if (opt_.rate_check && hr != chip_.rate()) {
    ++lost_to_host_;
    log("line: %s sent at %u while the daemon listens at %u: lost: %s", what, chip_.rate(), hr,
        tools::hex_bytes(p, n).c_str());
    return;
  }
  if (host_out_.size() + n > kMaxQueued) {
    ++lost_to_host_;
    log("host: daemon not reading, %s dropped", what);
    return;
  }
  log("host< %s%s%s", tools::hex_bytes(p, n).c_str(), *what ? " ; " : "", what);
  // Written after the checks above, so packets that were lost to a closed line, a rate mismatch or
  // a full queue don't appear in the capture.
  capture_.write(Direction::kToHost, p, n, unix_us());
  host_out_.data.append(reinterpret_cast<const char*>(p), n);
  // A failed pseudo-terminal keeps its descriptor and loses the queued bytes, because the line
  // itself stays for the daemon's next open. A failed tunnel connection is closed, which lets a
  // new one take its place.
  if (!host_out_.flush(host_fd_)) {
    if (opt_.line == Line::kPty)
      host_out_.clear();
    else
      host_line_closed(strerror(errno));
  }
}

// Applies the withhold and delay rules to the answer for opcode: its Command
// Complete or Command Status and any events that belong to it go, are held
// back or are lost together. after runs once the answer went out (or was
// lost): a rate change or restart follows the answer, as on the real line.
// False when the answer was withheld.
bool Model::answer(uint16_t opcode, std::vector<std::vector<uint8_t>> packets, std::function<void()> after) {
  auto it = rules_.find(opcode);
  if (it != rules_.end()) {
    AnswerRule& r = it->second;
    if (r.withhold != 0) {
      // Counted once per answer, not per packet: a Command Status with its Mode Change uses up one
      // of the count.
      if (r.withhold > 0) --r.withhold;
      for (const auto& pkt : packets)
        log("withheld answer to 0x%04x: %s", opcode, tools::hex_bytes(pkt.data(), pkt.size()).c_str());
      // The chip has carried out the command even though the daemon hears nothing. With the answer
      // to a rate change withheld, the chip runs at the new rate while the daemon stays at the old
      // one.
      if (after) after();
      return false;
    }
    if (r.delay_ms && !packets.empty()) {
      log("answer to 0x%04x delayed by %u ms", opcode, r.delay_ms);
      const uint64_t due = now_ms() + r.delay_ms;
      // All packets get the same due time, and the action goes with the last one, so it runs after
      // the whole answer has left.
      for (size_t i = 0; i < packets.size(); ++i)  // equal keys keep their order
        delayed_.emplace(due, Delayed{std::move(packets[i]), i + 1 == packets.size() ? after : nullptr});
      return true;
    }
  }
  for (const auto& pkt : packets) to_host(pkt.data(), pkt.size(), "");
  if (after) after();
  return true;
}

void Model::answer_locally(uint16_t opcode, const std::vector<uint8_t>& params, std::function<void()> after) {
  // Six bytes come before the parameters. A status alone makes 7 bytes: for opcode 0xFC15 with
  // success they are 04 0E 04 01 15 FC 00.
  std::vector<uint8_t> pkt(6 + params.size());  // type, code, length, credits, opcode
  ByteWriter w(pkt.data(), pkt.size());
  w.u8(kH4Event);
  w.u8(kEvtCommandComplete);
  // Counts the credits byte and the two opcode bytes besides the parameters, so those may be at
  // most 252 bytes. The largest built in this file, the name answer with 249, gives exactly 252.
  w.u8(static_cast<uint8_t>(3 + params.size()));
  w.u8(1);  // the daemon may send one more command
  w.le16(opcode);
  w.bytes(params.data(), params.size());
  answer(opcode, {std::move(pkt)}, std::move(after));
}

// Runs as the action after a launch's answer, so that answer still goes out at the old rate. It
// also puts the model's own name back in force.
void Model::restart_chip() {
  chip_.restart();
  name_from_model_ = true;
  // The restarted controller forgets what the air's controller was told.
  static const uint8_t reset[] = {kH4Command, 0x03, 0x0C, 0x00};
  ++internal_resets_;
  to_air(reset, sizeof(reset));
  log("chip restarted after launch: rate %u", chip_.rate());
}

// The state file's first character, or 0 when it cannot be read.
char rfkill_state(const std::string& path) {
  char c = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  if (read(fd, &c, 1) != 1) c = 0;
  close(fd);
  return c;
}

// The watch is set before the state is read. A write that falls between the two is then waiting in
// the queue and is handled in the first round; the other way round it would be missed.
bool Model::watch_rfkill() {
  rfkill_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Opens keep two writes apart in the queue, so every write is counted.
  if (rfkill_fd_ < 0 || inotify_add_watch(rfkill_fd_, opt_.rfkill.c_str(), IN_OPEN | IN_CLOSE_WRITE) < 0) {
    log("cannot watch the rfkill state %s: %s", opt_.rfkill.c_str(), strerror(errno));
    return false;
  }
  powered_ = rfkill_state(opt_.rfkill) == '1';
  log("power: follows %s, now %s", opt_.rfkill.c_str(), powered_ ? "on" : "off");
  return true;
}

// A write of '0' switches the controller off, a write of '1' on again. Two
// writes or more read together that leave '1' behind on a powered chip were
// an off and an on too quick to see apart: a power cycle all the same.
void Model::read_rfkill_events() {
  // The kernel writes inotify_event records into this buffer and they are read in place, so it
  // needs their alignment.
  alignas(inotify_event) char buf[4096];
  unsigned writes = 0;
  for (;;) {
    const ssize_t n = read(rfkill_fd_, buf, sizeof buf);
    if (n <= 0) break;
    // Records have a variable size, the struct plus len bytes of name, so each step must add both.
    // Only closes after writing are counted as writes.
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if (ev->mask & IN_CLOSE_WRITE) ++writes;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  // rfkill_state() opens the same file and so raises an open event of its own, which wakes the
  // loop again. That round has no write in it and ends here.
  if (writes == 0) return;
  const char c = rfkill_state(opt_.rfkill);
  // The final state decides, not each write. A '0' on a chip that is already off does nothing
  // more, and a character other than '0' or '1', or an unreadable file, leaves the power as it
  // was.
  if (c == '0') {
    if (powered_) power_off();
    powered_ = false;
  } else if (c == '1') {
    // A single write of '1' to a powered chip changes nothing. Two writes that end in '1' must
    // have passed through an off, so the chip loses its state although it counts as on before and
    // after.
    if (powered_ && writes >= 2) power_off();
    if (!powered_ || writes >= 2) log("power: on (rfkill), rate %u", chip_.rate());
    powered_ = true;
  }
}

// Clears what the chip, both FM cores and the test core were told, then resets the air's
// controller. The caller keeps powered_ up to date, because a quick off and on ends with the power
// on.
void Model::power_off() {
  chip_.power_off(opt_.rate);
  fm_.power_off();
  fmtx_.power_off();
  test_.reset();
  name_from_model_ = true;
  ++power_offs_;
  // Answers not yet sent are gone with the power, and so are the rate changes and restarts
  // attached to them. ACL packets held back by the impairment wait in the same queue and go too.
  delayed_.clear();
  const size_t partial = host_framer_.reset();
  // The controller under the air forgets what it was told, as after a launch.
  static const uint8_t reset[] = {kH4Command, 0x03, 0x0C, 0x00};
  ++internal_resets_;
  to_air(reset, sizeof(reset));
  log("power: off (rfkill): chip reset, UART back at %u%s", chip_.rate(),
      partial ? ", a partly received packet dropped" : "");
}

// Routes one whole packet. Commands are offered to the FM cores, the test core, the vendor table,
// the connection and link handlers and the name answer in that order, and what none of them takes
// goes to the air. The order matters, since the first one to accept a command ends its way.
void Model::from_host(const uint8_t* p, size_t n) {
  capture_.write(Direction::kToController, p, n, unix_us());
  ByteReader r(p, n);
  const uint8_t type = r.u8();
  // Events travel from controller to host, so one coming from this side has no receiver.
  if (type == kH4Event) {
    log("host> %s ; an event from the host side, dropped", tools::hex_bytes(p, n).c_str());
    return;
  }
  // Data packets go to the air untouched; the opcode that follows is read from commands alone.
  if (type != kH4Command) {
    log("host> %s", tools::hex_bytes(p, n).c_str());
    to_air(p, n);
    return;
  }
  const uint16_t opcode = r.le16();
  const uint8_t plen = r.u8();
  const uint8_t* params = r.view(plen);
  if (!params) return;  // the framer hands out whole packets only
  ++seen_[opcode];
  // Must come before the general vendor branch: 0xFC15 shifted right by 10 is 0x3F, so
  // is_vendor_opcode() would take it as well and the FM core would never see it.
  if (opcode == kOpFmI2c) {
    std::string note;
    const std::vector<uint8_t> ret = fm_.command(params, plen, now_ms(), &note);
    log("host> %s ; vendor 0x%04x %s", tools::hex_bytes(p, n).c_str(), opcode, note.c_str());
    answer_locally(opcode, ret);
    // After the answer, so the daemon gets the Command Complete before an interrupt that the same
    // command caused.
    fm_events();
    return;
  }
  if (opcode == kOpFmtxI2c) {
    std::string note;
    const std::vector<uint8_t> ret = fmtx_.command(params, plen, &note);
    log("host> %s ; vendor 0x%04x %s", tools::hex_bytes(p, n).c_str(), opcode, note.c_str());
    answer_locally(opcode, ret);
    fm_events();
    return;
  }
  std::vector<uint8_t> test_ret;
  std::string test_note;
  // Asked before the vendor branch for the same reason as the FM opcodes. A false return means the
  // command isn't one of its own and the search goes on.
  if (test_.command(opcode, params, plen, now_ms(), &test_ret, &test_note)) {
    log("host> %s ; %s", tools::hex_bytes(p, n).c_str(), test_note.c_str());
    answer_locally(opcode, test_ret);
    return;
  }
  if (is_vendor_opcode(opcode)) {
    VendorResult v = chip_.handle_vendor(opcode, params, plen);
    log("host> %s ; vendor 0x%04x %s", tools::hex_bytes(p, n).c_str(), opcode,
        v.known ? v.note.c_str() : "unknown to the model");
    std::function<void()> after;
    if (v.new_rate) {
      // Copied into the action, which may run long after this function has returned when a delay
      // rule holds the answer.
      const uint32_t rate = *v.new_rate;
      after = [this, rate] {
        chip_.set_rate(rate);
        log("chip: UART now at %u", rate);
      };
    } else if (v.restart) {
      after = [this] { restart_chip(); };
    }
    // Unknown vendor commands are answered too, with the parameters the table returned, so no
    // vendor command reaches the air.
    answer_locally(opcode, v.params, std::move(after));
    return;
  }
  LocalAnswer local;
  // Refuses an Accept or Reject that answers no waiting request; a valid one returns false and
  // goes on to the air below.
  if (chip_.handle_connection_reply(opcode, params, plen, &local)) {
    log("host> %s ; refused by the chip: no Connection Request from that address waits for an answer",
        tools::hex_bytes(p, n).c_str());
    answer(opcode, std::move(local.now));
    return;
  }
  if (chip_.handle_link_command(opcode, params, plen, &local)) {
    log("host> %s ; answered by the chip: the air has no power modes, role switch or link policy",
        tools::hex_bytes(p, n).c_str());
    // Withholding the answer also cancels the events that would follow it later, such as the end
    // of a hold period. A delayed answer counts as sent here, so its later events are still
    // scheduled.
    if (answer(opcode, std::move(local.now)))
      for (auto& [ms, pkt] : local.later) delayed_.emplace(now_ms() + ms, Delayed{std::move(pkt), nullptr});
    return;
  }
  log("host> %s", tools::hex_bytes(p, n).c_str());
  if (opcode == kOpReadLocalName && name_from_model_) {
    // The status byte and a name field of fixed length, filled with zeros. At most 247 characters
    // are copied, so a longer name is cut and the field still ends in a zero.
    std::vector<uint8_t> ret(1 + kNameLen, 0);
    ret[0] = kStatusSuccess;
    std::memcpy(ret.data() + 1, opt_.name.data(), std::min(opt_.name.size(), kNameLen - 1));
    answer_locally(opcode, ret);
    return;
  }
  // The new name is passed on to the air below, so from now on Read Local Name goes there as well
  // and returns what the daemon set. A Reset gives the answer back to the model.
  if (opcode == kOpChangeLocalName) name_from_model_ = false;
  if (opcode == kOpReset) {
    name_from_model_ = true;
    test_.reset();
  }
  // Reached just by commands that go on to the air, so the link bookkeeping doesn't count those
  // refused or answered above.
  chip_.host_command(opcode, params, plen);
  to_air(p, n);
}

// Read Local Version Information's return parameters (Core v2.1, Vol 2, Part
// E, 7.4.1): status, HCI version, HCI revision u16, LMP version, manufacturer
// u16, LMP subversion u16. The chip reports the model's manufacturer (and HCI
// version when one is set); an answer of another shape passes unchanged.
void Model::rewrite_local_version(std::vector<uint8_t>* pkt) const {
  ByteReader r(pkt->data(), pkt->size());
  r.skip(3);  // type, event code, parameter length
  r.skip(3);  // credits, opcode
  const uint8_t status = r.u8();
  const size_t version_at = pkt->size() - r.remaining();
  r.u8();     // HCI version
  r.le16();   // HCI revision
  r.u8();     // LMP version
  const size_t manufacturer_at = pkt->size() - r.remaining();
  r.le16();   // manufacturer
  r.le16();   // LMP subversion
  // Checked after all fields were read, so a short answer fails before a byte is changed. An
  // answer with an error status is left alone as well.
  if (!r.ok() || status != kStatusSuccess) return;
  if (opt_.hci_version) {
    ByteWriter w(pkt->data() + version_at, 1);
    w.u8(*opt_.hci_version);
  }
  // The window of 4 bytes spans the manufacturer and the LMP subversion behind it. When no
  // subversion was given, the second half stays as the air sent it.
  ByteWriter w(pkt->data() + manufacturer_at, 4);
  w.le16(opt_.manufacturer);
  if (opt_.lmp_subversion) w.le16(*opt_.lmp_subversion);
}

// Receive-test reports go to the host as vendor events, held back by a
// withhold rule for event 0xFF like the FM interrupts.
void Model::test_events() {
  for (auto& ev : test_.take_events()) {
    if (auto rule = event_rules_.find(0xFF); rule != event_rules_.end() && rule->second != 0) {
      if (rule->second > 0) --rule->second;
      log("withheld event 0xff: %s", tools::hex_bytes(ev.data(), ev.size()).c_str());
      continue;
    }
    to_host(ev.data(), ev.size(), "receive-test report");
  }
}

// The FM core's interrupts go to the host as vendor events; a withhold rule
// for event 0xFF holds them back as it does events from the air.
void Model::fm_events() {
  std::vector<std::vector<uint8_t>> events = fm_.take_events();
  for (auto& ev : fmtx_.take_events()) events.push_back(std::move(ev));
  for (auto& ev : events) {
    if (auto rule = event_rules_.find(0xFF); rule != event_rules_.end() && rule->second != 0) {
      if (rule->second > 0) --rule->second;
      log("withheld event 0xff: %s", tools::hex_bytes(ev.data(), ev.size()).c_str());
      continue;
    }
    to_host(ev.data(), ev.size(), "FM interrupt");
  }
}

void Model::from_air(const uint8_t* p, size_t n) {
  log("air> %s", tools::hex_bytes(p, n).c_str());
  // Before any rule is applied: a connection or disconnection event hidden from the daemon still
  // happened, and the chip's list of links must follow the air.
  chip_.air_event(p, n);
  ByteReader r(p, n);
  const uint8_t type = r.u8();
  if (type == kH4Acl && opt_.impair.active()) {
    // Created at the first ACL packet after the rules were set. Changing the rules drops the old
    // generator, so the same seed starts the same sequence again.
    if (!impairer_) impairer_.emplace(opt_.impair);
    // A copy, because the impairer may change its bytes; a packet that passes is sent from the
    // original further down.
    std::vector<uint8_t> pkt(p, p + n);
    switch (impairer_->apply(&pkt)) {
      case AclFate::kDrop:
        log("impair: ACL dropped");
        return;
      case AclFate::kDuplicate:
        to_host(pkt.data(), pkt.size(), "");
        to_host(pkt.data(), pkt.size(), "duplicated");
        return;
      case AclFate::kDelay:
        // Later ACL packets aren't held for this one and may overtake it, so a delay can also
        // reorder the stream.
        delayed_.emplace(now_ms() + opt_.impair.delay_ms, Delayed{std::move(pkt), {}});
        return;
      case AclFate::kCorrupt:
        to_host(pkt.data(), pkt.size(), "corrupted");
        return;
      case AclFate::kPass:
        break;
    }
  }
  if (type != kH4Event) {
    to_host(p, n, "");
    return;
  }
  const uint8_t code = r.u8();
  r.u8();  // parameter length, checked by the framer
  // Event rules go by event code and come before the answer rules. Withholding 0x0E therefore
  // hides every Command Complete from the air, whatever its opcode; answers the model builds don't
  // pass here.
  if (auto rule = event_rules_.find(code); rule != event_rules_.end() && rule->second != 0) {
    if (rule->second > 0) --rule->second;
    log("withheld event 0x%02x: %s", code, tools::hex_bytes(p, n).c_str());
    return;
  }
  std::optional<uint16_t> opcode;
  if (code == kEvtCommandComplete) {
    r.u8();  // command credits
    opcode = r.le16();
  } else if (code == kEvtCommandStatus) {
    // Command Status has its status in front of the credits, unlike Command Complete, where the
    // opcode follows the credits directly. Both readings are needed to find the opcode.
    r.u8();  // status
    r.u8();  // command credits
    opcode = r.le16();
  }
  // Events that answer no command, and those too short to hold an opcode, skip the answer rules.
  if (!r.ok() || !opcode) {
    to_host(p, n, "");
    return;
  }
  // A completion doesn't tell who sent the command, so this goes by number: as many Reset
  // completions are swallowed as the model sent Resets itself, and the rest reach the daemon.
  if (*opcode == kOpReset && code == kEvtCommandComplete && internal_resets_ > 0) {
    --internal_resets_;
    log("reset after launch complete");
    return;
  }
  // The received bytes are read-only, and the two steps below may rewrite fields of the answer.
  std::vector<uint8_t> pkt(p, p + n);
  if (*opcode == kOpReadLocalVersion && code == kEvtCommandComplete) rewrite_local_version(&pkt);
  // The modes the chip answers itself are features it has.
  ChipState::add_link_mode_features(&pkt, opt_.legacy);
  // From here the air's answers follow the same withhold and delay rules as the model's own.
  answer(*opcode, {std::move(pkt)});
}

// Splits the line at spaces and compares the first word with one command after another. Each
// branch also tests the number of words, so a known command with too few or too many falls through
// to the error at the end. The reply has no line end; read_control() adds it.
std::string Model::control_command(const std::string& line) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) w.push_back(line.substr(i, j - i));
    i = j;
  }
  if (w.empty()) return "error empty";
  const std::string& c = w[0];
  uint16_t op;
  if (c == "withhold" && (w.size() == 2 || w.size() == 3) && parse_opcode(w[1], &op)) {
    uint32_t count = 0;
    if (w.size() == 3 && !parse_u32(w[2], &count)) return "error count";
    // Only this half of the rule changes, so a delay set earlier for the opcode stays. A count of
    // 0 ends the withholding, and without a count all answers are held back.
    rules_[op].withhold = w.size() == 3 ? long(count) : -1;
    log("control: withhold answers to 0x%04x (%s)", op, w.size() == 3 ? w[2].c_str() : "all");
    return "ok";
  }
  if (c == "delay" && w.size() == 3 && parse_opcode(w[1], &op)) {
    uint32_t ms;
    if (!parse_u32(w[2], &ms)) return "error delay";
    rules_[op].delay_ms = ms;
    log("control: delay answers to 0x%04x by %u ms", op, ms);
    return "ok";
  }
  // Event codes go through the opcode parser for its hex reading, then must fit in one byte.
  if (c == "withhold-event" && (w.size() == 2 || w.size() == 3) && parse_opcode(w[1], &op) && op <= 0xFF) {
    uint32_t count = 0;
    if (w.size() == 3 && !parse_u32(w[2], &count)) return "error count";
    event_rules_[uint8_t(op)] = w.size() == 3 ? long(count) : -1;
    log("control: withhold events 0x%02x (%s)", op, w.size() == 3 ? w[2].c_str() : "all");
    return "ok";
  }
  if (c == "clear-event" && w.size() == 2 && parse_opcode(w[1], &op) && op <= 0xFF) {
    event_rules_.erase(uint8_t(op));
    return "ok";
  }
  if (c == "clear" && w.size() == 2 && parse_opcode(w[1], &op)) {
    // Removes the withholding and the delay together. Answers already waiting in delayed_ still go
    // out at their time.
    rules_.erase(op);
    return "ok";
  }
  if (c == "count" && w.size() == 2 && parse_opcode(w[1], &op)) {
    auto it = seen_.find(op);
    return "ok " + std::to_string(it == seen_.end() ? 0 : it->second);
  }
  if (c == "inject" && w.size() >= 2) {
    std::vector<uint8_t> pkt;
    // Taken from the raw line rather than the words, so the bytes may be written with or without
    // spaces.
    std::string rest = line.substr(line.find("inject") + 6);
    // The length the packet claims must equal the bytes given. "04 0F 04 00 01 03 0C" has 3 header
    // bytes and 4 parameters, 7 in all, and passes; one byte more or less would shift the daemon's
    // packet boundaries.
    if (!parse_hex_bytes(rest, &pkt) || pkt.empty() ||
        H4Framer::packet_length(pkt.data(), pkt.size()) != long(pkt.size()))
      return "error not one whole H4 packet";
    log("control: inject %s", tools::hex_bytes(pkt.data(), pkt.size()).c_str());
    // Goes straight to the line without the withhold or delay rules, though a closed line or a
    // rate mismatch loses it as usual.
    to_host(pkt.data(), pkt.size(), "injected");
    return "ok";
  }
  if (c == "state" && w.size() == 1) {
    char b[512];
    std::string addr = "none";
    if (chip_.written_bdaddr) {
      const auto& a = *chip_.written_bdaddr;
      char ab[24];
      // The address is kept in HCI order, lowest byte first, and printed from the highest down: 01
      // 02 03 04 05 06 shows as 06:05:04:03:02:01.
      std::snprintf(ab, sizeof(ab), "%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
      addr = ab;
    }
    std::snprintf(b, sizeof(b),
                  "ok rate=%u host_rate=%u connections=%u bdaddr=%s clock=%u sleep_mode=%d download=%d "
                  "launches=%u ram_bytes=%zu garbled=%zu lost=%zu resync=%zu power=%d power_offs=%u",
                  chip_.rate(), host_rate(), host_connections_, addr.c_str(), chip_.uart_clock,
                  chip_.sleep_params.empty() ? -1 : chip_.sleep_params[0], chip_.download_mode ? 1 : 0,
                  chip_.launches, chip_.ram_bytes_written, garbled_bytes_, lost_to_host_,
                  host_framer_.discarded(), powered_ ? 1 : 0, power_offs_);
    std::string out = b;
    // Added when an impairer exists, which takes at least one ACL packet since the rules were last
    // set. Before that the counters are missing rather than zero.
    if (impairer_) {
      std::snprintf(b, sizeof(b), " acl_dropped=%u acl_duplicated=%u acl_delayed=%u acl_corrupted=%u acl_passed=%u",
                    impairer_->dropped, impairer_->duplicated, impairer_->delayed, impairer_->corrupted,
                    impairer_->passed);
      out += b;
    }
    return out;
  }
  if (c == "test-state" && w.size() == 1) return "ok " + test_.state();
  if (c == "peek" && w.size() == 3) {
    uint32_t addr, len;
    // The limit of 256 bytes keeps the reply to one short line.
    if (!parse_u32(w[1], &addr) || !parse_u32(w[2], &len) || len > 256) return "error peek";
    std::vector<uint8_t> bytes;
    for (uint32_t k = 0; k < len; ++k) bytes.push_back(chip_.ram_read(addr + k));
    return "ok " + tools::hex_bytes(bytes.data(), bytes.size());
  }
  if (c == "impair" && w.size() == 2) {
    if (w[1] == "off") {
      opt_.impair = AclImpairment{};
      // The counters and the random sequence are dropped with the generator, so each set of rules
      // starts from its own seed with counts at zero.
      impairer_.reset();
      return "ok";
    }
    std::optional<AclImpairment> spec = AclImpairment::parse(w[1]);
    if (!spec) return "error impair";
    opt_.impair = *spec;
    impairer_.reset();
    return "ok";
  }
  // An empty reply means that the core doesn't know the command, so it is offered to the receiver
  // next and ends as unknown when neither takes it.
  if (std::string tx = fmtx_.control(w); !tx.empty()) {
    log("control: %s -> %s", line.c_str(), tx.c_str());
    // Setting the audio bits can raise an interrupt, which is sent to the daemon before the
    // control client has its reply.
    if (c == "fmtx-audio") fm_events();
    return tx;
  }
  if (std::string fm = fm_.control(w, now_ms()); !fm.empty()) {
    log("control: %s -> %s", line.c_str(), fm.c_str());
    return fm;
  }
  if (c == "quit" && w.size() == 1) {
    g_stop = 1;
    return "ok";
  }
  return "error unknown command";
}

// The client is added behind the ones already polled and is first read in the next round.
void Model::accept_control() {
  int fd = accept4(control_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) clients_.push_back({fd, {}});
}

// Takes one read from client i and runs every complete line in it; an unfinished line waits in the
// client's buffer for the next read. May remove the client from the list, so the index is no
// longer valid for it afterwards.
void Model::read_control(size_t i) {
  char buf[1024];
  ssize_t n = ::read(clients_[i].fd, buf, sizeof(buf));
  if (n <= 0) {
    close(clients_[i].fd);
    clients_.erase(clients_.begin() + ptrdiff_t(i));
    return;
  }
  clients_[i].in.append(buf, size_t(n));
  if (clients_[i].in.size() > 8192) {  // no line that long is valid
    close(clients_[i].fd);
    clients_.erase(clients_.begin() + ptrdiff_t(i));
    return;
  }
  size_t nl;
  while ((nl = clients_[i].in.find('\n')) != std::string::npos) {
    std::string line = clients_[i].in.substr(0, nl);
    clients_[i].in.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string reply = control_command(line) + "\n";
    // Replies are short; a client that does not read them loses them.
    (void)!::write(clients_[i].fd, reply.data(), reply.size());
  }
}

// Each round polls all descriptors up to the nearest deadline, sends what has come due, lets the
// cores advance and then serves the descriptors. Returns 0 after a requested stop, 1 when setup
// failed and 3 when the air was lost.
int Model::run() {
  if (!setup()) return 1;
  sigset_t block, orig;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  // The stop signals are let through during ppoll() alone, which restores the original mask while
  // it waits. A signal that comes between the loop's test of g_stop and the wait then still
  // interrupts it instead of being noticed much later.
  sigprocmask(SIG_BLOCK, &block, &orig);

  while (!g_stop) {
    if (opt_.line == Line::kTunnelConnect && host_fd_ < 0 && now_ms() >= next_connect_ms_) try_tunnel_connect();

    std::vector<pollfd> fds;
    fds.push_back({air_fd_, short(POLLIN | (air_out_.empty() ? 0 : POLLOUT)), 0});
    // When the descriptor is absent, this index belongs to whichever entry is pushed next. That is
    // why the handlers compare the stored descriptor as well as the index.
    const size_t host_idx = fds.size();
    if (host_fd_ >= 0) fds.push_back({host_fd_, short(POLLIN | (host_out_.empty() ? 0 : POLLOUT)), 0});
    const size_t listen_idx = fds.size();
    if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
    const size_t control_idx = fds.size();
    if (control_fd_ >= 0) fds.push_back({control_fd_, POLLIN, 0});
    const size_t rfkill_idx = fds.size();
    if (rfkill_fd_ >= 0) fds.push_back({rfkill_fd_, POLLIN, 0});
    const size_t clients_idx = fds.size();
    for (const Client& c : clients_) fds.push_back({c.fd, POLLIN, 0});

    // Ends up as the smallest wait of all sources that have a deadline, with 0 for one already
    // past. It stays -1 when there is none, and ppoll() then waits without limit.
    int timeout = -1;
    const uint64_t now = now_ms();
    if (!delayed_.empty()) timeout = int(delayed_.begin()->first > now ? delayed_.begin()->first - now : 0);
    if (const uint64_t test_due = test_.next_due(); test_due != 0) {
      const int t = int(test_due > now ? test_due - now : 0);
      if (timeout < 0 || t < timeout) timeout = t;
    }
    if (const uint64_t fm_due = fm_.next_due(); fm_due != 0) {
      const int t = int(fm_due > now ? fm_due - now : 0);
      if (timeout < 0 || t < timeout) timeout = t;
    }
    if (opt_.line == Line::kTunnelConnect && host_fd_ < 0) {
      const int t = int(next_connect_ms_ > now ? next_connect_ms_ - now : 0);
      if (timeout < 0 || t < timeout) timeout = t;
    }
    // 1250 ms become 1 s and 250000000 ns. For -1 a null pointer is passed instead and this value
    // isn't used.
    timespec ts{timeout / 1000, (timeout % 1000) * 1000000L};
    int rc = ppoll(fds.data(), fds.size(), timeout < 0 ? nullptr : &ts, &orig);
    if (rc < 0 && errno != EINTR) {
      log("poll failed: %s", strerror(errno));
      break;
    }

    // Each entry is removed before it is sent, so an action that clears or fills the queue can't
    // disturb it. The packet goes first and its action second, which keeps a rate change behind
    // the answer it belongs to.
    while (!delayed_.empty() && delayed_.begin()->first <= now_ms()) {
      Delayed d = std::move(delayed_.begin()->second);
      delayed_.erase(delayed_.begin());
      to_host(d.packet.data(), d.packet.size(), "delayed");
      if (d.after) d.after();
    }
    if (powered_) {
      fm_.tick(now_ms());
      fm_events();
      test_.tick(now_ms());
      test_events();
    }
    // On a timeout there is nothing to serve, and after an interruption by a signal the revents
    // fields hold no result to act on.
    if (rc <= 0) continue;

    // The power switch first: bytes that came after a power cycle meet the
    // restarted chip.
    if (rfkill_fd_ >= 0 && fds[rfkill_idx].revents & POLLIN) read_rfkill_events();
    if (fds[0].revents & POLLOUT && !air_out_.flush(air_fd_)) g_stop = 2;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) read_air();
    // Each descriptor is handled only while it is still the one that was polled.
    if (host_fd_ >= 0 && host_idx < fds.size() && fds[host_idx].fd == host_fd_ && fds[host_idx].revents) {
      // Queued bytes go out first; if that closes the connection, the test below keeps it from
      // being read.
      if (fds[host_idx].revents & POLLOUT && !host_out_.flush(host_fd_)) {
        if (opt_.line == Line::kPty)
          host_out_.clear();
        else
          host_line_closed(strerror(errno));
      }
      if (host_fd_ >= 0 && fds[host_idx].revents & (POLLIN | POLLHUP | POLLERR)) read_host();
    }
    if (listen_fd_ >= 0 && listen_idx < fds.size() && fds[listen_idx].fd == listen_fd_ &&
        fds[listen_idx].revents & POLLIN) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // One daemon at a time: a daemon that reopens its port closes the old
      // connection first, so a new one while the old is still open comes
      // from another program, and the line stays with the first.
      if (fd >= 0 && host_fd_ >= 0 && tunnel_still_open()) {
        log("tunnel: a second connection while connection %u is open: refused", host_connections_);
        close(fd);
        fd = -1;
      }
      if (fd >= 0) {
        if (host_fd_ >= 0) host_line_closed("the daemon opened a new connection");
        set_nonblock(fd);
        int one = 1;
        // HCI packets are small and each one is waited for, so they are sent without TCP
        // collecting them.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        host_fd_ = fd;
        prefix_len_ = 0;
        tunnel_rate_ = 0;
        ++host_connections_;
        log("tunnel: connection %u accepted", host_connections_);
      }
    }
    // Client handlers may remove clients: walk the polled ones from the end.
    for (size_t k = clients_.size(); k-- > 0;) {
      // Valid because removing a client moves those behind it, which were already handled. New
      // clients are accepted after this walk, so positions and poll entries still match.
      const size_t idx = clients_idx + k;
      if (idx < fds.size() && fds[idx].revents) read_control(k);
    }
    if (control_fd_ >= 0 && control_idx < fds.size() && fds[control_idx].fd == control_fd_ &&
        fds[control_idx].revents & POLLIN)
      accept_control();
  }
  log("stopping: %zu bytes garbled, %zu packets lost to the daemon, %zu bytes skipped by the framer",
      garbled_bytes_, lost_to_host_, host_framer_.discarded());
  capture_.close();
  if (!opt_.control.empty()) unlink(opt_.control.c_str());
  return g_stop == 2 ? 3 : 0;
}

void usage() {
  std::fprintf(stderr,
               "usage: zml-chipmodel --air SOCKET (--pty FILE | --tunnel-listen [ADDR:]PORT |\n"
               "                     --tunnel-connect ADDR:PORT) [options]\n"
               "  --air SOCKET          the air's BR/EDR controller socket (bt-server-bredr)\n"
               "  --pty FILE            offer the UART as a pseudo-terminal; its path goes to FILE\n"
               "  --tunnel-listen A:P   accept the daemon's tunnel connections (default 127.0.0.1:10000)\n"
               "  --tunnel-connect A:P  connect to a daemon that listens for the tunnel\n"
               "  --capture FILE        btsnoop capture of the daemon's line\n"
               "  --control SOCKET      control socket (one command a line)\n"
               "  --ready FILE          written once the model is ready\n"
               "  --log FILE            the model's record of everything it saw (default stderr)\n"
               "  --rfkill FILE         the phone's rfkill state file: a write of 0 powers the chip off\n"
               "                        (UART back at the power-on rate, everything it was told gone)\n"
               "  --name TEXT           answer to Read Local Name (default QRX7001)\n"
               "  --manufacturer N      company id in Read Local Version (default 0xFFFF)\n"
               "  --hci-version N       HCI version in Read Local Version (default: the air's)\n"
               "  --rate N              the chip's UART rate at power-on (default 115200)\n"
               "  --no-rate-check       pass bytes even when the daemon's rate differs from the chip's\n"
               "  --withhold OP[:N]     withhold the answers (the first N) to opcode OP (hex)\n"
               "  --delay OP:MS         delay the answers to opcode OP by MS milliseconds\n"
               "  --withhold-event EV[:N] withhold the events (the first N) with code EV (hex) from the air\n"
               "  --legacy              report no Secure Simple Pairing in the local features (a\n"
               "                        controller before Core v2.1: its host pairs by PIN)\n"
               "  --features HEX        the maker's 8 feature bytes\n"
               "  --config-version TEXT answer text of the configuration version read\n"
               "  --acl-impair SPEC     impair the ACL packets to the daemon, reproducibly:\n"
               "                        drop=PCT,dup=PCT,delay=PCT:MS,corrupt=PCT,seed=N[,handle=H]\n"
               "  --band FILE           the FM receiver's band: stations and their RDS (below)\n"
               "  --lmp-subversion N    LMP subversion in Read Local Version (0x410B and 0x2222 take\n"
               "                        the FM receiver's other enable and region paths)\n"
               "  --fm-fail REG:ST[:N]  the FM register REG (hex) answers status ST (hex), N times\n"
               "control socket lines (reply \"ok ...\" or \"error ...\"):\n"
               "  withhold OP [N] | delay OP MS | clear OP   answer rules for opcode OP (hex)\n"
               "  withhold-event EV [N] | clear-event EV    rules for events with code EV (hex)\n"
               "  count OP        how often the host sent OP\n"
               "  inject HEX      send one whole H4 packet (type byte first) to the host\n"
               "  state           rate, host_rate, connections, bdaddr, clock, sleep_mode, download,\n"
               "                  launches, ram_bytes, garbled, lost, resync, power, power_offs\n"
               "  peek ADDR LEN   bytes of the chip's patch RAM\n"
               "  impair RULES|off ACL impairment towards the host from now on (as --acl-impair;\n"
               "                  a new generator from the rules' seed)\n"
               "  fm-state        FM frequency, power, FIFO blocks, flags, mask, interrupts, groups, AF\n"
               "                  jumps (af_ok, af_pi_fail, af_weak_fail)\n"
               "  fm-set MHZ rssi|snr N   a station's signal from now on; fm-set MHZ pi HEX\n"
               "  fm-fail REG ST [N]      FM register REG answers status ST (0 clears)\n"
               "  fmtx-state      FM transmitter frequency, power, RDS mode, commits, groups, A/B flag,\n"
               "                  flags, mask, interrupts, scans, register page\n"
               "  fmtx-groups     the RDS groups the transmitter broadcasts: count, then ABCD words\n"
               "  fmtx-rssi MHZ N | fmtx-noise N   RSSI magnitude of a channel (others: noise, 90)\n"
               "  fmtx-audio BITS audio-detection bits 0-3 (interrupt when detection is armed)\n"
               "  fmtx-fail REG ST [N]    FM transmitter register REG answers status ST (0 clears)\n"
               "  test-state      test mode: dut, test (none|carrier|tx|rx), ssp_debug, afh (the last\n"
               "                  channel map), resets (tests left by reset), reports (receive-test\n"
               "                  reports sent)\n"
               "  quit            stop the model\n");
  std::fputs(FmCore::kBandHelp, stdout);
}

// The last colon separates the port. Without one the whole text is the port and the address keeps
// its default, so "10000" alone listens on 127.0.0.1. Port 0 is refused.
bool split_addr_port(const std::string& s, std::string* addr, uint16_t* port) {
  const size_t colon = s.rfind(':');
  std::string p = s;
  if (colon != std::string::npos) {
    *addr = s.substr(0, colon);
    p = s.substr(colon + 1);
  }
  uint32_t v;
  if (!parse_u32(p, &v, 10) || v == 0 || v > 65535) return false;
  *port = uint16_t(v);
  return true;
}

}  // namespace
}  // namespace zml::chipmodel

int main(int argc, char** argv) {
  using namespace zml::chipmodel;
  Options o;
  bool have_line = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the option's value and moves the index past it, so the loop doesn't read it as an
    // option. Fails when the option was the last word.
    auto next = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string v;
    uint32_t n = 0;
    bool ok = true;
    if (a == "--air") ok = next(&o.air);
    else if (a == "--pty") { ok = next(&o.pty_file); o.line = Line::kPty; have_line = true; }
    else if (a == "--tunnel-listen") { ok = next(&v) && split_addr_port(v, &o.tunnel_addr, &o.tunnel_port); o.line = Line::kTunnelListen; have_line = true; }
    else if (a == "--tunnel-connect") { ok = next(&v) && split_addr_port(v, &o.tunnel_addr, &o.tunnel_port); o.line = Line::kTunnelConnect; have_line = true; }
    else if (a == "--capture") ok = next(&o.capture);
    else if (a == "--control") ok = next(&o.control);
    else if (a == "--ready") ok = next(&o.ready);
    else if (a == "--log") ok = next(&o.log);
    else if (a == "--rfkill") ok = next(&o.rfkill);
    else if (a == "--name") ok = next(&o.name);
    else if (a == "--manufacturer") { ok = next(&v) && parse_u32(v, &n) && n <= 0xFFFF; o.manufacturer = uint16_t(n); }
    else if (a == "--hci-version") { ok = next(&v) && parse_u32(v, &n) && n <= 0xFF; o.hci_version = uint8_t(n); }
    else if (a == "--rate") { ok = next(&v) && parse_u32(v, &n, 10) && is_supported_rate(n); o.rate = n; }
    else if (a == "--no-rate-check") o.rate_check = false;
    else if (a == "--withhold") {
      ok = next(&v);
      uint16_t op = 0;
      long count = -1;
      const size_t colon = v.find(':');
      // Without a colon the whole text is the opcode. "0C03:2" withholds two answers to Reset,
      // "0C03" all of them.
      ok = ok && parse_opcode(v.substr(0, colon), &op);
      if (ok && colon != std::string::npos) { ok = parse_u32(v.substr(colon + 1), &n, 10); count = long(n); }
      if (ok) o.rules[op].withhold = count;
    } else if (a == "--delay") {
      ok = next(&v);
      uint16_t op = 0;
      const size_t colon = v.find(':');
      ok = ok && colon != std::string::npos && parse_opcode(v.substr(0, colon), &op) &&
           parse_u32(v.substr(colon + 1), &n, 10);
      // Sets only the delay, so --withhold and --delay for the same opcode combine in either
      // order.
      if (ok) o.rules[op].delay_ms = n;
    } else if (a == "--withhold-event") {
      ok = next(&v);
      uint16_t ev = 0;
      long count = -1;
      const size_t colon = v.find(':');
      ok = ok && parse_opcode(v.substr(0, colon), &ev) && ev <= 0xFF;
      if (ok && colon != std::string::npos) { ok = parse_u32(v.substr(colon + 1), &n, 10); count = long(n); }
      if (ok) o.event_rules[uint8_t(ev)] = count;
    } else if (a == "--legacy") {
      o.legacy = true;
    } else if (a == "--features") {
      std::vector<uint8_t> b;
      // Exactly 8 bytes are needed, since the copy fills the fixed array completely.
      ok = next(&v) && parse_hex_bytes(v, &b) && b.size() == o.features.size();
      if (ok) std::copy(b.begin(), b.end(), o.features.begin());
    } else if (a == "--config-version") ok = next(&o.config_version);
    else if (a == "--acl-impair") {
      ok = next(&v);
      std::optional<AclImpairment> c = ok ? AclImpairment::parse(v) : std::nullopt;
      ok = c.has_value();
      if (ok) o.impair = *c;
    }
    else if (a == "--band") ok = next(&o.band);
    else if (a == "--lmp-subversion") { ok = next(&v) && parse_u32(v, &n) && n <= 0xFFFF; o.lmp_subversion = uint16_t(n); }
    else if (a == "--fm-fail") {
      uint32_t reg = 0, st = 0, cnt = 0;
      // The third field is optional: "1F:12:3" gives three values and a count of 3, "1F:12" gives
      // two and a count of -1. Fewer than two is an error.
      const int got = next(&v) ? std::sscanf(v.c_str(), "%x:%x:%u", &reg, &st, &cnt) : 0;
      ok = got >= 2 && reg <= 0xFF && st <= 0xFF;
      if (ok) o.fm_fails.push_back({uint8_t(reg), uint8_t(st), got == 3 ? long(cnt) : -1});
    }
    else if (a == "-h" || a == "--help") { usage(); return 0; }
    else ok = false;
    if (!ok) {
      std::fprintf(stderr, "zml-chipmodel: bad option %s\n", a.c_str());
      usage();
      return 2;
    }
  }
  // The air and one kind of line have no usable default, so both must be given. When several kinds
  // are given, the last one counts.
  if (o.air.empty() || !have_line) {
    usage();
    return 2;
  }
  // A write to a connection the other side has closed then returns an error, which the queue's
  // flush() reports, instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  Model m(std::move(o));
  return m.run();
}
