// Vendor-specific command helpers.
#include "transport/ksv_vsc.h"

#include "kernel/byte_stream.h"
#include "stack/btm/btm_dev.h"

namespace {

// Each helper here either lays out one command's parameter bytes in a stack buffer or passes the
// caller's bytes straight on, then hands them with an opcode to BTM_VendorSpecificCommand and
// returns its result unchanged. Those that build with a ByteWriter go through vsc_send, which
// takes the length from what the writer counted, so it follows the fields without a second
// constant to keep in step. That length is narrowed to one byte, so a buffer may hold at most 255
// bytes. No state is kept between calls.
uint8_t vsc_send(uint16_t opcode, const zml::ByteWriter& w, const uint8_t* params, tBTM_VSC_CMPL_CB p_cb) {
  return BTM_VendorSpecificCommand(opcode, static_cast<uint8_t>(w.written()), params, p_cb);
}

}  // namespace

uint8_t ksv_vsc_super_peek_bluerf(uint8_t reg, tBTM_VSC_CMPL_CB p_cb) {
  uint8_t p[2];
  zml::ByteWriter w(p, sizeof(p));
  w.u8(KSV_VSC_PEEK_BLUERF);
  w.u8(reg);
  return vsc_send(HCI_VSC_SUPER_PEEK_POKE, w, p, p_cb);
}

uint8_t ksv_vsc_super_poke_bluerf(uint8_t reg, uint8_t value, tBTM_VSC_CMPL_CB p_cb) {
  uint8_t p[3];
  zml::ByteWriter w(p, sizeof(p));
  w.u8(KSV_VSC_POKE_BLUERF);
  w.u8(reg);
  w.u8(value);
  return vsc_send(HCI_VSC_SUPER_PEEK_POKE, w, p, p_cb);
}

uint8_t ksv_vsc_super_peek_armmem(uint32_t addr, tBTM_VSC_CMPL_CB p_cb) {
  uint8_t p[5];
  zml::ByteWriter w(p, sizeof(p));
  w.u8(KSV_VSC_PEEK_ARMMEM);
  // Least significant byte first: 0x00085D00 goes out as 00 5D 08 00.
  w.le32(addr);
  return vsc_send(HCI_VSC_SUPER_PEEK_POKE, w, p, p_cb);
}

uint8_t ksv_vsc_super_poke_armmem(uint32_t addr, uint32_t value, tBTM_VSC_CMPL_CB p_cb) {
  uint8_t p[9];
  zml::ByteWriter w(p, sizeof(p));
  w.u8(KSV_VSC_POKE_ARMMEM);
  w.le32(addr);
  w.le32(value);
  return vsc_send(HCI_VSC_SUPER_PEEK_POKE, w, p, p_cb);
}

// The length is fixed, so features must point to at least 8 readable bytes.
uint8_t ksv_vsc_write_local_features(const uint8_t* features, tBTM_VSC_CMPL_CB p_cb) {
  return BTM_VendorSpecificCommand(HCI_VSC_WRITE_LOCAL_FEATURES, 8, features, p_cb);
}

uint8_t QRX7XX_set_tx_carrier_frequency(const uint8_t* params, tBTM_VSC_CMPL_CB p_cb) {
  return BTM_VendorSpecificCommand(HCI_VSC_SET_TX_CARRIER_FREQ, 5, params, p_cb);
}

uint8_t QRX7XX_set_encryption_key_size(uint16_t value, tBTM_VSC_CMPL_CB p_cb) {
  uint8_t p[2];
  zml::ByteWriter w(p, sizeof(p));
  w.le16(value);
  return vsc_send(HCI_VSC_SET_ENCRYPTION_KEY_SIZE, w, p, p_cb);
}

uint8_t QRX7XX_write_uart_clock_setting(uint8_t setting, tBTM_VSC_CMPL_CB p_cb) {
  // Only 1 and 2 are passed on; anything else, 0 included, is sent as 1.
  const uint8_t p = (setting == 1 || setting == 2) ? setting : 1;
  return BTM_VendorSpecificCommand(HCI_VSC_WRITE_UART_CLOCK_SETTING, 1, &p, p_cb);
}

