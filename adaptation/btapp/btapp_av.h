// What the AV codec call-outs share with the A2DP audio path and the AV
// adapter: the fields of the adapter's block the call-outs keep, and the
// audio engine's entry points they drive (the PCM intake and pacing, the SBC
// encoder and its media queue).
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/avdt/avdt_api.h"

struct tBTUI_AV_CB {
  uint8_t cur_codec_info[AVDT_CODEC_SIZE];  // configuration of the open stream
  uint8_t sel_codec_info[AVDT_CODEC_SIZE];  // configuration chosen by getconfig
  uint8_t sep_info_idx;                     // SEP index chosen
  uint8_t codec_info_state;                 // 1 once getconfig chose
  uint32_t timestamp;                       // media time stamp of the next packet
  uint8_t av_handle;
};
extern tBTUI_AV_CB btui_av_cb;

// The audio engine (stack task unless noted).
void btui_codec_init();
void btui_av_sbc_codec_init(const uint8_t* p_codec_info, uint16_t mtu);
void btui_codec_start(uint8_t mode);
void btui_codec_stop();
void btui_codec_close();
// The oldest media packet (BT_HDR: layer_specific the frames, event the
// samples, the SBC frames behind its offset), or null.
BT_HDR* btui_codec_readbuf(uint8_t codec_type);
