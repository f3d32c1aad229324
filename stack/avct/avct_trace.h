// Trace level of AVCTP and its setter; the layer's trace macros check it
// before formatting a line.
#pragma once

#include <atomic>
#include <cstdint>

#include "main/trace.h"

// 0 none to 5 debug; 2 at start.
extern std::atomic<uint8_t> avct_trace_level;

// Sets the level unless new_level is 0xFF; returns the level in force.
uint8_t AVCT_SetTraceLevel(uint8_t new_level);

#define AVCT_TRACE_ERROR(...) ZML_LAYER_TRACE(avct_trace_level, TRACE_LAYER_AVCT, ERROR, __VA_ARGS__)
#define AVCT_TRACE_WARNING(...) ZML_LAYER_TRACE(avct_trace_level, TRACE_LAYER_AVCT, WARNING, __VA_ARGS__)
#define AVCT_TRACE_API(...) ZML_LAYER_TRACE(avct_trace_level, TRACE_LAYER_AVCT, API, __VA_ARGS__)
#define AVCT_TRACE_EVENT(...) ZML_LAYER_TRACE(avct_trace_level, TRACE_LAYER_AVCT, EVENT, __VA_ARGS__)
#define AVCT_TRACE_DEBUG(...) ZML_LAYER_TRACE(avct_trace_level, TRACE_LAYER_AVCT, DEBUG, __VA_ARGS__)
