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

// 1 when key is a name the store accepts: 1 to 31 characters, each a letter,
// a digit, '.', '_' or '-', not starting with '.'. Any other name is refused
// by property_set and reads as unset, so no name ever reaches a path outside
// the store.
int property_name_valid(const char* key);

// Calls fn once per stored property, in ascending order of names. Returns the
// number of properties listed (0 while the store does not exist yet), or -1
// when the store cannot be read.
typedef void (*property_list_fn)(const char* key, const char* value, void* cookie);
int property_list(property_list_fn fn, void* cookie);

// Directory of the store: the environment setting ZML_PROPERTY_DIR, else
// PROPERTY_STORE_DEFAULT_DIR. One file per name; each write replaces the file
// whole (a temporary file renamed over it) under a lock on the directory, so
// readers in any process see the old or the new value, never a part.
#define PROPERTY_STORE_DEFAULT_DIR "/data/property"
const char* property_store_dir(void);

#ifdef __cplusplus
}
#endif
