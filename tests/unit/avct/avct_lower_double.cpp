/*
 * Stands in for L2CAP, SDP and the security calls beneath AVCT and AVRC, and provides the fixture
 * that drives them. Calls going down are logged as text in lower.calls, and packets are copied to
 * lower.sent. The fixture plays the peer by calling the avct_l2c callbacks itself, and what the
 * stack reports upwards collects in events and msgs. These stores are shared by the tests, so
 * SetUp has to empty them before each one.
 */
#include "tests/unit/avct/avct_lower_double.h"

#include <cstring>

#include "stack/avct/avct_trace.h"
#include "stack/avrc/avrc_trace.h"
#include "stack/btm/btm_sec.h"
#include "tests/support/hex.h"

namespace avct_test {

// Global because the L2CA and SDP functions below are free functions with no object to reach it
// through.
Lower lower;
const BD_ADDR AvctTest::kPeer = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};
// Static, like msgs, because Ctrl and MsgCb are passed as plain function pointers and get no
// fixture pointer.
std::vector<std::string> AvctTest::events;
std::vector<AvctTest::Msg> AvctTest::msgs;

// Collects hex digits in pairs and skips other characters, even between the two digits of a byte:
// "1b DC" and "1 bDC" both give 0x1B 0xDC. A digit left over at the end is dropped.
Bytes Hx(const std::string& hex) {
  Bytes b;
  // The pending high digit; -1 means none, since 0 is a valid digit.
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

std::string Hex(const Bytes& b) { return zml::test::HexSpaced(b); }

void AvctTest::Ctrl(uint8_t handle, uint8_t event, uint16_t result, const uint8_t*) {
  // Indexed by the event number, so the order has to follow the AVCT event values from 0. Numbers
  // of 12 and above print as "?".
  static const char* const kEvt[] = {"CONNECT_CFM",     "CONNECT_IND",    "DISCONNECT_CFM", "DISCONNECT_IND",
                                     "CONG",            "UNCONG",         "BR_CONNECT_CFM", "BR_CONNECT_IND",
                                     "BR_DISCONN_CFM",  "BR_DISCONN_IND", "BR_CONG",        "BR_UNCONG"};
  char t[64];
  snprintf(t, sizeof(t), "%s h=%u r=%u", event < 12 ? kEvt[event] : "?", handle, result);
  events.push_back(t);
}

void AvctTest::MsgCb(uint8_t handle, uint8_t label, uint8_t cr, BT_HDR* p_pkt) {
  const uint8_t* d = bt_hdr_payload(p_pkt);
  // The bytes are copied out before the buffer is freed, since this callback owns the packet.
  msgs.push_back({handle, label, cr, Bytes(d, d + p_pkt->len)});
  GKI_freebuf(p_pkt);
}

void AvctTest::SetUp() {
  KernelTest::SetUp();
  lower.Reset();
  events.clear();
  msgs.clear();
  AVCT_Register(672, 672, 0);
  AVCT_SetTraceLevel(0);
  AVRC_Init();
  AVRC_SetTraceLevel(0);
  // Registration has logged calls of its own by now; dropping them leaves each test with only
  // those it causes.
  lower.calls.clear();
}

void AvctTest::TearDown() {
  // The link blocks are global and would carry over into the next test, so those still allocated
  // are released through the stack's own function.
  for (avct_lcb& l : avct_cb.lcb) {
    if (l.allocated) avct_lcb_dealloc_blk(&l);
  }
  for (avct_bcb& b : avct_cb.bcb) {
    // A message still waiting to be sent has to be freed before the block is overwritten, which
    // would lose its pointer.
    if (b.p_tx_msg) GKI_freebuf(b.p_tx_msg);
    b = avct_bcb{};
  }
  KernelTest::TearDown();
}

uint8_t AvctTest::Conn(uint8_t role, uint16_t pid, uint8_t control, uint16_t expect) {
  avct_conn_rec cc{Ctrl, MsgCb, pid, role, control};
  // Starts at 0xFF, so a handle that was never written does not look like handle 0.
  uint8_t h = 0xFF;
  EXPECT_EQ(AVCT_CreateConn(&h, &cc, kPeer), expect);
  return h;
}

// Brings up a channel the peer started: its connect request, its configuration with the given MTU,
// then its agreement to ours. The request id 7 returns in the logged ConnectRsp.
void AvctTest::PeerOpens(uint16_t lcid, uint16_t mtu) {
  avct_l2c_connect_ind_cback(kPeer, lcid, AVCT_PSM, 7);
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = mtu;
  avct_l2c_config_ind_cback(lcid, &cfg);
  l2c_cfg_info ok{};
  avct_l2c_config_cfm_cback(lcid, &ok);
}

// The counterpart for a channel the stack asked for. lcid has to be the one that the connect
// request returned, as logged in lower.calls.
void AvctTest::ChannelUp(uint16_t lcid, uint16_t mtu) {
  avct_l2c_connect_cfm_cback(lcid, L2CAP_CONN_OK);
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = mtu;
  avct_l2c_config_ind_cback(lcid, &cfg);
  l2c_cfg_info ok{};
  avct_l2c_config_cfm_cback(lcid, &ok);
}

void AvctTest::Receive(uint16_t lcid, const Bytes& bytes, bool browse) {
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  ASSERT_NE(p, nullptr);
  // The 8 bytes of headroom set as the offset count against the buffer too.
  ASSERT_LE(bytes.size() + 8, GKI_BUF3_SIZE - BT_HDR_SIZE);
  p->offset = 8;
  p->len = uint16_t(bytes.size());
  p->layer_specific = 0;
  p->event = 0;
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) memcpy(bt_hdr_payload(p), bytes.data(), bytes.size());
  // Browsing has its own data callback; either one takes over the buffer, so it is not freed here.
  if (browse) {
    avct_l2c_br_data_ind_cback(lcid, p);
  } else {
    avct_l2c_data_ind_cback(lcid, p);
  }
}

