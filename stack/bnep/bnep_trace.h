// Trace level of BNEP and its setter; the layer's trace macros check it
// before formatting a line.
#pragma once

#include <atomic>
#include <cstdint>

#include "main/trace.h"

// 0 none to 5 debug; 2 at start.
extern std::atomic<uint8_t> bnep_trace_level;

// Sets the level unless new_level is 0xFF; returns the level in force.
uint8_t BNEP_SetTraceLevel(uint8_t new_level);

#define BNEP_TRACE_ERROR(...) ZML_LAYER_TRACE(bnep_trace_level, TRACE_LAYER_BNEP, ERROR, __VA_ARGS__)
#define BNEP_TRACE_WARNING(...) ZML_LAYER_TRACE(bnep_trace_level, TRACE_LAYER_BNEP, WARNING, __VA_ARGS__)
#define BNEP_TRACE_API(...) ZML_LAYER_TRACE(bnep_trace_level, TRACE_LAYER_BNEP, API, __VA_ARGS__)
#define BNEP_TRACE_EVENT(...) ZML_LAYER_TRACE(bnep_trace_level, TRACE_LAYER_BNEP, EVENT, __VA_ARGS__)
#define BNEP_TRACE_DEBUG(...) ZML_LAYER_TRACE(bnep_trace_level, TRACE_LAYER_BNEP, DEBUG, __VA_ARGS__)
