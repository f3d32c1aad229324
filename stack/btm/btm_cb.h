// The device manager's control block, btm_cb: one static instance shared by
// every area of the device manager and cleared to zero by btm_init. The
// device-control area (devcb) holds what bring-up learns about the local
// controller; the other areas carry the fields that bring-up reads or sets.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"
#include "stack/btm/btm_dev.h"
#include "stack/btm/btm_sco.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_inq.h"
#include "stack/btm/btm_pm.h"
#include "stack/btm/btm_sec.h"

// Device states of the bring-up sequence.
inline constexpr uint8_t BTM_DEV_STATE_WAIT_RESET_CMPLT = 0;  // also through the post-reset step
inline constexpr uint8_t BTM_DEV_STATE_WAIT_AFTER_RESET = 2;  // reading the buffer sizes
inline constexpr uint8_t BTM_DEV_STATE_3 = 3;                 // reading version and address
inline constexpr uint8_t BTM_DEV_STATE_4 = 4;                 // reading the maker's and local features
inline constexpr uint8_t BTM_DEV_STATE_READY = 5;             // the device is up

// Parameter words of the device-control timers.
inline constexpr uintptr_t BTM_DEV_CTL_TIMER_RESET = 1;
inline constexpr uintptr_t BTM_DEV_CTL_TIMER_RLN = 2;
inline constexpr uintptr_t BTM_DEV_CTL_TIMER_RLINKP = 4;

inline constexpr int BTM_MAX_VSE_CALLBACKS = 3;
inline constexpr int BTM_MAX_LOC_BD_NAME_LEN = 32;
inline constexpr int BTM_MAX_PIN_LEN = 16;
inline constexpr int BTM_TZEL_FEATURES_LEN = 8;
inline constexpr int BTM_SCO_PCM_PARAM_LEN = 4;

// Initial packet-type masks (HCI packet-type encoding).
inline constexpr uint16_t BTM_ACL_PKT_TYPES_INITIAL = 0xCC18;
inline constexpr uint16_t BTM_SCO_PKT_TYPES_INITIAL = 0x003F;
inline constexpr uint8_t BTM_AFH_NONE = 255;

struct tBTM_DEVCB {
  tBTM_DEV_STATUS_CB p_dev_status_cb;
  tBTM_VS_EVT_CB p_vend_spec_cb[BTM_MAX_VSE_CALLBACKS];
  tBTM_CMPL_CB p_stored_link_key_cmpl_cb;

  timer_list_ent reset_timer;  // TLE_TYPE_BTM_DEV_CTL, parameter 1
  tBTM_CMPL_CB p_reset_cmpl_cb;

  timer_list_ent rln_timer;  // TLE_TYPE_BTM_DEV_CTL, parameter 2
  tBTM_CMPL_CB p_rln_cmpl_cb;

  // Request guards of the ACL and inquiry areas.
  timer_list_ent rlinkp_timer;  // parameter 4
  tBTM_CMPL_CB p_rlinkp_cmpl_cb;
  timer_list_ent rssi_timer;
  tBTM_CMPL_CB p_rssi_cmpl_cb;
  timer_list_ent lnk_quality_timer;
  tBTM_CMPL_CB p_lnk_qual_cmpl_cb;
  timer_list_ent txpwer_timer;
  tBTM_CMPL_CB p_txpwer_cmpl_cb;
  timer_list_ent qossu_timer;
  tBTM_CMPL_CB p_qossu_cmpl_cb;

  BD_ADDR local_addr;
  tBTM_VERSION_INFO local_version;
  BD_FEATURES local_features;  // page 0, HCI order
  DEV_CLASS dev_class;

  uint8_t state;
  uint8_t retry_count;

  uint8_t loc_io_caps;  // local IO capability of simple pairing

  uint8_t tzel_features[BTM_TZEL_FEATURES_LEN];  // as the controller returns them
  uint16_t btm_acl_pkt_types_supported;
  uint16_t btm_sco_pkt_types_supported;
};

// The inquiry area: remote-name request, scan settings, inquiry state,
// the seen-address list and the inquiry database.
struct tBTM_INQUIRY_VARS {
  tBTM_CMPL_CB p_remname_cmpl_cb;
  timer_list_ent rmt_name_timer_ent;  // TLE_TYPE_BTM_RMT_NAME

