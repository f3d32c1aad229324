// Trace output of the whole daemon: the type word every trace call carries,
// the mapping of its severity to a log priority, the per-module trace levels
// and their setters, and the protocol-trace switches of the decoders.
//
// LogMsg depends only on the platform log, never on the kernel: the kernel
// itself traces through it.
#pragma once

#include <atomic>
#include <cstdint>

// ---------------------------------------------------------------------------
// Type word: layer id << 16 | origin << 8 | severity. Only the severity byte
// changes the output; layer and origin tell the reader where a line comes from.

inline constexpr uint32_t TRACE_TYPE_ERROR = 0x00;
inline constexpr uint32_t TRACE_TYPE_WARNING = 0x01;
inline constexpr uint32_t TRACE_TYPE_API = 0x02;
inline constexpr uint32_t TRACE_TYPE_EVENT = 0x03;
inline constexpr uint32_t TRACE_TYPE_DEBUG = 0x04;

// Origins.
inline constexpr uint32_t TRACE_ORG_STACK = 0x00;
inline constexpr uint32_t TRACE_ORG_APPL = 0x05;

// Layer ids (the ranges of bttrc_set_level_map).
inline constexpr uint32_t TRACE_LAYER_NONE = 0;
inline constexpr uint32_t TRACE_LAYER_HCI = 2;
inline constexpr uint32_t TRACE_LAYER_L2CAP = 4;
inline constexpr uint32_t TRACE_LAYER_RFCOMM = 5;
inline constexpr uint32_t TRACE_LAYER_OBEX = 7;
inline constexpr uint32_t TRACE_LAYER_AVCT = 8;
inline constexpr uint32_t TRACE_LAYER_AVDT = 9;
inline constexpr uint32_t TRACE_LAYER_AVRC = 10;
inline constexpr uint32_t TRACE_LAYER_AVDT_SCB = 11;
inline constexpr uint32_t TRACE_LAYER_A2D = 13;
inline constexpr uint32_t TRACE_LAYER_BIP = 14;
inline constexpr uint32_t TRACE_LAYER_BNEP = 15;
inline constexpr uint32_t TRACE_LAYER_BPP = 16;
inline constexpr uint32_t TRACE_LAYER_BTM = 17;
inline constexpr uint32_t TRACE_LAYER_DUN = 23;
inline constexpr uint32_t TRACE_LAYER_GAP = 28;
inline constexpr uint32_t TRACE_LAYER_GOEP = 29;
inline constexpr uint32_t TRACE_LAYER_PAN = 33;
inline constexpr uint32_t TRACE_LAYER_SAP = 34;
inline constexpr uint32_t TRACE_LAYER_SDP = 35;
inline constexpr uint32_t TRACE_LAYER_BTAPP = 40;
inline constexpr uint32_t TRACE_LAYER_PROTOCOL = 62;
inline constexpr uint32_t TRACE_LAYER_LAST_ID = 62;

constexpr uint32_t trace_type(uint32_t layer, uint32_t origin, uint32_t severity) {
  return (layer & 0xFF) << 16 | (origin & 0xFF) << 8 | (severity & 0xFF);
}

