// The local service record database: records with their attributes in
// id order, values packed in each record's pad, the typed builders, and the
// searches the server runs over it.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "stack/sdp/sdp_int.h"
#include "stack/sdp/sdp_trace.h"

namespace {

// Keeps the local service records in one fixed table and answers UUID and attribute searches over
// it. Each record has an attribute table sorted by id, whose entries name a slice of the record's
// own value pad by offset and length; sequences are stored there without their outer header. The
// typed builders encode a sequence into a stack buffer and pass it to SDP_AddAttribute, which is
// where values enter the pad. Insertion and deletion keep the table sorted and the pad free of
// gaps, which the range lookup and the append position depend on.
sdp_db& db() { return sdp_cb.server_db; }

// Tells whether the value needs an explicit length byte. Integers, UUIDs and the like do without
// one at 1, 2, 4, 8 or 16 bytes, where the header's size bits give the length; at other sizes,
// such as 3, they need it.
bool one_byte_len_form(uint8_t type, uint32_t len) {
  if (type == TEXT_STR_DESC_TYPE || type == DATA_ELE_SEQ_DESC_TYPE || type == DATA_ELE_ALT_DESC_TYPE ||
      type == URL_DESC_TYPE)
    return true;
  return !(len == 1 || len == 2 || len == 4 || len == 8 || len == 16);
}

// Searches a sequence (its content in p/len) for the UUID; nested sequences
// down to three levels below the attribute's own.
bool find_uuid_in_seq(const uint8_t* p, uint32_t len, const uint8_t* uuid, uint16_t uuid_len, int level) {
  zml::ByteReader r(p, len);
  while (r.remaining() > 0) {
    uint8_t hdr = r.u8();
    uint32_t elen = 0;
    if (!sdpu_get_len_from_type(r, hdr, &elen)) return false;
    // A nil element has no value bytes, so the length is forced to zero to leave the reader on the
    // next header.
    if ((hdr >> 3) == NIL_DESC_TYPE) elen = 0;
    const uint8_t* v = r.view(elen);
    // An element that claims more bytes than remain ends the search as not found, since the start
    // of the next one cannot be known.
    if (!v) return false;
    uint8_t type = hdr >> 3;
    if (type == UUID_DESC_TYPE) {
      if (sdpu_compare_uuid_arrays(v, elen, uuid, uuid_len)) return true;
    } else if (type == DATA_ELE_SEQ_DESC_TYPE) {
      // The attribute's own content is level 0, so levels 1 to 3 are searched. A deeper sequence
      // is passed over whole and the search goes on with the element after it.
      if (level + 1 <= 3 && find_uuid_in_seq(v, elen, uuid, uuid_len, level + 1)) return true;
    }
  }
  return false;
}

void log_add_attr(uint32_t handle, uint16_t id, uint8_t type, uint32_t len, const uint8_t* p_val) {
  if (sdp_trace_level < BT_TRACE_LEVEL_DEBUG) return;
  char hex[2 * 200 + 1] = "";
  if (p_val && (type == UINT_DESC_TYPE || type == TWO_COMP_INT_DESC_TYPE || type == UUID_DESC_TYPE ||
                type == DATA_ELE_SEQ_DESC_TYPE || type == DATA_ELE_ALT_DESC_TYPE)) {
    uint32_t n = std::min<uint32_t>(len, 200);
    // Each call writes two digits and a terminator, and the next call overwrites that terminator.
    // The cap of 200 bytes gives 400 digits, which with the last terminator fills hex exactly.
    for (uint32_t i = 0; i < n; ++i) std::snprintf(hex + 2 * i, 3, "%02x", p_val[i]);
  }
  SDP_TRACE_DEBUG("SDP_AddAttribute: handle:0x%x, id:0x%04x, type:%d, len:%d, value:%s", handle, id, type, len, hex);
}

}  // namespace

