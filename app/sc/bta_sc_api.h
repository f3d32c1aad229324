// SIM-access module (module id 17): the application-layer face of the SIM
// access server. It starts and stops the server with its service record,
// keeps the card's state as the platform reports it, answers what that
// state decides at once and asks the platform's SIM for the rest through the
// call-outs (bta_sc_co_*); the platform's answers come back through the
// call-ins (bta_sc_ci_*). The API functions and the call-ins post messages
// from any thread; everything else runs in the stack task.
#pragma once

#include <cstdint>

#include "app/sys/bta_sys.h"
#include "kernel/bt_types.h"

// Callback events (bta_sc_evt).
inline constexpr uint8_t BTA_SC_ENABLE_EVT = 0;   // {enable.status}
inline constexpr uint8_t BTA_SC_OPEN_EVT = 1;     // {open.addr}
inline constexpr uint8_t BTA_SC_CLOSE_EVT = 2;
inline constexpr uint8_t BTA_SC_DISABLE_EVT = 3;

struct tBTA_SC_ENABLE {
  tBTA_STATUS status;  // BTA_FAILURE when the server could not be started
};
struct tBTA_SC_OPEN {
  BD_ADDR addr;  // the client
};
union tBTA_SC {
  tBTA_SC_ENABLE enable;
  tBTA_SC_OPEN open;
};
using tBTA_SC_CBACK = void (*)(uint8_t event, tBTA_SC* p_data);

// Card status values, those of the STATUS_IND status change (SIM Access
// Profile v1.1, 5.2.8). The module also takes 4 for "powered off" and 5 for
// "powered on".
inline constexpr uint8_t BTA_SC_CARD_UNKNOWN_ERROR = 0;
inline constexpr uint8_t BTA_SC_CARD_RESET = 1;
inline constexpr uint8_t BTA_SC_CARD_NOT_ACCESSIBLE = 2;
inline constexpr uint8_t BTA_SC_CARD_REMOVED = 3;
inline constexpr uint8_t BTA_SC_CARD_INSERTED = 4;
inline constexpr uint8_t BTA_SC_CARD_RECOVERED = 5;
inline constexpr uint8_t BTA_SC_CARD_MAX = 5;

// Reader status value that makes the card not accessible.
inline constexpr uint8_t BTA_SC_READER_NOT_ACCESSIBLE = 1;

// Call-in results of an APDU: 0 the response, 10 an APDU the SIM sends the
// client of its own (a SIM toolkit command), others a SAP result code.
inline constexpr uint8_t BTA_SC_RESULT_OK = 0;
inline constexpr uint8_t BTA_SC_RESULT_ERROR = 1;
inline constexpr uint8_t BTA_SC_RESULT_SIM_REQUEST = 10;

// Disconnect types of BTA_ScClose (SIM Access Profile v1.1, 5.2.3).
inline constexpr uint8_t BTA_SC_DISC_GRACEFUL = 0;
inline constexpr uint8_t BTA_SC_DISC_IMMEDIATE = 1;

inline constexpr uint16_t BTA_SC_SERVICE_NAME_LEN = 32;

void BTA_ScEnable(uint8_t sec_mask, const char* p_service_name, uint8_t reader_id, uint16_t reader_flags,
                  uint16_t min_msg_size, uint16_t max_msg_size, tBTA_SC_CBACK p_cback);
void BTA_ScDisable();
void BTA_ScClose(uint8_t disc_type);
void BTA_ScCardStatus(uint8_t status);
void BTA_ScReaderStatus(uint8_t status);

// Call-ins: the platform's answers. Any thread.
void bta_sc_ci_sim_reset(uint8_t result);
void bta_sc_ci_sim_on(uint8_t result);
void bta_sc_ci_sim_off(uint8_t result);
void bta_sc_ci_atr(uint8_t result, const uint8_t* p_atr, uint16_t len);
void bta_sc_ci_apdu(uint8_t result, const uint8_t* p_apdu, uint16_t len);

// Call-outs (implemented by the platform adapter), called in the stack task.
// Each of reset, on, off, ATR and APDU is answered by the call-in of the same
// name; the APDU bytes are valid during the call only.
void bta_sc_co_sim_open();
void bta_sc_co_sim_close();
void bta_sc_co_sim_reset();
void bta_sc_co_sim_on();
void bta_sc_co_sim_off();
void bta_sc_co_atr();
void bta_sc_co_apdu(const uint8_t* p_apdu, uint16_t len, uint16_t msg_size);
