// The APPL task (kernel task 2): start-up and shutdown of the application
// layer and the profile modules, the framework's activation wish, the
// handling of the adapters' relayed callback records, and the copies of HCI
// traffic for the HCI mirror.
#pragma once

#include <cstdint>


// Events of the APPL task.
inline constexpr uint16_t KSV_APPL_STARTUP_EVT = 0x0100;   // the stack task is up
inline constexpr uint16_t KSV_APPL_SHUTDOWN_EVT = 0x0200;  // disable the modules and Bluetooth
inline constexpr uint16_t KSV_APPL_ENABLED_EVT = 0x1000;   // Bluetooth enabled (also soft on)

// Module masks: bit n of word 0 (n = 1 to 31) is module id n, bit n of
// word 1 (n = 0 to 8) module id 32 + n.
inline constexpr int KSV_APPL_MASK_WORDS = 2;
inline constexpr uint8_t KSV_APPL_MODULE_ID_FIRST = 1;
inline constexpr uint8_t KSV_APPL_MODULE_ID_LAST = 40;
// The FM receiver alone (id 31).
inline constexpr uint32_t KSV_APPL_FM_MASK[KSV_APPL_MASK_WORDS] = {0x80000000, 0x00000000};

// Log tag of the task's exit line.
inline constexpr const char* KSV_APPL_LOG_TAG = "ZML-KSV_APPL";

void KSV_appl_task(uint32_t param);

// Run the enable or disable action of every module whose bit is set, in
// ascending id order; ids 31 and 32 act only with fm_flag nonzero. Return 0.
int BTAPP_enable_bta(const uint32_t p_mask[KSV_APPL_MASK_WORDS], uint8_t fm_flag);
int BTAPP_disable_bta(const uint32_t p_mask[KSV_APPL_MASK_WORDS], uint8_t fm_flag);
