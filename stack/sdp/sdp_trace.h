// Trace level of SDP and its setter; the layer's trace macros check it
// before formatting a line.
#pragma once

#include <atomic>
#include <cstdint>

#include "main/trace.h"

// 0 none to 5 debug; 2 at start.
extern std::atomic<uint8_t> sdp_trace_level;

// Sets the level unless new_level is 0xFF; returns the level in force.
uint8_t SDP_SetTraceLevel(uint8_t new_level);

#define SDP_TRACE_ERROR(...) ZML_LAYER_TRACE(sdp_trace_level, TRACE_LAYER_SDP, ERROR, __VA_ARGS__)
#define SDP_TRACE_WARNING(...) ZML_LAYER_TRACE(sdp_trace_level, TRACE_LAYER_SDP, WARNING, __VA_ARGS__)
#define SDP_TRACE_API(...) ZML_LAYER_TRACE(sdp_trace_level, TRACE_LAYER_SDP, API, __VA_ARGS__)
#define SDP_TRACE_EVENT(...) ZML_LAYER_TRACE(sdp_trace_level, TRACE_LAYER_SDP, EVENT, __VA_ARGS__)
#define SDP_TRACE_DEBUG(...) ZML_LAYER_TRACE(sdp_trace_level, TRACE_LAYER_SDP, DEBUG, __VA_ARGS__)
