// Configuration from system properties. Every reader reads its property anew;
// nothing is cached. Malformed or out-of-range values fall back to defaults.
#include "main/zml_cfg.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "main/ksv_appl_cfg.h"
#include "main/scru.h"
#include "main/trace.h"
#include "platform/log.h"

// Turns property text into typed settings: addresses, paths, bytes, ports, masks and flags. Most
// readers go through get_property_by_name, which reports a failed read as 0 with an empty buffer;
// the reader then parses the text and picks its own fallback. zml_cfg_getproperties runs the
// start-up group and stores the results in ksv_appl_cfg, while the run-time and FM readers hand
// their result straight to the caller. Properties are also written here: a generated device
// address, so that the next start finds it again, and the zmld status and pid.
#define CFG_LOG(prio, ...) __android_log_print((prio), kTag, __VA_ARGS__)

namespace {

constexpr const char* kTag = "ZML_CFG";

// Number of the map's rows including the end row, as logged.
constexpr int kTraceMapSize = BTTRC_MAP_SIZE;

// FM tuning family.
constexpr const char* kFmPiTimeoutCnt = "service.tzel.fm.pi_timeout_cnt";
constexpr const char* kFmAfSnrTolerance = "service.tzel.fm.af_snrtolerance";
constexpr const char* kFmAfSnrThresh = "service.tzel.fm.af_snrthresh";
constexpr const char* kFmScanStep = "service.tzel.fm.scan_step";
constexpr const char* kFmAfRssiThresh = "service.tzel.fm.af_rssithresh";
constexpr const char* kFmSnrThresh = "service.tzel.fm.snr_thresh";
constexpr const char* kFmSetBlndmute = "service.tzel.fm.set_blndmute";

constexpr int kFmPiTimeoutMinCnt = 1;
constexpr int kFmPiTimeoutMaxCnt = 20;
// Printed in the out-of-range message and nowhere else; the returned timeout is computed from the
// count and ZML_FM_PI_TIMEOUT_UNIT.
constexpr int kFmPiTimeoutDefaultMs = 1500;  // as logged with the default count
constexpr int8_t kFmAfSnrThreshFor127 = 16;
constexpr uint8_t kFmAfRssiThreshDefault = 105;
constexpr int8_t kFmSnrThreshForNegative = 32;

// How a byte of the blend and soft-mute record is checked.
enum class BlndRule {
  kByteBelow64,      // low byte of the number; the default when 64 or more
  kSignedByte,       // the number; the default when outside -128..127
  kByteMuteWindow,   // low byte; the default when 64 to 254 (0 to 63 and 255 kept)
};
// default_text and default_value must state the same number: the text stands in for an unset
// property, the number replaces a value that its rule rejects.
struct BlndRow {
  const char* name;
  const char* default_text;
  int default_value;
  BlndRule rule;
};
// Row order must match the member order of zml_fm_blndmute_cfg, because row i supplies byte i of
// the record.
constexpr BlndRow kBlndRows[8] = {
    {"service.tzel.fm.start_snr", "60", 60, BlndRule::kByteBelow64},
    {"service.tzel.fm.stop_snr", "45", 45, BlndRule::kByteBelow64},
    {"service.tzel.fm.start_rssi", "-56", -56, BlndRule::kSignedByte},
    {"service.tzel.fm.stop_rssi", "-85", -85, BlndRule::kSignedByte},
    {"service.tzel.fm.start_mute", "14", 14, BlndRule::kByteMuteWindow},
    {"service.tzel.fm.stop_atten", "15", 15, BlndRule::kSignedByte},
    {"service.tzel.fm.mute_rate", "5", 5, BlndRule::kByteBelow64},
    {"service.tzel.fm.snr40", "-89", -89, BlndRule::kSignedByte},
};

// Plain text-to-integer conversion: leading blanks and a sign, then decimal
// digits; text that is no number gives 0, and values beyond int are clamped
// (never undefined as with atoi).
int cfg_atoi(const char* text) {
  if (text == nullptr) return 0;
  errno = 0;
  const long v = std::strtol(text, nullptr, 10);
  // Where long is wider than int these two checks do the clamping, so "3000000000" gives INT_MAX.
  // Where both have the same width, strtol has already stopped at the limit.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Bounded copy of a property value into a field of size n (always terminated).
void copy_text(char* dst, size_t n, const char* src) {
  if (dst == nullptr || n == 0) return;
  std::snprintf(dst, n, "%s", src != nullptr ? src : "");
}

// The limit counts the terminator, so with a limit of 32 a name of 31 characters passes and one of
// 32 is refused. The name must not be null; callers check that first.
bool name_too_long(const char* name) {
  const size_t len = std::strlen(name);
  if (len < static_cast<size_t>(ZML_CFG_PROP_NAME_MAX)) return false;
  CFG_LOG(ANDROID_LOG_ERROR, "property [%s] name is too long (%d), must be < %d", name, static_cast<int>(len),
          ZML_CFG_PROP_NAME_MAX);
  return true;
}

// Reads a one-byte hexadecimal property value; fallback when unset or malformed.
uint8_t read_hex_byte(int key, uint8_t fallback) {
  char value[ZML_CFG_PROP_VALUE_MAX];
  // With no default text, an unset or empty property gives 0 here and the fallback is returned. An
  // invalid key also ends here, before the log line below could index property_names with it.
  if (get_property_by_key(key, value, nullptr) == 0) return fallback;
  uint8_t v = fallback;
  if (!scru_ascii_2_uint(value, 1, &v)) {
    CFG_LOG(ANDROID_LOG_ERROR, "%s: malformed value [%s], using %d", property_names[key], value, fallback);
    // Returns fallback rather than v, so the result does not depend on what a failed conversion
    // leaves in v.
    return fallback;
  }
  return v;
}

// A property that is TRUE when it holds exactly "1".
BOOLEAN read_flag_one(const char* name, const char* default_value) {
  char value[ZML_CFG_PROP_VALUE_MAX];
  if (get_property_by_name(name, value, default_value) == 0) return FALSE;
  return std::strcmp(value, "1") == 0 ? TRUE : FALSE;
}

// A hexadecimal setting of at most max_digits digits; the default otherwise.
uint32_t read_hex_setting(const char* name, const char* default_text, uint32_t default_value, size_t max_digits) {
  char value[ZML_CFG_PROP_VALUE_MAX];
  if (get_property_by_name(name, value, default_text) == 0) return default_value;
  uint32_t v = 0;
  const size_t len = std::strlen(value);
  // The digit limit keeps a value within the width the caller needs. With max_digits 4, "1FFFF" is
  // refused here; without the check the cast in zml_cfg_get_company_id would cut it to FFFF.
  if (len == 0 || len > max_digits || !scru_ascii_2_uint(value, 4, &v)) {
    CFG_LOG(ANDROID_LOG_ERROR, "%s: malformed value [%s], using %s", name, value, default_text);
    return default_value;
  }
  return v;
}

// Reads an FM property and logs "<reader>: <name>=<value>".
int read_fm_number(const char* reader, const char* name, const char* default_text) {
  char value[ZML_CFG_PROP_VALUE_MAX];
  zml_cfg_get_fm_property(name, value, default_text);
  CFG_LOG(ANDROID_LOG_INFO, "%s: %s=%s", reader, name, value);
  return cfg_atoi(value);
}

// The reserved address from its build setting, read at compile time.
#ifndef ZML_BDA_RESERVED_INVALID_TEXT
#define ZML_BDA_RESERVED_INVALID_TEXT "000000000000"
#endif
constexpr int hex_value(char c) {
  return (c >= '0' && c <= '9') ? c - '0'
         : (c >= 'A' && c <= 'F') ? c - 'A' + 10
         : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                  : -1;
}
// A text that is too short stops the loop at its terminator, for which hex_value gives -1, so
// nothing is read past the end. The last comparison rejects a text that is too long.
constexpr bool reserved_text_ok(const char* t) {
  for (int i = 0; i < 2 * static_cast<int>(BD_ADDR_LEN); ++i)
    if (hex_value(t[i]) < 0) return false;
  return t[2 * BD_ADDR_LEN] == '\0';
}
static_assert(reserved_text_ok(ZML_BDA_RESERVED_INVALID_TEXT), "ZML_BDA_RESERVED_INVALID: 12 hexadecimal digits");
// Joins characters 2i and 2i + 1 into byte i, high digit first: "4A" gives 4 * 16 + 10 = 74. The
// assertion above guarantees that neither digit is -1.
constexpr uint8_t reserved_byte(int i) {
  return static_cast<uint8_t>(hex_value(ZML_BDA_RESERVED_INVALID_TEXT[2 * i]) << 4 |
                              hex_value(ZML_BDA_RESERVED_INVALID_TEXT[2 * i + 1]));
}

}  // namespace

// The extern declaration in the header gives this const array external linkage; without it the
// name would be local to this source file.
const BD_ADDR ZML_CFG_BDA_RESERVED_INVALID = {reserved_byte(0), reserved_byte(1), reserved_byte(2),
                                             reserved_byte(3), reserved_byte(4), reserved_byte(5)};

// Indexed by the ZML_CFG_KEY_ values, so the order must follow that enum. A key added there
// without a name here would leave a null entry, which get_property_by_name answers with 0.
const char* const property_names[ZML_CFG_KEY_COUNT] = {
    "ril.bt_macaddr",
    "persist.service.tzel.bt.mac",
    "service.tzel.bt.patchfile",
    "service.tzel.bt.bt_wake_polar",
    "service.tzel.bt.host_wake_polar",
    "service.tzel.bt.3way_support",
    "service.tzel.bt.pcm_clk",
    "service.tzel.bt.pcm_ms_role",
    "service.tzel.bt.contacts_db",
    "service.tzel.bt.hwtun_port",
    "service.tzel.bt.use_amp",
};

// ---------------------------------------------------------------------------
// Reading.

int get_property_by_name(const char* name, char* value, const char* default_value) {
  if (name == nullptr || value == nullptr) return 0;
  // Cleared before the name check, so a refused name also leaves an empty string that callers can
  // test or log.
  value[0] = '\0';
  if (name_too_long(name)) return 0;
  const int ret = property_get(name, value, default_value);
  // A length of 0 counts as a failure too. A property set to empty text, one unset without a
  // default and one unset with an empty default therefore look the same to the caller.
  if (ret <= 0) {
    CFG_LOG(ANDROID_LOG_ERROR, "WARNING : [%s] property_get failed (%d)", name, ret);
    value[0] = '\0';
    return 0;
  }
  return ret;
}

int get_property_by_key(int key, char* value, const char* default_value) {
  if (key < 0 || key >= ZML_CFG_KEY_COUNT) {
    CFG_LOG(ANDROID_LOG_ERROR, "invalid property key");
    if (value != nullptr) value[0] = '\0';
    return 0;
  }
  return get_property_by_name(property_names[key], value, default_value);
}

BOOLEAN zml_cfg_get_property(const char* name, char* value, const char* default_value) {
  if (name == nullptr || value == nullptr) return FALSE;
  value[0] = '\0';
  if (name_too_long(name)) return FALSE;
  // The length is ignored on purpose of the contract: an empty result still returns TRUE, unlike
  // get_property_by_name, which reports it as 0.
  property_get(name, value, default_value);
  return TRUE;
}

// An unset property with a non-empty default takes the first branch, since property_get then
// delivers the default text and its length. The second branch serves a refused name or a failed or
// empty read; value then holds the default although 0 is returned. The buffer must have
// ZML_CFG_PROP_VALUE_MAX bytes.
int zml_cfg_get_fm_property(const char* name, char* value, const char* default_value) {
  const int ret = get_property_by_name(name, value, default_value);
  if (ret > 0) {
    CFG_LOG(ANDROID_LOG_INFO, "zml_cfg_get_fm_property: %s=%s", name, value);
  } else {
    copy_text(value, ZML_CFG_PROP_VALUE_MAX, default_value);
    CFG_LOG(ANDROID_LOG_INFO, "%s : Set it as default value %s", name != nullptr ? name : "",
            default_value != nullptr ? default_value : "");
  }
  return ret;
}

// Compacts in place: out never runs ahead of in, so no unread character is overwritten. "43:25"
// without ':' becomes "4325".
void removeChar(char* text, char c) {
  if (text == nullptr) return;
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in)
    if (*in != c) *out++ = *in;
  *out = '\0';
}

