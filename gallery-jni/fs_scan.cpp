/*
 * Lists the pictures and videos or the subfolders of one directory as packed text, and copies
 * files. A picture scan matches each name's extension against a process-wide table, which has to
 * be filled first or no file matches. Unsorted entries go straight into the text; sorted ones are
 * collected as records with their times, ordered after the directory has been read, then appended.
 * Output reaches the caller's string only at the end of a scan. Copying opens and reads the source
 * before it touches the destination, and hands everything after the first block to the descriptor
 * copy.
 */
#include "gallery-jni/fs_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vistrel {

std::atomic<uint8_t> s_bCanceled{0};

namespace {

constexpr int kBuckets = 256;
constexpr size_t kMaxExtension = 4;
constexpr int kPictureTextStep = 16384;
constexpr int kPictureItemStep = 1024;
constexpr int kFolderTextStep = 4096;
constexpr int kFolderItemStep = 256;
constexpr size_t kCopyBlock = 4096;
constexpr mode_t kCopyMode = 0644;

const char kPicture[] = "/I";
const char kVideo[] = "/V";
const char kFolder[] = "/D";

struct ExtensionEntry {
  const char* kind;
  uint32_t key;
  ExtensionEntry* next;
};

// The table lives until the library is unloaded.
ExtensionEntry* g_buckets[kBuckets];

// One allocation holds the record and its name, so a single free releases both. kind points at a
// static literal and is not owned.
struct FileItem {
  const char* kind;
  const char* name;  // stored right behind the record
  size_t name_len;
  uint32_t mtime;
};

FileItem* new_item(const char* kind, const char* name, uint32_t mtime) {
  const size_t len = std::strlen(name);
  FileItem* it = static_cast<FileItem*>(std::malloc(sizeof(FileItem) + len + 1));
  if (!it) return nullptr;
  char* copy = reinterpret_cast<char*>(it + 1);
  std::memcpy(copy, name, len + 1);
  it->kind = kind;
  it->name = copy;
  it->name_len = len;
  it->mtime = mtime;
  return it;
}

// Pointers to FileItem records, freed with the array.
class FileItemArray {
 public:
  explicit FileItemArray(int step) : items_(step) {}
  ~FileItemArray() {
    for (FileItem* it : items_) std::free(it);
  }
  // Takes ownership even on failure: a record that can't be stored is freed here. Null is refused,
  // so a failed new_item can be passed straight in and ends the scan.
  bool add(FileItem* it) {
    if (!it) return false;
    if (!items_.push(it)) {
      std::free(it);
      return false;
    }
    return true;
  }
  size_t count() const { return items_.count(); }
  void sort(bool ascending) {
    // Stable, so entries with equal times keep the order in which readdir gave them.
    std::stable_sort(items_.begin(), items_.end(), [ascending](const FileItem* a, const FileItem* b) {
      return ascending ? a->mtime < b->mtime : a->mtime > b->mtime;
    });
  }
  bool append_to(StringT* out) const {
    for (const FileItem* it : items_)
      if (!out->add(it->kind, 2) || !out->add(it->name, long(it->name_len))) return false;
    return true;
  }

 private:
  ArrayT<FileItem*> items_;
};

// Folder path with a trailing '/', so entry names can be put behind it.
bool build_folder_path(const char* folder, StringT* path) {
  if (!folder || !*folder) return false;
  const size_t len = std::strlen(folder);
  if (!path->add(folder, long(len))) return false;
  if (folder[len - 1] != '/' && !path->add_char('/')) return false;
  return true;
}

// Borrows the shared folder path: cuts it to base, adds the name, and cuts it back afterwards, so
// the caller can still open the folder with it. With follow unset a link is examined itself, not
// its target.
bool stat_entry(StringT* path, size_t base, const char* name, struct stat* st, bool follow) {
  path->truncate(base);
  if (!path->add(name)) return false;
  const int r = follow ? stat(path->c_str(), st) : lstat(path->c_str(), st);
  path->truncate(base);
  return r == 0;
}

// "." and ".." are skipped whatever the flags; other dot names pass only with kScanHidden.
bool skip_name(const char* name, int flags) {
  if (name[0] != '.') return false;
  if (name[1] == 0 || (name[1] == '.' && name[2] == 0)) return true;
  return (flags & kScanHidden) == 0;
}

bool sorting(int flags) { return (flags & kScanSortMask) != 0; }
// Any other non-zero sort value, such as 0x30, sorts newest first.
bool ascending(int flags) { return (flags & kScanSortMask) == kScanSortAscending; }

}  // namespace

