// The AV module's API: each function copies its arguments into one message
// (data the caller gives by pointer is copied behind it) and posts it to the
// stack task. A request that gets no buffer is dropped. Any thread.
#include <cstring>

#include "app/av/bta_av_int.h"
#include "main/trace.h"

namespace {

// BTA_AvEnable registers this record by address, so it has static storage. It pairs the handler
// for the module's events with the function that disables the module.
const tBTA_SYS_REG bta_av_reg = {bta_av_hdl_event, BTA_AvDisable};

// A zeroed message of len bytes with event and layer_specific, or null.
template <typename T>
T* bta_av_msg(uint16_t event, uint16_t layer_specific, uint16_t extra = 0) {
  // The sum is taken in 32 bits so that it cannot wrap. If T were 40 bytes and extra 65530, the
  // total of 65570 is refused here; in 16 bits it would become 34, and the later copy would run
  // past the buffer.
  const uint32_t len = sizeof(T) + extra;
  if (len > 0xFFFF) return nullptr;
  auto* p = static_cast<T*>(GKI_getbuf(static_cast<uint16_t>(len)));
  if (p == nullptr) return nullptr;
  // Clears the extra bytes as well as the struct, so a field the caller leaves unset reads as 0 or
  // null.
  std::memset(p, 0, len);
  p->hdr.event = event;
  p->hdr.layer_specific = layer_specific;
  return p;
}

// Copies len bytes behind the message and returns where they are (null when none).
template <typename T>
uint8_t* bta_av_copy_behind(T* p_msg, const uint8_t* p_data, uint16_t len) {
  if (p_data == nullptr || len == 0) return nullptr;
  // The copy starts at the first byte after the struct. That room exists only if the same length
  // was given to bta_av_msg as extra. The result points into the message's own buffer, so it lives
  // as long as the message and must not be freed separately.
  uint8_t* p_copy = reinterpret_cast<uint8_t*>(p_msg + 1);
  std::memcpy(p_copy, p_data, len);
  return p_copy;
}

void bta_av_vendor_msg(uint16_t event, uint8_t rc_handle, uint8_t label, uint8_t code, const uint8_t* p_data,
                       uint16_t len, uint32_t company_id) {
  // Null data counts as length 0 whatever len says, so the allocation, the copy and vendor_len all
  // agree.
  const uint16_t copy_len = p_data ? len : 0;
  auto* p = bta_av_msg<tBTA_AV_API_VENDOR>(event, rc_handle, copy_len);
  if (p == nullptr) return;
  p->msg.hdr.ctype = code;
  p->msg.hdr.subunit_type = AVRC_SUB_PANEL;
  p->msg.hdr.subunit_id = 0;
  p->msg.company_id = company_id;
  p->msg.p_vendor_data = bta_av_copy_behind(p, p_data, copy_len);
  p->msg.vendor_len = copy_len;
  p->label = label;
  bta_sys_sendmsg(p);
}

// Commands and responses share one event: is_rsp tells them apart, and rsp_code holds the ctype
// for a command. The packet is handed on by pointer, not copied, so the caller must not touch or
// free it after the call.
void bta_av_meta_msg(uint8_t rc_handle, uint8_t label, uint8_t is_rsp, uint8_t code, BT_HDR* p_pkt) {
  auto* p = bta_av_msg<tBTA_AV_API_META_RSP>(BTA_AV_API_META_RSP_EVT, rc_handle);
  if (p == nullptr) {
    // The packet is the caller's no longer: it would be lost with the request.
    if (p_pkt) GKI_freebuf(p_pkt);
    return;
  }
  p->is_rsp = is_rsp;
  p->label = label;
  p->rsp_code = code;
  p->p_pkt = p_pkt;
  bta_sys_sendmsg(p);
}

}  // namespace

void BTA_AvEnable(uint8_t sec_mask, uint16_t features, tBTA_AV_CBACK p_cback) {
  // Registration runs in the caller's context with task scheduling locked, and comes before the
  // post so that the handler is in place when the enable event is delivered.
  GKI_sched_lock();
  bta_sys_register(BTA_ID_AV, &bta_av_reg);
  GKI_sched_unlock();
  auto* p = bta_av_msg<tBTA_AV_API_ENABLE>(BTA_AV_API_ENABLE_EVT, 0);
  if (p == nullptr) return;
  p->p_cback = p_cback;
  p->features = features;
  p->sec_mask = sec_mask;
  bta_sys_sendmsg(p);
}

void BTA_AvDisable() {
  bta_sys_deregister(BTA_ID_AV);
  if (auto* p = bta_av_msg<tBTA_AV_HDR_MSG>(BTA_AV_API_DISABLE_EVT, 0)) bta_sys_sendmsg(p);
}

