// AT commands of the headset and hands-free profiles as the audio gateway
// answers them, the result codes the upper layer sends through
// BTA_AgResult, the call indicators (+CIEV), the repeated RING and the
// actions that wait for a SCO link to open or close (HFP 1.5, 4.x; HSP 1.2,
// 4.x).
#include <cstdio>
#include <cstring>

#include "app/ag/bta_ag_co.h"
#include "app/ag/bta_ag_int.h"
#include "app/sys/utl.h"
#include "main/trace.h"
#include "stack/rfcomm/port_api.h"

// HSP commands.
enum : uint16_t { BTA_AG_HS_CMD_CKPD, BTA_AG_HS_CMD_VGS, BTA_AG_HS_CMD_VGM };
// Rows stand in the order of the enum above, because the parser hands the row index to the
// callback as the command number. Limits apply to BTA_AG_AT_INT entries in a SET: with 200 as both
// minimum and maximum, "+CKPD=200" passes and "+CKPD=199" is answered as an error. The "" row must
// stay last, since the parser's search stops there.
const tBTA_AG_AT_CMD bta_ag_hsp_cmd[] = {
    {"+CKPD", BTA_AG_AT_SET, BTA_AG_AT_INT, 200, 200},
    {"+VGS", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 15},
    {"+VGM", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 15},
    {"", BTA_AG_AT_NONE, BTA_AG_AT_STR, 0, 0},
};

// HFP commands.
enum : uint16_t {
  // These values are row numbers of bta_ag_hfp_cmd and indexes into bta_ag_hfp_cb_evt, so a new
  // command has to be added at the same position in all three places.
  BTA_AG_HF_CMD_A,
  BTA_AG_HF_CMD_D,
  BTA_AG_HF_CMD_VGS,
  BTA_AG_HF_CMD_VGM,
  BTA_AG_HF_CMD_CCWA,
  BTA_AG_HF_CMD_CHLD,
  BTA_AG_HF_CMD_CHUP,
  BTA_AG_HF_CMD_CIND,
  BTA_AG_HF_CMD_CLIP,
  BTA_AG_HF_CMD_CMER,
  BTA_AG_HF_CMD_VTS,
  BTA_AG_HF_CMD_BINP,
  BTA_AG_HF_CMD_BLDN,
  BTA_AG_HF_CMD_BVRA,
  BTA_AG_HF_CMD_BRSF,
  BTA_AG_HF_CMD_NREC,
  BTA_AG_HF_CMD_CNUM,
  BTA_AG_HF_CMD_BTRH,
  BTA_AG_HF_CMD_CLCC,
  BTA_AG_HF_CMD_COPS,
  BTA_AG_HF_CMD_CMEE,
  BTA_AG_HF_CMD_BIA,
  BTA_AG_HF_CMD_CBC,
  BTA_AG_HF_CMD_BCC,
  BTA_AG_HF_CMD_BCS,
  BTA_AG_HF_CMD_BAC,
};
// The parser takes the first row that matches, so a name that begins with another row's name would
// have to stand before it. Minimum and maximum are checked just for BTA_AG_AT_INT values:
// "+NREC=0" and "+BINP=1" are the sole accepted values of their commands, while the 20 of "+BIA"
// is not enforced by the parser but by hfp_bia.
const tBTA_AG_AT_CMD bta_ag_hfp_cmd[] = {
    {"A", BTA_AG_AT_NONE, BTA_AG_AT_STR, 0, 0},
    {"D", BTA_AG_AT_NONE | BTA_AG_AT_FREE, BTA_AG_AT_STR, 0, 0},
    {"+VGS", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 15},
    {"+VGM", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 15},
    {"+CCWA", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 1},
    {"+CHLD", BTA_AG_AT_SET | BTA_AG_AT_TEST, BTA_AG_AT_STR, 0, 0},
    {"+CHUP", BTA_AG_AT_NONE, BTA_AG_AT_STR, 0, 0},
    {"+CIND", BTA_AG_AT_READ | BTA_AG_AT_TEST, BTA_AG_AT_STR, 0, 0},
    {"+CLIP", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 1},
    {"+CMER", BTA_AG_AT_SET, BTA_AG_AT_STR, 0, 0},
    {"+VTS", BTA_AG_AT_SET, BTA_AG_AT_STR, 0, 0},
    {"+BINP", BTA_AG_AT_SET, BTA_AG_AT_INT, 1, 1},
    {"+BLDN", BTA_AG_AT_NONE, BTA_AG_AT_STR, 0, 0},
    {"+BVRA", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 1},
    {"+BRSF", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 32767},
    {"+NREC", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 0},
    {"+CNUM", BTA_AG_AT_NONE, BTA_AG_AT_STR, 0, 0},
    {"+BTRH", BTA_AG_AT_SET | BTA_AG_AT_READ, BTA_AG_AT_INT, 0, 2},
    {"+CLCC", BTA_AG_AT_NONE, BTA_AG_AT_STR, 0, 0},
    {"+COPS", BTA_AG_AT_SET | BTA_AG_AT_READ, BTA_AG_AT_STR, 0, 0},
    {"+CMEE", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 1},
    {"+BIA", BTA_AG_AT_SET, BTA_AG_AT_STR, 0, 20},
    {"+CBC", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 100},
    {"+BCC", BTA_AG_AT_NONE, BTA_AG_AT_STR, 0, 0},
    {"+BCS", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 32767},
    {"+BAC", BTA_AG_AT_SET, BTA_AG_AT_STR, 0, 0},
    {"", BTA_AG_AT_NONE, BTA_AG_AT_STR, 0, 0},
};

