// Device control: the controller reset and bring-up sequence, the local
// identity, vendor-specific commands and events, the controller's stored link
// keys and a few plain controller settings. Runs in the stack task; the HCI
// event dispatch hands it the command completions.
//
// Bring-up: HCI Reset -> (post-reset step of the start-up code) -> Read
// Buffer Size and Host Buffer Size -> Read Local Version Information and
// Read BD_ADDR -> the maker's feature bytes (vendor command 0xFC6E) and Read
// Local Supported Features -> device up; the two further maker queries
// (0xFC1D SCO PCM parameters, 0xFC79 configuration version) follow.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kernel/byte_stream.h"
#include "main/ksv_bringup.h"
#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_dev.h"
#include "stack/btm/btm_areas.h"
#include "stack/btm/btm_int.h"
#include "stack/btm/btm_trace.h"
#include "stack/btu/btu.h"
#include "stack/btu/hcidefs.h"
#include "stack/btu/hcimsgs.h"

namespace {

// Policy values of the bring-up.
constexpr uint8_t BTM_DEV_RETRY_COUNT = 5;         // each step is sent at most 4 times
constexpr uint32_t BTM_DEV_RESET_TIMEOUT = 4;      // seconds for the HCI Reset answer
constexpr uint32_t BTM_DEV_REPLY_TIMEOUT = 3;      // seconds for the answers of the other steps
constexpr uint32_t BTM_DEV_NAME_REPLY_TIMEOUT = 3;  // seconds for Read Local Name

// Host buffers announced with Host Buffer Size (Core v2.1, Vol 2, Part E, 7.3.39).
constexpr uint16_t BTM_HOST_ACL_PKT_LEN = 1691;
constexpr uint8_t BTM_HOST_SCO_PKT_LEN = 255;
constexpr uint16_t BTM_HOST_ACL_PKT_NUM = 20;
constexpr uint16_t BTM_HOST_SCO_PKT_NUM = 10;

// Scan defaults restored after each Reset (slots).
constexpr uint16_t BTM_DEFAULT_INQ_SCAN_WINDOW = 0x12;
constexpr uint16_t BTM_DEFAULT_INQ_SCAN_INTERVAL = 0x1000;
constexpr uint16_t BTM_DEFAULT_PAGE_SCAN_WINDOW = 0x12;
constexpr uint16_t BTM_DEFAULT_PAGE_SCAN_INTERVAL = 0x800;
constexpr uint8_t BTM_SCAN_TYPE_STANDARD = 0;
constexpr uint8_t BTM_SCAN_TYPE_INTERLACED = 1;

// Vendor commands of the bring-up (OCF | 0xFC00).
constexpr uint16_t HCI_VSC_READ_TZEL_FEATURES = 0xFC6E;
constexpr uint16_t HCI_VSC_READ_SCO_PCM_PARAM = 0xFC1D;
constexpr uint16_t HCI_VSC_READ_CFG_VER_INFO = 0xFC79;


constexpr uint8_t HCI_SUCCESS = 0;
constexpr uint16_t HCI_ACL_PREAMBLE_SIZE = 4;  // handle and data length
constexpr uint16_t BTM_MAX_LOC_NAME_IN = 248;

// Feature bits (Core v2.1, Vol 2, Part C, 3.3), as (byte, mask).
struct tFEATURE_BIT {
  uint8_t byte;
  uint8_t mask;
};
constexpr tFEATURE_BIT FEAT_3_SLOT = {0, 0x01};
constexpr tFEATURE_BIT FEAT_5_SLOT = {0, 0x02};
constexpr tFEATURE_BIT FEAT_SWITCH = {0, 0x20};
constexpr tFEATURE_BIT FEAT_HOLD = {0, 0x40};
constexpr tFEATURE_BIT FEAT_SNIFF = {0, 0x80};
constexpr tFEATURE_BIT FEAT_PARK = {1, 0x01};
constexpr tFEATURE_BIT FEAT_SCO = {1, 0x08};
constexpr tFEATURE_BIT FEAT_HV2 = {1, 0x10};
constexpr tFEATURE_BIT FEAT_HV3 = {1, 0x20};
constexpr tFEATURE_BIT FEAT_ULAW = {1, 0x40};
constexpr tFEATURE_BIT FEAT_ALAW = {1, 0x80};
constexpr tFEATURE_BIT FEAT_CVSD = {2, 0x01};
constexpr tFEATURE_BIT FEAT_EDR_ACL_2MPS = {3, 0x02};
constexpr tFEATURE_BIT FEAT_EDR_ACL_3MPS = {3, 0x04};
constexpr tFEATURE_BIT FEAT_INQ_RSSI = {3, 0x40};
constexpr tFEATURE_BIT FEAT_EV3 = {3, 0x80};
constexpr tFEATURE_BIT FEAT_EV4 = {4, 0x01};
constexpr tFEATURE_BIT FEAT_EV5 = {4, 0x02};
constexpr tFEATURE_BIT FEAT_AFH_CAP_SLAVE = {4, 0x08};
constexpr tFEATURE_BIT FEAT_AFH_CLASS_SLAVE = {4, 0x10};
constexpr tFEATURE_BIT FEAT_3_SLOT_EDR_ACL = {4, 0x80};
constexpr tFEATURE_BIT FEAT_5_SLOT_EDR_ACL = {5, 0x01};
constexpr tFEATURE_BIT FEAT_AFH_CAP_MASTER = {5, 0x08};
constexpr tFEATURE_BIT FEAT_AFH_CLASS_MASTER = {5, 0x10};
constexpr tFEATURE_BIT FEAT_EDR_ESCO_2MPS = {5, 0x20};
constexpr tFEATURE_BIT FEAT_EDR_ESCO_3MPS = {5, 0x40};
constexpr tFEATURE_BIT FEAT_3_SLOT_EDR_ESCO = {5, 0x80};
constexpr tFEATURE_BIT FEAT_EXT_INQ_RSP = {6, 0x01};

bool has(const uint8_t* features, tFEATURE_BIT f) { return (features[f.byte] & f.mask) != 0; }

// Link-policy bits: stack/btm/btm_acl.h.

uint8_t btm_dev_reset_status = BTM_DEV_RESET;  // what requests failed by a reset point at
// What the callback of a second reset requester is called with while a
// reset runs: illegal value (5); the reset it asked for is not started.
uint8_t btm_dev_reset_refused_status = BTM_ILLEGAL_VALUE;

void btm_dev_start_timer(uint32_t seconds) {
  btu_start_timer(&btm_cb.devcb.reset_timer, TLE_TYPE_BTM_DEV_CTL, seconds);
}

// Starts the whole sequence over from HCI Reset, keeping the reset callback.
void btm_dev_send_reset() {
  btm_cb.devcb.retry_count = BTM_DEV_RETRY_COUNT;
  btm_cb.devcb.state = BTM_DEV_STATE_WAIT_RESET_CMPLT;
  btu_hcif_flush_cmd_queue();
  btm_dev_start_timer(BTM_DEV_RESET_TIMEOUT);
  btsnd_hcic_reset(LOCAL_BR_EDR_CONTROLLER_ID);
}

// The retry rule of the three reading steps: FALSE when the step has been
// sent four times and the controller is being reset again instead.
bool btm_dev_retry_allowed() {
  if (btm_cb.devcb.retry_count-- == 1) {
    BTM_TRACE_WARNING("btm_dev: no answer after the last retry, resetting the controller");
    btm_dev_send_reset();
    return false;
  }
  btm_dev_start_timer(BTM_DEV_REPLY_TIMEOUT);
  return true;
}

void btm_get_hci_buf_size() {
  if (!btm_dev_retry_allowed()) return;
  btsnd_hcic_read_buffer_size();
}

void btm_get_local_version() {
  if (!btm_dev_retry_allowed()) return;
  btsnd_hcic_read_local_ver(LOCAL_BR_EDR_CONTROLLER_ID);
  btsnd_hcic_read_bd_addr();
  btm_pm_reset();
}

void btm_get_local_features() {
  if (!btm_dev_retry_allowed()) return;
  BTM_VendorSpecificCommand(HCI_VSC_READ_TZEL_FEATURES, 0, nullptr, btm_vsc_tzel_features_complete);
  btsnd_hcic_read_local_features();
}

// TRUE when the device is in one of the states whose step sent the command
// now answered; otherwise the answer is logged and ignored (a late answer of
// a retried step, or a command another task sent while the device is up,
// must not move the bring-up).
bool btm_dev_answer_expected(const char* what, uint8_t state_a, uint8_t state_b) {
  const uint8_t state = btm_cb.devcb.state;
  if (state == state_a || state == state_b) return true;
  BTM_TRACE_WARNING("btm_dev: %s answer in device state %u ignored", what, state);
  return false;
}

// Fails the requests that wait for the controller when it is reset or gone.
void btm_dev_fail_pending_requests() {
  if (tBTM_CMPL_CB p_cb = btm_cb.devcb.p_rln_cmpl_cb) {
    btm_cb.devcb.p_rln_cmpl_cb = nullptr;
    btu_stop_timer(&btm_cb.devcb.rln_timer);
    p_cb(nullptr);
  }
  if (tBTM_CMPL_CB p_cb = btm_cb.devcb.p_rlinkp_cmpl_cb) {
    btm_cb.devcb.p_rlinkp_cmpl_cb = nullptr;
    p_cb(&btm_dev_reset_status);
  }
  if (tBTM_CMPL_CB p_cb = btm_cb.devcb.p_rssi_cmpl_cb) {
    btm_cb.devcb.p_rssi_cmpl_cb = nullptr;
    p_cb(&btm_dev_reset_status);
  }
}

// An answer the controller cut short (status or counts missing) is a
// failure: the reader gives zero for missing bytes, which would otherwise
// read as success.
void btm_dev_short_answer_fails(const zml::ByteReader& r, uint8_t& status) {
  if (!r.ok() && status == HCI_SUCCESS) status = HCI_ERR_UNSPECIFIED;
}

void btm_dev_log_hex(const char* what, const uint8_t* p, int n) {
  char text[3 * BTM_TZEL_FEATURES_LEN + 1] = {};
  for (int i = 0; i < n && i < BTM_TZEL_FEATURES_LEN; ++i) std::snprintf(text + 3 * i, 4, "%02x ", p[i]);
  BTM_TRACE_DEBUG("%s: %s", what, text);
}

// The vendor command laid out as the builder does (completion callback in
// the pointer-sized headroom, then opcode, length and parameters) and
// posted to the stack task, which queues it.
void btm_vsc_post_to_stack_task(BT_HDR* p_buf, uint16_t opcode, uint8_t param_len, const uint8_t* p_param_buf,
                                tBTM_VSC_CMPL_CB p_cb) {
  p_buf->offset = HCIC_VSC_CBACK_HEADROOM;
  p_buf->layer_specific = 0;
  p_buf->len = static_cast<uint16_t>(HCI_CMD_PREAMBLE_SIZE + param_len);
  std::memcpy(reinterpret_cast<uint8_t*>(p_buf + 1), &p_cb, sizeof(p_cb));
  zml::ByteWriter w(bt_hdr_payload(p_buf), p_buf->len);
  w.le16(static_cast<uint16_t>(HCI_GRP_VENDOR_SPECIFIC | opcode));
  w.u8(param_len);
  w.bytes(p_param_buf, param_len);
  p_buf->event = static_cast<uint16_t>(MSG_CLASS_HCI_CMD_VIA_BTU | LOCAL_BR_EDR_CONTROLLER_ID);
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_buf);
}

}  // namespace