// The pointer refers to a slot of the table. SDP_DeleteRecord moves later records down, so do not
// keep it across a deletion.
sdp_local_record* sdp_db_find_record(uint32_t handle) {
  for (uint16_t i = 0; i < db().num_records; ++i)
    if (db().record[i].record_handle == handle) return &db().record[i];
  return nullptr;
}

// Returns the lowest id within the range, both ends included. A caller can walk a range by asking
// again with start_attr set one above the id it got.
const sdp_local_attr* sdp_db_find_attr_in_rec(const sdp_local_record* p_rec, uint16_t start_attr, uint16_t end_attr) {
  for (uint16_t i = 0; i < p_rec->num_attributes; ++i) {
    const sdp_local_attr& a = p_rec->attribute[i];
    if (a.id >= start_attr && a.id <= end_attr) return &a;
    // Ids ascend, so nothing further on can be in the range.
    if (a.id > end_attr) break;
  }
  return nullptr;
}

// Finds the next record after p_rec, or the first when p_rec is null, that contains all the UUIDs
// asked for. They may sit in different attributes of the record. An empty request matches the
// first record looked at.
const sdp_local_record* sdp_db_service_search(const sdp_local_record* p_rec, const sdp_uuid_seq* p_seq) {
  const sdp_local_record* begin = db().record;
  const sdp_local_record* end = db().record + db().num_records;
  const sdp_local_record* p = p_rec ? p_rec + 1 : begin;
  for (; p >= begin && p < end; ++p) {
    bool all = true;
    for (uint16_t u = 0; u < p_seq->num_uids && all; ++u) {
      const auto& e = p_seq->uuid_entry[u];
      bool found = false;
      for (uint16_t i = 0; i < p->num_attributes && !found; ++i) {
        const sdp_local_attr& a = p->attribute[i];
        const uint8_t* v = p->attr_pad + a.value_off;
        // Only UUID and sequence attributes can satisfy an entry; the other types leave found
        // false.
        if (a.type == UUID_DESC_TYPE)
          found = sdpu_compare_uuid_arrays(v, a.len, e.value, e.len);
        else if (a.type == DATA_ELE_SEQ_DESC_TYPE)
          found = find_uuid_in_seq(v, a.len, e.value, e.len, 0);
      }
      all = found;
    }
    if (all) return p;
  }
  return nullptr;
}

uint32_t SDP_CreateRecord() {
  if (db().num_records >= SDP_MAX_RECORDS) {
    SDP_TRACE_ERROR("SDP_CreateRecord fail, exceed maximum records:%d", SDP_MAX_RECORDS);
    return 0;
  }
  // Handles start at 0x00010000 and continue from the last record in the table, so they ascend
  // with position and stay unique among the records present. Once the last record is deleted, its
  // handle is given out again.
  uint32_t handle = db().num_records == 0 ? 0x00010000u : db().record[db().num_records - 1].record_handle + 1;
  sdp_local_record& rec = db().record[db().num_records];
  // The slot may still hold a deleted record's attributes and pad offsets, so it is cleared before
  // use.
  rec = sdp_local_record{};
  rec.record_handle = handle;
  // The record has to be counted before its handle attribute is added, because SDP_AddAttribute
  // looks it up by handle among the counted records.
  db().num_records++;
  uint8_t buf[4] = {uint8_t(handle >> 24), uint8_t(handle >> 16), uint8_t(handle >> 8), uint8_t(handle)};
  SDP_AddAttribute(handle, ATTR_ID_SERVICE_RECORD_HDL, UINT_DESC_TYPE, 4, buf);
  return handle;
}

