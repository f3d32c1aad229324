// The push-to-share adapter: the framework's TOSSA subsystem starts and ends
// sharing and sends files; the engine's events become control messages.
// Requests run in the framework-interface thread and only post to the
// application layer or set the discovery state and the visibility; the
// engine's callback runs in the stack task and sends control messages.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/btapp/btapp_dm_db.h"
#include "adaptation/btapp/btapp_dm_int.h"
#include "adaptation/btapp/btapp_fs.h"
#include "adaptation/btapp/btapp_op.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "adaptation/zml-if/server/zml_ifs_ids.h"
#include "adaptation/zml-if/zml_if_msg_ids.h"
#include "app/busapp/bta_busapp_api.h"
#include "app/dm/bta_dm_api.h"
#include "kernel/byte_stream.h"
#include "main/trace.h"

namespace {

// Runs one sharing session at a time for the framework. btapp_tossa_open registers with the
// engine, makes the device visible and starts the search; from then on btapp_tossa_cback turns
// engine events into control messages. A session ends by a finished search, by a disconnect or
// error, or by btapp_tossa_close, and each of these restores the scan mode, clears the discovery
// state, deregisters and reports ZMLIF_TOSSA_FINISHED_EVT. The engine calls share one application
// id, and outgoing messages use the handle of the latest incoming one.
constexpr uint8_t BTAPP_TOSSA_APP_ID = 31;
constexpr const char* BTAPP_TOSSA_APP_NAME = "com.morvane.bttossa";
constexpr uint16_t BTAPP_TOSSA_SEARCH_S = 30;
constexpr uint8_t BTAPP_TOSSA_FORMAT = 0xFF;
// The service name "BT Tossa" as UTF-16LE.
constexpr uint8_t kAppData[16] = {'B', 0, 'T', 0, ' ', 0, 'T', 0, 'o', 0, 's', 0, 's', 0, 'a', 0};

int zml_if_tossa_handle = -1;
// Sharing was started and has not ended: the framework client that leaves
// without ending it ends it (the engine stayed started, and the next start
// was never answered).
std::atomic<bool> tossa_sharing{false};

void send(uint16_t id, const void* p, uint16_t len) {
  ZML_IF_CtrlSend(zml_if_tossa_handle, ZMLIF_SUB_TOSSA, id, p, len);
}

// The discovery variable belongs to the device-management adapter and is written under that
// adapter's mutex. Sharing stores 4 when it starts and 0 on each way it ends.
void set_discovery_state(uint8_t v) {
  std::lock_guard<std::recursive_mutex> lock(btapp_dm_mutex);
  btapp_dm_discovery_in_progress = v;
}

// Builds one message layout for six report types: bytes at offset 0, size at 4, type at 8, value
// at 9 and the path from 10. Types 0 and 1 are progress, 2 is sent, 3 is received, 4 and 5 are
// channel moves.
void status_report(uint8_t type, uint32_t bytes, uint32_t size, uint8_t value, const char* p_path) {
  uint8_t p[266] = {};
  zml::ByteWriter w(p, sizeof(p));
  w.le32(bytes);
  w.le32(size);
  w.u8(type);
  w.u8(value);
  // The long form is 10 header bytes plus a 256-byte path field, 266 in all; progress reports send
  // that field zeroed. The short form is the header plus one zero byte, 11 in all, so a path given
  // with types 2, 4 or 5 would not be delivered.
  const bool long_form = type == 0 || type == 1 || type == 3;
  // At most 255 characters are copied into the zeroed buffer, so the path field always ends in a
  // zero.
  if (p_path) std::memcpy(p + 10, p_path, strnlen(p_path, 255));
  send(ZMLIF_TOSSA_TXRX_STATUS_EVT, p, long_form ? 266 : 11);
}

// The flag is cleared first, so that a client detaching after this point does not end the session
// a second time.
void end_of_sharing() {
  tossa_sharing = false;
  btapp_dm_RecoverScanMode();
  set_discovery_state(0);
  send(ZMLIF_TOSSA_FINISHED_EVT, nullptr, 0);
  BTA_BusAppDeregister(BTAPP_TOSSA_APP_ID);
  BTA_OpcSetSwitchMode(0);
}

void btapp_tossa_cback(uint8_t event, tBTA_BUSAPP* p) {
  switch (event) {
    case BTA_BUSAPP_SEARCH_START_EVT: send(ZMLIF_TOSSA_SEARCH_STARTED_EVT, nullptr, 0); break;
    case BTA_BUSAPP_FOUND_EVT: APPL_TRACE_EVENT("btapp_tossa_cback(): BTA_BUSAPP_FOUND_EVT <%s>", p->found.name); break;
    case BTA_BUSAPP_CONNECTING_EVT:
      APPL_TRACE_EVENT("btapp_tossa_cback(): BTA_BUSAPP_CONNECTING_EVT <%s>", p->conn.name);
      break;
    // Ends the session as end_of_sharing does, but leaves the switch mode alone; that mode is set
    // to 1 only when a connection event comes.
    case BTA_BUSAPP_SEARCH_COMP_EVT:
      tossa_sharing = false;
      btapp_dm_RecoverScanMode();
      set_discovery_state(0);
      send(ZMLIF_TOSSA_FINISHED_EVT, nullptr, 0);
      BTA_BusAppDeregister(BTAPP_TOSSA_APP_ID);
      break;
    case BTA_BUSAPP_CONNECTED_EVT: {
      // Fixed size: 6 address bytes and a 248-byte name field. Copying at most 247 characters
      // keeps the last byte zero as terminator.
      uint8_t m[6 + 248] = {};
      std::memcpy(m, p->conn.bd_addr, 6);
      std::memcpy(m + 6, p->conn.name, strnlen(p->conn.name, 247));
      send(ZMLIF_TOSSA_CONNECTED_EVT, m, sizeof(m));
      BTA_OpcSetSwitchMode(1);
      break;
    }
    case BTA_BUSAPP_DISCONNECTED_EVT:
    case BTA_BUSAPP_ERROR_EVT:
      APPL_TRACE_EVENT("btapp_tossa_cback(): %s", event == BTA_BUSAPP_ERROR_EVT ? "error" : "disconnected");
      end_of_sharing();
      break;
    case BTA_BUSAPP_TX_PROGRESS_EVT:
    case BTA_BUSAPP_RX_PROGRESS_EVT: {
      const bool tx = event == BTA_BUSAPP_TX_PROGRESS_EVT;
      APPL_TRACE_DEBUG(" Tossa TXRX Progress evt = %s, prog = %d, sz = %d", tx ? "TX " : "RX", p->prog.bytes,
                       p->prog.obj_size);
      status_report(tx ? 0 : 1, p->prog.bytes, p->prog.obj_size, 0, nullptr);
      break;
    }
    case BTA_BUSAPP_TX_MOVE_CH_EVT:
    case BTA_BUSAPP_RX_MOVE_CH_EVT: {
      const bool tx = event == BTA_BUSAPP_TX_MOVE_CH_EVT;
      APPL_TRACE_DEBUG(" Tossa TXRX Move-Ch evt = %s, mode = %s", tx ? "TX " : "RX",
                       p->move_ch.mode == 6 ? "AMP" : "BT");
      status_report(tx ? 4 : 5, 0, 0, p->move_ch.mode, nullptr);
      break;
    }
    case BTA_BUSAPP_OBJ_SENT_EVT:
      if (p->obj.status == 0)
        APPL_TRACE_EVENT(" Tossa Client: Object Sent [name %s]", p->obj.name);
      else if (p->obj.status == 3)
        APPL_TRACE_EVENT(" Tossa Client: Object Not Sent [No Permission]");
      else
        APPL_TRACE_EVENT(" Tossa Client: Object Not Sent [Failed]");
      // The status goes out unchanged; the distinction between 0, 3 and the rest above only
      // selects the log text.
      status_report(2, 0, 0, p->obj.status, nullptr);
      break;
    case BTA_BUSAPP_OBJ_RCVD_EVT: {
      APPL_TRACE_EVENT(" Tossa Server received: Name [%s]", p->obj.name);
      // The folder, a '/' when it lacks one, the name: at most 255 characters.
      char folder[sizeof(btapp_op_cfg.exchange_folder)];
      btapp_op_exchange_folder(folder, sizeof(folder));
      const size_t flen = std::strlen(folder);
      // An empty folder counts as lacking the slash, so the result is then "/" followed by the
      // name.
      const bool slash = flen > 0 && folder[flen - 1] == '/';
      char path[256];
      size_t n = 0;
      auto put = [&path, &n](const char* text, size_t len) {
        // Limits each piece to the room left before the terminator. With an 11-character folder
        // and an added slash, n is 12, so a 250-character name is cut to 243 and the zero lands at
        // index 255.
        const size_t take = std::min(len, sizeof(path) - 1 - n);
        std::memcpy(path + n, text, take);
        n += take;
      };
      put(folder, flen);
      if (!slash) put("/", 1);
      put(p->obj.name, strnlen(p->obj.name, sizeof(p->obj.name)));
      path[n] = '\0';
      // The value byte of a received report carries the first byte of the object's name, which is
      // 0 when the name is empty.
      status_report(3, 0, 0, static_cast<uint8_t>(p->obj.name[0]), path);
      break;
    }
    default: APPL_TRACE_WARNING("btapp_tossa_cback(): Unknown event = %d", event); break;
  }
}

}  // namespace

