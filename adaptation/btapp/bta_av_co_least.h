// The AV codec call-outs in their least form (bta_av_co_least.cpp): one SBC
// source endpoint that serves prepared SBC frames from a file, paced in real
// time, until the A2DP audio path replaces them.
#pragma once

#include <cstdint>

// Takes the SBC frames of the file at path (whole frames, as an SBC encoder
// writes them) for the next streams; an empty path or an unreadable file
// leaves no source. Returns the number of frames taken. Stack task.
uint32_t bta_av_co_least_set_source(const char* path);

// Frames served and packets built since the source was set (for the tests
// and the stack driver's report). Any thread.
struct tBTA_AV_CO_LEAST_STATS {
  uint32_t frames_total;
  uint32_t frames_sent;
  uint32_t packets;
  uint32_t drops;
};
tBTA_AV_CO_LEAST_STATS bta_av_co_least_stats();
