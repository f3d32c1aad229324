// AVCTP and AVRCP verbs of the stack driver, for the controller and the
// target role: register AVCTP, add or find the AVRCP record, wait for a
// peer's connection or connect to one, send PASS THROUGH presses and
// releases, UNIT INFO, SUBUNIT INFO, VENDOR DEPENDENT and metadata commands,
// answer them, close, and print every frame that arrives. A target answers
// PASS THROUGH commands itself (ACCEPTED, or the code avrc-answer sets);
// VENDOR DEPENDENT commands wait for avrc-vendor-rsp.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/gki.h"
#include "main/zml_cfg.h"
#include "stack/avct/avct_api.h"
#include "stack/avrc/avrc_api.h"
#include "stack/sdp/sdp_api.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

// Passed to AVCT_Register for both the control and the browsing channel.
constexpr uint16_t kMtu = 672;
constexpr uint8_t kMaxHandles = 3;

// Per-connection state indexed by the AVRCP handle. label is the transaction label the next
// command will carry. pass_answer is the response code msg_cb returns to incoming PASS THROUGH
// commands, where 0 means that it sends no reply.
struct Conn {
  uint8_t label = 0;
  uint8_t pass_answer = AVRC_RSP_ACCEPT;  // 0: none
};
// Shared by the verbs and the callbacks: the command verbs advance label through next_label,
// avrc-answer writes pass_answer and msg_cb reads it. open_conn resets an entry when its handle is
// given out, so a setting made before avrc-listen or avrc-connect does not survive it.
Conn g_conn[kMaxHandles];

struct OpName {
  const char* name;
  uint8_t id;
};
constexpr OpName kOps[] = {{"power", 0x40},  {"volume_up", 0x41}, {"volume_down", 0x42}, {"mute", 0x43},
                           {"play", 0x44},   {"stop", 0x45},      {"pause", 0x46},       {"rewind", 0x48},
                           {"fast_forward", 0x49}, {"forward", 0x4B}, {"backward", 0x4C}, {"vendor", 0x7E}};

// An id missing from kOps, such as 0x47, gives "other"; msg_cb prints the raw id beside the name,
// so nothing is lost.
const char* op_name(uint8_t id) {
  for (const OpName& o : kOps) {
    if (o.id == id) return o.name;
  }
  return "other";
}

// For verbs whose only outcome is a status: zero is printed as an event, anything else goes out as
// an error under the verb's name.
void result(const char* verb, uint16_t st) {
  if (st == 0) {
    StackdrvEvent(verb).num("status", 0).emit();
  } else {
    stackdrv_error(verb, st);
  }
}

// The upper bound is what makes h a valid index into g_conn. next_label and verb_answer index
// without a check of their own, so a handle typed by the user has to pass through here first.
bool handle_arg(const StackdrvArgs& a, size_t i, uint8_t* h) { return a.number(i, 0, kMaxHandles - 1, h); }

// Names are tried before numbers, so "play" yields 0x44 and a word that matches no name is left to
// a.number to accept or refuse. The limit is 0x7F because an operation id has seven bits; the
// eighth bit of that byte in the frame carries the pressed or released state.
bool op_arg(const StackdrvArgs& a, size_t i, uint8_t* id) {
  for (const OpName& o : kOps) {
    if (a.at(i) == o.name) {
      *id = o.id;
      return true;
    }
  }
  return a.number(i, 0, 0x7F, id);
}

// Returns the current label and stores the following one. AVCTP labels have four bits, so the mask
// wraps the count: after 15 comes 0. The caller must have checked h.
uint8_t next_label(uint8_t h) {
  const uint8_t l = g_conn[h].label;
  g_conn[h].label = uint8_t((l + 1) & 0x0F);
  return l;
}

// Company ids have 24 bits, so the mask keeps the text at six digits: 0x1958 becomes "0x001958".
// With the prefix and the terminator that is nine characters, which fit in t.
std::string company_hex(uint32_t co) {
  char t[12];
  snprintf(t, sizeof(t), "0x%06x", unsigned(co & 0xFFFFFF));
  return t;
}

