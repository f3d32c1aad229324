// Recording stand-ins for the HID-host module's unit tests.
#include "tests/unit/hh/hh_doubles.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kernel/gki.h"
#include "tests/support/hex.h"

namespace hh_test {

Lower lower;
std::vector<std::string> events;

std::string Hex(const uint8_t* p, size_t n) { return zml::test::HexString(p, n); }

namespace {
std::string Addr(const uint8_t* a) { return Hex(a, 6); }
// Declared apart from its definition because GCC takes the format attribute on a declaration but
// not on a function definition; with it, arguments are checked against the format.
void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A line holds at most 255 characters. vsnprintf cuts a longer one but still terminates it, so a
// long hex dump would be recorded shortened.
void Note(const char* fmt, ...) {
  char b[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(b, sizeof(b), fmt, ap);
  va_end(ap);
  lower.calls.emplace_back(b);
}
}  // namespace

// The event number decides which member of p is read, so a new event with its own data needs its
// own case. The data is turned into text during the call, so nothing here keeps a pointer into p.
void Cback(uint8_t event, tBTA_HH* p) {
  char b[200];
  switch (event) {
    case BTA_HH_ENABLE_EVT:
    case BTA_HH_DISABLE_EVT:
      std::snprintf(b, sizeof(b), "ev%u status=%u", event, p->status);
      break;
    case BTA_HH_OPEN_EVT:
    case BTA_HH_ADD_DEV_EVT:
    case BTA_HH_RMV_DEV_EVT:
      std::snprintf(b, sizeof(b), "ev%u %s status=%u handle=%u", event, Addr(p->conn.bda).c_str(), p->conn.status,
                    p->conn.handle);
      break;
    case BTA_HH_GET_RPT_EVT:
      // The temporary string from Hex lives until snprintf returns, so its c_str() stays valid.
      // Bytes 01 00 04 00 of type 1 give "ev4 status=0 handle=0 type=1 report=01000400"; a null
      // data pointer gives "-".
      std::snprintf(b, sizeof(b), "ev%u status=%u handle=%u type=%u report=%s", event, p->hs_data.status,
                    p->hs_data.handle, p->hs_data.rsp_data.rpt.type,
                    p->hs_data.rsp_data.rpt.data ? Hex(p->hs_data.rsp_data.rpt.data, p->hs_data.rsp_data.rpt.len).c_str()
                                                 : "-");
      break;
    case BTA_HH_GET_PROTO_EVT:
    case BTA_HH_GET_IDLE_EVT:
      // The idle answer is read through proto_mode as well: an idle byte of 0x7D prints as
      // answer=125.
      std::snprintf(b, sizeof(b), "ev%u status=%u handle=%u answer=%u", event, p->hs_data.status, p->hs_data.handle,
                    p->hs_data.rsp_data.proto_mode);
      break;
    case BTA_HH_GET_DSCP_EVT:
      std::snprintf(b, sizeof(b), "ev%u vid=%04x pid=%04x ver=%04x ctry=%02x dscp=%s", event,
                    p->dscp_info.vendor_id, p->dscp_info.product_id, p->dscp_info.version, p->dscp_info.ctry_code,
                    p->dscp_info.dsc_list ? Hex(p->dscp_info.dsc_list, p->dscp_info.dl_len).c_str() : "-");
      break;
    default:
      std::snprintf(b, sizeof(b), "ev%u status=%u handle=%u", event, p->dev_status.status, p->dev_status.handle);
      break;
  }
  events.emplace_back(b);
}

}  // namespace hh_test

using hh_test::lower;
using hh_test::Note;

// ---------------------------------------------------------------- the HID host
void HID_HostInit() { Note("HID_HostInit"); }
uint8_t HID_HostSetSecurityLevel(const char*, uint8_t sec_lvl) {
  Note("security 0x%02x", sec_lvl);
  return HID_SUCCESS;
}
// The callback is kept even when the scripted result is a failure. The fixture's Hid plays host
// events through it.
uint8_t HID_HostRegister(tHID_HOST_DEV_CALLBACK cb) {
  Note("register");
  lower.dev_cb = cb;
  return lower.register_result;
}
uint8_t HID_HostDeregister() {
  Note("deregister");
  return lower.deregister_result;
}
uint8_t HID_HostAddDev(const BD_ADDR addr, uint16_t attr_mask, uint8_t* handle) {
  Note("add %s mask=0x%04x", hh_test::Addr(addr).c_str(), attr_mask);
  // A refusal leaves *handle and next_handle untouched, so the next accepted device still gets the
  // number that was due. Starting from 0, two accepted devices get 0 and 1.
  if (lower.add_result != HID_SUCCESS) return lower.add_result;
  *handle = lower.next_handle++;
  return HID_SUCCESS;
}
uint8_t HID_HostRemoveDev(uint8_t h) {
  Note("remove %u", h);
  return lower.remove_result;
}
uint8_t HID_HostOpenDev(uint8_t h) {
  Note("open %u", h);
  return lower.open_result;
}
uint8_t HID_HostCloseDev(uint8_t h) {
  Note("close %u", h);
  return lower.close_result;
}
uint8_t HID_HostWriteDev(uint8_t h, uint8_t t_type, uint8_t param, uint16_t data, uint8_t report_id, BT_HDR* pbuf) {
  // The payload must be turned into hex before the buffer is freed below. With bytes 01 02 the
  // line ends in "id=0 0102"; without a buffer it ends at the id, with no trailing blank.
  Note("write %u type=%u param=%u data=%u id=%u%s%s", h, t_type, param, data, report_id, pbuf ? " " : "",
       pbuf ? hh_test::Hex(bt_hdr_payload(pbuf), pbuf->len).c_str() : "");
  if (pbuf) GKI_freebuf(pbuf);  // the HID host owns it, sent or not
  return lower.write_result;
}
uint8_t HID_HostGetSDPRecord(const BD_ADDR addr, sdp_discovery_db* p_db, uint32_t, tHID_HOST_SDP_CALLBACK cb) {
  Note("hid sdp %s", hh_test::Addr(addr).c_str());
  // A refusal keeps neither the callback nor the database. On success no answer comes from here:
  // the test calls sdp_cb when it wants the search to finish.
  if (lower.get_sdp_result != HID_SUCCESS) return lower.get_sdp_result;
  lower.sdp_cb = cb;
  lower.db = p_db;
  return HID_SUCCESS;
}

// ---------------------------------------------------------------- SDP
uint16_t SDP_DiDiscover(const BD_ADDR addr, sdp_discovery_db* p_db, uint32_t len, sdp_disc_cmpl_cb cb) {
  Note("di %s len=%u", hh_test::Addr(addr).c_str(), len);
  // Only recorded, not called, so a test can act between the start of the search and its answer.
  // Unlike the HID search above, the callback is kept whatever the result.
  lower.di_cb = cb;
  lower.db = p_db;
  return lower.di_discover_result;
}
uint8_t SDP_GetNumDiRecords(sdp_discovery_db*) { return lower.num_di; }
uint16_t SDP_GetDiRecord(uint8_t idx, sdp_di_get_record* p, sdp_discovery_db*) {
  // Record indexes start at 1. With num_di of 1, index 1 gets the record while 0 and 2 are not
  // found; every valid index gets the same record.
  if (idx == 0 || idx > lower.num_di) return SDP_NO_DI_RECORD_FOUND;
  *p = lower.di;
  return SDP_SUCCESS;
}
bool SDP_CancelServiceSearch(sdp_discovery_db*) {
  // The stored di_cb is neither called nor cleared, which lets a test deliver a late answer after
  // the cancel.
  Note("sdp cancel");
  return true;
}

// ---------------------------------------------------------------- system manager
extern const BD_ADDR bd_addr_null;
// A const at namespace scope has internal linkage in C++; the extern declaration before it is what
// lets other objects link to it.
const BD_ADDR bd_addr_null = {0, 0, 0, 0, 0, 0};
void bta_sys_register(uint8_t id, const tBTA_SYS_REG*) { Note("sys register %u", id); }
void bta_sys_deregister(uint8_t id) { Note("sys deregister %u", id); }
// Queued and not handled here, so the posting call returns before its message runs. The pointer
// stays in the queue until the test's loop takes it out.
void bta_sys_sendmsg(void* p) { lower.posted.push_back(static_cast<BT_HDR*>(p)); }
void bta_sys_conn_open(uint8_t id, uint8_t app_id, const BD_ADDR a) {
  Note("conn open %u app=%u %s", id, app_id, hh_test::Addr(a).c_str());
}
void bta_sys_conn_close(uint8_t id, uint8_t app_id, const BD_ADDR a) {
  Note("conn close %u app=%u %s", id, app_id, hh_test::Addr(a).c_str());
}
// The arguments are dropped; a test sees only that the call was made and where it falls among the
// others.
void bta_sys_busy(uint8_t, uint8_t, const BD_ADDR) { Note("busy"); }
void bta_sys_idle(uint8_t, uint8_t, const BD_ADDR) { Note("idle"); }
void bta_sys_sco_close(uint8_t, uint8_t, const BD_ADDR) { Note("sco close"); }

// ---------------------------------------------------------------- call-outs
void bta_hh_co_open(uint8_t h, uint8_t sub_class, uint16_t attr_mask, uint8_t app_id) {
  Note("co open %u sub=0x%02x mask=0x%04x app=%u", h, sub_class, attr_mask, app_id);
}
void bta_hh_co_close(uint8_t h, uint8_t app_id) { Note("co close %u app=%u", h, app_id); }
void bta_hh_co_data(uint8_t h, const uint8_t* p, uint16_t len, uint8_t mode, uint8_t sub_class, uint8_t ctry,
                    uint8_t app_id) {
  Note("co data %u %s mode=%u sub=0x%02x ctry=0x%02x app=%u", h, hh_test::Hex(p, len).c_str(), mode, sub_class, ctry,
       app_id);
}

// ---------------------------------------------------------------- what the trace map reaches (kept out)
#define ZML_HH_TRACE_SETTER(name) \
  uint8_t name(uint8_t level) { return level; }
// Each setter returns the level it was given and records nothing, so a trace change adds no line
// to calls.
ZML_HH_TRACE_SETTER(A2D_SetTraceLevel)
ZML_HH_TRACE_SETTER(AVDT_SetTraceLevel)
ZML_HH_TRACE_SETTER(AVRC_SetTraceLevel)
ZML_HH_TRACE_SETTER(BIP_SetTraceLevel)
ZML_HH_TRACE_SETTER(BNEP_SetTraceLevel)
ZML_HH_TRACE_SETTER(BPP_SetTraceLevel)
ZML_HH_TRACE_SETTER(BTM_SetTraceLevel)
ZML_HH_TRACE_SETTER(BTU_SetTraceLevel)
ZML_HH_TRACE_SETTER(DUN_SetTraceLevel)
ZML_HH_TRACE_SETTER(GAP_SetTraceLevel)
ZML_HH_TRACE_SETTER(GOEP_SetTraceLevel)
ZML_HH_TRACE_SETTER(L2CA_SetTraceLevel)
ZML_HH_TRACE_SETTER(OBX_SetTraceLevel)
ZML_HH_TRACE_SETTER(PAN_SetTraceLevel)
ZML_HH_TRACE_SETTER(PORT_SetTraceLevel)
ZML_HH_TRACE_SETTER(SDP_SetTraceLevel)