namespace {

// Events of the HSP and HFP commands (0: none).
constexpr uint8_t bta_ag_hsp_cb_evt[] = {BTA_AG_AT_CKPD_EVT, BTA_AG_SPK_EVT, BTA_AG_MIC_EVT};
// Indexed by command number. A 0 marks commands that are not reported upwards; at_report drops
// that event, so the handler has to do whatever the command needs by itself.
constexpr uint8_t bta_ag_hfp_cb_evt[] = {
    BTA_AG_AT_A_EVT,    BTA_AG_AT_D_EVT,    BTA_AG_SPK_EVT,     BTA_AG_MIC_EVT,    0,
    BTA_AG_AT_CHLD_EVT, BTA_AG_AT_CHUP_EVT, BTA_AG_AT_CIND_EVT, 0,                 0,
    BTA_AG_AT_VTS_EVT,  BTA_AG_AT_BINP_EVT, BTA_AG_AT_BLDN_EVT, BTA_AG_AT_BVRA_EVT, 0,
    BTA_AG_AT_NREC_EVT, BTA_AG_AT_CNUM_EVT, BTA_AG_AT_BTRH_EVT, BTA_AG_AT_CLCC_EVT, BTA_AG_AT_COPS_EVT,
    0,                  0,                  BTA_AG_AT_CBC_EVT,  0,                 0,
    0,
};
// The minus one leaves out the "" row: 27 table rows against 26 events. This catches a missing
// entry but not two swapped ones.
static_assert(sizeof(bta_ag_hfp_cb_evt) == sizeof(bta_ag_hfp_cmd) / sizeof(bta_ag_hfp_cmd[0]) - 1);

// Result table.
enum : uint8_t {
  // These values index bta_ag_result_tbl, so both lists share one order. BTA_AG_RES_NUM has to
  // stay last: it sizes the table and bounds the code in bta_ag_send_result.
  BTA_AG_RES_OK,
  BTA_AG_RES_ERROR,
  BTA_AG_RES_RING,
  BTA_AG_RES_VGS,
  BTA_AG_RES_VGM,
  BTA_AG_RES_CCWA,
  BTA_AG_RES_CHLD,
  BTA_AG_RES_CIND,
  BTA_AG_RES_CLIP,
  BTA_AG_RES_CIEV,
  BTA_AG_RES_BINP,
  BTA_AG_RES_BVRA,
  BTA_AG_RES_BRSF,
  BTA_AG_RES_BSIR,
  BTA_AG_RES_CNUM,
  BTA_AG_RES_BTRH,
  BTA_AG_RES_CLCC,
  BTA_AG_RES_COPS,
  BTA_AG_RES_CMEE,
  BTA_AG_RES_BCS,
  BTA_AG_RES_UNAT,
  BTA_AG_RES_NUM,
};
// Decides which argument of bta_ag_send_result is appended to the prefix: none, the integer or the
// string.
constexpr uint8_t kFmtNone = 0, kFmtInt = 1, kFmtStr = 2;
struct tResult {
  const char* p_res;
  uint8_t fmt;
};
// The size is fixed by BTA_AG_RES_NUM, so a forgotten row would still compile and leave a null
// prefix at the end. The last row has an empty prefix: BTA_AG_RES_UNAT sends the upper layer's
// text as it is.
constexpr tResult bta_ag_result_tbl[BTA_AG_RES_NUM] = {
    {"OK", kFmtNone},       {"ERROR", kFmtNone},    {"RING", kFmtNone},     {"+VGS: ", kFmtInt},
    {"+VGM: ", kFmtInt},    {"+CCWA: ", kFmtStr},   {"+CHLD: ", kFmtStr},   {"+CIND: ", kFmtStr},
    {"+CLIP: ", kFmtStr},   {"+CIEV: ", kFmtStr},   {"+BINP: ", kFmtStr},   {"+BVRA: ", kFmtInt},
    {"+BRSF: ", kFmtInt},   {"+BSIR: ", kFmtInt},   {"+CNUM: ", kFmtStr},   {"+BTRH: ", kFmtInt},
    {"+CLCC: ", kFmtStr},   {"+COPS: ", kFmtStr},   {"+CME ERROR: ", kFmtInt}, {"+BCS: ", kFmtInt},
    {"", kFmtStr},
};

// Result code of BTA_AgResult -> result-table entry and call-setup value
// (0xFF: none).
constexpr uint8_t bta_ag_trans_result[] = {
    BTA_AG_RES_VGS,  BTA_AG_RES_VGM,  BTA_AG_RES_BSIR, BTA_AG_RES_CIND, BTA_AG_RES_BINP, BTA_AG_RES_CIEV,
    BTA_AG_RES_BVRA, BTA_AG_RES_CNUM, BTA_AG_RES_BTRH, BTA_AG_RES_CLCC, BTA_AG_RES_COPS, 0,
    0,               BTA_AG_RES_CCWA, 0,               0,               0,               0,
    0,               0,               BTA_AG_RES_UNAT,
};
// Indexed by the result code, it gives the new value of indicator 2. Entries 11 and 13 give 1,
// entry 14 gives 2 and entry 15 gives 3; the remaining entries put the indicator back to 0.
constexpr uint8_t bta_ag_callsetup_ind_tbl[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 2, 3, 0, 0, 0, 0, 0};

// Positions, counted from 1, in the +CIND list of bta_ag_cfg.cpp: "call" is first, "callsetup"
// second and "callheld" seventh. Reordering that list means changing these too.
constexpr uint16_t kIndCall = 1, kIndCallsetup = 2, kIndCallheld = 7;
// Highest indicator number that +BIA can address. It also keeps the shifts into the 32-bit mask in
// range, the highest bit used being bit 20.
constexpr int kMaxBiaInd = 20;

// Builds the event on the stack, so the pointer given to bta_ag_report is good only for the
// duration of that call. Text longer than the event's string field is cut, and a null argument
// leaves the zeroed, empty string. Event 0 means the command has nothing to report.
void at_report(tBTA_AG_SCB* p_scb, uint8_t event, const char* p_arg, int16_t int_arg, uint8_t idx) {
  if (event == 0) return;
  tBTA_AG val{};
  if (p_arg != nullptr) std::snprintf(val.val.str, sizeof(val.val.str), "%s", p_arg);
  val.val.num = static_cast<uint16_t>(int_arg);
  val.val.idx = idx;
  bta_ag_report(p_scb, event, &val);
}

// A block without a port handle drops the text quietly. The +BTRH handler depends on this when it
// writes to every block in use, whether connected or not.
void write_port(tBTA_AG_SCB* p_scb, const char* p, size_t len) {
  uint16_t written = 0;
  if (p_scb->conn_handle == 0) return;
  PORT_WriteData(p_scb->conn_handle, reinterpret_cast<const uint8_t*>(p), static_cast<uint16_t>(len), &written);
}

}  // namespace

// ---------------------------------------------------------------- sending

