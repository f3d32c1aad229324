// The HID-host module's device list, its supported device types and the
// boot-protocol report parser.
#include <cstring>

#include "app/hh/bta_hh_int.h"
#include "app/sys/utl.h"
#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "main/trace.h"

namespace {

// Device type = HID subclass >> 2.
constexpr tBTA_HH_SPT_TOD bta_hh_spt_tod[] = {
    {0x20, BTA_HH_APP_ID_MI},   // pointing device
    {0x25, BTA_HH_APP_ID_MI},   // pointing device with digitizer tablet
    {0x10, BTA_HH_APP_ID_KB},   // keyboard
    {0x30, BTA_HH_APP_ID_KB},   // combined keyboard and pointing device
    {0x03, BTA_HH_APP_ID_RMC},  // remote control
    {0x13, BTA_HH_APP_ID_RMC},  // keyboard with remote control
};

constexpr tBTA_HH_CFG bta_hh_cfg = {
    static_cast<uint8_t>(sizeof(bta_hh_spt_tod) / sizeof(bta_hh_spt_tod[0])),
    bta_hh_spt_tod,
    BTA_HH_DISC_BUF_SIZE,
};

// Control, shift, alt and GUI, left or right.
constexpr uint8_t bta_hh_mod_key_mask[BTA_HH_MOD_MAX_KEY] = {0x11, 0x22, 0x44, 0x88};

bool in_last_report(uint8_t code) {
  for (uint8_t k : bta_hh_cb.kb_cb.last_report)
    if (k == code) return true;
  return false;
}

// Finds the newly pressed keys by comparing the report with the last one, which is kept in
// bta_hh_cb and shared by all devices, so reports must be passed in the order they arrived. Fewer
// than two bytes change neither the output nor that memory.
void parse_keybd_rpt(tBTA_HH_BOOT_RPT* p_kb_data, zml::ByteReader r) {
  if (r.remaining() < 2) return;
  tBTA_HH_KEYBD_RPT* p_data = &p_kb_data->data_rpt.keybd_rpt;
  std::memset(p_data, 0, sizeof(*p_data));
  const uint8_t modifiers = r.u8();
  for (uint8_t i = 0; i < BTA_HH_MOD_MAX_KEY; ++i) {
    // Each mask joins the left and right key: 0x02 (left shift) and 0x20 (right shift) both match
    // 0x22 and set mod_key[1].
    const uint8_t down = (modifiers & bta_hh_mod_key_mask[i]) ? 1 : 0;
    p_data->mod_key[i] = down;
    bta_hh_cb.kb_cb.mod_key[i] = down;
    if (down) APPL_TRACE_DEBUG("Mod Key[%02x] pressed", bta_hh_mod_key_mask[i]);
  }
  // The rest: the reserved byte and the key codes, at most eight bytes.
  uint8_t report[BTA_HH_MAX_RPT_CHARS] = {};
  const size_t n = r.remaining() < BTA_HH_MAX_RPT_CHARS ? r.remaining() : BTA_HH_MAX_RPT_CHARS;
  r.bytes(report, n);
  uint8_t key_idx = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t code = report[i];
    // A held key is in both reports and is skipped: after 04, a report with 04 and 05 gives just
    // 05. The same test keeps a held lock key from toggling again.
    if (in_last_report(code)) continue;  // only newly pressed keys
    if (code == 0) continue;
    if (code == BTA_HH_CAPS_LOCK_KEY) {
      bta_hh_cb.kb_cb.caps_lock = bta_hh_cb.kb_cb.caps_lock ? 0 : 1;
    } else if (code == BTA_HH_NUM_LOCK_KEY) {
      bta_hh_cb.kb_cb.num_lock = bta_hh_cb.kb_cb.num_lock ? 0 : 1;
    } else if (key_idx < BTA_HH_BOOT_KEYS) {
      p_data->this_char[key_idx++] = code;
    }
    p_data->caps_lock = bta_hh_cb.kb_cb.caps_lock;
    p_data->num_lock = bta_hh_cb.kb_cb.num_lock;
  }
  // Copies the zero-filled tail too, so a released key leaves the memory and counts as new when
  // pressed again.
  std::memcpy(bta_hh_cb.kb_cb.last_report, report, sizeof(report));
}

void parse_mice_rpt(tBTA_HH_BOOT_RPT* p_mice_data, zml::ByteReader r) {
  if (r.remaining() < 3) return;
  tBTA_HH_MICE_RPT* p_data = &p_mice_data->data_rpt.mice_rpt;
  p_data->mouse_button = r.u8() & 0x07;
  // Movement is signed: 0xFF means -1, not 255.
  p_data->delta_x = static_cast<int8_t>(r.u8());
  p_data->delta_y = static_cast<int8_t>(r.u8());
}

}  // namespace

const tBTA_HH_CFG* const p_bta_hh_cfg = &bta_hh_cfg;

