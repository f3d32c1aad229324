// File-transfer client operations once connected: get a file or a
// phonebook, put a file, list a folder or a phonebook, change and make
// folders, remove an object. Each ends in exactly one completion event.
#include <cstdio>
#include <cstring>

#include "app/ft/bta_ft_cfg.h"
#include "app/ftc/bta_ftc_int.h"
#include "app/sys/utl.h"
#include "main/trace.h"

namespace {

// Phonebook-access application parameter tags.
constexpr uint8_t kTagOrder = 0x01, kTagSearchValue = 0x02, kTagSearchAttr = 0x03, kTagMaxListCount = 0x04,
                  kTagListStartOffset = 0x05, kTagFilter = 0x06, kTagFormat = 0x07, kTagPbSize = 0x08,
                  kTagNewMissed = 0x09;
// Bits of the SETPATH flags byte. Going up a folder sends both (0x03), entering a folder sends
// kSetPathNoCreate alone, and bta_ftc_mkdir sends 0 so that the server may create the folder.
constexpr uint8_t kSetPathBackup = 0x01, kSetPathNoCreate = 0x02;

// 0x1106 is the file-transfer service and 0x112F phonebook access; the rest of the code tests the
// same two numbers to choose types and parameters.
bool ftc_is_ftp_or_pbap(const tBTA_FTC_CB* p_cb) { return p_cb->service == 0x1106 || p_cb->service == 0x112F; }

void ftc_status_evt(tBTA_FTC_CB* p_cb, tBTA_FTC_EVT event, tBTA_FTC_STATUS status) {
  tBTA_FTC evt{};
  evt.status = status;
  bta_ftc_report(p_cb, event, &evt);
}

// Ends a listing with a last, empty list event. The operation is cleared before the report, so the
// client already counts as idle when the event goes out.
void ftc_listing_err(tBTA_FTC_CB* p_cb, tBTA_FTC_STATUS status) {
  p_cb->obx_oper = FTC_OP_NONE;
  p_cb->req_pending = FALSE;
  tBTA_FTC evt{};
  evt.list.final = TRUE;
  evt.list.status = status;
  bta_ftc_report(p_cb, BTA_FTC_LIST_EVT, &evt);
}

// Reads the phonebook size and new-missed-calls parameters of a response.
void ftc_proc_pbap_param(const obx_pkt* p_pkt, tBTA_FTC_PB_PARAM* p_out) {
  *p_out = {};
  obx_triplet trip[8];
  // num goes in as the capacity of trip and is then used as the number of triplets found.
  uint8_t num = 8;
  if (!OBX_ReadTriplet(p_pkt, OBX_HI_APP_PARMS, trip, &num)) return;
  for (uint8_t i = 0; i < num; ++i) {
    // The length is checked before the bytes are read; a parameter of any other length is ignored
    // and its present flag stays FALSE.
    if (trip[i].tag == kTagPbSize && trip[i].len == 2) {
      // High byte first: 0x01 0x2C gives 300.
      p_out->pb_size = static_cast<uint16_t>(trip[i].p_array[0] << 8 | trip[i].p_array[1]);
      p_out->pb_size_present = TRUE;
    } else if (trip[i].tag == kTagNewMissed && trip[i].len == 1) {
      p_out->new_missed_calls = trip[i].p_array[0];
      p_out->missed_present = TRUE;
    }
  }
}

// Sends the next GET, or the abort request if one is waiting. FALSE therefore means either a
// failure or that the abort went out instead; callers in the middle of a transfer test aborting to
// tell the two apart.
BOOLEAN ftc_send_get_req(tBTA_FTC_CB* p_cb) {
  if (p_cb->aborting) {
    bta_ftc_send_abort_req(p_cb);
    if (p_cb->p_obx != nullptr) GKI_freebuf(p_cb->p_obx);
    p_cb->p_obx = nullptr;
    return FALSE;
  }
  // The first request uses the packet already prepared with its headers; each later one has none
  // waiting and goes out in a fresh, bare packet.
  if (p_cb->p_obx == nullptr) p_cb->p_obx = OBX_HdrInit(p_cb->obx_handle, BTA_FTC_REQ_PKT);
  if (p_cb->p_obx == nullptr) return FALSE;
  const uint8_t rc = OBX_GetReq(p_cb->obx_handle, true, p_cb->p_obx);
  // The packet counts as handed over whatever the result, so it is not freed after a failed
  // request. The PUT and SETPATH requests below follow the same rule.
  p_cb->p_obx = nullptr;
  if (rc != OBX_SUCCESS) return FALSE;
  p_cb->req_pending = TRUE;
  return TRUE;
}

// Sends the next packet of a put. The first carries only name and length; each CONTINUE from the
// server then leads to one file read, whose answer in bta_ftc_ci_read completes and sends the
// packet.
void ftc_cont_put_file(tBTA_FTC_CB* p_cb, bool first) {
  p_cb->p_obx = OBX_HdrInit(p_cb->obx_handle, p_cb->peer_mtu);
  if (p_cb->p_obx == nullptr) {
    bta_ftc_cmpl(p_cb, BTA_FTC_RSP_INTRNL);
    return;
  }
  if (first) {
    const char* p_slash = std::strrchr(p_cb->p_name, '/');
    // Only the last path component goes to the server: "/data/a.txt" is sent as "a.txt". A path
    // without a slash, or ending in one, fails the put. The packet stays in p_obx, where
    // bta_ftc_trans_cmpl frees it.
    if (p_slash == nullptr || p_slash[1] == '\0' || !OBX_AddUtf8NameHdr(p_cb->p_obx, p_slash + 1)) {
      bta_ftc_cmpl(p_cb, BTA_FTC_RSP_INTRNL);
      return;
    }
    if (p_cb->file_size != BTA_FTC_LEN_UNKNOWN) OBX_AddLengthHdr(p_cb->p_obx, p_cb->file_size);
    // The final flag is false because the file data is still to come.
    const uint8_t rc = OBX_PutReq(p_cb->obx_handle, false, p_cb->p_obx);
    p_cb->p_obx = nullptr;
    if (rc != OBX_SUCCESS) {
      bta_ftc_cmpl(p_cb, BTA_FTC_RSP_INTRNL);
      return;
    }
    p_cb->req_pending = TRUE;
    return;
  }
  p_cb->left = 0;
  // Returns the place for the body inside the packet and sets left to the room there. The file is
  // read straight into it, so p_obx must stay alive until the read is answered.
  p_cb->p_data = OBX_AddBodyStart(p_cb->p_obx, &p_cb->left);
  if (p_cb->p_data == nullptr) {
    bta_ftc_cmpl(p_cb, BTA_FTC_RSP_INTRNL);
    return;
  }
  p_cb->cout_active = TRUE;
  bta_fs_co_read(p_cb->fd, p_cb->p_data, p_cb->left, BTA_FTC_CI_READ_EVT, 0, p_cb->app_id);
}

// A GET response of a file or phonebook get.
void ftc_proc_get_rsp(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  tBTA_FTC_OBX_EVT* e = &p_data->obx_evt;
  const uint8_t rsp = e->rsp_code;
  obx_pkt* p_pkt = e->p_pkt;
  // The packet now belongs to this function, and ftc_free_pkt in the caller finds null. Each path
  // below must either free it or keep it in p_obx for the write.
  e->p_pkt = nullptr;
  if (rsp != OBX_RSP_OK && rsp != OBX_RSP_CONTINUE) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    bta_ftc_cmpl(p_cb, rsp);
    return;
  }
  if (p_cb->aborting) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    // The abort had to wait for this response. After CONTINUE the server is still in the operation
    // and must be sent the abort; after OK nothing is left to abort, so the get completes at once,
    // as internal error or as aborted.
    if (rsp == OBX_RSP_CONTINUE)
      bta_ftc_send_abort_req(p_cb);
    else
      bta_ftc_cmpl(p_cb, p_cb->int_abort ? BTA_FTC_RSP_INTRNL : BTA_FTC_RSP_ABORTED);
    return;
  }
  // Kept for bta_ftc_ci_write: the last response may carry data, and the get must not complete
  // before that is written.
  p_cb->final = rsp == OBX_RSP_OK;
  if (p_cb->first_req_pkt) {
    p_cb->first_req_pkt = FALSE;
    if (p_cb->service == 0x112F && p_pkt != nullptr) {
      tBTA_FTC evt{};
      ftc_proc_pbap_param(p_pkt, &evt.pb);
      bta_ftc_report(p_cb, BTA_FTC_PHONEBOOK_EVT, &evt);
      // bta_ftc_init_getfile opens no file for a size query, so fd is still negative and the
      // parameters just reported are the whole result.
      if (p_cb->fd < 0) {  // a size query
        GKI_freebuf(p_pkt);
        bta_ftc_cmpl(p_cb, OBX_RSP_OK);
        return;
      }
    }
    if (p_pkt == nullptr || !OBX_ReadLengthHdr(p_pkt, &p_cb->file_size)) p_cb->file_size = BTA_FTC_LEN_UNKNOWN;
  }
  uint8_t num_body = 0;
  if (p_pkt != nullptr) OBX_ReadNumHdrs(p_pkt, &num_body);
  // At most one body header per response is accepted, since only one write can be outstanding for
  // it.
  if (num_body > 1) {
    GKI_freebuf(p_pkt);
    bta_ftc_cmpl(p_cb, OBX_RSP_BAD_REQUEST);
    return;
  }
  const uint8_t* p_body = nullptr;
  uint16_t len = 0;
  bool end = false;
  if (num_body == 1) OBX_ReadBodyHdr(p_pkt, &p_body, &len, &end);
  if (num_body == 1 && len > 0) {
    // p_body points into the packet, so the packet is parked in p_obx until bta_ftc_ci_write frees
    // it. offset holds the size of this chunk, not a running total.
    p_cb->p_obx = p_pkt;
    p_cb->offset = len;
    p_cb->cout_active = TRUE;
    bta_fs_co_write(p_cb->fd, p_body, len, BTA_FTC_CI_WRITE_EVT, 0, p_cb->app_id);
    return;
  }
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  // Nothing to write: an empty end-of-body, or an OK without any body, finishes the get.
  // Otherwise, for example after a CONTINUE without body, the next request is sent.
  if ((num_body == 1 && end) || (num_body == 0 && p_cb->final)) {
    bta_ftc_cmpl(p_cb, OBX_RSP_OK);
  } else if (!ftc_send_get_req(p_cb) && !p_cb->aborting) {
    bta_ftc_cmpl(p_cb, BTA_FTC_RSP_INTRNL);
  }
}

