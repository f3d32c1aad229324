// The SDP client: requests to a peer's server, reassembly of attribute
// lists and their storage as a tree of nodes in the caller's discovery
// database. Every element is checked against its parent sequence, the
// reassembly buffer and the PDU's parameter length before it is stored.
#include <algorithm>
#include <cstring>

#include "decoders/ksv_disp.h"
#include "stack/btu/btu.h"
#include "stack/sdp/sdp_int.h"
#include "stack/sdp/sdp_trace.h"

namespace {

// Runs a query against a peer's SDP server and turns the answer into linked nodes inside one block
// of memory owned by the caller. The block is initialised first, then a request opens a
// connection, and sdp_disc_connected sends the first PDU. Each response either asks for the next
// fragment or handle, or ends the query through sdp_disconnect with a result code. A plain search
// collects handles and fetches their attributes one record at a time, while a search with
// attributes gets everything in one list. Progress is kept in the connection's control block, and
// nodes refer to each other by offset from the start of the block.
constexpr int kMaxNesting = 4;

uint8_t* db_base(sdp_discovery_db* p_db) { return reinterpret_cast<uint8_t*>(p_db); }

// Takes n bytes of node memory (n a multiple of 4); 0 when too few are free.
uint32_t take_node(sdp_discovery_db* p_db, uint32_t n) {
  // Nothing changes on failure: a request for 12 bytes with 8 free returns 0 and leaves both
  // counters alone. Otherwise free_off and mem_free move by the same amount, so they stay in step.
  if (p_db->mem_free < n) return 0;
  uint32_t off = p_db->free_off;
  p_db->free_off += n;
  p_db->mem_free -= n;
  // New nodes start with zero links and values, which the list code relies on to recognise the end
  // of a chain.
  std::memset(db_base(p_db) + off, 0, n);
  return off;
}

// Offset 0 serves as the null link. It can never be a real node, because node memory starts after
// the database header.
template <typename T>
T* node_at(sdp_discovery_db* p_db, uint32_t off) {
  return off ? reinterpret_cast<T*>(db_base(p_db) + off) : nullptr;
}

// Writes the UUID filters as a data element sequence. A single two-byte UUID 0x1200 becomes 35 03
// 19 12 00, where 03 is the length filled in at the end.
void put_pattern(zml::ByteWriter& w, const sdp_discovery_db* p_db) {
  w.u8((DATA_ELE_SEQ_DESC_TYPE << 3) | SIZE_IN_NEXT_BYTE);
  uint8_t* p_len = w.reserve(1);
  size_t start = w.written();
  for (uint16_t i = 0; i < p_db->num_uuid_filters; ++i) {
    const bt_uuid_rec& u = p_db->uuid_filters[i];
    if (u.len == 2) {
      w.u8((UUID_DESC_TYPE << 3) | SIZE_TWO_BYTES);
      w.be16(u.uu.uuid16);
    } else if (u.len == 4) {
      w.u8((UUID_DESC_TYPE << 3) | SIZE_FOUR_BYTES);
      w.be32(u.uu.uuid32);
    } else {
      w.u8((UUID_DESC_TYPE << 3) | SIZE_SIXTEEN_BYTES);
      w.bytes(u.uu.uuid128, 16);
    }
  }
  // The length is known only once the UUIDs are written, so its byte is reserved first and filled
  // in here, provided the reservation succeeded.
  if (p_len) *p_len = static_cast<uint8_t>(w.written() - start);
}

void put_attr_list(zml::ByteWriter& w, const sdp_discovery_db* p_db) {
  // Each filter takes three bytes, one header and a two-byte ID, so the array is sized from the
  // largest number of filters.
  uint8_t tmp[3 + 3 * SDP_MAX_ATTR_FILTERS + 8];
  uint8_t* end = sdpu_build_attrib_seq(tmp, p_db->num_attr_filters ? p_db->attr_filters : nullptr,
                                       p_db->num_attr_filters);
  w.bytes(tmp, static_cast<size_t>(end - tmp));
}

// Builds and sends one request and starts the inactivity timer. A failure ends the query by
// disconnecting, so callers return right after this call and do not check a result.
void send_request(sdp_ccb* p_ccb, uint8_t pdu_id) {
  BT_HDR* p_buf = sdpu_get_pdu_buf();
  if (!p_buf) {
    SDP_TRACE_ERROR("SDP - no buf for client req");
    sdp_disconnect(p_ccb, SDP_NO_RESOURCES);
    return;
  }
  uint8_t* p = reinterpret_cast<uint8_t*>(p_buf + 1) + p_buf->offset;
  // The writer is limited to what is left of the buffer after its header and the offset reserved
  // for lower layers.
  zml::ByteWriter w(p, GKI_get_buf_size(p_buf) - sizeof(BT_HDR) - p_buf->offset);
  w.u8(pdu_id);
  w.be16(p_ccb->transaction_id++);
  uint8_t* p_param_len = w.reserve(2);
  size_t start = w.written();
  switch (pdu_id) {
    case SDP_PDU_SERVICE_SEARCH_REQ:
      put_pattern(w, p_ccb->p_db);
      w.be16(sdp_cb.max_recs_per_search);
      break;
    case SDP_PDU_SERVICE_ATTR_REQ:
      if (p_ccb->cur_handle >= p_ccb->num_handles) {
        // No handle left to ask for: the query cannot go on.
        GKI_freebuf(p_buf);
        sdp_disconnect(p_ccb, SDP_GENERIC_ERROR);
        return;
      }
      // Attributes are asked for one handle at a time; process_attr_rsp advances cur_handle when a
      // record is complete.
      w.be32(p_ccb->handles[p_ccb->cur_handle]);
      w.be16(sdp_cb.max_attr_list_size);
      put_attr_list(w, p_ccb->p_db);
      break;
    default:
      put_pattern(w, p_ccb->p_db);
      w.be16(sdp_cb.max_attr_list_size);
      put_attr_list(w, p_ccb->p_db);
      break;
  }
  // The first request carries a single zero byte here. Later ones return the peer's continuation
  // state unchanged, which tells it where to resume.
  w.u8(p_ccb->cont_len);
  w.bytes(p_ccb->cont_info, p_ccb->cont_len);
  uint16_t param_len = static_cast<uint16_t>(w.written() - start);
  if (p_param_len) {
    p_param_len[0] = static_cast<uint8_t>(param_len >> 8);
    p_param_len[1] = static_cast<uint8_t>(param_len);
  }
  p_buf->len = static_cast<uint16_t>(w.written());
  // The trace comes before the write, while the buffer still belongs to this function.
  DispSdp(p_buf, FALSE, FALSE);
  L2CA_DataWrite(p_ccb->connection_id, p_buf);
  btu_start_timer(&p_ccb->timer_entry, TLE_TYPE_SDP, SDP_INACT_TIMEOUT);
}

// Reads a continuation state; false (with the query ended) when it is longer than 16 bytes.
bool read_continuation(sdp_ccb* p_ccb, zml::ByteReader& r) {
  // The length is checked before the copy because cont_info has a fixed size. cont_len is set only
  // when the bytes were really there.
  uint8_t len = r.u8();
  if (len > SDP_MAX_CONTINUATION_LEN) {
    sdp_disconnect(p_ccb, SDP_INVALID_CONT_STATE);
    return false;
  }
  if (!r.bytes(p_ccb->cont_info, len)) {
    sdp_disconnect(p_ccb, SDP_GENERIC_ERROR);
    return false;
  }
  p_ccb->cont_len = len;
  return true;
}

// ---------------------------------------------------------------- storing values

struct Parser {
  sdp_discovery_db* db;
  // Once set it stays set: loops at every level stop and each add_attr returns 0, so the whole
  // record parse ends.
  bool failed = false;
};

// Stores one element read from r (which is bounded by its parent) as a node;
// returns the node's offset (0 when nothing was linked) or sets failed.
uint32_t add_attr(Parser& ps, zml::ByteReader& r, uint16_t attr_id, int level, bool in_add_proto);

// Appends a node to a list given by its first and last offsets. An offset of 0 is ignored, so an
// element that was dropped leaves the chain intact.
void link_node(sdp_discovery_db* p_db, uint32_t* p_first, uint32_t* p_last, uint32_t off) {
  if (!off) return;
  if (*p_last)
    node_at<sdp_disc_attr>(p_db, *p_last)->next_off = off;
  else
    *p_first = off;
  *p_last = off;
}

// Calls itself for the members of sequences and alternatives. There are two ways to return 0: with
// failed set the parse ends, without it only this element is dropped and the parent carries on
// after it, since its bytes were already taken from r.
uint32_t add_attr(Parser& ps, zml::ByteReader& r, uint16_t attr_id, int level, bool in_add_proto) {
  uint8_t hdr = r.u8();
  uint32_t len = 0;
  if (!sdpu_get_len_from_type(r, hdr, &len)) {
    ps.failed = true;
    return 0;
  }
  uint8_t type = hdr >> 3;
  // A nil element has no value bytes, though its size code would otherwise read as one byte.
  if (type == NIL_DESC_TYPE) len = 0;
  zml::ByteReader body = r.sub(len);  // the element must lie within its parent
  if (!r.ok()) {
    SDP_TRACE_WARNING("SDP - element runs past its sequence: %d", len);
    ps.failed = true;
    return 0;
  }
  // Sequences may exceed 12 bits, because their content is kept as child nodes and not as bytes. A
  // sequence of 0x1005 bytes is stored with length 5, so the length field of such a node must not
  // be used to measure it.
  uint16_t kept = static_cast<uint16_t>(len & 0x0FFF);
  if (kept != len && type != DATA_ELE_SEQ_DESC_TYPE && type != DATA_ELE_ALT_DESC_TYPE) {
    // The node format holds 12 bits of length; a longer value cannot be stored whole.
    ps.failed = true;
    return 0;
  }
  sdp_discovery_db* p_db = ps.db;
  const uint8_t* v = body.cursor();
  uint32_t area = 4;
  bool as_bytes = false;
  uint8_t u8v = 0;
  uint16_t u16v = 0;
  uint32_t u32v = 0;
  switch (type) {
    case UINT_DESC_TYPE:
    case TWO_COMP_INT_DESC_TYPE:
      // Numbers of 1, 2 or 4 bytes are converted from network order, so 12 34 becomes 0x1234.
      // Longer ones, such as 8 or 16 bytes, stay as raw bytes in the order received.
      if (len == 1) u8v = v[0];
      else if (len == 2) u16v = static_cast<uint16_t>((v[0] << 8) | v[1]);
      else if (len == 4) u32v = (uint32_t(v[0]) << 24) | (uint32_t(v[1]) << 16) | (uint32_t(v[2]) << 8) | v[3];
      else if (len != 0) as_bytes = true;
      break;
    case UUID_DESC_TYPE:
      if (len == 2) {
        u16v = static_cast<uint16_t>((v[0] << 8) | v[1]);
      } else if (len == 4) {
        u32v = (uint32_t(v[0]) << 24) | (uint32_t(v[1]) << 16) | (uint32_t(v[2]) << 8) | v[3];
        // UUIDs are shortened to their smallest form, so that one service compares equal however
        // the peer wrote it. The four bytes 00 00 11 01 are stored as 0x1101 with length 2.
        if (u32v < 0x10000) {
          u16v = static_cast<uint16_t>(u32v);
          kept = 2;
        }
      } else if (len == 16) {
        // A UUID built on the Bluetooth base differs only in its first four bytes. If the first
        // two of them are zero it shrinks to two bytes, otherwise to four; a UUID on another base
        // is kept whole.
        if (sdpu_is_base_uuid(v)) {
          if (v[0] == 0 && v[1] == 0) {
            u16v = static_cast<uint16_t>((v[2] << 8) | v[3]);
            kept = 2;
          } else {
            u32v = (uint32_t(v[0]) << 24) | (uint32_t(v[1]) << 16) | (uint32_t(v[2]) << 8) | v[3];
            kept = 4;
          }
        } else {
          as_bytes = true;
        }
      } else {
        SDP_TRACE_WARNING("SDP - bad len in UUID attr: %d", len);
        // A UUID of another length is dropped without ending the parse, and so is a boolean that
        // is not one byte long.
        return 0;
      }
      break;
    case TEXT_STR_DESC_TYPE:
    case URL_DESC_TYPE:
      as_bytes = true;
      break;
    case BOOLEAN_DESC_TYPE:
      if (len != 1) {
        SDP_TRACE_WARNING("SDP - bad len in boolean attr: %d", len);
        return 0;
      }
      u8v = v[0];
      break;
    default:
      break;
  }
  // Byte values are rounded up to a multiple of 4 to keep later nodes aligned: 5 bytes take 8, and
  // an empty string still takes 4.
  if (as_bytes) area = std::max<uint32_t>(4, (kept + 3u) & ~3u);
  uint32_t off = take_node(p_db, SDP_DISC_ATTR_HDR_SIZE + area);
  if (!off) {
    SDP_TRACE_WARNING("SDP - DB full");
    ps.failed = true;
    return 0;
  }
  auto* n = node_at<sdp_disc_attr>(p_db, off);
  n->attr_id = attr_id;
  // Type and length share 16 bits, with the type in the top four. A UUID of two bytes, type 3,
  // gives 0x3002.
  n->len_type = static_cast<uint16_t>((type << 12) | kept);
  if (as_bytes) {
    std::memcpy(n->v.array, v, kept);
  } else if (type == UUID_DESC_TYPE) {
    if (kept == 2) n->v.u16 = u16v;
    else n->v.u32 = u32v;
  } else if (len == 1) {
    n->v.u8 = u8v;
  } else if (len == 2) {
    n->v.u16 = u16v;
  } else if (len == 4) {
    n->v.u32 = u32v;
  }

  if (type == DATA_ELE_SEQ_DESC_TYPE || type == DATA_ELE_ALT_DESC_TYPE) {
    // Limits the recursion, and so the stack used, for input chosen by the peer. Attribute values
    // start at level 0, so sequences are followed through level 4 and dropped at level 5; the node
    // memory already taken is not given back.
    if (level > kMaxNesting) {
      SDP_TRACE_WARNING("SDP - attr nesting too deep");
      return 0;  // the node is not linked
    }
    bool add_proto = in_add_proto || attr_id == ATTR_ID_ADDITION_PROTO_DESC_LISTS;
    uint32_t first = 0, last = 0;
    // Each pass takes at least one header byte from body, so the loop ends even when members are
    // dropped.
    while (body.remaining() > 0 && !ps.failed) {
      // A 2-byte unsigned 0x0004 inside the additional protocol lists holds
      // the element after it as its only child.
      if (add_proto && body.remaining() >= 3 && body.cursor()[0] == ((UINT_DESC_TYPE << 3) | SIZE_TWO_BYTES) &&
          body.cursor()[1] == 0x00 && body.cursor()[2] == 0x04) {
        body.skip(3);
        uint32_t pn = take_node(p_db, SDP_DISC_ATTR_HDR_SIZE + 4);
        if (!pn) {
          SDP_TRACE_WARNING("SDP - DB full");
          ps.failed = true;
          break;
        }
        auto* pnode = node_at<sdp_disc_attr>(p_db, pn);
        pnode->attr_id = 0;
        pnode->len_type = static_cast<uint16_t>((DATA_ELE_SEQ_DESC_TYPE << 12) | 0);
        // The child is read with the flag off and the ordinary protocol list ID, so this special
        // grouping is not applied again inside it.
        if (body.remaining() > 0) pnode->v.child_off = add_attr(ps, body, ATTR_ID_PROTOCOL_DESC_LIST, level + 1, false);
        link_node(p_db, &first, &last, pn);
        continue;
      }
      link_node(p_db, &first, &last, add_attr(ps, body, 0, level + 1, add_proto));
    }
    n = node_at<sdp_disc_attr>(p_db, off);
    // The children are linked among themselves first, and the parent then needs only the offset of
    // the first one. An empty sequence keeps 0.
    n->v.child_off = first;
  }
  return ps.failed ? 0 : off;
}

// Parses one record sequence of an attribute list into a new record node.
bool save_attr_seq(sdp_ccb* p_ccb, zml::ByteReader& r) {
  sdp_discovery_db* p_db = p_ccb->p_db;
  uint8_t hdr = r.u8();
  if (!r.ok() || (hdr >> 3) != DATA_ELE_SEQ_DESC_TYPE) {
    SDP_TRACE_WARNING("SDP - Wrong type: 0x%02x in attr_rsp", hdr);
    return false;
  }
  uint32_t seq_len = 0;
  if (!sdpu_get_len_from_type(r, hdr, &seq_len) || seq_len > r.remaining()) {
    SDP_TRACE_WARNING("SDP - Bad len in attr_rsp %d", seq_len);
    return false;
  }
  zml::ByteReader body = r.sub(seq_len);
  uint32_t rec_off = take_node(p_db, SDP_DISC_REC_SIZE);
  if (!rec_off) {
    SDP_TRACE_WARNING("SDP - DB full");
    return false;
  }
  auto* rec = node_at<sdp_disc_rec>(p_db, rec_off);
  bdcpy(rec->remote_bd_addr, p_ccb->device_address);
  // Records are appended at the end, so walking them gives the order in which the peer sent them.
  if (!p_db->first_rec_off) {
    p_db->first_rec_off = rec_off;
  } else {
    uint32_t o = p_db->first_rec_off;
    while (node_at<sdp_disc_rec>(p_db, o)->next_off) o = node_at<sdp_disc_rec>(p_db, o)->next_off;
    node_at<sdp_disc_rec>(p_db, o)->next_off = rec_off;
  }
  uint32_t last = 0;
  Parser ps{p_db};
  // The body alternates between a two-byte attribute ID and its value. Any failure here returns
  // false, but the record is already linked and keeps the attributes stored before that point.
  while (body.remaining() > 0) {
    uint8_t id_hdr = body.u8();
    if (id_hdr != ((UINT_DESC_TYPE << 3) | SIZE_TWO_BYTES)) {
      SDP_TRACE_WARNING("SDP - Bad type: 0x%02x or len: %d in attr_rsp", id_hdr, 0);
      return false;
    }
    uint16_t id = body.be16();
    // An ID with no value after it makes the record invalid.
    if (!body.ok() || body.remaining() == 0) return false;
    uint32_t off = add_attr(ps, body, id, 0, false);
    if (ps.failed) return false;
    rec = node_at<sdp_disc_rec>(p_db, rec_off);
    uint32_t first = rec->first_attr_off;
    link_node(p_db, &first, &last, off);
    rec->first_attr_off = first;
  }
  return true;
}

// Keeps an unparsed copy for callers that set raw_data. What does not fit is cut off silently:
// with 100 bytes in total and 80 used, a list of 50 adds only 20.
void copy_raw(sdp_discovery_db* p_db, const uint8_t* p, uint32_t len) {
  if (!p_db->raw_data || p_db->raw_used >= p_db->raw_size) return;
  uint32_t n = std::min(len, p_db->raw_size - p_db->raw_used);
  std::memcpy(p_db->raw_data + p_db->raw_used, p, n);
  p_db->raw_used += n;
}

// Response of one search: handles.
void process_service_search_rsp(sdp_ccb* p_ccb, zml::ByteReader& r) {
  r.be16();  // total count
  uint16_t cur = r.be16();
  // Four bytes for each handle must be present before the loop reads them, so a count of 3 needs
  // 12.
  if (!r.ok() || static_cast<size_t>(cur) * 4 > r.remaining()) {
    sdp_disconnect(p_ccb, SDP_GENERIC_ERROR);
    return;
  }
  // Only an empty result over all fragments counts as no match; an empty last fragment after
  // earlier handles does not.
  if (p_ccb->num_handles + cur == 0) {
    SDP_TRACE_WARNING("SDP - Rcvd ServiceSearchRsp, no matches");
    sdp_disconnect(p_ccb, SDP_NO_RECS_MATCH);
    return;
  }
  for (uint16_t i = 0; i < cur; ++i) {
    uint32_t h = r.be32();
    // Handles beyond the array's size are read but not kept. They still have to be read, because
    // the continuation state follows them.
    if (p_ccb->num_handles < SDP_MAX_DISC_SERVER_RECS) p_ccb->handles[p_ccb->num_handles++] = h;
  }
  if (!read_continuation(p_ccb, r)) return;
  if (p_ccb->cont_len) {
    send_request(p_ccb, SDP_PDU_SERVICE_SEARCH_REQ);
    return;
  }
  // The handle list is complete, so the query moves on to fetching attributes, starting from the
  // first handle with an empty list.
  p_ccb->disc_state = SDP_DISC_WAIT_ATTR;
  p_ccb->cur_handle = 0;
  p_ccb->list_len = 0;
  send_request(p_ccb, SDP_PDU_SERVICE_ATTR_REQ);
}

// The whole list of a 0x07 response: an outer sequence of record sequences.
void parse_search_attr_list(sdp_ccb* p_ccb, const uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  uint8_t hdr = r.u8();
  if ((hdr >> 3) != DATA_ELE_SEQ_DESC_TYPE) {
    SDP_TRACE_WARNING("SDP - Wrong type: 0x%02x in attr_rsp", hdr);
    // The list cannot be read: the query ends as one that cannot be parsed.
    sdp_disconnect(p_ccb, SDP_DB_FULL);
    return;
  }
  uint32_t seq_len = 0;
  // The outer sequence must fill the reassembled list exactly, with neither missing nor extra
  // bytes.
  if (!sdpu_get_len_from_type(r, hdr, &seq_len) || seq_len != r.remaining()) {
    sdp_disconnect(p_ccb, SDP_INVALID_CONT_STATE);
    return;
  }
  // Copied from after the outer header, so raw_data holds record sequences one after another, the
  // same layout the handle-by-handle path produces.
  copy_raw(p_ccb->p_db, r.cursor(), seq_len);
  while (r.remaining() > 0) {
    if (!save_attr_seq(p_ccb, r)) {
      sdp_disconnect(p_ccb, SDP_DB_FULL);
      return;
    }
  }
  sdp_disconnect(p_ccb, SDP_SUCCESS);
}

// Responses 0x05 and 0x07: a fragment of the attribute list.
void process_attr_rsp(sdp_ccb* p_ccb, zml::ByteReader& r, uint8_t pdu_id) {
  uint16_t count = r.be16();
  const uint8_t* frag = r.view(count);
  if (!frag) {
    // The byte count claims more than the PDU holds.
    sdp_disconnect(p_ccb, SDP_GENERIC_ERROR);
    return;
  }
  // Checked before the copy, since the buffer has this fixed size and list_len grows with every
  // fragment.
  if (p_ccb->list_len + count > SDP_MAX_LIST_BYTE_COUNT) {
    sdp_disconnect(p_ccb, SDP_INVALID_PDU_SIZE);
    return;
  }
  // Allocated at the first fragment and then reused for later fragments and for the lists of later
  // handles.
  if (!p_ccb->rsp_list) {
    p_ccb->rsp_list = static_cast<uint8_t*>(GKI_getbuf(SDP_MAX_LIST_BYTE_COUNT));
    if (!p_ccb->rsp_list) {
      SDP_TRACE_ERROR("SDP - no gki buf to save rsp");
      sdp_disconnect(p_ccb, SDP_NO_RESOURCES);
      return;
    }
  }
  // Noted before list_len grows, so that the full list is traced only when it arrived in several
  // parts.
  bool had_part = p_ccb->list_len != 0;
  std::memcpy(p_ccb->rsp_list + p_ccb->list_len, frag, count);
  p_ccb->list_len = static_cast<uint16_t>(p_ccb->list_len + count);
  if (!read_continuation(p_ccb, r)) return;
  if (p_ccb->cont_len) {
    send_request(p_ccb, pdu_id == SDP_PDU_SERVICE_ATTR_RSP ? SDP_PDU_SERVICE_ATTR_REQ : SDP_PDU_SERVICE_SEARCH_ATTR_REQ);
    return;
  }
  if (had_part) DispSdpFullList(p_ccb->rsp_list, p_ccb->list_len, TRUE);
  if (pdu_id == SDP_PDU_SERVICE_SEARCH_ATTR_RSP) {
    parse_search_attr_list(p_ccb, p_ccb->rsp_list, p_ccb->list_len);
    return;
  }
  copy_raw(p_ccb->p_db, p_ccb->rsp_list, p_ccb->list_len);
  zml::ByteReader lr(p_ccb->rsp_list, p_ccb->list_len);
  bool ok = save_attr_seq(p_ccb, lr);
  // Without this reset the next handle's list would be appended to the one just parsed.
  p_ccb->list_len = 0;
  if (!ok) {
    sdp_disconnect(p_ccb, SDP_DB_FULL);
    return;
  }
  // With three handles, the first two lists each lead to another request and the third ends the
  // query.
  if (++p_ccb->cur_handle >= p_ccb->num_handles) {
    sdp_disconnect(p_ccb, SDP_SUCCESS);
    return;
  }
  send_request(p_ccb, SDP_PDU_SERVICE_ATTR_REQ);
}

// Both a database and a callback are required. The query only waits for its connection here; the
// first request goes out from sdp_disc_connected, which reads is_attr_search to choose the kind.
bool start_query(const BD_ADDR p_bd_addr, sdp_discovery_db* p_db, sdp_disc_cmpl_cb p_cb, bool search_attr) {
  if (!p_db || !p_cb) return false;
  sdp_ccb* p_ccb = sdp_conn_originate(p_bd_addr);
  if (!p_ccb) return false;
  p_ccb->disc_state = SDP_DISC_WAIT_CONN;
  p_ccb->p_db = p_db;
  p_ccb->p_cb = p_cb;
  p_ccb->is_attr_search = search_attr;
  return true;
}

}  // namespace

