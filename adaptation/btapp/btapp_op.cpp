// The object-push adapters (client and server) on the method/signal tunnel.
// Method handlers run in the framework-interface thread and only post to the
// application layer, call the contacts bridge and send signals; the
// callbacks run in the stack task and only send signals (or answer the
// access requests that need no user at once).
#include "adaptation/btapp/btapp_op.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>

#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/btapp/btapp_dm_db.h"
#include "adaptation/btapp/btapp_fs.h"
#include "adaptation/btapp/btapp_vcard.h"
#include "adaptation/zml-if/server/zml_ifs_dtun.h"
#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "kernel/log_text.h"
#include "main/trace.h"
#include "platform/properties.h"

// Turns framework requests into object-push client and server calls, and turns the two stack
// callbacks into signals back. Each request passes one length check before its bytes are read, and
// its paths are tested against the exchange folder and the file-transfer root where the framework
// names a file to be written or sent by the server. Client requests are dropped until the enable
// event has come back. On the server an access event becomes a question to the framework, and the
// matching grant answers it once. Both threads share the configured paths under a lock, and the
// open question and the client's owner as atomics.
tBTAPP_OP_CFG btapp_op_cfg = {"/data/data/com.morvane.bt.app.opp/", "op_default.vcf", "Object Push", 1, 1, 0};

