// Trace output: formatting into per-call storage, severity to priority, the
// time-stamped decoder variant, and the trace-level map and its setters.
#include "main/trace.h"

#include <sys/time.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>

#include "platform/log.h"
#include "stack/a2d/a2d_trace.h"
#include "stack/avdt/avdt_trace.h"
#include "stack/avrc/avrc_trace.h"
#include "stack/bip/bip_trace.h"
#include "stack/bnep/bnep_trace.h"
#include "stack/bpp/bpp_trace.h"
#include "stack/btm/btm_trace.h"
#include "stack/btu/btu_trace.h"
#include "stack/dun/dun_trace.h"
#include "stack/gap/gap_trace.h"
#include "stack/goep/goep_trace.h"
#include "stack/l2cap/l2c_trace.h"
#include "stack/obex/obx_trace.h"
#include "stack/pan/pan_trace.h"
#include "stack/rfcomm/rfc_trace.h"
#include "stack/sdp/sdp_trace.h"
#include "main/zml_cfg.h"

// Holds the shared trace switches and turns trace calls into lines of the platform log. A LogMsg
// call is formatted into a stack buffer and written at the priority taken from its type word;
// ScrLog does the same with a time prefix and a fixed priority. Neither one filters, so the levels
// matter only to callers that test them first. Levels are changed through setter functions, which
// BTA_SysSetTraceLevel finds by layer id in a table. The switches are atomics, so they can be read
// in one thread while another sets them.
std::atomic<uint8_t> appl_trace_level{BT_TRACE_LEVEL_INITIAL};
std::atomic<uint8_t> ksv_target_mode{KSV_TARGET_MODE_DEFAULT};
std::atomic<uint32_t> ksv_proto_trace_mask{KSV_PROTO_TRACE_MASK_ALL};

namespace {

// Storage of one LogMsg line: the text and its terminator. Each call has its
// own (on its stack), so lines of two threads never mix.
constexpr size_t kLogMsgBufSize = LOGMSG_TEXT_MAX + 1;
// Storage of one ScrLog line: prefix, text and terminator.
constexpr size_t kScrLogBufSize = SCRLOG_PREFIX_LEN + SCRLOG_TEXT_MAX + 1;
// The sum is 13 + 1010 + 1 = 1024; changing either length in the header stops the build here.
static_assert(kScrLogBufSize == 1024, "ScrLog line fits in 1024 bytes");

// The 0 in the attribute says the arguments come as a va_list: the compiler checks the format
// string but not the arguments.
void log_format_and_write(uint32_t trace_set_mask, const char* fmt_str, va_list ap)
    __attribute__((format(printf, 2, 0)));

void log_format_and_write(uint32_t trace_set_mask, const char* fmt_str, va_list ap) {
  char buffer[kLogMsgBufSize];
  // vsnprintf cuts the text to the storage and always terminates it.
  if (std::vsnprintf(buffer, sizeof buffer, fmt_str, ap) < 0) buffer[0] = '\0';
  __android_log_write(trace_severity_to_priority(trace_set_mask), nullptr, buffer);
}

}  // namespace

int trace_severity_to_priority(uint32_t trace_set_mask) {
  // Only the low byte counts: 0xD0504 reduces to 0x04 and is written at DEBUG.
  switch (trace_set_mask & 0xFF) {
    case TRACE_TYPE_ERROR:
      return ANDROID_LOG_ERROR;
    case TRACE_TYPE_WARNING:
      return ANDROID_LOG_WARN;
    case TRACE_TYPE_API:
    case TRACE_TYPE_EVENT:
      return ANDROID_LOG_INFO;
    case TRACE_TYPE_DEBUG:
      return ANDROID_LOG_DEBUG;
    default:
      return ANDROID_LOG_ERROR;
  }
}

// A variadic function cannot pass its arguments on to another one directly, so each generated
// entry opens a va_list and hands it to the shared helper.
#define ZML_DEFINE_LOGMSG(name)                               \
  void name(uint32_t trace_set_mask, const char* fmt_str, ...) { \
    va_list ap;                                               \
    va_start(ap, fmt_str);                                    \
    log_format_and_write(trace_set_mask, fmt_str, ap);        \
    va_end(ap);                                               \
  }

ZML_DEFINE_LOGMSG(LogMsg)
ZML_DEFINE_LOGMSG(LogMsg_0)
ZML_DEFINE_LOGMSG(LogMsg_1)
ZML_DEFINE_LOGMSG(LogMsg_2)
ZML_DEFINE_LOGMSG(LogMsg_3)
ZML_DEFINE_LOGMSG(LogMsg_4)
ZML_DEFINE_LOGMSG(LogMsg_5)
ZML_DEFINE_LOGMSG(LogMsg_6)

#undef ZML_DEFINE_LOGMSG

