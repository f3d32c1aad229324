// Imaging engine frame: the control block, the operation and service tables,
// the API functions (which copy their records into messages for the stack
// task) and the dispatch of those messages to the role blocks.
#include <cstddef>
#include <cstring>

#include "kernel/gki.h"
#include "stack/bip/bip_int.h"
#include "stack/bip/bip_roles.h"
#include "stack/bip/bip_trace.h"
#include "stack/btu/btu.h"

// Turns API calls into messages and hands them to the role block they concern, so that the work is
// done in the stack task and not in the caller's context. GET and PUT operations pass through
// post_op, which finds the table row, checks permission and copies the record with what it points
// to; the plain start, stop and abort calls pass through post_rec. The event word carries block
// and command, and bip_proc_btu_event decodes it on the other side. bip_cb is shared between both
// sides: the API reads service, functions and the responder's OBEX handle from it. BIP_Init has to
// run first because it wipes everything, including the file callbacks.
bip_cb_t bip_cb;

// OBEX targets of the imaging services (Basic Imaging Profile 1.0, 4.3).
const bip_target bip_target_servers[9] = {
    {{0}, 0, 0},
    {{0xE3, 0x3D, 0x95, 0x45, 0x83, 0x74, 0x4A, 0xD7, 0x9E, 0xC5, 0xC1, 0x6B, 0xE3, 0x1E, 0xDE, 0x8E}, 0x0F, 0x0000F},
    {{0x8E, 0xE9, 0xB3, 0xD0, 0x46, 0x08, 0x11, 0xD5, 0x84, 0x1A, 0x00, 0x02, 0xA5, 0x32, 0x5B, 0x4E}, 0x10, 0x007E1},
    {{0x92, 0x35, 0x33, 0x50, 0x46, 0x08, 0x11, 0xD5, 0x84, 0x1A, 0x00, 0x02, 0xA5, 0x32, 0x5B, 0x4E}, 0x20, 0x10801},
    {{0x94, 0x01, 0x26, 0xC0, 0x46, 0x08, 0x11, 0xD5, 0x84, 0x1A, 0x00, 0x02, 0xA5, 0x32, 0x5B, 0x4E}, 0x40, 0x12000},
    {{0x94, 0x7E, 0x74, 0x20, 0x46, 0x08, 0x11, 0xD5, 0x84, 0x1A, 0x00, 0x02, 0xA5, 0x32, 0x5B, 0x4E}, 0x80, 0x041C0},
    {{0x94, 0xC7, 0xCD, 0x20, 0x46, 0x08, 0x11, 0xD5, 0x84, 0x1A, 0x00, 0x02, 0xA5, 0x32, 0x5B, 0x4E}, 0x100, 0x0003B},
    {{0x8E, 0x61, 0xF9, 0x5D, 0x1A, 0x79, 0x11, 0xD4, 0x8E, 0xA4, 0x00, 0x80, 0x5F, 0x9B, 0x98, 0x34}, 0, 0x01000},
    {{0x8E, 0x61, 0xF9, 0x5E, 0x1A, 0x79, 0x11, 0xD4, 0x8E, 0xA4, 0x00, 0x80, 0x5F, 0x9B, 0x98, 0x34}, 0, 0x007E1},
};

