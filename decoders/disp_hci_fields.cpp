// HCI field formatters (Core v2.1 + EDR, Vol 2, Part E, 5.2 and 7 for the
// parameter layouts) and the field-list interpreter.
#include "decoders/disp_hci_fields.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>

#include "decoders/disp_hci_names.h"

using disp::LineBuf;

namespace {

// Widths in bytes of the fixed-size fields; run_fields has no length column for them, so the kind
// of a row alone decides how much is consumed.
constexpr size_t kKeyLen = 16;
constexpr size_t kPinFieldLen = 16;
constexpr size_t kPasskeyLen = 4;
constexpr size_t kNameFieldLen = 248;
constexpr size_t kFeatureMaskLen = 8;
constexpr size_t kSupportedCommandsLen = 64;
// The name line is cut at this many characters.
constexpr size_t kNameLineMax = 299;
// EIR dumps: bytes per row and at most this many bytes.
constexpr size_t kEirDumpRow = 10;
// 240 bytes make 24 full rows of 10; eir_dump drops whatever lies beyond.
constexpr size_t kEirDumpMax = 240;
// Flow control lag: bits 4 to 6 of feature byte 2, in units of 256 bytes.
constexpr uint8_t kFlowLagByte = 2;
// The mask leaves the three bits where they stand, so the lag is the masked value times 16: 0x30
// gives 48 * 16 = 768, the same as 3 * 256.
constexpr uint8_t kFlowLagMask = 0x70;
constexpr uint8_t kFlowLagAfterBit = 3;
constexpr uint8_t kSspByte = 6;
constexpr uint8_t kSspBit = 3;

// The format has no blank before the name, so any separator has to be part of the string that name
// returns; a null name adds nothing. A missing byte prints nothing and returns 0, which a caller
// can't tell from a real 0.
uint8_t u8_named(DispCursor& c, const char* label, const char* (*name)(uint8_t)) {
  uint8_t v = 0;
  if (!c.u8(v)) return v;
  const char* n = name(v);
  disp::field(label, "%u (0x%02x)%s", v, v, n != nullptr ? n : "");
  return v;
}

// One continuation line per set bit of mask[0..n) that has a name, in table
// (octet and bit) order.
void bit_names(const uint8_t* mask, size_t n, hcidisp::BitNames names,
               const std::function<bool(const hcidisp::BitName&)>& print) {
  // The loop walks the name table, not the mask, so a set bit without a table row leaves no trace
  // here; callers print the raw bytes first to keep it visible.
  for (size_t i = 0; i < names.count; ++i) {
    const hcidisp::BitName& row = names.rows[i];
    // The bounds test must come before the mask is read: with a mask cut to 3 bytes, a row for
    // byte 6 is passed over instead of reading beyond the data.
    if (row.byte >= n || (mask[row.byte] & (1u << row.bit)) == 0) continue;
    // The callback sees set bits only. It returns true when it has dealt with the row itself,
    // false to get the plain name line.
    if (!print(row)) disp::cont("%s", row.name);
  }
}

}  // namespace

// The k + 1 bound keeps one place for the terminator, so 10 bytes copied into out_size 4 give 3
// characters. A null p gives an empty string. Bytes from 0x80 up pass through unchanged, which
// keeps UTF-8 names readable.
void hcidisp_safe_text(char* out, size_t out_size, const uint8_t* p, size_t n) {
  if (out_size == 0) return;
  size_t k = 0;
  for (size_t i = 0; i < n && p != nullptr && k + 1 < out_size; ++i) {
    const uint8_t b = p[i];
    out[k++] = (b < 0x20 || b == 0x7F) ? '.' : static_cast<char>(b);
  }
  out[k] = '\0';
}

const char* HCIGetVendorSpecDesc() { return nullptr; }

// The result is never null, so callers can hand it straight to %s. Vendor opcodes such as 0xFC01
// don't reach the command table: with the hook returning null they show as "HCI_Vendor_Specific".
const char* HCIGetCmdDescr(uint16_t opcode) {
  if (hci_is_vendor_opcode(opcode)) {
    const char* v = HCIGetVendorSpecDesc();
    return v != nullptr ? v : "HCI_Vendor_Specific";
  }
  const char* n = hcidisp::command_name(opcode);
  return n != nullptr ? n : "?? Unknown ??";
}

