// The object-push adapters: tunnel methods 26 to 36 of the framework's
// Bluetooth service drive the object-push client and server; their callbacks
// answer with tunnel signals 63 to 76. The adapters keep the exchange
// folder and the owner's card, decide the access requests that need no
// user, split multi-card files and hand cards to the contacts bridge.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/op/bta_op_api.h"

// Tunnel methods and signals of the object-push adapters.
enum : uint16_t {
  DTUN_METHOD_OPC_ENABLE = 26,
  DTUN_METHOD_OPC_CLOSE = 27,
  DTUN_METHOD_OPS_CLOSE = 28,
  DTUN_METHOD_OPC_PUSH_OBJECT = 29,
  DTUN_METHOD_OPC_PULL_VCARD = 30,
  DTUN_METHOD_OPC_EXCH_VCARD = 31,
  DTUN_METHOD_OP_GRANT_ACCESS = 32,
  DTUN_METHOD_OP_SET_OWNER_VCARD = 33,
  DTUN_METHOD_OP_SET_EXCHANGE_FOLDER = 34,
  DTUN_METHOD_OP_CREATE_VCARD = 35,
  DTUN_METHOD_OP_STORE_VCARD = 36,
  DTUN_SIG_OPC_ENABLE = 63,
  DTUN_SIG_OPC_OPEN = 64,
  DTUN_SIG_OPC_PROGRESS = 65,
  DTUN_SIG_OPC_OBJECT_RECEIVED = 66,
  DTUN_SIG_OPC_OBJECT_PUSHED = 67,
  DTUN_SIG_OPC_CLOSE = 68,
  DTUN_SIG_OPS_PROGRESS = 69,
  DTUN_SIG_OPS_OBJECT_RECEIVED = 70,
  DTUN_SIG_OPS_OPEN = 71,
  DTUN_SIG_OPS_ACCESS_REQUEST = 72,
  DTUN_SIG_OPS_CLOSE = 73,
  DTUN_SIG_OP_CREATE_VCARD = 74,
  DTUN_SIG_OP_OWNER_VCARD_NOT_SET = 75,
  DTUN_SIG_OP_STORE_VCARD = 76,
};

// File-system application id of the object-push client and server.
inline constexpr uint8_t BTAPP_OP_FS_APP_ID = 0;

// Settings of the adapters (fields of the framework-layer configuration).
struct tBTAPP_OP_CFG {
  char exchange_folder[512];  // always ends in '/'
  char owner_vcard[513];      // relative to the exchange folder, or absolute
  char ops_service_name[33];
  uint8_t ops_enabled;
  uint8_t ops_sec_mask;
  uint8_t opc_single_op;
};
extern tBTAPP_OP_CFG btapp_op_cfg;

inline constexpr const char* BTAPP_OP_DEF_EXCHANGE_FOLDER = "/data/data/com.morvane.bt.app.opp/";
inline constexpr const char* BTAPP_OP_DEF_OWNER_VCARD = "op_default.vcf";

// Tunnel method handlers (framework-interface thread).
void btapp_opc_enable(const uint8_t* msg);
void btapp_opc_close(const uint8_t* msg);
void btapp_ops_close(const uint8_t* msg);
void btapp_opc_push_object(const uint8_t* msg);
void btapp_opc_pull_vcard(const uint8_t* msg);
void btapp_opc_exch_vcard(const uint8_t* msg);
void btapp_op_grant_access(const uint8_t* msg);
void btapp_op_set_owner_vcard(const uint8_t* msg);
void btapp_op_set_exchange_folder(const uint8_t* msg);
// A copy of the exchange folder (it ends in '/'), taken under the lock its
// writer holds.
void btapp_op_exchange_folder(char* p_out, size_t size);
void btapp_op_create_vcard(const uint8_t* msg);
void btapp_op_store_vcard(const uint8_t* msg);

// Callbacks of the client and the server (stack task).
void btui_opc_cback(uint8_t event, tBTA_OPC* p_data);
void bta_ops_cback(uint8_t event, tBTA_OPS* p_data);

// The format of a pushed file from its path (the first extension text found
// anywhere in it, any case).
tBTA_OP_FMT btapp_op_fmt_of_path(const char* p_path);
// True when the path names a file in the exchange folder or below one of the
// configured roots (the file-transfer root), every link resolved, and is no
// link itself.
bool btapp_op_path_allowed(const char* p_path);
// Gives an application id's file call-outs the root of the object-push
// modules: the folder that holds the exchange folder and the file-transfer root.
void btapp_op_share_fs_root(uint8_t app_id);
// The owner card's full path.
void btapp_op_owner_path(char* p_out, size_t size);
// Splits a file of several cards into pieces beside it and stores each:
// the number of cards stored (signals sent for each).
int btapp_op_store_file(const char* p_path, uint8_t store_mode);
