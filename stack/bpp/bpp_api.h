// Public API of the printing engine (Basic Printing Profile v1.2): the
// sender role, which prints to a printer over a job channel and a status
// channel and serves the objects its documents refer to, and the printer
// role. Every
// function except BPP_Init and BPP_SetTraceLevel only builds a message and
// posts it to the stack task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/bpp/bpp_soap.h"

// Channels.
inline constexpr uint8_t BPP_JOB_CHANNEL = 1;
inline constexpr uint8_t BPP_STATUS_CHANNEL = 2;
inline constexpr uint8_t BPP_OBJECT_CHANNEL = 3;
inline constexpr uint8_t BPP_ROLE_HANDLE = 4;  // the role as a whole, in messages
inline constexpr uint8_t BPP_MAX_JOB_CHANNELS = 3;

// Message classes and events.
inline constexpr uint16_t BPP_PR_CLASS = 0x6100;
inline constexpr uint16_t BPP_SND_CLASS = 0x6200;

enum : uint8_t {
  BPP_CL_CI_OPEN_EVT = 0x01,
  BPP_CL_CI_READ_EVT,
  BPP_CL_CI_WRITE_EVT,
  BPP_CL_OBX_CONN_RSP_EVT,
  BPP_CL_OBX_PSWD_EVT,
  BPP_CL_OBX_CLOSE_EVT,
  BPP_CL_OBX_RSP_EVT,
  BPP_CL_CLOSE_CMPL_EVT,
  BPP_CL_START_EVT,
  BPP_CL_STOP_EVT,
  BPP_CL_AUTH_RSP_EVT,
  BPP_CL_SEND_DOC_EVT,
  BPP_CL_SOAP_REQ_EVT,
  BPP_CL_ABORT_EVT,
  BPP_CL_SDP_RES_EVT,
  BPP_CL_ABORT_CONT_EVT,
  BPP_CL_FREE_MEM_EVT,
};
enum : uint8_t {
  BPP_SR_CI_OPEN_EVT = 0x01,
  BPP_SR_CI_READ_EVT,
  BPP_SR_CI_WRITE_EVT,
  BPP_SR_OBX_CONN_EVT,
  BPP_SR_OBX_PSWD_EVT,
  BPP_SR_OBX_CLOSE_EVT,
  BPP_SR_OBX_REQ_EVT,
  BPP_SR_CLOSE_CMPL_EVT,
  BPP_SR_START_EVT,
  BPP_SR_STOP_EVT,
  BPP_SR_PSWD_RSP_EVT,
  BPP_SR_GET_RSP_EVT,
  BPP_SR_PUT_RSP_EVT,
};

// The last event a dispatcher takes as it stands; anything above is an
// encoded file answer (base | handle << 3 | channel << 6).
inline constexpr uint16_t BPP_SND_LAST_EVT = 0x6212;
inline constexpr uint16_t BPP_PR_LAST_EVT = 0x610E;
inline constexpr uint16_t bpp_file_evt(uint16_t base, uint8_t handle, uint8_t channel) {
  return static_cast<uint16_t>(base | (handle & 7) << 3 | (channel & 3) << 6);
}

// Callback events of the sender.
enum : uint8_t {
  BPP_SND_START_EVT = 0,
  BPP_SND_CON_EVT,
  BPP_SND_CLOSE_EVT,
  BPP_SND_AUTH_EVT,
  BPP_SND_PROGRESS_EVT,
  BPP_SND_DOC_CMPL_EVT,
  BPP_SND_ABORT_EVT,
  BPP_SND_GET_PR_ATTR_EVT,
  BPP_SND_CREATE_JOB_EVT,
  BPP_SND_GET_JOB_ATTR_EVT,
  BPP_SND_CANCEL_JOB_EVT,
  BPP_SND_GET_EVENT_EVT,
  BPP_SND_CREATE_PREC_JOB_EVT,
  BPP_SND_GET_MARGIN_EVT,
  BPP_SND_GET_REF_OBJ_EVT,
  BPP_SND_TIMEOUT_EVT,
  BPP_SND_REQ_FAIL_EVT,
};

using bpp_cback = void (*)(uint8_t handle, uint8_t channel, uint8_t event, void* p_data);

// File functions, with the signatures of the file call-outs.
using bpp_open_fn = void (*)(const char* p_path, uint16_t oflags, uint32_t size, uint16_t evt, uint8_t app_id);
using bpp_close_fn = void (*)(int32_t fd, uint8_t app_id);
using bpp_read_fn = void (*)(int32_t fd, uint8_t* p_buf, uint16_t size, uint16_t evt, uint8_t app_id);
using bpp_write_fn = void (*)(int32_t fd, const uint8_t* p_buf, uint16_t size, uint16_t evt, uint8_t app_id);
using bpp_seek_fn = void (*)(int32_t fd, int32_t offset, int16_t origin, uint8_t app_id);

struct bpp_file_fns {
  bpp_open_fn open;
  bpp_close_fn close;
  bpp_write_fn write;
  bpp_read_fn read;
  bpp_seek_fn seek;
};

struct bpp_snd_start_rec {
  uint8_t search_type;  // 0: direct printing
  bpp_file_fns fns;     // write is null for the sender
  bpp_cback cback;
  BD_ADDR printer;
  uint8_t scn;          // 0: find it by service discovery
  uint8_t sec_mask;
  uint8_t app_id;
};


// Job attributes of a CreateJob request; 0 (2 for cancel_on_lost_link) = not given.
struct bpp_job_attrs {
  const char* job_name;
  const char* user_name;
  const char* doc_format;
  const char* media_size;
  uint32_t copies;
  uint32_t number_up;
  uint16_t sides;
  uint16_t orientation;
  uint16_t quality;
  uint16_t media_type;
  uint8_t cancel_on_lost_link;
};

