/*
 * Replaces, under their real names, the functions the AV module calls in the system manager, SDP,
 * A2DP, AVDTP, AVRCP, L2CAP and the device manager, and supplies the two codec call-out tables.
 * Calls are written as text lines to one shared log that tests match literally, so changing a
 * format string changes what the tests must expect. Nothing here invokes a callback or runs a
 * timer: requests return at once, and the test delivers the confirmation itself through the
 * pointers kept in the shared state or by calling the module's callback. That state is global to
 * the process, so ResetDoubles has to run between tests.
 */
#include "tests/unit/av/av_doubles.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "app/sys/utl.h"
#include "main/trace.h"
#include "stack/avct/avct_api.h"
#include "stack/btm/btm_acl.h"
#include "stack/l2cap/l2c_api.h"

using zml::test::CallLog;
using zml::test::HexString;

namespace av_test {
namespace {
CallLog g_calls;
// Holds raw pointers: whoever pops a message has to free it, and ResetDoubles frees the ones left.
std::deque<BT_HDR*> g_posted;
// Keyed by the entry's address, so a timer that is started again replaces its record instead of
// getting a second one.
std::map<timer_list_ent*, Timer> g_timers;
AvdtState g_avdt;
Codec g_codec;
uint8_t g_role = HCI_ROLE_MASTER;
bool g_sdp_ok = true;
// Next AVRCP handle, 0 to 3. AVRC_Close gives none back, so a test can open four before
// ResetDoubles.
uint8_t g_next_rc = 0;
// ResetDoubles leaves this counter running, so record handles differ from test to test; tests read
// the handle from the module's control block and build the expected line from it.
uint32_t g_next_sdp = 0x10000;
SdpSearch g_search;
// Serves as an identity: SDP_FindServiceInDb hands out its address and
// SDP_FindProtocolListElemInRec recognises the record by that address.
sdp_disc_rec g_video_sink_rec{};

// Keeps a missing address apart from the zero address, which prints as 000000000000.
std::string A(const uint8_t* p) { return p ? HexString(p, BD_ADDR_LEN) : std::string("null"); }
}  // namespace

CallLog& Calls() { return g_calls; }
std::deque<BT_HDR*>& Posted() { return g_posted; }
std::map<timer_list_ent*, Timer>& Timers() { return g_timers; }
AvdtState& Avdt() { return g_avdt; }
Codec& TestCodec() { return g_codec; }
void SetRole(uint8_t role) { g_role = role; }
void SetSdpStart(bool ok) { g_sdp_ok = ok; }
SdpSearch& Search() { return g_search; }

// The fixture runs this before a test and again before the base class's TearDown, so buffers a
// test left behind are back in their pools by then.
void ResetDoubles() {
  g_calls.Clear();
  // Clearing the deque destroys only the pointers, so the buffers have to be freed first.
  for (BT_HDR* p : g_posted) GKI_freebuf(p);
  g_posted.clear();
  g_timers.clear();
  g_avdt = AvdtState{};
  // Assigning a fresh Codec would drop these pointers in the same way, so the unused media is
  // freed before it.
  for (BT_HDR* p : g_codec.media) GKI_freebuf(p);
  g_codec = Codec{};
  g_role = HCI_ROLE_MASTER;
  g_sdp_ok = true;
  g_next_rc = 0;
  g_search = SdpSearch{};
}

// Lays out header, AVDT_MEDIA_OFFSET bytes of headroom, then the payload: for len 100 the buffer
// reports len 100 and the headroom is not counted. The size is narrowed to 16 bits, so len must
// leave room for the other two parts. The caller owns the result until it hands it on.
BT_HDR* MediaBuf(uint16_t len) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + AVDT_MEDIA_OFFSET + len)));
  if (p == nullptr) return nullptr;
  p->offset = AVDT_MEDIA_OFFSET;
  p->len = len;
  p->event = 0;
  p->layer_specific = 0;
  // p + 1 steps over the whole header, and offset then skips the headroom, so the fill covers
  // exactly the len payload bytes.
  std::memset(reinterpret_cast<uint8_t*>(p + 1) + p->offset, 0xA5, len);
  return p;
}

}  // namespace av_test

