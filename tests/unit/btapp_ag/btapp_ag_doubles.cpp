// Stand-ins of what the audio-gateway adapter calls: the framework-interface
// server (its registrations, control messages, data channels), the
// application layer's audio gateway and device manager, the stack task's
// posting (run at once), L2CAP's idle time-out, the vendor command, the
// tunnel's signals and the A2DP engine's SCO report. Each call is recorded
// as one line.
#include "tests/unit/btapp_ag/btapp_ag_doubles.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <future>
#include <utility>
#include <vector>

#include "adaptation/btapp/btapp_ag.h"
#include "adaptation/btapp/btapp_dm_int.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "adaptation/zml-if/server/zml_ifs_dtun.h"
#include "adaptation/zml-if/server/zml_ifs_wrapper.h"
#include "app/ag/bta_ag_api.h"
#include "app/dm/bta_dm_api.h"
#include "kernel/gki.h"
#include "stack/btm/btm_dev.h"
#include "stack/btu/btu.h"
#include "stack/l2cap/l2c_api.h"

namespace btapp_ag_test {

Doubles& D() {
  static Doubles d;
  return d;
}

namespace {
// Server callbacks played by the lock-order probe, joined before the next
// test step.
std::vector<std::future<void>>& Probes() {
  static std::vector<std::future<void>> p;
  return p;
}
void JoinProbes() {
  for (auto& f : Probes()) f.wait();
  Probes().clear();
}
}  // namespace

void Reset() {
  JoinProbes();
  Doubles& d = D();
  d.calls.clear();
  d.signals.clear();
  d.ag_ctrl = nullptr;
  d.ag_data = nullptr;
  d.sco_ctrl = nullptr;
  d.sco_data = nullptr;
  d.ag_cback = nullptr;
  d.param_len = 0;
  d.sco_opening = false;
  d.next_dhdl = 0x40;
}

std::string Calls() {
  JoinProbes();
  std::string out;
  for (const std::string& c : D().calls) out += c + "\n";
  D().calls.clear();
  return out;
}

std::string Addr(const uint8_t* a) {
  char t[24];
  std::snprintf(t, sizeof(t), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return t;
}

namespace {
void Rec(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Rec(const char* fmt, ...) {
  va_list ap, ap2;
  va_start(ap, fmt);
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string t(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  std::vsnprintf(t.data(), t.size() + 1, fmt, ap2);
  va_end(ap2);
  D().calls.push_back(std::move(t));
}

// The server holds its lock while it calls the module's callbacks, and takes
// it again in its data-path calls (listeners, data channels, data). A caller
// outside the server that is inside one of those calls with the module's lock
// held would deadlock with a callback that the server thread runs meanwhile.
// The probe plays such a callback from another thread (a control message the
// module does not know, which takes the module's lock and does nothing) and
// waits for it with a deadline; a callback that cannot finish is recorded.
void ProbeLockOrder(const char* what) {
  if (GKI_get_taskid() != APPL_TASK || D().ag_ctrl == nullptr) return;
  auto ctrl = D().ag_ctrl;
  Probes().push_back(std::async(std::launch::async, [ctrl] {
    static uint8_t none[256] = {};
    ctrl(kAgChdl, 0xFFFF, none);
  }));
  if (Probes().back().wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    Rec("%s with the module's lock held", what);
}
}  // namespace

}  // namespace btapp_ag_test

using btapp_ag_test::Addr;
using btapp_ag_test::D;
using btapp_ag_test::ProbeLockOrder;
using btapp_ag_test::Rec;

// The device-manager adapter's block (its device table's selected record).
tBTUI_CB btui_cb;

// ---- framework-interface server
int ZML_IF_RegisterSubSystem(int* p_handle, uint16_t sub, tZMLIF_DATA_CB data, tZMLIF_CTRL_CB ctrl) {
  if (sub == ZMLIF_SUB_AG) {
    D().ag_ctrl = ctrl;
    D().ag_data = data;
    *p_handle = btapp_ag_test::kAgChdl;
  } else if (sub == ZMLIF_SUB_SCO) {
    D().sco_ctrl = ctrl;
    D().sco_data = data;
    *p_handle = btapp_ag_test::kScoChdl;
  }
  return 0;
}
uint16_t ZML_IF_CtrlParamLen() { return D().param_len; }
int ZML_IF_SendData(int dhdl, const void* p, uint32_t len) {
  ProbeLockOrder("SendData");
  Rec("SendData dhdl=0x%x \"%s\"", dhdl, std::string(static_cast<const char*>(p), len).c_str());
  return static_cast<int>(len);
}
int ZML_IF_SetupListener(int chdl, uint16_t sub, uint16_t sub_port) {
  ProbeLockOrder("SetupListener");
  Rec("SetupListener chdl=%d sub=%u port=%u", chdl, sub, sub_port);
  return 0;
}
int ZML_IF_ConnectDatapath(int chdl, int* p_dhdl, uint16_t sub, uint16_t sub_port) {
  ProbeLockOrder("ConnectDatapath");
  *p_dhdl = D().next_dhdl;
  Rec("ConnectDatapath chdl=%d sub=%u port=%u -> 0x%x", chdl, sub, sub_port, *p_dhdl);
  return 0;
}
int ZML_IF_DisconnectDatapath(int dhdl) {
  ProbeLockOrder("DisconnectDatapath");
  Rec("DisconnectDatapath 0x%x", dhdl);
  return 0;
}
int ZML_IF_SendMsgNoParams(int chdl, uint16_t sub, uint16_t id) {
  Rec("Msg chdl=%d sub=%u id=%u", chdl, sub, id);
  return 0;
}
int ZMLIF_AG_ConnectRsp(int chdl, uint16_t status, uint16_t value) {
  Rec("ConnectRsp chdl=%d status=%u value=%u", chdl, status, value);
  return 0;
}
int ZMLIF_AG_ConnectInd(int chdl, const uint8_t* bd_addr, uint16_t chan) {
  Rec("ConnectInd chdl=%d %s chan=%u", chdl, Addr(bd_addr).c_str(), chan);
  return 0;
}
int ZMLIF_AG_DisconnectInd(int chdl, uint16_t chan) {
  Rec("DisconnectInd chdl=%d chan=%u", chdl, chan);
  return 0;
}
int ZMLIF_AG_DisconnectRsp(int chdl, uint16_t chan) {
  Rec("DisconnectRsp chdl=%d chan=%u", chdl, chan);
  return 0;
}
bool dtun_server_send_signal(const uint8_t* msg) {
  const uint16_t len = static_cast<uint16_t>(msg[2] | msg[3] << 8);
  D().signals.emplace_back(msg, msg + DTUN_HDR_SIZE + len);
  return true;
}

// ---- application layer
void BTA_AgEnable(uint8_t parse_mode, tBTA_AG_CBACK p_cback) {
  D().ag_cback = p_cback;
  Rec("BTA_AgEnable mode=%u", parse_mode);
}
void BTA_AgDisable() { Rec("BTA_AgDisable"); }
void BTA_AgRegister(uint32_t services, uint8_t sec_mask, uint32_t features, const char* const* names, uint8_t app_id) {
  Rec("BTA_AgRegister services=0x%x sec=0x%x features=0x%x %s/%s app=%u", services, sec_mask, features, names[0],
      names[1], app_id);
}
void BTA_AgDeregister(uint16_t handle) { Rec("BTA_AgDeregister %u", handle); }
void BTA_AgOpen(uint16_t handle, const uint8_t* bd_addr, uint8_t sec_mask, uint32_t services) {
  Rec("BTA_AgOpen %u %s sec=0x%x services=0x%x", handle, Addr(bd_addr).c_str(), sec_mask, services);
}
void BTA_AgClose(uint16_t handle) { Rec("BTA_AgClose %u", handle); }
void BTA_AgAudioOpen(uint16_t handle) { Rec("BTA_AgAudioOpen %u", handle); }
void BTA_AgAudioClose(uint16_t handle) { Rec("BTA_AgAudioClose %u", handle); }
void BTA_AgResult(uint16_t handle, uint8_t result, const tBTA_AG_RES_DATA* p) {
  Rec("BTA_AgResult %u result=%u num=%u", handle, result, p != nullptr ? p->num : 0);
}
void bta_ag_ci_rx_write(uint16_t handle, const char* p, uint16_t len) {
  Rec("ci_rx_write %u \"%s\"", handle, std::string(p, len).c_str());
}
void bta_ag_ci_slc_ready(uint16_t handle) { Rec("ci_slc_ready %u", handle); }
BOOLEAN bta_ag_sco_handle_is_opening(uint16_t) { return D().sco_opening; }
void BTA_DmSetVisibility(uint8_t disc, uint8_t conn) { Rec("BTA_DmSetVisibility %u %u", disc, conn); }
void bta_dm_pm_active(const uint8_t* bd_addr) { Rec("pm_active %s", Addr(bd_addr).c_str()); }
void BTA_DmAddDevice(const BD_ADDR bd_addr, const uint8_t*, const uint8_t* key, tBTA_SERVICE_MASK trusted_mask,
                     uint8_t trusted, uint8_t key_type, uint8_t) {
  Rec("BTA_DmAddDevice %s key=%d mask=0x%x trusted=%u type=%u", Addr(bd_addr).c_str(), key != nullptr, trusted_mask,
      trusted, key_type);
}
uint8_t BTA_DmRemoveDevice(const uint8_t* bd_addr) {
  Rec("BTA_DmRemoveDevice %s", Addr(bd_addr).c_str());
  return 0;
}

void btapp_ag_flow_peer(uint16_t ag_handle, bool on) { Rec("FlowPeer handle=%u %s", ag_handle, on ? "on" : "off"); }

// ---- stack
bool btu_post_call(tBTU_CALL fn, const void* args, uint16_t len) {
  // Run at once, on a copy as the stack task would get it.
  std::string copy(static_cast<const char*>(args != nullptr ? args : ""), args != nullptr ? len : 0);
  Rec("btu_post_call");
  fn(copy.empty() ? nullptr : copy.data());
  return true;
}
BOOLEAN L2CA_SetIdleTimeoutByBdAddr(const uint8_t* bd_addr, uint16_t timeout) {
  Rec("L2CA_SetIdleTimeoutByBdAddr %s %u", Addr(bd_addr).c_str(), timeout);
  return TRUE;
}
uint8_t BTM_VendorSpecificCommand(uint16_t opcode, uint8_t len, const uint8_t* p, tBTM_VSC_CMPL_CB) {
  Rec("VSC 0x%04X len=%u first=0x%02X", opcode, len, len > 0 ? p[0] : 0);
  return 0;
}
void zml_av_sco_status(BOOLEAN up) { Rec("sco_status %u", up); }
