// HID host connections: the control and interrupt channels over L2CAP in
// both directions, the security check on the control channel, repaging,
// received transactions and the segmentation of sent ones by the peer's
// MTU (Bluetooth HID Profile 1.0, section 7).
#include <cstring>

#include "decoders/ksv_disp.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_sec.h"
#include "stack/btu/btu.h"
#include "stack/hid/hidh_int.h"
#include "stack/hid/hidh_trace.h"

namespace {

constexpr uint8_t kBtmDeviceTimeout = 8;  // the peer timed out during security

// Must agree with the channels registered in HID_HostSetSecurityLevel and with those given to
// BTM_SetOutService in hidh_conn_initiate, or the wrong security record applies.
uint32_t sec_chn(const hidh_dev& d) { return (d.attr_mask & HID_SEC_REQUIRED) ? HID_SEC_CHN : HID_NOSEC_CHN; }

// Pointer distance in the table, so p must point into hh_cb.devices.
uint8_t handle_of(const hidh_dev* p) { return static_cast<uint8_t>(p - hh_cb.devices); }

// Hands p_buf to the callback, which then owns it; without a callback the buffer is freed here so
// that it does not leak.
void report(uint8_t dhandle, uint8_t event, uint32_t data, BT_HDR* p_buf) {
  if (hh_cb.callback) {
    (*hh_cb.callback)(dhandle, event, data, p_buf);
  } else if (p_buf) {
    GKI_freebuf(p_buf);
  }
}

// Maps an L2CAP channel to its device. Slots in the unused connection state are skipped because
// they may still hold CIDs of an earlier connection.
hidh_dev* find_conn_by_cid(uint16_t cid, uint8_t* p_handle) {
  for (uint8_t i = 0; i < HID_HOST_MAX_DEVICES; ++i) {
    hidh_dev& d = hh_cb.devices[i];
    if (d.in_use && d.conn_state != HID_CONN_STATE_UNUSED && (d.ctrl_cid == cid || d.intr_cid == cid)) {
      *p_handle = i;
      return &d;
    }
  }
  return nullptr;
}

void send_config(uint16_t cid) { L2CA_ConfigReq(cid, &hh_cb.l2cap_cfg); }

// The connection is open once all four steps are done: our and the peer's configuration, on both
// channels. They finish in varying order, so both configuration handlers call this, and the last
// one triggers the open event. The state test makes it fire once per connection.
void check_all_configured(uint8_t dhandle, hidh_dev& d) {
  if ((d.conn_flags & HID_CONN_FLAGS_ALL_CONFIGURED) == HID_CONN_FLAGS_ALL_CONFIGURED &&
      d.conn_state == HID_CONN_STATE_CONFIG) {
    d.conn_state = HID_CONN_STATE_CONNECTED;
    d.state = HID_DEV_CONNECTED;
    report(dhandle, HID_HDEV_EVT_OPEN, dhandle, nullptr);
  }
}

// Ends the security check of a connection we started, and on success opens the interrupt channel.
// The reference is compared with the table and not followed, so a device removed meanwhile is
// ignored, as is an attempt that has left the security state.
void sec_check_complete_orig(const BD_ADDR, void* p_ref_data, uint8_t res) {
  hidh_dev* d = nullptr;
  for (hidh_dev& x : hh_cb.devices)
    if (&x == p_ref_data && x.in_use) d = &x;
  if (d == nullptr || d->conn_state != HID_CONN_STATE_SECURITY) return;
  const uint8_t dhandle = handle_of(d);
  if (res == BTM_SUCCESS) {
    // Replaces the 0x100 set at the start: from here on, an ordinary close reports 0 instead of a
    // failed setup.
    d->disc_reason = 0;
    d->intr_cid = L2CA_ConnectReq(HID_PSM_INTERRUPT, d->addr);
    if (d->intr_cid) {
      d->conn_state = HID_CONN_STATE_CONNECTING_INTR;
      return;
    }
    HIDH_TRACE_WARNING("HID - INTR Originate failed");
    hidh_conn_disconnect(dhandle);
    report(dhandle, HID_HDEV_EVT_CLOSE, 0x200, nullptr);
    return;
  }
  if (res == kBtmDeviceTimeout && d->conn_tries <= HID_HOST_MAX_CONN_RETRY) {
    // hidh_conn_initiate starts only from the unused state, so without this the repage would be
    // refused when the timer fires. No close event is sent while a retry is pending.
    d->conn_state = HID_CONN_STATE_UNUSED;
    btu_start_timer(&d->timer, TLE_TYPE_HIDH_REPAGE, HID_HOST_REPAGE_WIN);
    return;
  }
  // Kept in the device and delivered with the close event once the channels are down.
  d->disc_reason = 15;
  hidh_conn_disconnect(dhandle);
}

// Ends the security check of a connection the peer started, whose control channel still waits for
// an answer.
void sec_check_complete_term(const BD_ADDR, void* p_ref_data, uint8_t res) {
  hidh_dev* d = nullptr;
  for (hidh_dev& x : hh_cb.devices)
    if (&x == p_ref_data && x.in_use) d = &x;
  if (d == nullptr) return;
  if (res != BTM_SUCCESS) {
    d->disc_reason = 15;
    d->conn_state = HID_CONN_STATE_UNUSED;
    // The answer needs ctrl_cid, so the field is cleared only afterwards. No close event follows,
    // since no open event was reported.
    L2CA_ConnectRsp(d->addr, d->ctrl_id, d->ctrl_cid, L2CAP_CONN_SECURITY_BLOCK, 0);
    d->ctrl_cid = 0;
    return;
  }
  if (d->conn_state != HID_CONN_STATE_SECURITY) return;
  // Here the peer opens the interrupt channel; this state lets hidh_l2c_connect_ind accept it.
  d->conn_state = HID_CONN_STATE_CONNECTING_INTR;
  d->disc_reason = 0;
  // The channel must be accepted before it can be configured.
  L2CA_ConnectRsp(d->addr, d->ctrl_id, d->ctrl_cid, L2CAP_CONN_OK, 0);
  send_config(d->ctrl_cid);
}

// Returns an empty packet whose payload begins at offset 13, leaving the bytes before it free for
// headers put in front. Callers must handle null when the pool is empty.
BT_HDR* new_packet() {
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_2));
  if (p == nullptr) return nullptr;
  p->event = 0;
  p->layer_specific = 0;
  p->offset = 13;
  p->len = 0;
  return p;
}

}  // namespace