// Seeds lrand48, which zml_cfg_uint8_rand uses when getrandom fails. The seed has a resolution of
// one second, so two seedings within the same second repeat the same sequence.
void zml_cfg_init_rand() { srand48(static_cast<long>(std::time(nullptr))); }

// Call zml_cfg_init_rand first, so that the fallback does not start from the generator's fixed
// initial state. With flags 0, getrandom can block early in boot until the kernel's random pool is
// ready.
uint8_t zml_cfg_uint8_rand() {
  uint8_t b = 0;
  if (getrandom(&b, sizeof b, 0) == static_cast<ssize_t>(sizeof b)) return b;
  // The system's random source is unavailable: fall back to the seeded generator.
  return static_cast<uint8_t>((lrand48() >> 8) & 0xFF);
}

// ---------------------------------------------------------------------------
// Start-up loader and field readers.

void zml_cfg_get_bdaddr(BD_ADDR bd_addr) {
  static constexpr const char* kFn = "zml_cfg_get_bdaddr";
  char value[ZML_CFG_PROP_VALUE_MAX];
  // Candidates are converted into this local copy, so bd_addr is written just once, with the
  // address finally chosen.
  BD_ADDR addr;

  if (get_property_by_key(ZML_CFG_KEY_RIL_BDADDR, value, nullptr) > 0) {
    CFG_LOG(ANDROID_LOG_DEBUG, "%s: BDA=%s", kFn, value);
    // The conversion is given the digits without separators, so the colon form of this property is
    // reduced first.
    removeChar(value, ':');
    if (scru_ascii_2_bdaddr(value, addr) && std::memcmp(addr, ZML_CFG_BDA_RESERVED_INVALID, BD_ADDR_LEN) != 0) {
      std::memcpy(bd_addr, addr, BD_ADDR_LEN);
      return;
    }
  }

  if (get_property_by_key(ZML_CFG_KEY_PERSIST_BDADDR, value, nullptr) > 0) {
    CFG_LOG(ANDROID_LOG_DEBUG, "%s: auto BDA=%s", kFn, value);
    if (scru_ascii_2_bdaddr(value, addr)) {
      std::memcpy(bd_addr, addr, BD_ADDR_LEN);
      return;
    }
    CFG_LOG(ANDROID_LOG_ERROR, "%s: malformed %s [%s] replaced", kFn, property_names[ZML_CFG_KEY_PERSIST_BDADDR],
            value);
  }

  // Reached when neither property gave a usable address. The first two bytes are fixed and the
  // other four random; seeding comes before the loop that draws them.
  zml_cfg_init_rand();
  addr[0] = ZML_CFG_GEN_BDA_BYTE0;
  addr[1] = ZML_CFG_GEN_BDA_BYTE1;
  for (size_t i = 2; i < BD_ADDR_LEN; ++i) addr[i] = zml_cfg_uint8_rand();
  char text[2 * BD_ADDR_LEN + 1];
  scru_bdaddr_2_ascii(addr, text);
  CFG_LOG(ANDROID_LOG_DEBUG, "%s: No preset BDA. Generating BDA: %s for prop %s", kFn, text,
          property_names[ZML_CFG_KEY_PERSIST_BDADDR]);
  // A failed write is logged but does not stop the start: the new address serves this run, and the
  // next start may have to generate another one.
  if (property_set(property_names[ZML_CFG_KEY_PERSIST_BDADDR], text) != 0)
    CFG_LOG(ANDROID_LOG_ERROR, "%s: writing %s failed", kFn, property_names[ZML_CFG_KEY_PERSIST_BDADDR]);
  std::memcpy(bd_addr, addr, BD_ADDR_LEN);
}

