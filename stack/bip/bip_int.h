// Imaging engine internals: the control block with its four role blocks,
// the message format and commands, and the operation tables.
#pragma once

#include <array>

#include "kernel/bt_types.h"
#include "stack/bip/bip_api.h"
#include "stack/obex/obx_api.h"

void BIP_Init();
// Message of class 0x6300; the stack task frees it afterwards.
void bip_proc_btu_event(BT_HDR* p_msg);

inline constexpr uint16_t BIP_MSG_CLASS = 0x6300;
// Commands (low 5 bits of the event); the role block is bits 6-7.
enum : uint8_t {
  BIP_CI_OPEN = 1, BIP_CI_READ, BIP_CI_WRITE, BIP_OBX_CONN, BIP_OBX_PSWD, BIP_OBX_CLOSE, BIP_OBX_EVT,
  BIP_CLOSE_CMPL, BIP_API_START, BIP_API_STOP, BIP_API_AUTH, BIP_API_GET, BIP_API_PUT, BIP_API_ABORT,
  BIP_SND_ABORT, BIP_SDP_RESULT
};
inline constexpr uint8_t BIP_CMD_MASK = 0x1F;
inline uint8_t bip_msg_block(uint16_t event) { return static_cast<uint8_t>((event >> 6) & 0x3); }
inline uint8_t bip_msg_cmd(uint16_t event) { return static_cast<uint8_t>(event & BIP_CMD_MASK); }

// Role blocks (handle - 4).
inline constexpr uint8_t BIP_BLK_INITIATOR = 0, BIP_BLK_REF_SERVER = 1, BIP_BLK_REF_CLIENT = 2,
                         BIP_BLK_RESPONDER = 3;

struct bip_msg {
  BT_HDR hdr;  // event; len = size of this head; layer_specific = operation of API_GET / API_PUT
  void* p_data;
  obx_handle obx_hdl;
  obx_evt_param param;
  obx_pkt* p_pkt;
  uint8_t obx_event;
  uint8_t rsp_code;
};

// Operation flags of a client block.
inline constexpr uint8_t BIP_CF_W4_RSP = 0x80, BIP_CF_W4_CI = 0x40, BIP_CF_ABORT = 0x20, BIP_CF_FILE = 0x02,
                         BIP_CF_FIRST = 0x01;
// Operation flags of a server block.
inline constexpr uint8_t BIP_SF_W4_CI = 0x40, BIP_SF_STOP = 0x20, BIP_SF_FINAL = 0x10, BIP_SF_FILE = 0x02;

struct bip_xp_state;

struct bip_cblk {  // client layout (role blocks 0 and 2)
  bip_cback p_cback;
  bip_xp_state* p_xp;
  char* p_name;
  obx_pkt* p_pkt;
  uint8_t* p_body;
  uint16_t body_room;
  uint8_t handle;
  obx_handle obx_hdl;
  uint8_t b_op;
  uint8_t state;
  int32_t fd;
  uint32_t functions;
  uint16_t evt_base;
  uint8_t service;
  BD_ADDR peer;
  uint8_t sec_mask;
  uint8_t last_rsp;
  uint8_t flags;
  uint8_t rsp_evt;
  uint8_t app_id;
  uint8_t scn;
  void* p_rsp_buf;  // record of the response being parsed
};

struct bip_sblk {  // server layout (role blocks 1 and 3)
  bip_cback p_cback;
  void* p_req;  // parser state, or the kept request / body continuation
  char* p_name;
  obx_pkt* p_pkt;
  uint8_t* p_body;
  uint16_t body_room;
  uint8_t handle;
  obx_handle obx_hdl;
  uint8_t b_op;
  uint8_t state;
  int32_t fd;
  uint32_t functions;
  uint32_t sdp_handle;
  uint16_t evt_base;
  uint8_t service;
  uint8_t flags;
  uint8_t app_id;
  uint8_t req_evt;
  uint8_t scn;
};

struct bip_cb_t {
  bip_fs_open p_open;
  bip_fs_close p_close;
  bip_fs_read p_read;
  bip_fs_write p_write;
  bip_fs_seek p_seek;
  bip_cblk blk0;
  bip_sblk blk1;
  bip_sblk blk3;
  bip_cblk blk2;
  uint8_t ref_service_id[BIP_SERVICE_ID_SIZE];
  uint8_t sec_status;  // 0 none, 1 secondary connection expected or running, 2 ended
  uint16_t rsp_features;
  uint32_t rsp_functions;
  void* p_sdp_db;
  uint16_t sdp_uuid;
};
extern bip_cb_t bip_cb;

// Rows of the operation tables.
struct bip_get_op {
  const char* type;
  uint32_t bit;
  uint16_t cl_req_size;   // record a client's request carries (0 none)
  uint16_t sr_ans_size;   // record a server's answer carries
  uint8_t cl_evt[2];      // response events for blocks 0 and 2 (255 not allowed)
  uint8_t sr_evt[2];      // request events for blocks 1 and 3
};
struct bip_put_op {
  const char* type;
  uint32_t bit;
  uint16_t cl_req_size;
  uint16_t sr_ans_size;
  uint8_t sr_evt;
};
extern const bip_get_op bip_get_op_array[];
extern const bip_put_op bip_put_op_array[];

struct bip_target {
  uint8_t uuid[16];
  uint16_t features;
  uint32_t functions;
};
// Services 1..8 at index 1..8 (index 0 unused).
extern const bip_target bip_target_servers[9];

// The role block's service and functions, as the API reads them.
uint32_t bip_permitted_functions(uint8_t handle);
// Handle and application id of a role block by number.
void bip_post(uint8_t block, uint8_t cmd, uint16_t layer_specific, const void* p_rec, uint16_t rec_len);
// Sends a message to the stack task, where the role blocks' machines run
// (the OBEX callbacks' messages).
void bip_send_to_btu(void* p_msg);
