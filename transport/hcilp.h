// Controller sleep mode and baud change: the entry points the HCI task and
// the H4 transport call, and the sleep-mode record their control messages
// carry.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

// Completion callback of the transport control messages (0 success, 1 failure).
using tHCISU_CMPL_CBACK = void (*)(int status);

// Sleep-mode record, one byte per field, in this order.
struct hcilp_sleep_cfg {
  uint8_t port;                  // serial port (filled in by the transport)
  uint8_t sleep_mode;            // 0: sleep disabled; 1, 2, 7 use BT_WAKE
  uint8_t host_idle_threshold;   // also the idle delay: threshold x 3 ticks
  uint8_t hc_idle_threshold;
  uint8_t bt_wake_polarity;
  uint8_t host_wake_polarity;
  uint8_t allow_host_sleep_during_sco;
  uint8_t combine_sleep_mode_and_lpm;
  uint8_t enable_uart_txd_tri_state;
  uint8_t extra[2];              // passed to the controller unchanged
};
static_assert(sizeof(hcilp_sleep_cfg) == 11, "sleep-mode record is 11 bytes");

inline constexpr uint16_t TLE_TYPE_HCILP_SLEEP = 74;

struct tBTM_VSC_CMPL;

void HCILP_Init(uint8_t port);
BOOLEAN HCILP_Enable(hcilp_sleep_cfg* p_cfg, tHCISU_CMPL_CBACK p_cback);
BOOLEAN HCILP_Disable(tHCISU_CMPL_CBACK p_cback);
BOOLEAN HCILP_WakeupBTDevice();
void HCILP_IsTxDoneCplted(BOOLEAN done);
void HCILP_AllowBTDeviceSleep();
void HCILP_AppSleeping();
void HCILP_WakeupHost(BT_HDR* p_msg);
void hcilp_do_allow_dev_sleep();
BOOLEAN HCILP_IsEnabled();
BOOLEAN HCILP_IsSleepState();
// Completion of the sleep-mode command (stack task).
void hcilp_vs_cback(tBTM_VSC_CMPL* p);

BOOLEAN HCIUTIL_UpdateBaudRate(uint8_t baud, uint32_t value, tHCISU_CMPL_CBACK p_cback);
// Completion of the baud-change command (stack task).
void hciutil_vs_baudrate_cback(tBTM_VSC_CMPL* p);
