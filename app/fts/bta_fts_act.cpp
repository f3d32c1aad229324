// File-transfer server operations while a client is connected: folder
// listing, reading and writing a file, deleting, changing and creating
// folders. Each is checked against the file system, offered to the
// application as an access request, and only then carried out through the
// file call-outs, whose answers come back as call-in messages.
//
// Every path is the current folder joined with one plain name from the
// request; a name that is empty where one is needed, "." or "..", or holds
// a separator, a backslash or a NUL is refused before any path is built.
#include <cstdio>
#include <cstring>

#include "app/fts/bta_fts_int.h"
#include "app/sys/utl.h"
#include "kernel/gki.h"
#include "kernel/log_text.h"
#include "main/trace.h"
#include "stack/btm/btm_sec.h"
#include "stack/xml/xml_bld.h"

namespace {

constexpr const char kListHeader[] =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE folder-listing SYSTEM \"obex-folder-listing.dtd\">\n<folder-listing "
    "version=\"1.0\">\n";
static_assert(sizeof(kListHeader) - 1 == 112);
constexpr const char kListEnd[] = "</folder-listing>";
constexpr uint16_t kListEndLen = sizeof(kListEnd) - 1;  // 17
constexpr const char kParentFolder[] = " <parent-folder/>\n";

uint16_t fts_max_path() { return p_bta_fs_cfg->max_path_len; }
uint16_t fts_max_name() { return p_bta_fs_cfg->max_file_len; }

void fts_free(char** pp) { utl_freebuf(reinterpret_cast<void**>(pp)); }

// Joins the current folder and a name into p_out (room for the maximum path
// length and a terminator); FALSE when it does not fit (extra: further bytes
// the caller needs behind it).
BOOLEAN fts_join(const tBTA_FTS_CB* p_cb, const char* p_name, char* p_out, uint16_t extra) {
  const size_t dir_len = std::strlen(p_cb->p_workdir);
  const size_t name_len = std::strlen(p_name);
  if (dir_len + name_len + 2 + extra > fts_max_path()) return FALSE;
  std::memmove(p_out, p_cb->p_workdir, dir_len);
  p_out[dir_len] = p_bta_fs_cfg->path_separator;
  std::memcpy(p_out + dir_len + 1, p_name, name_len + 1);
  return TRUE;
}

// Reads the Name header into p_out (room for the maximum name length and a
// terminator). Returns OBX_RSP_OK with *p_present telling whether a header
// came, OBX_RSP_BAD_REQUEST for a name with a NUL inside, or 0x50 for one
// that does not fit (it is never cut into another name).
uint8_t fts_read_name(const obx_pkt* p_pkt, char* p_out, BOOLEAN* p_present) {
  p_out[0] = '\0';
  *p_present = FALSE;
  if (OBX_CheckHdr(p_pkt, OBX_HI_NAME) == nullptr) return OBX_RSP_OK;
  *p_present = TRUE;
  // One more unit than a name may have, and the terminator: a longer name
  // shows as a full buffer.
  const uint16_t cap = static_cast<uint16_t>(fts_max_name() + 2);
  auto* p_utf16 = static_cast<uint16_t*>(GKI_getbuf(uint32_t(cap) * 2));
  if (p_utf16 == nullptr) return BTA_FTS_RSP_INTRNL_SRVR_ERR;
  uint16_t n = cap;
  OBX_ReadUnicodeHdr(p_pkt, OBX_HI_NAME, p_utf16, &n);
  uint8_t rsp = OBX_RSP_OK;
  if (n > 0 && p_utf16[n - 1] == 0) --n;  // the terminator
  for (uint16_t i = 0; i < n; ++i) {
    if (p_utf16[i] == 0) rsp = OBX_RSP_BAD_REQUEST;
  }
  if (rsp == OBX_RSP_OK && n > fts_max_name()) rsp = BTA_FTS_RSP_INTRNL_SRVR_ERR;
  if (rsp == OBX_RSP_OK && n > 0) {
    // UTF-8 takes up to three bytes a unit: convert into a scratch buffer and
    // refuse what does not fit the name buffer.
    const uint32_t out_cap = uint32_t(n) * 3 + 1;
    auto* p_tmp = static_cast<uint8_t*>(GKI_getbuf(out_cap));
    if (p_tmp == nullptr) {
      rsp = BTA_FTS_RSP_INTRNL_SRVR_ERR;
    } else {
      utfc_16_to_8(p_tmp, static_cast<uint16_t>(out_cap), p_utf16, n);
      const size_t len = std::strlen(reinterpret_cast<char*>(p_tmp));
      if (len > fts_max_name())
        rsp = BTA_FTS_RSP_INTRNL_SRVR_ERR;
      else
        std::memcpy(p_out, p_tmp, len + 1);
      GKI_freebuf(p_tmp);
    }
  }
  GKI_freebuf(p_utf16);
  if (rsp != OBX_RSP_OK) APPL_TRACE_ERROR("FTS: Name header refused (0x%02x)", rsp);
  return rsp;
}

tBTA_FTS_OBX_EVT* fts_evt(tBTA_FTS_DATA* p_data) { return &p_data->obx_evt; }

void fts_report(tBTA_FTS_CB* p_cb, tBTA_FTS_EVT event, tBTA_FTS* p_data) {
  if (p_cb->p_cback != nullptr) p_cb->p_cback(event, p_data);
}

// ---------------------------------------------------------------------------
// Access requests

void bta_fts_req_app_access(tBTA_FTS_CB* p_cb, tBTA_FT_OPER oper, const char* p_path) {
  auto* p_acc = static_cast<tBTA_FTS_ACCESS*>(GKI_getbuf(sizeof(tBTA_FTS_ACCESS)));
  p_cb->acc_active = oper;
  if (p_acc == nullptr) return;
  std::memset(p_acc, 0, sizeof(*p_acc));
  p_acc->p_name = const_cast<char*>(p_path);
  p_acc->size = (oper == BTA_FT_OPER_PUT) ? p_cb->file_length : BTA_FTS_LEN_UNKNOWN;
  p_acc->oper = oper;
  bdcpy(p_acc->bd_addr, p_cb->bd_addr);
  if (const tBTM_SEC_DEV_REC* p_dev = btm_find_dev(p_cb->bd_addr)) {
    std::snprintf(p_acc->dev_name, sizeof(p_acc->dev_name), "%s", p_dev->sec_bd_name);
  }
  APPL_TRACE_EVENT("ACCESS REQ: [%s]", p_path);
  fts_report(p_cb, BTA_FTS_ACCESS_EVT, reinterpret_cast<tBTA_FTS*>(p_acc));
  GKI_freebuf(p_acc);
}

// ---------------------------------------------------------------------------
// Folder listing

void bta_fts_end_of_list(tBTA_FTS_CB* p_cb, uint8_t rsp) {
  if (rsp == OBX_RSP_OK && p_cb->p_obx != nullptr) {
    std::memcpy(p_cb->p_start + p_cb->offset, kListEnd, kListEndLen);
    p_cb->offset = static_cast<uint16_t>(p_cb->offset + kListEndLen);
    OBX_AddBodyEnd(p_cb->p_obx, p_cb->p_start, p_cb->offset, true);
    obx_pkt* p_pkt = p_cb->p_obx;
    p_cb->p_obx = nullptr;
    bta_fts_clean_list(p_cb);
    OBX_GetRsp(p_cb->obx_handle, OBX_RSP_OK, p_pkt);
  } else if (rsp == OBX_RSP_CONTINUE && p_cb->p_obx != nullptr) {
    OBX_AddBodyEnd(p_cb->p_obx, p_cb->p_start, p_cb->offset, false);
    obx_pkt* p_pkt = p_cb->p_obx;
    p_cb->p_obx = nullptr;
    OBX_GetRsp(p_cb->obx_handle, OBX_RSP_CONTINUE, p_pkt);
  } else {
    if (p_cb->p_obx != nullptr) GKI_freebuf(p_cb->p_obx);
    p_cb->p_obx = nullptr;
    bta_fts_clean_list(p_cb);
    OBX_GetRsp(p_cb->obx_handle, rsp == OBX_RSP_OK || rsp == OBX_RSP_CONTINUE ? BTA_FTS_RSP_INTRNL_SRVR_ERR : rsp,
               nullptr);
  }
}

// Starts a packet of the listing: the body room, less the closing tag.
BOOLEAN bta_fts_list_packet(tBTA_FTS_CB* p_cb) {
  p_cb->p_obx = OBX_HdrInit(p_cb->obx_handle, p_cb->peer_mtu);
  if (p_cb->p_obx == nullptr) return FALSE;
  p_cb->offset = 0;
  p_cb->bytes_left = 0;
  p_cb->p_start = OBX_AddBodyStart(p_cb->p_obx, &p_cb->bytes_left);
  if (p_cb->p_start == nullptr || p_cb->bytes_left <= kListEndLen) {
    GKI_freebuf(p_cb->p_obx);
    p_cb->p_obx = nullptr;
    return FALSE;
  }
  p_cb->bytes_left = static_cast<uint16_t>(p_cb->bytes_left - kListEndLen);
  return TRUE;
}

void bta_fts_next_entry(tBTA_FTS_CB* p_cb) {
  p_cb->cout_active = TRUE;
  bta_fs_co_getdirentry(p_cb->p_path, FALSE, p_cb->p_dirent, BTA_FTS_CI_GETDIR_EVT, p_cb->app_id);
}

// One line of the listing for the entry in p_dirent, its name and time
// escaped by the builder. Returns the length, 0 for no line (".", "..").
size_t bta_fts_format_entry(const tBTA_FS_DIRENT* p_ent, char* p_buf, const char* p_end) {
  const char* p_name = p_ent->p_name;
  char* p = p_buf;
  *p = '\0';
  if (p_ent->mode & BTA_FS_A_DIR) {
    if (std::strcmp(p_name, ".") == 0 || std::strcmp(p_name, "..") == 0) return 0;
    *p++ = ' ';
    if (XML_BufAddTag(&p, p_end, nullptr, "folder", TRUE, TRUE) != XML_BLD_SUCCESS ||
        XML_BufAddAttribute(&p, p_end, nullptr, "name", p_name, XML_ATTR_EMPTY) != XML_BLD_SUCCESS) {
      return 0;
    }
    return static_cast<size_t>(p - p_buf);
  }
  char size[12];
  std::snprintf(size, sizeof(size), "%lu", static_cast<unsigned long>(p_ent->filesize));
  const char* perm = (p_ent->mode & BTA_FS_A_RDONLY) ? "R" : "RWD";
  const bool has_time = p_ent->crtime[0] != '\0';
  *p++ = ' ';
  if (XML_BufAddTag(&p, p_end, nullptr, "file", TRUE, TRUE) != XML_BLD_SUCCESS ||
      XML_BufAddAttribute(&p, p_end, nullptr, "name", p_name, XML_ATTR_CONT) != XML_BLD_SUCCESS ||
      XML_BufAddAttribute(&p, p_end, nullptr, "size", size, XML_ATTR_CONT) != XML_BLD_SUCCESS ||
      XML_BufAddAttribute(&p, p_end, nullptr, "user-perm", perm, has_time ? XML_ATTR_CONT : XML_ATTR_EMPTY) !=
          XML_BLD_SUCCESS ||
      (has_time &&
       XML_BufAddAttribute(&p, p_end, nullptr, "created", p_ent->crtime, XML_ATTR_EMPTY) != XML_BLD_SUCCESS)) {
    return 0;
  }
  return static_cast<size_t>(p - p_buf);
}

void bta_fts_add_list_entry(tBTA_FTS_CB* p_cb) {
  auto* p_buf = static_cast<char*>(GKI_getbuf(BTA_FTS_LIST_SCRATCH));
  if (p_buf == nullptr) {
    bta_fts_end_of_list(p_cb, BTA_FTS_RSP_INTRNL_SRVR_ERR);
    return;
  }
  APPL_TRACE_DEBUG("bta_fts_add_list_entry: attr:0x%02x, name:%s", p_cb->p_dirent->mode, p_cb->p_dirent->p_name);
  const size_t len = bta_fts_format_entry(p_cb->p_dirent, p_buf, p_buf + BTA_FTS_LIST_SCRATCH);
  if (len <= p_cb->bytes_left) {
    std::memcpy(p_cb->p_start + p_cb->offset, p_buf, len);
    p_cb->offset = static_cast<uint16_t>(p_cb->offset + len);
    p_cb->bytes_left = static_cast<uint16_t>(p_cb->bytes_left - len);
    GKI_freebuf(p_buf);
    bta_fts_next_entry(p_cb);
    return;
  }
  GKI_freebuf(p_buf);
  if (p_cb->offset == 0) {
    // Not even an empty packet holds this line: leave it out rather than
    // answer empty packets for ever.
    APPL_TRACE_WARNING("FTS: listing entry [%s] does not fit a packet: skipped", p_cb->p_dirent->p_name);
    bta_fts_next_entry(p_cb);
    return;
  }
  bta_fts_end_of_list(p_cb, OBX_RSP_CONTINUE);  // the entry opens the next packet
}

void bta_fts_getdirlist(tBTA_FTS_CB* p_cb, const char* p_name) {
  const obx_handle h = p_cb->obx_handle;
  p_cb->p_path = static_cast<char*>(GKI_getbuf(fts_max_path() + 1u));
  if (p_cb->p_path == nullptr) {
    bta_fts_clean_list(p_cb);
    OBX_GetRsp(h, BTA_FTS_RSP_INTRNL_SRVR_ERR, nullptr);
    return;
  }
  if (p_name != nullptr && p_name[0] != '\0') {
    BOOLEAN is_dir = FALSE;
    uint8_t rsp = OBX_RSP_OK;
    if (!bta_fts_name_is_plain(p_name))
      rsp = OBX_RSP_NOT_FOUND;
    else if (!fts_join(p_cb, p_name, p_cb->p_path, 0))
      rsp = OBX_RSP_BAD_REQUEST;
    else if (bta_fs_co_access(p_cb->p_path, BTA_FS_ACC_EXIST, &is_dir, p_cb->app_id) != BTA_FS_CO_OK || !is_dir)
      rsp = OBX_RSP_NOT_FOUND;
    if (rsp != OBX_RSP_OK) {
      bta_fts_clean_list(p_cb);
      OBX_GetRsp(h, rsp, nullptr);
      return;
    }
  } else {
    std::snprintf(p_cb->p_path, fts_max_path() + 1u, "%s", p_cb->p_workdir);
  }
  if (p_cb->p_dirent == nullptr) {
    auto* p_ent = static_cast<tBTA_FS_DIRENT*>(GKI_getbuf(sizeof(tBTA_FS_DIRENT) + fts_max_name() + 1u));
    if (p_ent != nullptr) {
      std::memset(p_ent, 0, sizeof(tBTA_FS_DIRENT) + fts_max_name() + 1u);
      p_ent->p_name = reinterpret_cast<char*>(p_ent + 1);
    }
    p_cb->p_dirent = p_ent;
  }
  if (p_cb->p_dirent == nullptr || !bta_fts_list_packet(p_cb) ||
      p_cb->bytes_left < sizeof(kListHeader) - 1 + sizeof(kParentFolder) - 1) {
    bta_fts_end_of_list(p_cb, BTA_FTS_RSP_INTRNL_SRVR_ERR);
    return;
  }
  p_cb->obx_oper = FTS_OP_LISTING;
  bta_fts_req_app_access(p_cb, BTA_FT_OPER_GET_LIST, p_cb->p_path);
  APPL_TRACE_EVENT("FTS List Directory: Name [%s]", p_cb->p_path);
  std::memcpy(p_cb->p_start, kListHeader, sizeof(kListHeader) - 1);
  p_cb->offset = sizeof(kListHeader) - 1;
  p_cb->bytes_left = static_cast<uint16_t>(p_cb->bytes_left - (sizeof(kListHeader) - 1));
  if (std::strcmp(p_cb->p_path, p_cb->p_rootpath) != 0) {
    std::memcpy(p_cb->p_start + p_cb->offset, kParentFolder, sizeof(kParentFolder) - 1);
    p_cb->offset = static_cast<uint16_t>(p_cb->offset + sizeof(kParentFolder) - 1);
    p_cb->bytes_left = static_cast<uint16_t>(p_cb->bytes_left - (sizeof(kParentFolder) - 1));
  }
  // The first entry is answered once the application has seen the request.
  p_cb->cout_active = TRUE;
  bta_fs_co_getdirentry(p_cb->p_path, TRUE, p_cb->p_dirent, BTA_FTS_CI_GETDIR_EVT, p_cb->app_id);
}

// ---------------------------------------------------------------------------
// Reading a file

void bta_fts_get_file_rsp(tBTA_FTS_CB* p_cb, uint8_t rsp, uint16_t num_read) {
  if (rsp == OBX_RSP_OK || rsp == OBX_RSP_CONTINUE) {
    const bool end = rsp == OBX_RSP_OK;
    OBX_AddBodyEnd(p_cb->p_obx, p_cb->p_start, num_read, end);
    if (num_read > 0) {
      tBTA_FTS evt{};
      evt.prog.file_size = p_cb->file_length;
      evt.prog.bytes = num_read;
      fts_report(p_cb, BTA_FTS_PROGRESS_EVT, &evt);
    }
    if (!end && num_read < p_cb->bytes_left) {
      APPL_TRACE_DEBUG("FTS Read: Requested (0x%04x), Read In (0x%04x)", p_cb->bytes_left, num_read);
    }
    obx_pkt* p_pkt = p_cb->p_obx;
    p_cb->p_obx = nullptr;
    OBX_GetRsp(p_cb->obx_handle, rsp, p_pkt);
    if (end) bta_fts_clean_getput(p_cb, FALSE);
    return;
  }
  // Any other answer ends the get without an event.
  p_cb->obx_oper = FTS_OP_NONE;
  obx_pkt* p_pkt = p_cb->p_obx;
  p_cb->p_obx = nullptr;
  OBX_GetRsp(p_cb->obx_handle, rsp, p_pkt);
  bta_fts_clean_getput(p_cb, TRUE);
}

void bta_fts_proc_get_file(tBTA_FTS_CB* p_cb) {
  const obx_handle h = p_cb->obx_handle;
  uint8_t rsp = OBX_RSP_OK;
  if (p_cb->p_name == nullptr || p_cb->p_name[0] == '\0')
    rsp = BTA_FTS_RSP_INTRNL_SRVR_ERR;
  else if (!bta_fts_name_is_plain(p_cb->p_name))
    rsp = OBX_RSP_BAD_REQUEST;
  else if ((p_cb->p_path = static_cast<char*>(GKI_getbuf(fts_max_path() + 1u))) == nullptr ||
           !fts_join(p_cb, p_cb->p_name, p_cb->p_path, 0))
    rsp = BTA_FTS_RSP_INTRNL_SRVR_ERR;
  else if ((p_cb->p_obx = OBX_HdrInit(h, p_cb->peer_mtu)) == nullptr)
    rsp = BTA_FTS_RSP_INTRNL_SRVR_ERR;
  if (rsp != OBX_RSP_OK) {
    bta_fts_clean_getput(p_cb, TRUE);
    OBX_GetRsp(h, rsp, nullptr);
    return;
  }
  APPL_TRACE_EVENT("FTS GET FILE: Name [%s]", p_cb->p_path);
  p_cb->obx_oper = FTS_OP_GET_FILE;
  bta_fts_req_app_access(p_cb, BTA_FT_OPER_GET, p_cb->p_path);
}

void bta_fts_get_next(tBTA_FTS_CB* p_cb) {
  p_cb->p_obx = OBX_HdrInit(p_cb->obx_handle, p_cb->peer_mtu);
  if (p_cb->p_obx != nullptr) {
    p_cb->bytes_left = 0;
    p_cb->p_start = OBX_AddBodyStart(p_cb->p_obx, &p_cb->bytes_left);
  }
  if (p_cb->p_obx == nullptr || p_cb->p_start == nullptr) {
    bta_fts_get_file_rsp(p_cb, BTA_FTS_RSP_INTRNL_SRVR_ERR, 0);
    return;
  }
  p_cb->cout_active = TRUE;
  bta_fs_co_read(p_cb->fd, p_cb->p_start, p_cb->bytes_left, BTA_FTS_CI_READ_EVT, 0, p_cb->app_id);
}

// ---------------------------------------------------------------------------
// Writing a file

void bta_fts_put_file_rsp(tBTA_FTS_CB* p_cb, uint8_t rsp, uint16_t num_written) {
  if (p_cb->p_obx != nullptr) GKI_freebuf(p_cb->p_obx);
  p_cb->p_obx = nullptr;
  if (rsp == OBX_RSP_OK) {
    if (num_written > 0) {
      tBTA_FTS evt{};
      evt.prog.file_size = p_cb->file_length;
      evt.prog.bytes = num_written;
      fts_report(p_cb, BTA_FTS_PROGRESS_EVT, &evt);
    }
    if (p_cb->final) {
      bta_fts_clean_getput(p_cb, FALSE);
      OBX_PutRsp(p_cb->obx_handle, OBX_RSP_OK, nullptr);
    } else {
      OBX_PutRsp(p_cb->obx_handle, OBX_RSP_CONTINUE, nullptr);
    }
    return;
  }
  p_cb->obx_oper = FTS_OP_NONE;
  OBX_PutRsp(p_cb->obx_handle, rsp, nullptr);
}

// Writes the one body header of the packet in p_obx.
void bta_fts_write_body(tBTA_FTS_CB* p_cb) {
  uint8_t num_body = 0;
  OBX_ReadNumHdrs(p_cb->p_obx, &num_body);
  if (num_body > 1) {
    bta_fts_clean_getput(p_cb, TRUE);
    OBX_PutRsp(p_cb->obx_handle, OBX_RSP_BAD_REQUEST, nullptr);
    return;
  }
  const uint8_t* p_body = nullptr;
  uint16_t len = 0;
  bool end = false;
  if (num_body == 0 || OBX_ReadBodyHdr(p_cb->p_obx, &p_body, &len, &end) == 0 || len == 0) {
    bta_fts_put_file_rsp(p_cb, OBX_RSP_OK, 0);
    return;
  }
  p_cb->offset = 0;
  p_cb->bytes_left = len;
  p_cb->cout_active = TRUE;
  bta_fs_co_write(p_cb->fd, p_body, len, BTA_FTS_CI_WRITE_EVT, 0, p_cb->app_id);
}

void bta_fts_proc_put_file(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  tBTA_FTS_OBX_EVT* p_evt = fts_evt(p_data);
  p_cb->p_obx = p_evt->p_pkt;
  p_evt->p_pkt = nullptr;
  p_cb->final = p_evt->param.put.final;
  p_cb->offset = 0;
  APPL_TRACE_DEBUG("bta_fts_proc_put_file len:%d p_pkt->offset:%d", p_cb->p_obx->len, p_cb->p_obx->offset);
  if (p_cb->obx_oper == FTS_OP_PUT_FILE) {
    bta_fts_write_body(p_cb);
    return;
  }
  const obx_handle h = p_cb->obx_handle;
  BOOLEAN is_dir = FALSE;
  uint8_t rsp = OBX_RSP_OK;
  if (bta_fs_co_access(p_cb->p_workdir, BTA_FS_ACC_RDWR, &is_dir, p_cb->app_id) != BTA_FS_CO_OK || !is_dir)
    rsp = OBX_RSP_UNAUTHORIZED;
  else if ((p_cb->p_path = static_cast<char*>(GKI_getbuf(fts_max_path() + 1u))) == nullptr ||
           !fts_join(p_cb, p_cb->p_name, p_cb->p_path, 0))
    rsp = BTA_FTS_RSP_INTRNL_SRVR_ERR;  // a long path is refused, never cut
  if (rsp != OBX_RSP_OK) {
    bta_fts_clean_getput(p_cb, TRUE);
    OBX_PutRsp(h, rsp, nullptr);
    return;
  }
  if (!OBX_ReadLengthHdr(p_cb->p_obx, &p_cb->file_length)) p_cb->file_length = BTA_FTS_LEN_UNKNOWN;
  APPL_TRACE_EVENT("FTS PUT FILE: Name [%s], Length = 0x%0x (0 = n/a)", p_cb->p_path, p_cb->file_length);
  p_cb->obx_oper = FTS_OP_PUT_FILE;
  bta_fts_req_app_access(p_cb, BTA_FT_OPER_PUT, p_cb->p_path);
}

void bta_fts_delete(tBTA_FTS_CB* p_cb) {
  const obx_handle h = p_cb->obx_handle;
  uint8_t rsp = OBX_RSP_OK;
  BOOLEAN is_dir = FALSE;
  p_cb->p_path = static_cast<char*>(GKI_getbuf(fts_max_path() + 2u));
  if (p_cb->p_path == nullptr || !fts_join(p_cb, p_cb->p_name, p_cb->p_path, 0)) {
    rsp = BTA_FTS_RSP_INTRNL_SRVR_ERR;
  } else {
    const tBTA_FS_CO_STATUS status = bta_fs_co_access(p_cb->p_path, BTA_FS_ACC_RDWR, &is_dir, p_cb->app_id);
    if (status == BTA_FS_CO_OK) {
      bta_fts_req_app_access(p_cb, is_dir ? BTA_FT_OPER_DEL_DIR : BTA_FT_OPER_DEL_FILE, p_cb->p_path);
      return;
    }
    rsp = status == BTA_FS_CO_EACCES ? OBX_RSP_UNAUTHORIZED : OBX_RSP_NOT_FOUND;
  }
  fts_free(&p_cb->p_name);
  fts_free(&p_cb->p_path);
  OBX_PutRsp(h, rsp, nullptr);
}

// ---------------------------------------------------------------------------
// Folders

uint8_t bta_fts_chdir(tBTA_FTS_CB* p_cb, BOOLEAN backup) {
  const char* p_name = p_cb->p_name;
  if (backup) {
    if (std::strcmp(p_cb->p_workdir, p_cb->p_rootpath) == 0) return OBX_RSP_NOT_FOUND;
    if (p_name != nullptr && p_name[0] == '\0') {
      APPL_TRACE_EVENT("FTS: Setting current path to ROOT");
      std::snprintf(p_cb->p_workdir, fts_max_path() + 1u, "%s", p_cb->p_rootpath);
    } else if (char* p_sep = std::strrchr(p_cb->p_workdir, p_bta_fs_cfg->path_separator)) {
      *p_sep = '\0';
    }
    APPL_TRACE_EVENT("FTS: SET NEW PATH [%s]", p_cb->p_workdir);
    bta_fs_co_setdir(p_cb->p_workdir, p_cb->app_id);
    return OBX_RSP_OK;
  }
  if (p_name != nullptr && p_name[0] != '\0') {
    if (!bta_fts_name_is_plain(p_name)) {
      APPL_TRACE_ERROR("FTS: Rejecting invalid chdir request start with / or ..");
      return OBX_RSP_NOT_FOUND;
    }
    if (!fts_join(p_cb, p_name, p_cb->p_path, 0)) return BTA_FTS_RSP_INTRNL_SRVR_ERR;
    BOOLEAN is_dir = FALSE;
    if (bta_fs_co_access(p_cb->p_path, BTA_FS_ACC_EXIST, &is_dir, p_cb->app_id) != BTA_FS_CO_OK || !is_dir) {
      return OBX_RSP_NOT_FOUND;
    }
    bta_fts_req_app_access(p_cb, BTA_FT_OPER_CHG_DIR, p_cb->p_path);
    return OBX_RSP_OK;
  }
  std::snprintf(p_cb->p_workdir, fts_max_path() + 1u, "%s", p_cb->p_rootpath);
  bta_fs_co_setdir(p_cb->p_workdir, p_cb->app_id);
  return OBX_RSP_OK;
}

uint8_t bta_fts_mkdir(tBTA_FTS_CB* p_cb) {
  const char* p_name = p_cb->p_name;
  tBTA_FS_CO_STATUS status = BTA_FS_CO_OK;
  uint8_t rsp;
  BOOLEAN is_dir = FALSE;
  if (p_name == nullptr || p_name[0] == '\0') {
    rsp = OBX_RSP_BAD_REQUEST;
  } else if (!fts_join(p_cb, p_name, p_cb->p_path, 1)) {
    APPL_TRACE_ERROR("bta_fts_mkdir: path too long!!!");
    rsp = BTA_FTS_RSP_INTRNL_SRVR_ERR;
  } else if (bta_fs_co_access(p_cb->p_path, BTA_FS_ACC_EXIST, &is_dir, p_cb->app_id) == BTA_FS_CO_OK && is_dir) {
    rsp = OBX_RSP_CONTINUE;  // exists already: change into it
  } else {
    status = bta_fs_co_access(p_cb->p_workdir, BTA_FS_ACC_RDWR, &is_dir, p_cb->app_id);
    if (status == BTA_FS_CO_OK) {
      bta_fts_req_app_access(p_cb, BTA_FT_OPER_MK_DIR, p_cb->p_path);
      rsp = BTA_FTS_RSP_INTRNL_SRVR_ERR;
    } else {
      rsp = status == BTA_FS_CO_EACCES ? OBX_RSP_UNAUTHORIZED : BTA_FTS_RSP_INTRNL_SRVR_ERR;
    }
  }
  APPL_TRACE_DEBUG("bta_fts_mkdir: co_status [%d], obx_rsp_code [0x%02x]", status, rsp);
  return rsp;
}

}  // namespace

