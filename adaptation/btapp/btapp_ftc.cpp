// File-transfer client adapter. The control handler runs in the
// framework-interface server thread and only checks requests and posts them
// to the client module; the client's callback runs in the stack task and only
// sends events. The password of an authentication answer is passed on and
// never logged.
#include "adaptation/btapp/btapp_ftc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "adaptation/btapp/btapp_fs.h"
#include "adaptation/btapp/btapp_fts.h"
#include "adaptation/zml-if/server/zml_if_server.h"
#include "adaptation/zml-if/server/zml_ifs_ids.h"
#include "app/ftc/bta_ftc_int.h"
#include "kernel/byte_stream.h"
#include "main/trace.h"
#include "platform/properties.h"

namespace {

using Clock = std::chrono::steady_clock;

struct tBTUI_FTC_CB {
  std::atomic<int> handle{-1};
  // The folder local paths are taken in (the card folder), set at enable.
  std::mutex root_mutex;
  std::string root;
  // Progress of the transfer running (stack task only).
  uint32_t bytes;
  Clock::time_point start;
  Clock::time_point last;
  bool running;
  // A link made for a put under another name, removed when the put ends.
  std::mutex link_mutex;
  std::string link;
  // The connection as the events tell it, so that an open that comes while
  // a former one still closes is run once that close ends (the module takes
  // an open only when idle), and a close of nothing is answered at once.
  std::mutex conn_mutex;
  uint8_t conn;  // kIdle, kOpen (opening or open), kClosing
  bool open_pending;
  BD_ADDR pending_addr;
  // Password requests of the connection being opened (stack task only).
  uint8_t auth_asks;
};
constexpr uint8_t kIdle = 0, kOpen = 1, kClosing = 2;
tBTUI_FTC_CB btui_ftc_cb;

void send_evt(uint16_t id, const void* p, uint16_t len) {
  ZML_IF_CtrlSend(btui_ftc_cb.handle.load(), ZMLIF_SUB_FTPS, id, p, len);
}
void send_status(uint16_t id, uint8_t status) { send_evt(id, &status, 1); }

// A text field at the reader's place: terminated inside the message and at
// most max bytes long; the reader moves past its terminator.
bool take_text(zml::ByteReader& r, size_t max, const char** p_out, const char** p_why) {
  const size_t left = r.remaining();
  const auto* p = reinterpret_cast<const char*>(r.cursor());
  const size_t n = left > 0 ? strnlen(p, left) : 0;
  if (left == 0 || n == left) {
    *p_why = "text without terminator";
    return false;
  }
  if (n > max) {
    *p_why = "text too long";
    return false;
  }
  r.skip(n + 1);
  *p_out = p;
  return true;
}

std::string root_of_card() {
  char root[PROPERTY_VALUE_MAX];
  property_get(BTAPP_FTS_ROOT_PROP, root, "");
  return root[0] != '\0' ? root : BTAPP_FTS_ROOT_DEFAULT;
}

std::string current_root() {
  std::lock_guard<std::mutex> lock(btui_ftc_cb.root_mutex);
  return btui_ftc_cb.root;
}

void drop_link() {
  std::lock_guard<std::mutex> lock(btui_ftc_cb.link_mutex);
  if (!btui_ftc_cb.link.empty()) unlink(btui_ftc_cb.link.c_str());
  btui_ftc_cb.link.clear();
}

// A put under another name: the local file is linked as that name in a
// folder of the root for the time of the put (the module names what it
// sends after the file). False when the link cannot be made.
bool link_as(const char* p_local, const char* p_name, char* p_out, size_t size) {
  const std::string dir = current_root() + "/" + BTAPP_FTC_SEND_DIR;
  if (mkdir(dir.c_str(), 0770) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::string path = dir + "/" + p_name;
  if (path.size() >= size || path.size() > BTA_FTC_PATH_MAX) return false;
  unlink(path.c_str());
  if (link(p_local, path.c_str()) != 0) return false;
  std::lock_guard<std::mutex> lock(btui_ftc_cb.link_mutex);
  btui_ftc_cb.link = path;
  std::snprintf(p_out, size, "%s", path.c_str());
  return true;
}

bool plain_name(const char* p) {
  return p[0] != '\0' && std::strcmp(p, ".") != 0 && std::strcmp(p, "..") != 0 && std::strchr(p, '/') == nullptr &&
         std::strchr(p, '\\') == nullptr;
}

void on_enable() {
  const std::string root = root_of_card();
  {
    std::lock_guard<std::mutex> lock(btui_ftc_cb.root_mutex);
    btui_ftc_cb.root = root;
  }
  // The client's call-outs reach only the card folder.
  if (!btapp_fs_set_root(BTAPP_FTC_APP_ID, root.c_str())) {
    APPL_TRACE_ERROR("FTP CLIENT cannot open Root Path [%s]", root.c_str());
    send_status(ZMLIF_FTC_ENABLE_EVT, BTA_FTC_FAIL);
    return;
  }
  BTA_FtcEnable(btui_ftc_cback, BTAPP_FTC_APP_ID);
}

}  // namespace

bool btapp_ftc_parse(uint16_t id, const uint8_t* p, uint16_t len, tBTAPP_FTC_REQ* p_req, const char** p_why) {
  static const char kEmpty[] = "";
  *p_req = tBTAPP_FTC_REQ{id, 0, {}, kEmpty, kEmpty};
  *p_why = nullptr;
  zml::ByteReader r(p, p != nullptr ? len : 0);
  bool ok = true;
  switch (id) {
    case ZMLIF_FTC_ENABLE:
    case ZMLIF_FTC_DISABLE:
    case ZMLIF_FTC_CLOSE:
    case ZMLIF_FTC_ABORT:
      break;
    case ZMLIF_FTC_OPEN:
      r.bytes(p_req->bd_addr, BD_ADDR_LEN);
      if (!r.ok()) *p_why = "too short";
      break;
    case ZMLIF_FTC_LIST:
    case ZMLIF_FTC_MKDIR:
    case ZMLIF_FTC_REMOVE:
      ok = take_text(r, BTA_FTC_NAME_MAX, &p_req->p_a, p_why);
      break;
    case ZMLIF_FTC_CHDIR:
      p_req->flag = r.u8();
      if (!r.ok()) *p_why = "too short";
      else ok = take_text(r, BTA_FTC_NAME_MAX, &p_req->p_a, p_why);
      break;
    case ZMLIF_FTC_PUT:
      ok = take_text(r, BTA_FTC_PATH_MAX, &p_req->p_a, p_why) && take_text(r, BTA_FTC_NAME_MAX, &p_req->p_b, p_why);
      break;
    case ZMLIF_FTC_GET:
      ok = take_text(r, BTA_FTC_NAME_MAX, &p_req->p_a, p_why) && take_text(r, BTA_FTC_PATH_MAX, &p_req->p_b, p_why);
      break;
    case ZMLIF_FTC_AUTH_RSP:
      // The module keeps 16 password and 30 user id bytes: longer ones are
      // refused rather than cut to another password.
      ok = take_text(r, 16, &p_req->p_a, p_why) && take_text(r, 30, &p_req->p_b, p_why);
      break;
    default:
      *p_why = "not a request";
      return false;
  }
  if (*p_why == nullptr && ok && r.remaining() != 0) *p_why = "too long";
  return *p_why == nullptr;
}

bool btapp_ftc_local_path(const char* p_root, const char* p_in, char* p_out, size_t size) {
  if (p_in == nullptr || p_in[0] == '\0') return false;
  const int n = p_in[0] == '/' ? std::snprintf(p_out, size, "%s", p_in)
                               : std::snprintf(p_out, size, "%s/%s", p_root != nullptr ? p_root : "", p_in);
  return n > 0 && static_cast<size_t>(n) < size && n <= BTA_FTC_PATH_MAX;
}

void btapp_ftc_on_rx_ctrl(int handle, uint16_t id, const uint8_t* params, uint16_t len) {
  btui_ftc_cb.handle = handle;
  tBTAPP_FTC_REQ q;
  const char* why = nullptr;
  if (!btapp_ftc_parse(id, params, len, &q, &why)) {
    APPL_TRACE_ERROR("btapp_ftc: %s refused, %u parameter bytes: %s", dump_msg_id(id), static_cast<unsigned>(len),
                     why);
    // A refused transfer or folder request still gets its answer.
    switch (id) {
      case ZMLIF_FTC_PUT: send_status(ZMLIF_FTC_PUT_EVT, BTA_FTC_FAIL); break;
      case ZMLIF_FTC_GET: send_status(ZMLIF_FTC_GET_EVT, BTA_FTC_FAIL); break;
      case ZMLIF_FTC_CHDIR: send_status(ZMLIF_FTC_CHDIR_EVT, BTA_FTC_FAIL); break;
      case ZMLIF_FTC_MKDIR: send_status(ZMLIF_FTC_MKDIR_EVT, BTA_FTC_FAIL); break;
      case ZMLIF_FTC_REMOVE: send_status(ZMLIF_FTC_REMOVE_EVT, BTA_FTC_FAIL); break;
      case ZMLIF_FTC_LIST: {
        const uint8_t e[2] = {BTA_FTC_FAIL, 1};
        send_evt(ZMLIF_FTC_LIST_EVT, e, sizeof(e));
        break;
      }
      default: break;
    }
    return;
  }
  char local[BTA_FTC_PATH_MAX + 1];
  switch (id) {
    case ZMLIF_FTC_ENABLE: on_enable(); break;
    case ZMLIF_FTC_DISABLE: BTA_FtcDisable(); break;
    case ZMLIF_FTC_OPEN: {
      std::lock_guard<std::mutex> lock(btui_ftc_cb.conn_mutex);
      if (btui_ftc_cb.conn == kClosing) {
        btui_ftc_cb.open_pending = true;
        std::memcpy(btui_ftc_cb.pending_addr, q.bd_addr, BD_ADDR_LEN);
      } else {
        btui_ftc_cb.conn = kOpen;
        BTA_FtcOpen(q.bd_addr, BTAPP_FTC_SEC_MASK, BTA_FTC_SERVICE_FTP);
      }
      break;
    }
    case ZMLIF_FTC_CLOSE: {
      std::unique_lock<std::mutex> lock(btui_ftc_cb.conn_mutex);
      btui_ftc_cb.open_pending = false;
      if (btui_ftc_cb.conn == kIdle) {
        lock.unlock();
        send_status(ZMLIF_FTC_CLOSE_EVT, BTA_FTC_OK);
        break;
      }
      btui_ftc_cb.conn = kClosing;
      BTA_FtcClose();
      break;
    }
    case ZMLIF_FTC_ABORT: BTA_FtcAbort(); break;
    case ZMLIF_FTC_LIST: BTA_FtcListDir(q.p_a, nullptr); break;
    case ZMLIF_FTC_CHDIR:
      BTA_FtcChDir(q.p_a, q.flag == 1 ? BTA_FTC_FLAG_BACKUP : BTA_FTC_FLAG_NONE);
      break;
    case ZMLIF_FTC_MKDIR: BTA_FtcMkDir(q.p_a); break;
    case ZMLIF_FTC_REMOVE: BTA_FtcRemove(q.p_a); break;
    case ZMLIF_FTC_PUT: {
      const std::string root = current_root();
      if (!btapp_ftc_local_path(root.c_str(), q.p_a, local, sizeof(local))) {
        APPL_TRACE_ERROR("btapp_ftc: put: local path too long: refused");
        send_status(ZMLIF_FTC_PUT_EVT, BTA_FTC_FAIL);
        break;
      }
      const char* p_leaf = std::strrchr(local, '/');
      p_leaf = p_leaf != nullptr ? p_leaf + 1 : local;
      if (q.p_b[0] != '\0' && std::strcmp(q.p_b, p_leaf) != 0) {
        char linked[BTA_FTC_PATH_MAX + 1];
        if (!plain_name(q.p_b) || !link_as(local, q.p_b, linked, sizeof(linked))) {
          APPL_TRACE_ERROR("btapp_ftc: put: %s cannot be sent as %s: refused", local, q.p_b);
          send_status(ZMLIF_FTC_PUT_EVT, BTA_FTC_FAIL);
          break;
        }
        std::memcpy(local, linked, sizeof(local));
      }
      BTA_FtcPutFile(local);
      break;
    }
    case ZMLIF_FTC_GET: {
      const std::string root = current_root();
      const char* p_local = q.p_b[0] != '\0' ? q.p_b : q.p_a;
      if (!btapp_ftc_local_path(root.c_str(), p_local, local, sizeof(local))) {
        APPL_TRACE_ERROR("btapp_ftc: get: local path too long: refused");
        send_status(ZMLIF_FTC_GET_EVT, BTA_FTC_FAIL);
        break;
      }
      BTA_FtcGetFile(q.p_a, local, nullptr, BTA_FTC_GET_FILE);
      break;
    }
    case ZMLIF_FTC_AUTH_RSP:
      BTA_FtcAuthRsp(q.p_a, q.p_b[0] != '\0' ? q.p_b : nullptr);
      break;
    default: break;
  }
}

void btapp_ftc_framework_gone() {
  std::lock_guard<std::mutex> lock(btui_ftc_cb.conn_mutex);
  btui_ftc_cb.open_pending = false;
  if (btui_ftc_cb.conn != kOpen) return;
  APPL_TRACE_EVENT("FTP CLIENT: the framework left, its connection is closed");
  btui_ftc_cb.conn = kClosing;
  BTA_FtcClose();
}

void btui_ftc_cback(tBTA_FTC_EVT event, tBTA_FTC* p_data) {
  tBTUI_FTC_CB& c = btui_ftc_cb;
  switch (event) {
    case BTA_FTC_ENABLE_EVT: send_status(ZMLIF_FTC_ENABLE_EVT, BTA_FTC_OK); break;
    case BTA_FTC_OPEN_EVT: {
      c.auth_asks = 0;
      uint8_t p[3];
      zml::ByteWriter w(p, sizeof(p));
      w.u8(p_data->open.service);
      w.le16(p_data->open.version);
      send_evt(ZMLIF_FTC_OPEN_EVT, p, sizeof(p));
      break;
    }
    case BTA_FTC_CLOSE_EVT: {
      c.running = false;
      drop_link();
      std::unique_lock<std::mutex> lock(c.conn_mutex);
      if (c.open_pending) {
        // The close of a former framework client's connection: the open
        // that waited for it runs now, and its answer is the one sent.
        c.open_pending = false;
        c.conn = kOpen;
        c.auth_asks = 0;
        BTA_FtcOpen(c.pending_addr, BTAPP_FTC_SEC_MASK, BTA_FTC_SERVICE_FTP);
        break;
      }
      c.conn = kIdle;
      c.auth_asks = 0;
      lock.unlock();
      send_status(ZMLIF_FTC_CLOSE_EVT, p_data != nullptr ? p_data->status : BTA_FTC_FAIL);
      break;
    }
    case BTA_FTC_AUTH_EVT:
      // A server that challenges again has refused the answer: the
      // connection is given up rather than the same answer sent forever.
      if (++c.auth_asks > 1) {
        APPL_TRACE_ERROR("FTP CLIENT: the server refused the password, connection closed");
        std::lock_guard<std::mutex> lock(c.conn_mutex);
        c.conn = kClosing;
        BTA_FtcClose();
        break;
      }
      APPL_TRACE_EVENT("FTP CLIENT: the server asks for a password%s",
                       p_data->auth.userid_required ? " and a user id" : "");
      send_status(ZMLIF_FTC_AUTH_EVT, p_data->auth.userid_required ? 1 : 0);
      break;
    case BTA_FTC_LIST_EVT: {
      const tBTA_FTC_LIST& l = p_data->list;
      uint16_t off = 0;
      const uint16_t total = l.p_data != nullptr ? l.len : 0;
      // The listing in pieces that fit an event; the last piece of the
      // final response carries the final mark.
      do {
        const uint16_t n = static_cast<uint16_t>(total - off > BTAPP_FTC_LIST_CHUNK ? BTAPP_FTC_LIST_CHUNK : total - off);
        uint8_t p[2 + BTAPP_FTC_LIST_CHUNK];
        zml::ByteWriter w(p, sizeof(p));
        w.u8(l.status);
        w.u8(l.final && off + n == total ? 1 : 0);
        if (n > 0) w.bytes(l.p_data + off, n);
        send_evt(ZMLIF_FTC_LIST_EVT, p, static_cast<uint16_t>(w.written()));
        off = static_cast<uint16_t>(off + n);
      } while (off < total);
      break;
    }
    case BTA_FTC_PROGRESS_EVT: {
      const Clock::time_point now = Clock::now();
      if (!c.running) {
        c.running = true;
        c.bytes = 0;
        c.start = c.last = now;
      }
      c.bytes += p_data->prog.bytes;
      // Short transfers show no progress; long ones once a second.
      if (now - c.last >= std::chrono::milliseconds(BTAPP_FTC_PROGRESS_MS)) {
        c.last = now;
        uint8_t p[8];
        zml::ByteWriter w(p, sizeof(p));
        w.le32(p_data->prog.file_size);
        w.le32(c.bytes);
        send_evt(ZMLIF_FTC_PROGRESS_EVT, p, sizeof(p));
      }
      break;
    }
    case BTA_FTC_PUTFILE_EVT:
      c.running = false;
      drop_link();
      send_status(ZMLIF_FTC_PUT_EVT, p_data->status);
      break;
    case BTA_FTC_GETFILE_EVT:
      c.running = false;
      send_status(ZMLIF_FTC_GET_EVT, p_data->status);
      break;
    case BTA_FTC_CHDIR_EVT: send_status(ZMLIF_FTC_CHDIR_EVT, p_data->status); break;
    case BTA_FTC_MKDIR_EVT: send_status(ZMLIF_FTC_MKDIR_EVT, p_data->status); break;
    case BTA_FTC_REMOVE_EVT: send_status(ZMLIF_FTC_REMOVE_EVT, p_data->status); break;
    default: APPL_TRACE_EVENT("FTP CLIENT: event %d not passed on", event); break;
  }
}