// Connection events from AVRCP. The event code is used directly as the index into kNames, so the
// order of the names must follow the order of the stack's event values.
void ctrl_cb(uint8_t handle, uint8_t event, uint16_t res, const uint8_t* peer) {
  static const char* const kNames[] = {"avrc-open",        "avrc-close",        "avrc-cong",
                                       "avrc-uncong",      "avrc-browse-open",  "avrc-browse-close",
                                       "avrc-browse-cong", "avrc-browse-uncong"};
  // Codes past the end of the table are dropped without output; this test also keeps the lookup
  // below in bounds.
  if (event >= sizeof(kNames) / sizeof(kNames[0])) return;
  StackdrvEvent ev(kNames[event]);
  ev.num("handle", handle);
  // The peer field is left out of the line when the stack supplies no address.
  if (peer) ev.addr("peer", peer);
  ev.num("result", res).emit();
}

// Handles both directions: commands from the peer when acting as target, and responses to our own
// commands when acting as controller. The printed label is what ties a response to the line its
// verb printed, and what avrc-vendor-rsp needs to answer a command.
void msg_cb(uint8_t handle, uint8_t label, uint8_t opcode, avrc_msg* m) {
  // AV/C puts commands and responses in one code field, with the response codes starting at
  // AVRC_RSP_NOT_IMPL, so one comparison tells them apart.
  const bool is_rsp = m->hdr.ctype >= AVRC_RSP_NOT_IMPL;
  switch (opcode) {
    case AVRC_OP_PASS_THRU: {
      StackdrvEvent("avrc-pass")
          .num("handle", handle)
          .num("label", label)
          .word("kind", is_rsp ? "rsp" : "cmd")
          .code8("ctype", m->hdr.ctype)
          .code8("op", m->pass.op_id)
          .word("name", op_name(m->pass.op_id))
          .word("state", m->pass.state ? "released" : "pressed")
          .bytes("data", m->pass.p_pass_data, m->pass.p_pass_data ? m->pass.pass_len : 0)
          .emit();
      // Only commands are answered; replying to a response would send a reply the peer never asked
      // for. The handle comes from the stack here, not from handle_arg, so it is compared with the
      // table size before g_conn is read.
      if (!is_rsp && handle < kMaxHandles && g_conn[handle].pass_answer) {
        // Copying the command keeps its operation id and state, so the reply names the same key
        // and the same press or release. Only the code is replaced and the operation data dropped.
        // The reply goes out under the command's own label, which the peer uses to match it.
        avrc_msg_pass rsp = m->pass;
        rsp.hdr.ctype = g_conn[handle].pass_answer;
        rsp.p_pass_data = nullptr;
        rsp.pass_len = 0;
        AVRC_PassRsp(handle, label, &rsp);
      }
      break;
    }
    // Printed only. The reply has to come from avrc-vendor-rsp, given the label shown here.
    case AVRC_OP_VENDOR:
      StackdrvEvent("avrc-vendor")
          .num("handle", handle)
          .num("label", label)
          .word("kind", is_rsp ? "rsp" : "cmd")
          .code8("ctype", m->hdr.ctype)
          .num("subunit", m->hdr.subunit_type)
          .word("company", company_hex(m->vendor.company_id))
          .bytes("data", m->vendor.p_vendor_data, m->vendor.p_vendor_data ? m->vendor.vendor_len : 0)
          .emit();
      break;
    case AVRC_OP_UNIT_INFO:
      StackdrvEvent("avrc-unit")
          .num("handle", handle)
          .num("label", label)
          .code8("ctype", m->hdr.ctype)
          .num("unit-type", m->unit.unit_type)
          .num("unit", m->unit.unit)
          .word("company", company_hex(m->unit.company_id))
          .emit();
      break;
    case AVRC_OP_SUB_INFO:
      StackdrvEvent("avrc-subunit")
          .num("handle", handle)
          .num("label", label)
          .code8("ctype", m->hdr.ctype)
          .num("page", m->sub.page)
          .num("panel", m->sub.panel)
          .emit();
      break;
    default:
      break;
  }
}

