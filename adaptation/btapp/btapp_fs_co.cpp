// File-system call-outs on POSIX files: each asynchronous call answers
// through its call-in before it returns (the answer is still a message, so
// the caller sees it after its handler has returned). A patch download
// (application id 20) opens only regular files inside the firmware folder.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "adaptation/btapp/btapp_fs.h"
#include "app/fs/bta_fs_api.h"
#include "main/trace.h"

namespace {

constexpr mode_t BTAPP_FS_FILE_MODE = 0666;  // before the daemon's umask
constexpr mode_t BTAPP_FS_DIR_MODE = 0777;

tBTA_FS_CO_STATUS btapp_fs_status_of(int err) {
  return (err == EACCES || err == EPERM || err == EROFS) ? BTA_FS_CO_EACCES : BTA_FS_CO_FAIL;
}

// Open folder of the directory listing (one listing at a time).
DIR* btapp_fs_dir = nullptr;

int btapp_fs_remove_tree(const char* p_path) {
  DIR* dir = opendir(p_path);
  if (dir == nullptr) return -1;
  int rc = 0;
  while (const dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    char child[PATH_MAX];
    if (std::snprintf(child, sizeof(child), "%s/%s", p_path, e->d_name) >= static_cast<int>(sizeof(child))) {
      rc = -1;
      continue;
    }
    struct stat st;
    if (lstat(child, &st) != 0) {
      rc = -1;
    } else if (S_ISDIR(st.st_mode)) {
      if (btapp_fs_remove_tree(child) != 0) rc = -1;
    } else if (unlink(child) != 0) {
      rc = -1;
    }
  }
  closedir(dir);
  if (rc == 0 && rmdir(p_path) != 0) rc = -1;
  return rc;
}

}  // namespace

int btapp_fs_open_fw_file(const char* p_path) {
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
  if (n > 0 && realpath(BTAPP_FS_FW_DIR, root) != nullptr && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    real[n] = '\0';
    const size_t root_len = std::strlen(root);
    inside = std::strncmp(real, root, root_len) == 0 && real[root_len] == '/';
  }
  if (!inside) {
    APPL_TRACE_ERROR("btapp_fs: patch file %s is not a file inside %s: refused", p_path, BTAPP_FS_FW_DIR);
    close(fd);
    return -1;
  }
  return fd;
}

