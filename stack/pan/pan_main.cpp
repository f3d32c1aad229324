// PAN: role records, the connection rules for incoming and outgoing
// connections, role changes, and frames between BNEP, the network user and
// (as GN or NAP) the other connections.
#include <cstring>

#include "stack/btm/btm_inq.h"
#include "stack/btm/btm_sec.h"
#include "stack/pan/pan_int.h"
#include "stack/pan/pan_trace.h"
#include "stack/sdp/sdp_api.h"

// The API calls and the BNEP callbacks all work on this one block and take no lock here, so they
// must not run at the same time.
pan_control_block pan_cb;

namespace {

// Bytes 0 to 3 are the place of the short UUID; to_uuid16 compares only bytes 4 to 15 with this
// table.
constexpr uint8_t kBaseUuid[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

// The lowest bit of the first octet marks a group address. Broadcast counts too, since 0xFF & 0x01
// is 1.
bool is_multicast(const uint8_t* a) { return (a[0] & 0x01) != 0; }

// Brings a UUID record to its 16-bit form in place; false when it has none.
bool to_uuid16(bt_uuid_rec* u) {
  // A 128-bit UUID shrinks only if its first two bytes are 0 and its last twelve match the base.
  // With bytes 2 and 3 equal to 0x11 and 0x16, the result is 0x1116.
  if (u->len == 16) {
    if (u->uu.uuid128[0] || u->uu.uuid128[1] || std::memcmp(u->uu.uuid128 + 4, kBaseUuid + 4, 12) != 0) return false;
    const uint16_t v = static_cast<uint16_t>((u->uu.uuid128[2] << 8) | u->uu.uuid128[3]);
    u->len = 2;
    u->uu.uuid16 = v;
    return true;
  }
  // A 32-bit UUID fits only when its upper half is zero: 0x00001115 becomes 0x1115, while
  // 0x00011115 is refused.
  if (u->len == 4) {
    if (u->uu.uuid32 & 0xFFFF0000u) return false;
    const uint16_t v = static_cast<uint16_t>(u->uu.uuid32);
    u->len = 2;
    u->uu.uuid16 = v;
  }
  // A record of any other length also gets true and is left unchanged, which is why
  // pan_conn_ind_cb still tests the remote length afterwards.
  return true;
}

// Callers need this test before pan_role_of_uuid, which turns every value it does not know into
// NAP.
bool valid_pan_uuid(uint16_t u) { return u >= UUID_SERVCLASS_PANU && u <= UUID_SERVCLASS_GN; }

// Asks the network user to add the peer to its bridge or take it out; without a callback the
// request is dropped.
void bridge(const BD_ADDR bda, BOOLEAN on) {
  if (pan_cb.pan_bridge_req_cb) (*pan_cb.pan_bridge_req_cb)(bda, on);
}

// Takes ownership of p_buf and ends it in one of two ways: the buffer callback receives it, or it
// is freed here.
void deliver_up(uint16_t handle, const uint8_t* src, const uint8_t* dst, uint16_t protocol, BT_HDR* p_buf,
                BOOLEAN ext, BOOLEAN forward) {
  if (pan_cb.pan_data_buf_ind_cb) {
    (*pan_cb.pan_data_buf_ind_cb)(handle, src, dst, protocol, p_buf, ext, forward);
    return;
  }
  // The payload pointer given to this callback is valid only during the call, because the buffer
  // is freed right after. With neither callback set, the frame is simply freed.
  if (pan_cb.pan_data_ind_cb)
    (*pan_cb.pan_data_ind_cb)(handle, src, dst, protocol, bt_hdr_payload(p_buf), p_buf->len, ext, forward);
  GKI_freebuf(p_buf);
}

// Expects exactly one role bit. Anything other than PANU or GN yields the NAP UUID, so a union
// such as 0x03 would come out as NAP; PAN_Connect rules that out first.
uint16_t uuid_of_role(uint8_t role) {
  return role == PAN_ROLE_CLIENT ? UUID_SERVCLASS_PANU : role == PAN_ROLE_GN_SERVER ? UUID_SERVCLASS_GN
                                                                                    : UUID_SERVCLASS_NAP;
}

}  // namespace

// Reverse of uuid_of_role, with NAP again as the fallback.
uint8_t pan_role_of_uuid(uint16_t uuid) {
  if (uuid == UUID_SERVCLASS_PANU) return PAN_ROLE_CLIENT;
  if (uuid == UUID_SERVCLASS_GN) return PAN_ROLE_GN_SERVER;
  return PAN_ROLE_NAP_SERVER;
}

void PAN_Init() {
  // Zero is a valid start for every field: blocks idle, no callbacks, no records and role 0. No
  // incoming connection is accepted until PAN_SetRole has set a role.
  std::memset(&pan_cb, 0, sizeof(pan_cb));
  pan_trace_dump = pan_dump_status;
  PAN_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
  pan_cb.trace_level = BT_TRACE_LEVEL_WARNING;
}

// Idle blocks are skipped because their handle is 0 or left over from an earlier connection.
pan_pcb* pan_get_pcb_by_handle(uint16_t handle) {
  for (pan_pcb& p : pan_cb.pcb)
    if (p.con_state != PAN_STATE_IDLE && p.handle == handle) return &p;
  return nullptr;
}

// Also finds a connection that is still being set up, so callers that need a working link must
// look at con_state themselves.
pan_pcb* pan_get_pcb_by_addr(const BD_ADDR p_bda) {
  for (pan_pcb& p : pan_cb.pcb)
    if (p.con_state != PAN_STATE_IDLE && bdcmp(p.rem_bda, p_bda) == 0) return &p;
  return nullptr;
}

pan_pcb* pan_allocate_pcb(const BD_ADDR p_bda, uint16_t handle) {
  // A device or handle may own only one live block. All slots are searched for a duplicate before
  // a free one is picked, since the duplicate may sit behind the first free slot.
  for (pan_pcb& p : pan_cb.pcb)
    if (p.con_state != PAN_STATE_IDLE && (p.handle == handle || bdcmp(p.rem_bda, p_bda) == 0)) return nullptr;
  for (pan_pcb& p : pan_cb.pcb) {
    if (p.con_state != PAN_STATE_IDLE) continue;
    // The slot may hold old values, because pan_close_all_connections resets only con_state.
    std::memset(&p, 0, sizeof(p));
    bdcpy(p.rem_bda, p_bda);
    p.handle = handle;
    return &p;
  }
  return nullptr;
}

void pan_release_pcb(pan_pcb* p_pcb) { std::memset(p_pcb, 0, sizeof(*p_pcb)); }

// Ends every connection without calling the user's state or bridge callback. The slots become idle
// at once, so a later BNEP state callback for one of these handles finds no block and is only
// traced.
void pan_close_all_connections() {
  for (pan_pcb& p : pan_cb.pcb) {
    if (p.con_state == PAN_STATE_IDLE) continue;
    BNEP_Disconnect(p.handle);
    p.con_state = PAN_STATE_IDLE;
  }
  pan_cb.num_conns = 0;
  pan_cb.active_role = 0;
}

// Decides on an incoming setup request. Every path answers BNEP exactly once through
// BNEP_ConnectResp. The rejection codes take the connecting device's view: a bad remote UUID is a
// source error, a bad local UUID a destination error.
void pan_conn_ind_cb(uint16_t handle, const BD_ADDR p_bda, bt_uuid_rec* remote_uuid, bt_uuid_rec* local_uuid,
                     BOOLEAN is_role_change) {
  if (!to_uuid16(remote_uuid)) {
    PAN_TRACE_ERROR("PAN Connection failed because of wrong remote UUID ");
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED_SRC_UUID);
    return;
  }
  if (!to_uuid16(local_uuid)) {
    PAN_TRACE_ERROR("PAN Connection failed because of wrong local UUID ");
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED_DST_UUID);
    return;
  }
  PAN_TRACE_EVENT("pan_conn_ind_cb - for handle %d, current role %d, dst uuid 0x%x, src uuid 0x%x, role change %s",
                  handle, pan_cb.role, local_uuid->uu.uuid16, remote_uuid->uu.uuid16, is_role_change ? "YES" : "NO");
  // Catches lengths that to_uuid16 passed through unconverted; uuid16 may be read only when the
  // length is 2.
  if (remote_uuid->len != 2) {
    PAN_TRACE_ERROR("PAN Connection failed because of wrong UUID size %d", remote_uuid->len);
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED_UUID_SIZE);
    return;
  }
  const uint16_t remote = remote_uuid->uu.uuid16, local = local_uuid->uu.uuid16;
  if (!valid_pan_uuid(remote)) {
    PAN_TRACE_ERROR("Src UUID 0x%x is not valid", remote);
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED_SRC_UUID);
    return;
  }
  if (!valid_pan_uuid(local)) {
    PAN_TRACE_ERROR("Dst UUID 0x%x is not valid", local);
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED_DST_UUID);
    return;
  }
  const uint8_t req_role = pan_role_of_uuid(local);
  // The requested local role must be among those on offer. With role 0x06 (GN and NAP), a request
  // for PANU gives 0x06 & 0x01 = 0 and is refused.
  if (!(pan_cb.role & req_role)) {
    PAN_TRACE_ERROR("PAN Connection failed because of unsupported destination UUID 0x%x", local);
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED_DST_UUID);
    return;
  }
  // A handle that already has a block means new roles for an existing connection, so no slot is
  // allocated and num_conns stays as it is.
  if (pan_pcb* p_pcb = pan_get_pcb_by_handle(handle)) {
    // PANU permits a single connection, so this device cannot switch to it while others exist.
    // With only this one connection the switch is allowed.
    if (pan_cb.num_conns > 1 && local == UUID_SERVCLASS_PANU) {
      PAN_TRACE_ERROR("Dst UUID should be either GN or NAP only because there are other connections");
      BNEP_ConnectResp(handle, BNEP_CONN_FAILED_DST_UUID);
      return;
    }
    // The block stays CONNECTED during a role change started by the peer. The bridge is released
    // here only when the local role leaves NAP, as in a change from 0x1116 to 0x1115.
    if (p_pcb->con_state == PAN_STATE_CONNECTED) {
      PAN_TRACE_EVENT("PAN Role changing New Src 0x%x Dst 0x%x", remote, local);
      p_pcb->prv_src_uuid = p_pcb->src_uuid;
      p_pcb->prv_dst_uuid = p_pcb->dst_uuid;
      if (p_pcb->src_uuid == UUID_SERVCLASS_NAP && local != UUID_SERVCLASS_NAP) bridge(p_pcb->rem_bda, FALSE);
    }
    pan_cb.active_role = req_role;
    p_pcb->src_uuid = local;
    p_pcb->dst_uuid = remote;
    BNEP_ConnectResp(handle, BNEP_SUCCESS);
    return;
  }
  // A new connection cannot make this device a PANU while it has others, nor join an existing PANU
  // connection. A GN or NAP with one peer may still accept a second.
  if (pan_cb.num_conns && (local == UUID_SERVCLASS_PANU || pan_cb.active_role == PAN_ROLE_CLIENT)) {
    PAN_TRACE_ERROR("PAN already have a connection and can't be user");
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED_DST_UUID);
    return;
  }
  PAN_TRACE_DEBUG("New connection indication for handle %d", handle);
  // Fails when all seven slots are taken, and also when this address already has a live block
  // under another handle.
  pan_pcb* p_pcb = pan_allocate_pcb(p_bda, handle);
  if (p_pcb == nullptr) {
    PAN_TRACE_ERROR("PAN no control block for new connection");
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED);
    return;
  }
  PAN_TRACE_EVENT("PAN connection destination UUID is 0x%x", local);
  pan_cb.active_role = req_role;
  p_pcb->src_uuid = local;
  p_pcb->dst_uuid = remote;
  // Set before BNEP is answered, because pan_connect_state_cb looks the block up by handle and the
  // lookup skips idle blocks.
  p_pcb->con_state = PAN_STATE_CONN_START;
  pan_cb.num_conns++;
  BNEP_ConnectResp(handle, BNEP_SUCCESS);
}

