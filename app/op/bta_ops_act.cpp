// Object-push server actions (OPP 1.1 server over OBEX without a target):
// takes the objects peers push and serves the default business card to a
// peer that pulls it, asking the upper layer for permission and a path for
// every object. Files go through the file-system call-outs.
#include <cstdio>
#include <cstring>

#include "app/dm/bta_dm_api.h"
#include "app/op/bta_op_int.h"
#include "kernel/gki.h"
#include "kernel/log_text.h"
#include "main/trace.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_sec.h"
#include "stack/sdp/sdp_api.h"

namespace {

// A pushed object passes from a_obx_put through the access question and a_api_accessrsp to
// a_ci_open, and then alternates between write_body and a_ci_write, with put_obj_rsp answering the
// peer. A pull takes the same way to a_ci_open, after which each further GET runs proc_get_obj,
// a_ci_read and get_obj_rsp. All steps share bta_ops_cb, which holds one operation with its
// packet, path buffer and file. While cout_active is set a file call-out is running, and abort and
// close wait for its call-in. clean_getput ends an operation and releases what it held.
constexpr uint16_t BTA_OPS_GET_PKT = 660;

tBTA_OPS_CB& cb() { return bta_ops_cb; }

// Ends the operation in whatever stage it is. The file is deleted only if remove is set, a push is
// running and its descriptor is still open; a push that completed has closed its file beforehand
// and so keeps it. Clearing acc_active makes a late access answer miss its question.
void clean_getput(bool remove) {
  tBTA_OPS_CB& c = cb();
  bta_op_free_pkt(&c.p_pkt);
  if (c.fd >= 0) {
    bta_fs_co_close(c.fd, c.app_id);
    c.fd = BTA_FS_INVALID_FD;
    if (remove && c.operation == BTA_OPS_OP_PUSH && c.p_path != nullptr) {
      APPL_TRACE_WARNING("OPS: Remove ABORTED Push File Operation [%s], status 0x%02x", c.p_path, 0);
      bta_fs_co_unlink(c.p_path, c.app_id);
    }
  }
  // p_name points into the same buffer, so there is one free and both pointers are cleared.
  if (c.p_path) GKI_freebuf(c.p_path);
  c.p_path = nullptr;
  c.p_name = nullptr;
  c.aborting = FALSE;
  c.operation = BTA_OPS_OP_NONE;
  c.body_len = 0;
  c.acc_active = 0;
  c.obj_size = -1;
}

// One buffer holds both texts: the path takes the first BTA_OP_PATH_MAX + 1 bytes and the name the
// BTA_OP_NAME_MAX + 1 bytes after it, each with room for its terminator. On failure p_path is
// null, and p_name must not be used.
bool alloc_path() {
  tBTA_OPS_CB& c = cb();
  if (c.p_path) GKI_freebuf(c.p_path);
  const uint32_t size = BTA_OP_NAME_MAX + BTA_OP_PATH_MAX + 2u;
  c.p_path = static_cast<char*>(GKI_getbuf(size));
  if (c.p_path == nullptr) return false;
  std::memset(c.p_path, 0, size);
  c.p_name = c.p_path + BTA_OP_PATH_MAX + 1;
  return true;
}

// Asks the upper layer about the current object; the operation then rests until a_api_accessrsp.
// If there is no buffer for the question, the operation is cleaned up and the peer gets an
// internal error.
void req_app_access(tBTA_OP_OPER oper, const char* p_type) {
  tBTA_OPS_CB& c = cb();
  auto* p_acc = static_cast<tBTA_OPS_ACCESS*>(GKI_getbuf(sizeof(tBTA_OPS_ACCESS)));
  if (p_acc == nullptr) {
    clean_getput(false);
    if (oper == BTA_OP_OPER_PUSH)
      OBX_PutRsp(c.obx_hdl, BTA_OP_RSP_INTRNL_ERR, nullptr);
    else
      OBX_GetRsp(c.obx_hdl, BTA_OP_RSP_INTRNL_ERR, nullptr);
    return;
  }
  std::memset(p_acc, 0, sizeof(*p_acc));
  // Name and type are borrowed from the path buffer and the kept packet, and the structure itself
  // is freed after the report, so the callback must copy what it needs.
  p_acc->p_name = c.p_name;
  p_acc->p_type = p_type;
  // An unknown size of -1 becomes 0xFFFFFFFF through the cast.
  p_acc->size = static_cast<uint32_t>(c.obj_size);
  bt_dev_name name;
  if (BTA_DmGetCachedRemoteName(c.bd_addr, name) == 0)
    std::snprintf(p_acc->dev_name, sizeof(p_acc->dev_name), "%.126s", name);
  bdcpy(p_acc->bd_addr, c.bd_addr);
  p_acc->oper = oper;
  p_acc->format = c.format;
  // Set before the report, so that even an immediate answer matches the question.
  c.acc_active = oper;
  if (p_type)
    APPL_TRACE_EVENT("OPS Access Request...Name [%s], Oper [%d], Type [%s]",
                     zml::LogText<BTA_OP_NAME_MAX + 1>(c.p_name).c_str(), oper, zml::LogText<>(p_type).c_str());
  else
    APPL_TRACE_EVENT("OPS Access Request...Name [%s], Oper [%d]", zml::LogText<BTA_OP_NAME_MAX + 1>(c.p_name).c_str(),
                     oper);
  bta_ops_report(BTA_OPS_ACCESS_EVT, reinterpret_cast<tBTA_OPS*>(p_acc));
  GKI_freebuf(p_acc);
}

// Answers the current PUT once its body is dealt with. Freeing the packet first also lets
// a_obx_put accept the next one. Any status other than OBX_RSP_OK ends the push and deletes the
// partial file.
void put_obj_rsp(uint8_t rsp) {
  tBTA_OPS_CB& c = cb();
  bta_op_free_pkt(&c.p_pkt);
  if (rsp == OBX_RSP_OK) {
    if (c.body_len > 0) {
      tBTA_OPS d;
      // Carries the bytes of this packet, not a running total.
      d.prog = {static_cast<uint32_t>(c.obj_size), c.body_len, BTA_OP_OPER_PROGRESS_PUSH};
      bta_ops_report(BTA_OPS_PROGRESS_EVT, &d);
    }
    if (c.final) {
      // The file is closed before the object is reported, so the upper layer can use it at once.
      // The cleanup comes after the report because d.object points to p_name.
      bta_fs_co_close(c.fd, c.app_id);
      c.fd = BTA_FS_INVALID_FD;
      tBTA_OPS d;
      d.object = {c.p_name, c.format};
      bta_ops_report(BTA_OPS_OBJECT_EVT, &d);
      clean_getput(false);
      OBX_PutRsp(c.obx_hdl, OBX_RSP_OK, nullptr);
    } else {
      OBX_PutRsp(c.obx_hdl, OBX_RSP_CONTINUE, nullptr);
    }
    return;
  }
  clean_getput(true);
  OBX_PutRsp(c.obx_hdl, rsp, nullptr);
}

// Writes the one body header of the kept PUT packet; both or none of them is
// a bad request (none is an empty body on the first PUT only).
void write_body(bool first) {
  tBTA_OPS_CB& c = cb();
  const uint8_t* p_body = nullptr;
  uint16_t len = 0;
  bool end = false;
  const uint8_t n = OBX_ReadBodyHdr(c.p_pkt, &p_body, &len, &end);
  if (n == 1) {
    c.body_len = len;
    if (len == 0) {
      put_obj_rsp(OBX_RSP_OK);
      return;
    }
    // Set before the call-out starts, so that an early completion is not overwritten. p_body
    // points into c.p_pkt, which therefore stays allocated until put_obj_rsp.
    c.cout_active = TRUE;
    bta_fs_co_write(c.fd, p_body, len, BTA_OPS_CI_WRITE_EVT, 0, c.app_id);
  } else if (n == 0 && first) {
    // A first PUT may carry only the headers that describe the object; it is answered like an
    // empty body.
    c.body_len = 0;
    put_obj_rsp(OBX_RSP_OK);
  } else {
    clean_getput(true);
    OBX_PutRsp(c.obx_hdl, OBX_RSP_BAD_REQUEST, nullptr);
  }
}

// Sends one piece of the pulled object, or an error. OBX_RSP_CONTINUE leaves the file open for the
// next GET, while OBX_RSP_OK marks the last piece and ends the operation. A last piece of 0 bytes
// still closes the body header but reports no progress.
void get_obj_rsp(uint8_t rsp, uint16_t bytes) {
  tBTA_OPS_CB& c = cb();
  if (rsp == OBX_RSP_OK || rsp == OBX_RSP_CONTINUE) {
    c.body_offset = static_cast<uint16_t>(c.body_offset + bytes);
    if (rsp == OBX_RSP_CONTINUE && bytes != c.body_len)
      APPL_TRACE_EVENT("OPS Read: Requested (0x%04x), Read In (0x%04x)", c.body_len, bytes);
    OBX_AddBodyEnd(c.p_pkt, c.p_body, bytes, rsp == OBX_RSP_OK);
    if (bytes > 0) {
      tBTA_OPS d;
      d.prog = {static_cast<uint32_t>(c.obj_size), bytes, BTA_OP_OPER_PROGRESS_PULL};
      bta_ops_report(BTA_OPS_PROGRESS_EVT, &d);
    }
    obx_pkt* p = c.p_pkt;
    // The packet passes to OBX_GetRsp, so the pointer is cleared first; otherwise clean_getput
    // would free it again.
    c.p_pkt = nullptr;
    OBX_GetRsp(c.obx_hdl, rsp, p);
    if (rsp == OBX_RSP_OK) clean_getput(false);
    return;
  }
  c.operation = BTA_OPS_OP_NONE;
  obx_pkt* p = c.p_pkt;
  c.p_pkt = nullptr;
  OBX_GetRsp(c.obx_hdl, rsp, p);
  clean_getput(false);
}

// Starts reading the next piece straight into a new response packet. OBX_AddBodyStart sets
// body_len to the room available, which is then the size of the read. Without a packet the pull
// ends with an internal error.
void proc_get_obj() {
  tBTA_OPS_CB& c = cb();
  bta_op_free_pkt(&c.p_pkt);
  c.p_pkt = OBX_HdrInit(c.obx_hdl, BTA_OP_BODY_PKT);
  if (c.p_pkt == nullptr) {
    get_obj_rsp(BTA_OP_RSP_INTRNL_ERR, 0);
    return;
  }
  c.p_body = OBX_AddBodyStart(c.p_pkt, &c.body_len);
  c.cout_active = TRUE;
  bta_fs_co_read(c.fd, c.p_body, c.body_len, BTA_OPS_CI_READ_EVT, 0, c.app_id);
}
}  // namespace

