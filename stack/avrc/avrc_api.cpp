// AVRCP's connections, frame builders and the receive path.
#include <cstring>

#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "stack/avct/avct_api.h"
#include "stack/avrc/avrc_api.h"
#include "stack/avrc/avrc_int.h"
#include "stack/avrc/avrc_trace.h"

// Shared by the callbacks and AVRC_Open: ccb is indexed by the AVCTP handle, so a handle is
// checked against AVRC_NUM_CONN before it is used here.
avrc_cb_t avrc_cb;

namespace {

constexpr uint16_t AVRC_PID = UUID_SERVCLASS_AV_REMOTE_CONTROL;
// Subunit type in the upper five bits, id in the lower three; avrc_parse_frame splits the byte the
// same way.
constexpr uint8_t AVRC_PANEL_BYTE = AVRC_SUB_PANEL << 3;  // panel subunit, id 0
constexpr uint8_t AVRC_UNIT_BYTE = 0xFF;                  // unit, id 7
constexpr uint8_t AVRC_CMD_POOL_ID = GKI_POOL_ID_1;

// AVCTP's events 0..11 to AVRCP's.
constexpr uint8_t avrc_ctrl_event_map[] = {
    AVRC_OPEN_IND_EVT,         AVRC_OPEN_IND_EVT,         AVRC_CLOSE_IND_EVT,        AVRC_CLOSE_IND_EVT,
    AVRC_CONG_IND_EVT,         AVRC_UNCONG_IND_EVT,       AVRC_BROWSE_OPEN_IND_EVT,  AVRC_BROWSE_OPEN_IND_EVT,
    AVRC_BROWSE_CLOSE_IND_EVT, AVRC_BROWSE_CLOSE_IND_EVT, AVRC_BROWSE_CONG_IND_EVT,  AVRC_BROWSE_UNCONG_IND_EVT};

// A frame buffer with room for n bytes at AVCTP's offset: pool 1 when it
// fits there.
BT_HDR* frame_buf(size_t n) {
  // Summed as size_t, so a large n cannot wrap before the 0xFFFF test that guards the cast to
  // uint16_t below.
  const size_t need = BT_HDR_SIZE + AVCT_MSG_OFFSET + n;
  BT_HDR* p = nullptr;
  if (need <= GKI_BUF1_SIZE) {
    p = static_cast<BT_HDR*>(GKI_getpoolbuf(AVRC_CMD_POOL_ID));
  } else if (need <= 0xFFFF) {
    p = static_cast<BT_HDR*>(GKI_getbuf(uint16_t(need)));
  }
  // Reached both when no buffer is free and when need is over 0xFFFF; the builders pass the null
  // on to send.
  if (p == nullptr) return nullptr;
  p->event = 0;
  p->offset = AVCT_MSG_OFFSET;
  p->len = 0;
  p->layer_specific = AVCT_DATA_CTRL;
  return p;
}

// Bytes writable from the payload start. It subtracts p->offset, so the offset must be set first,
// as frame_buf does.
size_t cap_of(BT_HDR* p) { return GKI_get_buf_size(p) - BT_HDR_SIZE - p->offset; }

// Ends a frame built with w in p: its length, or null when it did not fit.
BT_HDR* finish(BT_HDR* p, const zml::ByteWriter& w) {
  // The writer's state is checked once, after all writes, so the builders need no test per field.
  // A frame that did not fit is freed here and the caller sees only null.
  if (!w.ok()) {
    GKI_freebuf(p);
    return nullptr;
  }
  p->len = uint16_t(w.written());
  return p;
}

BT_HDR* build_pass(const avrc_msg_pass* p_msg) {
  const bool vendor = (p_msg->op_id & 0x7F) == AVRC_ID_VENDOR;
  // Only the vendor operation carries operands. A null data pointer forces the length to 0, so the
  // length byte matches the bytes that follow it.
  const uint8_t len = (vendor && p_msg->p_pass_data) ? p_msg->pass_len : 0;
  BT_HDR* p = frame_buf(5u + len);
  if (p == nullptr) return nullptr;
  zml::ByteWriter w(bt_hdr_payload(p), cap_of(p));
  w.u8(p_msg->hdr.ctype & 0x0F);
  w.u8(AVRC_PANEL_BYTE);
  w.u8(AVRC_OP_PASS_THRU);
  // State goes in bit 7, the operation in bits 0 to 6: state 1 with op_id 0x44 gives 0xC4, state 0
  // gives 0x44.
  w.u8(uint8_t((p_msg->state & 1) << 7 | (p_msg->op_id & 0x7F)));
  w.u8(len);
  if (len) w.bytes(p_msg->p_pass_data, len);
  return finish(p, w);
}

BT_HDR* build_vendor(const avrc_msg_vendor* p_msg) {
  const uint16_t len = p_msg->p_vendor_data ? p_msg->vendor_len : 0;
  // Six bytes precede the data: ctype, subunit, opcode and the three of the company id.
  BT_HDR* p = frame_buf(6u + len);
  if (p == nullptr) return nullptr;
  zml::ByteWriter w(bt_hdr_payload(p), cap_of(p));
  w.u8(p_msg->hdr.ctype & 0x0F);
  w.u8(uint8_t(p_msg->hdr.subunit_type << 3 | (p_msg->hdr.subunit_id & 0x07)));
  w.u8(AVRC_OP_VENDOR);
  w.be24(p_msg->company_id & 0xFFFFFF);
  if (len) w.bytes(p_msg->p_vendor_data, len);
  return finish(p, w);
}

// The array reference fixes the size at eight bytes at compile time, and frame_buf is asked for
// just that, so the copy needs no further check.
BT_HDR* build_fixed(const uint8_t (&frame)[8]) {
  BT_HDR* p = frame_buf(sizeof(frame));
  if (p == nullptr) return nullptr;
  std::memcpy(bt_hdr_payload(p), frame, sizeof(frame));
  p->len = sizeof(frame);
  return p;
}

// Common end of the request functions: a builder's null becomes AVRC_NO_RESOURCES here. The buffer
// is not touched again once AVCT_MsgReq has it.
uint16_t send(uint8_t handle, uint8_t label, uint8_t cr, BT_HDR* p) {
  if (p == nullptr) return AVRC_NO_RESOURCES;
  return AVCT_MsgReq(handle, label, cr, p);
}

// Makes the received buffer an answer of n bytes at AVCTP's offset: in place
// when it has the room, else in a new buffer. Null when none is free (the
// received one is then freed).
BT_HDR* answer_buf(BT_HDR* p_pkt, uint16_t n) {
  if (GKI_get_buf_size(p_pkt) >= BT_HDR_SIZE + AVCT_MSG_OFFSET + n) {
    if (p_pkt->offset < AVCT_MSG_OFFSET) {
      // Source and target lie in the same buffer and can overlap, hence memmove. The count is the
      // smaller of the old length and n; with a shorter frame the tail is left unset, so callers
      // write all n bytes.
      std::memmove(reinterpret_cast<uint8_t*>(p_pkt + 1) + AVCT_MSG_OFFSET, bt_hdr_payload(p_pkt),
                   p_pkt->len < n ? p_pkt->len : n);
      p_pkt->offset = AVCT_MSG_OFFSET;
    }
    p_pkt->len = n;
    return p_pkt;
  }
  BT_HDR* p = frame_buf(n);
  if (p != nullptr) {
    std::memcpy(bt_hdr_payload(p), bt_hdr_payload(p_pkt), p_pkt->len < n ? p_pkt->len : n);
    p->len = n;
  }
  // Freed whether or not a new buffer was found. Callers must therefore read what they need from
  // the old frame before the call and use only the returned pointer after it.
  GKI_freebuf(p_pkt);
  return p;
}

void avrc_ctrl_cback(uint8_t handle, uint8_t event, uint16_t result, const uint8_t* peer_addr) {
  if (event >= sizeof(avrc_ctrl_event_map) || handle >= AVRC_NUM_CONN) return;
  uint8_t avrc_event = avrc_ctrl_event_map[event];
  // Event 0 maps to an open, but with a nonzero result the connection did not come up: event 0
  // with result 5 is reported as AVRC_CLOSE_IND_EVT, and the result is passed along.
  if (event == 0 && result != 0) avrc_event = AVRC_CLOSE_IND_EVT;
  AVRC_TRACE_EVENT("avrc_ctrl_cback handle:%d event:%d result:%d", handle, event, result);
  if (avrc_cb.ccb[handle].p_ctrl_cback) avrc_cb.ccb[handle].p_ctrl_cback(handle, avrc_event, result, peer_addr);
}

}  // namespace