// Type words of the application and start-up code (0x0500 to 0x0504).
inline constexpr uint32_t TRACE_APPL_ERROR = trace_type(0, TRACE_ORG_APPL, TRACE_TYPE_ERROR);
inline constexpr uint32_t TRACE_APPL_WARNING = trace_type(0, TRACE_ORG_APPL, TRACE_TYPE_WARNING);
inline constexpr uint32_t TRACE_APPL_API = trace_type(0, TRACE_ORG_APPL, TRACE_TYPE_API);
inline constexpr uint32_t TRACE_APPL_EVENT = trace_type(0, TRACE_ORG_APPL, TRACE_TYPE_EVENT);
inline constexpr uint32_t TRACE_APPL_DEBUG = trace_type(0, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
// Trace-level setting lines (written at every level).
inline constexpr uint32_t TRACE_SET_LEVEL = 0xD0504;

// ---------------------------------------------------------------------------
// Trace levels (one byte per module): a call of severity s is made only when
// the module's level is above s.

inline constexpr uint8_t BT_TRACE_LEVEL_NONE = 0;
inline constexpr uint8_t BT_TRACE_LEVEL_ERROR = 1;
inline constexpr uint8_t BT_TRACE_LEVEL_WARNING = 2;
inline constexpr uint8_t BT_TRACE_LEVEL_API = 3;
inline constexpr uint8_t BT_TRACE_LEVEL_EVENT = 4;
inline constexpr uint8_t BT_TRACE_LEVEL_DEBUG = 5;
inline constexpr uint8_t BT_TRACE_LEVEL_INITIAL = BT_TRACE_LEVEL_WARNING;
// Passed to a set-trace-level function: only read the level in force.
inline constexpr uint8_t BT_TRACE_LEVEL_QUERY = 0xFF;

// Level of the application, adapter and start-up code, and of the kernel's
// debug lines (initially 2).
extern std::atomic<uint8_t> appl_trace_level;

// Protocol-trace switches of the decoders: decoding is on when the target mode
// is KSV_TARGET_MODE_TRACE; one mask bit per decoder family.
inline constexpr uint8_t KSV_TARGET_MODE_DEFAULT = 1;
inline constexpr uint8_t KSV_TARGET_MODE_TRACE = 5;
inline constexpr uint32_t KSV_PROTO_TRACE_MASK_ALL = 0xFFFFFFFD;
inline constexpr uint32_t KSV_PROTO_TRACE_MASK_HCI = 0x00000003;
extern std::atomic<uint8_t> ksv_target_mode;
extern std::atomic<uint32_t> ksv_proto_trace_mask;

// ---------------------------------------------------------------------------
// Output.

// Longest text LogMsg writes (its storage is one byte more).
inline constexpr int LOGMSG_TEXT_MAX = 1011;
// Length of the ScrLog time prefix "hh:mm:ss.mmm " and longest text after it.
inline constexpr int SCRLOG_PREFIX_LEN = 13;
inline constexpr int SCRLOG_TEXT_MAX = 1010;

// Formats one line and writes it to the log, untagged, at the priority of the
// type word's severity (0 ERROR, 1 WARN, 2 and 3 INFO, 4 DEBUG, others ERROR).
// LogMsg does not filter: callers check their own trace level first.
void LogMsg(uint32_t trace_set_mask, const char* fmt_str, ...) __attribute__((format(printf, 2, 3)));
// The same entry under one name per number of arguments after the format.
void LogMsg_0(uint32_t trace_set_mask, const char* fmt_str, ...) __attribute__((format(printf, 2, 3)));
void LogMsg_1(uint32_t trace_set_mask, const char* fmt_str, ...) __attribute__((format(printf, 2, 3)));
void LogMsg_2(uint32_t trace_set_mask, const char* fmt_str, ...) __attribute__((format(printf, 2, 3)));
void LogMsg_3(uint32_t trace_set_mask, const char* fmt_str, ...) __attribute__((format(printf, 2, 3)));
void LogMsg_4(uint32_t trace_set_mask, const char* fmt_str, ...) __attribute__((format(printf, 2, 3)));
void LogMsg_5(uint32_t trace_set_mask, const char* fmt_str, ...) __attribute__((format(printf, 2, 3)));
void LogMsg_6(uint32_t trace_set_mask, const char* fmt_str, ...) __attribute__((format(printf, 2, 3)));

// Log priority (platform/log.h) for the severity byte of a type word.
int trace_severity_to_priority(uint32_t trace_set_mask);

// Like LogMsg, prefixed with the local time of day "%02d:%02d:%02d.%03d ",
// always at INFO priority; used by the protocol decoders.
void ScrLog(uint32_t trace_set_mask, const char* fmt_str, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------------------
// Trace-level control.

// Each setter takes a level and returns the level in force; 0xFF only reads.
uint8_t BTAPP_SetTraceLevel(uint8_t new_level);
// 0xFF: no change; 0: decoding off; 1 or 2: decoding on for HCI only (mask
// 0x00000003); higher: decoding on for every family (mask 0xFFFFFFFD).
uint8_t KSV_SetProtocolTrace(uint8_t value);

// One {layer id, level} pair of BTA_SysSetTraceLevel.
struct tBTTRC_LEVEL {
  uint8_t layer_id;
  uint8_t level;
};

// One row of the map from layer ids to setters and property suffixes.
typedef uint8_t (*tBTTRC_SET_TRACE_LEVEL)(uint8_t level);
struct tBTTRC_FUNC_MAP {
  uint8_t layer_id_start;
  uint8_t layer_id_end;
  tBTTRC_SET_TRACE_LEVEL p_f;
  const char* trc_name;  // property suffix, "service.tzel.bt." + suffix
};
// 21 rows in ascending order of their ranges, then an end row (first id 0).
inline constexpr int BTTRC_MAP_ROWS = 21;
inline constexpr int BTTRC_MAP_SIZE = BTTRC_MAP_ROWS + 1;
extern const tBTTRC_FUNC_MAP bttrc_set_level_map[BTTRC_MAP_SIZE];

// Applies each pair of a list ended by layer id 0 and writes back the level
// each setter returned.
void BTA_SysSetTraceLevel(tBTTRC_LEVEL* p_levels);

// Reads the trace-level properties once (called by the stack task after its
// start-up); levels stay as they are unless "service.tzel.bt.TRC_BTAPP" is set.
void KSV_InitTraceLevels();

// ---------------------------------------------------------------------------
// Checked trace calls: the line is formatted only when the level allows it.

#define ZML_TRACE_AT(level_var, min_level, type_word, ...)                                 \
  do {                                                                                     \
    if ((level_var).load(std::memory_order_relaxed) >= (min_level)) LogMsg((type_word), __VA_ARGS__); \
  } while (0)

// Layer trace macros: ZML_LAYER_TRACE(var, TRACE_LAYER_L2CAP, ERROR, "fmt", ...).
#define ZML_LAYER_TRACE(level_var, layer, sev, ...)                                        \
  ZML_TRACE_AT(level_var, BT_TRACE_LEVEL_##sev,                                            \
               trace_type((layer), TRACE_ORG_STACK, TRACE_TYPE_##sev), __VA_ARGS__)

#define APPL_TRACE_ERROR(...) ZML_TRACE_AT(appl_trace_level, BT_TRACE_LEVEL_ERROR, TRACE_APPL_ERROR, __VA_ARGS__)
#define APPL_TRACE_WARNING(...) \
  ZML_TRACE_AT(appl_trace_level, BT_TRACE_LEVEL_WARNING, TRACE_APPL_WARNING, __VA_ARGS__)
#define APPL_TRACE_API(...) ZML_TRACE_AT(appl_trace_level, BT_TRACE_LEVEL_API, TRACE_APPL_API, __VA_ARGS__)
#define APPL_TRACE_EVENT(...) ZML_TRACE_AT(appl_trace_level, BT_TRACE_LEVEL_EVENT, TRACE_APPL_EVENT, __VA_ARGS__)
#define APPL_TRACE_DEBUG(...) ZML_TRACE_AT(appl_trace_level, BT_TRACE_LEVEL_DEBUG, TRACE_APPL_DEBUG, __VA_ARGS__)

// Shared body of the per-layer setters: 0xFF only reads the level.
inline uint8_t bt_trace_level_set(std::atomic<uint8_t>& level, uint8_t new_level) {
  if (new_level != BT_TRACE_LEVEL_QUERY) level.store(new_level, std::memory_order_relaxed);
  return level.load(std::memory_order_relaxed);
}
