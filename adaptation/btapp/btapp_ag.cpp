// The audio-gateway adapter. The framework runs the AT logic of its headset
// and hands-free service; the daemon carries the service-level RFCOMM
// connection, relays AT text both ways over the AG data channel, reports
// connection and audio state and opens and closes SCO on request.
//
// Threads: btui_ag_cback runs in the stack task and relays to the APPL task
// (BTAPP_AgHandleEvents); the control and data callbacks run in the
// framework-interface server thread and only call API functions and
// call-ins, or hand work to the stack task. The records below are shared by
// the APPL task and the server thread under btapp_ag_mutex.
#include "adaptation/btapp/btapp_ag.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/btapp/btapp_dm_db.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "adaptation/zml-if/server/zml_ifs_dtun.h"
#include "adaptation/zml-if/server/zml_ifs_wrapper.h"
#include "app/ag/bta_ag_api.h"
#include "app/dm/bta_dm_api.h"
#include "kernel/byte_stream.h"
#include "main/ksv_appl_cfg.h"
#include "main/trace.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_dev.h"
#include "stack/btu/btu.h"
#include "stack/l2cap/l2c_api.h"

// The A2DP engine pauses music while SCO is up (a stand-in logs it until
// the engine is built).
void zml_av_sco_status(BOOLEAN sco_up);

// The adapter's detail lines carry its tag; its entry points log through
// the application trace as the other adapters do.
#define AG_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, "ZML-BTAPP_AG", __VA_ARGS__)
#define AG_LOGI(...) __android_log_print(ANDROID_LOG_INFO, "ZML-BTAPP_AG", __VA_ARGS__)
#define AG_LOGW(...) __android_log_print(ANDROID_LOG_WARN, "ZML-BTAPP_AG", __VA_ARGS__)
#define AG_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, "ZML-BTAPP_AG", __VA_ARGS__)

