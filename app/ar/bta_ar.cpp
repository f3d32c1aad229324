// AV registration sharing between the AV module (id 18) and a second AV
// user (id 19).
#include "app/ar/bta_ar_api.h"

#include <cstring>

#include "app/sys/bta_sys.h"
#include "main/trace.h"
#include "stack/avct/avct_api.h"
#include "stack/avrc/avrc_api.h"
#include "stack/sdp/sdp_api.h"

namespace {

// Tracks which of two users holds each shared registration by giving each user one bit. A register
// call reaches the stack when the mask was 0, and a deregister call when clearing the caller's bit
// brings it back to 0, so repeated calls by one user do not upset the balance. All state is in
// bta_ar_cb: callbacks and masks for AVDTP and AVCTP, one owner for the target record, and one
// category slot per user for the controller record.
constexpr uint8_t BTA_AR_AV_MASK = 0x01;
constexpr uint8_t BTA_AR_AV2_MASK = 0x02;
constexpr uint16_t BTA_AR_ATTR_SUPPORTED_FEATURES = 0x0311;
constexpr uint16_t BTA_AR_UUID_AV_REM_CTRL_CONTROL = 0x110F;  // AVRCP controller (1.4)

// The user's bit, 0 for an id this module does not serve.
uint8_t bta_ar_id(uint8_t sys_id) {
  if (sys_id == BTA_ID_AV) return BTA_AR_AV_MASK;
  if (sys_id == BTA_ID_AV2) return BTA_AR_AV2_MASK;
  return 0;
}

// Attribute 0x0311 (supported features): unsigned integer, 2 bytes, big-endian.
void bta_ar_write_categories(uint32_t handle, uint16_t categories) {
  const uint8_t v[2] = {static_cast<uint8_t>(categories >> 8), static_cast<uint8_t>(categories)};
  SDP_AddAttribute(handle, BTA_AR_ATTR_SUPPORTED_FEATURES, UINT_DESC_TYPE, 2, v);
}

}  // namespace

// This is the one callback AVDTP knows. It passes each event on unchanged, user 18 first, and
// skips a user with no callback.
void bta_ar_avdt_cback(uint8_t handle, const uint8_t* bd_addr, uint8_t event, avdt_ctrl* p_data) {
  if (bta_ar_cb.p_av_conn_cback) bta_ar_cb.p_av_conn_cback(handle, bd_addr, event, p_data);
  if (bta_ar_cb.p_vdp_conn_cback) bta_ar_cb.p_vdp_conn_cback(handle, bd_addr, event, p_data);
}

void bta_ar_reg_avdt(const avdt_reg_params* p_reg, avdt_ctrl_cback p_cback, uint8_t sys_id) {
  const uint8_t mask = bta_ar_id(sys_id);
  if (mask == 0) return;
  // The callback is stored before AVDT_Register, so an event raised during registration already
  // finds its user.
  if (mask == BTA_AR_AV_MASK) {
    bta_ar_cb.p_av_conn_cback = p_cback;
  } else {
    bta_ar_cb.p_vdp_conn_cback = p_cback;
  }
  // Only the first user's p_reg takes effect; a second user just adds its callback and bit.
  if (bta_ar_cb.avdt_registered == 0) AVDT_Register(p_reg, bta_ar_avdt_cback);
  bta_ar_cb.avdt_registered |= mask;
}

void bta_ar_dereg_avdt(uint8_t sys_id) {
  const uint8_t mask = bta_ar_id(sys_id);
  if (mask == 0) return;
  // The leaving user's callback is dropped first, so it gets no more events even while the other
  // user keeps AVDTP registered.
  if (mask == BTA_AR_AV_MASK) {
    bta_ar_cb.p_av_conn_cback = nullptr;
  } else {
    bta_ar_cb.p_vdp_conn_cback = nullptr;
  }
  // Only a user that registered can be the last to leave.
  if ((bta_ar_cb.avdt_registered & mask) == 0) return;
  bta_ar_cb.avdt_registered &= static_cast<uint8_t>(~mask);
  if (bta_ar_cb.avdt_registered == 0) AVDT_Deregister();
}

// Tells the user that did not make the call. If user 18 reports a connection, user 19's callback
// runs, with handle 0 and zeroed data because no AVDTP event lies behind it. An unknown id or a
// missing callback does nothing.
void bta_ar_avdt_conn(uint8_t sys_id, const BD_ADDR bd_addr) {
  avdt_ctrl data{};
  avdt_ctrl_cback p_other = nullptr;
  if (sys_id == BTA_ID_AV) {
    p_other = bta_ar_cb.p_vdp_conn_cback;
  } else if (sys_id == BTA_ID_AV2) {
    p_other = bta_ar_cb.p_av_conn_cback;
  }
  if (p_other) p_other(0, bd_addr, BTA_AR_AVDT_CONN_EVT, &data);
}