// Passes each listing response on as its own list event, without collecting them. The data pointer
// leads into the response packet, which bta_ftc_obx_get_rsp frees afterwards, and p_param to a
// local, so both are valid only while this function runs.
void ftc_proc_list_data(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  tBTA_FTC_OBX_EVT* e = &p_data->obx_evt;
  const uint8_t rsp = e->rsp_code;
  if (rsp != OBX_RSP_OK && rsp != OBX_RSP_CONTINUE) {
    ftc_listing_err(p_cb, bta_ftc_convert_obx_to_ftc_status(rsp));
    return;
  }
  tBTA_FTC_PB_PARAM pb{};
  bool have_pb = false;
  const bool first = p_cb->first_req_pkt;
  if (first) {
    p_cb->first_req_pkt = FALSE;
    if (p_cb->service == 0x112F && e->p_pkt != nullptr &&
        OBX_CheckHdr(e->p_pkt, OBX_HI_APP_PARMS) != nullptr) {
      ftc_proc_pbap_param(e->p_pkt, &pb);
      have_pb = true;
    }
  }
  APPL_TRACE_EVENT("first_req_pkt: %d ", first);
  const uint8_t* p_body = nullptr;
  uint16_t len = 0;
  bool end = false;
  const uint8_t num_body = e->p_pkt != nullptr ? OBX_ReadBodyHdr(e->p_pkt, &p_body, &len, &end) : 0;
  // An empty end-of-body still counts as a valid, empty listing. Without a usable body only a
  // first CONTINUE is tolerated; any other such response ends the listing with BTA_FTC_NO_BODY.
  if (num_body > 0 && (len > 0 || end)) {
    tBTA_FTC evt{};
    evt.list.p_param = have_pb ? &pb : nullptr;
    evt.list.p_data = p_body;
    evt.list.len = len;
    evt.list.final = rsp == OBX_RSP_OK ? TRUE : FALSE;
    evt.list.status = BTA_FTC_OK;
    bta_ftc_report(p_cb, BTA_FTC_LIST_EVT, &evt);
  } else if (!(first && rsp == OBX_RSP_CONTINUE)) {
    ftc_listing_err(p_cb, BTA_FTC_NO_BODY);
    return;
  }
  if (rsp == OBX_RSP_CONTINUE) {
    if (p_cb->aborting) {
      bta_ftc_send_abort_req(p_cb);
    } else if (!ftc_send_get_req(p_cb)) {
      ftc_listing_err(p_cb, BTA_FTC_FAIL);
    }
  } else {
    // The event above was already marked final, so only the operation is cleared here.
    p_cb->obx_oper = FTC_OP_NONE;
  }
}

