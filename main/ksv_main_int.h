// Private to the start-up module: its log macros (tag "ZML-SERVER").
#pragma once

#include "main/ksv_main.h"
#include "main/trace.h"
#include "platform/log.h"

// Lines at a fixed priority, always written.
#define ZMLS_LOG(prio, ...) __android_log_print((prio), ZMLS_LOG_TAG, __VA_ARGS__)
// Lines that the application trace level gates.
#define ZMLS_TRACE(min_level, prio, ...)                                                    \
  do {                                                                                      \
    if (appl_trace_level.load(std::memory_order_relaxed) >= (min_level)) ZMLS_LOG((prio), __VA_ARGS__); \
  } while (0)
#define ZMLS_TRACE_ERROR(...) ZMLS_TRACE(BT_TRACE_LEVEL_ERROR, ANDROID_LOG_ERROR, __VA_ARGS__)
#define ZMLS_TRACE_WARNING(...) ZMLS_TRACE(BT_TRACE_LEVEL_WARNING, ANDROID_LOG_WARN, __VA_ARGS__)
#define ZMLS_TRACE_API(...) ZMLS_TRACE(BT_TRACE_LEVEL_API, ANDROID_LOG_INFO, __VA_ARGS__)
#define ZMLS_TRACE_DEBUG(...) ZMLS_TRACE(BT_TRACE_LEVEL_DEBUG, ANDROID_LOG_DEBUG, __VA_ARGS__)
