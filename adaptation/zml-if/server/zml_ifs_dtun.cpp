// The method/signal tunnel on the DTUN subsystem.
#include "adaptation/zml-if/server/zml_ifs_dtun.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "adaptation/zml-if/server/zml_ifs_int.h"
#include "kernel/byte_stream.h"

namespace {

// Carries method calls from the framework client to handlers and signals back to it. A control
// message enters at dtun_receive_msg, which either runs the detach hooks or passes the call on to
// be checked and dispatched through the registered table. Signals go the other way, checked for id
// and length before the control send. Table, hooks, handle and started flag share one mutex, which
// is released before any handler, hook or server call runs.
constexpr int kInterfaceCount = 1;
constexpr int kDetachHooks = 4;

struct tDTUN_CB {
  const tDTUN_METHOD_TBL* srv_tbl[kInterfaceCount];
  tDTUN_DETACH_HOOK detach_hooks[kDetachHooks];
  int dtun_ctrl = -1;
  bool dtun_initiated = false;
};
// Static storage is zeroed before the member initialisers run, so unset table and hook slots read
// as nullptr.
tDTUN_CB dtun_cb;
std::mutex dtun_mutex;
std::atomic<int> dtun_caller{-1};

void handle_method_call(const uint8_t* msg, uint16_t avail) {
  zml::ByteReader r(msg, avail);
  const uint16_t id = r.le16();
  const uint16_t len = r.le16();
  ZMLIF_LOG("handle_method_call :: received %s (id %d), len %d", dtun_id_name(id), id, len);
  // The parameters the message claims must all have arrived.
  if (!r.ok() || !r.has(len)) {
    ZMLIF_ERR("method %d claims %d parameter bytes, %d received; dropped", id, len,
              avail >= DTUN_HDR_SIZE ? avail - DTUN_HDR_SIZE : 0);
    return;
  }
  // This must precede the index lookup: signal id 39 also maps to index 0 and would otherwise run
  // the handler of method 1.
  if (id < DTUN_METHOD_FIRST || id > DTUN_METHOD_LAST) {
    ZMLIF_ERR("WARNING : no index or interface found");
    return;
  }
  const int iface = get_iface_by_id(id);
  const int index = get_index_by_id(id);
  const tDTUN_METHOD_TBL* tbl;
  {
    // The lock covers only the pointer copy. A handler may send a signal, which takes this same
    // non-recursive mutex and would deadlock if it were still held.
    std::lock_guard<std::mutex> lock(dtun_mutex);
    tbl = dtun_cb.srv_tbl[iface];
  }
  const tDTUN_METHOD_HANDLER h = tbl != nullptr ? tbl->handlers[index] : nullptr;
  if (h == nullptr) {
    ZMLIF_ERR("WARNING : no dtun method handler defined for id %s (index %d)", dtun_id_name(id), index);
    return;
  }
  h(msg);
}

}  // namespace

// Methods and signals are each numbered from 0, so ids 1 and 39 both give 0; the markers 37 and 38
// between them give -1.
int get_index_by_id(uint16_t id) {
  if (id >= DTUN_METHOD_FIRST && id <= DTUN_METHOD_LAST) return id - DTUN_METHOD_FIRST;
  if (id >= DTUN_SIG_FIRST && id <= DTUN_SIG_LAST) return id - DTUN_SIG_FIRST;
  ZMLIF_ERR("[get_index_by_id] error : invalid id %d", id);
  return -1;
}

int get_iface_by_id(uint16_t id) {
  if (id >= DTUN_METHOD_FIRST && id <= DTUN_SIG_LAST) return 0;
  ZMLIF_ERR("[get_iface_by_id] error : invalid id %d", id);
  return -1;
}

void dtun_server_register_interface(int index, const tDTUN_METHOD_TBL* table) {
  ZMLIF_LOG("Register DTUN interface [%d]", index);
  if (index < 0 || index >= kInterfaceCount) return;
  std::lock_guard<std::mutex> lock(dtun_mutex);
  // The first table stays; even registering the same one again is refused. Only the pointer is
  // kept, so the table must outlive its use here.
  if (dtun_cb.srv_tbl[index] != nullptr) {
    ZMLIF_ERR("WARNING : dtun interface busy");
    return;
  }
  dtun_cb.srv_tbl[index] = table;
}

void dtun_server_start() {
  ZMLIF_LOG("dtun_server_start");
  {
    std::lock_guard<std::mutex> lock(dtun_mutex);
    if (dtun_cb.dtun_initiated) {
      ZMLIF_LOG("dtun server already initiated");
      return;
    }
    // Set before the lock is released, so a second start arriving during the registration below
    // returns early.
    dtun_cb.dtun_initiated = true;
  }
  ZML_IF_ServerInit();
  int handle = -1;
  ZML_IF_RegisterSubSystem(&handle, ZMLIF_SUB_DTUN, nullptr, dtun_receive_msg);
  std::lock_guard<std::mutex> lock(dtun_mutex);
  dtun_cb.dtun_ctrl = handle;
}

