// AVDTP decoder (AVDTP 1.3): signalling packets with their parameters and
// service capabilities (codec details of SBC, MPEG-1,2 Audio and MPEG-2,4
// AAC as A2DP 1.2, 4.3-4.5 lays them out), media packets with the
// adaptation-layer and RTP headers (RFC 3550, 5.1) and reporting packets
// with the first RTCP report (RFC 3550, 6.4). The gate lets only packets of
// at most 100 bytes through. Fields lie at fixed positions and are read
// through bounded readers; a field past the packet leaves its line out.
#include <cstdio>
#include <cstring>

#include "decoders/disp_line.h"
#include "decoders/disp_up.h"
#include "decoders/ksv_disp.h"
#include "decoders/rpc_disp.h"

namespace {

using disp_up::CodeName;
using disp_up::FixedFields;
using disp_up::IndexName;
using disp_up::NameOf;

// Prints AVDTP packets as log lines, with one decoder for each kind of channel. RPC_DispAvdtMsg
// holds the log lock for the whole decode and picks the decoder by layer_specific. Single
// signalling packets go through a table of handlers indexed by message type; capability lists end
// up in one shared walker, which reads audio codec elements into small structs before printing
// them. Media and reporting packets share AlHeader, which reads the adaptation-layer header and
// tells its caller where the RTP or RTCP header begins. Nothing is kept from one packet to the
// next, so fragments are dumped and not reassembled.
constexpr const char* avdtp_msg_type_str[] = {"CMD", "GRJ", "RSP", "REJ"};
constexpr const char* avdtp_pkt_type_str[] = {"SINGLE", "START", "CONT", "END"};
constexpr const char* avdtp_sig_str[] = {"N/A",   "DISCOVER", "GETCAP",   "SETCONFIG", "GETCONFIG",
                                         "RECONFIG", "OPEN",   "START",    "CLOSE",     "SUSPEND",
                                         "ABORT", "SECURITY", "GET_ALLCAP", "DELAY_RPT"};
// The codes have gaps, so they are looked up by value. The signal and category tables have none
// and are indexed by number, which makes the order of their entries matter.
constexpr CodeName avdtp_err_str[] = {
    {1, "HEADER"},         {7, "CONNECT"},        {8, "TIMEOUT"},        {17, "LENGTH"},
    {18, "SEID"},          {19, "IN_USE"},        {20, "NOT_IN_USE"},    {23, "CATEGORY"},
    {24, "PAYLOAD"},       {25, "NSC"},           {26, "INVALID_CAP"},   {34, "RECOV_TYPE"},
    {35, "MEDIA_TRANS"},   {37, "RECOV_FMT"},     {38, "ROHC_FMT"},      {39, "CP_FMT"},
    {40, "MUX_FMT"},       {41, "UNSUP_CFG"},     {49, "BAD_STATE"},     {101, "REPORT_FMT"},
    {128, "SERVICE"},      {129, "RESOURCE"},     {193, "INVALID_MCT"},  {194, "UNSUP_MCT"},
    {195, "INVALID_LEVEL"}, {196, "UNSUP_LEVEL"}, {224, "INVALID_CP"},   {225, "INVALID_FORMAT"},
};
constexpr const char* avdtp_srv_cat_str[] = {"UNKNOWN",         "MEDIA TRANS", "REPORTING",    "RECOVERY",
                                             "CONTENT PROTECT", "HEADER CMP",  "MULTIPLEXING", "MEDIA CODEC",
                                             "DELAY_RPT"};
constexpr const char* avdtp_media_type_str[] = {"AUDIO", "VIDEO", "MULTI"};
constexpr CodeName avdtp_codec_type_str[] = {{0, "SBC"}, {1, "MPEG-1, 2 AUDIO"}, {2, "MPEG-2, 4 AAC"}, {4, "ATRAC"}};
constexpr const char* avdtp_id_str[] = {"TSID-media", "TCID", "TSID-report", "TCID", "TSID-recovery", "TCID"};

enum : uint8_t {
  kSigDiscover = 1,
  kSigGetCap = 2,
  kSigSetConfig = 3,
  kSigGetConfig = 4,
  kSigReconfig = 5,
  kSigOpen = 6,
  kSigStart = 7,
  kSigClose = 8,
  kSigSuspend = 9,
  kSigAbort = 10,
  kSigSecurity = 11,
  kSigGetAllCap = 12,
  kSigDelayRpt = 13,
};
enum : uint8_t { kCatRecovery = 3, kCatContentProtect = 4, kCatHeaderCmp = 5, kCatMux = 6, kCatCodec = 7 };
enum : uint16_t { kChannelSignal = 0, kChannelMedia = 1, kChannelReport = 2 };
constexpr uint8_t kRtcpSr = 200;
constexpr uint8_t kRtcpRr = 201;
constexpr uint8_t kRtcpSdes = 202;
constexpr size_t kMaxPayloadShown = 32;
// The multiplexing line takes no further entry once it is longer than this. The longest entry,
// TSID-recovery:x1f with its comma and space, has 19 characters, so a line of 119 can grow to 138
// and still fits the 140-byte buffer with its terminator.
constexpr size_t kMuxLineMax = 119;

const char* SigName(uint8_t sig) { return IndexName(avdtp_sig_str, sig, "N/A"); }
const char* ErrName(uint8_t err) { return NameOf(avdtp_err_str, err, "unknown"); }
// The last index of the table is 8; a category byte above that takes the fallback name.
const char* CatName(uint8_t cat) { return cat <= 8 ? avdtp_srv_cat_str[cat] : "UNKNOWN"; }
// Codec numbers are named for media type 0 (audio) alone, since the same number stands for a
// different codec under another media type.
const char* CodecName(uint8_t media, uint8_t codec) {
  return media == 0 ? NameOf(avdtp_codec_type_str, codec, "unknown") : "unknown";
}

// Cuts n down to the bytes left after off, so callers can pass a length computed from packet
// fields.
void Dump(const char* title, const FixedFields& f, size_t off, size_t n) {
  if (!f.has(off, 0)) return;
  if (n > f.size() - off) n = f.size() - off;
  disp::dump_hex(title, f.ptr(off, n), n);
}

// ---------------------------------------------------------------------------
// Codec information elements in capability mode (element from its length
// byte on): 0 on success.

struct SbcInfo {
  // The first five keep their bits where the element has them and are not shifted down: a byte of
  // 0x21 gives samp_freq 0x20 and ch_mode 0x01. The bitpools are whole bytes.
  uint8_t samp_freq, ch_mode, block_len, num_subbands, alloc_mthd, min_bitpool, max_bitpool;
};
struct M12Info {
  // layer, ch_mode and samp_freq stay at their bit positions; crc, mpf and vbr are single flags
  // reduced to 0 or 1.
  uint8_t layer, crc, ch_mode, mpf, samp_freq, vbr;
  uint16_t bitrate;
};
struct M24Info {
  uint8_t obj_type;
  // A 12-bit mask kept left-aligned in 16 bits, so its low four bits are zero.
  uint16_t samp_freq;
  uint8_t chnl, vbr;
  uint32_t bitrate;
};

// The element starts with its length, followed by media type and codec type. Media type is not
// tested here because the caller has already matched it. A nonzero result tells which check
// failed; the caller compares it with 0 and prints no codec line otherwise.
int ParsSbcInfo(SbcInfo* out, const FixedFields& e) {
  if (!e.has(0, 7)) return 12;
  if (e.u8(0) != 6 || e.u8(2) != 0) return 13;
  out->samp_freq = e.u8(3) & 0xF0;
  out->ch_mode = e.u8(3) & 0x0F;
  out->block_len = e.u8(4) & 0xF0;
  out->num_subbands = e.u8(4) & 0x0C;
  out->alloc_mthd = e.u8(4) & 0x03;
  out->min_bitpool = e.u8(5);
  out->max_bitpool = e.u8(6);
  // Both bitpools must lie in 2 to 250 and the maximum may not be below the minimum: 2 and 53
  // pass, 60 and 53 give 0xCD. The structure is already filled when these checks fail.
  if (out->max_bitpool < 2 || out->max_bitpool > 250 || out->max_bitpool < out->min_bitpool) return 0xCD;
  if (out->min_bitpool < 2 || out->min_bitpool > 250) return 0xCB;
  return 0;
}

// Same frame as the SBC element, with codec type 1. The stated length of 6 plus the length byte
// itself makes the 7 bytes asked for.
int ParsM12Info(M12Info* out, const FixedFields& e) {
  if (!e.has(0, 7)) return 12;
  if (e.u8(0) != 6 || e.u8(2) != 1) return 13;
  out->layer = e.u8(3) & 0xE0;
  out->crc = (e.u8(3) >> 4) & 1;
  out->ch_mode = e.u8(3) & 0x0F;
  out->mpf = (e.u8(4) >> 6) & 1;
  out->samp_freq = e.u8(4) & 0x3F;
  out->vbr = (e.u8(5) >> 7) & 1;
  // Fifteen bits, with the top bit of the first byte taken by vbr: 0x81 0x40 gives vbr 1 and
  // bitrate 0x0140.
  out->bitrate = static_cast<uint16_t>(((e.u8(5) & 0x7F) << 8) | e.u8(6));
  return 0;
}

// Two bytes longer than the other elements: length 8, so 9 bytes with the length byte, and codec
// type 2.
int ParsM24Info(M24Info* out, const FixedFields& e) {
  if (!e.has(0, 9)) return 12;
  if (e.u8(0) != 8 || e.u8(2) != 2) return 13;
  out->obj_type = e.u8(3);
  // Byte 5 is shared: its upper half ends the sampling mask and bits 3-2 are the channels. Bytes
  // 0x80 0x2C give samp_freq 0x8020 and chnl 0x0C.
  out->samp_freq = static_cast<uint16_t>((e.u8(4) << 8) | (e.u8(5) & 0xF0));
  out->chnl = e.u8(5) & 0x0C;
  out->vbr = (e.u8(6) >> 7) & 1;
  // The vbr flag sits above a 23-bit rate: 0x83 0xE8 0x00 gives vbr 1 and 0x03E800, which is
  // 256000.
  out->bitrate = (uint32_t(e.u8(6) & 0x7F) << 16) | (uint32_t(e.u8(7)) << 8) | e.u8(8);
  return 0;
}

// ---------------------------------------------------------------------------
// Service capabilities.

void disp_avdtp_service_capabilities(const FixedFields& caps, int length) {
  // Walks category, length, data triples. length is the number of bytes the list takes from the
  // start of caps; remaining counts it down while pos moves up by the same amount, and the two
  // have to stay in step.
  disp::line("Service Category: total len:%d", length);
  int remaining = length;
  size_t pos = 0;
  bool audio_seen = false;
  while (remaining > 1) {
    if (!caps.has(pos, 2)) return;
    const uint8_t cat = caps.u8(pos);
    const uint8_t losc = caps.u8(pos + 1);
    disp::line("Service Category: %s(%d), LOSC: %d, len:%d", CatName(cat), cat, losc, remaining);
    // remaining still includes the two header bytes, so at most remaining - 2 data bytes exist.
    // With 4 left, a losc of 2 is accepted and 3 ends the walk with a dump of what is there.
    if (losc >= remaining - 1) {
      disp::line("Not enough data for losc");
      if (remaining != 2) Dump("data", caps, pos + 2, static_cast<size_t>(remaining - 2));
      return;
    }
    // Limiting the view to losc keeps the category decoders from reading into the next capability.
    const FixedFields body = caps.from(pos + 2).first(losc);
    switch (cat) {
      case kCatRecovery:
        Dump("Recovery Capabilities", body, 0, losc);
        break;
      case kCatContentProtect:
        Dump("Content Protection Capabilities", body, 0, losc);
        break;
      case kCatHeaderCmp:
        Dump("Header Compression Capabilities", body, 0, losc);
        break;
      case kCatMux: {
        if (losc == 0) {
          disp::line("Multiplexing Capabilities: BAD losc");
          break;
        }
        char buf[140];
        size_t len = static_cast<size_t>(std::snprintf(buf, sizeof buf, "%s", (body.u8(0) & 0x80) ? "ok frag, " : "no frag, "));
        // Byte 0 holds the fragmentation flag, so ID k is in byte k + 1, in its upper five bits.
        // At most six IDs are named, as avdtp_id_str has six entries.
        for (size_t k = 0; k + 1 < losc && k < 6 && len <= kMuxLineMax && body.has(k + 1); ++k) {
          int n = std::snprintf(buf + len, sizeof buf - len, "%s:x%x, ", avdtp_id_str[k], body.u8(k + 1) >> 3);
          if (n > 0) len += static_cast<size_t>(n);
          if (len >= sizeof buf) len = sizeof buf - 1;
        }
        disp::line("%s", buf);
        Dump("Multiplexing Capabilities", body, 0, losc);
        break;
      }
      case kCatCodec: {
        const uint8_t media = body.u8(0) >> 4;
        const uint8_t codec = body.u8(1);
        // Media and codec type take two bytes; a shorter body prints nothing, and the walk goes on
        // with the next category.
        if (!body.has(0, 2)) break;
        disp::line("Media Type: %s(%d)", IndexName(avdtp_media_type_str, media, "unknown"), media);
        disp::line("Codec Type: %s(%d)", CodecName(media, codec), codec);
        // Starts one byte earlier than body and is one byte longer, because the codec parsers
        // expect the length byte in front.
        const FixedFields element = caps.from(pos + 1).first(static_cast<size_t>(losc) + 1);
        if (media == 0) {
          audio_seen = true;
          if (codec == 0) {
            SbcInfo sbc{};
            if (ParsSbcInfo(&sbc, element) == 0) {
              disp::line("SBC Info samp_freq:%x, ch_mode:%x, block_len:%x, num_subbands:%x,", sbc.samp_freq,
                         sbc.ch_mode, sbc.block_len, sbc.num_subbands);
              disp::line("alloc_mthd:%x, min_bitpool:%x, max_bitpool:%x", sbc.alloc_mthd, sbc.min_bitpool,
                         sbc.max_bitpool);
            }
          } else if (codec == 1) {
            M12Info m12{};
            if (ParsM12Info(&m12, element) == 0) {
              disp::line("MPEG-1, 2 Audio Info layer:%x, crc:%x, ch_mode:%x, mpf;%d samp_freq:%x, vbr:%x, bitrate:%x",
                         m12.layer, m12.crc, m12.ch_mode, m12.mpf, m12.samp_freq, m12.vbr, m12.bitrate);
            }
          } else if (codec == 2) {
            M24Info m24{};
            if (ParsM24Info(&m24, element) == 0) {
              disp::line("MPEG-2, 4 AAC Info obj_type:%x, samp_freq:%x, chnl:%x, vbr:%x, bitrate:%x", m24.obj_type,
                         m24.samp_freq, m24.chnl, m24.vbr, m24.bitrate);
            }
          } else {
            Dump("unsupported codec type", body, 0, losc);
          }
        } else if (!audio_seen) {
          // A codec element of another media type is dumped only as long as no audio codec came
          // earlier in this list.
          Dump("codec info", body, 0, losc);
        }
        break;
      }
      default:
        break;
    }
    // The data ended exactly at the end of the list. A list of 5 bytes with losc 2 goes on
    // instead, leaves 1 byte, ends the loop and is reported as leftover.
    if (remaining - losc == 2) return;
    remaining = remaining - losc - 2;
    pos += static_cast<size_t>(losc) + 2;
  }
  if (remaining == 1) disp::line("service category: leftover len:%d", remaining);
}

// ---------------------------------------------------------------------------
// Signalling parameters by message type.

void disp_avdtp_cmd_msg(const FixedFields& p, int len, uint8_t sig) {
  // p and len both start after the signal identifier, and len is never negative because the caller
  // checks it. Stream endpoint IDs sit in the upper six bits of their byte, so 0x04 prints as SEID
  // 1.
  const bool first = p.has(0);
  switch (sig) {
    case kSigGetCap:
    case kSigGetConfig:
    case kSigOpen:
    case kSigClose:
    case kSigAbort:
    case kSigGetAllCap:
      if (first) disp::line("ACP SEID:0x%x", p.u8(0) >> 2);
      break;
    case kSigSetConfig:
      if (p.has(1)) disp::line("ACP SEID:0x%x, INT SEID:0x%x", p.u8(0) >> 2, p.u8(1) >> 2);
      // Two SEID bytes precede the capability list here, while reconfigure has just one; the list
      // length shrinks accordingly.
      if (len >= 2) {
        disp_avdtp_service_capabilities(p.from(2), len - 2);
      } else {
        disp::line("Bad message length %d", len);
      }
      break;
    case kSigReconfig:
      if (first) disp::line("ACP SEID:0x%x", p.u8(0) >> 2);
      if (len >= 1) {
        disp_avdtp_service_capabilities(p.from(1), len - 1);
      } else {
        disp::line("Bad message length %d", len);
      }
      break;
    case kSigStart:
    case kSigSuspend:
      // These two signals can name several streams, one per byte, so every parameter byte is read
      // as a SEID.
      for (int i = 0; i < len && p.has(static_cast<size_t>(i)); ++i) {
        disp::line("ACP SEID[%d]: seid:0x%x", i, p.u8(static_cast<size_t>(i)) >> 2);
      }
      break;
    case kSigSecurity:
      if (first) disp::line("ACP SEID:0x%x", p.u8(0) >> 2);
      if (len >= 1) {
        Dump("CP data", p, 1, static_cast<size_t>(len - 1));
      } else {
        disp::line("Bad message length %d", len);
      }
      break;
    case kSigDelayRpt:
      if (first) disp::line("ACP SEID:0x%x", p.u8(0) >> 2);
      if (p.has(1, 2)) disp::line("delay: 0x%02x%02x", p.u8(1), p.u8(2));
      // One SEID byte and two delay bytes are expected. The fields present are printed first, so a
      // wrong length still shows its values.
      if (len != 3) disp::line("Bad message length %d", len);
      break;
    default:
      break;
  }
}

// A general reject has no parameters to print; the function exists to fill slot 1 of
// disp_avdtp_msg.
void disp_avdtp_rfd_msg(const FixedFields&, int, uint8_t) {}

void disp_avdtp_rsp_msg(const FixedFields& p, int len, uint8_t sig) {
  switch (sig) {
    case kSigDiscover:
      // Two bytes for each endpoint; an odd byte at the end is ignored. 0x04 0x08 prints id 1,
      // used 0, AUDIO, tsep 1. The printed index starts at 1.
      for (int i = 0; i < len / 2 && p.has(static_cast<size_t>(2 * i), 2); ++i) {
        const uint8_t b0 = p.u8(static_cast<size_t>(2 * i));
        const uint8_t b1 = p.u8(static_cast<size_t>(2 * i + 1));
        disp::line("SEP[%d]: id:0x%x, used:%d, media type:%s[%d], tsep:%d", i + 1, b0 >> 2, (b0 >> 1) & 1,
                   IndexName(avdtp_media_type_str, b1 >> 4, "unknown"), b1 >> 4, (b1 >> 3) & 1);
      }
      break;
    case kSigGetCap:
    case kSigGetConfig:
    case kSigGetAllCap:
      // Unlike the commands, these responses have no SEID in front, so the list starts at the
      // first parameter byte.
      disp_avdtp_service_capabilities(p, len);
      break;
    case kSigSecurity:
      Dump("CP data", p, 0, static_cast<size_t>(len));
      break;
    default:
      break;
  }
}

void disp_avdtp_rej_msg(const FixedFields& p, int /*len*/, uint8_t sig) {
  switch (sig) {
    // The reject layout depends on the signal: a lone error code here, the SEID of the refused
    // stream before it for start and suspend, and the refused service category before it for the
    // two configuration signals.
    case kSigDiscover:
    case kSigGetCap:
    case kSigGetConfig:
    case kSigOpen:
    case kSigClose:
    case kSigSecurity:
    case kSigGetAllCap:
    case kSigDelayRpt:
      if (p.has(0)) disp::line("error: %s", ErrName(p.u8(0)));
      break;
    case kSigStart:
    case kSigSuspend:
      if (p.has(0, 2)) disp::line("ACP SEID:0x%x, error: %s", p.u8(0) >> 2, ErrName(p.u8(1)));
      break;
    case kSigSetConfig:
    case kSigReconfig:
      if (p.has(0, 2)) disp::line("service: %s(%d), error: %s", CatName(p.u8(0)), p.u8(0), ErrName(p.u8(1)));
      break;
    default:
      break;
  }
}

using MsgHandler = void (*)(const FixedFields&, int, uint8_t);
// Indexed by the two message-type bits, so it needs four entries in the order command, general
// reject, response, reject.
constexpr MsgHandler disp_avdtp_msg[] = {disp_avdtp_cmd_msg, disp_avdtp_rfd_msg, disp_avdtp_rsp_msg,
                                         disp_avdtp_rej_msg};

void disp_avdt_control_pkt(const FixedFields& p, const char* dir, int len) {
  if (!p.has(0)) {
    disp::line("Bad message length %d", len);
    return;
  }
  // Label in bits 7-4, packet type in 3-2, message type in 1-0: 0x12 is label 1, SINGLE, RSP.
  const uint8_t b0 = p.u8(0);
  const uint8_t label = b0 >> 4;
  const uint8_t pkt = (b0 >> 2) & 3;
  const uint8_t msg = b0 & 3;
  if (pkt == 0) {
    const uint8_t sig = p.u8(1);
    disp::line("AVDTP %s CTRL msg - label: 0x%02x, %s(%d) pkt, %s(%d) msg, %s(%d) signal id", dir, label,
               avdtp_pkt_type_str[0], 0, avdtp_msg_type_str[msg], msg, SigName(sig), sig);
    // Parameters follow the two header bytes. The check keeps len - 2 from going negative, which
    // the handlers depend on when they convert the length to size_t.
    if (len >= 2) {
      disp_avdtp_msg[msg](p.from(2), len - 2, sig);
    } else {
      disp::line("Bad message length %d", len);
    }
  } else if (pkt == 1) {
    // A start packet puts the nosp byte ahead of the signal, so its header is three bytes. Its
    // parameters may be cut off at any point and are therefore dumped.
    const uint8_t nosp = p.u8(1);
    const uint8_t sig = p.u8(2);
    disp::line("AVDTP %s CTRL msg - label: 0x%02x %s(%d) pkt, %s(%d) msg, %s(%d) signal, nosp:%d", dir, label,
               avdtp_pkt_type_str[1], 1, avdtp_msg_type_str[msg], msg, SigName(sig), sig, nosp);
    if (len >= 3) {
      Dump("start packet", p, 3, static_cast<size_t>(len - 3));
    } else {
      disp::line("Bad message length %d", len);
    }
  } else {
    disp::line("AVDTP %s CTRL msg - label: 0x%02x %s(%d) pkt, %s(%d) msg", dir, label, avdtp_pkt_type_str[pkt], pkt,
               avdtp_msg_type_str[msg], msg);
    Dump("partial packet", p, 1, static_cast<size_t>(len - 1));
  }
}

// The adaptation-layer header of a media or reporting packet: returns the
// position after it, or 0 when the continuation flag ended the packet.
size_t AlHeader(const FixedFields& p, const char* dir, const char* kind, const char* cont_title) {
  char title[64];
  std::snprintf(title, sizeof title, "AVDTP  %s %s pkt - AL hdr", dir, kind);
  Dump(title, p, 0, 3);
  const uint8_t b0 = p.u8(0);
  size_t pos = 1;
  unsigned tsid = b0 >> 3;
  // A zero in the upper five bits means that the ID fills the next byte, which moves the length
  // field along by one.
  if (tsid == 0) tsid = p.u8(pos++);
  const unsigned cont = (b0 >> 2) & 1;
  unsigned len = 0;
  // The low two bits choose how the length is coded: 0 for the rest of the packet, 1 for two
  // bytes, 2 for one byte, 3 for one byte plus 256. A first byte of 0x0A is tsid 1, cont 0, code
  // 2, so the length is byte 1 and 2 is returned; with code 3, a byte of 0x10 means 0x110.
  switch (b0 & 3) {
    case 0:
      len = p.size() > pos ? static_cast<unsigned>(p.size() - pos) : 0;
      break;
    case 1:
      len = p.be16(pos);
      pos += 2;
      break;
    case 2:
      len = p.u8(pos++);
      break;
    default:
      len = p.u8(pos++) + 256u;
      break;
  }
  disp::line("    - tsid:%d, cont:%d, len: 0x%x", tsid, cont, len);
  // With the flag set, up to 32 bytes are dumped and no RTP or RTCP header is looked for. 0 can
  // signal this because the normal result is at least 1.
  if (cont) {
    Dump(cont_title, p, pos, kMaxPayloadShown);
    return 0;
  }
  return pos;
}

void disp_avdt_media_pkt(const FixedFields& pkt, const char* dir, int len) {
  size_t at = 0;
  // Taken as a bare RTP header only when the first byte is exactly 0x80: version 2 with no
  // padding, extension or CSRC entries. Other values are read as an adaptation-layer header.
  if (pkt.u8(0) == 0x80) {
    disp::line("AVDTP  %s Media pkt - NO AL hdr", dir);
  } else {
    at = AlHeader(pkt, dir, "Media", "media payload (cont)");
    if (at == 0) return;
  }
  const FixedFields p = pkt.from(at);
  if (!p.has(0, 12)) return;
  const uint8_t b0 = p.u8(0);
  const uint8_t b1 = p.u8(1);
  const unsigned pad = (b0 >> 5) & 1;
  const unsigned ext = (b0 >> 4) & 1;
  const unsigned cc = b0 & 0x0F;
  disp::line("    - ver:%d pad:%d extention:%d CSRC count:%d m_pt:0x%02x, marker:%x", b0 >> 6, pad, ext, cc, b1 & 0x7F,
             b1 >> 7);
  disp::line("    - seq:0x%04x timestamp:0x%08x SSRC:0x%08x", p.be16(2), p.be32(4), p.be32(8));
  size_t off = 12;
  if (cc != 0) {
    // Each CSRC entry is four bytes, so a count of 2 moves the payload from offset 12 to 20.
    Dump("CSRC", p, off, 4 * cc);
    off += 4 * cc;
  }
  if (ext) {
    // The length field counts 32-bit words after the four-byte extension header, hence the added
    // 1: a value of 2 makes 12 bytes.
    const size_t ext_len = (static_cast<size_t>(p.be16(off + 2)) + 1) * 4;
    Dump("extention", p, off, ext_len);
    off += ext_len;
  }
  // With the padding flag set, the last byte of the whole packet gives the number of padding
  // bytes, itself included.
  const size_t pad_len = pad ? pkt.u8(pkt.size() - 1) : 0;
  const size_t offset = at + off;
  disp::line("    - offset:%d, len:%d, pad_len:%d", static_cast<int>(offset), len, static_cast<int>(pad_len));
  // Guards the unsigned subtraction below. A 100-byte packet with a 2-byte adaptation header, 20
  // bytes of RTP header and 4 of padding has offset 22 and 74 payload bytes, of which 32 are
  // shown.
  if (static_cast<size_t>(len) < offset || static_cast<size_t>(len) < offset + pad_len) {
    disp::line("Got bad media packet");
    return;
  }
  size_t n = static_cast<size_t>(len) - offset - pad_len;
  Dump("media payload", pkt, offset, n < kMaxPayloadShown ? n : kMaxPayloadShown);
}

void disp_avdt_report_pkt(const FixedFields& pkt, const char* dir, int /*len*/) {
  size_t at = 0;
  const uint8_t pt0 = pkt.u8(1);
  // 0x8 in the upper half means version 2, no padding and a count below 16. The packet type must
  // be 200 to 202 as well, as the first byte alone could equally begin an adaptation-layer header.
  if ((pkt.u8(0) >> 4) == 0x8 && pkt.has(0, 2) && pt0 >= kRtcpSr && pt0 <= kRtcpSdes) {
    disp::line("AVDTP  %s Report pkt - NO AL hdr", dir);
  } else {
    at = AlHeader(pkt, dir, "Report", "report payload (cont)");
    if (at == 0) return;
  }
  const FixedFields p = pkt.from(at);
  if (!p.has(0, 8)) return;
  const unsigned count = p.u8(0) & 0x1F;
  const uint8_t type = p.u8(1);
  const uint32_t ssrc = p.be32(4);
  switch (type) {
    case kRtcpSr:
      if (!p.has(0, 28)) return;
      // The upper 16 bits of the NTP fraction are scaled to milliseconds: 0x8000 gives 500. The
      // product is at most 65535000 and fits 32 bits.
      disp::line(" - SR SSRC=0x%08x rc=%d NTP=%u.%03d", ssrc, count, p.be32(8),
                 static_cast<int>((static_cast<uint32_t>(p.be16(12)) * 1000u) >> 16));
      disp::line(" -    RTP=0x%08x pkts=%u octets=%u", p.be32(16), p.be32(20), p.be32(24));
      break;
    case kRtcpRr:
      // Eight header bytes plus one 24-byte report block; further blocks are not printed, whatever
      // the count says.
      if (!p.has(0, 32)) return;
      disp::line(" - RR SSRC=0x%08x rc=%d frag=%u pkt=%d", ssrc, count, p.u8(12), static_cast<int>(p.be24(13)));
      disp::line(" -    seq=0x%04x jitter=0x%08x lsr=0x%08x dlsr=0x%08x", p.be32(16), p.be32(20), p.be32(24),
                 p.be32(28));
      break;
    case kRtcpSdes: {
      if (!p.has(0, 10)) return;
      const uint8_t item = p.u8(8);
      const uint8_t ilen = p.u8(9);
      // Limited both by the item's stated length and by the bytes present. ilen is one byte, so
      // 255 characters and the terminator just fill text.
      size_t n = p.size() - 10 < ilen ? p.size() - 10 : ilen;
      char text[256];
      std::memcpy(text, p.ptr(10, n), n);
      text[n] = '\0';
      if (item == 1) {
        disp::line(" - SDES SSRC=0x%08x sc=%d cname len=%d %s", ssrc, count, ilen, text);
      } else {
        disp::line(" - SDES SSRC=0x%08x sc=%d %d len=%d %s", ssrc, count, item, ilen, text);
      }
      break;
    }
    default:
      disp::line("Bad Report pkt - packet type: %d", type);
      break;
  }
}

}  // namespace

void RPC_DispAvdtMsg(BT_HDR* p_buf, BOOLEAN is_rcvd) {
  const FixedFields pkt = disp_up::PayloadFields(p_buf);
  const int len = static_cast<int>(pkt.size());
  const char* dir = is_rcvd ? "RECV" : "SENT";
  BTDISP_LOCK_LOG();
  // The decoders return early in many places; keeping lock and unlock around this switch means
  // none of them has to release it.
  switch (p_buf->layer_specific) {
    case kChannelSignal:
      disp_avdt_control_pkt(pkt, dir, len);
      break;
    case kChannelMedia:
      disp_avdt_media_pkt(pkt, dir, len);
      break;
    case kChannelReport:
      disp_avdt_report_pkt(pkt, dir, len);
      break;
    default:
      disp::line("AVDTP %s - unsupported packet (ls:%d)", dir, p_buf->layer_specific);
      Dump("unsupported packet", pkt, 0, pkt.size());
      break;
  }
  BTDISP_UNLOCK_LOG();
}