// ---------------------------------------------------------------------------

uint8_t bta_fts_fs_status_to_obx(tBTA_FS_CO_STATUS status) {
  switch (status) {
    case BTA_FS_CO_OK: return OBX_RSP_OK;
    case BTA_FS_CO_EACCES: return OBX_RSP_UNAUTHORIZED;
    case BTA_FS_CO_ENOTEMPTY: return BTA_FTS_RSP_PRECONDITION;
    default: return BTA_FTS_RSP_INTRNL_SRVR_ERR;
  }
}

uint8_t bta_fts_read_name(const obx_pkt* p_pkt, char* p_out, BOOLEAN* p_present) {
  return fts_read_name(p_pkt, p_out, p_present);
}

BOOLEAN bta_fts_name_is_plain(const char* p_name) {
  if (p_name == nullptr || p_name[0] == '\0') return FALSE;
  if (std::strcmp(p_name, ".") == 0 || std::strcmp(p_name, "..") == 0) return FALSE;
  for (const char* p = p_name; *p; ++p) {
    if (*p == '/' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20) return FALSE;
  }
  return TRUE;
}

void bta_fts_clean_getput(tBTA_FTS_CB* p_cb, BOOLEAN is_aborted) {
  if (p_cb->p_obx != nullptr) GKI_freebuf(p_cb->p_obx);
  p_cb->p_obx = nullptr;
  const bool was_open = p_cb->fd >= 0;
  if (was_open) {
    bta_fs_co_close(p_cb->fd, p_cb->app_id);
    p_cb->fd = BTA_FS_INVALID_FD;
  }
  tBTA_FTS evt{};
  evt.obj.p_name = p_cb->p_path != nullptr ? p_cb->p_path : "";
  evt.obj.status = is_aborted ? BTA_FAILURE : BTA_SUCCESS;
  if (p_cb->obx_oper == FTS_OP_PUT_FILE) {
    // Only a file this put opened (created or truncated) is removed: a put
    // refused before its open leaves an existing file alone.
    if (is_aborted && was_open && p_cb->p_path != nullptr) {
      const tBTA_FS_CO_STATUS status = bta_fs_co_unlink(p_cb->p_path, p_cb->app_id);
      APPL_TRACE_WARNING("FTS: Remove ABORTED Push File Operation [%s], status 0x%02x", p_cb->p_path, status);
    }
    fts_report(p_cb, BTA_FTS_PUT_CMPL_EVT, &evt);
  } else if (p_cb->obx_oper == FTS_OP_GET_FILE) {
    fts_report(p_cb, BTA_FTS_GET_CMPL_EVT, &evt);
  }
  fts_free(&p_cb->p_name);
  fts_free(&p_cb->p_path);
  p_cb->acc_active = 0;
  p_cb->file_length = BTA_FTS_LEN_UNKNOWN;
  p_cb->obx_oper = FTS_OP_NONE;
  p_cb->bytes_left = 0;
}