void ftc_free_pkt(tBTA_FTC_DATA* p_data) {
  if (p_data->obx_evt.p_pkt != nullptr) GKI_freebuf(p_data->obx_evt.p_pkt);
  p_data->obx_evt.p_pkt = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------

void bta_ftc_get_listing(tBTA_FTC_CB* p_cb, const char* p_name, const tBTA_FTC_LST_PARAM* p_param) {
  // A null p_name asks for the next part of a running listing and sends a bare GET. A first
  // request passes a name, where "" and "." both mean the current folder and add no name header.
  p_cb->p_obx = OBX_HdrInit(p_cb->obx_handle, BTA_FTC_REQ_PKT);
  bool ok = p_cb->p_obx != nullptr;
  if (ok && p_name != nullptr) {
    p_cb->first_req_pkt = TRUE;
    const bool pbap = p_cb->service == 0x112F;
    ok = OBX_AddTypeHdr(p_cb->p_obx, pbap ? "x-bt/vcard-listing" : "x-obex/folder-listing");
    if (ok && p_name[0] != '\0' && std::strcmp(p_name, ".") != 0) ok = OBX_AddUtf8NameHdr(p_cb->p_obx, p_name);
    if (ok && pbap && p_param != nullptr) {
      // Five entries match the five parameters that can be added below; a further one needs a
      // larger array.
      obx_triplet trip[5];
      uint8_t n = 0;
      uint8_t order = p_param->order, attr = p_param->attribute;
      // Two-byte parameters go high byte first: 300 becomes 0x01 0x2C.
      uint8_t max_cnt[2] = {static_cast<uint8_t>(p_param->max_list_count >> 8),
                            static_cast<uint8_t>(p_param->max_list_count)};
      uint8_t offset[2] = {static_cast<uint8_t>(p_param->list_start_offset >> 8),
                           static_cast<uint8_t>(p_param->list_start_offset)};
      // Order and attribute are sent only for the values 0 to 2; anything higher leaves the
      // parameter out.
      if (order < 3) trip[n++] = {kTagOrder, 1, &order};
      if (p_param->p_value != nullptr) {
        const size_t vlen = std::strlen(p_param->p_value);
        // The length field of a triplet is one byte, so a longer search value is cut to 255 bytes.
        trip[n++] = {kTagSearchValue, static_cast<uint8_t>(vlen > 255 ? 255 : vlen),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(p_param->p_value))};
      }
      if (attr < 3) trip[n++] = {kTagSearchAttr, 1, &attr};
      if (p_param->max_list_count != 0xFFFF) trip[n++] = {kTagMaxListCount, 2, max_cnt};
      if (p_param->list_start_offset != 0) trip[n++] = {kTagListStartOffset, 2, offset};
      if (n > 0) ok = OBX_AddAppParamHdr(p_cb->p_obx, trip, n);
    }
  }
  if (!ok) {
    if (p_cb->p_obx != nullptr) GKI_freebuf(p_cb->p_obx);
    p_cb->p_obx = nullptr;
    ftc_listing_err(p_cb, BTA_FTC_FAIL);
    return;
  }
  p_cb->obx_oper = FTC_OP_GET_LIST;
  if (!ftc_send_get_req(p_cb)) ftc_listing_err(p_cb, BTA_FTC_FAIL);
}

