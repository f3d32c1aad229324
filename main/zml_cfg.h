// Configuration from system properties: the values main loads into
// ksv_appl_cfg before any task starts, the run-time switches other modules
// poll, the FM tuning family, and the settings that stand for the maker's
// constants. Every reader reads its property anew; nothing is cached.
// All log lines use the tag "ZML_CFG".
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/bt_types.h"
#include "platform/properties.h"

// Property values hold at most 91 characters; names are shorter than 32.
inline constexpr int ZML_CFG_PROP_NAME_MAX = PROPERTY_KEY_MAX;     // names must be shorter
inline constexpr int ZML_CFG_PROP_VALUE_MAX = PROPERTY_VALUE_MAX;  // buffer size with terminator

// Keys of property_names.
enum {
  ZML_CFG_KEY_RIL_BDADDR = 0,      // "ril.bt_macaddr"
  ZML_CFG_KEY_PERSIST_BDADDR = 1,  // "persist.service.tzel.bt.mac"
  ZML_CFG_KEY_PATCHFILE = 2,       // "service.tzel.bt.patchfile"
  ZML_CFG_KEY_BT_WAKE_POLAR = 3,   // "service.tzel.bt.bt_wake_polar"
  ZML_CFG_KEY_HOST_WAKE_POLAR = 4, // "service.tzel.bt.host_wake_polar"
  ZML_CFG_KEY_3WAY_SUPPORT = 5,    // "service.tzel.bt.3way_support"
  ZML_CFG_KEY_PCM_CLK = 6,         // "service.tzel.bt.pcm_clk"
  ZML_CFG_KEY_PCM_MS_ROLE = 7,     // "service.tzel.bt.pcm_ms_role"
  ZML_CFG_KEY_CONTACTS_DB = 8,     // "service.tzel.bt.contacts_db"
  ZML_CFG_KEY_HWTUN_PORT = 9,      // "service.tzel.bt.hwtun_port"
  ZML_CFG_KEY_USE_AMP = 10,        // "service.tzel.bt.use_amp"
  ZML_CFG_KEY_COUNT = 11,
};
extern const char* const property_names[ZML_CFG_KEY_COUNT];

// Property names read or written by name.
inline constexpr const char* ZML_CFG_PROP_ZMLD = "service.tzel.bt.zmld";
inline constexpr const char* ZML_CFG_PROP_ZMLD_PID = "service.tzel.bt.zmld_pid";
inline constexpr const char* ZML_CFG_PROP_ACTIVATION = "service.tzel.bt.activation";
inline constexpr const char* ZML_CFG_PROP_SOFT_ONOFF = "service.tzel.bt.soft_onoff";
inline constexpr const char* ZML_CFG_PROP_SRV_ACTIVE = "service.tzel.bt.srv_active";
inline constexpr const char* ZML_CFG_PROP_INQ_FILTER_BDA = "service.tzel.bt.INQ_FILTER_BDA";
inline constexpr const char* ZML_CFG_PROP_AVRCP_PASS_THRU = "service.tzel.bt.avrcp_pass_thru";
inline constexpr const char* ZML_CFG_PROP_CALL_ACTIVE = "service.tzel.bt.call_active";
inline constexpr const char* ZML_CFG_PROP_BTPORT_REDIR = "service.tzel.bt.btport_redir_on";
inline constexpr const char* ZML_CFG_PROP_TRACE_PREFIX = "service.tzel.bt.";
inline constexpr const char* ZML_CFG_PROP_TRC_BTAPP = "service.tzel.bt.TRC_BTAPP";

// Settings that stand for the maker's constants.
// The maker's Bluetooth company identifier (hexadecimal text, 16 bits;
// default FFFF, reserved for tests).
inline constexpr const char* ZML_CFG_PROP_COMPANY_ID = "service.tzel.bt.company_id";
inline constexpr uint16_t ZML_CFG_DEFAULT_COMPANY_ID = 0xFFFF;
// The AVRCP company id (hexadecimal text, 24 bits; default FFFFFF).
inline constexpr const char* ZML_CFG_PROP_AVRC_COMPANY_ID = "service.tzel.bt.avrc_company_id";
inline constexpr uint32_t ZML_CFG_DEFAULT_AVRC_COMPANY_ID = 0xFFFFFF;
// Local address the tunnel binds when it listens ("0.0.0.0" on the command
// line): dotted IPv4 text, default the loopback address.
inline constexpr const char* ZML_CFG_PROP_HWTUN_BIND = "service.tzel.bt.hwtun_bind";
inline constexpr const char* ZML_CFG_DEFAULT_HWTUN_BIND = "127.0.0.1";
inline constexpr int ZML_CFG_DEFAULT_HWTUN_PORT = 10000;
// The application modules the framework's activation starts: two words of
// hexadecimal text, "W0,W1" (bit n of W0 module id n, bit n of W1 id 32 + n);
// unset or malformed, the configuration record's mask stays.
inline constexpr const char* ZML_CFG_PROP_MODULE_MASK = "service.tzel.bt.module_mask";

// The address the radio layer reports when it has no real address; refused
// as a device address. A build setting (ZML_BDA_RESERVED_INVALID, 12
// hexadecimal digits).
extern const BD_ADDR ZML_CFG_BDA_RESERVED_INVALID;
// First two bytes of a generated device address.
inline constexpr uint8_t ZML_CFG_GEN_BDA_BYTE0 = 0x43;
inline constexpr uint8_t ZML_CFG_GEN_BDA_BYTE1 = 0x25;