// ---------------------------------------------------------------- actions
void a_api_disable(tBTA_OPS_DATA*) {
  tBTA_OPS_CB& c = cb();
  clean_getput(true);
  OBX_StopServer(c.obx_hdl);
  c.obx_hdl = 0;
  if (c.sdp_handle) SDP_DeleteRecord(c.sdp_handle);
  c.sdp_handle = 0;
  bta_sys_remove_uuid(UUID_SERVCLASS_OBEX_OBJECT_PUSH);
  if (c.scn) BTM_FreeSCN(c.scn);
  c.scn = 0;
  BTM_SecClrService(BTA_OPS_SERVICE_ID);
}

void a_obx_connect(tBTA_OPS_DATA* p) {
  tBTA_OPS_CB& c = cb();
  c.peer_mtu = p->obx_evt.param.conn.mtu;
  // Kept for the whole connection: access questions and the close report take the peer's address
  // from here.
  bdcpy(c.bd_addr, p->obx_evt.param.conn.peer_addr);
  APPL_TRACE_EVENT("OPS Connect: peer mtu 0x%04x", c.peer_mtu);
  bta_op_free_pkt(&p->obx_evt.p_pkt);
  OBX_ConnectRsp(c.obx_hdl, OBX_RSP_OK, nullptr);
  bta_sys_conn_open(BTA_ID_OPS, c.app_id, c.bd_addr);
  tBTA_OPS d;
  bdcpy(d.bd_addr, c.bd_addr);
  bta_ops_report(BTA_OPS_OPEN_EVT, &d);
}

