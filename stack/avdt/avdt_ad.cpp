// AVDTP adaptation layer: maps the logical channels (one signalling channel
// per peer; per stream a media and optionally a reporting channel) onto
// L2CAP channels of PSM 0x19, with the transport-channel table, the routing
// table and the table from L2CAP channel id back to the transport channel,
// and turns L2CAP callbacks into events of the channel and stream machines.
#include <cstring>

#include "decoders/ksv_disp.h"
#include "stack/avdt/avdt_int.h"
#include "stack/avdt/avdt_trace.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_sec.h"

namespace {

// Marks a free slot of lcid_tbl. It must stay at or above AVDT_NUM_TC_TBL, because
// avdt_ad_tc_tbl_by_lcid rejects it only through its index range check.
constexpr uint8_t kNoTc = 0xFF;

// Undoes avdt_ad_type_to_tcid: 0 is signalling, and each stream owns an odd id for media and the
// next even one for reporting, so tcid 3 is media and tcid 4 is reporting of the same stream.
uint8_t chan_type(uint8_t tcid) { return tcid == 0 ? AVDT_CHAN_SIG : (tcid & 1) ? AVDT_CHAN_MEDIA : AVDT_CHAN_REPORT; }

void send_config_req(avdt_tc_entry* p_tbl) {
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = p_tbl->my_mtu;
  cfg.flush_to_present = TRUE;
  cfg.flush_to = p_tbl->my_flush_to;
  L2CA_ConfigReq(p_tbl->lcid, &cfg);
}

// Stores the id in the entry even when the channel table refuses it; the routing table, which
// avdt_ad_write_req reads, changes only after the table took it. The slot of an earlier id is not
// cleared, but lookups by that id fail since the entry no longer carries it.
void route_lcid(avdt_tc_entry* p_tbl, uint16_t lcid) {
  p_tbl->lcid = lcid;
  if (avdt_ad_set_lcid(lcid, p_tbl) && p_tbl->ccb_idx < AVDT_NUM_LINKS && p_tbl->tcid < AVDT_NUM_RT_TBL) {
    avdt_cb.ad.rt_tbl[p_tbl->ccb_idx][p_tbl->tcid].lcid = lcid;
    AVDT_TRACE_DEBUG("avdt_cb.ad.rt_tbl[%d][%d].lcid = 0x%x", p_tbl->ccb_idx, p_tbl->tcid, lcid);
  }
}

// The stream a media or reporting entry belongs to.
avdt_scb* scb_of(const avdt_tc_entry* p_tbl) {
  if (p_tbl->ccb_idx >= AVDT_NUM_LINKS || p_tbl->tcid >= AVDT_NUM_RT_TBL) return nullptr;
  // Handles count from 1, so the 0 of a cleared routing entry means no stream, and handle 1 is
  // scb[0].
  const uint8_t hdl = avdt_cb.ad.rt_tbl[p_tbl->ccb_idx][p_tbl->tcid].scb_hdl;
  return (hdl >= 1 && hdl <= AVDT_NUM_SEPS && avdt_cb.scb[hdl - 1].allocated) ? &avdt_cb.scb[hdl - 1] : nullptr;
}

// Yields nullptr for a link block that is no longer allocated, so that late channel events are not
// delivered to it.
avdt_ccb* ccb_of(const avdt_tc_entry* p_tbl) {
  avdt_ccb* p = avdt_ccb_by_idx(p_tbl->ccb_idx);
  return (p && p->allocated) ? p : nullptr;
}

void avdt_sec_check_complete_term(const BD_ADDR bd_addr, void* p_ref, uint8_t res) {
  // The entry is searched by state instead of being passed along: if the channel closed while the
  // check ran, nothing is found and the result is dropped.
  avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_by_st(AVDT_CHAN_SIG, static_cast<avdt_ccb*>(p_ref), AVDT_AD_ST_SEC_ACP);
  if (p_tbl == nullptr) return;
  if (res == BTM_SUCCESS) {
    // The peer's connection has to be accepted before configuration of the channel can start.
    L2CA_ConnectRsp(bd_addr, p_tbl->id, p_tbl->lcid, L2CAP_CONN_OK, 0);
    p_tbl->state = AVDT_AD_ST_CFG;
    send_config_req(p_tbl);
  } else {
    L2CA_ConnectRsp(bd_addr, p_tbl->id, p_tbl->lcid, L2CAP_CONN_SECURITY_BLOCK, 0);
    avdt_ad_tc_close_ind(p_tbl, 0);
  }
}

void avdt_sec_check_complete_orig(const BD_ADDR, void* p_ref, uint8_t res) {
  avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_by_st(AVDT_CHAN_SIG, static_cast<avdt_ccb*>(p_ref), AVDT_AD_ST_SEC_INT);
  if (p_tbl == nullptr) return;
  if (res == BTM_SUCCESS) {
    p_tbl->state = AVDT_AD_ST_CFG;
    send_config_req(p_tbl);
  } else {
    // The close below frees the table slot of this lcid at once, so a later disconnect
    // confirmation finds no entry and the link gets a single close event.
    L2CA_DisconnectReq(p_tbl->lcid);
    avdt_ad_tc_close_ind(p_tbl, 0);
  }
}

}  // namespace

