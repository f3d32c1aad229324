// The stack driver's prepared-frames source of the AV module's audio stream
// (stackdrv_av_source.cpp). Stack task.
#pragma once

#include <cstdint>

// Puts the file source in front of the codec call-outs of the stream HNDL.
void stackdrv_av_source_install(uint8_t hndl);
// Takes the SBC frames of the file at path (whole frames, as an SBC encoder
// writes them) for the next streams; an empty path or an unreadable file
// leaves no source. Returns the number of frames taken.
uint32_t stackdrv_av_source_set(const char* path);

struct tSTACKDRV_AV_SOURCE_STATS {
  uint32_t frames_total;
  uint32_t frames_sent;
  uint32_t packets;
};
tSTACKDRV_AV_SOURCE_STATS stackdrv_av_source_stats();