namespace {

// The exchange folder and the owner card's path are set by the framework-
// interface thread and read by the APPL and stack tasks: writes and copies
// are taken under this lock.
std::mutex op_paths_mutex;

// Longest path in bytes without its terminator; the wire's path fields are 513 bytes so that a
// full one still ends in a zero.
constexpr int kPathMax = 512;
constexpr int kNameMax = 255;
constexpr uint32_t kProgressMs = 1000;
// Ticks are counted as 100 ms each, so the 1000 ms progress interval is 10 ticks.
constexpr uint32_t kMsPerTick = 100;

struct tBTUI_OPC_CB {
  // Running total of the current object. It has to return to zero between objects, because a total
  // equal to the newest chunk is how the first chunk is recognised.
  uint32_t bytes_transferred;
  uint32_t last_tick;
  // Operation the running total belongs to; 0 between objects, so the next progress event starts a
  // new total.
  uint8_t operation;
  uint8_t is_connected;
  uint8_t single_op;
  uint8_t is_enabled;
};
struct tBTUI_OPS_CB {
  uint32_t bytes_transferred;
  uint32_t last_tick;
  // Last answer given for a pull on this connection. Any nonzero value makes later pull requests
  // of the same connection be denied without asking again; a new connection clears it.
  uint8_t pull_refused;
  uint8_t push_refused;
};
tBTUI_OPC_CB btui_opc_cb;
tBTUI_OPS_CB btui_ops_cb;
// The operation of the access question the framework was asked and has not
// answered (0: none). Set and cleared by the stack task's callback (a close
// or a new connection voids the question), taken by the framework-interface
// thread's answer: an answer with no question open is of an earlier
// connection and changes nothing.
std::atomic<uint8_t> ops_question{0};
// The tunnel client that started the object-push client's operation (-1:
// none): when it detaches the operation is aborted on the air.
std::atomic<int> opc_owner{-1};

void btapp_opc_client_gone(int handle) {
  int owner = handle;
  // The exchange succeeds for the owning client alone and clears the owner in the same step, so
  // one departure aborts at most once. A negative handle is turned away first because -1 would
  // match the "none" value and abort with no owner.
  if (handle < 0 || !opc_owner.compare_exchange_strong(owner, -1)) return;
  APPL_TRACE_EVENT("OPC: the framework client that started the operation left: aborted");
  BTA_OpcAbort();
}

constexpr const char* bta_ops_fmt_2_string(tBTA_OP_FMT f) {
  switch (f) {
    case 1: return "vCard 2.1";
    case 2: return "vCard 3.0";
    case 3: return "vCal 1.0";
    case 4: return "vCal 2.0";
    case 5: return "vNote";
    case 6: return "vMessage";
    default: return "Other";
  }
}

// True when the signal reached the framework.
bool send_sig(uint16_t id, const uint8_t* p, uint16_t len) {
  // Room for the header and 800 body bytes; the largest signal built here, the access request, has
  // 785. A longer body is refused before anything is written.
  uint8_t msg[DTUN_HDR_SIZE + 800];
  if (len > sizeof(msg) - DTUN_HDR_SIZE) return false;
  zml::ByteWriter w(msg, sizeof(msg));
  w.le16(id);
  w.le16(len);
  if (len) w.bytes(p, len);
  return dtun_server_send_signal(msg);
}

// A text field zero-filled after its text.
void put_text(zml::ByteWriter& w, const char* p, size_t field) {
  uint8_t buf[kPathMax + 8] = {};
  // At most field - 1 bytes are taken, so the last byte of the field stays zero and the receiver
  // finds a terminator. A null text gives an all-zero field. The field may not exceed the 520-byte
  // buffer; callers use 513.
  const size_t n = p ? strnlen(p, field - 1) : 0;
  if (n) std::memcpy(buf, p, n);
  w.bytes(buf, field);
}

// Parameter check of one method: the fixed part and, when the method ends
// in a text, its terminator inside the parameters.
struct Layout {
  // Both bounds are inclusive and count parameter bytes after the header; equal values mean a
  // fixed-size method, and 0, 0 one without parameters.
  uint16_t min, max;
  int text_at;  // -1 no trailing text
};
// Reads id and length from the header, then tests in an order that matters: the minimum length
// comes before the terminator search, so that len - text_at cannot go negative. For a push,
// minimum 7 and text at 6 leave at least one byte to search. The reader is replaced on success
// alone, and covers exactly the received parameters.
bool params(const uint8_t* msg, uint16_t id, const Layout& l, zml::ByteReader* r) {
  zml::ByteReader h(msg, DTUN_HDR_SIZE);
  const uint16_t got_id = h.le16();
  const uint16_t len = h.le16();
  const uint8_t* p = msg + DTUN_HDR_SIZE;
  const char* why = nullptr;
  if (got_id != id)
    why = "wrong method";
  else if (len < l.min)
    why = "too short";
  else if (len > l.max)
    why = "too long";
  else if (l.text_at >= 0 && std::memchr(p + l.text_at, 0, len - l.text_at) == nullptr)
    why = "text without terminator";
  if (why != nullptr) {
    APPL_TRACE_ERROR("%s: refused, %d parameter bytes: %s", dtun_id_name(id), len, why);
    return false;
  }
  *r = zml::ByteReader(p, len);
  return true;
}

bool file_exists(const char* p) {
  struct stat st;
  return stat(p, &st) == 0 && S_ISREG(st.st_mode);
}

// Limits progress signals to the first chunk of an object and then one per interval. The total
// already includes the chunk, so the two are equal just when nothing was counted before. With 100
// ms ticks, 10 elapsed ticks give 1000, which is not above the limit; 11 give 1100 and are due.
bool progress_due(uint32_t* p_last_tick, uint32_t total, uint16_t bytes) {
  const uint32_t now = GKI_get_tick_count();
  // Without this the unsigned difference would be huge after a wrap; now the interval starts again
  // from the current tick.
  if (now < *p_last_tick) *p_last_tick = now;  // the counter wrapped
  if ((now - *p_last_tick) * kMsPerTick > kProgressMs || total == bytes) {
    *p_last_tick = now;
    return true;
  }
  return false;
}

void send_progress(uint16_t sig, uint32_t size, uint32_t bytes) {
  uint8_t p[8];
  zml::ByteWriter w(p, sizeof(p));
  // An object size of all ones is sent as 0, so the framework sees 0 where there is no usable
  // total.
  w.le32(size == 0xFFFFFFFFu ? 0 : size);
  w.le32(bytes);
  send_sig(sig, p, sizeof(p));
}

// The first path must already be resolved; the root is resolved here. The character after the
// prefix has to be a slash or the end: root /a/b holds /a/b and /a/b/c but not /a/bc. A root that
// does not resolve holds nothing.
bool under(const char* p_real, const char* p_root) {
  char root[PATH_MAX];
  if (p_root == nullptr || realpath(p_root, root) == nullptr) return false;
  const size_t n = std::strlen(root);
  if (n == 1) return true;  // "/"
  return std::strncmp(p_real, root, n) == 0 && (p_real[n] == '/' || p_real[n] == '\0');
}

void send_owner_not_set(const char* p_path) {
  uint8_t p[513];
  zml::ByteWriter w(p, sizeof(p));
  put_text(w, p_path, sizeof(p));
  send_sig(DTUN_SIG_OP_OWNER_VCARD_NOT_SET, p, sizeof(p));
}

void send_store_sig(const tBTAPP_VCARD_STORE_RESULT& r, const char* p_path) {
  // Status 2, path 513, name 30 and person id 2 bytes make 547. The id is cut to its low 16 bits,
  // and a name shorter than its field is followed by zeros.
  uint8_t p[547];
  zml::ByteWriter w(p, sizeof(p));
  w.le16(r.status);
  put_text(w, p_path, 513);
  uint8_t name[30] = {};
  std::memcpy(name, r.name, strnlen(r.name, sizeof(name)));
  w.bytes(name, sizeof(name));
  w.le16(static_cast<uint16_t>(r.person_id));
  send_sig(DTUN_SIG_OP_STORE_VCARD, p, sizeof(p));
}

// The file call-outs of the object-push modules (application id 0) reach
// the exchange folder and the file-transfer root: their root is the deepest
// folder holding both. Which paths the framework may name within it is
// checked here (btapp_op_path_allowed); the modules add only plain names.
bool common_root(std::string* p_common) {
  char ex[PATH_MAX], ft[PATH_MAX];
  char root[PROPERTY_VALUE_MAX];
  property_get("service.tzel.bt.FTS_ROOT_FOLDER", root, "");
  if (root[0] == '\0') std::snprintf(root, sizeof(root), "%s", "/mnt/sdcard");
  char folder[sizeof(btapp_op_cfg.exchange_folder)];
  btapp_op_exchange_folder(folder, sizeof(folder));
  // The result is not needed: an existing folder makes this fail harmlessly, and a folder that
  // could not be made shows up in the realpath below. Only the last component is created.
  mkdir(folder, 0770);
  const bool have_ex = realpath(folder, ex) != nullptr;
  const bool have_ft = realpath(root, ft) != nullptr;
  std::string common;
  if (have_ex && have_ft) {
    const std::string a(ex), b(ft);
    size_t i = 0, last = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) {
      if (a[i] == '/') last = i;
      ++i;
    }
    // Covers equal paths and one path being the parent of the other, where the shared part ends
    // without a slash in the shorter one. /mnt/sdcard and /mnt/sdcard/in give /mnt/sdcard, while
    // /data/op and /data/ops fail this test and fall back to the slash at 5, giving /data.
    if ((i == a.size() && (i == b.size() || b[i] == '/')) || (i == b.size() && a[i] == '/')) last = i;
    // A last shared slash at position 0 means the paths have just the root directory in common;
    // the substring would be empty there.
    common = last == 0 ? "/" : a.substr(0, last);
  } else if (have_ex || have_ft) {
    common = have_ex ? ex : ft;
  } else {
    return false;
  }
  *p_common = common;
  return true;
}

