// Printing module internals: events, messages, the control block, the
// service search and the imaging glue.
#pragma once

#include <string>

#include <cstdint>

#include "app/pr/bta_pr_api.h"
#include "app/sys/bta_sys.h"
#include "stack/obex/obx_api.h"

// Module events.
enum : uint16_t {
  BTA_PR_API_CLOSE_EVT = 0x0C01,
  BTA_PR_API_GETCAPS_EVT,
  BTA_PR_API_PRINT_EVT,
  BTA_PR_API_AUTHRSP_EVT,
  BTA_PR_SDP_OK_EVT,
  BTA_PR_SDP_NEXT_EVT,
  BTA_PR_SDP_FAIL_EVT,
  BTA_PR_CI_READ_EVT,
  BTA_PR_CI_OPEN_EVT,
  BTA_PR_OBX_CONN_RSP_EVT,
  BTA_PR_OBX_ABORT_RSP_EVT,
  BTA_PR_OBX_TOUT_EVT,
  BTA_PR_OBX_PASSWORD_EVT,
  BTA_PR_OBX_CLOSE_EVT,
  BTA_PR_OBX_PUT_RSP_EVT,
  BTA_PR_OBX_CMPL_EVT,
  BTA_PR_CLOSE_CMPL_EVT,
  BTA_PR_DISABLE_CMPL_EVT,
  BTA_PR_BP_ACTIVE_EVT,
  BTA_PR_BP_INACTIVE_EVT,
  BTA_PR_API_ENABLE_EVT,
  BTA_PR_BP_CANCEL_STATUS_EVT,  // the BPP sender's own events, before the machine
  BTA_PR_BP_CI_READ_EVT,
  BTA_PR_BP_CI_OPEN_EVT,
  BTA_PR_BP_REF_OBJ_EVT,
  BTA_PR_BP_JOB_TIMER_EVT,
};
inline constexpr uint16_t BTA_PR_LAST_SM_EVT = BTA_PR_BP_INACTIVE_EVT;

// States.
inline constexpr uint8_t BTA_PR_IDLE_ST = 0, BTA_PR_W4_CONN_ST = 1, BTA_PR_CONN_ST = 2, BTA_PR_CLOSING_ST = 3;
// Operations.
inline constexpr uint8_t BTA_PR_OP_NONE = 0, BTA_PR_OP_GETCAPS = 1, BTA_PR_OP_PRINT = 2;
// Imaging client handle when none is held.
inline constexpr uint8_t BTA_PR_NO_BIC = 3;
inline constexpr uint8_t BTA_PR_MIME_LEN = 60;
inline constexpr uint16_t BTA_PR_1284_MAX = 300;
inline constexpr uint8_t BTA_PR_MAX_SVC = 4;
// Status of a search in which no record qualified.
inline constexpr uint16_t BTA_PR_SDP_NONE = 0xFFF0;

struct tBTA_PR_API_ENABLE {
  BT_HDR hdr;
  bta_pr_cback p_cback;
  uint8_t sec_mask;
  uint8_t app_id;
};
struct tBTA_PR_API_GETCAPS {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  uint32_t services;
};
inline constexpr uint16_t BTA_PR_PATH_LEN = 294;
struct tBTA_PR_API_PRINT {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  char path[BTA_PR_PATH_LEN + 1];
  uint8_t format;
  uint32_t services;
  char mime[BTA_PR_MIME_LEN];
  uint8_t has_bi;
  uint8_t has_bp;
  bta_pr_bi_params bi;
  bta_pr_bp_params bp;
  uint8_t partial_answer;  // 1: a partial-image answer (path only)
};
struct tBTA_PR_API_AUTHRSP {
  BT_HDR hdr;
  uint8_t password[16];
  uint8_t password_len;
  uint8_t userid[30];
  uint8_t userid_len;
};
struct tBTA_PR_1284 {
  uint16_t len;
  char text[BTA_PR_1284_MAX + 1];
};
struct tBTA_PR_SDP_RESULT {
  BT_HDR hdr;
  uint16_t status;
  uint8_t scn;
  uint32_t formats;
  uint16_t bi_features;
  uint8_t char_rep[16];
  uint8_t sts_scn;
  uint8_t color;
  uint8_t enhanced;
  tBTA_PR_1284 id1284;
};
struct tBTA_PR_OBX_EVT {
  BT_HDR hdr;
  obx_handle handle;
  uint8_t obx_event;
  uint8_t rsp_code;
  obx_evt_param param;
  obx_pkt* p_pkt;
};

