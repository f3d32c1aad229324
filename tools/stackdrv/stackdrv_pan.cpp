// BNEP and PAN verbs of the stack driver: register PAN with its roles,
// connect with a role pair, disconnect, set protocol and multicast filters,
// write one Ethernet frame given in hex, send numbered test frames (with
// the header the addresses choose) under BNEP's flow control, print the
// frames received, and count what arrived and whether it arrived unchanged.
//
// A test frame's payload: sequence number (4 bytes), payload length (2),
// the destination and source it was sent with (6 each), then bytes
// (sequence + index) & 0xFF. The receiver checks all of it.
#include <cstring>
#include <string>
#include <vector>

#include "stack/bnep/bnep_api.h"
#include "stack/pan/pan_api.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

// Sequence 4, length 2 and two addresses of 6 make 18. verb_send refuses shorter frames, which
// lets pump fill these bytes without a length check.
constexpr uint16_t kTestHdr = 18;

// The one test run in progress. verb_send fills it, pump works it off and finish_send reports it.
// left counts down while each handled frame raises one of sent, filtered or failed, so at the end
// these three add up to the requested count.
struct Sender {
  bool active = false;
  uint16_t handle = 0;
  BD_ADDR dst{}, src{};
  bool with_src = false;
  uint16_t protocol = 0;
  uint32_t left = 0, sent = 0, filtered = 0, failed = 0;
  uint16_t min_len = 0, max_len = 0;
};
Sender g_tx;
// Handles index these arrays directly, hence the extra slot. Code that takes a handle from a
// command or a callback must check its range first.
bool g_flow_off[PAN_MAX_CONNECTIONS + 1] = {};
// Next sequence number for each connection. It carries on from one pan-send to the next and
// restarts with a new connection, as the receiver's next_seq does.
uint32_t g_seq[PAN_MAX_CONNECTIONS + 1] = {};

// What one connection has received. on_data updates it and on_state clears it for a new
// connection, except for watch.
struct Receiver {
  uint32_t frames = 0, bytes = 0, test = 0, bad = 0, gaps = 0, ext = 0, fwd = 0;
  uint32_t next_seq = 0;
  uint32_t wait_test = 0;  // print the counters once this many test frames came
  bool watch = false;
};
Receiver g_rx[PAN_MAX_CONNECTIONS + 1];

// Zero means an unknown word, and callers report it as a bad role.
uint8_t role_bits(const std::string& w) {
  if (w == "panu") return PAN_ROLE_CLIENT;
  if (w == "gn") return PAN_ROLE_GN_SERVER;
  if (w == "nap") return PAN_ROLE_NAP_SERVER;
  return 0;
}

// Expects a single role bit; a combination of roles prints as "none", as zero does.
const char* role_word(uint8_t r) {
  switch (r) {
    case PAN_ROLE_CLIENT: return "panu";
    case PAN_ROLE_GN_SERVER: return "gn";
    case PAN_ROLE_NAP_SERVER: return "nap";
    default: return "none";
  }
}

// Declared early because on_flow resumes sending and stands before the definition.
void pump();

void on_state(uint16_t handle, const BD_ADDR bda, uint8_t result, BOOLEAN rc, uint8_t local, uint8_t peer) {
  if (handle <= PAN_MAX_CONNECTIONS) {
    // Cleared on each state event, so that a flow stop left from an earlier connection cannot hold
    // up the next one on this handle.
    g_flow_off[handle] = false;
    // A new connection starts its counts and sequence numbers afresh. A role change keeps them
    // because the connection goes on, and a non-zero result keeps them so that pan-counters can
    // still show what arrived.
    if (result == 0 && !rc) {
      // Saved across the reset, so pan-watch can be given before the connection exists. A pending
      // wait_test is not saved and ends here.
      const bool watch = g_rx[handle].watch;
      g_rx[handle] = Receiver{};
      g_rx[handle].watch = watch;
      g_seq[handle] = 0;
    }
  }
  StackdrvEvent("pan-state")
      .num("handle", handle)
      .addr("peer", bda)
      .num("result", result)
      .num("role-change", rc ? 1 : 0)
      .word("local", role_word(local))
      .word("remote", role_word(peer))
      .emit();
}

