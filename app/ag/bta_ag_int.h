// Private to the audio-gateway module: its messages, the control block with
// the two service blocks, the constant tables, and the actions of the
// service state machine, the SCO machine and the AT command handling. All
// of it belongs to the stack task.
#pragma once

#include <cstdint>

#include "app/ag/bta_ag_api.h"
#include "app/ag/bta_ag_at.h"
#include "app/sys/bta_sys.h"
#include "kernel/bt_types.h"
#include "kernel/gki.h"
#include "stack/btm/btm_sco.h"
#include "stack/sdp/sdp_api.h"

// ---------------------------------------------------------------- events
enum : uint16_t {
  // The base has a zero low byte, so an event's low byte is its column in the service state
  // tables: BTA_AG_RFC_CLOSE_EVT is 0x0509, column 9. Inserting an event shifts the columns after
  // it; the tables follow, because they are filled by event name.
  BTA_AG_API_REGISTER_EVT = BTA_SYS_EVT_START(BTA_ID_AG),
  BTA_AG_API_DEREGISTER_EVT,
  BTA_AG_API_OPEN_EVT,
  BTA_AG_API_CLOSE_EVT,
  BTA_AG_API_AUDIO_OPEN_EVT,
  BTA_AG_API_AUDIO_CLOSE_EVT,
  BTA_AG_API_RESULT_EVT,
  BTA_AG_API_SETCODEC_EVT,
  BTA_AG_RFC_OPEN_EVT,
  BTA_AG_RFC_CLOSE_EVT,
  BTA_AG_RFC_SRV_CLOSE_EVT,  // 0x050A, no source
  BTA_AG_RFC_DATA_EVT,
  BTA_AG_SCO_OPEN_EVT,
  BTA_AG_SCO_CLOSE_EVT,
  BTA_AG_DISC_ACP_RES_EVT,
  BTA_AG_DISC_INT_RES_EVT,
  BTA_AG_DISC_OK_EVT,
  BTA_AG_DISC_FAIL_EVT,
  BTA_AG_CI_RX_WRITE_EVT,
  BTA_AG_RING_TOUT_EVT,
  BTA_AG_SVC_TOUT_EVT,
  BTA_AG_CI_SCO_DATA_EVT,
  BTA_AG_CI_SLC_READY_EVT,
  BTA_AG_MAX_EVT,  // 0x0517: no row
  // These two lie past the table. bta_ag_hdl_event handles them itself, and bta_ag_sm_execute
  // would reject their columns, 24 and 25.
  BTA_AG_API_ENABLE_EVT = BTA_AG_MAX_EVT + 1,
  BTA_AG_API_DISABLE_EVT,
};
// Width of a state row. Valid columns are 0 to 22, and bta_ag_sm_execute drops anything above.
inline constexpr uint8_t BTA_AG_NUM_SM_EVTS = BTA_AG_MAX_EVT & 0xFF;  // 23

// Service states.
inline constexpr uint8_t BTA_AG_INIT_ST = 0;
// State values index bta_ag_st_tbl, so their order must match its rows. INIT is zero, which is why
// a block cleared by memset starts there.
inline constexpr uint8_t BTA_AG_OPENING_ST = 1;
inline constexpr uint8_t BTA_AG_OPEN_ST = 2;
inline constexpr uint8_t BTA_AG_CLOSING_ST = 3;

// Profile index.
inline constexpr uint8_t BTA_AG_HSP = 0;
// Selects the entry in arrays of BTA_AG_NUM_IDX elements. conn_service holds the same kind of
// value: create_sco compares it with BTA_AG_HSP.
inline constexpr uint8_t BTA_AG_HFP = 1;
inline constexpr uint8_t BTA_AG_NUM_IDX = 2;
// Handles run from 1 to this count, and 0 stands for no block.
inline constexpr uint8_t BTA_AG_NUM_SCB = 2;

// Roles.
inline constexpr uint8_t BTA_AG_ACP = 0;
inline constexpr uint8_t BTA_AG_INT = 1;

