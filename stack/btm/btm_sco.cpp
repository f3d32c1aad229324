// SCO and eSCO links: the one synchronous link block, its creation,
// acceptance, rejection, change and removal, the packet-type masks for the
// local controller and the peer, the 1-slot ACL rule on the maker's own
// controllers, the HV3 rule for two car kits, and the wide-band and PCM/I2S
// routing vendor commands. Voice data does not travel over HCI: received
// SCO packets are freed.
#include <cstring>

#include "kernel/gki.h"
#include "main/zml_cfg.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_dev.h"
#include "stack/btm/btm_int.h"
#include "stack/btm/btm_pm.h"
#include "stack/btm/btm_sco.h"
#include "stack/btm/btm_trace.h"
#include "stack/btu/hcimsgs.h"

namespace {

// btm_sco_init copies these into def_esco_parms. BTM_SetEScoMode writes the same two bandwidths,
// latency and voice setting back when a client picks SCO mode, so a change here usually needs the
// same change there.
constexpr tBTM_ESCO_PARAMS btm_esco_defaults = {8000, 8000, 10, 0x0060, 0x003F, 1};

// Address prefixes of two car kits that want HV3 only.
constexpr uint8_t car_kit_prefix1[3] = {0x00, 0x14, 0x9A};
constexpr uint8_t car_kit_prefix2[3] = {0x00, 0x09, 0x93};

constexpr uint8_t HCI_SUCCESS = 0x00;
constexpr uint8_t HCI_ERR_HOST_REJECT_RESOURCES = 0x0D;
constexpr uint8_t HCI_ERR_PEER_USER = 0x13;
// Handled apart from the other failures in btm_sco_connected: the outgoing attempt is kept, not
// dropped.
constexpr uint8_t HCI_ERR_LMP_ERR_TRANS_COLLISION = 0x23;
constexpr uint8_t HCI_ERR_ROLE_SWITCH_PENDING = 0x32;

constexpr uint16_t HCI_VSC_WBS_CODEC = 0xFC7E;
constexpr uint16_t HCI_VSC_I2SPCM_CONFIG = 0xFC6D;

// Remote features byte 5: EDR eSCO 2 Mb/s and 3 Mb/s (Core v2.1, Vol 2, Part C, 3.3).
constexpr uint8_t FEAT5_EDR_ESCO_2M = 0x20;
constexpr uint8_t FEAT5_EDR_ESCO_3M = 0x40;

tBTM_SCO_CB& sco() { return btm_cb.sco_cb; }
// There is one block, so most functions check sco_inx only for range and then work on this one.
tSCO_CONN& link0() { return btm_cb.sco_cb.sco_db[0]; }
uint8_t hci_version() { return btm_cb.devcb.local_version.hci_version; }
uint16_t local_types() { return btm_cb.devcb.btm_sco_pkt_types_supported; }

// The maker's own controller with HCI version 3 needs every ACL link at
// 1-slot packets while voice is set up.
bool makers_v3_controller() {
  // The limit is set with TRUE before a link is requested or accepted and lifted with FALSE in
  // btm_sco_removed.
  return btm_cb.devcb.local_version.manufacturer == zml_cfg_get_company_id() && hci_version() == 3;
}

// eSCO request mask: the requested and supported types, and above HCI
// version 2 the EDR "may not be used" bits set in either.
uint16_t esco_mask(uint16_t req) {
  // The ordinary bits permit a packet type, so both sides must have them (AND). The exception bits
  // forbid one, so a single side is enough (OR): 0x0040, "2-EV3 may not be used", stays set even
  // if only the request or only the controller carries it.
  uint16_t t = req & local_types() & BTM_SCO_SUPPORTED_PKTS_MASK;
  if (hci_version() > 2) t |= (req | local_types()) & BTM_SCO_EXCEPTION_PKTS_MASK;
  return t;
}

// SCO-only request mask on an eSCO controller.
uint16_t sco_only_mask(uint16_t req) {
  uint16_t t = req & local_types() & BTM_SCO_LINK_ONLY_MASK;
  // With every exception bit set, no EDR eSCO type can be chosen and only the HV types that passed
  // the line above remain.
  if (hci_version() > 2) t |= BTM_SCO_EXCEPTION_PKTS_MASK;
  return t;
}

// HV bits in the ACL-style positions of Add SCO Connection and Change
// Connection Packet Type on a controller without eSCO.
uint16_t hv_shifted(uint16_t types) { return static_cast<uint16_t>(((types & BTM_SCO_LINK_ONLY_MASK) << 5) & 0x00E0); }

void log_params(const tBTM_ESCO_PARAMS& p, uint16_t types) {
  BTM_TRACE_API("      txbw 0x%x, rxbw 0x%x, lat 0x%x, voice 0x%x, retrans 0x%02x, pkt 0x%04x", p.tx_bw, p.rx_bw,
                p.max_latency, p.voice_contfmt, p.retrans_effort, types);
}

// Sends the setup command for an outgoing link and returns BTM_CMD_STARTED once it is handed over,
// or BTM_NO_RESOURCES if it could not be sent. It does not touch the link state; callers move to
// SCO_ST_CONNECTING only on BTM_CMD_STARTED.
uint8_t btm_send_connect_request(uint16_t acl_handle, tBTM_ESCO_PARAMS* p_setup) {
  if (makers_v3_controller()) btm_chg_all_acl_pkt_types(TRUE);

  if (!sco().esco_supported) {
    // Without eSCO only the packet types can be chosen. hv_shifted moves HV1 to HV3 from bits 0 to
    // 2 up to bits 5 to 7, so 0x0007 goes out as 0x00E0, while p_setup keeps the unshifted mask.
    return btsnd_hcic_add_SCO_conn(acl_handle, hv_shifted(p_setup->packet_types)) ? BTM_CMD_STARTED
                                                                                   : BTM_NO_RESOURCES;
  }
  uint16_t types = esco_mask(p_setup->packet_types);
  const uint8_t idx = btm_handle_to_acl_index(acl_handle);
  // An index outside the table means no ACL entry was found; the peer's features are then not
  // consulted and the mask stays as built from our own side.
  if (idx < MAX_L2CAP_LINKS) {
    const tACL_CONN& acl = btm_cb.acl_db[idx];
    // The bits added here forbid types, so a missing peer feature sets bits and clears none. Each
    // missing EDR rate rules out both its EV3 and its EV5 form.
    if (!(acl.features[5] & FEAT5_EDR_ESCO_2M)) {
      BTM_TRACE_WARNING("BTM Remote does not support 2-EDR eSCO");
      types |= BTM_SCO_PKT_TYPES_MASK_NO_2_EV3 | BTM_SCO_PKT_TYPES_MASK_NO_2_EV5;
    }
    if (!(acl.features[5] & FEAT5_EDR_ESCO_3M)) {
      BTM_TRACE_WARNING("BTM Remote does not support 3-EDR eSCO");
      types |= BTM_SCO_PKT_TYPES_MASK_NO_3_EV3 | BTM_SCO_PKT_TYPES_MASK_NO_3_EV5;
    }
  }
  log_params(*p_setup, types);
  if (!btsnd_hcic_setup_esco_conn(acl_handle, p_setup->tx_bw, p_setup->rx_bw, p_setup->max_latency,
                                  p_setup->voice_contfmt, p_setup->retrans_effort, types))
    return BTM_NO_RESOURCES;
  // Stored only after the command went out. A failed attempt keeps the mask as requested, and a
  // later retry from a pending state starts from it again.
  p_setup->packet_types = types;
  return BTM_CMD_STARTED;
}

uint16_t acl_handle_of(const BD_ADDR bda) {
  const tACL_CONN* p = btm_bda_to_acl(bda);
  // Without an ACL link the invalid handle is returned, so the pending checks below do not match a
  // real handle and send nothing.
  return p ? p->hci_handle : BTM_INVALID_HCI_HANDLE;
}

// Leaves the client callbacks, the peer address and rem_bd_known as they are. btm_sco_removed
// relies on this when it calls p_disc_cb after clearing.
void clear_block(tSCO_CONN& p) {
  p.esco.p_esco_cback = nullptr;
  p.hci_handle = BTM_INVALID_HCI_HANDLE;
  p.state = SCO_ST_UNUSED;
}

// Power-mode state of the ACL link to bda (active when unknown).
uint8_t acl_mode(const tACL_CONN* acl) {
  // pm_mode_db runs parallel to acl_db, so the entry's position in one table is the index into the
  // other.
  const ptrdiff_t idx = acl - btm_cb.acl_db;
  if (idx < 0 || idx >= MAX_L2CAP_LINKS) return BTM_PM_MD_ACTIVE;
  // The stored-request flag is dropped so that callers can compare with plain modes: state 0x82
  // reads as 2, sniff.
  return btm_cb.pm_mode_db[idx].state & ~BTM_PM_STORED_MASK;
}

}  // namespace