void on_bridge(const BD_ADDR bda, BOOLEAN on) { StackdrvEvent("pan-bridge").addr("peer", bda).num("on", on).emit(); }

// Does no range check: on_data and verb_counters have both checked the handle before they call.
void print_counters(uint16_t h) {
  const Receiver& r = g_rx[h];
  StackdrvEvent("pan-counters")
      .num("handle", h)
      .num("frames", r.frames)
      .num("bytes", r.bytes)
      .num("test", r.test)
      .num("bad", r.bad)
      .num("gaps", r.gaps)
      .num("ext", r.ext)
      .num("fwd", r.fwd)
      .emit();
}

void on_data(uint16_t handle, const uint8_t* src, const uint8_t* dst, uint16_t protocol, BT_HDR* p_buf, BOOLEAN ext,
             BOOLEAN fwd) {
  // p points into p_buf, which this callback must free. All printing and checking therefore comes
  // before GKI_freebuf at the end, which also runs for a handle out of range.
  const uint8_t* p = bt_hdr_payload(p_buf);
  const uint16_t len = p_buf->len;
  if (handle <= PAN_MAX_CONNECTIONS) {
    Receiver& r = g_rx[handle];
    r.frames++;
    r.bytes += len;
    if (ext) r.ext++;
    if (fwd) r.fwd++;
    // Other types and shorter frames still count in frames and bytes, but not in test, bad or
    // gaps.
    if (protocol == 0x88B5 && len >= kTestHdr) {  // the local-experimental type carries test frames
      r.test++;
      // Big-endian, as pump writes it. The casts keep a high first byte from overflowing a signed
      // int when it is shifted by 24.
      const uint32_t seq = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
      // Compares the addresses stored in the payload with those BNEP delivered. BNEP may leave
      // addresses out of its header, so this shows whether they were restored correctly.
      bool ok = ((p[4] << 8) | p[5]) == len && std::memcmp(p + 6, dst, 6) == 0 && std::memcmp(p + 12, src, 6) == 0;
      // The pattern wraps at a byte: with sequence 250, index 18 must hold 268 & 0xFF = 12. The
      // loop stops at the first difference.
      for (uint16_t i = kTestHdr; ok && i < len; ++i) ok = p[i] == uint8_t(seq + i);
      // bad rises for each damaged frame, but just the first three are printed, with at most 64
      // bytes of data.
      if (!ok && ++r.bad <= 3) {
        // The first few that differ, for the log.
        StackdrvEvent("pan-bad").num("handle", handle).num("seq", seq).addr("src", src).addr("dst", dst).bytes("data", p, len < 64 ? len : 64).emit();
      }
      // Counts breaks in the order, not missing frames: if 9 follows 4, gaps rises by one and 10
      // is expected next. A repeated frame also counts as a break.
      if (seq != r.next_seq) r.gaps++;
      r.next_seq = seq + 1;
      if (r.wait_test && r.test >= r.wait_test) {
        // Cleared before printing, so one request gives one line.
        r.wait_test = 0;
        print_counters(handle);
      }
    }
    if (r.watch) {
      StackdrvEvent("pan-data")
          .num("handle", handle)
          .addr("src", src)
          .addr("dst", dst)
          .code16("proto", protocol)
          .num("ext", ext)
          .num("fwd", fwd)
          .bytes("data", p, len)
          .emit();
    }
  }
  // Frees the buffer on every path through this callback; p is invalid from here on.
  GKI_freebuf(p_buf);
}

void on_filter(const char* word, uint16_t handle, BOOLEAN ind, uint8_t result, uint16_t len, uint8_t* p) {
  // A null p is printed with length 0, which gives "-" whatever len says.
  StackdrvEvent(word).num("handle", handle).num("ind", ind).num("result", result).bytes("filters", p, p ? len : 0).emit();
}
void on_pfilt(uint16_t h, BOOLEAN i, uint8_t r, uint16_t n, uint8_t* p) { on_filter("pan-pfilt", h, i, r, n, p); }
void on_mfilt(uint16_t h, BOOLEAN i, uint8_t r, uint16_t n, uint8_t* p) { on_filter("pan-mfilt", h, i, r, n, p); }

