// Local device-identification records from the configuration file: up to
// three "[DID]" sections of key = value pairs, published at enable.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "adaptation/btapp/btapp_dm_int.h"
#include "app/dm/bta_dm_api.h"
#include "main/zml_cfg.h"
#include "platform/log.h"
#include "stack/sdp/sdp_api.h"

const char* btapp_did_conf_path = "/etc/bluetooth/did.conf";
// Slot 0 stands for the section head, the other nine for the accepted attributes. An empty value
// means the attribute was not given.
tBTAPP_CONF_PAIR did_conf_pairs[10] = {
    {"[DID]", ""},         {"recordNumber", ""},       {"primaryRecord", ""},      {"vendorId", ""},
    {"vendorIdSource", ""}, {"productId", ""},          {"version", ""},            {"clientExecutableURL", ""},
    {"serviceDescription", ""}, {"documentationURL", ""},
};

namespace {

constexpr const char* TAG = "BTAPP_CONF";

tBTAPP_CONF_PAIR* find_key(const char* key) {
  // Starts at 1 so that the section head in slot 0 is never taken for an attribute. The match is
  // case-sensitive.
  for (int i = 1; i < 10; ++i)
    if (std::strcmp(did_conf_pairs[i].key, key) == 0) return &did_conf_pairs[i];
  return nullptr;
}

// Gives nullptr for an attribute left empty as well as for an unknown key, so callers need one
// test before using their default.
const char* value_of(const char* key) {
  const tBTAPP_CONF_PAIR* p = find_key(key);
  return p != nullptr && p->value[0] != '\0' ? p->value : nullptr;
}

}  // namespace

// Fills the table from the n-th section, counted from 1. Returns 1 when that section was found and
// its attribute names were all known, else 0. The table is not cleared here, and after a 0 it may
// hold part of a section.
int zml_cfg_parse_conf_file(unsigned n) {
  FILE* f = std::fopen(btapp_did_conf_path, "r");
  if (f == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "Cannot open file %s", btapp_did_conf_path);
    return 0;
  }
  char line[256];
  unsigned line_no = 0, first = 0, sections = 0;
  bool found = false;
  int result = -1;
  while (result < 0 && std::fgets(line, sizeof(line), f) != nullptr) {
    ++line_no;
    if (char* hash = std::strchr(line, '#')) *hash = '\0';
    if (line[0] == '\0' || line[0] == '\r' || line[0] == '\n') continue;
    if (found && line[0] == '[') break;
    // Tokens alternate between key and value, and each line starts again with a key: "vendorId =
    // 0x000F" gives vendorId, then 0x000F. A key without a value leaves its slot as it was.
    bool key_pos = true;
    tBTAPP_CONF_PAIR* pending = nullptr;
    char* save = nullptr;
    for (char* tok = strtok_r(line, " \t\r\n\"'=", &save); tok != nullptr; tok = strtok_r(nullptr, " \t\r\n\"'=", &save)) {
      if (key_pos) {
        if (std::strcmp(tok, "[DID]") == 0) {
          if (++sections == n) {
            found = true;
            first = line_no;
            std::strcpy(did_conf_pairs[0].value, "1");
          }
          continue;  // a section head has no value
        }
        // Names are checked only inside the wanted section, so an unknown attribute in another
        // section does not fail this one.
        if (found && sections == n) {
          pending = find_key(tok);
          if (pending == nullptr) {
            __android_log_print(ANDROID_LOG_ERROR, TAG, "Attribute %s does not belong to %s configuration", tok, "[DID]");
            result = 0;
            break;
          }
        }
        key_pos = false;
      } else {
        if (pending != nullptr) {
          std::strncpy(pending->value, tok, sizeof(pending->value) - 1);
          pending->value[sizeof(pending->value) - 1] = '\0';
        }
        pending = nullptr;
        key_pos = true;
      }
    }
  }
  std::fclose(f);
  if (result == 0) return 0;
  if (found) {
    __android_log_print(ANDROID_LOG_DEBUG, TAG, "Read %s configuration #%u from lines %u to %u in file %s", "[DID]", n,
                        first, line_no, btapp_did_conf_path);
    return 1;
  }
  __android_log_print(ANDROID_LOG_ERROR, TAG, "%s configuration not found in file %s", "[DID]", btapp_did_conf_path);
  return 0;
}