// The entries are positional and must keep the member order of l2c_appl_callbacks; nullptr stands
// where this layer supplies no callback.
const l2c_appl_callbacks avdt_l2c_appl = {
    avdt_l2c_connect_ind_cback,    avdt_l2c_connect_cfm_cback, nullptr,
    avdt_l2c_config_ind_cback,     avdt_l2c_config_cfm_cback,  avdt_l2c_disconnect_ind_cback,
    avdt_l2c_disconnect_cfm_cback, nullptr,                    avdt_l2c_data_ind_cback,
    avdt_l2c_congestion_ind_cback, nullptr};

void avdt_ad_init() {
  std::memset(&avdt_cb.ad, 0, sizeof(avdt_cb.ad));
  for (avdt_tc_entry& t : avdt_cb.ad.tc_tbl) t.peer_mtu = L2CAP_DEFAULT_MTU;
  // Must follow the clearing of the whole block: a slot left at 0 would name transport channel 0
  // instead of none.
  std::memset(avdt_cb.ad.lcid_tbl, kNoTc, sizeof(avdt_cb.ad.lcid_tbl));
}

// Gives each stream two consecutive ids after the signalling id 0. Handle 1 gets 2*1-2+1 = 1 for
// type 1 and 2 for type 2; handle 3 gets 5 and 6. Without a stream the result is 0, the signalling
// id, whatever the type.
uint8_t avdt_ad_type_to_tcid(uint8_t type, const avdt_scb* p_scb) {
  if (type == AVDT_CHAN_SIG || p_scb == nullptr) return 0;
  return uint8_t(2 * avdt_scb_to_hdl(p_scb) - 2 + type);
}

// Pointer difference, so p_tbl has to point into tc_tbl itself and not to a copy of an entry.
uint8_t avdt_ad_tc_tbl_to_idx(const avdt_tc_entry* p_tbl) { return uint8_t(p_tbl - avdt_cb.ad.tc_tbl); }

// Returns the first entry in the given state. For signalling, a null p_ccb matches every link. Any
// other type matches media and reporting entries alike, and needs a link.
avdt_tc_entry* avdt_ad_tc_tbl_by_st(uint8_t type, const avdt_ccb* p_ccb, uint8_t state) {
  for (avdt_tc_entry& t : avdt_cb.ad.tc_tbl) {
    if (t.state != state) continue;
    if (type == AVDT_CHAN_SIG) {
      if (t.tcid == 0 && (p_ccb == nullptr || t.ccb_idx == avdt_ccb_to_idx(p_ccb))) return &t;
    } else if (t.tcid != 0 && p_ccb != nullptr && t.ccb_idx == avdt_ccb_to_idx(p_ccb)) {
      return &t;
    }
  }
  return nullptr;
}

