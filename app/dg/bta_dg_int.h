// Data-gateway module internals: the control block, the message records and
// the state machine. Stack task only.
#pragma once

#include <cstdint>

#include "app/dg/bta_dg_api.h"
#include "app/sys/bta_sys.h"
#include "stack/sdp/sdp_api.h"

// State-machine events (low byte of the message event).
enum : uint16_t {
  // The order matters. Counting from 0, the events up to BTA_DG_DISC_FAIL_EVT have offsets 0 to
  // 17, and the disable, enable and port events follow at 18 to 20.
  BTA_DG_API_CLOSE_EVT = BTA_SYS_EVT_START(BTA_ID_DG),
  BTA_DG_API_SHUTDOWN_EVT,
  BTA_DG_API_LISTEN_EVT,
  BTA_DG_API_OPEN_EVT,
  BTA_DG_CI_TX_READY_EVT,
  BTA_DG_CI_RX_READY_EVT,
  BTA_DG_CI_TX_FLOW_EVT,
  BTA_DG_CI_RX_WRITEBUF_EVT,
  BTA_DG_CI_CONTROL_EVT,
  BTA_DG_RFC_OPEN_EVT,
  BTA_DG_RFC_CLOSE_EVT,
  BTA_DG_RFC_TX_EMPTY_EVT,
  BTA_DG_RFC_DATA_EVT,
  BTA_DG_RFC_FLOW_EVT,
  BTA_DG_RFC_SIG_EVT,
  // layer_specific holds a DG handle here, while the RFC and call-in events carry a port handle.
  BTA_DG_SDP_RESULT_EVT,
  BTA_DG_DISC_OK_EVT,
  BTA_DG_DISC_FAIL_EVT,
  BTA_DG_API_DISABLE_EVT,
  BTA_DG_API_ENABLE_EVT,
  BTA_DG_RFC_PORT_EVT,
};
// Has to equal the offset of BTA_DG_API_DISABLE_EVT. An event added for the state machine goes
// before that one, and this count goes up with it.
inline constexpr uint8_t BTA_DG_NUM_SM_EVTS = 18;  // events handled by the state machine

// States.
inline constexpr uint8_t BTA_DG_INIT_ST = 0;
inline constexpr uint8_t BTA_DG_OPENING_ST = 1;
inline constexpr uint8_t BTA_DG_OPEN_ST = 2;
inline constexpr uint8_t BTA_DG_CLOSING_ST = 3;

// Client discovery buffer: the requested name, then the SDP database (kept
// on the alignment of the database's pointer member).
inline constexpr uint16_t BTA_DG_DISC_NAME_LEN = 36;
// Size in bytes of the whole db array, as handed to SDP_InitDiscoveryDb.
inline constexpr uint16_t BTA_DG_DISC_DB_SIZE = 414;
// Allocated for one search in bta_dg_do_disc and released by bta_dg_free_db. The code casts db to
// sdp_discovery_db, hence the alignment: if that type needs 8 bytes, db starts at offset 40 and
// not 36.
struct tBTA_DG_DISC {
  char name[BTA_DG_DISC_NAME_LEN];
  alignas(sdp_discovery_db) uint8_t db[BTA_DG_DISC_DB_SIZE];
};

// Port events the module asks for.
inline constexpr uint32_t BTA_DG_PORT_EV_MASK = 0x30D1D;

// The header comes first in this and the other records, so that a message can be read as a plain
// BT_HDR until its event is known.
struct tBTA_DG_API_ENABLE {
  BT_HDR hdr;
  tBTA_DG_CBACK p_cback;
};
struct tBTA_DG_API_LISTEN {  // listen and open
  BT_HDR hdr;
  char name[BTA_DG_SERVICE_NAME_LEN + 1];
  // Filled only by BTA_DgOpen; a listen request leaves it zero.
  BD_ADDR bd_addr;
  uint8_t service;
  uint8_t sec_mask;
  uint8_t app_id;
};
using tBTA_DG_API_OPEN = tBTA_DG_API_LISTEN;
struct tBTA_DG_CI_TX_FLOW {
  BT_HDR hdr;
  uint8_t enable;
};
struct tBTA_DG_CI_CONTROL {
  BT_HDR hdr;
  uint8_t signals;
  uint8_t values;
};
struct tBTA_DG_SDP_RESULT {
  BT_HDR hdr;
  uint16_t status;
};
struct tBTA_DG_RFC_EVT {  // port events: the RFCOMM event mask
  BT_HDR hdr;
  // The event mask for port events, 0 for an open, and the management callback's code for a close
  // that was queued.
  uint32_t code;
};

