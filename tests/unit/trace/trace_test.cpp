// Trace output: priorities, cuts, per-call storage across threads, the
// trace-level map and its setters, and trace levels from properties.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "main/trace.h"
#include "main/zml_cfg.h"
#include "platform/log.h"
#include "stack/btm/btm_trace.h"
#include "stack/btu/btu_trace.h"
#include "stack/l2cap/l2c_trace.h"
#include "stack/rfcomm/rfc_trace.h"
#include "tests/unit/config/cfg_test_support.h"

namespace {

using cfg_test::ConfigTest;

// Adds nothing of its own; the captured log and the property setter used below come from
// ConfigTest.
class TraceTest : public ConfigTest {};

// The low byte of the type alone picks the priority: 0 is error, 1 warning, 2 and 3 info, 4 debug,
// and the unknown values tried here fall back to error. So 0x70004 gives debug, and 0x1A0000,
// whose low byte is 0, gives error.
TEST_F(TraceTest, SeverityByteSelectsPriority) {
  struct Case {
    uint32_t type;
    int prio;
  };
  const Case cases[] = {
      {0x0500, ANDROID_LOG_ERROR},    // application, error
      {0x0501, ANDROID_LOG_WARN},     // warning
      {0x0502, ANDROID_LOG_INFO},     // API
      {0x0503, ANDROID_LOG_INFO},     // event
      {0x0504, ANDROID_LOG_DEBUG},    // debug
      {0x0507, ANDROID_LOG_ERROR},    // unknown severity 7
      {0x0005, ANDROID_LOG_ERROR},    // unknown severity 5
      {0x0000FF, ANDROID_LOG_ERROR},  // unknown severity 0xFF
      {0x70004, ANDROID_LOG_DEBUG},   // layer and origin do not matter
      {0x1A0000, ANDROID_LOG_ERROR},
      {0xD0504, ANDROID_LOG_DEBUG},
  };
  for (const Case& c : cases) {
    log_.Clear();
    LogMsg(c.type, "line %x", c.type);
    const auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), 1u) << std::hex << c.type;
    EXPECT_EQ(lines[0].prio, c.prio) << std::hex << c.type;
    EXPECT_FALSE(lines[0].has_tag) << "LogMsg writes untagged";
    // Formats the number with the same %x in a separate buffer, so the expected text does not
    // depend on the trace code.
    EXPECT_EQ(lines[0].text, "line " + [&] {
      char b[16];
      snprintf(b, sizeof b, "%x", c.type);
      return std::string(b);
    }());
  }
}

// The entries differ just in their number of arguments. All use severity 1, so each line must come
// out as a warning.
TEST_F(TraceTest, EveryNumberedEntryFormatsLikeLogMsg) {
  LogMsg_0(0x0501, "none");
  LogMsg_1(0x0501, "%d", 1);
  LogMsg_2(0x0501, "%d %s", 1, "two");
  LogMsg_3(0x0501, "%d %d %d", 1, 2, 3);
  LogMsg_4(0x0501, "%d %d %d %d", 1, 2, 3, 4);
  LogMsg_5(0x0501, "%d %d %d %d %d", 1, 2, 3, 4, 5);
  LogMsg_6(0x0501, "%d %d %d %d %d %s", 1, 2, 3, 4, 5, "six");
  const std::vector<std::string> want = {"none",      "1",           "1 two",          "1 2 3",
                                         "1 2 3 4", "1 2 3 4 5", "1 2 3 4 5 six"};
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(lines[i].text, want[i]);
    EXPECT_EQ(lines[i].prio, ANDROID_LOG_WARN);
  }
}

// The text is cut, not dropped or split: 2000 characters give one line holding the first 1011.
TEST_F(TraceTest, LogMsgCutsLongTextTo1011Characters) {
  const std::string long_text(2000, 'x');
  LogMsg(0x0502, "%s", long_text.c_str());
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, std::string(1011, 'x'));
}