void bta_fts_clean_list(tBTA_FTS_CB* p_cb) {
  if (p_cb->obx_oper == FTS_OP_LISTING) p_cb->obx_oper = FTS_OP_NONE;
  if (p_cb->p_dirent != nullptr && p_cb->p_dirent->p_handle != nullptr) {
    // A walk ended early: a first-entry call closes the call-out's folder
    // stream and answers nothing.
    bta_fs_co_getdirentry(p_cb->p_path ? p_cb->p_path : "", TRUE, p_cb->p_dirent, BTA_FTS_CI_GETDIR_EVT,
                          p_cb->app_id);
  }
  fts_free(&p_cb->p_name);
  utl_freebuf(reinterpret_cast<void**>(&p_cb->p_dirent));
  fts_free(&p_cb->p_path);
}

// ---------------------------------------------------------------------------
// Actions

void bta_fts_api_accessrsp(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  const tBTA_FTS_API_ACCESSRSP& r = p_data->access_rsp;
  APPL_TRACE_DEBUG("bta_fts_api_accessrsp op:%d/%d access:%d", p_cb->acc_active, r.oper, r.flag);
  if (r.oper != p_cb->acc_active) {
    APPL_TRACE_WARNING("FTS ACCRSP: not match active:%d, rsp:%d", p_cb->acc_active, r.oper);
    return;
  }
  const tBTA_FT_OPER oper = p_cb->acc_active;
  if (oper < BTA_FT_OPER_PUT || oper > BTA_FT_OPER_MK_DIR) {
    APPL_TRACE_WARNING("FTS ACCRSP: Unknown tBTA_FT_OPER value (%d)", oper);
    return;
  }
  // The answer repeats the path it was asked about: one that names another
  // path answers an earlier question (of a connection that closed meanwhile,
  // or of the same operation asked before), never this one.
  if (p_cb->p_path == nullptr || std::strcmp(r.name, p_cb->p_path) != 0) {
    APPL_TRACE_WARNING("FTS ACCRSP: answer for [%s] while [%s] is asked: ignored",
                       zml::LogText<296>(r.name).c_str(), zml::LogText<296>(p_cb->p_path).c_str());
    return;
  }
  p_cb->acc_active = 0;
  const bool allow = r.flag == BTA_FT_ACCESS_ALLOW;
  const obx_handle h = p_cb->obx_handle;
  uint8_t rsp = OBX_RSP_UNAUTHORIZED;
  switch (oper) {
    case BTA_FT_OPER_PUT:
      if (!allow) {
        bta_fts_clean_getput(p_cb, TRUE);
        OBX_PutRsp(h, OBX_RSP_UNAUTHORIZED, nullptr);
        return;
      }
      p_cb->cout_active = TRUE;
      bta_fs_co_open(p_cb->p_path, BTA_FS_O_RDWR | BTA_FS_O_CREAT | BTA_FS_O_TRUNC, p_cb->file_length,
                     BTA_FTS_CI_OPEN_EVT, p_cb->app_id);
      return;
    case BTA_FT_OPER_GET:
      if (!allow) {
        p_cb->obx_oper = FTS_OP_NONE;
        bta_fts_clean_getput(p_cb, TRUE);
        OBX_GetRsp(h, OBX_RSP_UNAUTHORIZED, nullptr);
        return;
      }
      p_cb->cout_active = TRUE;
      bta_fs_co_open(p_cb->p_path, BTA_FS_O_RDONLY, 0, BTA_FTS_CI_OPEN_EVT, p_cb->app_id);
      return;
    case BTA_FT_OPER_DEL_FILE:
    case BTA_FT_OPER_DEL_DIR:
      if (allow) {
        const tBTA_FS_CO_STATUS status = oper == BTA_FT_OPER_DEL_FILE ? bta_fs_co_unlink(p_cb->p_path, p_cb->app_id)
                                                                       : bta_fs_co_rmdir(p_cb->p_path, p_cb->app_id);
        tBTA_FTS evt{};
        evt.obj.p_name = p_cb->p_path;
        evt.obj.status = status == BTA_FS_CO_OK ? BTA_SUCCESS : BTA_FAILURE;
        fts_report(p_cb, BTA_FTS_DEL_CMPL_EVT, &evt);
        rsp = bta_fts_fs_status_to_obx(status);
      }
      break;
    case BTA_FT_OPER_CHG_DIR:
    case BTA_FT_OPER_MK_DIR:
      if (allow) {
        rsp = OBX_RSP_OK;
        if (oper == BTA_FT_OPER_MK_DIR) rsp = bta_fts_fs_status_to_obx(bta_fs_co_mkdir(p_cb->p_path, p_cb->app_id));
        if (rsp == OBX_RSP_OK) {
          std::snprintf(p_cb->p_workdir, fts_max_path() + 1u, "%s", p_cb->p_path);
          APPL_TRACE_EVENT("FTS: SET NEW PATH [%s]", p_cb->p_workdir);
          bta_fs_co_setdir(p_cb->p_workdir, p_cb->app_id);
        }
      }
      break;
    default:
      break;
  }
  fts_free(&p_cb->p_name);
  fts_free(&p_cb->p_path);
  p_cb->obx_oper = FTS_OP_NONE;
  if (oper == BTA_FT_OPER_DEL_FILE || oper == BTA_FT_OPER_DEL_DIR)
    OBX_PutRsp(h, rsp, nullptr);
  else
    OBX_SetPathRsp(h, rsp, nullptr);
}

