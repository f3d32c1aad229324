// The push-to-share engine's API and its peer recognition. The API functions
// post messages to the stack task, apart from the registration and the
// application data, which only store. The recognition functions (the name
// hash, the EIR feature record, the hash-exchange message) keep no state.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/busapp/bta_busapp_int.h"
#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "platform/properties.h"

namespace {

// Used by bta_busapp_hash_seed() when the property is empty or is not wholly a hexadecimal number.
// Two peers match only if their seeds agree, since the seed enters the hash of every name.
constexpr uint32_t kDefaultSeed = 0x5EED7A55;  // shared by every peer of the feature unless configured otherwise

tBTA_BUSAPP_CB& cb() { return bta_busapp_cb; }

// Handed to bta_sys_register() by address, so it has to outlive the registration, which its static
// storage guarantees. It names the event handler and the disable function for the module.
constexpr tBTA_SYS_REG bta_busapp_reg = {bta_busapp_hdl_event, bta_busapp_disable};

// Common path of the posting API functions: it checks the caller against the registration, fills
// one message and queues it. BTA_BUSAPP_OK therefore means only that the request was queued.
// Whether the current state accepts the event is decided later by the state's handler, and the
// outcome reaches the application through its callback.
uint8_t post_api(const char* p_fn, uint8_t app_id, uint16_t event, uint16_t duration = 0, uint8_t format = 0,
                 const char* p_name = nullptr, const uint8_t* p_addr = nullptr) {
  APPL_TRACE_EVENT("%s(app_id %d)", p_fn, app_id);
  if (cb().state == BTA_BUSAPP_UNREGISTERED_ST || app_id != cb().app_id) {
    APPL_TRACE_ERROR("%s(): app_id(%d) is not registered", p_fn, app_id);
    return BTA_BUSAPP_FAIL;
  }
  auto* p = static_cast<tBTA_BUSAPP_API_MSG*>(GKI_getbuf(sizeof(tBTA_BUSAPP_API_MSG)));
  if (p == nullptr) {
    APPL_TRACE_ERROR("%s(): out of resource", p_fn);
    return BTA_BUSAPP_NO_RESOURCE;
  }
  // Zeroing first gives the arguments a call leaves out a defined value: without p_name the name
  // is the empty string, without p_addr the address is all zero.
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = event;
  p->app_id = app_id;
  p->duration = duration;
  p->format = format;
  // The name is copied, so the caller's string may go away once the call returns. A name longer
  // than 256 characters is cut to fit, with its terminator kept.
  if (p_name) std::snprintf(p->name, sizeof(p->name), "%s", p_name);
  if (p_addr) bdcpy(p->bd_addr, p_addr);
  bta_sys_sendmsg(p);
  return BTA_BUSAPP_OK;
}

}  // namespace

// ---------------------------------------------------------------- recognition
uint32_t bta_busapp_calculate_hash(uint32_t initval, const uint8_t* k, uint32_t length) {
  // lookup2 (Bob Jenkins, 1996): the published mix.
  uint32_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = initval;
  // The order of these subtractions, xors and shifts is part of the hash: any change gives other
  // values, and peers running the unchanged function would no longer be recognised.
  auto mix = [&]() {
    a -= b; a -= c; a ^= (c >> 13);
    b -= c; b -= a; b ^= (a << 8);
    c -= a; c -= b; c ^= (b >> 13);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 16);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 3);
    b -= c; b -= a; b ^= (a << 10);
    c -= a; c -= b; c ^= (b >> 15);
  };
  // Assembles the word byte by byte, so the result depends neither on the host's byte order nor on
  // the alignment of the key.
  auto le = [](const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; };
  uint32_t len = length;
  while (len >= 12) {
    a += le(k);
    b += le(k + 4);
    c += le(k + 8);
    mix();
    k += 12;
    len -= 12;
  }
  // The full length is added, not the remainder. For a 26-byte key the loop runs twice and leaves
  // len at 2, but c grows by 26.
  c += length;
  // Entry is at the number of bytes left and falls down to 1, so 5 left over adds k[4] to b and
  // then k[3] to k[0] to a. Bytes 8 to 10 go into c from bit 8 upwards, clear of the length.
  switch (len) {  // the lowest byte of c is the length's
    case 11: c += uint32_t(k[10]) << 24; [[fallthrough]];
    case 10: c += uint32_t(k[9]) << 16; [[fallthrough]];
    case 9: c += uint32_t(k[8]) << 8; [[fallthrough]];
    case 8: b += uint32_t(k[7]) << 24; [[fallthrough]];
    case 7: b += uint32_t(k[6]) << 16; [[fallthrough]];
    case 6: b += uint32_t(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += uint32_t(k[3]) << 24; [[fallthrough]];
    case 3: a += uint32_t(k[2]) << 16; [[fallthrough]];
    case 2: a += uint32_t(k[1]) << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    default: break;
  }
  mix();
  return c;
}