namespace {

// When this property reads "1", loopback() sends its controller command even though the
// sco_loopback switch is off; an unset property counts as "0".
constexpr const char* kAudioLoopbackProp = "service.tzel.bt.audioloopback";
constexpr uint16_t kLoopbackOpcode = 0xFC24;
constexpr uint8_t kLoopbackOn = 0x41, kLoopbackOff = 0x00;
// Marks both a connection record that is not bound and a listener slot that is not filled.
// Channels arrive as 16-bit unsigned values, so a real one can never equal -1.
constexpr int32_t kUnbound = -1;
// The value of data_handle while no data channel is up. It is positive in an int32_t, so compare
// with the constant; a test for a negative handle would miss it.
constexpr int32_t kNoDataHandle = 0xFFFF;
// Status sent in ZMLIF_AG_ConnectRsp for a refused or failed connect; 0 in the same place means
// that the connection is up.
constexpr uint16_t kStatusFail = 3;

// Control channel handles filled in by btapp_ag_enable, one for the AG subsystem and one for SCO.
// Answers to outgoing requests go out on these, while incoming connections are announced on the
// listener's own chdl.
int btapp_ag_zmlif_chdl = -1;
int btapp_ag_sco_chdl = -1;
std::recursive_mutex btapp_ag_mutex;
// Set in the stack task when the framework drops audio that is still opening, and taken in the
// APPL task when the SCO comes up. Readers use exchange(0), so one request is consumed once,
// whichever event gets to it first.
std::atomic<uint8_t> sco_disc_pending{0};

// State of the one registered gateway application. It follows the engine's events, whereas
// tConnInfo follows the binding to the framework: during an outgoing attempt the connection record
// is already bound while is_open is still 0.
struct tAppRec {
  uint16_t ag_handle;
  uint8_t service_id;
  uint8_t is_open;
  uint8_t audio_open;
  uint8_t spk_vol, mic_vol;
  uint8_t vr;
  uint8_t has_device;        // a connection opened since enable
  tBTUI_REM_DEVICE device;   // the peer's device record, copied at the open
};
// Adapter-wide state. sco_loopback is atomic because btui_ag_setloopback writes it without the
// mutex while loopback() reads it in the stack task.
struct tBTUI_AG_CB {
  std::atomic<uint8_t> enabled{0};
  uint16_t peer_features = 0;
  std::atomic<uint8_t> sco_loopback{0};
  uint16_t last_handle = 0;
  tAppRec app{};
  // Kept outside app on purpose: btapp_ag_enable resets app as a whole, and the chosen default
  // headset survives that.
  uint8_t has_default_headset = 0;
  BD_ADDR default_headset{};
} btui_ag_cb;

// The link between one gateway handle and one framework channel. It is bound while rf_chan holds a
// channel, and text flows once data_handle is set too. ag_handle and bd_addr stay valid after an
// unbind, and the close paths count on that.
struct tConnInfo {
  BD_ADDR bd_addr;
  uint16_t ag_handle;
  // Holds complete relayed messages (BT_HDR, write header, text) that arrived before the data
  // channel. The queue owns these buffers until send_pending or free_pending takes them out.
  gki_buf_q pending;
  // Counts text lengths only, without headers. It is compared with BTAPP_AG_PENDING_HIGH and
  // BTAPP_AG_PENDING_MAX and goes back to 0 whenever the queue is emptied.
  uint32_t pending_bytes;  // bytes of the frames in pending
  uint8_t peer_held;       // the peer's flow is off for the pending bound
  int32_t rf_chan;
  int32_t data_handle;
  uint8_t app_idx;
  // 1 when the framework asked for the connection, 0 when it came in through a listener. The close
  // uses it to decide whether a listener slot must be given back.
  uint8_t outgoing;
  // The framework asked for this disconnect, so the close event is answered with a response;
  // without it the framework gets an indication instead.
  uint8_t fw_disc;
  uint8_t sco_up;
  uint8_t service_id;
};
tConnInfo btapp_ag_conn_info_tbl[1];

// A channel the framework listens on. The position matters: open_locked uses slot 0 for hands-free
// and slot 1 for headset, and listen requests fill the slots in order of arrival, so the
// hands-free request has to come first.
struct tListener {
  int chdl;
  int32_t rf_chan;
  // Set from the acceptance of an incoming connection until its close event. A filled slot with
  // in_use 0 can take the next one.
  uint8_t in_use;
  BD_ADDR bd_addr;
  uint16_t ag_handle;
};
tListener btapp_ag_listener_info_tbl[2];

tConnInfo& conn() { return btapp_ag_conn_info_tbl[0]; }
bool bound(const tConnInfo& c) { return c.rf_chan != kUnbound; }

// Finds the record even when it is not bound, so callers that need a live connection must test
// bound() as well.
tConnInfo* conn_by_handle(uint16_t handle) {
  tConnInfo& c = conn();
  return c.ag_handle == handle ? &c : nullptr;
}

// The peer may send again once nothing waits for the framework.
void release_peer(tConnInfo& c) {
  // Both callers have just emptied the queue, which is what makes zeroing the count correct. Call
  // this under the module's lock.
  c.pending_bytes = 0;
  if (!c.peer_held) return;
  // Cleared along with the flow-on call, so that one flow-off is matched by one flow-on.
  c.peer_held = 0;
  btapp_ag_flow_peer(c.ag_handle, true);
}

// Drops the waiting text and lets the peer send again; a peer left held here would stay silent
// into the next connection.
void free_pending(tConnInfo& c) {
  while (void* p = GKI_dequeue(&c.pending)) GKI_freebuf(p);
  release_peer(c);
}

// Needs data_handle set and the module's lock held. Holding the lock for the whole drain keeps the
// order: btapp_ag_on_tx_data cannot pick up the new handle and send newer text until the older
// text is out.
void send_pending(tConnInfo& c) {
  while (auto* p = static_cast<BT_HDR*>(GKI_dequeue(&c.pending))) {
    // The message body is the write header with its text right behind it, so w + 1 below points at
    // the text.
    auto* w = reinterpret_cast<const tBTAPP_AG_TX_WRITE*>(p + 1);
    AG_LOGD("ag_send_tx_write_data(): Dequeuing and sending %d bytes", w->len);
    ZML_IF_SendData(c.data_handle, w + 1, w->len);
    GKI_freebuf(p);
  }
  release_peer(c);
}

// Binding of the connection record to a framework channel.
void bind(tConnInfo& c, const BD_ADDR bda, int32_t chan) {
  // Flags of the previous connection must not leak into this one: a stale fw_disc would turn the
  // next close into a response nobody asked for.
  c.sco_up = 0;
  c.fw_disc = 0;
  c.rf_chan = chan;
  bdcpy(c.bd_addr, bda);
  // The dual-headset record mirrors the binding; unbind undoes this and the count below.
  btapp_ag_dualhf_cb.handle = c.ag_handle;
  bdcpy(btapp_ag_dualhf_cb.addr[0], bda);
  ++btapp_ag_dualhf_cb.num_bound;
  // Text still queued belongs to the earlier connection and must not reach the new one. With
  // data_handle reset below, new text waits until this connection's own channel comes up.
  free_pending(c);
  c.data_handle = kNoDataHandle;
}

// Harmless when repeated: an unbound record returns early, so num_bound drops once per binding. It
// leaves data_handle, bd_addr and ag_handle alone, because btapp_ag_on_close_evt and
// btapp_ag_on_skt_disconnect still need them afterwards.
void unbind(uint16_t handle) {
  tConnInfo* c = conn_by_handle(handle);
  if (c == nullptr || !bound(*c)) return;
  AG_LOGD("btapp_ag: unbinding rf_chan 0x%x from ag_handle %i", c->rf_chan, handle);
  c->rf_chan = kUnbound;
  if (btapp_ag_dualhf_cb.handle == handle) btapp_ag_dualhf_cb.handle = -1;
  if (btapp_ag_dualhf_cb.second_handle == handle) btapp_ag_dualhf_cb.second_handle = -1;
  btapp_ag_dualhf_cb.call_active = 0;
  if (btapp_ag_dualhf_cb.num_bound > 0) --btapp_ag_dualhf_cb.num_bound;
  free_pending(*c);
}

void report_sco(BOOLEAN up) { zml_av_sco_status(up); }

// ---- work carried out in the stack task
void exit_sniff_and_close_in_btu(void* p_args) {
  // Must match, field for field, the unnamed struct that btapp_ag_exit_sniff_and_close fills,
  // since only raw bytes pass between the two.
  struct Args {
    BD_ADDR bda;
    uint16_t handle;
  };
  auto* a = static_cast<Args*>(p_args);
  // Done before the close, so the timeout is already in force when the close leaves the link
  // without this connection.
  L2CA_SetIdleTimeoutByBdAddr(a->bda, 0);
  BTA_AgClose(a->handle);
}

// Hands the close to the stack task. The callers hold the module's lock, which keeps the address
// steady while it is copied; the posted work then no longer depends on the record, which may be
// rebound by the time it runs.
void btapp_ag_exit_sniff_and_close(uint16_t handle) {
  AG_LOGD("exit sniff and close for ag hdl %d", handle);
  struct {
    BD_ADDR bda;
    uint16_t handle;
  } args;
  tConnInfo* c = conn_by_handle(handle);
  if (c == nullptr) {
    AG_LOGW("conn info not found for ag hdl %d", handle);
    return;
  }
  bdcpy(args.bda, c->bd_addr);
  args.handle = handle;
  // If the call cannot be posted, the connection is still closed, only without the idle timeout
  // change.
  if (!btu_post_call(exit_sniff_and_close_in_btu, &args, sizeof(args))) BTA_AgClose(handle);
}

void pm_active_in_btu(void* p_args) { bta_dm_pm_active(static_cast<const uint8_t*>(p_args)); }

// Runs when a SCO disconnect request finds no audio up. A SCO that is still opening is marked to
// be closed as soon as it opens; otherwise the request has no further effect.
void check_sco_opening_in_btu(void*) {
  if (bta_ag_sco_handle_is_opening(0)) {
    AG_LOGD("%s: got ZMLIF_DISCONNECT_REQ while SCO state is in BTA_AG_SCO_OPENING_ST", __func__);
    sco_disc_pending = 1;
  } else {
    AG_LOGD("\tCould not find conn_info with active SCO");
  }
}

// ---- APPL task handling
//
// The server thread holds its own lock while it calls this module's control
// and data callbacks, which take the module's lock: the server's lock comes
// first. So the APPL task never calls into the server's data path (listeners,
// data channels, data) while it holds the module's lock; what it has to ask
// there is decided under the lock and asked after it. Control messages to the
// framework take no lock of the server's and are sent in place.

// The open of a connection, under the module's lock. Returns the channel on
// which the framework's outgoing connection is now up (its listener is set
// up and the connect confirmed after the lock), else kUnbound.
int32_t open_locked(uint16_t handle, const BD_ADDR bda, uint8_t service_id, uint8_t status,
                    const tBTUI_REM_DEVICE& known_device, bool known) {
  if (status == 0) {
    btui_ag_cb.app.is_open = 1;
    btui_ag_cb.app.vr = 0;
    btui_ag_cb.app.service_id = service_id;
    tBTUI_REM_DEVICE device = known_device;
    if (!known) {
      AG_LOGD("BTAPP_AgHandleEvents: peer not in the device table");
      // A peer missing from the device table still gets a record, in which only the address is
      // filled in.
      bdcpy(device.bd_addr, bda);
    }
    btui_ag_cb.app.device = device;
    btui_ag_cb.app.has_device = 1;
  } else {
    AG_LOGW("BTAPP_AgHandleEvents(BTA_AG_OPEN_EVT::FAILED (page timeout or protocol), status %d)", status);
  }
  btui_ag_cb.last_handle = handle;
  report_sco(FALSE);
  AG_LOGD("%s: status=%i", "btapp_ag_on_open_evt", status);
  // Answers the framework before unbinding. It serves both a failed open and a connection that
  // turned out not to be the one requested.
  const auto failed_outgoing = [&] {
    AG_LOGW("Unable to open connection to headset (ag_handle=%i)", handle);
    if (conn_by_handle(handle) != nullptr) ZMLIF_AG_ConnectRsp(btapp_ag_zmlif_chdl, kStatusFail, 0);
    unbind(handle);
  };
  if (status != 0) {
    failed_outgoing();
    return kUnbound;
  }
  tConnInfo* c = conn_by_handle(handle);
  if (c != nullptr && bound(*c)) {
    const int32_t ch = c->rf_chan;
    // The service that actually connected must fit the channel the framework asked for. If the
    // record is bound to a hands-free channel but the headset service came up, chan_ok is false
    // and the attempt counts as failed.
    const bool chan_ok = (service_id == BTA_HFP_SERVICE_ID && (ch == BTAPP_AG_HFP_CHAN_1 || ch == BTAPP_AG_HFP_CHAN_2)) ||
                         (service_id == BTA_HSP_SERVICE_ID && (ch == BTAPP_AG_HSP_CHAN_1 || ch == BTAPP_AG_HSP_CHAN_2));
    if (bdcmp(bda, c->bd_addr) == 0 && chan_ok) {
      c->service_id = service_id;
      return ch;
    }
    // There is no return here: after the framework's attempt is refused, the connection that did
    // come up is treated below as an incoming one and needs a free listener.
    AG_LOGD("Cancelling outgoing connection on handle %i", handle);
    failed_outgoing();
  }
  // An incoming connection.
  AG_LOGD("Incoming connection for ag_handle %i", handle);
  const int li = service_id == BTA_HFP_SERVICE_ID ? 0 : service_id == BTA_HSP_SERVICE_ID ? 1 : -1;
  // An incoming connection is refused when its service is neither of the two, when its listener
  // already serves a connection, or when the framework has not listened for that service yet.
  if (li < 0 || btapp_ag_listener_info_tbl[li].in_use || btapp_ag_listener_info_tbl[li].rf_chan == kUnbound) {
    AG_LOGW("Error: unable to find available listener for incoming hs connection. Closing connection...");
    btapp_ag_exit_sniff_and_close(handle);
    return kUnbound;
  }
  tListener& l = btapp_ag_listener_info_tbl[li];
  l.in_use = 1;
  l.ag_handle = handle;
  bdcpy(l.bd_addr, bda);
  AG_LOGD(li == 0 ? "Using HFP listener handle for incoming hs connection (chdl=0x%x, rfchan=%i, ag_handle=%i)"
                           : "Using HSP listener handle for incoming hs connection (chdl=0x%x, rfchan=%i, ag_handle=%i)",
                   l.chdl, l.rf_chan, handle);
  if (c != nullptr) {
    // Binding to the listener's channel lets the later data channel messages find this record by
    // channel or address.
    bind(*c, bda, l.rf_chan);
    c->outgoing = 0;
    c->service_id = service_id;
  }
  AG_LOGD("Calling ZMLIF_AG_ConnectInd. rf_chan=%i", l.rf_chan);
  AG_LOGD("    BD_ADDR=%02x:%02x:%02x:%02x:%02x:%02x", bda[0], bda[1], bda[2], bda[3], bda[4], bda[5]);
  // The framework answers with ZMLIF_CONNECT_IND_ACK, and the data path is connected only then.
  // Returning kUnbound keeps the caller from also setting up the outgoing connection's listener.
  ZMLIF_AG_ConnectInd(l.chdl, bda, static_cast<uint16_t>(l.rf_chan));
  return kUnbound;
}

void btapp_ag_on_open_evt(const uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  const uint16_t handle = r.le16();
  const uint8_t app_id = r.u8();
  r.skip(1);
  BD_ADDR bda;
  r.bytes(bda, BD_ADDR_LEN);
  const uint8_t service_id = r.u8();
  const uint8_t status = r.u8();
  // None of the fields read above is used before this check, so a message that is too short
  // changes nothing.
  if (!r.ok()) return;
  AG_LOGI("BTAPP_AgHandleEvents( handle:%d app_id:%d service_id:%d status:%d )", handle, app_id, service_id,
                   status);
  // The device table's lock is taken before the adapter's, never inside it
  // (the device-manager adapter asks this adapter while holding its own).
  tBTUI_REM_DEVICE device{};
  bool known = false;
  // The device is looked up only for a successful open, since the failure path does not use it.
  // The record is copied because the table entry may change once its lock is released.
  if (status == 0) {
    std::lock_guard<std::recursive_mutex> dm_lock(btapp_dm_mutex);
    if (const tBTUI_REM_DEVICE* d = btapp_dm_db_get_device_info(bda)) {
      device = *d;
      known = true;
    }
  }
  int32_t up_chan;
  {
    std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
    up_chan = open_locked(handle, bda, service_id, status, device, known);
  }
  // kUnbound here covers a failed open as well as an incoming connection, both already dealt with
  // under the lock.
  if (up_chan == kUnbound) return;
  // The listener first: the framework connects its data channel as soon as
  // it has the confirmation.
  AG_LOGD("Calling ZML_IF_SetupListener. rf_chan=%i", up_chan);
  ZML_IF_SetupListener(btapp_ag_zmlif_chdl, ZMLIF_SUB_AG, static_cast<uint16_t>(up_chan));
  AG_LOGD("Notifying zml-f that ag connection is up. ag_handle=%i, chdl=0x%x", handle, btapp_ag_zmlif_chdl);
  ZMLIF_AG_ConnectRsp(btapp_ag_zmlif_chdl, 0, 0);
}

// Ends a connection in a fixed order: give back the listener, unbind, tell the framework, and
// disconnect the data path last, outside the lock.
void btapp_ag_on_close_evt(uint16_t handle) {
  int32_t dh = kNoDataHandle;
  {
    std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
    tConnInfo* c = conn_by_handle(handle);
    if (c == nullptr) {
      AG_LOGW("%s: error: unable to find chdl for ag_handle %i.", "btapp_ag_on_close_evt", handle);
      return;
    }
    AG_LOGD("%s: exit sniff mode before closing ag_handle %i", "btapp_ag_on_close_evt", handle);
    btu_post_call(pm_active_in_btu, c->bd_addr, BD_ADDR_LEN);
    AG_LOGD("%s: ag_handle %i closed. Clean up chnd=0x%x dhnd=0x%x", "btapp_ag_on_close_evt", handle,
                     btapp_ag_zmlif_chdl, c->data_handle);
    btui_ag_cb.app.is_open = 0;
    btui_ag_cb.app.audio_open = 0;
    // An outgoing connection took no listener, so there is none to give back.
    if (!c->outgoing) {
      bool found = false;
      for (auto& l : btapp_ag_listener_info_tbl) {
        if (l.in_use && l.ag_handle == handle) {
          l.in_use = 0;
          found = true;
        }
      }
      if (!found) AG_LOGD("%s: error: could not find listener_info for ag_handle %i", "btapp_ag_on_close_evt", handle);
    }
    // Saved first because unbind overwrites rf_chan, and the framework must be told which channel
    // closed.
    const int32_t chan = c->rf_chan;
    const bool was_bound = bound(*c);
    unbind(handle);
    // The binding may already be gone, for instance after btapp_ag_on_skt_disconnect; in that case
    // no disconnect message is sent.
    if (!was_bound) return;
    if (!c->fw_disc) {
      ZMLIF_AG_DisconnectInd(btapp_ag_zmlif_chdl, static_cast<uint16_t>(chan));
    } else {
      ZMLIF_AG_DisconnectRsp(btapp_ag_zmlif_chdl, static_cast<uint16_t>(chan));
      c->fw_disc = 0;
    }
    // unbind left the handle in place. It is taken and cleared under the lock, so that later text
    // is not sent to a closing channel.
    dh = c->data_handle;
    c->data_handle = kNoDataHandle;
  }
  if (dh != kNoDataHandle) ZML_IF_DisconnectDatapath(dh);
}

void btapp_ag_on_sco_open_evt(uint16_t handle) {
  std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
  tConnInfo* c = conn_by_handle(handle);
  if (c == nullptr || !bound(*c)) {
    AG_LOGW("%s: No conn_info found for ag_handle %i", "btapp_ag_on_sco_open_evt", handle);
    return;
  }
  // Set even if the audio is about to be closed again, because the SCO is up until its close event
  // says otherwise.
  c->sco_up = 1;
  bdcpy(btapp_ag_dualhf_cb.sco_addr, c->bd_addr);
  if (sco_disc_pending.exchange(0)) {
    AG_LOGD("%s: sco_disc_pending is TRUE. Process SCO (hdl=%d) disconnect", "btapp_ag_on_sco_open_evt",
                     handle);
    // No ZMLIF_CONNECT_RSP is sent for this audio; what the framework gets is the disconnect
    // indication that follows the close event.
    BTA_AgAudioClose(handle);
    return;
  }
  AG_LOGD("%s: Notifying zml-f that sco connection is up. ag_handle=%i, sco shdl=0x%x",
                   "btapp_ag_on_sco_open_evt", handle, btapp_ag_sco_chdl);
  ZML_IF_SendMsgNoParams(btapp_ag_sco_chdl, ZMLIF_SUB_SCO, ZMLIF_CONNECT_RSP);
}

// Unlike the open event this does not require a bound record, so the framework learns of the
// audio's end even when the binding went first.
void btapp_ag_on_sco_close_evt(uint16_t handle) {
  std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
  tConnInfo* c = conn_by_handle(handle);
  if (c == nullptr) {
    AG_LOGW("%s: error: unable to find conn info for ag_handle %i.", "btapp_ag_on_sco_close_evt", handle);
    return;
  }
  AG_LOGD("%s: ag_handle %i closed. Clean up sco chnd=0x%x", "btapp_ag_on_sco_close_evt", handle,
                   btapp_ag_sco_chdl);
  c->sco_up = 0;
  ZML_IF_SendMsgNoParams(btapp_ag_sco_chdl, ZMLIF_SUB_SCO, ZMLIF_DISCONNECT_IND);
}

// Returns TRUE when the caller keeps the message and FALSE when the pending queue has taken it
// over; freeing it after FALSE would corrupt the queue.
BOOLEAN btapp_ag_on_tx_data(BT_HDR* p_msg) {
  zml::ByteReader r(reinterpret_cast<const uint8_t*>(p_msg + 1), p_msg->len);
  const uint16_t handle = r.le16();
  r.u8();
  const uint16_t len = r.le16();
  // The text length is checked against what the message really holds. With a p_msg->len of 15 the
  // header takes 5 bytes and leaves 10, so a stated length of 11 is dropped.
  if (!r.has(len)) return TRUE;
  AG_LOGD("btapp_ag_on_tx_data( ag handle:%d, tx_write.len: %d )", handle, len);
  int32_t data_handle;
  {
    std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
    tConnInfo* c = conn_by_handle(handle);
    if (c == nullptr || !bound(*c)) {
      AG_LOGW("Unable to find conn info for ag_handle %d", handle);
      return TRUE;
    }
    if (c->data_handle == kNoDataHandle) {
      // Text that would push the total past the bound is dropped whole. A frame that lands exactly
      // on the bound is still queued.
      if (c->pending_bytes + len > BTAPP_AG_PENDING_MAX) {
        AG_LOGW("Data channel not up yet and %u bytes wait: %u dropped (handle %d)", c->pending_bytes, len, handle);
        return TRUE;
      }
      AG_LOGD("Data channel not up yet. Enqueuing... handle is %d", handle);
      GKI_enqueue(&c->pending, p_msg);
      c->pending_bytes += len;
      // Tested after the frame is counted, so the one that reaches the mark is kept and turns the
      // flow off. Flow comes back when the queue is emptied, not at some lower mark.
      if (c->pending_bytes >= BTAPP_AG_PENDING_HIGH && !c->peer_held) {
        AG_LOGD("%u bytes wait for the data channel: peer flow off (handle %d)", c->pending_bytes, handle);
        c->peer_held = 1;
        btapp_ag_flow_peer(handle, false);
      }
      return FALSE;
    }
    data_handle = c->data_handle;
  }
  // Sent without the module's lock: the server thread takes its own lock and
  // then this one (its control callbacks), so holding this one here while the
  // send takes the server's would be the opposite order. What was queued
  // before the channel came up went out when the handle was set, under the
  // lock, so nothing sent here can overtake it.
  AG_LOGD("%s calling ZML_IF_SendData dhandle=0x%x", "btapp_ag_on_tx_data", data_handle);
  ZML_IF_SendData(data_handle, r.cursor(), len);
  return TRUE;
}

// ---- server-thread callbacks
void btapp_ag_on_rx_ctrl(int hdl, uint16_t id, uint8_t* params) {
  AG_LOGD("btapp_ag_on_rx_ctrl( hdl=%i msg id=%i )", hdl, id);
  zml::ByteReader r(params, ZML_IF_CtrlParamLen());
  std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
  tConnInfo& c = conn();
  switch (id) {
    case ZMLIF_CONNECT_REQ: {
      BD_ADDR bda;
      // This address comes in reversed byte order, as in the SLC notification below, while
      // ZMLIF_CONNECT_IND_ACK carries it in plain order.
      r.bytes_reversed(bda, BD_ADDR_LEN);
      const uint16_t chan = r.le16();
      if (!r.ok()) return;
      AG_LOGD("\tReceived AG config :: rf_chan %d", chan);
      AG_LOGD("\t   bd [%02x:%02x:%02x:%02x:%02x:%02x]", bda[0], bda[1], bda[2], bda[3], bda[4], bda[5]);
      if (c.ag_handle == 0) {
        // The gateway's registration has not completed: nothing could open.
        AG_LOGW("btapp_ag: connect request before the gateway registered");
        ZMLIF_AG_ConnectRsp(btapp_ag_zmlif_chdl, kStatusFail, 0);
        return;
      }
      // There is one record, so a second request meets either an open connection, which is closed
      // while the request is refused, or an attempt that has not opened, which the new request
      // replaces.
      if (bound(c)) {
        if (btui_ag_cb.app.is_open) {
          AG_LOGW("btapp_ag: no available ag_handle to bind skt_fd 0x%x", hdl);
          BTA_AgClose(c.ag_handle);
          ZMLIF_AG_ConnectRsp(btapp_ag_zmlif_chdl, kStatusFail, 0);
          return;
        }
        // The old binding goes first so that the count stays right: num_bound goes from 1 to 0
        // here and back to 1 in bind.
        unbind(c.ag_handle);
        AG_LOGD("btapp_ag: re-binding skt_fd 0x%x to ag_handle %i", hdl, c.ag_handle);
      } else {
        AG_LOGD("btapp_ag: binding skt_fd 0x%x to ag_handle %i", hdl, c.ag_handle);
      }
      // Bound before the open is requested, so that the open event finds the record and recognises
      // the connection as the framework's own.
      bind(c, bda, chan);
      c.outgoing = 1;
      BTA_AgOpen(c.ag_handle, bda, 0, BTAPP_AG_SERVICES);
      break;
    }
    case ZMLIF_DISCONNECT_REQ:
      AG_LOGD("Received ZMLIF_DISCONNECT_REQ :: chdl=0x%x", hdl);
      if (!bound(c)) {
        AG_LOGW("\tCould not find conn_info for chdl=0x%x", hdl);
        return;
      }
      // Must be set before the close is started, since the close event reads it to choose the kind
      // of answer.
      c.fw_disc = 1;
      btapp_ag_exit_sniff_and_close(c.ag_handle);
      break;
    case ZMLIF_LISTEN_REQ: {
      r.skip(6);
      const uint16_t chan = r.le16();
      if (!r.ok()) return;
      AG_LOGD("\tReceived listen req :: chdl=%x rf_chan %d", hdl, chan);
      // The first listen request gets slot 0, the second slot 1, and a third is logged and
      // ignored. Slots become empty again only in btapp_ag_enable.
      int idx = btapp_ag_listener_info_tbl[0].rf_chan == kUnbound ? 0
                : btapp_ag_listener_info_tbl[1].rf_chan == kUnbound ? 1
                                                                     : -1;
      if (idx < 0) {
        AG_LOGW("Error: unable to store listener handle 0x%x rfcomm_chan %i", hdl, chan);
        return;
      }
      tListener& l = btapp_ag_listener_info_tbl[idx];
      l.in_use = 0;
      l.chdl = hdl;
      l.rf_chan = chan;
      AG_LOGD("Stored listener handle 0x%x rfcomm_chan %i (listener idx=%i)", hdl, chan, idx);
      BTA_DmSetVisibility(0, 1);
      break;
    }
    case ZMLIF_DATA_CHAN_IND: {
      const uint16_t sub_port = r.le16();
      const uint32_t dh = r.le32();
      if (!r.ok()) return;
      AG_LOGD("\tReceived ZMLIF_DATA_CHAN_IND :: chdl=0x%x dhdl 0x%x", hdl, dh);
      // A data channel is accepted only for the channel bound now, so a late message about a
      // different one cannot attach itself to this connection.
      if (!bound(c) || c.rf_chan != sub_port) {
        AG_LOGW("Unable to find conn info for zml-if chdl %x", hdl);
        return;
      }
      // Stored before the drain because send_pending sends on it. The lock is held across both
      // steps.
      c.data_handle = static_cast<int32_t>(dh);
      send_pending(c);
      break;
    }
    case ZMLIF_CONNECT_IND_ACK: {
      BD_ADDR bda;
      r.bytes(bda, BD_ADDR_LEN);
      const uint16_t sub_port = r.le16();
      if (!r.ok()) return;
      // The peer may have gone, or the record may have been bound to another one, between the
      // indication and this answer.
      if (!bound(c) || bdcmp(bda, c.bd_addr) != 0) {
        AG_LOGW("ZMLIF_CONNECT_IND_ACK : Couldn't find conn info");
        return;
      }
      int dh = -1;
      ZML_IF_ConnectDatapath(hdl, &dh, ZMLIF_SUB_AG, sub_port);
      AG_LOGD("ZML_IF_ConnectDatapath returned with dhdl=0x%x", dh);
      // If the data path could not be connected, the handle stays kNoDataHandle and text goes on
      // waiting within its bound.
      if (dh >= 0) {
        c.data_handle = dh;
        send_pending(c);
      }
      break;
    }
    case ZMLIF_NOTIFY_SLC_ESTABLISHED: {
      BD_ADDR bda;
      r.bytes_reversed(bda, BD_ADDR_LEN);
      if (!r.ok()) return;
      if (!bound(c) || bdcmp(bda, c.bd_addr) != 0) {
        AG_LOGW("ZMLIF_NOTIFY_SLC_ESTABLISHED : Couldn't find conn info");
        return;
      }
      AG_LOGD("%s: Successfully Notified!", "btapp_ag_on_rx_ctrl");
      // The framework does the AT negotiation itself, so the gateway module has to be told when
      // the service-level connection is ready.
      bta_ag_ci_slc_ready(c.ag_handle);
      break;
    }
    default:
      break;
  }
}

// The handle is looked up under the lock, but the call-ins run after it is released.
void btapp_ag_on_rx_data(int dhdl, uint8_t* buf, uint32_t len) {
  uint16_t handle = 0xFFFF;
  {
    std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
    if (bound(conn()) && conn().data_handle == dhdl) handle = conn().ag_handle;
  }
  // The frame length is 32 bits wide while the call-in takes 16, so the text is passed on in
  // pieces.
  btapp_ag_split_rx(buf, len, [handle](const uint8_t* p, uint32_t n) {
    bta_ag_ci_rx_write(handle, reinterpret_cast<const char*>(p), static_cast<uint16_t>(n));
  });
}

void btapp_ag_on_rx_sco_ctrl(int hdl, uint16_t id, uint8_t* params) {
  AG_LOGD("%s: chdl=%i msg id=%i", "btapp_ag_on_rx_sco_ctrl", hdl, id);
  zml::ByteReader r(params, ZML_IF_CtrlParamLen());
  std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
  tConnInfo& c = conn();
  switch (id) {
    case ZMLIF_CONNECT_REQ: {
      // The address and channel are only logged. The request applies to the single bound
      // connection, whatever address it names.
      BD_ADDR bda = {};
      r.bytes_reversed(bda, BD_ADDR_LEN);
      const uint16_t chan = r.le16();
      AG_LOGD("%s: Received AG config :: rf_chan %d", "btapp_ag_on_rx_sco_ctrl", chan);
      AG_LOGD("SCO Open request:bd [%02x:%02x:%02x:%02x:%02x:%02x]", bda[0], bda[1], bda[2], bda[3], bda[4],
                       bda[5]);
      if (!bound(c)) {
        AG_LOGW("%s: unable to find active connection for this bdaddr", "btapp_ag_on_rx_sco_ctrl");
        return;
      }
      // Answered at once: the SCO is already there, so no open event would follow to trigger the
      // response.
      if (c.sco_up) {
        AG_LOGD("%s: Sco is already up. Notifying zml-f. ag_handle=%i, sco shdl=0x%x",
                         "btapp_ag_on_rx_sco_ctrl", c.ag_handle, btapp_ag_sco_chdl);
        ZML_IF_SendMsgNoParams(btapp_ag_sco_chdl, ZMLIF_SUB_SCO, ZMLIF_CONNECT_RSP);
        return;
      }
      AG_LOGD("Role already master");
      // Only starts the audio; the framework gets its confirmation later from
      // btapp_ag_on_sco_open_evt.
      BTA_AgAudioOpen(c.ag_handle);
      break;
    }
    case ZMLIF_DISCONNECT_REQ:
      AG_LOGD("\tReceived ZMLIF_DISCONNECT_REQ :: sco chdl=0x%x", hdl);
      if (bound(c) && c.sco_up) {
        BTA_AgAudioClose(c.ag_handle);
        return;
      }
      // The opening state belongs to the stack task: the check runs there.
      btu_post_call(check_sco_opening_in_btu, nullptr, 0);
      break;
    case ZMLIF_LISTEN_REQ:
      AG_LOGD("\tReceived listen req :: chdl=%x", hdl);
      break;
    case ZMLIF_DATA_CHAN_IND:
      AG_LOGD("\tReceived ZMLIF_DATA_CHAN_IND :: chdl=0x%x dhdl 0x%x", hdl, 0);
      break;
    default:
      break;
  }
}

void btapp_ag_on_rx_sco_data(int dhdl, uint8_t*, uint32_t len) {
  AG_LOGD("%s: (dhdl=0x%x) received %i sco bytes from client", "btapp_ag_on_rx_sco_data", dhdl, len);
}

// ---- stack-task callback
void relay(uint16_t event, const void* payload, uint16_t len) {
  // Carries an engine event from the stack task to the APPL task in a buffer of its own, so the
  // payload may live on the caller's stack. If no buffer is available, the event is dropped.
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + len)));
  if (p == nullptr) return;
  p->event = BTAPP_AG_EVT;
  p->len = len;
  p->offset = 0;
  // p->event is taken by BTAPP_AG_EVT, which routes the message to this adapter, so the engine's
  // event number travels here, and BTAPP_AgHandleEvents switches on it.
  p->layer_specific = event;
  std::memcpy(p + 1, payload, len);
  GKI_send_msg(APPL_TASK, TASK_MBOX_0, p);
}

