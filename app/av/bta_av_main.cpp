// The AV module's core: its control block, the routing of its events to the
// remote-control machine, the stream machines and the actions without a
// machine; enable, registration and deregistration of stream endpoints with
// AVDTP and SDP; the AVDTP connection callback, the stream timers and the
// helpers the streams share (MTU, audio duplication, queue size).
#include <cstring>

#include "app/ar/bta_ar_api.h"
#include "app/av/bta_av_int.h"
#include "app/sys/utl.h"
#include "main/trace.h"
#include "stack/l2cap/l2c_api.h"

// Routes each AV message by its event number: to the remote-control machine, to one stream's
// machine through its handle, or to a table of plain actions. Registration builds a stream block
// in a free slot and sets up the shared protocol services with the first stream; deregistration
// closes the stream, frees its block on completion and releases those services with the last. The
// connection and timer callbacks just post messages, while bta_av_cb holds the slots and masks
// that the other functions test. Enable must come first, since it clears that block.
tBTA_AV_CB bta_av_cb;

namespace {

// ---------------------------------------------------------------------------
// Remote-control machine: rows {action, next state}.

constexpr uint8_t BTA_AV_DISABLE = 0;
constexpr uint8_t BTA_AV_RC_OPENED = 1;
constexpr uint8_t BTA_AV_RC_REMOTE_CMD = 2;
constexpr uint8_t BTA_AV_RC_VENDOR_CMD = 3;
constexpr uint8_t BTA_AV_RC_VENDOR_RSP = 4;
constexpr uint8_t BTA_AV_RC_FREE_RSP = 5;
constexpr uint8_t BTA_AV_RC_FREE_MSG = 6;
constexpr uint8_t BTA_AV_RC_META_RSP = 7;
constexpr uint8_t BTA_AV_RC_MSG = 8;
constexpr uint8_t BTA_AV_RC_CLOSE = 9;
constexpr uint8_t BTA_AV_IGNORE = 10;

using tBTA_AV_NACT = void (*)(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data);
// An entry's position is its action number, so a new action goes before BTA_AV_IGNORE in matching
// order. The static_assert catches a wrong count but not two swapped entries.
constexpr tBTA_AV_NACT bta_av_action[] = {
    bta_av_disable,     bta_av_rc_opened,   bta_av_rc_remote_cmd, bta_av_rc_vendor_cmd, bta_av_rc_vendor_rsp,
    bta_av_rc_free_rsp, bta_av_rc_free_msg, bta_av_rc_meta_rsp,   bta_av_rc_msg,        bta_av_rc_close,
};
static_assert(sizeof(bta_av_action) / sizeof(bta_av_action[0]) == BTA_AV_IGNORE);

struct tBTA_AV_ST_ROW {
  uint8_t action;
  uint8_t next;
};
using tBTA_AV_ST_TBL = tBTA_AV_ST_ROW[BTA_AV_NUM_RC_EVTS];

// Commands have no effect before a channel opens, and event 0x1206 is the one way into
// BTA_AV_OPEN_ST.
constexpr tBTA_AV_ST_TBL bta_av_st_init = {
    {BTA_AV_DISABLE, BTA_AV_INIT_ST},      // 0x1200 disable
    {BTA_AV_IGNORE, BTA_AV_INIT_ST},       // 0x1201 remote command
    {BTA_AV_IGNORE, BTA_AV_INIT_ST},       // 0x1202 vendor command
    {BTA_AV_IGNORE, BTA_AV_INIT_ST},       // 0x1203 vendor response
    {BTA_AV_RC_FREE_RSP, BTA_AV_INIT_ST},  // 0x1204 metadata message
    {BTA_AV_IGNORE, BTA_AV_INIT_ST},       // 0x1205 close remote control
    {BTA_AV_RC_OPENED, BTA_AV_OPEN_ST},    // 0x1206 AVRCP channel opened
    {BTA_AV_RC_FREE_MSG, BTA_AV_INIT_ST},  // 0x1207 AVRCP message
    {BTA_AV_IGNORE, BTA_AV_INIT_ST},       // 0x1208 no AVRCP channel open
};
// A further 0x1206 keeps the state open, so more than one AVRCP channel can come up. The state
// returns to initial on 0x1208 or on disable; the close event of a single channel, 0x1233, is not
// handled by this machine.
constexpr tBTA_AV_ST_TBL bta_av_st_open = {
    {BTA_AV_DISABLE, BTA_AV_INIT_ST},         // 0x1200
    {BTA_AV_RC_REMOTE_CMD, BTA_AV_OPEN_ST},   // 0x1201
    {BTA_AV_RC_VENDOR_CMD, BTA_AV_OPEN_ST},   // 0x1202
    {BTA_AV_RC_VENDOR_RSP, BTA_AV_OPEN_ST},   // 0x1203
    {BTA_AV_RC_META_RSP, BTA_AV_OPEN_ST},     // 0x1204
    {BTA_AV_RC_CLOSE, BTA_AV_OPEN_ST},        // 0x1205
    {BTA_AV_RC_OPENED, BTA_AV_OPEN_ST},       // 0x1206
    {BTA_AV_RC_MSG, BTA_AV_OPEN_ST},          // 0x1207
    {BTA_AV_IGNORE, BTA_AV_INIT_ST},          // 0x1208
};
// The order follows the state numbers, 0 for initial and 1 for open.
constexpr const tBTA_AV_ST_TBL* bta_av_st_tbl[] = {&bta_av_st_init, &bta_av_st_open};

// ---------------------------------------------------------------------------
// Actions without a machine

void bta_av_api_enable(tBTA_AV_DATA* p_data) {
  // Must precede the assignments below, since it zeroes the block they write to.
  bta_av_cb_reset();
  bta_av_cb.p_cback = p_data->api_enable.p_cback;
  bta_av_cb.features = p_data->api_enable.features;
  bta_av_cb.sec_mask = p_data->api_enable.sec_mask;
  // The feature bit is a negative one: when it is set, the module does not register for SCO
  // changes.
  if (!(bta_av_cb.features & BTA_AV_FEAT_NO_SCO_SSPD)) bta_sys_sco_register(bta_av_sco_chg_cback);
  tBTA_AV ev{};
  ev.enable.features = bta_av_cb.features;
  bta_av_report(BTA_AV_ENABLE_EVT, &ev);
}

// Works in three stages: reserve a slot and build the block, set up the shared services if this is
// the first stream, then create the endpoints and records of the channel. A failure in the first
// stage is reported and ends the registration before any service is touched.
void bta_av_api_register(tBTA_AV_DATA* p_data) {
  tBTA_AV_REGISTER reg{};
  const uint8_t chnl = static_cast<uint8_t>(p_data->hdr.layer_specific);
  reg.chnl = chnl;
  reg.app_id = p_data->api_reg.app_id;
  // Failure is assumed here. Each break below leaves this value in place, and success is written
  // once the block is in its slot.
  reg.status = BTA_AV_FAIL_RESOURCES;
  tBTA_AV_SCB* p_scb = nullptr;
  do {
    if (chnl == BTA_AV_CHNL_VIDEO) {
      if (p_bta_av_cfg->p_act_tbl == nullptr || p_bta_av_cfg->p_reg == nullptr) {
        APPL_TRACE_ERROR("Video streaming not supported");
        break;
      }
      if (bta_av_cb.reg_video) {
        APPL_TRACE_ERROR("Already registered");
        break;
      }
    } else if (chnl != BTA_AV_CHNL_AUDIO) {
      APPL_TRACE_ERROR("bad channel: %d", chnl);
      break;
    }
    // Finds the first null slot; reaching BTA_AV_NUM_STRS means that all are taken.
    uint8_t xx = 0;
    while (xx < BTA_AV_NUM_STRS && bta_av_cb.p_scb[xx] != nullptr) ++xx;
    if (xx == BTA_AV_NUM_STRS) break;
    p_scb = static_cast<tBTA_AV_SCB*>(GKI_getbuf(sizeof(tBTA_AV_SCB)));
    if (p_scb == nullptr) break;
    std::memset(p_scb, 0, sizeof(*p_scb));
    GKI_init_timer_list_entry(&p_scb->timer);
    p_scb->rc_handle = BTA_AV_RC_HANDLE_NONE;
    p_scb->chnl = chnl;
    p_scb->hdi = xx;
    p_scb->hndl = static_cast<uint8_t>(chnl | (xx + 1));
    p_scb->timer.p_cback = bta_av_timer_cback;
    p_scb->app_id = reg.app_id;
    bta_av_cb.p_scb[xx] = p_scb;
    reg.hndl = p_scb->hndl;
    reg.status = BTA_AV_SUCCESS;
  } while (false);

  if (reg.status != BTA_AV_SUCCESS) {
    APPL_TRACE_ERROR("failed to alloc SCB");
    tBTA_AV ev{};
    ev.registr = reg;
    bta_av_report(BTA_AV_REGISTER_EVT, &ev);
    return;
  }

  // This must be tested before the stream's own bit is set further down; otherwise the first
  // stream would skip the AVDTP registration, the role callback and the device class.
  if (bta_av_cb.reg_audio == 0 && bta_av_cb.reg_video == 0) {
    const avdt_reg_params avdt_reg = {p_bta_av_cfg->sig_mtu, 6, 4, 10, bta_av_cb.sec_mask};
    bta_ar_reg_avdt(&avdt_reg, bta_av_conn_cback, BTA_ID_AV);
    bta_sys_role_chg_register(bta_av_sys_rs_cback);
    // The target role registers AVCT here. A controller without the target role does so in the
    // audio branch below, so the two places do not both register it.
    if (bta_av_cb.features & BTA_AV_FEAT_RCTG) {
      bta_ar_reg_avct(p_bta_av_cfg->avrc_mtu, p_bta_av_cfg->avrc_br_mtu, 0, BTA_ID_AV);
      bta_ar_reg_avrc(UUID_SERVCLASS_AV_REM_CTRL_TARGET, "AV Remote Control Target", nullptr,
                      p_bta_av_cfg->avrc_tg_cat, BTA_ID_AV);
    }
    tUTL_COD cod{};
    cod.service = BTA_AV_COD_SERVICE_CAPTURING;
    utl_set_device_class(&cod, BTA_UTL_SET_COD_SERVICE_CLASS);
  }

  avdt_stream_cfg cs{};
  if (chnl == BTA_AV_CHNL_AUDIO) {
    cs.cfg.psc_mask = AVDT_PSC_TRANS;
    cs.media_type = AVDT_MEDIA_AUDIO;
    cs.mtu = p_bta_av_cfg->audio_mtu;
    cs.flush_to = 0xFFFF;
    cs.tsep = AVDT_TSEP_SRC;
    // The slot selects the callback, which is how later AVDTP events are tied to this stream.
    cs.p_ctrl_cback = bta_av_dt_cback[p_scb->hdi];
    cs.nsc_mask = AVDT_NSC_RECONFIG;
    // nsc_mask lists commands the endpoint does not support, so the security bit is added when
    // protection is off.
    if (!(bta_av_cb.features & BTA_AV_FEAT_PROTECT)) cs.nsc_mask |= AVDT_NSC_SECURITY;
    if (bta_av_cb.features & BTA_AV_FEAT_REPORT) {
      cs.cfg.psc_mask |= AVDT_PSC_REPORT;
      cs.p_report_cback = bta_av_a2dp_report_cback;
      cs.cfg.mux_tsid_report = 2;
    }
    if (bta_av_cb.features & BTA_AV_FEAT_DELAY_RPT) cs.cfg.psc_mask |= AVDT_PSC_DELAY_RPT;
    cs.cfg.num_codec = 1;
    p_scb->p_act_tbl = bta_av_a2d_action;
    p_scb->p_cos = &bta_av_a2d_cos;
    p_scb->media_type = AVDT_MEDIA_AUDIO;
    // Creates one AVDTP endpoint for each codec index. The call-out fills the codec and protection
    // parts of cs, and the loop ends when the call-out returns false or AVDTP refuses. cs is
    // shared by all rounds, so a field that is not rewritten keeps its earlier value.
    for (uint8_t index = 0; index < BTA_AV_MAX_SEPS; ++index) {
      uint8_t codec_type = 0;
      if (!p_scb->p_cos->init(&codec_type, cs.cfg.codec_info, &cs.cfg.num_protect, cs.cfg.protect_info, index)) break;
      uint8_t av_handle = 0;
      if (AVDT_CreateStream(&av_handle, &cs) != AVDT_SUCCESS) break;
      if (index == 0) p_scb->cfg = cs.cfg;
      p_scb->seps[index].av_handle = av_handle;
      p_scb->seps[index].codec_type = codec_type;
      APPL_TRACE_DEBUG("audio[%d] av_handle: %d codec_type: %d", index, av_handle, codec_type);
    }
    // This stream's bit is not yet in reg_audio, so the test holds for the first audio stream and
    // the shared record and remote-control setup are done once.
    if (bta_av_cb.reg_audio == 0) {
      bta_av_cb.sdp_a2d_handle = SDP_CreateRecord();
      const char* p_name = p_data->api_reg.p_service_name[0] ? p_data->api_reg.p_service_name : nullptr;
      A2D_AddRecord(UUID_SERVCLASS_AUDIO_SOURCE, p_name, nullptr, 1, bta_av_cb.sdp_a2d_handle);
      bta_sys_add_uuid(UUID_SERVCLASS_AUDIO_SOURCE);
      if (bta_av_cb.features & BTA_AV_FEAT_RCTG) {
        bta_av_rc_create(&bta_av_cb, BTA_AV_RC_ROLE_ACP, 0, BTA_AV_RC_LIDX_ONLY);
      }
      if (bta_av_cb.features & BTA_AV_FEAT_RCCT) {
        if (!(bta_av_cb.features & BTA_AV_FEAT_RCTG)) {
          bta_ar_reg_avct(p_bta_av_cfg->avrc_mtu, p_bta_av_cfg->avrc_br_mtu, 0, BTA_ID_AV);
        }
        bta_ar_reg_avrc(UUID_SERVCLASS_AV_REMOTE_CONTROL, nullptr, nullptr, p_bta_av_cfg->avrc_ct_cat, BTA_ID_AV);
      }
    }
    bta_av_cb.reg_audio |= static_cast<uint8_t>(1 << p_scb->hdi);
  } else {
    bta_av_cb.reg_video |= static_cast<uint8_t>(1 << p_scb->hdi);
    // The record has to exist before p_reg runs, because the video register function fills it
    // through this handle.
    bta_av_cb.sdp_vdp_handle = SDP_CreateRecord();
    p_scb->p_act_tbl = p_bta_av_cfg->p_act_tbl;
    p_bta_av_cfg->p_reg(p_scb, &cs);
  }
  tBTA_AV ev{};
  ev.registr = reg;
  bta_av_report(BTA_AV_REGISTER_EVT, &ev);
}

// Readiness is announced for a channel, so each stream on it gets the event, whatever its state.
void bta_av_ci_data(tBTA_AV_DATA* p_data) {
  const uint8_t chnl = static_cast<uint8_t>(p_data->hdr.layer_specific);
  for (tBTA_AV_SCB* p_scb : bta_av_cb.p_scb) {
    if (p_scb != nullptr && p_scb->chnl == chnl) bta_av_ssm_execute(p_scb, BTA_AV_SRC_DATA_READY_EVT, p_data);
  }
}

void bta_av_rpc_conn(tBTA_AV_DATA* p_data) {
  bta_av_co_video_report_conn(p_data->str_msg.avdt_event, p_data->str_msg.handle);
}

// Start and stop requests of the API reach both streams as stream events.
void bta_av_api_to_ssm(tBTA_AV_DATA* p_data) {
  // Keeps the distance from the first event of the pair: stop becomes 0x1238 - 0x1237 + 0x120B =
  // 0x120C.
  const uint16_t event = static_cast<uint16_t>(p_data->hdr.event - BTA_AV_API_START_EVT + BTA_AV_AP_START_EVT);
  for (uint8_t xx = 0; xx < BTA_AV_NUM_STRS; ++xx) bta_av_ssm_execute(bta_av_cb.p_scb[xx], event, p_data);
}

void bta_av_dereg_comp_evt(tBTA_AV_DATA* p_data) { bta_av_dereg_comp(p_data); }

using tBTA_AV_NSM_ACT = void (*)(tBTA_AV_DATA* p_data);
constexpr tBTA_AV_NSM_ACT bta_av_nsm_act[] = {
    bta_av_api_enable,       // 0x122B
    bta_av_api_register,     // 0x122C
    bta_av_api_deregister,   // 0x122D
    bta_av_api_disconnect,   // 0x122E
    bta_av_ci_data,          // 0x122F
    bta_av_sig_chg,          // 0x1230
    bta_av_sig_timer,        // 0x1231
    bta_av_rc_disc_done,     // 0x1232
    bta_av_rc_closed,        // 0x1233
    bta_av_conn_chg,         // 0x1234
    bta_av_dereg_comp_evt,   // 0x1235
    bta_av_rpc_conn,         // 0x1236
    bta_av_api_to_ssm,       // 0x1237
    bta_av_api_to_ssm,       // 0x1238
};
// Catches an event added without its action; the order of the entries still has to be kept by
// hand.
static_assert(sizeof(bta_av_nsm_act) / sizeof(bta_av_nsm_act[0]) == BTA_AV_LAST_EVT - BTA_AV_FIRST_NSM_EVT + 1);

}  // namespace

