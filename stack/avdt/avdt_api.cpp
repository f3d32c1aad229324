// AVDTP's public face: registration with L2CAP and the device manager's
// security, stream endpoints, the upper layer's signalling requests and
// answers, media writing, reports and channel queries. Each request is
// checked here and handed to the channel or stream machine.
#include <cstring>

#include "kernel/byte_stream.h"
#include "stack/avdt/avdt_int.h"
#include "stack/avdt/avdt_trace.h"
#include "stack/btm/btm_sec.h"

// Requests from the upper layer become events for two state machines: a channel block (ccb) per
// peer address and a stream block (scb) per handle, all held in avdt_cb. Most calls check their
// arguments, find the block, fill a zeroed avdt_evt on the stack and pass its address on, so the
// event is valid only during that call. AVDT_SUCCESS from them means the event was delivered,
// while the outcome is left to the machine. AVDT_SendReport and the channel queries bypass the
// machines and work on the transport channel table directly. AVDT_Register has to run first, since
// it sets up the blocks and that table.
avdt_cb_t avdt_cb;

namespace {

// Returns the existing block for the address or a new one, so null means the allocation failed.
// Unlike proc_req it does not look at proc_busy.
avdt_ccb* ccb_for(const BD_ADDR bd_addr) {
  avdt_ccb* p = avdt_ccb_by_bd(bd_addr);
  return p ? p : avdt_ccb_alloc(bd_addr);
}

// Shared path of discovery and capability requests, which are addressed by peer and need no stream
// handle. A peer without a block gets one here, and its index goes into the event header.
uint8_t proc_req(const BD_ADDR bd_addr, avdt_evt* p_ev, uint8_t event) {
  avdt_ccb* p_ccb = avdt_ccb_by_bd(bd_addr);
  // One such procedure at a time per peer. The test comes before the allocation, so a busy link is
  // turned away with nothing changed.
  if (p_ccb != nullptr && p_ccb->proc_busy) return AVDT_BUSY;
  if (p_ccb == nullptr) p_ccb = avdt_ccb_alloc(bd_addr);
  if (p_ccb == nullptr) return AVDT_NO_RESOURCES;
  p_ev->msg.hdr.ccb_idx = avdt_ccb_to_idx(p_ccb);
  avdt_ccb_event(p_ccb, event, p_ev);
  return AVDT_SUCCESS;
}

// Start and suspend for several streams at once. All handles are looked up before any event is
// sent, so one unknown handle refuses the whole request.
uint8_t multi_req(const uint8_t* p_handles, uint8_t num, uint8_t event) {
  if (p_handles == nullptr || num < 1 || num > AVDT_MAX_MULTI) return AVDT_BAD_PARAMS;
  avdt_scb* p_scb = nullptr;
  for (uint8_t i = 0; i < num; ++i) {
    p_scb = avdt_scb_by_hdl(p_handles[i]);
    if (p_scb == nullptr) return AVDT_BAD_HANDLE;
  }
  // p_scb is the block of the last handle here, and num >= 1 guarantees the loop has set it. That
  // stream's link receives the event for the entire list.
  if (p_scb->p_ccb == nullptr) return AVDT_BAD_HANDLE;
  avdt_evt ev{};
  // The handles themselves travel as the seid list. The upper limit on num checked above bounds
  // this copy.
  std::memcpy(ev.msg.seid_list, p_handles, num);
  ev.msg.num_seps_multi = num;
  avdt_ccb_event(p_scb->p_ccb, event, &ev);
  return AVDT_SUCCESS;
}

// Shared path of requests on one stream. It checks only that the handle exists; whether the event
// suits the stream's current state is left to the stream machine.
uint8_t scb_req(uint8_t handle, uint8_t event, avdt_evt* p_ev) {
  avdt_scb* p_scb = avdt_scb_by_hdl(handle);
  if (p_scb == nullptr) return AVDT_BAD_HANDLE;
  avdt_scb_event(p_scb, event, p_ev);
  return AVDT_SUCCESS;
}

}  // namespace