bool SDP_DeleteRecord(uint32_t handle) {
  // Handle 0 empties the whole database. An already empty database reports success for whatever
  // handle is given.
  if (handle == 0 || db().num_records == 0) {
    db().num_records = 0;
    db().di_primary_handle = 0;
    return true;
  }
  for (uint16_t i = 0; i < db().num_records; ++i) {
    if (db().record[i].record_handle != handle) continue;
    // Records can be moved as plain bytes because their attributes refer to values by offset
    // within the record's own pad, not by address.
    std::memmove(&db().record[i], &db().record[i + 1], sizeof(sdp_local_record) * (db().num_records - i - 1u));
    db().num_records--;
    if (db().di_primary_handle == handle) db().di_primary_handle = 0;
    return true;
  }
  return false;
}

bool SDP_DeleteAttribute(uint32_t handle, uint16_t attr_id) {
  sdp_local_record* p_rec = sdp_db_find_record(handle);
  if (!p_rec) return false;
  for (uint16_t i = 0; i < p_rec->num_attributes; ++i) {
    sdp_local_attr& a = p_rec->attribute[i];
    if (a.id != attr_id) continue;
    SDP_TRACE_EVENT("Deleting attr_id 0x%04x for handle 0x%x", attr_id, handle);
    // Copied out first: a refers to the table slot that the second memmove overwrites.
    uint32_t off = a.value_off, len = a.len;
    // Closes the gap in the pad. With values at 0 (4 bytes), 4 (3 bytes) and 7 (10 bytes),
    // deleting the middle one moves 10 bytes down to 4, turns offset 7 into 4 and lowers
    // free_pad_ptr from 17 to 14.
    std::memmove(p_rec->attr_pad + off, p_rec->attr_pad + off + len, p_rec->free_pad_ptr - off - len);
    for (uint16_t k = 0; k < p_rec->num_attributes; ++k)
      if (k != i && p_rec->attribute[k].value_off > off)
        p_rec->attribute[k].value_off = static_cast<uint16_t>(p_rec->attribute[k].value_off - len);
    std::memmove(&p_rec->attribute[i], &p_rec->attribute[i + 1],
                 sizeof(sdp_local_attr) * (p_rec->num_attributes - i - 1u));
    p_rec->num_attributes--;
    p_rec->free_pad_ptr -= len;
    return true;
  }
  return false;
}

bool SDP_AddAttribute(uint32_t handle, uint16_t attr_id, uint8_t attr_type, uint32_t attr_len, const uint8_t* p_val) {
  log_add_attr(handle, attr_id, attr_type, attr_len, p_val);
  sdp_local_record* p_rec = sdp_db_find_record(handle);
  if (!p_rec) return false;
  // An existing value is removed before the limits are checked, so its table slot and pad bytes
  // are available to the replacement. If the new value is then refused, the attribute is absent
  // from the record.
  SDP_DeleteAttribute(handle, attr_id);
  if (p_rec->num_attributes >= SDP_MAX_REC_ATTR) return false;
  if (!p_val) return false;

  uint32_t used = p_rec->free_pad_ptr;
  if (attr_len > 0 && used + attr_len > SDP_MAX_PAD_LEN - 1) {
    // Only text may be shortened to the space left. With 300 bytes used, a text of 80 is cut to
    // 50, while a sequence of 80 is refused.
    if (attr_type == TEXT_STR_DESC_TYPE && used < SDP_MAX_PAD_LEN) {
      SDP_TRACE_WARNING("SDP_AddAttribute: attr_len:%d too long. truncate to (%d)", attr_len, SDP_MAX_PAD_LEN - used);
      attr_len = SDP_MAX_PAD_LEN - used;
    } else {
      SDP_TRACE_ERROR("SDP_AddAttribute fail, length exceed maximum: ID %d: attr_len:%d ", attr_id, attr_len);
      return false;
    }
  }
  // Values of these kinds are written with a one-byte length: a longer one
  // could not be encoded, so it is refused here rather than sent wrong.
  if (one_byte_len_form(attr_type, attr_len) && attr_len > SDP_MAX_ONE_BYTE_LEN_VALUE) {
    SDP_TRACE_ERROR("SDP_AddAttribute fail, length exceed maximum: ID %d: attr_len:%d ", attr_id, attr_len);
    return false;
  }

  uint16_t pos = 0;
  while (pos < p_rec->num_attributes && p_rec->attribute[pos].id < attr_id) ++pos;
  // Opens a slot at the sorted position: with ids 0x0000 and 0x0004 present, 0x0001 goes in at
  // index 1. Only the table is sorted; values lie in the pad in order of arrival.
  std::memmove(&p_rec->attribute[pos + 1], &p_rec->attribute[pos],
               sizeof(sdp_local_attr) * (p_rec->num_attributes - pos));
  sdp_local_attr& a = p_rec->attribute[pos];
  a.id = attr_id;
  a.type = attr_type;
  a.len = attr_len;
  a.value_off = static_cast<uint16_t>(used);
  if (attr_len) std::memcpy(p_rec->attr_pad + used, p_val, attr_len);
  p_rec->free_pad_ptr += attr_len;
  p_rec->num_attributes++;
  return true;
}

