// Device-management API. Posted requests copy their arguments into a message
// for the stack task (a request without a buffer is dropped); the immediate
// calls read the device manager's tables under the kernel mutex and copy out.
#include <cstring>

#include "app/dm/bta_dm_api.h"
#include "app/dm/bta_dm_int.h"
#include "main/trace.h"
#include "stack/btm/btm_dev.h"
#include "stack/sdp/sdp_api.h"

namespace {

// A zeroed message of type T with its event set, or null.
template <typename T>
T* NewMsg(uint16_t event) {
  // The buffer belongs to the caller until bta_sys_sendmsg takes it, so each function that gets
  // one goes on to send it on every path.
  auto* p = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (p == nullptr) return nullptr;
  // Callers rely on this zeroing: a field they skip reads as 0, which is how an absent link key,
  // device class or PIN is reported and how a copied name gets its terminator.
  std::memset(p, 0, sizeof(T));
  // The cast needs T to begin with a BT_HDR; plain BT_HDR requests without arguments meet this as
  // well.
  reinterpret_cast<BT_HDR*>(p)->event = event;
  return p;
}

// Bond, bond cancel and passkey cancel share this path, so the actions for all three events must
// read the tBTA_DM_API_BOND layout.
void PostAddr(uint16_t event, const BD_ADDR bd_addr) {
  if (auto* p = NewMsg<tBTA_DM_API_BOND>(event)) {
    bdcpy(p->bd_addr, bd_addr);
    bta_sys_sendmsg(p);
  }
}

// Runs f under the kernel mutex (direct reads of stack-task tables).
template <typename F>
auto Locked(F f) {
  // The destructor runs after the return value of f has been built, so the mutex covers the whole
  // of f and is released whichever return f takes. A pointer into the tables must not be f's
  // result, as it would outlive the lock.
  struct Guard {
    Guard() { GKI_disable(); }
    ~Guard() { GKI_enable(); }
  } g;
  return f();
}

}  // namespace

uint8_t BTA_EnableBluetooth(tBTA_DM_SEC_CBACK p_cback) {
  if (bta_dm_disabling) return BTA_FAILURE;
  // The buffer is taken before the registrations, so running out of buffers leaves them untouched.
  auto* p = NewMsg<tBTA_DM_API_ENABLE>(BTA_DM_API_ENABLE_EVT);
  if (p == nullptr) return BTA_FAILURE;
  // The control block is cleared in the stack task by the enable action, with
  // its timers stopped; only the registrations are made here.
  GKI_sched_lock();
  // Both modules are registered with the scheduler locked, so no other task runs between the two,
  // and before the message is sent, so that its event finds a registered handler.
  bta_sys_register(BTA_ID_DM, &bta_dm_reg);
  bta_sys_register(BTA_ID_DM_SEARCH, &bta_dm_search_reg);
  GKI_sched_unlock();
  p->p_sec_cback = p_cback;
  bta_sys_sendmsg(p);
  // Success means only that the request was posted; the enable action has yet to run in the stack
  // task.
  return BTA_SUCCESS;
}

uint8_t BTA_DisableBluetooth() {
  auto* p = NewMsg<BT_HDR>(BTA_DM_API_DISABLE_EVT);
  if (p == nullptr) return BTA_FAILURE;
  bta_sys_sendmsg(p);
  return BTA_SUCCESS;
}

void BTA_DmSetDeviceName(const char* p_name) {
  auto* p = NewMsg<tBTA_DM_API_SET_NAME>(BTA_DM_API_SET_NAME_EVT);
  if (p == nullptr) return;
  // A name of 200 characters is cut to its first 125, and a null name is still posted, as an empty
  // one.
  if (p_name != nullptr) std::memcpy(p->name, p_name, strnlen(p_name, BTA_DM_NAME_CHARS));
  bta_sys_sendmsg(p);
}

