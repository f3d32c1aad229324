/*
 * Stands in for the layers under AVDTP by defining the functions it calls there, and drives AVDTP
 * from below through its L2CAP callbacks. A fixture helper such as Receive enters AVDTP, whose
 * reactions come back either down into the L2CA functions, which note them in the global lower, or
 * up into Ctrl and Data, which note them in the fixture's static events and media. Tests then
 * compare those records exactly. Because the records are global, SetUp must empty them before each
 * test, and the kernel must be up before AVDTP registers.
 */
#include "tests/unit/avdt/avdt_lower_double.h"

#include <cstring>

#include "stack/avdt/avdt_trace.h"
#include "stack/btm/btm_sec.h"
#include "stack/btu/btu.h"
#include "tests/support/hex.h"

namespace avdt_test {

Lower lower;
const BD_ADDR AvdtTest::kPeer = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};
std::vector<std::string> AvdtTest::events;
uint8_t AvdtTest::config_answer = 0;
std::vector<Bytes> AvdtTest::media;

// Pairs up hex digits and skips any other character without dropping a pending digit, so "1B", "1
// B" and "1b" each give 0x1B. A single digit left at the end adds nothing.
Bytes Hx(const std::string& hex) {
  Bytes b;
  // -1 marks that no high digit is pending. 0 could not serve, as it is a valid high digit.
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

namespace {
// Indexed by the event code itself, so the order must follow the numbering of the AVDT events. The
// 22 names match the bound tested in Ctrl, which prints "?" for a larger code.
const char* const kEvt[] = {"DISCOVER_CFM", "GETCAP_CFM", "OPEN_CFM",      "OPEN_IND",       "CONFIG_IND",
                            "START_CFM",    "START_IND",  "SUSPEND_CFM",   "SUSPEND_IND",    "CLOSE_CFM",
                            "CLOSE_IND",    "RECONFIG_CFM", "RECONFIG_IND", "SECURITY_CFM",  "SECURITY_IND",
                            "WRITE_CFM",    "CONNECT_IND", "DISCONNECT_IND", "REPORT_CONN",  "REPORT_DISCONN",
                            "DELAY_REPORT_IND", "DELAY_REPORT_CFM"};

// The event is recorded before it is answered, so whatever the answer causes is listed after it.
// Configuration, reconfiguration and security indications are answered from inside the callback,
// which lets a test send a peer's command and find the response already sent. The security answer
// returns the peer's own data.
void Ctrl(uint8_t handle, const uint8_t*, uint8_t event, avdt_ctrl* p) {
  char t[64];
  snprintf(t, sizeof(t), "%s h=%u err=0x%02x", event < 22 ? kEvt[event] : "?", handle, p ? p->hdr.err_code : 0);
  AvdtTest::events.push_back(t);
  if (event == AVDT_EVT_CONFIG_IND) AVDT_ConfigRsp(handle, p->hdr.label, AvdtTest::config_answer, 0);
  if (event == AVDT_EVT_RECONFIG_IND) AVDT_ReconfigRsp(handle, p->hdr.label, AvdtTest::config_answer, 0);
  if (event == AVDT_EVT_SECURITY_IND)
    AVDT_SecurityRsp(handle, p->hdr.label, 0, p->security_ind.p_data, p->security_ind.len);
}

// The data callback owns the packet, so the payload is copied out first and the buffer then goes
// back to its pool.
void Data(uint8_t, BT_HDR* p_pkt, uint32_t, uint8_t) {
  const uint8_t* d = bt_hdr_payload(p_pkt);
  AvdtTest::media.emplace_back(d, d + p_pkt->len);
  GKI_freebuf(p_pkt);
}
}  // namespace

void AvdtTest::SetUp() {
  KernelTest::SetUp();
  lower.Reset();
  events.clear();
  media.clear();
  config_answer = 0;
  // 672 is the MTU later seen in ConfigReq, and 10 is the idle time-out in seconds that the
  // channel tests find on the timer.
  avdt_reg_params reg{672, 6, 4, 10, 0};
  AVDT_Register(&reg, Ctrl);
  AVDT_SetTraceLevel(0);
  // Registration itself records a call, which would otherwise head the exact lists that tests
  // compare.
  lower.calls.clear();
}

// The order matters: queued and half-handled buffers are freed first, then the endpoints, and the
// kernel that owns the pools goes down last.
void AvdtTest::TearDown() {
  // Whatever a test left inside AVDTP goes back to the pools.
  for (avdt_ccb& c : avdt_cb.ccb) {
    if (!c.allocated) continue;
    while (void* p = GKI_dequeue(&c.cmd_q)) GKI_freebuf(p);
    while (void* p = GKI_dequeue(&c.rsp_q)) GKI_freebuf(p);
    for (BT_HDR* p : {c.p_curr_cmd, c.p_curr_msg, c.p_rx_msg})
      if (p) GKI_freebuf(p);
  }
  for (avdt_scb& s : avdt_cb.scb) {
    if (s.allocated) avdt_scb_dealloc(&s, nullptr);
  }
  lower.timers.clear();
  KernelTest::TearDown();
}

uint8_t AvdtTest::Endpoint(uint8_t tsep, const std::string& codec_hex, uint16_t psc, uint16_t nsc) {
  avdt_stream_cfg cs{};
  const Bytes c = Hx(codec_hex);
  // The codec element begins with its own length octet, and the string's whole length is copied,
  // so it must not exceed codec_info.
  memcpy(cs.cfg.codec_info, c.data(), c.size());
  cs.cfg.num_codec = 1;
  cs.cfg.psc_mask = psc;
  cs.p_ctrl_cback = Ctrl;
  // A source gets no data callback, so received media reaches the fixture through sinks alone.
  if (tsep == AVDT_TSEP_SNK) cs.p_data_cback = Data;
  cs.mtu = 672;
  cs.flush_to = 0xFFFF;
  cs.tsep = tsep;
  cs.nsc_mask = nsc;
  uint8_t h = 0;
  EXPECT_EQ(AVDT_CreateStream(&h, &cs), AVDT_SUCCESS);
  return h;
}

// The security double answers inside the connect indication, so by the time it returns the channel
// has been accepted and is ready for configuration. The channel opens once both halves are done:
// the peer's request and the confirmation of ours. A zeroed l2c_cfg_info serves as a successful
// confirmation.
void AvdtTest::PeerOpensSignalling(uint16_t lcid, uint16_t mtu) {
  avdt_l2c_connect_ind_cback(kPeer, lcid, AVDT_PSM, 7);
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = mtu;
  avdt_l2c_config_ind_cback(lcid, &cfg);
  l2c_cfg_info ok{};
  avdt_l2c_config_cfm_cback(lcid, &ok);
}

// Needs an earlier connection request from AVDTP, and lcid must be the id that L2CA_ConnectReq
// returned for it: 0x41 for the first after a reset, 0x42 for the next.
void AvdtTest::ChannelUp(uint16_t lcid, uint16_t mtu) {
  avdt_l2c_connect_cfm_cback(lcid, L2CAP_CONN_OK);
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = mtu;
  avdt_l2c_config_ind_cback(lcid, &cfg);
  l2c_cfg_info ok{};
  avdt_l2c_config_cfm_cback(lcid, &ok);
}

// Arrives on the same PSM as a signalling channel. It is AVDTP's state, an endpoint waiting for
// its transport channel, that makes this one a media channel, so the Open exchange has to come
// first.
void AvdtTest::PeerConnects(uint16_t lcid, uint16_t mtu) {
  avdt_l2c_connect_ind_cback(kPeer, lcid, AVDT_PSM, 9);
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = mtu;
  avdt_l2c_config_ind_cback(lcid, &cfg);
  l2c_cfg_info ok{};
  avdt_l2c_config_cfm_cback(lcid, &ok);
}

// The buffer passes to AVDTP with the last call and is not touched afterwards. Its header fields
// are all set by hand because a pool buffer may hold old contents.
void AvdtTest::Receive(uint16_t lcid, const Bytes& bytes) {
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  ASSERT_NE(p, nullptr);
  p->offset = 8;
  p->len = uint16_t(bytes.size());
  p->layer_specific = 0;
  p->event = 0;
  memcpy(bt_hdr_payload(p), bytes.data(), bytes.size());
  avdt_l2c_data_ind_cback(lcid, p);
}

// Swapping leaves lower.sent empty, so each packet is reported once. SentHex goes through here too
// and consumes the packets in the same way.
std::vector<Sent> AvdtTest::TakeSent() {
  std::vector<Sent> s;
  s.swap(lower.sent);
  return s;
}

std::vector<std::string> AvdtTest::SentHex() {
  std::vector<std::string> out;
  for (const Sent& s : TakeSent()) out.push_back(Hex(s.bytes));
  return out;
}

void AvdtTest::Fire(timer_list_ent* p_tle) {
  ASSERT_TRUE(lower.timers.count(p_tle)) << "timer not running";
  // Removed before the handler runs, because the handler may start the same timer again, and
  // erasing afterwards would lose that new entry.
  lower.timers.erase(p_tle);
  avdt_process_timeout(p_tle);
}

}  // namespace avdt_test