// The row index is the operation code that get_row takes, so rows can't be reordered. Each event
// pair is indexed by role: img-partial has {255, 16} and {14, 255}, so only block 2 may request it
// and only block 1 may serve it, while img-monitoring is limited to blocks 0 and 3.
const bip_get_op bip_get_op_array[] = {
    {nullptr, 0, 0, 0, {255, 255}, {255, 255}},
    {"x-bt/img-capabilities", BIP_FN_GET_CAPS, 0, sizeof(bip_img_caps), {10, 10}, {8, 8}},
    {"x-bt/img-listing", BIP_FN_GET_LIST, sizeof(bip_list_req), sizeof(bip_list_answer), {11, 11}, {9, 9}},
    {"x-bt/img-properties", BIP_FN_GET_PROPS, sizeof(bip_img_hdl), sizeof(bip_props_answer), {12, 12}, {10, 10}},
    {"x-bt/img-img", BIP_FN_GET_IMG, sizeof(bip_img_req), sizeof(bip_file_answer), {13, 13}, {11, 11}},
    {"x-bt/img-thm", BIP_FN_GET_THM, sizeof(bip_thm_req), sizeof(bip_file_answer), {14, 14}, {12, 12}},
    {"x-bt/img-attachment", BIP_FN_GET_ATT, sizeof(bip_att_req), sizeof(bip_file_answer), {15, 15}, {13, 13}},
    {"x-bt/img-partial", BIP_FN_GET_PARTIAL, sizeof(bip_partial_req), sizeof(bip_file_answer), {255, 16}, {14, 255}},
    {"x-bt/img-monitoring", BIP_FN_GET_MONITOR, sizeof(bip_monitor_req), sizeof(bip_monitor_answer), {16, 255},
     {255, 16}},
    {"x-bt/img-status", BIP_FN_GET_STATUS, 0, sizeof(bip_code), {17, 255}, {255, 17}},
    {nullptr, 0, 0, 0, {255, 255}, {255, 255}},
};

// The row index is the operation code minus 0x80. Two rows share the type "x-bt/img-img", one
// storing and one deleting an image, so the type string alone does not identify a row; the
// function bit does.
const bip_put_op bip_put_op_array[] = {
    {"x-bt/img-img", BIP_FN_PUT_IMG, sizeof(bip_put_img_req), sizeof(bip_hdl_code), 18},
    {"x-bt/img-thm", BIP_FN_PUT_THM, sizeof(bip_put_thm_req), sizeof(bip_code), 19},
    {"x-bt/img-attachment", BIP_FN_PUT_ATT, sizeof(bip_put_att_req), sizeof(bip_code), 20},
    {"x-bt/img-display", BIP_FN_DISPLAY, sizeof(bip_display_req), sizeof(bip_hdl_code), 21},
    {"x-bt/img-img", BIP_FN_DEL_IMG, sizeof(bip_img_hdl), sizeof(bip_code), 15},
    {"x-bt/img-print", BIP_FN_START_PRINT, sizeof(bip_print_req), sizeof(bip_code), 22},
    {"x-bt/img-archive", BIP_FN_START_ARCHIVE, sizeof(bip_service_id), sizeof(bip_code), 23},
    {nullptr, 0, 0, 0, 0},
};

void BIP_Init() {
  std::memset(&bip_cb, 0, sizeof(bip_cb));
  BIP_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
  // Has to follow the memset, which would leave 0 in the descriptors instead of -1.
  bip_cb.blk0.fd = bip_cb.blk1.fd = bip_cb.blk2.fd = bip_cb.blk3.fd = -1;
  // Each base equals the block number shifted left by 6, the same position the block takes in a
  // message event.
  bip_cb.blk0.evt_base = 0x00;
  bip_cb.blk1.evt_base = 0x40;
  bip_cb.blk2.evt_base = 0x80;
  bip_cb.blk3.evt_base = 0xC0;
}

void BIP_SetFsCbacks(bip_fs_open p_open, bip_fs_close p_close, bip_fs_read p_read, bip_fs_write p_write,
                     bip_fs_seek p_seek) {
  // The pointers are stored directly and not by message, so they are in place as soon as the call
  // returns. A later BIP_Init clears them again.
  bip_cb.p_open = p_open;
  bip_cb.p_close = p_close;
  bip_cb.p_read = p_read;
  bip_cb.p_write = p_write;
  bip_cb.p_seek = p_seek;
}