// The AV/C frame's header and, per opcode, its operands, each length checked
// before use.
uint8_t avrc_parse_frame(const uint8_t* p, uint16_t len, avrc_msg* p_msg) {
  *p_msg = avrc_msg{};
  zml::ByteReader r(p, len);
  const uint8_t b0 = r.u8();
  const uint8_t b1 = r.u8();
  const uint8_t op = r.u8();
  // The three reads above are made without a test; this check covers them all before any value is
  // stored.
  if (!r.ok()) return AVRC_PARSE_SHORT;
  p_msg->hdr.ctype = b0 & 0x0F;
  p_msg->hdr.subunit_type = b1 >> 3;
  p_msg->hdr.subunit_id = b1 & 0x07;
  p_msg->hdr.opcode = op;
  switch (op) {
    case AVRC_OP_PASS_THRU: {
      const uint8_t b3 = r.u8();
      const uint8_t n = r.u8();
      if (!r.ok()) return AVRC_PARSE_SHORT;
      p_msg->pass.op_id = b3 & 0x7F;
      p_msg->pass.state = b3 >> 7;
      // A length that disagrees with the bytes present: the bytes count.
      const size_t present = r.remaining();
      // With a length byte of 5 but 2 bytes present, pass_len is 2; with 300 present it is capped
      // at 255, the most the field can hold.
      p_msg->pass.pass_len = n == present ? n : uint8_t(present > 0xFF ? 0xFF : present);
      p_msg->pass.p_pass_data = p_msg->pass.pass_len ? r.view(p_msg->pass.pass_len) : nullptr;
      return AVRC_PARSE_OK;
    }
    case AVRC_OP_VENDOR: {
      p_msg->vendor.company_id = r.be24();
      if (!r.ok()) return AVRC_PARSE_SHORT;
      // The cast loses nothing, since the whole frame's len is itself a uint16_t.
      p_msg->vendor.vendor_len = uint16_t(r.remaining());
      p_msg->vendor.p_vendor_data = p_msg->vendor.vendor_len ? r.view(r.remaining()) : nullptr;
      return AVRC_PARSE_OK;
    }
    case AVRC_OP_UNIT_INFO: {
      r.u8();  // 0x07
      const uint8_t t = r.u8();
      p_msg->unit.company_id = r.be24();
      if (!r.ok()) return AVRC_PARSE_SHORT;
      p_msg->unit.unit_type = t >> 3;
      p_msg->unit.unit = t & 0x07;
      return AVRC_PARSE_OK;
    }
    case AVRC_OP_SUB_INFO: {
      const uint8_t pg = r.u8();
      if (!r.ok()) return AVRC_PARSE_SHORT;
      // The page sits in bits 4 to 6, so 0x17 gives page 1, the reverse of what AVRC_SubCmd packs.
      p_msg->sub.page = (pg >> 4) & 0x07;
      // 0xFF marks an entry as unused, because 0 would read as a subunit type.
      std::memset(p_msg->sub.subunit_type, 0xFF, sizeof(p_msg->sub.subunit_type));
      // Takes up to four entries and accepts a shorter list; the first 0xFF ends it. Bytes 48 FF
      // FF FF give type 9 in entry 0 and leave the rest at 0xFF.
      for (int i = 0; i < 4 && r.has(1); ++i) {
        const uint8_t s = r.u8();
        if (s == 0xFF) break;
        p_msg->sub.subunit_type[i] = s >> 3;
        if ((s >> 3) == AVRC_SUB_PANEL) p_msg->sub.panel = 1;
      }
      return AVRC_PARSE_OK;
    }
    default:
      return AVRC_PARSE_UNKNOWN;
  }
}

