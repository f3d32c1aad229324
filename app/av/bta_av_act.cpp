// Links and remote control of the AV module: link blocks for each peer with
// an AVDTP signalling channel, remote-control blocks for each AVRCP
// channel, the pending report of a link without streams, the remote-control
// machine's actions (channels opened and closed, pass-through and
// vendor-dependent commands and responses, metadata), the discovery of a
// peer's AVRCP features and the binding of a remote-control-only channel to
// the stream of the same peer.
#include <cstring>

#include "app/ar/bta_ar_api.h"
#include "app/av/bta_av_int.h"
#include "app/sys/utl.h"
#include "main/trace.h"
#include "stack/l2cap/l2c_api.h"

namespace {

// Limits what the SDP search started by bta_av_rc_disc brings back. bta_av_check_peer_features
// reads only what these three supply, so an attribute it newly needs must be added here too,
// keeping the IDs in ascending order as SDP requires.
constexpr uint16_t bta_av_rc_attrs[] = {0x0001, 0x0009, 0x0311};  // class list, profiles, supported features
constexpr uint16_t BTA_AV_ATTR_SERVICE_CLASS_ID_LIST = 0x0001;
constexpr uint16_t BTA_AV_ATTR_SUPPORTED_FEATURES = 0x0311;
constexpr uint16_t BTA_AV_AVRC_REV_1_3 = 0x0103;
constexpr uint16_t BTA_AV_FEAT_1_3 = BTA_AV_FEAT_VENDOR | BTA_AV_FEAT_METADATA;
// Differs from the 1.3 set by BTA_AV_FEAT_ADV_CTRL, the bit bta_av_rc_disc_done tests to decide
// whether a second lookup is worthwhile.
constexpr uint16_t BTA_AV_FEAT_1_4 = BTA_AV_FEAT_ADV_CTRL | BTA_AV_FEAT_VENDOR | BTA_AV_FEAT_METADATA;
constexpr uint8_t BTA_AV_CMD_MAX = 4;  // AV/C command types 0 (control) to 4 (general inquiry)

// The AVRCP handle doubles as the index into rcb[]. The parameter is 16 bits wide so that a whole
// layer_specific value is range-checked rather than its low byte; a released block yields null
// just like a bad index.
tBTA_AV_RCB* bta_av_rcb_of(uint16_t handle) {
  if (handle >= BTA_AV_NUM_RCB || bta_av_cb.rcb[handle].handle == BTA_AV_RC_HANDLE_NONE) return nullptr;
  return &bta_av_cb.rcb[handle];
}

// Bit (id & 15) of word (id >> 4) of an operation table.
bool bta_av_op_in(const uint16_t* p_tbl, uint8_t op_id) {
  if (p_tbl == nullptr) return false;
  // The top bit is dropped, so 0x44 and 0xC4 select the same entry: word 4, bit 4. The largest id,
  // 0x7F, reads word 7, so a table must have eight words.
  const uint8_t id = op_id & 0x7F;
  return (p_tbl[id >> 4] & (1u << (id & 0x0F))) != 0;
}

// Zeroing the last link block also clears its lidx, which is the mark bta_av_lcb3_in_use tests.
// The block holds a peer that has remote control but no stream.
void bta_av_free_lcb3() { std::memset(&bta_av_cb.lcb[BTA_AV_NUM_LINKS - 1], 0, sizeof(tBTA_AV_LCB)); }
bool bta_av_lcb3_in_use() { return bta_av_cb.lcb[BTA_AV_NUM_LINKS - 1].lidx != 0; }

// Turns an AVRCP callback into a queued message, so the control blocks are changed when the
// message is handled and not inside the callback. Without a buffer the event is dropped; without
// an address the message carries zeros.
void bta_av_post_rc_conn(uint16_t event, uint8_t handle, const uint8_t* peer_addr) {
  auto* p = static_cast<tBTA_AV_RC_CONN_CHG*>(GKI_getbuf(sizeof(tBTA_AV_RC_CONN_CHG)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = event;
  if (peer_addr) bdcpy(p->peer_addr, peer_addr);
  p->handle = handle;
  bta_sys_sendmsg(p);
}

}  // namespace

// ---------------------------------------------------------------------------
// Blocks

tBTA_AV_RCB* bta_av_get_rcb_by_shdl(uint8_t shdl) {
  for (tBTA_AV_RCB& rcb : bta_av_cb.rcb) {
    // The handle test matters most for shdl 0: released blocks also hold 0 there, and without it
    // one of them could be returned as an unbound channel.
    if (rcb.shdl == shdl && rcb.handle != BTA_AV_RC_HANDLE_NONE) return &rcb;
  }
  return nullptr;
}

// Only blocks whose bit is set in conn_lcb can match, so a stale address in an unused block is
// ignored. BTA_AV_LCB_FREE clears just that bit and leaves the contents, which is why
// bta_av_sig_chg can still read conn_msk through the returned pointer.
tBTA_AV_LCB* bta_av_find_lcb(const BD_ADDR addr, uint8_t op) {
  for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) {
    const uint8_t mask = static_cast<uint8_t>(1 << i);
    if ((bta_av_cb.conn_lcb & mask) && bdcmp(bta_av_cb.lcb[i].addr, addr) == 0) {
      if (op == BTA_AV_LCB_FREE) bta_av_cb.conn_lcb &= static_cast<uint8_t>(~mask);
      return &bta_av_cb.lcb[i];
    }
  }
  return nullptr;
}

// Opens an AVRCP channel and fills the block its handle selects. An acceptor listens for any
// device; an initiator takes the peer address from the stream that shdl names (one-based). Every
// failure returns BTA_AV_RC_HANDLE_NONE.
uint8_t bta_av_rc_create(tBTA_AV_CB* p_cb, uint8_t role, uint8_t shdl, uint8_t lidx) {
  BD_ADDR peer;
  if (role == BTA_AV_RC_ROLE_ACP) {
    // One acceptor per shdl: a second request gets the existing handle back and opens nothing. The
    // block keeps its old lidx in that case.
    if (tBTA_AV_RCB* p_rcb = bta_av_get_rcb_by_shdl(shdl)) {
      APPL_TRACE_ERROR("bta_av_rc_create ACP handle exist for shdl:%d", shdl);
      return p_rcb->handle;
    }
    std::memset(peer, 0, sizeof(peer));  // any device
  } else {
    if (shdl == 0 || shdl > BTA_AV_NUM_STRS || p_cb->p_scb[shdl - 1] == nullptr) return BTA_AV_RC_HANDLE_NONE;
    bdcpy(peer, p_cb->p_scb[shdl - 1]->peer_addr);
  }
  avrc_conn_rec ccb{};
  ccb.p_ctrl_cback = bta_av_rc_ctrl_cback;
  ccb.p_msg_cback = bta_av_rc_msg_cback;
  ccb.company_id = bta_av_company_id();
  ccb.conn = role;
  // Only the role and protection bits go down to AVRCP; the other local features are checked in
  // this module before each command or response.
  ccb.control = static_cast<uint8_t>(p_cb->features & (BTA_AV_FEAT_RCTG | BTA_AV_FEAT_RCCT | BTA_AV_FEAT_PROTECT));
  uint8_t handle = BTA_AV_RC_HANDLE_NONE;
  if (AVRC_Open(&handle, &ccb, peer) != AVRC_SUCCESS) return BTA_AV_RC_HANDLE_NONE;
  if (handle >= BTA_AV_NUM_RCB) {
    // No block can hold it: the channel is given back at once.
    APPL_TRACE_ERROR("bta_av_rc_create handle out of range:%d", handle);
    AVRC_Close(handle);
    return BTA_AV_RC_HANDLE_NONE;
  }
  tBTA_AV_RCB* p_rcb = &p_cb->rcb[handle];
  if (p_rcb->handle != BTA_AV_RC_HANDLE_NONE) APPL_TRACE_ERROR("bta_av_rc_create found duplicated handle:%d", handle);
  // The acceptor flag decides the block's later fate: bta_av_del_rc waits for the close event when
  // such a channel is open, and bta_av_rc_closed replaces it with a new listener.
  p_rcb->status = role == BTA_AV_RC_ROLE_ACP ? BTA_AV_RC_STS_ACP : 0;
  p_rcb->handle = handle;
  p_rcb->shdl = shdl;
  p_rcb->lidx = lidx;
  p_rcb->peer_features = 0;
  // A channel with this lidx is the shared listener, remembered by handle and by a one-based
  // index: handle 2 is stored as index 3, which leaves index 0 free to mean none.
  if (lidx == BTA_AV_RC_LIDX_ONLY) {
    p_cb->rc_acp_handle = handle;
    p_cb->rc_acp_idx = static_cast<uint8_t>(handle + 1);
  }
  APPL_TRACE_DEBUG("create %d, role: %d, shdl:%d, rc_handle:%d, lidx:%d", role, role, shdl, handle, lidx);
  return handle;
}

// Releases a channel and detaches it from its stream. Null or already released blocks are ignored,
// so callers can pass a lookup result or loop over the whole array.
void bta_av_del_rc(tBTA_AV_RCB* p_rcb) {
  if (p_rcb == nullptr || p_rcb->handle == BTA_AV_RC_HANDLE_NONE) return;
  const uint8_t handle = p_rcb->handle;
  if (p_rcb->shdl && p_rcb->shdl <= BTA_AV_NUM_STRS) {
    if (tBTA_AV_SCB* p_scb = bta_av_cb.p_scb[p_rcb->shdl - 1]) {
      // The stream may have moved on to another channel, so its handle is cleared only if it still
      // names this one.
      if (p_scb->rc_handle == handle) p_scb->rc_handle = BTA_AV_RC_HANDLE_NONE;
      bta_sys_stop_timer(&p_scb->timer);
    }
  }
  APPL_TRACE_EVENT("del rcb h:%d st:x%x sh:%d li:%d", handle, p_rcb->status, p_rcb->shdl, p_rcb->lidx);
  // A block that is both acceptor and open keeps its contents, because bta_av_rc_closed needs shdl
  // and lidx when the close event arrives. That function clears the open flag and calls here
  // again, and then the block is wiped.
  if ((p_rcb->status & (BTA_AV_RC_STS_ACP | BTA_AV_RC_STS_OPEN)) != (BTA_AV_RC_STS_ACP | BTA_AV_RC_STS_OPEN)) {
    p_rcb->handle = BTA_AV_RC_HANDLE_NONE;
    p_rcb->lidx = 0;
    p_rcb->status = 0;
    p_rcb->shdl = 0;
  }
  // Uses the copy taken at the top, since the block's own handle may have been wiped just above.
  AVRC_Close(handle);
  // An empty rc_acp_handle is the condition on which bta_av_conn_chg and bta_av_rc_closed create a
  // new listener.
  if (bta_av_cb.rc_acp_handle == handle) bta_av_cb.rc_acp_handle = BTA_AV_RC_HANDLE_NONE;
}

// ---------------------------------------------------------------------------
// AVRCP and SDP callbacks

void bta_av_rc_ctrl_cback(uint8_t handle, uint8_t event, uint16_t, const uint8_t* peer_addr) {
  if (event == AVRC_OPEN_IND_EVT) {
    bta_av_post_rc_conn(BTA_AV_AVRC_OPEN_EVT, handle, peer_addr);
  } else if (event == AVRC_CLOSE_IND_EVT) {
    bta_av_post_rc_conn(BTA_AV_AVRC_CLOSE_EVT, handle, peer_addr);
  }
}

// Copies an AVRCP message into one buffer, the fixed part first and its operand data right behind,
// so the queued message does not depend on the callback's memory. With 10 data bytes the buffer is
// sizeof(tBTA_AV_RC_MSG) + 10 long.
void bta_av_rc_msg_cback(uint8_t handle, uint8_t label, uint8_t opcode, avrc_msg* p_msg) {
  if (p_msg == nullptr) return;
  const uint8_t* p_src = nullptr;
  uint16_t data_len = 0;
  if (opcode == AVRC_OP_VENDOR) {
    p_src = p_msg->vendor.p_vendor_data;
    // A null data pointer forces the length to 0, so the handler never sees a length without data
    // behind it.
    data_len = p_src ? p_msg->vendor.vendor_len : 0;
  } else if (opcode == AVRC_OP_PASS_THRU) {
    p_src = p_msg->pass.p_pass_data;
    data_len = p_src ? p_msg->pass.pass_len : 0;
  }
  auto* p = static_cast<tBTA_AV_RC_MSG*>(GKI_getbuf(static_cast<uint16_t>(sizeof(tBTA_AV_RC_MSG) + data_len)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = BTA_AV_AVRC_MSG_EVT;
  p->msg = *p_msg;
  p->handle = handle;
  p->label = label;
  p->opcode = opcode;
  // p + 1 is the first byte after the structure, where the operand data goes. The pointers copied
  // from *p_msg still refer to the caller's data and are redirected below.
  uint8_t* p_copy = data_len ? reinterpret_cast<uint8_t*>(p + 1) : nullptr;
  if (p_copy) std::memcpy(p_copy, p_src, data_len);
  if (opcode == AVRC_OP_VENDOR) {
    p->msg.vendor.p_vendor_data = p_copy;
    p->msg.vendor.vendor_len = data_len;
  } else if (opcode == AVRC_OP_PASS_THRU) {
    p->msg.pass.p_pass_data = p_copy;
    p->msg.pass.pass_len = static_cast<uint8_t>(data_len);
  }
  bta_sys_sendmsg(p);
}

// The search result code is not passed on: bta_av_rc_disc_done judges the outcome from the
// contents of the discovery database alone.
void bta_av_avrc_sdp_cback(uint16_t) { bta_av_post(BTA_AV_SDP_AVRC_DISC_EVT, 0); }

// ---------------------------------------------------------------------------
// Links

void bta_av_sig_chg(tBTA_AV_DATA* p_data) {
  const uint16_t event = p_data->hdr.layer_specific;
  const uint8_t* peer = p_data->str_msg.bd_addr;
  if (event == AVDT_EVT_CONNECT_IND) {
    // A repeated connect indication for a known link changes nothing.
    if (bta_av_find_lcb(peer, BTA_AV_LCB_FIND) != nullptr) return;
    // Finds the lowest clear bit of conn_lcb. Link block and stream share the index: with conn_lcb
    // at 0x01, xx becomes 1, which selects lcb[1] and p_scb[1] and gives lidx 2. If all bits are
    // set or that stream is not registered, the link is refused.
    uint8_t xx = 0;
    while (xx < BTA_AV_NUM_STRS && (bta_av_cb.conn_lcb & (1 << xx))) ++xx;
    tBTA_AV_SCB* p_scb = xx < BTA_AV_NUM_STRS ? bta_av_cb.p_scb[xx] : nullptr;
    if (p_scb == nullptr) {
      APPL_TRACE_ERROR("av scb not available for avdt connection");
      AVDT_DisconnectReq(peer, nullptr);
      return;
    }
    tBTA_AV_LCB& lcb = bta_av_cb.lcb[xx];
    bdcpy(lcb.addr, peer);
    lcb.conn_msk = 0;
    // One-based, so that 0 can mark an unused block.
    lcb.lidx = static_cast<uint8_t>(xx + 1);
    if (bta_av_cb.features & BTA_AV_FEAT_RCTG) bta_av_rc_create(&bta_av_cb, BTA_AV_RC_ROLE_ACP, 0, lcb.lidx);
    bta_av_cb.conn_lcb |= static_cast<uint8_t>(1 << xx);
    if (p_data->hdr.offset == 1) {
      APPL_TRACE_DEBUG("Incoming L2CAP acquired, set state as incoming");
      // A new peer may again reconfigure and suspend, as for a local open:
      // the open that follows finds this address stored and would keep the
      // flags of the block's last peer (none at all on a new block, so a
      // suspend would be reported done without asking the peer).
      if (bdcmp(p_scb->peer_addr, peer) != 0) {
        APPL_TRACE_DEBUG("reset flags");
        p_scb->recfg_sup = 1;
        p_scb->suspend_sup = 1;
      }
      // Has to come after the comparison above, which needs the previous peer's address.
      bdcpy(p_scb->peer_addr, peer);
      p_scb->use_rc = TRUE;
      bta_av_ssm_execute(p_scb, BTA_AV_ACP_CONNECT_EVT, p_data);
      // The new link has no stream yet, so this call reports it as pending at once and starts the
      // repeating timer.
      bta_av_sig_timer(nullptr);
      p_scb->coll_mask = BTA_AV_COLL_INC_TMR;
      bta_av_cb.acp_sig_tmr.p_cback = bta_av_acp_sig_timer_cback;
      // Tells the timer callback which stream the incoming link was given.
      bta_av_cb.acp_sig_tmr.param = xx;
      bta_sys_start_timer(&bta_av_cb.acp_sig_tmr, 0, BTA_AV_ACP_SIG_TIME_VAL);
    }
  } else if (event == BTA_AR_AVDT_CONN_EVT) {
    bta_sys_stop_timer(&bta_av_cb.sig_tmr);
  } else if (event == AVDT_EVT_DISCONNECT_IND) {
    // The link stops counting as connected here, before the streams are told, though its block
    // stays readable.
    tBTA_AV_LCB* p_lcb = bta_av_find_lcb(peer, BTA_AV_LCB_FREE);
    if (p_lcb == nullptr || p_lcb->conn_msk == 0) return;
    const uint8_t msk = p_lcb->conn_msk;
    // conn_msk has bit shdl set for each open stream, with shdl counted from 1. The first stream
    // is therefore 0x02 and the second 0x04; bit 0 belongs to no stream.
    if ((msk & 0x02) && bta_av_cb.p_scb[0]) bta_av_ssm_execute(bta_av_cb.p_scb[0], BTA_AV_AVDT_DISCONNECT_EVT, nullptr);
    if ((msk & 0x04) && bta_av_cb.p_scb[1]) bta_av_ssm_execute(bta_av_cb.p_scb[1], BTA_AV_AVDT_DISCONNECT_EVT, nullptr);
  }
}

// Reports each connected link that has no open stream and restarts the timer while there is one.
// Once every link has a stream the timer is not started again and the reports end.
void bta_av_sig_timer(tBTA_AV_DATA*) {
  for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) {
    if (!(bta_av_cb.conn_lcb & (1 << i)) || bta_av_cb.lcb[i].conn_msk != 0) continue;
    bta_av_cb.sig_tmr.p_cback = nullptr;
    bta_sys_start_timer(&bta_av_cb.sig_tmr, BTA_AV_SIG_TIMER_EVT, BTA_AV_SIG_TIME_VAL);
    tBTA_AV ev{};
    bdcpy(ev.pend.bd_addr, bta_av_cb.lcb[i].addr);
    bta_av_report(BTA_AV_PENDING_EVT, &ev);
  }
}

void bta_av_api_disconnect(tBTA_AV_DATA* p_data) {
  AVDT_DisconnectReq(p_data->api_discnt.bd_addr, bta_av_conn_cback);
  bta_sys_stop_timer(&bta_av_cb.sig_tmr);
}

// Keeps the link masks, the audio stream count and the remote-control bindings in step as a stream
// opens or closes. The handle in layer_specific yields the one-based shdl, and a value outside the
// stream range is ignored.
void bta_av_conn_chg(tBTA_AV_DATA* p_data) {
  const tBTA_AV_CONN_CHG& chg = p_data->conn_chg;
  const uint8_t hndl = static_cast<uint8_t>(chg.hdr.layer_specific);
  const uint8_t shdl = hndl & BTA_AV_HNDL_MSK;
  if (shdl == 0 || shdl > BTA_AV_NUM_STRS) return;
  // Two numberings are in use: for shdl 2, bit is 0x04 for conn_msk, while mask is 0x02 for
  // conn_audio and conn_video.
  const uint8_t bit = static_cast<uint8_t>(1 << shdl);
  const uint8_t mask = static_cast<uint8_t>(1 << (shdl - 1));
  tBTA_AV_SCB* p_scb = bta_av_hndl_to_scb(hndl);
  if (chg.is_up) {
    if (p_scb == nullptr) return;
    tBTA_AV_LCB* p_lcb = bta_av_find_lcb(chg.peer_addr, BTA_AV_LCB_FIND);
    if (p_lcb) {
      p_lcb->conn_msk |= bit;
      // The channel created when the link came up had no stream yet. It shares the link's lidx,
      // which is how it is found and bound now.
      for (tBTA_AV_RCB& rcb : bta_av_cb.rcb) {
        if (rcb.lidx == p_lcb->lidx && rcb.handle != BTA_AV_RC_HANDLE_NONE) {
          rcb.shdl = shdl;
          break;
        }
      }
    }
    if (p_scb->chnl == BTA_AV_CHNL_AUDIO) {
      // The mask guards the count, so a second open report for the same stream is not counted
      // twice.
      if (!(bta_av_cb.conn_audio & mask)) {
        bta_av_cb.conn_audio |= mask;
        bta_av_cb.audio_open_cnt++;
      }
    } else {
      bta_av_cb.conn_video |= mask;
    }
    tBTA_AV_LCB& lcb3 = bta_av_cb.lcb[BTA_AV_NUM_LINKS - 1];
    if (p_lcb && bta_av_cb.rc_acp_handle != BTA_AV_RC_HANDLE_NONE && bta_av_cb.rc_acp_idx != 0 &&
        bta_av_cb.rc_acp_idx <= BTA_AV_NUM_RCB && bta_av_lcb3_in_use() && bdcmp(lcb3.addr, chg.peer_addr) == 0) {
      // The peer's remote-control-only channel now belongs to its stream.
      bta_av_free_lcb3();
      p_scb->rc_handle = bta_av_cb.rc_acp_handle;
      tBTA_AV_RCB* p_acp = &bta_av_cb.rcb[bta_av_cb.rc_acp_idx - 1];
      p_acp->shdl = shdl;
      APPL_TRACE_DEBUG("update rc_acp shdl:%d/%d srch:%d", shdl, p_acp->shdl, p_scb->rc_handle);
      // The loop above may have bound another block to this stream. The two swap roles: if rcb[0]
      // was the listener and rcb[1] has lidx 1 and shdl 1, rcb[0] ends with lidx 1 and shdl 1,
      // while rcb[1] becomes the listener with shdl 0, rc_acp_handle 1 and rc_acp_idx 2.
      for (tBTA_AV_RCB& rcb : bta_av_cb.rcb) {
        if (&rcb != p_acp && rcb.shdl == shdl && rcb.handle != BTA_AV_RC_HANDLE_NONE) {
          bta_av_cb.rc_acp_handle = rcb.handle;
          bta_av_cb.rc_acp_idx = static_cast<uint8_t>(&rcb - bta_av_cb.rcb + 1);
          p_acp->lidx = rcb.lidx;
          rcb.lidx = BTA_AV_RC_LIDX_ONLY;
          rcb.shdl = 0;
          break;
        }
      }
    }
    return;
  }

  // Tested before the bit is cleared below, so a close for a stream that was not counted leaves
  // the count alone.
  if (bta_av_cb.conn_audio & mask) {
    if (bta_av_cb.audio_open_cnt > 0) bta_av_cb.audio_open_cnt--;
  }
  bta_av_cb.conn_audio &= static_cast<uint8_t>(~mask);
  bta_av_cb.conn_video &= static_cast<uint8_t>(~mask);
  bool restore = false;
  if (p_scb) {
    // A wiped address keeps bta_av_rc_opened from matching a later channel of this peer to the
    // closed stream. From here on only chg.peer_addr still names the peer.
    std::memset(p_scb->peer_addr, 0, BD_ADDR_LEN);
    if (p_scb->chnl == BTA_AV_CHNL_AUDIO) {
      if (tBTA_AV_LCB* p_lcb = bta_av_find_lcb(chg.peer_addr, BTA_AV_LCB_FIND)) {
        p_lcb->conn_msk &= static_cast<uint8_t>(~bit);
      }
    }
    bta_sys_stop_timer(&p_scb->timer);
    restore = true;
  }
  bta_av_del_rc(bta_av_get_rcb_by_shdl(shdl));
  // With the last stream gone, channels still bound to a stream are released as well. The listener
  // has shdl 0 and survives unless the module is being disabled.
  if (bta_av_cb.conn_audio == 0 && bta_av_cb.conn_video == 0) {
    for (tBTA_AV_RCB& rcb : bta_av_cb.rcb) {
      if (rcb.shdl != 0 || bta_av_cb.disabling) bta_av_del_rc(&rcb);
    }
  }
  // A disabling module gets no new listening channel.
  if (bta_av_cb.rc_acp_handle == BTA_AV_RC_HANDLE_NONE && (bta_av_cb.features & BTA_AV_FEAT_RCTG) &&
      !bta_av_cb.disabling) {
    bta_av_rc_create(&bta_av_cb, BTA_AV_RC_ROLE_ACP, 0, BTA_AV_RC_LIDX_ONLY);
  }
  if (!restore) return;
  // With a single audio stream left, the restrictions on role switching that several streams
  // needed can be lifted.
  if (bta_av_cb.audio_open_cnt == 1) {
    bta_sys_set_default_policy(BTA_ID_AV, BTA_AV_POLICY_RS);
    bta_av_restore_switch();
  }
  for (tBTA_AV_SCB* p : bta_av_cb.p_scb) {
    if (p != nullptr && p->chnl == BTA_AV_CHNL_AUDIO && p->co_started && bta_av_cb.audio_open_cnt &&
        p->co_started != bta_av_cb.audio_open_cnt) {
      p->co_started = bta_av_cb.audio_open_cnt;
      const uint8_t i = static_cast<uint8_t>(bta_av_cb.audio_open_cnt - 1);
      L2CA_SetFlushTimeout(p->peer_addr, p_bta_av_cfg->p_audio_flush_to[i < 5 ? i : 4]);
    }
  }
}

// ---------------------------------------------------------------------------
// Remote-control machine

void bta_av_disable(tBTA_AV_CB* p_cb, tBTA_AV_DATA*) {
  // Set before anything is released, because bta_av_conn_chg and bta_av_rc_closed check it before
  // creating a new listener.
  p_cb->disabling = 1;
  for (tBTA_AV_RCB& rcb : p_cb->rcb) bta_av_del_rc(&rcb);
  utl_freebuf(reinterpret_cast<void**>(&p_cb->p_disc_db));
  // A discovery callback still in the queue then finds nothing outstanding, and
  // bta_av_rc_disc_done returns at once.
  p_cb->disc = 0;
  for (uint8_t h = 1; h <= BTA_AV_NUM_STRS; ++h) {
    tBTA_AV_HDR_MSG msg{};
    msg.hdr.event = BTA_AV_API_DEREGISTER_EVT;
    msg.hdr.layer_specific = h;
    bta_av_api_deregister(reinterpret_cast<tBTA_AV_DATA*>(&msg));
  }
}

// Binds a newly opened channel to the stream with the same peer address, or to the last link block
// if no stream matches, then reports it. A peer whose features are still unknown is searched
// afterwards.
void bta_av_rc_opened(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data) {
  const tBTA_AV_RC_CONN_CHG& m = p_data->rc_conn_chg;
  uint8_t shdl = 0;
  tBTA_AV_SCB* p_scb = nullptr;
  for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) {
    tBTA_AV_SCB* p = p_cb->p_scb[i];
    if (p != nullptr && bdcmp(p->peer_addr, m.peer_addr) == 0) {
      p->rc_handle = m.handle;
      APPL_TRACE_DEBUG("use_rc:%d", p->use_rc);
      // The timer was waiting to set up this stream's remote control, which is no longer needed.
      bta_sys_stop_timer(&p->timer);
      shdl = static_cast<uint8_t>(i + 1);
      p_scb = p;
      break;
    }
  }
  // The block can have been released while the open message was waiting in the queue.
  tBTA_AV_RCB* p_rcb = bta_av_rcb_of(m.handle);
  if (p_rcb == nullptr) {
    APPL_TRACE_ERROR("not a valid handle:%d any more", m.handle);
    return;
  }
  // The peer came in on the shared listener although its stream already has a block of its own.
  // The two exchange lidx and shdl, so the connected channel belongs to the stream and the idle
  // one becomes the listener.
  if (p_rcb->lidx == BTA_AV_RC_LIDX_ONLY && shdl != 0) {
    tBTA_AV_RCB* p_other = bta_av_get_rcb_by_shdl(shdl);
    if (p_other != nullptr && p_other != p_rcb) {
      const uint8_t lidx = p_other->lidx;
      p_other->lidx = p_rcb->lidx;
      p_rcb->lidx = lidx;
      p_other->shdl = p_rcb->shdl;
      p_cb->rc_acp_idx = static_cast<uint8_t>(p_other - p_cb->rcb + 1);
      p_cb->rc_acp_handle = p_other->handle;
      APPL_TRACE_DEBUG("switching RCB rc_acp_handle:%d idx:%d", p_cb->rc_acp_handle, p_cb->rc_acp_idx);
    }
  }
  p_rcb->shdl = shdl;
  p_rcb->status |= BTA_AV_RC_STS_OPEN;
  const uint16_t features = p_rcb->peer_features;
  if (p_scb != nullptr && !p_scb->use_rc) {
    APPL_TRACE_DEBUG("closing rc channel");
    bta_av_del_rc(p_rcb);
  } else if (p_scb == nullptr && !bta_av_lcb3_in_use()) {
    tBTA_AV_LCB& lcb3 = p_cb->lcb[BTA_AV_NUM_LINKS - 1];
    bdcpy(lcb3.addr, m.peer_addr);
    lcb3.lidx = BTA_AV_RC_LIDX_ONLY;
    // Bit 0 stands for no stream, so the value 1 marks the link as occupied without claiming that
    // a stream is open.
    lcb3.conn_msk = 1;
    p_rcb->lidx = BTA_AV_RC_LIDX_ONLY;
  }
  tBTA_AV ev{};
  ev.rc_open.rc_handle = m.handle;
  // Until discovery has answered, the peer is presented as a plain controller; the real features
  // follow in BTA_AV_RC_FEAT_EVT.
  ev.rc_open.peer_features = features ? features : BTA_AV_FEAT_RCCT;
  bdcpy(ev.rc_open.peer_addr, m.peer_addr);
  ev.rc_open.status = BTA_AV_SUCCESS;
  bta_av_report(BTA_AV_RC_OPEN_EVT, &ev);
  // bta_av_del_rc may have released the block above, and then there is nothing left to discover.
  if (features == 0 && p_rcb->handle != BTA_AV_RC_HANDLE_NONE) {
    // With a stream the search takes the address from it; otherwise the flagged handle leads
    // bta_av_rc_disc to the link block through lidx.
    bta_av_rc_disc(shdl ? shdl : static_cast<uint8_t>(BTA_AV_RC_DISC_RCB | m.handle));
  }
}

void bta_av_rc_remote_cmd(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data) {
  auto* p = reinterpret_cast<tBTA_AV_API_REMOTE_CMD*>(p_data);
  tBTA_AV_RCB* p_rcb = bta_av_rcb_of(p->hdr.layer_specific);
  // Sending pass-through commands needs the local controller role and an open channel; otherwise
  // the request is dropped without a report.
  if ((p_cb->features & BTA_AV_FEAT_RCCT) && p_rcb && (p_rcb->status & BTA_AV_RC_STS_OPEN)) {
    AVRC_PassCmd(p_rcb->handle, p->label, &p->msg);
  }
}

void bta_av_rc_vendor_cmd(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data) {
  auto* p = reinterpret_cast<tBTA_AV_API_VENDOR*>(p_data);
  tBTA_AV_RCB* p_rcb = bta_av_rcb_of(p->hdr.layer_specific);
  constexpr uint16_t need = BTA_AV_FEAT_RCCT | BTA_AV_FEAT_VENDOR;
  // Both bits must be present, hence the comparison with need rather than a test for non-zero.
  if ((p_cb->features & need) == need && p_rcb) AVRC_VendorCmd(p_rcb->handle, p->label, &p->msg);
}

void bta_av_rc_vendor_rsp(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data) {
  auto* p = reinterpret_cast<tBTA_AV_API_VENDOR*>(p_data);
  tBTA_AV_RCB* p_rcb = bta_av_rcb_of(p->hdr.layer_specific);
  constexpr uint16_t need = BTA_AV_FEAT_RCTG | BTA_AV_FEAT_VENDOR;
  if ((p_cb->features & need) == need && p_rcb) AVRC_VendorRsp(p_rcb->handle, p->label, &p->msg);
}

void bta_av_rc_free_rsp(tBTA_AV_CB*, tBTA_AV_DATA* p_data) {
  auto* p = reinterpret_cast<tBTA_AV_API_META_RSP*>(p_data);
  // For a response that will not be sent: the packet belongs to the message and is freed here,
  // with the pointer cleared so it cannot be freed again.
  if (p->p_pkt) GKI_freebuf(p->p_pkt);
  p->p_pkt = nullptr;
}

// Nothing to release: the operand data lies in the same buffer as the message, as
// bta_av_rc_msg_cback built it.
void bta_av_rc_free_msg(tBTA_AV_CB*, tBTA_AV_DATA*) {}

void bta_av_rc_meta_rsp(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data) {
  auto* p = reinterpret_cast<tBTA_AV_API_META_RSP*>(p_data);
  // A response is sent in the target role and a command in the controller role, so the matching
  // local feature is required.
  const uint16_t role_feat = p->is_rsp ? BTA_AV_FEAT_RCTG : BTA_AV_FEAT_RCCT;
  tBTA_AV_RCB* p_rcb = bta_av_rcb_of(p->hdr.layer_specific);
  BT_HDR* p_pkt = p->p_pkt;
  // Ownership leaves the message here, and each path below hands the packet to AVRCP or frees it.
  p->p_pkt = nullptr;
  if (p_pkt == nullptr) return;
  if ((p_cb->features & BTA_AV_FEAT_METADATA) && (p_cb->features & role_feat) && p_rcb) {
    // AVRCP takes the packet on every path.
    AVRC_MsgReq(p_rcb->handle, p->label, p->rsp_code, p_pkt);
  } else {
    GKI_freebuf(p_pkt);
  }
}

uint8_t bta_av_proc_meta_cmd(uint8_t* p_rsp) {
  APPL_TRACE_ERROR("AVRCP 1.3 Metadata not supporteed. Reject command.");
  // The status goes into the second byte, so a non-null p_rsp must have room for at least two.
  if (p_rsp) p_rsp[1] = BTA_AV_META_NOT_SUPPORTED;
  return 0;
}

// Answers or forwards a received AVRCP message. The message's own structure is reused for the
// response, so ctype changes from the received command type to the chosen answer along the way.
void bta_av_rc_msg(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data) {
  tBTA_AV_RC_MSG& m = p_data->rc_msg;
  tBTA_AV ev{};
  if (m.opcode == AVRC_OP_PASS_THRU) {
    avrc_msg_pass& pass = m.msg.pass;
    if (pass.hdr.ctype == AVRC_CMD_CTRL) {
      bool send = true;
      // Vendor-unique operations are turned down before the tables are consulted, so a table bit
      // cannot enable them.
      if ((pass.op_id & 0x7F) == AVRC_ID_VENDOR) {
        pass.hdr.ctype = AVRC_RSP_NOT_IMPL;
      } else if (bta_av_op_in(p_bta_av_rc_id, pass.op_id)) {
        pass.hdr.ctype = AVRC_RSP_ACCEPT;
      } else if (p_bta_av_cfg->rc_pass_rsp == AVRC_RSP_INTERIM && bta_av_op_in(p_bta_av_rc_id_ac, pass.op_id)) {
        pass.hdr.ctype = AVRC_RSP_INTERIM;
        // For operations in the second table no response goes out here. The application gets the
        // event with INTERIM in its header and can tell from it that the answer is still open.
        send = false;
      } else {
        pass.hdr.ctype = AVRC_RSP_NOT_IMPL;
      }
      if (send) AVRC_PassRsp(m.handle, m.label, &pass);
      // ctype now holds the decision made above, so refused operations are not reported.
      if (pass.hdr.ctype == AVRC_RSP_ACCEPT || pass.hdr.ctype == AVRC_RSP_INTERIM) {
        ev.remote_cmd.rc_handle = m.handle;
        ev.remote_cmd.rc_id = pass.op_id;
        ev.remote_cmd.key_state = pass.state;
        ev.remote_cmd.len = pass.pass_len;
        // Points into the queued message, so the receiver of the report must copy the data if it
        // wants to keep it.
        ev.remote_cmd.p_data = pass.p_pass_data;
        ev.remote_cmd.hdr = pass.hdr;
        ev.remote_cmd.label = m.label;
        bta_av_report(BTA_AV_REMOTE_CMD_EVT, &ev);
      }
    } else if (pass.hdr.ctype <= AVRC_RSP_NOT_IMPL) {
      pass.hdr.ctype = AVRC_RSP_REJ;
      AVRC_PassRsp(m.handle, m.label, &pass);
    } else {
      ev.remote_rsp.rc_handle = m.handle;
      ev.remote_rsp.rc_id = pass.op_id;
      ev.remote_rsp.key_state = pass.state;
      ev.remote_rsp.rsp_code = pass.hdr.ctype;
      ev.remote_rsp.label = m.label;
      bta_av_report(BTA_AV_REMOTE_RSP_EVT, &ev);
    }
  } else if (m.opcode == AVRC_OP_VENDOR) {
    avrc_msg_vendor& v = m.msg.vendor;
    // With the vendor feature the message goes to the application, which then owes the reply to a
    // command. Without it, commands are refused here and responses are dropped.
    if (p_cb->features & BTA_AV_FEAT_VENDOR) {
      ev.vendor_cmd.rc_handle = m.handle;
      ev.vendor_cmd.len = v.vendor_len;
      ev.vendor_cmd.label = m.label;
      ev.vendor_cmd.code = v.hdr.ctype;
      ev.vendor_cmd.company_id = v.company_id;
      ev.vendor_cmd.p_data = v.p_vendor_data;
      if (v.hdr.ctype <= BTA_AV_CMD_MAX) {
        bta_av_report(BTA_AV_VENDOR_CMD_EVT, &ev);
      } else if (v.hdr.ctype >= AVRC_RSP_ACCEPT) {
        bta_av_report(BTA_AV_VENDOR_RSP_EVT, &ev);
      }
    } else if (v.hdr.ctype <= BTA_AV_CMD_MAX) {
      v.hdr.ctype = AVRC_RSP_NOT_IMPL;
      AVRC_VendorRsp(m.handle, m.label, &v);
    }
  }
}

// Only asks AVRCP to close. The block stays filled in until the close event reaches
// bta_av_rc_closed, which does the cleanup.
void bta_av_rc_close(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data) {
  tBTA_AV_RCB* p_rcb = bta_av_rcb_of(p_data->hdr.layer_specific);
  if (p_rcb == nullptr) return;
  if (p_rcb->shdl && p_rcb->shdl <= BTA_AV_NUM_STRS && p_cb->p_scb[p_rcb->shdl - 1]) {
    bta_sys_stop_timer(&p_cb->p_scb[p_rcb->shdl - 1]->timer);
  }
  AVRC_Close(p_rcb->handle);
}

// Clears up after a closed channel, keeps a listener available, and signals the module's state
// machine when no channel is open any more. An unknown handle still produces the close report,
// with the address from the message.
void bta_av_rc_closed(tBTA_AV_DATA* p_data) {
  const tBTA_AV_RC_CONN_CHG& m = p_data->rc_conn_chg;
  tBTA_AV ev{};
  ev.rc_close.rc_handle = m.handle;
  bdcpy(ev.rc_close.peer_addr, m.peer_addr);
  if (tBTA_AV_RCB* p_rcb = bta_av_rcb_of(m.handle)) {
    p_rcb->peer_features = 0;
    // Must precede bta_av_del_rc, which would otherwise keep an acceptor block waiting for another
    // close event.
    p_rcb->status &= static_cast<uint8_t>(~BTA_AV_RC_STS_OPEN);
    if (p_rcb->shdl && p_rcb->shdl <= BTA_AV_NUM_STRS && bta_av_cb.p_scb[p_rcb->shdl - 1]) {
      tBTA_AV_SCB* p_scb = bta_av_cb.p_scb[p_rcb->shdl - 1];
      bdcpy(ev.rc_close.peer_addr, p_scb->peer_addr);
      if (p_scb->rc_handle == p_rcb->handle) p_scb->rc_handle = BTA_AV_RC_HANDLE_NONE;
    } else if (p_rcb->lidx == BTA_AV_RC_LIDX_ONLY) {
      // Makes the last link block available to the next peer that connects for remote control
      // only.
      bta_av_free_lcb3();
    }
    // Cleared before bta_av_del_rc runs, so that call leaves the stream and its timer alone.
    p_rcb->shdl = 0;
    p_rcb->lidx = 0;
    if (p_rcb->status & BTA_AV_RC_STS_ACP) {
      bta_av_del_rc(p_rcb);
      if (bta_av_cb.rc_acp_handle == BTA_AV_RC_HANDLE_NONE && (bta_av_cb.features & BTA_AV_FEAT_RCTG) &&
          !bta_av_cb.disabling) {
        bta_av_rc_create(&bta_av_cb, BTA_AV_RC_ROLE_ACP, 0, BTA_AV_RC_LIDX_ONLY);
      }
    } else {
      p_rcb->handle = BTA_AV_RC_HANDLE_NONE;
      p_rcb->status = 0;
    }
  }
  bool any_open = false;
  for (const tBTA_AV_RCB& rcb : bta_av_cb.rcb) {
    if (rcb.handle != BTA_AV_RC_HANDLE_NONE && (rcb.status & BTA_AV_RC_STS_OPEN)) any_open = true;
  }
  if (!any_open) bta_av_sm_execute(&bta_av_cb, BTA_AV_AVRC_NONE_EVT, nullptr);
  bta_av_report(BTA_AV_RC_CLOSE_EVT, &ev);
}

// ---------------------------------------------------------------------------
// Feature discovery

void bta_av_rc_disc(uint8_t disc) {
  // There is one database and one disc value, so a request made during a running search is
  // ignored. disc is either a one-based stream number or BTA_AV_RC_DISC_RCB combined with an AVRCP
  // handle.
  if (bta_av_cb.disc != BTA_AV_RC_DISC_NONE || disc == BTA_AV_RC_DISC_NONE) return;
  const uint8_t* p_addr = nullptr;
  if ((disc & BTA_AV_RC_DISC_RCB) == BTA_AV_RC_DISC_RCB) {
    const uint8_t idx = disc & BTA_AV_HNDL_MSK;
    if (idx < BTA_AV_NUM_RCB) {
      const uint8_t lidx = bta_av_cb.rcb[idx].lidx;
      // lidx is one-based, so 0, a channel without a link, gives no address and no search starts.
      if (lidx >= 1 && lidx <= BTA_AV_NUM_LINKS) p_addr = bta_av_cb.lcb[lidx - 1].addr;
    }
  } else if (disc <= BTA_AV_NUM_STRS && bta_av_cb.p_scb[disc - 1]) {
    p_addr = bta_av_cb.p_scb[disc - 1]->peer_addr;
  }
  if (p_addr == nullptr) return;
  // A buffer left by a search that failed to start is used again.
  if (bta_av_cb.p_disc_db == nullptr) {
    bta_av_cb.p_disc_db = static_cast<sdp_discovery_db*>(GKI_getbuf(BTA_AV_DISC_BUF_SIZE));
  }
  if (bta_av_cb.p_disc_db == nullptr) return;
  avrc_sdp_db_params db{};
  db.db_len = BTA_AV_DISC_BUF_SIZE;
  db.p_db = bta_av_cb.p_disc_db;
  db.num_attr = sizeof(bta_av_rc_attrs) / sizeof(bta_av_rc_attrs[0]);
  db.p_attrs = bta_av_rc_attrs;
  if (AVRC_FindService(UUID_SERVCLASS_AV_REMOTE_CONTROL, p_addr, &db, bta_av_avrc_sdp_cback) == AVRC_SUCCESS) {
    // Recorded only once the search is running; after a failed start disc stays empty and a later
    // request can try again.
    bta_av_cb.disc = disc;
  }
}

// Collects the peer's features over all records of the given service. Results are only added, so
// several records yield their union, and a missing database yields 0.
uint16_t bta_av_check_peer_features(uint16_t service_uuid) {
  uint16_t features = 0;
  sdp_discovery_db* p_db = bta_av_cb.p_disc_db;
  if (p_db == nullptr) return 0;
  for (sdp_disc_rec* p_rec = SDP_FindServiceInDb(p_db, service_uuid, nullptr); p_rec != nullptr;
       p_rec = SDP_FindServiceInDb(p_db, service_uuid, p_rec)) {
    if (SDP_FindAttributeInRec(p_db, p_rec, BTA_AV_ATTR_SERVICE_CLASS_ID_LIST) != nullptr) {
      if (SDP_FindServiceInDb(p_db, UUID_SERVCLASS_AV_REMOTE_CONTROL, nullptr)) features |= BTA_AV_FEAT_RCCT;
      if (SDP_FindServiceInDb(p_db, UUID_SERVCLASS_AV_REM_CTRL_TARGET, nullptr)) features |= BTA_AV_FEAT_RCTG;
    }
    uint16_t version = 0;
    // Controller and target records both name their version under the remote-control profile, so
    // this UUID does not depend on service_uuid. 0x0103 adds vendor and metadata, 0x0104 also
    // advanced control, and 0x0100 adds nothing.
    if (SDP_FindProfileVersionInRec(p_db, p_rec, UUID_SERVCLASS_AV_REMOTE_CONTROL, &version)) {
      if (version == BTA_AV_AVRC_REV_1_3) {
        features |= BTA_AV_FEAT_1_3;
      } else if (version > BTA_AV_AVRC_REV_1_3) {
        features |= BTA_AV_FEAT_1_4;
        const sdp_disc_attr* p_attr = SDP_FindAttributeInRec(p_db, p_rec, BTA_AV_ATTR_SUPPORTED_FEATURES);
        // Bit 6 of the supported features marks browsing, and it is looked at only for versions
        // above 1.3.
        if (p_attr != nullptr && (p_attr->v.u16 & 0x0040)) features |= BTA_AV_FEAT_BROWSE;
      }
    }
  }
  APPL_TRACE_DEBUG("peer_features:x%x", features);
  return features;
}

// Evaluates a finished search. If the channel already exists, its features are stored and
// reported; if not, a channel is opened when the roles fit, or the failure is reported.
void bta_av_rc_disc_done(tBTA_AV_DATA*) {
  const uint8_t disc = bta_av_cb.disc;
  if (disc == BTA_AV_RC_DISC_NONE) return;
  uint8_t rc_handle = BTA_AV_RC_HANDLE_NONE;
  tBTA_AV_SCB* p_scb = nullptr;
  if ((disc & BTA_AV_RC_DISC_RCB) == BTA_AV_RC_DISC_RCB) {
    rc_handle = disc & BTA_AV_HNDL_MSK;
  } else {
    p_scb = disc <= BTA_AV_NUM_STRS ? bta_av_cb.p_scb[disc - 1] : nullptr;
    // The stream was removed during the search, so only the search state is released.
    if (p_scb == nullptr) {
      bta_av_cb.disc = 0;
      utl_freebuf(reinterpret_cast<void**>(&bta_av_cb.p_disc_db));
      return;
    }
    rc_handle = p_scb->rc_handle;
  }
  uint16_t peer_features = bta_av_check_peer_features(UUID_SERVCLASS_AV_REMOTE_CONTROL);
  // The controller record may lack advanced control while the target record offers it, so the
  // second lookup is made only when this side could use it.
  if ((bta_av_cb.features & BTA_AV_FEAT_ADV_CTRL) && !(peer_features & BTA_AV_FEAT_ADV_CTRL)) {
    peer_features |= bta_av_check_peer_features(UUID_SERVCLASS_AV_REM_CTRL_TARGET);
  }
  bta_av_cb.disc = 0;
  // Done after both lookups, which read the database, and before any report, so that a new search
  // can begin from a clean state.
  utl_freebuf(reinterpret_cast<void**>(&bta_av_cb.p_disc_db));
  tBTA_AV ev{};
  if (rc_handle != BTA_AV_RC_HANDLE_NONE) {
    if (rc_handle < BTA_AV_NUM_RCB) bta_av_cb.rcb[rc_handle].peer_features = peer_features;
    ev.rc_feat.rc_handle = rc_handle;
    ev.rc_feat.peer_features = peer_features;
    bta_av_report(BTA_AV_RC_FEAT_EVT, &ev);
    return;
  }
  if (p_scb == nullptr) return;
  const uint16_t f = bta_av_cb.features;
  // One side has to control what the other lets itself be controlled by: a local controller needs
  // a peer target, and a local target a peer controller.
  if (((f & BTA_AV_FEAT_RCCT) && (peer_features & BTA_AV_FEAT_RCTG)) ||
      ((f & BTA_AV_FEAT_RCTG) && (peer_features & BTA_AV_FEAT_RCCT))) {
    tBTA_AV_LCB* p_lcb = bta_av_find_lcb(p_scb->peer_addr, BTA_AV_LCB_FIND);
    if (p_lcb == nullptr) {
      APPL_TRACE_ERROR("can not find LCB!!");
      return;
    }
    const uint8_t h = bta_av_rc_create(&bta_av_cb, BTA_AV_RC_ROLE_INT, static_cast<uint8_t>(p_scb->hdi + 1), p_lcb->lidx);
    // With the features known in advance, bta_av_rc_opened finds them non-zero and does not search
    // a second time.
    if (h < BTA_AV_NUM_RCB) bta_av_cb.rcb[h].peer_features = peer_features;
  } else if (p_scb->use_rc) {
    // Stops this stream from asking for remote control again on its own account; the handle in the
    // report is 0 because no channel was made.
    p_scb->use_rc = 0;
    ev.rc_open.rc_handle = 0;
    ev.rc_open.peer_features = 0;
    bdcpy(ev.rc_open.peer_addr, p_scb->peer_addr);
    ev.rc_open.status = BTA_AV_FAIL_SDP;
    bta_av_report(BTA_AV_RC_OPEN_EVT, &ev);
  }
}

// ---------------------------------------------------------------------------
// Stream actions of the remote control

void bta_av_st_rc_timer(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  // No timer is needed when the stream already has a channel, or when neither use_rc nor the
  // acceptor role calls for one.
  if (p_scb->rc_handle != BTA_AV_RC_HANDLE_NONE || !(p_scb->use_rc || (p_scb->role & BTA_AV_ROLE_AD_ACP))) return;
  if (p_scb->wait & BTA_AV_WAIT_ROLE_SW_BITS) {
    // A role switch is pending, so the check is only noted for later and no timer is started.
    p_scb->wait |= BTA_AV_WAIT_CHECK_RC;
  } else {
    bta_av_start_str_timer(p_scb, BTA_AV_AVRC_TIMER_EVT, BTA_AV_RC_DISC_TIME_VAL);
  }
}

void bta_av_set_use_rc(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) { p_scb->use_rc = TRUE; }

// Settles a start that is waiting for a role switch first. Otherwise it begins discovery if remote
// control is wanted, or closes a channel that is not.
void bta_av_open_rc(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  if ((p_scb->wait & BTA_AV_WAIT_ROLE_SW_BITS) && p_scb->q_tag == BTA_AV_Q_TAG_START) {
    if (bta_av_link_role_ok(p_scb, 1)) {
      // rs_idx names the stream waiting for the switch as hdi + 1, and is released only if it is
      // this one.
      if (bta_av_cb.rs_idx == p_scb->hdi + 1) bta_av_cb.rs_idx = 0;
      tBTA_AV_HDR_MSG msg{};
      // Tells bta_av_start_ok that the role question is settled; the rest of the message is zero.
      msg.hdr.offset = BTA_AV_RS_OK;
      bta_av_start_ok(p_scb, reinterpret_cast<tBTA_AV_DATA*>(&msg));
    } else {
      APPL_TRACE_ERROR("failed to start streaming for role management reasons!!");
      bta_sys_stop_timer(&p_scb->timer);
      // The wait bits and rs_idx are cleared before the failure is reported, so the stream no
      // longer counts as waiting for a switch.
      p_scb->wait &= static_cast<uint8_t>(~BTA_AV_WAIT_ROLE_SW_BITS);
      bta_av_cb.rs_idx = 0;
      tBTA_AV ev{};
      ev.start = {p_scb->chnl, p_scb->hndl, BTA_AV_FAIL_ROLE, 1, 0};
      bta_av_report(BTA_AV_START_EVT, &ev);
    }
    return;
  }
  if (p_scb->use_rc || (p_scb->role & BTA_AV_ROLE_AD_ACP)) {
    // Only one search can run at a time. If another holds the slot and this stream has no channel,
    // the timer brings control back here for a new attempt, or the check is noted during a role
    // switch.
    if (bta_av_cb.disc == BTA_AV_RC_DISC_NONE) {
      bta_av_rc_disc(static_cast<uint8_t>(p_scb->hdi + 1));
    } else if (p_scb->rc_handle == BTA_AV_RC_HANDLE_NONE) {
      if (p_scb->wait & BTA_AV_WAIT_ROLE_SW_BITS) {
        p_scb->wait |= BTA_AV_WAIT_CHECK_RC;
      } else {
        bta_av_start_str_timer(p_scb, BTA_AV_AVRC_TIMER_EVT, BTA_AV_RC_DISC_TIME_VAL);
      }
    }
  } else if (p_scb->rc_handle != BTA_AV_RC_HANDLE_NONE) {
    AVRC_Close(p_scb->rc_handle);
  }
}
