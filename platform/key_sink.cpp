/*
 * Creates a virtual keyboard and feeds it input events, through uinput or, when no node opens, by
 * appending to a file. Both backends hand back a plain descriptor and share the same write path; a
 * mutex-guarded set remembers which descriptors are recordings, so that destroying one skips the
 * uinput teardown. A descriptor goes from create through any number of writes to
 * platform_key_destroy.
 */
#include "platform/key_sink.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

namespace {
// Descriptors of the recording backend (no uinput ioctls on them).
std::mutex g_mu;
// Descriptors must be closed through platform_key_destroy: a number left here after a bare close
// could be reused for a uinput device, which would then be taken for a recording.
std::set<int> g_recording;

int open_uinput() {
  for (const char* node : PLATFORM_UINPUT_NODES) {
    const int fd = open(node, O_RDWR | O_CLOEXEC);
    if (fd >= 0) return fd;
  }
  return -1;
}

bool record_dir_ready() {
  struct stat st{};
  if (stat(PLATFORM_KEY_RECORD_DIR, &st) == 0) return S_ISDIR(st.st_mode);
  // mkdir makes one level at a time, so the parent comes first. EEXIST counts as success because
  // another process may create the folder between the stat and the mkdir.
  if (stat("/data/misc", &st) != 0 && mkdir("/data/misc", 0770) != 0 && errno != EEXIST) return false;
  return mkdir(PLATFORM_KEY_RECORD_DIR, 0770) == 0 || errno == EEXIST;
}
}  // namespace

tPLATFORM_KEY_BACKEND platform_key_backend() {
  for (const char* node : PLATFORM_UINPUT_NODES) {
    if (access(node, W_OK) == 0) return tPLATFORM_KEY_BACKEND::kUinput;
  }
  // Asking for the backend can itself create the recording folder.
  return record_dir_ready() ? tPLATFORM_KEY_BACKEND::kRecording : tPLATFORM_KEY_BACKEND::kNone;
}

int platform_key_create_recording(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  g_recording.insert(fd);
  return fd;
}

int platform_key_create(const char* name, const uint16_t* keys, int n_keys, std::string* why) {
  const int fd = open_uinput();
  if (fd < 0) {
    if (!record_dir_ready()) {
      *why = "Can't open uinput device";
      return -1;
    }
    const std::string path = std::string(PLATFORM_KEY_RECORD_DIR) + "/" + name + ".events";
    const int rfd = platform_key_create_recording(path.c_str());
    if (rfd < 0) *why = "Can't open uinput device";
    return rfd;
  }
  // The device description (the legacy record write, which every uinput
  // version takes).
  uinput_user_dev dev{};
  // The record is zeroed and the copy stops one byte short, so a long name is cut but stays
  // terminated.
  std::strncpy(dev.name, name, UINPUT_MAX_NAME_SIZE - 1);
  dev.id.bustype = BUS_BLUETOOTH;
  if (write(fd, &dev, sizeof(dev)) != static_cast<ssize_t>(sizeof(dev))) {
    *why = "Can't write device information";
    close(fd);
    return -1;
  }
  // Event types and key codes have to be declared before UI_DEV_CREATE, which fixes what the
  // device can send.
  ioctl(fd, UI_SET_EVBIT, EV_KEY);
  ioctl(fd, UI_SET_EVBIT, EV_REL);
  ioctl(fd, UI_SET_EVBIT, EV_SYN);
  // Codes of 511 and above get in only through this list; lower ones are repeated by the next loop
  // without effect.
  for (int i = 0; i < n_keys; ++i) ioctl(fd, UI_SET_KEYBIT, keys[i]);
  for (int k = 0; k < 511; ++k) ioctl(fd, UI_SET_KEYBIT, k);
  if (ioctl(fd, UI_DEV_CREATE) < 0) {
    *why = "Can't create uinput device";
    close(fd);
    return -1;
  }
  return fd;
}

// Sends no EV_SYN of its own, so the caller ends each group of events with one.
bool platform_key_write(int fd, uint16_t type, uint16_t code, int32_t value) {
  // This machine's own record layout (24 bytes on x86_64), zero time stamp.
  input_event ev{};
  ev.type = type;
  ev.code = code;
  ev.value = value;
  return write(fd, &ev, sizeof(ev)) == static_cast<ssize_t>(sizeof(ev));
}

void platform_key_destroy(int fd) {
  if (fd < 0) return;
  bool recording;
  {
    // The entry goes before close, since another thread may be given the same number as soon as it
    // is free.
    std::lock_guard<std::mutex> lock(g_mu);
    recording = g_recording.erase(fd) != 0;
  }
  if (!recording) ioctl(fd, UI_DEV_DESTROY);
  close(fd);
}