void update_fs_root() { btapp_op_share_fs_root(BTAPP_OP_FS_APP_ID); }

}  // namespace

void btapp_op_share_fs_root(uint8_t app_id) {
  std::string common;
  // With neither folder present the module keeps whatever root it had.
  if (!common_root(&common)) return;
  if (!btapp_fs_set_root(app_id, common.c_str())) APPL_TRACE_ERROR("btapp_op: file root %s not set", common.c_str());
}

tBTA_OP_FMT btapp_op_fmt_of_path(const char* p_path) {
  // The order is the format code less one: .ics at index 3 gives 4, the code named vCal 2.0 above.
  // Reordering the table changes the formats reported.
  static constexpr const char* kExt[6] = {".vcf", ".vcd", ".vcs", ".ics", ".vnt", ".vmg"};
  char lower[520];
  size_t i = 0;
  for (; p_path && p_path[i] && i < sizeof(lower) - 1; ++i)
    lower[i] = (p_path[i] >= 'A' && p_path[i] <= 'Z') ? static_cast<char>(p_path[i] + 32) : p_path[i];
  lower[i] = 0;
  for (int k = 0; k < 6; ++k)
    if (std::strstr(lower, kExt[k])) return static_cast<tBTA_OP_FMT>(k + 1);
  return BTA_OP_FMT_OTHER;
}

// Accepts an absolute path whose parent folder resolves to a place inside the exchange folder or
// the file-transfer root. The file itself need not exist, so paths about to be created can be
// tested too. Resolving the parent removes dot-dot parts and links before the comparison. This
// takes the paths lock through btapp_op_exchange_folder, so a caller must not hold it.
bool btapp_op_path_allowed(const char* p_path) {
  if (p_path == nullptr || p_path[0] != '/') return false;
  struct stat st;
  // Resolving the parent says nothing about the last component, so a link there is refused
  // separately; it could lead outside the allowed folders.
  if (lstat(p_path, &st) == 0 && S_ISLNK(st.st_mode)) return false;
  std::string dir(p_path);
  const size_t slash = dir.rfind('/');
  const std::string leaf = dir.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") return false;
  dir = slash == 0 ? "/" : dir.substr(0, slash);
  char real[PATH_MAX];
  if (realpath(dir.c_str(), real) == nullptr) return false;
  char root[PROPERTY_VALUE_MAX];
  property_get("service.tzel.bt.FTS_ROOT_FOLDER", root, "");
  if (root[0] == '\0') std::snprintf(root, sizeof(root), "%s", "/mnt/sdcard");
  char folder[sizeof(btapp_op_cfg.exchange_folder)];
  btapp_op_exchange_folder(folder, sizeof(folder));
  return under(real, folder) || under(real, root);
}

// Gives the caller a private copy, since the framework may change the folder from another thread
// while the path is being used.
void btapp_op_exchange_folder(char* p_out, size_t size) {
  std::lock_guard<std::mutex> lock(op_paths_mutex);
  std::snprintf(p_out, size, "%s", btapp_op_cfg.exchange_folder);
}

