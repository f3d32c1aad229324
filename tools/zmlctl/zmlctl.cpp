// zmlctl: a Bluetooth shell that speaks the framework-interface protocol to
// a running zmld as the framework does. One verb per message it can send;
// every message the daemon sends is printed by name with its fields.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_dm_cmd.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "adaptation/zml-if/zml_if_msg_ids.h"
#include "platform/local_socket.h"
#include "tools/common/tool_text.h"
#include "tools/zmlctl/zmlctl_ag.h"
#include "tools/zmlctl/zmlctl_dm.h"
#include "tools/zmlctl/zmlctl_hh.h"
#include "tools/zmlctl/zmlctl_line.h"
#include "tools/zmlctl/zmlctl_fm.h"
#include "tools/zmlctl/zmlctl_fmtx.h"
#include "tools/zmlctl/zmlctl_op.h"
#include "tools/zmlctl/zmlctl_ftp.h"
#include "tools/zmlctl/zmlctl_sap.h"
#include "tools/zmlctl/zmlctl_pr.h"
#include "tools/zmlctl/zmlctl_test.h"
#include "tools/zmlctl/zmlctl_proto.h"
#include "tools/zmlctl/zmlctl_sock.h"
#include "tools/zmlctl/zmlctl_dg.h"

namespace {

using zmlctl::Bytes;
using zmlctl::Client;
using zmlctl::Msg;
using Words = std::vector<std::string>;

// How long the daemon may stay silent in each phase of push-to-share. The
// start is answered once the engine has taken over the object-push modules.
// A peer connects within the search (30 s, after which a search that found
// nobody ends), the hash exchange (2 s) and the engine's bound on both
// object-push connections (120 s, after which the sharing ends; the pairing
// and the peers' RFCOMM collision wait of 2 to 11 s fall within it), with
// 10 s to spare. An object moves with progress reports, the first once the
// peer has taken the put; a peer's object is waited for as long.
constexpr int kShareStartMs = 10000;
constexpr int kShareConnectMs = (30 + 2 + 120 + 10) * 1000;
constexpr int kShareObjectMs = 120000;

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
    "with a prompt, line editing, history (arrow keys, 'history', '!N', '!!') and\n"
    "Tab completion of verbs and known addresses, printing what the daemon sends\n"
    "as it comes and asking its prompts at once; 'quit', 'exit' or Ctrl-D ends it.\n"
    "\n"
    "Options:\n"
    "  --raw          also trace every message sent and received, on any connection and\n"
    "                 for every verb, in hex on standard error\n"
    "  --wait MS      keep trying to connect for MS milliseconds (default 0)\n"
    "  --timeout MS   how long a verb waits for its answer (default 3000)\n"
    "  --port N       control port (default 9000: socket @tzel.bt.zmlif.9000)\n"
    "  --agent POLICY how pairing prompts are answered: ask (default), auto, refuse\n"
    "  --pin PIN      the PIN that --agent auto answers (default 0000)\n"
    "  -h, --help     this text\n"
    "\n";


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
        hh_([this]() { return ensure_connected() ? client_.get() : nullptr; }, o.timeout_ms),
        fm_([this]() { return ensure_connected() ? client_.get() : nullptr; }, o.timeout_ms),
        fmtx_([this]() { return ensure_connected() ? client_.get() : nullptr; }, o.timeout_ms),
        ftps_(o.port, o.wait_ms, o.timeout_ms),
        sap_(o.port, o.wait_ms, o.timeout_ms),
        pr_(o.timeout_ms, o.port, o.wait_ms) {
    dm_.set_agent(o.agent, o.pin);
    ftps_.set_agent(o.agent);
    op_ = std::make_unique<zmlctl::OpVerbs>(&dm_, o.timeout_ms);
    zmlctl::set_idle_hook([this]() { dm_.tick(); });
  }
  ~Shell() {
    zmlctl::set_idle_hook(nullptr);
    if (data_fd_ >= 0) close(data_fd_);
  }

