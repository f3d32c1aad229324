/*
 * Stands in for the layers under BNEP and drives BNEP as those layers would. Calls going down land
 * in the global functions at the end, which log them as text in the shared lower object and answer
 * at once. Traffic going up starts in the fixture, which calls BNEP's L2CAP entry points and its
 * timeout handler directly, while the registered callbacks turn what the profile hears into text
 * in events. SetUp must run before anything else, since it resets the shared state that one test
 * would otherwise leave to the next.
 */
#include "tests/unit/bnep/bnep_lower_double.h"

#include <cstring>

#include "stack/bnep/bnep_trace.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_sec.h"
#include "stack/btu/btu.h"
#include "tests/support/hex.h"

namespace bnep_test {

Lower lower;
const BD_ADDR BnepTest::kPeer = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};
const BD_ADDR BnepTest::kMine = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
std::vector<std::string> BnepTest::events;
uint8_t BnepTest::answer = 0;

// Characters that are not hex digits are skipped and a pending high digit survives them, so "0800"
// and "08 00" both give the bytes 08 00. An odd last digit is dropped.
Bytes Hx(const std::string& hex) {
  Bytes b;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      b.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return b;
}

std::string Hex(const uint8_t* p, size_t n) { return zml::test::HexSpaced(p, n); }

namespace {
std::string Addr(const uint8_t* a) {
  char t[24];
  snprintf(t, sizeof(t), "%02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return t;
}
// Logs before it answers, because BNEP_ConnectResp can raise the state callback within the same
// call and conn_ind has to stand first in events.
void ConnInd(uint16_t handle, const BD_ADDR, bt_uuid_rec* remote, bt_uuid_rec* local, BOOLEAN rc) {
  char t[80];
  snprintf(t, sizeof(t), "conn_ind h=%u remote=%04x local=%04x rc=%d", handle, bnepu_uuid16(*remote),
           bnepu_uuid16(*local), rc);
  BnepTest::events.push_back(t);
  BNEP_ConnectResp(handle, BnepTest::answer);
}
void State(uint16_t handle, const BD_ADDR, uint8_t result, BOOLEAN rc) {
  char t[64];
  snprintf(t, sizeof(t), "state h=%u result=%u rc=%d", handle, result, rc);
  BnepTest::events.push_back(t);
}
void DataBuf(uint16_t handle, const uint8_t* src, const uint8_t* dst, uint16_t proto, BT_HDR* p, BOOLEAN ext) {
  char t[96];
  snprintf(t, sizeof(t), "data h=%u src=%s dst=%s proto=%04x ext=%d: ", handle, Addr(src).c_str(), Addr(dst).c_str(),
           proto, ext);
  BnepTest::events.push_back(t + Hex(bt_hdr_payload(p), p->len));
  // The callback owns the buffer it is handed, so it is freed once its bytes are copied to text.
  GKI_freebuf(p);
}
void Flow(uint16_t handle, uint8_t ev) { BnepTest::events.push_back("flow h=" + std::to_string(handle) + " " + std::to_string(ev)); }
void Filt(const char* what, uint16_t handle, BOOLEAN ind, uint8_t result, uint16_t n, uint8_t* p) {
  char t[64];
  snprintf(t, sizeof(t), "%s h=%u ind=%d result=%u len=%u: ", what, handle, ind, result, n);
  // A null p leaves the text ending in "len=0: ", trailing space included; expected strings must
  // keep that space.
  BnepTest::events.push_back(t + (p ? Hex(p, n) : std::string()));
}
void PFilt(uint16_t h, BOOLEAN i, uint8_t r, uint16_t n, uint8_t* p) { Filt("pfilt", h, i, r, n, p); }
void MFilt(uint16_t h, BOOLEAN i, uint8_t r, uint16_t n, uint8_t* p) { Filt("mfilt", h, i, r, n, p); }
}  // namespace

void BnepTest::SetUp() {
  KernelTest::SetUp();
  lower.Reset();
  events.clear();
  answer = 0;
  BNEP_Init();
  BNEP_SetTraceLevel(0);
  bdcpy(bnep_cb.my_bda, kMine);
  bnep_cb.got_my_bd_addr = TRUE;
  // Positional, so the order must match bnep_reg_rec. The third slot stays null and received
  // frames arrive through DataBuf.
  const bnep_reg_rec reg{ConnInd, State, nullptr, DataBuf, Flow, PFilt, MFilt};
  EXPECT_EQ(BNEP_Register(&reg), BNEP_SUCCESS);
  // Drops what start-up logged, so a test sees only calls it caused itself.
  lower.calls.clear();
}

void BnepTest::TearDown() {
  for (bnep_bcb& b : bnep_cb.bcb)
    if (b.con_state != BNEP_STATE_IDLE) bnepu_release_bcb(&b);
  // Cleared after the release loop, as the keys point at timers inside the control blocks.
  lower.timers.clear();
  KernelTest::TearDown();
}

// Completes configuration in both directions, the peer's request and then the confirmation of
// ours, but sends no BNEP setup.
void BnepTest::PeerOpens(uint16_t lcid, uint16_t mtu) {
  bnep_l2c_connect_ind(kPeer, lcid, BT_PSM_BNEP, 7);
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = mtu;
  bnep_l2c_config_ind(lcid, &cfg);
  l2c_cfg_info ok{};
  bnep_l2c_config_cfm(lcid, &ok);
}

uint16_t BnepTest::PeerConnected(uint16_t lcid) {
  PeerOpens(lcid);
  // Control frame 01, setup request 01, UUID size 2, then destination 0x1116 before source 0x1115.
  Receive(lcid, "01 01 02 11 16 11 15");
  bnep_bcb* p = bnepu_find_bcb_by_cid(lcid);
  EXPECT_TRUE(p && p->con_state == BNEP_STATE_CONNECTED);
  // The result is discarded on purpose: this empties the log of the setup response.
  Sent();
  events.clear();
  lower.calls.clear();
  return p ? p->handle : 0;
}

void BnepTest::Receive(uint16_t lcid, const std::string& hex) {
  const Bytes bytes = Hx(hex);
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  ASSERT_NE(p, nullptr);
  // Leaves 8 bytes free in front of the payload.
  p->offset = 8;
  p->len = uint16_t(bytes.size());
  p->layer_specific = 0;
  p->event = 0;
  memcpy(bt_hdr_payload(p), bytes.data(), bytes.size());
  // The buffer passes to BNEP here; Receive must not touch it afterwards.
  bnep_l2c_data_ind(lcid, p);
}

std::vector<std::string> BnepTest::Sent() {
  std::vector<std::string> s;
  // Swapping empties the log, so each call returns only the packets written since the one before.
  s.swap(lower.sent);
  return s;
}

void BnepTest::Fire(timer_list_ent* p_tle) {
  ASSERT_TRUE(lower.timers.count(p_tle)) << "timer not running";
  // Removed before the handler runs, because the handler may start the same timer again and a
  // later erase would lose that restart.
  lower.timers.erase(p_tle);
  p_tle->in_use = 0;
  bnep_process_timeout(p_tle);
}

}  // namespace bnep_test