std::atomic<uint8_t> hidh_trace_level{BT_TRACE_LEVEL_INITIAL};

uint8_t HID_HostSetTraceLevel(uint8_t new_level) {
  // The level is kept in two places; 0xFF only queries it and must not overwrite this copy.
  if (new_level != 0xFF) hh_cb.trace_level = new_level;
  return bt_trace_level_set(hidh_trace_level, new_level);
}

// Registers the same callbacks for both channels, so the handlers tell them apart by PSM or CID.
// HID_HostRegister calls it before it accepts any device.
uint8_t hidh_conn_reg() {
  hh_cb.l2cap_cfg = l2c_cfg_info{};
  hh_cb.l2cap_cfg.mtu_present = TRUE;
  hh_cb.l2cap_cfg.mtu = HID_HOST_MTU;
  hh_cb.l2cap_cfg.flush_to_present = TRUE;
  // In L2CAP this value means no automatic flush: packets are retransmitted until delivered or the
  // link is lost.
  hh_cb.l2cap_cfg.flush_to = 0xFFFF;
  hh_cb.reg_info = l2c_appl_callbacks{};
  hh_cb.reg_info.connect_ind = hidh_l2c_connect_ind;
  hh_cb.reg_info.connect_cfm = hidh_l2c_connect_cfm;
  hh_cb.reg_info.config_ind = hidh_l2c_config_ind;
  hh_cb.reg_info.config_cfm = hidh_l2c_config_cfm;
  hh_cb.reg_info.disconnect_ind = hidh_l2c_disconnect_ind;
  hh_cb.reg_info.disconnect_cfm = hidh_l2c_disconnect_cfm;
  hh_cb.reg_info.data_ind = hidh_l2c_data_ind;
  hh_cb.reg_info.congestion_status = hidh_l2c_congestion_ind;
  if (!L2CA_Register(HID_PSM_CONTROL, &hh_cb.reg_info)) {
    HIDH_TRACE_ERROR("HID Control Registration failed");
    return HID_ERR_L2CAP_FAILED;
  }
  if (!L2CA_Register(HID_PSM_INTERRUPT, &hh_cb.reg_info)) {
    // Undoes the first registration, so failure leaves neither channel registered.
    L2CA_Deregister(HID_PSM_CONTROL);
    HIDH_TRACE_ERROR("HID Interrupt Registration failed");
    return HID_ERR_L2CAP_FAILED;
  }
  // Empties the device table, so handles from an earlier registration are no longer valid.
  for (hidh_dev& d : hh_cb.devices) {
    d.in_use = FALSE;
    d.conn_state = HID_CONN_STATE_UNUSED;
  }
  return HID_SUCCESS;
}