  // One row of the verb table: dispatch, --help and Tab completion come
  // from it.
  struct Verb {
    std::string name;
    const char* usage;      // the words after the name
    const char* help;       // its line in the help; null: its block describes it
    const char* subsystem;  // the help block it is listed in (a head, or a module's help)
    std::function<int(const Words&)> run;
  };
  // Runs one verb: 0 success, 1 failure, 2 usage error.
  int run(const Words& w);
  std::string help_text() const;
  // Prints whatever has arrived without waiting.
  void drain() {
    if (!client_) return;
    Msg m;
    while (client_->recv(&m, 0)) print_rx(m);
  }
  bool connected() const { return client_ != nullptr; }
  int help() const;
  static int terminal_only();
  // Words for completion: the verbs first, then known addresses and the
  // verbs' fixed arguments.
  std::vector<std::string> words(bool first) const {
    if (first) {
      std::vector<std::string> w;
      for (const Verb& v : verbs_) w.push_back(v.name);
      return w;
    }
    std::vector<std::string> w = dm_.addresses();
    for (const char* s : {"on", "off", "DTUN", "DM", "HCIUTILS"}) w.emplace_back(s);
    return w;
  }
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
    if (hh_.on_message(m)) return;  // an HID host event, decoded
    if (fm_.on_message(m)) return;  // an FM report, decoded
    if (fmtx_.on_message(m)) return;  // an FM transmitter event, decoded
    if (quiet_) {
      // A verb that prints what happened: its subsystem's events by name
      // ("ZMLIF_TOSSA_SEARCH_STARTED_EVT": "Share event: search started"),
      // their bytes only in the --raw trace.
      if (m.sub == ZMLIF_SUB_TOSSA) {
        std::string name = dump_msg_id(m.id);
        for (const char* cut : {"ZMLIF_TOSSA_"})
          if (name.rfind(cut, 0) == 0) name.erase(0, std::strlen(cut));
        if (name.size() > 4 && name.compare(name.size() - 4, 4, "_EVT") == 0) name.resize(name.size() - 4);
        for (char& c : name) c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::printf("Share event: %s\n", name.c_str());
        std::fflush(stdout);
      }
      return;
    }
    std::printf("< %s\n", zmlctl::describe(m).c_str());
    std::fflush(stdout);
  }
  bool send(uint16_t id, uint16_t sub, const Bytes& params) {
    if (!ensure_connected()) return false;
    const Bytes msg = zmlctl::build_msg(id, sub, params);
    if (!quiet_) {
      std::printf("> %s sub=%s len=%zu\n", dump_msg_id(id), zmlif_sub_name(sub), params.size() + 2);
      std::fflush(stdout);
    }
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

  // Push-to-share on a connection of its own, registered as TOSSA.
  int share(const Words& w) {
    constexpr uint16_t kEnable = ZMLIF_TOSSA_ENABLE_REQ, kDisable = ZMLIF_TOSSA_DISABLE_REQ,
                       kSend = ZMLIF_TOSSA_SEND_REQ, kStarted = ZMLIF_TOSSA_SEARCH_STARTED_EVT,
                       kConnected = ZMLIF_TOSSA_CONNECTED_EVT, kFinished = ZMLIF_TOSSA_FINISHED_EVT,
                       kStatus = ZMLIF_TOSSA_TXRX_STATUS_EVT;
    const std::string sub = w.size() >= 2 ? w[1] : "";
    if (!(sub == "start" || sub == "stop" || sub == "wait-connected" || sub == "wait-received" ||
          (sub == "send" && w.size() == 3)) ||
        (sub != "send" && w.size() != 2))
    {
      std::fprintf(stderr, "zmlctl: usage: share start|stop|send FILE|wait-connected|wait-received\n");
      return 2;
    }
    // Like the other profile verbs, share prints what happened, and the
    // protocol only with --raw (the trace).
    struct Quiet {
      bool* q;
      ~Quiet() { *q = false; }
    } quiet{&quiet_};
    quiet_ = true;
    if (registered_ != ZMLIF_SUB_TOSSA &&
        registration(ZMLIF_REGISTER_SUBSYS_REQ, ZMLIF_REGISTER_SUBSYS_RSP, ZMLIF_SUB_TOSSA) != 0)
      return 1;
    auto status_of = [](const Msg& m, uint8_t type) {
      return m.id == kStatus && m.params.size() >= 11 && m.params[8] == type;
    };
    // Each verb waits for the daemon's answer, which the daemon gives by its
    // own bounds (a search that finds nobody ends, a peer that does not
    // connect its object push in time ends the sharing): it waits for as long
    // as the daemon may stay silent in that phase, or for --timeout when that
    // is longer. Every message of the sharing (progress too) starts the wait
    // again.
    auto wait_ms = [this](int floor_ms) { return std::max(opt_.timeout_ms, floor_ms); };
    Msg m;
    if (sub == "start") {
      // Answered by the search's start, or by the end of a start that failed.
      if (!send(kEnable, ZMLIF_SUB_TOSSA, {}) ||
          !wait_until([&](const Msg& x) { return x.id == kStarted || x.id == kFinished; }, &m,
                      wait_ms(kShareStartMs)))
        return 1;
      if (m.id != kStarted) {
        std::printf("Sharing did not start\n");
        return 1;
      }
      std::printf("Sharing started\n");
      return 0;
    }
    if (sub == "stop") {
      if (!send(kDisable, ZMLIF_SUB_TOSSA, {}) || !wait_for(kFinished, nullptr)) return 1;
      std::printf("Sharing ended\n");
      return 0;
    }
    if (sub == "wait-connected") {
      if (!wait_until([&](const Msg& x) { return x.id == kConnected || x.id == kFinished; }, &m,
                      wait_ms(kShareConnectMs)))
        return 1;
      if (m.id != kConnected || m.params.size() < 6) return 1;
      std::printf("Sharing with %s\n", zmlctl::addr_text(m.params.data()).c_str());
      return 0;
    }
    if (sub == "wait-received") {
      if (!wait_until([&](const Msg& x) { return status_of(x, 3) || x.id == kFinished; }, &m,
                      wait_ms(kShareObjectMs)))
        return 1;
      if (m.id != kStatus) return 1;
      std::printf("Shared object received %s\n",
                  std::string(reinterpret_cast<const char*>(m.params.data()) + 10,
                              strnlen(reinterpret_cast<const char*>(m.params.data()) + 10, m.params.size() - 10))
                      .c_str());
      return 0;
    }
    Bytes path(w[2].begin(), w[2].end());
    path.push_back(0);
    if (!send(kSend, ZMLIF_SUB_TOSSA, path)) return 1;
    if (!wait_until([&](const Msg& x) { return status_of(x, 2) || x.id == kFinished; }, &m,
                    wait_ms(kShareObjectMs)))
      return 1;
    if (m.id != kStatus) return 1;
    static const char* const kSent[] = {"ok", "failed", "not found", "no permission", "service unavailable",
                                        "failed", "failed", "refused by the peer", "not acceptable to the peer"};
    std::printf("Shared object sent (status %u: %s)\n", m.params[9],
                m.params[9] < std::size(kSent) ? kSent[m.params[9]] : "failed");
    return m.params[9] == 0 ? 0 : 1;
  }
  // Waits for a message for which done() holds, printing every message;
  // each message starts the wait of quiet_ms (default --timeout) again.
  bool wait_until(const std::function<bool(const Msg&)>& done, Msg* out, int quiet_ms = -1) {
    Msg m;
    while (client_->recv(&m, quiet_ms >= 0 ? quiet_ms : opt_.timeout_ms)) {
      print_rx(m);
      if (done(m)) {
        *out = m;
        return true;
      }
    }
    std::fprintf(stderr, "zmlctl: %s\n", client_->closed() ? "connection closed by the daemon" : "timed out");
    return false;
  }

  std::vector<Verb> table();
  int v_add_record(const Words& w);
  int v_register(const Words& w);
  int v_send(const Words& w);
  int v_send_fill(const Words& w);
  int v_method(const Words& w);
  int v_dm_secmode(const Words& w);
  int v_dm_peek(const Words& w);
  int v_dm_poke(const Words& w);
  int v_dm_mem(const Words& w);
  int v_recv(const Words& w);
  int v_listen(const Words& w);
  int v_data_connect(const Words& w);
  int v_data(const Words& w);

  Options opt_;
  bool quiet_ = false;  // no protocol lines: the verb prints what happened
  std::unique_ptr<Client> client_;
  int registered_ = -1;  // the subsystem this connection is registered as
  int data_fd_ = -1;
  zmlctl::DmVerbs dm_;
  zmlctl::AvVerbs av_{&dm_, opt_.timeout_ms};
  zmlctl::HhVerbs hh_;
  zmlctl::FmVerbs fm_;
  zmlctl::FmtxVerbs fmtx_;
  zmlctl::AgVerbs ag_{opt_.port, opt_.wait_ms, opt_.timeout_ms};
  std::unique_ptr<zmlctl::OpVerbs> op_;
  zmlctl::FtpsVerbs ftps_;
  zmlctl::SapVerbs sap_;
  // The socket verbs, on a connection of their own.
  zmlctl::SockVerbs sock_{opt_.port, opt_.timeout_ms, [this](const Words& w) { return dm_.run(w); },
                          [this](const uint8_t* a, const zmlctl::Uuid& u) { return dm_.remote_channel(a, u); },
                          [this]() { drain(); }};
  zmlctl::PrVerbs pr_;
  zmlctl::TestVerbs test_{opt_.timeout_ms, opt_.port, opt_.wait_ms};
  // The data-gateway verbs, on connections of their own.
  zmlctl::DgVerbs dg_{opt_.port, opt_.timeout_ms, [this]() { drain(); }};
  const std::vector<Verb> verbs_ = table();
};

