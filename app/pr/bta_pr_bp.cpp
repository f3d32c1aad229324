// Printing over basic printing: the BPP sender module, which drives the
// printing engine's sender role through a print (status channel, job
// creation, document, job events, teardown) or a capabilities query
// (printer attributes), and the printing module's view of its events.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "app/fs/bta_fs_api.h"
#include "app/pr/bta_pr_int.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/bpp/bpp_api.h"
#include "stack/bpp/bpp_ops.h"
#include "stack/goep/goep_api.h"

namespace {

// The operation status that create_job_rsp turns into BTA_BP_FMT_UNSUPPORTED; other failing values
// become BTA_BP_JOB_FAILED.
constexpr uint16_t kFmtUnsupported = 0x040A;
constexpr int32_t kJobTimerMs = 2000;
// Completed, aborted and cancelled are final and end the monitoring of a job. Printing matters
// just in combination with an idle printer.
constexpr uint16_t kJobPrinting = 1, kJobCompleted = 4, kJobAborted = 5, kJobCancelled = 6;
constexpr uint16_t kPrIdle = 1;

// The sender's state sits inside the module's control block. The functions that take a tBTA_BP_CB
// pointer and the callbacks that use this accessor are meant to work on the same block.
tBTA_BP_CB& bp() { return bta_pr_cb.bp_cb; }

void report(uint8_t event, void* p_data) {
  if (bta_pr_cb.p_cback) bta_pr_cb.p_cback(event, p_data);
}

// Starts the teardown of the status channel and the sender. The result reaches the application
// later, when the close events in bpc_cback have brought open_channels to 0, so saved_status must
// be set before that.
void stop_all() {
  BPP_DisconnStatusService();
  BPP_StopSender();
}

// ---- file bridge ----

void bp_open(const char* p_path, uint16_t oflags, uint32_t size, uint16_t evt, uint8_t app_id) {
  // The engine's event code is kept here until the file system answers, and bta_bp_handle_evt
  // returns it with the result. There is one slot for opens and reads, so a second request before
  // the answer would overwrite the first code.
  bp().file_evt = evt;
  bta_fs_co_open(p_path, oflags, size, BTA_PR_BP_CI_OPEN_EVT, app_id);
}
void bp_close(int32_t fd, uint8_t app_id) { bta_fs_co_close(fd, app_id); }
void bp_read(int32_t fd, uint8_t* p_buf, uint16_t size, uint16_t evt, uint8_t app_id) {
  bp().file_evt = evt;
  bta_fs_co_read(fd, p_buf, size, BTA_PR_BP_CI_READ_EVT, 0, app_id);
}
void bp_seek(int32_t fd, int32_t offset, int16_t origin, uint8_t app_id) { bta_fs_co_seek(fd, offset, origin, app_id); }

// Turns a one-bit value into its 1-based position in the list, or 0 when nothing matches. It
// compares whole values: with {0x10, 0x20, 0x40}, 0x20 gives 2, but the combination 0x30 gives 0.
uint16_t map_bits(uint16_t v, std::initializer_list<uint16_t> bits) {
  uint16_t e = 1;
  for (uint16_t b : bits) {
    if (v == b) return e;
    ++e;
  }
  return 0;
}

// ---- the print sequence ----

void create_job() {
  tBTA_BP_CB& cb = bp();
  APPL_TRACE_DEBUG("BP: bta_bp_create_job");
  // Both flags are raised before the request goes out, so that a response finds them set. They are
  // taken back below if the request could not be made.
  cb.monitoring = 1;
  cb.doc_active = 1;
  bool ok = false;
  if (bta_pr_cb.op != BTA_PR_OP_PRINT) {
    APPL_TRACE_ERROR("BPP_CreateJob called with no active operation");
  } else if (const char* fmt = bta_bp_get_header()) {
    const bta_pr_bp_params& p = bta_pr_cb.bp;
    // Zero-initialised, so without print parameters the job carries nothing but the document
    // format and the attributes below stay 0 or null.
    bpp_job_attrs a{};
    a.doc_format = fmt;
    if (bta_pr_cb.bp_present) {
      a.media_size = p.media_size[0] ? p.media_size : nullptr;
      a.copies = p.copies;
      a.number_up = p.number_up;
      a.media_type = p.media_type;
      a.sides = map_bits(p.sides, {0x10, 0x20, 0x40});
      a.quality = map_bits(p.quality, {0x10, 0x20, 0x40});
      a.orientation = map_bits(p.orientation, {0x10, 0x20, 0x40, 0x80});
    }
    a.cancel_on_lost_link = 0;
    // BPP_API_OK means that the request was accepted, not that the job exists. The job id comes
    // with create_job_rsp.
    const uint8_t rc = BPP_CreateJob(&a, bta_pr_cb.bp_present ? p.precise_job : 0);
    if (rc == BPP_API_OK) {
      cb.saved_status = 0;
      cb.pending = BTA_BP_REQ_JOB;
      // Kept for later: the document is sent from create_job_rsp, which passes this value to
      // BPP_SendDoc.
      cb.refers_objects = bta_pr_cb.bp_present ? p.ref_obj_channel : 0;
      ok = true;
    } else {
      APPL_TRACE_ERROR("BPP_CreateJob failed with status (%d)", rc);
    }
  }
  // Reached for a wrong operation, a missing MIME type or a refused request. The flags are cleared
  // and the failure stored before the channels go down, because the last close event reports
  // saved_status.
  if (!ok) {
    cb.doc_active = 0;
    cb.monitoring = 0;
    cb.saved_status = BTA_PR_FAIL;
    stop_all();
  }
}

void do_cancel() {
  tBTA_BP_CB& cb = bp();
  // From here on the cancel is the pending request. proc_get_event sees this and leaves a
  // completed, aborted or cancelled job to cancel_job_cmpl, so the job is not torn down twice.
  cb.pending = BTA_BP_REQ_CANCEL;
  cb.cancel_pending = 0;
  BPP_AbortDoc(cb.job_id, BPP_JOB_CHANNEL);
}

// Runs once for each channel that opens. For a print, the job channel leads to the status channel,
// and the job is created when that one is up; a query asks for the printer attributes on the job
// channel directly. Other channels are just counted.
void connect(uint8_t channel) {
  tBTA_BP_CB& cb = bp();
  APPL_TRACE_DEBUG("BP: bta_bp_connect");
  cb.saved_status = 0;
  // Counts open channels; the close event takes it down again, and reaching 0 ends the print or
  // the query step.
  ++cb.open_channels;
  if (channel == BPP_JOB_CHANNEL) {
    if (bta_pr_cb.op == BTA_PR_OP_PRINT) {
      APPL_TRACE_DEBUG("BP: bta_bp_init_status_chan");
      BPP_ConnStatusService();
    } else {
      APPL_TRACE_DEBUG("BP: bta_bp_get_pr_attr");
      // The pending request is noted before the call so that a failure reported for it is matched
      // to the attributes request in bta_bp_timeout.
      cb.pending = BTA_BP_REQ_PR_ATTR;
      BPP_GetPrAttrs(0xFFFFFFFFu, BPP_JOB_CHANNEL);
    }
  } else if (channel == BPP_STATUS_CHANNEL) {
    create_job();
    uint8_t svc = BTA_PR_SVC_BPP;
    report(BTA_PR_OPEN_EVT, &svc);
  }
}

void create_job_rsp(const bpp_op_result* r) {
  tBTA_BP_CB& cb = bp();
  APPL_TRACE_DEBUG("BP: bta_bp_create_job_rsp");
  cb.pending = BTA_BP_REQ_NONE;
  cb.bytes_sent = 0;
  // Operation statuses 0 to 2 count as success. A missing result is treated like status 0x0504: it
  // is above 2 and is not 0x040A, so saved_status becomes BTA_BP_JOB_FAILED.
  if (!r || r->op_status > 2) {
    const uint16_t st = r ? r->op_status : 0x0504;
    cb.doc_active = 0;
    cb.monitoring = 0;
    cb.saved_status = st == kFmtUnsupported ? BTA_BP_FMT_UNSUPPORTED : BTA_BP_JOB_FAILED;
    APPL_TRACE_WARNING("Problem creating BPP Job (0x%04x)", st);
    stop_all();
    return;
  }
  cb.job_id = r->job_id;
  // A cancel that came while the job was being created had no job id to work with. It is carried
  // out now, before the document is sent.
  if (cb.cancel_pending) {
    do_cancel();
    return;
  }
  // Job events are requested before the document is sent. The request is skipped if the
  // application gave up job status in the meantime.
  if (cb.monitoring) BPP_GetEvent(cb.job_id);
  bta_pr_run(BTA_PR_BP_ACTIVE_EVT);
  // The document counts as pending when the engine accepts it. The header is worked out again
  // here, so the MIME type and format in the control block must not change between job creation
  // and this call.
  if (BPP_SendDoc(cb.job_id, bta_bp_get_header(), bta_pr_cb.p_path, cb.refers_objects) == BPP_API_OK)
    cb.pending = BTA_BP_REQ_DOC;
}

void doc_complete(uint8_t status) {
  tBTA_BP_CB& cb = bp();
  // doc_active works as a one-time latch: whichever path clears it first settles the document, and
  // later completions are ignored. This matters after a cancel, which clears it without reporting
  // the document.
  if (!cb.doc_active) {
    APPL_TRACE_WARNING("BP: bta_bp_doc_complete (EXTRA: ignoring...)");
    return;
  }
  APPL_TRACE_DEBUG("BP: bta_bp_doc_complete");
  cb.doc_active = 0;
  cb.pending = BTA_BP_REQ_NONE;
  if (status != 0) {
    cb.saved_status = BTA_BP_JOB_FAILED;
    cb.monitoring = 0;
  } else {
    cb.saved_status = 0;
  }
  uint8_t s = cb.saved_status;
  report(BTA_PR_BP_DOC_CMPL_EVT, &s);
  // After a successful document with monitoring on, the channels stay up and the job events decide
  // the end. In the other cases there is nothing left to wait for.
  if (!(status == 0 && cb.monitoring)) stop_all();
}

// The data of BTA_PR_JOB_STATUS_EVT. The callback receives its address as an untyped pointer, so
// field order and widths are part of what the application relies on.
struct JobStatus {
  uint16_t job_state;
  uint16_t pr_state;
  uint16_t reason;
};

// Ends a job from the event stream. An unfinished document is reported first, then the job status
// if wanted, and the teardown comes last. monitoring is read before it is cleared, and job_id
// guards the teardown so that a second final event does not repeat it.
void end_job(uint8_t doc_status, bool report_status, const JobStatus& js) {
  tBTA_BP_CB& cb = bp();
  if (cb.doc_active) {
    cb.doc_active = 0;
    uint8_t s = doc_status;
    report(BTA_PR_BP_DOC_CMPL_EVT, &s);
  }
  if (cb.monitoring && report_status) report(BTA_PR_JOB_STATUS_EVT, const_cast<JobStatus*>(&js));
  if (cb.job_id) {
    bta_sys_stop_timer(&cb.job_timer);
    cb.job_id = 0;
    cb.monitoring = 0;
    stop_all();
  }
}

void proc_get_event(const bpp_op_result* r) {
  tBTA_BP_CB& cb = bp();
  APPL_TRACE_DEBUG("BP: bta_bp_proc_get_event");
  if (!r) return;
  JobStatus js{r->job_state, r->pr_state, r->pr_state_reason};
  // A failed event request carries no usable job state, so the job is ended without a status
  // report; a document still active is reported as failed.
  if (r->op_status > 2) {
    APPL_TRACE_WARNING("BP Get Event received operation status (0x%04x)", r->op_status);
    end_job(BTA_BP_JOB_FAILED, false, js);
    return;
  }
  APPL_TRACE_EVENT("BP Get Evt rx'd: jobst %d, prst %d, reason %d", r->job_state, r->pr_state, r->pr_state_reason);
  const bool cancelling = cb.pending == BTA_BP_REQ_CANCEL;
  if (r->job_state == kJobCompleted) {
    // While a cancel is pending, its own completion does the teardown.
    if (!cancelling) end_job(0, true, js);
    return;
  }
  if (r->job_state == kJobAborted || r->job_state == kJobCancelled) {
    // Stored even while cancelling, so the final close reports a failure in either case.
    cb.saved_status = BTA_BP_JOB_FAILED;
    if (!cancelling) end_job(BTA_BP_JOB_FAILED, true, js);
    return;
  }
  // A job said to be printing on an idle printer is taken as stopped. For example, job state 1
  // with printer state 1 ends here, while job state 1 with another printer state is passed on as
  // progress below.
  if (r->job_state == kJobPrinting && r->pr_state == kPrIdle) {
    end_job(BTA_BP_JOB_FAILED, true, js);
    return;
  }
  if (cb.monitoring) report(BTA_PR_JOB_STATUS_EVT, &js);
  // The engine's GetEvent stream delivers the next event by itself.
}

void proc_get_job_attr(const bpp_op_result* r) {
  tBTA_BP_CB& cb = bp();
  cb.pending = BTA_BP_REQ_NONE;
  // A missing answer counts as an aborted job, which takes the final branch below.
  const uint16_t st = r ? r->job_state : kJobAborted;
  if (cb.monitoring) {
    // This path takes just the job state from the answer; the printer state and reason are fixed
    // values.
    JobStatus js{st, 0, 1};
    report(BTA_PR_JOB_STATUS_EVT, &js);
  }
  if (st == kJobCompleted || st == kJobAborted || st == kJobCancelled) {
    cb.monitoring = 0;
    if (st != kJobCompleted) cb.saved_status = BTA_BP_JOB_FAILED;
    if (cb.job_id) {
      cb.job_id = 0;
      stop_all();
    }
  } else if (cb.cancel_pending) {
    // The job is still running and a cancel was put off while this request was out, so it starts
    // now.
    do_cancel();
  }
}

void cancel_job_cmpl() {
  tBTA_BP_CB& cb = bp();
  APPL_TRACE_DEBUG("BP: bta_bp_cancel_job_cmpl");
  cb.pending = BTA_BP_REQ_NONE;
  // Cleared before the teardown: the last close event reports BTA_PR_FAIL for an active document
  // and would hide the more exact BTA_BP_JOB_FAILED stored below.
  cb.doc_active = 0;
  cb.monitoring = 0;
  cb.saved_status = BTA_BP_JOB_FAILED;
  stop_all();
}

// Builds the capabilities from the printer's attributes, or records a failure for a null answer,
// and then stops the sender in both cases. A block that already exists is kept unchanged.
void get_pr_attr_rsp(const bpp_pr_attrs_rec* a) {
  tBTA_BP_CB& cb = bp();
  APPL_TRACE_DEBUG("BP: bta_bp_get_pr_attr_rsp");
  cb.pending = BTA_BP_REQ_NONE;
  if (!a) {
    cb.saved_status = BTA_PR_FAIL;
  } else if (!cb.p_caps) {
    auto* c = static_cast<tBTA_BP_PR_CAPS*>(GKI_getbuf(sizeof(tBTA_BP_PR_CAPS)));
    if (c) {
      // Fields that are not filled from the attributes, such as status, char_rep, id1284 and
      // enhanced, stay zero.
      std::memset(c, 0, sizeof(*c));
      c->op_status = a->op_status;
      c->max_copies = a->max_copies;
      c->number_up = a->number_up;
      c->queued_jobs = a->queued_jobs;
      c->text_width = a->text_width;
      c->text_height = a->text_height;
      // Limited to the size of the media array, so a printer that lists 11 media yields the first
      // 8. The copy loop below relies on this limit.
      c->num_media = std::min<uint32_t>(a->num_media, 8);
      c->media_types[0] = a->media_types[0];
      c->media_types[1] = a->media_types[1];
      // Texts and lists are not copied. They point into the engine's attribute memory, so the
      // capabilities must not be used after bta_bp_free has released it.
      c->name = a->name;
      c->location = a->location;
      for (uint32_t i = 0; i < c->num_media; ++i) c->media[i] = tBTA_BP_LOADED{a->media[i].type, a->media[i].size};
      c->state = a->state;
      c->state_reason = a->state_reason;
      c->sides = a->sides;
      c->quality = a->quality;
      c->orientations = a->orientations;
      c->color = a->color;
      c->p_doc_formats = a->p_doc_formats;
      c->p_media_sizes = a->p_media_sizes;
      c->p_image_formats = a->p_image_formats;
      cb.p_caps = c;
      // Remembers that the engine's memory is in use; bta_bp_free releases it when this is set.
      cb.p_attrs = a;
    }
  }
  // The capabilities are reported when the channels have closed.
  BPP_StopSender();
}

const char* event_name(uint8_t e) {
  static const char* const names[] = {
      "BPP_SND_START_EVT",       "BPP_SND_CON_EVT",          "BPP_SND_CLOSE_EVT",       "BPP_SND_AUTH_EVT",
      "BPP_SND_PROGRESS_EVT",    "BPP_SND_DOC_CMPL_EVT",     "BPP_SND_ABORT_EVT",       "BPP_SND_GET_PR_ATTR_EVT",
      "BPP_SND_CREATE_JOB_EVT",  "BPP_SND_GET_JOB_ATTR_EVT", "BPP_SND_CANCEL_JOB_EVT",  "BPP_SND_GET_EVENT_EVT",
      "BPP_SND_CREATE_PREC_JOB_EVT", "BPP_SND_GET_MARGIN_EVT", "BPP_SND_GET_REF_OBJ_EVT", "BPP_SND_TIMEOUT_EVT"};
  // The names follow the numeric order of the events, so a new event must be added at its own
  // position. The result is used for logging.
  return e < std::size(names) ? names[e] : "Unknown BP Client event";
}
const char* channel_name(uint8_t c) {
  return c == 1 ? "BPP_JOB_CHANNEL" : c == 2 ? "BPP_STATUS_CHANNEL" : c == 3 ? "BPP_OBJECT_CHANNEL" : "Unknown BP Client channel";
}

// The printing module's view of the sender's events.
void bpc_cback(uint8_t, uint8_t channel, uint8_t event, void* p_data) {
  tBTA_BP_CB& cb = bp();
  APPL_TRACE_EVENT("EVENT from BPP: bta_pr_bpc_cback: event %s[%d], channel %s[%d]", event_name(event), event,
                   channel_name(channel), channel);
  switch (event) {
    case BPP_SND_START_EVT:
      // A nonzero start result on the job channel ends the operation here, without a teardown
      // through stop_all.
      if (p_data && *static_cast<uint8_t*>(p_data) != 0 && channel == BPP_JOB_CHANNEL) {
        bta_pr_cb.status = BTA_PR_NO_START;
        bta_pr_run(BTA_PR_CLOSE_CMPL_EVT);
      }
      return;
    case BPP_SND_TIMEOUT_EVT:
      return;
    case BPP_SND_CON_EVT:
      bta_sys_conn_open(BTA_ID_PR, bta_pr_cb.app_id, bta_pr_cb.bd_addr);
      connect(channel);
      return;
    case BPP_SND_CLOSE_EVT: {
      bta_sys_conn_close(BTA_ID_PR, bta_pr_cb.app_id, bta_pr_cb.bd_addr);
      bool searching = false;
      if (channel == BPP_JOB_CHANNEL) {
        cb.pending = BTA_BP_REQ_NONE;
        if (bta_pr_cb.op == BTA_PR_OP_GETCAPS) {
          // A query goes on with the next service once the job channel is gone.
          if (bta_pr_cb.svc_idx + 1 < bta_pr_cb.svc_count) searching = true;
        } else {
          // For a print this is provisional: if this is also the last channel, the code below sets
          // the status again.
          bta_pr_cb.status = cb.saved_status;
        }
      } else if (channel == BPP_STATUS_CHANNEL) {
        APPL_TRACE_EVENT("BTA_BP Status channel CLOSED");
      }
      // A close with no channel counted means that the connection was not made. It becomes a
      // general failure unless a more exact status, such as BTA_PR_UNAUTH, is already stored.
      if (cb.open_channels) --cb.open_channels;
      else if (!cb.saved_status) cb.saved_status = BTA_PR_FAIL;
      // A print with job and status channels counts 2. The first close leaves 1 and waits, the
      // second gives 0 and finishes.
      if (cb.open_channels == 0) {
        if (searching || bta_pr_cb.op == BTA_PR_OP_GETCAPS) {
          // The query's next entry, or its end.
          BT_HDR hdr{};
          hdr.event = BTA_PR_SDP_NEXT_EVT;
          bta_pr_sm_execute(BTA_PR_SDP_NEXT_EVT, &hdr);
        } else {
          APPL_TRACE_DEBUG("All channels are closed: doc active = %d", cb.doc_active);
          // A document still active when the last channel goes was cut off, so the print fails
          // even if saved_status is 0.
          bta_pr_cb.status = cb.doc_active ? BTA_PR_FAIL : cb.saved_status;
          cb.saved_status = 0;
          bta_pr_run(BTA_PR_CLOSE_CMPL_EVT);
        }
      }
      return;
    }
    case BPP_SND_AUTH_EVT:
      // The first challenge goes to the application, which answers through bta_bp_auth_rsp. A
      // second one means that the answer was not accepted, and the attempt stops.
      if (cb.auth_attempted) {
        APPL_TRACE_ERROR("Set to BTA_PR_UNAUTH");
        cb.auth_attempted = 0;
        bta_pr_cb.status = BTA_PR_UNAUTH;
        // Stored here too, because the close event overwrites the module's status with
        // saved_status.
        cb.saved_status = BTA_PR_UNAUTH;
        BPP_StopSender();
        return;
      }
      cb.auth_attempted = 1;
      report(BTA_PR_AUTH_EVT, p_data);
      return;
    case BPP_SND_PROGRESS_EVT: {
      const auto* v = static_cast<const uint32_t*>(p_data);
      if (channel == BPP_JOB_CHANNEL) {
        // On the job channel v[0] is the size of the latest piece and v[1] the total. With a total
        // of 1000 and pieces of 400, 400 and 200, the sum goes 400, 800, 1000, and the last one
        // takes the completion branch.
        cb.bytes_sent += v[0];
        if (cb.bytes_sent >= v[1]) {
          APPL_TRACE_DEBUG("job attr timer started");
          // Filled before the counter is reset, so the final report shows the full amount.
          bta_pr_progress pr{v[1], cb.bytes_sent};
          cb.bytes_sent = 0;
          bta_sys_start_timer(&cb.job_timer, BTA_PR_BP_JOB_TIMER_EVT, kJobTimerMs);
          APPL_TRACE_DEBUG("JOB_CHANNEL PROGRESS Sent %d bytes, total %d/%d bytes", v[0], pr.bytes, v[1]);
          report(BTA_PR_PROGRESS_EVT, &pr);
          return;
        }
        bta_pr_progress pr{v[1], cb.bytes_sent};
        APPL_TRACE_DEBUG("JOB_CHANNEL PROGRESS Sent %d bytes, total %d/%d bytes", v[0], cb.bytes_sent, v[1]);
        report(BTA_PR_PROGRESS_EVT, &pr);
      } else {
        APPL_TRACE_DEBUG("OBJECT_CHANNEL PROGRESS Sent total %d/%d bytes", v[0], v[1]);
        // On the other channels v[0] is already the running sum, so it is passed on without adding
        // it to bytes_sent.
        bta_pr_progress pr{v[1], v[0]};
        report(BTA_PR_PROGRESS_EVT, &pr);
      }
      return;
    }
    case BPP_SND_DOC_CMPL_EVT:
      // A completion without data counts as failed.
      doc_complete(p_data ? *static_cast<uint8_t*>(p_data) : 1);
      return;
    case BPP_SND_GET_PR_ATTR_EVT:
      if (bta_pr_cb.op == BTA_PR_OP_GETCAPS) get_pr_attr_rsp(static_cast<const bpp_pr_attrs_rec*>(p_data));
      return;
    case BPP_SND_CREATE_JOB_EVT:
    case BPP_SND_CREATE_PREC_JOB_EVT:
      create_job_rsp(static_cast<const bpp_op_result*>(p_data));
      return;
    case BPP_SND_GET_JOB_ATTR_EVT:
      proc_get_job_attr(static_cast<const bpp_op_result*>(p_data));
      return;
    case BPP_SND_CANCEL_JOB_EVT:
      cancel_job_cmpl();
      return;
    case BPP_SND_GET_EVENT_EVT:
      proc_get_event(static_cast<const bpp_op_result*>(p_data));
      return;
    case BPP_SND_GET_REF_OBJ_EVT:
      report(BTA_PR_GET_OBJ_EVT, p_data);
      return;
    case BPP_SND_REQ_FAIL_EVT:
      // A request that could not be sent ends it as the printer's failure would.
      bta_bp_timeout(&cb);
      return;
    default:
      APPL_TRACE_WARNING("bta_pr_bpc_cback unhandled event");
      return;
  }
}

}  // namespace