// avrc-register [SECMASK]
void verb_register(const StackdrvArgs& a) {
  uint32_t sec = 0;
  // Without an argument sec stays 0.
  if (a.count() > 0 && !a.number(0, 0, 0xFF, &sec)) return;
  AVCT_Register(kMtu, kMtu, uint8_t(sec));
  AVRC_Init();
  StackdrvEvent("avrc-register").num("status", 0).emit();
}

// Turns the role word into the control bits of the connection record; "both" sets the two bits
// together. The error position counts from 1 while i counts from 0, hence i + 1: for avrc-connect,
// i is 1 and the second argument is reported.
bool role_arg(const StackdrvArgs& a, size_t i, uint8_t* control) {
  if (a.at(i) == "ct") {
    *control = AVRC_CT_CONTROL;
  } else if (a.at(i) == "tg") {
    *control = AVRC_CT_TARGET;
  } else if (a.at(i) == "both") {
    *control = AVRC_CT_CONTROL | AVRC_CT_TARGET;
  } else {
    return a.fail(i + 1, "role");
  }
  return true;
}

// Shared by avrc-listen and avrc-connect. role says who sets up the connection (acceptor or
// initiator) and control says which AVRCP roles are served on it; the two are independent, so a
// target may also be the one that connects.
void open_conn(const char* verb, uint8_t role, uint8_t control, const BD_ADDR bda) {
  avrc_conn_rec rec{};
  rec.p_ctrl_cback = ctrl_cb;
  rec.p_msg_cback = msg_cb;
  rec.company_id = zml_cfg_get_avrc_company_id();
  rec.conn = role;
  rec.control = control;
  uint8_t h = 0;
  // Success yields a handle, not yet a connection: the link itself is reported later through
  // ctrl_cb as avrc-open.
  const uint16_t st = AVRC_Open(&h, &rec, bda);
  if (st != AVRC_SUCCESS) {
    stackdrv_error(verb, st);
    return;
  }
  // A handle may have been used before, so its label count and answer code go back to their
  // defaults, 0 and ACCEPTED.
  if (h < kMaxHandles) g_conn[h] = Conn{};
  StackdrvEvent(verb).num("handle", h).emit();
}

// avrc-listen ct|tg|both: waits for a peer's connection.
void verb_listen(const StackdrvArgs& a) {
  uint8_t control = 0;
  if (!role_arg(a, 0, &control)) return;
  const BD_ADDR any = {0, 0, 0, 0, 0, 0};
  open_conn("avrc-listen", AVRC_CT_ACP, control, any);
}

// avrc-connect ADDR ct|tg|both
void verb_connect(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint8_t control = 0;
  if (!a.addr(0, bda) || !role_arg(a, 1, &control)) return;
  open_conn("avrc-connect", AVRC_CT_INT, control, bda);
}

void verb_close(const StackdrvArgs& a) {
  uint8_t h = 0;
  if (!handle_arg(a, 0, &h)) return;
  result("avrc-close", AVRC_Close(h));
}

// Sends one half of a key stroke. A full stroke takes avrc-press and then avrc-release, each a
// command with its own label.
void pass(const StackdrvArgs& a, uint8_t state) {
  uint8_t h = 0, id = 0;
  if (!handle_arg(a, 0, &h) || !op_arg(a, 1, &id)) return;
  std::vector<uint8_t> data;
  // The 255 limit matches the one-byte pass_len set below.
  if (a.count() > 2 && !a.hex(2, 255, &data)) return;
  avrc_msg_pass m{};
  m.op_id = id;
  m.state = state;
  m.pass_len = uint8_t(data.size());
  m.p_pass_data = data.empty() ? nullptr : data.data();
  // Taken once all arguments have been accepted, so a mistyped command uses up no label.
  const uint8_t label = next_label(h);
  const uint16_t st = AVRC_PassCmd(h, label, &m);
  if (st != 0) {
    stackdrv_error(a.verb(), st);
    return;
  }
  StackdrvEvent(a.verb()).num("handle", h).num("label", label).code8("op", id).emit();
}
void verb_press(const StackdrvArgs& a) { pass(a, AVRC_STATE_PRESS); }
void verb_release(const StackdrvArgs& a) { pass(a, AVRC_STATE_RELEASE); }