void btapp_op_owner_path(char* p_out, size_t size) {
  std::lock_guard<std::mutex> lock(op_paths_mutex);
  if (btapp_op_cfg.owner_vcard[0] == '/')
    std::snprintf(p_out, size, "%s", btapp_op_cfg.owner_vcard);
  else
    std::snprintf(p_out, size, "%s%s", btapp_op_cfg.exchange_folder, btapp_op_cfg.owner_vcard);
}

// ------------------------------------------------------------------ client
void btapp_opc_init() {
  APPL_TRACE_API("btapp_opc_init");
  APPL_TRACE_EVENT("**** Starting DTUN [OPC] Interface ****");
  dtun_server_on_detach(btapp_opc_client_gone);
}

void btapp_opc_enable(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!params(msg, DTUN_METHOD_OPC_ENABLE, {0, 0, -1}, &r)) return;
  // Clears the enabled flag as well, so push, pull and exchange requests are dropped until the
  // enable event sets it again. The single-operation setting is copied after this, or it would be
  // wiped.
  std::memset(&btui_opc_cb, 0, sizeof(btui_opc_cb));
  update_fs_root();
  btui_opc_cb.single_op = btapp_op_cfg.opc_single_op;
  BTA_OpcEnable(0, btui_opc_cback, btui_opc_cb.single_op, 1, 0);
}

void btapp_opc_close(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!params(msg, DTUN_METHOD_OPC_CLOSE, {0, 0, -1}, &r)) return;
  BTA_OpcClose();
}

void btapp_ops_close(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!params(msg, DTUN_METHOD_OPS_CLOSE, {0, 0, -1}, &r)) return;
  BTA_OpsClose();
}

void btapp_opc_push_object(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!params(msg, DTUN_METHOD_OPC_PUSH_OBJECT, {7, 6 + 520, 6}, &r)) return;
  if (!btui_opc_cb.is_enabled) {
    APPL_TRACE_WARNING("btapp_opc_push_object: client not enabled");
    return;
  }
  BD_ADDR bda;
  r.bytes(bda, BD_ADDR_LEN);
  const char* p_path = reinterpret_cast<const char*>(r.cursor());
  // Recorded before the call, so that a client that detaches right after the request is already
  // known as the owner. Pull and exchange do the same.
  opc_owner = dtun_server_caller();
  BTA_OpcPush(bda, btapp_op_fmt_of_path(p_path), p_path);
}

void btapp_opc_pull_vcard(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!params(msg, DTUN_METHOD_OPC_PULL_VCARD, {6, 6, -1}, &r)) return;
  if (!btui_opc_cb.is_enabled) return;
  BD_ADDR bda;
  r.bytes(bda, BD_ADDR_LEN);
  char folder[sizeof(btapp_op_cfg.exchange_folder)];
  btapp_op_exchange_folder(folder, sizeof(folder));
  opc_owner = dtun_server_caller();
  BTA_OpcPullCard(bda, folder);
}

void btapp_opc_exch_vcard(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!params(msg, DTUN_METHOD_OPC_EXCH_VCARD, {6, 6, -1}, &r)) return;
  if (!btui_opc_cb.is_enabled) return;
  BD_ADDR bda;
  r.bytes(bda, BD_ADDR_LEN);
  char owner[kPathMax + 1];
  btapp_op_owner_path(owner, sizeof(owner));
  // An exchange sends the owner's card first of all from a file, so a missing one is reported to
  // the framework and no connection is attempted.
  if (!file_exists(owner)) {
    APPL_TRACE_WARNING("Owner vCard not set");
    send_owner_not_set(owner);
    return;
  }
  char folder[sizeof(btapp_op_cfg.exchange_folder)];
  btapp_op_exchange_folder(folder, sizeof(folder));
  opc_owner = dtun_server_caller();
  BTA_OpcExchCard(bda, owner, folder);
}