// Closing comes first: the stream machine gets a close event, and the block is freed later by
// bta_av_dereg_comp. An unknown handle has nothing to close and goes straight to completion, which
// releases the shared services if no stream is registered.
void bta_av_api_deregister(tBTA_AV_DATA* p_data) {
  tBTA_AV_SCB* p_scb = bta_av_hndl_to_scb(static_cast<uint8_t>(p_data->hdr.layer_specific));
  if (p_scb == nullptr) {
    bta_av_dereg_comp(p_data);
    return;
  }
  p_scb->deregistring = 1;
  bta_av_ssm_execute(p_scb, BTA_AV_API_CLOSE_EVT, p_data);
}

void bta_av_cb_reset() {
  std::memset(&bta_av_cb, 0, sizeof(bta_av_cb));
  GKI_init_timer_list_entry(&bta_av_cb.sig_tmr);
  GKI_init_timer_list_entry(&bta_av_cb.acp_sig_tmr);
  for (tBTA_AV_RCB& rcb : bta_av_cb.rcb) rcb.handle = BTA_AV_RC_HANDLE_NONE;
  bta_av_cb.rc_acp_handle = BTA_AV_RC_HANDLE_NONE;
}

// Before the first enable the callback is null and the report is dropped.
void bta_av_report(uint8_t event, tBTA_AV* p_data) {
  if (bta_av_cb.p_cback) bta_av_cb.p_cback(event, p_data);
}