void btapp_conf_set_local_did() {
  for (unsigned n = 1; n <= 3; ++n) {
    for (tBTAPP_CONF_PAIR& p : did_conf_pairs) p.value[0] = '\0';
    if (!zml_cfg_parse_conf_file(n)) continue;
    const char* num = value_of("recordNumber");
    if (num == nullptr) {
      __android_log_print(ANDROID_LOG_DEBUG, TAG, "[%d] Unknown %s", n, "recordNumber");
      continue;
    }
    // The file counts records from 1, the stack from 0: recordNumber 1 gives handle 0, and 3 gives
    // 2, the highest accepted below. Base 0 lets numbers be written in decimal or with 0x.
    const long handle = std::strtol(num, nullptr, 0) - 1;
    const char* v = value_of("vendorId");
    const long vendor = v != nullptr ? std::strtol(v, nullptr, 0) : zml_cfg_get_company_id();  // the maker's identifier (a setting)
    const char* s = value_of("vendorIdSource");
    const long source = s != nullptr ? std::strtol(s, nullptr, 0) : 1;
    // A missing vendorId was replaced by the configured company id, so that value has to pass the
    // 0xFFFF test too.
    if (handle < 0 || handle > 2 || (source != 1 && source != 2) || vendor == 0xFFFF) {
      __android_log_print(ANDROID_LOG_ERROR, TAG, "DID record #%u not set", n);
      for (const tBTAPP_CONF_PAIR& p : did_conf_pairs) __android_log_print(ANDROID_LOG_ERROR, TAG, "%s:%s", p.key, p.value);
      continue;
    }
    sdp_di_record rec{};
    rec.vendor = static_cast<uint16_t>(vendor);
    rec.vendor_id_source = static_cast<uint16_t>(source);
    const char* pr = value_of("productId");
    rec.product = static_cast<uint16_t>(pr != nullptr ? std::strtol(pr, nullptr, 0) : 0);
    const char* ver = value_of("version");
    rec.version = static_cast<uint16_t>(ver != nullptr ? std::strtol(ver, nullptr, 0) : 0);
    std::string primary = value_of("primaryRecord") != nullptr ? value_of("primaryRecord") : "";
    for (char& c : primary) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rec.primary_record = primary == "true" || primary == "1";
    const char* keys[3] = {"clientExecutableURL", "serviceDescription", "documentationURL"};
    char* slots[3] = {rec.client_executable_url, rec.service_description, rec.documentation_url};
    // keys and slots run in parallel and must keep the same order. An attribute not given leaves
    // its text zeroed by the initialiser of rec.
    for (int i = 0; i < 3; ++i) {
      if (const char* t = value_of(keys[i])) {
        std::strncpy(slots[i], t, SDP_MAX_ATTR_LEN - 1);
        slots[i][SDP_MAX_ATTR_LEN - 1] = '\0';
      }
    }
    __android_log_print(ANDROID_LOG_INFO, TAG,
                        "[%u] primary_record=%d vendor_id=0x%04X vendor_id_source=0x%04X product_id=0x%04X "
                        "version=0x%04X",
                        n, rec.primary_record ? 1 : 0, rec.vendor, rec.vendor_id_source, rec.product, rec.version);
    uint32_t h = static_cast<uint32_t>(handle);
    if (BTA_DmSetLocalDiRecord(&rec, &h) != 0) __android_log_print(ANDROID_LOG_ERROR, TAG, "SetLocalDiInfo failed for #%u!", n);
  }
}

namespace {
void add_di_record_in_btu(const uint8_t*) {
  sdp_di_record rec{};
  rec.vendor = zml_cfg_get_company_id();
  rec.vendor_id_source = 1;
  rec.product = 0x1234;
  rec.version = 0x0312;
  rec.primary_record = false;
  uint32_t h;
  {
    // The lock covers only the copy of the handle and is taken again to store the result, so it is
    // not held during the stack call.
    std::lock_guard<std::recursive_mutex> lock(btapp_dm_mutex);
    h = btui_cb.di_handle;
  }
  const uint8_t st = BTA_DmSetLocalDiRecord(&rec, &h);
  if (st != 0) __android_log_print(ANDROID_LOG_ERROR, TAG, "btapp_dm_add_di_record: status %d", st);
  std::lock_guard<std::recursive_mutex> lock(btapp_dm_mutex);
  btui_cb.di_handle = h;
}
}  // namespace

void btapp_dm_add_di_record() { btapp_dm_in_btu(add_di_record_in_btu, nullptr, 0); }

// The handle is a by-value copy: whatever the call writes through its address does not reach the
// caller.
uint8_t btapp_dm_get_di_local_record(sdp_di_get_record* p_rec, uint32_t handle) {
  return BTA_DmGetLocalDiRecord(p_rec, &handle);
}
