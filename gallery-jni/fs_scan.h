// File utilities and the picture-folder scan: an extension table that tells
// pictures from videos, listings of a folder's pictures or subfolders packed
// into one text, a cancel flag for long scans, and file copying.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "gallery-jni/containers.h"

namespace vistrel {

// Scan flags.
constexpr int kScanSubfolders = 0x01;  // pictures: list folders, honour cancel, "" for no pictures
constexpr int kScanHidden = 0x02;      // include names starting with '.'
constexpr int kScanNoMedia = 0x08;     // pictures: null when the folder holds ".nomedia"
constexpr int kScanSortMask = 0xF0;    // sort by time: ascending when exactly 0x10
constexpr int kScanSortAscending = 0x10;

// Entries between two looks at the cancel flag.
constexpr int kCancelCheckEvery = 300;

// The scan's cancel flag, set from any thread.
extern std::atomic<uint8_t> s_bCanceled;

// Rebuilds the extension table from a list such as "/Ijpg/Ijpeg/Vmp4".
void fs_init_extensions(const char* list);
// Kind text ("/I" or "/V") of a file name, or nullptr when it is no picture or video.
const char* fs_lookup_extension(const char* name);
// Key of an extension: its first four characters OR 0x20, the first in the lowest byte.
uint32_t fs_extension_key(const char* ext, size_t len);

// Listings; false means null. On true, out holds the text.
bool fs_scan_pictures(const char* folder, int flags, StringT* out);
bool fs_scan_folders(const char* folder, int flags, StringT* out);

// Copies from the current positions of `from` to `to` in 4096-byte blocks.
bool fs_copy_fd(int from, int to);
bool fs_copy_file(const char* from, const char* to);
// Modification time in seconds, 0 when the path cannot be read.
uint32_t fs_file_time(const char* path);

}  // namespace vistrel
