// Stack-driver verbs of the printing engine: the sender (start it towards a
// printer, push documents from /mnt/sdcard, send SOAP requests, abort and
// stop, serve the objects its documents refer to from /mnt/sdcard) and the
// printer (take documents into /mnt/sdcard, answer SOAP requests, fetch
// referenced objects back from the sender). The file functions use the phone's /mnt/sdcard and answer
// through the file reply messages, as the file call-outs do.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "stack/bpp/bpp_api.h"
#include "stack/bpp/bpp_ops.h"
#include "stack/goep/goep_api.h"
#include "stack/sdp/sdp_api.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

// Runs both ends of a printing session from commands: a sender that pushes documents and SOAP
// requests, and a printer that takes them and answers. A verb hands its request to the printing
// engine and prints a line; what follows arrives in sender_cback or printer_cback, and the latter
// also replies. Each role registers its own file functions when it starts, reading ones for the
// sender and writing ones for the printer. The printer's answers to GetEvent depend on g_doc_done,
// g_hold and g_event_job, which a put, a finished document, bpp-pr-hold and GetEvent itself
// change.
constexpr const char* kRoot = "/mnt/sdcard";
constexpr uint16_t kFileOk = 0, kFileFail = 1, kFileEof = 4;

// Opens for reading whatever flags are asked, as the sender has no use for writing. A file that
// opens but cannot be measured is closed again before the failure is reported, so no descriptor is
// left behind. The failure value 0xFFFFFFFF reads as -1 in the signed argument of fs_close, which
// skips it.
void fs_open(const char* p_path, uint16_t, uint32_t, uint16_t evt, uint8_t) {
  const int fd = ::open(p_path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    GOEP_OpenRsp(0xFFFFFFFFu, kFileFail, 0, evt);
    return;
  }
  GOEP_OpenRsp(static_cast<uint32_t>(fd), kFileOk, static_cast<uint32_t>(st.st_size), evt);
}

void fs_close(int32_t fd, uint8_t) {
  if (fd >= 0) ::close(fd);
}

void fs_seek(int32_t fd, int32_t offset, int16_t origin, uint8_t) {
  ::lseek(fd, offset, origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END);
}

// Reads until the buffer is full or the file ends. A read error drops what was gathered and
// reports 0 bytes with kFileFail; the end of the file keeps it, so a 1000-byte file in pieces of
// 600 gives 600 with kFileOk and then 400 with kFileEof.
void fs_read(int32_t fd, uint8_t* p_buf, uint16_t size, uint16_t evt, uint8_t) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, p_buf + got, size - got);
    if (n < 0) {
      GOEP_ReadRsp(static_cast<uint32_t>(fd), kFileFail, 0, evt);
      return;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  GOEP_ReadRsp(static_cast<uint32_t>(fd), got < size ? kFileEof : kFileOk, static_cast<uint16_t>(got), evt);
}

