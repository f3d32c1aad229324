// RFCOMM frames (TS 07.10 basic option as RFCOMM 1.1 uses it): the frame
// check sequence, the frame and control-message builders, the parsers of
// received frames and control messages, and the control-frame queue.
#include <array>
#include <cstring>

#include "decoders/ksv_disp.h"
#include "kernel/byte_stream.h"
#include "stack/rfcomm/rfc_int.h"
#include "stack/rfcomm/rfc_trace.h"

namespace {

// TS 07.10 Annex B: CRC-8, generator x^8 + x^2 + x + 1 processed reflected
// (0xE0), one table step per octet.
constexpr std::array<uint8_t, 256> MakeCrcTable() {
  // Built at compile time. Entry i is the register after eight shift steps starting from i: for 1
  // the steps give E0, 70, 38, 1C, 0E, 07, E3 and finally 0x91, the value asserted below.
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint8_t r = uint8_t(i);
    for (int b = 0; b < 8; ++b) r = (r & 1) ? uint8_t((r >> 1) ^ 0xE0) : uint8_t(r >> 1);
    t[size_t(i)] = r;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kCrcTable = MakeCrcTable();
// Entry 255 is also the remainder that rfc_check_fcs expects after an intact frame, so a wrong
// table stops the build rather than making peers drop frames.
static_assert(kCrcTable[1] == 0x91 && kCrcTable[255] == 0xCF, "TS 07.10 CRC table");

// DLCI 0 is the multiplexer's control channel and 1 is not usable. The address octet has room for
// six bits, so a received 62 or 63 has to be refused here as well.
bool ValidDlci(uint8_t dlci) { return dlci == 0 || (dlci >= 2 && dlci <= RFCOMM_MAX_DLCI); }

// C/R bit of a command sent from this side (a response carries the inverse).
uint8_t CmdCr(const rfc_mcb* p_mcb) { return p_mcb->is_initiator ? 0x02 : 0x00; }
// Expected C/R value of a received command / response.
uint8_t RxCmdCr(const rfc_mcb* p_mcb) { return p_mcb->is_initiator ? 0 : 1; }
// These two return the bare bit, 0 or 1, to compare with rfc_rx_frame::cr, while CmdCr returns it
// already shifted to bit 1 of the address octet. The acceptor answers with the inverse of its own
// command bit, 1, which is what the initiator expects here.
uint8_t RxRspCr(const rfc_mcb* p_mcb) { return p_mcb->is_initiator ? 1 : 0; }

// A frame without information: address, control, length 0, FCS over 3.
void SendCtrlFrame(rfc_mcb* p_mcb, uint8_t dlci, bool is_command, uint8_t control) {
  // Without a buffer the frame is dropped and the caller is not told, so recovery has to come from
  // outside this function.
  BT_HDR* p_buf = static_cast<BT_HDR*>(GKI_getpoolbuf(RFCOMM_CMD_POOL_ID));
  if (p_buf == nullptr) return;
  p_buf->offset = RFCOMM_CTRL_FRAME_OFFSET;
  p_buf->layer_specific = 0;
  uint8_t* p = bt_hdr_payload(p_buf);
  uint8_t cr = is_command ? CmdCr(p_mcb) : uint8_t(CmdCr(p_mcb) ^ 0x02);
  // DLCI in bits 2 to 7, C/R in bit 1, EA in bit 0. A SABME from the initiator on DLCI 0 starts
  // with 0x03, 0x3F, 0x01.
  p[0] = uint8_t((dlci << 2) | cr | 0x01);
  p[1] = control;
  p[2] = 0x01;
  // The checksum covers the three octets just written, so it has to be computed after them.
  p[3] = rfc_calc_fcs(3, p);
  p_buf->len = 4;
  // Goes through the command queue rather than straight to L2CAP, so it keeps its order behind
  // frames held back by congestion.
  rfc_check_send_cmd(p_mcb, p_buf);
}

// Length field of a frame or control message: one octet up to 127.
size_t LengthOctets(uint16_t len) { return len > 127 ? 2 : 1; }
// The low bit of the first octet tells whether it is the last one. 200 becomes 0x90, 0x01: the low
// seven bits shifted up with bit 0 clear, then 200 >> 7. Two octets carry 15 bits, so len must not
// exceed 32767.
void PutLength(uint8_t* p, uint16_t len) {
  if (len > 127) {
    p[0] = uint8_t((len << 1) & 0xFE);
    p[1] = uint8_t(len >> 7);
  } else {
    p[0] = uint8_t((len << 1) | 0x01);
  }
}
// Undoes PutLength: 0x90, 0x01 gives 72 | (1 << 7) = 200. A two-octet field holding a small value
// is accepted too. The result counts only if the function returns true, because the reader's state
// is checked after the octets are used.
bool GetLength(zml::ByteReader& r, uint16_t* p_len) {
  uint8_t l = r.u8();
  if (l & 0x01) {
    *p_len = uint16_t(l >> 1);
  } else {
    uint8_t h = r.u8();
    *p_len = uint16_t((l >> 1) | (uint16_t(h) << 7));
  }
  return r.ok();
}

// A control message in a fresh buffer at offset 16: type octet, length, value.
BT_HDR* NewMxMessage(uint8_t type, bool is_command, uint16_t value_len, uint8_t** pp_value) {
  // On success the caller owns the buffer and must fill value_len octets at *pp_value before
  // sending, since the length is already counted in. On failure *pp_value stays unset.
  BT_HDR* p_buf = static_cast<BT_HDR*>(GKI_getpoolbuf(RFCOMM_CMD_POOL_ID));
  if (p_buf == nullptr) return nullptr;
  p_buf->offset = RFCOMM_MX_MSG_OFFSET;
  p_buf->layer_specific = 0;
  uint8_t* p = bt_hdr_payload(p_buf);
  // Inside a control message the C/R bit is 1 for a command whichever side sends it, unlike the
  // address octet, where it depends on the initiator role. An MSC command is 0xE3, its response
  // 0xE1.
  p[0] = uint8_t(type | (is_command ? 0x02 : 0x00) | 0x01);
  PutLength(p + 1, value_len);
  size_t hdr = 1 + LengthOctets(value_len);
  *pp_value = p + hdr;
  p_buf->len = uint16_t(hdr + value_len);
  return p_buf;
}

// DLCI 5 becomes 0x17. PN does not use this form; it carries the bare DLCI.
uint8_t DlciOctet(uint8_t dlci) { return uint8_t((dlci << 2) | 0x03); }

// The DLCI octet of RPN, MSC and RLS: both low bits set, DLCI 2..61.
bool MxDlciOk(uint8_t octet) {
  // Checks the octet as received, before the shift has discarded the two marker bits.
  uint8_t dlci = octet >> 2;
  return (octet & 0x03) == 0x03 && dlci >= 2 && dlci <= RFCOMM_MAX_DLCI;
}

}  // namespace

// A plain array with external linkage for users of the header, filled from kCrcTable. The macros
// only spell out the 256 indices, so both tables hold the same values.
const uint8_t rfc_crctable[256] = {
#define R(i) kCrcTable[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

// Starts from all ones and returns the complement. The length passed in decides what is protected:
// three octets (address, control, length) for SABME, UA, DM and DISC, but two for UIH, whose
// length, credit and information stay outside the checksum.
uint8_t rfc_calc_fcs(uint16_t len, const uint8_t* p) {
  if (len == 0) return 0;
  uint8_t fcs = 0xFF;
  while (len--) fcs = rfc_crctable[fcs ^ *p++];
  return uint8_t(0xFF - fcs);
}

bool rfc_check_fcs(uint16_t len, const uint8_t* p, uint8_t received_fcs) {
  uint8_t fcs = 0xFF;
  while (len--) fcs = rfc_crctable[fcs ^ *p++];
  // The sender transmits the complement of its register. If the octets match, the index here is
  // fcs ^ (fcs ^ 0xFF) = 0xFF, and entry 255 of the table is 0xCF.
  fcs = rfc_crctable[fcs ^ received_fcs];
  return fcs == 0xCF;
}

// SABME, UA and DISC carry the P/F bit, and rfc_parse_data rejects them without it.
void rfc_send_sabme(rfc_mcb* p_mcb, uint8_t dlci) { SendCtrlFrame(p_mcb, dlci, true, RFCOMM_SABME | RFCOMM_PF); }
void rfc_send_ua(rfc_mcb* p_mcb, uint8_t dlci) { SendCtrlFrame(p_mcb, dlci, false, RFCOMM_UA | RFCOMM_PF); }
// DM is the one control frame whose P/F bit the caller chooses; the parser accepts it either way.
void rfc_send_dm(rfc_mcb* p_mcb, uint8_t dlci, bool pf) {
  SendCtrlFrame(p_mcb, dlci, false, uint8_t(RFCOMM_DM | (pf ? RFCOMM_PF : 0)));
}
void rfc_send_disc(rfc_mcb* p_mcb, uint8_t dlci) { SendCtrlFrame(p_mcb, dlci, true, RFCOMM_DISC | RFCOMM_PF); }

// An empty UIH frame whose P/F bit announces a credit octet. Use it only on a DLC with
// credit-based flow: a receiver working like rfc_parse_data without that mode would take the
// credit for information and reject the frame.
void rfc_send_credit(rfc_mcb* p_mcb, uint8_t dlci, uint8_t credit) {
  BT_HDR* p_buf = static_cast<BT_HDR*>(GKI_getpoolbuf(RFCOMM_CMD_POOL_ID));
  if (p_buf == nullptr) return;
  p_buf->offset = RFCOMM_CTRL_FRAME_OFFSET;
  p_buf->layer_specific = 0;
  uint8_t* p = bt_hdr_payload(p_buf);
  p[0] = uint8_t((dlci << 2) | CmdCr(p_mcb) | 0x01);
  p[1] = RFCOMM_UIH | RFCOMM_PF;
  // Length 0, because the credit octet is not counted as information.
  p[2] = 0x01;
  p[3] = credit;
  p[4] = rfc_calc_fcs(2, p);
  p_buf->len = 5;
  rfc_check_send_cmd(p_mcb, p_buf);
}

// Builds the frame in place around the information: header written into the headroom, FCS appended
// behind. The buffer belongs to this function from the call on, including the failure path, which
// frees it and returns 0.
uint8_t rfc_send_buf_uih(rfc_mcb* p_mcb, uint8_t dlci, BT_HDR* p_buf) {
  uint16_t len = p_buf->len;
  // On a data DLC layer_specific brings in the credits to grant along with the data; on the
  // control channel it is ignored.
  uint8_t credits = (dlci != 0) ? uint8_t(p_buf->layer_specific) : 0;
  // Between 3 and 5 octets: 200 octets of information with credits need 2 + 2 + 1 = 5.
  size_t hdr = 2 + LengthOctets(len) + (credits ? 1 : 0);
  // Octets available behind the BT_HDR. The comparison keeps the unsigned subtraction from
  // wrapping to a huge capacity.
  size_t cap = GKI_get_buf_size(p_buf) > BT_HDR_SIZE ? GKI_get_buf_size(p_buf) - BT_HDR_SIZE : 0;
  // Headroom for the header and room for the FCS after the information.
  if (p_buf->offset < hdr || size_t(p_buf->offset) + len + 1 > cap) {
    RFCOMM_TRACE_ERROR("rfc_send_buf_uih no room offset:%u len:%u", p_buf->offset, len);
    GKI_freebuf(p_buf);
    return 0;
  }
  p_buf->offset = uint16_t(p_buf->offset - hdr);
  uint8_t* p = bt_hdr_payload(p_buf);
  p[0] = uint8_t((dlci << 2) | CmdCr(p_mcb) | 0x01);
  p[1] = credits ? uint8_t(RFCOMM_UIH | RFCOMM_PF) : RFCOMM_UIH;
  PutLength(p + 2, len);
  // The credit octet is the last one of the header, after a length field of one or two octets.
  if (credits) p[hdr - 1] = credits;
  p[hdr + len] = rfc_calc_fcs(2, p);
  p_buf->len = uint16_t(len + hdr + 1);
  // The field carried credits up to here; clear it so the count does not travel on with the
  // finished frame.
  p_buf->layer_specific = 0;
  if (dlci == 0) {
    // Control-channel frames are queued, so the 1 returned means accepted, not yet sent. Data
    // frames bypass the queue and return the result of L2CA_DataWrite.
    rfc_check_send_cmd(p_mcb, p_buf);
    return 1;
  }
  DispRFCOMMFrame(p_buf, FALSE);
  return L2CA_DataWrite(p_mcb->lcid, p_buf);
}

// The eight value octets are laid out as rfc_process_mx_message reads them, with the MTU low octet
// first: 666 goes out as 0x9A, 0x02.
void rfc_send_pn(rfc_mcb* p_mcb, uint8_t dlci, bool is_command, uint16_t mtu, uint8_t cl, uint8_t k) {
  uint8_t* v;
  BT_HDR* p_buf = NewMxMessage(RFCOMM_MX_PN, is_command, 8, &v);
  if (p_buf == nullptr) return;
  v[0] = dlci;
  v[1] = cl;
  // A response repeats the priority of the last PN command received, which rfc_process_mx_message
  // stores before it calls the handler.
  v[2] = is_command ? 0 : rfc_cb.last_pn_priority;
  v[3] = 0;
  v[4] = uint8_t(mtu);
  v[5] = uint8_t(mtu >> 8);
  v[6] = 0;
  v[7] = uint8_t(k & 0x07);
  rfc_send_buf_uih(p_mcb, 0, p_buf);
}

// A null p_pars sends the DLCI octet alone. The receiving parser recognises this one-octet form as
// a request for the current settings; mask is then unused.
void rfc_send_rpn(rfc_mcb* p_mcb, uint8_t dlci, bool is_command, const port_pars* p_pars, uint16_t mask) {
  uint8_t* v;
  BT_HDR* p_buf = NewMxMessage(RFCOMM_MX_RPN, is_command, p_pars ? 8 : 1, &v);
  if (p_buf == nullptr) return;
  v[0] = DlciOctet(dlci);
  if (p_pars) {
    v[1] = p_pars->baud_rate;
    // Data bits in 0-1, stop bits in 2, parity in 3, parity type in 4-5. byte_size 3, stop_bits 0,
    // parity 1 and parity_type 1 give 0x1B in the next octet.
    v[2] = uint8_t((p_pars->byte_size & 0x03) | ((p_pars->stop_bits & 0x01) << 2) |
                   ((p_pars->parity & 0x01) << 3) | ((p_pars->parity_type & 0x03) << 4));
    v[3] = uint8_t(p_pars->fc_type & 0x3F);
    v[4] = p_pars->xon_char;
    v[5] = p_pars->xoff_char;
    v[6] = uint8_t(mask);
    v[7] = uint8_t(mask >> 8);
  }
  rfc_send_buf_uih(p_mcb, 0, p_buf);
}

void rfc_send_msc(rfc_mcb* p_mcb, uint8_t dlci, bool is_command, const port_ctrl* p_pars) {
  // The third octet is sent only for a nonzero break, and the parser uses the message length to
  // tell whether it is there. p_pars must not be null here, unlike in rfc_send_rpn.
  bool with_break = p_pars->break_signal != 0;
  uint8_t* v;
  BT_HDR* p_buf = NewMxMessage(RFCOMM_MX_MSC, is_command, with_break ? 3 : 2, &v);
  if (p_buf == nullptr) return;
  uint8_t s = p_pars->modem_signal;
  v[0] = DlciOctet(dlci);
  // Translates the port's signal bits to their wire positions. DTR/DSR, CTS/RTS and DCD on with fc
  // clear give 0x01 | 0x04 | 0x08 | 0x80 = 0x8D.
  v[1] = uint8_t(0x01 | (p_pars->fc ? 0x02 : 0) | ((s & PORT_DTRDSR_ON) ? 0x04 : 0) |
                 ((s & PORT_CTSRTS_ON) ? 0x08 : 0) | ((s & PORT_RING_ON) ? 0x40 : 0) | ((s & PORT_DCD_ON) ? 0x80 : 0));
  // The break length sits in the high nibble, so values above 15 lose their upper bits. A break of
  // 5 is sent as 0x53.
  if (with_break) v[2] = uint8_t((p_pars->break_signal << 4) | 0x03);
  rfc_send_buf_uih(p_mcb, 0, p_buf);
}

void rfc_send_rls(rfc_mcb* p_mcb, uint8_t dlci, bool is_command, uint8_t status) {
  uint8_t* v;
  BT_HDR* p_buf = NewMxMessage(RFCOMM_MX_RLS, is_command, 2, &v);
  if (p_buf == nullptr) return;
  v[0] = DlciOctet(dlci);
  v[1] = uint8_t(status | 0x01);
  rfc_send_buf_uih(p_mcb, 0, p_buf);
}

void rfc_send_fcon(rfc_mcb* p_mcb, bool is_command) {
  uint8_t* v;
  // No value follows, so the message is two octets, type and a zero length; v is there only to
  // satisfy the call.
  if (BT_HDR* p_buf = NewMxMessage(RFCOMM_MX_FCON, is_command, 0, &v)) rfc_send_buf_uih(p_mcb, 0, p_buf);
}

void rfc_send_fcoff(rfc_mcb* p_mcb, bool is_command) {
  uint8_t* v;
  if (BT_HDR* p_buf = NewMxMessage(RFCOMM_MX_FCOFF, is_command, 0, &v)) rfc_send_buf_uih(p_mcb, 0, p_buf);
}

void rfc_send_nsc(rfc_mcb* p_mcb) {
  uint8_t* v;
  BT_HDR* p_buf = NewMxMessage(RFCOMM_MX_NSC, false, 1, &v);
  if (p_buf == nullptr) return;
  // Rebuilds the type octet of the refused message from the shared receive record, so this must
  // run before another control message overwrites it.
  const rfc_rx_frame& f = rfc_cb.rx_frame;
  v[0] = uint8_t(f.mx_type | (f.mx_cr ? 0x02 : 0) | (f.mx_ea ? 0x01 : 0));
  rfc_send_buf_uih(p_mcb, 0, p_buf);
}

// Takes ownership of p_buf, whose payload is the bare pattern, and wraps it without a second
// buffer. A 10-octet pattern sent as a response gets 0x21, 0x15 in front.
void rfc_send_test(rfc_mcb* p_mcb, bool is_command, BT_HDR* p_buf) {
  uint16_t len = p_buf->len;
  size_t cap = GKI_get_buf_size(p_buf) > BT_HDR_SIZE ? GKI_get_buf_size(p_buf) - BT_HDR_SIZE : 0;
  // A received pattern usually sits too close to the start for the new headers. A buffer already
  // at offset 20 or beyond is left in place, and its room is checked by rfc_send_buf_uih.
  if (p_buf->offset < RFCOMM_TEST_OFFSET) {
    // Room for the message and frame headers in front and the FCS behind.
    if (size_t(RFCOMM_TEST_OFFSET) + len + 1 > cap) {
      RFCOMM_TRACE_ERROR("rfc_send_test pattern of %u does not fit", len);
      GKI_freebuf(p_buf);
      return;
    }
    uint8_t* base = reinterpret_cast<uint8_t*>(p_buf + 1);
    // The old and new positions may overlap, which memcpy would not allow.
    memmove(base + RFCOMM_TEST_OFFSET, base + p_buf->offset, len);
    p_buf->offset = RFCOMM_TEST_OFFSET;
  }
  size_t hdr = 1 + LengthOctets(len);
  p_buf->offset = uint16_t(p_buf->offset - hdr);
  uint8_t* p = bt_hdr_payload(p_buf);
  p[0] = uint8_t(RFCOMM_MX_TEST | (is_command ? 0x02 : 0) | 0x01);
  PutLength(p + 1, len);
  p_buf->len = uint16_t(len + hdr);
  p_buf->layer_specific = 0;
  rfc_send_buf_uih(p_mcb, 0, p_buf);
}

void rfc_check_send_cmd(rfc_mcb* p_mcb, BT_HDR* p_buf) {
  // The new frame joins the tail before the loop runs, so it cannot overtake older ones. A null
  // p_buf only drains the queue, for instance once congestion has ended.
  if (p_buf != nullptr) GKI_enqueue(&p_mcb->cmd_q, p_buf);
  // The flag is read again before each frame, so congestion reported during a write leaves the
  // rest queued.
  while (!p_mcb->l2cap_congested) {
    BT_HDR* p = static_cast<BT_HDR*>(GKI_dequeue(&p_mcb->cmd_q));
    if (p == nullptr) break;
    // Traced before the write, since the buffer is given away by it.
    DispRFCOMMFrame(p, FALSE);
    L2CA_DataWrite(p_mcb->lcid, p);
  }
}

// Returns the event for the state machines and, on success, trims p_buf to the information field.
// The buffer is not freed on any path. After RFC_EVENT_BAD_FRAME it is unchanged, but p_frame may
// be partly filled.
uint8_t rfc_parse_data(rfc_mcb* p_mcb, rfc_rx_frame* p_frame, BT_HDR* p_buf) {
  const uint8_t* p_start = bt_hdr_payload(p_buf);
  if (p_buf->len <= 2) {
    RFCOMM_TRACE_ERROR("Bad Length1: %d", p_buf->len);
    return RFC_EVENT_BAD_FRAME;
  }
  zml::ByteReader r(p_start, p_buf->len);
  uint8_t addr = r.u8();
  p_frame->dlci = addr >> 2;
  p_frame->cr = (addr >> 1) & 0x01;
  if (!(addr & 0x01)) {
    RFCOMM_TRACE_ERROR("Bad Address(EA must be 1)");
    return RFC_EVENT_BAD_FRAME;
  }
  uint8_t ctrl = r.u8();
  // Clears the P/F bit so the type compares with the constants: 0x3F becomes 0x2F, SABME, with pf
  // set to 1.
  p_frame->type = ctrl & 0xEF;
  p_frame->pf = (ctrl >> 4) & 0x01;
  p_frame->credit = 0;
  uint16_t len = 0;
  if (!GetLength(r, &len)) {
    RFCOMM_TRACE_ERROR("Bad Length1: %d", p_buf->len);
    return RFC_EVENT_BAD_FRAME;
  }
  // Octets consumed so far, 3 or 4 depending on the length field.
  size_t hdr = p_buf->len - r.remaining();
  // Header plus FCS must fit; the remaining octets are the information.
  if (r.remaining() < 1) {
    RFCOMM_TRACE_ERROR("Bad Length2 %d %d", -1, len);
    return RFC_EVENT_BAD_FRAME;
  }
  size_t remaining = r.remaining() - 1;
  // The P/F bit of a UIH frame means a credit octet only under credit-based flow and on a data
  // DLC. Otherwise the octet, if present, counts as information.
  if (p_mcb->flow == RFC_FC_CREDIT && p_frame->type == RFCOMM_UIH && p_frame->dlci != 0 && p_frame->pf) {
    if (remaining < 1) {
      RFCOMM_TRACE_ERROR("Bad Length2 %d %d", 0, len);
      return RFC_EVENT_BAD_FRAME;
    }
    p_frame->credit = r.u8();
    remaining--;
    hdr++;
  }
  // The declared length must match exactly. Ten octets with a short length field and a credit
  // leave 10 - 3 - 1 - 1 = 5 for the information.
  if (remaining != len) {
    RFCOMM_TRACE_ERROR("Bad Length2 %d %d", int(remaining), len);
    return RFC_EVENT_BAD_FRAME;
  }
  uint8_t fcs = p_start[p_buf->len - 1];
  uint8_t event;
  bool valid_dlci = ValidDlci(p_frame->dlci);
  switch (p_frame->type) {
    case RFCOMM_SABME:
    case RFCOMM_DISC:
      if (p_frame->cr != RxCmdCr(p_mcb) || !p_frame->pf || len != 0 || !valid_dlci ||
          !rfc_check_fcs(3, p_start, fcs)) {
        RFCOMM_TRACE_ERROR(p_frame->type == RFCOMM_SABME ? "Bad SABME" : "Bad DISC");
        return RFC_EVENT_BAD_FRAME;
      }
      event = p_frame->type == RFCOMM_SABME ? RFC_EVENT_SABME : RFC_EVENT_DISC;
      break;
    case RFCOMM_UA:
      if (p_frame->cr != RxRspCr(p_mcb) || !p_frame->pf || len != 0 || !valid_dlci ||
          !rfc_check_fcs(3, p_start, fcs)) {
        RFCOMM_TRACE_ERROR("Bad UA");
        return RFC_EVENT_BAD_FRAME;
      }
      event = RFC_EVENT_UA;
      break;
    case RFCOMM_DM:
      // Unlike UA, a DM is accepted with the P/F bit clear.
      if (p_frame->cr != RxRspCr(p_mcb) || len != 0 || !valid_dlci || !rfc_check_fcs(3, p_start, fcs)) {
        RFCOMM_TRACE_ERROR("Bad DM");
        return RFC_EVENT_BAD_FRAME;
      }
      event = RFC_EVENT_DM;
      break;
    case RFCOMM_UIH:
      if (!valid_dlci) {
        RFCOMM_TRACE_ERROR("Bad UIH - invalid DLCI");
        return RFC_EVENT_BAD_FRAME;
      }
      if (!rfc_check_fcs(2, p_start, fcs)) {
        RFCOMM_TRACE_ERROR("Bad UIH - FCS");
        return RFC_EVENT_BAD_FRAME;
      }
      // A wrong C/R bit on UIH is only traced; the frame is still delivered.
      if (p_frame->cr != RxCmdCr(p_mcb)) RFCOMM_TRACE_ERROR("Bad UIH - response");
      event = RFC_EVENT_UIH;
      break;
    default:
      return RFC_EVENT_BAD_FRAME;
  }
  // Skips the header and credit, and the new length cuts off the FCS.
  p_buf->offset = uint16_t(p_buf->offset + hdr);
  p_buf->len = len;
  return event;
}

// Consumes p_buf on every path. Fields are copied into rfc_cb.rx_frame, so most handlers run after
// the buffer is freed. A case that breaks out instead of returning ends at the bottom, where a
// command is answered with NSC.
void rfc_process_mx_message(rfc_mcb* p_mcb, BT_HDR* p_buf) {
  rfc_rx_frame* f = &rfc_cb.rx_frame;
  zml::ByteReader r(bt_hdr_payload(p_buf), p_buf->len);
  uint8_t t = r.u8();
  f->mx_ea = t & 0x01;
  f->mx_cr = (t >> 1) & 0x01;
  f->mx_type = t & 0xFC;
  bool is_command = f->mx_cr != 0;
  // A message whose type or length octets are malformed is dropped without an answer, even if it
  // was a command.
  if (!r.ok() || !f->mx_ea) {
    RFCOMM_TRACE_ERROR("Illegal MX Frame ea:%d len:%d", f->mx_ea, p_buf->len);
    GKI_freebuf(p_buf);
    return;
  }
  uint16_t length = 0;
  if (!GetLength(r, &length) || length != r.remaining()) {
    RFCOMM_TRACE_ERROR("Bad MX frame");
    GKI_freebuf(p_buf);
    return;
  }
  bool ok = false;
  switch (f->mx_type) {
    case RFCOMM_MX_PN:
      if (length == 8) {
        f->dlci = r.u8() & 0x3F;
        uint8_t o1 = r.u8();
        // One octet holds two fields. The flow-control nibble stays in the high position, so it
        // compares directly with the RFCOMM_PN_CL constants.
        f->pn_frame_type = o1 & 0x0F;
        f->pn_cl = o1 & 0xF0;
        f->pn_priority = r.u8() & 0x3F;
        f->pn_t1 = r.u8();
        f->pn_n1 = r.le16();
        f->pn_n2 = r.u8();
        f->pn_k = r.u8() & 0x07;
        // The range check keeps N1 within 23 to 32767 before a handler can use it as a frame size.
        ok = r.ok() && f->dlci >= 2 && f->dlci <= RFCOMM_MAX_DLCI && f->pn_n1 >= RFCOMM_MIN_MTU &&
             f->pn_n1 <= RFCOMM_MAX_N1;
      }
      if (!ok) {
        RFCOMM_TRACE_ERROR("Bad PN frame");
        break;
      }
      GKI_freebuf(p_buf);
      // Kept only from commands, so that the response sent by rfc_send_pn can repeat it.
      if (is_command) rfc_cb.last_pn_priority = f->pn_priority;
      rfc_process_pn(p_mcb, is_command, f);
      return;
    case RFCOMM_MX_RPN:
      if (length == 8 || length == 1) {
        uint8_t d = r.u8();
        f->dlci = d >> 2;
        f->rpn_is_request = length == 1;
        ok = r.ok() && MxDlciOk(d);
        if (ok && length == 8) {
          f->rpn_baud = r.u8();
          uint8_t fmt = r.u8();
          f->rpn_data_bits = fmt & 0x03;
          f->rpn_stop_bits = (fmt >> 2) & 0x01;
          f->rpn_parity = (fmt >> 3) & 0x01;
          f->rpn_parity_type = (fmt >> 4) & 0x03;
          f->rpn_fc_type = r.u8() & 0x3F;
          f->rpn_xon = r.u8();
          f->rpn_xoff = r.u8();
          f->rpn_mask = r.le16() & RFCOMM_RPN_MASK_ALL;
          ok = r.ok();
        } else if (ok) {
          // A one-octet request changes nothing, hence the zero mask. The other rpn fields may
          // still hold values of an earlier message.
          f->rpn_mask = 0;
        }
      }
      if (!ok) {
        RFCOMM_TRACE_ERROR("Bad RPN frame");
        break;
      }
      GKI_freebuf(p_buf);
      rfc_process_rpn(p_mcb, is_command, f->rpn_is_request, f);
      return;
    case RFCOMM_MX_MSC:
      if (length >= 2) {
        uint8_t d = r.u8();
        f->dlci = d >> 2;
        f->msc_signals = r.u8();
        // The record is reused, so a break from an earlier MSC must be cleared when this one has
        // none.
        f->msc_break_present = 0;
        f->msc_break_len = 0;
        if (length == 3) {
          uint8_t b = r.u8();
          f->msc_break_present = (b >> 1) & 0x01;
          f->msc_break_len = b >> 4;
        }
        ok = r.ok() && MxDlciOk(d);
      }
      if (!ok) {
        RFCOMM_TRACE_ERROR("Bad MSC frame");
        break;
      }
      GKI_freebuf(p_buf);
      rfc_process_msc(p_mcb, is_command, f);
      return;
    case RFCOMM_MX_RLS:
      if (length == 2) {
        uint8_t d = r.u8();
        f->dlci = d >> 2;
        f->rls_status = r.u8() & 0xFE;
        ok = r.ok() && MxDlciOk(d);
      }
      if (!ok) break;
      GKI_freebuf(p_buf);
      rfc_process_rls(p_mcb, is_command, f);
      return;
    case RFCOMM_MX_FCON:
      if (length != 0) break;
      GKI_freebuf(p_buf);
      rfc_process_fcon(p_mcb, is_command);
      return;
    case RFCOMM_MX_FCOFF:
      if (length != 0) break;
      GKI_freebuf(p_buf);
      rfc_process_fcoff(p_mcb, is_command);
      return;
    case RFCOMM_MX_NSC:
      if (is_command && length == 1) {
        uint8_t n = r.u8();
        f->nsc_ea = n & 0x01;
        f->nsc_cr = (n >> 1) & 0x01;
        f->nsc_type = n & 0xFC;
        GKI_freebuf(p_buf);
        rfc_process_nsc(p_mcb, f);
        return;
      }
      break;
    case RFCOMM_MX_TEST:
      if (length >= 1) {
        // len - length is the size of the message header. A 10-octet pattern in a 12-octet message
        // moves the offset by 2.
        p_buf->offset = uint16_t(p_buf->offset + (p_buf->len - length));
        p_buf->len = length;
        // Points into p_buf, so it is valid only as long as that buffer lives.
        f->test_p = bt_hdr_payload(p_buf);
        f->test_len = length;
        if (is_command) {
          // The received buffer itself carries the echo back, and rfc_send_test takes it over; a
          // response goes to rfc_process_test_rsp in the same way.
          rfc_send_test(p_mcb, false, p_buf);
        } else {
          rfc_process_test_rsp(p_mcb, p_buf);
        }
        return;
      }
      break;
    default:
      break;
  }
  GKI_freebuf(p_buf);
  // Works after the free because rfc_send_nsc reads rx_frame and not the buffer. Responses get no
  // answer, which keeps two sides from refusing each other's replies in turn.
  if (is_command) rfc_send_nsc(p_mcb);
}
