// FM transmitter adapter: framework subsystem FMTX in front of the FM
// transmitter module, and the module's call-outs (nothing to do on this
// platform). Requests arrive in the server thread and only call the API;
// the module's callback runs in the stack task and sends at once. Events go
// to the client that attached last; when it detaches they go to the one
// that attached before it that is still attached, or nowhere, never to a
// descriptor number the kernel may since have given to another socket.
#include "adaptation/btapp/btapp_fmtx.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "adaptation/zml-if/server/zml_ifs_ids.h"
#include "app/fmtx/bta_fmtx_api.h"
#include "kernel/byte_stream.h"
#include "main/trace.h"

namespace {

// An error line of this adapter, always logged (an expression: some callers
// return through it).
#define FMTX_ERR(fmt, ...) LogMsg(TRACE_APPL_ERROR, "##### ERROR : %s:  " fmt " #####", __func__, ##__VA_ARGS__)

// Power level (negated dB, 0-24) to the power-amplifier register.
constexpr uint8_t pwr_converter[25] = {0x00, 0x10, 0x20, 0x30, 0x50, 0x60, 0x12, 0x22, 0x32, 0x42, 0x52, 0x04, 0x14,
                                       0x24, 0x34, 0x44, 0x54, 0x06, 0x16, 0x26, 0x36, 0x46, 0x56, 0x66, 0xFF};

// Attached clients in the order they attached; fmtx_main is the last.
std::mutex fmtx_mutex;
// Entries 0 to fmtx_nclients - 1 are valid, and a handle appears there at most once. The array,
// the count, fmtx_main and fmtx_registered are read and written only under fmtx_mutex.
int fmtx_clients[ZMLIF_MAX_CLIENTS];
int fmtx_nclients;
int fmtx_main = -1;
bool fmtx_registered;

// The event number indexes the table directly, so the order of the strings must follow the numeric
// order of the BTA_FMTX_* events.
const char* fmtx_evt(uint8_t event) {
  static constexpr const char* k[] = {"BTA_FMTX_ENABLE_EVT", "BTA_FMTX_DISABLE_EVT", "BTA_FMTX_POWER_EVT",
                                      "BTA_FMTX_SET_FREQ_EVT", "BTA_FMTX_CFG_EVT", "BTA_FMTX_MUTE_EVT",
                                      "BTA_FMTX_INTF_EVT", "BTA_FMTX_BCHNL_EVT", "BTA_FMTX_RDS_INIT_EVT",
                                      "BTA_FMTX_RDS_UPD_EVT", "BTA_FMTX_RDS_CMPL_EVT", "BTA_FMTX_CHIRP_EVT"};
  // 12 is the number of strings above; a string added to the table needs this bound raised with
  // it.
  return event < 12 ? k[event] : "unknown FMTX event";
}

// A handle that attaches again is first taken out of the list, so it moves to the end instead of
// appearing twice: with {3, 5, 7}, attach(5) gives {3, 7, 5} and events then go to 5.
void attach(int handle) {
  std::lock_guard<std::mutex> lock(fmtx_mutex);
  for (int i = 0; i < fmtx_nclients; ++i)
    if (fmtx_clients[i] == handle) {
      // Closes the gap by moving the entries behind the removed one, which keeps the attach order.
      // Source and target overlap, hence memmove; for the last entry the size is 0.
      std::memmove(&fmtx_clients[i], &fmtx_clients[i + 1], sizeof(int) * size_t(fmtx_nclients - i - 1));
      --fmtx_nclients;
      break;
    }
  if (fmtx_nclients < ZMLIF_MAX_CLIENTS) fmtx_clients[fmtx_nclients++] = handle;
  fmtx_main = handle;
}

// The receiver is worked out again from what is left: with {3, 7, 5}, detach(5) makes 7 the
// receiver, while detach(3) leaves 5 in place. A handle that is not in the list removes nothing.
void detach(int handle) {
  std::lock_guard<std::mutex> lock(fmtx_mutex);
  for (int i = 0; i < fmtx_nclients; ++i)
    if (fmtx_clients[i] == handle) {
      std::memmove(&fmtx_clients[i], &fmtx_clients[i + 1], sizeof(int) * size_t(fmtx_nclients - i - 1));
      --fmtx_nclients;
      break;
    }
  fmtx_main = fmtx_nclients > 0 ? fmtx_clients[fmtx_nclients - 1] : -1;
}

void send_evt(uint16_t id, const uint8_t* p, uint16_t len) {
  int h;
  {
    // The handle is copied under the lock and the send happens after its release, so the mutex is
    // not held across the framework call.
    std::lock_guard<std::mutex> lock(fmtx_mutex);
    h = fmtx_main;
  }
  if (h < 0) {
    APPL_TRACE_WARNING("btapp_fmtx: no client attached, %s dropped", dump_msg_id(id));
    return;
  }
  ZML_IF_CtrlSend(h, ZMLIF_SUB_FMTX, id, p, len);
}

}  // namespace