int usage(const char* what) {
  std::fprintf(stderr, "zmlctl: %s (zmlctl --help lists the verbs)\n", what);
  return 2;
}

// Verbs of the protocol itself, listed under this head in the help.
const char kProtocolHead[] =
    "Verbs (SUB: a subsystem name such as DM or DTUN, or a number; ID: a message\n"
    "name such as ZMLIF_DM_CMD, or a number; numbers decimal or 0x hexadecimal):\n";
const char kTerminalHead[] = "At the terminal:\n";

std::vector<Shell::Verb> Shell::table() {
  using W = const Words&;
  // Verbs with a usage and a help line of their own, then every verb of the
  // profile subsystems, whose blocks describe them.
  std::vector<Verb> t = {
      {"register", "SUB",
       "register as the subsystem's client; fails unless status 0\n"
       "(one connection carries one subsystem: one zmlctl each)",
       kProtocolHead, [this](W w) { return v_register(w); }},
      {"unregister", "SUB", "detach from the subsystem", kProtocolHead, [this](W w) { return v_register(w); }},
      {"send", "ID SUB [HEX...]", "any control message with these parameter bytes", kProtocolHead,
       [this](W w) { return v_send(w); }},
      {"send-fill", "ID SUB N [B]", "a control message of N parameter bytes B (default 00)", kProtocolHead,
       [this](W w) { return v_send_fill(w); }},
      {"method", "ID [HEX...]", "a tunnel method call (ID: DTUN_METHOD_... or a number)", kProtocolHead,
       [this](W w) { return v_method(w); }},
      {"dm-secmode", "MODE", "device-manager security mode (the sub-command's low byte)", kProtocolHead,
       [this](W w) { return v_dm_secmode(w); }},
      {"dm-peek", "ADDR", "read a word of controller memory; waits for ZMLIF_DM_EVT", kProtocolHead,
       [this](W w) { return v_dm_peek(w); }},
      {"dm-poke", "ADDR VALUE", "write a word of controller memory; waits for ZMLIF_DM_EVT", kProtocolHead,
       [this](W w) { return v_dm_poke(w); }},
      {"dm-mem", "ACCESS ADDR [HEX...]", "controller-memory command of any access type; waits", kProtocolHead,
       [this](W w) { return v_dm_mem(w); }},
      {"recv", "[N]", "wait for N messages (default 1)", kProtocolHead, [this](W w) { return v_recv(w); }},
      {"listen", "", "print messages until the daemon closes the connection", kProtocolHead,
       [this](W w) { return v_listen(w); }},
      {"expect-closed", "", "succeed when the daemon closes the connection", kProtocolHead,
       [this](W w) { return v_listen(w); }},
      {"data-connect", "PORT", "connect a data socket to @tzel.bt.zmlif.PORT", kProtocolHead,
       [this](W w) { return v_data_connect(w); }},
      {"data-send", "HEX...", "send bytes on the data socket", kProtocolHead, [this](W w) { return v_data(w); }},
      {"data-recv", "", "wait for bytes on the data socket and print them", kProtocolHead,
       [this](W w) { return v_data(w); }},
      {"data-close", "", "close the data socket", kProtocolHead, [this](W w) { return v_data(w); }},
      {"share", "start|stop|send FILE|wait-connected|wait-received",
       "push-to-share: start sharing (visible, searching) or end\n"
       "it, send a file to the sharing peer, wait for the peer or\n"
       "for an object from it (each waits as long as the daemon\n"
       "takes: a search and connection up to 160 s, an object's\n"
       "next progress up to 120 s)",
       kProtocolHead, [this](W w) { return share(w); }},
      {"help", "", "this text", kProtocolHead, [this](W) { return help(); }},
      {"history", "", "the lines typed so far; !N and !! run one again", kTerminalHead, [](W) { return terminal_only(); }},
      {"quit", "", "end zmlctl (also exit, Ctrl-D)", kTerminalHead, [](W) { return terminal_only(); }},
      {"exit", "", nullptr, kTerminalHead, [](W) { return terminal_only(); }},
  };
  auto block = [&](const char* help, const std::vector<std::string>& names, std::function<int(W)> run) {
    for (const std::string& n : names) t.push_back({n, "", nullptr, help, run});
  };
  std::vector<std::string> dm = zmlctl::DmVerbs::verbs();
  block(zmlctl::DmVerbs::kHelp, dm, [this](W w) { return w[0] == "add-record" ? v_add_record(w) : dm_.run(w); });
  block(zmlctl::HhVerbs::kHelp, {"hid"}, [this](W w) { return hh_.run(w); });
  block(zmlctl::FmVerbs::kHelp, {"fm"}, [this](W w) { return fm_.run(w); });
  block(zmlctl::FmtxVerbs::kHelp, {"fmtx"}, [this](W w) { return fmtx_.run(w); });
  block(zmlctl::AgVerbs::kHelp, {"ag"}, [this](W w) { return ag_.run(w); });
  block(zmlctl::OpVerbs::kHelp, zmlctl::OpVerbs::verbs(), [this](W w) { return op_->run(w); });
  block(zmlctl::FtpsVerbs::kHelp, {"ftps", "ftp", "ls", "cd", "mkdir", "get", "put", "rm"},
        [this](W w) { return ftps_.run(w); });
  block(zmlctl::SapVerbs::kHelp, {"sap"}, [this](W w) { return sap_.run(w); });
  block(zmlctl::SockVerbs::kHelp, {"sock"}, [this](W w) { return sock_.run(w); });
  block(zmlctl::AvVerbs::kHelp, {"av", "rc"}, [this](W w) { return av_.run(w); });
  block(zmlctl::PrVerbs::kHelp, {"print", "printer-caps"}, [this](W w) { return pr_.run(w); });
  block(zmlctl::TestVerbs::kHelp, {"test"}, [this](W w) { return test_.run(w); });
  block(zmlctl::DgVerbs::kHelp, {"dg"}, [this](W w) { return dg_.run(w); });
  return t;
}

