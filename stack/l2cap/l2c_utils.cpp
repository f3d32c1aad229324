// L2CAP's block tables (links, channels, registrations), the per-link
// priority lists, the signalling PDU builders and the configuration
// judgement of both directions.
#include <cstring>

#include "kernel/byte_stream.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_cb.h"
#include "stack/btu/btu.h"
#include "stack/btu/hcimsgs.h"
#include "stack/l2cap/l2c_int.h"
#include "stack/l2cap/l2c_trace.h"

namespace {

// Clears the whole block first, so values left from an earlier channel cannot survive. Service
// type 1 is best effort, and 0xFFFFFFFF for latency and delay variation means no preference.
void default_cfg(l2c_cfg_info& c) {
  c = l2c_cfg_info{};
  c.mtu = L2CAP_DEFAULT_MTU;
  c.flush_to = L2CAP_DEFAULT_FLUSH_TO;
  c.qos.service_type = 1;
  c.qos.latency = 0xFFFFFFFF;
  c.qos.delay_variation = 0xFFFFFFFF;
}

// A PDU buffer from pool 2 with every header written; the writer is placed
// at the command data.
struct SigPdu {
  // Stays null when the pool is empty; the senders test it before they touch the writer, which
  // then has no room at all.
  BT_HDR* p = nullptr;
  zml::ByteWriter w{nullptr, 0};
};

// The 12 bytes skipped are the ACL header (4), the L2CAP header (4) and the command header (4).
// The lengths in those headers are already final, so the caller has to write exactly len bytes of
// command data.
SigPdu start_pdu(l2c_lcb* p_lcb, uint16_t len, uint8_t cmd, uint8_t id) {
  SigPdu s;
  s.p = l2cu_build_header(p_lcb, len, cmd, id);
  if (s.p) s.w = zml::ByteWriter(bt_hdr_payload(s.p) + 12, len);
  return s;
}

void send_pdu(l2c_lcb* p_lcb, BT_HDR* p) { l2c_link_check_send_pkts(p_lcb, nullptr, p); }

// Writes the options that are present as type, length, value. The order and sizes go together with
// options_len: a new option has to be added to both, or the command length in the header no longer
// matches the data.
void write_options(zml::ByteWriter& w, const l2c_cfg_info* c, bool with_fcs, const l2c_ccb* p_ccb) {
  if (c->mtu_present) {
    w.u8(L2CAP_CFG_TYPE_MTU);
    w.u8(2);
    w.le16(c->mtu);
  }
  if (c->flush_to_present) {
    w.u8(L2CAP_CFG_TYPE_FLUSH_TOUT);
    w.u8(2);
    w.le16(c->flush_to);
  }
  if (c->qos_present) {
    w.u8(L2CAP_CFG_TYPE_QOS);
    // Two single bytes and five 32-bit fields make 22.
    w.u8(22);
    w.u8(c->qos.qos_flags);
    w.u8(c->qos.service_type);
    w.le32(c->qos.token_rate);
    w.le32(c->qos.token_bucket_size);
    w.le32(c->qos.peak_bandwidth);
    w.le32(c->qos.latency);
    w.le32(c->qos.delay_variation);
  }
  if (c->fcr_present) {
    w.u8(L2CAP_CFG_TYPE_FCR);
    // Three single bytes and three 16-bit fields make 9.
    w.u8(9);
    w.u8(c->fcr.mode);
    w.u8(c->fcr.tx_win_sz);
    w.u8(c->fcr.max_transmit);
    // A response carries the channel's own time-outs.
    w.le16(p_ccb ? p_ccb->our_cfg.fcr.rtrans_tout : c->fcr.rtrans_tout);
    w.le16(p_ccb ? p_ccb->our_cfg.fcr.mon_tout : c->fcr.mon_tout);
    w.le16(c->fcr.mps);
  }
  if (with_fcs && c->fcs_present) {
    w.u8(L2CAP_CFG_TYPE_FCS);
    w.u8(1);
    w.u8(c->fcs);
  }
  if (c->ext_flow_spec_present) {
    w.u8(L2CAP_CFG_TYPE_EXT_FLOW);
    // Two single bytes, one 16-bit field and three 32-bit fields make 16.
    w.u8(16);
    w.u8(c->ext_flow_spec.id);
    w.u8(c->ext_flow_spec.stype);
    w.le16(c->ext_flow_spec.max_sdu_size);
    w.le32(c->ext_flow_spec.sdu_inter_time);
    w.le32(c->ext_flow_spec.access_latency);
    w.le32(c->ext_flow_spec.flush_timeout);
  }
}

// Counts what write_options will write for the same with_fcs, with two bytes of type and length
// added to each value. MTU and FCR together give 4 + 11 = 15, so a configuration request carrying
// both has 19 bytes of command data.
uint16_t options_len(const l2c_cfg_info* c, bool with_fcs) {
  uint16_t n = 0;
  if (c->mtu_present) n += 4;
  if (c->flush_to_present) n += 4;
  if (c->qos_present) n += 24;
  if (c->fcr_present) n += 11;
  if (with_fcs && c->fcs_present) n += 3;
  if (c->ext_flow_spec_present) n += 18;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Links.

l2c_lcb* l2cu_allocate_lcb(const BD_ADDR p_bd_addr, BOOLEAN is_bonding) {
  for (l2c_lcb& l : l2cb.lcb_pool) {
    if (l.in_use) continue;
    // The slot is wiped and claimed with other tasks held off, so none of them sees a link that is
    // in use but still carries the old handle. 0xFFFF stands for no handle yet.
    GKI_disable();
    l = l2c_lcb{};
    l.in_use = TRUE;
    bdcpy(l.remote_bd_addr, p_bd_addr);
    l.handle = 0xFFFF;
    GKI_enable();
    // The largest value, so that the first shorter channel time-out in l2cu_process_our_cfg_req
    // becomes the link's.
    l.link_flush_tout = 0xFFFF;
    // next_id increments before it hands out a value, so the first request on a new link carries
    // identifier 2.
    l.id = 1;
    l.idle_timeout = l2cb.idle_timeout;
    l.is_bonding = is_bonding;
    l.link_state = LST_NO_LINK;
    // Each timer entry carries the address of its link, from which an expiry can be traced back to
    // it.
    l.timer_entry.param = reinterpret_cast<uintptr_t>(&l);
    l.timer_entry.ticks = GKI_TIMER_ENTRY_IDLE;
    l.info_timer_entry.param = reinterpret_cast<uintptr_t>(&l);
    l.info_timer_entry.ticks = GKI_TIMER_ENTRY_IDLE;
    l.echo_timer_entry.param = reinterpret_cast<uintptr_t>(&l);
    l.echo_timer_entry.ticks = GKI_TIMER_ENTRY_IDLE;
    l.send_retry_entry.param = reinterpret_cast<uintptr_t>(&l);
    l.send_retry_entry.ticks = GKI_TIMER_ENTRY_IDLE;
    GKI_init_q(&l.link_xmit_data_q);
    ++l2cb.num_links_active;
    l2c_link_adjust_allocation();
    return &l;
  }
  return nullptr;
}

// Takes a link down in a fixed order: timers, the partial receive packet, fixed channels, dynamic
// channels, queued packets, then the link count. A second call for the same link returns at once
// because in_use is already FALSE.
void l2cu_release_lcb(l2c_lcb* p_lcb) {
  if (!p_lcb->in_use) return;
  // Read on entry, because the callbacks and releases below run before it is needed to decide
  // whether BTM hears of a removed link.
  const uint8_t state = p_lcb->link_state;
  p_lcb->is_bonding = FALSE;
  btu_stop_timer(&p_lcb->timer_entry);
  btu_stop_timer(&p_lcb->info_timer_entry);
  btu_stop_timer(&p_lcb->echo_timer_entry);
  btu_stop_timer(&p_lcb->send_retry_entry);
  GKI_disable();
  // Cleared before the channels are released: l2cu_release_ccb then sees a link that is not in use
  // and neither starts the handling for a link without channels nor shares out buffers again.
  p_lcb->in_use = FALSE;
  // The partial packet the HCI task may be writing into right now is
  // handed to it; only one it is not filling is freed here.
  BT_HDR* p_free = nullptr;
  if (p_lcb->p_hcit_rcv_acl) {
    if (l2cb.p_cur_hcit_lcb == p_lcb && l2cb.p_hcit_orphan == nullptr)
      l2cb.p_hcit_orphan = p_lcb->p_hcit_rcv_acl;
    else
      p_free = p_lcb->p_hcit_rcv_acl;
    p_lcb->p_hcit_rcv_acl = nullptr;
  }
  if (l2cb.p_cur_hcit_lcb == p_lcb) l2cb.p_cur_hcit_lcb = nullptr;
  GKI_enable();
  // Freed only after GKI_enable, which keeps the section that holds off other tasks short.
  if (p_free) GKI_freebuf(p_free);
  btm_remove_sco_links(p_lcb->remote_bd_addr);

  // Fixed channels are not in ccb_queue, so the loop over that queue further down would miss them.
  // The registrant is told while the channel block still exists, and the slot is cleared after the
  // release.
  for (int i = 0; i < L2CAP_NUM_FIXED_CHNLS; ++i) {
    if (l2c_ccb* f = p_lcb->p_fixed_ccbs[i]) {
      if (l2cb.fixed_reg[i].link_cb) l2cb.fixed_reg[i].link_cb(p_lcb->remote_bd_addr, FALSE, 0);
      l2cu_release_ccb(f);
      p_lcb->p_fixed_ccbs[i] = nullptr;
    }
  }
  while (p_lcb->ccb_queue.p_first_ccb) l2cu_release_ccb(p_lcb->ccb_queue.p_first_ccb);

  // Only a link that had been up is reported as removed; one that fails while still connecting was
  // not an ACL link yet.
  if (state == LST_CONNECTED || state == LST_DISCONNECTING) btm_acl_removed(p_lcb->remote_bd_addr);

  while (!GKI_queue_is_empty(&p_lcb->link_xmit_data_q)) GKI_freebuf(GKI_dequeue(&p_lcb->link_xmit_data_q));
  l2c_link_return_unacked(p_lcb);
  // The test keeps the count from wrapping below zero.
  if (l2cb.num_links_active >= 1) --l2cb.num_links_active;
  l2c_link_adjust_allocation();

  // The pointer is taken and cleared before the call, so the callback cannot be run twice for one
  // echo. It comes last, when the link's channels and queues are already gone.
  if (tL2CA_ECHO_RSP_CB cb = p_lcb->p_echo_rsp_cb) {
    p_lcb->p_echo_rsp_cb = nullptr;
    cb(L2CAP_PING_RESULT_NO_LINK);
  }
}

l2c_lcb* l2cu_find_lcb_by_bd_addr(const BD_ADDR p_bd_addr) {
  for (l2c_lcb& l : l2cb.lcb_pool)
    if (l.in_use && bdcmp(l.remote_bd_addr, p_bd_addr) == 0) return &l;
  return nullptr;
}

// Links that are still connecting have handle 0xFFFF, so a search for that value finds the first
// of them.
l2c_lcb* l2cu_find_lcb_by_handle(uint16_t handle) {
  for (l2c_lcb& l : l2cb.lcb_pool)
    if (l.in_use && l.handle == handle) return &l;
  return nullptr;
}

// With several links in the same state the lowest pool slot wins, not the one that has waited
// longest.
l2c_lcb* l2cu_find_lcb_by_state(uint8_t state) {
  for (l2c_lcb& l : l2cb.lcb_pool)
    if (l.in_use && l.link_state == state) return &l;
  return nullptr;
}

uint8_t l2cu_get_conn_role() { return l2cb.desire_role; }

// The value is ORed into the handle field of the ACL header as its packet boundary flag: 0x0000
// marks a first packet that must not be flushed, 0x2000 one that may be. With handle 0x0042 and no
// support the field becomes 0x2042.
void l2cu_set_non_flushable_pbf(BOOLEAN is_supported) { l2cb.non_flushable_pbf = is_supported ? 0x0000 : 0x2000; }

// Runs the normal disconnection path for each link that has a handle, with 0xFF as the reason.
// Links without a handle are passed over, as there is no handle to report.
void l2cu_device_reset() {
  for (l2c_lcb& l : l2cb.lcb_pool)
    if (l.in_use && l.handle != 0xFFFF) l2c_link_hci_disc_comp(l.handle, 0xFF);
}

// ---------------------------------------------------------------------------
// Channels.

l2c_ccb* l2cu_allocate_ccb(l2c_lcb* p_lcb, uint16_t cid) {
  l2c_ccb* p = nullptr;
  // CID 0 means that any block will do, and the head of the free list is taken. Otherwise the
  // caller needs one particular block, since a dynamic CID is the block's pool index plus
  // L2CAP_BASE_APPL_CID.
  if (cid == 0) {
    p = l2cb.p_free_ccb_first;
    if (!p) return nullptr;
    l2cb.p_free_ccb_first = p->p_next_ccb;
    // When the last free block goes, the tail has to be cleared too, or the next release would
    // append to a block that is in use.
    if (!l2cb.p_free_ccb_first) l2cb.p_free_ccb_last = nullptr;
  } else {
    if (cid < L2CAP_BASE_APPL_CID || cid >= L2CAP_BASE_APPL_CID + MAX_L2CAP_CHANNELS) return nullptr;
    l2c_ccb* want = &l2cb.ccb_pool[cid - L2CAP_BASE_APPL_CID];
    l2c_ccb* prev = nullptr;
    // The free list is linked forwards only, so prev is carried along to unlink a block from the
    // middle. A block that is not found is in use, and the request fails.
    for (l2c_ccb* q = l2cb.p_free_ccb_first; q; prev = q, q = q->p_next_ccb) {
      if (q != want) continue;
      if (prev) prev->p_next_ccb = q->p_next_ccb;
      else l2cb.p_free_ccb_first = q->p_next_ccb;
      // If the wanted block was the tail, its predecessor becomes the tail, or null when it was
      // the only one.
      if (l2cb.p_free_ccb_last == q) l2cb.p_free_ccb_last = prev;
      p = q;
      break;
    }
    if (!p) {
      L2CAP_TRACE_ERROR("l2cu_allocate_ccb: could not find CCB for CID 0x%04x in the free list", cid);
      return nullptr;
    }
  }
  // Saved across the wipe and put back below only when a particular CID was asked for; a block
  // taken from the head starts afresh.
  const uint8_t done = p->config_done;
  *p = l2c_ccb{};
  p->in_use = TRUE;
  // Recomputed from the pool position on each allocation, because a fixed channel overwrites it
  // while it holds the block.
  p->local_cid = static_cast<uint16_t>(L2CAP_BASE_APPL_CID + (p - l2cb.ccb_pool));
  p->ccb_priority = L2CAP_CHNL_PRIORITY_LOW;
  p->p_lcb = p_lcb;
  default_cfg(p->our_cfg);
  default_cfg(p->peer_cfg);
  p->ertm_info = l2c_ertm_info{L2CAP_FCR_BASIC_MODE, 0x01, GKI_POOL_ID_3, GKI_POOL_ID_3, GKI_POOL_ID_3, GKI_POOL_ID_3};
  p->tx_mps = static_cast<uint16_t>(GKI_get_pool_bufsize(GKI_POOL_ID_3) - 32);
  p->max_rx_mtu = L2CAP_MTU_SIZE;
  p->fcr_cfg_tries = 2;
  p->fcrb.ack_timer_ent.param = reinterpret_cast<uintptr_t>(p);
  p->fcrb.ack_timer_ent.ticks = GKI_TIMER_ENTRY_IDLE;
  p->fcrb.retx_timer_ent.param = reinterpret_cast<uintptr_t>(p);
  p->fcrb.retx_timer_ent.ticks = GKI_TIMER_ENTRY_IDLE;
  GKI_init_q(&p->xmit_hold_q);
  p->buff_quota = 2;
  p->tx_data_rate = 1;
  p->rx_data_rate = 1;
  p->timer_entry.param = reinterpret_cast<uintptr_t>(p);
  p->timer_entry.ticks = GKI_TIMER_ENTRY_IDLE;
  p->chnl_state = CST_CLOSED;
  if (cid != 0) p->config_done = done;
  // Has to follow the setting of in_use, p_lcb and the priority, which l2cu_enqueue_ccb reads.
  // Without a link the channel joins no list; l2cu_initialize_fixed_ccb relies on that.
  if (p_lcb) l2cu_enqueue_ccb(p);
  l2c_link_adjust_chnl_allocation();
  return p;
}

// Stops the channel's timer, frees its queued data, unlinks it and returns the block to the free
// list. A block that is not in use is ignored, so it cannot enter the free list twice.
void l2cu_release_ccb(l2c_ccb* p_ccb) {
  if (!p_ccb->in_use) return;
  l2c_lcb* p_lcb = p_ccb->p_lcb;
  // real_psm is what goes to the peer; where the registration's own psm differs from it, the
  // security entries for that local number are cleared here.
  if (p_ccb->p_rcb && p_ccb->p_rcb->psm != p_ccb->p_rcb->real_psm) btm_sec_clr_service_by_psm(p_ccb->p_rcb->psm);
  btu_stop_timer(&p_ccb->timer_entry);
  while (!GKI_queue_is_empty(&p_ccb->xmit_hold_q)) GKI_freebuf(GKI_dequeue(&p_ccb->xmit_hold_q));
  l2c_fcr_cleanup(p_ccb);
  // Only dynamic channels are in the link's lists. l2cu_dequeue_ccb finds those lists through
  // p_lcb, so the pointer is cleared after it.
  if (p_ccb->local_cid >= L2CAP_BASE_APPL_CID && p_lcb) {
    l2cu_dequeue_ccb(p_ccb);
    p_ccb->p_lcb = nullptr;
  }
  // The free list reuses p_next_ccb, and a block at its tail must end the list.
  p_ccb->p_next_ccb = nullptr;
  p_ccb->p_prev_ccb = nullptr;
  // Released blocks go to the tail while allocation takes the head, so a CID that was just closed
  // is reused as late as possible.
  if (l2cb.p_free_ccb_last) l2cb.p_free_ccb_last->p_next_ccb = p_ccb;
  else l2cb.p_free_ccb_first = p_ccb;
  l2cb.p_free_ccb_last = p_ccb;
  p_ccb->in_use = FALSE;
  p_ccb->chnl_state = CST_CLOSED;

  // Skipped when the link itself is being released or is not up. Otherwise the last dynamic
  // channel to go triggers the handling for an empty link, and any earlier one only a new
  // share-out of buffers.
  if (p_lcb && p_lcb->in_use && p_lcb->link_state == LST_CONNECTED) {
    if (!p_lcb->ccb_queue.p_first_ccb) l2cu_no_dynamic_ccbs(p_lcb);
    else l2c_link_adjust_chnl_allocation();
  }
}

// Goes straight to the block by its index instead of searching. A null p_lcb accepts a channel on
// any link; otherwise the channel must belong to the given one.
l2c_ccb* l2cu_find_ccb_by_cid(l2c_lcb* p_lcb, uint16_t local_cid) {
  if (local_cid < L2CAP_BASE_APPL_CID || local_cid >= L2CAP_BASE_APPL_CID + MAX_L2CAP_CHANNELS) return nullptr;
  l2c_ccb* p = &l2cb.ccb_pool[local_cid - L2CAP_BASE_APPL_CID];
  // A fixed channel may occupy this block under its own low CID, so being in use is not enough and
  // the stored CID has to match as well.
  if (!p->in_use || p->local_cid != local_cid) return nullptr;
  if (p_lcb && p->p_lcb != p_lcb) return nullptr;
  return p;
}

// The peer picks these CIDs and two peers may pick the same one, so only the channels of the given
// link are searched. Fixed channels are not in that list and are not found.
l2c_ccb* l2cu_find_ccb_by_remote_cid(l2c_lcb* p_lcb, uint16_t remote_cid) {
  for (l2c_ccb* p = p_lcb->ccb_queue.p_first_ccb; p; p = p->p_next_ccb)
    if (p->in_use && p->remote_cid == remote_cid) return p;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Registrations.

l2c_rcb* l2cu_allocate_rcb(uint16_t psm) {
  // Takes the first free entry without looking for the same psm in others; l2cu_find_rcb_by_psm
  // returns the lowest entry that matches.
  for (l2c_rcb& r : l2cb.rcb_pool) {
    if (r.in_use) continue;
    r = l2c_rcb{};
    r.in_use = TRUE;
    r.psm = psm;
    return &r;
  }
  return nullptr;
}

void l2cu_release_rcb(l2c_rcb* p_rcb) {
  p_rcb->in_use = FALSE;
  p_rcb->psm = 0;
}

l2c_rcb* l2cu_find_rcb_by_psm(uint16_t psm) {
  for (l2c_rcb& r : l2cb.rcb_pool)
    if (r.in_use && r.psm == psm) return &r;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Fixed channels.

BOOLEAN l2cu_initialize_fixed_ccb(l2c_lcb* p_lcb, uint16_t fixed_cid, const l2c_fcr_options* p_fcr) {
  const int slot = fixed_cid - L2CAP_FIRST_FIXED_CHNL;
  if (slot < 0 || slot >= L2CAP_NUM_FIXED_CHNLS) return FALSE;
  // A second call for a channel that exists succeeds and leaves it as it is, including its
  // retransmission options.
  if (p_lcb->p_fixed_ccbs[slot]) return TRUE;
  // Passing no link keeps the channel out of ccb_queue and the round-robin groups. p_lcb is filled
  // in further down, once allocation is over.
  l2c_ccb* p = l2cu_allocate_ccb(nullptr, 0);
  if (!p) return FALSE;
  // The link now has a user, so a time-out already running on it must not take it down.
  btu_stop_timer(&p_lcb->timer_entry);
  // A fixed channel has the same CID at both ends. This replaces the dynamic CID that allocation
  // derived from the pool position.
  p->local_cid = fixed_cid;
  p->remote_cid = fixed_cid;
  p->is_flushable = FALSE;
  if (p_fcr) {
    p->our_cfg.fcr = *p_fcr;
    p->peer_cfg.fcr = *p_fcr;
    // A third of the window may go unacknowledged: a window of 10 gives 3, a window of 2 gives 0.
    p->fcrb.max_held_acks = static_cast<uint8_t>(p_fcr->tx_win_sz / 3);
  }
  p->ertm_info.fcr_rx_pool_id = p->ertm_info.fcr_tx_pool_id = GKI_POOL_ID_3;
  p->ertm_info.user_rx_pool_id = p->ertm_info.user_tx_pool_id = GKI_POOL_ID_3;
  p_lcb->p_fixed_ccbs[slot] = p;
  // On a link that is still connecting the channel stays closed until l2cu_process_fixed_chnl_resp
  // opens it.
  if (p_lcb->link_state == LST_CONNECTED) p->chnl_state = CST_OPEN;
  p->p_lcb = p_lcb;
  p->fixed_chnl_idle_tout = l2cb.fixed_reg[slot].default_idle_tout;
  return TRUE;
}

// ---------------------------------------------------------------------------
// Per-link priority lists.

void l2cu_enqueue_ccb(l2c_ccb* p_ccb) {
  // Keeps ccb_queue sorted by priority number, lowest first, so channels of one priority always
  // stand next to each other. The round-robin groups depend on this.
  l2c_lcb* p_lcb = p_ccb->p_lcb;
  if (!p_ccb->in_use || !p_lcb) {
    L2CAP_TRACE_ERROR("l2cu_enqueue_ccb  CID: 0x%04x ERROR in_use: %u  p_lcb: 0x%08lx", p_ccb->local_cid,
                      p_ccb->in_use, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p_lcb)));
    return;
  }
  l2c_ccb_q& q = p_lcb->ccb_queue;
  l2c_ccb* p = q.p_first_ccb;
  while (p && p->ccb_priority <= p_ccb->ccb_priority) p = p->p_next_ccb;
  // The search passed over equal priorities, so a newcomer goes behind its peers. With 0, 1, 2 in
  // the list, a new 1 lands just before the 2; if nothing ranks behind it, it is appended.
  if (!p) {
    p_ccb->p_prev_ccb = q.p_last_ccb;
    p_ccb->p_next_ccb = nullptr;
    if (q.p_last_ccb) q.p_last_ccb->p_next_ccb = p_ccb;
    else q.p_first_ccb = p_ccb;
    q.p_last_ccb = p_ccb;
  } else {
    p_ccb->p_next_ccb = p;
    p_ccb->p_prev_ccb = p->p_prev_ccb;
    if (p->p_prev_ccb) p->p_prev_ccb->p_next_ccb = p_ccb;
    else q.p_first_ccb = p_ccb;
    p->p_prev_ccb = p_ccb;
  }
  l2c_rr_serv& rr = p_lcb->rr_serv[p_ccb->ccb_priority];
  // Only the first member sets up the group. Later ones are placed behind it, so the group's first
  // channel stays right. The lowest priority gets a quota of 5, and each step up adds 5.
  if (rr.num_ccb == 0) {
    rr.p_first_ccb = p_ccb;
    rr.p_serve_ccb = p_ccb;
    rr.quota = static_cast<uint8_t>((L2CAP_NUM_CHNL_PRIORITY - p_ccb->ccb_priority) * 5);
  }
  ++rr.num_ccb;
}

// Removes the channel from its group and then from the list. The group comes first because it
// still needs the channel's p_next_ccb.
void l2cu_dequeue_ccb(l2c_ccb* p_ccb) {
  l2c_lcb* p_lcb = p_ccb->p_lcb;
  if (!p_lcb) return;
  l2c_ccb_q& q = p_lcb->ccb_queue;
  l2c_rr_serv& rr = p_lcb->rr_serv[p_ccb->ccb_priority];
  if (rr.num_ccb > 0) --rr.num_ccb;
  if (rr.num_ccb > 0) {
    // With members left and the group contiguous, the next channel in the list is of the same
    // priority and can take over as first.
    if (rr.p_first_ccb == p_ccb) rr.p_first_ccb = p_ccb->p_next_ccb;
    // If the channel being served leaves, service starts again at the head of the group.
    if (rr.p_serve_ccb == p_ccb) rr.p_serve_ccb = rr.p_first_ccb;
  } else {
    rr.p_first_ccb = nullptr;
    rr.p_serve_ccb = nullptr;
  }
  // The ends of the list move only if they point at this channel, so one that was not linked in
  // leaves them unchanged.
  if (p_ccb->p_prev_ccb) p_ccb->p_prev_ccb->p_next_ccb = p_ccb->p_next_ccb;
  else if (q.p_first_ccb == p_ccb) q.p_first_ccb = p_ccb->p_next_ccb;
  if (p_ccb->p_next_ccb) p_ccb->p_next_ccb->p_prev_ccb = p_ccb->p_prev_ccb;
  else if (q.p_last_ccb == p_ccb) q.p_last_ccb = p_ccb->p_prev_ccb;
  p_ccb->p_next_ccb = nullptr;
  p_ccb->p_prev_ccb = nullptr;
}

// An unchanged or out-of-range priority is ignored. A channel without a link only stores the new
// value, which counts once it is enqueued.
void l2cu_change_pri_ccb(l2c_ccb* p_ccb, uint8_t priority) {
  if (p_ccb->ccb_priority == priority || priority >= L2CAP_NUM_CHNL_PRIORITY) return;
  l2c_lcb* p_lcb = p_ccb->p_lcb;
  if (!p_lcb) {
    p_ccb->ccb_priority = priority;
    return;
  }
  // The sole channel of a link needs no move within the list; its group is emptied and the new one
  // set up directly.
  if (p_lcb->ccb_queue.p_first_ccb == p_ccb && p_lcb->ccb_queue.p_last_ccb == p_ccb) {
    p_lcb->rr_serv[p_ccb->ccb_priority] = l2c_rr_serv{};
    p_ccb->ccb_priority = priority;
    l2c_rr_serv& rr = p_lcb->rr_serv[priority];
    rr.p_first_ccb = rr.p_serve_ccb = p_ccb;
    rr.quota = static_cast<uint8_t>((L2CAP_NUM_CHNL_PRIORITY - priority) * 5);
    rr.num_ccb = 1;
    return;
  }
  // The channel leaves under its old priority and joins under the new one. Changing the number
  // first would take it out of the wrong group's count.
  l2cu_dequeue_ccb(p_ccb);
  p_ccb->ccb_priority = priority;
  l2cu_enqueue_ccb(p_ccb);
  L2CAP_TRACE_DEBUG("Update CCB list in logical link");
}

// ---------------------------------------------------------------------------
// Signalling PDU builders.

void l2cu_adj_id(l2c_lcb* p_lcb) {
  // Identifier 0 is not valid in signalling commands, so after 255 the counter wraps to 1.
  if (p_lcb->id == 0) p_lcb->id = 1;
}

static uint8_t next_id(l2c_lcb* p_lcb) {
  ++p_lcb->id;
  l2cu_adj_id(p_lcb);
  return p_lcb->id;
}

// Fills in the three nested headers for len bytes of command data. For len 4 the buffer holds 16
// bytes, the ACL length is 12, the L2CAP length 8 and the command length 4. Returns null if the
// pool is empty.
BT_HDR* l2cu_build_header(l2c_lcb* p_lcb, uint16_t len, uint8_t cmd, uint8_t id) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(L2CAP_CMD_POOL_ID));
  if (!p) {
    L2CAP_TRACE_ERROR("l2cu_build_header - no buffer");
    return nullptr;
  }
  p->event = 0;
  // Leaves headroom in front of the packet.
  p->offset = L2CAP_SEND_CMD_OFFSET;
  p->len = static_cast<uint16_t>(len + 12);
  p->layer_specific = 0;
  zml::ByteWriter w(bt_hdr_payload(p), 12);
  w.le16(static_cast<uint16_t>(p_lcb->handle | l2cb.non_flushable_pbf));
  w.le16(static_cast<uint16_t>(len + 8));
  w.le16(static_cast<uint16_t>(len + 4));
  w.le16(L2CAP_SIGNALLING_CID);
  w.u8(cmd);
  w.u8(id);
  w.le16(len);
  return p;
}

