// File-transfer server adapter. The control callback runs in the
// framework-interface server thread and only posts requests or calls the
// directory-entry call-in; the server callback runs in the stack task and
// only sends control messages. Authentication is answered here from the
// settings, never shown to the framework, and the password is never logged.
#include "adaptation/btapp/btapp_fts.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "adaptation/btapp/btapp_dm_db.h"
#include "adaptation/btapp/btapp_ftc.h"
#include "adaptation/btapp/btapp_fs.h"
#include "adaptation/zml-if/server/zml_if_server.h"
#include "adaptation/zml-if/server/zml_ifs_ids.h"
#include "app/fs/bta_fs_api.h"
#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "kernel/log_text.h"
#include "main/trace.h"
#include "platform/properties.h"

namespace {

// Progress state of the file operation being served. btui_fts_cback resets it at each access event
// and adds to it at each progress event.
struct tBTUI_FTS_CB {
  uint32_t bytes_transferred;
  uint32_t start_tick;
  // Zero means that no progress event has been sent since the last access event.
  uint32_t last_prog_tick;
  uint8_t flag;
};
tBTUI_FTS_CB btui_fts_cb;
// Stays -1 until registration succeeds or a control message arrives. Atomic because the server
// thread writes it while the stack task reads it to send events.
std::atomic<int> zml_if_fts_handle{-1};

// Settings written at each enable (btui_cfg).
struct tBTUI_FTS_CFG {
  char service_name[BTA_FTS_SERVICE_NAME_LEN + 1];
  uint8_t sec_mask;
  BOOLEAN auth;
  uint8_t realm[BTA_FTS_REALM_LEN];
  // Nothing sets a realm, so the clearing at enable leaves this 0 and the server is enabled with
  // an empty realm.
  uint8_t realm_len;
  uint8_t app_id;
  char root[261];
};
tBTUI_FTS_CFG btui_fts_cfg;

void btapp_fts_send(uint16_t id, const void* p_params, uint16_t len) {
  ZML_IF_CtrlSend(zml_if_fts_handle.load(), ZMLIF_SUB_FTPS, id, p_params, len);
}

// Sends a completion event of fixed length: a zero-padded name field, then one status byte at
// offset BTAPP_FTS_CMPL_NAME_LEN. The zeroed allocation keeps stray heap bytes out of the padding.
void btapp_fts_send_cmpl(uint16_t id, const tBTA_FTS_OBJECT& obj) {
  auto* p = static_cast<uint8_t*>(std::calloc(1, BTAPP_FTS_CMPL_LEN));
  if (p == nullptr) {
    APPL_TRACE_ERROR("Can not allocate memory for p_zml_if_params");
    return;
  }
  // Copying one byte less than the field keeps its last byte zero, so a longer name is cut but
  // still terminated. A null name leaves the field empty.
  if (obj.p_name != nullptr) std::strncpy(reinterpret_cast<char*>(p), obj.p_name, BTAPP_FTS_CMPL_NAME_LEN - 1);
  p[BTAPP_FTS_CMPL_NAME_LEN] = obj.status;
  btapp_fts_send(id, p, BTAPP_FTS_CMPL_LEN);
  std::free(p);
}

}  // namespace

// Builds the access event with the path last, since only its length varies: 1 operation byte, 1
// zero byte, 4 size bytes, 6 address bytes and 32 device name bytes put the path at byte 44.
// Returns the length written, or 0 when p_out is too small, and the caller then sends nothing.
uint16_t btapp_fts_build_access(uint8_t* p_out, uint16_t size, const tBTA_FTS_ACCESS* p_acc) {
  zml::ByteWriter w(p_out, size);
  w.u8(p_acc->oper);
  w.u8(0);
  w.le32(p_acc->size);
  w.bytes(p_acc->bd_addr, BD_ADDR_LEN);
  char name[BTAPP_FTS_ACC_DEV_NAME_LEN + 1] = {};
  std::memcpy(name, p_acc->dev_name, BTAPP_FTS_ACC_DEV_NAME_LEN);  // its first 32 bytes
  // Works on the local copy, whose extra last byte is still zero, so even a name filling all 32
  // bytes is terminated here.
  zml_util_rname_simple_check(name, BTAPP_FTS_ACC_DEV_NAME_LEN);
  w.bytes(name, BTAPP_FTS_ACC_DEV_NAME_LEN);
  // A null path goes out as a lone terminator, so the receiver finds a string at byte 44 in either
  // case.
  const char* p_path = p_acc->p_name != nullptr ? p_acc->p_name : "";
  w.bytes(p_path, std::strlen(p_path) + 1);
  return w.ok() ? static_cast<uint16_t>(w.written()) : 0;
}

