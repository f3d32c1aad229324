// Trace gates of the HCI transport: every packet sent to or received from
// the controller is handed to the gate of its kind once. A gate runs in the
// caller's thread, returns nothing and neither changes nor frees the buffer.
#pragma once

#include "kernel/bt_types.h"

// Direction flag of the data gates.
inline constexpr BOOLEAN DISP_DIR_SENT = 0;
inline constexpr BOOLEAN DISP_DIR_RCVD = 1;

void DispHciCmd(BT_HDR* p_buf);
void DispHciEvt(BT_HDR* p_buf);
void DispHciAclData(BT_HDR* p_buf, BOOLEAN is_rcvd);
void DispHciScoData(BT_HDR* p_buf, BOOLEAN is_rcvd);
void DispL2CCmd(BT_HDR* p_buf, BOOLEAN is_rcvd);
// Link-manager diagnostic packets: no effect in this system; the caller frees
// the buffer.
void DispLMDiagEvent(BT_HDR* p_buf);