void BTA_DmSetVisibility(uint8_t disc_mode, uint8_t conn_mode) {
  APPL_TRACE_API("BTA_DmSetVisibility(%d, %d)", disc_mode, conn_mode);
  auto* p = NewMsg<tBTA_DM_API_SET_VISIBILITY>(BTA_DM_API_SET_VISIBILITY_EVT);
  if (p == nullptr) return;
  p->disc_mode = disc_mode;
  p->conn_mode = conn_mode;
  bta_sys_sendmsg(p);
}

void BTA_DmSetAfhChannels(uint8_t first, uint8_t last) {
  auto* p = NewMsg<tBTA_DM_API_SET_AFH_CHANNELS>(BTA_DM_API_SET_AFH_CHANNELS_EVT);
  if (p == nullptr) return;
  p->first = first;
  p->last = last;
  bta_sys_sendmsg(p);
}

void BTA_DmRegWifiChanNotif(tBTA_DM_WIFI_CBACK p_cback, uint8_t enable) {
  // This event carries a tBTA_DM_API_WIFI_NOTIF despite its general name, so its action must read
  // that layout.
  auto* p = NewMsg<tBTA_DM_API_WIFI_NOTIF>(BTA_DM_API_VENDOR_SPECIFIC_COMMAND_EVT);
  if (p == nullptr) return;
  p->enable = enable;
  p->p_cback = p_cback;
  bta_sys_sendmsg(p);
}

void BTA_DmSignalStrength(uint8_t mask, uint16_t period, uint8_t start) {
  auto* p = NewMsg<tBTA_DM_API_SIG_STRENGTH>(BTA_DM_API_SIG_STRENGTH_EVT);
  if (p == nullptr) return;
  p->mask = mask;
  p->period = period;
  p->start = start;
  bta_sys_sendmsg(p);
}

void BTA_DmWriteInqTxPower(int8_t tx_power) {
  auto* p = NewMsg<tBTA_DM_API_TX_INQPWR>(BTA_DM_API_TX_INQPWR_EVT);
  if (p == nullptr) return;
  p->tx_power = tx_power;
  bta_sys_sendmsg(p);
}

void BTA_DmAddDevice(const BD_ADDR bd_addr, const uint8_t* p_dev_class, const uint8_t* p_link_key,
                     tBTA_SERVICE_MASK trusted_mask, uint8_t is_trusted, uint8_t key_type, uint8_t io_cap) {
  auto* p = NewMsg<tBTA_DM_API_ADD_DEVICE>(BTA_DM_API_ADD_DEVICE_EVT);
  if (p == nullptr) return;
  bdcpy(p->bd_addr, bd_addr);
  p->tm = trusted_mask;
  p->is_trusted = is_trusted;
  p->io_cap = io_cap;
  // The key type travels only with a key: without one, link_key_known and key_type both stay 0,
  // whatever the caller passed. A non-null pointer must have LINK_KEY_LEN readable bytes.
  if (p_link_key != nullptr) {
    p->link_key_known = 1;
    p->key_type = key_type;
    std::memcpy(p->link_key, p_link_key, LINK_KEY_LEN);
  }
  if (p_dev_class != nullptr) {
    p->dc_known = 1;
    std::memcpy(p->dc, p_dev_class, DEV_CLASS_LEN);
  }
  bta_sys_sendmsg(p);
}

void BTA_DmBond(const BD_ADDR bd_addr) { PostAddr(BTA_DM_API_BOND_EVT, bd_addr); }

void BTA_DmBondCancel(const BD_ADDR bd_addr) { PostAddr(BTA_DM_API_BOND_CANCEL_EVT, bd_addr); }

