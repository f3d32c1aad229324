// L2CAP's links (paging with the role policy, incoming acceptance, the HCI
// connection events, the link timer, idle and post-bonding disconnection,
// ACL priority) and the transmit scheduler that shares the controller's
// ACL buffers among links and channels.
#include <cstring>

#include "kernel/byte_stream.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_dev.h"
#include "stack/btm/btm_inq.h"
#include "stack/btm/btm_pm.h"
#include "stack/btu/btu.h"
#include "stack/btu/hcimsgs.h"
#include "stack/l2cap/l2c_int.h"
#include "stack/l2cap/l2c_trace.h"
#include "main/zml_cfg.h"
#include "transport/hcisu.h"

// The start-up code's slave-exception list. A weak reference: the list
// lives with the daemon's start-up utilities, which test programs of this
// layer need not link; without them no peer is an exception.
BOOLEAN ksv_main_slave_exception(const BD_ADDR bd_addr) __attribute__((weak));

namespace {

// Made up on the host side when the page command finds no buffer: l2cu_create_conn_after_switch
// hands this status to the channels that wait for the link.
constexpr uint8_t HCI_ERR_MEMORY_FULL = 0x07;
constexpr uint8_t HCI_ERR_MAX_NUM_OF_CONNECTIONS = 0x09;
constexpr uint8_t HCI_ERR_CONNECTION_EXISTS = 0x0B;
constexpr uint8_t HCI_ERR_PEER_USER = 0x13;
constexpr uint8_t HCI_ERR_HOST_REJECT_RESOURCES = 0x14;
constexpr uint8_t HCI_ERR_HOST_REJECT_DEVICE = 0x15;



// Tests bit 5 of the first feature byte, which is role switch in the LMP feature mask. Without a
// feature mask the answer is no, so no switch is tried or allowed.
bool role_switch_supported() {
  const uint8_t* f = BTM_ReadLocalFeatures();
  return f && (f[0] & 0x20);
}

// One timer entry serves paging, idle, bonding and disconnection waits, so l2c_link_timeout has to
// tell from link_state and the channel list which wait has run out.
void start_link_timer(l2c_lcb* p_lcb, uint32_t secs) {
  btu_start_timer(&p_lcb->timer_entry, TLE_TYPE_L2CAP_LINK, secs);
}

// The 2 s send retry runs apart from the link timer, so it never shortens
// a ping's wait or stands in for the idle time-out.
void start_send_retry(l2c_lcb* p_lcb) {
  btu_start_timer(&p_lcb->send_retry_entry, TLE_TYPE_L2CAP_LINK, L2CAP_LINK_FLOW_CONTROL_TOUT);
}

// Every channel of the link gets the event; the next one is taken before
// each delivery so a channel released on the way does not end the round.
void each_ccb(l2c_lcb* p_lcb, uint16_t event, void* p_data) {
  for (l2c_ccb* p = p_lcb->ccb_queue.p_first_ccb; p;) {
    l2c_ccb* next = p->p_next_ccb;
    // The event may release channels and even the link block, which is why l2c_link_hci_conn_comp
    // looks at in_use and at the channel list again after the round.
    l2c_csm_execute(p, event, p_data);
    p = next;
  }
}

// A channel whose new segments come from pool 3 waits while that pool is
// more than 90 % used (segmentation would be refused there): other channels
// are served meanwhile.
bool fcr_tx_pool_short(const l2c_ccb* c) {
  return c->ertm_info.fcr_tx_pool_id == GKI_POOL_ID_3 && GKI_poolutilization(GKI_POOL_ID_3) > 90;
}

// Counts buffers queued on the link itself as well as those held by its channels.
// l2c_link_check_power_mode asks this first, so that a parked link with nothing queued is not
// woken.
bool has_xmit_data(l2c_lcb* p_lcb) {
  if (!GKI_queue_is_empty(&p_lcb->link_xmit_data_q)) return true;
  for (l2c_ccb* p = p_lcb->ccb_queue.p_first_ccb; p; p = p->p_next_ccb)
    if (!GKI_queue_is_empty(&p->xmit_hold_q)) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Paging.

BOOLEAN l2cu_create_conn(l2c_lcb* p_lcb) {
  // Before paging, looks for a link on which this side is slave and asks to become its master. The
  // new page then waits in LST_CONNECTING_WAIT_SWITCH until l2c_link_role_changed resumes it. If
  // no switch can be started, the page goes out at once.
  for (l2c_lcb& l : l2cb.lcb_pool) {
    if (!l.in_use || &l == p_lcb || l.link_role != HCI_ROLE_SLAVE) continue;
    const bool sco = btm_is_sco_active_by_bdaddr(l.remote_bd_addr);
    L2CAP_TRACE_DEBUG("l2cu_create_conn - btm_is_sco_active_by_bdaddr() is_sco_active = %s", sco ? "TRUE" : "FALSE");
    // A link that carries SCO keeps its role, since a role switch cannot be done under a SCO link.
    if (sco || !role_switch_supported()) continue;
    // Role and state are set before the switch is requested, so that a role change reported from
    // then on finds this link waiting. If the request is not started, the loop goes on and the
    // state is overwritten below.
    p_lcb->link_role = HCI_ROLE_MASTER;
    p_lcb->link_state = LST_CONNECTING_WAIT_SWITCH;
    if (BTM_SwitchRole(l.remote_bd_addr, HCI_ROLE_MASTER, nullptr) == 1) {
      start_link_timer(p_lcb, L2CAP_LINK_ROLE_SWITCH_TOUT);
      return TRUE;
    }
  }
  p_lcb->link_state = LST_NO_LINK;
  return l2cu_create_conn_after_switch(p_lcb);
}

BOOLEAN l2cu_create_conn_after_switch(l2c_lcb* p_lcb) {
  // Sends the page itself. A FALSE return means that the link block has been released, so a caller
  // must not use p_lcb without looking at in_use.
  const uint16_t num_acl = BTM_GetNumAclLinks();
  const uint8_t no_hi = l2cu_get_num_hi_priority() == 0;
  // Tells the controller whether the paged peer may ask to become master. With 2 links and
  // disallow_switch clear the answer is yes. With 3 links it is yes only while bonding and with no
  // high-priority link, because a switch would disturb that link's traffic.
  const bool allow = role_switch_supported() &&
                     ((num_acl < 3 && !l2cb.disallow_switch) || (p_lcb->is_bonding && no_hi));
  L2CAP_TRACE_DEBUG("l2cu_create_conn_after_switch :%d num_acl:%d no_hi: %d is_bonding:%d", allow, num_acl, no_hi,
                    p_lcb->is_bonding);
  p_lcb->link_state = LST_CONNECTING;
  // These defaults serve a peer that is not in the inquiry database. A database entry gives the
  // peer's real scan mode and clock offset, which shorten the page.
  uint8_t rep_mode = 1, scan_mode = 0;
  uint16_t clock_offset = 0;
  if (tBTM_INQ_INFO* inq = BTM_InqDbRead(p_lcb->remote_bd_addr)) {
    rep_mode = inq->results.page_scan_rep_mode;
    scan_mode = inq->results.page_scan_mode;
    clock_offset = inq->results.clock_offset;
  }
  if (!btsnd_hcic_create_conn(p_lcb->remote_bd_addr, 0x0018, rep_mode, scan_mode, clock_offset, allow ? 1 : 0)) {
    L2CAP_TRACE_ERROR("L2CAP - no buffer for l2cu_create_conn");
    // Channels waiting for this page (one opened while the old link went
    // down) hear that it failed before the link block goes.
    l2c_conn_info ci{};
    bdcpy(ci.bd_addr, p_lcb->remote_bd_addr);
    ci.status = HCI_ERR_MEMORY_FULL;
    for (l2c_ccb* p = p_lcb->ccb_queue.p_first_ccb; p;) {
      l2c_ccb* next = p->p_next_ccb;
      // Only channels with dynamically assigned identifiers get the negative confirmation; those
      // below L2CAP_BASE_APPL_CID are passed over.
      if (p->local_cid >= L2CAP_BASE_APPL_CID) l2c_csm_execute(p, L2CEVT_LP_CONNECT_CFM_NEG, &ci);
      p = next;
    }
    // The events above may already have released the block along with its last channel; the test
    // keeps it from being released twice.
    if (p_lcb->in_use) l2cu_release_lcb(p_lcb);
    return FALSE;
  }
  btm_acl_update_busy_level(BTM_BLI_PAGE_EVT);
  // Bounds the wait for the connection event. On expiry l2c_link_timeout tells the channels and
  // releases the block.
  start_link_timer(p_lcb, L2CAP_LINK_CONNECT_TOUT);
  return TRUE;
}

// ---------------------------------------------------------------------------
// HCI connection events.

BOOLEAN l2c_link_hci_conn_req(const BD_ADDR bd_addr) {
  // Decides on a peer's request to connect. TRUE means that it was accepted and that a block in
  // LST_CONNECTING waits for l2c_link_hci_conn_comp.
  l2c_lcb* p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr);
  if (p_lcb) {
    // Both sides are connecting to each other, or this side's page is on hold. The peer's request
    // is accepted on the existing block, so the channels waiting there use the link that the peer
    // opens.
    if (p_lcb->link_state == LST_CONNECTING || p_lcb->link_state == LST_CONNECT_HOLDING) {
      // The paging side starts as master, so accepting as slave needs no switch. Another role is
      // asked for only when the peer is known to support switching.
      const uint8_t role = btm_dev_support_switch(bd_addr) ? l2cb.desire_role : HCI_ROLE_SLAVE;
      p_lcb->link_role = role;
      btsnd_hcic_accept_conn(bd_addr, role);
      p_lcb->link_state = LST_CONNECTING;
      return TRUE;
    }
    // The old link's block is still in use for this address, so a new link cannot take it over
    // until the disconnection is complete.
    if (p_lcb->link_state == LST_DISCONNECTING) btsnd_hcic_reject_conn(bd_addr, HCI_ERR_HOST_REJECT_DEVICE);
    else L2CAP_TRACE_ERROR("L2CAP got conn_req while connected");
    return FALSE;
  }
  bool other = false;
  // This scan has to run before the allocation below, or the new block would count itself as
  // another link.
  for (l2c_lcb& l : l2cb.lcb_pool)
    if (l.in_use) other = true;
  p_lcb = l2cu_allocate_lcb(bd_addr, FALSE);
  if (!p_lcb) {
    btsnd_hcic_reject_conn(bd_addr, HCI_ERR_HOST_REJECT_RESOURCES);
    L2CAP_TRACE_ERROR("L2CAP failed to allocate LCB");
    return FALSE;
  }
  // With another link in use this side asks to be master, so that it need not be slave in one
  // piconet while it serves another. As the first link, it takes the desired role if the peer can
  // switch, otherwise slave.
  uint8_t role = other ? HCI_ROLE_MASTER : (btm_dev_support_switch(bd_addr) ? l2cb.desire_role : HCI_ROLE_SLAVE);
  // The function's address is tested first because an unlinked weak function is a null pointer,
  // and calling it would crash.
  if (ksv_main_slave_exception && ksv_main_slave_exception(bd_addr)) role = HCI_ROLE_MASTER;
  p_lcb->link_role = role;
  btsnd_hcic_accept_conn(bd_addr, role);
  p_lcb->link_state = LST_CONNECTING;
  start_link_timer(p_lcb, L2CAP_LINK_CONNECT_TOUT);
  return TRUE;
}

BOOLEAN l2c_link_hci_conn_comp(uint8_t status, uint16_t handle, const uint8_t* p_bda) {
  // Matches the result to a block by address. On success it brings the link up and confirms the
  // channels; on failure it holds the page, repeats it, or releases the block. The busy level
  // raised when the page was sent is lowered first, whatever the outcome.
  btm_acl_update_busy_level(BTM_BLI_PAGE_DONE_EVT);
  l2c_lcb* p_lcb = p_bda ? l2cu_find_lcb_by_bd_addr(p_bda) : nullptr;
  if (!p_lcb && status == 0 && p_bda) {
    // A link L2CAP neither paged nor accepted (the device manager paged it,
    // or the controller accepted it on its own) still carries channels: it
    // gets a block, master when this side paged the peer, else slave.
    p_lcb = l2cu_allocate_lcb(p_bda, FALSE);
    if (p_lcb) {
      p_lcb->link_role = bdcmp(btm_cb.connecting_bda, p_bda) == 0 ? HCI_ROLE_MASTER : HCI_ROLE_SLAVE;
      p_lcb->link_state = LST_CONNECTING;
    } else {
      // No block is free, so L2CAP cannot use the link, but the device manager still has to learn
      // of it and its handle.
      btm_acl_created(p_bda, nullptr, nullptr, handle, HCI_ROLE_SLAVE);
    }
  }
  if (!p_lcb) {
    L2CAP_TRACE_WARNING("L2CAP got conn_comp for unknown BD_ADDR");
    return FALSE;
  }
  if (p_lcb->link_state != LST_CONNECTING) {
    L2CAP_TRACE_ERROR("L2CAP got conn_comp in bad state: %d  status: 0x%d", p_lcb->link_state, status);
    // A failure for an address whose link is up (status 0x0B, connection
    // exists, for one) is about another attempt: the live link stays.
    if (status != 0 && p_lcb->link_state != LST_CONNECTED && p_lcb->link_state != LST_DISCONNECTING)
      l2c_link_hci_disc_comp(p_lcb->handle, status);
    return FALSE;
  }
  GKI_disable();
  p_lcb->handle = handle;
  GKI_enable();
  l2c_conn_info ci{};
  bdcpy(ci.bd_addr, p_lcb->remote_bd_addr);
  ci.status = status;
  if (status == 0) {
    p_lcb->link_state = LST_CONNECTED;
    l2cu_send_peer_info_req(p_lcb, L2CAP_EXTENDED_FEATURES_INFO_TYPE);
    btm_acl_created(p_lcb->remote_bd_addr, nullptr, nullptr, handle, p_lcb->link_role);
    // A link made only for bonding has no channels, and the call starts its own link timer.
    // Returning here keeps the stop below from cancelling that timer. With channels present the
    // call returns FALSE, having cleared is_bonding, and the link goes on as an ordinary one.
    if (p_lcb->is_bonding && l2cu_start_post_bond_timer(handle)) return TRUE;
    l2c_process_held_packets(FALSE);
    // Stopped before the channels are told, so that a link timer started while they handle the
    // event is not cancelled.
    btu_stop_timer(&p_lcb->timer_entry);
    each_ccb(p_lcb, L2CEVT_LP_CONNECT_CFM, &ci);
    if (!p_lcb->in_use) return TRUE;
    // A ping asked for before the link was up is sent now. Its reply has a timer of its own, apart
    // from the link timer.
    if (p_lcb->p_echo_rsp_cb) {
      l2cu_send_peer_echo_req(p_lcb, nullptr, 0);
      btu_start_timer(&p_lcb->echo_timer_entry, TLE_TYPE_L2CAP_LINK, L2CAP_ECHO_RSP_TOUT);
    }
    // A link that nobody uses must not stay up for good: on expiry l2c_link_timeout finds it
    // connected without channels and disconnects it.
    if (!p_lcb->ccb_queue.p_first_ccb) start_link_timer(p_lcb, L2CAP_LINK_CONNECT_TOUT);
    return TRUE;
  }
  // The controller is full, but a link seems about to go down. The page is put on hold rather than
  // failed, and l2c_link_hci_disc_comp starts it again.
  if (status == HCI_ERR_MAX_NUM_OF_CONNECTIONS && l2cu_lcb_disconnecting()) {
    GKI_disable();
    // Connection handles have 12 bits, so 0xFFFF matches no real link when a block is looked up by
    // handle.
    p_lcb->handle = 0xFFFF;
    GKI_enable();
    p_lcb->link_state = LST_CONNECT_HOLDING;
    return TRUE;
  }
  p_lcb->link_state = LST_DISCONNECTING;
  each_ccb(p_lcb, L2CEVT_LP_CONNECT_CFM_NEG, &ci);
  // Channels may outlast the negative confirmation. With none left the block goes. If the
  // connection already exists, the block returns to LST_CONNECTING for that link's own completion
  // event. For other failures the peer is paged again.
  if (!p_lcb->ccb_queue.p_first_ccb) {
    l2cu_release_lcb(p_lcb);
  } else if (status == HCI_ERR_CONNECTION_EXISTS) {
    p_lcb->link_state = LST_CONNECTING;
  } else {
    l2cu_create_conn(p_lcb);
  }
  return TRUE;
}

BOOLEAN l2c_link_hci_disc_comp(uint16_t handle, uint8_t reason) {
  // Ends a link. Its channels hear of it, and the block is released unless channels remain that
  // want a new link, in which case the same block is used to page again.
  l2c_lcb* p_lcb = l2cu_find_lcb_by_handle(handle);
  BOOLEAN status = TRUE;
  if (!p_lcb) {
    status = FALSE;
  } else {
    // A stored reason of 0x0E is kept; any other is replaced by the latest one.
    if (btm_cb.acl_disc_reason != 0x0E) btm_cb.acl_disc_reason = reason;
    p_lcb->link_state = LST_DISCONNECTING;
    uint8_t r = reason;
    for (l2c_ccb* p = p_lcb->ccb_queue.p_first_ccb; p;) {
      l2c_ccb* next = p->p_next_ccb;
      // The pending channel was opened while the old link was going down. It is waiting for the
      // next link, so it must not hear that this one ended.
      if (p != p_lcb->p_pending_ccb) l2c_csm_execute(p, L2CEVT_LP_DISCONNECT_IND, &r);
      p = next;
    }
    btm_sco_acl_removed(p_lcb->remote_bd_addr);
    if (p_lcb->ccb_queue.p_first_ccb) {
      for (int i = 0; i < L2CAP_NUM_FIXED_CHNLS; ++i) {
        // Fixed channels belong to the old link: their users are told that it is down and their
        // blocks are released, so that the new link starts without them.
        if (l2c_ccb* f = p_lcb->p_fixed_ccbs[i]) {
          if (l2cb.fixed_reg[i].link_cb) l2cb.fixed_reg[i].link_cb(p_lcb->remote_bd_addr, FALSE, 0);
          l2cu_release_ccb(f);
          p_lcb->p_fixed_ccbs[i] = nullptr;
        }
      }
      L2CAP_TRACE_DEBUG("l2c_link_hci_disc_comp: Restarting pending ACL request");
      // The old link is gone: its handle and what was queued for it go.
      btm_acl_removed(p_lcb->remote_bd_addr);
      GKI_disable();
      p_lcb->handle = 0xFFFF;
      GKI_enable();
      while (!GKI_queue_is_empty(&p_lcb->link_xmit_data_q)) GKI_freebuf(GKI_dequeue(&p_lcb->link_xmit_data_q));
      // Done before the new page, so that the controller buffers held by the old handle count as
      // free again and the new link starts with no unacknowledged packets.
      l2c_link_return_unacked(p_lcb);
      // The rest of a partly sent packet comes back under the old handle, which no longer finds
      // this block, so l2c_link_segments_xmitted would not clear the flag. Left set, it would stop
      // the new link from sending.
      p_lcb->partial_segment_being_sent = FALSE;
      p_lcb->w4_info_rsp = FALSE;
      btu_stop_timer(&p_lcb->info_timer_entry);
      // TRUE means that the block lives on for the new page, so the release further down must be
      // skipped.
      if (l2cu_create_conn(p_lcb)) {
        p_lcb->p_pending_ccb = nullptr;
        return TRUE;
      }
      // The failed page may already have released the block; forgetting the pointer prevents a
      // second release below.
      if (!p_lcb->in_use) {
        p_lcb = nullptr;
      }
    }
    if (p_lcb) {
      p_lcb->p_pending_ccb = nullptr;
      l2cu_release_lcb(p_lcb);
    }
  }
  // The ended link may have freed a place in the controller, so one page held back by the
  // connection limit is tried again. This happens for an unknown handle too.
  if (l2c_lcb* hold = l2cu_find_lcb_by_state(LST_CONNECT_HOLDING)) l2cu_create_conn(hold);
  return status;
}

void l2c_link_role_changed(const uint8_t* bd_addr, uint8_t new_role, uint8_t hci_status) {
  // The address may be null, when the event names no link; the pages that wait for a switch are
  // resumed all the same.
  if (bd_addr) {
    if (l2c_lcb* p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr)) {
      p_lcb->link_role = new_role;
      // The priority is repeated only after a switch that succeeded. The TRUE argument sends the
      // stored value again without changing it.
      if (hci_status == 0) l2cu_set_acl_priority(bd_addr, p_lcb->acl_priority, TRUE);
    }
  }
  // Waiting pages go out whether the switch succeeded or failed, so a refusal cannot stall them.
  // The second half of paging is called directly, which avoids asking for yet another switch.
  for (l2c_lcb& l : l2cb.lcb_pool)
    if (l.in_use && l.link_state == LST_CONNECTING_WAIT_SWITCH) l2cu_create_conn_after_switch(&l);
}

