// RFCOMM verbs of the stack driver: listen on a server channel, connect to a
// peer's channel, write (given bytes or a counted pattern), read, the
// reader's flow switch, modem signals, status and close. Every port's
// management result and every port event is printed as an event line.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "stack/btm/btm_sec.h"
#include "stack/rfcomm/port_api.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

// Turns typed command verbs into calls on the RFCOMM port API and prints each outcome, an error or
// an event line. Listen and connect share one path that registers security, creates the port and
// attaches the event callback; the later verbs name that port by its handle, 1 to 30. Plain writes
// and reads finish inside their verb. Bulk send and sink instead keep their counters in a
// per-handle slot, swap the port's event callback for their own and carry on from port events
// until the counts are met. Verbs and bulk events both work in the stack task, so the slots have
// no lock.
void mgmt_cb(uint32_t code, uint16_t handle) {
  StackdrvEvent("rfc-mgmt").num("handle", handle).num("result", code).emit();
}

// Prints an event mask as hex with at least five digits, since the mask set in watch() is 18 bits
// wide. Its largest value prints as 0x3ffff, seven characters and the terminator, which fits the
// 16-byte buffer.
void event_cb(uint32_t code, uint16_t handle) {
  StackdrvEvent ev("rfc-event");
  ev.num("handle", handle).word("events", [code] {
    char t[16];
    snprintf(t, sizeof(t), "0x%05x", code);
    return std::string(t);
  }());
  ev.emit();
}

// Bulk transfers later replace only the callback and rely on the mask set here, so narrowing the
// mask to drop receive, transmit-empty or flow events would stall them.
void watch(uint16_t handle) {
  PORT_SetEventCallback(handle, event_cb);
  PORT_SetEventMask(handle, 0x3FFFF);
}

// Shared by listen and connect. first is the index of the SCN word, 0 for listen and 1 for
// connect, where the address comes before it; the optional MTU follows the SCN and goes down as 0
// when left out.
void open_port(const StackdrvArgs& a, bool is_server, const uint8_t* bda, size_t first) {
  uint32_t scn = 0, mtu = 0;
  if (!a.number(first, 1, 30, &scn)) return;
  if (a.count() > first + 1 && !a.number(first + 1, 0, 0xFFFF, &mtu)) return;
  // Service security of the channel, no requirement, under a service id
  // of its own (a record is found by its id): the multiplexer's access
  // check of each DLC finds it.
  constexpr uint8_t kDriverRfcommServiceIdBase = 60;
  // Registered before the port is created, so that the entry exists by the time a DLC is checked.
  // The id depends on the channel alone: SCN 1 gives 61 and SCN 30 gives 90, and listening and
  // connecting on the same SCN use the same id. The first argument is TRUE for the connecting
  // side.
  if (!BTM_SetSecurityLevel(is_server ? FALSE : TRUE, "stack driver", uint8_t(kDriverRfcommServiceIdBase + scn), 0,
                            3 /* RFCOMM PSM */, BTM_SEC_PROTO_RFCOMM, scn)) {
    stackdrv_error(a.verb(), "security");
    return;
  }
  uint16_t handle = 0;
  int rc = RFCOMM_CreateConnection(0x1101, uint8_t(scn), is_server, uint16_t(mtu), bda, &handle, mgmt_cb);
  if (rc != PORT_SUCCESS) {
    stackdrv_error(a.verb(), uint64_t(rc));
    return;
  }
  // The handle is known only once the create call returns, so the event callback is attached here
  // and not passed in with mgmt_cb.
  if (handle) watch(handle);
  StackdrvEvent(is_server ? "rfc-listen" : "rfc-connect").num("handle", handle).num("scn", scn).emit();
}

void verb_listen(const StackdrvArgs& a) {
  // The all-ones address stands for any peer, as a listening port has no particular one.
  static const BD_ADDR kAny = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  open_port(a, true, kAny, 0);
}

void verb_connect(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  open_port(a, false, bda, 1);
}

// Bounds the handle to 1..30. The bulk verbs index their 31-slot array with the result and make no
// check of their own, so the two limits must change together.
bool handle_arg(const StackdrvArgs& a, uint16_t* h) { return a.number(0, 1, 30, h); }

// Hands the data to the port in pieces of at most 65535 bytes, the most a 16-bit length can carry,
// and prints how many bytes were taken. That count can be lower than the amount asked for: the
// rest is dropped here, not kept for later. An error ends the verb without a count, even if
// earlier pieces went out.
void write_all(const StackdrvArgs& a, uint16_t h, const std::vector<uint8_t>& data) {
  size_t done = 0;
  while (done < data.size()) {
    uint16_t chunk = uint16_t(std::min<size_t>(data.size() - done, 0xFFFF));
    uint16_t n = 0;
    int rc = PORT_WriteData(h, data.data() + done, chunk, &n);
    if (rc != PORT_SUCCESS) {
      stackdrv_error(a.verb(), uint64_t(rc));
      return;
    }
    done += n;
    if (n < chunk) break;  // the port's queue is full: the writer waits for flow
  }
  StackdrvEvent("rfc-written").num("handle", h).num("count", done).emit();
}

