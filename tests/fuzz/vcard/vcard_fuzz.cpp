// Fuzz target of the vCard formatter.
//
// Input: byte 0 picks the size of the record array, byte 1 the build
// capacity; the rest is a card. The card lives in a buffer of its own exact
// size. Every parsed record must lie inside the card; the records are built
// back into 2.1 and 3.0 cards within the capacity (nothing written past it),
// and looked up into buffers of every small size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/op/bta_op_vcard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t slots = data[0];
  const uint16_t cap = static_cast<uint16_t>(data[1] * 8);
  data += 2;
  size -= 2;
  if (size > 0xFFFF) size = 0xFFFF;

  std::vector<uint8_t> card(data, data + size);
  std::vector<bta_op_card_prop> props(slots ? slots : 1);
  uint8_t n = slots;
  BTA_OpParseCard(props.data(), &n, card.data(), static_cast<uint16_t>(card.size()));
  if (n > slots) __builtin_trap();
  for (uint8_t i = 0; i < n; ++i) {
    const bta_op_card_prop& p = props[i];
    if (p.name == 0 || p.name > BTA_OP_VCARD_MAX || !p.len) __builtin_trap();
    if (p.p_data < card.data() || p.p_data + p.len > card.data() + card.size()) __builtin_trap();
    if (p.p_param && (p.p_param < card.data() || p.p_param + p.param_len > card.data() + card.size()))
      __builtin_trap();
  }

  for (uint8_t version = 1; version <= 2; ++version) {
    std::vector<uint8_t> out(cap + 16, 0xEE);
    uint16_t len = cap;
    BTA_OpBuildCard(out.data(), &len, version, props.data(), n);
    if (len > cap) __builtin_trap();
    for (size_t i = cap; i < out.size(); ++i)
      if (out[i] != 0xEE) __builtin_trap();
  }

  static const char* const names[] = {"TEL", "N", "NOTE", "FN", "EMAIL", "PHOTO", "X-IRMC-CALL-DATETIME"};
  for (const char* name : names) {
    for (int16_t room = 0; room < 24; room += 5) {
      std::vector<uint8_t> value(room + 8, 0xEE);
      int16_t len = room;
      BTA_OpGetCardProperty(value.data(), &len, props.data(), n, name);
      if (len < 0 || len > room) __builtin_trap();
      for (size_t i = room; i < value.size(); ++i)
        if (value[i] != 0xEE) __builtin_trap();
    }
  }
  return 0;
}
