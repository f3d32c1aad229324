// The HCI capture file in btsnoop format (version 1, datalink 1002). Every
// record is written whole in one call under the kernel lock, so records from
// the HCI task and from the sending thread never interleave, and none goes to
// a descriptor being closed or replaced.
#include "decoders/btsnoopdisp.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "decoders/btsnoopdisp_int.h"
#include "decoders/hci_secrets.h"
#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "platform/log.h"
#include "platform/properties.h"

namespace {

constexpr const char* kTag = "BTSNOOP-DISP";

// H4 packet types (Core v2.1, Vol 4, Part A, 2).
constexpr uint8_t kH4Command = 0x01;
constexpr uint8_t kH4Acl = 0x02;
constexpr uint8_t kH4Sco = 0x03;
constexpr uint8_t kH4Event = 0x04;

// Longest command or event: its header and 255 parameter bytes.
constexpr size_t kMaxCmdEvtLen = 3 + 255;

// Descriptor of the open capture, -1 when none. Used for records, opened and
// closed only under the kernel lock; read without it only for the debug line
// and the quick test of the record writers.
std::atomic<int> hci_btsnoop_fd{-1};
// End of the last whole record: where the file is cut back to when a write
// fails part-way (under the kernel lock).
off_t btsnoop_good_end = 0;

bool write_all(int fd, const uint8_t* p, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Writes the two pieces of one record with one call where the system allows;
// false when not every byte went out.
bool write_record(int fd, const uint8_t* head, size_t head_len, const uint8_t* data, size_t data_len) {
  iovec iov[2] = {{const_cast<uint8_t*>(head), head_len}, {const_cast<uint8_t*>(data), data_len}};
  const size_t total = head_len + data_len;
  ssize_t n;
  do {
    n = writev(fd, iov, data_len != 0 ? 2 : 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  size_t done = static_cast<size_t>(n);
  if (done == total) return true;
  // The rest of a short write, in order.
  if (done < head_len) {
    if (!write_all(fd, head + done, head_len - done)) return false;
    done = head_len;
  }
  return write_all(fd, data + (done - head_len), total - done);
}

// Appends one record. data_len is the number of packet bytes after the H4
// type byte that the packet's own length field gives.
void btsnoop_append(uint8_t h4_type, uint32_t flags, const uint8_t* p_pkt, uint16_t avail, uint32_t data_len) {
  const uint32_t incl_data = data_len < avail ? data_len : avail;
  const uint32_t orig_len = 1 + data_len;
  const uint32_t incl_len = 1 + incl_data;

  // Commands and events are written from a copy with their secrets blanked.
  uint8_t blanked[kMaxCmdEvtLen];
  const uint8_t* data = p_pkt;
  if (h4_type == kH4Command || h4_type == kH4Event) {
    if (incl_data > sizeof blanked) return;  // cannot happen: the length field is one byte
    hci_blank_secrets_copy(h4_type, p_pkt, incl_data, blanked);
    data = blanked;
  }

  uint8_t head[BTSNOOP_REC_HDR_LEN + 1];
  zml::ByteWriter w(head, sizeof head);
  w.be32(orig_len);
  w.be32(incl_len);
  w.be32(flags);
  w.be32(0);  // cumulative drops
  uint8_t* p_ts = w.reserve(8);
  w.u8(h4_type);

  int err = 0;
  int failed_fd = -1;
  GKI_disable();
  const int fd = hci_btsnoop_fd.load();
  if (fd >= 0) {
    // The time of writing, read under the lock so that timestamps rise in
    // file order.
    timeval now{};
    gettimeofday(&now, nullptr);
    const uint64_t ts = static_cast<uint64_t>(now.tv_sec) * 1000000ULL + static_cast<uint64_t>(now.tv_usec) +
                        BTSNOOP_EPOCH_DELTA_US;
    zml::ByteWriter tw(p_ts, 8);
    tw.be32(static_cast<uint32_t>(ts >> 32));
    tw.be32(static_cast<uint32_t>(ts));
    errno = 0;
    if (write_record(fd, head, w.written(), data, incl_data)) {
      btsnoop_good_end += static_cast<off_t>(w.written() + incl_data);
    } else {
      // A record cut short would misalign every later one: the file is cut
      // back to its last whole record (where the file allows) and closed.
      err = errno != 0 ? errno : EIO;
      if (ftruncate(fd, btsnoop_good_end) != 0) {
        // Not a regular file (a pipe): nothing to cut back.
      }
      close(fd);
      hci_btsnoop_fd.store(-1);
      failed_fd = fd;
    }
  }
  GKI_enable();
  if (failed_fd >= 0)
    __android_log_print(ANDROID_LOG_ERROR, kTag, "DispBtSnoop: write to snoop log file failed (%s), file closed\n",
                        strerror(err));
}

void btsnoop_debug(const char* text) {
  if (appl_trace_level.load(std::memory_order_relaxed) > BT_TRACE_LEVEL_EVENT)
    LogMsg(TRACE_APPL_DEBUG, "%s: fd = %d", text, hci_btsnoop_fd.load(std::memory_order_relaxed));
}

bool btsnoop_closed() { return hci_btsnoop_fd.load(std::memory_order_relaxed) < 0; }

}  // namespace

void btsnoop_build_path(char (&path)[BTSNOOP_PATH_MAX], const time_t* now) {
  struct tm local {};
  if (now == nullptr || localtime_r(now, &local) == nullptr) {
    snprintf(path, sizeof path, "%sno_time.cfa", BTSNOOP_DIR);
    return;
  }
  snprintf(path, sizeof path, "%s%04d-%02d-%02d-%02d-%02d-%02d.cfa", BTSNOOP_DIR, local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

int btsnoop_open_path(const char* path) {
  GKI_disable();
  const int old_fd = hci_btsnoop_fd.exchange(-1);
  GKI_enable();
  if (old_fd >= 0) close(old_fd);

  __android_log_print(ANDROID_LOG_ERROR, kTag, "DispBtSnoopOpen: snoop log file = %s\n", path);
  // The capture holds the whole HCI traffic of the device: readable by its
  // owner only. A symbolic link planted at the name is not followed, and a
  // pipe without a reader is refused rather than waited for.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The system's error as perror would give it, as a log line.
    __android_log_print(ANDROID_LOG_ERROR, kTag, "open: %s", strerror(errno));
    __android_log_print(ANDROID_LOG_ERROR, kTag, "DispBtSnoopOpen: Unable to open snoop log file\n");
    return 0;
  }
  // An existing file keeps its mode through O_TRUNC: set it again.
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd, 0600);

  uint8_t header[BTSNOOP_FILE_HDR_LEN];
  zml::ByteWriter w(header, sizeof header);
  w.bytes("btsnoop", 8);  // identification and its zero byte
  w.be32(BTSNOOP_VERSION);
  w.be32(BTSNOOP_DATALINK_H4);
  if (!write_all(fd, header, w.written())) {
    const int err = errno;
    close(fd);
    __android_log_print(ANDROID_LOG_ERROR, kTag, "DispBtSnoopOpen: Unable to write snoop log file header (%s)\n",
                        strerror(err));
    return 0;
  }

  GKI_disable();
  const int raced_fd = hci_btsnoop_fd.exchange(fd);
  btsnoop_good_end = static_cast<off_t>(w.written());
  GKI_enable();
  if (raced_fd >= 0) close(raced_fd);  // another open finished meanwhile: this one replaces it
  return 1;
}

int DispBtSnoopOpen() {
  char path[BTSNOOP_PATH_MAX];
  const time_t now = time(nullptr);
  btsnoop_build_path(path, now == static_cast<time_t>(-1) ? nullptr : &now);
  return btsnoop_open_path(path);
}

int DispBtSnoopClose() {
  GKI_disable();
  const int fd = hci_btsnoop_fd.exchange(-1);
  GKI_enable();
  if (fd >= 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "DispBtSnoopClose: Closing snoop log file\n");
    close(fd);
  }
  return 0;
}

int DispBtSnoopIsOpen() {
  GKI_disable();
  const int fd = hci_btsnoop_fd.load();
  GKI_enable();
  __android_log_print(ANDROID_LOG_ERROR, kTag, "DispBtSnoopIsOpen: snoop fd = %d\n", fd);
  return fd >= 0 ? 1 : 0;
}

int DispBtSnoopInitFromProperty() {
  char value[PROPERTY_VALUE_MAX];
  property_get(BTSNOOP_CAPTURE_PROPERTY, value, "0");
  if (strcmp(value, "1") != 0) return 0;
  return DispBtSnoopOpen();
}

void DispBtSnoopCmd(const uint8_t* p_pkt, uint16_t avail) {
  btsnoop_debug("DispBtSnoopCmd");
  if (p_pkt == nullptr || btsnoop_closed()) return;
  // Opcode (2), parameter length (1), parameters.
  zml::ByteReader r(p_pkt, avail);
  r.skip(2);
  const uint8_t param_len = r.u8();
  const uint32_t data_len = r.ok() ? 3u + param_len : avail;
  btsnoop_append(kH4Command, BTSNOOP_FLAG_CMD_EVT, p_pkt, avail, data_len);
}

void DispBtSnoopEvt(const uint8_t* p_pkt, uint16_t avail) {
  btsnoop_debug("DispBtSnoopEvt");
  if (p_pkt == nullptr || btsnoop_closed()) return;
  // Event code (1), parameter length (1), parameters.
  zml::ByteReader r(p_pkt, avail);
  r.skip(1);
  const uint8_t param_len = r.u8();
  const uint32_t data_len = r.ok() ? 2u + param_len : avail;
  btsnoop_append(kH4Event, BTSNOOP_FLAG_CMD_EVT | BTSNOOP_FLAG_RCVD, p_pkt, avail, data_len);
}

void DispBtSnoopAclData(const uint8_t* p_pkt, uint16_t avail, BOOLEAN is_rcvd) {
  btsnoop_debug("DispBtSnoopAcldata");
  if (p_pkt == nullptr || btsnoop_closed()) return;
  // Handle and flags (2), data length (2, least significant byte first), data.
  zml::ByteReader r(p_pkt, avail);
  r.skip(2);
  const uint16_t acl_len = r.le16();
  const uint32_t data_len = r.ok() ? 4u + acl_len : avail;
  btsnoop_append(kH4Acl, is_rcvd ? BTSNOOP_FLAG_RCVD : 0, p_pkt, avail, data_len);
}

void DispBtSnoopAclWire(const uint8_t* p_hdr, const uint8_t* p_payload, uint16_t payload_len, BOOLEAN is_rcvd) {
  if (p_hdr == nullptr || btsnoop_closed()) return;
  // Header and payload are one record; a payload beyond the room here is
  // recorded cut short (its original length stays whole).
  uint8_t pkt[4 + GKI_BUF3_SIZE];
  const uint16_t room = static_cast<uint16_t>(sizeof(pkt) - 4);
  const uint16_t kept = p_payload ? (payload_len < room ? payload_len : room) : 0;
  std::memcpy(pkt, p_hdr, 4);
  if (kept) std::memcpy(pkt + 4, p_payload, kept);
  btsnoop_append(kH4Acl, is_rcvd ? BTSNOOP_FLAG_RCVD : 0, pkt, static_cast<uint16_t>(4 + kept), 4u + payload_len);
}

void DispBtSnoopScoData(const uint8_t* p_pkt, uint16_t avail, BOOLEAN is_rcvd) {
  btsnoop_debug("DispBtSnoopScodata");
  if (p_pkt == nullptr || btsnoop_closed()) return;
  // Handle and flags (2), data length (1), data.
  zml::ByteReader r(p_pkt, avail);
  r.skip(2);
  const uint8_t sco_len = r.u8();
  const uint32_t data_len = r.ok() ? 3u + sco_len : avail;
  btsnoop_append(kH4Sco, is_rcvd ? BTSNOOP_FLAG_RCVD : 0, p_pkt, avail, data_len);
}
