// The HCI data decoders: ACL packets (with the multi-sink AV packet the
// stack sends on the reserved handle 0x0AAA), SCO packets and raw frames:
// a summary line and a dump of the data between the frame brackets. HCI data
// packet layouts of Core v2.1 + EDR, Vol 2, Part E, 5.4.
#include <cstdio>

#include "decoders/disp_hci_int.h"
#include "decoders/ksv_disp.h"
#include "decoders/rpc_disp.h"

namespace {

using disp::DispCursor;

constexpr size_t kAclHdrLen = 4;
constexpr size_t kScoHdrLen = 3;
constexpr uint16_t kHandleMask = 0x0FFF;
// Compared with the whole first word, not just the handle bits: 0x2AAA, with a boundary flag set,
// is shown as an ordinary ACL packet.
constexpr uint16_t kMultiAvHandle = 0x0AAA;
constexpr size_t kMultiAvSinkLen = 12;
constexpr uint8_t kMultiAvTrailerBit = 0x80;
constexpr int kSummaryBytes = 3;

// The first header word packs three values. For 0x602A the handle is 0x02A, the boundary bits are
// 2 and the broadcast bits are 1.
uint16_t handle_of(uint16_t hf) { return hf & kHandleMask; }
int boundary_of(uint16_t hf) { return (hf >> 12) & 0x3; }
int broadcast_of(uint16_t hf) { return (hf >> 14) & 0x3; }

// The first three data bytes of a summary line; bytes the packet does not
// hold show as "0x--".
struct Summary {
  char text[3][8];
  // With n = 1 the texts are the first byte and twice "0x--". With n = 0 the pointer is not read
  // at all.
  Summary(const uint8_t* p, size_t n) {
    for (int i = 0; i < kSummaryBytes; ++i) {
      if (static_cast<size_t>(i) < n) {
        std::snprintf(text[i], sizeof text[i], "0x%02x", p[i]);
      } else {
        std::snprintf(text[i], sizeof text[i], "0x--");
      }
    }
  }
};

// The early returns leave only this function; the caller still prints the closing bracket and
// releases the log lock.
void multi_av(DispCursor& c, uint16_t data_len) {
  uint8_t sinks = 0, fcr = 0;
  uint16_t av_len = 0;
  c.u8(sinks);
  c.u8(fcr);
  c.le16(av_len);
  // One test covers the three reads above, so no half-read header is printed.
  if (!c.ok()) return;
  disp::line("SENT MULTI-AV Data to HCI. Handle: 0x%04x Len: %d SNK cnt:%d  FCR msk:0x%x AV len:%d", kMultiAvHandle,
             data_len, sinks, fcr, av_len);
  for (int i = 0; i < sinks; ++i) {
    // An entry is six 16-bit values, 12 bytes. It is taken whole, so the reads from s cannot run
    // short.
    const uint8_t* e = c.take(kMultiAvSinkLen);
    if (e == nullptr) return;
    DispCursor s(e, kMultiAvSinkLen);
    uint16_t hf = 0, acl_len = 0, l2_len = 0, cid = 0, control = 0, fcs = 0;
    s.le16(hf);
    s.le16(acl_len);
    s.le16(l2_len);
    s.le16(cid);
    s.le16(control);
    s.le16(fcs);
    // Bit i of the mask says whether entry i shows its control and fcs values. Bit 7 is the
    // trailer flag and so is not available to an entry; the limit also keeps the shift in range,
    // as sinks can reach 255. With a mask of 0x83, entries 0 and 1 show them and two trailer bytes
    // are skipped.
    if (i < 7 && (fcr & (1u << i))) {
      disp::line(
          "[%d] HCI Handle: 0x%03x  Boundary: %d  Brdcst: %d  Len: %d  L2CAP len:%d, cid:0x%x, control:0x%x, fcs:0x%x",
          i, handle_of(hf), boundary_of(hf), broadcast_of(hf), acl_len, l2_len, cid, control, fcs);
    } else {
      disp::line("[%d] HCI Handle: 0x%03x  Boundary: %d  Brdcst: %d  Len: %d  L2CAP len:%d, cid:0x%x", i,
                 handle_of(hf), boundary_of(hf), broadcast_of(hf), acl_len, l2_len, cid);
    }
  }
  if (fcr & kMultiAvTrailerBit) c.skip(2);
  size_t got = 0;
  // The dump covers the bytes that were really there, got, which may be fewer than av_len.
  const uint8_t* audio = c.take_upto(av_len, got);
  disp::dump_hex("Data", audio, got);
}

}  // namespace

