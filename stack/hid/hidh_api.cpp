// The HID host's API, its device table, the security records of its
// channels and the parse of a device's HID service record.
#include <cstring>

#include "stack/btm/btm_sec.h"
#include "stack/btu/btu.h"
#include "stack/hid/hidh_int.h"
#include "stack/hid/hidh_trace.h"

// State shared by the API and the connection code. A device's index in its table is the handle
// given to callers.
hidh_control_block hh_cb;

namespace {

// The range test comes first so that a handle of 7 or more does not index the table.
bool valid_handle(uint8_t h) { return h < HID_HOST_MAX_DEVICES && hh_cb.devices[h].in_use; }

// Searches the database stored by HID_HostGetSDPRecord, so rec must come from that same database.
sdp_disc_attr* attr(sdp_disc_rec* rec, uint16_t id) { return SDP_FindAttributeInRec(hh_cb.p_sdp_db, rec, id); }

// Leaves an empty string when the attribute is missing or not text. SDP text has a length but no
// terminator, so one is added here; 40 bytes are cut to 31 plus the zero.
void copy_text(char (&out)[32], sdp_disc_rec* rec, uint16_t id) {
  out[0] = 0;
  sdp_disc_attr* a = attr(rec, id);
  if (a == nullptr || SDP_DISC_ATTR_TYPE(a->len_type) != TEXT_STR_DESC_TYPE) return;
  size_t n = SDP_DISC_ATTR_LEN(a->len_type);
  if (n > sizeof(out) - 1) n = sizeof(out) - 1;
  std::memcpy(out, SDP_AttrBytes(a), n);
  out[n] = 0;
}

// An unsigned attribute of the given width, when present with that width.
bool read_uint(sdp_disc_rec* rec, uint16_t id, uint16_t width, uint16_t* out) {
  // A value of another width is refused and not converted; on false, *out keeps its old value.
  sdp_disc_attr* a = attr(rec, id);
  if (a == nullptr || SDP_DISC_ATTR_TYPE(a->len_type) != UINT_DESC_TYPE || SDP_DISC_ATTR_LEN(a->len_type) != width)
    return false;
  *out = width == 1 ? a->v.u8 : a->v.u16;
  return true;
}

bool bool_set(sdp_disc_rec* rec, uint16_t id) {
  sdp_disc_attr* a = attr(rec, id);
  return a && SDP_DISC_ATTR_TYPE(a->len_type) == BOOLEAN_DESC_TYPE && SDP_DISC_ATTR_LEN(a->len_type) >= 1 &&
         a->v.u8 != 0;
}

}  // namespace

// Must run before the other calls, since it wipes the registration and the device table.
void HID_HostInit() {
  std::memset(&hh_cb, 0, sizeof(hh_cb));
  // Comes after the memset because the setter also stores the level in hh_cb.
  HID_HostSetTraceLevel(BT_TRACE_LEVEL_WARNING);
}

// Callback and flag are set only once both channels are registered with L2CAP, so a failed call
// leaves the host unregistered and can be repeated.
uint8_t HID_HostRegister(tHID_HOST_DEV_CALLBACK dev_cback) {
  if (hh_cb.reg_flag) return HID_ERR_ALREADY_REGISTERED;
  if (dev_cback == nullptr) return HID_ERR_INVALID_PARAM;
  const uint8_t st = hidh_conn_reg();
  if (st != HID_SUCCESS) return st;
  hh_cb.callback = dev_cback;
  hh_cb.reg_flag = TRUE;
  return HID_SUCCESS;
}

uint8_t HID_HostDeregister() {
  if (!hh_cb.reg_flag) return HID_ERR_NOT_REGISTERED;
  // Runs while reg_flag is still set, because HID_HostRemoveDev refuses to work without it. Free
  // slots just return an error, which is ignored.
  for (uint8_t i = 0; i < HID_HOST_MAX_DEVICES; ++i) HID_HostRemoveDev(i);
  hidh_conn_dereg();
  hh_cb.reg_flag = FALSE;
  return HID_SUCCESS;
}