// Prepares the GET packet and opens the local file first; the request leaves only from
// bta_ftc_ci_open. A local open failure thus ends the get before the server is asked for anything.
// A size query needs no file and is sent directly.
void bta_ftc_init_getfile(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  const tBTA_FTC_API_GET& g = p_data->api_get;
  if (p_cb->obx_oper != FTC_OP_NONE || !ftc_is_ftp_or_pbap(p_cb) || std::strlen(g.local_path) > BTA_FTC_PATH_MAX) {
    ftc_status_evt(p_cb, BTA_FTC_GETFILE_EVT, BTA_FTC_FAIL);
    return;
  }
  p_cb->first_req_pkt = TRUE;
  p_cb->offset = 0;
  p_cb->p_obx = OBX_HdrInit(p_cb->obx_handle, BTA_FTC_REQ_PKT);
  // Room for the longest accepted local path and its terminator is included. The zeroing below
  // terminates the copied path.
  const size_t name_size = std::strlen(g.rem_name) + BTA_FTC_PATH_MAX + 3;
  p_cb->p_name = static_cast<char*>(GKI_getbuf(static_cast<uint32_t>(name_size)));
  if (p_cb->p_obx == nullptr || p_cb->p_name == nullptr) {
    if (p_cb->p_obx != nullptr) GKI_freebuf(p_cb->p_obx);
    p_cb->p_obx = nullptr;
    utl_freebuf(reinterpret_cast<void**>(&p_cb->p_name));
    // Reported directly, not through completion: obx_oper is still FTC_OP_NONE, and
    // bta_ftc_trans_cmpl would then send no event.
    ftc_status_evt(p_cb, BTA_FTC_GETFILE_EVT, BTA_FTC_FAIL);
    return;
  }
  std::memset(p_cb->p_name, 0, name_size);
  std::memcpy(p_cb->p_name, g.local_path, std::strlen(g.local_path));
  bool size_query = false;
  if (OBX_AddUtf8NameHdr(p_cb->p_obx, g.rem_name) && p_cb->service == 0x112F) {
    OBX_AddTypeHdr(p_cb->p_obx, g.obj_type == BTA_FTC_GET_PB ? "x-bt/phonebook" : "x-bt/vcard");
    if (g.has_param) {
      // A phonebook get with a maximum count of 0 asks only for the number of entries, so filter
      // and format are left out below.
      size_query = g.obj_type == BTA_FTC_GET_PB && g.param.max_list_count == 0;
      obx_triplet trip[4];
      uint8_t n = 0;
      // The filter parameter is eight bytes, high byte first, with the upper four always 0: a
      // filter of 0x85 is sent as seven zero bytes and 0x85.
      uint8_t filter[8] = {0, 0, 0, 0, static_cast<uint8_t>(g.param.filter >> 24),
                           static_cast<uint8_t>(g.param.filter >> 16), static_cast<uint8_t>(g.param.filter >> 8),
                           static_cast<uint8_t>(g.param.filter)};
      uint8_t format = g.param.format;
      uint8_t max_cnt[2] = {static_cast<uint8_t>(g.param.max_list_count >> 8),
                            static_cast<uint8_t>(g.param.max_list_count)};
      uint8_t offset[2] = {static_cast<uint8_t>(g.param.list_start_offset >> 8),
                           static_cast<uint8_t>(g.param.list_start_offset)};
      if (!size_query) {
        if (g.param.filter != 0) trip[n++] = {kTagFilter, 8, filter};
        if (format < 2) trip[n++] = {kTagFormat, 1, &format};
      }
      // Count and offset select a range of a whole phonebook; a single card is requested without
      // them.
      if (g.obj_type == BTA_FTC_GET_PB) {
        trip[n++] = {kTagMaxListCount, 2, max_cnt};
        if (g.param.list_start_offset != 0) trip[n++] = {kTagListStartOffset, 2, offset};
      }
      if (n > 0) OBX_AddAppParamHdr(p_cb->p_obx, trip, n);
    }
  }
  p_cb->obx_oper = FTC_OP_GET_FILE;
  p_cb->obj_type = g.obj_type;
  if (size_query) {
    if (!ftc_send_get_req(p_cb)) bta_ftc_cmpl(p_cb, BTA_FTC_RSP_INTRNL);
    return;
  }
  p_cb->cout_active = TRUE;
  bta_fs_co_open(p_cb->p_name, BTA_FS_O_RDWR | BTA_FS_O_CREAT | BTA_FS_O_TRUNC, 0, BTA_FTC_CI_OPEN_EVT,
                 p_cb->app_id);
}

