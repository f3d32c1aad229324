// Shared set-up of the AVDTP fuzz targets: AVDTP registered over the unit
// tests' recording double of L2CAP, a source and a sink endpoint, the
// peer's signalling channel on lcid 0x40 and, when asked, a stream of the
// sink configured, opened (media on 0x42, reporting on 0x43) and started.
// Teardown closes every channel, frees what AVDTP still holds and leaves the
// pools as they were.
#pragma once

#include <cstring>

#include "kernel/gki.h"
#include "stack/avdt/avdt_int.h"
#include "stack/avdt/avdt_trace.h"
#include "tests/unit/avdt/avdt_lower_double.h"

namespace avdt_fuzz {

using avdt_test::lower;
inline constexpr uint16_t kSig = 0x40, kMedia = 0x42, kReport = 0x43;
inline uint8_t g_answer = 0;        // the upper layer's answer to configurations
inline uint8_t g_media_buf[1024];

inline void Ctrl(uint8_t handle, const uint8_t*, uint8_t event, avdt_ctrl* p) {
  if (event == AVDT_EVT_CONFIG_IND) AVDT_ConfigRsp(handle, p->hdr.label, g_answer, 0);
  if (event == AVDT_EVT_RECONFIG_IND) AVDT_ReconfigRsp(handle, p->hdr.label, g_answer, 0);
  if (event == AVDT_EVT_SECURITY_IND)
    AVDT_SecurityRsp(handle, p->hdr.label, g_answer, p->security_ind.p_data, p->security_ind.len);
}
inline void Data(uint8_t, BT_HDR* p_pkt, uint32_t, uint8_t) {
  avdt_test::Bytes copy(bt_hdr_payload(p_pkt), bt_hdr_payload(p_pkt) + p_pkt->len);  // touch every byte
  GKI_freebuf(p_pkt);
}
inline void Media(uint8_t, uint8_t* p, uint32_t len, uint32_t, uint16_t, uint8_t, uint8_t) {
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < len; ++i) sum = uint8_t(sum + p[i]);
}
inline void Report(uint8_t, uint8_t type, avdt_report_data* p) {
  if (type == AVDT_RTCP_PT_SDES && p->cname) {
    volatile uint8_t c = p->cname[-1] ? p->cname[0] : 0;
    (void)c;
  }
}

inline void Deliver(uint16_t lcid, const uint8_t* p, size_t n) {
  BT_HDR* b = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (b == nullptr) return;
  if (n > 1600) n = 1600;
  b->offset = 8;
  b->len = uint16_t(n);
  b->layer_specific = 0;
  b->event = 0;
  memcpy(bt_hdr_payload(b), p, n);
  avdt_l2c_data_ind_cback(lcid, b);
}
inline void Deliver(uint16_t lcid, const avdt_test::Bytes& b) { Deliver(lcid, b.data(), b.size()); }

inline void Up(uint16_t lcid, bool peer) {
  if (peer) avdt_l2c_connect_ind_cback(avdt_test::AvdtTest::kPeer, lcid, AVDT_PSM, 1);
  else avdt_l2c_connect_cfm_cback(lcid, 0);
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = 672;
  avdt_l2c_config_ind_cback(lcid, &cfg);
  l2c_cfg_info ok{};
  avdt_l2c_config_cfm_cback(lcid, &ok);
}

// streaming: the sink (handle 2) configured with psc (reporting and
// multiplexing as asked), opened and started by the peer.
inline void Setup(bool streaming, uint16_t extra_psc = 0, bool media_buf = false) {
  lower.Reset();
  avdt_reg_params reg{672, 6, 4, 10, 0};
  AVDT_Register(&reg, Ctrl);
  AVDT_SetTraceLevel(0);
  for (uint8_t tsep : {AVDT_TSEP_SRC, AVDT_TSEP_SNK}) {
    avdt_stream_cfg cs{};
    const avdt_test::Bytes c = avdt_test::Hx("06 00 00 ff ff 02 35");
    memcpy(cs.cfg.codec_info, c.data(), c.size());
    cs.cfg.num_codec = 1;
    cs.cfg.psc_mask = AVDT_PSC_TRANS | AVDT_PSC_DELAY_RPT | (tsep == AVDT_TSEP_SNK ? extra_psc : 0);
    cs.p_ctrl_cback = Ctrl;
    cs.p_data_cback = (tsep == AVDT_TSEP_SNK && !media_buf) ? Data : nullptr;
    cs.p_media_cback = Media;
    cs.p_report_cback = Report;
    cs.mtu = 672;
    cs.flush_to = 0xFFFF;
    cs.tsep = tsep;
    uint8_t h = 0;
    AVDT_CreateStream(&h, &cs);
  }
  if (media_buf) AVDT_SetMediaBuf(2, g_media_buf, sizeof(g_media_buf));
  g_answer = 0;
  Up(kSig, true);
  if (!streaming) return;
  avdt_test::Bytes cfg = avdt_test::Hx("00 03 08 04 01 00 07 06 00 00 21 15 02 35");
  if (extra_psc & AVDT_PSC_REPORT) cfg.insert(cfg.end(), {0x02, 0x00});
  if (extra_psc & AVDT_PSC_MUX) {
    // Fragmentation, media TSID 1 / TCID 3, reporting TSID 2 / TCID 4.
    const avdt_test::Bytes mux = (extra_psc & AVDT_PSC_REPORT) ? avdt_test::Hx("06 05 80 08 18 10 20")
                                                               : avdt_test::Hx("06 03 80 08 18");
    cfg.insert(cfg.end(), mux.begin(), mux.end());
  }
  Deliver(kSig, cfg);
  Deliver(kSig, avdt_test::Hx("10 06 08"));
  Up(kMedia, true);
  if (extra_psc & AVDT_PSC_REPORT) Up(kReport, true);
  Deliver(kSig, avdt_test::Hx("20 07 08"));
  lower.sent.clear();
}

inline void Teardown() {
  for (uint16_t lcid = L2CAP_BASE_APPL_CID; lcid < L2CAP_BASE_APPL_CID + AVDT_NUM_LCID; ++lcid)
    avdt_l2c_disconnect_ind_cback(lcid, FALSE);
  for (avdt_ccb& c : avdt_cb.ccb) {
    if (!c.allocated) continue;
    while (void* p = GKI_dequeue(&c.cmd_q)) GKI_freebuf(p);
    while (void* p = GKI_dequeue(&c.rsp_q)) GKI_freebuf(p);
    for (BT_HDR* p : {c.p_curr_cmd, c.p_curr_msg, c.p_rx_msg})
      if (p) GKI_freebuf(p);
    avdt_ccb_dealloc(&c, nullptr);
  }
  for (avdt_scb& s : avdt_cb.scb) {
    if (s.allocated) avdt_scb_dealloc(&s, nullptr);
  }
  lower.timers.clear();
  lower.sent.clear();
}

}  // namespace avdt_fuzz
