// HCI command builders: the exact bytes each hands to the HCI task, and
// refusal without a buffer.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/gki.h"
#include "stack/btu/btu.h"
#include "stack/btu/hcimsgs.h"
#include "tests/support/pool_hog.h"
#include "tests/unit/btu/btu_fixture.h"

namespace btu_test {
namespace {

// "01 04 05" -> bytes; "A" stands for the test address in HCI order and
// "Z12" for twelve zero bytes.
Bytes H(const std::string& s) {
  // The cursor i moves one token per pass: a space is skipped, "A" and "Z<n>" expand to several
  // bytes, and anything else is read as one byte of two hex digits. Spaces therefore separate
  // groups but carry no meaning, so "338b9e" and "33 8b 9e" give the same three bytes.
  Bytes out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    // Tested before the hex branch, so an upper-case A at the start of a byte is always the
    // address. Hex bytes that begin with that digit must be written in lower case, as in
    // "a6a5a4a3a2a1"; "A6" would give six address bytes and then misread the 6.
    if (s[i] == 'A') {
      // These are the bytes of kAddr from last to first, because addresses are held most
      // significant byte first but sent least significant first. Changing kAddr means changing
      // this list too.
      for (uint8_t b : {0x66, 0x55, 0x44, 0x33, 0x22, 0x11}) out.push_back(b);
      ++i;
      continue;
    }
    if (s[i] == 'Z') {
      // The count is the whole run of digits after the Z, so a space must follow it before any
      // further hex: "Z12 00" is thirteen zero bytes, while "Z1200" would be twelve hundred. A Z
      // with no digits makes std::stoul throw.
      size_t j = i + 1;
      while (j < s.size() && isdigit(static_cast<unsigned char>(s[j]))) ++j;
      out.insert(out.end(), std::stoul(s.substr(i + 1, j - i - 1)), 0);
      i = j;
      continue;
    }
    // Two characters are taken without checking for a space, so a group needs an even number of
    // digits. A lone digit before a space would become a byte of its own, and std::stoul throws on
    // text that is not hex.
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

const BD_ADDR kAddr = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};  // held most significant byte first
// Each byte holds its own index, so reversed, shifted or missing bytes show up at once in a failed
// comparison. The second key continues the count from 0x10, which also exposes a swap of the two
// keys in the out-of-band reply.
const LINK_KEY kKey = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                       0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const LINK_KEY kKey2 = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                        0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
const LAP kGiac = {0x9E, 0x8B, 0x33};
// The two bytes differ, so the byte order can be seen: the handle 0x0123 goes out as "2301" in the
// rows that use it.
constexpr uint16_t kHdl = 0x0123;
// The link key in sending order, last byte first. This string and the next must stay the exact
// reversal of kKey and kKey2, since the rows paste them straight into the expected bytes.
const std::string kKeyWire = "0f0e0d0c0b0a09080706050403020100";
const std::string kKey2Wire = "1f1e1d1c1b1a19181716151413121110";

// One row of the table. The same row serves two tests: with buffers at hand, build must return
// TRUE and send the bytes in wire; with the pool exhausted it must return FALSE and send nothing.
// That is why build has to be repeatable and keep no state between runs.
struct BuilderCase {
  const char* name;
  std::function<BOOLEAN()> build;
  // Text for H(). The opcode is written low byte first, so the disconnect row's "0604 03 2301 13"
  // is opcode 0x0406 with three parameter bytes: two of handle and one of reason.
  std::string wire;                  // opcode, parameter length, parameters
  // Compared as a whole list, in order, so an empty list states that no other recorded call was
  // made. Addresses appear here in their held order ("112233445566"), the reverse of how they go
  // out in wire.
  std::vector<std::string> calls;    // calls the builder makes besides sending
};

// Entry i belongs with entry i of kKeys. The first address equals kAddr so that its row can write
// "A" for it. The command interleaves the pairs, address then key, each reversed: 1 count byte + 2
// * (6 + 16) = 45, the 0x2d in the row.
const BD_ADDR kKeyAddrs[2] = {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}};
const LINK_KEY kKeys[2] = {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
                           {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F}};
// Two access codes that differ in their last held byte, which is sent first: "338b9e" and
// "008b9e". With the count byte that makes 1 + 2 * 3 = 7 parameter bytes.
const LAP kLaps[2] = {{0x9E, 0x8B, 0x33}, {0x9E, 0x8B, 0x00}};
// Parallel to kNumPkts: the command interleaves them as handle, count, handle, count, so the row
// expects "0100 0300 0200 0400" after the count byte, not the two handles followed by the two
// counts.
const uint16_t kNumHandles[2] = {0x0001, 0x0002};
const uint16_t kNumPkts[2] = {3, 4};
// Unlike a link key, the PIN is sent in the order it is held. The command has a fixed size: 6
// address bytes, 1 length byte and 16 PIN bytes make 23, whatever the number of digits.
const uint8_t kPin[4] = {'1', '2', '3', '4'};
// The two halves are reversed separately: class 5A 02 0C goes out as "0c025a" and mask FF FF 00 as
// "00ffff". Reversing all six bytes together would put the mask in front of the class.
const uint8_t kCodFilter[6] = {0x5A, 0x02, 0x0C, 0xFF, 0xFF, 0x00};  // class, mask
// Only the six address bytes are reversed; the auto-accept byte stays behind them. With the two
// filter type bytes the length is 2 + 7 = 9.
const uint8_t kAddrFilter[7] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x02};  // address, auto-accept
const uint8_t kAllFilter[1] = {0x02};
// Sent from last byte to first, so the 0x7F at the end of this array leads the parameters. The
// distinct bytes make a plain copy fail the comparison.
const uint8_t kChanMap[10] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x7F};
// Held most significant byte first and sent the other way round: the two leading zeros here end
// the command, and in kEvtMask2 the single 01 at the end becomes the first parameter byte.
const BT_OCTET8 kEvtMask = {0x00, 0x00, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const BT_OCTET8 kEvtMask2 = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
const DEV_CLASS kCod = {0x5A, 0x02, 0x0C};

// The table is built on the first call and then shared by both tests that walk it. The lambdas use
// only constants that live for the whole program, so they capture nothing and can be run again at
// any time. A new row is picked up by the success test and by the refusal test without further
// code.
const std::vector<BuilderCase>& Cases() {
  // Some values worth tracing: passkey 123456 is 0x0001E240, sent "40e20100"; bandwidth 8000 is
  // 0x1F40, sent "401f0000"; power -5 is the two's complement byte fb. "Phone" takes 5 of the 248
  // name bytes, leaving 243 zeros. For user_conf_reply the flag picks the opcode, 2c04 or 2d04,
  // and is not a parameter. In the channel map a cleared bit marks a bad channel: 3 to 9 clears
  // bits 3-7 of byte 0 (07) and bits 0-1 of byte 1 (fc); the last byte is 7f because channels end
  // at 78.
  static const std::vector<BuilderCase> cases = {
      // Link control. The general inquiry access code held as 9E 8B 33 goes out 33 8B 9E.
      {"inquiry", [] { return btsnd_hcic_inquiry(kGiac, 8, 0); }, "0104 05 338b9e 08 00", {}},
      {"inq_cancel", [] { return btsnd_hcic_inq_cancel(); }, "0204 00", {}},
      {"per_inq_mode", [] { return btsnd_hcic_per_inq_mode(0x0010, 0x0008, kGiac, 4, 2); },
       "0304 09 1000 0800 338b9e 04 02", {}},
      {"exit_per_inq", [] { return btsnd_hcic_exit_per_inq(); }, "0404 00", {}},
      {"create_conn", [] { return btsnd_hcic_create_conn(kAddr, 0xCC18, 1, 0, 0x1234, 1); },
       "0504 0d A 18cc 01 00 3412 01", {"btm_acl_paging 112233445566"}},
      {"disconnect", [] { return btsnd_hcic_disconnect(kHdl, 0x13); }, "0604 03 2301 13", {}},
      {"add_SCO_conn", [] { return btsnd_hcic_add_SCO_conn(kHdl, 0x00E0); }, "0704 04 2301 e000", {}},
      {"create_conn_cancel", [] { return btsnd_hcic_create_conn_cancel(kAddr); }, "0804 06 A", {}},
      {"accept_conn", [] { return btsnd_hcic_accept_conn(kAddr, 1); }, "0904 07 A 01", {}},
      {"reject_conn", [] { return btsnd_hcic_reject_conn(kAddr, 0x0D); }, "0a04 07 A 0d", {}},
      {"link_key_req_reply", [] { return btsnd_hcic_link_key_req_reply(kAddr, kKey); }, "0b04 16 A " + kKeyWire, {}},
      {"link_key_neg_reply", [] { return btsnd_hcic_link_key_neg_reply(kAddr); }, "0c04 06 A", {}},
      // A 4-digit PIN: length 23, the PIN, then 12 zero bytes.
      {"pin_code_req_reply", [] { return btsnd_hcic_pin_code_req_reply(kAddr, 4, kPin); }, "0d04 17 A 04 31323334 Z12",
       {}},
      {"pin_code_neg_reply", [] { return btsnd_hcic_pin_code_neg_reply(kAddr); }, "0e04 06 A", {}},
      {"change_conn_type", [] { return btsnd_hcic_change_conn_type(kHdl, 0xCC18); }, "0f04 04 2301 18cc", {}},
      {"auth_request", [] { return btsnd_hcic_auth_request(kHdl); }, "1104 02 2301", {}},
      {"set_conn_encrypt", [] { return btsnd_hcic_set_conn_encrypt(kHdl, TRUE); }, "1304 03 2301 01", {}},
      {"change_link_key", [] { return btsnd_hcic_change_link_key(kHdl); }, "1504 02 2301", {}},
      {"master_link_key", [] { return btsnd_hcic_master_link_key(TRUE); }, "1704 01 01", {}},
      {"rmt_name_req", [] { return btsnd_hcic_rmt_name_req(kAddr, 1, 0, 0x9234); }, "1904 0a A 01 00 3492",
       {"btm_acl_paging 112233445566"}},
      {"rmt_name_req_cancel", [] { return btsnd_hcic_rmt_name_req_cancel(kAddr); }, "1a04 06 A", {}},
      {"rmt_features_req", [] { return btsnd_hcic_rmt_features_req(kHdl); }, "1b04 02 2301", {}},
      {"rmt_ext_features", [] { return btsnd_hcic_rmt_ext_features(kHdl, 1); }, "1c04 03 2301 01", {}},
      {"rmt_ver_req", [] { return btsnd_hcic_rmt_ver_req(kHdl); }, "1d04 02 2301", {}},
      {"read_rmt_clk_offset", [] { return btsnd_hcic_read_rmt_clk_offset(kHdl); }, "1f04 02 2301", {}},
      {"read_lmp_handle", [] { return btsnd_hcic_read_lmp_handle(kHdl); }, "2004 02 2301", {}},
      {"setup_esco_conn", [] { return btsnd_hcic_setup_esco_conn(kHdl, 8000, 8000, 0x000A, 0x0060, 1, 0x003F); },
       "2804 11 2301 401f0000 401f0000 0a00 6000 01 3f00", {}},
      {"accept_esco_conn", [] { return btsnd_hcic_accept_esco_conn(kAddr, 8000, 8000, 0x000A, 0x0060, 1, 0x003F); },
       "2904 15 A 401f0000 401f0000 0a00 6000 01 3f00", {}},
      {"reject_esco_conn", [] { return btsnd_hcic_reject_esco_conn(kAddr, 0x0D); }, "2a04 07 A 0d", {}},
      {"io_cap_req_reply", [] { return btsnd_hcic_io_cap_req_reply(kAddr, 1, 0, 3); }, "2b04 09 A 01 00 03", {}},
      {"user_conf_reply yes", [] { return btsnd_hcic_user_conf_reply(kAddr, TRUE); }, "2c04 06 A", {}},
      {"user_conf_reply no", [] { return btsnd_hcic_user_conf_reply(kAddr, FALSE); }, "2d04 06 A", {}},
      {"user_passkey_reply", [] { return btsnd_hcic_user_passkey_reply(kAddr, 123456); }, "2e04 0a A 40e20100", {}},
      {"user_passkey_neg_reply", [] { return btsnd_hcic_user_passkey_neg_reply(kAddr); }, "2f04 06 A", {}},
      {"rem_oob_reply", [] { return btsnd_hcic_rem_oob_reply(kAddr, kKey, kKey2); },
       "3004 26 A " + kKeyWire + kKey2Wire, {}},
      {"rem_oob_neg_reply", [] { return btsnd_hcic_rem_oob_neg_reply(kAddr); }, "3304 06 A", {}},
      {"io_cap_req_neg_reply", [] { return btsnd_hcic_io_cap_req_neg_reply(kAddr, 0x18); }, "3404 07 A 18", {}},
      // Link policy.
      {"hold_mode", [] { return btsnd_hcic_hold_mode(kHdl, 0x0100, 0x0050); }, "0108 06 2301 0001 5000", {}},
      {"sniff_mode", [] { return btsnd_hcic_sniff_mode(kHdl, 0x0320, 0x0190, 4, 1); },
       "0308 0a 2301 2003 9001 0400 0100", {}},
      {"exit_sniff_mode", [] { return btsnd_hcic_exit_sniff_mode(kHdl); }, "0408 02 2301", {}},
      {"park_mode", [] { return btsnd_hcic_park_mode(kHdl, 0x0200, 0x0100); }, "0508 06 2301 0002 0001", {}},
      {"exit_park_mode", [] { return btsnd_hcic_exit_park_mode(kHdl); }, "0608 02 2301", {}},
      {"qos_setup", [] { return btsnd_hcic_qos_setup(kHdl, 0, 1, 0x11223344, 0x55667788, 0x1000, 0xFFFFFFFF); },
       "0708 14 2301 00 01 44332211 88776655 00100000 ffffffff", {}},
      {"role_discovery", [] { return btsnd_hcic_role_discovery(kHdl); }, "0908 02 2301", {}},
      {"switch_role", [] { return btsnd_hcic_switch_role(kAddr, 0); }, "0b08 07 A 00", {}},
      {"read_policy_set", [] { return btsnd_hcic_read_policy_set(kHdl); }, "0c08 02 2301", {}},
      {"write_policy_set", [] { return btsnd_hcic_write_policy_set(kHdl, 0x000F); }, "0d08 04 2301 0f00", {}},
      {"read_def_policy_set", [] { return btsnd_hcic_read_def_policy_set(); }, "0e08 00", {}},
      {"write_def_policy_set", [] { return btsnd_hcic_write_def_policy_set(0x0005); }, "0f08 02 0500", {}},
      {"flow_specification", [] { return btsnd_hcic_flow_specification(kHdl, 0, 1, 2, 0x100, 0x200, 0x300, 0x400); },
       "1008 15 2301 00 01 02 00010000 00020000 00030000 00040000", {}},
      {"sniff_sub_rate", [] { return btsnd_hcic_sniff_sub_rate(kHdl, 0x0320, 0x0010, 0x0020); },
       "1108 08 2301 2003 1000 2000", {}},
      // Controller and baseband.
      {"set_event_mask", [] { return btsnd_hcic_set_event_mask(0, kEvtMask); }, "010c 08 ffffffffff1f0000", {}},
      {"reset", [] { return btsnd_hcic_reset(0); }, "030c 00", {"btm_acl_reset_paging"}},
      {"set_event_filter clear all", [] { return btsnd_hcic_set_event_filter(0, 0, nullptr, 0); }, "050c 01 00", {}},
      {"set_event_filter class of device", [] { return btsnd_hcic_set_event_filter(1, 1, kCodFilter, 6); },
       "050c 08 01 01 0c025a 00ffff", {}},
      {"set_event_filter address", [] { return btsnd_hcic_set_event_filter(2, 2, kAddrFilter, 7); },
       "050c 09 02 02 A 02", {}},
      {"set_event_filter all devices", [] { return btsnd_hcic_set_event_filter(2, 0, kAllFilter, 1); },
       "050c 03 02 00 02", {}},
      {"flush", [] { return btsnd_hcic_flush(0, kHdl); }, "080c 02 2301", {}},
      {"read_pin_type", [] { return btsnd_hcic_read_pin_type(); }, "090c 00", {}},
      {"write_pin_type", [] { return btsnd_hcic_write_pin_type(1); }, "0a0c 01 01", {}},
      {"new_unit_key", [] { return btsnd_hcic_new_unit_key(); }, "0b0c 00", {}},
      {"read_stored_key", [] { return btsnd_hcic_read_stored_key(kAddr, FALSE); }, "0d0c 07 A 00", {}},
      {"write_stored_key", [] { return btsnd_hcic_write_stored_key(2, kKeyAddrs, kKeys); },
       "110c 2d 02 A " + kKeyWire + " a6a5a4a3a2a1 " + kKey2Wire, {}},
      {"delete_stored_key", [] { return btsnd_hcic_delete_stored_key(kAddr, TRUE); }, "120c 07 A 01", {}},
      {"change_name", [] { return btsnd_hcic_change_name(reinterpret_cast<const uint8_t*>("Phone")); },
       "130c f8 50686f6e65 Z243", {}},
      {"read_name", [] { return btsnd_hcic_read_name(); }, "140c 00", {}},
      {"read_conn_acc_tout", [] { return btsnd_hcic_read_conn_acc_tout(0); }, "150c 00", {}},
      {"write_conn_acc_tout", [] { return btsnd_hcic_write_conn_acc_tout(0, 0x1FA0); }, "160c 02 a01f", {}},
      {"read_page_tout", [] { return btsnd_hcic_read_page_tout(); }, "170c 00", {}},
      {"write_page_tout", [] { return btsnd_hcic_write_page_tout(0x2000); }, "180c 02 0020", {}},
      {"read_scan_enable", [] { return btsnd_hcic_read_scan_enable(); }, "190c 00", {}},
      {"write_scan_enable", [] { return btsnd_hcic_write_scan_enable(3); }, "1a0c 01 03", {}},
      {"read_pagescan_cfg", [] { return btsnd_hcic_read_pagescan_cfg(); }, "1b0c 00", {}},
      {"write_pagescan_cfg", [] { return btsnd_hcic_write_pagescan_cfg(0x0800, 0x0012); }, "1c0c 04 0008 1200", {}},
      {"read_inqscan_cfg", [] { return btsnd_hcic_read_inqscan_cfg(); }, "1d0c 00", {}},
      {"write_inqscan_cfg", [] { return btsnd_hcic_write_inqscan_cfg(0x1000, 0x0012); }, "1e0c 04 0010 1200", {}},
      {"read_auth_enable", [] { return btsnd_hcic_read_auth_enable(); }, "1f0c 00", {}},
      {"write_auth_enable", [] { return btsnd_hcic_write_auth_enable(1); }, "200c 01 01", {}},
      {"read_encr_mode", [] { return btsnd_hcic_read_encr_mode(); }, "210c 00", {}},
      {"write_encr_mode", [] { return btsnd_hcic_write_encr_mode(1); }, "220c 01 01", {}},
      {"read_dev_class", [] { return btsnd_hcic_read_dev_class(); }, "230c 00", {}},
      {"write_dev_class", [] { return btsnd_hcic_write_dev_class(kCod); }, "240c 03 0c025a", {}},
      {"read_voice_settings", [] { return btsnd_hcic_read_voice_settings(); }, "250c 00", {}},
      {"write_voice_settings", [] { return btsnd_hcic_write_voice_settings(0x0060); }, "260c 02 6000", {}},
      {"read_auto_flush_tout", [] { return btsnd_hcic_read_auto_flush_tout(kHdl); }, "270c 02 2301", {}},
      {"write_auto_flush_tout", [] { return btsnd_hcic_write_auto_flush_tout(kHdl, 0x07FF); }, "280c 04 2301 ff07",
       {}},
      {"read_num_bcast_xmit", [] { return btsnd_hcic_read_num_bcast_xmit(); }, "290c 00", {}},
      {"write_num_bcast_xmit", [] { return btsnd_hcic_write_num_bcast_xmit(2); }, "2a0c 01 02", {}},
      {"read_hold_mode_act", [] { return btsnd_hcic_read_hold_mode_act(); }, "2b0c 00", {}},
      {"write_hold_mode_act", [] { return btsnd_hcic_write_hold_mode_act(1); }, "2c0c 01 01", {}},
      {"read_tx_power", [] { return btsnd_hcic_read_tx_power(kHdl, 1); }, "2d0c 03 2301 01", {}},
      {"read_sco_flow_enable", [] { return btsnd_hcic_read_sco_flow_enable(); }, "2e0c 00", {}},
      {"write_sco_flow_enable", [] { return btsnd_hcic_write_sco_flow_enable(1); }, "2f0c 01 01", {}},
      {"set_host_flow_ctrl", [] { return btsnd_hcic_set_host_flow_ctrl(1); }, "310c 01 01", {}},
      {"set_host_buf_size", [] { return btsnd_hcic_set_host_buf_size(1691, 255, 20, 10); },
       "330c 07 9b06 ff 1400 0a00", {}},
      {"host_num_xmitted_pkts", [] { return btsnd_hcic_host_num_xmitted_pkts(2, kNumHandles, kNumPkts); },
       "350c 09 02 0100 0300 0200 0400", {}},
      {"read_link_super_tout", [] { return btsnd_hcic_read_link_super_tout(0, kHdl); }, "360c 02 2301", {}},
      {"write_link_super_tout", [] { return btsnd_hcic_write_link_super_tout(0, kHdl, 0x7D00); },
       "370c 04 2301 007d", {}},
      {"read_max_iac", [] { return btsnd_hcic_read_max_iac(); }, "380c 00", {}},
      {"read_cur_iac_lap", [] { return btsnd_hcic_read_cur_iac_lap(); }, "390c 00", {}},
      {"write_cur_iac_lap", [] { return btsnd_hcic_write_cur_iac_lap(2, kLaps); }, "3a0c 07 02 338b9e 008b9e", {}},
      {"read_page_scan_per", [] { return btsnd_hcic_read_page_scan_per(); }, "3b0c 00", {}},
      {"write_page_scan_per", [] { return btsnd_hcic_write_page_scan_per(1); }, "3c0c 01 01", {}},
      {"read_page_scan_mode", [] { return btsnd_hcic_read_page_scan_mode(); }, "3d0c 00", {}},
      {"write_page_scan_mode", [] { return btsnd_hcic_write_page_scan_mode(0); }, "3e0c 01 00", {}},
      {"set_afh_host_channel_class", [] { return btsnd_hcic_set_afh_host_channel_class(kChanMap); },
       "3f0c 0a 7f887766554433221100", {}},
      // Channels 0 to 78 all bad: ten zero bytes.
      {"set_afh_channels 0-78", [] { return btsnd_hcic_set_afh_channels(0, 78); }, "3f0c 0a Z10", {}},
      // last < first: nothing marked.
      {"set_afh_channels 10-5", [] { return btsnd_hcic_set_afh_channels(10, 5); }, "3f0c 0a ffffffffffffffffff7f", {}},
      {"set_afh_channels 8-15", [] { return btsnd_hcic_set_afh_channels(8, 15); }, "3f0c 0a ff00ffffffffffffff7f", {}},
      {"set_afh_channels 3-9", [] { return btsnd_hcic_set_afh_channels(3, 9); }, "3f0c 0a 07fcffffffffffffff7f", {}},
      // last beyond the 79 channels: nothing marked.
      {"set_afh_channels 0-79", [] { return btsnd_hcic_set_afh_channels(0, 79); }, "3f0c 0a ffffffffffffffffff7f", {}},
      {"read_inqscan_type", [] { return btsnd_hcic_read_inqscan_type(); }, "420c 00", {}},
      {"write_inqscan_type", [] { return btsnd_hcic_write_inqscan_type(1); }, "430c 01 01", {}},
      {"read_inquiry_mode", [] { return btsnd_hcic_read_inquiry_mode(); }, "440c 00", {}},
      {"write_inquiry_mode", [] { return btsnd_hcic_write_inquiry_mode(2); }, "450c 01 02", {}},
      {"read_pagescan_type", [] { return btsnd_hcic_read_pagescan_type(); }, "460c 00", {}},
      {"write_pagescan_type", [] { return btsnd_hcic_write_pagescan_type(1); }, "470c 01 01", {}},
      {"read_afh_channel_assessment_mode", [] { return btsnd_hcic_read_afh_channel_assessment_mode(); }, "480c 00",
       {}},
      {"write_afh_channel_assessment_mode", [] { return btsnd_hcic_write_afh_channel_assessment_mode(1); },
       "490c 01 01", {}},
      {"read_ext_inquiry_response", [] { return btsnd_hcic_read_ext_inquiry_response(); }, "510c 00", {}},
      {"refresh_encryption_key", [] { return btsnd_hcic_refresh_encryption_key(kHdl); }, "530c 02 2301", {}},
      {"read_simple_pairing_mode", [] { return btsnd_hcic_read_simple_pairing_mode(); }, "550c 00", {}},
      {"write_simple_pairing_mode", [] { return btsnd_hcic_write_simple_pairing_mode(1); }, "560c 01 01", {}},
      {"read_local_oob_data", [] { return btsnd_hcic_read_local_oob_data(); }, "570c 00", {}},
      {"read_inq_tx_power", [] { return btsnd_hcic_read_inq_tx_power(); }, "580c 00", {}},
      {"write_inq_tx_power", [] { return btsnd_hcic_write_inq_tx_power(-5); }, "590c 01 fb", {}},
      {"write_default_erroneous_data_rpt", [] { return btsnd_hcic_write_default_erroneous_data_rpt(1); },
       "5b0c 01 01", {}},
      {"enhanced_flush", [] { return btsnd_hcic_enhanced_flush(kHdl, 0); }, "5f0c 03 2301 00", {}},
      {"send_keypress_notif", [] { return btsnd_hcic_send_keypress_notif(kAddr, 2); }, "600c 07 A 02", {}},
      {"set_event_mask_page_2", [] { return btsnd_hcic_set_event_mask_page_2(0, kEvtMask2); },
       "630c 08 0100000000000000", {}},
      // Informational, status, testing.
      {"read_local_ver", [] { return btsnd_hcic_read_local_ver(0); }, "0110 00", {}},
      {"read_local_supported_cmds", [] { return btsnd_hcic_read_local_supported_cmds(0); }, "0210 00", {}},
      {"read_local_features", [] { return btsnd_hcic_read_local_features(); }, "0310 00", {}},
      {"read_local_ext_features", [] { return btsnd_hcic_read_local_ext_features(1); }, "0410 01 01", {}},
      {"read_buffer_size", [] { return btsnd_hcic_read_buffer_size(); }, "0510 00", {}},
      {"read_country_code", [] { return btsnd_hcic_read_country_code(); }, "0710 00", {}},
      {"read_bd_addr", [] { return btsnd_hcic_read_bd_addr(); }, "0910 00", {}},
      {"read_fail_contact_count", [] { return btsnd_hcic_read_fail_contact_count(0, kHdl); }, "0114 02 2301", {}},
      {"reset_fail_contact_count", [] { return btsnd_hcic_reset_fail_contact_count(0, kHdl); }, "0214 02 2301", {}},
      {"get_link_quality", [] { return btsnd_hcic_get_link_quality(kHdl); }, "0314 02 2301", {}},
      {"read_rssi", [] { return btsnd_hcic_read_rssi(kHdl); }, "0514 02 2301", {}},
      {"read_afh_channel_map", [] { return btsnd_hcic_read_afh_channel_map(kHdl); }, "0614 02 2301", {}},
      {"read_clock", [] { return btsnd_hcic_read_clock(kHdl, 1); }, "0714 03 2301 01", {}},
      {"read_loopback_mode", [] { return btsnd_hcic_read_loopback_mode(); }, "0118 00", {}},
      {"write_loopback_mode", [] { return btsnd_hcic_write_loopback_mode(1); }, "0218 01 01", {}},
      {"enable_test_mode", [] { return btsnd_hcic_enable_test_mode(); }, "0318 00", {}},
      {"write_simp_pair_debug_mode", [] { return btsnd_hcic_write_simp_pair_debug_mode(1); }, "0418 01 01", {}},
      {"nop", [] { return btsnd_hcic_nop(); }, "0000 00", {}},
  };
  return cases;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class BuilderTest : public BtuTest {};

// Runs the whole table in one test. SCOPED_TRACE puts the row's name into any failure, since the
// line number alone would not tell which builder was at fault.
TEST_F(BuilderTest, EachBuilderSendsItsExactBytes) {
  for (const BuilderCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Done for each row because all rows share one fixture. The recorded calls are compared as a
    // complete list, so one left from the row before would fail this one.
    ResetFlow();
    ClearCalls();
    // Starts as the failing value, so a closure that did not run cannot pass for success. It is
    // captured by reference and read straight afterwards, which relies on Btu() returning only
    // once the closure has finished.
    BOOLEAN ok = FALSE;
    Btu([&] { ok = c.build(); });
    EXPECT_TRUE(ok);
    const std::vector<Bytes> sent = TakeSentCommands();
    // An ASSERT, because the next line indexes sent[0]. It ends the whole test, so the rows after
    // a failing one are not run, whereas a failed EXPECT lets the loop go on.
    ASSERT_EQ(sent.size(), 1u);
    // Both sides are turned into hex text so that a mismatch prints as readable bytes. The two H()
    // calls make separate but equal temporaries, and both live until the comparison is done.
    EXPECT_EQ(Hex(sent[0].data(), sent[0].size()), Hex(H(c.wire).data(), H(c.wire).size()));
    std::vector<std::string> calls;
    // The device sleep call is left out because the rows do not list it. Any other recorded call
    // stays in and must be named by the row, as the paging calls of create_conn and rmt_name_req
    // are.
    for (const std::string& s : Calls())
      if (s != "ksv_hcisu_lp_allow_bt_device_sleep") calls.push_back(s);
    EXPECT_EQ(calls, c.calls);
  }
}

// The same rows with no buffer to be had: a builder must report FALSE rather than send a partial
// command or use a null buffer.
TEST_F(BuilderTest, EveryBuilderRefusesWhenThePoolsAreExhausted) {
  // Has to stay held through the loop, as a builder that finds a free buffer in this pool would
  // succeed and fail the test.
  zml::test::PoolHog held = zml::test::PoolHog::Pool(GKI_POOL_ID_2);
  for (const BuilderCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    ResetFlow();
    // Starts as TRUE here, the reverse of the test above, so that the FALSE expected below can
    // come only from the builder.
    BOOLEAN ok = TRUE;
    Btu([&] { ok = c.build(); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(TakeSent().empty());
  }
  // Given back only after the last row has been refused.
  held.Release();
}

// The parameter length is a single byte, so at most 255 bytes fit. Eleven pairs take 1 + 11 * 22 =
// 243; a twelfth would make 265.
TEST_F(BuilderTest, StoredKeysAreCutToElevenKeys) {
  BD_ADDR addrs[12];
  LINK_KEY keys[12];
  // Pair i is filled with i in the address and 0x80 + i in the key. As all bytes of an entry are
  // equal, the reversal on sending does not matter, and one byte is enough to tell which key it
  // came from.
  for (int i = 0; i < 12; ++i) {
    std::memset(addrs[i], i, BD_ADDR_LEN);
    std::memset(keys[i], 0x80 + i, LINK_KEY_LEN);
  }
  // The result is TRUE although a key is left out: too many keys shorten the command, they do not
  // refuse it.
  Btu([&] { EXPECT_TRUE(btsnd_hcic_write_stored_key(12, addrs, keys)); });
  const std::vector<Bytes> sent = TakeSentCommands();
  ASSERT_EQ(sent.size(), 1u);
  // The 3 bytes in front are the opcode (2) and the parameter length (1).
  ASSERT_EQ(sent[0].size(), 3u + 243u);
  EXPECT_EQ(sent[0][2], 243);  // parameter length
  EXPECT_EQ(sent[0][3], 11);   // number of keys
  // A key follows its address, so the command's last byte belongs to the last key sent: 0x8A for
  // index 10. A twelfth key would end in 0x8B.
  EXPECT_EQ(sent[0].back(), 0x80 + 10);  // the last key is the eleventh
}

// The counterpart of the "Phone" row: a short name is padded with zeros to 248 bytes, and a long
// one fills all 248.
TEST_F(BuilderTest, LongNameIsCutTo248BytesWithoutTerminator) {
  // Longer than the field by 52 characters, so the string's own terminator lies well beyond the
  // part that is sent.
  std::string name(300, 'n');
  Btu([&] { EXPECT_TRUE(btsnd_hcic_change_name(reinterpret_cast<const uint8_t*>(name.c_str()))); });
  const std::vector<Bytes> sent = TakeSentCommands();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 3u + 248u);
  EXPECT_EQ(sent[0][2], 248);
  // A zero here would mean that the last character had been given up for a terminator.
  EXPECT_EQ(sent[0].back(), 'n');
}

TEST_F(BuilderTest, HostCompletedPacketsBeyondOneParameterBlockAreRefused) {
  // 64 pairs would need 257 parameter bytes: more than a command carries.
  uint16_t handles[64] = {};
  // The contents do not matter, only the number of pairs. 63 pairs would still fit with 1 + 63 * 4
  // = 253 bytes. The length 257 does not fit its one byte and would be cut to 1, so the builder
  // must refuse before it sends. Unlike the stored keys, the list is not shortened.
  uint16_t counts[64] = {};
  Btu([&] { EXPECT_FALSE(btsnd_hcic_host_num_xmitted_pkts(64, handles, counts)); });
  EXPECT_TRUE(TakeSent().empty());
}

// Empty because only its address matters: the test looks for that address in the message.
void VscCallback(tBTM_VSC_CMPL*) {}

// Follows one buffer through both tasks: it is filled and sent on the BTU side, then read from the
// mailbox on the HCI side, where the header and the headroom can be inspected along with the
// command bytes.
TEST_F(BuilderTest, VendorCommandCarriesItsCallbackInPointerSizedHeadroom) {
  const uint8_t params[3] = {0x01, 0x02, 0x03};
  Btu([&] {
    // The size macro is given the number of parameters, the same 3 that is passed to the builder;
    // it must leave room for the header, the callback pointer and the command. An ASSERT inside a
    // lambda leaves only the lambda, not the test.
    BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(HCIC_VSC_BUF_SIZE(3)));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(btsnd_hcic_vendor_spec_cmd(p, 0x0027, 3, params, VscCallback));
  });
  // Reads the mailbox directly instead of using TakeSentCommands(), whose result holds just the
  // command bytes and so cannot show the offset or what lies in front of them. It runs on the HCI
  // task because GKI_read_mbox() reads the mailbox of the calling task.
  hci_->Run([] {
    BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_2));
    ASSERT_NE(p, nullptr);
    // The opcode passed in was 0x0027; the builder adds the vendor group bits 0xFC00, giving
    // 0xFC27, sent low byte first, then the length 3 and the parameters.
    EXPECT_EQ(Hex(bt_hdr_payload(p), p->len), "27fc03010203");
    // The completion callback sits in the pointer-sized headroom in front of the command.
    ASSERT_EQ(p->offset, sizeof(void*));
    // The pointer is at p + 1, directly after the header, and the command starts sizeof(void*)
    // bytes later. It is copied out with memcpy because the bytes there need not be aligned for a
    // pointer. Headroom fixed at 4 bytes would cut an 8-byte pointer.
    void (*in_headroom)(tBTM_VSC_CMPL*) = nullptr;
    std::memcpy(&in_headroom, reinterpret_cast<uint8_t*>(p + 1), sizeof(in_headroom));
    EXPECT_EQ(in_headroom, &VscCallback);
    // Whoever takes a message from the mailbox owns it and has to return it to its pool.
    GKI_freebuf(p);
  });
}

