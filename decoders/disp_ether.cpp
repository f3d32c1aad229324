// Ethernet payload decoders of the BNEP decoder: IPv4 (RFC 791) with the
// first header above it, TCP (RFC 793), UDP (RFC 768) with DHCP (RFC 2131)
// and ICMP (RFC 792), and ARP (RFC 826). Each field is printed only when its
// bytes lie inside the packet; the first field that does not stops the
// decoder.
#include "decoders/disp_bnep.h"
#include "decoders/disp_line.h"

namespace disp_bnep {
namespace {

using disp_up::CodeName;
using disp_up::FixedFields;
using disp_up::NameOf;

constexpr CodeName ip_protocol_names[] = {{6, "TCP"}, {17, "UDP"}, {1, "ICMP"}};
constexpr uint8_t kIpTcp = 6;
constexpr uint8_t kIpUdp = 17;
constexpr uint8_t kIpIcmp = 1;
constexpr size_t kIpHeaderLen = 20;  // the header-length nibble is shown, not used
constexpr uint16_t kDhcpServerPort = 67;
constexpr uint16_t kDhcpClientPort = 68;
constexpr size_t kNextShown = 16;

// The position of a payload decoder; each step prints one field and moves
// past it, or fails (stopping the decoder) when the field is not all there.
struct Walk {
  const FixedFields& p;
  size_t pos;

  bool D1(const char* label) { return Step(BNEPDisp1(label, p, pos), 1); }
  bool D2(const char* label) { return Step(BNEPDisp2(label, p, pos), 2); }
  bool D4(const char* label) { return Step(BNEPDisp4(label, p, pos), 4); }
  bool Ip(const char* label) { return Step(BNEPDispIpAddr(label, p, pos), 4); }
  bool Hw(const char* label) { return Step(BNEPDispBdAddr(label, p, pos), 6); }
  bool Step(bool printed, size_t n) {
    if (!printed) return false;
    pos += n;
    return true;
  }
  // The first bytes still to come, as one row.
  void Next() {
    if (pos < p.size()) BNEPDispArray1("Next few bytes", p, pos, kNextShown);
  }
};

}  // namespace

size_t BNEPDispIp(const FixedFields& p, size_t off) {
  Walk w{p, off};
  if (!w.D1("IP Header       Len/Ver") || !w.D1("Type of Service") || !w.D2("Total Length") || !w.D2("IP Id") ||
      !w.D2("Fragment Offset") || !w.D1("Time to Live")) {
    return w.pos;
  }
  if (!p.has(w.pos)) return w.pos;
  const uint8_t proto = p.u8(w.pos);
  disp::field("Protocol", "%d  %s", proto, NameOf(ip_protocol_names, proto, ""));
  w.pos += 1;
  if (!w.D2("Checksum") || !w.Ip("Source IP Addr") || !w.Ip("Dest IP Addr")) return w.pos;
  w.pos = off + kIpHeaderLen;

  switch (proto) {
    case kIpTcp:
      if (!w.D2("TCP Header    Source Port") || !w.D2("Dest Port") || !w.D4("Sequence") || !w.D4("Ack") ||
          !w.D1("Offset") || !w.D1("Flags") || !w.D2("Window") || !w.D2("Checksum") || !w.D2("Urgent Ptr")) {
        return w.pos;
      }
      break;
    case kIpUdp: {
      const uint16_t dst = p.be16(w.pos + 2);
      if (!w.D2("UDP Header    Source Port") || !w.D2("Dest Port") || !w.D2("UDP Length") || !w.D2("Checksum")) {
        return w.pos;
      }
      if (dst == kDhcpServerPort || dst == kDhcpClientPort) BNEPDispDHCP(p, w.pos);
      break;
    }
    case kIpIcmp:
      if (!w.D1("ICMP Header    Type") || !w.D1("Flags") || !w.D2("Checksum") || !w.D2("ID") || !w.D2("Sequence")) {
        return w.pos;
      }
      break;
    default:
      break;
  }
  w.Next();
  return w.pos;
}

size_t BNEPDispDHCP(const FixedFields& p, size_t off) {
  Walk w{p, off};
  if (!p.has(off)) return off;
  const uint8_t op = p.u8(off);
  const char* label = op == 1 ? "DHCP       Request" : (op == 2 ? "DHCP       Reply" : "DHCP       OpCode ???");
  if (!w.D1(label) || !w.D1("H/w type") || !w.D1("H/w Addr Length") || !w.D1("Hops") || !w.D4("XID") ||
      !w.D2("Seconds") || !w.D2("Flags") || !w.Ip("Client IP Addr") || !w.Ip("Your IP Addr") ||
      !w.Ip("Next Server IP Addr") || !w.Ip("Relay Agent IP Addr")) {
    return w.pos;
  }
  // Client hardware address (16), server host name (64), boot file (128),
  // options: the first 16 bytes of each, as far as the packet goes.
  struct Area {
    const char* label;
    size_t size;
  };
  static constexpr Area kAreas[] = {
      {"Client Hw Addr", 16}, {"Server Host Name", 64}, {"Boot File Name", 128}, {"Options", 16}};
  for (const Area& a : kAreas) {
    if (w.pos >= p.size()) return w.pos;
    BNEPDispArray1(a.label, p, w.pos, 16);
    w.pos += a.size;
  }
  return w.pos;
}

size_t BNEPDispArp(const FixedFields& p, size_t off) {
  Walk w{p, off};
  if (!w.D2("Hw Type") || !w.D2("Protocol Type") || !w.D1("Hardware Addr Len") || !w.D1("Protocol Addr Len")) {
    return w.pos;
  }
  if (!p.has(w.pos, 2)) return w.pos;
  const uint16_t op = p.be16(w.pos);
  if (op == 1) {
    disp::field("Op Code", "1 (ARP Request)");
  } else if (op == 2) {
    disp::field("Op Code", "2 (ARP Response)");
  } else {
    disp::field("Op Code", "%d", op);
  }
  w.pos += 2;
  if (!w.Hw("Sender Hw Addr") || !w.Ip("Sender IP Addr") || !w.Hw("Target Hw Addr") || !w.Ip("Target IP Addr")) {
    return w.pos;
  }
  return w.pos;
}

}  // namespace disp_bnep