void zml_cfg_get_patchram_path(char* path) {
  char value[ZML_CFG_PROP_VALUE_MAX];
  // An unset property leaves path as it was, so a patch file chosen earlier stays in force. A set
  // one replaces it, cut to KSV_PATCHFILE_MAX characters.
  if (get_property_by_key(ZML_CFG_KEY_PATCHFILE, value, nullptr) == 0) return;
  CFG_LOG(ANDROID_LOG_INFO, "%s: %s=%s", "zml_cfg_get_patchram_path", property_names[ZML_CFG_KEY_PATCHFILE], value);
  copy_text(path, KSV_PATCHFILE_MAX + 1, value);
}

void zml_cfg_get_3way_conf_support(uint8_t* p_support) {
  char value[ZML_CFG_PROP_VALUE_MAX];
  *p_support = 1;
  // Support is switched off by the exact text "false" alone; "0" or "FALSE" leaves the 1 stored
  // above.
  if (get_property_by_key(ZML_CFG_KEY_3WAY_SUPPORT, value, "true") == 0) return;
  CFG_LOG(ANDROID_LOG_INFO, "%s: %s=%s", "zml_cfg_get_3way_conf_support", property_names[ZML_CFG_KEY_3WAY_SUPPORT],
          value);
  if (std::strcmp(value, "false") == 0) *p_support = 0;
}

