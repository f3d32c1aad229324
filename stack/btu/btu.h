// The stack task (kernel task 1): its control block's start values and its
// task body, the ACL packet size and the quick timer-list routine it shares
// with the HCI task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"

// ACL packet size until Read Buffer Size completes: data length + 4.
inline constexpr uint16_t BTU_DEFAULT_ACL_PKT_SIZE = 676;
// Event the HCI task sends once the transport is open.
inline constexpr uint16_t BTU_HCI_STARTUP_EVT = 0x0001;
// Quick-list entries the stack task knows.
inline constexpr uint16_t BTU_TTYPE_L2CAP_CHNL = 3;
inline constexpr uint16_t BTU_TTYPE_HCILP_SLEEP = 74;
inline constexpr uint16_t BTU_TTYPE_L2CAP_FCR_ACK = 78;

// Clears the stack task's control block and sets its initial values.
BOOLEAN KSV_Init();
void btu_task(uint32_t param);
uint16_t BTU_AclPktSize();
void process_quick_timer_evt(timer_list_q* p_tlq);