tBTM_CB btm_cb;

// ---------------------------------------------------------------------------
// Initialisation.

void btm_init() {
  std::memset(&btm_cb, 0, sizeof(btm_cb));
  BTM_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
  btm_inq_db_init();
  btm_acl_init();
  btm_sec_init(BTM_SEC_MODE_SP);
  btm_sco_init();
  btm_dev_init();
}

void btm_dev_init() {
  std::memset(btm_cb.bd_name, 0, sizeof(btm_cb.bd_name));
  btm_cb.devcb.reset_timer.param = BTM_DEV_CTL_TIMER_RESET;
  btm_cb.devcb.rln_timer.param = BTM_DEV_CTL_TIMER_RLN;
  btm_cb.devcb.rlinkp_timer.param = BTM_DEV_CTL_TIMER_RLINKP;
  btm_cb.devcb.btm_acl_pkt_types_supported = BTM_ACL_PKT_TYPES_INITIAL;
  btm_cb.devcb.btm_sco_pkt_types_supported = BTM_SCO_PKT_TYPES_INITIAL;
  btm_cb.first_disabled_channel = BTM_AFH_NONE;
  btm_cb.last_disabled_channel = BTM_AFH_NONE;
  BTM_TRACE_DEBUG("BTM_AUTOMATIC_HCI_RESET is FALSE, so skip btm reset for now");
}