// Encodes the record as one sequence. Attributes that do not fit in the caller's buffer are left
// off the end, and the call still succeeds.
int32_t SDP_ReadRecord(uint32_t handle, uint8_t* p_data, int32_t* p_data_len) {
  if (!p_data || !p_data_len) return -1;
  const sdp_local_record* p_rec = sdp_db_find_record(handle);
  if (!p_rec || *p_data_len < 3) return -1;
  int32_t cap = *p_data_len;
  // Three bytes are kept for the longest outer header used here, as its form depends on a total
  // known only after the loop.
  int32_t pos = 3;
  for (uint16_t i = 0; i < p_rec->num_attributes; ++i) {
    const sdp_local_attr& a = p_rec->attribute[i];
    int32_t left = cap - pos;
    if (left < 6) break;
    int32_t entry = sdpu_get_attrib_entry_len(&a);
    if (static_cast<int32_t>(a.len) + 6 > left || entry > left) break;
    sdpu_build_attrib_entry(p_data + pos, p_rec, &a);
    pos += entry;
  }
  // The short header takes two bytes, so it is placed at offset 1, right against the content. With
  // 40 content bytes pos is 43, and the caller gets offset 1 and length 42. With 300, the long
  // form writes 0x01 and 0x2C as the length and gives offset 0 and length 303.
  if (pos <= 255) {
    p_data[1] = (DATA_ELE_SEQ_DESC_TYPE << 3) | SIZE_IN_NEXT_BYTE;
    p_data[2] = static_cast<uint8_t>(pos - 3);
    *p_data_len = pos - 1;
    return 1;
  }
  p_data[0] = (DATA_ELE_SEQ_DESC_TYPE << 3) | SIZE_IN_NEXT_WORD;
  p_data[1] = static_cast<uint8_t>((pos - 3) >> 8);
  p_data[2] = static_cast<uint8_t>(pos - 3);
  *p_data_len = pos;
  return 0;
}

// ---------------------------------------------------------------- typed builders

