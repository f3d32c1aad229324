// OBEX verbs of the stack driver: an OBEX server on an RFCOMM channel (with
// a target, optionally challenging clients, with a password for challenges
// either way) that keeps objects in the phone's card directory, and a client
// that connects (with a target, answering a challenge and optionally
// challenging the server), PUTs an object from a file, GETs one into a file,
// sets the server's folder, aborts and disconnects. Each callback of the
// engine is printed as one event line; passwords and digests never are.
//
// Object and folder names, whether from a command or from a peer, are plain
// names (letters, digits, '.', '_', '-', not starting with '.'), so every
// file stays inside the card directory.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "kernel/gki.h"
#include "stack/goep/goep_api.h"
#include "stack/obex/obx_api.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

// Runs both ends of OBEX from typed commands, with files under one root directory as the objects.
// A verb checks its arguments, takes a slot in a fixed table and calls the OBX engine; from then
// on the engine drives everything through sr_cback for the server and cl_cback for the client.
// Each callback finds its slot by handle, moves one packet's worth of data through an Incoming or
// Outgoing file, prints an event and answers or sends the next request. An open file pointer is
// the state that says a transfer is running, so each path that ends one has to close it.
constexpr const char* kRoot = "/mnt/sdcard";
constexpr size_t kMaxPassword = 64;
// Security registration of the channel under the same service id the RFCOMM
// verbs use for it: no requirement beyond the link's.
constexpr uint8_t kDriverServiceIdBase = 60;
// Answered when local work fails (opening, writing or renaming a file, making a folder, getting a
// packet buffer), as opposed to a bad name or a missing object.
constexpr uint8_t kRspInternalError = 0x50;
// Bit masks tested separately, so flags of 3 mean both: go up one folder, and do not create the
// one named.
constexpr uint8_t kSetPathBackup = 0x01, kSetPathNoCreate = 0x02;
constexpr size_t kMaxServers = 4, kMaxSessions = 16, kMaxClients = 8;

// Accepts null, so callbacks can pass on whatever packet they were given and the verbs can use it
// after a failed allocation.
void free_pkt(obx_pkt* p) {
  if (p) GKI_freebuf(p);
}

// An object being written to a file: a hidden part file renamed into place
// once the last byte is in, removed when the transfer is cut.
struct Incoming {
  FILE* f = nullptr;
  std::string part, final_path;
  uint64_t bytes = 0;

  // Must not be called while f is open, or the earlier stream would be lost; sr_put and verb_get
  // check for that first. The part file sits in the same directory as the final one, so the later
  // rename stays within one folder.
  bool open(const std::string& dir, const std::string& name) {
    part = dir + "/.part-" + name;
    final_path = dir + "/" + name;
    bytes = 0;
    f = std::fopen(part.c_str(), "wb");
    return f != nullptr;
  }
  // Zero bytes is a success and writes nothing. Without an open file it fails, which lets callers
  // treat data arriving outside a transfer like a write error.
  bool write(const uint8_t* p, uint16_t n) {
    if (!f) return false;
    if (n && std::fwrite(p, 1, n, f) != n) return false;
    bytes += n;
    return true;
  }
  bool finish() {
    if (!f) return false;
    // Written data may still sit in the stdio buffer, so a full disk can show up only at fclose;
    // the rename is therefore tried only if the close succeeded. An existing file of the final
    // name is replaced by the rename.
    const bool ok = std::fclose(f) == 0 && std::rename(part.c_str(), final_path.c_str()) == 0;
    f = nullptr;
    if (!ok) unlink(part.c_str());
    return ok;
  }
  // Does nothing when no file is open, so clean-up code may call it at any time and repeatedly.
  // After finish() f is null, so a completed object is not removed.
  void drop() {
    if (!f) return;
    std::fclose(f);
    f = nullptr;
    unlink(part.c_str());
  }
};

// An object being read from a file.
struct Outgoing {
  FILE* f = nullptr;
  uint64_t size = 0, sent = 0;

  // Like Incoming::open, needs f to be closed beforehand. On failure f is null again, so the
  // transfer does not count as running.
  bool open(const std::string& path) {
    f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    struct stat st{};
    // fopen can open a directory for reading on Linux, hence the check for a regular file. The
    // size limit is there because the length header is filled from a uint32_t cast, which would
    // cut off a larger value.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0xFFFFFFFFll) {
      close();
      return false;
    }
    size = uint64_t(st.st_size);
    sent = 0;
    return true;
  }
  // Fills the packet's next body header with as much as fits; true when it
  // was the end of the object.
  bool fill(obx_pkt* p, bool* ok) {
    uint16_t room = 0;
    // The engine returns where the body data goes and how much room the packet has left, so the
    // file is read straight into the packet. Headers added earlier reduce that room.
    uint8_t* dst = OBX_AddBodyStart(p, &room);
    *ok = dst != nullptr;
    if (!dst) return false;
    const uint64_t left = size - sent;
    // With 2500 bytes and room for 1000, three calls send 1000, 1000 and 500, and the third sees
    // sent == size and reports the end. An empty file reads nothing and ends on the first call.
    const uint16_t n = uint16_t(left < room ? left : room);
    if (n && std::fread(dst, 1, n, f) != n) {
      *ok = false;
      return false;
    }
    sent += n;
    const bool end = sent == size;
    *ok = OBX_AddBodyEnd(p, dst, n, end);
    return end;
  }
  // Leaves size and sent as they were, so an event printed after the close can still show how much
  // was sent.
  void close() {
    if (f) std::fclose(f);
    f = nullptr;
  }
};