using namespace av_test;

// ---------------------------------------------------------------- trace
std::atomic<uint8_t> appl_trace_level{0};
void LogMsg(uint32_t, const char*, ...) {}
uint32_t zml_cfg_get_avrc_company_id() { return 0x123456; }

// ---------------------------------------------------------------- system manager
void bta_sys_sendmsg(void* p_msg) { g_posted.push_back(static_cast<BT_HDR*>(p_msg)); }
// The registration table is ignored; Pump calls bta_av_hdl_event directly for events of the AV id.
void bta_sys_register(uint8_t id, const tBTA_SYS_REG*) { g_calls.Notef("bta_sys_register %u", id); }
void bta_sys_deregister(uint8_t id) { g_calls.Notef("bta_sys_deregister %u", id); }
// No clock runs: a timer expires only when the fixture's Fire picks it, and the duration is kept
// just for checking, such as 8000 for the signalling timer.
void bta_sys_start_timer(timer_list_ent* p_tle, uint16_t type, int32_t timeout_ms) {
  // Fire reads the type back from the entry to build the message of a timer that has no callback.
  p_tle->type = type;
  g_timers[p_tle] = {type, timeout_ms};
}
// Erasing by key does nothing for a timer that is not running.
void bta_sys_stop_timer(timer_list_ent* p_tle) { g_timers.erase(p_tle); }
// The callback is dropped here and in the role change registration below; tests call
// bta_av_sco_chg_cback and bta_av_sys_rs_cback themselves.
void bta_sys_sco_register(tBTA_SYS_CONN_CBACK) { g_calls.Note("bta_sys_sco_register"); }
void bta_sys_role_chg_register(tBTA_SYS_CONN_CBACK) { g_calls.Note("bta_sys_role_chg_register"); }
void bta_sys_conn_open(uint8_t id, uint8_t app_id, const BD_ADDR p) { g_calls.Notef("bta_sys_conn_open %u %u %s", id, app_id, A(p).c_str()); }
void bta_sys_conn_close(uint8_t id, uint8_t app_id, const BD_ADDR p) { g_calls.Notef("bta_sys_conn_close %u %u %s", id, app_id, A(p).c_str()); }
void bta_sys_app_open(uint8_t id, uint8_t app_id, const BD_ADDR p) { g_calls.Notef("bta_sys_app_open %u %u %s", id, app_id, A(p).c_str()); }
void bta_sys_idle(uint8_t id, uint8_t, const BD_ADDR) { g_calls.Notef("bta_sys_idle %u", id); }
void bta_sys_busy(uint8_t id, uint8_t, const BD_ADDR) { g_calls.Notef("bta_sys_busy %u", id); }
void bta_sys_set_policy(uint8_t, uint16_t policy, const BD_ADDR) { g_calls.Notef("bta_sys_set_policy %u", policy); }
void bta_sys_clear_policy(uint8_t, uint16_t policy, const BD_ADDR) { g_calls.Notef("bta_sys_clear_policy %u", policy); }
void bta_sys_set_default_policy(uint8_t, uint16_t policy) { g_calls.Notef("bta_sys_set_default_policy %u", policy); }
void bta_sys_clear_default_policy(uint8_t, uint16_t policy) { g_calls.Notef("bta_sys_clear_default_policy %u", policy); }
void bta_sys_add_uuid(uint16_t uuid) { g_calls.Notef("bta_sys_add_uuid %04x", uuid); }
void bta_sys_remove_uuid(uint16_t uuid) { g_calls.Notef("bta_sys_remove_uuid %04x", uuid); }
BOOLEAN utl_set_device_class(tUTL_COD* p_cod, uint8_t cmd) {
  g_calls.Notef("utl_set_device_class %04x %u", p_cod->service, cmd);
  return TRUE;
}
// Takes the address of the caller's pointer so that it can be nulled after the free; a null
// pointer or a second call does nothing.
void utl_freebuf(void** p) {
  if (*p) GKI_freebuf(*p);
  *p = nullptr;
}

