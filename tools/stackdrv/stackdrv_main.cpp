// The stack driver's frame: starts the daemon's own start-up (same command
// line, bring-up, properties and log), takes command lines from standard
// input and from clients of a local socket, runs each verb in the command
// thread or in the stack task, and reports the device coming up.
#include "adaptation/btapp/btapp_dm.h"
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/gki.h"
#include "main/ksv_main.h"
#include "stack/btm/btm_api.h"
#include "stack/btu/btu.h"
#include "tools/common/tool_text.h"
#include "tools/stackdrv/stackdrv.h"
#include "tools/stackdrv/stackdrv_int.h"

namespace {

// Message class of the driver's requests to the stack task (a class no
// layer uses); the sub-code tells a command line from the driver's own
// device-up probe.
constexpr uint16_t kStackdrvMsgClass = 0x7D00;
constexpr uint16_t kSubCommand = 0x01;
constexpr uint16_t kSubUp = 0x02;

constexpr size_t kMaxLine = 1024;
constexpr int kMaxClients = 8;
constexpr int kClientSendTimeoutS = 5;
constexpr const char* kDefaultSocket = "/tmp/zml-stackdrv.sock";
constexpr const char* kSocketEnv = "ZML_STACKDRV_SOCKET";

std::atomic<bool> device_up{false};
std::atomic<bool> range_registered{false};
std::atomic<int> client_count{0};

void sleep_ms(long ms) {
  struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The driver's threads take no process signals: the daemon's signal thread
// waits for them.
void block_signals_here() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

const StackdrvVerb* find_verb(const std::string& name) {
  for (size_t l = 0; l < stackdrv_num_layers; ++l) {
    const StackdrvVerbTable* t = stackdrv_layers[l];
    for (size_t v = 0; v < t->count; ++v)
      if (name == t->verbs[v].name) return &t->verbs[v];
  }
  return nullptr;
}

// Checks the verb and its number of arguments; prints the parse error.
const StackdrvVerb* resolve(const std::vector<std::string>& words) {
  const StackdrvVerb* v = find_verb(words[0]);
  if (!v) {
    StackdrvEvent("error parse").text("verb", words[0]).word("reason", "unknown-verb").emit();
    return nullptr;
  }
  const size_t n = words.size() - 1;
  if (n < v->min_args || (v->max_args != 255 && n > v->max_args)) {
    StackdrvEvent("error parse").word("verb", v->name).num("args", n).word("reason", "arguments").emit();
    return nullptr;
  }
  return v;
}

void run_verb(const StackdrvVerb* v, std::vector<std::string> words) {
  words.erase(words.begin());
  const StackdrvArgs args(v->name, std::move(words));
  v->run(args);
}

bool post_to_stack(uint16_t sub, const std::string& text) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint32_t>(sizeof(BT_HDR) + text.size() + 1)));
  if (!p) return false;
  p->event = static_cast<uint16_t>(kStackdrvMsgClass | sub);
  p->offset = 0;
  p->layer_specific = 0;
  p->len = static_cast<uint16_t>(text.size());
  std::memcpy(bt_hdr_payload(p), text.data(), text.size());
  bt_hdr_payload(p)[text.size()] = '\0';
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p);
  return true;
}

// In the stack task: a command line, or the device-up probe.
void stack_task_handler(BT_HDR* p_msg) {
  const uint16_t sub = p_msg->event & BT_SUB_EVT_MASK;
  const std::string text(reinterpret_cast<const char*>(bt_hdr_payload(p_msg)), p_msg->len);
  GKI_freebuf(p_msg);
  if (sub == kSubUp) {
    stackdrv_report_up();
    return;
  }
  const std::vector<std::string> words = zml::tools::split_words(text);
  if (words.empty()) return;
  if (const StackdrvVerb* v = resolve(words)) {
    if (!device_up) {
      stackdrv_error(v->name, "not-up");
      return;
    }
    run_verb(v, words);
  }
}

// Waits until the APPL task reports Bluetooth enabled (the daemon's device
// up), then joins the stack task's message dispatch and reports up from
// there.
void up_watcher() {
  block_signals_here();
  while (ksv_appl_cb.stack_state.load() == KSV_STACK_STATE_IDLE) sleep_ms(10);
  GKI_disable();
  btu_register_event_range(kStackdrvMsgClass, stack_task_handler);
  bool ok = false;
  for (const tBTU_EVENT_REG& reg : btu_cb.event_reg)
    if (reg.event_cb == stack_task_handler && reg.event_range == kStackdrvMsgClass) ok = true;
  GKI_enable();
  if (!ok) {
    stackdrv_error("start", "no-event-slot");
    return;
  }
  range_registered = true;
  if (!post_to_stack(kSubUp, "")) stackdrv_error("start", "no-buffer");
}

// Reads lines from fd until it ends; each is one command.
void read_commands(int fd, bool is_client) {
  std::string pending;
  char buf[512];
  bool overlong = false;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (overlong) {
        overlong = false;  // the rest of a line already refused
        continue;
      }
      stackdrv_command(line);
    }
    if (pending.size() > kMaxLine) {
      if (!overlong) StackdrvEvent("error parse").num("length", pending.size()).word("reason", "too-long").emit();
      overlong = true;
      pending.clear();
    }
  }
  if (is_client) {
    stackdrv_remove_client(fd);
    close(fd);
    --client_count;
  }
}

// A client is let in when it runs as root or as the driver's own user.
bool client_allowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || cred.uid == getuid() || cred.uid == geteuid();
}

