// What the device-control area calls in the other areas of the device
// manager (ACL links, inquiry, discovery, power modes, SCO, security) and in
// L2CAP during a reset and bring-up.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

// Initialisers run by btm_init.
void btm_inq_db_init();
void btm_acl_init();
void btm_sec_init(uint8_t sec_mode);
void btm_sco_init();

// Reset of each area.
void btm_acl_device_down();
void btm_inq_db_reset();
void btm_discovery_db_reset();
void btm_pm_reset();
// Clears the security state of every device record after a Reset.
void btm_sec_reset_dev_recs();
// Security settings written at the end of bring-up.
void btm_sec_dev_reset();
// Ends a pairing when the controller goes down.
void btm_sec_device_down();

uint8_t BTM_SetPinType(uint8_t pin_type, const uint8_t* pin_code, uint8_t pin_code_len);
uint8_t BTM_SetInquiryMode(uint8_t mode);
uint8_t BTM_SetPageScanType(uint16_t scan_type);
uint8_t BTM_SetInquiryScanType(uint16_t scan_type);
uint8_t BTM_SetConnectability(uint16_t page_mode, uint16_t window, uint16_t interval);
uint8_t BTM_SetDiscoverability(uint16_t inq_mode, uint16_t window, uint16_t interval);

// L2CAP.
void l2cu_device_reset();
void l2c_link_processs_num_bufs(uint16_t num_lm_acl_bufs);
void l2cu_set_non_flushable_pbf(BOOLEAN is_supported);