// Both polarities are parsed as hexadecimal bytes and fall back to 1 independently, so a malformed
// value for one does not affect the other.
void zml_cfg_get_lpm_params(uint8_t* p_bt_wake_polarity, uint8_t* p_host_wake_polarity) {
  static constexpr const char* kFn = "zml_cfg_get_lpm_params";
  *p_bt_wake_polarity = read_hex_byte(ZML_CFG_KEY_BT_WAKE_POLAR, 1);
  CFG_LOG(ANDROID_LOG_INFO, "%s: %s=%d", kFn, property_names[ZML_CFG_KEY_BT_WAKE_POLAR], *p_bt_wake_polarity);
  *p_host_wake_polarity = read_hex_byte(ZML_CFG_KEY_HOST_WAKE_POLAR, 1);
  CFG_LOG(ANDROID_LOG_INFO, "%s: %s=%d", kFn, property_names[ZML_CFG_KEY_HOST_WAKE_POLAR], *p_host_wake_polarity);
}

void zml_cfg_get_sco_pcm_params(uint8_t* p_sco_pcm_params) {
  p_sco_pcm_params[KSV_SCO_PCM_CLOCK_BYTE] = read_hex_byte(ZML_CFG_KEY_PCM_CLK, 0);
  // The role is read once and stored in two places, which keeps both bytes equal even if the
  // property changes meanwhile. Bytes of the record other than these and the clock are left alone.
  const uint8_t role = read_hex_byte(ZML_CFG_KEY_PCM_MS_ROLE, 0);
  p_sco_pcm_params[KSV_SCO_PCM_ROLE_BYTE_A] = role;
  p_sco_pcm_params[KSV_SCO_PCM_ROLE_BYTE_B] = role;
}