// rem_id is the identifier of the rejected command, which lets the peer match the answer. p1 and
// p2 are sent only for the reasons that carry data.
void l2cu_send_peer_cmd_reject(l2c_lcb* p_lcb, uint16_t reason, uint8_t rem_id, uint16_t p1, uint16_t p2) {
  // Two bytes hold the reason alone, four add the MTU, and six add a pair of CIDs.
  const uint16_t len = reason == L2CAP_CMD_REJ_MTU_EXCEEDED ? 4 : reason == L2CAP_CMD_REJ_INVALID_CID ? 6 : 2;
  SigPdu s = start_pdu(p_lcb, len, L2CAP_CMD_REJECT, rem_id);
  if (!s.p) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer cmd_rej");
    return;
  }
  s.w.le16(reason);
  if (len >= 4) s.w.le16(p1);
  if (len >= 6) s.w.le16(p2);
  send_pdu(p_lcb, s.p);
}

void l2cu_send_peer_connect_req(l2c_ccb* p_ccb) {
  // Kept in the channel so that the response can be matched to this request.
  p_ccb->local_id = next_id(p_ccb->p_lcb);
  SigPdu s = start_pdu(p_ccb->p_lcb, 4, L2CAP_CMD_CONN_REQ, p_ccb->local_id);
  if (!s.p) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for conn_req");
    return;
  }
  // The peer gets the real PSM, which may differ from the number the client is registered under.
  s.w.le16(p_ccb->p_rcb ? p_ccb->p_rcb->real_psm : 0);
  s.w.le16(p_ccb->local_cid);
  send_pdu(p_ccb->p_lcb, s.p);
}