using avdt_test::lower;

// L2CAP's upper calls.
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
  // An id of 0 stays 0, so a test that sets it has every later request refused until it sets
  // another.
  if (l) lower.next_lcid++;
  return l;
}
BOOLEAN L2CA_ConnectRsp(const BD_ADDR, uint8_t id, uint16_t lcid, uint16_t result, uint16_t) {
  char t[64];
  snprintf(t, sizeof(t), "ConnectRsp id %u lcid 0x%x result %u", id, lcid, result);
  lower.calls.push_back(t);
  return true;
}
BOOLEAN L2CA_ConfigReq(uint16_t lcid, l2c_cfg_info* p_cfg) {
  char t[64];
  // An absent MTU is written as 0, which keeps it apart from a request that names one.
  snprintf(t, sizeof(t), "ConfigReq 0x%x mtu %u", lcid, p_cfg->mtu_present ? p_cfg->mtu : 0);
  lower.calls.push_back(t);
  return true;
}
BOOLEAN L2CA_ConfigRsp(uint16_t lcid, l2c_cfg_info* p_cfg) {
  char t[64];
  snprintf(t, sizeof(t), "ConfigRsp 0x%x result %u", lcid, p_cfg->result);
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
// Takes over the buffer whatever the result, as the real call does, so the bytes are copied before
// the free. A result other than L2CAP_DW_FAILED, congestion included, counts as sent.
uint8_t L2CA_DataWrite(uint16_t lcid, BT_HDR* p) {
  // A write L2CAP refuses is freed and never reaches the air.
  const uint8_t* d = bt_hdr_payload(p);
  if (lower.write_result != L2CAP_DW_FAILED) lower.sent.push_back({lcid, avdt_test::Bytes(d, d + p->len)});
  GKI_freebuf(p);
  return lower.write_result;
}
uint16_t L2CA_FlushChannel(uint16_t lcid, uint16_t n) {
  if (n == 0) return lower.queued;  // a query
  char t[48];
  snprintf(t, sizeof(t), "Flush 0x%x %u", lcid, n);
  lower.calls.push_back(t);
  // The flushed buffers leave the queue; what is left is returned.
  lower.queued = n >= lower.queued ? 0 : uint16_t(lower.queued - n);
  return lower.queued;
}
BOOLEAN L2CA_SetTxPriority(uint16_t, uint8_t) { return true; }
uint8_t btm_sec_mx_access_request(const BD_ADDR bda, uint16_t psm, BOOLEAN orig, uint32_t proto, uint32_t chan,
                                  tBTM_SEC_CALLBACK cb, void* ref) {
  char t[64];
  snprintf(t, sizeof(t), "SecReq psm %u orig %d proto %u chan %u", psm, orig, proto, chan);
  lower.calls.push_back(t);
  // The answer arrives before the request returns. AVDTP therefore goes on to the next step within
  // the same call, and SecReq is recorded ahead of the ConnectRsp it leads to.
  cb(bda, ref, lower.sec_result);
  return lower.sec_result;
}
void BTM_GetLocalDeviceAddr(BD_ADDR bd_addr) { memcpy(bd_addr, lower.local_addr, BD_ADDR_LEN); }
BOOLEAN BTM_SetSecurityLevel(BOOLEAN, const char*, uint8_t, uint16_t, uint16_t, uint32_t, uint32_t) { return true; }
void BTM_SetOutService(const BD_ADDR, uint8_t, uint32_t) {}

// The stack task's timer list and the trace gate.
void btu_start_timer(timer_list_ent* p_tle, uint16_t type, uint32_t timeout_sec) {
  p_tle->type = type;
  p_tle->in_use = 1;
  lower.timers[p_tle] = timeout_sec;
}
void btu_stop_timer(timer_list_ent* p_tle) {
  p_tle->in_use = 0;
  lower.timers.erase(p_tle);
}
void DispAvdtMsg(BT_HDR*, BOOLEAN) {}