void thru_acl_data(uint16_t, const uint8_t*, BOOLEAN) {}

void RPC_DispHciAclData(BT_HDR* p_buf, BOOLEAN is_rcvd) {
  if (p_buf == nullptr) return;
  const uint8_t* p = bt_hdr_payload(p_buf);
  DispCursor hdr(p, p_buf->len);
  uint16_t hf = 0, data_len = 0;
  hdr.le16(hf);
  hdr.le16(data_len);
  // The subtraction waits for a good header, as it would wrap for a packet under 4 bytes.
  const size_t data_avail = hdr.ok() ? p_buf->len - kAclHdrLen : 0;
  // The smaller length wins: a 10-byte packet that declares 20 data bytes has 6 to dump, while the
  // summary still prints Len: 20.
  const size_t data_have = data_avail < data_len ? data_avail : data_len;
  if (hdr.ok()) thru_acl_data(data_len, p + kAclHdrLen, is_rcvd);
  BTDISP_LOCK_LOG();
  disp::bracket();
  if (!hdr.ok()) {
    disp::line("ACL packet(%d bytes) is too short for header(%d bytes)", p_buf->len, static_cast<int>(kAclHdrLen));
  } else if (!is_rcvd && hf == kMultiAvHandle) {
    // The cursor gets both the bytes present and the declared length.
    DispCursor c(p + kAclHdrLen, data_avail, data_len);
    multi_av(c, data_len);
  } else {
    const Summary s(p + kAclHdrLen, data_have);
    disp::line("%s ACL Data %s HCI. Handle: 0x%03x  Boundary: %d  Brdcst: %d  Len: %d  Data: %s %s %s ...",
               is_rcvd ? "RCVD" : "SENT", is_rcvd ? "from" : "to", handle_of(hf), boundary_of(hf), broadcast_of(hf),
               data_len, s.text[0], s.text[1], s.text[2]);
    disp::dump_hex("Data", p + kAclHdrLen, data_have);
  }
  disp::bracket();
  BTDISP_UNLOCK_LOG();
}

void RPC_DispHciScoData(BT_HDR* p_buf, BOOLEAN is_rcvd) {
  if (p_buf == nullptr) return;
  const uint8_t* p = bt_hdr_payload(p_buf);
  DispCursor hdr(p, p_buf->len);
  uint16_t hf = 0;
  uint8_t data_len = 0;
  hdr.le16(hf);
  hdr.u8(data_len);
  BTDISP_LOCK_LOG();
  disp::bracket();
  if (!hdr.ok()) {
    disp::line("SCO packet(%d bytes) is too short for header(%d bytes)", p_buf->len, static_cast<int>(kScoHdrLen));
  } else {
    // Reached only with a complete header, so the length is at least 3 and the result cannot wrap.
    const size_t data_avail = p_buf->len - kScoHdrLen;
    const size_t data_have = data_avail < data_len ? data_avail : data_len;
    const Summary s(p + kScoHdrLen, data_have);
    disp::line("%s SCO Data %s HCI. Handle: 0x%03x  Len: %d  Data: %s %s %s ...", is_rcvd ? "RCVD" : "SENT",
               is_rcvd ? "from" : "to", handle_of(hf), data_len, s.text[0], s.text[1], s.text[2]);
    disp::dump_hex("Data", p + kScoHdrLen, data_have);
  }
  disp::bracket();
  BTDISP_UNLOCK_LOG();
}

void RPC_DispRawFrame(uint8_t* p_data, uint16_t len, BOOLEAN is_rcvd) {
  if ((ScrProtocolTraceFlag & DISP_TRACE_HCI) == 0) return;
  BTDISP_LOCK_LOG();
  disp::bracket();
  disp::line("%s", is_rcvd ? "RCVD Data" : "SENT Data");
  // The frame line needs just the HCI flag, the dump the data flag as well. A null pointer is
  // dumped with length 0.
  if (ScrProtocolTraceFlag & DISP_TRACE_HCI_DATA) disp::dump_hex("Data", p_data, p_data != nullptr ? len : 0);
  disp::bracket();
  BTDISP_UNLOCK_LOG();
}
