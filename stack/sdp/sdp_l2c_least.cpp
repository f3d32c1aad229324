// Until L2CAP's upper API and the security manager's service records are
// in the tree, SDP's calls into them land here: nothing is registered, no
// channel opens, and a buffer handed over is freed. Weak, so that the real
// definitions (and test doubles) take their place.
#include "kernel/gki.h"
#include "stack/sdp/sdp_l2c_if.h"

__attribute__((weak)) uint16_t L2CA_Register(uint16_t, const l2c_appl_callbacks*) { return 0; }
__attribute__((weak)) uint16_t L2CA_ConnectReq(uint16_t, BD_ADDR) { return 0; }
__attribute__((weak)) BOOLEAN L2CA_ConnectRsp(BD_ADDR, uint8_t, uint16_t, uint16_t, uint16_t) { return FALSE; }
__attribute__((weak)) BOOLEAN L2CA_ConfigReq(uint16_t, l2c_cfg_info*) { return FALSE; }
__attribute__((weak)) BOOLEAN L2CA_ConfigRsp(uint16_t, l2c_cfg_info*) { return FALSE; }
__attribute__((weak)) BOOLEAN L2CA_DisconnectReq(uint16_t) { return FALSE; }
__attribute__((weak)) BOOLEAN L2CA_DisconnectRsp(uint16_t) { return FALSE; }
__attribute__((weak)) uint8_t L2CA_DataWrite(uint16_t, BT_HDR* p_data) {
  GKI_freebuf(p_data);
  return 0;
}
__attribute__((weak)) BOOLEAN BTM_SetSecurityLevel(BOOLEAN, const char*, uint8_t, uint16_t, uint16_t, uint32_t,
                                                   uint32_t) {
  return TRUE;
}