// ---------------------------------------------------------------------------
// Reset and bring-up.

uint8_t BTM_DeviceReset(tBTM_CMPL_CB p_cb) {
  if (btm_cb.devcb.p_reset_cmpl_cb != nullptr) {
    // A reset runs already: another requester is told at once; the same
    // requester again starts it over.
    if (p_cb == nullptr) return BTM_BUSY;
    if (p_cb != btm_cb.devcb.p_reset_cmpl_cb) {
      p_cb(&btm_dev_reset_refused_status);
      return BTM_BUSY;
    }
  }

  btm_acl_device_down();
  // A pairing whose link went down above has ended already; one without a
  // link (a name read or a page of a bonding) ends here.
  btm_sec_device_down();
  btm_inq_db_reset();
  btm_discovery_db_reset();
  btm_dev_fail_pending_requests();

  btm_cb.devcb.retry_count = BTM_DEV_RETRY_COUNT;
  btm_cb.devcb.p_reset_cmpl_cb = p_cb;
  btm_cb.devcb.state = BTM_DEV_STATE_WAIT_RESET_CMPLT;
  btu_hcif_flush_cmd_queue();
  btm_dev_start_timer(BTM_DEV_RESET_TIMEOUT);
  btsnd_hcic_reset(LOCAL_BR_EDR_CONTROLLER_ID);
  return BTM_CMD_STARTED;
}

BOOLEAN BTM_IsDeviceUp() { return btm_cb.devcb.state == BTM_DEV_STATE_READY; }

tBTM_DEV_STATUS_CB BTM_RegisterForDeviceStatusNotif(tBTM_DEV_STATUS_CB p_cb) {
  tBTM_DEV_STATUS_CB p_prev = btm_cb.devcb.p_dev_status_cb;
  btm_cb.devcb.p_dev_status_cb = p_cb;
  return p_prev;
}

void btm_reset_complete() {
  if (btm_cb.devcb.state != BTM_DEV_STATE_WAIT_RESET_CMPLT) return;
  l2cu_device_reset();
  btm_sec_reset_dev_recs();
  tBTM_INQUIRY_VARS& inq = btm_cb.btm_inq_vars;
  inq.inq_scan_window = BTM_DEFAULT_INQ_SCAN_WINDOW;
  inq.inq_scan_period = BTM_DEFAULT_INQ_SCAN_INTERVAL;
  inq.page_scan_window = BTM_DEFAULT_PAGE_SCAN_WINDOW;
  inq.page_scan_period = BTM_DEFAULT_PAGE_SCAN_INTERVAL;
  inq.inq_scan_type = BTM_SCAN_TYPE_STANDARD;
  inq.page_scan_type = BTM_SCAN_TYPE_STANDARD;
  btu_stop_timer(&btm_cb.devcb.reset_timer);
  ksv_main_post_reset_init();
}

void BTM_ContinueReset() {
  btm_cb.devcb.state = BTM_DEV_STATE_WAIT_AFTER_RESET;
  btm_cb.devcb.retry_count = BTM_DEV_RETRY_COUNT;
  btm_get_hci_buf_size();

  static constexpr DEV_CLASS zero_class = {0, 0, 0};
  BTM_SetDeviceClass(zero_class);
  BTM_SetLocalDeviceName(btm_cb.bd_name);
  BTM_SetPinType(btm_cb.pin_type, btm_cb.pin_code, btm_cb.pin_code_len);
}

void btm_read_hci_buf_size_complete(const uint8_t* p, uint16_t len) {
  if (!btm_dev_answer_expected("Read Buffer Size", BTM_DEV_STATE_WAIT_AFTER_RESET, BTM_DEV_STATE_WAIT_AFTER_RESET))
    return;
  zml::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t acl_data_len = r.le16();
  r.u8();  // SCO data packet length
  const uint16_t acl_num = r.le16();
  r.le16();  // total SCO packets
  if (r.ok() && status == HCI_SUCCESS) {
    btu_cb.hcit_acl_data_size = acl_data_len;
    btu_cb.hcit_acl_pkt_size = uint32_t{acl_data_len} + HCI_ACL_PREAMBLE_SIZE;
    l2c_link_processs_num_bufs(acl_num);
    btsnd_hcic_set_host_buf_size(BTM_HOST_ACL_PKT_LEN, BTM_HOST_SCO_PKT_LEN, BTM_HOST_ACL_PKT_NUM,
                                 BTM_HOST_SCO_PKT_NUM);
  }
  btm_cb.devcb.state = BTM_DEV_STATE_3;
  btm_cb.devcb.retry_count = BTM_DEV_RETRY_COUNT;
  btm_get_local_version();
}