avdt_tc_entry* avdt_ad_tc_tbl_by_lcid(uint16_t lcid) {
  if (lcid < L2CAP_BASE_APPL_CID || lcid - L2CAP_BASE_APPL_CID >= AVDT_NUM_LCID) {
    AVDT_TRACE_WARNING("avdt_ad_tc_tbl_by_lcid: unknown lcid 0x%x", lcid);
    return nullptr;
  }
  // Slots are counted from the first dynamic channel id: L2CAP_BASE_APPL_CID + 3 is slot 3.
  const uint8_t idx = avdt_cb.ad.lcid_tbl[lcid - L2CAP_BASE_APPL_CID];
  if (idx >= AVDT_NUM_TC_TBL) return nullptr;
  avdt_tc_entry* p = &avdt_cb.ad.tc_tbl[idx];
  // The slot alone is not proof: it may still name an entry that has since been freed or moved to
  // another channel, so the entry itself must be in use and carry this lcid.
  return (p->state != AVDT_AD_ST_UNUSED && p->lcid == lcid) ? p : nullptr;
}

// Overwrites whatever the slot held and leaves p_tbl->lcid alone. The caller has to set that field
// too, or avdt_ad_tc_tbl_by_lcid will not accept the entry.
bool avdt_ad_set_lcid(uint16_t lcid, const avdt_tc_entry* p_tbl) {
  if (lcid < L2CAP_BASE_APPL_CID || lcid - L2CAP_BASE_APPL_CID >= AVDT_NUM_LCID) {
    // A channel id outside the table: the channel stays unknown.
    AVDT_TRACE_ERROR("avdt lcid 0x%x outside the channel table", lcid);
    return false;
  }
  avdt_cb.ad.lcid_tbl[lcid - L2CAP_BASE_APPL_CID] = avdt_ad_tc_tbl_to_idx(p_tbl);
  AVDT_TRACE_DEBUG("avdt_cb.ad.lcid_tbl[%d] = %d", lcid - L2CAP_BASE_APPL_CID, avdt_ad_tc_tbl_to_idx(p_tbl));
  return true;
}

// Finds the entry in any state but unused, matching link and tcid, so media and reporting of one
// stream are told apart here, unlike in avdt_ad_tc_tbl_by_st.
avdt_tc_entry* avdt_ad_tc_tbl_by_type(uint8_t type, const avdt_ccb* p_ccb, const avdt_scb* p_scb) {
  if (p_ccb == nullptr) return nullptr;
  const uint8_t tcid = avdt_ad_type_to_tcid(type, p_scb);
  const uint8_t idx = avdt_ccb_to_idx(p_ccb);
  for (avdt_tc_entry& t : avdt_cb.ad.tc_tbl) {
    if (t.state != AVDT_AD_ST_UNUSED && t.tcid == tcid && t.ccb_idx == idx) return &t;
  }
  return nullptr;
}

// Takes the first unused entry, wipes what its last user left and marks it idle, which already
// reserves it. The caller still has to set tcid, MTU, flush timeout and the next state. Returns
// nullptr when the table is full.
avdt_tc_entry* avdt_ad_tc_tbl_alloc(const avdt_ccb* p_ccb) {
  for (avdt_tc_entry& t : avdt_cb.ad.tc_tbl) {
    if (t.state != AVDT_AD_ST_UNUSED) continue;
    t = avdt_tc_entry{};
    t.state = AVDT_AD_ST_IDLE;
    t.peer_mtu = L2CAP_DEFAULT_MTU;
    t.ccb_idx = avdt_ccb_to_idx(p_ccb);
    return &t;
  }
  return nullptr;
}