void on_flow(uint16_t handle, uint8_t event) {
  if (handle > PAN_MAX_CONNECTIONS) return;
  // Any event other than off counts as on. A flow-on for another connection does no harm, since
  // pump tests the flag of its own handle.
  g_flow_off[handle] = event == BNEP_TX_FLOW_OFF;
  if (!g_flow_off[handle]) pump();
}

void finish_send() {
  // Ends the busy state, so a new pan-send is accepted. The totals stay in g_tx until that command
  // resets it.
  g_tx.active = false;
  StackdrvEvent("pan-send-done")
      .num("handle", g_tx.handle)
      .num("sent", g_tx.sent)
      .num("filtered", g_tx.filtered)
      .num("failed", g_tx.failed)
      .emit();
}

// Sends until the count is used up or flow control stops it. verb_send makes the first call and
// on_flow the later ones, so everything needed to resume lives in g_tx and g_seq.
void pump() {
  // If on_flow is called from within PAN_Write, the nested pump returns at once. Otherwise it
  // would send a second frame with the same sequence number before the outer loop had advanced it.
  static bool in_pump = false;
  if (!g_tx.active || in_pump) return;
  in_pump = true;
  std::vector<uint8_t> f;
  while (g_tx.left && !g_flow_off[g_tx.handle]) {
    const uint32_t seq = g_seq[g_tx.handle];
    // At least 1, because verb_send requires max_len to be no less than min_len, so the remainder
    // below cannot divide by zero.
    const uint16_t span = uint16_t(g_tx.max_len - g_tx.min_len + 1);
    // Varies the length with the sequence number in a repeatable way. For 100 to 109 bytes span is
    // 10, and sequences 0, 1, 2, 3 give lengths 100, 107, 104, 101.
    const uint16_t len = uint16_t(g_tx.min_len + (seq * 37u) % span);
    f.assign(len, 0);
    f[0] = uint8_t(seq >> 24);
    f[1] = uint8_t(seq >> 16);
    f[2] = uint8_t(seq >> 8);
    f[3] = uint8_t(seq);
    f[4] = uint8_t(len >> 8);
    f[5] = uint8_t(len);
    std::memcpy(&f[6], g_tx.dst, 6);
    // The source the receiver sees: the one given, or this device's.
    const uint8_t* mine = BNEP_GetMyBdAddr();
    // memcpy needs a real source, so the zeroed g_tx.src stands in when BNEP_GetMyBdAddr returns
    // null.
    std::memcpy(&f[12], g_tx.with_src ? g_tx.src : (mine ? mine : g_tx.src), 6);
    for (uint16_t i = kTestHdr; i < len; ++i) f[i] = uint8_t(seq + i);
    const uint8_t r = PAN_Write(g_tx.handle, g_tx.dst, g_tx.with_src ? g_tx.src : mine, g_tx.protocol, f.data(),
                                len, FALSE);
    // Leaves before the counters move, so the refused frame is built again with the same sequence
    // number when flow resumes.
    if (r == BNEP_Q_SIZE_EXCEEDED) {
      g_flow_off[g_tx.handle] = true;  // BNEP is holding 20; its flow-on resumes
      break;
    }
    // Filtered and failed frames use up a sequence number too, so the receiver sees each run of
    // them as a gap.
    g_seq[g_tx.handle]++;
    g_tx.left--;
    if (r == PAN_SUCCESS) g_tx.sent++;
    else if (r == BNEP_IGNORE_CMD) g_tx.filtered++;
    else g_tx.failed++;
  }
  in_pump = false;
  // After a flow stop left is not zero: the run stays active, and a later on_flow continues it.
  if (g_tx.left == 0) finish_send();
}