void loopback(bool open) {
  char v[PROPERTY_VALUE_MAX];
  property_get(kAudioLoopbackProp, v, "0");
  // Either switch is enough: with sco_loopback at 0 and the property at "1" the command is sent,
  // and with both off nothing is.
  if (!btui_ag_cb.sco_loopback && std::strcmp(v, "1") != 0) return;
  AG_LOGD(open ? "BTA_AG_AUDIO_OPEN sco loopback begin" : "BTA_AG_AUDIO_OPEN sco loopback end");
  const uint8_t param = open ? kLoopbackOn : kLoopbackOff;
  BTM_VendorSpecificCommand(kLoopbackOpcode, 1, &param, nullptr);
}

// Events that touch the framework or the connection (open, close, audio) are packed and relayed to
// the APPL task; enable, register and the peer's features are only recorded here.
void btui_ag_cback(uint8_t event, tBTA_AG* p_data) {
  switch (event) {
    case BTA_AG_ENABLE_EVT:
      AG_LOGI("Enable Evt");
      btui_ag_cb.enabled = 1;
      report_sco(FALSE);
      break;
    case BTA_AG_REGISTER_EVT: {
      AG_LOGI("Register Evt");
      std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
      btui_ag_cb.app.ag_handle = p_data->reg.hdr.handle;
      tConnInfo& c = conn();
      // A handle other than 0 is what opens the door to connects: until it is stored here,
      // ZMLIF_CONNECT_REQ and btapp_ag_connect_device are refused.
      c.ag_handle = p_data->reg.hdr.handle;
      c.rf_chan = kUnbound;
      c.sco_up = 0;
      c.app_idx = 0;
      c.outgoing = 0;
      c.fw_disc = 0;
      break;
    }
    case BTA_AG_OPEN_EVT: {
      AG_LOGI("Open Evt");
      // Must agree with the reads in btapp_ag_on_open_evt: handle in bytes 0-1 with the low byte
      // first, app id in 2, a filler in 3, address in 4-9, service in 10, status in 11.
      uint8_t b[12] = {};
      b[0] = static_cast<uint8_t>(p_data->open.hdr.handle);
      b[1] = static_cast<uint8_t>(p_data->open.hdr.handle >> 8);
      b[2] = p_data->open.hdr.app_id;
      std::memcpy(b + 4, p_data->open.bd_addr, BD_ADDR_LEN);
      b[10] = p_data->open.service_id;
      b[11] = p_data->open.status;
      relay(event, b, sizeof(b));
      break;
    }
    case BTA_AG_CLOSE_EVT:
    case BTA_AG_AUDIO_OPEN_EVT:
    case BTA_AG_AUDIO_CLOSE_EVT: {
      AG_LOGI(event == BTA_AG_CLOSE_EVT ? "Close Evt" : event == BTA_AG_AUDIO_OPEN_EVT ? "Audio Opened"
                                                                                               : "Audio Closed");
      // A pending audio disconnect ends with the connection or with the audio itself. Left set, it
      // would close the next SCO as soon as that opened.
      if (event == BTA_AG_CLOSE_EVT && sco_disc_pending.exchange(0))
        AG_LOGD("%s: Got BTA_AG_CLOSE_EVT but sco_disc_pending is TRUE set to FALSE", "btui_ag_cback");
      if (event == BTA_AG_AUDIO_CLOSE_EVT && sco_disc_pending.exchange(0))
        AG_LOGD("%s: Got BTA_AG_AUDIO_CLOSE_EVT but sco_disc_pending is TRUE", "btui_ag_cback");
      if (event != BTA_AG_CLOSE_EVT) {
        loopback(event == BTA_AG_AUDIO_OPEN_EVT);
        btui_ag_cb.app.audio_open = event == BTA_AG_AUDIO_OPEN_EVT;
      }
      // The handle comes first, low byte first, because BTAPP_AgHandleEvents reads it from there:
      // handle 0x0102 is sent as 02 01.
      const uint8_t b[4] = {static_cast<uint8_t>(p_data->hdr.handle), static_cast<uint8_t>(p_data->hdr.handle >> 8),
                            p_data->hdr.app_id, 0};
      relay(event, b, sizeof(b));
      break;
    }
    case BTA_AG_CONN_EVT:
      AG_LOGI("Connect Evt");
      btui_ag_cb.peer_features = p_data->conn.peer_feat;
      break;
    default:
      AG_LOGI("Other");
      AG_LOGD("btui_ag_cback( unhandled event %d )", event);
      break;
  }
}

}  // namespace

