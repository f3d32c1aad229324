// A host program for the phone sandbox: the kernel, the real HCI task with
// its H4 framing and serial driver on the phone's UART or the TCP tunnel, and
// a small stand-in for the stack task. It sends HCI Reset and Read BD_ADDR as
// the stack task would (class 0x2000 messages through ksv_hcisu_send), can
// change the line rate through the HCI task's reconfiguration, and reports
// every command it sent and every event it received, one line each, to a
// report file (apart from the driver's own output on standard output), for
// the test that runs it to check against the chip model's capture:
//
//   command <hex>         an HCI command handed to the HCI task (opcode, length, parameters)
//   event <hex>           an HCI event the stack task received (code, length, parameters)
//   baud-change <result>  the reconfiguration's completion (0 done, 1 failed)
//   fail <text>           a step that did not complete; the exit status is then 1
//
//   hci_e2e_host --report FILE [--dev PATH] [--hwtun-addr ADDR] [--command HEX]...
//                [--baud INDEX] [--baud-message reconfig|update] [--uart-clock HZ]
//
// Reset, Read BD_ADDR, each --command (opcode LE, parameter length,
// parameters, in hex) in order; then with --baud: the baud change, Read
// BD_ADDR, each --command again, Reset. The baud change is asked for by the
// reconfiguration message (0x5001, type 0x100, the default) or by the
// baud-rate message (0x5002).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "stack/btm/btm_api.h"
#include "stack/btu/btu.h"
#include "stack/btu/hcidefs.h"
#include "stack/btu/hcimsgs.h"
#include "transport/hcisu.h"
#include "transport/upio.h"
#include "transport/userial.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kOpReset = 0x0C03;       // Core v2.1, Vol 2, Part E, 7.3.2
constexpr uint16_t kOpReadBdAddr = 0x1009;  // Core v2.1, Vol 2, Part E, 7.4.6
constexpr uint8_t kEvtCommandComplete = 0x0E;
constexpr uint8_t kEvtCommandStatus = 0x0F;
// Bound on waiting for an answer that must come: a guard against a hang.
constexpr auto kAnswerWait = std::chrono::seconds(10);
// Mailbox 1 of the stand-in: commands the main thread asks it to send.
constexpr uint8_t kSendMbox = TASK_MBOX_1;

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%s%02x", i ? " " : "", p[i]);
    s += b;
  }
  return s;
}

int g_report_fd = -1;

// One write per line, so lines from the two threads never mix.
void report(const std::string& line) {
  const std::string l = line + "\n";
  if (g_report_fd < 0 || write(g_report_fd, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
    std::fprintf(stderr, "hci_e2e_host: report line lost: %s", l.c_str());
}

// What the stand-in of the stack task hands to the main thread.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;          // the HCI task's start-up event came
  std::deque<Bytes> events;    // received HCI events, oldest first
  int baud_result = -1;        // completion of the baud change, -1 not yet
};
Inbox g_in;

// A vendor command that joined the command flow through the stack task
// (class 0x1600, completion callback in the headroom); its answer goes to
// that callback, as the command flow does it.
struct PendingVendor {
  uint16_t opcode = 0;
  tBTM_VSC_CMPL_CB p_cb = nullptr;
};
PendingVendor g_vendor;  // used by the stand-in task only

void standin_event(BT_HDR* p) {
  const uint8_t* d = bt_hdr_payload(p);
  Bytes ev(d, d + p->len);
  report("event " + hex(ev.data(), ev.size()));

  zml::ByteReader r(ev.data(), ev.size());
  const uint8_t code = r.u8();
  const uint8_t plen = r.u8();
  if (r.ok() && g_vendor.p_cb && (code == kEvtCommandComplete || code == kEvtCommandStatus) &&
      plen <= r.remaining()) {
    zml::ByteReader params(r.cursor(), plen);
    uint8_t status = 0;
    if (code == kEvtCommandStatus) status = params.u8();
    params.u8();  // command credits
    const uint16_t opcode = params.le16();
    // A Command Status of success leaves the command waiting for its
    // Command Complete; a failed one ends it with that status.
    if (params.ok() && opcode == g_vendor.opcode && (code == kEvtCommandComplete || status != 0)) {
      tBTM_VSC_CMPL_CB p_cb = g_vendor.p_cb;
      g_vendor = {};
      tBTM_VSC_CMPL cmpl{opcode, 1, &status};
      if (code == kEvtCommandComplete) cmpl = {opcode, static_cast<uint16_t>(params.remaining()), params.cursor()};
      p_cb(&cmpl);
    }
  }
  std::lock_guard<std::mutex> lk(g_in.mu);
  g_in.events.push_back(std::move(ev));
  g_in.cv.notify_all();
}

void standin_send(BT_HDR* p) {
  const uint8_t* d = bt_hdr_payload(p);
  report("command " + hex(d, p->len));
  ksv_hcisu_send(p, HCISU_MSG_CLASS_HCI_CMD_TX);
}

// A vendor command from the HCI task: remember its completion, then send it.
void standin_vendor_command(BT_HDR* p) {
  tBTM_VSC_CMPL_CB p_cb = nullptr;
  if (p->offset >= HCIC_VSC_CBACK_HEADROOM)
    std::memcpy(&p_cb, reinterpret_cast<uint8_t*>(p + 1) + p->offset - HCIC_VSC_CBACK_HEADROOM, sizeof p_cb);
  zml::ByteReader r(bt_hdr_payload(p), p->len);
  const uint16_t opcode = r.le16();
  if (!r.ok()) {
    GKI_freebuf(p);
    return;
  }
  g_vendor = {opcode, p_cb};
  standin_send(p);
}

// Kernel task 1 in place of the stack task: waits for the HCI task's
// start-up event, then takes what arrives in mailbox 0 (received packets,
// vendor commands of the HCI task) and sends what the main thread puts in
// mailbox 1.
void standin_stack_task(uint32_t) {
  const uint16_t first = GKI_wait(HCISU_STARTUP_EVT | GKI_EVT_SHUTDOWN, 0);
  {
    std::lock_guard<std::mutex> lk(g_in.mu);
    g_in.ready = true;
    g_in.cv.notify_all();
  }
  if (first & GKI_EVT_SHUTDOWN) return;
  for (;;) {
    const uint16_t evt = GKI_wait(0xFFFF, 0);
    if (evt & GKI_EVT_SHUTDOWN) return;
    if (evt & TASK_MBOX_0_EVT_MASK) {
      while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) {
        switch (p->event & MSG_CLASS_MASK) {
          case MSG_CLASS_HCI_EVT:
            standin_event(p);
            GKI_freebuf(p);
            break;
          case MSG_CLASS_HCI_CMD_VIA_BTU:
            standin_vendor_command(p);
            break;
          default:
            char text[48];
            std::snprintf(text, sizeof text, "fail unexpected message 0x%04x", p->event);
            report(text);
            GKI_freebuf(p);
            break;
        }
      }
    }
    if (evt & TASK_MBOX_1_EVT_MASK) {
      while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(kSendMbox))) standin_send(p);
    }
  }
}

