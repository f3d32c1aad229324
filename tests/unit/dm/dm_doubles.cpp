// Stand-ins of the layers below device management (see dm_doubles.h). Each
// call the module makes is one line in the call record: the function's name
// and its arguments in hexadecimal, addresses as 12 digits.
#include "tests/unit/dm/dm_doubles.h"

#include <cstring>

#include "kernel/gki.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_dev.h"
#include "stack/btm/btm_pm.h"
#include "stack/btu/btu.h"
#include "stack/l2cap/l2c_api.h"
#include "stack/sdp/sdp_api.h"

namespace dm_test {
namespace {
Answers g_answers;
zml::test::CallLog g_calls;
tBTM_APPL_INFO g_security{};
// This tells a registration from none, which a zeroed g_security could not; Security() returns
// null until BTM_SecRegister has run.
bool g_security_set = false;
tBTM_INQ_RESULTS_CB g_inq_results_cb;
tBTM_CMPL_CB g_inq_cmpl_cb;
tBTM_CMPL_CB g_remote_name_cb;
tBTM_CMPL_CB g_local_addr_cb;
void (*g_sdp_cb)(uint16_t);
std::vector<uint8_t> g_last_eir;
int g_eir_writes = 0;
// A single record serves every btm_find_dev call, so a later lookup overwrites what an earlier one
// returned.
tBTM_SEC_DEV_REC g_dev_rec;
// Fake database nodes: the module only compares them with null.
sdp_disc_rec g_rec;
sdp_disc_attr g_attr;
}  // namespace

Answers& A() { return g_answers; }
zml::test::CallLog& Calls() { return g_calls; }
// The state is global to the process, so without this a test would see the previous test's
// answers, calls and callbacks. The handle counter in SDP_SetLocalDiRecord is not reset, so tests
// must not expect particular handle values.
void ResetDoubles() {
  g_answers = Answers{};
  g_calls.Clear();
  g_security = {};
  g_security_set = false;
  g_inq_results_cb = nullptr;
  g_inq_cmpl_cb = nullptr;
  g_remote_name_cb = nullptr;
  g_local_addr_cb = nullptr;
  g_sdp_cb = nullptr;
  g_last_eir.clear();
  g_eir_writes = 0;
}
std::string Hex(const uint8_t* p, size_t n) { return zml::test::HexString(p, n); }
const tBTM_APPL_INFO* Security() { return g_security_set ? &g_security : nullptr; }
tBTM_INQ_RESULTS_CB InqResultsCb() { return g_inq_results_cb; }
tBTM_CMPL_CB InqCmplCb() { return g_inq_cmpl_cb; }
tBTM_CMPL_CB RemoteNameCb() { return g_remote_name_cb; }
tBTM_CMPL_CB LocalAddrCb() { return g_local_addr_cb; }
void (*SdpCb())(uint16_t) { return g_sdp_cb; }
const std::vector<uint8_t>& LastEir() { return g_last_eir; }
int EirWrites() { return g_eir_writes; }

}  // namespace dm_test

using dm_test::Calls;
using dm_test::g_answers;

namespace {
// A null pointer becomes the word none, so optional arguments such as a device class can be
// recorded without a check at the call.
std::string H(const uint8_t* p, size_t n = 6) { return p ? zml::test::HexString(p, n) : std::string("none"); }
}  // namespace

// The device manager's EIR numbering (copied from its table).
const uint16_t BTM_EIR_UUID_LKUP_TBL[BTM_EIR_MAX_SERVICES] = {
    0x1000, 0x1101, 0x1102, 0x1103, 0x1104, 0x1105, 0x1106, 0x1107, 0x1108, 0x1109, 0x110A, 0x110B,
    0x110C, 0x110E, 0x1110, 0x1111, 0x1112, 0x1115, 0x1116, 0x1117, 0x1118, 0x111A, 0x111B, 0x111C,
    0x111D, 0x111E, 0x111F, 0x1120, 0x1122, 0x1123, 0x1124, 0x1125, 0x1126, 0x1127, 0x112D, 0x112E,
    0x112F, 0x1130, 0x1131, 0x1200, 0x1303, 0x1304, 0x1132, 0x1133, 0x1401, 0x1402,
};

