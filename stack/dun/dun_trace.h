// Trace level of the dial-up profile API and its setter; the layer's trace macros check it
// before formatting a line.
#pragma once

#include <atomic>
#include <cstdint>

#include "main/trace.h"

// 0 none to 5 debug; 2 at start.
extern std::atomic<uint8_t> dun_trace_level;

// Sets the level unless new_level is 0xFF; returns the level in force.
uint8_t DUN_SetTraceLevel(uint8_t new_level);

#define DUN_TRACE_ERROR(...) ZML_LAYER_TRACE(dun_trace_level, TRACE_LAYER_DUN, ERROR, __VA_ARGS__)
#define DUN_TRACE_WARNING(...) ZML_LAYER_TRACE(dun_trace_level, TRACE_LAYER_DUN, WARNING, __VA_ARGS__)
#define DUN_TRACE_API(...) ZML_LAYER_TRACE(dun_trace_level, TRACE_LAYER_DUN, API, __VA_ARGS__)
#define DUN_TRACE_EVENT(...) ZML_LAYER_TRACE(dun_trace_level, TRACE_LAYER_DUN, EVENT, __VA_ARGS__)
#define DUN_TRACE_DEBUG(...) ZML_LAYER_TRACE(dun_trace_level, TRACE_LAYER_DUN, DEBUG, __VA_ARGS__)
