// Trace level of AVDTP and its setter; the layer's trace macros check it
// before formatting a line.
#pragma once

#include <atomic>
#include <cstdint>

#include "main/trace.h"

// 0 none to 5 debug; 2 at start.
extern std::atomic<uint8_t> avdt_trace_level;

// Sets the level unless new_level is 0xFF; returns the level in force.
uint8_t AVDT_SetTraceLevel(uint8_t new_level);

#define AVDT_TRACE_ERROR(...) ZML_LAYER_TRACE(avdt_trace_level, TRACE_LAYER_AVDT, ERROR, __VA_ARGS__)
#define AVDT_TRACE_WARNING(...) ZML_LAYER_TRACE(avdt_trace_level, TRACE_LAYER_AVDT, WARNING, __VA_ARGS__)
#define AVDT_TRACE_API(...) ZML_LAYER_TRACE(avdt_trace_level, TRACE_LAYER_AVDT, API, __VA_ARGS__)
#define AVDT_TRACE_EVENT(...) ZML_LAYER_TRACE(avdt_trace_level, TRACE_LAYER_AVDT, EVENT, __VA_ARGS__)
#define AVDT_TRACE_DEBUG(...) ZML_LAYER_TRACE(avdt_trace_level, TRACE_LAYER_AVDT, DEBUG, __VA_ARGS__)
