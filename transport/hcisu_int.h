// Entry points of other layers that the HCI task and the H4 transport call:
// the stack task's ACL packet size and quick-list expiry routine (from its
// own header) and L2CAP's reassembly checks, declared here until L2CAP
// publishes them.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"
#include "stack/btu/btu.h"

// L2CAP's reassembly checks, called for each received ACL fragment: the
// start check returns the buffer to continue with (the fragment itself, or
// the link's partial packet) or null to drop the fragment; the end check
// says whether the packet is complete.
BT_HDR* l2cap_link_chk_pkt_start(BT_HDR* p_buf);
bool l2cap_link_chk_pkt_end();