// Post-SCO actions.
inline constexpr uint8_t BTA_AG_POST_SCO_NONE = 0;
inline constexpr uint8_t BTA_AG_POST_SCO_CLOSE_RFC = 1;
inline constexpr uint8_t BTA_AG_POST_SCO_RING = 2;
inline constexpr uint8_t BTA_AG_POST_SCO_CALL_CONN = 3;
inline constexpr uint8_t BTA_AG_POST_SCO_CALL_ORIG = 4;
// With this value bta_ag_sco_conn_close releases the link's use even while a call indicator is
// still set.
inline constexpr uint8_t BTA_AG_POST_SCO_CALL_END = 5;
inline constexpr uint8_t BTA_AG_POST_SCO_CALL_END_INCALL = 6;

// SCO states.
enum : uint8_t {
  // Zero, so the memset at enable leaves the SCO machine shut down. The order is that of the rows
  // of kScoMachine and the names in kStateNames; change the three together.
  BTA_AG_SCO_SHUTDOWN_ST,
  BTA_AG_SCO_LISTEN_ST,
  BTA_AG_SCO_OPENING_ST,
  // A close was asked while the link was still opening; it is carried out when the link reports
  // open.
  BTA_AG_SCO_OPEN_CL_ST,
  // The peer asked for a link while another one was current. Its request waits in conn_data until
  // the old link has closed.
  BTA_AG_SCO_OPEN_XFER_ST,
  BTA_AG_SCO_OPEN_ST,
  BTA_AG_SCO_CLOSING_ST,
  // An open was asked while the link was closing; the block originates again after the close.
  BTA_AG_SCO_CLOSE_OP_ST,
  // A transfer asked on this side waits for the old link to close, and then the block in
  // p_xfer_scb originates its own link. In OPEN_XFER the peer's request is answered instead.
  BTA_AG_SCO_CLOSE_XFER_ST,
  // Waits for the link to close without starting a new listener for its block.
  BTA_AG_SCO_SHUTTING_ST,
  BTA_AG_SCO_NUM_ST,
};
// SCO events.
enum : uint8_t {
  // The order is that of the columns of kScoMachine.
  BTA_AG_SCO_LISTEN_E,
  BTA_AG_SCO_OPEN_E,
  // bta_ag_sco_open sends this in place of OPEN when a different block is the current one.
  BTA_AG_SCO_XFER_E,
  BTA_AG_SCO_CLOSE_E,
  BTA_AG_SCO_SHUTDOWN_E,
  // This event and the next report what happened to a link; the ones above are requests.
  BTA_AG_SCO_CONN_OPEN_E,
  BTA_AG_SCO_CONN_CLOSE_E,
  BTA_AG_SCO_NUM_EVT,
};
const char* bta_ag_sco_state_name(uint8_t state);

// Audio states of bta_ag_co_audio_state.
inline constexpr uint8_t BTA_AG_CO_AUD_STATE_OFF = 0;
// Reported in place of OFF when another block is waiting to take the audio, so a move can be told
// from an end.
inline constexpr uint8_t BTA_AG_CO_AUD_STATE_OFF_XFER = 1;
inline constexpr uint8_t BTA_AG_CO_AUD_STATE_ON = 2;
// Reported before the link exists: create_sco and conn_rsp send it ahead of their call to the
// device manager.
inline constexpr uint8_t BTA_AG_CO_AUD_STATE_SETUP = 3;

// Timer durations and sizes.
inline constexpr int32_t BTA_AG_RING_TOUT_MS = 4000;
inline constexpr uint32_t BTA_AG_DISC_BUF_SIZE = 1712;
inline constexpr uint16_t BTA_AG_MTU = 256;
// Lowest peer version for which create_sco tries eSCO. A peer_version of 0x0101 is below 0x0105
// and gets plain SCO, and so does a version still at 0.
inline constexpr uint16_t BTA_AG_VERSION_1_5 = 0x0105;
inline constexpr uint16_t BTA_AG_HSP_VERSION_1_2 = 0x0102;
inline constexpr uint16_t BTA_AG_HSP_VERSION_1_0 = 0x0100;
inline constexpr uint16_t BTA_AG_HFP_VERSION_1_1 = 0x0101;

