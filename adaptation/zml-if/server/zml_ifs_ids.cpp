// The name tables of the framework-interface protocol.
#include "adaptation/zml-if/server/zml_ifs_ids.h"

#include <cstdio>
#include <cstring>

// Translates the protocol's numeric ids to names for logs, and names back to ids. Subsystem and
// tunnel names sit in arrays indexed directly by id, so the order of their strings must match the
// enumerators. Message names carry their ids and are found by binary search. Lookups by name scan
// linearly for an exact match. The tables are constant; the only storage written is a per-thread
// buffer for unknown message ids.
const char* const sub2str[ZMLIF_SUB_MAX] = {
    "NONE", "CTRL", "DTUN", "AG",       "AV",  "FM", "FMTX", "SCO",   "PR",  "PBS", "FTPS", "DUN",
    "HH",   "SPP",  "TEST", "SAPS",     "BTS", "HCIUTILS", "MSE",  "DM",    "AVRC", "TOSSA", "DBG",
};

const char* zmlif_sub_name(uint16_t sub) { return sub < ZMLIF_SUB_MAX ? sub2str[sub] : "invalid"; }

// Each ZMLIF_MSG row expands to its id and its own spelling as a string, while unlisted rows
// expand to nothing. Rows must stay in ascending id order in the .def file, or dump_msg_id misses
// entries.
const tZMLIF_MSG_NAME zmlif_msg_names[] = {
#define ZMLIF_MSG(name, id) {name, #name},
#define ZMLIF_MSG_UNLISTED(name, id)
#include "adaptation/zml-if/zml_if_msg_ids.def"
};
const unsigned zmlif_msg_name_count = sizeof(zmlif_msg_names) / sizeof(zmlif_msg_names[0]);