// Common end of a transport channel, whether refused, failed or disconnected. The entry is
// released before the event goes out, so a handler that opens a channel at once can reuse it. The
// L2CAP reason is not used.
void avdt_ad_tc_close_ind(avdt_tc_entry* p_tbl, uint16_t) {
  // Saved before the state is overwritten, because the stream's close event reports the state the
  // channel was closed from.
  const uint8_t old = p_tbl->state;
  // The slot is cleared only while it still names this entry. An entry waiting for the peer has no
  // channel id yet and fails the range test.
  if (p_tbl->lcid >= L2CAP_BASE_APPL_CID && p_tbl->lcid - L2CAP_BASE_APPL_CID < AVDT_NUM_LCID &&
      avdt_cb.ad.lcid_tbl[p_tbl->lcid - L2CAP_BASE_APPL_CID] == avdt_ad_tc_tbl_to_idx(p_tbl))
    avdt_cb.ad.lcid_tbl[p_tbl->lcid - L2CAP_BASE_APPL_CID] = kNoTc;
  p_tbl->peer_mtu = L2CAP_DEFAULT_MTU;
  p_tbl->cfg_flags = 0;
  p_tbl->state = AVDT_AD_ST_UNUSED;
  AVDT_TRACE_DEBUG("avdt_ad_tc_close_ind tcid: %d, old: %d", p_tbl->tcid, old);
  if (p_tbl->tcid == 0) {
    if (avdt_ccb* p_ccb = ccb_of(p_tbl)) avdt_ccb_event(p_ccb, AVDT_CCB_LL_CLOSE_EVT, nullptr);
    return;
  }
  if (avdt_scb* p_scb = scb_of(p_tbl)) {
    // Everything is copied out of the entry before the event is sent, since the handler may cause
    // the freed entry to be allocated again.
    avdt_evt ev{};
    ev.tc.type = old;
    ev.tc.tcid = p_tbl->tcid;
    ev.tc.chan_type = chan_type(p_tbl->tcid);
    avdt_scb_event(p_scb, AVDT_SCB_TC_CLOSE_EVT, &ev);
  }
}

// Runs once both directions are configured. The state is set first, so that handlers of the open
// event already find the channel open.
void avdt_ad_tc_open_ind(avdt_tc_entry* p_tbl) {
  p_tbl->state = AVDT_AD_ST_OPEN;
  if (p_tbl->tcid == 0) {
    L2CA_SetTxPriority(p_tbl->lcid, L2CAP_CHNL_PRIORITY_HIGH);
    avdt_evt ev{};
    // Tells the link machine who opened the channel: 1 if the peer did, 0 if this side did.
    ev.msg.hdr.err_param = (p_tbl->cfg_flags & AVDT_L2C_CFG_CONN_ACP) ? 1 : 0;
    if (avdt_ccb* p_ccb = ccb_of(p_tbl)) avdt_ccb_event(p_ccb, AVDT_CCB_LL_OPEN_EVT, &ev);
    return;
  }
  AVDT_TRACE_DEBUG("tcid: %d, type: %d", p_tbl->tcid, chan_type(p_tbl->tcid));
  if (avdt_scb* p_scb = scb_of(p_tbl)) {
    avdt_evt ev{};
    // Here tc.type carries the channel type, whereas in the close event it carries the old state;
    // chan_type means the same in both.
    ev.tc.type = chan_type(p_tbl->tcid);
    ev.tc.chan_type = ev.tc.type;
    ev.tc.peer_mtu = p_tbl->peer_mtu;
    ev.tc.lcid = p_tbl->lcid;
    avdt_scb_event(p_scb, AVDT_SCB_TC_OPEN_EVT, &ev);
  }
}

// Passes the congestion change to the machine owning the channel; with no allocated link or stream
// behind the entry it is dropped.
void avdt_ad_tc_cong_ind(avdt_tc_entry* p_tbl, BOOLEAN is_congested) {
  avdt_evt ev{};
  ev.llcong = is_congested;
  if (p_tbl->tcid == 0) {
    if (avdt_ccb* p_ccb = ccb_of(p_tbl)) avdt_ccb_event(p_ccb, AVDT_CCB_LL_CONG_EVT, &ev);
  } else if (avdt_scb* p_scb = scb_of(p_tbl)) {
    avdt_scb_event(p_scb, AVDT_SCB_TC_CONG_EVT, &ev);
  }
}