// path must hold a terminated string on entry, because the log line prints it even when the
// property is unset and nothing was copied.
void zml_cfg_get_contacts_db(char* path) {
  char value[ZML_CFG_PROP_VALUE_MAX];
  if (get_property_by_key(ZML_CFG_KEY_CONTACTS_DB, value, nullptr) > 0) copy_text(path, KSV_CONTACTS_DB_MAX + 1, value);
  CFG_LOG(ANDROID_LOG_DEBUG, "%s: %s=%s", "zml_cfg_get_contacts_db", property_names[ZML_CFG_KEY_CONTACTS_DB], path);
}

int zml_cfg_get_hwtun_port() {
  char value[ZML_CFG_PROP_VALUE_MAX];
  if (get_property_by_key(ZML_CFG_KEY_HWTUN_PORT, value, "10000") == 0) return ZML_CFG_DEFAULT_HWTUN_PORT;
  CFG_LOG(ANDROID_LOG_INFO, "%s: %s=%s", "zml_cfg_get_hwtun_port", property_names[ZML_CFG_KEY_HWTUN_PORT], value);
  const int port = cfg_atoi(value);
  // This also catches text that is no number, which cfg_atoi turns into 0. "abc" and "70000" both
  // give the default port, while "8080" is returned as 8080.
  if (port < 1 || port > 65535) {
    CFG_LOG(ANDROID_LOG_ERROR, "%s: port %s out of range, using %d", property_names[ZML_CFG_KEY_HWTUN_PORT], value,
            ZML_CFG_DEFAULT_HWTUN_PORT);
    return ZML_CFG_DEFAULT_HWTUN_PORT;
  }
  return port;
}

BOOLEAN zml_cfg_get_amp_usage() {
  char value[ZML_CFG_PROP_VALUE_MAX];
  // A failed read counts as TRUE, as does any text other than the exact "false".
  if (get_property_by_key(ZML_CFG_KEY_USE_AMP, value, "true") == 0) return TRUE;
  return std::strcmp(value, "false") == 0 ? FALSE : TRUE;
}

uint16_t zml_cfg_get_company_id() {
  return static_cast<uint16_t>(read_hex_setting(ZML_CFG_PROP_COMPANY_ID, "FFFF", ZML_CFG_DEFAULT_COMPANY_ID, 4));
}

uint32_t zml_cfg_get_avrc_company_id() {
  return read_hex_setting(ZML_CFG_PROP_AVRC_COMPANY_ID, "FFFFFF", ZML_CFG_DEFAULT_AVRC_COMPANY_ID, 6);
}

void zml_cfg_get_hwtun_bind_addr(char* out, size_t n) {
  char value[ZML_CFG_PROP_VALUE_MAX];
  in_addr parsed{};
  // inet_pton serves as a syntax check here; the parsed address is dropped and the text itself is
  // handed on. The longest dotted form has 15 characters, hence the 16 bytes asked of out.
  if (get_property_by_name(ZML_CFG_PROP_HWTUN_BIND, value, ZML_CFG_DEFAULT_HWTUN_BIND) == 0 ||
      inet_pton(AF_INET, value, &parsed) != 1) {
    // An empty value means the read itself failed, which get_property_by_name has already logged;
    // this message is for text that is present but no address.
    if (value[0] != '\0')
      CFG_LOG(ANDROID_LOG_ERROR, "%s: malformed address [%s], using %s", ZML_CFG_PROP_HWTUN_BIND, value,
              ZML_CFG_DEFAULT_HWTUN_BIND);
    copy_text(out, n, ZML_CFG_DEFAULT_HWTUN_BIND);
    return;
  }
  copy_text(out, n, value);
}