// Owns p_pkt: each way out either frees it or passes it on in an answer. Order matters: handle,
// rejection, role and length are checked first, then the two info commands are answered here, and
// only what remains is parsed for the application.
void avrc_msg_cback(uint8_t handle, uint8_t label, uint8_t cr, BT_HDR* p_pkt) {
  if (handle >= AVRC_NUM_CONN) {
    GKI_freebuf(p_pkt);
    return;
  }
  if (cr == AVCT_REJ) {
    // The peer has no AVRCP.
    GKI_freebuf(p_pkt);
    AVCT_RemoveConn(handle);
    return;
  }
  const uint8_t* p = bt_hdr_payload(p_pkt);
  // 0xFF stands in for the opcode of a frame too short to have one; it only reaches the trace, as
  // such a frame is dropped below.
  const uint8_t opcode = p_pkt->len >= 3 ? p[2] : 0xFF;
  AVRC_TRACE_DEBUG("avrc_msg_cback handle:%d, ctype:%d, offset:%d, len: %d", handle, p_pkt->len ? p[0] : 0,
                   p_pkt->offset, p_pkt->len);
  const uint8_t control = avrc_cb.ccb[handle].control;
  const bool is_cmd = cr == AVCT_CMD;
  // A command needs the target role and a response the controller role. The length test also makes
  // p[1] and p[2] readable for the code after it.
  if ((is_cmd && !(control & AVRC_CT_TARGET)) || (!is_cmd && !(control & AVRC_CT_CONTROL)) || p_pkt->len < 3) {
    AVRC_TRACE_WARNING("avrc_msg_cback %s msg handle:%d, control:%d, cr:%d, opcode:x%x", "dropped", handle, control,
                       cr, opcode);
    GKI_freebuf(p_pkt);
    return;
  }
  if (is_cmd && opcode == AVRC_OP_UNIT_INFO) {
    // Read before answer_buf, which may move the frame or free its buffer and so leave p stale.
    const uint8_t sub = p[1];
    BT_HDR* p_rsp = answer_buf(p_pkt, 8);
    // answer_buf has already freed p_pkt, so there is nothing to release.
    if (p_rsp == nullptr) return;
    const uint32_t co = avrc_cb.ccb[handle].company_id;
    // The company id is the one given to AVRC_Open, high byte first: 0x001958 goes out as 00 19
    // 58.
    const uint8_t rsp[8] = {AVRC_RSP_IMPL_STBL, sub, AVRC_OP_UNIT_INFO, 0x07, AVRC_PANEL_BYTE,
                            uint8_t(co >> 16), uint8_t(co >> 8), uint8_t(co)};
    std::memcpy(bt_hdr_payload(p_rsp), rsp, sizeof(rsp));
    // The answer may reuse the received buffer, so the channel is set again here.
    p_rsp->layer_specific = AVCT_DATA_CTRL;
    AVRC_TRACE_DEBUG("UNIT INFO auto respond");
    AVCT_MsgReq(handle, label, AVCT_RSP, p_rsp);
    return;
  }
  // Byte 3 holds the page. A command without it falls through to avrc_parse_frame, which finds it
  // short, and is then rejected.
  if (is_cmd && opcode == AVRC_OP_SUB_INFO && p_pkt->len >= 4) {
    const uint8_t sub = p[1];
    const uint8_t page = p[3];
    BT_HDR* p_rsp = answer_buf(p_pkt, 8);
    if (p_rsp == nullptr) return;
    const uint8_t rsp[8] = {AVRC_RSP_IMPL_STBL, sub, AVRC_OP_SUB_INFO, page, AVRC_PANEL_BYTE, 0xFF, 0xFF, 0xFF};
    std::memcpy(bt_hdr_payload(p_rsp), rsp, sizeof(rsp));
    p_rsp->layer_specific = AVCT_DATA_CTRL;
    AVRC_TRACE_DEBUG("SUBUNIT INFO auto responded");
    AVCT_MsgReq(handle, label, AVCT_RSP, p_rsp);
    return;
  }
  avrc_msg msg;
  const uint8_t res = avrc_parse_frame(p, p_pkt->len, &msg);
  // Commands are handed up; responses only to UNIT INFO and SUBUNIT INFO
  // besides PASS THROUGH and VENDOR DEPENDENT.
  if (res != AVRC_PARSE_OK || (is_cmd && (opcode == AVRC_OP_UNIT_INFO || opcode == AVRC_OP_SUB_INFO))) {
    // A response cannot itself be answered, so a bad one is just dropped; a bad command gets a
    // reply.
    if (!is_cmd) {
      AVRC_TRACE_WARNING("avrc_msg_cback %s msg handle:%d, control:%d, cr:%d, opcode:x%x", "dropped", handle,
                         control, cr, opcode);
      GKI_freebuf(p_pkt);
      return;
    }
    // A command this layer cannot take: the frame goes back REJECTED.
    AVRC_TRACE_WARNING("avrc_msg_cback %s msg handle:%d, control:%d, cr:%d, opcode:x%x", "rejected", handle,
                       control, cr, opcode);
    // Only the first byte changes; the opcode and operands return as received, under the same
    // label, so the peer can match the rejection to its command.
    bt_hdr_payload(p_pkt)[0] = AVRC_RSP_REJ;
    p_pkt->layer_specific = AVCT_DATA_CTRL;
    AVCT_MsgReq(handle, label, AVCT_RSP, p_pkt);
    return;
  }
  // The buffer is freed only after the callback, as msg's data pointers come from views of this
  // frame. The callback must copy whatever it wants to keep.
  if (avrc_cb.ccb[handle].p_msg_cback) avrc_cb.ccb[handle].p_msg_cback(handle, label, opcode, &msg);
  GKI_freebuf(p_pkt);
}

