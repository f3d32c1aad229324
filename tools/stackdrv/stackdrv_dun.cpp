// Dial-up, fax and serial port verbs of the stack driver: the local record,
// the search of a peer, connect and listen with the services' security,
// close and shut down. The ports are read and written with the RFCOMM verbs.
#include <cstdio>
#include <string>

#include "stack/dun/dun_api.h"
#include "stack/rfcomm/port_api.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

// The verbs open, search for and close serial-type services through the DUN layer. Each parses its
// arguments completely before calling into the stack, then prints the immediate result. Connect
// and listen share report_port, which attaches the event callback to a new port; the connection
// outcome, port events and search results follow as lines from callbacks. The handle printed by
// connect or listen is the one that close and shutdown take.
constexpr auto kStack = StackdrvRun::kStackTask;
constexpr uint32_t kDbSize = 4000;
// Holds the discovery database of a search. It is static because the search goes on after
// verb_find has returned, and aligned because it is used as an sdp_discovery_db. Being a single
// buffer, it serves one search at a time.
alignas(8) uint8_t g_db_mem[kDbSize];

void mgmt_cb(uint32_t code, uint16_t handle) {
  StackdrvEvent("dun-mgmt").num("handle", handle).num("result", code).emit();
}

void event_cb(uint32_t code, uint16_t handle) {
  char t[16];
  // Five hex digits cover the 18 event bits enabled in report_port; code 1 prints as 0x00001.
  std::snprintf(t, sizeof(t), "0x%05x", code);
  StackdrvEvent("dun-event").num("handle", handle).word("events", t).emit();
}

// The name comes with its length, so the string is built from both and needs no terminating zero.
void find_cb(BOOLEAN found, uint8_t scn, const char* p_name, uint16_t name_len, uint16_t features) {
  StackdrvEvent("dun-found")
      .num("found", found ? 1 : 0)
      .num("scn", scn)
      .text("name", std::string(p_name, name_len))
      .code16("features", features)
      .emit();
}

bool uuid_arg(const StackdrvArgs& a, size_t i, uint16_t* uuid) { return a.number(i, 0, 0xFFFF, uuid); }

// dun-add UUID SCN FEATURES [NAME]: a new local record filled by DUN_AddRecord.
void verb_add(const StackdrvArgs& a) {
  uint16_t uuid;
  uint32_t scn = 0, features = 0;
  // RFCOMM server channels run from 1 to 30. All numbers are checked before SDP_CreateRecord, so
  // bad input leaves no empty record behind.
  if (!uuid_arg(a, 0, &uuid) || !a.number(1, 1, 30, &scn) || !a.number(2, 0, 0xFFFF, &features)) return;
  const std::string name = a.rest(3);
  const uint32_t handle = SDP_CreateRecord();
  // Zero is no valid record handle; it means that none could be created.
  if (!handle) {
    stackdrv_error(a.verb(), "no-record");
    return;
  }
  // Without a fourth argument the name is passed as null and not as an empty string.
  const uint8_t rc =
      DUN_AddRecord(uuid, a.count() > 3 ? name.c_str() : nullptr, uint8_t(scn), uint16_t(features), handle);
  StackdrvEvent("dun-added").num("handle", handle).num("result", rc).emit();
}

void verb_find(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint16_t uuid;
  // The address comes first here, while dun-connect takes the UUID first.
  if (!a.addr(0, bda) || !uuid_arg(a, 1, &uuid)) return;
  const uint8_t rc =
      DUN_FindService(uuid, bda, reinterpret_cast<sdp_discovery_db*>(g_db_mem), kDbSize, find_cb);
  StackdrvEvent("dun-find").num("result", rc).emit();
}

// The handle is used only after PORT_SUCCESS; otherwise the return code is printed under the name
// of the calling verb.
void report_port(const StackdrvArgs& a, int rc, uint16_t handle) {
  if (rc != PORT_SUCCESS) {
    stackdrv_error(a.verb(), uint64_t(rc));
    return;
  }
  // The callback is set before the mask, so the first event enabled already has a receiver.
  PORT_SetEventCallback(handle, event_cb);
  PORT_SetEventMask(handle, 0x3FFFF);
  StackdrvEvent(a.verb()).num("handle", handle).emit();
}