void bta_ftc_init_putfile(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  if (p_cb->obx_oper != FTC_OP_NONE) {
    ftc_status_evt(p_cb, BTA_FTC_PUTFILE_EVT, BTA_FTC_FAIL);
    return;
  }
  if (p_cb->service == 0x112F) {
    ftc_status_evt(p_cb, BTA_FTC_PUTFILE_EVT, BTA_FTC_NO_PERMISSION);
    return;
  }
  // Set before the checks so that each failure below can go through bta_ftc_cmpl and be reported
  // as a put; bta_ftc_trans_cmpl picks the event by obx_oper.
  p_cb->obx_oper = FTC_OP_PUT_FILE;
  const char* p_path = p_data->api_put.path;
  BOOLEAN is_dir = FALSE;
  const tBTA_FS_CO_STATUS st = bta_fs_co_access(p_path, BTA_FS_ACC_READ, &is_dir, p_cb->app_id);
  if (is_dir || st == BTA_FS_CO_EACCES) {
    bta_ftc_cmpl(p_cb, OBX_RSP_UNAUTHORIZED);
    return;
  }
  if (st != BTA_FS_CO_OK) {
    bta_ftc_cmpl(p_cb, OBX_RSP_NOT_FOUND);
    return;
  }
  p_cb->p_name = static_cast<char*>(GKI_getbuf(BTA_FTC_PATH_MAX + 1));
  if (p_cb->p_name == nullptr) {
    bta_ftc_cmpl(p_cb, BTA_FTC_RSP_INTRNL);
    return;
  }
  std::snprintf(p_cb->p_name, BTA_FTC_PATH_MAX + 1, "%s", p_path);
  p_cb->cout_active = TRUE;
  bta_fs_co_open(p_cb->p_name, BTA_FS_O_RDONLY, 0, BTA_FTC_CI_OPEN_EVT, p_cb->app_id);
}

void bta_ftc_ci_open(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  const tBTA_FS_CI_OPEN_EVT& e = p_data->open_evt;
  p_cb->cout_active = FALSE;
  if (p_cb->obx_oper != FTC_OP_GET_FILE && p_cb->obx_oper != FTC_OP_PUT_FILE) {
    // The operation ended while the open was outstanding. Nothing else holds this descriptor, so
    // it is closed here or it would leak.
    if (e.status == BTA_FS_CO_OK && e.fd >= 0) bta_fs_co_close(e.fd, p_cb->app_id);
    return;
  }
  if (e.status != BTA_FS_CO_OK) {
    bta_ftc_cmpl(p_cb, e.status == BTA_FS_CO_EACCES ? OBX_RSP_UNAUTHORIZED : OBX_RSP_NOT_FOUND);
    return;
  }
  p_cb->fd = e.fd;
  if (p_cb->obx_oper == FTC_OP_GET_FILE) {
    p_cb->first_req_pkt = TRUE;
    APPL_TRACE_DEBUG("first_req_pkt:%d obx_oper:%d", p_cb->first_req_pkt, p_cb->obx_oper);
    if (!ftc_send_get_req(p_cb)) bta_ftc_cmpl(p_cb, BTA_FTC_RSP_INTRNL);
    return;
  }
  p_cb->file_size = e.file_size;
  p_cb->first_req_pkt = TRUE;
  ftc_cont_put_file(p_cb, true);
}