void btm_sco_init() {
  tBTM_SCO_CB& cb = sco();
  cb.app_sco_ind_cb = nullptr;
  for (tSCO_CONN& p : cb.sco_db) {
    p = tSCO_CONN{};
    // Zero is a valid connection handle, so a merely zeroed block could be taken for a real link.
    p.hci_handle = BTM_INVALID_HCI_HANDLE;
  }
  cb.def_esco_parms = btm_esco_defaults;
  cb.desired_sco_mode = BTM_LINK_TYPE_ESCO;
  cb.sco_disc_reason = BTM_INVALID_SCO_DISC_REASON;
  cb.codec_in_use = 0;
}

// Claims the block and either starts an outgoing link or begins to listen. An outgoing link needs
// an existing ACL link and ends up in one of three states: waiting for active mode, waiting for a
// role switch, or connecting. The two waiting states are finished by btm_sco_chk_pend_unpark and
// btm_sco_chk_pend_rolechange.
uint8_t BTM_CreateSco(const BD_ADDR remote_bda, BOOLEAN is_orig, uint16_t pkt_types, uint16_t* p_sco_inx,
                      tBTM_SCO_CBACK p_conn_cb, tBTM_SCO_CBACK p_disc_cb) {
  // Set first so that every early return leaves the caller with an invalid index; only the
  // successful end of the function writes 0.
  if (p_sco_inx) *p_sco_inx = BTM_INVALID_SCO_INDEX;
  tSCO_CONN& p = link0();
  tACL_CONN* acl = nullptr;
  if (is_orig) {
    if (!remote_bda) return BTM_UNKNOWN_ADDR;
    acl = btm_bda_to_acl(remote_bda);
    if (!acl) return BTM_UNKNOWN_ADDR;
  }
  if (!remote_bda && p.state == SCO_ST_LISTENING) return p.rem_bd_known ? BTM_NO_RESOURCES : BTM_BUSY;

  // The same peer with a link already being set up or listened for gives BTM_BUSY; any other use
  // of the block falls through to BTM_NO_RESOURCES.
  if (remote_bda && p.rem_bd_known && bdcmp(p.esco.data.bd_addr, remote_bda) == 0 &&
      (p.state == SCO_ST_LISTENING || p.state == SCO_ST_CONNECTING || p.state == SCO_ST_PEND_UNPARK))
    return BTM_BUSY;
  if (p.state != SCO_ST_UNUSED) return BTM_NO_RESOURCES;

  if (remote_bda) {
    if (is_orig) {
      const uint8_t mode = acl_mode(acl);
      // The setup command is held back until the ACL link has left sniff or park.
      if (mode == BTM_PM_MD_SNIFF || mode == BTM_PM_MD_PARK) {
        const tBTM_PM_PWR_MD active = {0, 0, 0, 0, BTM_PM_MD_ACTIVE};
        BTM_SetPowerMode(BTM_PM_SET_ONLY_ID, remote_bda, &active);
        // Only the sending is postponed. The address and setup must still be filled in below,
        // because btm_sco_chk_pend_unpark finds the link by the stored address and sends from
        // esco.setup.
        p.state = SCO_ST_PEND_UNPARK;
      }
    }
    bdcpy(p.esco.data.bd_addr, remote_bda);
    p.rem_bd_known = TRUE;
  } else {
    p.rem_bd_known = FALSE;
  }

  tBTM_SCO_CB& cb = sco();
  // Zero packet types means "use the defaults".
  if (pkt_types == 0) pkt_types = cb.def_esco_parms.packet_types;
  p.esco.setup = cb.def_esco_parms;
  uint16_t req = pkt_types;
  // In SCO mode the eSCO types are removed here and, above HCI version 2, all EDR types are
  // forbidden below, so only HV types are left.
  if (cb.desired_sco_mode == BTM_LINK_TYPE_SCO) req &= BTM_SCO_LINK_ONLY_MASK;
  uint16_t types = req & local_types() & BTM_SCO_SUPPORTED_PKTS_MASK;
  if (hci_version() > 2) {
    types |= cb.desired_sco_mode == BTM_LINK_TYPE_ESCO ? ((pkt_types | local_types()) & BTM_SCO_EXCEPTION_PKTS_MASK)
                                                        : BTM_SCO_EXCEPTION_PKTS_MASK;
  }
  p.esco.setup.packet_types = types;
  p.p_conn_cb = p_conn_cb;
  p.p_disc_cb = p_disc_cb;
  p.is_orig = is_orig;
  p.hci_handle = BTM_INVALID_HCI_HANDLE;

  if (p.state != SCO_ST_PEND_UNPARK) {
    if (is_orig) {
      // The setup waits while the ACL link is changing roles; btm_sco_chk_pend_rolechange sends it
      // afterwards.
      if (acl->switch_role_state != BTM_ACL_SWKEY_STATE_IDLE) {
        BTM_TRACE_API("Role Change is in progress for ACL handle 0x%04x", acl->hci_handle);
        p.state = SCO_ST_PEND_ROLECHANGE;
      } else {
        BTM_TRACE_API("BTM_CreateSco -> (e)SCO Link for ACL handle 0x%04x, Desired Type %d", acl->hci_handle,
                      cb.desired_sco_mode);
        // The state is still SCO_ST_UNUSED at this point, so a failed send leaves the block free
        // for the next call.
        if (btm_send_connect_request(acl->hci_handle, &p.esco.setup) != BTM_CMD_STARTED) return BTM_NO_RESOURCES;
        p.state = SCO_ST_CONNECTING;
      }
    } else {
      p.state = SCO_ST_LISTENING;
    }
  }
  if (p_sco_inx) *p_sco_inx = 0;
  return BTM_CMD_STARTED;
}

