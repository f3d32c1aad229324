// The system manager's control block and state machine tables, for the
// system manager's own files and its tests.
#pragma once

#include <cstdint>

#include "app/sys/bta_sys.h"

// Hardware states.
inline constexpr uint8_t BTA_SYS_HW_OFF = 0;
inline constexpr uint8_t BTA_SYS_HW_STARTING = 1;
inline constexpr uint8_t BTA_SYS_HW_ON = 2;
inline constexpr uint8_t BTA_SYS_HW_STOPPING = 3;
inline constexpr uint8_t BTA_SYS_NUM_STATES = 4;

// Actions of the state machine (bta_sys_action), in index order.
inline constexpr uint8_t BTA_SYS_HW_API_ENABLE = 0;
inline constexpr uint8_t BTA_SYS_HW_EVT_ENABLED = 1;
inline constexpr uint8_t BTA_SYS_HW_EVT_STACK_ENABLED = 2;
inline constexpr uint8_t BTA_SYS_HW_API_DISABLE = 3;
inline constexpr uint8_t BTA_SYS_HW_EVT_DISABLED = 4;
inline constexpr uint8_t BTA_SYS_HW_ERROR = 5;
inline constexpr uint8_t BTA_SYS_NUM_ACTIONS = 6;
inline constexpr uint8_t BTA_SYS_IGNORE = BTA_SYS_NUM_ACTIONS;  // no action

// A row: first action, second action, next state.
inline constexpr int BTA_SYS_ACTION_COL = 0;
inline constexpr int BTA_SYS_NEXT_STATE = 2;
inline constexpr int BTA_SYS_NUM_COLS = 3;
using tBTA_SYS_ST_TBL = uint8_t[BTA_SYS_MAX_EVT][BTA_SYS_NUM_COLS];
extern const tBTA_SYS_ST_TBL* const bta_sys_st_tbl[BTA_SYS_NUM_STATES];

using tBTA_SYS_ACTION = void (*)(tBTA_SYS_HW_MSG* p_msg);
extern const tBTA_SYS_ACTION bta_sys_action[BTA_SYS_NUM_ACTIONS];

// The one control block. The module table and the hardware callbacks are
// written from other threads under the kernel mutex and read under it by the
// stack task; everything else belongs to the stack task.
struct tBTA_SYS_CB {
  const tBTA_SYS_REG* reg[BTA_ID_MAX];
  uint8_t is_reg[BTA_ID_MAX];
  tPTIM_CB ptim_cb;
  uint8_t timers_disabled;
  uint8_t task_id;
  uint8_t state;
  tBTA_SYS_HW_CBACK hw_cback[BTA_SYS_MAX_HW_MODULES];
  uint32_t active_mask;
  tBTA_SYS_CONN_CBACK prm_cb;            // role manager
  tBTA_SYS_CONN_CBACK ppm_cb;            // power manager
  tBTA_SYS_POLICY_CBACK p_policy_cb;     // link policy
  tBTA_SYS_CONN_CBACK p_sco_cb;          // SCO
  tBTA_SYS_CONN_CBACK p_role_cb;         // role change
  tBTA_SYS_EIR_CBACK eir_cb;             // extended inquiry response
};
extern tBTA_SYS_CB bta_sys_cb;

void bta_sys_hw_api_enable(tBTA_SYS_HW_MSG* p_msg);
void bta_sys_hw_evt_enabled(tBTA_SYS_HW_MSG* p_msg);
void bta_sys_hw_evt_stack_enabled(tBTA_SYS_HW_MSG* p_msg);
void bta_sys_hw_api_disable(tBTA_SYS_HW_MSG* p_msg);
void bta_sys_hw_evt_disabled(tBTA_SYS_HW_MSG* p_msg);
void bta_sys_hw_error(tBTA_SYS_HW_MSG* p_msg);
