// Fuzz targets of L2CAP's receive side, built twice from this file:
//
// l2cap_acl_fuzz (L2CAP_FUZZ_ACL): received ACL fragments run through the
// reassembly helpers as the HCI transport runs them, and each packet they
// deliver goes to the receive path. Input: byte 0 the set-up (bit 0 a second
// link, bit 1 the channel only configuring), then records: a flags byte
// (bits 0-1 the packet boundary, bit 2 the second link's handle, bit 3 an
// unknown handle), a length byte n and n payload bytes.
//
// l2cap_sig_fuzz: signalling and the upper layer's answers. Input: byte 0
// the set-up as above, then records: a kind byte (0-3 a signalling packet
// of the next byte's length; 4 seconds pass, as many as the next byte mod
// 70; 5 the upper layer connects; 6 it disconnects the channel named by the
// next byte; 7 it writes the next byte's count of bytes on that channel).
//
// l2cap_ertm_fuzz (L2CAP_FUZZ_ERTM): the enhanced-retransmission and
// streaming receive path of the open channel. Input: byte 0 the set-up
// (bit 0 streaming instead of enhanced retransmission, bit 1 no FCS either
// way, bits 2-7 our transmit window, 0 read as 1), then records: a kind
// byte (0-3 a frame for the channel: the next byte's length of bytes after
// the basic header, given a correct FCS when bit 0 of the kind is set;
// 4 quick-timer ticks, as many as the next byte mod 40; 5 the upper layer
// writes an SDU of four times the next byte; 6 the controller reports the
// next byte mod 8 packets done; 7 the upper layer turns its receiving off
// or on by the next byte's bit 0).
//
// The registration answers every indication (connect, configure,
// disconnect) so the exchanges run on. Every buffer's bytes past its
// payload are poisoned while it is handled; every ACL packet handed to the
// HCI task must carry an ACL length that fits it; afterwards every link is
// released and every pool must be back to its free count.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "main/ksv_bringup.h"
#include "stack/btu/btu.h"
#include "stack/btu/hcimsgs.h"
#include "stack/l2cap/l2c_int.h"
#include "tests/fuzz/hci/fuzz_guard.h"
#include "tests/fuzz/support/stack_fuzz.h"
#include "transport/userial.h"

