// Trace level of L2CAP and its setter; the layer's trace macros check it
// before formatting a line.
#pragma once

#include <atomic>
#include <cstdint>

#include "main/trace.h"

// 0 none to 5 debug; 2 at start.
extern std::atomic<uint8_t> l2cap_trace_level;

// Sets the level unless new_level is 0xFF; returns the level in force.
uint8_t L2CA_SetTraceLevel(uint8_t new_level);

#define L2CAP_TRACE_ERROR(...) ZML_LAYER_TRACE(l2cap_trace_level, TRACE_LAYER_L2CAP, ERROR, __VA_ARGS__)
#define L2CAP_TRACE_WARNING(...) ZML_LAYER_TRACE(l2cap_trace_level, TRACE_LAYER_L2CAP, WARNING, __VA_ARGS__)
#define L2CAP_TRACE_API(...) ZML_LAYER_TRACE(l2cap_trace_level, TRACE_LAYER_L2CAP, API, __VA_ARGS__)
#define L2CAP_TRACE_EVENT(...) ZML_LAYER_TRACE(l2cap_trace_level, TRACE_LAYER_L2CAP, EVENT, __VA_ARGS__)
#define L2CAP_TRACE_DEBUG(...) ZML_LAYER_TRACE(l2cap_trace_level, TRACE_LAYER_L2CAP, DEBUG, __VA_ARGS__)
