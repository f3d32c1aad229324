// File-system call-outs of the application layer on POSIX files, and the
// firmware-folder rule for controller patch files.
#pragma once

#include <cstddef>
#include <cstdint>

// File-system application id of the patch download (the bring-up's).
inline constexpr uint8_t BTAPP_FS_PRM_APP_ID = 20;

// The only folder controller patch files are taken from.
inline constexpr const char* BTAPP_FS_FW_DIR = "/system/bin";

// Opens a file for reading when it is a regular file that lies inside the
// firmware folder once every link and ".." is resolved (checked on the
// opened file itself); -1 otherwise, also when it cannot be opened.
int btapp_fs_open_fw_file(const char* p_path);

// Root folders of the file call-outs. Every path a call-out is given for an
// application id must lie inside the root folder set for that id once its
// folder part is resolved (links and ".." included), and its last component
// must not be a symbolic link; anything else is refused with status 2 (no
// permission), an application id without a root with status 1. The patch
// download keeps its own rule above. Any thread.
inline constexpr size_t BTAPP_FS_MAX_ROOTS = 8;
// Sets (or replaces) the root of an application id; false when the folder
// cannot be resolved or the table is full.
bool btapp_fs_set_root(uint8_t app_id, const char* p_root);
void btapp_fs_clear_root(uint8_t app_id);

// Owner and group given to what the call-outs create.
inline constexpr unsigned BTAPP_FS_OWNER_ID = 1002;

// The browse list: files of a folder listing are reported only when their
// name is a line of this file.
inline constexpr const char* BTAPP_FS_BRLIST_DIR = "/data/misc/bluetoothd";
inline constexpr const char* BTAPP_FS_BRLIST_FILE = "browselist.txt";
// The browse list is read whole; a list past this bound (far above any
// folder a user browses) is cut there with a log line.
inline constexpr size_t BTAPP_FS_BRLIST_MAX = 4u << 20;

// Open flags of the call-outs to the system's (read only, write only, read
// and write; create, exclusive, truncate).
int bta_fs_convert_bta_oflags(int bta_oflags);
