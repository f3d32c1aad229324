// PPP mode of the dial-up ports: the handset terminates the connection
// itself. An AT modem emulator answers the client's modem dialogue; when the
// client starts PPP (an LCP Configure-Request), a PPP daemon is started
// through the helper program and connected to the port's data channel, and
// from then on the peer's data goes to the daemon.
//
// The mode comes from the setting BTAPP_DUN_PROP_MODE, read at each dial-up
// open. The helper is run from the absolute path of the setting
// BTAPP_DUN_PROP_HELPER with a clean environment, never looked up on the
// search path, and with no descriptor of the daemon but the standard three.
#include <errno.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "adaptation/btapp/btapp_dg_dun_int.h"
#include "kernel/byte_stream.h"
#include "main/trace.h"
#include "platform/log.h"
#include "platform/properties.h"

namespace {

// Plays the modem towards a dial-up client until PPP frames appear, then hands the bytes to a
// forked daemon. Peer data enters at dun_ppp_peer_data, which goes by the port's state: before the
// daemon runs, a frame check comes first and the AT answers second; afterwards the buffer goes
// straight to the data channel. The active flag and state of a port live here, while pids, handles
// and queues are reached through the hooks. dun_ppp_open must run at each open to set both fields,
// and stop_pppd ends and reaps the daemon.
constexpr const char* kTag = "BTAPP_DG:";

// HDLC-like framing of PPP (RFC 1662): flag, address FF, control 03 (sent
// escaped as 7D 23 while every control character is escaped, as before LCP
// has negotiated the map), protocol, then for LCP the code.
constexpr uint8_t kPppFlag = 0x7E;
constexpr uint8_t kPppEsc = 0x7D;
// An escaped byte is sent as 7D followed by the byte XOR 20, so code 01 travels as 7D 21.
constexpr uint8_t kPppEscXor = 0x20;
constexpr uint16_t kProtoLcp = 0xC021;
constexpr uint8_t kLcpConfigureRequest = 1;
constexpr uint8_t kLcpTerminateRequest = 5;
// The LCP code is the byte at offset 7 from the flag, so a frame must hold
// 8 bytes from its flag on.
constexpr size_t kLcpCodeOffset = 7;
constexpr size_t kPppMinFrame = kLcpCodeOffset + 1;

constexpr const char* kPppdName = "pppd";
constexpr const char* kLocalAddr = "172.16.0.1";
constexpr const char* kRemoteNet = "172.16.0.";
constexpr int kRemoteBase = 10;
// execve passes exactly this list to the helper, so nothing of the daemon's own environment
// reaches it. The null entry ends the list.
constexpr const char* kCleanEnv[] = {"PATH=/system/bin:/system/xbin:/usr/sbin:/usr/bin:/sbin:/bin", nullptr};

constexpr int kMaxArgs = 6;
constexpr size_t kArgLen = 40;

// Both fields are atomic on their own, but no lock joins them, so a reader may see a new active
// flag with the old state.
struct tDUN_PPP_PORT {
  std::atomic<bool> active{false};
  std::atomic<int> state{DUN_PPP_EMULATOR};
};
tDUN_PPP_PORT ppp_ports[BTAPP_DUN_NUM_PORTS];

bool valid_port(int n) { return n >= 0 && n < BTAPP_DUN_NUM_PORTS; }

// The length is tested first because the data carries no terminating zero; a buffer shorter than
// the word never matches.
bool starts_with_nocase(const uint8_t* data, size_t len, const char* word) {
  const size_t n = std::strlen(word);
  return len >= n && strncasecmp(reinterpret_cast<const char*>(data), word, n) == 0;
}

// What start_pppd prepares in the daemon before it forks, so that the child
// only closes descriptors and replaces its image.
struct tPPPD_EXEC {
  char path[PROPERTY_VALUE_MAX] = {};
  char args[kMaxArgs][kArgLen] = {};
  // The pointers lead into args of the same object, so a copy of this struct would still point at
  // the original. Pass it by reference. The extra slot holds the null that execve needs at the
  // end.
  char* argv[kMaxArgs + 1] = {};
  int argc = 0;
};

// Builds the helper's path and arguments for port n; false when the setting
// names no absolute path.
bool pppd_prepare(int n, tPPPD_EXEC* x) {
  // property_get may write up to PROPERTY_VALUE_MAX bytes, which is why path has that size. The
  // default is used when the setting is absent.
  property_get(BTAPP_DUN_PROP_HELPER, x->path, BTAPP_DUN_DEFAULT_HELPER);
  if (x->path[0] != '/') {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: helper path is not absolute: \"%s\"", "start_pppd", x->path);
    return false;
  }
  x->argc = dun_pppd_args(n, x->args, kMaxArgs);
  for (int i = 0; i < x->argc; ++i) x->argv[i] = x->args[i];
  x->argv[x->argc] = nullptr;
  return true;
}

