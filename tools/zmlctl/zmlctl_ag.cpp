// zmlctl's audio-gateway verbs. The framework's AT logic is the person (or
// script) at zmlctl: lines from the peer print as "AT< LINE", and "ag at"
// sends a result as the framework would ("\r\nTEXT\r\n").
#include "tools/zmlctl/zmlctl_ag.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "adaptation/zml-if/server/zml_ifs.h"
#include "adaptation/zml-if/zml_if_msg_ids.h"
#include "platform/local_socket.h"

namespace zmlctl {

namespace {

// Added to the channel to form the numeric suffix of the abstract socket name: channel 30 gives
// 9037 and channel 8 gives 9015.
constexpr uint16_t kAgBasePort = 9007;  // data port = base + the framework's channel
constexpr uint16_t kHfChannel = 30, kHsChannel = 8;
constexpr uint16_t kNotifySlc = ZMLIF_NOTIFY_SLC_ESTABLISHED;
constexpr uint16_t kListenReq = ZMLIF_LISTEN_REQ;
constexpr uint16_t kConnectIndAck = ZMLIF_CONNECT_IND_ACK;

// Takes six colon-separated hex fields of one or two digits and stores them in the order written,
// so out[0] is the most significant byte. out is touched only after all six have parsed; text
// after the sixth field is ignored.
bool parse_addr(const std::string& s, uint8_t out[6]) {
  unsigned v[6];
  if (std::sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(v[i]);
  return true;
}

// Steady clock, so a change of the wall clock can't stretch or cut short the deadlines built on
// it.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

const char AgVerbs::kHelp[] =
    "\nAudio gateway (the framework's headset and hands-free service; AT lines from\n"
    "the peer print as \"AT< LINE\"):\n"
    "  ag connect ADDR [hs|hf]  connect to a headset (channel 8) or hands-free unit\n"
    "                           (channel 30, the default) and open the AT data channel\n"
    "  ag listen CHANNEL        take incoming connections for the framework channel\n"
    "                           (30/31 hands-free, 8/9 headset) and listen for their data\n"
    "  ag accept                wait for an incoming connection and take its AT channel\n"
    "  ag disconnect            close the connection\n"
    "  ag slc                   tell the daemon the service level is up\n"
    "  ag audio on|off          set up or remove the SCO/eSCO link\n"
    "  ag at TEXT...            send a result to the peer, e.g. RING, +CIEV: 1,1, OK\n"
    "  ag wait TEXT [MS]        wait for an AT line from the peer that contains TEXT\n";

AgVerbs::~AgVerbs() {
  if (data_fd_ >= 0) close(data_fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

// Opens and registers a control connection on first use and keeps it for later verbs. A connection
// that fails to register is dropped again, so a non-null pointer means a registered client and the
// next verb starts afresh.
bool AgVerbs::ensure(std::unique_ptr<Client>* c, uint16_t sub) {
  if (*c) return true;
  std::string error;
  *c = Client::connect(port_, wait_ms_, &error);
  if (!*c) {
    std::fprintf(stderr, "zmlctl: %s\n", error.c_str());
    return false;
  }
  if (!register_or_say(c->get(), sub, timeout_ms_, zmlif_sub_name(sub))) {
    c->reset();
    return false;
  }
  return true;
}

// Moves complete lines from rx_ to lines_, where wait_line looks for them. CR and LF each end a
// line, so a CR LF pair yields an empty piece, which is skipped. An unfinished tail stays in rx_
// until more bytes come: "ATA\rAT+C" prints ATA and keeps "AT+C".
void AgVerbs::print_lines() {
  for (;;) {
    const size_t end = rx_.find_first_of("\r\n");
    if (end == std::string::npos) return;
    const std::string line = rx_.substr(0, end);
    rx_.erase(0, end + 1);
    if (line.empty()) continue;
    std::printf("AT< %s\n", line.c_str());
    std::fflush(stdout);
    lines_.push_back(line);
  }
}

// Prints what arrives on the data channel, and on the control connections
// other than `except` (whose messages the caller takes), for up to
// timeout_ms (0: what is there).
void AgVerbs::pump(int timeout_ms, Client* except) {
  pollfd p[3];
  int n = 0;
  Client* clients[2] = {ag_.get(), sco_.get()};
  for (Client* c : clients)
    if (c && !c->closed()) p[n++] = {c->fd(), POLLIN, 0};
  // The data channel's slot depends on how many control connections are open: 0, 1 or 2.
  const int data_at = n;
  if (data_fd_ >= 0) p[n++] = {data_fd_, POLLIN, 0};
  // The connection in `except` is polled too, though not read here, so a message on it ends the
  // wait early and wait_msg gets to it at once.
  if (n == 0 || poll(p, static_cast<nfds_t>(n), timeout_ms) <= 0) return;
  for (Client* c : clients) {
    if (!c || c == except) continue;
    Msg m;
    while (c->recv(&m, 0)) std::printf("< %s\n", describe(m).c_str());
  }
  // POLLHUP counts as well, so that a close with no data pending still reaches recv and is seen as
  // end of stream.
  if (data_fd_ >= 0 && (p[data_at].revents & (POLLIN | POLLHUP))) {
    char buf[2048];
    const ssize_t got = recv(data_fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (got > 0) {
      rx_.append(buf, static_cast<size_t>(got));
      print_lines();
    } else if (got == 0) {
      std::printf("AT data channel closed by the daemon\n");
      // Setting -1 is what tells the other methods that the channel is gone: wait_line stops
      // waiting and "ag at" refuses to send.
      close(data_fd_);
      data_fd_ = -1;
    }
  }
  std::fflush(stdout);
}

// Reads c's messages in order until one has the wanted id. Others are printed and dropped, so a
// later wait can't find them. out may be null when only the arrival matters.
bool AgVerbs::wait_msg(Client* c, uint16_t id, Msg* out, int timeout_ms) {
  const int64_t deadline = now_ms() + timeout_ms;
  Msg m;
  while (now_ms() < deadline) {
    if (c->recv(&m, 0)) {
      std::printf("< %s\n", describe(m).c_str());
      std::fflush(stdout);
      if (m.id == id) {
        if (out) *out = m;
        return true;
      }
      continue;
    }
    // Checked only once recv has nothing more to give, so messages queued before a close are still
    // handled.
    if (c->closed()) break;
    pump(50, c);  // the data channel and the other connection keep printing meanwhile
  }
  std::fprintf(stderr, "zmlctl: no %s\n", dump_msg_id(id));
  return false;
}

// Looks first at lines that have already arrived, so a reply that came in before the call still
// counts. With a timeout of 0 only those are searched.
bool AgVerbs::wait_line(const std::string& part, int timeout_ms) {
  const int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].find(part) != std::string::npos) {
        // Drops the match and everything before it, so successive waits follow the order of
        // arrival. With AT+CMER, ATA, AT+CHUP stored, waiting for ATA leaves only AT+CHUP.
        lines_.erase(lines_.begin(), lines_.begin() + static_cast<long>(i) + 1);
        return true;
      }
    }
    // Comes after the search, so lines read by the last pump are examined even if the deadline has
    // passed or the channel has just closed.
    if (now_ms() >= deadline || data_fd_ < 0) break;
    pump(100);
  }
  std::fprintf(stderr, "zmlctl: no AT line with \"%s\"\n", part.c_str());
  return false;
}

// peer_ is kept most significant byte first, and these requests carry it reversed:
// 11:22:33:44:55:66 goes out as 66 55 44 33 22 11.
Bytes AgVerbs::addr_lsb() const {
  Bytes b;
  for (int i = 5; i >= 0; --i) b.push_back(peer_[i]);
  return b;
}

// Returns -1 if the words are not an "ag" command, 2 for wrong usage, 1 for a failed operation and
// 0 for success. Sockets, peer_ and chan_ live in the object, so verbs build on earlier ones.
int AgVerbs::run(const std::vector<std::string>& w) {
  if (w.empty() || w[0] != "ag") return -1;
  auto usage = [](const char* u) {
    std::fprintf(stderr, "zmlctl: usage: %s\n", u);
    return 2;
  };
  if (w.size() < 2) return usage("ag connect|disconnect|slc|audio|at|wait ...");
  const std::string& v = w[1];
  if (v == "connect") {
    if (w.size() < 3 || w.size() > 4 || !parse_addr(w[2], peer_) || (w.size() == 4 && w[3] != "hs" && w[3] != "hf"))
      return usage("ag connect ADDR [hs|hf]");
    chan_ = w.size() == 4 && w[3] == "hs" ? kHsChannel : kHfChannel;
    if (!ensure(&ag_, ZMLIF_SUB_AG)) return 1;
    Bytes p = addr_lsb();
    // The channel follows the address low byte first: 30 is sent as 1E 00.
    p.push_back(static_cast<uint8_t>(chan_));
    p.push_back(static_cast<uint8_t>(chan_ >> 8));
    if (!ag_->send(ZMLIF_CONNECT_REQ, ZMLIF_SUB_AG, p)) return 1;
    Msg m;
    if (!wait_msg(ag_.get(), ZMLIF_CONNECT_RSP, &m, timeout_ms_)) return 1;
    // The first two bytes are the status, zero for success; a reply too short to hold them counts
    // as a failure.
    if (m.params.size() < 2 || m.params[0] != 0 || m.params[1] != 0) {
      std::printf("Connection to %s failed\n", w[2].c_str());
      std::fflush(stdout);
      return 1;
    }
    // The daemon listens for the data channel on the channel's port.
    char name[64];
    std::snprintf(name, sizeof(name), "%s.%u", ZMLIF_SOCKET_BASE, kAgBasePort + chan_);
    const int64_t deadline = now_ms() + timeout_ms_;
    // The daemon's socket may not be there yet when the response arrives, so the connect is
    // retried every 20 ms until the deadline, with at least one attempt.
    while ((data_fd_ = socket_local_client(name, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM)) < 0 &&
           now_ms() < deadline)
      usleep(20000);
    if (data_fd_ < 0) {
      std::fprintf(stderr, "zmlctl: no AT data channel at @%s\n", name);
      return 1;
    }
    std::printf("Connected %s (%s, channel %u)\n", w[2].c_str(), chan_ == kHsChannel ? "headset" : "hands-free", chan_);
    std::fflush(stdout);
    return 0;
  }
  if (v == "listen") {
    uint32_t ch = 0;
    // The 0xFFFF limit matches the uint16_t that the channel is stored in.
    if (w.size() != 3 || !parse_number(w[2], 0xFFFF, &ch)) return usage("ag listen CHANNEL");
    if (!ensure(&ag_, ZMLIF_SUB_AG)) return 1;
    chan_ = static_cast<uint16_t>(ch);
    // The daemon connects the AT channel to the framework's listener.
    char name[64];
    std::snprintf(name, sizeof(name), "%s.%u", ZMLIF_SOCKET_BASE, kAgBasePort + chan_);
    // An abstract name is freed when its socket closes, so the old listener must go before the
    // same channel can be bound again.
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || socket_local_server_bind(listen_fd_, name, ANDROID_SOCKET_NAMESPACE_ABSTRACT) < 0 ||
        ::listen(listen_fd_, 1) < 0) {
      std::fprintf(stderr, "zmlctl: cannot listen on @%s\n", name);
      return 1;
    }
    Bytes p(6, 0);
    p.push_back(static_cast<uint8_t>(chan_));
    p.push_back(static_cast<uint8_t>(chan_ >> 8));
    // Sent only after the socket is listening, so the daemon finds it there whenever it connects.
    if (!ag_->send(kListenReq, ZMLIF_SUB_AG, p)) return 1;
    std::printf("Listening on channel %u\n", chan_);
    std::fflush(stdout);
    return 0;
  }
  if (v == "accept") {
    if (!ag_ || listen_fd_ < 0) return usage("ag accept (after ag listen)");
    Msg m;
    if (!wait_msg(ag_.get(), ZMLIF_CONNECT_IND, &m, timeout_ms_)) return 1;
    // Guards the six-byte copies below.
    if (m.params.size() < 8) return 1;
    std::memcpy(peer_, m.params.data(), 6);  // most significant byte first
    // The acknowledgement repeats the address in the order it was received, not reversed as
    // addr_lsb would give it.
    Bytes ack(m.params.begin(), m.params.begin() + 6);
    ack.push_back(static_cast<uint8_t>(chan_));
    ack.push_back(static_cast<uint8_t>(chan_ >> 8));
    if (!ag_->send(kConnectIndAck, ZMLIF_SUB_AG, ack)) return 1;
    // accept4 would block without limit on this socket, so poll bounds the wait. The listener
    // stays open for a further "ag accept".
    pollfd pf{listen_fd_, POLLIN, 0};
    if (poll(&pf, 1, timeout_ms_) <= 0) {
      std::fprintf(stderr, "zmlctl: the daemon did not connect the AT channel\n");
      return 1;
    }
    if (data_fd_ >= 0) close(data_fd_);
    data_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (data_fd_ < 0) return 1;
    std::printf("Incoming %02X:%02X:%02X:%02X:%02X:%02X (channel %u)\n", peer_[0], peer_[1], peer_[2], peer_[3],
                peer_[4], peer_[5], chan_);
    std::fflush(stdout);
    return 0;
  }
  if (v == "disconnect") {
    if (!ag_) return usage("ag disconnect (after ag connect)");
    // Here two zero bytes come before the address, and no channel is sent.
    Bytes p = {0, 0};
    const Bytes a = addr_lsb();
    p.insert(p.end(), a.begin(), a.end());
    if (!ag_->send(ZMLIF_DISCONNECT_REQ, ZMLIF_SUB_AG, p)) return 1;
    if (!wait_msg(ag_.get(), ZMLIF_DISCONNECT_RSP, nullptr, timeout_ms_)) return 1;
    std::printf("Disconnected\n");
    std::fflush(stdout);
    return 0;
  }
  if (v == "slc") {
    if (!ag_) return usage("ag slc (after ag connect)");
    // No answer is awaited; success means only that the message was sent.
    return ag_->send(kNotifySlc, ZMLIF_SUB_AG, addr_lsb()) ? 0 : 1;
  }
  if (v == "audio") {
    if (w.size() != 3 || (w[2] != "on" && w[2] != "off")) return usage("ag audio on|off");
    // Audio runs over a second control connection, registered for SCO, but uses the peer and
    // channel left by the AG verbs.
    if (!ensure(&sco_, ZMLIF_SUB_SCO)) return 1;
    Bytes p = addr_lsb();
    p.push_back(static_cast<uint8_t>(chan_));
    p.push_back(static_cast<uint8_t>(chan_ >> 8));
    const bool on = w[2] == "on";
    if (!sco_->send(on ? ZMLIF_CONNECT_REQ : ZMLIF_DISCONNECT_REQ, ZMLIF_SUB_SCO, p)) return 1;
    // Removal is confirmed by an indication, unlike "ag disconnect", which waits for a response.
    if (!wait_msg(sco_.get(), on ? ZMLIF_CONNECT_RSP : ZMLIF_DISCONNECT_IND, nullptr, timeout_ms_)) return 1;
    std::printf(on ? "Audio on\n" : "Audio off\n");
    std::fflush(stdout);
    return 0;
  }
  if (v == "at") {
    if (w.size() < 3) return usage("ag at TEXT...");
    if (data_fd_ < 0) return usage("ag at: no AT data channel (ag connect first)");
    std::string text;
    // Words are rejoined with single spaces, so the arguments +CIEV: and 1,1 become "+CIEV: 1,1".
    for (size_t i = 2; i < w.size(); ++i) text += (i > 2 ? " " : "") + w[i];
    const std::string out = "\r\n" + text + "\r\n";
    // MSG_NOSIGNAL turns a write to a closed channel into an error return instead of a SIGPIPE
    // that would end the program.
    if (send(data_fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return 1;
    std::printf("AT> %s\n", text.c_str());
    std::fflush(stdout);
    pump(0);
    return 0;
  }
  if (v == "wait") {
    // The default when MS is left out; a given value may be at most an hour, which fits the int
    // cast below.
    uint32_t ms = static_cast<uint32_t>(timeout_ms_);
    if (w.size() < 3 || w.size() > 4 || (w.size() == 4 && !parse_number(w[3], 3600000, &ms)))
      return usage("ag wait TEXT [MS]");
    return wait_line(w[2], static_cast<int>(ms)) ? 0 : 1;
  }
  return usage("ag connect|listen|accept|disconnect|slc|audio|at|wait ...");
}

}  // namespace zmlctl