// Registers both framework subsystems and resets the records before starting the engine. It
// returns before the gateway is usable: the handle arrives later with BTA_AG_REGISTER_EVT.
void btapp_ag_enable() {
  APPL_TRACE_API("btapp_ag_enable");
  int rc = ZML_IF_RegisterSubSystem(&btapp_ag_zmlif_chdl, ZMLIF_SUB_AG, btapp_ag_on_rx_data, btapp_ag_on_rx_ctrl);
  AG_LOGD("%s: ZML_IF_RegisterSubSystem called for SUB_AG. Returned handle=0x%x", __func__,
                   btapp_ag_zmlif_chdl);
  {
    std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
    for (auto& l : btapp_ag_listener_info_tbl) {
      l = {};
      l.rf_chan = kUnbound;
    }
    btapp_ag_dualhf_cb.handle = -1;
    btapp_ag_dualhf_cb.second_handle = -1;
    // A new registration: no connection or audio of the last one is open
    // (their close events may have been lost with the old registration).
    btui_ag_cb.app = tAppRec{};
    tConnInfo& c = conn();
    // Comes before the memset, which would otherwise lose the queued buffers and the note that the
    // peer is held.
    free_pending(c);
    std::memset(&c, 0, sizeof(c));
    // The queue header was wiped along with the record and has to be set up again before use.
    GKI_init_q(&c.pending);
    c.rf_chan = kUnbound;
    c.data_handle = kNoDataHandle;
  }
  rc = ZML_IF_RegisterSubSystem(&btapp_ag_sco_chdl, ZMLIF_SUB_SCO, btapp_ag_on_rx_sco_data, btapp_ag_on_rx_sco_ctrl);
  (void)rc;
  AG_LOGD("%s: ZML_IF_RegisterSubSystem called for SUB_SCO. Returned handle=0x%x", __func__,
                   btapp_ag_sco_chdl);
  // In pass-through mode the module does not interpret AT commands; the text is relayed to the
  // framework.
  BTA_AgEnable(BTA_AG_PASS_THROUGH, btui_ag_cback);
  uint32_t features = BTAPP_AG_FEATURES;
  if (ksv_appl_cfg.three_way_support) features |= BTA_AG_FEAT_3WAY;
  AG_LOGD("%s: features=0x%x", __func__, features);
  static const char* const kNames[2] = {"Headset Gateway", "Handsfree Gateway"};
  BTA_AgRegister(BTAPP_AG_SERVICES, BTAPP_AG_SEC_MASK, features, kNames, 0);
}