void bta_ag_send_result(tBTA_AG_SCB* p_scb, uint8_t code, const char* p_arg, int16_t int_arg) {
  // The code indexes the table below, so anything from BTA_AG_RES_NUM upwards is dropped before
  // the lookup.
  if (code >= BTA_AG_RES_NUM) return;
  char buf[BTA_AG_AT_MAX_LEN + 16];
  const tResult& r = bta_ag_result_tbl[code];
  // n is the running length: each later piece is written at buf + n with what is left of the
  // buffer as its limit.
  int n = std::snprintf(buf, sizeof(buf), "\r\n%s", r.p_res);
  // Headset gains are "+VGS=n" (HSP 1.2, 4.7).
  if (p_scb->conn_service == BTA_AG_HSP && (code == BTA_AG_RES_VGS || code == BTA_AG_RES_VGM)) buf[6] = '=';
  if (r.fmt == kFmtInt) {
    n += std::snprintf(buf + n, sizeof(buf) - n, "%d", int_arg);
  } else if (r.fmt == kFmtStr && p_arg != nullptr) {
    // The precision keeps n honest, since snprintf returns the length it wanted to write, not the
    // length written. The longest string prefix has 7 characters, so 2 + 7 + BTA_AG_AT_MAX_LEN + 2
    // is at most BTA_AG_AT_MAX_LEN + 11, which fits the 16 spare bytes with the terminator.
    // Without the limit, sizeof(buf) - n could wrap around and the port would read past buf.
    n += std::snprintf(buf + n, sizeof(buf) - n, "%.*s", static_cast<int>(BTA_AG_AT_MAX_LEN), p_arg);
  }
  n += std::snprintf(buf + n, sizeof(buf) - n, "\r\n");
  APPL_TRACE_DEBUG("bta_ag_send_result: %d (%d bytes)", code, n);
  write_port(p_scb, buf, static_cast<size_t>(n));
}

void bta_ag_send_ok(tBTA_AG_SCB* p_scb) { bta_ag_send_result(p_scb, BTA_AG_RES_OK, nullptr, 0); }

// The numeric "+CME ERROR" form is used only on a hands-free connection whose peer switched it on
// with +CMEE=1. In the other cases errcode is dropped and a plain "ERROR" goes out, so callers can
// pass a code regardless of the profile.
void bta_ag_send_error(tBTA_AG_SCB* p_scb, uint16_t errcode) {
  if (p_scb->conn_service == BTA_AG_HFP && p_scb->cmee_enabled)
    bta_ag_send_result(p_scb, BTA_AG_RES_CMEE, nullptr, static_cast<int16_t>(errcode));
  else
    bta_ag_send_result(p_scb, BTA_AG_RES_ERROR, nullptr, 0);
}

// The three call indicators are cached in the block, and an unchanged value is sent again only
// when on_demand is set. Other indicators have no cache here and go out on each call, unless
// masked or reporting is off.
void bta_ag_send_ind(tBTA_AG_SCB* p_scb, uint16_t id, uint16_t value, BOOLEAN on_demand) {
  // Indicators the peer switched off are not sent, apart from call, call
  // setup and call held (HFP 1.5, 4.33.2: +BIA cannot switch those off).
  if (id > 0 && id <= kMaxBiaInd && (p_scb->bia_masked_out & (1u << id)) && id != kIndCall && id != kIndCallsetup &&
      id != kIndCallheld)
    return;
  if (id == kIndCall) {
    if (!on_demand && p_scb->call_ind == value) return;
    p_scb->call_ind = static_cast<uint8_t>(value);
  } else if (id == kIndCallsetup) {
    if (!on_demand && p_scb->callsetup_ind == value) return;
    p_scb->callsetup_ind = static_cast<uint8_t>(value);
  } else if (id == kIndCallheld) {
    // The +CHLD=2 handler stores 3 here, a value outside the advertised range 0 to 2, so that this
    // comparison fails and the next real value is sent even if it repeats the previous one.
    if (!on_demand && p_scb->callheld_ind == value) return;
    p_scb->callheld_ind = static_cast<uint8_t>(value);
  }
  // Checked after the caches are updated, so the stored call state stays current while the peer
  // has reporting switched off.
  if (!p_scb->cmer_enabled) return;
  char str[16];
  // Two 16-bit numbers need at most "65535,65535", 11 characters and the terminator, which fits
  // the 16 bytes.
  std::snprintf(str, sizeof(str), "%u,%u", id, value);
  bta_ag_send_result(p_scb, BTA_AG_RES_CIEV, str, 0);
}

// Turns a call result into +CIEV lines for indicators 1 and 2, sending just what changed, with
// call before call setup. With call 0 and call setup 1 stored, a result that sets call to 1 and
// has table entry 0 sends "1,1" and then "2,0"; repeating it sends nothing. The +BIA mask is not
// consulted, as these two cannot be switched off.
void bta_ag_send_call_inds(tBTA_AG_SCB* p_scb, uint8_t result) {
  uint8_t call = p_scb->call_ind;
  if (result == BTA_AG_IN_CALL_CONN_RES || result == BTA_AG_OUT_CALL_CONN_RES || result == BTA_AG_IN_CALL_HELD_RES)
    call = 1;
  else if (result == BTA_AG_END_CALL_RES)
    call = 0;
  // A result that is neither a connect, a held call nor an end keeps the stored value, so for
  // example an alerting result moves only the call setup indicator.
  if (call != p_scb->call_ind) {
    p_scb->call_ind = call;
    if (p_scb->cmer_enabled) {
      char str[8];
      std::snprintf(str, sizeof(str), "1,%u", call);
      bta_ag_send_result(p_scb, BTA_AG_RES_CIEV, str, 0);
    }
  }
  // A result beyond the table leaves call setup as it was, though the call indicator above may
  // already have been sent.
  if (result >= sizeof(bta_ag_callsetup_ind_tbl)) return;
  const uint8_t callsetup = bta_ag_callsetup_ind_tbl[result];
  if (callsetup != p_scb->callsetup_ind) {
    p_scb->callsetup_ind = callsetup;
    if (p_scb->cmer_enabled) {
      char str[8];
      std::snprintf(str, sizeof(str), "2,%u", callsetup);
      bta_ag_send_result(p_scb, BTA_AG_RES_CIEV, str, 0);
    }
  }
}

// In-band ringing also requires that no other control block is open. The answer can therefore
// change between two calls, and callers ask again each time instead of keeping it.
BOOLEAN bta_ag_inband_enabled(const tBTA_AG_SCB* p_scb) {
  return p_scb->inband_enabled && !bta_ag_other_scb_open(p_scb);
}