// Sends the setup held back by BTM_CreateSco. hci_status is only logged and does not stop the
// request. If the command cannot be sent, the state stays pending, so another call for this handle
// tries again.
void btm_sco_chk_pend_unpark(uint8_t hci_status, uint16_t hci_handle) {
  tSCO_CONN& p = link0();
  if (p.state != SCO_ST_PEND_UNPARK || acl_handle_of(p.esco.data.bd_addr) != hci_handle) return;
  BTM_TRACE_API("btm_sco_chk_pend_unpark -> (e)SCO Link for ACL handle 0x%04x, Desired Type %d, hci_status 0x%02x",
                hci_handle, sco().desired_sco_mode, hci_status);
  if (btm_send_connect_request(hci_handle, &p.esco.setup) == BTM_CMD_STARTED) p.state = SCO_ST_CONNECTING;
}

// Serves both ways into the role-change wait: a switch already running in BTM_CreateSco, and a
// setup the controller refused with HCI_ERR_ROLE_SWITCH_PENDING.
void btm_sco_chk_pend_rolechange(uint16_t hci_handle) {
  tSCO_CONN& p = link0();
  if (p.state != SCO_ST_PEND_ROLECHANGE || acl_handle_of(p.esco.data.bd_addr) != hci_handle) return;
  BTM_TRACE_API("btm_sco_chk_pend_rolechange -> (e)SCO Link for ACL handle 0x%04x", hci_handle);
  if (btm_send_connect_request(hci_handle, &p.esco.setup) == BTM_CMD_STARTED) p.state = SCO_ST_CONNECTING;
}

