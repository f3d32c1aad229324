// Private to the device-management module: its messages, control blocks,
// constant configuration and the actions of its two state machines. All of
// it belongs to the stack task.
#pragma once

#include <atomic>
#include <cstdint>

#include "app/dm/bta_dm_api.h"
#include "app/sys/bta_sys.h"
#include "kernel/bt_types.h"
#include "kernel/gki.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_inq.h"
#include "stack/btm/btm_pm.h"
#include "stack/btm/btm_sec.h"

// ---------------------------------------------------------------- messages
struct tBTA_DM_API_ENABLE {
  // The header has to stay first in every message struct: the state machines receive a BT_HDR*,
  // take the event from it and cast the same pointer to tBTA_DM_MSG*.
  BT_HDR hdr;
  tBTA_DM_SEC_CBACK p_sec_cback;
};
struct tBTA_DM_API_SET_NAME {
  BT_HDR hdr;
  char name[BTA_DM_NAME_CHARS + 1];
};
struct tBTA_DM_API_SET_VISIBILITY {
  BT_HDR hdr;
  uint8_t disc_mode;
  uint8_t conn_mode;
};
struct tBTA_DM_API_SET_AFH_CHANNELS {
  BT_HDR hdr;
  uint8_t first;
  uint8_t last;
};
struct tBTA_DM_API_WIFI_NOTIF {
  BT_HDR hdr;
  uint8_t enable;
  tBTA_DM_WIFI_CBACK p_cback;
};
struct tBTA_DM_API_SIG_STRENGTH {
  BT_HDR hdr;
  uint8_t mask;
  uint16_t period;
  uint8_t start;
};
struct tBTA_DM_API_TX_INQPWR {
  BT_HDR hdr;
  int8_t tx_power;
};
// Four kinds of link change arrive under one message event, 0x08 in the action table; the kind is
// in the event member below, not in hdr.event.
struct tBTA_DM_ACL_CHANGE {
  BT_HDR hdr;
  uint8_t event;  // 0 up, 1 down, 2 busy level, 3 role change
  uint8_t busy_level;
  uint8_t is_new;
  uint8_t new_role;
  BD_ADDR bd_addr;
  uint8_t hci_status;
};
struct tBTA_DM_API_ADD_DEVICE {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  DEV_CLASS dc;
  LINK_KEY link_key;
  tBTA_SERVICE_MASK tm;
  uint8_t is_trusted;
  uint8_t key_type;
  uint8_t io_cap;
  uint8_t link_key_known;
  uint8_t dc_known;
};
// Also the layout of the two cancel messages through the aliases below, so a field added here
// appears in them too; the union has no separate members for them.
struct tBTA_DM_API_BOND {
  BT_HDR hdr;
  BD_ADDR bd_addr;
};
using tBTA_DM_API_BOND_CANCEL = tBTA_DM_API_BOND;
using tBTA_DM_API_PASKY_CANCEL = tBTA_DM_API_BOND;
// The PIN travels inside the message by value. It may fill all 16 bytes with no terminating zero,
// so its length must come from pin_len.
struct tBTA_DM_API_PIN_REPLY {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  uint8_t accept;
  uint8_t pin_len;
  uint8_t p_pin[16];
};
struct tBTA_DM_API_LINK_POLICY {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  uint16_t policy_mask;
  uint8_t set;
};
struct tBTA_DM_API_AUTH_REPLY {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  uint8_t service;
  uint8_t response;
};
struct tBTA_DM_PM_BTM_STATUS {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  uint8_t status;
  uint16_t value;
  uint8_t hci_status;
};
struct tBTA_DM_PM_TIMER {
  BT_HDR hdr;
  BD_ADDR bd_addr;
};
struct tBTA_DM_API_CONFIRM {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  uint8_t accept;
};
struct tBTA_DM_API_AFH_ASSESSMENT {
  BT_HDR hdr;
  uint8_t enable;
};

