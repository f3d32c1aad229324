// Trace level of PAN and its setter; the layer's trace macros check it
// before formatting a line.
#pragma once

#include <atomic>
#include <cstdint>

#include "main/trace.h"

// 0 none to 5 debug; 2 at start.
extern std::atomic<uint8_t> pan_trace_level;

// Sets the level unless new_level is 0xFF, which dumps the layer's status;
// returns the level in force.
uint8_t PAN_SetTraceLevel(uint8_t new_level);
extern void (*pan_trace_dump)();

#define PAN_TRACE_ERROR(...) ZML_LAYER_TRACE(pan_trace_level, TRACE_LAYER_PAN, ERROR, __VA_ARGS__)
#define PAN_TRACE_WARNING(...) ZML_LAYER_TRACE(pan_trace_level, TRACE_LAYER_PAN, WARNING, __VA_ARGS__)
#define PAN_TRACE_API(...) ZML_LAYER_TRACE(pan_trace_level, TRACE_LAYER_PAN, API, __VA_ARGS__)
#define PAN_TRACE_EVENT(...) ZML_LAYER_TRACE(pan_trace_level, TRACE_LAYER_PAN, EVENT, __VA_ARGS__)
#define PAN_TRACE_DEBUG(...) ZML_LAYER_TRACE(pan_trace_level, TRACE_LAYER_PAN, DEBUG, __VA_ARGS__)