void l2cu_send_peer_connect_rsp(l2c_ccb* p_ccb, uint16_t result, uint16_t status) {
  if (result == L2CAP_CONN_PENDING) {
    // Pending is sent once per channel, so repeated calls while a decision is open send nothing.
    // The final result is not held back by the flag.
    if (p_ccb->flags & CCB_FLAG_SENT_PENDING) return;
    p_ccb->flags |= CCB_FLAG_SENT_PENDING;
  }
  SigPdu s = start_pdu(p_ccb->p_lcb, 8, L2CAP_CMD_CONN_RSP, p_ccb->remote_id);
  if (!s.p) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for conn_rsp");
    return;
  }
  // A connection response names the responder's CID first and the requester's second.
  s.w.le16(p_ccb->local_cid);
  s.w.le16(p_ccb->remote_cid);
  s.w.le16(result);
  s.w.le16(status);
  send_pdu(p_ccb->p_lcb, s.p);
}

// Refuses a request for which no channel exists, so everything comes from the arguments and our
// own CID is sent as 0.
void l2cu_reject_connection(l2c_lcb* p_lcb, uint16_t remote_cid, uint8_t rem_id, uint16_t result) {
  SigPdu s = start_pdu(p_lcb, 8, L2CAP_CMD_CONN_RSP, rem_id);
  if (!s.p) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for l2cu_reject_connection");
    return;
  }
  s.w.le16(0);
  s.w.le16(remote_cid);
  s.w.le16(result);
  s.w.le16(0);
  send_pdu(p_lcb, s.p);
}

