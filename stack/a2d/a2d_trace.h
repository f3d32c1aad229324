// Trace level of the A2DP helper and its setter; the layer's trace macros check it
// before formatting a line.
#pragma once

#include <atomic>
#include <cstdint>

#include "main/trace.h"

// 0 none to 5 debug; 2 at start.
extern std::atomic<uint8_t> a2d_trace_level;

// Sets the level unless new_level is 0xFF; returns the level in force.
uint8_t A2D_SetTraceLevel(uint8_t new_level);

#define A2D_TRACE_ERROR(...) ZML_LAYER_TRACE(a2d_trace_level, TRACE_LAYER_A2D, ERROR, __VA_ARGS__)
#define A2D_TRACE_WARNING(...) ZML_LAYER_TRACE(a2d_trace_level, TRACE_LAYER_A2D, WARNING, __VA_ARGS__)
#define A2D_TRACE_API(...) ZML_LAYER_TRACE(a2d_trace_level, TRACE_LAYER_A2D, API, __VA_ARGS__)
#define A2D_TRACE_EVENT(...) ZML_LAYER_TRACE(a2d_trace_level, TRACE_LAYER_A2D, EVENT, __VA_ARGS__)
#define A2D_TRACE_DEBUG(...) ZML_LAYER_TRACE(a2d_trace_level, TRACE_LAYER_A2D, DEBUG, __VA_ARGS__)