// ---------------------------------------------------------------- SDP and A2DP records
uint32_t SDP_CreateRecord() { return g_next_sdp++; }
bool SDP_DeleteRecord(uint32_t h) {
  g_calls.Notef("SDP_DeleteRecord %x", h);
  return true;
}
// The value is logged byte by byte in the order passed, so categories 3 in attribute 0x0311 read
// "0311 0003".
bool SDP_AddAttribute(uint32_t h, uint16_t id, uint8_t, uint32_t len, const uint8_t* v) {
  g_calls.Notef("SDP_AddAttribute %x %04x %s", h, id, HexString(v, len).c_str());
  return true;
}
// Finds one record at most: a search that continues from a found record (p_start not null) gets
// null, which ends a loop over the records.
sdp_disc_rec* SDP_FindServiceInDb(sdp_discovery_db*, uint16_t uuid, sdp_disc_rec* p_start) {
  return (uuid == UUID_SERVCLASS_VIDEO_SINK && g_search.video_sink_found && p_start == nullptr) ? &g_video_sink_rec
                                                                                                 : nullptr;
}
bool SDP_FindProtocolListElemInRec(sdp_discovery_db*, sdp_disc_rec* p_rec, uint16_t layer, sdp_protocol_elem* p_elem) {
  if (p_rec != &g_video_sink_rec || layer != UUID_PROTOCOL_AVDTP) return false;
  *p_elem = {};
  p_elem->protocol_uuid = layer;
  p_elem->num_params = 1;
  // The video open test expects this value to arrive in the stream's avdt_version.
  p_elem->params[0] = 0x0102;
  return true;
}
bool SDP_AddServiceClassIdList(uint32_t h, uint16_t n, const uint16_t* p) {
  // Only the first UUID is logged; an empty list logs 0000 without reading p.
  g_calls.Notef("SDP_AddServiceClassIdList %x %04x", h, n ? p[0] : 0);
  return true;
}
// Each protocol adds a space, its UUID and its first parameter, so L2CAP and AVDTP give "
// 0100:0019 0019:0102". A protocol without parameters shows 0000.
bool SDP_AddProtocolList(uint32_t h, uint16_t n, const sdp_protocol_elem* p) {
  std::string l;
  for (uint16_t i = 0; i < n; ++i) {
    char b[32];
    std::snprintf(b, sizeof(b), " %04x:%04x", p[i].protocol_uuid, p[i].num_params ? p[i].params[0] : 0);
    l += b;
  }
  g_calls.Notef("SDP_AddProtocolList %x%s", h, l.c_str());
  return true;
}
bool SDP_AddProfileDescriptorList(uint32_t h, uint16_t uuid, uint16_t version) {
  g_calls.Notef("SDP_AddProfileDescriptorList %x %04x %04x", h, uuid, version);
  return true;
}
bool SDP_AddUuidSequence(uint32_t h, uint16_t attr, uint16_t n, const uint16_t* p) {
  g_calls.Notef("SDP_AddUuidSequence %x %04x %04x", h, attr, n ? p[0] : 0);
  return true;
}
bool SDP_InitDiscoveryDb(sdp_discovery_db*, uint32_t, uint16_t n, const bt_uuid_rec* p, uint16_t, const uint16_t*) {
  g_calls.Notef("SDP_InitDiscoveryDb %04x", n ? p[0].uu.uuid16 : 0);
  return true;
}
bool SDP_ServiceSearchAttributeRequest(const BD_ADDR addr, sdp_discovery_db*, sdp_disc_cmpl_cb cb) {
  g_calls.Notef("SDP_ServiceSearchAttributeRequest %s", A(addr).c_str());
  // Checked after the log line and before the callback is stored, so a refused search is still
  // visible in the log but leaves no new callback.
  if (!g_sdp_ok) return false;
  g_search.cback = cb;
  return true;
}
sdp_disc_attr* SDP_FindAttributeInRec(sdp_discovery_db*, sdp_disc_rec*, uint16_t) { return nullptr; }
bool SDP_FindProfileVersionInRec(sdp_discovery_db*, sdp_disc_rec*, uint16_t, uint16_t*) { return false; }
uint8_t A2D_AddRecord(uint16_t uuid, const char* name, const char*, uint16_t features, uint32_t h) {
  // A null name is logged as an empty string, since passing null to %s is undefined.
  g_calls.Notef("A2D_AddRecord %04x \"%s\" %u %x", uuid, name ? name : "", features, h);
  return 0;
}
// The find callback is not kept; tests call bta_av_a2d_sdp_cback with the service information
// themselves.
uint8_t A2D_FindService(uint16_t uuid, const BD_ADDR addr, const a2d_sdp_db_params*, a2d_find_cback) {
  g_calls.Notef("A2D_FindService %04x %s", uuid, A(addr).c_str());
  return g_sdp_ok ? 0 : A2D_FAIL;
}
uint16_t AVRC_AddRecord(uint16_t uuid, const char* name, const char*, uint16_t cat, uint32_t h) {
  g_calls.Notef("AVRC_AddRecord %04x \"%s\" %u %x", uuid, name ? name : "", cat, h);
  return 0;
}
uint16_t AVRC_FindService(uint16_t uuid, const BD_ADDR addr, const avrc_sdp_db_params*, avrc_find_cback) {
  g_calls.Notef("AVRC_FindService %04x %s", uuid, A(addr).c_str());
  return g_sdp_ok ? AVRC_SUCCESS : AVRC_FAIL;
}

