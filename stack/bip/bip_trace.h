// Trace level of the basic imaging engine and its setter; the layer's trace macros check it
// before formatting a line.
#pragma once

#include <atomic>
#include <cstdint>

#include "main/trace.h"

// 0 none to 5 debug; 2 at start.
extern std::atomic<uint8_t> bip_trace_level;

// Sets the level unless new_level is 0xFF; returns the level in force.
uint8_t BIP_SetTraceLevel(uint8_t new_level);

#define BIP_TRACE_ERROR(...) ZML_LAYER_TRACE(bip_trace_level, TRACE_LAYER_BIP, ERROR, __VA_ARGS__)
#define BIP_TRACE_WARNING(...) ZML_LAYER_TRACE(bip_trace_level, TRACE_LAYER_BIP, WARNING, __VA_ARGS__)
#define BIP_TRACE_API(...) ZML_LAYER_TRACE(bip_trace_level, TRACE_LAYER_BIP, API, __VA_ARGS__)
#define BIP_TRACE_EVENT(...) ZML_LAYER_TRACE(bip_trace_level, TRACE_LAYER_BIP, EVENT, __VA_ARGS__)
#define BIP_TRACE_DEBUG(...) ZML_LAYER_TRACE(bip_trace_level, TRACE_LAYER_BIP, DEBUG, __VA_ARGS__)
