// AVDTP signalling messages (AVDTP v1.2, 8): builders and parsers of the
// thirteen signals, fragmentation into signalling packets no larger than the
// peer's MTU, reassembly, and the dispatch of each received message to the
// channel machine or a stream machine. Every parse goes through the bounded
// reader: a malformed command gets the error code the AVDTP document names.
#include <algorithm>
#include <cstring>

#include "kernel/byte_stream.h"
#include "stack/avdt/avdt_int.h"
#include "stack/avdt/avdt_trace.h"
#include "stack/btu/btu.h"

namespace {

// Minimum packet lengths by packet type (single, start, continue, end).
constexpr uint8_t avdt_msg_pkt_type_len[] = {2, 3, 1, 1};

// Service-category length limits and the error of an out-of-range length,
// indexed by category.
constexpr uint8_t avdt_msg_ie_len_min[] = {0, 0, 0, 3, 2, 1, 3, 2, 0};
// These tables have nine entries, so the highest category accepted by avdt_msg_prs_cfg must not
// exceed 8. Entry 6 lets lengths 3 to 7 through; the exact length is then checked against the
// other categories present.
constexpr uint8_t avdt_msg_ie_len_max[] = {0, 0, 0, 3, 255, 1, 7, 255, 0};
constexpr uint8_t avdt_msg_ie_err[] = {0,
                                       AVDT_ERR_MEDIA_TRANS,
                                       AVDT_ERR_LENGTH,
                                       AVDT_ERR_RECOV_FMT,
                                       AVDT_ERR_CP_FMT,
                                       AVDT_ERR_ROHC_FMT,
                                       AVDT_ERR_MUX_FMT,
                                       AVDT_ERR_SERVICE,
                                       AVDT_ERR_SERVICE};

// avdt_msg_ind tests this bit to choose the machine and masks the event with 0x7F before use, so
// the channel event codes have to stay below 0x80.
constexpr uint8_t kCcbEvt = AVDT_MSG_CCB_EVT;  // a channel event; otherwise a stream event
constexpr uint8_t kNoEvt = AVDT_MSG_NO_EVT;

// Indexed by signal number minus one, as are the tables that follow. Both capability commands
// raise the same event, and the handler tells them apart by hdr.sig_id.
constexpr uint8_t avdt_msg_cmd_2_evt[] = {
    kCcbEvt | AVDT_CCB_MSG_DISCOVER_CMD_EVT, kCcbEvt | AVDT_CCB_MSG_GETCAP_CMD_EVT,
    AVDT_SCB_MSG_SETCONFIG_CMD_EVT,          AVDT_SCB_MSG_GETCONFIG_CMD_EVT,
    AVDT_SCB_MSG_RECONFIG_CMD_EVT,           AVDT_SCB_MSG_OPEN_CMD_EVT,
    kCcbEvt | AVDT_CCB_MSG_START_CMD_EVT,    AVDT_SCB_MSG_CLOSE_CMD_EVT,
    kCcbEvt | AVDT_CCB_MSG_SUSPEND_CMD_EVT,  AVDT_SCB_MSG_ABORT_CMD_EVT,
    AVDT_SCB_MSG_SECURITY_CMD_EVT,           kCcbEvt | AVDT_CCB_MSG_GETCAP_CMD_EVT,
    AVDT_SCB_MSG_DELAY_RPT_CMD_EVT};
constexpr uint8_t avdt_msg_rsp_2_evt[] = {
    kCcbEvt | AVDT_CCB_MSG_DISCOVER_RSP_EVT, kCcbEvt | AVDT_CCB_MSG_GETCAP_RSP_EVT,
    AVDT_SCB_MSG_SETCONFIG_RSP_EVT,          AVDT_SCB_MSG_GETCONFIG_RSP_EVT,
    AVDT_SCB_MSG_RECONFIG_RSP_EVT,           AVDT_SCB_MSG_OPEN_RSP_EVT,
    kCcbEvt | AVDT_CCB_MSG_START_RSP_EVT,    AVDT_SCB_MSG_CLOSE_RSP_EVT,
    kCcbEvt | AVDT_CCB_MSG_SUSPEND_RSP_EVT,  AVDT_SCB_MSG_ABORT_RSP_EVT,
    AVDT_SCB_MSG_SECURITY_RSP_EVT,           kCcbEvt | AVDT_CCB_MSG_GETCAP_RSP_EVT,
    AVDT_SCB_MSG_DELAY_RPT_RSP_EVT};
// Set configuration and open have reject events of their own. The other rejects, except the delay
// report's, raise the response event, so a handler has to look at hdr.err_code to see whether the
// peer accepted. A rejected delay report raises no stream event.
constexpr uint8_t avdt_msg_rej_2_evt[] = {
    kCcbEvt | AVDT_CCB_MSG_DISCOVER_RSP_EVT, kCcbEvt | AVDT_CCB_MSG_GETCAP_RSP_EVT,
    AVDT_SCB_MSG_SETCONFIG_REJ_EVT,          AVDT_SCB_MSG_GETCONFIG_RSP_EVT,
    AVDT_SCB_MSG_RECONFIG_RSP_EVT,           AVDT_SCB_MSG_OPEN_REJ_EVT,
    kCcbEvt | AVDT_CCB_MSG_START_RSP_EVT,    AVDT_SCB_MSG_CLOSE_RSP_EVT,
    kCcbEvt | AVDT_CCB_MSG_SUSPEND_RSP_EVT,  AVDT_SCB_MSG_ABORT_RSP_EVT,
    AVDT_SCB_MSG_SECURITY_RSP_EVT,           kCcbEvt | AVDT_CCB_MSG_GETCAP_RSP_EVT,
    kNoEvt};

// ------------------------------------------------------------ building

void avdt_msg_bld_cfg(zml::ByteWriter& w, const avdt_cfg* p_cfg) {
  if (p_cfg->psc_mask & AVDT_PSC_TRANS) w.u8(AVDT_CAT_TRANS), w.u8(0);
  if (p_cfg->psc_mask & AVDT_PSC_REPORT) w.u8(AVDT_CAT_REPORT), w.u8(0);
  if (p_cfg->num_codec != 0) {
    // At most the length byte and 9 codec bytes, as stored.
    const uint8_t len = std::min<uint8_t>(p_cfg->codec_info[0], AVDT_CODEC_SIZE - 1);
    w.u8(AVDT_CAT_CODEC);
    w.u8(len);
    w.bytes(&p_cfg->codec_info[1], len);
  }
  if (p_cfg->num_protect != 0) {
    const uint8_t len = std::min<uint8_t>(p_cfg->protect_info[0], AVDT_PROTECT_SIZE - 1);
    w.u8(AVDT_CAT_PROTECT);
    w.u8(len);
    w.bytes(&p_cfg->protect_info[1], len);
  }
  if (p_cfg->psc_mask & AVDT_PSC_MUX) {
    const uint8_t len = (p_cfg->psc_mask & AVDT_PSC_RECOV) ? 7 : (p_cfg->psc_mask & AVDT_PSC_REPORT) ? 5 : 3;
    w.u8(AVDT_CAT_MUX);
    w.u8(len);
    w.u8(p_cfg->mux_mask & 0x80);
    // A TSID or TCID takes the top five bits of its byte: 5 is sent as 0x28, and the parser shifts
    // it back.
    w.u8(uint8_t(p_cfg->mux_tsid_media << 3));
    w.u8(uint8_t(p_cfg->mux_tcid_media << 3));
    if (p_cfg->psc_mask & AVDT_PSC_REPORT) {
      w.u8(uint8_t(p_cfg->mux_tsid_report << 3));
      w.u8(uint8_t(p_cfg->mux_tcid_report << 3));
    }
    if (p_cfg->psc_mask & AVDT_PSC_RECOV) {
      w.u8(uint8_t(p_cfg->mux_tsid_recov << 3));
      w.u8(uint8_t(p_cfg->mux_tcid_recov << 3));
    }
  }
  if (p_cfg->psc_mask & AVDT_PSC_DELAY_RPT) w.u8(AVDT_CAT_DELAY_RPT), w.u8(0);
}

using bld_fn = void (*)(zml::ByteWriter& w, const avdt_sig_msg* p_msg);

void avdt_msg_bld_none(zml::ByteWriter&, const avdt_sig_msg*) {}
void avdt_msg_bld_single(zml::ByteWriter& w, const avdt_sig_msg* m) { w.u8(uint8_t(m->hdr.seid << 2)); }
void avdt_msg_bld_setconfig_cmd(zml::ByteWriter& w, const avdt_sig_msg* m) {
  w.u8(uint8_t(m->hdr.seid << 2));
  w.u8(uint8_t(m->int_seid << 2));
  avdt_msg_bld_cfg(w, m->p_cfg);
}
void avdt_msg_bld_reconfig_cmd(zml::ByteWriter& w, const avdt_sig_msg* m) {
  w.u8(uint8_t(m->hdr.seid << 2));
  // Works on a copy, so that clearing the mask leaves the caller's configuration intact. With the
  // mask at 0 just the codec and protection elements are written, the same set that
  // avdt_msg_prs_reconfig_cmd accepts.
  avdt_cfg cfg = *m->p_cfg;  // codec and protection only
  cfg.psc_mask = 0;
  avdt_msg_bld_cfg(w, &cfg);
}
void avdt_msg_bld_multi(zml::ByteWriter& w, const avdt_sig_msg* m) {
  // No count is sent, because the receiver takes the number of endpoints from the message length.
  for (uint8_t i = 0; i < m->num_seps_multi && i < AVDT_MAX_MULTI; ++i) w.u8(uint8_t(m->seid_list[i] << 2));
}
void avdt_msg_bld_security_cmd(zml::ByteWriter& w, const avdt_sig_msg* m) {
  w.u8(uint8_t(m->hdr.seid << 2));
  w.bytes(m->p_protect_data, m->protect_len);
}
void avdt_msg_bld_delay_rpt(zml::ByteWriter& w, const avdt_sig_msg* m) {
  w.u8(uint8_t(m->hdr.seid << 2));
  w.be16(m->delay);
}
void avdt_msg_bld_discover_rsp(zml::ByteWriter& w, const avdt_sig_msg* m) {
  for (uint8_t i = 0; i < m->num_seps; ++i) {
    const avdt_sep_info& s = m->p_sep_info[i];
    // SEID 2 in use gives 0x08 | 0x02 = 0x0A. Media type 0 with tsep 1 gives 0x08 in the second
    // byte.
    w.u8(uint8_t((s.seid << 2) | (s.in_use << 1)));
    w.u8(uint8_t((s.media_type << 4) | (s.tsep << 3)));
  }
}
void avdt_msg_bld_svccap(zml::ByteWriter& w, const avdt_sig_msg* m) {
  avdt_cfg cfg = *m->p_cfg;  // Get Capabilities never names delay reporting
  cfg.psc_mask &= ~AVDT_PSC_DELAY_RPT;
  avdt_msg_bld_cfg(w, &cfg);
}
void avdt_msg_bld_all_svccap(zml::ByteWriter& w, const avdt_sig_msg* m) { avdt_msg_bld_cfg(w, m->p_cfg); }
void avdt_msg_bld_security_rsp(zml::ByteWriter& w, const avdt_sig_msg* m) {
  w.bytes(m->p_protect_data, m->protect_len);
}

constexpr bld_fn avdt_msg_bld_cmd[] = {
    avdt_msg_bld_none,       avdt_msg_bld_single, avdt_msg_bld_setconfig_cmd, avdt_msg_bld_single,
    avdt_msg_bld_reconfig_cmd, avdt_msg_bld_single, avdt_msg_bld_multi,       avdt_msg_bld_single,
    avdt_msg_bld_multi,      avdt_msg_bld_single, avdt_msg_bld_security_cmd,  avdt_msg_bld_single,
    avdt_msg_bld_delay_rpt};
// An accept with nothing to say beyond its header uses avdt_msg_bld_none. Get Configuration shares
// the builder of Get All Capabilities, so its answer can include delay reporting.
constexpr bld_fn avdt_msg_bld_rsp[] = {
    avdt_msg_bld_discover_rsp, avdt_msg_bld_svccap, avdt_msg_bld_none, avdt_msg_bld_all_svccap,
    avdt_msg_bld_none,         avdt_msg_bld_none,   avdt_msg_bld_none, avdt_msg_bld_none,
    avdt_msg_bld_none,         avdt_msg_bld_none,   avdt_msg_bld_security_rsp, avdt_msg_bld_all_svccap,
    avdt_msg_bld_none};

// ------------------------------------------------------------ parsing

using prs_fn = uint8_t (*)(avdt_sig_msg* p_msg, const uint8_t* p, uint16_t len, uint8_t sig_id);

// In a command the peer names a local endpoint, whose handle is its index in avdt_cb.scb plus one.
// The range is tested first, since 0 or a large value would index outside the array.
bool known_handle(uint8_t seid) { return seid >= 1 && seid <= AVDT_NUM_SEPS && avdt_cb.scb[seid - 1].allocated; }

uint8_t avdt_msg_prs_none(avdt_sig_msg*, const uint8_t*, uint16_t, uint8_t) { return 0; }

uint8_t avdt_msg_prs_single(avdt_sig_msg* m, const uint8_t* p, uint16_t len, uint8_t) {
  if (len != 1) return AVDT_ERR_LENGTH;
  m->hdr.seid = p[0] >> 2;
  if (!known_handle(m->hdr.seid)) return AVDT_ERR_SEID;
  return 0;
}

uint8_t avdt_msg_prs_setconfig_cmd(avdt_sig_msg* m, const uint8_t* p, uint16_t len, uint8_t sig_id) {
  if (len < 2) return AVDT_ERR_LENGTH;
  zml::ByteReader r(p, len);
  m->hdr.seid = r.u8() >> 2;
  m->int_seid = r.u8() >> 2;
  if (!known_handle(m->hdr.seid)) return AVDT_ERR_SEID;
  // int_seid is the peer's own endpoint, so it can only be checked for range and not looked up.
  if (m->int_seid < AVDT_SEID_MIN || m->int_seid > AVDT_SEID_MAX) return AVDT_ERR_SEID;
  uint8_t err = avdt_msg_prs_cfg(m->p_cfg, r.cursor(), uint16_t(r.remaining()), &m->hdr.err_param, sig_id);
  // A configuration may hold just the categories in AVDT_PSC and needs a codec. On this error
  // err_param already holds the last category parsed, which the reject sends back.
  if (err == 0 && (m->p_cfg->psc_mask & ~AVDT_PSC || m->p_cfg->num_codec == 0)) err = AVDT_ERR_INVALID_CAP;
  return err;
}

uint8_t avdt_msg_prs_reconfig_cmd(avdt_sig_msg* m, const uint8_t* p, uint16_t len, uint8_t sig_id) {
  if (len < 1) return AVDT_ERR_LENGTH;
  m->hdr.seid = p[0] >> 2;
  if (!known_handle(m->hdr.seid)) return AVDT_ERR_SEID;
  uint8_t err = avdt_msg_prs_cfg(m->p_cfg, p + 1, uint16_t(len - 1), &m->hdr.err_param, sig_id);
  // Reconfiguration may change codec and protection alone, and at least one of them must be there.
  // Those two leave no bit in psc_mask, so any bit set means a forbidden category.
  if (err == 0 && (m->p_cfg->psc_mask != 0 || (m->p_cfg->num_codec == 0 && m->p_cfg->num_protect == 0)))
    err = AVDT_ERR_INVALID_CAP;
  return err;
}

uint8_t avdt_msg_prs_multi(avdt_sig_msg* m, const uint8_t* p, uint16_t len, uint8_t) {
  if (len < 1 || len > AVDT_MAX_MULTI) return AVDT_ERR_LENGTH;
  m->num_seps_multi = uint8_t(len);
  for (uint16_t i = 0; i < len; ++i) {
    m->seid_list[i] = p[i] >> 2;
    // One unknown handle refuses the whole list. Its value goes into err_param, so that a rejected
    // start or suspend names the endpoint at fault.
    if (!known_handle(m->seid_list[i])) {
      m->hdr.err_param = m->seid_list[i];
      return AVDT_ERR_SEID;
    }
  }
  return 0;
}

uint8_t avdt_msg_prs_security_cmd(avdt_sig_msg* m, const uint8_t* p, uint16_t len, uint8_t) {
  if (len < 1) return AVDT_ERR_LENGTH;
  m->hdr.seid = p[0] >> 2;
  if (!known_handle(m->hdr.seid)) return AVDT_ERR_SEID;
  // Points into the received message and is not copied. avdt_msg_ind frees that buffer after
  // dispatch, so the data is valid only while the event is being handled. The length can be 0.
  m->p_protect_data = const_cast<uint8_t*>(p + 1);
  m->protect_len = uint16_t(len - 1);
  return 0;
}

uint8_t avdt_msg_prs_delay_rpt(avdt_sig_msg* m, const uint8_t* p, uint16_t len, uint8_t) {
  if (len != 3) {
    AVDT_TRACE_WARNING("avdt_msg_prs_delay_rpt expected len: %u  got: %u", 3u, unsigned(len));
    return AVDT_ERR_LENGTH;
  }
  zml::ByteReader r(p, len);
  m->hdr.seid = r.u8() >> 2;
  // The bytes 04 03 E8 name handle 1 and a delay of 1000.
  m->delay = r.be16();
  if (!known_handle(m->hdr.seid)) return AVDT_ERR_SEID;
  return 0;
}

uint8_t avdt_msg_prs_discover_rsp(avdt_sig_msg* m, const uint8_t* p, uint16_t len, uint8_t) {
  zml::ByteReader r(p, len);
  // num_seps comes in as the capacity of the requester's array and goes out as the number of
  // records stored. Records beyond the capacity and a trailing odd byte are ignored.
  const uint8_t max = m->num_seps;
  m->num_seps = 0;
  // Without a destination the answer counts as valid but empty.
  if (m->p_sep_info == nullptr) return 0;
  while (r.remaining() >= 2 && m->num_seps < max) {
    const uint8_t b0 = r.u8();
    const uint8_t b1 = r.u8();
    avdt_sep_info& s = m->p_sep_info[m->num_seps++];
    s.in_use = (b0 >> 1) & 1;
    s.seid = b0 >> 2;
    s.media_type = b1 >> 4;
    s.tsep = (b1 >> 3) & 1;
    if (s.seid < AVDT_SEID_MIN || s.seid > AVDT_SEID_MAX) return AVDT_ERR_SEID;
  }
  return 0;
}

uint8_t avdt_msg_prs_svccap(avdt_sig_msg* m, const uint8_t* p, uint16_t len, uint8_t sig_id) {
  const uint8_t err = avdt_msg_prs_cfg(m->p_cfg, p, len, &m->hdr.err_param, sig_id);
  // Clears categories that do not belong in this answer, even if the peer sent them. The null test
  // is needed because avdt_msg_prs_cfg returns an error for a null destination and parsing goes on
  // here.
  if (m->p_cfg) m->p_cfg->psc_mask &= AVDT_PSC_TRANS | AVDT_PSC_REPORT | AVDT_PSC_MUX;
  return err;
}

uint8_t avdt_msg_prs_all_svccap(avdt_sig_msg* m, const uint8_t* p, uint16_t len, uint8_t sig_id) {
  const uint8_t err = avdt_msg_prs_cfg(m->p_cfg, p, len, &m->hdr.err_param, sig_id);
  if (m->p_cfg)
    m->p_cfg->psc_mask &= AVDT_PSC_TRANS | AVDT_PSC_REPORT | AVDT_PSC_RECOV | AVDT_PSC_HDRCMP | AVDT_PSC_MUX |
                          AVDT_PSC_DELAY_RPT;
  return err;
}

uint8_t avdt_msg_prs_security_rsp(avdt_sig_msg* m, const uint8_t* p, uint16_t len, uint8_t) {
  m->p_protect_data = const_cast<uint8_t*>(p);
  m->protect_len = len;
  return 0;
}

constexpr prs_fn avdt_msg_prs_cmd[] = {
    avdt_msg_prs_none,        avdt_msg_prs_single, avdt_msg_prs_setconfig_cmd, avdt_msg_prs_single,
    avdt_msg_prs_reconfig_cmd, avdt_msg_prs_single, avdt_msg_prs_multi,        avdt_msg_prs_single,
    avdt_msg_prs_multi,       avdt_msg_prs_single, avdt_msg_prs_security_cmd,  avdt_msg_prs_single,
    avdt_msg_prs_delay_rpt};
constexpr prs_fn avdt_msg_prs_rsp[] = {
    avdt_msg_prs_discover_rsp, avdt_msg_prs_svccap, avdt_msg_prs_none, avdt_msg_prs_all_svccap,
    avdt_msg_prs_none,         avdt_msg_prs_none,   avdt_msg_prs_none, avdt_msg_prs_none,
    avdt_msg_prs_none,         avdt_msg_prs_none,   avdt_msg_prs_security_rsp, avdt_msg_prs_all_svccap,
    avdt_msg_prs_none};

// ------------------------------------------------------------ queueing

BT_HDR* new_msg_buf() {
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(AVDT_CMD_POOL_ID));
  if (p == nullptr) return nullptr;
  // The offset leaves room in front for the packet headers and, in a command, for the handles it
  // concerns. send_one_packet also recognises a message not yet begun by this exact value.
  p->offset = AVDT_MSG_OFFSET;
  p->len = 0;
  p->event = 0;
  p->layer_specific = 0;
  return p;
}

