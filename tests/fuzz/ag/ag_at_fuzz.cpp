// Fuzz target of the audio gateway's AT handling: the peer's bytes, in
// chunks of fuzzer-chosen sizes, go through the real parser and command
// handlers of an open HFP (or HSP) connection, between results of the upper
// layer chosen by the input. The layers below are the unit tests' recording
// stand-ins; every pool buffer must come back once the connection closed.
#include <cstdint>
#include <cstring>

#include "tests/fuzz/hci/fuzz_guard.h"
#include "tests/unit/ag/ag_doubles.h"

namespace {

using ag_test::D;

void Pump() {
  while (!D().posted.empty()) {
    BT_HDR* p = D().posted.front();
    D().posted.pop_front();
    if (bta_ag_hdl_event(p)) GKI_freebuf(p);
  }
}

void Callback(uint8_t, tBTA_AG*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  GKI_init();
  hci_fuzz::GuardInit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  hci_fuzz::PoolCounts pools;
  pools.Snapshot();
  ag_test::Reset();
  BTA_AgEnable(BTA_AG_PARSE, Callback);
  Pump();
  const uint8_t profile = data[0] & 1;  // 0 HSP, 1 HFP
  const uint32_t features = 0x101E7 | (data[0] & 0x80 ? BTA_AG_FEAT_UNAT : 0);
  BTA_AgRegister(profile ? BTA_HFP_SERVICE_MASK : BTA_HSP_SERVICE_MASK, 0, features, nullptr, 0);
  Pump();
  tBTA_AG_SCB* scb = &bta_ag_cb.scb[0];
  const uint16_t server = scb->serv_handle[profile];
  if (server != 0 && D().mgmt.count(server)) {
    D().mgmt[server](PORT_SUCCESS, server);
    Pump();
  }
  size_t i = 1;
  int chunks = 0;
  while (i < size && chunks++ < 256 && scb->in_use && scb->conn_handle != 0) {
    const uint8_t n = data[i++];
    if (n >= 0xF0) {
      // A result of the upper layer, its code and a short text from the input.
      tBTA_AG_RES_DATA d{};
      const size_t len = i < size ? (data[i] < size - i - 1 ? data[i] : size - i - 1) : 0;
      if (i < size) {
        std::memcpy(d.str, data + i + 1, len < BTA_AG_AT_MAX_LEN ? len : BTA_AG_AT_MAX_LEN);
        i += 1 + len;
      }
      d.num = static_cast<uint16_t>(n * 37);
      d.ind_id = n & 0x0F;
      d.ind_value = n & 0x03;
      d.audio_handle = n & 1;
      d.ok_flag = n & 3;
      BTA_AgResult(1, static_cast<uint8_t>((n - 0xF0) * 2 + (len & 1)), &d);
      Pump();
      continue;
    }
    const size_t take = n < size - i ? n : size - i;
    D().rx[scb->conn_handle].append(reinterpret_cast<const char*>(data + i), take);
    i += take;
    if (D().events.count(scb->conn_handle)) D().events[scb->conn_handle](PORT_EV_RXCHAR, scb->conn_handle);
    Pump();
    D().written[scb->conn_handle].clear();
  }
  // Close and disable: the module returns what it held.
  if (scb->in_use && scb->conn_handle != 0) {
    const uint16_t port = scb->conn_handle;
    D().mgmt[port](PORT_CLOSED, port);
    Pump();
  }
  BTA_AgDisable();
  Pump();
  for (auto& s : bta_ag_cb.scb)
    if (s.in_use) bta_ag_scb_dealloc(&s);
  ag_test::Reset();
  pools.CheckAllReturned();
  return 0;
}