TEST_F(BuilderTest, VendorCommandInTooSmallBufferIsRefused) {
  Btu([&] {
    BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(HCIC_VSC_BUF_SIZE(3)));
    ASSERT_NE(p, nullptr);
    // The size of the buffer actually handed out, which can be larger than the size asked for. The
    // test therefore works from this figure and not from the 3 parameters requested.
    const uint16_t room = GKI_get_buf_size(p);
    std::vector<uint8_t> params(room, 0xAA);  // more parameters than the buffer holds
    // The parameter count is one byte, hence the limit of 255. A buffer of 100 bytes would give n
    // = 100: the parameters alone would fill it, with nothing left for header, pointer and opcode.
    // The test relies on the buffer being too small for n plus that overhead.
    const uint8_t n = static_cast<uint8_t>(std::min<size_t>(params.size(), 255));
    EXPECT_FALSE(btsnd_hcic_vendor_spec_cmd(p, 0x0027, n, params.data(), nullptr));
    // A null buffer is refused as well, even when there are no parameters to copy.
    EXPECT_FALSE(btsnd_hcic_vendor_spec_cmd(nullptr, 0x0027, 0, nullptr, nullptr));
  });
  EXPECT_TRUE(TakeSent().empty());
}

// Here the caller supplies the buffer with the data already in place, and the builder only fills
// in the four bytes before it: opcode (2), length (1) and the FEC flag (1).
TEST_F(BuilderTest, ExtendedInquiryResponseKeepsTheCallersData) {
  Btu([&] {
    BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_2));
    ASSERT_NE(p, nullptr);
    // Set before asking for the payload, whose address depends on it. With offset 0 the command
    // starts directly after the header.
    p->offset = 0;
    uint8_t* d = bt_hdr_payload(p);
    // Data begins at byte 4 to leave the front free for the builder. Each byte holds its own
    // index, so data that was moved or overwritten would show in the checks below.
    for (int i = 0; i < 240; ++i) d[4 + i] = static_cast<uint8_t>(i);
    EXPECT_TRUE(btsnd_hcic_write_ext_inquiry_response(p, 1));
  });
  const std::vector<Bytes> sent = TakeSentCommands();
  ASSERT_EQ(sent.size(), 1u);
  // 3 bytes of opcode and length, 1 FEC byte and 240 data bytes. The length field counts the last
  // two: 241, or f1.
  ASSERT_EQ(sent[0].size(), 244u);
  EXPECT_EQ(Hex(sent[0].data(), 5), "520cf10100");  // opcode, length 241, FEC required, first data byte
  // Byte 243 is d[4 + 239], the last one the caller wrote, so the far end of the data is intact
  // too.
  EXPECT_EQ(sent[0][243], 239);
  Btu([] { EXPECT_FALSE(btsnd_hcic_write_ext_inquiry_response(nullptr, 1)); });
}