// The property is read anew on each call. The registered application keeps the hash computed at
// registration, so a changed seed takes effect for it only when it registers again.
uint32_t bta_busapp_hash_seed() {
  char v[PROPERTY_VALUE_MAX];
  property_get("service.tzel.bt.busapp_hash_seed", v, "");
  char* end = nullptr;
  const unsigned long s = std::strtoul(v, &end, 16);
  // The whole value has to parse: "1F" gives 0x1F, while "1Fz" stops at the 'z' and gives the
  // default. The empty check is needed because strtoul() also leaves end on the terminator for an
  // empty string.
  return (v[0] != '\0' && end != nullptr && *end == '\0') ? static_cast<uint32_t>(s) : kDefaultSeed;
}

// A null name gives the bare seed, whereas an empty name still goes through the final mix with
// length 0.
uint32_t bta_busapp_get_hash(const char* p_name) {
  const uint32_t seed = bta_busapp_hash_seed();
  if (p_name == nullptr) return seed;
  uint8_t wide[2 * BTA_BUSAPP_APP_NAME_LEN];
  uint32_t n = 0;
  // Each byte becomes a 16-bit unit with a zero high byte, so "AB" is hashed as the four bytes 41
  // 00 42 00. Bytes above 0x7F are widened singly too, without any UTF-8 decoding.
  for (; n < BTA_BUSAPP_APP_NAME_LEN && p_name[n]; ++n) {
    wide[2 * n] = static_cast<uint8_t>(p_name[n]);
    wide[2 * n + 1] = 0;
  }
  return bta_busapp_calculate_hash(seed, wide, 2 * n);
}

bool bta_busapp_search_tzel_aware(const uint8_t* p_data, uint8_t len, uint32_t hash, uint16_t company_id) {
  // The shortest useful input is 8 bytes: 2 for the company id, 2 for a record's type and length,
  // and 4 for the hash.
  if (p_data == nullptr || len <= 7) return false;
  zml::ByteReader r(p_data, len);
  if (r.le16() != company_id) return false;
  while (r.remaining() >= 2) {
    const uint8_t type = r.u8();
    const uint8_t rlen = r.u8();
    if (rlen > r.remaining()) break;  // a record that does not fit ends the walk
    // A hash record with another value does not end the walk, so several can stand side by side.
    // One whose length is not 4 is skipped like an unknown type, which keeps the reader at the
    // start of the next record.
    if (type == BUSAPP_EIR_REC_HASH && rlen == 4) {
      const uint32_t h = r.le32();
      if (h == hash) {
        APPL_TRACE_DEBUG("bta_busapp_search_tzel_aware(): Found hash:0x%08X", h);
        return true;
      }
    } else {
      r.skip(rlen);
    }
  }
  return false;
}