namespace {

constexpr BD_ADDR kPeerA = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr BD_ADDR kPeerB = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
constexpr uint16_t kHandleA = 0x0001, kHandleB = 0x0002, kPsm = 0x1001;
constexpr size_t kMaxRecords = 96;

void ConnectInd(const BD_ADDR bda, uint16_t lcid, uint16_t, uint8_t id) {
  if (L2CA_ConnectRsp(bda, id, lcid, (lcid & 1) ? L2CAP_CONN_PENDING : L2CAP_CONN_OK, 0) && !(lcid & 1)) {
    l2c_cfg_info cfg{};
    cfg.mtu_present = TRUE;
    cfg.mtu = 1000;
    L2CA_ConfigReq(lcid, &cfg);
  }
}
void ConnectCfm(uint16_t lcid, uint16_t result) {
  if (result == 0) {
    l2c_cfg_info cfg{};
    L2CA_ConfigReq(lcid, &cfg);
  }
}
void ConfigInd(uint16_t lcid, l2c_cfg_info* cfg) {
  hci_fuzz::Touch(reinterpret_cast<const uint8_t*>(cfg), sizeof(*cfg));
  l2c_cfg_info rsp = *cfg;
  rsp.result = L2CAP_CFG_OK;
  L2CA_ConfigRsp(lcid, &rsp);
}
void ConfigCfm(uint16_t, l2c_cfg_info* cfg) { hci_fuzz::Touch(reinterpret_cast<const uint8_t*>(cfg), sizeof(*cfg)); }
void DisconnectInd(uint16_t lcid, BOOLEAN ack) {
  if (ack) L2CA_DisconnectRsp(lcid);
}
void DataInd(uint16_t, BT_HDR* p) {
  hci_fuzz::Touch(bt_hdr_payload(p), p->len);
  GKI_freebuf(p);
}

constexpr l2c_appl_callbacks kCallbacks = {ConnectInd, ConnectCfm, nullptr, ConfigInd, ConfigCfm, DisconnectInd,
                                           nullptr,    nullptr,    DataInd, nullptr,   nullptr};

void LinkUp(const BD_ADDR bda, uint16_t handle) {
  l2c_link_hci_conn_comp(0, handle, bda);
}

void Prelude(uint8_t setup) {
  stack_fuzz::StartStack();
  l2c_init();
  stack_fuzz::DeviceUp();
  btu_cb.hcit_acl_data_size = 339;
  btu_cb.hcit_acl_pkt_size = 343;
  l2c_link_processs_num_bufs(8);
  L2CA_Register(kPsm, &kCallbacks);
  LinkUp(kPeerA, kHandleA);
  if (setup & 0x01) LinkUp(kPeerB, kHandleB);
  // An open (or configuring) channel 0x0040 with peer CID 0x0070.
  l2c_lcb* l = l2cu_find_lcb_by_handle(kHandleA);
  l2c_ccb* c = l2cu_allocate_ccb(l, 0);
  c->p_rcb = l2cu_find_rcb_by_psm(kPsm);
  c->remote_cid = 0x0070;
#ifdef L2CAP_FUZZ_ERTM
  c->chnl_state = CST_OPEN;
  c->config_done = IB_CFG_DONE | OB_CFG_DONE;
  const uint8_t mode = (setup & 0x01) ? L2CAP_FCR_STREAM_MODE : L2CAP_FCR_ERTM_MODE;
  c->our_cfg.fcr.mode = c->peer_cfg.fcr.mode = mode;
  c->our_cfg.fcr.tx_win_sz = static_cast<uint8_t>((setup >> 2) ? (setup >> 2) : 1);
  c->peer_cfg.fcr.tx_win_sz = 5;
  c->peer_cfg.fcr.max_transmit = 3;
  c->peer_cfg.mtu = 1000;
  c->fcrb.max_held_acks = static_cast<uint8_t>(c->our_cfg.fcr.tx_win_sz / 3);
  c->max_rx_mtu = 600;
  c->tx_mps = 120;
  if (setup & 0x02) c->no_fcs_bits = 0x03;
#else
  c->chnl_state = (setup & 0x02) ? CST_CONFIG : CST_OPEN;
  c->config_done = (setup & 0x02) ? 0 : (IB_CFG_DONE | OB_CFG_DONE);
#endif
}

void Teardown() {
  stack_fuzz::ReleaseLinks();
  while (!GKI_queue_is_empty(&l2cb.rcv_hold_q)) GKI_freebuf(GKI_dequeue(&l2cb.rcv_hold_q));
  for (const l2c_ccb& c : l2cb.ccb_pool)
    if (c.in_use) hci_fuzz::Fail("channel block left in use after its link went");
  stack_fuzz::ReleaseCommandFlow();
}

// One fragment through the reassembly as the transport handles it.
[[maybe_unused]] void Fragment(uint8_t flags, const uint8_t* data, size_t n) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (!p) return;
  const uint16_t handle = (flags & 0x08) ? 0x0055 : (flags & 0x04) ? kHandleB : kHandleA;
  const uint16_t hdr = static_cast<uint16_t>(handle | ((flags & 0x03) << 12));
  p->event = MSG_CLASS_ACL_RX;
  p->offset = 0;
  p->layer_specific = 0;
  uint8_t* d = bt_hdr_payload(p);
  d[0] = static_cast<uint8_t>(hdr);
  d[1] = static_cast<uint8_t>(hdr >> 8);
  d[2] = static_cast<uint8_t>(n);
  d[3] = 0;
  p->len = 4;
  BT_HDR* into = l2cap_link_chk_pkt_start(p);
  if (!into) return;
  const uint32_t room = GKI_get_buf_size(into) - BT_HDR_SIZE - into->offset - into->len;
  if (n > room) {
    // The transport skips a fragment with no room; the partial packet
    // stays with L2CAP. (A fragment's own buffer always has room for
    // the at most 255 bytes of a record.)
    return;
  }
  if (n) std::memcpy(bt_hdr_payload(into) + into->len, data, n);
  into->len = static_cast<uint16_t>(into->len + n);
  if (l2cap_link_chk_pkt_end()) stack_fuzz::HandlePoisoned(into, l2c_rcv_acl_data);
}

[[maybe_unused]] void Signalling(const uint8_t* data, size_t n) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (!p) return;
  p->event = MSG_CLASS_ACL_RX;
  p->offset = 0;
  p->layer_specific = 0;
  zml::ByteWriter w(bt_hdr_payload(p), 8 + n);
  w.le16(static_cast<uint16_t>(kHandleA | 0x2000));
  w.le16(static_cast<uint16_t>(n + 4));
  w.le16(static_cast<uint16_t>(n));
  w.le16(L2CAP_SIGNALLING_CID);
  w.bytes(data, n);
  p->len = static_cast<uint16_t>(8 + n);
  stack_fuzz::HandlePoisoned(p, l2c_rcv_acl_data);
}

// One frame for channel 0x0040 (body: everything after the basic header),
// its FCS made right when fix_fcs is set.
[[maybe_unused]] void ErtmFrame(const uint8_t* body, size_t n, bool fix_fcs) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (!p) return;
  p->event = MSG_CLASS_ACL_RX;
  p->offset = 0;
  p->layer_specific = 0;
  const size_t len = n + (fix_fcs ? 2 : 0);
  zml::ByteWriter w(bt_hdr_payload(p), 8 + len);
  w.le16(static_cast<uint16_t>(kHandleA | 0x2000));
  w.le16(static_cast<uint16_t>(len + 4));
  w.le16(static_cast<uint16_t>(len));
  w.le16(0x0040);
  w.bytes(body, n);
  if (fix_fcs) w.le16(l2c_fcr_crc16(bt_hdr_payload(p) + 4, 4 + n));
  p->len = static_cast<uint16_t>(8 + len);
  stack_fuzz::HandlePoisoned(p, l2c_rcv_acl_data);
}