void ScrLog(uint32_t /*trace_set_mask*/, const char* fmt_str, ...) {
  char buffer[kScrLogBufSize];

  timeval now{};
  gettimeofday(&now, nullptr);
  struct tm local {};
  time_t secs = now.tv_sec;
  // localtime_r fills the caller's own struct, whereas localtime would share one static result
  // between threads.
  localtime_r(&secs, &local);
  // Microseconds are cut, not rounded, to milliseconds: 987654 gives 987, so the field never needs
  // more than three digits.
  int prefix = std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min,
                             local.tm_sec, static_cast<int>(now.tv_usec / 1000));
  // If the prefix could not be formatted, the message starts at the front of the buffer, which
  // keeps the offset and the remaining size below valid.
  if (prefix < 0 || prefix >= static_cast<int>(sizeof buffer)) prefix = 0;

  va_list ap;
  va_start(ap, fmt_str);
  // On a formatting error the line is ended right after the prefix, so the time is still logged.
  if (std::vsnprintf(buffer + prefix, sizeof buffer - prefix, fmt_str, ap) < 0) buffer[prefix] = '\0';
  va_end(ap);
  __android_log_write(ANDROID_LOG_INFO, nullptr, buffer);
}

uint8_t BTAPP_SetTraceLevel(uint8_t new_level) { return bt_trace_level_set(appl_trace_level, new_level); }

uint8_t KSV_SetProtocolTrace(uint8_t value) {
  if (value == BT_TRACE_LEVEL_QUERY) return value;
  if (value == 0) {
    // Turning decoding off changes the mode alone; the mask keeps its last value until a nonzero
    // level sets it again.
    ksv_target_mode = KSV_TARGET_MODE_DEFAULT;
  } else if (value <= 2) {
    ksv_target_mode = KSV_TARGET_MODE_TRACE;
    ksv_proto_trace_mask = KSV_PROTO_TRACE_MASK_HCI;
  } else {
    ksv_target_mode = KSV_TARGET_MODE_TRACE;
    ksv_proto_trace_mask = KSV_PROTO_TRACE_MASK_ALL;
  }
  return value;
}

// Rows must stay in ascending order and the end row must stay last, because the lookup stops at
// the first row whose end id reaches the wanted layer. A null setter marks layers whose level
// cannot be set through this table.
const tBTTRC_FUNC_MAP bttrc_set_level_map[BTTRC_MAP_SIZE] = {
    {2, 3, BTU_SetTraceLevel, "TRC_HCI"},
    {4, 4, L2CA_SetTraceLevel, "TRC_L2CAP"},
    {5, 6, PORT_SetTraceLevel, "TRC_RFCOMM"},
    {7, 7, OBX_SetTraceLevel, "TRC_OBEX"},
    {8, 8, nullptr, "TRC_AVCT"},
    {9, 9, AVDT_SetTraceLevel, "TRC_AVDT"},
    {10, 10, AVRC_SetTraceLevel, "TRC_AVRC"},
    {11, 12, nullptr, "TRC_AVDT_SCB"},
    {13, 13, A2D_SetTraceLevel, "TRC_A2D"},
    {14, 14, BIP_SetTraceLevel, "TRC_BIP"},
    {15, 15, BNEP_SetTraceLevel, "TRC_BNEP"},
    {16, 16, BPP_SetTraceLevel, "TRC_BPP"},
    {17, 22, BTM_SetTraceLevel, "TRC_BTM"},
    {23, 23, DUN_SetTraceLevel, "TRC_DUN"},
    {28, 28, GAP_SetTraceLevel, "TRC_GAP"},
    {29, 29, GOEP_SetTraceLevel, "TRC_GOEP"},
    {33, 33, PAN_SetTraceLevel, "TRC_PAN"},
    {34, 34, nullptr, "TRC_SAP"},
    {35, 35, SDP_SetTraceLevel, "TRC_SDP"},
    {40, 61, BTAPP_SetTraceLevel, "TRC_BTAPP"},
    {62, 62, KSV_SetProtocolTrace, "TRC_PROTOCOL"},
    {0, 0, nullptr, nullptr},
};

// Works in place on the caller's list, which must end with layer id 0. Pairs that find no setter
// are passed over and keep the level they came with.
void BTA_SysSetTraceLevel(tBTTRC_LEVEL* p_levels) {
  if (p_levels == nullptr) return;
  for (tBTTRC_LEVEL* p = p_levels; p->layer_id != 0; ++p) {
    const tBTTRC_FUNC_MAP* row = bttrc_set_level_map;
    while (row->layer_id_start != 0 && row->layer_id_end < p->layer_id) ++row;
    // The range start must be checked too, because the ids have gaps: id 24 stops at the row for
    // 28 and is skipped, while id 63 runs on to the end row.
    if (row->layer_id_start == 0 || row->p_f == nullptr || p->layer_id < row->layer_id_start) continue;
    // LogMsg is called directly instead of through a checked macro, so this line appears whatever
    // the trace levels are. It shows the requested level, as the setter has not run yet.
    LogMsg(TRACE_SET_LEVEL, "BTA_SysSetTraceLevel( id:%d, level:%d ): setting/reading", p->layer_id, p->level);
    // The setter's answer replaces the request, so a caller that passed 0xFF for a module level
    // finds the current one here.
    p->level = row->p_f(p->level);
  }
}

void KSV_InitTraceLevels() {
  // The property reading happens inside the call; a false result leads only to this notice, and no
  // level is changed here.
  if (!zml_cfg_get_trace_prop()) LogMsg(TRACE_TYPE_DEBUG, "[bttrc] using compile default trace settings");
}
