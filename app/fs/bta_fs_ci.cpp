// File-system call-ins: each answer of an asynchronous file-system call-out
// is copied into a message whose event is the one the calling module chose,
// and posted to the stack task, so that it reaches the caller's own event
// handler after its current handler has returned. Any thread.
#include <cstring>

#include "app/fs/bta_fs_api.h"
#include "app/sys/bta_sys.h"
#include "kernel/gki.h"

namespace {

constexpr tBTA_FS_CFG bta_fs_cfg = {256, 294, '/'};

template <typename T>
T* bta_fs_ci_msg(uint16_t evt) {
  auto* p_msg = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (p_msg == nullptr) return nullptr;
  std::memset(p_msg, 0, sizeof(T));
  p_msg->hdr.event = evt;
  return p_msg;
}

}  // namespace

const tBTA_FS_CFG* const p_bta_fs_cfg = &bta_fs_cfg;

void bta_fs_ci_open(int32_t fd, uint16_t status, uint32_t file_size, uint16_t evt) {
  auto* p_msg = bta_fs_ci_msg<tBTA_FS_CI_OPEN_EVT>(evt);
  if (p_msg == nullptr) return;
  p_msg->status = status;
  p_msg->file_size = file_size;
  p_msg->fd = fd;
  p_msg->reserved = 0;
  bta_sys_sendmsg(p_msg);
}

void bta_fs_ci_read(int32_t fd, uint16_t num_bytes_read, uint16_t status, uint16_t evt) {
  auto* p_msg = bta_fs_ci_msg<tBTA_FS_CI_READ_EVT>(evt);
  if (p_msg == nullptr) return;
  p_msg->status = status;
  p_msg->fd = fd;
  p_msg->num_read = num_bytes_read;
  bta_sys_sendmsg(p_msg);
}

void bta_fs_ci_write(int32_t fd, uint16_t status, uint16_t evt) {
  auto* p_msg = bta_fs_ci_msg<tBTA_FS_CI_WRITE_EVT>(evt);
  if (p_msg == nullptr) return;
  p_msg->status = status;
  p_msg->fd = fd;
  bta_sys_sendmsg(p_msg);
}

void bta_fs_ci_direntry(uint16_t status, uint16_t evt) {
  if (evt == BTA_FS_CI_DIRENTRY_DEFAULT_EVT) evt = BTA_FTS_CI_DIRENTRY_EVT;
  auto* p_msg = bta_fs_ci_msg<tBTA_FS_CI_GETDIR_EVT>(evt);
  if (p_msg == nullptr) return;
  p_msg->status = status;
  bta_sys_sendmsg(p_msg);
}
