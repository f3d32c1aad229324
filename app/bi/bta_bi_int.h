// Imaging modules internals: the client's and the server halves' control
// blocks, their messages, the actions of both machines, the helpers their
// frames and actions share, and the file bridges both give the engine.
#pragma once

#include <cstdint>

#include "app/bi/bta_bic_api.h"
#include "app/bi/bta_bis_api.h"
#include "app/sys/bta_sys.h"

// Events of module 13: the client (0x0D00..0x0D0A) and, with bit 0x10, the
// secondary server (0x0D10..0x0D19).
enum : uint16_t {
  BTA_BIC_API_REG_EVT = 0x0D00,
  BTA_BIC_API_DEREG_EVT,
  BTA_BIC_CI_WRITE_EVT,
  BTA_BIC_CI_READ_EVT,
  BTA_BIC_CI_OPEN_EVT,
  BTA_BIC_API_REQ_EVT,
  BTA_BIC_API_CLOSE_EVT,
  BTA_BIC_BI_EVT,
  BTA_BIC_CONN_EVT,
  BTA_BIC_CLOSED_EVT,
  BTA_BIC_GET_READY_EVT,
};
inline constexpr uint16_t BTA_BIS_SEC_BASE = 0x0D10;
// Events of module 15, the responder half: 0x0F00 starts it, the others are
// relative to this base as for the secondary half.
inline constexpr uint16_t BTA_BIS_RP_BASE = 0x0F00;
inline constexpr uint16_t BTA_BIS_API_START_RP_EVT = BTA_BIS_RP_BASE;
// Relative to a server half's base.
enum : uint8_t {
  BTA_BIS_CI_WRITE = 1,
  BTA_BIS_CI_READ,
  BTA_BIS_CI_OPEN,
  BTA_BIS_DISABLE,
  BTA_BIS_CLOSE,
  BTA_BIS_RSP,
  BTA_BIS_BI_EVT,
  BTA_BIS_CONNECTED,
  BTA_BIS_LISTEN,
};

// Service classes of the server halves (Bluetooth Assigned Numbers).
inline constexpr uint16_t BTA_BIS_UUID_IMAGING = 0x111B, BTA_BIS_UUID_ARCHIVED = 0x111C,
                          BTA_BIS_UUID_REFERENCED = 0x111D;
// No user event: of a client GET, of a server engine event.
inline constexpr uint8_t BTA_BIC_NO_USER_EVT = 0xFF, BTA_BIS_NO_USER_EVT = 127;

// Engine events the imaging server module tells the client about.
inline constexpr uint8_t BTA_BIC_SEC_STARTED = 18, BTA_BIC_SEC_GONE = 19;

// States of the client.
inline constexpr uint8_t BTA_BIC_IDLE = 1, BTA_BIC_W4_CONN = 2, BTA_BIC_CONNECTED = 3, BTA_BIC_CLOSING = 4;
// Secondary-server status held by the client.
inline constexpr uint8_t BTA_BIC_SEC_NONE = 0, BTA_BIC_SEC_STARTING = 1, BTA_BIC_SEC_FAILED = 2,
                         BTA_BIC_SEC_RUNNING = 3;

// The engine's request record carried by a request message: the
// authentication answer or any of the engine's client request records.
inline constexpr uint16_t BTA_BIC_REQ_REC_SIZE = 700;

struct tBTA_BIC_API_REG {
  BT_HDR hdr;
  bta_bic_cback p_cback;
  uint8_t app_id;
};
struct tBTA_BIC_API_DEREG {
  BT_HDR hdr;
  uint8_t handle;
};
struct tBTA_BIC_API_CLOSE {
  BT_HDR hdr;
  uint8_t handle;
};
struct tBTA_BIC_AUTH {
  uint8_t password[16];
  uint8_t password_len;
  uint8_t userid[30];
  uint8_t userid_len;
};
struct tBTA_BIC_API_REQ {
  BT_HDR hdr;
  bta_bis_cback p_ref_cback;  // printing: the user of the secondary server
  uint8_t handle;
  uint8_t kind;  // 0: an operation on the open connection, else the service to open
  uint8_t scn;
  uint8_t op;  // bip op; 0 with kind 0 = abort
  uint8_t sec_mask;
  BD_ADDR bd_addr;
  alignas(8) uint8_t rec[BTA_BIC_REQ_REC_SIZE];
};
// An engine event copied with its record (and the arrays it points to).
inline constexpr uint16_t BTA_BI_EVT_DATA_SIZE = 1600;
struct tBTA_BI_EVT_MSG {
  BT_HDR hdr;
  uint8_t bi_event;
  uint8_t status;
  uint8_t handle;
  uint8_t user_evt;  // server half: the user event, 127 none
  uint8_t has_data;
  alignas(8) uint8_t data[BTA_BI_EVT_DATA_SIZE];
};

struct tBTA_BIC_USER {
  bta_bic_cback p_cback;
  uint8_t app_id;
};

struct tBTA_BIC_CB {
  tBTA_BIC_USER users[BTA_BIC_MAX_USERS];
  tBTA_BIC_USER* p_active;
  void* p_evt_rec;    // event record of the GET in progress
  void* p_extra_rec;  // its response record (XML results)
  uint32_t xfer_size;
  uint16_t bi_evt;  // engine event of the outstanding file call
  uint8_t service;
  uint8_t op;
  uint8_t bi_handle;
  uint8_t state;
  uint8_t remove_user;  // index + 1 of a user to remove after the close
  uint8_t sec_mask;
  uint8_t service_id[BIP_SERVICE_ID_SIZE];
  uint8_t reason;
  uint8_t user_evt;
  uint8_t sec_status;
  tBTA_BIC_API_REQ pending;  // the request that waits for the secondary server
  uint8_t has_pending;
};
extern tBTA_BIC_CB bta_bic_cb;