void btapp_ag_disable() {
  APPL_TRACE_API("btapp_ag_disable");
  // Deregistered before the module is disabled, using the handle stored at registration.
  BTA_AgDeregister(btui_ag_cb.app.ag_handle);
  BTA_AgDisable();
  btui_ag_cb.enabled = 0;
}

// The result tells the caller whether it still owns the message; only queued AT text gives FALSE.
BOOLEAN BTAPP_AgHandleEvents(BT_HDR* p_msg) {
  APPL_TRACE_DEBUG("BTAPP_AgHandleEvents: x%x", p_msg->event);
  const auto* p = reinterpret_cast<const uint8_t*>(p_msg + 1);
  // A message with fewer than two bytes gives handle 0. The open and the AT text parse their own
  // handle again with length checks.
  const uint16_t handle = p_msg->len >= 2 ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : 0;
  switch (p_msg->layer_specific) {
    case BTA_AG_OPEN_EVT:
      btapp_ag_on_open_evt(p, p_msg->len);
      break;
    case BTA_AG_CLOSE_EVT:
      report_sco(FALSE);
      btapp_ag_on_close_evt(handle);
      break;
    case BTA_AG_AUDIO_OPEN_EVT:
      report_sco(TRUE);
      btapp_ag_on_sco_open_evt(handle);
      break;
    case BTA_AG_AUDIO_CLOSE_EVT:
      report_sco(FALSE);
      btapp_ag_on_sco_close_evt(handle);
      break;
    case BTAPP_AG_TX_DATA_EVT:
      return btapp_ag_on_tx_data(p_msg);
    default:
      AG_LOGD("BTAPP_AgHandleEvents( unhandled event %d )", p_msg->layer_specific);
      break;
  }
  return TRUE;
}