void bta_fts_obx_get(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  tBTA_FTS_OBX_EVT* p_evt = fts_evt(p_data);
  APPL_TRACE_DEBUG("bta_fts_obx_get:%d", p_cb->obx_oper);
  if (p_cb->obx_oper == FTS_OP_LISTING) {
    if (p_cb->cout_active || p_cb->acc_active != 0 || !bta_fts_list_packet(p_cb)) {
      bta_fts_end_of_list(p_cb, BTA_FTS_RSP_INTRNL_SRVR_ERR);
    } else {
      bta_fts_add_list_entry(p_cb);  // the entry that did not fit opens this packet
    }
  } else if (p_cb->obx_oper == FTS_OP_GET_FILE) {
    if (p_cb->fd < 0 || p_cb->cout_active) {
      bta_fts_get_file_rsp(p_cb, BTA_FTS_RSP_INTRNL_SRVR_ERR, 0);
    } else {
      bta_fts_get_next(p_cb);
    }
  } else if (p_cb->obx_oper != FTS_OP_NONE || p_cb->acc_active != 0) {
    OBX_GetRsp(p_cb->obx_handle, OBX_RSP_BAD_REQUEST, nullptr);
  } else {
    p_cb->p_name = static_cast<char*>(GKI_getbuf(fts_max_name() + 1u));
    BOOLEAN present = FALSE;
    const uint8_t rsp =
        p_cb->p_name == nullptr ? BTA_FTS_RSP_INTRNL_SRVR_ERR : fts_read_name(p_evt->p_pkt, p_cb->p_name, &present);
    if (rsp != OBX_RSP_OK) {
      fts_free(&p_cb->p_name);
      OBX_GetRsp(p_cb->obx_handle, rsp, nullptr);
    } else {
      if (!present) fts_free(&p_cb->p_name);
      const uint8_t* p_type = nullptr;
      uint16_t type_len = 0;
      const size_t want = std::strlen(BTA_FTS_FOLDER_LISTING_TYPE);
      const bool listing = OBX_ReadTypeHdr(p_evt->p_pkt, &p_type, &type_len) &&
                           (type_len == want || (type_len == want + 1 && p_type[want] == 0)) &&
                           std::memcmp(p_type, BTA_FTS_FOLDER_LISTING_TYPE, want) == 0;
      if (listing) {
        bta_fts_getdirlist(p_cb, p_cb->p_name);
      } else {
        APPL_TRACE_DEBUG("FTS File Get: Name [%s]", p_cb->p_name ? p_cb->p_name : "");
        bta_fts_proc_get_file(p_cb);
      }
    }
  }
  bta_fts_discard_data(p_evt->hdr.event, p_data);
}

