// H4 framing (Core v2.1, Vol 4, Part A): one packet-type byte before each
// HCI packet on the UART. Receives packets byte by byte from the serial
// driver's queue, hands each to its trace gate and posts it to the stack
// task; writes outgoing packets with their type byte, cutting ACL packets
// longer than the controller's buffer into segments.
#include <cstring>

#include "decoders/disp_hci.h"
#include "kernel/gki.h"
#include "stack/btu/btu_trace.h"
#include "transport/hcisu.h"
#include "transport/hcisu_int.h"
#include "transport/userial.h"

tHCISU_H4_CB hcisu_h4_cb;

const tHCISU_IF hcisu_h4 = {
    hcisu_h4_init, hcisu_h4_open, hcisu_h4_close, hcisu_h4_send, hcisu_h4_handle_event, hcisu_h4_recfg,
};

namespace {

// By packet type 1..4 (command, ACL, SCO, event).
constexpr uint16_t hcisu_msg_evt_table[4] = {HCISU_MSG_CLASS_HCI_CMD_RX, HCISU_MSG_CLASS_ACL_RX,
                                             HCISU_MSG_CLASS_SCO_RX, HCISU_MSG_CLASS_HCI_EVT};
constexpr uint8_t hcisu_preamble_table[4] = {3, 4, 3, 2};
// Pool each received packet type is taken from (types 2..4).
constexpr uint8_t hcisu_pool_table[4] = {GKI_POOL_ID_2, GKI_POOL_ID_3, GKI_POOL_ID_6, GKI_POOL_ID_2};

uint8_t* msg_data(BT_HDR* p) { return bt_hdr_payload(p); }

// Room left in the buffer for more payload bytes after what it holds.
uint32_t room_left(BT_HDR* p) {
  uint32_t used = BT_HDR_SIZE + p->offset + p->len;
  uint32_t size = GKI_get_buf_size(p);
  return size > used ? size - used : 0;
}

uint16_t header_payload_length(uint8_t type, uint8_t prev, uint8_t last) {
  if (type == HCIT_TYPE_ACL_DATA) return static_cast<uint16_t>(prev | (last << 8));
  return last;
}

// The ACL header of the fragment being received, as it came, and its
// payload length: the capture records each fragment as it was on the wire.
uint8_t h4_acl_wire_hdr[HCI_ACL_HDR_LEN];
uint16_t h4_acl_wire_len;

bool acl_wire_capture() { return DispBtSnoopAclWire != nullptr && DispHciAclDecode != nullptr; }

// An ACL fragment the transport skips (no buffer, no room, or refused by
// L2CAP) was on the wire all the same: its header is recorded with the
// fragment's whole length and no payload.
void h4_capture_acl_skipped() {
  if (acl_wire_capture()) DispBtSnoopAclWire(h4_acl_wire_hdr, nullptr, h4_acl_wire_len, DISP_DIR_RCVD);
}

void h4_deliver() {
  tHCISU_H4_CB& cb = hcisu_h4_cb;
  BT_HDR* p = cb.p_rcv_msg;
  cb.p_rcv_msg = nullptr;
  cb.rcv_state = H4_RX_TYPE;
  switch (p->event & MSG_CLASS_MASK) {
    case HCISU_MSG_CLASS_ACL_RX:
      if (acl_wire_capture()) DispHciAclDecode(p, DISP_DIR_RCVD);
      else DispHciAclData(p, DISP_DIR_RCVD);
      DispL2CCmd(p, DISP_DIR_RCVD);
      break;
    case HCISU_MSG_CLASS_HCI_EVT:
      DispHciEvt(p);
      break;
    case HCISU_MSG_CLASS_SCO_RX:
      DispHciScoData(p, DISP_DIR_RCVD);
      break;
    default:
      break;
  }
  GKI_send_msg(cb.rcv_task, TASK_MBOX_0, p);
}

// The payload of the packet being received is complete.
void h4_payload_complete() {
  tHCISU_H4_CB& cb = hcisu_h4_cb;
  if (cb.rcv_msg_type == HCIT_TYPE_LM_DIAG) {
    DispLMDiagEvent(cb.p_rcv_msg);
    GKI_freebuf(cb.p_rcv_msg);
    cb.p_rcv_msg = nullptr;
    cb.rcv_state = H4_RX_TYPE;
    return;
  }
  if (cb.rcv_msg_type == HCIT_TYPE_ACL_DATA && acl_wire_capture()) {
    BT_HDR* p = cb.p_rcv_msg;
    const uint8_t* end = msg_data(p) + p->len;
    DispBtSnoopAclWire(h4_acl_wire_hdr, end - h4_acl_wire_len, h4_acl_wire_len, DISP_DIR_RCVD);
  }
  if (cb.rcv_msg_type == HCIT_TYPE_ACL_DATA && !l2cap_link_chk_pkt_end()) {
    // More fragments to come: L2CAP keeps the partial packet.
    cb.p_rcv_msg = nullptr;
    cb.rcv_state = H4_RX_TYPE;
    return;
  }
  h4_deliver();
}

void h4_skip_payload(uint16_t length) {
  tHCISU_H4_CB& cb = hcisu_h4_cb;
  cb.p_rcv_msg = nullptr;
  if (length == 0) {
    cb.rcv_state = H4_RX_TYPE;
  } else {
    cb.rcv_len = length;
    cb.rcv_state = H4_RX_SKIP_PAYLOAD;
  }
}

// The last header byte is in: decide where the payload goes.
void h4_header_complete(uint16_t length) {
  tHCISU_H4_CB& cb = hcisu_h4_cb;
  BT_HDR* p = cb.p_rcv_msg;

  // The packet must fit its own buffer. This is checked before L2CAP sees an
  // ACL fragment, so that a buffer L2CAP has taken as a link's partial
  // packet is never freed here.
  if (length > room_left(p)) {
    if (cb.rcv_msg_type == HCIT_TYPE_ACL_DATA) {
      std::memcpy(h4_acl_wire_hdr, msg_data(p), HCI_ACL_HDR_LEN);
      h4_acl_wire_len = length;
      h4_capture_acl_skipped();
    }
    GKI_freebuf(p);
    HCI_TRACE_ERROR("HCIS: Invalid length for incoming HCI message.");
    h4_skip_payload(length);
    return;
  }

  if (cb.rcv_msg_type == HCIT_TYPE_ACL_DATA) {
    std::memcpy(h4_acl_wire_hdr, msg_data(p), HCI_ACL_HDR_LEN);
    h4_acl_wire_len = length;
    BT_HDR* p_cont = l2cap_link_chk_pkt_start(p);
    if (!p_cont) {
      h4_capture_acl_skipped();
      h4_skip_payload(length);
      return;
    }
    cb.p_rcv_msg = p_cont;
    if (p_cont != p && length > room_left(p_cont)) {
      // The link's partial packet has no room for this fragment; it stays
      // with L2CAP, which drops it at the next start fragment.
      h4_capture_acl_skipped();
      HCI_TRACE_ERROR("HCIS: Invalid length for incoming HCI message.");
      h4_skip_payload(length);
      return;
    }
  }

  if (length == 0) {
    h4_payload_complete();
    return;
  }
  cb.rcv_len = length;
  cb.rcv_state = H4_RX_PAYLOAD;
}

void hcisu_h4_receive_msg() {
  tHCISU_H4_CB& cb = hcisu_h4_cb;
  if (cb.state != HCISU_H4_OPEN) return;
  uint8_t byte;
  while (USERIAL_Read(cb.port, &byte, 1) == 1) {
    switch (cb.rcv_state) {
      case H4_RX_TYPE:
        if (byte == HCIT_TYPE_ACL_DATA || byte == HCIT_TYPE_SCO_DATA || byte == HCIT_TYPE_EVENT) {
          const uint8_t idx = static_cast<uint8_t>(byte - 1);
          cb.rcv_msg_type = byte;
          cb.rcv_len = hcisu_preamble_table[idx];
          cb.p_rcv_msg = static_cast<BT_HDR*>(GKI_getpoolbuf(hcisu_pool_table[idx]));
          if (cb.p_rcv_msg) {
            cb.p_rcv_msg->event = hcisu_msg_evt_table[idx];
            cb.p_rcv_msg->offset = 0;
            cb.p_rcv_msg->len = 0;
            cb.p_rcv_msg->layer_specific = 0;
            cb.rcv_state = H4_RX_HEADER;
          } else {
            HCI_TRACE_ERROR("HCIS: Unable to allocate buffer for incoming HCI message.");
            cb.rcv_state = H4_RX_SKIP_HEADER;
          }
        } else if (byte == HCIT_TYPE_LM_DIAG) {
          cb.rcv_msg_type = byte;
          cb.rcv_len = HCIT_LM_DIAG_LENGTH;
          cb.p_rcv_msg = static_cast<BT_HDR*>(GKI_getbuf(BT_HDR_SIZE + HCIT_LM_DIAG_LENGTH));
          if (cb.p_rcv_msg) {
            cb.p_rcv_msg->event = 0;
            cb.p_rcv_msg->offset = 0;
            cb.p_rcv_msg->len = 0;
            cb.p_rcv_msg->layer_specific = 0;
            cb.rcv_state = H4_RX_PAYLOAD;
          } else {
            HCI_TRACE_ERROR("HCIS: Unable to allocate buffer for incoming HCI message.");
            cb.rcv_state = H4_RX_SKIP_PAYLOAD;
          }
        } else {
          HCI_TRACE_ERROR("[hcis] Unknown HCI message type drop this byte 0x%x", byte);
        }
        break;

      case H4_RX_HEADER: {
        BT_HDR* p = cb.p_rcv_msg;
        msg_data(p)[p->len++] = byte;
        if (--cb.rcv_len > 0) {
          cb.prev_byte = byte;
          break;
        }
        h4_header_complete(header_payload_length(cb.rcv_msg_type, cb.prev_byte, byte));
        break;
      }

      case H4_RX_SKIP_HEADER:
        // An ACL header is kept for the capture though no buffer took it.
        if (cb.rcv_msg_type == HCIT_TYPE_ACL_DATA && cb.rcv_len <= HCI_ACL_HDR_LEN)
          h4_acl_wire_hdr[HCI_ACL_HDR_LEN - cb.rcv_len] = byte;
        if (--cb.rcv_len > 0) {
          cb.prev_byte = byte;
          break;
        }
        if (cb.rcv_msg_type == HCIT_TYPE_ACL_DATA) {
          h4_acl_wire_len = header_payload_length(cb.rcv_msg_type, cb.prev_byte, byte);
          h4_capture_acl_skipped();
        }
        h4_skip_payload(header_payload_length(cb.rcv_msg_type, cb.prev_byte, byte));
        break;

      case H4_RX_PAYLOAD: {
        BT_HDR* p = cb.p_rcv_msg;
        msg_data(p)[p->len++] = byte;
        --cb.rcv_len;
        if (cb.rcv_len > 0) {
          uint16_t got = USERIAL_Read(cb.port, msg_data(p) + p->len, cb.rcv_len);
          p->len = static_cast<uint16_t>(p->len + got);
          cb.rcv_len = static_cast<uint16_t>(cb.rcv_len - got);
        }
        if (cb.rcv_len == 0) h4_payload_complete();
        break;
      }

      case H4_RX_SKIP_PAYLOAD:
        if (--cb.rcv_len == 0) cb.rcv_state = H4_RX_TYPE;
        break;

      default:
        cb.rcv_state = H4_RX_TYPE;
        break;
    }
  }
}

// Writes the type byte into the byte before the payload and the packet in one
// write; frees the buffer.
// A sent ACL segment (header and payload) into the capture.
void h4_capture_acl_sent(const uint8_t* d, uint32_t len) {
  if (!acl_wire_capture() || len < HCI_ACL_HDR_LEN) return;
  DispBtSnoopAclWire(d, d + HCI_ACL_HDR_LEN, static_cast<uint16_t>(len - HCI_ACL_HDR_LEN), DISP_DIR_SENT);
}

void h4_write_whole(BT_HDR* p, uint8_t type) {
  uint8_t* d = msg_data(p);
  if (type == HCIT_TYPE_ACL_DATA) h4_capture_acl_sent(d, p->len);
  d[-1] = type;
  USERIAL_Write(hcisu_h4_cb.port, d - 1, static_cast<uint16_t>(p->len + 1));
  GKI_freebuf(p);
  HCILP_IsTxDoneCplted(TRUE);
}

}  // namespace

