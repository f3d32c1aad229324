// Stack-driver verbs of the imaging modules: users of the imaging client
// (register, push or print to a responder, put an image, ask its
// capabilities and status, close), the user of the secondary server that a
// print job brings up (partial images answered from the card directory),
// and the user of the responder half (pushed images stored in the card
// directory under new handles, images and thumbnails answered from what it
// stored). Each user callback is printed as one event line.
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_fs.h"
#include "app/bi/bta_bic_api.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

constexpr const char* kRoot = "/mnt/sdcard";
constexpr StackdrvRun kStack = StackdrvRun::kStackTask;

void bic_cback(uint8_t event, void* p) {
  switch (event) {
    case BTA_BIC_REG_EVT:
      StackdrvEvent("bic-reg").num("handle", *static_cast<uint8_t*>(p)).emit();
      break;
    case BTA_BIC_OPEN_EVT:
      StackdrvEvent("bic-open").emit();
      break;
    case BTA_BIC_CLOSE_EVT:
      StackdrvEvent("bic-close").num("reason", *static_cast<uint8_t*>(p)).emit();
      break;
    case BTA_BIC_PROGRESS_EVT:
      break;  // one line a packet would flood the output
    case BTA_BIC_PUT_EVT: {
      const auto* r = static_cast<const bta_bic_put_rsp*>(p);
      StackdrvEvent e("bic-put-done");
      e.code8("code", r->rsp_code);
      if (r->p_handle) e.text("handle", r->p_handle);
      e.emit();
      break;
    }
    case BTA_BIC_CAPS_EVT: {
      auto* x = static_cast<bta_bic_xml*>(p);
      const auto* c = static_cast<const bip_img_caps*>(x->p_rec);
      StackdrvEvent("bic-caps")
          .text("preferred", c ? c->preferred.encoding : "")
          .num("formats", c ? c->num_img_fmts : 0)
          .emit();
      BTA_BicFreeXmlData(event, &x->p_rec);
      break;
    }
    case BTA_BIC_STATUS_EVT:
      StackdrvEvent("bic-status").code8("code", *static_cast<uint8_t*>(p)).emit();
      break;
    case BTA_BIC_SDP_EVT:
      StackdrvEvent("bic-sdp").num("scn", static_cast<const bip_sdp_result*>(p)->scn).emit();
      break;
    default:
      StackdrvEvent("bic-event").num("event", event).emit();
      break;
  }
}

// The user of the secondary server of a print job.
void bis_cback(uint8_t event, void* p) {
  switch (event) {
    case BTA_BIS_START_EVT:
      StackdrvEvent("bis-start").num("kind", *static_cast<uint8_t*>(p)).emit();
      break;
    case BTA_BIS_CONN_EVT: {
      const auto* c = static_cast<const bta_bis_conn*>(p);
      StackdrvEvent("bis-connect").addr("peer", c->peer).num("service", c->service).emit();
      break;
    }
    case BTA_BIS_CLOSE_EVT:
      StackdrvEvent("bis-close").emit();
      break;
    case BTA_BIS_PROGRESS_EVT:
      break;
    case BTA_BIS_PARTIAL_EVT: {
      if (!p) break;
      const auto* r = static_cast<const bip_partial_srv_req*>(p);
      StackdrvEvent("bis-partial").text("name", r->img_name).num("offset", r->offset).num("length", r->length).emit();
      const std::string path = std::string(kRoot) + "/" + r->img_name;
      const bool ok = stackdrv_plain_name(r->img_name, StackdrvNameRule::kVisible) && ::access(path.c_str(), R_OK) == 0;
      BTA_BisPartialImageRsp(BTA_BIS_KIND_SECONDARY, ok ? 0x20 : 0x44, ok ? path.c_str() : nullptr);
      break;
    }
    default:
      StackdrvEvent("bis-event").num("event", event).emit();
      break;
  }
}

// ---- the responder half's user ----

struct RpStored {
  std::string handle;
  std::string path;
};
std::vector<RpStored> g_rp_stored;
std::string g_rp_receiving, g_rp_new_handle;

const RpStored* rp_find(const char* handle) {
  for (const RpStored& s : g_rp_stored)
    if (s.handle == handle) return &s;
  return nullptr;
}

uint32_t size_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0;
}

void rp_file_answer(uint8_t op, const char* handle) {
  const RpStored* s = rp_find(handle);
  BTA_BisGetObjRsp(BTA_BIS_KIND_RESPONDER, op, s ? 0x20 : 0x44, s ? s->path.c_str() : nullptr);
}