// ---------------------------------------------------------------- AVDTP
void AVDT_Register(const avdt_reg_params* p, avdt_ctrl_cback cb) {
  g_avdt.reg_cback = cb;
  g_calls.Notef("AVDT_Register %u %u %u %u %u", p->ctrl_mtu, p->ret_tout, p->sig_tout, p->idle_tout, p->sec_mask);
}
void AVDT_Deregister() { g_calls.Note("AVDT_Deregister"); }
// Handles run from 1 to 3 and index the four-element arrays, leaving element 0 unused.
// AVDT_RemoveStream gives none back.
uint8_t AVDT_CreateStream(uint8_t* p_handle, const avdt_stream_cfg* p_cs) {
  // Refusing the fourth endpoint also keeps the handle inside those arrays.
  if (g_avdt.next_handle > 3) return AVDT_NO_RESOURCES;
  *p_handle = g_avdt.next_handle++;
  g_avdt.stream_cback[*p_handle] = p_cs->p_ctrl_cback;
  g_avdt.media_type[*p_handle] = p_cs->media_type;
  g_avdt.flush_to[*p_handle] = p_cs->flush_to;
  // Seven codec bytes hold the SBC entry, 06000021150235; the shorter video entry shows its zero
  // padding, 03100180000000.
  g_calls.Notef("AVDT_CreateStream %u psc=%04x nsc=%04x mtu=%u %s", *p_handle, p_cs->cfg.psc_mask, p_cs->nsc_mask,
                p_cs->mtu, HexString(p_cs->cfg.codec_info, 7).c_str());
  return AVDT_SUCCESS;
}
uint8_t AVDT_RemoveStream(uint8_t h) {
  g_calls.Notef("AVDT_RemoveStream %u", h);
  return AVDT_SUCCESS;
}
uint8_t AVDT_ConnectReq(const BD_ADDR addr, uint8_t, avdt_ctrl_cback cb) {
  g_avdt.conn_cback = cb;
  g_calls.Notef("AVDT_ConnectReq %s", A(addr).c_str());
  return AVDT_SUCCESS;
}
uint8_t AVDT_DisconnectReq(const BD_ADDR addr, avdt_ctrl_cback) {
  g_calls.Notef("AVDT_DisconnectReq %s", A(addr).c_str());
  return AVDT_SUCCESS;
}
// Keeps the caller's array: the test writes the endpoints into it and then delivers the discover
// confirmation. max is only logged, so the test must stay within it.
uint8_t AVDT_DiscoverReq(const BD_ADDR addr, avdt_sep_info* p, uint8_t max, avdt_ctrl_cback) {
  g_avdt.p_sep_info = p;
  g_calls.Notef("AVDT_DiscoverReq %s %u", A(addr).c_str(), max);
  return AVDT_SUCCESS;
}
// Keeps the caller's buffer for the fixture's Caps, which fills it, nulls p_getcap and then
// confirms. AVDT_GetAllCapReq shares the pointer, so only the log line tells which request was
// made.
uint8_t AVDT_GetCapReq(const BD_ADDR, uint8_t seid, avdt_cfg* p_cfg, avdt_ctrl_cback) {
  g_avdt.p_getcap = p_cfg;
  g_calls.Notef("AVDT_GetCapReq %u", seid);
  return AVDT_SUCCESS;
}
uint8_t AVDT_GetAllCapReq(const BD_ADDR, uint8_t seid, avdt_cfg* p_cfg, avdt_ctrl_cback) {
  g_avdt.p_getcap = p_cfg;
  g_calls.Notef("AVDT_GetAllCapReq %u", seid);
  return AVDT_SUCCESS;
}
uint8_t AVDT_OpenReq(uint8_t h, const BD_ADDR, uint8_t seid, avdt_cfg* p_cfg) {
  // Copied by value, so the test sees the configuration as it was at the request even if the
  // module changes its own afterwards.
  g_avdt.open_cfg = *p_cfg;
  g_avdt.open_seid = seid;
  g_calls.Notef("AVDT_OpenReq %u %u %s", h, seid, HexString(p_cfg->codec_info, 7).c_str());
  return AVDT_SUCCESS;
}
uint8_t AVDT_ConfigRsp(uint8_t h, uint8_t label, uint8_t err, uint8_t cat) {
  g_calls.Notef("AVDT_ConfigRsp %u %u %02x %u", h, label, err, cat);
  return AVDT_SUCCESS;
}
// Logs the first handle and the count, so n must be at least 1; one stream with handle 1 gives
// "AVDT_StartReq 1 1".
uint8_t AVDT_StartReq(const uint8_t* p, uint8_t n) {
  g_calls.Notef("AVDT_StartReq %u %u", p[0], n);
  return AVDT_SUCCESS;
}
uint8_t AVDT_SuspendReq(const uint8_t* p, uint8_t n) {
  g_calls.Notef("AVDT_SuspendReq %u %u", p[0], n);
  return AVDT_SUCCESS;
}
uint8_t AVDT_CloseReq(uint8_t h) {
  g_calls.Notef("AVDT_CloseReq %u", h);
  return AVDT_SUCCESS;
}
uint8_t AVDT_ReconfigReq(uint8_t h, avdt_cfg* p_cfg) {
  g_calls.Notef("AVDT_ReconfigReq %u %s", h, HexString(p_cfg->codec_info, 7).c_str());
  return AVDT_SUCCESS;
}
uint8_t AVDT_SecurityReq(uint8_t h, uint8_t*, uint16_t len) {
  g_calls.Notef("AVDT_SecurityReq %u %u", h, len);
  return AVDT_SUCCESS;
}
uint8_t AVDT_SecurityRsp(uint8_t h, uint8_t label, uint8_t err, uint8_t*, uint16_t len) {
  g_calls.Notef("AVDT_SecurityRsp %u %u %02x %u", h, label, err, len);
  return AVDT_SUCCESS;
}
uint8_t AVDT_WriteReq(uint8_t h, BT_HDR* p_pkt, uint32_t ts, uint8_t m_pt) {
  // The length is read before the free below, which ends this function's ownership of the packet.
  // No write confirmation follows by itself; the test sends it to let the next packet go.
  g_calls.Notef("AVDT_WriteReq %u ts=%u pt=%02x len=%u", h, ts, m_pt, p_pkt->len);
  GKI_freebuf(p_pkt);
  return AVDT_SUCCESS;
}
uint16_t AVDT_GetL2CapChannel(uint8_t) { return 0x0041; }

