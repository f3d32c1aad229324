// File-transfer client requests: each copies its arguments into one of the
// module's messages and posts it to the stack task. Any thread.
#include <cstring>

#include "app/ftc/bta_ftc_int.h"

namespace {
// Pairs the module's message handler with its disable function. Enabling passes this by address,
// and static storage keeps it valid after that call returns.
constexpr tBTA_SYS_REG bta_ftc_reg = {bta_ftc_hdl_event, BTA_FtcDisable};

// Allocates a message the size of T and zeroes it, so fields a request leaves alone read as null,
// FALSE or empty. T must be BT_HDR or begin with one, because the event number is written through
// the cast. When no buffer is available it returns null, and the request then ends without posting
// anything or telling its caller.
template <typename T>
T* bta_ftc_msg(uint16_t event) {
  auto* p = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof(T));
  reinterpret_cast<BT_HDR*>(p)->event = event;
  return p;
}
// Relies on the destination being zeroed already: at most size - 1 bytes are written, so the last
// byte stays 0 as the terminator. A 300-character path going into a 295-byte field is cut to 294
// characters. A null source leaves the field an empty string.
void bta_ftc_copy(char* p_dst, size_t size, const char* p_src) {
  if (p_src != nullptr) std::strncpy(p_dst, p_src, size - 1);
}
}  // namespace

void BTA_FtcEnable(tBTA_FTC_CBACK p_cback, uint8_t app_id) {
  // The lock holds off task switches while the registration changes. Registering comes before
  // posting, so the handler is in place when the enable message arrives.
  GKI_sched_lock();
  bta_sys_register(BTA_ID_FTC, &bta_ftc_reg);
  GKI_sched_unlock();
  if (auto* p = bta_ftc_msg<tBTA_FTC_API_ENABLE>(BTA_FTC_API_ENABLE_EVT)) {
    p->p_cback = p_cback;
    p->app_id = app_id;
    bta_sys_sendmsg(p);
  }
}

void BTA_FtcDisable() {
  bta_sys_deregister(BTA_ID_FTC);
  if (auto* p = bta_ftc_msg<BT_HDR>(BTA_FTC_API_DISABLE_EVT)) bta_sys_sendmsg(p);
}

void BTA_FtcOpen(const BD_ADDR bd_addr, uint8_t sec_mask, uint32_t services) {
  if (auto* p = bta_ftc_msg<tBTA_FTC_API_OPEN>(BTA_FTC_API_OPEN_EVT)) {
    p->services = services;
    bdcpy(p->bd_addr, bd_addr);
    p->sec_mask = sec_mask;
    bta_sys_sendmsg(p);
  }
}

void BTA_FtcClose() {
  if (auto* p = bta_ftc_msg<BT_HDR>(BTA_FTC_API_CLOSE_EVT)) bta_sys_sendmsg(p);
}

void BTA_FtcPutFile(const char* p_local_path) {
  if (auto* p = bta_ftc_msg<tBTA_FTC_API_PUT>(BTA_FTC_API_PUTFILE_EVT)) {
    bta_ftc_copy(p->path, sizeof(p->path), p_local_path);
    bta_sys_sendmsg(p);
  }
}

void BTA_FtcGetFile(const char* p_rem_name, const char* p_local_path, const tBTA_FTC_FILTER_PARAM* p_param,
                    uint8_t obj_type) {
  if (auto* p = bta_ftc_msg<tBTA_FTC_API_GET>(BTA_FTC_API_GETFILE_EVT)) {
    bta_ftc_copy(p->rem_name, sizeof(p->rem_name), p_rem_name);
    bta_ftc_copy(p->local_path, sizeof(p->local_path), p_local_path);
    if (p_param != nullptr) {
      // Copied by value, so the caller's struct need not outlive the call. Without one, has_param
      // stays FALSE from the zeroing.
      p->has_param = TRUE;
      p->param = *p_param;
    }
    p->obj_type = obj_type;
    bta_sys_sendmsg(p);
  }
}

void BTA_FtcListDir(const char* p_dir, const tBTA_FTC_LST_PARAM* p_param) {
  if (auto* p = bta_ftc_msg<tBTA_FTC_API_LIST>(BTA_FTC_API_LISTDIR_EVT)) {
    // A null and an empty folder both leave name empty; only this flag tells continuing a listing
    // from listing the current folder.
    p->has_name = p_dir != nullptr;
    bta_ftc_copy(p->name, sizeof(p->name), p_dir);
    if (p_param != nullptr) {
      p->has_param = TRUE;
      p->param = *p_param;
      // The struct copy also brought the caller's pointer, which may no longer be valid when the
      // stack task reads the message. It is cleared, and the text travels in value, marked by
      // has_value.
      p->param.p_value = nullptr;
      if (p_param->p_value != nullptr) {
        p->has_value = TRUE;
        bta_ftc_copy(p->value, sizeof(p->value), p_param->p_value);
      }
    }
    bta_sys_sendmsg(p);
  }
}

void BTA_FtcChDir(const char* p_dir, uint8_t flag) {
  if (auto* p = bta_ftc_msg<tBTA_FTC_API_CHDIR>(BTA_FTC_API_CHDIR_EVT)) {
    bta_ftc_copy(p->name, sizeof(p->name), p_dir);
    p->flag = flag;
    bta_sys_sendmsg(p);
  }
}

void BTA_FtcMkDir(const char* p_dir) {
  if (auto* p = bta_ftc_msg<tBTA_FTC_API_NAME>(BTA_FTC_API_MKDIR_EVT)) {
    bta_ftc_copy(p->name, sizeof(p->name), p_dir);
    bta_sys_sendmsg(p);
  }
}

void BTA_FtcRemove(const char* p_name) {
  if (auto* p = bta_ftc_msg<tBTA_FTC_API_NAME>(BTA_FTC_API_REMOVE_EVT)) {
    bta_ftc_copy(p->name, sizeof(p->name), p_name);
    bta_sys_sendmsg(p);
  }
}

void BTA_FtcAuthRsp(const char* p_password, const char* p_userid) {
  if (auto* p = bta_ftc_msg<tBTA_FTC_API_AUTHRSP>(BTA_FTC_API_AUTHRSP_EVT)) {
    if (p_password != nullptr) {
      // The key is counted bytes, not a terminated string: a 20-character password fills all 16
      // bytes and gives key_len 16. Null and empty passwords both give length 0. The user id below
      // works the same way with 30 bytes.
      p->key_len = static_cast<uint8_t>(strnlen(p_password, sizeof(p->key)));
      std::memcpy(p->key, p_password, p->key_len);
    }
    if (p_userid != nullptr) {
      p->userid_len = static_cast<uint8_t>(strnlen(p_userid, sizeof(p->userid)));
      std::memcpy(p->userid, p_userid, p->userid_len);
    }
    bta_sys_sendmsg(p);
  }
}

void BTA_FtcAbort() {
  if (auto* p = bta_ftc_msg<BT_HDR>(BTA_FTC_API_ABORT_EVT)) bta_sys_sendmsg(p);
}
