/*
 * Brings the Bluetooth stack up without a real peer and lets tests drive L2CAP from both ends.
 * InitStack prepares the control blocks, LinkUp and OpenChannel build a link and an open channel
 * on it, and AclIn and Sig feed in received packets. What the stack does comes back as text:
 * callbacks append lines to one shared log, and sent packets are taken from the controller as hex.
 * Security checks are answered from a shared script. Register and LinkUp have to come before
 * OpenChannel.
 */
#include "tests/unit/l2cap/l2cap_fixture.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kernel/gki.h"
#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_int.h"
#include "stack/btu/btu.h"
#include "transport/hcisu.h"
#include "transport/upio.h"
#include "transport/userial.h"

namespace l2cap_test {

SecurityScript& Security() {
  static SecurityScript s;
  return s;
}

std::vector<std::string>& Log() {
  static std::vector<std::string> log;
  return log;
}

namespace {

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logf(const char* fmt, ...) {
  // Longer lines are cut to 127 characters plus the terminator.
  char line[128];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  Log().push_back(line);
}

void connect_ind(const BD_ADDR, uint16_t lcid, uint16_t psm, uint8_t id) {
  logf("connect_ind %04x %04x %02x", lcid, psm, id);
}
void connect_cfm(uint16_t lcid, uint16_t result) { logf("connect_cfm %04x %04x", lcid, result); }
void connect_pnd(uint16_t lcid) { logf("connect_pnd %04x", lcid); }
void config_ind(uint16_t lcid, l2c_cfg_info* cfg) { logf("config_ind %04x %u", lcid, cfg->result); }
void config_cfm(uint16_t lcid, l2c_cfg_info* cfg) { logf("config_cfm %04x %u", lcid, cfg->result); }
void disconnect_ind(uint16_t lcid, BOOLEAN ack) { logf("disconnect_ind %04x %u", lcid, ack); }
void disconnect_cfm(uint16_t lcid, uint16_t result) { logf("disconnect_cfm %04x %04x", lcid, result); }
// The callback owns the received buffer, so it frees it, and only after the length has been
// logged.
void data_ind(uint16_t lcid, BT_HDR* p) {
  logf("data_ind %04x %u", lcid, p->len);
  GKI_freebuf(p);
}
void congestion(uint16_t lcid, BOOLEAN on) { logf("congestion %04x %u", lcid, on); }

constexpr l2c_appl_callbacks kCallbacks = {connect_ind, connect_cfm,    connect_pnd, config_ind,
                                           config_cfm,  disconnect_ind, disconnect_cfm, nullptr,
                                           data_ind,    congestion,     nullptr};

}  // namespace

const l2c_appl_callbacks& Callbacks() { return kCallbacks; }

// Passing expected text through the same formatter as sent packets makes spacing in the literal
// irrelevant to a comparison.
std::string H(std::string_view text) { return zml::test::ToHex(Hex(text)); }

void L2capTest::InitStack() {
  // The script and log are static and outlive a test, so answers, counters and lines left by the
  // previous one are cleared here.
  Security() = SecurityScript{};
  Log().clear();
  KSV_Init();
  btm_init();
  l2c_init();
  btm_cb.devcb.state = BTM_DEV_STATE_READY;
  std::memset(btm_cb.devcb.local_features, 0xFF, sizeof(btm_cb.devcb.local_features));
  btm_cb.devcb.local_version.hci_version = 4;
  btm_cb.devcb.btm_acl_pkt_types_supported = 0xCC18;
  btu_cb.hci_cmd_cb[0].cmd_window = 16;
  btu_cb.hcit_acl_data_size = kAclDataLen;
  // The packet size adds the 4-byte ACL header to the data length: 339 bytes of data make 343.
  btu_cb.hcit_acl_pkt_size = kAclDataLen + 4;
  l2c_link_processs_num_bufs(kAclBufs);
}

void L2capTest::TearDown() {
  // Every link goes (its channels and queues with it) before the pool check.
  Btu([] {
    for (l2c_lcb& l : l2cb.lcb_pool)
      if (l.in_use) l2cu_release_lcb(&l);
    if (BT_HDR* p = l2cb.p_hcit_orphan) {
      l2cb.p_hcit_orphan = nullptr;
      GKI_freebuf(p);
    }
    while (!GKI_queue_is_empty(&l2cb.rcv_hold_q)) GKI_freebuf(GKI_dequeue(&l2cb.rcv_hold_q));
    btu_stop_timer(&l2cb.rcv_hold_tle);
    btm_acl_reset_paging();
  });
  controller_->Discard();
  ScriptedStackTest::TearDown();
}

void L2capTest::LinkUp(const BD_ADDR bda, uint16_t handle) {
  BD_ADDR a;
  bdcpy(a, bda);
  Btu([&] { l2c_link_hci_conn_comp(0, handle, a); });
  controller_->Pump();
  // Information response: extended features, success, mask 0.
  Sig(handle, "0b 02 0800 0200 0000 00000000");
  // Whatever the stack sent while the link came up is thrown away, so a test sees only its own
  // traffic.
  controller_->TakeSent();
  controller_->Discard();
}

// Prepends the basic header, little-endian length then CID 0x0001, the signalling channel. The
// 12-byte information response in LinkUp gets 0c 00 01 00.
void L2capTest::Sig(uint16_t handle, const Bytes& cmds, zml::test::SourceLoc where) {
  Bytes l2;
  l2.reserve(cmds.size() + 4);
  l2.push_back(static_cast<uint8_t>(cmds.size()));
  l2.push_back(static_cast<uint8_t>(cmds.size() >> 8));
  l2.push_back(0x01);
  l2.push_back(0x00);
  for (uint8_t b : cmds) l2.push_back(b);
  AclIn(handle, l2, where);
}

void L2capTest::AclIn(uint16_t handle, const Bytes& l2cap, zml::test::SourceLoc where) {
  controller_->Acl(zml::test::AclBytes(handle, 2, 0, l2cap), where);
}

std::vector<std::string> L2capTest::SentAcl(zml::test::SourceLoc where) {
  std::vector<std::string> out;
  // Taking the packets also removes those of other classes, which are not returned.
  for (const zml::test::SentPacket& p : controller_->TakeSent(where))
    if ((p.event & 0xFF00) == MSG_CLASS_ACL_TX) out.push_back(zml::test::ToHex(p.bytes));
  return out;
}

std::vector<std::string> L2capTest::SentSig(zml::test::SourceLoc where) {
  std::vector<std::string> out;
  for (const zml::test::SentPacket& p : controller_->TakeSent(where)) {
    // Eight bytes are the ACL header (4) and the basic header (4); the CID sits at bytes 6 and 7,
    // and the commands start at byte 8.
    if ((p.event & 0xFF00) != MSG_CLASS_ACL_TX || p.bytes.size() < 8) continue;
    if (p.bytes[6] != 0x01 || p.bytes[7] != 0x00) continue;
    out.push_back(zml::test::ToHex(Bytes(p.bytes.begin() + 8, p.bytes.end())));
  }
  return out;
}

void L2capTest::Register() {
  Btu([] { ASSERT_EQ(L2CA_Register(kPsm, &kCallbacks), kPsm); });
}

// Skips the connect and configure exchange by writing the open state straight into a new channel
// block. A failed ASSERT leaves only the lambda, so the caller then gets CID 0.
uint16_t L2capTest::OpenChannel(const BD_ADDR bda, uint16_t handle, uint16_t remote_cid) {
  uint16_t cid = 0;
  BD_ADDR a;
  bdcpy(a, bda);
  Btu([&] {
    l2c_lcb* l = l2cu_find_lcb_by_bd_addr(a);
    ASSERT_NE(l, nullptr);
    l2c_ccb* c = l2cu_allocate_ccb(l, 0);
    ASSERT_NE(c, nullptr);
    c->p_rcb = l2cu_find_rcb_by_psm(kPsm);
    c->remote_cid = remote_cid;
    c->chnl_state = CST_OPEN;
    c->config_done = IB_CFG_DONE | OB_CFG_DONE | RECONFIG_FLAG;
    cid = c->local_cid;
  });
  (void)handle;
  return cid;
}

std::vector<std::string> L2capTest::TakeLog() {
  std::vector<std::string> out;
  // Swapping on the BTU side hands over the lines and leaves the log empty for the next step.
  btu_->Run([&] { out.swap(Log()); });
  return out;
}

}  // namespace l2cap_test