// The buffer has the size of a stream message even though a bare header is sent, and it is zeroed,
// so an action that reads str_msg finds zeros instead of stray memory.
BOOLEAN bta_av_post(uint16_t event, uint16_t layer_specific) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(tBTA_AV_STR_MSG)));
  if (p == nullptr) return FALSE;
  std::memset(p, 0, sizeof(tBTA_AV_STR_MSG));
  p->event = event;
  p->layer_specific = layer_specific;
  bta_sys_sendmsg(p);
  return TRUE;
}

tBTA_AV_SCB* bta_av_hndl_to_scb(uint8_t handle) {
  // The index bits minus one: 0x82 gives 1, while a handle without index bits gives -1 and is
  // rejected.
  const int idx = (handle & BTA_AV_HNDL_MSK) - 1;
  if (idx < 0 || idx >= BTA_AV_NUM_STRS) return nullptr;
  return bta_av_cb.p_scb[idx];
}

void bta_av_sm_execute(tBTA_AV_CB* p_cb, uint16_t event, tBTA_AV_DATA* p_data) {
  // Drops the module number in the high byte, so 0x1206 selects row 6.
  const uint8_t evt = static_cast<uint8_t>(event & 0x00FF);
  if (evt >= BTA_AV_NUM_RC_EVTS || p_cb->state > BTA_AV_OPEN_ST) return;
  const tBTA_AV_ST_ROW row = (*bta_av_st_tbl[p_cb->state])[evt];
  APPL_TRACE_EVENT("AV RC event=0x%x state=%d -> %d", event, p_cb->state, row.next);
  // The new state is stored before the action runs, so the action and any event it triggers
  // already see it.
  p_cb->state = row.next;
  if (row.action != BTA_AV_IGNORE) bta_av_action[row.action](p_cb, p_data);
}