void AVRC_Init() {
  std::memset(&avrc_cb, 0, sizeof(avrc_cb));
  // Comes after the memset, which would otherwise wipe the level stored in avrc_cb on the next
  // line.
  AVRC_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
  avrc_cb.trace_level = BT_TRACE_LEVEL_WARNING;
}

// Registers this layer's own callbacks with AVCTP, not the caller's; those are kept in ccb and
// called from here once events are mapped and frames parsed.
uint16_t AVRC_Open(uint8_t* p_handle, const avrc_conn_rec* p_ccb, const BD_ADDR peer_addr) {
  avct_conn_rec cc{};
  cc.p_ctrl_cback = avrc_ctrl_cback;
  cc.p_msg_cback = avrc_msg_cback;
  cc.pid = AVRC_PID;
  cc.role = p_ccb->conn;
  cc.control = p_ccb->control;
  uint8_t handle = 0;
  const uint16_t status = AVCT_CreateConn(&handle, &cc, peer_addr);
  if (status == AVCT_SUCCESS && handle < AVRC_NUM_CONN) {
    // The whole record is copied, so the caller's p_ccb need not outlive the call. On a failed
    // status neither ccb nor p_handle is written.
    avrc_cb.ccb[handle] = *p_ccb;
    *p_handle = handle;
  }
  AVRC_TRACE_API("AVRC_Open role: %d, control:%d status:%d, handle:%d", cc.role, cc.control, status, handle);
  return status;
}

