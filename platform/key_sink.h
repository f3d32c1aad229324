// A keyboard the daemon injects key events into. On a handset it is a
// uinput device; where no uinput node is writable (as on a build machine)
// the same events, as this machine's struct input_event records, are
// appended to a file in the phone's tree that a test reads.
#pragma once

#include <cstdint>
#include <string>

// The uinput nodes, tried in this order.
inline constexpr const char* PLATFORM_UINPUT_NODES[3] = {"/dev/uinput", "/dev/input/uinput", "/dev/misc/uinput"};
// Where the recording backend keeps the events of the keyboard NAME:
// "/data/misc/keys/NAME.events".
inline constexpr const char* PLATFORM_KEY_RECORD_DIR = "/data/misc/keys";

enum class tPLATFORM_KEY_BACKEND { kNone, kUinput, kRecording };

// Which backend a new keyboard would get: uinput when a node opens for
// writing, the recording backend when its folder exists or can be made.
tPLATFORM_KEY_BACKEND platform_key_backend();

// Creates a keyboard named name (bus type Bluetooth) with every key code
// 0..510 and the given ones; its descriptor, or -1 with why set.
int platform_key_create(const char* name, const uint16_t* keys, int n_keys, std::string* why);
// The recording backend on an explicit file (tests of the layer itself).
int platform_key_create_recording(const char* path);
// Writes one event (type, code, value); false on a short write.
bool platform_key_write(int fd, uint16_t type, uint16_t code, int32_t value);
// Destroys the keyboard (the uinput device) and closes fd.
void platform_key_destroy(int fd);
