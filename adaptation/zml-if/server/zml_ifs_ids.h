// Number spaces of the framework-interface protocol: the framework
// subsystems, the control message ids and the tunnel's method and signal ids,
// with the names every log line and the framework client use. One table per
// fact; the server, the tunnel and the client all read these.
#pragma once

#include <cstdint>

#include "adaptation/zml-if/zml_if_msg_ids.h"

// Framework subsystems (u16 in the message head).
enum : uint16_t {
  ZMLIF_SUB_NONE = 0,
  ZMLIF_SUB_CTRL = 1,
  ZMLIF_SUB_DTUN = 2,
  ZMLIF_SUB_AG = 3,
  ZMLIF_SUB_AV = 4,
  ZMLIF_SUB_FM = 5,
  ZMLIF_SUB_FMTX = 6,
  ZMLIF_SUB_SCO = 7,
  ZMLIF_SUB_PR = 8,
  ZMLIF_SUB_PBS = 9,
  ZMLIF_SUB_FTPS = 10,
  ZMLIF_SUB_DUN = 11,
  ZMLIF_SUB_HH = 12,
  ZMLIF_SUB_SPP = 13,
  ZMLIF_SUB_TEST = 14,
  ZMLIF_SUB_SAPS = 15,
  ZMLIF_SUB_BTS = 16,
  ZMLIF_SUB_HCIUTILS = 17,
  ZMLIF_SUB_MSE = 18,
  ZMLIF_SUB_DM = 19,
  ZMLIF_SUB_AVRC = 20,
  ZMLIF_SUB_TOSSA = 21,
  ZMLIF_SUB_DBG = 22,
  ZMLIF_SUB_MAX = 23,  // first invalid id
};
using tZMLIF_SUBSYSTEM = uint16_t;

// Names of the 23 subsystems, indexed by id.
extern const char* const sub2str[ZMLIF_SUB_MAX];
// The subsystem's name, or "invalid" for an id above 22.
const char* zmlif_sub_name(uint16_t sub);


// The message ids themselves are the enumerators of zml_if_msg_ids.h.
struct tZMLIF_MSG_NAME {
  uint16_t id;
  const char* name;
};
// Every message id with a log name (the ZMLIF_MSG rows of
// zml_if_msg_ids.def), in ascending order.
extern const tZMLIF_MSG_NAME zmlif_msg_names[];
extern const unsigned zmlif_msg_name_count;

// The name of a message id for logs; an id without a name yields
// "Unknown message id N" in storage of the calling thread that stays valid
// until that thread's next call.
const char* dump_msg_id(uint16_t id);
// The message id of a name, or 0 when there is none.
uint16_t zmlif_msg_id_by_name(const char* name);

// Tunnel ids (u16 at the start of a tunnel message).
enum : uint16_t {
  DTUN_METHOD_BEGIN = 0,
  DTUN_METHOD_FIRST = 1,
  DTUN_METHOD_LAST = 36,
  DTUN_METHOD_END = 37,
  DTUN_SIG_BEGIN = 38,
  DTUN_SIG_FIRST = 39,
  DTUN_SIG_DM_LINK_UP = 54,
  DTUN_SIG_LAST = 76,
  DTUN_SIG_END = 77,
  DTUN_DM_ERROR = 78,
  DTUN_ID_MAX = 79,
};
inline constexpr int DTUN_METHOD_COUNT = DTUN_METHOD_LAST - DTUN_METHOD_FIRST + 1;  // 36
inline constexpr int DTUN_SIGNAL_COUNT = DTUN_SIG_LAST - DTUN_SIG_FIRST + 1;        // 38

// The log name of a tunnel id 0 to 79, "invalid id" for any other.
const char* dtun_id_name(uint16_t id);
// The tunnel id of a name, or -1.
int dtun_id_by_name(const char* name);