zml::ByteWriter param_writer(BT_HDR* p) {
  // The room runs from the payload to the end of the pool buffer, so the offset must be set first.
  // A message that is too long shows up as w.ok() being false.
  return zml::ByteWriter(bt_hdr_payload(p), GKI_get_buf_size(p) - BT_HDR_SIZE - p->offset);
}

void queue_rsp(avdt_ccb* p_ccb, BT_HDR* p_buf) {
  // The answer is queued before the event, so the channel machine finds it there when it handles
  // the send request.
  GKI_enqueue(&p_ccb->rsp_q, p_buf);
  avdt_ccb_event(p_ccb, AVDT_CCB_SENDMSG_EVT, nullptr);
}

// Builds one response (accept, reject or general reject) with the label of
// the command it answers.
void send_answer(avdt_ccb* p_ccb, uint8_t sig_id, uint8_t msg_type, avdt_sig_msg* p_msg) {
  // The limit keeps a peer that goes on sending commands over a congested channel from using up
  // the buffer pool. The command concerned then gets no answer.
  if (p_ccb->rsp_q.count >= AVDT_MAX_QUEUED_RSP) {
    AVDT_TRACE_WARNING("avdt_msg_send_rsp sig=%d dropped: %u answers wait on the congested channel", sig_id,
                       p_ccb->rsp_q.count);
    return;
  }
  BT_HDR* p_buf = new_msg_buf();
  if (p_buf == nullptr) {
    AVDT_TRACE_ERROR("avdt_msg_send_rsp out of buffer!!");
    return;
  }
  zml::ByteWriter w = param_writer(p_buf);
  if (msg_type == AVDT_MSG_TYPE_RSP && sig_id >= 1 && sig_id <= AVDT_SIG_MAX) {
    avdt_msg_bld_rsp[sig_id - 1](w, p_msg);
  } else if (msg_type == AVDT_MSG_TYPE_REJ) {
    // A reject names what was wrong before the error code: the category for configuration, the
    // endpoint for start and suspend. SEID 3 is sent as 0x0C. Other rejects have just the code,
    // and a general reject has neither.
    if (sig_id == AVDT_SIG_SETCONFIG || sig_id == AVDT_SIG_RECONFIG) {
      w.u8(p_msg->hdr.err_param);
    } else if (sig_id == AVDT_SIG_START || sig_id == AVDT_SIG_SUSPEND) {
      w.u8(uint8_t(p_msg->hdr.err_param << 2));
    }
    w.u8(p_msg->hdr.err_code);
  }
  if (!w.ok()) {
    AVDT_TRACE_ERROR("avdt_msg_send_rsp sig=%d does not fit", sig_id);
    GKI_freebuf(p_buf);
    return;
  }
  p_buf->len = uint16_t(w.written());
  p_buf->event = sig_id;
  // The label goes above the message type: label 5 with type 2 is kept as 0x52. send_one_packet
  // later puts the packet type between them.
  p_buf->layer_specific = uint16_t((p_msg->hdr.label & 0x0F) << 4 | msg_type);
  queue_rsp(p_ccb, p_buf);
}

