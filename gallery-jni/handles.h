// Handles for native objects passed to Java as 32-bit ints. A handle is a
// slot number plus the slot's generation, never an address, so a stale,
// forged or wrong-kind handle is recognised and refused instead of being
// dereferenced (addresses do not fit 32 bits on a 64-bit virtual machine).
#pragma once

#include <cstdint>

namespace vistrel {

enum class HandleKind : uint8_t { kNone = 0, kExifParser, kGifImage, kIndexBuffer };

// Slots of the table: objects Java may hold at one time.
constexpr int kMaxHandles = 4096;

// Registers an object; returns its handle, 0 when the table is full.
int32_t handle_add(HandleKind kind, void* object);
// The object behind a handle of that kind, or nullptr.
void* handle_get(int32_t handle, HandleKind kind);
// Removes the handle and returns its object (nullptr when it was not valid).
void* handle_take(int32_t handle, HandleKind kind);

}  // namespace vistrel