uint16_t AVRC_Close(uint8_t handle) {
  AVRC_TRACE_API("AVRC_Close handle:%d", handle);
  return AVCT_RemoveConn(handle);
}

uint16_t AVRC_PassCmd(uint8_t handle, uint8_t label, avrc_msg_pass* p_msg) {
  if (p_msg == nullptr) return AVRC_NO_RESOURCES;
  // Overwrites the ctype in the caller's message, so it need not be set for a command;
  // AVRC_PassRsp sends the one it finds there.
  p_msg->hdr.ctype = AVRC_CMD_CTRL;
  return send(handle, label, AVCT_CMD, build_pass(p_msg));
}

uint16_t AVRC_PassRsp(uint8_t handle, uint8_t label, avrc_msg_pass* p_msg) {
  if (p_msg == nullptr) return AVRC_NO_RESOURCES;
  return send(handle, label, AVCT_RSP, build_pass(p_msg));
}

// The ctype is the caller's choice here; build_vendor keeps its low four bits.
uint16_t AVRC_VendorCmd(uint8_t handle, uint8_t label, avrc_msg_vendor* p_msg) {
  if (p_msg == nullptr) return AVRC_NO_RESOURCES;
  return send(handle, label, AVCT_CMD, build_vendor(p_msg));
}