void btui_opc_cback(uint8_t event, tBTA_OPC* p_data) {
  tBTUI_OPC_CB& c = btui_opc_cb;
  switch (event) {
    case BTA_OPC_ENABLE_EVT:
      c.is_enabled = 1;
      send_sig(DTUN_SIG_OPC_ENABLE, nullptr, 0);
      break;
    case BTA_OPC_OPEN_EVT:
      c.is_connected = 1;
      c.operation = 0;
      c.bytes_transferred = 0;
      c.last_tick = 0;
      send_sig(DTUN_SIG_OPC_OPEN, nullptr, 0);
      break;
    case BTA_OPC_PROGRESS_EVT:
      // An exchange runs more than one operation on a connection, so a change of operation
      // restarts the count even if no completion event came between.
      if (p_data->prog.operation != c.operation) {
        c.bytes_transferred = 0;
        c.operation = p_data->prog.operation;
      }
      c.bytes_transferred += p_data->prog.bytes;
      if (progress_due(&c.last_tick, c.bytes_transferred, p_data->prog.bytes))
        send_progress(DTUN_SIG_OPC_PROGRESS, p_data->prog.obj_size, c.bytes_transferred);
      break;
    case BTA_OPC_PULLED_EVT:
    case BTA_OPC_PUSHED_EVT: {
      c.operation = 0;
      c.bytes_transferred = 0;
      c.last_tick = 0;
      char path[kPathMax + 1];
      const char* p_name = p_data->object.p_name ? p_data->object.p_name : "";
      if (event == BTA_OPC_PULLED_EVT) {
        char folder[sizeof(btapp_op_cfg.exchange_folder)];
        btapp_op_exchange_folder(folder, sizeof(folder));
        // The folder is cut at 400 bytes to leave room for the name in the 513-byte buffer. A
        // pulled object is reported by name and needs the folder in front; a pushed one is passed
        // on as it was given.
        std::snprintf(path, sizeof(path), "%.*s%s", 400, folder, p_name);
      } else {
        std::snprintf(path, sizeof(path), "%s", p_name);
      }
      uint8_t p[514];
      zml::ByteWriter w(p, sizeof(p));
      w.u8(p_data->object.status);
      put_text(w, path, 513);
      send_sig(event == BTA_OPC_PULLED_EVT ? DTUN_SIG_OPC_OBJECT_RECEIVED : DTUN_SIG_OPC_OBJECT_PUSHED, p,
               sizeof(p));
      break;
    }
    case BTA_OPC_CLOSE_EVT: {
      c.is_connected = 0;
      // The operation is over, so a later detach of its client must not abort an operation started
      // by someone else.
      opc_owner = -1;
      // A close without data is reported as status 1 rather than as success.
      const uint8_t st = p_data ? p_data->status : 1;
      send_sig(DTUN_SIG_OPC_CLOSE, &st, 1);
      break;
    }
    default: break;
  }
}

// ------------------------------------------------------------------ server
void btapp_ops_init() {
  APPL_TRACE_API("btapp_ops_init");
  // The folder objects land in; created when missing (the handset's
  // application makes it on install).
  update_fs_root();
  APPL_TRACE_EVENT("OPS Supported Formats = 0x%x", 0x7F);
  if (btapp_op_cfg.ops_enabled)
    BTA_OpsEnable(btapp_op_cfg.ops_sec_mask, 0x7F, btapp_op_cfg.ops_service_name, bta_ops_cback, 1, 0);
  btui_ops_cb.pull_refused = 0;
  btui_ops_cb.push_refused = 0;
}

