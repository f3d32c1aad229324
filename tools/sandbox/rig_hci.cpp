// zml-rig-hci: sends HCI commands to a controller over a UART and prints the
// answers; a stand-in host for trying the chip model by hand.
//
//   zml-rig-hci [--rate N] DEVICE OPCODE[:PARAMS]...
//   e.g. zml-rig-hci /dev/ttyHS0 0c03 1009 fc18:0000000e1000
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/common/tool_text.h"
#include "tools/sandbox/hci_client.h"

namespace {

bool parse_hex(const std::string& s, std::vector<uint8_t>* out) {
  if (s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    char* end = nullptr;
    const std::string d = s.substr(i, 2);
    const unsigned long v = std::strtoul(d.c_str(), &end, 16);
    if (*end) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  uint32_t rate = 115200;
  if (i + 1 < argc && std::string(argv[i]) == "--rate") {
    rate = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    i += 2;
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: zml-rig-hci [--rate N] DEVICE OPCODE[:PARAMS]...\n");
    return 2;
  }
  std::string error;
  auto hci = zml::rig::HciClient::open_uart(argv[i], rate, &error);
  if (!hci) {
    std::fprintf(stderr, "zml-rig-hci: %s\n", error.c_str());
    return 1;
  }
  int status = 0;
  for (++i; i < argc; ++i) {
    const std::string a = argv[i];
    const size_t colon = a.find(':');
    std::vector<uint8_t> params;
    long op = 0;
    if (!zml::tools::read_number(a.substr(0, colon), 0, 0xFFFF, &op, 16) || (colon != std::string::npos && !parse_hex(a.substr(colon + 1), &params))) {
      std::fprintf(stderr, "zml-rig-hci: bad command %s\n", a.c_str());
      return 2;
    }
    std::printf("< command 0x%04lx [%s]\n", op, zml::rig::hex_bytes(params).c_str());
    std::vector<uint8_t> answer;
    if (!hci->command(static_cast<uint16_t>(op), params, &answer, 2000)) {
      std::printf("> no answer\n");
      status = 1;
      continue;
    }
    // Long answers (a local name) are cut for the screen.
    const size_t shown = answer.size() > 40 ? 40 : answer.size();
    std::printf("> %s%s\n", zml::rig::hex_bytes(std::vector<uint8_t>(answer.begin(), answer.begin() + long(shown))).c_str(),
                shown < answer.size() ? " ..." : "");
  }
  return status;
}