void rp_cback(uint8_t event, void* p) {
  switch (event) {
    case BTA_BIS_START_EVT: {
      const auto* st = static_cast<const bta_bis_start*>(p);
      StackdrvEvent("bis-rsp-start").num("kind", st->kind).num("status", st->status).emit();
      break;
    }
    case BTA_BIS_CONN_EVT: {
      const auto* c = static_cast<const bta_bis_conn*>(p);
      StackdrvEvent("bis-rsp-connect").addr("peer", c->peer).num("service", c->service).emit();
      break;
    }
    case BTA_BIS_CLOSE_EVT:
      g_rp_receiving.clear();
      StackdrvEvent("bis-rsp-close").emit();
      break;
    case BTA_BIS_PROGRESS_EVT:
      break;
    case BTA_BIS_PUT_IMG_EVT: {
      // A new handle; the image goes to the card directory under it.
      const auto* r = static_cast<const bip_put_img_srv_req*>(p);
      char h[BIP_IMG_HDL_SIZE];
      std::snprintf(h, sizeof(h), "%07u", static_cast<unsigned>(2000001 + g_rp_stored.size()));
      g_rp_new_handle = h;
      g_rp_receiving = std::string(kRoot) + "/bis-" + h + ".jpg";
      StackdrvEvent("bis-rsp-put-image").text("name", r->name).text("encoding", r->desc.encoding).emit();
      BTA_BisGetObjRsp(BTA_BIS_KIND_RESPONDER, BIP_OP_PUT_FILE, 0, g_rp_receiving.c_str());
      break;
    }
    case BTA_BIS_PARTIAL_EVT: {
      if (p || g_rp_receiving.empty()) break;
      // The pushed image is written: kept, and the peer told its handle.
      g_rp_stored.push_back(RpStored{g_rp_new_handle, g_rp_receiving});
      StackdrvEvent("bis-rsp-stored").text("handle", g_rp_new_handle).num("bytes", size_of(g_rp_receiving)).emit();
      g_rp_receiving.clear();
      BTA_BisGetObjRsp(BTA_BIS_KIND_RESPONDER, BIP_OP_PUT_IMG, 0x20, g_rp_new_handle.c_str());
      break;
    }
    case BTA_BIS_IMG_EVT: {
      const auto* r = static_cast<const bip_img_srv_req*>(p);
      StackdrvEvent("bis-rsp-get-image").text("handle", r->handle).emit();
      rp_file_answer(BIP_OP_GET_IMG, r->handle);
      break;
    }
    case BTA_BIS_THM_EVT: {
      // The stored image serves as its thumbnail.
      const char* h = static_cast<const char*>(p);
      StackdrvEvent("bis-rsp-get-thumbnail").text("handle", h).emit();
      rp_file_answer(BIP_OP_GET_THM, h);
      break;
    }
    default:
      StackdrvEvent("bis-rsp-event").num("event", event).emit();
      break;
  }
}

// bis-responder SCN [print]: the responder half for image push and pull
// (SCN 0: a channel is allocated); with print it also offers advanced image
// printing, whose requests the module answers itself.
void verb_bis_responder(const StackdrvArgs& a) {
  uint32_t scn = 0;
  constexpr uint8_t app = 22;
  if (!a.number(0, 0, 30, &scn)) return;
  if (a.count() > 1 && a.at(1) != "print") return (void)a.fail(2, "print");
  if (!btapp_fs_set_root(app, kRoot)) return stackdrv_error(a.verb(), "root");
  bip_rp_start_rec r{};
  r.functions = 0x1E3;  // capabilities, put image, listing, properties, image, thumbnail
  r.features = 0x11;    // image push (push) and image pull
  if (a.count() > 1) {
    r.functions |= 0x10800;  // StartPrint, GetStatus
    r.features |= 0x20;      // advanced image printing
  }
  r.capabilities = 0x1;
  r.scn = static_cast<uint8_t>(scn);
  std::snprintf(r.service_name, sizeof(r.service_name), "Imaging");
  BTA_BisStartResponder(rp_cback, &r, app);
  StackdrvEvent(a.verb()).num("scn", scn).emit();
}

void verb_bis_responder_stop(const StackdrvArgs& a) {
  BTA_BisStopResponder();
  StackdrvEvent(a.verb()).emit();
}

bool handle_arg(const StackdrvArgs& a, size_t i, uint8_t* h) { return a.number(i, 0, 3, h); }

// bic-register [APPID]: a user of the imaging client whose files live in
// the card directory.
void verb_register(const StackdrvArgs& a) {
  uint32_t app = 21;
  if (a.count() > 0 && !a.number(0, 1, 255, &app)) return;
  if (!btapp_fs_set_root(static_cast<uint8_t>(app), kRoot)) return stackdrv_error(a.verb(), "root");
  BTA_BicRegister(bic_cback, static_cast<uint8_t>(app));
  StackdrvEvent("bic-register").num("app", app).emit();
}

// bic-push HANDLE ADDR SCN / bic-print HANDLE ADDR SCN (SCN 0: searched)
void open_verb(const StackdrvArgs& a, bool print) {
  uint8_t h = 0;
  BD_ADDR addr;
  uint32_t scn = 0;
  if (!handle_arg(a, 0, &h) || !a.addr(1, addr) || !a.number(2, 0, 30, &scn)) return;
  if (print) BTA_BicAdvancedPrint(h, 0, addr, static_cast<uint8_t>(scn), bis_cback);
  else BTA_BicImagePush(h, 0, addr, static_cast<uint8_t>(scn));
  StackdrvEvent(a.verb()).num("handle", h).emit();
}
void verb_push(const StackdrvArgs& a) { open_verb(a, false); }
void verb_print(const StackdrvArgs& a) { open_verb(a, true); }