void a_obx_put(tBTA_OPS_DATA* p) {
  tBTA_OPS_CB& c = cb();
  // Stored because the answer is given later, when put_obj_rsp must know whether this was the last
  // PUT.
  c.final = p->obx_evt.param.put.final;
  obx_pkt* p_pkt = p->obx_evt.p_pkt;
  // The packet now belongs to this function: each path below either frees it or keeps it in
  // c.p_pkt.
  p->obx_evt.p_pkt = nullptr;
  if (c.operation == BTA_OPS_OP_PUSH) {
    if (c.cout_active || c.acc_active || c.p_pkt != nullptr) {
      // The peer may not send the next PUT before the answer to this one.
      GKI_freebuf(p_pkt);
      clean_getput(true);
      OBX_PutRsp(c.obx_hdl, OBX_RSP_BAD_REQUEST, nullptr);
      return;
    }
    c.p_pkt = p_pkt;
    write_body(false);
    return;
  }
  uint8_t rsp = 0;
  if (!alloc_path()) {
    rsp = BTA_OP_RSP_INTRNL_ERR;
  } else if (!OBX_ReadUtf8NameHdr(p_pkt, c.p_name, BTA_OP_NAME_MAX + 1)) {
    rsp = OBX_RSP_BAD_REQUEST;
  } else {
    // Only the last component of the name is kept; nothing of it may name
    // a folder ("", ".", "..").
    const char* p_safe = bta_op_safe_name(c.p_name);
    if (p_safe == nullptr) {
      APPL_TRACE_WARNING("OPS: object name [%s] refused", zml::LogText<BTA_OP_NAME_MAX + 1>(c.p_name).c_str());
      rsp = OBX_RSP_FORBIDDEN;
    } else {
      // Source and target may overlap, hence memmove; the + 1 moves the terminator too. A name
      // such as "a/b/pic.vcf" ends up as "pic.vcf" at the start of p_name.
      std::memmove(c.p_name, p_safe, std::strlen(p_safe) + 1);
      c.format = bta_ops_fmt_supported(c.p_name, c.formats);
      if (c.format == 0) rsp = BTA_OP_RSP_UNSUPP_TYPE;
    }
  }
  if (rsp != 0) {
    GKI_freebuf(p_pkt);
    clean_getput(false);
    OBX_PutRsp(c.obx_hdl, rsp, nullptr);
    return;
  }
  uint32_t len = 0;
  // -1 stands for an object whose length the peer did not give.
  c.obj_size = OBX_ReadLengthHdr(p_pkt, &len) ? static_cast<int32_t>(len) : -1;
  c.operation = BTA_OPS_OP_PUSH;
  // Kept until the file is open, since this first packet may already hold body data, and the type
  // text handed on below points into it.
  c.p_pkt = p_pkt;
  const uint8_t* p_type = nullptr;
  uint16_t type_len = 0;
  // The Type text is handed on only when it is terminated inside its header.
  const char* p_mime = nullptr;
  if (OBX_ReadTypeHdr(p_pkt, &p_type, &type_len) && type_len > 0 && p_type[type_len - 1] == '\0')
    p_mime = reinterpret_cast<const char*>(p_type);
  req_app_access(BTA_OP_OPER_PUSH, p_mime);
}