uint32_t fs_extension_key(const char* ext, size_t len) {
  uint32_t key = 0;
  // OR 0x20 makes ASCII letters lower case, so "JPG" and "jpg" both give 0x0067706A.
  for (size_t i = 0; i < len && i < kMaxExtension; ++i) key |= uint32_t(uint8_t(ext[i]) | 0x20) << (8 * i);
  return key;
}

// Frees the old entries first, so it must not overlap a lookup: nothing here locks the table. A
// null list leaves it empty.
void fs_init_extensions(const char* list) {
  for (ExtensionEntry*& head : g_buckets) {
    while (head) {
      ExtensionEntry* next = head->next;
      delete head;
      head = next;
    }
  }
  if (!list) return;
  const char* p = std::strchr(list, '/');
  while (p) {
    const char* item = p + 1;
    const char* end = std::strchr(item, '/');
    const size_t len = end ? size_t(end - item) : std::strlen(item);
    p = end;
    if (len < 2) continue;  // empty item, or a kind without an extension
    const char* kind = item[0] == 'I' ? kPicture : item[0] == 'V' ? kVideo : nullptr;
    if (!kind) continue;
    const uint32_t key = fs_extension_key(item + 1, len - 1);
    ExtensionEntry* e = new (std::nothrow) ExtensionEntry{kind, key, nullptr};
    if (!e) return;
    // The bucket is the fourth character: "jpeg" goes to 0x67, while shorter extensions all share
    // bucket 0. Appending at the tail lets the first of two equal extensions win the lookup.
    ExtensionEntry** tail = &g_buckets[key >> 24];
    while (*tail) tail = &(*tail)->next;
    *tail = e;
  }
}

// The result is a static literal, so it outlives a table rebuild. "name." gives key 0, which no
// entry has, since each listed extension has at least one character.
const char* fs_lookup_extension(const char* name) {
  const char* dot = std::strrchr(name, '.');
  if (!dot) return nullptr;
  const size_t len = std::strlen(dot + 1);
  if (len > kMaxExtension) return nullptr;
  const uint32_t key = fs_extension_key(dot + 1, len);
  for (const ExtensionEntry* e = g_buckets[key >> 24]; e; e = e->next)
    if (e->key == key) return e->kind;
  return nullptr;
}

bool fs_scan_pictures(const char* folder, int flags, StringT* out) {
  StringT path;
  if (!build_folder_path(folder, &path)) return false;
  const size_t base = path.length();
  if (flags & kScanNoMedia) {
    struct stat st;
    // lstat makes a ".nomedia" link count even when its target is gone.
    if (stat_entry(&path, base, ".nomedia", &st, false)) return false;
  }
  DIR* dir = opendir(path.c_str());
  if (!dir) return false;
  StringT text(kPictureTextStep);
  FileItemArray items(kPictureItemStep);
  const bool sort = sorting(flags);
  int entries = 0, listed = 0;
  bool ok = true;
  while (ok) {
    const dirent* d = readdir(dir);
    if (!d) break;
    if (flags & kScanSubfolders) {
      ++entries;
      // Looks at the flag on entries 300, 600 and so on, so a shorter folder finishes even when
      // cancelled.
      if (entries % kCancelCheckEvery == 0 && s_bCanceled.load()) {
        closedir(dir);
        return false;
      }
    }
    if (skip_name(d->d_name, flags)) continue;
    if (d->d_type == DT_DIR) {
      if (flags & kScanSubfolders) ok = text.add(kFolder, 2) && text.add(d->d_name);
      continue;
    }
    // Links are left out here. An unknown type is accepted on its extension alone.
    if (d->d_type != DT_REG && d->d_type != DT_UNKNOWN) continue;
    const char* kind = fs_lookup_extension(d->d_name);
    if (!kind) continue;
    if (sort) {
      struct stat st;
      // A file whose status can't be read stays in the list with time 0, the oldest.
      const uint32_t t = stat_entry(&path, base, d->d_name, &st, true) ? uint32_t(st.st_mtime) : 0;
      ok = items.add(new_item(kind, d->d_name, t));
    } else {
      ok = text.add(kind, 2) && text.add(d->d_name);
      ++listed;
    }
  }
  closedir(dir);
  if (!ok) return false;
  if (sort) {
    items.sort(ascending(flags));
    // Folders are already in text, so they come before the sorted pictures.
    if (!items.append_to(&text)) return false;
    listed += int(items.count());
  }
  if (text.length() > 0) {
    char count[16];
    // The trailing count leaves folders out: "/Dsub/Ia.jpg/Vb.mp4/2".
    std::snprintf(count, sizeof(count), "/%d", listed);
    if (!text.add(count)) return false;
    return out->add(text.c_str(), long(text.length()));
  }
  // No text was produced, so out is left as it was. entries counts each readdir result, "." and
  // ".." included.
  return (flags & kScanSubfolders) && entries > 1;
}