int btapp_tossa_open() {
  APPL_TRACE_API("btapp_tossa_open()");
  // The engine's file call-outs reach what the object-push ones reach.
  btapp_op_share_fs_root(BTAPP_TOSSA_APP_ID);
  char folder[sizeof(btapp_op_cfg.exchange_folder)];
  btapp_op_exchange_folder(folder, sizeof(folder));
  // Registration comes before any change to the discovery state or visibility, so the failure path
  // has nothing to restore.
  if (BTA_BusAppRegister(BTAPP_TOSSA_APP_ID, btapp_tossa_cback, BTAPP_TOSSA_APP_NAME, folder, 0) != BTA_BUSAPP_OK) {
    APPL_TRACE_ERROR("btapp_tossa_open(): failed");
    // The start is answered: sharing did not begin.
    send(ZMLIF_TOSSA_FINISHED_EVT, nullptr, 0);
    return 0;
  }
  // Set before the search is started, so that a search that ends quickly is not followed by a late
  // true, which would make the flag outlive the session.
  tossa_sharing = true;
  set_discovery_state(4);
  // Makes the device discoverable and connectable for the session; btapp_dm_RecoverScanMode undoes
  // this on each way out.
  BTA_DmSetVisibility(BTA_DM_GENERAL_DISC, BTA_DM_CONN);
  BTA_BusAppSetAppInfo(BTAPP_TOSSA_APP_ID, kAppData, sizeof(kAppData));
  BTA_BusAppActiveConnect(BTAPP_TOSSA_APP_ID, BTAPP_TOSSA_SEARCH_S);
  return 1;
}