void bta_ar_reg_avct(uint16_t mtu, uint16_t mtu_br, uint8_t sec_mask, uint8_t sys_id) {
  const uint8_t mask = bta_ar_id(sys_id);
  if (mask == 0) return;
  // The MTUs and security mask of the first user apply to both; later values are ignored until
  // AVCTP has been fully deregistered.
  if (bta_ar_cb.avct_registered == 0) AVCT_Register(mtu, mtu_br, sec_mask);
  bta_ar_cb.avct_registered |= mask;
}

void bta_ar_dereg_avct(uint8_t sys_id) {
  const uint8_t mask = bta_ar_id(sys_id);
  // A user whose bit is not set is turned away, so a stray call cannot deregister AVCTP, for
  // instance when nobody had registered it.
  if (mask == 0 || (bta_ar_cb.avct_registered & mask) == 0) return;
  bta_ar_cb.avct_registered &= static_cast<uint8_t>(~mask);
  if (bta_ar_cb.avct_registered == 0) AVCT_Deregister();
}

void bta_ar_reg_avrc(uint16_t service_uuid, const char* p_service_name, const char* p_provider_name,
                     uint16_t categories, uint8_t sys_id) {
  const uint8_t mask = bta_ar_id(sys_id);
  // Zero categories are ignored, so a user cannot withdraw its share by registering with 0.
  if (mask == 0 || categories == 0) return;
  if (service_uuid == UUID_SERVCLASS_AV_REM_CTRL_TARGET) {
    // The target record is not merged: the first user to register owns it, and later requests are
    // dropped while it exists.
    if (bta_ar_cb.sdp_tg_handle != 0) return;
    bta_ar_cb.tg_registered = mask;
    bta_ar_cb.sdp_tg_handle = SDP_CreateRecord();
    AVRC_AddRecord(service_uuid, p_service_name, p_provider_name, categories, bta_ar_cb.sdp_tg_handle);
    bta_sys_add_uuid(service_uuid);
  } else if (service_uuid == UUID_SERVCLASS_AV_REMOTE_CONTROL || service_uuid == BTA_AR_UUID_AV_REM_CTRL_CONTROL) {
    // The mask doubles as slot number plus one: user 18 (1) uses slot 0, user 19 (2) uses slot 1.
    // Registering again replaces only the caller's own share.
    bta_ar_cb.ct_categories[mask - 1] = categories;
    const uint16_t combined = bta_ar_cb.ct_categories[0] | bta_ar_cb.ct_categories[1];
    // An existing record just gets the new union: 0x0001 from one user and 0x0002 from the other
    // give 0x0003. Its names remain those of the user that created it.
    if (bta_ar_cb.sdp_ct_handle != 0) {
      bta_ar_write_categories(bta_ar_cb.sdp_ct_handle, combined);
      return;
    }
    bta_ar_cb.sdp_ct_handle = SDP_CreateRecord();
    AVRC_AddRecord(service_uuid, p_service_name, p_provider_name, combined, bta_ar_cb.sdp_ct_handle);
    bta_sys_add_uuid(service_uuid);
  }
}

void bta_ar_dereg_avrc(uint16_t service_uuid, uint8_t sys_id) {
  const uint8_t mask = bta_ar_id(sys_id);
  if (mask == 0) return;
  if (service_uuid == UUID_SERVCLASS_AV_REM_CTRL_TARGET) {
    // Only the owner may delete the target record; a call from the other user leaves it published.
    if (bta_ar_cb.sdp_tg_handle != 0 && bta_ar_cb.tg_registered == mask) {
      bta_ar_cb.tg_registered = 0;
      SDP_DeleteRecord(bta_ar_cb.sdp_tg_handle);
      bta_ar_cb.sdp_tg_handle = 0;
      bta_sys_remove_uuid(service_uuid);
    }
  } else if (service_uuid == UUID_SERVCLASS_AV_REMOTE_CONTROL) {
    if (bta_ar_cb.sdp_ct_handle == 0) return;
    // Separate slots keep a category both users share: with 0x0003 and 0x0001, clearing the first
    // still leaves 0x0001. Clearing bits in one merged value would lose it.
    bta_ar_cb.ct_categories[mask - 1] = 0;
    const uint16_t left = bta_ar_cb.ct_categories[0] | bta_ar_cb.ct_categories[1];
    if (left != 0) {
      bta_ar_write_categories(bta_ar_cb.sdp_ct_handle, left);
    } else {
      // With no categories left, neither user needs the controller record. The handle returns to 0
      // so that the next registration creates a new one.
      SDP_DeleteRecord(bta_ar_cb.sdp_ct_handle);
      bta_ar_cb.sdp_ct_handle = 0;
      bta_sys_remove_uuid(service_uuid);
    }
  }
}
