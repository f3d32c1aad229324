/*
 * Replacements for the functions the gateway calls, all sharing one state object, g. Tests set the
 * answers in g, and most functions append a line of text to it for later comparison. Nothing here
 * runs on its own: posted messages wait in a queue until the fixture drains it, and callbacks
 * given to RFCOMM and SDP are stored for a test to fire. Reset puts g back to its defaults between
 * tests.
 */
#include "tests/unit/ag/ag_doubles.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/ag/bta_ag_co.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_dev.h"
#include "stack/btm/btm_sec.h"

namespace ag_test {

const BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
const BD_ADDR kPeer2 = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};

namespace {
Doubles g;
// The attribute has the compiler check each caller's arguments against its format string, as it
// does for printf.
void call(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void call(const char* fmt, ...) {
  char b[256];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 255 characters is cut, so a very long entry is recorded only in part.
  vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  g.calls.emplace_back(b);
}
}  // namespace

Doubles& D() { return g; }
void Reset() {
  // The queue holds raw pointers, so replacing g without freeing them first would leak every
  // message not yet handled.
  for (BT_HDR* p : g.posted) GKI_freebuf(p);
  g = Doubles{};
}
std::string Calls() {
  std::string s;
  for (const auto& c : g.calls) s += c + "\n";
  g.calls.clear();
  return s;
}

}  // namespace ag_test

using ag_test::call;
using ag_test::g;

// ---------------------------------------------------------------- system manager
void bta_sys_sendmsg(void* p_msg) { g.posted.push_back(static_cast<BT_HDR*>(p_msg)); }
void bta_sys_register(uint8_t, const tBTA_SYS_REG*) {}
void bta_sys_deregister(uint8_t) {}
// No time passes here: a test plays the expiry by calling the gateway's timer callback itself.
void bta_sys_start_timer(timer_list_ent* p_tle, uint16_t type, int32_t timeout_ms) {
  p_tle->in_use = 1;
  call("timer start 0x%04x %d", type, timeout_ms);
}
void bta_sys_stop_timer(timer_list_ent* p_tle) {
  // Stopping an idle timer leaves no entry, so a recorded stop means the timer was running.
  if (p_tle->in_use) call("timer stop 0x%04x", p_tle->type);
  p_tle->in_use = 0;
}
void bta_sys_conn_open(uint8_t, uint8_t, const BD_ADDR) { call("sys conn_open"); }
void bta_sys_conn_close(uint8_t, uint8_t, const BD_ADDR) { call("sys conn_close"); }
void bta_sys_sco_open(uint8_t, uint8_t, const BD_ADDR) { call("sys sco_open"); }
void bta_sys_sco_close(uint8_t, uint8_t, const BD_ADDR) { call("sys sco_close"); }
void bta_sys_sco_use(uint8_t, uint8_t, const BD_ADDR) { call("sys sco_use"); }
void bta_sys_sco_unuse(uint8_t, uint8_t, const BD_ADDR) { call("sys sco_unuse"); }
void bta_sys_add_uuid(uint16_t uuid) { call("sys add_uuid 0x%04x", uuid); }
void bta_sys_remove_uuid(uint16_t uuid) { call("sys remove_uuid 0x%04x", uuid); }

// ---------------------------------------------------------------- call-outs
void bta_ag_co_init() { call("co init"); }
void bta_ag_co_data_open(uint16_t handle, uint8_t service) { call("co data_open %u %u", handle, service); }
void bta_ag_co_data_close(uint16_t handle) { call("co data_close %u", handle); }
// Kept in a list of its own, so the states survive when a test clears the recorded calls.
void bta_ag_co_audio_state(uint16_t handle, uint8_t, uint8_t state) { g.audio_states.emplace_back(handle, state); }
void bta_ag_co_tx_write(uint16_t handle, const uint8_t*, uint16_t len) { call("co tx_write %u %u", handle, len); }

