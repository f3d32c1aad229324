// Imaging verbs of the stack driver: the imaging engine's responder (an
// image push and pull target that stores pushed images in the phone's card
// directory, answers capabilities, listings, properties, images and
// thumbnails from what it stored) and its initiator (connects to a
// responder's service, GETs capabilities, listings, properties, images and
// thumbnails into files, PUTs an image with its descriptor, aborts). Each
// engine callback is printed as one event line.
//
// File names from a command are plain names (letters, digits, '.', '_',
// '-', not starting with '.'); the responder names its files by image
// handle. Every file stays inside the card directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stack/bip/bip_api.h"
#include "stack/goep/goep_api.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

// Lets commands play both ends of an imaging session and prints what happens. A verb fills a
// request record and hands it to the imaging engine; the outcome comes back through rsp_cback,
// ini_cback, ref_cback or refc_cback, which print it and, on the serving side, also send the
// answer. File data moves through the fs_ functions, which the start and connect verbs register
// with set_fs before they call the engine. The responder's events share g_receiving, g_new_handle
// and g_stored: a put request picks handle and path, and the written event turns them into an
// entry that later gets look up.
constexpr const char* kRoot = "/mnt/sdcard";
constexpr StackdrvRun kStack = StackdrvRun::kStackTask;

// ---- file call-outs (answered by posting the call-in) ----

// bip-read-fail: the first file read that goes past this many bytes of the
// file being sent fails (once), as a card that goes bad in mid-transfer.
long g_read_fail_at = -1;
uint32_t g_read_total = 0;

// Opens the file and reports through GOEP_OpenRsp before returning, passing evt on unchanged so
// the reply carries the event code the request came with. The size is taken from fstat after the
// open, so a file just truncated reports 0.
void fs_open(const char* path, uint16_t oflags, uint16_t, uint16_t evt, uint8_t) {
  // Flags of 0 mean a plain read, the start of a file to be sent, so the count behind
  // g_read_fail_at begins again here; an open for writing leaves it alone.
  if (oflags == 0) g_read_total = 0;
  int flags = O_RDONLY;
  // The request's flag bits are translated one by one to the host's O_ values, because the numbers
  // need not agree. For example 0x1101 becomes O_WRONLY, O_CREAT and O_TRUNC, and 0 stays
  // O_RDONLY.
  if (oflags & 0x0001) flags = O_WRONLY;
  if (oflags & 0x0100) flags |= O_CREAT;
  if (oflags & 0x1000) flags |= O_TRUNC;
  const int fd = ::open(path, flags | O_CLOEXEC, 0644);
  struct stat st {};
  uint32_t size = 0;
  if (fd >= 0 && fstat(fd, &st) == 0) size = static_cast<uint32_t>(st.st_size);
  GOEP_OpenRsp(fd >= 0 ? static_cast<uint32_t>(fd) : 0, fd >= 0 ? 0 : 1, size, evt);
}
void fs_close(int32_t fd, uint8_t) { ::close(fd); }
// Fills the buffer by repeated reads, since one read may return less than asked, and answers once
// with the total. Status 4 goes with a short count at the end of the file: 1000 bytes read in
// pieces of 400 give 400 with 0, 400 with 0, then 200 with 4.
void fs_read(int32_t fd, uint8_t* p, uint16_t size, uint16_t evt, uint8_t) {
  // The test for a negative limit must come first, as the cast would turn -1 into a huge number.
  // With a limit of 1000 and pieces of 400, the totals 400 and 800 pass and the third read fails
  // because 1200 is past 1000.
  if (g_read_fail_at >= 0 && g_read_total + size > static_cast<uint32_t>(g_read_fail_at)) {
    g_read_fail_at = -1;
    GOEP_ReadRsp(static_cast<uint32_t>(fd), 1, 0, evt);
    return;
  }
  g_read_total += size;
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, p + got, size - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  GOEP_ReadRsp(static_cast<uint32_t>(fd), got < size ? 4 : 0, static_cast<uint16_t>(got), evt);
}
// Writes in a loop because write may accept only part of the buffer. Success is reported only when
// the whole piece went out; a full card ends the loop early and gives status 1.
void fs_write(int32_t fd, const uint8_t* p, uint16_t size, uint16_t evt, uint8_t) {
  size_t put = 0;
  while (put < size) {
    const ssize_t n = ::write(fd, p + put, size - put);
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  GOEP_WriteRsp(static_cast<uint32_t>(fd), put == size ? 0 : 1, evt);
}
void fs_seek(int32_t fd, int32_t off, int16_t, uint8_t) { ::lseek(fd, off, SEEK_SET); }

void set_fs() { BIP_SetFsCbacks(fs_open, fs_close, fs_read, fs_write, fs_seek); }

// ---- responder ----

struct Stored {
  char handle[BIP_IMG_HDL_SIZE];
  std::string path;
  uint32_t size;
};
// Grows only, in order of arrival, and lives in memory: files left in the card directory by an
// earlier run are not in it. Its length also provides the next handle number, so removing an entry
// would let a handle be given out twice.
std::vector<Stored> g_stored;
// Empty when nothing is being received. The abort event deletes the file named here, so it has to
// be cleared as soon as the object is complete.
std::string g_receiving;  // path of the image being received
bool g_printing = false;  // the object being received is a print job's DPOF file
uint8_t g_print_service_id[BIP_SERVICE_ID_SIZE];  // of the last print job
char g_new_handle[BIP_IMG_HDL_SIZE];
// bip-status-answer: the code the responder's user answers a status request
// with (0: the engine answers from the secondary connection's state).
uint8_t g_status_answer = 0;

// Returns a pointer into g_stored, valid only until the next push_back, or null for an unknown
// handle. Callers use it at once and do not keep it.
const Stored* find_stored(const char* h) {
  for (const Stored& s : g_stored)
    if (std::strcmp(s.handle, h) == 0) return &s;
  return nullptr;
}

uint32_t file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0;
}

