#include "tests/fuzz/hci/fuzz_guard.h"

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/log.h"

namespace hci_fuzz {

namespace {

// Kernel reports of a buffer that was overwritten past its end, freed while
// queued, handed to a queue twice or sent nowhere, and of a request for no
// bytes: each means a length or an ownership went wrong.
constexpr const char* kBufferFaults[] = {
    "Buf Corrupted", "Freeing Linked Buf", "Bad Buf QId", "buf already linked", "Buffer corrupted",
    "buffer linked", "Sending to unknown dest", "Size is zero",
};

// Only the kernel's own lines count: a decoder may print any bytes of the
// input, the fault texts among them.
void LogSink(int, const char* tag, const char* text) {
  if (text == nullptr || tag == nullptr || std::strcmp(tag, "GKI_LINUX") != 0) return;
  for (const char* fault : kBufferFaults)
    if (std::strstr(text, fault)) {
      std::fprintf(stderr, "kernel buffer fault: %s\n", text);
      __builtin_trap();
    }
}

}  // namespace

void GuardInit() {
  static std::string dir;
  char tmpl[] = "/tmp/zml-hci-fuzz-props-XXXXXX";
  if (mkdtemp(tmpl)) {
    dir = tmpl;
    setenv("ZML_PROPERTY_DIR", dir.c_str(), 1);
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
  }
  setenv("ZML_LOG_FILE", "/dev/null", 1);
  platform_log_set_sink(&LogSink);
}

void PoolCounts::Snapshot() {
  for (uint8_t i = 0; i < GKI_NUM_TOTAL_BUF_POOLS; ++i) free_[i] = GKI_poolfreecount(i);
}

void PoolCounts::CheckAllReturned() const {
  for (uint8_t i = 0; i < GKI_NUM_TOTAL_BUF_POOLS; ++i) {
    const uint16_t now = GKI_poolfreecount(i);
    if (now != free_[i]) {
      std::fprintf(stderr, "pool %u: %d buffer(s) not returned\n", i, int(free_[i]) - int(now));
      __builtin_trap();
    }
  }
}

void Touch(const uint8_t* p, size_t n) {
  volatile uint8_t sink = 0;
  for (size_t i = 0; i < n; ++i) sink = static_cast<uint8_t>(sink + p[i]);
  (void)sink;
}

void Fail(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  __builtin_trap();
}

}  // namespace hci_fuzz