// The type behind p_data depends on the event: a status byte, the peer's address or a record, and
// some cases do not use it. A new case must cast to what its event delivers.
void sender_cback(uint8_t handle, uint8_t channel, uint8_t event, void* p_data) {
  switch (event) {
    case BPP_SND_START_EVT:
      StackdrvEvent("bpp-snd-start").num("chnl", channel).num("status", *static_cast<uint8_t*>(p_data)).emit();
      break;
    case BPP_SND_CON_EVT:
      StackdrvEvent("bpp-snd-connect").num("chnl", channel).addr("peer", static_cast<uint8_t*>(p_data)).emit();
      break;
    case BPP_SND_CLOSE_EVT:
      StackdrvEvent("bpp-snd-close").num("chnl", channel).emit();
      break;
    case BPP_SND_PROGRESS_EVT:
      break;  // one line a packet would flood the output
    case BPP_SND_DOC_CMPL_EVT:
      StackdrvEvent("bpp-snd-doc-done").num("status", *static_cast<uint8_t*>(p_data)).emit();
      break;
    case BPP_SND_ABORT_EVT:
      StackdrvEvent("bpp-snd-abort").num("chnl", channel).emit();
      break;
    case BPP_SND_REQ_FAIL_EVT:
      StackdrvEvent("bpp-snd-req-fail").num("chnl", channel).code8("status", *static_cast<uint8_t*>(p_data)).emit();
      break;
    case BPP_SND_TIMEOUT_EVT:
      StackdrvEvent("bpp-snd-timeout").num("chnl", channel).emit();
      break;
    case BPP_SND_AUTH_EVT:
      StackdrvEvent("bpp-snd-auth").num("chnl", channel).emit();
      break;
    case BPP_SND_GET_REF_OBJ_EVT: {
      // Objects are served from /mnt/sdcard under their plain names; any
      // other name is not found.
      const auto* r = static_cast<const bpp_ref_obj_req*>(p_data);
      const std::string name = r->p_name ? r->p_name : "";
      StackdrvEvent("bpp-snd-get-ref").text("name", name).num("offset", r->offset).num("count", r->count).emit();
      const std::string path = std::string(kRoot) + "/" + name;
      // The name comes from the printer, so it is checked before access looks at the card. Offset
      // and count are just printed; the reply gives the path of the whole file, or null to refuse.
      const bool ok = stackdrv_plain_name(name, StackdrvNameRule::kLoose) && ::access(path.c_str(), R_OK) == 0;
      BPP_GetRefObjRsp(ok ? path.c_str() : nullptr);
      break;
    }
    case BPP_SND_GET_PR_ATTR_EVT: {
      const auto* a = static_cast<const bpp_pr_attrs_rec*>(p_data);
      StackdrvEvent("bpp-snd-pr-attrs").text("name", a->name).num("state", a->state).num("status", a->op_status).emit();
      break;
    }
    case BPP_SND_CREATE_JOB_EVT:
    case BPP_SND_GET_JOB_ATTR_EVT:
    case BPP_SND_CANCEL_JOB_EVT:
    case BPP_SND_GET_EVENT_EVT:
    case BPP_SND_CREATE_PREC_JOB_EVT:
    case BPP_SND_GET_MARGIN_EVT: {
      const auto* r = static_cast<const bpp_op_result*>(p_data);
      StackdrvEvent("bpp-snd-soap")
          .num("op", event)
          .num("job", r->job_id)
          .num("jstate", r->job_state)
          .num("pstate", r->pr_state)
          .num("status", r->op_status)
          .emit();
      break;
    }
    default:
      StackdrvEvent("bpp-snd-event").num("handle", handle).num("chnl", channel).num("event", event).emit();
      break;
  }
}

// bpp-sender ADDR SCN (0: found by service search)
void verb_sender(const StackdrvArgs& a) {
  bpp_snd_start_rec rec{};
  uint32_t scn = 0;
  if (!a.addr(0, rec.printer) || !a.number(1, 0, 30, &scn)) return;
  // The slots are open, close, write, read and seek. The sender only reads, so write is null; the
  // printer fills the same record the other way round.
  rec.fns = bpp_file_fns{fs_open, fs_close, nullptr, fs_read, fs_seek};
  rec.cback = sender_cback;
  rec.scn = static_cast<uint8_t>(scn);
  BPP_StartSender(&rec);
  StackdrvEvent("bpp-sender").num("scn", scn).emit();
}

// bpp-send-doc NAME MIME [JOBID [refs]]
void verb_send_doc(const StackdrvArgs& a) {
  if (!a.file_name(0, StackdrvNameRule::kLoose)) return;
  uint32_t job = 0;
  if (a.count() > 2 && !a.number(2, 0, 0xFFFFFFFF, &job)) return;
  if (a.count() > 3 && a.at(3) != "refs") return (void)a.fail(4, "refs");
  const std::string path = std::string(kRoot) + "/" + a.at(0);
  // Job 0 and a flag of 0 stand in when the optional words are missing; refs can be given only
  // after a job id, as it is recognised by position.
  const uint8_t rc = BPP_SendDoc(job, a.at(1).c_str(), path.c_str(), a.count() > 3 ? 1 : 0);
  if (rc != BPP_API_OK) return stackdrv_error(a.verb(), rc);
  StackdrvEvent("bpp-send-doc").text("name", a.at(0)).emit();
}

// bpp-create-job [COPIES]
void verb_create_job(const StackdrvArgs& a) {
  bpp_job_attrs attrs{};
  attrs.cancel_on_lost_link = 2;
  attrs.doc_format = "text/plain";
  uint32_t copies = 1;
  if (a.count() > 0 && !a.number(0, 1, 99, &copies)) return;
  attrs.copies = copies;
  const uint8_t rc = BPP_CreateJob(&attrs, 0);
  if (rc != BPP_API_OK) return stackdrv_error(a.verb(), rc);
  StackdrvEvent("bpp-create-job").emit();
}

// bpp-job-attrs JOBID
void verb_job_attrs(const StackdrvArgs& a) {
  uint32_t job = 0;
  if (!a.number(0, 0, 0xFFFFFFFF, &job)) return;
  const uint8_t rc = BPP_GetJobAttrs(0xFFFFFFFF, job, BPP_JOB_CHANNEL);
  if (rc != BPP_API_OK) return stackdrv_error(a.verb(), rc);
  StackdrvEvent("bpp-job-attrs").num("job", job).emit();
}