void btm_read_local_addr_complete(const uint8_t* p, uint16_t len) {
  // Sent with Read Local Version Information: its answer may come after
  // the version's has moved the sequence on.
  if (!btm_dev_answer_expected("Read BD_ADDR", BTM_DEV_STATE_3, BTM_DEV_STATE_4)) return;
  zml::ByteReader r(p, len);
  const uint8_t status = r.u8();
  BD_ADDR addr;
  r.bytes_reversed(addr, BD_ADDR_LEN);
  if (r.ok() && status == HCI_SUCCESS) bdcpy(btm_cb.devcb.local_addr, addr);
}

void btm_read_local_version_complete(const uint8_t* p, uint16_t len) {
  if (!btm_dev_answer_expected("Read Local Version Information", BTM_DEV_STATE_3, BTM_DEV_STATE_3)) return;
  zml::ByteReader r(p, len);
  const uint8_t status = r.u8();
  tBTM_VERSION_INFO v{};
  v.hci_version = r.u8();
  v.hci_revision = r.le16();
  v.lmp_version = r.u8();
  v.manufacturer = r.le16();
  v.lmp_subversion = r.le16();
  if (r.ok() && status == HCI_SUCCESS) btm_cb.devcb.local_version = v;
  btm_cb.devcb.state = BTM_DEV_STATE_4;
  btm_cb.devcb.retry_count = BTM_DEV_RETRY_COUNT;
  btm_get_local_features();
}

void btm_vsc_tzel_features_complete(tBTM_VSC_CMPL* p) {
  if (p && p->opcode == HCI_VSC_READ_TZEL_FEATURES && p->p_param_buf) {
    zml::ByteReader r(p->p_param_buf, p->param_len);
    const uint8_t status = r.u8();
    uint8_t features[BTM_TZEL_FEATURES_LEN];
    r.bytes(features, sizeof(features));
    if (r.ok() && status == HCI_SUCCESS) {
      btm_dev_log_hex("maker features before", btm_cb.devcb.tzel_features, BTM_TZEL_FEATURES_LEN);
      std::memcpy(btm_cb.devcb.tzel_features, features, sizeof(features));
      btm_dev_log_hex("maker features after", btm_cb.devcb.tzel_features, BTM_TZEL_FEATURES_LEN);
    }
  }
  btm_dev_start_timer(BTM_DEV_REPLY_TIMEOUT);
  BTM_VendorSpecificCommand(HCI_VSC_READ_SCO_PCM_PARAM, 0, nullptr, btm_vsc_sco_pcm_param_complete);
}

tBTM_PKT_TYPES btm_derive_pkt_types(const BD_FEATURES f, uint8_t hci_version, uint16_t link_policy) {
  tBTM_PKT_TYPES t{};

  // ACL (Core v2.1, Vol 2, Part E, 7.1.5 packet types).
  t.acl = 0x0018;  // DM1, DH1
  if (has(f, FEAT_3_SLOT)) t.acl = 0x0C18;
  if (has(f, FEAT_5_SLOT)) t.acl |= 0xC000;
  if (hci_version > 2) {
    const bool edr2 = has(f, FEAT_EDR_ACL_2MPS);
    const bool edr3 = has(f, FEAT_EDR_ACL_3MPS);
    if (!edr2) t.acl |= 0x1102;  // do not use 2-DH1, 2-DH3, 2-DH5
    if (!edr3) t.acl |= 0x2204;  // do not use 3-DH1, 3-DH3, 3-DH5
    if (edr2 || edr3) {
      if (!has(f, FEAT_3_SLOT_EDR_ACL)) t.acl |= 0x0300;
      if (!has(f, FEAT_5_SLOT_EDR_ACL)) t.acl |= 0x3000;
    }
  }

  // SCO and eSCO (Core v2.1, Vol 2, Part E, 7.1.26 packet types).
  t.sco = 0;
  if (has(f, FEAT_SCO)) {
    t.sco = 0x0001;  // HV1
    if (has(f, FEAT_HV2)) t.sco = 0x0003;
    if (has(f, FEAT_HV3)) t.sco |= 0x0004;
  }
  if (has(f, FEAT_EV3)) t.sco |= 0x0008;
  if (has(f, FEAT_EV4)) t.sco |= 0x0010;
  if (has(f, FEAT_EV5)) t.sco |= 0x0020;
  t.esco_supported = FALSE;
  if (t.sco & 0x0038) {
    t.esco_supported = TRUE;
    const bool slot3 = has(f, FEAT_3_SLOT_EDR_ESCO);
    if (!has(f, FEAT_EDR_ESCO_2MPS)) t.sco |= 0x0140;
    else if (!slot3) t.sco |= 0x0100;
    if (!has(f, FEAT_EDR_ESCO_3MPS)) t.sco |= 0x0280;
    else if (!slot3) t.sco |= 0x0200;
  }

  // Default link policy: each mode allowed exactly when the controller has it.
  auto follow = [&](uint16_t bit, tFEATURE_BIT feat) {
    if (has(f, feat)) link_policy |= bit;
    else link_policy &= static_cast<uint16_t>(~bit);
  };
  follow(HCI_ENABLE_MASTER_SLAVE_SWITCH, FEAT_SWITCH);
  follow(HCI_ENABLE_HOLD_MODE, FEAT_HOLD);
  follow(HCI_ENABLE_SNIFF_MODE, FEAT_SNIFF);
  follow(HCI_ENABLE_PARK_MODE, FEAT_PARK);
  t.link_policy = link_policy;
  return t;
}

