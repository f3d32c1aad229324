// Printing adapter (framework subsystem PR, id 8): the framework's printing
// service drives the application layer's printing client through control
// messages in the bulk field format (adaptation/btapp/btapp_bulk.h).
#pragma once

#include <cstdint>

#include "adaptation/zml-if/zml_if_msg_ids.h"
#include "app/pr/bta_pr_api.h"
#include "kernel/bt_types.h"
#include "stack/bip/bip_xml.h"

// The control messages of the subsystem (ZMLIF_PR_*) and their parameters are
// rows of adaptation/zml-if/zml_if_msg_ids.def.

// Application id of the printing client, and the folder its documents are
// taken from.
inline constexpr uint8_t BTAPP_PR_APP_ID = 0;
inline constexpr const char* BTAPP_PR_ROOT = "/mnt/sdcard";

inline constexpr int BTAPP_PR_NUM_TYPES = 10;  // document MIME types by format bit
inline constexpr int BTAPP_PR_MAX_TYPES = 10;
inline constexpr int BTAPP_PR_TYPE_LEN = 60;
inline constexpr int BTAPP_PR_MAX_FMTS = 4;

// What the adapter's own capability query found.
struct tBTUI_PR_CAPS {
  uint32_t services;
  uint32_t bp_formats;
  uint32_t op_formats;
  uint16_t bi_features;
  uint8_t num_types;
  char types[BTAPP_PR_MAX_TYPES][BTAPP_PR_TYPE_LEN];
  bip_img_desc bi_preferred;
  uint8_t num_img_fmts;
  bip_img_desc img_fmts[BTAPP_PR_MAX_FMTS];
  uint8_t num_att_fmts;
  bip_att_fmt att_fmts[BTAPP_PR_MAX_FMTS];
};

// The adapter block (written in the stack task, and by requests before
// they post to the application layer).
struct tBTUI_PR_CB {
  uint32_t services = BTA_PR_MASK_BPP | BTA_PR_MASK_BIP | BTA_PR_MASK_OPP;
  uint32_t bytes_so_far = 0;
  uint8_t enabled = 0;
  uint8_t aborting = 0;
  uint8_t caps_pending = 0;
  tBTUI_PR_CAPS caps{};
  bta_pr_bp_params bp_defaults{};
};
extern tBTUI_PR_CB btui_pr_cb;

void btapp_pr_init();
// The registration alone (idempotent), done at start-up whatever the
// module mask holds.
void btapp_pr_register();
void btapp_pr_enable();
void btapp_pr_abort();
// 1 when the query was started, 0 when the client is not enabled.
int btapp_pr_get_printer_caps(const BD_ADDR bd_addr);
int btapp_pr_get_file_size();
int btapp_act_print_file();
void btapp_pr_on_rx_ctrl(int handle, uint16_t id, uint8_t* params);
void btui_pr_cback(uint8_t event, void* p_data);