// Both words are converted into locals before p_mask is touched, so the mask is never half
// updated. "3,1" stores 3 and 1, which selects module ids 0, 1 and 32.
void zml_cfg_get_module_mask(uint32_t* p_mask) {
  char value[ZML_CFG_PROP_VALUE_MAX];
  if (get_property_by_name(ZML_CFG_PROP_MODULE_MASK, value, "") == 0 || value[0] == '\0') return;
  char* comma = std::strchr(value, ',');
  uint32_t w0 = 0, w1 = 0;
  // Ending the string at the comma lets value serve as the first word, with second pointing behind
  // it in the same buffer.
  if (comma != nullptr) *comma = '\0';
  const char* second = comma != nullptr ? comma + 1 : "";
  // Eight hexadecimal digits fill one 32-bit word, so longer words are refused, as are a missing
  // comma and an empty word on either side.
  if (comma == nullptr || std::strlen(value) == 0 || std::strlen(value) > 8 || std::strlen(second) == 0 ||
      std::strlen(second) > 8 || !scru_ascii_2_uint(value, 4, &w0) || !scru_ascii_2_uint(second, 4, &w1)) {
    CFG_LOG(ANDROID_LOG_ERROR, "%s: malformed value, the mask stays x%08x,x%08x", ZML_CFG_PROP_MODULE_MASK, p_mask[0],
            p_mask[1]);
    return;
  }
  p_mask[0] = w0;
  p_mask[1] = w1;
  CFG_LOG(ANDROID_LOG_INFO, "%s: x%08x,x%08x", ZML_CFG_PROP_MODULE_MASK, w0, w1);
}

// The patch file, contacts path and module mask keep what the record already holds when their
// property is unset, so its initial values matter for those. The address, three-way flag,
// polarities and the PCM clock and role bytes are overwritten in every case.
void zml_cfg_getproperties() {
  zml_cfg_get_bdaddr(ksv_appl_cfg.local_addr);
  zml_cfg_get_patchram_path(ksv_appl_cfg.patchfile);
  zml_cfg_get_3way_conf_support(&ksv_appl_cfg.three_way_support);
  zml_cfg_get_lpm_params(&ksv_appl_cfg.bt_wake_polarity, &ksv_appl_cfg.host_wake_polarity);
  zml_cfg_get_sco_pcm_params(ksv_appl_cfg.sco_pcm_params);
  zml_cfg_get_contacts_db(ksv_appl_cfg.contacts_db);
  zml_cfg_get_module_mask(ksv_appl_cfg.module_mask);
}

// ---------------------------------------------------------------------------
// Run-time switches.

BOOLEAN zml_cfg_get_zmld_status() {
  char value[ZML_CFG_PROP_VALUE_MAX];
  // Reads through property_get directly with default "0", so an unset property is simply FALSE and
  // leaves no error line.
  property_get(ZML_CFG_PROP_ZMLD, value, "0");
  return std::strcmp(value, "1") == 0 ? TRUE : FALSE;
}

// Returns the result of property_set, where 0 means success. The value is written as "1" or "0",
// the form zml_cfg_get_zmld_status compares with.
int zml_cfg_set_zmld_status(BOOLEAN on) {
  const char* value = on ? "1" : "0";
  const int ret = property_set(ZML_CFG_PROP_ZMLD, value);
  CFG_LOG(ANDROID_LOG_VERBOSE, "%s: %s=%s, ret=%d\n", "zml_cfg_set_zmld_status", ZML_CFG_PROP_ZMLD, value, ret);
  return ret;
}

int zml_cfg_set_zmld_pid(int pid) {
  char value[ZML_CFG_PROP_VALUE_MAX];
  std::snprintf(value, sizeof value, "%d", pid);
  CFG_LOG(ANDROID_LOG_VERBOSE, "zmld_cfg_zmld_pid : %s = %s\n", ZML_CFG_PROP_ZMLD_PID, value);
  const int ret = property_set(ZML_CFG_PROP_ZMLD_PID, value);
  if (ret != 0)
    CFG_LOG(ANDROID_LOG_ERROR, "zml_cfg_set_zmld_pid failed : %s = %s, ret = %d\n", ZML_CFG_PROP_ZMLD_PID, value, ret);
  else
    CFG_LOG(ANDROID_LOG_VERBOSE, "zml_cfg_set_zmld_pid success : %s = %s, ret = %d\n", ZML_CFG_PROP_ZMLD_PID, value,
            ret);
  return ret;
}

void zml_cfg_get_zmld_pid(char* value) { property_get(ZML_CFG_PROP_ZMLD_PID, value, ""); }

BOOLEAN zml_cfg_get_android_bt_status() {
  // Polled often: read without any log line.
  char value[ZML_CFG_PROP_VALUE_MAX];
  property_get(ZML_CFG_PROP_ACTIVATION, value, "0");
  return std::strcmp(value, "1") == 0 ? TRUE : FALSE;
}