// Final result of a setup or role change, and also the notice that a connection has ended. Success
// makes the block CONNECTED; any other result either releases the block or returns it to its
// earlier roles.
void pan_connect_state_cb(uint16_t handle, const BD_ADDR, uint8_t result, BOOLEAN is_role_change) {
  PAN_TRACE_EVENT("pan_connect_state_cb - for handle %d, result %d", handle, result);
  pan_pcb* p_pcb = pan_get_pcb_by_handle(handle);
  if (p_pcb == nullptr) {
    PAN_TRACE_ERROR("PAN State change indication for wrong handle %d", handle);
    return;
  }
  if (result == BNEP_SUCCESS) {
    // Taken from the block and not from the request, so it is right for incoming and outgoing
    // setups alike.
    pan_cb.active_role = pan_role_of_uuid(p_pcb->src_uuid);
    p_pcb->con_state = PAN_STATE_CONNECTED;
    p_pcb->con_flags &= ~PAN_FLAGS_CONN_COMPLETED;
    if (pan_cb.pan_conn_state_cb)
      (*pan_cb.pan_conn_state_cb)(handle, p_pcb->rem_bda, result, is_role_change, pan_cb.active_role,
                                  pan_role_of_uuid(p_pcb->dst_uuid));
    // The user hears of the connection first and gets the bridge request second. Only a local NAP
    // role needs the bridge.
    if (p_pcb->src_uuid == UUID_SERVCLASS_NAP && pan_cb.pan_bridge_req_cb) {
      PAN_TRACE_EVENT("PAN requesting for bridge");
      bridge(p_pcb->rem_bda, TRUE);
    }
    return;
  }
  // Called while the block still exists, since the address passed on lives inside it. Both roles
  // are reported as 0 on failure.
  if (pan_cb.pan_conn_state_cb) (*pan_cb.pan_conn_state_cb)(handle, p_pcb->rem_bda, result, is_role_change, 0, 0);
  // A connected block with a failing result has lost its link, so it is taken off the bridge and
  // out of the count before its slot is cleared.
  if (p_pcb->con_state == PAN_STATE_CONNECTED) {
    if (p_pcb->src_uuid == UUID_SERVCLASS_NAP) bridge(p_pcb->rem_bda, FALSE);
    pan_cb.num_conns--;
    pan_release_pcb(p_pcb);
  } else if (p_pcb->con_flags & PAN_FLAGS_CONN_COMPLETED) {
    // An outgoing role change was refused but the old connection lives on, so num_conns is
    // unchanged. For example, a GN that asked to become PANU gets src_uuid 0x1117 and dst_uuid
    // 0x1115 back from the saved pair.
    PAN_TRACE_EVENT("restoring the connection state to active");
    p_pcb->con_flags &= ~PAN_FLAGS_CONN_COMPLETED;
    p_pcb->src_uuid = p_pcb->prv_src_uuid;
    p_pcb->dst_uuid = p_pcb->prv_dst_uuid;
    p_pcb->con_state = PAN_STATE_CONNECTED;
    pan_cb.active_role = pan_cb.prv_active_role;
    if (p_pcb->src_uuid == UUID_SERVCLASS_NAP) bridge(p_pcb->rem_bda, TRUE);
  } else {
    // A first setup that failed has no earlier state to return to, so its slot and its place in
    // num_conns are given up.
    pan_cb.num_conns--;
    pan_release_pcb(p_pcb);
  }
}

