// File-system call-outs on POSIX files: each asynchronous call answers
// through its call-in before it returns (the answer is still a message, so
// the caller sees it after its handler has returned).
//
// Every path is confined to the root folder set for the caller's
// application id: the folder part is resolved and must lie inside the root,
// the last component is reached from that opened folder without following a
// link (openat and friends with O_NOFOLLOW / AT_SYMLINK_NOFOLLOW), so a link
// swapped in after the check cannot lead outside either. A patch download
// (application id 20) opens only regular files inside the firmware folder.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "adaptation/btapp/btapp_fs.h"
#include "app/fs/bta_fs_api.h"
#include "kernel/log_text.h"
#include "main/trace.h"

namespace {

// Created files are read and written by the daemon's user and group only;
// folders can also be entered by them.
constexpr mode_t BTAPP_FS_FILE_MODE = 0660;
constexpr mode_t BTAPP_FS_DIR_MODE = 0770;

// File-system type for which every access check passes (FAT).
constexpr long BTAPP_FS_FAT_MAGIC = 0x4D44;

// Deepest folder nesting the recursive delete walks into (one descriptor a
// level).
constexpr int BTAPP_FS_MAX_DEL_DEPTH = 64;

// ---------------------------------------------------------------------------
// Root folders per application id.

struct tBTAPP_FS_ROOT {
  bool in_use;
  uint8_t app_id;
  char path[PATH_MAX];  // resolved, no trailing '/'
};

std::mutex btapp_fs_root_mutex;
tBTAPP_FS_ROOT btapp_fs_roots[BTAPP_FS_MAX_ROOTS];

bool btapp_fs_get_root(uint8_t app_id, char* p_out) {
  std::lock_guard<std::mutex> lock(btapp_fs_root_mutex);
  for (const auto& r : btapp_fs_roots) {
    if (r.in_use && r.app_id == app_id) {
      std::memcpy(p_out, r.path, sizeof(r.path));
      return true;
    }
  }
  return false;
}

// p_real lies inside p_root or is p_root itself.
bool btapp_fs_is_inside(const char* p_real, const char* p_root, bool allow_root) {
  const size_t n = std::strlen(p_root);
  if (std::strcmp(p_root, "/") == 0) return allow_root || std::strcmp(p_real, "/") != 0;
  if (std::strncmp(p_real, p_root, n) != 0) return false;
  if (p_real[n] == '\0') return allow_root;
  return p_real[n] == '/';
}

// Where an open descriptor really is.
bool btapp_fs_fd_path(int fd, char* p_out, size_t size) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, p_out, size - 1);
  if (n <= 0) return false;
  p_out[n] = '\0';
  return true;
}

// A path of a call-out taken apart: the opened folder that holds its last
// component, and that component. For the root itself the folder is the root
// and the name ".".
struct tBTAPP_FS_TARGET {
  int dirfd = -1;
  char name[NAME_MAX + 1] = {};
  bool is_root = false;
  ~tBTAPP_FS_TARGET() {
    if (dirfd >= 0) close(dirfd);
  }
};