// Started at once in the idle state and queued while a cancel is in progress, as is a discover
// request; in the other two states the search machine has no action for it and the request is
// dropped.
struct tBTA_DM_API_SEARCH {
  BT_HDR hdr;
  tBTA_DM_INQ inq_params;
  tBTA_SERVICE_MASK services;
  tBTA_DM_SEARCH_CBACK p_cback;
  uint8_t rs_res;  // the master-role switch for an AV link is done
};
struct tBTA_DM_API_DISCOVER {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  tBTA_SERVICE_MASK services;
  tBTA_DM_SEARCH_CBACK p_cback;
  uint8_t sdp_search;
  bt_uuid_rec uuid;
};
// Accepted in the idle state alone; unlike a search it is not queued during a cancel. The database
// is passed by pointer with its size in len and is not copied into the message.
struct tBTA_DM_API_DI_DISC {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  sdp_discovery_db* p_sdp_db;
  uint32_t len;
  tBTA_DM_SEARCH_CBACK p_cback;
};
struct tBTA_DM_INQUIRY_CMPL {
  BT_HDR hdr;
  uint8_t num;
};
struct tBTA_DM_REM_NAME {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  bt_dev_name bd_name;
};
struct tBTA_DM_SDP_RESULT {
  BT_HDR hdr;
  uint16_t sdp_result;
};
// One event with three outcomes: bta_dm_search_result takes it during a search, bta_dm_disc_result
// during a discovery, and while cancelling it completes the cancel and returns the machine to
// idle.
struct tBTA_DM_DISC_RESULT {
  BT_HDR hdr;
  tBTA_DM_DISC_RES result;
};

// Views of one buffer, told apart by hdr.event. The dispatchers cast without checking the size, so
// an action may read only the member that belongs to its event.
union tBTA_DM_MSG {
  BT_HDR hdr;
  tBTA_DM_API_ENABLE enable;
  tBTA_DM_API_SET_NAME set_name;
  tBTA_DM_API_SET_VISIBILITY set_visibility;
  tBTA_DM_API_SET_AFH_CHANNELS set_afhchannels;
  tBTA_DM_API_WIFI_NOTIF wifi;
  tBTA_DM_API_SIG_STRENGTH sig_strength;
  tBTA_DM_API_TX_INQPWR tx_inq_pwr;
  tBTA_DM_ACL_CHANGE acl_change;
  tBTA_DM_API_ADD_DEVICE add_dev;
  tBTA_DM_API_BOND bond;
  tBTA_DM_API_PIN_REPLY pin_reply;
  tBTA_DM_API_LINK_POLICY link_policy;
  tBTA_DM_API_AUTH_REPLY auth_reply;
  tBTA_DM_PM_BTM_STATUS pm_status;
  tBTA_DM_PM_TIMER pm_timer;
  tBTA_DM_API_CONFIRM confirm;
  tBTA_DM_API_AFH_ASSESSMENT afh_assessment;
  tBTA_DM_API_SEARCH search;
  tBTA_DM_API_DISCOVER discover;
  tBTA_DM_API_DI_DISC di_disc;
  tBTA_DM_INQUIRY_CMPL inq_cmpl;
  tBTA_DM_REM_NAME rem_name;
  tBTA_DM_SDP_RESULT sdp_event;
  tBTA_DM_DISC_RESULT disc_result;
};

// ---------------------------------------------------------------- control blocks
inline constexpr int BTA_DM_NUM_PEER_DEVICE = 7;
// Fewer timers than the seven peer slots, so not every peer can hold one at the same time.
inline constexpr int BTA_DM_NUM_PM_TIMER = 3;
inline constexpr int BTA_DM_NUM_CONN_SRVS = 5;
inline constexpr int BTA_DM_MAX_DI_RECORDS = 3;
inline constexpr uint16_t BTA_DM_SDP_DB_SIZE = 1000;
// In the maker block one byte holds the total, which leaves 239 for records: a single record can
// carry 237 data bytes behind its 2-byte header.
inline constexpr uint16_t BTA_DM_EIR_BUF_LEN = 240;  // maker block and EIR data
// Counted from the start of the BT_HDR, so an EIR buffer must hold at least 12 + 240 = 252 bytes.
inline constexpr uint16_t BTA_DM_EIR_DATA_OFFSET = 12;  // BT_HDR + HCI command header room