bool SDP_InitDiscoveryDb(sdp_discovery_db* p_db, uint32_t len, uint16_t num_uuid, const bt_uuid_rec* p_uuid_list,
                         uint16_t num_attr, const uint16_t* p_attr_list) {
  // A block of exactly the header's length is accepted, but it has no room for nodes, so storing a
  // record would fail.
  if (!p_db || len <= SDP_DISC_DB_HDR_LEN - 1 || num_uuid > SDP_MAX_UUID_FILTERS || num_attr > SDP_MAX_ATTR_FILTERS ||
      (num_uuid && !p_uuid_list) || (num_attr && !p_attr_list)) {
    SDP_TRACE_ERROR("SDP_InitDiscoveryDb Illegal param: p_db 0x%x, len %d, num_uuid %d, num_attr %d",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_db)), len, num_uuid, num_attr);
    return false;
  }
  // Clears everything, including raw_data and its size, so a caller who wants the raw copy must
  // set those after this call.
  std::memset(p_db, 0, len);
  // Rounded down to a multiple of 4, as take_node works in such steps: 103 bytes after the header
  // give 100 usable ones.
  p_db->mem_size = p_db->mem_free = (len - SDP_DISC_DB_HDR_LEN) & ~3u;
  p_db->free_off = SDP_DISC_DB_HDR_LEN;
  p_db->num_uuid_filters = num_uuid;
  for (uint16_t i = 0; i < num_uuid; ++i) p_db->uuid_filters[i] = p_uuid_list[i];
  p_db->num_attr_filters = num_attr;
  for (uint16_t i = 0; i < num_attr; ++i) p_db->attr_filters[i] = p_attr_list[i];
  // SDP wants the attribute IDs of a request in ascending order.
  sdpu_sort_attr_list(num_attr, p_db);
  return true;
}