// Takes over p_buf. It goes on to the message parser or, inside the event, to the stream; only
// when neither owner exists is it freed at the end.
void avdt_ad_tc_data_ind(avdt_tc_entry* p_tbl, BT_HDR* p_buf) {
  p_buf->layer_specific = chan_type(p_tbl->tcid);
  DispAvdtMsg(p_buf, DISP_DIR_RCVD);
  if (p_tbl->tcid == 0) {
    if (avdt_ccb* p_ccb = ccb_of(p_tbl)) {
      avdt_msg_ind(p_ccb, p_buf);
      return;
    }
  } else if (avdt_scb* p_scb = scb_of(p_tbl)) {
    avdt_evt ev{};
    ev.p_pkt = p_buf;
    avdt_scb_event(p_scb, AVDT_SCB_TC_DATA_EVT, &ev);
    return;
  }
  GKI_freebuf(p_buf);
}

// Takes over p_buf on every path: without a link it is freed here, otherwise it goes to
// L2CA_DataWrite. The channel comes straight from the routing table, so route_lcid or the connect
// indication must have filled it before.
uint8_t avdt_ad_write_req(uint8_t type, avdt_ccb* p_ccb, avdt_scb* p_scb, BT_HDR* p_buf) {
  if (p_ccb == nullptr) {
    GKI_freebuf(p_buf);
    return L2CAP_DW_FAILED;
  }
  const uint8_t tcid = avdt_ad_type_to_tcid(type, p_scb);
  const uint16_t lcid = avdt_cb.ad.rt_tbl[avdt_ccb_to_idx(p_ccb)][tcid].lcid;
  p_buf->layer_specific = type;
  DispAvdtMsg(p_buf, DISP_DIR_SENT);
  return L2CA_DataWrite(lcid, p_buf);
}

// Reserves a transport channel and, by role, either waits for the peer to connect (AVDT_ACP) or
// connects itself. The outcome arrives as an open or close event, and a close event may be sent
// before this returns.
void avdt_ad_open_req(uint8_t type, avdt_ccb* p_ccb, avdt_scb* p_scb, uint8_t role) {
  if (p_ccb == nullptr) return;
  const uint8_t tcid = avdt_ad_type_to_tcid(type, p_scb);
  avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_alloc(p_ccb);
  if (p_tbl == nullptr) {
    // Every transport channel is taken: this open fails as one close.
    AVDT_TRACE_ERROR("avdt_ad_open_req: no free transport channel (type %d)", type);
    if (type == AVDT_CHAN_SIG) {
      avdt_ccb_event(p_ccb, AVDT_CCB_LL_CLOSE_EVT, nullptr);
    } else if (p_scb != nullptr) {
      avdt_evt ev{};
      ev.tc.type = AVDT_AD_ST_UNUSED;
      ev.tc.tcid = tcid;
      ev.tc.chan_type = type;
      avdt_scb_event(p_scb, AVDT_SCB_TC_CLOSE_EVT, &ev);
    }
    return;
  }
  p_tbl->tcid = tcid;
  AVDT_TRACE_DEBUG("avdt_ad_open_req: type: %d, role: %d, tcid:%d", type, role, tcid);
  const uint8_t ccb_idx = avdt_ccb_to_idx(p_ccb);
  if (type == AVDT_CHAN_SIG) {
    p_tbl->my_mtu = avdt_cb.rcb.ctrl_mtu;
    p_tbl->my_flush_to = L2CAP_DEFAULT_FLUSH_TO;
  } else {
    p_tbl->my_mtu = p_scb->cs.mtu;
    p_tbl->my_flush_to = p_scb->cs.flush_to;
    // Has to be in place before connecting: a failed request closes the entry at once, and scb_of
    // finds the stream to notify through this handle.
    avdt_cb.ad.rt_tbl[ccb_idx][tcid].scb_hdl = avdt_scb_to_hdl(p_scb);
    AVDT_TRACE_DEBUG("avdt_cb.ad.rt_tbl[%d][%d].scb_hdl = %d", ccb_idx, tcid, avdt_scb_to_hdl(p_scb));
  }
  if (role == AVDT_ACP) {
    // The entry now waits without a channel id until avdt_l2c_connect_ind_cback finds it by this
    // state.
    p_tbl->state = AVDT_AD_ST_ACP;
    return;
  }
  p_tbl->state = AVDT_AD_ST_CONN;
  const uint16_t lcid = L2CA_ConnectReq(AVDT_PSM, p_ccb->peer_addr);
  // Zero means that no channel was created, so no callback will follow and the close is reported
  // from here.
  if (lcid == 0) {
    avdt_ad_tc_close_ind(p_tbl, 0);
    return;
  }
  route_lcid(p_tbl, lcid);
}