// ---------------------------------------------------------------- AVCTP and AVRCP
void AVCT_Register(uint16_t mtu, uint16_t mtu_br, uint8_t) { g_calls.Notef("AVCT_Register %u %u", mtu, mtu_br); }
void AVCT_Deregister() { g_calls.Note("AVCT_Deregister"); }
uint16_t AVRC_Open(uint8_t* p_handle, const avrc_conn_rec* p_ccb, const BD_ADDR addr) {
  // Handle 0 is valid here, unlike in AVDTP; the fifth open is refused.
  if (g_next_rc >= 4) return AVRC_NO_RESOURCES;
  *p_handle = g_next_rc++;
  g_calls.Notef("AVRC_Open %u role=%u control=%u %s", *p_handle, p_ccb->conn, p_ccb->control, A(addr).c_str());
  return AVRC_SUCCESS;
}
uint16_t AVRC_Close(uint8_t h) {
  g_calls.Notef("AVRC_Close %u", h);
  return AVRC_SUCCESS;
}
uint16_t AVRC_PassCmd(uint8_t h, uint8_t label, avrc_msg_pass* p) {
  g_calls.Notef("AVRC_PassCmd %u %u op=%02x state=%u", h, label, p->op_id, p->state);
  return AVRC_SUCCESS;
}
uint16_t AVRC_PassRsp(uint8_t h, uint8_t label, avrc_msg_pass* p) {
  g_calls.Notef("AVRC_PassRsp %u %u ctype=%02x op=%02x", h, label, p->hdr.ctype, p->op_id);
  return AVRC_SUCCESS;
}
uint16_t AVRC_VendorCmd(uint8_t h, uint8_t label, avrc_msg_vendor* p) {
  g_calls.Notef("AVRC_VendorCmd %u %u ctype=%02x co=%06x", h, label, p->hdr.ctype, p->company_id);
  return AVRC_SUCCESS;
}
uint16_t AVRC_VendorRsp(uint8_t h, uint8_t label, avrc_msg_vendor* p) {
  g_calls.Notef("AVRC_VendorRsp %u %u ctype=%02x co=%06x", h, label, p->hdr.ctype, p->company_id);
  return AVRC_SUCCESS;
}
uint16_t AVRC_MsgReq(uint8_t h, uint8_t, uint8_t, BT_HDR* p_pkt) {
  GKI_freebuf(p_pkt);  // taken on every path, as AVRCP does
  // Accepts the range AVRC_Open hands out, without checking that the handle was opened. The call
  // leaves no log line.
  return h < 4 ? AVRC_SUCCESS : AVRC_BAD_HANDLE;
}