uint16_t hcisu_msg_evt_for_type(uint8_t type) {
  if (type < 1 || type > 4) return 0;
  return hcisu_msg_evt_table[type - 1];
}

void hcisu_h4_init(uint8_t rcv_task, uint8_t sig_task, uint16_t sig_evt) {
  tHCISU_H4_CB& cb = hcisu_h4_cb;
  cb.rcv_task = rcv_task;
  cb.sig_task = sig_task;
  cb.rx_evt = sig_evt;
  cb.rcv_state = H4_RX_TYPE;
  cb.state = HCISU_H4_CLOSED;
  cb.p_rcv_msg = nullptr;
  cb.rcv_len = 0;
}

BOOLEAN hcisu_h4_open(void* p_cfg) {
  const tHCISU_H4_CFG* cfg = static_cast<const tHCISU_H4_CFG*>(p_cfg);
  if (!cfg) return FALSE;
  tHCISU_H4_CB& cb = hcisu_h4_cb;
  cb.port = cfg->port;
  cb.flags = cfg->flags;
  tUSERIAL_OPEN_CFG ocfg{cfg->fmt, cfg->baud, static_cast<uint8_t>(cfg->flags & 1), 0};
  USERIAL_Open(cfg->port, &ocfg, hcisu_h4_serial_cback);
  // A port that did not open is reported to the caller, not taken as open.
  if (!USERIAL_IsOpen()) return FALSE;
  cb.state = HCISU_H4_OPEN;
  return TRUE;
}