void verb_write(const StackdrvArgs& a) {
  uint16_t h;
  std::vector<uint8_t> data;
  if (!handle_arg(a, &h) || !a.hex(1, 4096, &data)) return;
  write_all(a, h, data);
}

// COUNT bytes of the pattern (START + i) & 0xFF.
void verb_write_pattern(const StackdrvArgs& a) {
  // START defaults to 0 and the values wrap at 256: with START 250, byte 10 is 260 & 0xFF = 4.
  uint16_t h;
  uint32_t count = 0, start = 0;
  if (!handle_arg(a, &h) || !a.number(1, 1, 65535, &count)) return;
  if (a.count() > 2 && !a.number(2, 0, 255, &start)) return;
  std::vector<uint8_t> data(count);
  for (uint32_t i = 0; i < count; ++i) data[i] = uint8_t(start + i);
  write_all(a, h, data);
}

// Does not wait for data: it prints what the port returns at once, so a count of 0 is an ordinary
// answer. The buffer is sized to MAX, which keeps the read within it.
void verb_read(const StackdrvArgs& a) {
  uint16_t h;
  uint32_t max = 1024;
  if (!handle_arg(a, &h)) return;
  if (a.count() > 1 && !a.number(1, 1, 4096, &max)) return;
  std::vector<uint8_t> buf(max);
  uint16_t n = 0;
  int rc = PORT_ReadData(h, buf.data(), uint16_t(max), &n);
  if (rc != PORT_SUCCESS) {
    stackdrv_error(a.verb(), uint64_t(rc));
    return;
  }
  StackdrvEvent("rfc-data").num("handle", h).num("count", n).bytes("bytes", buf.data(), n).emit();
}

void verb_flow(const StackdrvArgs& a) {
  uint16_t h;
  uint32_t on = 0;
  if (!handle_arg(a, &h) || !a.number(1, 0, 1, &on)) return;
  int rc = PORT_FlowControl(h, on != 0);
  if (rc != PORT_SUCCESS) {
    stackdrv_error(a.verb(), uint64_t(rc));
    return;
  }
  StackdrvEvent("rfc-flow").num("handle", h).num("enable", on).emit();
}

void verb_control(const StackdrvArgs& a) {
  uint16_t h;
  uint32_t sig = 0;
  if (!handle_arg(a, &h) || !a.number(1, 1, 9, &sig)) return;
  int rc = PORT_Control(h, uint8_t(sig));
  if (rc != PORT_SUCCESS) {
    stackdrv_error(a.verb(), uint64_t(rc));
    return;
  }
  StackdrvEvent("rfc-control").num("handle", h).num("signal", sig).emit();
}

void verb_modem(const StackdrvArgs& a) {
  uint16_t h;
  if (!handle_arg(a, &h)) return;
  uint8_t sig = 0;
  int rc = PORT_GetModemStatus(h, &sig);
  if (rc != PORT_SUCCESS) {
    stackdrv_error(a.verb(), uint64_t(rc));
    return;
  }
  StackdrvEvent("rfc-modem").num("handle", h).code8("signals", sig).emit();
}

// Declared ahead because the status verb needs the bulk counter, whose array is defined further
// down.
uint32_t bulk_sent(uint16_t h);

void verb_status(const StackdrvArgs& a) {
  uint16_t h;
  if (!handle_arg(a, &h)) return;
  // sent comes from the driver's own bulk slot, not from the port. It keeps the total of the last
  // rfc-send after that has ended and returns to 0 when the next one starts; rfc-write does not
  // count towards it.
  port_status st{};
  int rc = PORT_GetQueueStatus(h, &st);
  if (rc != PORT_SUCCESS) {
    stackdrv_error(a.verb(), uint64_t(rc));
    return;
  }
  StackdrvEvent("rfc-status")
      .num("handle", h)
      .num("rx", st.in_queue_size)
      .num("tx", st.out_queue_size)
      .num("peer_mtu", st.mtu_size)
      .code8("flags", uint8_t(st.flags))
      .num("sent", bulk_sent(h))
      .emit();
}

void verb_close(const StackdrvArgs& a) {
  uint16_t h;
  if (!handle_arg(a, &h)) return;
  int rc = RFCOMM_RemoveConnection(h);
  if (rc != PORT_SUCCESS) {
    stackdrv_error(a.verb(), uint64_t(rc));
    return;
  }
  StackdrvEvent("rfc-close").num("handle", h).emit();
}