void btm_sco_conn_req(const BD_ADDR bda, const DEV_CLASS dev_class, uint8_t link_type) {
  tSCO_CONN& p = link0();
  tBTM_SCO_CB& cb = sco();
  // A block that is connecting out also matches, so when both sides call at once the peer's
  // request is taken over by the same block.
  if (((p.state == SCO_ST_LISTENING && p.rem_bd_known) || p.state == SCO_ST_CONNECTING) &&
      bdcmp(p.esco.data.bd_addr, bda) == 0) {
    p.rem_bd_known = TRUE;
    p.esco.data.link_type = link_type;
    p.state = SCO_ST_W4_CONN_RSP;
    bdcpy(p.esco.data.bd_addr, bda);
    // With an event callback the client decides: nothing is sent to the controller until
    // BTM_EScoConnRsp is called. Without one, the request is answered at once from the default
    // packet types.
    if (p.esco.p_esco_cback) {
      tBTM_ESCO_EVT_DATA evt{};
      evt.conn_evt.sco_inx = 0;
      bdcpy(evt.conn_evt.bd_addr, bda);
      std::memcpy(evt.conn_evt.dev_class, dev_class, DEV_CLASS_LEN);
      evt.conn_evt.link_type = link_type;
      p.esco.p_esco_cback(BTM_ESCO_CONN_REQ_EVT, &evt);
      return;
    }
    const uint16_t def = cb.def_esco_parms.packet_types;
    uint8_t status = HCI_SUCCESS;
    if (link_type == BTM_LINK_TYPE_ESCO) {
      // True when no EV type is permitted and every EDR type is forbidden, so no eSCO packet is
      // left. With the HCI bit positions, the initial default 0x003F leaves 0x0038 and is
      // accepted, while 0x03C7 leaves 0x03C0 and is rejected.
      if ((def & (BTM_ESCO_LINK_ONLY_MASK | BTM_SCO_EXCEPTION_PKTS_MASK)) == BTM_SCO_EXCEPTION_PKTS_MASK)
        status = HCI_ERR_HOST_REJECT_RESOURCES;
    } else if (link_type == BTM_LINK_TYPE_SCO) {
      if (!(def & BTM_SCO_LINK_ONLY_MASK)) status = HCI_ERR_HOST_REJECT_RESOURCES;
    }
    btm_esco_conn_rsp(0, status, bda, nullptr);
    return;
  }
  if (!cb.app_sco_ind_cb || p.state != SCO_ST_UNUSED) {
    BTM_TRACE_WARNING("btm_sco_conn_req: No one wants this SCO connection; rejecting it");
    // The out-of-range index makes btm_esco_conn_rsp reject without changing the block, which may
    // be in use for another link.
    btm_esco_conn_rsp(BTM_MAX_SCO_LINKS, HCI_ERR_HOST_REJECT_RESOURCES, bda, nullptr);
    return;
  }
  p.is_orig = FALSE;
  p.esco.data.link_type = link_type;
  bdcpy(p.esco.data.bd_addr, bda);
  // The block is filled before the callback runs, since the client gets only the index and has to
  // read the peer from the block.
  p.state = SCO_ST_LISTENING;
  p.rem_bd_known = TRUE;
  cb.app_sco_ind_cb(0);
}

// Answers a connection request. A rejection needs no valid index, but accepting does. When p_parms
// is null the default parameters are used.
void btm_esco_conn_rsp(uint16_t sco_inx, uint8_t hci_status, const BD_ADDR bda, const tBTM_ESCO_PARAMS* p_parms) {
  tSCO_CONN* p = sco_inx < BTM_MAX_SCO_LINKS ? &sco().sco_db[sco_inx] : nullptr;
  if (hci_status != HCI_SUCCESS || !p) {
    // A block that was waiting for an answer goes back to listening, so the next request from that
    // peer can still match it; from any other state it is freed.
    if (p) p->state = p->state == SCO_ST_W4_CONN_RSP ? SCO_ST_LISTENING : SCO_ST_UNUSED;
    const BOOLEAN sent = sco().esco_supported ? btsnd_hcic_reject_esco_conn(bda, hci_status)
                                              : btsnd_hcic_reject_conn(bda, hci_status);
    if (!sent) BTM_TRACE_ERROR("Could not reject (e)SCO conn: No Buffer!!!");
    return;
  }
  if (makers_v3_controller()) btm_chg_all_acl_pkt_types(TRUE);
  p->state = SCO_ST_CONNECTING;
  // HCI versions below 2 (Bluetooth 1.2) have no command to accept with synchronous parameters, so
  // the plain accept is used and no packet types are sent.
  if (hci_version() < 2) {
    btsnd_hcic_accept_conn(bda, 0);
    return;
  }
  p->esco.setup = p_parms ? *p_parms : sco().def_esco_parms;
  tBTM_ESCO_PARAMS& s = p->esco.setup;
  // The link type named in the peer's request decides the mask: a SCO request may be accepted with
  // HV types only.
  const uint16_t types =
      p->esco.data.link_type == BTM_LINK_TYPE_ESCO ? esco_mask(s.packet_types) : sco_only_mask(s.packet_types);
  BTM_TRACE_DEBUG("    txbw 0x%08x, rxbw 0x%08x, max_lat 0x%04x, voice 0x%04x, pkt 0x%04x, rtx effort 0x%02x",
                  s.tx_bw, s.rx_bw, s.max_latency, s.voice_contfmt, types, s.retrans_effort);
  if (btsnd_hcic_accept_esco_conn(bda, s.tx_bw, s.rx_bw, s.max_latency, s.voice_contfmt, s.retrans_effort, types))
    s.packet_types = types;
  else
    BTM_TRACE_ERROR("Could not accept SCO conn: No Buffer!!!");
}