// Peer info bits.
inline constexpr uint8_t BTA_DM_DI_SET_SNIFF = 0x01;
inline constexpr uint8_t BTA_DM_DI_INT_SNIFF = 0x02;
inline constexpr uint8_t BTA_DM_DI_ACP_SNIFF = 0x04;
inline constexpr uint8_t BTA_DM_DI_USE_SSR = 0x10;
inline constexpr uint8_t BTA_DM_DI_AV_ACTIVE = 0x20;

inline constexpr uint8_t BTA_DM_CONNECTED = 1;
// Zero, so a cleared peer entry starts out with no role preference.
inline constexpr uint8_t BTA_DM_PREF_ROLE_NONE = 0;
inline constexpr uint8_t BTA_MASTER_ROLE_ONLY = 2;

struct tBTA_DM_PEER_DEVICE {
  BD_ADDR peer_bdaddr;
  uint16_t link_policy;
  uint8_t conn_state;
  uint8_t pref_role;
  uint8_t info;
  uint8_t prev_low;
  uint8_t pm_mode_attempt;
  uint8_t pm_mode_failed;
};

struct tBTA_PM_TIMER {
  timer_list_ent timer;
  BD_ADDR peer_bdaddr;
  uint8_t active;
};

// State of module id 1, kept without a lock because it is meant for the stack task alone. Static
// storage starts it zeroed, so p_tzel_eir begins as null and eir_uuid as empty.
struct tBTA_DM_CB {
  uint8_t is_active;
  tBTA_DM_PEER_DEVICE peer_device[BTA_DM_NUM_PEER_DEVICE];
  uint8_t device_count;
  tBTA_DM_SEC_CBACK p_sec_cback;
  timer_list_ent signal_strength_timer;
  uint8_t signal_strength_mask;
  uint16_t signal_strength_period;
  // The disabling flag lives in bta_dm_disabling, which the API reads from
  // other threads.
  timer_list_ent disable_timer;
  uint8_t pm_id;
  tBTA_PM_TIMER pm_timer[BTA_DM_NUM_PM_TIMER];
  uint32_t role_policy_mask;
  uint16_t cur_policy;
  uint16_t rs_event;
  uint8_t cur_av_count;
  tBTA_DM_API_SEARCH search_msg;
  BD_ADDR pin_bd_addr;
  DEV_CLASS pin_dev_class;
  uint8_t pin_evt;
  uint32_t num_val;
  uint8_t just_works;
  timer_list_ent app_ready_timer;
  uint32_t eir_uuid[BTM_EIR_SERVICE_ARRAY_SIZE];
  // Null, or an owned GKI buffer of 240 bytes: byte 0 holds the total, then come records of type,
  // length and data. Clearing the pointer without GKI_freebuf loses the buffer.
  uint8_t* p_tzel_eir;
  uint8_t just_works_override;
  BD_ADDR just_works_bd_addr;  // the one peer the override applies to
  // Loc/rmt auth requirements of the parked confirmation request.
  uint8_t pin_loc_auth_req;
  uint8_t pin_rmt_auth_req;
};

// Search states.
inline constexpr uint16_t BTA_DM_SEARCH_IDLE = 0;
// The state values index bta_dm_search_st_tbl, so they must follow the order of its rows. With a
// value of 4 or more the machine drops the event with an error trace.
inline constexpr uint16_t BTA_DM_SEARCH_ACTIVE = 1;
inline constexpr uint16_t BTA_DM_SEARCH_CANCELLING = 2;
inline constexpr uint16_t BTA_DM_DISCOVER_ACTIVE = 3;

