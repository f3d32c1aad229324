// Entry points of the stack task and of L2CAP that the HCI task and the H4
// transport call. They are declared here until their layers publish them.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"

// Stack task: the controller's ACL packet size (data length + 4; 676 until
// Read Buffer Size completes) and the quick-list expiry routine shared with
// the HCI task.
uint16_t BTU_AclPktSize();
void process_quick_timer_evt(timer_list_q* p_tlq);

// L2CAP's reassembly checks, called for each received ACL fragment: the
// start check returns the buffer to continue with (the fragment itself, or
// the link's partial packet) or null to drop the fragment; the end check
// says whether the packet is complete.
BT_HDR* l2cap_link_chk_pkt_start(BT_HDR* p_buf);
bool l2cap_link_chk_pkt_end();