// Answers an image or thumbnail request with a file name rather than data. A known handle gets
// 0x20 and the stored path; an unknown one gets 0x44 and a name left empty by the zero
// initialisation.
void file_answer(uint8_t op, const char* handle) {
  bip_file_answer a{};
  const Stored* s = find_stored(handle);
  a.rsp_code = s ? 0x20 : 0x44;
  if (s) std::snprintf(a.local_name, sizeof(a.local_name), "%s", s->path.c_str());
  BIP_GetResponse(BIP_HDL_RESPONDER, op, &a);
}

// Casts p by the event number to an address, a text, a handle or a request record, so a wrong case
// label would misread memory. Each get or put request case ends by sending one response, also when
// the handle is unknown.
void rsp_cback(uint8_t evt, void* p, uint8_t status) {
  switch (evt) {
    case 0:
      StackdrvEvent("bip-responder").num("status", status).emit();
      break;
    case 1:
      StackdrvEvent("bip-rsp-connect").addr("peer", static_cast<uint8_t*>(p)).num("service", BIP_CheckService(7)).emit();
      break;
    case 3:
      StackdrvEvent("bip-rsp-error").text("what", p ? static_cast<const char*>(p) : "").num("status", status).emit();
      break;
    case 4:
      StackdrvEvent("bip-rsp-close").emit();
      break;
    case 6:
      if (!g_receiving.empty()) unlink(g_receiving.c_str());
      g_receiving.clear();
      StackdrvEvent("bip-rsp-abort").emit();
      break;
    case 7:
      StackdrvEvent("bip-rsp-get-done").emit();
      break;
    case 8: {  // GetCapabilities
      StackdrvEvent("bip-rsp-get").word("op", "capabilities").emit();
      // The capabilities record points at the local fmt, so the response has to be sent while both
      // are alive, inside this block.
      bip_img_caps c{};
      bip_img_desc fmt{};
      std::strcpy(fmt.encoding, "JPEG");
      fmt.width = 1280;
      fmt.height = 960;
      c.preferred = fmt;
      c.elem_flags = 0x1;
      c.p_img_fmts = &fmt;
      c.num_img_fmts = 1;
      BIP_GetResponse(BIP_HDL_RESPONDER, BIP_OP_GET_CAPS, &c);
      break;
    }
    case 9: {  // GetImagesList
      StackdrvEvent("bip-rsp-get").word("op", "listing").emit();
      // One entry for each stored image, with only the handle filled in and the rest zero. The
      // answer points into this vector, which must therefore outlive the BIP_GetResponse call.
      std::vector<bip_list_entry> e(g_stored.size());
      for (size_t i = 0; i < g_stored.size(); ++i) {
        std::memset(&e[i], 0, sizeof(e[i]));
        std::memcpy(e[i].handle, g_stored[i].handle, BIP_IMG_HDL_SIZE);
      }
      bip_list_answer a{};
      a.num_entries = static_cast<uint16_t>(e.size());
      a.p_entries = e.empty() ? nullptr : e.data();
      BIP_GetResponse(BIP_HDL_RESPONDER, BIP_OP_GET_LIST, &a);
      break;
    }
    case 10: {  // GetImageProperties
      const char* h = static_cast<const char*>(p);
      StackdrvEvent("bip-rsp-get").word("op", "properties").text("handle", h).emit();
      bip_props_answer a{};
      const Stored* s = find_stored(h);
      a.rsp_code = s ? 0x20 : 0x44;
      if (s) {
        std::memcpy(a.props.handle, s->handle, BIP_IMG_HDL_SIZE);
        std::strcpy(a.props.native.encoding, "JPEG");
        a.props.native.width = 1280;
        a.props.native.height = 960;
        a.props.native.size = s->size;
      }
      BIP_GetResponse(BIP_HDL_RESPONDER, BIP_OP_GET_PROPS, &a);
      break;
    }
    case 11:
    case 12: {  // GetImage, GetLinkedThumbnail (the stored image serves as its thumbnail)
      const char* h = static_cast<const char*>(p);
      StackdrvEvent("bip-rsp-get").word("op", evt == 11 ? "image" : "thumbnail").text("handle", h).emit();
      file_answer(evt == 11 ? BIP_OP_GET_IMG : BIP_OP_GET_THM, h);
      break;
    }
    case 14: {  // the pushed object is written
      // A finished object is either a print job's file or a pushed image, and only g_printing
      // tells them apart; the StartPrint case sets it when it hands out the path.
      if (g_printing) {
        // The print job's DPOF file: taken, the job is accepted.
        g_printing = false;
        StackdrvEvent("bip-rsp-dpof").num("bytes", file_size(g_receiving)).emit();
        g_receiving.clear();
        bip_code c{0x20};
        BIP_PutResponse(BIP_HDL_RESPONDER, BIP_OP_START_PRINT, &c);
        break;
      }
      const uint32_t size = file_size(g_receiving);
      Stored s{};
      std::memcpy(s.handle, g_new_handle, BIP_IMG_HDL_SIZE);
      s.path = g_receiving;
      s.size = size;
      g_stored.push_back(s);
      // The path is copied into the entry before it is cleared here; if it stayed set, an abort
      // arriving later would delete an image that is already listed.
      g_receiving.clear();
      StackdrvEvent("bip-rsp-stored").text("handle", g_new_handle).num("bytes", size).emit();
      bip_hdl_code a{};
      std::memcpy(a.handle, g_new_handle, BIP_IMG_HDL_SIZE);
      a.rsp_code = 0x20;
      BIP_PutResponse(BIP_HDL_RESPONDER, BIP_OP_PUT_IMG, &a);
      break;
    }
    case 18: {  // PutImage
      const auto* r = static_cast<const bip_put_img_srv_req*>(p);
      // The number follows the count of stored images: with none stored it is 1000001, with two it
      // is 1000003, and the file is then /mnt/sdcard/bip-1000003.jpg. A push that is aborted adds
      // no entry, so the next one takes the same number again.
      std::snprintf(g_new_handle, sizeof(g_new_handle), "%07u", static_cast<unsigned>(1000001 + g_stored.size()));
      g_receiving = std::string(kRoot) + "/bip-" + g_new_handle + ".jpg";
      StackdrvEvent("bip-rsp-put-image")
          .text("name", r->name)
          .text("encoding", r->desc.encoding)
          .num("width", r->desc.width)
          .num("height", r->desc.height)
          .num("size", r->desc.size)
          .emit();
      // The request is answered with the path to write to, not with a result code; the code and
      // the handle follow at the written event.
      BIP_PutResponse(BIP_HDL_RESPONDER, BIP_OP_PUT_FILE, g_receiving.c_str());
      break;
    }
    case 17: {  // GetStatus
      StackdrvEvent("bip-rsp-get").word("op", "status").emit();
      bip_code c{g_status_answer};
      BIP_GetResponse(BIP_HDL_RESPONDER, BIP_OP_GET_STATUS, &c);
      break;
    }
    case 22: {  // StartPrint: the DPOF file goes to the card, the service id is kept
      std::memcpy(g_print_service_id, p, BIP_SERVICE_ID_SIZE);
      std::string id;
      for (uint8_t c : g_print_service_id) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", c);
        id += hex;
      }
      StackdrvEvent("bip-rsp-print").word("service_id", id).emit();
      g_printing = true;
      g_receiving = std::string(kRoot) + "/print-job.dpof";
      BIP_PutResponse(BIP_HDL_RESPONDER, BIP_OP_PUT_FILE, g_receiving.c_str());
      break;
    }
    default:
      StackdrvEvent("bip-rsp-event").num("event", evt).num("status", status).emit();
      break;
  }
}