namespace {

// Keeps the volume within 0 to 15 and reports it to the peer even at a limit: stepping up from 15
// sends 15 again. The callers hold the module's lock.
uint8_t step_volume(uint8_t* vol, BOOLEAN up, uint8_t result) {
  if (up && *vol < 15) ++*vol;
  if (!up && *vol > 0) --*vol;
  tBTA_AG_RES_DATA d{};
  d.num = *vol;
  BTA_AgResult(btui_ag_cb.app.ag_handle, result, &d);
  return *vol;
}

}  // namespace

uint8_t btapp_ag_change_spk_volume(uint8_t, BOOLEAN up) {
  std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
  return step_volume(&btui_ag_cb.app.spk_vol, up, BTA_AG_SPK_RES);
}

uint8_t btapp_ag_change_mic_volume(uint8_t, BOOLEAN up) {
  std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
  return step_volume(&btui_ag_cb.app.mic_vol, up, BTA_AG_MIC_RES);
}

// The result is -1 both for an unknown handle and for a record that is not bound.
int32_t btapp_ag_handle_to_rf_chan(uint16_t handle) {
  std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
  const tConnInfo* c = conn_by_handle(handle);
  return c != nullptr ? c->rf_chan : kUnbound;
}

// True when some slot has been filled by a listen request and serves no connection, whichever
// service it stands for.
BOOLEAN get_free_listener() {
  std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
  for (const auto& l : btapp_ag_listener_info_tbl)
    if (l.rf_chan != kUnbound && !l.in_use) return TRUE;
  return FALSE;
}

