// Call-outs of the audio gateway, implemented by the platform layer; all are
// called in the stack task.
#pragma once

#include <cstdint>

// Sets up the controller's voice path when the module is enabled.
void bta_ag_co_init();
// A connection opened (service id 5 HSP, 6 HFP) or closed.
void bta_ag_co_data_open(uint16_t handle, uint8_t service_id);
void bta_ag_co_data_close(uint16_t handle);
// The audio state of a connection (BTA_AG_CO_AUD_STATE_*).
void bta_ag_co_audio_state(uint16_t handle, uint8_t app_id, uint8_t state);
// The peer's raw AT data, in pass-through parse mode.
void bta_ag_co_tx_write(uint16_t handle, const uint8_t* p_data, uint16_t len);