// Common ending of the commands that report a handle and a label. Callers make the AVRC call in
// the argument list, so the frame has already been handed to the stack, or refused with st, when
// this runs.
void sent(const StackdrvArgs& a, uint8_t h, uint8_t label, uint16_t st) {
  if (st != 0) {
    stackdrv_error(a.verb(), st);
    return;
  }
  StackdrvEvent(a.verb()).num("handle", h).num("label", label).emit();
}

void verb_unit(const StackdrvArgs& a) {
  uint8_t h = 0;
  if (!handle_arg(a, 0, &h)) return;
  const uint8_t label = next_label(h);
  sent(a, h, label, AVRC_UnitCmd(h, label));
}

void verb_subunit(const StackdrvArgs& a) {
  uint8_t h = 0;
  uint32_t page = 0;
  // PAGE is optional and stays 0 when absent; its range of 0 to 7 is that of the three-bit page
  // field.
  if (!handle_arg(a, 0, &h) || (a.count() > 1 && !a.number(1, 0, 7, &page))) return;
  const uint8_t label = next_label(h);
  sent(a, h, label, AVRC_SubCmd(h, label, uint8_t(page)));
}

// avrc-vendor HANDLE CTYPE COMPANY [HEX [REPEAT]];
// avrc-vendor-rsp HANDLE LABEL CODE COMPANY [HEX [REPEAT]]
void vendor(const StackdrvArgs& a, bool rsp) {
  // The response form has one more argument, LABEL, and i absorbs the difference. For a command,
  // CTYPE, COMPANY, HEX and REPEAT are arguments 1 to 4; for a response, reading LABEL moves i to
  // 2 and they become 2 to 5.
  uint8_t h = 0;
  uint32_t label = 0, ctype = 0, company = 0;
  size_t i = 1;
  if (!handle_arg(a, 0, &h)) return;
  if (rsp && !a.number(i++, 0, 15, &label)) return;
  std::vector<uint8_t> data;
  uint32_t repeat = 1;
  if (!a.number(i, 0, 15, &ctype) || !a.number(i + 1, 0, 0xFFFFFF, &company) ||
      (a.count() > i + 2 && !a.hex(i + 2, 500, &data)) || (a.count() > i + 3 && !a.number(i + 3, 1, 100, &repeat)))
    return;
  // HEX REPEAT times: a message longer than a command line, which AVCTP
  // cuts into packets.
  const std::vector<uint8_t> once = data;
  // REPEAT is the total number of copies and data already holds one, so r starts at 1: 10 bytes
  // with REPEAT 3 are inserted twice more and make 30. The size test keeps the total within the
  // 16-bit vendor_len.
  for (uint32_t r = 1; r < repeat && data.size() + once.size() <= 0xFFFF - 64; ++r)
    data.insert(data.end(), once.begin(), once.end());
  avrc_msg_vendor m{};
  m.hdr.ctype = uint8_t(ctype);
  m.hdr.subunit_type = AVRC_SUB_PANEL;
  m.company_id = company;
  m.p_vendor_data = data.empty() ? nullptr : data.data();
  m.vendor_len = uint16_t(data.size());
  // A command takes the next label of our own count; a response must carry the label of the
  // command it answers, so the typed one is kept.
  if (!rsp) label = next_label(h);
  sent(a, h, uint8_t(label), rsp ? AVRC_VendorRsp(h, uint8_t(label), &m) : AVRC_VendorCmd(h, uint8_t(label), &m));
}
void verb_vendor(const StackdrvArgs& a) { vendor(a, false); }
void verb_vendor_rsp(const StackdrvArgs& a) { vendor(a, true); }