void bta_fts_obx_put(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  tBTA_FTS_OBX_EVT* p_evt = fts_evt(p_data);
  APPL_TRACE_DEBUG("bta_fts_obx_put oper=x%x", p_cb->obx_oper);
  if (p_cb->obx_oper == FTS_OP_PUT_FILE) {
    if (p_cb->cout_active || p_cb->acc_active != 0 || p_cb->fd < 0) {
      bta_fts_clean_getput(p_cb, TRUE);
      OBX_PutRsp(p_cb->obx_handle, OBX_RSP_BAD_REQUEST, nullptr);
      bta_fts_discard_data(p_evt->hdr.event, p_data);
      return;
    }
    bta_fts_proc_put_file(p_cb, p_data);
    return;
  }
  uint8_t rsp = OBX_RSP_OK;
  BOOLEAN present = FALSE;
  if (p_cb->obx_oper != FTS_OP_NONE || p_cb->acc_active != 0) {
    rsp = OBX_RSP_BAD_REQUEST;  // another operation is under way
  } else if ((p_cb->p_name = static_cast<char*>(GKI_getbuf(fts_max_name() + 1u))) == nullptr) {
    rsp = BTA_FTS_RSP_INTRNL_SRVR_ERR;
  } else {
    rsp = fts_read_name(p_evt->p_pkt, p_cb->p_name, &present);
    if (rsp == OBX_RSP_OK && (!present || !bta_fts_name_is_plain(p_cb->p_name))) rsp = OBX_RSP_BAD_REQUEST;
  }
  if (rsp != OBX_RSP_OK) {
    if (p_cb->obx_oper == FTS_OP_NONE && p_cb->acc_active == 0) fts_free(&p_cb->p_name);
    OBX_PutRsp(p_cb->obx_handle, rsp, nullptr);
    bta_fts_discard_data(p_evt->hdr.event, p_data);
    return;
  }
  if (p_evt->param.put.type == OBX_PT_DELETE) {
    APPL_TRACE_DEBUG("FTS File/Folder Delete: Name [%s]", p_cb->p_name);
    bta_fts_delete(p_cb);
    bta_fts_discard_data(p_evt->hdr.event, p_data);
    return;
  }
  APPL_TRACE_DEBUG("FTS File Put: Name [%s]", p_cb->p_name);
  bta_fts_proc_put_file(p_cb, p_data);
}