void btapp_fts_init() {
  APPL_TRACE_API("btapp_fts_init");
  const int result = ZML_IF_ServerInit();
  APPL_TRACE_DEBUG("%s IFS init result = %d", "btapp_fts_init", result);
  int handle = -1;
  const int reg = ZML_IF_RegisterSubSystem(&handle, ZMLIF_SUB_FTPS, nullptr, btapp_fts_on_rx_ctrl);
  // The handle is taken over only on success; after a failed registration the former value stays.
  if (reg == 0) zml_if_fts_handle = handle;
  APPL_TRACE_DEBUG("ZML_IF_RegisterSubSystem result = %d zml_if_fts_handle = %d", reg, handle);
}

// Takes the same path as a ZMLIF_FTPS_DISABLE request: the root is cleared and the framework told
// only when BTA_FTS_DISABLE_EVT comes back.
void btapp_fts_disable() {
  APPL_TRACE_API("btapp_fts_disable");
  BTA_FtsDisable();
}

void btapp_fts_on_rx_enable() {
  // Clearing first matters: the bounded copies below rely on the zero left in the last byte of
  // their buffers as terminator.
  std::memset(&btui_fts_cfg, 0, sizeof(btui_fts_cfg));
  std::strncpy(btui_fts_cfg.service_name, BTAPP_FTS_SERVICE_NAME, BTA_FTS_SERVICE_NAME_LEN);
  btui_fts_cfg.sec_mask = BTAPP_FTS_SEC_MASK;
  char auth[PROPERTY_VALUE_MAX];
  property_get(BTAPP_FTS_AUTH_PROP, auth, "0");
  // Only the exact text "1" turns authentication on; an unset property or other text leaves it
  // off.
  btui_fts_cfg.auth = std::strcmp(auth, "1") == 0 ? TRUE : FALSE;
  btui_fts_cfg.app_id = BTAPP_FTS_APP_ID;
  btui_fts_cb.flag = 0;

  char root[PROPERTY_VALUE_MAX];
  // Read again at each enable, so a changed root takes effect with the next one. The client
  // adapter uses the same property and default, which keeps both on one folder.
  property_get(BTAPP_FTS_ROOT_PROP, root, "");
  std::strncpy(btui_fts_cfg.root, root[0] != '\0' ? root : BTAPP_FTS_ROOT_DEFAULT, sizeof(btui_fts_cfg.root) - 1);
  // Every path the server's call-outs are given stays below this folder.
  btapp_fs_set_root(btui_fts_cfg.app_id, btui_fts_cfg.root);
  BOOLEAN is_dir = FALSE;
  if (bta_fs_co_access(btui_fts_cfg.root, BTA_FS_ACC_EXIST, &is_dir, btui_fts_cfg.app_id) != BTA_FS_CO_OK) {
    APPL_TRACE_ERROR("FTP SERVER cannot open Root Path [%s]", btui_fts_cfg.root);
  }
  // The result comes later, through btui_fts_cback as BTA_FTS_ENABLE_EVT, and that event is what
  // answers the framework.
  BTA_FtsEnable(btui_fts_cfg.sec_mask, btui_fts_cfg.service_name, btui_fts_cfg.root, btui_fts_cfg.auth,
                btui_fts_cfg.realm_len, btui_fts_cfg.realm, btui_fts_cback, btui_fts_cfg.app_id);
  APPL_TRACE_EVENT("FTP SERVER enabled with Root Path [%s]", btui_fts_cfg.root);
}