void BTA_AvRegister(uint8_t chnl, const char* p_service_name, uint8_t app_id) {
  // No stream handle exists yet at this point, so layer_specific carries the channel.
  auto* p = bta_av_msg<tBTA_AV_API_REG>(BTA_AV_API_REGISTER_EVT, chnl);
  if (p == nullptr) return;
  if (p_service_name) {
    // strncpy leaves a name of BTA_AV_MAX_SERVICE_NAME or more characters unterminated. The next
    // line closes it at that index, so the array needs one byte more than the limit. A null name
    // stays empty from the zeroing.
    std::strncpy(p->p_service_name, p_service_name, BTA_AV_MAX_SERVICE_NAME);
    p->p_service_name[BTA_AV_MAX_SERVICE_NAME] = '\0';
  }
  p->app_id = app_id;
  bta_sys_sendmsg(p);
}

void BTA_AvDeregister(uint8_t hndl) {
  if (auto* p = bta_av_msg<tBTA_AV_HDR_MSG>(BTA_AV_API_DEREGISTER_EVT, hndl)) bta_sys_sendmsg(p);
}

void BTA_AvOpen(const BD_ADDR bd_addr, uint8_t hndl, BOOLEAN use_rc, uint8_t sec_mask) {
  auto* p = bta_av_msg<tBTA_AV_API_OPEN>(BTA_AV_API_OPEN_EVT, hndl);
  if (p == nullptr) return;
  bdcpy(p->bd_addr, bd_addr);
  p->use_rc = use_rc;
  p->sec_mask = sec_mask;
  p->switch_res = BTA_AV_RS_NONE;
  bta_sys_sendmsg(p);
}

void BTA_AvClose(uint8_t hndl) {
  if (auto* p = bta_av_msg<tBTA_AV_HDR_MSG>(BTA_AV_API_CLOSE_EVT, hndl)) bta_sys_sendmsg(p);
}

void BTA_AvDisconnect(const BD_ADDR bd_addr) {
  // The peer is identified by its address alone, so layer_specific stays 0.
  auto* p = bta_av_msg<tBTA_AV_API_DISCNT>(BTA_AV_API_DISCONNECT_EVT, 0);
  if (p == nullptr) return;
  bdcpy(p->bd_addr, bd_addr);
  bta_sys_sendmsg(p);
}

void BTA_AvStart() {
  // Start and stop take no handle: the request names no particular stream.
  if (auto* p = bta_av_msg<tBTA_AV_HDR_MSG>(BTA_AV_API_START_EVT, 0)) bta_sys_sendmsg(p);
}

void BTA_AvStop(BOOLEAN suspend) {
  auto* p = bta_av_msg<tBTA_AV_API_STOP>(BTA_AV_API_STOP_EVT, 0);
  if (p == nullptr) return;
  p->suspend = suspend ? 1 : 0;
  // Flush is set on each stop request; the caller chooses only between stop and suspend.
  p->flush = 1;
  bta_sys_sendmsg(p);
}

void BTA_AvReconfig(uint8_t hndl, BOOLEAN suspend, uint8_t sep_info_idx, const uint8_t* p_codec_info,
                    uint8_t num_protect, const uint8_t* p_protect_info) {
  // Protection data beyond AVDT_PROTECT_SIZE is cut off without notice, and null data gives 0
  // whatever num_protect says.
  const uint8_t n = p_protect_info ? (num_protect < AVDT_PROTECT_SIZE ? num_protect : AVDT_PROTECT_SIZE) : 0;
  auto* p = bta_av_msg<tBTA_AV_API_RCFG>(BTA_AV_API_RECONFIG_EVT, hndl, n);
  if (p == nullptr) return;
  // Reads AVDT_CODEC_SIZE bytes however short the codec element is, so the caller's array must be
  // that large. Null leaves the field zeroed.
  if (p_codec_info) std::memcpy(p->codec_info, p_codec_info, AVDT_CODEC_SIZE);
  p->p_protect_info = bta_av_copy_behind(p, p_protect_info, n);
  p->num_protect = n;
  p->suspend = suspend ? 1 : 0;
  p->sep_info_idx = sep_info_idx;
  bta_sys_sendmsg(p);
}

void BTA_AvProtectReq(uint8_t hndl, const uint8_t* p_data, uint16_t len) {
  // Keeps pointer and length consistent: the handler sees either data with its length, or null
  // with 0.
  const uint16_t n = p_data ? len : 0;
  auto* p = bta_av_msg<tBTA_AV_API_PROTECT_REQ>(BTA_AV_API_PROTECT_REQ_EVT, hndl, n);
  if (p == nullptr) return;
  p->p_data = bta_av_copy_behind(p, p_data, n);
  p->len = n;
  bta_sys_sendmsg(p);
}

