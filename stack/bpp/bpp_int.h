// Printing engine internals: messages, control blocks, the dispatch entry
// points called by the stack task, and the client machine.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/bpp/bpp_api.h"
#include "stack/bpp/bpp_ops.h"
#include "stack/obex/obx_api.h"

void BPP_Init();
// Messages of classes 0x6100 (printer role) and 0x6200 (sender role); the
// stack task frees them afterwards.
void bpp_pr_proc_event(BT_HDR* p_msg);
void bpp_snd_proc_event(BT_HDR* p_msg);

inline constexpr uint16_t BPP_MTU = 8080;
inline constexpr uint16_t BPP_NAME_MAX = 256;
inline constexpr uint16_t BPP_MIME_MAX = 64;
extern const char bpp_soap_type[];  // "x-obex/bt-SOAP"

// Common head of every engine message.
struct bpp_msg {
  BT_HDR hdr;
  uint16_t channel;
  uint16_t handle;
  uint16_t op;
};

struct bpp_msg_snd_start {
  bpp_msg h;
  bpp_snd_start_rec rec;
};
struct bpp_msg_sdp_res {
  bpp_msg h;
  uint16_t status;
  uint8_t scn;
};
// A SOAP request; the attribute array and its texts live behind the fixed
// fields in the same buffer.
struct bpp_msg_soap_req {
  bpp_msg h;
  uint32_t job_id;
  uint32_t mask;
  uint16_t media_type;
  char media_size[BPP_MEDIUM_SIZE_LEN + 1];
  uint8_t has_media_size;
  uint8_t num_attrs;
  bpp_attr attrs[BPP_MAX_REQ_ATTRS];
  char str[4 * (BPP_TEXT_LEN + 1)];
};
struct bpp_msg_send_doc {
  bpp_msg h;
  uint32_t job_id;
  uint8_t refers_objects;
  char mime[BPP_MIME_MAX];
  char file[BPP_NAME_MAX];
};
struct bpp_msg_auth {
  bpp_msg h;
  uint8_t password_len;
  uint8_t userid_len;
  uint8_t password[16];
  uint8_t userid[30];
};
struct bpp_msg_free_mem {
  bpp_msg h;
  uint32_t release;
};
// A referenced-object get of the printer's object client.
struct bpp_msg_get_ref {
  bpp_msg h;
  char file[BPP_NAME_MAX];
  char object[BPP_NAME_MAX];
  uint32_t offset;
  uint32_t count;
  uint8_t size_flag;
};
// The sender's answer to a referenced-object request: the file to send,
// empty when there is none.
struct bpp_msg_ref_rsp {
  bpp_msg h;
  char file[BPP_NAME_MAX];
};
// The printer application's password for a connecting sender.
struct bpp_msg_password {
  bpp_msg h;
  uint8_t password[16];
  uint8_t password_len;
  uint8_t userid[30];
  uint8_t userid_len;
};
// Start of the sender's referenced-object server.
struct bpp_msg_ref_start {
  bpp_msg h;
  uint8_t scn;
  uint8_t app_id;
};
// An OBEX callback turned into a message.
struct sdp_discovery_db;
struct bpp_msg_obx {
  bpp_msg h;
  obx_handle obx;
  uint8_t obx_evt;
  obx_evt_param param;
  obx_pkt* p_pkt;
  uint8_t rsp;
};

// Client flags.
inline constexpr uint8_t BPP_CL_REQ = 0x01;
inline constexpr uint8_t BPP_CL_SOAP_MORE = 0x02;
inline constexpr uint8_t BPP_CL_SOAP_LAST = 0x04;
inline constexpr uint8_t BPP_CL_ABORT = 0x10;
inline constexpr uint8_t BPP_CL_RESEND_GET = 0x20;
inline constexpr uint8_t BPP_CL_FILE_OP = 0x40;
inline constexpr uint8_t BPP_CL_STOPPING = 0x80;

// Client states.
inline constexpr uint8_t BPP_CL_NONE = 0, BPP_CL_IDLE = 1, BPP_CL_W4_CONN = 2, BPP_CL_CONNECTED = 3,
                         BPP_CL_CLOSING = 4;

struct bpp_clt_cb {
  int32_t fd;
  uint32_t file_size;
  char obj_name[BPP_NAME_MAX];
  obx_handle obx;
  uint8_t channel;
  uint8_t handle;
  uint8_t b_op;  // 0x80 while a document is pushed
  BD_ADDR peer;
  uint8_t last_rsp;
  uint8_t state;
  uint8_t sec_mask;
  bpp_ssp ssp;
  obx_pkt* p_pkt;     // packet being built or the saved GET
  uint8_t saved_final;
  bpp_bld_cont cont;  // SOAP builder continuation
  bpp_msg_soap_req* p_req;  // the request being sent (kept for its continuation)
  bpp_soap_req req;
  char file_name[BPP_NAME_MAX];  // local file of an object get (printer side)
  uint32_t offset;               // offset and count of an object get
  uint32_t count;
  uint8_t size_flag;             // the object get asks for the file size
  uint16_t abort_cnt;
  uint8_t flags;
  uint8_t scn;
  const bpp_file_fns* p_fns;
  bpp_cback cback;
  const uint8_t* p_app_id;
};



// A response of the printer application; attribute texts and media
// records are copied behind the fixed fields.
inline constexpr uint8_t BPP_RSP_MAX_ATTRS = 20;
struct bpp_msg_pr_rsp {
  bpp_msg h;
  uint16_t status;
  uint32_t job_id;
  uint8_t num_attrs;
  bpp_attr attrs[BPP_RSP_MAX_ATTRS];
  char margins[BPP_TEXT_LEN + 1];
  uint16_t str_used;
  char str[900];
};
struct bpp_msg_name_rsp {
  bpp_msg h;
  uint8_t rsp;
  char name[BPP_NAME_MAX];
};
struct bpp_msg_pr_start {
  bpp_msg h;
  bpp_pr_start_rec rec;
};