void avdt_ad_close_req(uint8_t type, avdt_ccb* p_ccb, avdt_scb* p_scb) {
  avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_by_type(type, p_ccb, p_scb);
  if (p_tbl == nullptr) return;
  // A waiting entry has no L2CAP channel to disconnect, so it is closed directly. Otherwise the
  // entry stays in use until the disconnect callback closes it.
  if (p_tbl->state == AVDT_AD_ST_ACP) {
    avdt_ad_tc_close_ind(p_tbl, 0);
    return;
  }
  L2CA_DisconnectReq(p_tbl->lcid);
}

// ------------------------------------------------------------ L2CAP callbacks

namespace {

// Whether the peer's signalling channel is the one kept when both sides ask
// for one at once: the peer's address is the larger.
bool peer_channel_wins(const BD_ADDR peer) {
  BD_ADDR local;
  BTM_GetLocalDeviceAddr(local);
  // The first differing byte decides: a peer address starting 0x5C beats a local one starting
  // 0x3A, whatever follows.
  return memcmp(peer, local, BD_ADDR_LEN) > 0;
}

// The security check of the peer's signalling channel, taken into its
// waiting entry; its end answers the peer (avdt_sec_check_complete_term).
void check_peer_signalling(const BD_ADDR bd_addr, avdt_ccb* p_ccb, uint16_t lcid, uint8_t id) {
  const uint8_t res = btm_sec_mx_access_request(bd_addr, AVDT_PSM, FALSE, AVDT_SEC_PROTO, 0,
                                                avdt_sec_check_complete_term, p_ccb);
  if (res == BTM_CMD_STARTED) {
    // The callback may already have run inside the request and given the final answer; the entry
    // has then left this state, and a pending response must not follow.
    if (avdt_ad_tc_tbl_by_st(AVDT_CHAN_SIG, p_ccb, AVDT_AD_ST_SEC_ACP))
      L2CA_ConnectRsp(bd_addr, id, lcid, L2CAP_CONN_PENDING, 0);
  } else {
    avdt_sec_check_complete_term(bd_addr, p_ccb, res);
  }
}

}  // namespace


