// System properties: a process-shared, persistent key/value store with the
// limits of the handset's property service. The daemon, its tests and the
// getprop/setprop commands all see the same store.
#pragma once

#define PROPERTY_KEY_MAX 32    // names are shorter than this (at most 31 characters)
#define PROPERTY_VALUE_MAX 92  // values hold at most 91 characters plus the terminator

#ifdef __cplusplus
extern "C" {
#endif

// Copies the value of key (or default_value when the key is unset; "" when that is null)
// into value, which has room for PROPERTY_VALUE_MAX bytes. Returns the length copied.
int property_get(const char* key, char* value, const char* default_value);

// Sets key to value. Returns 0, or -1 when the name or the value is beyond the limits
// or the store cannot be written.
int property_set(const char* key, const char* value);

#ifdef __cplusplus
}
#endif