TEST_F(TraceTest, ScrLogPrefixesTimeOfDayWritesInfoAndCutsTextTo1010Characters) {
  std::string long_text;
  // A repeating alphabet, unlike a single repeated letter, would show a cut that starts at the
  // wrong place or skips characters.
  for (int i = 0; i < 2000; ++i) long_text += static_cast<char>('a' + i % 26);
  ScrLog(0x0500, "%s", long_text.c_str());  // an error severity still goes out at INFO
  ScrLog(0x0504, "short %d", 7);
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);

  // The prefix is 13 characters long: hh:mm:ss takes 8, the dot and milliseconds 4, and the blank
  // 1. The checks below rely on that width when they strip it.
  const std::regex prefix("^([0-9]{2}):([0-9]{2}):([0-9]{2})\\.([0-9]{3}) ");
  for (const auto& l : lines) {
    EXPECT_EQ(l.prio, ANDROID_LOG_INFO);
    EXPECT_FALSE(l.has_tag);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l.text, m, prefix)) << l.text.substr(0, 20);
    EXPECT_LT(std::stoi(m[1]), 24);
    EXPECT_LT(std::stoi(m[2]), 60);
    // Allows second 60, which the C time functions may report for a leap second.
    EXPECT_LT(std::stoi(m[3]), 61);
  }
  EXPECT_EQ(lines[0].text.size(), 13u + 1010u);
  EXPECT_EQ(lines[0].text.substr(13), long_text.substr(0, 1010));
  EXPECT_EQ(lines[1].text.substr(13), "short 7");
}

// Each thread writes lines made of one character only; a line with two
// characters, or cut short, would mean two calls shared storage.
TEST_F(TraceTest, LinesOfTwoThreadsNeverMix) {
  constexpr int kLines = 2000;
  constexpr int kWidth = 300;
  // Alternates between the two functions, so that calls to LogMsg and ScrLog also overlap each
  // other. The width of 300 lies well under both cut lengths, so a shorter body points to damage
  // and not to the normal cut.
  auto writer = [](char c) {
    const std::string text(kWidth, c);
    for (int i = 0; i < kLines; ++i) {
      if (i % 2)
        LogMsg(0x0504, "%s", text.c_str());
      else
        ScrLog(0x0504, "%s", text.c_str());
    }
  };
  std::thread a(writer, 'A');
  std::thread b(writer, 'B');
  a.join();
  b.join();

  int count_a = 0, count_b = 0;
  for (const auto& l : log_.Lines()) {
    std::string body = l.text;
    // The priority tells the writers apart: ScrLog goes out at info, while LogMsg with severity 4
    // goes out at debug and has no prefix to strip.
    if (l.prio == ANDROID_LOG_INFO) body = body.substr(13);  // ScrLog prefix
    ASSERT_EQ(body.size(), static_cast<size_t>(kWidth));
    const char c = body[0];
    ASSERT_EQ(body, std::string(kWidth, c)) << "mixed line";
    (c == 'A' ? count_a : count_b)++;
  }
  EXPECT_EQ(count_a, kLines);
  EXPECT_EQ(count_b, kLines);
}

// A macro writes when the level is greater than its severity, counting from error as 0 to debug as
// 4. Level 2 therefore lets error and warning through, and level 0 silences even errors.
TEST_F(TraceTest, ApplTraceMacrosWriteOnlyAboveTheirSeverity) {
  struct Case {
    uint8_t level;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {0, {}},
      {1, {"E"}},
      {2, {"E", "W"}},
      {3, {"E", "W", "A"}},
      {4, {"E", "W", "A", "V"}},
      {5, {"E", "W", "A", "V", "D"}},
  };
  for (const Case& c : cases) {
    log_.Clear();
    BTAPP_SetTraceLevel(c.level);
    APPL_TRACE_ERROR("E");
    APPL_TRACE_WARNING("W");
    APPL_TRACE_API("A");
    APPL_TRACE_EVENT("V");
    APPL_TRACE_DEBUG("D");
    std::vector<std::string> got;
    for (const auto& l : log_.Lines()) got.push_back(l.text);
    EXPECT_EQ(got, c.written) << "level " << int(c.level);
  }
}