const char* dump_msg_id(uint16_t id) {
  // The table is sorted: a binary search.
  unsigned lo = 0, hi = zmlif_msg_name_count;
  // The range still to search is lo up to but excluding hi. With five entries and the match at
  // index 3, mid goes 2, 4, 3.
  while (lo < hi) {
    const unsigned mid = (lo + hi) / 2;
    if (zmlif_msg_names[mid].id == id) return zmlif_msg_names[mid].name;
    if (zmlif_msg_names[mid].id < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  // Per thread, so concurrent loggers don't overwrite each other. The longest text, 19 characters
  // and five digits, needs 25 bytes with its terminator.
  thread_local char unknown[32];
  std::snprintf(unknown, sizeof(unknown), "Unknown message id %d", id);
  return unknown;
}

// Scans linearly because the table is sorted by id, not by name. Unlisted messages are not found
// either and give 0.
uint16_t zmlif_msg_id_by_name(const char* name) {
  for (unsigned i = 0; i < zmlif_msg_name_count; ++i) {
    if (std::strcmp(zmlif_msg_names[i].name, name) == 0) return zmlif_msg_names[i].id;
  }
  return 0;
}

namespace {

// Indexed by tunnel id 0 to 79.
const char* const id_name[DTUN_ID_MAX + 1] = {
    "DTUN_METHOD_BEGIN",
    "DTUN_METHOD_DM_GET_LOCAL_INFO",
    "DTUN_METHOD_DM_START_DISCOVERY",
    "DTUN_METHOD_DM_CANCEL_DISCOVERY",
    "DTUN_METHOD_DM_GET_REMOTE_SERVICE_CHANNEL",
    "DTUN_METHOD_DM_GET_REMOTE_SERVICES",
    "DTUN_METHOD_DM_GET_ALL_REMOTE_SERVICES",
    "DTUN_METHOD_DM_CREATE_BONDING",
    "DTUN_METHOD_DM_REMOVE_BONDING",
    "DTUN_METHOD_DM_PIN_REPLY",
    "DTUN_METHOD_DM_PIN_NEG_REPLY",
    "DTUN_METHOD_DM_AUTHORIZE_RSP",
    "DTUN_METHOD_DM_SET_MODE",
    "DTUN_METHOD_DM_SET_NAME",
    "DTUN_METHOD_DM_RESOLVE_NAME",
    "DTUN_METHOD_DM_ADD_DEV",
    "DTUN_METHOD_DM_SSP_CONFIRM_REPLY",
    "DTUN_METHOD_DM_DISC_RMT_DEV",
    "DTUN_METHOD_DM_ADD_SDP_REC",
    "DTUN_METHOD_DM_DEL_SDP_REC",
    "DTUN_METHOD_DM_SET_TESTMODE",
    "DTUN_METHOD_DM_FETCH_REMOTE_DI_INFO",
    "DTUN_METHOD_DM_SET_AV_STREAMING",
    "DTUN_METHOD_AM_AV_OPEN",
    "DTUN_METHOD_AM_AV_DISC",
    "DTUN_METHOD_AM_AV_STARTSTOP",
    "DTUN_METHOD_OPC_ENABLE",
    "DTUN_METHOD_OPC_CLOSE",
    "DTUN_METHOD_OPS_CLOSE",
    "DTUN_METHOD_OPC_PUSH_OBJECT",
    "DTUN_METHOD_OPC_PULL_VCARD",
    "DTUN_METHOD_OPC_EXCH_VCARD",
    "DTUN_METHOD_OP_GRANT_ACCESS",
    "DTUN_METHOD_OP_SET_OWNER_VCARD",
    "DTUN_METHOD_OP_SET_EXCHANGE_FOLDER",
    "DTUN_METHOD_OP_CREATE_VCARD",
    "DTUN_METHOD_OP_STORE_VCARD",
    "DTUN_METHOD_END",
    "DTUN_SIG_BEGIN",
    "DTUN_SIG_DM_LOCAL_INFO",
    "DTUN_SIG_DM_DISCOVERY_STARTED",
    "DTUN_SIG_DM_DISCOVERY_COMPLETE",
    "DTUN_SIG_DM_DEVICE_FOUND",
    "DTUN_SIG_DM_RMT_NAME",
    "DTUN_SIG_DM_RMT_SERVICE_CHANNEL",
    "DTUN_SIG_DM_RMT_SERVICES",
    "DTUN_SIG_DM_PIN_REQ",
    "DTUN_SIG_DM_AUTHORIZE_REQ",
    "DTUN_SIG_DM_AUTH_COMP",
    "DTUN_SIG_DM_IO_CAP_REQ",
    "DTUN_SIG_DM_IO_CAP_RSP",
    "DTUN_SIG_DM_LINK_DOWN",
    "DTUN_SIG_DM_SSP_CFM_REQ",
    "DTUN_SIG_DM_SSP_KEY_NOTIF",
    "DTUN_SIG_DM_LINK_UP",
    "DTUN_SIG_DM_SDP_REC_HANDLE",
    "DTUN_SIG_DM_TESTMODE_STATE",
    "DTUN_SIG_DM_FETCH_REMOTE_DI_INFO",
    "DTUN_SIG_DM_FETCH_REMOTE_DI_REC",
    "DTUN_SIG_DM_AMP_STATE_CHANGED",
    "DTUN_SIG_AM_AV_EVENT",
    "DTUN_SIG_AG_DUALHF_NOTIFY_APP",
    "DTUN_SIG_AG_DUALHF_SLC_UP",
    "DTUN_SIG_OPC_ENABLE",
    "DTUN_SIG_OPC_OPEN",
    "DTUN_SIG_OPC_PROGRESS",
    "DTUN_SIG_OPC_OBJECT_RECEIVED",
    "DTUN_SIG_OPC_OBJECT_PUSHED",
    "DTUN_SIG_OPC_CLOSE",
    "DTUN_SIG_OPS_PROGRESS",
    "DTUN_SIG_OPS_OBJECT_RECEIVED",
    "DTUN_SIG_OPS_OPEN",
    "DTUN_SIG_OPS_ACCESS_REQUEST",
    "DTUN_SIG_OPS_CLOSE",
    "DTUN_SIG_OP_CREATE_VCARD",
    "DTUN_SIG_OP_OWNER_VCARD_NOT_SET",
    "DTUN_SIG_OP_STORE_VCARD",
    "DTUN_SIG_END",
    "DTUN_DM_ERROR",
    "DTUN_ID_MAX",
};

}  // namespace

// The bound is inclusive because the array has DTUN_ID_MAX + 1 entries: 79 still has a name, 80
// does not.
const char* dtun_id_name(uint16_t id) { return id <= DTUN_ID_MAX ? id_name[id] : "invalid id"; }

// Failure is -1 because 0 is a real entry, DTUN_METHOD_BEGIN. Range markers match too, so a result
// is not necessarily a callable method or a signal.
int dtun_id_by_name(const char* name) {
  for (int i = 0; i <= DTUN_ID_MAX; ++i) {
    // strcmp needs a string in all 80 slots; dropping one from the list would leave a null pointer
    // at the end and shift the later names.
    if (std::strcmp(id_name[i], name) == 0) return i;
  }
  return -1;
}