void bta_bp_start_sender(tBTA_BP_CB* p_cb, const tBTA_BP_START* p_start) {
  APPL_TRACE_DEBUG("BP: bta_bp_start_sender");
  const uint8_t auth = p_cb->auth_attempted;
  // Must come before the block is reset, which would otherwise lose the pointers to the
  // capabilities and attribute memory and wipe a timer entry that may still be running.
  bta_bp_free(p_cb);
  *p_cb = tBTA_BP_CB{};
  // Carried over the reset so that a challenge after a restart still counts as the second one.
  p_cb->auth_attempted = auth;
  bpp_snd_start_rec r{};
  r.search_type = 0;
  // The engine reaches files through these functions. The third slot stays null, so the order of
  // the others must match bpp_file_fns.
  r.fns = bpp_file_fns{bp_open, bp_close, nullptr, bp_read, bp_seek};
  r.cback = bpc_cback;
  std::memcpy(r.printer, p_start->bd_addr, BD_ADDR_LEN);
  r.scn = p_start->scn;
  r.sec_mask = p_start->sec_mask;
  r.app_id = p_start->app_id;
  BPP_StartSender(&r);
}

void bta_bp_cancel_job(tBTA_BP_CB* p_cb) {
  // Stops job status reports at once, even if the cancel itself has to wait.
  p_cb->monitoring = 0;
  // A request other than the document must finish first: during job creation, for instance, there
  // is no job id yet. create_job_rsp and proc_get_job_attr pick up the flag. A document being sent
  // can be aborted right away.
  if (p_cb->pending != BTA_BP_REQ_NONE && p_cb->pending != BTA_BP_REQ_DOC) {
    p_cb->cancel_pending = 1;
    return;
  }
  if (!p_cb->job_id && !p_cb->doc_active) {
    // Nothing to cancel: the channels are taken down.
    stop_all();
    return;
  }
  do_cancel();
}

