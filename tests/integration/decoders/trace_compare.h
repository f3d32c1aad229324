// Compares the HCI frames the daemon decoded into its log with what tshark
// reads from a capture of the same packets: header values (opcode or event
// code, parameter length) for every decoded command and event, and the
// values of every field that has a tshark counterpart in the map below.
// Values are compared, not line forms: numbers as numbers, addresses as
// their six bytes, names as their text.
#pragma once

#include <string>
#include <vector>

namespace decoders_test {

struct DecodedField {
  std::string label;
  std::string value;
};

struct DecodedFrame {
  bool is_command = false;  // else an event
  unsigned code = 0;        // opcode or event code
  unsigned param_len = 0;
  std::vector<DecodedField> fields;
};

// The decoded HCI commands and events of a daemon log (threadtime lines):
// each frame's lines between its "--" brackets, grouped by thread, in the
// order their opening lines were written.
std::vector<DecodedFrame> ParseDecodedFrames(const std::string& log);

struct CapturedFrame {
  bool is_command = false;
  unsigned code = 0;
  unsigned param_len = 0;
  std::vector<std::string> values;  // by the map's field order
};

// One row of the field map: our label in a frame of this kind, the tshark
// field that holds the same value, and how to read both.
enum class ValueKind { kNumber, kAddress, kText };
struct FieldMapRow {
  bool is_command;
  const char* label;
  const char* tshark_field;
  ValueKind kind;
};
const std::vector<FieldMapRow>& FieldMap();

// The HCI commands and events of a capture file, read by tshark; empty with
// why set when tshark could not read it.
std::vector<CapturedFrame> ReadCapturedFrames(const std::string& capture, std::string* why);

struct Comparison {
  size_t frames_compared = 0;
  size_t fields_compared = 0;
  std::vector<std::string> mismatches;
};

// Finds the decoded commands (and, apart, the events) as one contiguous run
// of the captured ones and compares them frame by frame.
Comparison CompareFrames(const std::vector<DecodedFrame>& decoded, const std::vector<CapturedFrame>& captured);

}  // namespace decoders_test