bool fs_scan_folders(const char* folder, int flags, StringT* out) {
  StringT path;
  if (!build_folder_path(folder, &path)) return false;
  const size_t base = path.length();
  DIR* dir = opendir(path.c_str());
  if (!dir) return false;
  StringT text(kFolderTextStep);
  FileItemArray items(kFolderItemStep);
  const bool sort = sorting(flags);
  bool ok = true;
  while (ok) {
    const dirent* d = readdir(dir);
    if (!d) break;
    struct stat st;
    bool have_stat = false;
    if (d->d_type == DT_UNKNOWN || d->d_type == DT_LNK) {
      // Follows links, so a link to a directory is listed as a folder and a dangling one is
      // dropped.
      if (!stat_entry(&path, base, d->d_name, &st, true) || !S_ISDIR(st.st_mode)) continue;
      have_stat = true;
    } else if (d->d_type != DT_DIR) {
      continue;
    }
    if (skip_name(d->d_name, flags)) continue;
    if (sort) {
      // Unlike a picture, a folder without a readable time is dropped when sorting.
      if (!have_stat && !stat_entry(&path, base, d->d_name, &st, true)) continue;
      ok = items.add(new_item(kFolder, d->d_name, uint32_t(st.st_mtime)));
    } else {
      ok = text.add(kFolder, 2) && text.add(d->d_name);
    }
  }
  closedir(dir);
  if (!ok) return false;
  if (sort) {
    items.sort(ascending(flags));
    if (!items.append_to(&text)) return false;
  }
  if (text.length() == 0) return false;
  return out->add(text.c_str(), long(text.length()));
}

bool fs_copy_fd(int from, int to) {
  if (from < 0 || to < 0) return false;
  uint8_t buf[kCopyBlock];
  for (;;) {
    ssize_t r = read(from, buf, sizeof(buf));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) return true;
    ssize_t w;
    do {
      w = write(to, buf, size_t(r));
    } while (w < 0 && errno == EINTR);
    // A short write ends the copy as failed; the rest of the block isn't retried.
    if (w != r) return false;
  }
}

namespace {

// Opens path without blocking (a FIFO would wait for its other end) and
// keeps it only when it is a regular file; the descriptor then blocks as
// usual. -1 otherwise. With st, the file's status is returned.
int open_regular(const char* path, int flags, mode_t mode, struct stat* st) {
  const int fd = open(path, flags | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  const int fl = fstat(fd, st) == 0 && S_ISREG(st->st_mode) ? fcntl(fd, F_GETFL) : -1;
  // Non-blocking mode was needed only for the open, so it is cleared before reads and writes.
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool write_whole(int fd, const uint8_t* p, size_t n) {
  while (n) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

bool fs_copy_file(const char* from, const char* to) {
  if (!from || !to) return false;
  struct stat a, b;
  int src = open_regular(from, O_RDONLY, 0, &a);
  if (src < 0) return false;
  // The source is read before the destination is touched: a source that
  // cannot be read leaves an existing destination as it was.
  uint8_t first[kCopyBlock];
  ssize_t got;
  do {
    got = read(src, first, sizeof(first));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    close(src);
    return false;
  }
  // Opened without truncation first: copying a file onto itself must not
  // empty it before it is read.
  int dst = open_regular(to, O_WRONLY | O_CREAT, kCopyMode, &b);
  if (dst < 0) {
    close(src);
    return false;
  }
  // Equal device and inode mean the same file, also through another name or a link. This must come
  // before ftruncate, which would empty the source.
  bool ok = !(a.st_dev == b.st_dev && a.st_ino == b.st_ino);
  // got == 0 is an empty source: the destination is just truncated.
  ok = ok && ftruncate(dst, 0) == 0 && write_whole(dst, first, size_t(got)) && (got == 0 || fs_copy_fd(src, dst));
  close(src);
  // A delayed write error may show up only at close, so it fails the copy.
  if (close(dst) != 0) ok = false;
  return ok;
}

uint32_t fs_file_time(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  return uint32_t(st.st_mtime);
}

}  // namespace vistrel
