// The rig's scripted HCI host. It writes H4 commands to a phone's UART, set
// to the chip's rate, or to a tunnel socket after the rate prefix, and
// frames what comes back with the chip model's own framer. Every read waits
// with a deadline; packets that arrive while a command waits for its answer
// are kept for wait_event(), so a test does not depend on the order in which
// the controller's events come.
#include "tools/sandbox/hci_client.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kernel/byte_stream.h"
#include "tools/chipmodel/line_rate.h"
#include "tools/common/tool_text.h"

namespace zml::rig {
namespace {

// Bytes go out through send_raw(), and whatever is read passes through framer_, whose callback
// queues whole packets in ready_ for read_packet() to hand out in order. command() and
// wait_event() both draw on read_packet() and put the packets they were not waiting for into
// kept_. Only wait_event() looks in kept_ again, so a direct read_packet() does not return a
// packet set aside earlier. Each wait turns its time-out into one deadline on a monotonic clock,
// and packets or signals in between do not prolong it.
constexpr uint8_t kEvtCommandComplete = 0x0E;
constexpr uint8_t kEvtCommandStatus = 0x0F;

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The opcode a Command Complete or Command Status event answers, or -1.
int answered_opcode(const std::vector<uint8_t>& p) {
  // A Command Complete carries credits and then the opcode, a Command Status has the status byte
  // before both. So 04 0e 04 01 03 0c 00 gives 0x0c03. The status is not looked at: a refused
  // command counts as answered, and the caller has to check it.
  ByteReader r(p.data(), p.size());
  if (r.u8() != chipmodel::kH4Event) return -1;
  const uint8_t code = r.u8();
  r.u8();
  if (code == kEvtCommandComplete) {
    r.u8();
  } else if (code == kEvtCommandStatus) {
    r.u8();
    r.u8();
  } else {
    return -1;
  }
  const uint16_t op = r.le16();
  // The single check here covers all the reads above. The int result keeps -1 apart from every
  // 16-bit opcode.
  return r.ok() ? op : -1;
}

}  // namespace

// The callback captures this, so the object must stay where it is; the deleted copy operations
// rule out moves as well.
HciClient::HciClient(int fd, bool is_tty)
    : fd_(fd), is_tty_(is_tty), framer_([this](const uint8_t* p, size_t n) { ready_.emplace_back(p, p + n); }) {}

HciClient::~HciClient() {
  if (fd_ >= 0) close(fd_);
}

std::unique_ptr<HciClient> HciClient::open_uart(const std::string& path, uint32_t rate, std::string* error) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return nullptr;
  }
  // From here the client owns fd, so the error return below closes it too.
  auto c = std::make_unique<HciClient>(fd, true);
  // Drops bytes left from an earlier user of the line, in both directions, so that framing does
  // not begin in the middle of an old packet.
  tcflush(fd, TCIOFLUSH);
  if (!c->set_rate(rate)) {
    *error = "cannot set the line to " + std::to_string(rate);
    return nullptr;
  }
  return c;
}

std::unique_ptr<HciClient> HciClient::open_tunnel(int fd, uint32_t rate, std::string* error) {
  // The client owns the caller's descriptor from here on, and closes it even when the prefix
  // cannot be written.
  auto c = std::make_unique<HciClient>(fd, false);
  std::vector<uint8_t> prefix(4);
  ByteWriter w(prefix.data(), prefix.size());
  // A rate of 115200 (0x0001c200) goes out as 00 c2 01 00.
  w.le32(rate);
  if (!c->send_raw(prefix)) {
    *error = "cannot write the rate prefix";
    return nullptr;
  }
  return c;
}

bool HciClient::set_rate(uint32_t rate) {
  if (!is_tty_) return false;
  const speed_t s = zml::chipmodel::speed_for_rate(rate);
  // B0 stands for a rate without a line speed. It must not be set, since on a tty it means hang
  // up.
  if (s == B0) return false;
  termios t{};
  if (tcgetattr(fd_, &t) != 0) return false;
  // Without raw mode the tty would translate or swallow packet bytes that look like line ends or
  // control characters.
  cfmakeraw(&t);
  t.c_cflag |= CRTSCTS | CLOCAL | CREAD;
  cfsetispeed(&t, s);
  cfsetospeed(&t, s);
  return tcsetattr(fd_, TCSANOW, &t) == 0;
}

