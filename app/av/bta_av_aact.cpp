// Stream actions of the AV module: opening (role-switch gate, A2DP search,
// signalling connection, endpoint discovery, capabilities, configuration),
// a peer's configuration and the codec's answer, the collision between a
// local open and a peer's connection, closing and cleanup; streaming
// (start, stop, suspension, the SCO hook, the media path with its flow
// control), reconfiguration, content protection and delay reports.
#include <cstring>

#include "app/ar/bta_ar_api.h"
#include "app/av/bta_av_int.h"
#include "app/sys/utl.h"
#include "main/trace.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_api.h"
#include "stack/l2cap/l2c_api.h"

namespace {

// The ids stand in ascending order, as SDP wants them in a request. bta_av_do_disc works out the
// count from the array's size, so an added id needs no second edit.
constexpr uint16_t bta_av_a2d_attrs[] = {0x0001, 0x0004, 0x0009};  // class list, protocols, profiles
constexpr uint8_t BTA_AV_L2C_DESIRE_NO_SWITCH = 0x40;
constexpr uint8_t BTA_AV_L2C_DESIRE_SWITCH = 0x80;

// Picks the policy put back on a link when a stream stops, is suspended or closes. With the master
// feature and an open count other than 1 the role switch is left out: 2 open streams give sniff
// alone, 1 gives switch plus sniff. Without the feature the count does not matter and the switch
// stays allowed.
uint16_t bta_av_link_policy() {
  return ((bta_av_cb.features & BTA_AV_FEAT_MASTER) && bta_av_cb.audio_open_cnt != 1) ? BTA_AV_POLICY_SNIFF
                                                                                       : BTA_AV_POLICY_RS_SNIFF;
}

// Each pass clears the lowest set bit, so the loop runs once per set bit: 0b0101 becomes 0b0100,
// then 0, and n ends at 2. A mask of 0 gives 0.
uint8_t bta_av_num_bits(uint8_t v) {
  uint8_t n = 0;
  for (; v; v &= static_cast<uint8_t>(v - 1)) ++n;
  return n;
}

// Turns a count of open audio streams into a place in the configured timeout table: 1 gives entry
// 0, 2 gives entry 1, and 5 or more gives entry 4. A count of 0 also takes entry 0, so the
// subtraction cannot wrap. The table must therefore have five entries.
uint16_t bta_av_flush_to(uint8_t open_cnt) {
  const uint8_t i = open_cnt > 0 ? static_cast<uint8_t>(open_cnt - 1) : 0;
  return p_bta_av_cfg->p_audio_flush_to[i < 5 ? i : 4];
}

void bta_av_free_queue(tBTA_AV_SCB* p_scb) {
  // q_info is a union, so the tag has to be checked first: without it the bytes of a held open
  // request would be taken for a queue's pointers.
  if (p_scb->q_tag != BTA_AV_Q_TAG_STREAM) return;
  while (void* p_buf = GKI_dequeue(&p_scb->q_info.a2d)) GKI_freebuf(p_buf);
}

// The union holds one thing at a time: media still queued goes before it
// holds anything else.
void bta_av_set_q_tag(tBTA_AV_SCB* p_scb, uint8_t q_tag) {
  // A stream that keeps the stream tag keeps its queue; just a move away from it empties the
  // queue, while the union can still be read as one.
  if (p_scb->q_tag == BTA_AV_Q_TAG_STREAM && q_tag != BTA_AV_Q_TAG_STREAM) bta_av_free_queue(p_scb);
  // The tag alone changes here. A caller that moves to the open tag must write the request into
  // q_info.open itself.
  p_scb->q_tag = q_tag;
}

// Chooses the local endpoint whose codec type is the stream's.
void bta_av_choose_sep(tBTA_AV_SCB* p_scb) {
  // The stream's codec_type must be set before the call, since it is the search key. A handle of 0
  // marks an empty slot, and the first match wins. With no match, sep_idx and avdt_handle keep
  // their former values.
  for (uint8_t i = 0; i < BTA_AV_MAX_SEPS; ++i) {
    if (p_scb->seps[i].av_handle != 0 && p_scb->seps[i].codec_type == p_scb->codec_type) {
      p_scb->sep_idx = i;
      p_scb->avdt_handle = p_scb->seps[i].av_handle;
      return;
    }
  }
}

// This and the two helpers below fill the event record by position, so a change in the order of
// the record's fields has to be matched here.
void bta_av_report_start(tBTA_AV_SCB* p_scb, uint8_t status, uint8_t initiator, uint8_t suspending) {
  tBTA_AV ev{};
  ev.start = {p_scb->chnl, p_scb->hndl, status, initiator, suspending};
  bta_av_report(BTA_AV_START_EVT, &ev);
}

void bta_av_report_rcfg(tBTA_AV_SCB* p_scb, uint8_t status) {
  tBTA_AV ev{};
  ev.reconfig = {p_scb->chnl, p_scb->hndl, status};
  bta_av_report(BTA_AV_RECONFIG_EVT, &ev);
}

void bta_av_report_suspend(tBTA_AV_SCB* p_scb, uint8_t initiator, uint8_t status) {
  tBTA_AV ev{};
  ev.suspend = {p_scb->chnl, p_scb->hndl, initiator, status};
  bta_av_report(BTA_AV_SUSPEND_EVT, &ev);
}

// Takes the open request's peer: a new peer may again reconfigure and suspend.
void bta_av_set_peer(tBTA_AV_SCB* p_scb, const BD_ADDR peer) {
  // The compare has to come before the copy. The two flags are what earlier refusals taught about
  // the peer (bta_av_suspend_cfm and bta_av_rcfg_cfm clear them), so opening the same address
  // again keeps them.
  if (bdcmp(p_scb->peer_addr, peer) != 0) {
    APPL_TRACE_DEBUG("reset flags");
    p_scb->recfg_sup = 1;
    p_scb->suspend_sup = 1;
  }
  bdcpy(p_scb->peer_addr, peer);
}

// The capability walk: from entry n, the first peer endpoint that is free,
// a sink and of the stream's media type gets its capabilities asked.
void bta_av_next_getcap(tBTA_AV_SCB* p_scb, uint8_t n) {
  // Both limits are needed: num_seps is how many entries are filled, BTA_AV_NUM_SEPS how many the
  // table can hold.
  for (uint8_t i = n; i < p_scb->num_seps && i < BTA_AV_NUM_SEPS; ++i) {
    const avdt_sep_info& s = p_scb->sep_info[i];
    if (s.in_use || s.tsep != AVDT_TSEP_SNK || s.media_type != p_scb->media_type) continue;
    // The index is stored before the request goes out, because the answer is handled in another
    // action, which finds the endpoint through it.
    p_scb->sep_info_idx = i;
    if (p_scb->p_cap == nullptr) p_scb->p_cap = static_cast<avdt_cfg*>(GKI_getbuf(sizeof(avdt_cfg)));
    if (p_scb->p_cap == nullptr) break;
    // One buffer serves the whole walk, so it is cleared each time; otherwise the codec or
    // protection data of a refused endpoint could be read as the next one's.
    std::memset(p_scb->p_cap, 0, sizeof(avdt_cfg));
    // A version above 0x0102 gets the fuller request. A version of 0, stored when the search
    // failed or named no service, falls to the plain one.
    const auto req = p_scb->avdt_version > 0x0102 ? AVDT_GetAllCapReq : AVDT_GetCapReq;
    // Success means just that the request is on its way: the walk goes on from
    // bta_av_getcap_results or bta_av_save_caps when the answer comes.
    if (req(p_scb->peer_addr, s.seid, p_scb->p_cap, bta_av_dt_cback[p_scb->hdi]) == AVDT_SUCCESS) return;
    break;
  }
  // Reached when no further endpoint fits, when no buffer could be had, or when the request itself
  // was refused; the last two end the walk without trying later endpoints.
  bta_av_ssm_execute(p_scb, BTA_AV_STR_GETCAP_FAIL_EVT, nullptr);
}

// Builds a connection-change message on the stack and hands it straight to the module's handler.
// bta_av_str_opened reports 1 and bta_av_cleanup reports 0, unless the cleanup ends a
// deregistration. The peer address and handle are read from the stream, so both must still be
// valid.
void bta_av_conn_report(tBTA_AV_SCB* p_scb, uint8_t is_up) {
  tBTA_AV_CONN_CHG msg{};
  msg.hdr.layer_specific = p_scb->hndl;
  bdcpy(msg.peer_addr, p_scb->peer_addr);
  msg.is_up = is_up;
  bta_av_conn_chg(reinterpret_cast<tBTA_AV_DATA*>(&msg));
}

// Feeds a stop request {suspend, flush} to the stream.
void bta_av_feed_stop(tBTA_AV_SCB* p_scb, uint8_t suspend, uint8_t flush) {
  // Lets the module stop a stream through the same event as the application's request, so that the
  // stream's state decides what is done. It serves the SCO hook and the suspension that follows an
  // accepted start.
  tBTA_AV_API_STOP stop{};
  stop.hdr.event = BTA_AV_AP_STOP_EVT;
  stop.hdr.layer_specific = p_scb->hndl;
  stop.suspend = suspend;
  stop.flush = flush;
  bta_av_ssm_execute(p_scb, BTA_AV_AP_STOP_EVT, reinterpret_cast<tBTA_AV_DATA*>(&stop));
}

void bta_av_close_stream(tBTA_AV_SCB* p_scb) {
  // Media still waiting in L2CAP is thrown away before the close is asked for. The close is just a
  // request here; its outcome reaches the stream as a later event.
  L2CA_FlushChannel(p_scb->l2c_cid, BTA_AV_FLUSH_ALL);
  AVDT_CloseReq(p_scb->avdt_handle);
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening

namespace {

// The search of the peer's sink record of the stream's kind, started on the
// discovery database; FALSE when it could not start.
using tBTA_AV_SINK_SEARCH = bool (*)(tBTA_AV_SCB* p_scb, const a2d_sdp_db_params* p_db);

// Folds the search's status into started or not started. The result itself comes through
// bta_av_a2d_sdp_cback, which the video search shares, so both kinds of stream go on in the same
// way.
bool bta_av_a2d_search(tBTA_AV_SCB* p_scb, const a2d_sdp_db_params* p_db) {
  return A2D_FindService(UUID_SERVCLASS_AUDIO_SINK, p_scb->peer_addr, p_db, bta_av_a2d_sdp_cback) == A2D_SUCCESS;
}

bool bta_av_vdp_search(tBTA_AV_SCB* p_scb, const a2d_sdp_db_params* p_db) {
  return bta_av_vdp_find_sink(p_scb->peer_addr, p_db, bta_av_a2d_sdp_cback);
}

void bta_av_do_disc(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data, tBTA_AV_SINK_SEARCH search);

}  // namespace

void bta_av_do_disc_a2d(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) { bta_av_do_disc(p_scb, p_data, bta_av_a2d_search); }

// A video stream's open searches the peer's Video Sink record instead; the
// rest of the open is the audio stream's.
void bta_av_do_disc_vdp(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) { bta_av_do_disc(p_scb, p_data, bta_av_vdp_search); }

namespace {
// The opening's gate and its search. switch_res tells the stage: none for a new request, ok or
// fail when bta_av_sys_rs_cback replays a held one, done when bta_av_switch_role has settled the
// roles. Just the paths that set ok_continue reach the search; the others leave the request held
// or end the open.
void bta_av_do_disc(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data, tBTA_AV_SINK_SEARCH search) {
  bool ok_continue = false;
  tBTA_AV_API_OPEN req = p_data->api_open;
  // The request is kept beyond this call because bta_av_switch_role falls back on it when the
  // union holds no open request.
  p_scb->open_api = req;
  switch (req.switch_res) {
    case BTA_AV_RS_NONE:
      // The role is checked on the link to the peer being opened: take its
      // address first (the block may hold none yet, or the last peer's).
      bta_av_set_peer(p_scb, req.bd_addr);
      // Other streams' links are looked at first, and this stream's own link after that. When a
      // switch was asked for on another link, the whole request is parked in the union until the
      // role change or the stream's timer brings it back.
      if (bta_av_switch_if_needed(p_scb)) {
        bta_av_set_q_tag(p_scb, BTA_AV_Q_TAG_OPEN);
        p_scb->q_info.open = req;
        p_scb->wait |= BTA_AV_WAIT_ROLE_SW_RES_OPEN;
      } else if (!bta_av_link_role_ok(p_scb, 2)) {
        // The switch asked for is on this stream's own link: this stream is
        // the requester, so that the role change replays the held open
        // (nothing else would: no stream timer runs for it).
        bta_av_set_q_tag(p_scb, BTA_AV_Q_TAG_OPEN);
        p_scb->q_info.open = req;
        p_scb->wait |= BTA_AV_WAIT_ROLE_SW_RES_OPEN;
        // The index is stored plus one, so that 0 can mean that no stream waits: stream 0 is kept
        // as 1.
        bta_av_cb.rs_idx = static_cast<uint8_t>(p_scb->hdi + 1);
      } else {
        ok_continue = true;
      }
      break;
    case BTA_AV_RS_OK:
      // The parked request takes the place of the one in the message. It is copied out before the
      // tag is released; the tag can be set directly, since an open request owns no queued
      // buffers.
      if (p_scb->q_tag == BTA_AV_Q_TAG_OPEN) {
        req = p_scb->q_info.open;
        p_scb->q_tag = BTA_AV_Q_TAG_NONE;
      }
      if (bta_av_link_role_ok(p_scb, 2)) {
        ok_continue = true;
      } else {
        p_scb->wait |= BTA_AV_WAIT_ROLE_SW_RES_OPEN;
      }
      break;
    case BTA_AV_RS_FAIL:
      // The status is set before the event because bta_av_sdp_failed keeps one that is already
      // there; the application then learns of a role failure and not of a failed search.
      p_scb->open_status = BTA_AV_FAIL_ROLE;
      bta_av_ssm_execute(p_scb, BTA_AV_SDP_DISC_FAIL_EVT, nullptr);
      break;
    case BTA_AV_RS_DONE:
      ok_continue = true;
      break;
    default:
      break;
  }
  APPL_TRACE_DEBUG("ok_continue: %d wait:x%x, q_tag: %d", ok_continue, p_scb->wait, p_scb->q_tag);
  if (!ok_continue) return;

  // The role question is settled, so its wait bits must go: bta_av_start_ok holds the media back
  // as long as any wait bit is set.
  p_scb->wait &= static_cast<uint8_t>(~BTA_AV_WAIT_ROLE_SW_BITS);
  if (p_scb->wait & BTA_AV_WAIT_CHECK_RC) {
    p_scb->wait &= static_cast<uint8_t>(~BTA_AV_WAIT_CHECK_RC);
    bta_av_start_str_timer(p_scb, BTA_AV_AVRC_TIMER_EVT, BTA_AV_RC_DISC_TIME_VAL);
  }
  if (bta_av_cb.features & BTA_AV_FEAT_MASTER) {
    // Asks L2CAP not to seek a role switch on new links while the module wants to be master.
    // bta_av_str_closed sets the opposite wish again once no more than one audio stream is open.
    L2CA_SetDesireRole(BTA_AV_L2C_DESIRE_NO_SWITCH);
    if (bta_av_cb.audio_open_cnt == 1) bta_sys_clear_default_policy(BTA_ID_AV, HCI_ENABLE_MASTER_SLAVE_SWITCH);
  }
  // The replayed and the settled requests have not passed through the first case above, so the
  // address is taken here for all. For the address already held it changes nothing.
  bta_av_set_peer(p_scb, req.bd_addr);
  p_scb->sec_mask = req.sec_mask;
  p_scb->use_rc = req.use_rc;
  bta_sys_app_open(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);

  // A database left from an earlier try is used again; one is allocated just when there is none. A
  // failed allocation ends up in the same place as a search that would not start.
  if (p_scb->p_disc_db == nullptr) p_scb->p_disc_db = static_cast<sdp_discovery_db*>(GKI_getbuf(BTA_AV_DISC_BUF_SIZE));
  bool started = false;
  if (p_scb->p_disc_db != nullptr) {
    a2d_sdp_db_params db{};
    db.db_len = BTA_AV_DISC_BUF_SIZE;
    db.num_attr = sizeof(bta_av_a2d_attrs) / sizeof(bta_av_a2d_attrs[0]);
    db.p_attrs = bta_av_a2d_attrs;
    db.p_db = p_scb->p_disc_db;
    if (search(p_scb, &db)) {
      // The search callback carries no stream, so it finds the stream through this one handle,
      // shared by the whole module. There is room for one outstanding search at a time.
      bta_av_cb.handle = p_scb->hndl;
      started = true;
    }
  }
  if (!started) {
    p_scb->avdt_version = 0;
    // The failure is posted with the same event as a search that found nothing, so both go through
    // one path. The version is set to 0 first, so that none from an earlier peer remains.
    bta_av_post(BTA_AV_SDP_DISC_FAIL_EVT, p_scb->hndl);
  }
}
}  // namespace

// Runs for audio and video searches alike. The version is kept for bta_av_next_getcap, which
// chooses its request by it, and a missing service record counts as version 0. The event is posted
// even when the handle no longer leads to a stream.
void bta_av_a2d_sdp_cback(BOOLEAN found, a2d_service_info* p_service) {
  tBTA_AV_SCB* p_scb = bta_av_hndl_to_scb(bta_av_cb.handle);
  if (p_scb != nullptr) p_scb->avdt_version = (found && p_service) ? p_service->avdt_version : 0;
  bta_av_post(found ? BTA_AV_SDP_DISC_OK_EVT : BTA_AV_SDP_DISC_FAIL_EVT, bta_av_cb.handle);
}

void bta_av_free_sdb(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) { utl_freebuf(reinterpret_cast<void**>(&p_scb->p_disc_db)); }

void bta_av_connect_req(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  utl_freebuf(reinterpret_cast<void**>(&p_scb->p_disc_db));
  // The peer's own connection is on its way and the collision timer runs, so no second one is
  // asked for. If the stream is still opening when the timer ends, bta_av_acp_sig_timer_cback goes
  // straight to discovery.
  if (p_scb->coll_mask & BTA_AV_COLL_INC_TMR) {
    APPL_TRACE_DEBUG("bta_av_connect_req: coll_mask = 0x%2X", p_scb->coll_mask);
    return;
  }
  AVDT_ConnectReq(p_scb->peer_addr, p_scb->sec_mask, bta_av_dt_cback[p_scb->hdi]);
}

void bta_av_discover_req(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  AVDT_DiscoverReq(p_scb->peer_addr, p_scb->sep_info, BTA_AV_NUM_SEPS, bta_av_dt_cback[p_scb->hdi]);
}

// Counts the peer's endpoints, tells the codec call-out and begins the capability walk. An empty
// list is a discovery failure. A list with entries but no usable sink still enters the walk, which
// finds nothing and raises the capability failure instead.
void bta_av_disc_results(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  uint8_t num = p_data ? p_data->str_msg.msg.discover_cfm.num_seps : 0;
  // The clamp keeps later loops inside sep_info, since num_seps is their limit.
  if (num > BTA_AV_NUM_SEPS) num = BTA_AV_NUM_SEPS;
  p_scb->num_seps = num;
  uint8_t num_snks = 0;
  for (uint8_t i = 0; i < num; ++i) {
    const avdt_sep_info& s = p_scb->sep_info[i];
    if (!s.in_use && s.tsep == AVDT_TSEP_SNK && s.media_type == p_scb->media_type) ++num_snks;
  }
  p_scb->p_cos->disc_res(p_scb->hndl, num, num_snks, p_scb->peer_addr);
  p_scb->num_disc_snks = num_snks;
  if (num == 0) {
    bta_av_ssm_execute(p_scb, BTA_AV_STR_DISC_FAIL_EVT, p_data);
    return;
  }
  p_scb->sep_info_idx = 0;
  bta_av_next_getcap(p_scb, 0);
}

void bta_av_disc_res_as_acp(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  uint8_t num = p_data ? p_data->str_msg.msg.discover_cfm.num_seps : 0;
  if (num > BTA_AV_NUM_SEPS) num = BTA_AV_NUM_SEPS;
  for (uint8_t i = 0; i < num; ++i) {
    // When the peer made the connection, its sink may be marked in use on account of this very
    // stream. The mark is cleared so that neither the count nor the capability walk, which both
    // skip endpoints in use, leaves it out.
    avdt_sep_info& s = p_scb->sep_info[i];
    if (s.tsep == AVDT_TSEP_SNK && s.media_type == p_scb->media_type) s.in_use = 0;
  }
  bta_av_disc_results(p_scb, p_data);
}

// Judges the endpoint at sep_info_idx: either its configuration is agreed with the codec call-out
// and the stream is opened on it, or the walk moves to the next entry. Missing capabilities, a
// wrong media type and a refusal by the call-out all lead to that next entry.
void bta_av_getcap_results(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  avdt_cfg* p_cap = p_scb->p_cap;
  // The media type is the upper half of the second codec byte: 0x10 there gives 1, which must
  // equal the stream's own.
  if (p_cap != nullptr && p_cap->num_codec != 0 && (p_cap->codec_info[1] >> 4) == p_scb->media_type &&
      p_scb->sep_info_idx < BTA_AV_NUM_SEPS) {
    // The work is done on a copy, so an endpoint the call-out refuses leaves the stream's
    // configuration untouched for the next try.
    avdt_cfg cfg = p_scb->cfg;
    cfg.num_codec = 1;
    std::memcpy(cfg.codec_info, p_cap->codec_info, AVDT_CODEC_SIZE);
    std::memcpy(cfg.protect_info, p_cap->protect_info, AVDT_PROTECT_SIZE);
    cfg.num_protect = p_cap->num_protect;
    // The configuration is for the endpoint whose capabilities it came from:
    // every endpoint before it was refused, so an index the call-out hands
    // back (a stale one of a refused endpoint) never chooses the endpoint.
    uint8_t idx = p_scb->sep_info_idx;
    const uint8_t seid = p_scb->sep_info[p_scb->sep_info_idx].seid;
    if (p_scb->p_cos->getconfig(p_scb->hndl, cfg.codec_info[2], cfg.codec_info, &idx, seid, &cfg.num_protect,
                                cfg.protect_info) == 0) {
      // The multiplexing options are cut down to those both sides offer: 0b0110 here and 0b0011 at
      // the peer leave 0b0010.
      cfg.mux_mask &= p_cap->mux_mask;
      // The codec type is read after the call-out, which gets the codec bytes to write to. It must
      // be set before bta_av_choose_sep, which looks up the local endpoint by it.
      p_scb->codec_type = cfg.codec_info[2];
      p_scb->cfg = cfg;
      bta_av_choose_sep(p_scb);
      p_scb->cur_psc_mask = p_scb->cfg.psc_mask & p_cap->psc_mask;
      AVDT_OpenReq(p_scb->avdt_handle, p_scb->peer_addr, p_scb->sep_info[p_scb->sep_info_idx].seid, &p_scb->cfg);
      // During a reconfiguration the buffer stays, because the steps that follow still read it;
      // bta_av_rcfg_str_ok frees it at the end.
      if (!bta_av_is_rcfg_sst(p_scb)) utl_freebuf(reinterpret_cast<void**>(&p_scb->p_cap));
      return;
    }
  }
  (void)p_data;
  p_scb->sep_info_idx++;
  bta_av_next_getcap(p_scb, p_scb->sep_info_idx);
}

// The capability walk of a stream the peer configured. Each endpoint is shown to the codec
// call-out, but what comes back stays in local copies, since the stream's configuration is already
// agreed. When the list is done, a start that came meanwhile is carried out.
void bta_av_save_caps(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  if (p_scb->p_cap != nullptr && p_scb->sep_info_idx < BTA_AV_NUM_SEPS) {
    avdt_cfg cfg = p_scb->cfg;
    cfg.num_codec = 1;
    std::memcpy(cfg.codec_info, p_scb->p_cap->codec_info, AVDT_CODEC_SIZE);
    std::memcpy(cfg.protect_info, p_scb->p_cap->protect_info, AVDT_PROTECT_SIZE);
    cfg.num_protect = p_scb->p_cap->num_protect;
    uint8_t idx = p_scb->sep_info_idx;
    p_scb->p_cos->getconfig(p_scb->hndl, cfg.codec_info[2], cfg.codec_info, &idx,
                            p_scb->sep_info[p_scb->sep_info_idx].seid, &cfg.num_protect, cfg.protect_info);
  }
  p_scb->sep_info_idx++;
  if (p_scb->sep_info_idx >= p_scb->num_seps) {
    // The old bits are saved because the start must run after they are cleared: bta_av_start_ok
    // returns without starting the media while any wait bit is set.
    const uint8_t old_wait = p_scb->wait;
    p_scb->wait &= static_cast<uint8_t>(~(BTA_AV_WAIT_ACP_CAPS_ON | BTA_AV_WAIT_ACP_CAPS_STARTED));
    p_scb->sep_info_idx = 0;
    if (old_wait & BTA_AV_WAIT_ACP_CAPS_STARTED) bta_av_start_ok(p_scb, nullptr);
  } else {
    bta_av_next_getcap(p_scb, p_scb->sep_info_idx);
  }
}

void bta_av_config_ind(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  const tBTA_AV_STR_MSG& m = p_data->str_msg;
  const avdt_cfg& req = m.cfg;
  // The label ties the answer to this request; bta_av_setconfig_rsp uses it once the codec
  // call-out has decided.
  p_scb->avdt_label = m.msg.hdr.label;
  std::memcpy(p_scb->cfg.codec_info, req.codec_info, AVDT_CODEC_SIZE);
  p_scb->codec_type = req.codec_info[2];
  bta_av_set_peer(p_scb, m.bd_addr);
  // The peer has gone on to configure the stream, so the collision is over. Both the flags and the
  // timer go, or the timer could still replay an open request.
  p_scb->coll_mask = 0;
  bta_sys_stop_timer(&bta_av_cb.acp_sig_tmr);

  const uint16_t own = p_scb->cfg.psc_mask;
  const uint16_t both = static_cast<uint16_t>((req.psc_mask | own) & 0xFF);
  // The OR shows whether the peer asks for a service this side lacks. With own bits 0b0011, a
  // request of 0b0001 gives 0b0011 again and passes, while 0b0100 gives 0b0111 and is refused. A
  // request without a codec is refused too.
  if (req.num_codec != 0 && (both == own || both == (own & ~AVDT_PSC_DELAY_RPT))) {
    // The endpoint the peer configured from becomes entry 0 of the table, and the walk index
    // points at it. bta_av_setconfig_rsp adds further endpoints behind it.
    p_scb->sep_info[0] = {0, m.msg.config_ind.int_seid, p_scb->media_type, AVDT_TSEP_SNK};
    p_scb->role |= BTA_AV_ROLE_AD_ACP;
    p_scb->num_seps = 1;
    p_scb->sep_info_idx = 0;
    p_scb->cur_psc_mask = req.psc_mask;
    p_scb->p_cos->setconfig(p_scb->hndl, p_scb->codec_type, req.codec_info, m.msg.config_ind.int_seid, p_scb->peer_addr,
                            req.num_protect, req.protect_info);
  } else {
    // A refusal takes the same road as one from the codec call-out: a made-up answer goes into the
    // state machine with the error code that the peer is to get.
    tBTA_AV_CI_SETCONFIG rej{};
    rej.hdr.event = BTA_AV_CI_SETCONFIG_FAIL_EVT;
    rej.hdr.layer_specific = p_scb->hndl;
    rej.err_code = AVDT_ERR_UNSUP_CFG;
    bta_av_ssm_execute(p_scb, BTA_AV_CI_SETCONFIG_FAIL_EVT, reinterpret_cast<tBTA_AV_DATA*>(&rej));
  }
}

void bta_av_setconfig_rsp(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  const tBTA_AV_CI_SETCONFIG& ci = p_data->ci_setconfig;
  // Has to come before the answer, which is sent on the handle of the endpoint chosen here by the
  // codec type that bta_av_config_ind stored.
  bta_av_choose_sep(p_scb);
  AVDT_ConfigRsp(p_scb->avdt_handle, p_scb->avdt_label, ci.err_code, ci.category);
  bta_sys_stop_timer(&bta_av_cb.sig_tmr);
  if (ci.err_code != 0) return;
  // Assigned and not ORed, so bits left from earlier waiting are dropped. The bit holds back a
  // start until bta_av_save_caps has gone through the peer's endpoints.
  p_scb->wait = BTA_AV_WAIT_ACP_CAPS_ON;
  if (ci.recfg_needed) p_scb->role |= BTA_AV_ROLE_SUSPEND_OPT;
  uint8_t num_seid = ci.num_seid;
  // Entry 0 is taken by the endpoint in use, so one place fewer is left for the others. Two ids
  // from the call-out give num_seps 3 and fill entries 1 and 2.
  if (num_seid > BTA_AV_NUM_SEPS - 1) num_seid = BTA_AV_NUM_SEPS - 1;
  p_scb->num_seps = static_cast<uint8_t>(num_seid + 1);
  // Delay reporting came with AVDTP 1.3, so a peer that asks for it is taken to have that version.
  // No search was made here to learn it, and bta_av_next_getcap picks its request by it.
  if (p_scb->cur_psc_mask & AVDT_PSC_DELAY_RPT) p_scb->avdt_version = 0x0103;
  // With a codec other than SBC and no further endpoints named by the call-out, the peer is asked
  // for its list, so the walk waits for the discovery's answer.
  if (p_scb->codec_type != A2D_MEDIA_CT_SBC && num_seid == 0) {
    AVDT_DiscoverReq(p_scb->peer_addr, p_scb->sep_info, BTA_AV_NUM_SEPS, bta_av_dt_cback[p_scb->hdi]);
    return;
  }
  p_scb->p_cos->disc_res(p_scb->hndl, p_scb->num_seps, p_scb->num_seps, p_scb->peer_addr);
  for (uint8_t i = 1; i < p_scb->num_seps; ++i) {
    p_scb->sep_info[i] = {0, ci.p_seid[i - 1], p_scb->media_type, AVDT_TSEP_SNK};
  }
  bta_av_next_getcap(p_scb, p_scb->sep_info_idx);
}

void bta_av_setconfig_rej(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  const tBTA_AV_STR_MSG& m = p_data->str_msg;
  // Handle and label come from the message and not from the stream, whose own label may belong to
  // another exchange; the stream's state is left as it was.
  AVDT_ConfigRsp(m.handle, m.msg.hdr.label, AVDT_ERR_BAD_STATE, 0);
  tBTA_AV ev{};
  bdcpy(ev.reject.bd_addr, m.bd_addr);
  ev.reject.hndl = p_scb->hndl;
  bta_av_report(BTA_AV_REJECT_EVT, &ev);
}

// Brings a newly opened media channel into use: channel id, packet size, priority and codec are
// set up before the application is told. Joining streams that already run comes last, after the
// open report.
void bta_av_str_opened(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  p_scb->l2c_cid = AVDT_GetL2CapChannel(p_scb->avdt_handle);
  bta_av_conn_report(p_scb, 1);
  p_scb->cong = 1;  // no media before the start
  const uint16_t peer_mtu = p_data ? p_data->str_msg.msg.open_ind.peer_mtu : 0;
  // The media header travels inside the peer's MTU, so its size is taken off. A peer MTU no larger
  // than the header gives 0, as the unsigned subtraction would otherwise wrap to a huge value.
  p_scb->stream_mtu = peer_mtu > AVDT_MEDIA_HDR_SIZE ? static_cast<uint16_t>(peer_mtu - AVDT_MEDIA_HDR_SIZE) : 0;
  uint16_t mtu = bta_av_chk_mtu(p_scb, p_scb->stream_mtu);
  // The codec gets the smaller of the two sizes; a 0 from the check counts as no limit of its own.
  // With 600 for the stream, answers of 0 and 900 both give 600, and 500 gives 500.
  if (mtu == 0 || mtu > p_scb->stream_mtu) mtu = p_scb->stream_mtu;
  L2CA_SetTxPriority(p_scb->l2c_cid, L2CAP_CHNL_PRIORITY_MEDIUM);
  L2CA_SetChnlFlushability(p_scb->l2c_cid, TRUE);
  bta_sys_conn_open(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
  // Must come before the clearing of the union: queued buffers are freed through the queue's
  // pointers, which the memset wipes out.
  bta_av_set_q_tag(p_scb, BTA_AV_Q_TAG_NONE);
  std::memset(&p_scb->q_info, 0, sizeof(p_scb->q_info));
  p_scb->l2c_bufs = 0;
  p_scb->p_cos->open(p_scb->hndl, p_scb->codec_type, p_scb->cfg.codec_info, mtu);

  // The open record is the union's active member from the start: its rate
  // bits are ORed into a zero, not into a member's bytes the compiler may
  // take as undetermined after a switch of member.
  tBTA_AV ev{.open = {}};
  ev.open.chnl = p_scb->chnl;
  ev.open.hndl = p_scb->hndl;
  bdcpy(ev.open.bd_addr, p_scb->peer_addr);
  ev.open.status = BTA_AV_SUCCESS;
  // More than a question: when it answers yes, the running audio streams have had their flush
  // timeouts set to the new count.
  ev.open.starting = bta_av_chk_start(p_scb);
  // Features that are not known leave edr at 0. The two bits are the link's 2 and 3 Mb/s packet
  // support, so a peer with both gives 0x03.
  if (const uint8_t* p_feat = BTM_ReadRemoteFeatures(p_scb->peer_addr)) {
    if (p_feat[3] & 0x02) ev.open.edr |= 0x01;
    if (p_feat[3] & 0x04) ev.open.edr |= 0x02;
  }
  bta_ar_avdt_conn(BTA_ID_AV, p_scb->peer_addr);
  const uint8_t starting = ev.open.starting;
  bta_av_report(BTA_AV_OPEN_EVT, &ev);
  if (starting) bta_av_ssm_execute(p_scb, BTA_AV_AP_START_EVT, nullptr);
}

void bta_av_cco_close(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  p_scb->p_cos->close(p_scb->hndl, p_scb->codec_type, bta_av_chk_mtu(p_scb, 0));
}

void bta_av_open_failed(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  p_scb->open_status = BTA_AV_FAIL_STREAM;
  // The call-out is closed first and the signalling link dropped after it. The status set here
  // makes the later bta_av_str_closed report a failed open instead of a close.
  bta_av_cco_close(p_scb, p_data);
  AVDT_DisconnectReq(p_scb->peer_addr, bta_av_dt_cback[p_scb->hdi]);
}

void bta_av_conn_failed(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  // There is no connection to drop in this case, so the stream is closed at once with the failure
  // as its status.
  p_scb->open_status = BTA_AV_FAIL_STREAM;
  bta_av_str_closed(p_scb, p_data);
}

void bta_av_sdp_failed(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  if (p_scb->open_status == 0) p_scb->open_status = BTA_AV_FAIL_SDP;
  utl_freebuf(reinterpret_cast<void**>(&p_scb->p_disc_db));
  bta_av_str_closed(p_scb, p_data);
}

// The common end of a stream. A pending open_status means the open never succeeded: the
// application gets an open report with that status, and neither the codec's close nor the close
// event follows. Otherwise the media is stopped, the codec closed, the block cleaned up and the
// close reported, in that order.
void bta_av_str_closed(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  bta_sys_set_policy(BTA_ID_AV, bta_av_link_policy(), p_scb->peer_addr);
  if (bta_av_cb.audio_open_cnt <= 1) L2CA_SetDesireRole(BTA_AV_L2C_DESIRE_SWITCH);
  // The cleanup may end a deregistration and free the block: what the
  // reports need is read before it.
  const uint8_t chnl = p_scb->chnl;
  const uint8_t hndl = p_scb->hndl;
  tBTA_AV ev{};
  if (p_scb->open_status != 0) {
    ev.open.chnl = chnl;
    ev.open.hndl = hndl;
    bdcpy(ev.open.bd_addr, p_scb->peer_addr);
    ev.open.status = p_scb->open_status;
    bta_av_report(BTA_AV_OPEN_EVT, &ev);
    p_scb->open_status = 0;
    bta_sys_conn_close(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
    bta_av_cleanup(p_scb, p_data);
    return;
  }
  // The media path is stopped while the stream's fields are still whole; bta_av_cleanup clears
  // co_started, and the codec's stop would then be skipped.
  if (p_scb->co_started) bta_av_str_stopped(p_scb, nullptr);
  p_scb->p_cos->close(hndl, p_scb->codec_type, bta_av_chk_mtu(p_scb, 0));
  bta_sys_conn_close(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
  bta_av_cleanup(p_scb, p_data);
  ev.close.chnl = chnl;
  ev.close.hndl = hndl;
  bta_av_report(BTA_AV_CLOSE_EVT, &ev);
}

void bta_av_cleanup(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  utl_freebuf(reinterpret_cast<void**>(&p_scb->p_cap));
  utl_freebuf(reinterpret_cast<void**>(&p_scb->p_disc_db));
  // Media still queued goes with the stream.
  bta_av_free_queue(p_scb);
  p_scb->q_tag = BTA_AV_Q_TAG_NONE;
  p_scb->cur_psc_mask = 0;
  p_scb->avdt_version = 0;
  p_scb->open_status = 0;
  p_scb->started = 0;
  p_scb->co_started = 0;
  p_scb->cong = 0;
  p_scb->role = 0;
  p_scb->wait = 0;
  p_scb->num_disc_snks = 0;
  bta_sys_stop_timer(&p_scb->timer);
  if (p_scb->deregistring) {
    for (tBTA_AV_SEP& sep : p_scb->seps) {
      // Each endpoint is removed from AVDT before the registration ends, and its handle set to 0
      // so that no later step takes it for a live one. The block must not be used after
      // bta_av_dereg_comp.
      if (sep.av_handle) AVDT_RemoveStream(sep.av_handle);
      sep.av_handle = 0;
    }
    tBTA_AV_HDR_MSG msg{};
    msg.hdr.layer_specific = p_scb->hndl;
    bta_av_dereg_comp(reinterpret_cast<tBTA_AV_DATA*>(&msg));
  } else {
    bta_av_conn_report(p_scb, 0);
  }
}

// Stops the local media, then asks the peer to close. bta_av_str_stopped gets no data, which means
// a plain stop with no suspend request.
void bta_av_do_close(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  if (p_scb->co_started) bta_av_str_stopped(p_scb, nullptr);
  bta_sys_stop_timer(&bta_av_cb.sig_tmr);
  p_scb->started = 0;
  bta_av_close_stream(p_scb);
  // A peer that does not answer the close would leave the stream hanging, so the timer raises a
  // close event when the time is up.
  bta_av_start_str_timer(p_scb, BTA_AV_API_CLOSE_EVT, BTA_AV_CLOSE_REQ_TIME_VAL);
}

void bta_av_disconnect_req(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  bta_sys_stop_timer(&bta_av_cb.sig_tmr);
  bta_sys_stop_timer(&p_scb->timer);
  // With no signalling link there is nothing to take down and no disconnect report to wait for, so
  // the event is raised here.
  if (bta_av_cb.conn_lcb == 0) {
    bta_av_ssm_execute(p_scb, BTA_AV_AVDT_DISCONNECT_EVT, nullptr);
    return;
  }
  bta_av_del_rc(bta_av_get_rcb_by_shdl(static_cast<uint8_t>(p_scb->hdi + 1)));
  AVDT_DisconnectReq(p_scb->peer_addr, bta_av_dt_cback[p_scb->hdi]);
}

// The application opens while the peer's own connection is coming in. During the collision time
// the request is just noted for the timer. Otherwise the stream is set back to its initial state
// and the request posted again, to run as an ordinary local open.
void bta_av_open_at_inc(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  p_scb->open_api = p_data->api_open;
  if (p_scb->coll_mask & BTA_AV_COLL_INC_TMR) {
    p_scb->coll_mask |= BTA_AV_COLL_API_CALLED;
    return;
  }
  p_scb->coll_mask = 0;
  bta_av_set_scb_sst_init(p_scb);
  auto* p = static_cast<tBTA_AV_API_OPEN*>(GKI_getbuf(sizeof(tBTA_AV_API_OPEN)));
  if (p == nullptr) return;
  *p = p_scb->open_api;
  p->hdr.event = BTA_AV_API_OPEN_EVT;
  p->hdr.layer_specific = p_scb->hndl;
  bta_sys_sendmsg(p);
}

void bta_av_acp_sig_timer_cback(timer_list_ent* p_tle) {
  const uintptr_t idx = p_tle->param;
  if (idx >= BTA_AV_NUM_STRS) return;
  tBTA_AV_SCB* p_scb = bta_av_cb.p_scb[idx];
  // The flag tells whether the timer still matters: when bta_av_config_ind has cleared it
  // meanwhile, a late expiry does nothing.
  if (p_scb == nullptr || !(p_scb->coll_mask & BTA_AV_COLL_INC_TMR)) return;
  p_scb->coll_mask &= static_cast<uint8_t>(~BTA_AV_COLL_INC_TMR);
  // Two cases are left waiting by the collision. A stream that is opening skipped its own connect
  // request and now goes on with discovery. A stream still held as incoming gets the application's
  // noted open request back as a new message.
  if (bta_av_is_scb_opening(p_scb)) {
    bta_av_discover_req(p_scb, nullptr);
  } else if (bta_av_is_scb_incoming(p_scb) && (p_scb->coll_mask & BTA_AV_COLL_API_CALLED)) {
    p_scb->coll_mask &= static_cast<uint8_t>(~BTA_AV_COLL_API_CALLED);
    auto* p = static_cast<tBTA_AV_API_OPEN*>(GKI_getbuf(sizeof(tBTA_AV_API_OPEN)));
    if (p == nullptr) return;
    *p = p_scb->open_api;
    p->hdr.event = BTA_AV_API_OPEN_EVT;
    p->hdr.layer_specific = p_scb->hndl;
    bta_sys_sendmsg(p);
  }
}

// ---------------------------------------------------------------------------
// Role switch

BOOLEAN bta_av_link_role_ok(tBTA_AV_SCB* p_scb, uint8_t bits) {
  // Tells whether the link's role allows the stream to go on, and asks for the master role if not.
  // A role that cannot be read counts as good. As slave, up to bits connected audio streams are
  // accepted without the master feature: with two connected, 1 asks for a switch and 2 does not.
  uint8_t role = 0;
  if (BTM_GetRole(p_scb->peer_addr, &role) != BTM_SUCCESS || role == HCI_ROLE_MASTER) return TRUE;
  if (bits >= bta_av_num_bits(bta_av_cb.conn_audio) && !(bta_av_cb.features & BTA_AV_FEAT_MASTER)) return TRUE;
  if (bta_av_cb.features & BTA_AV_FEAT_MASTER) {
    bta_sys_clear_policy(BTA_ID_AV, HCI_ENABLE_MASTER_SLAVE_SWITCH, p_scb->peer_addr);
  }
  BTM_SwitchRole(p_scb->peer_addr, HCI_ROLE_MASTER, nullptr);
  // Marks the switch as pending, so bta_av_start_ok holds the media back until its outcome is
  // known.
  p_scb->wait |= BTA_AV_WAIT_ROLE_SW_RES_START;
  return FALSE;
}

BOOLEAN bta_av_switch_if_needed(tBTA_AV_SCB* p_scb) {
  for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) {
    tBTA_AV_SCB* p_other = bta_av_cb.p_scb[i];
    const uint8_t mask = static_cast<uint8_t>(1 << i);
    // Just the other streams with a connection matter; this stream's own link is left to
    // bta_av_link_role_ok.
    if (i == p_scb->hdi || p_other == nullptr || !((bta_av_cb.conn_audio | bta_av_cb.conn_video) & mask)) continue;
    uint8_t role = 0;
    if (BTM_GetRole(p_other->peer_addr, &role) != BTM_SUCCESS || role != HCI_ROLE_SLAVE) continue;
    if (bta_av_cb.features & BTA_AV_FEAT_MASTER) {
      bta_sys_clear_policy(BTA_ID_AV, HCI_ENABLE_MASTER_SLAVE_SWITCH, p_other->peer_addr);
    }
    // When the switch does not start, no role change will come to wake the held open, so the
    // stream's timer is set to try again.
    if (BTM_SwitchRole(p_other->peer_addr, HCI_ROLE_MASTER, nullptr) != BTM_CMD_STARTED) {
      bta_av_start_str_timer(p_scb, BTA_AV_AVRC_TIMER_EVT, BTA_AV_RS_TIME_VAL);
    }
    bta_av_cb.rs_idx = static_cast<uint8_t>(p_scb->hdi + 1);
    // One switch is asked for at a time. A further slave link is found when the check runs again.
    return TRUE;
  }
  return FALSE;
}

// Does two things with a role change: each stream to that peer gets its own message, and the
// stream waiting under rs_idx gets its held open back, with the outcome in switch_res. The peer of
// the change need not be the peer being opened.
void bta_av_sys_rs_cback(uint8_t, uint8_t new_role, uint8_t hci_status, const BD_ADDR peer_addr) {
  for (tBTA_AV_SCB* p_scb : bta_av_cb.p_scb) {
    if (p_scb == nullptr || peer_addr == nullptr || bdcmp(p_scb->peer_addr, peer_addr) != 0) continue;
    auto* p = static_cast<tBTA_AV_ROLE_RES*>(GKI_getbuf(sizeof(tBTA_AV_ROLE_RES)));
    if (p == nullptr) continue;
    std::memset(p, 0, sizeof(*p));
    p->hdr.event = BTA_AV_ROLE_CHANGE_EVT;
    p->hdr.layer_specific = p_scb->hndl;
    p->new_role = new_role;
    p->hci_status = hci_status;
    bta_sys_sendmsg(p);
  }
  if (bta_av_cb.rs_idx == 0 || bta_av_cb.rs_idx > BTA_AV_NUM_STRS) return;
  tBTA_AV_SCB* p_scb = bta_av_cb.p_scb[bta_av_cb.rs_idx - 1];
  if (p_scb != nullptr && p_scb->q_tag == BTA_AV_Q_TAG_OPEN) {
    if (auto* p = static_cast<tBTA_AV_API_OPEN*>(GKI_getbuf(sizeof(tBTA_AV_API_OPEN)))) {
      *p = p_scb->q_info.open;
      p->hdr.event = BTA_AV_API_OPEN_EVT;
      p->hdr.layer_specific = p_scb->hndl;
      p->switch_res = (hci_status == 0 || hci_status == 2) ? BTA_AV_RS_OK : BTA_AV_RS_FAIL;
      bta_sys_sendmsg(p);
    }
    uint8_t role = 0;
    // The switch failed and this side is still slave, so the link's permission to switch, which
    // may have been taken away before the try, is given back.
    if (hci_status != 0 && peer_addr != nullptr && BTM_GetRole(peer_addr, &role) == BTM_SUCCESS &&
        role == HCI_ROLE_SLAVE) {
      bta_sys_set_policy(BTA_ID_AV, HCI_ENABLE_MASTER_SLAVE_SWITCH, peer_addr);
    }
  }
  // Cleared even when the stream no longer holds an open, so a later role change does not act for
  // an old requester.
  bta_av_cb.rs_idx = 0;
}

void bta_av_switch_role(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  uint8_t res = BTA_AV_RS_NONE;
  // The retry mark is set from the old bits, so it must come before the next line clears them.
  if (p_scb->wait & BTA_AV_WAIT_ROLE_SW_RES_START) p_scb->wait |= BTA_AV_WAIT_ROLE_SW_RETRY;
  p_scb->wait &= static_cast<uint8_t>(~(BTA_AV_WAIT_ROLE_SW_RES_OPEN | BTA_AV_WAIT_ROLE_SW_RES_START));
  if (p_scb->q_tag == BTA_AV_Q_TAG_OPEN) {
    // Both checks are made afresh, as another link may still be in the slave role. If either asks
    // for a switch, the request stays parked and the function returns below.
    if (bta_av_switch_if_needed(p_scb) || !bta_av_link_role_ok(p_scb, 2)) {
      p_scb->wait |= BTA_AV_WAIT_ROLE_SW_RES_OPEN;
    } else {
      res = BTA_AV_RS_DONE;
    }
  } else {
    res = BTA_AV_RS_FAIL;
  }
  if (res == BTA_AV_RS_NONE) return;
  // The requester's place is given up, so a role change that comes late does not replay an open
  // that is already going on.
  if (bta_av_cb.rs_idx == p_scb->hdi + 1) bta_av_cb.rs_idx = 0;
  // The request is copied out before the tag is changed, since the union then no longer counts as
  // holding it.
  tBTA_AV_API_OPEN req = p_scb->q_tag == BTA_AV_Q_TAG_OPEN ? p_scb->q_info.open : p_scb->open_api;
  bta_av_set_q_tag(p_scb, BTA_AV_Q_TAG_NONE);
  p_scb->wait &= static_cast<uint8_t>(~BTA_AV_WAIT_ROLE_SW_RETRY);
  req.switch_res = res;
  bta_av_do_disc_a2d(p_scb, reinterpret_cast<tBTA_AV_DATA*>(&req));
}

void bta_av_restore_switch() {
  const uint8_t mask = bta_av_cb.conn_audio;
  // Only a mask with one of the first two streams passes, and for these mask - 1 is the index: 1
  // gives 0 and 2 gives 1. With none or both connected the policy is left alone.
  if (mask != 1 && mask != 2) return;
  tBTA_AV_SCB* p_scb = bta_av_cb.p_scb[mask - 1];
  if (p_scb != nullptr) bta_sys_set_policy(BTA_ID_AV, HCI_ENABLE_MASTER_SLAVE_SWITCH, p_scb->peer_addr);
}

// ---------------------------------------------------------------------------
// Streaming

void bta_av_do_start(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  uint8_t role = 0;
  const bool master = BTM_GetRole(p_scb->peer_addr, &role) == BTM_SUCCESS && role == HCI_ROLE_MASTER;
  // As master, the link loses both switch and sniff while it streams, so the role stays. As slave
  // it loses sniff alone, since a switch to master may still be needed.
  bta_sys_clear_policy(BTA_ID_AV, master ? BTA_AV_POLICY_RS_SNIFF : BTA_AV_POLICY_SNIFF, p_scb->peer_addr);
  // The role bit marks a start of our own that is under way, so a second request is not sent to
  // the peer. In that case, and when the stream is already started, the work goes on directly in
  // bta_av_start_ok.
  if (!p_scb->started && !(p_scb->role & BTA_AV_ROLE_START_INT)) {
    p_scb->role |= BTA_AV_ROLE_START_INT;
    bta_sys_busy(BTA_ID_AV, bta_av_cb.audio_open_cnt, p_scb->peer_addr);
    AVDT_StartReq(&p_scb->avdt_handle, 1);
  } else {
    bta_av_start_ok(p_scb, nullptr);
  }
}

// Brings the media up once AVDT has started the stream, or holds it while something is pending. It
// can run more than once for one start: after a held role switch, and from bta_av_save_caps after
// the last capabilities. The field started says that the peer's stream runs; co_started, set
// further down, that the local media does.
void bta_av_start_ok(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  uint8_t rs_res = p_data ? static_cast<uint8_t>(p_data->hdr.offset) : BTA_AV_RS_NONE;
  p_scb->sco_suspend = 0;
  if (p_scb->wait & BTA_AV_WAIT_ROLE_SW_FAILED) {
    p_scb->wait &= static_cast<uint8_t>(~BTA_AV_WAIT_ROLE_SW_FAILED);
    rs_res = BTA_AV_RS_FAIL;
  }
  p_scb->started = 1;
  // Read now, because the role bit is cleared before the report is sent.
  const uint8_t initiator = (p_scb->role & BTA_AV_ROLE_START_INT) ? 1 : 0;
  if (rs_res != BTA_AV_RS_NONE) {
    p_scb->wait &= static_cast<uint8_t>(~BTA_AV_WAIT_ROLE_SW_BITS);
    if (rs_res == BTA_AV_RS_FAIL) {
      bta_sys_idle(BTA_ID_AV, bta_av_cb.audio_open_cnt, p_scb->peer_addr);
      bta_av_report_start(p_scb, BTA_AV_FAIL_ROLE, initiator, 0);
      return;
    }
  }
  if (!bta_av_link_role_ok(p_scb, 1)) bta_av_set_q_tag(p_scb, BTA_AV_Q_TAG_START);
  if (p_scb->wait & (BTA_AV_WAIT_ROLE_SW_RES_OPEN | BTA_AV_WAIT_ROLE_SW_RES_START)) {
    p_scb->wait |= BTA_AV_WAIT_ROLE_SW_STARTED;
    bta_av_set_q_tag(p_scb, BTA_AV_Q_TAG_START);
  }
  // The peer's endpoints are still being asked about. This mark makes bta_av_save_caps call the
  // function again when the walk is over.
  if (p_scb->wait & BTA_AV_WAIT_ACP_CAPS_ON) p_scb->wait |= BTA_AV_WAIT_ACP_CAPS_STARTED;
  if (p_scb->wait) {
    APPL_TRACE_DEBUG("wait:x%x q_tag:%d- not started", p_scb->wait, p_scb->q_tag);
    return;
  }

  bta_sys_conn_open(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
  bta_sys_busy(BTA_ID_AV, bta_av_cb.audio_open_cnt, p_scb->peer_addr);
  uint16_t flush_to;
  if (p_scb->chnl == BTA_AV_CHNL_AUDIO) {
    // For audio this is a count and not a flag: it records for how many open streams the flush
    // timeout was set, so that bta_av_chk_start can see when it is out of date.
    p_scb->co_started = bta_av_cb.audio_open_cnt;
    flush_to = bta_av_flush_to(bta_av_cb.audio_open_cnt);
  } else {
    flush_to = p_bta_av_cfg->video_flush_to;
  }
  L2CA_SetFlushTimeout(p_scb->peer_addr, flush_to);
  p_scb->cong = 0;

  bool suspend = false;
  const auto stream_up = [p_scb] {
    // The queue is set up just when the union does not hold one yet; doing it again would lose the
    // buffers in it.
    if (p_scb->q_tag != BTA_AV_Q_TAG_STREAM) {
      p_scb->q_tag = BTA_AV_Q_TAG_STREAM;
      GKI_init_q(&p_scb->q_info.a2d);
    }
    bta_av_stream_chg(p_scb, TRUE);
  };
  if (p_scb->role & BTA_AV_ROLE_START_INT) {
    p_scb->role &= static_cast<uint8_t>(~BTA_AV_ROLE_START_INT);
    stream_up();
  } else if ((p_scb->role & BTA_AV_ROLE_AD_ACP) && (p_scb->role & BTA_AV_ROLE_SUSPEND_OPT)) {
    // The peer started the stream, but the codec call-out asked for a reconfiguration when it
    // accepted. The stream is therefore not marked as streaming; the start is reported with the
    // suspending flag and the suspension follows below.
    suspend = true;
  } else {
    stream_up();
  }
  p_scb->role &= static_cast<uint8_t>(~(BTA_AV_ROLE_AD_ACP | BTA_AV_ROLE_SUSPEND_OPT));
  p_scb->p_cos->start(p_scb->hndl, p_scb->codec_type);
  // Keeps a running stream from reading as stopped: the video branch sets no count, and an open
  // count of 0 would give 0.
  if (p_scb->co_started == 0) p_scb->co_started = 1;
  bta_av_report_start(p_scb, BTA_AV_SUCCESS, initiator, suspend ? 1 : 0);
  if (suspend) {
    p_scb->cong = 1;
    // The bit tells bta_av_suspend_cfm to open the media path again, which is closed here until
    // the suspension is confirmed.
    p_scb->role |= BTA_AV_ROLE_SUSPEND;
    p_scb->p_cos->stop(p_scb->hndl, p_scb->codec_type);
    // Cleared before the stop is fed in, so that bta_av_str_stopped does not stop the codec a
    // second time.
    p_scb->co_started = 0;
    bta_av_feed_stop(p_scb, 1, 0);
  }
}

void bta_av_start_failed(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  // A refusal that arrives while the stream already runs is not reported, since the stream goes
  // on.
  if (!p_scb->started && !p_scb->co_started) {
    bta_sys_idle(BTA_ID_AV, bta_av_cb.audio_open_cnt, p_scb->peer_addr);
    bta_av_report_start(p_scb, BTA_AV_FAIL, 1, 0);
  }
  // The refused start is over: a later start request asks the peer again.
  p_scb->role &= static_cast<uint8_t>(~BTA_AV_ROLE_START_INT);
  bta_sys_set_policy(BTA_ID_AV, BTA_AV_POLICY_RS_SNIFF, p_scb->peer_addr);
  p_scb->sco_suspend = 0;
}

void bta_av_role_res(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  if (p_scb->q_tag != BTA_AV_Q_TAG_START) return;
  // bta_av_start_ok has already parked a confirmed start and waits just for the role. The wait
  // bits are cleared before it is called again, because any that remained would park it once more.
  if (p_scb->wait & BTA_AV_WAIT_ROLE_SW_STARTED) {
    const uint8_t initiator = (p_scb->role & BTA_AV_ROLE_START_INT) ? 1 : 0;
    p_scb->role &= static_cast<uint8_t>(~BTA_AV_ROLE_START_INT);
    p_scb->wait &= static_cast<uint8_t>(~BTA_AV_WAIT_ROLE_SW_BITS);
    if (p_data->role_res.hci_status != 0) {
      bta_sys_idle(BTA_ID_AV, bta_av_cb.audio_open_cnt, p_scb->peer_addr);
      bta_av_report_start(p_scb, BTA_AV_FAIL_ROLE, initiator, 0);
    } else {
      bta_av_start_ok(p_scb, p_data);
    }
  } else if (p_scb->wait & BTA_AV_WAIT_ROLE_SW_RES_START) {
    p_scb->wait |= BTA_AV_WAIT_ROLE_SW_FAILED;
  }
}

// Stops the local media and then either asks the peer to suspend or reports the stop. Calls
// without data mean a plain stop. Since it tests co_started, a second call does not stop the codec
// again, though the report is still sent.
void bta_av_str_stopped(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  const uint8_t was_started = p_scb->started;
  const uint8_t suspend = p_data ? p_data->api_stop.suspend : 0;
  const uint8_t flush = p_data ? p_data->api_stop.flush : 0;
  APPL_TRACE_DEBUG("bta_av_str_stopped:audio_open_cnt=%d", bta_av_cb.audio_open_cnt);
  bta_sys_idle(BTA_ID_AV, bta_av_cb.audio_open_cnt, p_scb->peer_addr);
  bta_sys_set_policy(BTA_ID_AV, bta_av_link_policy(), p_scb->peer_addr);
  if (p_scb->co_started) {
    bta_av_stream_chg(p_scb, FALSE);
    p_scb->co_started = 0;
    p_scb->p_cos->stop(p_scb->hndl, p_scb->codec_type);
    L2CA_SetFlushTimeout(p_scb->peer_addr, L2CAP_DEFAULT_FLUSH_TO);
  }
  if (p_scb->chnl == BTA_AV_CHNL_AUDIO) {
    bta_av_free_queue(p_scb);
    if (flush) L2CA_FlushChannel(p_scb->l2c_cid, BTA_AV_FLUSH_ALL);
  }
  if (suspend) {
    APPL_TRACE_DEBUG("suspending: %d, sup:%d", was_started, p_scb->suspend_sup);
    // A stream that is not started, or whose peer has refused a suspension before, is not asked.
    // The local media has stopped already, so the suspension is reported as done at once.
    // Otherwise the report waits for bta_av_suspend_cfm.
    if (was_started && p_scb->suspend_sup) {
      p_scb->l2c_bufs = 0;
      p_scb->started = 0;
      AVDT_SuspendReq(&p_scb->avdt_handle, 1);
    } else {
      bta_av_report_suspend(p_scb, 1, BTA_AV_SUCCESS);
    }
    return;
  }
  tBTA_AV ev{};
  ev.stop = {p_scb->chnl, p_scb->hndl, 0, 0};
  bta_av_report(BTA_AV_STOP_EVT, &ev);
}

void bta_av_suspend_cfm(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  const uint8_t err = p_data ? p_data->str_msg.msg.hdr.err_code : 0;
  const uint8_t initiator = p_data ? p_data->str_msg.initiator : 0;
  if (err) {
    // The refusal is remembered for this peer: later suspensions stop just the local media, and a
    // reconfiguration closes and reopens instead.
    p_scb->suspend_sup = 0;
  } else {
    p_scb->started = 0;
  }
  if (p_scb->role & BTA_AV_ROLE_SUSPEND) {
    p_scb->role &= static_cast<uint8_t>(~BTA_AV_ROLE_SUSPEND);
    p_scb->cong = 0;
  }
  bta_sys_idle(BTA_ID_AV, bta_av_cb.audio_open_cnt, p_scb->peer_addr);
  bta_sys_set_policy(BTA_ID_AV, bta_av_link_policy(), p_scb->peer_addr);
  // True when the suspension did not pass through bta_av_str_stopped, as when the peer asked for
  // it; the local media is then still running and is stopped here.
  if (p_scb->co_started) {
    bta_av_stream_chg(p_scb, FALSE);
    p_scb->co_started = 0;
    p_scb->p_cos->stop(p_scb->hndl, p_scb->codec_type);
    L2CA_SetFlushTimeout(p_scb->peer_addr, L2CAP_DEFAULT_FLUSH_TO);
  }
  bta_av_report_suspend(p_scb, initiator, err ? BTA_AV_FAIL : BTA_AV_SUCCESS);
}

// Says whether a stream just opened should join audio that already runs. It must be a second or
// later audio stream and one the peer did not configure. On yes, the running streams are brought
// up to the new count: a co_started of 1 with two open becomes 2, with the flush timeout from
// entry 1.
BOOLEAN bta_av_chk_start(tBTA_AV_SCB* p_scb) {
  if (p_scb->chnl != BTA_AV_CHNL_AUDIO || bta_av_cb.audio_open_cnt < 2 || (p_scb->role & BTA_AV_ROLE_AD_ACP)) {
    return FALSE;
  }
  BOOLEAN start = FALSE;
  for (tBTA_AV_SCB* p : bta_av_cb.p_scb) {
    if (p != nullptr && p->chnl == BTA_AV_CHNL_AUDIO && p->co_started) start = TRUE;
  }
  if (!start) return FALSE;
  for (tBTA_AV_SCB* p : bta_av_cb.p_scb) {
    if (p != nullptr && p->chnl == BTA_AV_CHNL_AUDIO && p->co_started && p->co_started != bta_av_cb.audio_open_cnt) {
      p->co_started = bta_av_cb.audio_open_cnt;
      L2CA_SetFlushTimeout(p->peer_addr, bta_av_flush_to(bta_av_cb.audio_open_cnt));
    }
  }
  return TRUE;
}

void bta_av_chk_2nd_start(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  if (p_scb->chnl != BTA_AV_CHNL_AUDIO || bta_av_cb.audio_open_cnt < 2 || (p_scb->role & BTA_AV_ROLE_SUSPEND_OPT)) {
    return;
  }
  bool new_started = false;
  for (tBTA_AV_SCB* p : bta_av_cb.p_scb) {
    if (p != nullptr && p->chnl == BTA_AV_CHNL_AUDIO && p->started) {
      // The new stream is started once, however many others run, while the loop still brings each
      // running stream's flush timeout up to date.
      if (!new_started) {
        bta_av_ssm_execute(p_scb, BTA_AV_AP_START_EVT, nullptr);
        new_started = true;
      }
      if (p->co_started && p->co_started != bta_av_cb.audio_open_cnt) {
        p->co_started = bta_av_cb.audio_open_cnt;
        L2CA_SetFlushTimeout(p->peer_addr, bta_av_flush_to(bta_av_cb.audio_open_cnt));
      }
    }
  }
}

// Keeps the masks of running streams and the link priority in step. Stream 1 has the mask 0x02.
// Starting raises the peer's link to high. When audio stops, the priority goes back to normal if
// no video runs at all; when video stops, if no audio runs to the same peer.
void bta_av_stream_chg(tBTA_AV_SCB* p_scb, BOOLEAN started) {
  const uint8_t mask = static_cast<uint8_t>(1 << p_scb->hdi);
  if (started) {
    L2CA_SetAclPriority(p_scb->peer_addr, L2CAP_PRIORITY_HIGH);
    if (p_scb->chnl == BTA_AV_CHNL_AUDIO) {
      bta_av_cb.audio_streams |= mask;
    } else {
      bta_av_cb.video_streams |= mask;
    }
    return;
  }
  if (p_scb->chnl == BTA_AV_CHNL_AUDIO) {
    bta_av_cb.audio_streams &= static_cast<uint8_t>(~mask);
    if (bta_av_cb.video_streams == 0) L2CA_SetAclPriority(p_scb->peer_addr, L2CAP_PRIORITY_NORMAL);
    return;
  }
  bta_av_cb.video_streams &= static_cast<uint8_t>(~mask);
  bool same_peer = false;
  for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) {
    tBTA_AV_SCB* p = bta_av_cb.p_scb[i];
    if (p != nullptr && (bta_av_cb.audio_streams & (1 << i)) && bdcmp(p->peer_addr, p_scb->peer_addr) == 0) {
      same_peer = true;
    }
  }
  if (!same_peer) L2CA_SetAclPriority(p_scb->peer_addr, L2CAP_PRIORITY_NORMAL);
}

void bta_av_sco_chg_cback(uint8_t status, uint8_t sco_up, uint8_t, const BD_ADDR) {
  if (status != BTA_SYS_SCO_OPEN && status != BTA_SYS_SCO_CLOSE) return;
  if (status == BTA_SYS_SCO_OPEN && sco_up) {
    bta_av_cb.sco_occupied = 1;
    for (tBTA_AV_SCB* p_scb : bta_av_cb.p_scb) {
      // Streams already marked are passed over, so a second SCO link does not stop them again. The
      // mark also picks out the streams to restart later: one the application stopped itself is
      // not started by the end of the call.
      if (p_scb == nullptr || !p_scb->co_started || p_scb->sco_suspend) continue;
      APPL_TRACE_DEBUG("suspending scb:%d", p_scb->hdi);
      p_scb->sco_suspend = 1;
      bta_av_feed_stop(p_scb, 1, 0);
    }
    return;
  }
  if (status == BTA_SYS_SCO_CLOSE && sco_up == 0) {
    bta_av_cb.sco_occupied = 0;
    for (tBTA_AV_SCB* p_scb : bta_av_cb.p_scb) {
      if (p_scb == nullptr || !p_scb->sco_suspend) continue;
      APPL_TRACE_DEBUG("starting scb:%d", p_scb->hdi);
      bta_av_ssm_execute(p_scb, BTA_AV_AP_START_EVT, nullptr);
    }
  }
}

// Sends one media buffer at a time: the oldest waiting one, or else a new one from the codec. If
// L2CAP holds too much already, the buffer is queued or dropped instead of sent.
void bta_av_data_path(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  if (p_scb->cong) return;
  const uint16_t queued = L2CA_FlushChannel(p_scb->l2c_cid, 0);
  // The count is held in a byte, so it stops at 255: 300 queued buffers would otherwise read as 44
  // and look like a free channel.
  p_scb->l2c_bufs = queued > 0xFF ? 0xFF : static_cast<uint8_t>(queued);
  const bool streaming = p_scb->q_tag == BTA_AV_Q_TAG_STREAM;
  BT_HDR* p_buf = streaming ? static_cast<BT_HDR*>(GKI_dequeue(&p_scb->q_info.a2d)) : nullptr;
  uint32_t timestamp = 0;
  bool new_buf = false;
  if (p_buf != nullptr) {
    // A buffer that waited carries its time stamp right behind the header, where it was put when
    // the codec delivered it, so it is sent with its original time.
    std::memcpy(&timestamp, p_buf + 1, sizeof(timestamp));
  } else {
    uint32_t len = 0;
    p_buf = p_scb->p_cos->data(p_scb->codec_type, &len, &timestamp);
    if (p_buf == nullptr) return;
    new_buf = true;
    // The time stamp rides in the headroom while the buffer waits.
    if (p_buf->offset >= sizeof(timestamp)) std::memcpy(p_buf + 1, &timestamp, sizeof(timestamp));
    bta_av_dup_audio_buf(p_scb, p_buf);
  }
  if (p_scb->l2c_bufs < BTA_AV_L2C_BUSY) {
    // The payload type is made from the codec type: codec 0 gives 0x60 and codec 2 gives 0x62.
    if (AVDT_WriteReq(p_scb->avdt_handle, p_buf, timestamp, static_cast<uint8_t>(0x60 | p_scb->codec_type)) ==
        AVDT_SUCCESS) {
      // One write is outstanding at a time. The path stays closed until bta_av_clr_cong opens it
      // again.
      p_scb->cong = 1;
    }
    return;
  }
  // Without a queue the buffer has nowhere to wait, and without headroom its time stamp was not
  // stored and would be read back wrong later. Either way it is dropped and the drop reported.
  if (!streaming || p_buf->offset < sizeof(timestamp)) {
    bta_av_co_audio_drop(p_scb->hndl);
    GKI_freebuf(p_buf);
  } else if (new_buf) {
    GKI_enqueue(&p_scb->q_info.a2d, p_buf);
    // The queue a slow peer fills stays bounded: the oldest buffer goes.
    if (p_scb->q_info.a2d.count > p_bta_av_cfg->audio_mqs) {
      bta_av_co_audio_drop(p_scb->hndl);
      GKI_freebuf(GKI_dequeue(&p_scb->q_info.a2d));
    }
  } else if (p_scb->q_info.a2d.count < BTA_AV_REQUEUE_MAX) {
    // A buffer taken from the queue goes back to the head, so the media keeps its order.
    GKI_enqueue_head(&p_scb->q_info.a2d, p_buf);
  } else {
    bta_av_co_audio_drop(p_scb->hndl);
    GKI_freebuf(p_buf);
  }
}

void bta_av_clr_cong(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  // The test keeps a late event from opening the media path of a stream whose media has stopped.
  if (p_scb->co_started) p_scb->cong = 0;
}

// ---------------------------------------------------------------------------
// Reconfiguration

void bta_av_reconfig(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  const tBTA_AV_API_RCFG& rc = p_data->api_reconfig;
  APPL_TRACE_DEBUG("bta_av_reconfig r:%d, s:%d idx: %d (o:%d)", p_scb->recfg_sup, p_scb->suspend_sup, rc.sep_info_idx,
                   p_scb->sep_info_idx);
  p_scb->num_recfg = 0;
  if (p_scb->p_cap == nullptr) p_scb->p_cap = static_cast<avdt_cfg*>(GKI_getbuf(sizeof(avdt_cfg)));
  if (p_scb->p_cap == nullptr) {
    bta_av_report_rcfg(p_scb, BTA_AV_RCFG_FAIL_BUFFER);
    bta_av_ssm_execute(p_scb, BTA_AV_SDP_DISC_OK_EVT, nullptr);
    return;
  }
  bta_sys_stop_timer(&p_scb->timer);
  *p_scb->p_cap = p_scb->cfg;
  // The wanted configuration is built in the capability buffer, and the stream's own stays as it
  // is until the peer accepts or the stream is opened again.
  std::memcpy(p_scb->p_cap->codec_info, rc.codec_info, AVDT_CODEC_SIZE);
  const uint8_t n = rc.num_protect <= AVDT_PROTECT_SIZE ? rc.num_protect : AVDT_PROTECT_SIZE;
  p_scb->p_cap->num_protect = rc.p_protect_info ? n : 0;
  if (rc.p_protect_info && n) std::memcpy(p_scb->p_cap->protect_info, rc.p_protect_info, n);
  p_scb->p_cap->psc_mask = p_scb->cur_psc_mask;
  // The caller's endpoint index names an entry of the discovery table only
  // when it is inside it; any other value means the endpoint in use.
  p_scb->rcfg_idx = rc.sep_info_idx < p_scb->num_seps && rc.sep_info_idx < BTA_AV_NUM_SEPS ? rc.sep_info_idx
                                                                                          : p_scb->sep_info_idx;
  if (p_scb->rcfg_idx == p_scb->sep_info_idx && rc.suspend && p_scb->recfg_sup && p_scb->suspend_sup) {
    if (p_scb->started) {
      // The suspend flag makes bta_av_str_stopped ask the peer for the suspension;
      // bta_av_suspend_cont sends the reconfiguration once it is confirmed.
      tBTA_AV_API_STOP stop{};
      stop.suspend = 1;
      bta_av_str_stopped(p_scb, reinterpret_cast<tBTA_AV_DATA*>(&stop));
    } else {
      APPL_TRACE_DEBUG("Reconfig");
      AVDT_ReconfigReq(p_scb->avdt_handle, p_scb->p_cap);
    }
    return;
  }
  APPL_TRACE_DEBUG("close/open num_protect: %d", p_scb->p_cap->num_protect);
  if (p_scb->started) bta_av_str_stopped(p_scb, nullptr);
  p_scb->started = 0;
  bta_av_close_stream(p_scb);
}

// The step after the suspension. Success sends the reconfiguration. A lost connection ends it with
// a report. Any other error is a refusal, which is remembered before the close-and-reopen way is
// tried.
void bta_av_suspend_cont(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  const uint8_t err = p_data ? p_data->str_msg.msg.hdr.err_code : 0;
  p_scb->started = 0;
  p_scb->cong = 0;
  if (err == 0) {
    AVDT_ReconfigReq(p_scb->avdt_handle, p_scb->p_cap);
  } else if (err == AVDT_ERR_CONNECT) {
    bta_av_report_rcfg(p_scb, BTA_AV_RCFG_FAIL_SUSPEND);
    bta_av_ssm_execute(p_scb, BTA_AV_STR_DISC_FAIL_EVT, nullptr);
  } else {
    APPL_TRACE_ERROR("suspend rejected, try close");
    p_scb->suspend_sup = 0;
    bta_av_close_stream(p_scb);
  }
}

void bta_av_rcfg_cfm(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  const uint8_t err = p_data ? p_data->str_msg.msg.hdr.err_code : 0;
  if (err == 0) {
    // The peer took the new codec configuration: it is the stream's now.
    if (p_scb->p_cap) {
      std::memcpy(p_scb->cfg.codec_info, p_scb->p_cap->codec_info, AVDT_CODEC_SIZE);
      p_scb->codec_type = p_scb->cfg.codec_info[2];
    }
    // From here an in-place change ends like a reopened stream, with the same open event.
    bta_av_ssm_execute(p_scb, BTA_AV_STR_OPEN_OK_EVT, p_data);
    return;
  }
  APPL_TRACE_ERROR("reconfig rejected, try close");
  p_scb->recfg_sup = 0;
  bta_av_close_stream(p_scb);
}

void bta_av_rcfg_str_ok(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  // Read again, because a stream that was closed and reopened has a new media channel.
  p_scb->l2c_cid = AVDT_GetL2CapChannel(p_scb->avdt_handle);
  bta_av_st_rc_timer(p_scb, p_data);
  utl_freebuf(reinterpret_cast<void**>(&p_scb->p_cap));
  p_scb->role &= static_cast<uint8_t>(~(BTA_AV_ROLE_AD_ACP | BTA_AV_ROLE_SUSPEND_OPT));
  bta_av_report_rcfg(p_scb, BTA_AV_SUCCESS);
}

void bta_av_rcfg_failed(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  // The tries are counted, so a peer that keeps failing cannot hold the stream here for ever. With
  // a link up it is dropped first; without one a connection is asked for. Past the limit the codec
  // is closed, the failure reported and the stream told to close.
  if (p_scb->num_recfg <= BTA_AV_MAX_RECFG) {
    p_scb->num_recfg++;
    if (bta_av_cb.conn_lcb) {
      AVDT_DisconnectReq(p_scb->peer_addr, bta_av_dt_cback[p_scb->hdi]);
    } else {
      bta_av_connect_req(p_scb, p_data);
    }
    return;
  }
  bta_av_cco_close(p_scb, p_data);
  bta_av_report_rcfg(p_scb, BTA_AV_RCFG_FAIL_RECONNECT);
  bta_av_ssm_execute(p_scb, BTA_AV_API_CLOSE_EVT, nullptr);
}

void bta_av_rcfg_connect(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  p_scb->cong = 0;
  p_scb->num_recfg++;
  if (p_scb->num_recfg > BTA_AV_MAX_RECFG) {
    // The count is already over the limit, so this call goes straight to the part that gives up.
    bta_av_rcfg_failed(p_scb, p_data);
    return;
  }
  AVDT_ConnectReq(p_scb->peer_addr, p_scb->sec_mask, bta_av_dt_cback[p_scb->hdi]);
}

void bta_av_rcfg_discntd(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  p_scb->num_recfg++;
  if (p_scb->num_recfg <= BTA_AV_MAX_RECFG) {
    AVDT_ConnectReq(p_scb->peer_addr, p_scb->sec_mask, bta_av_dt_cback[p_scb->hdi]);
    return;
  }
  bta_av_report_rcfg(p_scb, BTA_AV_RCFG_FAIL_RECONNECT);
  bta_av_ssm_execute(p_scb, BTA_AV_STR_DISC_FAIL_EVT, nullptr);
}

void bta_av_rcfg_open(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  // Without a known sink or a prepared configuration there is nothing to open with, so the peer's
  // endpoints are discovered first.
  if (p_scb->num_disc_snks == 0 || p_scb->p_cap == nullptr) {
    p_scb->p_cos->stop(p_scb->hndl, p_scb->codec_type);
    AVDT_DiscoverReq(p_scb->peer_addr, p_scb->sep_info, BTA_AV_NUM_SEPS, bta_av_dt_cback[p_scb->hdi]);
    return;
  }
  // The type must be set before bta_av_choose_sep, as a new codec may belong to another local
  // endpoint. The AVDT handle used for the open comes from that choice.
  p_scb->codec_type = p_scb->p_cap->codec_info[2];
  std::memcpy(p_scb->cfg.codec_info, p_scb->p_cap->codec_info, AVDT_CODEC_SIZE);
  bta_av_choose_sep(p_scb);
  // The endpoint that bta_av_reconfig settled on becomes the current one now, when the old stream
  // is gone.
  p_scb->sep_info_idx = p_scb->rcfg_idx;
  AVDT_OpenReq(p_scb->avdt_handle, p_scb->peer_addr, p_scb->sep_info[p_scb->sep_info_idx].seid, p_scb->p_cap);
}

// ---------------------------------------------------------------------------
// Content protection and delay reports

void bta_av_security_req(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  if (!(bta_av_cb.features & BTA_AV_FEAT_PROTECT)) return;
  AVDT_SecurityReq(p_scb->avdt_handle, p_data->api_protect_req.p_data, p_data->api_protect_req.len);
}

void bta_av_security_rsp(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  if (bta_av_cb.features & BTA_AV_FEAT_PROTECT) {
    AVDT_SecurityRsp(p_scb->avdt_handle, p_scb->avdt_label, p_data->api_protect_rsp.error_code,
                     p_data->api_protect_rsp.p_data, p_data->api_protect_rsp.len);
  } else {
    // Without the protection feature the peer still gets an answer, an error, and whatever the
    // application supplied is left out.
    AVDT_SecurityRsp(p_scb->avdt_handle, p_scb->avdt_label, AVDT_ERR_NSC, nullptr, 0);
  }
}

void bta_av_security_ind(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  const tBTA_AV_STR_MSG& m = p_data->str_msg;
  // Kept for the answer, which is sent later from bta_av_security_rsp when the application has
  // decided.
  p_scb->avdt_label = m.msg.hdr.label;
  if (!(bta_av_cb.features & BTA_AV_FEAT_PROTECT)) {
    AVDT_SecurityRsp(p_scb->avdt_handle, p_scb->avdt_label, AVDT_ERR_NSC, nullptr, 0);
    return;
  }
  tBTA_AV ev{};
  ev.protect_req = {p_scb->chnl, p_scb->hndl, m.msg.security_ind.p_data, m.msg.security_ind.len};
  bta_av_report(BTA_AV_PROTECT_REQ_EVT, &ev);
}

void bta_av_security_cfm(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  if (!(bta_av_cb.features & BTA_AV_FEAT_PROTECT)) return;
  const tBTA_AV_STR_MSG& m = p_data->str_msg;
  tBTA_AV ev{};
  ev.protect_rsp = {p_scb->chnl, p_scb->hndl, m.msg.security_cfm.p_data, m.msg.security_cfm.len, m.msg.hdr.err_code};
  bta_av_report(BTA_AV_PROTECT_RSP_EVT, &ev);
}

void bta_av_security_rej(tBTA_AV_SCB*, tBTA_AV_DATA* p_data) {
  const tBTA_AV_STR_MSG& m = p_data->str_msg;
  // The answer goes by the handle and label of the message; the stream is not touched.
  AVDT_SecurityRsp(m.handle, m.msg.hdr.label, AVDT_ERR_BAD_STATE, nullptr, 0);
}

void bta_av_delay_co(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  p_scb->p_cos->delay(p_scb->hndl, p_data->str_msg.msg.delay_rpt_cmd.delay);
}

void bta_av_a2dp_report_cback(uint8_t, uint8_t, avdt_report_data*) {}

// The state tables name an action by its place here, so the order is part of the interface: a new
// action must be put at the place its number gives, in both tables.
const tBTA_AV_ACT bta_av_a2d_action[] = {
    bta_av_do_disc_a2d,   bta_av_cleanup,        bta_av_free_sdb,     bta_av_config_ind,    bta_av_disconnect_req,
    bta_av_security_req,  bta_av_security_rsp,   bta_av_setconfig_rsp, bta_av_st_rc_timer,  bta_av_str_opened,
    bta_av_security_ind,  bta_av_security_cfm,   bta_av_do_close,     bta_av_connect_req,   bta_av_sdp_failed,
    bta_av_disc_results,  bta_av_disc_res_as_acp, bta_av_open_failed, bta_av_getcap_results, bta_av_setconfig_rej,
    bta_av_discover_req,  bta_av_conn_failed,    bta_av_do_start,     bta_av_str_stopped,   bta_av_reconfig,
    bta_av_data_path,     bta_av_start_ok,       bta_av_start_failed, bta_av_str_closed,    bta_av_clr_cong,
    bta_av_suspend_cfm,   bta_av_rcfg_str_ok,    bta_av_rcfg_failed,  bta_av_rcfg_connect,  bta_av_rcfg_discntd,
    bta_av_suspend_cont,  bta_av_rcfg_cfm,       bta_av_rcfg_open,    bta_av_security_rej,  bta_av_open_rc,
    bta_av_chk_2nd_start, bta_av_save_caps,      bta_av_set_use_rc,   bta_av_cco_close,     bta_av_switch_role,
    bta_av_role_res,      bta_av_delay_co,       bta_av_open_at_inc,
};
// Catches a missing or surplus entry at compile time, but not two entries that have changed
// places.
static_assert(sizeof(bta_av_a2d_action) / sizeof(bta_av_a2d_action[0]) == BTA_AV_NUM_SACTIONS);

// The video stream's actions: the audio stream's, but for the search of the
// peer's record.
const tBTA_AV_ACT bta_av_vdp_action[] = {
    bta_av_do_disc_vdp,   bta_av_cleanup,        bta_av_free_sdb,     bta_av_config_ind,    bta_av_disconnect_req,
    bta_av_security_req,  bta_av_security_rsp,   bta_av_setconfig_rsp, bta_av_st_rc_timer,  bta_av_str_opened,
    bta_av_security_ind,  bta_av_security_cfm,   bta_av_do_close,     bta_av_connect_req,   bta_av_sdp_failed,
    bta_av_disc_results,  bta_av_disc_res_as_acp, bta_av_open_failed, bta_av_getcap_results, bta_av_setconfig_rej,
    bta_av_discover_req,  bta_av_conn_failed,    bta_av_do_start,     bta_av_str_stopped,   bta_av_reconfig,
    bta_av_data_path,     bta_av_start_ok,       bta_av_start_failed, bta_av_str_closed,    bta_av_clr_cong,
    bta_av_suspend_cfm,   bta_av_rcfg_str_ok,    bta_av_rcfg_failed,  bta_av_rcfg_connect,  bta_av_rcfg_discntd,
    bta_av_suspend_cont,  bta_av_rcfg_cfm,       bta_av_rcfg_open,    bta_av_security_rej,  bta_av_open_rc,
    bta_av_chk_2nd_start, bta_av_save_caps,      bta_av_set_use_rc,   bta_av_cco_close,     bta_av_switch_role,
    bta_av_role_res,      bta_av_delay_co,       bta_av_open_at_inc,
};
// Checks the length against the same constant, so an action added to one table alone does not
// compile.
static_assert(sizeof(bta_av_vdp_action) / sizeof(bta_av_vdp_action[0]) == BTA_AV_NUM_SACTIONS);
