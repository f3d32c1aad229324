// Stack-driver verbs of the printing module: enable it, print a file of
// /mnt/sdcard on a peer over the services a mask allows, ask a printer's
// capabilities, abort, answer authentication and partial-image requests;
// and an object-push printer record for a phone that plays the printer with
// a plain OBEX server. Each module callback is printed as one event line.
#include <cstdio>
#include <cstring>
#include <string>

#include "adaptation/btapp/btapp_fs.h"
#include "app/pr/bta_pr_api.h"
#include "stack/bpp/bpp_api.h"
#include "stack/sdp/sdp_api.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

constexpr const char* kRoot = "/mnt/sdcard";
constexpr StackdrvRun kStack = StackdrvRun::kStackTask;

void pr_cback(uint8_t event, void* p) {
  switch (event) {
    case BTA_PR_ENABLE_EVT:
      StackdrvEvent("pr-enabled").emit();
      break;
    case BTA_PR_OPEN_EVT:
      StackdrvEvent("pr-open").num("service", *static_cast<uint8_t*>(p)).emit();
      break;
    case BTA_PR_PROGRESS_EVT:
      break;  // one line a packet would flood the output
    case BTA_PR_CLOSE_EVT:
      StackdrvEvent("pr-close").num("status", *static_cast<uint8_t*>(p)).emit();
      break;
    case BTA_PR_GETCAPS_EVT: {
      const auto* c = static_cast<const bta_pr_caps*>(p);
      StackdrvEvent e("pr-caps");
      e.num("services", c->services).num("op_formats", c->op_formats).num("bi_features", c->bi_features);
      if (c->p_bi_caps) e.text("bi_preferred", c->p_bi_caps->preferred.encoding);
      e.emit();
      break;
    }
    case BTA_PR_AUTH_EVT: {
      // The printer's challenge: its realm's length and whether it wants a
      // user id (the realm itself is the printer's text, not printed).
      const auto* c = static_cast<const bta_pr_auth*>(p);
      StackdrvEvent("pr-auth").num("realm_len", c ? c->realm_len : 0).num("userid", c ? c->userid_required : 0).emit();
      break;
    }
    case BTA_PR_GET_OBJ_EVT: {
      // A referenced object: answered from the card directory by its plain
      // name; any other name is answered as not available.
      const auto* r = static_cast<const bpp_ref_obj_req*>(p);
      const std::string name = r && r->p_name ? r->p_name : "";
      StackdrvEvent("pr-get-obj").text("name", name).num("offset", r ? r->offset : 0).num("count", r ? r->count : 0).emit();
      const std::string path = std::string(kRoot) + "/" + name;
      BTA_PrRefObjRsp(stackdrv_plain_name(name, StackdrvNameRule::kVisible) ? path.c_str() : nullptr);
      break;
    }
    case BTA_PR_BP_DOC_CMPL_EVT:
      StackdrvEvent("pr-doc-done").num("status", *static_cast<uint8_t*>(p)).emit();
      break;
    case BTA_PR_PARTIAL_IMAGE_EVT: {
      // Referenced images are answered from the card directory.
      const std::string name = static_cast<const char*>(p);
      StackdrvEvent("pr-partial").text("name", name).emit();
      const std::string path = std::string(kRoot) + "/" + name;
      BTA_PrPartialImageRsp(stackdrv_plain_name(name, StackdrvNameRule::kVisible) ? path.c_str() : nullptr);
      break;
    }
    default:
      StackdrvEvent("pr-event").num("event", event).emit();
      break;
  }
}

// pr-enable [APPID]
void verb_enable(const StackdrvArgs& a) {
  uint32_t app = 22;
  if (a.count() > 0 && !a.number(0, 1, 255, &app)) return;
  if (!btapp_fs_set_root(static_cast<uint8_t>(app), kRoot)) return stackdrv_error(a.verb(), "root");
  BTA_PrEnable(0, pr_cback, static_cast<uint8_t>(app));
  StackdrvEvent("pr-enable").num("app", app).emit();
}

// pr-print ADDR MASK FORMAT NAME [MIME|-] [refs]: an image (format 24) is
// sent with a 640*480 JPEG descriptor; with refs, basic printing is told
// that the document refers to objects (served on the object channel).
void verb_print(const StackdrvArgs& a) {
  BD_ADDR addr;
  uint32_t mask = 0, format = 0;
  if (!a.addr(0, addr) || !a.number(1, 0, 0xFFFFFFFF, &mask) || !a.number(2, 0, 24, &format)) return;
  if (!a.file_name(3, StackdrvNameRule::kVisible)) return;
  const std::string path = std::string(kRoot) + "/" + a.at(3);
  bta_pr_bi_params bi{};
  std::snprintf(bi.desc.encoding, sizeof(bi.desc.encoding), "JPEG");
  bi.desc.width = 640;
  bi.desc.height = 480;
  const bool mime = a.count() > 4 && a.at(4) != "-";
  if (a.count() > 5 && a.at(5) != "refs") return (void)a.fail(6, "refs");
  bta_pr_bp_params bp{};
  bp.copies = 1;
  bp.number_up = 1;
  bp.ref_obj_channel = 1;
  BTA_PrPrint(addr, mask, static_cast<uint8_t>(format), mime ? a.at(4).c_str() : nullptr, path.c_str(),
              format == 24 ? &bi : nullptr, a.count() > 5 ? &bp : nullptr);
  StackdrvEvent("pr-print").text("name", a.at(3)).emit();
}