using bnep_test::lower;

uint16_t L2CA_Register(uint16_t psm, const l2c_appl_callbacks*) {
  lower.calls.push_back("Register " + std::to_string(psm));
  return psm;
}
void L2CA_Deregister(uint16_t psm) { lower.calls.push_back("Deregister " + std::to_string(psm)); }
uint16_t L2CA_ConnectReq(uint16_t psm, const BD_ADDR) {
  lower.calls.push_back("ConnectReq " + std::to_string(psm));
  const uint16_t l = lower.next_lcid;
  // The first request gets 0x41 and the next 0x42; a zero stays zero, so refusal lasts until a
  // test changes it.
  if (l) lower.next_lcid++;
  return l;
}
BOOLEAN L2CA_ConnectRsp(const BD_ADDR, uint8_t, uint16_t lcid, uint16_t result, uint16_t) {
  char t[64];
  snprintf(t, sizeof(t), "ConnectRsp 0x%x result %u", lcid, result);
  lower.calls.push_back(t);
  return true;
}
BOOLEAN L2CA_ConfigReq(uint16_t lcid, l2c_cfg_info* p_cfg) {
  char t[64];
  snprintf(t, sizeof(t), "ConfigReq 0x%x mtu %u flush %u", lcid, p_cfg->mtu_present ? p_cfg->mtu : 0,
           p_cfg->flush_to_present ? p_cfg->flush_to : 0);
  lower.calls.push_back(t);
  return true;
}
BOOLEAN L2CA_ConfigRsp(uint16_t lcid, l2c_cfg_info* p_cfg) {
  char t[64];
  snprintf(t, sizeof(t), "ConfigRsp 0x%x result %u mtu %u", lcid, p_cfg->result, p_cfg->mtu_present ? p_cfg->mtu : 0);
  lower.calls.push_back(t);
  return true;
}
BOOLEAN L2CA_DisconnectReq(uint16_t lcid) {
  char t[32];
  snprintf(t, sizeof(t), "DisconnectReq 0x%x", lcid);
  lower.calls.push_back(t);
  return true;
}
BOOLEAN L2CA_DisconnectRsp(uint16_t lcid) {
  char t[32];
  snprintf(t, sizeof(t), "DisconnectRsp 0x%x", lcid);
  lower.calls.push_back(t);
  return true;
}
uint8_t L2CA_DataWrite(uint16_t, BT_HDR* p) {
  lower.sent.push_back(bnep_test::Hex(bt_hdr_payload(p), p->len));
  GKI_freebuf(p);
  return L2CAP_DW_SUCCESS;
}
uint8_t btm_sec_mx_access_request(const BD_ADDR bda, uint16_t psm, BOOLEAN orig, uint32_t proto, uint32_t chan,
                                  tBTM_SEC_CALLBACK cb, void* ref) {
  char t[64];
  snprintf(t, sizeof(t), "SecReq psm %u orig %d proto %u chan 0x%x", psm, orig, proto, chan);
  lower.calls.push_back(t);
  // Calls back before returning, so the security step is over by the time BNEP gets control again.
  cb(bda, ref, lower.sec_result);
  return lower.sec_result;
}
BOOLEAN BTM_IsDeviceUp() { return true; }
void BTM_GetLocalDeviceAddr(BD_ADDR bd_addr) { bdcpy(bd_addr, bnep_test::BnepTest::kMine); }
void btu_start_timer(timer_list_ent* p_tle, uint16_t type, uint32_t timeout_sec) {
  p_tle->type = type;
  p_tle->in_use = 1;
  // Starting a running timer replaces its seconds; there is one entry per timer.
  lower.timers[p_tle] = timeout_sec;
}
void btu_stop_timer(timer_list_ent* p_tle) {
  p_tle->in_use = 0;
  lower.timers.erase(p_tle);
}
void DispBnep(BT_HDR*, BOOLEAN) {}