// ---------------------------------------------------------------- device manager
uint8_t BTM_CreateSco(const BD_ADDR, BOOLEAN is_orig, uint16_t pkt_types, uint16_t* p_sco_inx, tBTM_SCO_CBACK,
                      tBTM_SCO_CBACK) {
  call("BTM_CreateSco orig=%d types=0x%04x", is_orig, pkt_types);
  // The index is written only when the set-up starts; on another status the caller's value stays
  // as it was. next_sco_idx does not advance, so successive links get the same index unless a test
  // changes it.
  if (g.create_sco_status == BTM_CMD_STARTED) *p_sco_inx = g.next_sco_idx;
  return g.create_sco_status;
}
uint8_t BTM_RemoveSco(uint16_t sco_inx) {
  call("BTM_RemoveSco %u", sco_inx);
  // A status of 0 or more is returned as it is, even if it disagrees with sco_link_up; the default
  // of -1 leaves the choice to the link state below.
  if (g.remove_sco_status >= 0) return static_cast<uint8_t>(g.remove_sco_status);
  // As the device manager: a link that is up is disconnected (started), a
  // listening or pending one is dropped at once.
  if (!g.sco_link_up) return BTM_SUCCESS;
  return BTM_CMD_STARTED;
}
uint8_t BTM_SetEScoMode(uint8_t link_type, const tBTM_ESCO_PARAMS* p) {
  call("BTM_SetEScoMode %u types=0x%04x", link_type, p->packet_types);
  return 0;
}
uint8_t BTM_RegForEScoEvts(uint16_t sco_inx, tBTM_ESCO_CBACK) {
  call("BTM_RegForEScoEvts %u", sco_inx);
  return 0;
}
void BTM_EScoConnRsp(uint16_t sco_inx, uint8_t hci_status, const tBTM_ESCO_PARAMS* p) {
  // A response may come without parameters; its packet types are then recorded as 0.
  call("BTM_EScoConnRsp %u status=0x%02x types=0x%04x", sco_inx, hci_status, p ? p->packet_types : 0);
}
const uint8_t* BTM_ReadScoBdAddr(uint16_t) { return g.sco_addr; }
BOOLEAN BTM_SetSecurityLevel(BOOLEAN is_originator, const char*, uint8_t service_id, uint16_t sec_level, uint16_t,
                             uint32_t, uint32_t chan) {
  call("BTM_SetSecurityLevel orig=%d id=%u level=0x%x chan=%u", is_originator, service_id, sec_level, chan);
  return TRUE;
}
uint8_t BTM_SecClrService(uint8_t id) {
  call("BTM_SecClrService %u", id);
  return 1;
}
uint8_t BTM_AllocateSCN() { return 2; }
BOOLEAN BTM_FreeSCN(uint8_t scn) {
  call("BTM_FreeSCN %u", scn);
  return TRUE;
}

// ---------------------------------------------------------------- RFCOMM
int RFCOMM_CreateConnection(uint16_t uuid, uint8_t scn, bool is_server, uint16_t, const BD_ADDR bd_addr,
                            uint16_t* p_handle, port_callback* p_mgmt_cb) {
  call("RFCOMM_CreateConnection uuid=0x%04x scn=%u server=%d", uuid, scn, is_server);
  // A failure set by the test returns before a handle is used up or a callback stored.
  if (g.create_conn_rc != PORT_SUCCESS) return g.create_conn_rc;
  *p_handle = g.next_port++;
  // Success here only means the request was taken. The connection itself is reported when a test
  // calls this stored callback with PORT_SUCCESS.
  g.mgmt[*p_handle] = p_mgmt_cb;
  bdcpy(g.port_peer[*p_handle], bd_addr);
  return PORT_SUCCESS;
}
// The callback stays registered, unlike in RFCOMM_RemoveServer, so that PORT_CLOSED can still be
// delivered for this handle.
int RFCOMM_RemoveConnection(uint16_t handle) {
  call("RFCOMM_RemoveConnection %u", handle);
  return PORT_SUCCESS;
}
int RFCOMM_RemoveServer(uint16_t handle) {
  call("RFCOMM_RemoveServer %u", handle);
  g.mgmt.erase(handle);
  return PORT_SUCCESS;
}
int PORT_SetEventCallback(uint16_t h, port_callback* cb) {
  g.events[h] = cb;
  return PORT_SUCCESS;
}
int PORT_SetDataCallback(uint16_t, port_data_callback*) { return PORT_SUCCESS; }
int PORT_SetEventMask(uint16_t, uint32_t) { return PORT_SUCCESS; }
int PORT_CheckConnection(uint16_t handle, BD_ADDR bd_addr, uint16_t* p_lcid) {
  bdcpy(bd_addr, g.port_peer[handle]);
  if (p_lcid) *p_lcid = 0x40;
  return PORT_SUCCESS;
}
int PORT_ReadData(uint16_t handle, uint8_t* p_data, uint16_t max_len, uint16_t* p_len) {
  std::string& q = g.rx[handle];
  // Input longer than the buffer is handed out in pieces: with 10 bytes queued and max_len 4,
  // successive reads give 4, 4, 2 and then 0. The status is PORT_SUCCESS even at 0, so only the
  // length shows that the queue is empty.
  const size_t n = q.size() < max_len ? q.size() : max_len;
  std::memcpy(p_data, q.data(), n);
  q.erase(0, n);
  *p_len = static_cast<uint16_t>(n);
  return PORT_SUCCESS;
}
int PORT_WriteData(uint16_t handle, const uint8_t* p_data, uint16_t max_len, uint16_t* p_len) {
  g.written[handle].append(reinterpret_cast<const char*>(p_data), max_len);
  *p_len = max_len;
  return PORT_SUCCESS;
}