void BTA_AvProtectRsp(uint8_t hndl, uint8_t error_code, const uint8_t* p_data, uint16_t len) {
  const uint16_t n = p_data ? len : 0;
  auto* p = bta_av_msg<tBTA_AV_API_PROTECT_RSP>(BTA_AV_API_PROTECT_RSP_EVT, hndl, n);
  if (p == nullptr) return;
  p->p_data = bta_av_copy_behind(p, p_data, n);
  p->len = n;
  // The error code is sent whether or not data accompanies the response.
  p->error_code = error_code;
  bta_sys_sendmsg(p);
}

void BTA_AvRemoteCmd(uint8_t rc_handle, uint8_t label, uint8_t rc_id, uint8_t key_state) {
  auto* p = bta_av_msg<tBTA_AV_API_REMOTE_CMD>(BTA_AV_API_REMOTE_CMD_EVT, rc_handle);
  if (p == nullptr) return;
  p->msg.op_id = rc_id;
  p->msg.state = key_state;
  p->msg.p_pass_data = nullptr;
  p->msg.pass_len = 0;
  p->label = label;
  bta_sys_sendmsg(p);
}

void BTA_AvVendorCmd(uint8_t rc_handle, uint8_t label, uint8_t ctype, const uint8_t* p_data, uint16_t len) {
  // A command has no company parameter and goes out under the module's own id.
  bta_av_vendor_msg(BTA_AV_API_VENDOR_CMD_EVT, rc_handle, label, ctype, p_data, len, bta_av_company_id());
}

void BTA_AvVendorRsp(uint8_t rc_handle, uint8_t label, uint8_t rsp_code, const uint8_t* p_data, uint16_t len,
                     uint32_t company_id) {
  // A company_id of 0 means the module's own id; any other value is passed on unchanged.
  bta_av_vendor_msg(BTA_AV_API_VENDOR_RSP_EVT, rc_handle, label, rsp_code, p_data, len,
                    company_id ? company_id : bta_av_company_id());
}

void BTA_AvMetaCmd(uint8_t rc_handle, uint8_t label, uint8_t ctype, BT_HDR* p_pkt) {
  bta_av_meta_msg(rc_handle, label, 0, ctype, p_pkt);
}

void BTA_AvMetaRsp(uint8_t rc_handle, uint8_t label, uint8_t rsp_code, BT_HDR* p_pkt) {
  bta_av_meta_msg(rc_handle, label, 1, rsp_code, p_pkt);
}

void BTA_AvOpenRc(uint8_t hndl) {
  // Takes a stream handle, whereas BTA_AvCloseRc takes a remote-control handle; both travel in
  // layer_specific.
  if (auto* p = bta_av_msg<tBTA_AV_HDR_MSG>(BTA_AV_API_RC_OPEN_EVT, hndl)) bta_sys_sendmsg(p);
}

void BTA_AvCloseRc(uint8_t rc_handle) {
  if (auto* p = bta_av_msg<tBTA_AV_HDR_MSG>(BTA_AV_API_RC_CLOSE_EVT, rc_handle)) bta_sys_sendmsg(p);
}

// ---------------------------------------------------------------------------
// Call-ins

void bta_av_ci_setconfig(uint8_t hndl, uint8_t err_code, uint8_t category, uint8_t num_seid, const uint8_t* p_seid,
                         BOOLEAN recfg_needed) {
  // With a null list the count becomes 0, so num_seid 3 without p_seid is posted as no SEIDs.
  const uint8_t n = p_seid ? num_seid : 0;
  // The error code selects the event: 0 posts the OK event and any other value the FAIL event,
  // with the same fields filled in for both.
  auto* p = bta_av_msg<tBTA_AV_CI_SETCONFIG>(err_code == 0 ? BTA_AV_CI_SETCONFIG_OK_EVT : BTA_AV_CI_SETCONFIG_FAIL_EVT,
                                             hndl, n);
  if (p == nullptr) return;
  p->err_code = err_code;
  p->category = category;
  p->num_seid = n;
  p->p_seid = bta_av_copy_behind(p, p_seid, n);
  p->recfg_needed = recfg_needed ? 1 : 0;
  bta_sys_sendmsg(p);
}

void bta_av_ci_src_data_ready(uint8_t chnl) {
  // layer_specific holds a channel here, not a stream handle as in bta_av_ci_setconfig.
  if (auto* p = bta_av_msg<tBTA_AV_HDR_MSG>(BTA_AV_CI_SRC_DATA_READY_EVT, chnl)) bta_sys_sendmsg(p);
}