void bta_bp_auth_rsp(const uint8_t* p_password, uint8_t password_len, const uint8_t* p_userid, uint8_t userid_len) {
  // The lengths travel with the pointers, so neither string needs a terminating zero.
  bpp_auth_rsp r{reinterpret_cast<const char*>(p_password), reinterpret_cast<const char*>(p_userid), password_len,
                 userid_len};
  BPP_AuthRsp(&r);
}

void bta_bp_handle_evt(BT_HDR* p_msg) {
  tBTA_BP_CB& cb = bp();
  switch (p_msg->event) {
    case BTA_PR_BP_CANCEL_STATUS_EVT:
      if (cb.doc_active) {
        APPL_TRACE_EVENT("BP Status Cancelled BEFORE Document Finished");
        // The document goes on. With monitoring off, doc_complete takes the channels down as soon
        // as it has been sent.
        cb.monitoring = 0;
      } else if (cb.job_id) {
        APPL_TRACE_EVENT("BP Status Cancelled AFTER Document Finished");
        // The document is already delivered, so giving up the job's status is a success:
        // saved_status is 0 and the print closes without an error.
        cb.job_id = 0;
        cb.saved_status = 0;
        stop_all();
      } else {
        APPL_TRACE_WARNING("Cancelling Status without Job...Ignoring");
      }
      return;
    case BTA_PR_BP_CI_READ_EVT: {
      // The cast relies on the message starting with the BT_HDR that p_msg points to; the other
      // cases below do the same.
      const auto* m = reinterpret_cast<const tBTA_FS_CI_READ_EVT*>(p_msg);
      GOEP_ReadRsp(static_cast<uint32_t>(m->fd), m->status, m->num_read, cb.file_evt);
      return;
    }
    case BTA_PR_BP_CI_OPEN_EVT: {
      const auto* m = reinterpret_cast<const tBTA_FS_CI_OPEN_EVT*>(p_msg);
      // Negative descriptors are folded into one invalid value: -1 and -2 both become 0xFFFFFFFF.
      GOEP_OpenRsp(m->fd < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(m->fd), m->status, m->file_size, cb.file_evt);
      return;
    }
    case BTA_PR_BP_REF_OBJ_EVT: {
      const auto* m = reinterpret_cast<const tBTA_PR_API_PRINT*>(p_msg);
      // The answer reuses the print message for its path; an empty path is passed as null to say
      // that there is no object.
      BPP_GetRefObjRsp(m->path[0] ? m->path : nullptr);
      return;
    }
    default:
      return;  // the job timer: no action
  }
}