void CheckAcl(const BT_HDR* p) {
  if ((p->event & 0xFF00) != MSG_CLASS_ACL_TX) return;
  zml::ByteReader r(bt_hdr_payload(p), p->len);
  r.skip(2);
  const uint16_t acl_len = r.le16();
  if (!r.ok() || acl_len + 4u > p->len) hci_fuzz::Fail("ACL packet handed to the HCI task with a wrong length");
}

}  // namespace

uint32_t USERIAL_GetLineSpeed(uint8_t) { return 115200; }
void ksv_main_post_reset_init() {}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  stack_fuzz::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t setup = data[0];
  zml::ByteReader in(data + 1, size - 1);
  stack_fuzz::Btu().Run([&] { Prelude(setup); });
  for (size_t rec = 0; rec < kMaxRecords && in.remaining() > 0; ++rec) {
    const uint8_t kind = in.u8();
#if defined(L2CAP_FUZZ_ERTM)
    switch (kind & 0x07) {
      case 4: {
        const uint8_t ticks = static_cast<uint8_t>(in.u8() % 40);
        stack_fuzz::Btu().Run([&] {
          for (uint8_t t = 0; t < ticks; ++t) process_quick_timer_evt(&btu_cb.quick_timer_queue);
        });
        break;
      }
      case 5: {
        const uint8_t b = in.u8();
        stack_fuzz::Btu().Run([&] {
          auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
          if (!p) return;
          p->offset = 13;
          p->len = static_cast<uint16_t>(b * 4);
          p->layer_specific = 0;
          p->event = 0;
          std::memset(bt_hdr_payload(p), b, p->len);
          L2CA_DataWrite(0x0040, p);
        });
        break;
      }
      case 6: {
        const uint8_t done = static_cast<uint8_t>(in.u8() % 8);
        stack_fuzz::Btu().Run([&] {
          const uint8_t nocp[5] = {1, static_cast<uint8_t>(kHandleA), 0, done, 0};
          l2c_link_process_num_completed_pkts(nocp, sizeof(nocp));
        });
        break;
      }
      case 7: {
        const uint8_t on = in.u8() & 1;
        stack_fuzz::Btu().Run([&] { L2CA_FlowControl(0x0040, on); });
        break;
      }
      default: {
        const uint8_t n = in.u8();
        const size_t take = n < in.remaining() ? n : in.remaining();
        const uint8_t* bytes = in.view(take);
        stack_fuzz::Btu().Run([&] { ErtmFrame(bytes, take, kind & 0x01); });
      }
    }
#elif defined(L2CAP_FUZZ_ACL)
    const uint8_t n = in.u8();
    const size_t take = n < in.remaining() ? n : in.remaining();
    const uint8_t* bytes = in.view(take);
    stack_fuzz::Btu().Run([&] { Fragment(kind, bytes, take); });
#else
    switch (kind & 0x07) {
      case 4: {
        const uint8_t secs = static_cast<uint8_t>(in.u8() % 70);
        stack_fuzz::Btu().Run([&] {
          for (uint8_t s = 0; s < secs; ++s) btu_process_timer_evt();
        });
        break;
      }
      case 5:
        stack_fuzz::Btu().Run([] { L2CA_ConnectReq(kPsm, (kPsm & 1) ? kPeerA : kPeerB); });
        break;
      case 6: {
        const uint16_t cid = static_cast<uint16_t>(L2CAP_BASE_APPL_CID + in.u8() % MAX_L2CAP_CHANNELS);
        stack_fuzz::Btu().Run([&] { L2CA_DisconnectReq(cid); });
        break;
      }
      case 7: {
        const uint8_t b = in.u8();
        const uint16_t cid = static_cast<uint16_t>(L2CAP_BASE_APPL_CID + (b & 0x0F) % MAX_L2CAP_CHANNELS);
        stack_fuzz::Btu().Run([&] {
          auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
          if (!p) return;
          p->offset = 13;
          p->len = static_cast<uint16_t>(b * 4);
          p->layer_specific = 0;
          std::memset(bt_hdr_payload(p), b, p->len);
          L2CA_DataWrite(cid, p);
        });
        break;
      }
      default: {
        const uint8_t n = in.u8();
        const size_t take = n < in.remaining() ? n : in.remaining();
        const uint8_t* bytes = in.view(take);
        stack_fuzz::Btu().Run([&] { Signalling(bytes, take); });
      }
    }
#endif
    stack_fuzz::DrainHci(CheckAcl);
  }
  stack_fuzz::Btu().Run([] { Teardown(); });
  stack_fuzz::EndInput(CheckAcl);
  return 0;
}