void bta_fts_obx_setpath(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  tBTA_FTS_OBX_EVT* p_evt = fts_evt(p_data);
  const uint8_t flags = p_evt->param.sp.flags;
  const obx_handle h = p_cb->obx_handle;
  uint8_t rsp = OBX_RSP_OK;
  if ((flags & (BTA_FTS_SP_BACKUP | BTA_FTS_SP_NO_CREATE)) == BTA_FTS_SP_BACKUP) {
    rsp = OBX_RSP_BAD_REQUEST;
  } else if (p_cb->obx_oper != FTS_OP_NONE || p_cb->acc_active != 0) {
    rsp = OBX_RSP_BAD_REQUEST;
  } else {
    p_cb->p_name = static_cast<char*>(GKI_getbuf(fts_max_name() + 1u));
    p_cb->p_path = static_cast<char*>(GKI_getbuf(fts_max_name() + fts_max_path() + 2u));
    BOOLEAN present = FALSE;
    if (p_cb->p_name == nullptr || p_cb->p_path == nullptr) {
      rsp = BTA_FTS_RSP_INTRNL_SRVR_ERR;
    } else {
      rsp = fts_read_name(p_evt->p_pkt, p_cb->p_name, &present);
      if (rsp == OBX_RSP_OK && !present) fts_free(&p_cb->p_name);
      if (rsp == OBX_RSP_OK && p_cb->p_name != nullptr && p_cb->p_name[0] != '\0' &&
          !bta_fts_name_is_plain(p_cb->p_name)) {
        APPL_TRACE_ERROR("FTS: Rejecting invalid chdir request start with / or ..");
        rsp = OBX_RSP_NOT_FOUND;
      }
    }
    if (rsp == OBX_RSP_OK) {
      if (flags & BTA_FTS_SP_NO_CREATE) {
        rsp = bta_fts_chdir(p_cb, (flags & BTA_FTS_SP_BACKUP) ? TRUE : FALSE);
      } else {
        rsp = bta_fts_mkdir(p_cb);
        if (rsp == OBX_RSP_CONTINUE) rsp = bta_fts_chdir(p_cb, FALSE);
      }
    }
    if (p_cb->acc_active == BTA_FT_OPER_CHG_DIR || p_cb->acc_active == BTA_FT_OPER_MK_DIR) {
      bta_fts_discard_data(p_evt->hdr.event, p_data);
      return;  // answered once the application has
    }
    fts_free(&p_cb->p_name);
    fts_free(&p_cb->p_path);
  }
  bta_fts_discard_data(p_evt->hdr.event, p_data);
  OBX_SetPathRsp(h, rsp, nullptr);
}