bool SDP_ServiceSearchRequest(const BD_ADDR p_bd_addr, sdp_discovery_db* p_db, sdp_disc_cmpl_cb p_cb) {
  return start_query(p_bd_addr, p_db, p_cb, false);
}

bool SDP_ServiceSearchAttributeRequest(const BD_ADDR p_bd_addr, sdp_discovery_db* p_db, sdp_disc_cmpl_cb p_cb) {
  return start_query(p_bd_addr, p_db, p_cb, true);
}

bool SDP_CancelServiceSearch(sdp_discovery_db* p_db) {
  sdp_ccb* p_ccb = sdpu_find_ccb_by_db(p_db);
  if (!p_ccb) return false;
  // Saved first, because the choice below depends on the state before the disconnect. Past
  // connection setup the query is marked as cancelled, so that a response still on its way is
  // ignored.
  uint8_t state = p_ccb->con_state;
  sdp_disconnect(p_ccb, SDP_CANCEL);
  if (state != SDP_STATE_CONN_SETUP) p_ccb->disc_state = SDP_DISC_WAIT_CANCEL;
  return true;
}

// Sends the first request of a query. Clearing cont_len makes it start without a continuation
// state, and clearing list_len makes reassembly start at the front of the buffer.
void sdp_disc_connected(sdp_ccb* p_ccb) {
  p_ccb->cont_len = 0;
  p_ccb->list_len = 0;
  if (p_ccb->is_attr_search) {
    p_ccb->disc_state = SDP_DISC_WAIT_SEARCH_ATTR;
    send_request(p_ccb, SDP_PDU_SERVICE_SEARCH_ATTR_REQ);
  } else {
    p_ccb->num_handles = 0;
    p_ccb->disc_state = SDP_DISC_WAIT_HANDLES;
    send_request(p_ccb, SDP_PDU_SERVICE_SEARCH_REQ);
  }
}