// Sends one RING, plus the caller's number when a hands-free peer enabled +CLIP and a number is
// stored, and then starts act_timer for the next round. The ringing goes on until the timer is
// stopped, which the connect and end results do in both profiles and the held result does for HFP.
// The data argument is unused, so callers may pass nullptr.
void bta_ag_send_ring(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  bta_ag_send_result(p_scb, BTA_AG_RES_RING, nullptr, 0);
  if (p_scb->conn_service == BTA_AG_HFP && p_scb->clip_enabled && p_scb->clip[0] != '\0')
    bta_ag_send_result(p_scb, BTA_AG_RES_CLIP, p_scb->clip, 0);
  p_scb->act_timer.type = BTA_AG_RING_TOUT_EVT;
  bta_sys_start_timer(&p_scb->act_timer, BTA_AG_RING_TOUT_EVT, BTA_AG_RING_TOUT_MS);
}

// ---------------------------------------------------------------- commands

void bta_ag_at_hsp_cback(void* p_user, uint16_t cmd, uint8_t arg_type, char* p_arg, int16_t int_arg) {
  auto* p_scb = static_cast<tBTA_AG_SCB*>(p_user);
  APPL_TRACE_DEBUG("AT cmd:%d arg_type:%d arg:%d arg:%s", cmd, arg_type, int_arg, p_arg);
  // The OK goes out before the report, so it comes ahead of anything the upper layer sends in
  // reaction to the event.
  bta_ag_send_ok(p_scb);
  if (cmd < sizeof(bta_ag_hsp_cb_evt)) at_report(p_scb, bta_ag_hsp_cb_evt[cmd], p_arg, int_arg, 0);
}

namespace {

// +CMER=mode,keyp,disp,ind: up to four numbers, missing ones -1.
void hfp_cmer(tBTA_AG_SCB* p_scb, const char* p_arg) {
  // Starting at -1 lets an absent or empty field be told from a real 0: "3,,,1" gives 3, -1, -1,
  // 1, which is accepted because only the first and fourth are required.
  int16_t v[4] = {-1, -1, -1, -1};
  const char* p = p_arg;
  for (int i = 0; i < 4 && p != nullptr; ++i) {
    char field[8] = {};
    const char* comma = std::strchr(p, ',');
    const size_t n = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
    // At most 7 characters are copied, so the zero-filled field stays terminated for utl_str2int.
    if (n > 0 && n < sizeof(field)) {
      std::memcpy(field, p, n);
      v[i] = utl_str2int(field);
    } else if (n >= sizeof(field)) {
      v[i] = -1;  // longer than any valid number
    }
    // p becomes null after the last field. If it is still set once four fields are read, more text
    // or a trailing comma followed: "3,0,0,1," is refused.
    p = comma ? comma + 1 : nullptr;
  }
  if (p != nullptr || v[0] < 0 || v[3] < 0) {
    // A fifth field, or no mode or indicator switch.
    bta_ag_send_error(p_scb, BTA_AG_ERR_INVALID_CHAR);
    return;
  }
  // Only mode 3 with an indicator switch of 0 or 1 changes the setting. Other well-formed values
  // are still answered with OK but leave cmer_enabled as it was.
  if (v[0] == 3 && (v[3] == 0 || v[3] == 1)) p_scb->cmer_enabled = static_cast<uint8_t>(v[3]);
  bta_ag_send_ok(p_scb);
  // When both sides support three-way calling the service-level connection is not opened yet: the
  // peer is expected to ask +CHLD=? next, and that handler opens it. Otherwise this command is the
  // last step. The svc_conn test keeps a later +CMER from opening it twice.
  if (!p_scb->svc_conn && !((p_scb->features & BTA_AG_FEAT_3WAY) && (p_scb->peer_features & BTA_AG_PEER_FEAT_3WAY)))
    bta_ag_svc_conn_open(p_scb, nullptr);
}

// +BIA=a,b,...: "0" off, "1" on, empty leaves an indicator (1..20).
void hfp_bia(tBTA_AG_SCB* p_scb, const char* p_arg) {
  // Works on a copy, so a line with an error in its tenth field leaves the earlier settings
  // untouched.
  uint32_t mask = p_scb->bia_masked_out;
  int ind = 1;
  // The loop step advances ind after every field, also through the continue of an empty one. For
  // "0,,1" it sets bit 1, leaves bit 2 alone and clears bit 3. A set bit means switched off.
  for (const char* p = p_arg; *p != '\0'; ++ind) {
    if (ind > kMaxBiaInd) {
      bta_ag_send_error(p_scb, BTA_AG_ERR_INV_INDEX);
      return;
    }
    if (*p == ',') {
      ++p;
      continue;
    }
    // A field has to be exactly one character followed by a comma or the end of the text, so "10"
    // or "2" is refused. Reading p[1] is fine because *p is not the terminator here.
    if ((*p != '0' && *p != '1') || (p[1] != ',' && p[1] != '\0')) {
      bta_ag_send_error(p_scb, BTA_AG_ERR_INV_INDEX);
      return;
    }
    if (*p == '0')
      mask |= 1u << ind;
    else
      mask &= ~(1u << ind);
    // Steps over the digit and its comma, or over the digit alone at the end of the text, so that
    // p lands on the terminator and the loop ends.
    p += p[1] == ',' ? 2 : 1;
  }
  // Bits of call, call setup and call held may be stored too; bta_ag_send_ind ignores them when it
  // sends.
  p_scb->bia_masked_out = mask;
  bta_ag_send_ok(p_scb);
}

}  // namespace