// avrc-metadata HANDLE LABEL|next CTYPE HEX: the metadata PDU HEX through
// AVRC_MsgReq (a command for a command type, a response for a response code).
void verb_metadata(const StackdrvArgs& a) {
  uint8_t h = 0;
  uint32_t label = 0, ctype = 0;
  std::vector<uint8_t> pdu;
  if (!handle_arg(a, 0, &h)) return;
  // "next" suits a command of our own; a number is for answering a command, using the label
  // printed when it arrived.
  if (a.at(1) == "next") {
    label = next_label(h);
  } else if (!a.number(1, 0, 15, &label)) {
    return;
  }
  if (!a.number(2, 0, 15, &ctype) || !a.hex(3, 500, &pdu)) return;
  // The 32 extra bytes in front of the PDU leave room for lower layers to put their headers there
  // without moving the data.
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(uint16_t(BT_HDR_SIZE + 32 + pdu.size())));
  if (p == nullptr) {
    stackdrv_error(a.verb(), "no-buffer");
    return;
  }
  p->event = 0;
  // Must be set before the copy below, because the payload of a BT_HDR starts offset bytes after
  // the header.
  p->offset = 32;
  p->len = uint16_t(pdu.size());
  p->layer_specific = 0;
  memcpy(bt_hdr_payload(p), pdu.data(), pdu.size());
  sent(a, h, uint8_t(label), AVRC_MsgReq(h, uint8_t(label), uint8_t(ctype), p));
}

// avrc-answer HANDLE CODE|none: how a target answers PASS THROUGH commands.
void verb_answer(const StackdrvArgs& a) {
  uint8_t h = 0;
  uint32_t code = 0;
  if (!handle_arg(a, 0, &h)) return;
  // "none" leaves code at 0, which msg_cb takes as no reply. A typed number must lie in 8 to 15,
  // the response half of the code field, so 0 can be reached only through the word.
  if (a.at(1) != "none" && !a.number(1, 8, 15, &code)) return;
  g_conn[h].pass_answer = uint8_t(code);
  result("avrc-answer", 0);
}

void verb_record(const StackdrvArgs& a) {
  const uint16_t uuid = a.at(0) == "tg" ? UUID_SERVCLASS_AV_REM_CTRL_TARGET : UUID_SERVCLASS_AV_REMOTE_CONTROL;
  if (a.at(0) != "tg" && a.at(0) != "ct") {
    a.fail(1, "role");
    return;
  }
  const uint32_t rec = SDP_CreateRecord();
  const uint16_t st = AVRC_AddRecord(uuid, a.at(0) == "tg" ? "AV Remote Control Target" : "AV Remote Control",
                                     "zmld", a.at(0) == "tg" ? 0x0002 : 0x0001, rec);
  if (st != AVRC_SUCCESS) {
    stackdrv_error("avrc-record", st);
    return;
  }
  StackdrvEvent("avrc-record").code16("uuid", uuid).num("record", rec).emit();
}

// Static because the search ends after verb_find has returned, and find_cb then reads the results
// from here. The alignment is needed since the bytes are used as an sdp_discovery_db.
alignas(8) uint8_t g_find_db[2000];
// Remembers what was searched for, since find_cb is given only a status. Like the buffer, it holds
// one search at a time.
uint16_t g_find_uuid = 0;
void find_cb(uint16_t status) {
  StackdrvEvent ev("avrc-find");
  ev.code16("status", status);
  sdp_discovery_db* db = reinterpret_cast<sdp_discovery_db*>(g_find_db);
  // The database is examined only when the search succeeded. found=0 with status 0 therefore means
  // the peer has no such record, while found=0 with another status says nothing about the peer's
  // records.
  ev.num("found", status == 0 && SDP_FindServiceInDb(db, g_find_uuid, nullptr) != nullptr);
  ev.emit();
}

// avrc-find ADDR ct|tg
void verb_find(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  if (a.at(1) != "tg" && a.at(1) != "ct") {
    a.fail(2, "role");
    return;
  }
  // Set before the search starts, so that find_cb sees the right UUID whenever it runs.
  g_find_uuid = a.at(1) == "tg" ? UUID_SERVCLASS_AV_REM_CTRL_TARGET : UUID_SERVCLASS_AV_REMOTE_CONTROL;
  avrc_sdp_db_params p{sizeof(g_find_db), reinterpret_cast<sdp_discovery_db*>(g_find_db), 0, nullptr};
  // Reports only whether the search could be started; its outcome follows as avrc-find.
  result("avrc-find-start", AVRC_FindService(g_find_uuid, bda, &p, find_cb));
}