void AVDT_Register(const avdt_reg_params* p_reg, avdt_ctrl_cback p_cback) {
  L2CA_Register(AVDT_PSM, &avdt_l2c_appl);
  // Rules are set in pairs, for connections we originate (TRUE) and those we accept (FALSE).
  // Signalling, media and reports share one PSM, so the last argument tells the channels apart.
  // Only signalling carries the caller's sec_mask; media and reports ask for nothing more.
  BTM_SetSecurityLevel(TRUE, "", AVDT_SEC_SERVICE_SIG, p_reg->sec_mask, AVDT_PSM, AVDT_SEC_PROTO, 0);
  BTM_SetSecurityLevel(FALSE, "", AVDT_SEC_SERVICE_SIG, p_reg->sec_mask, AVDT_PSM, AVDT_SEC_PROTO, 0);
  BTM_SetSecurityLevel(TRUE, "", AVDT_SEC_SERVICE_MEDIA, 0, AVDT_PSM, AVDT_SEC_PROTO, AVDT_CHAN_MEDIA);
  BTM_SetSecurityLevel(FALSE, "", AVDT_SEC_SERVICE_MEDIA, 0, AVDT_PSM, AVDT_SEC_PROTO, AVDT_CHAN_MEDIA);
  BTM_SetSecurityLevel(TRUE, "", AVDT_SEC_SERVICE_MEDIA, 0, AVDT_PSM, AVDT_SEC_PROTO, AVDT_CHAN_REPORT);
  BTM_SetSecurityLevel(FALSE, "", AVDT_SEC_SERVICE_MEDIA, 0, AVDT_PSM, AVDT_SEC_PROTO, AVDT_CHAN_REPORT);
  avdt_scb_init();
  avdt_ccb_init();
  avdt_ad_init();
  AVDT_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
  // Stored after the init calls, so none of them can wipe the registration. The record is copied
  // and the caller's p_reg need not outlive the call.
  avdt_cb.rcb = *p_reg;
  avdt_cb.p_conn_cback = p_cback;
}

// Withdraws only the L2CAP registration; nothing in avdt_cb is reset here.
void AVDT_Deregister() { L2CA_Deregister(AVDT_PSM); }

uint8_t AVDT_CreateStream(uint8_t* p_handle, const avdt_stream_cfg* p_cs) {
  // Only capability bits within AVDT_PSC may be offered. That mask is 0x146, so a psc_mask of 0x0A
  // is refused because of its 0x08 bit (recovery). A control callback is mandatory.
  if (p_cs == nullptr || p_handle == nullptr || (p_cs->cfg.psc_mask & ~AVDT_PSC) || p_cs->p_ctrl_cback == nullptr)
    return AVDT_BAD_PARAMS;
  avdt_scb* p_scb = avdt_scb_alloc(p_cs);
  if (p_scb == nullptr) return AVDT_NO_RESOURCES;
  *p_handle = avdt_scb_to_hdl(p_scb);
  return AVDT_SUCCESS;
}

uint8_t AVDT_RemoveStream(uint8_t handle) { return scb_req(handle, AVDT_SCB_API_REMOVE_EVT, nullptr); }

// p_sep_info and max_seps describe the caller's result array. Only the pointer goes into the
// event, so the array must stay valid until the procedure is confirmed.
uint8_t AVDT_DiscoverReq(const BD_ADDR bd_addr, avdt_sep_info* p_sep_info, uint8_t max_seps, avdt_ctrl_cback p_cback) {
  avdt_evt ev{};
  ev.msg.p_sep_info = p_sep_info;
  ev.msg.num_seps = max_seps;
  ev.msg.p_cback = p_cback;
  return proc_req(bd_addr, &ev, AVDT_CCB_API_DISCOVER_REQ_EVT);
}

// Both capability requests end in the same channel event; sig in getcap_sig is what tells them
// apart.
static uint8_t getcap(const BD_ADDR bd_addr, uint8_t seid, avdt_cfg* p_cfg, avdt_ctrl_cback p_cback, uint8_t sig) {
  if (seid < AVDT_SEID_MIN || seid > AVDT_SEID_MAX) {
    AVDT_TRACE_ERROR("seid: %d", seid);
    return AVDT_BAD_PARAMS;
  }
  avdt_evt ev{};
  ev.msg.hdr.seid = seid;
  ev.msg.p_cfg = p_cfg;
  ev.msg.p_cback = p_cback;
  ev.msg.getcap_sig = sig;
  return proc_req(bd_addr, &ev, AVDT_CCB_API_GETCAP_REQ_EVT);
}
uint8_t AVDT_GetCapReq(const BD_ADDR bd_addr, uint8_t seid, avdt_cfg* p_cfg, avdt_ctrl_cback p_cback) {
  return getcap(bd_addr, seid, p_cfg, p_cback, AVDT_SIG_GETCAP);
}
uint8_t AVDT_GetAllCapReq(const BD_ADDR bd_addr, uint8_t seid, avdt_cfg* p_cfg, avdt_ctrl_cback p_cback) {
  return getcap(bd_addr, seid, p_cfg, p_cback, AVDT_SIG_GET_ALLCAP);
}