void a_obx_get(tBTA_OPS_DATA* p) {
  tBTA_OPS_CB& c = cb();
  obx_pkt* p_pkt = p->obx_evt.p_pkt;
  p->obx_evt.p_pkt = nullptr;
  if (c.operation == BTA_OPS_OP_PULL) {
    GKI_freebuf(p_pkt);
    // A GET that comes before the file is open or while a read is running starts no second read.
    if (c.cout_active || c.fd < 0) return;
    proc_get_obj();
    return;
  }
  const uint8_t* p_type = nullptr;
  uint16_t type_len = 0;
  bool ok = OBX_ReadTypeHdr(p_pkt, &p_type, &type_len);
  if (ok) {
    uint16_t n = type_len;
    // The terminator is optional: a type of 13 bytes ending in NUL and one of 12 bytes without it
    // both leave 12 characters to compare.
    if (n > 0 && p_type[n - 1] == '\0') --n;
    ok = n == 12 && bta_op_strnicmp_n(reinterpret_cast<const char*>(p_type), "text/x-vcard", 12);
  }
  if (ok) {
    const uint16_t name_len = OBX_ReadHdrLen(p_pkt, OBX_HI_NAME);
    // An OBEX name header of 3 bytes holds just its id and length field. Anything longer carries a
    // name and is refused, as only the default card is served.
    ok = name_len == 0xFFFF || name_len <= 3;
  }
  GKI_freebuf(p_pkt);
  if (!ok) {
    OBX_GetRsp(c.obx_hdl, OBX_RSP_FORBIDDEN, nullptr);
    return;
  }
  // The response packet is made before the question is asked and waits in c.p_pkt until a_ci_open
  // adds the name and length.
  if (!alloc_path() || (c.p_pkt = OBX_HdrInit(c.obx_hdl, BTA_OPS_GET_PKT)) == nullptr) {
    clean_getput(false);
    OBX_GetRsp(c.obx_hdl, BTA_OP_RSP_INTRNL_ERR, nullptr);
    return;
  }
  c.p_name = c.p_path;  // the empty path
  c.format = BTA_OP_FMT_VCARD21;
  c.operation = BTA_OPS_OP_PULL;
  c.obj_size = -1;
  req_app_access(BTA_OP_OPER_PULL, nullptr);
}