void l2c_pin_code_request(const BD_ADDR bd_addr) {
  l2c_lcb* p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr);
  // Entering a PIN takes time. On a link without channels the timer is restarted with the extended
  // value, so that l2c_link_timeout does not take the link down during pairing.
  if (p_lcb && !p_lcb->ccb_queue.p_first_ccb) start_link_timer(p_lcb, L2CAP_LINK_CONNECT_TOUT_EXT);
}

void l2c_link_hci_qos_violation(uint16_t handle) {
  l2c_lcb* p_lcb = l2cu_find_lcb_by_handle(handle);
  if (!p_lcb) return;
  for (l2c_ccb* p = p_lcb->ccb_queue.p_first_ccb; p;) {
    l2c_ccb* next = p->p_next_ccb;
    // Only channels whose owner registered a violation callback get the event.
    if (p->p_rcb && p->p_rcb->api.qos_violation_ind) l2c_csm_execute(p, L2CEVT_LP_QOS_VIOLATION_IND, nullptr);
    p = next;
  }
}

// ---------------------------------------------------------------------------
// Link timer, idle and bonding.

void l2c_link_timeout(l2c_lcb* p_lcb) {
  L2CAP_TRACE_EVENT("L2CAP - l2c_link_timeout() link state %d first CCB %p is_bonding:%d", p_lcb->link_state,
                    static_cast<void*>(p_lcb->ccb_queue.p_first_ccb), p_lcb->is_bonding);
  const uint8_t st = p_lcb->link_state;
  // The link did not come up, or its disconnection was not reported, in time. The pending channel
  // is told along with the others and the block is released without waiting for the controller.
  if (st == LST_CONNECT_HOLDING || st == LST_CONNECTING_WAIT_SWITCH || st == LST_CONNECTING ||
      st == LST_DISCONNECTING) {
    p_lcb->p_pending_ccb = nullptr;
    each_ccb(p_lcb, L2CEVT_LP_DISCONNECT_IND, nullptr);
    l2cu_release_lcb(p_lcb);
    return;
  }
  if (st != LST_CONNECTED) return;
  // With channels on a live link, expiry is no reason to disconnect; it only gives the scheduler
  // another chance to send.
  if (p_lcb->ccb_queue.p_first_ccb) {
    l2c_link_check_send_pkts(p_lcb, nullptr, nullptr);
    return;
  }
  // The result steers the next step: 0 and 1 count as disconnecting, 1 with a timer to guard the
  // wait, and 2 leaves the link alone. Other values mean that nothing was started. The least form
  // in l2c_least.cpp gives 1 when the command was sent and 3 when it was not.
  const uint8_t rc = btm_sec_disconnect(p_lcb->handle, HCI_ERR_PEER_USER);
  if (rc == 0) {
    p_lcb->link_state = LST_DISCONNECTING;
  } else if (rc == 1) {
    p_lcb->link_state = LST_DISCONNECTING;
    // If the disconnection event does not come, this expiry finds LST_DISCONNECTING and releases
    // the block.
    start_link_timer(p_lcb, L2CAP_LINK_DISCONNECT_TOUT);
  } else if (rc == 2) {
    // The security manager disconnects after pairing.
  } else if (p_lcb->is_bonding && btsnd_hcic_disconnect(p_lcb->handle, HCI_ERR_PEER_USER)) {
    p_lcb->link_state = LST_DISCONNECTING;
    start_link_timer(p_lcb, L2CAP_LINK_DISCONNECT_TOUT);
  } else {
    // The link stays connected, so the next expiry comes back here and tries the disconnection
    // again.
    start_link_timer(p_lcb, L2CAP_LINK_FLOW_CONTROL_TOUT);
  }
}

