// SIM access adapter (framework subsystem SAPS): the framework enables and
// disables the SIM access server, reports its SIM's and card's states and
// answers the module's SIM requests; the module's events and its SIM
// requests (the call-outs) go to the framework. The message ids with their
// parameters (adaptation/zml-if/zml_if_msg_ids.def) and the values below are
// the wire format zmlctl speaks too (all little-endian).
#pragma once

#include <cstdint>

#include "adaptation/zml-if/zml_if_msg_ids.h"

// The requests and events (ZMLIF_SAPS_*) and their parameters are rows of
// adaptation/zml-if/zml_if_msg_ids.def.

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
