// Baud change: asks the controller to switch its UART (vendor command
// 0xFC18) and, once it agreed, reopens the host's UART at the same rate.
#include "kernel/byte_stream.h"
#include "stack/btm/btm_dev.h"
#include "stack/btu/btu.h"
#include "stack/btu/btu_trace.h"
#include "transport/hcilp.h"
#include "transport/userial.h"

namespace {
constexpr uint16_t HCI_VSC_UPDATE_BAUD_RATE = 0xFC18;
constexpr uint8_t USERIAL_MAX_BAUD_IDX = 15;
}  // namespace

BOOLEAN HCIUTIL_UpdateBaudRate(uint8_t baud, uint32_t, tHCISU_CMPL_CBACK p_cback) {
  btu_cb.baud.baud = baud;
  if (baud > USERIAL_MAX_BAUD_IDX) return FALSE;
  // A rate the host's UART cannot reopen at is refused before the controller
  // is asked to switch: the controller would move away and the port stay
  // closed, with the change reported done.
  if (!USERIAL_BaudSupported(baud)) return FALSE;
  const uint32_t rate = USERIAL_GetLineSpeed(baud);
  btu_cb.baud.p_cback = p_cback;
  uint8_t params[6];
  zml::ByteWriter w(params, sizeof(params));
  w.u8(0);
  w.u8(0);
  w.le32(rate);
  return BTM_VendorSpecificCommand(HCI_VSC_UPDATE_BAUD_RATE, sizeof(params), params, hciutil_vs_baudrate_cback) !=
         BTM_NO_RESOURCES;
}

void hciutil_vs_baudrate_cback(tBTM_VSC_CMPL* p) {
  const uint8_t status = (p && p->p_param_buf && p->param_len > 0) ? p->p_param_buf[0] : 0xFF;
  tHCISU_CMPL_CBACK p_cback = btu_cb.baud.p_cback;
  if (status != 0) {
    if (p_cback) p_cback(1);
    return;
  }
  HCI_TRACE_DEBUG("hciutil_vs_baudrate_cback baudrate %d", btu_cb.baud.baud);
  tUSERIAL_IOCTL_DATA data{};
  data.baud = btu_cb.baud.baud;
  USERIAL_Ioctl(USERIAL_PORT_1, USERIAL_OP_BAUD_WR, &data);
  if (p_cback) p_cback(0);
}