void l2c_link_echo_timeout(l2c_lcb* p_lcb) {
  tL2CA_ECHO_RSP_CB cb = p_lcb->p_echo_rsp_cb;
  // No callback means that no ping is waiting, so the expiry has no effect on the link.
  if (!cb) return;
  // Cleared before the call, so that the callback may set up a new ping without having it wiped
  // out afterwards.
  p_lcb->p_echo_rsp_cb = nullptr;
  L2CAP_TRACE_EVENT("L2CAP - ping timeout");
  cb(L2CAP_PING_RESULT_NO_RESP);
  // A peer that does not answer a ping is taken as gone, so the channels are told that the link is
  // lost.
  each_ccb(p_lcb, L2CEVT_LP_DISCONNECT_IND, nullptr);
  // Without channels the link goes as on its own timer's expiry.
  if (p_lcb->in_use && p_lcb->link_state == LST_CONNECTED && !p_lcb->ccb_queue.p_first_ccb) l2c_link_timeout(p_lcb);
}

void l2c_link_send_retry_timeout(l2c_lcb* p_lcb) {
  if (p_lcb->link_state == LST_CONNECTED) l2c_link_check_send_pkts(p_lcb, nullptr, nullptr);
}

void l2cu_no_dynamic_ccbs(l2c_lcb* p_lcb) {
  // Decides how long a link may stay once its dynamic channels are gone. The longest wish wins:
  // with a link value of 4 and fixed channels asking for 0 and 30, the link is kept for 30
  // seconds.
  uint16_t tout = p_lcb->idle_timeout;
  for (l2c_ccb* f : p_lcb->p_fixed_ccbs)
    if (f && f->fixed_chnl_idle_tout > tout) tout = f->fixed_chnl_idle_tout;
  // While bonding, the link is left to l2cu_start_post_bond_timer and the security manager, so
  // that pairing is not cut off by the idle time-out.
  if (p_lcb->is_bonding) return;
  if (tout == 0) {
    L2CAP_TRACE_DEBUG("l2cu_no_dynamic_ccbs() IDLE timer 0, disconnecting link");
    const uint8_t rc = btm_sec_disconnect(p_lcb->handle, HCI_ERR_PEER_USER);
    if (rc == 0) {
      p_lcb->link_state = LST_DISCONNECTING;
      btu_stop_timer(&p_lcb->timer_entry);
    } else if (rc == 1) {
      p_lcb->link_state = LST_DISCONNECTING;
      start_link_timer(p_lcb, L2CAP_LINK_DISCONNECT_TOUT);
    } else {
      // The disconnection could not be started. The short timer leads to l2c_link_timeout, which
      // tries again if there are still no channels.
      start_link_timer(p_lcb, L2CAP_LINK_FLOW_CONTROL_TOUT);
    }
  } else if (tout == L2CAP_NO_IDLE_TIMEOUT) {
    btu_stop_timer(&p_lcb->timer_entry);
  } else {
    L2CAP_TRACE_DEBUG("l2cu_no_dynamic_ccbs() starting IDLE timeout: %d", tout);
    start_link_timer(p_lcb, tout);
  }
}