// bip-responder SCN [print]: with print the responder is also an advanced
// image printer (StartPrint, the job's DPOF file kept in the card directory).
void verb_responder(const StackdrvArgs& a) {
  uint32_t scn;
  if (!a.number(0, 1, 30, &scn)) return;
  // Arguments are counted from 0 in at and from 1 in fail, so at(1) and fail(2) mean the same
  // word; the cast drops the value fail returns.
  if (a.count() > 1 && a.at(1) != "print") return (void)a.fail(2, "print");
  const bool print = a.count() > 1;
  set_fs();
  bip_rp_start_rec r{};
  r.p_cback = rsp_cback;
  r.functions = 0x1E3;  // capabilities, put image, listing, properties, image, thumbnail
  r.features = 0x11;    // image push (push) and image pull
  if (print) {
    // The bits are added to the base set: functions become 0x109E3 and features 0x31.
    r.functions |= 0x10800;  // StartPrint, GetStatus
    r.features |= 0x20;      // advanced image printing
  }
  r.capabilities = 0x1;
  r.scn = static_cast<uint8_t>(scn);
  std::snprintf(r.service_name, sizeof(r.service_name), "Imaging");
  const uint8_t st = BIP_StartResponder(&r);
  if (st) stackdrv_error(a.verb(), st);
}