struct tBTA_DM_SEARCH_CB {
  tBTA_DM_SEARCH_CBACK p_search_cback;
  tBTM_INQ_INFO* p_btm_inq_info;
  tBTA_SERVICE_MASK services;
  tBTA_SERVICE_MASK services_to_search;
  tBTA_SERVICE_MASK services_found;
  sdp_discovery_db* p_sdp_db;
  // The machine stores the next state before it runs the cell's actions, so an action sees the new
  // state, and a value it writes here stands.
  uint16_t state;
  BD_ADDR peer_bdaddr;
  uint8_t name_discover_done;
  char peer_name[BTA_DM_NAME_CHARS + 1];
  timer_list_ent search_timer;
  uint8_t service_index;
  // Holds a single waiting message; the state table queues requests only while cancelling.
  tBTA_DM_MSG* p_search_queue;
  uint8_t wait_disc;
  uint8_t sdp_results;
  bt_uuid_rec uuid;
  uint8_t peer_scn;
  // Device-identification discovery.
  sdp_discovery_db* p_di_db;
};

struct tBTA_DM_DI_CB {
  sdp_discovery_db* p_di_db;
  uint8_t di_num;
  uint32_t di_handle[BTA_DM_MAX_DI_RECORDS];
};

struct tBTA_DM_SRVCS {
  BD_ADDR peer_bdaddr;
  uint8_t id;
  uint8_t app_id;
  uint8_t state;
};
struct tBTA_DM_CONNECTED_SRVCS {
  uint8_t count;
  tBTA_DM_SRVCS conn_srvc[BTA_DM_NUM_CONN_SRVS];
};

extern tBTA_DM_CB bta_dm_cb;
extern tBTA_DM_SEARCH_CB bta_dm_search_cb;
extern tBTA_DM_DI_CB bta_dm_di_cb;
extern tBTA_DM_CONNECTED_SRVCS bta_dm_conn_srvcs;
// A disable request is in progress (written in the stack task, read by
// BTA_EnableBluetooth on any thread).
extern std::atomic<uint8_t> bta_dm_disabling;

// ---------------------------------------------------------------- configuration
struct tBTA_DM_CFG {
  DEV_CLASS dev_class;
  uint16_t policy_settings;
  uint16_t page_timeout;
  uint16_t link_timeout;
  uint8_t avoid_scatter;
};
extern const tBTA_DM_CFG* const p_bta_dm_cfg;

struct tBTA_DM_RM {
  uint8_t id;
  uint8_t app_id;
  uint8_t cfg;  // entry count in the header row, role preference in the others
};
inline constexpr uint8_t BTA_ALL_APP_ID = 0xFF;
// With 4 in the cfg of row 0 the entries are rows 1 to 4; a row added without raising that count
// is not seen.
extern const tBTA_DM_RM* const p_bta_dm_rm_cfg;  // header row, then the entries

struct tBTA_DM_PM_CFG {
  uint8_t id;
  uint8_t app_id;
  uint8_t spec_idx;  // entry count in the header row
};
struct tBTA_DM_PM_ACTN {
  uint8_t power_mode;
  uint16_t timeout;
};
inline constexpr int BTA_DM_PM_NUM_EVTS = 9;
struct tBTA_DM_PM_SPEC {
  uint8_t allow_mask;
  uint8_t ssr;
  tBTA_DM_PM_ACTN actn_tbl[BTA_DM_PM_NUM_EVTS][2];
};
struct tBTA_DM_SSR_SPEC {
  uint16_t max_lat;
  uint16_t min_rmt_to;
  uint16_t min_loc_to;
};
extern const tBTA_DM_PM_CFG* const p_bta_dm_pm_cfg;
extern const tBTA_DM_PM_SPEC* const p_bta_dm_pm_spec;
extern const tBTM_PM_PWR_MD* const p_bta_dm_pm_md;
extern const tBTA_DM_SSR_SPEC* const p_bta_dm_ssr_spec;

