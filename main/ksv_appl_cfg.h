// The daemon configuration record: one static instance, filled by the command
// line and by the configuration properties before any task starts, then read
// by the APPL task and the controller bring-up.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

// Longest patch-file path kept (the field holds a terminator besides).
inline constexpr int KSV_PATCHFILE_MAX = 128;
// Longest contacts-database path kept (the field holds a terminator besides).
inline constexpr int KSV_CONTACTS_DB_MAX = 260;
inline constexpr int KSV_PCM_PARAMS_LEN = 5;

inline constexpr uint32_t KSV_DEFAULT_BAUD = 921600;
inline constexpr uint32_t KSV_DEFAULT_UART_CLOCK = 24000000;
inline constexpr uint16_t KSV_DEFAULT_AG_VOICE_SETTING = 0x0060;
inline constexpr const char* KSV_DEFAULT_CONTACTS_DB =
    "/data/data/com.android.providers.contacts/databases/contacts2.db";
inline constexpr uint32_t KSV_DEFAULT_MODULE_MASK_0 = 0x050401E2;
inline constexpr uint32_t KSV_DEFAULT_MODULE_MASK_1 = 0x00000040;

// Byte positions in the SCO PCM routing parameters that the properties fill.
inline constexpr int KSV_SCO_PCM_CLOCK_BYTE = 1;
inline constexpr int KSV_SCO_PCM_ROLE_BYTE_A = 3;
inline constexpr int KSV_SCO_PCM_ROLE_BYTE_B = 4;

typedef void (*tKSV_CMPT_CBACK)(uint8_t status);

struct tKSV_APPL_CFG {
  char patchfile[KSV_PATCHFILE_MAX + 1] = {};  // empty: chosen by the controller's name
  uint32_t patchram_addr = 0;                  // 0: the patch-RAM module's own default
  uint32_t baud = KSV_DEFAULT_BAUD;            // rate after the first reset; 0: no change
  uint32_t uart_clock = KSV_DEFAULT_UART_CLOCK;  // Hz
  BD_ADDR local_addr = {};
  BD_ADDR snk_addr = {};
  uint8_t lpm = 0;                 // 1: controller sleep at stack start
  uint8_t bt_wake_polarity = 1;
  uint8_t host_wake_polarity = 1;
  uint8_t three_way_support = 1;
  uint16_t ag_voice_setting = KSV_DEFAULT_AG_VOICE_SETTING;
  uint8_t pcm_if_cfg[KSV_PCM_PARAMS_LEN] = {0, 0, 3, 3, 0};  // PCM data format of the voice path
  uint8_t sco_pcm_params[KSV_PCM_PARAMS_LEN] = {};
  tKSV_CMPT_CBACK p_cmpt_cback = nullptr;
  char contacts_db[KSV_CONTACTS_DB_MAX + 1] = {};  // set to KSV_DEFAULT_CONTACTS_DB by the instance
  uint32_t module_mask[2] = {KSV_DEFAULT_MODULE_MASK_0, KSV_DEFAULT_MODULE_MASK_1};
};

extern tKSV_APPL_CFG ksv_appl_cfg;

// Puts every field back to its initial value (tests; the daemon starts with them).
void ksv_appl_cfg_reset();
