// Fixed-point SBC encoder (A2DP v1.2, Appendix B: low-complexity subband
// codec). Turns interleaved 16-bit PCM into SBC frames: polyphase analysis
// into 4 or 8 subbands, scale factors, joint-stereo decision, bit allocation
// by loudness or SNR, quantisation and packing with the frame CRC.
//
// The analysis history lives in static storage: there is one encoder
// instance, driven from the SBC task, which owns the parameter record.
// Integer arithmetic only; no allocation.
#pragma once

#include <cstdint>

// Field limits of one frame.
constexpr int SBC_MAX_NUM_OF_SUBBANDS = 8;
constexpr int SBC_MAX_NUM_OF_CHANNELS = 2;
constexpr int SBC_MAX_NUM_OF_BLOCKS = 16;

// samp_freq codes (frame header field sampling_frequency).
constexpr int16_t SBC_sf16000 = 0;
constexpr int16_t SBC_sf32000 = 1;
constexpr int16_t SBC_sf44100 = 2;
constexpr int16_t SBC_sf48000 = 3;

// channel_mode codes.
constexpr int16_t SBC_MONO = 0;
constexpr int16_t SBC_DUAL = 1;
constexpr int16_t SBC_STEREO = 2;
constexpr int16_t SBC_JOINT_STEREO = 3;

// alloc_method codes.
constexpr int16_t SBC_LOUDNESS = 0;
constexpr int16_t SBC_SNR = 1;

// Sync word of every frame.
constexpr uint8_t SBC_SYNC_WORD = 0x9C;

// Parameter and working record, owned by the caller.
struct sbc_enc_params {
  int16_t samp_freq;     // SBC_sf16000 .. SBC_sf48000 (other values: 48 kHz)
  int16_t channel_mode;  // SBC_MONO .. SBC_JOINT_STEREO
  int16_t num_subbands;  // 4 or 8
  int16_t num_channels;  // set by SBC_Encoder_Init: 1 for mono, else 2
  int16_t num_blocks;    // 4, 8, 12 or 16
  int16_t alloc_method;  // SBC_LOUDNESS or SBC_SNR
  int16_t bitpool;       // set by SBC_Encoder_Init from bit_rate
  uint16_t bit_rate;     // target in kbit/s
  uint8_t frames_to_encode;  // frames per SBC_Encoder call; left at 1
  int16_t join[SBC_MAX_NUM_OF_SUBBANDS];  // joint-stereo flags of the frame
  int16_t max_scale_factor;               // largest scale factor of the frame
  int16_t scale_factor[SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS];  // channel-major
  const int16_t* next_pcm;  // read position in the PCM input
  const int16_t* pcm;       // start of the PCM input, set before each call
  int16_t bitneed[SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS];
  // Analysis output of the frame, block-major: [block][channel][subband].
  int32_t sb_sample[SBC_MAX_NUM_OF_BLOCKS * SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS];
  int16_t bits[SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS];
  uint8_t* output;       // start of the output buffer, set before each call
  uint8_t* next_output;  // write position
  uint16_t frame_header;  // second byte of every frame
  uint16_t frame_length;  // bytes of the last frame written
};

// Starts a new stream: derives num_channels, bitpool and frame_header from
// the caller's fields, sets frames_to_encode to 1 and clears the history.
void SBC_Encoder_Init(sbc_enc_params* p);

// Encodes frames_to_encode frames from pcm into output, one after another;
// each frame is frame_length bytes long.
void SBC_Encoder(sbc_enc_params* p);

// Packs the current frame at next_output, with its CRC; sets frame_length
// and advances next_output.
void EncPacking(sbc_enc_params* p);

// Analysis of one frame (num_blocks blocks) from next_pcm into sb_sample.
void SbcAnalysisInit();
void SbcAnalysisFilter4(sbc_enc_params* p);
void SbcAnalysisFilter8(sbc_enc_params* p);

// Cosine matrixing of one block and channel: 2 x nsb window sums in, nsb
// subband samples out.
void SBC_FastIDCT4(const int32_t* in, int32_t* out);
void SBC_FastIDCT8(const int32_t* in, int32_t* out);

// Bit allocation: each channel on its own (mono, dual channel), or both
// channels together (stereo, joint stereo).
void sbc_enc_bit_alloc_mono(sbc_enc_params* p);
void sbc_enc_bit_alloc_ste(sbc_enc_params* p);

// Loudness offsets per sampling frequency and subband (A2DP v1.2, Appendix B).
extern const int16_t sbc_enc_as16Offset4[4][4];
extern const int16_t sbc_enc_as16Offset8[4][8];
