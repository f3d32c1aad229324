// Imaging client requests: each copies its arguments into one of the
// client's messages and posts it to the stack task; also the release of XML
// results and the image-format check, which post nothing. Any thread.
#include <cstring>

#include "app/bi/bta_bi_int.h"
#include "app/fs/bta_fs_api.h"
#include "kernel/gki.h"
#include "main/trace.h"

namespace {

// Turns each call into a zeroed message for the client's handler. Open calls carry a service kind;
// requests on an open connection carry kind 0, some with an op and a request record laid over the
// message's raw area. BTA_BicInit has to run first because it wipes both control blocks.
// BTA_BicRegister comes next, as its callback delivers the handle the other requests need. When
// the pool has no buffer, a request is dropped and the user gets no event.
constexpr uint8_t kNeverRegistered = 0x88;
constexpr uint16_t kObjNameMax = 200;

// Zeroing makes fields that a caller leaves out read as null or 0 in the handler. The length
// counts only what follows the header. Null means no buffer was available, so callers must test
// the result before filling it.
template <typename T>
T* new_msg(uint16_t event) {
  auto* p = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (!p) return nullptr;
  std::memset(p, 0, sizeof(T));
  p->hdr.event = event;
  p->hdr.len = static_cast<uint16_t>(sizeof(T) - sizeof(BT_HDR));
  return p;
}

// cap includes the terminator and must be at least 1: with cap 201, a text of 250 characters keeps
// its first 200. Null gives an empty string.
void copy_text(char* dst, size_t cap, const char* src) {
  if (!src) {
    dst[0] = '\0';
    return;
  }
  const size_t n = strnlen(src, cap - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

const tBTA_SYS_REG bta_bic_reg = {bta_bic_hdl_event, nullptr};

// kind and op steer the message: api_request claims the connection for a kind other than 0, and
// lets kind 0 through only for the user already holding it.
tBTA_BIC_API_REQ* new_req(uint8_t handle, uint8_t kind, uint8_t op) {
  auto* p = new_msg<tBTA_BIC_API_REQ>(BTA_BIC_API_REQ_EVT);
  if (!p) return nullptr;
  p->handle = handle;
  p->kind = kind;
  p->op = op;
  return p;
}

// op stays 0, since the kind alone marks this as an open. A null address leaves bd_addr all zero.
void open_req(uint8_t handle, uint8_t kind, uint8_t sec_mask, const BD_ADDR bd_addr, uint8_t scn,
              bta_bis_cback p_ref_cback) {
  tBTA_BIC_API_REQ* p = new_req(handle, kind, 0);
  if (!p) return;
  p->sec_mask = sec_mask;
  p->scn = scn;
  if (bd_addr) std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  p->p_ref_cback = p_ref_cback;
  bta_sys_sendmsg(p);
}

}  // namespace

void BTA_BicInit() {
  std::memset(&bta_bic_cb, 0, sizeof(bta_bic_cb));
  bta_bic_cb.op = kNeverRegistered;
  std::memset(&bta_bis_cb, 0, sizeof(bta_bis_cb));
}

void BTA_BicRegister(bta_bic_cback p_cback, uint8_t app_id) {
  // The handler is registered before the first message is sent. api_deregister takes the module
  // down after its last user, so a later call sets up the handler and the file callbacks again.
  if (!bta_sys_is_register(BTA_ID_BIC)) {
    bta_sys_register(BTA_ID_BIC, &bta_bic_reg);
    BIP_SetFsCbacks(bta_bi_open, bta_bi_close, bta_bi_read, bta_bi_write, bta_bi_seek);
  }
  auto* p = new_msg<tBTA_BIC_API_REG>(BTA_BIC_API_REG_EVT);
  if (!p) return;
  p->p_cback = p_cback;
  p->app_id = app_id;
  bta_sys_sendmsg(p);
}

void BTA_BicDeRegister(uint8_t handle) {
  auto* p = new_msg<tBTA_BIC_API_DEREG>(BTA_BIC_API_DEREG_EVT);
  if (!p) return;
  p->handle = handle;
  bta_sys_sendmsg(p);
}

void BTA_BicImagePush(uint8_t handle, uint8_t sec_mask, const BD_ADDR bd_addr, uint8_t scn) {
  open_req(handle, BIP_SVC_PUSH, sec_mask, bd_addr, scn, nullptr);
}

void BTA_BicAdvancedPrint(uint8_t handle, uint8_t sec_mask, const BD_ADDR bd_addr, uint8_t scn,
                          bta_bis_cback p_ref_cback) {
  open_req(handle, BIP_SVC_PRINT, sec_mask, bd_addr, scn, p_ref_cback);
}

void BTA_BicPutImage(uint8_t handle, const char* p_path, const bip_img_desc* p_desc) {
  tBTA_BIC_API_REQ* p = new_req(handle, 0, BIP_OP_PUT_IMG);
  if (!p) return;
  // The request is built in place inside the message, so it must fit the record area, which the
  // assertion checks at build time.
  auto* r = reinterpret_cast<bip_put_img_req*>(p->rec);
  static_assert(sizeof(bip_put_img_req) <= BTA_BIC_REQ_REC_SIZE);
  if (p_desc) r->desc = *p_desc;
  // obj_name takes only the last path part: with '/' as separator, /img/a.jpg gives a.jpg, while
  // local_name keeps the full path. Without a separator both get the whole text; a null path
  // leaves both empty.
  const char* base = p_path ? std::strrchr(p_path, p_bta_fs_cfg->path_separator) : nullptr;
  copy_text(r->obj_name, kObjNameMax + 1, base ? base + 1 : p_path);
  copy_text(r->local_name, kObjNameMax + 1, p_path);
  bta_sys_sendmsg(p);
}

void BTA_BicPutThumbnail(uint8_t handle, const char* p_path, const char* p_img_handle) {
  tBTA_BIC_API_REQ* p = new_req(handle, 0, BIP_OP_PUT_THM);
  if (!p) return;
  auto* r = reinterpret_cast<bip_put_thm_req*>(p->rec);
  copy_text(r->local_name, kObjNameMax + 1, p_path);
  copy_text(r->handle, BIP_IMG_HDL_SIZE, p_img_handle);
  bta_sys_sendmsg(p);
}

void BTA_BicPrintDpof(uint8_t handle, const char* p_dpof_path, bta_bis_cback p_ref_cback) {
  tBTA_BIC_API_REQ* p = new_req(handle, 0, BIP_OP_START_PRINT);
  if (!p) return;
  p->p_ref_cback = p_ref_cback;
  auto* r = reinterpret_cast<bip_print_req*>(p->rec);
  copy_text(r->dpof_name, kObjNameMax + 1, p_dpof_path);
  bta_sys_sendmsg(p);
}

void BTA_BicImagingCapabilities(uint8_t handle) {
  if (tBTA_BIC_API_REQ* p = new_req(handle, 0, BIP_OP_GET_CAPS)) bta_sys_sendmsg(p);
}
void BTA_BicGetStatus(uint8_t handle) {
  if (tBTA_BIC_API_REQ* p = new_req(handle, 0, BIP_OP_GET_STATUS)) bta_sys_sendmsg(p);
}
void BTA_BicAbort(uint8_t handle) {
  // BTA_BicAuthRsp also sends kind 0 and op 0. The machine's state picks the action: act_auth_rsp
  // while connecting, act_snd_req once connected.
  if (tBTA_BIC_API_REQ* p = new_req(handle, 0, 0)) bta_sys_sendmsg(p);
}

void BTA_BicAuthRsp(uint8_t handle, const char* p_password, const char* p_userid) {
  tBTA_BIC_API_REQ* p = new_req(handle, 0, 0);
  if (!p) return;
  // Password and user id travel with a length and no terminator, so a text as long as its array
  // fills it completely. A null argument leaves its length 0.
  tBTA_BIC_AUTH a{};
  if (p_password) {
    a.password_len = static_cast<uint8_t>(strnlen(p_password, sizeof(a.password)));
    std::memcpy(a.password, p_password, a.password_len);
  }
  if (p_userid) {
    a.userid_len = static_cast<uint8_t>(strnlen(p_userid, sizeof(a.userid)));
    std::memcpy(a.userid, p_userid, a.userid_len);
  }
  std::memcpy(p->rec, &a, sizeof(a));
  bta_sys_sendmsg(p);
}

void BTA_BicClose(uint8_t handle) {
  auto* p = new_msg<tBTA_BIC_API_CLOSE>(BTA_BIC_API_CLOSE_EVT);
  if (!p) return;
  p->handle = handle;
  bta_sys_sendmsg(p);
}

void BTA_BicFreeXmlData(uint8_t event, void** pp_record) {
  if (!pp_record || !*pp_record) return;
  // The arrays go first because they are reached through the record, and the event tells which
  // record type it is.
  bta_bic_free_xml_arrays(event, *pp_record);
  GKI_freebuf(*pp_record);
  *pp_record = nullptr;
}

namespace {

// Whether the image (encoding and pixel) fits one capability entry.
bool fits(const bip_img_desc& cap_in, const bip_img_desc& img) {
  // Works on a copy, because the widening below must not change the peer's capabilities.
  bip_img_desc cap = cap_in;
  if (std::strncmp(cap.encoding, img.encoding, BIP_ENC_SIZE) != 0) return false;
  // An entry without any size becomes a range starting at 0x0, so 800x600 fits, but an image with
  // a zero side does not. An entry of 640x480 with no second pair takes exactly 640x480.
  if (!cap.width && !cap.height && !cap.width2 && !cap.height2) {
    cap.width2 = 0xFFFF;
    cap.height2 = 0xFFFF;
  }
  // A range takes any image from its first pair up.
  if (cap.width2 || cap.height2) return img.width && img.height && img.width >= cap.width && img.height >= cap.height;
  return img.width == cap.width && img.height == cap.height;
}

}  // namespace

uint8_t BTA_BicCheckImageFormat(const bip_img_caps* p_caps, bip_img_desc* p_img, uint8_t) {
  // Missing capabilities count as a fit, whereas a missing image does not.
  if (!p_caps) {
    APPL_TRACE_WARNING("imaging capabilities is NULL!!!");
    return 1;
  }
  if (!p_img) return 0;
  // This changes the caller's own descriptor: afterwards it describes a single size, not a range.
  p_img->width2 = 0;
  p_img->height2 = 0;
  if ((p_caps->elem_flags & BIP_CAPS_PREF) && fits(p_caps->preferred, *p_img)) return 1;
  for (uint8_t i = 0; p_caps->p_img_fmts && i < p_caps->num_img_fmts; ++i)
    if (fits(p_caps->p_img_fmts[i], *p_img)) return 1;
  return 0;
}
