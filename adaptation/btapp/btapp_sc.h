// SIM access adapter (framework subsystem SAPS): the framework enables and
// disables the SIM access server, reports its SIM's and card's states and
// answers the module's SIM requests; the module's events and its SIM
// requests (the call-outs) go to the framework. The message ids and
// parameter layouts below are the wire format zmlctl speaks too (all
// little-endian).
#pragma once

#include <cstdint>

// Requests (framework to daemon).
inline constexpr uint16_t ZMLIF_SAPS_ENABLE = 4460;
inline constexpr uint16_t ZMLIF_SAPS_DISABLE = 4461;
inline constexpr uint16_t ZMLIF_SAPS_DISCONNECT = 4462;     // type u16 (0 graceful, else immediate)
inline constexpr uint16_t ZMLIF_SAPS_STATUS = 4463;         // SIM status u16
inline constexpr uint16_t ZMLIF_SAPS_CARD_STATUS = 4464;    // card status u16
inline constexpr uint16_t ZMLIF_SAPS_READER_STATUS = 4465;  // not handled
inline constexpr uint16_t ZMLIF_SAPS_RIL_SIM_ON = 4466;     // result u16
inline constexpr uint16_t ZMLIF_SAPS_RIL_SIM_OFF = 4467;    // result u16
inline constexpr uint16_t ZMLIF_SAPS_RIL_SIM_RESET = 4468;  // result u16
inline constexpr uint16_t ZMLIF_SAPS_RIL_SIM_ATR = 4469;    // result u16, length u16, ATR bytes
inline constexpr uint16_t ZMLIF_SAPS_RIL_SIM_APDU = 4470;   // result u16, length u16, response APDU bytes
// Events (daemon to framework).
inline constexpr uint16_t ZMLIF_SAPS_ENABLE_EVT = 4596;
inline constexpr uint16_t ZMLIF_SAPS_DISABLE_EVT = 4597;  // also when an enable could not start the server
inline constexpr uint16_t ZMLIF_SAPS_OPEN_EVT = 4598;     // client address, 6 bytes, most significant first
inline constexpr uint16_t ZMLIF_SAPS_CLOSE_EVT = 4599;
inline constexpr uint16_t ZMLIF_SAPS_RIL_SIM_OPEN_EVT = 4600;
inline constexpr uint16_t ZMLIF_SAPS_RIL_SIM_CLOSE_EVT = 4601;
inline constexpr uint16_t ZMLIF_SAPS_RIL_SIM_ON_EVT = 4602;
inline constexpr uint16_t ZMLIF_SAPS_RIL_SIM_OFF_EVT = 4603;
inline constexpr uint16_t ZMLIF_SAPS_RIL_SIM_RESET_EVT = 4604;
inline constexpr uint16_t ZMLIF_SAPS_RIL_SIM_ATR_EVT = 4605;
inline constexpr uint16_t ZMLIF_SAPS_RIL_SIM_APDU_EVT = 4606;  // length u16, maximum message size u16, APDU

// SIM statuses of ZMLIF_SAPS_STATUS.
inline constexpr uint16_t BTAPP_SC_SIM_UNKNOWN = 0;
inline constexpr uint16_t BTAPP_SC_SIM_NO_SIM = 1;
inline constexpr uint16_t BTAPP_SC_SIM_NOT_READY = 2;
inline constexpr uint16_t BTAPP_SC_SIM_READY = 3;
inline constexpr uint16_t BTAPP_SC_SIM_CONNECTED = 4;

// The server's settings at enable.
inline constexpr uint8_t BTAPP_SC_SEC_MASK = 0x37;
inline constexpr const char* BTAPP_SC_SERVICE_NAME = "SIM Access";
inline constexpr uint8_t BTAPP_SC_READER_ID = 3;
inline constexpr uint16_t BTAPP_SC_READER_FLAGS = 0;
inline constexpr uint16_t BTAPP_SC_MIN_MSG_SIZE = 32;
inline constexpr uint16_t BTAPP_SC_MAX_MSG_SIZE = 300;

// SAP states of the adapter.
inline constexpr uint8_t BTAPP_SC_ST_IDLE = 0;
inline constexpr uint8_t BTAPP_SC_ST_CONNECTED = 1;
inline constexpr uint8_t BTAPP_SC_ST_CALL_ENDING = 2;
inline constexpr uint8_t BTAPP_SC_ST_CALL_ENDED = 3;

void btapp_sc_init();
void btapp_sc_enable();
void btapp_sc_disable();
void btapp_sc_close(uint8_t disc_type);
void btapp_sc_card_insert();
void btapp_sc_card_remove();
void btapp_sc_card_reset();
void btapp_sc_call_state(uint8_t active);
void btapp_sc_refresh();
void btapp_sc_on_rx_ctrl(int handle, uint16_t id, uint8_t* params);

// The framework handle call-outs send with (-1 none).
int btapp_sc_handle();
// Tests: the adapter's SAP state and whether it is enabled.
uint8_t btapp_sc_sap_state();
bool btapp_sc_enabled();
