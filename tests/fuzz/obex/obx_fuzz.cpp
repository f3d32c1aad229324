// Fuzz targets of the OBEX engine (libFuzzer). OBX_FUZZ_MODE selects:
//  0 server intake: any byte stream, cut into reads of fuzzer-chosen sizes,
//    to a server with a target and authentication on, whose profile answers
//    every request (password, PUT, GET, SETPATH, ABORT, DISCONNECT);
//  1 client intake: any response stream to a client that connects, PUTs,
//    GETs and answers challenges;
//  2 the header readers on any packet of any kind.
// The RFCOMM port API is the unit tests' double; port messages are handed
// to the engine's dispatch directly.
#include <cstring>
#include <vector>

#include "stack/obex/obx_int.h"
#include "stack/rfcomm/port_api.h"
#include "tests/unit/obex/port_double.h"

using obx_test::g_ports;

namespace {

struct PortMsg {
  obx_port_cb* p_pcb;
  uint32_t code;
};

[[maybe_unused]] void Deliver(uint16_t port, uint32_t code, bool server) {
  obx_port_cb* p = obx_port_handle_2cb(port);
  if (!p) return;
  PortMsg m{p, code};
  if (server) {
    obx_sr_proc_evt(&m);
  } else {
    obx_cl_proc_evt(&m);
  }
}

[[maybe_unused]] void SrCback(obx_handle h, obx_api_evt e, obx_evt_param p, obx_pkt* pkt) {
  if (pkt) GKI_freebuf(pkt);
  switch (e) {
    case OBX_PASSWORD_EVT: OBX_Password(h, reinterpret_cast<const uint8_t*>("1234"), 4, reinterpret_cast<const uint8_t*>("u"), 1); break;
    case OBX_CONNECT_REQ_EVT: break;  // answered by the password path or not at all
    case OBX_PUT_REQ_EVT: OBX_PutRsp(h, p.put.final ? OBX_RSP_OK : OBX_RSP_CONTINUE, nullptr); break;
    case OBX_GET_REQ_EVT: OBX_GetRsp(h, OBX_RSP_OK, nullptr); break;
    case OBX_SETPATH_REQ_EVT: OBX_SetPathRsp(h, OBX_RSP_OK, nullptr); break;
    case OBX_ABORT_REQ_EVT: OBX_AbortRsp(h, OBX_RSP_OK, nullptr); break;
    case OBX_DISCONNECT_REQ_EVT: OBX_DisconnectRsp(h, OBX_RSP_OK, nullptr); break;
    default: break;
  }
}

[[maybe_unused]] void ClCback(obx_handle h, obx_api_evt e, uint8_t code, obx_evt_param, obx_pkt* pkt) {
  if (pkt) GKI_freebuf(pkt);
  if (e == OBX_PASSWORD_EVT) OBX_AuthResponse(h, reinterpret_cast<const uint8_t*>("1234"), 4, reinterpret_cast<const uint8_t*>("u"), 1, true);
  if (e == OBX_PUT_RSP_EVT && code == OBX_RSP_CONTINUE) OBX_PutReq(h, true, nullptr);
}

[[maybe_unused]] void FreeAll() {
  for (uint8_t i = 0; i < OBX_NUM_CLIENTS; ++i) {
    if (obx_cb.client[i].ll_cb.handle) obx_cl_free_cb(&obx_cb.client[i]);
  }
  for (uint8_t s = 0; s < OBX_NUM_SERVERS; ++s) {
    if (obx_cb.server[s].scn) obx_sr_free_cb(static_cast<obx_handle>(s + 1));
  }
}

// Feeds the data in chunks whose sizes come from the data itself.
[[maybe_unused]] void Feed(uint16_t port, const uint8_t* data, size_t size, bool server) {
  size_t i = 0;
  while (i < size && g_ports.ports[port].open) {
    const size_t n = 1 + data[i] % 64;
    ++i;
    const size_t take = n < size - i ? n : size - i;
    g_ports.ports[port].rx.insert(g_ports.ports[port].rx.end(), data + i, data + i + take);
    i += take;
    g_ports.ports[port].write_limit = (n & 1) ? 0xFFFFFFFF : 5 + n;  // partial writes too
    Deliver(port, PORT_EV_RXCHAR | ((n % 5 == 0) ? (PORT_EV_FC | PORT_EV_FCS) : 0), server);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  GKI_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_ports.Reset();
  OBX_Init();
#if OBX_FUZZ_MODE == 0
  obx_target t{4, {1, 2, 3, 4}};
  obx_sr_start_rec rec{};
  rec.p_target = &t;
  rec.p_cback = SrCback;
  rec.mtu = 2000;
  rec.scn = 3;
  rec.authenticate = 1;
  rec.auth_option = 1;
  static const uint8_t realm[] = "realm";
  rec.p_realm = realm;
  rec.realm_len = 5;
  rec.max_sessions = 2;
  obx_handle h = 0;
  if (OBX_StartServer(&rec, &h) == OBX_SUCCESS) {
    g_ports.ports[1].connected = true;
    Deliver(1, PORT_EV_CONNECTED, true);
    Feed(1, data, size, true);
  }
#elif OBX_FUZZ_MODE == 1
  obx_handle h = 0;
  static const BD_ADDR peer = {1, 2, 3, 4, 5, 6};
  if (OBX_ConnectReq(peer, 4, 1000, ClCback, &h, nullptr) == OBX_SUCCESS) {
    OBX_PutReq(h, false, nullptr);
    OBX_GetReq(h, true, nullptr);
    OBX_AbortReq(h, nullptr);
    Feed(1, data, size, false);
    OBX_DisconnectReq(h, nullptr);
  }
#else
  if (size >= 1) {
    auto* p = static_cast<obx_pkt*>(GKI_getbuf(static_cast<uint32_t>(BT_HDR_SIZE + size)));
    if (p) {
      p->event = data[0] % 14;
      p->offset = 0;
      p->len = static_cast<uint16_t>(size - 1);
      p->layer_specific = 0;
      std::memcpy(p + 1, data + 1, size - 1);
      uint16_t u[40];
      uint16_t n = 40;
      OBX_ReadUnicodeHdr(p, OBX_HI_NAME, u, &n);
      char name[30];
      OBX_ReadUtf8NameHdr(p, name, sizeof name);
      obx_triplet trip[4];
      uint8_t k = 4;
      OBX_ReadTriplet(p, OBX_HI_CHALLENGE, trip, &k);
      const uint8_t* b = nullptr;
      uint16_t bl = 0;
      bool end = false;
      OBX_ReadBodyHdr(p, &b, &bl, &end);
      volatile uint8_t sink = 0;
      for (uint16_t i = 0; i < bl; ++i) sink = sink ^ b[i];
      OBX_ReadNumHdrs(p, nullptr);
      uint8_t charset, opt, rl;
      const uint8_t* realm = nullptr;
      OBX_ReadChallenge(p, &charset, &realm, &rl, &opt);
      for (uint8_t i = 0; realm && i < rl; ++i) sink = sink ^ realm[i];
      uint8_t tag, len;
      const uint8_t* ap = nullptr;
      for (uint8_t i = 0; i < 3; ++i) {
        if (OBX_ReadAppParamHdr(p, &tag, &ap, &len, i)) {
          for (uint8_t j = 0; j < len; ++j) sink = sink ^ ap[j];
        }
      }
      GKI_freebuf(p);
    }
  }
#endif
  FreeAll();
  return 0;
}
