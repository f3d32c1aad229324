// HID host adapter: the HH subsystem of the framework interface, the
// HID-host module's callback, and the call-outs that carry each connected
// device to its HID device node. The control callback runs in the
// framework-interface server thread, the module's callback and the
// call-outs in the stack task; the block is shared under one mutex.
#include "adaptation/btapp/btapp_hh.h"

#include <mutex>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adaptation/zml-if/server/zml_ifs.h"
#include "app/dm/bta_dm_api.h"
#include "app/hh/bta_hh_api.h"
#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "main/scru.h"
#include "main/trace.h"
#include "platform/hid_node.h"
#include "platform/properties.h"

namespace {

// One slot per connection. bta_hh_co_open claims it, the open event fills in the address,
// on_get_dscp stores the description, and on_close wipes it. A slot can be in use without a node,
// when the node failed to open or was closed early.
struct tBTAPP_HH_DEVICE {
  uint8_t in_use;
  uint8_t handle;
  BD_ADDR bd_addr;
  uint16_t attr_mask;
  uint8_t sub_class;
  uint8_t app_id;
  // The device node, or -1 when there is none. Zero is a valid descriptor, so wiping a slot with
  // zeros must be followed by setting this to -1.
  int fd;
  // The device information last sent for the open device, kept whoever was
  // listening: a framework client that asks to connect the open device gets
  // it again at once.
  uint16_t info_len;
  uint8_t info[ZMLIF_TX_MAX_PARAMS];
};
// A device the module has accepted through BTA_HhAddDev, connected or not. Records are kept packed
// from the first entry, since btapp_hh_remove_device stops at the first free one.
struct tBTAPP_HH_ADDED {
  uint8_t in_use;
  uint8_t handle;
  BD_ADDR bd_addr;
};
struct tBTAPP_HH_CB {
  int zml_if_handle;
  tBTAPP_HH_DEVICE devices[BTAPP_HH_MAX_DEVICES];
  // Counts the slots in use, including those without a node. It goes up when bta_hh_co_open claims
  // a free slot and down in on_close, not in bta_hh_co_close.
  int connected_dev_num;
  tBTAPP_HH_ADDED added_devices[BTAPP_HH_MAX_ADDED];
  // The device whose descriptor request is outstanding. BTA_HH_SET_IDLE_EVT sets it and
  // on_get_dscp takes it to find the slot its answer belongs to; on_close clears it if that device
  // goes first.
  tBTAPP_HH_DEVICE* p_curr_dev;
};

// btapp_hh_init must run before the call-outs. Until then the zeroed block holds fd 0 in each
// slot, which close_node would take for an open node.
tBTAPP_HH_CB btapp_hh_cb;
// Recursive because some paths send while holding it: the ZMLIF_HH_OPEN answer calls
// send_short_evt, which locks again in handle_for_send.
std::recursive_mutex btapp_hh_mutex;
using Lock = std::lock_guard<std::recursive_mutex>;

// Forgets descriptors without closing them, so open nodes have to be closed before the call.
void clear_block() {
  std::memset(&btapp_hh_cb, 0, sizeof(btapp_hh_cb));
  btapp_hh_cb.zml_if_handle = -1;
  for (auto& d : btapp_hh_cb.devices) d.fd = -1;
}

// The finders return pointers into the shared block, so the caller must hold the mutex for as long
// as it uses the result.
tBTAPP_HH_DEVICE* find_free_device() {
  for (auto& d : btapp_hh_cb.devices)
    if (!d.in_use) return &d;
  return nullptr;
}
// The in_use test matters because a wiped slot has handle 0 and would otherwise match a device
// with that handle.
tBTAPP_HH_DEVICE* find_device_by_handle(uint8_t handle) {
  for (auto& d : btapp_hh_cb.devices)
    if (d.in_use && d.handle == handle) return &d;
  return nullptr;
}
// A slot has no address until its BTA_HH_OPEN_EVT arrives, so a connection still being set up is
// not found here.
tBTAPP_HH_DEVICE* find_device_by_addr(const BD_ADDR addr) {
  for (auto& d : btapp_hh_cb.devices)
    if (d.in_use && bdcmp(d.bd_addr, addr) == 0) return &d;
  return nullptr;
}

// May be called repeatedly: resetting fd to -1 makes a second call do nothing. This lets the close
// call-out and on_close both use it.
void close_node(tBTAPP_HH_DEVICE* p_dev) {
  if (p_dev->fd >= 0) platform_hid_node_close(p_dev->fd);
  p_dev->fd = -1;
}

// An unset property gives the fallback silently, a malformed one gives it with an error trace.
// More than two characters is malformed, so "0x12" is refused for its prefix.
uint8_t read_sec_setting(const char* name, uint8_t fallback) {
  char v[PROPERTY_VALUE_MAX];
  property_get(name, v, "");
  if (v[0] == '\0') return fallback;
  uint32_t x = 0;
  if (std::strlen(v) > 2 || !scru_ascii_2_uint(v, 1, &x)) {
    APPL_TRACE_ERROR("BTAPP_HH: %s: malformed value [%s], using 0x%02x", name, v, fallback);
    return fallback;
  }
  return static_cast<uint8_t>(x);
}

int handle_for_send() {
  Lock lock(btapp_hh_mutex);
  return btapp_hh_cb.zml_if_handle;
}

// Common form of the open, close, unplug, enable and disable events: address (6), zeros (4),
// status (2), zeros (2), 14 bytes in all. A null addr, used for events about no device, is sent as
// zeros.
void send_short_evt(uint16_t id, const BD_ADDR addr, uint16_t status) {
  uint8_t p[BTAPP_HH_SHORT_EVT_LEN] = {};
  zml::ByteWriter w(p, sizeof(p));
  if (addr != nullptr) w.bytes(addr, BD_ADDR_LEN);
  else w.fill(0, BD_ADDR_LEN);
  w.le16(0);
  w.u8(0);
  w.u8(0);
  w.le16(status);
  w.le16(0);
  ZML_IF_CtrlSend(handle_for_send(), ZMLIF_SUB_HH, id, p, sizeof(p));
}

// Answers a request for a device that has no slot. An unplug request gets this close event too,
// not an unplug event.
void not_opened(const BD_ADDR addr) {
  APPL_TRACE_WARNING("BTAPP_HH: Oops: Device not opened.");
  send_short_evt(ZMLIF_HH_CLOSE_EVT, addr, BTAPP_HH_ST_NOT_OPENED);
}

// The open device's module handle, or -1.
int open_handle(const BD_ADDR addr) {
  Lock lock(btapp_hh_mutex);
  // Any slot in use with this address counts, even if its node is closed. The 8-bit handle is
  // returned as int to leave room for -1.
  const tBTAPP_HH_DEVICE* d = find_device_by_addr(addr);
  return d != nullptr ? d->handle : -1;
}

// Report text to a message buffer the module takes over; null when the text
// gives no byte.
BT_HDR* report_from_text(zml::ByteReader& r) {
  // The text ends at its terminator or at the end of the message.
  const size_t left = r.remaining();
  const char* text = reinterpret_cast<const char*>(r.view(left));
  if (text == nullptr || left == 0) return nullptr;
  // The text need not be terminated, so the search stops at the end of the message.
  const size_t text_len = strnlen(text, left);
  char buf_text[2 * BTAPP_HH_MAX_RPT + 1];
  // Two digits make one byte, so the text is cut to what the scratch buffer can take. Longer input
  // is shortened, not refused.
  const size_t n = text_len < 2 * BTAPP_HH_MAX_RPT ? text_len : 2 * BTAPP_HH_MAX_RPT;
  std::memcpy(buf_text, text, n);
  buf_text[n] = '\0';
  uint8_t scratch[BTAPP_HH_MAX_RPT];
  const int got = scru_ascii_2_hex(buf_text, BTAPP_HH_MAX_RPT, scratch);
  // Rounds up for an odd digit count: 5 characters give 3 bytes, 6 also give 3. It only sizes the
  // allocation; the report length is the converted count, got.
  const uint16_t len = static_cast<uint16_t>((text_len + 1) / 2);
  APPL_TRACE_DEBUG("BTAPP_HH: Hex bytes filled, hex value: %d, %d", got, got > 0 ? scratch[0] : 0);
  if (got <= 0) return nullptr;
  // The allocation counts the 14 bytes left free in front of the payload, matching the offset set
  // below.
  auto* p_buf = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint32_t>(sizeof(BT_HDR)) + 14u + len));
  if (p_buf == nullptr) return nullptr;
  p_buf->event = 0;
  p_buf->layer_specific = 0;
  p_buf->offset = 14;
  p_buf->len = static_cast<uint16_t>(got);
  std::memcpy(bt_hdr_payload(p_buf), scratch, static_cast<size_t>(got));
  return p_buf;
}