// ---------------------------------------------------------------- SDP
uint32_t SDP_CreateRecord() {
  // The counter lives outside g, so Reset does not rewind it and record handles never repeat from
  // one test to the next.
  static uint32_t next = 0x10000;
  return next++;
}
bool SDP_DeleteRecord(uint32_t handle) {
  call("SDP_DeleteRecord 0x%x", handle);
  return true;
}
bool SDP_AddAttribute(uint32_t, uint16_t attr_id, uint8_t, uint32_t len, const uint8_t* p) {
  std::string v;
  for (uint32_t i = 0; i < len; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", p[i]);
    v += b;
  }
  // The prefix takes 16 characters of the 255 that call keeps, which leaves room for 119 whole
  // bytes in hex.
  call("SDP attr 0x%04x %s", attr_id, v.c_str());
  return true;
}
bool SDP_AddServiceClassIdList(uint32_t, uint16_t n, const uint16_t* p) {
  call("SDP classes 0x%04x%s", p[0], n > 1 ? " +" : "");
  return true;
}
bool SDP_AddProtocolList(uint32_t, uint16_t, const sdp_protocol_elem* p) {
  // The channel is read from the second protocol element, so the list must have at least two.
  call("SDP rfcomm %u", p[1].params[0]);
  return true;
}
bool SDP_AddProfileDescriptorList(uint32_t, uint16_t uuid, uint16_t version) {
  call("SDP profile 0x%04x 0x%04x", uuid, version);
  return true;
}
bool SDP_AddUuidSequence(uint32_t, uint16_t, uint16_t, const uint16_t*) { return true; }
bool SDP_InitDiscoveryDb(sdp_discovery_db*, uint32_t, uint16_t, const bt_uuid_rec* p_uuid, uint16_t num_attr,
                         const uint16_t*) {
  call("SDP search 0x%04x attrs=%u", p_uuid->uu.uuid16, num_attr);
  return true;
}
bool SDP_ServiceSearchAttributeRequest(const BD_ADDR, sdp_discovery_db*, sdp_disc_cmpl_cb p_cb) {
  // Stored even when the request is refused, and each new search overwrites it; a test with two
  // searches open must copy the first callback.
  g.sdp_cb = p_cb;
  return g.sdp_ok;
}
namespace {
sdp_disc_rec fake_rec;
sdp_disc_attr fake_attr;
}  // namespace
sdp_disc_rec* SDP_FindServiceInDb(sdp_discovery_db*, uint16_t uuid, sdp_disc_rec* p_start) {
  // The database holds at most one record, so a search continuing from an earlier hit ends here.
  if (!g.sdp_has_record || p_start != nullptr || uuid != g.sdp_record_uuid) return nullptr;
  return &fake_rec;
}
bool SDP_FindProtocolListElemInRec(sdp_discovery_db*, sdp_disc_rec*, uint16_t, sdp_protocol_elem* p) {
  p->num_params = 1;
  p->params[0] = g.sdp_scn;
  // Channel 0 stands for a record without the protocol element.
  return g.sdp_scn != 0;
}
bool SDP_FindProfileVersionInRec(sdp_discovery_db*, sdp_disc_rec*, uint16_t, uint16_t* p_version) {
  *p_version = g.sdp_version;
  return g.sdp_version != 0;
}
sdp_disc_attr* SDP_FindAttributeInRec(sdp_discovery_db*, sdp_disc_rec*, uint16_t attr_id) {
  if (attr_id != ATTR_ID_SUPPORTED_FEATURES || g.sdp_features == 0) return nullptr;
  // The descriptor type sits above bit 12 and the length below it; 2 matches the 16-bit value
  // stored next.
  fake_attr.len_type = static_cast<uint16_t>(UINT_DESC_TYPE << 12 | 2);
  fake_attr.v.u16 = g.sdp_features;
  return &fake_attr;
}