// ---------------------------------------------------------------------------
// Server

struct Server {
  // 0 marks a free slot here too; verb_server fills it once the engine has given out a handle.
  obx_handle handle = 0;
  std::string password;
};
struct Session {
  obx_handle handle = 0;  // 0: free
  std::string cwd;        // folder under the card directory, "" at its top
  Incoming put;
  Outgoing get;
};
// These tables are shared by the verbs and the engine's callback and have no lock, so code that
// touches them has to stay on the stack task the verbs are registered for.
std::array<Server, kMaxServers> servers;
std::array<Session, kMaxSessions> sessions;

// A session handle carries its server's handle in the low byte: 0x0103 belongs to server 0x03.
// Returns null once the server's slot has been cleared.
Server* server_of(obx_handle shandle) {
  for (Server& s : servers)
    if (s.handle && s.handle == (shandle & 0xFF)) return &s;
  return nullptr;
}

// Searches the whole table for the handle before taking a free slot; doing both in one pass could
// give a known session a second slot when an earlier one is free. A new slot is reset first, so no
// folder or file carries over.
Session& session_of(obx_handle shandle) {
  for (Session& s : sessions)
    if (s.handle == shandle) return s;
  for (Session& s : sessions)
    if (s.handle == 0) {
      s = Session{};
      s.handle = shandle;
      return s;
    }
  static Session spare;  // more sessions than the table: share one (never in the driver's tests)
  return spare;
}

// Keeps the handle, so the slot stays bound to the session and the next connection under that
// handle starts from the top folder. verb_server_stop is what frees the slot.
void end_session(Session& s) {
  s.put.drop();
  s.get.close();
  s.cwd.clear();
}

std::string session_dir(const Session& s) { return s.cwd.empty() ? kRoot : std::string(kRoot) + "/" + s.cwd; }

// Returns "" both for a missing header and for one that cannot be read; *present tells the two
// apart.
std::string read_name(const obx_pkt* p, bool* present) {
  char name[kStackdrvMaxName + 2] = {};
  *present = OBX_CheckHdr(p, OBX_HI_NAME) != nullptr;
  if (!*present || !OBX_ReadUtf8NameHdr(p, name, sizeof name)) return "";
  return name;
}

uint8_t sr_put(obx_handle h, Session& s, const obx_evt_param& param, obx_pkt* p, std::string* name_out) {
  // An open part file means a PUT is under way. The name is read from the first packet only, so
  // for later ones name_out stays empty and the event line leaves the name out.
  const bool first = s.put.f == nullptr;
  bool has_name = false;
  if (first) {
    const std::string name = read_name(p, &has_name);
    *name_out = name;
    if (!stackdrv_plain_name(name, StackdrvNameRule::kVisible)) return OBX_RSP_BAD_REQUEST;
    const std::string path = session_dir(s) + "/" + name;
    // A delete is answered at once and opens no file, so the session is still idle afterwards and
    // the next PUT packet counts as a first one.
    if (param.put.type == OBX_PT_DELETE) return unlink(path.c_str()) == 0 ? OBX_RSP_OK : OBX_RSP_NOT_FOUND;
    if (!s.put.open(session_dir(s), name)) return kRspInternalError;
  }
  const uint8_t* body = nullptr;
  uint16_t len = 0;
  bool end = false;
  // A packet without a body header is accepted. A first packet that is also final and has no body
  // therefore creates an empty file. If a write fails, the part file is dropped, so the session is
  // idle again.
  if (OBX_ReadBodyHdr(p, &body, &len, &end) && !s.put.write(body, len)) {
    s.put.drop();
    return kRspInternalError;
  }
  (void)h;
  // The request's final flag decides when the object is complete; the end-of-body mark read above
  // is not used for that.
  if (!param.put.final) return OBX_RSP_CONTINUE;
  return s.put.finish() ? OBX_RSP_OK : kRspInternalError;
}