// Links a local stream to the peer's endpoint seid by starting the configuration step. The handle
// is checked before ccb_for, so a bad handle never costs a channel block.
uint8_t AVDT_OpenReq(uint8_t handle, const BD_ADDR bd_addr, uint8_t seid, avdt_cfg* p_cfg) {
  if (seid < AVDT_SEID_MIN || seid > AVDT_SEID_MAX) return AVDT_BAD_PARAMS;
  avdt_scb* p_scb = avdt_scb_by_hdl(handle);
  if (p_scb == nullptr) return AVDT_BAD_HANDLE;
  avdt_ccb* p_ccb = ccb_for(bd_addr);
  if (p_ccb == nullptr) return AVDT_NO_RESOURCES;
  avdt_evt ev{};
  ev.msg.hdr.seid = seid;
  ev.msg.hdr.ccb_idx = avdt_ccb_to_idx(p_ccb);
  ev.msg.p_cfg = p_cfg;
  avdt_scb_event(p_scb, AVDT_SCB_API_SETCONFIG_REQ_EVT, &ev);
  return AVDT_SUCCESS;
}

uint8_t AVDT_ConfigRsp(uint8_t handle, uint8_t label, uint8_t error_code, uint8_t category) {
  avdt_scb* p_scb = avdt_scb_by_hdl(handle);
  // An answer makes sense only while the stream is taken by a peer's configuration and still idle.
  // Anything else is reported as a bad handle.
  if (p_scb == nullptr || !p_scb->in_use || p_scb->state != AVDT_SCB_IDLE_ST) return AVDT_BAD_HANDLE;
  avdt_evt ev{};
  ev.msg.hdr.label = label;
  ev.msg.hdr.err_code = error_code;
  ev.msg.hdr.err_param = category;
  // Acceptance and refusal are separate events: error_code 0 accepts, any other value rejects,
  // with category as the error parameter.
  avdt_scb_event(p_scb, error_code == 0 ? AVDT_SCB_API_SETCONFIG_RSP_EVT : AVDT_SCB_API_SETCONFIG_REJ_EVT, &ev);
  return AVDT_SUCCESS;
}

uint8_t AVDT_StartReq(const uint8_t* p_handles, uint8_t num_handles) {
  return multi_req(p_handles, num_handles, AVDT_CCB_API_START_REQ_EVT);
}
uint8_t AVDT_SuspendReq(const uint8_t* p_handles, uint8_t num_handles) {
  return multi_req(p_handles, num_handles, AVDT_CCB_API_SUSPEND_REQ_EVT);
}
uint8_t AVDT_CloseReq(uint8_t handle) { return scb_req(handle, AVDT_SCB_API_CLOSE_REQ_EVT, nullptr); }
uint8_t AVDT_AbortReq(uint8_t handle) { return scb_req(handle, AVDT_SCB_API_ABORT_REQ_EVT, nullptr); }

uint8_t AVDT_ReconfigReq(uint8_t handle, avdt_cfg* p_cfg) {
  if (p_cfg == nullptr) return AVDT_BAD_PARAMS;
  // Clears the service bits in the caller's own record, so the request carries none of them. This
  // happens before the handle is checked, so the record is changed even when AVDT_BAD_HANDLE is
  // returned.
  p_cfg->psc_mask = 0;
  avdt_evt ev{};
  ev.msg.p_cfg = p_cfg;
  return scb_req(handle, AVDT_SCB_API_RECONFIG_REQ_EVT, &ev);
}
// Unlike AVDT_ConfigRsp, one event serves both answers, and the machine reads err_code to tell
// them apart.
uint8_t AVDT_ReconfigRsp(uint8_t handle, uint8_t label, uint8_t error_code, uint8_t category) {
  avdt_evt ev{};
  ev.msg.hdr.label = label;
  ev.msg.hdr.err_code = error_code;
  ev.msg.hdr.err_param = category;
  return scb_req(handle, AVDT_SCB_API_RECONFIG_RSP_EVT, &ev);
}
uint8_t AVDT_SecurityReq(uint8_t handle, uint8_t* p_data, uint16_t len) {
  avdt_evt ev{};
  ev.msg.p_protect_data = p_data;
  ev.msg.protect_len = len;
  return scb_req(handle, AVDT_SCB_API_SECURITY_REQ_EVT, &ev);
}
uint8_t AVDT_SecurityRsp(uint8_t handle, uint8_t label, uint8_t error_code, uint8_t* p_data, uint16_t len) {
  avdt_evt ev{};
  ev.msg.hdr.label = label;
  ev.msg.hdr.err_code = error_code;
  ev.msg.p_protect_data = p_data;
  ev.msg.protect_len = len;
  return scb_req(handle, AVDT_SCB_API_SECURITY_RSP_EVT, &ev);
}
uint8_t AVDT_DelayReport(uint8_t handle, uint8_t seid, uint16_t delay) {
  avdt_evt ev{};
  ev.msg.hdr.seid = seid;
  ev.msg.delay = delay;
  return scb_req(handle, AVDT_SCB_API_DELAY_RPT_REQ, &ev);
}

