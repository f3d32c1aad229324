// zmlctl's data-gateway verbs over the SPP and DUN subsystems.
#include "tools/zmlctl/zmlctl_dg.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "adaptation/btapp/btapp_dg.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "kernel/byte_stream.h"
#include "platform/local_socket.h"

namespace zmlctl {
namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0 because poll takes a negative timeout as "wait for ever". Part of a millisecond
// counts as none.
int ms_left(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The extra %c catches trailing text: "00:11:22:33:44:55x" converts seven fields and is refused.
// out is written after the whole text has matched, so a failure leaves it untouched.
bool parse_addr6(const std::string& s, uint8_t out[6]) {
  unsigned v[6];
  char tail;
  if (std::sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(v[i]);
  return true;
}

// Goes on after short writes and interrupted ones, so true means all n bytes went out. On false,
// part of them may already have been written.
bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

const char* sub_name(uint16_t sub) { return sub == ZMLIF_SUB_DUN ? "dun" : "spp"; }

int usage(const char* what) {
  std::fprintf(stderr, "zmlctl: %s (zmlctl --help lists the verbs)\n", what);
  return 2;
}

}  // namespace

const char DgVerbs::kHelp[] =
    "data gateway (SPP and DUN subsystems, a connection each):\n"
    "  dg listen spp [APPID [NAME]]   a serial-port server (app id 0..4, default 0)\n"
    "  dg listen dun                  the three dial-up servers (with BtPort redirection also\n"
    "                                 the serial port of /dev/BtPort1)\n"
    "  dg connect ADDR spp [APPID [SEC [NAME]]]  a serial connection to the peer (SEC: security\n"
    "                                 mask, hexadecimal, default 36)\n"
    "  dg wait open|close [SECONDS]   waits for the connection to open or close\n"
    "  dg hold PATH [SECONDS]         reads one buffer of the data socket, then nothing more\n"
    "                                 until the file PATH exists; a cat that follows starts\n"
    "                                 with that buffer\n"
    "  dg cat [COUNT]                 joins the connection's data socket to standard input and\n"
    "                                 output (ends when the input ended and COUNT bytes came,\n"
    "                                 or the connection closed)\n"
    "  dg lines SIGNALS VALUES        the framework's modem lines towards a dial-up peer\n"
    "  dg watch SECONDS               prints what the daemon sends for that long\n"
    "  dg close [APPID]               closes the connection (app id of the open one by default)\n"
    "  dg shutdown APPID              removes a serial-port server\n"
    "  dg disable                     stops the dial-up servers\n";

// The data socket is still open here if no close event closed it first.
DgVerbs::~DgVerbs() {
  if (data_fd_ >= 0) close(data_fd_);
}

// Connects and registers a subsystem on first use. A client the daemon has closed is not replaced,
// so later verbs on that subsystem fail.
bool DgVerbs::ensure(Conn* c) {
  if (c->client) return !c->client->closed();
  std::string error;
  auto cl = Client::connect(port_, timeout_ms_, &error);
  if (!cl) {
    std::fprintf(stderr, "zmlctl: %s\n", error.c_str());
    return false;
  }
  // The client is stored in c after registration succeeds; a failure here drops it, and the next
  // verb tries again from the start.
  if (!register_or_say(cl.get(), c->sub, timeout_ms_, sub_name(c->sub))) return false;
  c->client = std::move(cl);
  return true;
}

bool DgVerbs::send(Conn* c, uint16_t id, const Bytes& params) {
  if (!ensure(c)) return false;
  if (!c->client->send(id, c->sub, params)) {
    std::fprintf(stderr, "zmlctl: connection to the daemon lost\n");
    return false;
  }
  return true;
}

// Prints a message and keeps the connection state. wait, cat and hold all pass what they receive
// through here, so opens and closes are noticed whichever verb is running. Output goes to info_,
// which cat points at standard error while data fills standard output.
void DgVerbs::handle(const Msg& m) {
  zml::ByteReader r(m.params.data(), m.params.size());
  switch (m.id) {
    case ZMLIF_DG_LISTEN_EVT:
      std::fprintf(info_, "Listening %s app id %u\n", sub_name(m.sub), r.u8());
      break;
    case ZMLIF_DG_ENABLE_EVT:
      std::fprintf(info_, "Dial-up servers listening\n");
      break;
    case ZMLIF_DG_DISABLE_EVT:
      std::fprintf(info_, "Dial-up servers stopped\n");
      break;
    case ZMLIF_DG_OPENING_EVT:
      std::fprintf(info_, "Opening %s app id %u\n", sub_name(m.sub), r.u8());
      break;
    case ZMLIF_DG_OPEN_EVT: {
      uint8_t rec[ZMLIF_DG_OPEN_EVT_LEN] = {};
      // A record that is too short changes no state. connect then sees the open event but finds
      // open_ still false, and reports failure.
      if (!r.bytes(rec, sizeof(rec))) break;
      open_ = true;
      // Forgets an earlier close, so that a later "dg wait close" waits for the end of this
      // connection.
      closed_seen_ = false;
      open_sub_ = m.sub;
      // Byte 7 is the app id and byte 40 the redirection flag. open_data builds the socket's name
      // from the subsystem and the app id, and refuses a redirected connection.
      open_app_ = rec[7];
      redirected_ = rec[40];
      std::fprintf(info_, "Open %s %02X:%02X:%02X:%02X:%02X:%02X app id %u redirected %u\n", sub_name(m.sub), rec[0],
                   rec[1], rec[2], rec[3], rec[4], rec[5], rec[7], rec[40]);
      break;
    }
    case ZMLIF_DG_CLOSE_EVT: {
      // Read in statements of their own because C++ leaves the order of a call's arguments open:
      // inside fprintf, the two bytes could be read the wrong way round.
      const uint8_t app = r.u8();
      const uint8_t redir = r.u8();
      std::fprintf(info_, "Closed %s app id %u redirected %u\n", sub_name(m.sub), app, redir);
      open_ = false;
      closed_seen_ = true;
      // The data channel of a closed connection is the framework's to close.
      if (data_fd_ >= 0) {
        // The daemon wrote the connection's last data to the data socket
        // before it reported the close: a copy in progress takes all of it
        // before the socket goes.
        if (cat_received_ != nullptr) {
          uint8_t buf[16384];
          // MSG_DONTWAIT ends the loop once the socket is empty or at its end. The bytes are added
          // to cat's own counter, so its COUNT takes them in.
          for (ssize_t n; (n = ::recv(data_fd_, buf, sizeof(buf), MSG_DONTWAIT)) > 0 || (n < 0 && errno == EINTR);) {
            if (n > 0 && write_all(1, buf, static_cast<size_t>(n))) *cat_received_ += static_cast<uint64_t>(n);
          }
        }
        close(data_fd_);
        // cat's pump and hold both look at data_fd_ itself, so the -1 tells them that the socket
        // is gone.
        data_fd_ = -1;
      }
      break;
    }
    case ZMLIF_DG_RIL_FLOW_CTRL_EVT: {
      const uint32_t signals = r.le32();
      const uint32_t values = r.le32();
      std::fprintf(info_, "Peer lines signals 0x%02x values 0x%02x\n", signals, values);
      break;
    }
    default:
      std::fprintf(info_, "%s\n", describe(m).c_str());
      break;
  }
  std::fflush(info_);
}

// Handles messages of both connections until done accepts one, the time runs out or a connection
// closes. done sees messages that arrive during this call, not earlier ones, and handle has run on
// each before done is asked.
bool DgVerbs::wait(const std::function<bool(const Msg&)>& done, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // poll skips entries with a negative descriptor, so a subsystem without a client takes no
    // part.
    pollfd pf[2] = {{spp_.client ? spp_.client->fd() : -1, POLLIN, 0}, {dun_.client ? dun_.client->fd() : -1, POLLIN, 0}};
    const int left = ms_left(end);
    // Sleeps for at most 50 ms at a time, so that drain_main_ gets its turn while these two
    // connections are quiet.
    poll(pf, 2, std::min(left, 50));
    if (drain_main_) drain_main_();
    for (Conn* c : {&spp_, &dun_}) {
      if (!c->client) continue;
      Msg m;
      while (c->client->recv(&m, 0)) {
        handle(m);
        // Messages behind the accepted one stay in the client for the next wait.
        if (done(m)) return true;
      }
      // Asked after the messages are read, so that what the daemon sent before it closed is still
      // handled.
      if (c->client->closed()) {
        std::fprintf(stderr, "zmlctl: connection closed by the daemon\n");
        return false;
      }
    }
    // left was taken before the poll, so messages are read once more after the deadline, and a
    // timeout of 0 still makes one full pass.
    if (left == 0) return false;
  }
}

int DgVerbs::listen(const Words& w) {
  if (w.size() < 3) return usage("dg listen spp|dun");
  if (w[2] == "dun") {
    if (w.size() != 3) return usage("dg listen dun");
    if (!send(&dun_, ZMLIF_DG_ENABLE, {})) return 1;
    // The timeout given to zmlctl can lengthen this wait but not bring it below 10 seconds.
    if (!wait([](const Msg& m) { return m.id == ZMLIF_DG_ENABLE_EVT; }, std::max(timeout_ms_, 10000))) {
      std::fprintf(stderr, "zmlctl: the dial-up servers did not report listening\n");
      return 1;
    }
    return 0;
  }
  if (w[2] != "spp" || w.size() > 5) return usage("dg listen spp [APPID [NAME]]");
  uint32_t app = 0;
  if (w.size() > 3 && !parse_number(w[3], 255, &app)) return usage("dg listen spp [APPID [NAME]]");
  const std::string name = w.size() > 4 ? w[4] : "Serial Port";
  // The request is a security byte, the app id and the name with a closing zero: app id 1 and the
  // name "X" give 00 01 58 00.
  Bytes p = {0, static_cast<uint8_t>(app)};  // no security of its own: the daemon's setting applies
  p.insert(p.end(), name.begin(), name.end());
  p.push_back(0);
  if (!send(&spp_, ZMLIF_DG_LISTEN, p)) return 1;
  // "dg close" falls back on this app id when no connection is open.
  last_app_ = static_cast<uint8_t>(app);
  if (!wait([&](const Msg& m) { return m.id == ZMLIF_DG_LISTEN_EVT && !m.params.empty() && m.params[0] == app; },
            std::max(timeout_ms_, 10000))) {
    std::fprintf(stderr, "zmlctl: the serial-port server did not report listening\n");
    return 1;
  }
  return 0;
}

int DgVerbs::connect(const Words& w) {
  uint8_t addr[6];
  if (w.size() < 4 || !parse_addr6(w[2], addr)) return usage("dg connect ADDR spp|dun");
  if (w[3] == "dun") {
    std::fprintf(stderr, "zmlctl: the framework's dial-up service only answers; it opens no dial-up connection\n");
    return 2;
  }
  uint32_t app = 0, sec = BTAPP_DG_SPP_SEC_DEFAULT;
  // SEC is read as hexadecimal, with or without 0x, and must fit the one byte it is sent in.
  if (w[3] != "spp" || w.size() > 7 || (w.size() > 4 && !parse_number(w[4], 255, &app)) ||
      (w.size() > 5 && (std::sscanf(w[5].c_str(), "%x", &sec) != 1 || sec > 0xFF)))
    return usage("dg connect ADDR spp [APPID [SEC [NAME]]]");
  const std::string name = w.size() > 6 ? w[6] : "";
  // Six address bytes, the security mask, the app id and the name with its zero: 9 bytes when no
  // name is given.
  Bytes p(addr, addr + 6);
  p.push_back(static_cast<uint8_t>(sec));
  p.push_back(static_cast<uint8_t>(app));
  p.insert(p.end(), name.begin(), name.end());
  p.push_back(0);
  if (!send(&spp_, ZMLIF_DG_OPEN, p)) return 1;
  last_app_ = static_cast<uint8_t>(app);
  closed_seen_ = false;
  // A refused connection may report a close in place of an open, so either event ends the wait.
  // handle has updated open_ by then, and that tells the two apart.
  if (!wait([](const Msg& m) { return m.id == ZMLIF_DG_OPEN_EVT || m.id == ZMLIF_DG_CLOSE_EVT; },
            std::max(timeout_ms_, 60000)) ||
      !open_) {
    std::fprintf(stderr, "zmlctl: the connection did not open\n");
    return 1;
  }
  return 0;
}

int DgVerbs::close_conn(const Words& w) {
  uint32_t app = open_ ? open_app_ : last_app_;
  if (w.size() > 3 || (w.size() == 3 && !parse_number(w[2], 255, &app))) return usage("dg close [APPID]");
  // Both subsystems share one range of app ids: those from BTUI_DG_DUN_FIRST_APP up belong to
  // dial-up, the lower ones to the serial port.
  Conn* c = app >= BTUI_DG_DUN_FIRST_APP ? &dun_ : &spp_;
  if (!send(c, ZMLIF_DG_CLOSE, {static_cast<uint8_t>(app)})) return 1;
  // With nothing known to be open there is no close event to count on, so having sent the request
  // is success.
  if (!open_) return 0;
  if (!wait([](const Msg& m) { return m.id == ZMLIF_DG_CLOSE_EVT; }, std::max(timeout_ms_, 10000))) {
    std::fprintf(stderr, "zmlctl: the connection did not close\n");
    return 1;
  }
  return 0;
}

bool DgVerbs::open_data() {
  if (data_fd_ >= 0) return true;
  if (!open_) {
    std::fprintf(stderr, "zmlctl: no open data-gateway connection\n");
    return false;
  }
  if (redirected_) {
    std::fprintf(stderr, "zmlctl: the connection's data goes through the BtPort tty\n");
    return false;
  }
  // Each app id has a port of its own: serial app id 2 gives the SPP base plus 2, and the second
  // dial-up app id gives the DUN base plus 1.
  const int port = open_sub_ == ZMLIF_SUB_DUN ? BTAPP_DUN_DATA_PORT_BASE + (open_app_ - BTUI_DG_DUN_FIRST_APP)
                                              : BTAPP_SPP_DATA_PORT_BASE + open_app_;
  char name[64];
  std::snprintf(name, sizeof(name), "%s.%d", ZMLIF_SOCKET_BASE, port);
  const auto end = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms_, 5000));
  // Tries every 20 ms for at least 5 seconds, so a socket that starts listening shortly after the
  // open event is still found. A failed attempt leaves data_fd_ negative, which means "none"
  // everywhere here.
  while ((data_fd_ = socket_local_client(name, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM)) < 0) {
    if (ms_left(end) == 0) {
      std::fprintf(stderr, "zmlctl: cannot connect the data socket @%s\n", name);
      return false;
    }
    usleep(20000);
  }
  std::fprintf(info_, "Data socket @%s\n", name);
  std::fflush(info_);  // before the data, which goes to the same output unbuffered
  return true;
}