uint8_t bta_hh_find_cb(const BD_ADDR bda) {
  // Cleaned-up blocks hold a zero address, so a null address is not compared with them; it goes
  // straight to the search for a free block.
  if (bdcmp(bda, bd_addr_null) != 0) {
    for (uint8_t i = 0; i < BTA_HH_MAX_KNOWN; ++i)
      if (bdcmp(bta_hh_cb.kdev[i].addr, bda) == 0) return i;
  }
  for (uint8_t i = 0; i < BTA_HH_MAX_KNOWN; ++i) {
    // Claiming writes the address but leaves in_use clear, which bta_hh_add_device_to_list sets
    // later. Until then a second lookup of the same address finds the block by that address.
    if (!bta_hh_cb.kdev[i].in_use) {
      bdcpy(bta_hh_cb.kdev[i].addr, bda);
      return i;
    }
  }
  APPL_TRACE_DEBUG("bta_hh_find_cb:: index = %d while max = %d", BTA_HH_IDX_INVALID, BTA_HH_MAX_KNOWN);
  return BTA_HH_IDX_INVALID;
}

// Uses the handle and the descriptor pointer before the memset wipes them; otherwise the cb_index
// entry would stay and the descriptor would leak. The index survives, and the state becomes idle
// because the state machine rejects 0.
void bta_hh_clean_up_kdev(tBTA_HH_DEV_CB* p_cb) {
  const uint8_t index = p_cb->index;
  if (p_cb->hid_handle < BTA_HH_MAX_KNOWN) bta_hh_cb.cb_index[p_cb->hid_handle] = BTA_HH_IDX_INVALID;
  if (p_cb->dscp_info.dsc_list != nullptr) GKI_freebuf(p_cb->dscp_info.dsc_list);
  std::memset(p_cb, 0, sizeof(*p_cb));
  // Handle 0 is a usable cb_index entry, so the zero left by the memset cannot stand for "no
  // handle".
  p_cb->hid_handle = BTA_HH_INVALID_HANDLE;
  p_cb->index = index;
  p_cb->state = BTA_HH_IDLE_ST;
}

void bta_hh_add_device_to_list(tBTA_HH_DEV_CB* p_cb, uint8_t handle, uint16_t attr_mask, const uint8_t* p_dscp,
                               uint16_t dscp_len, uint8_t sub_class, uint8_t app_id) {
  APPL_TRACE_DEBUG("subclass = 0x%2x", sub_class);
  p_cb->hid_handle = handle;
  p_cb->in_use = TRUE;
  p_cb->attr_mask = attr_mask;
  p_cb->sub_class = sub_class;
  p_cb->app_id = app_id;
  if (p_dscp == nullptr) return;
  // The old list is freed before the new one is copied, so p_dscp must not point into it. An empty
  // descriptor ends with a null list and length 0.
  if (p_cb->dscp_info.dsc_list != nullptr) GKI_freebuf(p_cb->dscp_info.dsc_list);
  p_cb->dscp_info.dsc_list = nullptr;
  p_cb->dscp_info.dl_len = 0;
  if (dscp_len == 0) return;
  p_cb->dscp_info.dsc_list = static_cast<uint8_t*>(GKI_getbuf(dscp_len));
  if (p_cb->dscp_info.dsc_list == nullptr) {
    APPL_TRACE_ERROR("bta_hh_add_device_to_list: no buffer for a descriptor of %u bytes", dscp_len);
    return;
  }
  std::memcpy(p_cb->dscp_info.dsc_list, p_dscp, dscp_len);
  // Set last, so a failed allocation leaves a null list with length 0.
  p_cb->dscp_info.dl_len = dscp_len;
}

bool bta_hh_tod_spt(tBTA_HH_DEV_CB* p_cb, uint8_t sub_class) {
  // Drops the low two bits: subclass 0x40 gives 0x10, the keyboard entry. Without a match app_id
  // keeps its value.
  const uint8_t tod = static_cast<uint8_t>(sub_class >> 2);
  for (uint8_t i = 0; i < p_bta_hh_cfg->max_devt_spt; ++i) {
    if (p_bta_hh_cfg->p_devt_list[i].tod == tod) {
      p_cb->app_id = p_bta_hh_cfg->p_devt_list[i].app_id;
      APPL_TRACE_EVENT("bta_hh_tod_spt: app_id = %d", p_cb->app_id);
      return true;
    }
  }
  return false;
}

void BTA_HhParseBootRpt(tBTA_HH_BOOT_RPT* p_data, const uint8_t* p_report, uint16_t report_len) {
  p_data->dev_type = 0;
  if (p_report == nullptr || report_len == 0) return;
  zml::ByteReader r(p_report, report_len);
  // The first byte is the report ID, and each parser gets its own copy of the reader, already past
  // it. dev_type is set before the parser runs, so even a report too short to parse names its
  // type.
  const uint8_t rpt_id = r.u8();
  switch (rpt_id) {
    case BTA_HH_KEYBD_RPT_ID:
      p_data->dev_type = BTA_HH_KEYBD_RPT_ID;
      parse_keybd_rpt(p_data, r);
      break;
    case BTA_HH_MOUSE_RPT_ID:
      p_data->dev_type = BTA_HH_MOUSE_RPT_ID;
      parse_mice_rpt(p_data, r);
      break;
    default:
      APPL_TRACE_DEBUG("Unknown boot report: %d", rpt_id);
      break;
  }
}
