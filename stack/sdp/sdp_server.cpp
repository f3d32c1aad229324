// The SDP server: service search, service attribute and service search
// attribute requests answered from the local records, with responses split
// by the continuation state (a 16-bit offset kept per channel).
#include <algorithm>
#include <cstring>

#include "decoders/ksv_disp.h"
#include "stack/btu/btu.h"
#include "stack/sdp/sdp_int.h"
#include "stack/sdp/sdp_trace.h"

namespace {

struct Request {
  uint8_t pdu_id;
  uint16_t trans_num;
  const uint8_t* p;  // parameters
  uint16_t len;      // parameter length, within the received data
};

// Reads the continuation state at the end of a request. Result: 0 fresh,
// 1 continuation with the offset this channel issued for this kind of
// request, -1 anything else.
int check_continuation(const sdp_ccb* p_ccb, zml::ByteReader& r, uint8_t pdu_id) {
  uint8_t len = r.u8();
  if (!r.ok()) return -1;
  if (len == 0) return 0;
  if (len != 2) return -1;
  uint16_t off = r.be16();
  if (!r.ok() || !p_ccb->cont_info_valid || p_ccb->last_req_pdu != pdu_id || off != p_ccb->cont_offset) return -1;
  return 1;
}

BT_HDR* start_response(uint8_t pdu_id, uint16_t trans_num, uint8_t** pp) {
  BT_HDR* p_buf = sdpu_get_pdu_buf();
  if (!p_buf) return nullptr;
  uint8_t* p = reinterpret_cast<uint8_t*>(p_buf + 1) + p_buf->offset;
  p[0] = pdu_id;
  p[1] = static_cast<uint8_t>(trans_num >> 8);
  p[2] = static_cast<uint8_t>(trans_num);
  *pp = p;
  return p_buf;
}

void send_response(sdp_ccb* p_ccb, BT_HDR* p_buf, uint16_t total_len, bool continued) {
  uint8_t* p = reinterpret_cast<uint8_t*>(p_buf + 1) + p_buf->offset;
  uint16_t param_len = static_cast<uint16_t>(total_len - 5);
  p[3] = static_cast<uint8_t>(param_len >> 8);
  p[4] = static_cast<uint8_t>(param_len);
  p_buf->len = total_len;
  DispSdp(p_buf, FALSE, continued);
  L2CA_DataWrite(p_ccb->connection_id, p_buf);
}

// Reads the ServiceSearchPattern that opens a search request; the reader is
// left on what follows it. A pattern that does not parse or holds no UUID
// is answered with "invalid request syntax" and false.
bool take_uuid_seq(sdp_ccb* p_ccb, const Request& q, sdp_uuid_seq* p_seq, zml::ByteReader* p_rest) {
  uint16_t used = 0;
  if (!sdpu_extract_uid_seq(q.p, q.len, p_seq, &used) || p_seq->num_uids == 0) {
    sdpu_build_n_send_error(p_ccb, q.trans_num, SDP_INVALID_REQ_SYNTAX);
    return false;
  }
  *p_rest = zml::ByteReader(q.p + used, q.len - used);
  return true;
}

void process_service_search(sdp_ccb* p_ccb, const Request& q) {
  sdp_uuid_seq uid_seq;
  zml::ByteReader r;
  if (!take_uuid_seq(p_ccb, q, &uid_seq, &r)) return;
  uint16_t max_replies = std::min<uint16_t>(r.be16(), SDP_MAX_SEARCH_HANDLES);
  if (!r.ok()) {
    sdpu_build_n_send_error(p_ccb, q.trans_num, SDP_INVALID_REQ_SYNTAX);
    return;
  }
  uint32_t handles[SDP_MAX_SEARCH_HANDLES];
  uint16_t total = 0;
  for (const sdp_local_record* p_rec = sdp_db_service_search(nullptr, &uid_seq); p_rec && total < max_replies;
       p_rec = sdp_db_service_search(p_rec, &uid_seq))
    handles[total++] = p_rec->record_handle;

  int cont = check_continuation(p_ccb, r, q.pdu_id);
  // An offset past the handles found now (the records changed) is refused too.
  if (cont < 0 || (cont == 1 && p_ccb->cont_offset > total)) {
    sdpu_build_n_send_error(p_ccb, q.trans_num, SDP_INVALID_CONT_STATE_ERR);
    return;
  }
  uint16_t start = cont == 1 ? p_ccb->cont_offset : 0;
  p_ccb->cont_info_valid = 0;

  uint16_t per_rsp = static_cast<uint16_t>((p_ccb->rem_mtu_size - 12) / 4);
  uint16_t left = static_cast<uint16_t>(total - start);
  uint16_t n = std::min(left, per_rsp);
  bool more = left > per_rsp;

  uint8_t* p;
  BT_HDR* p_buf = start_response(SDP_PDU_SERVICE_SEARCH_RSP, q.trans_num, &p);
  if (!p_buf) {
    SDP_TRACE_ERROR("SDP - no buf for search rsp");
    return;
  }
  zml::ByteWriter w(p + 5, GKI_get_buf_size(p_buf) - sizeof(BT_HDR) - p_buf->offset - 5);
  w.be16(total);
  w.be16(n);
  for (uint16_t i = 0; i < n; ++i) w.be32(handles[start + i]);
  if (more) {
    p_ccb->cont_offset = static_cast<uint16_t>(start + n);
    p_ccb->cont_info_valid = 1;
    p_ccb->last_req_pdu = q.pdu_id;
    w.u8(2);
    w.be16(p_ccb->cont_offset);
  } else {
    w.u8(0);
  }
  send_response(p_ccb, p_buf, static_cast<uint16_t>(5 + w.written()), more);
}

// Makes sure the channel has its scratch buffer.
bool get_scratch(sdp_ccb* p_ccb) {
  if (p_ccb->rsp_list) return true;
  uint16_t size = static_cast<uint16_t>(std::max<int>(p_ccb->rem_mtu_size - 10, 16));
  p_ccb->rsp_list = static_cast<uint8_t*>(GKI_getbuf(size));
  p_ccb->scratch_size = size;
  if (!p_ccb->rsp_list) SDP_TRACE_ERROR("SDP - no scratch buf for search rsp");
  return p_ccb->rsp_list != nullptr;
}

enum class Walk { kDone, kStopped, kTooBig };

// Encodes the attributes of one record selected by the ranges from the
// current range index into the scratch buffer at *p_pos, up to max_len.
Walk walk_attributes(sdp_ccb* p_ccb, const sdp_local_record* p_rec, sdp_attr_seq& seq, uint16_t max_len,
                     uint16_t* p_pos) {
  uint8_t* scratch = p_ccb->rsp_list;
  for (; p_ccb->cont_range_idx < seq.num_attr; p_ccb->cont_range_idx++) {
    auto& range = seq.attr_entry[p_ccb->cont_range_idx];
    while (const sdp_local_attr* a = sdp_db_find_attr_in_rec(p_rec, range.start, range.end)) {
      int room = max_len - *p_pos;
      if (room <= 0) {
        p_ccb->cont_attr_id = a->id;
        return Walk::kStopped;
      }
      uint16_t entry_len = sdpu_get_attrib_entry_len(a);
      if (p_ccb->attr_offset) {
        uint8_t* end =
            sdpu_build_partial_attrib_entry(scratch + *p_pos, p_rec, a, static_cast<uint16_t>(room), &p_ccb->attr_offset);
        *p_pos = static_cast<uint16_t>(end - scratch);
        if (p_ccb->attr_offset < entry_len) {
          p_ccb->cont_attr_id = a->id;
          return Walk::kStopped;
        }
        p_ccb->attr_offset = 0;
      } else if (entry_len > room) {
        if (entry_len > SDP_MAX_PARTIAL_ENTRY - 1) {
          SDP_TRACE_WARNING("SDP attr too big: max_list_len=%d,attr_len=%d", max_len, entry_len);
          return Walk::kTooBig;
        }
        uint8_t* end =
            sdpu_build_partial_attrib_entry(scratch + *p_pos, p_rec, a, static_cast<uint16_t>(room), &p_ccb->attr_offset);
        *p_pos = static_cast<uint16_t>(end - scratch);
        p_ccb->cont_attr_id = a->id;
        return Walk::kStopped;
      } else {
        uint8_t* end = sdpu_build_attrib_entry(scratch + *p_pos, p_rec, a);
        *p_pos = static_cast<uint16_t>(end - scratch);
      }
      if (range.start == range.end || a->id == 0xFFFF || a->id >= range.end) break;
      range.start = static_cast<uint16_t>(a->id + 1);
    }
  }
  p_ccb->cont_range_idx = 0;
  return Walk::kDone;
}

// Sends a 0x05 or 0x07 response with the fragment in scratch[from, to).
void send_attr_fragment(sdp_ccb* p_ccb, const Request& q, uint8_t rsp_id, uint16_t from, uint16_t to) {
  uint16_t frag = static_cast<uint16_t>(to - from);
  uint8_t* p;
  BT_HDR* p_buf = start_response(rsp_id, q.trans_num, &p);
  if (!p_buf) {
    SDP_TRACE_ERROR("SDP - no buf for search rsp");
    p_ccb->cont_info_valid = 0;
    return;
  }
  zml::ByteWriter w(p + 5, GKI_get_buf_size(p_buf) - sizeof(BT_HDR) - p_buf->offset - 5);
  w.be16(frag);
  w.bytes(p_ccb->rsp_list + from, frag);
  // The trace's continued flag marks a fragment of a longer list: every
  // fragment of a split response, the last one (continuation 0x00) too.
  const bool continued = frag < p_ccb->list_len;
  p_ccb->cont_offset = static_cast<uint16_t>(p_ccb->cont_offset + frag);
  bool more = p_ccb->cont_offset < p_ccb->list_len;
  if (more) {
    w.u8(2);
    w.be16(p_ccb->cont_offset);
    p_ccb->cont_info_valid = 1;
    p_ccb->last_req_pdu = q.pdu_id;
  } else {
    w.u8(0);
    p_ccb->cont_info_valid = 0;
  }
  send_response(p_ccb, p_buf, static_cast<uint16_t>(5 + w.written()), continued);
}

// Writes the outer list header of a fresh response into scratch bytes 0..2;
// returns where the fragment starts and sets the total list length.
uint16_t put_list_header(sdp_ccb* p_ccb, uint16_t content_len) {
  uint8_t* s = p_ccb->rsp_list;
  if (content_len <= 252) {
    s[1] = (DATA_ELE_SEQ_DESC_TYPE << 3) | SIZE_IN_NEXT_BYTE;
    s[2] = static_cast<uint8_t>(content_len);
    p_ccb->list_len = static_cast<uint16_t>(content_len + 2);
    return 1;
  }
  s[0] = (DATA_ELE_SEQ_DESC_TYPE << 3) | SIZE_IN_NEXT_WORD;
  s[1] = static_cast<uint8_t>(content_len >> 8);
  s[2] = static_cast<uint8_t>(content_len);
  p_ccb->list_len = static_cast<uint16_t>(content_len + 3);
  return 0;
}

// Parses maximum byte count, attribute-id list and continuation; sends the
// error and returns false on failure.
bool parse_attr_tail(sdp_ccb* p_ccb, const Request& q, zml::ByteReader& r, uint16_t* p_max, sdp_attr_seq* p_seq,
                     int* p_cont) {
  uint16_t max_req = r.be16();
  // The smallest legal MaximumAttributeByteCount is 7 (Core v2.1, Vol 3,
  // Part B, 4.6.1 and 4.7.1): below it no fragment can hold a list header
  // and make progress, so the request is refused as malformed.
  if (!r.ok() || max_req < SDP_MIN_ATTR_BYTE_COUNT) {
    sdpu_build_n_send_error(p_ccb, q.trans_num, SDP_INVALID_REQ_SYNTAX);
    return false;
  }
  *p_max = std::min<uint16_t>(max_req, static_cast<uint16_t>(p_ccb->rem_mtu_size - 10));
  uint16_t used = 0;
  if (!sdpu_extract_attr_seq(r.cursor(), static_cast<uint16_t>(r.remaining()), p_seq, &used) ||
      p_seq->num_attr == 0) {
    sdpu_build_n_send_error(p_ccb, q.trans_num, SDP_INVALID_REQ_SYNTAX);
    return false;
  }
  r.skip(used);
  *p_cont = check_continuation(p_ccb, r, q.pdu_id);
  if (*p_cont < 0) {
    sdpu_build_n_send_error(p_ccb, q.trans_num, SDP_INVALID_CONT_STATE_ERR);
    return false;
  }
  if (*p_cont == 1 && !p_ccb->rsp_list) {
    sdpu_build_n_send_error(p_ccb, q.trans_num, SDP_NO_RESOURCES_ERR);
    return false;
  }
  return true;
}

void process_service_attr_req(sdp_ccb* p_ccb, const Request& q) {
  zml::ByteReader r(q.p, q.len);
  uint32_t handle = r.be32();
  if (!r.ok()) {
    sdpu_build_n_send_error(p_ccb, q.trans_num, SDP_INVALID_SERV_REC_HDL);
    return;
  }
  uint16_t max_len;
  sdp_attr_seq seq;
  int cont;
  if (!parse_attr_tail(p_ccb, q, r, &max_len, &seq, &cont)) return;
  const sdp_attr_seq untouched = seq;
  const sdp_local_record* p_rec = sdp_db_find_record(handle);
  if (!p_rec) {
    sdpu_build_n_send_error(p_ccb, q.trans_num, SDP_INVALID_SERV_REC_HDL);
    return;
  }
  uint16_t pos;
  if (cont == 0) {
    if (!get_scratch(p_ccb)) return;
    p_ccb->cont_offset = 0;
    p_ccb->cont_range_idx = 0;
    p_ccb->attr_offset = 0;
    p_ccb->cont_rec_handle = handle;
    pos = 3;
  } else {
    // The continuation belongs to the record it was issued for.
    if (p_ccb->cont_range_idx >= seq.num_attr || handle != p_ccb->cont_rec_handle) {
      sdpu_build_n_send_error(p_ccb, q.trans_num, SDP_INVALID_CONT_STATE_ERR);
      return;
    }
    seq.attr_entry[p_ccb->cont_range_idx].start = p_ccb->cont_attr_id;
    pos = 0;
  }
  max_len = std::min(max_len, p_ccb->scratch_size);
  uint16_t from = 0;
  Walk wr = walk_attributes(p_ccb, p_rec, seq, max_len, &pos);
  if (wr == Walk::kTooBig) {
    p_ccb->cont_info_valid = 0;
    sdpu_build_n_send_error(p_ccb, q.trans_num, SDP_NO_RESOURCES_ERR);
    return;
  }
  if (cont == 0) from = put_list_header(p_ccb, sdpu_get_attrib_seq_len(p_rec, &untouched));
  send_attr_fragment(p_ccb, q, SDP_PDU_SERVICE_ATTR_RSP, from, pos);
}

void process_service_search_attr_req(sdp_ccb* p_ccb, const Request& q) {
  sdp_uuid_seq uid_seq;
  zml::ByteReader r;
  if (!take_uuid_seq(p_ccb, q, &uid_seq, &r)) return;
  uint16_t max_len;
  sdp_attr_seq seq;
  int cont;
  if (!parse_attr_tail(p_ccb, q, r, &max_len, &seq, &cont)) return;
  const sdp_attr_seq untouched = seq;

  uint16_t pos;
  const sdp_local_record* p_prev = nullptr;
  if (cont == 0) {
    if (!get_scratch(p_ccb)) return;
    p_ccb->rec_hdr_sent = false;
    p_ccb->cont_offset = 0;
    p_ccb->prev_rec_handle = 0;
    p_ccb->cont_range_idx = 0;
    p_ccb->attr_offset = 0;
    pos = 3;
  } else {
    if (p_ccb->cont_range_idx >= seq.num_attr ||
        (p_ccb->prev_rec_handle && !(p_prev = sdp_db_find_record(p_ccb->prev_rec_handle)))) {
      sdpu_build_n_send_error(p_ccb, q.trans_num, SDP_INVALID_CONT_STATE_ERR);
      return;
    }
    seq.attr_entry[p_ccb->cont_range_idx].start = p_ccb->cont_attr_id;
    pos = 0;
  }
  max_len = std::min(max_len, p_ccb->scratch_size);

  bool stopped = false;
  for (const sdp_local_record* p_rec = sdp_db_service_search(p_prev, &uid_seq); p_rec;
       p_rec = sdp_db_service_search(p_rec, &uid_seq)) {
    uint16_t hdr_pos = pos;
    if (!p_ccb->rec_hdr_sent) {
      // A record header and at least one byte after it, or the record starts
      // in the next fragment.
      if (pos + 4 > max_len) {
        p_ccb->cont_range_idx = 0;
        p_ccb->cont_attr_id = untouched.attr_entry[0].start;
        stopped = true;
        break;
      }
      pos = static_cast<uint16_t>(pos + 3);
    }
    Walk wr = walk_attributes(p_ccb, p_rec, seq, max_len, &pos);
    if (wr == Walk::kTooBig) {
      p_ccb->cont_info_valid = 0;
      sdpu_build_n_send_error(p_ccb, q.trans_num, SDP_NO_RESOURCES_ERR);
      return;
    }
    if (!p_ccb->rec_hdr_sent) {
      uint16_t sel = sdpu_get_attrib_seq_len(p_rec, &untouched);
      if (sel) {
        p_ccb->rsp_list[hdr_pos] = (DATA_ELE_SEQ_DESC_TYPE << 3) | SIZE_IN_NEXT_WORD;
        p_ccb->rsp_list[hdr_pos + 1] = static_cast<uint8_t>(sel >> 8);
        p_ccb->rsp_list[hdr_pos + 2] = static_cast<uint8_t>(sel);
      } else {
        pos = hdr_pos;
      }
    }
    if (wr == Walk::kStopped) {
      p_ccb->rec_hdr_sent = true;
      stopped = true;
      break;
    }
    seq = untouched;
    p_ccb->rec_hdr_sent = false;
    p_ccb->prev_rec_handle = p_rec->record_handle;
    p_ccb->cont_range_idx = 0;
  }
  (void)stopped;
  uint16_t from = 0;
  if (cont == 0) from = put_list_header(p_ccb, sdpu_get_list_len(&uid_seq, &untouched));
  send_attr_fragment(p_ccb, q, SDP_PDU_SERVICE_SEARCH_ATTR_RSP, from, pos);
}

}  // namespace

