// zmlctl: a Bluetooth shell that speaks the framework-interface protocol to
// a running zmld as the framework does. One verb per message it can send;
// every message the daemon sends is printed by name with its fields.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_dm_cmd.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "platform/local_socket.h"
#include "tools/zmlctl/zmlctl_dm.h"
#include "tools/zmlctl/zmlctl_pr.h"
#include "tools/zmlctl/zmlctl_proto.h"

namespace {

using zmlctl::Bytes;
using zmlctl::Client;
using zmlctl::Msg;
using Words = std::vector<std::string>;

// Memory access types the controller's memory command takes.
constexpr uint8_t kAccessPeek = 4;
constexpr uint8_t kAccessPoke = 5;

const char kHelp[] =
    "usage: zmlctl [OPTIONS] [VERB ARGS... [; VERB ARGS...]...]\n"
    "\n"
    "Speaks the framework-interface protocol to a running zmld, as the framework\n"
    "does, on one control connection. With verbs on the command line they run in\n"
    "order (';' as a word of its own separates them) and zmlctl exits: 0 when all\n"
    "succeeded, 1 when one failed (then the rest are skipped), 2 on a usage error.\n"
    "Without verbs it reads one verb per line from standard input; on a terminal\n"
    "with a prompt and history ('history', '!N', '!!'), printing what the daemon\n"
    "sends as it comes.\n"
    "\n"
    "Options:\n"
    "  --raw          also print every message sent and received in hex\n"
    "  --wait MS      keep trying to connect for MS milliseconds (default 0)\n"
    "  --timeout MS   how long a verb waits for its answer (default 3000)\n"
    "  --port N       control port (default 9000: socket @tzel.bt.zmlif.9000)\n"
    "  --agent POLICY how pairing prompts are answered: ask (default), auto, refuse\n"
    "  --pin PIN      the PIN that --agent auto answers (default 0000)\n"
    "  -h, --help     this text\n"
    "\n"
    "Verbs (SUB: a subsystem name such as DM or DTUN, or a number; ID: a message\n"
    "name such as ZMLIF_DM_CMD, or a number; numbers decimal or 0x hexadecimal):\n"
    "  register SUB            register as the subsystem's client; fails unless status 0\n"
    "                          (one connection carries one subsystem: one zmlctl each)\n"
    "  unregister SUB          detach from the subsystem\n"
    "  send ID SUB [HEX...]    any control message with these parameter bytes\n"
    "  send-fill ID SUB N [B]  a control message of N parameter bytes B (default 00)\n"
    "  method ID [HEX...]      a tunnel method call (ID: DTUN_METHOD_... or a number)\n"
    "  dm-secmode MODE         device-manager security mode (the sub-command's low byte)\n"
    "  dm-peek ADDR            read a word of controller memory; waits for ZMLIF_DM_EVT\n"
    "  dm-poke ADDR VALUE      write a word of controller memory; waits for ZMLIF_DM_EVT\n"
    "  dm-mem ACCESS ADDR [HEX...]  controller-memory command of any access type; waits\n"
    "  recv [N]                wait for N messages (default 1)\n"
    "  listen                  print messages until the daemon closes the connection\n"
    "  expect-closed           succeed when the daemon closes the connection\n"
    "  data-connect PORT       connect a data socket to @tzel.bt.zmlif.PORT\n"
    "  data-send HEX...        send bytes on the data socket\n"
    "  data-recv               wait for bytes on the data socket and print them\n"
    "  data-close              close the data socket\n"
    "  help                    this text\n";

struct Options {
  bool raw = false;
  int wait_ms = 0;
  int timeout_ms = 3000;
  int port = ZMLIF_CTRL_PORT;
  std::string agent;  // prompt policy of the device-manager verbs
  std::string pin = "0000";
};

class Shell {
 public:
  explicit Shell(const Options& o)
      : opt_(o),
        dm_([this]() { return ensure_connected() ? client_.get() : nullptr; }, o.timeout_ms, o.port),
        pr_(o.timeout_ms, o.port, o.wait_ms) {
    dm_.set_agent(o.agent, o.pin);
  }
  ~Shell() {
    if (data_fd_ >= 0) close(data_fd_);
  }

  // Runs one verb: 0 success, 1 failure, 2 usage error.
  int run(const Words& w);
  // Prints whatever has arrived without waiting.
  void drain() {
    if (!client_) return;
    Msg m;
    while (client_->recv(&m, 0)) print_rx(m);
  }
  bool connected() const { return client_ != nullptr; }
  int ctrl_fd() const { return client_ ? client_->fd() : -1; }
  bool closed() const { return client_ && client_->closed(); }