void verb_register(const StackdrvArgs& a) {
  uint8_t roles = 0;
  for (size_t i = 0; i < a.count(); ++i) {
    const uint8_t b = role_bits(a.at(i));
    // All words are checked before PAN is touched, so a wrong one leaves the registration as it
    // was.
    if (!b) {
      a.fail(i + 1, "role");
      return;
    }
    roles |= b;
  }
  // Static, so the record PAN_Register is given by address still exists after this verb returns.
  static const pan_reg_rec reg{on_state, on_bridge, nullptr, on_data, on_pfilt, on_mfilt, on_flow};
  PAN_Register(&reg);
  const uint8_t sec[3] = {0, 0, 0};
  const uint8_t r = PAN_SetRole(roles, sec, nullptr, nullptr, nullptr);
  if (r != PAN_SUCCESS) {
    stackdrv_error(a.verb(), r);
    return;
  }
  StackdrvEvent("pan-register").num("status", 0).code8("roles", roles).emit();
}

void verb_connect(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  // The verb table asks for exactly three words, so positions 1 and 2 can be read without a count
  // check.
  const uint8_t src = role_bits(a.at(1)), dst = role_bits(a.at(2));
  if (!src) {
    a.fail(2, "role");
    return;
  }
  if (!dst) {
    a.fail(3, "role");
    return;
  }
  uint16_t handle = 0;
  // Success means that the request was accepted. The outcome comes later through on_state, and the
  // printed handle lets the caller match the two.
  const uint8_t r = PAN_Connect(bda, src, dst, &handle);
  if (r != PAN_SUCCESS) {
    stackdrv_error(a.verb(), r);
    return;
  }
  StackdrvEvent("pan-connect").num("status", 0).num("handle", handle).emit();
}

void verb_disconnect(const StackdrvArgs& a) {
  uint32_t h;
  // Takes any 16-bit value, since the handle indexes nothing here; PAN decides whether it is
  // known.
  if (!a.number(0, 0, 0xFFFF, &h)) return;
  const uint8_t r = PAN_Disconnect(uint16_t(h));
  if (r != PAN_SUCCESS) {
    stackdrv_error(a.verb(), r);
    return;
  }
  StackdrvEvent("pan-disconnect").num("status", 0).emit();
}

void verb_filter(const StackdrvArgs& a) {
  uint32_t h;
  if (!a.number(0, 0, 0xFFFF, &h)) return;
  uint16_t start[8], end[8];
  // The first word is the handle and the rest are pairs: five words give (5 - 1) / 2 = 2 ranges.
  // The table's minimum of one word keeps the subtraction from wrapping.
  const size_t n = (a.count() - 1) / 2;
  if ((a.count() - 1) % 2 || n > 8) {
    a.fail(a.count(), "pairs");
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    uint32_t s, e;
    // Pair i sits at words 1 + 2i and 2 + 2i, so the second pair is words 3 and 4. Nothing is sent
    // until every pair has been read.
    if (!a.number(1 + 2 * i, 0, 0xFFFF, &s) || !a.number(2 + 2 * i, 0, 0xFFFF, &e)) return;
    start[i] = uint16_t(s);
    end[i] = uint16_t(e);
  }
  // With no pairs n is 0 and the arrays are unset, so the count must govern their use. The peer's
  // answer arrives through on_pfilt.
  const uint8_t r = PAN_SetProtocolFilters(uint16_t(h), uint16_t(n), start, end);
  if (r != PAN_SUCCESS) {
    stackdrv_error(a.verb(), r);
    return;
  }
  StackdrvEvent("pan-filter").num("status", 0).emit();
}

void verb_mfilter(const StackdrvArgs& a) {
  uint32_t h;
  if (!a.number(0, 0, 0xFFFF, &h)) return;
  BD_ADDR start[8], end[8];
  // Same layout and limit as in verb_filter, with an address at each end of a range.
  const size_t n = (a.count() - 1) / 2;
  if ((a.count() - 1) % 2 || n > 8) {
    a.fail(a.count(), "pairs");
    return;
  }
  for (size_t i = 0; i < n; ++i)
    if (!a.addr(1 + 2 * i, start[i]) || !a.addr(2 + 2 * i, end[i])) return;
  const uint8_t r = PAN_SetMulticastFilters(uint16_t(h), uint16_t(n), start, end);
  if (r != PAN_SUCCESS) {
    stackdrv_error(a.verb(), r);
    return;
  }
  StackdrvEvent("pan-mfilter").num("status", 0).emit();
}

