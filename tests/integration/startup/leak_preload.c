/* Loaded into a daemon of the sanitizer build by the leak-check test: it
 * takes a block at load and keeps no pointer to it (only a scrambled copy),
 * so the block is a leak that the daemon's check at exit must report. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

uintptr_t zml_leak_preload_scrambled;

__attribute__((constructor)) static void leak_one_block(void) {
  void* p = malloc(4242);
  if (p != NULL) memset(p, 0x42, 4242);
  zml_leak_preload_scrambled = (uintptr_t)p ^ (uintptr_t)0x5A5A5A5A5A5A5A5AULL;
}