// Service class UUIDs.
inline constexpr uint16_t UUID_SERVCLASS_HEADSET = 0x1108;
inline constexpr uint16_t UUID_SERVCLASS_HEADSET_AUDIO_GATEWAY = 0x1112;
inline constexpr uint16_t UUID_SERVCLASS_HF_HANDSFREE = 0x111E;
inline constexpr uint16_t UUID_SERVCLASS_AG_HANDSFREE = 0x111F;
inline constexpr uint16_t UUID_SERVCLASS_HEADSET_HS = 0x1131;
inline constexpr uint16_t UUID_SERVCLASS_GENERIC_AUDIO = 0x1203;
inline constexpr uint16_t ATTR_ID_NETWORK = 0x0301;
inline constexpr uint16_t ATTR_ID_REMOTE_AUDIO_VOLUME_CONTROL = 0x0302;
inline constexpr uint16_t ATTR_ID_SUPPORTED_FEATURES = 0x0311;

// ---------------------------------------------------------------- messages
struct tBTA_AG_API_ENABLE {
  // The header has to stay the first member of each message struct, because a message arrives as a
  // BT_HDR pointer and is cast to tBTA_AG_DATA.
  BT_HDR hdr;
  uint8_t parse_mode;
  tBTA_AG_CBACK p_cback;
};
struct tBTA_AG_API_REGISTER {
  BT_HDR hdr;
  // One name per profile index, with room for the terminating zero.
  char p_name[BTA_AG_NUM_IDX][BTA_SERVICE_NAME_LEN + 1];
  uint32_t services;
  uint8_t sec_mask;
  uint32_t features;
  uint8_t app_id;
};
struct tBTA_AG_API_OPEN {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  uint32_t services;
  uint8_t sec_mask;
};
struct tBTA_AG_API_RESULT {
  BT_HDR hdr;
  uint8_t result;
  tBTA_AG_RES_DATA data;
};
struct tBTA_AG_API_SETCODEC {
  BT_HDR hdr;
  uint16_t codec;
};
struct tBTA_AG_RFC {
  BT_HDR hdr;
  uint16_t port_handle;
};
struct tBTA_AG_DISC_RESULT {
  BT_HDR hdr;
  uint16_t status;
};
// 0x0512: the platform's text follows the header, zero-terminated.
struct tBTA_AG_CI_RX_WRITE {
  // No field stands for the text, so a sender must allocate the header plus the text and its
  // terminator.
  BT_HDR hdr;
};

// Gives one view per message type of the same buffer. The buffer can be shorter than the union,
// since bta_ag_post allocates just a BT_HDR, so an action may read only the member that belongs to
// its event.
union tBTA_AG_DATA {
  BT_HDR hdr;
  tBTA_AG_API_ENABLE api_enable;
  tBTA_AG_API_REGISTER api_register;
  tBTA_AG_API_OPEN api_open;
  tBTA_AG_API_RESULT api_result;
  tBTA_AG_API_SETCODEC api_setcodec;
  tBTA_AG_RFC rfc;
  tBTA_AG_DISC_RESULT disc_result;
  tBTA_AG_CI_RX_WRITE ci_rx_write;
};

// ---------------------------------------------------------------- control blocks
struct tBTA_AG_PROFILE {
  uint32_t sdp_handle;
  uint8_t scn;
};