// The next GET response packet; its code in *code.
obx_pkt* sr_get(obx_handle h, Session& s, obx_pkt* p_req, uint8_t* code, std::string* name_out) {
  // The file stays open between requests, so follow-up requests continue it and need no name. A
  // failed open leaves the session idle, and the next request must name an object again.
  if (!s.get.f) {
    bool has_name = false;
    const std::string name = read_name(p_req, &has_name);
    *name_out = name;
    if (!stackdrv_plain_name(name, StackdrvNameRule::kVisible)) {
      *code = OBX_RSP_BAD_REQUEST;
      return nullptr;
    }
    if (!s.get.open(session_dir(s) + "/" + name)) {
      *code = OBX_RSP_NOT_FOUND;
      return nullptr;
    }
  }
  obx_pkt* p = OBX_HdrInit(h, 0);
  if (!p) {
    s.get.close();
    *code = kRspInternalError;
    return nullptr;
  }
  // sent is 0 before the first fill, which puts the length in the first response. It has to be
  // added before fill, because the body takes whatever room is left.
  if (s.get.sent == 0) OBX_AddLengthHdr(p, uint32_t(s.get.size));
  bool ok = false;
  const bool end = s.get.fill(p, &ok);
  if (!ok) {
    GKI_freebuf(p);
    s.get.close();
    *code = kRspInternalError;
    return nullptr;
  }
  // Closing at the end makes the next GET request start a new object. The callback still reads
  // s.get.sent afterwards for its event line.
  if (end) s.get.close();
  *code = end ? OBX_RSP_OK : OBX_RSP_CONTINUE;
  return p;
}

uint8_t sr_setpath(Session& s, uint8_t flags, const obx_pkt* p, std::string* name_out) {
  bool has_name = false;
  const std::string name = read_name(p, &has_name);
  *name_out = name;
  // Changes are made on a copy and stored only at the end, so a refused SETPATH leaves the session
  // in the folder it was in.
  std::string cwd = s.cwd;
  if (flags & kSetPathBackup) {
    if (cwd.empty()) return OBX_RSP_NOT_FOUND;
    const size_t slash = cwd.rfind('/');
    // From "a/b" this gives "a"; from "a", which has no slash, it gives the top. Going up from the
    // top itself was already refused, so the path cannot climb above kRoot.
    cwd = slash == std::string::npos ? "" : cwd.substr(0, slash);
  } else if (name.empty()) {
    s.cwd.clear();  // an empty or absent name: back to the top
    return OBX_RSP_OK;
  }
  // Reached with an empty name only after a plain step up. With both a backup flag and a name the
  // two steps combine: from "a/b" with name "c" the result is "a/c".
  if (!name.empty()) {
    if (!stackdrv_plain_name(name, StackdrvNameRule::kVisible)) return OBX_RSP_BAD_REQUEST;
    const std::string next = cwd.empty() ? name : cwd + "/" + name;
    const std::string path = std::string(kRoot) + "/" + next;
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
      // A missing folder is created unless the peer asked for that not to happen. mkdir makes a
      // single level, which is enough because the name is one path component.
      if (flags & kSetPathNoCreate) return OBX_RSP_NOT_FOUND;
      if (mkdir(path.c_str(), 0700) != 0) return kRspInternalError;
    } else if (!S_ISDIR(st.st_mode)) {
      return OBX_RSP_NOT_FOUND;
    }
    cwd = next;
  }
  s.cwd = cwd;
  return OBX_RSP_OK;
}

