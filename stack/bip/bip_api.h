// Imaging engine API: the four role handles, operation codes, the records
// the API carries, the callback, and the functions that post requests to the
// stack task. Every function runs on the caller's thread and only copies its
// arguments into a message; the work happens in the stack task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/bip/bip_xml.h"
#include "stack/gap/gap_api.h"

// Role handles: initiator (primary client), initiator's secondary server,
// responder's secondary client, responder (primary server).
inline constexpr uint8_t BIP_HDL_INITIATOR = 4, BIP_HDL_REF_SERVER = 5, BIP_HDL_REF_CLIENT = 6,
                         BIP_HDL_RESPONDER = 7;

// Results of the API functions.
inline constexpr uint8_t BIP_API_OK = 0, BIP_API_NO_BUF = 3, BIP_API_BAD_ARG = 4, BIP_API_BAD_HANDLE = 6;

// Operations: GET 1..9, PUT 0x80..0x86, 0x87 the server's accept of a PUT into a file.
enum : uint8_t {
  BIP_OP_GET_CAPS = 1, BIP_OP_GET_LIST, BIP_OP_GET_PROPS, BIP_OP_GET_IMG, BIP_OP_GET_THM, BIP_OP_GET_ATT,
  BIP_OP_GET_PARTIAL, BIP_OP_GET_MONITOR, BIP_OP_GET_STATUS,
  BIP_OP_PUT_IMG = 0x80, BIP_OP_PUT_THM, BIP_OP_PUT_ATT, BIP_OP_PUT_DISPLAY, BIP_OP_DEL_IMG, BIP_OP_START_PRINT,
  BIP_OP_START_ARCHIVE, BIP_OP_PUT_FILE, BIP_OP_ABORTED
};

// Function bits.
inline constexpr uint32_t BIP_FN_GET_CAPS = 0x1, BIP_FN_PUT_IMG = 0x2, BIP_FN_PUT_ATT = 0x4, BIP_FN_PUT_THM = 0x8,
                          BIP_FN_DISPLAY = 0x10, BIP_FN_GET_LIST = 0x20, BIP_FN_GET_PROPS = 0x40,
                          BIP_FN_GET_IMG = 0x80, BIP_FN_GET_THM = 0x100, BIP_FN_GET_ATT = 0x200,
                          BIP_FN_DEL_IMG = 0x400, BIP_FN_START_PRINT = 0x800, BIP_FN_GET_PARTIAL = 0x1000,
                          BIP_FN_START_ARCHIVE = 0x2000, BIP_FN_GET_MONITOR = 0x4000, BIP_FN_GET_STATUS = 0x10000;

// Services (1..6 on a responder, 7 and 8 the secondary services).
enum : uint8_t {
  BIP_SVC_PUSH = 1, BIP_SVC_PULL, BIP_SVC_PRINT, BIP_SVC_ARCHIVE, BIP_SVC_CAMERA, BIP_SVC_DISPLAY, BIP_SVC_REF_OBJ,
  BIP_SVC_ARCH_OBJ
};

inline constexpr size_t BIP_SERVICE_ID_SIZE = 16;

using bip_cback = void (*)(uint8_t event, void* p_data, uint8_t status);

// ---- records carried by the API ----
struct bip_list_req {  // client
  bip_hdl_filter filter;
  uint16_t nb_returned;
  uint16_t start_offset;
  uint8_t latest;
};
struct bip_list_srv_req {
  uint16_t nb_returned;
  uint16_t start_offset;
  uint8_t latest;
  bip_hdl_filter filter;
};
struct bip_list_answer {
  uint16_t num_entries;
  bip_hdl_filter filter;
  bip_list_entry* p_entries;
};
struct bip_list_rsp {
  uint16_t nb_returned;
  bip_hdl_filter filter;
  bip_img_list list;
};
struct bip_img_req {
  bip_img_desc* p_desc;
  char handle[BIP_IMG_HDL_SIZE];
  char local_name[BIP_NAME_SIZE];
};
struct bip_img_srv_req {
  char handle[BIP_IMG_HDL_SIZE];
  bip_img_desc* p_desc;
};
struct bip_thm_req {
  char handle[BIP_IMG_HDL_SIZE];
  char local_name[BIP_NAME_SIZE];
};
struct bip_att_req {
  char handle[BIP_IMG_HDL_SIZE];
  char att_name[BIP_NAME_SIZE];
  char local_name[BIP_NAME_SIZE];
};
struct bip_att_srv_req {
  char handle[BIP_IMG_HDL_SIZE];
  char att_name[BIP_NAME_SIZE];
};
struct bip_partial_req {
  uint32_t length;
  uint32_t offset;
  char img_name[BIP_NAME_SIZE];
  char local_name[BIP_NAME_SIZE];
};
struct bip_partial_srv_req {
  char img_name[BIP_NAME_SIZE];
  uint32_t length;
  uint32_t offset;
  uint32_t sent;
};
struct bip_monitor_req {
  uint8_t store;
  char local_name[BIP_NAME_SIZE];
};
struct bip_file_answer {
  char local_name[BIP_NAME_SIZE];
  uint8_t rsp_code;
};
struct bip_monitor_answer {
  char* p_handle;
  char local_name[BIP_NAME_SIZE];
  uint8_t rsp_code;
};
struct bip_props_answer {
  bip_img_props props;
  uint8_t rsp_code;
};
struct bip_img_rsp_len {
  uint32_t length;
};
struct bip_partial_rsp {
  uint32_t length;
  uint32_t total_size;
  uint8_t end_flag;
};
struct bip_put_img_req {
  bip_img_desc desc;
  char obj_name[BIP_NAME_SIZE];
  char local_name[BIP_NAME_SIZE];
};
struct bip_put_img_srv_req {
  char name[BIP_NAME_SIZE];
  bip_img_desc desc;
};
struct bip_put_thm_req {
  char local_name[BIP_NAME_SIZE];
  char handle[BIP_IMG_HDL_SIZE];
};
struct bip_put_att_req {
  char local_name[BIP_NAME_SIZE];
  bip_att_desc desc;
  char handle[BIP_IMG_HDL_SIZE];
};
struct bip_put_att_srv_req {
  char handle[BIP_IMG_HDL_SIZE];
  bip_att_desc desc;
};
struct bip_display_req {
  char* p_handle;
  uint8_t param;  // 1..4
};
struct bip_print_req {
  uint8_t service_id[BIP_SERVICE_ID_SIZE];
  char dpof_name[BIP_NAME_SIZE];
};
struct bip_service_id {
  uint8_t id[BIP_SERVICE_ID_SIZE + 1];
};
struct bip_hdl_code {
  char handle[BIP_IMG_HDL_SIZE];
  uint8_t rsp_code;
};
struct bip_code {
  uint8_t rsp_code;
};
struct bip_img_hdl {
  char handle[BIP_IMG_HDL_SIZE];
};
struct bip_store_flag {
  uint8_t store;
};
// Delivered with a client's PUT-finished event.
struct bip_put_result {
  char* p_handle;  // the image handle the responder returned, null when none
  uint8_t rsp_code;
};
struct bip_auth_rec {
  uint8_t* p_password;
  uint8_t* p_userid;
  uint8_t password_len;
  uint8_t userid_len;
};

