// Trace level of GAP and its setter; the layer's trace macros check it
// before formatting a line.
#pragma once

#include <atomic>
#include <cstdint>

#include "main/trace.h"

// 0 none to 5 debug; 2 at start.
extern std::atomic<uint8_t> gap_trace_level;

// Sets the level unless new_level is 0xFF; returns the level in force.
uint8_t GAP_SetTraceLevel(uint8_t new_level);

#define GAP_TRACE_ERROR(...) ZML_LAYER_TRACE(gap_trace_level, TRACE_LAYER_GAP, ERROR, __VA_ARGS__)
#define GAP_TRACE_WARNING(...) ZML_LAYER_TRACE(gap_trace_level, TRACE_LAYER_GAP, WARNING, __VA_ARGS__)
#define GAP_TRACE_API(...) ZML_LAYER_TRACE(gap_trace_level, TRACE_LAYER_GAP, API, __VA_ARGS__)
#define GAP_TRACE_EVENT(...) ZML_LAYER_TRACE(gap_trace_level, TRACE_LAYER_GAP, EVENT, __VA_ARGS__)
#define GAP_TRACE_DEBUG(...) ZML_LAYER_TRACE(gap_trace_level, TRACE_LAYER_GAP, DEBUG, __VA_ARGS__)
