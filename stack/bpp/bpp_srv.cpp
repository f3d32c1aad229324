// Server channels of the printing engine's printer role: the job-channel
// servers, which take document pushes into files through the printer's
// file functions and answer SOAP requests through the printer application.
#include <cstring>
#include <iterator>

#include "kernel/gki.h"
#include "stack/bpp/bpp_int.h"
#include "stack/bpp/bpp_trace.h"
#include "stack/goep/goep_api.h"

bpp_pr_cb_t bpp_pr_cb;

namespace {

constexpr uint16_t kFileOk = 0;
constexpr uint16_t kOpenCreateWrite = 0x1101;  // create, truncate, write only
constexpr uint16_t kSrOpenEvt = BPP_PR_CLASS | BPP_SR_CI_OPEN_EVT;
constexpr uint16_t kSrWriteEvt = BPP_PR_CLASS | BPP_SR_CI_WRITE_EVT;
constexpr uint8_t kRspInternal = 0x50;
constexpr uint8_t kAppParamJobId = 3;
constexpr uint8_t kJobSecServiceId = 22;
// DirectPrinting (0x1118) on the Bluetooth base UUID.
constexpr uint8_t kJobUuid[16] = {0x00, 0x00, 0x11, 0x18, 0x00, 0x00, 0x10, 0x00,
                                  0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
// PrintingStatus (0x1123) on the Bluetooth base UUID.
constexpr uint8_t kStsUuid[16] = {0x00, 0x00, 0x11, 0x23, 0x00, 0x00, 0x10, 0x00,
                                  0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
constexpr uint8_t kStsSecServiceId = 23;

void report(bpp_sr_cblk* cb, uint8_t event, void* data) {
  if (bpp_pr_cb.cback) bpp_pr_cb.cback(cb->handle, cb->channel, event, data);
}

void free_pkt(obx_pkt** pp) {
  if (*pp) GKI_freebuf(*pp);
  *pp = nullptr;
}

void free_rsp(bpp_sr_cblk* cb) {
  if (cb->p_rsp) GKI_freebuf(cb->p_rsp);
  cb->p_rsp = nullptr;
  bpp_cont_free(&cb->cont);
  cb->cont.more = 0;
}

// End of an operation.
void end_op(bpp_sr_cblk* cb) {
  free_pkt(&cb->p_pkt);
  if (cb->fd >= 0 && bpp_pr_cb.fns.close) bpp_pr_cb.fns.close(cb->fd, bpp_pr_cb.app_id);
  cb->fd = -1;
  cb->flags &= BPP_SR_NO_TARGET;
  cb->name[0] = '\0';
}

uint16_t file_evt(const bpp_sr_cblk* cb, uint16_t base) { return bpp_file_evt(base, cb->handle, cb->channel); }

bpp_sr_cblk* sr_by_obx(obx_handle shandle) {
  for (uint8_t n = 0; n < BPP_MAX_JOB_CHANNELS; ++n) {
    for (bpp_sr_cblk* cb : {&bpp_pr_cb.job[n], &bpp_pr_cb.sts[n]})
      if (cb->state != BPP_SR_NONE && cb->obx == (shandle & 0xFF)) return cb;
  }
  return nullptr;
}

// A Target header must name the channel's service: the 16-bit form, or the
// leading 4 or 16 bytes of the 128-bit form. Only the job channel takes a
// connection without one.
bool target_ok(const bpp_sr_cblk* cb, const obx_pkt* p, bool* present) {
  const uint8_t* uuid = cb->channel == BPP_STATUS_CHANNEL ? kStsUuid : kJobUuid;
  const uint8_t* t = nullptr;
  uint16_t len = 0;
  *present = p && OBX_ReadTargetHdr(p, &t, &len, 0);
  if (!*present) return cb->channel == BPP_JOB_CHANNEL;
  if (len == 2) return t[0] == uuid[2] && t[1] == uuid[3];
  if (len == 4 || len == 16) return std::memcmp(t, uuid, len) == 0;
  return false;
}

void sr_obx_cback(obx_handle shandle, obx_api_evt event, obx_evt_param param, obx_pkt* p_pkt);

// Starts a server block on a channel; false when OBEX refused.
bool start_server(bpp_sr_cblk* cb, uint8_t handle, uint8_t channel, uint8_t scn, uint8_t auth) {
  static const obx_target any{};  // length 0: any target, checked on connect
  static const obx_target sts{16, {0x00, 0x00, 0x11, 0x23, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F,
                                   0x9B, 0x34, 0xFB}};
  std::memset(cb, 0, sizeof(*cb));
  cb->fd = -1;
  GOEP_SetSecurityLevel(false, "", channel == BPP_JOB_CHANNEL ? kJobSecServiceId : kStsSecServiceId, 0, scn);
  obx_sr_start_rec sr{};
  sr.p_target = channel == BPP_JOB_CHANNEL ? &any : &sts;
  sr.p_cback = sr_obx_cback;
  sr.mtu = BPP_MTU;
  sr.scn = scn;
  sr.authenticate = auth;
  sr.max_sessions = 1;
  sr.get_option = 1;
  if (OBX_StartServer(&sr, &cb->obx) != OBX_SUCCESS) return false;
  cb->handle = handle;
  cb->channel = channel;
  cb->scn = scn;
  cb->state = BPP_SR_LISTEN;
  return true;
}

void act_file_late(bpp_sr_cblk* cb, BT_HDR* p_msg);

void act_connect(bpp_sr_cblk* cb, bpp_msg_obx* m) {
  cb->flags = 0;
  bool present = false;
  const bool ok = target_ok(cb, m->p_pkt, &present);
  if (!present) cb->flags |= BPP_SR_NO_TARGET;
  if (!ok) {
    cb->state = BPP_SR_LISTEN;
    OBX_ConnectRsp(m->obx, OBX_RSP_SERVICE_UNAVL, nullptr);
    return;
  }
  obx_pkt* rsp = OBX_HdrInit(m->obx, OBX_MIN_MTU);
  const uint8_t* t = nullptr;
  uint16_t len = 0;
  if (rsp && present && OBX_ReadTargetHdr(m->p_pkt, &t, &len, 0)) OBX_AddWhoHdr(rsp, t, len);
  cb->session = m->obx;
  std::memcpy(cb->peer, m->param.conn.peer_addr, BD_ADDR_LEN);
  OBX_ConnectRsp(m->obx, OBX_RSP_OK, rsp);
  // The first connection of a job channel starts its status server.
  bpp_sr_cblk& sts = bpp_pr_cb.sts[cb->handle - 1];
  if (cb->channel == BPP_JOB_CHANNEL && sts.state == BPP_SR_NONE && bpp_pr_cb.sts_scn)
    start_server(&sts, cb->handle, BPP_STATUS_CHANNEL, bpp_pr_cb.sts_scn, 0);
  report(cb, BPP_PR_CON_EVT, cb->peer);
}

// Writes the body of the current PUT packet.
void write_body(bpp_sr_cblk* cb) {
  const uint8_t* data = nullptr;
  uint16_t len = 0;
  bool end = false;
  const uint8_t count = OBX_ReadBodyHdr(cb->p_pkt, &data, &len, &end);
  if (end) cb->flags |= BPP_SR_DOC_DONE;
  if (count == 1 && len > 0 && bpp_pr_cb.fns.write) {
    cb->flags |= BPP_SR_FILE_OP;
    bpp_pr_cb.fns.write(cb->fd, data, len, file_evt(cb, kSrWriteEvt), bpp_pr_cb.app_id);
    return;
  }
  free_pkt(&cb->p_pkt);
  if (count >= 2) {
    OBX_PutRsp(cb->session, OBX_RSP_FORBIDDEN, nullptr);
    end_op(cb);
  } else if (cb->flags & BPP_SR_DOC_DONE) {
    end_op(cb);
    OBX_PutRsp(cb->session, OBX_RSP_OK, nullptr);
    report(cb, BPP_PR_DOC_CMPL_EVT, nullptr);
  } else {
    OBX_PutRsp(cb->session, OBX_RSP_CONTINUE, nullptr);
  }
}

// A received text header converted to UTF-8 into buf at *used; its length.
uint16_t take_text(const obx_pkt* p, uint8_t id, char* buf, size_t cap, size_t* used, const char** out) {
  *out = buf + *used;
  buf[*used] = '\0';
  bool ok = false;
  if (id == OBX_HI_TYPE) {
    const uint8_t* t = nullptr;
    uint16_t len = 0;
    if (OBX_ReadTypeHdr(p, &t, &len)) {
      const size_t n = std::min<size_t>(strnlen(reinterpret_cast<const char*>(t), len), cap - *used - 1);
      std::memcpy(buf + *used, t, n);
      buf[*used + n] = '\0';
      ok = true;
    }
  } else if (id == OBX_HI_NAME) {
    ok = OBX_ReadUtf8NameHdr(p, buf + *used, static_cast<uint16_t>(cap - *used));
  } else {
    ok = OBX_ReadUtf8DescrHdr(p, buf + *used, static_cast<uint16_t>(cap - *used));
  }
  if (!ok) buf[*used] = '\0';
  const size_t n = std::strlen(buf + *used);
  *used += n + 1;
  return static_cast<uint16_t>(n);
}

void doc_push(bpp_sr_cblk* cb, bpp_msg_obx* m) {
  cb->p_pkt = m->p_pkt;
  m->p_pkt = nullptr;
  if (cb->fd >= 0) {
    write_body(cb);
    return;
  }
  const bool has_any = OBX_CheckHdr(cb->p_pkt, OBX_HI_TYPE) || OBX_CheckHdr(cb->p_pkt, OBX_HI_NAME) ||
                       OBX_CheckHdr(cb->p_pkt, OBX_HI_DESCRIPTION);
  if (!has_any) {
    free_pkt(&cb->p_pkt);
    OBX_PutRsp(cb->session, OBX_RSP_BAD_REQUEST, nullptr);
    return;
  }
  char texts[3 * BPP_NAME_MAX];
  size_t used = 0;
  bpp_pr_put put{};
  put.type_len = take_text(cb->p_pkt, OBX_HI_TYPE, texts, sizeof(texts), &used, &put.type);
  put.name_len = take_text(cb->p_pkt, OBX_HI_NAME, texts, sizeof(texts), &used, &put.name);
  put.descr_len = take_text(cb->p_pkt, OBX_HI_DESCRIPTION, texts, sizeof(texts), &used, &put.descr);
  // The job id: the Application Parameters item of tag 3, read by its tag
  // and length, never by position.
  obx_triplet items[8]{};
  uint8_t num = std::size(items);
  if (OBX_ReadTriplet(cb->p_pkt, OBX_HI_APP_PARMS, items, &num)) {
    for (uint8_t i = 0; i < num; ++i)
      if (items[i].tag == kAppParamJobId && items[i].len == 4 && items[i].p_array)
        put.job_id = static_cast<uint32_t>(items[i].p_array[0]) << 24 | items[i].p_array[1] << 16 |
                     items[i].p_array[2] << 8 | items[i].p_array[3];
  }
  report(cb, put.job_id ? BPP_PR_JOB_PUT_EVT : BPP_PR_PUT_EVT, &put);
}

void act_put_rsp(bpp_sr_cblk* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const bpp_msg_name_rsp*>(p_msg);
  if (!cb->p_pkt || cb->fd >= 0) return;
  if (m->rsp > 0x26 || !m->name[0] || !bpp_pr_cb.fns.open) {
    OBX_PutRsp(cb->session, m->rsp > 0x26 ? m->rsp : OBX_RSP_BAD_REQUEST, nullptr);
    end_op(cb);
    return;
  }
  std::memcpy(cb->name, m->name, sizeof(cb->name));
  cb->flags |= BPP_SR_FILE_OP;
  bpp_pr_cb.fns.open(cb->name, kOpenCreateWrite, 0, file_evt(cb, kSrOpenEvt), bpp_pr_cb.app_id);
}

void act_doc_opened(bpp_sr_cblk* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const goep_open_rsp_msg*>(p_msg);
  cb->flags &= static_cast<uint8_t>(~BPP_SR_FILE_OP);
  if (!cb->name[0]) {
    act_file_late(cb, p_msg);
    return;
  }
  if (m->status != kFileOk || m->fd == 0xFFFFFFFFu) {
    BPP_TRACE_ERROR("Can not open the file.");
    OBX_PutRsp(cb->session, kRspInternal, nullptr);
    end_op(cb);
    return;
  }
  cb->fd = static_cast<int32_t>(m->fd);
  write_body(cb);
}

// A failed write ends the push with Internal Server Error, never a silent
// success.
void act_doc_written(bpp_sr_cblk* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const goep_write_rsp_msg*>(p_msg);
  cb->flags &= static_cast<uint8_t>(~BPP_SR_FILE_OP);
  free_pkt(&cb->p_pkt);
  if (cb->fd < 0) return;  // the push was aborted meanwhile
  if (m->status != kFileOk) {
    OBX_PutRsp(cb->session, kRspInternal, nullptr);
    end_op(cb);
    return;
  }
  if (!(cb->flags & BPP_SR_DOC_DONE)) {
    OBX_PutRsp(cb->session, OBX_RSP_CONTINUE, nullptr);
    return;
  }
  end_op(cb);
  OBX_PutRsp(cb->session, OBX_RSP_OK, nullptr);
  report(cb, BPP_PR_DOC_CMPL_EVT, nullptr);
}

struct ReqDeliver {
  bpp_sr_cblk* cb;
  static void deliver(void* user, uint16_t op, const bpp_pr_req* r) {
    auto* d = static_cast<ReqDeliver*>(user);
    d->cb->op_served = op;
    report(d->cb, static_cast<uint8_t>(op), const_cast<bpp_pr_req*>(r));
  }
};

// Writes the next packet of the response and sends it.
void send_rsp_part(bpp_sr_cblk* cb, bool first) {
  obx_pkt* p = OBX_HdrInit(cb->session, BPP_MTU);
  uint16_t room = 0;
  uint8_t* body = nullptr;
  const bpp_msg_pr_rsp* r = cb->p_rsp;
  bpp_pr_rsp rsp{cb->op_served, r->status, r->job_id, {const_cast<bpp_attr*>(r->attrs), r->num_attrs},
                 r->margins[0] ? r->margins : nullptr};
  if (p && first) {
    OBX_AddTypeHdr(p, bpp_soap_type);
    if (rsp.op == BPP_OP_CREATE_JOB || rsp.op == BPP_OP_CREATE_PREC_JOB) {
      uint8_t be[4] = {static_cast<uint8_t>(r->job_id >> 24), static_cast<uint8_t>(r->job_id >> 16),
                       static_cast<uint8_t>(r->job_id >> 8), static_cast<uint8_t>(r->job_id)};
      obx_triplet t{kAppParamJobId, 4, be};
      OBX_AddAppParamHdr(p, &t, 1);
    }
  }
  if (p) body = OBX_AddBodyStart(p, &room);
  if (!body || room < 2) {
    free_pkt(&p);
    free_rsp(cb);
    OBX_GetRsp(cb->session, kRspInternal, nullptr);
    return;
  }
  bpp_body b;
  bpp_body_init(&b, reinterpret_cast<char*>(body), room);
  const uint8_t res = first ? bpp_psb_build(&b, &cb->cont, &rsp) : bpp_psb_continue(&b, &cb->cont, &rsp);
  if (res != BPP_BLD_DONE && res != BPP_BLD_MORE) {
    free_pkt(&p);
    free_rsp(cb);
    OBX_GetRsp(cb->session, kRspInternal, nullptr);
    return;
  }
  const bool more = res == BPP_BLD_MORE;
  OBX_AddBodyEnd(p, nullptr, bpp_body_len(&b), !more);
  BPP_TRACE_DEBUG("status:0x%x", more ? OBX_RSP_CONTINUE : OBX_RSP_OK);
  if (!more) {
    free_rsp(cb);
    cb->flags &= static_cast<uint8_t>(~BPP_SR_SOAP_IN);
  }
  OBX_GetRsp(cb->session, more ? OBX_RSP_CONTINUE : OBX_RSP_OK, p);
}

void soap_get(bpp_sr_cblk* cb, bpp_msg_obx* m) {
  if (cb->cont.more && cb->p_rsp) {
    send_rsp_part(cb, false);
    return;
  }
  if (cb->flags & BPP_SR_NO_TARGET) {
    OBX_GetRsp(cb->session, OBX_RSP_BAD_REQUEST, nullptr);
    return;
  }
  if (!(cb->flags & BPP_SR_SOAP_IN)) {
    const uint8_t* t = nullptr;
    uint16_t len = 0;
    const size_t want = std::strlen(bpp_soap_type) + 1;
    if (!m->p_pkt || !OBX_ReadTypeHdr(m->p_pkt, &t, &len) || len < want - 1 ||
        std::memcmp(t, bpp_soap_type, want - 1) != 0) {
      OBX_GetRsp(cb->session, OBX_RSP_BAD_REQUEST, nullptr);
      return;
    }
    bpp_psp_init(&cb->psp);
    cb->flags |= BPP_SR_SOAP_IN;
    cb->op_served = 0;
  }
  const uint8_t* data = nullptr;
  uint16_t len = 0;
  bool end = false;
  const bool final = m->param.get.final != 0;
  if (!m->p_pkt || !OBX_ReadBodyHdr(m->p_pkt, &data, &len, &end)) {
    if (!final) OBX_GetRsp(cb->session, OBX_RSP_CONTINUE, nullptr);
    return;
  }
  ReqDeliver d{cb};
  const uint8_t code = bpp_psp_parse(&cb->psp, reinterpret_cast<char*>(const_cast<uint8_t*>(data)), len, !final,
                                     ReqDeliver::deliver, &d);
  if (code != OBX_RSP_OK) {
    if (code == OBX_RSP_BAD_REQUEST) cb->flags &= static_cast<uint8_t>(~BPP_SR_SOAP_IN);
    OBX_GetRsp(cb->session, code, nullptr);
  }
}

void act_get_rsp(bpp_sr_cblk* cb, BT_HDR* p_msg) {
  auto* m = reinterpret_cast<bpp_msg_pr_rsp*>(p_msg);
  if (!(cb->flags & BPP_SR_SOAP_IN) || m->h.op != cb->op_served) {
    OBX_GetRsp(cb->session, kRspInternal, nullptr);
    return;
  }
  free_rsp(cb);
  cb->p_rsp = static_cast<bpp_msg_pr_rsp*>(GKI_getbuf(sizeof(bpp_msg_pr_rsp)));
  if (!cb->p_rsp) {
    OBX_GetRsp(cb->session, kRspInternal, nullptr);
    return;
  }
  std::memcpy(cb->p_rsp, m, sizeof(*m));
  // Texts and media records travel in the message: point at the copy.
  const auto base_old = reinterpret_cast<uintptr_t>(m->str);
  const auto base_new = reinterpret_cast<uintptr_t>(cb->p_rsp->str);
  for (uint8_t i = 0; i < cb->p_rsp->num_attrs; ++i) {
    bpp_attr& a = cb->p_rsp->attrs[i];
    if ((a.type == BPP_ATTR_TEXT || a.type == BPP_ATTR_MEDIA_LOADED) && a.value) a.value = a.value - base_old + base_new;
  }
  send_rsp_part(cb, true);
}

void act_obx_req(bpp_sr_cblk* cb, BT_HDR* p_msg) {
  auto* m = reinterpret_cast<bpp_msg_obx*>(p_msg);
  switch (m->obx_evt) {
    case OBX_DISCONNECT_REQ_EVT:
    case OBX_SETPATH_REQ_EVT:
      OBX_DisconnectRsp(m->obx, OBX_RSP_OK, nullptr);
      end_op(cb);
      return;
    case OBX_PUT_REQ_EVT:
      if (cb->channel != BPP_JOB_CHANNEL) {
        OBX_PutRsp(m->obx, OBX_RSP_BAD_REQUEST, nullptr);
        return;
      }
      doc_push(cb, m);
      return;
    case OBX_GET_REQ_EVT:
      soap_get(cb, m);
      return;
    case OBX_ABORT_REQ_EVT:
      // A file answer still outstanding finds the operation ended and only
      // closes its file.
      OBX_AbortRsp(m->obx, OBX_RSP_OK, nullptr);
      report(cb, BPP_PR_ABORT_EVT, cb->name);
      end_op(cb);
      free_rsp(cb);
      return;
    case OBX_TIMEOUT_EVT:
      report(cb, BPP_PR_TIMEOUT_EVT, nullptr);
      return;
    default:
      return;
  }
}

void act_closed(bpp_sr_cblk* cb, BT_HDR*) {
  end_op(cb);
  free_rsp(cb);
  bpp_psp_free(&cb->psp);
  cb->flags = 0;
  cb->session = 0;
  report(cb, BPP_PR_CLOSE_EVT, nullptr);
}

// A file answer after the session closed: the file is closed.
void act_file_late(bpp_sr_cblk* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const goep_open_rsp_msg*>(p_msg);
  cb->flags &= static_cast<uint8_t>(~BPP_SR_FILE_OP);
  if ((p_msg->event & 0xFF) == BPP_SR_CI_OPEN_EVT && m->fd != 0xFFFFFFFFu && bpp_pr_cb.fns.close)
    bpp_pr_cb.fns.close(static_cast<int32_t>(m->fd), bpp_pr_cb.app_id);
  end_op(cb);
}

}  // namespace

void bpp_sr_sm_execute(bpp_sr_cblk* cb, BT_HDR* p_msg) {
  const uint8_t event = static_cast<uint8_t>(p_msg->event & 0xFF);
  const bool carries_pkt = event >= BPP_SR_OBX_CONN_EVT && event <= BPP_SR_OBX_REQ_EVT &&
                           p_msg->event <= BPP_PR_LAST_EVT;
  if (cb->state == BPP_SR_LISTEN) {
    if (event == BPP_SR_OBX_CONN_EVT) {
      cb->state = BPP_SR_CONNECTED;
      act_connect(cb, reinterpret_cast<bpp_msg_obx*>(p_msg));
    } else if (event >= BPP_SR_CI_OPEN_EVT && event <= BPP_SR_CI_WRITE_EVT) {
      act_file_late(cb, p_msg);
    }
  } else if (cb->state == BPP_SR_CONNECTED) {
    switch (event) {
      case BPP_SR_CI_OPEN_EVT: act_doc_opened(cb, p_msg); break;
      case BPP_SR_CI_WRITE_EVT: act_doc_written(cb, p_msg); break;
      case BPP_SR_OBX_CLOSE_EVT:
        cb->state = BPP_SR_LISTEN;
        act_closed(cb, p_msg);
        break;
      case BPP_SR_OBX_REQ_EVT: act_obx_req(cb, p_msg); break;
      case BPP_SR_GET_RSP_EVT: act_get_rsp(cb, p_msg); break;
      case BPP_SR_PUT_RSP_EVT: act_put_rsp(cb, p_msg); break;
      default: break;
    }
  }
  if (carries_pkt) free_pkt(&reinterpret_cast<bpp_msg_obx*>(p_msg)->p_pkt);
}

namespace {

void sr_obx_cback(obx_handle shandle, obx_api_evt event, obx_evt_param param, obx_pkt* p_pkt) {
  bpp_sr_cblk* cb = sr_by_obx(shandle);
  uint8_t evt = 0;
  switch (event) {
    case OBX_CONNECT_REQ_EVT: evt = BPP_SR_OBX_CONN_EVT; break;
    case OBX_CLOSE_IND_EVT: evt = BPP_SR_OBX_CLOSE_EVT; break;
    case OBX_PASSWORD_EVT: evt = BPP_SR_OBX_PSWD_EVT; break;
    case OBX_SETPATH_REQ_EVT:
      event = OBX_DISCONNECT_REQ_EVT;
      evt = BPP_SR_OBX_REQ_EVT;
      break;
    case OBX_DISCONNECT_REQ_EVT:
    case OBX_PUT_REQ_EVT:
    case OBX_GET_REQ_EVT:
    case OBX_ABORT_REQ_EVT:
    case OBX_TIMEOUT_EVT: evt = BPP_SR_OBX_REQ_EVT; break;
    default: break;
  }
  auto* m = cb && evt ? static_cast<bpp_msg_obx*>(GKI_getbuf(sizeof(bpp_msg_obx))) : nullptr;
  if (!m) {
    if (p_pkt) GKI_freebuf(p_pkt);
    return;
  }
  std::memset(m, 0, sizeof(*m));
  m->h.hdr.event = static_cast<uint16_t>(BPP_PR_CLASS | evt);
  m->h.channel = cb->channel;
  m->h.handle = cb->handle;
  m->obx = shandle;
  m->obx_evt = event;
  m->param = param;
  m->p_pkt = p_pkt;
  GOEP_SendMsg(m);
}

}  // namespace

void bpp_pr_start(bpp_msg_pr_start* p_msg) {
  const bpp_pr_start_rec& rec = p_msg->rec;
  if (bpp_pr_cb.num_started) {
    BPP_TRACE_WARNING("Printer is already started: %d", bpp_pr_cb.num_started);
    return;
  }
  bpp_pr_cb.fns = rec.fns;
  bpp_pr_cb.cback = rec.cback;
  bpp_pr_cb.job_scn = rec.job_scn;
  bpp_pr_cb.app_id = rec.app_id;
  const uint8_t num = std::min<uint8_t>(rec.num_jobs ? rec.num_jobs : 1, BPP_MAX_JOB_CHANNELS);
  uint8_t handles[BPP_MAX_JOB_CHANNELS] = {};
  uint8_t started = 0;
  bpp_pr_cb.sts_scn = rec.sts_scn;
  for (uint8_t n = 1; n <= num; ++n) {
    if (!start_server(&bpp_pr_cb.job[n - 1], n, BPP_JOB_CHANNEL, rec.job_scn, rec.auth)) break;
    handles[started++] = n;
  }
  bpp_pr_cb.num_started = started;
  bpp_pr_started data{handles, started};
  if (bpp_pr_cb.cback) bpp_pr_cb.cback(1, BPP_JOB_CHANNEL, BPP_PR_START_EVT, &data);
}

void bpp_pr_stop() {
  for (uint8_t n = 0; n < BPP_MAX_JOB_CHANNELS; ++n) {
    bpp_sr_cblk& cb = bpp_pr_cb.sts[n];
    if (cb.state == BPP_SR_NONE) continue;
    end_op(&cb);
    free_rsp(&cb);
    bpp_psp_free(&cb.psp);
    OBX_StopServer(cb.obx);
    std::memset(&cb, 0, sizeof(cb));
    cb.fd = -1;
  }
  for (uint8_t n = 0; n < bpp_pr_cb.num_started; ++n) {
    bpp_sr_cblk& cb = bpp_pr_cb.job[n];
    if (cb.state == BPP_SR_CONNECTED) report(&cb, BPP_PR_CLOSE_EVT, nullptr);
    end_op(&cb);
    free_rsp(&cb);
    bpp_psp_free(&cb.psp);
    OBX_StopServer(cb.obx);
    std::memset(&cb, 0, sizeof(cb));
    cb.fd = -1;
  }
  bpp_pr_cb.num_started = 0;
  bpp_pr_cb.job_scn = 0;
  bpp_pr_cb.sts_scn = 0;
}