namespace {

// Allocates a message with room for the record and extra bytes behind it.
bip_msg* bip_alloc(uint8_t block, uint8_t cmd, uint16_t layer_specific, size_t rec_len) {
  // Record and message share one buffer, so a single free releases both. Only the head is zeroed
  // below; the record area holds whatever was in the buffer until the caller fills it.
  auto* m = static_cast<bip_msg*>(GKI_getbuf(static_cast<uint32_t>(sizeof(bip_msg) + rec_len)));
  if (!m) return nullptr;
  std::memset(m, 0, sizeof(bip_msg));
  // For example, BIP_API_PUT (13) for block 3 gives 0x6300 | 0xC0 | 0x0D = 0x63CD, which
  // bip_proc_btu_event splits back into block 3 and command 13.
  m->hdr.event = static_cast<uint16_t>(BIP_MSG_CLASS | (block << 6) | cmd);
  m->hdr.len = sizeof(bip_msg);
  m->hdr.layer_specific = layer_specific;
  // A null p_data tells the receiver that no record came along.
  m->p_data = rec_len ? reinterpret_cast<uint8_t*>(m + 1) : nullptr;
  return m;
}

uint8_t bip_send(bip_msg* m) {
  // The message belongs to the stack task from here on, so the caller must not touch it again.
  // BIP_API_OK means only that it was queued; the outcome of the operation is not known yet.
  GKI_send_msg(BTU_TASK, 0, m);
  return BIP_API_OK;
}

uint8_t post_rec(uint8_t block, uint8_t cmd, uint16_t ls, const void* p_rec, size_t len) {
  // The copy is flat: a pointer inside the record would still point to the caller's memory.
  // Records that need their targets copied go through post_op or BIP_Auth instead.
  bip_msg* m = bip_alloc(block, cmd, ls, p_rec ? len : 0);
  if (!m) return BIP_API_NO_BUF;
  if (p_rec && len) std::memcpy(m->p_data, p_rec, len);
  return bip_send(m);
}

// The bounds leave out the empty rows at both ends of the table, so a row returned here has a type
// and a function bit.
const bip_get_op* get_row(uint8_t op) { return (op >= 1 && op <= 9) ? &bip_get_op_array[op] : nullptr; }
const bip_put_op* put_row(uint8_t op) { return (op >= 0x80 && op <= 0x86) ? &bip_put_op_array[op - 0x80] : nullptr; }

// Copies n elements of size sz from src behind the record at *p_at.
template <typename T>
void copy_behind(uint8_t*& p_at, T*& ptr, size_t n) {
  // A null pointer or a zero count copies nothing and leaves ptr as it was. With a zero count it
  // may therefore still hold the caller's address, and readers must go by the count.
  if (!ptr || !n) return;
  std::memcpy(p_at, ptr, n * sizeof(T));
  // Redirects the pointer in the copied record to the copy inside the message. The position then
  // moves on by the padded size, so three elements of 6 bytes take 24 bytes and not 18; the size
  // computed in post_op has to use the same rounding.
  ptr = reinterpret_cast<T*>(p_at);
  p_at += (n * sizeof(T) + 7) & ~size_t(7);
}

// Rounds up to a multiple of 8, for example 20 to 24, while 24 stays 24.
size_t pad8(size_t n) { return (n + 7) & ~size_t(7); }

// Posts a GET or PUT request (client) or answer (server) after the
// permission check.
uint8_t post_op(uint8_t handle, uint8_t op, const void* p_rec, bool is_get, bool to_server) {
  if (handle < BIP_HDL_INITIATOR || handle > BIP_HDL_RESPONDER) return BIP_API_BAD_ARG;
  const bool client_handle = handle == BIP_HDL_INITIATOR || handle == BIP_HDL_REF_CLIENT;
  uint16_t rec_size;
  uint32_t bit;
  if (is_get) {
    const bip_get_op* row = get_row(op);
    if (!row) return BIP_API_BAD_ARG;
    bit = row->bit;
    // The handle's side decides the size: a client sends the request record, a server the answer
    // record.
    rec_size = client_handle ? row->cl_req_size : row->sr_ans_size;
  } else if (op == BIP_OP_PUT_FILE && to_server) {
    // This answer has no table row: it carries an optional file name instead of a record, so there
    // is no function bit to check and p_rec may be null.
    bit = 0;
    rec_size = 0;
  } else {
    const bip_put_op* row = put_row(op);
    if (!row) return BIP_API_BAD_ARG;
    bit = row->bit;
    rec_size = client_handle ? row->cl_req_size : row->sr_ans_size;
  }
  // The check uses the block's state at the time of the call. A client or reference server block
  // with service 0 has no permitted functions, so operations with a bit are refused until a
  // service is set.
  if (bit && !(bip_permitted_functions(handle) & bit)) return BIP_API_BAD_ARG;
  if (rec_size && !p_rec) return BIP_API_BAD_ARG;
  // The block the message goes to.
  uint8_t block;
  if (to_server)
    block = (handle == BIP_HDL_REF_CLIENT || handle == BIP_HDL_RESPONDER) ? BIP_BLK_RESPONDER : BIP_BLK_REF_SERVER;
  else
    block = (handle == BIP_HDL_REF_CLIENT || handle == BIP_HDL_RESPONDER) ? BIP_BLK_REF_CLIENT : BIP_BLK_INITIATOR;

  if (op == BIP_OP_PUT_FILE) {  // a file name string, or nothing
    const char* name = static_cast<const char*>(p_rec);
    // Longer names are cut to BIP_NAME_SIZE - 1 characters, and the terminator is added by hand
    // below because the copy leaves it out. A null name yields a message without data, whereas an
    // empty one yields a single zero byte.
    const size_t n = name ? strnlen(name, BIP_NAME_SIZE - 1) : 0;
    bip_msg* m = bip_alloc(block, is_get ? BIP_API_GET : BIP_API_PUT, op, name ? n + 1 : 0);
    if (!m) return BIP_API_NO_BUF;
    if (name) {
      std::memcpy(m->p_data, name, n);
      static_cast<char*>(m->p_data)[n] = '\0';
    }
    return bip_send(m);
  }
  if (!is_get && op == BIP_OP_PUT_DISPLAY && client_handle) {
    const auto* d = static_cast<const bip_display_req*>(p_rec);
    if (d->param < 1 || d->param > 4) return BIP_API_BAD_ARG;
  }

  // Extra bytes for what the record points to.
  size_t extra = 0;
  // Padding the record makes the data behind it start at a multiple of 8 from the record's start,
  // whatever the record's size.
  const size_t base = pad8(rec_size);
  if (is_get && client_handle && op == BIP_OP_GET_IMG) {
    if (static_cast<const bip_img_req*>(p_rec)->p_desc) extra = sizeof(bip_img_desc);
  } else if (!is_get && client_handle && op == BIP_OP_PUT_DISPLAY) {
    if (static_cast<const bip_display_req*>(p_rec)->p_handle) extra = BIP_IMG_HDL_SIZE;
  } else if (is_get && !client_handle) {
    // Sizes the buffer for the copies made after the allocation, so both switches must be changed
    // together. The counts are used even when the matching pointer is null, which only reserves
    // room that stays unused.
    switch (op) {
      case BIP_OP_GET_CAPS: {
        const auto* c = static_cast<const bip_img_caps*>(p_rec);
        extra = pad8(size_t(c->num_img_fmts) * sizeof(bip_img_desc)) + pad8(size_t(c->num_att_fmts) * sizeof(bip_att_fmt));
        break;
      }
      case BIP_OP_GET_LIST:
        extra = pad8(size_t(static_cast<const bip_list_answer*>(p_rec)->num_entries) * sizeof(bip_list_entry));
        break;
      case BIP_OP_GET_PROPS: {
        const auto* p = &static_cast<const bip_props_answer*>(p_rec)->props;
        extra = pad8(size_t(p->num_variants) * sizeof(bip_img_desc)) + pad8(size_t(p->num_atts) * sizeof(bip_prop_att));
        break;
      }
      case BIP_OP_GET_MONITOR:
        // Reserved whether or not the answer has a handle; the copy below is made only when
        // p_handle is set.
        extra = BIP_IMG_HDL_SIZE;
        break;
      default: break;
    }
  }
  // An operation without a fixed record, such as a client's capabilities or status request, is
  // sent without data even if the caller passed a pointer.
  bip_msg* m = bip_alloc(block, is_get ? BIP_API_GET : BIP_API_PUT, op, rec_size ? base + extra : 0);
  if (!m) return BIP_API_NO_BUF;
  if (!rec_size) return bip_send(m);
  // Copies the pointers too, and these still refer to the caller's memory. The steps below replace
  // them with addresses inside the message, because the caller may release its data once the call
  // returns.
  std::memcpy(m->p_data, p_rec, rec_size);
  uint8_t* at = static_cast<uint8_t*>(m->p_data) + base;
  if (is_get && client_handle && op == BIP_OP_GET_IMG) {
    copy_behind(at, static_cast<bip_img_req*>(m->p_data)->p_desc, 1);
  } else if (!is_get && client_handle && op == BIP_OP_PUT_DISPLAY) {
    auto* d = static_cast<bip_display_req*>(m->p_data);
    if (d->p_handle) {
      // Copies the full field and not just up to the terminator, so the caller's handle buffer
      // must be BIP_IMG_HDL_SIZE bytes long even for a short handle. The last byte is then forced
      // to zero so that the copy always ends.
      std::memcpy(at, d->p_handle, BIP_IMG_HDL_SIZE);
      at[BIP_IMG_HDL_SIZE - 1] = '\0';
      d->p_handle = reinterpret_cast<char*>(at);
    }
  } else if (is_get && !client_handle) {
    switch (op) {
      case BIP_OP_GET_CAPS: {
        auto* c = static_cast<bip_img_caps*>(m->p_data);
        // The two arrays are laid out one after the other, as at moves on with each copy. Their
        // order is free, since the record's pointers say where each one lies.
        copy_behind(at, c->p_img_fmts, c->num_img_fmts);
        copy_behind(at, c->p_att_fmts, c->num_att_fmts);
        // A count without an array is reset, so that the stack task does not walk a null pointer.
        if (!c->p_img_fmts) c->num_img_fmts = 0;
        if (!c->p_att_fmts) c->num_att_fmts = 0;
        break;
      }
      case BIP_OP_GET_LIST: {
        auto* l = static_cast<bip_list_answer*>(m->p_data);
        copy_behind(at, l->p_entries, l->num_entries);
        if (!l->p_entries) l->num_entries = 0;
        break;
      }
      case BIP_OP_GET_PROPS: {
        auto* p = &static_cast<bip_props_answer*>(m->p_data)->props;
        copy_behind(at, p->p_variants, p->num_variants);
        copy_behind(at, p->p_atts, p->num_atts);
        if (!p->p_variants) p->num_variants = 0;
        if (!p->p_atts) p->num_atts = 0;
        break;
      }
      case BIP_OP_GET_MONITOR: {
        auto* a = static_cast<bip_monitor_answer*>(m->p_data);
        if (a->p_handle) {
          std::memcpy(at, a->p_handle, BIP_IMG_HDL_SIZE);
          at[BIP_IMG_HDL_SIZE - 1] = '\0';
          a->p_handle = reinterpret_cast<char*>(at);
        }
        break;
      }
      default: break;
    }
  }
  return bip_send(m);
}

}  // namespace