// The scripted security check.
uint8_t btm_sec_l2cap_access_req(const BD_ADDR bd_addr, uint16_t, uint16_t, BOOLEAN, tBTM_SEC_CALLBACK p_callback,
                                 void* p_ref_data) {
  auto& s = l2cap_test::Security();
  ++s.requests;
  switch (s.answer) {
    case l2cap_test::Sec::kGrant:
      // A grant or denial runs the callback before this function returns, so the caller is
      // re-entered; kStart instead parks it for the test to complete later.
      p_callback(bd_addr, p_ref_data, 0);
      return 0;
    case l2cap_test::Sec::kStart:
      s.pending_cb = p_callback;
      s.pending_ref = p_ref_data;
      // The address is copied because the caller's array may be gone by the time the parked
      // callback is run.
      bdcpy(s.pending_bda, bd_addr);
      return 1;
    case l2cap_test::Sec::kDeny:
      p_callback(bd_addr, p_ref_data, 10);
      return 10;
  }
  return 10;
}

// What the stack reaches outside its libraries beside the transport's
// stand-ins (tests/support/hci_task_doubles.cpp): the serial port's speed,
// the start-up code's step.
uint32_t USERIAL_GetLineSpeed(uint8_t) { return 115200; }
void ksv_main_post_reset_init() {}
