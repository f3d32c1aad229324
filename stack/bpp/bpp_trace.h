// Trace level of the basic printing engine and its setter; the layer's trace macros check it
// before formatting a line.
#pragma once

#include <atomic>
#include <cstdint>

#include "main/trace.h"

// 0 none to 5 debug; 2 at start.
extern std::atomic<uint8_t> bpp_trace_level;

// Sets the level unless new_level is 0xFF; returns the level in force.
uint8_t BPP_SetTraceLevel(uint8_t new_level);

#define BPP_TRACE_ERROR(...) ZML_LAYER_TRACE(bpp_trace_level, TRACE_LAYER_BPP, ERROR, __VA_ARGS__)
#define BPP_TRACE_WARNING(...) ZML_LAYER_TRACE(bpp_trace_level, TRACE_LAYER_BPP, WARNING, __VA_ARGS__)
#define BPP_TRACE_API(...) ZML_LAYER_TRACE(bpp_trace_level, TRACE_LAYER_BPP, API, __VA_ARGS__)
#define BPP_TRACE_EVENT(...) ZML_LAYER_TRACE(bpp_trace_level, TRACE_LAYER_BPP, EVENT, __VA_ARGS__)
#define BPP_TRACE_DEBUG(...) ZML_LAYER_TRACE(bpp_trace_level, TRACE_LAYER_BPP, DEBUG, __VA_ARGS__)