void l2cu_send_peer_config_req(l2c_ccb* p_ccb, const l2c_cfg_info* p_cfg) {
  p_ccb->local_id = next_id(p_ccb->p_lcb);
  // Four bytes of remote CID and flags come before the options.
  const uint16_t len = static_cast<uint16_t>(4 + options_len(p_cfg, true));
  SigPdu s = start_pdu(p_ccb->p_lcb, len, L2CAP_CMD_CONFIG_REQ, p_ccb->local_id);
  if (!s.p) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for conn_req");
    return;
  }
  s.w.le16(p_ccb->remote_cid);
  s.w.le16(p_cfg->flags);
  // No channel is passed, so the FCR time-outs come from p_cfg itself; l2cu_process_our_cfg_req
  // has set them to zero for a request.
  write_options(s.w, p_cfg, true, nullptr);
  send_pdu(p_ccb->p_lcb, s.p);
}

// Answers under the peer's identifier. The FCS option is left out of both the length and the data,
// and the two calls must agree on that.
void l2cu_send_peer_config_rsp(l2c_ccb* p_ccb, const l2c_cfg_info* p_cfg) {
  const uint16_t len = static_cast<uint16_t>(6 + options_len(p_cfg, false));
  SigPdu s = start_pdu(p_ccb->p_lcb, len, L2CAP_CMD_CONFIG_RSP, p_ccb->remote_id);
  if (!s.p) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for conn_req");
    return;
  }
  s.w.le16(p_ccb->remote_cid);
  s.w.le16(p_cfg->flags);
  s.w.le16(p_cfg->result);
  write_options(s.w, p_cfg, false, p_ccb);
  send_pdu(p_ccb->p_lcb, s.p);
}