void sr_cback(obx_handle h, obx_api_evt event, obx_evt_param param, obx_pkt* p) {
  // The first event from an unknown handle claims a slot here, whatever the event is. srv, by
  // contrast, may be null and is used only for the password.
  Session& s = session_of(h);
  Server* srv = server_of(h);
  std::string name;
  switch (event) {
    case OBX_CONNECT_REQ_EVT: {
      // The slot may still hold a folder or a cut transfer from the handle's previous connection;
      // clearing it first lets the new one start at the top.
      end_session(s);
      StackdrvEvent("obx-sr-connect").num("handle", h).addr("peer", param.conn.peer_addr).num("mtu", param.conn.mtu).emit();
      free_pkt(p);
      const uint8_t rc = OBX_ConnectRsp(h, OBX_RSP_OK, nullptr);
      if (rc != OBX_SUCCESS) stackdrv_error("obx-sr-connect", rc);
      return;
    }
    case OBX_PASSWORD_EVT: {
      StackdrvEvent("obx-sr-password").num("handle", h).emit();
      free_pkt(p);
      // A server started without a password, or one no longer in the table, still answers, with a
      // zero-length password, so the engine gets a reply to its request.
      const std::string pw = srv ? srv->password : "";
      const uint8_t rc = OBX_Password(h, reinterpret_cast<const uint8_t*>(pw.data()), uint8_t(pw.size()), nullptr, 0);
      if (rc != OBX_SUCCESS) stackdrv_error("obx-sr-password", rc);
      return;
    }
    case OBX_PUT_REQ_EVT: {
      const uint8_t code = sr_put(h, s, param, p, &name);
      StackdrvEvent ev("obx-sr-put");
      ev.num("handle", h);
      if (!name.empty()) ev.text("name", name);
      ev.num("final", param.put.final).num("type", param.put.type).num("bytes", s.put.bytes).code8("rsp", code).emit();
      // Freed only now because sr_put reads the name and body out of this packet. The cases that
      // return free it themselves; those that break leave it to the call at the end, so it is
      // freed exactly once.
      free_pkt(p);
      OBX_PutRsp(h, code, nullptr);
      return;
    }
    case OBX_GET_REQ_EVT: {
      uint8_t code = 0;
      obx_pkt* rsp = sr_get(h, s, p, &code, &name);
      StackdrvEvent ev("obx-sr-get");
      ev.num("handle", h);
      if (!name.empty()) ev.text("name", name);
      ev.num("sent", s.get.sent).code8("rsp", code).emit();
      free_pkt(p);
      // rsp is a separate packet built by sr_get and handed to the engine here; it is null when
      // the code is an error.
      OBX_GetRsp(h, code, rsp);
      return;
    }
    case OBX_SETPATH_REQ_EVT: {
      const uint8_t code = sr_setpath(s, param.sp.flags, p, &name);
      StackdrvEvent("obx-sr-setpath")
          .num("handle", h)
          .code8("flags", param.sp.flags)
          .text("name", name)
          .text("folder", s.cwd)
          .code8("rsp", code)
          .emit();
      free_pkt(p);
      OBX_SetPathRsp(h, code, nullptr);
      return;
    }
    case OBX_ABORT_REQ_EVT: {
      // Has to be read before the two calls below, which clear both pointers. It tells a real
      // interruption from an ABORT that found nothing running.
      const bool cut = s.put.f || s.get.f;
      s.put.drop();
      s.get.close();
      StackdrvEvent("obx-sr-abort").num("handle", h).num("cut", cut).emit();
      free_pkt(p);
      OBX_AbortRsp(h, OBX_RSP_OK, nullptr);
      return;
    }
    case OBX_DISCONNECT_REQ_EVT:
      end_session(s);
      StackdrvEvent("obx-sr-disconnect").num("handle", h).emit();
      free_pkt(p);
      OBX_DisconnectRsp(h, OBX_RSP_OK, nullptr);
      return;
    case OBX_CLOSE_IND_EVT:
      end_session(s);
      StackdrvEvent("obx-sr-close").num("handle", h).emit();
      break;
    case OBX_TIMEOUT_EVT:
      StackdrvEvent("obx-sr-timeout").num("handle", h).emit();
      break;
    default:
      StackdrvEvent("obx-sr-event").num("handle", h).num("event", event).emit();
      break;
  }
  free_pkt(p);
}

// obx-server SCN TARGET|-|any AUTH [PASSWORD|-] [MTU]
void verb_server(const StackdrvArgs& a) {
  uint32_t scn = 0, auth = 0, mtu = OBX_MAX_MTU;
  // Channel 0 is accepted here, while verb_connect starts at 1.
  if (!a.number(0, 1, 30, &scn) || !a.number(2, 0, 1, &auth)) return;
  obx_target target{};
  bool has_target = false;
  if (a.at(1) == "any") {
    has_target = true;  // length 0: any target
  } else if (a.at(1) != "-") {
    std::vector<uint8_t> t;
    if (!a.hex(1, OBX_MAX_TARGET_LEN, &t)) return;
    if (t.empty()) return (void)a.fail(2, "target");
    has_target = true;
    target.len = uint16_t(t.size());
    std::copy(t.begin(), t.end(), target.target);
  }
  std::string password;
  if (a.count() > 3 && a.at(3) != "-") password = a.at(3);
  if (password.size() > kMaxPassword) return (void)a.fail(4, "password");
  if (a.count() > 4 && !a.number(4, 0, 0xFFFF, &mtu)) return;
  Server* slot = nullptr;
  // The loop does not stop early; the inner test keeps the first free slot found. Looking before
  // the engine is called means a full table never leaves a running server without an entry.
  for (Server& s : servers)
    if (!s.handle) slot = slot ? slot : &s;
  if (!slot) return stackdrv_error(a.verb(), "no-slot");
  // Each channel gets its own service id, 60 plus the channel number, so channel 5 uses 65 and the
  // highest, 30, uses 90. This comes before the server starts, so the registration is in place
  // when a client connects.
  if (!GOEP_SetSecurityLevel(false, "stack driver obex", uint8_t(kDriverServiceIdBase + scn), 0, uint8_t(scn)))
    return stackdrv_error(a.verb(), "security");
  obx_sr_start_rec rec{};
  // A null target and a target of length 0 are different requests: "-" passes null, "any" passes
  // the empty record, and hex digits pass the bytes themselves.
  rec.p_target = has_target ? &target : nullptr;
  rec.p_cback = sr_cback;
  rec.mtu = uint16_t(mtu);
  rec.scn = uint8_t(scn);
  rec.authenticate = uint8_t(auth);
  rec.max_sessions = 1;
  obx_handle h = 0;
  const uint8_t rc = OBX_StartServer(&rec, &h);
  if (rc != OBX_SUCCESS) return stackdrv_error(a.verb(), rc);
  slot->handle = h;
  slot->password = password;
  StackdrvEvent("obx-server").num("handle", h).num("scn", scn).num("auth", auth).emit();
}