int DgVerbs::cat(uint64_t count) {
  if (!open_data()) return 1;
  info_ = stderr;  // standard output carries the data now
  // What a hold read goes out first.
  uint64_t held = 0;
  if (!held_.empty()) {
    if (!write_all(1, held_.data(), held_.size())) return 1;
    held = held_.size();
    held_.clear();
  }
  DataPump pump;
  // The pump gets the address of data_fd_ and not its value, because a close event handled during
  // the run closes the socket and sets it to -1.
  pump.fd = &data_fd_;
  pump.count = count;
  // Held bytes count towards COUNT: with 4096 held and a COUNT of 10000, 5904 are still to come.
  pump.received = held;
  pump.idle_ms = std::max(timeout_ms_, 30000);
  for (Conn* c : {&spp_, &dun_})
    if (c->client) pump.control_fds.push_back(c->client->fd());
  pump.on_control = [this]() {
    for (Conn* c : {&spp_, &dun_}) {
      if (!c->client) continue;
      Msg m;
      while (c->client->recv(&m, 0)) handle(m);
    }
  };
  const uint64_t& received = pump.received;
  const uint64_t& sent = pump.sent;
  // Lets handle add the bytes it drains at a close. The counter is a local of this call, so the
  // guard below clears the pointer on each way out, before it could dangle.
  cat_received_ = &pump.received;
  struct Unset {
    uint64_t*& p;
    ~Unset() { p = nullptr; }
  } unset{cat_received_};
  switch (pump.run()) {
    case DataPump::kOutputFailed:
      return 1;
    case DataPump::kTimedOut:
      std::fprintf(stderr, "zmlctl: cat timed out (%llu bytes in, %llu out)\n", static_cast<unsigned long long>(received),
                   static_cast<unsigned long long>(sent));
      return 1;
    case DataPump::kDone:
      break;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "zmlctl: dg: %llu bytes sent, %llu received\n", static_cast<unsigned long long>(sent),
               static_cast<unsigned long long>(received));
  info_ = stdout;
  // With a COUNT, fewer bytes are a failure: 60 of 100 before the peer closed returns 1. Without
  // one, any amount will do.
  return count > 0 && received < count ? 1 : 0;
}

