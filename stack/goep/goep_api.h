// GOEP helpers for the object-exchange profiles (GOEP 1.1): the SDP record of
// an OBEX service, posting of prepared messages to the stack task, and the
// file-system reply messages.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

enum goep_status : uint8_t {
  GOEP_SUCCESS = 0,
  GOEP_ERROR = 1,
  GOEP_RESOURCES = 2,
  GOEP_INVALID_PARAM = 3,
};

void GOEP_Init();
uint8_t GOEP_SetTraceLevel(uint8_t new_level);
const char* GOEP_ErrorName(uint8_t status);

goep_status GOEP_Register(const char* p_name, uint32_t* p_sdp_handle, uint8_t scn, uint8_t num_srvc_class,
                          const uint16_t* p_service_class, uint16_t profile_id, uint16_t version);
goep_status GOEP_Register2(const char* p_name, uint32_t* p_sdp_handle, uint16_t psm, uint8_t num_srvc_class,
                           const uint16_t* p_service_class, uint16_t profile_id, uint16_t version);
goep_status GOEP_AddProtoLists(uint32_t sdp_handle, uint8_t scn);

// Registers the security requirement of an OBEX service on an RFCOMM
// channel with the device manager (the name cut to 21 characters); true
// when the device manager took it.
bool GOEP_SetSecurityLevel(bool is_originator, const char* p_name, uint8_t service_id, uint8_t sec_level,
                           uint8_t scn);

void GOEP_SendMsg(void* p_msg);
void GOEP_FreeBuf(void** pp_buf);

// File-system reply messages: kernel buffers whose event is the caller's
// event code, the fields after the header.
struct goep_open_rsp_msg {
  BT_HDR hdr;
  uint32_t fd;
  uint16_t status;
  uint32_t file_size;
};
struct goep_read_rsp_msg {
  BT_HDR hdr;
  uint32_t fd;
  uint16_t status;
  uint16_t num_read;
};
struct goep_write_rsp_msg {
  BT_HDR hdr;
  uint32_t fd;
  uint16_t status;
};
struct goep_dirent_rsp_msg {
  BT_HDR hdr;
  uint16_t status;
};
void GOEP_OpenRsp(uint32_t fd, uint16_t status, uint32_t file_size, uint16_t event);
void GOEP_ReadRsp(uint32_t fd, uint16_t status, uint16_t num_read, uint16_t event);
void GOEP_WriteRsp(uint32_t fd, uint16_t status, uint16_t event);
void GOEP_DirentryRsp(uint16_t status, uint16_t event);