// Refuses 0, which marks a free slot in the tables.
bool handle_arg(const StackdrvArgs& a, size_t i, obx_handle* h) { return a.number(i, 1, 0xFFFF, h); }

void verb_server_stop(const StackdrvArgs& a) {
  obx_handle h = 0;
  if (!handle_arg(a, 0, &h)) return;
  const uint8_t rc = OBX_StopServer(h);
  if (rc != OBX_SUCCESS) return stackdrv_error(a.verb(), rc);
  // The tables are touched only after the engine has agreed to stop, so a failed stop leaves the
  // server and its sessions usable. Sessions are matched by the low byte of their handle, as in
  // server_of.
  for (Server& s : servers)
    if (s.handle == h) s = Server{};
  for (Session& s : sessions)
    if (s.handle && (s.handle & 0xFF) == h) {
      end_session(s);
      s.handle = 0;
    }
  StackdrvEvent("obx-server-stop").num("handle", h).emit();
}

// The server closes a session's connection: a response to a DISCONNECT
// that was never asked for ends the session in any connected state.
void verb_sr_disconnect(const StackdrvArgs& a) {
  obx_handle h = 0;
  if (!handle_arg(a, 0, &h)) return;
  // The local session is not cleaned up here; that happens in sr_cback when the close event
  // arrives.
  const uint8_t rc = OBX_DisconnectRsp(h, OBX_RSP_SERVICE_UNAVL, nullptr);
  if (rc != OBX_SUCCESS) return stackdrv_error(a.verb(), rc);
  StackdrvEvent("obx-sr-disconnecting").num("handle", h).emit();
}

// ---------------------------------------------------------------------------
// Client

struct Client {
  obx_handle handle = 0;  // 0: free
  std::string password;
  bool auth_server = false;
  int challenges = 0;  // challenges answered in this connection attempt
  Outgoing put;
  // put_packets counts from 1 with the packet verb_put sends; a hold_after of 0 means no hold.
  uint32_t put_packets = 0, hold_after = 0;
  bool held = false;
  Incoming get;
};
std::array<Client, kMaxClients> clients;

Client* client_of(obx_handle h) {
  for (Client& c : clients)
    if (c.handle && c.handle == h) return &c;
  return nullptr;
}

// A PUT only needs its source closed, while a GET also loses its part file, so an interrupted
// download leaves nothing under the final name.
void end_client_ops(Client& c) {
  c.put.close();
  c.get.drop();
  c.held = false;
}

// Sends the next PUT packet of the object; false when it could not.
bool send_put_packet(Client& c) {
  obx_pkt* p = OBX_HdrInit(c.handle, 0);
  if (!p) return false;
  bool ok = false;
  const bool end = c.put.fill(p, &ok);
  if (!ok) {
    GKI_freebuf(p);
    return false;
  }
  ++c.put_packets;
  // Once passed to OBX_PutReq the packet is not freed here, whatever the result. Only a packet
  // that could not be filled is released above.
  return OBX_PutReq(c.handle, end, p) == OBX_SUCCESS;
}