// Builds and sends one signalling packet carrying the start of, a part of,
// or the rest of the current message. Returns false when no buffer was had.
bool send_one_packet(avdt_ccb* p_ccb, bool* p_done) {
  BT_HDR* p_msg = p_ccb->p_curr_msg;
  const uint16_t peer_mtu = [&] {
    avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_by_type(AVDT_CHAN_SIG, p_ccb, nullptr);
    return p_tbl ? p_tbl->peer_mtu : L2CAP_DEFAULT_MTU;
  }();
  const uint8_t label_type = uint8_t(p_msg->layer_specific);  // label << 4 | message type
  const uint8_t sig = uint8_t(p_msg->event);
  BT_HDR* p_pkt;
  uint8_t pkt_type;
  uint8_t nosp = 0;
  *p_done = false;
  // A message is sent whole when it fits with its two header bytes: at an MTU of 48, up to 46
  // bytes. An offset that has moved means that a start packet already went out.
  if (p_msg->offset == AVDT_MSG_OFFSET && p_msg->len < peer_mtu - 1) {
    p_pkt = p_msg;
    pkt_type = AVDT_PKT_TYPE_SINGLE;
    *p_done = true;
  } else if (p_msg->offset == AVDT_MSG_OFFSET) {
    p_pkt = new_msg_buf();
    // Nothing has been changed yet when a buffer is missing, so p_curr_msg stays and a later call
    // resumes at the same point.
    if (p_pkt == nullptr) return false;
    // A start packet has three header bytes against one for a continuation, so it carries two
    // bytes less of the message. At an MTU of 48 that is 45 and then 47.
    const uint16_t n = uint16_t(peer_mtu - 3);
    nosp = uint8_t((p_msg->len + 3 - peer_mtu) / (peer_mtu - 1) + 2);
    std::memcpy(bt_hdr_payload(p_pkt), bt_hdr_payload(p_msg), n);
    p_pkt->len = n;
    pkt_type = AVDT_PKT_TYPE_START;
    p_msg->offset = uint16_t(p_msg->offset + n);
    p_msg->len = uint16_t(p_msg->len - n);
  } else if (p_msg->len >= peer_mtu) {
    p_pkt = new_msg_buf();
    if (p_pkt == nullptr) return false;
    const uint16_t n = uint16_t(peer_mtu - 1);
    std::memcpy(bt_hdr_payload(p_pkt), bt_hdr_payload(p_msg), n);
    p_pkt->len = n;
    pkt_type = AVDT_PKT_TYPE_CONT;
    p_msg->offset = uint16_t(p_msg->offset + n);
    p_msg->len = uint16_t(p_msg->len - n);
  } else {
    // The last part goes out in the message's own buffer instead of a copy. Its header byte
    // overwrites a byte that an earlier packet already carried.
    p_pkt = p_msg;
    pkt_type = AVDT_PKT_TYPE_END;
    *p_done = true;
  }

  if (*p_done) {
    p_ccb->p_curr_msg = nullptr;
    // The timer starts with the last packet, since the peer cannot answer before it has the whole
    // command. The signals listed get the response timer, as do all commands when ret_tout is 0.
    if ((label_type & 0x03) == AVDT_MSG_TYPE_CMD) {
      const bool rsp_timer = sig == AVDT_SIG_DISCOVER || sig == AVDT_SIG_GETCAP || sig == AVDT_SIG_SECURITY ||
                             sig == AVDT_SIG_GET_ALLCAP || avdt_cb.rcb.ret_tout == 0;
      if (rsp_timer) {
        btu_start_timer(&p_ccb->timer, TLE_TYPE_AVDT_CCB_RSP, avdt_cb.rcb.sig_tout);
      } else if (sig != AVDT_SIG_DELAY_RPT) {
        btu_start_timer(&p_ccb->timer, TLE_TYPE_AVDT_CCB_RET, avdt_cb.rcb.ret_tout);
      }
    }
  }

  // Label 5, packet type 1 and message type 2 give 0x50 | 0x04 | 0x02 = 0x56.
  const uint8_t first = uint8_t((label_type & 0xF0) | (pkt_type << 2) | (label_type & 0x03));
  if (pkt_type == AVDT_PKT_TYPE_SINGLE) {
    p_pkt->offset = uint16_t(p_pkt->offset - 2);
    p_pkt->len = uint16_t(p_pkt->len + 2);
    uint8_t* p = bt_hdr_payload(p_pkt);
    p[0] = first;
    p[1] = sig;
  } else if (pkt_type == AVDT_PKT_TYPE_START) {
    p_pkt->offset = uint16_t(p_pkt->offset - 3);
    p_pkt->len = uint16_t(p_pkt->len + 3);
    uint8_t* p = bt_hdr_payload(p_pkt);
    p[0] = first;
    p[1] = nosp;
    p[2] = sig;
  } else {
    p_pkt->offset = uint16_t(p_pkt->offset - 1);
    p_pkt->len = uint16_t(p_pkt->len + 1);
    bt_hdr_payload(p_pkt)[0] = first;
  }
  // A congested result still means that the packet was taken. The flag stops avdt_msg_send before
  // the next one, and true is returned because the message has advanced.
  if (avdt_ad_write_req(AVDT_CHAN_SIG, p_ccb, nullptr, p_pkt) == L2CAP_DW_CONGESTED) p_ccb->cong = TRUE;
  return true;
}

}  // namespace