// The help, from the table: the usage and options, then each block once in
// the table's order, a verb with a help line of its own under its head.
std::string Shell::help_text() const {
  std::string out = kHelp;
  std::vector<const char*> shown;
  for (const Verb& v : verbs_) {
    if (std::find(shown.begin(), shown.end(), v.subsystem) == shown.end()) {
      shown.push_back(v.subsystem);
      out += v.subsystem;
    }
    if (v.help == nullptr) continue;
    std::string head = "  " + v.name + (v.usage[0] ? std::string(" ") + v.usage : "");
    std::string text = v.help;
    // Continuation lines of the help line up under its first line.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
      text.insert(at + 1, std::string(26, ' '));
    if (head.size() < 26) {
      head.resize(26, ' ');
      out += head + text + "\n";
    } else {
      out += head + "\n" + std::string(26, ' ') + text + "\n";
    }
  }
  return out;
}

int Shell::help() const {
  std::fputs(help_text().c_str(), stdout);
  return 0;
}

int Shell::terminal_only() {
  std::fprintf(stderr, "zmlctl: history, quit and exit are for the terminal (zmlctl without verbs)\n");
  return 2;
}

int Shell::run(const Words& w) {
  zmlctl::run_idle_hook();
  if (w.empty()) return 0;
  for (const Verb& v : verbs_)
    if (v.name == w[0]) return v.run(w);
  return usage(("unknown verb " + w[0]).c_str());
}