// bic-put HANDLE NAME [WIDTH HEIGHT]: /mnt/sdcard/NAME as a JPEG image (640*480).
void verb_put(const StackdrvArgs& a) {
  uint8_t h = 0;
  if (!handle_arg(a, 0, &h) || !a.file_name(1, StackdrvNameRule::kVisible)) return;
  bip_img_desc d{};
  std::snprintf(d.encoding, sizeof(d.encoding), "JPEG");
  uint32_t w = 640, ht = 480;
  if (a.count() > 3 && (!a.number(2, 0, 0xFFFF, &w) || !a.number(3, 0, 0xFFFF, &ht))) return;
  d.width = static_cast<uint16_t>(w);
  d.height = static_cast<uint16_t>(ht);
  const std::string path = std::string(kRoot) + "/" + a.at(1);
  BTA_BicPutImage(h, path.c_str(), &d);
  StackdrvEvent("bic-put").num("handle", h).emit();
}

// bic-dpof HANDLE NAME: starts printing the DPOF file /mnt/sdcard/NAME.
void verb_dpof(const StackdrvArgs& a) {
  uint8_t h = 0;
  if (!handle_arg(a, 0, &h) || !a.file_name(1, StackdrvNameRule::kVisible)) return;
  const std::string path = std::string(kRoot) + "/" + a.at(1);
  BTA_BicPrintDpof(h, path.c_str(), bis_cback);
  StackdrvEvent("bic-dpof").num("handle", h).emit();
}

template <void (*F)(uint8_t)>
void handle_verb(const StackdrvArgs& a) {
  uint8_t h = 0;
  if (!handle_arg(a, 0, &h)) return;
  F(h);
  StackdrvEvent(a.verb()).num("handle", h).emit();
}

const StackdrvVerb bic_verbs[] = {
    {"bic-register", "[APPID]", "registers a user of the imaging client (files in /mnt/sdcard)",
     "bic-register app=N; bic-reg handle=N (3: no room)", 0, 1, kStack, verb_register},
    {"bic-push", "HANDLE ADDR SCN", "opens an image push connection to the responder (SCN 0: searched)",
     "bic-push handle=N; bic-open | bic-close reason=N | bic-put-done code=0x08", 3, 3, kStack, verb_push},
    {"bic-print", "HANDLE ADDR SCN",
     "opens an advanced image printing connection; the secondary server answers partial images from /mnt/sdcard",
     "bic-print handle=N; bis-start kind=3; bic-open; bis-connect peer=ADDR service=7; bis-partial name=\"...\" ...", 3,
     3, kStack, verb_print},
    {"bic-put", "HANDLE NAME [WIDTH HEIGHT]", "puts /mnt/sdcard/NAME as a JPEG image (640*480 unless given)",
     "bic-put handle=N; bic-put-done code=0xNN handle=\"H\"", 2, 4, kStack, verb_put},
    {"bic-dpof", "HANDLE NAME", "starts printing the DPOF file /mnt/sdcard/NAME", "bic-dpof handle=N; bic-put-done ...",
     2, 2, kStack, verb_dpof},
    {"bic-caps", "HANDLE", "asks the responder's imaging capabilities", "bic-caps preferred=\"...\" formats=N", 1, 1,
     kStack, handle_verb<BTA_BicImagingCapabilities>},
    {"bic-status", "HANDLE", "asks the status of the secondary connection", "bic-status code=0xNN", 1, 1, kStack,
     handle_verb<BTA_BicGetStatus>},
    {"bic-abort", "HANDLE", "aborts the operation running", "bic-abort handle=N", 1, 1, kStack,
     handle_verb<BTA_BicAbort>},
    {"bic-close", "HANDLE", "closes the connection", "bic-close handle=N; bic-close reason=N", 1, 1, kStack,
     handle_verb<BTA_BicClose>},
    {"bic-deregister", "HANDLE", "removes a user", "bic-deregister handle=N", 1, 1, kStack,
     handle_verb<BTA_BicDeRegister>},
    {"bis-responder", "SCN [print]",
     "starts the imaging server module's responder half (image push and pull, with print also advanced image "
     "printing; SCN 0: allocated), storing in /mnt/sdcard",
     "bis-responder scn=N; bis-rsp-start kind=4 status=N; bis-rsp-connect peer=ADDR service=N; bis-rsp-put-image "
     "...; bis-rsp-stored handle=\"H\" bytes=N; bis-rsp-get-image handle=\"H\"; bis-rsp-close",
     1, 2, kStack, verb_bis_responder},
    {"bis-responder-stop", "", "stops the responder half", "bis-responder-stop", 0, 0, kStack,
     verb_bis_responder_stop},
};

}  // namespace

const StackdrvVerbTable stackdrv_bic_verbs = stackdrv_table("Imaging client module", bic_verbs);
