// HCI command builders (Core v2.1 + EDR, Vol 2, Part E, 7.1 to 7.6): each
// packs its arguments into a command buffer from the command pool and hands
// it to the command flow of controller 0.
#include <algorithm>
#include <cstring>

#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_int.h"
#include "stack/btu/btu.h"
#include "stack/btu/btu_trace.h"
#include "stack/btu/hcidefs.h"
#include "stack/btu/hcimsgs.h"
#include "transport/hcisu.h"

namespace {

// One command being built: the buffer, a bounded writer over it, and the
// parameter-length byte filled in when the command is finished.
class HciCmd {
  // The buffer belongs to this object until finish() hands it out. Null means that the pool had
  // none, or that the command has already been sent.
  BT_HDR* p_;  // declared first: the writer below is set up from it

 public:
  // With no pool buffer the writer gets a null start and zero room, so a builder can go on packing
  // without a test of its own; send() then returns FALSE.
  explicit HciCmd(uint16_t opcode) : p_(alloc()), w(payload_start(p_), payload_room(p_)), opcode_(opcode) {
    w.le16(opcode);
    // The parameter count is not known until the builder has packed everything, so its byte is
    // held open here, right after the two opcode bytes, and finish() fills it in.
    p_len_ = w.reserve(1);
  }
  // Frees a buffer that was not handed on, such as one whose parameters did not fit. After a
  // successful finish() p_ is null and nothing is freed here.
  ~HciCmd() {
    if (p_) GKI_freebuf(p_);
  }
  // A copy would hold the same buffer pointer, and both destructors would free it.
  HciCmd(const HciCmd&) = delete;
  HciCmd& operator=(const HciCmd&) = delete;

  // Finishes the command and hands the buffer on (to the command flow, or
  // to the paging gate when an address is given).
  BOOLEAN send(uint8_t controller_id = LOCAL_BR_EDR_CONTROLLER_ID, const uint8_t* p_page_bda = nullptr) {
    // TRUE means that the buffer was handed on, not that the controller accepted the command.
    // FALSE means no pool buffer or parameters that do not fit. Since finish() gives the buffer
    // away, a second send() on the same object returns FALSE.
    BT_HDR* p = finish();
    if (!p) return FALSE;
    // On the paging path controller_id is not used; the gate gets just the buffer and the address.
    if (p_page_bda)
      btm_acl_paging(p, p_page_bda);
    else
      btu_hcif_send_cmd(controller_id, p);
    return TRUE;
  }

  // Public so that the builders append parameters straight to it. The order of their calls is the
  // byte order of the command, and a write that does not fit shows up later in ok(), which
  // finish() checks once for the whole command.
  zml::ByteWriter w;

 private:
  // A command buffer with its header set: commands start at offset 0.
  static BT_HDR* alloc() {
    // The pool can be empty; the null goes through payload_start() and payload_room() to finish(),
    // which turns it into a failed send.
    BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(HCI_CMD_POOL_ID));
    if (p) {
      p->event = 0;
      p->offset = 0;
      p->layer_specific = 0;
      p->len = 0;
    }
    return p;
  }
  static uint8_t* payload_start(BT_HDR* p) { return p ? bt_hdr_payload(p) : nullptr; }
  // The buffer size includes the BT_HDR in front, so that part is taken off. With offset 0 the
  // rest is all available to the writer.
  static size_t payload_room(BT_HDR* p) { return p ? GKI_get_buf_size(p) - BT_HDR_SIZE : 0; }

  BT_HDR* finish() {
    // This test comes before any use of p_len_, which has no buffer to point into when the
    // allocation failed.
    if (!p_) return nullptr;
    // The preamble is the opcode and the length byte, 3 bytes that do not count as parameters. A
    // create-connection command writes 16 bytes in all, so its length byte becomes 13.
    const size_t param_len = w.written() - HCI_CMD_PREAMBLE_SIZE;
    // Both tests have to come before the length is stored: ok() tells whether every write fitted,
    // and the limit keeps the cast to one byte from cutting the count. On failure p_ stays set, so
    // the destructor frees the buffer.
    if (!w.ok() || param_len > HCI_MAX_PARAM_LEN) {
      // Only a parameter count that cannot be carried gets here.
      HCI_TRACE_ERROR("HCI cmd 0x%04x not sent: parameters do not fit", opcode_);
      return nullptr;
    }
    *p_len_ = static_cast<uint8_t>(param_len);
    // Unlike the length byte inside the command, the buffer's len counts the preamble too.
    p_->len = static_cast<uint16_t>(w.written());
    BT_HDR* p = p_;
    // Ownership moves to the caller here. If p_ stayed set, the destructor would free a buffer
    // that the command flow already holds.
    p_ = nullptr;
    return p;
  }