// bip-read-fail BYTES
void verb_read_fail(const StackdrvArgs& a) {
  uint32_t n = 0;
  // The upper limit keeps the number positive even where long has 32 bits, so it cannot be
  // mistaken for the -1 that means disarmed.
  if (!a.number(0, 0, 0x7FFFFFFF, &n)) return;
  g_read_fail_at = static_cast<long>(n);
  StackdrvEvent(a.verb()).num("bytes", n).emit();
}

// bip-status-answer CODE: later status requests are answered with CODE (a
// printer that tells the job's state itself); 0 leaves the answer to the
// engine.
void verb_status_answer(const StackdrvArgs& a) {
  if (!a.number(0, 0, 0xFF, &g_status_answer)) return;
  StackdrvEvent(a.verb()).code8("code", g_status_answer).emit();
}

void verb_responder_stop(const StackdrvArgs& a) {
  const uint8_t st = BIP_StopResponder();
  if (st) stackdrv_error(a.verb(), st);
}

// ---- initiator ----

void ini_cback(uint8_t evt, void* p, uint8_t status) {
  switch (evt) {
    case 0:
      StackdrvEvent("bip-initiator").num("status", status).emit();
      break;
    case 1: {
      StackdrvEvent e("bip-ini-connect");
      e.num("status", status);
      if (p) e.addr("peer", static_cast<uint8_t*>(p));
      e.emit();
      break;
    }
    case 3:
      StackdrvEvent("bip-ini-error").text("what", p ? static_cast<const char*>(p) : "").num("status", status).emit();
      break;
    case 4:
      StackdrvEvent("bip-ini-close").emit();
      break;
    case 6: {
      StackdrvEvent e("bip-ini-sdp");
      e.num("status", status);
      if (status == 0 && p) {
        const auto* r = static_cast<const bip_sdp_result*>(p);
        e.num("scn", r->scn).num("features", r->features).num("functions", r->functions);
      }
      e.emit();
      break;
    }
    case 7:
      StackdrvEvent("bip-ini-abort").num("status", status).emit();
      break;
    case 8: {
      StackdrvEvent e("bip-ini-put-done");
      e.num("status", status);
      if (p) {
        const auto* r = static_cast<const bip_put_result*>(p);
        e.code8("rsp", r->rsp_code);
        if (r->p_handle) e.text("handle", r->p_handle);
      }
      e.emit();
      break;
    }
    case 9:
      StackdrvEvent("bip-ini-get-done").code8("rsp", *static_cast<uint8_t*>(p)).emit();
      break;
    case 10: {
      StackdrvEvent e("bip-ini-caps");
      e.num("status", status);
      if (p) {
        const auto* c = static_cast<const bip_img_caps*>(p);
        e.text("preferred", c->preferred.encoding).num("formats", c->num_img_fmts);
        if (c->num_img_fmts) e.text("format", c->p_img_fmts[0].encoding);
      }
      e.emit();
      break;
    }
    case 11: {
      StackdrvEvent e("bip-ini-list");
      e.num("status", status);
      if (p) {
        const auto* r = static_cast<const bip_list_rsp*>(p);
        std::string hs;
        for (uint8_t i = 0; i < r->list.num_entries; ++i) hs += (i ? "," : "") + std::string(r->list.p_entries[i].handle);
        // An empty list prints as a single dash so that the field still has a value; two handles
        // print as 1000001,1000002.
        e.num("nb", r->nb_returned).num("entries", r->list.num_entries).word("handles", hs.empty() ? "-" : hs);
      }
      e.emit();
      break;
    }
    case 12: {
      StackdrvEvent e("bip-ini-props");
      e.num("status", status);
      if (p) {
        const auto* r = static_cast<const bip_img_props*>(p);
        e.text("handle", r->handle).text("encoding", r->native.encoding).num("size", r->native.size);
      }
      e.emit();
      break;
    }
    default:
      StackdrvEvent("bip-ini-rsp").num("event", evt).num("status", status).emit();
      break;
  }
}