// The result can carry the channel flag, so a caller has to test for it as avdt_msg_ind does. A
// signal number out of range gives AVDT_MSG_NO_EVT instead of reading outside the table.
uint8_t avdt_msg_rej_evt(uint8_t sig_id) {
  return (sig_id >= 1 && sig_id <= AVDT_SIG_MAX) ? avdt_msg_rej_2_evt[sig_id - 1] : kNoEvt;
}

// ------------------------------------------------------------ the service codec

uint8_t avdt_msg_prs_cfg(avdt_cfg* p_cfg, const uint8_t* p, uint16_t len, uint8_t* p_elem, uint8_t sig_id) {
  uint8_t err = 0;
  uint8_t elem = 0;
  if (p_cfg == nullptr) {
    AVDT_TRACE_ERROR("not expecting this cfg");
    return AVDT_ERR_BAD_STATE;
  }
  // Only the mask and the counters are reset. The other fields keep old values, so a reader must
  // look at the mask or count before using them.
  p_cfg->psc_mask = 0;
  p_cfg->num_codec = 0;
  p_cfg->num_protect = 0;
  p_cfg->mux_mask = 0;
  uint16_t protect_used = 0;
  zml::ByteReader r(p, len);
  while (err == 0 && r.remaining() > 0) {
    if (r.remaining() < 2) {
      err = AVDT_ERR_PAYLOAD;
      break;
    }
    elem = r.u8();
    const uint8_t elem_len = r.u8();
    if (elem_len > r.remaining()) {
      // The element claims more bytes than the message holds.
      err = AVDT_ERR_LENGTH;
      break;
    }
    // The element gets a reader of its own, while r moves on to the next one. A case may thus
    // leave bytes unread, or an unknown element be skipped, without losing step.
    zml::ByteReader e = r.sub(elem_len);
    if (elem == 0 || elem > AVDT_CAT_MAX_CUR) {
      // A configuration cannot be accepted with a part that is not understood. In a capability
      // list an unknown category is harmless and is passed over.
      if (sig_id == AVDT_SIG_SETCONFIG || sig_id == AVDT_SIG_RECONFIG) {
        err = AVDT_ERR_CATEGORY;
        break;
      }
      AVDT_TRACE_WARNING("skipping unknown service category=%d len: %d", elem, elem_len);
      continue;
    }
    if (elem_len < avdt_msg_ie_len_min[elem] || elem_len > avdt_msg_ie_len_max[elem]) {
      err = avdt_msg_ie_err[elem];
      break;
    }
    // Category 1 sets 0x0002 and category 8 sets 0x0100. Codec and protection take their bit out
    // again below, because they are counted in num_codec and num_protect instead.
    p_cfg->psc_mask = uint16_t(p_cfg->psc_mask | (1u << elem));
    switch (elem) {
      case AVDT_CAT_RECOV:
        p_cfg->recov_type = e.u8();
        p_cfg->recov_mrws = e.u8();
        p_cfg->recov_mnmp = e.u8();
        if (p_cfg->recov_type != 1) {
          err = AVDT_ERR_RECOV_TYPE;
        } else if (p_cfg->recov_mrws < 1 || p_cfg->recov_mrws > 24 || p_cfg->recov_mnmp < 1 ||
                   p_cfg->recov_mnmp > 24) {
          err = AVDT_ERR_RECOV_FMT;
        }
        break;
      case AVDT_CAT_PROTECT:
        p_cfg->psc_mask = uint16_t(p_cfg->psc_mask & ~(1u << elem));
        // Protection blocks are packed one after another, each behind its length byte: a first
        // block of 2 bytes fills places 0 to 2 and the next starts at 3. A block that does not fit
        // is left out and not counted, without an error.
        if (protect_used + elem_len + 1u <= AVDT_PROTECT_SIZE) {
          p_cfg->protect_info[protect_used] = elem_len;
          e.bytes(&p_cfg->protect_info[protect_used + 1], elem_len);
          protect_used = uint16_t(protect_used + elem_len + 1);
          p_cfg->num_protect++;
        }
        break;
      case AVDT_CAT_HDRCMP:
        p_cfg->hdrcmp_mask = e.u8();
        break;
      case AVDT_CAT_MUX: {
        // The bits tested come from elements already parsed, so the peer has to list reporting and
        // recovery before multiplexing. With reporting seen, the flags byte and two TSID and TCID
        // pairs make 5.
        const uint8_t want = (p_cfg->psc_mask & AVDT_PSC_RECOV) ? 7 : (p_cfg->psc_mask & AVDT_PSC_REPORT) ? 5 : 3;
        if (elem_len != want) {
          err = AVDT_ERR_MUX_FMT;
          break;
        }
        p_cfg->mux_mask = e.u8() & 0x80;
        p_cfg->mux_tsid_media = e.u8() >> 3;
        p_cfg->mux_tcid_media = e.u8() >> 3;
        if (elem_len >= 5) {
          p_cfg->mux_tsid_report = e.u8() >> 3;
          p_cfg->mux_tcid_report = e.u8() >> 3;
        }
        if (elem_len >= 7) {
          p_cfg->mux_tsid_recov = e.u8() >> 3;
          p_cfg->mux_tcid_recov = e.u8() >> 3;
        }
        break;
      }
      case AVDT_CAT_CODEC: {
        p_cfg->psc_mask = uint16_t(p_cfg->psc_mask & ~(1u << elem));
        // The length is stored as sent, but the bytes are cut to the size of the array.
        // avdt_msg_bld_cfg applies the same limit before it reads them back. A second codec
        // element overwrites the first and still raises the count.
        const uint8_t keep = std::min<uint8_t>(elem_len, AVDT_CODEC_SIZE - 1);
        p_cfg->codec_info[0] = elem_len;
        e.bytes(&p_cfg->codec_info[1], keep);
        p_cfg->num_codec++;
        break;
      }
      default:  // media transport, reporting, delay reporting: no values
        break;
    }
  }
  *p_elem = elem;
  return err;
}