uint16_t AVRC_VendorRsp(uint8_t handle, uint8_t label, avrc_msg_vendor* p_msg) {
  if (p_msg == nullptr) return AVRC_NO_RESOURCES;
  return send(handle, label, AVCT_RSP, build_vendor(p_msg));
}

uint16_t AVRC_UnitCmd(uint8_t handle, uint8_t label) {
  const uint8_t f[8] = {AVRC_CMD_STATUS, AVRC_UNIT_BYTE, AVRC_OP_UNIT_INFO, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  return send(handle, label, AVCT_CMD, build_fixed(f));
}

uint16_t AVRC_SubCmd(uint8_t handle, uint8_t label, uint8_t page) {
  // The page is cut to three bits and placed above a low nibble of 7: page 1 gives 0x17.
  const uint8_t f[8] = {AVRC_CMD_STATUS, AVRC_UNIT_BYTE, AVRC_OP_SUB_INFO, uint8_t((page & 7) << 4 | 7),
                        0xFF,            0xFF,           0xFF,             0xFF};
  return send(handle, label, AVCT_CMD, build_fixed(f));
}

// Wraps the payload of p_pkt as vendor data under the AVRC_CO_METADATA company id, addressed to
// the panel subunit.
uint16_t AVRC_MsgReq(uint8_t handle, uint8_t label, uint8_t ctype, BT_HDR* p_pkt) {
  if (p_pkt == nullptr) return AVRC_NO_RESOURCES;
  avrc_msg_vendor v{};
  v.hdr.ctype = ctype & 0x0F;
  v.hdr.subunit_type = AVRC_SUB_PANEL;
  v.company_id = AVRC_CO_METADATA;
  v.p_vendor_data = bt_hdr_payload(p_pkt);
  v.vendor_len = p_pkt->len;
  BT_HDR* p = build_vendor(&v);
  // build_vendor has copied the payload, so the packet is freed whether or not the build worked.
  // The caller gives up a non-null p_pkt in either case.
  GKI_freebuf(p_pkt);
  // AV/C numbers responses from 8 up, so the ctype alone decides the direction: 0x0C goes out as a
  // response, 0x01 as a command.
  return send(handle, label, v.hdr.ctype >= AVRC_RSP_NOT_IMPL ? AVCT_RSP : AVCT_CMD, p);
}