// SRC "-" means none (this device).
bool src_arg(const StackdrvArgs& a, size_t i, BD_ADDR out, bool* given) {
  *given = a.at(i) != "-";
  // With "-", out is left unset, so callers must test *given before they use it.
  return !*given || a.addr(i, out);
}

void verb_write(const StackdrvArgs& a) {
  uint32_t h, proto;
  BD_ADDR dst, src;
  bool with_src;
  std::vector<uint8_t> data;
  // Read from left to right, stopping at the first bad argument, so one error line is printed.
  if (!a.number(0, 0, 0xFFFF, &h) || !a.addr(1, dst) || !src_arg(a, 2, src, &with_src) ||
      !a.number(3, 0, 0xFFFF, &proto) || !a.hex(4, BNEP_MTU_SIZE, &data))
    return;
  // Goes straight to PAN, outside g_tx and the sequence numbers. A full queue is reported as an
  // error here and not retried.
  const uint8_t r =
      PAN_Write(uint16_t(h), dst, with_src ? src : BNEP_GetMyBdAddr(), uint16_t(proto), data.data(), uint16_t(data.size()), FALSE);
  if (r != PAN_SUCCESS) {
    stackdrv_error(a.verb(), r);
    return;
  }
  StackdrvEvent("pan-write").num("status", 0).num("len", data.size()).emit();
}

void verb_send(const StackdrvArgs& a) {
  uint32_t h, count, lo, hi;
  BD_ADDR dst, src;
  bool with_src;
  // The handle must lie in the array range because pump indexes with it. MINLEN is read before
  // MAXLEN because it serves as the latter's lower limit.
  if (!a.number(0, 1, PAN_MAX_CONNECTIONS, &h) || !a.addr(1, dst) || !src_arg(a, 2, src, &with_src) ||
      !a.number(3, 1, 1000000, &count) || !a.number(4, kTestHdr, 1500, &lo) || !a.number(5, lo, 1500, &hi))
    return;
  // There is a single g_tx, so a second run is refused even for another connection.
  if (g_tx.active) {
    stackdrv_error(a.verb(), "busy");
    return;
  }
  g_tx = Sender{};
  g_tx.active = true;
  g_tx.handle = uint16_t(h);
  bdcpy(g_tx.dst, dst);
  if (with_src) bdcpy(g_tx.src, src);
  g_tx.with_src = with_src;
  g_tx.protocol = 0x88B5;
  g_tx.left = count;
  g_tx.min_len = uint16_t(lo);
  g_tx.max_len = uint16_t(hi);
  // Printed before pump, which may send everything at once and print pan-send-done before it
  // returns.
  StackdrvEvent("pan-send").num("handle", h).num("frames", count).emit();
  pump();
}

void verb_watch(const StackdrvArgs& a) {
  uint32_t h, on;
  if (!a.number(0, 1, PAN_MAX_CONNECTIONS, &h) || !a.number(1, 0, 1, &on)) return;
  g_rx[h].watch = on != 0;
  StackdrvEvent("pan-watch").num("handle", h).num("on", on).emit();
}

void verb_counters(const StackdrvArgs& a) {
  uint32_t h, n = 0;
  if (!a.number(0, 1, PAN_MAX_CONNECTIONS, &h)) return;
  if (a.count() > 1 && !a.number(1, 0, 0xFFFFFFFF, &n)) return;
  // With 40 test frames received, asking for 100 prints nothing now; on_data prints the line at
  // the hundredth. Without TEST, n is 0 and the line comes at once. A later request replaces a
  // waiting one.
  if (n > g_rx[h].test) {
    g_rx[h].wait_test = n;
    return;
  }
  print_counters(uint16_t(h));
}

