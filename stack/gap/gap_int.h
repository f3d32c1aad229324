// GAP's control block: the request blocks of the device-manager wrappers,
// the find-by-name search, and the connection blocks with GAP's one L2CAP
// callback record.
#pragma once

#include <cstdint>

#include "kernel/gki.h"
#include "stack/gap/gap_api.h"

inline constexpr int GAP_MAX_BLOCKS = 2;  // concurrent inquiry, discovery and name requests

struct gap_info {
  gap_callback p_cback;      // completion
  gap_callback gap_inq_rslt_cback;  // inquiry results
  uint16_t event;            // request kind: 2 inquiry, 3 discovery, 4 remote name
  uint8_t index;
  BOOLEAN in_use;
};

struct gap_find_addr_cb {
  gap_callback p_cback;
  tBTM_INQ_INFO* p_cur_inq;
  gap_find_addr_results results;
  char devname[GAP_MAX_FIND_NAME_LEN + 1];
  BOOLEAN in_use;
};

// Connection block states.
inline constexpr uint8_t GAP_CCB_STATE_IDLE = 0;
inline constexpr uint8_t GAP_CCB_STATE_LISTENING = 1;
inline constexpr uint8_t GAP_CCB_STATE_CONN_SETUP = 2;
inline constexpr uint8_t GAP_CCB_STATE_CFG_SETUP = 3;
inline constexpr uint8_t GAP_CCB_STATE_CONNECTED = 5;

// Connection flags: the channel opens when the last three are all set.
inline constexpr uint8_t GAP_CCB_FLAGS_IS_ORIG = 0x01;
inline constexpr uint8_t GAP_CCB_FLAGS_HIS_CFG_DONE = 0x02;
inline constexpr uint8_t GAP_CCB_FLAGS_MY_CFG_DONE = 0x04;
inline constexpr uint8_t GAP_CCB_FLAGS_SEC_DONE = 0x08;
inline constexpr uint8_t GAP_CCB_FLAGS_CONN_DONE = 0x0E;

inline constexpr uint16_t GAP_DATA_BUF_OFFSET = 13;  // headroom left for L2CAP and the HCI header
inline constexpr uint16_t GAP_DATA_BUF_EVENT = 0x1500;
inline constexpr uint16_t GAP_ERTM_MTU_OVERHEAD = 21;  // subtracted from the transmit pool's buffer size

struct gap_conn_cb {
  uint8_t con_state;
  uint8_t con_flags;
  uint8_t service_id;
  uint16_t gap_handle;
  uint16_t connection_id;  // L2CAP local channel id
  BOOLEAN rem_addr_specified;
  BD_ADDR rem_dev_address;
  uint16_t psm;
  uint16_t rem_mtu_size;
  BOOLEAN is_congested;
  gki_buf_q tx_queue;
  gki_buf_q rx_queue;
  uint32_t rx_queue_size;
  gap_conn_callback p_callback;
  l2c_cfg_info cfg;
  l2c_ertm_info ertm_info;
};

struct gap_conn {
  l2c_appl_callbacks reg_info;
  gap_conn_cb ccb_pool[GAP_MAX_CONNECTIONS];
  // The client block whose L2CAP connect call is running: a confirmation
  // from inside that call finds it before its channel id is stored.
  gap_conn_cb* p_opening;
};

struct gap_cb_t {
  gap_info blk[GAP_MAX_BLOCKS];
  tBTM_CMPL_CB btm_cback[GAP_MAX_BLOCKS];
  gap_find_addr_cb findaddr_cb;
  tBTM_INQ_INFO* cur_inqptr;
  gap_conn conn;
};

extern gap_cb_t gap_cb;

void gap_conn_init();
