// SBC helpers of the AV module for the platform's A2DP codec path: a
// sample-rate converter to 16-bit stereo at the encoder's rate, checks of an
// SBC configuration against capabilities and preferences, and the builder
// of the SBC media payload header. They run in the caller's task; only the
// converter keeps state.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/a2d/a2d_api.h"

// Converter: (source, destination, source frames, destination room in
// divisor units, bytes consumed out) -> bytes written.
using tBTA_AV_SBC_UP_SAMPLE = int (*)(const void* p_src, void* p_dst, uint32_t src_samples, uint32_t dst_samples,
                                      uint32_t* p_ret);

struct tBTA_AV_SBC_UPS_CB {
  int32_t cur_pos;  // repeat counter carried between calls, -1 after set-up
  int32_t src_sps;
  int32_t dst_sps;
  tBTA_AV_SBC_UP_SAMPLE p_act;
  uint16_t bits;
  uint16_t n_channels;
  int16_t worker1;  // last output frame, left (or mono)
  int16_t worker2;  // last output frame, right
  uint8_t div;      // bytes per input frame
};
extern tBTA_AV_SBC_UPS_CB bta_av_sbc_ups_cb;

void bta_av_sbc_init_up_sample(uint32_t src_sps, uint32_t dst_sps, uint16_t bits, uint16_t n_channels);
int bta_av_sbc_up_sample(const void* p_src, void* p_dst, uint32_t src_bytes, uint32_t dst_bytes, uint32_t* p_ret);
int bta_av_sbc_up_sample_16s(const void* p_src, void* p_dst, uint32_t src_samples, uint32_t dst_samples,
                             uint32_t* p_ret);
int bta_av_sbc_up_sample_16m(const void* p_src, void* p_dst, uint32_t src_samples, uint32_t dst_samples,
                             uint32_t* p_ret);
int bta_av_sbc_up_sample_8s(const void* p_src, void* p_dst, uint32_t src_samples, uint32_t dst_samples,
                            uint32_t* p_ret);
int bta_av_sbc_up_sample_8m(const void* p_src, void* p_dst, uint32_t src_samples, uint32_t dst_samples,
                            uint32_t* p_ret);

// 0 when the SBC codec information p_cfg lies within p_cap, else an A2DP error code.
uint8_t bta_av_sbc_cfg_in_cap(const uint8_t* p_cfg, const a2d_sbc_cie* p_cap);
// 0 after rewriting the peer's capability p_peer into the configuration the
// preferences choose, else an error code (p_peer then unchanged).
uint8_t bta_av_sbc_cfg_for_cap(uint8_t* p_peer, const a2d_sbc_cie* p_cap, const a2d_sbc_cie* p_pref);
// Prepends the SBC media payload header (frames) to a media buffer.
void bta_av_sbc_bld_hdr(BT_HDR* p_buf, uint16_t fr_per_pkt);