int Shell::v_add_record(const Words& w) {
  const size_t n = w.size();
  if (n >= 4) {
    // A record names the channel of a server socket, as the framework's
    // records do: listen on that RFCOMM channel first unless a socket of
    // this zmlctl already does.
    uint32_t chan = 0;
    if (zmlctl::parse_number(w[2], 30, &chan) && chan != 0 && !sock_.serves(chan)) {
      if (const int rc = sock_.run({"sock", "listen", w[2]}); rc != 0) return rc;
    }
  }
  return dm_.run(w);
}

int Shell::v_register(const Words& w) {
  const std::string& v = w[0];
  const size_t n = w.size();
  uint16_t sub = 0, id = 0;
  uint32_t a = 0, b = 0;
  Bytes data;
  (void)sub, (void)id, (void)a, (void)b, (void)data, (void)n;
  if (v == "register" || v == "unregister") {
    if (n != 2 || !zmlctl::parse_subsystem(w[1], &sub)) return usage((v + " SUB").c_str());
    return v == "register" ? registration(ZMLIF_REGISTER_SUBSYS_REQ, ZMLIF_REGISTER_SUBSYS_RSP, sub)
                           : registration(ZMLIF_UNREGISTER_SUBSYS_REQ, ZMLIF_UNREGISTER_SUBSYS_RSP, sub);
  }
  return usage(v.c_str());
}

