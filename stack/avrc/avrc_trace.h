// Trace level of AVRCP and its setter; the layer's trace macros check it
// before formatting a line.
#pragma once

#include <atomic>
#include <cstdint>

#include "main/trace.h"

// 0 none to 5 debug; 2 at start.
extern std::atomic<uint8_t> avrc_trace_level;

// Sets the level unless new_level is 0xFF; returns the level in force.
uint8_t AVRC_SetTraceLevel(uint8_t new_level);

#define AVRC_TRACE_ERROR(...) ZML_LAYER_TRACE(avrc_trace_level, TRACE_LAYER_AVRC, ERROR, __VA_ARGS__)
#define AVRC_TRACE_WARNING(...) ZML_LAYER_TRACE(avrc_trace_level, TRACE_LAYER_AVRC, WARNING, __VA_ARGS__)
#define AVRC_TRACE_API(...) ZML_LAYER_TRACE(avrc_trace_level, TRACE_LAYER_AVRC, API, __VA_ARGS__)
#define AVRC_TRACE_EVENT(...) ZML_LAYER_TRACE(avrc_trace_level, TRACE_LAYER_AVRC, EVENT, __VA_ARGS__)
#define AVRC_TRACE_DEBUG(...) ZML_LAYER_TRACE(avrc_trace_level, TRACE_LAYER_AVRC, DEBUG, __VA_ARGS__)