void verb_remove_server(const StackdrvArgs& a) {
  uint16_t h;
  if (!handle_arg(a, &h)) return;
  int rc = RFCOMM_RemoveServer(h);
  if (rc != PORT_SUCCESS) {
    stackdrv_error(a.verb(), uint64_t(rc));
    return;
  }
  StackdrvEvent("rfc-remove-server").num("handle", h).emit();
}

// Bulk transfer for throughput runs, driven by the port's own events in the
// stack task so that no command line paces it: a sender writes COUNT bytes
// of the pattern as the port takes them, a sink reads and drops what arrives
// and prints one line once COUNT bytes are in. The port's events are not
// printed while either runs.
struct Bulk {
  // send_left above zero marks a send as running, and send_done is both the total and the position
  // in the pattern.
  uint32_t send_left = 0, send_done = 0;
  // sink_want above zero marks a sink as running; it is cleared when the goal is reported, while
  // sink_got keeps the total.
  uint32_t sink_want = 0, sink_got = 0;
  // Guards against re-entry, one for each direction, so a send and a sink can run on the same port
  // together.
  bool in_send = false, in_sink = false;  // the port calls back from inside a write or read
};
// Indexed directly by handle, 1 to 30, which leaves slot 0 unused.
Bulk bulk[31];

// What rfc-send has handed to the port so far.
uint32_t bulk_sent(uint16_t h) { return h < 31 ? bulk[h].send_done : 0; }

// Writes until the port takes less than it was offered or nothing is left. Progress lives in the
// slot, so a later event resumes at the exact byte. Each way out must clear in_send, or later
// events would return at the guard and the transfer would stop for good.
void bulk_send(uint16_t h) {
  Bulk& b = bulk[h];
  if (b.in_send) return;  // called back from inside the write below: the loop goes on
  b.in_send = true;
  static uint8_t chunk[4096];
  while (b.send_left) {
    const uint16_t n = uint16_t(std::min<uint32_t>(b.send_left, sizeof chunk));
    // Starts from the total already accepted, so the pattern runs on across short writes. If the
    // port took 4000 of 4096 bytes, the next chunk begins with 4000 & 0xFF = 160, and the 96
    // refused bytes are generated again.
    for (uint16_t i = 0; i < n; ++i) chunk[i] = uint8_t(b.send_done + i);
    uint16_t took = 0;
    if (PORT_WriteData(h, chunk, n, &took) != PORT_SUCCESS) {
      // Clearing the remainder ends the transfer, so later port events do not retry the failed
      // write.
      b.send_left = 0;
      b.in_send = false;
      stackdrv_error("rfc-send", "failed");
      return;
    }
    b.send_left -= took;
    b.send_done += took;
    if (took < n) {
      b.in_send = false;
      return;  // the queue is full: resumed on the next flow or empty event
    }
  }
  b.in_send = false;
  StackdrvEvent("rfc-sent").num("handle", h).num("count", b.send_done).emit();
}

// Reads until the port is empty or returns an error, and checks the goal only afterwards. The
// printed count can therefore pass the one asked for: with COUNT 5000 and reads of 4096 and 2000
// bytes, it prints 6096. Below the goal it prints nothing and waits for the next receive event.
void bulk_sink(uint16_t h) {
  Bulk& b = bulk[h];
  if (b.in_sink) return;
  b.in_sink = true;
  static uint8_t buf[4096];
  for (;;) {
    uint16_t n = 0;
    if (PORT_ReadData(h, buf, sizeof buf, &n) != PORT_SUCCESS || n == 0) break;
    b.sink_got += n;
  }
  b.in_sink = false;
  if (b.sink_want && b.sink_got >= b.sink_want) {
    StackdrvEvent("rfc-sunk").num("handle", h).num("count", b.sink_got).emit();
    // Cleared after the report, so the line is printed once per sink and the event callback sees
    // the sink as finished.
    b.sink_want = 0;
  }
}

// Stands in for event_cb while a transfer runs and passes each event to the direction that needs
// it. One event can carry several bits, so both directions are tested. The printing callback
// returns only when neither direction has work left, since the two share this one callback.
void bulk_event_cb(uint32_t code, uint16_t handle) {
  if (handle == 0 || handle > 30) return;
  if ((code & PORT_EV_RXCHAR) && bulk[handle].sink_want) bulk_sink(handle);
  if ((code & (PORT_EV_TXEMPTY | PORT_EV_FC)) && bulk[handle].send_left) bulk_send(handle);
  if (!bulk[handle].sink_want && !bulk[handle].send_left) PORT_SetEventCallback(handle, event_cb);
}

