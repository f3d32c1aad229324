// The HID device node and its three backends (see hid_node.h).
#include "platform/hid_node.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/uhid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/properties.h"

namespace {

constexpr int kMaxNodes = 8;
constexpr uint16_t kBusBluetooth = 5;

// A default Node is a free slot. A slot is taken only after its descriptor is open and is reset
// before that descriptor is closed, so a reused number never finds old state.
struct Node {
  bool in_use = false;
  int fd = -1;
  HidNodeBackend backend = HidNodeBackend::kKernel;
  unsigned seq = 0;  // record backend: the node's number in the record
  // uhid backend: what the kernel gets when the descriptor arrives.
  char name[128] = {};
  bthid_devinfo info{};
  bool created = false;
};

std::mutex g_mutex;
Node g_nodes[kMaxNodes];
// Goes up with each open that succeeds, whatever the backend, so the numbers in the record can
// have gaps.
unsigned g_seq = 0;
std::string g_record_path = BTHID_RECORD_PATH;
std::string g_uhid_path = BTHID_UHID_PATH;

Node* find(int fd) {
  if (fd < 0) return nullptr;
  for (Node& n : g_nodes)
    if (n.in_use && n.fd == fd) return &n;
  return nullptr;
}

// Two lower-case digits a byte, high half first: bytes a1 02 give "a102".
std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 0x0F];
  }
  return s;
}