int DgVerbs::hold(const std::string& path, int timeout_ms) {
  if (!open_data()) return 1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Gives at most 100 ms, so that the loops below serve the control connections at that pace; 0
  // means the deadline has passed. One deadline covers both the first data and the wait for the
  // file.
  auto left = [&] {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    return ms > 0 ? static_cast<int>(std::min<long long>(ms, 100)) : 0;
  };
  auto serve = [&] {
    for (Conn* c : {&spp_, &dun_}) {
      if (!c->client) continue;
      Msg m;
      while (c->client->recv(&m, 0)) handle(m);
    }
  };
  // Takes one read of up to 4096 bytes; what follows stays in the socket. Bytes left from an
  // earlier hold skip the loop. serve may handle a close and take the socket away, hence the test
  // of data_fd_.
  while (held_.empty() && data_fd_ >= 0 && left() > 0) {
    pollfd pf{data_fd_, POLLIN, 0};
    if (poll(&pf, 1, left()) > 0) {
      uint8_t buf[4096];
      const ssize_t n = ::recv(data_fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) held_.assign(buf, buf + n);
      if (n == 0) break;
    }
    serve();
  }
  if (held_.empty()) {
    std::fprintf(stderr, "zmlctl: nothing arrived on the data socket\n");
    return 1;
  }
  std::fprintf(info_, "Holding data socket after %zu bytes\n", held_.size());
  std::fflush(info_);
  while (access(path.c_str(), F_OK) != 0) {
    if (left() == 0) {
      std::fprintf(stderr, "zmlctl: %s did not appear\n", path.c_str());
      return 1;
    }
    // The data socket is left out on purpose: its unread bytes would wake this poll at once, over
    // and over.
    pollfd pf[2] = {{spp_.client ? spp_.client->fd() : -1, POLLIN, 0}, {dun_.client ? dun_.client->fd() : -1, POLLIN, 0}};
    poll(pf, 2, left());
    serve();
  }
  return 0;
}