// ---------------------------------------------------------------- L2CAP and device manager
uint16_t L2CA_FlushChannel(uint16_t, uint16_t n) {
  // A call with count 0 leaves no trace in the log.
  if (n != 0) g_calls.Notef("L2CA_FlushChannel %u", n);
  return 0;
}
// This call and the next leave no log line, so a test that expects an empty log does not notice
// them.
BOOLEAN L2CA_SetTxPriority(uint16_t, uint8_t) { return TRUE; }
BOOLEAN L2CA_SetChnlFlushability(uint16_t, BOOLEAN) { return TRUE; }
BOOLEAN L2CA_SetFlushTimeout(const BD_ADDR, uint16_t to) {
  g_calls.Notef("L2CA_SetFlushTimeout %u", to);
  return TRUE;
}
BOOLEAN L2CA_SetAclPriority(const BD_ADDR, uint8_t prio) {
  g_calls.Notef("L2CA_SetAclPriority %u", prio);
  return TRUE;
}
uint8_t L2CA_SetDesireRole(uint8_t role) {
  g_calls.Notef("L2CA_SetDesireRole %02x", role);
  return 0;
}
// A block without a peer (the zero address) has no link to ask about.
uint8_t BTM_GetRole(const BD_ADDR addr, uint8_t* p_role) {
  static const BD_ADDR kNone = {0, 0, 0, 0, 0, 0};
  // The zero address covers a block whose peer is not set yet: it gets 0xFF and a nonzero status
  // even when the test has set a role.
  const bool no_link = g_role == 0xFF || addr == nullptr || std::memcmp(addr, kNone, BD_ADDR_LEN) == 0;
  *p_role = no_link ? 0xFF : g_role;
  return no_link ? 7 : 0;
}
uint8_t* BTM_ReadRemoteFeatures(const BD_ADDR) {
  // Static because the caller gets a pointer to it. Byte 3 sets bits 1 and 2, the LMP features for
  // EDR at 2 and 3 Mb/s, which the open report shows as edr 3.
  static uint8_t feat[8] = {0, 0, 0, 0x06, 0, 0, 0, 0};
  return feat;
}
// Logs two lines, so a test can match the role alone or the role with the peer's address. The
// switch stays pending until the test calls bta_av_sys_rs_cback with its outcome.
uint8_t BTM_SwitchRole(const BD_ADDR addr, uint8_t role, tBTM_CMPL_CB) {
  g_calls.Notef("BTM_SwitchRole %u", role);
  g_calls.Notef("BTM_SwitchRole %s %u", A(addr).c_str(), role);
  return 1;
}

