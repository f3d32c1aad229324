#include "tests/unit/decoders/decoder_spy.h"

#include <mutex>

#include "decoders/rpc_disp.h"

namespace decoders_test {
namespace {
std::mutex g_mu;
std::vector<SpyCall> g_calls;
std::function<void(const std::string&)> g_hook;
void note(SpyCall call) {
  std::function<void(const std::string&)> hook;
  // The name is copied first because call is moved into the list before the hook needs it.
  const std::string name = call.name;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_calls.push_back(std::move(call));
    // The hook is copied under the lock but run after its release, so it may itself call
    // DecoderCalls or SetDecoderHook without deadlocking on g_mu.
    hook = g_hook;
  }
  if (hook) hook(name);
}
SpyCall make(const char* name, const void* frame, int rcvd) {
  SpyCall c;
  c.name = name;
  // Only the address is kept, so comparing records shows whether the same buffer was passed, not
  // whether its contents match.
  c.frame = frame;
  c.rcvd = rcvd;
  return c;
}
}  // namespace

std::ostream& operator<<(std::ostream& os, const SpyCall& c) {
  return os << c.name << "(frame " << c.frame << ", len " << c.len << ", rcvd " << c.rcvd << ", continued "
            << c.continued << ", type " << c.disp_type << ", peer " << static_cast<const void*>(c.peer)
            << ", ctrl " << c.ctrl << ")";
}

std::vector<std::string> DecoderCalls() {
  std::lock_guard<std::mutex> lk(g_mu);
  std::vector<std::string> names;
  for (const SpyCall& c : g_calls) names.push_back(c.name);
  return names;
}
std::vector<SpyCall> DecoderCallRecords() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_calls;
}
void SetDecoderHook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_hook = std::move(hook);
}
void ClearDecoderCalls() {
  // The hook stays installed; only the recorded calls go.
  std::lock_guard<std::mutex> lk(g_mu);
  g_calls.clear();
}
}  // namespace decoders_test

using decoders_test::make;
using decoders_test::note;
using decoders_test::SpyCall;

// Commands and events carry no direction argument, so -1 is stored, which stands apart from a real
// flag value.
void RPC_DispHciCmd(BT_HDR* p) { note(make("RPC_DispHciCmd", p, -1)); }
void RPC_DispHciEvt(BT_HDR* p) { note(make("RPC_DispHciEvt", p, -1)); }
void RPC_DispHciAclData(BT_HDR* p, BOOLEAN r) { note(make("RPC_DispHciAclData", p, r)); }
void RPC_DispHciScoData(BT_HDR* p, BOOLEAN r) { note(make("RPC_DispHciScoData", p, r)); }
void RPC_DispL2CCmd(BT_HDR* p, BOOLEAN r) { note(make("RPC_DispL2CCmd", p, r)); }
void RPC_DispRFCOMMFrame(BT_HDR* p, BOOLEAN r) { note(make("RPC_DispRFCOMMFrame", p, r)); }
void RPC_DispSdp(BT_HDR* p, BOOLEAN r, BOOLEAN cont) {
  SpyCall c = make("RPC_DispSdp", p, r);
  c.continued = cont;
  note(c);
}
void RPC_DispSdpFullList(uint8_t* list, uint16_t len, BOOLEAN r) {
  SpyCall c = make("RPC_DispSdpFullList", list, r);
  c.len = len;
  note(c);
}
void RPC_DispTcsMsg(BT_HDR* p, BOOLEAN r) { note(make("RPC_DispTcsMsg", p, r)); }
void RPC_DispObxMsg(BT_HDR* p, uint8_t type) {
  SpyCall c = make("RPC_DispObxMsg", p, -1);
  c.disp_type = type;
  note(c);
}
void RPC_DispAMPFrame(BT_HDR* p, BOOLEAN r, uint8_t* peer) {
  SpyCall c = make("RPC_DispAMPFrame", p, r);
  c.peer = peer;
  note(c);
}
void RPC_DispBnep(BT_HDR* p, BOOLEAN r) { note(make("RPC_DispBnep", p, r)); }
void RPC_DispAvct(BT_HDR* p, BOOLEAN r) { note(make("RPC_DispAvct", p, r)); }
void RPC_DispAvdtMsg(BT_HDR* p, BOOLEAN r) { note(make("RPC_DispAvdtMsg", p, r)); }
void RPC_DispHidFrame(BT_HDR* p, BOOLEAN r, BOOLEAN ctrl) {
  SpyCall c = make("RPC_DispHidFrame", p, r);
  c.ctrl = ctrl;
  note(c);
}
