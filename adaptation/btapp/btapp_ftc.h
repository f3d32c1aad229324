// File-transfer client adapter: the framework's FTP client requests on the
// FTPS subsystem's connection, in front of the application layer's
// file-transfer client (module 10). Requests are checked and turned into
// BTA_Ftc* calls; the client's callback answers with events. Local files are
// files of the phone's tree below the card folder (the file-transfer root):
// a relative local path is taken inside it, and the client's file call-outs
// refuse anything outside it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "adaptation/zml-if/zml_if_msg_ids.h"
#include "app/ftc/bta_ftc_api.h"

// The requests and events (ZMLIF_FTC_*) and their parameters are rows of
// adaptation/zml-if/zml_if_msg_ids.def.
inline constexpr uint16_t ZMLIF_FTC_FIRST = ZMLIF_FTC_ENABLE;
inline constexpr uint16_t ZMLIF_FTC_LAST = ZMLIF_FTC_REMOVE_EVT;

// The client's file-system application id, security and services.
inline constexpr uint8_t BTAPP_FTC_APP_ID = 5;
inline constexpr uint8_t BTAPP_FTC_SEC_MASK = 0x30;  // authenticate and encrypt outgoing
// Listing bytes in one event at most.
inline constexpr uint16_t BTAPP_FTC_LIST_CHUNK = 1024;
// Progress events: the first one second into a transfer, then at most once a second.
inline constexpr uint32_t BTAPP_FTC_PROGRESS_MS = 1000;
// Where a put under another name links its file for the time of the put
// (inside the root, which the call-outs require).
inline constexpr const char* BTAPP_FTC_SEND_DIR = ".ftc-send";

// A request as checked: the texts point into the message.
struct tBTAPP_FTC_REQ {
  uint16_t id;
  uint8_t flag;
  BD_ADDR bd_addr;
  const char* p_a;  // first text
  const char* p_b;  // second text
};
// Checks a request's parameters (length, texts terminated inside them, text
// lengths within the module's limits); false with the reason in *p_why.
bool btapp_ftc_parse(uint16_t id, const uint8_t* p, uint16_t len, tBTAPP_FTC_REQ* p_req, const char** p_why);
// A local path as the call-outs get it: an absolute path kept, a relative one
// taken inside the root; false when it would not fit (never cut short).
bool btapp_ftc_local_path(const char* p_root, const char* p_in, char* p_out, size_t size);

void btapp_ftc_on_rx_ctrl(int handle, uint16_t id, const uint8_t* params, uint16_t len);
// The framework's connection went away: a connection it left open is
// closed (the next framework client finds the client free).
void btapp_ftc_framework_gone();
void btui_ftc_cback(tBTA_FTC_EVT event, tBTA_FTC* p_data);
