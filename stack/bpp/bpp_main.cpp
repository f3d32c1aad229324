// Printing engine frame: the control blocks, the API functions that post
// their requests to the stack task, and the two dispatch entry points.
#include <algorithm>
#include <cstring>

#include "kernel/gki.h"
#include "stack/bpp/bpp_int.h"
#include "stack/bpp/bpp_trace.h"
#include "stack/goep/goep_api.h"

// Turns calls of the printing API into zeroed messages that hold copies of the caller's strings
// and records, and routes those messages to the control block they address. The class of a message
// picks the kind of machine, not the role: the sender class drives client blocks, including the
// printer's object clients in bpp_pr_cb, while the printer class drives server blocks, including
// the sender's object server in bpp_snd_cb. Within a class, channel and handle select the block.
// Answers to file calls have no such fields and pack both into the event number instead. Apart
// from BPP_Init, which has to run first, the API functions here leave the control blocks alone and
// only post.
const char bpp_soap_type[] = "x-obex/bt-SOAP";
bpp_snd_cb_t bpp_snd_cb;

namespace {

// A zeroed message of the given type with its head filled in, or null.
template <typename T>
T* bpp_new_msg(uint16_t event, uint8_t channel, uint8_t handle, uint16_t op = 0) {
  // T has to begin with a bpp_msg named h, because the dispatchers cast the buffer to bpp_msg
  // before they know its real type.
  auto* p = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (!p) return nullptr;
  // Callers fill in only what they have; a field they skip reads as zero, which the receivers take
  // as an empty string, a zero length or op 0.
  std::memset(p, 0, sizeof(T));
  p->h.hdr.event = event;
  // The length leaves out the BT_HDR itself but counts the channel, handle and op that follow it.
  p->h.hdr.len = static_cast<uint16_t>(sizeof(T) - sizeof(BT_HDR));
  p->h.channel = channel;
  p->h.handle = handle;
  p->h.op = op;
  return p;
}

// Copies at most cap - 1 characters and adds the terminator, so a 256-byte field keeps 255
// characters of a longer name. A null source gives an empty string; cap must be at least 1.
void copy_str(char* dst, size_t cap, const char* src) {
  if (!src) {
    dst[0] = '\0';
    return;
  }
  const size_t n = strnlen(src, cap - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Borrows bpp_msg_free_mem as a plain message for events that need nothing beyond the head; its
// release field stays 0.
uint8_t post_simple(uint16_t event, uint8_t channel, uint8_t handle) {
  auto* p = bpp_new_msg<bpp_msg_free_mem>(event, channel, handle);
  if (!p) return BPP_API_NO_BUF;
  GOEP_SendMsg(p);
  return BPP_API_OK;
}

// Covers the requests that are fully described by op, job id and mask; the attribute count and
// media fields stay zero. Handle 0 is enough, since the dispatcher picks the job or status client
// by channel alone.
uint8_t post_soap(uint8_t channel, uint16_t op, uint32_t job_id, uint32_t mask) {
  auto* p = bpp_new_msg<bpp_msg_soap_req>(BPP_SND_CLASS | BPP_CL_SOAP_REQ_EVT, channel, 0, op);
  if (!p) return BPP_API_NO_BUF;
  p->job_id = job_id;
  p->mask = mask;
  GOEP_SendMsg(p);
  return BPP_API_OK;
}

// Appends a text attribute whose copy goes into the message's string area.
void add_text_attr(bpp_msg_soap_req* p, size_t* used, uint8_t id, const char* text) {
  // A null or empty text is left out rather than sent as an empty attribute, and a full array
  // drops it silently.
  if (!text || !*text || p->num_attrs >= BPP_MAX_REQ_ATTRS) return;
  const size_t n = strnlen(text, BPP_TEXT_LEN);
  // The string area holds four texts of BPP_TEXT_LEN characters with their terminators, exactly
  // what BPP_CreateJob can add. A fifth text source would need a larger area.
  if (*used + n + 1 > sizeof(p->str)) return;
  char* dst = p->str + *used;
  std::memcpy(dst, text, n);
  dst[n] = '\0';
  *used += n + 1;
  // The attribute points into the message's own buffer, so it is valid only as long as that buffer
  // lives, and a bytewise copy of the message would still point at the old one.
  p->attrs[p->num_attrs++] = bpp_attr{reinterpret_cast<uintptr_t>(dst), static_cast<uint16_t>(n), BPP_ATTR_TEXT, id};
}

}  // namespace

// Clears without releasing anything, so it must not run while a channel still holds a request,
// packet or kept attributes. The descriptors are set to -1 after the clearing, which would
// otherwise leave them at 0.
void BPP_Init() {
  std::memset(&bpp_snd_cb, 0, sizeof(bpp_snd_cb));
  bpp_snd_cb.job.fd = -1;
  bpp_snd_cb.sts.fd = -1;
  bpp_snd_cb.ref.fd = -1;
  std::memset(&bpp_pr_cb, 0, sizeof(bpp_pr_cb));
  for (bpp_sr_cblk& cb : bpp_pr_cb.job) cb.fd = -1;
  for (bpp_sr_cblk& cb : bpp_pr_cb.sts) cb.fd = -1;
  for (bpp_clt_cb& cb : bpp_pr_cb.obj) cb.fd = -1;
  BPP_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
}

// The record is copied by value, so any pointers inside it still refer to the caller's data. A
// null record or an empty buffer pool ends the call without a message.
void BPP_StartSender(const bpp_snd_start_rec* p_rec) {
  if (!p_rec) return;
  auto* p = bpp_new_msg<bpp_msg_snd_start>(BPP_SND_CLASS | BPP_CL_START_EVT, BPP_JOB_CHANNEL, BPP_ROLE_HANDLE);
  if (!p) return;
  p->rec = *p_rec;
  GOEP_SendMsg(p);
}

void BPP_StopSender() { post_simple(BPP_SND_CLASS | BPP_CL_STOP_EVT, BPP_JOB_CHANNEL, BPP_ROLE_HANDLE); }
void BPP_ConnStatusService() { post_simple(BPP_SND_CLASS | BPP_CL_START_EVT, BPP_STATUS_CHANNEL, BPP_ROLE_HANDLE); }
void BPP_DisconnStatusService() {
  post_simple(BPP_SND_CLASS | BPP_CL_STOP_EVT, BPP_STATUS_CHANNEL, BPP_ROLE_HANDLE);
}

uint8_t BPP_GetPrAttrs(uint32_t attr_mask, uint8_t channel) {
  return post_soap(channel, BPP_OP_GET_PR_ATTRS, 0, attr_mask);
}
uint8_t BPP_GetJobAttrs(uint32_t attr_mask, uint32_t job_id, uint8_t channel) {
  return post_soap(channel, BPP_OP_GET_JOB_ATTRS, job_id, attr_mask);
}
uint8_t BPP_GetEvent(uint32_t job_id) { return post_soap(BPP_STATUS_CHANNEL, BPP_OP_GET_EVENT, job_id, 0); }

// A known job is cancelled by a SOAP request on the channel given. Job id 0 means there is no job
// to name, so the job channel's current operation is aborted instead and the channel argument is
// ignored.
uint8_t BPP_AbortDoc(uint32_t job_id, uint8_t channel) {
  if (job_id) return post_soap(channel, BPP_OP_CANCEL_JOB, job_id, 0);
  return post_simple(BPP_SND_CLASS | BPP_CL_ABORT_EVT, BPP_JOB_CHANNEL, 0);
}

uint8_t BPP_GetMargin(const char* p_media_size, uint32_t media_type) {
  auto* p = bpp_new_msg<bpp_msg_soap_req>(BPP_SND_CLASS | BPP_CL_SOAP_REQ_EVT, BPP_JOB_CHANNEL, 0,
                                          BPP_OP_GET_MARGINS);
  if (!p) return BPP_API_NO_BUF;
  // Values beyond 16 bits are clamped to 0xFFFF, since a plain cast would turn 0x10001 into 1, a
  // different media type.
  p->media_type = static_cast<uint16_t>(std::min<uint32_t>(media_type, 0xFFFF));
  // Keeps a null media size apart from an empty one, as both look the same once copied.
  p->has_media_size = p_media_size ? 1 : 0;
  copy_str(p->media_size, sizeof(p->media_size), p_media_size);
  GOEP_SendMsg(p);
  return BPP_API_OK;
}

// Null attributes still post a request, just with an empty list. Numeric attributes go in before
// the texts, and a failed allocation is reported as BPP_API_NO_ATTR_BUF, unlike in the other
// request functions.
uint8_t BPP_CreateJob(const bpp_job_attrs* a, uint8_t precise) {
  auto* p = bpp_new_msg<bpp_msg_soap_req>(BPP_SND_CLASS | BPP_CL_SOAP_REQ_EVT, BPP_JOB_CHANNEL, BPP_ROLE_HANDLE,
                                          precise ? BPP_OP_CREATE_PREC_JOB : BPP_OP_CREATE_JOB);
  if (!p) return BPP_API_NO_ATTR_BUF;
  if (a) {
    // Appends without a bounds check, so BPP_MAX_REQ_ATTRS must cover at least the seven
    // attributes added through it.
    auto add = [p](uint8_t type, uint8_t id, uint32_t v) {
      p->attrs[p->num_attrs++] = bpp_attr{v, 0, type, id};
    };
    if (a->copies) add(BPP_ATTR_NUM, BPP_AID_COPIES, a->copies);
    if (a->number_up) add(BPP_ATTR_NUM, BPP_AID_NUMBER_UP, a->number_up);
    if (a->sides) add(BPP_ATTR_SIDES, BPP_AID_SIDES, a->sides);
    if (a->orientation) add(BPP_ATTR_ORIEN, BPP_AID_ORIEN_REQ, a->orientation);
    if (a->quality) add(BPP_ATTR_QUALITY, BPP_AID_QUALITY, a->quality);
    if (a->media_type) add(BPP_ATTR_MEDIA_TYPE, BPP_AID_MEDIA_TYPE, a->media_type);
    // Zero is a real answer here, so it cannot mean unset as it does for the fields above; 2 or
    // more leaves the attribute out.
    if (a->cancel_on_lost_link < 2) add(BPP_ATTR_BOOL, BPP_AID_CANCEL_LOST, a->cancel_on_lost_link);
    size_t used = 0;
    add_text_attr(p, &used, BPP_AID_JOB_NAME, a->job_name);
    add_text_attr(p, &used, BPP_AID_USER_NAME, a->user_name);
    add_text_attr(p, &used, BPP_AID_DOC_FORMAT, a->doc_format);
    add_text_attr(p, &used, BPP_AID_MEDIA_SIZE, a->media_size);
  }
  GOEP_SendMsg(p);
  return BPP_API_OK;
}

uint8_t BPP_SendDoc(uint32_t job_id, const char* p_mime, const char* p_file, uint8_t refers_objects) {
  auto* p = bpp_new_msg<bpp_msg_send_doc>(BPP_SND_CLASS | BPP_CL_SEND_DOC_EVT, BPP_JOB_CHANNEL, BPP_ROLE_HANDLE);
  if (!p) return BPP_API_NO_BUF;
  p->job_id = job_id;
  p->refers_objects = refers_objects;
  copy_str(p->mime, sizeof(p->mime), p_mime);
  copy_str(p->file, sizeof(p->file), p_file);
  GOEP_SendMsg(p);
  return BPP_API_OK;
}

// A null record or pointer still posts an answer, with the matching length 0. Password and user id
// are length-counted and not terminated; a 20-byte password is cut to its first 16 bytes.
uint8_t BPP_AuthRsp(const bpp_auth_rsp* r) {
  auto* p = bpp_new_msg<bpp_msg_auth>(BPP_SND_CLASS | BPP_CL_AUTH_RSP_EVT, BPP_JOB_CHANNEL, 0);
  if (!p) return BPP_API_NO_BUF;
  if (r && r->p_password) {
    p->password_len = std::min<uint8_t>(r->password_len, sizeof(p->password));
    std::memcpy(p->password, r->p_password, p->password_len);
  }
  if (r && r->p_userid) {
    p->userid_len = std::min<uint8_t>(r->userid_len, sizeof(p->userid));
    std::memcpy(p->userid, r->p_userid, p->userid_len);
  }
  GOEP_SendMsg(p);
  return BPP_API_OK;
}

// Called on the sender's side but posted in the printer class, because the sender's object server
// is a server block and is reached through bpp_pr_proc_event. A null name becomes the empty one
// that stands for no file.
void BPP_GetRefObjRsp(const char* p_file) {
  auto* p = bpp_new_msg<bpp_msg_ref_rsp>(BPP_PR_CLASS | BPP_SR_GET_RSP_EVT, BPP_OBJECT_CHANNEL, 1, BPP_OP_REF_OBJ);
  if (!p) return;
  copy_str(p->file, sizeof(p->file), p_file);
  GOEP_SendMsg(p);
}

uint8_t BPP_FreePrAttrMem(uint32_t release, uint8_t channel) {
  auto* p = bpp_new_msg<bpp_msg_free_mem>(BPP_SND_CLASS | BPP_CL_FREE_MEM_EVT, channel, 0);
  if (!p) return BPP_API_NO_BUF;
  p->release = release;
  GOEP_SendMsg(p);
  return BPP_API_OK;
}

// File answers carry the handle and the channel in their event: the
// dispatcher reads them from there (the answer message has no head of ours).
void bpp_snd_proc_event(BT_HDR* p_msg) {
  uint16_t event = p_msg->event;
  uint8_t channel;
  uint8_t handle;
  if (event > BPP_SND_LAST_EVT) {
    // Bits 0 to 2 hold the event, 3 to 5 the handle and 6 to 7 the channel: a low byte of 0x8A
    // gives event 2, handle 1, channel 2.
    handle = (event >> 3) & 7;
    channel = (event >> 6) & 3;
    event = static_cast<uint16_t>(BPP_SND_CLASS | (event & 7));
    BPP_TRACE_EVENT("bpp_proc_ci_event handle: %d, chnl: %d, event: 0x%x", handle, channel, event);
    // The plain event is written back so that the state machine can treat a file answer like any
    // other message.
    p_msg->event = event;
  } else {
    const auto* m = reinterpret_cast<const bpp_msg*>(p_msg);
    channel = static_cast<uint8_t>(m->channel);
    handle = static_cast<uint8_t>(m->handle);
  }
  switch (channel) {
    case BPP_OBJECT_CHANNEL:
      // The printer's object client of job channel handle.
      if (handle < 1 || handle > BPP_MAX_JOB_CHANNELS) return;
      // Handles count from 1 and the array from 0; the range check above keeps handle 0 from
      // becoming a wild index.
      bpp_clt_sm_execute(&bpp_pr_cb.obj[handle - 1], p_msg);
      return;
    case BPP_JOB_CHANNEL:
    case BPP_STATUS_CHANNEL: {
      if ((event & 0xFF) == BPP_CL_START_EVT && p_msg->event <= BPP_SND_LAST_EVT &&
          reinterpret_cast<const bpp_msg*>(p_msg)->handle == BPP_ROLE_HANDLE) {
        // Starting needs more than a state change, so it goes to its own function; only the job
        // client's start carries a record.
        if (channel == BPP_JOB_CHANNEL) bpp_job_clt_start(reinterpret_cast<bpp_msg_snd_start*>(p_msg));
        else bpp_sts_clt_start();
        return;
      }
      if ((event & 0xFF) == BPP_CL_FREE_MEM_EVT && p_msg->event <= BPP_SND_LAST_EVT &&
          reinterpret_cast<const bpp_msg_free_mem*>(p_msg)->release) {
        // Attributes kept from a closed job client go too.
        bpp_ssp_release_attrs(bpp_snd_cb.p_kept_attrs);
        // Cleared at once so that a second release request cannot hand the same attributes over
        // again. The message then still goes on to the client machine.
        bpp_snd_cb.p_kept_attrs = nullptr;
      }
      bpp_clt_sm_execute(channel == BPP_JOB_CHANNEL ? &bpp_snd_cb.job : &bpp_snd_cb.sts, p_msg);
      return;
    }
    default:
      BPP_TRACE_DEBUG("bpp_snd_proc_event dropped chnl: %d, event: 0x%x", channel, event);
      return;
  }
}

void BPP_StartPrinter(const bpp_pr_start_rec* p_rec) {
  if (!p_rec) return;
  auto* p = bpp_new_msg<bpp_msg_pr_start>(BPP_PR_CLASS | BPP_SR_START_EVT, BPP_JOB_CHANNEL, BPP_ROLE_HANDLE, 0);
  if (!p) return;
  p->rec = *p_rec;
  GOEP_SendMsg(p);
}

// Shares the start event with BPP_StartPrinter; op 1 instead of 0 is what makes the dispatcher
// stop the printer and not read a start record.
void BPP_StopPrinter() {
  auto* p = bpp_new_msg<bpp_msg_free_mem>(BPP_PR_CLASS | BPP_SR_START_EVT, BPP_JOB_CHANNEL, BPP_ROLE_HANDLE, 1);
  if (p) GOEP_SendMsg(p);
}

// Closes a single job channel, whereas BPP_StopPrinter addresses the whole role. The dispatcher
// drops handles outside 1 to num_started.
void BPP_PrClose(uint8_t handle) {
  auto* p = bpp_new_msg<bpp_msg_free_mem>(BPP_PR_CLASS | BPP_SR_STOP_EVT, BPP_JOB_CHANNEL, handle);
  if (p) GOEP_SendMsg(p);
}

void BPP_Password(uint8_t handle, const char* p_password, const char* p_userid) {
  auto* p = bpp_new_msg<bpp_msg_password>(BPP_PR_CLASS | BPP_SR_PSWD_RSP_EVT, BPP_JOB_CHANNEL, handle);
  if (!p) return;
  if (p_password) {
    // A text of 16 characters or more fills the field and leaves no terminator, so readers have to
    // go by password_len; the same holds for the 30-byte user id.
    p->password_len = static_cast<uint8_t>(strnlen(p_password, sizeof(p->password)));
    std::memcpy(p->password, p_password, p->password_len);
  }
  if (p_userid) {
    p->userid_len = static_cast<uint8_t>(strnlen(p_userid, sizeof(p->userid)));
    std::memcpy(p->userid, p_userid, p->userid_len);
  }
  GOEP_SendMsg(p);
}

// Posted in the sender class because the printer's object client is a client block. The object
// channel is routed before the role start is looked at, so this start reaches the client machine
// itself.
void BPP_ConRefObjService(uint8_t handle) {
  post_simple(BPP_SND_CLASS | BPP_CL_START_EVT, BPP_OBJECT_CHANNEL, handle);
}
void BPP_DisconRefObjService(uint8_t handle) {
  post_simple(BPP_SND_CLASS | BPP_CL_STOP_EVT, BPP_OBJECT_CHANNEL, handle);
}
void BPP_Abort(uint8_t handle) { post_simple(BPP_SND_CLASS | BPP_CL_ABORT_EVT, BPP_OBJECT_CHANNEL, handle); }

void BPP_GetRefObj(uint8_t handle, const char* p_file, const char* p_object, uint32_t offset, uint32_t count,
                   uint8_t size_flag) {
  // Reuses the SOAP request event with a different structure behind it; on the object channel the
  // message is a bpp_msg_get_ref, so a receiver must check the channel before casting.
  auto* p = bpp_new_msg<bpp_msg_get_ref>(BPP_SND_CLASS | BPP_CL_SOAP_REQ_EVT, BPP_OBJECT_CHANNEL, handle);
  if (!p) return;
  copy_str(p->file, sizeof(p->file), p_file);
  copy_str(p->object, sizeof(p->object), p_object);
  p->offset = offset;
  p->count = count;
  p->size_flag = size_flag;
  GOEP_SendMsg(p);
}

void BPP_NameRsp(uint8_t handle, const char* p_name, uint8_t rsp_code) {
  auto* p = bpp_new_msg<bpp_msg_name_rsp>(BPP_PR_CLASS | BPP_SR_PUT_RSP_EVT, BPP_JOB_CHANNEL, handle);
  if (!p) return;
  p->rsp = rsp_code;
  copy_str(p->name, sizeof(p->name), p_name);
  GOEP_SendMsg(p);
}

namespace {

// A SOAP response of the printer application, its attribute texts and
// media records copied into the message; attributes that do not fit are
// left out.
void post_pr_rsp(uint8_t handle, uint8_t channel, uint16_t op, uint16_t status, uint32_t job_id,
                 const bpp_attr_list* p_list, const char* p_margins) {
  auto* p = bpp_new_msg<bpp_msg_pr_rsp>(BPP_PR_CLASS | BPP_SR_GET_RSP_EVT, channel, handle, op);
  if (!p) return;
  p->status = status;
  p->job_id = job_id;
  copy_str(p->margins, sizeof(p->margins), p_margins);
  for (uint8_t i = 0; p_list && p_list->p_attrs && i < p_list->num && p->num_attrs < BPP_RSP_MAX_ATTRS; ++i) {
    bpp_attr a = p_list->p_attrs[i];
    size_t bytes = 0;
    // Length 0 marks a terminated string to be measured. Otherwise len + 1 bytes are copied, so
    // the byte after the text must be readable too.
    if (a.type == BPP_ATTR_TEXT && a.value)
      bytes = (a.len ? a.len : std::strlen(reinterpret_cast<const char*>(a.value))) + 1;
    // For media records len counts records, not bytes.
    if (a.type == BPP_ATTR_MEDIA_LOADED && a.value) bytes = size_t(a.len) * sizeof(bpp_medium);
    if (bytes) {
      // Each copy starts at the next multiple of 8 within str: with 13 bytes used, a 20-character
      // text goes to offset 16, takes 21 bytes and leaves str_used at 37, so the next starts at
      // 40.
      const size_t at = (p->str_used + 7u) & ~size_t{7};
      // Skips just this attribute; a later, smaller one may still fit.
      if (at + bytes > sizeof(p->str)) continue;
      std::memcpy(p->str + at, reinterpret_cast<const void*>(a.value), bytes);
      if (a.type == BPP_ATTR_TEXT) {
        // Overwrites the extra byte copied, which need not be zero when the caller gave a length.
        p->str[at + bytes - 1] = '\0';
        a.len = static_cast<uint16_t>(bytes - 1);
      }
      // From here on the attribute refers to the copy, so the caller may drop its list once the
      // call returns. Values of other types are passed on unchanged.
      a.value = reinterpret_cast<uintptr_t>(p->str + at);
      p->str_used = static_cast<uint16_t>(at + bytes);
    }
    p->attrs[p->num_attrs++] = a;
  }
  GOEP_SendMsg(p);
}

}  // namespace

void BPP_CreateJobRsp(uint8_t handle, uint32_t job_id, uint16_t status) {
  post_pr_rsp(handle, BPP_JOB_CHANNEL, BPP_OP_CREATE_JOB, status, job_id, nullptr, nullptr);
}
void BPP_CreatePreciseJobRsp(uint8_t handle, uint32_t job_id, uint16_t status) {
  post_pr_rsp(handle, BPP_JOB_CHANNEL, BPP_OP_CREATE_PREC_JOB, status, job_id, nullptr, nullptr);
}
void BPP_CancelJobRsp(uint8_t handle, uint8_t channel, uint32_t job_id, uint16_t status) {
  post_pr_rsp(handle, channel, BPP_OP_CANCEL_JOB, status, job_id, nullptr, nullptr);
}
void BPP_GetMarginsRsp(uint8_t handle, const char* p_margins, uint16_t status) {
  post_pr_rsp(handle, BPP_JOB_CHANNEL, BPP_OP_GET_MARGINS, status, 0, nullptr, p_margins);
}
void BPP_GetPrAttrsRsp(uint8_t handle, uint8_t channel, const bpp_attr_list* p_list, uint16_t status) {
  post_pr_rsp(handle, channel, BPP_OP_GET_PR_ATTRS, status, 0, p_list, nullptr);
}
void BPP_GetJobAttrsRsp(uint8_t handle, uint8_t channel, uint32_t job_id, const bpp_attr_list* p_list,
                        uint16_t status) {
  post_pr_rsp(handle, channel, BPP_OP_GET_JOB_ATTRS, status, job_id, p_list, nullptr);
}
// Events are answered on the status channel alone, so there is no channel argument.
void BPP_GetEventRsp(uint8_t handle, const bpp_attr_list* p_list, uint16_t status) {
  post_pr_rsp(handle, BPP_STATUS_CHANNEL, BPP_OP_GET_EVENT, status, 0, p_list, nullptr);
}

// Printer-class dispatch: the printer's job and status servers, and the
// sender's referenced-object server (channel 3).
void bpp_pr_proc_event(BT_HDR* p_msg) {
  uint16_t event = p_msg->event;
  uint8_t channel;
  uint8_t handle;
  uint16_t op = 0;
  if (event > BPP_PR_LAST_EVT) {
    // Same packing as in bpp_snd_proc_event. Op stays 0 for these answers, as they carry no such
    // field.
    handle = (event >> 3) & 7;
    channel = (event >> 6) & 3;
    event = static_cast<uint16_t>(BPP_PR_CLASS | (event & 7));
    BPP_TRACE_EVENT("bpp_proc_ci_event handle: %d, chnl: %d, event: 0x%x", handle, channel, event);
    p_msg->event = event;
  } else {
    const auto* m = reinterpret_cast<const bpp_msg*>(p_msg);
    channel = static_cast<uint8_t>(m->channel);
    handle = static_cast<uint8_t>(m->handle);
    op = m->op;
  }
  BPP_TRACE_EVENT("bpp_pr_proc_event handle: %d, chnl: %d, event: 0x%x", handle, channel, event);
  if (channel == 0) {
    BPP_TRACE_ERROR("invalid channel");
    return;
  }
  // There is one referenced-object server, so the handle is not looked at.
  if (channel == BPP_OBJECT_CHANNEL) {
    if ((event & 0xFF) == BPP_SR_START_EVT && p_msg->event <= BPP_PR_LAST_EVT)
      bpp_ref_srv_start(reinterpret_cast<bpp_msg_ref_start*>(p_msg));
    else
      bpp_sr_sm_execute(&bpp_snd_cb.ref, p_msg);
    return;
  }
  if ((channel == BPP_JOB_CHANNEL || channel == BPP_STATUS_CHANNEL) && handle == BPP_ROLE_HANDLE) {
    BPP_TRACE_DEBUG("req: %d", op);
    // The role handle stands for the printer as a whole, so it is taken before the per-channel
    // range check; op alone tells start from stop.
    if (op == 0) bpp_pr_start(reinterpret_cast<bpp_msg_pr_start*>(p_msg));
    else bpp_pr_stop();
    return;
  }
  // Until the printer has started, num_started is 0 and every channel handle falls through to the
  // warning.
  if ((channel == BPP_JOB_CHANNEL || channel == BPP_STATUS_CHANNEL) && handle >= 1 &&
      handle <= bpp_pr_cb.num_started) {
    bpp_sr_sm_execute(channel == BPP_JOB_CHANNEL ? &bpp_pr_cb.job[handle - 1] : &bpp_pr_cb.sts[handle - 1], p_msg);
    return;
  }
  BPP_TRACE_WARNING("illegal BPP handle: %d", handle);
}

void bpp_trace_soap(const char* p_body, uint16_t len, uint16_t op, uint16_t res) {
  // Returns before scanning the body when the lines would not be printed anyway.
  if (bpp_trace_level.load() < BT_TRACE_LEVEL_DEBUG || !p_body) return;
  BPP_TRACE_DEBUG("bpp_int_trace_soap x%x, %d, x%x", op, len, res);
  // One line per line of the body; a CR LF pair is one break.
  uint16_t start = 0;
  // The index also takes the value len, which prints a last line that has no line break. For "a",
  // CR LF, CR LF, "b" the output is "a" and "b": the second break finds i equal to start, so the
  // empty line is skipped.
  for (uint16_t i = 0; i <= len; ++i) {
    if (i < len && p_body[i] != '\r' && p_body[i] != '\n') continue;
    if (i > start) BPP_TRACE_DEBUG("%.*s", static_cast<int>(i - start), p_body + start);
    if (i + 1 < len && p_body[i] == '\r' && p_body[i + 1] == '\n') ++i;
    start = static_cast<uint16_t>(i + 1);
  }
}