// The result is a snapshot: an attach or detach in another thread can change the receiver as soon
// as the lock is released.
int btapp_fmtx_main() {
  std::lock_guard<std::mutex> lock(fmtx_mutex);
  return fmtx_main;
}

void btapp_fmtx_register() {
  {
    std::lock_guard<std::mutex> lock(fmtx_mutex);
    // Test and set happen under one lock, so of two concurrent callers only one goes on to
    // register. The flag is set before the outcome is known; a failed registration is logged and
    // not tried again.
    if (fmtx_registered) return;
    fmtx_registered = true;
    fmtx_nclients = 0;
    fmtx_main = -1;
  }
  // Called with the mutex released: attach and detach lock the same non-recursive mutex, so a
  // control message delivered during this call would otherwise deadlock.
  const int r = ZML_IF_RegisterSubSystemMultiClnt(ZMLIF_SUB_FMTX, nullptr, zmlif_fmtx_api_ctrl_cb);
  if (r != 0) APPL_TRACE_WARNING("btapp_fmtx: subsystem FMTX not registered (%d)", r);
}

void btapp_fmtx_init() {
  APPL_TRACE_API("%s: %s", __func__, "btapp_fmtx_init");
  btapp_fmtx_register();
}

void btapp_fmtx_disable() { APPL_TRACE_API("%s", __func__); }

// p_req must hold 5 readable bytes, which the caller checks. *p_type is written even for a refused
// request, *p_value only when 1 is returned.
int fmtx_cfg_convert(const uint8_t* p_req, uint8_t* p_type, uint8_t* p_value) {
  zml::ByteReader r(p_req, 5);
  const uint8_t type = r.u8();
  // The cast restores the sign: the value bytes FD FF FF FF read as -3.
  const int32_t v = static_cast<int32_t>(r.le32());
  *p_type = type;
  switch (type) {
    case BTA_FMTX_CFG_TP_PWR:
      // The range check also protects the table index: -v lies between 0 and 24 afterwards. For
      // example, -3 gives 0x30, -10 gives 0x52 and -24 gives 0xFF.
      if (v < -24 || v > 0) return FMTX_ERR("invalid pwr level %d", v), 0;
      *p_value = pwr_converter[-v];
      return 1;
    case BTA_FMTX_CFG_TP_AUD_MODE:
      // The module's numbering differs from the request's: 0 becomes 2 and 1 becomes 0.
      if (v != 0 && v != 1) return FMTX_ERR("invalid audio mode %d", v), 0;
      *p_value = v == 0 ? 2 : 0;
      return 1;
    case BTA_FMTX_CFG_TP_VOL:
      if (v < 0 || v > 3) return FMTX_ERR("invalid vol level %d", v), 0;
      *p_value = uint8_t(v);
      return 1;
    case BTA_FMTX_CFG_TP_REG:
      if (v != 0 && v != 1) return FMTX_ERR("invalid region %d", v), 0;
      *p_value = uint8_t(v);
      return 1;
    case BTA_FMTX_CFG_TP_BW:
      if (v < 0 || v > 2) return FMTX_ERR("invalid bandwidth %d", v), 0;
      *p_value = uint8_t(v);
      return 1;
    case BTA_FMTX_CFG_TP_PREEMP:
      // The setting goes into the high half of the byte: 0, 1 and 2 become 0x00, 0x10 and 0x20.
      if (v < 0 || v > 2) return FMTX_ERR("invalid preemph %d", v), 0;
      *p_value = uint8_t(v * 0x10);
      return 1;
    case BTA_FMTX_CFG_TP_AUD_PATH:
      if (v < 0 || v > 2) return FMTX_ERR("invalid audio path %d", v), 0;
      *p_value = uint8_t(v);
      return 1;
    default:
      FMTX_ERR("can't parse config type %x", type);
      return 0;
  }
}

