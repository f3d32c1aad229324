// RFCOMM frame decoder: frame header, the length checks, data dumps and the
// multiplexer commands on DLCI 0 (RFCOMM with TS 07.10: frame types 5.2,
// multiplexer commands 5.4.6; RFCOMM 1.1's credit octet).
// A malformed frame prints one error line and nothing more; a command value
// shorter than its fields shows the lines whose bytes are there.
#include <cstdio>
#include <cstring>

#include "decoders/disp_line.h"
#include "decoders/disp_up.h"
#include "decoders/ksv_disp.h"
#include "decoders/rpc_disp.h"

namespace {

using disp_up::CodeName;
using disp_up::IndexName;
using disp_up::NameOf;

// Prints one RFCOMM frame as a header line followed by its contents. RPC_DispRFCOMMFrame reads
// address, control, length and the optional credit octet, and goes on only if the length matches
// the bytes received. A UIH frame on a nonzero DLCI is then dumped as hex, while one on DLCI 0
// goes to RfcDispMx, which checks the inner command's own length before reading its fields. The
// frame check octet is counted but not verified. Both functions print while the entry function
// holds the log lock.
constexpr CodeName rfc_frame_type_name[] = {
    {0x0F, "DM"}, {0x2F, "SABME"}, {0x43, "DISC"}, {0x63, "UA"}, {0xEF, "UIH"},
};

// Keys are the command type with its two low bits (EA and C/R) cleared: 0x83 and 0x81 both look up
// 0x80, PN.
constexpr CodeName rfc_mx_name[] = {
    {0x10, "NSC"}, {0x20, "TEST"}, {0x50, "RLS"}, {0x60, "FCOFF"},
    {0x80, "PN"},  {0x90, "RPN"},  {0xA0, "FCON"}, {0xE0, "MSC"},
};

constexpr const char* rfc_str_pn_i_bits[] = {"Use UIH frames", "Use UI frames", "Use I frames"};
constexpr const char* rfc_str_baud_rate[] = {"2400",  "4800",  "7200",   "9600",  "19200",
                                             "38400", "57600", "115200", "230400"};
// The data-bit, stop-bit and parity tables are indexed straight from masked bits, so they must
// keep four, two and four entries.
constexpr const char* rfc_str_num_bits[] = {"5 bits", "6 bits", "7 bits", "8 bits"};
constexpr const char* rfc_str_num_stop_bits[] = {"1 stop bit", "1.5 stop bits"};
constexpr const char* rfc_str_parity_type[] = {"odd", "even", "mark", "space"};

// Texts of set bits, in bit order from bit 0.
constexpr const char* rfc_flc_bits[] = {"XON/XOFF on input, ", "XON/XOFF on output, ", "RTR on input, ",
                                        "RTR on output, ",     "RTC on input, ",       "RTC on output"};
constexpr const char* rfc_pm1_bits[] = {"bit rate, ", "data bits, ", "stop bits, ", "Parity, ",
                                        "parity type, ", "XON char, ", "XOFF char, "};
constexpr const char* rfc_pm2_bits[] = {"XON/XOFF on input, ", "XON/XOFF on output, ", "RTR on input, ",
                                        "RTR on output, ",     "RTC on input, ",       "RTC on output, "};

constexpr uint8_t kUih = 0xEF;
constexpr uint8_t kMxPn = 0x80;
constexpr uint8_t kMxRpn = 0x90;
constexpr uint8_t kMxMsc = 0xE0;
constexpr uint8_t kMxRls = 0x50;
constexpr uint8_t kMxTest = 0x20;

// N comes from the array, so bits beyond the last name are ignored. With rfc_flc_bits, 0x05 adds
// "XON/XOFF on input, " and "RTR on input, ".
template <size_t N>
void AddBits(disp::LineBuf& b, uint8_t v, const char* const (&names)[N]) {
  for (size_t bit = 0; bit < N; ++bit) {
    if (v & (1u << bit)) b.add("%s", names[bit]);
  }
}

void MxDlciLine(const char* name, uint8_t dlci, int cr, int pf, int len) {
  // The lowest DLCI bit is the direction and the rest the server channel: DLCI 5 prints as d:1,
  // scn:2.
  disp::line("       Mx Ctrl - %6s dlci:%2d [d:%d, scn:%2d] cr:%d pf:%d len:%d", name, dlci, dlci & 1, dlci >> 1, cr, pf,
             len);
}

void MxLine(const char* name, int cr, int pf, int len) {
  disp::line("       Mx Ctrl - %6s         cr:%d pf:%d len:%d", name, cr, pf, len);
}

// One multiplexer command in the information field of a UIH frame on DLCI 0.
void RfcDispMx(const uint8_t* info, int info_len, int pf) {
  zml::ByteReader r(info, info_len > 0 ? static_cast<size_t>(info_len) : 0);
  uint8_t type = r.u8();
  if (!r.ok()) return;
  // A clear EA bit would mean that the type goes on in another octet, which is reported instead of
  // decoded.
  if ((type & 0x01) == 0) {
    disp::line("Unexpected subsequent type field octet:0x%02X", info_len > 1 ? info[1] : 0);
    return;
  }
  uint8_t l1 = r.u8();
  if (!r.ok()) return;
  int n = l1 >> 1;
  int header = 2;
  if ((l1 & 0x01) == 0) {
    uint8_t l2 = r.u8();
    if (!r.ok()) return;
    if ((l2 & 0x01) == 0) {
      disp::line("Unexpected 2nd subsequent length field octet:0x%02X", info_len > 3 ? info[3] : 0);
      return;
    }
    // Each length octet carries seven bits above its EA bit: octets 0x00 and 0x03 give 0 + 1 * 128
    // = 128. The header is then three bytes, which the check below must subtract.
    n += (l2 >> 1) * 128;
    header = 3;
  }
  // The information field must hold exactly one command. Past this point v has n readable bytes,
  // and the cases below rely on their own tests of n before indexing it.
  if (n != info_len - header) {
    disp::line("Received data length(%d) is not matched 2nd length indicator(%d)", info_len - header, n);
    return;
  }
  const uint8_t* v = r.cursor();
  const int cr = (type >> 1) & 1;
  const uint8_t kind = type & 0xFC;
  const char* name = NameOf(rfc_mx_name, kind, "????");

  switch (kind) {
    case kMxPn: {
      // Leaving the switch by break reaches the plain line at the end, which shows the command
      // without a DLCI; the other paths return.
      if (n < 1) break;
      // PN carries the DLCI in the low bits of its first byte, so it is used unshifted. RPN, MSC
      // and RLS have EA and C/R bits below it and shift by two.
      MxDlciLine(name, v[0], cr, pf, info_len);
      disp::line("   DLCI Bits (D) - 0x%02X", v[0]);
      if (n < 8) return;
      disp::line("  Frame Type (I) - %s, 0x%X", IndexName(rfc_str_pn_i_bits, v[1] & 0x0F, "Unknown Frame Type"),
                 v[1] & 0x0F);
      disp::line(" Conv Layer (CL) - %d", v[1] >> 4);
      disp::line("    Priority (P) - %d", v[2] & 0x3F);
      disp::line("   Ack Timer (T) - %d", v[3]);
      // The frame size is little-endian: 0xF4 and 0x03 give 244 + 3 * 256 = 1012.
      disp::line("  Max Frame (N1) - %d", v[4] + v[5] * 256);
      disp::line("  Num xmits (N2) - %d", v[6]);
      disp::line("    Win Size (K) - %d", v[7] & 7);
      return;
    }
    case kMxRpn: {
      if (n < 1) break;
      MxDlciLine(name, v[0] >> 2, cr, pf, info_len);
      // An RPN with only a DLCI asks for the current port settings, so there is nothing further to
      // show. Other short forms also stop at the header line.
      if (n <= 1 || n < 8) return;
      // Bits 0-1 are the data bits, bit 2 the stop bits, bit 3 turns parity on and bits 4-5 give
      // its type. A value of 0x1B prints 8 bits, 1 stop bit, parity, even.
      const uint8_t f = v[2];
      if (f & 0x08) {
        disp::line("     B D S P T - %s, %s, %s, %s, %s", IndexName(rfc_str_baud_rate, v[1], "Unknown Baud Rate"),
                   rfc_str_num_bits[f & 3], rfc_str_num_stop_bits[(f >> 2) & 1], "parity",
                   rfc_str_parity_type[(f >> 4) & 3]);
      } else {
        disp::line("     B D S P T - %s, %s, %s, %s", IndexName(rfc_str_baud_rate, v[1], "Unknown Baud Rate"),
                   rfc_str_num_bits[f & 3], rfc_str_num_stop_bits[(f >> 2) & 1], "no parity");
      }
      disp::LineBuf flc;
      flc.add("           FLC - ");
      AddBits(flc, v[3], rfc_flc_bits);
      flc.emit();
      disp::line("     XON, XOFF - 0x%02x, 0x%02x", v[4], v[5]);
      disp::LineBuf pm;
      pm.add("            PM - ");
      // The parameter mask spans two bytes, joined here into one line.
      AddBits(pm, v[6], rfc_pm1_bits);
      AddBits(pm, v[7], rfc_pm2_bits);
      pm.emit();
      return;
    }
    case kMxMsc: {
      if (n < 1) break;
      MxDlciLine(name, v[0] >> 2, cr, pf, info_len);
      if (n < 2) return;
      // Bits 4 and 5 are not shown. A value of 0x8D prints EA:1 FC:0 RTC:1 RTR:1 IC:0 DV:1.
      const uint8_t s = v[1];
      disp::line("       Signals -    EA:%d FC:%d RTC:%d RTR:%d IC:%d DV:%d", s & 1, (s >> 1) & 1, (s >> 2) & 1,
                 (s >> 3) & 1, (s >> 6) & 1, (s >> 7) & 1);
      return;
    }
    case kMxRls: {
      if (n < 1) break;
      MxDlciLine(name, v[0] >> 2, cr, pf, info_len);
      if (n <= 1) return;
      const uint8_t e = v[1];
      // Bit 0 says whether there is an error at all; the kinds in bits 1 to 3 are named only when
      // it is set.
      if ((e & 0x01) == 0) {
        disp::line("       Line errs - NONE");
      } else {
        disp::LineBuf b;
        b.add("       Line err(s) - ");
        if (e & 0x02) b.add(" Overrun, ");
        if (e & 0x04) b.add(" Parity, ");
        if (e & 0x08) b.add(" Framing, ");
        b.emit();
      }
      disp::line("                      (L1: %d, L2: %d, L3: %d, L4: %d)", e & 1, (e >> 1) & 1, (e >> 2) & 1,
                 (e >> 3) & 1);
      // Dumps from the status byte on; n is at least 2 here, so the count cannot reach zero.
      disp::dump_hex(nullptr, v + 1, static_cast<size_t>(n - 1));
      return;
    }
    case kMxTest:
      MxLine(name, cr, pf, info_len);
      disp::dump_hex(nullptr, v, static_cast<size_t>(n));
      return;
    default:
      MxLine(name, cr, pf, info_len);
      return;
  }
  // A command with a DLCI but no value byte to take it from.
  MxLine(name, cr, pf, info_len);
}

}  // namespace