// bpp-abort JOBID (0 aborts the document being pushed)
void verb_abort(const StackdrvArgs& a) {
  uint32_t job = 0;
  if (!a.number(0, 0, 0xFFFFFFFF, &job)) return;
  // One call with two outcomes: 0 ends the push and shows up as bpp-snd-abort, while a job id
  // sends a CancelJob whose reply is printed as bpp-snd-soap.
  const uint8_t rc = BPP_AbortDoc(job, BPP_JOB_CHANNEL);
  if (rc != BPP_API_OK) return stackdrv_error(a.verb(), rc);
  StackdrvEvent("bpp-abort").num("job", job).emit();
}

// Connects the status channel that bpp-get-event needs, so it comes first; the connection is
// reported later as bpp-snd-connect with chnl=2.
void verb_status(const StackdrvArgs&) {
  BPP_ConnStatusService();
  StackdrvEvent("bpp-status").emit();
}

// bpp-get-event JOBID
void verb_get_event(const StackdrvArgs& a) {
  uint32_t job = 0;
  if (!a.number(0, 0, 0xFFFFFFFF, &job)) return;
  const uint8_t rc = BPP_GetEvent(job);
  if (rc != BPP_API_OK) return stackdrv_error(a.verb(), rc);
  StackdrvEvent("bpp-get-event").num("job", job).emit();
}

void verb_stop(const StackdrvArgs&) {
  BPP_StopSender();
  StackdrvEvent("bpp-stop").emit();
}

// bpp-auth PASSWORD: the answer to the printer's authentication challenge.
void verb_auth(const StackdrvArgs& a) {
  const std::string& pw = a.at(0);
  // The length is capped at 16, so a password of 20 characters is passed with length 16. The
  // record is filled by position, and its pointer refers to the argument's own text, which lasts
  // for the call.
  bpp_auth_rsp rsp{pw.c_str(), nullptr, static_cast<uint8_t>(std::min<size_t>(pw.size(), 16)), 0};
  const uint8_t rc = BPP_AuthRsp(&rsp);
  if (rc != BPP_API_OK) return stackdrv_error(a.verb(), rc);
  StackdrvEvent("bpp-auth").emit();
}

// The printer side: documents go to /mnt/sdcard under their plain names,
// SOAP requests are answered at once with fixed values.
void pr_open(const char* p_path, uint16_t, uint32_t, uint16_t evt, uint8_t) {
  const int fd = ::open(p_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  GOEP_OpenRsp(fd < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(fd), fd < 0 ? kFileFail : kFileOk, 0, evt);
}

// Repeats until all is written, as write may take only part. Anything short of the full size is a
// failure, including a write on the -1 of a failed open.
void pr_write(int32_t fd, const uint8_t* p_buf, uint16_t size, uint16_t evt, uint8_t) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, p_buf + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  GOEP_WriteRsp(static_cast<uint32_t>(fd), done == size ? kFileOk : kFileFail, evt);
}

// Starts at 1 because 0 means no job in g_event_job. CreateJob and CreatePreciseJob draw from the
// same counter, and restarting the printer does not reset it, so a restart does not hand out an
// earlier id.
uint32_t next_job_id = 1;
// The job's state follows its document: printing (the printer processing)
// until a document has arrived whole, then completed (the printer idle).
bool g_doc_done = false;
uint32_t g_event_job = 0;  // job of the open GetEvent stream
// Held: the job stays "printing" after its document until bpp-pr-event
// completes it (so that the printer can fetch the objects it refers to).
bool g_hold = false;

// Sends one event of three attributes: job id, job state and printer state. While the document is
// on its way, or the job is held, the states are 1 and 2 (printing, processing); once it has
// arrived and nothing holds it they are 4 and 1 (completed, idle). The two states use the same
// condition and must change together.
void send_job_event(uint8_t handle, uint32_t job) {
  bpp_attr attrs[] = {{job, 0, BPP_ATTR_NUM, BPP_AID_JOB_ID},
                      {g_doc_done && !g_hold ? 4u : 1u, 0, BPP_ATTR_JOB_STATE, 21},
                      {g_doc_done && !g_hold ? 1u : 2u, 0, BPP_ATTR_PR_STATE, 3}};
  bpp_attr_list list{attrs, 3};
  BPP_GetEventRsp(handle, &list, 0);
}
std::string pr_password;  // answered to a sender that must authenticate
char pr_name[] = "zml printer";
// Used for both the printer attributes and the service record, so the two cannot disagree about
// the formats.
char pr_formats[] = "text/plain,image/jpeg";