// The first switch handles what needs no parameters. In the second, a break means that the
// parameters were too short and leads to the error line at the end, so a case that has dealt with
// its request must return. The handle matters only for attach and detach; a request from any
// client reaches the same transmitter.
void zmlif_fmtx_api_ctrl_cb(int handle, uint16_t id, uint8_t* params) {
  APPL_TRACE_DEBUG("%s: btapp_fmtx received: %s (%d) on hdl %d", __func__, dump_msg_id(id), id, handle);
  const uint16_t plen = ZML_IF_CtrlParamLen();
  // Null parameters become an empty reader, so a request that needs bytes ends in the too-short
  // branch instead of reading through the pointer.
  zml::ByteReader r(params, params ? plen : 0);
  switch (id) {
    case ZMLIF_SUBSYSTEM_ATTACHED: attach(handle); return;
    case ZMLIF_SUBSYSTEM_DETACHED: detach(handle); return;
    case ZMLIF_FMTX_ENABLE: BTA_FmtxEnable(fmtx_api_cback); return;
    case ZMLIF_FMTX_DISABLE: BTA_FmtxDisable(); return;
    default: break;
  }
  // The requests with parameters: a short one is refused like a bad value.
  switch (id) {
    case ZMLIF_FMTX_TXPOWER: {
      const uint8_t on = r.u8();
      if (!r.ok()) break;
      APPL_TRACE_EVENT("%s: turn on fm transmitter", __func__);
      BTA_FmtxPower(on);
      return;
    }
    case ZMLIF_FMTX_TXFREQ: {
      // The trace below shows the unit to be 10 kHz: 9830 is printed as 98.30 MHz. The number is
      // passed on unchanged.
      const uint16_t f = r.le16();
      if (!r.ok()) break;
      APPL_TRACE_EVENT("%s: set tx frequency %d.%d MHz", __func__, f / 100, f % 100);
      BTA_FmtxSetFreq(f);
      return;
    }
    case ZMLIF_FMTX_CONFIG: {
      APPL_TRACE_EVENT("%s: set config", __func__);
      // The length has to be checked here, because fmtx_cfg_convert assumes 5 bytes and has no way
      // to report a short request.
      const uint8_t* req = r.view(5);
      if (!r.ok()) break;
      uint8_t type = 0, value = 0;
      if (!fmtx_cfg_convert(req, &type, &value)) {
        FMTX_ERR("fixme -- conversion failed, send failed response");
        return;
      }
      BTA_FmtxConfig(type, value);
      return;
    }
    case ZMLIF_FMTX_SETMUTE: {
      const uint8_t m = r.u8();
      if (!r.ok()) break;
      APPL_TRACE_EVENT("%s: set mute", __func__);
      // Indexed by the request's mute value: 0 and 1 swap, 2 stays and 3 becomes 4. The check
      // below keeps the index inside the table.
      static constexpr uint8_t kMute[4] = {1, 0, 2, 4};
      if (m > 3) {
        FMTX_ERR("invalid mute value %d", m);
        return;
      }
      BTA_FmtxMute(kMute[m]);
      return;
    }
    case ZMLIF_FMTX_INTF_NOTIF: {
      uint8_t mask = r.u8();
      if (!r.ok()) break;
      // A mask of 0 is valid and passed on as it is. Otherwise only the two low bits count: 0x07
      // is reduced to 0x03, while 0x04 has nothing left and is refused.
      if (mask != 0) {
        const uint8_t given = mask;
        mask &= 3;
        if (mask == 0) {
          FMTX_ERR("invalid notification mask %x", given);
          return;
        }
      }
      BTA_FmtxGetIntfNotif(mask);
      return;
    }
    case ZMLIF_FMTX_SEARCH_BEST_CHANS: {
      uint8_t n = r.u8();
      const uint8_t opt = r.u8();
      if (!r.ok()) break;
      APPL_TRACE_EVENT("%s: num_ch %d, optimize %d", __func__, n, opt);
      // Too large a number is cut, not refused: 60 becomes 40, the number of channels the result
      // event has room for.
      if (n > ZMLIF_FMTX_MAX_CHNLS) {
        FMTX_ERR("number of channels to large %d, limit to %d", n, ZMLIF_FMTX_MAX_CHNLS);
        n = ZMLIF_FMTX_MAX_CHNLS;
      }
      BTA_FmtxBestChnls(n, opt);
      return;
    }
    case ZMLIF_FMTX_ABORT_SEARCH:
      APPL_TRACE_EVENT("%s: aborting best channel scan", __func__);
      BTA_FmtxAbortChnlScan();
      return;
    case ZMLIF_FMTX_AUDIO_CHIRP: {
      const uint8_t mode = r.u8();
      const uint8_t* coef = r.view(16);
      if (!r.ok()) break;
      BTA_FmtxAudioChirp(mode, coef);
      return;
    }
    case ZMLIF_FMTX_RDS_INIT: {
      const uint8_t mode = r.u8();
      // The mode alone makes a valid request, so only its absence counts as too short.
      if (!r.ok()) break;
      tBTA_FMTX_RDS_PARAMS prm{};
      const uint8_t* ps = r.view(sizeof(prm.ps));
      const uint8_t pty = r.u8();
      const uint16_t pi = r.le16();
      // Here a short read is no error: if the parameter block is missing or incomplete, the module
      // gets the mode and a null pointer. The copy from ps must stay behind this check.
      if (!r.ok()) {
        BTA_FmtxRdsInit(mode, nullptr);
        return;
      }
      std::memcpy(&prm.ps, ps, sizeof(prm.ps));
      prm.pty = pty;
      prm.pi = pi;
      BTA_FmtxRdsInit(mode, &prm);
      return;
    }
    case ZMLIF_FMTX_RDS_UPDATE: {
      const uint8_t type = r.u8();
      if (!r.ok()) break;
      // The API call takes no length, so the module gets a full-size buffer: shorter data is
      // padded with zeros, longer data is cut.
      uint8_t data[BTA_FMTX_UPD_DATA_LEN] = {};
      const size_t n = r.remaining() < sizeof(data) ? r.remaining() : sizeof(data);
      std::memcpy(data, r.view(n), n);
      BTA_FmtxRdsAutoUpdate(type, data);
      return;
    }
    case ZMLIF_FMTX_RDS_RAW: {
      // The length comes from the message itself, not from a field in it. An empty request passes
      // 0 and a null pointer.
      const uint16_t n = static_cast<uint16_t>(r.remaining());
      BTA_FmtxRdsRawData(n, n ? r.view(n) : nullptr);
      return;
    }
    default:
      APPL_TRACE_WARNING("%s: not implemented", __func__);
      return;
  }
  FMTX_ERR("%s with %d parameter bytes: too short, ignored", dump_msg_id(id), plen);
}