// Starting also connects: event 6 reports the channel search and event 1 the connection. The other
// initiator verbs need this one first, since they name no peer and register no callback or file
// functions.
void verb_initiator(const StackdrvArgs& a) {
  bip_ip_start_rec r{};
  uint32_t scn, svc;
  // SCN 0: the responder's record is searched for.
  if (!a.addr(0, r.peer) || !a.number(1, 0, 30, &scn) || !a.number(2, 1, 6, &svc)) return;
  set_fs();
  r.service = static_cast<uint8_t>(svc);
  r.p_cback = ini_cback;
  r.scn = static_cast<uint8_t>(scn);
  const uint8_t st = BIP_StartInitiator(&r);
  if (st) stackdrv_error(a.verb(), st);
}

void verb_initiator_stop(const StackdrvArgs& a) {
  const uint8_t st = BIP_StopInitiator();
  if (st) stackdrv_error(a.verb(), st);
}

// Prints the outcome of handing over a request, not of the operation: a code of 0 gives a line
// with the verb's name, and the result follows in a callback line.
void done(const StackdrvArgs& a, uint8_t st) {
  if (st)
    stackdrv_error(a.verb(), st);
  else
    StackdrvEvent(a.verb()).emit();
}

void verb_get_caps(const StackdrvArgs& a) { done(a, BIP_GetRequest(BIP_HDL_INITIATOR, BIP_OP_GET_CAPS, nullptr)); }

void verb_get_list(const StackdrvArgs& a) {
  bip_list_req r{};
  r.nb_returned = 100;
  done(a, BIP_GetRequest(BIP_HDL_INITIATOR, BIP_OP_GET_LIST, &r));
}

void verb_get_props(const StackdrvArgs& a) {
  bip_img_hdl h{};
  std::snprintf(h.handle, sizeof(h.handle), "%s", a.at(0).c_str());
  done(a, BIP_GetRequest(BIP_HDL_INITIATOR, BIP_OP_GET_PROPS, &h));
}