void BTA_DmPinReply(const BD_ADDR bd_addr, uint8_t accept, uint8_t pin_len, const uint8_t* p_pin) {
  auto* p = NewMsg<tBTA_DM_API_PIN_REPLY>(BTA_DM_API_PIN_REPLY_EVT);
  if (p == nullptr) return;
  bdcpy(p->bd_addr, bd_addr);
  p->accept = accept;
  // A refusal, or an acceptance with a null PIN, goes out with pin_len 0, while accept is sent as
  // given.
  if (accept && p_pin != nullptr) {
    // The message's p_pin is an array in spite of its prefix, so sizeof gives its capacity and a
    // longer PIN is cut to fit.
    p->pin_len = pin_len <= sizeof(p->p_pin) ? pin_len : sizeof(p->p_pin);
    std::memcpy(p->p_pin, p_pin, p->pin_len);
  }
  bta_sys_sendmsg(p);
}

void BTA_DmLinkPolicy(const BD_ADDR bd_addr, uint16_t policy_mask, uint8_t set) {
  auto* p = NewMsg<tBTA_DM_API_LINK_POLICY>(BTA_DM_API_LINK_POLICY_EVT);
  if (p == nullptr) return;
  bdcpy(p->bd_addr, bd_addr);
  p->policy_mask = policy_mask;
  p->set = set;
  bta_sys_sendmsg(p);
}

void BTA_DmAuthorizeReply(const BD_ADDR bd_addr, uint8_t service, uint8_t response) {
  auto* p = NewMsg<tBTA_DM_API_AUTH_REPLY>(BTA_DM_API_AUTH_REPLY_EVT);
  if (p == nullptr) return;
  bdcpy(p->bd_addr, bd_addr);
  p->service = service;
  // The zeroed default is not neutral here: 0 is BTA_DM_AUTH_PERM, which grants and trusts, so
  // this field must always be filled in.
  p->response = response;
  bta_sys_sendmsg(p);
}

void BTA_DmConfirm(const BD_ADDR bd_addr, uint8_t accept) {
  auto* p = NewMsg<tBTA_DM_API_CONFIRM>(BTA_DM_API_CONFIRM_EVT);
  if (p == nullptr) return;
  bdcpy(p->bd_addr, bd_addr);
  p->accept = accept;
  bta_sys_sendmsg(p);
}

void BTA_DmPasskeyCancel(const BD_ADDR bd_addr) { PostAddr(BTA_DM_API_PASKY_CANCEL_EVT, bd_addr); }

uint8_t BTA_EnableTestMode() {
  APPL_TRACE_API("BTA_EnableTestMode");
  auto* p = NewMsg<BT_HDR>(BTA_DM_API_ENABLE_TEST_MODE_EVT);
  if (p == nullptr) return BTA_FAILURE;
  bta_sys_sendmsg(p);
  return BTA_SUCCESS;
}

void BTA_DisableTestMode() {
  APPL_TRACE_API("BTA_DisableTestMode");
  if (auto* p = NewMsg<BT_HDR>(BTA_DM_API_DISABLE_TEST_MODE_EVT)) bta_sys_sendmsg(p);
}

void BTA_SetAfhChannelAssessment(uint8_t enable) {
  auto* p = NewMsg<tBTA_DM_API_AFH_ASSESSMENT>(BTA_DM_API_SET_AFH_CHANNEL_ASSESMENT_EVT);
  if (p == nullptr) return;
  p->enable = enable;
  bta_sys_sendmsg(p);
}

void BTA_DmSearch(const tBTA_DM_INQ* p_dm_inq, tBTA_SERVICE_MASK services, tBTA_DM_SEARCH_CBACK p_cback) {
  auto* p = NewMsg<tBTA_DM_API_SEARCH>(BTA_DM_API_SEARCH_EVT);
  if (p == nullptr) return;
  // With null parameters the search is still posted, with all of them 0, which means general mode
  // and a duration of 0.
  if (p_dm_inq != nullptr) p->inq_params = *p_dm_inq;
  p->services = services;
  p->p_cback = p_cback;
  p->rs_res = 0;
  bta_sys_sendmsg(p);
}

void BTA_DmSearchCancel() {
  if (auto* p = NewMsg<BT_HDR>(BTA_DM_API_SEARCH_CANCEL_EVT)) bta_sys_sendmsg(p);
}

