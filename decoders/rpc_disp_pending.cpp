// Decoders not written yet: each notes in the log that a frame passed its
// gate, so that the gate's decision can be seen. A decoder leaves this file
// when its own source file (hcidisp, l2cdisp, sdpdisp, ...) joins the library.
#include "decoders/rpc_disp.h"
#include "main/trace.h"

namespace {
void rpc_disp_not_decoded(const char* decoder) { ScrLog(0, "%s: not decoded", decoder); }
}  // namespace

void RPC_DispL2CCmd(BT_HDR*, BOOLEAN) { rpc_disp_not_decoded("RPC_DispL2CCmd"); }
void RPC_DispRFCOMMFrame(BT_HDR*, BOOLEAN) { rpc_disp_not_decoded("RPC_DispRFCOMMFrame"); }
void RPC_DispSdp(BT_HDR*, BOOLEAN, BOOLEAN) { rpc_disp_not_decoded("RPC_DispSdp"); }
void RPC_DispSdpFullList(uint8_t*, uint16_t, BOOLEAN) { rpc_disp_not_decoded("RPC_DispSdpFullList"); }
void RPC_DispTcsMsg(BT_HDR*, BOOLEAN) { rpc_disp_not_decoded("RPC_DispTcsMsg"); }
void RPC_DispObxMsg(BT_HDR*, uint8_t) { rpc_disp_not_decoded("RPC_DispObxMsg"); }
void RPC_DispAMPFrame(BT_HDR*, BOOLEAN, uint8_t*) { rpc_disp_not_decoded("RPC_DispAMPFrame"); }
void RPC_DispBnep(BT_HDR*, BOOLEAN) { rpc_disp_not_decoded("RPC_DispBnep"); }
void RPC_DispAvct(BT_HDR*, BOOLEAN) { rpc_disp_not_decoded("RPC_DispAvct"); }
void RPC_DispAvdtMsg(BT_HDR*, BOOLEAN) { rpc_disp_not_decoded("RPC_DispAvdtMsg"); }
void RPC_DispHidFrame(BT_HDR*, BOOLEAN, BOOLEAN) { rpc_disp_not_decoded("RPC_DispHidFrame"); }