void bip_send_to_btu(void* p_msg) { GKI_send_msg(BTU_TASK, 0, p_msg); }

uint32_t bip_permitted_functions(uint8_t handle) {
  switch (handle) {
    case BIP_HDL_INITIATOR:
      // The application's functions are cut down to what the connected service allows: with all
      // bits enabled and service 2, 0x007E1 remains. The bound keeps the index within the nine
      // table rows.
      return bip_cb.blk0.service <= 8 ? bip_cb.blk0.functions & bip_target_servers[bip_cb.blk0.service].functions : 0;
    case BIP_HDL_REF_CLIENT:
      return bip_cb.blk2.service <= 8 ? bip_cb.blk2.functions & bip_target_servers[bip_cb.blk2.service].functions : 0;
    case BIP_HDL_REF_SERVER:
      return bip_cb.blk1.service <= 8 ? bip_cb.blk1.functions & bip_target_servers[bip_cb.blk1.service].functions : 0;
    case BIP_HDL_RESPONDER:
      // The responder's functions are taken as they are, without the mask of a service.
      return bip_cb.blk3.functions;
    default:
      return 0;
  }
}

void bip_post(uint8_t block, uint8_t cmd, uint16_t layer_specific, const void* p_rec, uint16_t rec_len) {
  // There is no result for the caller: when no buffer is available, the message is dropped and
  // only the trace shows it.
  if (post_rec(block, cmd, layer_specific, p_rec, rec_len) != BIP_API_OK)
    BIP_TRACE_ERROR("bip_post: no buffer for command %u of block %u", cmd, block);
}

