// Trace level of OBEX and its setter; the layer's trace macros check it
// before formatting a line.
#pragma once

#include <atomic>
#include <cstdint>

#include "main/trace.h"

// 0 none to 5 debug; 2 at start.
extern std::atomic<uint8_t> obx_trace_level;

// Sets the level unless new_level is 0xFF; returns the level in force.
uint8_t OBX_SetTraceLevel(uint8_t new_level);

#define OBEX_TRACE_ERROR(...) ZML_LAYER_TRACE(obx_trace_level, TRACE_LAYER_OBEX, ERROR, __VA_ARGS__)
#define OBEX_TRACE_WARNING(...) ZML_LAYER_TRACE(obx_trace_level, TRACE_LAYER_OBEX, WARNING, __VA_ARGS__)
#define OBEX_TRACE_API(...) ZML_LAYER_TRACE(obx_trace_level, TRACE_LAYER_OBEX, API, __VA_ARGS__)
#define OBEX_TRACE_EVENT(...) ZML_LAYER_TRACE(obx_trace_level, TRACE_LAYER_OBEX, EVENT, __VA_ARGS__)
#define OBEX_TRACE_DEBUG(...) ZML_LAYER_TRACE(obx_trace_level, TRACE_LAYER_OBEX, DEBUG, __VA_ARGS__)
