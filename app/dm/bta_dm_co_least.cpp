// Least form of the platform adaptation's device-management call-outs until
// the device-manager adapter answers them: a handset with a display and
// yes/no keys, no out-of-band data, general bonding with protection against
// a man in the middle, no link-key upgrades. Weak, so the adapter's own
// definitions win.
#include "app/dm/bta_dm_int.h"
#include "main/trace.h"

__attribute__((weak)) void bta_dm_co_io_req(const BD_ADDR, uint8_t* p_io_cap, uint8_t* p_oob_data,
                                            uint8_t* p_auth_req, BOOLEAN) {
  *p_io_cap = BTM_IO_CAP_IO;
  *p_oob_data = 0;
  *p_auth_req = BTM_AUTH_SPGB_YES;
}

__attribute__((weak)) void bta_dm_co_io_rsp(const BD_ADDR, uint8_t io_cap, uint8_t oob_data, uint8_t auth_req) {
  APPL_TRACE_EVENT("bta_dm_co_io_rsp io_cap:%d oob:%d auth_req:%d", io_cap, oob_data, auth_req);
}

__attribute__((weak)) void bta_dm_co_lk_upgrade(const BD_ADDR, uint8_t* p_upgrade) { *p_upgrade = 0; }