 private:
  bool ensure_connected() {
    if (client_) return true;
    std::string error;
    client_ = Client::connect(opt_.port, opt_.wait_ms, &error);
    if (!client_) {
      std::fprintf(stderr, "zmlctl: %s\n", error.c_str());
      return false;
    }
    return true;
  }
  void print_rx(const Msg& m) {
    if (dm_.on_message(m)) return;  // a tunnel signal, decoded
    std::printf("< %s\n", zmlctl::describe(m).c_str());
    if (opt_.raw) std::printf("  raw: %s\n", zmlctl::hex(m.raw).c_str());
    std::fflush(stdout);
  }
  bool send(uint16_t id, uint16_t sub, const Bytes& params) {
    if (!ensure_connected()) return false;
    const Bytes msg = zmlctl::build_msg(id, sub, params);
    std::printf("> %s sub=%s len=%zu\n", dump_msg_id(id), zmlif_sub_name(sub), params.size() + 2);
    if (opt_.raw) std::printf("  raw: %s\n", zmlctl::hex(msg).c_str());
    std::fflush(stdout);
    if (!client_->send_raw(msg)) {
      if (errno == EPIPE || errno == ECONNRESET)
        std::fprintf(stderr, "zmlctl: connection closed by the daemon\n");
      else
        std::fprintf(stderr, "zmlctl: send failed: %s\n", std::strerror(errno));
      return false;
    }
    return true;
  }
  // Waits for a message with the id, printing every message on the way.
  bool wait_for(uint16_t id, Msg* out) {
    Msg m;
    while (client_->recv(&m, opt_.timeout_ms)) {
      print_rx(m);
      if (m.id == id) {
        if (out) *out = m;
        return true;
      }
    }
    std::fprintf(stderr, "zmlctl: no %s: %s\n", dump_msg_id(id),
                 client_->closed() ? "connection closed by the daemon" : "timed out");
    return false;
  }
  int registration(uint16_t req, uint16_t rsp, uint16_t sub) {
    // The daemon takes a connection's first message as its registration and
    // every later one as a message of that subsystem: a second registration
    // would never be answered.
    if (req == ZMLIF_REGISTER_SUBSYS_REQ && registered_ >= 0) {
      std::fprintf(stderr,
                   "zmlctl: this connection is registered as %s already; one connection carries one subsystem "
                   "(run another zmlctl for %s)\n",
                   zmlif_sub_name(static_cast<uint16_t>(registered_)), zmlif_sub_name(sub));
      return 1;
    }
    if (!send(req, sub, {})) return 1;
    Msg m;
    if (!wait_for(rsp, &m)) return 1;
    const bool ok = m.params.size() >= 2 && m.params[0] == 0 && m.params[1] == 0;
    if (ok) registered_ = req == ZMLIF_REGISTER_SUBSYS_REQ ? sub : -1;
    return ok ? 0 : 1;
  }
  int mem(uint8_t access, uint32_t addr, const Bytes& data) {
    if (data.size() > 255 - BTAPP_DM_MEM_FIXED_LEN) {
      std::fprintf(stderr, "zmlctl: at most %d data bytes\n", 255 - BTAPP_DM_MEM_FIXED_LEN);
      return 2;
    }
    if (!send(ZMLIF_DM_CMD, ZMLIF_SUB_DM, zmlctl::dm_mem_cmd(access, addr, data))) return 1;
    return wait_for(ZMLIF_DM_EVT, nullptr) ? 0 : 1;
  }