// ---------------------------------------------------------------------------
// Call-in messages

namespace {
// Clears the outstanding call-out; TRUE when a waiting disable ran instead.
bool bta_fts_ci_disable_first(tBTA_FTS_CB* p_cb) {
  p_cb->cout_active = FALSE;
  if (!p_cb->disable_pending) return false;
  bta_fts_sm_execute(p_cb, BTA_FTS_DISABLE_CMPL_EVT, nullptr);
  return true;
}
}  // namespace

void bta_fts_ci_open(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  const tBTA_FS_CI_OPEN_EVT& e = p_data->open_evt;
  if (bta_fts_ci_disable_first(p_cb)) return;
  if (p_cb->obx_oper == FTS_OP_GET_FILE) {
    if (e.status != BTA_FS_CO_OK) {
      bta_fts_get_file_rsp(p_cb, e.status == BTA_FS_CO_EACCES ? OBX_RSP_UNAUTHORIZED : OBX_RSP_NOT_FOUND, 0);
      return;
    }
    p_cb->fd = e.fd;
    p_cb->file_length = e.file_size;
    if (p_cb->file_length == BTA_FTS_LEN_UNKNOWN) {
      if (p_cb->p_obx != nullptr) GKI_freebuf(p_cb->p_obx);
      p_cb->p_obx = nullptr;
      OBX_GetRsp(p_cb->obx_handle, OBX_RSP_OK, nullptr);
      return;
    }
    OBX_AddLengthHdr(p_cb->p_obx, p_cb->file_length);
    obx_pkt* p_pkt = p_cb->p_obx;
    p_cb->p_obx = nullptr;
    if (p_cb->file_length == 0) {
      OBX_AddBodyHdr(p_pkt, nullptr, 0, true);
      OBX_GetRsp(p_cb->obx_handle, OBX_RSP_OK, p_pkt);
      bta_fts_clean_getput(p_cb, FALSE);
    } else {
      OBX_GetRsp(p_cb->obx_handle, OBX_RSP_CONTINUE, p_pkt);
    }
  } else if (p_cb->obx_oper == FTS_OP_PUT_FILE) {
    if (e.status != BTA_FS_CO_OK) {
      const uint8_t rsp = e.status == BTA_FS_CO_EACCES ? OBX_RSP_UNAUTHORIZED
                          : e.status == 6             ? BTA_FTS_RSP_DATABASE_FULL
                                                      : BTA_FTS_RSP_INTRNL_SRVR_ERR;
      bta_fts_clean_getput(p_cb, TRUE);
      OBX_PutRsp(p_cb->obx_handle, rsp, nullptr);
      return;
    }
    p_cb->fd = e.fd;
    bta_fts_write_body(p_cb);
  } else if (e.status == BTA_FS_CO_OK && e.fd >= 0) {
    bta_fs_co_close(e.fd, p_cb->app_id);  // the operation ended meanwhile
  }
}

