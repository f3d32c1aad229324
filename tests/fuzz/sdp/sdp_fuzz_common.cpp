/*
 * Takes the place of L2CAP, the security call and the timers beneath SDP, so that a target drives
 * SDP directly through the callbacks it registered. One shared record keeps those callbacks, the
 * PDUs SDP wrote and its disconnect requests until a target consumes them. ResetSdp has to run
 * before Deliver or EndAll, which call through the registered callbacks.
 */
#include "tests/fuzz/sdp/sdp_fuzz_common.h"

#include <sanitizer/asan_interface.h>

#include <cstring>

#include "stack/btu/btu.h"
#include "tests/fuzz/hci/fuzz_guard.h"

namespace sdp_fuzz {

Lower lower;

void Init() {
  hci_fuzz::GuardInit();
  GKI_init();
}

void ResetSdp() {
  // Cleared before sdp_init, because registration fills lower.reg and clearing afterwards would
  // lose it.
  lower = Lower{};
  sdp_init();
}

void Deliver(uint16_t cid, const uint8_t* p, size_t n) {
  n = std::min<size_t>(n, 600);
  auto* buf = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint32_t>(sizeof(BT_HDR) + n)));
  if (!buf) return;
  buf->offset = 0;
  buf->len = static_cast<uint16_t>(n);
  buf->event = 0;
  buf->layer_specific = 0;
  uint8_t* data = reinterpret_cast<uint8_t*>(buf + 1);
  if (n) std::memcpy(data, p, n);
  // Measured before the hand-over, since SDP frees the buffer and its size is needed again for
  // unpoisoning.
  size_t room = GKI_get_buf_size(buf) - sizeof(BT_HDR);
  ASAN_POISON_MEMORY_REGION(data + n, room - n);
  // SDP frees the buffer; the pool keeps its memory, which is unpoisoned
  // again for the buffer's next user.
  lower.reg->data_ind(cid, buf);
  ASAN_UNPOISON_MEMORY_REGION(data + n, room - n);
}

void EndAll() {
  std::vector<uint16_t> cids;
  // Swapped out first, so a disconnect requested during a confirmation cannot invalidate the loop.
  cids.swap(lower.disc_reqs);
  for (uint16_t cid : cids)
    if (sdpu_find_ccb_by_cid(cid)) lower.reg->disconnect_cfm(cid, 0);
  for (auto& ccb : sdp_cb.ccb)
    if (ccb.con_state != SDP_STATE_IDLE) sdpu_release_ccb(&ccb);
}

}  // namespace sdp_fuzz

using sdp_fuzz::lower;

uint16_t L2CA_Register(uint16_t psm, const l2c_appl_callbacks* p_cb_info) {
  lower.reg = p_cb_info;
  return psm;
}
uint16_t L2CA_ConnectReq(uint16_t, const BD_ADDR) { return lower.next_cid++; }
BOOLEAN L2CA_ConnectRsp(const BD_ADDR, uint8_t, uint16_t, uint16_t, uint16_t) { return TRUE; }
BOOLEAN L2CA_ConfigReq(uint16_t, l2c_cfg_info*) { return TRUE; }
BOOLEAN L2CA_ConfigRsp(uint16_t, l2c_cfg_info*) { return TRUE; }
BOOLEAN L2CA_DisconnectReq(uint16_t cid) {
  lower.disc_reqs.push_back(cid);
  return TRUE;
}
BOOLEAN L2CA_DisconnectRsp(uint16_t) { return TRUE; }
uint8_t L2CA_DataWrite(uint16_t cid, BT_HDR* p_data) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(p_data + 1) + p_data->offset;
  // Copied before the free below, as the double owns p_data.
  lower.written.emplace_back(cid, std::vector<uint8_t>(p, p + p_data->len));
  GKI_freebuf(p_data);
  return 1;
}
BOOLEAN BTM_SetSecurityLevel(BOOLEAN, const char*, uint8_t, uint16_t, uint16_t, uint32_t, uint32_t) { return TRUE; }
void btu_start_timer(timer_list_ent*, uint16_t, uint32_t) {}
void btu_stop_timer(timer_list_ent*) {}