int Shell::v_send(const Words& w) {
  const std::string& v = w[0];
  const size_t n = w.size();
  uint16_t sub = 0, id = 0;
  uint32_t a = 0, b = 0;
  Bytes data;
  (void)sub, (void)id, (void)a, (void)b, (void)data, (void)n;
  if (v == "send") {
    if (n < 3 || !zmlctl::parse_msg_id(w[1], &id) || !zmlctl::parse_subsystem(w[2], &sub) ||
        !zmlctl::parse_hex(w, 3, &data))
      return usage("send ID SUB [HEX...]");
    return send(id, sub, data) ? 0 : 1;
  }
  return usage(v.c_str());
}

int Shell::v_send_fill(const Words& w) {
  const std::string& v = w[0];
  const size_t n = w.size();
  uint16_t sub = 0, id = 0;
  uint32_t a = 0, b = 0;
  Bytes data;
  (void)sub, (void)id, (void)a, (void)b, (void)data, (void)n;
  if (v == "send-fill") {
    b = 0;
    if (n < 4 || n > 5 || !zmlctl::parse_msg_id(w[1], &id) || !zmlctl::parse_subsystem(w[2], &sub) ||
        !zmlctl::parse_number(w[3], 0xFFFF - 2, &a) || (n == 5 && !zmlctl::parse_number(w[4], 0xFF, &b)))
      return usage("send-fill ID SUB N [BYTE]");
    return send(id, sub, Bytes(a, static_cast<uint8_t>(b))) ? 0 : 1;
  }
  return usage(v.c_str());
}