// State of one service connection. It is cleared as raw bytes on allocation and release, so its
// members must be usable when zeroed. Its place in the array gives its handle, and its timer and
// the SCO block point to it, so it must stay where it is while in use.
struct tBTA_AG_SCB {
  char clip[BTA_AG_AT_MAX_LEN + 1];
  uint16_t serv_handle[BTA_AG_NUM_IDX];
  // Its p_cmd_buf is a GKI buffer that bta_ag_scb_dealloc frees.
  tBTA_AG_AT_CB at_cb;
  // The entry's type is the event posted at expiry, and param points back to this block.
  timer_list_ent act_timer;
  BD_ADDR peer_addr;
  // A GKI buffer owned by the block; bta_ag_scb_dealloc frees it if it is still set.
  sdp_discovery_db* p_disc_db;
  uint32_t reg_services;
  uint32_t open_services;
  uint16_t conn_handle;
  uint8_t serv_sec_mask;
  uint8_t cli_sec_mask;
  uint32_t features;
  uint16_t peer_features;
  uint16_t peer_version;
  uint16_t hsp_version;
  // Index of the block's listener or link, BTM_INVALID_SCO_INDEX when it has neither. create_sco
  // does nothing while an index is set.
  uint16_t sco_idx;
  uint8_t in_use;
  uint8_t dealloc;
  uint8_t clip_enabled;
  uint8_t ccwa_enabled;
  uint8_t cmer_enabled;
  uint8_t cmee_enabled;
  uint8_t inband_enabled;
  // Has to be set before audio is allowed: while it is 0, a peer's audio request is refused.
  uint8_t svc_conn;
  uint8_t state;
  uint8_t conn_service;
  uint8_t peer_scn;
  uint8_t app_id;
  uint8_t role;
  uint8_t post_sco;
  // Read with callsetup_ind when audio closes: the link's use is released if both are 0.
  uint8_t call_ind;
  uint8_t callsetup_ind;
  uint8_t callheld_ind;
  // Set while a failed eSCO attempt may be repeated as plain SCO; cleared once the repeat starts
  // or the link opens.
  uint8_t retry_with_sco_only;
  uint32_t bia_masked_out;
};

// One machine serves both service blocks, so a single block is current at a time and at most one
// more waits in p_xfer_scb.
struct tBTA_AG_SCO_CB {
  // Copy of the peer's request, kept because it is answered only after the old link has closed.
  tBTM_ESCO_CONN_REQ_EVT_DATA conn_data;
  // Block whose link is opening, open or closing. When it is null, a peer's request is accepted at
  // once rather than as a transfer.
  tBTA_AG_SCB* p_curr_scb;
  tBTA_AG_SCB* p_xfer_scb;
  // Index of the active link. remove_sco compares with it to leave a mere listener alone.
  uint16_t cur_idx;
  uint8_t state;
  // While set, params replaces the defaults for originated and accepted links alike.
  uint8_t param_updated;
  tBTM_ESCO_PARAMS params;
};

// Zeroed as a whole at enable, so eSCO parameters set earlier do not survive it.
struct tBTA_AG_CB {
  tBTA_AG_SCB scb[BTA_AG_NUM_SCB];
  tBTA_AG_PROFILE profile[BTA_AG_NUM_IDX];
  tBTA_AG_SCO_CB sco;
  tBTA_AG_CBACK p_cback;
  uint8_t parse_mode;
};

struct tBTA_AG_CFG {
  const char* cind_info;
  int32_t conn_tout;
  // Used by create_sco, OR-ed with 0x0300, unless params overrides it. Accepted requests take the
  // fixed sets in conn_rsp.
  uint16_t sco_pkt_types;
  const char* chld_val_ecc;
  const char* chld_val;
};

extern tBTA_AG_CB bta_ag_cb;
extern const tBTA_SYS_REG bta_ag_reg;
extern const tBTA_AG_CFG* p_bta_ag_cfg;
extern const tBTM_ESCO_PARAMS bta_ag_esco_params;
// This table and the next three are parallel: entry BTA_AG_HSP or BTA_AG_HFP of each describes the
// same profile.
extern const uint16_t bta_ag_uuid[BTA_AG_NUM_IDX];
extern const uint8_t bta_ag_sec_id[BTA_AG_NUM_IDX];
extern const uint8_t bta_ag_svc_id[BTA_AG_NUM_IDX];
extern const uint32_t bta_ag_svc_mask[BTA_AG_NUM_IDX];

