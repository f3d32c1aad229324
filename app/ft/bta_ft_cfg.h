// Configuration shared by the file-transfer server and client.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

struct tBTA_FTC_BI_ACTION;  // imaging glue of the client (none configured)

struct tBTA_FT_CFG {
  uint8_t realm_charset;       // server: realm character set handed to the OBEX server
  BOOLEAN userid_req;          // server: the user id is required in the authentication
  BOOLEAN ver_flag;            // server: advertise version 1.2 with the L2CAP PSM attribute
  const tBTA_FTC_BI_ACTION* p_bi_action;  // client: imaging glue table, or none
  BOOLEAN auto_file_list;      // client: a listing follows a connection and each change of folder
  BOOLEAN pce_rec;             // client: register the phonebook-client record
  const char* pce_name;        // client: its service name
  int32_t abort_tout;          // client: ms an ABORT waits for its answer
  int32_t stop_tout;           // client: ms a DISCONNECT waits for its answer
};
extern const tBTA_FT_CFG* const p_bta_ft_cfg;