// ---------------------------------------------------------------- codec call-outs
namespace {
BOOLEAN co_init(uint8_t* p_type, uint8_t* p_info, uint8_t* p_num_protect, uint8_t*, uint8_t index) {
  *p_num_protect = 0;
  // Index 0 is offered, and index 1 only when the test asks for a second endpoint; FALSE says
  // there is none at this index.
  if (index > (g_codec.second_endpoint ? 1 : 0)) return FALSE;
  *p_type = A2D_MEDIA_CT_SBC;
  // One value for each SBC option: 0x20 | 0x01 packs to 21, 0x10 | 0x04 | 0x01 to 15, then come
  // minimum bitpool 2 and maximum 53 (0x35), giving 06000021150235.
  const a2d_sbc_cie cap = {0x20, 0x01, 0x10, 0x04, 0x01, 53, 2};
  A2D_BldSbcInfo(0, &cap, p_info);
  return TRUE;
}
void co_disc_res(uint8_t h, uint8_t n, uint8_t snk, const BD_ADDR) {
  g_calls.Notef("co_disc_res %02x %u %u", h, n, snk);
}
// Leaves the codec information as the caller passed it, so an accepted endpoint is opened with
// what the module prepared.
uint8_t co_getconfig(uint8_t h, uint8_t type, uint8_t*, uint8_t* p_idx, uint8_t seid, uint8_t*, uint8_t*) {
  // Looked up with find because operator[] would add an entry for each SEID asked about.
  const auto it = g_codec.getconfig_answer.find(seid);
  const uint8_t answer = it == g_codec.getconfig_answer.end() ? 0 : it->second;
  // Logged before the stale index is written, so idx shows what the module passed in.
  g_calls.Notef("co_getconfig %02x type=%u idx=%u seid=%u -> %u", h, type, *p_idx, seid, answer);
  if (g_codec.stale_idx >= 0) *p_idx = static_cast<uint8_t>(g_codec.stale_idx);
  return answer;
}
// Gives no answer of its own; the test accepts or refuses through bta_av_ci_setconfig.
void co_setconfig(uint8_t h, uint8_t type, const uint8_t* p_info, uint8_t seid, const BD_ADDR, uint8_t, const uint8_t*) {
  g_calls.Notef("co_setconfig %02x %u seid=%u %s", h, type, seid, HexString(p_info, 7).c_str());
}
void co_open(uint8_t h, uint8_t, const uint8_t*, uint16_t mtu) { g_calls.Notef("co_open %02x mtu=%u", h, mtu); }
void co_close(uint8_t h, uint8_t, uint16_t) { g_calls.Notef("co_close %02x", h); }
void co_start(uint8_t h, uint8_t) { g_calls.Notef("co_start %02x", h); }
void co_stop(uint8_t h, uint8_t) { g_calls.Notef("co_stop %02x", h); }
// Hands over the oldest buffer and its ownership, which AVDT_WriteReq ends by freeing it. With
// nothing queued it returns null and leaves both outputs unwritten. The timestamp is constant, so
// equal packets give equal log lines that can be counted.
BT_HDR* co_data(uint8_t, uint32_t* p_len, uint32_t* p_ts) {
  if (g_codec.media.empty()) return nullptr;
  BT_HDR* p = g_codec.media.front();
  g_codec.media.pop_front();
  *p_len = p->len;
  *p_ts = 1000;
  return p;
}
void co_delay(uint8_t h, uint16_t d) { g_calls.Notef("co_delay %02x %u", h, d); }
}  // namespace

