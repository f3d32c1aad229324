// HCI mirror (framework subsystem HCIUTILS): while mirroring is on, copies of
// the HCI commands and events that match a registered filter go to the
// subsystem's client as ZMLIF_HCIUTILS_NOTIFY_EVT, with every pairing secret
// (link keys, PINs, passkeys, numeric values, out-of-band hash and
// randomizer) zeroed first from the one table of secret fields. The client
// also sets the controller's AFH channel range and channel assessment.
#include "adaptation/btapp/btapp_hciutils.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "adaptation/zml-if/server/zml_ifs.h"
#include "adaptation/zml-if/server/zml_ifs_ids.h"
#include "app/dm/bta_dm_api.h"
#include "decoders/hci_secrets.h"
#include "kernel/byte_stream.h"
#include "main/trace.h"

namespace {

// One registered interest. A packet is mirrored when at least one stored filter matches it, so
// filters add up and none can exclude a packet.
struct tHCIUTILS_FILTER {
  uint32_t type;  // bit 0 commands, bit 1 events
  uint16_t opcode;  // 0xFFFF: every opcode
};

// hciutils_mutex guards handle and filters. The enabled flag is atomic instead, so the per-packet
// paths can test it without taking the lock. The handle stays -1 until registration succeeds.
struct tHCIUTILS_CB {
  std::atomic<uint8_t> enabled{0};
  int handle = -1;
  std::vector<tHCIUTILS_FILTER> filters;
};
tHCIUTILS_CB g_hciutils_cb;
std::mutex hciutils_mutex;

// These bits serve twice: as the mask in a filter's type and as the type value written into each
// notification.
constexpr uint32_t kTypeCommand = 1;
constexpr uint32_t kTypeEvent = 2;

// The types are compared as bit masks, so a filter of type 3 takes both kinds: 3 & 1 and 3 & 2 are
// non-zero. A filter of type 0 never matches.
bool matches(const tHCIUTILS_FILTER& f, uint32_t type, uint16_t opcode) {
  return (f.type & type) != 0 && (f.opcode == opcode || f.opcode == 0xFFFF);
}

// The last step of both send paths. The data must have its secrets blanked already, because it is
// copied out here as it stands.
void notify(uint32_t type, uint16_t opcode, const uint8_t* data, uint8_t len) {
  uint8_t p[BTAPP_HCIUTILS_NOTIFY_LEN] = {};
  btapp_hciutils_create_zml_params(p, type, opcode, data, len);
  int handle;
  {
    // The handle is copied and the lock released before the send, so a slow send does not hold up
    // filter lookups or changes.
    std::lock_guard<std::mutex> lock(hciutils_mutex);
    handle = g_hciutils_cb.handle;
  }
  ZML_IF_CtrlSend(handle, ZMLIF_SUB_HCIUTILS, ZMLIF_HCIUTILS_NOTIFY_EVT, p, sizeof(p));
}

}  // namespace

// Writes a fixed-size record whatever the data length: 4 + 2 + 1 + 256 = 263 bytes. The buffer at
// out must hold BTAPP_HCIUTILS_NOTIFY_LEN bytes.
void btapp_hciutils_create_zml_params(uint8_t* out, uint32_t type, uint16_t opcode, const uint8_t* data, uint8_t len) {
  zml::ByteWriter w(out, BTAPP_HCIUTILS_NOTIFY_LEN);
  w.le32(type);
  w.le16(opcode);
  w.u8(len);
  if (len > 0) w.bytes(data, len);
  // Pads the data area so that the record keeps its size. With len 10 this adds 246 zeros, and
  // with the largest len, 255, it still adds one.
  w.fill(0, 256 - len);
}

