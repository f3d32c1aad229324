// The patch-RAM download module in its least form: it runs in the stack task
// when the bring-up calls it there and reads the patch file directly (the
// file-system call-outs join later), one HCD record or one 250-byte raw
// block at a time, each handed to the loader when the loader asks for data.
//
// HCD files (the path ends in ".hcd"): each record is {opcode u16, parameter
// length u8, parameters}. A record whose header or parameters run past the
// end of the file fails the download; a record without parameters is handed
// on as it is.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/prm/bta_prm_api.h"
#include "main/trace.h"
#include "transport/qrx700_prm.h"

namespace {

constexpr uint16_t BTA_PRM_HCD_BUF_LEN = 260;
constexpr uint16_t BTA_PRM_BIN_BUF_LEN = 250;
constexpr uint8_t BTA_PRM_HCD_HDR_LEN = 3;

struct tBTA_PRM_CB {
  tBTA_PRM_CBACK p_cback;
  uint32_t file_size;
  uint32_t bytes_done;
  uint32_t ram_addr;
  int fd;
  uint8_t buf[BTA_PRM_HCD_BUF_LEN];
  uint16_t buf_len;
  uint8_t app_id;
  uint8_t is_hcd;
};
tBTA_PRM_CB bta_prm_cb{nullptr, 0, 0, 0, -1, {}, 0, 0, 0};

void bta_prm_close() {
  if (bta_prm_cb.fd >= 0) close(bta_prm_cb.fd);
  bta_prm_cb.fd = -1;
}

// Ends the download and reports status once.
void bta_prm_finish(uint8_t status) {
  bta_prm_close();
  tBTA_PRM_CBACK p_cback = bta_prm_cb.p_cback;
  bta_prm_cb.p_cback = nullptr;
  bta_prm_cb.file_size = 0;
  bta_prm_cb.bytes_done = 0;
  if (p_cback) p_cback(status);
}

// Reads exactly n bytes unless the file ends first; the count read, -1 on error.
ssize_t bta_prm_read(uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(bta_prm_cb.fd, p + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

void bta_prm_launch() {
  bta_prm_close();
  if (!QRX700_PrmLaunchRam()) bta_prm_finish(BTA_PRM_FAILURE);
}

void bta_prm_next_block() {
  std::memset(bta_prm_cb.buf, 0, sizeof(bta_prm_cb.buf));
  if (bta_prm_cb.bytes_done >= bta_prm_cb.file_size) {
    bta_prm_launch();
    return;
  }
  if (bta_prm_cb.is_hcd) {
    const ssize_t hdr = bta_prm_read(bta_prm_cb.buf, BTA_PRM_HCD_HDR_LEN);
    if (hdr != BTA_PRM_HCD_HDR_LEN) {
      APPL_TRACE_ERROR("bta_prm: patch record header cut short (%d bytes)", static_cast<int>(hdr));
      bta_prm_finish(BTA_PRM_FAILURE);
      return;
    }
    const uint8_t plen = bta_prm_cb.buf[2];
    const ssize_t got = plen ? bta_prm_read(bta_prm_cb.buf + BTA_PRM_HCD_HDR_LEN, plen) : 0;
    if (got != plen) {
      APPL_TRACE_ERROR("bta_prm: patch record claims %u parameter bytes, %d remain", plen, static_cast<int>(got));
      bta_prm_finish(BTA_PRM_FAILURE);
      return;
    }
    bta_prm_cb.bytes_done += BTA_PRM_HCD_HDR_LEN + plen;
    // The whole record, header included, is the block.
    if (!QRX700_PrmLoadData(bta_prm_cb.buf, static_cast<uint16_t>(BTA_PRM_HCD_HDR_LEN + plen)))
      bta_prm_finish(BTA_PRM_FAILURE);
    return;
  }
  const ssize_t got = bta_prm_read(bta_prm_cb.buf, bta_prm_cb.buf_len);
  if (got < 0) {
    bta_prm_finish(BTA_PRM_FAILURE);
    return;
  }
  if (got == 0) {
    bta_prm_launch();  // end of file
    return;
  }
  bta_prm_cb.bytes_done += static_cast<uint32_t>(got);
  if (!QRX700_PrmLoadData(bta_prm_cb.buf, static_cast<uint16_t>(got))) bta_prm_finish(BTA_PRM_FAILURE);
}

void bta_lower_level_prm_cback(uint8_t status, uint32_t, uint16_t) {
  APPL_TRACE_EVENT("bta_lower_level_prm_cback status 0x%x", status);
  switch (status) {
    case QRX700_PRM_STS_CONTINUE:
      bta_prm_next_block();
      break;
    case QRX700_PRM_STS_COMPLETE:
      bta_prm_finish(BTA_PRM_SUCCESS);
      break;
    case QRX700_PRM_STS_ABORT:
      bta_prm_finish(BTA_PRM_FAILURE);
      break;
    default:
      break;
  }
}

bool ends_with(const char* s, const char* suffix) {
  const size_t n = std::strlen(s), m = std::strlen(suffix);
  return n >= m && std::strcmp(s + n - m, suffix) == 0;
}

}  // namespace

int bta_prm_open_fw_file(const char* p_path) {
  if (p_path == nullptr || p_path[0] == '\0') return -1;
  const int fd = open(p_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Where the opened file really is, after every link and "..".
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char real[PATH_MAX];
  const ssize_t n = readlink(link, real, sizeof(real) - 1);
  char root[PATH_MAX];
  struct stat st;
  bool inside = false;
  if (n > 0 && realpath(BTA_PRM_FW_DIR, root) != nullptr && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    real[n] = '\0';
    const size_t root_len = std::strlen(root);
    inside = std::strncmp(real, root, root_len) == 0 && real[root_len] == '/';
  }
  if (!inside) {
    APPL_TRACE_ERROR("bta_prm: patch file %s is not a file inside %s: refused", p_path, BTA_PRM_FW_DIR);
    close(fd);
    return -1;
  }
  return fd;
}

void BTA_PatchRam(tBTA_PRM_CBACK p_cback, const char* p_path, uint8_t fs_app_id, uint32_t ram_addr) {
  bta_prm_close();
  bta_prm_cb = tBTA_PRM_CB{nullptr, 0, 0, 0, -1, {}, 0, 0, 0};
  bta_prm_cb.p_cback = p_cback;
  bta_prm_cb.app_id = fs_app_id;
  bta_prm_cb.ram_addr = ram_addr;
  if (p_path == nullptr) {
    // The built-in patch is empty: nothing to download.
    bta_prm_finish(BTA_PRM_FAILURE);
    return;
  }
  bta_prm_cb.is_hcd = ends_with(p_path, ".hcd") ? 1 : 0;
  bta_prm_cb.buf_len = bta_prm_cb.is_hcd ? BTA_PRM_HCD_BUF_LEN : BTA_PRM_BIN_BUF_LEN;
  bta_prm_cb.fd = bta_prm_open_fw_file(p_path);
  struct stat st;
  if (bta_prm_cb.fd < 0 || fstat(bta_prm_cb.fd, &st) != 0) {
    bta_prm_finish(BTA_PRM_FAILURE);
    return;
  }
  bta_prm_cb.file_size = static_cast<uint32_t>(st.st_size);
  QRX700_PrmInit(bta_lower_level_prm_cback, FALSE, ram_addr,
                 bta_prm_cb.is_hcd ? QRX700_PRM_FORMAT_HCD : QRX700_PRM_FORMAT_BIN);
}