uint8_t BIP_StartInitiator(const bip_ip_start_rec* p_rec) {
  if (!p_rec) return BIP_API_BAD_ARG;
  return post_rec(BIP_BLK_INITIATOR, BIP_API_START, 0, p_rec, sizeof(*p_rec));
}
uint8_t BIP_StopInitiator() { return post_rec(BIP_BLK_INITIATOR, BIP_API_STOP, 0, nullptr, 0); }
uint8_t BIP_StartRefService(const bip_ref_srv_rec* p_rec) {
  if (!p_rec) return BIP_API_BAD_ARG;
  return post_rec(BIP_BLK_REF_SERVER, BIP_API_START, 0, p_rec, sizeof(*p_rec));
}
uint8_t BIP_StopRefService() { return post_rec(BIP_BLK_REF_SERVER, BIP_API_STOP, 0, nullptr, 0); }
uint8_t BIP_StartResponder(const bip_rp_start_rec* p_rec) {
  if (!p_rec) return BIP_API_BAD_ARG;
  return post_rec(BIP_BLK_RESPONDER, BIP_API_START, 0, p_rec, sizeof(*p_rec));
}
uint8_t BIP_StopResponder() { return post_rec(BIP_BLK_RESPONDER, BIP_API_STOP, 0, nullptr, 0); }