void btapp_hciutils_init() {
  APPL_TRACE_API("btapp_hciutils_init");
  // Mirroring starts switched off and waits for the client's ZMLIF_HCIUTILS_ENABLE.
  g_hciutils_cb.enabled = 0;
  const int result = ZML_IF_ServerInit();
  APPL_TRACE_DEBUG("%s IFS init result = %d", "btapp_hciutils_init", result);
  int handle = -1;
  const int reg = ZML_IF_RegisterSubSystem(&handle, ZMLIF_SUB_HCIUTILS, nullptr, btapp_hciutils_on_rx_ctrl);
  if (reg == 0) {
    std::lock_guard<std::mutex> lock(hciutils_mutex);
    g_hciutils_cb.handle = handle;
  }
  APPL_TRACE_DEBUG("ZML_IF_RegisterSubSystem result = %d zml_if_fts_handle = %d", reg, handle);
}

void btapp_hciutils_on_rx_ctrl(int, uint16_t id, uint8_t* params) {
  // A null params gives a reader of zero bytes, so messages that need parameters fail their r.ok()
  // check instead of reading through the pointer.
  zml::ByteReader r(params, params != nullptr ? ZML_IF_CtrlParamLen() : 0);
  switch (id) {
    case ZMLIF_HCIUTILS_ENABLE:
      btapp_hciutils_enable();
      break;
    case ZMLIF_HCIUTILS_DISABLE:
      btapp_hciutils_disable();
      break;
    case ZMLIF_HCIUTILS_SET_AFH_CHANNELS: {
      const uint8_t first = r.u8();
      const uint8_t last = r.u8();
      if (!r.ok()) break;
      btapp_hciutils_set_afh_channels(first, last);
      break;
    }
    case ZMLIF_HCIUTILS_SET_AFH_CHANNEL_ASSESSMENT: {
      const uint8_t enable = r.u8();
      if (!r.ok()) break;
      btapp_hciutils_set_afh_channel_assessment(enable);
      break;
    }
    case ZMLIF_HCIUTILS_ADD_FILTER:
    case ZMLIF_HCIUTILS_REMOVE_FILTER: {
      // Six bytes, little-endian: 01 00 00 00 03 0C reads as type 1 (commands) and opcode 0x0C03.
      const uint32_t type = r.le32();
      const uint16_t opcode = r.le16();
      if (!r.ok()) {
        APPL_TRACE_ERROR("%s -- filter message of %d bytes refused", "btapp_hciutils_on_rx_ctrl", ZML_IF_CtrlParamLen());
        break;
      }
      if (id == ZMLIF_HCIUTILS_ADD_FILTER)
        btapp_hciutils_add_filter(type, opcode);
      else
        btapp_hciutils_remove_filter(type, opcode);
      break;
    }
    default:
      APPL_TRACE_DEBUG("%s -- Got unhandled message 0x%x", "btapp_hciutils_on_rx_ctrl", id);
      break;
  }
}

void btapp_hciutils_enable() { g_hciutils_cb.enabled = 1; }
void btapp_hciutils_disable() { g_hciutils_cb.enabled = 0; }
bool btapp_hciutils_enabled() { return g_hciutils_cb.enabled != 0; }

bool btapp_is_filter_registered(uint32_t type, uint16_t opcode) {
  // The mutex is not recursive, so callers must not hold it when they call this.
  std::lock_guard<std::mutex> lock(hciutils_mutex);
  for (const tHCIUTILS_FILTER& f : g_hciutils_cb.filters) {
    if (matches(f, type, opcode)) {
      APPL_TRACE_DEBUG("%s Found filter for type = 0x%x, opcode = 0x%x ", "btapp_is_filter_registered", type, opcode);
      return true;
    }
  }
  return false;
}

void btapp_hciutils_add_filter(uint32_t type, uint16_t opcode) {
  APPL_TRACE_DEBUG("%s type = 0x%x opcode = 0x%x", "btapp_hciutils_add_filter", type, opcode);
  // Runs before the lock below is taken, since the lookup locks the same mutex. An opcode already
  // covered by a 0xFFFF filter of the same type is not stored again.
  if (btapp_is_filter_registered(type, opcode)) {
    APPL_TRACE_DEBUG("%s Filter already registered type = 0x%x, opcode = 0x%x ", "btapp_hciutils_add_filter", type,
                     opcode);
    return;
  }
  std::lock_guard<std::mutex> lock(hciutils_mutex);
  // A failed push_back leaves the vector as it was, so running out of memory costs this one filter
  // and the existing ones keep working.
  try {
    g_hciutils_cb.filters.push_back({type, opcode});
  } catch (const std::bad_alloc&) {
    APPL_TRACE_ERROR("Error allocating memory");
  }
}