struct tBTA_PR_SVC {
  uint8_t service_id;
  uint16_t uuid;
};
struct tBTA_PR_FOUND {
  BD_ADDR bd_addr;
  uint8_t service_id;
  uint8_t scn;
  uint32_t formats;
  uint16_t bi_features;
  uint8_t char_rep[16];
  uint8_t sts_scn;
  uint8_t color;
  uint8_t enhanced;
  tBTA_PR_1284 id1284;
};

struct sdp_discovery_db;
struct bpp_pr_attrs_rec;

// Capabilities of a basic-printing printer (bta_bp_pr_caps), built from its
// printer attributes; texts and lists point into the engine's attribute
// memory, valid until it is released.
struct tBTA_BP_LOADED {
  uint32_t type;
  const char* size;
};
struct tBTA_BP_PR_CAPS {
  uint8_t status;
  uint16_t op_status;
  uint32_t max_copies;
  uint32_t number_up;
  uint32_t queued_jobs;
  uint32_t text_width;
  uint32_t text_height;
  uint32_t num_media;
  uint32_t media_types[2];
  uint8_t char_rep[16];
  tBTA_PR_1284 id1284;
  const char* name;
  const char* location;
  tBTA_BP_LOADED media[8];
  uint16_t state;
  uint16_t state_reason;
  uint16_t sides;
  uint16_t quality;
  uint16_t orientations;
  uint8_t color;
  uint8_t enhanced;
  const void* p_doc_formats;
  const void* p_media_sizes;
  const void* p_image_formats;
};

// The BPP sender block (bta_bp_cb).
struct tBTA_BP_CB {
  tBTA_BP_PR_CAPS* p_caps;
  const bpp_pr_attrs_rec* p_attrs;
  timer_list_ent job_timer;
  uint32_t job_id;
  uint16_t file_evt;
  uint8_t doc_active;
  uint8_t monitoring;
  uint8_t refers_objects;
  uint8_t cancel_pending;
  uint8_t auth_attempted;
  uint8_t saved_status;
  uint8_t open_channels;
  uint16_t pending;
  uint32_t bytes_sent;
};
// Pending requests.
inline constexpr uint16_t BTA_BP_REQ_NONE = 0, BTA_BP_REQ_DOC = 5, BTA_BP_REQ_PR_ATTR = 7, BTA_BP_REQ_JOB = 8,
                          BTA_BP_REQ_JOB_ATTR = 9, BTA_BP_REQ_CANCEL = 10;
// Statuses the sender leaves.
inline constexpr uint8_t BTA_BP_JOB_FAILED = 8, BTA_BP_FMT_UNSUPPORTED = 9;