// Does not look at the flag, so a disable request is answered with the finished event even when no
// sharing is running. Here the event goes out last, after deregistration.
void btapp_tossa_close() {
  APPL_TRACE_API("btapp_tossa_close()");
  tossa_sharing = false;
  btapp_dm_RecoverScanMode();
  set_discovery_state(0);
  BTA_BusAppDeregister(BTAPP_TOSSA_APP_ID);
  BTA_OpcSetSwitchMode(0);
  send(ZMLIF_TOSSA_FINISHED_EVT, nullptr, 0);
}

// A return of 1 means the request was handed to the engine, not that the file arrived; the outcome
// follows as BTA_BUSAPP_OBJ_SENT_EVT.
int btapp_tossa_send_file(const char* p_path) {
  if (p_path == nullptr) return 0;
  BTA_BusAppSendObject(BTAPP_TOSSA_APP_ID, BTAPP_TOSSA_FORMAT, p_path);
  return 1;
}

namespace {
void btapp_tossa_on_rx_ctrl(int handle, uint16_t id, uint8_t* params) {
  // Taken from each message before it is dispatched, so the replies sent while handling it already
  // use this handle.
  zml_if_tossa_handle = handle;
  switch (id) {
    case ZMLIF_TOSSA_ENABLE_REQ: btapp_tossa_open(); break;
    case ZMLIF_TOSSA_DISABLE_REQ: btapp_tossa_close(); break;
    case ZMLIF_TOSSA_SEND_REQ: {
      // The path must end inside the parameters the framework sent.
      const uint16_t len = ZML_IF_CtrlParamLen();
      // The path is used as a C string, so a zero byte must lie within the first len bytes;
      // otherwise reading it would run past the message. Three bytes "/a" plus zero pass, the two
      // bytes "/a" alone are refused.
      if (params == nullptr || len == 0 || std::memchr(params, 0, len) == nullptr) {
        APPL_TRACE_ERROR("btapp_tossa_on_rx_ctrl: send request without a terminated path refused");
        break;
      }
      btapp_tossa_send_file(reinterpret_cast<const char*>(params));
      break;
    }
    case ZMLIF_SUBSYSTEM_DETACHED:
      // If the engine already ended the session the flag is false, and the detach neither
      // deregisters again nor sends another finished event.
      if (tossa_sharing) {
        APPL_TRACE_EVENT("btapp_tossa: the framework client left while sharing: sharing ends");
        btapp_tossa_close();
      }
      break;
    default: APPL_TRACE_WARNING("%s unknow command %d", "btapp_tossa_on_rx_ctrl", id); break;
  }
}
}  // namespace

void btapp_tossa_init() {
  APPL_TRACE_API("btapp_tossa_init");
  const int r = ZML_IF_ServerInit();
  APPL_TRACE_EVENT("%s IFS init result = %d", "btapp_tossa_init", r);
  // Registration fills the same variable that the control callback later overwrites. Both results
  // are only logged, and registration is attempted whatever the server init returned.
  const int rr = ZML_IF_RegisterSubSystem(&zml_if_tossa_handle, ZMLIF_SUB_TOSSA, nullptr, btapp_tossa_on_rx_ctrl);
  APPL_TRACE_EVENT("ZML_IF_RegisterSubSystem result = %d zml_if_tossa_handle = %d", rr, zml_if_tossa_handle);
}