BOOLEAN l2cu_start_post_bond_timer(uint16_t handle) {
  // Returns TRUE when it has taken charge of the link timer, which tells l2c_link_hci_conn_comp to
  // leave that timer alone. The bonding flag is cleared for a known handle even when the answer is
  // FALSE.
  l2c_lcb* p_lcb = l2cu_find_lcb_by_handle(handle);
  if (!p_lcb) return FALSE;
  p_lcb->is_bonding = FALSE;
  // The range test depends on the order of the link states in their enumeration; a state added or
  // moved there changes which links pass.
  if (p_lcb->ccb_queue.p_first_ccb || p_lcb->link_state < LST_CONNECTING || p_lcb->link_state > LST_DISCONNECTING)
    return FALSE;
  // A non-zero idle time-out keeps the link for L2CAP_BONDING_TIMEOUT, so a channel opened soon
  // after pairing can use it. With zero the link is disconnected at once.
  if (p_lcb->idle_timeout) {
    start_link_timer(p_lcb, L2CAP_BONDING_TIMEOUT);
    return TRUE;
  }
  if (btsnd_hcic_disconnect(p_lcb->handle, HCI_ERR_PEER_USER)) {
    p_lcb->link_state = LST_DISCONNECTING;
    start_link_timer(p_lcb, L2CAP_LINK_DISCONNECT_TOUT);
  } else {
    start_link_timer(p_lcb, L2CAP_LINK_FLOW_CONTROL_TOUT);
  }
  return TRUE;
}

void l2cu_update_lcb_4_bonding(const BD_ADDR p_bd_addr, BOOLEAN is_bonding) {
  if (l2c_lcb* p_lcb = l2cu_find_lcb_by_bd_addr(p_bd_addr)) {
    L2CAP_TRACE_DEBUG("l2cu_update_lcb_4_bonding  BDA: %08x%04x is_bonding: %d",
                      (p_bd_addr[0] << 24) + (p_bd_addr[1] << 16) + (p_bd_addr[2] << 8) + p_bd_addr[3],
                      (p_bd_addr[4] << 8) + p_bd_addr[5], is_bonding);
    // The flag reaches into several decisions: it can allow a role switch when paging with three
    // or more links, it suspends the idle time-out, and it permits a direct disconnection in
    // l2c_link_timeout.
    p_lcb->is_bonding = is_bonding;
  }
}

BOOLEAN l2cu_lcb_disconnecting() {
  for (l2c_lcb& l : l2cb.lcb_pool) {
    if (!l.in_use) continue;
    l2c_ccb* first = l.ccb_queue.p_first_ccb;
    // A link without channels counts as going down, since nothing keeps it up. So does a link
    // whose one channel only awaits the answer to its disconnect request.
    if (!first || l.link_state == LST_DISCONNECTING) return TRUE;
    if (first == l.ccb_queue.p_last_ccb && first->chnl_state == CST_W4_L2CAP_DISCONNECT_RSP) return TRUE;
  }
  return FALSE;
}

uint8_t l2cu_get_num_hi_priority() {
  uint8_t n = 0;
  for (l2c_lcb& l : l2cb.lcb_pool)
    if (l.in_use && l.acl_priority == L2CAP_PRIORITY_HIGH) ++n;
  return n;
}

// The vendor command that tells the controller of a link's priority is for
// the controller maker's own controllers only: those that report the
// maker's company identifier (the company_id setting). On any other
// controller only the priority itself is kept (it steers the quota split).
namespace {
constexpr uint16_t HCI_VSC_SET_ACL_PRIORITY = 0xFC57;

bool makers_controller() { return btm_cb.devcb.local_version.manufacturer == zml_cfg_get_company_id(); }
}  // namespace