// A server half.
struct tBTA_BIS_HALF {
  bta_bis_cback p_cback;
  uint32_t xfer_len;
  uint16_t base;
  uint16_t bi_evt;
  uint16_t service_flags;
  uint8_t bi_handle;
  uint8_t state;  // 0 stopped, 1 LISTEN, 2 CONNECTED
  uint8_t scn;
  uint8_t app_id;
  uint8_t own_scn;  // the SCN was allocated by the module (freed at disable)
};
inline constexpr uint8_t BTA_BIS_STOPPED = 0, BTA_BIS_ST_LISTEN = 1, BTA_BIS_ST_CONNECTED = 2;
struct tBTA_BIS_CB {
  tBTA_BIS_HALF sec;
  tBTA_BIS_HALF rp;
};
extern tBTA_BIS_CB bta_bis_cb;

// The answer of a server half's user (base + 6).
struct tBTA_BIS_API_RSP {
  BT_HDR hdr;
  uint8_t kind;
  uint8_t op;
  bip_file_answer answer;
};

// The start message of the responder half (0x0F00).
struct tBTA_BIS_API_START_RP {
  BT_HDR hdr;
  bta_bis_cback p_cback;
  bip_rp_start_rec rec;
  uint8_t app_id;
};

// Configuration (bta_bi_cfg).
struct tBTA_BI_CFG {
  const bip_img_caps* p_sec_caps;  // answered by the secondary server
  const bip_img_caps* p_rp_caps;   // answered by the responder half
  const uint8_t* p_ref_service_id;
  const uint8_t* p_arch_service_id;
};
extern const tBTA_BI_CFG* const p_bta_bi_cfg;

BOOLEAN bta_bic_hdl_event(BT_HDR* p_msg);
void bta_bic_ip_cback(uint8_t event, void* p_data, uint8_t status);
// The client's machine (bta_bic_main.cpp) and its actions (bta_bic_act.cpp).
void bta_bic_sm_execute(uint16_t event, BT_HDR* p_msg);
// Gives an event to the user that holds the connection.
void bta_bic_report(uint8_t event, void* p_data);
// Frees the arrays an XML result record holds (events 8, 9, 10).
void bta_bic_free_xml_arrays(uint8_t event, void* p_rec);
void act_start_client(BT_HDR* p_msg);
void act_auth_rsp(BT_HDR* p_msg);
void act_stop_client(BT_HDR* p_msg);
void act_wc_bi_evt(BT_HDR* p_msg);
void act_connected(BT_HDR* p_msg);
void act_snd_req(BT_HDR* p_msg);
void act_con_bi_evt(BT_HDR* p_msg);
void act_con_close(BT_HDR* p_msg);
void act_cl_bi_evt(BT_HDR* p_msg);
void act_cl_close(BT_HDR* p_msg);

// Imaging server module: the secondary half, started by the client.
void bta_bis_start_is(tBTA_BIC_CB* p_bic, bta_bis_cback p_cback);
void bta_bis_int_event(tBTA_BIS_HALF* p_half, BT_HDR* p_msg);
// Handler of module 15 (the responder half).
BOOLEAN bta_bis_hdl_event(BT_HDR* p_msg);
// Stops the secondary half (its disable event).
void bta_bis_stop_is();
// A half's machine (bta_bis_main.cpp) and its actions (bta_bis_act.cpp).
void bta_bis_sm_execute(tBTA_BIS_HALF* h, uint8_t rel, BT_HDR* p_msg);
// Gives an event to a half's user.
void bta_bis_report(tBTA_BIS_HALF* h, uint8_t event, void* p_data);
// Frees what a started responder half holds (its channel, its UUID).
void bta_bis_rp_release(tBTA_BIS_HALF* h);
void act_disable(tBTA_BIS_HALF* h, BT_HDR* p_msg);
void act_con_close(tBTA_BIS_HALF* h, BT_HDR* p_msg);
void act_con_rsp(tBTA_BIS_HALF* h, BT_HDR* p_msg);
void act_ls_bi_evt(tBTA_BIS_HALF* h, BT_HDR* p_msg);
void act_con_bi_evt(tBTA_BIS_HALF* h, BT_HDR* p_msg);

// File bridges given to the engine for every role.
void bta_bi_open(const char* p_path, uint16_t oflags, uint16_t size, uint16_t evt, uint8_t app_id);
void bta_bi_close(int32_t fd, uint8_t app_id);
void bta_bi_read(int32_t fd, uint8_t* p_buf, uint16_t size, uint16_t evt, uint8_t app_id);
void bta_bi_write(int32_t fd, const uint8_t* p_buf, uint16_t size, uint16_t evt, uint8_t app_id);
void bta_bi_seek(int32_t fd, int32_t offset, int16_t origin, uint8_t app_id);

// Deep copy of an engine record into dst (room bytes): arrays the record
// points to follow it and the pointers are redirected. Returns false when
// it does not fit.
bool bta_bi_copy_rec(uint8_t kind, const void* p_src, uint8_t* p_dst, uint16_t room);