// A command laid out as the builders lay it out: payload at offset 0, the
// byte before it (the last byte of the message header) free for the type.
void send_command(uint16_t opcode, const Bytes& params) {
  const uint16_t len = static_cast<uint16_t>(HCI_CMD_PREAMBLE_SIZE + params.size());
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(BT_HDR_SIZE + len));
  if (!p) {
    report("fail no buffer for command");
    return;
  }
  p->event = HCISU_MSG_CLASS_HCI_CMD_TX;
  p->offset = 0;
  p->len = len;
  p->layer_specific = 0;
  zml::ByteWriter w(bt_hdr_payload(p), len);
  w.le16(opcode);
  w.u8(static_cast<uint8_t>(params.size()));
  w.bytes(params.data(), params.size());
  GKI_send_msg(BTU_TASK, kSendMbox, p);
}

// Waits for the Command Complete of opcode; the events before it are kept
// in the report only.
bool wait_complete(uint16_t opcode, Bytes* ret) {
  std::unique_lock<std::mutex> lk(g_in.mu);
  const auto until = std::chrono::steady_clock::now() + kAnswerWait;
  for (;;) {
    while (!g_in.events.empty()) {
      Bytes ev = std::move(g_in.events.front());
      g_in.events.pop_front();
      zml::ByteReader r(ev.data(), ev.size());
      const uint8_t code = r.u8();
      r.u8();  // parameter length
      r.u8();  // command credits
      const uint16_t op = r.le16();
      if (r.ok() && code == kEvtCommandComplete && op == opcode) {
        ret->assign(r.cursor(), r.cursor() + r.remaining());
        return true;
      }
    }
    if (g_in.cv.wait_until(lk, until) == std::cv_status::timeout && g_in.events.empty()) return false;
  }
}

bool command(uint16_t opcode, const Bytes& params, const char* what) {
  send_command(opcode, params);
  Bytes ret;
  if (!wait_complete(opcode, &ret)) {
    report(std::string("fail no Command Complete for ") + what);
    return false;
  }
  return true;
}

void baud_change_done(int result) {
  std::lock_guard<std::mutex> lk(g_in.mu);
  g_in.baud_result = result;
  g_in.cv.notify_all();
}