  Options opt_;
  std::unique_ptr<Client> client_;
  int registered_ = -1;  // the subsystem this connection is registered as
  int data_fd_ = -1;
  zmlctl::DmVerbs dm_;
  zmlctl::PrVerbs pr_;
};

int usage(const char* what) {
  std::fprintf(stderr, "zmlctl: %s (zmlctl --help lists the verbs)\n", what);
  return 2;
}

int Shell::run(const Words& w) {
  if (w.empty()) return 0;
  const std::string& v = w[0];
  const size_t n = w.size();
  uint16_t sub = 0, id = 0;
  uint32_t a = 0, b = 0;
  Bytes data;
  if (v == "help") {
    std::fputs(kHelp, stdout);
    std::fputs(zmlctl::DmVerbs::kHelp, stdout);
    std::fputs(zmlctl::PrVerbs::kHelp, stdout);
    return 0;
  }
  if (v == "register" || v == "unregister") {
    if (n != 2 || !zmlctl::parse_subsystem(w[1], &sub)) return usage((v + " SUB").c_str());
    return v == "register" ? registration(ZMLIF_REGISTER_SUBSYS_REQ, ZMLIF_REGISTER_SUBSYS_RSP, sub)
                           : registration(ZMLIF_UNREGISTER_SUBSYS_REQ, ZMLIF_UNREGISTER_SUBSYS_RSP, sub);
  }
  if (v == "send") {
    if (n < 3 || !zmlctl::parse_msg_id(w[1], &id) || !zmlctl::parse_subsystem(w[2], &sub) ||
        !zmlctl::parse_hex(w, 3, &data))
      return usage("send ID SUB [HEX...]");
    return send(id, sub, data) ? 0 : 1;
  }
  if (v == "send-fill") {
    b = 0;
    if (n < 4 || n > 5 || !zmlctl::parse_msg_id(w[1], &id) || !zmlctl::parse_subsystem(w[2], &sub) ||
        !zmlctl::parse_number(w[3], 0xFFFF - 2, &a) || (n == 5 && !zmlctl::parse_number(w[4], 0xFF, &b)))
      return usage("send-fill ID SUB N [BYTE]");
    return send(id, sub, Bytes(a, static_cast<uint8_t>(b))) ? 0 : 1;
  }
  if (v == "method") {
    if (n < 2 || !zmlctl::parse_dtun_id(w[1], &id) || !zmlctl::parse_hex(w, 2, &data))
      return usage("method ID [HEX...]");
    return send(ZMLIF_DTUN_METHOD_CALL, ZMLIF_SUB_DTUN, zmlctl::dtun_msg(id, data)) ? 0 : 1;
  }
  if (v == "dm-secmode") {
    if (n != 2 || !zmlctl::parse_number(w[1], 0xFFFF, &a)) return usage("dm-secmode MODE");
    return send(ZMLIF_DM_CMD, ZMLIF_SUB_DM, zmlctl::dm_sec_mode_cmd(static_cast<uint16_t>(a))) ? 0 : 1;
  }
  if (v == "dm-peek") {
    if (n != 2 || !zmlctl::parse_number(w[1], 0xFFFFFFFF, &a)) return usage("dm-peek ADDR");
    return mem(kAccessPeek, a, {});
  }
  if (v == "dm-poke") {
    if (n != 3 || !zmlctl::parse_number(w[1], 0xFFFFFFFF, &a) || !zmlctl::parse_number(w[2], 0xFFFFFFFF, &b))
      return usage("dm-poke ADDR VALUE");
    return mem(kAccessPoke, a, {uint8_t(b), uint8_t(b >> 8), uint8_t(b >> 16), uint8_t(b >> 24)});
  }
  if (v == "dm-mem") {
    uint32_t acc = 0;
    if (n < 3 || !zmlctl::parse_number(w[1], 0xFF, &acc) || !zmlctl::parse_number(w[2], 0xFFFFFFFF, &a) ||
        !zmlctl::parse_hex(w, 3, &data))
      return usage("dm-mem ACCESS ADDR [HEX...]");
    return mem(static_cast<uint8_t>(acc), a, data);
  }
  if (v == "recv") {
    a = 1;
    if (n > 2 || (n == 2 && !zmlctl::parse_number(w[1], 100000, &a))) return usage("recv [N]");
    if (!ensure_connected()) return 1;
    for (uint32_t i = 0; i < a; ++i) {
      Msg m;
      if (!client_->recv(&m, opt_.timeout_ms)) {
        std::fprintf(stderr, "zmlctl: %s\n", client_->closed() ? "connection closed by the daemon" : "timed out");
        return 1;
      }
      print_rx(m);
    }
    return 0;
  }
  if (v == "listen" || v == "expect-closed") {
    if (n != 1) return usage(v.c_str());
    if (!ensure_connected()) return 1;
    Msg m;
    for (;;) {
      // listen has no deadline: it ends when the daemon closes.
      const bool got = client_->recv(&m, v == "listen" ? 60 * 60 * 1000 : opt_.timeout_ms);
      if (got) {
        print_rx(m);
        continue;
      }
      if (client_->closed()) {
        std::printf("connection closed by the daemon\n");
        std::fflush(stdout);
        return 0;
      }
      if (v == "expect-closed") {
        std::fprintf(stderr, "zmlctl: the connection stayed open\n");
        return 1;
      }
    }
  }
  if (v == "data-connect") {
    if (n != 2 || !zmlctl::parse_number(w[1], 0xFFFF, &a)) return usage("data-connect PORT");
    if (data_fd_ >= 0) close(data_fd_);
    char name[64];
    std::snprintf(name, sizeof(name), "%s.%u", ZMLIF_SOCKET_BASE, a);
    data_fd_ = socket_local_client(name, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    if (data_fd_ < 0) {
      std::fprintf(stderr, "zmlctl: cannot connect to @%s: %s\n", name, std::strerror(errno));
      return 1;
    }
    std::printf("data socket connected to @%s\n", name);
    return 0;
  }
  if (v == "data-send" || v == "data-recv" || v == "data-close") {
    if (data_fd_ < 0) return usage("no data socket (data-connect PORT first)");
    if (v == "data-close") {
      close(data_fd_);
      data_fd_ = -1;
      return 0;
    }
    if (v == "data-send") {
      if (!zmlctl::parse_hex(w, 1, &data)) return usage("data-send HEX...");
      return ::send(data_fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size()) ? 0 : 1;
    }
    pollfd p{data_fd_, POLLIN, 0};
    if (poll(&p, 1, opt_.timeout_ms) <= 0) {
      std::fprintf(stderr, "zmlctl: no data\n");
      return 1;
    }
    uint8_t buf[4096];
    const ssize_t got = ::recv(data_fd_, buf, sizeof(buf), 0);
    if (got <= 0) {
      std::printf("data socket closed by the daemon\n");
      return 1;
    }
    std::printf("data %zd bytes: %s\n", got, zmlctl::hex(buf, static_cast<size_t>(got)).c_str());
    return 0;
  }
  if (const int rc = dm_.run(w); rc >= 0) return rc;
  if (const int rc = pr_.run(w); rc >= 0) return rc;
  return usage(("unknown verb " + v).c_str());
}

Words split(const std::string& line) {
  std::istringstream in(line);
  Words w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// Verbs typed at a terminal: a prompt, history, and the daemon's messages
// printed as they arrive.
int interactive(Shell& sh) {
  std::vector<std::string> history;
  for (;;) {
    std::printf("zmlctl> ");
    std::fflush(stdout);
    std::string line;
    for (;;) {
      pollfd p[2] = {{0, POLLIN, 0}, {sh.ctrl_fd(), POLLIN, 0}};
      const int nfds = sh.connected() && !sh.closed() ? 2 : 1;
      if (poll(p, nfds, -1) < 0 && errno != EINTR) return 1;
      if (nfds == 2 && (p[1].revents & (POLLIN | POLLHUP))) {
        std::printf("\n");
        sh.drain();
        if (sh.closed()) std::printf("connection closed by the daemon\n");
        std::printf("zmlctl> ");
        std::fflush(stdout);
      }
      if (p[0].revents & (POLLIN | POLLHUP)) break;
    }
    if (!std::getline(std::cin, line)) {
      std::printf("\n");
      return 0;
    }
    Words w = split(line);
    if (w.empty()) continue;
    if (w[0] == "quit" || w[0] == "exit") return 0;
    if (w[0] == "history") {
      for (size_t i = 0; i < history.size(); ++i) std::printf("%4zu  %s\n", i + 1, history[i].c_str());
      continue;
    }
    if (w[0][0] == '!') {
      size_t k = 0;
      if (w[0] == "!!") {
        k = history.size();
      } else {
        uint32_t v = 0;
        if (zmlctl::parse_number(w[0].substr(1), 1000000, &v)) k = v;
      }
      if (k == 0 || k > history.size()) {
        std::printf("no such history entry\n");
        continue;
      }
      line = history[k - 1];
      std::printf("%s\n", line.c_str());
      w = split(line);
    }
    history.push_back(line);
    const int rc = sh.run(w);
    if (rc != 0) std::printf("(failed)\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    uint32_t v = 0;
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      std::fputs(zmlctl::DmVerbs::kHelp, stdout);
    std::fputs(zmlctl::PrVerbs::kHelp, stdout);
      return 0;
    } else if (a == "--agent" && i + 1 < argc) {
      opt.agent = argv[++i];
      if (opt.agent != "ask" && opt.agent != "auto" && opt.agent != "refuse") return usage("--agent ask|auto|refuse");
    } else if (a == "--pin" && i + 1 < argc) {
      opt.pin = argv[++i];
      if (opt.pin.empty() || opt.pin.size() > 16) return usage("--pin takes 1 to 16 characters");
    } else if (a == "--raw") {
      opt.raw = true;
    } else if ((a == "--wait" || a == "--timeout" || a == "--port") && i + 1 < argc) {
      if (!zmlctl::parse_number(argv[++i], a == "--port" ? 0xFFFF : 3600000, &v)) return usage("bad number");
      (a == "--wait" ? opt.wait_ms : a == "--timeout" ? opt.timeout_ms : opt.port) = static_cast<int>(v);
    } else if (a.size() > 1 && a[0] == '-' && a != ";") {
      return usage(("unknown option " + a).c_str());
    } else {
      break;
    }
  }
  Shell sh(opt);
  if (i < argc) {
    Words verb;
    for (; i <= argc; ++i) {
      if (i == argc || std::strcmp(argv[i], ";") == 0) {
        const int rc = sh.run(verb);
        if (rc != 0) return rc;
        verb.clear();
      } else {
        verb.emplace_back(argv[i]);
      }
    }
    return 0;
  }
  if (isatty(0)) return interactive(sh);
  // Plain lines from a pipe or a file, one verb each.
  for (std::string line; std::getline(std::cin, line);) {
    const int rc = sh.run(split(line));
    if (rc != 0) return rc;
  }
  return 0;
}