// Sends a packet the caller has already built. With AVDT_BAD_HANDLE the packet has not been
// touched and stays with the caller.
uint8_t AVDT_WriteReq(uint8_t handle, BT_HDR* p_pkt, uint32_t time_stamp, uint8_t m_pt) {
  avdt_scb* p_scb = avdt_scb_by_hdl(handle);
  if (p_scb == nullptr) return AVDT_BAD_HANDLE;
  avdt_evt ev{};
  // The write event also has a fragment queue, which must be a valid empty queue even when a whole
  // packet is sent.
  GKI_init_q(&ev.apiwrite.frag_q);
  ev.apiwrite.p_buf = p_pkt;
  ev.apiwrite.time_stamp = time_stamp;
  ev.apiwrite.m_pt = m_pt;
  avdt_scb_event(p_scb, AVDT_SCB_API_WRITE_REQ_EVT, &ev);
  return AVDT_SUCCESS;
}

// Sends raw payload through the multiplexed path, cutting it into a queue of fragments instead of
// taking a ready packet.
uint8_t AVDT_WriteDataReq(uint8_t handle, uint8_t* p_data, uint32_t data_len, uint32_t time_stamp, uint8_t m_pt,
                          uint8_t marker) {
  uint8_t result = AVDT_SUCCESS;
  avdt_scb* p_scb = nullptr;
  avdt_evt ev{};
  GKI_init_q(&ev.apiwrite.frag_q);
  // The longest payload is 0xFFF3 (65523) bytes; with the 12 bytes of AVDT_MEDIA_HDR_SIZE that
  // makes 65535, the most a 16-bit length holds.
  if (data_len >= 0xFFF4 || p_data == nullptr) {
    result = AVDT_BAD_PARAMS;
  } else if ((p_scb = avdt_scb_by_hdl(handle)) == nullptr) {
    result = AVDT_BAD_HANDLE;
  } else if (p_scb->p_pkt != nullptr || p_scb->p_ccb == nullptr || !GKI_queue_is_empty(&p_scb->frag_q) ||
             p_scb->frag_off != 0 || p_scb->curr_cfg.mux_tsid_media == 0) {
    // Refused while an earlier packet or fragments are still pending, without a link, or when no
    // media session id was configured for multiplexing.
    result = AVDT_WRITE_FAIL;
    AVDT_TRACE_WARNING("p_scb->p_pkt=%p, p_scb->p_ccb=%p, IsQueueEmpty=%x, p_scb->frag_off=%x",
                       static_cast<void*>(p_scb->p_pkt), static_cast<void*>(p_scb->p_ccb),
                       GKI_queue_is_empty(&p_scb->frag_q), unsigned(p_scb->frag_off));
  } else {
    ev.apiwrite.p_data = p_data;
    ev.apiwrite.data_len = data_len;
    // Pointer and length go by address, so what the call changes in them travels on in the same
    // event. Zero means no fragment could be queued.
    if (avdt_scb_queue_frags(p_scb, &ev.apiwrite.p_data, &ev.apiwrite.data_len, &ev.apiwrite.frag_q, true) == 0) {
      AVDT_TRACE_ERROR("AVDT_WriteDataReq out of GKI buffers");
      result = AVDT_OUT_OF_BUFFERS;
    }
  }
  if (result != AVDT_SUCCESS) {
    AVDT_TRACE_WARNING("*** AVDT_WriteDataReq failed result=%d", result);
    return result;
  }
  ev.apiwrite.time_stamp = time_stamp;
  // The marker takes the top bit and the payload type the lower seven: type 0x60 with marker gives
  // 0xE0, without it 0x60.
  ev.apiwrite.m_pt = uint8_t((m_pt & 0x7F) | (marker ? 0x80 : 0));
  avdt_scb_event(p_scb, AVDT_SCB_API_WRITE_REQ_EVT, &ev);
  return AVDT_SUCCESS;
}