// Works in two stages. The first switch handles events of the role itself and returns; what it
// does not know falls to the range test, and only SOAP operations go on to the second switch. Each
// of those is answered before the callback returns.
void printer_cback(uint8_t handle, uint8_t channel, uint8_t event, void* p_data) {
  switch (event) {
    case BPP_PR_START_EVT: {
      const auto* d = static_cast<const bpp_pr_started*>(p_data);
      StackdrvEvent("bpp-pr-start").num("started", d->num).emit();
      return;
    }
    case BPP_PR_CON_EVT:
      StackdrvEvent(channel == BPP_OBJECT_CHANNEL ? "bpp-pr-obj-connect" : "bpp-pr-connect")
          .num("handle", handle)
          .addr("peer", static_cast<uint8_t*>(p_data))
          .emit();
      return;
    case BPP_PR_CLOSE_EVT:
      StackdrvEvent(channel == BPP_OBJECT_CHANNEL ? "bpp-pr-obj-close" : "bpp-pr-close").num("handle", handle).emit();
      return;
    case BPP_PR_AUTH_EVT:
      StackdrvEvent("bpp-pr-auth").num("handle", handle).emit();
      BPP_Password(handle, pr_password.c_str(), nullptr);
      return;
    case BPP_PR_OBJ_GET_CMPL_EVT:
      StackdrvEvent("bpp-pr-obj-done").num("handle", handle).code8("code", *static_cast<uint8_t*>(p_data)).emit();
      return;
    case BPP_PR_OBJ_OPEN_FAIL_EVT:
      StackdrvEvent("bpp-pr-obj-fail").num("handle", handle).num("status", *static_cast<uint16_t*>(p_data)).emit();
      return;
    case BPP_PR_PUT_EVT:
    case BPP_PR_JOB_PUT_EVT: {
      // Cleared first, so that a GetEvent arriving during the new document reports printing again
      // and not the state of the one before.
      g_doc_done = false;
      const auto* put = static_cast<const bpp_pr_put*>(p_data);
      const std::string name(put->name, put->name_len);
      const bool ok = stackdrv_plain_name(name, StackdrvNameRule::kLoose);
      StackdrvEvent("bpp-pr-put")
          .num("handle", handle)
          .num("job", put->job_id)
          .text("type", std::string(put->type, put->type_len))
          .text("name", name)
          .emit();
      // Answers with the target path and 0x20, or with 0x40 for a name that is not plain. The
      // joined string is a temporary that lives until the end of this statement, so it must stay
      // inside the call.
      BPP_NameRsp(handle, ok ? (std::string(kRoot) + "/" + name).c_str() : "", ok ? 0x20 : 0x40);
      return;
    }
    case BPP_PR_DOC_CMPL_EVT:
      StackdrvEvent("bpp-pr-doc-done").num("handle", handle).emit();
      // The job is printed: an open GetEvent stream is told so.
      g_doc_done = true;
      if (g_event_job && !g_hold) send_job_event(handle, g_event_job);
      return;
    case BPP_PR_ABORT_EVT:
      StackdrvEvent("bpp-pr-abort").num("handle", handle).emit();
      return;
    default:
      break;
  }
  // Only SOAP operations deliver a bpp_pr_req, so any other number must stop here before the cast
  // below.
  if (event < BPP_OP_FIRST || event > BPP_OP_LAST) {
    StackdrvEvent("bpp-pr-event").num("handle", handle).num("event", event).emit();
    return;
  }
  const auto* r = static_cast<const bpp_pr_req*>(p_data);
  StackdrvEvent("bpp-pr-soap")
      .num("handle", handle)
      .num("op", event)
      .num("job", r->job_id)
      .num("attrs", r->num_attrs)
      .num("ids", r->num_ids)
      .num("complete", r->complete)
      .emit();
  switch (event) {
    case BPP_OP_CREATE_JOB:
      BPP_CreateJobRsp(handle, next_job_id++, 0);
      return;
    case BPP_OP_CREATE_PREC_JOB:
      BPP_CreatePreciseJobRsp(handle, next_job_id++, 0);
      return;
    case BPP_OP_CANCEL_JOB:
      BPP_CancelJobRsp(handle, channel, r->job_id, 0);
      return;
    case BPP_OP_GET_JOB_ATTRS: {
      // These values are fixed: the job is reported as completed (4) whatever g_doc_done says,
      // unlike the answer to GetEvent.
      bpp_attr attrs[] = {{4, 0, BPP_ATTR_JOB_STATE, 21}, {0, 0, BPP_ATTR_NUM, 23}};
      bpp_attr_list list{attrs, 2};
      BPP_GetJobAttrsRsp(handle, channel, r->job_id, &list, 0);
      return;
    }
    case BPP_OP_GET_EVENT:
      // Remembered so that the end of the document can send a second event on the stream; the
      // first goes out at once with the current state.
      g_event_job = r->job_id;
      send_job_event(handle, r->job_id);
      return;
    case BPP_OP_GET_PR_ATTRS: {
      // Every attribute a printer may give; the location carries a control
      // character (ESC) as a careless printer might send it, and the media
      // sizes are as many as a real printer lists.
      static char location[] = "desk\x1b[2J 4";
      static char sizes[] =
          "iso_a4_210x297mm,na_index-4x6_4x6in,iso_a5_148x210mm,iso_a3_297x420mm,na_letter_8.5x11in,"
          "na_legal_8.5x14in,iso_b5_176x250mm,jis_b5_182x257mm,na_5x7_5x7in,iso_a6_105x148mm";
      static char types[] = "stationery,photographic-glossy";
      static char images[] = "image/jpeg";
      static char reason[] = "media-low";
      static bpp_medium loaded[] = {{"iso_a4_210x297mm", 1}, {"na_index-4x6_4x6in", 26}};
      // Each row is value, count, type and attribute id. The count is used for the loaded media
      // alone, where 2 is the number of entries in loaded. The masks combine bits, so 0x10 | 0x20
      // is 0x30.
      bpp_attr attrs[] = {{reinterpret_cast<uintptr_t>(pr_name), 0, BPP_ATTR_TEXT, 1},
                          {reinterpret_cast<uintptr_t>(location), 0, BPP_ATTR_TEXT, 2},
                          {1, 0, BPP_ATTR_PR_STATE, 3},
                          {reinterpret_cast<uintptr_t>(reason), 0, BPP_ATTR_TEXT, 4},
                          {reinterpret_cast<uintptr_t>(pr_formats), 0, BPP_ATTR_TEXT, BPP_AID_DOC_FMTS},
                          {1, 0, BPP_ATTR_BOOL, 6},
                          {9, 0, BPP_ATTR_NUM, 7},
                          {0x10 | 0x20, 0, BPP_ATTR_SIDES_MASK, BPP_AID_SIDES_SUP},
                          {4, 0, BPP_ATTR_NUM, 9},
                          {0x10 | 0x20, 0, BPP_ATTR_ORIEN_MASK, BPP_AID_ORIEN_SUP},
                          {reinterpret_cast<uintptr_t>(sizes), 0, BPP_ATTR_TEXT, BPP_AID_MEDIA_SIZES},
                          {reinterpret_cast<uintptr_t>(types), 0, BPP_ATTR_TEXT, BPP_AID_MEDIA_TYPES},
                          {reinterpret_cast<uintptr_t>(loaded), 2, BPP_ATTR_MEDIA_LOADED, BPP_AID_MEDIA_LOADED},
                          {0x20 | 0x40, 0, BPP_ATTR_QUALITY_MASK, BPP_AID_QUALITY_SUP},
                          {3, 0, BPP_ATTR_NUM, 15},
                          {reinterpret_cast<uintptr_t>(images), 0, BPP_ATTR_TEXT, BPP_AID_IMAGE_FMTS},
                          {80, 0, BPP_ATTR_NUM, 17},
                          {66, 0, BPP_ATTR_NUM, 18}};
      // Taking the number from the array keeps the count right when a row is added; it is 18 now
      // and must fit in a uint8_t.
      bpp_attr_list list{attrs, static_cast<uint8_t>(std::size(attrs))};
      BPP_GetPrAttrsRsp(handle, channel, &list, 0);
      return;
    }
    default:
      // Any operation in the range without a case of its own lands here and gets a margins reply,
      // so a new one needs its case above.
      BPP_GetMarginsRsp(handle, "5,5,5,5", 0);
      return;
  }
}

