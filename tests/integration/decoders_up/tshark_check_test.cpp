// An independent decoding of the upper-layer frames: each frame travels in
// an HCI ACL packet on its L2CAP channel (OBEX inside an RFCOMM UIH frame)
// in a btsnoop capture, which tshark decodes with decode-as bindings of the
// channels; the values tshark finds are compared with the values in our
// decoder's lines for the same frame.
//
// What is not compared, and why:
//  - BNEP service UUIDs: tshark shows them only as names (NAP, PANU), not as
//    field values; the UUID size is compared.
//  - an OBEX connect response, and a second request before any response: in
//    a capture without the RFCOMM and OBEX set-up tshark does not pair them
//    with their requests and shows them as data; the connection id is
//    compared on a PUT instead, the application parameters not at all.
//  - TCS messages: tshark has no TCS Binary dissector.
//  - OBEX opcodes: tshark shows the final bit apart from the opcode, so the
//    two are compared apart.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "decoders/rpc_disp.h"
#include "tests/support/decoder_golden.h"
#include "tools/chipmodel/btsnoop.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zml::chipmodel::Direction;

// Runs the command through the shell and returns its standard output. The status is the raw value
// from pclose, where 0 means a normal exit with code 0, or -1 when the pipe could not be opened.
std::string RunTool(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  // The output is read to its end before pclose; closing the pipe earlier would cut it short and
  // could end the tool with a signal instead of its own exit code.
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// Relies on popen running a shell, since "command -v" is a shell builtin. A pipe that can't be
// opened gives -1 and so also counts as the tool being absent.
bool HaveTool(const char* name) {
  int status = 0;
  RunTool(std::string("command -v ") + name + " >/dev/null 2>&1", &status);
  return status == 0;
}

// Joins the parts in order. Brace lists of header bytes and named buffers can be mixed in one
// call, which is how the frame builders below put headers around a payload.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    for (uint8_t b : p) out.push_back(b);
  }
  return out;
}

// Channels of the capture (one ACL link, handle 0x0001).
constexpr uint16_t kCidSignal = 0x0001;
constexpr uint16_t kCidAmp = 0x0003;
// From here on the channels have dynamic CIDs, whose protocol tshark can't tell from the number.
// Those up to 0x0045 are bound by kDecodeAs; the browsing channel depends on its set-up frames.
constexpr uint16_t kCidSdp = 0x0040;
constexpr uint16_t kCidRfcomm = 0x0041;
constexpr uint16_t kCidAvdtp = 0x0042;
constexpr uint16_t kCidAvctp = 0x0043;
constexpr uint16_t kCidBnep = 0x0044;
constexpr uint16_t kCidHidCtrl = 0x0045;
constexpr uint16_t kCidBrowsing = 0x0047;  // learned by tshark from the connection set-up (PSM 0x1B)
// DLCI 4 is server channel 2 with direction bit 0. The number is repeated as text in kDecodeAs, so
// a change here needs the same change there.
constexpr uint8_t kObexDlci = 4;

// The CIDs here must agree with the constants above. The text starts with a space because it is
// appended straight after the capture path.
const char* const kDecodeAs =
    " -d btl2cap.cid==0x40,btsdp -d btl2cap.cid==0x41,btrfcomm -d btl2cap.cid==0x42,btavdtp"
    " -d btl2cap.cid==0x43,btavctp -d btl2cap.cid==0x44,btbnep -d btl2cap.cid==0x45,bthid"
    " -d btrfcomm.dlci==4,obex";

// The HCI ACL packet (without its H4 type) carrying one L2CAP frame.
Bytes Acl(uint16_t cid, const Bytes& payload) {
  const size_t l2 = payload.size();
  // The first two bytes are the little-endian word 0x2001: handle 0x0001 with packet boundary flag
  // 2, the start of an L2CAP frame. The ACL length counts the 4-byte L2CAP header, the L2CAP
  // length does not: a 7-byte payload gives 0x000B and 0x0007. The casts are needed because brace
  // lists don't allow narrowing.
  return Cat({{0x01, 0x20, uint8_t((l2 + 4) & 0xFF), uint8_t((l2 + 4) >> 8), uint8_t(l2 & 0xFF), uint8_t(l2 >> 8),
               uint8_t(cid & 0xFF), uint8_t(cid >> 8)},
              payload});
}

