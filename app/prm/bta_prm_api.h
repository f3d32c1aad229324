// Patch-RAM download module of the application layer (module id 35): reads a
// patch file through the file-system call-outs and feeds it, block by block,
// to the patch-RAM loader; reports once, with 0 when the patch was
// downloaded and launched and 1 when the download failed.
#pragma once

#include <cstdint>

#include "app/sys/bta_sys.h"
#include "kernel/bt_types.h"

inline constexpr uint8_t BTA_PRM_SUCCESS = 0;
inline constexpr uint8_t BTA_PRM_FAILURE = 1;

// Events of module 35.
inline constexpr uint16_t BTA_PRM_API_START_EVT = BTA_SYS_EVT_START(BTA_ID_PRM);  // 0x2300
inline constexpr uint16_t BTA_PRM_CI_OPEN_EVT = BTA_PRM_API_START_EVT + 1;         // file-open answer
inline constexpr uint16_t BTA_PRM_CI_READ_HDR_EVT = BTA_PRM_API_START_EVT + 2;     // HCD header read
inline constexpr uint16_t BTA_PRM_CI_READ_EVT = BTA_PRM_API_START_EVT + 3;         // block read
inline constexpr uint16_t BTA_PRM_LL_CONTINUE_EVT = BTA_PRM_API_START_EVT + 4;     // loader wants data
inline constexpr uint16_t BTA_PRM_LL_COMPLETE_EVT = BTA_PRM_API_START_EVT + 5;     // patch launched
inline constexpr uint16_t BTA_PRM_LL_ABORT_EVT = BTA_PRM_API_START_EVT + 6;        // loader failed

// Block buffers: a whole HCD record (3-byte header, up to 255 parameters,
// rounded up) or a raw block.
inline constexpr uint16_t BTA_PRM_HCD_BUF_LEN = 260;
inline constexpr uint16_t BTA_PRM_BIN_BUF_LEN = 250;
inline constexpr uint8_t BTA_PRM_HCD_HDR_LEN = 3;

// Download states (shown in the trace).
inline constexpr uint8_t BTA_PRM_ST_OPENING = 1;
inline constexpr uint8_t BTA_PRM_ST_READING = 2;
inline constexpr uint8_t BTA_PRM_ST_LOADER = 3;

using tBTA_PRM_CBACK = void (*)(uint8_t status);

struct tBTA_PRM_API_START {
  BT_HDR hdr;
  tBTA_PRM_CBACK p_cback;
  char* p_path;  // pool buffer holding a copy of the path, or null
  uint8_t fs_app_id;
  uint32_t ram_addr;
};

struct tBTA_PRM_CB {
  tBTA_PRM_CBACK p_cback;
  uint32_t file_size;
  uint32_t bytes_done;
  uint32_t ram_addr;
  int32_t fd;
  uint8_t* p_buf;
  uint16_t buf_len;
  uint8_t state;
  uint8_t app_id;
  uint8_t is_hcd;
};
extern tBTA_PRM_CB bta_prm_cb;

void BTA_PatchRam(tBTA_PRM_CBACK p_cback, const char* p_path, uint8_t fs_app_id, uint32_t ram_addr);

BOOLEAN bta_prm_hdl_event(BT_HDR* p_msg);
void bta_lower_level_prm_cback(uint8_t status, uint32_t ram_addr, uint16_t len);