// Ends the pending request by feeding a failure to the handler of its normal response, so timeouts
// and unsendable requests share the usual reporting and teardown. The block must be the one behind
// bp(), since those handlers use it.
void bta_bp_timeout(tBTA_BP_CB* p_cb) {
  p_cb->cancel_pending = 0;
  // Zeroed, so each case fills in just the field that makes its handler fail.
  bpp_op_result r{};
  switch (p_cb->pending) {
    case BTA_BP_REQ_DOC: doc_complete(1); return;
    case BTA_BP_REQ_PR_ATTR: get_pr_attr_rsp(nullptr); return;
    case BTA_BP_REQ_JOB:
      // Above 2 and different from 0x040A, so create_job_rsp reports BTA_BP_JOB_FAILED rather than
      // an unsupported format.
      r.op_status = 0x0504;
      create_job_rsp(&r);
      return;
    case BTA_BP_REQ_JOB_ATTR:
      r.job_state = kJobAborted;
      proc_get_job_attr(&r);
      return;
    case BTA_BP_REQ_CANCEL: cancel_job_cmpl(); return;
    default: APPL_TRACE_ERROR("No valid pending request"); return;
  }
}

const char* bta_bp_get_header() {
  // A MIME type given with the print wins over the one derived from format and image kind. If
  // neither yields one, null is returned and create_job gives up.
  if (bta_pr_cb.p_mime && bta_pr_cb.p_mime[0]) return bta_pr_cb.p_mime;
  if (const char* t = bta_pr_mime_of(bta_pr_cb.format, bta_pr_cb.img_kind)) return t;
  APPL_TRACE_ERROR("bta_bp_get_header NULL MIME Type and unknown Format! (%d)", bta_pr_cb.format);
  return nullptr;
}

// The capabilities go before the attribute memory they point into. Both pointers are cleared, so a
// repeated call releases nothing twice, and the timer is stopped so that it cannot fire on a block
// about to be reused.
void bta_bp_free(tBTA_BP_CB* p_cb) {
  if (p_cb->p_caps) GKI_freebuf(p_cb->p_caps);
  p_cb->p_caps = nullptr;
  if (p_cb->p_attrs) BPP_FreePrAttrMem(1, BPP_JOB_CHANNEL);
  p_cb->p_attrs = nullptr;
  bta_sys_stop_timer(&p_cb->job_timer);
}
