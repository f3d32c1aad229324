/*
 * Checks the packets decoded in a daemon's log against what tshark reads from a capture of the
 * same traffic. One path turns log text into decoded frames with labelled values, the other runs
 * tshark and turns its tab-separated output into captured frames. Both meet in the comparison,
 * which first aligns the two sequences and then compares values by kind. The field table ties the
 * paths together: it chooses the columns asked of tshark, and its row order is the index by which
 * a captured value is found again.
 */
#include "tests/integration/decoders/trace_compare.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>

#include "tools/sandbox/rig.h"

namespace decoders_test {

namespace {

// "MM-DD hh:mm:ss.mmm   PID   TID P TAG: text"; decoder lines are untagged
// and start with ScrLog's "hh:mm:ss.mmm " prefix.
const std::regex kLogLine(R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d +\d+ +(\d+) I : \d\d:\d\d:\d\d\.\d\d\d (.*)$)");
// The code is captured without its 0x, so it has to be parsed as base 16 explicitly, while the
// parameter length is decimal. Commands carry four hex digits and events two.
const std::regex kCmdHeader(R"(^SENT Command to HCI\. Name: .*  \(Hex Code: 0x([0-9a-f]{4})  Param Len: (\d+)\) Ctrl\(\d+\)$)");
const std::regex kEvtHeader(R"(^RCVD Event from HCI\. Name: .*  \(Hex Code: 0x([0-9a-f]{2})  Param Len: (\d+)\) Ctrl\(\d+\)$)");

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}

// The value as a number: the first decimal or 0x-prefixed number in it.
bool Number(const std::string& s, unsigned long* out) {
  // The hex alternative has to come first: with the digits first, "0x1009" would match as just
  // "0". Base 0 in the conversion then lets the prefix select hexadecimal.
  static const std::regex kNum(R"((0x[0-9a-fA-F]+|\d+))");
  std::smatch m;
  if (!std::regex_search(s, m, kNum)) return false;
  *out = std::strtoul(m[1].str().c_str(), nullptr, 0);
  return true;
}

// Our status lines: "Success (0x00)" or "?? Unknown ?? (3a)": the code is in
// the parentheses.
bool StatusNumber(const std::string& s, unsigned long* out) {
  static const std::regex kParen(R"(\((?:0x)?([0-9a-fA-F]{2})\)$)");
  std::smatch m;
  if (!std::regex_search(s, m, kParen)) return false;
  *out = std::strtoul(m[1].str().c_str(), nullptr, 16);
  return true;
}

// Six bytes of an address written with any separators, most significant first.
std::string AddressBytes(const std::string& s) {
  std::string hex;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  return hex;
}

// Our name lines end with "  (len: N)".
std::string NameText(const std::string& s) {
  // Searches from the end, so a name that itself contains this marker loses only the suffix added
  // by the decoder.
  const size_t p = s.rfind("  (len: ");
  return p == std::string::npos ? s : s.substr(0, p);
}

// Empty columns are kept, including one after a final tab: "4", tab, tab gives three entries.
// Callers find fields by position, so dropping empties would shift every later value.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == '\t') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

}  // namespace

// Row order matters to both users of the table: row k is requested as tshark column 5 + k and read
// back as values[k]. Two command labels share one tshark field because the decoder's lines use
// either wording; each has its own column.
const std::vector<FieldMapRow>& FieldMap() {
  static const std::vector<FieldMapRow> rows = {
      {false, "Status", "bthci_evt.status", ValueKind::kNumber},
      {false, "Num HCI Cmd Packets", "bthci_evt.num_command_packets", ValueKind::kNumber},
      {false, "Cmd Code", "bthci_evt.opcode", ValueKind::kNumber},
      {false, "BD Addr", "bthci_evt.bd_addr", ValueKind::kAddress},
      {false, "Local Name", "bthci_evt.device_name", ValueKind::kText},
      {false, "HCI Version", "bthci_evt.hci_vers_nr", ValueKind::kNumber},
      {false, "LMP Version", "bthci_evt.lmp_vers_nr", ValueKind::kNumber},
      {false, "Manufacturer Name", "bthci_evt.comp_id", ValueKind::kNumber},
      {false, "LMP Subversion", "bthci_evt.lmp_sub_vers_nr", ValueKind::kNumber},
      {false, "HC ACL Data Packet Length", "bthci_evt.max_data_length_acl", ValueKind::kNumber},
      {false, "HC Synchronous Data Packet Length", "bthci_evt.max_data_length_sco", ValueKind::kNumber},
      {false, "HC Total Num ACL Data Packets", "bthci_evt.max_data_num_acl", ValueKind::kNumber},
      {false, "HC Total Num Synchronous Data Packets", "bthci_evt.max_data_num_sco", ValueKind::kNumber},
      {false, "Connection Handle", "bthci_evt.connection_handle", ValueKind::kNumber},
      {false, "Page Number", "bthci_evt.page_number", ValueKind::kNumber},
      {false, "Maximum Page Number", "bthci_evt.max_page_number", ValueKind::kNumber},
      {true, "Host ACL Pkt Len", "bthci_cmd.max_data_length_acl", ValueKind::kNumber},
      {true, "Host SCO Pkt Len", "bthci_cmd.max_data_length_sco", ValueKind::kNumber},
      {true, "Host Num ACL Pkts", "bthci_cmd.max_data_num_acl", ValueKind::kNumber},
      {true, "Host Num SCO Pkts", "bthci_cmd.max_data_num_sco", ValueKind::kNumber},
      {true, "Scan Enable", "bthci_cmd.scan_enable", ValueKind::kNumber},
      {true, "Local Name", "bthci_cmd.device_name", ValueKind::kText},
      {true, "BD_ADDR of remote device", "bthci_cmd.bd_addr", ValueKind::kAddress},
      {true, "BD_ADDR of remote", "bthci_cmd.bd_addr", ValueKind::kAddress},
      {true, "Connection Handle", "bthci_cmd.connection_handle", ValueKind::kNumber},
      {true, "Page Number", "bthci_cmd.page_number", ValueKind::kNumber},
  };
  return rows;
}