// 0xFF is a query: it returns the current level and changes nothing. Any other value tried here is
// stored and returned. Both layers start at 2.
TEST_F(TraceTest, LayerSettersReadWith0xFFAndSetOtherwise) {
  EXPECT_EQ(BTAPP_SetTraceLevel(0xFF), 2);
  EXPECT_EQ(BTAPP_SetTraceLevel(5), 5);
  EXPECT_EQ(BTAPP_SetTraceLevel(0xFF), 5);
  EXPECT_EQ(appl_trace_level.load(), 5);
  EXPECT_EQ(BTU_SetTraceLevel(0xFF), 2);
  EXPECT_EQ(BTU_SetTraceLevel(0), 0);
  EXPECT_EQ(btu_trace_level.load(), 0);
}

// Values 1 and 2 narrow the mask to 0x00000003, while 3 and 0x10 give the full one; these four
// switch the mode to 5. The function returns its argument, so even a query with 0xFF returns 0xFF
// and not the state.
TEST_F(TraceTest, ProtocolTraceSwitch) {
  struct Case {
    uint8_t value;
    uint8_t mode;
    uint32_t mask;
  };
  // Starting from mode 1 and the full mask each time.
  const Case cases[] = {
      {0xFF, 1, 0xFFFFFFFD},  // only reads
      {0, 1, 0xFFFFFFFD},     // decoding off; mask left as it was
      {1, 5, 0x00000003},
      {2, 5, 0x00000003},
      {3, 5, 0xFFFFFFFD},
      {0x10, 5, 0xFFFFFFFD},
  };
  for (const Case& c : cases) {
    // Puts mode and mask back to their start values; otherwise the result for 0xFF or 0 would
    // depend on the case before it.
    cfg_test::ResetTraceLevels();
    EXPECT_EQ(KSV_SetProtocolTrace(c.value), c.value);
    EXPECT_EQ(ksv_target_mode.load(), c.mode) << int(c.value);
    EXPECT_EQ(ksv_proto_trace_mask.load(), c.mask) << int(c.value);
  }
  // Switching off keeps the HCI-only mask that was in force.
  KSV_SetProtocolTrace(1);
  KSV_SetProtocolTrace(0);
  EXPECT_EQ(ksv_target_mode.load(), 1);
  EXPECT_EQ(ksv_proto_trace_mask.load(), 0x00000003u);
}

// Starting last_end at 0 forces the first id above 0, which is reserved for the end mark. A start
// id must lie beyond the end of the row before it, so an id belongs to one row at most.
TEST_F(TraceTest, MapRowsAscendWithoutOverlapAndEndWithIdZero) {
  int last_end = 0;
  for (int i = 0; i < BTTRC_MAP_ROWS; ++i) {
    const auto& row = bttrc_set_level_map[i];
    EXPECT_GT(row.layer_id_start, last_end) << row.trc_name;
    EXPECT_LE(row.layer_id_start, row.layer_id_end) << row.trc_name;
    last_end = row.layer_id_end;
    ASSERT_NE(row.trc_name, nullptr);
    // The property name is this 16-character prefix plus the row name, and it must stay under 32
    // characters, so a row name may have at most 15.
    EXPECT_LT(std::string("service.tzel.bt.").size() + std::string(row.trc_name).size(), 32u) << row.trc_name;
  }
  // Reads the element after the last counted row, so the array must hold one more entry than
  // BTTRC_MAP_ROWS says.
  EXPECT_EQ(bttrc_set_level_map[BTTRC_MAP_ROWS].layer_id_start, 0);
}