// Routes one received frame and owns p_buf, so each path must free it or hand it on once. A PANU
// passes everything up; a GN or NAP also relays between its peers.
void pan_data_buf_ind_cb(uint16_t handle, const uint8_t* src, const uint8_t* dst, uint16_t protocol, BT_HDR* p_buf,
                         BOOLEAN ext) {
  pan_pcb* p_pcb = pan_get_pcb_by_handle(handle);
  if (p_pcb == nullptr) {
    PAN_TRACE_ERROR("PAN Data buffer indication for wrong handle %d", handle);
    GKI_freebuf(p_buf);
    return;
  }
  if (p_pcb->con_state != PAN_STATE_CONNECTED) {
    PAN_TRACE_ERROR("PAN Data indication in wrong state %d for handle %d", p_pcb->con_state, handle);
    GKI_freebuf(p_buf);
    return;
  }
  PAN_TRACE_EVENT("pan_data_buf_ind_cb - for handle %d, protocol 0x%x, length %d, ext %d", handle, protocol,
                  p_buf->len, ext);
  if (p_pcb->src_uuid == UUID_SERVCLASS_PANU) {
    deliver_up(handle, src, dst, protocol, p_buf, ext, FALSE);
    return;
  }
  // Tells the user whether the frame may go on to another network: TRUE for NAP, FALSE for GN.
  const BOOLEAN forward = p_pcb->src_uuid == UUID_SERVCLASS_NAP ? TRUE : FALSE;
  if (is_multicast(dst)) {
    PAN_TRACE_DEBUG("PAN received broadcast packet on handle %d, src uuid 0x%x", handle, p_pcb->src_uuid);
    // Group frames are copied to every other connected peer under the same local role. The sender
    // is skipped so that it does not get its own frame back.
    for (pan_pcb& o : pan_cb.pcb) {
      if (&o == p_pcb || o.con_state != PAN_STATE_CONNECTED || o.src_uuid != p_pcb->src_uuid) continue;
      // BNEP_Write is given the payload and not the buffer, so the same buffer can serve every
      // peer and still go up afterwards.
      BNEP_Write(o.handle, dst, bt_hdr_payload(p_buf), p_buf->len, protocol, src, ext);
    }
    deliver_up(handle, src, dst, protocol, p_buf, ext, forward);
    return;
  }
  // The destination is one of our own peers, so the frame goes straight there and is not shown to
  // the user.
  if (pan_pcb* p_dst = pan_get_pcb_by_addr(dst)) {
    PAN_TRACE_EVENT("pan_data_buf_ind_cb - destination PANU found and sending the data");
    // The buffer passes to BNEP here and must not be touched afterwards, whatever the result.
    const uint8_t r = BNEP_WriteBuf(p_dst->handle, dst, p_buf, protocol, src, ext);
    if (r != BNEP_SUCCESS && r != BNEP_IGNORE_CMD)
      PAN_TRACE_ERROR("Failed to write data for PAN connection handle %d", p_dst->handle);
    return;
  }
  // No peer has this address: the frame is for this device or, under NAP, for the network behind
  // it.
  deliver_up(handle, src, dst, protocol, p_buf, ext, forward);
}

