// Shared helpers of the decoders above HCI.
#include "decoders/disp_up.h"

#include <cstdio>

#include "main/trace.h"

namespace disp_up {

// Shows nothing for a null pointer, a zero per_row or n of 0; otherwise each pass logs one row.
void ByteRows(const char* label, const uint8_t* p, size_t n, size_t per_row, const char* next_label) {
  if (p == nullptr || per_row == 0) return;
  char next[16];
  for (size_t done = 0; done < n;) {
    char row[3 * 64 + 1];
    size_t pos = 0;
    size_t cnt = n - done < per_row ? n - done : per_row;
    // Three characters per byte make 64 bytes plus the terminator fill row's 193 exactly, so a
    // larger per_row is split.
    if (cnt > 64) cnt = 64;
    for (size_t i = 0; i < cnt; ++i) pos += std::snprintf(row + pos, sizeof row - pos, "%02x ", p[done + i]);
    row[pos] = '\0';
    const char* lbl = label;
    if (done != 0) {
      if (next_label != nullptr) {
        lbl = next_label;
      } else {
        // Without next_label, 40 bytes at 16 per row are labelled label, 10, 20.
        std::snprintf(next, sizeof next, "%02X", static_cast<unsigned>(done));
        lbl = next;
      }
    }
    ScrLog(kTraceType, "%40s : %s", lbl, row);
    done += cnt;
  }
}

}  // namespace disp_up
