// zmlctl's AV verbs: the framework's A2DP service, spoken as the AV tunnel
// methods (open, disconnect, start/stop/suspend), with the daemon's AV event
// signal decoded into readable lines.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/zmlctl/zmlctl_dm.h"

namespace zmlctl {
namespace {
constexpr uint16_t M_AV_OPEN = 23, M_AV_DISC = 24, M_AV_STARTSTOP = 25;
constexpr uint16_t S_AV_EVENT = 60;
constexpr uint8_t kOpen = 2, kClose = 3, kStart = 4, kSuspend = 15;
// An open waits for the page, the signalling and the daemon's hold-back of
// the open notice (up to two seconds).
constexpr int kAvWaitMs = 30000;

Bytes u32_le(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
}  // namespace

const char DmVerbs::kAvHelp[] =
    "AV verbs (the A2DP source; one stream at a time):\n"
    "  av connect ADDR         open the stream to a sink (printed when the daemon reports it open)\n"
    "  av disconnect           stop and close the stream\n"
    "  av start                start streaming\n"
    "  av suspend              suspend the stream\n"
    "  av status               the stream's state from the daemon's last AV event\n";

void DmVerbs::handle_av(uint16_t id, const Bytes& p) {
  if (id != S_AV_EVENT || p.size() < 8) return;
  av_peer_ = addr_text(p.data());
  const uint8_t event = p[6], status = p[7];
  std::string path;
  for (size_t i = 8; i < p.size() && p[i] != 0; ++i) path.push_back(static_cast<char>(p[i]));
  switch (event) {
    case kOpen:
      if (status == 0) {
        av_state_ = "open";
        std::printf("AV open %s pcm %s\n", av_peer_.c_str(), path.c_str());
      } else {
        av_state_ = "idle";
        std::printf("AV open %s failed: status %u\n", av_peer_.c_str(), status);
      }
      break;
    case kClose:
      av_state_ = "idle";
      std::printf("AV closed %s\n", av_peer_.c_str());
      break;
    case kStart:
      if (status == 0) av_state_ = "started";
      std::printf("AV started %s%s\n", av_peer_.c_str(), status == 0 ? "" : (" failed: status " + std::to_string(status)).c_str());
      break;
    case kSuspend:
      av_state_ = "suspended";
      std::printf("AV suspended %s status %u\n", av_peer_.c_str(), status);
      break;
    default:
      std::printf("AV event %u %s status %u\n", event, av_peer_.c_str(), status);
      break;
  }
}

int DmVerbs::run_av(const std::vector<std::string>& w) {
  if (w.empty() || w[0] != "av") return -1;
  const size_t n = w.size();
  auto usage = [](const char* u) {
    std::fprintf(stderr, "zmlctl: usage: %s\n", u);
    return 2;
  };
  if (n < 2) return usage("av connect ADDR|disconnect|start|suspend|status");
  const std::string& v = w[1];
  // Waits for the AV event ev; 0 when it came with status 0.
  auto wait_event = [this](uint8_t ev, const char* what) {
    uint8_t status = 0xFF;
    const bool got = wait(
        [&](uint16_t id, const Bytes& p) {
          if (id != S_AV_EVENT || p.size() < 8) return false;
          if (p[6] == ev || (ev == kOpen && p[6] == kClose)) {
            status = p[6] == ev ? p[7] : 0xFE;
            return true;
          }
          return false;
        },
        std::max(timeout_ms_, kAvWaitMs));
    if (!got) {
      std::fprintf(stderr, "zmlctl: no %s from the daemon\n", what);
      return 1;
    }
    return status == 0 ? 0 : 1;
  };
  if (v == "connect") {
    uint8_t a[6];
    if (n != 3 || !parse_addr(w[2], a)) return usage("av connect ADDR");
    if (!method(M_AV_OPEN, Bytes(a, a + 6))) return 1;
    return wait_event(kOpen, "AV open");
  }
  if (v == "disconnect") {
    if (n != 2) return usage("av disconnect");
    uint8_t a[6] = {};
    if (!av_peer_.empty()) parse_addr(av_peer_, a);
    if (!method(M_AV_DISC, Bytes(a, a + 6))) return 1;
    return wait_event(kClose, "AV close");
  }
  if (v == "start" || v == "suspend") {
    if (n != 2) return usage(v == "start" ? "av start" : "av suspend");
    if (!method(M_AV_STARTSTOP, u32_le(v == "start" ? 0 : 2))) return 1;
    return wait_event(v == "start" ? kStart : kSuspend, v == "start" ? "AV start" : "AV suspend");
  }
  if (v == "status") {
    if (n != 2) return usage("av status");
    std::printf("AV %s%s%s\n", av_state_.c_str(), av_peer_.empty() ? "" : " ", av_peer_.c_str());
    std::fflush(stdout);
    return 0;
  }
  return usage("av connect ADDR|disconnect|start|suspend|status");
}

}  // namespace zmlctl