uint8_t HCIDisp1(DispCursor& c, const char* label) { return disp::put_u8(c, label); }
// The return type is unsigned, so a value of -5 comes back as 251; a caller that needs the sign
// has to cast it back.
uint8_t HCIDispI1(DispCursor& c, const char* label) { return disp::put_s8(c, label); }
uint16_t HCIDisp2(DispCursor& c, const char* label) { return disp::put_u16(c, label); }
uint32_t HCIDisp4(DispCursor& c, const char* label) { return disp::put_u32(c, label); }
void HCIDispArray1(DispCursor& c, const char* label, size_t len) { disp::put_rows(c, label, len); }
void HCIDispArray8(DispCursor& c, const char* label) { disp::put_reversed(c, label, 8); }
void HCIDispArray10(DispCursor& c, const char* label) { disp::put_reversed(c, label, 10); }
void HCIDispArray16(DispCursor& c, const char* label) { disp::put_secret(c, label, kKeyLen); }
void HCIDispPinCode(DispCursor& c, const char* label) { disp::put_secret(c, label, kPinFieldLen); }
void HCIDispBdAddr(DispCursor& c, const char* label) { disp::put_bd_addr(c, label); }
void HCIDispDevClass(DispCursor& c, const char* label) { disp::put_class(c, label); }
// A LAP is three bytes wide like a class of device, so both share one formatter.
void HCIDispLap(DispCursor& c, const char* label) { disp::put_class(c, label); }

// The code is returned as well as printed, so that run_one can keep it for a later row that refers
// to it. A missing byte returns 0 without a line.
uint8_t HCIDispStatus(DispCursor& c) {
  uint8_t v = 0;
  if (!c.u8(v)) return v;
  if (const char* n = hcidisp::status_name(v)) {
    disp::field("Status", "%s (0x%02x)", n, v);
  } else {
    disp::field("Status", "?? Unknown ?? (%02x)", v);
  }
  return v;
}

void HCIDispMode(DispCursor& c, const char* label) {
  uint8_t v = 0;
  if (!c.u8(v)) return;
  const char* n = hcidisp::mode_name(v);
  disp::field(label, "%u (%s)", v, n != nullptr ? n : "?? Unknown ??");
}

void HCIDispIOCap(DispCursor& c, const char* label) {
  uint8_t v = 0;
  if (!c.u8(v)) return;
  if (const char* n = hcidisp::io_capability_name(v)) {
    disp::field(label, "0x%02x [%s]", v, n);
  } else {
    disp::field(label, "0x%02x", v);
  }
}

void HCIDispMitm(DispCursor& c, const char* label) { u8_named(c, label, hcidisp::mitm_name); }
void HCIDispKeypress(DispCursor& c, const char* label) { u8_named(c, label, hcidisp::keypress_name); }
void HCIDispEarlyLossReason(DispCursor& c, const char* label) { u8_named(c, label, hcidisp::early_loss_name); }

void HCIDispMfr(DispCursor& c, const char* label) {
  uint16_t v = 0;
  if (!c.le16(v)) return;
  if (const char* n = hcidisp::company_name(v)) {
    disp::field(label, "%u (0x%04x) [%s]", v, v, n);
  } else {
    disp::field(label, "%u (0x%04x)", v, v);
  }
}

void HCIDispAMPStatus(DispCursor& c) {
  uint8_t v = 0;
  if (!c.u8(v)) return;
  const char* n = hcidisp::amp_status_name(v);
  disp::field("Controller Status", "%u %s", v, n != nullptr ? n : "");
}

void HCIDispAMPCtrlType(DispCursor& c) {
  uint8_t v = 0;
  if (!c.u8(v)) return;
  const char* n = hcidisp::amp_ctrl_type_name(v);
  disp::field("AMP Type", "%u %s", v, n != nullptr ? n : "");
}

// The raw value goes on the label line and the decoded modes follow as continuation lines, so bits
// without a name can still be read from the hex.
void HCIDispLinkPolicySetting(DispCursor& c, const char* label) {
  uint16_t v = 0;
  if (!c.le16(v)) return;
  disp::field(label, "0x%04x", v);
  struct PolicyBit {
    uint16_t bit;
    const char* name;
  };
  static constexpr PolicyBit kPolicyBits[] = {
      {0x0001, "Enable Master Slave Switch"},
      {0x0002, "Enable Hold Mode"},
      {0x0004, "Enable Sniff Mode"},
      {0x0008, "Enable Park State"},
  };
  // Only the four named bits are tested: 0x0010 also takes this path, while 0x0005 goes on to
  // print the switch and sniff lines.
  if ((v & 0x000F) == 0) {
    disp::cont("%s", "Disable All LM Modes");
    return;
  }
  for (const PolicyBit& b : kPolicyBits)
    if (v & b.bit) disp::cont("%s", b.name);
}