// Returns the number itself rather than a BOOLEAN: "2" gives 2, and text that is no number gives
// 0.
int zml_cfg_is_soft_onoff_enabled() {
  char value[ZML_CFG_PROP_VALUE_MAX];
  if (get_property_by_name(ZML_CFG_PROP_SOFT_ONOFF, value, "0") == 0) return 0;
  CFG_LOG(ANDROID_LOG_VERBOSE, "zml_cfg_get_soft_onoff_enabled : %s = %s\n", ZML_CFG_PROP_SOFT_ONOFF, value);
  return cfg_atoi(value);
}

// An unset property counts as TRUE here, while the two readers below treat it as FALSE.
BOOLEAN zml_cfg_get_avrcp_pass_thru_status() { return read_flag_one(ZML_CFG_PROP_AVRCP_PASS_THRU, "1"); }
BOOLEAN zml_cfg_get_call_active_status() { return read_flag_one(ZML_CFG_PROP_CALL_ACTIVE, nullptr); }
BOOLEAN zml_cfg_get_btport_redirection_enable() { return read_flag_one(ZML_CFG_PROP_BTPORT_REDIR, nullptr); }

// bd_addr is not written when the property is unset or has the wrong shape; use it only after
// TRUE.
BOOLEAN zml_cfg_getBDAFilterCond(BD_ADDR bd_addr) {
  char value[ZML_CFG_PROP_VALUE_MAX];
  BOOLEAN ok = FALSE;
  CFG_LOG(ANDROID_LOG_DEBUG, "+zml_cfg_getBDAFilterCond getting property %s", ZML_CFG_PROP_INQ_FILTER_BDA);
  if (get_property_by_name(ZML_CFG_PROP_INQ_FILTER_BDA, value, nullptr) > 0) {
    // Six fields "HH" separated by ':' : 17 characters.
    bool form = std::strlen(value) == 3 * BD_ADDR_LEN - 1;
    // Checks the separators at positions 2, 5, 8, 11 and 14. The loop is skipped when the length
    // was wrong, so it does not look at characters beyond the text.
    for (size_t i = 0; form && i < BD_ADDR_LEN - 1; ++i) form = value[3 * i + 2] == ':';
    if (form) {
      char digits[2 * BD_ADDR_LEN + 1];
      // Drops the separators by copying two characters from each group of three: field 1 comes
      // from positions 3 and 4 and lands in digits 2 and 3. Whether they are hexadecimal is left
      // to the conversion.
      for (size_t i = 0; i < BD_ADDR_LEN; ++i) {
        digits[2 * i] = value[3 * i];
        digits[2 * i + 1] = value[3 * i + 1];
      }
      digits[2 * BD_ADDR_LEN] = '\0';
      ok = scru_ascii_2_bdaddr(digits, bd_addr);
    }
  }
  CFG_LOG(ANDROID_LOG_DEBUG, "-zml_cfg_getBDAFilterCond bdaddr=%s, nRet=%d", value, ok);
  return ok;
}

BOOLEAN zml_cfg_get_trace_prop() {
  char value[ZML_CFG_PROP_VALUE_MAX];
  // This property acts as a gate: when it is unset, no level is applied at all. Its text is not
  // used at this point, and the buffer is reused for the rows below.
  if (get_property_by_name(ZML_CFG_PROP_TRC_BTAPP, value, nullptr) == 0) return FALSE;

  tBTTRC_LEVEL pairs[BTTRC_MAP_SIZE];
  int count = 0;
  for (const tBTTRC_FUNC_MAP* row = bttrc_set_level_map; row->layer_id_start != 0; ++row) {
    // The 8 spare bytes keep an overlong name recognisable: even when snprintf cuts it, it is
    // still too long for name_too_long and is refused, instead of being shortened into some other
    // valid name.
    char name[ZML_CFG_PROP_NAME_MAX + 8];
    std::snprintf(name, sizeof name, "%s%s", ZML_CFG_PROP_TRACE_PREFIX, row->trc_name);
    // Rows without a property, like those with a malformed level, are left out of the list, so
    // count can be smaller than the number of map rows.
    if (get_property_by_name(name, value, nullptr) == 0) continue;
    uint8_t level = 0;
    if (!scru_ascii_2_uint(value, 1, &level)) {
      CFG_LOG(ANDROID_LOG_ERROR, "[bttrc] %s: malformed level [%s] ignored", name, value);
      continue;
    }
    pairs[count++] = {row->layer_id_start, level};
  }
  // The list ends with a zero pair, just as the map ends with a zero layer id. The array has a
  // slot for the map's end row, so the pair fits even when every other row supplied a level.
  pairs[count] = {0, 0};
  BTA_SysSetTraceLevel(pairs);
  CFG_LOG(ANDROID_LOG_INFO, "[bttrc] Set Trace Levels for %d modules. map size: %d", count, kTraceMapSize);
  return TRUE;
}

