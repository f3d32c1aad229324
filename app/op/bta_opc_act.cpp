// Object-push client actions (OPP 1.1 client over OBEX without a target):
// finds the peer's object-push service by SDP, connects OBEX over RFCOMM,
// pushes one file in PUT packets, pulls the peer's default card in GET
// packets, or does both for a card exchange. Files are read and written
// through the file-system call-outs; every answer comes back as a message.
#include <cstdio>
#include <cstring>

#include "app/op/bta_op_int.h"
#include "kernel/gki.h"
#include "kernel/log_text.h"
#include "main/trace.h"
#include "stack/btm/btm_acl.h"
#include "stack/rfcomm/rfc_int.h"
#include "stack/btm/btm_sec.h"
#include "stack/obex/obx_msg.h"
#include "stack/sdp/sdp_api.h"
#include "stack/sdp/sdp_l2c_if.h"

namespace {

// Stands in when a service record carries no version for the object-push profile; sdp_cback sets
// it again for each record it looks at.
constexpr uint16_t BTA_OPC_DEF_VERSION = 0x0100;
// Local file name for a pulled card when the peer sends no name or one that bta_op_safe_name
// rejects.
constexpr char BTA_OPC_DEF_RCV_NAME[] = "opc_def_rcv.vcf";
constexpr char BTA_OPC_VCARD_TYPE[] = "text/x-vcard";

tBTA_OPC_CB& cb() { return bta_opc_cb; }

// Calls the state machine directly instead of posting a message, so the control block may have
// changed by the time it returns. With no data the handler gets a null pointer, which a_trans_cmpl
// takes as a failure.
void run(uint16_t event, tBTA_OPC_DATA* p_data = nullptr) { bta_opc_sm_execute(event, p_data); }

// Runs the completion of an operation with a final response.
void run_cmpl(uint8_t rsp) {
  tBTA_OPC_DATA d;
  std::memset(&d, 0, sizeof(d));
  d.cmpl.hdr.event = BTA_OPC_OBX_CMPL_EVT;
  d.cmpl.rsp_code = rsp;
  run(BTA_OPC_OBX_CMPL_EVT, &d);
}

// Does nothing when no file is open, so the teardown paths may call it repeatedly. The unlink is
// limited to a pull because a push has the user's own source file open. The path is rebuilt from
// p_name and p_rcv_path, so both must still be allocated when this runs.
void close_file(bool remove_partial) {
  if (cb().fd < 0) return;
  bta_fs_co_close(cb().fd, cb().app_id);
  cb().fd = BTA_FS_INVALID_FD;
  if (remove_partial && cb().operation == BTA_OPC_OP_PULL && cb().p_name != nullptr && cb().p_rcv_path != nullptr) {
    char path[BTA_OP_PATH_MAX + 1];
    if (std::snprintf(path, sizeof(path), "%s%c%s", cb().p_rcv_path, p_bta_fs_cfg->path_separator, cb().p_name) <
        static_cast<int>(sizeof(path))) {
      APPL_TRACE_WARNING("OPC: Remove ABORTED Get File Operation [%s], status 0x%02x", path, cb().status);
      bta_fs_co_unlink(path, cb().app_id);
    }
  }
}

// ---------------------------------------------------------------- packets
void send_put_req(bool first) {
  tBTA_OPC_CB& c = cb();
  bta_op_free_pkt(&c.p_pkt);
  c.p_pkt = OBX_HdrInit(c.obx_hdl, BTA_OP_BODY_PKT);
  if (c.p_pkt == nullptr) {
    c.status = BTA_OPC_FAIL;
    run(BTA_OPC_API_CLOSE_EVT);
    return;
  }
  if (first) {
    // The peer gets only the last path component: with '/' as separator, "/data/a.vcf" is sent as
    // "a.vcf", while "/data/" leaves an empty name and ends the push.
    const char* p_sep = std::strrchr(c.p_name, p_bta_fs_cfg->path_separator);
    const char* p_file = p_sep ? p_sep + 1 : c.p_name;
    if (*p_file == '\0') {
      APPL_TRACE_ERROR("Invalid file name [%s] feed, PutReq NOT sent.", c.p_name);
      bta_op_free_pkt(&c.p_pkt);
      c.status = BTA_OPC_FAIL;
      run(BTA_OPC_API_CLOSE_EVT);
      return;
    }
    bool ok = OBX_AddUtf8NameHdr(c.p_pkt, p_file);
    // 0xFFFFFFFF marks an unknown size, for which the Length header is left out.
    if (ok && c.obj_size != 0xFFFFFFFFu) ok = OBX_AddLengthHdr(c.p_pkt, c.obj_size);
    const char* p_type = nullptr;
    switch (c.format) {
      case BTA_OP_FMT_VCARD21:
      case BTA_OP_FMT_VCARD30: p_type = "text/x-vcard"; break;
      case BTA_OP_FMT_VCAL:
      case BTA_OP_FMT_ICAL: p_type = "text/x-vcalendar"; break;
      case BTA_OP_FMT_VNOTE: p_type = "text/x-vnote"; break;
      case BTA_OP_FMT_VMSG: p_type = "text/x-vmessage"; break;
      default: break;
    }
    if (ok && p_type) ok = OBX_AddTypeHdr(c.p_pkt, p_type);
    if (!ok) {
      bta_op_free_pkt(&c.p_pkt);
      c.status = BTA_OPC_FAIL;
      run(BTA_OPC_API_CLOSE_EVT);
      return;
    }
    obx_pkt* p = c.p_pkt;
    // The control block lets go of the packet before the request is made, so that no later cleanup
    // through p_pkt frees a packet already handed to OBEX.
    c.p_pkt = nullptr;
    c.req_pending = TRUE;
    OBX_PutReq(c.obx_hdl, false, p);
    return;
  }
  // body_room receives the space available for the body. It limits the read below and is checked
  // again in a_ci_read against the count the read reports.
  c.p_body = OBX_AddBodyStart(c.p_pkt, &c.body_room);
  if (c.p_body == nullptr) {
    bta_op_free_pkt(&c.p_pkt);
    c.status = BTA_OPC_FAIL;
    run(BTA_OPC_API_CLOSE_EVT);
    return;
  }
  // While this flag is set a_close holds back the end of closing, because the call-out is still
  // writing into the packet that cleanup would free.
  c.cout_active = TRUE;
  bta_fs_co_read(c.fd, c.p_body, c.body_room, BTA_OPC_CI_READ_EVT, 0, c.app_id);
}

// Sends one GET request. The first of a pull switches the operation to PULL, drops its to_do bit
// and asks by type alone, without a name, for the peer's default card. Follow-up requests carry no
// such header and just fetch the next part.
void send_get_req() {
  tBTA_OPC_CB& c = cb();
  obx_pkt* p = OBX_HdrInit(c.obx_hdl, c.peer_mtu);
  if (p == nullptr) {
    run_cmpl(BTA_OP_RSP_INTRNL_ERR);
    return;
  }
  if (c.first_get_pkt && c.operation != BTA_OPC_OP_PULL) {
    c.operation = BTA_OPC_OP_PULL;
    c.to_do &= static_cast<uint8_t>(~BTA_OPC_TODO_PULL);
    OBX_AddTypeHdr(p, BTA_OPC_VCARD_TYPE);
  }
  c.req_pending = TRUE;
  OBX_GetReq(c.obx_hdl, true, p);
}

// Clears the to_do bit as the push begins, so that what remains in to_do is work still ahead; in
// an exchange that is the pull. The result of the open arrives in a_ci_open.
void start_push() {
  tBTA_OPC_CB& c = cb();
  c.to_do &= static_cast<uint8_t>(~BTA_OPC_TODO_PUSH);
  c.operation = BTA_OPC_OP_PUSH;
  c.cout_active = TRUE;
  bta_fs_co_open(c.p_name, BTA_FS_O_RDONLY, 0, BTA_OPC_CI_OPEN_EVT, c.app_id);
}

// Writes the body of the kept GET response to the file, or asks for more.
void cont_get_rsp() {
  tBTA_OPC_CB& c = cb();
  const uint8_t* p_body = nullptr;
  uint16_t len = 0;
  bool end = false;
  // When the response has a body header, its end mark replaces the value of final that
  // a_obx_get_rsp took from the response code.
  if (c.p_pkt != nullptr && OBX_ReadBodyHdr(c.p_pkt, &p_body, &len, &end) > 0) c.final = end ? TRUE : FALSE;
  if (len > 0 && p_body != nullptr) {
    // The packet is not freed here because p_body points into it; a_ci_write frees it once the
    // write is done. The length is kept for the progress report made there.
    c.bytes = len;
    c.cout_active = TRUE;
    bta_fs_co_write(c.fd, p_body, len, BTA_OPC_CI_WRITE_EVT, 0, c.app_id);
    return;
  }
  // Reached with an empty or absent body: there is nothing to write, so the pull either completes
  // or asks for the next part at once.
  if (c.final) {
    bta_op_free_pkt(&c.p_pkt);
    run_cmpl(OBX_RSP_OK);
  } else {
    bta_op_free_pkt(&c.p_pkt);
    send_get_req();
  }
}

// Handles the first response of a pull: takes over name and size, picks a file name in the receive
// folder and opens the file. The packet stays in p_pkt during the open, since its body is only
// written afterwards, when a_ci_open calls cont_get_rsp.
void proc_get_rsp(uint8_t rsp) {
  tBTA_OPC_CB& c = cb();
  c.first_get_pkt = FALSE;
  if (rsp != OBX_RSP_OK && rsp != OBX_RSP_CONTINUE) {
    bta_op_free_pkt(&c.p_pkt);
    run_cmpl(rsp);
    return;
  }
  char name[BTA_OP_NAME_MAX + 1] = {};
  OBX_ReadUtf8NameHdr(c.p_pkt, name, sizeof(name));
  // Only the last component of the peer's name, and never "." or "..": the
  // card lands in the receive folder and nowhere else.
  const char* p_safe = bta_op_safe_name(name);
  if (p_safe == nullptr) p_safe = BTA_OPC_DEF_RCV_NAME;
  std::snprintf(c.p_name, BTA_OP_NAME_MAX + 1, "%s", p_safe);
  if (!OBX_ReadLengthHdr(c.p_pkt, &c.obj_size)) c.obj_size = 0xFFFFFFFFu;
  char path[BTA_OP_PATH_MAX + 1];
  if (std::snprintf(path, sizeof(path), "%s%c%s", c.p_rcv_path, p_bta_fs_cfg->path_separator, c.p_name) >=
      static_cast<int>(sizeof(path))) {
    bta_op_free_pkt(&c.p_pkt);
    run_cmpl(BTA_OP_RSP_INTRNL_ERR);
    return;
  }
  // A name the folder holds already gets a fresh one beside it; the open
  // never replaces a file nor follows a link placed there.
  if (bta_op_fresh_name(path, sizeof(path), c.app_id)) {
    // The stored name has to follow the renamed path: close_file rebuilds the path from it to
    // delete a partial file, and the completion report passes it to the user.
    const char* p_leaf = std::strrchr(path, p_bta_fs_cfg->path_separator);
    std::snprintf(c.p_name, BTA_OP_NAME_MAX + 1, "%.*s", static_cast<int>(BTA_OP_NAME_MAX),
                  p_leaf != nullptr ? p_leaf + 1 : path);
  }
  c.cout_active = TRUE;
  bta_fs_co_open(path, BTA_FS_O_CREAT | BTA_FS_O_EXCL | BTA_FS_O_RDWR, c.obj_size, BTA_OPC_CI_OPEN_EVT, c.app_id);
}

// Search callback. Takes the first object-push record that lists an RFCOMM channel and posts the
// result as a message. Channel and version are copied into the message, so its handler does not
// need the discovery database.
void sdp_cback(uint16_t status) {
  tBTA_OPC_CB& c = cb();
  if (bta_opc_orphan_db != nullptr) {
    // The search of a client that was enabled again meanwhile.
    GKI_freebuf(bta_opc_orphan_db);
    bta_opc_orphan_db = nullptr;
    if (!c.sdp_pending) return;
  }
  auto* p_db = static_cast<sdp_discovery_db*>(c.p_db);
  uint8_t scn = 0;
  uint16_t version = BTA_OPC_DEF_VERSION;
  bool found = false;
  if (p_db != nullptr && (status == 0 || status == 0xFFF4)) {
    for (sdp_disc_rec* p_rec = SDP_FindServiceInDb(p_db, UUID_SERVCLASS_OBEX_OBJECT_PUSH, nullptr); p_rec;
         p_rec = SDP_FindServiceInDb(p_db, UUID_SERVCLASS_OBEX_OBJECT_PUSH, p_rec)) {
      // Reset for each record, so that a version read from a record without an RFCOMM channel does
      // not carry over to the next one.
      version = BTA_OPC_DEF_VERSION;
      SDP_FindProfileVersionInRec(p_db, p_rec, UUID_SERVCLASS_OBEX_OBJECT_PUSH, &version);
      sdp_protocol_elem pe{};
      if (SDP_FindProtocolListElemInRec(p_db, p_rec, UUID_PROTOCOL_RFCOMM, &pe) && pe.num_params > 0) {
        scn = static_cast<uint8_t>(pe.params[0]);
        found = true;
        break;
      }
    }
  }
  if (found) {
    auto* p = static_cast<tBTA_OPC_SDP_OK*>(GKI_getbuf(sizeof(tBTA_OPC_SDP_OK)));
    if (p == nullptr) return;
    std::memset(p, 0, sizeof(*p));
    p->hdr.event = BTA_OPC_SDP_OK_EVT;
    p->scn = scn;
    p->version = version;
    bta_sys_sendmsg(p);
  } else {
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
    if (p == nullptr) return;
    std::memset(p, 0, sizeof(*p));
    p->event = BTA_OPC_SDP_FAIL_EVT;
    bta_sys_sendmsg(p);
  }
}

// Turns OBEX events into events of this module and posts them. A packet travels with its message,
// so the action that receives it has to free it or take it over. A connect response other than OK
// is not mapped to the connection event and therefore does not open the client.
void obx_cback(obx_handle handle, obx_api_evt event, uint8_t rsp_code, obx_evt_param param, obx_pkt* p_pkt) {
  uint16_t evt = 0;
  switch (event) {
    case OBX_CONNECT_RSP_EVT:
      if (rsp_code == OBX_RSP_OK) {
        evt = BTA_OPC_OBX_CONN_RSP_EVT;
      } else {
        APPL_TRACE_WARNING("OPC_CBACK: Bad connect response 0x%02x", rsp_code);
      }
      break;
    case OBX_PUT_RSP_EVT: evt = BTA_OPC_OBX_PUT_RSP_EVT; break;
    case OBX_GET_RSP_EVT: evt = BTA_OPC_OBX_GET_RSP_EVT; break;
    case OBX_CLOSE_IND_EVT: evt = BTA_OPC_OBX_CLOSE_EVT; break;
    case OBX_PASSWORD_EVT: evt = BTA_OPC_OBX_PASSWORD_EVT; break;
    default: break;
  }
  obx_post_evt_msg<tBTA_OP_OBX_EVT>(bta_sys_sendmsg, evt, handle, event, rsp_code, param, p_pkt);
}

// Replaces the name buffer with a zeroed one. For a pull and an exchange the receive path lives in
// the second part of the same buffer, so p_rcv_path must be set anew after this call and becomes
// invalid whenever p_name is freed.
bool alloc_name(uint32_t size) {
  tBTA_OPC_CB& c = cb();
  if (c.p_name != nullptr) GKI_freebuf(c.p_name);
  c.p_name = static_cast<char*>(GKI_getbuf(size));
  if (c.p_name == nullptr) return false;
  std::memset(c.p_name, 0, size);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- actions
void a_enable(tBTA_OPC_DATA* p) {
  tBTA_OPC_CB& c = cb();
  c.p_cback = p->api_enable.p_cback;
  c.sec_mask = p->api_enable.sec_mask;
  c.single_op = p->api_enable.single_op;
  c.srm = p->api_enable.srm;
  c.app_id = p->api_enable.app_id;
  // Zero would count as an open file, since close_file tests for a negative descriptor.
  c.fd = BTA_FS_INVALID_FD;
  bta_opc_report(BTA_OPC_ENABLE_EVT, nullptr);
}


void a_init_push(tBTA_OPC_DATA* p) {
  tBTA_OPC_CB& c = cb();
  c.exch_status = 0;
  // Failure is the preset result: if the connection closes before the operation completes,
  // a_close_complete reports this value.
  c.status = BTA_OPC_FAIL;
  if (!alloc_name(BTA_OP_PATH_MAX + 1u)) {
    c.operation = BTA_OPC_OP_PUSH;  // the failed object is reported as what was asked
    run(BTA_OPC_OBX_CMPL_EVT);
    return;
  }
  std::snprintf(c.p_name, BTA_OP_PATH_MAX + 1u, "%s", p->api_push.path);
  // A push has no receive folder; the null also keeps close_file from building a path to delete.
  c.p_rcv_path = nullptr;
  c.to_do = BTA_OPC_TODO_PUSH;
  c.format = p->api_push.format;
}

void a_init_pull(tBTA_OPC_DATA* p) {
  tBTA_OPC_CB& c = cb();
  c.exch_status = 0;
  c.status = BTA_OPC_FAIL;
  // Room for two strings, each with its terminator: the name, filled in when the peer answers, and
  // behind it the receive folder.
  if (!alloc_name(BTA_OP_NAME_MAX + BTA_OP_PATH_MAX + 2u)) {
    c.operation = BTA_OPC_OP_PULL;  // the failed object is reported as what was asked
    run(BTA_OPC_OBX_CMPL_EVT);
    return;
  }
  c.p_rcv_path = c.p_name + BTA_OP_NAME_MAX + 1;
  std::snprintf(c.p_rcv_path, BTA_OP_PATH_MAX + 1u, "%s", p->api_pull.rcv_path);
  c.first_get_pkt = TRUE;
  c.to_do = BTA_OPC_TODO_PULL;
}

void a_init_exch(tBTA_OPC_DATA* p) {
  tBTA_OPC_CB& c = cb();
  c.exch_status = 0;
  c.status = BTA_OPC_FAIL;
  // The first half holds the path to send and is later overwritten by the received card's name;
  // the second half holds the receive folder.
  if (!alloc_name(2u * (BTA_OP_PATH_MAX + 1u))) {
    c.operation = BTA_OPC_OP_PUSH;  // the failed object is reported as what was asked
    run(BTA_OPC_OBX_CMPL_EVT);
    return;
  }
  std::snprintf(c.p_name, BTA_OP_PATH_MAX + 1u, "%s", p->api_exch.send_path);
  c.p_rcv_path = c.p_name + BTA_OP_PATH_MAX + 1;
  std::snprintf(c.p_rcv_path, BTA_OP_PATH_MAX + 1u, "%s", p->api_exch.rcv_path);
  c.to_do = BTA_OPC_TODO_PUSH | BTA_OPC_TODO_PULL;
  c.first_get_pkt = TRUE;
}

void a_init_conn(tBTA_OPC_DATA*) { cb().to_do = BTA_OPC_TODO_CONN; }

// Copies the peer's address and starts the service search. The answer comes through sdp_cback,
// while a search that cannot be started is reported by running the failure event directly.
void a_find_service(tBTA_OPC_DATA* p) {
  tBTA_OPC_CB& c = cb();
  // The init actions set to_do only after getting their buffer, so zero means the request has
  // already failed and there is nothing to connect for.
  if (c.to_do == 0) return;
  const uint8_t* p_addr = nullptr;
  switch (p->hdr.event) {
    case BTA_OPC_API_PUSH_EVT: p_addr = p->api_push.bd_addr; break;
    case BTA_OPC_API_PULL_EVT: p_addr = p->api_pull.bd_addr; break;
    case BTA_OPC_API_EXCH_EVT: p_addr = p->api_exch.bd_addr; break;
    default: p_addr = p->int_conn.bd_addr; break;
  }
  bdcpy(c.bd_addr, p_addr);
  c.p_db = GKI_getbuf(BTA_OPC_DISC_SIZE);
  if (c.p_db == nullptr) {
    run(BTA_OPC_OBX_CMPL_EVT);
    return;
  }
  // Set before the request so that a_stop_client and bta_opc_stop_running know the database is in
  // use by a search.
  c.sdp_pending = TRUE;
  bt_uuid_rec uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = UUID_SERVCLASS_OBEX_OBJECT_PUSH;
  static constexpr uint16_t kAttrs[] = {0x0001, 0x0004, 0x0009, 0x0200};
  auto* p_db = static_cast<sdp_discovery_db*>(c.p_db);
  // The literal 4 is the number of entries in kAttrs and has to change with it.
  if (!SDP_InitDiscoveryDb(p_db, BTA_OPC_DISC_SIZE, 1, &uuid, 4, kAttrs) ||
      !SDP_ServiceSearchAttributeRequest(c.bd_addr, p_db, sdp_cback)) {
    run(BTA_OPC_SDP_FAIL_EVT);
  }
}

void a_free_db(tBTA_OPC_DATA*) {
  tBTA_OPC_CB& c = cb();
  if (c.p_db != nullptr) GKI_freebuf(c.p_db);
  c.p_db = nullptr;
  c.sdp_pending = FALSE;
}

// Opens the OBEX connection on the channel the search found. The security level is registered
// first because it applies to that channel, which is not known earlier.
void a_start_client(tBTA_OPC_DATA* p) {
  tBTA_OPC_CB& c = cb();
  obx_pkt* p_pkt = OBX_HdrInit(0, BTA_OP_PKT_SIZE);
  if (p_pkt == nullptr) {
    run(BTA_OPC_CLOSE_CMPL_EVT);
    return;
  }
  BTM_SetSecurityLevel(TRUE, "BTA_OPC", BTA_OPC_SERVICE_ID, c.sec_mask, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM,
                       p->sdp_ok.scn);
  if (OBX_ConnectReq(c.bd_addr, p->sdp_ok.scn, BTA_OP_PKT_SIZE, obx_cback, &c.obx_hdl, p_pkt) != OBX_SUCCESS) {
    // Zero is how a_stop_client, a_abort and bta_opc_stop_running recognise that there is no
    // connection to abort or disconnect.
    c.obx_hdl = 0;
    run(BTA_OPC_CLOSE_CMPL_EVT);
  }
}

void a_ignore_obx(tBTA_OPC_DATA* p) {
  if (p == nullptr) return;
  // The range test relies on the OBEX response events being numbered consecutively from the
  // connect to the GET response; a new event placed between them would be treated as carrying a
  // packet too.
  if (p->hdr.event >= BTA_OPC_OBX_CONN_RSP_EVT && p->hdr.event <= BTA_OPC_OBX_GET_RSP_EVT) bta_op_free_pkt(&p->obx_evt.p_pkt);
}

// Keeps the peer's packet size for later GET requests and starts the waiting work. An exchange has
// both the push and the pull bit set, so the push goes first and a_obx_put_rsp starts the pull. A
// plain connect just stays open.
void a_obx_conn_rsp(tBTA_OPC_DATA* p) {
  tBTA_OPC_CB& c = cb();
  c.peer_mtu = p->obx_evt.param.conn.mtu;
  bta_op_free_pkt(&p->obx_evt.p_pkt);
  bta_sys_conn_open(BTA_ID_OPC, c.app_id, c.bd_addr);
  bta_opc_report(BTA_OPC_OPEN_EVT, nullptr);
  if (c.to_do & BTA_OPC_TODO_CONN) {
    c.to_do = 0;
  } else if (c.to_do & BTA_OPC_TODO_PUSH) {
    start_push();
  } else {
    send_get_req();
  }
}

void a_do_push(tBTA_OPC_DATA*) {
  // The bit is missing when the init action ran out of memory, and then nothing is started.
  if (cb().to_do & BTA_OPC_TODO_PUSH) start_push();
}
void a_do_pull(tBTA_OPC_DATA*) {
  if (cb().to_do & BTA_OPC_TODO_PULL) send_get_req();
}

// Continues after the open. A push sends its header packet with the file size just learned; a pull
// writes the body of the first response, which has been waiting in p_pkt. A failed open closes the
// connection, with refused access reported as no permission and other errors as not found.
void a_ci_open(tBTA_OPC_DATA* p) {
  tBTA_OPC_CB& c = cb();
  c.cout_active = FALSE;
  if (p->open_evt.status != BTA_FS_CO_OK) {
    const uint8_t rsp = p->open_evt.status == BTA_FS_CO_EACCES ? OBX_RSP_UNAUTHORIZED : OBX_RSP_NOT_FOUND;
    c.status = bta_opc_convert_obx_to_opc_status(rsp);
    if (c.operation == BTA_OPC_OP_PULL) bta_op_free_pkt(&c.p_pkt);
    run(BTA_OPC_API_CLOSE_EVT);
    return;
  }
  c.fd = p->open_evt.fd;
  if (c.operation == BTA_OPC_OP_PUSH) {
    c.obj_size = p->open_evt.file_size;
    send_put_req(true);
  } else {
    c.bytes = 0;
    cont_get_rsp();
  }
}

// Finishes the body packet begun in send_put_req and sends it. A result that arrives after the
// push has ended or its packet is gone is ignored.
void a_ci_read(tBTA_OPC_DATA* p) {
  tBTA_OPC_CB& c = cb();
  c.cout_active = FALSE;
  if (c.operation != BTA_OPC_OP_PUSH || c.p_pkt == nullptr) return;
  const uint16_t status = p->read_evt.status;
  if (status != BTA_FS_CO_OK && status != BTA_FS_CO_EOF) {
    c.status = bta_opc_convert_obx_to_opc_status(BTA_OP_RSP_LOCAL_FAIL);
    bta_op_free_pkt(&c.p_pkt);
    run(BTA_OPC_API_CLOSE_EVT);
    return;
  }
  const uint16_t n = p->read_evt.num_read > c.body_room ? c.body_room : p->read_evt.num_read;
  // End of file may come together with data: a last read of 200 bytes with EOF sends those 200
  // bytes as the end of the body and makes this the final PUT.
  const bool end = status == BTA_FS_CO_EOF;
  OBX_AddBodyEnd(c.p_pkt, c.p_body, n, end);
  obx_pkt* pkt = c.p_pkt;
  c.p_pkt = nullptr;
  c.req_pending = TRUE;
  OBX_PutReq(c.obx_hdl, end, pkt);
  tBTA_OPC d;
  // The byte count is that of this packet, not a running total.
  d.prog = {c.obj_size, n, BTA_OP_OPER_PROGRESS_PUSH};
  bta_opc_report(BTA_OPC_PROGRESS_EVT, &d);
}

// Drives the push: each CONTINUE triggers the next read and packet, other codes end it. In an
// exchange the push is reported here and the pull follows even when the peer refused the card.
void a_obx_put_rsp(tBTA_OPC_DATA* p) {
  tBTA_OPC_CB& c = cb();
  c.req_pending = FALSE;
  const uint8_t rsp = p->obx_evt.rsp_code;
  bta_op_free_pkt(&p->obx_evt.p_pkt);
  if (c.operation != BTA_OPC_OP_PUSH) return;
  c.last_rsp = rsp;
  if (rsp == OBX_RSP_CONTINUE) {
    send_put_req(false);
    return;
  }
  if (c.to_do & BTA_OPC_TODO_PULL) {
    // The control block has one descriptor, so the source file must be closed before the pull
    // opens its own.
    close_file(false);
    uint8_t st;
    if (rsp == OBX_RSP_OK) {
      st = c.exch_status ? c.exch_status : BTA_OPC_OK;
    } else {
      // Remembered so that a_trans_cmpl reports the exchange as failed even if the pull then
      // succeeds.
      c.exch_status = BTA_OPC_FAIL;
      st = BTA_OPC_FAIL;
    }
    tBTA_OPC d;
    d.object = {c.p_name, st};
    bta_opc_report(BTA_OPC_PUSHED_EVT, &d);
    // With PUSH left in place, a GET request that cannot be allocated would complete as a second
    // pushed event; NONE makes it a pulled event.
    c.operation = BTA_OPC_OP_NONE;
    send_get_req();
    return;
  }
  run_cmpl(rsp);
}

void a_obx_get_rsp(tBTA_OPC_DATA* p) {
  tBTA_OPC_CB& c = cb();
  const uint8_t rsp = p->obx_evt.rsp_code;
  c.final = rsp == OBX_RSP_OK ? TRUE : FALSE;
  c.req_pending = FALSE;
  c.last_rsp = rsp;
  if (c.operation != BTA_OPC_OP_PULL) {
    bta_op_free_pkt(&p->obx_evt.p_pkt);
    return;
  }
  bta_op_free_pkt(&c.p_pkt);
  // Takes over the packet and clears the pointer in the message, leaving one owner. It must
  // outlive this action because file calls read from it later.
  c.p_pkt = p->obx_evt.p_pkt;
  p->obx_evt.p_pkt = nullptr;
  if (c.first_get_pkt) {
    proc_get_rsp(rsp);
  } else if (rsp == OBX_RSP_OK || rsp == OBX_RSP_CONTINUE) {
    cont_get_rsp();
  } else {
    bta_op_free_pkt(&c.p_pkt);
    run_cmpl(rsp);
  }
}

// The body is on file now, so the packet can go. The pull then completes if this was the last
// part, or requests the next one.
void a_ci_write(tBTA_OPC_DATA* p) {
  tBTA_OPC_CB& c = cb();
  c.cout_active = FALSE;
  if (c.operation != BTA_OPC_OP_PULL) return;
  bta_op_free_pkt(&c.p_pkt);
  if (p->write_evt.status != BTA_FS_CO_OK) {
    run_cmpl(BTA_OP_RSP_LOCAL_FAIL);
    return;
  }
  tBTA_OPC d;
  d.prog = {c.obj_size, c.bytes, BTA_OP_OPER_PROGRESS_PULL};
  bta_opc_report(BTA_OPC_PROGRESS_EVT, &d);
  if (c.final)
    run_cmpl(OBX_RSP_OK);
  else
    send_get_req();
}

// Ends an operation. The order matters: the report points at p_name, and close_file needs p_name
// and p_rcv_path to delete a partial file, so the buffer is freed last.
void a_trans_cmpl(tBTA_OPC_DATA* p) {
  tBTA_OPC_CB& c = cb();
  c.status = p ? bta_opc_convert_obx_to_opc_status(p->cmpl.rsp_code) : BTA_OPC_FAIL;
  if (c.exch_status) c.status = c.exch_status;
  tBTA_OPC d;
  d.object = {c.p_name, c.status};
  bta_opc_report(c.operation == BTA_OPC_OP_PUSH ? BTA_OPC_PUSHED_EVT : BTA_OPC_PULLED_EVT, &d);
  close_file(c.status != BTA_OPC_OK);
  if (c.p_name) GKI_freebuf(c.p_name);
  c.p_name = nullptr;
  c.p_rcv_path = nullptr;
  c.operation = BTA_OPC_OP_NONE;
}

void a_chk_close(tBTA_OPC_DATA*) {
  if (cb().single_op) run(BTA_OPC_API_CLOSE_EVT);
}

void a_close(tBTA_OPC_DATA*) {
  // A file call-out still running may be using the packet or about to deliver a descriptor, so
  // closing waits for its call-in.
  if (!cb().cout_active) run(BTA_OPC_CLOSE_CMPL_EVT);
}

void a_stop_client(tBTA_OPC_DATA*) {
  tBTA_OPC_CB& c = cb();
  // A search in progress still uses p_db, and its callback will post a result; until then nothing
  // is torn down.
  if (c.sdp_pending) return;
  if (c.obx_hdl == 0) {
    // No OBEX connection exists whose close would end the CLOSING state
    // (a request that failed before its search started): close at once.
    a_close(nullptr);
    return;
  }
  OBX_DisconnectReq(c.obx_hdl, nullptr);
}

// Returns the client to idle and releases what an operation holds, but keeps the registration made
// in a_enable as well as the peer address and status. Repeated calls do no harm, since freed
// pointers are set to null.
void a_initialize(tBTA_OPC_DATA*) {
  tBTA_OPC_CB& c = cb();
  bta_op_free_pkt(&c.p_pkt);
  close_file(c.operation == BTA_OPC_OP_PULL);
  if (c.p_name) GKI_freebuf(c.p_name);
  c.p_name = nullptr;
  if (c.p_db) GKI_freebuf(c.p_db);
  c.p_db = nullptr;
  c.operation = BTA_OPC_OP_NONE;
  c.req_pending = FALSE;
  c.sdp_pending = FALSE;
  c.to_do = 0;
  c.p_rcv_path = nullptr;
  c.first_get_pkt = FALSE;
  c.obx_hdl = 0;
  if (c.disable_pending) {
    c.disable_pending = FALSE;
    run(BTA_OPC_DISABLE_CMPL_EVT);
  }
}

void a_close_complete(tBTA_OPC_DATA* p) {
  tBTA_OPC_CB& c = cb();
  // A file opened by a call-in that arrives while closing is closed too.
  if (p != nullptr && p->hdr.event == BTA_OPC_CI_OPEN_EVT && p->open_evt.status == BTA_FS_CO_OK &&
      p->open_evt.fd >= 0 && c.fd < 0)
    c.fd = p->open_evt.fd;
  // Adopting the late descriptor above lets a_initialize close it, and in a pull also delete the
  // file that the open created.
  c.cout_active = FALSE;
  const uint8_t status = c.status;
  BD_ADDR addr;
  bdcpy(addr, c.bd_addr);
  const bool was_disable = c.disable_pending;
  // Cleared before a_initialize, which would otherwise run the disable completion itself, ahead of
  // the close report. The saved copy runs it at the end instead.
  c.disable_pending = FALSE;
  a_initialize(nullptr);
  bta_sys_conn_close(BTA_ID_OPC, c.app_id, addr);
  tBTA_OPC d;
  d.status = status;
  bta_opc_report(BTA_OPC_CLOSE_EVT, &d);
  if (was_disable) run(BTA_OPC_DISABLE_CMPL_EVT);
}

void a_set_disable(tBTA_OPC_DATA*) { cb().disable_pending = TRUE; }

// The user of an operation left: the peer is told the object ends here
// (OBEX ABORT; the DISCONNECT that follows closes the connection), so it
// stops taking bytes nobody waits for and drops what it got.
void a_abort(tBTA_OPC_DATA*) {
  tBTA_OPC_CB& c = cb();
  if (c.operation == BTA_OPC_OP_NONE || c.obx_hdl == 0) return;
  APPL_TRACE_EVENT("OPC: operation %d aborted, its user left", c.operation);
  OBX_AbortReq(c.obx_hdl, nullptr);
}

// Tears the client down at once, without passing through the closing states or reporting to the
// user. The disconnect and the connection report need the handle and address, so they come before
// the control block is wiped.
void bta_opc_stop_running() {
  tBTA_OPC_CB& c = cb();
  bta_op_free_pkt(&c.p_pkt);
  close_file(c.operation == BTA_OPC_OP_PULL);
  if (c.p_name) GKI_freebuf(c.p_name);
  c.p_name = nullptr;
  if (c.p_db != nullptr) {
    if (c.sdp_pending) {
      // The search still writes into its database: it is freed when the
      // search reports.
      bta_opc_orphan_db = c.p_db;
      SDP_CancelServiceSearch(static_cast<sdp_discovery_db*>(c.p_db));
    } else {
      GKI_freebuf(c.p_db);
    }
  }
  c.p_db = nullptr;
  if (c.obx_hdl != 0) OBX_DisconnectReq(c.obx_hdl, nullptr);
  if (c.state == BTA_OPC_CONN_ST || c.state == BTA_OPC_CLOSING_ST) bta_sys_conn_close(BTA_ID_OPC, c.app_id, c.bd_addr);
  // This also clears sdp_pending, by which sdp_cback sees that a cancelled search has no client
  // and only frees its database.
  std::memset(&c, 0, sizeof(c));
  c.fd = BTA_FS_INVALID_FD;
  c.state = BTA_OPC_DISABLED_ST;
}

// CONTINUE counts as success because it is the normal answer in the middle of a transfer. Codes
// without a case of their own become the general failure.
uint8_t bta_opc_convert_obx_to_opc_status(uint8_t obx_rsp) {
  switch (obx_rsp) {
    case OBX_RSP_OK:
    case OBX_RSP_CONTINUE: return BTA_OPC_OK;
    case OBX_RSP_UNAUTHORIZED: return BTA_OPC_NO_PERMISSION;
    case OBX_RSP_FORBIDDEN: return BTA_OPC_RSP_FORBIDDEN;
    case OBX_RSP_NOT_FOUND: return BTA_OPC_NOT_FOUND;
    case BTA_OP_RSP_NOT_ACCEPTABLE: return BTA_OPC_RSP_NOT_ACCEPTABLE;
    case OBX_RSP_SERVICE_UNAVL: return BTA_OPC_SRV_UNAVAIL;
    default: return BTA_OPC_FAIL;
  }
}

// Returns a pointer into p_name, not a copy, or null when no usable name is left. Both slash kinds
// separate, whatever the local separator is: "../x\card.vcf" gives "card.vcf" and "dir/" gives
// null. A control character in a folder part also rejects the whole name.
const char* bta_op_safe_name(const char* p_name) {
  if (p_name == nullptr) return nullptr;
  const char* p = p_name;
  for (const char* q = p_name; *q; ++q) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative and be rejected as
    // control characters.
    const unsigned char ch = static_cast<unsigned char>(*q);
    // A control character (a line break, an escape) is never part of a name
    // that is stored, asked about or logged.
    if (ch < 0x20 || ch == 0x7F) return nullptr;
    if (*q == '/' || *q == '\\') p = q + 1;
  }
  if (*p == '\0' || std::strcmp(p, ".") == 0 || std::strcmp(p, "..") == 0) return nullptr;
  return p;
}

// Returns true when p_path can be used, either unchanged or rewritten with a numbered name, and
// false with p_path untouched when no candidate fits in cap or all 999 are taken. The check
// reserves nothing, so the caller still has to open with the exclusive flag.
bool bta_op_fresh_name(char* p_path, size_t cap, uint8_t app_id) {
  constexpr int kMaxSuffix = 999;
  BOOLEAN is_dir = FALSE;
  if (bta_fs_co_access(p_path, BTA_FS_ACC_EXIST, &is_dir, app_id) != BTA_FS_CO_OK) return true;
  const size_t len = std::strlen(p_path);
  const char* p_sep = std::strrchr(p_path, p_bta_fs_cfg->path_separator);
  // The dot is searched only behind the last separator, so "/my.dir/card" becomes "/my.dir/card-1"
  // and the folder name is not split.
  const size_t leaf = p_sep != nullptr ? static_cast<size_t>(p_sep - p_path) + 1 : 0;
  const char* p_dot = std::strrchr(p_path + leaf, '.');
  // A leading dot starts a name, not an extension.
  const size_t stem = p_dot != nullptr && p_dot > p_path + leaf ? static_cast<size_t>(p_dot - p_path) : len;
  char candidate[BTA_OP_PATH_MAX + BTA_OP_NAME_MAX + 2];
  for (int n = 1; n <= kMaxSuffix; ++n) {
    // For "/rx/card.vcf" the leaf starts at 4 and the stem ends at 8, giving "/rx/card-1.vcf". For
    // a leaf ".vcf" the stem is the whole path and the result ends in ".vcf-1".
    const int w = std::snprintf(candidate, sizeof(candidate), "%.*s-%d%s", static_cast<int>(stem), p_path, n,
                                p_path + stem);
    // Later numbers never give a shorter name, so the first one that does not fit ends the search.
    if (w < 0 || static_cast<size_t>(w) >= cap || static_cast<size_t>(w) >= sizeof(candidate)) return false;
    if (bta_fs_co_access(candidate, BTA_FS_ACC_EXIST, &is_dir, app_id) != BTA_FS_CO_OK) {
      std::memcpy(p_path, candidate, static_cast<size_t>(w) + 1);
      return true;
    }
  }
  APPL_TRACE_WARNING("OP: no free name beside [%s]", zml::LogText<BTA_OP_PATH_MAX + 1>(p_path).c_str());
  return false;
}

