// Printing module (module 12): prints one document on a peer printer, or
// asks a printer for its capabilities, over the first of the services the
// printer offers and the caller allows (basic printing, basic imaging or
// object push, which the module runs itself). Every API function only
// posts a message to the stack task; events reach the callback there.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/bip/bip_api.h"

// The module's first event (module 12).
inline constexpr uint16_t BTA_PR_API_DISABLE_EVT = 0x0C00;

// Document formats.
enum : uint8_t {
  BTA_PR_XHTML_FMT = 0,
  BTA_PR_VCARD_FMT,
  BTA_PR_VCAL_FMT,
  BTA_PR_ICAL_FMT,
  BTA_PR_VNOTE_FMT,
  BTA_PR_VMSG_FMT,
  BTA_PR_TEXT_FMT,
  BTA_PR_PDF_FMT,
  BTA_PR_PCL_FMT,
  BTA_PR_MULTIPLEXED_FMT,
  BTA_PR_POSTSCRIPT_FMT,
  BTA_PR_OTHER_FMT,
  BTA_PR_PRINT_ORDER_FMT = 23,
  BTA_PR_IMAGE_FMT = 24,
};

// Services (bta_service_id) and the caller's service mask bits.
inline constexpr uint8_t BTA_PR_SVC_BPP = 12, BTA_PR_SVC_OPP = 7, BTA_PR_SVC_BIP = 13;
inline constexpr uint32_t BTA_PR_MASK_BPP = 0x1000, BTA_PR_MASK_OPP = 0x80, BTA_PR_MASK_BIP = 0x2000;

// Close statuses.
inline constexpr uint8_t BTA_PR_OK = 0, BTA_PR_FAIL = 1, BTA_PR_NO_DOC = 2, BTA_PR_UNAUTHORIZED = 3,
                         BTA_PR_NO_START = 4, BTA_PR_NO_SERVICE = 5, BTA_PR_FORBIDDEN = 6, BTA_PR_UNAUTH = 10;

// Callback events.
enum : uint8_t {
  BTA_PR_ENABLE_EVT = 0,
  BTA_PR_OPEN_EVT,           // data: service id (u8)
  BTA_PR_PROGRESS_EVT,       // data: bta_pr_progress
  BTA_PR_CLOSE_EVT,          // data: status (u8)
  BTA_PR_GETCAPS_EVT,        // data: bta_pr_caps
  BTA_PR_AUTH_EVT,           // data: bta_pr_auth (object push), the path's own record otherwise
  BTA_PR_THUMBNAIL_EVT,
  BTA_PR_PARTIAL_IMAGE_EVT,  // data: image name
  BTA_PR_GET_OBJ_EVT,
  BTA_PR_BP_DOC_CMPL_EVT,
  BTA_PR_JOB_STATUS_EVT,
};

struct bta_pr_progress {
  uint32_t size;
  uint32_t bytes;
};
struct bta_pr_auth {
  const uint8_t* p_realm;
  uint8_t realm_len;
  uint8_t realm_charset;
  uint8_t userid_required;
};
struct bta_pr_caps {
  uint32_t services;
  uint32_t bp_formats;
  uint32_t op_formats;
  uint16_t bi_features;
  bip_img_caps* p_bi_caps;
  void* p_bp_caps;
};

// Job parameters of basic printing (bta_pr_bp_params).
struct bta_pr_bp_params {
  uint32_t copies;
  uint32_t number_up;
  char media_size[32];
  uint16_t media_type;
  uint16_t orientation;
  uint16_t sides;
  uint16_t quality;
  uint8_t ref_obj_channel;
  uint8_t precise_job;
};
// Imaging parameters (bta_pr_bi_params): the image's descriptor.
struct bta_pr_bi_params {
  bip_img_desc desc;
};

using bta_pr_cback = void (*)(uint8_t event, void* p_data);

void BTA_PrEnable(uint8_t sec_mask, bta_pr_cback p_cback, uint8_t app_id);
// Posts the disable request to the stack task; with no buffer free nothing is posted.
void BTA_PrDisable();
void BTA_PrGetCaps(const BD_ADDR bd_addr, uint32_t services);
void BTA_PrPrint(const BD_ADDR bd_addr, uint32_t services, uint8_t format, const char* p_mime, const char* p_path,
                 const bta_pr_bi_params* p_bi, const bta_pr_bp_params* p_bp);
void BTA_PrAuthRsp(const char* p_password, const char* p_userid);
void BTA_PrAbort();
void BTA_PrPartialImageRsp(const char* p_path);
// The file that answers a basic-printing printer's referenced-object
// request (null: none), and the end of the job's status monitoring.
void BTA_PrRefObjRsp(const char* p_path);
void BTA_PrCancelBpStatus();
