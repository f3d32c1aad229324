// Controller bring-up after each completed HCI Reset: on the first one the
// UART rate is raised, the controller's name read, a patch file chosen by
// that name and downloaded, the rate raised again and the configured device
// address written; then the device manager continues its reset sequence.
// Every step runs in the stack task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "main/ksv_appl_cfg.h"
#include "stack/btm/btm_api.h"

// Folder of the patch files and the default file.
inline constexpr const char* KSV_PATCH_DIR = "/system/bin/";
inline constexpr const char* KSV_DEFAULT_PATCHFILE = "/system/bin/patchfile.hcd";
inline constexpr const char* KSV_PATCH_SUFFIX = ".hcd";
// Longest directory entry taken as a patch file name.
inline constexpr size_t KSV_PATCH_NAME_MAX = 112;
// File-system application id of the download.
inline constexpr uint8_t KSV_PATCH_FS_APP_ID = 20;

// Rates the transport can be switched to; the position is the baud index.
inline constexpr int KSV_NUM_BAUD_RATES = 16;
// Defined here, so that the command line's check (start-up) reads the same
// table without linking the bring-up.
inline constexpr uint32_t baud_to_userial_idx_tbl[KSV_NUM_BAUD_RATES] = {
    300,    600,    1200,   2400,    9600,    19200,   57600,   115200,
    230400, 460800, 921600, 1000000, 1500000, 2000000, 3000000, 4000000,
};
// Above this rate the controller's UART runs from its 48 MHz clock source.
inline constexpr uint32_t KSV_BAUD_NEEDS_48MHZ = 3000000;
inline constexpr uint32_t KSV_UART_CLOCK_48MHZ = 48000000;

void ksv_main_post_reset_init();
void ksv_main_reconfigure_baud(void (*p_cback)(int status));
void ksv_main_baud_reconfig_cback_1(int status);
void ksv_main_rln_cplt(void* p_name);
void ksv_main_patchram_cback(uint8_t status);
void ksv_main_baud_reconfig_cback_2(int status);
void ksv_main_write_bda_cback(tBTM_VSC_CMPL* p);
BOOLEAN ksv_main_findpatch(const char* prefix);
BOOLEAN ksv_main_fexists(const char* path);

static_assert(sizeof("/system/bin/") - 1 + KSV_PATCH_NAME_MAX < KSV_PATCHFILE_MAX + 1,
              "a found patch file name fits the configured patch-file field");