TEST_F(TraceTest, SysSetTraceLevelAppliesKnownIdsAndSkipsTheRest) {
  struct Case {
    uint8_t id;
    uint8_t level;
    bool applied;
    // Level found in the pair after the call. It equals the request except for a query: id 22 with
    // 0xFF comes back as 2, the level in force. Pairs that are skipped keep their value.
    uint8_t written_back;
  };
  const Case cases[] = {
      {2, 4, true, 4},        // HCI, first id of its row
      {3, 1, true, 1},        // HCI, last id of the same row
      {4, 5, true, 5},        // L2CAP
      {6, 3, true, 3},        // RFCOMM row 5..6
      {8, 5, false, 5},       // AVCT: row without a function
      {12, 5, false, 5},      // AVDT_SCB: row without a function
      {24, 5, false, 5},      // between rows
      {22, 0xFF, true, 2},    // BTM, only reads
      {45, 4, true, 4},       // BTAPP row 40..61
      {62, 1, true, 1},       // protocol trace
      {63, 5, false, 5},      // beyond the map
      {200, 5, false, 5},
  };
  for (const Case& c : cases) {
    cfg_test::ResetTraceLevels();
    log_.Clear();
    // The list carries no length; the pair with id 0 ends it and must not be left out.
    tBTTRC_LEVEL pairs[] = {{c.id, c.level}, {0, 0}};
    BTA_SysSetTraceLevel(pairs);
    EXPECT_EQ(pairs[0].level, c.written_back) << "id " << int(c.id);
    char line[96];
    // The log line shows the level as requested, for example 255 for the query, and not the value
    // written back.
    snprintf(line, sizeof line, "BTA_SysSetTraceLevel( id:%d, level:%d ): setting/reading", c.id, c.level);
    EXPECT_EQ(log_.Contains(line), c.applied) << "id " << int(c.id);
  }

  // Several pairs in one list, each landing in its own layer.
  cfg_test::ResetTraceLevels();
  // Id 2 sets the btu level, 4 l2cap, 5 rfcomm, 17 btm and 40 the application level. Five
  // different values would reveal a pair that landed in the wrong layer.
  tBTTRC_LEVEL pairs[] = {{2, 3}, {4, 1}, {5, 0}, {17, 5}, {40, 4}, {0, 0}};
  BTA_SysSetTraceLevel(pairs);
  EXPECT_EQ(btu_trace_level.load(), 3);
  EXPECT_EQ(l2cap_trace_level.load(), 1);
  EXPECT_EQ(rfcomm_trace_level.load(), 0);
  EXPECT_EQ(btm_trace_level.load(), 5);
  EXPECT_EQ(appl_trace_level.load(), 4);
}

// TRC_BTAPP acts as the gate. The two properties set here ask for 5 and 1, yet both layers stay at
// 2 because the gate property is missing.
TEST_F(TraceTest, WithoutBtappPropertyNoOtherTracePropertyIsRead) {
  SetProp("service.tzel.bt.TRC_L2CAP", "5");
  SetProp("service.tzel.bt.TRC_HCI", "1");
  KSV_InitTraceLevels();
  EXPECT_EQ(l2cap_trace_level.load(), 2);
  EXPECT_EQ(btu_trace_level.load(), 2);
  EXPECT_TRUE(log_.Contains("[bttrc] using compile default trace settings"));
  // Only the TRC_BTAPP read failed; a read of any unset trace property would
  // have logged its own failure.
  const auto failed = log_.Matching("property_get failed", "ZML_CFG");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].text, "WARNING : [service.tzel.bt.TRC_BTAPP] property_get failed (0)");
  EXPECT_FALSE(log_.Contains("Set Trace Levels"));
}