namespace {

// Encodes one protocol descriptor; false when it would not fit.
bool put_protocol_elem(zml::ByteWriter& w, const sdp_protocol_elem& e) {
  if (e.num_params > SDP_MAX_PROTOCOL_PARAMS) return false;
  bool rfcomm = e.protocol_uuid == UUID_PROTOCOL_RFCOMM;
  w.u8((DATA_ELE_SEQ_DESC_TYPE << 3) | SIZE_IN_NEXT_BYTE);
  // Counts 3 bytes for the UUID element plus 2 per RFCOMM parameter or 3 per parameter of another
  // protocol. RFCOMM with a channel gives 5, L2CAP with a PSM gives 6.
  w.u8(static_cast<uint8_t>(3 + e.num_params * (rfcomm ? 2 : 3)));
  w.u8((UUID_DESC_TYPE << 3) | SIZE_TWO_BYTES);
  w.be16(e.protocol_uuid);
  for (uint16_t i = 0; i < e.num_params; ++i) {
    if (rfcomm) {
      w.u8((UINT_DESC_TYPE << 3) | SIZE_ONE_BYTE);
      w.u8(static_cast<uint8_t>(e.params[i]));
    } else {
      w.u8((UINT_DESC_TYPE << 3) | SIZE_TWO_BYTES);
      w.be16(e.params[i]);
    }
  }
  return w.ok();
}

// Room for the largest value one record can hold.
using ValueBuf = uint8_t[SDP_MAX_PAD_LEN];

// buf must be the buffer w writes into. Content over 255 bytes is still turned down by
// SDP_AddAttribute, although ValueBuf has room for more: 85 two-byte UUIDs make 255 bytes and can
// be stored, 86 make 258 and cannot.
bool add_seq(uint32_t handle, uint16_t id, zml::ByteWriter& w, const uint8_t* buf) {
  if (!w.ok()) return false;
  return SDP_AddAttribute(handle, id, DATA_ELE_SEQ_DESC_TYPE, static_cast<uint32_t>(w.written()), buf);
}

}  // namespace

bool SDP_AddServiceClassIdList(uint32_t handle, uint16_t num_services, const uint16_t* p_service_uuids) {
  ValueBuf buf;
  zml::ByteWriter w(buf, sizeof(buf));
  for (uint16_t i = 0; i < num_services; ++i) {
    w.u8((UUID_DESC_TYPE << 3) | SIZE_TWO_BYTES);
    w.be16(p_service_uuids[i]);
  }
  return add_seq(handle, ATTR_ID_SERVICE_CLASS_ID_LIST, w, buf);
}

bool SDP_AddProtocolList(uint32_t handle, uint16_t num_elem, const sdp_protocol_elem* p_elem_list) {
  ValueBuf buf;
  zml::ByteWriter w(buf, sizeof(buf));
  for (uint16_t i = 0; i < num_elem; ++i)
    if (!put_protocol_elem(w, p_elem_list[i])) return false;
  return add_seq(handle, ATTR_ID_PROTOCOL_DESC_LIST, w, buf);
}

bool SDP_AddAdditionProtoLists(uint32_t handle, uint16_t num_elem, const sdp_proto_list_elem* p_proto_list) {
  ValueBuf buf;
  zml::ByteWriter w(buf, sizeof(buf));
  for (uint16_t i = 0; i < num_elem; ++i) {
    w.u8((DATA_ELE_SEQ_DESC_TYPE << 3) | SIZE_IN_NEXT_BYTE);
    // The list's length is known only after its descriptors are written, so its byte is held open
    // and filled in below. Three descriptors of at most 11 bytes make 33, well within one byte.
    uint8_t* p_len = w.reserve(1);
    size_t start = w.written();
    if (p_proto_list[i].num_elems > SDP_MAX_LIST_ELEMS) return false;
    for (uint16_t k = 0; k < p_proto_list[i].num_elems; ++k)
      if (!put_protocol_elem(w, p_proto_list[i].list_elem[k])) return false;
    // A list with no descriptors skips the checks inside the loop, so a failed reservation has to
    // be caught here before the byte is written.
    if (!p_len) return false;
    *p_len = static_cast<uint8_t>(w.written() - start);
  }
  return add_seq(handle, ATTR_ID_ADDITION_PROTO_DESC_LISTS, w, buf);
}

bool SDP_AddLanguageBaseAttrIDList(uint32_t handle, uint16_t lang, uint16_t char_enc, uint16_t base_id) {
  // Three integers of one header byte and two value bytes fill this exactly.
  uint8_t buf[9];
  zml::ByteWriter w(buf, sizeof(buf));
  for (uint16_t v : {lang, char_enc, base_id}) {
    w.u8((UINT_DESC_TYPE << 3) | SIZE_TWO_BYTES);
    w.be16(v);
  }
  return add_seq(handle, ATTR_ID_LANGUAGE_BASE_ATTR_ID_LIST, w, buf);
}