void bta_ops_cback(uint8_t event, tBTA_OPS* p_data) {
  tBTUI_OPS_CB& c = btui_ops_cb;
  switch (event) {
    case BTA_OPS_OPEN_EVT:
      // A question left from an earlier connection is void, and the refusals below lasted for that
      // connection alone.
      ops_question = 0;
      c.pull_refused = 0;
      c.push_refused = 0;
      send_sig(DTUN_SIG_OPS_OPEN, nullptr, 0);
      break;
    case BTA_OPS_PROGRESS_EVT:
      c.bytes_transferred += p_data->prog.bytes;
      if (progress_due(&c.last_tick, c.bytes_transferred, p_data->prog.bytes))
        send_progress(DTUN_SIG_OPS_PROGRESS, p_data->prog.obj_size, c.bytes_transferred);
      break;
    case BTA_OPS_OBJECT_EVT: {
      char path[kPathMax + 1];
      char folder[sizeof(btapp_op_cfg.exchange_folder)];
      btapp_op_exchange_folder(folder, sizeof(folder));
      std::snprintf(path, sizeof(path), "%.*s%s", 400, folder, p_data->object.p_name ? p_data->object.p_name : "");
      APPL_TRACE_EVENT("Object Received: Type [%s]", bta_ops_fmt_2_string(p_data->object.format));
      uint8_t p[514];
      zml::ByteWriter w(p, sizeof(p));
      w.u8(p_data->object.format);
      put_text(w, path, 513);
      send_sig(DTUN_SIG_OPS_OBJECT_RECEIVED, p, sizeof(p));
      c.bytes_transferred = 0;
      break;
    }
    case BTA_OPS_CLOSE_EVT:
      ops_question = 0;
      APPL_TRACE_EVENT("OPS Connection Closed...");
      send_sig(DTUN_SIG_OPS_CLOSE, nullptr, 0);
      break;
    // Settles a peer's request in two stages: what can be refused here is answered at once, and
    // the rest is sent to the framework, whose answer arrives in btapp_op_grant_access. The
    // counters are cleared first so that the object's first chunk is reported.
    case BTA_OPS_ACCESS_EVT: {
      const tBTA_OPS_ACCESS& a = p_data->access;
      c.bytes_transferred = 0;
      c.last_tick = 0;
      char path[kPathMax + 1] = {};
      bool refuse = false;
      const char* p_obj = a.p_name ? a.p_name : "";
      if (a.oper == BTA_OP_OPER_PUSH) {
        // Only a plain name in the exchange folder is ever proposed.
        const char* p_safe = bta_op_safe_name(p_obj);
        char folder[sizeof(btapp_op_cfg.exchange_folder)];
        btapp_op_exchange_folder(folder, sizeof(folder));
        const size_t flen = std::strlen(folder);
        const size_t nlen = p_safe ? std::strlen(p_safe) : 0;
        if (c.push_refused) {
          refuse = true;
        } else if (p_safe == nullptr || flen + nlen > kPathMax || nlen > kNameMax) {
          APPL_TRACE_ERROR("    ERROR: invalid filepath!!! path_length= %d, filename_length= %d",
                           static_cast<int>(flen + nlen), static_cast<int>(nlen));
          refuse = true;
        } else {
          std::memcpy(path, folder, flen);  // both lengths checked above
          std::memcpy(path + flen, p_safe, nlen + 1);
        }
      } else if (a.oper == BTA_OP_OPER_PULL) {
        if (c.pull_refused)
          refuse = true;
        else
          btapp_op_owner_path(path, sizeof(path));
      } else {
        APPL_TRACE_ERROR("ERROR: invalid OPS operation type %d", a.oper);
        refuse = true;
      }
      // GRANTED in this line means that the request goes on to the framework; the framework can
      // still refuse it.
      APPL_TRACE_EVENT("Object Transfer: %s Access request: %s %s, type %s, size %u, device %s",
                       a.oper == BTA_OP_OPER_PUSH ? "PUSH" : "PULL", refuse ? "DENIED for:" : "GRANTED for:",
                       zml::LogText<kNameMax + 1>(p_obj).c_str(), zml::LogText<>(a.p_type).c_str(), a.size,
                       zml::LogText<>(a.dev_name).c_str());
      if (refuse) {
        BTA_OpsAccessRsp(a.oper, BTA_OP_ACCESS_FORBID, p_obj);
        break;
      }
      // Name 248, address text 18, operation 1, format 1, path 513 and size 4 add up to 785 bytes.
      // The fields sit at fixed offsets, so a changed width moves all that follow.
      uint8_t p[785] = {};
      zml::ByteWriter w(p, sizeof(p));
      char name[248] = {};
      std::snprintf(name, sizeof(name), "%.126s", a.dev_name);
      zml_util_rname_simple_check(name, 126);
      w.bytes(reinterpret_cast<const uint8_t*>(name), sizeof(name));
      char addr[18];
      std::snprintf(addr, sizeof(addr), "%02X:%02X:%02X:%02X:%02X:%02X", a.bd_addr[0], a.bd_addr[1], a.bd_addr[2],
                    a.bd_addr[3], a.bd_addr[4], a.bd_addr[5]);
      w.bytes(reinterpret_cast<const uint8_t*>(addr), sizeof(addr));
      w.u8(a.oper);
      w.u8(a.format);
      put_text(w, path, 513);
      w.le32(a.size);
      // With no framework client to grant it, the access is refused at
      // once rather than left waiting.
      ops_question = a.oper;
      if (!send_sig(DTUN_SIG_OPS_ACCESS_REQUEST, p, sizeof(p))) {
        ops_question = 0;
        APPL_TRACE_ERROR("Object Transfer: access request refused: no framework client");
        BTA_OpsAccessRsp(a.oper, BTA_OP_ACCESS_FORBID, p_obj);
      }
      break;
    }
    default:
      APPL_TRACE_EVENT("OPS event:%d", event);
      break;
  }
}

// Claims the open question, checks the path the framework chose, and passes the verdict to the
// stack. An allow can be turned into a refusal here, never the reverse. An unknown operation
// claims nothing and is answered as not supported.
void btapp_op_grant_access(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!params(msg, DTUN_METHOD_OP_GRANT_ACCESS, {3, 2 + 520, 2}, &r)) return;
  const uint8_t oper = r.u8();
  uint8_t access = r.u8();
  const char* p_path = reinterpret_cast<const char*>(r.cursor());
  uint8_t asked = oper;
  // Comparing and clearing in one step lets a single answer through, even if a close event clears
  // the question at the same moment. On failure the variable receives the operation really open,
  // which the warning prints.
  if ((oper == BTA_OP_OPER_PUSH || oper == BTA_OP_OPER_PULL) && !ops_question.compare_exchange_strong(asked, 0)) {
    // No such question is open: it belonged to a connection that closed.
    APPL_TRACE_WARNING("btapp_op_grant_access: answer for operation %d while %d is asked: ignored", oper, asked);
    return;
  }
  if (oper == BTA_OP_OPER_PUSH) {
    btui_ops_cb.push_refused = access;
    // The framework's path is used only where a received object may land.
    if (access == BTA_OP_ACCESS_ALLOW && !btapp_op_path_allowed(p_path)) {
      APPL_TRACE_ERROR("btapp_op_grant_access: path %s outside the exchange folder: refused", p_path);
      access = BTA_OP_ACCESS_FORBID;
    }
  } else if (oper == BTA_OP_OPER_PULL) {
    if (access == BTA_OP_ACCESS_ALLOW && !file_exists(p_path)) {
      APPL_TRACE_WARNING("Owner vCard not set");
      send_owner_not_set(p_path);
      access = BTA_OP_ACCESS_NONSUP;
    } else if (access == BTA_OP_ACCESS_ALLOW && !btapp_op_path_allowed(p_path)) {
      APPL_TRACE_ERROR("btapp_op_grant_access: path %s outside the exchange folder: refused", p_path);
      access = BTA_OP_ACCESS_FORBID;
    }
    btui_ops_cb.pull_refused = access;
  } else {
    APPL_TRACE_ERROR("ERROR: btapp_op_grant_access. Invalid operation %d", oper);
    access = BTA_OP_ACCESS_NONSUP;
  }
  BTA_OpsAccessRsp(oper, access, p_path);
}