void pppd_log(int n, const tPPPD_EXEC& x) {
  __android_log_print(ANDROID_LOG_INFO, kTag, "Starting pppd on dun port %d (%s)", n, x.argc > 2 ? x.args[2] : "");
  for (int i = 0; i < x.argc; ++i) __android_log_print(ANDROID_LOG_INFO, kTag, "%s", x.args[i]);
}

// The child side after fork: only async-signal-safe calls.
[[noreturn]] void pppd_exec(const tPPPD_EXEC& x) {
  // Closes every inherited descriptor from 3 up, so the helper cannot hold the stack's sockets
  // open after the daemon has closed them.
  close_range(3, ~0U, 0);
  sigset_t all;
  sigemptyset(&all);
  // The set is empty despite its name, so this unblocks all signals. A blocked mask survives
  // execve, and a blocked SIGTERM would leave stop_pppd waiting for a process that never ends.
  sigprocmask(SIG_SETMASK, &all, nullptr);
  // Ignored signals stay ignored across execve, so these are put back to their default action
  // first.
  signal(SIGPIPE, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  execve(x.path, x.argv, const_cast<char* const*>(kCleanEnv));
  const int err = errno;
  const char* why = strerrordesc_np(err);
  char line[256];
  const int len = std::snprintf(line, sizeof(line), "##### ERROR : %s:  exiting pppd (%s) #####\n", "pppd_main",
                                why ? why : "unknown error");
  if (len > 0) {
    // snprintf returns the length it wanted, not the length it stored. A 300-character message is
    // therefore written as the 255 characters that the buffer holds.
    ssize_t w = write(STDERR_FILENO, line, static_cast<size_t>(len) < sizeof(line) ? len : sizeof(line) - 1);
    (void)w;
  }
  // _exit skips the exit handlers and stdio flushing, which in this child would act on copies of
  // the daemon's state.
  _exit(0);
}

// The emulator with the frame check's result kept for the caller.
int fake_modem_checked(int n, const uint8_t* data, uint16_t len, tDUN_PPP_CHECK* chk) {
  *chk = tDUN_PPP_CHECK{};
  // An invalid port or empty input gets result 0 and no reply; the check was already reset, so the
  // caller never reads an old one.
  if (!valid_port(n) || !data || len == 0) return 0;
  *chk = dun_ppp_frame_check(data, len);
  // Frames are recognised before AT text, and the emulator sends no reply to them. Result 1 here
  // asks the caller for the daemon, while result 1 from the AT path means connected; the caller
  // tells them apart by chk->kind.
  if (chk->kind != tDUN_PPP_FRAME::kNone) {
    if (chk->escaped) __android_log_print(ANDROID_LOG_DEBUG, kTag, "Found ctrl esc");
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "prot : %x", chk->protocol);
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "ppp packet : ");
    switch (chk->kind) {
      case tDUN_PPP_FRAME::kOtherProtocol:
        __android_log_print(ANDROID_LOG_INFO, kTag, "Unknown PPP prot type [%d]", chk->protocol);
        return 0;
      case tDUN_PPP_FRAME::kConfigure:
        __android_log_print(ANDROID_LOG_INFO, kTag, "Found PPP Connect, start pppd");
        return 1;
      case tDUN_PPP_FRAME::kTerminate:
        __android_log_print(ANDROID_LOG_INFO, kTag, "Found PPP Terminate, restart modem emulator");
        return 0;
      default:
        __android_log_print(ANDROID_LOG_INFO, kTag, "Unknown PPP LCP type [%d]", chk->lcp_code);
        return 1;
    }
  }
  tBTAPP_DUN_HOOKS* h = btapp_dun_hooks();
  const tDUN_AT_ANSWER a = dun_at_answer(data, len, h->call_active());
  if (starts_with_nocase(data, len, "ATD")) __android_log_print(ANDROID_LOG_INFO, kTag, "Got ATD");
  if (starts_with_nocase(data, len, "CLIENT")) __android_log_print(ANDROID_LOG_INFO, kTag, "Got CLIENT");
  // Carrier detect is raised before the CONNECT text is queued, so the line change is requested
  // ahead of the reply.
  if (a.raise_cd) {
    const uint8_t app_id = static_cast<uint8_t>(n + BTUI_DG_DUN_FIRST_APP);
    h->ci_control(h->port_handle(app_id), BTAPP_DG_SIG_CD, BTAPP_DG_SIG_CD);
  }
  tx_data_copy(n, reinterpret_cast<const uint8_t*>(a.reply.data()), static_cast<uint16_t>(a.reply.size()));
  __android_log_print(ANDROID_LOG_INFO, kTag, "%s", a.what);
  return a.result;
}

}  // namespace