// ---------------------------------------------------------------- device control
tBTM_DEV_STATUS_CB BTM_RegisterForDeviceStatusNotif(tBTM_DEV_STATUS_CB) { return nullptr; }
// The return value 1 is the one BTM_StartInquiry below treats as started. No completion follows,
// because the callback is dropped.
uint8_t BTM_DeviceReset(tBTM_CMPL_CB) {
  Calls().Note("BTM_DeviceReset");
  return 1;
}
BOOLEAN BTM_IsDeviceUp() { return g_answers.device_up; }
uint8_t BTM_SetDeviceClass(const DEV_CLASS dc) {
  Calls().Notef("BTM_SetDeviceClass %s", H(dc, 3).c_str());
  return 0;
}
uint8_t BTM_ReadLocalDeviceAddr(tBTM_CMPL_CB p_cb) {
  Calls().Note("BTM_ReadLocalDeviceAddr");
  dm_test::g_local_addr_cb = p_cb;
  // The answer arrives before the function returns, so the caller must be ready for its callback
  // inside the call. The pointer is also kept, which lets a test deliver an address again through
  // LocalAddrCb().
  if (p_cb) p_cb(g_answers.local_addr);
  return 0;
}
uint8_t BTM_SetLocalDeviceName(const char* p_name) {
  Calls().Notef("BTM_SetLocalDeviceName %s", p_name);
  // Keeping the name lets BTM_ReadLocalDeviceName return what was last set.
  g_answers.local_name = p_name;
  return 0;
}
// The caller gets a pointer into the stored string, not a copy. Setting another name or resetting
// the doubles can invalidate it.
uint8_t BTM_ReadLocalDeviceName(char** p_name) {
  *p_name = g_answers.local_name.data();
  return 0;
}
uint8_t* BTM_ReadLocalFeatures() { return g_answers.local_features; }
uint8_t BTM_RegForWifiChanNotif(void*) {
  Calls().Note("BTM_RegForWifiChanNotif");
  return BTM_MODE_UNSUPPORTED;
}
uint8_t BTM_SetAfhChannelAssessment(BOOLEAN e) {
  Calls().Notef("BTM_SetAfhChannelAssessment %d", e);
  return 0;
}
uint8_t BTM_SetAfhChannels(uint8_t f, uint8_t l) {
  Calls().Notef("BTM_SetAfhChannels %d %d", f, l);
  return 0;
}
uint8_t BTM_WritePageTimeout(uint16_t t) {
  Calls().Notef("BTM_WritePageTimeout 0x%04x", t);
  return 0;
}
uint8_t BTM_EnableTestMode() {
  Calls().Note("BTM_EnableTestMode");
  return 0;
}