// Works for an attempt in progress and for an open connection. The record stays bound until the
// close event cleans it up and tells the framework.
void btapp_remove_ag_conn_attempt(const BD_ADDR bd_addr) {
  std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
  const tConnInfo& c = conn();
  if (bound(c) && bdcmp(c.bd_addr, bd_addr) == 0) btapp_ag_exit_sniff_and_close(c.ag_handle);
}

void btapp_ag_do_sco_switch() {
  uint8_t params[8] = {};
  {
    std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
    // Reversed because the handler reads the address that way. Bytes 6 and 7, the channel, stay 0.
    // The lock is released before the handler, which takes it itself.
    reverse_bdaddr(conn().bd_addr, params);
  }
  // The SCO subsystem's audio-on request, as the framework sends it.
  btapp_ag_on_rx_sco_ctrl(btapp_ag_sco_chdl, ZMLIF_CONNECT_REQ, params);
}

void btapp_ag_on_skt_disconnect() {
  std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
  tConnInfo& c = conn();
  const uint16_t handle = c.ag_handle;
  // Unbinding before the close keeps the close event from sending a disconnect message for this
  // connection.
  if (bound(c)) unbind(handle);
  btapp_ag_dualhf_cb.handle = -1;
  btapp_ag_dualhf_cb.num_bound = 0;
  // Still finds the peer's address, which unbind leaves in the record.
  btapp_ag_exit_sniff_and_close(handle);
}