// dun-connect UUID ADDR SCN [MTU [SEC]]
void verb_connect(const StackdrvArgs& a) {
  uint16_t uuid;
  BD_ADDR bda;
  uint32_t scn = 0, mtu = 0, sec = 0;
  if (!uuid_arg(a, 0, &uuid) || !a.addr(1, bda) || !a.number(2, 1, 30, &scn)) return;
  if (a.count() > 3 && !a.number(3, 0, 0xFFFF, &mtu)) return;
  if (a.count() > 4 && !a.number(4, 0, 0xFFFF, &sec)) return;
  uint16_t handle = 0;
  // A good return code only means the port was opened; how the connection turns out is told by
  // mgmt_cb. An omitted MTU or SEC is passed as 0.
  const int rc = DUN_Connect(uuid, bda, uint8_t(scn), uint16_t(mtu), uint16_t(sec), &handle, mgmt_cb);
  report_port(a, rc, handle);
}

// dun-listen UUID SCN [MTU [SEC [NAME]]]
void verb_listen(const StackdrvArgs& a) {
  uint16_t uuid;
  uint32_t scn = 0, mtu = 0, sec = 0;
  if (!uuid_arg(a, 0, &uuid) || !a.number(1, 1, 30, &scn)) return;
  if (a.count() > 2 && !a.number(2, 0, 0xFFFF, &mtu)) return;
  if (a.count() > 3 && !a.number(3, 0, 0xFFFF, &sec)) return;
  // The name is last because it takes the rest of the line, which is why the table allows up to
  // 255 arguments.
  const std::string name = a.count() > 4 ? a.rest(4) : std::string("stack driver");
  uint16_t handle = 0;
  const int rc = DUN_Listen(uuid, name.c_str(), uint8_t(scn), uint16_t(mtu), uint16_t(sec), &handle, mgmt_cb);
  report_port(a, rc, handle);
}

void verb_close(const StackdrvArgs& a) {
  uint32_t h = 0;
  if (!a.number(0, 1, 0xFFFF, &h)) return;
  // A failed close is printed in the result field of the same line and not as an error line, so
  // scripts have to check that number. Shutdown does likewise.
  StackdrvEvent("dun-close").num("handle", h).num("result", DUN_Close(uint16_t(h))).emit();
}

void verb_shutdown(const StackdrvArgs& a) {
  uint32_t h = 0;
  if (!a.number(0, 1, 0xFFFF, &h)) return;
  StackdrvEvent("dun-shutdown").num("handle", h).num("result", DUN_Shutdown(uint16_t(h))).emit();
}

const StackdrvVerb dun_verbs[] = {
    {"dun-add", "UUID SCN FEATURES [NAME]", "a new local record for 0x1103 (DUN), 0x1111 (fax) or 0x1101 (serial)",
     "dun-added handle=N result=N", 3, 255, kStack, verb_add},
    {"dun-find", "ADDR UUID", "searches the peer for the service",
     "dun-find result=N; dun-found found=0|1 scn=N name=TEXT features=0xFFFF", 2, 2, kStack, verb_find},
    {"dun-connect", "UUID ADDR SCN [MTU [SEC]]", "a client port to the peer's channel, with the service's security",
     "dun-connect handle=N; dun-mgmt handle=N result=N; dun-event handle=N events=0xEEEEE", 3, 5, kStack, verb_connect},
    {"dun-listen", "UUID SCN [MTU [SEC [NAME]]]", "a server port on the channel for any device",
     "dun-listen handle=N; dun-mgmt handle=N result=N; dun-event handle=N events=0xEEEEE", 2, 255, kStack, verb_listen},
    {"dun-close", "HANDLE", "closes the connection", "dun-close handle=N result=N", 1, 1, kStack, verb_close},
    {"dun-shutdown", "HANDLE", "removes the server port", "dun-shutdown handle=N result=N", 1, 1, kStack,
     verb_shutdown},
};

}  // namespace

const StackdrvVerbTable stackdrv_dun_verbs = stackdrv_table("Dial-up, fax and serial port", dun_verbs);