constexpr StackdrvRun T = StackdrvRun::kStackTask;
// The two numbers in each entry are the least and greatest argument counts, as in 3 and 5 for
// avrc-vendor. The verbs read their required arguments without testing the count, so these limits
// must change together with a verb's syntax.
const StackdrvVerb kVerbs[] = {
    {"avrc-register", "[SECMASK]", "registers AVCTP (control and browsing MTU 672) and initialises AVRCP",
     "avrc-register status=0", 0, 1, T, verb_register},
    {"avrc-record", "ct|tg", "adds the AVRCP controller or target record", "avrc-record uuid=0x110e record=N", 1, 1,
     T, verb_record},
    {"avrc-find", "ADDR ct|tg", "searches the peer for its AVRCP controller or target record",
     "avrc-find-start status=0, later avrc-find status=0x0000 found=0|1", 2, 2, T, verb_find},
    {"avrc-listen", "ct|tg|both",
     "waits for a peer's AVCTP connection as controller, target or both (company id from the setting)",
     "avrc-listen handle=H, later avrc-open handle=H peer=ADDR result=0", 1, 1, T, verb_listen},
    {"avrc-connect", "ADDR ct|tg|both", "connects to the peer as controller, target or both",
     "avrc-connect handle=H, later avrc-open handle=H peer=ADDR result=0 (or avrc-close result=R)", 2, 2, T,
     verb_connect},
    {"avrc-close", "HANDLE", "removes the connection", "avrc-close status=0, later avrc-close handle=H", 1, 1, T,
     verb_close},
    {"avrc-press", "HANDLE OP [HEX]",
     "sends a PASS THROUGH press of OP (play, pause, stop, volume_up, volume_down, mute, forward, backward, "
     "rewind, fast_forward, power, vendor or a number; HEX the vendor-unique operation data)",
     "avrc-press handle=H label=L op=0x.., later avrc-pass kind=rsp", 2, 3, T, verb_press},
    {"avrc-release", "HANDLE OP [HEX]", "sends a PASS THROUGH release of OP", "as avrc-press", 2, 3, T,
     verb_release},
    {"avrc-unit", "HANDLE", "sends UNIT INFO", "avrc-unit handle=H label=L, later avrc-unit ctype=0x0c ...", 1, 1,
     T, verb_unit},
    {"avrc-subunit", "HANDLE [PAGE]", "sends SUBUNIT INFO", "avrc-subunit handle=H label=L, later avrc-subunit ...",
     1, 2, T, verb_subunit},
    {"avrc-vendor", "HANDLE CTYPE COMPANY [HEX [REPEAT]]",
     "sends a VENDOR DEPENDENT command to the panel (its data HEX, REPEAT times)",
     "avrc-vendor handle=H label=L, later avrc-vendor kind=rsp ...", 3, 5, T, verb_vendor},
    {"avrc-vendor-rsp", "HANDLE LABEL CODE COMPANY [HEX [REPEAT]]", "answers a VENDOR DEPENDENT command",
     "avrc-vendor-rsp handle=H label=L", 4, 6, T, verb_vendor_rsp},
    {"avrc-metadata", "HANDLE LABEL|next CTYPE HEX",
     "sends the metadata PDU HEX in a VENDOR DEPENDENT frame with the metadata company id",
     "avrc-metadata handle=H label=L", 4, 4, T, verb_metadata},
    {"avrc-answer", "HANDLE CODE|none", "sets the code a target answers PASS THROUGH commands with (default 0x09)",
     "avrc-answer status=0", 2, 2, T, verb_answer},
};

}  // namespace

const StackdrvVerbTable stackdrv_avrc_verbs = stackdrv_table("AVCTP and AVRCP", kVerbs);