// pr-caps ADDR MASK
void verb_caps(const StackdrvArgs& a) {
  BD_ADDR addr;
  uint32_t mask = 0;
  if (!a.addr(0, addr) || !a.number(1, 0, 0xFFFFFFFF, &mask)) return;
  BTA_PrGetCaps(addr, mask);
  StackdrvEvent("pr-getcaps").emit();
}

void verb_abort(const StackdrvArgs&) {
  BTA_PrAbort();
  StackdrvEvent("pr-abort").emit();
}

void verb_auth(const StackdrvArgs& a) {
  BTA_PrAuthRsp(a.at(0).c_str(), nullptr);
  StackdrvEvent("pr-authrsp").emit();
}

// pr-opp-record SCN FORMAT...: an object-push record (class 0x1105) with
// the supported-formats list (1 vCard 2.1, 6 vMessage, 0xFF any, ...).
void verb_opp_record(const StackdrvArgs& a) {
  uint32_t scn = 0;
  if (!a.number(0, 1, 30, &scn)) return;
  uint8_t list[2 * 16];
  size_t n = 0;
  for (size_t i = 1; i < a.count() && n + 2 <= sizeof(list); ++i) {
    uint32_t f = 0;
    if (!a.number(i, 0, 0xFF, &f)) return;
    list[n++] = 0x08;  // unsigned 8-bit
    list[n++] = static_cast<uint8_t>(f);
  }
  const uint32_t h = SDP_CreateRecord();
  const uint16_t cls = 0x1105;
  sdp_protocol_elem pl[3] = {{0x0100, 0, {0, 0}}, {0x0003, 1, {static_cast<uint16_t>(scn), 0}}, {0x0008, 0, {0, 0}}};
  const bool ok = h && SDP_AddServiceClassIdList(h, 1, &cls) && SDP_AddProtocolList(h, 3, pl) &&
                  SDP_AddProfileDescriptorList(h, 0x1105, 0x0100) &&
                  SDP_AddAttribute(h, 0x0303, DATA_ELE_SEQ_DESC_TYPE, static_cast<uint32_t>(n), list);
  if (!ok) return stackdrv_error(a.verb(), "sdp");
  StackdrvEvent("pr-opp-record").num("handle", h).emit();
}

const StackdrvVerb pr_verbs[] = {
    {"pr-enable", "[APPID]", "enables the printing module (files in /mnt/sdcard)", "pr-enable app=N; pr-enabled", 0,
     1, kStack, verb_enable},
    {"pr-print", "ADDR MASK FORMAT NAME [MIME|-] [refs]",
     "prints /mnt/sdcard/NAME over the services of MASK (0x80 object push, 0x1000 basic printing, 0x2000 basic "
     "imaging); refs: the document refers to objects, which the printer fetches (answered from /mnt/sdcard); "
     "partial images the printer asks for are answered from /mnt/sdcard too",
     "pr-print name=\"...\"; pr-open service=N; [pr-auth realm_len=N userid=N;] [pr-partial name=\"...\";] "
     "[pr-get-obj name=\"...\" offset=N count=N;] [pr-doc-done status=N;] pr-close status=N",
     4, 6, kStack, verb_print},
    {"pr-caps", "ADDR MASK", "asks the printer's capabilities over the services of MASK",
     "pr-getcaps; pr-caps services=N op_formats=N bi_features=N [bi_preferred=\"...\"]", 2, 2, kStack, verb_caps},
    {"pr-abort", "", "aborts the print or query", "pr-abort; pr-close status=N", 0, 0, kStack, verb_abort},
    {"pr-auth", "PASSWORD", "answers the printer's authentication challenge", "pr-authrsp", 1, 1, kStack, verb_auth},
    {"pr-opp-record", "SCN FORMAT...", "adds an object-push printer record with its formats list",
     "pr-opp-record handle=N", 1, 17, kStack, verb_opp_record},
};

}  // namespace

const StackdrvVerbTable stackdrv_pr_verbs = stackdrv_table("Printing module", pr_verbs);