// Passes BNEP's flow events to the user unchanged; PAN keeps no flow state of its own.
void pan_tx_data_flow_cb(uint16_t handle, uint8_t event) {
  if (pan_cb.pan_tx_data_flow_cb) (*pan_cb.pan_tx_data_flow_cb)(handle, event);
}

void pan_proto_filt_ind_cb(uint16_t handle, BOOLEAN indication, uint8_t result, uint16_t num_filters,
                           uint8_t* p_filters) {
  PAN_TRACE_EVENT("pan_proto_filt_ind_cb - called for handle %d with ind %d, result %d, num %d", handle, indication,
                  result, num_filters);
  if (pan_cb.pan_pfilt_ind_cb) (*pan_cb.pan_pfilt_ind_cb)(handle, indication, result, num_filters, p_filters);
}

void pan_mcast_filt_ind_cb(uint16_t handle, BOOLEAN indication, uint8_t result, uint16_t num_filters,
                           uint8_t* p_filters) {
  PAN_TRACE_EVENT("pan_mcast_filt_ind_cb - called for handle %d with ind %d, result %d, num %d", handle, indication,
                  result, num_filters);
  if (pan_cb.pan_mfilt_ind_cb) (*pan_cb.pan_mfilt_ind_cb)(handle, indication, result, num_filters, p_filters);
}

void pan_register_with_bnep() {
  // Entries are positional and must follow the field order of bnep_reg_rec. The third is null;
  // received frames arrive through pan_data_buf_ind_cb, which works with whole buffers.
  const bnep_reg_rec reg{pan_conn_ind_cb,     pan_connect_state_cb,  nullptr, pan_data_buf_ind_cb,
                         pan_tx_data_flow_cb, pan_proto_filt_ind_cb, pan_mcast_filt_ind_cb};
  BNEP_Register(&reg);
}