void bta_fts_ci_read(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  const tBTA_FS_CI_READ_EVT& e = p_data->read_evt;
  if (bta_fts_ci_disable_first(p_cb)) return;
  if (p_cb->obx_oper != FTS_OP_GET_FILE || e.fd != p_cb->fd) return;
  const uint8_t rsp = e.status == BTA_FS_CO_OK    ? OBX_RSP_CONTINUE
                      : e.status == BTA_FS_CO_EOF ? OBX_RSP_OK
                                                  : BTA_FTS_RSP_INTRNL_SRVR_ERR;
  bta_fts_get_file_rsp(p_cb, rsp, e.num_read);
}

void bta_fts_ci_write(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  const tBTA_FS_CI_WRITE_EVT& e = p_data->write_evt;
  if (bta_fts_ci_disable_first(p_cb)) return;
  if (p_cb->obx_oper != FTS_OP_PUT_FILE || e.fd != p_cb->fd) return;
  if (e.status == BTA_FS_CO_OK) {
    bta_fts_put_file_rsp(p_cb, OBX_RSP_OK, p_cb->bytes_left);
    return;
  }
  bta_fts_clean_getput(p_cb, TRUE);
  OBX_PutRsp(p_cb->obx_handle, e.status == 6 ? BTA_FTS_RSP_DATABASE_FULL : BTA_FTS_RSP_INTRNL_SRVR_ERR, nullptr);
}

void bta_fts_ci_direntry(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  const uint16_t status = p_data->getdir_evt.status;
  if (bta_fts_ci_disable_first(p_cb)) return;
  if (p_cb->obx_oper != FTS_OP_LISTING || p_cb->p_obx == nullptr) return;  // no listing under way
  switch (status) {
    case BTA_FS_CO_OK: bta_fts_add_list_entry(p_cb); break;
    case BTA_FS_CO_EODIR: bta_fts_end_of_list(p_cb, OBX_RSP_OK); break;
    case BTA_FS_CO_FAIL: bta_fts_end_of_list(p_cb, OBX_RSP_NOT_FOUND); break;
    default:
      GKI_freebuf(p_cb->p_obx);
      p_cb->p_obx = nullptr;
      break;
  }
}