void BTM_EScoConnRsp(uint16_t sco_inx, uint8_t hci_status, const tBTM_ESCO_PARAMS* p_parms) {
  // An answer outside SCO_ST_W4_CONN_RSP is silently ignored, so a late or repeated one sends
  // nothing.
  if (sco_inx < BTM_MAX_SCO_LINKS && link0().state == SCO_ST_W4_CONN_RSP) {
    BD_ADDR bda;
    bdcpy(bda, link0().esco.data.bd_addr);
    btm_esco_conn_rsp(sco_inx, hci_status, bda, p_parms);
  }
}

// Takes the result of a setup, outgoing or incoming. A null bda skips the address comparison and
// matches on state alone.
void btm_sco_connected(uint8_t hci_status, const uint8_t* bda, uint16_t hci_handle, tBTM_ESCO_DATA* p_esco_data) {
  tBTM_SCO_CB& cb = sco();
  tSCO_CONN& p = link0();
  // Recorded before the match test and on success too, so BTM_ReadScoDiscReason reports the latest
  // result even when no block matched it.
  cb.sco_disc_reason = hci_status;
  if (!(p.state == SCO_ST_LISTENING || p.state == SCO_ST_W4_CONN_RSP || p.state == SCO_ST_CONNECTING) ||
      !p.rem_bd_known || (bda && bdcmp(p.esco.data.bd_addr, bda) != 0))
    return;

  if (hci_status == HCI_SUCCESS) {
    // Kept because the state is overwritten next. Handle and state must be in place before the
    // packet types are changed, since BTM_ChangeEScoLinkParms refuses a link that is not connected
    // and sends to the stored handle.
    const uint16_t was = p.state;
    p.hci_handle = hci_handle;
    p.state = SCO_ST_CONNECTED;
    // The link's own data first, so that the HV3 rule below changes the
    // link with the command of its actual type (an outgoing link would
    // otherwise carry the type of an earlier link).
    if (!cb.esco_supported)
      p.esco.data.link_type = BTM_LINK_TYPE_SCO;
    else if (p_esco_data)
      p.esco.data = *p_esco_data;
    if (std::memcmp(p.esco.data.bd_addr, car_kit_prefix1, 3) == 0 || std::memcmp(p.esco.data.bd_addr, car_kit_prefix2, 3) == 0) {
      tBTM_CHG_ESCO_PARAMS parms = {p.esco.setup.max_latency, BTM_SCO_PKT_TYPES_MASK_HV3, p.esco.setup.retrans_effort};
      BTM_ChangeEScoLinkParms(0, &parms);
    }
    if (!cb.esco_supported && was == SCO_ST_LISTENING) BTM_SetScoPacketTypes(0, p.esco.setup.packet_types);
    if (p.p_conn_cb) p.p_conn_cb(0);
    return;
  }
  // A failed incoming link does not free the block; it listens again. The client is told only if
  // the request had already been accepted, that is, if the state was connecting.
  if (!p.is_orig) {
    if (p.state == SCO_ST_CONNECTING && p.p_disc_cb) p.p_disc_cb(0);
    p.state = SCO_ST_LISTENING;
    return;
  }
  if (hci_status == HCI_ERR_ROLE_SWITCH_PENDING) {
    BTM_TRACE_API("Role Change pending for HCI handle 0x%04x", hci_handle);
    // Not reported as a failure: the block waits and btm_sco_chk_pend_rolechange repeats the
    // setup.
    p.state = SCO_ST_PEND_ROLECHANGE;
    return;
  }
  // The state stays connecting on purpose: the peer is calling at the same moment, and
  // btm_sco_conn_req can match its request to this block.
  if (hci_status == HCI_ERR_LMP_ERR_TRANS_COLLISION) return;
  // Freed before the callback, so the client may create a new link from inside it.
  p.state = SCO_ST_UNUSED;
  if (p.p_disc_cb) p.p_disc_cb(0);
}

uint16_t btm_find_scb_by_handle(uint16_t handle) {
  const tSCO_CONN& p = link0();
  // The result is a block index; 1 lies past the only block and means "not found".
  return (p.state == SCO_ST_CONNECTED && p.hci_handle == handle) ? 0 : 1;
}

uint8_t BTM_RemoveSco(uint16_t sco_inx) {
  if (sco_inx >= BTM_MAX_SCO_LINKS) return BTM_UNKNOWN_ADDR;
  tSCO_CONN& p = link0();
  if (p.state == SCO_ST_UNUSED) return BTM_UNKNOWN_ADDR;
  // With no handle, or while waiting for the ACL link to become active, there is nothing to
  // disconnect. The block is freed on the spot and p_disc_cb is not called; the caller learns it
  // from BTM_SUCCESS.
  if (p.hci_handle == BTM_INVALID_HCI_HANDLE || p.state == SCO_ST_PEND_UNPARK) {
    clear_block(p);
    return BTM_SUCCESS;
  }
  const uint16_t was = p.state;
  // Otherwise removal is finished by btm_sco_removed, which calls p_disc_cb. The old state is put
  // back if the disconnect command cannot be sent.
  p.state = SCO_ST_DISCONNECTING;
  if (!btsnd_hcic_disconnect(p.hci_handle, HCI_ERR_PEER_USER)) {
    p.state = was;
    return BTM_NO_RESOURCES;
  }
  return BTM_CMD_STARTED;
}

