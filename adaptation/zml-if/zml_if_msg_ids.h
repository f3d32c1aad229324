// The message ids of the framework interface as enumerators, made from the
// one list (zml_if_msg_ids.def) that also makes the server's log name table
// (zml_ifs_ids.cpp): an adapter, the server and the framework client include
// this header rather than typing an id again.
#pragma once

#include <cstdint>

enum : uint16_t {
#define ZMLIF_MSG(name, id) name = id,
#include "adaptation/zml-if/zml_if_msg_ids.def"
};

namespace zmlif_msg_ids {

inline constexpr uint16_t kAll[] = {
#define ZMLIF_MSG(name, id) name,
#include "adaptation/zml-if/zml_if_msg_ids.def"
};

// Each id once, in ascending order: no two names share an id, and the log
// name table, a part of the list, stays sorted for its binary search.
constexpr bool ascending() {
  for (unsigned i = 1; i < sizeof(kAll) / sizeof(kAll[0]); ++i) {
    if (kAll[i - 1] >= kAll[i]) return false;
  }
  return true;
}
static_assert(ascending(), "zml_if_msg_ids.def: a message id listed twice or out of order");

}  // namespace zmlif_msg_ids
