/*
 * Keeps a fixed table that maps integer handles to object pointers. Adding an object fills a free
 * slot and packs the slot's number and generation into the handle; reading and removing go through
 * one shared check, under the same lock. A slot keeps its generation while empty, which is how an
 * old handle stops matching once the slot is refilled.
 */
#include "gallery-jni/handles.h"

#include <mutex>

namespace vistrel {
namespace {

// Layout of a handle: bits 0..15 slot + 1, bits 16..30 generation (1..32767).
constexpr uint32_t kSlotBits = 16;
constexpr uint32_t kGenerationMask = 0x7FFF;

struct Slot {
  void* object;
  HandleKind kind;
  uint16_t generation;
};

// Different Java threads may open and close different objects at once, so
// the table itself is guarded; the objects behind it are not.
std::mutex g_lock;
Slot g_slots[kMaxHandles];
int g_hint;

// The caller holds g_lock, since the result points into the table itself.
Slot* lookup(int32_t handle, HandleKind kind) {
  if (handle <= 0 || kind == HandleKind::kNone) return nullptr;
  const uint32_t h = uint32_t(handle);
  // Low bits of 0 wrap to 0xFFFFFFFF here, which the range check below refuses.
  const uint32_t slot = (h & ((1u << kSlotBits) - 1)) - 1;
  const uint32_t gen = (h >> kSlotBits) & kGenerationMask;
  if (slot >= uint32_t(kMaxHandles)) return nullptr;
  Slot& s = g_slots[slot];
  if (s.kind != kind || s.generation != gen || !s.object) return nullptr;
  return &s;
}

}  // namespace

int32_t handle_add(HandleKind kind, void* object) {
  if (!object || kind == HandleKind::kNone) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  for (int n = 0; n < kMaxHandles; ++n) {
    const int i = (g_hint + n) % kMaxHandles;
    Slot& s = g_slots[i];
    if (s.kind != HandleKind::kNone) continue;
    // Runs from 1 to 32767 and then back to 1, so bit 31 stays clear and handles are positive:
    // index 4 with generation 2 gives 0x20005.
    s.generation = uint16_t((s.generation % kGenerationMask) + 1);
    s.kind = kind;
    s.object = object;
    g_hint = (i + 1) % kMaxHandles;
    return int32_t((uint32_t(s.generation) << kSlotBits) | uint32_t(i + 1));
  }
  return 0;
}

void* handle_get(int32_t handle, HandleKind kind) {
  std::lock_guard<std::mutex> g(g_lock);
  Slot* s = lookup(handle, kind);
  return s ? s->object : nullptr;
}

void* handle_take(int32_t handle, HandleKind kind) {
  std::lock_guard<std::mutex> g(g_lock);
  Slot* s = lookup(handle, kind);
  if (!s) return nullptr;
  void* o = s->object;
  s->object = nullptr;
  s->kind = HandleKind::kNone;
  return o;
}

}  // namespace vistrel