// ---------------------------------------------------------------------------
// FM tuning family.

int ZML_CfgGetFmPiMatchTimeout() {
  const int cnt = read_fm_number("ZML_CfgGetFmPiMatchTimeout", kFmPiTimeoutCnt, "5");
  if (cnt >= kFmPiTimeoutMinCnt && cnt <= kFmPiTimeoutMaxCnt) return cnt * ZML_FM_PI_TIMEOUT_UNIT;
  const int dflt = ZML_FM_PI_TIMEOUT_DEFAULT_CNT * ZML_FM_PI_TIMEOUT_UNIT;
  CFG_LOG(ANDROID_LOG_INFO, "Out of range: %d, Keep default value %d = %dms => %dcnt", cnt,
          ZML_FM_PI_TIMEOUT_DEFAULT_CNT, kFmPiTimeoutDefaultMs, dflt);
  return dflt;
}

uint8_t ZML_CfgGetFmAfSnrTolerance() {
  return static_cast<uint8_t>(read_fm_number("ZML_CfgGetFmAfSnrTolerance", kFmAfSnrTolerance, "0"));
}

int8_t ZML_CfgGetFmAfSnrThresh() {
  int8_t v = static_cast<int8_t>(read_fm_number("ZML_CfgGetFmAfSnrThresh", kFmAfSnrThresh, "127"));
  // 127 is also the default text, so an unset property returns 16, not 127.
  if (v == 127) v = kFmAfSnrThreshFor127;
  CFG_LOG(ANDROID_LOG_INFO, "ZML_CfgGetFmAfSnrThresh : af_snr_thresh : return %d", v);
  return v;
}

uint8_t ZML_CfgGetFmScanStep() {
  return static_cast<uint8_t>(read_fm_number("ZML_CfgGetFmScanStep", kFmScanStep, "0"));
}

uint8_t ZML_CfgGetFmAfRssiThresh() {
  const int v = read_fm_number("ZML_CfgGetFmAfRssiThresh", kFmAfRssiThresh, "105");
  // Tests bit 7 instead of comparing a range: 130 (0x82) and -1 both have it set and give 105,
  // while 90 is returned unchanged.
  if ((static_cast<unsigned>(v) & 0x80u) != 0) return kFmAfRssiThreshDefault;
  return static_cast<uint8_t>(v);
}

// The sign is judged after narrowing to 8 bits, so 200 becomes -56 and gives 32. An unset property
// returns 127 here, unlike in ZML_CfgGetFmAfSnrThresh.
int8_t ZML_CfgGetFmSnrThresh() {
  const int8_t v = static_cast<int8_t>(read_fm_number("ZML_CfgGetFmSnrThresh", kFmSnrThresh, "127"));
  return v < 0 ? kFmSnrThreshForNegative : v;
}

int ZML_CfgGetFmBlndmuteIfNeeded(zml_fm_blndmute_cfg* p_cfg) {
  if (p_cfg == nullptr) return 0;
  // The default is "1", so an unset switch still fills the record; any other number returns before
  // p_cfg is touched.
  if (read_fm_number("ZML_CfgGetFmBlndmuteIfNeeded", kFmSetBlndmute, "1") != 1) return 0;

  uint8_t bytes[sizeof(zml_fm_blndmute_cfg)];
  for (size_t i = 0; i < sizeof bytes; ++i) {
    const BlndRow& row = kBlndRows[i];
    char value[ZML_CFG_PROP_VALUE_MAX];
    zml_cfg_get_fm_property(row.name, value, row.default_text);
    const int v = cfg_atoi(value);
    int out = v;
    switch (row.rule) {
      case BlndRule::kByteBelow64:
        // Narrowing comes before the comparison: 316 becomes 60 and is kept, while 70 is replaced
        // by the row's default.
        out = static_cast<uint8_t>(v);
        if (out >= 64) out = row.default_value;
        break;
      case BlndRule::kSignedByte:
        if (v < -128 || v > 127) out = row.default_value;
        break;
      case BlndRule::kByteMuteWindow:
        // -1 narrows to 255 and is therefore kept, whereas 100 falls inside the window and is
        // replaced.
        out = static_cast<uint8_t>(v);
        if (out >= 64 && out <= 254) out = row.default_value;
        break;
    }
    // Negative values are stored as their two's complement byte, so -56 becomes 0xC8 and reads
    // back as -56 through the int8_t member.
    bytes[i] = static_cast<uint8_t>(out);
  }
  // Copying raw bytes works because the record consists of eight one-byte members without padding,
  // in the same order as the rows.
  std::memcpy(p_cfg, bytes, sizeof bytes);
  return 1;
}