// Finds the first flag with at least 8 bytes from it on and classifies that frame. For 7E FF 7D 23
// C0 21 7D 21, the 7D at offset 2 marks an escaped control byte, the protocol reads as C021, and
// 21 XOR 20 at offset 7 gives code 1, a Configure-Request.
tDUN_PPP_CHECK dun_ppp_frame_check(const uint8_t* data, size_t len) {
  tDUN_PPP_CHECK c;
  if (!data || len < kPppMinFrame) return c;
  size_t at = 0;
  bool found = false;
  // The bound keeps a whole minimum frame in range: with 10 bytes, only flags at offsets 0 to 2
  // are considered.
  for (; at + kPppMinFrame <= len; ++at) {
    if (data[at] == kPppFlag) {
      found = true;
      break;
    }
  }
  if (!found) return c;
  zml::ByteReader r(data + at, len - at);
  r.skip(2);  // flag, address
  if (r.u8() == kPppEsc) {
    c.escaped = true;
    r.skip(1);  // the escaped control byte
  }
  c.protocol = r.be16();
  // A second reader starts again at the flag, because the code is taken at a fixed offset and not
  // from where the first reader stopped.
  zml::ByteReader code(data + at, len - at);
  code.skip(kLcpCodeOffset);
  const uint8_t lcp = static_cast<uint8_t>(code.u8() ^ kPppEscXor);
  if (!r.ok() || !code.ok()) return tDUN_PPP_CHECK{};
  if (c.protocol != kProtoLcp) {
    c.kind = tDUN_PPP_FRAME::kOtherProtocol;
    return c;
  }
  c.lcp_code = lcp;
  c.kind = lcp == kLcpConfigureRequest   ? tDUN_PPP_FRAME::kConfigure
           : lcp == kLcpTerminateRequest ? tDUN_PPP_FRAME::kTerminate
                                         : tDUN_PPP_FRAME::kOtherLcp;
  return c;
}

// Matches only the start of the data, ignoring case, so "atdt*99#" counts as a dial. Anything
// unrecognised, such as "ATZ", gets OK and result 0, which leaves the port's state alone.
tDUN_AT_ANSWER dun_at_answer(const uint8_t* data, size_t len, bool call_active) {
  tDUN_AT_ANSWER a;
  if (starts_with_nocase(data, len, "ATD")) {
    // A dial during a call gets BUSY with result 0, so the port does not become connected and
    // carrier detect is not raised.
    if (call_active) {
      a.reply = "\r\nBUSY\r\n";
      a.what = "Call currently active - do not allow DUN connection";
      a.result = 0;
    } else {
      a.reply = "\r\nCONNECT\r\n";
      a.raise_cd = true;
      a.what = "Modem connected!";
      a.result = 1;
    }
  } else if (starts_with_nocase(data, len, "CLIENT")) {
    a.reply = "CLIENTSERVER\r";
    a.what = "Nullmodem connected!";
    a.result = 1;
  } else {
    a.reply = "\r\nOK\r\n";
    a.what = "Modem emulator replies OK";
    a.result = 0;
  }
  return a;
}

int fake_modem(int n, const uint8_t* data, uint16_t len) {
  tDUN_PPP_CHECK chk;
  return fake_modem_checked(n, data, len, &chk);
}