void btm_remove_sco_links(const BD_ADDR bda) {
  const tSCO_CONN& p = link0();
  if (p.rem_bd_known && bdcmp(p.esco.data.bd_addr, bda) == 0) BTM_RemoveSco(0);
}

BOOLEAN btm_sco_removed(uint16_t hci_handle, uint8_t reason) {
  sco().sco_disc_reason = reason;
  // Done before the handle is matched, so it happens for every handle passed in.
  if (makers_v3_controller()) btm_chg_all_acl_pkt_types(FALSE);
  tSCO_CONN& p = link0();
  // Relies on the numeric order of the states: an unused or listening block does not match,
  // whatever its handle holds. The TRUE result tells the caller that the handle was the voice
  // link.
  if (p.state > SCO_ST_LISTENING && p.hci_handle == hci_handle) {
    p.rem_bd_known = FALSE;
    clear_block(p);
    if (p.p_disc_cb) p.p_disc_cb(0);
    return TRUE;
  }
  return FALSE;
}

void btm_sco_acl_removed(const uint8_t* bda) {
  tSCO_CONN& p = link0();
  if (p.state == SCO_ST_UNUSED) return;
  // With an address only a block bound to that peer is dropped; a null address drops whatever is
  // there.
  if (bda && !(p.rem_bd_known && bdcmp(p.esco.data.bd_addr, bda) == 0)) return;
  p.state = SCO_ST_UNUSED;
  p.esco.p_esco_cback = nullptr;
  if (p.p_disc_cb) p.p_disc_cb(0);
}

uint8_t BTM_SetScoPacketTypes(uint16_t sco_inx, uint16_t pkt_types) {
  if (sco_inx >= BTM_MAX_SCO_LINKS) return BTM_UNKNOWN_ADDR;
  const tSCO_CONN& p = link0();
  // Latency and retransmission effort are passed on unchanged, so only the packet types differ.
  tBTM_CHG_ESCO_PARAMS parms = {p.esco.setup.max_latency, pkt_types, p.esco.setup.retrans_effort};
  return BTM_ChangeEScoLinkParms(sco_inx, &parms);
}

uint16_t BTM_ReadScoPacketTypes(uint16_t sco_inx) {
  const tSCO_CONN& p = link0();
  return (sco_inx < BTM_MAX_SCO_LINKS && p.state == SCO_ST_CONNECTED) ? p.esco.setup.packet_types : 0;
}

uint16_t BTM_ReadScoDiscReason() {
  const uint16_t r = sco().sco_disc_reason;
  // Reading consumes the reason: a second read returns BTM_INVALID_SCO_DISC_REASON until another
  // event sets it.
  sco().sco_disc_reason = BTM_INVALID_SCO_DISC_REASON;
  return r;
}

uint16_t BTM_ReadDeviceScoPacketTypes() { return local_types(); }

uint16_t BTM_ReadScoHandle(uint16_t sco_inx) {
  const tSCO_CONN& p = link0();
  return (sco_inx < BTM_MAX_SCO_LINKS && p.state == SCO_ST_CONNECTED) ? p.hci_handle : BTM_INVALID_HCI_HANDLE;
}

const uint8_t* BTM_ReadScoBdAddr(uint16_t sco_inx) {
  const tSCO_CONN& p = link0();
  // Points into the block rather than to a copy, so the contents change when the block is taken by
  // another peer.
  return (sco_inx < BTM_MAX_SCO_LINKS && p.rem_bd_known) ? p.esco.data.bd_addr : nullptr;
}

// Sets the defaults for later links and for requests accepted without parameters; an existing link
// is not changed. A null p_parms switches the mode and keeps the parameters.
uint8_t BTM_SetEScoMode(uint8_t link_type, const tBTM_ESCO_PARAMS* p_parms) {
  tBTM_SCO_CB& cb = sco();
  tBTM_ESCO_PARAMS& d = cb.def_esco_parms;
  if (cb.esco_supported) {
    if (p_parms) {
      if (link_type == BTM_LINK_TYPE_ESCO) {
        d = *p_parms;
      } else {
        d.tx_bw = 8000;
        d.rx_bw = 8000;
        d.max_latency = 10;
        d.voice_contfmt = 0x0060;
        d.retrans_effort = 0;
        // In SCO mode only the packet types come from the caller; the other fields get fixed
        // values.
        d.packet_types = p_parms->packet_types;
        if (hci_version() > 2) d.packet_types |= BTM_SCO_EXCEPTION_PKTS_MASK;
      }
    }
    cb.desired_sco_mode = link_type;
    BTM_TRACE_API("BTM_SetEScoMode -> mode %d", link_type);
  } else {
    // Without eSCO support the caller's mode and parameters are ignored, the defaults are cut down
    // to HV types, and the call still returns BTM_SUCCESS.
    d.packet_types &= BTM_SCO_LINK_ONLY_MASK;
    d.retrans_effort = 0;
    cb.desired_sco_mode = BTM_LINK_TYPE_SCO;
    BTM_TRACE_API("BTM_SetEScoMode -> mode SCO (eSCO not supported)");
  }
  BTM_TRACE_DEBUG("    txbw 0x%08x, rxbw 0x%08x, max_lat 0x%04x, voice 0x%04x, pkt 0x%04x, rtx effort 0x%02x",
                  d.tx_bw, d.rx_bw, d.max_latency, d.voice_contfmt, d.packet_types, d.retrans_effort);
  return BTM_SUCCESS;
}