uint16_t bta_busapp_build_msg(uint8_t type, uint32_t hash, const uint8_t* p_app, uint16_t app_len, uint8_t* p_out) {
  // Longer data is cut silently, which keeps the message within BUSAPP_MSG_MAX, the size p_out
  // must have.
  if (app_len > BTA_BUSAPP_APP_DATA_LEN) app_len = BTA_BUSAPP_APP_DATA_LEN;
  zml::ByteWriter w(p_out, BUSAPP_MSG_MAX);
  w.u8(type);
  // Counts what follows this field: 7 for the hash record (1 + 2 + 4), plus 3 + app_len for an
  // application record. With 5 bytes of data the field holds 15 and the whole message is 18 bytes.
  w.be16(static_cast<uint16_t>(app_len ? 10 + app_len : 7));
  w.u8(BUSAPP_REC_HASH);
  w.be16(4);
  w.be32(hash);
  if (app_len) {
    w.u8(BUSAPP_REC_APP);
    w.be16(app_len);
    w.bytes(p_app, app_len);
  }
  return static_cast<uint16_t>(w.written());
}

bool bta_busapp_parse_msg(const uint8_t* p_msg, uint16_t len, uint8_t type, uint32_t hash, const uint8_t** p_app,
                          uint16_t* p_app_len) {
  *p_app = nullptr;
  *p_app_len = 0;
  // Ten bytes are the type, the length field and a complete hash record, so the fixed reads below
  // stay within the message.
  if (len < 10) return false;
  zml::ByteReader r(p_msg, len);
  if (r.u8() != type) return false;
  const uint16_t total = r.be16();
  const uint8_t rec = r.u8();
  const uint16_t rlen = r.be16();
  const uint32_t h = r.be32();
  // The verdict is kept rather than returned at once, so application data is also handed out when
  // the hash differs. The caller has to look at the result before relying on the data.
  const bool ok = rec == BUSAPP_REC_HASH && rlen == 4 && h == hash;
  // A length field of 7 means that no application record follows. The further 3 bytes needed are
  // that record's type and length. The data is not copied, so *p_app lasts only as long as the
  // message buffer.
  if (total > 10 && r.remaining() >= 3 && r.u8() == BUSAPP_REC_APP) {
    // The data is cut to what was read (and to 64 bytes), whatever its
    // length field says.
    uint16_t n = r.be16();
    if (n > r.remaining()) n = static_cast<uint16_t>(r.remaining());
    if (n > BTA_BUSAPP_APP_DATA_LEN) n = BTA_BUSAPP_APP_DATA_LEN;
    *p_app = r.cursor();
    *p_app_len = n;
  }
  return ok;
}

// ---------------------------------------------------------------- API
uint8_t BTA_BusAppRegister(uint8_t app_id, tBTA_BUSAPP_CBACK p_cback, const char* p_name, const char* p_folder,
                           uint8_t sec_mask) {
  APPL_TRACE_EVENT("BTA_BusAppRegister(app_id %d, name %s, folder %s)", app_id, p_name ? p_name : "",
                   p_folder ? p_folder : "");
  // Only one application can be registered at a time. A second call fails, even with the same
  // app_id, until the first has been deregistered.
  if (cb().state != BTA_BUSAPP_UNREGISTERED_ST) {
    APPL_TRACE_ERROR("BTA_BusAppRegister(): No availble resource");
    return BTA_BUSAPP_FAIL;
  }
  if (p_cback == nullptr) {
    APPL_TRACE_ERROR("BTA_BusAppRegister(): callback must be provided");
    return BTA_BUSAPP_FAIL;
  }
  const size_t flen = p_folder ? std::strlen(p_folder) : 0;
  // Allocated before anything is registered or cleared, so running out of buffers leaves the
  // module as it was. A null folder is stored as an empty string, which keeps p_folder non-null.
  auto* p_buf = static_cast<char*>(GKI_getbuf(static_cast<uint32_t>(flen + 1)));
  if (p_buf == nullptr) {
    APPL_TRACE_ERROR("BTA_BusAppRegister(): out of resource");
    return BTA_BUSAPP_NO_RESOURCE;
  }
  std::memcpy(p_buf, p_folder ? p_folder : "", flen + 1);
  // A folder given with a trailing '/' gets none doubled in the paths.
  if (flen > 1 && p_buf[flen - 1] == '/') p_buf[flen - 1] = 0;
  GKI_sched_lock();
  bta_sys_register(BTA_ID_BUSAPP, &bta_busapp_reg);
  GKI_sched_unlock();
  tBTA_BUSAPP_CB& c = cb();
  std::memset(&c, 0, sizeof(c));
  c.state = BTA_BUSAPP_REGISTERED_ST;
  // Set explicitly after the clearing, because the state handlers recognise a missing channel by
  // GAP_INVALID_HANDLE.
  c.acceptor = c.initiator = GAP_INVALID_HANDLE;
  c.p_folder = p_buf;
  c.sec_mask = sec_mask;
  c.app_id = app_id;
  c.p_cback = p_cback;
  std::snprintf(c.app_name, sizeof(c.app_name), "%.64s", p_name ? p_name : "");
  // Computed from the stored copy, so a name beyond 64 characters is hashed as its first 64.
  c.hash = bta_busapp_get_hash(c.app_name);
  return BTA_BUSAPP_OK;
}