// Configuration response with result "unknown options" echoing the
// request's non-hint options of unknown type, in their order.
void l2cu_send_peer_config_rej(l2c_ccb* p_ccb, const uint8_t* p_data, uint16_t data_len, uint16_t rej_len) {
  // start_pdu cannot be used here, because the command length is known only after the options have
  // been picked. They are copied first, and the headers are written in front of them afterwards.
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(L2CAP_CMD_POOL_ID));
  if (!p) {
    L2CAP_TRACE_ERROR("L2CAP - no buffer for cfg_rej");
    return;
  }
  const uint16_t room = static_cast<uint16_t>(GKI_get_buf_size(p) - BT_HDR_SIZE - 18);
  if (rej_len > room) rej_len = room;
  p->event = 0;
  p->offset = L2CAP_SEND_CMD_OFFSET;
  p->layer_specific = 0;
  uint8_t* base = bt_hdr_payload(p);
  // Starts behind 12 header bytes and the 6 bytes of CID, flags and result, and takes no more than
  // rej_len bytes.
  zml::ByteWriter opts(base + 18, rej_len);
  zml::ByteReader r(p_data, data_len);
  // An option needs at least its type and length bytes; a single byte left over is ignored.
  while (r.remaining() >= 2) {
    const uint8_t type = r.u8();
    const uint8_t len = r.u8();
    const uint8_t* val = r.view(len);
    if (!val) break;  // runs past the received options
    // The top bit only marks a hint, so 0x81 is treated as type 1.
    switch (type & 0x7F) {
      case L2CAP_CFG_TYPE_MTU:
      case L2CAP_CFG_TYPE_FLUSH_TOUT:
      case L2CAP_CFG_TYPE_QOS:
      case L2CAP_CFG_TYPE_FCR:
      case L2CAP_CFG_TYPE_FCS:
      case L2CAP_CFG_TYPE_EXT_FLOW:
        continue;
      default:
        // Unknown hints may be passed over silently and are not reported.
        if (type & L2CAP_CFG_OPTION_HINT) continue;
        // Leaves only the switch, not the loop: an option that does not fit is dropped whole, and
        // a shorter one after it can still be copied.
        if (opts.remaining() < size_t{2} + len) break;
        opts.u8(type);
        opts.u8(len);
        opts.bytes(val, len);
    }
  }
  // Each length grows with what was really copied. For 4 bytes of options the ACL length is 18,
  // the L2CAP length 14, the command length 10 and the buffer length 22.
  const uint16_t copied = static_cast<uint16_t>(opts.written());
  zml::ByteWriter w(base, 18);
  w.le16(static_cast<uint16_t>(p_ccb->p_lcb->handle | 0x2000));
  w.le16(static_cast<uint16_t>(copied + 14));
  w.le16(static_cast<uint16_t>(copied + 10));
  w.le16(L2CAP_SIGNALLING_CID);
  w.u8(L2CAP_CMD_CONFIG_RSP);
  w.u8(p_ccb->remote_id);
  w.le16(static_cast<uint16_t>(copied + 6));
  w.le16(p_ccb->remote_cid);
  w.le16(0);
  w.le16(L2CAP_CFG_UNKNOWN_OPTIONS);
  p->len = static_cast<uint16_t>(copied + 18);
  send_pdu(p_ccb->p_lcb, p);
}