// Answers a command in one of two ways. Either the OK is sent here, before the event is reported,
// or only the event is reported and the final answer comes later as a result from the upper layer.
// Sending an OK in both places would answer one command twice. Commands the local features do not
// cover are refused without a report.
void bta_ag_at_hfp_cback(void* p_user, uint16_t cmd, uint8_t arg_type, char* p_arg, int16_t int_arg) {
  auto* p_scb = static_cast<tBTA_AG_SCB*>(p_user);
  APPL_TRACE_DEBUG("HFP AT cmd:%d arg_type:%d arg:%d arg:%s", cmd, arg_type, int_arg, p_arg);
  // Guards the event table lookup; the table holds single bytes, so sizeof is its number of
  // entries.
  if (cmd >= sizeof(bta_ag_hfp_cb_evt)) return;
  const uint8_t event = bta_ag_hfp_cb_evt[cmd];
  const uint32_t feat = p_scb->features;
  const uint16_t peer = p_scb->peer_features;
  switch (cmd) {
    case BTA_AG_HF_CMD_A:
    case BTA_AG_HF_CMD_VGS:
    case BTA_AG_HF_CMD_VGM:
    case BTA_AG_HF_CMD_CHUP:
    case BTA_AG_HF_CMD_CBC:
      bta_ag_send_ok(p_scb);
      at_report(p_scb, event, p_arg, int_arg, 0);
      break;
    case BTA_AG_HF_CMD_D:
      if (p_arg[0] == '>') {
        // Memory dial: ">" and digits (a trailing ';' of a voice call allowed).
        bool ok = p_arg[1] != '\0';
        // Accepts ">12" and ">12;" but not ">1;2", since a semicolon counts only as the last
        // character.
        for (const char* p = p_arg + 1; *p; ++p)
          if (!((*p >= '0' && *p <= '9') || (*p == ';' && p[1] == '\0'))) ok = false;
        if (!ok) {
          bta_ag_send_error(p_scb, BTA_AG_ERR_INV_CHAR_IN_DSTR);
          break;
        }
      } else if (p_arg[0] == 'V' || p_arg[0] == 'v') {
        // Dialling text that starts with V needs the VOIP feature on both sides, so a peer that
        // did not announce it in +BRSF is refused.
        if (!((peer & BTA_AG_PEER_FEAT_VOIP) && (feat & BTA_AG_FEAT_VOIP))) {
          bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
          break;
        }
      } else if (p_arg[0] == '\0' || !utl_isdialstr(p_arg)) {
        bta_ag_send_error(p_scb, BTA_AG_ERR_INV_CHAR_IN_DSTR);
        break;
      }
      at_report(p_scb, event, p_arg, int_arg, 0);  // the upper layer answers
      break;
    case BTA_AG_HF_CMD_CCWA:
      p_scb->ccwa_enabled = static_cast<uint8_t>(int_arg);
      bta_ag_send_ok(p_scb);
      break;
    case BTA_AG_HF_CMD_CLIP:
      p_scb->clip_enabled = static_cast<uint8_t>(int_arg);
      bta_ag_send_ok(p_scb);
      break;
    case BTA_AG_HF_CMD_CMEE:
      if (!(feat & BTA_AG_FEAT_EXTERR)) {
        bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
        break;
      }
      p_scb->cmee_enabled = static_cast<uint8_t>(int_arg);
      bta_ag_send_ok(p_scb);
      break;
    case BTA_AG_HF_CMD_CHLD:
      if (arg_type == BTA_AG_AT_TEST) {
        // The list with call-specific operations such as "1x" is offered only if the peer's
        // version is at least 1.5 and both sides announced the feature; otherwise the plain list
        // goes out.
        const bool ecc = p_scb->peer_version >= BTA_AG_VERSION_1_5 && (feat & BTA_AG_FEAT_ECC) &&
                         (peer & BTA_AG_PEER_FEAT_ECC);
        bta_ag_send_result(p_scb, BTA_AG_RES_CHLD, ecc ? p_bta_ag_cfg->chld_val_ecc : p_bta_ag_cfg->chld_val, 0);
        bta_ag_send_ok(p_scb);
        bta_ag_svc_conn_open(p_scb, nullptr);
      } else {
        int idx = 0;
        // The first character is the operation, the rest an optional call number: "2" gives idx 0,
        // meaning no particular call, and "12" gives operation 1 on call 2. Numbers outside 0 to
        // 254 also become 0, so the later cast to uint8_t loses nothing.
        if (p_arg[0] != '\0' && p_arg[1] != '\0') {
          idx = utl_str2int(p_arg + 1);
          if (idx < 0 || idx > 254) idx = 0;
        }
        if (idx != 0 && !((feat & BTA_AG_FEAT_ECC) && (peer & BTA_AG_PEER_FEAT_ECC))) {
          bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
          break;
        }
        if (p_arg[0] == '2') {
          // Hold and swap: the next call-held indication of every block
          // with an active call is sent whatever its value.
          for (auto& scb : bta_ag_cb.scb)
            if (scb.in_use && scb.call_ind == 1 && scb.callsetup_ind == 0) scb.callheld_ind = 3;
        }
        // No OK is sent at this point; the report leaves the outcome of the operation to the upper
        // layer.
        at_report(p_scb, event, p_arg, int_arg, static_cast<uint8_t>(idx));
      }
      break;
    case BTA_AG_HF_CMD_CIND:
      if (arg_type == BTA_AG_AT_TEST) {
        bta_ag_send_result(p_scb, BTA_AG_RES_CIND, p_bta_ag_cfg->cind_info, 0);
        bta_ag_send_ok(p_scb);
      } else {
        at_report(p_scb, event, p_arg, int_arg, 0);  // the upper layer sends the values
      }
      break;
    case BTA_AG_HF_CMD_CMER:
      hfp_cmer(p_scb, p_arg);
      break;
    case BTA_AG_HF_CMD_VTS:
      if (std::strlen(p_arg) != 1) {
        bta_ag_send_error(p_scb, BTA_AG_ERR_INVALID_CHAR);
        break;
      }
      bta_ag_send_ok(p_scb);
      at_report(p_scb, event, p_arg, int_arg, 0);
      break;
    case BTA_AG_HF_CMD_BINP:
      if (!(feat & BTA_AG_FEAT_VTAG)) {
        bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
        break;
      }
      at_report(p_scb, event, p_arg, int_arg, 0);
      break;
    case BTA_AG_HF_CMD_BLDN:
    case BTA_AG_HF_CMD_CNUM:
      at_report(p_scb, event, p_arg, int_arg, 0);
      break;
    case BTA_AG_HF_CMD_BVRA:
    case BTA_AG_HF_CMD_NREC:
      if (!(feat & (cmd == BTA_AG_HF_CMD_BVRA ? BTA_AG_FEAT_VREC : BTA_AG_FEAT_ECNR))) {
        bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
        break;
      }
      bta_ag_send_ok(p_scb);
      at_report(p_scb, event, p_arg, int_arg, 0);
      break;
    case BTA_AG_HF_CMD_BRSF:
      // Replaces the peer's feature bits, which later decide the +CHLD, dialling and +CMER
      // handling, so those commands depend on +BRSF having come first.
      p_scb->peer_features = static_cast<uint16_t>(int_arg);
      bta_ag_send_result(p_scb, BTA_AG_RES_BRSF, nullptr, static_cast<int16_t>(feat & BTA_AG_BSRF_FEAT_MASK));
      bta_ag_send_ok(p_scb);
      break;
    case BTA_AG_HF_CMD_CLCC:
      if (!(feat & BTA_AG_FEAT_ECS)) {
        bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
        break;
      }
      at_report(p_scb, event, p_arg, int_arg, 0);
      break;
    case BTA_AG_HF_CMD_BTRH:
      if (!(feat & BTA_AG_FEAT_BTRH)) {
        bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
        break;
      }
      if (arg_type == BTA_AG_AT_READ) {
        // A read carries no value of its own, so the number 3, outside the settable range 0 to 2,
        // tells the upper layer that this is a query. The answer returns through BTA_AG_BTRH_RES.
        at_report(p_scb, event, p_arg, 3, 0);
      } else {
        // The new state concerns every connected peer, so each block in use gets the +BTRH line,
        // while the OK goes only to the one that sent the command.
        for (auto& scb : bta_ag_cb.scb)
          if (scb.in_use) bta_ag_send_result(&scb, BTA_AG_RES_BTRH, nullptr, int_arg);
        bta_ag_send_ok(p_scb);
        at_report(p_scb, event, p_arg, int_arg, 0);
      }
      break;
    case BTA_AG_HF_CMD_COPS:
      // Setting the operator name format is just acknowledged, without a report; the read form is
      // reported, and the upper layer supplies the name.
      if (arg_type == BTA_AG_AT_SET)
        bta_ag_send_ok(p_scb);
      else
        at_report(p_scb, event, p_arg, int_arg, 0);
      break;
    case BTA_AG_HF_CMD_BIA:
      hfp_bia(p_scb, p_arg);
      break;
    case BTA_AG_HF_CMD_BCC:
    case BTA_AG_HF_CMD_BCS:
    case BTA_AG_HF_CMD_BAC:
    default:
      break;
  }
}