// ------------------------------------------------------------ sending

bool avdt_msg_send_cmd(avdt_ccb* p_ccb, void* p_scb, uint8_t sig_id, avdt_sig_msg* p_msg) {
  // The command goes to cmd_q and the channel machine is asked to send it. sig_id must lie between
  // 1 and AVDT_SIG_MAX, because it indexes the builder table unchecked. False means that nothing
  // was queued.
  BT_HDR* p_buf = new_msg_buf();
  if (p_buf == nullptr) {
    AVDT_TRACE_ERROR("avdt_msg_send_cmd out of buffer!!");
    return false;
  }
  zml::ByteWriter w = param_writer(p_buf);
  avdt_msg_bld_cmd[sig_id - 1](w, p_msg);
  if (!w.ok()) {
    AVDT_TRACE_ERROR("avdt_msg_send_cmd sig=%d does not fit", sig_id);
    GKI_freebuf(p_buf);
    return false;
  }
  p_buf->len = uint16_t(w.written());
  uint8_t* p_head = reinterpret_cast<uint8_t*>(p_buf + 1);
  // The handles are kept in the unused space before the payload and are not sent. avdt_msg_ind
  // reads the first one back to find the stream an answer is for. For start and suspend p_scb is a
  // list of handles, and the message length is their number.
  if (sig_id == AVDT_SIG_START || sig_id == AVDT_SIG_SUSPEND) {
    std::memcpy(p_head, p_scb, std::min<size_t>(p_buf->len, AVDT_MAX_MULTI));
  } else {
    p_head[0] = p_scb ? avdt_scb_to_hdl(static_cast<avdt_scb*>(p_scb)) : 0;
  }
  p_buf->event = sig_id;
  p_buf->layer_specific = uint16_t(p_ccb->label << 4 | AVDT_MSG_TYPE_CMD);
  // Labels run from 0 to 15 and start again, so an answer can be told from one to a recent command
  // with the same signal.
  p_ccb->label = (p_ccb->label + 1) & 0x0F;
  GKI_enqueue(&p_ccb->cmd_q, p_buf);
  avdt_ccb_event(p_ccb, AVDT_CCB_SENDMSG_EVT, nullptr);
  return true;
}

