// L2CAP entry points called by the stack task and its HCI event dispatch,
// and the controller-credit counts the stack task's idle check reads.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"

struct tL2C_CB {
  uint16_t controller_xmit_window;  // ACL buffers currently free in the controller
  uint16_t num_lm_acl_bufs;         // total ACL buffers of the controller
};
extern tL2C_CB l2cb;

void l2c_init();
// Received ACL data and partly sent packets (L2CAP owns the buffer).
void l2c_rcv_acl_data(BT_HDR* p_msg);
void l2c_link_segments_xmitted(BT_HDR* p_msg);
void l2c_process_timeout(timer_list_ent* p_tle);

// HCI events. bd_addr may be null where the caller has no address.
BOOLEAN l2c_link_hci_conn_comp(uint8_t status, uint16_t handle, const uint8_t* p_bda);
BOOLEAN l2c_link_hci_disc_comp(uint16_t handle, uint8_t reason);
void l2c_link_role_changed(const uint8_t* bd_addr, uint8_t new_role, uint8_t hci_status);
void l2c_pin_code_request(const BD_ADDR bd_addr);
void l2c_link_hci_qos_violation(uint16_t handle);
// Number Of Completed Packets parameters (count, then {handle, count} pairs).
void l2c_link_process_num_completed_pkts(const uint8_t* p, uint16_t len);
// Packets received per link since the last report; returns the number of links listed.
uint8_t l2c_link_pkts_rcvd(uint16_t* handles, uint16_t* num_pkts);