struct TraceProp {
  const char* name;
  const char* value;
};
// Properties to set and the state expected after KSV_InitTraceLevels. The pairs field counts the
// levels that could be parsed, not those that took effect, and the name in what also becomes the
// test name.
struct TraceLevelCase {
  const char* what;
  std::vector<TraceProp> props;
  uint8_t appl, hci, l2cap, mode;
  uint32_t mask;
  int pairs;
};
// GoogleTest finds this through the argument's namespace, so it has to stay in the same one as the
// struct. Failures then show the case name instead of raw bytes.
void PrintTo(const TraceLevelCase& c, std::ostream* os) { *os << c.what; }

class TracePropertiesTest : public TraceTest, public ::testing::WithParamInterface<TraceLevelCase> {};

TEST_P(TracePropertiesTest, SetLevels) {
  const TraceLevelCase& c = GetParam();
  for (const TraceProp& p : c.props) SetProp(std::string("service.tzel.bt.") + p.name, p.value);
  KSV_InitTraceLevels();
  EXPECT_EQ(appl_trace_level.load(), c.appl);
  EXPECT_EQ(btu_trace_level.load(), c.hci);
  EXPECT_EQ(l2cap_trace_level.load(), c.l2cap);
  EXPECT_EQ(ksv_target_mode.load(), c.mode);
  EXPECT_EQ(ksv_proto_trace_mask.load(), c.mask);
  char line[80];
  // The count is part of the expected text. With TRC_BTAPP at 1 and two malformed levels it is 1,
  // and with two rows that lack a function it is still 3.
  snprintf(line, sizeof line, "[bttrc] Set Trace Levels for %d modules. map size: 22", c.pairs);
  const auto set = log_.Matching(line, "ZML_CFG");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].prio, ANDROID_LOG_INFO);
  EXPECT_FALSE(log_.Contains("using compile default"));
}

// The last argument builds the test names from the what field, so these must be unique and hold
// only letters, digits or underscores. In MalformedAppLevel the application level stays at 2 while
// TRC_HCI still sets 4, which leaves one pair.
INSTANTIATE_TEST_SUITE_P(
    Properties, TracePropertiesTest,
    ::testing::Values(
        // TRC_BTAPP 5 and TRC_HCI 3.
        TraceLevelCase{"AppAndHci", {{"TRC_BTAPP", "5"}, {"TRC_HCI", "3"}}, 5, 3, 2, 1, 0xFFFFFFFD, 2},
        // Levels are hexadecimal: 10 is level 16.
        TraceLevelCase{"Hexadecimal", {{"TRC_BTAPP", "2"}, {"TRC_L2CAP", "10"}}, 2, 2, 16, 1, 0xFFFFFFFD, 2},
        // Protocol decoding on for HCI only.
        TraceLevelCase{"ProtocolHciOnly", {{"TRC_BTAPP", "2"}, {"TRC_PROTOCOL", "1"}}, 2, 2, 2, 5, 0x00000003, 2},
        // Protocol decoding off.
        TraceLevelCase{"ProtocolOff", {{"TRC_BTAPP", "2"}, {"TRC_PROTOCOL", "0"}}, 2, 2, 2, 1, 0xFFFFFFFD, 2},
        // Rows without a function take no effect, but count as pairs.
        TraceLevelCase{"RowsWithoutFunction", {{"TRC_BTAPP", "3"}, {"TRC_AVCT", "5"}, {"TRC_SAP", "5"}}, 3, 2, 2, 1,
                       0xFFFFFFFD, 3},
        // Malformed levels are ignored.
        TraceLevelCase{"MalformedLevels", {{"TRC_BTAPP", "1"}, {"TRC_HCI", "high"}, {"TRC_L2CAP", "-1"}}, 1, 2, 2, 1,
                       0xFFFFFFFD, 1},
        // A malformed TRC_BTAPP still switches the other properties on.
        TraceLevelCase{"MalformedAppLevel", {{"TRC_BTAPP", "x"}, {"TRC_HCI", "4"}}, 2, 4, 2, 1, 0xFFFFFFFD, 1}),
    [](const ::testing::TestParamInfo<TraceLevelCase>& info) { return std::string(info.param.what); });

}  // namespace