void HCIDispPktType(DispCursor& c, const char* label) {
  uint16_t v = 0;
  if (!c.le16(v)) return;
  LineBuf b;
  b.label(label).add("0x%04x", v).add(" ( ");
  // SCO and ACL packet types share this formatter and nothing in the field says which it is. Any
  // of these three bits selects the SCO reading for the whole value: 0x00A0 prints "HV1 HV3" and
  // the ACL table is not consulted.
  constexpr uint16_t kScoBits = 0x0020 | 0x0040 | 0x0080;
  if (v & kScoBits) {
    // SCO packet types (Core v2.1, Vol 2, Part E, 7.1.7).
    if (v & 0x0020) b.add("HV1 ");
    if (v & 0x0040) b.add("HV2 ");
    if (v & 0x0080) b.add("HV3 ");
    b.add(")");
    b.emit();
    return;
  }
  // ACL packet types (7.1.5): the EDR bits mean "shall not be used".
  struct AclBit {
    uint16_t bit;
    bool edr;
    const char* name;
  };
  static constexpr AclBit kAclBits[] = {
      {0x0002, true, "2-DH1 "}, {0x0004, true, "3-DH1 "}, {0x0008, false, "DM1 "}, {0x0010, false, "DH1 "},
      {0x0100, true, "2-DH3 "}, {0x0200, true, "3-DH3 "}, {0x0400, false, "DM3 "}, {0x0800, false, "DH3 "},
      {0x1000, true, "2-DH5 "}, {0x2000, true, "3-DH5 "}, {0x4000, false, "DM5 "}, {0x8000, false, "DH5 "},
  };
  for (const AclBit& a : kAclBits) {
    // An EDR type is named whether its bit is set or not, because a set bit forbids it. For 0x330E
    // all six EDR names get the "No_" prefix and DM1 is the one plain name; for 0x0008 the EDR
    // names appear without it.
    if (a.edr) {
      b.add("%s%s", (v & a.bit) ? "No_" : "", a.name);
    } else if (v & a.bit) {
      b.add("%s", a.name);
    }
  }
  if (v != 0) b.add(")");
  b.emit();
}

void HCIDispEscoPktType(DispCursor& c, const char* label) {
  uint16_t v = 0;
  if (!c.le16(v)) return;
  LineBuf b;
  b.label(label).add("0x%04x", v).add(" ( ");
  // The position in the array is the bit number, so the order must not change: HV1 is 0x0001 here,
  // not 0x0020 as in HCIDispPktType.
  static constexpr std::array<const char*, 6> kPlain = {"HV1 ", "HV2 ", "HV3 ", "EV3 ", "EV4 ", "EV5 "};
  for (size_t i = 0; i < kPlain.size(); ++i)
    if (v & (1u << i)) b.add("%s", kPlain[i]);
  // EDR eSCO bits mean "shall not be used" (7.1.26).
  static constexpr std::array<const char*, 4> kEdr = {"2-EV3 ", "3-EV3 ", "2-EV5 ", "3-EV5 "};
  // The four EDR bits run from 0x0040 to 0x0200. For 0x0380 the first is clear and the others set,
  // giving "2-EV3 No_3-EV3 No_2-EV5 No_3-EV5".
  for (size_t i = 0; i < kEdr.size(); ++i) b.add("%s%s", (v & (0x0040u << i)) ? "No_" : "", kEdr[i]);
  if (v != 0) b.add(")");
  b.emit();
}

void HCIDispExtFlowSpec(DispCursor& c, int is_tx) {
  // The heading reads nothing from the cursor, so without this test it would still be printed
  // after an earlier field had run short.
  if (!c.ok()) return;
  disp::line("%s", "");
  disp::line("%35s%s :", "Extended Flow Spec", is_tx == 1 ? " (Tx)" : " (Rx)");
  // The six fields take 1 + 1 + 2 + 4 + 4 + 4 = 16 bytes and must be read in this order, since
  // each one starts where the last left the cursor.
  HCIDisp1(c, "Identifier");
  u8_named(c, "Service Type", hcidisp::ext_flow_spec_name);
  HCIDisp2(c, "Max SDU Size");
  HCIDisp4(c, "SDU Inter-Arrival Time (usecs)");
  HCIDisp4(c, "Access Latency (usecs)");
  HCIDisp4(c, "Flush Timeout (usecs)");
}

