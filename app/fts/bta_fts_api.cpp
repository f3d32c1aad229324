// File-transfer server API: each function copies its arguments into a
// message and posts it to the stack task. Any thread.
#include <cstring>

#include "app/fts/bta_fts_int.h"
#include "kernel/gki.h"

namespace {
constexpr tBTA_SYS_REG bta_fts_reg = {bta_fts_hdl_event, BTA_FtsDisable};

// Returns a zeroed message, or null when no buffer is available, in which case callers drop the
// request without telling anyone. T must begin with a BT_HDR, since the event is written through
// that cast. Callers rely on the zero fill for string terminators and for optional arguments they
// skip.
template <typename T>
T* bta_fts_msg(uint16_t event) {
  auto* p = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof(T));
  reinterpret_cast<BT_HDR*>(p)->event = event;
  return p;
}
}  // namespace

void BTA_FtsEnable(uint8_t sec_mask, const char* p_service_name, const char* p_root_path, BOOLEAN enable_auth,
                   uint8_t realm_len, const uint8_t* p_realm, tBTA_FTS_CBACK p_cback, uint8_t app_id) {
  GKI_sched_lock();
  bta_sys_register(BTA_ID_FTS, &bta_fts_reg);
  GKI_sched_unlock();
  auto* p = bta_fts_msg<tBTA_FTS_API_ENABLE>(BTA_FTS_API_ENABLE_EVT);
  if (p == nullptr) return;
  p->p_cback = p_cback;
  if (p_service_name != nullptr) std::strncpy(p->servicename, p_service_name, BTA_FTS_SERVICE_NAME_LEN);
  // Clamped before the copy so an oversized realm is cut short. A null realm leaves the stored
  // length at zero.
  if (realm_len > BTA_FTS_REALM_LEN) realm_len = BTA_FTS_REALM_LEN;
  if (p_realm != nullptr && realm_len > 0) {
    std::memcpy(p->realm, p_realm, realm_len);
    p->realm_len = realm_len;
  }
  p->sec_mask = sec_mask;
  p->app_id = app_id;
  p->auth_enabled = enable_auth;
  if (p_root_path != nullptr) std::strncpy(p->root_path, p_root_path, sizeof(p->root_path) - 1);
  // Points into the message itself, so it is valid only while this buffer lives. A null argument
  // yields an empty string here, not a null pointer.
  p->p_root_path = p->root_path;
  bta_sys_sendmsg(p);
}

void BTA_FtsDisable() {
  bta_sys_deregister(BTA_ID_FTS);
  if (auto* p = bta_fts_msg<BT_HDR>(BTA_FTS_API_DISABLE_EVT)) bta_sys_sendmsg(p);
}

void BTA_FtsClose() {
  if (auto* p = bta_fts_msg<BT_HDR>(BTA_FTS_API_CLOSE_EVT)) bta_sys_sendmsg(p);
}

void BTA_FtsAuthRsp(const char* p_password, const char* p_userid) {
  auto* p = bta_fts_msg<tBTA_FTS_API_AUTHRSP>(BTA_FTS_API_AUTHRSP_EVT);
  if (p == nullptr) return;
  if (p_password != nullptr) {
    // Stops at the limit, so longer passwords are truncated. "1234" gives key_len 4, with no
    // terminator copied.
    p->key_len = static_cast<uint8_t>(strnlen(p_password, BTA_FTS_PASSWORD_LEN));
    std::memcpy(p->key, p_password, p->key_len);
  }
  if (p_userid != nullptr) {
    p->userid_len = static_cast<uint8_t>(strnlen(p_userid, BTA_FTS_USERID_LEN));
    std::memcpy(p->userid, p_userid, p->userid_len);
  }
  bta_sys_sendmsg(p);
}

void BTA_FtsAccessRsp(tBTA_FT_OPER oper, uint8_t access, const char* p_name) {
  auto* p = bta_fts_msg<tBTA_FTS_API_ACCESSRSP>(BTA_FTS_API_ACCESSRSP_EVT);
  if (p == nullptr) return;
  p->oper = oper;
  // Fails closed: any value other than BTA_FT_ACCESS_ALLOW is sent as forbid.
  p->flag = access == BTA_FT_ACCESS_ALLOW ? BTA_FT_ACCESS_ALLOW : BTA_FT_ACCESS_FORBID;
  if (p_name != nullptr) std::strncpy(p->name, p_name, sizeof(p->name) - 1);
  p->p_name = p->name;
  bta_sys_sendmsg(p);
}