void send_dscp(tBTAPP_HH_DEVICE* p_dev, uint16_t len, const uint8_t* dscp);

// One device-list record (btapp_hh.h) of the device at addr, as the block
// holds it now; its length.
uint16_t device_record(const BD_ADDR addr, uint8_t index, uint8_t count, uint8_t* p, uint16_t size) {
  zml::ByteWriter w(p, size);
  w.u8(index);
  w.u8(count);
  Lock lock(btapp_hh_mutex);
  // The device is looked up again here, because it may have closed since send_devices collected
  // its address. In that case it is reported as known instead of open.
  const tBTAPP_HH_DEVICE* d = addr != nullptr ? find_device_by_addr(addr) : nullptr;
  if (d != nullptr && d->fd >= 0) {
    w.u8(BTAPP_HH_DEV_OPEN);
    if (d->info_len >= BTAPP_HH_INFO_FIXED_LEN) {
      // The descriptor is left out when it and the head do not fit one
      // message (its length field then says 0).
      const bool whole = d->info_len <= size - 3;
      // The stored information ends its fixed head with the two-byte descriptor length. When the
      // descriptor is dropped, the head is copied without that field and a zero length is written
      // in its place.
      w.bytes(d->info, whole ? d->info_len : BTAPP_HH_INFO_FIXED_LEN - 2);
      if (!whole) w.le16(0);
      return static_cast<uint16_t>(w.written());
    }
    w.bytes(addr, BD_ADDR_LEN);  // open, not described yet
    w.le16(d->attr_mask);
    w.u8(d->sub_class);
    w.u8(d->app_id);
  } else {
    w.u8(BTAPP_HH_DEV_KNOWN);
    if (addr != nullptr) w.bytes(addr, BD_ADDR_LEN);
    else w.fill(0, BD_ADDR_LEN);
    // Attribute mask (2), subclass and application id (1 each), which are not kept for a device
    // that is only added. With the 9 bytes below, a record without a descriptor is 3 + 6 + 4 + 9 =
    // 22 bytes.
    w.fill(0, 4);
  }
  w.fill(0, 9);  // identity, country and descriptor length
  return static_cast<uint16_t>(w.written());
}

