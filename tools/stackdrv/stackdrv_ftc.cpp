// Stack-driver verbs of the file-transfer client module: connect to a
// peer's folder-browsing service, list, change and make folders, put, get
// and remove files (local files under the phone's /mnt/sdcard, plain names),
// abort and close, each answer printed as one event line.
#include <cstring>
#include <string>

#include "adaptation/btapp/btapp_fs.h"
#include "app/ftc/bta_ftc_api.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

// Given both to btapp_fs_set_root and to BTA_FtcEnable; the two must match for the local root to
// apply to this client.
constexpr uint8_t kFtcAppId = 5;
constexpr const char* kLocalRoot = "/mnt/sdcard";
constexpr uint8_t kFtcSecMask = 0x30;  // authenticate and encrypt outgoing

// Collects the pieces of a folder listing over several list events until the last one or an error.
std::string g_listing;        // the listing being received
uint64_t g_progress = 0;      // bytes of the transfer running

// Receives the client module's events. The event decides which member of p is valid, so each case
// reads only its own.
void ftc_cback(tBTA_FTC_EVT event, tBTA_FTC* p) {
  switch (event) {
    case BTA_FTC_ENABLE_EVT: StackdrvEvent("ftc-enabled").emit(); break;
    case BTA_FTC_OPEN_EVT:
      StackdrvEvent("ftc-open").num("service", p->open.service).code16("version", p->open.version).emit();
      break;
    case BTA_FTC_CLOSE_EVT: StackdrvEvent("ftc-close").num("status", p->status).emit(); break;
    case BTA_FTC_AUTH_EVT: StackdrvEvent("ftc-auth").num("userid_required", p->auth.userid_required).emit(); break;
    case BTA_FTC_LIST_EVT:
      // A list event may carry no data, for instance one that only reports the end, so the pointer
      // and length are tested before appending.
      if (p->list.p_data != nullptr && p->list.len > 0)
        g_listing.append(reinterpret_cast<const char*>(p->list.p_data), p->list.len);
      // An error ends the listing even without the final mark, and what had arrived by then is
      // printed. Pieces of 100 and 40 bytes give len=140.
      if (p->list.final || p->list.status != BTA_FTC_OK) {
        StackdrvEvent("ftc-list").num("status", p->list.status).num("len", g_listing.size()).emit();
        StackdrvEvent("ftc-listing").text("xml", g_listing).emit();
        g_listing.clear();
      }
      break;
    // Each event brings the bytes since the last one, not a running total: 1000, 1000 and 500 end
    // as bytes=2500.
    case BTA_FTC_PROGRESS_EVT: g_progress += p->prog.bytes; break;
    case BTA_FTC_PUTFILE_EVT:
      StackdrvEvent("ftc-put").num("status", p->status).num("bytes", g_progress).emit();
      g_progress = 0;
      break;
    case BTA_FTC_GETFILE_EVT:
      StackdrvEvent("ftc-get").num("status", p->status).num("bytes", g_progress).emit();
      g_progress = 0;
      break;
    case BTA_FTC_CHDIR_EVT: StackdrvEvent("ftc-cd").num("status", p->status).emit(); break;
    case BTA_FTC_MKDIR_EVT: StackdrvEvent("ftc-mkdir").num("status", p->status).emit(); break;
    case BTA_FTC_REMOVE_EVT: StackdrvEvent("ftc-rm").num("status", p->status).emit(); break;
    default: StackdrvEvent("ftc-event").num("event", event).emit(); break;
  }
}

// Sets the file root before enabling, so it is in place when the client starts.
void verb_enable(const StackdrvArgs&) {
  // The client's local files stay below the phone's card folder.
  btapp_fs_set_root(kFtcAppId, kLocalRoot);
  BTA_FtcEnable(ftc_cback, kFtcAppId);
}

void verb_open(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint32_t services = BTA_FTC_SERVICE_FTP;
  if (!a.addr(0, bda)) return;
  // Without the second argument the mask stays at the file transfer bit; when given, it must not
  // be 0.
  if (a.count() > 1 && !a.number(1, 1, 0xFFFFFFFF, &services)) return;
  BTA_FtcOpen(bda, kFtcSecMask, services);
}

void verb_ls(const StackdrvArgs& a) {
  // Drops what is left of a listing that never reached its end, which would otherwise stand in
  // front of the new one.
  g_listing.clear();
  BTA_FtcListDir(a.count() > 0 ? a.at(0).c_str() : "", nullptr);
}