void avdt_msg_send_rsp(avdt_ccb* p_ccb, uint8_t sig_id, avdt_sig_msg* p_msg) {
  send_answer(p_ccb, sig_id, AVDT_MSG_TYPE_RSP, p_msg);
}
void avdt_msg_send_rej(avdt_ccb* p_ccb, uint8_t sig_id, avdt_sig_msg* p_msg) {
  send_answer(p_ccb, sig_id, AVDT_MSG_TYPE_REJ, p_msg);
}
void avdt_msg_send_grej(avdt_ccb* p_ccb, uint8_t sig_id, avdt_sig_msg* p_msg) {
  send_answer(p_ccb, sig_id, AVDT_MSG_TYPE_GRJ, p_msg);
}

// Sends as many packets of the current message as congestion allows. A null p_msg continues the
// message already begun; a new one replaces p_curr_msg without freeing it, so it should come only
// when none is in progress. A nonzero result means congestion or no buffer.
uint8_t avdt_msg_send(avdt_ccb* p_ccb, BT_HDR* p_msg) {
  if (p_msg != nullptr) p_ccb->p_curr_msg = p_msg;
  while (!p_ccb->cong && p_ccb->p_curr_msg != nullptr) {
    bool done = false;
    if (!send_one_packet(p_ccb, &done)) return 1;
    if (done) break;
  }
  return p_ccb->cong;
}