void btapp_fts_on_rx_ctrl(int handle, uint16_t id, uint8_t* params) {
  // Refreshed with each message, so events go to the connection that spoke last.
  zml_if_fts_handle = handle;
  // The callback gets no length argument, so it is fetched here. Null parameters count as length
  // 0, which makes the readers below see an empty message.
  const uint16_t len = params != nullptr ? ZML_IF_CtrlParamLen() : 0;
  // The FTP client's requests share the subsystem's connection.
  if (id >= ZMLIF_FTC_FIRST && id <= ZMLIF_FTC_LAST) {
    // Routing goes by id range alone, so a server request must not be numbered between
    // ZMLIF_FTC_FIRST and ZMLIF_FTC_LAST: it would never reach the switch below.
    btapp_ftc_on_rx_ctrl(handle, id, params, len);
    return;
  }
  switch (id) {
    case ZMLIF_FTPS_ENABLE:
      btapp_fts_on_rx_enable();
      break;
    case ZMLIF_FTPS_DISABLE:
      BTA_FtsDisable();
      break;
    case ZMLIF_FTPS_CLOSE:
      BTA_FtsClose();
      break;
    // Accepted without effect, because BTA_FTS_AUTH_EVT is already answered from the settings.
    case ZMLIF_FTPS_AUTH_RSP:
      break;
    case ZMLIF_SUBSYSTEM_DETACHED:
      // Only the client's connection is closed here; the server is left as it is.
      btapp_ftc_framework_gone();
      break;
    case ZMLIF_FTPS_ACCESS_RSP: {
      zml::ByteReader r(params, len);
      const uint8_t oper = r.u8();
      const uint8_t access = r.u8();
      if (!r.ok()) break;
      // The name from byte 44, zero-terminated within the message.
      char name[295] = {};
      if (len > BTAPP_FTS_ACC_NAME) {
        // The search stops at the end of the message: with len 50 at most 6 bytes are looked at,
        // terminated or not.
        const size_t n = strnlen(reinterpret_cast<const char*>(params + BTAPP_FTS_ACC_NAME), len - BTAPP_FTS_ACC_NAME);
        // The longest name taken is 294 bytes, which leaves the buffer's last byte as terminator.
        // A longer one is answered with a refusal rather than cut, as a cut name could mean
        // another file.
        if (n >= sizeof(name)) {
          APPL_TRACE_ERROR("btapp_fts: access answer name too long (%u): refused", static_cast<unsigned>(n));
          BTA_FtsAccessRsp(oper, BTA_FT_ACCESS_FORBID, nullptr);
          break;
        }
        std::memcpy(name, params + BTAPP_FTS_ACC_NAME, n);
      }
      // A listing is answered through the directory-entry call-in instead of BTA_FtsAccessRsp.
      // Access 0 reports the end of the directory, so the listing stops there.
      if (oper == BTA_FT_OPER_GET_LIST) {
        // Answers the listing's first entry.
        bta_fs_ci_direntry(access == 0 ? BTA_FS_CO_EODIR : BTA_FS_CO_OK, BTA_FS_CI_DIRENTRY_DEFAULT_EVT);
        break;
      }
      APPL_TRACE_EVENT("#### %s op_code = %d access = %d file name %s ####", "btapp_fts_on_rx_ctrl", oper, access,
                       name);
      BTA_FtsAccessRsp(oper, access != 0 ? BTA_FT_ACCESS_ALLOW : BTA_FT_ACCESS_FORBID, name);
      break;
    }
    default:
      APPL_TRACE_ERROR("%s unknow command %d", "btapp_fts_on_rx_ctrl", id);
      break;
  }
}

