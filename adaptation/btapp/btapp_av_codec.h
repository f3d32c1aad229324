// The A2DP source audio engine (module zml_av_codec): PCM from the
// framework's local socket is read by the AVR task into a ring of six slots
// on the ticks of a pacing thread, the SBC task encodes each full slot into
// media packets on an output queue, and the AV module takes them through
// the source-data-path call-out. While no stream may run (SCO is up, the
// stream is not started) the socket is drained instead.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/sbc/sbc_encoder.h"

// Task-local events of the SBC and AVR tasks.
inline constexpr uint16_t BTUI_SBC_EVT_ENCODE = 0x0800;
inline constexpr uint16_t BTUI_SBC_EVT_PACER = 0x1000;  // create the pacing thread
inline constexpr uint16_t BTUI_AVR_EVT_READ = 0x2000;

inline constexpr int BTUI_CODEC_RING_SLOTS = 6;
inline constexpr int32_t BTUI_CODEC_SLOT_BYTES = 10240;
inline constexpr uint16_t BTUI_CODEC_OUT_Q_LIMIT = 16;
inline constexpr uint16_t BTUI_CODEC_CONG_DROP = 3;  // packets freed when the queue is at its limit

// The PCM format the framework writes, from two settings read at codec
// init: the rate (44100 or 48000) and the channels (1 or 2); anything else
// is the engine's own 44100 Hz stereo. The stream endpoint's capability
// follows it (bta_av_co_audio_init).
inline constexpr const char* BTUI_CODEC_PROP_RATE = "service.tzel.bt.av_pcm_rate";
inline constexpr const char* BTUI_CODEC_PROP_CHANNELS = "service.tzel.bt.av_pcm_channels";
struct tBTUI_PCM_FORMAT {
  uint32_t rate;
  uint16_t channels;
};
tBTUI_PCM_FORMAT btui_codec_pcm_format();

// What the engine counted since the last open. Any thread.
struct tBTUI_CODEC_STATS {
  uint32_t ring_drops;     // slots of PCM read while the slot at the write position was still taken
  uint32_t slots_filled;   // slots the reader filled
  uint32_t slots_encoded;  // full slots encoded
  uint32_t slots_short;    // slots released unencoded (short of a full slot)
  uint32_t frames;         // SBC frames encoded
  uint32_t packets;        // media packets queued
  uint32_t cong_drops;     // packets freed by the congestion rule
  uint32_t pool_drops;     // slots cut short by an empty pool
};
tBTUI_CODEC_STATS btui_codec_stats();

// The encoder settings of the open stream.
struct tBTUI_CODEC_SETTINGS {
  sbc_enc_params enc;      // as given to the encoder (bitpool after clamping)
  uint16_t mtu;
  uint16_t frames_per_pkt;
  uint16_t pcm_per_frame;  // PCM bytes one frame takes
};
tBTUI_CODEC_SETTINGS btui_codec_settings();

// The engine's entry points besides those of btapp_av.h.
void btui_wav_start_timer();
void btui_wav_stop_timer();
void btui_codec_notify();
bool btui_av_is_need_reconfig();
void btui_av_reconfig();
void bta_av_audio_codec_callback(uint8_t event);
void zml_av_sco_status(BOOLEAN sco_up);

// One read pass of the AVR task and one encode pass of the SBC task (what
// their events run); the packets on the output queue. For the task bodies
// and for tests.
void btui_codec_read_pass();
void btui_codec_encode_pass();
uint16_t btui_codec_queued();

// Takes fd as the PCM connection being streamed, as the pacing thread does
// for an accepted connection while no SCO is up (for tests that feed the
// ring without the thread).
void btui_codec_attach_pcm(int fd);