// ------------------------------------------------------------ receiving

BT_HDR* avdt_msg_asmbl(avdt_ccb* p_ccb, BT_HDR* p_buf) {
  // Takes over p_buf and returns a complete message, or null while more packets are due or after
  // an error. A single packet comes back as it is, while the buffer of a start packet becomes the
  // storage for the rest.
  if (p_buf->len < 1) {
    AVDT_TRACE_WARNING("Bad length during reassembly");
    GKI_freebuf(p_buf);
    return nullptr;
  }
  uint8_t* p = bt_hdr_payload(p_buf);
  const uint8_t pkt_type = (p[0] >> 2) & 0x03;
  // This gives the caller its two header bytes: a single packet has them, and a start packet still
  // has two after losing one. A continuation or end needs just its header byte and may bring no
  // data.
  if (p_buf->len < avdt_msg_pkt_type_len[pkt_type]) {
    AVDT_TRACE_WARNING("Bad length during reassembly");
    GKI_freebuf(p_buf);
    return nullptr;
  }
  if (pkt_type == AVDT_PKT_TYPE_SINGLE) {
    if (p_ccb->p_rx_msg != nullptr) {
      AVDT_TRACE_WARNING("Got single during reassembly");
      GKI_freebuf(p_ccb->p_rx_msg);
      p_ccb->p_rx_msg = nullptr;
    }
    return p_buf;
  }
  if (pkt_type == AVDT_PKT_TYPE_START) {
    if (p_ccb->p_rx_msg != nullptr) {
      AVDT_TRACE_WARNING("Got start during reassembly");
      GKI_freebuf(p_ccb->p_rx_msg);
    }
    // The first byte goes over NOSP: the message then starts with a
    // two-byte header like a single packet.
    p[1] = p[0];
    p_buf->offset = uint16_t(p_buf->offset + 1);
    p_buf->len = uint16_t(p_buf->len - 1);
    p_ccb->p_rx_msg = p_buf;
    return nullptr;
  }
  BT_HDR* p_rx = p_ccb->p_rx_msg;
  if (p_rx == nullptr) {
    AVDT_TRACE_WARNING("Pkt type=%d out of order", pkt_type);
    GKI_freebuf(p_buf);
    return nullptr;
  }
  const uint32_t data = p_buf->len - 1u;
  const uint32_t cap = GKI_get_buf_size(p_rx) - BT_HDR_SIZE;
  // The sum is made in 32 bits, so it cannot wrap as the 16-bit fields could. On overflow the
  // collected part is dropped too, and later pieces are refused until a new start.
  if (uint32_t(p_rx->offset) + p_rx->len + data > cap) {
    AVDT_TRACE_WARNING("avdt_msg_asmbl: reassembly overflow, message lost");
    GKI_freebuf(p_rx);
    p_ccb->p_rx_msg = nullptr;
    GKI_freebuf(p_buf);
    return nullptr;
  }
  std::memcpy(bt_hdr_payload(p_rx) + p_rx->len, p + 1, data);
  p_rx->len = uint16_t(p_rx->len + data);
  GKI_freebuf(p_buf);
  if (pkt_type == AVDT_PKT_TYPE_END) {
    p_ccb->p_rx_msg = nullptr;
    return p_rx;
  }
  return nullptr;
}

namespace {
// An answer belongs to the command in flight when both signal and label agree. The label is found
// above the low four bits, where avdt_msg_send_cmd put it.
bool matches_curr_cmd(const avdt_ccb* p_ccb, uint8_t sig, uint8_t label) {
  const BT_HDR* p_cmd = p_ccb->p_curr_cmd;
  return p_cmd != nullptr && p_cmd->event == sig && (p_cmd->layer_specific >> 4) == label;
}
}  // namespace