// The checks remove the highest and the lowest numbers first, which leaves 0x1209 to 0x122A for
// the last branch; there layer_specific must be a stream handle. TRUE is returned even for an
// event that is ignored.
BOOLEAN bta_av_hdl_event(BT_HDR* p_msg) {
  const uint16_t event = p_msg->event;
  auto* p_data = reinterpret_cast<tBTA_AV_DATA*>(p_msg);
  if (event > BTA_AV_LAST_EVT) return TRUE;
  if (event >= BTA_AV_FIRST_NSM_EVT) {
    APPL_TRACE_EVENT("AV nsm event=0x%x (%s)", event, bta_av_evt_name(event));
    bta_av_nsm_act[event - BTA_AV_FIRST_NSM_EVT](p_data);
  } else if (event <= BTA_AV_AVRC_NONE_EVT) {
    bta_av_sm_execute(&bta_av_cb, event, p_data);
  } else {
    bta_av_ssm_execute(bta_av_hndl_to_scb(static_cast<uint8_t>(p_msg->layer_specific)), event, p_data);
  }
  return TRUE;
}

// Final step of a deregistration: clears the stream's mask bits, frees what the block owns and
// then the block, and releases the shared services once both masks are 0. That last part also runs
// when the handle is unknown.
void bta_av_dereg_comp(tBTA_AV_DATA* p_data) {
  tBTA_AV_SCB* p_scb = bta_av_hndl_to_scb(static_cast<uint8_t>(p_data->hdr.layer_specific));
  if (p_scb != nullptr) {
    APPL_TRACE_DEBUG("deregistered %d(h%d)", p_scb->chnl, p_scb->hndl);
    const uint8_t mask = static_cast<uint8_t>(1 << p_scb->hdi);
    if (p_scb->chnl == BTA_AV_CHNL_AUDIO) {
      bta_av_cb.reg_audio &= static_cast<uint8_t>(~mask);
      // The bit guards the count, so a stream that is no longer marked as connected is not
      // subtracted again.
      if (bta_av_cb.conn_audio & mask) {
        if (bta_av_cb.audio_open_cnt > 0) bta_av_cb.audio_open_cnt--;
        bta_av_cb.conn_audio &= static_cast<uint8_t>(~mask);
      }
      // q_info is a union, so it may be emptied as a queue just when the tag says that it holds
      // one.
      if (p_scb->q_tag == BTA_AV_Q_TAG_STREAM) {
        while (void* p_buf = GKI_dequeue(&p_scb->q_info.a2d)) GKI_freebuf(p_buf);
      }
      // The record and the controller registration are shared by audio streams and go with the
      // last of them. The video branch needs no such test, because a second video stream cannot
      // register.
      if (bta_av_cb.reg_audio == 0) {
        bta_ar_dereg_avrc(UUID_SERVCLASS_AV_REMOTE_CONTROL, BTA_ID_AV);
        if (bta_av_cb.sdp_a2d_handle) SDP_DeleteRecord(bta_av_cb.sdp_a2d_handle);
        bta_av_cb.sdp_a2d_handle = 0;
        bta_sys_remove_uuid(UUID_SERVCLASS_AUDIO_SOURCE);
      }
    } else {
      bta_av_cb.reg_video &= static_cast<uint8_t>(~mask);
      bta_av_cb.conn_video &= static_cast<uint8_t>(~mask);
      if (bta_av_cb.sdp_vdp_handle) SDP_DeleteRecord(bta_av_cb.sdp_vdp_handle);
      bta_av_cb.sdp_vdp_handle = 0;
      bta_sys_remove_uuid(UUID_SERVCLASS_VIDEO_SOURCE);
    }
    // The timer entry lies inside the block, so it must be stopped before the block is freed.
    bta_sys_stop_timer(&p_scb->timer);
    // The capability buffer and the discovery database go with the block.
    if (p_scb->p_cap) GKI_freebuf(p_scb->p_cap);
    if (p_scb->p_disc_db) GKI_freebuf(p_scb->p_disc_db);
    // Reads hdi from the block, so it has to come before the free; from here on the handle
    // resolves to null.
    bta_av_cb.p_scb[p_scb->hdi] = nullptr;
    GKI_freebuf(p_scb);
  }
  if (bta_av_cb.reg_audio == 0 && bta_av_cb.reg_video == 0) {
    bta_ar_dereg_avdt(BTA_ID_AV);
    bta_ar_dereg_avrc(UUID_SERVCLASS_AV_REM_CTRL_TARGET, BTA_ID_AV);
    bta_ar_dereg_avct(BTA_ID_AV);
    // Later registrations read features, so they are kept unless the module is being disabled.
    if (bta_av_cb.disabling) {
      bta_av_cb.disabling = 0;
      bta_av_cb.features = 0;
    }
    tUTL_COD cod{};
    cod.service = BTA_AV_COD_SERVICE_CAPTURING;
    utl_set_device_class(&cod, BTA_UTL_CLR_COD_SERVICE_CLASS);
  }
}