// Builds the SDP record of one role and registers its security level. Returns the record handle,
// or 0 if no record could be created. p_name and p_desc must not be null, since their lengths are
// taken.
uint32_t pan_register_with_sdp(uint16_t uuid, uint8_t sec_mask, const char* p_name, const char* p_desc) {
  const uint32_t h = SDP_CreateRecord();
  if (h == 0) {
    PAN_TRACE_ERROR("PAN_SetRole - could not create SDP record");
    return 0;
  }
  SDP_AddServiceClassIdList(h, 1, &uuid);
  static constexpr uint8_t kProto[] = {0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x0F, 0x35, 0x0E, 0x19, 0x00,
                                       0x0F, 0x09, 0x01, 0x00, 0x35, 0x06, 0x09, 0x08, 0x00, 0x09, 0x08, 0x06};
  SDP_AddAttribute(h, 0x0004, DATA_ELE_SEQ_DESC_TYPE, sizeof(kProto), kProto);
  const uint8_t avail = 0xFF;
  SDP_AddAttribute(h, 0x0008, UINT_DESC_TYPE, 1, &avail);
  SDP_AddLanguageBaseAttrIDList(h, 0x656E, 106, 0x0100);
  SDP_AddProfileDescriptorList(h, uuid, 0x0100);
  // The stored length includes the terminating zero: "PAN User Service" has 16 characters and is
  // added with length 17.
  SDP_AddAttribute(h, 0x0100, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(std::strlen(p_name) + 1),
                   reinterpret_cast<const uint8_t*>(p_name));
  SDP_AddAttribute(h, 0x0101, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(std::strlen(p_desc) + 1),
                   reinterpret_cast<const uint8_t*>(p_desc));
  // The record tells only whether security is required, not which kind: any nonzero sec_mask gives
  // 0x01 in the second byte.
  const uint8_t sec_desc[2] = {0x00, static_cast<uint8_t>(sec_mask ? 0x01 : 0x00)};
  SDP_AddAttribute(h, 0x030A, UINT_DESC_TYPE, 2, sec_desc);
  // These two attributes belong to the NAP record alone; PANU and GN records go without them.
  if (uuid == UUID_SERVCLASS_NAP) {
    const uint8_t net_type[2] = {0x00, 0x05};
    SDP_AddAttribute(h, 0x030B, UINT_DESC_TYPE, 2, net_type);
    const uint8_t rate[4] = {0x00, 0x13, 0x12, 0xD0};
    SDP_AddAttribute(h, 0x030C, UINT_DESC_TYPE, 4, rate);
  }
  const uint8_t svc = uuid == UUID_SERVCLASS_PANU ? BTM_SEC_SERVICE_PANU
                      : uuid == UUID_SERVCLASS_GN ? BTM_SEC_SERVICE_GN
                                                  : BTM_SEC_SERVICE_NAP;
  // One registration for each direction. If the first fails, the second is not tried; the failure
  // is traced and the record is still finished and returned.
  if (!BTM_SetSecurityLevel(TRUE, p_name, svc, sec_mask, BT_PSM_BNEP, 5, uuid) ||
      !BTM_SetSecurityLevel(FALSE, p_name, svc, sec_mask, BT_PSM_BNEP, 5, uuid)) {
    PAN_TRACE_ERROR(uuid == UUID_SERVCLASS_PANU ? "PAN Security Registration failed for PANU"
                    : uuid == UUID_SERVCLASS_GN ? "PAN Security Registration failed for GN"
                                                : "PAN Security Registration failed for NAP");
  }
  const uint16_t browse = 0x1002;
  SDP_AddUuidSequence(h, 0x0005, 1, &browse);
  return h;
}

// A null p_register still registers with BNEP and leaves the callbacks already stored as they are.
void PAN_Register(const pan_reg_rec* p_register) {
  BTM_SetDiscoverability(2, 0, 0);
  BTM_SetConnectability(1, 0, 0);
  pan_register_with_bnep();
  if (p_register == nullptr) return;
  pan_cb.pan_conn_state_cb = p_register->pan_conn_state_cb;
  pan_cb.pan_bridge_req_cb = p_register->pan_bridge_req_cb;
  pan_cb.pan_data_buf_ind_cb = p_register->pan_data_buf_ind_cb;
  pan_cb.pan_data_ind_cb = p_register->pan_data_ind_cb;
  pan_cb.pan_pfilt_ind_cb = p_register->pan_pfilt_ind_cb;
  pan_cb.pan_mfilt_ind_cb = p_register->pan_mfilt_ind_cb;
  pan_cb.pan_tx_data_flow_cb = p_register->pan_tx_data_flow_cb;
}

void PAN_Deregister() {
  // The state and bridge callbacks are cleared before the role drops to 0, so the user hears
  // nothing of the connections closed on the way.
  pan_cb.pan_bridge_req_cb = nullptr;
  pan_cb.pan_data_buf_ind_cb = nullptr;
  pan_cb.pan_data_ind_cb = nullptr;
  pan_cb.pan_conn_state_cb = nullptr;
  pan_cb.pan_pfilt_ind_cb = nullptr;
  pan_cb.pan_mfilt_ind_cb = nullptr;
  PAN_SetRole(0, nullptr, nullptr, nullptr, nullptr);
  // Comes last because PAN_SetRole(0) still needs BNEP to disconnect the open connections.
  BNEP_Deregister();
}