// bpp-printer SCN [STS_SCN [PASSWORD]]: with a password, senders must
// authenticate with it.
void verb_printer(const StackdrvArgs& a) {
  uint32_t scn = 0, sts = 0;
  if (!a.number(0, 1, 30, &scn)) return;
  if (a.count() > 1 && !a.number(1, 1, 30, &sts)) return;
  // Set on each start, so leaving the word out turns authentication off again; printer_cback
  // replies with it on the authentication event.
  pr_password = a.count() > 2 ? a.at(2) : "";
  bpp_pr_start_rec rec{};
  rec.auth = pr_password.empty() ? 0 : 1;
  rec.fns = bpp_file_fns{pr_open, fs_close, pr_write, nullptr, nullptr};
  rec.cback = printer_cback;
  rec.job_scn = static_cast<uint8_t>(scn);
  rec.sts_scn = static_cast<uint8_t>(sts);
  rec.num_jobs = 1;
  // The printing module publishes the printer's record; the driver stands
  // in for it: DirectPrinting on the job channel, Basic Printing v1.2.
  static uint32_t sdp_handle = 0;
  // The record is registered on the first start and its handle kept, so stopping and starting the
  // printer does not add a second one.
  if (!sdp_handle) {
    const uint16_t cls = 0x1118;
    if (GOEP_Register("Direct Printing", &sdp_handle, static_cast<uint8_t>(scn), 1, &cls, 0x1122, 0x0102) !=
        GOEP_SUCCESS)
      return stackdrv_error(a.verb(), "sdp");
    // The printer's facts a sender reads before it connects: its document
    // formats, character repertoires (every repertoire bit set but the
    // top one), colour, enhanced layout and its IEEE 1284 id, whose value
    // starts with its own length, most significant byte first.
    static const char kId1284[] = "MFG:ZML;MDL:Desk 4;CMD:PCL,PDF;";
    uint8_t id[2 + sizeof(kId1284) - 1];
    // The length counts its own two bytes: 2 and 31 characters give 33, stored as 0 and 33. One
    // byte holds it only while the total is below 256, which is why the high byte can be a plain
    // 0.
    id[0] = 0;
    id[1] = sizeof(id);
    std::memcpy(id + 2, kId1284, sizeof(kId1284) - 1);
    uint8_t rep[16];
    std::memset(rep, 0xFF, sizeof(rep));
    // The 16 bytes are 128 bits; 0x7F clears the top bit of the first byte and leaves 127 set.
    rep[0] = 0x7F;
    const uint8_t yes = 1;
    if (!SDP_AddAttribute(sdp_handle, 0x0350, TEXT_STR_DESC_TYPE, sizeof(pr_formats) - 1,
                          reinterpret_cast<const uint8_t*>(pr_formats)) ||
        !SDP_AddAttribute(sdp_handle, 0x0352, UINT_DESC_TYPE, sizeof(rep), rep) ||
        !SDP_AddAttribute(sdp_handle, 0x0356, BOOLEAN_DESC_TYPE, 1, &yes) ||
        !SDP_AddAttribute(sdp_handle, 0x0358, TEXT_STR_DESC_TYPE, sizeof(id), id) ||
        !SDP_AddAttribute(sdp_handle, 0x0366, BOOLEAN_DESC_TYPE, 1, &yes))
      return stackdrv_error(a.verb(), "sdp");
  }
  // The status channel: a PrintingStatus record whose additional protocol
  // list names the status channel.
  static uint32_t sts_handle = 0;
  if (sts && !sts_handle) {
    const uint16_t cls = 0x1123;
    if (GOEP_Register("Printing Status", &sts_handle, static_cast<uint8_t>(sts), 1, &cls, 0, 0) != GOEP_SUCCESS ||
        GOEP_AddProtoLists(sts_handle, static_cast<uint8_t>(sts)) != GOEP_SUCCESS)
      return stackdrv_error(a.verb(), "sdp");
  }
  BPP_StartPrinter(&rec);
  StackdrvEvent("bpp-printer").num("scn", scn).emit();
}