void bta_ftc_ci_write(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  p_cb->cout_active = FALSE;
  // The write has been answered, so the response packet that held its data can go, even if the get
  // is already over.
  if (p_cb->p_obx != nullptr) GKI_freebuf(p_cb->p_obx);
  p_cb->p_obx = nullptr;
  if (p_cb->obx_oper != FTC_OP_GET_FILE) return;
  // The answer to the abort came while this write was outstanding, so the completion is made here.
  if (p_cb->aborting & FTC_ABORT_RSP_RCVD) {
    bta_ftc_cmpl(p_cb, p_cb->int_abort ? BTA_FTC_RSP_INTRNL : BTA_FTC_RSP_ABORTED);
    return;
  }
  if (p_data->write_evt.status != BTA_FS_CO_OK) {
    bta_ftc_cmpl(p_cb, BTA_FTC_RSP_INTRNL);
    return;
  }
  tBTA_FTC evt{};
  evt.prog.file_size = p_cb->file_size;
  evt.prog.bytes = p_cb->offset;
  bta_ftc_report(p_cb, BTA_FTC_PROGRESS_EVT, &evt);
  if (p_cb->final) {
    bta_ftc_cmpl(p_cb, OBX_RSP_OK);
  } else if (!ftc_send_get_req(p_cb) && !p_cb->aborting) {
    bta_ftc_cmpl(p_cb, BTA_FTC_RSP_INTRNL);
  }
}

void bta_ftc_ci_read(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  const tBTA_FS_CI_READ_EVT& e = p_data->read_evt;
  p_cb->cout_active = FALSE;
  // An answer for another operation or another descriptor is stale and must not touch the current
  // packet.
  if (p_cb->obx_oper != FTC_OP_PUT_FILE || e.fd != p_cb->fd) return;
  if (p_cb->aborting) {
    if (p_cb->p_obx != nullptr) GKI_freebuf(p_cb->p_obx);
    p_cb->p_obx = nullptr;
    if (p_cb->aborting & FTC_ABORT_RSP_RCVD) {
      bta_ftc_cmpl(p_cb, p_cb->int_abort ? BTA_FTC_RSP_INTRNL : BTA_FTC_RSP_ABORTED);
    } else {
      // No abort answer yet: the half-built packet is dropped, the file side is marked as finished
      // and the abort request goes out now.
      p_cb->aborting |= FTC_ABORT_COMPLETE;
      bta_ftc_send_abort_req(p_cb);
    }
    return;
  }
  if (e.status != BTA_FS_CO_OK && e.status != BTA_FS_CO_EOF) {
    // A local read error aborts the put.
    if (p_cb->p_obx != nullptr) GKI_freebuf(p_cb->p_obx);
    p_cb->p_obx = nullptr;
    // Makes the put end as an internal error instead of as aborted by the user.
    p_cb->int_abort = TRUE;
    bta_ftc_abort(p_cb, p_data);
    return;
  }
  // End of file is no error: its answer may still carry bytes. They go out as the end-of-body, and
  // the same flag marks the PUT as final.
  const bool end = e.status == BTA_FS_CO_EOF;
  OBX_AddBodyEnd(p_cb->p_obx, p_cb->p_data, e.num_read, end);
  p_cb->offset = e.num_read;
  const uint8_t rc = OBX_PutReq(p_cb->obx_handle, end, p_cb->p_obx);
  p_cb->p_obx = nullptr;
  if (rc != OBX_SUCCESS) {
    bta_ftc_cmpl(p_cb, BTA_FTC_RSP_INTRNL);
    return;
  }
  p_cb->req_pending = TRUE;
  tBTA_FTC evt{};
  evt.prog.file_size = p_cb->file_size;
  // The count of this packet alone: reads of 1000 and 500 bytes report 1000 and then 500, not
  // 1500.
  evt.prog.bytes = e.num_read;
  bta_ftc_report(p_cb, BTA_FTC_PROGRESS_EVT, &evt);
}