// Makes the SDP records match the new role mask. Role 0 is valid and shuts PAN down: it removes
// the records and closes every connection.
uint8_t PAN_SetRole(uint8_t role, const uint8_t* sec_mask, const char* p_user_name, const char* p_gn_name,
                    const char* p_nap_name) {
  if (role && !(role & (PAN_ROLE_CLIENT | PAN_ROLE_GN_SERVER | PAN_ROLE_NAP_SERVER))) {
    PAN_TRACE_ERROR("PAN role %d is invalid", role);
    return PAN_FAILURE;
  }
  // The same mask returns early, so new names or security masks passed with an unchanged role have
  // no effect.
  if (role == pan_cb.role) {
    PAN_TRACE_EVENT("PAN role already was set to: %d", role);
    return PAN_SUCCESS;
  }
  PAN_TRACE_API("PAN_SetRole() called with role 0x%x", role);
  static const uint8_t kNoSec[3] = {0, 0, 0};
  if (sec_mask == nullptr) sec_mask = kNoSec;
  struct RoleRec {
    uint8_t bit;
    uint32_t* handle;
    const char* name;
    const char* default_name;
    const char* desc;
    uint8_t sec_idx;
  };
  // Ties each role bit to its handle in pan_cb, its texts and its index in sec_mask, so one loop
  // can serve all three roles.
  const RoleRec recs[] = {
      {PAN_ROLE_NAP_SERVER, &pan_cb.pan_nap_sdp_handle, p_nap_name, "Network Access Point Service", "Public NAP", 2},
      {PAN_ROLE_GN_SERVER, &pan_cb.pan_gn_sdp_handle, p_gn_name, "Group Network Service", "Pellway GN", 1},
      {PAN_ROLE_CLIENT, &pan_cb.pan_user_sdp_handle, p_user_name, "PAN User Service", "Laptop's PANU", 0},
  };
  for (const RoleRec& r : recs) {
    // A role that stays is registered anew, which brings in its current name and mask. Going from
    // 0x06 to 0x03 deletes the NAP record, replaces the GN record and creates the PANU one.
    if (role & r.bit) {
      if (*r.handle) SDP_DeleteRecord(*r.handle);
      // A null or empty name falls back to the default, which also meets the non-null rule of
      // pan_register_with_sdp.
      const char* name = (r.name && r.name[0]) ? r.name : r.default_name;
      *r.handle = pan_register_with_sdp(uuid_of_role(r.bit), sec_mask[r.sec_idx], name, r.desc);
    } else if (pan_cb.role & r.bit) {
      if (*r.handle) SDP_DeleteRecord(*r.handle);
      *r.handle = 0;
    }
  }
  // Connections are closed only when every role is dropped; a change between nonzero masks leaves
  // them open.
  if (role == 0) pan_close_all_connections();
  pan_cb.role = role;
  PAN_TRACE_EVENT("PAN role set to: %d", role);
  return PAN_SUCCESS;
}

// Starts a connection, or a role change if the device is already connected. On failure *handle
// stays 0xFFFF.
uint8_t PAN_Connect(const BD_ADDR rem_bda, uint8_t src_role, uint8_t dst_role, uint16_t* handle) {
  *handle = 0xFFFF;
  if (!(pan_cb.role & src_role)) {
    PAN_TRACE_ERROR("PAN is not active for the role %d", src_role);
    return PAN_FAILURE;
  }
  // The mask test above passes if any bit matches, so unions must be refused here: 0x03 shares a
  // bit with role 0x01 but is not one role.
  auto single = [](uint8_t r) {
    return r == PAN_ROLE_CLIENT || r == PAN_ROLE_GN_SERVER || r == PAN_ROLE_NAP_SERVER;
  };
  if (!single(src_role) || !single(dst_role)) {
    PAN_TRACE_ERROR("Either source %d or destination role %d is invalid", src_role, dst_role);
    return PAN_FAILURE;
  }
  // A block found here turns the request into a role change for that peer; null means a new
  // connection.
  pan_pcb* p_pcb = pan_get_pcb_by_addr(rem_bda);
  uint16_t src_uuid, dst_uuid;
  if (src_role == PAN_ROLE_CLIENT) {
    // A PANU may have one connection only. With one open, the call goes on just when it is to the
    // same device, as a role change.
    if (pan_cb.num_conns > 1 || (pan_cb.num_conns == 1 && p_pcb == nullptr)) {
      PAN_TRACE_ERROR("Cannot make PANU connections when there are more than one connection");
      return BNEP_CONN_FAILED_SRC_UUID;
    }
    src_uuid = UUID_SERVCLASS_PANU;
    dst_uuid = uuid_of_role(dst_role);
  } else {
    // Two servers cannot be joined: when this side is GN or NAP, the other side must be PANU.
    if (dst_role != PAN_ROLE_CLIENT) {
      PAN_TRACE_ERROR("Source %d and Destination roles %d are not valid combination", src_role, dst_role);
      return PAN_FAILURE;
    }
    // An existing PANU connection blocks new peers, but its own peer may still be asked for a role
    // change.
    if (pan_cb.num_conns && p_pcb == nullptr && pan_cb.active_role == PAN_ROLE_CLIENT) {
      PAN_TRACE_ERROR("Device already have a connection in PANU role");
      return BNEP_CONN_FAILED_SRC_UUID;
    }
    src_uuid = uuid_of_role(src_role);
    dst_uuid = UUID_SERVCLASS_PANU;
  }
  // 0xFFFF is a placeholder until BNEP_Connect supplies the handle.
  if (p_pcb == nullptr && (p_pcb = pan_allocate_pcb(rem_bda, 0xFFFF)) == nullptr) {
    PAN_TRACE_ERROR("PAN Connection failed because of no resources");
    return BNEP_NO_RESOURCES;
  }
  // The UUID passed is that of the server side: the peer's when this device is PANU, otherwise our
  // own.
  BTM_SetOutService(rem_bda, BTM_SEC_SERVICE_PANU, src_role == PAN_ROLE_CLIENT ? dst_uuid : src_uuid);
  PAN_TRACE_API("PAN_Connect() for BD Addr %x.%x.%x.%x.%x.%x", rem_bda[0], rem_bda[1], rem_bda[2], rem_bda[3],
                rem_bda[4], rem_bda[5]);
  // A block just allocated is idle and joins the count here; an existing one is counted already
  // and gets the flag that lets a refused change be undone. A setup still under way is not
  // disturbed.
  if (p_pcb->con_state == PAN_STATE_IDLE) {
    pan_cb.num_conns++;
  } else if (p_pcb->con_state == PAN_STATE_CONNECTED) {
    p_pcb->con_flags |= PAN_FLAGS_CONN_COMPLETED;
  } else {
    return BNEP_WRONG_STATE;
  }
  // Must be saved before the new UUIDs overwrite the old ones. In a fresh block both are 0 and are
  // not used for a restore, as the flag is clear.
  p_pcb->prv_src_uuid = p_pcb->src_uuid;
  p_pcb->prv_dst_uuid = p_pcb->dst_uuid;
  p_pcb->con_state = PAN_STATE_CONN_START;
  p_pcb->src_uuid = src_uuid;
  p_pcb->dst_uuid = dst_uuid;
  bt_uuid_rec src{}, dst{};
  src.len = dst.len = 2;
  src.uu.uuid16 = src_uuid;
  dst.uu.uuid16 = dst_uuid;
  const uint8_t result = BNEP_Connect(rem_bda, &src, &dst, &p_pcb->handle);
  if (result != BNEP_SUCCESS) {
    pan_cb.num_conns--;
    pan_release_pcb(p_pcb);
    return result;
  }
  PAN_TRACE_DEBUG("PAN_Connect() current active role set to %d", src_role);
  // Kept so that pan_connect_state_cb can put the old role back if a role change is refused.
  pan_cb.prv_active_role = pan_cb.active_role;
  pan_cb.active_role = src_role;
  *handle = p_pcb->handle;
  return PAN_SUCCESS;
}

