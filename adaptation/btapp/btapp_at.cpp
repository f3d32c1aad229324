// AT responder for a second hands-free unit while the framework serves the
// first: it answers the capability and indicator commands of a unit itself
// and fans the framework's unsolicited results out to the units that asked
// for them. Its per-unit settings live in btapp_ag_dualhf_cb. Nothing in the
// daemon calls btapp_at_parse yet; the unit tests drive it.
#include <cstdio>
#include <cstring>

#include "adaptation/btapp/btapp_ag.h"
#include "app/ag/bta_ag_api.h"
#include "app/sys/utl.h"
#include "main/trace.h"
#include "platform/properties.h"

// Takes one line at a time in btapp_at_parse, finds its command by prefix in the table that the
// direction selects, works out the form (action, set, read or test) and passes it to the handler
// for that form. Set commands from a unit store its choices in hf[hf_idx], and the framework's
// results are later filtered per unit by those choices. On that path hf[0] goes with handle and
// hf[1] with second_handle, where -1 means no connection. Text leaves through g_send, and done
// tells the caller whether the line was consumed.
tBTAPP_AG_DUALHF_CB btapp_ag_dualhf_cb = {0, -1, -1, {}, 0, {}, {}, {}, {}};

namespace {

constexpr uint8_t kAction = 1, kSet = 2, kRead = 4, kTest = 8;
constexpr uint8_t kHf3Way = 0x02, kHfVolume = 0x10;

// forms is a mask of the accepted forms; min and max bound the number of a set command. idx picks
// the branch in the handlers and is not unique: "A", "+BLDN" and "D" share 0, and 4 means +CMER in
// the unit table but +CIEV and +CCWA in the result table. The search ends at an entry with empty
// text, so each table must keep one last.
struct tAtEntry {
  const char* text;
  uint8_t forms;
  uint8_t is_int;
  int16_t min, max;
  uint8_t idx;
};

constexpr tAtEntry btapp_ag_at_hf_cmd[] = {
    {"A", kAction, 0, 0, 0, 0},          {"+CHUP", kAction, 0, 0, 0, 1},   {"+CKPD", kAction | kSet, 1, 200, 200, 2},
    // +CLIP, +CMER and +CMEE also take the read form, which the read handler answers.
    {"+CLIP", kSet | kRead, 1, 0, 1, 3}, {"+CMER", kSet | kRead, 0, 0, 0, 4}, {"+CMEE", kSet | kRead, 1, 0, 1, 5},
    {"+BRSF", kSet, 1, 0, 32767, 6},     {"+CHLD", kTest, 0, 0, 0, 7},     {"+BLDN", kAction, 0, 0, 0, 0},
    {"D", kAction, 0, 0, 0, 0},          {"", 0, 0, 0, 0, 10},
};
constexpr tAtEntry btapp_ag_at_ag_unsol_rsp[] = {
    {"RING", kAction, 0, 0, 0, 8},   {"+CIEV", kAction, 0, 0, 0, 4}, {"+CCWA", kAction, 0, 0, 0, 4},
    {"+VGS", kAction, 0, 0, 0, 9},   {"", 0, 0, 0, 0, 10},
};

constexpr char kOk[] = "\r\nOK\r\n";
constexpr char kError[] = "\r\nERROR\r\n";
constexpr char kCmeError4[] = "\r\nCME ERROR: 4\r\n";
constexpr char kRing[] = "\r\nRING\r\n";
constexpr uint8_t kBrsfReply = 99;

void default_send(uint16_t handle, const char* p, uint16_t len) { bta_ag_ci_rx_write(handle, p, len); }
tBTAPP_AT_SEND g_send = default_send;

// May run twice for one line: +BRSF sends its result and then OK as separate writes.
void reply(tBTAPP_AT_CB* p_cb, const char* text) {
  g_send(p_cb->handle, text, static_cast<uint16_t>(std::strlen(text)));
  p_cb->done = 1;
}
void send_to(int32_t handle, const char* text, size_t len) {
  // Must come before the cast, which would turn -1 into handle 65535.
  if (handle < 0) return;
  g_send(static_cast<uint16_t>(handle), text, static_cast<uint16_t>(len));
}

uint8_t* unit(const tBTAPP_AT_CB* p_cb) { return btapp_ag_dualhf_cb.hf[p_cb->hf_idx & 1]; }

// The unit's service-level set-up is complete: the framework is told which
// unit it is (signal 62).
void setup_complete(tBTAPP_AT_CB* p_cb) {
  // Signals once per record; nothing here clears the flag, so a new connection needs a record with
  // it at 0.
  if (p_cb->setup_complete) return;
  p_cb->setup_complete = 1;
  btapp_ag_dualhf_notify_slc_up(btapp_ag_dualhf_cb.addr[p_cb->hf_idx & 1]);
}

// The unit's connection becomes the one in charge (second handle); the
// framework is told, with the mark of a button press taken over (signal 61).
void take_charge(tBTAPP_AT_CB* p_cb) {
  btapp_ag_dualhf_cb.second_handle = p_cb->handle;
  btapp_ag_dualhf_notify_app(btapp_ag_dualhf_cb.addr[p_cb->hf_idx & 1], p_cb->held);
}

void btapp_at_handle_set_cmd(tBTAPP_AT_CB* p_cb, const char* arg, const tAtEntry& e) {
  uint8_t* u = unit(p_cb);
  p_cb->done = 1;
  if (e.idx == 4) {  // +CMER
    int v[6] = {};
    int n = 0;
    // Reads up to six comma-separated numbers and stops at the first gap: "3,0,0,1" gives n = 4,
    // while "3,,0" stops at n = 1 and is answered with ERROR.
    for (const char* p = arg; n < 6 && *p;) {
      char* end = nullptr;
      const long x = std::strtol(p, &end, 10);
      if (end == p) break;
      v[n++] = static_cast<int>(x);
      p = *end == ',' ? end + 1 : end;
      if (*end != ',') break;
    }
    if (n <= 3) {
      reply(p_cb, kError);
      return;
    }
    if (v[0] != 3 || v[1] != 0 || v[2] != 0) return;
    if (v[3] == 0 || v[3] == 1) {
      u[2] = static_cast<uint8_t>(v[3]);
      // A unit without three-way calling completes its set-up here; one with it does so at
      // +CHLD=?. The test reads the features stored by +BRSF, so that command has to arrive first.
      if (!(u[3] & kHf3Way)) setup_complete(p_cb);
      reply(p_cb, kOk);
    } else {
      reply(p_cb, kCmeError4);
    }
    return;
  }
  if (e.idx == 2) {  // +CKPD=200 acts as the button press
    return;
  }
  const int16_t value = utl_str2int(arg);
  if (value < e.min || value > e.max) {
    reply(p_cb, kError);
    return;
  }
  if (e.idx == 5) u[0] = value > 0;
  if (e.idx == 3) u[1] = value > 0;
  if (e.idx == 6) {
    // Only the low byte is kept, which holds both bits tested later: 0x0112 is stored as 0x12,
    // with kHf3Way and kHfVolume set.
    u[3] = static_cast<uint8_t>(value);
    char t[32];
    std::snprintf(t, sizeof(t), "\r\n+BRSF: %d\r\n", kBrsfReply);
    reply(p_cb, t);
  }
  reply(p_cb, kOk);
}

void btapp_at_handle_read_cmd(tBTAPP_AT_CB* p_cb, const tAtEntry& e) {
  const uint8_t* u = unit(p_cb);
  char t[32] = {};
  if (e.idx == 5) std::snprintf(t, sizeof(t), "\r\n+CMEE: %d\r\n", u[0]);
  if (e.idx == 3) std::snprintf(t, sizeof(t), "\r\n+CLIP: %d\r\n", u[1]);
  if (e.idx == 4) std::snprintf(t, sizeof(t), "\r\n+CMER: 3,0,0,%d\r\n", u[2]);
  if (t[0] != '\0') reply(p_cb, t);
  p_cb->done = 1;
}

void btapp_at_handle_test_cmd(tBTAPP_AT_CB* p_cb, const tAtEntry& e) {
  if (e.idx != 7) return;
  char v[PROPERTY_VALUE_MAX];
  property_get("service.tzel.bt.3way_support", v, "");
  if (v[0] != '\0' && std::strcmp(v, "true") != 0) {
    reply(p_cb, "\r\n+CHLD: (0,1,2)\r\n");
  } else {
    setup_complete(p_cb);
    reply(p_cb, "\r\n+CHLD: (0,1,2,3)\r\n");
  }
  reply(p_cb, kOk);
}

void btapp_at_handle_evt(tBTAPP_AT_CB* p_cb, const char* text, size_t len, const tAtEntry& e) {
  tBTAPP_AG_DUALHF_CB& d = btapp_ag_dualhf_cb;
  const uint8_t me = p_cb->hf_idx & 1, other = me ^ 1;
  switch (e.idx) {
    case 0:
      take_charge(p_cb);
      p_cb->done = 1;
      break;
    case 2:
      if (!d.call_active) {
        take_charge(p_cb);
      } else if (!d.sco_up[me] && d.sco_up[other]) {
        send_to(d.handle, kOk, std::strlen(kOk));
        // Set before take_charge, which passes held on as the flag of signal 61.
        p_cb->held = 1;
        take_charge(p_cb);
      }
      p_cb->done = 1;
      break;
    case 4: {
      const bool three_way_result = std::strstr(text, "+CIEV: 3,") || std::strstr(text, "+CCWA") ||
                                    std::strstr(text, "+CIEV: 4,");
      // During a call, these results go in full only to units with three-way calling. Another unit
      // with indicators on gets just the "+CIEV: 4," part, and nothing when the text has none.
      if (d.call_active && three_way_result) {
        const int32_t handles[2] = {d.handle, d.second_handle};
        for (int i = 0; i < 2; ++i) {
          if (!d.hf[i][2]) continue;
          if (d.hf[i][3] & kHf3Way) {
            send_to(handles[i], text, len);
          } else if (const char* p4 = std::strstr(text, "\r\n+CIEV: 4,")) {
            const size_t left = len - static_cast<size_t>(p4 - text);
            // 14 is the length of "\r\n+CIEV: 4,1\r\n", so results that follow it in the same text
            // are cut off.
            send_to(handles[i], p4, left < 14 ? left : 14);
          }
        }
      } else {
        if (d.hf[0][2]) send_to(d.handle, text, len);
        if (d.hf[1][2]) send_to(d.second_handle, text, len);
      }
      if (std::strstr(text, "+CIEV: 2,1")) d.call_active = 1;
      // Call state changes only after the text was forwarded; clearing second_handle earlier would
      // keep the end of the call from the second unit.
      if (std::strstr(text, "+CIEV: 2,0")) {
        d.call_active = 0;
        d.second_handle = -1;
      }
      p_cb->done = 1;
      break;
    }
    case 8:
      // A unit with CLIP on gets the whole text, including whatever follows RING; the other gets a
      // bare RING.
      send_to(d.handle, d.hf[0][1] ? text : kRing, d.hf[0][1] ? len : std::strlen(kRing));
      send_to(d.second_handle, d.hf[1][1] ? text : kRing, d.hf[1][1] ? len : std::strlen(kRing));
      p_cb->done = 1;
      break;
    case 9: {
      const int32_t handles[2] = {d.handle, d.second_handle};
      // Headset-profile connections get the volume result regardless of features; others need the
      // kHfVolume bit.
      for (int i = 0; i < 2; ++i)
        if (d.service[i] == BTA_HSP_SERVICE_ID || (d.hf[i][3] & kHfVolume)) send_to(handles[i], text, len);
      p_cb->done = 1;
      break;
    }
    // +CHUP (idx 1) ends here with done still 0, so the caller sees it like an unmatched line.
    default:
      break;
  }
}

}  // namespace

