// The framework-interface protocol as zmlctl speaks it: the connection to
// the daemon's abstract socket (tried again until the daemon listens, up to
// a deadline), whole messages sent, and messages taken from what was
// received only once the length their header claims has arrived, read
// through the bounded reader. A client that waits runs the idle hook every
// 200 ms, so that the shell's timed work (the end of a discoverable period)
// goes on while a verb waits; every message the daemon sends has a readable
// description.
#include "tools/zmlctl/zmlctl_proto.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <strings.h>
#include <thread>

#include "adaptation/btapp/btapp_dm_cmd.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "adaptation/zml-if/server/zml_ifs_dtun.h"
#include "kernel/byte_stream.h"
#include "platform/local_socket.h"
#include "tools/common/tool_text.h"

namespace zmlctl {

namespace {

using Clock = std::chrono::steady_clock;

// Declared ahead of its definition because the sending and receiving methods below call it.
void trace(char dir, const Bytes& raw);  // the --raw line of a message

// Success reads differently by message id: the same status is "detached" in an unregister answer
// and "accepted" in a register answer.
const char* reg_status_text(uint16_t id, uint16_t status) {
  switch (status) {
    case ZMLIF_REG_SUCCESS:
      return id == ZMLIF_UNREGISTER_SUBSYS_RSP ? "detached" : "accepted";
    case ZMLIF_UNREG_NOT_ATTACHED:
      return "not attached";
    case ZMLIF_REG_NOT_REGISTERED:
      return "subsystem not registered in the daemon";
    case ZMLIF_REG_INVALID_SUBSYSTEM:
      return "invalid subsystem";
    case ZMLIF_REG_BUSY:
      return "busy";
    case ZMLIF_REG_PROTOCOL_ERROR:
      return "protocol error";
    default:
      return "unknown status";
  }
}

// The attribute lets the compiler check the arguments against fmt, counted from 1: the format is
// parameter 2 and its values start at 3.
void add(std::string* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void add(std::string* s, const char* fmt, ...) {
  // One call appends at most 255 characters and vsnprintf cuts the rest, so text of unbounded
  // length, such as a hex dump, is appended to the string directly instead.
  char b[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(b, sizeof(b), fmt, ap);
  va_end(ap);
  *s += b;
}

}  // namespace

// The deadline is checked only after a failed attempt, so a wait_ms of 0 still tries once. The
// error text carries the reason of the last attempt, and error may be null.
std::unique_ptr<Client> Client::connect(int port, int wait_ms, std::string* error) {
  char name[64];
  std::snprintf(name, sizeof(name), "%s.%d", ZMLIF_SOCKET_BASE, port);
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const int fd = socket_local_client(name, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    if (fd >= 0) return std::unique_ptr<Client>(new Client(fd));
    // Saved at once, before later calls can overwrite errno.
    const int e = errno;
    if (Clock::now() >= deadline) {
      if (error) *error = std::string("cannot connect to @") + name + ": " + std::strerror(e);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // retry until the daemon listens
  }
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

// Loops because a stream socket may accept only part of the bytes; done marks where the next send
// resumes. The trace line comes first, so a message whose sending fails is traced too. After
// false, part of the message may already have gone out.
bool Client::send_raw(const Bytes& bytes) {
  trace('>', bytes);
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would
    // otherwise end the process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Client::send(uint16_t id, uint16_t sub, const Bytes& params) { return send_raw(build_msg(id, sub, params)); }

// Cuts one message off the front of in_. Until the header and the len bytes it claims have all
// arrived, it returns false and leaves in_ and *m untouched, so the caller can read more and try
// again.
bool Client::take_message(Msg* m) {
  if (in_.size() < ZMLIF_HDR_START) return false;
  zml::ByteReader r(in_.data(), in_.size());
  const uint16_t id = r.le16();
  const uint16_t len = r.le16();
  if (in_.size() < ZMLIF_HDR_START + size_t(len)) return false;
  m->id = id;
  m->len = len;
  zml::ByteReader body(in_.data() + ZMLIF_HDR_START, len);
  const uint16_t sub = body.le16();
  // len counts sub as well as the parameters: with len 5, two bytes are sub and three are
  // parameters. With len 0 or 1 there is no room for sub, so it becomes 0xFFFF and the parameters
  // stay empty.
  m->sub = body.ok() ? sub : 0xFFFF;
  const size_t plen = body.ok() ? body.remaining() : 0;
  const uint8_t* p = body.ok() ? body.view(plen) : nullptr;
  m->params.assign(p, p ? p + plen : p);
  m->raw.assign(in_.begin(), in_.begin() + ZMLIF_HDR_START + len);
  trace('<', m->raw);
  // Removes just this message; bytes of a following one that came in the same read stay for the
  // next call.
  in_.erase(in_.begin(), in_.begin() + ZMLIF_HDR_START + len);
  return true;
}

namespace {
bool g_raw_trace = false;

// Reads the head again from the raw bytes, because send_raw may be given a message too short to
// hold a sub; that one is printed as "(missing)".
void trace(char dir, const Bytes& raw) {
  if (!g_raw_trace) return;
  zml::ByteReader r(raw.data(), raw.size());
  const uint16_t id = r.le16();
  r.skip(2);
  const uint16_t sub = r.le16();
  std::fprintf(stderr, "%c %s sub=%s raw: %s\n", dir, dump_msg_id(id), r.ok() ? zmlif_sub_name(sub) : "(missing)",
               hex(raw).c_str());
  std::fflush(stderr);
}
}  // namespace

void set_raw_trace(bool on) { g_raw_trace = on; }

namespace {
std::function<void()> g_idle_hook;
// Set while the hook runs. A hook that itself waits in Client::recv would otherwise start the hook
// again from inside itself.
bool g_in_idle_hook = false;
// How often a waiting client runs the idle hook.
constexpr long kIdleSliceMs = 200;
}  // namespace

void set_idle_hook(std::function<void()> hook) { g_idle_hook = std::move(hook); }

void run_idle_hook() {
  if (!g_idle_hook || g_in_idle_hook) return;
  g_in_idle_hook = true;
  g_idle_hook();
  g_in_idle_hook = false;
}

// The kernel supplies these credentials for the connected socket, so no message has to be
// exchanged with the daemon.
int Client::peer_pid() const {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
}

// One instance, created at first use, holds the read-ahead for everybody; a second buffer on fd 0
// would swallow lines meant for the other reader.
Input& Input::get() {
  static Input in;
  return in;
}

// Works on the buffer alone and never reads fd 0. With "a\nb" buffered and end of file seen, three
// calls give "a", then "b", then kEof; without end of file the second call gives kNone, as "b" may
// still grow.
Input::Result Input::take(std::string* line) {
  const size_t end = buf_.find('\n');
  if (end != std::string::npos) {
    line->assign(buf_, 0, end);
    buf_.erase(0, end + 1);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return kLine;
  }
  if (!eof_) return kNone;
  if (buf_.empty()) return kEof;
  line->swap(buf_);
  buf_.clear();
  return kLine;
}

void Input::fill() {
  if (eof_) return;
  char b[1024];
  const ssize_t n = ::read(0, b, sizeof(b));
  // An interrupted read or one with nothing to deliver is not the end of input; other errors are
  // treated like end of file.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    eof_ = true;
    return;
  }
  buf_.append(b, static_cast<size_t>(n));
}

// Buffered lines are handed out before any poll, since poll knows only about fd 0 and would wait
// even though a whole line is already in buf_.
bool Input::next(std::string* line) {
  for (;;) {
    switch (take(line)) {
      case kLine: return true;
      case kEof: return false;
      case kNone: break;
    }
    // What the verbs printed is out before the wait for the next line (a
    // reader of this output may be waiting for it to send that line).
    std::fflush(stdout);
    pollfd p{0, POLLIN, 0};
    const int pr = poll(&p, 1, -1);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return false;
    fill();
  }
}

// Messages given back by unread come first, ahead of bytes still in in_, which keeps the order of
// arrival. After that it alternates between cutting a message from in_ and reading more from the
// socket.
bool Client::recv(Msg* m, int timeout_ms) {
  if (!back_.empty()) {
    *m = std::move(back_.front());
    back_.pop_front();
    return true;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (take_message(m)) return true;
    if (closed_) return false;
    // With no time left (a time-out of 0 too) what has arrived is still
    // read: only a wait for more ends the call.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    // With a hook set, a long wait is split. For 500 ms left, poll waits 200, runs the hook, waits
    // 200, runs it again, and then waits the last 100, where slice equals left and silence ends
    // the call.
    const long slice = g_idle_hook ? std::min(left, kIdleSliceMs) : left;
    pollfd pfd{fd_, POLLIN, 0};
    const int pr = poll(&pfd, 1, static_cast<int>(slice));
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0 && slice < left) {
      run_idle_hook();
      continue;
    }
    if (pr <= 0) return false;
    uint8_t buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Errors count as a close too. The next round tries take_message once more and only then
      // returns false.
      closed_ = true;
      continue;  // a message may still be whole in the buffer
    }
    in_.insert(in_.end(), buf, buf + n);
  }
}

namespace {
// Repeats after partial writes, so true means that all n bytes were accepted by fd.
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

// Each round runs the control callback, checks the exits, polls and moves what is ready.
// out[out_at..] is the input not yet sent, and standard input is read again only once that is
// empty.
DataPump::Result DataPump::run() {
  // Standard input a verb loop read ahead of its line goes first.
  const std::string ahead = Input::get().take_buffered();
  Bytes out(ahead.begin(), ahead.end());
  // End of file may have been seen already by the line reader; input then still counts as open
  // while read-ahead bytes remain to be sent.
  bool in_open = !(Input::get().at_eof() && out.empty());
  size_t out_at = 0;
  uint8_t buf[16384];
  for (;;) {
    if (on_control) on_control();
    // Checked right after on_control, which may have closed the socket and set *fd to -1.
    if (*fd < 0) return kDone;  // the connection closed
    if (!in_open && out_at == out.size() && count > 0 && received >= count) return kDone;
    // Slot 0 is the socket and slot 1 standard input, which starts at -1 because poll ignores
    // negative descriptors. The control descriptors follow; their events are not examined here,
    // they just end the wait so that on_control runs in the next round.
    std::vector<pollfd> pf = {{*fd, POLLIN, 0}, {-1, POLLIN, 0}};
    for (const int c : control_fds) pf.push_back({c, POLLIN, 0});
    // Asked for only with bytes pending: an idle socket is nearly always writable, and poll would
    // then return at once in every round.
    if (out_at < out.size()) pf[0].events |= POLLOUT;
    if (in_open && out_at == out.size() && !Input::get().at_eof()) pf[1].fd = 0;
    if (in_open && out_at == out.size() && Input::get().at_eof()) in_open = false;
    // The limit starts afresh each round, so idle_ms bounds a silence and not the whole copy.
    const int rc = poll(pf.data(), pf.size(), idle_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return kTimedOut;
    if (pf[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(*fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        if (!write_all(1, buf, static_cast<size_t>(n))) return kOutputFailed;
        // Tested before received is increased, so first_in is set by the first chunk only.
        if (received == 0) first_in = Clock::now();
        last_in = Clock::now();
        received += static_cast<uint64_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // The copy closes the descriptor itself; the -1 stored through the pointer tells the owner
        // not to close it again.
        close(*fd);
        *fd = -1;
        return kDone;
      }
    }
    if (pf[0].revents & POLLOUT) {
      const ssize_t n = ::send(*fd, out.data() + out_at, out.size() - out_at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        out_at += static_cast<size_t>(n);
        sent += static_cast<uint64_t>(n);
      }
    }
    if (pf[1].fd == 0 && (pf[1].revents & (POLLIN | POLLHUP))) {
      // Reads fd 0 directly, past Input, which keeps the order because its buffered bytes were
      // taken at the start.
      const ssize_t n = read(0, buf, sizeof(buf));
      if (n > 0) {
        out.assign(buf, buf + n);
        out_at = 0;
      } else if (n == 0 || errno != EINTR) {
        in_open = false;
        out.clear();
        out_at = 0;
      }
    }
  }
}

// Messages other than the answer are collected in a local list, not given back at once: recv
// serves returned messages first and would deliver the same one again in every round.
int register_subsystem(Client* c, uint16_t sub, int timeout_ms, std::string* why) {
  if (!c->send(ZMLIF_REGISTER_SUBSYS_REQ, sub, {})) {
    *why = "the connection closed";
    return -1;
  }
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<Msg> before;
  int status = -1;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    Msg m;
    if (left <= 0 || !c->recv(&m, static_cast<int>(left))) break;
    if (m.id != ZMLIF_REGISTER_SUBSYS_RSP) {
      before.push_back(std::move(m));
      continue;
    }
    // The status is little-endian: bytes 02 00 give 2. An answer too short to hold it counts as a
    // protocol error, which keeps it apart from the -1 for no answer.
    status = m.params.size() >= 2 ? m.params[0] | m.params[1] << 8 : ZMLIF_REG_PROTOCOL_ERROR;
    break;
  }
  // Done on every way out of the loop, a time-out included, so that no message is lost to a later
  // recv.
  c->unread(std::move(before));
  if (status < 0)
    *why = c->closed() ? "the daemon closed the connection" : "no answer";
  else if (status == ZMLIF_REG_BUSY)
    *why = "another client (another zmlctl, an agent) holds the subsystem; it takes one client at a time";
  else if (status != ZMLIF_REG_SUCCESS)
    *why = std::string(reg_status_text(ZMLIF_REGISTER_SUBSYS_RSP, static_cast<uint16_t>(status))) + " (status " +
           std::to_string(status) + ")";
  return status;
}

// A negative status means that no answer came, so it gets a different message from a refusal by
// the daemon.
bool register_or_say(Client* c, uint16_t sub, int timeout_ms, const char* what) {
  std::string why;
  const int status = register_subsystem(c, sub, timeout_ms, &why);
  if (status == ZMLIF_REG_SUCCESS) return true;
  if (status < 0)
    std::fprintf(stderr, "zmlctl: no answer to the %s registration: %s\n", what, why.c_str());
  else
    std::fprintf(stderr, "zmlctl: the daemon refused the %s registration: %s\n", what, why.c_str());
  return false;
}

// The len field counts the two bytes of sub, as take_message expects: three parameter bytes give
// len 5. Up to 65533 parameter bytes fit the 16-bit field.
Bytes build_msg(uint16_t id, uint16_t sub, const Bytes& params) {
  Bytes out(ZMLIF_HDR_SIZE + params.size());
  zml::ByteWriter w(out.data(), out.size());
  w.le16(id);
  w.le16(static_cast<uint16_t>(params.size() + 2));
  w.le16(sub);
  w.bytes(params.data(), params.size());
  return out;
}

// Here len counts the parameters alone, unlike build_msg, because this head has no sub. describe
// reads the same id and len from the front of a tunnel message's parameters.
Bytes dtun_msg(uint16_t id, const Bytes& params) {
  Bytes out(DTUN_HDR_SIZE + params.size());
  zml::ByteWriter w(out.data(), out.size());
  w.le16(id);
  w.le16(static_cast<uint16_t>(params.size()));
  w.bytes(params.data(), params.size());
  return out;
}

Bytes dm_mem_cmd(uint8_t access_type, uint32_t addr, const Bytes& data) {
  Bytes out(4 + BTAPP_DM_MEM_FIXED_LEN + data.size());
  zml::ByteWriter w(out.data(), out.size());
  // The leading length leaves out its own four bytes, hence the extra 4 in the buffer size above.
  w.le32(static_cast<uint32_t>(BTAPP_DM_MEM_FIXED_LEN + data.size()));
  w.le16(BTAPP_DM_CMD_MEM);
  w.le16(BTAPP_DM_SUB_MEM);
  w.u8(access_type);
  w.le32(addr);
  w.bytes(data.data(), data.size());
  return out;
}

Bytes dm_sec_mode_cmd(uint16_t sub_cmd) {
  Bytes out(8);
  zml::ByteWriter w(out.data(), out.size());
  w.le32(4);  // command and sub-command
  w.le16(BTAPP_DM_CMD_SEC_MODE);
  w.le16(sub_cmd);
  return out;
}

// A space goes before each byte except the first: 0x0a, 0x0b gives "0a 0b". With n of 0 the
// pointer is not read and the result is empty.
std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}

// Each case decodes through the bounded reader. When the parameters are too short for the fields
// of their id, the case breaks out to the plain hex dump at the end, so a malformed message is
// still shown.
std::string describe(const Msg& m) {
  std::string s = dump_msg_id(m.id);
  add(&s, " sub=%s", m.sub == 0xFFFF ? "(missing)" : zmlif_sub_name(m.sub));
  add(&s, " len=%u", m.len);
  zml::ByteReader r(m.params.data(), m.params.size());
  switch (m.id) {
    case ZMLIF_REGISTER_SUBSYS_RSP:
    case ZMLIF_UNREGISTER_SUBSYS_RSP: {
      const uint16_t status = r.le16();
      if (r.ok()) {
        add(&s, " status=%u (%s)", status, reg_status_text(m.id, status));
        return s;
      }
      break;
    }
    case ZMLIF_DM_EVT: {
      const uint32_t length = r.le32();
      const uint16_t cmd = r.le16();
      const uint16_t sub_cmd = r.le16();
      const uint16_t n = r.le16();
      const uint8_t* d = r.view(n);
      // One check covers all the reads above; d is not used before it.
      if (r.ok()) {
        add(&s, " length=%u cmd=0x%04x sub_cmd=0x%04x data_len=%u", length, cmd, sub_cmd, n);
        s += " data=" + hex(d, n);
        if (n >= 1) add(&s, " status=0x%02x", d[0]);
        return s;
      }
      break;
    }
    case ZMLIF_DTUN_SIGNAL_EVT:
    case ZMLIF_DTUN_METHOD_CALL: {
      const uint16_t id = r.le16();
      const uint16_t len = r.le16();
      if (!r.ok()) break;
      add(&s, " %s=%s (%u) dlen=%u", m.id == ZMLIF_DTUN_SIGNAL_EVT ? "signal" : "method", dtun_id_name(id), id, len);
      const uint8_t* d = r.view(len);
      if (d == nullptr) {
        // The subtraction cannot wrap: id and len were read successfully, so at least four bytes
        // are present.
        add(&s, " (only %zu parameter bytes present)", m.params.size() - 4);
        return s;
      }
      s += " params=" + hex(d, len);
      return s;
    }
    default:
      break;
  }
  if (!m.params.empty()) s += " params=" + hex(m.params);
  return s;
}

// The root is put in front as plain text with no separator added, so p should begin with a slash:
// root "/tmp/r" and "/data/x" give "/tmp/r/data/x". An empty variable counts as unset.
std::string phone_path(const std::string& p) {
  const char* root = std::getenv("ZMLCTL_PHONE_ROOT");
  return root != nullptr && root[0] != '\0' ? std::string(root) + p : p;
}

bool parse_number(const std::string& w, uint32_t max, uint32_t* out) {
  if (w.empty() || w[0] == '-' || w[0] == '+') return false;
  return zml::tools::read_number(w, 0, max, out, 0);
}

// The index in sub2str is the subsystem's number. Names are tried first, and a word that matches
// none may be a number up to 0xFFFF, even one beyond the named range.
bool parse_subsystem(const std::string& w, uint16_t* out) {
  for (uint16_t i = 0; i < ZMLIF_SUB_MAX; ++i) {
    if (strcasecmp(w.c_str(), sub2str[i]) == 0) {
      *out = i;
      return true;
    }
  }
  uint32_t v;
  if (!parse_number(w, 0xFFFF, &v)) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

bool parse_msg_id(const std::string& w, uint16_t* out) {
  const uint16_t id = zmlif_msg_id_by_name(w.c_str());
  // A lookup result of 0 means that the name is unknown, so 0 is never returned for a name.
  if (id != 0) {
    *out = id;
    return true;
  }
  uint32_t v;
  if (!parse_number(w, 0xFFFF, &v)) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

bool parse_dtun_id(const std::string& w, uint16_t* out) {
  const int id = dtun_id_by_name(w.c_str());
  // Unlike message ids, 0 is a valid tunnel id here; only a negative result means unknown.
  if (id >= 0) {
    *out = static_cast<uint16_t>(id);
    return true;
  }
  uint32_t v;
  if (!parse_number(w, 0xFFFF, &v)) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

// Each word must hold whole bytes by itself: "0a0b" gives two bytes, while "0 a" is refused. No
// words from index from onwards gives an empty result and true. On failure out may hold the bytes
// parsed so far.
bool parse_hex(const std::vector<std::string>& words, size_t from, Bytes* out) {
  out->clear();
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() % 2 != 0) return false;
    for (size_t k = 0; k < w.size(); k += 2) {
      unsigned v;
      char pair[3] = {w[k], w[k + 1], 0};
      char* end = nullptr;
      v = static_cast<unsigned>(std::strtoul(pair, &end, 16));
      // strtoul stops at the first character that is not a digit; for "0g" end is pair + 1, and
      // the word is refused.
      if (end != pair + 2) return false;
      out->push_back(static_cast<uint8_t>(v));
    }
  }
  return true;
}

namespace {
// Bluetooth base UUID 00000000-0000-1000-8000-00805F9B34FB (Core v2.1, Vol 3, Part B, 2.5.1).
constexpr uint8_t kBaseUuid[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Builds the result in a local value, so *out is left unchanged when the word is refused.
bool parse_uuid(const std::string& w, Uuid* out) {
  Uuid u;
  if (w.size() == 36) {
    size_t k = 0;
    for (size_t i = 0; i < w.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (w[i] != '-') return false;
        continue;
      }
      const int d = hex_digit(w[i]);
      if (d < 0) return false;
      // k counts hex digits without the dashes, two to a byte: for "18" the byte is first 0x01,
      // then 0x18. With four dashes among 36 characters k ends at 32, just filling the 16 bytes.
      u.be[k / 2] = static_cast<uint8_t>(u.be[k / 2] << 4 | d);
      ++k;
    }
    // Only bytes 2 and 3 may differ from the base UUID for a short form:
    // 0000110B-0000-1000-8000-00805F9B34FB gives 0x110B, the same value as the word "0x110B".
    if (u.be[0] == 0 && u.be[1] == 0 && std::memcmp(u.be + 4, kBaseUuid + 4, 12) == 0)
      u.short16 = static_cast<uint16_t>(u.be[2] << 8 | u.be[3]);
  } else {
    uint32_t v = 0;
    // The length test comes first so that w[1] exists. The 0x prefix is required, so a plain
    // decimal number is refused, as is 0, which short16 uses for "no short form".
    if (w.size() < 3 || w[0] != '0' || (w[1] != 'x' && w[1] != 'X') || !parse_number(w, 0xFFFF, &v) || v == 0)
      return false;
    std::memcpy(u.be, kBaseUuid, sizeof(u.be));
    u.be[2] = static_cast<uint8_t>(v >> 8);
    u.be[3] = static_cast<uint8_t>(v);
    u.short16 = static_cast<uint16_t>(v);
  }
  // The nil UUID names no service.
  if (std::all_of(std::begin(u.be), std::end(u.be), [](uint8_t b) { return b == 0; })) return false;
  *out = u;
  return true;
}

// The long form takes 36 characters and a terminator, which fit in t. Both forms can be read back
// by parse_uuid.
std::string uuid_text(const Uuid& u) {
  char t[40];
  if (u.short16 != 0) {
    std::snprintf(t, sizeof(t), "0x%04X", u.short16);
    return t;
  }
  const uint8_t* b = u.be;
  std::snprintf(t, sizeof(t), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return t;
}

}  // namespace zmlctl