// Power-mode action codes.
inline constexpr uint8_t BTA_DM_PM_NO_ACTION = 0x00;
inline constexpr uint8_t BTA_DM_PM_NO_PREF = 0x01;
inline constexpr uint8_t BTA_DM_PM_PARK = 0x10;
inline constexpr uint8_t BTA_DM_PM_SNIFF = 0x20;
// The low four bits of a sniff action carry a number beside the mode: 0x23 is sniff with 3, since
// 0x23 & 0x0F = 3.
inline constexpr uint8_t BTA_DM_PM_SNIFF_MASK = 0x0F;
inline constexpr uint8_t BTA_DM_PM_ACTIVE = 0x40;
inline constexpr uint8_t BTA_DM_PM_RETRY = 0x80;
inline constexpr uint8_t BTA_DM_PM_PARK_IDX = 5;

struct tBTA_DM_EIR_CFG {
  // A longer name is cut to this length when it does not fit beside the UUID list; a name up to
  // this length is not shortened for the list.
  uint8_t min_name_len;
  // A filter in the same bit order as eir_uuid: bta_dm_eir_update_uuid ignores a service whose bit
  // is clear here.
  uint32_t uuid_mask[BTM_EIR_SERVICE_ARRAY_SIZE];
  uint8_t flag_len;
  const uint8_t* p_flags;
  uint8_t manu_len;
  // Has to begin with the company identifier, low byte first, because bta_dm_set_eir puts just
  // length and type ahead of it; maker records are appended behind this data without another
  // identifier.
  const uint8_t* p_manu;
};
// Must not be null: the EIR code dereferences it without a test.
extern const tBTA_DM_EIR_CFG* p_bta_dm_eir_cfg;  // tests may point it elsewhere

// Service-id tables.
extern const uint16_t bta_service_id_to_uuid_lkup_tbl[BTA_MAX_SERVICE_ID];
inline constexpr int BTA_DM_BTM_SRV_TBL_LEN = 27;
// Has its own length of 27, so an id is to be checked against BTA_DM_BTM_SRV_TBL_LEN, not
// BTA_MAX_SERVICE_ID, before indexing.
extern const uint8_t bta_service_id_to_btm_srv_id_lkup_tbl[BTA_DM_BTM_SRV_TBL_LEN];

// The company identifier setting (EIR manufacturer block).
uint16_t bta_dm_company_id();

// ---------------------------------------------------------------- module entry points
BOOLEAN bta_dm_sm_execute(BT_HDR* p_msg);
// Like bta_dm_sm_execute, it returns TRUE even for an event it does not know.
BOOLEAN bta_dm_search_sm_execute(BT_HDR* p_msg);
void bta_dm_sm_disable();
// The two disable functions just deregister their module; state and buffers in the control blocks
// stay as they are.
void bta_dm_search_sm_disable();
extern const tBTA_SYS_REG bta_dm_reg;
extern const tBTA_SYS_REG bta_dm_search_reg;