// Serves both bip-get-img and bip-get-thm and picks the request by the verb's name, because the
// two use different record types. Only OUTNAME is checked as a file name, since it becomes a local
// path; the handle is just copied into the request.
void verb_get_file(const StackdrvArgs& a) {
  if (!a.file_name(1, StackdrvNameRule::kVisible)) return;
  const std::string out = std::string(kRoot) + "/" + a.at(1);
  if (a.verb() == "bip-get-thm") {
    bip_thm_req r{};
    std::snprintf(r.handle, sizeof(r.handle), "%s", a.at(0).c_str());
    std::snprintf(r.local_name, sizeof(r.local_name), "%s", out.c_str());
    done(a, BIP_GetRequest(BIP_HDL_INITIATOR, BIP_OP_GET_THM, &r));
    return;
  }
  bip_img_req r{};
  std::snprintf(r.handle, sizeof(r.handle), "%s", a.at(0).c_str());
  std::snprintf(r.local_name, sizeof(r.local_name), "%s", out.c_str());
  done(a, BIP_GetRequest(BIP_HDL_INITIATOR, BIP_OP_GET_IMG, &r));
}

// The descriptor states the same JPEG, 1280 by 960, that the responder's capabilities announce,
// whatever the image measures; only the size comes from the file.
void verb_put_img(const StackdrvArgs& a) {
  if (!a.file_name(0, StackdrvNameRule::kVisible)) return;
  bip_put_img_req r{};
  std::snprintf(r.obj_name, sizeof(r.obj_name), "%s", a.at(0).c_str());
  std::snprintf(r.local_name, sizeof(r.local_name), "%s/%s", kRoot, a.at(0).c_str());
  std::strcpy(r.desc.encoding, "JPEG");
  r.desc.width = 1280;
  r.desc.height = 960;
  r.desc.size = file_size(r.local_name);
  done(a, BIP_PutRequest(BIP_HDL_INITIATOR, BIP_OP_PUT_IMG, &r));
}

void verb_abort(const StackdrvArgs& a) { done(a, BIP_AbortRequest(BIP_HDL_INITIATOR)); }

// ---- referenced objects: the initiator's secondary server and the
// responder's secondary client ----

// The service id both sides use for the referenced-objects service.
constexpr uint8_t kRefServiceId[BIP_SERVICE_ID_SIZE] = {0x5a, 0x4d, 0x4c, 0x2d, 0x72, 0x65, 0x66, 0x2d,
                                                        0x6f, 0x62, 0x6a, 0x2d, 0x30, 0x30, 0x30, 0x31};

void ref_cback(uint8_t evt, void* p, uint8_t status) {
  switch (evt) {
    case 0:
      StackdrvEvent("bip-ref-server").num("status", status).emit();
      break;
    case 1:
      StackdrvEvent("bip-ref-connect").addr("peer", static_cast<uint8_t*>(p)).emit();
      break;
    case 4:
      StackdrvEvent("bip-ref-close").emit();
      break;
    case 14: {
      // A partial image: served from the card directory under its plain name.
      const auto* r = static_cast<const bip_partial_srv_req*>(p);
      StackdrvEvent("bip-ref-get-partial").text("name", r->img_name).num("offset", r->offset).num("length", r->length).emit();
      bip_file_answer a{};
      const std::string path = std::string(kRoot) + "/" + r->img_name;
      // The name comes from the peer, so it is checked before it is used: the && keeps access from
      // running on a name that is not plain. A refused or unreadable one is answered with 0x44.
      const bool ok = stackdrv_plain_name(r->img_name, StackdrvNameRule::kVisible) && ::access(path.c_str(), R_OK) == 0;
      a.rsp_code = ok ? 0x20 : 0x44;
      if (a.rsp_code == 0x20) std::snprintf(a.local_name, sizeof(a.local_name), "%s", path.c_str());
      BIP_GetResponse(BIP_HDL_REF_SERVER, BIP_OP_GET_PARTIAL, &a);
      break;
    }
    default:
      StackdrvEvent("bip-ref-event").num("event", evt).num("status", status).emit();
      break;
  }
}

// bip-ref-server SCN: the initiator's referenced-objects server.
void verb_ref_server(const StackdrvArgs& a) {
  uint32_t scn;
  if (!a.number(0, 1, 30, &scn)) return;
  set_fs();
  bip_ref_srv_rec r{};
  r.functions = 0x1000;  // partial image
  r.scn = static_cast<uint8_t>(scn);
  // bip-ref-client without job looks for this same id, so both sides must take it from the one
  // constant to meet.
  std::memcpy(r.service_id, kRefServiceId, sizeof(r.service_id));
  std::snprintf(r.service_name, sizeof(r.service_name), "Referenced Objects");
  r.p_cback = ref_cback;
  r.service = BIP_SVC_REF_OBJ;
  const uint8_t st = BIP_StartRefService(&r);
  if (st) stackdrv_error(a.verb(), st);
}