uint8_t HID_HostAddDev(const BD_ADDR addr, uint16_t attr_mask, uint8_t* handle) {
  if (!hh_cb.reg_flag) return HID_ERR_NOT_REGISTERED;
  // The address is looked up in free slots too: removal keeps it, so a device that returns gets
  // its old handle unless the slot was reused. Only then is the first free slot taken. For a
  // device already in use, just attr_mask changes.
  int i = -1;
  for (int k = 0; k < HID_HOST_MAX_DEVICES && i < 0; ++k)
    if (bdcmp(hh_cb.devices[k].addr, addr) == 0) i = k;
  for (int k = 0; k < HID_HOST_MAX_DEVICES && i < 0; ++k)
    if (!hh_cb.devices[k].in_use) i = k;
  if (i < 0) return HID_ERR_NO_RESOURCES;
  hidh_dev& d = hh_cb.devices[i];
  if (!d.in_use) {
    d.in_use = TRUE;
    bdcpy(d.addr, addr);
    d.state = HID_DEV_NO_CONN;
    d.conn_tries = 0;
    d.timer.param = static_cast<uintptr_t>(i);
  }
  d.attr_mask = attr_mask;
  if (handle) *handle = static_cast<uint8_t>(i);
  return HID_SUCCESS;
}

uint8_t HID_HostRemoveDev(uint8_t dev_handle) {
  if (!hh_cb.reg_flag) return HID_ERR_NOT_REGISTERED;
  if (!valid_handle(dev_handle)) return HID_ERR_INVALID_PARAM;
  // The result is ignored: this call stops the repage timer and starts the disconnect if the
  // device is connected, and removal goes on either way.
  HID_HostCloseDev(dev_handle);
  hidh_dev& d = hh_cb.devices[dev_handle];
  d.in_use = FALSE;
  // With the slot unused and its CIDs cleared, L2CAP events that arrive later for these channels
  // find no device and raise no callback.
  d.conn_state = HID_CONN_STATE_UNUSED;
  d.ctrl_cid = d.intr_cid = 0;
  return HID_SUCCESS;
}

// Success means only that the attempt was accepted; its outcome arrives through the device
// callback. The first attempt counts as try 1.
uint8_t HID_HostOpenDev(uint8_t dev_handle) {
  if (!hh_cb.reg_flag) return HID_ERR_NOT_REGISTERED;
  if (!valid_handle(dev_handle)) return HID_ERR_INVALID_PARAM;
  if (hh_cb.devices[dev_handle].state != HID_DEV_NO_CONN) return HID_ERR_ALREADY_CONN;
  hh_cb.devices[dev_handle].conn_tries = 1;
  return hidh_conn_initiate(dev_handle);
}

uint8_t HID_HostCloseDev(uint8_t dev_handle) {
  if (!hh_cb.reg_flag) return HID_ERR_NOT_REGISTERED;
  if (!valid_handle(dev_handle)) return HID_ERR_INVALID_PARAM;
  hidh_dev& d = hh_cb.devices[dev_handle];
  // A count above the maximum stops the connection code from scheduling another repage. This and
  // the timer stop come before the state test, so closing a device that is still being paged ends
  // the retries although HID_ERR_NO_CONNECTION is returned.
  d.conn_tries = HID_HOST_MAX_CONN_RETRY + 1;
  btu_stop_timer(&d.timer);
  if (d.state != HID_DEV_CONNECTED) return HID_ERR_NO_CONNECTION;
  d.conn_tries = HID_HOST_MAX_CONN_RETRY + 1;
  return hidh_conn_disconnect(dev_handle);
}

// Takes over pbuf whatever the result: failed checks free it here, and hidh_conn_snd_data sends or
// frees it otherwise. The caller must not use it again.
uint8_t HID_HostWriteDev(uint8_t dev_handle, uint8_t t_type, uint8_t param, uint16_t data, uint8_t report_id,
                         BT_HDR* pbuf) {
  uint8_t st = HID_SUCCESS;
  if (!hh_cb.reg_flag) {
    HIDH_TRACE_ERROR("HID_ERR_NOT_REGISTERED");
    st = HID_ERR_NOT_REGISTERED;
  } else if (!valid_handle(dev_handle)) {
    HIDH_TRACE_ERROR("HID_ERR_INVALID_PARAM");
    st = HID_ERR_INVALID_PARAM;
  } else if (hh_cb.devices[dev_handle].state != HID_DEV_CONNECTED) {
    HIDH_TRACE_ERROR("HID_ERR_NO_CONNECTION dev_handle %d", dev_handle);
    st = HID_ERR_NO_CONNECTION;
  }
  if (st != HID_SUCCESS) {
    if (pbuf) GKI_freebuf(pbuf);
    return st;
  }
  return hidh_conn_snd_data(dev_handle, t_type, param, data, report_id, pbuf);
}

