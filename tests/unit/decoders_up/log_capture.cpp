#include <gtest/gtest.h>

#include "tests/unit/decoders_up/log_capture.h"

#include <mutex>

#include "platform/log.h"
#include "tests/unit/decoders/test_frames.h"

namespace decoders_up_test {
namespace {

std::mutex g_mu;
std::vector<std::string> g_lines;

// "hh:mm:ss.mmm " in front of every ScrLog line.
constexpr size_t kPrefix = 13;

void Sink(int prio, const char* /*tag*/, const char* text) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::string line = text ? text : "";
  if (prio == ANDROID_LOG_INFO) {
    bool stamped = line.size() >= kPrefix && line[2] == ':' && line[5] == ':' && line[8] == '.' &&
                   line[12] == ' ';
    g_lines.push_back(stamped ? line.substr(kPrefix) : "?" + line);
  } else {
    g_lines.push_back("D " + line);
  }
}

}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines.clear();
  }
  platform_log_set_sink(Sink);
}

LogCapture::~LogCapture() { platform_log_set_sink(nullptr); }

std::vector<std::string> LogCapture::Take() {
  std::lock_guard<std::mutex> lock(g_mu);
  std::vector<std::string> out;
  out.swap(g_lines);
  return out;
}

std::vector<std::string> Decode(const std::vector<uint8_t>& bytes, const std::function<void(BT_HDR*)>& call,
                                uint16_t layer_specific) {
  decoders_test::Frame frame(bytes, 3);
  frame.hdr()->layer_specific = layer_specific;
  LogCapture cap;
  call(frame.hdr());
  return cap.Take();
}

::testing::AssertionResult SameLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  size_t n = std::min(got.size(), want.size());
  for (size_t i = 0; i < n; ++i) {
    if (got[i] != want[i]) {
      return ::testing::AssertionFailure() << "line " << i << "\n   got: [" << got[i] << "]\n  want: [" << want[i]
                                           << "]";
    }
  }
  if (got.size() != want.size()) {
    auto f = ::testing::AssertionFailure() << "got " << got.size() << " lines, want " << want.size();
    for (size_t i = n; i < got.size(); ++i) f << "\n  extra: [" << got[i] << "]";
    for (size_t i = n; i < want.size(); ++i) f << "\n  missing: [" << want[i] << "]";
    return f;
  }
  return ::testing::AssertionSuccess();
}

void CutEverywhere(const std::vector<uint8_t>& bytes, const std::function<void(BT_HDR*)>& call, int brackets,
                   uint16_t layer_specific) {
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    std::vector<std::string> lines = Decode(part, call, layer_specific);
    if (brackets > 0) {
      int n = 0;
      for (const std::string& l : lines) n += (l == "--");
      EXPECT_TRUE(n == 0 || n == brackets) << "cut at " << cut << ": " << n << " bracket lines";
    }
  }
}

std::string F(const std::string& label, const std::string& value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%40s : ", label.c_str());
  return buf + value;
}

std::string C(const std::string& text) { return std::string(41, ' ') + ": " + text; }

}  // namespace decoders_up_test