// Takes the upper layer's decision and, if it allows the object, opens the file; a_ci_open goes on
// from there. A refusal ends the operation without touching any file.
void a_api_accessrsp(tBTA_OPS_DATA* p) {
  tBTA_OPS_CB& c = cb();
  const tBTA_OPS_API_ACCESSRSP& r = p->api_access;
  if (r.oper != c.acc_active) {
    APPL_TRACE_WARNING("OPS ACCRSP: answer for operation %d while %d is asked: ignored", r.oper, c.acc_active);
    return;
  }
  if (r.oper == BTA_OP_OPER_PUSH) {
    // The answer names the object it was asked about (the folder is the
    // answerer's): one for another object answers an earlier question, of a
    // connection that closed meanwhile, never this one.
    const char* p_leaf = std::strrchr(r.name, p_bta_fs_cfg->path_separator);
    p_leaf = p_leaf != nullptr ? p_leaf + 1 : r.name;
    if (c.p_name == nullptr || std::strcmp(p_leaf, c.p_name) != 0) {
      APPL_TRACE_WARNING("OPS ACCRSP: answer for [%s] while [%s] is asked: ignored",
                         zml::LogText<BTA_OP_NAME_MAX + 1>(p_leaf).c_str(),
                         zml::LogText<BTA_OP_NAME_MAX + 1>(c.p_name).c_str());
      return;
    }
  }
  // Cleared once the answer is accepted, so a duplicate answer fails the check above.
  c.acc_active = 0;
  if (r.oper == BTA_OP_OPER_PUSH) {
    if (r.access == BTA_OP_ACCESS_ALLOW) {
      std::snprintf(c.p_path, BTA_OP_PATH_MAX + 1u, "%s", r.name);
      // A second object of one name is kept beside the first, never over it.
      if (bta_op_fresh_name(c.p_path, BTA_OP_PATH_MAX + 1u, c.app_id)) {
        // The path may have a new last component now, and the object report uses p_name, so the
        // name is taken from the path again.
        const char* p_leaf = std::strrchr(c.p_path, p_bta_fs_cfg->path_separator);
        std::snprintf(c.p_name, BTA_OP_NAME_MAX + 1u, "%.*s", static_cast<int>(BTA_OP_NAME_MAX),
                      p_leaf != nullptr ? p_leaf + 1 : c.p_path);
      }
      APPL_TRACE_EVENT("OPS PUSH OBJ: Name [%s], Length = 0x%0x (0 = n/a)", c.p_path,
                       c.obj_size < 0 ? 0 : c.obj_size);
      c.cout_active = TRUE;
      // An object never replaces a file nor follows a link where the upper
      // layer put it.
      bta_fs_co_open(c.p_path, BTA_FS_O_CREAT | BTA_FS_O_EXCL | BTA_FS_O_RDWR,
                     c.obj_size < 0 ? 0 : static_cast<uint32_t>(c.obj_size), BTA_OPS_CI_OPEN_EVT, c.app_id);
    } else {
      clean_getput(false);
      OBX_PutRsp(c.obx_hdl, r.access == BTA_OP_ACCESS_NONSUP ? BTA_OP_RSP_UNSUPP_TYPE : OBX_RSP_UNAUTHORIZED,
                 nullptr);
    }
  } else if (r.oper == BTA_OP_OPER_PULL) {
    if (r.access == BTA_OP_ACCESS_ALLOW) {
      std::snprintf(c.p_path, BTA_OP_PATH_MAX + 1u, "%s", r.name);
      APPL_TRACE_EVENT("OPS PULL VCARD: Name [%s]", c.p_path);
      c.cout_active = TRUE;
      bta_fs_co_open(c.p_path, BTA_FS_O_RDONLY, 0, BTA_OPS_CI_OPEN_EVT, c.app_id);
    } else {
      bta_op_free_pkt(&c.p_pkt);
      clean_getput(false);
      OBX_GetRsp(c.obx_hdl, OBX_RSP_UNAUTHORIZED, nullptr);
    }
  } else {
    APPL_TRACE_ERROR("OPS ACCRSP: Unknown tBTA_OP_OPER value (%d)", r.oper);
  }
}