// ---------------------------------------------------------------- links
uint16_t BTM_GetNumAclLinks() { return g_answers.num_acl_links; }
// Every address counts as connected while the link count is not zero, so this double cannot show
// one peer up and another down.
BOOLEAN BTM_IsAclConnectionUp(const BD_ADDR a) {
  (void)a;
  return g_answers.num_acl_links != 0;
}
uint8_t BTM_GetRole(const BD_ADDR, uint8_t* p_role) {
  *p_role = 0;
  return 0;
}
// A peer without an entry yields null. Otherwise the pointer leads into the test's own answer and
// lasts as long as that map entry.
uint8_t* BTM_ReadRemoteFeatures(const BD_ADDR a) {
  auto it = g_answers.remote_features.find(H(a));
  return it == g_answers.remote_features.end() ? nullptr : it->second.data();
}
void BTM_SetDefaultLinkPolicy(uint16_t s) { Calls().Notef("BTM_SetDefaultLinkPolicy 0x%04x", s); }
void BTM_SetDefaultLinkSuperTout(uint16_t t) { Calls().Notef("BTM_SetDefaultLinkSuperTout 0x%04x", t); }
uint8_t BTM_SetLinkPolicy(const BD_ADDR a, uint16_t* s) {
  Calls().Notef("BTM_SetLinkPolicy %s 0x%04x", H(a).c_str(), *s);
  return 1;
}
uint8_t BTM_ReadRSSI(const BD_ADDR a, tBTM_CMPL_CB p_cb) {
  Calls().Notef("BTM_ReadRSSI %s", H(a).c_str());
  // The result lives on this function's stack and the callback runs before the return, so the
  // receiver has to copy what it wants to keep. The address is filled in so that it can tell which
  // peer was read.
  tBTM_RSSI_RESULTS r{};
  r.rssi = -40;
  bdcpy(r.rem_bda, a);
  p_cb(&r);
  return 1;
}
uint8_t BTM_ReadLinkQuality(const BD_ADDR a, tBTM_CMPL_CB p_cb) {
  Calls().Notef("BTM_ReadLinkQuality %s", H(a).c_str());
  tBTM_LINK_QUALITY_RESULTS r{};
  r.link_quality = 200;
  bdcpy(r.rem_bda, a);
  p_cb(&r);
  return 1;
}
uint8_t BTM_SwitchRole(const BD_ADDR a, uint8_t role, tBTM_CMPL_CB p_cb) {
  // The record shows whether a callback was passed, but the callback is not run. The outcome is
  // just the configured return value.
  Calls().Notef("BTM_SwitchRole %s %d%s", H(a).c_str(), role, p_cb ? " cb" : "");
  return g_answers.switch_role;
}
// The callback and its level argument are ignored, so no link event starts from here; a test has
// to report links to the module itself.
uint8_t BTM_RegBusyLevelNotif(tBTM_BL_CHANGE_CB, uint8_t*, uint16_t mask) {
  Calls().Notef("BTM_RegBusyLevelNotif 0x%02x", mask);
  return 0;
}
// Every link is taken down locally: none is left.
void btm_acl_device_down() {
  Calls().Note("btm_acl_device_down");
  g_answers.num_acl_links = 0;
}
uint8_t btm_remove_acl(const BD_ADDR a) {
  // Only the request is recorded. The link count stays as it is, because a link ends with its
  // link-down report and not with the request; this is how a test can play a link that never goes.
  Calls().Notef("btm_remove_acl %s", H(a).c_str());
  return 1;
}
uint8_t btm_get_acl_disc_reason_code() { return 0x13; }
uint8_t L2CA_SetDesireRole(uint8_t r) {
  Calls().Notef("L2CA_SetDesireRole %d", r);
  return r;
}
BOOLEAN L2CA_SetIdleTimeoutByBdAddr(const BD_ADDR a, uint16_t t) {
  Calls().Notef("L2CA_SetIdleTimeoutByBdAddr %s %d", H(a).c_str(), t);
  return TRUE;
}

// ---------------------------------------------------------------- power modes
uint8_t BTM_PmRegister(uint8_t mask, uint8_t* p_id, tBTM_PM_STATUS_CBACK) {
  // Every registration gets the identifier 1, and the mask is what tells the calls apart in the
  // record.
  Calls().Notef("BTM_PmRegister %d", mask);
  *p_id = 1;
  return 0;
}
uint8_t BTM_SetPowerMode(uint8_t id, const BD_ADDR a, const tBTM_PM_PWR_MD* m) {
  // All of the mode's logged fields are read here, so the mode must not be null.
  Calls().Notef("BTM_SetPowerMode %d %s mode=0x%02x max=%d min=%d", id, H(a).c_str(), m->mode, m->max, m->min);
  return g_answers.set_power_mode;
}
uint8_t BTM_ReadPowerMode(const BD_ADDR, uint8_t* p_mode) {
  *p_mode = g_answers.power_mode;
  return 0;
}
uint8_t BTM_SetSsrParams(const BD_ADDR a, uint16_t lat, uint16_t rmt, uint16_t loc) {
  Calls().Notef("BTM_SetSsrParams %s %d %d %d", H(a).c_str(), lat, rmt, loc);
  return 0;
}