bool SDP_AddProfileDescriptorList(uint32_t handle, uint16_t profile_uuid, uint16_t version) {
  uint8_t buf[8];
  zml::ByteWriter w(buf, sizeof(buf));
  w.u8((DATA_ELE_SEQ_DESC_TYPE << 3) | SIZE_IN_NEXT_BYTE);
  // Covers the UUID element and the version element, 3 bytes each.
  w.u8(6);
  w.u8((UUID_DESC_TYPE << 3) | SIZE_TWO_BYTES);
  w.be16(profile_uuid);
  w.u8((UINT_DESC_TYPE << 3) | SIZE_TWO_BYTES);
  w.be16(version);
  return add_seq(handle, ATTR_ID_BT_PROFILE_DESC_LIST, w, buf);
}

bool SDP_AddUuidSequence(uint32_t handle, uint16_t attr_id, uint16_t num_uuids, const uint16_t* p_uuids) {
  constexpr uint16_t kMax = 32;
  // Extra UUIDs are dropped with a warning, so a true result does not mean that all of them were
  // stored.
  if (num_uuids > kMax) {
    SDP_TRACE_WARNING("SDP_AddUuidSequence - too long, add %d uuids of %d", kMax, num_uuids);
    num_uuids = kMax;
  }
  uint8_t buf[3 * kMax];
  zml::ByteWriter w(buf, sizeof(buf));
  for (uint16_t i = 0; i < num_uuids; ++i) {
    w.u8((UUID_DESC_TYPE << 3) | SIZE_TWO_BYTES);
    w.be16(p_uuids[i]);
  }
  return add_seq(handle, attr_id, w, buf);
}

bool SDP_AddSequence(uint32_t handle, uint16_t attr_id, uint16_t num_elem, const uint8_t* type, const uint8_t* len,
                     const uint8_t* const* p_val) {
  constexpr size_t kMax = 100;
  uint8_t buf[kMax];
  size_t used = 0;
  uint16_t kept = 0;
  for (; kept < num_elem; ++kept) {
    uint8_t idx;
    switch (len[kept]) {
      case 1: idx = SIZE_ONE_BYTE; break;
      case 2: idx = SIZE_TWO_BYTES; break;
      case 4: idx = SIZE_FOUR_BYTES; break;
      case 8: idx = SIZE_EIGHT_BYTES; break;
      case 16: idx = SIZE_SIXTEEN_BYTES; break;
      default: idx = SIZE_IN_NEXT_BYTE; break;
    }
    size_t need = 1 + (idx == SIZE_IN_NEXT_BYTE ? 1 : 0) + len[kept];
    // Elements are kept whole and in order up to the first that does not fit. Of three 40-byte
    // values, each taking 42 bytes with header and length, two fill 84 and the third would reach
    // 126, so two are stored.
    if (used + need > kMax) break;
    buf[used++] = static_cast<uint8_t>((type[kept] << 3) | idx);
    if (idx == SIZE_IN_NEXT_BYTE) buf[used++] = len[kept];
    std::memcpy(buf + used, p_val[kept], len[kept]);
    used += len[kept];
  }
  if (kept < num_elem) {
    SDP_TRACE_ERROR("SDP_AddSequence - too long, add %d elements of %d", kept, num_elem);
    // A shortened sequence is still added, but not one that lost all its elements. A call with
    // num_elem 0 does not come here and stores an empty sequence.
    if (kept == 0) {
      SDP_TRACE_ERROR("SDP_AddSequence - too long(attribute is not added)!!");
      return false;
    }
  }
  return SDP_AddAttribute(handle, attr_id, DATA_ELE_SEQ_DESC_TYPE, static_cast<uint32_t>(used), buf);
}
