// The device-manager adapter's security call-outs for test programs that link
// the application layer without the adapter: a handset with a display and
// yes/no keys, no out-of-band data, general bonding with protection against a
// man in the middle, no link-key upgrade.
#include "app/dm/bta_dm_int.h"

void bta_dm_co_io_req(const BD_ADDR, uint8_t* p_io_cap, uint8_t* p_oob_data, uint8_t* p_auth_req, BOOLEAN) {
  *p_io_cap = BTM_IO_CAP_IO;
  *p_oob_data = 0;
  *p_auth_req = BTM_AUTH_SPGB_YES;
}
void bta_dm_co_io_rsp(const BD_ADDR, uint8_t, uint8_t, uint8_t) {}
void bta_dm_co_lk_upgrade(const BD_ADDR, uint8_t* p_upgrade) { *p_upgrade = 0; }
