/*
 * Stands in for the layers RFCOMM calls and plays the remote peer towards it. The L2CAP and
 * security functions write what they were asked into the global lower, which a test reads back and
 * also uses to choose results. Frames go the other way through Receive, built by PeerFrame and
 * MxMsg with an FCS computed apart from RFCOMM's own table. SetUp resets lower before RFCOMM
 * starts, and timers run out only when a test calls Fire.
 */
#include "tests/unit/rfcomm/rfc_lower_double.h"

#include <cstring>

#include "stack/btu/btu.h"
#include "stack/rfcomm/rfc_trace.h"
#include "tests/support/hex.h"

namespace rfc_test {

Lower lower;
const BD_ADDR RfcTest::kPeer = {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03};

// Starts from 0xFF and returns the complement of the register. The octets 0x03, 0x3F, 0x01 give
// 0x1C, the FCS of the SABM frame on DLCI 0.
uint8_t BitwiseFcs(const Bytes& octets) {
  uint8_t reg = 0xFF;
  for (uint8_t o : octets) {
    reg ^= o;
    for (int b = 0; b < 8; ++b) reg = (reg & 1) ? uint8_t((reg >> 1) ^ 0xE0) : uint8_t(reg >> 1);
  }
  return uint8_t(0xFF - reg);
}

Bytes PeerFrame(uint8_t dlci, bool cr, uint8_t control, const Bytes& info, int credits) {
  Bytes f{uint8_t((dlci << 2) | (cr ? 0x02 : 0) | 0x01), control};
  size_t len = info.size();
  if (len > 127) {
    // The low seven bits go first with EA clear, the rest in the next octet: 128 becomes 0x00,
    // 0x01.
    f.push_back(uint8_t((len << 1) & 0xFE));
    f.push_back(uint8_t(len >> 7));
  } else {
    f.push_back(uint8_t((len << 1) | 1));
  }
  bool uih = (control & 0xEF) == RFCOMM_UIH;
  // Copied before the credit octet is added, so credits enter neither the FCS nor the length. A
  // negative count means no credit octet, while 0 still puts one in.
  Bytes covered(f.begin(), f.begin() + (uih ? 2 : 3));
  if (credits >= 0) f.push_back(uint8_t(credits));
  f.insert(f.end(), info.begin(), info.end());
  f.push_back(BitwiseFcs(covered));
  return f;
}

Bytes MxMsg(uint8_t type, bool is_command, const Bytes& value) {
  Bytes m{uint8_t(type | (is_command ? 0x02 : 0) | 0x01)};
  if (value.size() > 127) {
    // Each length octet of a control message carries its own EA bit.
    m.push_back(uint8_t((value.size() << 1) & 0xFE));
    m.push_back(uint8_t(((value.size() >> 7) << 1) | 0x01));
  } else {
    m.push_back(uint8_t((value.size() << 1) | 1));
  }
  m.insert(m.end(), value.begin(), value.end());
  return m;
}

std::string Hex(const Bytes& b) { return zml::test::HexSpaced(b); }

void RfcTest::SetUp() {
  KernelTest::SetUp();
  lower.Reset();
  RFCOMM_Init();
  rfcomm_trace_level = 0;
  // Drops the calls logged by RFCOMM_Init, so a test sees only those it caused itself.
  lower.calls.clear();
}

void RfcTest::TearDown() {
  // Whatever a test left queued inside RFCOMM goes back to the pools.
  for (auto& port : rfc_cb.port) {
    while (void* p = GKI_dequeue(&port.tx.queue)) GKI_freebuf(p);
    while (void* p = GKI_dequeue(&port.rx.queue)) GKI_freebuf(p);
  }
  for (auto& mcb : rfc_cb.mcb)
    while (void* p = GKI_dequeue(&mcb.cmd_q)) GKI_freebuf(p);
  lower.timers.clear();
  KernelTest::TearDown();
}

void RfcTest::Receive(uint16_t lcid, const Bytes& frame) {
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  // A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_NE(p, nullptr);
  p->offset = 8;
  p->len = uint16_t(frame.size());
  p->layer_specific = 0;
  memcpy(bt_hdr_payload(p), frame.data(), frame.size());
  // The buffer belongs to RFCOMM from here on and is not freed by the fixture.
  RFCOMM_BufDataInd(lcid, p);
}

void RfcTest::Fire(timer_list_ent* p_tle) {
  ASSERT_TRUE(lower.timers.count(p_tle)) << "timer not running";
  // Removed before the handler runs, because the handler may start the same entry again and a
  // later erase would lose that restart.
  lower.timers.erase(p_tle);
  rfcomm_process_timeout(p_tle);
}

std::vector<Bytes> RfcTest::TakeSent() {
  std::vector<Bytes> s;
  // Leaves lower.sent empty, so the next call returns just the frames sent since this one.
  s.swap(lower.sent);
  return s;
}

}  // namespace rfc_test

using rfc_test::lower;

// L2CAP's upper calls.
uint16_t L2CA_Register(uint16_t psm, const l2c_appl_callbacks*) {
  lower.calls.push_back("Register " + std::to_string(psm));
  return psm;
}
uint16_t L2CA_ConnectReq(uint16_t psm, const BD_ADDR) {
  lower.calls.push_back("ConnectReq " + std::to_string(psm));
  // The value is not advanced, so a test that opens two channels has to change next_lcid in
  // between.
  return lower.next_lcid;
}
BOOLEAN L2CA_ConnectRsp(const BD_ADDR, uint8_t id, uint16_t lcid, uint16_t result, uint16_t) {
  char t[64];
  snprintf(t, sizeof(t), "ConnectRsp id %u lcid 0x%x result %u", id, lcid, result);
  lower.calls.push_back(t);
  return true;
}
BOOLEAN L2CA_ConfigReq(uint16_t lcid, l2c_cfg_info* p_cfg) {
  char t[64];
  // An MTU that is not marked present is logged as 0.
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
uint8_t L2CA_DataWrite(uint16_t, BT_HDR* p) {
  const uint8_t* d = bt_hdr_payload(p);
  // The frame is copied out first, since this function takes over the buffer and gives it back to
  // the pool.
  lower.sent.emplace_back(d, d + p->len);
  GKI_freebuf(p);
  return 1;
}
uint8_t btm_sec_mx_access_request(const BD_ADDR, uint16_t psm, BOOLEAN orig, uint32_t proto, uint32_t chan,
                                  tBTM_SEC_CALLBACK cb, void* ref) {
  char t[64];
  snprintf(t, sizeof(t), "SecReq psm %u orig %d proto %u chan %u", psm, orig, proto, chan);
  lower.calls.push_back(t);
  if (lower.sec_deferred) {
    lower.sec_ref = ref;
    return 1;
  }
  // Without deferral the callback runs before this function returns, so RFCOMM is re-entered from
  // inside its own request.
  cb(rfc_test::RfcTest::kPeer, ref, lower.sec_result);
  return lower.sec_result;
}
void btm_sec_abort_access_req(const BD_ADDR) { lower.calls.push_back("SecAbort"); }

// The stack task's timer list and the trace gate.
void btu_start_timer(timer_list_ent* p_tle, uint16_t type, uint32_t timeout_sec) {
  p_tle->type = type;
  // Starting a running timer again replaces its seconds and adds no second entry.
  lower.timers[p_tle] = timeout_sec;
}
void btu_stop_timer(timer_list_ent* p_tle) { lower.timers.erase(p_tle); }
void DispRFCOMMFrame(BT_HDR*, BOOLEAN) {}
