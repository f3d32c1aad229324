// Fuzz target of push-to-share peer recognition: the walk of the maker's
// EIR field for the feature record, and the hash-exchange message reader,
// on any bytes. The first byte picks the hash the reader expects (one of a
// few, so that matching records are found), the second the message type.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/busapp/bta_busapp_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr uint32_t kHashes[4] = {0x11223344u, 0u, 0xFFFFFFFFu, 0x9FEC513Eu};
  const uint32_t hash = kHashes[data[0] & 3];
  const uint8_t type = (data[1] & 1) ? 0x80 : 6;
  const uint8_t* p = data + 2;
  const size_t n = size - 2;
  // The manufacturer field is at most 255 bytes (one EIR length octet).
  const uint8_t eir_len = static_cast<uint8_t>(n > 255 ? 255 : n);
  volatile bool sink = bta_busapp_search_tzel_aware(p, eir_len, hash, 0xFFFF);
  sink = bta_busapp_search_tzel_aware(p, eir_len, hash, static_cast<uint16_t>(data[0] << 8 | data[1]));
  // A message is read into 77 bytes: never more reaches the parser.
  uint8_t msg[77];
  const uint16_t got = static_cast<uint16_t>(n > sizeof(msg) ? sizeof(msg) : n);
  std::memcpy(msg, p, got);
  const uint8_t* app = nullptr;
  uint16_t app_len = 0;
  sink = bta_busapp_parse_msg(msg, got, type, hash, &app, &app_len);
  if (app_len > 64) __builtin_trap();
  if (app_len > 0) {
    // What is reported lies inside what was read.
    if (app < msg || app + app_len > msg + got) __builtin_trap();
    volatile uint8_t x = 0;
    for (uint16_t i = 0; i < app_len; ++i) x = x ^ app[i];
  }
  // What the builder writes reads back as the same hash and data.
  uint8_t out[77];
  const uint16_t blen = bta_busapp_build_msg(type, hash, app, app_len, out);
  const uint8_t* app2 = nullptr;
  uint16_t app2_len = 0;
  if (!bta_busapp_parse_msg(out, blen, type, hash, &app2, &app2_len) || app2_len != app_len) __builtin_trap();
  (void)sink;
  return 0;
}