uint8_t BIP_Close(uint8_t handle) {
  if (handle != BIP_HDL_REF_SERVER && handle != BIP_HDL_RESPONDER) return BIP_API_BAD_ARG;
  // The value itself is a filler byte that makes p_data non-null. That sets this STOP apart from
  // the one sent by BIP_StopRefService and BIP_StopResponder, which carry no record.
  const uint8_t one = 1;
  return post_rec(static_cast<uint8_t>(handle - 4), BIP_API_STOP, 0, &one, 1);
}

uint8_t BIP_ConRefService(const bip_ref_con_rec* p_rec) {
  if (!p_rec) return BIP_API_BAD_ARG;
  BD_ADDR peer;
  // The peer address is taken from the responder's OBEX connection, so the reference connection
  // can only be requested while that one exists. Otherwise the call ends with BIP_API_NO_BUF, as
  // it does when memory runs out.
  if (!bip_cb.blk3.obx_hdl || OBX_GetPeerAddr(bip_cb.blk3.obx_hdl, peer) == 0) return BIP_API_NO_BUF;
  bip_msg* m = bip_alloc(BIP_BLK_REF_CLIENT, BIP_API_START, 0, sizeof(BD_ADDR) + sizeof(*p_rec));
  if (!m) return BIP_API_NO_BUF;
  std::memcpy(m->p_data, peer, sizeof(BD_ADDR));
  // The record follows the address directly, without padding, so the receiver has to look for it
  // at offset sizeof(BD_ADDR).
  std::memcpy(static_cast<uint8_t*>(m->p_data) + sizeof(BD_ADDR), p_rec, sizeof(*p_rec));
  return bip_send(m);
}
uint8_t BIP_DisconRefService() { return post_rec(BIP_BLK_REF_CLIENT, BIP_API_STOP, 0, nullptr, 0); }

