// The HCI decoders not written yet: each notes in the log that a packet
// passed its gate, so that the gate's decision can be seen. This file goes
// when the HCI decoders join the library.
#include "decoders/rpc_disp.h"
#include "main/trace.h"

void RPC_DispHciCmd(BT_HDR*) { ScrLog(0, "%s: not decoded", "RPC_DispHciCmd"); }
void RPC_DispHciEvt(BT_HDR*) { ScrLog(0, "%s: not decoded", "RPC_DispHciEvt"); }
void RPC_DispHciAclData(BT_HDR*, BOOLEAN) { ScrLog(0, "%s: not decoded", "RPC_DispHciAclData"); }
void RPC_DispHciScoData(BT_HDR*, BOOLEAN) { ScrLog(0, "%s: not decoded", "RPC_DispHciScoData"); }