void cl_cback(obx_handle h, obx_api_evt event, uint8_t rsp, obx_evt_param param, obx_pkt* p) {
  Client* c = client_of(h);
  switch (event) {
    case OBX_PASSWORD_EVT: {
      StackdrvEvent("obx-cl-password").num("handle", h).emit();
      // A second challenge in one attempt means the answer was refused.
      if (!c || c->password.empty() || c->challenges > 0) {
        StackdrvEvent("obx-cl-connect").num("handle", h).code8("rsp", OBX_RSP_UNAUTHORIZED).emit();
        OBX_DisconnectReq(h, nullptr);
        break;
      }
      // Counted before answering, so the next challenge is recognised as a repeat. The connect
      // response sets the count back to 0.
      ++c->challenges;
      const uint8_t rc = OBX_AuthResponse(h, reinterpret_cast<const uint8_t*>(c->password.data()),
                                          uint8_t(c->password.size()), nullptr, 0, c->auth_server);
      if (rc != OBX_SUCCESS) stackdrv_error("obx-cl-password", rc);
      break;
    }
    case OBX_CONNECT_RSP_EVT:
      if (c) c->challenges = 0;
      StackdrvEvent("obx-cl-connect").num("handle", h).code8("rsp", rsp).num("mtu", param.conn.mtu).emit();
      break;
    case OBX_PUT_RSP_EVT: {
      if (!c) break;
      StackdrvEvent ev("obx-cl-put");
      ev.num("handle", h).code8("rsp", rsp).num("sent", c->put.sent).num("packets", c->put_packets);
      if (rsp == OBX_RSP_CONTINUE && c->put.f) {
        // With HOLD_AFTER 2, verb_put sends packet 1; the first CONTINUE finds 1 >= 2 false and
        // sends packet 2; the second finds 2 >= 2 and sends nothing more. The file stays open, so
        // the client counts as busy until an abort or close. An object that fits in two packets
        // gets its final answer first and is never held.
        if (c->hold_after && c->put_packets >= c->hold_after) {
          c->held = true;
          ev.num("held", 1).emit();
          break;
        }
        ev.emit();
        if (!send_put_packet(*c)) {
          c->put.close();
          stackdrv_error("obx-put", "failed");
        }
        break;
      }
      // Any answer other than CONTINUE ends the transfer, success and refusal alike. sent survives
      // the close.
      c->put.close();
      ev.emit();
      break;
    }
    case OBX_GET_RSP_EVT: {
      if (!c) break;
      const uint8_t* body = nullptr;
      uint16_t len = 0;
      bool end = false;
      bool ok = true;
      // A response without a body leaves ok true. A body that arrives with no file open makes
      // write fail, so it ends in the drop below.
      if (p && OBX_ReadBodyHdr(p, &body, &len, &end)) ok = c->get.write(body, len);
      if (rsp == OBX_RSP_CONTINUE && ok && c->get.f) {
        StackdrvEvent("obx-cl-get").num("handle", h).code8("rsp", rsp).num("got", c->get.bytes).emit();
        // Follow-up requests carry no packet: the name went out with the first one, and the server
        // goes on from its open file.
        if (OBX_GetReq(h, true, nullptr) != OBX_SUCCESS) {
          c->get.drop();
          stackdrv_error("obx-get", "failed");
        }
        break;
      }
      const uint64_t got = c->get.bytes;
      if (rsp == OBX_RSP_OK && ok) {
        // The object appears under its final name only here, after an OK with all writes good. Any
        // other ending removes the part file, and saved is then 0.
        ok = c->get.finish();
      } else {
        c->get.drop();
      }
      StackdrvEvent("obx-cl-get").num("handle", h).code8("rsp", rsp).num("got", got).num("saved", ok && rsp == OBX_RSP_OK).emit();
      break;
    }
    case OBX_SETPATH_RSP_EVT:
      StackdrvEvent("obx-cl-setpath").num("handle", h).code8("rsp", rsp).emit();
      break;
    case OBX_ABORT_RSP_EVT:
      // Files are released on the response rather than in verb_abort, and whatever the response
      // code is.
      if (c) end_client_ops(*c);
      StackdrvEvent("obx-cl-abort").num("handle", h).code8("rsp", rsp).emit();
      break;
    case OBX_DISCONNECT_RSP_EVT:
      // The slot stays in use after this, because the handle is given up only by the close event.
      StackdrvEvent("obx-cl-disconnect").num("handle", h).code8("rsp", rsp).emit();
      break;
    case OBX_CLOSE_IND_EVT:
      // The engine has freed the client: its handle is no longer valid.
      if (c) {
        end_client_ops(*c);
        *c = Client{};
      }
      StackdrvEvent("obx-cl-close").num("handle", h).emit();
      break;
    case OBX_TIMEOUT_EVT:
      StackdrvEvent("obx-cl-timeout").num("handle", h).emit();
      break;
    default:
      StackdrvEvent("obx-cl-event").num("handle", h).num("event", event).code8("rsp", rsp).emit();
      break;
  }
  free_pkt(p);
}