BOOLEAN l2cu_set_acl_priority(const BD_ADDR bd_addr, uint8_t priority, BOOLEAN reset_after_rs) {
  // With reset_after_rs set, the priority argument is ignored and the stored priority is sent
  // again. Otherwise a new priority is sent, stored and worked into the quotas.
  const bool v3 = btm_cb.devcb.local_version.hci_version == 3;
  l2c_lcb* p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr);
  if (!p_lcb) {
    L2CAP_TRACE_WARNING("L2CAP - no LCB for L2CA_SetAclPriority");
    // With hci_version 3 the command names the one favoured handle, so 0xFFFF can clear it without
    // a link. The other form needs a handle, and there is none here.
    if (makers_controller() && v3) {
      static constexpr uint8_t kNone[2] = {0xFF, 0xFF};
      BTM_VendorSpecificCommand(HCI_VSC_SET_ACL_PRIORITY, sizeof(kNone), kNone, nullptr);
    }
    return FALSE;
  }
  if (makers_controller()) {
    // After a role switch only a high-priority link is told again.
    if (reset_after_rs) {
      if (p_lcb->acl_priority != L2CAP_PRIORITY_HIGH) return TRUE;
    } else if (priority == p_lcb->acl_priority) {
      return TRUE;
    }
    const bool high = (reset_after_rs ? p_lcb->acl_priority : priority) == L2CAP_PRIORITY_HIGH;
    uint8_t params[3];
    zml::ByteWriter w(params, sizeof(params));
    if (v3) {
      // For handle 0x000B, raising the priority sends 0B 00 in this form and 0B 00 FF in the
      // other. Lowering it sends FF FF here and 0B 00 00 there.
      w.le16(high ? p_lcb->handle : 0xFFFF);
    } else {
      w.le16(p_lcb->handle);
      w.u8(high ? 0xFF : 0x00);
    }
    BTM_VendorSpecificCommand(HCI_VSC_SET_ACL_PRIORITY, static_cast<uint8_t>(w.written()), params, nullptr);
  } else if (reset_after_rs) {
    return TRUE;
  }
  // The quotas depend on how many links have high priority, so they are shared out again only when
  // the priority really changes. A role switch leaves them as they are.
  if (!reset_after_rs && priority != p_lcb->acl_priority) {
    p_lcb->acl_priority = priority;
    l2c_link_adjust_allocation();
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Quotas.

void l2c_link_adjust_allocation() {
  // Shares the controller's buffers among the links. High-priority links get up to 4 each, and the
  // others divide the rest. If there are fewer left than links, those links get quota 0 and send
  // by round robin under a common limit.
  if (l2cb.num_links_active == 0) {
    l2cb.round_robin_quota = 0;
    l2cb.round_robin_unacked = 0;
    return;
  }
  uint16_t hi = 0, lo = 0;
  for (l2c_lcb& l : l2cb.lcb_pool) {
    if (!l.in_use) continue;
    if (l.acl_priority == L2CAP_PRIORITY_HIGH) ++hi;
    else ++lo;
  }
  // A controller that reports too few buffers (even none) must not drive
  // the per-link quota below zero.
  uint16_t qq = 4;
  while (qq > 0 && l2cb.num_lm_acl_bufs < hi * qq + (lo > 0 ? 1 : 0)) --qq;
  // With 8 buffers, 2 high and 3 low links, 4 each would leave none for the low ones, so qq drops
  // to 3 and 2 buffers remain. These are too few for 3 links, so round_robin_quota becomes 2.
  const int rest = int{l2cb.num_lm_acl_bufs} - hi * qq;
  const uint16_t low = rest > 0 ? static_cast<uint16_t>(rest) : 1;
  uint16_t share = 0, extra = 0;
  if (low < lo) {
    l2cb.round_robin_quota = low;
  } else {
    l2cb.round_robin_quota = 0;
    l2cb.round_robin_unacked = 0;
    if (lo) {
      // With 10 buffers, 1 high and 4 low links, 6 remain: the share is 1 with 2 extra, and the
      // low links get 2, 2, 1 and 1.
      share = static_cast<uint16_t>(low / lo);
      extra = static_cast<uint16_t>(low % lo);
    }
  }
  L2CAP_TRACE_EVENT("l2c_link_adjust_allocation  num_hipri: %u  num_lowpri: %u  low_quota: %u  round_robin_quota: %u  "
                    "qq: %u",
                    hi, lo, low, l2cb.round_robin_quota, qq);
  for (l2c_lcb& l : l2cb.lcb_pool) {
    if (!l.in_use) continue;
    const uint16_t old = l.link_xmit_quota;
    if (l.acl_priority == L2CAP_PRIORITY_HIGH) {
      l.link_xmit_quota = qq;
    } else if (low < lo) {
      l.link_xmit_quota = 0;
    } else {
      l.link_xmit_quota = static_cast<uint16_t>(share + (extra ? 1 : 0));
      if (extra) --extra;
    }
    // The link moves from its own quota into round robin, so the packets it still has in the
    // controller join the common count. Their completions will be subtracted from that count.
    if (old > 0 && l.link_xmit_quota == 0) l2cb.round_robin_unacked += l.sent_not_acked;
    L2CAP_TRACE_EVENT("l2c_link_adjust_allocation LCB %d   Priority: %d  XmitQuota: %d",
                      static_cast<int>(&l - l2cb.lcb_pool), l.acl_priority, l.link_xmit_quota);
    L2CAP_TRACE_EVENT("        SentNotAcked: %d  RRUnacked: %d", l.sent_not_acked, l2cb.round_robin_unacked);
    // A link that has gained room is started through the retry timer; nothing is sent while the
    // quotas are still being set.
    if (l.link_state == LST_CONNECTED && !GKI_queue_is_empty(&l.link_xmit_data_q) &&
        l.sent_not_acked < l.link_xmit_quota)
      start_send_retry(&l);
  }
}

void l2c_link_return_unacked(l2c_lcb* p_lcb) {
  // Core v2.1 + EDR, Vol 2, Part E, 4.3: after Disconnection Complete the
  // host takes every packet of the handle as flushed, without a Number Of
  // Completed Packets for it.
  const uint16_t n = p_lcb->sent_not_acked;
  p_lcb->sent_not_acked = 0;
  if (n == 0) return;
  // The sum is made in 32 bits so that it cannot wrap before it is capped. With 6 free, 3 returned
  // and 8 buffers in all, the window becomes 8, not 9.
  uint32_t window = uint32_t{l2cb.controller_xmit_window} + n;
  if (l2cb.num_lm_acl_bufs && window > l2cb.num_lm_acl_bufs) window = l2cb.num_lm_acl_bufs;
  l2cb.controller_xmit_window = static_cast<uint16_t>(window);
  // Packets of a link without its own quota were counted in the common total too, so they leave it
  // here, down to zero at the lowest.
  if (p_lcb->link_xmit_quota == 0)
    l2cb.round_robin_unacked = static_cast<uint16_t>(l2cb.round_robin_unacked > n ? l2cb.round_robin_unacked - n : 0);
  L2CAP_TRACE_DEBUG("L2CAP - link 0x%x down with %u unacknowledged: TotalWin=%d", p_lcb->handle, n,
                    l2cb.controller_xmit_window);
}

void l2c_link_adjust_chnl_allocation() {
  // Sets how many buffers each channel may queue before it counts as congested. Every pool is
  // divided in proportion to the data rates of the channels that draw on it, after the buffers
  // needed for retransmission windows have been set aside.
  uint32_t weight[GKI_NUM_TOTAL_BUF_POOLS] = {};
  uint32_t reserved[GKI_NUM_TOTAL_BUF_POOLS] = {};
  // A pool number out of range is counted under pool 3, which keeps the array index within bounds.
  auto pool = [](uint8_t id) { return id < GKI_NUM_TOTAL_BUF_POOLS ? id : GKI_POOL_ID_3; };
  for (l2c_ccb& c : l2cb.ccb_pool) {
    if (!c.in_use) continue;
    if (c.peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE) {
      weight[GKI_POOL_ID_3] += c.tx_data_rate + c.rx_data_rate;
    } else {
      weight[pool(c.ertm_info.user_tx_pool_id)] += c.tx_data_rate;
      weight[pool(c.ertm_info.user_rx_pool_id)] += c.rx_data_rate;
      if (c.ertm_info.fcr_tx_pool_id == GKI_POOL_ID_3) reserved[GKI_POOL_ID_3] += c.peer_cfg.fcr.tx_win_sz;
      if (c.ertm_info.fcr_rx_pool_id == GKI_POOL_ID_3) reserved[GKI_POOL_ID_3] += c.peer_cfg.fcr.tx_win_sz;
    }
  }
  uint32_t share[GKI_NUM_TOTAL_BUF_POOLS] = {};
  for (uint8_t p = 0; p < GKI_NUM_TOTAL_BUF_POOLS; ++p) {
    // A pool without weight is skipped, which also avoids dividing by zero.
    if (weight[p] == 0) continue;
    const uint32_t count = GKI_poolcount(p);
    // With 100 buffers, 20 reserved and a weight of 8, the share is 80 / 8 + 1 = 11, so a channel
    // with transmit rate 2 may queue 22. If the reserve uses up the pool the share is 1; the test
    // also keeps the unsigned subtraction from wrapping.
    share[p] = reserved[p] < count ? (count - reserved[p]) / weight[p] + 1 : 1;
    L2CAP_TRACE_EVENT("POOL ID:%d, GKI_poolcount = %u, reserved_buff = %u, weighted_chnls = %u, "
                      "quota_per_weighted_chnls = %u",
                      p, count, reserved[p], weight[p], share[p]);
  }
  for (l2c_ccb& c : l2cb.ccb_pool) {
    if (!c.in_use) continue;
    if (c.peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE) {
      c.buff_quota = static_cast<uint16_t>(c.tx_data_rate * share[GKI_POOL_ID_3]);
      L2CAP_TRACE_EVENT("CID:0x%04x Priority:%u TxDataRate:%u Quota:%u", c.local_cid, c.ccb_priority, c.tx_data_rate,
                        c.buff_quota);
    } else {
      c.buff_quota = static_cast<uint16_t>(c.tx_data_rate * share[pool(c.ertm_info.user_tx_pool_id)]);
    }
    // A changed quota can start or end congestion without any change in the queue, so each channel
    // is checked at once.
    l2cu_check_channel_congestion(&c);
  }
}

// ---------------------------------------------------------------------------
// Transmit scheduling.

void l2c_enqueue_peer_data(l2c_ccb* p_ccb, BT_HDR* p_buf) {
  // Takes over the buffer and only queues it; sending is left to l2c_link_check_send_pkts. Basic
  // mode gets its header here, while in the other modes the segments are built when they are about
  // to be sent.
  if (p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE) {
    p_buf->event = p_ccb->local_cid;
    // Room for the basic header and, before it, the ACL header.
    if (p_buf->offset < L2CAP_PKT_OVERHEAD + L2CAP_ACL_HDR_LEN) {
      L2CAP_TRACE_ERROR("L2CAP - CID: 0x%04x  no room for the header, offset %u", p_ccb->local_cid, p_buf->offset);
      GKI_freebuf(p_buf);
      return;
    }
    p_buf->offset = static_cast<uint16_t>(p_buf->offset - L2CAP_PKT_OVERHEAD);
    uint8_t* p = bt_hdr_payload(p_buf);
    zml::ByteWriter w(p, L2CAP_PKT_OVERHEAD);
    // The length is written before len grows, because the L2CAP length field leaves out the
    // header. A payload of 100 bytes is announced as 100 while the buffer then holds 104.
    w.le16(p_buf->len);
    w.le16(p_ccb->remote_cid);
    p_buf->len = static_cast<uint16_t>(p_buf->len + L2CAP_PKT_OVERHEAD);
  } else {
    p_buf->event = 0;
  }
  GKI_enqueue(&p_ccb->xmit_hold_q, p_buf);
  l2cu_check_channel_congestion(p_ccb);
  l2c_lcb* p_lcb = p_ccb->p_lcb;
  if (p_lcb) {
    // A lower number is a higher priority. Data for such a channel takes over the turn at once,
    // provided that its priority has service quota left.
    if (p_ccb->ccb_priority < p_lcb->rr_pri && p_lcb->rr_serv[p_ccb->ccb_priority].quota > 0)
      p_lcb->rr_pri = p_ccb->ccb_priority;
    if (p_lcb->link_xmit_quota == 0) l2cb.check_round_robin = TRUE;
  }
}

void l2cu_check_channel_congestion(l2c_ccb* p_ccb) {
  // A quota of 0 switches congestion reports off for the channel.
  if (!p_ccb->p_rcb || p_ccb->buff_quota == 0) return;
  const uint16_t q = p_ccb->xmit_hold_q.count;
  tL2CA_CONGESTION_STATUS_CB cb = p_ccb->p_rcb->api.congestion_status;
  // The two limits lie apart so that the state does not flicker. With a quota of 10, congestion is
  // reported at 11 queued buffers and lifted only at 5.
  if (!p_ccb->cong_sent && q > p_ccb->buff_quota) {
    p_ccb->cong_sent = TRUE;
    if (cb) cb(p_ccb->local_cid, TRUE);
  } else if (p_ccb->cong_sent && q <= p_ccb->buff_quota / 2) {
    p_ccb->cong_sent = FALSE;
    if (cb) {
      // Owners tend to write again from this callback. While the flag is set,
      // l2c_link_check_send_pkts queues such data and returns, so the scheduler is not entered
      // again from inside itself.
      l2cb.is_cong_cback_context = TRUE;
      cb(p_ccb->local_cid, FALSE);
      l2cb.is_cong_cback_context = FALSE;
    }
  }
}

void l2cu_set_acl_hci_header(BT_HDR* p_buf, l2c_ccb* p_ccb) {
  // The low two bits of layer_specific carry the sender's choice. Zero leaves it to the channel's
  // own setting, and values other than L2CAP_FLUSHABLE_PKT make the packet non-flushable.
  const uint16_t flags = p_buf->layer_specific & 0x0003;
  const bool flushable = flags == L2CAP_FLUSHABLE_PKT || (flags == 0 && p_ccb && p_ccb->is_flushable);
  uint16_t hdl = p_ccb && p_ccb->p_lcb ? p_ccb->p_lcb->handle : 0;
  // The packet boundary flag sits above the 12-bit handle: handle 0x000B in a flushable packet
  // gives 0x200B.
  hdl = static_cast<uint16_t>(hdl | (flushable ? 0x2000 : l2cb.non_flushable_pbf));
  // The header goes in front of the data, so 4 free bytes must lie before the current offset. For
  // basic mode l2c_enqueue_peer_data has checked this.
  p_buf->offset = static_cast<uint16_t>(p_buf->offset - 4);
  p_buf->len = static_cast<uint16_t>(p_buf->len + 4);
  const uint16_t acl_len = static_cast<uint16_t>(p_buf->len - 4);
  const uint16_t d = btu_cb.hcit_acl_data_size;
  zml::ByteWriter w(bt_hdr_payload(p_buf), 4);
  w.le16(hdl);
  // Only the first segment's length is announced when the packet exceeds one controller buffer;
  // the buffer's own len still covers the whole packet.
  w.le16(d && acl_len > d ? d : acl_len);
}

BOOLEAN l2c_link_check_power_mode(l2c_lcb* p_lcb) {
  // TRUE tells the caller not to send now, and the retry timer has been started to bring the link
  // back. If the mode cannot be read, the link is treated as ready.
  if (!has_xmit_data(p_lcb)) return FALSE;
  uint8_t mode = 0;
  if (BTM_ReadPowerMode(p_lcb->remote_bd_addr, &mode) != 0) return FALSE;
  if (mode == BTM_PM_MD_PARK) {
    L2CAP_TRACE_DEBUG("LCB(0x%x) is in park mode", p_lcb->handle);
    tBTM_PM_PWR_MD pm{};
    pm.mode = 0;
    // The result is not needed: if the link is still parked when the retry timer expires, the
    // request is made again.
    BTM_SetPowerMode(0x80, p_lcb->remote_bd_addr, &pm);
    start_send_retry(p_lcb);
    return TRUE;
  }
  if (mode == BTM_PM_STS_PENDING) {
    L2CAP_TRACE_DEBUG("LCB(0x%x) is in PM pending state", p_lcb->handle);
    start_send_retry(p_lcb);
    return TRUE;
  }
  return FALSE;
}

l2c_ccb* l2cu_get_next_channel_in_rr(l2c_lcb* p_lcb) {
  // Picks the next open channel that can send, trying each priority at most once per call. Both
  // the turn within a priority and the priority being served are kept in the link block between
  // calls.
  for (int round = 0; round < L2CAP_NUM_CHNL_PRIORITY; ++round) {
    l2c_rr_serv& rr = p_lcb->rr_serv[p_lcb->rr_pri];
    l2c_ccb* found = nullptr;
    if (rr.num_ccb > 0) {
      if (!rr.p_serve_ccb) {
        L2CAP_TRACE_ERROR("p_serve_ccb is NULL, rr_pri=%d", p_lcb->rr_pri);
        return nullptr;
      }
      for (uint8_t i = 0; i < rr.num_ccb && !found; ++i) {
        l2c_ccb* c = rr.p_serve_ccb;
        l2c_ccb* next = c->p_next_ccb;
        // The turn moves on even past a channel that cannot send. Channels of one priority must be
        // neighbours in the link's list, because the first one of a different priority makes the
        // turn wrap to the start.
        rr.p_serve_ccb = next && next->ccb_priority == c->ccb_priority ? next : rr.p_first_ccb;
        if (c->chnl_state != CST_OPEN) continue;
        L2CAP_TRACE_DEBUG("RR scan pri=%d, lcid=0x%04x, q_cout=%d", c->ccb_priority, c->local_cid,
                          c->xmit_hold_q.count);
        if (c->peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE) {
          if (!GKI_queue_is_empty(&c->xmit_hold_q)) found = c;
        } else if (!c->fcrb.wait_ack && !c->fcrb.remote_busy &&
                   (!GKI_queue_is_empty(&c->fcrb.retx_q) ||
                    (!GKI_queue_is_empty(&c->xmit_hold_q) && !fcr_tx_pool_short(c) &&
                     !l2c_fcr_is_flow_controlled(c)))) {
          found = c;
        }
      }
      if (found && rr.quota > 0) --rr.quota;
    }
    if (!found || rr.quota == 0) {
      // The turn passes on when a priority has nothing to send or has used up its quota, and the
      // next one gets a fresh quota. With three priorities these would be 15, 10 and 5, so lower
      // ones are slowed but not starved.
      p_lcb->rr_pri = static_cast<uint8_t>((p_lcb->rr_pri + 1) % L2CAP_NUM_CHNL_PRIORITY);
      p_lcb->rr_serv[p_lcb->rr_pri].quota = static_cast<uint8_t>((L2CAP_NUM_CHNL_PRIORITY - p_lcb->rr_pri) * 5);
    }
    if (found) {
      L2CAP_TRACE_DEBUG("RR service pri=%d, quota=%d, lcid=0x%04x", found->ccb_priority,
                        p_lcb->rr_serv[found->ccb_priority].quota, found->local_cid);
      return found;
    }
  }
  return nullptr;
}

BT_HDR* l2cu_get_next_buffer_to_send(l2c_lcb* p_lcb) {
  // Fixed channels go before the round robin and use none of its quotas.
  for (l2c_ccb* f : p_lcb->p_fixed_ccbs) {
    if (!f) continue;
    BT_HDR* b = nullptr;
    if (f->peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE) {
      b = static_cast<BT_HDR*>(GKI_dequeue(&f->xmit_hold_q));
    } else if (!f->fcrb.wait_ack && !f->fcrb.remote_busy &&
               (!GKI_queue_is_empty(&f->fcrb.retx_q) ||
                (!GKI_queue_is_empty(&f->xmit_hold_q) && !fcr_tx_pool_short(f) && !l2c_fcr_is_flow_controlled(f)))) {
      b = l2c_fcr_get_next_xmit_sdu_seg(f, 0);
    }
    if (b) {
      l2cu_set_acl_hci_header(b, f);
      return b;
    }
  }
  l2c_ccb* c = l2cu_get_next_channel_in_rr(p_lcb);
  if (!c) return nullptr;
  BT_HDR* b = c->peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE ? static_cast<BT_HDR*>(GKI_dequeue(&c->xmit_hold_q))
                                                          : l2c_fcr_get_next_xmit_sdu_seg(c, 0);
  if (!b) return nullptr;
  // ERTM is left out because its data may have to be sent again until the peer acknowledges it;
  // leaving the queue does not complete it.
  if (c->p_rcb && c->p_rcb->api.tx_complete && c->peer_cfg.fcr.mode != L2CAP_FCR_ERTM_MODE) {
    // Data written from the callback is queued, not sent ahead of this
    // buffer: the caller's loop sends it next.
    l2cb.is_cong_cback_context = TRUE;
    c->p_rcb->api.tx_complete(c->local_cid, 1);
    l2cb.is_cong_cback_context = FALSE;
  }
  // The queue has just become shorter, so this is where congestion is lifted for a channel that is
  // draining.
  l2cu_check_channel_congestion(c);
  l2cu_set_acl_hci_header(b, c);
  return b;
}

BOOLEAN l2c_link_send_to_lower(l2c_lcb* p_lcb, BT_HDR* p_buf) {
  const bool rr = p_lcb->link_xmit_quota == 0;
  if (btu_cb.hcit_acl_data_size && p_buf->len > btu_cb.hcit_acl_pkt_size && p_buf->len >= 4) {
    // A packet larger than one controller buffer goes as segments, each
    // header telling its own length: the first carries one buffer's worth,
    // whatever length its builder wrote (a signalling reply writes its whole
    // length there).
    uint8_t* d = bt_hdr_payload(p_buf);
    // Bytes 2 and 3 of the ACL header hold the data length, low byte first: a size of 1021 is
    // written as FD 03.
    d[2] = static_cast<uint8_t>(btu_cb.hcit_acl_data_size);
    d[3] = static_cast<uint8_t>(btu_cb.hcit_acl_data_size >> 8);
  }
  if (p_buf->len <= btu_cb.hcit_acl_pkt_size || btu_cb.hcit_acl_data_size == 0) {
    if (l2cb.controller_xmit_window) --l2cb.controller_xmit_window;
    ++p_lcb->sent_not_acked;
    if (rr) ++l2cb.round_robin_unacked;
    p_buf->layer_specific = 0;
  } else {
    const uint16_t d = btu_cb.hcit_acl_data_size;
    // Rounds up the segment count without the 4 header bytes. With d = 1021, a len of 2046 carries
    // 2042 bytes and gives 2 segments; one byte more gives 3.
    uint16_t n = static_cast<uint16_t>((p_buf->len + d - 5) / d);
    // A round-robin link gets one segment per turn, so a long packet cannot use up the shared
    // quota. The rest comes back through l2c_link_segments_xmitted.
    if (rr) {
      if (n > 1) p_lcb->partial_segment_being_sent = TRUE;
      n = 1;
    } else {
      const uint16_t room = p_lcb->link_xmit_quota > p_lcb->sent_not_acked
                                ? static_cast<uint16_t>(p_lcb->link_xmit_quota - p_lcb->sent_not_acked)
                                : 0;
      // Limited by both the controller's free buffers and the link's own quota. For 3 segments
      // with 5 buffers free and room for 2, 2 are allowed and the packet is marked as partly sent.
      const uint16_t cut = std::min<uint16_t>(l2cb.controller_xmit_window, room);
      if (n > cut) {
        n = cut;
        p_lcb->partial_segment_being_sent = TRUE;
      }
    }
    p_buf->layer_specific = n;
    l2cb.controller_xmit_window = static_cast<uint16_t>(l2cb.controller_xmit_window > n ? l2cb.controller_xmit_window - n : 0);
    p_lcb->sent_not_acked = static_cast<uint16_t>(p_lcb->sent_not_acked + n);
    if (rr) l2cb.round_robin_unacked = static_cast<uint16_t>(l2cb.round_robin_unacked + n);
  }
  L2CAP_TRACE_DEBUG("TotalWin=%d,Hndl=0x%x,Quota=%d,Unack=%d,RRQuota=%d,RRUnack=%d", l2cb.controller_xmit_window,
                    p_lcb->handle, p_lcb->link_xmit_quota, p_lcb->sent_not_acked, l2cb.round_robin_quota,
                    l2cb.round_robin_unacked);
  // The buffer is handed over here and must not be touched afterwards, so the counts and
  // layer_specific are settled first.
  ksv_hcisu_send(p_buf, MSG_CLASS_ACL_TX);
  return TRUE;
}

void l2c_link_check_send_pkts(l2c_lcb* p_lcb, l2c_ccb* p_ccb, BT_HDR* p_buf) {
  // Queues a buffer if one is given, then sends what the quotas allow. A link with its own quota
  // is served alone; otherwise, or with a null link, the round-robin links take turns.
  bool single_write = false;
  if (p_buf) {
    p_buf->event = p_ccb ? p_ccb->local_cid : 0;
    p_buf->layer_specific = 0;
    if (p_lcb) {
      GKI_enqueue(&p_lcb->link_xmit_data_q, p_buf);
      if (p_lcb->link_xmit_quota == 0) l2cb.check_round_robin = TRUE;
    } else {
      GKI_freebuf(p_buf);
    }
  }
  // Naming a channel limits the call to the links' own queues; data held by channels is left for a
  // later call.
  if (p_ccb) single_write = true;
  if (l2cb.is_cong_cback_context) return;

  if (p_lcb && p_lcb->link_xmit_quota > 0) {
    // Nothing may go between the segments of one packet, so a partly sent packet blocks the link
    // until its remainder comes back.
    if (p_lcb->partial_segment_being_sent || p_lcb->link_state != LST_CONNECTED || l2c_link_check_power_mode(p_lcb))
      return;
    // The link's own queue goes first. It holds returned remainders at its head, which must
    // precede any other data.
    while (l2cb.controller_xmit_window && p_lcb->sent_not_acked < p_lcb->link_xmit_quota &&
           !p_lcb->partial_segment_being_sent) {
      auto* b = static_cast<BT_HDR*>(GKI_dequeue(&p_lcb->link_xmit_data_q));
      if (!b) break;
      l2c_link_send_to_lower(p_lcb, b);
    }
    if (!single_write) {
      while (l2cb.controller_xmit_window && p_lcb->sent_not_acked < p_lcb->link_xmit_quota &&
             !p_lcb->partial_segment_being_sent) {
        BT_HDR* b = l2cu_get_next_buffer_to_send(p_lcb);
        if (!b) break;
        l2c_link_send_to_lower(p_lcb, b);
      }
    }
    // Data is left although the link has quota, for instance because other links have used up the
    // controller's buffers. Completions for those links need not serve this one, so the retry
    // timer does.
    if (!GKI_queue_is_empty(&p_lcb->link_xmit_data_q) && p_lcb->sent_not_acked < p_lcb->link_xmit_quota)
      start_send_retry(p_lcb);
    return;
  }

  // Round robin among the links without their own quota.
  int start = 0;
  if (p_lcb) {
    start = static_cast<int>(p_lcb - l2cb.lcb_pool);
    // An ordinary call starts with the following link, so that the link whose completions caused
    // it is not favoured. A single write starts with its own link.
    if (!single_write) start = (start + 1) % MAX_L2CAP_LINKS_L2C;
  }
  for (int i = 0; i < MAX_L2CAP_LINKS_L2C; ++i) {
    // Each link sends at most one buffer per call, and the round ends once the controller's window
    // or the common quota is used up.
    if (!l2cb.controller_xmit_window || l2cb.round_robin_unacked >= l2cb.round_robin_quota) break;
    l2c_lcb* l = &l2cb.lcb_pool[(start + i) % MAX_L2CAP_LINKS_L2C];
    if (!l->in_use || l->link_state != LST_CONNECTED || l->partial_segment_being_sent || l->link_xmit_quota != 0 ||
        l2c_link_check_power_mode(l))
      continue;
    auto* b = static_cast<BT_HDR*>(GKI_dequeue(&l->link_xmit_data_q));
    if (!b && !single_write) b = l2cu_get_next_buffer_to_send(l);
    if (b) l2c_link_send_to_lower(l, b);
  }
  // Room is left after the round, so completions on high-priority links need not start it again
  // until new data sets the flag.
  if (l2cb.controller_xmit_window && l2cb.round_robin_unacked < l2cb.round_robin_quota)
    l2cb.check_round_robin = FALSE;
}

void l2c_link_segments_xmitted(BT_HDR* p_msg) {
  zml::ByteReader r(bt_hdr_payload(p_msg), p_msg->len);
  // The upper four bits are the packet boundary and broadcast flags and must be masked off before
  // the lookup.
  const uint16_t handle = static_cast<uint16_t>(r.le16() & 0x0FFF);
  l2c_lcb* p_lcb = r.ok() ? l2cu_find_lcb_by_handle(handle) : nullptr;
  if (!p_lcb) {
    L2CAP_TRACE_WARNING("L2CAP - rcvd segment complete, unknown handle: %d", handle);
    GKI_freebuf(p_msg);
    return;
  }
  if (p_lcb->link_state != LST_CONNECTED) {
    GKI_freebuf(p_msg);
    return;
  }
  // The remainder goes to the head because the peer needs the segments of a packet in one unbroken
  // run. The flag is cleared only afterwards, so the call below finds the remainder first.
  GKI_enqueue_head(&p_lcb->link_xmit_data_q, p_msg);
  p_lcb->partial_segment_being_sent = FALSE;
  l2c_link_check_send_pkts(p_lcb, nullptr, nullptr);
}

void l2c_link_process_num_completed_pkts(const uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  const uint8_t num = r.u8();
  // Each entry takes 4 bytes, and the loop ends with the data even if the announced number is
  // larger. The event 01 0B 00 02 00 returns 2 buffers for handle 0x000B.
  for (uint8_t i = 0; i < num && r.has(4); ++i) {
    const uint16_t handle = static_cast<uint16_t>(r.le16() & 0x0FFF);
    const uint16_t count = r.le16();
    // Never more free buffers than the controller has (a late count for a
    // handle whose packets were already given back at its disconnection).
    uint32_t window = uint32_t{l2cb.controller_xmit_window} + count;
    if (l2cb.num_lm_acl_bufs && window > l2cb.num_lm_acl_bufs) window = l2cb.num_lm_acl_bufs;
    l2cb.controller_xmit_window = static_cast<uint16_t>(window);
    l2c_lcb* p_lcb = l2cu_find_lcb_by_handle(handle);
    // The buffers were already added to the window above, since they are free whichever link used
    // them.
    if (!p_lcb) continue;
    if (p_lcb->link_xmit_quota == 0)
      l2cb.round_robin_unacked =
          static_cast<uint16_t>(l2cb.round_robin_unacked > count ? l2cb.round_robin_unacked - count : 0);
    p_lcb->sent_not_acked = static_cast<uint16_t>(p_lcb->sent_not_acked > count ? p_lcb->sent_not_acked - count : 0);
    l2c_link_check_send_pkts(p_lcb, nullptr, nullptr);
    // A high-priority link has its own quota, so the call above served only that link. The buffers
    // it freed may also let round-robin links go on, and they are started here with a null link.
    if (p_lcb->acl_priority == L2CAP_PRIORITY_HIGH && l2cb.check_round_robin &&
        l2cb.round_robin_unacked < l2cb.round_robin_quota)
      l2c_link_check_send_pkts(nullptr, nullptr, nullptr);
    L2CAP_TRACE_DEBUG("TotalWin=%d,LinkUnack(0x%x)=%d,RRCheck=%d,RRUnack=%d", l2cb.controller_xmit_window,
                      p_lcb->handle, p_lcb->sent_not_acked, l2cb.check_round_robin, l2cb.round_robin_unacked);
  }
  btu_check_bt_sleep();
}

// Gives 0 and writes to neither array, so a caller must not read them.
uint8_t l2c_link_pkts_rcvd(uint16_t*, uint16_t*) { return 0; }

void l2c_link_processs_num_bufs(uint16_t num_lm_acl_bufs) {
  // Sets the ceiling for returned buffers and starts with the full window, which is right only
  // while no packets are outstanding. Link quotas are not recomputed here;
  // l2c_link_adjust_allocation does that.
  l2cb.num_lm_acl_bufs = num_lm_acl_bufs;
  l2cb.controller_xmit_window = num_lm_acl_bufs;
}