// ---------------------------------------------------------------- inquiry and names
uint8_t BTM_SetDiscoverability(uint16_t m, uint16_t w, uint16_t i) {
  Calls().Notef("BTM_SetDiscoverability %d %d %d", m, w, i);
  return 0;
}
uint8_t BTM_SetConnectability(uint16_t m, uint16_t w, uint16_t i) {
  Calls().Notef("BTM_SetConnectability %d %d %d", m, w, i);
  return 0;
}
uint8_t BTM_WriteInquiryTxPower(int8_t p) {
  Calls().Notef("BTM_WriteInquiryTxPower %d", p);
  // The accepted range is -70 to 20 with both ends included: -71 and 21 give BTM_ILLEGAL_VALUE.
  // The call is recorded in either case.
  return (p < -70 || p > 20) ? BTM_ILLEGAL_VALUE : 0;
}
uint8_t BTM_StartInquiry(const tBTM_INQ_PARMS* p, tBTM_INQ_RESULTS_CB rcb, tBTM_CMPL_CB ccb) {
  Calls().Notef("BTM_StartInquiry mode=%d dur=%d", p->mode, p->duration);
  // The callbacks are kept even when the configured answer refuses the inquiry. A test plays
  // results and completion by calling them through InqResultsCb() and InqCmplCb().
  dm_test::g_inq_results_cb = rcb;
  dm_test::g_inq_cmpl_cb = ccb;
  // Only the answer 1 means that an inquiry is running, so after a refusal BTM_IsInquiryActive
  // reports 0.
  g_answers.inquiry_active = g_answers.start_inquiry == 1;
  return g_answers.start_inquiry;
}
uint8_t BTM_CancelInquiry() {
  Calls().Note("BTM_CancelInquiry");
  // Cancelling clears the flag but does not run the completion callback.
  g_answers.inquiry_active = false;
  return 0;
}
uint8_t BTM_IsInquiryActive() { return g_answers.inquiry_active ? 1 : 0; }
uint8_t BTM_ClearInqDb(const uint8_t*) {
  Calls().Note("BTM_ClearInqDb");
  return 0;
}
// The entry is returned in place, so the module's changes to it stay in the database. Adding
// entries to the vector can move them and leave the pointer stale.
tBTM_INQ_INFO* BTM_InqDbRead(const BD_ADDR a) {
  for (auto& e : g_answers.inq_db)
    if (bdcmp(e.results.remote_bd_addr, a) == 0) return &e;
  return nullptr;
}
tBTM_INQ_INFO* BTM_InqDbFirst() { return g_answers.inq_db.empty() ? nullptr : &g_answers.inq_db[0]; }
tBTM_INQ_INFO* BTM_InqDbNext(tBTM_INQ_INFO* p) {
  // The position is worked out from the pointer, so p must come from this same vector. With two
  // entries, the second gives index 2, which is past the end, and the walk stops with null.
  const size_t i = static_cast<size_t>(p - g_answers.inq_db.data()) + 1;
  return i < g_answers.inq_db.size() ? &g_answers.inq_db[i] : nullptr;
}
uint8_t BTM_ReadRemoteDeviceName(const BD_ADDR a, tBTM_CMPL_CB p_cb) {
  Calls().Notef("BTM_ReadRemoteDeviceName %s", H(a).c_str());
  // The name does not arrive by itself: a test delivers it later through RemoteNameCb(), while the
  // return value says whether the request was taken.
  dm_test::g_remote_name_cb = p_cb;
  return g_answers.read_remote_name;
}
uint8_t BTM_CancelRemoteDeviceName() {
  Calls().Note("BTM_CancelRemoteDeviceName");
  return 1;
}