int DgVerbs::run(const Words& w) {
  if (w.size() < 2) return usage("dg listen|connect|wait|hold|cat|lines|watch|close|shutdown|disable ...");
  const std::string& v = w[1];
  if (v == "listen") return listen(w);
  if (v == "connect") return connect(w);
  if (v == "close") return close_conn(w);
  if (v == "wait") {
    uint32_t secs = 60;
    if (w.size() < 3 || w.size() > 4 || (w[2] != "open" && w[2] != "close") ||
        (w.size() == 4 && !parse_number(w[3], 3600, &secs)))
      return usage("dg wait open|close [SECONDS]");
    const bool want_open = w[2] == "open";
    // An event that came during an earlier verb has already been consumed, so the recorded state
    // is asked before waiting for a new one.
    if (want_open ? open_ : closed_seen_) return 0;
    if (!wait([&](const Msg& m) { return m.id == (want_open ? ZMLIF_DG_OPEN_EVT : ZMLIF_DG_CLOSE_EVT); },
              static_cast<int>(secs) * 1000)) {
      std::fprintf(stderr, "zmlctl: no %s event\n", w[2].c_str());
      return 1;
    }
    return 0;
  }
  if (v == "hold") {
    uint32_t secs = 600;
    if (w.size() < 3 || w.size() > 4 || (w.size() == 4 && !parse_number(w[3], 3600, &secs)))
      return usage("dg hold PATH [SECONDS]");
    return hold(w[2], static_cast<int>(secs) * 1000);
  }
  if (v == "cat") {
    uint32_t count = 0;
    if (w.size() > 3 || (w.size() == 3 && !parse_number(w[2], 0xFFFFFFFF, &count))) return usage("dg cat [COUNT]");
    return cat(count);
  }
  if (v == "lines") {
    uint32_t signals = 0, values = 0;
    if (w.size() != 4 || !parse_number(w[2], 0xFF, &signals) || !parse_number(w[3], 0xFF, &values))
      return usage("dg lines SIGNALS VALUES");
    Bytes p;
    // Two 32-bit values, lowest byte first: signals 3 and values 1 go out as 03 00 00 00 01 00 00
    // 00.
    for (uint32_t x : {signals, values})
      for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return send(&dun_, ZMLIF_DG_RIL_FLOW_CTRL_REQ, p) ? 0 : 1;
  }
  if (v == "watch") {
    uint32_t secs = 0;
    if (w.size() != 3 || !parse_number(w[2], 3600, &secs)) return usage("dg watch SECONDS");
    // Messages come over registered connections, so both are set up before watching, even if no
    // verb has used them yet.
    if (!ensure(&spp_) || !ensure(&dun_)) return 1;
    // The condition is never met, so the wait lasts the full time unless a connection closes;
    // either way the verb succeeds.
    wait([](const Msg&) { return false; }, static_cast<int>(secs) * 1000);
    return 0;
  }
  if (v == "shutdown") {
    uint32_t app = 0;
    if (w.size() != 3 || !parse_number(w[2], 255, &app)) return usage("dg shutdown APPID");
    // Success means that the request was sent; no answer is awaited, unlike for "dg disable".
    return send(&spp_, ZMLIF_DG_SHUTDOWN, {static_cast<uint8_t>(app)}) ? 0 : 1;
  }
  if (v == "disable") {
    if (!send(&dun_, ZMLIF_DG_DISABLE, {})) return 1;
    return wait([](const Msg& m) { return m.id == ZMLIF_DG_DISABLE_EVT; }, std::max(timeout_ms_, 10000)) ? 0 : 1;
  }
  return usage("dg listen|connect|wait|hold|cat|lines|watch|close|shutdown|disable ...");
}

}  // namespace zmlctl