void hidh_conn_dereg() {
  L2CA_Deregister(HID_PSM_CONTROL);
  L2CA_Deregister(HID_PSM_INTERRUPT);
}

// Only requests the disconnect. The CIDs stay set until the confirmations clear them, and the
// close event comes from there. With no channel open there is nothing to wait for and the slot is
// free at once.
uint8_t hidh_conn_disconnect(uint8_t dhandle) {
  hidh_dev& d = hh_cb.devices[dhandle];
  if (d.ctrl_cid == 0 && d.intr_cid == 0) {
    d.conn_state = HID_CONN_STATE_UNUSED;
    return HID_SUCCESS;
  }
  d.conn_state = HID_CONN_STATE_DISCONNECTING;
  // The interrupt channel goes down before the control channel, the reverse of the order in which
  // they came up.
  if (d.intr_cid) L2CA_DisconnectReq(d.intr_cid);
  if (d.ctrl_cid) L2CA_DisconnectReq(d.ctrl_cid);
  return HID_SUCCESS;
}

// Starts an outgoing connection with the control channel; hidh_l2c_connect_cfm and the security
// check carry it on. Both HID_HostOpenDev and the repage timer come through here.
uint8_t hidh_conn_initiate(uint8_t dhandle) {
  hidh_dev& d = hh_cb.devices[dhandle];
  if (d.conn_state != HID_CONN_STATE_UNUSED) return HID_ERR_CONN_IN_PROCESS;
  // Named before the connect request so that the security check finds the matching record.
  if (d.attr_mask & HID_SEC_REQUIRED)
    BTM_SetOutService(d.addr, BTM_SEC_SERVICE_HID_SEC_CTRL, HID_SEC_CHN);
  else
    BTM_SetOutService(d.addr, BTM_SEC_SERVICE_HID_NOSEC_CTRL, HID_NOSEC_CHN);
  // Reported if the attempt ends before security has passed.
  d.disc_reason = 0x100;
  d.ctrl_cid = d.intr_cid = 0;
  // A plain assignment, which also drops the configuration and congestion flags of the previous
  // connection.
  d.conn_flags = HID_CONN_FLAGS_IS_ORIG;
  d.ctrl_cid = L2CA_ConnectReq(HID_PSM_CONTROL, d.addr);
  if (d.ctrl_cid == 0) {
    HIDH_TRACE_WARNING("HID - Originate failed");
    report(dhandle, HID_HDEV_EVT_CLOSE, 14, nullptr);
    // Still success: the failure has been reported as a close event with reason 14, and the slot
    // stays unused for another attempt.
    return HID_SUCCESS;
  }
  d.conn_state = HID_CONN_STATE_CONNECTING_CTRL;
  return HID_SUCCESS;
}

