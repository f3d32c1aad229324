// Helpers that pack the parameters of the controller maker's vendor-specific
// commands and send them through the device manager. Each returns the result
// of BTM_VendorSpecificCommand: 1 started (the answer comes to the callback),
// 0 sent without a callback, 3 no buffer. Multi-byte values go
// little-endian; addresses and tables in the order the caller gives them.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/btm/btm_api.h"

inline constexpr uint16_t HCI_VSC_WRITE_BD_ADDR = 0xFC01;
inline constexpr uint16_t HCI_VSC_SUPER_PEEK_POKE = 0xFC0A;
inline constexpr uint16_t HCI_VSC_WRITE_LOCAL_FEATURES = 0xFC0B;
inline constexpr uint16_t HCI_VSC_SET_TX_CARRIER_FREQ = 0xFC14;
inline constexpr uint16_t HCI_VSC_SET_ENCRYPTION_KEY_SIZE = 0xFC16;
inline constexpr uint16_t HCI_VSC_WRITE_RF_REPROG_TABLE = 0xFC3C;
inline constexpr uint16_t HCI_VSC_WRITE_RF_ATTEN_TABLE = 0xFC43;
inline constexpr uint16_t HCI_VSC_WRITE_UART_CLOCK_SETTING = 0xFC45;
inline constexpr uint16_t HCI_VSC_WRITE_RAM_CMD = 0xFC4C;
inline constexpr uint16_t HCI_VSC_READ_RAM = 0xFC4D;
inline constexpr uint16_t HCI_VSC_SET_PCM_MUTE = 0xFC5E;

// Sub-commands of super peek/poke.
inline constexpr uint8_t KSV_VSC_PEEK_BLUERF = 1;
inline constexpr uint8_t KSV_VSC_POKE_BLUERF = 2;
inline constexpr uint8_t KSV_VSC_PEEK_ARMMEM = 4;
inline constexpr uint8_t KSV_VSC_POKE_ARMMEM = 5;

inline constexpr uint8_t KSV_VSC_MAX_WRITE_RAM = 251;
inline constexpr uint8_t KSV_VSC_MAX_RF_REPROG_ENTRIES = 11;
inline constexpr uint8_t KSV_VSC_MAX_RF_ATTEN_FIRST = 8;
inline constexpr uint8_t KSV_VSC_MAX_RF_ATTEN_LEN = 36;

// RF attenuation table as callers hand it in: the two counts, a 16-byte area
// for the first list (at most 8 entries), then the second list.
struct tKSV_RF_ATTEN_TABLE {
  uint8_t num_a;
  uint8_t num_b;
  uint8_t list_a[2 * KSV_VSC_MAX_RF_ATTEN_FIRST];
  uint8_t list_b[KSV_VSC_MAX_RF_ATTEN_LEN];
};

uint8_t ksv_vsc_super_peek_bluerf(uint8_t reg, tBTM_VSC_CMPL_CB p_cb);
uint8_t ksv_vsc_super_poke_bluerf(uint8_t reg, uint8_t value, tBTM_VSC_CMPL_CB p_cb);
uint8_t ksv_vsc_super_peek_armmem(uint32_t addr, tBTM_VSC_CMPL_CB p_cb);
uint8_t ksv_vsc_super_poke_armmem(uint32_t addr, uint32_t value, tBTM_VSC_CMPL_CB p_cb);
uint8_t ksv_vsc_write_local_features(const uint8_t* features, tBTM_VSC_CMPL_CB p_cb);
uint8_t QRX7XX_set_tx_carrier_frequency(const uint8_t* params, tBTM_VSC_CMPL_CB p_cb);
uint8_t QRX7XX_set_encryption_key_size(uint16_t value, tBTM_VSC_CMPL_CB p_cb);
uint8_t QRX7XX_write_uart_clock_setting(uint8_t setting, tBTM_VSC_CMPL_CB p_cb);
uint8_t QRX7XX_set_bd_addr(const uint8_t* bd_addr, tBTM_VSC_CMPL_CB p_cb);
uint8_t ksv_vsc_write_ram(uint32_t addr, uint16_t len, const uint8_t* data, tBTM_VSC_CMPL_CB p_cb);
uint8_t ksv_vsc_read_ram(uint32_t addr, uint8_t len, tBTM_VSC_CMPL_CB p_cb);
// table: entry count, then that many two-byte entries (at most 11 are sent).
uint8_t QRX7XX_write_rf_reprogramming_table(const uint8_t* table, tBTM_VSC_CMPL_CB p_cb);
uint8_t QRX7XX_write_rf_attenuation_table(const tKSV_RF_ATTEN_TABLE* table, tBTM_VSC_CMPL_CB p_cb);
uint8_t QRX7XX_set_pcm_mute(BOOLEAN enable, BOOLEAN mute);
