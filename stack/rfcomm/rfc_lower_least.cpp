// Weak stand-ins for the L2CAP and security calls RFCOMM makes, for a daemon
// built before those layers publish them: every request is refused, so no
// multiplexer ever opens. A strong definition elsewhere replaces each one.
#include "kernel/gki.h"
#include "stack/rfcomm/rfc_lower.h"

__attribute__((weak)) uint16_t L2CA_Register(uint16_t, const l2c_appl_callbacks*) { return 0; }
__attribute__((weak)) uint16_t L2CA_ConnectReq(uint16_t, const BD_ADDR) { return 0; }
__attribute__((weak)) bool L2CA_ConnectRsp(const BD_ADDR, uint8_t, uint16_t, uint16_t, uint16_t) { return false; }
__attribute__((weak)) bool L2CA_ConfigReq(uint16_t, l2c_cfg_info*) { return false; }
__attribute__((weak)) bool L2CA_ConfigRsp(uint16_t, l2c_cfg_info*) { return false; }
__attribute__((weak)) bool L2CA_DisconnectReq(uint16_t) { return false; }
__attribute__((weak)) bool L2CA_DisconnectRsp(uint16_t) { return false; }
__attribute__((weak)) uint8_t L2CA_DataWrite(uint16_t, BT_HDR* p_data) {
  GKI_freebuf(p_data);
  return 0;
}
__attribute__((weak)) uint8_t btm_sec_mx_access_request(const BD_ADDR, uint16_t, bool, uint32_t, uint32_t,
                                                        btm_sec_callback, void*) {
  return 10;
}
__attribute__((weak)) void btm_sec_abort_access_req(const BD_ADDR) {}