// ---------------------------------------------------------------- EIR helpers
const uint8_t* BTM_CheckEirData(const uint8_t*, uint8_t, uint8_t* p_len) {
  *p_len = 0;
  // Each field is reported as absent with length 0, so callers take their path for data without
  // that field.
  return nullptr;
}
uint8_t BTM_GetEirUuidList(const uint8_t* p_eir, uint8_t, uint8_t* p_num, uint8_t* p_list, uint8_t max) {
  // Reads the first 16-bit UUID list field of the data.
  *p_num = 0;
  // Two bytes are read per field, so the bound is on off + 1. A zero length marks the end of the
  // used data.
  for (size_t off = 0; off + 1 < BTM_EIR_MAX_LEN && p_eir[off] != 0;) {
    const uint8_t len = p_eir[off];
    const uint8_t type = p_eir[off + 1];
    if (type == BTM_EIR_COMPLETE_16BITS_UUID_TYPE || type == BTM_EIR_MORE_16BITS_UUID_TYPE) {
      // The length includes the type byte, hence the comparison with i + 1. For length 5, i takes
      // 0 and 2 and then 4 fails, giving two UUIDs; an odd byte at the end is dropped. The bytes
      // are copied in the order they have in the data, low byte first.
      for (uint8_t i = 0; i + 1 < len && *p_num < max; i += 2) {
        p_list[2 * *p_num] = p_eir[off + 2 + i];
        p_list[2 * *p_num + 1] = p_eir[off + 3 + i];
        ++*p_num;
      }
      return type;
    }
    // The length does not count its own byte, so a field of length 3 takes up 4 bytes.
    off += len + 1u;
  }
  return 0;
}
// A service's bit is its position in the table, not its UUID. For example 0x1101 is entry 1 and
// sets bit 1 of word 0. A UUID that the table lacks leaves the mask alone.
void BTM_AddEirService(uint32_t* m, uint16_t u) {
  for (int i = 0; i < BTM_EIR_MAX_SERVICES; ++i)
    if (BTM_EIR_UUID_LKUP_TBL[i] == u) m[i / 32] |= 1u << (i % 32);
}
void BTM_RemoveEirService(uint32_t* m, uint16_t u) {
  for (int i = 0; i < BTM_EIR_MAX_SERVICES; ++i)
    if (BTM_EIR_UUID_LKUP_TBL[i] == u) m[i / 32] &= ~(1u << (i % 32));
}
uint8_t BTM_GetEirSupportedServices(const uint32_t* m, uint8_t** p, uint8_t max, uint8_t* p_num) {
  *p_num = 0;
  for (int i = 0; i < BTM_EIR_MAX_SERVICES; ++i) {
    if (!(m[i / 32] & (1u << (i % 32)))) continue;
    // This is checked when a further service turns up, not when the list becomes full. With room
    // for 2 and 3 bits set, two are written and the type says that more exist; with exactly 2 set,
    // the list counts as complete.
    if (*p_num >= max) return BTM_EIR_MORE_16BITS_UUID_TYPE;
    (*p)[0] = static_cast<uint8_t>(BTM_EIR_UUID_LKUP_TBL[i]);
    (*p)[1] = static_cast<uint8_t>(BTM_EIR_UUID_LKUP_TBL[i] >> 8);
    *p += 2;
    // The caller's pointer has moved on by two bytes per UUID, so on return it stands where the
    // next field can be written.
    ++*p_num;
  }
  return BTM_EIR_COMPLETE_16BITS_UUID_TYPE;
}
uint8_t BTM_WriteEIR(BT_HDR* p_buf) {
  // The data is taken from a fixed 12 bytes into the buffer, without reading an offset from the
  // header. The buffer has to hold BTM_EIR_MAX_LEN bytes from there, since the full length is
  // copied.
  const uint8_t* d = reinterpret_cast<const uint8_t*>(p_buf) + 12;
  dm_test::g_last_eir.assign(d, d + BTM_EIR_MAX_LEN);
  ++dm_test::g_eir_writes;
  Calls().Note("BTM_WriteEIR");
  // The call takes over the buffer, so the module must not use or free it afterwards. The copy
  // above has to come first.
  GKI_freebuf(p_buf);
  return 0;
}

