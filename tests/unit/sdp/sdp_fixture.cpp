/*
 * Drives SDP from below and from the far end, with no real L2CAP. sdp_init registers through
 * L2CA_Register, which keeps the callback table in l2c; the helpers then play the peer by calling
 * those callbacks, and the L2CA functions note in the same l2c object what SDP asks for. The
 * helpers that call SDP need SetUp to have run, since before it there is no table. Written PDUs
 * are stored as plain bytes, which tests take out by CID or RunLoopback carries to the joined
 * channel.
 */
#include "tests/unit/sdp/sdp_fixture.h"

#include <cstring>

#include "stack/btu/btu.h"

namespace sdp_test {

L2capDouble l2c;
QueryResult query;
void QueryDone(uint16_t status) {
  query.calls++;
  query.status = status;
}

Bytes PduOf(const BT_HDR* p_buf) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(p_buf + 1) + p_buf->offset;
  return Bytes(p, p + p_buf->len);
}

BT_HDR* MakeBuf(const Bytes& pdu) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint32_t>(sizeof(BT_HDR) + 8 + pdu.size())));
  // The 8 bytes of headroom give the PDU a nonzero offset, so code that ignores offset reads the
  // wrong bytes.
  p->offset = 8;
  p->len = static_cast<uint16_t>(pdu.size());
  p->event = 0;
  p->layer_specific = 0;
  if (!pdu.empty()) std::memcpy(reinterpret_cast<uint8_t*>(p + 1) + 8, pdu.data(), pdu.size());
  return p;
}

void SdpTest::SetUp() {
  KernelTest::SetUp();
  // Must come before sdp_init: the registration writes l2c.reg and reg_psm, and a later reset
  // would erase them.
  l2c = L2capDouble{};
  query = QueryResult{};
  sdp_init();
  ASSERT_EQ(l2c.reg_psm, SDP_PSM);
}

void SdpTest::TearDown() {
  // Channels a test left open are released before the base TearDown, so that what they hold is not
  // counted as lost.
  for (auto& ccb : sdp_cb.ccb)
    if (ccb.con_state != SDP_STATE_IDLE) sdpu_release_ccb(&ccb);
  KernelTest::TearDown();
}

uint16_t SdpTest::OpenServerChannel(uint16_t peer_mtu) {
  uint16_t cid = l2c.next_cid++;
  BD_ADDR peer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  l2c.reg->connect_ind(peer, cid, SDP_PSM, 7);
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = peer_mtu;
  l2c.reg->config_ind(cid, &cfg);
  l2c_cfg_info ok{};
  l2c.reg->config_cfm(cid, &ok);
  return cid;
}

std::vector<Bytes> SdpTest::TakeWritten(uint16_t cid) {
  std::vector<Bytes> out;
  for (auto it = l2c.written.begin(); it != l2c.written.end();) {
    if (it->first == cid) {
      out.push_back(it->second);
      it = l2c.written.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<Bytes> SdpTest::Request(uint16_t cid, const Bytes& pdu) {
  // Works because the server answers inside data_ind; nothing here waits for a later write.
  l2c.reg->data_ind(cid, MakeBuf(pdu));
  return TakeWritten(cid);
}

void SdpTest::ConnectClient(uint16_t cid, uint16_t peer_mtu) {
  l2c.reg->connect_cfm(cid, 0);
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = peer_mtu;
  l2c.reg->config_ind(cid, &cfg);
  l2c_cfg_info ok{};
  l2c.reg->config_cfm(cid, &ok);
}

void SdpTest::ConfirmDisconnects() {
  std::vector<uint16_t> cids;
  // The list is emptied before the callbacks run, so a disconnect requested from within one is
  // kept for the next call instead of changing the vector being walked.
  cids.swap(l2c.disc_reqs);
  for (uint16_t cid : cids)
    if (sdpu_find_ccb_by_cid(cid)) l2c.reg->disconnect_cfm(cid, 0);
}

void SdpTest::Respond(uint16_t cid, const Bytes& pdu) { l2c.reg->data_ind(cid, MakeBuf(pdu)); }

void SdpTest::RunLoopback(uint16_t client_cid, uint16_t server_mtu) {
  uint16_t server_cid = OpenServerChannel(server_mtu);
  l2c.joined[client_cid] = server_cid;
  l2c.joined[server_cid] = client_cid;
  ConnectClient(client_cid, 256);
  // Each PDU written goes to the other end; a query has a bounded number of steps.
  for (int steps = 0; steps < 1000 && !l2c.written.empty(); ++steps) {
    auto [cid, pdu] = l2c.written.front();
    // Popped before delivery, since data_ind may append the answer to the same queue; cid and pdu
    // are copies and stay valid.
    l2c.written.pop_front();
    auto it = l2c.joined.find(cid);
    if (it == l2c.joined.end() || !sdpu_find_ccb_by_cid(it->second)) continue;
    l2c.reg->data_ind(it->second, MakeBuf(pdu));
  }
  ConfirmDisconnects();
  // The server end stays open until the peer closes it.
  if (sdpu_find_ccb_by_cid(server_cid)) l2c.reg->disconnect_ind(server_cid, FALSE);
}

}  // namespace sdp_test

using sdp_test::l2c;

// ---------------------------------------------------------------- doubles of the layers below

uint16_t L2CA_Register(uint16_t psm, const l2c_appl_callbacks* p_cb_info) {
  l2c.reg = p_cb_info;
  l2c.reg_psm = psm;
  return psm;
}
uint16_t L2CA_ConnectReq(uint16_t, const BD_ADDR) {
  if (l2c.refuse_connect) return 0;
  uint16_t cid = l2c.next_cid++;
  l2c.connect_reqs.push_back(cid);
  return cid;
}
BOOLEAN L2CA_ConnectRsp(const BD_ADDR, uint8_t, uint16_t lcid, uint16_t result, uint16_t) {
  l2c.connect_rsps.push_back(lcid);
  l2c.connect_results.push_back(result);
  return TRUE;
}
BOOLEAN L2CA_ConfigReq(uint16_t cid, l2c_cfg_info*) {
  l2c.config_reqs.push_back(cid);
  return TRUE;
}
BOOLEAN L2CA_ConfigRsp(uint16_t, l2c_cfg_info* p_cfg) {
  l2c.config_rsps.push_back(*p_cfg);
  return TRUE;
}
BOOLEAN L2CA_DisconnectReq(uint16_t cid) {
  l2c.disc_reqs.push_back(cid);
  return TRUE;
}
BOOLEAN L2CA_DisconnectRsp(uint16_t cid) {
  l2c.disc_rsps.push_back(cid);
  return TRUE;
}
uint8_t L2CA_DataWrite(uint16_t cid, BT_HDR* p_data) {
  // The bytes are copied before the buffer is freed; this side owns the buffer once SDP has
  // written it.
  l2c.written.emplace_back(cid, sdp_test::PduOf(p_data));
  GKI_freebuf(p_data);
  return 1;
}
BOOLEAN BTM_SetSecurityLevel(BOOLEAN, const char*, uint8_t, uint16_t, uint16_t, uint32_t, uint32_t) { return TRUE; }
void btu_start_timer(timer_list_ent*, uint16_t, uint32_t) { l2c.timer_starts++; }
void btu_stop_timer(timer_list_ent*) {}