void verb_send(const StackdrvArgs& a) {
  uint16_t h;
  uint32_t count = 0;
  if (!handle_arg(a, &h) || !a.number(1, 1, 0x7FFFFFFF, &count)) return;
  // The counters are set before the callback goes in, because the callback reads them to decide
  // whether a transfer is running. The start line is printed before the first write, which may
  // finish the whole transfer and print rfc-sent.
  bulk[h].send_left = count;
  bulk[h].send_done = 0;
  PORT_SetEventCallback(h, bulk_event_cb);
  StackdrvEvent("rfc-send").num("handle", h).num("count", count).emit();
  bulk_send(h);
}

void verb_sink(const StackdrvArgs& a) {
  uint16_t h;
  uint32_t count = 0;
  if (!handle_arg(a, &h) || !a.number(1, 1, 0x7FFFFFFF, &count)) return;
  bulk[h].sink_want = count;
  bulk[h].sink_got = 0;
  PORT_SetEventCallback(h, bulk_event_cb);
  StackdrvEvent("rfc-sink").num("handle", h).num("count", count).emit();
  // Drains what was queued before the sink began; waiting for a receive event alone would leave
  // those bytes until more arrived.
  bulk_sink(h);
}

constexpr StackdrvRun kStack = StackdrvRun::kStackTask;

// Each row holds the name, arguments, help, printed lines, the fewest and most argument words,
// where the verb runs, and its function. The functions test count() only for optional words, so
// the minimum has to cover the required ones.
const StackdrvVerb rfcomm_verbs[] = {
    {"rfc-listen", "SCN [MTU]", "a server port on channel SCN that re-arms after each connection",
     "rfc-listen handle=N scn=N; rfc-mgmt handle=N result=N; rfc-event handle=N events=0xEEEEE", 1, 2, kStack,
     verb_listen},
    {"rfc-connect", "ADDR SCN [MTU]", "a client port to the peer's channel SCN",
     "rfc-connect handle=N scn=N; rfc-mgmt handle=N result=N (0 up, else the closing result)", 2, 3, kStack,
     verb_connect},
    {"rfc-write", "HANDLE HEX", "writes the bytes (as many as the port's queue takes)",
     "rfc-written handle=N count=N", 2, 2, kStack, verb_write},
    {"rfc-write-pattern", "HANDLE COUNT [START]", "writes COUNT bytes of (START + i) & 0xFF",
     "rfc-written handle=N count=N", 2, 3, kStack, verb_write_pattern},
    {"rfc-read", "HANDLE [MAX]", "reads up to MAX (default 1024) received bytes",
     "rfc-data handle=N count=N bytes=HEX", 1, 2, kStack, verb_read},
    {"rfc-flow", "HANDLE 0|1", "the reader stops (0) or resumes (1) the peer's data", "rfc-flow handle=N enable=N",
     2, 2, kStack, verb_flow},
    {"rfc-control", "HANDLE SIGNAL", "modem signal: 1/2 DTR on/off, 3/4 RTS, 5/6 RI, 7/8 DCD, 9 break",
     "rfc-control handle=N signal=N", 2, 2, kStack, verb_control},
    {"rfc-modem", "HANDLE", "the peer's modem signals (0x01 DTR, 0x02 RTS, 0x04 RI, 0x08 DCD)",
     "rfc-modem handle=N signals=0xSS", 1, 1, kStack, verb_modem},
    {"rfc-status", "HANDLE", "queued bytes both ways, the peer's frame size and the hold flags",
     "rfc-status handle=N rx=N tx=N peer_mtu=N flags=0xFF sent=N (of rfc-send, tx of them still queued)", 1, 1, kStack, verb_status},
    {"rfc-send", "HANDLE COUNT", "writes COUNT bytes of the pattern i & 0xFF as fast as the port takes them",
     "rfc-send handle=N count=N; rfc-sent handle=N count=N once all are queued", 2, 2, kStack, verb_send},
    {"rfc-sink", "HANDLE COUNT", "reads and drops what arrives until COUNT bytes came",
     "rfc-sink handle=N count=N; rfc-sunk handle=N count=N", 2, 2, kStack, verb_sink},
    {"rfc-close", "HANDLE", "closes the connection (a server port listens again)",
     "rfc-close handle=N; rfc-mgmt handle=N result=19", 1, 1, kStack, verb_close},
    {"rfc-remove-server", "HANDLE", "closes a server port for good (no management result follows)",
     "rfc-remove-server handle=N", 1, 1, kStack, verb_remove_server},
};

}  // namespace

const StackdrvVerbTable stackdrv_rfcomm_verbs = stackdrv_table("RFCOMM ports", rfcomm_verbs);