// Queues a copy of a reply on the port's receive queue, the one that feeds the peer. Returns 1
// when queued, and 0 for a bad port, an oversized reply or an empty pool; the caller keeps its
// data in either case.
int tx_data_copy(int n, const uint8_t* data, uint16_t len) {
  const int app = n + BTUI_DG_DUN_FIRST_APP;
  if (n < 0 || app > BTUI_DG_DUN_LAST_APP) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "tx_data_copy :  invalid app_id (%d)", app);
    return 0;
  }
  const uint8_t app_id = static_cast<uint8_t>(app);
  __android_log_print(ANDROID_LOG_DEBUG, kTag, "bt <-- dun %d bytes on app id %d [copy]", len, app);
  // An oversized reply is refused whole instead of being cut, and this must come before the copy
  // into the fixed-size pool buffer.
  if (len > DUN_TX_COPY_ROOM) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: reply of %d bytes does not fit", "tx_data_copy", len);
    return 0;
  }
  auto* p_buf = static_cast<BT_HDR*>(GKI_getpoolbuf(BTAPP_DG_RX_POOL));
  if (!p_buf) {
    APPL_TRACE_DEBUG("%s: Out of buffers", "tx_data_copy");
    return 0;
  }
  p_buf->event = 0;
  p_buf->layer_specific = 0;
  p_buf->offset = DUN_TX_COPY_OFFSET;
  p_buf->len = len;
  if (len) std::memcpy(bt_hdr_payload(p_buf), data, len);
  tBTAPP_DUN_HOOKS* h = btapp_dun_hooks();
  GKI_enqueue(h->rx_queue(app_id), p_buf);
  const int in_use = h->count_tx_buf(n);
  const int dh = h->data_handle(n);
  if (dh != -1 && in_use > DUN_BUSY_BUFS) h->setup_rx_flow(dh, 0);
  // The notification comes after the enqueue, so the buffer is already in the queue when the port
  // is told to look.
  h->ci_rx_ready(h->port_handle(app_id));
  return 1;
}

// Passes the peer's bytes to the data channel without freeing p_buf. While the channel has no
// handle (-1), the bytes are not forwarded.
void btapp_dg_dun_rx_data(uint8_t app_id, BT_HDR* p_buf) {
  if (app_id < BTUI_DG_DUN_FIRST_APP || app_id > BTUI_DG_DUN_LAST_APP || !p_buf) return;
  const int n = app_id - BTUI_DG_DUN_FIRST_APP;
  __android_log_print(ANDROID_LOG_DEBUG, kTag, "bt --> dun : len %d, appid %d [bt]", p_buf->len, app_id);
  tBTAPP_DUN_HOOKS* h = btapp_dun_hooks();
  const int dh = h->data_handle(n);
  if (dh != -1) h->send_data(dh, bt_hdr_payload(p_buf), p_buf->len);
}

// Fills three arguments, or four when BtPort is off and the helper needs the data channel's name.
// Returns 0 without writing anything if there is no room for four.
int dun_pppd_args(int n, char args[][40], int max_args) {
  if (max_args < 4) return 0;
  int argc = 0;
  std::snprintf(args[argc++], kArgLen, "%s", BTAPP_DUN_HELPER_NAME);
  std::snprintf(args[argc++], kArgLen, "%s", kPppdName);
  std::snprintf(args[argc++], kArgLen, "%s:%s%d", kLocalAddr, kRemoteNet, n + kRemoteBase);
  tBTAPP_DUN_HOOKS* h = btapp_dun_hooks();
  if (!h->btport_enabled()) {
    int port = h->data_port(n);
    if (port < 0) port = BTAPP_DUN_DATA_PORT_BASE + n;
    std::snprintf(args[argc++], kArgLen, "tzel.bt.zmlif.%d", port);
  }
  return argc;
}

// Replaces the calling process with the helper. It returns only for a bad port or an unusable
// helper path.
void pppd_main(int n) {
  if (n < 0 || n >= BTAPP_DUN_NUM_PORTS) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "invalid dun port %d", n);
    return;
  }
  tPPPD_EXEC x;
  if (!pppd_prepare(n, &x)) return;
  pppd_log(n, x);
  pppd_exec(x);
}

int start_pppd(int n) {
  __android_log_print(ANDROID_LOG_INFO, kTag, "### start_pppd : dun port %d ###", n);
  if (!valid_port(n)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "invalid dun port %d", n);
    return -1;
  }
  tBTAPP_DUN_HOOKS* h = btapp_dun_hooks();
  // A recorded pid means the port already has its daemon; a second one would overwrite that pid,
  // and the first could no longer be stopped or reaped.
  const int running = h->ppp_pid(n);
  if (running > 0) {
    __android_log_print(ANDROID_LOG_WARN, kTag, "warning : pppd already started (pid %d)", running);
    return -1;
  }
  tPPPD_EXEC x;
  // Settings, hooks and logging are all used before the fork, since in the child of a threaded
  // process another thread's lock may stay held for good.
  if (!pppd_prepare(n, &x)) return -1;
  pppd_log(n, x);
  const pid_t pid = fork();
  if (pid < 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "from fork(): %s", std::strerror(errno));
    return -1;
  }
  if (pid == 0) pppd_exec(x);
  h->set_ppp_pid(n, pid);
  APPL_TRACE_EVENT("pppd pid %d", pid);
  __android_log_print(ANDROID_LOG_INFO, kTag, "pppd pid %d", pid);
  return pid;
}

