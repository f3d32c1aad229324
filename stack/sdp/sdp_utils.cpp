// Data element encoding and decoding shared by the server, the client and
// the local database; channel blocks; error responses.
#include <algorithm>
#include <cstring>

#include "decoders/ksv_disp.h"
#include "stack/btu/btu.h"
#include "stack/sdp/sdp_int.h"
#include "stack/sdp/sdp_trace.h"

// Bytes are in transmission order. A short UUID fills the first four bytes: 0x1101 becomes 00 00
// 11 01 followed by the last twelve bytes here.
const uint8_t sdp_base_uuid[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

// ---------------------------------------------------------------- channel blocks

sdp_ccb* sdpu_allocate_ccb() {
  // The idle state is the only mark of a free block, so the caller must move the block out of idle
  // before another allocation can pick it again.
  for (auto& ccb : sdp_cb.ccb) {
    if (ccb.con_state == SDP_STATE_IDLE) {
      // The reset clears leftovers of the previous connection and must come before the timer
      // parameter is set, or it would wipe it.
      ccb = sdp_ccb{};
      ccb.timer_entry.param = reinterpret_cast<uintptr_t>(&ccb);
      return &ccb;
    }
  }
  return nullptr;
}

// Release leaves connection_id in the block, so the idle test is what keeps an old channel id from
// matching.
sdp_ccb* sdpu_find_ccb_by_cid(uint16_t cid) {
  for (auto& ccb : sdp_cb.ccb)
    if (ccb.con_state != SDP_STATE_IDLE && ccb.connection_id == cid) return &ccb;
  return nullptr;
}

sdp_ccb* sdpu_find_ccb_by_db(const sdp_discovery_db* p_db) {
  // Without this test a null argument would match an active block that has no discovery database.
  if (!p_db) return nullptr;
  for (auto& ccb : sdp_cb.ccb)
    if (ccb.con_state != SDP_STATE_IDLE && ccb.p_db == p_db) return &ccb;
  return nullptr;
}

// Stops the timer first, so that it does not stay armed for a block that is already free. p_ccb
// must not be null.
void sdpu_release_ccb(sdp_ccb* p_ccb) {
  btu_stop_timer(&p_ccb->timer_entry);
  p_ccb->con_state = SDP_STATE_IDLE;
  p_ccb->is_attr_search = 0;
  if (p_ccb->rsp_list) {
    SDP_TRACE_DEBUG("releasing SDP rsp_list");
    GKI_freebuf(p_ccb->rsp_list);
    // Clearing the pointer keeps a second release from freeing the same buffer again.
    p_ccb->rsp_list = nullptr;
  }
}

// ---------------------------------------------------------------- attribute entries

namespace {

// Only these five lengths have a size code of their own; any other length, 0 included, needs a
// separate length byte.
uint8_t size_index_for(uint32_t len) {
  switch (len) {
    case 1: return SIZE_ONE_BYTE;
    case 2: return SIZE_TWO_BYTES;
    case 4: return SIZE_FOUR_BYTES;
    case 8: return SIZE_EIGHT_BYTES;
    case 16: return SIZE_SIXTEEN_BYTES;
    default: return SIZE_IN_NEXT_BYTE;
  }
}

// Strings, URLs and sequences take a length byte even when their length has a size code: a 4-byte
// text needs two header bytes, a 4-byte integer one.
bool has_one_byte_len(uint8_t type, uint32_t len) {
  return type == TEXT_STR_DESC_TYPE || type == DATA_ELE_SEQ_DESC_TYPE || type == DATA_ELE_ALT_DESC_TYPE ||
         type == URL_DESC_TYPE || size_index_for(len) == SIZE_IN_NEXT_BYTE;
}

}  // namespace

// Must agree byte for byte with sdpu_build_attrib_entry. The id takes 3 bytes and the value header
// 1 or 2, so a 2-byte integer gives 3 + 1 + 2 = 6 and a 2-byte text 3 + 2 + 2 = 7.
uint16_t sdpu_get_attrib_entry_len(const sdp_local_attr* p_attr) {
  return static_cast<uint16_t>(p_attr->len + (has_one_byte_len(p_attr->type, p_attr->len) ? 5 : 4));
}

// Writes id and value as two consecutive elements and returns the position behind them. There is
// no bounds check: p_out needs sdpu_get_attrib_entry_len bytes of room.
uint8_t* sdpu_build_attrib_entry(uint8_t* p_out, const sdp_local_record* p_rec, const sdp_local_attr* p_attr) {
  *p_out++ = (UINT_DESC_TYPE << 3) | SIZE_TWO_BYTES;
  *p_out++ = static_cast<uint8_t>(p_attr->id >> 8);
  *p_out++ = static_cast<uint8_t>(p_attr->id);
  if (has_one_byte_len(p_attr->type, p_attr->len)) {
    // The database never stores such a value above 255 bytes.
    *p_out++ = static_cast<uint8_t>((p_attr->type << 3) | SIZE_IN_NEXT_BYTE);
    *p_out++ = static_cast<uint8_t>(p_attr->len);
  } else {
    *p_out++ = static_cast<uint8_t>((p_attr->type << 3) | size_index_for(p_attr->len));
  }
  std::memcpy(p_out, p_rec->attr_pad + p_attr->value_off, p_attr->len);
  return p_out + p_attr->len;
}

// Sends one entry over several responses, with *p_offset counting the bytes already written. For
// an entry of 20 bytes and room for 12, the first call writes 12 and sets the offset to 12; the
// next writes the remaining 8 if they fit.
uint8_t* sdpu_build_partial_attrib_entry(uint8_t* p_out, const sdp_local_record* p_rec, const sdp_local_attr* p_attr,
                                         uint16_t room, uint16_t* p_offset) {
  uint16_t entry_len = sdpu_get_attrib_entry_len(p_attr);
  // The size test protects scratch, which receives the whole entry whatever the room. When either
  // test holds, nothing is written and the offset stays as it is.
  if (entry_len > SDP_MAX_PARTIAL_ENTRY || *p_offset >= entry_len) return p_out;
  uint8_t scratch[SDP_MAX_PARTIAL_ENTRY + 8];
  // The entry is rebuilt from the record on each call, so the attribute must not change between
  // the parts of one transfer.
  sdpu_build_attrib_entry(scratch, p_rec, p_attr);
  uint16_t n = std::min<uint16_t>(room, static_cast<uint16_t>(entry_len - *p_offset));
  std::memcpy(p_out, scratch + *p_offset, n);
  *p_offset = static_cast<uint16_t>(*p_offset + n);
  return p_out + n;
}

uint8_t* sdpu_build_attrib_seq(uint8_t* p_out, const uint16_t* p_attr, uint16_t num_attrs) {
  // No list means all attributes: a sequence of 5 bytes holding one 4-byte integer, whose halves
  // are the range 0x0000 to 0xFFFF.
  if (!p_attr || num_attrs == 0) {
    static constexpr uint8_t kAll[] = {0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF};
    std::memcpy(p_out, kAll, sizeof(kAll));
    return p_out + sizeof(kAll);
  }
  // Each id takes a header byte and two value bytes. 85 ids give 255, which still fits a one-byte
  // length; 86 give 258 and need the two-byte form.
  uint32_t len = 3u * num_attrs;
  if (len < 256) {
    *p_out++ = (DATA_ELE_SEQ_DESC_TYPE << 3) | SIZE_IN_NEXT_BYTE;
    *p_out++ = static_cast<uint8_t>(len);
  } else {
    *p_out++ = (DATA_ELE_SEQ_DESC_TYPE << 3) | SIZE_IN_NEXT_WORD;
    *p_out++ = static_cast<uint8_t>(len >> 8);
    *p_out++ = static_cast<uint8_t>(len);
  }
  for (uint16_t i = 0; i < num_attrs; ++i) {
    *p_out++ = (UINT_DESC_TYPE << 3) | SIZE_TWO_BYTES;
    *p_out++ = static_cast<uint8_t>(p_attr[i] >> 8);
    *p_out++ = static_cast<uint8_t>(p_attr[i]);
  }
  return p_out;
}

// ---------------------------------------------------------------- parsing

bool sdpu_get_len_from_type(zml::ByteReader& r, uint8_t type, uint32_t* p_len) {
  // Looks only at the low three bits, so callers check the element type themselves. The fixed
  // sizes consume nothing more; the last three cases read the length from r and leave it at the
  // first value byte.
  switch (type & 7) {
    case SIZE_ONE_BYTE: *p_len = 1; break;
    case SIZE_TWO_BYTES: *p_len = 2; break;
    case SIZE_FOUR_BYTES: *p_len = 4; break;
    case SIZE_EIGHT_BYTES: *p_len = 8; break;
    case SIZE_SIXTEEN_BYTES: *p_len = 16; break;
    case SIZE_IN_NEXT_BYTE: *p_len = r.u8(); break;
    case SIZE_IN_NEXT_WORD: *p_len = r.be16(); break;
    case SIZE_IN_NEXT_LONG: *p_len = r.be32() & 0xFFFF; break;
  }
  // False means the length field itself was cut short, and *p_len must not be used. Whether the
  // value fits is left to the caller.
  return r.ok();
}

namespace {

// Reads the header of the outer sequence of a pattern or id list.
bool read_seq_header(zml::ByteReader& r, bool explicit_only, uint32_t* p_len) {
  uint8_t hdr = r.u8();
  if (!r.ok() || (hdr >> 3) != DATA_ELE_SEQ_DESC_TYPE) return false;
  uint8_t idx = hdr & 7;
  // With explicit_only the header must be followed by a length field: 0x35 (type 6, size code 5)
  // passes, while a size code below 5 is refused.
  if (explicit_only && idx < SIZE_IN_NEXT_BYTE) return false;
  if (!explicit_only && (idx == SIZE_ONE_BYTE || idx == SIZE_EIGHT_BYTES)) return false;
  return sdpu_get_len_from_type(r, hdr, p_len);
}

}  // namespace

// On failure *p_used is not written and p_seq may hold the entries read so far, so the result must
// be checked before either is used.
bool sdpu_extract_uid_seq(const uint8_t* p, uint16_t param_len, sdp_uuid_seq* p_seq, uint16_t* p_used) {
  p_seq->num_uids = 0;
  zml::ByteReader r(p, param_len);
  uint32_t seq_len = 0;
  if (!read_seq_header(r, false, &seq_len)) return false;
  // The header takes at least one byte of param_len, so a sequence length equal to it cannot fit
  // either.
  if (seq_len >= param_len) return false;
  // Elements are read from a reader limited to the sequence, so none can run into the parameters
  // that follow it.
  zml::ByteReader body = r.sub(seq_len);
  if (!r.ok()) return false;
  while (body.remaining() > 0) {
    uint8_t hdr = body.u8();
    if ((hdr >> 3) != UUID_DESC_TYPE) return false;
    uint8_t idx = hdr & 7;
    uint32_t len = 0;
    if (idx == SIZE_TWO_BYTES || idx == SIZE_FOUR_BYTES || idx == SIZE_SIXTEEN_BYTES ||
        idx >= SIZE_IN_NEXT_BYTE) {
      if (!sdpu_get_len_from_type(body, hdr, &len)) return false;
    } else {
      return false;
    }
    // Needed for the explicit length forms, which can announce any size; it also keeps the copy
    // below to at most 16 bytes.
    if (len != 2 && len != 4 && len != 16) return false;
    if (p_seq->num_uids >= SDP_MAX_ACCEPTED_SEQ) return false;
    auto& e = p_seq->uuid_entry[p_seq->num_uids];
    e.len = static_cast<uint16_t>(len);
    if (!body.bytes(e.value, len)) return false;
    // Counted only once its bytes have been read, so a truncated UUID is never included.
    p_seq->num_uids++;
  }
  if (!body.ok()) return false;
  *p_used = static_cast<uint16_t>(param_len - r.remaining());
  return true;
}

// A bad or overlong outer header yields true with num_attr and *p_used both 0, whereas a bad
// element inside yields false. Callers must therefore test the count as well as the result.
bool sdpu_extract_attr_seq(const uint8_t* p, uint16_t param_len, sdp_attr_seq* p_seq, uint16_t* p_used) {
  p_seq->num_attr = 0;
  *p_used = 0;
  zml::ByteReader r(p, param_len);
  uint32_t seq_len = 0;
  if (!read_seq_header(r, true, &seq_len)) return true;  // empty list: the caller refuses it
  if (seq_len > r.remaining()) return true;
  zml::ByteReader body = r.sub(seq_len);
  while (body.remaining() > 0) {
    uint8_t hdr = body.u8();
    if ((hdr >> 3) != UINT_DESC_TYPE) return false;
    uint8_t idx = hdr & 7;
    uint32_t len = 0;
    if (idx == SIZE_TWO_BYTES || idx == SIZE_FOUR_BYTES || idx >= SIZE_IN_NEXT_BYTE) {
      if (!sdpu_get_len_from_type(body, hdr, &len)) return false;
    } else {
      return false;
    }
    if (len != 2 && len != 4) return false;
    if (p_seq->num_attr >= SDP_MAX_ACCEPTED_SEQ) return false;
    auto& e = p_seq->attr_entry[p_seq->num_attr];
    // A 2-byte element is a single id, stored as a range of one. A 4-byte element is a range with
    // the start first: 00 01 00 04 gives start 1, end 4.
    if (len == 2) {
      e.start = e.end = body.be16();
    } else {
      e.start = body.be16();
      e.end = body.be16();
    }
    if (!body.ok()) return false;
    p_seq->num_attr++;
  }
  *p_used = static_cast<uint16_t>(param_len - r.remaining());
  return true;
}

uint16_t sdpu_get_attrib_seq_len(const sdp_local_record* p_rec, const sdp_attr_seq* p_attr_seq) {
  uint32_t total = 0;
  for (uint16_t i = 0; i < p_attr_seq->num_attr; ++i) {
    // Held in 32 bits so that stepping past id 0xFFFF gives 0x10000 and ends the loop; in 16 bits
    // it would wrap to 0 and search again. A range whose start exceeds its end adds nothing.
    uint32_t start = p_attr_seq->attr_entry[i].start;
    uint32_t end = p_attr_seq->attr_entry[i].end;
    while (start <= end) {
      const sdp_local_attr* a = sdp_db_find_attr_in_rec(p_rec, static_cast<uint16_t>(start), static_cast<uint16_t>(end));
      if (!a) break;
      total += sdpu_get_attrib_entry_len(a);
      start = a->id + 1u;
    }
  }
  // Capped rather than truncated: a total of 0x10004 must not come out as 4.
  return static_cast<uint16_t>(std::min<uint32_t>(total, 0xFFFF));
}

uint16_t sdpu_get_list_len(const sdp_uuid_seq* p_uid_seq, const sdp_attr_seq* p_attr_seq) {
  uint32_t total = 0;
  for (const sdp_local_record* p = sdp_db_service_search(nullptr, p_uid_seq); p;
       p = sdp_db_service_search(p, p_uid_seq)) {
    uint16_t len = sdpu_get_attrib_seq_len(p, p_attr_seq);
    // The 3 bytes are a sequence header with a two-byte length around each record's attributes. A
    // record with no requested attribute adds nothing, not even a header.
    if (len) total += len + 3u;
  }
  return static_cast<uint16_t>(std::min<uint32_t>(total, 0xFFFF));
}

// ---------------------------------------------------------------- UUIDs

bool sdpu_is_base_uuid(const uint8_t* p_uuid) { return std::memcmp(p_uuid + 4, sdp_base_uuid + 4, 12) == 0; }

// Compares across sizes, so 11 01 equals 00 00 11 01 and also the full 16-byte form on the base
// UUID. Both inputs are in transmission order; a length other than 2, 4 or 16 never matches.
bool sdpu_compare_uuid_arrays(const uint8_t* p_uuid1, uint32_t len1, const uint8_t* p_uuid2, uint16_t len2) {
  auto valid = [](uint32_t l) { return l == 2 || l == 4 || l == 16; };
  if (!valid(len1) || !valid(len2)) return false;
  if (len1 == len2) return std::memcmp(p_uuid1, p_uuid2, len1) == 0;
  auto widen = [](const uint8_t* p, uint32_t len, uint8_t out[16]) {
    std::memcpy(out, sdp_base_uuid, 16);
    if (len == 2)
      std::memcpy(out + 2, p, 2);
    else if (len == 4)
      std::memcpy(out, p, 4);
    else
      std::memcpy(out, p, 16);
  };
  if (len1 == 16 || len2 == 16) {
    uint8_t a[16], b[16];
    widen(p_uuid1, len1, a);
    widen(p_uuid2, len2, b);
    return std::memcmp(a, b, 16) == 0;
  }
  // Here one length is 2 and the other 4. They are equal when the upper two bytes of the longer
  // one are zero and the lower two match.
  const uint8_t* p2 = len1 == 2 ? p_uuid1 : p_uuid2;
  const uint8_t* p4 = len1 == 4 ? p_uuid1 : p_uuid2;
  return p4[0] == 0 && p4[1] == 0 && p4[2] == p2[0] && p4[3] == p2[1];
}

// Unlike sdpu_compare_uuid_arrays this does not widen: the same UUID held in 2 and in 16 bytes
// compares as different.
bool sdpu_compare_bt_uuids(const bt_uuid_rec* p_uuid1, const bt_uuid_rec* p_uuid2) {
  if (p_uuid1->len != p_uuid2->len) return false;
  switch (p_uuid1->len) {
    case 2: return p_uuid1->uu.uuid16 == p_uuid2->uu.uuid16;
    case 4: return p_uuid1->uu.uuid32 == p_uuid2->uu.uuid32;
    case 16: return std::memcmp(p_uuid1->uu.uuid128, p_uuid2->uu.uuid128, 16) == 0;
  }
  return false;
}

bool sdpu_compare_uuid_with_attr(const bt_uuid_rec* p_btuuid, const sdp_disc_attr* p_attr) {
  // len_type also carries the type, so the length has to be extracted before comparing. As above,
  // different lengths never match.
  uint16_t len = SDP_DISC_ATTR_LEN(p_attr->len_type);
  if (len != p_btuuid->len) return false;
  switch (len) {
    case 2: return p_btuuid->uu.uuid16 == p_attr->v.u16;
    case 4: return p_btuuid->uu.uuid32 == p_attr->v.u32;
    case 16: return std::memcmp(p_btuuid->uu.uuid128, p_attr->v.array, 16) == 0;
  }
  return false;
}

void sdpu_sort_attr_list(uint16_t num_attr, sdp_discovery_db* p_db) {
  // The clamp keeps the sort inside attr_filters if the caller's count is larger than the array.
  num_attr = std::min(num_attr, SDP_MAX_ATTR_FILTERS);
  std::sort(p_db->attr_filters, p_db->attr_filters + num_attr);
}

// ---------------------------------------------------------------- PDUs

BT_HDR* sdpu_get_pdu_buf() {
  // The buffer comes back with an empty payload. The caller writes from offset on and sets len
  // itself, and must handle null when the pool gives none.
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(SDP_PDU_POOL));
  if (!p) return nullptr;
  p->offset = SDP_DATA_BUF_OFFSET;
  p->len = 0;
  p->event = 0;
  p->layer_specific = 0;
  return p;
}