void refc_cback(uint8_t evt, void* p, uint8_t status) {
  switch (evt) {
    case 0:
      StackdrvEvent("bip-refc").num("status", status).emit();
      break;
    case 1: {
      StackdrvEvent e("bip-refc-connect");
      e.num("status", status);
      if (p) e.addr("peer", static_cast<uint8_t*>(p));
      e.emit();
      break;
    }
    case 3:
      StackdrvEvent("bip-refc-error").text("what", p ? static_cast<const char*>(p) : "").num("status", status).emit();
      break;
    case 4:
      StackdrvEvent("bip-refc-close").emit();
      break;
    case 6: {
      StackdrvEvent e("bip-refc-sdp");
      e.num("status", status);
      if (status == 0 && p) e.num("scn", static_cast<const bip_sdp_result*>(p)->scn);
      e.emit();
      break;
    }
    case 9:
      StackdrvEvent("bip-refc-get-done").code8("rsp", *static_cast<uint8_t*>(p)).emit();
      break;
    case 16: {
      StackdrvEvent e("bip-refc-partial");
      e.num("status", status);
      if (p) {
        const auto* r = static_cast<const bip_partial_rsp*>(p);
        e.num("length", r->length).num("total", r->total_size).num("end", r->end_flag);
      }
      e.emit();
      break;
    }
    default:
      StackdrvEvent("bip-refc-event").num("event", evt).num("status", status).emit();
      break;
  }
}

// bip-ref-client [job]: the responder's secondary client back to the
// connected initiator's referenced-objects server, found by its service id
// (with job: the one the last print job named).
void verb_ref_client(const StackdrvArgs& a) {
  if (a.count() > 0 && a.at(0) != "job") return (void)a.fail(1, "job");
  set_fs();
  bip_ref_con_rec r{};
  r.p_cback = refc_cback;
  r.service = BIP_SVC_REF_OBJ;
  // With job the id is the copy made at StartPrint, so a print job must have come in first;
  // without it the constant is used.
  std::memcpy(r.service_id, a.count() > 0 ? g_print_service_id : kRefServiceId, sizeof(r.service_id));
  const uint8_t st = BIP_ConRefService(&r);
  if (st) stackdrv_error(a.verb(), st);
}

// bip-ref-client-stop: the responder's secondary client disconnects (an
// advanced printer that is done with the job's images).
void verb_ref_client_stop(const StackdrvArgs& a) { done(a, BIP_DisconRefService()); }

// bip-get-partial NAME OUTNAME OFFSET LENGTH
void verb_get_partial(const StackdrvArgs& a) {
  if (!a.file_name(0, StackdrvNameRule::kVisible) || !a.file_name(1, StackdrvNameRule::kVisible)) return;
  uint32_t offset = 0, length = 0;
  // A length of 0 is refused, while an offset of 0 is the start of the image; offset 1000 with
  // length 500 asks for bytes 1000 to 1499.
  if (!a.number(2, 0, 0xFFFFFFFF, &offset) || !a.number(3, 1, 0xFFFFFFFF, &length)) return;
  bip_partial_req r{};
  r.offset = offset;
  r.length = length;
  std::snprintf(r.img_name, sizeof(r.img_name), "%s", a.at(0).c_str());
  std::snprintf(r.local_name, sizeof(r.local_name), "%s/%s", kRoot, a.at(1).c_str());
  done(a, BIP_GetRequest(BIP_HDL_REF_CLIENT, BIP_OP_GET_PARTIAL, &r));
}