// Builds the parameters in a zeroed buffer: the status in byte 0, then the fields of the event.
// Bytes an event does not use go out as zeros, not as leftover stack contents.
void fmtx_api_cback(uint8_t event, void* p_data) {
  APPL_TRACE_DEBUG("btapp_fmtx received BTA ev %s", fmtx_evt(event));
  uint8_t b[ZMLIF_FMTX_EVT_PARAMS_LEN] = {};
  zml::ByteWriter w(b, sizeof(b));
  // Reads the status as the first byte of the data whatever the event, so each event structure
  // must begin with it. Without data the client is told of a failure.
  const uint8_t status = p_data ? *static_cast<const uint8_t*>(p_data) : BTA_FMTX_FAIL;
  w.u8(status);
  uint16_t id = 0;
  switch (event) {
    case BTA_FMTX_ENABLE_EVT: id = ZMLIF_FMTX_ENABLE_EVT; break;
    case BTA_FMTX_DISABLE_EVT: id = ZMLIF_FMTX_DISABLE_EVT; break;
    case BTA_FMTX_POWER_EVT:
      id = ZMLIF_FMTX_POWER_EVT;
      if (p_data) w.u8(uint8_t(static_cast<tBTA_FMTX_EVT_DATA*>(p_data)->value & 1));
      break;
    case BTA_FMTX_SET_FREQ_EVT:
      id = ZMLIF_FMTX_SET_FREQ_EVT;
      if (p_data) w.le16(uint16_t(static_cast<tBTA_FMTX_EVT_DATA*>(p_data)->value));
      break;
    case BTA_FMTX_CFG_EVT:
      id = ZMLIF_FMTX_CFG_EVT;
      if (p_data) w.u8(uint8_t(static_cast<tBTA_FMTX_EVT_DATA*>(p_data)->value));
      break;
    case BTA_FMTX_MUTE_EVT: id = ZMLIF_FMTX_MUTE_EVT; break;
    case BTA_FMTX_INTF_EVT:
      id = ZMLIF_FMTX_INTF_EVT;
      if (p_data) {
        const auto* d = static_cast<tBTA_FMTX_INTF_DATA*>(p_data);
        w.u8(d->rssi);
        w.u8(d->aud_det);
      }
      break;
    // After the status come the count in bytes 1 and 2 and two parallel arrays of 40 four-byte
    // slots, frequencies from byte 3 and signal strengths from 3 + 40 * 4 = 163. Channel 2, for
    // example, has its frequency at 11 and its strength at 171.
    case BTA_FMTX_BCHNL_EVT: {
      const auto* d = static_cast<tBTA_FMTX_BCHNL_DATA*>(p_data);
      uint16_t n = d ? d->count : 0;
      if (n > ZMLIF_FMTX_MAX_CHNLS) {
        FMTX_ERR("%d channels > %d, limiting", n, ZMLIF_FMTX_MAX_CHNLS);
        n = ZMLIF_FMTX_MAX_CHNLS;
      }
      // Without a list the count is reset before it is written, so the client is not told of
      // channels that were not filled in.
      if (d == nullptr || d->p_list == nullptr) n = 0;
      w.le16(n);
      for (uint16_t i = 0; i < n; ++i) {
        // Each value gets its own writer at a computed offset, because w only appends and cannot
        // fill two arrays in turn.
        zml::ByteWriter f(b + ZMLIF_FMTX_BCHNL_FREQ_AT + 4 * i, 4);
        f.le32(d->p_list[i].freq);
        zml::ByteWriter s(b + ZMLIF_FMTX_BCHNL_RSSI_AT + 4 * i, 4);
        s.le32(d->p_list[i].rssi);
      }
      send_evt(ZMLIF_FMTX_BCHNL_EVT, b, ZMLIF_FMTX_BCHNL_LEN);
      return;
    }
    case BTA_FMTX_CHIRP_EVT: id = ZMLIF_FMTX_CHIRP_EVT; break;
    // These three events share one framework id; the module's event number in byte 1 tells the
    // client which one it was.
    case BTA_FMTX_RDS_INIT_EVT:
    case BTA_FMTX_RDS_UPD_EVT:
    case BTA_FMTX_RDS_CMPL_EVT:
      id = ZMLIF_FMTX_RDS_EVT;
      w.u8(event);
      if (p_data) w.u8(uint8_t(static_cast<tBTA_FMTX_EVT_DATA*>(p_data)->value));
      break;
    default:
      FMTX_ERR("not implemented...");
      // Returns without sending, so an event with no framework id does not go out as id 0.
      return;
  }
  send_evt(id, b, ZMLIF_FMTX_EVT_PARAMS_LEN);
}

// Call-outs of the FM transmitter module: the audio routing needs nothing
// here.
uint8_t bta_fmtx_co_enable(uint8_t) { return 0; }
uint8_t bta_fmtx_co_disable() { return 0; }
uint8_t bta_fmtx_co_aud_path(uint8_t) { return 0; }
// Hands the requested mode back unchanged, where the other call-outs return 0.
uint8_t bta_fmtx_co_rds_init(uint8_t mode) { return mode; }