void sdp_disc_server_rsp(sdp_ccb* p_ccb, BT_HDR* p_msg) {
  DispSdp(p_msg, TRUE, p_ccb->list_len != 0);
  if (p_ccb->disc_state == SDP_DISC_WAIT_CANCEL || p_ccb->disc_state == SDP_DISC_ENDED) {
    // The query has ended (cancelled, failed or complete) and its result is
    // on its way with the disconnect: a late response changes nothing.
    SDP_TRACE_WARNING("SDP - response after the query ended, state: %d", p_ccb->disc_state);
    return;
  }
  // The wait for this response is over; send_request starts the timer again if another request
  // follows.
  btu_stop_timer(&p_ccb->timer_entry);
  zml::ByteReader r(reinterpret_cast<const uint8_t*>(p_msg + 1) + p_msg->offset, p_msg->len);
  uint8_t pdu_id = r.u8();
  r.be16();  // transaction id
  uint16_t param_len = r.be16();
  if (!r.ok() || param_len > r.remaining()) {
    sdp_disconnect(p_ccb, SDP_GENERIC_ERROR);
    return;
  }
  zml::ByteReader params = r.sub(param_len);  // nothing past the parameter length is read
  // A response is accepted only in the state that asked for it. Any other pairing ends the query,
  // so a peer cannot, for example, deliver attributes while handles are awaited.
  if (pdu_id == SDP_PDU_SERVICE_SEARCH_RSP && p_ccb->disc_state == SDP_DISC_WAIT_HANDLES) {
    process_service_search_rsp(p_ccb, params);
  } else if (pdu_id == SDP_PDU_SERVICE_ATTR_RSP && p_ccb->disc_state == SDP_DISC_WAIT_ATTR) {
    process_attr_rsp(p_ccb, params, pdu_id);
  } else if (pdu_id == SDP_PDU_SERVICE_SEARCH_ATTR_RSP && p_ccb->disc_state == SDP_DISC_WAIT_SEARCH_ATTR) {
    process_attr_rsp(p_ccb, params, pdu_id);
  } else {
    SDP_TRACE_WARNING("SDP - Unexp. PDU: %d in state: %d", pdu_id, p_ccb->disc_state);
    sdp_disconnect(p_ccb, SDP_GENERIC_ERROR);
  }
}