// Turns a received packet into an event: reassemble, parse into ev, check an answer against the
// command in flight, then call the channel or stream machine. The event and the configuration live
// on this stack frame, so handlers must copy what they keep.
void avdt_msg_ind(avdt_ccb* p_ccb, BT_HDR* p_buf) {
  p_buf = avdt_msg_asmbl(p_ccb, p_buf);
  if (p_buf == nullptr) return;

  const uint8_t* p = bt_hdr_payload(p_buf);
  avdt_evt ev{};
  avdt_sig_msg& msg = ev.msg;
  avdt_cfg cfg{};
  const uint8_t label = p[0] >> 4;
  const uint8_t msg_type = p[0] & 0x03;
  msg.hdr.label = label;
  msg.hdr.ccb_idx = avdt_ccb_to_idx(p_ccb);
  uint8_t sig = 0;
  bool ok = true;

  if (msg_type == AVDT_MSG_TYPE_GRJ) {
    AVDT_TRACE_WARNING("Dropping msg msg_type=%d", msg_type);
    GKI_freebuf(p_buf);
    return;
  }
  if (msg_type == AVDT_MSG_TYPE_REJ && p_buf->len == 2) {
    // A bare reject (header and signal): the peer does not know the command
    // in flight.
    if (p_ccb->p_curr_cmd == nullptr) {
      AVDT_TRACE_WARNING("Cmd not found for rsp sig=%d label=%d", p[1] & 0x3F, label);
      GKI_freebuf(p_buf);
      return;
    }
    // The signal is taken from our own command, so only the label is really compared in the later
    // check.
    sig = uint8_t(p_ccb->p_curr_cmd->event);
    msg.hdr.err_code = AVDT_ERR_NSC;
    msg.hdr.err_param = 0;
  } else {
    sig = p[1] & 0x3F;
    if (sig == 0 || sig > AVDT_SIG_MAX) {
      AVDT_TRACE_WARNING("Dropping msg sig=%d msg_type:%d", sig, msg_type);
      if (msg_type == AVDT_MSG_TYPE_CMD) avdt_msg_send_grej(p_ccb, p[1], &msg);
      GKI_freebuf(p_buf);
      return;
    }
    const uint8_t* p_par = p + 2;
    const uint16_t par_len = uint16_t(p_buf->len - 2);
    // An answer is matched to the command in flight before it is parsed:
    // its records go into the requester's storage, which only the command
    // that asked for them may fill.
    if (msg_type != AVDT_MSG_TYPE_CMD && !matches_curr_cmd(p_ccb, sig, label)) {
      AVDT_TRACE_WARNING("Cmd not found for rsp sig=%d label=%d", sig, label);
      GKI_freebuf(p_buf);
      return;
    }
    // Destinations of parsed records.
    if (msg_type == AVDT_MSG_TYPE_RSP && sig == AVDT_SIG_DISCOVER) {
      // Answers are stored straight into the memory the requester supplied with its command, with
      // proc_param as its capacity. Configurations from the peer go to the local cfg until a
      // stream machine has seen them.
      msg.p_sep_info = static_cast<avdt_sep_info*>(p_ccb->p_proc_data);
      msg.num_seps = p_ccb->proc_param;
    } else if (msg_type == AVDT_MSG_TYPE_RSP && (sig == AVDT_SIG_GETCAP || sig == AVDT_SIG_GET_ALLCAP)) {
      msg.p_cfg = static_cast<avdt_cfg*>(p_ccb->p_proc_data);
    } else if ((msg_type == AVDT_MSG_TYPE_RSP && sig == AVDT_SIG_GETCONFIG) ||
               (msg_type == AVDT_MSG_TYPE_CMD && (sig == AVDT_SIG_SETCONFIG || sig == AVDT_SIG_RECONFIG))) {
      msg.p_cfg = &cfg;
    }
    uint8_t err = 0;
    if (msg_type == AVDT_MSG_TYPE_CMD) {
      err = avdt_msg_prs_cmd[sig - 1](&msg, p_par, par_len, sig);
    } else if (msg_type == AVDT_MSG_TYPE_RSP) {
      err = avdt_msg_prs_rsp[sig - 1](&msg, p_par, par_len, sig);
    } else {
      zml::ByteReader r(p_par, par_len);
      if (sig == AVDT_SIG_SETCONFIG || sig == AVDT_SIG_RECONFIG) {
        msg.hdr.err_param = r.u8();
        msg.hdr.err_code = r.u8();
      } else if (sig == AVDT_SIG_START || sig == AVDT_SIG_SUSPEND) {
        msg.hdr.err_param = r.u8() >> 2;
        msg.hdr.err_code = r.u8();
      } else {
        msg.hdr.err_code = r.u8();
      }
      // A reject too short for its fields, or one naming no error, is malformed
      // (taken as it stands, error 0 would read as an accept).
      if (!r.ok() || msg.hdr.err_code == 0) err = AVDT_ERR_LENGTH;
    }
    if (err != 0) {
      AVDT_TRACE_WARNING("Parsing failed sig=%d err=0x%x", sig, err);
      // A malformed abort command is dropped without a reject. A malformed answer is dropped as
      // well and leaves the timer running, so the command is treated as still unanswered.
      if (msg_type == AVDT_MSG_TYPE_CMD && sig != AVDT_SIG_ABORT) {
        msg.hdr.err_code = err;
        avdt_msg_send_rej(p_ccb, sig, &msg);
      }
      ok = false;
    }
  }

  uint8_t evt = kNoEvt;
  uint8_t scb_hdl = msg.hdr.seid;
  if (ok && msg_type != AVDT_MSG_TYPE_CMD) {
    BT_HDR* p_cmd = p_ccb->p_curr_cmd;
    // Most answers passed this check before parsing. A bare reject did not, so its label is
    // compared here.
    if (!matches_curr_cmd(p_ccb, sig, label)) {
      AVDT_TRACE_WARNING("Cmd not found for rsp sig=%d label=%d", sig, label);
      ok = false;
    } else {
      btu_stop_timer(&p_ccb->timer);
      p_ccb->ret_count = 0;
      // An answer does not name its endpoint, so the handle stored by avdt_msg_send_cmd is used.
      // For start and suspend it is the first of the list.
      scb_hdl = reinterpret_cast<uint8_t*>(p_cmd + 1)[0];
      msg.hdr.seid = scb_hdl;
    }
  }
  if (ok) {
    msg.hdr.sig_id = sig;
    if (msg_type == AVDT_MSG_TYPE_CMD) {
      evt = avdt_msg_cmd_2_evt[sig - 1];
    } else if (msg_type == AVDT_MSG_TYPE_RSP) {
      evt = avdt_msg_rsp_2_evt[sig - 1];
    } else {
      evt = avdt_msg_rej_2_evt[sig - 1];
    }
    if (evt != kNoEvt) {
      if (evt & kCcbEvt) {
        avdt_ccb_event(p_ccb, evt & 0x7F, &ev);
      } else if (avdt_scb* p_scb = avdt_scb_by_hdl(scb_hdl)) {
        avdt_scb_event(p_scb, evt, &ev);
      }
    }
  }
  // Freed only after the event, because parsed security data still points into this buffer.
  GKI_freebuf(p_buf);
  // Comes after the event for the answer itself, so its handler has run before the channel machine
  // learns that the command is finished. Commands and rejected answers do not raise it.
  if (ok && msg_type != AVDT_MSG_TYPE_CMD) avdt_ccb_event(p_ccb, AVDT_CCB_RCVRSP_EVT, nullptr);
}