void a_ci_open(tBTA_OPS_DATA* p) {
  tBTA_OPS_CB& c = cb();
  c.cout_active = FALSE;
  const uint16_t status = p->open_evt.status;
  if (c.aborting) {
    // The file was opened although the peer had given up. Storing the descriptor lets clean_getput
    // close it and, for a push, delete it.
    if (status == BTA_FS_CO_OK) c.fd = p->open_evt.fd;
    clean_getput(true);
    OBX_AbortRsp(c.obx_hdl, OBX_RSP_OK, nullptr);
    return;
  }
  if (c.operation == BTA_OPS_OP_PULL) {
    if (status != BTA_FS_CO_OK) {
      get_obj_rsp(status == BTA_FS_CO_EACCES ? OBX_RSP_UNAUTHORIZED : OBX_RSP_NOT_FOUND, 0);
      return;
    }
    c.fd = p->open_evt.fd;
    c.obj_size = static_cast<int32_t>(p->open_evt.file_size);
    const char* p_sep = std::strrchr(c.p_path, p_bta_fs_cfg->path_separator);
    // Only the last component goes to the peer, not the local folder.
    OBX_AddUtf8NameHdr(c.p_pkt, p_sep ? p_sep + 1 : c.p_path);
    OBX_AddLengthHdr(c.p_pkt, static_cast<uint32_t>(c.obj_size));
    obx_pkt* pkt = c.p_pkt;
    c.p_pkt = nullptr;
    // The first answer has no body. For a file with content the peer's next GET starts the
    // reading; an empty file is complete with this answer.
    OBX_GetRsp(c.obx_hdl, c.obj_size > 0 ? OBX_RSP_CONTINUE : OBX_RSP_OK, pkt);
    if (c.obj_size <= 0) clean_getput(false);
    return;
  }
  if (c.operation != BTA_OPS_OP_PUSH) return;
  if (status != BTA_FS_CO_OK) {
    const uint8_t rsp = status == BTA_FS_CO_EACCES ? OBX_RSP_UNAUTHORIZED
                        : status == 6              ? BTA_OP_RSP_DATABASE_FULL
                                                   : BTA_OP_RSP_INTRNL_ERR;
    // No descriptor was stored, so nothing is deleted. That matters when the open failed because a
    // file of this name already existed.
    clean_getput(false);
    OBX_PutRsp(c.obx_hdl, rsp, nullptr);
    return;
  }
  c.fd = p->open_evt.fd;
  write_body(true);
}