BOOLEAN btapp_ag_service_connected(const BD_ADDR bd_addr, uint8_t service_id) {
  std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
  const tConnInfo& c = conn();
  // The bound test has to be there because the address and service of the last connection remain
  // in the record after it ends.
  return bound(c) && bdcmp(c.bd_addr, bd_addr) == 0 && c.service_id == service_id;
}

// The new value takes effect at the next audio open or close event, when loopback() reads it. The
// return value tells whether audio is open right now.
uint8_t btui_ag_setloopback(uint8_t on, uint8_t* p_old) {
  AG_LOGD("btui_ag_setloopback : new %d , old %d", on, btui_ag_cb.sco_loopback.load());
  if (p_old != nullptr) *p_old = btui_ag_cb.sco_loopback;
  btui_ag_cb.sco_loopback = on;
  return btui_ag_cb.app.audio_open;
}

// The record is deliberately left unbound: when this connection opens, open_locked takes it down
// the incoming path, so the framework must have a free listener for the service.
BOOLEAN btapp_ag_connect_device(const tBTUI_REM_DEVICE* p_device, BOOLEAN flag) {
  if (p_device == nullptr) return FALSE;
  BD_ADDR bda;
  bdcpy(bda, p_device->bd_addr);
  uint16_t handle;
  {
    std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
    const tConnInfo& c = conn();
    // One application record: free when registered, not open and not bound
    // to an attempt of the framework's.
    if (c.ag_handle == 0 || btui_ag_cb.app.is_open || bound(c)) {
      AG_LOGW("btapp_ag_connect_device: no free application record");
      return FALSE;
    }
    handle = c.ag_handle;
  }
  // Called after the lock is released, because it takes the device table's lock, which must come
  // before this module's.
  if (flag) btapp_ag_set_device_default_headset(p_device);
  AG_LOGD("btapp_ag_connect_device: ag_handle %i", handle);
  BTA_AgOpen(handle, bda, BTAPP_AG_SEC_MASK, BTAPP_AG_SERVICES & (BTA_HSP_SERVICE_MASK | BTA_HFP_SERVICE_MASK));
  return TRUE;
}

void btapp_ag_set_audio_device_authorized(tBTUI_REM_DEVICE* p_device) {
  if (p_device == nullptr) return;
  // Trusted, stored and registered again with the security database.
  btapp_dm_set_trusted(BTA_HSP_SERVICE_MASK | BTA_HFP_SERVICE_MASK, p_device);
  // The copy carries the record from one lock to the other, so the two are never held together.
  tBTUI_REM_DEVICE copy;
  {
    std::lock_guard<std::recursive_mutex> dm_lock(btapp_dm_mutex);
    copy = *p_device;
  }
  std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
  // The stored peer is refreshed only if it is the same device; authorizing another one leaves it
  // as it is.
  if (btui_ag_cb.app.has_device && bdcmp(btui_ag_cb.app.device.bd_addr, copy.bd_addr) == 0)
    btui_ag_cb.app.device = copy;
}

void btapp_ag_set_device_default_headset(const tBTUI_REM_DEVICE* p_device) {
  if (p_device == nullptr) return;
  BD_ADDR bda;
  {
    std::lock_guard<std::recursive_mutex> dm_lock(btapp_dm_mutex);
    bdcpy(bda, p_device->bd_addr);
    // A full table is only logged, and the device still becomes the default headset.
    if (!btui_store_device(p_device)) AG_LOGW("btapp_ag_set_device_default_headset: device table full");
  }
  std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
  bdcpy(btui_ag_cb.default_headset, bda);
  btui_ag_cb.has_default_headset = 1;
}

BOOLEAN btapp_ag_get_default_headset(BD_ADDR out) {
  std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
  // On FALSE the caller's buffer is left untouched.
  if (!btui_ag_cb.has_default_headset) return FALSE;
  bdcpy(out, btui_ag_cb.default_headset);
  return TRUE;
}

BOOLEAN btapp_ag_get_peer_device(tBTUI_REM_DEVICE* out) {
  std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
  // has_device is not cleared at a close, so this may return the last peer and does not prove that
  // a connection is open.
  if (!btui_ag_cb.app.has_device) return FALSE;
  *out = btui_ag_cb.app.device;
  return TRUE;
}

void btapp_ag_on_btm_role_switch_complete(const tBTM_ROLE_SWITCH_CMPL* p_event) {
  if (p_event == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(btapp_ag_mutex);
  const tConnInfo& c = conn();
  // Switches on links to other devices, or with no connection bound, are ignored.
  if (!bound(c) || bdcmp(c.bd_addr, p_event->remote_bd_addr) != 0) return;
  if (c.sco_up) return;  // nothing to open
  AG_LOGD("%s: role switch done (role %d), opening SCO on ag_handle %i", __func__, p_event->role, c.ag_handle);
  BTA_AgAudioOpen(c.ag_handle);
}

// The caller must supply at least six readable bytes.
void coredump(const uint8_t* p) {
  if (p == nullptr) return;
  AG_LOGD("coredump: %02x %02x %02x %02x %02x %02x", p[0], p[1], p[2], p[3], p[4], p[5]);
}

void btapp_ag_dualhf_notify_app(const BD_ADDR bd_addr, uint8_t flag) {
  uint8_t msg[DTUN_HDR_SIZE + BD_ADDR_LEN + 1] = {};
  msg[0] = static_cast<uint8_t>(DTUN_SIG_AG_DUALHF_NOTIFY_APP);
  // The payload length goes in byte 2: six address bytes plus the flag make 7. The payload itself
  // starts at DTUN_HDR_SIZE.
  msg[2] = BD_ADDR_LEN + 1;
  std::memcpy(msg + DTUN_HDR_SIZE, bd_addr, BD_ADDR_LEN);
  msg[DTUN_HDR_SIZE + BD_ADDR_LEN] = flag;
  AG_LOGD("%s: flag %d", __func__, flag);
  dtun_server_send_signal(msg);
}

void btapp_ag_dualhf_notify_slc_up(const BD_ADDR bd_addr) {
  uint8_t msg[DTUN_HDR_SIZE + 10] = {};
  msg[0] = static_cast<uint8_t>(DTUN_SIG_AG_DUALHF_SLC_UP);
  // The payload is ten bytes, of which the address fills the first six and the last four stay
  // zero.
  msg[2] = 10;
  std::memcpy(msg + DTUN_HDR_SIZE, bd_addr, BD_ADDR_LEN);
  AG_LOGD("%s", __func__);
  dtun_server_send_signal(msg);
}