// For an unknown command p_arg is the text after "AT"; for a line broken off by ESC or Ctrl-Z it
// is everything gathered, control character included. The parser passes FALSE for a forbidden
// argument type, a value out of range or an overlong line, and those end in an error even when
// BTA_AG_FEAT_UNAT is set.
void bta_ag_at_err_cback(void* p_user, BOOLEAN unknown, char* p_arg) {
  auto* p_scb = static_cast<tBTA_AG_SCB*>(p_user);
  if (unknown && (p_arg == nullptr || p_arg[0] == '\0')) {
    APPL_TRACE_DEBUG("Empty AT cmd string received");
    bta_ag_send_ok(p_scb);
    return;
  }
  if (unknown && (p_scb->features & BTA_AG_FEAT_UNAT)) {
    at_report(p_scb, BTA_AG_AT_UNAT_EVT, p_arg, 0, 0);
    return;
  }
  bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
}

// ---------------------------------------------------------------- results

namespace {

// Lets one answer be spread over several results: each sends its line if it has text, and only the
// one flagged BTA_AG_OK_DONE adds the final OK. A list of calls is thus several results with the
// flag on the last. An error result sends no text.
void send_text_or_error(tBTA_AG_SCB* p_scb, uint8_t code, const tBTA_AG_RES_DATA& d) {
  if (d.ok_flag == BTA_AG_OK_ERROR) {
    bta_ag_send_error(p_scb, d.errcode);
    return;
  }
  if (d.str[0] != '\0') bta_ag_send_result(p_scb, code, d.str, 0);
  if (d.ok_flag == BTA_AG_OK_DONE) bta_ag_send_ok(p_scb);
}

bool no_sco(const tBTA_AG_SCB* p_scb) { return (p_scb->features & BTA_AG_FEAT_NOSCO) != 0; }

// Stores the caller's number, then either rings at once or first opens the SCO link for an in-band
// tone and leaves the RING to bta_ag_post_sco_open.
void hfp_incall(tBTA_AG_SCB* p_scb, const tBTA_AG_RES_DATA& d) {
  bta_sys_sco_use(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
  // Number types 128 to 175 and 255 are kept, anything else becomes 129: 145 stays 145, while 100
  // and 176 turn into 129.
  const int type = (d.num >= 128 && d.num <= 175) || d.num == 255 ? d.num : 129;
  APPL_TRACE_DEBUG("CLIP type :%d", type);
  if (d.str[0] != '\0')
    std::snprintf(p_scb->clip, sizeof(p_scb->clip), "%.*s,%d", static_cast<int>(BTA_AG_AT_MAX_LEN - 5), d.str, type);
  else
    p_scb->clip[0] = '\0';
  // The previous call is still waiting for its link to close before its end is indicated. The new
  // call is only noted here, and bta_ag_post_sco_close then indicates the end first and the
  // incoming call second; sending now would reverse them.
  if (p_scb->post_sco == BTA_AG_POST_SCO_CALL_END) {
    p_scb->post_sco = BTA_AG_POST_SCO_CALL_END_INCALL;
    return;
  }
  bta_ag_send_call_inds(p_scb, BTA_AG_IN_CALL_RES);
  if (bta_ag_sco_is_open(p_scb) || !bta_ag_inband_enabled(p_scb) || no_sco(p_scb)) {
    bta_ag_send_ring(p_scb, nullptr);
  } else {
    // Set before the open request, so that the open event finds what it has to do.
    p_scb->post_sco = BTA_AG_POST_SCO_RING;
    bta_ag_sco_open(p_scb, nullptr);
  }
}

void hfp_result(tBTA_AG_SCB* p_scb, uint8_t result, const tBTA_AG_RES_DATA& d) {
  APPL_TRACE_DEBUG("bta_ag_hfp_result : res = %d", result);
  const uint8_t code = result < sizeof(bta_ag_trans_result) ? bta_ag_trans_result[result] : 0;
  const bool audio_here = d.audio_handle == bta_ag_scb_to_idx(p_scb);
  switch (result) {
    case BTA_AG_SPK_RES:
    case BTA_AG_MIC_RES:
      bta_ag_send_result(p_scb, code, nullptr, static_cast<int16_t>(d.num));
      break;
    case BTA_AG_INBAND_RING_RES:
      p_scb->inband_enabled = d.state;
      APPL_TRACE_DEBUG("inband_enabled set to %d", p_scb->inband_enabled);
      bta_ag_send_result(p_scb, code, nullptr, d.state);
      break;
    case BTA_AG_BVRA_RES:
      bta_ag_send_result(p_scb, code, nullptr, d.state);
      break;
    case BTA_AG_CIND_RES:
      // "call,callsetup,..." as digits.
      if (std::strlen(d.str) >= 3) {
        // Takes over the upper layer's values by position, one digit each: "1,0,..." stores call 1
        // and call setup 0. Later changes are then compared with what the peer was just told.
        p_scb->call_ind = static_cast<uint8_t>(d.str[0] - '0');
        p_scb->callsetup_ind = static_cast<uint8_t>(d.str[2] - '0');
      }
      APPL_TRACE_DEBUG("cind call:%d callsetup:%d", p_scb->call_ind, p_scb->callsetup_ind);
      bta_ag_send_result(p_scb, code, d.str, 0);
      bta_ag_send_ok(p_scb);
      break;
    case BTA_AG_IND_RES:
      // Passes TRUE, so an indicator the upper layer asks for is sent even if its value has not
      // changed.
      bta_ag_send_ind(p_scb, d.ind_id, d.ind_value, TRUE);
      break;
    case BTA_AG_BTRH_RES:
      if (d.ok_flag == BTA_AG_OK_ERROR) {
        bta_ag_send_error(p_scb, d.errcode);
      } else {
        // The value 4 stands for no state to report: the +BTRH line is left out and only the OK,
        // if flagged, is sent.
        if (d.num != 4) bta_ag_send_result(p_scb, code, nullptr, static_cast<int16_t>(d.num));
        if (d.ok_flag == BTA_AG_OK_DONE) bta_ag_send_ok(p_scb);
      }
      break;
    case BTA_AG_BINP_RES:
    case BTA_AG_CNUM_RES:
    case BTA_AG_CLCC_RES:
    case BTA_AG_COPS_RES:
    case BTA_AG_UNAT_RES:
      send_text_or_error(p_scb, code, d);
      break;
    case BTA_AG_IN_CALL_RES:
      hfp_incall(p_scb, d);
      break;
    case BTA_AG_IN_CALL_CONN_RES:
      bta_sys_stop_timer(&p_scb->act_timer);
      // If the audio link has to change, the indications wait until it has: opened when audio
      // belongs to this block, closed when it belongs to none. Both post-SCO handlers know
      // BTA_AG_POST_SCO_CALL_CONN, so the indications also go out if the link ends in a close. If
      // no change is needed they are sent at once.
      if (audio_here && !bta_ag_sco_is_open(p_scb) && !no_sco(p_scb)) {
        p_scb->post_sco = BTA_AG_POST_SCO_CALL_CONN;
        bta_ag_sco_open(p_scb, nullptr);
      } else if (d.audio_handle == BTA_AG_HANDLE_NONE && bta_ag_sco_is_open(p_scb) && !no_sco(p_scb)) {
        p_scb->post_sco = BTA_AG_POST_SCO_CALL_CONN;
        bta_ag_sco_close(p_scb, nullptr);
      } else {
        bta_ag_send_call_inds(p_scb, result);
      }
      break;
    case BTA_AG_CALL_WAIT_RES:
      if (p_scb->ccwa_enabled) bta_ag_send_result(p_scb, code, d.str, 0);
      bta_ag_send_call_inds(p_scb, result);
      break;
    case BTA_AG_OUT_CALL_ORIG_RES:
      if (d.audio_handle != BTA_AG_HANDLE_NONE) {
        bta_ag_send_call_inds(p_scb, result);
      } else if (bta_ag_sco_is_open(p_scb) && !no_sco(p_scb)) {
        p_scb->post_sco = BTA_AG_POST_SCO_CALL_ORIG;
        bta_ag_sco_close(p_scb, nullptr);
        // Leaves early because the indications are now sent by bta_ag_post_sco_close.
        break;
      } else {
        bta_ag_send_call_inds(p_scb, result);
      }
      if (audio_here && !no_sco(p_scb)) bta_ag_sco_open(p_scb, nullptr);
      break;
    case BTA_AG_OUT_CALL_ALERT_RES:
    case BTA_AG_CALL_CANCEL_RES:
      bta_ag_send_call_inds(p_scb, result);
      break;
    case BTA_AG_OUT_CALL_CONN_RES:
      // Unlike an answered incoming call, the indications go out before the link is touched, so
      // post_sco is not used here.
      bta_ag_send_call_inds(p_scb, result);
      if (!no_sco(p_scb)) {
        if (audio_here)
          bta_ag_sco_open(p_scb, nullptr);
        else if (d.audio_handle == BTA_AG_HANDLE_NONE)
          bta_ag_sco_close(p_scb, nullptr);
      }
      break;
    case BTA_AG_END_CALL_RES:
      bta_sys_stop_timer(&p_scb->act_timer);
      if ((!bta_ag_sco_is_open(p_scb) && !bta_ag_sco_is_opening(p_scb)) || no_sco(p_scb)) {
        // A new call had arrived while the first one's link was closing, and it has ended before
        // being indicated. Going back to BTA_AG_POST_SCO_CALL_END drops it, so the peer sees just
        // the end of the first call.
        if (p_scb->post_sco == BTA_AG_POST_SCO_CALL_END_INCALL) {
          p_scb->post_sco = BTA_AG_POST_SCO_CALL_END;
          break;
        }
        bta_ag_send_call_inds(p_scb, result);
        bta_sys_sco_unuse(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
      } else {
        // The end is indicated only after the link has closed; bta_ag_post_sco_close sends it.
        p_scb->post_sco = BTA_AG_POST_SCO_CALL_END;
        bta_ag_sco_close(p_scb, nullptr);
      }
      break;
    case BTA_AG_IN_CALL_HELD_RES:
      bta_sys_stop_timer(&p_scb->act_timer);
      bta_ag_send_call_inds(p_scb, result);
      break;
    default:
      break;
  }
}

// The headset profile has no call indicators, so call results here only ring, stop the ringing or
// move the audio link.
void hsp_result(tBTA_AG_SCB* p_scb, uint8_t result, const tBTA_AG_RES_DATA& d) {
  APPL_TRACE_DEBUG("bta_ag_hsp_result : res = %d", result);
  const bool audio_here = d.audio_handle == bta_ag_scb_to_idx(p_scb);
  switch (result) {
    case BTA_AG_SPK_RES:
    case BTA_AG_MIC_RES:
      bta_ag_send_result(p_scb, bta_ag_trans_result[result], nullptr, static_cast<int16_t>(d.num));
      break;
    case BTA_AG_INBAND_RING_RES:
      p_scb->inband_enabled = d.state;
      APPL_TRACE_DEBUG("inband_enabled set to %d", p_scb->inband_enabled);
      break;
    case BTA_AG_IN_CALL_RES:
      bta_sys_sco_use(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
      if (bta_ag_sco_is_open(p_scb) || !bta_ag_inband_enabled(p_scb) || no_sco(p_scb)) {
        bta_ag_send_ring(p_scb, nullptr);
      } else {
        // Headsets older than HSP 1.2 still get a RING once the link is open. From 1.2 on nothing
        // is left to do after the open, and the tone in the audio link alone announces the call.
        p_scb->post_sco = p_scb->hsp_version < BTA_AG_HSP_VERSION_1_2 ? BTA_AG_POST_SCO_RING : BTA_AG_POST_SCO_NONE;
        bta_ag_sco_open(p_scb, nullptr);
      }
      break;
    case BTA_AG_IN_CALL_CONN_RES:
    case BTA_AG_OUT_CALL_ORIG_RES:
      if (result == BTA_AG_IN_CALL_CONN_RES) bta_sys_stop_timer(&p_scb->act_timer);
      // Audio meant for this block opens the link and BTA_AG_HANDLE_NONE closes it; a handle of
      // another block leaves this link alone.
      if (!no_sco(p_scb)) {
        if (audio_here)
          bta_ag_sco_open(p_scb, nullptr);
        else if (d.audio_handle == BTA_AG_HANDLE_NONE)
          bta_ag_sco_close(p_scb, nullptr);
      }
      break;
    case BTA_AG_END_CALL_RES:
      bta_sys_stop_timer(&p_scb->act_timer);
      if ((bta_ag_sco_is_open(p_scb) || bta_ag_sco_is_opening(p_scb)) && !no_sco(p_scb))
        bta_ag_sco_close(p_scb, nullptr);
      else
        bta_sys_sco_unuse(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
      break;
    case BTA_AG_UNAT_RES:
      if (d.ok_flag == BTA_AG_OK_ERROR) {
        bta_ag_send_error(p_scb, BTA_AG_ERR_INVALID_CHAR);
      } else {
        if (d.str[0] != '\0') bta_ag_send_result(p_scb, BTA_AG_RES_UNAT, d.str, 0);
        if (d.ok_flag == BTA_AG_OK_DONE) bta_ag_send_ok(p_scb);
      }
      break;
    default:
      break;
  }
}

}  // namespace

// Any service other than HFP is handled by the headset path, so conn_service must be set before
// results are sent.
void bta_ag_result(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  const tBTA_AG_API_RESULT& r = p_data->api_result;
  if (p_scb->conn_service == BTA_AG_HFP)
    hfp_result(p_scb, r.result, r.data);
  else
    hsp_result(p_scb, r.result, r.data);
}

void bta_ag_setcodec(tBTA_AG_SCB*, tBTA_AG_DATA*) {}

// Finishes what was put off until the link opened, then clears post_sco so that it runs once.
// Other values, such as a pending call end, are kept for the close handler.
void bta_ag_post_sco_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  switch (p_scb->post_sco) {
    case BTA_AG_POST_SCO_RING:
      bta_ag_send_ring(p_scb, nullptr);
      p_scb->post_sco = BTA_AG_POST_SCO_NONE;
      break;
    case BTA_AG_POST_SCO_CALL_CONN:
      bta_ag_send_call_inds(p_scb, BTA_AG_IN_CALL_CONN_RES);
      p_scb->post_sco = BTA_AG_POST_SCO_NONE;
      break;
    default:
      break;
  }
}

void bta_ag_post_sco_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  switch (p_scb->post_sco) {
    case BTA_AG_POST_SCO_CLOSE_RFC:
      // Cleared before the port is closed, so the work that closing sets off does not find the old
      // request still pending.
      p_scb->post_sco = BTA_AG_POST_SCO_NONE;
      bta_ag_rfc_do_close(p_scb, nullptr);
      break;
    case BTA_AG_POST_SCO_CALL_CONN:
      bta_ag_send_call_inds(p_scb, BTA_AG_IN_CALL_CONN_RES);
      p_scb->post_sco = BTA_AG_POST_SCO_NONE;
      break;
    case BTA_AG_POST_SCO_CALL_ORIG:
      bta_ag_send_call_inds(p_scb, BTA_AG_OUT_CALL_ORIG_RES);
      p_scb->post_sco = BTA_AG_POST_SCO_NONE;
      break;
    case BTA_AG_POST_SCO_CALL_END:
      bta_ag_send_call_inds(p_scb, BTA_AG_END_CALL_RES);
      p_scb->post_sco = BTA_AG_POST_SCO_NONE;
      break;
    case BTA_AG_POST_SCO_CALL_END_INCALL:
      // Two calls are needed because the indicators must pass through the idle state: with call 1
      // and call setup 0 stored, the peer gets "1,0" for the ended call and then "2,1" for the new
      // one.
      bta_ag_send_call_inds(p_scb, BTA_AG_END_CALL_RES);
      bta_ag_send_call_inds(p_scb, BTA_AG_IN_CALL_RES);
      if (!bta_ag_inband_enabled(p_scb) || no_sco(p_scb)) {
        p_scb->post_sco = BTA_AG_POST_SCO_NONE;
        bta_ag_send_ring(p_scb, nullptr);
      } else {
        // The link just closed, so an in-band tone needs a new one; bta_ag_post_sco_open sends the
        // RING when it is up.
        p_scb->post_sco = BTA_AG_POST_SCO_RING;
        bta_ag_sco_open(p_scb, nullptr);
      }
      break;
    default:
      break;
  }
}