// Handles connections started by the peer. Only devices added with HID_HostAddDev are let in, and
// the control channel must come first.
void hidh_l2c_connect_ind(const BD_ADDR bd_addr, uint16_t l2cap_cid, uint16_t psm, uint8_t l2cap_id) {
  hidh_dev* d = nullptr;
  for (hidh_dev& x : hh_cb.devices)
    if (!d && x.in_use && bdcmp(x.addr, bd_addr) == 0) d = &x;
  if (d == nullptr) {
    L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_SECURITY_BLOCK, 0);
    return;
  }
  if (psm == HID_PSM_CONTROL) {
    if (d->conn_state != HID_CONN_STATE_UNUSED) {
      HIDH_TRACE_WARNING("HID - Rcvd CTL L2CAP conn ind, wrong state: %d", d->conn_state);
      L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_NO_RESOURCES, 0);
      return;
    }
    // Saved because the final answer is sent later, from sec_check_complete_term.
    d->ctrl_id = l2cap_id;
    d->ctrl_cid = l2cap_cid;
    d->intr_cid = 0;
    d->conn_flags = 0;
    // Set before the request because the check may finish inside the call, and its callback goes
    // on only from this state.
    d->conn_state = HID_CONN_STATE_SECURITY;
    d->disc_reason = 0x100;
    // Only a check that is still running is answered with pending; the callback sends the final
    // answer.
    if (btm_sec_mx_access_request(d->addr, HID_PSM_CONTROL, FALSE, BTM_SEC_PROTO_HID, sec_chn(*d),
                                  sec_check_complete_term, d) == BTM_CMD_STARTED)
      L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_PENDING, 0);
    return;
  }
  if (d->ctrl_cid == 0) HIDH_TRACE_WARNING("HID - Rcvd INTR L2CAP conn ind, but no CTL channel");
  // Reached only after the control channel was accepted and passed security. In any earlier or
  // later state the interrupt channel is refused.
  if (d->conn_state != HID_CONN_STATE_CONNECTING_INTR || d->ctrl_cid == 0) {
    if (d->conn_state != HID_CONN_STATE_CONNECTING_INTR)
      HIDH_TRACE_WARNING("HID - Rcvd INTR L2CAP conn ind, wrong state: %d", d->conn_state);
    L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_NO_RESOURCES, 0);
    return;
  }
  d->conn_state = HID_CONN_STATE_CONFIG;
  d->intr_cid = l2cap_cid;
  L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_OK, 0);
  send_config(l2cap_cid);
}

void hidh_l2c_connect_cfm(uint16_t l2cap_cid, uint16_t result) {
  uint8_t dhandle = 0;
  hidh_dev* d = find_conn_by_cid(l2cap_cid, &dhandle);
  // Accepts only the answer to the step in progress, on a connection we started. An interrupt
  // channel answer during the security state, for example, is logged and dropped.
  if (d == nullptr || !(d->conn_flags & HID_CONN_FLAGS_IS_ORIG) ||
      !((l2cap_cid == d->ctrl_cid && d->conn_state == HID_CONN_STATE_CONNECTING_CTRL) ||
        (l2cap_cid == d->intr_cid && d->conn_state == HID_CONN_STATE_CONNECTING_INTR))) {
    HIDH_TRACE_WARNING("HID - Rcvd unexpected conn cnf, CID 0x%x ", l2cap_cid);
    return;
  }
  if (result != L2CAP_CONN_OK) {
    // Cleared first so that the disconnect below closes just the other channel, if there is one.
    if (l2cap_cid == d->ctrl_cid) d->ctrl_cid = 0;
    else d->intr_cid = 0;
    hidh_conn_disconnect(dhandle);
    // These results lead to a new attempt after the repage time, within the retry limit. Others
    // are reported: result 2 gives 0x102.
    if (d->conn_tries <= HID_HOST_MAX_CONN_RETRY && (result == 4 || result == 8 || result == 0x1F)) {
      d->conn_state = HID_CONN_STATE_UNUSED;
      btu_start_timer(&d->timer, TLE_TYPE_HIDH_REPAGE, HID_HOST_REPAGE_WIN);
    } else {
      report(dhandle, HID_HDEV_EVT_CLOSE, 0x100u | result, nullptr);
    }
    return;
  }
  if (l2cap_cid == d->ctrl_cid) {
    d->disc_reason = 0x100;
    // Set before the access request, since sec_check_complete_orig ignores a result that arrives
    // in another state.
    d->conn_state = HID_CONN_STATE_SECURITY;
    btm_sec_mx_access_request(d->addr, HID_PSM_CONTROL, TRUE, BTM_SEC_PROTO_HID, sec_chn(*d),
                              sec_check_complete_orig, d);
    // The access check may have ended the attempt already.
    if (d->ctrl_cid == l2cap_cid && d->conn_state != HID_CONN_STATE_UNUSED) send_config(l2cap_cid);
  } else {
    // Both channels exist now, so the last configuration step may declare the connection open.
    d->conn_state = HID_CONN_STATE_CONFIG;
    send_config(l2cap_cid);
  }
}