// The answer to a list request: every device the adapter knows, one event
// each, whoever listened when it was learnt: the open ones first, then those
// only added to the module. The records are built under the lock and sent
// after it (a send can wait for room in the client's socket, and the stack
// task takes the lock for every input report).
void send_devices() {
  // Sized for both tables together, so n cannot run past the end even when no address appears
  // twice.
  BD_ADDR addrs[BTAPP_HH_MAX_DEVICES + BTAPP_HH_MAX_ADDED];
  int n = 0;
  {
    Lock lock(btapp_hh_mutex);
    static const BD_ADDR kNone = {};
    // A slot whose open event has not arrived still has an all-zero address and is left out.
    for (const auto& d : btapp_hh_cb.devices)
      if (d.in_use && d.fd >= 0 && bdcmp(d.bd_addr, kNone) != 0) bdcpy(addrs[n++], d.bd_addr);
    for (const auto& a : btapp_hh_cb.added_devices) {
      if (!a.in_use) continue;
      bool listed = false;
      // A connected device is normally in both tables; the comparison keeps it to one record, the
      // open one.
      for (int i = 0; i < n && !listed; ++i) listed = bdcmp(addrs[i], a.bd_addr) == 0;
      if (!listed) bdcpy(addrs[n++], a.bd_addr);
    }
  }
  APPL_TRACE_EVENT("BTAPP_HH: ZMLIF_HH_GET_DEVS: %d devices", n);
  uint8_t p[ZMLIF_TX_MAX_PARAMS];
  const int handle = handle_for_send();
  // With nothing to list, one record of index 0 and count 0 is still sent, so the client gets an
  // answer. Real records count from 1: three devices give 1/3, 2/3 and 3/3.
  if (n == 0) {
    const uint16_t len = device_record(nullptr, 0, 0, p, sizeof(p));
    ZML_IF_CtrlSend(handle, ZMLIF_SUB_HH, ZMLIF_HH_DEVS_EVT, p, len);
    return;
  }
  for (int i = 0; i < n; ++i) {
    const uint16_t len = device_record(addrs[i], static_cast<uint8_t>(i + 1), static_cast<uint8_t>(n), p, sizeof(p));
    ZML_IF_CtrlSend(handle, ZMLIF_SUB_HH, ZMLIF_HH_DEVS_EVT, p, len);
  }
}

// Last step of bringing up a device, after open, set-idle and the descriptor request. It gives the
// node the name, identity and report descriptor, then tells the framework. If the node refuses
// one, it is closed and the later node steps are skipped, but the event is still sent.
void on_get_dscp(const tBTA_HH_DEV_DSCP_INFO& info) {
  APPL_TRACE_EVENT("BTAPP_HH: BTA_HH_GET_DSCP_EVT: len = %d", info.dl_len);
  Lock lock(btapp_hh_mutex);
  tBTAPP_HH_DEVICE* p_dev = btapp_hh_cb.p_curr_dev;
  // Null when the device closed before its descriptor arrived, because on_close clears the
  // pointer.
  if (p_dev == nullptr || !p_dev->in_use) {
    APPL_TRACE_WARNING("BTAPP_HH: BTA_HH_GET_DSCP_EVT: No HID device is currently connected");
    return;
  }
  // Taken once, so a further descriptor event without a new request is ignored.
  btapp_hh_cb.p_curr_dev = nullptr;
  // The name, from the device manager's cache.
  bt_dev_name name;
  if (BTA_DmGetCachedRemoteName(p_dev->bd_addr, name) != BTA_SUCCESS || name[0] == '\0')
    std::snprintf(reinterpret_cast<char*>(name), sizeof(name), "%s", BTAPP_HH_DEFAULT_NAME);
  APPL_TRACE_DEBUG("BTAPP_HH: %s: name = %s", "on_get_dscp", reinterpret_cast<char*>(name));
  if (p_dev->fd >= 0) {
    const int ret = platform_hid_node_ioctl(p_dev->fd, BTHID_IOCTL_NAME, name);
    if (ret != 0) {
      APPL_TRACE_ERROR("%s: Failed to send device name, ret=%d", "on_get_dscp", ret);
      close_node(p_dev);
    }
  }
  // The identity.
  APPL_TRACE_DEBUG("BTAPP_HH: %s: vendor_id=0x%04x, product_id=0x%04x, version=0x%04x, ctry_code=0x%02x",
                   "on_get_dscp", info.vendor_id, info.product_id, info.version, info.ctry_code);
  if (p_dev->fd >= 0) {
    bthid_devinfo di{};
    di.vendor_id = info.vendor_id;
    di.product_id = info.product_id;
    di.version = info.version;
    di.ctry_code = info.ctry_code;
    const int ret = platform_hid_node_ioctl(p_dev->fd, BTHID_IOCTL_DEVINFO, &di);
    APPL_TRACE_DEBUG("BTAPP_HH: %s: fd=%d, ret=%d", "on_get_dscp", p_dev->fd, ret);
    if (ret != 0) {
      APPL_TRACE_ERROR("BTAPP_HH: %s: Failed to send DI, ret = %d", "on_get_dscp", ret);
      close_node(p_dev);
    }
  }
  send_dscp(p_dev, info.dl_len, info.dsc_list);
  uint16_t dl_len = 0;
  // Checked after send_dscp, which may have closed the node. Only a device whose node survived is
  // added to the module; the resulting BTA_HH_ADD_DEV_EVT puts it in added_devices.
  if (p_dev->fd >= 0) {
    // The module keeps the device with what it told the kernel.
    BTA_HhAddDev(p_dev->bd_addr, p_dev->attr_mask, p_dev->sub_class, p_dev->app_id, info);
    dl_len = info.dsc_list != nullptr ? info.dl_len : 0;
  }
  // The device-information event; a descriptor too long for one message is
  // left out (its length field then says 0).
  if (dl_len > ZMLIF_TX_MAX_PARAMS - BTAPP_HH_INFO_FIXED_LEN) dl_len = 0;
  uint8_t p[ZMLIF_TX_MAX_PARAMS];
  zml::ByteWriter w(p, sizeof(p));
  w.bytes(p_dev->bd_addr, BD_ADDR_LEN);
  w.le16(p_dev->attr_mask);
  w.u8(p_dev->sub_class);
  w.u8(p_dev->app_id);
  w.le16(info.vendor_id);
  w.le16(info.product_id);
  w.le16(info.version);
  w.u8(info.ctry_code);
  w.le16(dl_len);
  if (dl_len > 0) w.bytes(info.dsc_list, dl_len);
  // Saved before sending, so a later ZMLIF_HH_OPEN or device list can repeat the same bytes even
  // if no client received this event.
  p_dev->info_len = static_cast<uint16_t>(BTAPP_HH_INFO_FIXED_LEN + dl_len);
  std::memcpy(p_dev->info, p, p_dev->info_len);
  ZML_IF_CtrlSend(btapp_hh_cb.zml_if_handle, ZMLIF_SUB_HH, ZMLIF_HH_HID_INFO_EVT, p, p_dev->info_len);
}