struct tBTA_PR_CB {
  uint8_t op;
  bta_pr_cback p_cback;
  char* p_path;
  sdp_discovery_db* p_db;
  bta_pr_bi_params* p_bi;
  bta_pr_bp_params bp;
  obx_pkt* p_pkt;
  uint8_t* p_body;  // body of the PUT being filled by a read
  uint16_t body_off;
  uint16_t body_room;
  int32_t fd;
  uint32_t doc_size;
  uint32_t left;
  tBTA_PR_SVC svc[BTA_PR_MAX_SVC];
  uint8_t svc_count;
  uint8_t svc_idx;
  tBTA_PR_FOUND found[BTA_PR_MAX_SVC];
  uint8_t found_count;
  char jpeg_ver[7];
  char gif_ver[7];
  obx_handle obx;
  BD_ADDR bd_addr;
  uint8_t sec_mask;
  uint8_t format;
  uint8_t img_kind;
  uint8_t app_id;
  uint8_t status;
  uint8_t co_pending;
  uint8_t req_pending;
  uint8_t xhtml_xml;
  uint8_t ver_checked;
  uint8_t disable_pending;
  uint8_t enabled;
  uint8_t obx_auth_attempted;  // the object-push printer has challenged this print once
  uint8_t scn;
  uint8_t bic_handle;
  uint8_t bis_handle;
  bip_img_caps* p_bi_caps;
  uint8_t bp_present;
  char* p_other_fmts;
  char* p_mime;
  uint8_t state;
  uint8_t first_read_done;
  tBTA_BP_CB bp_cb;
};
extern tBTA_PR_CB bta_pr_cb;

BOOLEAN bta_pr_hdl_event(BT_HDR* p_msg);
// Runs an event through the machine (also from the module's own actions).
void bta_pr_sm_execute(uint16_t event, BT_HDR* p_msg);
void bta_pr_run(uint16_t event);

// Service search and capabilities.
void bta_pr_init_getcaps(BT_HDR* p_msg);
void bta_pr_init_print(BT_HDR* p_msg);
void bta_pr_find_service(BT_HDR* p_msg);
void bta_pr_sdp_next(BT_HDR* p_msg);
void bta_pr_report_caps();
uint32_t bta_pr_get_xhtml_doc_fmts(char* p_text, uint16_t len);
uint32_t bta_pr_get_opp_doc_fmts(const uint8_t* p_list, uint16_t num);
void bta_pr_parse_1284_str(tBTA_PR_1284* p_rec, const uint8_t* p_value, uint16_t attr_len);
uint32_t bta_pr_format_bit(uint8_t format, uint8_t img_kind);
const char* bta_pr_mime_of(uint8_t format, uint8_t img_kind);

// BPP sender module.
struct tBTA_BP_START {
  BD_ADDR bd_addr;
  uint8_t sec_mask;
  uint8_t scn;
  uint8_t app_id;
};
void bta_bp_start_sender(tBTA_BP_CB* p_cb, const tBTA_BP_START* p_start);
void bta_bp_cancel_job(tBTA_BP_CB* p_cb);
void bta_bp_auth_rsp(const uint8_t* p_password, uint8_t password_len, const uint8_t* p_userid, uint8_t userid_len);
void bta_bp_handle_evt(BT_HDR* p_msg);
void bta_bp_timeout(tBTA_BP_CB* p_cb);
// The MIME type of the print for the sender, null when none.
const char* bta_bp_get_header();
// Releases the sender's capabilities and the engine's attribute memory.
void bta_bp_free(tBTA_BP_CB* p_cb);

// Imaging glue (the bta_pr_bi_action table).
struct tBTA_PR_BI_ACTION {
  void (*snd_part)(const char* p_path);
  void (*deregister)();
  void (*reg)(const tBTA_PR_SDP_RESULT* p_res);
  void (*free_xml)();
  void (*auth_rsp)(const tBTA_PR_API_AUTHRSP* p_rsp);
};
struct tBTA_PR_CFG {
  const tBTA_PR_BI_ACTION* p_bi_action;
  uint8_t bi_print;  // 1: printing over basic imaging enabled
};
extern const tBTA_PR_CFG* const p_bta_pr_cfg;

// A printer's text (a 1284 id, an image name) made safe to log: it ends at
// its first zero or after max bytes, control characters become '?'.
inline std::string bta_pr_log_text(const char* p, size_t max) {
  std::string out;
  for (size_t i = 0; p != nullptr && i < max && p[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  return out;
}
