// Fuzz target of the object push server's receive path: any byte stream
// from a peer, cut into reads of sizes the data chooses, reaches the real
// OBEX server engine (over the unit tests' RFCOMM port double) and the real
// object push server module above it, whose access requests are granted
// and whose file call-outs answer at once through the real call-ins (writes
// are counted, reads give a small owner card). Names, types, lengths and
// bodies of any shape go through the module's name rule and its writes.
#include <cstdio>
#include <cstring>
#include <deque>

#include "app/fs/bta_fs_api.h"
#include "app/op/bta_op_api.h"
#include "app/op/bta_op_int.h"
#include "app/sys/bta_sys.h"
#include "app/sys/utl.h"
#include "app/dm/bta_dm_api.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_sec.h"
#include "stack/goep/goep_api.h"
#include "stack/obex/obx_int.h"
#include "stack/rfcomm/port_api.h"
#include "stack/sdp/sdp_api.h"
#include "tests/unit/obex/port_double.h"

using obx_test::g_ports;

namespace {

std::deque<BT_HDR*> g_mbox;
const tBTA_SYS_REG* g_ops_reg = nullptr;
const tBTA_SYS_REG* g_opc_reg = nullptr;
uint32_t g_written = 0;
int g_reads = 0;
constexpr char kOwner[] = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Owner\r\nEND:VCARD\r\n";

void Pump() {
  for (int guard = 0; !g_mbox.empty() && guard < 10000; ++guard) {
    BT_HDR* p = g_mbox.front();
    g_mbox.pop_front();
    const tBTA_SYS_REG* reg = (p->event >> 8) == BTA_ID_OPS ? g_ops_reg : (p->event >> 8) == BTA_ID_OPC ? g_opc_reg
                                                                                                       : nullptr;
    if (reg == nullptr || reg->evt_hdlr(p)) GKI_freebuf(p);
  }
}

void OpsCback(uint8_t event, tBTA_OPS* p) {
  if (event == BTA_OPS_ACCESS_EVT) {
    // Pushes land in the exchange folder under the name the module kept;
    // a pull gets the owner card.
    char path[300];
    std::snprintf(path, sizeof(path), "/mnt/sdcard/opp/%s",
                  p->access.oper == BTA_OP_OPER_PUSH && p->access.p_name ? p->access.p_name : "owner.vcf");
    BTA_OpsAccessRsp(p->access.oper, BTA_OP_ACCESS_ALLOW, path);
  }
}

struct PortMsg {
  obx_port_cb* p_pcb;
  uint32_t code;
};

void Deliver(uint16_t port, uint32_t code) {
  obx_port_cb* p = obx_port_handle_2cb(port);
  if (!p) return;
  PortMsg m{p, code};
  obx_sr_proc_evt(&m);
  Pump();
}

void FreeAll() {
  for (uint8_t i = 0; i < OBX_NUM_CLIENTS; ++i) {
    if (obx_cb.client[i].ll_cb.handle) obx_cl_free_cb(&obx_cb.client[i]);
  }
  for (uint8_t s = 0; s < OBX_NUM_SERVERS; ++s) {
    if (obx_cb.server[s].scn) obx_sr_free_cb(static_cast<obx_handle>(s + 1));
  }
}

}  // namespace