// Resumes the push after a write: success answers the PUT, failure deletes the partial file. A
// write that ends after its push was given up only clears cout_active.
void a_ci_write(tBTA_OPS_DATA* p) {
  tBTA_OPS_CB& c = cb();
  c.cout_active = FALSE;
  if (c.aborting) {
    clean_getput(true);
    OBX_AbortRsp(c.obx_hdl, OBX_RSP_OK, nullptr);
    return;
  }
  if (c.operation != BTA_OPS_OP_PUSH) return;
  if (p->write_evt.status == BTA_FS_CO_OK) {
    put_obj_rsp(OBX_RSP_OK);
  } else {
    put_obj_rsp(p->write_evt.status == 6 ? BTA_OP_RSP_DATABASE_FULL : BTA_OP_RSP_INTRNL_ERR);
  }
}

void a_ci_read(tBTA_OPS_DATA* p) {
  tBTA_OPS_CB& c = cb();
  c.cout_active = FALSE;
  if (c.aborting) {
    clean_getput(true);
    OBX_AbortRsp(c.obx_hdl, OBX_RSP_OK, nullptr);
    APPL_TRACE_EVENT("OPS PUSH OBJ: Finished ABORTING!!!");
    return;
  }
  // Drops a read that belongs to a pull already ended or to another descriptor.
  if (c.operation != BTA_OPS_OP_PULL || p->read_evt.fd != c.fd) return;
  const uint16_t st = p->read_evt.status;
  // Limits the count to the room in the packet: with body_len 500, a reported 700 becomes 500.
  const uint16_t n = p->read_evt.num_read > c.body_len ? c.body_len : p->read_evt.num_read;
  // End of file is the successful end of the pull, so it maps to OBX_RSP_OK, while a normal read
  // asks the peer to continue.
  get_obj_rsp(st == BTA_FS_CO_OK ? OBX_RSP_CONTINUE : st == BTA_FS_CO_EOF ? OBX_RSP_OK : BTA_OP_RSP_INTRNL_ERR, n);
}

// Buffers and file cannot be released under a running call-out. In that case only the flag is set,
// and the call-in (a_ci_open, a_ci_write or a_ci_read) cleans up and sends the abort answer.
void a_obx_abort(tBTA_OPS_DATA* p) {
  tBTA_OPS_CB& c = cb();
  bta_op_free_pkt(&p->obx_evt.p_pkt);
  if (!c.cout_active) {
    clean_getput(true);
    OBX_AbortRsp(c.obx_hdl, OBX_RSP_OK, nullptr);
  } else {
    c.aborting = TRUE;
  }
}