// Copies what it needs into a message, so later handling does not depend on the caller's pointers.
// Events other than the three named are dropped, and so is the report when no buffer is free.
void bta_av_conn_cback(uint8_t, const uint8_t* bd_addr, uint8_t event, avdt_ctrl* p_data) {
  if (event != AVDT_EVT_CONNECT_IND && event != AVDT_EVT_DISCONNECT_IND && event != BTA_AR_AVDT_CONN_EVT) return;
  auto* p = static_cast<tBTA_AV_STR_MSG*>(GKI_getbuf(sizeof(tBTA_AV_STR_MSG)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = BTA_AV_SIG_CHG_EVT;
  p->hdr.layer_specific = event;
  // Without AVDTP data the parameter is 0; without an address bd_addr stays all zero.
  p->hdr.offset = p_data ? p_data->hdr.err_param : 0;
  if (bd_addr) bdcpy(p->bd_addr, bd_addr);
  bta_sys_sendmsg(p);
}

// The expired entry identifies its stream by address. If no registered block contains it, nothing
// is posted.
void bta_av_timer_cback(timer_list_ent* p_tle) {
  for (tBTA_AV_SCB* p_scb : bta_av_cb.p_scb) {
    if (p_scb != nullptr && &p_scb->timer == p_tle) {
      bta_av_post(p_tle->type, p_scb->hndl);
      return;
    }
  }
}

// The event is kept as the timer's type, which bta_av_timer_cback later posts with the stream's
// handle.
void bta_av_start_str_timer(tBTA_AV_SCB* p_scb, uint16_t event, uint32_t ms) {
  p_scb->timer.p_cback = bta_av_timer_cback;
  bta_sys_start_timer(&p_scb->timer, event, static_cast<int32_t>(ms));
}

// Duplicated audio must fit the smallest MTU among the open streams. With two open and the other
// stream at 600 the result is 600; with the other at 900 it stays 668. Video, or fewer than two
// open audio streams, gets 668.
uint16_t bta_av_chk_mtu(tBTA_AV_SCB* p_scb, uint16_t) {
  uint16_t ret_mtu = BTA_AV_MAX_A2DP_MTU;
  if (p_scb->chnl != BTA_AV_CHNL_AUDIO || bta_av_cb.audio_open_cnt < 2) return ret_mtu;
  for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) {
    tBTA_AV_SCB* p_other = bta_av_cb.p_scb[i];
    if (p_other == nullptr || p_other == p_scb || p_other->chnl != BTA_AV_CHNL_AUDIO) continue;
    if ((bta_av_cb.conn_audio & (1 << i)) && p_other->stream_mtu && p_other->stream_mtu < ret_mtu) {
      ret_mtu = p_other->stream_mtu;
    }
  }
  return ret_mtu;
}

void bta_av_dup_audio_buf(tBTA_AV_SCB* p_scb, BT_HDR* p_buf) {
  if (bta_av_cb.audio_open_cnt < 2) return;
  // Header, leading offset and payload are the bytes in use; buffer space after the payload is not
  // copied.
  const uint16_t copy_size = static_cast<uint16_t>(BT_HDR_SIZE + p_buf->offset + p_buf->len);
  for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) {
    tBTA_AV_SCB* p_other = bta_av_cb.p_scb[i];
    if (p_other == nullptr || p_other == p_scb || p_other->chnl != BTA_AV_CHNL_AUDIO) continue;
    if (!(bta_av_cb.conn_audio & (1 << i)) || !p_other->co_started || p_other->q_tag != BTA_AV_Q_TAG_STREAM) continue;
    // The copy gets the buffer size of the source, so copy_size bytes fit and the copied offset
    // stays valid.
    auto* p_new = static_cast<BT_HDR*>(GKI_getbuf(GKI_get_buf_size(p_buf)));
    if (p_new == nullptr) continue;
    std::memcpy(p_new, p_buf, copy_size);
    GKI_enqueue(&p_other->q_info.a2d, p_new);
    // The oldest buffer goes rather than the new one, which bounds the delay, and the call-out is
    // told of each drop.
    if (p_other->q_info.a2d.count > p_bta_av_cfg->audio_mqs) {
      bta_av_co_audio_drop(p_other->hndl);
      GKI_freebuf(GKI_dequeue(&p_other->q_info.a2d));
    }
  }
}

// The result -1 sets an invalid or empty slot apart from a stream whose queue length is 0.
int bta_av_get_queue_sz(uint8_t index) {
  if (index >= BTA_AV_NUM_STRS || bta_av_cb.p_scb[index] == nullptr) return -1;
  // A count of 0 asks for no buffer to be discarded, so the call serves to read the number still
  // queued.
  return L2CA_FlushChannel(bta_av_cb.p_scb[index]->l2c_cid, 0);
}