void l2cu_send_peer_disc_req(l2c_ccb* p_ccb) {
  l2c_lcb* p_lcb = p_ccb->p_lcb;
  // Data written before the disconnection leaves first.
  if (p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE) {
    // Moves the waiting packets to the link's queue, giving each its ACL header on the way. In the
    // other modes they stay on the channel's queue, where l2cu_release_ccb frees what is left.
    while (BT_HDR* b = static_cast<BT_HDR*>(GKI_dequeue(&p_ccb->xmit_hold_q))) {
      l2cu_set_acl_hci_header(b, p_ccb);
      GKI_enqueue(&p_lcb->link_xmit_data_q, b);
    }
  }
  p_ccb->local_id = next_id(p_lcb);
  SigPdu s = start_pdu(p_lcb, 4, L2CAP_CMD_DISC_REQ, p_ccb->local_id);
  if (!s.p) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for disc_req");
    return;
  }
  // The receiver's CID goes first, then the sender's.
  s.w.le16(p_ccb->remote_cid);
  s.w.le16(p_ccb->local_cid);
  send_pdu(p_lcb, s.p);
}

// Takes CIDs instead of a channel, so it can answer for one that is already gone. The order
// mirrors the request: our CID was the destination there.
void l2cu_send_peer_disc_rsp(l2c_lcb* p_lcb, uint8_t remote_id, uint16_t local_cid, uint16_t remote_cid) {
  SigPdu s = start_pdu(p_lcb, 4, L2CAP_CMD_DISC_RSP, remote_id);
  if (!s.p) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for disc_rsp");
    return;
  }
  s.w.le16(local_cid);
  s.w.le16(remote_cid);
  send_pdu(p_lcb, s.p);
}

void l2cu_send_peer_echo_req(l2c_lcb* p_lcb, const uint8_t* p_data, uint16_t data_len) {
  const uint8_t id = next_id(p_lcb);
  // Stored on the link so that the echo response can be told from others.
  p_lcb->echo_id = id;
  SigPdu s = start_pdu(p_lcb, data_len, L2CAP_CMD_ECHO_REQ, id);
  if (!s.p) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for echo_req");
    return;
  }
  if (data_len) s.w.bytes(p_data, data_len);
  send_pdu(p_lcb, s.p);
}

void l2cu_send_peer_echo_rsp(l2c_lcb* p_lcb, uint8_t id, const uint8_t* p_data, uint16_t data_len) {
  uint16_t limit = GKI_get_pool_bufsize(L2CAP_CMD_POOL_ID);
  if (btu_cb.hcit_acl_pkt_size < limit) limit = btu_cb.hcit_acl_data_size;
  // Data that would not fit is left out altogether rather than cut short, so the peer still gets
  // an answer. With a limit of 48, up to 28 bytes are echoed.
  if (!p_data || limit < 20 || data_len > limit - 20) data_len = 0;
  SigPdu s = start_pdu(p_lcb, data_len, L2CAP_CMD_ECHO_RSP, id);
  if (!s.p) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for echo_rsp");
    return;
  }
  if (data_len) s.w.bytes(p_data, data_len);
  send_pdu(p_lcb, s.p);
}

void l2cu_send_peer_info_req(l2c_lcb* p_lcb, uint16_t info_type) {
  const uint8_t id = next_id(p_lcb);
  SigPdu s = start_pdu(p_lcb, 2, L2CAP_CMD_INFO_REQ, id);
  if (!s.p) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for info_req");
    return;
  }
  s.w.le16(info_type);
  // Set only once a buffer is at hand, together with the timer that ends the wait if the peer does
  // not answer.
  p_lcb->w4_info_rsp = TRUE;
  btu_start_timer(&p_lcb->info_timer_entry, TLE_TYPE_L2CAP_INFO, L2CAP_WAIT_INFO_RSP_TOUT);
  send_pdu(p_lcb, s.p);
}

