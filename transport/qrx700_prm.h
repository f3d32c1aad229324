// Patch-RAM loader: downloads a firmware patch into the controller's RAM with
// vendor-specific commands. The controller is first put into download mode
// (mini-driver), then the patch goes either as ready-made HCI commands (HCD
// records: opcode u16 little-endian, parameter length u8, parameters) or as
// raw bytes written to consecutive RAM addresses, and is finally launched.
// Runs in the stack task, driven by the completions of its own commands.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/btm/btm_api.h"

// Loader states.
inline constexpr uint8_t QRX700_PRM_ST_IDLE = 0;
inline constexpr uint8_t QRX700_PRM_ST_INITIALIZING = 1;    // mini-driver requested
inline constexpr uint8_t QRX700_PRM_ST_INITIALIZING_DONE = 2;  // waiting for data
inline constexpr uint8_t QRX700_PRM_ST_LOADING_DATA = 3;    // sending a block
inline constexpr uint8_t QRX700_PRM_ST_LOADING_DATA_DONE = 4;  // block done
inline constexpr uint8_t QRX700_PRM_ST_LAUNCHING_RAM = 5;   // launch requested

// Block formats.
inline constexpr uint8_t QRX700_PRM_FORMAT_HCD = 1;
inline constexpr uint8_t QRX700_PRM_FORMAT_BIN = 0;

// Completion callback values.
inline constexpr uint8_t QRX700_PRM_STS_CONTINUE = 0;  // ready for (more) data
inline constexpr uint8_t QRX700_PRM_STS_COMPLETE = 1;  // the patch was launched
inline constexpr uint8_t QRX700_PRM_STS_ABORT = 2;     // a command failed, or the data was corrupt

inline constexpr uint32_t QRX700_PRM_DEFAULT_RAM_ADDR = 0x85D00;
inline constexpr uint16_t QRX700_PRM_MAX_RAW_PIECE = 250;

inline constexpr uint16_t HCI_VSC_DOWNLOAD_MINIDRV = 0xFC2E;
inline constexpr uint16_t HCI_VSC_WRITE_RAM = 0xFC4C;
inline constexpr uint16_t HCI_VSC_LAUNCH_RAM = 0xFC4E;

// status; for QRX700_PRM_STS_CONTINUE after a raw block also the block's RAM
// address and length.
using tQRX700_PRM_CBACK = void (*)(uint8_t status, uint32_t ram_addr, uint16_t len);

struct qrx700_prm_cb_t {
  uint8_t state;
  uint8_t internal_patch;  // TRUE: the built-in patch is being loaded
  uint16_t patch_length;   // of the current block
  uint16_t tx_patch_length;  // bytes of the current block already sent
  tQRX700_PRM_CBACK p_cb;
  uint32_t dest_ram;       // raw format: where the next block goes
  const uint8_t* p_patch_data;
  uint8_t format_type;
};
extern qrx700_prm_cb_t qrx700_prm_cb;

void QRX700_PrmInit(tQRX700_PRM_CBACK p_cb, BOOLEAN use_internal, uint32_t ram_addr, uint8_t format);
BOOLEAN QRX700_PrmLoadData(const uint8_t* p_data, uint16_t len);
BOOLEAN QRX700_PrmLaunchRam();
uint8_t QRX700_PRM_Get_State();
void QRX700_PRM_Reset_H5();
uint8_t qrx700_prm_send_next_patch();
void qrx700_prm_command_complete_cback(tBTM_VSC_CMPL* p);