void btm_read_local_features_complete(const uint8_t* p, uint16_t len) {
  if (!btm_dev_answer_expected("Read Local Supported Features", BTM_DEV_STATE_4, BTM_DEV_STATE_4)) return;
  zml::ByteReader r(p, len);
  const uint8_t status = r.u8();
  BD_FEATURES features;
  r.bytes(features, sizeof(features));
  if (!r.ok() || status != HCI_SUCCESS) {
    // Retried like the other steps; after the fourth send the controller is
    // reset again. The reset callback stays for the bring-up that follows.
    BTM_TRACE_WARNING("btm_read_local_features_complete: failed, status 0x%02x", status);
    btm_get_local_features();
    return;
  }

  tBTM_CMPL_CB p_cb = btm_cb.devcb.p_reset_cmpl_cb;
  btm_cb.devcb.p_reset_cmpl_cb = nullptr;

  btu_stop_timer(&btm_cb.devcb.reset_timer);
  btm_cb.devcb.state = BTM_DEV_STATE_READY;
  std::memcpy(btm_cb.devcb.local_features, features, sizeof(features));

  const tBTM_PKT_TYPES t =
      btm_derive_pkt_types(features, btm_cb.devcb.local_version.hci_version, btm_cb.btm_def_link_policy);
  btm_cb.devcb.btm_acl_pkt_types_supported = t.acl;
  btm_cb.devcb.btm_sco_pkt_types_supported = t.sco;
  btm_cb.sco_cb.esco_supported = t.esco_supported;
  btm_cb.btm_def_link_policy = t.link_policy;
  BTM_TRACE_DEBUG("Local supported ACL packet types: 0x%04x", t.acl);
  BTM_TRACE_DEBUG("Local supported SCO packet types: 0x%04x", t.sco);

  btm_sec_dev_reset();

  if (btm_cb.last_disabled_channel != BTM_AFH_NONE) {
    const uint8_t first = btm_cb.first_disabled_channel;
    const uint8_t last = btm_cb.last_disabled_channel;
    btm_cb.first_disabled_channel = BTM_AFH_NONE;
    btm_cb.last_disabled_channel = BTM_AFH_NONE;
    BTM_SetAfhChannels(first, last);
  }

  if (has(features, FEAT_INQ_RSSI)) BTM_SetInquiryMode(has(features, FEAT_EXT_INQ_RSP) ? 2 : 1);

  l2cu_set_non_flushable_pbf(FALSE);
  BTM_SetPageScanType(BTM_SCAN_TYPE_INTERLACED);
  BTM_SetInquiryScanType(BTM_SCAN_TYPE_INTERLACED);

  btm_report_device_status(BTM_DEV_STATUS_UP);
  if (p_cb) p_cb(nullptr);
}

void btm_vsc_sco_pcm_param_complete(tBTM_VSC_CMPL* p) {
  btu_stop_timer(&btm_cb.devcb.reset_timer);
  bool used = false;
  if (p && p->opcode == HCI_VSC_READ_SCO_PCM_PARAM && p->p_param_buf) {
    zml::ByteReader r(p->p_param_buf, p->param_len);
    const uint8_t status = r.u8();
    uint8_t pcm[5];
    r.bytes(pcm, sizeof(pcm));
    if (r.ok() && status == HCI_SUCCESS) {
      // The first byte after the status is not kept.
      std::memcpy(btm_cb.sco_cb.sco_pcm_param, pcm + 1, BTM_SCO_PCM_PARAM_LEN);
      BTM_TRACE_DEBUG("SCO PCM param: %02x %02x %02x %02x %02x", pcm[0], pcm[1], pcm[2], pcm[3], pcm[4]);
      used = true;
    }
  }
  if (!used) BTM_TRACE_WARNING("Error reading SCO PCM param");
  btm_dev_start_timer(BTM_DEV_REPLY_TIMEOUT);
  BTM_VendorSpecificCommand(HCI_VSC_READ_CFG_VER_INFO, 0, nullptr, btm_vsc_cfg_ver_info_complete);
}

void btm_vsc_cfg_ver_info_complete(tBTM_VSC_CMPL* p) {
  btu_stop_timer(&btm_cb.devcb.reset_timer);
  if (p && p->opcode == HCI_VSC_READ_CFG_VER_INFO && p->p_param_buf) {
    zml::ByteReader r(p->p_param_buf, p->param_len);
    const uint8_t status = r.u8();
    const uint8_t first = r.u8();
    if (r.ok() && status == HCI_SUCCESS) {
      if (first == '-') btm_cb.btm_inq_vars.no_inc_ssp = TRUE;
      return;
    }
  }
  BTM_TRACE_WARNING("Error reading VERBOSE_CFG_VER_INFO");
}

void btm_report_device_status(uint8_t status) {
  if (btm_cb.devcb.p_dev_status_cb) btm_cb.devcb.p_dev_status_cb(status);
}

void btm_dev_timeout(timer_list_ent* p_tle) {
  if (p_tle->param == BTM_DEV_CTL_TIMER_RESET) {
    BTM_TRACE_WARNING("btm_dev_timeout( timeout_reason: x%x )::devcb.state: %d", static_cast<unsigned>(p_tle->param),
                      btm_cb.devcb.state);
    switch (btm_cb.devcb.state) {
      case BTM_DEV_STATE_WAIT_RESET_CMPLT:
        btm_dev_send_reset();  // without limit
        break;
      case BTM_DEV_STATE_WAIT_AFTER_RESET:
        btm_get_hci_buf_size();
        break;
      case BTM_DEV_STATE_3:
        btm_get_local_version();
        break;
      default:
        break;
    }
  } else if (p_tle->param == BTM_DEV_CTL_TIMER_RLN) {
    tBTM_CMPL_CB p_cb = btm_cb.devcb.p_rln_cmpl_cb;
    btm_cb.devcb.p_rln_cmpl_cb = nullptr;
    if (p_cb) p_cb(nullptr);
  }
}