void btapp_hciutils_remove_filter(uint32_t type, uint16_t opcode) {
  std::lock_guard<std::mutex> lock(hciutils_mutex);
  auto& v = g_hciutils_cb.filters;
  // Erases at most one filter per call, the first match in order of registration. A request that
  // matches nothing changes nothing.
  auto it = std::find_if(v.begin(), v.end(), [&](const tHCIUTILS_FILTER& f) { return matches(f, type, opcode); });
  if (it != v.end()) v.erase(it);
}

size_t btapp_hciutils_filter_count() {
  std::lock_guard<std::mutex> lock(hciutils_mutex);
  return g_hciutils_cb.filters.size();
}

void btapp_hciutils_set_afh_channels(uint8_t first, uint8_t last) {
  APPL_TRACE_API("btapp_hciutils_set_afh_channels");
  BTA_DmSetAfhChannels(first, last);
}

void btapp_hciutils_set_afh_channel_assessment(uint8_t enable) {
  APPL_TRACE_API("btapp_hciutils_set_afh_channel_assessment");
  BTA_SetAfhChannelAssessment(enable);
}

void btapp_hciutils_sendhcievent(uint8_t event_code, const uint8_t* p_params, uint8_t param_len) {
  APPL_TRACE_DEBUG("btapp_hciutils_sendhcievent: x%02x, %d bytes", event_code, param_len);
  // The atomic flag is tested first, so with mirroring off a packet costs neither the lock nor the
  // copy. The 8-bit event code is widened and compared as the filter's opcode.
  if (!btapp_hciutils_enabled() || !btapp_is_filter_registered(kTypeEvent, event_code)) return;
  // The whole event (code, length, parameters), blanked from the one table.
  uint8_t pkt[2 + 255];
  pkt[0] = event_code;
  pkt[1] = param_len;
  if (param_len > 0) std::memcpy(pkt + 2, p_params, param_len);
  // Blanking works on the private copy, so the caller's parameters stay intact for the stack. It
  // needs the header in front to tell which event this is, and it must come before notify.
  hci_blank_secrets(HCI_SECRET_PKT_EVENT, pkt, 2u + param_len);
  APPL_TRACE_DEBUG("%s n_op_code = 0x%x, len=0x%x", "btapp_hciutils_sendhcievent", event_code, param_len);
  // Skips the two header bytes, because the code and the length travel in the notification's own
  // fields.
  notify(kTypeEvent, event_code, pkt + 2, param_len);
}

void btapp_hciutils_sendhcicommand(uint16_t opcode, const uint8_t* p_params, uint8_t param_len) {
  APPL_TRACE_DEBUG("btapp_hciutils_sendhcicommand: x%04x, %d bytes", opcode, param_len);
  if (!btapp_hciutils_enabled() || !btapp_is_filter_registered(kTypeCommand, opcode)) return;
  uint8_t pkt[3 + 255];
  // Rebuilds the command header in wire order, low byte first: opcode 0x0C03 becomes 03 0C,
  // followed by the length.
  pkt[0] = static_cast<uint8_t>(opcode);
  pkt[1] = static_cast<uint8_t>(opcode >> 8);
  pkt[2] = param_len;
  if (param_len > 0) std::memcpy(pkt + 3, p_params, param_len);
  // The length passed covers the three header bytes as well as the parameters, and again only the
  // copy is blanked.
  hci_blank_secrets(HCI_SECRET_PKT_COMMAND, pkt, 3u + param_len);
  APPL_TRACE_DEBUG("%s n_op_code = 0x%x, len=0x%x", "btapp_hciutils_sendhcicommand", opcode, param_len);
  notify(kTypeCommand, opcode, pkt + 3, param_len);
}
