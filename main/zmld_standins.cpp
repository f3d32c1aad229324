// Stand-ins for entry points that the transport calls in layers not built
// yet (controller sleep mode and baud change, L2CAP's reassembly checks).
// Each is weak: the layer's own definition replaces it when the layer joins
// the program. Until then the controller never sleeps, a baud change is
// refused, and every received ACL fragment is passed on as it is.
#include "kernel/bt_types.h"
#include "transport/hcilp.h"
#include "transport/hcisu_int.h"

#define ZMLD_STANDIN __attribute__((weak))

ZMLD_STANDIN BOOLEAN HCILP_Enable(hcilp_sleep_cfg*, tHCISU_CMPL_CBACK p_cback) {
  if (p_cback != nullptr) p_cback(1);
  return FALSE;
}
ZMLD_STANDIN BOOLEAN HCILP_Disable(tHCISU_CMPL_CBACK p_cback) {
  if (p_cback != nullptr) p_cback(0);
  return TRUE;
}
ZMLD_STANDIN BOOLEAN HCILP_WakeupBTDevice() { return TRUE; }
ZMLD_STANDIN void HCILP_IsTxDoneCplted(BOOLEAN) {}
ZMLD_STANDIN void HCILP_AllowBTDeviceSleep() {}
ZMLD_STANDIN void HCILP_AppSleeping() {}
ZMLD_STANDIN void HCILP_WakeupHost(BT_HDR*) {}
ZMLD_STANDIN void hcilp_do_allow_dev_sleep() {}
ZMLD_STANDIN BOOLEAN HCIUTIL_UpdateBaudRate(uint8_t, uint32_t, tHCISU_CMPL_CBACK p_cback) {
  if (p_cback != nullptr) p_cback(1);
  return FALSE;
}

ZMLD_STANDIN BT_HDR* l2cap_link_chk_pkt_start(BT_HDR* p_buf) { return p_buf; }
ZMLD_STANDIN bool l2cap_link_chk_pkt_end() { return true; }