int get_response_type(const char* p_text, uint16_t len) {
  const auto ends_with = [&](const char* tail) {
    const size_t n = std::strlen(tail);
    // The length test comes first, so a text shorter than the tail is never read before its start.
    return static_cast<size_t>(len) >= n && std::memcmp(p_text + len - n, tail, n) == 0;
  };
  if (ends_with("\r\nOK\r\n") || ends_with("\r\nERROR\r\n")) return 1;
  constexpr char kCme[] = "\r\n+CME ERROR";
  if (len >= sizeof(kCme) - 1 && std::memcmp(p_text, kCme, sizeof(kCme) - 1) == 0) return 2;
  return 0;
}

void reverse_bdaddr(const uint8_t* in, uint8_t* out) {
  // in and out must not overlap: out[0] takes in[5], so reversing in place would lose the first
  // byte before it is copied.
  for (size_t i = 0; i < BD_ADDR_LEN; ++i) out[i] = in[BD_ADDR_LEN - 1 - i];
}

// Null restores the default, so g_send can be called without a check.
void btapp_at_set_sender(tBTAPP_AT_SEND p_send) { g_send = p_send != nullptr ? p_send : default_send; }

// Example: "AT+CMEE=1\r" skips "AT", copies "+CMEE=1", matches "+CMEE" and leaves "=1", hence the
// set form with argument "1". The event handler gets the whole p_text and searches it with strstr,
// so the text needs a terminating NUL besides len.
void btapp_at_parse(tBTAPP_AT_CB* p_cb, const char* p_text, uint16_t len) {
  p_cb->done = 0;
  const tAtEntry* tbl = p_cb->direction ? btapp_ag_at_hf_cmd : btapp_ag_at_ag_unsol_rsp;
  p_cb->p_tbl = tbl;
  uint16_t i = 0;
  if (p_cb->direction) {
    for (; i + 1 < len; ++i)
      if ((p_text[i] == 'A' || p_text[i] == 'a') && (p_text[i + 1] == 'T' || p_text[i + 1] == 't')) break;
    if (i + 1 >= len) return;
    i += 2;
  } else {
    for (; i < len; ++i)
      if (p_text[i] == '+' || p_text[i] == 'R') break;
    if (i >= len) return;
  }
  // The command up to its carriage return, within the record's text.
  uint16_t n = 0;
  for (; i + n < len && n < sizeof(p_cb->cmd) - 1 && p_text[i + n] != '\r'; ++n) p_cb->cmd[n] = p_text[i + n];
  // A line without a carriage return, or with more than 511 characters before it, is left with
  // done at 0.
  if (i + n >= len || p_text[i + n] != '\r') return;
  p_cb->cmd[n] = '\0';
  const tAtEntry* e = tbl;
  // The table text only has to match the start of cmd, so "D5551234" finds "D"; the first match
  // wins.
  for (; e->text[0] != '\0'; ++e)
    if (utl_strucmp(e->text, p_cb->cmd) == 0) break;
  if (e->text[0] == '\0') {
    APPL_TRACE_DEBUG("bta_ag_at_parse: %d  Cmd NOT Found ! idx = %d", p_cb->direction, e->idx);
    return;
  }
  APPL_TRACE_DEBUG("\n FOUND A MATCH .... ");
  const char* after = p_cb->cmd + std::strlen(e->text);
  uint8_t form;
  const char* arg = after;
  if (after[0] == '?' && after[1] == '\0') {
    form = kRead;
  } else if (after[0] == '=' && after[1] == '?' && after[2] == '\0') {
    // Tested before the set form, which "=?" would also satisfy.
    form = kTest;
  } else if (after[0] == '=' && after[1] != '\0') {
    form = kSet;
    arg = after + 1;
  } else {
    // Anything else counts as an action, such as the digits after "D" or the ": 2,1" after
    // "+CIEV".
    form = kAction;
  }
  // A known command in a form it does not accept, such as +CHLD=1, also returns with done at 0.
  if (!(e->forms & form)) {
    APPL_TRACE_DEBUG("bta_ag_at_parse: %d  Cmd NOT Found! idx = %d", p_cb->direction, e->idx);
    return;
  }
  switch (form) {
    case kSet:
      APPL_TRACE_DEBUG("btapp_ag_at_parse set: %d  Cmd Found! idx = %d", p_cb->direction, e->idx);
      // The button press has its logic in the event handler, so the set form joins the plain +CKPD
      // there.
      if (e->idx == 2) {
        btapp_at_handle_evt(p_cb, p_text, len, *e);
        break;
      }
      btapp_at_handle_set_cmd(p_cb, arg, *e);
      break;
    case kRead:
      APPL_TRACE_DEBUG("btapp_ag_at_parse read: %d  Cmd Found! idx = %d", p_cb->direction, e->idx);
      btapp_at_handle_read_cmd(p_cb, *e);
      break;
    case kTest:
      APPL_TRACE_DEBUG("btapp_ag_at_parse test: %d  Cmd Found! idx = %d", p_cb->direction, e->idx);
      btapp_at_handle_test_cmd(p_cb, *e);
      break;
    default:
      APPL_TRACE_DEBUG("btapp_ag_at_parse evt: %d  Cmd Found! idx = %d", p_cb->direction, e->idx);
      btapp_at_handle_evt(p_cb, p_text, len, *e);
      break;
  }
}