uint8_t BTM_RegForEScoEvts(uint16_t sco_inx, tBTM_ESCO_CBACK p_esco_cback) {
  tSCO_CONN& p = link0();
  if (!sco().esco_supported) {
    p.esco.p_esco_cback = nullptr;
    return BTM_MODE_UNSUPPORTED;
  }
  // The block must be claimed first, and clearing it drops the callback, so a client registers
  // after BTM_CreateSco or from the incoming-link indication.
  if (sco_inx >= BTM_MAX_SCO_LINKS || p.state == SCO_ST_UNUSED) return BTM_ILLEGAL_VALUE;
  p.esco.p_esco_cback = p_esco_cback;
  return BTM_SUCCESS;
}

uint8_t BTM_ReadEScoLinkParms(uint16_t sco_inx, tBTM_ESCO_DATA* p_parms) {
  BTM_TRACE_API("BTM_ReadEScoLinkParms -> sco_inx 0x%04x", sco_inx);
  // Compares by number, so states numbered above SCO_ST_CONNECTED also return the stored data. In
  // the other cases the caller's structure is zeroed.
  if (sco_inx < BTM_MAX_SCO_LINKS && link0().state >= SCO_ST_CONNECTED) {
    *p_parms = link0().esco.data;
    return BTM_SUCCESS;
  }
  *p_parms = tBTM_ESCO_DATA{};
  return BTM_WRONG_MODE;
}

uint8_t BTM_ChangeEScoLinkParms(uint16_t sco_inx, tBTM_CHG_ESCO_PARAMS* p_parms) {
  if (sco_inx >= BTM_MAX_SCO_LINKS || link0().state != SCO_ST_CONNECTED) return BTM_WRONG_MODE;
  tSCO_CONN& p = link0();
  tBTM_ESCO_PARAMS& s = p.esco.setup;
  // An eSCO link is changed by a second setup command on its own handle, with bandwidth and voice
  // format from the stored setup. Any other link uses the packet-type change command, which
  // ignores latency and retransmission effort.
  if (sco().esco_supported && p.esco.data.link_type == BTM_LINK_TYPE_ESCO) {
    const uint16_t types = esco_mask(p_parms->packet_types);
    BTM_TRACE_API("BTM_ChangeEScoLinkParms -> eSCO Link for handle 0x%04x", p.hci_handle);
    tBTM_ESCO_PARAMS shown = s;
    shown.max_latency = p_parms->max_latency;
    shown.retrans_effort = p_parms->retrans_effort;
    log_params(shown, types);
    if (!btsnd_hcic_setup_esco_conn(p.hci_handle, s.tx_bw, s.rx_bw, p_parms->max_latency, s.voice_contfmt,
                                    p_parms->retrans_effort, types))
      return BTM_NO_RESOURCES;
    // The mask really sent goes back to the caller through p_parms.
    p_parms->packet_types = types;
    return BTM_CMD_STARTED;
  }
  s.packet_types = p_parms->packet_types & local_types() & BTM_SCO_LINK_ONLY_MASK;
  BTM_TRACE_API("BTM_ChangeEScoLinkParms -> SCO Link for handle 0x%04x, pkt 0x%04x", p.hci_handle, s.packet_types);
  // HV3 alone, 0x0004 in the stored mask, goes out as 0x0080.
  return btsnd_hcic_change_conn_type(p.hci_handle, hv_shifted(s.packet_types)) ? BTM_CMD_STARTED : BTM_NO_RESOURCES;
}

void btm_esco_proc_conn_chg(uint8_t status, uint16_t handle, uint8_t tx_interval, uint8_t retrans_window,
                            uint16_t rx_pkt_len, uint16_t tx_pkt_len) {
  BTM_TRACE_EVENT("btm_esco_proc_conn_chg -> handle 0x%04x, status 0x%02x", handle, status);
  tSCO_CONN& p = link0();
  // Without a registered callback the new values are not stored either. The status is handed to
  // the client, not tested here.
  if (p.state != SCO_ST_CONNECTED || p.hci_handle != handle || !p.esco.p_esco_cback) return;
  p.esco.data.rx_pkt_len = rx_pkt_len;
  p.esco.data.tx_pkt_len = tx_pkt_len;
  p.esco.data.tx_interval = tx_interval;
  p.esco.data.retrans_window = retrans_window;
  tBTM_ESCO_EVT_DATA evt{};
  evt.chg_evt.sco_inx = 0;
  evt.chg_evt.rx_pkt_len = rx_pkt_len;
  evt.chg_evt.tx_pkt_len = tx_pkt_len;
  bdcpy(evt.chg_evt.bd_addr, p.esco.data.bd_addr);
  evt.chg_evt.hci_status = status;
  evt.chg_evt.tx_interval = tx_interval;
  evt.chg_evt.retrans_window = retrans_window;
  p.esco.p_esco_cback(BTM_ESCO_CHG_EVT, &evt);
}

