// HCI mirror (framework subsystem HCIUTILS, id 17): copies of the HCI events
// received and the HCI commands sent, handed over by the APPL task, go to the
// mirror's framework client when mirroring is on and a filter matches, with
// the pairing secrets zeroed; and the AFH controls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "adaptation/zml-if/zml_if_msg_ids.h"

// The control messages of the mirror's client and the notification
// (ZMLIF_HCIUTILS_*) are rows of adaptation/zml-if/zml_if_msg_ids.def.
// Parameters of a notification: type u32, opcode u16, length u8, 256 data bytes.
inline constexpr size_t BTAPP_HCIUTILS_NOTIFY_LEN = 263;

void btapp_hciutils_init();
void btapp_hciutils_on_rx_ctrl(int handle, uint16_t id, uint8_t* params);
void btapp_hciutils_enable();
void btapp_hciutils_disable();
bool btapp_hciutils_enabled();
void btapp_hciutils_add_filter(uint32_t type, uint16_t opcode);
void btapp_hciutils_remove_filter(uint32_t type, uint16_t opcode);
bool btapp_is_filter_registered(uint32_t type, uint16_t opcode);
size_t btapp_hciutils_filter_count();
void btapp_hciutils_set_afh_channels(uint8_t first, uint8_t last);
void btapp_hciutils_set_afh_channel_assessment(uint8_t enable);
void btapp_hciutils_create_zml_params(uint8_t* out, uint32_t type, uint16_t opcode, const uint8_t* data, uint8_t len);
// A received event: code, its parameters and their length.
void btapp_hciutils_sendhcievent(uint8_t event_code, const uint8_t* p_params, uint8_t param_len);
// A sent command: opcode, its parameters and their length.
void btapp_hciutils_sendhcicommand(uint16_t opcode, const uint8_t* p_params, uint8_t param_len);