void bta_ftc_obx_get_rsp(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  APPL_TRACE_DEBUG("bta_ftc_obx_get_rsp req_pending=%d obx_oper:%d", p_cb->req_pending, p_cb->obx_oper);
  p_cb->req_pending = FALSE;
  if (p_cb->obx_oper == FTC_OP_GET_FILE) {
    ftc_proc_get_rsp(p_cb, p_data);
  } else if (p_cb->obx_oper == FTC_OP_GET_LIST) {
    ftc_proc_list_data(p_cb, p_data);
  }
  // Frees the packet of a listing, or of a response that fits no operation; a get has already
  // taken its packet out of the event.
  ftc_free_pkt(p_data);
}

// Shared by put and remove, since a remove is also sent as a PUT. Only the response code is
// needed, so the packet is freed before the next one is built.
void bta_ftc_obx_put_rsp(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  const uint8_t rsp = p_data->obx_evt.rsp_code;
  p_cb->req_pending = FALSE;
  p_cb->first_req_pkt = FALSE;
  ftc_free_pkt(p_data);
  if (p_cb->obx_oper == FTC_OP_PUT_FILE) {
    if (p_cb->aborting) {
      if (rsp == OBX_RSP_CONTINUE)
        bta_ftc_send_abort_req(p_cb);
      else
        bta_ftc_cmpl(p_cb, p_cb->int_abort ? BTA_FTC_RSP_INTRNL : BTA_FTC_RSP_ABORTED);
    } else if (rsp == OBX_RSP_CONTINUE) {
      ftc_cont_put_file(p_cb, false);
    } else {
      bta_ftc_cmpl(p_cb, rsp);
    }
  } else if (p_cb->obx_oper == FTC_OP_DELETE) {
    p_cb->obx_oper = FTC_OP_NONE;
    ftc_status_evt(p_cb, BTA_FTC_REMOVE_EVT, bta_ftc_convert_obx_to_ftc_status(rsp));
  }
}

// Common end of get and put. The file is closed before a failed get unlinks it, and the event is
// sent before the reset, because obx_oper selects the event and p_name names the file to unlink.
void bta_ftc_trans_cmpl(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  const uint8_t rsp = p_data->obx_evt.rsp_code;
  const tBTA_FTC_STATUS status = bta_ftc_convert_obx_to_ftc_status(rsp);
  if (p_cb->fd >= 0) {
    bta_fs_co_close(p_cb->fd, p_cb->app_id);
    p_cb->fd = BTA_FS_INVALID_FD;
  }
  if (p_cb->obx_oper == FTC_OP_PUT_FILE) {
    ftc_status_evt(p_cb, BTA_FTC_PUTFILE_EVT, status);
  } else if (p_cb->obx_oper == FTC_OP_GET_FILE) {
    if (status != BTA_FTC_OK && p_cb->p_name != nullptr && p_cb->p_name[0] != '\0') {
      bta_fs_co_unlink(p_cb->p_name, p_cb->app_id);
      APPL_TRACE_WARNING("FTC: Get File Operation Aborted or Error [%s], status 0x%02x", p_cb->p_name, rsp);
    }
    ftc_status_evt(p_cb, BTA_FTC_GETFILE_EVT, status);
  }
  if (p_cb->p_obx != nullptr) GKI_freebuf(p_cb->p_obx);
  p_cb->p_obx = nullptr;
  utl_freebuf(reinterpret_cast<void**>(&p_cb->p_name));
  p_cb->req_pending = FALSE;
  p_cb->obx_oper = FTC_OP_NONE;
  p_cb->aborting = 0;
  p_cb->int_abort = FALSE;
  p_cb->file_size = BTA_FTC_LEN_UNKNOWN;
}

void bta_ftc_listdir(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  const tBTA_FTC_API_LIST& l = p_data->api_list;
  // A request without a name is allowed during a listing, as it fetches the next part. The refusal
  // is reported here and not by ftc_listing_err, which would clear the state of the operation
  // still running.
  if (p_cb->obx_oper != FTC_OP_NONE && !(l.has_name == FALSE && p_cb->obx_oper == FTC_OP_GET_LIST)) {
    tBTA_FTC evt{};
    evt.list.final = TRUE;
    evt.list.status = BTA_FTC_FAIL;
    bta_ftc_report(p_cb, BTA_FTC_LIST_EVT, &evt);
    return;
  }
  tBTA_FTC_LST_PARAM param = l.param;
  // p_value is pointed at the text inside this message, in a local copy of the parameters; it is
  // valid only during this call.
  if (l.has_value) param.p_value = l.value;
  bta_ftc_get_listing(p_cb, l.has_name ? l.name : nullptr, l.has_param ? &param : nullptr);
}

