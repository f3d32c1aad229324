// BNEP decoder (BNEP 1.0, 2.4 to 2.6 and 3: packet types, control messages,
// extension headers) with the 802.1Q tag of an Ethernet payload; IPv4 and
// ARP payloads go to the Ethernet payload decoders. Header and control
// fields lie at fixed positions, read through bounded readers: a field past
// the packet leaves its line out.
#include <cstdio>

#include "decoders/disp_bnep.h"
#include "decoders/disp_line.h"
#include "decoders/ksv_disp.h"
#include "decoders/rpc_disp.h"

namespace disp_bnep {

using disp_up::CodeName;
using disp_up::FixedFields;
using disp_up::IndexName;
using disp_up::NameOf;

// Prints one byte in decimal and hex. The result says whether the byte was there, so a caller can
// stop when later fields depend on it; the connection request does this with its UUID size.
bool BNEPDisp1(const char* label, const FixedFields& p, size_t off) {
  if (!p.has(off, 1)) return false;
  disp::field(label, "%u (0x%02x)", p.u8(off), p.u8(off));
  return true;
}

bool BNEPDisp2(const char* label, const FixedFields& p, size_t off) {
  if (!p.has(off, 2)) return false;
  disp::field(label, "%u (0x%04x)", p.be16(off), p.be16(off));
  return true;
}

bool BNEPDisp4(const char* label, const FixedFields& p, size_t off) {
  if (!p.has(off, 4)) return false;
  disp::field(label, "%u (0x%04x)", p.be32(off), p.be32(off));
  return true;
}

// Splits the 16 bytes into four big-endian 32-bit words. The %04x is only a minimum width:
// 0x00001000 prints as 1000, while a word with more significant digits prints up to eight.
bool BNEPDisp16(const char* label, const FixedFields& p, size_t off) {
  if (!p.has(off, 16)) return false;
  disp::field(label, "0x %04x.%04x.%04x.%04x", p.be32(off), p.be32(off + 4), p.be32(off + 8), p.be32(off + 12));
  return true;
}

// Asks for all six bytes at once, so a truncated address is left out whole rather than printed in
// part. The bytes appear in packet order.
bool BNEPDispBdAddr(const char* label, const FixedFields& p, size_t off) {
  const uint8_t* a = p.ptr(off, 6);
  if (a == nullptr) return false;
  disp::field(label, "%02x %02x %02x %02x %02x %02x ", a[0], a[1], a[2], a[3], a[4], a[5]);
  return true;
}

bool BNEPDispIpAddr(const char* label, const FixedFields& p, size_t off) {
  const uint8_t* a = p.ptr(off, 4);
  if (a == nullptr) return false;
  disp::field(label, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return true;
}

// Shows up to count bytes, clamped to what the packet holds: with 5 bytes left, a count of 16
// becomes 5. The check on off must come first, since size() - off is unsigned and would wrap for
// an offset past the end.
void BNEPDispArray1(const char* label, const FixedFields& p, size_t off, size_t count) {
  if (!p.has(off, 0)) return;
  if (count > p.size() - off) count = p.size() - off;
  disp::rows_line(label, p.ptr(off, count), count, disp::RowLabel::kZero);
}

}  // namespace disp_bnep

namespace {

using namespace disp_bnep;
using disp_up::CodeName;
using disp_up::FixedFields;
using disp_up::IndexName;
using disp_up::NameOf;

// Indexed by packet type, so the order must match the type constants below.
constexpr const char* bnep_type_names[] = {"General Ethernet", "Control Msg", "Compressed Ethernet",
                                           "Compressed Ethernet Src", "Compressed Ethernet Dst"};
constexpr CodeName bnep_protocol_names[] = {{0x0800, "IPv4"}, {0x0806, "ARP"}, {0x86DD, "IPv6"}, {0x8100, "802.1P"}};
// Indexed by control type, in the order of the kCtrl constants.
constexpr const char* bnep_control_names[] = {"Not understood", "Connection request", "Connection response",
                                              "Filter set",     "Filter resp",        "Multicast set",
                                              "Multicast resp"};
// Used for filter and multicast responses; a connection response prints its code as a plain
// number.
constexpr const char* bnep_response_names[] = {"OK", "Unsupported", "Bad Range", "Max Reached", "Security Error"};

enum : uint8_t {
  kGeneralEthernet = 0,
  kControl = 1,
  kCompressed = 2,
  kCompressedSrc = 3,
  kCompressedDst = 4,
};
enum : uint8_t {
  kCtrlNotUnderstood = 0,
  kCtrlConnReq = 1,
  kCtrlConnRsp = 2,
  kCtrlFilterSet = 3,
  kCtrlFilterRsp = 4,
  kCtrlMcastSet = 5,
  kCtrlMcastRsp = 6,
};
constexpr uint16_t kProtoIpv4 = 0x0800;
constexpr uint16_t kProtoArp = 0x0806;
constexpr uint16_t kProto8021Q = 0x8100;
// Longest data extension shown in full. A longer one shows this many bytes, but its whole length
// is still skipped.
constexpr size_t kExtShownMax = 16;

// bnep_trace_type: 5 sent, 6 received; it only feeds the log type word.
uint8_t bnep_trace_type;

void ProtocolLine(uint16_t proto) { disp::field("Protocol", "0x%04x  %s", proto, NameOf(bnep_protocol_names, proto, "")); }

// One control message at off (its body after the type byte); returns the
// position after it.
size_t DispBnepCtrlMsg(const FixedFields& p, size_t off, uint8_t type) {
  disp::field("Command", "%s (%d)", IndexName(bnep_control_names, type, "?? Unknown ??"), type);
  char label[32];
  switch (type) {
    case kCtrlNotUnderstood:
      if (p.has(off)) disp::field("Command Not Understood", "?? Unknown ?? (0x%x)", p.u8(off));
      return off + 1;
    case kCtrlConnReq: {
      if (!BNEPDisp1("UUID Size", p, off)) return off + 1;
      const uint8_t size = p.u8(off);
      off += 1;
      // The size applies to each UUID, destination first, so the body takes twice the size: 8
      // bytes for 4, 32 for 16. Any other size is read as two 2-byte UUIDs.
      if (size == 4) {
        BNEPDisp4("Dest UUID", p, off);
        BNEPDisp4("Src UUID", p, off + 4);
        return off + 8;
      }
      if (size == 16) {
        BNEPDisp16("Dest UUID", p, off);
        BNEPDisp16("Src UUID", p, off + 16);
        return off + 32;
      }
      BNEPDisp2("Dest UUID", p, off);
      BNEPDisp2("Src UUID", p, off + 2);
      return off + 4;
    }
    case kCtrlConnRsp:
      BNEPDisp2("Response Code", p, off);
      return off + 2;
    case kCtrlFilterSet: {
      if (!p.has(off, 2)) return off + 2;
      const unsigned list = p.be16(off);
      // The list length is in bytes and a range is a 2-byte start plus a 2-byte end, so a length
      // of 8 gives 2 ranges.
      const unsigned ranges = list / 4;
      disp::field("Number of Protocol Ranges", "%d", ranges);
      off += 2;
      // Stops at the first range that is not wholly in the packet, so the announced count can
      // exceed the lines printed.
      for (unsigned i = 0; i < ranges && p.has(off, 4); ++i, off += 4) {
        std::snprintf(label, sizeof label, "Range %u  Start", i + 1);
        disp::field(label, "0x%04x   End: 0x%04x", p.be16(off), p.be16(off + 2));
      }
      return off;
    }
    case kCtrlFilterRsp:
    case kCtrlMcastRsp:
      if (p.has(off, 2)) {
        disp::field("Response Code", "%s (%d)", IndexName(bnep_response_names, p.be16(off), "?? Unknown ??"),
                    p.be16(off));
      }
      return off + 2;
    case kCtrlMcastSet: {
      if (!p.has(off, 2)) return off + 2;
      const unsigned list = p.be16(off);
      // A range here is two 6-byte addresses, so a length of 24 gives 2 ranges.
      const unsigned ranges = list / 12;
      disp::field("Number of Addr Ranges", "%d", ranges);
      off += 2;
      for (unsigned i = 0; i < ranges && p.has(off, 12); ++i, off += 12) {
        const uint8_t* a = p.ptr(off, 12);
        std::snprintf(label, sizeof label, "Range %u  Start", i + 1);
        disp::field(label, "%02X%02X%02X%02X%02X%02X   End: %02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4],
                    a[5], a[6], a[7], a[8], a[9], a[10], a[11]);
      }
      return off;
    }
    default:
      // The body length of an unknown type cannot be told, so the position stays where it was.
      return off;
  }
}

// DispBnepCtrl: a control message, or an extension header when is_ext is
// set (off is then the byte after the extension's type byte).
size_t DispBnepCtrl(const FixedFields& p, size_t off, uint8_t type, bool is_ext) {
  if (!is_ext) return DispBnepCtrlMsg(p, off, type);
  disp::line("---");
  disp::line("--- Extension header begin ---");
  const uint8_t len = p.u8(off);
  if (type == 0) {
    disp::line("%40s", "Control extension header");
    BNEPDisp1("Extension Length", p, off);
    // The returned position is ignored: the extension length alone decides where the next header
    // starts, whatever the inner message holds.
    if (p.has(off + 1)) DispBnepCtrlMsg(p, off + 2, p.u8(off + 1));
  } else {
    disp::field("Data extension type", "%u (0x%02x)", type, type);
    BNEPDisp1("Extension Length", p, off);
    if (len <= kExtShownMax) {
      BNEPDispArray1("Data bytes", p, off + 1, len);
    } else {
      BNEPDispArray1("Next few bytes", p, off + 1, kExtShownMax);
    }
  }
  disp::line("--- Extension header end ---");
  disp::line("---");
  // Skips the length byte and the len bytes after it. With the length byte at 16 and len 6, the
  // next header starts at 23.
  return off + 1 + len;
}

}  // namespace

void RPC_DispBnep(BT_HDR* p_buf, BOOLEAN is_rcvd) {
  const FixedFields p = disp_up::PayloadFields(p_buf);
  bnep_trace_type = is_rcvd ? 6 : 5;
  BTDISP_LOCK_LOG();
  const uint8_t hdr = p.u8(0);
  // The top bit flags a following extension header and the low seven bits hold the type: 0x82 is
  // type 2 with an extension.
  const uint8_t type = hdr & 0x7F;
  bool ext = (hdr & 0x80) != 0;
  disp::line(is_rcvd ? "BNEP RECV Packet: %s (0x%02x)  Ext: %d  Len: %d" : "BNEP SENT Packet: %s (0x%02x)  Ext: %d  Len: %d",
             IndexName(bnep_type_names, type, "?? Unknown ??"), type, ext ? 1 : 0, static_cast<int>(p.size()));
  size_t pos = 1;
  uint16_t proto = 0;
  // Tells a protocol field that was read from the initial 0. Control packets and unknown types
  // leave it false, which also keeps them from the payload decoders.
  bool has_proto = false;
  switch (type) {
    case kGeneralEthernet:
      // Destination at 1 to 6, source at 7 to 12, protocol at 13 and 14, so the rest starts at 15.
      BNEPDispBdAddr("Dst Addr", p, 1);
      BNEPDispBdAddr("Src Addr", p, 7);
      has_proto = p.has(13, 2);
      proto = p.be16(13);
      pos = 15;
      break;
    case kControl:
      // The control type is byte 1 and its body starts at 2; extension headers may follow the
      // message.
      pos = DispBnepCtrl(p, 2, p.u8(1), false);
      break;
    case kCompressed:
      has_proto = p.has(1, 2);
      proto = p.be16(1);
      pos = 3;
      break;
    case kCompressedSrc:
    case kCompressedDst:
      BNEPDispBdAddr(type == kCompressedSrc ? "Src Addr" : "Dst Addr", p, 1);
      has_proto = p.has(7, 2);
      proto = p.be16(7);
      pos = 9;
      break;
    default:
      break;
  }
  if (has_proto) ProtocolLine(proto);
  // Extension headers lie between the BNEP header and the payload, so they must be walked before
  // pos can be used for the payload. Each one's top bit says whether another follows, and each
  // moves pos by at least two bytes, so the loop ends.
  while (ext && pos < p.size()) {
    const uint8_t ext_byte = p.u8(pos);
    ext = (ext_byte & 0x80) != 0;
    pos = DispBnepCtrl(p, pos + 1, ext_byte & 0x7F, true);
  }
  // The tag is two bytes followed by the inner protocol. With pos at 15, the inner protocol is at
  // 17 and the payload at 19. Replacing proto lets a tagged IPv4 or ARP payload reach its decoder
  // below.
  if (has_proto && proto == kProto8021Q && pos < p.size()) {
    if (p.has(pos, 2)) disp::field("802.1P header bytes", "%02X.%02X", p.u8(pos), p.u8(pos + 1));
    if (p.has(pos + 2, 2)) ProtocolLine(p.be16(pos + 2));
    proto = p.be16(pos + 2);
    pos += 4;
  }
  if (has_proto && pos < p.size()) {
    if (proto == kProtoIpv4) {
      BNEPDispIp(p, pos);
    } else if (proto == kProtoArp) {
      BNEPDispArp(p, pos);
    }
  }
  BTDISP_UNLOCK_LOG();
}