// The video call-outs of the test: one endpoint of the codec information
// the test gives, every call logged; the test answers setconfig itself.
namespace {
// The elements not listed are zero, so copying all AVDT_CODEC_SIZE bytes is well defined.
const uint8_t kVideoInfo[AVDT_CODEC_SIZE] = {3, BTA_AV_MEDIA_VIDEO << 4, BTA_AV_VIDEO_CT_H263_BASELINE,
                                             BTA_AV_H263_LEVEL_10};
BOOLEAN vco_init(uint8_t* p_type, uint8_t* p_info, uint8_t* p_num_protect, uint8_t*, uint8_t index) {
  *p_num_protect = 0;
  if (index != 0) return FALSE;
  *p_type = BTA_AV_VIDEO_CT_H263_BASELINE;
  std::memcpy(p_info, kVideoInfo, AVDT_CODEC_SIZE);
  return TRUE;
}
void vco_disc_res(uint8_t h, uint8_t n, uint8_t snk, const BD_ADDR) {
  g_calls.Notef("vco_disc_res %02x %u %u", h, n, snk);
}
uint8_t vco_getconfig(uint8_t h, uint8_t type, uint8_t* p_info, uint8_t*, uint8_t seid, uint8_t*, uint8_t*) {
  // Logged before the copy overwrites it, so the line shows the peer's capabilities, 031001e0,
  // while the open request then carries the chosen 03100180.
  g_calls.Notef("vco_getconfig %02x type=%u seid=%u %s", h, type, seid, HexString(p_info, 4).c_str());
  std::memcpy(p_info, kVideoInfo, AVDT_CODEC_SIZE);
  return 0;
}
void vco_setconfig(uint8_t h, uint8_t type, const uint8_t* p_info, uint8_t seid, const BD_ADDR, uint8_t,
                   const uint8_t*) {
  g_calls.Notef("vco_setconfig %02x %u seid=%u %s", h, type, seid, HexString(p_info, 4).c_str());
}
void vco_open(uint8_t h, uint8_t, const uint8_t*, uint16_t mtu) { g_calls.Notef("vco_open %02x mtu=%u", h, mtu); }
void vco_close(uint8_t h, uint8_t, uint16_t) { g_calls.Notef("vco_close %02x", h); }
void vco_start(uint8_t h, uint8_t) { g_calls.Notef("vco_start %02x", h); }
void vco_stop(uint8_t h, uint8_t) { g_calls.Notef("vco_stop %02x", h); }
BT_HDR* vco_data(uint8_t, uint32_t*, uint32_t*) { return nullptr; }
void vco_delay(uint8_t h, uint16_t d) { g_calls.Notef("vco_delay %02x %u", h, d); }
}  // namespace
// The initialisers are positional and must follow the member order of tBTA_AV_CO_FUNCTS. Start and
// stop have the same signature, so swapping them would still compile.
const tBTA_AV_CO_FUNCTS bta_av_vdp_cos = {vco_init,  vco_disc_res, vco_getconfig, vco_setconfig, vco_open,
                                          vco_close, vco_start,    vco_stop,      vco_data,      vco_delay};

const tBTA_AV_CO_FUNCTS bta_av_a2d_cos = {co_init,  co_disc_res, co_getconfig, co_setconfig, co_open,
                                          co_close, co_start,    co_stop,      co_data,      co_delay};
// Counted in the codec state instead of logged.
void bta_av_co_audio_drop(uint8_t) { g_codec.drops++; }
void bta_av_co_video_report_conn(uint8_t, uint8_t) {}
