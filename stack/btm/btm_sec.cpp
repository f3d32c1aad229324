// Security settings, service security records and the access checks that
// L2CAP and the multiplexers ask for, encryption and authorization, the
// collision retry, and the security hooks of ACL set-up and release.
// Stack task only.
#include <cstring>

#include "kernel/byte_stream.h"
#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_int.h"
#include "stack/btm/btm_areas.h"
#include "stack/btm/btm_sec_int.h"
#include "stack/btm/btm_trace.h"
#include "stack/btu/btu.h"
#include "stack/btu/hcidefs.h"
#include "stack/btu/hcimsgs.h"

namespace {

// The three requirements of one direction. The MITM bits are not part of these masks and have to
// be cleared and tested separately.
constexpr uint16_t BTM_SEC_OUT_FLAGS = BTM_SEC_OUT_AUTHORIZE | BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT;
constexpr uint16_t BTM_SEC_IN_FLAGS = BTM_SEC_IN_AUTHORIZE | BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT;
constexpr uint16_t BT_PSM_SDP = 1;
constexpr uint16_t BT_PSM_RFCOMM = 3;
constexpr uint32_t BTM_SEC_COLLISION_TIMEOUT = 2;
constexpr uint8_t F_SSP_BYTE = 6, F_SSP_MASK = 0x08;
// Event mask written at bring-up (Core v2.1, Vol 2, Part E, 7.3.1).
constexpr BT_OCTET8 BTM_SEC_EVENT_MASK = {0x1D, 0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// IO capabilities that can give an authenticated key: [peer][local].
constexpr uint8_t btm_sec_io_map[4][4] = {
    {0, 0, 1, 0},
    {0, 1, 1, 0},
    {1, 1, 1, 0},
    {0, 0, 0, 0},
};

// What a device record keeps from one link to the next. Authenticated, encrypted and authorized
// describe a single link, so btm_sec_connected and btm_sec_disconnected mask them out, while the
// stored key and the name stay usable.
constexpr uint8_t BTM_SEC_KEEP_ON_LINK_DOWN =
    BTM_SEC_FLAG_IN_USE | BTM_SEC_LINK_KEY_AUTHED | BTM_SEC_LINK_KEY_KNOWN | BTM_SEC_NAME_KNOWN;

bool local_ssp() { return (btm_cb.devcb.local_features[F_SSP_BYTE] & F_SSP_MASK) != 0; }
bool serv_in_use(const tBTM_SEC_SERV_REC& s) { return (s.security_flags & BTM_SEC_IN_USE) != 0; }
// The whole of BTM_SM4_TRUE must be set. A record with only some of its bits does not count as a
// simple-pairing peer.
bool peer_ssp(const tBTM_SEC_DEV_REC* p) { return (p->sm4 & BTM_SM4_TRUE) == BTM_SM4_TRUE; }

// Returns the first record in table order. When several services share the PSM, find_next_serv
// tells the caller so.
tBTM_SEC_SERV_REC* find_first_serv(uint16_t psm) {
  for (tBTM_SEC_SERV_REC& s : sec().sec_serv_rec)
    if (serv_in_use(s) && s.psm == psm) return &s;
  return nullptr;
}

// Another record with the same PSM: the PSM belongs to a multiplexer.
tBTM_SEC_SERV_REC* find_next_serv(const tBTM_SEC_SERV_REC* p_cur) {
  for (tBTM_SEC_SERV_REC& s : sec().sec_serv_rec)
    if (serv_in_use(s) && &s != p_cur && s.psm == p_cur->psm) return &s;
  return nullptr;
}

tBTM_SEC_SERV_REC* find_mx_serv(BOOLEAN is_originator, uint16_t psm, uint32_t proto, uint32_t chan) {
  // The record last chosen for outgoing use goes before the table order, because several records
  // may match the same PSM, protocol and channel.
  tBTM_SEC_SERV_REC* p_out = sec().p_out_serv;
  if (is_originator && p_out && serv_in_use(*p_out) && p_out->psm == psm && p_out->mx_proto_id == proto &&
      p_out->orig_mx_chan_id == chan)
    return p_out;
  for (tBTM_SEC_SERV_REC& s : sec().sec_serv_rec) {
    // Each direction has its own channel field, so one record can serve a different channel as
    // originator than as acceptor.
    if (serv_in_use(s) && s.psm == psm && s.mx_proto_id == proto &&
        chan == (is_originator ? s.orig_mx_chan_id : s.term_mx_chan_id))
      return &s;
  }
  return nullptr;
}

// One bit per service id in 32-bit words: id 37 is bit 5 of word 1.
bool mask_has(const uint32_t* mask, uint8_t id) { return (mask[id / 32] & (1u << (id % 32))) != 0; }
// A mask with every bit set means the device is trusted for all services, even when no current
// service is known.
bool mask_all(const uint32_t* mask) {
  for (int i = 0; i < BTM_SEC_SERVICE_ARRAY_SIZE; ++i)
    if (mask[i] != 0xFFFFFFFFu) return false;
  return true;
}

// The link already gives what the requirement of the direction asks.
bool already_satisfied(const tBTM_SEC_DEV_REC* p, BOOLEAN is_originator, uint16_t required) {
  const uint8_t f = p->sec_flags;
  const bool authed = f & BTM_SEC_AUTHENTICATED, enc = f & BTM_SEC_ENCRYPTED, authz = f & BTM_SEC_AUTHORIZED;
  if (is_originator) {
    // Only the nested combinations are recognized: nothing, authentication, authentication with
    // encryption, or all three. For each, the strongest flag is tested alone. Any other mix, such
    // as authorization by itself, gives false, and btm_sec_l2cap_access_req then postpones the
    // request.
    switch (required & BTM_SEC_OUT_FLAGS) {
      case 0: return true;
      case BTM_SEC_OUT_AUTHENTICATE: return authed;
      case BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT: return enc;
      case BTM_SEC_OUT_FLAGS: return authz;
    }
    return false;
  }
  switch (required & BTM_SEC_IN_FLAGS) {
    case 0: return true;
    case BTM_SEC_IN_AUTHENTICATE: return authed;
    case BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT: return enc;
    case BTM_SEC_IN_FLAGS: return authz;
  }
  return false;
}

void check_upgrade(tBTM_SEC_DEV_REC* p, BOOLEAN is_originator) {
  // Works on security_required, so callers set that field first. Without a stored key there is
  // nothing to upgrade, because the coming authentication has to pair anyway.
  if (!(p->sec_flags & BTM_SEC_LINK_KEY_KNOWN)) return;
  const uint16_t mitm = is_originator ? BTM_SEC_OUT_MITM : BTM_SEC_IN_MITM;
  if (!(p->security_required & mitm) || p->link_key_type != BTM_LKEY_TYPE_UNAUTH_COMB) return;
  const uint8_t loc = btm_cb.devcb.loc_io_caps;
  // The bounds are checked before the table is indexed, since the peer's value may lie outside the
  // four known capabilities. A zero entry means that a new pairing could not give an authenticated
  // key either, so the old key stays.
  if (p->rmt_io_caps > BTM_IO_CAP_NONE || loc > BTM_IO_CAP_NONE || !btm_sec_io_map[p->rmt_io_caps][loc]) return;
  tBTM_SP_EVT_DATA evt{};
  bdcpy(evt.upgrade.bd_addr, p->bd_addr);
  // The upgrade is preset to yes. The application can veto it by clearing the field in its
  // callback, and without a callback it goes ahead.
  evt.upgrade.upgrade = 1;
  if (sec().api.p_sp_callback) sec().api.p_sp_callback(BTM_SP_UPGRADE_EVT, &evt);
  if (evt.upgrade.upgrade) {
    p->sm4 |= BTM_SM4_UPGRADE;
    // Forgetting the key and the authentication makes btm_sec_execute_procedure send a new
    // authentication request, which is what brings about the stronger key.
    p->sec_flags &= static_cast<uint8_t>(~(BTM_SEC_AUTHENTICATED | BTM_SEC_LINK_KEY_KNOWN | BTM_SEC_LINK_KEY_AUTHED));
    BTM_TRACE_DEBUG("btm_sec_check_upgrade: upgrade requested sec_flags:0x%x", p->sec_flags);
  }
}

bool queue_mx_request(const BD_ADDR bd_addr, uint16_t psm, BOOLEAN is_orig, uint32_t proto, uint32_t chan,
                      tBTM_SEC_CALLBACK p_callback, void* p_ref_data) {
  // The queue entry holds its own copy of the address and the arguments.
  // btm_sec_check_pending_reqs takes it out, runs the request again and frees the buffer.
  auto* e = static_cast<tBTM_SEC_QUEUE_ENTRY*>(GKI_getbuf(sizeof(tBTM_SEC_QUEUE_ENTRY)));
  if (e == nullptr) return false;
  bdcpy(e->bd_addr, bd_addr);
  e->psm = psm;
  e->is_orig = is_orig;
  e->p_callback = p_callback;
  e->p_ref_data = p_ref_data;
  e->mx_proto_id = proto;
  e->mx_chan_id = chan;
  GKI_enqueue(&sec().sec_pending_q, e);
  return true;
}

void collision_timeout(timer_list_ent*) {
  // The shared pointer is cleared first, because the procedure below may run into another
  // collision and set it again.
  tBTM_SEC_DEV_REC* p = sec().p_collided_dev_rec;
  sec().p_collided_dev_rec = nullptr;
  // The record may have been released while the timer ran, so its in-use flag is checked before
  // anything is sent for it.
  if (p == nullptr || !(p->sec_flags & BTM_SEC_FLAG_IN_USE)) return;
  const uint8_t rc = btm_sec_execute_procedure(p);
  if (rc != BTM_CMD_STARTED) btm_sec_dev_rec_cback_event(p, rc);
}

void name_notify(const BD_ADDR bd_addr, const DEV_CLASS dc, const char* name) {
  for (tBTM_RMT_NAME_CALLBACK cb : sec().p_rmt_name_callback)
    if (cb) cb(bd_addr, dc, name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Registration and settings.

BOOLEAN BTM_SecRegister(const tBTM_APPL_INFO* p_cb_info) {
  // The whole callback table is replaced. Null clears every callback, including a link key
  // callback set through BTM_SecRegisterLinkKeyNotificationCallback.
  sec().api = p_cb_info ? *p_cb_info : tBTM_APPL_INFO{};
  return TRUE;
}

BOOLEAN BTM_SecRegisterLinkKeyNotificationCallback(tBTM_LINK_KEY_CALLBACK p_callback) {
  sec().api.p_link_key_callback = p_callback;
  return TRUE;
}

BOOLEAN BTM_SecAddRmtNameNotifyCallback(tBTM_RMT_NAME_CALLBACK p_callback) {
  // Takes the first free slot and returns FALSE when none is left. Duplicates are not looked for:
  // a callback added twice is called twice and must be deleted twice.
  for (tBTM_RMT_NAME_CALLBACK& slot : sec().p_rmt_name_callback) {
    if (slot == nullptr) {
      slot = p_callback;
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN BTM_SecDeleteRmtNameNotifyCallback(tBTM_RMT_NAME_CALLBACK p_callback) {
  for (tBTM_RMT_NAME_CALLBACK& slot : sec().p_rmt_name_callback) {
    if (slot == p_callback) {
      slot = nullptr;
      return TRUE;
    }
  }
  return FALSE;
}

void BTM_SecSetConnectFilterCallback(tBTM_FILTER_CB p_callback) { sec().p_conn_filter_cb = p_callback; }

void BTM_SetSecurityMode(uint8_t security_mode) {
  // An unknown mode is dropped before anything changes, so the current mode and the controller's
  // settings stay as they were.
  if (security_mode < BTM_SEC_MODE_NONE || security_mode > BTM_SEC_MODE_SP_DEBUG) {
    BTM_TRACE_ERROR("BTM_SetSecurityMode: unknown mode:%d", security_mode);
    return;
  }
  BTM_TRACE_EVENT("BTM_SetSecurityMode: mode %d", security_mode);
  const uint8_t old_mode = btm_cb.security_mode;
  btm_cb.security_mode = security_mode;
  if (local_ssp()) {
    // Debug mode is never switched on from here (only test mode may do it),
    // whatever mode was asked for.
    btm_cb.security_mode = BTM_SEC_MODE_SP;
    // The controller is told both settings again on each call, the debug one from the flag that
    // btm_sec_set_ssp_debug_mode keeps. Setting a mode thus does not end a test session.
    btsnd_hcic_write_simple_pairing_mode(1);
    btsnd_hcic_write_simp_pair_debug_mode(sec().ssp_debug ? 1 : 0);
    return;
  }
  // Without simple pairing, only a step into or out of link-level security changes the
  // controller's authentication and encryption settings. A move between two other modes is purely
  // a host matter.
  if (old_mode == BTM_SEC_MODE_LINK && security_mode != BTM_SEC_MODE_LINK) {
    btsnd_hcic_write_auth_enable(0);
    btsnd_hcic_write_encr_mode(0);
  } else if (old_mode != BTM_SEC_MODE_LINK && security_mode == BTM_SEC_MODE_LINK) {
    btsnd_hcic_write_auth_enable(1);
    btsnd_hcic_write_encr_mode(1);
  }
}

uint8_t BTM_GetSecurityMode() { return btm_cb.security_mode; }

uint8_t btm_sec_set_ssp_debug_mode(BOOLEAN enable) {
  if (enable) BTM_TRACE_WARNING("Simple pairing debug mode on: link keys can be derived by anyone listening");
  // The flag is stored whether or not the command can be sent, and BTM_SetSecurityMode writes it
  // again later.
  sec().ssp_debug = enable ? TRUE : FALSE;
  return btsnd_hcic_write_simp_pair_debug_mode(enable ? 1 : 0) ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

void btm_sec_init(uint8_t sec_mode) {
  // All ones stands for "no pairing peer", so a comparison with an ordinary device address does
  // not match before the first pairing.
  std::memset(sec().pairing_bda, 0xFF, BD_ADDR_LEN);
  // The limit is in ticks of GKI_get_tick_count, unlike BTM_SEC_COLLISION_TIMEOUT, which is passed
  // as seconds.
  sec().max_collision_delay = 50;
  GKI_init_q(&sec().sec_pending_q);
  btm_cb.security_mode = sec_mode;
}

void btm_sec_dev_reset() {
  // Link-level security needs just these two settings after a controller reset. The return leaves
  // out the simple pairing set-up below.
  if (btm_cb.security_mode == BTM_SEC_MODE_LINK) {
    btsnd_hcic_write_auth_enable(1);
    btsnd_hcic_write_encr_mode(1);
    return;
  }
  if (local_ssp()) {
    btsnd_hcic_write_simple_pairing_mode(1);
    btsnd_hcic_set_event_mask(LOCAL_BR_EDR_CONTROLLER_ID, BTM_SEC_EVENT_MASK);
    btm_cb.devcb.loc_io_caps = BTM_IO_CAP_IO;
    // Registers the RFCOMM multiplexer itself as an incoming service with no requirement of its
    // own. The services behind it have their own records under the same PSM and are checked by
    // btm_sec_mx_access_request.
    BTM_SetSecurityLevel(FALSE, "RFC_MUX", BTM_SEC_SERVICE_RFC_MUX, 0, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM, 0);
  } else {
    // A controller without simple pairing falls back to service-level security, whatever mode
    // btm_sec_init was given.
    btm_cb.security_mode = BTM_SEC_MODE_SERVICE;
  }
}

void BTM_SetPairableMode(BOOLEAN allow_pairing, BOOLEAN connect_only_paired) {
  sec().pairing_disabled = allow_pairing ? FALSE : TRUE;
  sec().connect_only_paired = connect_only_paired;
}

uint8_t BTM_SetPinType(uint8_t pin_type, const uint8_t* pin_code, uint8_t pin_code_len) {
  if (pin_code_len > BTM_MAX_PIN_LEN) pin_code_len = BTM_MAX_PIN_LEN;
  // The command goes out only when the type changes and the device has reached
  // BTM_DEV_STATE_WAIT_AFTER_RESET. Before that, the new type is just stored.
  if (btm_cb.pin_type != pin_type && btm_cb.devcb.state > BTM_DEV_STATE_WAIT_AFTER_RESET - 1)
    btsnd_hcic_write_pin_type(pin_type);
  btm_cb.pin_type = pin_type;
  btm_cb.pin_code_len = pin_code_len;
  // The old code is wiped first, so a shorter new PIN leaves no bytes of the longer one behind it.
  std::memset(btm_cb.pin_code, 0, sizeof(btm_cb.pin_code));
  if (pin_code && pin_code_len) std::memcpy(btm_cb.pin_code, pin_code, pin_code_len);
  return BTM_SUCCESS;
}

// ---------------------------------------------------------------------------
// Service records.

BOOLEAN BTM_SetSecurityLevel(BOOLEAN is_originator, const char* p_name, uint8_t service_id, uint16_t sec_level,
                             uint16_t psm, uint32_t mx_proto_id, uint32_t mx_chan_id) {
  const char* name = p_name ? p_name : "";
  if (service_id >= BTM_SEC_MAX_SERVICES) {
    // The trusted-service mask could never hold it: authorization would be
    // asked for on every channel, or skipped.
    BTM_TRACE_ERROR("BTM_SEC_REG: service id %d outside the trusted mask", service_id);
    return FALSE;
  }
  // A registration with the same PSM, protocol, service id and name in either direction updates
  // the existing record. One service can thus hold its outgoing and incoming halves in one record.
  tBTM_SEC_SERV_REC* p = nullptr;
  for (tBTM_SEC_SERV_REC& s : sec().sec_serv_rec) {
    if (serv_in_use(s) && s.psm == psm && s.mx_proto_id == mx_proto_id && s.service_id == service_id &&
        (std::strncmp(name, s.orig_service_name, BTM_SEC_SERVICE_NAME_LEN) == 0 ||
         std::strncmp(name, s.term_service_name, BTM_SEC_SERVICE_NAME_LEN) == 0)) {
      p = &s;
      break;
    }
  }
  if (p == nullptr) {
    for (tBTM_SEC_SERV_REC& s : sec().sec_serv_rec) {
      // A free slot is reset completely before use, so no flags or names of its former service are
      // carried over.
      if (!serv_in_use(s)) {
        p = &s;
        *p = tBTM_SEC_SERV_REC{};
        break;
      }
    }
  }
  if (p == nullptr) {
    BTM_TRACE_ERROR("BTM_SEC_REG: Out of Service Records (%d)", BTM_SEC_MAX_SERVICE_RECORDS);
    return FALSE;
  }
  p->psm = psm;
  p->service_id = service_id;
  p->mx_proto_id = mx_proto_id;
  const bool sp_mode = btm_cb.security_mode == BTM_SEC_MODE_SP;
  uint16_t new_bits;
  if (is_originator) {
    p->orig_mx_chan_id = mx_chan_id;
    std::strncpy(p->orig_service_name, name, BTM_SEC_SERVICE_NAME_LEN);
    // strncpy writes no terminator when the name fills the length. This line adds it, so the array
    // must have room for one character more than BTM_SEC_SERVICE_NAME_LEN.
    p->orig_service_name[BTM_SEC_SERVICE_NAME_LEN] = 0;
    // Only the outgoing bits and the role bits are replaced. The incoming requirements of an
    // earlier registration survive, and the other branch does the reverse.
    p->security_flags &= static_cast<uint16_t>(~(BTM_SEC_OUT_FLAGS | BTM_SEC_ROLE_MASK | BTM_SEC_OUT_MITM));
    new_bits = sec_level & static_cast<uint16_t>(~(BTM_SEC_IN_FLAGS | BTM_SEC_IN_MITM));
    // Order matters here: MITM is added only when the caller asked for authentication itself. A
    // level with just BTM_SEC_OUT_ENCRYPT passes this line unchanged and gains
    // BTM_SEC_OUT_AUTHENTICATE on the next, without MITM.
    if (sp_mode && psm != BT_PSM_RFCOMM && (new_bits & BTM_SEC_OUT_AUTHENTICATE)) new_bits |= BTM_SEC_OUT_MITM;
    if (new_bits & BTM_SEC_OUT_ENCRYPT) new_bits |= BTM_SEC_OUT_AUTHENTICATE;
    // The latest outgoing registration becomes the preferred record for outgoing access checks,
    // until BTM_SetOutService or another registration changes it.
    sec().p_out_serv = p;
  } else {
    p->term_mx_chan_id = mx_chan_id;
    std::strncpy(p->term_service_name, name, BTM_SEC_SERVICE_NAME_LEN);
    p->term_service_name[BTM_SEC_SERVICE_NAME_LEN] = 0;
    p->security_flags &= static_cast<uint16_t>(~(BTM_SEC_IN_FLAGS | BTM_SEC_ROLE_MASK | BTM_SEC_IN_MITM));
    new_bits = sec_level & static_cast<uint16_t>(~(BTM_SEC_OUT_FLAGS | BTM_SEC_OUT_MITM));
    if (sp_mode && psm != BT_PSM_RFCOMM && (new_bits & BTM_SEC_IN_AUTHENTICATE)) new_bits |= BTM_SEC_IN_MITM;
    if (new_bits & BTM_SEC_IN_ENCRYPT) new_bits |= BTM_SEC_IN_AUTHENTICATE;
  }
  p->security_flags = static_cast<uint16_t>(p->security_flags | new_bits | BTM_SEC_IN_USE);
  return TRUE;
}

namespace {
void free_serv(tBTM_SEC_SERV_REC& s) {
  // The slot can be handed out again, so the outgoing choice and every device record pointing to
  // it are cleared first. Otherwise an authorization could be judged by the service that takes the
  // slot next.
  if (sec().p_out_serv == &s) sec().p_out_serv = nullptr;
  for (tBTM_SEC_DEV_REC& d : sec().sec_dev_rec)
    if (d.p_cur_service == &s) d.p_cur_service = nullptr;
  s.security_flags = 0;
}
}  // namespace

uint8_t BTM_SecClrService(uint8_t service_id) {
  uint8_t n = 0;
  for (tBTM_SEC_SERV_REC& s : sec().sec_serv_rec) {
    // Id 0 removes every service but SDP. SDP records are skipped for any id, and only
    // btm_sec_clr_service_by_psm can free them.
    if (serv_in_use(s) && s.psm != BT_PSM_SDP && (service_id == 0 || s.service_id == service_id)) {
      free_serv(s);
      ++n;
    }
  }
  return n;
}

uint8_t btm_sec_clr_service_by_psm(uint16_t psm) {
  uint8_t n = 0;
  for (tBTM_SEC_SERV_REC& s : sec().sec_serv_rec) {
    if (serv_in_use(s) && s.psm == psm) {
      free_serv(s);
      ++n;
    }
  }
  return n;
}

void BTM_SetOutService(const BD_ADDR bd_addr, uint8_t service_id, uint32_t mx_chan_id) {
  // The first record is the fallback when nothing matches. Access checks compare its PSM and
  // in-use flag before they use it, so an unsuitable fallback is passed over.
  sec().p_out_serv = &sec().sec_serv_rec[0];
  for (tBTM_SEC_SERV_REC& s : sec().sec_serv_rec) {
    if (serv_in_use(s) && s.service_id == service_id && s.orig_mx_chan_id == mx_chan_id) {
      sec().p_out_serv = &s;
      // The device record is pointed to the service as well, so that an authorization prompt names
      // it.
      if (tBTM_SEC_DEV_REC* d = btm_find_dev(bd_addr)) d->p_cur_service = &s;
      return;
    }
  }
}

uint8_t BTM_SetUCDSecurityLevel() { return 0; }
uint8_t BTM_SecClrUCDService() { return 0; }

// ---------------------------------------------------------------------------
// The security procedure and its completion.

uint8_t btm_sec_execute_procedure(tBTM_SEC_DEV_REC* p) {
  // Runs one step at a time, in the order name, authentication, encryption, authorization. A step
  // that sends a command sets the state and returns BTM_CMD_STARTED, and its completion event
  // calls in again. With the name known and an outgoing need for authentication and encryption,
  // the first call authenticates, the next encrypts and a third returns BTM_SUCCESS. A record that
  // is not idle already has a step under way.
  if (p->sec_state != BTM_SEC_STATE_IDLE) return BTM_CMD_STARTED;
  // Without a link the three steps that need one are skipped, and authorization is the only step
  // that can still run.
  const bool link = p->hci_handle != BTM_SEC_INVALID_HANDLE;
  const uint16_t req = p->security_required;
  const bool orig = p->is_originator;

  if (!(p->sec_flags & BTM_SEC_NAME_KNOWN) && link) {
    p->sec_state = BTM_SEC_STATE_GETTING_NAME;
    if (btm_initiate_rem_name(p->bd_addr, nullptr, BTM_RMT_NAME_SEC, 0, nullptr) != BTM_CMD_STARTED) {
      p->sec_state = BTM_SEC_STATE_IDLE;
      return BTM_NO_RESOURCES;
    }
    return BTM_CMD_STARTED;
  }
  // Only the requirement bits of the record's own direction count. security_required and
  // is_originator must therefore be set together by whoever starts the procedure.
  if (!(p->sec_flags & BTM_SEC_AUTHENTICATED) && link &&
      ((orig && (req & BTM_SEC_OUT_AUTHENTICATE)) || (!orig && (req & BTM_SEC_IN_AUTHENTICATE)))) {
    p->sec_state = BTM_SEC_STATE_AUTHENTICATING;
    if (!btsnd_hcic_auth_request(p->hci_handle)) {
      p->sec_state = BTM_SEC_STATE_IDLE;
      return BTM_NO_RESOURCES;
    }
    return BTM_CMD_STARTED;
  }
  if (!(p->sec_flags & BTM_SEC_ENCRYPTED) && link &&
      ((orig && (req & BTM_SEC_OUT_ENCRYPT)) || (!orig && (req & BTM_SEC_IN_ENCRYPT)))) {
    if (!btsnd_hcic_set_conn_encrypt(p->hci_handle, TRUE)) return BTM_NO_RESOURCES;
    p->sec_state = BTM_SEC_STATE_ENCRYPTING;
    return BTM_CMD_STARTED;
  }
  if (!(p->sec_flags & BTM_SEC_AUTHORIZED) &&
      ((orig && (req & BTM_SEC_OUT_AUTHORIZE)) || (!orig && (req & BTM_SEC_IN_AUTHORIZE)))) {
    // Every service id the trust mask can hold is looked up in it.
    const tBTM_SEC_SERV_REC* s = p->p_cur_service;
    const bool trusted = mask_all(p->trusted_mask) ||
                         (s && s->service_id < BTM_SEC_MAX_SERVICES && mask_has(p->trusted_mask, s->service_id));
    if (!trusted) {
      // With nobody to ask, a service that is not trusted is refused.
      if (sec().api.p_authorize_callback == nullptr) return BTM_NOT_AUTHORIZED;
      p->sec_state = BTM_SEC_STATE_AUTHORIZING;
      const char* sname = nullptr;
      if (s) sname = orig ? s->orig_service_name : s->term_service_name;
      const uint8_t rc = sec().api.p_authorize_callback(p->bd_addr, p->dev_class, p->sec_bd_name, sname,
                                                        s ? s->service_id : 0, p->is_originator);
      // The callback may decide on the spot. If it answers BTM_CMD_STARTED, the record stays in
      // the authorizing state and BTM_DeviceAuthorized resumes it.
      if (rc == BTM_SUCCESS) {
        p->sec_flags |= BTM_SEC_AUTHORIZED;
        p->sec_state = BTM_SEC_STATE_IDLE;
        return BTM_SUCCESS;
      }
      return rc;
    }
  }
  p->security_required &= static_cast<uint16_t>(~0x0F3F);
  return BTM_SUCCESS;
}

void btm_sec_check_pending_reqs() {
  // Requests were held back because of the pairing, so nothing is run again before it has ended.
  if (sec().pairing_state != BTM_PAIR_STATE_IDLE) return;
  if (sec().sec_req_pending) {
    // The flag is cleared before the resubmission, because a resubmitted request that still has to
    // wait sets it again.
    sec().sec_req_pending = FALSE;
    l2cu_resubmit_pending_sec_req(nullptr);
  }
  // Take the whole queue over: resubmitted requests may queue again.
  gki_buf_q q = sec().sec_pending_q;
  GKI_init_q(&sec().sec_pending_q);
  while (auto* e = static_cast<tBTM_SEC_QUEUE_ENTRY*>(GKI_dequeue(&q))) {
    if (BTM_IsAclConnectionUp(e->bd_addr))
      btm_sec_mx_access_request(e->bd_addr, e->psm, e->is_orig, e->mx_proto_id, e->mx_chan_id, e->p_callback,
                                e->p_ref_data);
    // The entry can be freed even if its request was postponed once more, since queue_mx_request
    // then made a new entry with its own copy.
    GKI_freebuf(e);
  }
}

void btm_sec_dev_rec_cback_event(tBTM_SEC_DEV_REC* p, uint8_t res) {
  tBTM_SEC_CALLBACK cb = p->p_callback;
  // A stored callback marks the record as busy. It is cleared before the call so that the callback
  // can make a new request for the same device.
  p->p_callback = nullptr;
  if (cb) cb(p->bd_addr, p->p_ref_data, res);
  btm_sec_check_pending_reqs();
}

// ---------------------------------------------------------------------------
// Access checks.

uint8_t btm_sec_l2cap_access_req(const BD_ADDR bd_addr, uint16_t psm, uint16_t handle, BOOLEAN is_originator,
                                 tBTM_SEC_CALLBACK p_callback, void* p_ref_data) {
  // Each request passes through here, so a device without a record gets one, and the handle is
  // refreshed for the procedure to send its commands on.
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(bd_addr);
  p->hci_handle = handle;

  tBTM_SEC_SERV_REC* s = nullptr;
  // The chosen outgoing record is preferred only if it is still in use and belongs to this PSM.
  // Otherwise the first record of the PSM decides.
  if (is_originator && sec().p_out_serv && serv_in_use(*sec().p_out_serv) && sec().p_out_serv->psm == psm)
    s = sec().p_out_serv;
  else
    s = find_first_serv(psm);
  if (s == nullptr) {
    BTM_TRACE_WARNING("btm_sec_l2cap_access_req()  PSM:%d no application registerd", psm);
    if (p_callback) p_callback(bd_addr, p_ref_data, BTM_NOT_AUTHORIZED);
    return BTM_NOT_AUTHORIZED;
  }
  // Service discovery is open to any peer. The callback hears BTM_SUCCESS_NO_SECURITY, which sets
  // this apart from a check that was passed.
  if (psm == BT_PSM_SDP) {
    if (p_callback) p_callback(bd_addr, p_ref_data, BTM_SUCCESS_NO_SECURITY);
    return BTM_SUCCESS;
  }

  uint16_t required = s->security_flags;
  const bool sp_mode = btm_cb.security_mode == BTM_SEC_MODE_SP;
  if (p->p_callback || sec().pairing_state != BTM_PAIR_STATE_IDLE) {
    // While another request or a pairing is under way, only a request that the link already
    // satisfies is answered. In simple pairing mode the peer must also be exactly BTM_SM4_KNOWN,
    // so a simple-pairing peer waits. The callback is not stored here: btm_sec_check_pending_reqs
    // has L2CAP submit the request again.
    if ((sp_mode && p->sm4 != BTM_SM4_KNOWN) || !already_satisfied(p, is_originator, required)) {
      sec().sec_req_pending = TRUE;
      return BTM_CMD_STARTED;
    }
    if (p_callback) p_callback(bd_addr, p_ref_data, BTM_SUCCESS);
    return BTM_SUCCESS;
  }

  p->p_cur_service = s;
  bool chk_acp_auth_done = false;
  if (sp_mode) {
    if (!(p->sm4 & BTM_SM4_KNOWN)) {
      // Whether the peer supports simple pairing decides what is required, so the check stops
      // until its features are known. The mark also makes btm_sec_rmt_name_request_complete hold
      // the procedure back.
      p->sm4 |= BTM_SM4_REQ_PEND;
      if (is_originator)
        BTM_TRACE_EVENT("remote features unknown!!sec_flags:0x%x", p->sec_flags);
      else
        BTM_TRACE_EVENT("(rsp) remote features unknown!!sec_flags:0x%x", p->sec_flags);
      return BTM_CMD_STARTED;
    }
    if (peer_ssp(p)) {
      if (is_originator) {
        // A link to a simple-pairing peer must be authenticated and encrypted for any service but
        // SDP, even if the service record asks for nothing.
        required |= BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT;
      } else {
        required |= BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT;
        chk_acp_auth_done = true;
      }
    }
  }

  // Kept because the request may turn out below to be the multiplexer's business, in which case
  // the record's previous requirement and direction are put back.
  const uint16_t old_required = p->security_required;
  const uint8_t old_orig = p->is_originator;
  p->security_required = required;
  p->p_ref_data = p_ref_data;
  p->is_originator = is_originator;

  // With a legacy peer, a PSM shared by several services cannot be judged yet, as the channel
  // decides which service is meant. The check passes here and is left to
  // btm_sec_mx_access_request. An outgoing request to a PSM above 0x1000, such as 0x1001, is
  // likewise left to the upper layer.
  if ((find_next_serv(s) && !peer_ssp(p)) ||
      (is_originator && (!sp_mode || !peer_ssp(p)) && psm > 0x1000)) {
    p->security_required = old_required;
    p->is_originator = old_orig;
    if (psm > 0x1000 && !find_next_serv(s))
      BTM_TRACE_EVENT("dynamic PSM:0x%x in legacy mode - postponed for upper layer", psm);
    else
      BTM_TRACE_EVENT("Security Manager: l2cap_access_req PSM:%d postponed for multiplexer", psm);
    if (p_callback) p_callback(bd_addr, p_ref_data, BTM_SUCCESS);
    return BTM_SUCCESS;
  }

  // The side that opens the channel is expected to secure the link first. An acceptor that finds
  // it not yet secured waits instead of starting its own procedure, which could collide with the
  // peer's.
  if (chk_acp_auth_done && (p->sec_flags & (BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED)) !=
                               (BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED)) {
    BTM_TRACE_EVENT("peer should have initiated security process by now (SM4 to SM4)");
    // The stored callback keeps the record busy during the wait. btm_sec_encrypt_change drops it
    // and has L2CAP submit the request again.
    p->p_callback = p_callback;
    p->sec_state = BTM_SEC_STATE_DELAY_FOR_ENC;
    if (p_callback) p_callback(bd_addr, p_ref_data, BTM_SEC_DELAY_CHECK);
    return BTM_SUCCESS;
  }

  p->p_callback = p_callback;
  // Authorization holds for one request only. Clearing it makes an untrusted service ask the user
  // again, even on a link that has been authorized before.
  p->sec_flags &= static_cast<uint8_t>(~BTM_SEC_AUTHORIZED);
  if (peer_ssp(p)) check_upgrade(p, is_originator);
  const uint8_t rc = btm_sec_execute_procedure(p);
  // Without a started step no event will come to answer the caller, so the callback is called from
  // here. It is removed from the record first, which makes it free for a new request.
  if (rc != BTM_CMD_STARTED) {
    p->p_callback = nullptr;
    if (p_callback) p_callback(bd_addr, p_ref_data, rc);
  }
  return rc;
}

uint8_t btm_sec_mx_access_request(const BD_ADDR bd_addr, uint16_t psm, BOOLEAN is_originator, uint32_t mx_proto_id,
                                  uint32_t mx_chan_id, tBTM_SEC_CALLBACK p_callback, void* p_ref_data) {
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(bd_addr);
  // The service is looked up by protocol and channel as well as by PSM, because the services
  // behind a multiplexer share the PSM and differ in their requirements.
  tBTM_SEC_SERV_REC* s = find_mx_serv(is_originator, psm, mx_proto_id, mx_chan_id);
  if (s == nullptr) {
    if (p_callback) p_callback(bd_addr, p_ref_data, BTM_NOT_AUTHORIZED);
    BTM_TRACE_ERROR("Security Manager: MX service not found PSM:%d Proto:%d SCN:%d", psm, mx_proto_id, mx_chan_id);
    return BTM_NO_RESOURCES;
  }
  // Unlike an L2CAP request, a multiplexer request is stored whole, since nobody else keeps it for
  // a retry. btm_sec_dev_rec_cback_event takes the queue up again through
  // btm_sec_check_pending_reqs.
  if (p->p_callback || sec().pairing_state != BTM_PAIR_STATE_IDLE) {
    BTM_TRACE_EVENT("btm_sec_mx_access_request service PSM:%d Proto:%d SCN:%d delayed  state: %s", psm, mx_proto_id,
                    mx_chan_id, btm_pair_state_descr(sec().pairing_state));
    if (!queue_mx_request(bd_addr, psm, is_originator, mx_proto_id, mx_chan_id, p_callback, p_ref_data)) {
      // No buffer to hold the request: it fails now rather than never answering.
      BTM_TRACE_ERROR("btm_sec_mx_access_request: no buffer to queue the request");
      if (p_callback) p_callback(bd_addr, p_ref_data, BTM_NO_RESOURCES);
      return BTM_NO_RESOURCES;
    }
    return BTM_CMD_STARTED;
  }
  p->p_cur_service = s;
  p->security_required = s->security_flags;
  p->is_originator = is_originator;
  // Must come after security_required is set, because check_upgrade reads the MITM bit of the new
  // requirement.
  if (btm_cb.security_mode == BTM_SEC_MODE_SP && peer_ssp(p)) check_upgrade(p, is_originator);
  p->p_callback = p_callback;
  p->p_ref_data = p_ref_data;
  p->sec_flags &= static_cast<uint8_t>(~BTM_SEC_AUTHORIZED);
  const uint8_t rc = btm_sec_execute_procedure(p);
  if (rc != BTM_CMD_STARTED) {
    p->p_callback = nullptr;
    if (p_callback) p_callback(bd_addr, p_ref_data, rc);
  }
  return rc;
}

uint8_t BTM_SetEncryption(const BD_ADDR bd_addr, tBTM_SEC_CALLBACK p_callback, void* p_ref_data) {
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  if (p == nullptr || p->hci_handle == BTM_SEC_INVALID_HANDLE) {
    BTM_TRACE_WARNING("Security Manager: BTM_SetEncryption not connected");
    if (p_callback) p_callback(bd_addr, p_ref_data, BTM_WRONG_MODE);
    return BTM_WRONG_MODE;
  }
  if ((p->sec_flags & (BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED)) == (BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED)) {
    if (p_callback) p_callback(bd_addr, p_ref_data, BTM_SUCCESS);
    return BTM_SUCCESS;
  }
  if (p->p_callback) {
    BTM_TRACE_WARNING("Security Manager: BTM_SetEncryption busy");
    if (p_callback) p_callback(bd_addr, p_ref_data, BTM_BUSY);
    return BTM_BUSY;
  }
  // The direction is set to incoming to go with the incoming bits added below.
  // btm_sec_execute_procedure looks at the bits of one direction only and would otherwise ignore
  // them.
  p->is_originator = FALSE;
  p->p_callback = p_callback;
  p->p_ref_data = p_ref_data;
  p->security_required |= BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT;
  const uint8_t rc = btm_sec_execute_procedure(p);
  if (rc != BTM_CMD_STARTED) btm_sec_dev_rec_cback_event(p, rc);
  return rc;
}

void BTM_DeviceAuthorized(const BD_ADDR bd_addr, uint8_t res, const uint32_t* trusted_mask) {
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  if (p == nullptr) {
    BTM_TRACE_WARNING("Security Manager: Attempting Authorization of Unknown Device Address [%02x%02x%02x%02x%02x%02x]",
                      bd_addr[0], bd_addr[1], bd_addr[2], bd_addr[3], bd_addr[4], bd_addr[5]);
    return;
  }
  if (res == BTM_SUCCESS) {
    // The answer is recorded even if no authorization is waiting; the state check below only
    // decides whether a procedure is resumed. The trusted mask is copied, so the caller keeps its
    // array.
    p->sec_flags |= BTM_SEC_AUTHORIZED;
    if (trusted_mask) std::memcpy(p->trusted_mask, trusted_mask, sizeof(p->trusted_mask));
  }
  if (p->sec_state != BTM_SEC_STATE_AUTHORIZING) return;
  p->sec_state = BTM_SEC_STATE_IDLE;
  if (res != BTM_SUCCESS) {
    btm_sec_dev_rec_cback_event(p, res);
    return;
  }
  // The authorized flag is now set, so the procedure passes over the authorization step and
  // normally finishes here.
  const uint8_t rc = btm_sec_execute_procedure(p);
  if (rc != BTM_CMD_STARTED) btm_sec_dev_rec_cback_event(p, rc);
}

void btm_sec_abort_access_req(const BD_ADDR bd_addr) {
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  if (p == nullptr) return;
  if (sec().api.p_abort_callback) sec().api.p_abort_callback(bd_addr, p->dev_class, p->sec_bd_name);
  // Only a wait for the user or for authentication is given up. In any other state the application
  // is told, but the procedure carries on.
  if (p->sec_state != BTM_SEC_STATE_AUTHORIZING && p->sec_state != BTM_SEC_STATE_AUTHENTICATING) return;
  // The requester's callback is dropped without being called, so whoever aborts a request must not
  // wait for its answer.
  p->p_callback = nullptr;
  p->sec_state = BTM_SEC_STATE_IDLE;
}

BOOLEAN BTM_snd_conn_encrypt(uint16_t handle, BOOLEAN enable) {
  tBTM_SEC_DEV_REC* p = btm_find_dev_by_handle(handle);
  // Only an idle record may start this, as a second command would mix its completion event with
  // that of the step under way. The encrypting state lets btm_sec_encrypt_change return the record
  // to idle.
  if (p == nullptr || p->sec_state != BTM_SEC_STATE_IDLE) return FALSE;
  if (!btsnd_hcic_set_conn_encrypt(handle, enable)) return FALSE;
  p->sec_state = BTM_SEC_STATE_ENCRYPTING;
  return TRUE;
}

const uint32_t* BTM_ReadTrustedMask(const BD_ADDR bd_addr) {
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  // The pointer leads into the device record itself, so it shows later changes and must not be
  // kept beyond the life of the record.
  return p ? p->trusted_mask : nullptr;
}

BOOLEAN BTM_GetSecurityFlags(const BD_ADDR bd_addr, uint8_t* p_sec_flags) {
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  if (p == nullptr) return FALSE;
  *p_sec_flags = p->sec_flags;
  return TRUE;
}

uint8_t BTM_SecGetDeviceLinkKey(const BD_ADDR bd_addr, LINK_KEY link_key) {
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  // The buffer is written only if a key is known, so the caller has to check the result before it
  // uses the key.
  if (p && (p->sec_flags & BTM_SEC_LINK_KEY_KNOWN)) {
    std::memcpy(link_key, p->link_key, LINK_KEY_LEN);
    return BTM_SUCCESS;
  }
  return BTM_UNKNOWN_ADDR;
}

// ---------------------------------------------------------------------------
// Encryption change and the collision retry.

void btm_sec_start_cback_timer(timer_list_ent* p_tle, timer_cback p_cb, uint32_t seconds) {
  // The timer entry carries the function as an integer in param, and the type TLE_TYPE_CBACK marks
  // it as such. Callers pass 0 seconds to have the work done from the timer rather than inside the
  // current event.
  p_tle->param = reinterpret_cast<uintptr_t>(p_cb);
  btu_start_timer(p_tle, TLE_TYPE_CBACK, seconds);
}

void btm_sec_collision_retry(uint16_t handle) {
  const uint32_t now = GKI_get_tick_count();
  // Zero means that no series of collisions is running, so a tick count of 0 is stored as 1.
  if (sec().collision_start_time == 0) sec().collision_start_time = now ? now : 1;
  // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFFB to 5 gives 10.
  // With the limit of 50, a collision 49 ticks after the first is still retried and one after 50
  // is not.
  if (now - sec().collision_start_time >= sec().max_collision_delay) return;
  tBTM_SEC_DEV_REC* p = handle == BTM_SEC_INVALID_HANDLE ? btm_sec_find_dev_by_sec_state(BTM_SEC_STATE_AUTHENTICATING)
                                                        : btm_find_dev_by_handle(handle);
  if (p == nullptr) return;
  // The record goes back to idle so that the retry sends its command again;
  // an encrypting record left encrypting would never be retried.
  if (p->sec_state == BTM_SEC_STATE_AUTHENTICATING || p->sec_state == BTM_SEC_STATE_ENCRYPTING)
    p->sec_state = BTM_SEC_STATE_IDLE;
  sec().p_collided_dev_rec = p;
  btm_sec_start_cback_timer(&sec().sec_collision_tle, collision_timeout, BTM_SEC_COLLISION_TIMEOUT);
}

void btm_sec_encrypt_change(uint16_t handle, uint8_t status, uint8_t encr_enable) {
  if (status == HCI_ERR_LMP_ERR_TRANS_COLLISION || status == HCI_ERR_DIFF_TRANSACTION_COLLISION) {
    btm_sec_collision_retry(handle);
    return;
  }
  // Any result other than a collision ends the series, so the next collision gets the full retry
  // window again.
  sec().collision_start_time = 0;
  // A refusal without a handle belongs to the record that is encrypting.
  tBTM_SEC_DEV_REC* p = handle == BTM_SEC_INVALID_HANDLE ? btm_sec_find_dev_by_sec_state(BTM_SEC_STATE_ENCRYPTING)
                                                        : btm_find_dev_by_handle(handle);
  if (p == nullptr) return;
  if (status == HCI_SEC_SUCCESS) {
    // Encryption needs a link key, so switching it on also proves authentication. Switching it off
    // clears only the encrypted flag.
    if (encr_enable)
      p->sec_flags |= BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED;
    else
      p->sec_flags &= static_cast<uint8_t>(~BTM_SEC_ENCRYPTED);
  }
  if (p->sec_state == BTM_SEC_STATE_ENCRYPTING) {
    p->sec_state = BTM_SEC_STATE_IDLE;
    if (status != HCI_SEC_SUCCESS) {
      btm_sec_dev_rec_cback_event(p, BTM_ERR_PROCESSING);
      return;
    }
    // Authorization may still be due after encryption, so the procedure runs again. The requester
    // is answered only when no further step was started.
    const uint8_t rc = btm_sec_execute_procedure(p);
    if (rc != BTM_CMD_STARTED) btm_sec_dev_rec_cback_event(p, rc);
  } else if (p->sec_state == BTM_SEC_STATE_DELAY_FOR_ENC) {
    // An acceptor was waiting for the peer to secure the link. The old callback is dropped because
    // the resubmitted request brings its own, and a leftover one would make the record look busy.
    p->p_callback = nullptr;
    p->sec_state = BTM_SEC_STATE_IDLE;
    l2cu_resubmit_pending_sec_req(p->bd_addr);
  }
}

// ---------------------------------------------------------------------------
// ACL set-up and release.

void btm_sec_conn_req(const BD_ADDR bda, const DEV_CLASS dc) {
  // The first reason that applies decides, and the rejection is sent from one place. With
  // connect_only_paired a peer needs BTM_SEC_LINK_KEY_AUTHED; a key that is merely known is not
  // enough.
  tBTM_SEC_DEV_REC* p = btm_find_dev(bda);
  const char* why = nullptr;
  if (!BTM_IsDeviceUp()) {
    why = "Security Manager: connect request when device not ready";
  } else if (sec().connect_only_paired && (p == nullptr || !(p->sec_flags & BTM_SEC_LINK_KEY_AUTHED))) {
    why = "Security Manager: connect request from non-paired device";
  } else if (sec().p_conn_filter_cb && !sec().p_conn_filter_cb(bda, dc)) {
    why = "Security Manager: connect request did not pass filter";
  } else if (sec().pairing_state != BTM_PAIR_STATE_IDLE && (sec().pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD) &&
             bdcmp(sec().pairing_bda, bda) == 0) {
    // Remembered because the pairing goes on after the rejection: btm_sec_connected and
    // btm_sec_rmt_name_request_complete read the flag to know that the end of the rejected
    // connection is still to come.
    sec().pairing_flags |= BTM_PAIR_FLAGS_REJECTED_CONNECT;
    why = "Security Manager: reject connect request from bonding device";
  }
  if (why) {
    BTM_TRACE_EVENT("%s", why);
    btsnd_hcic_reject_conn(bda, HCI_ERR_HOST_REJECT_DEVICE);
    return;
  }
  bdcpy(btm_cb.connecting_bda, bda);
  std::memcpy(btm_cb.connecting_dc, dc, DEV_CLASS_LEN);
  if (l2c_link_hci_conn_req(bda)) {
    tBTM_SEC_DEV_REC* r = btm_find_or_alloc_dev(bda);
    // Marks the coming connection as the peer's. btm_sec_connected reads the mark to tell an
    // incoming link from one that this side paged.
    r->sm4 |= BTM_SM4_CONN_PEND;
  }
}

BOOLEAN btm_sec_create_conn(const BD_ADDR bda, uint16_t packet_types, uint8_t page_scan_rep_mode,
                            uint8_t page_scan_mode, uint16_t clock_offset, uint8_t allow_switch) {
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(bda);
  // Kept for events that arrive without an address: btm_sec_rmt_name_request_complete falls back
  // on this one.
  bdcpy(btm_cb.connecting_bda, p->bd_addr);
  std::memcpy(btm_cb.connecting_dc, p->dev_class, DEV_CLASS_LEN);
  btm_cb.acl_disc_reason = 0xFF;
  p->sec_state = BTM_SEC_STATE_IDLE;
  // No role switch is allowed while a voice link is up, whatever the caller asked for.
  if (BTM_GetNumScoLinks() != 0) allow_switch = 0;
  return btsnd_hcic_create_conn(bda, packet_types, page_scan_rep_mode, page_scan_mode, clock_offset, allow_switch);
}

void btm_sec_connected(const BD_ADDR bda, uint16_t handle, uint8_t status, uint8_t enc_mode) {
  // The page ended: the next queued page may go out.
  btm_acl_resubmit_page();
  tBTM_SEC_DEV_REC* p = btm_find_dev(bda);
  if (status != HCI_SEC_SUCCESS && p && p->hci_handle != BTM_SEC_INVALID_HANDLE && BTM_IsAclConnectionUp(bda)) {
    // A failed attempt (connection exists, for one) to a peer whose link
    // is up leaves that link's security state alone.
    BTM_TRACE_WARNING("Security Manager: failed connection 0x%02x to a connected peer ignored", status);
    return;
  }
  // Read before the pending mark is cleared below, since both the role and the decision to run the
  // procedure depend on it.
  const bool incoming = p && (p->sm4 & BTM_SM4_CONN_PEND);
  const bool is_pairing_peer = sec().pairing_state != BTM_PAIR_STATE_IDLE && bdcmp(sec().pairing_bda, bda) == 0;
  if (p) {
    p->timestamp = sec().dev_rec_count++;
    if ((p->sm4 & BTM_SM4_CONN_PEND) && is_pairing_peer && (sec().pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD)) {
      // The peer's connection came in while this side was bonding and failed before a PIN was
      // asked for. The bonding goes on with a connection of its own, straight from the timer if
      // the name is known and otherwise after a name request.
      if (status != HCI_SEC_SUCCESS && sec().pairing_state == BTM_PAIR_STATE_WAIT_PIN_REQ) {
        BTM_TRACE_WARNING("Security Manager: btm_sec_connected: incoming connection failed without asking PIN");
        p->sm4 &= static_cast<uint8_t>(~BTM_SM4_CONN_PEND);
        if (p->sec_flags & BTM_SEC_NAME_KNOWN) {
          sec().p_collided_dev_rec = p;
          btm_sec_start_cback_timer(&sec().sec_collision_tle, btm_sec_connect_after_reject_timeout, 0);
        } else {
          btm_sec_change_pairing_state(BTM_PAIR_STATE_GET_REM_NAME);
          BTM_ReadRemoteDeviceName(p->bd_addr, nullptr);
        }
        return;
      }
      l2cu_update_lcb_4_bonding(p->bd_addr, TRUE);
    }
    p->sm4 &= static_cast<uint8_t>(~BTM_SM4_CONN_PEND);
  } else {
    // A failed connection is not worth a new record. Only a successful one from an unknown peer
    // gets one.
    if (status != HCI_SEC_SUCCESS) return;
    p = btm_sec_alloc_dev(bda);
  }

  if (is_pairing_peer) {
    // This is the end of the connection that btm_sec_conn_req turned down, not a failed bonding.
    // The flag is cleared and the timer starts the next attempt, unless the local PIN is still
    // awaited.
    if (status == HCI_ERR_HOST_REJECT_DEVICE && (sec().pairing_flags & BTM_PAIR_FLAGS_REJECTED_CONNECT)) {
      sec().pairing_flags &= static_cast<uint8_t>(~BTM_PAIR_FLAGS_REJECTED_CONNECT);
      if (sec().pairing_state != BTM_PAIR_STATE_WAIT_LOCAL_PIN) {
        sec().p_collided_dev_rec = p;
        btm_sec_start_cback_timer(&sec().sec_collision_tle, btm_sec_connect_after_reject_timeout, 0);
      }
      return;
    }
    // The peer was faster, and its own connection is on the way. The pairing stays open and is
    // carried on by that connection's completion.
    if (status == HCI_ERR_CONNECTION_EXISTS) {
      BTM_TRACE_WARNING("Security Manager: btm_sec_connected: Wait for incoming connection");
      return;
    }
  }

  btm_restore_mode();

  if (status != HCI_SEC_SUCCESS) {
    if (is_pairing_peer) {
      // A failed bonding makes any stored key doubtful, so both key flags go and the next attempt
      // pairs afresh.
      p->sec_flags &= static_cast<uint8_t>(~(BTM_SEC_LINK_KEY_KNOWN | BTM_SEC_LINK_KEY_AUTHED));
      p->security_required &= static_cast<uint16_t>(~BTM_SEC_OUT_AUTHENTICATE);
      btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
      // The pairing state is already idle at this point, so whatever the report sets off does not
      // find the finished pairing still running.
      btm_sec_report_auth(p->bd_addr, p, status);
    } else if (status == HCI_ERR_AUTH_FAILURE || status == HCI_ERR_KEY_MISSING ||
               status == HCI_ERR_HOST_REJECT_SECURITY || status == HCI_ERR_REPEATED_ATTEMPTS ||
               status == HCI_ERR_PAIRING_NOT_ALLOWED || status == HCI_ERR_ENCRY_MODE_NOT_ACCEPTABLE ||
               status == HCI_ERR_UNIT_KEY_USED || status == HCI_ERR_PAIRING_WITH_UNIT_KEY_NOT_SUPPORTED) {
      // These errors say that the peer or the controller refused the key or the pairing, so the
      // key is no longer used. Other failures, such as a page timeout, leave it alone.
      p->sec_flags &= static_cast<uint8_t>(~BTM_SEC_LINK_KEY_KNOWN);
      p->security_required &= static_cast<uint16_t>(~BTM_SEC_OUT_AUTHENTICATE);
      btm_sec_report_auth(p->bd_addr, p, status);
    }
    // The requester learns whether the peer did not answer or the connection was refused, as the
    // two may call for different handling.
    const bool no_answer = status == HCI_ERR_PAGE_TIMEOUT || status == HCI_ERR_CONNECTION_TOUT ||
                           status == HCI_ERR_UNSPECIFIED_SEC || status == HCI_ERR_LMP_RESPONSE_TIMEOUT;
    btm_sec_dev_rec_cback_event(p, no_answer ? BTM_DEVICE_TIMEOUT : BTM_ERR_PROCESSING);
    return;
  }

  if (is_pairing_peer && (p->sec_flags & BTM_SEC_LINK_KEY_KNOWN)) {
    // Legacy bonding authenticated while the link was set up.
    btm_sec_report_held_key(p);
    p->security_required &= static_cast<uint16_t>(~BTM_SEC_OUT_AUTHENTICATE);
    const bool we_started = sec().pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD;
    btm_sec_report_auth(p->bd_addr, p, HCI_SEC_SUCCESS);
    btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    if (we_started) l2cu_update_lcb_4_bonding(p->bd_addr, TRUE);
    return;
  }

  // The ACL area records the link (with the default link settings once the
  // peer's features are in): master when this side paged, slave when it
  // accepted the peer's request.
  p->hci_handle = handle;
  btm_acl_created(bda, p->dev_class, nullptr, handle, incoming ? HCI_ROLE_SLAVE : HCI_ROLE_MASTER);
  // What an earlier link had proved does not hold for the new one. The flags start from the
  // lasting ones, and only what the connection event itself shows is added.
  p->sec_flags &= BTM_SEC_KEEP_ON_LINK_DOWN;
  if (enc_mode != 0)
    p->sec_flags |= BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED;
  // In link-level mode the controller authenticates during connection set-up, so a link that came
  // up has passed it.
  if (btm_cb.security_mode == BTM_SEC_MODE_LINK) p->sec_flags |= BTM_SEC_AUTHENTICATED;
  // With the name already known there is nothing to fetch on an incoming link. Security waits
  // until the peer asks for a service.
  if ((p->sec_flags & BTM_SEC_NAME_KNOWN) && incoming) return;
  const uint8_t rc = btm_sec_execute_procedure(p);
  if (rc != BTM_CMD_STARTED) btm_sec_dev_rec_cback_event(p, rc);
}

void btm_sec_disconnected(uint16_t handle, uint8_t reason) {
  btm_acl_set_discing(FALSE);
  btm_acl_resubmit_page();
  tBTM_SEC_DEV_REC* p = btm_find_dev_by_handle(handle);
  if (p == nullptr) return;
  // Keeps what is known of the peer's simple pairing support and drops the marks that belonged to
  // this link, such as a pending request or upgrade.
  p->sm4 &= BTM_SM4_TRUE;
  if (sec().pairing_state != BTM_PAIR_STATE_IDLE && bdcmp(sec().pairing_bda, p->bd_addr) == 0) {
    // The loss of the link also ends a pairing with this peer. The state is changed before the
    // report, so the report does not see an active pairing.
    btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    btm_sec_report_auth(p->bd_addr, p, reason);
  }
  // The pending requester is not called from here. Clearing the callback keeps the record from
  // looking busy when the peer connects again.
  p->p_callback = nullptr;
  p->sec_flags &= BTM_SEC_KEEP_ON_LINK_DOWN;
  p->hci_handle = BTM_SEC_INVALID_HANDLE;
  p->sec_state = BTM_SEC_STATE_IDLE;
  p->security_required = 0;
}

uint8_t btm_sec_send_hci_disconnect(tBTM_SEC_DEV_REC* p, uint8_t reason) {
  // A second request while the first is under way sends nothing more and counts as started.
  if (p->sec_state == BTM_SEC_STATE_DISCONNECTING) return BTM_CMD_STARTED;
  const uint8_t old = p->sec_state;
  p->sec_state = BTM_SEC_STATE_DISCONNECTING;
  BTM_TRACE_EVENT("btm_sec_send_hci_disconnect:  handle:0x%x, reason=0x%x", p->hci_handle, reason);
  if (!btsnd_hcic_disconnect(p->hci_handle, reason)) {
    // The old state comes back if the command could not be sent; otherwise the record would wait
    // for a disconnection that never happens.
    p->sec_state = old;
    return BTM_NO_RESOURCES;
  }
  return BTM_CMD_STARTED;
}

uint8_t btm_sec_disconnect(uint16_t handle, uint8_t reason) {
  tBTM_SEC_DEV_REC* p = btm_find_dev_by_handle(handle);
  if (p == nullptr) {
    // A link without a device record can still be released, since the controller needs only the
    // handle.
    btsnd_hcic_disconnect(handle, reason);
    return BTM_SUCCESS;
  }
  if (sec().pairing_state != BTM_PAIR_STATE_IDLE && (sec().pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD) &&
      bdcmp(sec().pairing_bda, p->bd_addr) == 0) {
    // A bonding that this side started is not cut short. The flag asks for the release once it is
    // done, and BTM_BUSY tells the caller that the link is still up.
    sec().pairing_flags |= BTM_PAIR_FLAGS_DISC_WHEN_DONE;
    return BTM_BUSY;
  }
  return btm_sec_send_hci_disconnect(p, reason);
}

void btm_sec_rmt_name_request_complete(const uint8_t* p_bd_addr, const uint8_t* p_bd_name, uint8_t status) {
  // A name request occupies the controller much like a page. If the peer has no link, this result
  // ends that use and the next queued page may go out.
  const uint8_t* addr_for_page = p_bd_addr ? p_bd_addr : btm_cb.connecting_bda;
  if (!BTM_IsAclConnectionUp(addr_for_page)) btm_acl_resubmit_page();

  // A failure can come without an address. It then belongs to the record that is waiting for its
  // name.
  tBTM_SEC_DEV_REC* p = p_bd_addr ? btm_find_dev(p_bd_addr) : btm_sec_find_dev_by_sec_state(BTM_SEC_STATE_GETTING_NAME);
  const char* name = p_bd_name ? reinterpret_cast<const char*>(p_bd_name) : "";
  if (p == nullptr) {
    static constexpr DEV_CLASS no_class = {};
    if (p_bd_addr) name_notify(p_bd_addr, no_class, "");
    return;
  }
  // Saved because the state is reset below, while the end of the function must know whether this
  // record's own procedure had asked for the name.
  const uint8_t old_state = p->sec_state;
  if (status == HCI_SEC_SUCCESS) {
    std::strncpy(p->sec_bd_name, name, BTM_SEC_MAX_NAME_LEN);
    p->sec_bd_name[BTM_SEC_MAX_NAME_LEN] = 0;
    p->sec_flags |= BTM_SEC_NAME_KNOWN;
  } else {
    p->sec_bd_name[0] = 0;
  }
  if (p->sec_state == BTM_SEC_STATE_GETTING_NAME) p->sec_state = BTM_SEC_STATE_IDLE;
  name_notify(p->bd_addr, p->dev_class, p->sec_bd_name);

  const bool pairing_peer = p_bd_addr && bdcmp(sec().pairing_bda, p->bd_addr) == 0;
  if (sec().pairing_state == BTM_PAIR_STATE_WAIT_LOCAL_PIN && pairing_peer) {
    // The user is asked for a PIN once. BTM_PAIR_FLAGS_PIN_REQD prevents a second prompt, and
    // nothing is asked here when this side started the bonding.
    if (!(sec().pairing_flags & (BTM_PAIR_FLAGS_WE_STARTED_DD | BTM_PAIR_FLAGS_PIN_REQD)) &&
        sec().api.p_pin_callback) {
      BTM_TRACE_EVENT("btm_sec_rmt_name_request_complete() calling pin_callback");
      sec().pairing_flags |= BTM_PAIR_FLAGS_PIN_REQD;
      sec().api.p_pin_callback(p->bd_addr, p->dev_class, p->sec_bd_name);
    }
    btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_LOCAL_PIN);
    return;
  }
  if (sec().pairing_state == BTM_PAIR_STATE_GET_REM_NAME) {
    // The result is for another device, so the name of the pairing peer is still missing and is
    // requested again.
    if (!pairing_peer) {
      BTM_TRACE_EVENT("btm_sec_rmt_name_request_complete: wrong BDA, retry with pairing BDA");
      BTM_ReadRemoteDeviceName(sec().pairing_bda, nullptr);
      return;
    }
    if (status != HCI_SEC_SUCCESS) {
      btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
      btm_sec_report_auth(p->bd_addr, p, status);
      return;
    }
    if (!(p->sm4 & BTM_SM4_KNOWN)) p->sm4 |= BTM_SM4_KNOWN;
    if (btm_sec_carkit_prefix(p->bd_addr)) {
      BTM_TRACE_EVENT("CARKIT : BTM_SM4_UNKNOWN");
      p->sm4 = BTM_SM4_UNKNOWN;
    }
    // Only a legacy peer can use a PIN fetched in advance. If the helper has taken over, the
    // connection is not started from here.
    if (!peer_ssp(p) && btm_sec_check_prefetch_pin(p)) return;
    if (sec().pairing_flags & BTM_PAIR_FLAGS_REJECTED_CONNECT) {
      BTM_TRACE_EVENT("btm_sec_rmt_name_request_complete: waiting HCI_Connection_Complete after rejecting connection");
      return;
    }
    // The name was the last thing missing before the bonding connection. If that cannot be
    // started, the pairing ends and is reported at once, as no event would follow.
    if (btm_sec_dd_create_conn(p) != BTM_CMD_STARTED) {
      btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
      btm_sec_report_auth(p->bd_addr, p, BTM_UNKNOWN_ADDR);
    }
    return;
  }

  // The key had been held back until the name was known. Without a link, the report waits for a
  // later event.
  if (p->link_key_not_sent) {
    if (p->hci_handle == BTM_SEC_INVALID_HANDLE) return;
    btm_sec_report_held_key(p);
    if (!(p->security_required & BTM_SEC_OUT_AUTHENTICATE)) btm_sec_report_auth(p->bd_addr, p, HCI_SEC_SUCCESS);
  }
  if (sec().pairing_state != BTM_PAIR_STATE_IDLE && (sec().pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD) &&
      pairing_peer && (p->sec_flags & BTM_SEC_AUTHENTICATED)) {
    BTM_TRACE_EVENT("btm_sec_rmt_name_request_complete (none/ce)");
    p->security_required &= static_cast<uint16_t>(~BTM_SEC_OUT_AUTHENTICATE);
    // The bonding is already authenticated, so only the name was missing. The timer now looks
    // after the link that the bonding opened.
    l2cu_start_post_bond_timer(p->hci_handle);
    return;
  }
  // A name that somebody else asked for must not move this record's security procedure on.
  if (old_state != BTM_SEC_STATE_GETTING_NAME) return;
  if (status != HCI_SEC_SUCCESS) {
    btm_sec_dev_rec_cback_event(p, BTM_ERR_PROCESSING);
    return;
  }
  // btm_sec_l2cap_access_req stopped for the peer's features. Going on now would use a requirement
  // that does not yet allow for simple pairing.
  if (p->sm4 & BTM_SM4_REQ_PEND) {
    BTM_TRACE_EVENT("waiting for remote features!!");
    return;
  }
  const uint8_t rc = btm_sec_execute_procedure(p);
  if (rc != BTM_CMD_STARTED) btm_sec_dev_rec_cback_event(p, rc);
}

void btm_sec_update_clock_offset(uint16_t handle, uint16_t clock_offset) {
  tBTM_SEC_DEV_REC* p = btm_find_dev_by_handle(handle);
  if (p == nullptr) return;
  // Bit 15 marks the offset as valid for a later page, so 0x1234 is stored as 0x9234. The inquiry
  // entry, if there is one, gets the same value.
  p->clock_offset = clock_offset | 0x8000;
  if (tBTM_INQ_INFO* inq = BTM_InqDbRead(p->bd_addr)) inq->results.clock_offset = clock_offset | 0x8000;
}

void BTM_SetMasterKeyCompCback(tBTM_MKEY_CALLBACK mkey_cback) { sec().mkey_cback = mkey_cback; }

uint8_t BTM_SecUseMasterLinkKey(BOOLEAN use_master_key) {
  return btsnd_hcic_master_link_key(use_master_key) ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

void btm_sec_mkey_comp_event(uint16_t handle, uint8_t status, uint8_t key_flg) {
  if (sec().mkey_cback == nullptr) return;
  tBTM_SEC_DEV_REC* p = btm_find_dev_by_handle(handle);
  // If no record has this handle, the callback gets an address of all ones in place of a peer's.
  BD_ADDR all_ones;
  std::memset(all_ones, 0xFF, BD_ADDR_LEN);
  sec().mkey_cback(p ? p->bd_addr : all_ones, status, key_flg);
}