void sdpu_build_n_send_error(sdp_ccb* p_ccb, uint16_t trans_num, uint16_t error_code) {
  SDP_TRACE_WARNING("SDP - sdpu_build_n_send_error  code: 0x%x  CID: 0x%x", error_code, p_ccb->connection_id);
  BT_HDR* p_buf = sdpu_get_pdu_buf();
  if (!p_buf) {
    SDP_TRACE_ERROR("SDP - no buf for err msg");
    // The peer gets no response in this case, and the caller is not told.
    return;
  }
  uint8_t* p = reinterpret_cast<uint8_t*>(p_buf + 1) + p_buf->offset;
  p[0] = SDP_PDU_ERROR_RESPONSE;
  p[1] = static_cast<uint8_t>(trans_num >> 8);
  p[2] = static_cast<uint8_t>(trans_num);
  // Parameter length, high byte first: 2, for the error code alone. With the 5 header bytes this
  // makes the total of 7 set below.
  p[3] = 0;
  p[4] = 2;
  p[5] = static_cast<uint8_t>(error_code >> 8);
  p[6] = static_cast<uint8_t>(error_code);
  p_buf->len = 7;
  // Shown to the decoder before the write, while the buffer is still held here.
  DispSdp(p_buf, FALSE, FALSE);
  L2CA_DataWrite(p_ccb->connection_id, p_buf);
}