void a_obx_disc(tBTA_OPS_DATA* p) {
  tBTA_OPS_CB& c = cb();
  // Only a real disconnect request is answered with success; any other event that leads here gets
  // a bad-request answer.
  const uint8_t rsp = p->obx_evt.obx_event == OBX_DISCONNECT_REQ_EVT ? OBX_RSP_OK : OBX_RSP_BAD_REQUEST;
  bta_op_free_pkt(&p->obx_evt.p_pkt);
  OBX_DisconnectRsp(c.obx_hdl, rsp, nullptr);
}

// Object push has no folders (OPP 1.1, 5: the server takes PUT and GET
// only): a SETPATH is refused as not implemented and the session goes on.
void a_obx_setpath(tBTA_OPS_DATA* p) {
  bta_op_free_pkt(&p->obx_evt.p_pkt);
  OBX_SetPathRsp(cb().obx_hdl, BTA_OP_RSP_NOT_IMPLEMENTED, nullptr);
}

// Releases nothing itself; file and buffers are released in a_close_complete.
void a_api_close(tBTA_OPS_DATA*) { OBX_DisconnectRsp(cb().obx_hdl, OBX_RSP_SERVICE_UNAVL, nullptr); }

// Runs either straight from a_obx_close or later on a call-in, which is why it checks the event
// before reading the message. p may be null.
void a_close_complete(tBTA_OPS_DATA* p) {
  tBTA_OPS_CB& c = cb();
  if (p != nullptr && p->hdr.event == BTA_OPS_CI_OPEN_EVT && p->open_evt.status == BTA_FS_CO_OK &&
      p->open_evt.fd >= 0 && c.fd < 0)
    c.fd = p->open_evt.fd;  // opened while closing: closed (and removed) below
  if (p != nullptr && p->hdr.event == BTA_OPS_OBX_CLOSE_EVT && p->obx_evt.p_pkt != nullptr) {
    APPL_TRACE_WARNING("OPS: OBX CLOSE CALLED WITH non-NULL Packet!!!");
    bta_op_free_pkt(&p->obx_evt.p_pkt);
  }
  bta_sys_conn_close(BTA_ID_OPS, c.app_id, c.bd_addr);
  c.cout_active = FALSE;
  clean_getput(true);
  tBTA_OPS d;
  bdcpy(d.bd_addr, c.bd_addr);
  bta_ops_report(BTA_OPS_CLOSE_EVT, &d);
  // Wiped last, because the connection close and the report above still need the address.
  std::memset(c.bd_addr, 0, BD_ADDR_LEN);
}

// With a call-out running, only the packet is freed; the path and file it works with stay until
// its call-in arrives. Otherwise the close is completed here and the state set directly to
// listening.
void a_obx_close(tBTA_OPS_DATA* p) {
  if (!cb().cout_active) {
    a_close_complete(p);
    cb().state = BTA_OPS_LISTEN_ST;
    return;
  }
  bta_op_free_pkt(&p->obx_evt.p_pkt);
}

// Position i in kExt is both bit i of the mask and format i + 1, so the three orders must agree.
// "card.ics" matches i = 3, needs mask bit 0x08 and gives 4. A known extension whose bit is
// missing gives 0, even if other formats are allowed; the last line serves only names with no dot
// or an unknown extension.
tBTA_OP_FMT bta_ops_fmt_supported(const char* p_name, tBTA_OP_FMT_MASK formats) {
  static constexpr const char* kExt[6] = {"vcf", "vcd", "vcs", "ics", "vnt", "vmg"};
  const char* p_dot = p_name ? std::strrchr(p_name, '.') : nullptr;
  if (p_dot != nullptr) {
    for (int i = 0; i < 6; ++i) {
      // Comparing 4 characters includes the terminator, so "vcfx" does not pass as "vcf".
      if (bta_op_strnicmp_n(p_dot + 1, kExt[i], 4)) return (formats & (1u << i)) ? static_cast<tBTA_OP_FMT>(i + 1) : 0;
    }
  }
  return (formats & BTA_OP_ANY_MASK) ? BTA_OP_FMT_OTHER : 0;
}
