// The A2DP audio engine in its least form (btapp_av_codec_least.cpp): in
// place of PCM intake and SBC encoding, media packets are cut from prepared
// SBC frames of a file and paced in real time, until the audio path lands.
#pragma once

#include <cstdint>

// Takes the SBC frames of the file at path (whole frames, as an SBC encoder
// writes them) for the next streams; an empty path or an unreadable file
// leaves no source. Returns the number of frames taken. Stack task.
uint32_t btui_codec_least_set_source(const char* path);

// Frames served and packets built since the source was set. Any thread.
struct tBTUI_CODEC_LEAST_STATS {
  uint32_t frames_total;
  uint32_t frames_sent;
  uint32_t packets;
};
tBTUI_CODEC_LEAST_STATS btui_codec_least_stats();