// Opens a resolved folder and checks that it still is inside the root once
// open (a component swapped for a link between the two steps shows there).
int btapp_fs_open_dir_inside(const char* p_real, const char* p_root, bool allow_root) {
  const int fd = open(p_real, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  char where[PATH_MAX];
  if (!btapp_fs_fd_path(fd, where, sizeof(where)) || !btapp_fs_is_inside(where, p_root, allow_root)) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

// Resolves a call-out's path. Returns 0, 1 (no root for the id, a path that
// cannot be resolved) or 2 (outside the root).
tBTA_FS_CO_STATUS btapp_fs_resolve(const char* p_path, uint8_t app_id, tBTAPP_FS_TARGET* p_t) {
  char root[PATH_MAX];
  if (p_path == nullptr || p_path[0] != '/') return BTA_FS_CO_FAIL;
  if (!btapp_fs_get_root(app_id, root)) {
    APPL_TRACE_ERROR("[CO] no root folder for app id %d: [%s] refused", app_id, p_path);
    return BTA_FS_CO_FAIL;
  }
  char path[PATH_MAX];
  if (std::snprintf(path, sizeof(path), "%s", p_path) >= static_cast<int>(sizeof(path))) return BTA_FS_CO_FAIL;
  size_t len = std::strlen(path);
  while (len > 1 && path[len - 1] == '/') path[--len] = '\0';

  // The root itself.
  char real[PATH_MAX];
  if (realpath(path, real) != nullptr && std::strcmp(real, root) == 0) {
    p_t->dirfd = btapp_fs_open_dir_inside(real, root, true);
    if (p_t->dirfd < 0) return BTA_FS_CO_FAIL;
    std::strcpy(p_t->name, ".");
    p_t->is_root = true;
    return BTA_FS_CO_OK;
  }

  char* p_slash = std::strrchr(path, '/');
  const char* p_last = p_slash + 1;
  if (p_last[0] == '\0' || std::strcmp(p_last, ".") == 0 || std::strcmp(p_last, "..") == 0 ||
      std::strlen(p_last) > NAME_MAX) {
    APPL_TRACE_ERROR("[CO] path [%s] refused: no plain last component", p_path);
    return BTA_FS_CO_EACCES;
  }
  std::strcpy(p_t->name, p_last);
  if (p_slash == path)
    std::strcpy(real, "/");
  else {
    *p_slash = '\0';
    if (realpath(path, real) == nullptr) return BTA_FS_CO_FAIL;
  }
  if (!btapp_fs_is_inside(real, root, true)) {
    APPL_TRACE_ERROR("[CO] path [%s] refused: outside the root folder %s", p_path, root);
    return BTA_FS_CO_EACCES;
  }
  p_t->dirfd = btapp_fs_open_dir_inside(real, root, true);
  if (p_t->dirfd < 0) return errno == EACCES ? BTA_FS_CO_EACCES : BTA_FS_CO_FAIL;
  return BTA_FS_CO_OK;
}

// The access rule on a status already read: FAT passes, mode 0 passes, modes
// 4 and 6 look at the owner bits when the owner is the daemon's user, else at
// the others' bits. Group bits are never consulted.
tBTA_FS_CO_STATUS btapp_fs_check_mode(const struct stat& st, int fd_for_fs, int mode) {
  struct statfs fs;
  if (fstatfs(fd_for_fs, &fs) != 0) return BTA_FS_CO_FAIL;
  if (fs.f_type == BTAPP_FS_FAT_MAGIC) return BTA_FS_CO_OK;
  const bool own = st.st_uid == BTAPP_FS_OWNER_ID;
  bool ok = true;
  if (mode == BTA_FS_ACC_READ) ok = (st.st_mode & (own ? S_IRUSR : S_IROTH)) != 0;
  if (mode == BTA_FS_ACC_RDWR) {
    const mode_t want = own ? (S_IRUSR | S_IWUSR) : (S_IROTH | S_IWOTH);
    ok = (st.st_mode & want) == want;
  }
  if (!ok) {
    APPL_TRACE_ERROR("*************FTP- Access Failed **********");
    return BTA_FS_CO_EACCES;
  }
  return BTA_FS_CO_OK;
}

// The mode-6 rule on the folder that holds a target.
tBTA_FS_CO_STATUS btapp_fs_check_parent(const tBTAPP_FS_TARGET& t) {
  struct stat st;
  if (fstat(t.dirfd, &st) != 0) return BTA_FS_CO_FAIL;
  return btapp_fs_check_mode(st, t.dirfd, BTA_FS_ACC_RDWR);
}

// Removes everything inside the open folder fd, then closes it. Links are
// removed, never followed; every entry is reached from its folder's
// descriptor.
int btapp_fs_del_contents(int fd, int depth) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return -1;
  }
  int rc = 0;
  while (rc == 0) {
    errno = 0;
    const dirent* e = readdir(dir);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      APPL_TRACE_ERROR("lstat failed for path:%s", e->d_name);
      rc = -1;
    } else if (!S_ISDIR(st.st_mode)) {
      if (unlinkat(fd, e->d_name, 0) != 0) {
        APPL_TRACE_ERROR("unlink failed for path:%s", e->d_name);
        rc = -1;
      }
    } else if (depth >= BTAPP_FS_MAX_DEL_DEPTH) {
      APPL_TRACE_ERROR("d_name %s nested too deep", e->d_name);
      errno = EMLINK;
      rc = -1;
    } else {
      const int sub = openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || btapp_fs_del_contents(sub, depth + 1) != 0 || unlinkat(fd, e->d_name, AT_REMOVEDIR) != 0) {
        rc = -1;
      }
    }
  }
  const int saved = errno;
  closedir(dir);
  errno = saved;
  return rc;
}

