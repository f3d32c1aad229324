// SIM-access module internals: the messages posted to the stack task, the
// control block and the event handler.
#pragma once

#include <cstdint>

#include "app/sc/bta_sc_api.h"
#include "kernel/bt_types.h"

// Events (module id 17 in the high byte), the index of bta_sc_action.
enum : uint16_t {
  BTA_SC_API_ENABLE_EVT = BTA_SYS_EVT_START(BTA_ID_SC),
  BTA_SC_API_DISABLE_EVT,
  BTA_SC_API_CLOSE_EVT,
  BTA_SC_API_CARDSTATUS_EVT,
  BTA_SC_API_READERSTATUS_EVT,
  BTA_SC_SAP_EVT,
  BTA_SC_CI_APDU_EVT,
  BTA_SC_CI_ATR_EVT,
  BTA_SC_CI_SIM_ON_EVT,
  BTA_SC_CI_SIM_OFF_EVT,
  BTA_SC_CI_SIM_RESET_EVT,
};
inline constexpr uint8_t BTA_SC_NUM_ACTIONS = 11;

// UUID of the SIM Access service class and its security service id.
inline constexpr uint16_t BTA_SC_SAP_UUID = 0x112D;
inline constexpr uint8_t BTA_SC_SEC_SERVICE_ID = 40;
// Frame size the server's RFCOMM channel is opened with.
inline constexpr uint16_t BTA_SC_RFCOMM_MTU = 127;

struct tBTA_SC_API_ENABLE {
  BT_HDR hdr;
  tBTA_SC_CBACK p_cback;
  uint16_t reader_flags;
  uint16_t min_msg_size;
  uint16_t max_msg_size;
  uint8_t sec_mask;
  uint8_t reader_id;
  uint8_t has_name;  // the service name (NUL included) follows the message
};
struct tBTA_SC_API_BYTE {  // close (disconnect type), card and reader status
  BT_HDR hdr;
  uint8_t value;
};
struct tBTA_SC_SAP_MSG {  // a SAP server event
  BT_HDR hdr;
  BT_HDR* p_buf;  // TRANSFER_APDU_REQ: the command APDU, owned by this message until handled
  uint16_t size;  // CONNECT_REQ: the MaxMsgSize the client asked for
  BD_ADDR addr;   // channel up: the client
  uint8_t sap_evt;
};
struct tBTA_SC_CI_RESULT {  // SIM on, off and reset answers
  BT_HDR hdr;
  uint8_t result;
};
// The ATR and APDU answers are SAP message buffers: the result is in
// layer_specific, the bytes at offset, len octets.

struct tBTA_SC_CB {
  tBTA_SC_CBACK p_cback;
  BT_HDR* p_apdu;  // the client's command APDU while the platform works on it
  uint32_t sdp_handle;
  uint32_t reader_flags;
  uint16_t min_msg_size;
  uint16_t max_msg_size;
  uint16_t msg_size;
  uint8_t enabled;
  uint8_t conn_pending;
  uint8_t card_status;
  uint8_t reader_status;
  uint8_t scn;
  uint8_t reader_id;
};
extern tBTA_SC_CB bta_sc_cb;

// The result code given for a request that the card's state refuses,
// indexed by card status.
extern const uint8_t bta_sc_cardstatus_to_errorcode[BTA_SC_CARD_MAX + 1];

BOOLEAN bta_sc_hdl_event(BT_HDR* p_msg);
// Registered with the SAP server: posts each event to the stack task.
void bta_sc_sap_cback(uint8_t event, void* p_data);