void bta_fs_co_open(const char* p_path, int oflags, uint32_t size, uint16_t evt, uint8_t app_id) {
  (void)size;
  int fd;
  if (app_id == BTAPP_FS_PRM_APP_ID) {
    // Patch files are read only, and only from the firmware folder.
    fd = (oflags & (BTA_FS_O_WRONLY | BTA_FS_O_RDWR | BTA_FS_O_CREAT)) ? -1 : btapp_fs_open_fw_file(p_path);
    if (fd < 0) {
      bta_fs_ci_open(BTA_FS_INVALID_FD, BTA_FS_CO_FAIL, 0, evt);
      return;
    }
  } else {
    fd = open(p_path, oflags | O_CLOEXEC, BTAPP_FS_FILE_MODE);
    if (fd < 0) {
      bta_fs_ci_open(BTA_FS_INVALID_FD, btapp_fs_status_of(errno), 0, evt);
      return;
    }
  }
  struct stat st;
  const uint32_t file_size = fstat(fd, &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0;
  bta_fs_ci_open(fd, BTA_FS_CO_OK, file_size, evt);
}

void bta_fs_co_read(int32_t fd, uint8_t* p_buf, uint16_t nbytes, uint16_t evt, uint8_t, uint8_t) {
  uint16_t got = 0;
  while (got < nbytes) {
    const ssize_t r = read(fd, p_buf + got, nbytes - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      bta_fs_ci_read(fd, got, BTA_FS_CO_FAIL, evt);
      return;
    }
    if (r == 0) break;
    got = static_cast<uint16_t>(got + r);
  }
  bta_fs_ci_read(fd, got, got < nbytes ? BTA_FS_CO_EOF : BTA_FS_CO_OK, evt);
}

void bta_fs_co_write(int32_t fd, const uint8_t* p_buf, uint16_t nbytes, uint16_t evt, uint8_t, uint8_t) {
  uint16_t done = 0;
  while (done < nbytes) {
    const ssize_t w = write(fd, p_buf + done, nbytes - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      bta_fs_ci_write(fd, BTA_FS_CO_FAIL, evt);
      return;
    }
    done = static_cast<uint16_t>(done + w);
  }
  bta_fs_ci_write(fd, BTA_FS_CO_OK, evt);
}

void bta_fs_co_getdirentry(const char* p_path, BOOLEAN first_item, tBTA_FS_DIRENT* p_entry, uint16_t evt, uint8_t) {
  if (first_item) {
    if (btapp_fs_dir != nullptr) closedir(btapp_fs_dir);
    btapp_fs_dir = opendir(p_path);
  }
  if (btapp_fs_dir == nullptr) {
    bta_fs_ci_direntry(BTA_FS_CO_FAIL, evt);
    return;
  }
  while (const dirent* e = readdir(btapp_fs_dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    char full[PATH_MAX];
    struct stat st;
    if (std::snprintf(full, sizeof(full), "%s/%s", p_path, e->d_name) >= static_cast<int>(sizeof(full)) ||
        lstat(full, &st) != 0)
      continue;
    std::snprintf(p_entry->p_name, p_bta_fs_cfg->max_file_len + 1u, "%s", e->d_name);
    p_entry->mode = static_cast<uint8_t>((S_ISDIR(st.st_mode) ? BTA_FS_A_DIR : 0) |
                                         ((st.st_mode & S_IWUSR) ? 0 : BTA_FS_A_RDONLY));
    p_entry->filesize = S_ISDIR(st.st_mode) ? 0 : static_cast<uint32_t>(st.st_size);
    struct tm tm_utc;
    gmtime_r(&st.st_mtime, &tm_utc);
    std::strftime(p_entry->crtime, sizeof(p_entry->crtime), "%Y%m%dT%H%M%SZ", &tm_utc);
    bta_fs_ci_direntry(BTA_FS_CO_OK, evt);
    return;
  }
  closedir(btapp_fs_dir);
  btapp_fs_dir = nullptr;
  bta_fs_ci_direntry(BTA_FS_CO_EODIR, evt);
}

tBTA_FS_CO_STATUS bta_fs_co_close(int32_t fd, uint8_t) {
  return close(fd) == 0 ? BTA_FS_CO_OK : BTA_FS_CO_FAIL;
}

void bta_fs_co_seek(int32_t fd, int32_t offset, int16_t origin, uint8_t) { lseek(fd, offset, origin); }

tBTA_FS_CO_STATUS bta_fs_co_access(const char* p_path, int mode, BOOLEAN* p_is_dir, uint8_t) {
  struct stat st;
  if (stat(p_path, &st) != 0) return BTA_FS_CO_FAIL;
  if (p_is_dir) *p_is_dir = S_ISDIR(st.st_mode) ? TRUE : FALSE;
  int amode = F_OK;
  if (mode == BTA_FS_ACC_READ) amode = R_OK;
  if (mode == BTA_FS_ACC_RDWR) amode = R_OK | W_OK;
  return access(p_path, amode) == 0 ? BTA_FS_CO_OK : BTA_FS_CO_EACCES;
}

tBTA_FS_CO_STATUS bta_fs_co_mkdir(const char* p_path, uint8_t) {
  return mkdir(p_path, BTAPP_FS_DIR_MODE) == 0 ? BTA_FS_CO_OK : btapp_fs_status_of(errno);
}

tBTA_FS_CO_STATUS bta_fs_co_rmdir(const char* p_path, uint8_t) {
  if (rmdir(p_path) == 0) return BTA_FS_CO_OK;
  if (errno == ENOTEMPTY || errno == EEXIST) return btapp_fs_remove_tree(p_path) == 0 ? BTA_FS_CO_OK : BTA_FS_CO_FAIL;
  return btapp_fs_status_of(errno);
}

tBTA_FS_CO_STATUS bta_fs_co_unlink(const char* p_path, uint8_t) {
  return unlink(p_path) == 0 ? BTA_FS_CO_OK : btapp_fs_status_of(errno);
}

void bta_fs_co_setdir(const char* p_path, uint8_t app_id) {
  APPL_TRACE_EVENT("bta_fs_co_setdir: app %d now in %s", app_id, p_path);
}