void HCIDispName(DispCursor& c, const char* label) {
  size_t got = 0;
  // A name cut short by the capture is still shown; got holds how many of the 248 bytes were
  // there.
  const uint8_t* p = c.take_upto(kNameFieldLen, got);
  if (p == nullptr) return;
  const void* z = std::memchr(p, 0, got);
  // The name ends at the first zero byte, or at the end of the data when there is none. Bytes
  // after the zero are padding and are not shown, though the cursor has passed them.
  const size_t n = z != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(z) - p) : got;
  // n can't exceed the field width, so one extra byte for the terminator lets even a full 248-byte
  // name fit uncut. The length printed below is n + 1, so it counts the terminator: "abc" shows as
  // 4.
  char name[kNameFieldLen + 1];
  hcidisp_safe_text(name, sizeof name, p, n);
  char line[kNameLineMax + 1];
  // The line is cut at kNameLineMax characters, as the log line of a name is.
  if (std::snprintf(line, sizeof line, "%*s : %s  (len: %d)", disp::kLabelWidth, label, name,
                    static_cast<int>(n + 1)) < 0)
    line[0] = '\0';
  // The finished line goes through %s because the name comes from a device and may hold percent
  // signs, which must not be taken as a format.
  disp::line("%s", line);
}

namespace {

// page is -1 when the mask comes without a page number, otherwise the number of the extended
// feature page. It decides which bit names apply; the raw bytes are printed for every page.
void lmp_features(DispCursor& c, const char* label, size_t len, int page) {
  size_t got = 0;
  const uint8_t* p = c.take_upto(len, got);
  if (p == nullptr) return;
  disp::rows_line(label, p, got, disp::RowLabel::kZero);
  // The raw line shows all bytes received, but names are looked up in the first 8 at most, and in
  // fewer when the field is short.
  const size_t n = got < kFeatureMaskLen ? got : kFeatureMaskLen;
  if (page == 1) {
    if (n > 0 && (p[0] & 0x01)) disp::cont("%s", "Secure Simple Pairing (Host Support)");
    return;
  }
  // Pages from 2 up have no name table here and end with the raw bytes.
  if (page > 1) return;
  bool lag_shown = false;
  // The lag is a number spread over three bits, so the name table can't express it. This runs at
  // up to three places below and lag_shown keeps it to one line; a mask of fewer than 3 bytes has
  // no lag to show.
  auto show_lag = [&] {
    if (lag_shown || n <= kFlowLagByte) return;
    lag_shown = true;
    disp::cont("Flow control lag = %d bytes", (p[kFlowLagByte] & kFlowLagMask) * 16);
  };
  // bit_names calls back for set bits only, so the lag line can't wait for bit 2.3. It is
  // triggered before the first set bit beyond 2.3, or straight after 2.3 when that is set. This
  // relies on the table being in octet and bit order.
  bit_names(p, n, hcidisp::lmp_feature_names(), [&](const hcidisp::BitName& row) {
    // The lag line stands where bit 2.3 does, whether or not that bit is set.
    const bool after_lag = row.byte > kFlowLagByte || (row.byte == kFlowLagByte && row.bit > kFlowLagAfterBit);
    if (after_lag) show_lag();
    // On page 0 the bit gets a wording that sets it apart from the host support bit of page 1;
    // with page -1 the table's own name is used.
    if (page == 0 && row.byte == kSspByte && row.bit == kSspBit) {
      disp::cont("%s", "Secure Simple Pairing (Controller Support)");
    } else {
      disp::cont("%s", row.name);
    }
    if (row.byte == kFlowLagByte && row.bit == kFlowLagAfterBit) show_lag();
    return true;
  });
  // Catches a mask in which no named bit from 2.3 onward is set, where the callback never got to
  // print the lag.
  show_lag();
}

}  // namespace

void HCIDispLmpFeature(DispCursor& c, const char* label, size_t len) { lmp_features(c, label, len, -1); }

void HCIDispExtLmpFeature(DispCursor& c, const char* label, size_t len, uint8_t page) {
  lmp_features(c, label, len, page);
}