// Recursive delete of the folder name inside the open folder dirfd.
int del_path(int dirfd, const char* p_name) {
  const int fd = openat(dirfd, p_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    APPL_TRACE_ERROR("opendir failed on path:%s", p_name);
    return -1;
  }
  if (btapp_fs_del_contents(fd, 1) != 0) return -1;
  const int rc = unlinkat(dirfd, p_name, AT_REMOVEDIR);
  APPL_TRACE_DEBUG("rmdir return:%d for path:%s", rc, p_name);
  return rc;
}

// ---------------------------------------------------------------------------
// Browse list of the folder listing (one listing at a time, stack task).
char* p_brlist_buf = nullptr;

void btapp_fs_free_brlist() {
  std::free(p_brlist_buf);
  p_brlist_buf = nullptr;
}

void btapp_fs_load_brlist() {
  btapp_fs_free_brlist();
  char path[PATH_MAX];
  std::snprintf(path, sizeof(path), "%s/%s", BTAPP_FS_BRLIST_DIR, BTAPP_FS_BRLIST_FILE);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  // The whole list is loaded: a file missing from a cut list is never
  // offered, and nothing would say so.
  struct stat st {};
  size_t size = 0;
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) size = static_cast<size_t>(st.st_size);
  if (size > BTAPP_FS_BRLIST_MAX) {
    APPL_TRACE_ERROR("btapp_fs: browse list of %zu bytes read up to %zu bytes", size, BTAPP_FS_BRLIST_MAX);
    size = BTAPP_FS_BRLIST_MAX;
  }
  // A leading line break, the list, and a terminator.
  auto* p_buf = fd >= 0 ? static_cast<char*>(std::calloc(1, size + 2)) : nullptr;
  ssize_t got = 0;
  if (p_buf != nullptr) {
    p_buf[0] = '\n';
    size_t have = 0;
    while (have < size) {
      const ssize_t r = read(fd, p_buf + 1 + have, size - have);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      have += static_cast<size_t>(r);
    }
    got = static_cast<ssize_t>(have);
  }
  if (fd >= 0) close(fd);
  if (got <= 0) {
    APPL_TRACE_EVENT("bta_fs_co_get_browselist open %s error. or NO browse list for this directory.", path);
    std::free(p_buf);
    return;
  }
  p_brlist_buf = p_buf;
}

// A file is listed when its name is a whole line of the browse list.
bool btapp_fs_in_brlist(const char* p_name) {
  if (p_brlist_buf == nullptr || std::strlen(p_brlist_buf) <= std::strlen(p_name)) return false;
  char line[304];
  if (std::snprintf(line, sizeof(line), "%s%s%s", "\n", p_name, "\n") >= static_cast<int>(sizeof(line)))
    return false;
  return std::strstr(p_brlist_buf, line) != nullptr;
}

void btapp_fs_end_listing(tBTA_FS_DIRENT* p_entry) {
  if (p_entry->p_handle != nullptr) closedir(static_cast<DIR*>(p_entry->p_handle));
  p_entry->p_handle = nullptr;
  btapp_fs_free_brlist();
}

void btapp_fs_not_implemented(const char* p_name) { APPL_TRACE_ERROR("[CO] %s - NOT implemented", p_name); }

}  // namespace

// ---------------------------------------------------------------------------