void send_dscp(tBTAPP_HH_DEVICE* p_dev, uint16_t len, const uint8_t* dscp) {
  // This bound protects the copy into the fixed array of bthid_dscp. An oversized descriptor is
  // not sent but leaves the node open; only a failed ioctl closes it.
  if (len > BTHID_MAX_DSCP_BUF_LEN) {
    APPL_TRACE_ERROR("BTA-CO_HH: %s: Oops, HID report descriptor is too large. len = %d", "bta_hh_co_send_dscp", len);
    return;
  }
  if (p_dev->fd < 0) {
    APPL_TRACE_ERROR("BTA-CO_HH: %s: Oops, fd = %d, len = %d", "bta_hh_co_send_dscp", p_dev->fd, len);
    return;
  }
  bthid_dscp d{};
  d.size = len;
  if (len > 0 && dscp != nullptr) std::memcpy(d.data, dscp, len);
  const int result = platform_hid_node_ioctl(p_dev->fd, BTHID_IOCTL_DSCP, &d);
  APPL_TRACE_DEBUG("BTA-CO_HH: %s: fd = %d, len = %d, result = %d", "bta_hh_co_send_dscp", p_dev->fd, len, result);
  if (result != 0) {
    APPL_TRACE_ERROR("BTA-CO_HH: %s: Oops, failed to send DSCP, result = %d", "bta_hh_co_send_dscp", result);
    close_node(p_dev);
  }
}

// Releases the slot for both a plain close and a virtual cable unplug; the two differ in the trace
// and in the event sent.
void on_close(uint8_t event, const tBTA_HH_CBDATA& st) {
  const bool unplug = event == BTA_HH_VC_UNPLUG_EVT;
  if (unplug) APPL_TRACE_EVENT("BTAPP_HH: BTA_HH_VC_UNPLUG_EVT:");
  BD_ADDR addr = {};
  {
    Lock lock(btapp_hh_mutex);
    tBTAPP_HH_DEVICE* p_dev = find_device_by_handle(st.handle);
    if (p_dev == nullptr) {
      APPL_TRACE_WARNING("BTAPP_HH: Oops: Can not find device with handle %d", st.handle);
      return;
    }
    // Copied out because the slot is wiped before the event, which needs the address, is sent
    // outside the lock.
    bdcpy(addr, p_dev->bd_addr);
    close_node(p_dev);  // normally closed by the close call-out already
    // Otherwise a late descriptor answer could be applied to another device that has since taken
    // this slot.
    if (btapp_hh_cb.p_curr_dev == p_dev) btapp_hh_cb.p_curr_dev = nullptr;
    std::memset(p_dev, 0, sizeof(*p_dev));
    // The memset left 0 here, which would pass for an open node.
    p_dev->fd = -1;
    if (btapp_hh_cb.connected_dev_num > 0) btapp_hh_cb.connected_dev_num--;
    if (btapp_hh_cb.connected_dev_num == 0)
      APPL_TRACE_EVENT(unplug ? "BTAPP_HH: BTA_HH_VC_UNPLUG_EVT: connected_dev_num = 0"
                         : "BTAPP_HH: BTA_HH_CLOSE_EVT: connected_dev_num = 0");
  }
  send_short_evt(unplug ? ZMLIF_HH_VUP_EVT : ZMLIF_HH_CLOSE_EVT, addr, st.status);
}