uint8_t QRX7XX_set_bd_addr(const uint8_t* bd_addr, tBTM_VSC_CMPL_CB p_cb) {
  return BTM_VendorSpecificCommand(HCI_VSC_WRITE_BD_ADDR, BD_ADDR_LEN, bd_addr, p_cb);
}

uint8_t ksv_vsc_write_ram(uint32_t addr, uint16_t len, const uint8_t* data, tBTM_VSC_CMPL_CB p_cb) {
  // A longer request is cut, not refused: of 300 bytes the first 251 are sent. With the 4 address
  // bytes that makes 255, the most vsc_send's one-byte length can carry.
  if (len > KSV_VSC_MAX_WRITE_RAM) len = KSV_VSC_MAX_WRITE_RAM;
  uint8_t p[4 + KSV_VSC_MAX_WRITE_RAM];
  zml::ByteWriter w(p, sizeof(p));
  w.le32(addr);
  w.bytes(data, len);
  return vsc_send(HCI_VSC_WRITE_RAM_CMD, w, p, p_cb);
}

uint8_t ksv_vsc_read_ram(uint32_t addr, uint8_t len, tBTM_VSC_CMPL_CB p_cb) {
  uint8_t p[5];
  zml::ByteWriter w(p, sizeof(p));
  w.le32(addr);
  w.u8(len);
  return vsc_send(HCI_VSC_READ_RAM, w, p, p_cb);
}

uint8_t QRX7XX_write_rf_reprogramming_table(const uint8_t* table, tBTM_VSC_CMPL_CB p_cb) {
  uint8_t n = table[0];
  if (n > KSV_VSC_MAX_RF_REPROG_ENTRIES) n = KSV_VSC_MAX_RF_REPROG_ENTRIES;
  uint8_t p[1 + 2 * KSV_VSC_MAX_RF_REPROG_ENTRIES];
  zml::ByteWriter w(p, sizeof(p));
  // The limited count goes out, not table[0], so it matches the entries that follow: a count of 20
  // sends 11 and 22 bytes, 23 in all.
  w.u8(n);
  w.bytes(table + 1, 2u * n);
  return vsc_send(HCI_VSC_WRITE_RF_REPROG_TABLE, w, p, p_cb);
}

uint8_t QRX7XX_write_rf_attenuation_table(const tKSV_RF_ATTEN_TABLE* table, tBTM_VSC_CMPL_CB p_cb) {
  // Parameter length 2 + 2a + 2b, at most 36: the first list holds at most
  // 8 entries and the second what still fits.
  uint8_t a = table->num_a;
  if (a > KSV_VSC_MAX_RF_ATTEN_FIRST) a = KSV_VSC_MAX_RF_ATTEN_FIRST;
  uint8_t b = table->num_b;
  // With a = 8 this leaves (36 - 2 - 16) / 2 = 9 entries; with a = 0 it leaves 17.
  const uint8_t b_max = static_cast<uint8_t>((KSV_VSC_MAX_RF_ATTEN_LEN - 2 - 2 * a) / 2);
  if (b > b_max) b = b_max;
  uint8_t p[KSV_VSC_MAX_RF_ATTEN_LEN];
  zml::ByteWriter w(p, sizeof(p));
  w.u8(a);
  w.u8(b);
  // Only the used part of the 16-byte area is sent, so the second list follows directly: with a =
  // 3 it starts at offset 8.
  w.bytes(table->list_a, 2u * a);
  w.bytes(table->list_b, 2u * b);
  return vsc_send(HCI_VSC_WRITE_RF_ATTEN_TABLE, w, p, p_cb);
}

uint8_t QRX7XX_set_pcm_mute(BOOLEAN enable, BOOLEAN mute) {
  // Bit 0 carries enable and bit 1 mute, so both set gives 0x03.
  const uint8_t p = static_cast<uint8_t>((enable ? 0x01 : 0) | (mute ? 0x02 : 0));
  return BTM_VendorSpecificCommand(HCI_VSC_SET_PCM_MUTE, 1, &p, nullptr);
}