void l2cu_send_peer_info_rsp(l2c_lcb* p_lcb, uint8_t remote_id, uint16_t info_type) {
  // Type and result take 4 bytes. The MTU adds 2, the feature mask 4 and the fixed channel mask 8;
  // any other type gets the bare result.
  uint16_t len = 4;
  if (info_type == L2CAP_CONNLESS_MTU_INFO_TYPE) len = 6;
  else if (info_type == L2CAP_EXTENDED_FEATURES_INFO_TYPE) len = 8;
  else if (info_type == L2CAP_FIXED_CHANNELS_INFO_TYPE) len = 12;
  SigPdu s = start_pdu(p_lcb, len, L2CAP_CMD_INFO_RSP, remote_id);
  if (!s.p) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for info_rsp");
    return;
  }
  s.w.le16(info_type);
  if (len == 4) {
    s.w.le16(1);  // not supported
  } else {
    s.w.le16(0);
    if (info_type == L2CAP_CONNLESS_MTU_INFO_TYPE) {
      s.w.le16(L2CAP_MTU_SIZE);
    } else if (info_type == L2CAP_EXTENDED_FEATURES_INFO_TYPE) {
      s.w.le32(L2CAP_EXTFEA_SUPPORTED_MASK);
    } else {
      // Bit n stands for CID n, and 0x02 is the signalling channel itself. A registered fixed
      // channel 4 adds 0x10, which makes 0x12.
      uint8_t mask = 0x02;
      for (int i = 0; i < L2CAP_NUM_FIXED_CHNLS; ++i)
        if (l2cb.fixed_reg[i].link_cb) mask |= static_cast<uint8_t>(1u << (i + L2CAP_FIRST_FIXED_CHNL));
      s.w.u8(mask);
      // The mask is eight bytes long, and the other seven carry no channels.
      s.w.fill(0, 7);
    }
  }
  send_pdu(p_lcb, s.p);
}

// Compares the peer's channel mask with our registrations and tells each registrant the outcome.
// If the peer lacks a channel, its callback runs only where a channel block had been set up.
void l2cu_process_fixed_chnl_resp(l2c_lcb* p_lcb) {
  for (int i = 0; i < L2CAP_NUM_FIXED_CHNLS; ++i) {
    const l2c_fixed_chnl_reg& reg = l2cb.fixed_reg[i];
    if (!reg.link_cb) continue;
    const uint16_t cid = static_cast<uint16_t>(i + L2CAP_FIRST_FIXED_CHNL);
    if (p_lcb->peer_chnl_mask[0] & (1u << cid)) {
      // Opened before the callback runs, so the client may use the channel from within it.
      if (p_lcb->p_fixed_ccbs[i]) p_lcb->p_fixed_ccbs[i]->chnl_state = CST_OPEN;
      reg.link_cb(p_lcb->remote_bd_addr, TRUE, 0);
    } else if (p_lcb->p_fixed_ccbs[i]) {
      // Same order as in l2cu_release_lcb: the client is told, then the block is released and the
      // slot cleared.
      reg.link_cb(p_lcb->remote_bd_addr, FALSE, 0);
      l2cu_release_ccb(p_lcb->p_fixed_ccbs[i]);
      p_lcb->p_fixed_ccbs[i] = nullptr;
    }
  }
}

// ---------------------------------------------------------------------------
// Configuration.

void l2cu_process_our_cfg_req(l2c_ccb* p_ccb, l2c_cfg_info* p_cfg) {
  // Adjusts the client's proposal in place, so that p_cfg can go out as the request, and records
  // in our_cfg what later steps need.
  l2c_lcb* p_lcb = p_ccb->p_lcb;
  if (p_cfg->qos_present) {
    p_ccb->our_cfg.qos_present = TRUE;
    p_ccb->our_cfg.qos = p_cfg->qos;
  }
  if (p_cfg->fcr_present) {
    if (p_cfg->fcr.mode == L2CAP_FCR_BASIC_MODE) {
      p_cfg->fcr = l2c_fcr_options{};
      // Basic mode has no acknowledgements to hold back.
      p_ccb->fcrb.max_held_acks = 0;
    } else {
      // The time-outs are not proposed in a request; each side states its own in the response,
      // where write_options takes them from our_cfg.
      p_cfg->fcr.rtrans_tout = 0;
      p_cfg->fcr.mon_tout = 0;
      if (p_cfg->fcr.mode == L2CAP_FCR_STREAM_MODE) {
        // Streaming mode neither retransmits nor acknowledges, so the limit, the window and the
        // held acknowledgements are all zero.
        p_cfg->fcr.max_transmit = 0;
        p_cfg->fcr.tx_win_sz = 0;
        p_ccb->fcrb.max_held_acks = 0;
      } else {
        p_ccb->fcrb.max_held_acks = static_cast<uint8_t>(p_cfg->fcr.tx_win_sz / 3);
      }
    }
    // The option to do without FCS may be sent only to a peer that announced support for it. Where
    // it is sent with 0, bit 0x01 notes that this side asked for no FCS.
    if (!(p_lcb->peer_ext_fea & L2CAP_EXTFEA_NO_CRC)) p_cfg->fcs_present = FALSE;
    else if (p_cfg->fcs_present && p_cfg->fcs == 0) p_ccb->no_fcs_bits |= 0x01;
  } else {
    p_cfg->fcr.mode = L2CAP_FCR_BASIC_MODE;
  }
  p_ccb->our_cfg.fcr_present = p_cfg->fcr_present;
  p_ccb->our_cfg.fcr.mode = p_cfg->fcr.mode;

  if (p_cfg->flush_to_present) {
    // Zero and the default say nothing new to the peer, so the option is dropped from the request.
    if (p_cfg->flush_to == 0 || p_cfg->flush_to == L2CAP_DEFAULT_FLUSH_TO) {
      p_cfg->flush_to_present = FALSE;
    } else {
      p_ccb->our_cfg.flush_to = p_cfg->flush_to;
      // The controller keeps one flush time-out per link, so the shortest of its channels applies.
      if (p_cfg->flush_to < p_lcb->link_flush_tout) {
        p_lcb->link_flush_tout = p_cfg->flush_to;
        // Converts milliseconds to slots of 0.625 ms, rounded: 100 ms gives 803 / 5 = 160. At 1279
        // ms the result is 2047, the largest value the command takes; longer times are kept here
        // but not sent.
        if (p_cfg->flush_to < 1280) {
          const uint16_t slots = static_cast<uint16_t>((uint32_t{p_cfg->flush_to} * 8 + 3) / 5);
          btsnd_hcic_write_auto_flush_tout(p_lcb->handle, slots);
        }
      }
    }
  }
}

// QoS goes into the response only if the peer had sent acceptable values earlier; otherwise the
// option is removed.
void l2cu_process_our_cfg_rsp(l2c_ccb* p_ccb, l2c_cfg_info* p_cfg) {
  if (p_cfg->qos_present && (p_ccb->peer_cfg_bits & L2CAP_CH_CFG_MASK_QOS)) p_ccb->peer_cfg.qos = p_cfg->qos;
  else p_cfg->qos_present = FALSE;
  l2c_fcr_adj_our_rsp_options(p_ccb, p_cfg);
}

