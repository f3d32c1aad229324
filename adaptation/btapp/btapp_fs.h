// File-system call-outs of the application layer on POSIX files, and the
// firmware-folder rule for controller patch files.
#pragma once

#include <cstdint>

// File-system application id of the patch download (the bring-up's).
inline constexpr uint8_t BTAPP_FS_PRM_APP_ID = 20;

// The only folder controller patch files are taken from.
inline constexpr const char* BTAPP_FS_FW_DIR = "/system/bin";

// Opens a file for reading when it is a regular file that lies inside the
// firmware folder once every link and ".." is resolved (checked on the
// opened file itself); -1 otherwise, also when it cannot be opened.
int btapp_fs_open_fw_file(const char* p_path);