void verb_status(const StackdrvArgs& a) {
  uint32_t h;
  if (!a.number(0, 1, BNEP_MAX_CONNECTIONS, &h)) return;
  bnep_status st{};
  const uint8_t r = BNEP_GetStatus(uint16_t(h), &st);
  if (r != BNEP_SUCCESS) {
    stackdrv_error(a.verb(), r);
    return;
  }
  StackdrvEvent("bnep-status")
      .num("handle", h)
      .addr("peer", st.rem_bda)
      .num("mtu", st.rem_mtu_size)
      .num("sent-pfilters", st.sent_num_filters)
      .num("sent-mfilters", st.sent_mcast_filters)
      .num("rcvd-pfilters", st.rcvd_num_filters)
      .num("rcvd-mfilters", st.rcvd_mcast_filters)
      .code16("src", st.src_uuid.uu.uuid16)
      .code16("dst", st.dst_uuid.uu.uuid16)
      .emit();
}

// The globals above have no lock, so the verbs must run on the same task as the stack's callbacks.
constexpr StackdrvRun T = StackdrvRun::kStackTask;

// The two numbers in each entry are the least and most words allowed, and the handlers rely on
// them. The 17 of the filter verbs is one handle and eight pairs, the size of their arrays.
const StackdrvVerb kVerbs[] = {
    {"pan-register", "[panu] [gn] [nap]", "registers PAN and sets its roles (records and security, level 0)",
     "pan-register status=0 roles=0x..", 0, 3, T, verb_register},
    {"pan-connect", "ADDR SRC DST", "connects to the peer with the role pair (panu, gn, nap), or changes roles",
     "pan-connect status=0 handle=H, later pan-state handle=H peer=ADDR result=R role-change=0|1 local=L remote=R",
     3, 3, T, verb_connect},
    {"pan-disconnect", "HANDLE", "closes the connection", "pan-disconnect status=0", 1, 1, T, verb_disconnect},
    {"pan-filter", "HANDLE [START END]...", "sends protocol filter ranges (none removes them)",
     "pan-filter status=0, later pan-pfilt handle=H ind=0 result=R filters=-", 1, 17, T, verb_filter},
    {"pan-mfilter", "HANDLE [START END]...", "sends multicast address filter ranges",
     "pan-mfilter status=0, later pan-mfilt handle=H ind=0 result=R filters=-", 1, 17, T, verb_mfilter},
    {"pan-write", "HANDLE DST SRC|- PROTO HEX", "sends one Ethernet payload with the given addresses and type",
     "pan-write status=0 len=N", 5, 5, T, verb_write},
    {"pan-send", "HANDLE DST SRC|- COUNT MINLEN MAXLEN",
     "sends COUNT numbered test frames (type 0x88b5) of MINLEN..MAXLEN bytes under flow control",
     "pan-send handle=H frames=N, then pan-send-done handle=H sent=N filtered=N failed=N", 6, 6, T, verb_send},
    {"pan-watch", "HANDLE 0|1", "prints every frame received on the connection",
     "pan-watch handle=H on=N; pan-data handle=H src=ADDR dst=ADDR proto=0x.... ext=N fwd=N data=HEX", 2, 2, T,
     verb_watch},
    {"pan-counters", "HANDLE [TEST]", "prints what the connection received (once TEST test frames came)",
     "pan-counters handle=H frames=N bytes=N test=N bad=N gaps=N ext=N fwd=N; the first test frames that differ: "
     "pan-bad handle=H seq=N src=ADDR dst=ADDR data=HEX", 1, 2, T, verb_counters},
    {"bnep-status", "HANDLE", "prints BNEP's status of the connection",
     "bnep-status handle=H peer=ADDR mtu=N sent-pfilters=N sent-mfilters=N rcvd-pfilters=N rcvd-mfilters=N "
     "src=0x.... dst=0x....",
     1, 1, T, verb_status},
};

}  // namespace

// The rest sits in the unnamed namespace, so the driver reaches these verbs through this table.
const StackdrvVerbTable stackdrv_pan_verbs = stackdrv_table("BNEP and PAN", kVerbs);