void dtun_server_stop() {
  ZMLIF_LOG("dtun_server_stop");
  {
    // Stopped already (the device-manager adapter stops its tunnel before
    // the server's shutdown stops it again): nothing left to unregister.
    std::lock_guard<std::mutex> lock(dtun_mutex);
    if (!dtun_cb.dtun_initiated) return;
    // Cleared under the lock, so of two concurrent stops only one unregisters. The method table
    // and the hooks stay in place for a later start.
    dtun_cb.dtun_initiated = false;
  }
  ZML_IF_UnregisterSubSystem(ZMLIF_SUB_DTUN);
}

bool dtun_server_send_signal(const uint8_t* msg) {
  zml::ByteReader r(msg, DTUN_HDR_SIZE);
  const uint16_t id = r.le16();
  const uint16_t len = r.le16();
  // Only signal ids go to the framework as signals.
  if (get_iface_by_id(id) < 0 || id < DTUN_SIG_FIRST || id > DTUN_SIG_LAST) {
    // get_iface_by_id has already logged ids outside 1 to 76; this covers 1 to 38, so each refused
    // id is logged once.
    if (id >= DTUN_METHOD_FIRST && id < DTUN_SIG_FIRST) ZMLIF_ERR("[get_iface_by_id] error : invalid id %d", id);
    return false;
  }
  int handle;
  {
    std::lock_guard<std::mutex> lock(dtun_mutex);
    handle = dtun_cb.dtun_ctrl;
  }
  // Leaves room for the header: a len of 10 sends 14 bytes, and the total never passes
  // ZMLIF_TX_MAX_PARAMS.
  if (len > ZMLIF_TX_MAX_PARAMS - DTUN_HDR_SIZE) {
    ZMLIF_ERR("result %x", 1);
    return false;
  }
  // With no tunnel client the send is a counted drop and says nothing;
  // only a failure to send to a client that is there is logged.
  const int result =
      ZML_IF_CtrlSend(handle, ZMLIF_SUB_CTRL, ZMLIF_DTUN_SIGNAL_EVT, msg, static_cast<uint16_t>(len + DTUN_HDR_SIZE));
  // The range test protects the subscript, as the handle is still -1 before the first registration
  // completes.
  if (result != 0 && handle >= 0 && handle < ZMLIF_SUB_MAX && zml_ifs_cb.sub_cb[handle].client_handle >= 0)
    ZMLIF_ERR("result %x", result);
  return result == 0;
}

bool dtun_server_send_signal_id(uint16_t id) {
  uint8_t msg[DTUN_HDR_SIZE];
  zml::ByteWriter w(msg, sizeof(msg));
  w.le16(id);
  w.le16(0);
  return dtun_server_send_signal(msg);
}

void dtun_receive_msg(int handle, uint16_t id, uint8_t* params) {
  ZMLIF_LOG("[DTUN] Received message [%s] %d", dump_msg_id(id), id);
  if (id == ZMLIF_SUBSYSTEM_DETACHED) {
    // The tunnel keeps no state per client; the adapters' hooks end what
    // the client started.
    tDTUN_DETACH_HOOK hooks[kDetachHooks];
    {
      std::lock_guard<std::mutex> lock(dtun_mutex);
      // Hooks run from a copy, since one that sends a signal or registers a hook needs the mutex
      // itself.
      std::copy(std::begin(dtun_cb.detach_hooks), std::end(dtun_cb.detach_hooks), hooks);
    }
    for (tDTUN_DETACH_HOOK h : hooks)
      if (h != nullptr) h(handle);
    return;
  }
  if (id != ZMLIF_DTUN_METHOD_CALL) {
    ZMLIF_LOG("Message not handled (%d)", id);
    return;
  }
  dtun_caller = handle;
  handle_method_call(params, ZML_IF_CtrlParamLen());
  dtun_caller = -1;
}

int dtun_server_caller() { return dtun_caller.load(); }

bool dtun_server_on_detach(tDTUN_DETACH_HOOK p_hook) {
  std::lock_guard<std::mutex> lock(dtun_mutex);
  // Slots fill from the front and are not emptied, so one pass finds a duplicate or the first free
  // slot: registering A, B, A uses two.
  for (tDTUN_DETACH_HOOK& h : dtun_cb.detach_hooks) {
    if (h == p_hook) return true;
    if (h == nullptr) {
      h = p_hook;
      return true;
    }
  }
  ZMLIF_ERR("no free tunnel detach hook");
  return false;
}