// Registers both control variants and the interrupt channel, each for incoming and outgoing
// connections. Only the secured control variant gets sec_lvl; the others get level 0. A device's
// HID_SEC_REQUIRED bit later selects the variant. The first failure ends the loop and earlier
// entries stay registered.
uint8_t HID_HostSetSecurityLevel(const char* serv_name, uint8_t sec_lvl) {
  struct Rec {
    BOOLEAN orig;
    uint8_t service;
    bool secured;
    uint16_t psm;
    uint32_t chn;
  };
  static constexpr Rec kRecs[] = {
      {FALSE, BTM_SEC_SERVICE_HID_SEC_CTRL, true, HID_PSM_CONTROL, HID_SEC_CHN},
      {TRUE, BTM_SEC_SERVICE_HID_SEC_CTRL, true, HID_PSM_CONTROL, HID_SEC_CHN},
      {FALSE, BTM_SEC_SERVICE_HID_NOSEC_CTRL, false, HID_PSM_CONTROL, HID_NOSEC_CHN},
      {TRUE, BTM_SEC_SERVICE_HID_NOSEC_CTRL, false, HID_PSM_CONTROL, HID_NOSEC_CHN},
      {TRUE, BTM_SEC_SERVICE_HID_INTR, false, HID_PSM_INTERRUPT, 0},
      {FALSE, BTM_SEC_SERVICE_HID_INTR, false, HID_PSM_INTERRUPT, 0},
  };
  for (size_t i = 0; i < sizeof(kRecs) / sizeof(kRecs[0]); ++i) {
    const Rec& r = kRecs[i];
    if (!BTM_SetSecurityLevel(r.orig, serv_name, r.service, r.secured ? sec_lvl : 0, r.psm, BTM_SEC_PROTO_HID,
                              r.chn)) {
      HIDH_TRACE_ERROR("Security Registration %u failed", unsigned(i + 1));
      return HID_ERR_NO_RESOURCES;
    }
  }
  return HID_SUCCESS;
}

// Starts a search for the HID service; only one can run at a time. The caller keeps p_db alive
// until the callback, and for as long as it uses the descriptor or record pointers, which lead
// into it.
uint8_t HID_HostGetSDPRecord(const BD_ADDR addr, sdp_discovery_db* p_db, uint32_t db_len,
                             tHID_HOST_SDP_CALLBACK sdp_cback) {
  if (hh_cb.sdp_busy) return HID_ERR_SDP_BUSY;
  hh_cb.p_sdp_db = p_db;
  bt_uuid_rec uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = 0x1124;
  SDP_InitDiscoveryDb(p_db, db_len, 1, &uuid, 0, nullptr);
  if (!SDP_ServiceSearchRequest(addr, p_db, hidh_search_callback)) return HID_ERR_NO_RESOURCES;
  // Busy is set only after the request was accepted, so a refused one does not block the next.
  hh_cb.sdp_cback = sdp_cback;
  hh_cb.sdp_busy = TRUE;
  return HID_SUCCESS;
}