// One view for all messages. Only the member that matches hdr.event may be read, since each
// message was allocated at the size of its own record.
union tBTA_DG_DATA {
  BT_HDR hdr;
  tBTA_DG_API_ENABLE api_enable;
  tBTA_DG_API_LISTEN api_listen;
  tBTA_DG_API_OPEN api_open;
  tBTA_DG_CI_TX_FLOW ci_tx_flow;
  tBTA_DG_CI_CONTROL ci_control;
  tBTA_DG_SDP_RESULT sdp_result;
  tBTA_DG_RFC_EVT rfc;
};

// One server or one client connection. Its position in bta_dg_cb.scb determines the DG handle that
// the application sees.
struct tBTA_DG_SCB {
  char name[BTA_DG_SERVICE_NAME_LEN + 1];
  BD_ADDR bd_addr;
  // Null except between the start of a search and bta_dg_free_db.
  tBTA_DG_DISC* p_disc;  // client discovery buffer
  // 0 when there is no record. Several server blocks may hold the same value.
  uint32_t sdp_handle;
  // 0 when there is no port. Otherwise it is within 1..BTA_DG_PORT_MAP_SIZE once arm_port has
  // accepted it.
  uint16_t port_handle;
  uint16_t mtu;
  uint8_t service;
  uint8_t sec_mask;
  // 1 while the peer accepts data, as last reported by RFCOMM.
  uint8_t peer_flow;
  // 1 while the platform accepts data, as last set by bta_dg_ci_tx_flow.
  uint8_t local_flow;
  uint8_t in_use;
  // Tells bta_dg_rfc_close to free the block instead of listening again.
  uint8_t dealloc;
  uint8_t is_server;
  uint8_t state;
  uint8_t app_id;
  uint8_t scn;
  // The answer of bta_dg_co_init; test it through BTA_DG_RX_MASK or BTA_DG_TX_MASK, as it holds
  // both directions.
  uint8_t data_path;
  uint8_t open_posted;  // the port's open waits in the mailbox
};

// The module's shared state. It has no lock, which is why other threads may reach it only by
// posting messages.
struct tBTA_DG_CB {
  tBTA_DG_SCB scb[BTA_DG_NUM_CONN];
  uint8_t port_map[BTA_DG_PORT_MAP_SIZE];  // DG handle of port handle i + 1
  tBTA_DG_CBACK p_cback;
};

extern tBTA_DG_CB bta_dg_cb;

// Per-service tables, indexed by service - 1.
extern const uint16_t bta_dg_uuid[BTA_DG_NUM_SERVICES];
extern const uint8_t bta_dg_sec_id[BTA_DG_NUM_SERVICES];
struct tBTA_DG_CFG {
  uint16_t mtu[BTA_DG_NUM_SERVICES];
};
extern const tBTA_DG_CFG* p_bta_dg_cfg;
// Entries 0 to 3 clear a line and entries 4 to 7 set it, each half in the bit order of the
// BTA_DG_* modem signals.
extern const uint8_t bta_dg_sig[8];

BOOLEAN bta_dg_hdl_event(BT_HDR* p_msg);
// Can be entered again from inside an action, as bta_dg_disc_result does, so an action should not
// rely on the block's state after such a call.
void bta_dg_sm_execute(tBTA_DG_SCB* p_scb, uint16_t event, tBTA_DG_DATA* p_data);
tBTA_DG_SCB* bta_dg_scb_by_port(uint16_t port_handle);
void bta_dg_mgmt_cback(uint32_t code, uint16_t port_handle);
// The result is 1-based: it is used minus 1 as a table index and stored as is in port_map.
uint16_t bta_dg_scb_to_idx(const tBTA_DG_SCB* p_scb);
void bta_dg_scb_dealloc(tBTA_DG_SCB* p_scb);

// Actions.
using tBTA_DG_ACTION = void (*)(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_del_record(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_shutdown(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_close(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_set_dealloc(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_rx_path(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_tx_path(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_fc_state(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_writebuf(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_control(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_rfc_control(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_rfc_open(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_rfc_close(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_dealloc(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_disc_result(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_do_disc(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
// Needs service, bd_addr and sec_mask from bta_dg_do_disc and scn from bta_dg_disc_result, so it
// can only follow a successful search.
void bta_dg_open(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_free_db(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_setup_server(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