int Shell::v_method(const Words& w) {
  const std::string& v = w[0];
  const size_t n = w.size();
  uint16_t sub = 0, id = 0;
  uint32_t a = 0, b = 0;
  Bytes data;
  (void)sub, (void)id, (void)a, (void)b, (void)data, (void)n;
  if (v == "method") {
    if (n < 2 || !zmlctl::parse_dtun_id(w[1], &id) || !zmlctl::parse_hex(w, 2, &data))
      return usage("method ID [HEX...]");
    return send(ZMLIF_DTUN_METHOD_CALL, ZMLIF_SUB_DTUN, zmlctl::dtun_msg(id, data)) ? 0 : 1;
  }
  return usage(v.c_str());
}

int Shell::v_dm_secmode(const Words& w) {
  const std::string& v = w[0];
  const size_t n = w.size();
  uint16_t sub = 0, id = 0;
  uint32_t a = 0, b = 0;
  Bytes data;
  (void)sub, (void)id, (void)a, (void)b, (void)data, (void)n;
  if (v == "dm-secmode") {
    if (n != 2 || !zmlctl::parse_number(w[1], 0xFFFF, &a)) return usage("dm-secmode MODE");
    return send(ZMLIF_DM_CMD, ZMLIF_SUB_DM, zmlctl::dm_sec_mode_cmd(static_cast<uint16_t>(a))) ? 0 : 1;
  }
  return usage(v.c_str());
}

int Shell::v_dm_peek(const Words& w) {
  const std::string& v = w[0];
  const size_t n = w.size();
  uint16_t sub = 0, id = 0;
  uint32_t a = 0, b = 0;
  Bytes data;
  (void)sub, (void)id, (void)a, (void)b, (void)data, (void)n;
  if (v == "dm-peek") {
    if (n != 2 || !zmlctl::parse_number(w[1], 0xFFFFFFFF, &a)) return usage("dm-peek ADDR");
    return mem(kAccessPeek, a, {});
  }
  return usage(v.c_str());
}

int Shell::v_dm_poke(const Words& w) {
  const std::string& v = w[0];
  const size_t n = w.size();
  uint16_t sub = 0, id = 0;
  uint32_t a = 0, b = 0;
  Bytes data;
  (void)sub, (void)id, (void)a, (void)b, (void)data, (void)n;
  if (v == "dm-poke") {
    if (n != 3 || !zmlctl::parse_number(w[1], 0xFFFFFFFF, &a) || !zmlctl::parse_number(w[2], 0xFFFFFFFF, &b))
      return usage("dm-poke ADDR VALUE");
    return mem(kAccessPoke, a, {uint8_t(b), uint8_t(b >> 8), uint8_t(b >> 16), uint8_t(b >> 24)});
  }
  return usage(v.c_str());
}

int Shell::v_dm_mem(const Words& w) {
  const std::string& v = w[0];
  const size_t n = w.size();
  uint16_t sub = 0, id = 0;
  uint32_t a = 0, b = 0;
  Bytes data;
  (void)sub, (void)id, (void)a, (void)b, (void)data, (void)n;
  if (v == "dm-mem") {
    uint32_t acc = 0;
    if (n < 3 || !zmlctl::parse_number(w[1], 0xFF, &acc) || !zmlctl::parse_number(w[2], 0xFFFFFFFF, &a) ||
        !zmlctl::parse_hex(w, 3, &data))
      return usage("dm-mem ACCESS ADDR [HEX...]");
    return mem(static_cast<uint8_t>(acc), a, data);
  }
  return usage(v.c_str());
}

