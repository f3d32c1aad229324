// AV registration sharing: AVDTP, AVCTP and the AVRCP service records exist
// once in the stack, shared by the AV module (id 18) and a second AV user
// (id 19). The first user's request registers a protocol, the last user's
// leaving deregisters it; AVDTP's control callback reaches both users; the
// two users' controller categories are merged into one record. Stack task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/avdt/avdt_api.h"

// Event given to the other user by bta_ar_avdt_conn: a user has a stream
// with the peer.
inline constexpr uint8_t BTA_AR_AVDT_CONN_EVT = 22;

struct tBTA_AR_CB {
  avdt_ctrl_cback p_av_conn_cback;   // user 18
  avdt_ctrl_cback p_vdp_conn_cback;  // user 19
  uint8_t avdt_registered;           // 0x01 user 18, 0x02 user 19
  uint8_t avct_registered;
  uint32_t sdp_tg_handle;
  uint32_t sdp_ct_handle;
  uint16_t ct_categories[2];
  uint8_t tg_registered;  // owner of the target record: 1 user 18, 2 user 19
};
extern tBTA_AR_CB bta_ar_cb;

void bta_ar_init();
void bta_ar_reg_avdt(const avdt_reg_params* p_reg, avdt_ctrl_cback p_cback, uint8_t sys_id);
void bta_ar_dereg_avdt(uint8_t sys_id);
void bta_ar_avdt_cback(uint8_t handle, const uint8_t* bd_addr, uint8_t event, avdt_ctrl* p_data);
void bta_ar_avdt_conn(uint8_t sys_id, const BD_ADDR bd_addr);
void bta_ar_reg_avct(uint16_t mtu, uint16_t mtu_br, uint8_t sec_mask, uint8_t sys_id);
void bta_ar_dereg_avct(uint8_t sys_id);
void bta_ar_reg_avrc(uint16_t service_uuid, const char* p_service_name, const char* p_provider_name,
                     uint16_t categories, uint8_t sys_id);
void bta_ar_dereg_avrc(uint16_t service_uuid, uint8_t sys_id);