void btapp_op_set_owner_vcard(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!params(msg, DTUN_METHOD_OP_SET_OWNER_VCARD, {1, 600, 0}, &r)) return;
  const char* p = reinterpret_cast<const char*>(r.cursor());
  const size_t len = std::strlen(p);
  if (len == 0) {
    APPL_TRACE_ERROR("ERROR setting owner vcard. No file path specified.");
    return;
  }
  char folder[sizeof(btapp_op_cfg.exchange_folder)];
  btapp_op_exchange_folder(folder, sizeof(folder));
  // A relative name is measured with the folder in front, as it will be used: a 34-byte folder and
  // a 14-byte name count as 48. The message may carry up to 600 bytes, so the limits have to be
  // tested here.
  const size_t full = p[0] == '/' ? len : std::strlen(folder) + len;
  const char* p_leaf = std::strrchr(p, '/');
  const size_t leaf = std::strlen(p_leaf ? p_leaf + 1 : p);
  if (full > kPathMax) {
    APPL_TRACE_ERROR("ERROR setting owner vcard. Path length exceeded. path_length=%d ", static_cast<int>(full));
    return;
  }
  if (leaf > kNameMax) {
    APPL_TRACE_ERROR("ERROR setting owner vcard. Filename length exceeded. filename_length=%d ",
                     static_cast<int>(leaf));
    return;
  }
  char path[kPathMax + 2];
  std::snprintf(path, sizeof(path), "%s%s", p[0] == '/' ? "" : folder, p);
  if (!btapp_op_path_allowed(path)) {
    APPL_TRACE_ERROR("ERROR setting owner vcard. %s is outside the exchange folder", path);
    return;
  }
  // Taken after the path test, which locks the same non-recursive mutex itself. The text is stored
  // as given, so a relative name follows later changes of the exchange folder.
  std::lock_guard<std::mutex> lock(op_paths_mutex);
  std::snprintf(btapp_op_cfg.owner_vcard, sizeof(btapp_op_cfg.owner_vcard), "%s", p);
}

void btapp_op_set_exchange_folder(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!params(msg, DTUN_METHOD_OP_SET_EXCHANGE_FOLDER, {1, 600, 0}, &r)) return;
  const char* p = reinterpret_cast<const char*>(r.cursor());
  // Two bytes are held back for the slash that may be added and the terminator; a longer path is
  // cut to fit.
  const size_t len = strnlen(p, sizeof(btapp_op_cfg.exchange_folder) - 2);
  char folder[sizeof(btapp_op_cfg.exchange_folder)];
  std::memcpy(folder, p, len);
  folder[len] = 0;
  if (len == 0 || folder[len - 1] != '/') {
    folder[len] = '/';
    folder[len + 1] = 0;
  }
  {
    // The lock ends with this block because update_fs_root reads the folder through the same mutex
    // and would otherwise block on itself.
    std::lock_guard<std::mutex> lock(op_paths_mutex);
    std::memcpy(btapp_op_cfg.exchange_folder, folder, sizeof(folder));
  }
  update_fs_root();
}

void btapp_op_create_vcard(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!params(msg, DTUN_METHOD_OP_CREATE_VCARD, {50 + 513, 50 + 513, -1}, &r)) return;
  // Each buffer is one byte longer than its wire field and starts as zeros, so a field filled to
  // its last byte still ends in a terminator.
  char key[51] = {};
  char path[514] = {};
  r.bytes(reinterpret_cast<uint8_t*>(key), 50);
  r.bytes(reinterpret_cast<uint8_t*>(path), 513);
  uint8_t result = 0;
  if (!btapp_op_path_allowed(path))
    APPL_TRACE_ERROR("btapp_op_create_vcard: %s is outside the exchange folder: refused", path);
  else
    result = btapp_vcard_build_vcard(key, path) ? 1 : 0;
  uint8_t p[514];
  zml::ByteWriter w(p, sizeof(p));
  w.u8(result);
  put_text(w, path, 513);
  send_sig(DTUN_SIG_OP_CREATE_VCARD, p, sizeof(p));
}