// Stores the data at once instead of posting a message. It can be called again while registered to
// replace the data; null data or a length of 0 clears it.
uint8_t BTA_BusAppSetAppInfo(uint8_t app_id, const uint8_t* p_data, uint16_t len) {
  if (len > BTA_BUSAPP_APP_DATA_LEN) {
    APPL_TRACE_ERROR("BTA_BusAppSetAppInfo(): too many app data");
    return BTA_BUSAPP_FAIL;
  }
  if (cb().state == BTA_BUSAPP_UNREGISTERED_ST || app_id != cb().app_id) {
    APPL_TRACE_ERROR("BTA_BusAppSetAppInfo(): app_id(%d) is not registered", app_id);
    return BTA_BUSAPP_FAIL;
  }
  // The bytes and their length change together in this section, so a task switch cannot expose new
  // data with the old length.
  GKI_disable();
  if (len && p_data) std::memcpy(cb().app_data, p_data, len);
  cb().app_data_len = p_data ? len : 0;
  GKI_enable();
  return BTA_BUSAPP_OK;
}

uint8_t BTA_BusAppDeregister(uint8_t app_id) { return post_api("BTA_BusAppDeregister", app_id, BTA_BUSAPP_API_DEREG_EVT); }
uint8_t BTA_BusAppActiveConnect(uint8_t app_id, uint16_t duration_s) {
  return post_api("BTA_BusAppActiveConnect", app_id, BTA_BUSAPP_API_ACTIVE_CONNECT_EVT, duration_s);
}
uint8_t BTA_BusAppDisconnect(uint8_t app_id) {
  return post_api("BTA_BusAppDisconnect", app_id, BTA_BUSAPP_API_DISCONNECT_EVT);
}
uint8_t BTA_BusAppSendObject(uint8_t app_id, uint8_t format, const char* p_name) {
  return post_api("BTA_BusAppSendObject", app_id, BTA_BUSAPP_API_SEND_OBJ_EVT, 0, format, p_name);
}
uint8_t BTA_BusAppEnableServer(uint8_t app_id) {
  return post_api("BTA_BusAppEnableServer", app_id, BTA_BUSAPP_API_ENABLE_SERVER_EVT);
}
uint8_t BTA_BusAppDisableServer(uint8_t app_id) {
  return post_api("BTA_BusAppDisableServer", app_id, BTA_BUSAPP_API_DISABLE_SERVER_EVT);
}
uint8_t BTA_BusAppFindDevices(uint8_t app_id, uint16_t duration_s) {
  return post_api("BTA_BusAppFindDevices", app_id, BTA_BUSAPP_API_FIND_DEVICES_EVT, duration_s);
}
uint8_t BTA_BusAppConnect(uint8_t app_id, const BD_ADDR bd_addr) {
  return post_api("BTA_BusAppConnect", app_id, BTA_BUSAPP_API_CONNECT_EVT, 0, 0, nullptr, bd_addr);
}