// Server flags.
inline constexpr uint8_t BPP_SR_SOAP_IN = 0x01;   // a SOAP request is being received or served
inline constexpr uint8_t BPP_SR_OBJ_MORE = 0x02;  // more object body remains to be sent
inline constexpr uint8_t BPP_SR_NO_TARGET = 0x04; // job channel: connected without Target; status: GetEvent stream
inline constexpr uint8_t BPP_SR_STOP_APP = 0x08;
inline constexpr uint8_t BPP_SR_ABORT = 0x10;     // an abort waits for the outstanding file answer
inline constexpr uint8_t BPP_SR_DOC_DONE = 0x20;
inline constexpr uint8_t BPP_SR_FILE_OP = 0x40;
inline constexpr uint8_t BPP_SR_STOPPING = 0x80;

inline constexpr uint8_t BPP_SR_NONE = 0, BPP_SR_LISTEN = 1, BPP_SR_W4_CONN = 2, BPP_SR_CONNECTED = 3,
                         BPP_SR_CLOSING = 4;

struct bpp_sr_cblk {
  int32_t fd;
  char name[BPP_NAME_MAX];
  BD_ADDR peer;
  obx_handle obx;      // the server
  obx_handle session;  // the connected session
  uint8_t handle;
  uint8_t scn;
  uint8_t channel;
  uint8_t state;
  uint8_t flags;
  uint16_t op_served;
  obx_pkt* p_pkt;  // the PUT being written
  bpp_psp psp;
  bpp_bld_cont cont;
  bpp_msg_pr_rsp* p_rsp;  // the response being sent (kept for its continuation)
  uint32_t file_size;     // object channel: the object's size, 0xFFFFFFFF unknown
  uint32_t obj_offset;    // where the next object byte is read from
  uint32_t remaining;     // object bytes still to send
  uint32_t sent;          // object bytes sent, the offset included
  uint16_t asked;         // bytes asked of the last object read
  uint8_t get_waiting;    // GetEvent stream: the sender's GET waits for the next event
  uint8_t size_req;       // the printer asked for the object's size
  const bpp_file_fns* p_fns;  // the owner's file functions, callback and application id
  bpp_cback cback;
  const uint8_t* p_app_id;
};
struct bpp_snd_cb_t {
  bpp_file_fns fns;
  bpp_cback cback;
  bpp_clt_cb job;
  bpp_sr_cblk ref;  // referenced-object server
  bpp_clt_cb sts;
  uint8_t ref_started;
  uint32_t ref_sdp_handle;
  uint8_t app_id;
  uint16_t search_class;   // service class of the search under way, 0 = none
  sdp_discovery_db* p_db;  // its database (pool buffer)
  // The printer attributes of a job client that has closed: the sender's
  // user reads them after the close, until it releases them
  // (BPP_FreePrAttrMem) or a later close replaces them.
  bpp_pr_attrs_rec* p_kept_attrs;
};
extern bpp_snd_cb_t bpp_snd_cb;


struct bpp_pr_cb_t {
  bpp_file_fns fns;
  bpp_cback cback;
  bpp_sr_cblk job[BPP_MAX_JOB_CHANNELS];
  bpp_sr_cblk sts[BPP_MAX_JOB_CHANNELS];  // status server of job channel n
  bpp_clt_cb obj[BPP_MAX_JOB_CHANNELS];   // object client of job channel n
  uint8_t sdp_slot[BPP_MAX_JOB_CHANNELS]; // handle of the object client searching in slot n, 0 free
  sdp_discovery_db* slot_db[BPP_MAX_JOB_CHANNELS];  // the database of that search
  uint16_t obj_search_class;              // 0x1120 while an object search runs
  uint8_t stop_mask;                      // bit n-1 job n, bit n+3 status n, while stopping
  uint8_t job_scn;
  uint8_t sts_scn;
  uint8_t num_started;
  uint8_t app_id;
};
extern bpp_pr_cb_t bpp_pr_cb;

// Server machine (the printer's job and status channels, the sender's
// referenced-object server).
void bpp_sr_sm_execute(bpp_sr_cblk* p_cb, BT_HDR* p_msg);
void bpp_pr_start(bpp_msg_pr_start* p_msg);
void bpp_pr_stop();
void bpp_ref_srv_start(bpp_msg_ref_start* p_msg);
void bpp_sr_feed(bpp_sr_cblk* p_cb, uint8_t event);
// Stops the sender's referenced-object server when it runs.
void bpp_ref_srv_stop();

// Client machine (job and status channels of the sender).
void bpp_clt_sm_execute(bpp_clt_cb* p_cb, BT_HDR* p_msg);
void bpp_job_clt_start(bpp_msg_snd_start* p_msg);
void bpp_sts_clt_start();
// Object client of the printer's job channel handle (1..3); set up when that
// job channel connects, started by BPP_ConRefObjService, stopped when it
// closes.
void bpp_obj_clt_setup(uint8_t handle, const BD_ADDR peer);
void bpp_obj_clt_stop(uint8_t handle);
// The sender's job client feeds its referenced-object server.
void bpp_clt_feed(bpp_clt_cb* p_cb, uint8_t event);
// At trace level 5: the SOAP body line by line after a head line.
void bpp_trace_soap(const char* p_body, uint16_t len, uint16_t op, uint16_t res);
void bpp_clt_obx_cback(obx_handle handle, obx_api_evt event, uint8_t rsp_code, obx_evt_param param,
                       obx_pkt* p_pkt);