uint8_t AVDT_SetMediaBuf(uint8_t handle, uint8_t* p_buf, uint32_t buf_len) {
  avdt_scb* p_scb = avdt_scb_by_hdl(handle);
  if (p_scb == nullptr) return AVDT_BAD_HANDLE;
  // A buffer is useful only with a media callback to deliver it to. A null p_buf is accepted
  // without one, which lets the caller take its buffer back.
  if (p_buf != nullptr && p_scb->cs.p_media_cback == nullptr) return AVDT_NO_RESOURCES;
  p_scb->p_media_buf = p_buf;
  p_scb->media_buf_len = buf_len;
  return AVDT_SUCCESS;
}

// Builds one report in a fresh buffer and writes it to the stream's report channel, which must be
// open. Header fields that depend on the length are reserved first and filled in at the end.
uint8_t AVDT_SendReport(uint8_t handle, uint8_t type, avdt_report_data* p_data) {
  avdt_scb* p_scb = avdt_scb_by_hdl(handle);
  if (p_scb == nullptr || p_scb->p_ccb == nullptr || p_data == nullptr) return AVDT_BAD_PARAMS;
  // Sender reports go out only from a source and receiver reports only from a sink; a source
  // description may come from either.
  const bool allowed = (type == AVDT_RTCP_PT_SR && p_scb->cs.tsep == AVDT_TSEP_SRC) ||
                       (type == AVDT_RTCP_PT_RR && p_scb->cs.tsep == AVDT_TSEP_SNK) || type == AVDT_RTCP_PT_SDES;
  if (!allowed) return AVDT_BAD_PARAMS;
  avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_by_type(AVDT_CHAN_REPORT, p_scb->p_ccb, p_scb);
  if (p_tbl == nullptr || p_tbl->state != AVDT_AD_ST_OPEN) return AVDT_NO_RESOURCES;
  // Room for the buffer header, 13 bytes of headroom for lower layers, and a payload up to the
  // peer's MTU. The writer below is bounded by that same MTU.
  BT_HDR* p_pkt = static_cast<BT_HDR*>(GKI_getbuf(uint32_t(p_tbl->peer_mtu) + BT_HDR_SIZE + 13));
  if (p_pkt == nullptr) return AVDT_NO_RESOURCES;
  p_pkt->offset = 13;
  const bool mux = (p_scb->curr_cfg.psc_mask & AVDT_PSC_MUX) != 0;
  zml::ByteWriter w(bt_hdr_payload(p_pkt), p_tbl->peer_mtu);
  // With multiplexing, two bytes go in front of the report. start is taken after them, so rpt_len
  // leaves them out.
  uint8_t* p_al = mux ? w.reserve(2) : nullptr;
  const size_t start = w.written();
  // The low bits count the blocks that follow: none for a sender report, one for the others.
  w.u8(type == AVDT_RTCP_PT_SR ? 0x80 : 0x81);
  w.u8(type);
  uint8_t* p_len = w.reserve(2);
  w.be32(uint32_t(p_scb->curr_cfg.codec_info[1] | p_scb->curr_cfg.codec_info[2]));
  if (type == AVDT_RTCP_PT_SR) {
    w.be32(p_data->sr.ntp_sec);
    w.be32(p_data->sr.ntp_frac);
    w.be32(p_data->sr.rtp_time);
    w.be32(p_data->sr.pkt_count);
    w.be32(p_data->sr.octet_count);
  } else if (type == AVDT_RTCP_PT_RR) {
    // The loss count has 24 bits on the wire. The mask is written back to the caller's record, so
    // 0x01000005 becomes 5 there too.
    p_data->rr.packet_lost &= 0xFFFFFF;
    w.u8(p_data->rr.frag_lost);
    w.be24(p_data->rr.packet_lost);
    w.be32(p_data->rr.seq_num_rcvd);
    w.be32(p_data->rr.jitter);
    w.be32(p_data->rr.lsr);
    w.be32(p_data->rr.dlsr);
  } else {
    const char* name = reinterpret_cast<const char*>(p_data->cname);
    // A null name gives an empty item, and a longer one is cut to 28 bytes, so the length always
    // fits its byte.
    const size_t n = name ? strnlen(name, AVDT_MAX_CNAME_SIZE) : 0;
    w.u8(AVDT_RTCP_SDES_CNAME);
    w.u8(uint8_t(n));
    w.bytes(name, n);
  }
  // Overruns are checked once, after all writes. The buffer has not been handed on yet and must be
  // freed here.
  if (!w.ok() || p_len == nullptr) {
    GKI_freebuf(p_pkt);
    return AVDT_NO_RESOURCES;
  }
  const size_t rpt_len = w.written() - start;
  p_len[0] = uint8_t((rpt_len - 1) >> 8);
  p_len[1] = uint8_t(rpt_len - 1);
  if (p_al) {
    // A sender report has 4 + 4 + 20 = 28 bytes, which selects length code 2. With session id 3
    // the two bytes become 0x1A and 28, and the packet length is 30.
    p_al[0] = uint8_t(p_scb->curr_cfg.mux_tsid_report << 3 | (rpt_len < 256 ? 2 : 3));
    p_al[1] = uint8_t(rpt_len);
  }
  p_pkt->len = uint16_t(w.written());
  return avdt_ad_write_req(AVDT_CHAN_REPORT, p_scb->p_ccb, p_scb, p_pkt) == L2CAP_DW_FAILED ? AVDT_NO_RESOURCES
                                                                                            : AVDT_SUCCESS;
}