// An empty name has two meanings here, told apart by the flag: with BTA_FTC_FLAG_BACKUP it goes up
// one folder, without it back to the root. Other names go down into that folder.
void verb_cd(const StackdrvArgs& a) {
  const std::string& n = a.at(0);
  if (n == "..")
    BTA_FtcChDir("", BTA_FTC_FLAG_BACKUP);
  else
    BTA_FtcChDir(n == "/" ? "" : n.c_str(), BTA_FTC_FLAG_NONE);
}

void verb_mkdir(const StackdrvArgs& a) { BTA_FtcMkDir(a.at(0).c_str()); }
void verb_rm(const StackdrvArgs& a) { BTA_FtcRemove(a.at(0).c_str()); }

void verb_put(const StackdrvArgs& a) {
  if (!a.file_name(0, StackdrvNameRule::kLoose)) return;
  // Starts from 0 even if an earlier transfer stopped without its closing event.
  g_progress = 0;
  // The joined path, such as /mnt/sdcard/a.txt for a.txt, is a temporary that lives until the call
  // returns.
  BTA_FtcPutFile((std::string(kLocalRoot) + "/" + a.at(0)).c_str());
}

void verb_get(const StackdrvArgs& a) {
  // The name rule applies to the local name, argument 1; the remote name goes to the peer as
  // typed.
  if (!a.file_name(1, StackdrvNameRule::kLoose)) return;
  g_progress = 0;
  BTA_FtcGetFile(a.at(0).c_str(), (std::string(kLocalRoot) + "/" + a.at(1)).c_str(), nullptr, BTA_FTC_GET_FILE);
}

// A missing user ID is passed as null rather than as an empty string.
void verb_auth(const StackdrvArgs& a) { BTA_FtcAuthRsp(a.at(0).c_str(), a.count() > 1 ? a.at(1).c_str() : nullptr); }
void verb_abort(const StackdrvArgs&) { BTA_FtcAbort(); }
void verb_close(const StackdrvArgs&) { BTA_FtcClose(); }
void verb_disable(const StackdrvArgs&) { BTA_FtcDisable(); }

constexpr StackdrvRun kStack = StackdrvRun::kStackTask;

// The numbers in each row are the fewest and the most arguments; verbs with an optional argument
// test the count before they read it.
const StackdrvVerb ftc_verbs[] = {
    {"ftc-enable", "", "enables the file-transfer client", "ftc-enabled", 0, 0, kStack, verb_enable},
    {"ftc-disable", "", "disables it", "-", 0, 0, kStack, verb_disable},
    {"ftc-open", "ADDR [SERVICES]", "searches and connects (services: mask, default the file transfer bit)",
     "ftc-open service=N version=0xVVVV, or ftc-close status=N", 1, 2, kStack, verb_open},
    {"ftc-ls", "[FOLDER]", "lists a folder (the current one by default)",
     "ftc-list status=N len=N; ftc-listing xml=\"...\"", 0, 1, kStack, verb_ls},
    {"ftc-cd", "NAME|..|/", "changes the folder", "ftc-cd status=N", 1, 1, kStack, verb_cd},
    {"ftc-mkdir", "NAME", "makes a folder and changes into it", "ftc-mkdir status=N", 1, 1, kStack, verb_mkdir},
    {"ftc-rm", "NAME", "removes a file or folder", "ftc-rm status=N", 1, 1, kStack, verb_rm},
    {"ftc-put", "LOCAL", "puts /mnt/sdcard/LOCAL under its own name", "ftc-put status=N bytes=N", 1, 1, kStack,
     verb_put},
    {"ftc-get", "REMOTE LOCAL", "gets REMOTE into /mnt/sdcard/LOCAL", "ftc-get status=N bytes=N", 2, 2, kStack,
     verb_get},
    {"ftc-auth", "PASSWORD [USERID]", "answers the server's authentication challenge", "-", 1, 2, kStack,
     verb_auth},
    {"ftc-abort", "", "aborts the transfer running", "ftc-put/ftc-get status=6", 0, 0, kStack, verb_abort},
    {"ftc-close", "", "disconnects", "ftc-close status=N", 0, 0, kStack, verb_close},
};

}  // namespace

const StackdrvVerbTable stackdrv_ftc_verbs = stackdrv_table("file-transfer client", ftc_verbs);