void stop_pppd(int n) {
  if (!valid_port(n)) return;
  tBTAPP_DUN_HOOKS* h = btapp_dun_hooks();
  const int pid = h->ppp_pid(n);
  // The state is reset before the pid test, so a port that never started a daemon also returns to
  // the emulator.
  ppp_ports[n].state = DUN_PPP_EMULATOR;
  // This guard matters for kill: pid 0 would signal the daemon's own process group and -1 every
  // process it may signal.
  if (pid < 1) return;
  __android_log_print(ANDROID_LOG_INFO, kTag, "### stop_pppd : dun port %d (pid %d) ###", n, pid);
  if (kill(pid, SIGTERM) != 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "kill failed with reason %s", std::strerror(errno));
  }
  int status = 0;
  pid_t w;
  do {
    // Blocks until the child has ended and reaps it, so no zombie is left; an interrupted wait is
    // repeated.
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) APPL_TRACE_ERROR("##### ERROR : %s:  waitpid pppd %s #####", "stop_pppd", std::strerror(errno));
  h->set_ppp_pid(n, -1);
  // The status is logged raw as waitpid gives it: exit code 1 shows as 256, and an end by SIGTERM
  // as 15.
  __android_log_print(ANDROID_LOG_INFO, kTag, "terminated pppd on dun port %d... exit status %d", n, status);
}

bool dun_ppp_mode() {
  char v[PROPERTY_VALUE_MAX] = {};
  property_get(BTAPP_DUN_PROP_MODE, v, "modem");
  // Only the exact lower-case text selects PPP mode; an absent setting or any other value means
  // modem.
  return std::strcmp(v, "ppp") == 0;
}

// Must also run for modem opens, because ppp_mode false clears the flag that an earlier PPP
// connection left on the port.
void dun_ppp_open(int n, bool ppp_mode) {
  if (!valid_port(n)) return;
  ppp_ports[n].active = ppp_mode;
  ppp_ports[n].state = DUN_PPP_EMULATOR;
}

bool dun_ppp_port_active(int n) { return valid_port(n) && ppp_ports[n].active; }

int dun_ppp_state(int n) { return valid_port(n) ? ppp_ports[n].state.load() : -1; }

void dun_ppp_peer_data(int n, BT_HDR* p_buf) {
  if (!valid_port(n) || !p_buf) return;
  const uint8_t app_id = static_cast<uint8_t>(n + BTUI_DG_DUN_FIRST_APP);
  const uint8_t* data = bt_hdr_payload(p_buf);
  if (ppp_ports[n].state == DUN_PPP_DAEMON) {
    // The buffer is forwarded before it is checked, so the daemon also receives the
    // Terminate-Request. Its content must still be readable after this call.
    btapp_dg_dun_rx_data(app_id, p_buf);
    // The client ended PPP: its next lines are for the emulator again.
    if (dun_ppp_frame_check(data, p_buf->len).kind == tDUN_PPP_FRAME::kTerminate) {
      __android_log_print(ANDROID_LOG_INFO, kTag, "Found PPP Terminate, restart modem emulator");
      ppp_ports[n].state = DUN_PPP_EMULATOR;
    }
    return;
  }
  tDUN_PPP_CHECK chk;
  if (fake_modem_checked(n, data, p_buf->len, &chk) != 1) return;
  // Result 1 without a frame came from a dial or CLIENT line. The port is connected, but its data
  // still goes through the emulator until a PPP frame arrives.
  if (chk.kind == tDUN_PPP_FRAME::kNone) {
    ppp_ports[n].state = DUN_PPP_CONNECTED;
    return;
  }
  start_pppd(n);
  // The recorded pid decides, not the return value: start_pppd gives -1 when a daemon is already
  // running, as after a Terminate, and that daemon then takes the port again.
  if (btapp_dun_hooks()->ppp_pid(n) > 0) {
    ppp_ports[n].state = DUN_PPP_DAEMON;
    // The frame that caused the start is passed on too, so the daemon can answer the client's
    // first request.
    btapp_dg_dun_rx_data(app_id, p_buf);
  }
}