void btm_dev_absent() {
  btm_cb.devcb.state = BTM_DEV_STATE_WAIT_RESET_CMPLT;
  btm_sec_device_down();
  btm_inq_db_reset();
  btm_discovery_db_reset();
  btm_dev_fail_pending_requests();
  btm_inq_db_reset();
  btm_report_device_status(BTM_DEV_STATUS_DOWN);
  btu_stop_timer(&btm_cb.devcb.reset_timer);
}

// ---------------------------------------------------------------------------
// Local identity.

uint8_t BTM_ReadLocalDeviceName(char** p_name) {
  *p_name = btm_cb.bd_name;
  return BTM_SUCCESS;
}

uint8_t BTM_SetLocalDeviceName(const char* p_name) {
  if (p_name == nullptr || p_name[0] == '\0' || strnlen(p_name, BTM_MAX_LOC_NAME_IN + 1) > BTM_MAX_LOC_NAME_IN)
    return BTM_ILLEGAL_VALUE;
  if (btm_cb.devcb.state < BTM_DEV_STATE_WAIT_AFTER_RESET) return BTM_DEV_RESET;
  if (p_name != btm_cb.bd_name) {
    char stored[BTM_MAX_LOC_BD_NAME_LEN + 1] = {};
    std::strncpy(stored, p_name, BTM_MAX_LOC_BD_NAME_LEN);
    std::memcpy(btm_cb.bd_name, stored, sizeof(stored));
  }
  return btsnd_hcic_change_name(reinterpret_cast<const uint8_t*>(btm_cb.bd_name)) ? BTM_CMD_STARTED
                                                                                  : BTM_NO_RESOURCES;
}

uint8_t BTM_ReadLocalDeviceNameFromController(tBTM_CMPL_CB p_rln_cmpl_cback) {
  if (btm_cb.devcb.p_rln_cmpl_cb) return BTM_NO_RESOURCES;
  btm_cb.devcb.p_rln_cmpl_cb = p_rln_cmpl_cback;
  btsnd_hcic_read_name();
  btu_start_timer(&btm_cb.devcb.rln_timer, TLE_TYPE_BTM_DEV_CTL, BTM_DEV_NAME_REPLY_TIMEOUT);
  return BTM_CMD_STARTED;
}

void btm_read_local_name_complete(const uint8_t* p, uint16_t len) {
  tBTM_CMPL_CB p_cb = btm_cb.devcb.p_rln_cmpl_cb;
  btu_stop_timer(&btm_cb.devcb.rln_timer);
  btm_cb.devcb.p_rln_cmpl_cb = nullptr;
  if (!p_cb) return;
  zml::ByteReader r(p, len);
  const uint8_t status = r.u8();
  if (!r.ok() || status != HCI_SUCCESS) {
    p_cb(nullptr);
    return;
  }
  // The name field is 248 bytes, zero-terminated unless it fills them all;
  // a short answer gives what it holds.
  char name[BTM_MAX_LOC_NAME_IN + 1] = {};
  const size_t n = r.remaining() < BTM_MAX_LOC_NAME_IN ? r.remaining() : BTM_MAX_LOC_NAME_IN;
  r.bytes(name, n);
  p_cb(name);
}

void BTM_GetLocalDeviceAddr(BD_ADDR bd_addr) { bdcpy(bd_addr, btm_cb.devcb.local_addr); }

uint8_t BTM_ReadLocalDeviceAddr(tBTM_CMPL_CB p_cb) {
  if (p_cb) p_cb(btm_cb.devcb.local_addr);
  return BTM_SUCCESS;
}

uint8_t BTM_ReadLocalVersion(tBTM_VERSION_INFO* p_vers) {
  if (btm_cb.devcb.state < BTM_DEV_STATE_4) return BTM_DEV_RESET;
  *p_vers = btm_cb.devcb.local_version;
  return BTM_SUCCESS;
}

uint8_t btm_get_hci_version() { return btm_cb.devcb.local_version.hci_version; }
uint8_t* BTM_ReadLocalFeatures() { return btm_cb.devcb.local_features; }
uint8_t* BTM_ReadTzelFeatures() { return btm_cb.devcb.tzel_features; }
uint8_t* BTM_ReadDeviceClass() { return btm_cb.devcb.dev_class; }