// obx-connect ADDR SCN TARGET|- [PASSWORD|-] [AUTHSERVER] [MTU]
void verb_connect(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint32_t scn = 0, auth_server = 0, mtu = OBX_MAX_MTU;
  if (!a.addr(0, bda) || !a.number(1, 1, 30, &scn)) return;
  std::vector<uint8_t> target;
  if (a.at(2) != "-" && !a.hex(2, OBX_MAX_TARGET_LEN, &target)) return;
  std::string password;
  if (a.count() > 3 && a.at(3) != "-") password = a.at(3);
  if (password.size() > kMaxPassword) return (void)a.fail(4, "password");
  if (a.count() > 4 && !a.number(4, 0, 1, &auth_server)) return;
  if (a.count() > 5 && !a.number(5, 0, 0xFFFF, &mtu)) return;
  Client* slot = nullptr;
  for (Client& c : clients)
    if (!c.handle) slot = slot ? slot : &c;
  if (!slot) return stackdrv_error(a.verb(), "no-slot");
  if (!GOEP_SetSecurityLevel(true, "stack driver obex", uint8_t(kDriverServiceIdBase + scn), 0, uint8_t(scn)))
    return stackdrv_error(a.verb(), "security");
  // Built for handle 0 because the connection has no handle yet; the engine supplies one through h
  // below.
  obx_pkt* p = OBX_HdrInit(0, 0);
  if (!p) return stackdrv_error(a.verb(), "no-buffer");
  if (!target.empty() && !OBX_AddTargetHdr(p, target.data(), uint16_t(target.size()))) {
    GKI_freebuf(p);
    return stackdrv_error(a.verb(), "target");
  }
  obx_handle h = 0;
  // The slot is written only after this succeeds, so a refused request leaves it free.
  const uint8_t rc = OBX_ConnectReq(bda, uint8_t(scn), uint16_t(mtu), cl_cback, &h, p);
  if (rc != OBX_SUCCESS) return stackdrv_error(a.verb(), rc);
  *slot = Client{};
  slot->handle = h;
  slot->password = password;
  slot->auth_server = auth_server != 0;
  StackdrvEvent("obx-connect").num("handle", h).num("scn", scn).emit();
}

// Prints its own error for an unknown handle, so callers just return on null.
Client* client_arg(const StackdrvArgs& a) {
  obx_handle h = 0;
  if (!handle_arg(a, 0, &h)) return nullptr;
  Client* c = client_of(h);
  if (!c) stackdrv_error(a.verb(), uint64_t(OBX_BAD_HANDLE));
  return c;
}

// obx-put HANDLE NAME [HOLD_AFTER]: the file NAME of the card directory as
// the object NAME; with HOLD_AFTER the transfer stops after that many
// packets (for an ABORT).
void verb_put(const StackdrvArgs& a) {
  Client* c = client_arg(a);
  uint32_t hold = 0;
  if (!c || !a.file_name(1, StackdrvNameRule::kVisible)) return;
  if (a.count() > 2 && !a.number(2, 1, 0xFFFFFFFF, &hold)) return;
  // A client runs one transfer at a time in either direction. A held PUT counts too, since its
  // file is still open.
  if (c->put.f || c->get.f) return stackdrv_error(a.verb(), "busy");
  const std::string& name = a.at(1);
  if (!c->put.open(std::string(kRoot) + "/" + name)) return stackdrv_error(a.verb(), "no-file");
  c->put_packets = 0;
  c->hold_after = hold;
  c->held = false;
  obx_pkt* p = OBX_HdrInit(c->handle, 0);
  // Name and length go in before the body, which fills the remaining room. The && chain stops at
  // the first failure, and fill is then skipped.
  bool ok = p && OBX_AddUtf8NameHdr(p, name.c_str()) && OBX_AddLengthHdr(p, uint32_t(c->put.size));
  bool end = false;
  if (ok) end = c->put.fill(p, &ok);
  if (!ok) {
    free_pkt(p);
    c->put.close();
    return stackdrv_error(a.verb(), "no-buffer");
  }
  ++c->put_packets;
  StackdrvEvent("obx-put").num("handle", c->handle).text("name", name).num("size", c->put.size).emit();
  const uint8_t rc = OBX_PutReq(c->handle, end, p);
  if (rc != OBX_SUCCESS) {
    c->put.close();
    stackdrv_error(a.verb(), rc);
  }
}

// obx-get HANDLE NAME OUTNAME: the object NAME into the file OUTNAME of the
// card directory.
void verb_get(const StackdrvArgs& a) {
  Client* c = client_arg(a);
  if (!c || !a.file_name(1, StackdrvNameRule::kVisible) || !a.file_name(2, StackdrvNameRule::kVisible)) return;
  if (c->put.f || c->get.f) return stackdrv_error(a.verb(), "busy");
  // The output file is opened before anything is sent, so a local failure never leaves a GET
  // running at the server.
  if (!c->get.open(kRoot, a.at(2))) return stackdrv_error(a.verb(), "no-file");
  obx_pkt* p = OBX_HdrInit(c->handle, 0);
  if (!p || !OBX_AddUtf8NameHdr(p, a.at(1).c_str())) {
    free_pkt(p);
    c->get.drop();
    return stackdrv_error(a.verb(), "no-buffer");
  }
  StackdrvEvent("obx-get").num("handle", c->handle).text("name", a.at(1)).emit();
  const uint8_t rc = OBX_GetReq(c->handle, true, p);
  if (rc != OBX_SUCCESS) {
    c->get.drop();
    stackdrv_error(a.verb(), rc);
  }
}

