// Fuzz target of the SIM access server: the client's octets of any content
// in reads of any size, with the module's answers, the disconnect timer and
// port events mixed in, over the unit tests' port double.
//
// Input:
//   byte 0  bit 0: answer the first CONNECT_REQ with status 0 (ACTIVE);
//           bits 1-2: MTU 0, 64, 500 or 1000 of the server port;
//   then    records: a byte n and n bytes read by the server as one data
//           event (the reader takes at most 64 at a time); n = 0xFF and
//           the next byte: one of the module's answers; n = 0xFE fires the
//           running timer; n = 0xFD a connection error, then a reconnect.
// Afterwards the server is stopped, the parser reset, and every pool must
// be back to its free count.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/gki.h"
#include "stack/btu/btu.h"
#include "stack/rfcomm/port_api.h"
#include "stack/sap/sap_api.h"
#include "stack/sap/sap_int.h"
#include "tests/fuzz/hci/fuzz_guard.h"
#include "tests/unit/sap/sap_port_double.h"

namespace {

hci_fuzz::PoolCounts g_pools;
using sap_test::port;

void Cback(uint8_t event, void* p_data) {
  if (event == SAP_TRANSFER_APDU_REQ_EVT && p_data) {
    BT_HDR* p = static_cast<BT_HDR*>(p_data);
    hci_fuzz::Touch(reinterpret_cast<uint8_t*>(p + 1) + p->offset, p->len);
    GKI_freebuf(p);
  }
}

// An event of the port the client is on, or of the given port.
void PortEvent(uint32_t events, uint16_t handle = 0) {
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(16));
  if (!p) return;
  p->event = MSG_CLASS_SAP_PORT;
  p->len = 8;
  p->offset = 0;
  const uint32_t h = handle ? handle : port.connected;
  std::memcpy(p + 1, &events, 4);
  std::memcpy(reinterpret_cast<uint8_t*>(p + 1) + 4, &h, 4);
  sap_proc_btu_event(p);
  GKI_freebuf(p);
}

void Answer(uint8_t which) {
  switch (which % 10) {
    case 0: SAP_ConnectRsp(which >> 4 & 0x07, 300, 1); break;
    case 1: SAP_DisconnectRsp(); break;
    case 2: SAP_DisconnectInd(which >> 4 & 1); break;
    case 3: SAP_StatusInd(which >> 4); break;
    case 4:
    case 5: {
      BT_HDR* p = SAP_GetMsgBuf(which);
      if (p) std::memset(reinterpret_cast<uint8_t*>(p + 1) + p->offset, 0x5A, p->len);
      if (which % 10 == 4)
        SAP_TransferApduRsp(which >> 7, p);
      else
        SAP_TransferAtrRsp(which >> 7, p);
      break;
    }
    case 6: SAP_PowerSimOffRsp(which >> 4); break;
    case 7: SAP_PowerSimOnRsp(which >> 4); break;
    case 8: SAP_ResetSimRsp(which >> 4); break;
    default: SAP_CardReaderStatusRsp(which >> 4, which); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hci_fuzz::GuardInit();
  GKI_init();
  g_pools.Snapshot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  port.Reset();
  SAP_Init();
  sap_cb.trace_level = 0;
  static constexpr uint16_t kMtu[] = {0, 64, 500, 1000};
  sap_server_cfg cfg = {Cback, kMtu[(data[0] >> 1) & 3], 5, 0, nullptr};
  SAP_StartServer(&cfg);
  // The client reaches the server port (again, after the timer closed its
  // connection or it dropped it).
  auto reconnect = [] {
    if (port.connected == 0 && port.ClientConnects() != 0) PortEvent(PORT_EV_CONNECTED);
  };
  reconnect();
  bool answer_connect = data[0] & 1;
  size_t i = 1;
  int records = 0;
  while (i < size && records++ < 64) {
    const uint8_t n = data[i++];
    if (n == 0xFF) {
      if (i < size) Answer(data[i++]);
      continue;
    }
    if (n == 0xFE) {
      if (port.timer) {
        timer_list_ent* t = port.timer;
        port.timer = nullptr;
        sap_process_timeout(t);
        if (port.connected == 0 && port.last_closed) PortEvent(PORT_EV_CONNECT_ERR, port.last_closed);
        reconnect();
      }
      continue;
    }
    if (n == 0xFD) {
      if (port.connected) PortEvent(PORT_EV_CONNECT_ERR, port.ClientCloses());
      reconnect();
      continue;
    }
    const size_t take = n < size - i ? n : size - i;
    port.rx.insert(port.rx.end(), data + i, data + i + take);
    i += take;
    PortEvent(PORT_EV_RXCHAR);
    if (answer_connect && sap_cb.state == SAP_ST_BUSY && sap_cb.substate == SAP_SUB_NEGOTIATING) {
      SAP_ConnectRsp(0, 300, 0);
      answer_connect = false;
    }
  }
  for (const auto& w : port.written) hci_fuzz::Touch(w.data(), w.size());
  SAP_StopServer();
  sap_util_reset_parser(&sap_cb.parser);
  port.Reset();
  g_pools.CheckAllReturned();
  return 0;
}