// One whole line per write, so that lines of several nodes never mix.
bool record(const Node& n, const std::string& what) {
  // Opened with O_APPEND, the file takes each write at its end, so nodes sharing it do not
  // overwrite one another. A short write counts as a failure.
  const std::string line = "node=" + std::to_string(n.seq) + " " + what + "\n";
  return ::write(n.fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// The ioctl the record backend is told to fail, 0 for none.
unsigned long record_fail_request() {
  char v[PROPERTY_VALUE_MAX];
  property_get(BTHID_PROP_RECORD_FAIL, v, "0");
  char* end = nullptr;
  // Text without a leading number gives 0, which is none of the three ioctl numbers; "3" makes the
  // DEVINFO ioctl fail. The property is read again at each ioctl, so it can change while a node is
  // open.
  const unsigned long r = std::strtoul(v, &end, 10);
  return end != v ? r : 0;
}

bool uhid_send(int fd, const uhid_event& ev) {
  return ::write(fd, &ev, sizeof(ev)) == static_cast<ssize_t>(sizeof(ev));
}

int record_ioctl(Node& n, unsigned long request, const void* arg) {
  if (request == record_fail_request()) {
    // The failure goes into the record before errno is set, because the write may change errno.
    record(n, "ioctl " + std::to_string(request) + " failed");
    errno = EIO;
    return -1;
  }
  char text[64];
  switch (request) {
    case BTHID_IOCTL_DSCP: {
      const auto* d = static_cast<const bthid_dscp*>(arg);
      if (d->size > BTHID_MAX_DSCP_BUF_LEN) {
        errno = EINVAL;
        return -1;
      }
      return record(n, "descriptor len=" + std::to_string(d->size) + " " + hex(d->data, d->size)) ? 0 : -1;
    }
    case BTHID_IOCTL_DEVINFO: {
      const auto* i = static_cast<const bthid_devinfo*>(arg);
      // At full width the text is 61 characters, so with its zero it fits the 64 bytes.
      std::snprintf(text, sizeof(text), "info vendor=0x%04x product=0x%04x version=0x%04x country=0x%02x",
                    i->vendor_id, i->product_id, i->version, i->ctry_code);
      return record(n, text) ? 0 : -1;
    }
    case BTHID_IOCTL_NAME:
      return record(n, std::string("name ") + static_cast<const char*>(arg)) ? 0 : -1;
    default:
      errno = ENOTTY;
      return -1;
  }
}

// The kernel takes everything in one create event, so name and info are only stored until the
// descriptor arrives and have to be set before it; changes after that do not reach the device.
int uhid_ioctl(Node& n, unsigned long request, const void* arg) {
  switch (request) {
    case BTHID_IOCTL_NAME:
      std::snprintf(n.name, sizeof(n.name), "%s", static_cast<const char*>(arg));
      return 0;
    case BTHID_IOCTL_DEVINFO:
      n.info = *static_cast<const bthid_devinfo*>(arg);
      return 0;
    case BTHID_IOCTL_DSCP: {
      const auto* d = static_cast<const bthid_dscp*>(arg);
      // A node makes one device: a second descriptor is refused once created is set. The size is
      // checked before the copy, since data holds at most 1020 bytes.
      if (d->size > BTHID_MAX_DSCP_BUF_LEN || n.created) {
        errno = EINVAL;
        return -1;
      }
      uhid_event ev;
      std::memset(&ev, 0, sizeof(ev));
      ev.type = UHID_CREATE2;
      std::memcpy(ev.u.create2.name, n.name, sizeof(n.name));
      std::snprintf(reinterpret_cast<char*>(ev.u.create2.phys), sizeof(ev.u.create2.phys), "bthid");
      ev.u.create2.rd_size = static_cast<uint16_t>(d->size);
      ev.u.create2.bus = kBusBluetooth;
      ev.u.create2.vendor = n.info.vendor_id;
      ev.u.create2.product = n.info.product_id;
      ev.u.create2.version = n.info.version;
      ev.u.create2.country = n.info.ctry_code;
      std::memcpy(ev.u.create2.rd_data, d->data, d->size);
      if (!uhid_send(n.fd, ev)) return -1;
      // Set only after the kernel took the event, so a failed create can be tried again, and no
      // input or destroy is sent for a device that does not exist.
      n.created = true;
      return 0;
    }
    default:
      errno = ENOTTY;
      return -1;
  }
}

}  // namespace

void platform_hid_node_set_paths(const char* record_path, const char* uhid_path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_record_path = record_path != nullptr ? record_path : BTHID_RECORD_PATH;
  g_uhid_path = uhid_path != nullptr ? uhid_path : BTHID_UHID_PATH;
}

HidNodeBackend platform_hid_node_backend() {
  char v[PROPERTY_VALUE_MAX];
  property_get(BTHID_PROP_BACKEND, v, "");
  if (std::strcmp(v, "kernel") == 0) return HidNodeBackend::kKernel;
  if (std::strcmp(v, "record") == 0) return HidNodeBackend::kRecord;
  if (std::strcmp(v, "uhid") == 0) return HidNodeBackend::kUhid;
  // An empty or unknown setting comes here. A plain file at the node path does not count as the
  // driver.
  struct stat st {};
  if (stat(BTHID_NODE_PATH, &st) == 0 && S_ISCHR(st.st_mode)) return HidNodeBackend::kKernel;
  return HidNodeBackend::kRecord;
}

int platform_hid_node_open() {
  const HidNodeBackend backend = platform_hid_node_backend();
  std::lock_guard<std::mutex> lock(g_mutex);
  Node* slot = nullptr;
  for (Node& n : g_nodes)
    if (!n.in_use && slot == nullptr) slot = &n;
  if (slot == nullptr) {
    errno = EMFILE;
    return -1;
  }
  int fd = -1;
  switch (backend) {
    case HidNodeBackend::kKernel:
      fd = ::open(BTHID_NODE_PATH, O_RDWR | O_CLOEXEC);
      break;
    // For "/a/b/c.rec" the loop makes "/a" and "/a/b"; the search starts at 1 to skip the leading
    // slash. The mkdir results are ignored because existing folders fail too, and a real fault
    // shows when the file is opened.
    case HidNodeBackend::kRecord: {
      // The record's folder and its parents, as far as they are missing.
      for (size_t at = g_record_path.find('/', 1); at != std::string::npos; at = g_record_path.find('/', at + 1))
        ::mkdir(g_record_path.substr(0, at).c_str(), 0770);
      fd = ::open(g_record_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
      break;
    }
    case HidNodeBackend::kUhid:
      fd = ::open(g_uhid_path.c_str(), O_RDWR | O_CLOEXEC);
      break;
  }
  if (fd < 0) return -1;
  *slot = Node{};
  slot->in_use = true;
  slot->fd = fd;
  slot->backend = backend;
  slot->seq = ++g_seq;
  if (backend == HidNodeBackend::kRecord) record(*slot, "open");
  return fd;
}

int platform_hid_node_ioctl(int fd, unsigned long request, const void* arg) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Node* n = find(fd);
  if (n == nullptr || arg == nullptr) {
    errno = EBADF;
    return -1;
  }
  switch (n->backend) {
    case HidNodeBackend::kKernel:
      // A non-negative result becomes 0, so callers get the same 0 or -1 from each backend.
      return ::ioctl(fd, request, arg) < 0 ? -1 : 0;
    case HidNodeBackend::kRecord:
      return record_ioctl(*n, request, arg);
    case HidNodeBackend::kUhid:
      return uhid_ioctl(*n, request, arg);
  }
  return -1;
}

ssize_t platform_hid_node_write(int fd, const void* report, size_t len) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Node* n = find(fd);
  if (n == nullptr) {
    errno = EBADF;
    return -1;
  }
  switch (n->backend) {
    case HidNodeBackend::kKernel:
      return ::write(fd, report, len);
    case HidNodeBackend::kRecord:
      // The caller gets the report's length, not the line's: the 3 bytes a1 01 02 are logged as
      // "input len=3 a10102" and return 3.
      return record(*n, "input len=" + std::to_string(len) + " " + hex(static_cast<const uint8_t*>(report), len))
                 ? static_cast<ssize_t>(len)
                 : -1;
    case HidNodeBackend::kUhid: {
      // Input can only follow the descriptor, which creates the device; UHID_DATA_MAX is the size
      // of the event's data array.
      if (!n->created || len > UHID_DATA_MAX) {
        errno = EINVAL;
        return -1;
      }
      uhid_event ev;
      std::memset(&ev, 0, sizeof(ev));
      ev.type = UHID_INPUT2;
      ev.u.input2.size = static_cast<uint16_t>(len);
      std::memcpy(ev.u.input2.data, report, len);
      return uhid_send(fd, ev) ? static_cast<ssize_t>(len) : -1;
    }
  }
  return -1;
}

int platform_hid_node_close(int fd) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Node* n = find(fd);
  if (n == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (n->backend == HidNodeBackend::kRecord) record(*n, "close");
  if (n->backend == HidNodeBackend::kUhid && n->created) {
    uhid_event ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.type = UHID_DESTROY;
    // The kernel removes the input device on this event, which has to go out before fd is closed.
    uhid_send(fd, ev);
  }
  *n = Node{};
  return ::close(fd);
}