int Shell::v_recv(const Words& w) {
  const std::string& v = w[0];
  const size_t n = w.size();
  uint16_t sub = 0, id = 0;
  uint32_t a = 0, b = 0;
  Bytes data;
  (void)sub, (void)id, (void)a, (void)b, (void)data, (void)n;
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
  return usage(v.c_str());
}

int Shell::v_listen(const Words& w) {
  const std::string& v = w[0];
  const size_t n = w.size();
  uint16_t sub = 0, id = 0;
  uint32_t a = 0, b = 0;
  Bytes data;
  (void)sub, (void)id, (void)a, (void)b, (void)data, (void)n;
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
  return usage(v.c_str());
}

int Shell::v_data_connect(const Words& w) {
  const std::string& v = w[0];
  const size_t n = w.size();
  uint16_t sub = 0, id = 0;
  uint32_t a = 0, b = 0;
  Bytes data;
  (void)sub, (void)id, (void)a, (void)b, (void)data, (void)n;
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
  return usage(v.c_str());
}

int Shell::v_data(const Words& w) {
  const std::string& v = w[0];
  const size_t n = w.size();
  uint16_t sub = 0, id = 0;
  uint32_t a = 0, b = 0;
  Bytes data;
  (void)sub, (void)id, (void)a, (void)b, (void)data, (void)n;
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
  return usage(v.c_str());
}

Words split(const std::string& line) { return zml::tools::split_words(line); }

// Verbs typed at a terminal: a prompt with line editing, history and Tab
// completion, and the daemon's messages printed as they arrive (prompts
// they raise are asked at once).
int interactive(Shell& sh) {
  zmlctl::LineEditor ed(0, 1, [&sh](bool first) { return sh.words(first); });
  for (;;) {
    std::string line;
    const int other = sh.connected() && !sh.closed() ? sh.ctrl_fd() : -1;
    const zmlctl::LineEditor::Result res = ed.read("zmlctl> ", other, &line);
    if (res == zmlctl::LineEditor::kEof) return 0;
    if (res == zmlctl::LineEditor::kOther) {
      sh.drain();
      if (sh.closed()) std::printf("connection closed by the daemon\n");
      std::fflush(stdout);
      continue;
    }
    Words w = split(line);
    if (w.empty()) continue;
    if (w[0] == "quit" || w[0] == "exit") return 0;
    const std::vector<std::string>& history = ed.history();
    if (w[0] == "history") {
      for (size_t i = 0; i < history.size(); ++i) std::printf("%4zu  %s\n", i + 1, history[i].c_str());
      std::fflush(stdout);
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
        std::fflush(stdout);
        continue;
      }
      line = history[k - 1];
      std::printf("%s\n", line.c_str());
      w = split(line);
    }
    ed.add_history(line);
    const int rc = sh.run(w);
    if (rc != 0) std::printf("(failed)\n");
    std::fflush(stdout);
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
      Shell(opt).help();
      return 0;
    } else if (a == "--agent" && i + 1 < argc) {
      opt.agent = argv[++i];
      if (opt.agent != "ask" && opt.agent != "auto" && opt.agent != "refuse") return usage("--agent ask|auto|refuse");
    } else if (a == "--pin" && i + 1 < argc) {
      opt.pin = argv[++i];
      if (opt.pin.empty() || opt.pin.size() > 16) return usage("--pin takes 1 to 16 characters");
    } else if (a == "--raw") {
      opt.raw = true;
      zmlctl::set_raw_trace(true);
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
  for (std::string line; zmlctl::Input::get().next(&line);) {
    const int rc = sh.run(split(line));
    if (rc != 0) return rc;
  }
  return 0;
}
