// The comparison tool itself: frames of two threads whose lines interleave
// in the log are told apart, and a value that differs from tshark's, or a
// decoded frame that is not in the capture, is reported.
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/decoders/trace_compare.h"

namespace {

using decoders_test::CapturedFrame;
using decoders_test::FieldMap;

// Builds one threadtime line: date, time, process 100, thread id, level I, an empty tag, then the
// decoder's own text with its time. The thread id is what separates interleaved frames.
std::string Line(int tid, const std::string& text) {
  return "12-26 10:00:00.000  100  " + std::to_string(tid) + " I : 10:00:00.000 " + text + "\n";
}

// Right-aligns the label to 40 columns, so a label may have at most 40 characters: the padding
// count is unsigned and would wrap beyond that.
std::string Field(const std::string& label, const std::string& value) {
  return std::string(40 - label.size(), ' ') + label + " : " + value;
}

// Index i of values belongs to row i of FieldMap(), so the vector is sized to the whole map, with
// empty text for unset rows.
CapturedFrame Captured(bool cmd, unsigned code, unsigned len) {
  CapturedFrame f;
  f.is_command = cmd;
  f.code = code;
  f.param_len = len;
  f.values.assign(FieldMap().size(), "");
  return f;
}

// The frame kind is matched as well as the label, as rows are kept per kind. A label without a row
// leaves the frame unchanged.
void SetValue(CapturedFrame& f, const char* label, const std::string& v) {
  for (size_t i = 0; i < FieldMap().size(); ++i)
    if (FieldMap()[i].is_command == f.is_command && std::string(FieldMap()[i].label) == label) f.values[i] = v;
}

// Thread 2 opens its event before thread 1 closes its command, so splitting on brackets alone
// would mix the two frames.
const std::string kLog =
    Line(1, "--") + Line(1, "SENT Command to HCI. Name: HCI_Read_BD_Addr  (Hex Code: 0x1009  Param Len: 0) Ctrl(0)") +
    Line(2, "--") +
    Line(2, "RCVD Event from HCI. Name: HCI_Command_Complete  (Hex Code: 0x0e  Param Len: 10) Ctrl(0)") +
    Line(1, "--") + Line(2, "Parameters") + Line(2, Field("Num HCI Cmd Packets", "1 (0x01)")) +
    Line(2, Field("Cmd Code", "0x1009  (HCI_Read_BD_Addr)")) + Line(2, Field("Status", "Success (0x00)")) +
    Line(2, Field("BD Addr", "00-aa-01-00-00-42")) + Line(2, "--") +
    "12-26 10:00:00.000  100  3 E TAG: an unrelated line\n";

TEST(TraceCompare, InterleavedThreadsAreToldApartAndValuesAgree) {
  const auto decoded = decoders_test::ParseDecodedFrames(kLog);
  ASSERT_EQ(2u, decoded.size());
  EXPECT_TRUE(decoded[0].is_command);
  EXPECT_EQ(0x1009u, decoded[0].code);
  EXPECT_FALSE(decoded[1].is_command);
  EXPECT_EQ(4u, decoded[1].fields.size());

  // The first command and event precede the decoded run, so the match has to start at the second
  // of each kind.
  std::vector<CapturedFrame> captured = {Captured(true, 0x0c03, 0), Captured(false, 0x0e, 4),
                                         Captured(true, 0x1009, 0), Captured(false, 0x0e, 10)};
  SetValue(captured[3], "Num HCI Cmd Packets", "1");
  SetValue(captured[3], "Cmd Code", "0x1009");
  SetValue(captured[3], "Status", "0x00");
  SetValue(captured[3], "BD Addr", "00:aa:01:00:00:42");
  auto cmp = decoders_test::CompareFrames(decoded, captured);
  EXPECT_TRUE(cmp.mismatches.empty()) << cmp.mismatches.front();
  EXPECT_EQ(2u, cmp.frames_compared);
  EXPECT_EQ(4u, cmp.fields_compared);

  SetValue(captured[3], "BD Addr", "00:aa:01:00:00:43");
  cmp = decoders_test::CompareFrames(decoded, captured);
  ASSERT_EQ(1u, cmp.mismatches.size());
  EXPECT_NE(std::string::npos, cmp.mismatches[0].find("BD Addr"));

  // The event left has parameter length 4, not 10, so the events no longer fit anywhere; the
  // command still does.
  captured.pop_back();
  cmp = decoders_test::CompareFrames(decoded, captured);
  ASSERT_EQ(1u, cmp.mismatches.size());
  EXPECT_NE(std::string::npos, cmp.mismatches[0].find("no run of the captured"));
}

}  // namespace