void sdp_server_handle_client_req(sdp_ccb* p_ccb, BT_HDR* p_msg) {
  DispSdp(p_msg, TRUE, FALSE);
  btu_start_timer(&p_ccb->timer_entry, TLE_TYPE_SDP, SDP_INACT_TIMEOUT);
  zml::ByteReader r(reinterpret_cast<const uint8_t*>(p_msg + 1) + p_msg->offset, p_msg->len);
  Request q{};
  q.pdu_id = r.u8();
  q.trans_num = r.be16();
  uint16_t param_len = r.be16();
  if (!r.ok()) {
    // Too short for a PDU header: nothing to answer to but the size.
    sdpu_build_n_send_error(p_ccb, q.trans_num, SDP_INVALID_PDU_SIZE_ERR);
    return;
  }
  if (param_len > r.remaining()) {
    sdpu_build_n_send_error(p_ccb, q.trans_num, SDP_INVALID_PDU_SIZE_ERR);
    return;
  }
  q.p = r.cursor();
  q.len = param_len;
  switch (q.pdu_id) {
    case SDP_PDU_SERVICE_SEARCH_REQ: process_service_search(p_ccb, q); break;
    case SDP_PDU_SERVICE_ATTR_REQ: process_service_attr_req(p_ccb, q); break;
    case SDP_PDU_SERVICE_SEARCH_ATTR_REQ: process_service_search_attr_req(p_ccb, q); break;
    default:
      SDP_TRACE_WARNING("SDP - server got unknown PDU: 0x%x", q.pdu_id);
      sdpu_build_n_send_error(p_ccb, q.trans_num, SDP_INVALID_REQ_SYNTAX);
      break;
  }
}
