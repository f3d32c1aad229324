// Trace level of the GOEP helpers and its setter; the layer's trace macros check it
// before formatting a line.
#pragma once

#include <atomic>
#include <cstdint>

#include "main/trace.h"

// 0 none to 5 debug; 2 at start.
extern std::atomic<uint8_t> goep_trace_level;

// Sets the level unless new_level is 0xFF; returns the level in force.
uint8_t GOEP_SetTraceLevel(uint8_t new_level);

#define GOEP_TRACE_ERROR(...) ZML_LAYER_TRACE(goep_trace_level, TRACE_LAYER_GOEP, ERROR, __VA_ARGS__)
#define GOEP_TRACE_WARNING(...) ZML_LAYER_TRACE(goep_trace_level, TRACE_LAYER_GOEP, WARNING, __VA_ARGS__)
#define GOEP_TRACE_API(...) ZML_LAYER_TRACE(goep_trace_level, TRACE_LAYER_GOEP, API, __VA_ARGS__)
#define GOEP_TRACE_EVENT(...) ZML_LAYER_TRACE(goep_trace_level, TRACE_LAYER_GOEP, EVENT, __VA_ARGS__)
#define GOEP_TRACE_DEBUG(...) ZML_LAYER_TRACE(goep_trace_level, TRACE_LAYER_GOEP, DEBUG, __VA_ARGS__)