// Reads a job channel number from 1 to BPP_MAX_JOB_CHANNELS. The result means something only when
// ok comes back true, so each caller tests it before calling the engine.
uint8_t handle_arg(const StackdrvArgs& a, size_t i, bool* ok) {
  uint8_t h = 0;
  *ok = a.number(i, 1, BPP_MAX_JOB_CHANNELS, &h);
  return h;
}

// bpp-pr-ref-open HANDLE: the object channel of job channel HANDLE, found
// by a service search of the sender.
void verb_pr_ref_open(const StackdrvArgs& a) {
  bool ok = false;
  const uint8_t h = handle_arg(a, 0, &ok);
  if (!ok) return;
  BPP_ConRefObjService(h);
  StackdrvEvent("bpp-pr-ref-open").num("handle", h).emit();
}

void verb_pr_ref_close(const StackdrvArgs& a) {
  bool ok = false;
  const uint8_t h = handle_arg(a, 0, &ok);
  if (!ok) return;
  BPP_DisconRefObjService(h);
  StackdrvEvent("bpp-pr-ref-close").num("handle", h).emit();
}

// bpp-pr-ref-get HANDLE OBJECT FILE OFFSET COUNT [size]
void verb_pr_ref_get(const StackdrvArgs& a) {
  bool ok = false;
  const uint8_t h = handle_arg(a, 0, &ok);
  if (!ok) return;
  // FILE is checked because it becomes a path here; OBJECT is only passed on to be asked of the
  // sender, and sender_cback checks it on that side.
  if (!a.file_name(2, StackdrvNameRule::kLoose)) return;
  uint32_t offset = 0, count = 0;
  if (!a.number(3, 0, 0xFFFFFFFF, &offset) || !a.number(4, 0, 0xFFFFFFFF, &count)) return;
  if (a.count() > 5 && a.at(5) != "size") return (void)a.fail(6, "size");
  const std::string path = std::string(kRoot) + "/" + a.at(2);
  BPP_GetRefObj(h, path.c_str(), a.at(1).c_str(), offset, count, a.count() > 5 ? 1 : 0);
  StackdrvEvent("bpp-pr-ref-get").num("handle", h).text("object", a.at(1)).emit();
}

