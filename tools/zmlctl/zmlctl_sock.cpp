// zmlctl's Bluetooth-socket verbs over the BTS subsystem.
#include "tools/zmlctl/zmlctl_sock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "adaptation/btapp/btapp_bts.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "kernel/byte_stream.h"
#include "platform/local_socket.h"

namespace zmlctl {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit at all. Less than a whole
// millisecond also counts as 0, that is, as expired.
int ms_left(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Least significant byte first: 0x0102 is appended as 02 01 00 00.
void put32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// lsb_first is for addresses as the daemon's messages carry them; an address parsed from the
// command line is already in printing order. The buffer holds 17 characters and the terminator.
std::string addr_of(const uint8_t* a, bool lsb_first) {
  char t[18];
  if (lsb_first)
    std::snprintf(t, sizeof(t), "%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
  else
    std::snprintf(t, sizeof(t), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return t;
}

// The %c after the sixth pair is there to fail: an address with anything behind it converts seven
// items, not six, and is refused.
bool parse_addr6(const std::string& s, uint8_t out[6]) {
  unsigned v[6];
  char tail;
  if (std::sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(v[i]);
  return true;
}

// CHANNEL (decimal 1..30) or UUID (0xNNNN or the 128-bit form): *by_uuid
// says which.
bool parse_target(const std::string& w, uint32_t* chan, Uuid* uuid, bool* by_uuid) {
  *chan = 0;
  *by_uuid = parse_uuid(w, uuid);
  // For a UUID *chan stays 0, which listen passes on to the daemon and connect replaces by the
  // channel it looks up. That is also why 0 is refused as a typed channel.
  if (*by_uuid) return true;
  return parse_number(w, 30, chan) && *chan != 0;
}

// Framework channels of UUID listeners start above the RFCOMM channels.
constexpr uint32_t kUuidChanBase = 100;

// write may take only part of the data, so the loop goes on from where it stopped. A return of 0
// counts as failure, since retrying it could loop without end.
bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

const char SockVerbs::kHelp[] =
    "\n"
    "Bluetooth-socket verbs (RFCOMM sockets through the BTS subsystem, on a control\n"
    "connection of their own; ID is the socket number zmlctl gives, from 1):\n"
    "  sock listen CHANNEL|UUID [NAME]   listen on a server channel, or on a free one\n"
    "                          published under the UUID (0xNNNN, or 128-bit as\n"
    "                          xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx) with a record\n"
    "  sock accept ID [SECONDS]  wait for a connection to a listening socket\n"
    "  sock connect ADDR CHANNEL|UUID  connect to a peer's channel, or to the channel\n"
    "                          its records give for the UUID\n"
    "  sock send ID DATA|@FILE   send the text (or the file's bytes) on the socket\n"
    "  sock recv ID [COUNT]      print what arrived (waits for COUNT bytes when given)\n"
    "  sock close ID             close the socket (a listener stops listening)\n"
    "  sock cat ID [COUNT]       join the socket to standard input and output; ends\n"
    "                          when input ended and COUNT bytes came, or the peer closed\n"
    "  sock hold ID PATH [SECONDS]  read one buffer, then read nothing more until the\n"
    "                          file PATH exists (an app that stops reading); a cat\n"
    "                          that follows starts with that buffer\n";

namespace {
// Waits until the daemon has read what was sent on the data socket: a
// stream socket's unread bytes stay charged to its sender.
void wait_sent(int fd, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // unread starts at 1 so that the loop stops only on an answer from ioctl or on the deadline. A
  // negative fd, a socket with no data connection, skips the wait altogether.
  for (int unread = 1; fd >= 0 && ms_left(end) > 0;) {
    if (ioctl(fd, SIOCOUTQ, &unread) != 0 || unread == 0) break;
    usleep(2000);
  }
}
}  // namespace

SockVerbs::~SockVerbs() {
  // Leaving ends every socket; what was sent goes first.
  for (auto& [id, s] : socks_) {
    wait_sent(s.data_fd, timeout_ms_);
    if (s.data_fd >= 0) close(s.data_fd);
  }
}

// client_ is set only once registration has succeeded; until then the connection lives in c and is
// dropped with it. A connection that has since closed is reported as false and not replaced.
bool SockVerbs::ensure() {
  if (client_) return !client_->closed();
  // Right after power on the daemon may not have started its socket module
  // yet (the subsystem is not registered): ask again until it has.
  constexpr uint16_t kNotRegistered = 7;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
  for (;;) {
    std::string error;
    auto c = Client::connect(port_, timeout_ms_, &error);
    if (!c) {
      std::fprintf(stderr, "zmlctl: %s\n", error.c_str());
      return false;
    }
    std::string why;
    // Negative means that no answer came, 0 success, and a positive value is the daemon's own
    // refusal. Only kNotRegistered is worth asking again; other refusals end the loop at once.
    const int status = register_subsystem(c.get(), ZMLIF_SUB_BTS, timeout_ms_, &why);
    if (status < 0) {
      std::fprintf(stderr, "zmlctl: no answer to the socket registration: %s\n", why.c_str());
      return false;
    }
    if (status == 0) {
      client_ = std::move(c);
      return true;
    }
    if (status != kNotRegistered || std::chrono::steady_clock::now() >= end) {
      std::fprintf(stderr, "zmlctl: the daemon refused the socket registration: %s\n", why.c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Verbs need not call ensure themselves: the first send makes the connection. Failures are
// reported on standard error here or in ensure, so callers just return.
bool SockVerbs::send(uint16_t id, const Bytes& params) {
  if (!ensure()) return false;
  if (!client_->send(id, ZMLIF_SUB_BTS, params)) {
    std::fprintf(stderr, "zmlctl: connection to the daemon lost\n");
    return false;
  }
  return true;
}

// Null stands both for a word that is no number and for an unknown socket. The limit keeps the
// cast to int from going negative. The pointer is into socks_ and goes stale when close_sock
// erases the entry.
SockVerbs::Sock* SockVerbs::find(const std::string& word) {
  uint32_t id = 0;
  if (!parse_number(word, 0x7FFFFFFF, &id)) return nullptr;
  auto it = socks_.find(static_cast<int>(id));
  return it == socks_.end() ? nullptr : &it->second;
}

// Records what the daemon reports in the sockets' state, for the verbs to pick up. Text goes to
// info_, which cat turns to standard error so that it does not mix with the data.
void SockVerbs::handle(const Msg& m) {
  zml::ByteReader r(m.params.data(), m.params.size());
  if (m.id == ZMLIF_BTS_RFC_CON_IND) {
    const uint8_t status = r.u8();
    const uint32_t handle = r.le32();
    uint8_t a[6];
    r.bytes(a, 6);
    const int id = static_cast<int>(r.le32());
    auto it = socks_.find(id);
    // The reader is asked once, after all fields have been read, whether the message was long
    // enough; nothing is stored before that.
    if (!r.ok() || status != 0 || it == socks_.end()) return;
    // The connection is only noted here. Its acknowledgement is left to accept, which must have a
    // local listener ready before the daemon is told to go on.
    it->second.pending = true;
    it->second.pending_handle = handle;
    it->second.pending_peer = addr_of(a, true);
    std::fprintf(info_, "Connection from %s on socket %d\n", it->second.pending_peer.c_str(), id);
  } else if (m.id == ZMLIF_BTS_RFC_DISC_IND) {
    const uint8_t result = r.u8();
    const uint32_t scn = r.le32();
    const int id = static_cast<int>(r.le32());
    if (!r.ok()) return;
    auto it = socks_.find(id);
    if (it != socks_.end()) {
      // data_fd is left open on purpose of the readers: bytes that arrived before the
      // disconnection can still be fetched from it by pump.
      it->second.gone = true;
      std::fprintf(info_, "Disconnected socket %d (result %u)\n", id, result);
    }
    // Acknowledged even when the id is not in socks_. A connect still under way is such a case, as
    // its entry is made only once the data port is joined.
    Bytes p = {0};
    put32(&p, scn);
    put32(&p, static_cast<uint32_t>(id));
    send(ZMLIF_BTS_RFC_DISC_IND_ACK, p);
  } else if (m.id == ZMLIF_BTS_RFC_CLOSE_CFM) {
    std::fprintf(info_, "Close confirmed (result %u)\n", m.params.empty() ? 0 : m.params[0]);
  }
  std::fflush(info_);
}

// Each message goes to handle first and to done second, so done may test state that handle has
// just set, as accept does with pending. Messages that done turns down have been dealt with all
// the same.
bool SockVerbs::wait(const std::function<bool(const Msg&)>& done, int timeout_ms) {
  if (!ensure()) return false;
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    Msg m;
    // In slices, answering the agent's prompts on the main connection between.
    const int left = ms_left(end);
    const bool got = client_->recv(&m, std::min(left, 50));
    if (drain_main_) drain_main_();
    if (!got) {
      if (client_->closed()) {
        std::fprintf(stderr, "zmlctl: connection closed by the daemon\n");
        return false;
      }
      // Tested after recv, not before: a message already queued is still taken when no time is
      // left, even with a timeout of 0.
      if (left == 0) return false;
      continue;
    }
    handle(m);
    if (done(m)) return true;
  }
}

// Empties the socket's receive buffer into inbox without blocking. True means that the connection
// is still open; on end of stream or an error data_fd is closed and set to -1, while the bytes in
// inbox stay for recv.
bool SockVerbs::pump(Sock* s) {
  if (s->data_fd < 0) return false;
  uint8_t buf[8192];
  for (;;) {
    const ssize_t n = ::recv(s->data_fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) {
      s->inbox.insert(s->inbox.end(), buf, buf + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    close(s->data_fd);
    s->data_fd = -1;
    return false;
  }
}

// Compares the framework's channel, not the RFCOMM one: a UUID listener with id 3 is found under
// 103, whatever channel the daemon gave it.
bool SockVerbs::serves(uint32_t rc_chan) const {
  for (const auto& [id, s] : socks_)
    if (s.listening && s.rc_chan == rc_chan) return true;
  return false;
}

// Bind comes first, because its answer holds the port that the listen request must name. The
// socket enters socks_ only when both have succeeded; an id spent on a failed attempt is not used
// again.
int SockVerbs::listen(const Words& w) {
  uint32_t chan = 0;
  Uuid uuid;
  bool by_uuid = false;
  if (w.size() < 3 || !parse_target(w[2], &chan, &uuid, &by_uuid)) {
    std::fprintf(stderr, "zmlctl: usage: sock listen CHANNEL|UUID [NAME]\n");
    return 2;
  }
  const int id = next_id_++;
  // The framework's channel names the listener to the daemon (a service
  // record is published for it): the RFCOMM channel asked for, or for a
  // UUID, a number of this socket's own above the RFCOMM channels.
  const uint32_t rc_chan = chan != 0 ? chan : kUuidChanBase + static_cast<uint32_t>(id);
  Bytes p;
  put32(&p, rc_chan);
  put32(&p, static_cast<uint32_t>(id));
  if (!send(ZMLIF_BTS_RFC_BIND_REQ, p)) return 1;
  uint32_t status = 1, port = 0;
  // The id is the last field, so answers to other sockets are read through and passed over. status
  // starts at 1 and the check after the wait needs a 0 from the daemon.
  if (!wait([&](const Msg& m) {
        if (m.id != ZMLIF_BTS_RFC_BIND_RSP) return false;
        zml::ByteReader r(m.params.data(), m.params.size());
        status = r.le32();
        port = r.le32();
        return r.le32() == static_cast<uint32_t>(id) && r.ok();
      }, timeout_ms_) || status != 0) {
    std::fprintf(stderr, "zmlctl: bind refused\n");
    return 1;
  }
  p.clear();
  // 0 here, for a UUID, leaves the choice of channel to the daemon. The channel really in use
  // comes back in the answer as scn.
  put32(&p, chan);
  put32(&p, 0);  // no authentication
  put32(&p, 0);  // no encryption
  put32(&p, 0);
  put32(&p, static_cast<uint32_t>(id));
  put32(&p, port);
  if (!send(ZMLIF_BTS_RFC_LISTEN_REQ, p)) return 1;
  uint8_t scn = 0xFF;
  if (!wait([&](const Msg& m) {
        if (m.id != ZMLIF_BTS_RFC_LISTEN_RSP) return false;
        zml::ByteReader r(m.params.data(), m.params.size());
        r.le32();
        scn = r.u8();
        r.le32();
        status = r.le32();
        return r.le32() == static_cast<uint32_t>(id) && r.ok();
      }, timeout_ms_) || status != 0) {
    std::fprintf(stderr, "zmlctl: listen refused\n");
    return 1;
  }
  Sock& s = socks_[id];
  s.id = id;
  s.listening = true;
  s.port = static_cast<int>(port);
  s.scn = scn;
  s.rc_chan = rc_chan;
  std::printf("Listening socket %d on channel %u (port %u)\n", id, scn, port);
  std::fflush(stdout);
  // The record carries rc_chan rather than scn, the same number the bind request gave the daemon.
  // The listener is already in socks_, so if adding the record fails the verb returns 1 but the
  // socket goes on listening.
  if (by_uuid) {
    char c[16];
    std::snprintf(c, sizeof(c), "%u", rc_chan);
    Words add = {"add-record", uuid_text(uuid), c};
    if (w.size() > 3)
      add.insert(add.end(), w.begin() + 3, w.end());
    else
      add.emplace_back("Socket");
    if (dm_run_(add) != 0) return 1;
  }
  return 0;
}

// Takes the connection that handle noted, or waits for one, then has the daemon join its data to a
// local socket. timeout_ms covers the wait for a peer; the daemon's own step below is given
// timeout_ms_. pending is cleared only at the end, so after a failure the connection is still
// noted.
int SockVerbs::accept(Sock* s, int timeout_ms) {
  if (!s->listening) {
    std::fprintf(stderr, "zmlctl: socket %d does not listen\n", s->id);
    return 2;
  }
  // The message itself does not matter: wait has already run handle on it, which sets pending when
  // it was a connection to this socket.
  if (!s->pending && !wait([&](const Msg&) { return s->pending; }, timeout_ms)) {
    std::fprintf(stderr, "zmlctl: no connection to socket %d\n", s->id);
    return 1;
  }
  // The daemon connects the connection's data to our listener on its port.
  const int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  char name[64];
  std::snprintf(name, sizeof(name), "%s.%d", ZMLIF_SOCKET_BASE, s->port);
  if (l < 0 || socket_local_server_bind(l, name, ANDROID_SOCKET_NAMESPACE_ABSTRACT) < 0 || ::listen(l, 1) < 0) {
    std::fprintf(stderr, "zmlctl: cannot listen on @%s: %s\n", name, std::strerror(errno));
    // Closed after the message is printed, because close may overwrite the errno shown in it.
    if (l >= 0) close(l);
    return 1;
  }
  Bytes p;
  put32(&p, static_cast<uint32_t>(s->id));
  put32(&p, static_cast<uint32_t>(s->id));
  send(ZMLIF_BTS_RFC_LST_NOTIFY_DSOCK, p);
  p.clear();
  // The listener must be bound and listening before this is sent, since the daemon connects to it
  // in response.
  put32(&p, s->pending_handle);
  if (!send(ZMLIF_BTS_RFC_CON_IND_ACK, p)) {
    close(l);
    return 1;
  }
  pollfd pf{l, POLLIN, 0};
  const int ready = poll(&pf, 1, timeout_ms_);
  const int d = ready > 0 ? accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  // One connection is all that is expected, so the listener goes whether or not it came; this also
  // frees the name for the next accept.
  close(l);
  if (d < 0) {
    std::fprintf(stderr, "zmlctl: the daemon did not connect the data port\n");
    return 1;
  }
  s->data_fd = d;
  s->handle = s->pending_handle;
  s->peer = s->pending_peer;
  s->pending = false;
  s->gone = false;
  // Bytes left over from an earlier connection to this listener must not appear as data of the new
  // one.
  s->inbox.clear();
  std::printf("Accepted socket %d from %s\n", s->id, s->peer.c_str());
  std::fflush(stdout);
  return 0;
}

// Runs in three stages: find the channel if a UUID was given, ask the daemon to connect, then join
// the local data port named in its answer. No entry is made in socks_ until the last has
// succeeded.
int SockVerbs::connect(const Words& w) {
  uint8_t a[6];
  uint32_t chan = 0;
  Uuid uuid;
  bool by_uuid = false;
  if (w.size() != 4 || !parse_addr6(w[2], a) || !parse_target(w[3], &chan, &uuid, &by_uuid)) {
    std::fprintf(stderr, "zmlctl: usage: sock connect ADDR CHANNEL|UUID\n");
    return 2;
  }
  if (by_uuid) {
    const int c = remote_channel_(a, uuid);
    if (c <= 0) {
      std::fprintf(stderr, "zmlctl: %s has no channel for %s\n", w[2].c_str(), uuid_text(uuid).c_str());
      return 1;
    }
    chan = static_cast<uint32_t>(c);
    std::printf("Channel %u for %s\n", chan, uuid_text(uuid).c_str());
  }
  const int id = next_id_++;
  // The request is 23 bytes: channel, six address bytes, three zero words and the id.
  Bytes p = {static_cast<uint8_t>(chan)};
  for (int i = 5; i >= 0; --i) p.push_back(a[i]);  // least significant byte first
  put32(&p, 0);
  put32(&p, 0);
  put32(&p, 0);
  put32(&p, static_cast<uint32_t>(id));
  if (!send(ZMLIF_BTS_RFC_CON_REQ, p)) return 1;
  uint8_t status = 1;
  uint32_t handle = 0, port = 0;
  bool disc = false;
  // Either of two messages can end the wait: a disconnection for this id, or the connect answer.
  // At least 30 seconds are allowed, however short timeout_ms_ is, because the peer has to be
  // reached first.
  if (!wait([&](const Msg& m) {
        zml::ByteReader r(m.params.data(), m.params.size());
        if (m.id == ZMLIF_BTS_RFC_DISC_IND) {
          r.u8();
          r.le32();
          disc = r.le32() == static_cast<uint32_t>(id);
          return disc;
        }
        if (m.id != ZMLIF_BTS_RFC_CON_RSP) return false;
        status = r.u8();
        handle = r.le32();
        port = r.le32();
        // Nine bytes have been read (1 + 4 + 4); skipping seven puts the id at offset 16.
        r.skip(7);
        // A refusal ends the wait without comparing the id, whereas a success must carry this
        // socket's own.
        return r.le32() == static_cast<uint32_t>(id) || status != 0;
      }, std::max(timeout_ms_, 30000)) ||
      disc || status != 0) {
    std::fprintf(stderr, "zmlctl: connection to %s channel %u failed\n", w[2].c_str(), chan);
    return 1;
  }
  char name[64];
  std::snprintf(name, sizeof(name), "%s.%u", ZMLIF_SOCKET_BASE, port);
  int d = -1;
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  // The port may not be open yet when the answer arrives, so a failed try is repeated every 10 ms.
  // The test is at the bottom so that at least one try is made even with no time allowed.
  do {
    d = socket_local_client(name, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    if (d < 0) usleep(10000);
  } while (d < 0 && ms_left(end) > 0);
  if (d < 0) {
    std::fprintf(stderr, "zmlctl: cannot connect the data port @%s: %s\n", name, std::strerror(errno));
    return 1;
  }
  Sock& s = socks_[id];
  s.id = id;
  s.port = static_cast<int>(port);
  s.scn = static_cast<int>(chan);
  s.data_fd = d;
  s.handle = handle;
  // a is in the order it was typed here, unlike the address in a connection indication, hence
  // false.
  s.peer = addr_of(a, false);
  std::printf("Connected socket %d to %s channel %u (port %u)\n", id, s.peer.c_str(), chan, port);
  std::fflush(stdout);
  return 0;
}

// Watches both directions while sending. If the peer also sends and nobody reads, both buffers can
// fill and neither side gets on, so arriving bytes are moved to inbox. Empty data skips the loop
// and counts as sent.
int SockVerbs::send_data(Sock* s, const Bytes& data) {
  if (s->data_fd < 0) {
    std::fprintf(stderr, "zmlctl: socket %d is not connected\n", s->id);
    return 1;
  }
  size_t done = 0;
  const auto end = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms_, 30000));
  while (done < data.size()) {
    pollfd pf{s->data_fd, POLLOUT | POLLIN, 0};
    if (poll(&pf, 1, ms_left(end)) <= 0) break;
    // What comes the other way meanwhile is kept for recv.
    if ((pf.revents & POLLIN) && !pump(s)) break;
    // Only input was ready; go back to poll for room to write.
    if (!(pf.revents & POLLOUT)) continue;
    // The socket may take just part of what is left, so done advances by what was accepted.
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // program.
    const ssize_t n = ::send(s->data_fd, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) done += static_cast<size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
  }
  if (done < data.size()) {
    std::fprintf(stderr, "zmlctl: sent %zu of %zu bytes on socket %d\n", done, data.size(), s->id);
    return 1;
  }
  std::printf("Sent %zu bytes on socket %d\n", done, s->id);
  std::fflush(stdout);
  return 0;
}

// With count 0 the first bytes to arrive are enough. Otherwise count is a minimum: the whole inbox
// is printed, so 6 bytes for a count of 4 are all shown and return 0, while 6 for a count of 10
// are shown too but return 1.
int SockVerbs::recv(Sock* s, size_t count) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  for (;;) {
    // Pumping before the test lets bytes collected earlier, for instance by send_data, satisfy the
    // request without a wait.
    const bool open = pump(s);
    if ((count == 0 && !s->inbox.empty()) || (count > 0 && s->inbox.size() >= count) || !open || ms_left(end) == 0)
      break;
    pollfd pf{s->data_fd, POLLIN, 0};
    // Short slices, so that messages on the control connection are handled while the data socket
    // is silent.
    poll(&pf, 1, std::min(ms_left(end), 100));
    if (client_) {
      Msg m;
      while (client_->recv(&m, 0)) handle(m);
    }
  }
  if (s->inbox.empty() || s->inbox.size() < count) {
    std::fprintf(stderr, "zmlctl: %zu bytes on socket %d%s\n", s->inbox.size(), s->id,
                 s->data_fd < 0 ? " (closed)" : "");
    if (s->inbox.empty()) return 1;
  }
  bool text = true;
  // A single byte outside printable ASCII, newline and tab turns the whole output to hex. A zero
  // byte is among them, so the text form is never cut short by c_str.
  for (uint8_t c : s->inbox) text = text && (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F));
  std::printf("Received %zu bytes on socket %d: %s\n", s->inbox.size(), s->id,
              text ? std::string(s->inbox.begin(), s->inbox.end()).c_str() : hex(s->inbox).c_str());
  std::fflush(stdout);
  // Must be worked out before inbox is cleared.
  const bool short_read = s->inbox.size() < count;
  s->inbox.clear();
  return short_read ? 1 : 0;
}

// On success the entry is erased and s no longer points to anything, so callers must not use it
// afterwards. If a request cannot be sent the entry stays.
int SockVerbs::close_sock(Sock* s) {
  // What was sent is read by the daemon before the close is asked for: a
  // stream socket's unread bytes stay charged to its sender.
  wait_sent(s->data_fd, timeout_ms_);
  Bytes p;
  if (s->listening) {
    // Cancel first: a connection still up ends the server with it.
    put32(&p, 0);
    put32(&p, static_cast<uint32_t>(s->id));
    if (!send(ZMLIF_BTS_RFC_LISTEN_CANCEL, p)) return 1;
  }
  // A socket made by connect needs just this request, and a listener that never accepted just the
  // cancel above; a listener with a connection gets both, in that order.
  if (!s->listening || s->data_fd >= 0) {
    p.clear();
    put32(&p, static_cast<uint32_t>(s->scn));
    put32(&p, static_cast<uint32_t>(s->id));
    if (!send(ZMLIF_BTS_RFC_CLOSE, p)) return 1;
  }
  if (s->data_fd >= 0) close(s->data_fd);
  std::printf("Closed socket %d\n", s->id);
  std::fflush(stdout);
  socks_.erase(s->id);
  return 0;
}

// Copies in both directions, first accepting a connection if s is a listener without one. Control
// messages are handled throughout. info_ stays on standard error after cat returns.
int SockVerbs::cat(Sock* s, uint64_t count) {
  if (s->data_fd < 0 && s->listening && accept(s, std::max(timeout_ms_, 30000)) != 0) return 1;
  if (s->data_fd < 0) {
    std::fprintf(stderr, "zmlctl: socket %d is not connected\n", s->id);
    return 1;
  }
  // Standard output carries the data now.
  info_ = stderr;
  uint64_t received = 0, sent = 0;
  // At this point out takes what inbox already holds, such as the buffer read by hold. It goes to
  // standard output ahead of anything newer, and inbox is emptied so that it is not delivered
  // twice.
  Bytes out = s->inbox;  // bytes from stdin not yet sent
  s->inbox.clear();
  if (!out.empty()) {
    if (!write_all(1, out.data(), out.size())) return 1;
    received += out.size();
    out.clear();
  }
  DataPump pump;
  pump.fd = &s->data_fd;
  pump.count = count;
  // Starting from the bytes just written makes the total compared with COUNT include them: with 30
  // held and a COUNT of 100, 70 more are needed.
  pump.received = received;
  // A peer that stays silent this long ends the copy.
  pump.idle_ms = std::max(timeout_ms_, 30000);
  if (client_) pump.control_fds.push_back(client_->fd());
  // Disconnections are noted and acknowledged even while data is being copied.
  pump.on_control = [this]() {
    Msg m;
    while (client_ && client_->recv(&m, 0)) handle(m);
  };
  const DataPump::Result res = pump.run();
  received = pump.received;
  sent = pump.sent;
  const Clock::time_point first_in = pump.first_in, last_in = pump.last_in;
  if (res == DataPump::kOutputFailed) return 1;
  if (res == DataPump::kTimedOut) {
    std::fprintf(stderr, "zmlctl: cat timed out (%llu bytes in, %llu out)\n", static_cast<unsigned long long>(received),
                 static_cast<unsigned long long>(sent));
    return 1;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "zmlctl: socket %d: %llu bytes sent, %llu received in %.6f s\n", s->id,
               static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
               std::chrono::duration<double>(last_in - first_in).count());
  // A COUNT of 0 sets no minimum, so any amount received is then a success.
  if (count > 0 && received < count) return 1;
  return 0;
}

// Reads once and then leaves the socket alone, so that later data piles up in the buffers as with
// a stalled reader. pump is not used because it would empty the socket. One deadline covers both
// the first read and the wait for the file.
int SockVerbs::hold(Sock* s, const std::string& path, int timeout_ms) {
  if (s->data_fd < 0) {
    std::fprintf(stderr, "zmlctl: socket %d is not connected\n", s->id);
    return 1;
  }
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const int cfd = client_ ? client_->fd() : -1;
  // Bytes already in inbox serve as the held buffer, and then nothing is read at all.
  while (s->inbox.empty() && ms_left(end) > 0) {
    // poll ignores an entry with a negative descriptor, so cfd may be -1 here.
    pollfd pf[2] = {{s->data_fd, POLLIN, 0}, {cfd, POLLIN, 0}};
    if (poll(pf, 2, std::min(ms_left(end), 100)) <= 0) continue;
    if (client_) {
      Msg m;
      while (client_->recv(&m, 0)) handle(m);
    }
    if (pf[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t buf[4096];
      const ssize_t n = ::recv(s->data_fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) s->inbox.assign(buf, buf + n);
      // The peer has closed without sending anything; the check below reports that nothing
      // arrived.
      if (n == 0) break;
    }
  }
  if (s->inbox.empty()) {
    std::fprintf(stderr, "zmlctl: nothing arrived on socket %d\n", s->id);
    return 1;
  }
  std::fprintf(info_, "Holding socket %d after %zu bytes\n", s->id, s->inbox.size());
  std::fflush(info_);
  // The file is looked for before the clock, so one that exists already ends the hold at once.
  while (access(path.c_str(), F_OK) != 0) {
    if (ms_left(end) == 0) {
      std::fprintf(stderr, "zmlctl: %s did not appear\n", path.c_str());
      return 1;
    }
    pollfd pf{cfd, POLLIN, 0};
    // With no control connection poll watches nothing and is a plain sleep. The slice of 100 ms
    // bounds how late the file is noticed.
    poll(&pf, cfd >= 0 ? 1 : 0, std::min(ms_left(end), 100));
    if (client_) {
      Msg m;
      while (client_->recv(&m, 0)) handle(m);
    }
  }
  return 0;
}

// listen and connect create sockets and take no ID; for the rest the ID is looked up here once, so
// the methods below get a valid pointer. Returns 0 for success, 1 for failure and 2 for wrong
// usage.
int SockVerbs::run(const Words& w) {
  if (w.size() < 2) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  const std::string& v = w[1];
  if (v == "listen") return listen(w);
  if (v == "connect") return connect(w);
  Sock* s = w.size() >= 3 ? find(w[2]) : nullptr;
  if (s == nullptr) {
    std::fprintf(stderr, "zmlctl: usage: sock %s ID ... (no socket %s)\n", v.c_str(), w.size() >= 3 ? w[2].c_str() : "");
    return 2;
  }
  uint32_t n = 0;
  if (v == "accept") {
    if (w.size() > 4 || (w.size() == 4 && !parse_number(w[3], 3600, &n))) return 2;
    // The limit of 3600 seconds gives 3,600,000 ms, which fits an int.
    return accept(s, w.size() == 4 ? static_cast<int>(n) * 1000 : std::max(timeout_ms_, 30000));
  }
  if (v == "send") {
    if (w.size() < 4) return 2;
    Bytes data;
    // A lone @ names no file and is sent as text.
    if (w[3].size() > 1 && w[3][0] == '@') {
      std::ifstream f(w[3].substr(1), std::ios::binary);
      if (!f) {
        std::fprintf(stderr, "zmlctl: cannot read %s\n", w[3].c_str() + 1);
        return 1;
      }
      data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    } else {
      // The words are joined by single spaces, and no newline is added: hello and world go out as
      // the 11 bytes "hello world".
      std::string t = w[3];
      for (size_t i = 4; i < w.size(); ++i) t += " " + w[i];
      data.assign(t.begin(), t.end());
    }
    return send_data(s, data);
  }
  if (v == "recv") {
    // Without COUNT n is still 0, which recv takes as a request for whatever comes first.
    if (w.size() > 4 || (w.size() == 4 && !parse_number(w[3], 0x7FFFFFFF, &n))) return 2;
    return recv(s, n);
  }
  if (v == "close") return close_sock(s);
  if (v == "hold") {
    if (w.size() < 4 || w.size() > 5 || (w.size() == 5 && !parse_number(w[4], 3600, &n))) return 2;
    // Without SECONDS the hold lasts at least ten minutes before it gives up.
    return hold(s, w[3], w.size() == 5 ? static_cast<int>(n) * 1000 : std::max(timeout_ms_, 600000));
  }
  if (v == "cat") {
    if (w.size() > 4 || (w.size() == 4 && !parse_number(w[3], 0xFFFFFFFF, &n))) return 2;
    return cat(s, n);
  }
  std::fprintf(stderr, "zmlctl: unknown socket verb %s\n", v.c_str());
  return 2;
}

}  // namespace zmlctl
