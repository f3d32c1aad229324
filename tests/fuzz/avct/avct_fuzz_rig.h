// Shared set-up of the AVCTP and AVRCP fuzz targets: AVCTP registered over
// the unit tests' recording double, an AVRCP connection as acceptor with the
// given control flags, the peer's control channel on 0x40 with the peer's
// MTU and, when asked, its browsing channel on 0x50. Teardown loses every
// channel, removes the connection and frees what AVCTP still holds.
#pragma once

#include <cstring>

#include "kernel/gki.h"
#include "stack/avct/avct_int.h"
#include "stack/avct/avct_trace.h"
#include "stack/avrc/avrc_int.h"
#include "stack/avrc/avrc_trace.h"
#include "tests/fuzz/hci/fuzz_guard.h"
#include "tests/unit/avct/avct_lower_double.h"

namespace avct_fuzz {

using avct_test::lower;
inline constexpr uint16_t kCtrl = 0x40, kBrowse = 0x50;
inline uint8_t g_handle = 0;

inline void UserCtrl(uint8_t, uint8_t, uint16_t, const uint8_t*) {}
inline void UserMsg(uint8_t, uint8_t, uint8_t opcode, avrc_msg* m) {
  switch (opcode) {
    case AVRC_OP_PASS_THRU:
      if (m->pass.p_pass_data) hci_fuzz::Touch(m->pass.p_pass_data, m->pass.pass_len);
      break;
    case AVRC_OP_VENDOR:
      if (m->vendor.p_vendor_data) hci_fuzz::Touch(m->vendor.p_vendor_data, m->vendor.vendor_len);
      break;
    default:
      break;
  }
}

inline void Deliver(uint16_t lcid, const uint8_t* p, size_t n, bool browse) {
  BT_HDR* b = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (b == nullptr) return;
  if (n > 1600) n = 1600;
  b->offset = 8;
  b->len = uint16_t(n);
  b->layer_specific = 0;
  b->event = 0;
  if (n) memcpy(bt_hdr_payload(b), p, n);
  if (browse) {
    avct_l2c_br_data_ind_cback(lcid, b);
  } else {
    avct_l2c_data_ind_cback(lcid, b);
  }
}

inline void PeerOpens(uint16_t mtu) {
  avct_l2c_connect_ind_cback(avct_test::AvctTest::kPeer, kCtrl, AVCT_PSM, 1);
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = mtu;
  avct_l2c_config_ind_cback(kCtrl, &cfg);
  l2c_cfg_info ok{};
  avct_l2c_config_cfm_cback(kCtrl, &ok);
}

inline void PeerOpensBrowse(uint16_t mtu) {
  avct_l2c_br_connect_ind_cback(avct_test::AvctTest::kPeer, kBrowse, AVCT_BR_PSM, 2);
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = mtu;
  avct_l2c_br_config_ind_cback(kBrowse, &cfg);
  l2c_cfg_info ok{};
  avct_l2c_br_config_cfm_cback(kBrowse, &ok);
}

inline void Setup(uint8_t control, uint16_t mtu, bool browse) {
  lower.Reset();
  AVCT_Register(672, 672, 0);
  AVCT_SetTraceLevel(0);
  AVRC_Init();
  AVRC_SetTraceLevel(0);
  avrc_conn_rec rec{UserCtrl, UserMsg, 0x001958, AVRC_CT_ACP, control};
  AVRC_Open(&g_handle, &rec, avct_test::AvctTest::kPeer);
  AVCT_CreateBrowse(g_handle, AVCT_ACP);
  PeerOpens(mtu);
  if (browse) PeerOpensBrowse(mtu < 335 ? 335 : mtu);
}

inline void Teardown() {
  avct_l2c_br_disconnect_ind_cback(kBrowse, TRUE);
  avct_l2c_disconnect_ind_cback(kCtrl, TRUE);
  AVRC_Close(g_handle);
  for (avct_lcb& l : avct_cb.lcb) {
    if (l.allocated) avct_lcb_dealloc_blk(&l);
  }
  for (avct_bcb& b : avct_cb.bcb) {
    if (b.p_tx_msg) GKI_freebuf(b.p_tx_msg);
    b = avct_bcb{};
  }
  lower.sent.clear();
}

}  // namespace avct_fuzz
