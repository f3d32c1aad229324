// GAP verbs of the stack driver: connection-oriented channels (server or
// client on a PSM, write, read, the channel's figures, close), and the
// device-manager wrappers (inquiry, remote name, find by name, class of
// device, pairable mode). Every callback is one event line.
#include <cstring>
#include <string>
#include <vector>

#include "stack/gap/gap_api.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

constexpr auto kStack = StackdrvRun::kStackTask;
constexpr uint8_t kDriverGapServiceId = 50;

const char* conn_event_word(uint16_t event) {
  switch (event) {
    case GAP_EVT_CONN_OPENED: return "opened";
    case GAP_EVT_CONN_CLOSED: return "closed";
    case GAP_EVT_CONN_DATA_AVAIL: return "data";
    case GAP_EVT_CONN_CONGESTED: return "congested";
    case GAP_EVT_CONN_UNCONGESTED: return "uncongested";
    default: return "unknown";
  }
}

// Prints one line per channel event. The MTU and the address are added only on opening, and the
// address is left out when GAP returns null for it.
void conn_cb(uint16_t handle, uint16_t event) {
  StackdrvEvent ev("gap-event");
  ev.num("handle", handle).word("event", conn_event_word(event));
  if (event == GAP_EVT_CONN_OPENED) {
    ev.num("mtu", GAP_ConnGetRemMtuSize(handle));
    if (const uint8_t* a = GAP_ConnGetRemoteAddr(handle)) ev.addr("bdaddr", a);
  }
  ev.emit();
}

// gap-open server|client PSM [ADDR|- [SEC [MTU]]]
void verb_open(const StackdrvArgs& a) {
  const bool is_server = a.at(0) == "server";
  if (!is_server && a.at(0) != "client") {
    a.fail(1, "role");
    return;
  }
  uint32_t psm = 0, sec = 0, mtu = 0;
  if (!a.number(1, 1, 0xFFFF, &psm)) return;
  BD_ADDR bda;
  // Stays null when ADDR is missing or "-", which leaves the peer open for a server. Otherwise it
  // points at the local bda, which lasts until this verb returns.
  const uint8_t* p_bda = nullptr;
  if (a.count() > 2 && a.at(2) != "-") {
    if (!a.addr(2, bda)) return;
    p_bda = bda;
  }
  if (a.count() > 3 && !a.number(3, 0, 0xFFFF, &sec)) return;
  // The lower limit of 48 is L2CAP's smallest MTU. It also keeps 0 free to mean that no MTU was
  // given.
  if (a.count() > 4 && !a.number(4, 48, 0xFFFF, &mtu)) return;
  // Zeroed, so without an MTU argument mtu_present stays FALSE and no MTU is asked for.
  l2c_cfg_info cfg{};
  if (mtu) {
    cfg.mtu_present = TRUE;
    cfg.mtu = uint16_t(mtu);
  }
  const uint16_t h = GAP_ConnOpen("stack driver", kDriverGapServiceId, is_server ? TRUE : FALSE, p_bda,
                                  uint16_t(psm), &cfg, uint16_t(sec), 0, conn_cb);
  // The event line is printed only for a valid handle, the number that the other channel verbs
  // take as their first argument.
  if (h == GAP_INVALID_HANDLE) {
    stackdrv_error(a.verb(), "failed");
    return;
  }
  StackdrvEvent("gap-open").num("handle", h).code16("psm", uint16_t(psm)).word("role", a.at(0)).emit();
}

bool handle_arg(const StackdrvArgs& a, uint16_t* h) { return a.number(0, 0, 0xFFFF, h); }

void verb_close(const StackdrvArgs& a) {
  uint16_t h;
  if (!handle_arg(a, &h)) return;
  // The status is printed whether or not the close succeeded, so an unknown handle shows up there
  // and not as a stackdrv_error.
  const uint16_t st = GAP_ConnClose(h);
  StackdrvEvent("gap-close").num("handle", h).code16("status", st).emit();
}

// Shared by both write verbs. They limit the data to 4096 and 65535 bytes, so the cast of the size
// to 16 bits loses nothing.
void write_bytes(uint16_t h, const std::vector<uint8_t>& data) {
  // Starts at 0, so the line shows count=0 if the call fails without setting it. The count can be
  // below the size asked for.
  uint16_t n = 0;
  const uint16_t st = GAP_ConnWriteData(h, data.data(), uint16_t(data.size()), &n);
  StackdrvEvent("gap-written").num("handle", h).num("count", n).code16("status", st).emit();
}

void verb_write(const StackdrvArgs& a) {
  uint16_t h;
  std::vector<uint8_t> data;
  if (!handle_arg(a, &h) || !a.hex(1, 4096, &data)) return;
  write_bytes(h, data);
}