void serve_socket(int listen_fd) {
  block_signals_here();
  for (;;) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      sleep_ms(50);
      continue;
    }
    if (!client_allowed(fd) || client_count.load() >= kMaxClients) {
      close(fd);
      continue;
    }
    timeval tv{kClientSendTimeoutS, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ++client_count;
    // The greeting goes to this client alone, before it gets other lines.
    StackdrvEvent hello("hello");
    hello.word("driver", "zml-stackdrv").num("up", device_up ? 1 : 0);
    const std::string line = hello.line() + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      close(fd);
      --client_count;
      continue;
    }
    stackdrv_add_client(fd);
    std::thread([fd] {
      block_signals_here();
      read_commands(fd, true);
    }).detach();
  }
}

int open_socket(const char* path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof sa.sun_path) {
    std::fprintf(stderr, "zml-stackdrv: socket path too long: %s\n", path);
    return -1;
  }
  std::strcpy(sa.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  unlink(path);
  const mode_t old = umask(0077);  // the owner alone (and root) may connect
  const int rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  umask(old);
  if (rc != 0 || listen(fd, 4) != 0) {
    std::fprintf(stderr, "zml-stackdrv: socket %s: %s\n", path, std::strerror(errno));
    close(fd);
    return -1;
  }
  // Started as root, the driver becomes the daemon's user next: the socket
  // is that user's, so the driver's own user may connect, as root may.
  if (geteuid() == 0 && chown(path, KSV_AID_BLUETOOTH, KSV_AID_BLUETOOTH) != 0) {
    std::fprintf(stderr, "zml-stackdrv: socket %s: %s\n", path, std::strerror(errno));
    close(fd);
    unlink(path);
    return -1;
  }
  return fd;
}

// ---------------------------------------------------------------------------
// The frame's own verbs.

void verb_help(const StackdrvArgs&) {
  std::string names;
  for (size_t l = 0; l < stackdrv_num_layers; ++l) {
    const StackdrvVerbTable* t = stackdrv_layers[l];
    for (size_t v = 0; v < t->count; ++v) {
      if (!names.empty()) names += ',';
      names += t->verbs[v].name;
    }
  }
  StackdrvEvent("help").word("verbs", names).emit();
}

void verb_state(const StackdrvArgs&) { StackdrvEvent("state").num("up", device_up ? 1 : 0).emit(); }

void verb_echo(const StackdrvArgs& a) { StackdrvEvent("echo").text("text", a.rest(0)).emit(); }

void verb_sync(const StackdrvArgs& a) { StackdrvEvent("sync").text("text", a.rest(0)).emit(); }

void verb_quit(const StackdrvArgs&) {
  StackdrvEvent("bye").emit();
  // The daemon's own stop: its signal thread runs the shutdown and exits.
  kill(getpid(), SIGTERM);
}

const StackdrvVerb base_verbs[] = {
    {"help", "", "lists the verbs", "help verbs=NAME,NAME,...", 0, 0, StackdrvRun::kDriver, verb_help},
    {"state", "", "tells whether the device is up", "state up=0|1", 0, 0, StackdrvRun::kDriver, verb_state},
    {"echo", "[TEXT]", "prints the text back (a marker in the output)", "echo text=\"TEXT\"", 0, 255,
     StackdrvRun::kDriver, verb_echo},
    {"sync", "[TEXT]", "prints the text back from the stack task, after every verb sent before it",
     "sync text=\"TEXT\"", 0, 255, StackdrvRun::kStackTask, verb_sync},
    {"quit", "", "stops the driver as SIGTERM stops the daemon", "bye", 0, 0, StackdrvRun::kDriver, verb_quit},
};

}  // namespace

const StackdrvVerbTable stackdrv_base_verbs = stackdrv_table("driver", base_verbs);

bool stackdrv_device_up() { return device_up; }

void stackdrv_report_up() {
  device_up = true;
  BD_ADDR a;
  BTM_GetLocalDeviceAddr(a);
  StackdrvEvent("up").addr("bdaddr", a).emit();
}

void stackdrv_report_down() { device_up = false; }

void stackdrv_command(const std::string& raw) {
  std::string line = raw;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxLine) {
    StackdrvEvent("error parse").num("length", line.size()).word("reason", "too-long").emit();
    return;
  }
  for (const char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) {
      StackdrvEvent("error parse").word("reason", "control-character").emit();
      return;
    }
  }
  const std::vector<std::string> words = zml::tools::split_words(line);
  if (words.empty() || words[0][0] == '#') return;
  const StackdrvVerb* v = resolve(words);
  if (!v) return;
  if (v->where == StackdrvRun::kDriver) {
    run_verb(v, words);
    return;
  }
  if (!device_up || !range_registered) {
    stackdrv_error(v->name, "not-up");
    return;
  }
  if (!post_to_stack(kSubCommand, line)) stackdrv_error(v->name, "no-buffer");
}

int main(int argc, char** argv) {
  // The driver's bta-* verbs own the device-management module.
  btapp_dm_driver_mode = true;
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-help") == 0)) {
    stackdrv_print_help();
    return 0;
  }
  // Lines go out whole and at once.
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  const char* path = std::getenv(kSocketEnv);
  if (path == nullptr || *path == '\0') path = kDefaultSocket;
  const int listen_fd = open_socket(path);

  // The daemon's identity switch comes before the driver's threads: the
  // switch changes every thread's ids, and only the thread that keeps the
  // capabilities may set the groups. The daemon's start-up then finds the
  // identity taken and goes on.
  set_aid_and_cap();

  // The threads start with every signal blocked; the daemon's start-up then
  // blocks its own set in this thread and hands them to its signal thread.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread(up_watcher).detach();
  if (listen_fd >= 0) std::thread(serve_socket, listen_fd).detach();
  std::thread([] {
    block_signals_here();
    read_commands(STDIN_FILENO, false);
  }).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  return ksv_main(argc, argv);
}
