// HCI mirror: copies of the HCI events received and the HCI commands sent,
// handed over by the APPL task for the mirror's framework client.
#pragma once

#include <cstdint>

void btapp_hciutils_init();
// A received event: code, its parameters and their length.
void btapp_hciutils_sendhcievent(uint8_t event_code, const uint8_t* p_params, uint8_t param_len);
// A sent command: opcode, its parameters and their length.
void btapp_hciutils_sendhcicommand(uint16_t opcode, const uint8_t* p_params, uint8_t param_len);