// A "--" line toggles a block for its thread: the first opens it, the next closes it. Keeping
// blocks per thread stops interleaved output from mixing, and a block still open when the log ends
// is dropped.
std::vector<DecodedFrame> ParseDecodedFrames(const std::string& log) {
  struct Open {
    std::vector<std::string> lines;
    size_t order;
  };
  std::map<std::string, Open> open;  // by thread
  std::vector<std::pair<size_t, std::vector<std::string>>> done;
  size_t order = 0;
  std::istringstream in(log);
  std::string raw;
  while (std::getline(in, raw)) {
    std::smatch m;
    if (!std::regex_match(raw, m, kLogLine)) continue;
    const std::string tid = m[1].str();
    const std::string text = m[2].str();
    auto it = open.find(tid);
    if (text == "--") {
      if (it == open.end()) {
        // The number is taken at opening, not closing. If thread A opens, then B opens and closes
        // before A does, the blocks finish as 1, 0 and the sort below restores 0, 1.
        open[tid] = Open{{}, order++};
      } else {
        done.emplace_back(it->second.order, std::move(it->second.lines));
        open.erase(it);
      }
      continue;
    }
    if (it != open.end()) it->second.lines.push_back(text);
  }
  std::sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<DecodedFrame> frames;
  for (const auto& [o, lines] : done) {
    // An empty block must be skipped here, since the header match below reads the first line.
    if (lines.empty()) continue;
    std::smatch m;
    DecodedFrame f;
    if (std::regex_match(lines[0], m, kCmdHeader)) {
      f.is_command = true;
    } else if (std::regex_match(lines[0], m, kEvtHeader)) {
      f.is_command = false;
    } else {
      continue;  // data, or an event without a header
    }
    f.code = static_cast<unsigned>(std::strtoul(m[1].str().c_str(), nullptr, 16));
    f.param_len = static_cast<unsigned>(std::strtoul(m[2].str().c_str(), nullptr, 10));
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      // A field line has its label in columns 0 to 39, " : " in 40 to 42 and its value from 43.
      // The length test comes first because compare throws when its start lies past the end; a
      // line of exactly 43 characters gives an empty value.
      if (l.size() < 43 || l.compare(40, 3, " : ") != 0) continue;
      const std::string label = Trim(l.substr(0, 40));
      if (label.empty()) continue;  // continuation lines
      f.fields.push_back({label, l.substr(43)});
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

std::vector<CapturedFrame> ReadCapturedFrames(const std::string& capture, std::string* why) {
  // With occurrence=f tshark prints only the first value of a repeated field, so each column holds
  // at most one value. The five fixed columns listed here must stay ahead of the table's and agree
  // with the indices used below.
  std::vector<std::string> argv = {"tshark", "-r", capture, "-T", "fields", "-E", "occurrence=f",
                                   "-e", "hci_h4.type", "-e", "bthci_cmd.opcode", "-e", "bthci_cmd.param_length",
                                   "-e", "bthci_evt.code", "-e", "bthci_evt.param_length"};
  for (const FieldMapRow& row : FieldMap()) {
    argv.push_back("-e");
    argv.push_back(row.tshark_field);
  }
  std::string out;
  const int rc = zml::rig::run_command(argv, &out);
  std::vector<CapturedFrame> frames;
  if (rc != 0) {
    if (why) *why = "tshark failed: " + out;
    return frames;
  }
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> cols = SplitTabs(line);
    // With 26 table rows a packet line has 31 columns.
    if (cols.size() != 5 + FieldMap().size()) continue;  // tshark's own notes
    CapturedFrame f;
    unsigned long v = 0;
    if (!Number(cols[0], &v)) continue;
    // The first column is the H4 packet type: 1 is a command and 4 an event. Other types, such as
    // ACL data, fall through and are skipped.
    if (v == 1 && Number(cols[1], &v)) {
      f.is_command = true;
      f.code = static_cast<unsigned>(v);
      Number(cols[2], &v);
      f.param_len = static_cast<unsigned>(v);
    } else if (Number(cols[0], &v) && v == 4 && Number(cols[3], &v)) {
      f.is_command = false;
      f.code = static_cast<unsigned>(v);
      Number(cols[4], &v);
      f.param_len = static_cast<unsigned>(v);
    } else {
      continue;
    }
    f.values.assign(cols.begin() + 5, cols.end());
    frames.push_back(std::move(f));
  }
  return frames;
}

namespace {

// Commands and events are aligned separately, so a different interleaving of the two directions
// does not count as a mismatch.
void CompareStream(bool commands, const std::vector<DecodedFrame>& decoded, const std::vector<CapturedFrame>& captured,
                   Comparison& out) {
  std::vector<const DecodedFrame*> d;
  std::vector<const CapturedFrame*> c;
  for (const auto& f : decoded)
    if (f.is_command == commands) d.push_back(&f);
  for (const auto& f : captured)
    if (f.is_command == commands) c.push_back(&f);
  if (d.empty()) return;
  const char* what = commands ? "command" : "event";
  // The trace may start after the first packets: find where the decoded run
  // begins in the capture.
  size_t start = c.size();
  // Tries each offset until every code and length agrees; captured codes A B C D with decoded C D
  // give start 2. The bound is written as a sum because c.size() - d.size() would wrap when the
  // capture is the shorter one.
  for (size_t s = 0; s + d.size() <= c.size(); ++s) {
    bool all = true;
    for (size_t i = 0; i < d.size() && all; ++i)
      all = d[i]->code == c[s + i]->code && d[i]->param_len == c[s + i]->param_len;
    if (all) {
      start = s;
      break;
    }
  }
  // The end position can stand for "not found" because d is not empty, so a real start is always
  // below c.size().
  if (start == c.size()) {
    out.mismatches.push_back(std::string("the decoded ") + what + "s are no run of the captured ones");
    return;
  }
  for (size_t i = 0; i < d.size(); ++i) {
    const DecodedFrame& df = *d[i];
    const CapturedFrame& cf = *c[start + i];
    ++out.frames_compared;
    const auto& map = FieldMap();
    for (size_t k = 0; k < map.size(); ++k) {
      const FieldMapRow& row = map[k];
      if (row.is_command != commands) continue;
      const DecodedField* ours = nullptr;
      for (const auto& fld : df.fields)
        if (fld.label == row.label) ours = &fld;
      // A value absent on either side is skipped and not counted, which is why a caller should
      // also look at fields_compared.
      if (ours == nullptr || cf.values[k].empty()) continue;
      const std::string& theirs = cf.values[k];
      bool same = false;
      switch (row.kind) {
        case ValueKind::kNumber: {
          unsigned long a = 0, b = 0;
          const bool ok_a = std::string(row.label) == "Status" ? StatusNumber(ours->value, &a) : Number(ours->value, &a);
          same = ok_a && Number(theirs, &b) && a == b;
          break;
        }
        case ValueKind::kAddress:
          same = AddressBytes(ours->value) == AddressBytes(theirs);
          break;
        case ValueKind::kText:
          same = NameText(ours->value) == theirs;
          break;
      }
      ++out.fields_compared;
      if (!same) {
        std::ostringstream o;
        o << what << " 0x" << std::hex << df.code << std::dec << " #" << i << ": " << row.label << " decoded ["
          << ours->value << "], tshark [" << theirs << "]";
        out.mismatches.push_back(o.str());
      }
    }
  }
}

}  // namespace

// With nothing decoded the result has no mismatches and zero counts, so an empty mismatch list
// alone does not prove agreement.
Comparison CompareFrames(const std::vector<DecodedFrame>& decoded, const std::vector<CapturedFrame>& captured) {
  Comparison out;
  CompareStream(true, decoded, captured, out);
  CompareStream(false, decoded, captured, out);
  return out;
}

}  // namespace decoders_test