void hcisu_h4_close() {}

BOOLEAN hcisu_h4_send(BT_HDR* p) {
  HCILP_WakeupBTDevice();
  switch (p->event & MSG_CLASS_MASK) {
    case HCISU_MSG_CLASS_HCI_CMD_TX:
      h4_write_whole(p, HCIT_TYPE_COMMAND);
      return TRUE;
    case HCISU_MSG_CLASS_SCO_TX:
      h4_write_whole(p, HCIT_TYPE_SCO_DATA);
      return TRUE;
    case HCISU_MSG_CLASS_LM_DIAG_TX:
      h4_write_whole(p, HCIT_TYPE_LM_DIAG);
      return TRUE;
    case HCISU_MSG_CLASS_ACL_TX:
      break;
    default:
      GKI_freebuf(p);
      return TRUE;
  }

  const uint32_t pkt_size = BTU_AclPktSize();  // up to 0x10003: past 16 bits
  // A controller that reported no ACL data room cannot take segments; the
  // packet goes out whole rather than looping on empty segments.
  if (p->len <= pkt_size || pkt_size <= HCI_ACL_HDR_LEN) {
    h4_write_whole(p, HCIT_TYPE_ACL_DATA);
    return TRUE;
  }

  const uint16_t data_len = static_cast<uint16_t>(pkt_size - HCI_ACL_HDR_LEN);
  uint16_t segs_left = p->layer_specific;
  uint8_t* d = msg_data(p);
  const uint16_t handle = static_cast<uint16_t>(d[0] | (d[1] << 8));
  const uint16_t cont = static_cast<uint16_t>((handle & ~HCI_ACL_PB_MASK) | HCI_ACL_PB_CONTINUATION);

  for (;;) {
    d = msg_data(p);
    h4_capture_acl_sent(d, pkt_size);
    d[-1] = HCIT_TYPE_ACL_DATA;
    USERIAL_Write(hcisu_h4_cb.port, d - 1, static_cast<uint16_t>(pkt_size + 1));
    p->layer_specific = segs_left;

    // The last four bytes sent become the next segment's ACL header.
    p->offset = static_cast<uint16_t>(p->offset + data_len);
    p->len = static_cast<uint16_t>(p->len - data_len);
    d = msg_data(p);
    const uint16_t seg_len = p->len > pkt_size ? data_len : static_cast<uint16_t>(p->len - HCI_ACL_HDR_LEN);
    d[0] = static_cast<uint8_t>(cont);
    d[1] = static_cast<uint8_t>(cont >> 8);
    d[2] = static_cast<uint8_t>(seg_len);
    d[3] = static_cast<uint8_t>(seg_len >> 8);

    if (segs_left != 0 && --segs_left == 0) {
      // The granted segments are out: L2CAP sends the rest later.
      p->layer_specific = 0;
      p->event = HCISU_MSG_CLASS_ACL_SEGS_SENT;
      GKI_send_msg(hcisu_h4_cb.rcv_task, TASK_MBOX_0, p);
      return TRUE;
    }
    if (p->len <= pkt_size) break;
  }
  h4_write_whole(p, HCIT_TYPE_ACL_DATA);
  return TRUE;
}

