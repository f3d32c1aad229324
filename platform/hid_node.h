// The HID device node "/dev/bthid": one descriptor per connected HID device,
// through which the kernel learns the device's name (ioctl 5), identity
// (ioctl 3) and report descriptor (ioctl 1), and receives each input report
// as one write. Three backends carry the same operations:
//  - "kernel": the handset's driver behind "/dev/bthid" (open, ioctl, write);
//  - "record": a record of every operation, one line each, appended to
//    "/data/misc/bthid/bthid.rec" (in the phone's tree under the sandbox),
//    for tests to read; "service.tzel.bt.hid_record_fail" names one ioctl
//    number that then fails;
//  - "uhid": the same device given to this machine's kernel through
//    "/dev/uhid" (created when the descriptor arrives, one input event per
//    report).
// "service.tzel.bt.hid_node" chooses ("kernel", "record", "uhid"); without
// it the kernel node is used when "/dev/bthid" is a character device, the
// record otherwise (uhid only when asked for: it makes a real input device).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

inline constexpr const char* BTHID_NODE_PATH = "/dev/bthid";
inline constexpr unsigned long BTHID_IOCTL_DSCP = 1;     // report descriptor
inline constexpr unsigned long BTHID_IOCTL_DEVINFO = 3;  // vendor, product, version, country
inline constexpr unsigned long BTHID_IOCTL_NAME = 5;     // zero-terminated name
inline constexpr size_t BTHID_MAX_DSCP_BUF_LEN = 1020;

struct bthid_dscp {
  uint32_t size;
  uint8_t data[BTHID_MAX_DSCP_BUF_LEN];
};
struct bthid_devinfo {
  uint16_t vendor_id;
  uint16_t product_id;
  uint16_t version;
  uint8_t ctry_code;
};

inline constexpr const char* BTHID_PROP_BACKEND = "service.tzel.bt.hid_node";
inline constexpr const char* BTHID_PROP_RECORD_FAIL = "service.tzel.bt.hid_record_fail";
inline constexpr const char* BTHID_RECORD_DIR = "/data/misc/bthid";
inline constexpr const char* BTHID_RECORD_PATH = "/data/misc/bthid/bthid.rec";
inline constexpr const char* BTHID_UHID_PATH = "/dev/uhid";

enum class HidNodeBackend { kKernel, kRecord, kUhid };

// The backend the settings choose (read at each open).
HidNodeBackend platform_hid_node_backend();
// Opens a node: its descriptor, or -1 (errno set).
int platform_hid_node_open();
// ioctl 1 (bthid_dscp*), 3 (bthid_devinfo*) or 5 (const char*): 0, or -1.
int platform_hid_node_ioctl(int fd, unsigned long request, const void* arg);
// One input report: the bytes written, or -1.
ssize_t platform_hid_node_write(int fd, const void* report, size_t len);
int platform_hid_node_close(int fd);

// Tests: the paths the record and uhid backends use (null: the defaults).
void platform_hid_node_set_paths(const char* record_path, const char* uhid_path);