// Start records.
// Result of the initiator's or the secondary client's service search
// (event 6): the service class found, its functions and channel; for an
// imaging responder (0x111B) its capabilities, features, capacity and
// profile version, for a referenced- or archived-objects server its
// service id.
struct bip_sdp_result {
  uint16_t uuid;
  uint32_t functions;
  uint8_t scn;
  uint8_t capabilities;
  uint16_t features;
  uint8_t capacity[8];
  uint16_t version;
  uint8_t service_id[BIP_SERVICE_ID_SIZE];
};
struct bip_ip_start_rec {
  uint8_t service;
  bip_cback p_cback;
  BD_ADDR peer;
  uint8_t sec_mask;
  uint8_t scn;  // 0: found by SDP
  uint8_t app_id;
};
struct bip_ref_srv_rec {
  uint32_t functions;
  uint8_t scn;
  uint8_t service_id[BIP_SERVICE_ID_SIZE];
  char service_name[32];
  bip_cback p_cback;
  uint8_t service;  // 7 or 8
  uint8_t sec_mask;
  uint8_t app_id;
};
struct bip_rp_start_rec {
  bip_cback p_cback;
  gap_cod_fields cod;  // class of device to set (with cod_cmd; 0 sets none)
  uint8_t cod_cmd;
  uint32_t functions;
  uint8_t scn;
  uint8_t capabilities;
  uint16_t features;
  uint8_t capacity[8];
  char service_name[32];
  uint8_t sec_mask;
  uint8_t authenticate;
  uint8_t app_id;
};
struct bip_ref_con_rec {
  bip_cback p_cback;
  uint8_t service;  // 7 or 8
  uint8_t service_id[BIP_SERVICE_ID_SIZE];
  uint8_t sec_mask;
  uint8_t app_id;
};

// File call-outs used by every role.
using bip_fs_open = void (*)(const char* p_path, uint16_t oflags, uint16_t perm, uint16_t evt, uint8_t app_id);
using bip_fs_close = void (*)(int32_t fd, uint8_t app_id);
using bip_fs_read = void (*)(int32_t fd, uint8_t* p_buf, uint16_t size, uint16_t evt, uint8_t app_id);
using bip_fs_write = void (*)(int32_t fd, const uint8_t* p_buf, uint16_t size, uint16_t evt, uint8_t app_id);
using bip_fs_seek = void (*)(int32_t fd, int32_t offset, int16_t origin, uint8_t app_id);

void BIP_Init();
uint8_t BIP_SetTraceLevel(uint8_t level);
void BIP_SetFsCbacks(bip_fs_open p_open, bip_fs_close p_close, bip_fs_read p_read, bip_fs_write p_write,
                     bip_fs_seek p_seek);
uint8_t BIP_StartInitiator(const bip_ip_start_rec* p_rec);
uint8_t BIP_StopInitiator();
uint8_t BIP_StartRefService(const bip_ref_srv_rec* p_rec);
uint8_t BIP_StopRefService();
uint8_t BIP_StartResponder(const bip_rp_start_rec* p_rec);
uint8_t BIP_StopResponder();
uint8_t BIP_Close(uint8_t handle);
uint8_t BIP_ConRefService(const bip_ref_con_rec* p_rec);
uint8_t BIP_DisconRefService();
uint8_t BIP_Auth(uint8_t handle, const bip_auth_rec* p_auth);
uint8_t BIP_GetRequest(uint8_t handle, uint8_t op, const void* p_rec);
uint8_t BIP_PutRequest(uint8_t handle, uint8_t op, const void* p_rec);
uint8_t BIP_GetResponse(uint8_t handle, uint8_t op, const void* p_rec);
uint8_t BIP_PutResponse(uint8_t handle, uint8_t op, const void* p_rec);
uint8_t BIP_AbortRequest(uint8_t handle);
uint8_t BIP_CheckService(uint8_t handle);
