// Trace level of the stack task's HCI layer and its setter; the layer's trace macros check it
// before formatting a line.
#pragma once

#include <atomic>
#include <cstdint>

#include "main/trace.h"

// 0 none to 5 debug; 2 at start.
extern std::atomic<uint8_t> btu_trace_level;

// Sets the level unless new_level is 0xFF; returns the level in force.
uint8_t BTU_SetTraceLevel(uint8_t new_level);

#define HCI_TRACE_ERROR(...) ZML_LAYER_TRACE(btu_trace_level, TRACE_LAYER_HCI, ERROR, __VA_ARGS__)
#define HCI_TRACE_WARNING(...) ZML_LAYER_TRACE(btu_trace_level, TRACE_LAYER_HCI, WARNING, __VA_ARGS__)
#define HCI_TRACE_API(...) ZML_LAYER_TRACE(btu_trace_level, TRACE_LAYER_HCI, API, __VA_ARGS__)
#define HCI_TRACE_EVENT(...) ZML_LAYER_TRACE(btu_trace_level, TRACE_LAYER_HCI, EVENT, __VA_ARGS__)
#define HCI_TRACE_DEBUG(...) ZML_LAYER_TRACE(btu_trace_level, TRACE_LAYER_HCI, DEBUG, __VA_ARGS__)
