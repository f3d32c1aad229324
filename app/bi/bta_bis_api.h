// Imaging server module of the application layer: runs the imaging
// initiator's secondary server while the imaging client prints or archives,
// and the imaging responder (module 15) for a user that starts it. Every
// API function only posts a message to the stack task; events reach the
// halves' users' callbacks there.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/bip/bip_api.h"

// Events to a user of the imaging server module (bta_bis_evt).
enum : uint8_t {
  BTA_BIS_START_EVT = 16,  // data: kind byte, 3 secondary half, 4 responder half
  BTA_BIS_CONN_EVT,        // data: bta_bis_conn
  BTA_BIS_CLOSE_EVT,
  BTA_BIS_PROGRESS_EVT,    // data: bta_bic_progress (app/bi/bta_bic_api.h)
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