void RPC_DispRFCOMMFrame(BT_HDR* p_buf, BOOLEAN is_rcvd) {
  // Tested before the lock is taken, so this return needs no unlock, unlike the ones below.
  if ((ScrProtocolTraceFlag & DISP_TRACE_RFCOMM) == 0) return;
  zml::ByteReader r = disp_up::PayloadReader(p_buf);
  const int total = static_cast<int>(r.remaining());
  BTDISP_LOCK_LOG();
  uint8_t addr = r.u8();
  if ((addr & 0x01) == 0) {
    disp::line("EA in Address must be set to 1");
    BTDISP_UNLOCK_LOG();
    return;
  }
  uint8_t ctrl = r.u8();
  uint8_t l1 = r.u8();
  int length_octets = 1;
  int len = l1 >> 1;
  if (r.ok() && (l1 & 0x01) == 0) {
    uint8_t l2 = r.u8();
    // The second octet has no EA bit here, so all eight bits count: 0x90 and 0x02 give 72 + 2 *
    // 128 = 328.
    len += l2 * 128;
    length_octets = 2;
  }
  const uint8_t dlci = addr >> 2;
  const int pf = (ctrl >> 4) & 1;
  // Clears the P/F bit to match the table: 0x3F becomes 0x2F, SABME, with pf 1.
  const uint8_t type = ctrl & 0xEF;
  // On a UIH frame with a nonzero DLCI, a set P/F bit means that a credit octet follows the
  // length. It is not part of the length field.
  const bool credit = r.ok() && type == kUih && dlci != 0 && pf;
  uint8_t credits = credit ? r.u8() : 0;
  // Takes off address and control, the length octets, the check octet and any credit: a 10-byte
  // frame with one length octet and a credit has 10 - 2 - 1 - 1 - 1 = 5 bytes of data.
  const int received = total - 2 - length_octets - 1 - (credit ? 1 : 0);
  if (!r.ok() || received != len) {
    disp::line("Received data length(%d) is not matched length indicator(%d)", received, r.ok() ? len : 0);
    BTDISP_UNLOCK_LOG();
    return;
  }
  char credit_text[16] = "";
  if (credit) std::snprintf(credit_text, sizeof credit_text, "credit:%d", credits);
  disp::line("%s    - %6s dlci:%2d [d:%d, scn:%2d] cr:%d pf:%d len:%d %s", is_rcvd ? "RFCOMM RECV" : "RFCOMM SENT",
             NameOf(rfc_frame_type_name, type, "????"), dlci, dlci & 1, dlci >> 1, (addr >> 1) & 1, pf, len,
             credit_text);
  // The match above leaves exactly len bytes plus the check octet, which stays unread.
  const uint8_t* info = r.view(static_cast<size_t>(len));
  if (type == kUih && info != nullptr) {
    if (dlci != 0) {
      disp::dump_hex(nullptr, info, static_cast<size_t>(len));
    } else {
      // The inner command has no P/F bit of its own, so the frame's is passed for its line.
      RfcDispMx(info, len, pf);
    }
  }
  BTDISP_UNLOCK_LOG();
}