// The CRC-16 of an L2CAP frame check sequence (Core v4.0, Vol 3, Part A,
// 3.3.5: polynomial x^16 + x^15 + x^2 + 1, initial value 0, LSB first).
uint16_t L2capFcs(const Bytes& b) {
  // 0xA001 is the polynomial 0x8005 with its bits reversed, which fits the right shift used for
  // LSB-first order. The single byte 0x01 gives 0xC0C1, and an empty input gives 0.
  uint16_t crc = 0;
  for (uint8_t v : b) {
    crc ^= v;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

// The AMP manager channel runs in enhanced retransmission mode (Core v3.0
// +HS, Vol 3, Part E, 2.2): an I-frame control field before the command and
// the frame check sequence after it.
Bytes ErtmIFrame(uint16_t cid, const Bytes& sdu) {
  // Two bytes of control field, the SDU and two bytes of check sequence. The 14-byte AMP response
  // below gives 18, the same length Acl() later writes from the size of the returned payload.
  const size_t len = 2 + sdu.size() + 2;
  // The check sequence also covers the L2CAP length and CID, so that header is built here for the
  // calculation and left out of the result, where Acl() adds it. Both must write the same header
  // bytes or the check sequence would not match. The zero control field is an unsegmented I-frame
  // with both sequence numbers 0.
  Bytes frame = Cat({{uint8_t(len & 0xFF), uint8_t(len >> 8), uint8_t(cid & 0xFF), uint8_t(cid >> 8), 0x00, 0x00}, sdu});
  const uint16_t fcs = L2capFcs(frame);
  return Cat({{0x00, 0x00}, sdu, {uint8_t(fcs & 0xFF), uint8_t(fcs >> 8)}});
}

// An RFCOMM UIH frame on the OBEX DLCI with the packet as its information.
Bytes RfcommUih(const Bytes& info, bool sent) {
  // Address: EA, C/R (commands from the initiator), DLCI.
  const uint8_t addr = static_cast<uint8_t>((kObexDlci << 2) | (sent ? 0x02 : 0x00) | 0x01);
  // On DLCI 4 the address is 0x13 when sent and 0x11 when received. Control 0xEF is UIH with the
  // P/F bit clear, so no credit byte comes before the information.
  Bytes head = {addr, 0xEF};
  // One length byte holds 7 bits, with its lowest bit set to mark it as the last: 26 becomes 0x35.
  // From 128 on a second byte takes the upper bits and the mark is clear: 200 becomes 0x90 0x01.
  if (info.size() < 128) {
    head.push_back(static_cast<uint8_t>((info.size() << 1) | 1));
  } else {
    head.push_back(static_cast<uint8_t>(info.size() << 1));
    head.push_back(static_cast<uint8_t>(info.size() >> 7));
  }
  return Cat({head, info, {0x00}});
}

// One value to compare: the tshark field (its occurrence in the frame, from
// 0) and a pattern on our lines whose first group holds the same value.
// kind: 'n' number (decimal, or hexadecimal with 0x), 'p' presence (our
// pattern matched gives 1, else 0), 's' text.
struct ValueCheck {
  const char* field;
  // Counts within the values tshark prints for this field in the one frame. In the frame with two
  // L2CAP commands, occurrence 1 of the command code is the response's.
  int occurrence;
  const char* ours;
  // A fourth kind, 'x', is for groups that hold hexadecimal digits without a 0x prefix, which
  // ParseNumber would take as decimal.
  char kind;
};

struct FrameCheck {
  const char* name;
  // Selects the channel and also the wrapping: the AMP channel gets an enhanced retransmission
  // I-frame around the inner bytes.
  uint16_t cid;
  // Sets the capture direction and, for OBEX, the C/R bit. The decode function passes its own
  // direction flag, so the two have to be kept in agreement by hand.
  bool sent;
  Bytes inner;  // the frame our decoder sees
  // Receives the inner frame as a BT_HDR and, beside it, the whole ACL packet, for decoders that
  // are given the packet with its headers.
  std::function<void(BT_HDR*, const Bytes& acl)> decode;
  std::vector<ValueCheck> values;
  // Stands last with a default so that entries outside OBEX can leave it out.
  bool in_rfcomm = false;  // OBEX: carried in an RFCOMM UIH frame
};

using DecodeFn = std::function<void(BT_HDR*, const Bytes&)>;

// Adapts a decoder call that needs just the inner frame. The callable is captured by value because
// the returned function outlives this call.
DecodeFn Plain(std::function<void(BT_HDR*)> f) {
  return [f](BT_HDR* p, const Bytes&) { f(p); };
}

// Runs one decoder on the bytes and returns the lines it wrote. The collector has to exist before
// the decoder is called, and the frame has to stay alive during the call, as the decoder works on
// its header pointer.
std::vector<std::string> Decode(const Bytes& bytes, const DecodeFn& f, const Bytes& acl, uint16_t ls = 0) {
  zml::test::GuardedFrame frame(bytes, 0, ls);
  zml::test::DecoderLines lines;
  f(frame.hdr(), acl);
  return lines.Take();
}

// Chooses the base by prefix: "0x0b" and "11" both give 11. Base 10 is explicit, so leading zeros
// don't mean octal. Text without digits, such as an empty value or "True", gives 0, so callers
// must test for those apart.
long ParseNumber(const std::string& s) {
  if (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0) return std::strtol(s.c_str() + 2, nullptr, 16);
  return std::strtol(s.c_str(), nullptr, 10);
}

// The order is part of the data: entry i becomes frame i + 1 of the capture, and tshark's view of
// a frame can depend on earlier ones. The request and response that set up the browsing channel
// must therefore stay before the browsing frame. New entries need their length bytes worked out by
// hand to match the bytes that follow.
std::vector<FrameCheck> Checks() {
  return {
      {"L2CAP configuration request",
       kCidSignal,
       true,
       {0x04, 0x02, 0x13, 0x00, 0x40, 0x00, 0x00, 0x00, 0x01, 0x02, 0xa0, 0x02, 0x04, 0x09, 0x03, 0x0a, 0x03, 0xd0,
        0x07, 0xe8, 0x03, 0xf0, 0x03},
       [](BT_HDR* p, const Bytes& acl) {
         // Signalling commands are decoded from the ACL packet instead of the inner bytes. The
         // command length 0x13 is 19: DCID and flags 4, the MTU option 4 and the retransmission
         // option 11. The MTU bytes a0 02 are 672, and d0 07 is a retransmission time-out of 2000.
         zml::test::GuardedFrame f(acl);
         (void)p;
         RPC_DispL2CCmd(f.hdr(), FALSE);
       },
       {{"btl2cap.cmd_code", 0, R"(Name: .* \((0x[0-9a-f]+)\) ID)", 'n'},
        {"btl2cap.cmd_ident", 0, R"(ID (0x[0-9a-f]+), len)", 'n'},
        {"btl2cap.dcid", 0, R"(Destination CID : \d+ \((0x[0-9a-f]+)\))", 'n'},
        {"btl2cap.option_mtu", 0, R"(Option MTU :\s+(\d+))", 'n'},
        {"btl2cap.retransmittimeout", 0, R"(Rtrans t-out\s+(\d+))", 'n'},
        {"btl2cap.monitortimeout", 0, R"(Mon t-out\s+(\d+))", 'n'},
        {"btl2cap.mps", 0, R"(MPS\s+(\d+))", 'n'},
        {"btl2cap.retransmissionmode", 0, R"(Mode\s+(\d+)\()", 'n'},
        {"btl2cap.txwindow", 0, R"(Tx Win Size\s+(\d+))", 'n'}}},
      {"L2CAP information response",
       kCidSignal,
       false,
       {0x0b, 0x03, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x98, 0x00, 0x00, 0x00},
       [](BT_HDR*, const Bytes& acl) {
         // The feature mask 0x98 has bits 3, 4 and 7 set: enhanced retransmission, streaming and
         // fixed channels. Flow control mode is bit 0 and clear, so that check passes when our
         // lines lack the name and tshark reports the flag as unset.
         zml::test::GuardedFrame f(acl);
         RPC_DispL2CCmd(f.hdr(), TRUE);
       },
       {{"btl2cap.info_type", 0, R"(InfoType : (Ext Features))", 'p'},
        {"btl2cap.info_enh_retransmission", 0, R"(\s(Enhanced Retransmission Mode)$)", 'p'},
        {"btl2cap.info_streaming", 0, R"(\s(Streaming Mode)$)", 'p'},
        {"btl2cap.info_fixedchan", 0, R"(\s(Fixed Channels)$)", 'p'},
        {"btl2cap.info_flowcontrol", 0, R"(\s(Flow Control Mode)$)", 'p'}}},
      {"L2CAP connection request and response",
       kCidSignal,
       true,
       {0x02, 0x05, 0x04, 0x00, 0x19, 0x00, 0x47, 0x00, 0x03, 0x05, 0x08, 0x00, 0x48, 0x00, 0x47, 0x00, 0x00, 0x00,
        0x00, 0x00},
       [](BT_HDR*, const Bytes& acl) {
         // Two commands share this L2CAP frame, a request with 4 bytes of parameters and its
         // response with 8. The checks on the command code therefore use occurrences 0 and 1 of
         // one field.
         zml::test::GuardedFrame f(acl);
         RPC_DispL2CCmd(f.hdr(), FALSE);
       },
       {{"btl2cap.cmd_code", 0, R"(Name: Connection Request \((0x[0-9a-f]+)\))", 'n'},
        {"btl2cap.cmd_code", 1, R"(Name: Connection Response \((0x[0-9a-f]+)\))", 'n'},
        {"btl2cap.psm", 0, R"(PSM : (0x[0-9a-f]+))", 'n'},
        {"btl2cap.scid", 0, R"(Source CID : (0x[0-9a-f]+))", 'n'},
        {"btl2cap.dcid", 0, R"(Destination CID : (0x[0-9a-f]+))", 'n'},
        {"btl2cap.result", 0, R"(Result : (0x[0-9a-f]+))", 'n'}}},
      {"SDP service search response",
       kCidSdp,
       false,
       {0x03, 0x00, 0x08, 0x00, 0x0D, 0x00, 0x02, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x00},
       Plain([](BT_HDR* p) { RPC_DispSdp(p, TRUE, FALSE); }),
       {{"btsdp.ssr.total_count", 0, R"(Total Service Record Count : (\d+))", 'n'},
        {"btsdp.ssr.current_count", 0, R"(Current Service Record Count : (\d+))", 'n'},
        {"btsdp.service_record_handle", 0, R"(Handle: 0 : (\d+))", 'n'},
        {"btsdp.service_record_handle", 1, R"(Handle: 1 : (\d+))", 'n'}}},
      {"SDP service search attribute request",
       kCidSdp,
       true,
       {0x06, 0x00, 0x07, 0x00, 0x0F, 0x35, 0x03, 0x19, 0x11, 0x01, 0x01, 0x00, 0x35, 0x03, 0x09, 0x00, 0x04, 0x00},
       Plain([](BT_HDR* p) { RPC_DispSdp(p, FALSE, FALSE); }),
       {{"btsdp.pdu", 0, R"(\(Hex: (0x[0-9a-f]+)\))", 'n'},
        {"btsdp.tid", 0, R"(Trans: (\d+))", 'n'},
        {"btsdp.len", 0, R"(Param Len: (\d+))", 'n'},
        {"btsdp.data_element.value.uuid_16", 0, R"(UUID value : \d+ \((0x[0-9a-f]+)\))", 'n'},
        {"btsdp.maximum_attribute_byte_count", 0, R"(Max Attribute Byte Count : (\d+))", 'n'}}},
      {"SDP service attribute response",
       kCidSdp,
       false,
       {0x05, 0x00, 0x07, 0x00, 0x12, 0x00, 0x0f, 0x35, 0x0d, 0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11,
        0x08, 0x09, 0x01, 0x00, 0x00},
       Plain([](BT_HDR* p) { RPC_DispSdp(p, TRUE, FALSE); }),
       {{"btsdp.pdu", 0, R"(\(Hex: (0x[0-9a-f]+)\))", 'n'},
        {"btsdp.attribute_list_byte_count", 0, R"(Attribute List Byte Count : (\d+))", 'n'},
        {"btsdp.data_element.value.uuid_16", 0, R"(UUID value : \d+ \((0x[0-9a-f]+)\))", 'n'}}},
      {"RFCOMM modem status command",
       kCidRfcomm,
       true,
       {0x03, 0xEF, 0x09, 0xE3, 0x05, 0x0B, 0x8D, 0x70},
       Plain([](BT_HDR* p) { RPC_DispRFCOMMFrame(p, FALSE); }),
       {{"btrfcomm.dlci", 0, R"(UIH dlci:\s*(\d+))", 'n'},
        {"btrfcomm.len", 0, R"(UIH dlci:.* len:(\d+))", 'n'},
        {"btrfcomm.mcc.dlci", 0, R"(MSC dlci:\s*(\d+))", 'n'},
        {"btrfcomm.msc.fc", 0, R"(FC:(\d))", 'n'},
        {"btrfcomm.msc.rtc", 0, R"(RTC:(\d))", 'n'},
        {"btrfcomm.msc.rtr", 0, R"(RTR:(\d))", 'n'},
        {"btrfcomm.msc.ic", 0, R"(IC:(\d))", 'n'},
        {"btrfcomm.msc.dv", 0, R"(DV:(\d))", 'n'}}},
      {"RFCOMM parameter negotiation",
       kCidRfcomm,
       true,
       {0x03, 0xEF, 0x15, 0x83, 0x11, 0x04, 0xF0, 0x07, 0x00, 0x7F, 0x00, 0x00, 0x03, 0x70},
       Plain([](BT_HDR* p) { RPC_DispRFCOMMFrame(p, FALSE); }),
       {{"btrfcomm.mcc.dlci", 0, R"(PN dlci:\s*(\d+))", 'n'},
        {"btrfcomm.pn.i", 0, R"(Frame Type \(I\) - .*, (0x[0-9A-F]+))", 'n'},
        {"btrfcomm.pn.cl", 0, R"(Conv Layer \(CL\) - (\d+))", 'n'},
        {"btrfcomm.priority", 0, R"(Priority \(P\) - (\d+))", 'n'},
        {"btrfcomm.max_frame_size", 0, R"(Max Frame \(N1\) - (\d+))", 'n'},
        {"btrfcomm.max_retrans", 0, R"(Num xmits \(N2\) - (\d+))", 'n'}}},
      {"RFCOMM data with credits",
       kCidRfcomm,
       false,
       {0x11, 0xFF, 0x07, 0x05, 'a', 'b', 'c', 0x9A},
       Plain([](BT_HDR* p) { RPC_DispRFCOMMFrame(p, TRUE); }),
       {{"btrfcomm.dlci", 0, R"(dlci:\s*(\d+))", 'n'},
        {"btrfcomm.channel", 0, R"(scn:\s*(\d+))", 'n'},
        {"btrfcomm.credits", 0, R"(credit:(\d+))", 'n'},
        {"btrfcomm.len", 0, R"( len:(\d+))", 'n'}}},
      {"OBEX connect request",
       kCidRfcomm,
       true,
       {0x80, 0x00, 0x1A, 0x10, 0x00, 0xFF, 0xFF, 0x46, 0x00, 0x13, 0x79, 0x61, 0x35, 0xF0, 0xF0, 0xC5, 0x11, 0xD8,
        0x09, 0x66, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66},
       Plain([](BT_HDR* p) { RPC_DispObxMsg(p, 1); }),
       {{"obex.opcode", 0, R"(Request \(0x(?:8|0)([0-9a-f])\))", 'x'},
        {"obex.final_flag", 0, R"(Request \(0x(8)[0-9a-f]\))", 'p'},
        {"obex.pkt_len", 0, R"(Connect pkt length : (\d+))", 'n'},
        {"obex.max_pkt_len", 0, R"(OBX MTU : (\d+))", 'n'},
        {"obex.header.id", 0, R"(^\s+(TARGET) : length)", 'p'}},
       true},
      {"OBEX put with a name",
       kCidRfcomm,
       true,
       {0x82, 0x00, 0x17, 0xCB, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x0F, 0, 'h', 0, 'e', 0, 'l', 0, 'l', 0, 'o', 0,
        0},
       Plain([](BT_HDR* p) { RPC_DispObxMsg(p, 4); }),
       {{"obex.opcode", 0, R"(Request \(0x(?:8|0)([0-9a-f])\))", 'x'},
        {"obex.final_flag", 0, R"(Request \(0x(8)[0-9a-f]\))", 'p'},
        {"obex.pkt_len", 0, R"(Packet length : (\d+))", 'n'},
        {"obex.connection_id", 0, R"(CONNECTION ID : (\d+))", 'n'}},
       true},
      {"AVDTP GETCAP command",
       kCidAvdtp,
       true,
       {0x10, 0x02, 0x04},
       Plain([](BT_HDR* p) { RPC_DispAvdtMsg(p, FALSE); }),
       {{"btavdtp.transaction", 0, R"(label: (0x[0-9a-f]+))", 'n'},
        {"btavdtp.signal_id", 0, R"(\((\d+)\) signal id)", 'n'},
        {"btavdtp.message_type", 0, R"(pkt, \w+\((\d+)\) msg)", 'n'},
        {"btavdtp.acp_seid", 0, R"(ACP SEID:(0x[0-9a-f]+))", 'n'}}},
      {"AVDTP GETCAP response",
       kCidAvdtp,
       false,
       {0x12, 0x02, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35},
       Plain([](BT_HDR* p) { RPC_DispAvdtMsg(p, TRUE); }),
       {{"btavdtp.signal_id", 0, R"(\((\d+)\) signal id)", 'n'},
        {"btavdtp.message_type", 0, R"(pkt, \w+\((\d+)\) msg)", 'n'},
        {"btavdtp.service_category", 0, R"(MEDIA TRANS\((\d+)\), LOSC)", 'n'},
        {"btavdtp.media_codec_audio_type", 0, R"(Codec Type: SBC\((\d+)\))", 'n'},
        {"btavdtp.codec.sbc.minimum_bitpool", 0, R"(min_bitpool:([0-9a-f]+))", 'x'},
        {"btavdtp.codec.sbc.maximum_bitpool", 0, R"(max_bitpool:([0-9a-f]+))", 'x'}}},
      {"AVRCP pass-through PLAY",
       kCidAvctp,
       true,
       {0x30, 0x11, 0x0E, 0x00, 0x48, 0x7C, 0x44, 0x00},
       Plain([](BT_HDR* p) { RPC_DispAvct(p, FALSE); }),
       {{"btavctp.transaction", 0, R"(label:(\d+))", 'n'},
        {"btavctp.pid", 0, R"(pid : (0x[0-9a-f]+))", 'n'},
        {"btavctp.cr", 0, R"(c/r:(\d))", 'n'},
        {"btavrcp.opcode", 0, R"(opcode : (0x[0-9a-f]+))", 'n'},
        {"btavrcp.ctype", 0, R"(ctype : (0x[0-9a-f]+))", 'n'},
        {"btavrcp.subunit_type", 0, R"(subunit_type : (0x[0-9a-f]+))", 'n'},
        {"btavrcp.passthrough.operation", 0, R"(operation_id : (0x[0-9a-f]+))", 'n'},
        {"btavrcp.passthrough.state", 0, R"(keypress state : (\d))", 'n'},
        {"btavrcp.passthrough.length", 0, R"(^\s+length : (\d+))", 'n'}}},
      {"AVRCP GET_CAPABILITIES response",
       kCidAvctp,
       false,
       {0x32, 0x11, 0x0E, 0x0C, 0x48, 0x00, 0x00, 0x19, 0x58, 0x10, 0x00, 0x00, 0x05, 0x03, 0x03, 0x01, 0x02, 0x09},
       Plain([](BT_HDR* p) { RPC_DispAvct(p, TRUE); }),
       {{"btavrcp.ctype", 0, R"(response : (0x[0-9a-f]+))", 'n'},
        {"btavrcp.company_id", 0, R"(CompanyID : (METADATA) COMPANY_ID)", 'p'},
        {"btavrcp.pdu_id", 0, R"(PDU ID     : \[(0x[0-9a-f]+)\])", 'n'},
        {"btavrcp.packet_type", 0, R"(Pkt Type   : \[(0x[0-9a-f]+)\])", 'n'},
        {"btavrcp.length", 0, R"(PDU Len    : (\d+))", 'n'},
        {"btavrcp.capability", 0, R"(Capability ID : \[(0x[0-9a-f]+)\])", 'n'},
        {"btavrcp.capability.count", 0, R"(Num Values : (\d+))", 'n'},
        {"btavrcp.notification.event_id", 2, R"(\[2\] : (0x[0-9a-f]+))", 'n'}}},
      {"L2CAP connection of the browsing channel",
       kCidSignal,
       true,
       {0x02, 0x06, 0x04, 0x00, 0x1B, 0x00, 0x47, 0x00},
       [](BT_HDR*, const Bytes& acl) {
         // PSM 0x001B on source CID 0x0047 tells tshark that this channel carries AVRCP browsing.
         // It has no decode-as binding, so the browsing check depends on this frame.
         zml::test::GuardedFrame f(acl);
         RPC_DispL2CCmd(f.hdr(), FALSE);
       },
       {{"btl2cap.psm", 0, R"(PSM : (0x[0-9a-f]+))", 'n'}, {"btl2cap.scid", 0, R"(Source CID : (0x[0-9a-f]+))", 'n'}}},
      {"L2CAP connection response of the browsing channel",
       kCidSignal,
       false,
       {0x03, 0x06, 0x08, 0x00, 0x47, 0x00, 0x47, 0x00, 0x00, 0x00, 0x00, 0x00},
       [](BT_HDR*, const Bytes& acl) {
         // Completes the set-up with result 0. Both CIDs are 0x0047, so the channel has the same
         // number in either direction and the received browsing frame can use it.
         zml::test::GuardedFrame f(acl);
         RPC_DispL2CCmd(f.hdr(), TRUE);
       },
       {{"btl2cap.dcid", 0, R"(Destination CID : (0x[0-9a-f]+))", 'n'}, {"btl2cap.result", 0, R"(Result : (0x[0-9a-f]+))", 'n'}}},
      {"AVRCP browsing GetFolderItems response with a folder",
       kCidBrowsing,
       false,
       {0x02, 0x11, 0x0E, 0x71, 0x00, 0x1B, 0x04, 0x00, 0x01, 0x00, 0x01, 0x02, 0x00, 0x13, 0, 0, 0, 0, 0, 0, 0, 1,
        0x01, 0x01, 0x00, 0x6A, 0x00, 0x05, 'M', 'u', 's', 'i', 'c'},
       [](BT_HDR* p, const Bytes&) {
         // The control channel checks call the same decoder with layer_specific as Decode() left
         // it; this one must set it before the call. The frame also differs: PDU 0x71 follows the
         // 3 AVCTP bytes directly, without AV/C bytes. Its length 0x1B is 27: 8 bytes up to the
         // item length, then an item of 19.
         p->layer_specific = 2;
         RPC_DispAvct(p, TRUE);
       },
       {{"btavrcp.pdu_id", 0, R"(PDU ID     : \[(0x[0-9a-f]+)\])", 'n'},
        {"btavrcp.status", 0, R"(Status     : (\d+))", 'n'},
        {"btavrcp.uid_counter", 0, R"(UID Counter : (\d+))", 'n'},
        {"btavrcp.number_of_items", 0, R"(Number of Items : (\d+))", 'n'},
        {"btavrcp.item.type", 0, R"(Item Type/Len \[   0\] : (\d+))", 'n'},
        {"btavrcp.item.length", 0, R"(Item Type/Len \[   0\] : \d+  \w+ / (\d+))", 'n'},
        {"btavrcp.folder_type", 0, R"(Folder Type \[   0\] : (\d+))", 'n'},
        {"btavrcp.folder_playable", 0, R"(Is Playable \[   0\] : (\d+))", 'n'},
        {"btavrcp.character_set", 0, R"(Character Set \[   0\] : (\d+))", 'n'},
        {"btavrcp.displayable_name_length", 0, R"(Displayable Name Length : (\d+))", 'n'},
        {"btavrcp.displayable_name", 0, R"(Displayable Name : (\S+))", 's'}}},
      {"BNEP connection request",
       kCidBnep,
       true,
       {0x01, 0x01, 0x02, 0x11, 0x16, 0x11, 0x15},
       Plain([](BT_HDR* p) { RPC_DispBnep(p, FALSE); }),
       {{"btbnep.bnep_type", 0, R"(Packet: .* \((0x[0-9a-f]+)\))", 'n'},
        {"btbnep.control_type", 0, R"(Command : .* \((\d+)\))", 'n'},
        {"btbnep.uuid_size", 0, R"(UUID Size : (\d+))", 'n'}}},
      {"BNEP Ethernet with an ICMP echo",
       kCidBnep,
       false,
       {0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x08, 0x00,
        0x45, 0x00, 0x00, 0x1E, 0x00, 0x01, 0x00, 0x00, 0x40, 0x01, 0xB9, 0x7D, 0xC0, 0xA8, 0x00, 0x01,
        0xC0, 0xA8, 0x00, 0x02, 0x08, 0x00, 0xF7, 0xFE, 0x00, 0x01, 0x00, 0x00, 'h', 'i'},
       Plain([](BT_HDR* p) { RPC_DispBnep(p, TRUE); }),
       {{"btbnep.type", 0, R"(Protocol : (0x[0-9a-f]+)  IPv4)", 'n'},
        {"ip.src", 0, R"(Source IP Addr : ([0-9.]+))", 's'},
        {"ip.dst", 0, R"(Dest IP Addr : ([0-9.]+))", 's'},
        {"ip.ttl", 0, R"(Time to Live : (\d+))", 'n'},
        {"ip.proto", 0, R"(Protocol : (\d+)  ICMP)", 'n'},
        {"ip.len", 0, R"(Total Length : (\d+))", 'n'},
        {"icmp.type", 0, R"(ICMP Header    Type : (\d+))", 'n'},
        {"icmp.ident", 0, R"(^\s+ID : (\d+))", 'n'}}},
      {"BNEP ARP request",
       kCidBnep,
       true,
       {0x02, 0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x0A,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x02},
       Plain([](BT_HDR* p) { RPC_DispBnep(p, FALSE); }),
       {{"btbnep.bnep_type", 0, R"(Packet: .* \((0x[0-9a-f]+)\))", 'n'},
        {"arp.hw.type", 0, R"(Hw Type : (\d+))", 'n'},
        {"arp.proto.type", 0, R"(Protocol Type : (\d+))", 'n'},
        {"arp.opcode", 0, R"(Op Code : (\d+))", 'n'},
        {"arp.src.proto_ipv4", 0, R"(Sender IP Addr : ([0-9.]+))", 's'},
        {"arp.dst.proto_ipv4", 0, R"(Target IP Addr : ([0-9.]+))", 's'}}},
      {"BNEP UDP datagram",
       kCidBnep,
       true,
       {0x02, 0x08, 0x00, 0x45, 0x00, 0x00, 0x20, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0x0A, 0x00, 0x00,
        0x01, 0x0A, 0x00, 0x00, 0x02, 0x04, 0x00, 0x00, 0x35, 0x00, 0x0C, 0x00, 0x00, 0xAB, 0xCD, 0x01, 0x00},
       Plain([](BT_HDR* p) { RPC_DispBnep(p, FALSE); }),
       {{"ip.id", 0, R"(IP Id : (\d+))", 'n'},
        {"ip.proto", 0, R"(Protocol : (\d+)  UDP)", 'n'},
        {"udp.srcport", 0, R"(UDP Header    Source Port : (\d+))", 'n'},
        {"udp.dstport", 0, R"(Dest Port : (\d+))", 'n'},
        {"udp.length", 0, R"(UDP Length : (\d+))", 'n'}}},
      {"HID GET_REPORT",
       kCidHidCtrl,
       true,
       {0x49, 0x02, 0x40, 0x00},
       Plain([](BT_HDR* p) { RPC_DispHidFrame(p, FALSE, TRUE); }),
       {{"bthid.parameter.report_type", 0, R"(type:(Input))", 'p'},
        {"bthid.report_id", 0, R"(Report ID:(\d+))", 'n'},
        {"bthid.buffer_size", 0, R"(BuffSize:(\d+))", 'n'}}},
      {"AMP discover response",
       kCidAmp,
       false,
       {0x03, 0x01, 0x0A, 0x00, 0x9B, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01},
       Plain([](BT_HDR* p) {
         // The decoder takes the peer address as an argument, and none of the checks compares it.
         // The frame lists two controllers of 3 bytes each, so occurrence 1 of the controller
         // fields is the second one, with id 1 and type 1.
         static uint8_t peer_addr[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
         RPC_DispAMPFrame(p, TRUE, peer_addr);
       }),
       {{"btamp.cmd_ident", 0, R"(ID:(\d+) len)", 'n'},
        {"btamp.cmd_length", 0, R"(len:(\d+) from)", 'n'},
        {"btamp.mps", 0, R"(MTU/MPS : (\d+))", 'n'},
        {"btamp.ctrl_id", 1, R"(Controller 1 : ID:(\d+))", 'n'},
        {"btamp.ctrl_type", 1, R"(Controller 1 : ID:\d+ Type:\S+ \((\d+)\))", 'n'}}},
  };
}

// Writes all the frames into one capture first, then asks tshark for one frame at a time and
// compares it with our decoder's lines. Without tshark the test is skipped, not failed.
TEST(UpperDecodersAgainstTshark, FieldValuesAgree) {
  if (!HaveTool("tshark")) GTEST_SKIP() << "tshark is not installed";
  // A writable array, because mkdtemp replaces the six X characters in place; the path below is
  // right only after that call.
  char dir_template[] = "/tmp/decup-tshark-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/upper.cfa";

  const std::vector<FrameCheck> checks = Checks();
  // Keeps the ACL packets by check index, so that our decoder later gets the very bytes that went
  // into the capture.
  std::vector<Bytes> acls;
  {
    // The writer lives in its own block and is closed at its end, so the file is complete before
    // tshark opens it.
    zml::chipmodel::BtsnoopWriter w;
    ASSERT_TRUE(w.open(path));
    uint64_t t = 1700000000000000ULL;
    for (const FrameCheck& c : checks) {
      // OBEX goes into a UIH frame and AMP into an I-frame; the other inner frames are already the
      // L2CAP payload. OBEX is tested first since it shares its CID with the plain RFCOMM checks.
      const Bytes l2 = c.in_rfcomm ? RfcommUih(c.inner, c.sent) : (c.cid == kCidAmp ? ErtmIFrame(c.cid, c.inner) : c.inner);
      const Bytes acl = Acl(c.cid, l2);
      acls.push_back(acl);
      // The capture record starts with the H4 packet type, 0x02 for ACL data. Our decoders are
      // given the packet without it, so it is not stored in acls.
      Bytes h4 = Cat({{0x02}, acl});
      // The time stamp grows by 1000 before each write, so the records have rising times in the
      // order of the checks.
      ASSERT_TRUE(w.write(c.sent ? Direction::kToController : Direction::kToHost, h4.data(), h4.size(), t += 1000));
    }
    w.close();
  }

  for (size_t i = 0; i < checks.size(); ++i) {
    const FrameCheck& c = checks[i];
    // Adds the check's name to failure messages, which would otherwise show the same source line
    // for all frames.
    SCOPED_TRACE(c.name);
    // Frame numbers start at 1, hence i + 1. The filter limits what is printed, not what is
    // dissected, so tshark still learns from earlier frames. Fields are separated by tabs and
    // repeated values of a field by spaces; the splitting below relies on both.
    std::string cmd = "tshark -r " + path + kDecodeAs + " -Y frame.number==" + std::to_string(i + 1) +
                      " -T fields -E occurrence=a -E aggregator=/s -E separator=/t";
    // Each field once (tshark prints a repeated field in one column only);
    // the checks pick their occurrence from that column.
    std::vector<std::string> fields;
    // Maps a check to its output column. In the connection check both command codes map to column
    // 0 and the PSM to column 1, so six checks use five columns.
    std::vector<size_t> column_of;
    for (const ValueCheck& v : c.values) {
      size_t k = 0;
      while (k < fields.size() && fields[k] != v.field) ++k;
      if (k == fields.size()) {
        fields.push_back(v.field);
        cmd += std::string(" -e ") + v.field;
      }
      column_of.push_back(k);
    }
    // Drops tshark's warnings from the test output; a failure still shows in the exit status, for
    // example when the installed tshark doesn't know a field name.
    cmd += " 2>/dev/null";
    int status = 0;
    const std::string out = RunTool(cmd, &status);
    ASSERT_EQ(0, status) << cmd;
    std::vector<std::string> columns;
    {
      // The filter lets one frame through, so its values are on the first line. Without a newline
      // substr takes the whole output.
      std::string line = out.substr(0, out.find('\n'));
      std::stringstream in(line);
      // getline gives no last element when the text ends in a separator: "a", tab, tab yields two
      // columns, not three. The missing ones are filled with empty text so that column_of stays
      // within range.
      for (std::string col; std::getline(in, col, '\t');) columns.push_back(col);
      while (columns.size() < fields.size()) columns.push_back("");
    }

    const std::vector<std::string> lines = Decode(c.inner, c.decode, acls[i]);
    // The lines are joined with newlines so that one pattern search covers them and ^ and $ can
    // still mark the ends of a line.
    std::string joined;
    for (const std::string& l : lines) joined += l + "\n";

    for (size_t k = 0; k < c.values.size(); ++k) {
      const ValueCheck& v = c.values[k];
      // Splitting at spaces also splits a text value that contains one. The text checks here hold
      // IP addresses and a one-word name; a longer name would be compared by one word.
      std::vector<std::string> occ;
      {
        std::stringstream in(columns[column_of[k]]);
        for (std::string o; std::getline(in, o, ' ');) occ.push_back(o);
      }
      // An occurrence that tshark didn't print becomes empty text, which the kinds below treat as
      // absent.
      const std::string theirs = v.occurrence < static_cast<int>(occ.size()) ? occ[v.occurrence] : "";
      std::smatch m;
      std::string ours;
      // Without multiline, a pattern such as the one for the pass-through length, which starts
      // with ^, could match just at the beginning of the joined text.
      const std::regex re(v.ours, std::regex::ECMAScript | std::regex::multiline);
      // The first match in the frame's lines is used, so a pattern needs enough context to tell
      // its value from similar ones: the BNEP checks add "IPv4" or "ICMP" after the protocol
      // number.
      const bool found = std::regex_search(joined, m, re);
      if (found) {
        // Takes the first group that took part in the match, so a pattern may offer alternatives
        // with a group in each. Without a match the value stays empty.
        for (size_t g = 1; g < m.size(); ++g) {
          if (m[g].matched) {
            ours = m[g].str();
            break;
          }
        }
      }
      switch (v.kind) {
        case 'p':
          // Both sides are reduced to 0 or 1. tshark's side is 1 for a number other than 0 or for
          // "True", which ParseNumber would read as 0; an empty value, 0 or "False" is 0.
          EXPECT_EQ(found ? 1 : 0, theirs.empty() ? 0 : (ParseNumber(theirs) != 0 || theirs == "True" ? 1 : 0))
              << v.field << ": tshark [" << theirs << "], ours matched " << found << "\n" << joined;
          break;
        case 's':
          EXPECT_EQ(ours, theirs) << v.field << "\n" << joined;
          break;
        case 'x':
          EXPECT_TRUE(found) << v.field << " not in our lines\n" << joined;
          // Our digits are read as hexadecimal whatever they look like: a maximum bitpool of "35"
          // is 53. tshark's value carries its own prefix or is decimal.
          EXPECT_EQ(std::strtol(ours.c_str(), nullptr, 16), ParseNumber(theirs)) << v.field << " tshark [" << theirs
                                                                                  << "]\n" << joined;
          break;
        default:
          // Presence is checked on both sides before the numbers, because ParseNumber turns a
          // missing value into 0, which would otherwise agree with a real 0.
          EXPECT_TRUE(found) << v.field << " not in our lines\n" << joined;
          EXPECT_FALSE(theirs.empty()) << v.field << " not found by tshark: " << cmd;
          EXPECT_EQ(ParseNumber(ours), ParseNumber(theirs)) << v.field << ": ours [" << ours << "] tshark [" << theirs
                                                            << "]\n" << joined;
          break;
      }
    }
  }
  // Setting the variable, even to nothing, keeps the capture. rmdir removes an empty directory
  // only, so in that case the directory stays as well.
  if (std::getenv("ZML_KEEP_CAPTURE") == nullptr) unlink(path.c_str());
  rmdir(dir_template);
}

}  // namespace