// ---------------------------------------------------------------- security
BOOLEAN BTM_SecRegister(const tBTM_APPL_INFO* p) {
  Calls().Note("BTM_SecRegister");
  // The structure is copied, so Security() does not depend on how long the caller keeps its own. A
  // test can then call the registered callbacks through it.
  dm_test::g_security = *p;
  dm_test::g_security_set = true;
  return TRUE;
}
BOOLEAN BTM_SecAddDevice(const BD_ADDR a, const DEV_CLASS dc, const char*, const uint8_t*, const uint32_t* tm,
                         const LINK_KEY lk, uint8_t kt, uint8_t io) {
  // The key itself stays out of the record: only whether one was given.
  Calls().Notef("BTM_SecAddDevice %s dc=%s tm=%08x,%08x,%08x key=%s kt=%d io=%d", H(a).c_str(), H(dc, 3).c_str(),
                tm[0], tm[1], tm[2], lk ? "yes" : "none", kt, io);
  return g_answers.sec_add_device;
}
BOOLEAN BTM_SecDeleteDevice(const BD_ADDR a) {
  Calls().Notef("BTM_SecDeleteDevice %s", H(a).c_str());
  return TRUE;
}
const char* BTM_SecReadDevName(const BD_ADDR a) {
  auto it = g_answers.dev_names.find(H(a));
  return it == g_answers.dev_names.end() ? nullptr : it->second.c_str();
}
// The dev_names map stands for the security database too: a peer is found only if a test gave it a
// name. The record is cleared first so that nothing of the previous peer remains.
tBTM_SEC_DEV_REC* btm_find_dev(const uint8_t* a) {
  auto it = g_answers.dev_names.find(H(a));
  if (it == g_answers.dev_names.end()) return nullptr;
  dm_test::g_dev_rec = {};
  bdcpy(dm_test::g_dev_rec.bd_addr, a);
  std::strncpy(dm_test::g_dev_rec.sec_bd_name, it->second.c_str(), BTM_SEC_MAX_NAME_LEN);
  dm_test::g_dev_rec.sec_flags = BTM_SEC_NAME_KNOWN;
  return &dm_test::g_dev_rec;
}
BOOLEAN BTM_SecAddRmtNameNotifyCallback(tBTM_RMT_NAME_CALLBACK) {
  Calls().Note("BTM_SecAddRmtNameNotifyCallback");
  return TRUE;
}
BOOLEAN BTM_SecDeleteRmtNameNotifyCallback(tBTM_RMT_NAME_CALLBACK) { return TRUE; }
// Null means that the peer has no entry, which differs from an entry whose mask words are all
// zero.
const uint32_t* BTM_ReadTrustedMask(const BD_ADDR a) {
  auto it = g_answers.trusted.find(H(a));
  return it == g_answers.trusted.end() ? nullptr : it->second.data();
}
uint8_t BTM_SecBond(const BD_ADDR a, uint8_t pin_len, const uint8_t*, const uint32_t*) {
  // The PIN and the mask are ignored; the length alone is recorded. The configured answer decides
  // how the bond appears to start.
  Calls().Notef("BTM_SecBond %s pin_len=%d", H(a).c_str(), pin_len);
  return g_answers.sec_bond;
}
uint8_t BTM_SecBondCancel(const BD_ADDR a) {
  Calls().Notef("BTM_SecBondCancel %s", H(a).c_str());
  return g_answers.bond_cancel;
}
void BTM_PINCodeReply(const BD_ADDR a, uint8_t res, uint8_t len, const uint8_t* pin, const uint32_t* tm) {
  // The PIN's presence and length, never its digits.
  Calls().Notef("BTM_PINCodeReply %s %d len=%d pin=%s tm=%08x,%08x,%08x", H(a).c_str(), res, len,
                pin ? "given" : "none", tm[0], tm[1], tm[2]);
}
void BTM_DeviceAuthorized(const BD_ADDR a, uint8_t res, const uint32_t* tm) {
  Calls().Notef("BTM_DeviceAuthorized %s %d tm=%08x,%08x,%08x", H(a).c_str(), res, tm[0], tm[1], tm[2]);
}
void BTM_ConfirmReqReply(uint8_t res, const BD_ADDR a) { Calls().Notef("BTM_ConfirmReqReply %d %s", res, H(a).c_str()); }
// The passkey has no parameter name and stays out of the record, like the PIN digits above.
void BTM_PasskeyReqReply(uint8_t res, const BD_ADDR a, uint32_t) {
  Calls().Notef("BTM_PasskeyReqReply %d %s", res, H(a).c_str());
}

