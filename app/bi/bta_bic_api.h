// Imaging client (module 13) of the application layer: lends the imaging
// engine's initiator to up to three users inside the stack; for printing
// and archiving it brings up the imaging server module's secondary half
// (app/bi/bta_bis_api.h). Every API function only posts a message to the
// stack task; events reach the users' callbacks there.
#pragma once

#include <cstdint>

#include "app/bi/bta_bis_api.h"
#include "kernel/bt_types.h"
#include "stack/bip/bip_api.h"

// Users of the imaging client.
inline constexpr uint8_t BTA_BIC_MAX_USERS = 3;

// Events to a client user (bta_bic_evt).
enum : uint8_t {
  BTA_BIC_REG_EVT = 0,        // data: user handle 0..2, 3 when all are taken
  BTA_BIC_OPEN_EVT,           // connection open
  BTA_BIC_PSWD_EVT,           // data: the engine's challenge record
  BTA_BIC_CLOSE_EVT,          // data: close reason (u8)
  BTA_BIC_PROGRESS_EVT,       // data: bta_bic_progress
  BTA_BIC_PUT_EVT,            // data: bta_bic_put_rsp (code 8, no handle: refused)
  BTA_BIC_SDP_EVT,            // data: the engine's SDP result
  BTA_BIC_THM_REQ_EVT,        // data: the image handle whose thumbnail is wanted
  BTA_BIC_CAPS_EVT,           // data: bta_bic_xml (bip_img_caps)
  BTA_BIC_LIST_EVT,           // data: bta_bic_xml (bip_list_rsp)
  BTA_BIC_PROPS_EVT,          // data: bta_bic_xml (bip_img_props)
  BTA_BIC_IMG_EVT,            // data: bta_bic_img_rsp
  BTA_BIC_THM_EVT,            // data: response code (u8)
  BTA_BIC_MONITOR_EVT,        // data: image handle
  BTA_BIC_STATUS_EVT,         // data: response code (u8)
  BTA_BIC_ABORT_EVT,          // data: bta_bic_abort
};

// Close reasons.
inline constexpr uint8_t BTA_BIC_CLOSE_NONE = 0, BTA_BIC_CLOSED = 1, BTA_BIC_FAILED = 2, BTA_BIC_BAD_REQ = 4;
// Code of a refused request.
inline constexpr uint8_t BTA_BIC_REFUSED = 8;

struct bta_bic_progress {
  uint32_t total;  // file size, 0xFFFFFFFF for writes
  uint16_t bytes;
};
struct bta_bic_put_rsp {
  char* p_handle;
  uint8_t rsp_code;
};
// An XML result: the record, freed by BTA_BicFreeXmlData.
struct bta_bic_xml {
  void* p_rec;
};
struct bta_bic_img_rsp {
  uint32_t length;
  uint8_t rsp_code;
};
struct bta_bic_abort {
  char* p_name;
  uint8_t status;
};

using bta_bic_cback = void (*)(uint8_t event, void* p_data);


// Imaging client.
void BTA_BicInit();
void BTA_BicRegister(bta_bic_cback p_cback, uint8_t app_id);
void BTA_BicDeRegister(uint8_t handle);
void BTA_BicImagePush(uint8_t handle, uint8_t sec_mask, const BD_ADDR bd_addr, uint8_t scn);
void BTA_BicAdvancedPrint(uint8_t handle, uint8_t sec_mask, const BD_ADDR bd_addr, uint8_t scn,
                          bta_bis_cback p_ref_cback);
void BTA_BicPutImage(uint8_t handle, const char* p_path, const bip_img_desc* p_desc);
void BTA_BicPutThumbnail(uint8_t handle, const char* p_path, const char* p_img_handle);
void BTA_BicPrintDpof(uint8_t handle, const char* p_dpof_path, bta_bis_cback p_ref_cback);
void BTA_BicImagingCapabilities(uint8_t handle);
void BTA_BicGetStatus(uint8_t handle);
void BTA_BicAbort(uint8_t handle);
void BTA_BicAuthRsp(uint8_t handle, const char* p_password, const char* p_userid);
void BTA_BicClose(uint8_t handle);
// Frees an XML result record (events 8, 9, 10) with its arrays; clears the pointer.
void BTA_BicFreeXmlData(uint8_t event, void** pp_record);
// 1 when an image (encoding and pixel of p_img) fits the peer's capabilities.
uint8_t BTA_BicCheckImageFormat(const bip_img_caps* p_caps, bip_img_desc* p_img, uint8_t len);