// Counts the cards in a first pass, then stores a single card straight from the file or splits
// several into one file each. Every attempted store sends its own signal with the path used.
// Returns the number of cards stored, 0 when none was found, and -1 when the file cannot be
// opened.
int btapp_op_store_file(const char* p_path, uint8_t store_mode) {
  FILE* in = std::fopen(p_path, "rb");
  if (in == nullptr) {
    APPL_TRACE_ERROR("Error opening %s", p_path);
    // The framework waits for the store's answer: a file that cannot be
    // read is a failed store, said at once.
    tBTAPP_VCARD_STORE_RESULT none{};
    send_store_sig(none, p_path);
    return -1;
  }
  char* line = nullptr;
  size_t cap = 0;
  int cards = 0;
  while (getline(&line, &cap, in) > 0)
    if (std::strstr(line, "BEGIN:VCARD\r\n")) ++cards;
  if (cards == 0) {
    APPL_TRACE_WARNING("No vCard(s) found in %s", p_path);
    std::fclose(in);
    std::free(line);
    tBTAPP_VCARD_STORE_RESULT none{};
    send_store_sig(none, p_path);
    return 0;
  }
  if (cards == 1) {
    std::fclose(in);
    std::free(line);
    const tBTAPP_VCARD_STORE_RESULT res = btapp_vcard_store_vcard(p_path, store_mode);
    send_store_sig(res, p_path);
    return res.status != BTAPP_VCARD_ST_FAIL ? 1 : 0;
  }
  APPL_TRACE_EVENT("Splitting %d vCards found in %s", cards, p_path);
  // Pieces go beside the card: the extension is the part after the last
  // '.' of the last component; a name without one gets "-n" alone.
  const std::string path(p_path);
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = has_ext ? path.substr(0, dot) : path;
  const std::string ext = has_ext ? path.substr(dot) : "";
  // The counting pass left the file at its end.
  std::rewind(in);
  int n = 1, stored = 0;
  std::string piece;
  FILE* out = nullptr;
  bool piece_has_data = false;
  auto open_piece = [&]() {
    piece = stem + "-" + std::to_string(n) + ext;
    // Truncation replaces a piece left by an earlier split, and a symbolic link under the piece's
    // name makes the open fail instead of being followed.
    const int fd = open(piece.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660);
    out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    // When fdopen fails it has not taken over the descriptor, which must then be closed here.
    if (out == nullptr && fd >= 0) close(fd);
    piece_has_data = false;
    if (out == nullptr) APPL_TRACE_ERROR("Error opening %s", piece.c_str());
    return out != nullptr;
  };
  bool ok = open_piece();
  ssize_t got;
  // For a.vcf with two cards this writes a-1.vcf and a-2.vcf, then opens a-3.vcf for anything
  // after the second card. A piece that cannot be opened ends the loop, and the cards already
  // stored stay counted.
  while (ok && (got = getline(&line, &cap, in)) > 0) {
    std::fwrite(line, 1, static_cast<size_t>(got), out);
    piece_has_data = true;
    if (std::strstr(line, "END:VCARD\r\n")) {
      // Closing writes out the buffered text, which the store needs because it reads the piece by
      // its path.
      std::fclose(out);
      out = nullptr;
      const tBTAPP_VCARD_STORE_RESULT res = btapp_vcard_store_vcard(piece.c_str(), store_mode);
      send_store_sig(res, piece.c_str());
      if (res.status != BTAPP_VCARD_ST_FAIL) ++stored;
      ++n;
      ok = open_piece();
    }
  }
  if (out != nullptr) {
    std::fclose(out);
    // The piece opened after the last card holds what followed it; an
    // empty one is removed.
    if (!piece_has_data) unlink(piece.c_str());
  }
  std::fclose(in);
  std::free(line);
  // The number has already moved past the last finished card, so one is taken off.
  APPL_TRACE_EVENT("Processed %d vCards found in %s", n - 1, p_path);
  return stored;
}

void btapp_op_store_vcard(const uint8_t* msg) {
  zml::ByteReader r(nullptr, 0);
  if (!params(msg, DTUN_METHOD_OP_STORE_VCARD, {514, 514, -1}, &r)) return;
  char path[514] = {};
  r.bytes(reinterpret_cast<uint8_t*>(path), 513);
  const uint8_t mode = r.u8();
  if (!btapp_op_path_allowed(path)) {
    APPL_TRACE_ERROR("btapp_op_store_vcard: %s is outside the exchange folder: refused", path);
    // The framework waits for an answer to a refused path as well, so an empty result is sent.
    tBTAPP_VCARD_STORE_RESULT none{};
    send_store_sig(none, path);
    return;
  }
  btapp_op_store_file(path, mode);
}
