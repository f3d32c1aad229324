// Trace level of the device manager and its setter; the layer's trace macros check it
// before formatting a line.
#pragma once

#include <atomic>
#include <cstdint>

#include "main/trace.h"

// 0 none to 5 debug; 2 at start.
extern std::atomic<uint8_t> btm_trace_level;

// Sets the level unless new_level is 0xFF; returns the level in force.
uint8_t BTM_SetTraceLevel(uint8_t new_level);

#define BTM_TRACE_ERROR(...) ZML_LAYER_TRACE(btm_trace_level, TRACE_LAYER_BTM, ERROR, __VA_ARGS__)
#define BTM_TRACE_WARNING(...) ZML_LAYER_TRACE(btm_trace_level, TRACE_LAYER_BTM, WARNING, __VA_ARGS__)
#define BTM_TRACE_API(...) ZML_LAYER_TRACE(btm_trace_level, TRACE_LAYER_BTM, API, __VA_ARGS__)
#define BTM_TRACE_EVENT(...) ZML_LAYER_TRACE(btm_trace_level, TRACE_LAYER_BTM, EVENT, __VA_ARGS__)
#define BTM_TRACE_DEBUG(...) ZML_LAYER_TRACE(btm_trace_level, TRACE_LAYER_BTM, DEBUG, __VA_ARGS__)