void BTA_DmDiscover(const BD_ADDR bd_addr, tBTA_SERVICE_MASK services, tBTA_DM_SEARCH_CBACK p_cback,
                    uint8_t sdp_search) {
  auto* p = NewMsg<tBTA_DM_API_DISCOVER>(BTA_DM_API_DISCOVER_EVT);
  if (p == nullptr) return;
  bdcpy(p->bd_addr, bd_addr);
  // The uuid record stays zeroed on this path, even when the mask includes bit 28, as
  // BTA_ALL_SERVICE_MASK does.
  p->services = services;
  p->p_cback = p_cback;
  p->sdp_search = sdp_search;
  bta_sys_sendmsg(p);
}

void BTA_DmDiscoverUUID(const BD_ADDR bd_addr, const bt_uuid_rec* p_uuid, tBTA_DM_SEARCH_CBACK p_cback,
                        uint8_t sdp_search) {
  auto* p = NewMsg<tBTA_DM_API_DISCOVER>(BTA_DM_API_DISCOVER_EVT);
  if (p == nullptr) return;
  bdcpy(p->bd_addr, bd_addr);
  // Both discovery calls post the same event; this mask is bit 28 (1 << 28 = 0x10000000), just
  // above the table ids 0 to 27, and marks a search by the uuid field.
  p->services = BTA_USER_SERVICE_MASK;
  p->p_cback = p_cback;
  p->sdp_search = sdp_search;
  if (p_uuid != nullptr) p->uuid = *p_uuid;
  bta_sys_sendmsg(p);
}

void BTA_DmDiDiscover(const BD_ADDR bd_addr, sdp_discovery_db* p_db, uint32_t len, tBTA_DM_SEARCH_CBACK p_cback) {
  auto* p = NewMsg<tBTA_DM_API_DI_DISC>(BTA_DM_API_DI_DISCOVER_EVT);
  if (p == nullptr) return;
  bdcpy(p->bd_addr, bd_addr);
  // Only the pointer is put in the message, not the database contents, hence the lifetime rule in
  // the header.
  p->p_sdp_db = p_db;
  p->len = len;
  p->p_cback = p_cback;
  bta_sys_sendmsg(p);
}

// ---------------------------------------------------------------- immediate calls

uint8_t BTA_DmRemoveDevice(const BD_ADDR bd_addr) {
  // The link check and the delete share one hold of the mutex, so the answer still stands when the
  // record goes. Success means that no link was up, not that a record existed.
  return Locked([&]() -> uint8_t {
    if (BTM_IsAclConnectionUp(bd_addr)) return BTA_FAILURE;
    BTM_SecDeleteDevice(bd_addr);
    return BTA_SUCCESS;
  });
}

uint8_t BTA_DmGetCachedRemoteName(const BD_ADDR bd_addr, bt_dev_name p_name) {
  return Locked([&]() -> uint8_t {
    // The size comes from the type because an array parameter is really a pointer. Clearing first
    // empties the name on failure and terminates it on success.
    std::memset(p_name, 0, sizeof(bt_dev_name));
    const tBTM_SEC_DEV_REC* p_rec = btm_find_dev(bd_addr);
    // A device record can exist before its name has been learned, so the flag is tested too.
    if (p_rec == nullptr || !(p_rec->sec_flags & BTM_SEC_NAME_KNOWN)) return BTA_FAILURE;
    std::memcpy(p_name, p_rec->sec_bd_name, strnlen(p_rec->sec_bd_name, sizeof(p_rec->sec_bd_name) - 1));
    return BTA_SUCCESS;
  });
}

bool BTA_DmIsMaster(const BD_ADDR bd_addr) {
  // The start value is no valid role, so if BTM_GetRole stores nothing the answer is false; HCI
  // role 0 is the master.
  uint8_t role = 0xFF;
  Locked([&] { return BTM_GetRole(bd_addr, &role); });
  APPL_TRACE_API("BTA_DmIsMaster role:x%x", role);
  return role == 0;
}