// Ends one connection from this side. The block is released whatever BNEP answers; its result
// decides only the return value. The state callback is not called from here.
uint8_t PAN_Disconnect(uint16_t handle) {
  pan_pcb* p_pcb = pan_get_pcb_by_handle(handle);
  if (p_pcb == nullptr) {
    PAN_TRACE_ERROR("PAN connection not found for the handle %d", handle);
    return PAN_FAILURE;
  }
  const uint8_t result = BNEP_Disconnect(p_pcb->handle);
  pan_cb.num_conns--;
  // Must come before the release, which clears the address and the UUID used here.
  if (p_pcb->src_uuid == UUID_SERVCLASS_NAP) bridge(p_pcb->rem_bda, FALSE);
  pan_release_pcb(p_pcb);
  if (result != BNEP_SUCCESS) {
    PAN_TRACE_EVENT("Error in closing PAN connection");
    return PAN_FAILURE;
  }
  PAN_TRACE_EVENT("PAN connection closed");
  return PAN_SUCCESS;
}

// Sends data that stays with the caller. The handle matters only for unicast frames in the GN or
// NAP role. Besides PAN_FAILURE, it can return BNEP's own codes, such as BNEP_IGNORE_CMD.
uint8_t PAN_Write(uint16_t handle, const BD_ADDR dst, const BD_ADDR src, uint16_t protocol, const uint8_t* p_data,
                  uint16_t len, BOOLEAN ext) {
  if (pan_cb.role == 0 || pan_cb.num_conns == 0) {
    PAN_TRACE_ERROR("PAN is not active Data write failed");
    return PAN_FAILURE;
  }
  // Group frames go to every connected peer; single results are not collected, and PAN_SUCCESS is
  // returned even if no peer is connected yet.
  if (is_multicast(dst)) {
    for (pan_pcb& p : pan_cb.pcb)
      if (p.con_state == PAN_STATE_CONNECTED) BNEP_Write(p.handle, dst, p_data, len, protocol, src, ext);
    return PAN_SUCCESS;
  }
  // A PANU has just one connection, so the handle is ignored and the connected PANU block is
  // searched for. It can be missing while setup is still running.
  if (pan_cb.active_role == PAN_ROLE_CLIENT) {
    pan_pcb* p_pcb = nullptr;
    for (pan_pcb& p : pan_cb.pcb)
      if (!p_pcb && p.con_state == PAN_STATE_CONNECTED && p.src_uuid == UUID_SERVCLASS_PANU) p_pcb = &p;
    if (p_pcb == nullptr) {
      PAN_TRACE_ERROR("PAN Don't have any user connections");
      return PAN_FAILURE;
    }
    const uint8_t r = BNEP_Write(p_pcb->handle, dst, p_data, len, protocol, src, ext);
    if (r == BNEP_IGNORE_CMD) PAN_TRACE_DEBUG("PAN ignored data for PANU connection");
    else if (r == BNEP_SUCCESS) PAN_TRACE_DEBUG("PAN successfully wrote data for the PANU connection");
    else PAN_TRACE_ERROR("PAN failed to write data for the PANU connection");
    return r;
  }
  // As GN or NAP there may be several peers, so the handle picks the one to send to.
  pan_pcb* p_pcb = pan_get_pcb_by_handle(handle);
  if (p_pcb == nullptr) {
    PAN_TRACE_ERROR("PAN Data write for wrong addr");
    return PAN_FAILURE;
  }
  if (p_pcb->con_state != PAN_STATE_CONNECTED) {
    PAN_TRACE_ERROR("PAN Data write when conn is not active");
    return PAN_FAILURE;
  }
  const uint8_t r = BNEP_Write(p_pcb->handle, dst, p_data, len, protocol, src, ext);
  if (r == BNEP_IGNORE_CMD) PAN_TRACE_DEBUG("PAN ignored data write to PANU");
  else if (r == BNEP_SUCCESS) PAN_TRACE_DEBUG("PAN successfully sent data to the PANU");
  else PAN_TRACE_ERROR("PAN failed to send data to the PANU");
  return r;
}