  // Kept for the error trace in finish(); the command itself already carries the opcode in its
  // first two bytes.
  uint16_t opcode_;
  // Points at the length byte inside the buffer, so it is of no use once the buffer has been
  // handed on.
  uint8_t* p_len_ = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------
// Builders that do more than pack

BOOLEAN btsnd_hcic_create_conn(const BD_ADDR dest, uint16_t packet_types, uint8_t page_scan_rep_mode,
                               uint8_t page_scan_mode, uint16_t clock_offset, uint8_t allow_switch) {
  HciCmd cmd(HCI_CREATE_CONNECTION);
  // HCI sends multi-byte values with the low byte first, while the stack keeps an address in its
  // written order. 00:11:22:33:44:55 therefore goes out as 55 44 33 22 11 00. The other builders
  // reverse addresses in the same way.
  cmd.w.bytes_reversed(dest, BD_ADDR_LEN);
  cmd.w.le16(packet_types);
  cmd.w.u8(page_scan_rep_mode);
  cmd.w.u8(page_scan_mode);
  cmd.w.le16(clock_offset);
  cmd.w.u8(allow_switch);
  // Pages go through the device manager so that only one runs at a time.
  return cmd.send(LOCAL_BR_EDR_CONTROLLER_ID, dest);
}

// A name request may have to page the remote device, so it passes the address to send() and goes
// through the same paging gate as a new connection.
BOOLEAN btsnd_hcic_rmt_name_req(const BD_ADDR bd_addr, uint8_t page_scan_rep_mode, uint8_t page_scan_mode,
                                uint16_t clock_offset) {
  HciCmd cmd(HCI_RMT_NAME_REQUEST);
  cmd.w.bytes_reversed(bd_addr, BD_ADDR_LEN);
  cmd.w.u8(page_scan_rep_mode);
  cmd.w.u8(page_scan_mode);
  cmd.w.le16(clock_offset);
  return cmd.send(LOCAL_BR_EDR_CONTROLLER_ID, bd_addr);
}

// The held-back pages are dropped before the reset is handed on, so that none of them follows it
// to the controller. This also happens when no command buffer was available and the result is
// FALSE.
BOOLEAN btsnd_hcic_reset(uint8_t local_controller_id) {
  HciCmd cmd(HCI_RESET);
  // A reset drops the page commands held back for the old controller state.
  btm_acl_reset_paging();
  return cmd.send(local_controller_id);
}

// Packs 23 parameter bytes whatever the PIN length: address, length byte and the fixed PIN field.
// The PIN is a byte string, not a number, so it is not reversed as link keys are. A 4-byte PIN is
// followed by 12 zeros; a null pointer gives 16 zeros.
BOOLEAN btsnd_hcic_pin_code_req_reply(const BD_ADDR bd_addr, uint8_t pin_code_len, const uint8_t* p_pin_code) {
  HciCmd cmd(HCI_PIN_CODE_REQUEST_REPLY);
  cmd.w.bytes_reversed(bd_addr, BD_ADDR_LEN);
  cmd.w.u8(pin_code_len);
  // The PIN field is 16 bytes: the PIN in order, then zeros.
  const size_t copy = p_pin_code ? std::min<size_t>(pin_code_len, HCI_PIN_CODE_LEN) : 0;
  // The copy and the fill below add up to 16 for any input, because copy is capped at the field
  // size. That cap also keeps the subtraction from wrapping.
  cmd.w.bytes(p_pin_code, copy);
  cmd.w.fill(0, HCI_PIN_CODE_LEN - copy);
  return cmd.send();
}

// The positive and the negative answer have the same layout, just the address, so the choice lies
// wholly in the opcode.
BOOLEAN btsnd_hcic_user_conf_reply(const BD_ADDR bd_addr, BOOLEAN is_yes) {
  HciCmd cmd(is_yes ? HCI_USER_CONF_REQUEST_REPLY : HCI_USER_CONF_VALUE_NEG_REPLY);
  cmd.w.bytes_reversed(bd_addr, BD_ADDR_LEN);
  return cmd.send();
}

// Packs a filter whose length depends on its type. Conditions that hold a device class or an
// address are reversed piece by piece; whatever follows them, or a condition of another kind, is
// copied in the order given. A null filt_cond counts as an empty condition.
BOOLEAN btsnd_hcic_set_event_filter(uint8_t filt_type, uint8_t filt_cond_type, const uint8_t* filt_cond,
                                    uint8_t filt_cond_len) {
  HciCmd cmd(HCI_SET_EVENT_FILTER);
  cmd.w.u8(filt_type);
  // Clearing all filters takes the type byte alone, so the command ends with one parameter byte
  // and the other arguments are ignored.
  if (filt_type != HCI_FILTER_TYPE_CLEAR_ALL) {
    cmd.w.u8(filt_cond_type);
    const size_t len = filt_cond ? filt_cond_len : 0;
    size_t done = 0;
    // The length test keeps the reversed reads inside the caller's array. A shorter condition
    // skips both branches and is copied as it stands by the last write.
    if (len >= 6 && filt_cond_type == HCI_FILTER_COND_DEVICE_CLASS) {
      // Class and mask are reversed separately: 1 2 3 4 5 6 goes out as 3 2 1 6 5 4. Reversing all
      // six at once would swap the two fields.
      cmd.w.bytes_reversed(filt_cond, DEV_CLASS_LEN);                  // class of device
      cmd.w.bytes_reversed(filt_cond + DEV_CLASS_LEN, DEV_CLASS_LEN);  // class mask
      done = 6;
    } else if (len >= 6 && filt_cond_type == HCI_FILTER_COND_BD_ADDR) {
      // Here the six bytes are one address, so they are reversed as a whole.
      cmd.w.bytes_reversed(filt_cond, BD_ADDR_LEN);
      done = 6;
    }
    // Sends the tail that was not reversed. For an address condition of 7 bytes, done is 6 and the
    // last byte follows unchanged; with an empty condition this writes nothing.
    cmd.w.bytes(filt_cond + done, len - done);
  }
  return cmd.send();
}

// Both arrays need at least num_keys entries, matched by index. An entry takes 6 + 16 = 22 bytes
// after the count byte, so 11 keys make 243 parameter bytes, while 12 would make 265 and overrun
// the one-byte length.
BOOLEAN btsnd_hcic_write_stored_key(uint8_t num_keys, const BD_ADDR* bd_addr, const LINK_KEY* link_key) {
  if (num_keys > HCI_MAX_STORED_KEYS_IN_CMD) num_keys = HCI_MAX_STORED_KEYS_IN_CMD;
  HciCmd cmd(HCI_WRITE_STORED_LINK_KEY);
  // Written after the cap above, so the count in the command agrees with the number of entries the
  // loop packs.
  cmd.w.u8(num_keys);
  for (uint8_t i = 0; i < num_keys; ++i) {
    cmd.w.bytes_reversed(bd_addr[i], BD_ADDR_LEN);
    cmd.w.bytes_reversed(link_key[i], LINK_KEY_LEN);
  }
  return cmd.send();
}

// The name field has a fixed size, so the command is equally long for every name. A null name is
// treated as an empty one and sends zeros throughout.
BOOLEAN btsnd_hcic_change_name(const uint8_t* name) {
  HciCmd cmd(HCI_CHANGE_LOCAL_NAME);
  // 248 bytes: the name with its terminator and zeros after it; a name of
  // 248 bytes or more is cut to 248 and has no terminator.
  const size_t len = name ? strnlen(reinterpret_cast<const char*>(name), BD_NAME_LEN) : 0;
  // The name is text and goes out in order. A 7-byte name is followed by 241 zeros, and a name
  // that fills the field leaves nothing for the fill.
  cmd.w.bytes(name, len);
  cmd.w.fill(0, BD_NAME_LEN - len);
  return cmd.send();
}

// Handles and counts come in two arrays but go out interleaved, one pair of 4 bytes per link. 63
// pairs make 253 parameter bytes; 64 would need 257, more than the length byte can hold, so
// finish() rejects the command and the result is FALSE.
BOOLEAN btsnd_hcic_host_num_xmitted_pkts(uint8_t num_handles, const uint16_t* handle, const uint16_t* num_pkts) {
  HciCmd cmd(HCI_HOST_NUM_PACKETS_DONE);
  cmd.w.u8(num_handles);
  for (uint8_t i = 0; i < num_handles; ++i) {
    cmd.w.le16(handle[i]);
    cmd.w.le16(num_pkts[i]);
  }
  return cmd.send();
}

// Each access code is a 3-byte number and is reversed by itself, while the order of the list is
// kept: 9E 8B 33 goes out as 33 8B 9E. The array must hold num_cur_iac entries.
BOOLEAN btsnd_hcic_write_cur_iac_lap(uint8_t num_cur_iac, const LAP* iac_lap) {
  HciCmd cmd(HCI_WRITE_CURRENT_IAC_LAP);
  cmd.w.u8(num_cur_iac);
  for (uint8_t i = 0; i < num_cur_iac; ++i) cmd.w.bytes_reversed(iac_lap[i], LAP_LEN);
  return cmd.send();
}

// Marks the channels first to last, both included, as bad and all others as unknown. The map is
// rebuilt from scratch on each call, so a new range replaces the earlier one instead of adding to
// it.
BOOLEAN btsnd_hcic_set_afh_channels(uint8_t first, uint8_t last) {
  // Host channel classification (Core v2.1 + EDR, Vol 2, Part E, 7.3.46):
  // bit n of byte n / 8 is channel n; 1 unknown, 0 bad; bit 79 is reserved.
  uint8_t map[HCI_AFH_CHANNEL_MAP_LEN];
  // Starting from all ones means that the loop has just the bad channels to clear.
  std::memset(map, 0xFF, sizeof(map));
  // The top bit of the last byte is the reserved bit 79 and has to be zero.
  map[HCI_AFH_CHANNEL_MAP_LEN - 1] = 0x7F;
  // A range that is reversed or ends past the last channel clears nothing, yet the command is
  // still sent. Such a call thus lifts an earlier restriction.
  if (last < HCI_NUM_AFH_CHANNELS && last >= first) {
    // n >> 3 picks the byte and n & 7 the bit. For channels 10 to 20, bits 2 to 7 of byte 1 are
    // cleared, leaving 0x03, and bits 0 to 4 of byte 2, leaving 0xE0.
    for (unsigned n = first; n <= last; ++n) map[n >> 3] = static_cast<uint8_t>(map[n >> 3] & ~(1u << (n & 7)));
  }
  HciCmd cmd(HCI_SET_AFH_CHANNELS);
  // The map was built with channel 0 in the first byte, which is already the order HCI expects, so
  // it is not reversed.
  cmd.w.bytes(map, sizeof(map));
  return cmd.send();
}

// Sends the caller's own buffer instead of one from the command pool. The response data must
// already lie behind the 4 bytes written here, counted from the buffer's offset. A non-null buffer
// is used up in every case, either handed on or freed, so the caller must not touch it afterwards.
BOOLEAN btsnd_hcic_write_ext_inquiry_response(BT_HDR* p_buf, uint8_t fec_req) {
  if (!p_buf) return FALSE;
  // Everything the command spans is counted, including the caller's offset: header, offset, 3
  // bytes of preamble, the FEC byte and the full response field.
  const size_t need = BT_HDR_SIZE + p_buf->offset + HCI_CMD_PREAMBLE_SIZE + 1 + HCI_EXT_INQ_RESPONSE_LEN;
  if (GKI_get_buf_size(p_buf) < need) {
    HCI_TRACE_ERROR("btsnd_hcic_write_ext_inquiry_response: buffer too small");
    GKI_freebuf(p_buf);
    return FALSE;
  }
  // The writer is limited to the preamble and the FEC byte, so the response data after them stays
  // as the caller stored it.
  zml::ByteWriter w(bt_hdr_payload(p_buf), HCI_CMD_PREAMBLE_SIZE + 1);
  w.le16(HCI_WRITE_EXT_INQ_RESPONSE);
  // The FEC byte is a parameter as well, hence the extra 1.
  w.u8(static_cast<uint8_t>(1 + HCI_EXT_INQ_RESPONSE_LEN));
  w.u8(fec_req);
  // Overwrites whatever length the caller had set; the response field is always sent at full size.
  p_buf->len = static_cast<uint16_t>(HCI_CMD_PREAMBLE_SIZE + 1 + HCI_EXT_INQ_RESPONSE_LEN);
  btu_hcif_send_cmd(LOCAL_BR_EDR_CONTROLLER_ID, p_buf);
  return TRUE;
}

// Builds the command in the caller's buffer and, as above, takes over a non-null buffer whether
// the result is TRUE or FALSE. The data is copied in, so p_data need not outlive the call.
BOOLEAN btsnd_hcic_vendor_spec_cmd(BT_HDR* p_buf, uint16_t ocf, uint8_t len, const uint8_t* p_data,
                                   void (*p_cmd_cplt_cback)(tBTM_VSC_CMPL*)) {
  if (!p_buf) return FALSE;
  // Tested before anything is written. A null p_data is accepted when len is 0, since there is
  // nothing to copy.
  if (GKI_get_buf_size(p_buf) < HCIC_VSC_BUF_SIZE(len) || (len && !p_data)) {
    HCI_TRACE_ERROR("btsnd_hcic_vendor_spec_cmd: buffer too small for %u parameter bytes", len);
    GKI_freebuf(p_buf);
    return FALSE;
  }
  p_buf->event = 0;
  p_buf->layer_specific = 0;
  // The offset moves the command back and leaves a gap between the BT_HDR and the opcode, where
  // the callback pointer is stored. The gap is outside offset and len, so it is not part of the
  // command bytes.
  p_buf->offset = HCIC_VSC_CBACK_HEADROOM;
  p_buf->len = static_cast<uint16_t>(HCI_CMD_PREAMBLE_SIZE + len);
  // The completion callback travels in the headroom and comes back with the answer.
  std::memcpy(reinterpret_cast<uint8_t*>(p_buf + 1), &p_cmd_cplt_cback, sizeof(p_cmd_cplt_cback));
  zml::ByteWriter w(bt_hdr_payload(p_buf), p_buf->len);
  // The group sits in the top six bits of an opcode and the command number in the low ten: group
  // bits 0xFC00 with ocf 0x001 give 0xFC01. The ocf has to stay within ten bits or it would change
  // the group.
  w.le16(static_cast<uint16_t>(HCI_GRP_VENDOR_SPECIFIC | ocf));
  w.u8(len);
  w.bytes(p_data, len);
  btu_hcif_send_cmd(LOCAL_BR_EDR_CONTROLLER_ID, p_buf);
  return TRUE;
}

// Puts the ACL header in front of data that is already in the buffer, without moving the data.
// There is no result: a non-null buffer is either sent or freed, and belongs to the caller no
// longer.
void btsnd_hcic_data(BT_HDR* p_buf, uint16_t len, uint16_t handle, uint8_t boundary, uint8_t broadcast) {
  if (!p_buf) return;
  // The header is written into the space before the data. Without this test the subtraction below
  // would wrap for a small offset and the header would land outside the buffer.
  if (p_buf->offset < HCI_ACL_HDR_LEN) {
    HCI_TRACE_ERROR("btsnd_hcic_data: no room for the ACL header (offset %u)", p_buf->offset);
    GKI_freebuf(p_buf);
    return;
  }
  // Offset and length move together so that the end of the data stays put: offset 20 and len 100
  // become 16 and 104.
  p_buf->offset = static_cast<uint16_t>(p_buf->offset - HCI_ACL_HDR_LEN);
  p_buf->len = static_cast<uint16_t>(p_buf->len + HCI_ACL_HDR_LEN);
  // ACL data header (Core v2.1 + EDR, Vol 2, Part E, 5.4.2).
  zml::ByteWriter w(bt_hdr_payload(p_buf), HCI_ACL_HDR_LEN);
  // The handle takes the low 12 bits, boundary bits 12 and 13, broadcast bits 14 and 15. Handle
  // 0x02A with boundary 2 and broadcast 0 gives 0x202A. The handle is not masked, so it must be
  // below 0x1000.
  w.le16(static_cast<uint16_t>(handle | ((boundary & 0x03) << 12) | ((broadcast & 0x03) << 14)));
  // This is the length argument, not p_buf->len, which by now includes the header itself.
  w.le16(len);
  // Data goes straight to the transport and does not pass through the command flow, so the command
  // window does not hold it back.
  ksv_hcisu_send(p_buf, MSG_CLASS_ACL_TX);
}

// ---------------------------------------------------------------------------
// Builders that only pack their arguments

BOOLEAN btsnd_hcic_inquiry(const LAP inq_lap, uint8_t duration, uint8_t response_cnt) {
  // The access code is reversed as a 3-byte number. The duration counts steps of 1.28 seconds, so
  // 8 means 10.24 seconds.
  HciCmd cmd(HCI_INQUIRY);
  cmd.w.bytes_reversed(inq_lap, LAP_LEN);
  cmd.w.u8(duration);
  cmd.w.u8(response_cnt);
  return cmd.send();
}

// With no parameters the command is the bare preamble: 3 bytes written, 3 taken off, length byte
// 0. The other builders without arguments work the same way.
BOOLEAN btsnd_hcic_inq_cancel() {
  HciCmd cmd(HCI_INQUIRY_CANCEL);
  return cmd.send();
}

// The longer period comes first, both in the arguments and in the command. Swapping the two at a
// call site compiles without a warning, as both are plain 16-bit values.
BOOLEAN btsnd_hcic_per_inq_mode(uint16_t max_period, uint16_t min_period, const LAP inq_lap, uint8_t duration, uint8_t response_cnt) {
  HciCmd cmd(HCI_PERIODIC_INQUIRY_MODE);
  cmd.w.le16(max_period);
  cmd.w.le16(min_period);
  cmd.w.bytes_reversed(inq_lap, LAP_LEN);
  cmd.w.u8(duration);
  cmd.w.u8(response_cnt);
  return cmd.send();
}

BOOLEAN btsnd_hcic_exit_per_inq() {
  HciCmd cmd(HCI_EXIT_PERIODIC_INQUIRY_MODE);
  return cmd.send();
}

BOOLEAN btsnd_hcic_disconnect(uint16_t handle, uint8_t reason) {
  HciCmd cmd(HCI_DISCONNECT);
  cmd.w.le16(handle);
  cmd.w.u8(reason);
  return cmd.send();
}

BOOLEAN btsnd_hcic_add_SCO_conn(uint16_t handle, uint16_t packet_types) {
  HciCmd cmd(HCI_ADD_SCO_CONNECTION);
  cmd.w.le16(handle);
  cmd.w.le16(packet_types);
  return cmd.send();
}

// No page address is given to send(), so the cancel goes directly to the command flow and does not
// queue behind the very page it should end.
BOOLEAN btsnd_hcic_create_conn_cancel(const BD_ADDR dest) {
  HciCmd cmd(HCI_CREATE_CONNECTION_CANCEL);
  cmd.w.bytes_reversed(dest, BD_ADDR_LEN);
  return cmd.send();
}

BOOLEAN btsnd_hcic_accept_conn(const BD_ADDR dest, uint8_t role) {
  HciCmd cmd(HCI_ACCEPT_CONNECTION_REQUEST);
  cmd.w.bytes_reversed(dest, BD_ADDR_LEN);
  cmd.w.u8(role);
  return cmd.send();
}

BOOLEAN btsnd_hcic_reject_conn(const BD_ADDR dest, uint8_t reason) {
  HciCmd cmd(HCI_REJECT_CONNECTION_REQUEST);
  cmd.w.bytes_reversed(dest, BD_ADDR_LEN);
  cmd.w.u8(reason);
  return cmd.send();
}

// The key is reversed like the address, unlike a PIN, so callers pass both in the stack's own
// order. Together they make 22 parameter bytes.
BOOLEAN btsnd_hcic_link_key_req_reply(const BD_ADDR bd_addr, const LINK_KEY link_key) {
  HciCmd cmd(HCI_LINK_KEY_REQUEST_REPLY);
  cmd.w.bytes_reversed(bd_addr, BD_ADDR_LEN);
  cmd.w.bytes_reversed(link_key, BT_OCTET16_LEN);
  return cmd.send();
}

BOOLEAN btsnd_hcic_link_key_neg_reply(const BD_ADDR bd_addr) {
  HciCmd cmd(HCI_LINK_KEY_REQUEST_NEG_REPLY);
  cmd.w.bytes_reversed(bd_addr, BD_ADDR_LEN);
  return cmd.send();
}

BOOLEAN btsnd_hcic_pin_code_neg_reply(const BD_ADDR bd_addr) {
  HciCmd cmd(HCI_PIN_CODE_REQUEST_NEG_REPLY);
  cmd.w.bytes_reversed(bd_addr, BD_ADDR_LEN);
  return cmd.send();
}

BOOLEAN btsnd_hcic_change_conn_type(uint16_t handle, uint16_t packet_types) {
  HciCmd cmd(HCI_CHANGE_CONN_PACKET_TYPE);
  cmd.w.le16(handle);
  cmd.w.le16(packet_types);
  return cmd.send();
}

BOOLEAN btsnd_hcic_auth_request(uint16_t handle) {
  HciCmd cmd(HCI_AUTHENTICATION_REQUESTED);
  cmd.w.le16(handle);
  return cmd.send();
}

// The flag goes out as the byte it is, so callers should pass TRUE or FALSE and not some other
// non-zero value.
BOOLEAN btsnd_hcic_set_conn_encrypt(uint16_t handle, BOOLEAN enable) {
  HciCmd cmd(HCI_SET_CONN_ENCRYPTION);
  cmd.w.le16(handle);
  cmd.w.u8(enable);
  return cmd.send();
}

BOOLEAN btsnd_hcic_change_link_key(uint16_t handle) {
  HciCmd cmd(HCI_CHANGE_CONN_LINK_KEY);
  cmd.w.le16(handle);
  return cmd.send();
}

BOOLEAN btsnd_hcic_master_link_key(BOOLEAN key_flag) {
  HciCmd cmd(HCI_MASTER_LINK_KEY);
  cmd.w.u8(key_flag);
  return cmd.send();
}

// Like the connection cancel, this skips the paging gate although the request it cancels went
// through it.
BOOLEAN btsnd_hcic_rmt_name_req_cancel(const BD_ADDR bd_addr) {
  HciCmd cmd(HCI_RMT_NAME_REQUEST_CANCEL);
  cmd.w.bytes_reversed(bd_addr, BD_ADDR_LEN);
  return cmd.send();
}

BOOLEAN btsnd_hcic_rmt_features_req(uint16_t handle) {
  HciCmd cmd(HCI_READ_RMT_FEATURES);
  cmd.w.le16(handle);
  return cmd.send();
}

BOOLEAN btsnd_hcic_rmt_ext_features(uint16_t handle, uint8_t page_num) {
  HciCmd cmd(HCI_READ_RMT_EXT_FEATURES);
  cmd.w.le16(handle);
  cmd.w.u8(page_num);
  return cmd.send();
}

BOOLEAN btsnd_hcic_rmt_ver_req(uint16_t handle) {
  HciCmd cmd(HCI_READ_RMT_VERSION_INFO);
  cmd.w.le16(handle);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_rmt_clk_offset(uint16_t handle) {
  HciCmd cmd(HCI_READ_RMT_CLOCK_OFFSET);
  cmd.w.le16(handle);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_lmp_handle(uint16_t handle) {
  HciCmd cmd(HCI_READ_LMP_HANDLE);
  cmd.w.le16(handle);
  return cmd.send();
}

// Packs 17 parameter bytes. The bandwidths are 32-bit values in bytes per second: 8000 goes out as
// 40 1F 00 00.
BOOLEAN btsnd_hcic_setup_esco_conn(uint16_t handle, uint32_t tx_bw, uint32_t rx_bw, uint16_t max_latency, uint16_t voice, uint8_t retrans_effort, uint16_t packet_types) {
  HciCmd cmd(HCI_SETUP_ESCO_CONNECTION);
  cmd.w.le16(handle);
  cmd.w.le32(tx_bw);
  cmd.w.le32(rx_bw);
  cmd.w.le16(max_latency);
  cmd.w.le16(voice);
  cmd.w.u8(retrans_effort);
  cmd.w.le16(packet_types);
  return cmd.send();
}

// Same fields as the setup command, but led by the 6-byte address in place of the handle, because
// a connection still to be accepted is named by its address. That makes 21 bytes.
BOOLEAN btsnd_hcic_accept_esco_conn(const BD_ADDR bd_addr, uint32_t tx_bw, uint32_t rx_bw, uint16_t max_latency, uint16_t content_fmt, uint8_t retrans_effort, uint16_t packet_types) {
  HciCmd cmd(HCI_ACCEPT_ESCO_CONNECTION);
  cmd.w.bytes_reversed(bd_addr, BD_ADDR_LEN);
  cmd.w.le32(tx_bw);
  cmd.w.le32(rx_bw);
  cmd.w.le16(max_latency);
  cmd.w.le16(content_fmt);
  cmd.w.u8(retrans_effort);
  cmd.w.le16(packet_types);
  return cmd.send();
}

BOOLEAN btsnd_hcic_reject_esco_conn(const BD_ADDR bd_addr, uint8_t reason) {
  HciCmd cmd(HCI_REJECT_ESCO_CONNECTION);
  cmd.w.bytes_reversed(bd_addr, BD_ADDR_LEN);
  cmd.w.u8(reason);
  return cmd.send();
}

BOOLEAN btsnd_hcic_io_cap_req_reply(const BD_ADDR bd_addr, uint8_t capability, uint8_t oob_present, uint8_t auth_req) {
  HciCmd cmd(HCI_IO_CAPABILITY_RESPONSE);
  cmd.w.bytes_reversed(bd_addr, BD_ADDR_LEN);
  cmd.w.u8(capability);
  cmd.w.u8(oob_present);
  cmd.w.u8(auth_req);
  return cmd.send();
}

// The passkey is sent as a number, not as digits: 123456 is 0x0001E240 and goes out as 40 E2 01
// 00.
BOOLEAN btsnd_hcic_user_passkey_reply(const BD_ADDR bd_addr, uint32_t value) {
  HciCmd cmd(HCI_USER_PASSKEY_REQ_REPLY);
  cmd.w.bytes_reversed(bd_addr, BD_ADDR_LEN);
  cmd.w.le32(value);
  return cmd.send();
}

BOOLEAN btsnd_hcic_user_passkey_neg_reply(const BD_ADDR bd_addr) {
  HciCmd cmd(HCI_USER_PASSKEY_REQ_NEG_REPLY);
  cmd.w.bytes_reversed(bd_addr, BD_ADDR_LEN);
  return cmd.send();
}

// Each 16-byte value is reversed on its own, p_c before p_r. With the address this makes 38
// parameter bytes.
BOOLEAN btsnd_hcic_rem_oob_reply(const BD_ADDR bd_addr, const BT_OCTET16 p_c, const BT_OCTET16 p_r) {
  HciCmd cmd(HCI_REM_OOB_DATA_REQ_REPLY);
  cmd.w.bytes_reversed(bd_addr, BD_ADDR_LEN);
  cmd.w.bytes_reversed(p_c, BT_OCTET16_LEN);
  cmd.w.bytes_reversed(p_r, BT_OCTET16_LEN);
  return cmd.send();
}

BOOLEAN btsnd_hcic_rem_oob_neg_reply(const BD_ADDR bd_addr) {
  HciCmd cmd(HCI_REM_OOB_DATA_REQ_NEG_REPLY);
  cmd.w.bytes_reversed(bd_addr, BD_ADDR_LEN);
  return cmd.send();
}

BOOLEAN btsnd_hcic_io_cap_req_neg_reply(const BD_ADDR bd_addr, uint8_t err_code) {
  HciCmd cmd(HCI_IO_CAP_REQ_NEG_REPLY);
  cmd.w.bytes_reversed(bd_addr, BD_ADDR_LEN);
  cmd.w.u8(err_code);
  return cmd.send();
}

// Maximum before minimum, as in the sniff and park builders below. The periods count slots of
// 0.625 ms, so 800 means 500 ms.
BOOLEAN btsnd_hcic_hold_mode(uint16_t handle, uint16_t max_hold_period, uint16_t min_hold_period) {
  HciCmd cmd(HCI_HOLD_MODE);
  cmd.w.le16(handle);
  cmd.w.le16(max_hold_period);
  cmd.w.le16(min_hold_period);
  return cmd.send();
}

BOOLEAN btsnd_hcic_sniff_mode(uint16_t handle, uint16_t max_sniff_period, uint16_t min_sniff_period, uint16_t sniff_attempt, uint16_t sniff_timeout) {
  HciCmd cmd(HCI_SNIFF_MODE);
  cmd.w.le16(handle);
  cmd.w.le16(max_sniff_period);
  cmd.w.le16(min_sniff_period);
  cmd.w.le16(sniff_attempt);
  cmd.w.le16(sniff_timeout);
  return cmd.send();
}

BOOLEAN btsnd_hcic_exit_sniff_mode(uint16_t handle) {
  HciCmd cmd(HCI_EXIT_SNIFF_MODE);
  cmd.w.le16(handle);
  return cmd.send();
}

BOOLEAN btsnd_hcic_park_mode(uint16_t handle, uint16_t beacon_max_interval, uint16_t beacon_min_interval) {
  HciCmd cmd(HCI_PARK_MODE);
  cmd.w.le16(handle);
  cmd.w.le16(beacon_max_interval);
  cmd.w.le16(beacon_min_interval);
  return cmd.send();
}

BOOLEAN btsnd_hcic_exit_park_mode(uint16_t handle) {
  HciCmd cmd(HCI_EXIT_PARK_MODE);
  cmd.w.le16(handle);
  return cmd.send();
}

// Four 32-bit values follow the handle and the two single bytes, 20 parameter bytes in all.
BOOLEAN btsnd_hcic_qos_setup(uint16_t handle, uint8_t flags, uint8_t service_type, uint32_t token_rate, uint32_t peak, uint32_t latency, uint32_t delay_var) {
  HciCmd cmd(HCI_QOS_SETUP);
  cmd.w.le16(handle);
  cmd.w.u8(flags);
  cmd.w.u8(service_type);
  cmd.w.le32(token_rate);
  cmd.w.le32(peak);
  cmd.w.le32(latency);
  cmd.w.le32(delay_var);
  return cmd.send();
}

BOOLEAN btsnd_hcic_role_discovery(uint16_t handle) {
  HciCmd cmd(HCI_ROLE_DISCOVERY);
  cmd.w.le16(handle);
  return cmd.send();
}

// Names the link by address and not by handle, unlike most link commands here.
BOOLEAN btsnd_hcic_switch_role(const BD_ADDR bd_addr, uint8_t role) {
  HciCmd cmd(HCI_SWITCH_ROLE);
  cmd.w.bytes_reversed(bd_addr, BD_ADDR_LEN);
  cmd.w.u8(role);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_policy_set(uint16_t handle) {
  HciCmd cmd(HCI_READ_POLICY_SETTINGS);
  cmd.w.le16(handle);
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_policy_set(uint16_t handle, uint16_t settings) {
  HciCmd cmd(HCI_WRITE_POLICY_SETTINGS);
  cmd.w.le16(handle);
  cmd.w.le16(settings);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_def_policy_set() {
  HciCmd cmd(HCI_READ_DEF_POLICY_SETTINGS);
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_def_policy_set(uint16_t settings) {
  HciCmd cmd(HCI_WRITE_DEF_POLICY_SETTINGS);
  cmd.w.le16(settings);
  return cmd.send();
}

// Close to the QoS setup but not interchangeable with it: a direction byte comes before the
// service type, and the bucket size stands where the other has the peak rate.
BOOLEAN btsnd_hcic_flow_specification(uint16_t handle, uint8_t flags, uint8_t flow_direct, uint8_t service_type, uint32_t token_rate, uint32_t token_bucket_size, uint32_t peak, uint32_t latency) {
  HciCmd cmd(HCI_FLOW_SPECIFICATION);
  cmd.w.le16(handle);
  cmd.w.u8(flags);
  cmd.w.u8(flow_direct);
  cmd.w.u8(service_type);
  cmd.w.le32(token_rate);
  cmd.w.le32(token_bucket_size);
  cmd.w.le32(peak);
  cmd.w.le32(latency);
  return cmd.send();
}

BOOLEAN btsnd_hcic_sniff_sub_rate(uint16_t handle, uint16_t max_lat, uint16_t min_remote_lat, uint16_t min_local_lat) {
  HciCmd cmd(HCI_SNIFF_SUB_RATE);
  cmd.w.le16(handle);
  cmd.w.le16(max_lat);
  cmd.w.le16(min_remote_lat);
  cmd.w.le16(min_local_lat);
  return cmd.send();
}

// The mask is reversed as one 64-bit number, so the last byte of the caller's array holds bits 0
// to 7 and is sent first. The controller id picks the command flow and is not part of the command.
BOOLEAN btsnd_hcic_set_event_mask(uint8_t local_controller_id, const BT_OCTET8 event_mask) {
  HciCmd cmd(HCI_SET_EVENT_MASK);
  cmd.w.bytes_reversed(event_mask, BT_OCTET8_LEN);
  return cmd.send(local_controller_id);
}

BOOLEAN btsnd_hcic_flush(uint8_t local_controller_id, uint16_t handle) {
  HciCmd cmd(HCI_FLUSH);
  cmd.w.le16(handle);
  return cmd.send(local_controller_id);
}

BOOLEAN btsnd_hcic_read_pin_type() {
  HciCmd cmd(HCI_READ_PIN_TYPE);
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_pin_type(uint8_t type) {
  HciCmd cmd(HCI_WRITE_PIN_TYPE);
  cmd.w.u8(type);
  return cmd.send();
}

BOOLEAN btsnd_hcic_new_unit_key() {
  HciCmd cmd(HCI_CREATE_NEW_UNIT_KEY);
  return cmd.send();
}

// The layout is fixed, so an address is packed even when read_all_flag asks for every key; the
// caller must pass one in both cases.
BOOLEAN btsnd_hcic_read_stored_key(const BD_ADDR bd_addr, BOOLEAN read_all_flag) {
  HciCmd cmd(HCI_READ_STORED_LINK_KEY);
  cmd.w.bytes_reversed(bd_addr, BD_ADDR_LEN);
  cmd.w.u8(read_all_flag);
  return cmd.send();
}

// As with reading, the address is packed whether or not delete_all_flag is set.
BOOLEAN btsnd_hcic_delete_stored_key(const BD_ADDR bd_addr, BOOLEAN delete_all_flag) {
  HciCmd cmd(HCI_DELETE_STORED_LINK_KEY);
  cmd.w.bytes_reversed(bd_addr, BD_ADDR_LEN);
  cmd.w.u8(delete_all_flag);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_name() {
  HciCmd cmd(HCI_READ_LOCAL_NAME);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_conn_acc_tout(uint8_t local_controller_id) {
  HciCmd cmd(HCI_READ_CONN_ACCEPT_TOUT);
  return cmd.send(local_controller_id);
}

BOOLEAN btsnd_hcic_write_conn_acc_tout(uint8_t local_controller_id, uint16_t timeout) {
  HciCmd cmd(HCI_WRITE_CONN_ACCEPT_TOUT);
  cmd.w.le16(timeout);
  return cmd.send(local_controller_id);
}

BOOLEAN btsnd_hcic_read_page_tout() {
  HciCmd cmd(HCI_READ_PAGE_TOUT);
  return cmd.send();
}

// The timeout counts slots of 0.625 ms: 0x2000 is 8192 slots, or 5.12 seconds.
BOOLEAN btsnd_hcic_write_page_tout(uint16_t timeout) {
  HciCmd cmd(HCI_WRITE_PAGE_TOUT);
  cmd.w.le16(timeout);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_scan_enable() {
  HciCmd cmd(HCI_READ_SCAN_ENABLE);
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_scan_enable(uint8_t flag) {
  HciCmd cmd(HCI_WRITE_SCAN_ENABLE);
  cmd.w.u8(flag);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_pagescan_cfg() {
  HciCmd cmd(HCI_READ_PAGESCAN_CFG);
  return cmd.send();
}

// Interval and window are both in slots, interval first. The window may not be longer than the
// interval; that is left to the caller, as nothing is checked here.
BOOLEAN btsnd_hcic_write_pagescan_cfg(uint16_t interval, uint16_t window) {
  HciCmd cmd(HCI_WRITE_PAGESCAN_CFG);
  cmd.w.le16(interval);
  cmd.w.le16(window);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_inqscan_cfg() {
  HciCmd cmd(HCI_READ_INQUIRYSCAN_CFG);
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_inqscan_cfg(uint16_t interval, uint16_t window) {
  HciCmd cmd(HCI_WRITE_INQUIRYSCAN_CFG);
  cmd.w.le16(interval);
  cmd.w.le16(window);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_auth_enable() {
  HciCmd cmd(HCI_READ_AUTHENTICATION_ENABLE);
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_auth_enable(uint8_t flag) {
  HciCmd cmd(HCI_WRITE_AUTHENTICATION_ENABLE);
  cmd.w.u8(flag);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_encr_mode() {
  HciCmd cmd(HCI_READ_ENCRYPTION_MODE);
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_encr_mode(uint8_t mode) {
  HciCmd cmd(HCI_WRITE_ENCRYPTION_MODE);
  cmd.w.u8(mode);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_dev_class() {
  HciCmd cmd(HCI_READ_CLASS_OF_DEVICE);
  return cmd.send();
}

// The class is a 3-byte number and is reversed: 5A 02 0C goes out as 0C 02 5A.
BOOLEAN btsnd_hcic_write_dev_class(const DEV_CLASS dev_class) {
  HciCmd cmd(HCI_WRITE_CLASS_OF_DEVICE);
  cmd.w.bytes_reversed(dev_class, DEV_CLASS_LEN);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_voice_settings() {
  HciCmd cmd(HCI_READ_VOICE_SETTINGS);
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_voice_settings(uint16_t flags) {
  HciCmd cmd(HCI_WRITE_VOICE_SETTINGS);
  cmd.w.le16(flags);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_auto_flush_tout(uint16_t handle) {
  HciCmd cmd(HCI_READ_AUTO_FLUSH_TOUT);
  cmd.w.le16(handle);
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_auto_flush_tout(uint16_t handle, uint16_t timeout) {
  HciCmd cmd(HCI_WRITE_AUTO_FLUSH_TOUT);
  cmd.w.le16(handle);
  cmd.w.le16(timeout);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_num_bcast_xmit() {
  HciCmd cmd(HCI_READ_NUM_BCAST_REXMITS);
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_num_bcast_xmit(uint8_t num) {
  HciCmd cmd(HCI_WRITE_NUM_BCAST_REXMITS);
  cmd.w.u8(num);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_hold_mode_act() {
  HciCmd cmd(HCI_READ_HOLD_MODE_ACTIVITY);
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_hold_mode_act(uint8_t flags) {
  HciCmd cmd(HCI_WRITE_HOLD_MODE_ACTIVITY);
  cmd.w.u8(flags);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_tx_power(uint16_t handle, uint8_t type) {
  HciCmd cmd(HCI_READ_TRANSMIT_POWER_LEVEL);
  cmd.w.le16(handle);
  cmd.w.u8(type);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_sco_flow_enable() {
  HciCmd cmd(HCI_READ_SCO_FLOW_CTRL_ENABLE);
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_sco_flow_enable(uint8_t flag) {
  HciCmd cmd(HCI_WRITE_SCO_FLOW_CTRL_ENABLE);
  cmd.w.u8(flag);
  return cmd.send();
}

BOOLEAN btsnd_hcic_set_host_flow_ctrl(uint8_t value) {
  HciCmd cmd(HCI_SET_HC_TO_HOST_FLOW_CTRL);
  cmd.w.u8(value);
  return cmd.send();
}

// The SCO length is a single byte between 16-bit fields, so the command has 7 parameter bytes.
// Widening it would shift both packet counts.
BOOLEAN btsnd_hcic_set_host_buf_size(uint16_t acl_len, uint8_t sco_len, uint16_t acl_num, uint16_t sco_num) {
  HciCmd cmd(HCI_HOST_BUFFER_SIZE);
  cmd.w.le16(acl_len);
  cmd.w.u8(sco_len);
  cmd.w.le16(acl_num);
  cmd.w.le16(sco_num);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_link_super_tout(uint8_t local_controller_id, uint16_t handle) {
  HciCmd cmd(HCI_READ_LINK_SUPER_TOUT);
  cmd.w.le16(handle);
  return cmd.send(local_controller_id);
}

// The timeout counts slots of 0.625 ms: 0x7D00 is 32000 slots, or 20 seconds.
BOOLEAN btsnd_hcic_write_link_super_tout(uint8_t local_controller_id, uint16_t handle, uint16_t timeout) {
  HciCmd cmd(HCI_WRITE_LINK_SUPER_TOUT);
  cmd.w.le16(handle);
  cmd.w.le16(timeout);
  return cmd.send(local_controller_id);
}

BOOLEAN btsnd_hcic_read_max_iac() {
  HciCmd cmd(HCI_READ_NUM_SUPPORTED_IAC);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_cur_iac_lap() {
  HciCmd cmd(HCI_READ_CURRENT_IAC_LAP);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_page_scan_per() {
  HciCmd cmd(HCI_READ_PAGESCAN_PERIOD_MODE);
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_page_scan_per(uint8_t mode) {
  HciCmd cmd(HCI_WRITE_PAGESCAN_PERIOD_MODE);
  cmd.w.u8(mode);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_page_scan_mode() {
  HciCmd cmd(HCI_READ_PAGESCAN_MODE);
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_page_scan_mode(uint8_t mode) {
  HciCmd cmd(HCI_WRITE_PAGESCAN_MODE);
  cmd.w.u8(mode);
  return cmd.send();
}

// Sends the same command as btsnd_hcic_set_afh_channels but takes a finished map and reverses it.
// The caller's array therefore has channel 0 in its last byte, the opposite of the map built
// there.
BOOLEAN btsnd_hcic_set_afh_host_channel_class(const uint8_t* p_afhchannelmap) {
  HciCmd cmd(HCI_SET_AFH_CHANNELS);
  cmd.w.bytes_reversed(p_afhchannelmap, HCI_AFH_CHANNEL_MAP_LEN);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_inqscan_type() {
  HciCmd cmd(HCI_READ_INQSCAN_TYPE);
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_inqscan_type(uint8_t type) {
  HciCmd cmd(HCI_WRITE_INQSCAN_TYPE);
  cmd.w.u8(type);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_inquiry_mode() {
  HciCmd cmd(HCI_READ_INQUIRY_MODE);
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_inquiry_mode(uint8_t mode) {
  HciCmd cmd(HCI_WRITE_INQUIRY_MODE);
  cmd.w.u8(mode);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_pagescan_type() {
  HciCmd cmd(HCI_READ_PAGESCAN_TYPE);
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_pagescan_type(uint8_t type) {
  HciCmd cmd(HCI_WRITE_PAGESCAN_TYPE);
  cmd.w.u8(type);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_afh_channel_assessment_mode() {
  HciCmd cmd(HCI_READ_AFH_ASSESSMENT_MODE);
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_afh_channel_assessment_mode(uint8_t mode) {
  HciCmd cmd(HCI_WRITE_AFH_ASSESSMENT_MODE);
  cmd.w.u8(mode);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_ext_inquiry_response() {
  HciCmd cmd(HCI_READ_EXT_INQ_RESPONSE);
  return cmd.send();
}

BOOLEAN btsnd_hcic_refresh_encryption_key(uint16_t handle) {
  HciCmd cmd(HCI_REFRESH_ENCRYPTION_KEY);
  cmd.w.le16(handle);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_simple_pairing_mode() {
  HciCmd cmd(HCI_READ_SIMPLE_PAIRING_MODE);
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_simple_pairing_mode(uint8_t mode) {
  HciCmd cmd(HCI_WRITE_SIMPLE_PAIRING_MODE);
  cmd.w.u8(mode);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_local_oob_data() {
  HciCmd cmd(HCI_READ_LOCAL_OOB_DATA);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_inq_tx_power() {
  HciCmd cmd(HCI_READ_INQ_TX_POWER_LEVEL);
  return cmd.send();
}

// The level is signed. The cast keeps its bit pattern, so -4 goes out as 0xFC.
BOOLEAN btsnd_hcic_write_inq_tx_power(int8_t level) {
  HciCmd cmd(HCI_WRITE_INQ_TX_POWER_LEVEL);
  cmd.w.u8(static_cast<uint8_t>(level));
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_default_erroneous_data_rpt(uint8_t level) {
  HciCmd cmd(HCI_WRITE_ERRONEOUS_DATA_RPT);
  cmd.w.u8(level);
  return cmd.send();
}

BOOLEAN btsnd_hcic_enhanced_flush(uint16_t handle, uint8_t packet_type) {
  HciCmd cmd(HCI_ENHANCED_FLUSH);
  cmd.w.le16(handle);
  cmd.w.u8(packet_type);
  return cmd.send();
}

BOOLEAN btsnd_hcic_send_keypress_notif(const BD_ADDR bd_addr, uint8_t notif) {
  HciCmd cmd(HCI_SEND_KEYPRESS_NOTIF);
  cmd.w.bytes_reversed(bd_addr, BD_ADDR_LEN);
  cmd.w.u8(notif);
  return cmd.send();
}

// The second mask uses the same byte order as the first: the array is reversed, with the lowest
// bits in its last byte.
BOOLEAN btsnd_hcic_set_event_mask_page_2(uint8_t local_controller_id, const BT_OCTET8 event_mask) {
  HciCmd cmd(HCI_SET_EVENT_MASK_PAGE_2);
  cmd.w.bytes_reversed(event_mask, BT_OCTET8_LEN);
  return cmd.send(local_controller_id);
}

BOOLEAN btsnd_hcic_read_local_ver(uint8_t local_controller_id) {
  HciCmd cmd(HCI_READ_LOCAL_VERSION_INFO);
  return cmd.send(local_controller_id);
}

BOOLEAN btsnd_hcic_read_local_supported_cmds(uint8_t local_controller_id) {
  HciCmd cmd(HCI_READ_LOCAL_SUPPORTED_CMDS);
  return cmd.send(local_controller_id);
}

BOOLEAN btsnd_hcic_read_local_features() {
  HciCmd cmd(HCI_READ_LOCAL_FEATURES);
  return cmd.send();
}

// Asks about the local controller, so just the page number is sent; the remote variant puts a
// handle before it.
BOOLEAN btsnd_hcic_read_local_ext_features(uint8_t page_num) {
  HciCmd cmd(HCI_READ_LOCAL_EXT_FEATURES);
  cmd.w.u8(page_num);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_buffer_size() {
  HciCmd cmd(HCI_READ_BUFFER_SIZE);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_country_code() {
  HciCmd cmd(HCI_READ_COUNTRY_CODE);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_bd_addr() {
  HciCmd cmd(HCI_READ_BD_ADDR);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_fail_contact_count(uint8_t local_controller_id, uint16_t handle) {
  HciCmd cmd(HCI_READ_FAILED_CONTACT_COUNT);
  cmd.w.le16(handle);
  return cmd.send(local_controller_id);
}

BOOLEAN btsnd_hcic_reset_fail_contact_count(uint8_t local_controller_id, uint16_t handle) {
  HciCmd cmd(HCI_RESET_FAILED_CONTACT_COUNT);
  cmd.w.le16(handle);
  return cmd.send(local_controller_id);
}

BOOLEAN btsnd_hcic_get_link_quality(uint16_t handle) {
  HciCmd cmd(HCI_GET_LINK_QUALITY);
  cmd.w.le16(handle);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_rssi(uint16_t handle) {
  HciCmd cmd(HCI_READ_RSSI);
  cmd.w.le16(handle);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_afh_channel_map(uint16_t handle) {
  HciCmd cmd(HCI_READ_AFH_CH_MAP);
  cmd.w.le16(handle);
  return cmd.send();
}

// The handle is packed for either clock, since its two bytes come before the selector and the
// layout does not change.
BOOLEAN btsnd_hcic_read_clock(uint16_t handle, uint8_t which_clock) {
  HciCmd cmd(HCI_READ_CLOCK);
  cmd.w.le16(handle);
  cmd.w.u8(which_clock);
  return cmd.send();
}

BOOLEAN btsnd_hcic_read_loopback_mode() {
  HciCmd cmd(HCI_READ_LOOPBACK_MODE);
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_loopback_mode(uint8_t mode) {
  HciCmd cmd(HCI_WRITE_LOOPBACK_MODE);
  cmd.w.u8(mode);
  return cmd.send();
}

BOOLEAN btsnd_hcic_enable_test_mode() {
  HciCmd cmd(HCI_ENABLE_DEV_UNDER_TEST_MODE);
  return cmd.send();
}

BOOLEAN btsnd_hcic_write_simp_pair_debug_mode(uint8_t debug_mode) {
  HciCmd cmd(HCI_WRITE_SIMP_PAIR_DEBUG_MODE);
  cmd.w.u8(debug_mode);
  return cmd.send();
}

// Even this empty command takes a pool buffer and goes through the command flow like the others,
// so it too returns FALSE when the pool is empty.
BOOLEAN btsnd_hcic_nop() {
  HciCmd cmd(HCI_COMMAND_NONE);
  return cmd.send();
}