// Accepts whatever the peer proposes and keeps only its MTU, which later limits the packets of
// hidh_conn_snd_data. A proposal of 48 is kept, while 1000 or none gives 640.
void hidh_l2c_config_ind(uint16_t l2cap_cid, l2c_cfg_info* p_cfg) {
  uint8_t dhandle = 0;
  hidh_dev* d = find_conn_by_cid(l2cap_cid, &dhandle);
  if (d == nullptr) {
    HIDH_TRACE_WARNING("HID - Rcvd L2CAP cfg ind, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  d->rem_mtu = (p_cfg->mtu_present && p_cfg->mtu <= HID_HOST_MTU) ? p_cfg->mtu : HID_HOST_MTU;
  // A peer MTU too small for a header byte and one data byte cannot carry
  // a report; it is taken as the smallest L2CAP MTU.
  if (d->rem_mtu < 2) d->rem_mtu = L2CAP_MIN_MTU;
  // The request structure is reused as the response; clearing the option flags keeps the peer's
  // values from being echoed.
  p_cfg->result = L2CAP_CFG_OK;
  p_cfg->mtu_present = FALSE;
  p_cfg->flush_to_present = FALSE;
  L2CA_ConfigRsp(l2cap_cid, p_cfg);
  // The lookup matched one of the two CIDs, so one that is not control is interrupt. The flag is
  // recorded even while the interrupt channel is still missing.
  d->conn_flags |= (l2cap_cid == d->ctrl_cid) ? HID_CONN_FLAGS_HIS_CTRL_CFG_DONE : HID_CONN_FLAGS_HIS_INTR_CFG_DONE;
  check_all_configured(dhandle, *d);
}

void hidh_l2c_config_cfm(uint16_t l2cap_cid, l2c_cfg_info* p_cfg) {
  uint8_t dhandle = 0;
  hidh_dev* d = find_conn_by_cid(l2cap_cid, &dhandle);
  if (d == nullptr) {
    HIDH_TRACE_WARNING("HID - Rcvd L2CAP cfg cfm, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  // A refused configuration ends the whole connection, not just this channel; result 1 is reported
  // as 0x401.
  if (p_cfg->result != L2CAP_CFG_OK) {
    hidh_conn_disconnect(dhandle);
    report(dhandle, HID_HDEV_EVT_CLOSE, 0x400u | p_cfg->result, nullptr);
    return;
  }
  d->conn_flags |= (l2cap_cid == d->ctrl_cid) ? HID_CONN_FLAGS_MY_CTRL_CFG_DONE : HID_CONN_FLAGS_MY_INTR_CFG_DONE;
  check_all_configured(dhandle, *d);
}

void hidh_l2c_disconnect_ind(uint16_t l2cap_cid, BOOLEAN ack_needed) {
  uint8_t dhandle = 0;
  hidh_dev* d = find_conn_by_cid(l2cap_cid, &dhandle);
  if (d == nullptr) {
    HIDH_TRACE_WARNING("HID - Rcvd L2CAP disc, unknown CID: 0x%x", l2cap_cid);
    // The peer waits for the acknowledgement even if the channel is unknown here.
    if (ack_needed) L2CA_DisconnectRsp(l2cap_cid);
    return;
  }
  if (ack_needed) L2CA_DisconnectRsp(l2cap_cid);
  d->conn_state = HID_CONN_STATE_DISCONNECTING;
  if (l2cap_cid == d->ctrl_cid) d->ctrl_cid = 0;
  else d->intr_cid = 0;
  // The first channel to go leaves the device disconnecting; state and event change only when the
  // second has gone.
  if (d->ctrl_cid || d->intr_cid) return;
  d->conn_state = HID_CONN_STATE_UNUSED;
  d->state = HID_DEV_NO_CONN;
  if (ack_needed) {
    report(dhandle, HID_HDEV_EVT_CLOSE, d->disc_reason, nullptr);
    return;
  }
  // Without a request from the peer the link itself ended, so the HCI reason decides between
  // repaging and a close event.
  const uint8_t reason = btm_get_acl_disc_reason_code();
  // A device that accepts connections but does not reconnect by itself must be paged by the host.
  // The close event is held back, and the count restarts at 0, giving the new attempts the full
  // retry limit.
  if ((reason == 0x08 || reason == 0x1F) && (d->attr_mask & HID_NORMALLY_CONNECTABLE) &&
      !(d->attr_mask & HID_RECONN_INIT)) {
    d->conn_tries = 0;
    btu_start_timer(&d->timer, TLE_TYPE_HIDH_REPAGE, HID_HOST_REPAGE_WIN);
    return;
  }
  switch (reason) {
    case 0x05: case 0x06: case 0x0E: case 0x17: case 0x18: case 0x25: case 0x26: case 0x29:
      // These link reasons are reported as 15, the value also used for a failed security check.
      report(dhandle, HID_HDEV_EVT_CLOSE, 15, nullptr);
      break;
    default:
      // The stored reason is 0 after security has passed and 0x100 before that.
      report(dhandle, HID_HDEV_EVT_CLOSE, d->disc_reason, nullptr);
  }
}

// Completes a disconnect requested by hidh_conn_disconnect. The close event waits until both
// channels are gone.
void hidh_l2c_disconnect_cfm(uint16_t l2cap_cid, uint16_t) {
  uint8_t dhandle = 0;
  hidh_dev* d = find_conn_by_cid(l2cap_cid, &dhandle);
  if (d == nullptr) {
    HIDH_TRACE_WARNING("HID - Rcvd L2CAP disc cfm, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  if (l2cap_cid == d->ctrl_cid) d->ctrl_cid = 0;
  else d->intr_cid = 0;
  if (d->ctrl_cid || d->intr_cid) return;
  d->state = HID_DEV_NO_CONN;
  d->conn_state = HID_CONN_STATE_UNUSED;
  report(dhandle, HID_HDEV_EVT_CLOSE, d->disc_reason, nullptr);
}

// One flag serves both channels, so congestion on either holds back sending on both.
void hidh_l2c_congestion_ind(uint16_t l2cap_cid, BOOLEAN congested) {
  uint8_t dhandle = 0;
  hidh_dev* d = find_conn_by_cid(l2cap_cid, &dhandle);
  if (d == nullptr) {
    HIDH_TRACE_WARNING("HID - Rcvd L2CAP congestion status, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  if (congested) d->conn_flags |= HID_CONN_FLAGS_CONGESTED;
  else d->conn_flags &= ~HID_CONN_FLAGS_CONGESTED;
}

// Owns p_msg: it is freed here unless a DATA or DATC transaction passes it to the callback.
void hidh_l2c_data_ind(uint16_t l2cap_cid, BT_HDR* p_msg) {
  uint8_t dhandle = 0;
  hidh_dev* d = find_conn_by_cid(l2cap_cid, &dhandle);
  if (d == nullptr) {
    HIDH_TRACE_WARNING("HID - Rcvd L2CAP data, unknown CID: 0x%x", l2cap_cid);
    GKI_freebuf(p_msg);
    return;
  }
  const bool ctrl = l2cap_cid == d->ctrl_cid;
  DispHidFrame(p_msg, TRUE, ctrl ? TRUE : FALSE);
  // An empty frame carries no transaction header.
  if (p_msg->len == 0) {
    GKI_freebuf(p_msg);
    return;
  }
  const uint8_t hdr = bt_hdr_payload(p_msg)[0];
  // Steps over the header byte, so the callback sees just the report.
  p_msg->offset++;
  p_msg->len--;
  // Header 0xA1 splits into type 10, DATA, and parameter 1.
  const uint8_t ttype = hdr >> 4, param = hdr & 0x0F;
  switch (ttype) {
    case HID_TRANS_HANDSHAKE:
      report(dhandle, HID_HDEV_EVT_HANDSHAKE, param, nullptr);
      GKI_freebuf(p_msg);
      break;
    case HID_TRANS_CONTROL:
      // Unplug is the one control operation acted on; others are dropped.
      if (param == HID_PAR_CONTROL_VIRTUAL_CABLE_UNPLUG) {
        hidh_conn_disconnect(dhandle);
        report(dhandle, HID_HDEV_EVT_VC_UNPLUG, 0, nullptr);
      }
      GKI_freebuf(p_msg);
      break;
    case HID_TRANS_DATA:
      // No free here: report passes the buffer on or frees it itself.
      report(dhandle, ctrl ? HID_HDEV_EVT_CTRL_DATA : HID_HDEV_EVT_INTR_DATA, param & 3u, p_msg);
      break;
    case HID_TRANS_DATAC:
      report(dhandle, ctrl ? HID_HDEV_EVT_CTRL_DATC : HID_HDEV_EVT_INTR_DATC, param & 3u, p_msg);
      break;
    default:
      GKI_freebuf(p_msg);
  }
}

// Sends one transaction, splitting it to the peer's MTU: the first packet has the caller's type,
// the rest are DATC. The caller must have checked that the device is connected. On every return
// buf has been sent or freed.
uint8_t hidh_conn_snd_data(uint8_t dhandle, uint8_t trans_type, uint8_t param, uint16_t data, uint8_t report_id,
                           BT_HDR* buf) {
  hidh_dev& d = hh_cb.devices[dhandle];
  if (d.conn_flags & HID_CONN_FLAGS_CONGESTED) {
    if (buf) GKI_freebuf(buf);
    return HID_ERR_CONGESTED;
  }
  uint16_t cid;
  uint8_t extra[2];
  uint8_t n_extra = 0;
  switch (trans_type) {
    case HID_TRANS_CONTROL:
    case HID_TRANS_GET_REPORT:
    case HID_TRANS_SET_REPORT:
    case HID_TRANS_GET_PROTOCOL:
    case HID_TRANS_SET_PROTOCOL:
    case HID_TRANS_GET_IDLE:
    case HID_TRANS_SET_IDLE:
      cid = d.ctrl_cid;
      break;
    case HID_TRANS_DATA:
      cid = d.intr_cid;
      break;
    // HANDSHAKE and DATC, for example, are refused.
    default:
      if (buf) GKI_freebuf(buf);
      return HID_ERR_INVALID_PARAM;
  }
  if (trans_type == HID_TRANS_SET_IDLE) {
    extra[n_extra++] = static_cast<uint8_t>(data);
  } else if (trans_type == HID_TRANS_GET_REPORT && (param & HID_PAR_GET_REP_BUFSIZE_FOLLOWS)) {
    // Low byte first: a size of 0x0123 goes out as 0x23, 0x01.
    extra[n_extra++] = static_cast<uint8_t>(data);
    extra[n_extra++] = static_cast<uint8_t>(data >> 8);
  }
  const bool ctrl = cid == d.ctrl_cid;
  const uint16_t mtu = d.rem_mtu >= 2 ? d.rem_mtu : L2CAP_MIN_MTU;
  uint8_t type = trans_type;
  bool first = true;
  uint16_t last_payload = 0;
  do {
    // An earlier packet of this report may have raised congestion; the rest is dropped and the
    // peer gets an incomplete report.
    if (!first && (d.conn_flags & HID_CONN_FLAGS_CONGESTED)) {
      if (buf) GKI_freebuf(buf);
      return HID_ERR_CONGESTED;
    }
    BT_HDR* pkt;
    // The report id takes one extra byte, only in the first packet of a GET_REPORT; id 0 means
    // none.
    const uint8_t rid = (first && trans_type == HID_TRANS_GET_REPORT && report_id) ? 1 : 0;
    // Header, id and data must fit the MTU, and there must be space in front of the data. With an
    // MTU of 48 and no id, 47 bytes fit and 48 do not.
    if (buf && buf->len < mtu - rid && buf->offset >= 1u + rid) {
      // The rest fits: the header goes in front of it in place.
      pkt = buf;
      buf = nullptr;
      last_payload = pkt->len;
    } else {
      pkt = new_packet();
      if (pkt == nullptr) {
        if (buf) GKI_freebuf(buf);
        return HID_ERR_NO_RESOURCES;
      }
      uint16_t take = 0;
      pkt->offset = static_cast<uint16_t>(pkt->offset + 1 + rid);  // room for the header bytes
      if (buf) {
        take = static_cast<uint16_t>(buf->len < mtu - 1u - rid ? buf->len : mtu - 1u - rid);
        // Space for the trailing bytes is set aside; a small pool buffer can make the packet
        // shorter than the MTU allows.
        const size_t room = GKI_get_buf_size(pkt) - BT_HDR_SIZE - pkt->offset - n_extra;
        if (take > room) take = static_cast<uint16_t>(room);
        std::memcpy(bt_hdr_payload(pkt), bt_hdr_payload(buf), take);
        // Moving past the copied bytes also opens space in front of the rest, so a short remainder
        // can go out in place. With an MTU of 48 and ample pool buffers, 100 bytes leave as 47, 47
        // and 6.
        buf->offset = static_cast<uint16_t>(buf->offset + take);
        buf->len = static_cast<uint16_t>(buf->len - take);
        if (buf->len == 0) {
          GKI_freebuf(buf);
          buf = nullptr;
        }
      }
      pkt->len = take;
      last_payload = take;
    }
    if (rid) {
      pkt->offset--;
      pkt->len++;
    }
    // Steps back over the reserved byte, so a new packet begins at the offset new_packet gave it.
    pkt->offset--;
    pkt->len++;
    uint8_t* p = bt_hdr_payload(pkt);
    // SET_REPORT with parameter 2 gives 0x52, and its continuation packets 0xB2.
    p[0] = static_cast<uint8_t>(type << 4 | (param & 0x0F));
    if (rid) p[1] = report_id;
    if (n_extra && pkt->len + n_extra <= mtu &&
        GKI_get_buf_size(pkt) >= BT_HDR_SIZE + pkt->offset + pkt->len + n_extra) {
      std::memcpy(p + pkt->len, extra, n_extra);
      pkt->len = static_cast<uint16_t>(pkt->len + n_extra);
      // Zeroed so that the trailing bytes go out once.
      n_extra = 0;
    }
    DispHidFrame(pkt, FALSE, ctrl ? TRUE : FALSE);
    if (L2CA_DataWrite(cid, pkt) == L2CAP_DW_FAILED) {
      // Only the unsent rest is freed; pkt was given to L2CA_DataWrite.
      if (buf) GKI_freebuf(buf);
      return HID_ERR_CONGESTED;
    }
    first = false;
    type = HID_TRANS_DATAC;
  } while (buf);
  // A packet of exactly the peer's MTU: an empty DATC ends the report.
  if (last_payload == mtu - 1u) {
    // An error from here on comes after all the data was handed to L2CAP; only the end mark is
    // lacking.
    if (d.conn_flags & HID_CONN_FLAGS_CONGESTED) return HID_ERR_CONGESTED;
    BT_HDR* pkt = new_packet();
    if (pkt == nullptr) return HID_ERR_NO_RESOURCES;
    bt_hdr_payload(pkt)[0] = static_cast<uint8_t>(HID_TRANS_DATAC << 4 | (param & 0x0F));
    pkt->len = 1;
    DispHidFrame(pkt, FALSE, ctrl ? TRUE : FALSE);
    if (L2CA_DataWrite(cid, pkt) == L2CAP_DW_FAILED) return HID_ERR_CONGESTED;
  }
  return HID_SUCCESS;
}