bool change_baud(uint8_t baud, uint32_t uart_clock, bool by_update_message) {
  if (by_update_message) {
    ksv_hcisu_update_baud_rate(baud, uart_clock, baud_change_done);
  } else {
    hcisu_baud_recfg rec{};
    rec.baud = baud;
    rec.uart_clock = uart_clock;
    ksv_hcisu_reconfig(HCISU_RECFG_BAUD, &rec, baud_change_done);
  }
  std::unique_lock<std::mutex> lk(g_in.mu);
  if (!g_in.cv.wait_for(lk, kAnswerWait, [] { return g_in.baud_result >= 0; })) {
    report("fail the baud change did not complete");
    return false;
  }
  report("baud-change " + std::to_string(g_in.baud_result));
  return true;
}

bool parse_hex(const char* text, Bytes* out) {
  out->clear();
  std::string digits;
  for (const char* c = text; *c; ++c)
    if (*c != ' ' && *c != ':') digits += *c;
  if (digits.empty() || digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    const std::string two = digits.substr(i, 2);
    const unsigned long v = std::strtoul(two.c_str(), &end, 16);
    if (*end) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Commands given on the command line, whole (opcode, length, parameters).
std::vector<Bytes> g_extra;

bool extra_commands() {
  for (const Bytes& c : g_extra) {
    zml::ByteReader r(c.data(), c.size());
    const uint16_t opcode = r.le16();
    const uint8_t plen = r.u8();
    const uint8_t* params = r.view(plen);
    if (!params || r.remaining() != 0) {
      report("fail malformed command " + hex(c.data(), c.size()));
      return false;
    }
    if (!command(opcode, Bytes(params, params + plen), "a command of the command line")) return false;
  }
  return true;
}

bool run_steps(int baud, uint32_t uart_clock, bool by_update_message) {
  {
    std::unique_lock<std::mutex> lk(g_in.mu);
    // The tunnel waits for its peer as long as it takes; the chip model is
    // there from the start, so this bound only guards against a hang.
    if (!g_in.cv.wait_for(lk, kAnswerWait * 3, [] { return g_in.ready; })) {
      report("fail the HCI task did not start");
      return false;
    }
  }
  if (!command(kOpReset, {}, "Reset")) return false;
  if (!command(kOpReadBdAddr, {}, "Read BD_ADDR")) return false;
  if (!extra_commands()) return false;
  if (baud < 0) return true;
  if (!change_baud(static_cast<uint8_t>(baud), uart_clock, by_update_message)) return false;
  if (!command(kOpReadBdAddr, {}, "Read BD_ADDR after the baud change")) return false;
  if (!extra_commands()) return false;
  return command(kOpReset, {}, "Reset after the baud change");
}

}  // namespace

int main(int argc, char** argv) {
  int baud = -1;
  uint32_t uart_clock = 0;
  const char* report_path = nullptr;
  bool by_update_message = false;
  // Options come in pairs: a name and its value.
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--report" && v) {
      report_path = v;
    } else if (a == "--dev" && v) {
      std::snprintf(userial_dev, sizeof userial_dev, "%s", v);
    } else if (a == "--hwtun-addr" && v) {
      bthwtun_addr = v;
    } else if (a == "--command" && v) {
      Bytes c;
      if (!parse_hex(v, &c)) {
        report_path = nullptr;
        break;
      }
      g_extra.push_back(std::move(c));
    } else if (a == "--baud" && v) {
      baud = std::atoi(v);
    } else if (a == "--baud-message" && v && (std::strcmp(v, "reconfig") == 0 || std::strcmp(v, "update") == 0)) {
      by_update_message = std::strcmp(v, "update") == 0;
    } else if (a == "--uart-clock" && v) {
      uart_clock = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    } else {
      report_path = nullptr;
      break;
    }
  }
  if (!report_path) {
    std::fprintf(stderr,
                 "usage: hci_e2e_host --report FILE [--dev PATH] [--hwtun-addr ADDR] [--command HEX]...\n"
                 "                    [--baud INDEX] [--baud-message reconfig|update] [--uart-clock HZ]\n");
    return 2;
  }
  g_report_fd = open(report_path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (g_report_fd < 0) {
    std::perror(report_path);
    return 2;
  }

  GKI_init();
  UPIO_Init(nullptr);
  USERIAL_Init(nullptr);
  GKI_create_task(standin_stack_task, BTU_TASK, "BTU", nullptr, 0);
  p_hcisu_cfg = &ksv_hcisu_h4_cfg;
  p_hcisu_if = &hcisu_h4;
  GKI_create_task(ksv_hcisu_task, HCI_TASK, "HCI", nullptr, 0);
  // The tick loop, as the daemon's main thread runs it; it never returns.
  std::thread([] { GKI_run(nullptr); }).detach();

  const bool ok = run_steps(baud, uart_clock, by_update_message);
  // Highest task first: the stand-in, then the HCI task, which closes the port.
  GKI_shutdown();
  report(ok ? "done" : "done with a failure");
  std::fflush(nullptr);
  _exit(ok ? 0 : 1);
}
