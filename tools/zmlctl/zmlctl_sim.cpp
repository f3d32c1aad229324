// zmlctl's SIM file: what the SIM side of the SIM access verbs answers.
#include <algorithm>
#include <sstream>

#include "tools/zmlctl/zmlctl_sap.h"

namespace zmlctl {

// Members are filled as lines are read, so after a failure they hold what came before the bad line
// and the object should be dropped. Text with no lines gives a SIM without answers and is no
// error.
bool SimFile::parse(const std::string& text, std::string* error) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream ws(line);
    std::vector<std::string> w;
    for (std::string s; ws >> s;) w.push_back(s);
    if (w.empty()) continue;
    const auto fail = [&](const char* why) {
      *error = "line " + std::to_string(n) + ": " + why;
      return false;
    };
    uint32_t v = 0;
    if (w[0] == "atr") {
      if (w.size() != 2 || !parse_hex(w, 1, &atr) || atr.empty()) return fail("atr HEX");
    } else if (w[0] == "apdu") {
      Answer a;
      std::string cmd = w.size() > 1 ? w[1] : "";
      // 00a4* becomes the prefix 00 a4; * alone becomes an empty prefix, which matches every
      // command. An empty command is accepted only with the star.
      if (!cmd.empty() && cmd.back() == '*') {
        a.prefix = true;
        cmd.pop_back();
      }
      if (w.size() < 3 || !parse_hex({cmd}, 0, &a.command) || (a.command.empty() && !a.prefix))
        return fail("apdu COMMAND RESPONSE|error N");
      if (w[2] == "error") {
        // 0 is refused because SapVerbs::handle takes a result of 0 to mean that the response is
        // to be sent, and this line has none.
        if (w.size() != 4 || !parse_number(w[3], 0xFFFF, &v) || v == 0) return fail("apdu COMMAND error N");
        a.result = static_cast<uint16_t>(v);
      } else if (w.size() != 3 || !parse_hex(w, 2, &a.response) || a.response.empty()) {
        return fail("apdu COMMAND RESPONSE");
      }
      apdus.push_back(a);
    } else if (w[0] == "reset" || w[0] == "on" || w[0] == "off") {
      if (w.size() != 2 || !parse_number(w[1], 0xFFFF, &v)) return fail("reset|on|off RESULT");
      (w[0] == "reset" ? reset_result : w[0] == "on" ? on_result : off_result) = static_cast<uint16_t>(v);
    } else {
      return fail("unknown word");
    }
  }
  return true;
}

const SimFile::Answer* SimFile::find(const Bytes& command) const {
  for (const Answer& a : apdus) {
    // The size test must come first, since std::equal reads as many bytes of command as the prefix
    // has. The prefix 00 a4 matches 00 a4 04 but not 00.
    if (a.prefix ? command.size() >= a.command.size() && std::equal(a.command.begin(), a.command.end(), command.begin())
                 : command == a.command)
      return &a;
  }
  return nullptr;
}

}  // namespace zmlctl