// ---------------------------------------------------------------- SDP
bool SDP_InitDiscoveryDb(sdp_discovery_db*, uint32_t len, uint16_t n, const bt_uuid_rec* u, uint16_t na,
                         const uint16_t* attrs) {
  std::string a;
  for (uint16_t i = 0; i < na; ++i) a += (i ? "," : "") + zml::test::HexString(reinterpret_cast<const uint8_t*>(&attrs[i]), 2);
  // Only the first UUID is recorded, and it is read as a 16-bit value whatever its length says, so
  // u has to point to an entry.
  Calls().Notef("SDP_InitDiscoveryDb len=%u uuids=%d uuid=%04x attrs=%d", len, n, u->uu.uuid16, na);
  return true;
}
bool SDP_ServiceSearchAttributeRequest(const BD_ADDR a, sdp_discovery_db*, sdp_disc_cmpl_cb cb) {
  Calls().Notef("SDP_ServiceSearchAttributeRequest %s", H(a).c_str());
  // The search does not complete by itself. A test first sets the answers it wants and then calls
  // the saved callback through SdpCb().
  dm_test::g_sdp_cb = cb;
  return g_answers.sdp_start;
}
sdp_disc_rec* SDP_FindServiceInDb(sdp_discovery_db*, uint16_t uuid, sdp_disc_rec*) {
  // Every UUID listed as found leads to the same record, and the starting record is ignored.
  // Asking for the next match therefore returns the same record again.
  return g_answers.sdp_found.count(uuid) ? &dm_test::g_rec : nullptr;
}
sdp_disc_rec* SDP_FindServiceUUIDInDb(sdp_discovery_db*, const bt_uuid_rec* u, sdp_disc_rec*) {
  // Only 16-bit UUIDs can match; a longer one is not found even if it stands for a listed service.
  return u->len == 2 && g_answers.sdp_found.count(u->uu.uuid16) ? &dm_test::g_rec : nullptr;
}
bool SDP_FindProtocolListElemInRec(sdp_discovery_db*, sdp_disc_rec*, uint16_t layer, sdp_protocol_elem* p) {
  // Channel 0 stands for a record without RFCOMM. In that case and for other protocols, the
  // element is left untouched.
  if (layer != UUID_PROTOCOL_RFCOMM || g_answers.sdp_scn == 0) return false;
  p->protocol_uuid = layer;
  p->num_params = 1;
  p->params[0] = g_answers.sdp_scn;
  return true;
}
sdp_disc_attr* SDP_FindAttributeInRec(sdp_discovery_db*, sdp_disc_rec*, uint16_t) {
  // The attribute's number is not looked at, so one setting answers for every attribute asked
  // about.
  return g_answers.sdp_has_ext_version ? &dm_test::g_attr : nullptr;
}
uint16_t SDP_DiDiscover(const BD_ADDR a, sdp_discovery_db*, uint32_t, sdp_disc_cmpl_cb cb) {
  Calls().Notef("SDP_DiDiscover %s", H(a).c_str());
  // This shares its slot with the service search, so the later of the two requests is the one
  // SdpCb() returns.
  dm_test::g_sdp_cb = cb;
  return 0;
}
uint8_t SDP_GetNumDiRecords(sdp_discovery_db*) { return 2; }
// Success is reported but the record is not filled in, so the caller sees whatever it put there
// beforehand.
uint16_t SDP_GetDiRecord(uint8_t, sdp_di_get_record*, sdp_discovery_db*) { return 0; }
uint16_t SDP_SetLocalDiRecord(const sdp_di_record*, uint32_t* p_handle) {
  // The counter lives as long as the process, so each record gets a new handle, across tests as
  // well.
  static uint32_t next = 0x10010;
  *p_handle = next++;
  Calls().Note("SDP_SetLocalDiRecord");
  return 0;
}
uint16_t SDP_GetLocalDiRecord(sdp_di_get_record*, uint32_t*) { return 0; }
bool VXT_ExtCreateRecord() {
  Calls().Note("VXT_ExtCreateRecord");
  return g_answers.vxt_create;
}