// ---------------------------------------------------------------- doubles below the module
void bta_sys_register(uint8_t id, const tBTA_SYS_REG* p_reg) {
  if (id == BTA_ID_OPS) g_ops_reg = p_reg;
  if (id == BTA_ID_OPC) g_opc_reg = p_reg;
}
void bta_sys_deregister(uint8_t) {}
void bta_sys_sendmsg(void* p) { g_mbox.push_back(static_cast<BT_HDR*>(p)); }
void bta_sys_conn_open(uint8_t, uint8_t, const BD_ADDR) {}
void bta_sys_conn_close(uint8_t, uint8_t, const BD_ADDR) {}
void bta_sys_idle(uint8_t, uint8_t, const BD_ADDR) {}
void bta_sys_busy(uint8_t, uint8_t, const BD_ADDR) {}
void bta_sys_add_uuid(uint16_t) {}
void bta_sys_remove_uuid(uint16_t) {}
BOOLEAN utl_set_device_class(tUTL_COD*, uint8_t) { return TRUE; }
uint8_t BTA_DmGetCachedRemoteName(const BD_ADDR, bt_dev_name p_name) {
  p_name[0] = 0;
  return 1;
}
uint8_t BTM_AllocateSCN() { return 3; }
BOOLEAN BTM_FreeSCN(uint8_t) { return TRUE; }
uint8_t BTM_SecClrService(uint8_t) { return 1; }
BOOLEAN BTM_SetSecurityLevel(BOOLEAN, const char*, uint8_t, uint16_t, uint16_t, uint32_t, uint32_t) { return TRUE; }
goep_status GOEP_Register(const char*, uint32_t* p_sdp_handle, uint8_t, uint8_t, const uint16_t*, uint16_t,
                          uint16_t) {
  *p_sdp_handle = 0x10001;
  return static_cast<goep_status>(0);
}
bool SDP_DeleteRecord(uint32_t) { return true; }
bool SDP_AddAttribute(uint32_t, uint16_t, uint8_t, uint32_t, const uint8_t*) { return true; }
bool SDP_InitDiscoveryDb(sdp_discovery_db*, uint32_t, uint16_t, const bt_uuid_rec*, uint16_t, const uint16_t*) {
  return false;
}
bool SDP_ServiceSearchAttributeRequest(const BD_ADDR, sdp_discovery_db*, sdp_disc_cmpl_cb) { return false; }
bool SDP_CancelServiceSearch(sdp_discovery_db*) { return true; }
sdp_disc_rec* SDP_FindServiceInDb(sdp_discovery_db*, uint16_t, sdp_disc_rec*) { return nullptr; }
bool SDP_FindProtocolListElemInRec(sdp_discovery_db*, sdp_disc_rec*, uint16_t, sdp_protocol_elem*) { return false; }
bool SDP_FindProfileVersionInRec(sdp_discovery_db*, sdp_disc_rec*, uint16_t, uint16_t*) { return false; }

// File call-outs: each answers at once through the real call-ins.
void bta_fs_co_open(const char*, int, uint32_t, uint16_t evt, uint8_t) {
  g_reads = 0;
  bta_fs_ci_open(5, BTA_FS_CO_OK, sizeof(kOwner) - 1, evt);
}
void bta_fs_co_read(int32_t fd, uint8_t* p_buf, uint16_t nbytes, uint16_t evt, uint8_t, uint8_t) {
  uint16_t n = 0;
  if (g_reads++ == 0) {
    n = static_cast<uint16_t>(nbytes < sizeof(kOwner) - 1 ? nbytes : sizeof(kOwner) - 1);
    std::memcpy(p_buf, kOwner, n);
  }
  bta_fs_ci_read(fd, n, n ? BTA_FS_CO_OK : BTA_FS_CO_EOF, evt);
}
void bta_fs_co_write(int32_t fd, const uint8_t* p_buf, uint16_t nbytes, uint16_t evt, uint8_t, uint8_t) {
  volatile uint8_t x = 0;
  for (uint16_t i = 0; i < nbytes; ++i) x = x ^ p_buf[i];
  g_written += nbytes;
  bta_fs_ci_write(fd, BTA_FS_CO_OK, evt);
}
tBTA_FS_CO_STATUS bta_fs_co_close(int32_t, uint8_t) { return BTA_FS_CO_OK; }
tBTA_FS_CO_STATUS bta_fs_co_unlink(const char*, uint8_t) { return BTA_FS_CO_OK; }
// No received name is taken yet: each object keeps the name it came with.
tBTA_FS_CO_STATUS bta_fs_co_access(const char*, int, BOOLEAN* p_is_dir, uint8_t) {
  if (p_is_dir != nullptr) *p_is_dir = FALSE;
  return BTA_FS_CO_FAIL;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  GKI_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_ports.Reset();
  OBX_Init();
  g_written = 0;
  BTA_OpsEnable(0, BTA_OP_ANY_MASK | 0x3F, "OBEX Object Push", OpsCback, 0, 1);
  Pump();
  const uint16_t port = g_ports.LastOpened();
  if (port != 0) {
    g_ports.ports[port].connected = true;
    Deliver(port, PORT_EV_CONNECTED);
    size_t i = 0;
    while (i < size && g_ports.ports[port].open) {
      const size_t n = 1 + data[i] % 64;
      ++i;
      const size_t take = n < size - i ? n : size - i;
      g_ports.ports[port].rx.insert(g_ports.ports[port].rx.end(), data + i, data + i + take);
      i += take;
      g_ports.ports[port].write_limit = (n & 1) ? 0xFFFFFFFF : 5 + n;
      Deliver(port, PORT_EV_RXCHAR | ((n % 5 == 0) ? (PORT_EV_FC | PORT_EV_FCS) : 0));
    }
  }
  bta_ops_internal_disable();
  Pump();
  FreeAll();
  while (!g_mbox.empty()) {
    GKI_freebuf(g_mbox.front());
    g_mbox.pop_front();
  }
  return 0;
}