bool HciClient::send_raw(const std::vector<uint8_t>& b) {
  size_t off = 0;
  while (off < b.size()) {
    // One write may take only part of the buffer, so the loop goes on from off. After a failure
    // some of the bytes may already be out.
    ssize_t n = write(fd_, b.data() + off, b.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

bool HciClient::send_command(uint16_t opcode, const std::vector<uint8_t>& params) {
  // The length field is a single byte.
  if (params.size() > 255) return false;
  // Four bytes come before the parameters: type, two of opcode, length. Opcode 0x0c1a with the
  // parameter 03 becomes 01 1a 0c 01 03.
  std::vector<uint8_t> pkt(4 + params.size());
  ByteWriter w(pkt.data(), pkt.size());
  w.u8(chipmodel::kH4Command);
  w.le16(opcode);
  w.u8(static_cast<uint8_t>(params.size()));
  w.bytes(params.data(), params.size());
  return w.ok() && send_raw(pkt);
}

bool HciClient::read_packet(std::vector<uint8_t>* packet, int timeout_ms) {
  const long long deadline = now_ms() + timeout_ms;
  // The deadline counts only while ready_ is empty, so a packet framed earlier is returned even
  // with a time-out of 0.
  while (ready_.empty()) {
    const long long left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = poll(&p, 1, int(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    uint8_t buf[2048];
    ssize_t n = read(fd_, buf, sizeof(buf));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    // One read may complete no packet, one or several. The loop reads on after none, and extra
    // ones stay in ready_ for later calls.
    framer_.feed(buf, size_t(n));
  }
  *packet = std::move(ready_.front());
  ready_.pop_front();
  return true;
}

bool HciClient::command(uint16_t opcode, const std::vector<uint8_t>& params, std::vector<uint8_t>* answer,
                        int timeout_ms) {
  if (!send_command(opcode, params)) return false;
  const long long deadline = now_ms() + timeout_ms;
  std::vector<uint8_t> p;
  while (true) {
    const long long left = deadline - now_ms();
    if (left <= 0 || !read_packet(&p, int(left))) return false;
    if (answered_opcode(p) == opcode) {
      *answer = std::move(p);
      return true;
    }
    // Kept even if the command then times out, so a later wait_event() can still find it.
    kept_.push_back(std::move(p));
  }
}

bool HciClient::wait_event(uint8_t code, std::vector<uint8_t>* event, int timeout_ms) {
  // The oldest kept packet is tried first, so events with the same code come out in order of
  // arrival.
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->size() >= 2 && (*it)[0] == chipmodel::kH4Event && (*it)[1] == code) {
      *event = std::move(*it);
      kept_.erase(it);
      return true;
    }
  }
  const long long deadline = now_ms() + timeout_ms;
  std::vector<uint8_t> p;
  while (true) {
    const long long left = deadline - now_ms();
    if (left <= 0 || !read_packet(&p, int(left))) return false;
    if (p.size() >= 2 && p[0] == chipmodel::kH4Event && p[1] == code) {
      *event = std::move(p);
      return true;
    }
    kept_.push_back(std::move(p));
  }
}

std::vector<uint8_t> command_complete_return(const std::vector<uint8_t>& event, uint16_t* opcode) {
  ByteReader r(event.data(), event.size());
  if (r.u8() != chipmodel::kH4Event || r.u8() != kEvtCommandComplete) return {};
  const uint8_t len = r.u8();
  // Reading is confined to the length the event declares, so bytes after it do not end up in the
  // result.
  ByteReader params = r.sub(len);
  params.u8();  // credits
  const uint16_t op = params.le16();
  if (!params.ok()) return {};
  if (opcode) *opcode = op;
  const size_t n = params.remaining();
  const uint8_t* p = params.view(n);
  // For 04 0e 04 01 03 0c 00 the result is the one byte 00. An event without return parameters
  // also gives an empty vector; only *opcode, written just for a well-formed event, tells it from
  // a packet that is none.
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>{};
}

std::string hex_bytes(const std::vector<uint8_t>& b) { return tools::hex_bytes(b.data(), b.size()); }

}  // namespace zml::rig