void bta_ftc_chdir(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  const tBTA_FTC_API_CHDIR& c = p_data->api_chdir;
  if (p_cb->obx_oper != FTC_OP_NONE || !ftc_is_ftp_or_pbap(p_cb)) {
    ftc_status_evt(p_cb, BTA_FTC_CHDIR_EVT, BTA_FTC_FAIL);
    return;
  }
  obx_pkt* p_pkt = OBX_HdrInit(p_cb->obx_handle, BTA_FTC_REQ_PKT);
  uint8_t flags = kSetPathNoCreate;
  bool ok = p_pkt != nullptr;
  if (c.flag == BTA_FTC_FLAG_BACKUP) {
    flags |= kSetPathBackup;
  } else if (ok) {
    ok = OBX_AddUtf8NameHdr(p_pkt, c.name);  // an empty name: the root
  }
  if (!ok || OBX_SetPathReq(p_cb->obx_handle, flags, p_pkt) != OBX_SUCCESS) {
    // Freed only if the request was never tried; once passed to OBX_SetPathReq the packet is no
    // longer ours.
    if (!ok && p_pkt != nullptr) GKI_freebuf(p_pkt);
    ftc_status_evt(p_cb, BTA_FTC_CHDIR_EVT, BTA_FTC_FAIL);
    return;
  }
  p_cb->obx_oper = FTC_OP_CHDIR;
  p_cb->req_pending = TRUE;
}

// An empty name is refused first, because in a SETPATH it would mean the root folder.
void bta_ftc_mkdir(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  const char* p_name = p_data->api_name.name;
  if (p_name[0] == '\0') {
    ftc_status_evt(p_cb, BTA_FTC_MKDIR_EVT, BTA_FTC_NOT_FOUND);
    return;
  }
  if (p_cb->obx_oper != FTC_OP_NONE) {
    ftc_status_evt(p_cb, BTA_FTC_MKDIR_EVT, BTA_FTC_BUSY);
    return;
  }
  obx_pkt* p_pkt = OBX_HdrInit(p_cb->obx_handle, BTA_FTC_REQ_PKT);
  if (p_pkt != nullptr) OBX_AddUtf8NameHdr(p_pkt, p_name);
  if (OBX_SetPathReq(p_cb->obx_handle, 0, p_pkt) != OBX_SUCCESS) {
    ftc_status_evt(p_cb, BTA_FTC_MKDIR_EVT, BTA_FTC_FAIL);
    return;
  }
  p_cb->obx_oper = FTC_OP_MKDIR;
  p_cb->req_pending = TRUE;
}

void bta_ftc_obx_setpath_rsp(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  const uint8_t rsp = p_data->obx_evt.rsp_code;
  const uint8_t oper = p_cb->obx_oper;
  p_cb->req_pending = FALSE;
  // Cleared before the event and the automatic listing, which starts a new operation; clearing it
  // later would wipe out FTC_OP_GET_LIST.
  p_cb->obx_oper = FTC_OP_NONE;
  ftc_free_pkt(p_data);
  const tBTA_FTC_STATUS status = rsp == OBX_RSP_OK ? BTA_FTC_OK : BTA_FTC_FAIL;
  if (oper == FTC_OP_MKDIR)
    ftc_status_evt(p_cb, BTA_FTC_MKDIR_EVT, status);
  else if (oper == FTC_OP_CHDIR)
    ftc_status_evt(p_cb, BTA_FTC_CHDIR_EVT, status);
  // Follows a successful mkdir as well as a chdir, and only for file transfer. The shipped
  // configuration has it switched off.
  if (rsp == OBX_RSP_OK && p_cb->service == 0x1106 && p_bta_ft_cfg->auto_file_list) {
    bta_ftc_get_listing(p_cb, ".", nullptr);
  }
}

// An object is removed by a final PUT that has a name but no body. obx_oper is set only once the
// request is out, so a refusal leaves a running operation untouched; the result comes through
// bta_ftc_obx_put_rsp.
void bta_ftc_remove(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data) {
  const char* p_name = p_data->api_name.name;
  tBTA_FTC_STATUS status = BTA_FTC_OK;
  obx_pkt* p_pkt = nullptr;
  if (p_name[0] == '\0') {
    status = BTA_FTC_NOT_FOUND;
  } else if (p_cb->obx_oper != FTC_OP_NONE) {
    status = BTA_FTC_BUSY;
  } else if ((p_pkt = OBX_HdrInit(p_cb->obx_handle, BTA_FTC_REQ_PKT)) == nullptr ||
             !OBX_AddUtf8NameHdr(p_pkt, p_name)) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    status = BTA_FTC_FAIL;
  } else if (OBX_PutReq(p_cb->obx_handle, true, p_pkt) != OBX_SUCCESS) {
    status = BTA_FTC_FAIL;
  }
  APPL_TRACE_DEBUG("bta_ftc_remove status:%d", status);
  if (status != BTA_FTC_OK) {
    ftc_status_evt(p_cb, BTA_FTC_REMOVE_EVT, status);
    return;
  }
  p_cb->obx_oper = FTC_OP_DELETE;
  p_cb->req_pending = TRUE;
}
