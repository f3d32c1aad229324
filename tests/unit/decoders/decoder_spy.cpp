#include "tests/unit/decoders/decoder_spy.h"

#include <mutex>

#include "tests/support/call_log.h"

#include "decoders/rpc_disp.h"

namespace decoders_test {
namespace {
zml::test::CallLog g_calls;
void note(const char* name) { g_calls.Note(name); }
}  // namespace

std::vector<std::string> DecoderCalls() { return g_calls.Lines(); }
void SetDecoderHook(std::function<void(const std::string&)> hook) { g_calls.SetHook(std::move(hook)); }
void ClearDecoderCalls() { g_calls.Clear(); }
}  // namespace decoders_test

using decoders_test::note;

void RPC_DispHciCmd(BT_HDR*) { note("RPC_DispHciCmd"); }
void RPC_DispHciEvt(BT_HDR*) { note("RPC_DispHciEvt"); }
void RPC_DispHciAclData(BT_HDR*, BOOLEAN) { note("RPC_DispHciAclData"); }
void RPC_DispHciScoData(BT_HDR*, BOOLEAN) { note("RPC_DispHciScoData"); }
void RPC_DispL2CCmd(BT_HDR*, BOOLEAN) { note("RPC_DispL2CCmd"); }
void RPC_DispRFCOMMFrame(BT_HDR*, BOOLEAN) { note("RPC_DispRFCOMMFrame"); }
void RPC_DispSdp(BT_HDR*, BOOLEAN, BOOLEAN) { note("RPC_DispSdp"); }
void RPC_DispSdpFullList(uint8_t*, uint16_t, BOOLEAN) { note("RPC_DispSdpFullList"); }
void RPC_DispTcsMsg(BT_HDR*, BOOLEAN) { note("RPC_DispTcsMsg"); }
void RPC_DispObxMsg(BT_HDR*, uint8_t) { note("RPC_DispObxMsg"); }
void RPC_DispAMPFrame(BT_HDR*, BOOLEAN, uint8_t*) { note("RPC_DispAMPFrame"); }
void RPC_DispBnep(BT_HDR*, BOOLEAN) { note("RPC_DispBnep"); }
void RPC_DispAvct(BT_HDR*, BOOLEAN) { note("RPC_DispAvct"); }
void RPC_DispAvdtMsg(BT_HDR*, BOOLEAN) { note("RPC_DispAvdtMsg"); }
void RPC_DispHidFrame(BT_HDR*, BOOLEAN, BOOLEAN) { note("RPC_DispHidFrame"); }