// Sorts an incoming connection into three cases: a peer without a link block opens signalling; a
// peer we are connecting signalling to is a crossing; from any other known peer it must be a
// stream channel an entry is waiting for.
void avdt_l2c_connect_ind_cback(const BD_ADDR bd_addr, uint16_t lcid, uint16_t, uint8_t id) {
  avdt_ccb* p_ccb = avdt_ccb_by_bd(bd_addr);
  if (p_ccb == nullptr) {
    p_ccb = avdt_ccb_alloc(bd_addr);
    avdt_tc_entry* p_tbl = p_ccb ? avdt_ad_tc_tbl_alloc(p_ccb) : nullptr;
    if (p_tbl == nullptr) {
      // The link block was allocated just above for this connection, so it is given back when no
      // transport channel is free.
      if (p_ccb) avdt_ccb_dealloc(p_ccb, nullptr);
      L2CA_ConnectRsp(bd_addr, id, lcid, L2CAP_CONN_NO_RESOURCES, 0);
      return;
    }
    p_tbl->tcid = 0;
    p_tbl->cfg_flags = AVDT_L2C_CFG_CONN_ACP;
    p_tbl->my_mtu = avdt_cb.rcb.ctrl_mtu;
    p_tbl->my_flush_to = L2CAP_DEFAULT_FLUSH_TO;
    p_tbl->state = AVDT_AD_ST_SEC_ACP;
    p_tbl->id = id;
    p_tbl->lcid = lcid;
    if (!avdt_ad_set_lcid(lcid, p_tbl)) {
      // Released by hand rather than through avdt_ad_tc_close_ind, which would send a close event
      // to a link that never reported anything; the link block is freed right after.
      p_tbl->state = AVDT_AD_ST_UNUSED;
      avdt_ccb_dealloc(p_ccb, nullptr);
      L2CA_ConnectRsp(bd_addr, id, lcid, L2CAP_CONN_NO_RESOURCES, 0);
      return;
    }
    avdt_cb.ad.rt_tbl[avdt_ccb_to_idx(p_ccb)][0].lcid = lcid;
    check_peer_signalling(bd_addr, p_ccb, lcid, id);
    return;
  }
  if (avdt_tc_entry* p_own = avdt_ad_tc_tbl_by_st(AVDT_CHAN_SIG, p_ccb, AVDT_AD_ST_CONN)) {
    // Both sides connect the signalling channel at once. Both keep the same
    // rule, so that exactly one channel is left: the one the device with the
    // larger address asked for. Ours goes on and the peer's is refused, or
    // ours is given up (L2CAP disconnects it should the peer still accept
    // it) and the peer's takes its place, so that what waits for the
    // channel goes out on the peer's.
    if (!peer_channel_wins(bd_addr)) {
      L2CA_ConnectRsp(bd_addr, id, lcid, L2CAP_CONN_NO_RESOURCES, 0);
      return;
    }
    AVDT_TRACE_EVENT("avdt: signalling channels crossed, the peer's (lcid 0x%x) goes on", lcid);
    // Kept because route_lcid replaces the lcid in the entry, and our own channel still has to be
    // disconnected afterwards. Its later callbacks find no entry, so they cannot close the one now
    // serving the peer's channel.
    const uint16_t own = p_own->lcid;
    // Our user asked for the channel: its opening is reported as the one asked for.
    p_own->cfg_flags = AVDT_L2C_CFG_CONN_INT;
    p_own->state = AVDT_AD_ST_SEC_ACP;
    p_own->id = id;
    route_lcid(p_own, lcid);  // our channel's id is no longer known here
    L2CA_DisconnectReq(own);
    check_peer_signalling(bd_addr, p_ccb, lcid, id);
    return;
  }
  // AVDT_CHAN_MEDIA stands for any stream channel here, so the first waiting entry of this link is
  // taken, media or reporting. The channel table is filled before accepting, so that an id it
  // cannot hold is refused.
  avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_by_st(AVDT_CHAN_MEDIA, p_ccb, AVDT_AD_ST_ACP);
  if (p_tbl == nullptr || !avdt_ad_set_lcid(lcid, p_tbl)) {
    L2CA_ConnectRsp(bd_addr, id, lcid, L2CAP_CONN_NO_PSM, 0);
    return;
  }
  L2CA_ConnectRsp(bd_addr, id, lcid, L2CAP_CONN_OK, 0);
  route_lcid(p_tbl, lcid);
  p_tbl->state = AVDT_AD_ST_CFG;
  send_config_req(p_tbl);
}

void avdt_l2c_connect_cfm_cback(uint16_t lcid, uint16_t result) {
  avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_by_lcid(lcid);
  // Confirmations for channels not being connected are ignored, such as one for our own channel
  // after a crossing gave it up.
  if (p_tbl == nullptr || p_tbl->state != AVDT_AD_ST_CONN) return;
  if (result != L2CAP_CONN_OK) {
    avdt_ad_tc_close_ind(p_tbl, result);
    return;
  }
  // Stream channels go straight to configuration; the security check below is made for the
  // signalling channel only.
  if (p_tbl->tcid != 0) {
    p_tbl->state = AVDT_AD_ST_CFG;
    send_config_req(p_tbl);
    return;
  }
  avdt_ccb* p_ccb = ccb_of(p_tbl);
  if (p_ccb == nullptr) {
    L2CA_DisconnectReq(lcid);
    avdt_ad_tc_close_ind(p_tbl, 0);
    return;
  }
  p_tbl->cfg_flags |= AVDT_L2C_CFG_CONN_INT;
  // Set before the request, because avdt_sec_check_complete_orig looks for this state, even when
  // it is called directly with an immediate result.
  p_tbl->state = AVDT_AD_ST_SEC_INT;
  const uint8_t res = btm_sec_mx_access_request(p_ccb->peer_addr, AVDT_PSM, TRUE, AVDT_SEC_PROTO, 0,
                                                avdt_sec_check_complete_orig, p_ccb);
  if (res != BTM_CMD_STARTED) avdt_sec_check_complete_orig(p_ccb->peer_addr, p_ccb, res);
}