// ---------------------------------------------------------------------------
// Reading.

// Reads a property into value (PROPERTY_VALUE_MAX bytes); default_value (may
// be null) stands for an unset property. Returns the length read; 0 for a
// name of 32 or more characters (refused) or an unset property without
// default, both logged.
int get_property_by_name(const char* name, char* value, const char* default_value);
// Reads property_names[key]; an unknown key is logged and gives 0.
int get_property_by_key(int key, char* value, const char* default_value);
// TRUE unless the name is too long (an unset property without default reads
// as "").
BOOLEAN zml_cfg_get_property(const char* name, char* value, const char* default_value);
// get_property_by_name with a log of the value or of the default used.
int zml_cfg_get_fm_property(const char* name, char* value, const char* default_value);

// Removes every occurrence of c from text, in place.
void removeChar(char* text, char c);

// Random bytes of generated addresses (from the system's random source).
void zml_cfg_init_rand();
uint8_t zml_cfg_uint8_rand();

// ---------------------------------------------------------------------------
// Start-up loader and field readers.

// Fills ksv_appl_cfg: device address, patch file (replaces a -pf value),
// three-way calling, wake polarities, SCO PCM parameters, contacts database.
void zml_cfg_getproperties();
// The module mask from its setting into p_mask[2] (kept when unset or malformed).
void zml_cfg_get_module_mask(uint32_t* p_mask);

// Device address: "ril.bt_macaddr" unless it is malformed or the reserved
// address, else "persist.service.tzel.bt.mac", else a generated address
// 43:25:xx:xx:xx:xx that is persisted for later starts.
void zml_cfg_get_bdaddr(BD_ADDR bd_addr);
void zml_cfg_get_patchram_path(char* path);  // KSV_PATCHFILE_MAX + 1 bytes
void zml_cfg_get_3way_conf_support(uint8_t* p_support);
void zml_cfg_get_lpm_params(uint8_t* p_bt_wake_polarity, uint8_t* p_host_wake_polarity);
void zml_cfg_get_sco_pcm_params(uint8_t* p_sco_pcm_params);  // KSV_PCM_PARAMS_LEN bytes
void zml_cfg_get_contacts_db(char* path);                      // KSV_CONTACTS_DB_MAX + 1 bytes
int zml_cfg_get_hwtun_port();
BOOLEAN zml_cfg_get_amp_usage();

// Settings that stand for constants: a malformed or out-of-range value gives
// the default (logged).
uint16_t zml_cfg_get_company_id();
uint32_t zml_cfg_get_avrc_company_id();
// Copies the listening tunnel's bind address (dotted IPv4) into out (n bytes,
// at least 16).
void zml_cfg_get_hwtun_bind_addr(char* out, size_t n);

// ---------------------------------------------------------------------------
// Run-time switches.

BOOLEAN zml_cfg_get_zmld_status();
int zml_cfg_set_zmld_status(BOOLEAN on);
int zml_cfg_set_zmld_pid(int pid);
// The recorded pid text ("" when unset), into value of ZML_CFG_PROP_VALUE_MAX bytes.
void zml_cfg_get_zmld_pid(char* value);
BOOLEAN zml_cfg_get_android_bt_status();
int zml_cfg_is_soft_onoff_enabled();
BOOLEAN zml_cfg_get_avrcp_pass_thru_status();
BOOLEAN zml_cfg_get_call_active_status();
BOOLEAN zml_cfg_get_btport_redirection_enable();
// "service.tzel.bt.INQ_FILTER_BDA" as six two-digit hexadecimal fields
// separated by colons, stored in text order.
BOOLEAN zml_cfg_getBDAFilterCond(BD_ADDR bd_addr);

// Reads the trace-level properties and applies them (BTA_SysSetTraceLevel);
// TRUE when "service.tzel.bt.TRC_BTAPP" was set and the properties were read.
BOOLEAN zml_cfg_get_trace_prop();

// ---------------------------------------------------------------------------
// FM tuning family (read by the FM adapter).

inline constexpr int ZML_FM_PI_TIMEOUT_UNIT = 9700;
inline constexpr int ZML_FM_PI_TIMEOUT_DEFAULT_CNT = 5;

// Blend and soft-mute record, 8 bytes in this order.
struct zml_fm_blndmute_cfg {
  uint8_t start_snr;
  uint8_t stop_snr;
  int8_t start_rssi;
  int8_t stop_rssi;
  uint8_t start_mute;
  int8_t stop_atten;
  uint8_t mute_rate;
  int8_t snr40;
};
static_assert(sizeof(zml_fm_blndmute_cfg) == 8, "blend and soft-mute record is 8 bytes");

int ZML_CfgGetFmPiMatchTimeout();
uint8_t ZML_CfgGetFmAfSnrTolerance();
int8_t ZML_CfgGetFmAfSnrThresh();
uint8_t ZML_CfgGetFmScanStep();
uint8_t ZML_CfgGetFmAfRssiThresh();
int8_t ZML_CfgGetFmSnrThresh();
// 1 after filling the record when "service.tzel.fm.set_blndmute" is 1, else 0
// with the record untouched.
int ZML_CfgGetFmBlndmuteIfNeeded(zml_fm_blndmute_cfg* p_cfg);
