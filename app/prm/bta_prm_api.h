// Patch-RAM download module of the application layer (module id 35): reads a
// patch file from the firmware folder and feeds it, block by block, to the
// patch-RAM loader; reports once, with 0 when the patch was downloaded and
// launched and 1 when the download failed.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

inline constexpr uint8_t BTA_ID_PRM = 35;
inline constexpr uint8_t BTA_PRM_SUCCESS = 0;
inline constexpr uint8_t BTA_PRM_FAILURE = 1;

// The only folder patch files are taken from.
inline constexpr const char* BTA_PRM_FW_DIR = "/system/bin";

using tBTA_PRM_CBACK = void (*)(uint8_t status);

void BTA_PatchRam(tBTA_PRM_CBACK p_cback, const char* p_path, uint8_t fs_app_id, uint32_t ram_addr);

// Opens a patch file for reading when it is a regular file that lies inside
// the firmware folder once every link and ".." is resolved; -1 otherwise
// (also when it cannot be opened).
int bta_prm_open_fw_file(const char* p_path);