std::vector<Sent> AvctTest::TakeSent() {
  std::vector<Sent> s;
  // The swap leaves lower.sent empty, so the next call returns only packets sent after this one.
  s.swap(lower.sent);
  return s;
}

std::vector<std::string> AvctTest::SentHex() {
  std::vector<std::string> out;
  for (const Sent& s : TakeSent()) out.push_back(Hex(s.bytes));
  return out;
}

}  // namespace avct_test

using avct_test::lower;

uint16_t L2CA_Register(uint16_t psm, const l2c_appl_callbacks*) {
  lower.calls.push_back("Register " + std::to_string(psm));
  return psm;
}
void L2CA_Deregister(uint16_t psm) { lower.calls.push_back("Deregister " + std::to_string(psm)); }
uint16_t L2CA_ConnectReq(uint16_t psm, const BD_ADDR) {
  char t[48];
  snprintf(t, sizeof(t), "ConnectReq %u -> 0x%x", psm, lower.next_lcid);
  lower.calls.push_back(t);
  const uint16_t l = lower.next_lcid;
  // Setting next_lcid to 0 makes connecting fail: 0 is returned and not advanced, so later
  // requests fail too until a test changes it.
  if (l) lower.next_lcid++;
  return l;
}
uint16_t L2CA_ErtmConnectReq(uint16_t psm, const BD_ADDR, const l2c_ertm_info* p) {
  char t[64];
  snprintf(t, sizeof(t), "ErtmConnectReq %u mode %u -> 0x%x", psm, p->preferred_mode, lower.next_lcid);
  lower.calls.push_back(t);
  const uint16_t l = lower.next_lcid;
  if (l) lower.next_lcid++;
  return l;
}
BOOLEAN L2CA_ConnectRsp(const BD_ADDR, uint8_t id, uint16_t lcid, uint16_t result, uint16_t) {
  char t[64];
  snprintf(t, sizeof(t), "ConnectRsp id %u lcid 0x%x result %u", id, lcid, result);
  lower.calls.push_back(t);
  return true;
}
BOOLEAN L2CA_ErtmConnectRsp(const BD_ADDR, uint8_t id, uint16_t lcid, uint16_t result, uint16_t,
                            const l2c_ertm_info*) {
  char t[64];
  snprintf(t, sizeof(t), "ErtmConnectRsp id %u lcid 0x%x result %u", id, lcid, result);
  lower.calls.push_back(t);
  return true;
}
BOOLEAN L2CA_ConfigReq(uint16_t lcid, l2c_cfg_info* p_cfg) {
  char t[64];
  // An absent MTU or flow control option is logged as 0, which for fcr looks the same as a present
  // option with mode 0.
  snprintf(t, sizeof(t), "ConfigReq 0x%x mtu %u fcr %u", lcid, p_cfg->mtu_present ? p_cfg->mtu : 0,
           p_cfg->fcr_present ? p_cfg->fcr.mode : 0);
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
uint8_t L2CA_DataWrite(uint16_t lcid, BT_HDR* p) {
  const uint8_t* d = bt_hdr_payload(p);
  lower.sent.push_back({lcid, avct_test::Bytes(d, d + p->len)});
  // The packet is consumed whatever write_result says, so even a write reported as failed shows up
  // in lower.sent.
  GKI_freebuf(p);
  return lower.write_result;
}
// Accepted without a log entry, so tests that compare lower.calls do not see these calls.
BOOLEAN L2CA_SetTxPriority(uint16_t, uint8_t) { return true; }
BOOLEAN BTM_SetSecurityLevel(BOOLEAN, const char*, uint8_t, uint16_t, uint16_t, uint32_t, uint32_t) { return true; }
void BTM_SetOutService(const BD_ADDR, uint8_t, uint32_t) {}
void DispAvct(BT_HDR*, BOOLEAN) {}

// SDP's record and search calls.
bool SDP_AddServiceClassIdList(uint32_t h, uint16_t n, const uint16_t* u) {
  // Logs the count but only the first UUID, so the list must not be empty.
  lower.calls.push_back("ServiceClass " + std::to_string(h) + " " + std::to_string(n) + " " + std::to_string(u[0]));
  return lower.sdp_ok;
}
bool SDP_AddProtocolList(uint32_t, uint16_t n, const sdp_protocol_elem* e) {
  std::string s = "Protocols";
  // Logs the first parameter of each protocol without looking at its parameter count.
  for (uint16_t i = 0; i < n; ++i) s += " " + std::to_string(e[i].protocol_uuid) + ":" + std::to_string(e[i].params[0]);
  lower.calls.push_back(s);
  return true;
}
bool SDP_AddProfileDescriptorList(uint32_t, uint16_t uuid, uint16_t ver) {
  lower.calls.push_back("Profile " + std::to_string(uuid) + " " + std::to_string(ver));
  return true;
}
bool SDP_AddAttribute(uint32_t, uint16_t id, uint8_t type, uint32_t len, const uint8_t* v) {
  lower.calls.push_back("Attr " + std::to_string(id) + " type " + std::to_string(type) + " " +
                        avct_test::Hex(avct_test::Bytes(v, v + len)));
  return true;
}
bool SDP_AddUuidSequence(uint32_t, uint16_t id, uint16_t, const uint16_t* u) {
  lower.calls.push_back("UuidSeq " + std::to_string(id) + " " + std::to_string(u[0]));
  return true;
}
bool SDP_InitDiscoveryDb(sdp_discovery_db*, uint32_t, uint16_t, const bt_uuid_rec* u, uint16_t n, const uint16_t*) {
  lower.calls.push_back("InitDb " + std::to_string(u->uu.uuid16) + " attrs " + std::to_string(n));
  return true;
}
namespace {
sdp_disc_cmpl_cb g_sdp_cb;
}
bool SDP_ServiceSearchAttributeRequest(const BD_ADDR, sdp_discovery_db*, sdp_disc_cmpl_cb cb) {
  lower.calls.push_back("Search");
  // Stored even if the search is reported as failed. The result is held back until a test calls
  // SdpDone, which lets it act while the search is pending.
  g_sdp_cb = cb;
  return lower.sdp_ok;
}
namespace avct_test {
// Needs a search before it, as the callback is null until then. The callback is kept afterwards
// and is not part of lower.
void SdpDone(uint16_t status) { g_sdp_cb(status); }
}  // namespace avct_test