// COUNT bytes of the pattern (START + i) & 0xFF.
void verb_write_pattern(const StackdrvArgs& a) {
  uint16_t h;
  uint32_t count = 0, start = 0;
  if (!handle_arg(a, &h) || !a.number(1, 1, 65535, &count)) return;
  if (a.count() > 2 && !a.number(2, 0, 255, &start)) return;
  std::vector<uint8_t> data(count);
  // The cast keeps the low 8 bits, so the pattern wraps: with START 250, byte 10 is 260 & 0xFF =
  // 4.
  for (uint32_t i = 0; i < count; ++i) data[i] = uint8_t(start + i);
  write_bytes(h, data);
}

void verb_read(const StackdrvArgs& a) {
  uint16_t h;
  uint32_t max = 1024;
  if (!handle_arg(a, &h)) return;
  if (a.count() > 1 && !a.number(1, 1, 4096, &max)) return;
  // Sized to the same max that is passed as the limit below, so a read cannot run past its end.
  std::vector<uint8_t> buf(max);
  uint16_t n = 0;
  const uint16_t st = GAP_ConnReadData(h, buf.data(), uint16_t(max), &n);
  uint32_t left = 0;
  // Asked after the read, so left counts what still waits: taking 1024 of 1500 bytes leaves 476. A
  // reader can repeat gap-read until it shows 0.
  GAP_GetRxQueueCnt(h, &left);
  StackdrvEvent("gap-data")
      .num("handle", h)
      .code16("status", st)
      .num("count", n)
      .num("left", left)
      .bytes("bytes", buf.data(), n)
      .emit();
}

// Does not check that the channel exists: the figures are printed as GAP returns them, and the
// address only when there is one.
void verb_info(const StackdrvArgs& a) {
  uint16_t h;
  if (!handle_arg(a, &h)) return;
  StackdrvEvent ev("gap-info");
  ev.num("handle", h).num("mtu", GAP_ConnGetRemMtuSize(h)).code16("cid", GAP_ConnGetL2CAPCid(h));
  if (const uint8_t* p = GAP_ConnGetRemoteAddr(h)) ev.addr("bdaddr", p);
  ev.emit();
}

// ---------------------------------------------------------------- wrappers

void inq_results_cb(uint16_t, void* p) {
  const auto* r = static_cast<const tBTM_INQ_RESULTS*>(p);
  StackdrvEvent("gap-inq-result").addr("bdaddr", r->remote_bd_addr).bytes("class", r->dev_class, 3).emit();
}

// Serves the inquiry, the name request and the find by name. The event tells which structure p
// points to, so each cast must stay under its own event; other events print nothing.
void inq_cmpl_cb(uint16_t event, void* p) {
  if (event == GAP_EVT_INQUIRY_COMPLETE_EVT) {
    const auto* c = static_cast<const gap_inq_cmpl*>(p);
    StackdrvEvent("gap-inq-complete").code16("status", c->status).num("count", c->num_results).emit();
  } else if (event == GAP_EVT_REM_NAME_COMPLETE_EVT) {
    const auto* n = static_cast<const tBTM_REMOTE_DEV_NAME*>(p);
    // A name that fills the whole field has no terminating zero, so the length is bounded by the
    // field size before the string is built.
    const size_t len = strnlen(reinterpret_cast<const char*>(n->remote_bd_name), sizeof(BD_NAME));
    StackdrvEvent("gap-name")
        .code16("status", n->status)
        .text("name", std::string(reinterpret_cast<const char*>(n->remote_bd_name), len))
        .emit();
  } else if (event == GAP_EVT_FIND_ADDR_COMPLETE_EVT) {
    const auto* f = static_cast<const gap_find_addr_results*>(p);
    StackdrvEvent("gap-find-addr").code16("status", f->status).addr("bdaddr", f->bd_addr).emit();
  }
}

// Builds a general inquiry with all other parameters zero. Callers keep the duration within 255,
// so the cast to 8 bits loses nothing.
tBTM_INQ_PARMS inq_parms(uint32_t duration) {
  tBTM_INQ_PARMS p{};
  p.mode = BTM_GENERAL_INQUIRY;
  p.duration = uint8_t(duration);
  return p;
}

void verb_inquiry(const StackdrvArgs& a) {
  uint32_t d = 4;
  if (a.count() > 0 && !a.number(0, 0, 255, &d)) return;
  const tBTM_INQ_PARMS p = inq_parms(d);
  // This status only tells whether the inquiry started; devices and the final count follow through
  // the two callbacks.
  StackdrvEvent("gap-inquiry").code16("status", GAP_StartInquiry(&p, inq_results_cb, inq_cmpl_cb)).emit();
}

void verb_name(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  StackdrvEvent("gap-name-request").code16("status", GAP_GetRemoteDeviceName(bda, inq_cmpl_cb)).emit();
}

void verb_find_name(const StackdrvArgs& a) {
  uint32_t d = 0;
  // The duration is required here and limited to 1 to 48, the range HCI allows for an inquiry,
  // while gap-inquiry passes on anything from 0 to 255.
  if (!a.number(0, 1, 48, &d)) return;
  const tBTM_INQ_PARMS p = inq_parms(d);
  // Joins all arguments after the duration, so a name with spaces needs no quotes; this is why the
  // table allows up to 255 arguments for this verb.
  const std::string name = a.rest(1);
  BD_ADDR found = {};
  StackdrvEvent("gap-find-name")
      .code16("status", GAP_FindAddrByName(name.c_str(), &p, inq_cmpl_cb, found))
      .emit();
}