// Entry point for the module's events, registered by BTA_HhEnable. A successful open starts a
// chain in which each event issues the next request: open, set idle, get descriptor, add device.
// Results of report and protocol requests are only traced.
void btapp_hh_cback(uint8_t event, tBTA_HH* p_data) {
  switch (event) {
    case BTA_HH_ENABLE_EVT:
      APPL_TRACE_EVENT("BTAPP_HH: BTA_HH_ENABLE_EVT: status = %d", p_data->status);
      send_short_evt(ZMLIF_HH_ENABLE_EVT, nullptr, p_data->status);
      break;
    case BTA_HH_DISABLE_EVT:
      APPL_TRACE_EVENT("BTAPP_HH: BTA_HH_DISABLE_EVT: status = %d", p_data->status);
      send_short_evt(ZMLIF_HH_DISABLE_EVT, nullptr, p_data->status);
      break;
    case BTA_HH_OPEN_EVT: {
      const tBTA_HH_CONN& c = p_data->conn;
      APPL_TRACE_EVENT("BTAPP_HH: BTA_HH_OPEN_EVT: status = %d, handle = %d", c.status, c.handle);
      uint16_t status = c.status;
      if (c.status == BTA_HH_OK) {
        Lock lock(btapp_hh_mutex);
        // The slot should exist already, since bta_hh_co_open claims it. If it is missing, all
        // slots were taken, so the connection is closed again and the client is told there are too
        // many devices.
        tBTAPP_HH_DEVICE* p_dev = find_device_by_handle(c.handle);
        if (p_dev != nullptr) {
          // The open call-out carries no address, so this is where the slot gets one and can be
          // found by address.
          bdcpy(p_dev->bd_addr, c.bda);
          if (p_dev->fd >= 0) {
            // Idle rate 0 asks the device to report only on changes. The completion,
            // BTA_HH_SET_IDLE_EVT, continues the set-up. Without a node the chain is not started
            // and the client gets BTAPP_HH_ST_NODE_FAILED.
            BTA_HhSetIdle(c.handle, 0);
            status = 0;
          } else {
            status = BTAPP_HH_ST_NODE_FAILED;
          }
        } else {
          APPL_TRACE_WARNING("BTAPP_HH: Oops: Can not find device with handle %d", c.handle);
          BTA_HhClose(c.handle);
          status = BTAPP_HH_ST_TOO_MANY;
        }
      }
      send_short_evt(ZMLIF_HH_OPEN_EVT, c.bda, status);
      break;
    }
    case BTA_HH_CLOSE_EVT:
    case BTA_HH_VC_UNPLUG_EVT:
      APPL_TRACE_EVENT("BTAPP_HH: %s: status = %d, handle = %d",
                       event == BTA_HH_CLOSE_EVT ? "BTA_HH_CLOSE_EVT" : "BTA_HH_VC_UNPLUG_EVT",
                       p_data->dev_status.status, p_data->dev_status.handle);
      on_close(event, p_data->dev_status);
      break;
    case BTA_HH_GET_RPT_EVT:
      // The report stays here: it goes neither to the framework nor to the kernel.
      APPL_TRACE_EVENT("BTAPP_HH: BTA_HH_GET_RPT_EVT: status = %d, handle = %d, len = %d", p_data->hs_data.status,
                       p_data->hs_data.handle, p_data->hs_data.status == 0 ? p_data->hs_data.rsp_data.rpt.len : 0);
      break;
    case BTA_HH_SET_RPT_EVT:
    case BTA_HH_SET_PROTO_EVT:
      APPL_TRACE_EVENT("BTAPP_HH: %s: status = %d, handle = %d",
                       event == BTA_HH_SET_RPT_EVT ? "BTA_HH_SET_RPT_EVT" : "BTA_HH_SET_PROTO_EVT",
                       p_data->dev_status.status, p_data->dev_status.handle);
      break;
    case BTA_HH_GET_PROTO_EVT: {
      const uint8_t mode = p_data->hs_data.rsp_data.proto_mode;
      const char* text = mode == BTA_HH_PROTO_RPT_MODE    ? "Report Mode"
                         : mode == BTA_HH_PROTO_BOOT_MODE ? "Boot Mode"
                                                          : "Unsupported";
      APPL_TRACE_EVENT("BTAPP_HH: BTA_HH_GET_PROTO_EVT: status = %d, handle = %d, mode = %s",
                       p_data->hs_data.status, p_data->hs_data.handle, text);
      break;
    }
    case BTA_HH_GET_IDLE_EVT:
      APPL_TRACE_EVENT("BTAPP_HH: BTA_HH_GET_IDLE_EVT: status = %d, handle = %d, rate = %d",
                       p_data->hs_data.status, p_data->hs_data.handle, p_data->hs_data.rsp_data.idle_rate);
      break;
    case BTA_HH_SET_IDLE_EVT: {
      APPL_TRACE_EVENT("BTAPP_HH: BTA_HH_SET_IDLE_EVT: status = %d, handle = %d", p_data->dev_status.status,
                       p_data->dev_status.handle);
      Lock lock(btapp_hh_mutex);
      tBTAPP_HH_DEVICE* p_dev = find_device_by_handle(p_data->dev_status.handle);
      // The status is not tested, so a device that refuses the idle request still has its
      // descriptor fetched.
      if (p_dev != nullptr) {
        // Set before the request, so the answer finds its device.
        btapp_hh_cb.p_curr_dev = p_dev;
        BTA_HhGetDscpInfo(p_data->dev_status.handle);
      }
      break;
    }
    case BTA_HH_GET_DSCP_EVT:
      on_get_dscp(p_data->dscp_info);
      break;
    case BTA_HH_ADD_DEV_EVT: {
      APPL_TRACE_EVENT("BTAPP_HH: BTA_HH_ADD_DEV_EVT: status = %d, handle = %d", p_data->conn.status,
                       p_data->conn.handle);
      if (p_data->conn.status != BTA_HH_OK) break;
      Lock lock(btapp_hh_mutex);
      bool known = false;
      for (auto& a : btapp_hh_cb.added_devices)
        if (a.in_use && a.handle == p_data->conn.handle && bdcmp(a.bd_addr, p_data->conn.bda) == 0) known = true;
      // A device added again (after each connection) keeps its one record.
      if (known) break;
      // Takes the first free record, which keeps the table packed. When the table is full the
      // device is not recorded.
      for (auto& a : btapp_hh_cb.added_devices) {
        if (!a.in_use) {
          a.in_use = TRUE;
          a.handle = p_data->conn.handle;
          bdcpy(a.bd_addr, p_data->conn.bda);
          break;
        }
      }
      break;
    }
    case BTA_HH_RMV_DEV_EVT:
      APPL_TRACE_EVENT("BTAPP_HH: BTA_HH_RMV_DEV_EVT: status = %d, handle = %d", p_data->conn.status,
                       p_data->conn.handle);
      break;
    case BTA_HH_API_ERR_EVT:
      APPL_TRACE_EVENT("BTAPP_HH: BTA_HH_API_ERR_EVT");
      break;
    default:
      APPL_TRACE_WARNING("BTAPP_HH: %s: Unknown event %d", "btapp_hh_cback", event);
      break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Adapter

void btapp_hh_init() {
  APPL_TRACE_API("BTAPP_HH: %s", "btapp_hh_init");
  {
    Lock lock(btapp_hh_mutex);
    // Nodes left from an earlier run are closed first, because clear_block overwrites their
    // descriptors.
    for (auto& d : btapp_hh_cb.devices)
      if (d.in_use) close_node(&d);
    clear_block();
  }
  const int started = ZML_IF_ServerInit();
  // The server is shared with other adapters, so finding it already started is normal.
  if (started != 0 && started != ZMLIF_ALREADY_STARTED)
    APPL_TRACE_ERROR("BTAPP_HH: %s: ZML_IF_ServerInit result = %d", "btapp_hh_init", started);
  int handle = -1;
  const int result = ZML_IF_RegisterSubSystem(&handle, ZMLIF_SUB_HH, nullptr, btapp_hh_on_rx_ctrl);
  if (result == 0) {
    Lock lock(btapp_hh_mutex);
    btapp_hh_cb.zml_if_handle = handle;
  }
  APPL_TRACE_DEBUG("BTAPP_HH: %s: ZML_IF_RegisterSubSystem result = %d, zml_if_handle = %d", "btapp_hh_init", result,
                   handle);
}

void btapp_hh_disable() { APPL_TRACE_API("btapp_hh_disable"); }

void btapp_hh_remove_device(const BD_ADDR bd_addr) {
  APPL_TRACE_DEBUG("btapp_hh_remove_device: bda = %02x:%02x:%02x:%02x:%02x:%02x", bd_addr[0], bd_addr[1],
                   bd_addr[2], bd_addr[3], bd_addr[4], bd_addr[5]);
  Lock lock(btapp_hh_mutex);
  for (auto& a : btapp_hh_cb.added_devices) {
    // The first free record marks the end of the list.
    if (!a.in_use) break;
    if (bdcmp(a.bd_addr, bd_addr) == 0) {
      // The record is dropped here without waiting for BTA_HH_RMV_DEV_EVT, which is only traced.
      BTA_HhRemoveDev(a.handle);
      a.in_use = FALSE;
      break;
    }
  }
  // Records stay packed from the first, as the walk above expects.
  for (int i = 0; i + 1 < BTAPP_HH_MAX_ADDED; ++i) {
    if (!btapp_hh_cb.added_devices[i].in_use && btapp_hh_cb.added_devices[i + 1].in_use) {
      btapp_hh_cb.added_devices[i] = btapp_hh_cb.added_devices[i + 1];
      btapp_hh_cb.added_devices[i + 1].in_use = FALSE;
    }
  }
}

// Handles the client's requests. Enable, disable and list requests carry no parameters; the others
// begin with a device address. Most requests only start work in the module, and the outcome
// arrives later in btapp_hh_cback.
void btapp_hh_on_rx_ctrl(int handle, uint16_t id, uint8_t* params) {
  {
    Lock lock(btapp_hh_mutex);
    // Later events go out on the handle the latest message came in on, so a changed handle is
    // adopted before anything is answered.
    if (handle != btapp_hh_cb.zml_if_handle) {
      APPL_TRACE_EVENT("BTAPP_HH: %s: zml_if_handle changed, old = %d, new = %d", "btapp_hh_on_rx_ctrl",
                  btapp_hh_cb.zml_if_handle, handle);
      btapp_hh_cb.zml_if_handle = handle;
    }
  }
  // Null parameters read as an empty message, which the address check below turns away.
  zml::ByteReader r(params, params != nullptr ? ZML_IF_CtrlParamLen() : 0);
  if (id == ZMLIF_HH_ENABLE) {
    const uint8_t sec = read_sec_setting(BTAPP_HH_PROP_SEC, BTAPP_HH_DEFAULT_SEC);
    APPL_TRACE_API("BTAPP_HH: ZMLIF_HH_ENABLE: sec_mask = 0x%02x", sec);
    BTA_HhEnable(sec, btapp_hh_cback);
    return;
  }
  if (id == ZMLIF_HH_DISABLE) {
    APPL_TRACE_API("BTAPP_HH: ZMLIF_HH_DISABLE");
    BTA_HhDisable();
    return;
  }
  if (id == ZMLIF_HH_GET_DEVS) {
    APPL_TRACE_API("BTAPP_HH: ZMLIF_HH_GET_DEVS");
    send_devices();
    return;
  }
  BD_ADDR addr;
  if (!r.bytes(addr, BD_ADDR_LEN)) {
    APPL_TRACE_ERROR("BTAPP_HH: %s: message %d of %u bytes has no address", "btapp_hh_on_rx_ctrl", id,
                     ZML_IF_CtrlParamLen());
    return;
  }
  APPL_TRACE_DEBUG("BTAPP_HH: %s: id %d, bda = %02x:%02x:%02x:%02x:%02x:%02x", "btapp_hh_on_rx_ctrl", id, addr[0],
                   addr[1], addr[2], addr[3], addr[4], addr[5]);
  // Looked up once for all requests below; -1 means the device has no slot. Close and unplug
  // answer that with an event, while the protocol and report requests are dropped without one.
  const int dev_handle = open_handle(addr);
  switch (id) {
    case ZMLIF_HH_OPEN: {
      const uint32_t cod = r.le32();
      if (!r.ok()) break;
      int connected;
      {
        Lock lock(btapp_hh_mutex);
        connected = btapp_hh_cb.connected_dev_num;
      }
      APPL_TRACE_API("BTAPP_HH: ZMLIF_HH_OPEN: fd = %d, cod = 0x%x", handle, cod);
      {
        // A device open already (its open may have completed after the
        // client that asked for it stopped waiting) is answered at once: the
        // open and the device information the daemon kept.
        Lock lock(btapp_hh_mutex);
        const tBTAPP_HH_DEVICE* p_dev = find_device_by_addr(addr);
        if (p_dev != nullptr && p_dev->fd >= 0) {
          APPL_TRACE_EVENT("BTAPP_HH: ZMLIF_HH_OPEN: device handle %d is open: answered at once", p_dev->handle);
          send_short_evt(ZMLIF_HH_OPEN_EVT, addr, 0);
          // Zero means the descriptor has not arrived yet; on_get_dscp will send the information
          // when it does.
          if (p_dev->info_len > 0)
            ZML_IF_CtrlSend(btapp_hh_cb.zml_if_handle, ZMLIF_SUB_HH, ZMLIF_HH_HID_INFO_EVT, p_dev->info, p_dev->info_len);
          break;
        }
      }
      // Tested after the already-open case, so that an open device is still answered when all
      // slots are taken.
      if (connected >= BTAPP_HH_MAX_DEVICES) {
        APPL_TRACE_WARNING("BTAPP_HH: Oops: Exceeded the maximum supported HID device number...");
        send_short_evt(ZMLIF_HH_OPEN_EVT, addr, BTAPP_HH_ST_TOO_MANY);
        break;
      }
      // The mask keeps the major and minor device class and drops the service bits: 0x2580 &
      // 0x1FFF = 0x0580. Only pointing devices take their security from a property; others get the
      // keyboard setting.
      const uint8_t sec = (cod & 0x1FFF) == BTAPP_HH_COD_POINTING
                              ? read_sec_setting(BTAPP_HH_PROP_POINTER_SEC, BTAPP_HH_DEFAULT_SEC)
                              : BTAPP_HH_KEYBOARD_SEC;
      BTA_HhOpen(addr, BTA_HH_PROTO_RPT_MODE, sec);
      break;
    }
    case ZMLIF_HH_CLOSE:
      APPL_TRACE_API("BTAPP_HH: ZMLIF_HH_CLOSE: fd = %d", handle);
      if (dev_handle >= 0) BTA_HhClose(static_cast<uint8_t>(dev_handle));
      else not_opened(addr);
      break;
    case ZMLIF_HH_VUP:
      APPL_TRACE_API("BTAPP_HH: ZMLIF_HH_VUP: fd = %d", handle);
      if (dev_handle >= 0) BTA_HhSendCtrl(static_cast<uint8_t>(dev_handle), BTA_HH_CTRL_VIRTUAL_CABLE_UNPLUG);
      else not_opened(addr);
      break;
    case ZMLIF_HH_HID_INFO: {
      // After the address come 13 fixed bytes and then the descriptor, the same layout as
      // ZMLIF_HH_HID_INFO_EVT. A client can therefore hand back what it once received to restore a
      // device.
      const uint16_t attr_mask = r.le16();
      const uint8_t sub_class = r.u8();
      const uint8_t app_id = r.u8();
      tBTA_HH_DEV_DSCP_INFO info{};
      info.vendor_id = r.le16();
      info.product_id = r.le16();
      info.version = r.le16();
      info.ctry_code = r.u8();
      info.dl_len = r.le16();
      const uint8_t* dscp = r.view(info.dl_len);
      // One check covers the fixed fields and the descriptor, because dl_len comes from the
      // message and may claim more bytes than it holds.
      if (!r.ok()) {
        APPL_TRACE_ERROR("BTAPP_HH: ZMLIF_HH_HID_INFO: %u bytes do not hold the descriptor of %u bytes",
                         ZML_IF_CtrlParamLen(), info.dl_len);
        break;
      }
      APPL_TRACE_API("BTAPP_HH: ZMLIF_HH_HID_INFO: fd = %d, attr_mask = 0x%04x, sub_class = 0x%02x, app_id = %d, "
                  "dl_len = %d",
                  handle, attr_mask, sub_class, app_id, info.dl_len);
      uint8_t* copy = nullptr;
      if (info.dl_len > 0) {
        copy = static_cast<uint8_t*>(GKI_getbuf(info.dl_len));
        if (copy == nullptr) {
          APPL_TRACE_ERROR("BTAPP_HH: ZMLIF_HH_HID_INFO: Failed to allocate DSCP for CB");
          break;
        }
        std::memcpy(copy, dscp, info.dl_len);
      }
      info.dsc_list = copy;
      BTA_HhAddDev(addr, attr_mask, sub_class, app_id, info);
      // Given back as soon as the call returns, so this relies on BTA_HhAddDev not holding on to
      // the pointer.
      if (copy != nullptr) GKI_freebuf(copy);
      break;
    }
    case ZMLIF_HH_GET_PROTO:
      APPL_TRACE_API("BTAPP_HH: ZMLIF_HH_GET_PROTO: fd = %d", handle);
      if (dev_handle >= 0) BTA_HhGetProtoMode(static_cast<uint8_t>(dev_handle));
      break;
    case ZMLIF_HH_SET_PROTO: {
      const uint8_t mode = r.u8();
      if (!r.ok()) break;
      APPL_TRACE_API("BTAPP_HH: ZMLIF_HH_SET_PROTO: fd = %d, mode = %d", handle, mode);
      // A mode above BTA_HH_PROTO_BOOT_MODE is dropped without an answer.
      if (mode <= BTA_HH_PROTO_BOOT_MODE && dev_handle >= 0) BTA_HhSetProtoMode(static_cast<uint8_t>(dev_handle), mode);
      break;
    }
    case ZMLIF_HH_GET_RPT: {
      const uint8_t type = r.u8();
      const uint8_t rpt_id = r.u8();
      const uint16_t size = r.le16();
      if (!r.ok()) break;
      APPL_TRACE_API("BTAPP_HH: ZMLIF_HH_GET_RPT: fd = %d, type = %d, id = %d, size = %d", handle, type, rpt_id, size);
      if (type >= BTA_HH_RPTT_INPUT && type <= BTA_HH_RPTT_FEATURE && dev_handle >= 0)
        BTA_HhGetReport(static_cast<uint8_t>(dev_handle), type, rpt_id, size);
      break;
    }
    case ZMLIF_HH_SET_RPT:
    case ZMLIF_HH_SEND_DATA: {
      const uint8_t type = r.u8();
      // The type takes one byte of a four-byte field, so the report text starts at byte 10 of the
      // message, after the 6-byte address.
      r.skip(3);
      if (!r.ok()) break;
      const bool set = id == ZMLIF_HH_SET_RPT;
      APPL_TRACE_API("BTAPP_HH: %s: fd = %d, type = %d", set ? "ZMLIF_HH_SET_RPT" : "ZMLIF_HH_SEND_DATA", handle, type);
      // Checked before the buffer is built: once it exists it is handed straight to the module, so
      // no path here has to free it. The type range applies to set-report only, since
      // BTA_HhSendData takes no type.
      if (dev_handle < 0 || (set && (type < BTA_HH_RPTT_INPUT || type > BTA_HH_RPTT_FEATURE))) break;
      BT_HDR* p_buf = report_from_text(r);
      if (p_buf == nullptr) break;
      if (set) BTA_HhSetReport(static_cast<uint8_t>(dev_handle), type, p_buf);
      else BTA_HhSendData(static_cast<uint8_t>(dev_handle), p_buf);
      break;
    }
    default:
      APPL_TRACE_WARNING("BTAPP_HH: %s: Unknown command %d", "btapp_hh_on_rx_ctrl", id);
      break;
  }
}

int btapp_hh_connected_count() {
  Lock lock(btapp_hh_mutex);
  return btapp_hh_cb.connected_dev_num;
}

int btapp_hh_node_of(uint8_t dev_handle) {
  Lock lock(btapp_hh_mutex);
  const tBTAPP_HH_DEVICE* d = find_device_by_handle(dev_handle);
  // Gives -1 both for an unknown handle and for a device whose node is closed.
  return d != nullptr ? d->fd : -1;
}

// ---------------------------------------------------------------------------
// Call-outs of the HID-host module (stack task)

void bta_hh_co_open(uint8_t dev_handle, uint8_t sub_class, uint16_t attr_mask, uint8_t app_id) {
  APPL_TRACE_DEBUG("BTA-CO_HH: %s: dev_handle = %d, subclass = 0x%02X, attr_mask = 0x%04X, app_id=%d",
                   "bta_hh_co_open", dev_handle, sub_class, attr_mask, app_id);
  Lock lock(btapp_hh_mutex);
  // A handle that already has a slot keeps it, so a repeated open neither uses a second slot nor
  // counts twice.
  tBTAPP_HH_DEVICE* p_dev = find_device_by_handle(dev_handle);
  if (p_dev == nullptr) p_dev = find_free_device();
  if (p_dev == nullptr) {
    APPL_TRACE_ERROR("BTA-CO_HH: %s: Oops, too many HID devices are connected", "bta_hh_co_open");
    // With no slot claimed, the following BTA_HH_OPEN_EVT finds none for this handle and closes
    // the connection.
    return;
  }
  // Must come before in_use is set, since that flag tells a newly claimed slot from a reused one.
  if (!p_dev->in_use) btapp_hh_cb.connected_dev_num++;
  p_dev->in_use = TRUE;
  p_dev->handle = dev_handle;
  p_dev->sub_class = sub_class;
  p_dev->app_id = app_id;
  p_dev->attr_mask = attr_mask;
  // A reused slot may still have a node open, and its descriptor would be lost when fd is
  // overwritten.
  close_node(p_dev);
  p_dev->fd = platform_hid_node_open();
  // The slot is kept despite the failure, which lets the open event report
  // BTAPP_HH_ST_NODE_FAILED.
  if (p_dev->fd < 0) APPL_TRACE_ERROR("BTA-CO_HH: %s: HID node not opened: %s", "bta_hh_co_open", std::strerror(errno));
  APPL_TRACE_DEBUG("BTA-CO_HH: %s: bthid fd = %d", "bta_hh_co_open", p_dev->fd);
}

void bta_hh_co_close(uint8_t dev_handle, uint8_t app_id) {
  APPL_TRACE_DEBUG("BTA-CO_HH: %s: dev_handle = %d, app_id = %d", "bta_hh_co_close", dev_handle, app_id);
  Lock lock(btapp_hh_mutex);
  tBTAPP_HH_DEVICE* p_dev = find_device_by_handle(dev_handle);
  if (p_dev == nullptr) {
    APPL_TRACE_WARNING("BTA-CO_HH: %s: Oops, unknown HID device handle %d", "bta_hh_co_close", dev_handle);
    return;
  }
  // Only the node goes. The slot stays until the module's close event, because on_close needs it
  // to find the address it reports.
  close_node(p_dev);
}

void bta_hh_co_data(uint8_t dev_handle, const uint8_t* p_rpt, uint16_t len, uint8_t, uint8_t, uint8_t, uint8_t) {
  // Held across the write, so the node cannot be closed, and its descriptor reused, in the middle
  // of a report. Reports that arrive while there is no node are dropped.
  Lock lock(btapp_hh_mutex);
  tBTAPP_HH_DEVICE* p_dev = find_device_by_handle(dev_handle);
  if (p_dev == nullptr) {
    APPL_TRACE_WARNING("BTA-CO_HH: %s: Oops, unknown HID device handle %d", "bta_hh_co_data", dev_handle);
    return;
  }
  if (p_dev->fd < 0) {
    APPL_TRACE_WARNING("BTA-CO_HH: %s: Oops, fd = %d, len = %d", "bta_hh_co_data", p_dev->fd, len);
    return;
  }
  if (platform_hid_node_write(p_dev->fd, p_rpt, len) < 0)
    APPL_TRACE_ERROR("BTA-CO_HH: %s: write of %d bytes failed", "bta_hh_co_data", len);
}