void verb_pr_ref_abort(const StackdrvArgs& a) {
  bool ok = false;
  const uint8_t h = handle_arg(a, 0, &ok);
  if (!ok) return;
  BPP_Abort(h);
  StackdrvEvent("bpp-pr-ref-abort").num("handle", h).emit();
}

void verb_pr_close(const StackdrvArgs& a) {
  bool ok = false;
  const uint8_t h = handle_arg(a, 0, &ok);
  if (!ok) return;
  BPP_PrClose(h);
  // The line is named bpp-pr-close-req to keep the request apart from bpp-pr-close, which
  // printer_cback prints on the close event.
  StackdrvEvent("bpp-pr-close-req").num("handle", h).emit();
}

// bpp-pr-event HANDLE JOBID PRSTATE: the next event of an open GetEvent
// stream (job completed, printer state 1 idle, 2 processing, 3 stopped).
void verb_pr_event(const StackdrvArgs& a) {
  bool ok = false;
  const uint8_t h = handle_arg(a, 0, &ok);
  if (!ok) return;
  uint32_t job = 0, state = 0;
  if (!a.number(1, 0, 0xFFFFFFFF, &job) || !a.number(2, 1, 3, &state)) return;
  // Built like the event of send_job_event, but with the job state fixed at 4 and the printer
  // state from the command. It changes neither g_hold nor g_doc_done, so a later GetEvent still
  // answers from those.
  bpp_attr attrs[] = {{job, 0, BPP_ATTR_NUM, BPP_AID_JOB_ID}, {4, 0, BPP_ATTR_JOB_STATE, 21},
                      {state, 0, BPP_ATTR_PR_STATE, 3}};
  bpp_attr_list list{attrs, 3};
  BPP_GetEventRsp(h, &list, 0);
  StackdrvEvent("bpp-pr-event").num("handle", h).num("pstate", state).emit();
}

// bpp-pr-hold 1|0: jobs stay printing after their document (1), or
// complete with it (0, the default).
void verb_pr_hold(const StackdrvArgs& a) {
  uint32_t on = 0;
  if (!a.number(0, 0, 1, &on)) return;
  // Only sets the flag: releasing the hold sends no event for a document that has already arrived,
  // but the next GetEvent sees it.
  g_hold = on != 0;
  StackdrvEvent("bpp-pr-hold").num("on", on).emit();
}

void verb_pr_stop(const StackdrvArgs&) {
  BPP_StopPrinter();
  StackdrvEvent("bpp-pr-stop").emit();
}

constexpr StackdrvRun kStack = StackdrvRun::kStackTask;