// obx-setpath HANDLE FLAGS [NAME]
void verb_setpath(const StackdrvArgs& a) {
  Client* c = client_arg(a);
  uint32_t flags = 0;
  if (!c || !a.number(1, 0, 3, &flags)) return;
  obx_pkt* p = nullptr;
  if (a.count() > 2) {
    if (!a.file_name(2, StackdrvNameRule::kVisible)) return;
    // Without a NAME no packet is built and p stays null; this driver's own server takes a missing
    // name without the backup flag as a return to the top folder.
    p = OBX_HdrInit(c->handle, 0);
    if (!p || !OBX_AddUtf8NameHdr(p, a.at(2).c_str())) {
      free_pkt(p);
      return stackdrv_error(a.verb(), "no-buffer");
    }
  }
  const uint8_t rc = OBX_SetPathReq(c->handle, uint8_t(flags), p);
  if (rc != OBX_SUCCESS) return stackdrv_error(a.verb(), rc);
  StackdrvEvent("obx-setpath").num("handle", c->handle).code8("flags", uint8_t(flags)).emit();
}

void verb_abort(const StackdrvArgs& a) {
  Client* c = client_arg(a);
  if (!c) return;
  const uint8_t rc = OBX_AbortReq(c->handle, nullptr);
  if (rc != OBX_SUCCESS) return stackdrv_error(a.verb(), rc);
  StackdrvEvent("obx-abort").num("handle", c->handle).emit();
}

void verb_disconnect(const StackdrvArgs& a) {
  Client* c = client_arg(a);
  if (!c) return;
  // Copied first so that the event does not depend on the slot, which the close event resets.
  const obx_handle h = c->handle;
  const uint8_t rc = OBX_DisconnectReq(h, nullptr);
  if (rc != OBX_SUCCESS) return stackdrv_error(a.verb(), rc);
  StackdrvEvent("obx-disconnect").num("handle", h).emit();
}

constexpr StackdrvRun kStack = StackdrvRun::kStackTask;

// The two numbers are the least and most arguments. Handlers check a.count() only for optional
// ones, so the minimum has to cover each argument they read without asking.
const StackdrvVerb obex_verbs[] = {
    {"obx-server", "SCN TARGET|-|any AUTH [PASSWORD|-] [MTU]",
     "an OBEX server on channel SCN keeping objects in /mnt/sdcard; AUTH 1 challenges clients; PASSWORD "
     "answers challenges either way",
     "obx-server handle=N scn=N auth=N; obx-sr-connect handle=N peer=ADDR mtu=N; obx-sr-password handle=N; "
     "obx-sr-put|get|setpath|abort|disconnect|close|timeout handle=N ...",
     3, 5, kStack, verb_server},
    {"obx-server-stop", "HANDLE", "stops the server (answers and removes every session)",
     "obx-server-stop handle=N", 1, 1, kStack, verb_server_stop},
    {"obx-sr-disconnect", "SHANDLE", "the server ends a session's connection",
     "obx-sr-disconnecting handle=N; obx-sr-close handle=N", 1, 1, kStack, verb_sr_disconnect},
    {"obx-connect", "ADDR SCN TARGET|- [PASSWORD|-] [AUTHSERVER] [MTU]",
     "connects to the peer's OBEX server; PASSWORD answers its challenge, AUTHSERVER 1 challenges it too",
     "obx-connect handle=N scn=N; obx-cl-password handle=N; obx-cl-connect handle=N rsp=0xNN [mtu=N]", 3, 6,
     kStack, verb_connect},
    {"obx-put", "HANDLE NAME [HOLD_AFTER]",
     "PUTs the file NAME of /mnt/sdcard as object NAME (stopping after HOLD_AFTER packets)",
     "obx-put handle=N name=\"...\" size=N; obx-cl-put handle=N rsp=0xNN sent=N packets=N [held=1]", 2, 3, kStack,
     verb_put},
    {"obx-get", "HANDLE NAME OUTNAME", "GETs object NAME into the file OUTNAME of /mnt/sdcard",
     "obx-get handle=N name=\"...\"; obx-cl-get handle=N rsp=0xNN got=N [saved=0|1]", 3, 3, kStack, verb_get},
    {"obx-setpath", "HANDLE FLAGS [NAME]", "SETPATH (flags 1 back up, 2 do not create)",
     "obx-setpath handle=N flags=0xNN; obx-cl-setpath handle=N rsp=0xNN", 2, 3, kStack, verb_setpath},
    {"obx-abort", "HANDLE", "ABORTs the operation running", "obx-abort handle=N; obx-cl-abort handle=N rsp=0xNN",
     1, 1, kStack, verb_abort},
    {"obx-disconnect", "HANDLE", "DISCONNECTs (the transport closes afterwards)",
     "obx-disconnect handle=N; obx-cl-disconnect handle=N rsp=0xNN; obx-cl-close handle=N", 1, 1, kStack,
     verb_disconnect},
};

}  // namespace

const StackdrvVerbTable stackdrv_obex_verbs = stackdrv_table("OBEX", obex_verbs);