uint8_t BIP_Auth(uint8_t handle, const bip_auth_rec* p_auth) {
  if (handle < BIP_HDL_INITIATOR || handle > BIP_HDL_RESPONDER) return BIP_API_NO_BUF;
  // Starting from an empty record lets a null p_auth through as a message without password and
  // user id. Lengths without a pointer are reset first, because they determine the buffer size and
  // the copies.
  bip_auth_rec rec{};
  if (p_auth) rec = *p_auth;
  if (!rec.p_password) rec.password_len = 0;
  if (!rec.p_userid) rec.userid_len = 0;
  bip_msg* m = bip_alloc(static_cast<uint8_t>(handle - 4), BIP_API_AUTH, 0,
                         sizeof(rec) + size_t(rec.password_len) + rec.userid_len);
  if (!m) return BIP_API_NO_BUF;
  auto* out = static_cast<bip_auth_rec*>(m->p_data);
  *out = rec;
  // The password comes first and the user id right behind it. With 4 and 3 bytes, the buffer has 7
  // bytes after the record and the user id starts at offset 4. The lengths, not terminators, mark
  // the ends.
  uint8_t* at = reinterpret_cast<uint8_t*>(out + 1);
  if (rec.password_len) {
    std::memcpy(at, rec.p_password, rec.password_len);
    out->p_password = at;
    at += rec.password_len;
  }
  if (rec.userid_len) {
    std::memcpy(at, rec.p_userid, rec.userid_len);
    out->p_userid = at;
  }
  return bip_send(m);
}

uint8_t BIP_GetRequest(uint8_t handle, uint8_t op, const void* p_rec) { return post_op(handle, op, p_rec, true, false); }
uint8_t BIP_PutRequest(uint8_t handle, uint8_t op, const void* p_rec) {
  // Naming a file is only possible as the answer to a PUT, through BIP_PutResponse.
  if (op == BIP_OP_PUT_FILE) return BIP_API_BAD_ARG;
  return post_op(handle, op, p_rec, false, false);
}
uint8_t BIP_GetResponse(uint8_t handle, uint8_t op, const void* p_rec) { return post_op(handle, op, p_rec, true, true); }
uint8_t BIP_PutResponse(uint8_t handle, uint8_t op, const void* p_rec) { return post_op(handle, op, p_rec, false, true); }

uint8_t BIP_AbortRequest(uint8_t handle) {
  // Only the client roles issue requests, so only their handles can abort one.
  if (handle != BIP_HDL_INITIATOR && handle != BIP_HDL_REF_CLIENT) return BIP_API_BAD_HANDLE;
  return post_rec(static_cast<uint8_t>(handle - 4), BIP_API_ABORT, 0, nullptr, 0);
}

// Returns 0 both for an unknown handle and for a block that has no service set.
uint8_t BIP_CheckService(uint8_t handle) {
  switch (handle) {
    case BIP_HDL_INITIATOR: return bip_cb.blk0.service;
    case BIP_HDL_REF_SERVER: return bip_cb.blk1.service;
    case BIP_HDL_REF_CLIENT: return bip_cb.blk2.service;
    case BIP_HDL_RESPONDER: return bip_cb.blk3.service;
    default: return 0;
  }
}

void bip_proc_btu_event(BT_HDR* p_msg) {
  auto* m = reinterpret_cast<bip_msg*>(p_msg);
  const uint8_t block = bip_msg_block(p_msg->event);
  const uint8_t cmd = bip_msg_cmd(p_msg->event);
  BIP_TRACE_DEBUG("bip_proc_btu_event 0x%04x", p_msg->event);
  // Start commands bypass the state machines and go to a function of their own for each role,
  // since each role sends a different start record.
  if (cmd == BIP_API_START) {
    switch (block) {
      case BIP_BLK_INITIATOR: bip_ip_start(m); break;
      case BIP_BLK_REF_SERVER: bip_is_start(m); break;
      case BIP_BLK_REF_CLIENT: bip_rs_start(m); break;
      default: bip_rp_start(m); break;
    }
    return;
  }
  // Blocks 0 and 2 share the client layout and blocks 1 and 3 the server layout, so two machines
  // serve four roles. The message is not freed here.
  if (block == BIP_BLK_INITIATOR || block == BIP_BLK_REF_CLIENT)
    bip_cl_sm_execute(block == BIP_BLK_INITIATOR ? &bip_cb.blk0 : &bip_cb.blk2, cmd, m);
  else
    bip_sr_sm_execute(block == BIP_BLK_REF_SERVER ? &bip_cb.blk1 : &bip_cb.blk3, cmd, m);
}
