// Trace level of RFCOMM and its port layer and its setter; the layer's trace macros check it
// before formatting a line.
#pragma once

#include <atomic>
#include <cstdint>

#include "main/trace.h"

// 0 none to 5 debug; 2 at start.
extern std::atomic<uint8_t> rfcomm_trace_level;

// Sets the level unless new_level is 0xFF; returns the level in force.
uint8_t PORT_SetTraceLevel(uint8_t new_level);

#define RFCOMM_TRACE_ERROR(...) ZML_LAYER_TRACE(rfcomm_trace_level, TRACE_LAYER_RFCOMM, ERROR, __VA_ARGS__)
#define RFCOMM_TRACE_WARNING(...) ZML_LAYER_TRACE(rfcomm_trace_level, TRACE_LAYER_RFCOMM, WARNING, __VA_ARGS__)
#define RFCOMM_TRACE_API(...) ZML_LAYER_TRACE(rfcomm_trace_level, TRACE_LAYER_RFCOMM, API, __VA_ARGS__)
#define RFCOMM_TRACE_EVENT(...) ZML_LAYER_TRACE(rfcomm_trace_level, TRACE_LAYER_RFCOMM, EVENT, __VA_ARGS__)
#define RFCOMM_TRACE_DEBUG(...) ZML_LAYER_TRACE(rfcomm_trace_level, TRACE_LAYER_RFCOMM, DEBUG, __VA_ARGS__)