void btui_fts_cback(tBTA_FTS_EVT event, tBTA_FTS* p_data) {
  switch (event) {
    case BTA_FTS_ENABLE_EVT: {
      // The one status byte says whether the server listens.
      const uint8_t status = p_data != nullptr ? p_data->enable.status : BTA_FAILURE;
      if (status == BTA_SUCCESS)
        APPL_TRACE_EVENT("File Transfer: Server Enabled...");
      else
        APPL_TRACE_ERROR("File Transfer: Server enable FAILED");
      btapp_fts_send(ZMLIF_FTPS_ENABLE_EVT, &status, 1);
      break;
    }
    case BTA_FTS_OPEN_EVT:
      btapp_fts_send(ZMLIF_FTPS_OPEN_EVT, p_data->bd_addr, BD_ADDR_LEN);
      break;
    case BTA_FTS_CLOSE_EVT:
      btapp_fts_send(ZMLIF_FTPS_CLOSE_EVT, nullptr, 0);
      break;
    case BTA_FTS_AUTH_EVT: {
      const tBTA_FTS_AUTH& a = p_data->auth;
      if (a.userid_len > 0 && a.p_userid != nullptr) {
        char uid[BTA_FTS_USERID_LEN + 1] = {};
        // The user id comes with a length, not a terminator. Copying at most BTA_FTS_USERID_LEN
        // bytes into the zeroed, one byte larger buffer makes it a proper string for the log.
        std::memcpy(uid, a.p_userid, a.userid_len < BTA_FTS_USERID_LEN ? a.userid_len : BTA_FTS_USERID_LEN);
        APPL_TRACE_EVENT("File Transfer: Authentication, client user id [%s]", zml::LogText<sizeof(uid)>(uid).c_str());
      } else {
        APPL_TRACE_EVENT("File Transfer: Authentication Processed without client user id...");
      }
      if (a.userid_required) APPL_TRACE_EVENT("               *** Client Requests User ID ***");
      char password[PROPERTY_VALUE_MAX];
      char userid[PROPERTY_VALUE_MAX];
      property_get(BTAPP_FTS_PASSWORD_PROP, password, "");
      property_get(BTAPP_FTS_USERID_PROP, userid, BTAPP_FTS_USERID_DEFAULT);
      BTA_FtsAuthRsp(password, userid);
      std::memset(password, 0, sizeof(password));
      break;
    }
    case BTA_FTS_ACCESS_EVT: {
      // Each access event, whatever its operation, restarts the count, and the zero tick lets the
      // next progress event go out at once.
      btui_fts_cb.bytes_transferred = 0;
      btui_fts_cb.last_prog_tick = 0;
      btui_fts_cb.start_tick = GKI_get_tick_count();
      const tBTA_FTS_ACCESS* p_acc = &p_data->access;
      const size_t name_len = p_acc->p_name != nullptr ? std::strlen(p_acc->p_name) : 0;
      // Header, path and terminator: a path of 5 characters needs 44 + 5 + 1 = 50 bytes.
      const uint16_t size = static_cast<uint16_t>(BTAPP_FTS_ACC_NAME + name_len + 1);
      auto* p = static_cast<uint8_t*>(std::calloc(1, size));
      if (p == nullptr) {
        APPL_TRACE_ERROR("Can not allocate memory for p_zml_if_params");
        break;
      }
      const uint16_t n = btapp_fts_build_access(p, size, p_acc);
      if (n != 0) btapp_fts_send(ZMLIF_FTPS_ACCESS_EVT, p, n);
      std::free(p);
      break;
    }
    case BTA_FTS_PROGRESS_EVT: {
      btui_fts_cb.bytes_transferred += p_data->prog.bytes;
      const uint32_t now = GKI_get_tick_count();
      // The tick count has wrapped. Restarting the interval from now avoids a huge unsigned
      // difference: with last 4294967290 and now 5, last becomes 5 and the distance 0.
      if (now < btui_fts_cb.last_prog_tick) btui_fts_cb.last_prog_tick = now;
      const bool first = btui_fts_cb.last_prog_tick == 0;
      // Between events the bytes keep adding up, so a skipped report loses nothing: the next one
      // carries the running total.
      if (first || (now - btui_fts_cb.last_prog_tick) * 100u > BTAPP_FTS_PROGRESS_MS) {
        uint8_t p[8];
        zml::ByteWriter w(p, sizeof(p));
        w.le32(p_data->prog.file_size);
        w.le32(btui_fts_cb.bytes_transferred);
        btapp_fts_send(ZMLIF_FTPS_FILE_TRANSFER_IN_PRGS_CMPL_EVT, p, sizeof(p));
        // Tick 0 is stored as 1, because 0 would be taken as no event sent yet.
        btui_fts_cb.last_prog_tick = now != 0 ? now : 1;
      }
      break;
    }
    case BTA_FTS_PUT_CMPL_EVT:
      APPL_TRACE_EVENT("File Transfer: Put File Complete, status %d, [%s]", p_data->obj.status, p_data->obj.p_name);
      btapp_fts_send_cmpl(ZMLIF_FTPS_OPER_PUT_CMPL_EVT, p_data->obj);
      break;
    case BTA_FTS_GET_CMPL_EVT:
      APPL_TRACE_EVENT("File Transfer: Get File Complete, status %d, [%s]", p_data->obj.status, p_data->obj.p_name);
      btapp_fts_send_cmpl(ZMLIF_FTPS_OPER_GET_CMPL_EVT, p_data->obj);
      break;
    case BTA_FTS_DEL_CMPL_EVT:
      APPL_TRACE_EVENT("File Transfer: Delete File Complete, status %d, [%s]", p_data->obj.status,
                       p_data->obj.p_name);
      btapp_fts_send_cmpl(ZMLIF_FTPS_OPER_DEL_CMPL_EVT, p_data->obj);
      break;
    case BTA_FTS_DISABLE_EVT:
      // Done only once the server reports itself disabled, so the root remains set for its
      // call-outs until then.
      btapp_fs_clear_root(BTAPP_FTS_APP_ID);
      btapp_fts_send(ZMLIF_FTPS_DISABLE_EVT, nullptr, 0);
      break;
    default:
      APPL_TRACE_ERROR("File Transfer: Unknown Event (0x%02x)...", event);
      break;
  }
}