// Actions of module id 1.
void bta_dm_enable(tBTA_DM_MSG* p_data);
void bta_dm_disable(tBTA_DM_MSG* p_data);
void bta_dm_set_dev_name(tBTA_DM_MSG* p_data);
void bta_dm_set_visibility(tBTA_DM_MSG* p_data);
void bta_dm_set_afhchannels(tBTA_DM_MSG* p_data);
// Differs from the name above by one underscore and is not in bta_dm_action; event 0x04 goes to
// bta_dm_set_afhchannels.
void bta_dm_set_afh_channels(tBTA_DM_MSG* p_data);
void bta_dm_reg_wifichannotif(tBTA_DM_MSG* p_data);
void bta_dm_signal_strength(tBTA_DM_MSG* p_data);
void bta_dm_tx_inqpower(tBTA_DM_MSG* p_data);
void bta_dm_acl_change(tBTA_DM_MSG* p_data);
void bta_dm_add_device(tBTA_DM_MSG* p_data);
void bta_dm_bond(tBTA_DM_MSG* p_data);
void bta_dm_bond_cancel(tBTA_DM_MSG* p_data);
void bta_dm_pin_reply(tBTA_DM_MSG* p_data);
void bta_dm_link_policy(tBTA_DM_MSG* p_data);
void bta_dm_auth_reply(tBTA_DM_MSG* p_data);
void bta_dm_pm_btm_status(tBTA_DM_MSG* p_data);
void bta_dm_pm_timer(tBTA_DM_MSG* p_data);
void bta_dm_confirm(tBTA_DM_MSG* p_data);
void bta_dm_passkey_cancel(tBTA_DM_MSG* p_data);
void bta_dm_enable_test_mode(tBTA_DM_MSG* p_data);
void bta_dm_disable_test_mode(tBTA_DM_MSG* p_data);
void bta_dm_set_afh_channel_assesment(tBTA_DM_MSG* p_data);

// Core helpers shared by the parts of the module.
void bta_dm_sys_hw_cback(uint8_t event);
void bta_dm_sec_report(uint8_t event, tBTA_DM_SEC* p_data);  // nothing without a callback
void bta_dm_copy_name(bt_dev_name dst, const char* src);     // at most 125 characters
tBTA_DM_PEER_DEVICE* bta_dm_find_peer_device(const BD_ADDR peer_addr);
void bta_dm_disable_conn_down_timer_cback(timer_list_ent* p_tle);
void bta_dm_bl_change_cback(const tBTM_BL_EVENT_DATA* p_data);
void bta_dm_rm_cback(uint8_t status, uint8_t id, uint8_t app_id, const uint8_t* peer_addr);
void bta_dm_policy_cback(uint8_t status, uint8_t id, uint16_t policy, const uint8_t* peer_addr);
void bta_dm_rs_cback(void* p);
bool bta_dm_prefer_being_master(const BD_ADDR peer_addr);
const char* bta_dm_read_sec_devname(const BD_ADDR peer_addr);
// Asks for the master role on the link of the first peer with an active AV
// stream (callback or none); returns the switch's result, 0xFF when none.
uint8_t bta_dm_check_av(tBTM_CMPL_CB p_cback);
void bta_dm_cb_reset(bool keep_cback);

// Security (the callback record registered at stack up).
extern const tBTM_APPL_INFO bta_security;
void bta_dm_sec_clear_override_for(const BD_ADDR peer_addr);

// Search.
void bta_dm_search_cb_reset();
void bta_dm_search_link_down(const BD_ADDR peer_addr);  // the link of a finished discovery went down

// Power management.
void bta_dm_init_pm();
void bta_dm_disable_pm();
void bta_dm_pm_cback(uint8_t status, uint8_t id, uint8_t app_id, const uint8_t* peer_addr);
void bta_dm_pm_stop_all_timers();
void bta_dm_pm_link_down(const BD_ADDR peer_addr);

// EIR.
void bta_dm_set_eir(const char* local_name);
void bta_dm_eir_update_uuid(uint16_t uuid16, BOOLEAN adding);
void bta_dm_app_ready_timer_cback(timer_list_ent* p_tle);

// Call-outs of the platform adaptation.
void bta_dm_co_io_req(const BD_ADDR bd_addr, uint8_t* p_io_cap, uint8_t* p_oob_data, uint8_t* p_auth_req,
                      BOOLEAN is_orig);
void bta_dm_co_io_rsp(const BD_ADDR bd_addr, uint8_t io_cap, uint8_t oob_data, uint8_t auth_req);
// The result comes back through p_upgrade, which the weak default sets to 0 without a null test.
void bta_dm_co_lk_upgrade(const BD_ADDR bd_addr, uint8_t* p_upgrade);
