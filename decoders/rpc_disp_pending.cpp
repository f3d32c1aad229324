// Decoders not written yet: each notes in the log that a frame passed its
// gate, so that the gate's decision can be seen. A decoder leaves this file
// when its own source file (hcidisp, l2cdisp, sdpdisp, ...) joins the library.
#include "decoders/rpc_disp.h"
#include "main/trace.h"

namespace {
void rpc_disp_not_decoded(const char* decoder) { ScrLog(0, "%s: not decoded", decoder); }
}  // namespace

void RPC_DispTcsMsg(BT_HDR*, BOOLEAN) { rpc_disp_not_decoded("RPC_DispTcsMsg"); }
void RPC_DispAMPFrame(BT_HDR*, BOOLEAN, uint8_t*) { rpc_disp_not_decoded("RPC_DispAMPFrame"); }
void RPC_DispBnep(BT_HDR*, BOOLEAN) { rpc_disp_not_decoded("RPC_DispBnep"); }
void RPC_DispHidFrame(BT_HDR*, BOOLEAN, BOOLEAN) { rpc_disp_not_decoded("RPC_DispHidFrame"); }