// Reads the class of device back from GAP instead of printing what was asked for, so after an edit
// the line shows the class now in force next to the edit's own status.
void print_cod(const char* word, uint16_t status) {
  gap_cod_fields f{};
  GAP_ReadDeviceClass(&f);
  StackdrvEvent(word)
      .code16("status", status)
      .code16("service", f.service)
      .code8("major", f.major)
      .code8("minor", f.minor)
      .emit();
}

void verb_cod(const StackdrvArgs& a) {
  if (a.count() == 0) {
    print_cod("gap-cod", GAP_SUCCESS);
    return;
  }
  uint32_t cmd = 0, service = 0, major = 0, minor = 0;
  if (!a.number(0, 0, 255, &cmd) || !a.number(1, 0, 0xFFFF, &service) || !a.number(2, 0, 255, &major) ||
      !a.number(3, 0, 255, &minor))
    return;
  // The fields are given in the order of the structure, minor first, which is the reverse of the
  // order on the command line. The edit runs before print_cod reads the class back.
  gap_cod_fields f{uint8_t(minor), uint8_t(major), uint16_t(service)};
  print_cod("gap-cod", GAP_SetDeviceClass(&f, uint8_t(cmd)));
}

void verb_pairable(const StackdrvArgs& a) {
  uint32_t mode = 0, only = 0;
  if (!a.number(0, 0, 0xFFFF, &mode) || !a.number(1, 0, 1, &only)) return;
  // The mode is passed on unchecked within 16 bits, and the status shows whether GAP took it.
  StackdrvEvent("gap-pairable").code16("status", GAP_SetPairableMode(uint16_t(mode), only ? TRUE : FALSE)).emit();
}

// The numbers in each row are the fewest and the most arguments, so the handlers test the count
// only for optional ones. The event texts describe the lines printed above and must change along
// with them.
const StackdrvVerb gap_verbs[] = {
    {"gap-open", "server|client PSM [ADDR|- [SEC [MTU]]]",
     "a connection-oriented channel: a server for one peer (ADDR: only that peer) or a client to ADDR",
     "gap-open handle=N psm=0xPPPP role=R; gap-event handle=N event=opened mtu=N bdaddr=ADDR|closed|data|"
     "congested|uncongested",
     2, 5, kStack, verb_open},
    {"gap-close", "HANDLE", "closes the channel (no event follows)", "gap-close handle=N status=0xSSSS", 1, 1,
     kStack, verb_close},
    {"gap-write", "HANDLE HEX", "writes the bytes, cut at the peer's MTU", "gap-written handle=N count=N status=0xSSSS",
     2, 2, kStack, verb_write},
    {"gap-write-pattern", "HANDLE COUNT [START]", "writes COUNT bytes of (START + i) & 0xFF",
     "gap-written handle=N count=N status=0xSSSS", 2, 3, kStack, verb_write_pattern},
    {"gap-read", "HANDLE [MAX]", "reads up to MAX (default 1024) received bytes",
     "gap-data handle=N status=0xSSSS count=N left=N bytes=HEX", 1, 2, kStack, verb_read},
    {"gap-info", "HANDLE", "the channel's remote MTU, L2CAP channel id and peer",
     "gap-info handle=N mtu=N cid=0xCCCC [bdaddr=ADDR]", 1, 1, kStack, verb_info},
    {"gap-inquiry", "[DURATION]", "an inquiry through GAP (1.28 s units, default 4)",
     "gap-inquiry status=0xSSSS; gap-inq-result bdaddr=ADDR class=HEX; gap-inq-complete status=0xSSSS count=N", 0,
     1, kStack, verb_inquiry},
    {"gap-name", "ADDR", "reads the peer's name through GAP",
     "gap-name-request status=0xSSSS; gap-name status=0xSSSS name=TEXT", 1, 1, kStack, verb_name},
    {"gap-find-name", "DURATION NAME", "an inquiry, then the names of the devices found until one begins with NAME",
     "gap-find-name status=0xSSSS; gap-find-addr status=0xSSSS bdaddr=ADDR", 2, 255, kStack, verb_find_name},
    {"gap-cod", "[CMD SERVICE MAJOR MINOR]", "reads, or edits, the class of device (CMD 1, 2, 4, 8 or 10)",
     "gap-cod status=0xSSSS service=0xSSSS major=0xMM minor=0xMM", 0, 4, kStack, verb_cod},
    {"gap-pairable", "MODE ONLY_PAIRED", "pairable mode (1 allows pairing and makes the device connectable)",
     "gap-pairable status=0xSSSS", 2, 2, kStack, verb_pairable},
};

}  // namespace

const StackdrvVerbTable stackdrv_gap_verbs = stackdrv_table("GAP", gap_verbs);