uint8_t AVDT_ConnectReq(const BD_ADDR bd_addr, uint8_t sec_mask, avdt_ctrl_cback p_cback) {
  avdt_ccb* p_ccb = avdt_ccb_by_bd(bd_addr);
  // A known peer whose link is not yet open is still connecting, so a second request would collide
  // with the first. A block allocated below is new and skips this test.
  if (p_ccb != nullptr && !p_ccb->ll_opened) {
    AVDT_TRACE_ERROR("AVDT_ConnectReq: CCB LL is in the middle of opening");
    return AVDT_BUSY;
  }
  if (p_ccb == nullptr) p_ccb = avdt_ccb_alloc(bd_addr);
  if (p_ccb == nullptr) return AVDT_NO_RESOURCES;
  avdt_evt ev{};
  ev.msg.sec_mask = sec_mask;
  ev.msg.p_cback = p_cback;
  avdt_ccb_event(p_ccb, AVDT_CCB_API_CONNECT_REQ_EVT, &ev);
  return AVDT_SUCCESS;
}

// Never allocates: an address without a block has nothing to disconnect and gives AVDT_BAD_PARAMS.
uint8_t AVDT_DisconnectReq(const BD_ADDR bd_addr, avdt_ctrl_cback p_cback) {
  avdt_ccb* p_ccb = avdt_ccb_by_bd(bd_addr);
  if (p_ccb == nullptr) return AVDT_BAD_PARAMS;
  avdt_evt ev{};
  ev.msg.p_cback = p_cback;
  avdt_ccb_event(p_ccb, AVDT_CCB_API_DISCONNECT_REQ_EVT, &ev);
  return AVDT_SUCCESS;
}

uint16_t AVDT_GetSignalChannel(uint8_t handle, const BD_ADDR bd_addr) {
  avdt_ccb* p_ccb = nullptr;
  // The handle is tried first; if it is out of range, unallocated or has no link, the address
  // decides. Handles start at 1, so handle 1 is scb[0]. A result of 0 means no open signalling
  // channel was found.
  if (handle >= 1 && handle <= AVDT_NUM_SEPS && avdt_cb.scb[handle - 1].allocated) p_ccb = avdt_cb.scb[handle - 1].p_ccb;
  if (p_ccb == nullptr && bd_addr != nullptr) p_ccb = avdt_ccb_by_bd(bd_addr);
  if (p_ccb == nullptr) return 0;
  avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_by_st(AVDT_CHAN_SIG, p_ccb, AVDT_AD_ST_OPEN);
  return p_tbl ? p_tbl->lcid : 0;
}

uint16_t AVDT_GetL2CapChannel(uint8_t handle) {
  // The range test must come first, since handle 0 would index before the array.
  if (handle < 1 || handle > AVDT_NUM_SEPS || !avdt_cb.scb[handle - 1].allocated) return 0;
  avdt_scb* p_scb = &avdt_cb.scb[handle - 1];
  avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_by_type(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb);
  return p_tbl ? p_tbl->lcid : 0;
}

void AVDT_WriteMultiAv(void*) {}
