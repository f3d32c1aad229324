// AVDTP decoder: signalling with parameters and capabilities, media packets
// with and without the adaptation-layer header, reporting packets; every cut.
#include <gtest/gtest.h>

#include "decoders/rpc_disp.h"
#include "tests/unit/decoders_up/log_capture.h"

namespace decoders_up_test {
namespace {

// Feeds hand-built AVDTP packets to RPC_DispAvdtMsg and sets out the log lines expected for each.
// One table, built afresh by Cases(), serves two tests: the first checks the whole packets against
// their lines, the second runs the same packets shortened. A case holds a title, the bytes, the
// direction wrapper, the expected lines in order and the channel kind. The lines are compared as
// text, so a changed blank or hex width in the decoder's output has to be matched in the table.
const auto kRcvd = [](BT_HDR* p) { RPC_DispAvdtMsg(p, TRUE); };
// The direction is not in the packet bytes. It comes from this flag, and the head line shows it as
// SENT here and RECV for kRcvd, so wrapper and expected text must agree.
const auto kSent = [](BT_HDR* p) { RPC_DispAvdtMsg(p, FALSE); };
// Channel kinds, given as the last field of a case. The bytes alone do not tell them apart: 0x80
// opens both a media case and the sender report. The last case passes 5, which matches none of the
// three, and expects it back as "ls:5".
constexpr uint16_t kSignal = 0;
constexpr uint16_t kMedia = 1;
constexpr uint16_t kReport = 2;

// In the signalling cases the first byte holds the label in its high four bits, then two bits of
// packet type and two of message type: 0x12 is label 1, SINGLE, RSP. Endpoint ids sit in the upper
// six bits of their byte, so 0x04, 0x08 and 0x0C in the START case read as 1, 2 and 3. In the
// DISCOVER response 0x0A gives id 2 with the used bit set, and 0x18 gives media type 1 and tsep 1.
std::vector<GoldenCase> Cases() {
  // Capability lengths count down by two header bytes plus LOSC: the first case has 12 - 2 = 10
  // bytes, and 8 after MEDIA TRANS. In the second, LOSC 4 meets only 3 remaining bytes, which are
  // dumped instead. With an adaptation-layer header, the first byte's upper five bits are the
  // tsid, so 0x90 gives 18, and the RTP header starts one byte later, moving the payload offset
  // from 12 to 13. Padding of 0x20 is 32 bytes where 14 - 13 = 1 is left. In the sender report the
  // fraction 0x80000000 is one half, hence NTP=5.500.
  return {
      {"GETCAP response with media transport and SBC",
       {0x12, 0x02, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x35},
       kRcvd,
       {"AVDTP RECV CTRL msg - label: 0x01, SINGLE(0) pkt, RSP(2) msg, GETCAP(2) signal id",
        "Service Category: total len:10", "Service Category: MEDIA TRANS(1), LOSC: 0, len:10",
        "Service Category: MEDIA CODEC(7), LOSC: 6, len:8", "Media Type: AUDIO(0)", "Codec Type: SBC(0)",
        "SBC Info samp_freq:f0, ch_mode:f, block_len:f0, num_subbands:c,", "alloc_mthd:3, min_bitpool:2, max_bitpool:35"},
       kSignal},
      {"capability longer than what remains",
       {0x12, 0x02, 0x07, 0x04, 0x00, 0x00, 0x11},
       kRcvd,
       Lines({{"AVDTP RECV CTRL msg - label: 0x01, SINGLE(0) pkt, RSP(2) msg, GETCAP(2) signal id",
               "Service Category: total len:5", "Service Category: MEDIA CODEC(7), LOSC: 4, len:5",
               "Not enough data for losc"},
              Dump("data", {0x00, 0x00, 0x11})}),
       kSignal},
      {"multiplexing capability with fragmentation",
       {0x12, 0x02, 0x06, 0x01, 0x80},
       kRcvd,
       Lines({{"AVDTP RECV CTRL msg - label: 0x01, SINGLE(0) pkt, RSP(2) msg, GETCAP(2) signal id",
               "Service Category: total len:3", "Service Category: MULTIPLEXING(6), LOSC: 1, len:3", "ok frag, "},
              Dump("Multiplexing Capabilities", {0x80})}),
       kSignal},
      {"one byte left over after the capabilities",
       {0x12, 0x0C, 0x01, 0x00, 0x55},
       kRcvd,
       {"AVDTP RECV CTRL msg - label: 0x01, SINGLE(0) pkt, RSP(2) msg, GET_ALLCAP(12) signal id",
        "Service Category: total len:3", "Service Category: MEDIA TRANS(1), LOSC: 0, len:3",
        "service category: leftover len:1"},
       kSignal},
      {"START command with three endpoints",
       {0x20, 0x07, 0x04, 0x08, 0x0C},
       kSent,
       {"AVDTP SENT CTRL msg - label: 0x02, SINGLE(0) pkt, CMD(0) msg, START(7) signal id", "ACP SEID[0]: seid:0x1",
        "ACP SEID[1]: seid:0x2", "ACP SEID[2]: seid:0x3"},
       kSignal},
      {"general reject prints only its head line",
       {0x21, 0x0D, 0x01, 0x02},
       kRcvd,
       {"AVDTP RECV CTRL msg - label: 0x02, SINGLE(0) pkt, GRJ(1) msg, DELAY_RPT(13) signal id"},
       kSignal},
      {"DELAY_RPT of four bytes",
       {0x30, 0x0D, 0x04, 0x00, 0x64, 0x00},
       kSent,
       {"AVDTP SENT CTRL msg - label: 0x03, SINGLE(0) pkt, CMD(0) msg, DELAY_RPT(13) signal id", "ACP SEID:0x1",
        "delay: 0x0064", "Bad message length 4"},
       kSignal},
      {"SETCONFIG reject",
       {0x43, 0x03, 0x07, 0x29},
       kRcvd,
       {"AVDTP RECV CTRL msg - label: 0x04, SINGLE(0) pkt, REJ(3) msg, SETCONFIG(3) signal id",
        "service: MEDIA CODEC(7), error: UNSUP_CFG"},
       kSignal},
      {"DISCOVER response",
       {0x52, 0x01, 0x04, 0x08, 0x0A, 0x18},
       kRcvd,
       {"AVDTP RECV CTRL msg - label: 0x05, SINGLE(0) pkt, RSP(2) msg, DISCOVER(1) signal id",
        "SEP[1]: id:0x1, used:0, media type:AUDIO[0], tsep:1", "SEP[2]: id:0x2, used:1, media type:VIDEO[1], tsep:1"},
       kSignal},
      {"start packet and a short single packet",
       {0x64, 0x02, 0x03, 0xAA},
       kSent,
       Lines({{"AVDTP SENT CTRL msg - label: 0x06 START(1) pkt, CMD(0) msg, SETCONFIG(3) signal, nosp:2"},
              Dump("start packet", {0xAA})}),
       kSignal},
      {"single packet of one byte", {0x70}, kSent,
       {"AVDTP SENT CTRL msg - label: 0x07, SINGLE(0) pkt, CMD(0) msg, N/A(0) signal id", "Bad message length 1"},
       kSignal},
      {"media packet without adaptation layer",
       {0x80, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0xDE, 0xAD, 0xBE, 0xEF},
       kSent,
       Lines({{"AVDTP  SENT Media pkt - NO AL hdr", "    - ver:2 pad:0 extention:0 CSRC count:0 m_pt:0x60, marker:0",
               "    - seq:0x0001 timestamp:0x00000010 SSRC:0x00000001", "    - offset:12, len:16, pad_len:0"},
              Dump("media payload", {0xDE, 0xAD, 0xBE, 0xEF})}),
       kMedia},
      {"media packet starting 0x90 is taken as one with an adaptation-layer header",
       {0x90, 0x80, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01},
       kSent,
       Lines({Dump("AVDTP  SENT Media pkt - AL hdr", {0x90, 0x80, 0x60}),
              {"    - tsid:18, cont:0, len: 0xc", "    - ver:2 pad:0 extention:0 CSRC count:0 m_pt:0x60, marker:0",
               "    - seq:0x0001 timestamp:0x00000010 SSRC:0x00000001", "    - offset:13, len:13, pad_len:0"},
              Dump("media payload", {})}),
       kMedia},
      {"padding longer than the room left",
       {0x08, 0xA0, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x20},
       kSent,
       Lines({Dump("AVDTP  SENT Media pkt - AL hdr", {0x08, 0xA0, 0x60}),
              {"    - tsid:1, cont:0, len: 0xd", "    - ver:2 pad:1 extention:0 CSRC count:0 m_pt:0x60, marker:0",
               "    - seq:0x0001 timestamp:0x00000010 SSRC:0x00000001", "    - offset:13, len:14, pad_len:32",
               "Got bad media packet"}}),
       kMedia},
      {"sender report",
       {0x80, 0xC8, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x80, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x01, 0x2C},
       kRcvd,
       {"AVDTP  RECV Report pkt - NO AL hdr", " - SR SSRC=0x00000001 rc=0 NTP=5.500",
        " -    RTP=0x00000010 pkts=3 octets=300"},
       kReport},
      {"receiver report",
       {0x81, 0xC9, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x10, 0x00, 0x00, 0x05,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x40},
       kRcvd,
       {"AVDTP  RECV Report pkt - NO AL hdr", " - RR SSRC=0x00000001 rc=1 frag=16 pkt=5",
        " -    seq=0x0100 jitter=0x00000020 lsr=0x00000030 dlsr=0x00000040"},
       kReport},
      {"report with an adaptation-layer header and an unknown RTCP type",
       {0x0A, 0x08, 0x80, 0xCB, 0x00, 0x01, 0x00, 0x00, 0x00, 0x09},
       kRcvd,
       Lines({Dump("AVDTP  RECV Report pkt - AL hdr", {0x0A, 0x08, 0x80}),
              {"    - tsid:1, cont:0, len: 0x8", "Bad Report pkt - packet type: 203"}}),
       kReport},
      {"source description with a CNAME",
       {0x81, 0xCA, 0x00, 0x02, 0x00, 0x00, 0x00, 0x07, 0x01, 0x03, 'a', 'b', 'c', 0x00},
       kRcvd,
       {"AVDTP  RECV Report pkt - NO AL hdr", " - SDES SSRC=0x00000007 sc=1 cname len=3 abc"},
       kReport},
      {"a CNAME with a line end shows it as \".\"",
       {0x81, 0xCA, 0x00, 0x02, 0x00, 0x00, 0x00, 0x07, 0x01, 0x03, 'a', '\n', 'c', 0x00},
       kRcvd,
       {"AVDTP  RECV Report pkt - NO AL hdr", " - SDES SSRC=0x00000007 sc=1 cname len=3 a.c"},
       kReport},
      {"unsupported channel kind",
       {0x01, 0x02},
       kRcvd,
       Lines({{"AVDTP RECV - unsupported packet (ls:5)"}, Dump("unsupported packet", {0x01, 0x02})}),
       5},
  };
}

// Whole packets only; a case added to the table is picked up here and by the cut test without
// further code.
TEST(AvdtpDecoder, GoldenLines) { ExpectCases(Cases()); }

// Uses the table's packets as raw material for truncated input, so the length checks in each
// branch meet data that ends early. A packet with several nested parts, such as the two-capability
// response, gives more places to stop than a short one.
TEST(AvdtpDecoder, EveryCutStaysInside) {
  zml::test::CutRules rules;
  rules.brackets = false;
  // For example, the 12-byte GETCAP response prints "total len:10", a figure taken from the
  // received length, so a cut of it need not repeat a line of the whole packet.
  rules.lines_of_whole = false;  // lengths shown are the cut's own
  ExpectCutsOf(Cases(), rules);
}

}  // namespace
}  // namespace decoders_up_test
