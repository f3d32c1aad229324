// Imaging modules of the application layer: the imaging client (module 13),
// which lends the imaging engine's initiator to up to three users inside
// the stack, and the imaging server module, which runs the initiator's
// secondary server while the client prints or archives and the imaging
// responder (module 15) for a user that starts it. Every API function only
// posts a message to the stack task; events reach the users' callbacks
// there.
#pragma once

#include <cstdint>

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

// Events to a user of the imaging server module (bta_bis_evt).
enum : uint8_t {
  BTA_BIS_START_EVT = 16,  // data: kind byte, 3 secondary half, 4 responder half
  BTA_BIS_CONN_EVT,        // data: bta_bis_conn
  BTA_BIS_CLOSE_EVT,
  BTA_BIS_PROGRESS_EVT,    // data: bta_bic_progress
  BTA_BIS_PARTIAL_EVT,     // data: bip_partial_srv_req, or none when a PUT body has been written
  BTA_BIS_LIST_EVT,        // data: bip_list_srv_req
  BTA_BIS_PROPS_EVT,       // data: image handle
  BTA_BIS_IMG_EVT,         // data: bip_img_srv_req with its descriptor behind it
  BTA_BIS_THM_EVT,         // data: image handle
  BTA_BIS_ATT_EVT,         // data: bip_att_srv_req
  BTA_BIS_MONITOR_EVT,     // data: store flag
  BTA_BIS_DEL_EVT,         // data: image handle
  BTA_BIS_PUT_IMG_EVT,     // data: bip_put_img_srv_req
  BTA_BIS_PUT_THM_EVT,     // data: image handle
  BTA_BIS_PUT_ATT_EVT,     // data: bip_put_att_srv_req
};
inline constexpr uint8_t BTA_BIS_KIND_SECONDARY = 3, BTA_BIS_KIND_RESPONDER = 4;

struct bta_bis_conn {
  BD_ADDR peer;
  uint8_t service;
};
// Data of BTA_BIS_START_EVT: the half's kind byte first, then the engine's
// start status (0 started, 1 failed, 2 already started).
struct bta_bis_start {
  uint8_t kind;
  uint8_t status;
};

using bta_bis_cback = void (*)(uint8_t event, void* p_data);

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

// Imaging server module: the answer of a server half's user to a request,
// kind 3 for the secondary half, 4 for the responder half. For a GET of a
// file (image, thumbnail, attachment, partial, monitoring) p_path is the
// file to send; for BIP_OP_PUT_FILE the file that takes the pushed object;
// for the final answer of a PutImage or RemoteDisplay the image handle given
// to the peer; other answers carry only the code.
void BTA_BisGetObjRsp(uint8_t kind, uint8_t op, uint8_t code, const char* p_path);
void BTA_BisPartialImageRsp(uint8_t kind, uint8_t code, const char* p_path);

// The responder half (module 15): starts the imaging responder for a user
// with the engine's responder start record (its callback and class of
// device are the module's; SCN 0 allocates a channel). The user gets
// BTA_BIS_START_EVT with kind 4 and the engine's status, then the requests
// of connected initiators, answered with BTA_BisGetObjRsp(4, ...). Its files
// go through the platform file call-outs of app_id.
void BTA_BisStartResponder(bta_bis_cback p_cback, const bip_rp_start_rec* p_rec, uint8_t app_id);
// Stops the responder half (also when the application layer is disabled).
void BTA_BisStopResponder();
