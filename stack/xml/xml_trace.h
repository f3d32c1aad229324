// Debug trace of the XML layer. Lines go to the stack's trace output
// (LogMsg) when it is linked into the program; a program without it (a unit
// test of this layer alone) writes nothing.
#pragma once

#include <atomic>
#include <cstdint>

// Trace level of the XML layer: 0 none .. 5 debug; debug lines need 5.
extern std::atomic<uint8_t> xml_trace_level;

inline constexpr uint8_t XML_TRACE_LEVEL_DEBUG = 5;
inline constexpr uint32_t XML_TRC_DEBUG = 0x0504;  // origin 5, severity 4 (debug)

__attribute__((weak)) void LogMsg(uint32_t trace_set_mask, const char* fmt_str, ...)
    __attribute__((format(printf, 2, 3)));

#define XML_TRACE_DEBUG(...)                                                     \
  do {                                                                           \
    if (xml_trace_level.load(std::memory_order_relaxed) >= XML_TRACE_LEVEL_DEBUG \
        && LogMsg)                                                               \
      LogMsg(XML_TRC_DEBUG, __VA_ARGS__);                                        \
  } while (0)