uint32_t hcisu_h4_handle_event(uint16_t) {
  hcisu_h4_receive_msg();
  return 0;
}

void hcisu_h4_recfg(uint32_t type, void* p_rec, tHCISU_CMPL_CBACK p_cback) {
  if (type == HCISU_RECFG_SLEEP) {
    hcilp_sleep_cfg* p_cfg = static_cast<hcilp_sleep_cfg*>(p_rec);
    if (!p_cfg) {
      HCILP_Enable(nullptr, p_cback);
    } else if (p_cfg->sleep_mode == 0) {
      HCILP_Disable(p_cback);
    } else {
      p_cfg->port = hcisu_h4_cb.port;
      HCILP_Enable(p_cfg, p_cback);
    }
    return;
  }
  if (type == HCISU_RECFG_BAUD) {
    const hcisu_baud_recfg* p_baud = static_cast<const hcisu_baud_recfg*>(p_rec);
    // A baud change that could not be started is reported as a failure.
    if (!p_baud || !HCIUTIL_UpdateBaudRate(p_baud->baud, p_baud->uart_clock, p_cback)) {
      if (p_cback) p_cback(1);
    }
    return;
  }
  if (p_cback) p_cback(0);
}

void hcisu_h4_serial_cback(uint32_t, uint8_t flag) {
  if (flag == 0) GKI_send_event(hcisu_h4_cb.sig_task, hcisu_h4_cb.rx_evt);
}

void hcisu_write_byte(uint8_t byte) { USERIAL_Write(hcisu_h4_cb.port, &byte, 1); }