void avdt_l2c_config_ind_cback(uint16_t lcid, l2c_cfg_info* p_cfg) {
  avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_by_lcid(lcid);
  if (p_tbl == nullptr) return;
  // A missing or zero MTU falls back to the L2CAP default, so peer_mtu is not zero when the open
  // event reports it.
  p_tbl->peer_mtu = (p_cfg->mtu_present && p_cfg->mtu) ? p_cfg->mtu : L2CAP_DEFAULT_MTU;
  AVDT_TRACE_DEBUG("peer_mtu: %d, lcid: x%x", p_tbl->peer_mtu, lcid);
  p_cfg->result = L2CAP_CFG_OK;
  // The peer's request is reused as the answer: clearing the presence flags accepts it without
  // sending any option back.
  p_cfg->mtu_present = FALSE;
  p_cfg->flush_to_present = FALSE;
  p_cfg->qos_present = FALSE;
  p_cfg->fcr_present = FALSE;
  p_cfg->fcs_present = FALSE;
  p_cfg->ext_flow_spec_present = FALSE;
  L2CA_ConfigRsp(lcid, p_cfg);
  // The peer's and our own configuration may finish in either order, and whichever comes second
  // opens the channel. A repeated request from the peer is answered again but does not report a
  // second open.
  if (!(p_tbl->cfg_flags & AVDT_L2C_CFG_IND_DONE)) {
    p_tbl->cfg_flags |= AVDT_L2C_CFG_IND_DONE;
    if (p_tbl->cfg_flags & AVDT_L2C_CFG_CFM_DONE) avdt_ad_tc_open_ind(p_tbl);
  }
}

void avdt_l2c_config_cfm_cback(uint16_t lcid, l2c_cfg_info* p_cfg) {
  avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_by_lcid(lcid);
  // Outside the configuration state a confirmation is ignored, so one arriving after the channel
  // opened cannot open it twice.
  if (p_tbl == nullptr || p_tbl->state != AVDT_AD_ST_CFG) return;
  if (p_cfg->result != L2CAP_CFG_OK) {
    // The entry is kept; the disconnect callback closes it and informs its owner.
    L2CA_DisconnectReq(lcid);
    return;
  }
  p_tbl->cfg_flags |= AVDT_L2C_CFG_CFM_DONE;
  if (p_tbl->cfg_flags & AVDT_L2C_CFG_IND_DONE) avdt_ad_tc_open_ind(p_tbl);
}

void avdt_l2c_disconnect_ind_cback(uint16_t lcid, BOOLEAN ack_needed) {
  // The acknowledgement goes out even for an unknown lcid, and before the close event lets the
  // owner react.
  if (ack_needed) L2CA_DisconnectRsp(lcid);
  if (avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_by_lcid(lcid)) avdt_ad_tc_close_ind(p_tbl, 0);
}

// Finishes avdt_ad_close_req. Nothing happens if the entry was already closed, as after a failed
// security check.
void avdt_l2c_disconnect_cfm_cback(uint16_t lcid, uint16_t result) {
  if (avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_by_lcid(lcid)) avdt_ad_tc_close_ind(p_tbl, result);
}

void avdt_l2c_data_ind_cback(uint16_t lcid, BT_HDR* p_buf) {
  if (avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_by_lcid(lcid)) {
    avdt_ad_tc_data_ind(p_tbl, p_buf);
  } else {
    // The buffer belongs to this callback, so data for an unknown channel has to be freed here.
    GKI_freebuf(p_buf);
  }
}

void avdt_l2c_congestion_ind_cback(uint16_t lcid, BOOLEAN is_congested) {
  if (avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_by_lcid(lcid)) avdt_ad_tc_cong_ind(p_tbl, is_congested);
}