struct bpp_auth_rsp {
  const char* p_password;
  const char* p_userid;
  uint8_t password_len;
  uint8_t userid_len;
};

// Results of the API calls.
inline constexpr uint8_t BPP_API_OK = 0;
inline constexpr uint8_t BPP_API_NO_BUF = 4;
inline constexpr uint8_t BPP_API_NO_ATTR_BUF = 7;

void BPP_Init();
uint8_t BPP_SetTraceLevel(uint8_t new_level);

// Sender.
void BPP_StartSender(const bpp_snd_start_rec* p_rec);
void BPP_StopSender();
void BPP_ConnStatusService();
void BPP_DisconnStatusService();
uint8_t BPP_GetPrAttrs(uint32_t attr_mask, uint8_t channel);
uint8_t BPP_GetJobAttrs(uint32_t attr_mask, uint32_t job_id, uint8_t channel);
uint8_t BPP_GetEvent(uint32_t job_id);
uint8_t BPP_AbortDoc(uint32_t job_id, uint8_t channel);
uint8_t BPP_GetMargin(const char* p_media_size, uint32_t media_type);
uint8_t BPP_CreateJob(const bpp_job_attrs* p_attrs, uint8_t precise);
uint8_t BPP_SendDoc(uint32_t job_id, const char* p_mime, const char* p_file, uint8_t refers_objects);
uint8_t BPP_AuthRsp(const bpp_auth_rsp* p_rsp);
uint8_t BPP_FreePrAttrMem(uint32_t release, uint8_t channel);
// The file that answers a referenced-object request; null or empty: none
// (the printer is answered Not Found).
void BPP_GetRefObjRsp(const char* p_file);

// Printer role: job-channel servers that take documents and answer SOAP
// requests through the application.
inline constexpr uint8_t BPP_PR_START_EVT = 0, BPP_PR_CON_EVT = 1, BPP_PR_CLOSE_EVT = 2, BPP_PR_AUTH_EVT = 3,
                         BPP_PR_PUT_EVT = 4, BPP_PR_DOC_CMPL_EVT = 5, BPP_PR_ABORT_EVT = 6,
                         BPP_PR_GET_EVENT_END_EVT = 14, BPP_PR_TIMEOUT_EVT = 15, BPP_PR_JOB_PUT_EVT = 16,
                         BPP_PR_OBJ_GET_CMPL_EVT = 17, BPP_PR_OBJ_OPEN_FAIL_EVT = 18;

// Data of BPP_SND_GET_REF_OBJ_EVT: the printer asks for count bytes (0: all)
// of the object from offset.
struct bpp_ref_obj_req {
  const char* p_name;
  uint32_t count;
  uint32_t offset;
};

// Data of BPP_PR_AUTH_EVT: the user id the sender sent, and whether its own
// challenge asks the printer for a user id.
struct bpp_pr_auth {
  const uint8_t* p_userid;
  uint8_t userid_len;
  uint8_t userid_required;
};

struct bpp_pr_start_rec {
  bpp_file_fns fns;
  bpp_cback cback;
  uint8_t job_scn;
  uint8_t sts_scn;
  uint8_t num_jobs;  // more than 3 is taken as 3
  uint8_t auth;
  uint8_t app_id;
};

// Data of BPP_PR_START_EVT.
struct bpp_pr_started {
  const uint8_t* p_handles;
  uint8_t num;
};

// Data of BPP_PR_PUT_EVT and BPP_PR_JOB_PUT_EVT (texts zero-terminated).
struct bpp_pr_put {
  uint32_t job_id;
  const char* type;
  uint16_t type_len;
  const char* name;
  uint16_t name_len;
  const char* descr;
  uint16_t descr_len;
};

void BPP_StartPrinter(const bpp_pr_start_rec* p_rec);
void BPP_StopPrinter();
void BPP_NameRsp(uint8_t handle, const char* p_name, uint8_t rsp_code);
void BPP_CreateJobRsp(uint8_t handle, uint32_t job_id, uint16_t status);
void BPP_CreatePreciseJobRsp(uint8_t handle, uint32_t job_id, uint16_t status);
void BPP_CancelJobRsp(uint8_t handle, uint8_t channel, uint32_t job_id, uint16_t status);
void BPP_GetMarginsRsp(uint8_t handle, const char* p_margins, uint16_t status);
void BPP_GetPrAttrsRsp(uint8_t handle, uint8_t channel, const bpp_attr_list* p_list, uint16_t status);
void BPP_GetJobAttrsRsp(uint8_t handle, uint8_t channel, uint32_t job_id, const bpp_attr_list* p_list,
                        uint16_t status);
void BPP_GetEventRsp(uint8_t handle, const bpp_attr_list* p_list, uint16_t status);
// Closes the session of job channel handle.
void BPP_PrClose(uint8_t handle);
// The password (and user id) checked against a connecting sender's answer.
void BPP_Password(uint8_t handle, const char* p_password, const char* p_userid);
// The referenced-object channel of job channel handle, back to its sender.
void BPP_ConRefObjService(uint8_t handle);
void BPP_DisconRefObjService(uint8_t handle);
// Fetches count bytes (0: all) of object p_object from offset into the
// local file p_file; size_flag asks the sender for the object's size.
void BPP_GetRefObj(uint8_t handle, const char* p_file, const char* p_object, uint32_t offset, uint32_t count,
                   uint8_t size_flag);
void BPP_Abort(uint8_t handle);