// Same routing as PAN_Write but for a buffer it owns: every early exit frees p_buf, and the
// BNEP_WriteBuf paths hand it over.
uint8_t PAN_WriteBuf(uint16_t handle, const BD_ADDR dst, const BD_ADDR src, uint16_t protocol, BT_HDR* p_buf,
                     BOOLEAN ext) {
  if (p_buf == nullptr) return PAN_FAILURE;
  // One buffer cannot be handed to several connections, so PAN_Write sends the payload to each and
  // the buffer is freed once at the end.
  if (is_multicast(dst)) {
    PAN_Write(handle, dst, src, protocol, bt_hdr_payload(p_buf), p_buf->len, ext);
    GKI_freebuf(p_buf);
    return PAN_SUCCESS;
  }
  if (pan_cb.role == 0 || pan_cb.num_conns == 0) {
    PAN_TRACE_ERROR("PAN is not active Data write failed");
    GKI_freebuf(p_buf);
    return PAN_FAILURE;
  }
  if (pan_cb.active_role == PAN_ROLE_CLIENT) {
    pan_pcb* p_pcb = nullptr;
    for (pan_pcb& p : pan_cb.pcb)
      if (!p_pcb && p.con_state == PAN_STATE_CONNECTED && p.src_uuid == UUID_SERVCLASS_PANU) p_pcb = &p;
    if (p_pcb == nullptr) {
      PAN_TRACE_ERROR("PAN Don't have any user connections");
      GKI_freebuf(p_buf);
      return PAN_FAILURE;
    }
    // No free follows, even on an error result, because the buffer was given up with this call.
    const uint8_t r = BNEP_WriteBuf(p_pcb->handle, dst, p_buf, protocol, src, ext);
    if (r == BNEP_IGNORE_CMD) PAN_TRACE_DEBUG("PAN ignored data write for PANU connection");
    else if (r == BNEP_SUCCESS) PAN_TRACE_DEBUG("PAN successfully wrote data for the PANU connection");
    else PAN_TRACE_ERROR("PAN failed to write data for the PANU connection");
    return r;
  }
  pan_pcb* p_pcb = pan_get_pcb_by_handle(handle);
  if (p_pcb == nullptr) {
    PAN_TRACE_ERROR("PAN Buf write for wrong handle");
    GKI_freebuf(p_buf);
    return PAN_FAILURE;
  }
  if (p_pcb->con_state != PAN_STATE_CONNECTED) {
    PAN_TRACE_ERROR("PAN Buf write when conn is not active");
    GKI_freebuf(p_buf);
    return PAN_FAILURE;
  }
  const uint8_t r = BNEP_WriteBuf(p_pcb->handle, dst, p_buf, protocol, src, ext);
  if (r == BNEP_IGNORE_CMD) PAN_TRACE_DEBUG("PAN ignored data buf write to PANU");
  else if (r == BNEP_SUCCESS) PAN_TRACE_DEBUG("PAN successfully sent data buf to the PANU");
  else PAN_TRACE_ERROR("PAN failed to send data buf to the PANU");
  return r;
}

// Checks only that the handle has a live block, then passes count and arrays to BNEP unchanged and
// returns its result.
uint8_t PAN_SetProtocolFilters(uint16_t handle, uint16_t num_filters, const uint16_t* p_start_array,
                               const uint16_t* p_end_array) {
  if (pan_get_pcb_by_handle(handle) == nullptr) {
    PAN_TRACE_ERROR("PAN connection not found for the handle %d", handle);
    return PAN_FAILURE;
  }
  const uint8_t r = BNEP_SetProtocolFilters(handle, num_filters, p_start_array, p_end_array);
  if (r != BNEP_SUCCESS) PAN_TRACE_ERROR("PAN failed to set protocol filters for handle %d", handle);
  else PAN_TRACE_API("PAN successfully sent protocol filters for handle %d", handle);
  return r;
}

uint8_t PAN_SetMulticastFilters(uint16_t handle, uint16_t num_mcast_filters, const BD_ADDR* p_start_array,
                                const BD_ADDR* p_end_array) {
  if (pan_get_pcb_by_handle(handle) == nullptr) {
    PAN_TRACE_ERROR("PAN connection not found for the handle %d", handle);
    return PAN_FAILURE;
  }
  const uint8_t r = BNEP_SetMulticastFilters(handle, num_mcast_filters, p_start_array, p_end_array);
  if (r != BNEP_SUCCESS) PAN_TRACE_ERROR("PAN failed to set multicast filters for handle %d", handle);
  else PAN_TRACE_API("PAN successfully sent multicast filters for handle %d", handle);
  return r;
}

// Installed as pan_trace_dump by PAN_Init. It prints idle slots too; after
// pan_close_all_connections these still show old handles and addresses, so read the state first.
void pan_dump_status() {
  PAN_TRACE_DEBUG("PAN role %x, active role %d, num_conns %d", pan_cb.role, pan_cb.active_role, pan_cb.num_conns);
  for (uint16_t i = 0; i < PAN_MAX_CONNECTIONS; ++i) {
    const pan_pcb& p = pan_cb.pcb[i];
    PAN_TRACE_DEBUG("%d state %d, handle %d, src 0x%x, dst 0x%x, BD %x.%x.%x.%x.%x.%x", i, p.con_state, p.handle,
                    p.src_uuid, p.dst_uuid, p.rem_bda[0], p.rem_bda[1], p.rem_bda[2], p.rem_bda[3], p.rem_bda[4],
                    p.rem_bda[5]);
  }
}