TEST_F(BuilderTest, AclDataGetsItsHeaderInTheHeadroom) {
  Btu([&] {
    // Ten data bytes with 8 bytes of headroom, more than the 4 the ACL header needs.
    BT_HDR* p = MakeMsg(0, Bytes(10, 0x5A), 8);
    ASSERT_NE(p, nullptr);
    btsnd_hcic_data(p, 10, 0x0001, 2, 0);
  });
  // Uses TakeSent() because the event code is checked as well: data goes out under an event of its
  // own.
  const std::vector<Msg> sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, 0x2100);
  // 4 header bytes plus the 10 of data.
  ASSERT_EQ(sent[0].bytes.size(), 14u);
  // The first two bytes combine handle and flag: 0x0001 | (2 << 12) = 0x2001, sent "0120". The
  // length 10 follows as "0a00", then the untouched data.
  EXPECT_EQ(Hex(sent[0].bytes.data(), 5), "01200a005a");  // handle 1, start flag 2, length 10, data
}

TEST_F(BuilderTest, AclDataWithoutHeadroomIsFreedNotWrittenInFront) {
  Btu([&] {
    // Only 2 bytes of headroom this time, too few for the 4-byte header. Writing it anyway would
    // run over the end of the BT_HDR in front of the payload.
    BT_HDR* p = MakeMsg(0, Bytes(10, 0x5A), 2);
    ASSERT_NE(p, nullptr);
    btsnd_hcic_data(p, 10, 0x0001, 2, 0);
  });
  // btsnd_hcic_data() gives no result to check here, so the refusal is seen from nothing having
  // been sent. The caller has handed the buffer over in this case too and does not touch it again.
  EXPECT_TRUE(TakeSent().empty());
}

}  // namespace
}  // namespace btu_test