// The two numbers in each row are the least and greatest argument counts. Functions call at()
// without testing count where the least number covers it, so lowering that number needs a test in
// the function. The globals above have no lock, which matters if a row is ever run other than as
// kStack.
const StackdrvVerb bip_verbs[] = {
    {"bip-responder", "SCN [print]",
     "starts the imaging responder (image push and pull; with print also advanced image printing) on channel SCN, "
     "storing in /mnt/sdcard",
     "bip-responder status=N; bip-rsp-connect peer=ADDR service=N; bip-rsp-put-image ...; bip-rsp-stored handle=\"H\" "
     "bytes=N; bip-rsp-print service_id=HEX; bip-rsp-dpof bytes=N; bip-rsp-get op=WORD; bip-rsp-get-done; "
     "bip-rsp-abort; bip-rsp-close",
     1, 2, kStack, verb_responder},
    {"bip-responder-stop", "", "stops the responder", "bip-rsp-close", 0, 0, kStack, verb_responder_stop},
    {"bip-status-answer", "CODE",
     "the responder answers later status requests with CODE (0, the default: the engine answers from the secondary "
     "connection)",
     "bip-status-answer code=0xNN", 1, 1, kStack, verb_status_answer},
    {"bip-read-fail", "BYTES", "the next file read past BYTES of the file being sent fails (once)",
     "bip-read-fail bytes=N", 1, 1, kStack, verb_read_fail},
    {"bip-initiator", "ADDR SCN SERVICE",
     "connects to the responder's service (1 push, 2 pull, 3..6 the others) on channel SCN (0: searched)",
     "bip-initiator status=N; [bip-ini-sdp status=N scn=N features=N functions=N;] bip-ini-connect status=N "
     "[peer=ADDR]",
     3, 3, kStack, verb_initiator},
    {"bip-initiator-stop", "", "disconnects the initiator", "bip-ini-close", 0, 0, kStack, verb_initiator_stop},
    {"bip-get-caps", "", "GETs the imaging capabilities", "bip-ini-caps ...; bip-ini-get-done rsp=0x20", 0, 0, kStack,
     verb_get_caps},
    {"bip-get-list", "", "GETs the images listing", "bip-ini-list ...; bip-ini-get-done rsp=0x20", 0, 0, kStack,
     verb_get_list},
    {"bip-get-props", "HANDLE", "GETs an image's properties", "bip-ini-props ...", 1, 1, kStack, verb_get_props},
    {"bip-get-img", "HANDLE OUTNAME", "GETs an image into /mnt/sdcard/OUTNAME", "bip-ini-rsp ...; bip-ini-get-done",
     2, 2, kStack, verb_get_file},
    {"bip-get-thm", "HANDLE OUTNAME", "GETs an image's thumbnail into /mnt/sdcard/OUTNAME",
     "bip-ini-rsp ...; bip-ini-get-done", 2, 2, kStack, verb_get_file},
    {"bip-put-img", "NAME", "PUTs /mnt/sdcard/NAME as a JPEG image with its descriptor",
     "bip-ini-put-done status=N rsp=0xNN [handle=\"H\"]", 1, 1, kStack, verb_put_img},
    {"bip-abort", "", "aborts the operation running", "bip-ini-abort status=N", 0, 0, kStack, verb_abort},
    {"bip-ref-server", "SCN", "starts the initiator's referenced-objects server (partial images from /mnt/sdcard)",
     "bip-ref-server status=N; bip-ref-connect peer=ADDR; bip-ref-get-partial name=\"...\" offset=N length=N", 1, 1,
     kStack, verb_ref_server},
    {"bip-ref-client", "[job]",
     "connects the responder's secondary client to the initiator's referenced-objects server (job: of the last print "
     "job)",
     "bip-refc status=N; bip-refc-sdp status=N scn=N; bip-refc-connect status=N peer=ADDR", 0, 1, kStack,
     verb_ref_client},
    {"bip-ref-client-stop", "", "disconnects the responder's secondary client",
     "bip-ref-client-stop; bip-refc-close", 0, 0, kStack, verb_ref_client_stop},
    {"bip-get-partial", "NAME OUTNAME OFFSET LENGTH",
     "GETs LENGTH bytes of NAME from OFFSET over the secondary client into /mnt/sdcard/OUTNAME",
     "bip-get-partial; bip-refc-partial status=N length=N total=N end=N; bip-refc-get-done rsp=0x20", 4, 4, kStack,
     verb_get_partial},
};

}  // namespace

const StackdrvVerbTable stackdrv_bip_verbs = stackdrv_table("Imaging", bip_verbs);