void hidh_search_callback(uint16_t sdp_result) {
  // Cleared before the callback runs, so the callback may start the next search.
  hh_cb.sdp_busy = FALSE;
  tHID_HOST_SDP_CALLBACK cb = hh_cb.sdp_cback;
  if (cb == nullptr) return;
  if (sdp_result != 0) {
    (*cb)(sdp_result, 0, nullptr);
    return;
  }
  sdp_disc_rec* rec = SDP_FindServiceInDb(hh_cb.p_sdp_db, 0x1124, nullptr);
  if (rec == nullptr) {
    (*cb)(HID_SDP_NO_SERV_UUID, 0, nullptr);
    return;
  }
  // Zeroing makes absent attributes read as 0 or empty text. The structure is reused by the next
  // search, so the callback must copy what it wants to keep.
  std::memset(&hh_cb.sdp_rec, 0, sizeof(hh_cb.sdp_rec));
  hidh_sdp_info& info = hh_cb.sdp_rec;
  // HIDDescriptorList: a sequence of (class descriptor type, descriptor) sequences.
  sdp_disc_attr* list = attr(rec, 0x0206);
  sdp_disc_attr* first = list && SDP_DISC_ATTR_TYPE(list->len_type) == DATA_ELE_SEQ_DESC_TYPE
                             ? SDP_FirstChild(hh_cb.p_sdp_db, list)
                             : nullptr;
  sdp_disc_attr* type = first && SDP_DISC_ATTR_TYPE(first->len_type) == DATA_ELE_SEQ_DESC_TYPE
                            ? SDP_FirstChild(hh_cb.p_sdp_db, first)
                            : nullptr;
  // The descriptor is the second element of the pair. Only the first pair of the list is read.
  sdp_disc_attr* dscp = type ? SDP_NextAttr(hh_cb.p_sdp_db, type) : nullptr;
  if (dscp == nullptr || SDP_DISC_ATTR_TYPE(dscp->len_type) != TEXT_STR_DESC_TYPE) {
    (*cb)(HID_SDP_MANDATORY_MISSING, 0, nullptr);
    return;
  }
  info.dscp_len = SDP_DISC_ATTR_LEN(dscp->len_type);
  // Points into the discovery database without a copy; it stays null for an empty descriptor.
  if (info.dscp_len) info.dscp_data = SDP_AttrBytes(dscp);

  uint16_t attr_mask = 0;
  static constexpr struct {
    uint16_t id, bit;
  } kBools[] = {{0x0204, HID_VIRTUAL_CABLE}, {0x0205, HID_RECONN_INIT},   {0x020D, HID_NORMALLY_CONNECTABLE},
                {0x0208, HID_SDP_DISABLE},   {0x0209, HID_BATTERY_POWER}, {0x020A, HID_REMOTE_WAKE}};
  // Attributes 0x0204 and 0x020D both true, for example, give 0x0001 | 0x0002 = 0x0003.
  for (const auto& b : kBools)
    if (bool_set(rec, b.id)) attr_mask |= b.bit;
  copy_text(info.svc_name, rec, 0x0100);
  copy_text(info.svc_descr, rec, 0x0101);
  copy_text(info.prov_name, rec, 0x0102);
  uint16_t v;
  if (read_uint(rec, 0x0200, 2, &v)) info.rel_num = v;
  if (read_uint(rec, 0x0201, 2, &v)) info.hpars_ver = v;
  if (read_uint(rec, 0x0202, 1, &v)) info.subclass = static_cast<uint8_t>(v);
  if (read_uint(rec, 0x0203, 1, &v)) info.ctry_code = static_cast<uint8_t>(v);
  // The mask bit tells a timeout of 0 from an absent one.
  if (read_uint(rec, 0x020C, 2, &v)) {
    info.ssr_timeout = v;
    attr_mask |= HID_SUP_TOUT_AVLBL;
  }
  info.sdp_rec = rec;
  (*cb)(0, attr_mask, &info);
}

void hidh_proc_repage_timeout(timer_list_ent* p_tle) {
  // The entry is matched by its address; the out-of-range start value means no device owns it.
  uint8_t dhandle = HID_HOST_MAX_DEVICES;
  for (uint8_t i = 0; i < HID_HOST_MAX_DEVICES; ++i)
    if (&hh_cb.devices[i].timer == p_tle) dhandle = i;
  if (dhandle >= HID_HOST_MAX_DEVICES || !hh_cb.devices[dhandle].in_use) return;
  hidh_conn_initiate(dhandle);
  hidh_dev& d = hh_cb.devices[dhandle];
  // The callback gets the raised count: after HID_HostOpenDev set 1, the first repage reports 2.
  d.conn_tries++;
  if (hh_cb.callback) (*hh_cb.callback)(dhandle, HID_HDEV_EVT_RETRYING, d.conn_tries, nullptr);
}