bool BTA_DmIsDeviceUp() { return BTM_IsDeviceUp() != 0; }

bool BTA_DmUseSsr(const BD_ADDR bd_addr) {
  return Locked([&] {
    // The record pointer is used only inside the lock, and just the boolean leaves it. An unknown
    // peer gives false.
    const tBTA_DM_PEER_DEVICE* p_dev = bta_dm_find_peer_device(bd_addr);
    return p_dev != nullptr && (p_dev->info & BTA_DM_DI_USE_SSR) != 0;
  });
}

// Bits are only added to the caller's mask, so it must be initialised beforehand; this lets
// results from several EIR blocks be merged.
void BTA_GetEirService(const uint8_t* p_eir, tBTA_SERVICE_MASK* p_services) {
  constexpr uint8_t kMax = 32;
  uint8_t list[kMax * LEN_UUID_16];
  uint8_t count = 0;
  BTM_GetEirUuidList(p_eir, LEN_UUID_16, &count, list, kMax);
  // The loop must stay within list even if the reported count exceeds the room offered.
  if (count > kMax) count = kMax;
  for (uint8_t i = 0; i < count; ++i) {
    // EIR data is little-endian: bytes 1E 11 give 0x111E, which the table holds at id 6, so 0x40
    // is added to the mask. A UUID outside the table adds nothing.
    const uint16_t uuid = static_cast<uint16_t>(list[2 * i] | (list[2 * i + 1] << 8));
    for (uint8_t id = 0; id < BTA_MAX_SERVICE_ID; ++id) {
      if (bta_service_id_to_uuid_lkup_tbl[id] == uuid) *p_services |= 1u << id;
    }
  }
}

const uint8_t* BTA_CheckEirData(const uint8_t* p_eir, uint8_t type, uint8_t* p_length) {
  return BTM_CheckEirData(p_eir, type, p_length);
}

uint8_t BTA_DmGetDiRecord(uint8_t get_record_index, sdp_di_get_record* p_device_info, sdp_discovery_db* p_db) {
  // No mutex is taken because the data comes from the caller's own database, which
  // BTA_DmDiDiscover must have finished filling.
  return SDP_GetDiRecord(get_record_index, p_device_info, p_db) == SDP_SUCCESS ? BTA_SUCCESS : BTA_FAILURE;
}

uint8_t BTA_DmGetLocalDiRecord(sdp_di_get_record* p_device_info, uint32_t* p_handle) {
  return Locked([&] {
    return SDP_GetLocalDiRecord(p_device_info, p_handle) == SDP_SUCCESS ? BTA_SUCCESS : BTA_FAILURE;
  });
}

uint8_t BTA_DmSetLocalDiRecord(const sdp_di_record* p_device_info, uint32_t* p_handle) {
  const bool ok = Locked([&] {
    // Room is checked before SDP creates the record, so a new secondary record is sure to have a
    // slot for its handle.
    if (bta_dm_di_cb.di_num >= BTA_DM_MAX_DI_RECORDS) return false;
    if (SDP_SetLocalDiRecord(p_device_info, p_handle) != SDP_SUCCESS) return false;
    // Only handles of non-primary records are kept: the first goes to slot 0 and di_num becomes 1.
    if (!p_device_info->primary_record) bta_dm_di_cb.di_handle[bta_dm_di_cb.di_num++] = *p_handle;
    return true;
  });
  if (!ok) return BTA_FAILURE;
  // The UUID is announced only once the record exists, and after the mutex has been released.
  bta_sys_add_uuid(UUID_SERVCLASS_PNP_INFORMATION);
  return BTA_SUCCESS;
}

void BTA_DmAddAmpKey() {}
void BTA_DmSwitchStack() {}
void BTA_DmSetASWeight() {}
bool BTA_DmNeedAmp() { return false; }