// Judges each option on its own. Accepted values are stored in peer_cfg and marked in
// peer_cfg_bits, while refused ones are replaced in p_cfg by a value we could accept. p_cfg thus
// becomes the content of the response.
uint8_t l2cu_process_peer_cfg_req(l2c_ccb* p_ccb, l2c_cfg_info* p_cfg) {
  bool mtu_ok = true, flush_ok = true, qos_ok = true;
  if (!p_cfg->fcr_present) p_cfg->fcr.mode = L2CAP_FCR_BASIC_MODE;

  if (p_cfg->mtu_present) {
    if (p_cfg->mtu < L2CAP_MIN_MTU) {
      p_cfg->mtu = L2CAP_MIN_MTU;
      mtu_ok = false;
    } else {
      // Without an FCR option the MTU is capped at what we handle ourselves.
      if (!p_cfg->fcr_present && p_cfg->mtu > L2CAP_MTU_SIZE) p_cfg->mtu = L2CAP_MTU_SIZE;
      p_ccb->peer_cfg.mtu = p_cfg->mtu;
      p_ccb->peer_cfg_bits |= L2CAP_CH_CFG_MASK_MTU;
    }
  } else if (p_ccb->peer_cfg_bits & L2CAP_CH_CFG_MASK_MTU) {
    // Left out this time but accepted in an earlier round: it is put back, so an accepting
    // response shows the value in force. The flush time-out and QoS work the same way.
    p_cfg->mtu_present = TRUE;
    p_cfg->mtu = p_ccb->peer_cfg.mtu;
  }

  if (p_cfg->flush_to_present) {
    // Zero is not a valid time-out; the counter-proposal 0xFFFF means no flushing.
    if (p_cfg->flush_to == 0) {
      p_cfg->flush_to = 0xFFFF;
      flush_ok = false;
    } else {
      p_ccb->peer_cfg.flush_to = p_cfg->flush_to;
      p_ccb->peer_cfg_bits |= L2CAP_CH_CFG_MASK_FLUSH_TO;
    }
  } else if (p_ccb->peer_cfg_bits & L2CAP_CH_CFG_MASK_FLUSH_TO) {
    p_cfg->flush_to_present = TRUE;
    p_cfg->flush_to = p_ccb->peer_cfg.flush_to;
  }

  if (p_cfg->qos_present) {
    // Types 0 to 2 are defined; anything higher is answered with best effort.
    if (p_cfg->qos.service_type > 2) {
      p_cfg->qos.service_type = 1;
      qos_ok = false;
    } else {
      p_ccb->peer_cfg.qos = p_cfg->qos;
      p_ccb->peer_cfg_bits |= L2CAP_CH_CFG_MASK_QOS;
    }
  } else if (p_ccb->peer_cfg_bits & L2CAP_CH_CFG_MASK_QOS) {
    p_cfg->qos_present = TRUE;
    p_cfg->qos = p_ccb->peer_cfg.qos;
  }

  const uint8_t fcr = l2c_fcr_process_peer_cfg_req(p_ccb, p_cfg);
  if (fcr == L2CAP_PEER_CFG_DISCONNECT) {
    // The FCR option is the reason for the failure, so the response keeps no others beside it.
    p_cfg->mtu_present = p_cfg->flush_to_present = p_cfg->qos_present = FALSE;
    p_cfg->result = L2CAP_CFG_FAILED_NO_REASON;
    return L2CAP_PEER_CFG_DISCONNECT;
  }
  if (mtu_ok && flush_ok && qos_ok && fcr == L2CAP_PEER_CFG_OK) {
    // The peer's MPS is settled only once everything is accepted, so the outgoing size is worked
    // out here and not earlier.
    l2cu_adjust_out_mps(p_ccb);
    return L2CAP_PEER_CFG_OK;
  }
  p_cfg->result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
  // A refusal lists only the options at fault with our proposals. If just the MTU was too small,
  // only the MTU remains; the accepted options are already stored in peer_cfg.
  if (mtu_ok) p_cfg->mtu_present = FALSE;
  if (flush_ok) p_cfg->flush_to_present = FALSE;
  if (qos_ok) p_cfg->qos_present = FALSE;
  if (fcr == L2CAP_PEER_CFG_OK) p_cfg->fcr_present = FALSE;
  return L2CAP_PEER_CFG_UNACCEPTABLE;
}

void l2cu_process_peer_cfg_rsp(l2c_ccb* p_ccb, l2c_cfg_info* p_cfg) {
  if (p_cfg->qos_present && p_ccb->our_cfg.qos_present) p_ccb->our_cfg.qos = p_cfg->qos;
  if (p_cfg->fcr_present) {
    // Only enhanced retransmission mode uses the time-outs the peer returns.
    if (p_cfg->fcr.mode == L2CAP_FCR_ERTM_MODE) {
      p_ccb->peer_cfg.fcr.rtrans_tout = p_cfg->fcr.rtrans_tout;
      p_ccb->peer_cfg.fcr.mon_tout = p_cfg->fcr.mon_tout;
    }
    // The smaller of the two windows counts: 10 asked and 6 granted allow 6 / 3 = 2 held
    // acknowledgements.
    const uint8_t win = p_cfg->fcr.tx_win_sz < p_ccb->our_cfg.fcr.tx_win_sz ? p_cfg->fcr.tx_win_sz
                                                                           : p_ccb->our_cfg.fcr.tx_win_sz;
    p_ccb->fcrb.max_held_acks = static_cast<uint8_t>(win / 3);
  }
}

// Picks the largest outgoing segment that fills whole baseband packets, with 10 bytes set aside
// for overhead.
void l2cu_adjust_out_mps(l2c_ccb* p_ccb) {
  const uint16_t packet_size = btm_get_max_packet_size(p_ccb->p_lcb->remote_bd_addr);
  // Guards the arithmetic below: a size of 10 would lead to a division by zero and a smaller one
  // would wrap around. The peer's MPS is then used unchanged.
  if (packet_size <= 10) {
    L2CAP_TRACE_ERROR("l2cu_adjust_out_mps bad packet size: %u  will use MPS: %u", packet_size,
                      p_ccb->peer_cfg.fcr.mps);
    p_ccb->tx_mps = p_ccb->peer_cfg.fcr.mps;
    return;
  }
  const uint16_t s = static_cast<uint16_t>(packet_size - 10);
  // An MPS smaller than one packet's room is taken as it is. A larger one is cut to a multiple of
  // that room: with packets of 1021 bytes the room is 1011, and an MPS of 4000 becomes 3 * 1011 =
  // 3033.
  if (p_ccb->peer_cfg.fcr.mps < s) p_ccb->tx_mps = p_ccb->peer_cfg.fcr.mps;
  else p_ccb->tx_mps = static_cast<uint16_t>(p_ccb->peer_cfg.fcr.mps / s * s);
}