uint8_t BTM_GetNumScoLinks() {
  const uint16_t s = link0().state;
  // A link waiting for its ACL to leave park counts too: it is on its way up.
  return (s >= SCO_ST_W4_CONN_RSP && s <= SCO_ST_PEND_UNPARK) ? 1 : 0;
}

BOOLEAN btm_is_sco_active(uint16_t handle) {
  const tSCO_CONN& p = link0();
  return p.state == SCO_ST_CONNECTED && p.hci_handle == handle;
}

BOOLEAN btm_is_sco_active_by_bdaddr(const BD_ADDR remote_bda) {
  const tSCO_CONN& p = link0();
  // The address outlives the link in the block, so the state has to be tested with it.
  return p.state == SCO_ST_CONNECTED && bdcmp(p.esco.data.bd_addr, remote_bda) == 0;
}

// The ACL area asks whether a voice link to bda is up before a role switch.
BOOLEAN btm_sco_link_up_to(const BD_ADDR bda) { return btm_is_sco_active_by_bdaddr(bda); }

uint8_t btm_read_def_esco_mode(tBTM_ESCO_PARAMS* p_parms) {
  *p_parms = sco().def_esco_parms;
  return sco().desired_sco_mode;
}

uint8_t BTM_ConfigScoPath(uint8_t, void*, void*, BOOLEAN) { return BTM_NO_RESOURCES; }
uint8_t BTM_WriteScoData(uint16_t, void*) { return BTM_NO_RESOURCES; }
void btm_sco_flush_sco_data(uint16_t) {}

// Voice data is routed by the controller, not over HCI.
void btm_route_sco_data(BT_HDR* p_msg) { GKI_freebuf(p_msg); }

// While this is null, btm_sco_conn_req rejects each request that the block does not already match.
void btm_set_sco_ind_cback(tBTM_SCO_IND_CBACK sco_ind_cb) { sco().app_sco_ind_cb = sco_ind_cb; }

void btm_accept_sco_link(uint16_t sco_inx, const tBTM_ESCO_PARAMS* p_setup, tBTM_SCO_CBACK p_conn_cb,
                         tBTM_SCO_CBACK p_disc_cb) {
  if (sco_inx >= BTM_MAX_SCO_LINKS) {
    BTM_TRACE_ERROR("btm_accept_sco_link: Invalid sco_inx(%d)", sco_inx);
    return;
  }
  tSCO_CONN& p = link0();
  p.p_conn_cb = p_conn_cb;
  p.p_disc_cb = p_disc_cb;
  // Set before the answer, so btm_esco_conn_rsp builds the mask with esco_mask. On an eSCO
  // controller btm_sco_connected later replaces it with the link's own data.
  p.esco.data.link_type = BTM_LINK_TYPE_ESCO;
  BTM_TRACE_DEBUG("TCS accept SCO: Packet Types 0x%04x", p_setup ? p_setup->packet_types : 0);
  BTM_EScoConnRsp(sco_inx, HCI_SUCCESS, p_setup);
}

void btm_reject_sco_link(uint16_t sco_inx) { BTM_EScoConnRsp(sco_inx, HCI_ERR_HOST_REJECT_RESOURCES, nullptr); }

uint8_t BTM_SetWBSCodec(uint16_t codec) {
  // Every codec other than mSBC sends the short form. Nothing is remembered, so each call sends a
  // command, and with no completion callback BTM_SUCCESS does not mean the controller accepted it.
  if (codec == BTM_SCO_CODEC_MSBC) {
    const uint8_t param[3] = {0x01, 0x02, 0x00};
    BTM_VendorSpecificCommand(HCI_VSC_WBS_CODEC, sizeof(param), param, nullptr);
  } else {
    const uint8_t param[1] = {0x00};
    BTM_VendorSpecificCommand(HCI_VSC_WBS_CODEC, sizeof(param), param, nullptr);
  }
  return BTM_SUCCESS;
}

// The routing goes to wide band only from narrow band and back. An unknown
// codec is refused before it is stored, so that the current setting stays
// the wide-band one and a later request for codec 0 or 1 still switches back.
uint8_t BTM_ConfigI2SPCM(uint16_t codec) {
  tBTM_SCO_CB& cb = sco();
  // Commands go out only when the band changes: from codec_in_use 0, a first mSBC request sends
  // one, a second sends none, and CVSD then sends the switch back.
  if (codec == BTM_SCO_CODEC_MSBC && cb.codec_in_use != BTM_SCO_CODEC_MSBC) {
    cb.codec_in_use = BTM_SCO_CODEC_MSBC;
    const uint8_t param[4] = {0x00, 0x01, 0x01, 0x01};
    BTM_VendorSpecificCommand(HCI_VSC_I2SPCM_CONFIG, sizeof(param), param, nullptr);
  } else if (cb.codec_in_use == BTM_SCO_CODEC_MSBC && codec != BTM_SCO_CODEC_MSBC) {
    if (codec > BTM_SCO_CODEC_CVSD) {
      BTM_TRACE_ERROR("BTM_ConfigI2SPCM : Unknown codec %d", codec);
      return BTM_ILLEGAL_VALUE;
    }
    cb.codec_in_use = codec;
    // Differs from the wide-band setting only in the third byte, 0x00 instead of 0x01.
    const uint8_t param[4] = {0x00, 0x01, 0x00, 0x01};
    BTM_VendorSpecificCommand(HCI_VSC_I2SPCM_CONFIG, sizeof(param), param, nullptr);
  }
  return BTM_SUCCESS;
}