uint8_t BTM_SetDeviceClass(const DEV_CLASS dev_class) {
  if (std::memcmp(btm_cb.devcb.dev_class, dev_class, DEV_CLASS_LEN) == 0) return BTM_SUCCESS;
  std::memcpy(btm_cb.devcb.dev_class, dev_class, DEV_CLASS_LEN);
  if (btm_cb.devcb.state < BTM_DEV_STATE_WAIT_AFTER_RESET) return BTM_DEV_RESET;
  return btsnd_hcic_write_dev_class(dev_class) ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

uint8_t btm_get_voice_coding_support() {
  const uint8_t* f = btm_cb.devcb.local_features;
  uint8_t code = 0;
  if (has(f, FEAT_CVSD)) code |= 0x01;
  if (has(f, FEAT_ALAW)) code |= 0x02;
  if (has(f, FEAT_ULAW)) code |= 0x04;
  return code;
}

// ---------------------------------------------------------------------------
// Vendor-specific commands and events.

uint8_t BTM_VendorSpecificCommand(uint16_t opcode, uint8_t param_len, const uint8_t* p_param_buf,
                                  tBTM_VSC_CMPL_CB p_cb) {
  BTM_TRACE_EVENT("BTM: BTM_VendorSpecificCommand: Opcode: 0x%04X, ParamLen: %i.", opcode, param_len);
  BT_HDR* p_buf = static_cast<BT_HDR*>(GKI_getbuf(HCIC_VSC_BUF_SIZE(param_len)));
  if (p_buf == nullptr) return BTM_NO_RESOURCES;
  if (GKI_get_taskid() != BTU_TASK) {
    // Commands built in another task or thread (the HCI task's sleep mode
    // and baud change, adapters) join the stack task's command flow by
    // message; the command flow belongs to the stack task.
    btm_vsc_post_to_stack_task(p_buf, opcode, param_len, p_param_buf, p_cb);
    return p_cb ? BTM_CMD_STARTED : BTM_SUCCESS;
  }
  btsnd_hcic_vendor_spec_cmd(p_buf, opcode, param_len, p_param_buf, p_cb);
  return p_cb ? BTM_CMD_STARTED : BTM_SUCCESS;
}

void btm_vsc_complete(const uint8_t* p, uint16_t opcode, uint16_t len, tBTM_VSC_CMPL_CB p_vsc_cplt_cback) {
  if (!p_vsc_cplt_cback) return;
  tBTM_VSC_CMPL vcs_cplt_params{opcode, len, p};
  p_vsc_cplt_cback(&vcs_cplt_params);
}

uint8_t BTM_RegisterForVSEvents(tBTM_VS_EVT_CB p_cb, BOOLEAN is_register) {
  tBTM_VS_EVT_CB* slots = btm_cb.devcb.p_vend_spec_cb;
  if (is_register) {
    int free_slot = -1;
    for (int i = 0; i < BTM_MAX_VSE_CALLBACKS; ++i) {
      if (slots[i] == p_cb) return BTM_SUCCESS;
      if (slots[i] == nullptr) free_slot = i;  // the highest-numbered free slot
    }
    if (free_slot < 0) {
      BTM_TRACE_ERROR("BTM_RegisterForVSEvents: too many callbacks registered");
      return BTM_NO_RESOURCES;
    }
    slots[free_slot] = p_cb;
    return BTM_SUCCESS;
  }
  for (int i = 0; i < BTM_MAX_VSE_CALLBACKS; ++i) {
    if (slots[i] == p_cb) slots[i] = nullptr;
  }
  return BTM_SUCCESS;
}

void btm_vendor_specific_evt(const uint8_t* p, uint16_t len) {
  BTM_TRACE_DEBUG("BTM Event: Vendor Specific event from controller");
  for (tBTM_VS_EVT_CB p_cb : btm_cb.devcb.p_vend_spec_cb) {
    if (p_cb) p_cb(static_cast<uint8_t>(len), p);
  }
}

uint8_t BTM_RegForWifiChanNotif(void*) { return BTM_MODE_UNSUPPORTED; }

// ---------------------------------------------------------------------------
// Stored link keys in the controller.

uint8_t BTM_ReadStoredLinkKey(const uint8_t* bd_addr, tBTM_CMPL_CB p_cb) {
  if (btm_cb.devcb.p_stored_link_key_cmpl_cb) return BTM_BUSY;
  BD_ADDR local_bd_addr = {};
  BOOLEAN read_all_flag = FALSE;
  if (bd_addr) bdcpy(local_bd_addr, bd_addr);
  else read_all_flag = TRUE;
  BTM_TRACE_EVENT("BTM: BTM_ReadStoredLinkKey: Read_All: %s", read_all_flag ? "TRUE" : "FALSE");
  btm_cb.devcb.p_stored_link_key_cmpl_cb = p_cb;
  if (!btsnd_hcic_read_stored_key(local_bd_addr, read_all_flag)) {
    btm_cb.devcb.p_stored_link_key_cmpl_cb = nullptr;
    return BTM_NO_RESOURCES;
  }
  return BTM_SUCCESS;
}

uint8_t BTM_WriteStoredLinkKey(uint8_t num_keys, BD_ADDR* bd_addr, LINK_KEY* link_key, tBTM_CMPL_CB p_cb) {
  if (btm_cb.devcb.p_stored_link_key_cmpl_cb) return BTM_BUSY;
  BTM_TRACE_EVENT("BTM: BTM_WriteStoredLinkKey: num_keys: %d", num_keys);
  if (num_keys > BTM_MAX_NUM_KEYS_WRITE) num_keys = BTM_MAX_NUM_KEYS_WRITE;
  btm_cb.devcb.p_stored_link_key_cmpl_cb = p_cb;
  if (!btsnd_hcic_write_stored_key(num_keys, const_cast<const BD_ADDR*>(bd_addr),
                                   const_cast<const LINK_KEY*>(link_key))) {
    btm_cb.devcb.p_stored_link_key_cmpl_cb = nullptr;
    return BTM_NO_RESOURCES;
  }
  return BTM_SUCCESS;
}

uint8_t BTM_DeleteStoredLinkKey(const uint8_t* bd_addr, tBTM_CMPL_CB p_cb) {
  if (btm_cb.devcb.p_stored_link_key_cmpl_cb) return BTM_BUSY;
  BD_ADDR local_bd_addr = {};
  BOOLEAN delete_all_flag = bd_addr ? FALSE : TRUE;
  if (bd_addr) bdcpy(local_bd_addr, bd_addr);
  BTM_TRACE_EVENT("BTM: BTM_DeleteStoredLinkKey: delete_all_flag: %s", delete_all_flag ? "TRUE" : "FALSE");
  btm_cb.devcb.p_stored_link_key_cmpl_cb = p_cb;
  if (!btsnd_hcic_delete_stored_key(local_bd_addr, delete_all_flag)) {
    btm_cb.devcb.p_stored_link_key_cmpl_cb = nullptr;
    return BTM_NO_RESOURCES;
  }
  return BTM_SUCCESS;
}

void btm_read_stored_link_key_complete(const uint8_t* p, uint16_t len) {
  tBTM_CMPL_CB p_cb = btm_cb.devcb.p_stored_link_key_cmpl_cb;
  btm_cb.devcb.p_stored_link_key_cmpl_cb = nullptr;
  if (!p_cb) return;
  zml::ByteReader r(p, len);
  tBTM_READ_STORED_LINK_KEY_COMPLETE result{};
  result.event = BTM_CB_EVT_READ_STORED_LINK_KEYS;
  result.status = r.u8();
  result.max_keys = r.le16();
  result.read_keys = r.le16();
  btm_dev_short_answer_fails(r, result.status);
  p_cb(&result);
}

void btm_write_stored_link_key_complete(const uint8_t* p, uint16_t len) {
  tBTM_CMPL_CB p_cb = btm_cb.devcb.p_stored_link_key_cmpl_cb;
  btm_cb.devcb.p_stored_link_key_cmpl_cb = nullptr;
  if (!p_cb) return;
  zml::ByteReader r(p, len);
  tBTM_WRITE_STORED_LINK_KEY_COMPLETE result{};
  result.event = BTM_CB_EVT_WRITE_STORED_LINK_KEYS;
  result.status = r.u8();
  result.num_keys = r.u8();
  btm_dev_short_answer_fails(r, result.status);
  p_cb(&result);
}

void btm_delete_stored_link_key_complete(const uint8_t* p, uint16_t len) {
  tBTM_CMPL_CB p_cb = btm_cb.devcb.p_stored_link_key_cmpl_cb;
  btm_cb.devcb.p_stored_link_key_cmpl_cb = nullptr;
  if (!p_cb) return;
  zml::ByteReader r(p, len);
  tBTM_DELETE_STORED_LINK_KEY_COMPLETE result{};
  result.event = BTM_CB_EVT_DELETE_STORED_LINK_KEYS;
  result.status = r.u8();
  result.num_keys = r.le16();
  btm_dev_short_answer_fails(r, result.status);
  p_cb(&result);
}

void btm_return_link_keys_evt(uint8_t* p, uint16_t len) {
  // Record: event byte, number of keys, then {address, key} pairs in HCI
  // order, turned in place into stored order. Only whole pairs that fit are
  // turned and counted.
  if (p == nullptr || len < 2) return;
  constexpr size_t pair = BD_ADDR_LEN + LINK_KEY_LEN;
  const size_t fit = (len - 2) / pair;
  if (p[1] > fit) p[1] = static_cast<uint8_t>(fit);
  uint8_t* q = p + 2;
  for (uint8_t i = 0; i < p[1]; ++i, q += pair) {
    std::reverse(q, q + BD_ADDR_LEN);
    std::reverse(q + BD_ADDR_LEN, q + pair);
  }
  if (btm_cb.devcb.p_stored_link_key_cmpl_cb) btm_cb.devcb.p_stored_link_key_cmpl_cb(p);
}

// ---------------------------------------------------------------------------
// Controller settings.

uint8_t BTM_SetAfhChannelAssessment(BOOLEAN enable_or_disable) {
  if (!has(btm_cb.devcb.local_features, FEAT_AFH_CAP_SLAVE)) return BTM_MODE_UNSUPPORTED;
  return btsnd_hcic_write_afh_channel_assessment_mode(enable_or_disable) ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

uint8_t BTM_SetAfhChannels(uint8_t first, uint8_t last) {
  BTM_TRACE_API("BTM_SetAfhChannels first: %d (%d) last: %d (%d)", first, btm_cb.first_disabled_channel, last,
                btm_cb.last_disabled_channel);
  const uint8_t* f = btm_cb.devcb.local_features;
  if (!has(f, FEAT_AFH_CAP_MASTER) && !has(f, FEAT_AFH_CLASS_SLAVE) && !has(f, FEAT_AFH_CLASS_MASTER))
    return BTM_MODE_UNSUPPORTED;
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  if (first == btm_cb.first_disabled_channel && last == btm_cb.last_disabled_channel) return BTM_SUCCESS;
  if (!btsnd_hcic_set_afh_channels(first, last)) return BTM_NO_RESOURCES;
  btm_cb.first_disabled_channel = first;
  btm_cb.last_disabled_channel = last;
  return BTM_SUCCESS;
}

uint8_t BTM_WriteVoiceSettings(uint16_t settings) {
  BTM_TRACE_EVENT("BTM: BTM_WriteVoiceSettings: Settings: 0x%04x.", settings);
  return btsnd_hcic_write_voice_settings(static_cast<uint16_t>(settings & 0x03FF)) ? BTM_SUCCESS
                                                                                  : BTM_NO_RESOURCES;
}

uint8_t BTM_WritePageTimeout(uint16_t timeout) {
  BTM_TRACE_EVENT("BTM: BTM_WritePageTimeout: Timeout: %d.", timeout);
  return btsnd_hcic_write_page_tout(timeout) ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

uint8_t BTM_EnableTestMode() {
  BTM_TRACE_EVENT("BTM: BTM_EnableTestMode");
  // Auto-accept every connection (Core v2.1, Vol 2, Part E, 7.3.3: filter
  // type 2, condition type 0, auto-accept flag 2).
  static constexpr uint8_t cond[] = {2};
  if (!btsnd_hcic_set_event_filter(2, 0, cond, sizeof(cond))) return BTM_NO_RESOURCES;
  if (BTM_SetConnectability(1, 0x12, 0x800) != BTM_SUCCESS) return BTM_NO_RESOURCES;
  if (BTM_SetDiscoverability(2, 0x12, 0x800) != BTM_SUCCESS) return BTM_NO_RESOURCES;
  static constexpr BT_OCTET8 no_events = {};
  if (!btsnd_hcic_set_event_mask(LOCAL_BR_EDR_CONTROLLER_ID, no_events)) return BTM_NO_RESOURCES;
  if (!btsnd_hcic_enable_test_mode()) return BTM_NO_RESOURCES;
  return BTM_SUCCESS;
}