  uint16_t discoverable_mode;  // 0 non-discoverable, 1 limited, 2 general
  uint16_t connectable_mode;   // 0 non-connectable, 1 connectable
  uint16_t page_scan_window;
  uint16_t page_scan_period;
  uint16_t inq_scan_window;
  uint16_t inq_scan_period;
  uint16_t inq_scan_type;   // 0 standard, 1 interlaced
  uint16_t page_scan_type;  // 0 standard, 1 interlaced

  BD_ADDR remname_bda;
  uint8_t remname_active;

  tBTM_CMPL_CB p_inq_cmpl_cb;
  tBTM_INQ_RESULTS_CB p_inq_results_cb;
  tBTM_CMPL_CB p_inqfilter_cmpl_cb;
  tBTM_INQ_DB_CHANGE_CB p_inq_change_cb;

  uint32_t inq_counter;  // incremented each time an inquiry ends or is cancelled
  timer_list_ent inq_timer_ent;  // never started; stopped on reset

  uint8_t* p_bd_db;  // seen-address list (a kernel buffer), or null
  uint16_t num_bd_entries;
  uint16_t max_bd_entries;

  tINQ_DB_ENT inq_db[BTM_INQ_DB_SIZE];

  tBTM_INQ_PARMS inqparms;
  tBTM_INQUIRY_CMPL inq_cmpl_info;
  uint16_t per_min_delay;
  uint16_t per_max_delay;

  uint8_t inqfilt_active;
  uint8_t pending_filt_complete_event;  // filter completions to ignore

  uint8_t state;        // BTM_INQ_*_STATE
  uint8_t inq_active;   // BTM_*_INQUIRY_ACTIVE bits
  uint8_t no_inc_ssp;   // cancel inquiry when a simple-pairing exchange begins
  uint8_t inq_mode;     // 0 standard, 1 with RSSI, 2 extended (as last written)
  tBTM_INQ_FILTER_CB p_inq_filter_cb;
};


struct tBTM_CB {
  // Local configuration.
  char bd_name[BTM_MAX_LOC_BD_NAME_LEN + 1];
  uint8_t pin_type;
  uint8_t pin_code_len;
  uint8_t pin_code[BTM_MAX_PIN_LEN];

  // ACL area.
  tACL_CONN acl_db[MAX_L2CAP_LINKS];
  uint16_t btm_def_link_policy;  // bit 0 switch, 1 hold, 2 sniff, 3 park
  uint16_t btm_def_link_super_tout;
  uint16_t bl_evt_mask;
  tBTM_BL_CHANGE_CB p_bl_changed_cb;
  tBTM_LSTO_CBACK p_lsto_cback;
  tBTM_ROLE_SWITCH_CMPL devcb_switch_role_ref;  // role-switch requester
  tBTM_CMPL_CB p_switch_role_cb;
  tBTM_CHANGE_KEY_CMPL devcb_chg_link_key_ref;  // change-link-key result
  tBTM_CMPL_CB p_chg_link_key_cb;
  BOOLEAN btm_scn[BTM_MAX_SCN];  // RFCOMM server channels 1 to 31 (index 0 = channel 1)

  // Power modes.
  tBTM_PM_MCB pm_mode_db[MAX_L2CAP_LINKS];
  tBTM_PM_RCB pm_reg_db[BTM_MAX_PM_RECORDS + 1];  // two clients and the device manager's own
  uint8_t pm_pend_link;  // MAX_L2CAP_LINKS = no command pending
  uint8_t pm_pend_id;

  tBTM_DEVCB devcb;

  tBTM_INQUIRY_VARS btm_inq_vars;
  tBTM_SCO_CB sco_cb;

  // Security area.
  uint8_t security_mode;
  tBTM_SEC_CB sec;

  // Tail.
  uint8_t first_disabled_channel;  // AFH, 255 = nothing pending
  uint8_t last_disabled_channel;
  uint8_t acl_disc_reason;  // last ACL disconnection reason, 255 at start
  uint8_t num_acl;
  uint8_t busy_level;
  BOOLEAN is_paging;
  BOOLEAN is_inquiry;
  gki_buf_q page_queue;  // Create Connection and Remote Name Request commands waiting for the page
  BOOLEAN paging;
  BOOLEAN discing;
  BD_ADDR connecting_bda;
  DEV_CLASS connecting_dc;
};

extern tBTM_CB btm_cb;
