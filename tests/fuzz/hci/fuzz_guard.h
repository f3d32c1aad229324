// What every HCI fuzz target shares: a private property store and a log that
// goes nowhere (set up before the kernel starts), a trap on any report of a
// damaged or doubly linked pool buffer, and the pool free counts of a clean
// state, checked after each input so that a buffer kept by mistake stops the
// run at the input that lost it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernel/gki.h"

namespace hci_fuzz {

// Call first from LLVMFuzzerInitialize.
void GuardInit();

class PoolCounts {
 public:
  void Snapshot();
  // Traps when a pool has fewer free buffers than at the snapshot.
  void CheckAllReturned() const;

 private:
  std::array<uint16_t, GKI_NUM_TOTAL_BUF_POOLS> free_{};
};

// Reads every byte of [p, p + n) so that the sanitizer sees a read past an
// area a callee was handed.
void Touch(const uint8_t* p, size_t n);

// Stops the run with a message (a finding).
[[noreturn]] void Fail(const char* what);

}  // namespace hci_fuzz