// ---------------------------------------------------------------- what the trace map and the
// system manager reach beyond the module (kept out of the test's link)
#define ZML_DM_TRACE_SETTER(name) \
  uint8_t name(uint8_t level) { return level; }
// Each setter returns the level it was given, so a request looks accepted without any state being
// kept.
ZML_DM_TRACE_SETTER(A2D_SetTraceLevel)
ZML_DM_TRACE_SETTER(AVDT_SetTraceLevel)
ZML_DM_TRACE_SETTER(AVRC_SetTraceLevel)
ZML_DM_TRACE_SETTER(BIP_SetTraceLevel)
ZML_DM_TRACE_SETTER(BNEP_SetTraceLevel)
ZML_DM_TRACE_SETTER(BPP_SetTraceLevel)
ZML_DM_TRACE_SETTER(BTM_SetTraceLevel)
ZML_DM_TRACE_SETTER(BTU_SetTraceLevel)
ZML_DM_TRACE_SETTER(DUN_SetTraceLevel)
ZML_DM_TRACE_SETTER(GAP_SetTraceLevel)
ZML_DM_TRACE_SETTER(GOEP_SetTraceLevel)
ZML_DM_TRACE_SETTER(L2CA_SetTraceLevel)
ZML_DM_TRACE_SETTER(OBX_SetTraceLevel)
ZML_DM_TRACE_SETTER(PAN_SetTraceLevel)
ZML_DM_TRACE_SETTER(PORT_SetTraceLevel)
ZML_DM_TRACE_SETTER(SDP_SetTraceLevel)
uint8_t BTM_GetNumScoLinks() { return 0; }
// The hardware state machine is not exercised here: the fixture records the
// hardware messages instead of routing them.
void bta_sys_hw_co_enable(uint8_t) {}
void bta_sys_hw_co_disable(uint8_t) {}
void BTA_FmEnable(uint8_t, void (*)(uint8_t, void*), uint8_t) {}
void BTA_FmDisable() {}
void BTA_FmtxEnable(void (*)(uint8_t, void*)) {}
void BTA_FmtxDisable() {}
void BTA_GpsEnable(void (*)(uint8_t, void*)) {}
void BTA_GpsDisable() {}

// The stack task's posted call: recorded, then run at once, as the stack
// task would run it next.
bool btu_post_call(tBTU_CALL fn, const void* p_args, uint16_t len) {
  dm_test::Calls().Note("btu_post_call");
  // The function gets its own copy of the arguments, as it would from a queued message. The copy
  // is gone when this returns, so the function must not keep a pointer to it.
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(p_args), static_cast<const uint8_t*>(p_args) + len);
  // Whatever the function calls is recorded directly after the btu_post_call line, and its effects
  // are in place before the poster goes on.
  fn(copy.data());
  return true;
}