// ---------------------------------------------------------------- main
BOOLEAN bta_ag_hdl_event(BT_HDR* p_msg);
void bta_ag_sm_execute(tBTA_AG_SCB* p_scb, uint16_t event, tBTA_AG_DATA* p_data);
uint16_t bta_ag_scb_to_idx(const tBTA_AG_SCB* p_scb);
tBTA_AG_SCB* bta_ag_scb_by_idx(uint16_t idx);
uint8_t bta_ag_service_to_idx(uint32_t services);
uint16_t bta_ag_idx_by_bdaddr(const BD_ADDR peer_addr);
BOOLEAN bta_ag_other_scb_open(const tBTA_AG_SCB* p_curr_scb);
tBTA_AG_SCB* bta_ag_get_other_idle_scb(const tBTA_AG_SCB* p_curr_scb);
void bta_ag_scb_dealloc(tBTA_AG_SCB* p_scb);
void bta_ag_timer_cback(timer_list_ent* p_tle);
// Posts a header-only (or header + u16) event for a block.
void bta_ag_post(uint16_t event, uint16_t handle);
// Calls the upper layer with the block's handle and app id in the record.
void bta_ag_report(tBTA_AG_SCB* p_scb, uint8_t event, tBTA_AG* p_data);

// ---------------------------------------------------------------- actions
void bta_ag_register(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_deregister(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_start_dereg(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_start_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_start_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_rfc_do_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_rfc_do_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_rfc_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_rfc_acp_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_rfc_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_rfc_fail(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_rfc_data(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_disc_int_res(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_disc_fail(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_disc_acp_res(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_free_db(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_sco_conn_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_sco_conn_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_sco_listen(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_sco_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_sco_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_sco_shutdown(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_post_sco_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_post_sco_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_svc_conn_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_result(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_setcodec(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_send_ring(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_ci_sco_data(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_ci_rx_data(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_rcvd_slc_ready(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);

// ---------------------------------------------------------------- SDP and RFCOMM
BOOLEAN bta_ag_add_record(uint16_t service_uuid, const char* p_service_name, uint8_t scn, uint32_t features,
                          uint32_t sdp_handle);
void bta_ag_create_records(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_del_records(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
BOOLEAN bta_ag_sdp_find_attr(tBTA_AG_SCB* p_scb, uint32_t service);
void bta_ag_do_disc(tBTA_AG_SCB* p_scb, uint32_t service);
void bta_ag_start_servers(tBTA_AG_SCB* p_scb, uint32_t services);
void bta_ag_close_servers(tBTA_AG_SCB* p_scb, uint32_t services);
BOOLEAN bta_ag_is_server_closed(const tBTA_AG_SCB* p_scb);
void bta_ag_setup_port(tBTA_AG_SCB* p_scb, uint16_t handle);

// ---------------------------------------------------------------- SCO
void bta_ag_sco_event(tBTA_AG_SCB* p_scb, uint8_t event);
BOOLEAN bta_ag_sco_is_open(const tBTA_AG_SCB* p_scb);
BOOLEAN bta_ag_sco_is_opening(const tBTA_AG_SCB* p_scb);
void bta_ag_sco_conn_cback(uint16_t sco_idx);
void bta_ag_sco_disc_cback(uint16_t sco_idx);
void bta_ag_esco_connreq_cback(uint8_t event, tBTM_ESCO_EVT_DATA* p_data);

// ---------------------------------------------------------------- AT commands and results
extern const tBTA_AG_AT_CMD bta_ag_hsp_cmd[];
extern const tBTA_AG_AT_CMD bta_ag_hfp_cmd[];
void bta_ag_at_hsp_cback(void* p_user, uint16_t cmd, uint8_t arg_type, char* p_arg, int16_t int_arg);
void bta_ag_at_hfp_cback(void* p_user, uint16_t cmd, uint8_t arg_type, char* p_arg, int16_t int_arg);
void bta_ag_at_err_cback(void* p_user, BOOLEAN unknown, char* p_arg);
void bta_ag_send_result(tBTA_AG_SCB* p_scb, uint8_t code, const char* p_arg, int16_t int_arg);
void bta_ag_send_ok(tBTA_AG_SCB* p_scb);
void bta_ag_send_error(tBTA_AG_SCB* p_scb, uint16_t errcode);
void bta_ag_send_ind(tBTA_AG_SCB* p_scb, uint16_t id, uint16_t value, BOOLEAN on_demand);
void bta_ag_send_call_inds(tBTA_AG_SCB* p_scb, uint8_t result);
BOOLEAN bta_ag_inband_enabled(const tBTA_AG_SCB* p_scb);