void HCIDispLocalSuppCommands(DispCursor& c, const char* label, size_t len) {
  size_t got = 0;
  const uint8_t* p = c.take_upto(len, got);
  if (p == nullptr) return;
  disp::rows_line(label, p, got, disp::RowLabel::kZero);
  // The name of bit 14.4 stands after that of bit 16.5.
  auto is_late = [](const hcidisp::BitName& r) { return r.byte == 14 && r.bit == 4; };
  // Holds the row of bit 14.4 from the moment it is met until its place comes. This works because
  // the table reaches byte 14 before byte 16.
  const hcidisp::BitName* late = nullptr;
  bit_names(p, got, hcidisp::supported_command_names(), [&](const hcidisp::BitName& row) {
    if (is_late(row)) {
      late = &row;
      return true;
    }
    disp::cont("%s", row.name);
    if (row.byte == 16 && row.bit == 5 && late != nullptr) {
      disp::cont("%s", late->name);
      late = nullptr;
    }
    return true;
  });
  // With bit 16.5 clear its line never comes, so the held name is printed after all the others
  // instead of being lost.
  if (late != nullptr) disp::cont("%s", late->name);
}

namespace {

// Rows of up to 10 bytes: "%02d: " offset, "%02X " per byte (three blanks for
// a missing one), the hex part right-aligned in 73 columns, two blanks and the
// bytes as text padded to 10.
void eir_dump(const uint8_t* p, size_t n) {
  if (n > kEirDumpMax) n = kEirDumpMax;
  // Each row prints its offset, so the row step must match the number of bytes taken inside. 23
  // bytes give rows at 0, 10 and 20, the last with 3 bytes and 7 blanks.
  for (size_t row = 0; row < n; row += kEirDumpRow) {
    LineBuf hex;
    char text[kEirDumpRow + 1];
    hex.add("%02d: ", static_cast<int>(row));
    for (size_t i = 0; i < kEirDumpRow; ++i) {
      if (row + i < n) {
        const uint8_t b = p[row + i];
        hex.add("%02X ", b);
        // Stricter than hcidisp_safe_text: bytes above 0x7E become dots too, so each byte takes
        // exactly one column.
        text[i] = (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
      } else {
        hex.add("   ");
        text[i] = ' ';
      }
    }
    text[kEirDumpRow] = '\0';
    // From offset 100 the prefix grows by one character; right alignment in a fixed width keeps
    // the text column in place.
    disp::line("%73s  %10s", hex.c_str(), text);
  }
}

// Gives an empty string for an unknown UUID, so the line ends after the number, whereas
// uuid128_name says "Unknown".
const char* uuid16_name(uint16_t uuid) {
  const char* n = hcidisp::service_class_name(uuid);
  return n != nullptr ? n : "";
}

// The service name of a 128-bit UUID (little-endian bytes) that is a 16-bit
// alias of the Base UUID (Core v2.1, Vol 3, Part B, 2.5.1): every byte but
// 12 and 13 equals the Base UUID's.
const char* uuid128_name(const uint8_t* le) {
  // Bytes 14 and 15 are compared as well, so a 32-bit alias above 0xFFFF counts as unknown and is
  // not mistaken for the 16-bit UUID in its lower half.
  for (size_t i = 0; i < 16; ++i) {
    if (i == 12 || i == 13) continue;
    if (le[i] != hcidisp::kBaseUuidLe[i]) return "Unknown";
  }
  // Little-endian order puts the low byte first: 0x0B at 12 and 0x11 at 13 give 0x110B.
  const char* n = hcidisp::service_class_name(static_cast<uint16_t>(le[12] | le[13] << 8));
  return n != nullptr ? n : "Unknown";
}

}  // namespace

void HCIDispEIR(DispCursor& c, size_t len) {
  if (len == 0) return;
  size_t got = 0;
  // The whole field is taken from the outer cursor at once and parsed through a second one.
  // However early the parsing stops, the caller's cursor stands past the field and the next
  // parameter is read from the right place.
  const uint8_t* p = c.take_upto(len, got);
  if (p == nullptr) return;
  disp::line("%40s", "Extended Inquiry Response");
  // Data structures (Core v2.1, Vol 3, Part C, 8): length, type, data.
  DispCursor s(p, got);
  while (s.remaining() > 0) {
    uint8_t l = 0;
    s.u8(l);
    // A zero length marks the end of the significant part; the rest of the field is padding.
    if (l == 0) break;
    uint8_t t = 0;
    if (!s.u8(t)) break;
    // Printed before the data is fetched, so a structure whose data is cut off still shows its
    // announced length and type.
    disp::field(hcidisp::eir_type_name(t), "Length = %d, Type = 0x%02X", l, t);
    size_t dn = 0;
    // The length counts the type byte, so a length of 3 leaves 2 data bytes. It can't drop below
    // zero here, as a length of 0 has already ended the loop.
    const uint8_t* d = s.take_upto(static_cast<size_t>(l) - 1, dn);
    if (d == nullptr) break;
    // A cursor of its own confines each structure to its data: a list with a bad length can't run
    // on into the next structure.
    DispCursor data(d, dn);
    switch (t) {
      case 0x02:
      case 0x03: {
        // UUIDs are read while two whole bytes remain, so an odd byte at the end is passed over.
        // The wider lists below treat an incomplete last entry the same way.
        uint16_t u = 0;
        while (data.remaining() >= 2 && data.le16(u)) disp::field("", " 0x%04X %s", u, uuid16_name(u));
        break;
      }
      case 0x04:
      case 0x05: {
        // The name table is keyed by 16-bit values, so a UUID above 0xFFFF is reported unknown
        // without narrowing it, which could match an unrelated service.
        uint32_t u = 0;
        while (data.remaining() >= 4 && data.le32(u))
          disp::field("", " 0x%08X %s", u, u <= 0xFFFF ? uuid16_name(static_cast<uint16_t>(u)) : "Unknown");
        break;
      }
      case 0x06:
      case 0x07: {
        while (const uint8_t* u = data.remaining() >= 16 ? data.take(16) : nullptr) {
          LineBuf b;
          b.label("").add(" 0x");
          // The bytes arrive least significant first; printing from u[15] down to u[0] gives the
          // usual written order.
          for (size_t i = 16; i > 0; --i) b.add("%02X", u[i - 1]);
          b.add(" %s", uuid128_name(u));
          b.emit();
        }
        break;
      }
      case 0x0A: {
        uint8_t power = 0;
        if (!data.u8(power)) break;
        disp::field("", " power = %ddBm", static_cast<int8_t>(power));
        // The power level is one byte. Anything more is reported and dumped, so that no received
        // data is hidden.
        if (dn > 1) {
          disp::field("", " unknown extra %d bytes", static_cast<int>(dn - 1));
          eir_dump(d + 1, dn - 1);
        }
        break;
      }
      default:
        eir_dump(d, dn);
        break;
    }
  }
}

// The layout depends on the filter type and then on the condition type, which is why this is code
// and not a field list. For an unknown value of either, the function returns with the cursor just
// past that byte, since the size of what follows isn't known.
void HCIDispEvtFilter(DispCursor& c) {
  uint8_t type = 0;
  if (!c.u8(type)) return;
  // Set Event Filter (Core v2.1, Vol 2, Part E, 7.3.3).
  switch (type) {
    case 0:
      disp::text_line("Filter Type", "Clear All (0)");
      return;
    case 1: {
      disp::text_line("Filter Type", "Inquiry Result (1)");
      uint8_t cond = 0;
      if (!c.u8(cond)) return;
      switch (cond) {
        case 0:
          disp::text_line("Condition Type", "New Device (0)");
          return;
        case 1:
          disp::text_line("Condition Type", "Device of Specific Class Responded");
          HCIDispDevClass(c, "Device Class");
          HCIDispDevClass(c, "Device Class Mask");
          return;
        case 2:
          disp::text_line("Condition Type", "Device of Specific BD_ADDR Responded");
          HCIDispBdAddr(c, "BD Addr");
          return;
        default:
          disp::field("Condition Type", "?? Unknown ?? (%d)", cond);
          return;
      }
    }
    case 2: {
      disp::text_line("Filter Type", "Conn. setup (2)");
      uint8_t cond = 0;
      if (!c.u8(cond)) return;
      switch (cond) {
        case 0:
          disp::text_line("Condition Type", "Accept all connections (0)");
          // The role switch choice is offered in this label alone; the two narrower conditions
          // list values 1 and 2.
          HCIDisp1(c, "Auto accept (1 = no, 2 = yes [role sw disabled], 3 = yes [role sw enabled])");
          return;
        case 1:
          disp::text_line("Condition Type", "Accept conn. from specific dev class (1)");
          HCIDispDevClass(c, "Device Class");
          HCIDispDevClass(c, "Device Class Mask");
          HCIDisp1(c, "Auto accept (1 = no, 2 = yes)");
          return;
        case 2:
          disp::text_line("Condition Type", "Accept conn. from specific BD_ADDR (2)");
          HCIDispBdAddr(c, "BD Addr");
          HCIDisp1(c, "Auto accept (1 = no, 2 = yes)");
          return;
        default:
          disp::field("Condition Type", "?? Unknown ?? (%d)", cond);
          return;
      }
    }
    default:
      disp::field("Filter Type", "?? Unknown ?? (%d)", type);
      return;
  }
}

void HCIDispCmdCode(DispCursor& c) {
  uint16_t op = 0;
  if (!c.le16(op)) return;
  disp::field("Cmd Code", "0x%04x  (%s)", op, HCIGetCmdDescr(op));
}

// ---------------------------------------------------------------------------
// Field lists

namespace hcidisp {

namespace {

constexpr size_t kMaxFields = 24;
constexpr size_t kRepeatLabelMax = 128;

// Declared ahead because the two functions call each other: run steps through rows with run_one,
// and a repeat row in run_one calls run for its group.
bool run(DispCursor& c, std::span<const Field> fields, uint8_t return_len, uint32_t* vals, int index);

// One row; vals holds the values read so far by row position.
bool run_one(DispCursor& c, std::span<const Field> fields, size_t& i, uint8_t return_len, uint32_t* vals,
             int index) {
  // i is a reference so that a repeat row can move it past its group. index is 0 for top-level
  // rows and the entry number, from 1, inside a repeat.
  const Field& f = fields[i];
  char label_buf[kRepeatLabelMax];
  const char* label = f.label;
  // Inside a repeat the label itself is the printf format and gets one int, so it may hold a
  // single %d, and a literal percent sign must be doubled. Top-level labels are passed on as they
  // are. The text is cut at 127 characters.
  if (index > 0 && label != nullptr) {
    // Labels of repeated rows carry the entry number ("BD Addr [%d]").
    std::snprintf(label_buf, sizeof label_buf, label, index);
    label = label_buf;
  }
  uint32_t v = 0;
  // Plain numbers, handles and status codes set v; the other kinds leave it 0. A row that refers
  // back through field a must therefore name a row of one of those kinds, placed before it.
  switch (f.kind) {
    case Kind::kU8: v = HCIDisp1(c, label); break;
    case Kind::kS8: v = HCIDispI1(c, label); break;
    case Kind::kU16: v = HCIDisp2(c, label); break;
    case Kind::kU32: v = HCIDisp4(c, label); break;
    case Kind::kHandle: v = HCIDisp2(c, "Connection Handle"); break;
    case Kind::kAddr: HCIDispBdAddr(c, label); break;
    case Kind::kClass: HCIDispDevClass(c, label); break;
    case Kind::kLap: HCIDispLap(c, label); break;
    case Kind::kPtype: HCIDispPktType(c, label); break;
    case Kind::kEsco: HCIDispEscoPktType(c, label); break;
    case Kind::kPolicy: HCIDispLinkPolicySetting(c, label); break;
    case Kind::kIoCap: HCIDispIOCap(c, label); break;
    case Kind::kMitm: HCIDispMitm(c, label); break;
    case Kind::kKeypress: HCIDispKeypress(c, label); break;
    case Kind::kEarlyLoss: HCIDispEarlyLossReason(c, label); break;
    case Kind::kMode: HCIDispMode(c, label); break;
    case Kind::kMfr: HCIDispMfr(c, label); break;
    case Kind::kStatus: v = HCIDispStatus(c); break;
    case Kind::kAmpStatus: HCIDispAMPStatus(c); break;
    case Kind::kAmpType: HCIDispAMPCtrlType(c); break;
    case Kind::kName: HCIDispName(c, label); break;
    case Kind::kKey: HCIDispArray16(c, label); break;
    case Kind::kPin: HCIDispPinCode(c, label); break;
    case Kind::kSecret4: disp::put_secret(c, label, kPasskeyLen); break;
    case Kind::kRev8: HCIDispArray8(c, label); break;
    case Kind::kRev10: HCIDispArray10(c, label); break;
    case Kind::kFlowTx: HCIDispExtFlowSpec(c, 1); break;
    case Kind::kFlowRx: HCIDispExtFlowSpec(c, 0); break;
    case Kind::kLmpFeatures: HCIDispLmpFeature(c, label, kFeatureMaskLen); break;
    case Kind::kExtLmpFeatures:
      // Field a is a position relative to vals. Inside a repeat, vals starts at the group's first
      // row, so a counts from there and not from the start of the whole list.
      HCIDispExtLmpFeature(c, label, kFeatureMaskLen, static_cast<uint8_t>(vals[f.a]));
      break;
    case Kind::kExtLmpFeatures1: HCIDispExtLmpFeature(c, label, kFeatureMaskLen, 1); break;
    case Kind::kSupportedCommands: HCIDispLocalSuppCommands(c, label, kSupportedCommandsLen); break;
    case Kind::kAmpKey: disp::put_secret(c, label, vals[f.a]); break;
    case Kind::kRowsOfValue: {
      size_t n = vals[f.a];
      if (f.b != 0 && n > f.b) n = f.b;
      HCIDispArray1(c, label, n);
      break;
    }
    case Kind::kRepeat: {
      // Example: row 0 is a count of 3, row 1 a repeat with a = 0 and b = 2. Rows 2 and 3 then run
      // three times with index 1, 2 and 3, each pass overwriting the values of the last. The list
      // must hold at least b more rows, or the subspan is invalid.
      const size_t first = i + 1;
      const size_t group = f.b;
      const uint32_t count = vals[f.a];
      const std::span<const Field> rows = fields.subspan(first, group);
      // Entries past the end print nothing, but their nominal sizes still
      // count for the length check.
      for (uint32_t k = 1; k <= count; ++k) run(c, rows, return_len, vals + first, static_cast<int>(k));
      // Leaves i on the group's last row; the loop in run then steps to the row after it, so the
      // group isn't run once more on its own.
      i += group;
      break;
    }
    case Kind::kEvtFilter: HCIDispEvtFilter(c); break;
    case Kind::kReasonName:
      // This row reads no bytes. When the code it names was missing, its value is 0, and without
      // the test the name of status 0 would be printed for it.
      if (c.ok()) {
        const char* n = status_name(static_cast<uint8_t>(vals[f.a]));
        disp::cont("%s", n != nullptr ? n : "?? Unknown ??");
      }
      break;
    case Kind::kCmdCode: HCIDispCmdCode(c); break;
    case Kind::kLinkKeyType: {
      uint8_t t = 0;
      if (c.u8(t)) {
        const char* n = link_key_type_name(t);
        disp::text_line(label, n != nullptr ? n : "Illegal");
      }
      break;
    }
    // The 2 bytes taken off are the return parameters ahead of the response: a return length of
    // 242 leaves 240. With exactly 2 the length is 0 and HCIDispEIR prints nothing.
    case Kind::kEirOfReturn: HCIDispEIR(c, static_cast<uint8_t>(return_len - 2)); break;
    case Kind::kAmpAssocOfReturn: HCIDispArray1(c, label, static_cast<uint8_t>(return_len - 4)); break;
    case Kind::kSkipRest: c.skip(c.left()); break;
    case Kind::kNoLengthCheck: return false;
  }
  // Slots follow row positions, not the order of reading. After a repeat, i is the group's last
  // row, so that slot is set to 0.
  vals[i] = v;
  return true;
}

bool run(DispCursor& c, std::span<const Field> fields, uint8_t return_len, uint32_t* vals, int index) {
  bool check = true;
  // Rows after a no-check marker still run; the marker only changes the result. A marker inside a
  // repeated group has no effect, as run_one drops the result of the nested run.
  for (size_t i = 0; i < fields.size(); ++i)
    if (!run_one(c, fields, i, return_len, vals, index)) check = false;
  return check;
}

}  // namespace

bool run_fields(DispCursor& c, std::span<const Field> fields, uint8_t return_len) {
  // Starts at zero, so a reference to a row not yet read gives 0: no repeats, or an empty array.
  uint32_t vals[kMaxFields] = {};
  // vals has one slot per row, grouped rows included. A longer list would write past it, so it is
  // not run at all and the length check stays on.
  if (fields.size() > kMaxFields) return true;
  return run(c, fields, return_len, vals, 0);
}

}  // namespace hcidisp