// The two numbers in each row are the least and greatest argument counts. Functions test count
// only for the optional words, so the least number must cover each at() they call without a test.
// Channel numbers in the expected lines are 1 for jobs, 2 for status and 3 for objects.
const StackdrvVerb bpp_verbs[] = {
    {"bpp-sender", "ADDR SCN", "starts the printing sender towards the printer's job channel SCN (0: searched)",
     "bpp-sender scn=N; bpp-snd-start chnl=1 status=N; bpp-snd-connect chnl=1 peer=ADDR", 2, 2, kStack,
     verb_sender},
    {"bpp-send-doc", "NAME MIME [JOBID [refs]]",
     "pushes the file NAME of /mnt/sdcard as a document; with refs the document refers to objects, served from "
     "/mnt/sdcard by the referenced-object server",
     "bpp-send-doc name=\"...\"; bpp-snd-start chnl=3 status=N; bpp-snd-get-ref name=\"...\" offset=N count=N; "
     "bpp-snd-doc-done status=N",
     2, 4, kStack, verb_send_doc},
    {"bpp-auth", "PASSWORD", "answers the printer's authentication challenge", "bpp-auth", 1, 1, kStack,
     verb_auth},
    {"bpp-create-job", "[COPIES]", "sends CreateJob for a text/plain document",
     "bpp-create-job; bpp-snd-soap op=8 job=N ... | bpp-snd-req-fail chnl=1 status=0xNN", 0, 1, kStack,
     verb_create_job},
    {"bpp-job-attrs", "JOBID", "sends GetJobAttributes for every job attribute",
     "bpp-job-attrs job=N; bpp-snd-soap op=9 ... | bpp-snd-req-fail chnl=1 status=0xNN", 1, 1, kStack,
     verb_job_attrs},
    {"bpp-abort", "JOBID", "CancelJob for JOBID, or with 0 an ABORT of the document being pushed",
     "bpp-abort job=N; bpp-snd-abort chnl=1 | bpp-snd-soap op=10 ...", 1, 1, kStack, verb_abort},
    {"bpp-status", "", "connects the status channel (found by service search)",
     "bpp-status; bpp-snd-connect chnl=2 peer=ADDR", 0, 0, kStack, verb_status},
    {"bpp-get-event", "JOBID", "sends GetEvent for JOBID on the status channel",
     "bpp-get-event job=N; bpp-snd-soap op=11 ...", 1, 1, kStack, verb_get_event},
    {"bpp-stop", "", "stops the sender (disconnects the job and status channels)",
     "bpp-stop; bpp-snd-close chnl=N", 0, 0, kStack, verb_stop},
    {"bpp-printer", "SCN [STS_SCN]",
     "starts the printer role on job channel SCN with its DirectPrinting record: documents are kept in /mnt/sdcard under their names, SOAP "
     "requests answered at once (CreateJob gives job ids from 1, jobs are completed)",
     "bpp-printer scn=N; bpp-pr-start started=N; bpp-pr-connect handle=N peer=ADDR; bpp-pr-put handle=N job=N "
     "(GetEvent: printing until a document arrived whole, then completed) "
     "type=\"...\" name=\"...\"; bpp-pr-doc-done handle=N; bpp-pr-soap handle=N op=N ...; bpp-pr-abort|close handle=N",
     1, 3, kStack, verb_printer},
    {"bpp-pr-ref-open", "HANDLE", "opens the object channel of job channel HANDLE back to its sender",
     "bpp-pr-ref-open handle=N; bpp-pr-obj-connect handle=N peer=ADDR | bpp-pr-obj-fail handle=N status=N", 1, 1,
     kStack, verb_pr_ref_open},
    {"bpp-pr-ref-get", "HANDLE OBJECT FILE OFFSET COUNT [size]",
     "fetches COUNT bytes (0: all) of OBJECT from OFFSET into /mnt/sdcard/FILE",
     "bpp-pr-ref-get handle=N object=\"...\"; bpp-pr-obj-done handle=N code=0xNN", 5, 6, kStack, verb_pr_ref_get},
    {"bpp-pr-ref-abort", "HANDLE", "aborts the object get of HANDLE", "bpp-pr-ref-abort handle=N", 1, 1, kStack,
     verb_pr_ref_abort},
    {"bpp-pr-ref-close", "HANDLE", "closes the object channel of HANDLE",
     "bpp-pr-ref-close handle=N; bpp-pr-obj-close handle=N", 1, 1, kStack, verb_pr_ref_close},
    {"bpp-pr-close", "HANDLE", "ends the sender's session on job channel HANDLE",
     "bpp-pr-close-req handle=N; bpp-pr-close handle=N", 1, 1, kStack, verb_pr_close},
    {"bpp-pr-event", "HANDLE JOBID PRSTATE", "sends the next event of the open GetEvent stream of HANDLE",
     "bpp-pr-event handle=N pstate=N", 3, 3, kStack, verb_pr_event},
    {"bpp-pr-hold", "1|0",
     "1: a job stays printing after its document until bpp-pr-event completes it; 0: it completes with its "
     "document",
     "bpp-pr-hold on=N", 1, 1, kStack, verb_pr_hold},
    {"bpp-pr-stop", "", "stops the printer role", "bpp-pr-stop; bpp-pr-close handle=N", 0, 0, kStack,
     verb_pr_stop},
};

}  // namespace

const StackdrvVerbTable stackdrv_bpp_verbs = stackdrv_table("Printing", bpp_verbs);