// ---------------------------------------------------------------- walking the tree

sdp_disc_rec* SDP_FirstRecord(sdp_discovery_db* p_db) { return p_db ? node_at<sdp_disc_rec>(p_db, p_db->first_rec_off) : nullptr; }
// The walking functions return null both for a null node and at the end of a list, so a loop can
// pass each result straight back in.
sdp_disc_rec* SDP_NextRecord(sdp_discovery_db* p_db, sdp_disc_rec* p_rec) {
  return p_rec ? node_at<sdp_disc_rec>(p_db, p_rec->next_off) : nullptr;
}
sdp_disc_attr* SDP_FirstAttr(sdp_discovery_db* p_db, sdp_disc_rec* p_rec) {
  return p_rec ? node_at<sdp_disc_attr>(p_db, p_rec->first_attr_off) : nullptr;
}
sdp_disc_attr* SDP_NextAttr(sdp_discovery_db* p_db, sdp_disc_attr* p_attr) {
  return p_attr ? node_at<sdp_disc_attr>(p_db, p_attr->next_off) : nullptr;
}
sdp_disc_attr* SDP_FirstChild(sdp_discovery_db* p_db, sdp_disc_attr* p_attr) {
  if (!p_attr) return nullptr;
  uint8_t t = SDP_DISC_ATTR_TYPE(p_attr->len_type);
  // Only these two types keep a child offset in the value area. For others the same bytes hold the
  // value itself and would be misread as an offset.
  if (t != DATA_ELE_SEQ_DESC_TYPE && t != DATA_ELE_ALT_DESC_TYPE) return nullptr;
  return node_at<sdp_disc_attr>(p_db, p_attr->v.child_off);
}
// Meant for values stored as bytes, such as texts and long UUIDs. No terminating zero is added, so
// the length must come from len_type, as copy_disc_text does.
const uint8_t* SDP_AttrBytes(const sdp_disc_attr* p_attr) { return p_attr->v.array; }