bool btapp_fs_set_root(uint8_t app_id, const char* p_root) {
  char real[PATH_MAX];
  if (p_root == nullptr || realpath(p_root, real) == nullptr) {
    APPL_TRACE_ERROR("btapp_fs: root folder [%s] of app id %d cannot be resolved", p_root ? p_root : "", app_id);
    btapp_fs_clear_root(app_id);
    return false;
  }
  std::lock_guard<std::mutex> lock(btapp_fs_root_mutex);
  tBTAPP_FS_ROOT* p_free = nullptr;
  for (auto& r : btapp_fs_roots) {
    if (r.in_use && r.app_id == app_id) {
      p_free = &r;
      break;
    }
    if (!r.in_use && p_free == nullptr) p_free = &r;
  }
  if (p_free == nullptr) return false;
  p_free->in_use = true;
  p_free->app_id = app_id;
  std::memcpy(p_free->path, real, sizeof(real));
  return true;
}

void btapp_fs_clear_root(uint8_t app_id) {
  std::lock_guard<std::mutex> lock(btapp_fs_root_mutex);
  for (auto& r : btapp_fs_roots) {
    if (r.in_use && r.app_id == app_id) r.in_use = false;
  }
}

int btapp_fs_open_fw_file(const char* p_path) {
  if (p_path == nullptr || p_path[0] == '\0') return -1;
  const int fd = open(p_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Where the opened file really is, after every link and "..".
  char real[PATH_MAX];
  char root[PATH_MAX];
  struct stat st;
  bool inside = false;
  if (btapp_fs_fd_path(fd, real, sizeof(real)) && realpath(BTAPP_FS_FW_DIR, root) != nullptr &&
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    inside = btapp_fs_is_inside(real, root, false);
  }
  if (!inside) {
    APPL_TRACE_ERROR("btapp_fs: patch file %s is not a file inside %s: refused", p_path, BTAPP_FS_FW_DIR);
    close(fd);
    return -1;
  }
  return fd;
}

int bta_fs_convert_bta_oflags(int bta_oflags) {
  int flags = O_RDONLY;
  if (bta_oflags & BTA_FS_O_RDWR)
    flags = O_RDWR;
  else if (bta_oflags & BTA_FS_O_WRONLY)
    flags = O_WRONLY;
  if (bta_oflags & BTA_FS_O_CREAT) flags |= O_CREAT;
  if (bta_oflags & BTA_FS_O_EXCL) flags |= O_EXCL;
  if (bta_oflags & BTA_FS_O_TRUNC) flags |= O_TRUNC;
  return flags;
}

void bta_fs_co_open(const char* p_path, int oflags, uint32_t size, uint16_t evt, uint8_t app_id) {
  (void)size;
  if (app_id == BTAPP_FS_PRM_APP_ID) {
    // Patch files are read only, and only from the firmware folder.
    const int fd = (oflags & (BTA_FS_O_WRONLY | BTA_FS_O_RDWR | BTA_FS_O_CREAT)) ? -1 : btapp_fs_open_fw_file(p_path);
    struct stat st;
    if (fd < 0)
      bta_fs_ci_open(BTA_FS_INVALID_FD, BTA_FS_CO_FAIL, 0, evt);
    else
      bta_fs_ci_open(fd, BTA_FS_CO_OK, fstat(fd, &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0, evt);
    return;
  }
  tBTAPP_FS_TARGET t;
  tBTA_FS_CO_STATUS status = btapp_fs_resolve(p_path, app_id, &t);
  int fd = BTA_FS_INVALID_FD;
  uint32_t file_size = 0;
  if (status == BTA_FS_CO_OK && t.is_root) status = BTA_FS_CO_FAIL;
  if (status == BTA_FS_CO_OK) {
    const int flags = bta_fs_convert_bta_oflags(oflags);
    fd = openat(t.dirfd, t.name, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, BTAPP_FS_FILE_MODE);
    if (fd < 0) {
      // A link as the last component fails with ELOOP: no permission.
      status = (errno == EACCES || errno == ELOOP) ? BTA_FS_CO_EACCES : BTA_FS_CO_FAIL;
    } else {
      struct stat st;
      if (fstat(fd, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
          // Folders, devices and pipes are not files to transfer.
          close(fd);
          fd = BTA_FS_INVALID_FD;
          status = BTA_FS_CO_FAIL;
        } else {
          file_size = static_cast<uint32_t>(st.st_size);
          if (flags & O_CREAT) {
            if (fchown(fd, BTAPP_FS_OWNER_ID, BTAPP_FS_OWNER_ID) != 0) {
              // Only root may give a file away; the daemon's user owns it already.
            }
            APPL_TRACE_DEBUG("CHANGED OWNERSHIP SUCCESSFULLY");
          }
        }
      }
    }
  }
  APPL_TRACE_EVENT("[CO] bta_fs_co_open: handle:%d err:%d, flags:%x, app id:%d", fd, status, oflags, app_id);
  bta_fs_ci_open(fd, status, file_size, evt);
}

void bta_fs_co_read(int32_t fd, uint8_t* p_buf, uint16_t nbytes, uint16_t evt, uint8_t, uint8_t app_id) {
  uint16_t got = 0;
  while (got < nbytes) {
    const ssize_t r = read(fd, p_buf + got, nbytes - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      APPL_TRACE_ERROR("[CO] bta_fs_co_read: handle:%d error=%d app_id:%d", fd, errno, app_id);
      bta_fs_ci_read(fd, got, BTA_FS_CO_FAIL, evt);
      return;
    }
    if (r == 0) break;
    got = static_cast<uint16_t>(got + r);
  }
  bta_fs_ci_read(fd, got, got < nbytes ? BTA_FS_CO_EOF : BTA_FS_CO_OK, evt);
}

void bta_fs_co_write(int32_t fd, const uint8_t* p_buf, uint16_t nbytes, uint16_t evt, uint8_t, uint8_t) {
  // Every byte is written, or the write fails: a short write is no success.
  uint16_t done = 0;
  while (done < nbytes) {
    const ssize_t w = write(fd, p_buf + done, nbytes - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      APPL_TRACE_ERROR("[CO] bta_fs_co_write: handle:%d wrote %u of %u, error=%d", fd, done, nbytes, errno);
      bta_fs_ci_write(fd, BTA_FS_CO_FAIL, evt);
      return;
    }
    done = static_cast<uint16_t>(done + w);
  }
  bta_fs_ci_write(fd, BTA_FS_CO_OK, evt);
}

tBTA_FS_CO_STATUS bta_fs_co_close(int32_t fd, uint8_t) {
  return close(fd) == 0 ? BTA_FS_CO_OK : BTA_FS_CO_FAIL;
}

void bta_fs_co_seek(int32_t fd, int32_t offset, int16_t origin, uint8_t) { lseek(fd, offset, origin); }

tBTA_FS_CO_STATUS bta_fs_co_access(const char* p_path, int mode, BOOLEAN* p_is_dir, uint8_t app_id) {
  APPL_TRACE_DEBUG("BTA_FS_CO***********CHECKING ACCESS TO = %s", zml::LogText<>(p_path ? p_path : "").c_str());
  if (p_is_dir) *p_is_dir = FALSE;
  tBTAPP_FS_TARGET t;
  const tBTA_FS_CO_STATUS status = btapp_fs_resolve(p_path, app_id, &t);
  if (status != BTA_FS_CO_OK) return status;
  struct stat st;
  if (fstatat(t.dirfd, t.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    APPL_TRACE_DEBUG("stat() failed! ");
    return BTA_FS_CO_FAIL;
  }
  if (S_ISLNK(st.st_mode)) {
    APPL_TRACE_ERROR("[CO] bta_fs_co_access: [%s] is a link: refused", p_path);
    return BTA_FS_CO_EACCES;
  }
  if (p_is_dir) *p_is_dir = S_ISDIR(st.st_mode) ? TRUE : FALSE;
  if (mode != BTA_FS_ACC_READ && mode != BTA_FS_ACC_RDWR) mode = BTA_FS_ACC_EXIST;
  return btapp_fs_check_mode(st, t.dirfd, mode);
}

tBTA_FS_CO_STATUS bta_fs_co_mkdir(const char* p_path, uint8_t app_id) {
  tBTAPP_FS_TARGET t;
  tBTA_FS_CO_STATUS status = btapp_fs_resolve(p_path, app_id, &t);
  if (status == BTA_FS_CO_OK && (t.is_root || mkdirat(t.dirfd, t.name, BTAPP_FS_DIR_MODE) != 0)) {
    status = BTA_FS_CO_FAIL;
  }
  if (status != BTA_FS_CO_OK) {
    APPL_TRACE_ERROR("[CO] bta_fs_co_mkdir: error=%d, path [%s] app_id:%d", errno, p_path ? p_path : "", app_id);
    return BTA_FS_CO_FAIL;
  }
  if (fchownat(t.dirfd, t.name, BTAPP_FS_OWNER_ID, BTAPP_FS_OWNER_ID, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only root may give a folder away; the daemon's user owns it already.
  }
  return BTA_FS_CO_OK;
}

tBTA_FS_CO_STATUS bta_fs_co_rmdir(const char* p_path, uint8_t app_id) {
  tBTAPP_FS_TARGET t;
  tBTA_FS_CO_STATUS status = btapp_fs_resolve(p_path, app_id, &t);
  if (status != BTA_FS_CO_OK) return status;
  if (t.is_root) return BTA_FS_CO_EACCES;  // the root folder itself stays
  status = btapp_fs_check_parent(t);
  if (status != BTA_FS_CO_OK) {
    APPL_TRACE_ERROR("bta_fs_co_rmdir()::getAccess(dirName) FAILED");
    return status;
  }
  struct stat st;
  if (fstatat(t.dirfd, t.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    APPL_TRACE_ERROR("bta_fs_co_rmdir()::stat(p_path) FAILED");
    return BTA_FS_CO_FAIL;
  }
  status = btapp_fs_check_mode(st, t.dirfd, BTA_FS_ACC_RDWR);
  if (status != BTA_FS_CO_OK) {
    APPL_TRACE_ERROR("bta_fs_co_rmdir()::getAccess(p_path) FAILED");
    return status;
  }
  if (del_path(t.dirfd, t.name) != 0) {
    const int err = errno;
    APPL_TRACE_ERROR("bta_fs_co_rmdir():rmdir/del_path FAILED with err: %d", err);
    if (err == EACCES) return BTA_FS_CO_EACCES;
    if (err == ENOTEMPTY) return BTA_FS_CO_ENOTEMPTY;
    return BTA_FS_CO_FAIL;
  }
  return BTA_FS_CO_OK;
}

tBTA_FS_CO_STATUS bta_fs_co_unlink(const char* p_path, uint8_t app_id) {
  tBTAPP_FS_TARGET t;
  tBTA_FS_CO_STATUS status = btapp_fs_resolve(p_path, app_id, &t);
  if (status != BTA_FS_CO_OK) return status;
  struct stat st;
  if (t.is_root || fstatat(t.dirfd, t.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return BTA_FS_CO_FAIL;
  status = btapp_fs_check_parent(t);
  if (status != BTA_FS_CO_OK) return status;
  // A link is removed itself; a folder is not a file (EISDIR).
  if (unlinkat(t.dirfd, t.name, 0) == 0) return BTA_FS_CO_OK;
  return errno == EACCES ? BTA_FS_CO_EACCES : BTA_FS_CO_FAIL;
}

void bta_fs_co_getdirentry(const char* p_path, BOOLEAN first_item, tBTA_FS_DIRENT* p_entry, uint16_t evt,
                           uint8_t app_id) {
  if (first_item) {
    // The first entry is answered by the file-transfer server adapter once
    // the framework has answered the listing's access request.
    if (p_entry->p_handle != nullptr) btapp_fs_end_listing(p_entry);
    std::snprintf(p_entry->p_name, p_bta_fs_cfg->max_file_len + 1u, "%s", ".");
    p_entry->mode = BTA_FS_A_DIR;
    p_entry->filesize = 0;
    p_entry->crtime[0] = '\0';
    APPL_TRACE_EVENT("**BTA_FS_CO_USES_CUSTOM_BROWSELIST** Wait for AccessRsp(0) for bta_fs_ci_direntry");
    return;
  }
  DIR* dir = static_cast<DIR*>(p_entry->p_handle);
  if (dir == nullptr) {
    tBTAPP_FS_TARGET t;
    int fd = -1;
    struct stat st;
    if (btapp_fs_resolve(p_path, app_id, &t) == BTA_FS_CO_OK) {
      fd = openat(t.dirfd, t.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))) {
        close(fd);
        fd = -1;
      }
    }
    dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
      if (fd >= 0) close(fd);
      APPL_TRACE_ERROR("bta_fs_co_getdirentry opendir ERROR p_path:%s", p_path ? p_path : "");
      btapp_fs_free_brlist();
      bta_fs_ci_direntry(BTA_FS_CO_EODIR, evt);
      return;
    }
    p_entry->p_handle = dir;
    btapp_fs_load_brlist();
  }
  while (const dirent* e = readdir(dir)) {
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      p_entry->mode = BTA_FS_A_DIR;
    } else if (S_ISREG(st.st_mode)) {
      if (!btapp_fs_in_brlist(e->d_name)) {
        APPL_TRACE_DEBUG("%s NOT FOUND from the list. SKIP this file!", e->d_name);
        continue;
      }
      APPL_TRACE_DEBUG("[FOUND] %s", e->d_name);
      p_entry->mode = BTA_FS_A_RDONLY;
    } else {
      continue;  // links, devices and pipes are never offered
    }
    p_entry->filesize = static_cast<uint32_t>(st.st_size);
    // The "Z" says UTC, so the time is converted to UTC.
    struct tm tm_utc;
    if (gmtime_r(&st.st_mtime, &tm_utc) == nullptr ||
        std::strftime(p_entry->crtime, sizeof(p_entry->crtime), "%Y%m%dT%H%M%SZ", &tm_utc) != 16) {
      p_entry->crtime[0] = '\0';
    }
    std::snprintf(p_entry->p_name, p_bta_fs_cfg->max_file_len + 1u, "%s", e->d_name);
    bta_fs_ci_direntry(BTA_FS_CO_OK, evt);
    return;
  }
  btapp_fs_end_listing(p_entry);
  bta_fs_ci_direntry(BTA_FS_CO_EODIR, evt);
}

void bta_fs_co_setdir(const char* p_path, uint8_t app_id) {
  APPL_TRACE_EVENT("bta_fs_co_setdir: app %d now in %s", app_id, p_path ? p_path : "");
}

void bta_fs_co_sess_ssn(int32_t, uint8_t, uint8_t) { btapp_fs_not_implemented("bta_fs_co_sess_ssn"); }
void bta_fs_co_suspend(uint32_t, uint8_t) { btapp_fs_not_implemented("bta_fs_co_suspend"); }
void bta_fs_co_session_info(const BD_ADDR, uint8_t) { btapp_fs_not_implemented("bta_fs_co_session_info"); }
void bta_fs_co_resume_op(uint32_t, uint16_t, uint8_t) { btapp_fs_not_implemented("bta_fs_co_resume_op"); }
void bta_fs_co_copy(const char*, const char*, uint8_t, uint16_t, uint8_t) {
  btapp_fs_not_implemented("bta_fs_co_copy");
}
void bta_fs_co_rename(const char*, const char*, uint8_t, uint16_t, uint8_t) {
  btapp_fs_not_implemented("bta_fs_co_rename");
}
void bta_fs_co_set_perms(const char*, uint8_t, uint16_t, uint8_t) { btapp_fs_not_implemented("bta_fs_co_set_perms"); }
void bta_fs_co_resume(uint16_t, uint8_t) { btapp_fs_not_implemented("bta_fs_co_resume"); }
