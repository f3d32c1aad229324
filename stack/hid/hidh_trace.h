// Trace level of the HID host (layer id 0x1E) and its trace macros.
#pragma once

#include <atomic>
#include <cstdint>

#include "main/trace.h"

inline constexpr uint32_t TRACE_LAYER_HID = 0x1E;
extern std::atomic<uint8_t> hidh_trace_level;

#define HIDH_TRACE_ERROR(...) ZML_LAYER_TRACE(hidh_trace_level, TRACE_LAYER_HID, ERROR, __VA_ARGS__)
#define HIDH_TRACE_WARNING(...) ZML_LAYER_TRACE(hidh_trace_level, TRACE_LAYER_HID, WARNING, __VA_ARGS__)
#define HIDH_TRACE_EVENT(...) ZML_LAYER_TRACE(hidh_trace_level, TRACE_LAYER_HID, EVENT, __VA_ARGS__)
