// The data-gateway adapter: the framework's DUN and SPP subsystems, the
// application entries and DUN ports, the module's callback and the data
// channels' receive side (dedicated pool buffers queued for RFCOMM).
#include "adaptation/btapp/btapp_dg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adaptation/btapp/btapp_dg_dun.h"
#include "adaptation/btapp/btapp_dg_dun_int.h"
#include "adaptation/btapp/btapp_dg_rx.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "app/sys/utl.h"
#include "kernel/byte_stream.h"
#include "main/trace.h"
#include "platform/properties.h"
#include "stack/btu/btu.h"
#include "stack/rfcomm/port_api.h"

// Two tables carry the state: btui_dg_cb by application entry and dport_cb by DUN port, port n
// belonging to entry n + BTUI_DG_DUN_FIRST_APP. Framework requests arrive in the two control
// callbacks and become BTA_Dg calls; the module answers through bta_dg_cback, which sends events
// back. Framework data is queued on an entry's rx_q and announced with bta_dg_ci_rx_ready, and a
// channel with more than BTUI_DG_RXQ_HIGH buffers waiting is stopped until the dequeue functions
// restart it. Peer data held back for a full channel resumes through btapp_dg_resume_peer_data.
// btapp_dg_init has to run first.
tBTUI_DG_APP_CB btui_dg_cb[BTUI_DG_NUM_APPS];
tDUN_PORT_CB dport_cb[BTAPP_DUN_NUM_PORTS];
// Guards dun_buf_total_cnt and the bufs_in_use count of each DUN port, which the receive side
// raises and the dequeue side lowers.
pthread_mutex_t gkibuf_mutex = PTHREAD_MUTEX_INITIALIZER;
int dun_buf_total_cnt = 0;
// Raised by a DUN open event, lowered by a DUN close event and set to 0 when the ports are
// disabled.
int dun_nbr_open_ports = 0;
// The control handles are -1 until the module's enable event registers the two subsystems.
int btapp_dun_ctrl = -1;
int btapp_spp_ctrl = -1;

namespace {

constexpr const char* kDunName = "Dial-up Networking";
constexpr const char* kSppName = "Serial Port";

// The data area of the dedicated buffer handed to the wrapper for each
// serial entry and DUN port, null when none: data the wrapper hands back in
// any other memory is its shared buffer and is copied.
uint8_t* spp_rx_area[BTUI_DG_SPP_LAST_APP + 1];
uint8_t* dun_rx_area[BTAPP_DUN_NUM_PORTS];

// True for an id outside the serial entries and for the redirected entry while port redirection is
// on. Request handlers refuse both cases. In bta_dg_cback the entry is already known to be a
// serial one, so there true means redirected.
bool spp_reserved_or_invalid(uint8_t app_id) {
  return app_id > BTUI_DG_SPP_LAST_APP || (app_id == BTUI_DG_SPP_REDIR_APP && BTPORT_IsEnabled());
}
// The lower bound matters as much as the upper: the caller subtracts BTUI_DG_DUN_FIRST_APP to
// index dport_cb.
bool dun_reserved_or_invalid(uint8_t app_id) {
  return app_id < BTUI_DG_DUN_FIRST_APP || app_id > BTUI_DG_DUN_LAST_APP ||
         (app_id == BTUI_DG_DUN_REDIR_APP && BTPORT_IsEnabled());
}

// A non-zero request wins. For 0 the property decides, read as hexadecimal ("12" gives 0x12, that
// is 18), and the built-in default applies when it is unset or malformed.
uint8_t spp_security(uint8_t requested) {
  if (requested != 0) return requested;
  char v[PROPERTY_VALUE_MAX];
  property_get(BTAPP_DG_PROP_SPP_SEC, v, "");
  if (v[0] == '\0') return BTAPP_DG_SPP_SEC_DEFAULT;
  char* end = nullptr;
  const unsigned long sec = std::strtoul(v, &end, 16);
  // The whole text has to be one number that fits a byte: end == v means no digits at all, *end !=
  // 0 means something follows them. "1G" stops at the G and "100" exceeds 0xFF, so both give the
  // default.
  if (end == v || *end != '\0' || sec > 0xFF) {
    APPL_TRACE_ERROR("BTAPP_DG: %s: malformed value [%s], using 0x%02x", BTAPP_DG_PROP_SPP_SEC, v,
                     BTAPP_DG_SPP_SEC_DEFAULT);
    return BTAPP_DG_SPP_SEC_DEFAULT;
  }
  return static_cast<uint8_t>(sec);
}

// Hands a fresh pool buffer's data area to the wrapper for the channel;
// without one the wrapper reads into its shared buffer again.
int setup_dedicated(int data_handle, uint16_t mtu, uint8_t** p_area, const char* who, bool dun) {
  if (*p_area != nullptr) return 1;  // the one handed out is still unused
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(BTAPP_DG_RX_POOL));
  if (p == nullptr) {
    APPL_TRACE_WARNING("%s: Out of buffers", who);
    ZML_IF_SetupRxBuf(data_handle, nullptr, 0);
    return 0;
  }
  // What the peer's MTU allows has to fit into one buffer, and an MTU of 0 gives no size to offer.
  // In both cases the pool buffer goes back and the null area returns the channel to the shared
  // buffer.
  if (mtu > BTAPP_DG_RX_ROOM || mtu == 0) {
    if (dun)
      APPL_TRACE_WARNING("warning : gki buffer too small !");
    else
      APPL_TRACE_ERROR("error : gki buffer smaller than peer mtu");
    GKI_freebuf(p);
    ZML_IF_SetupRxBuf(data_handle, nullptr, 0);
    return 0;
  }
  std::memset(p, 0, sizeof(*p));
  p->offset = BTAPP_DG_RX_OFFSET;
  // The area is recorded in *p_area only after the wrapper accepted it. On failure the slot stays
  // null, the buffer is freed here, and a later call can try again.
  if (ZML_IF_SetupRxBuf(data_handle, btapp_dg_rx_area(p), mtu) != 0) {
    APPL_TRACE_WARNING("%s: setup rx buffer failed", who);
    GKI_freebuf(p);
    return 0;
  }
  *p_area = btapp_dg_rx_area(p);
  return 1;
}

// Frees the dedicated buffer whose area the wrapper gives back.
void free_area(uint8_t* area) {
  for (auto& a : spp_rx_area) {
    if (a != nullptr && a == area) {
      // The pool wants the start of the buffer, so btapp_dg_rx_hdr goes back from the data area to
      // its header. Only an address found in one of the tables is freed; the slot is then cleared,
      // which stops a second free and lets setup_dedicated hand out a new buffer.
      GKI_freebuf(btapp_dg_rx_hdr(a));
      a = nullptr;
      return;
    }
  }
  for (auto& a : dun_rx_area) {
    if (a != nullptr && a == area) {
      GKI_freebuf(btapp_dg_rx_hdr(a));
      a = nullptr;
      return;
    }
  }
  APPL_TRACE_WARNING("BTAPP_DG: rx buffer %p is none of ours", static_cast<void*>(area));
}

// The record has a fixed layout: address at byte 0, application id at byte 7, redirection flag at
// byte 40. The bytes between them stay zero from the initialiser.
void send_open_evt(int handle, uint16_t sub, const BD_ADDR addr, uint8_t app_id, uint8_t redirected) {
  uint8_t rec[ZMLIF_DG_OPEN_EVT_LEN] = {};
  std::memcpy(rec, addr, BD_ADDR_LEN);
  rec[7] = app_id;
  rec[40] = redirected;
  ZML_IF_CtrlSend(handle, sub, ZMLIF_DG_OPEN_EVT, rec, sizeof(rec));
}

void send_close_evt(int handle, uint16_t sub, uint8_t app_id, uint8_t redirected) {
  const uint8_t rec[2] = {app_id, redirected};
  ZML_IF_CtrlSend(handle, sub, ZMLIF_DG_CLOSE_EVT, rec, sizeof(rec));
}

void dun_enable_ports() {
  // dun_ports_listen takes a non-zero server handle as "listening", so old handles have to go
  // before new listen events come in.
  for (auto& p : dport_cb) p.server_handle = 0;
  for (uint8_t app_id = BTUI_DG_DUN_FIRST_APP; app_id <= BTUI_DG_DUN_LAST_APP; ++app_id)
    BTA_DgListen(BTA_DG_SERVICE_DUN, BTAPP_DG_DUN_SEC, kDunName, app_id);
  // The framework cannot ask for this serial entry while redirection is on, since
  // spp_reserved_or_invalid refuses it. It is therefore opened and shut down along with the DUN
  // ports.
  if (BTPORT_IsEnabled()) {
    APPL_TRACE_DEBUG("bta_dg_dun_enable_ports(): starting accompanying spp port %d", BTUI_DG_SPP_REDIR_APP);
    BTA_DgListen(BTA_DG_SERVICE_SPP, spp_security(0), kSppName, BTUI_DG_SPP_REDIR_APP);
  }
}

void dun_disable_ports() {
  for (int n = 0; n < BTAPP_DUN_NUM_PORTS; ++n) {
    // The connection and its data channel are closed before the server behind them is shut down.
    // Clearing the handle keeps a second disable from shutting the same server down again.
    dun_close_connection(n);
    if (dport_cb[n].server_handle != 0) {
      APPL_TRACE_DEBUG("bta_dg_dun_disable_ports(): shutting down port %d", n);
      BTA_DgShutdown(dport_cb[n].server_handle);
      dport_cb[n].server_handle = 0;
    }
  }
  if (BTPORT_IsEnabled()) {
    APPL_TRACE_DEBUG("bta_dg_dun_disable_ports(): shutting down accompanying spp port %d", BTUI_DG_SPP_REDIR_APP);
    BTA_DgShutdown(btui_dg_cb[BTUI_DG_SPP_REDIR_APP].server_handle);
    btui_dg_cb[BTUI_DG_SPP_REDIR_APP].server_handle = 0;
  }
  ZML_IF_SendMsgNoParams(btapp_dun_ctrl, ZMLIF_SUB_DUN, ZMLIF_DG_DISABLE_EVT);
  dun_nbr_open_ports = 0;
}

// Asked after each DUN listen event. It turns true with the one that fills the last empty server
// handle, and the framework then gets its enable event.
bool dun_ports_listen() {
  for (int n = 0; n < BTAPP_DUN_NUM_PORTS; ++n) {
    APPL_TRACE_DEBUG("bta_dg_dun_ports_have_state(enable): port %d hdl = %d", n, dport_cb[n].server_handle);
    if (dport_cb[n].server_handle == 0) return false;
  }
  APPL_TRACE_DEBUG("bta_dg_dun_ports_have_state() returning TRUE");
  return true;
}

// Local events both subsystems share; true when the id was one of them.
bool data_chan_event(uint16_t sub, uint16_t id, uint8_t* params) {
  zml::ByteReader r(params, ZML_IF_CtrlParamLen());
  if (id == ZMLIF_DISC_RX_BUF_PENDING) {
    tZMLIF_RX_BUF_PENDING_EVT ev{};
    // A message too short for the record still counts as handled, so the caller's switch does not
    // read it as a request.
    if (params == nullptr || ZML_IF_CtrlParamLen() < sizeof(ev)) return true;
    std::memcpy(&ev, params, sizeof(ev));
    APPL_TRACE_DEBUG("%s: free rx buf (0x%p)\n", sub == ZMLIF_SUB_DUN ? "dun" : "spp", static_cast<void*>(ev.buf));
    free_area(ev.buf);
    return true;
  }
  if (id != ZMLIF_DATA_CHAN_IND && id != ZMLIF_DATA_CH_DISC_IND) return false;
  // Both channel events carry a 16-bit sub-port and then the 32-bit data handle, little-endian.
  // The sub-port is the application id for serial and the port index for DUN.
  const uint16_t sub_port = r.le16();
  const int handle = static_cast<int>(r.le32());
  if (!r.ok()) return true;
  if (sub == ZMLIF_SUB_SPP) {
    if (sub_port > BTUI_DG_SPP_LAST_APP) return true;
    tBTUI_DG_APP_CB& e = btui_dg_cb[sub_port];
    if (id == ZMLIF_DATA_CHAN_IND) {
      // The handle has to be stored first: spp_setup_rx_buffer takes it from the entry.
      e.data_handle = handle;
      spp_setup_rx_buffer(static_cast<uint8_t>(sub_port));
    } else {
      // Only the current channel is taken down. A late disconnect for an older handle leaves a
      // newer channel on the same entry alone.
      if (e.data_handle == handle) {
        ZML_IF_DisconnectDatapath(handle);
        e.data_handle = -1;
      }
    }
    // Data held for a channel that changed is read again (the writer of a
    // closed channel calls nobody back).
    btapp_dg_resume_peer_data(-1, sub_port);
    return true;
  }
  if (sub_port >= BTAPP_DUN_NUM_PORTS) {
    if (id == ZMLIF_DATA_CHAN_IND)
      APPL_TRACE_WARNING("btapp_dun_receive_ctrl : ZMLIF_DATA_CHAN_IND, invalid subport (%d)", sub_port);
    else
      APPL_TRACE_WARNING("btapp_dun_receive_ctrl : ZMLIF_DATA_CHAN_DISC_IND, invalid subport (%d)", sub_port);
    return true;
  }
  if (id == ZMLIF_DATA_CHAN_IND) {
    dport_cb[sub_port].data_handle = handle;
    APPL_TRACE_DEBUG("Got data channel fd %d", handle);
    setup_rx_buf(sub_port);
  } else {
    // pppd is stopped before the reset, because dun_init_port sets pppd_pid to -1 and the process
    // could no longer be found through the port.
    stop_pppd(sub_port);
    dun_init_port(sub_port);
  }
  // Resumes by application id, not by handle: after a disconnect the port's data handle is already
  // -1 and would match nothing.
  btapp_dg_resume_peer_data(-1, sub_port + BTUI_DG_DUN_FIRST_APP);
  return true;
}

}  // namespace

tBTUI_DG_APP_CB* btapp_dg_app(uint8_t app_id) { return app_id < BTUI_DG_NUM_APPS ? &btui_dg_cb[app_id] : nullptr; }

// The text lies in one static buffer of 12 hex digits and a zero, and the next call overwrites it.
// Use it at once, and not twice in the same trace.
const char* bd2str(const BD_ADDR a) {
  static char s[13];
  std::snprintf(s, sizeof(s), "%02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return s;
}

// Resets what belongs to one connection. server_handle and mtu are left alone: the server goes on
// listening after a connection ends, and dun_init clears the server handle itself.
void dun_init_port(int n) {
  if (n < 0 || n >= BTAPP_DUN_NUM_PORTS) {
    APPL_TRACE_WARNING("dun_init_port : invalid port (%d)", n);
    return;
  }
  tDUN_PORT_CB& p = dport_cb[n];
  p.port_number = -1;
  p.data_handle = -1;
  pthread_mutex_lock(&gkibuf_mutex);
  p.bufs_in_use = 0;
  pthread_mutex_unlock(&gkibuf_mutex);
  p.pppd_pid = -1;
  p.data_port = -1;
}

void dun_init() {
  for (int n = 0; n < BTAPP_DUN_NUM_PORTS; ++n) {
    dport_cb[n].server_handle = 0;
    dun_init_port(n);
  }
  pthread_mutex_lock(&gkibuf_mutex);
  dun_buf_total_cnt = 0;
  pthread_mutex_unlock(&gkibuf_mutex);
  BTPORT_Init();
}

void dun_close_port(int n) {
  APPL_TRACE_DEBUG("#### dun_close_port %d ####", n);
  if (n < 0 || n >= BTAPP_DUN_NUM_PORTS) return;
  stop_pppd(n);
  dun_init_port(n);
}

// With redirection on, drain is passed on to BTPORT_StopRedirection. Without it, a port whose data
// handle is still -1 may have a listener waiting for the framework, and that is cancelled. Both
// tests need the old data handle, so dun_close_port, which resets it, comes last.
void dun_close_connection(int n, bool drain) {
  if (n < 0 || n >= BTAPP_DUN_NUM_PORTS) return;
  if (BTPORT_IsEnabled()) {
    if (dport_cb[n].data_handle >= 0) BTPORT_StopRedirection(BTPORT_SERVICE_DUN, dport_cb[n].data_handle, drain);
  } else if (dport_cb[n].data_handle == -1) {
    ZML_IF_CancelListener(btapp_dun_ctrl, ZMLIF_SUB_DUN, static_cast<uint16_t>(n));
  }
  dun_close_port(n);
}

void btapp_dg_init() {
  APPL_TRACE_API("btapp_dg_init");
  for (auto& e : btui_dg_cb) {
    // Buffers still queued go back to the pool before the memset below, which would wipe the queue
    // heads and lose them.
    for (void* p; (p = GKI_dequeue(&e.rx_q)) != nullptr;) GKI_freebuf(p);
  }
  std::memset(btui_dg_cb, 0, sizeof(btui_dg_cb));
  for (uint8_t i = 0; i < BTUI_DG_NUM_APPS; ++i) {
    btui_dg_cb[i].service = i <= BTUI_DG_SPP_LAST_APP ? BTUI_DG_ID_SPP : BTUI_DG_ID_DUN;
    // The memset left 0, which would pass the "data_handle >= 0" tests as an open channel; -1
    // marks none.
    btui_dg_cb[i].data_handle = -1;
    GKI_init_q(&btui_dg_cb[i].rx_q);
  }
  dun_init();
  // Enabling comes last, so the callback finds the entries, queues and DUN ports already set up.
  BTA_DgEnable(bta_dg_cback);
}

void btapp_dg_disable() {
  APPL_TRACE_API("btapp_dg_disable");
  BTA_DgDisable();
}

// Returns 1 when a dedicated buffer is in place, also when the earlier one is still unused, and 0
// when the id is no serial entry or the channel has none.
int spp_setup_rx_buffer(uint8_t app_id) {
  if (app_id > BTUI_DG_SPP_LAST_APP) return 0;
  const tBTUI_DG_APP_CB& e = btui_dg_cb[app_id];
  return setup_dedicated(e.data_handle, e.mtu, &spp_rx_area[app_id], "spp_setup_rx_buffer", false);
}

// The DUN counterpart of spp_setup_rx_buffer. Its MTU is the port's own copy, made from the entry
// at the open event, so that event has to precede the data channel.
int setup_rx_buf(int n) {
  if (n < 0 || n >= BTAPP_DUN_NUM_PORTS) return 0;
  const tDUN_PORT_CB& p = dport_cb[n];
  return setup_dedicated(p.data_handle, static_cast<uint16_t>(p.mtu), &dun_rx_area[n], "setup_rx_buf", true);
}

void btapp_dg_set_ril_flow_ctrl(uint32_t signals, uint32_t values) {
  uint8_t rec[8];
  zml::ByteWriter w(rec, sizeof(rec));
  w.le32(signals);
  // Only bits named in signals are reported as set: signals 0x05 with values 0x06 sends 0x04.
  w.le32(values & signals);
  ZML_IF_CtrlSend(btapp_dun_ctrl, ZMLIF_SUB_DUN, ZMLIF_DG_RIL_FLOW_CTRL_EVT, rec, sizeof(rec));
}

// Gives the channel that peer data of this entry goes to, or -1. A DUN port counts only while
// dun_ppp_port_active says so, and ids outside both ranges give -1.
int btapp_dg_peer_data_handle(uint8_t app_id) {
  if (app_id <= BTUI_DG_SPP_LAST_APP) return btui_dg_cb[app_id].data_handle;
  if (app_id >= BTUI_DG_DUN_FIRST_APP && app_id <= BTUI_DG_DUN_LAST_APP) {
    const int n = app_id - BTUI_DG_DUN_FIRST_APP;
    if (dun_ppp_port_active(n)) return dport_cb[n].data_handle;
  }
  return -1;
}

// Stops the peer at its RFCOMM port. rx_held makes this a single step: further calls change
// nothing until resume_in_btu clears the flag and turns the flow on again.
void btapp_dg_hold_peer_data(uint8_t app_id, const char* why) {
  tBTUI_DG_APP_CB* e = btapp_dg_app(app_id);
  if (e == nullptr || e->rx_held) return;
  e->rx_held = 1;
  APPL_TRACE_EVENT("dg app %d: %s, port %d flow off", app_id, why, e->port_handle);
  PORT_FlowControl(e->port_handle, false);
}

namespace {

struct tDG_RESUME {
  int data_handle;  // the channel that drained
  int app_id;       // or the entry whose channel went (-1: by handle)
};

void resume_in_btu(void* p_args) {
  tDG_RESUME r;
  std::memcpy(&r, p_args, sizeof(r));
  for (uint8_t i = 0; i < BTUI_DG_NUM_APPS; ++i) {
    tBTUI_DG_APP_CB& e = btui_dg_cb[i];
    if (!e.rx_held) continue;
    // Picks by entry when app_id is given, else by channel. {7, -1} restarts each held entry whose
    // peer data goes to handle 7; {-1, 2} restarts entry 2 whatever its handle is now.
    if (r.app_id >= 0 ? r.app_id != i : btapp_dg_peer_data_handle(i) != r.data_handle) continue;
    // The flag is cleared before the flow goes on, so a new hold set off by the calls below is
    // recorded and not wiped afterwards.
    e.rx_held = 0;
    APPL_TRACE_EVENT("dg app %d: data channel drained, port %d flow on", i, e.port_handle);
    PORT_FlowControl(e.port_handle, true);
    bta_dg_ci_tx_ready(e.port_handle);
  }
}

// The writer thread: a full data channel of the serial or dial-up service
// drained. Handed on to the stack task.
void on_tx_ready(int data_handle) { btapp_dg_resume_peer_data(data_handle, -1); }

}  // namespace

// Callers give either a handle or an application id and -1 for the other. The work is posted
// because rx_held and the port calls are dealt with in resume_in_btu, not in the thread that saw
// the channel drain.
void btapp_dg_resume_peer_data(int data_handle, int app_id) {
  const tDG_RESUME r{data_handle, app_id};
  if (!btu_post_call(resume_in_btu, &r, sizeof(r))) APPL_TRACE_ERROR("dg: cannot post the flow restart");
}

void btapp_dg_spp_tx_data(uint8_t app_id, BT_HDR* p_buf) {
  if (app_id > BTUI_DG_SPP_LAST_APP || p_buf == nullptr) return;
  const tBTUI_DG_APP_CB& e = btui_dg_cb[app_id];
  APPL_TRACE_DEBUG(" bt --> spp : len %d, appid %d %d [bt]", p_buf->len, app_id, e.data_handle);
  if (e.data_handle < 0) {
    APPL_TRACE_WARNING("%s data socket invalid", "btapp_dg_spp_tx_data");
    return;
  }
  // The payload starts offset bytes after the header. This function does not free p_buf, on this
  // path or on the early returns.
  ZML_IF_SendData(e.data_handle, reinterpret_cast<uint8_t*>(p_buf + 1) + p_buf->offset, p_buf->len);
}

void btapp_dg_spp_tx_dequeued(uint8_t app_id, BT_HDR*, uint16_t count) {
  if (app_id > BTUI_DG_SPP_LAST_APP) return;
  const tBTUI_DG_APP_CB& e = btui_dg_cb[app_id];
  // The counterpart of the stop in zmlif_dg_spp_on_rx_data: more than BTUI_DG_RXQ_HIGH buffers
  // turn the channel off, a count at or below that mark turns it on again.
  if (count <= BTUI_DG_RXQ_HIGH && e.data_handle >= 0) {
    APPL_TRACE_DEBUG("%s  turn on the receiving socket %d", "btapp_dg_spp_tx_dequeued", e.data_handle);
    ZML_IF_SetupRxFlow(e.data_handle, 1);
  }
}

void btapp_dg_dun_tx_dequeued(uint8_t app_id) {
  if (app_id < BTUI_DG_DUN_FIRST_APP || app_id > BTUI_DG_DUN_LAST_APP) return;
  tDUN_PORT_CB& p = dport_cb[app_id - BTUI_DG_DUN_FIRST_APP];
  pthread_mutex_lock(&gkibuf_mutex);
  // The counts stop at 0 because dun_init_port may have reset bufs_in_use while buffers of the
  // closed connection were still queued.
  if (dun_buf_total_cnt > 0) --dun_buf_total_cnt;
  if (p.bufs_in_use > 0) --p.bufs_in_use;
  // Copied under the lock so that the flow call below can run without holding it.
  const int in_use = p.bufs_in_use;
  APPL_TRACE_DEBUG("      -- dun port buf usage %d (%d)", in_use, dun_buf_total_cnt);
  pthread_mutex_unlock(&gkibuf_mutex);
  if (p.data_handle >= 0 && in_use <= BTUI_DG_RXQ_HIGH) ZML_IF_SetupRxFlow(p.data_handle, 1);
}

void zmlif_dg_spp_on_rx_data(int data_handle, uint8_t* buf, uint32_t len) {
  uint8_t app_id = BTUI_DG_NUM_APPS;
  for (uint8_t i = 0; i <= BTUI_DG_SPP_LAST_APP; ++i) {
    if (btui_dg_cb[i].data_handle == data_handle) {
      app_id = i;
      break;
    }
  }
  if (app_id == BTUI_DG_NUM_APPS) {
    APPL_TRACE_WARNING("BTAPP_DG: spp data from unknown handle %d dropped", data_handle);
    return;
  }
  tBTUI_DG_APP_CB& e = btui_dg_cb[app_id];
  // Each filled buffer passes through the lambda onto the entry's queue, which owns it from then
  // on. The slot in spp_rx_area tells btapp_dg_take_rx whether buf is the dedicated area or the
  // shared buffer.
  const int queued = btapp_dg_take_rx(&spp_rx_area[app_id], buf, len, e.mtu, [&](BT_HDR* p) {
    APPL_TRACE_DEBUG("bt <-- spp %d bytes on app id %d [spp] port handle is %d ", p->len, app_id, e.port_handle);
    GKI_enqueue(&e.rx_q, p);
  });
  // The channel is stopped before the module hears of the data. In the other order the module
  // could empty the queue and turn the flow on first, and the late stop would leave the channel
  // off with nothing queued to restart it.
  if (btapp_dg_rx_queued(e) > BTUI_DG_RXQ_HIGH) {
    APPL_TRACE_DEBUG("Turn the receiving socket off");
    ZML_IF_SetupRxFlow(data_handle, 0);
  }
  if (queued > 0) bta_dg_ci_rx_ready(e.port_handle);
  // Comes last, once the used area has been taken over. If the dedicated buffer was not the one
  // used, it is still in its slot and setup_dedicated returns at once.
  spp_setup_rx_buffer(app_id);
}

// Works like the serial receive path, but the flow decision rests on the port's bufs_in_use count
// instead of the queue itself, so each queued buffer has to be counted here and uncounted in
// btapp_dg_dun_tx_dequeued.
void zmlif_dun_ppp_data_cb(int data_handle, uint8_t* buf, uint32_t len) {
  int n = -1;
  for (int i = 0; i < BTAPP_DUN_NUM_PORTS; ++i) {
    if (dport_cb[i].data_handle == data_handle) {
      n = i;
      break;
    }
  }
  if (n < 0) {
    APPL_TRACE_WARNING("dun_rx_ppp_data : ERROR, no dun port found for this handle (%d)", data_handle);
    return;
  }
  const uint8_t app_id = static_cast<uint8_t>(n + BTUI_DG_DUN_FIRST_APP);
  tBTUI_DG_APP_CB& e = btui_dg_cb[app_id];
  tDUN_PORT_CB& port = dport_cb[n];
  const int queued = btapp_dg_take_rx(&dun_rx_area[n], buf, len, static_cast<uint16_t>(port.mtu), [&](BT_HDR* p) {
    APPL_TRACE_DEBUG("bt <-- dun %d bytes on app id %d [ppp]", p->len, app_id);
    GKI_enqueue(&e.rx_q, p);
    pthread_mutex_lock(&gkibuf_mutex);
    ++dun_buf_total_cnt;
    ++port.bufs_in_use;
    APPL_TRACE_DEBUG("      ++ dun port buf usage %d (%d)", port.bufs_in_use, dun_buf_total_cnt);
    pthread_mutex_unlock(&gkibuf_mutex);
  });
  pthread_mutex_lock(&gkibuf_mutex);
  const int in_use = port.bufs_in_use;
  pthread_mutex_unlock(&gkibuf_mutex);
  if (port.data_handle >= 0 && in_use > BTUI_DG_RXQ_HIGH) ZML_IF_SetupRxFlow(port.data_handle, 0);
  if (queued > 0) bta_dg_ci_rx_ready(e.port_handle);
  setup_rx_buf(n);
}

void zmlif_dun_ctrl_cb(int, uint16_t id, uint8_t* params) {
  APPL_TRACE_DEBUG("zmlif_dun_ctrl_cb : id %s", dump_msg_id(id));
  // Channel events go first, as both subsystems share them; what is left is a request of the DUN
  // service.
  if (data_chan_event(ZMLIF_SUB_DUN, id, params)) return;
  zml::ByteReader r(params, ZML_IF_CtrlParamLen());
  switch (id) {
    case ZMLIF_DG_ENABLE:
      dun_enable_ports();
      break;
    case ZMLIF_DG_DISABLE:
      dun_disable_ports();
      break;
    case ZMLIF_DG_CLOSE: {
      const uint8_t app_id = r.u8();
      // The reader is checked before the id is used, so a message without its byte is refused and
      // traced as -1.
      if (!r.ok() || dun_reserved_or_invalid(app_id)) {
        APPL_TRACE_WARNING("[dun]reserved or invalid application id (%d)", r.ok() ? app_id : -1);
        break;
      }
      BTA_DgClose(dport_cb[app_id - BTUI_DG_DUN_FIRST_APP].server_handle);
      break;
    }
    case ZMLIF_DG_RIL_FLOW_CTRL_REQ: {
      const uint32_t signals = r.le32();
      const uint32_t mask = r.le32();
      // Both words are read before the one check; a message that ends inside either changes no
      // signal.
      if (r.ok()) process_flow_ctrl_evt(signals, mask);
      break;
    }
    default:
      APPL_TRACE_DEBUG("%s: signal not handled\n", "zmlif_dun_ctrl_cb");
      break;
  }
}

// The service name that ends a listen or open request: up to its zero or the
// message end, at most the name field's length.
static void read_service_name(zml::ByteReader& r, char (&name)[BTA_DG_SERVICE_NAME_LEN + 1]) {
  // The remaining() test ends the name at the message end without failing the reader, so a missing
  // name or one without its zero is accepted. The array has one byte more than the loop can fill,
  // and the callers zero it, so the name stays terminated.
  for (size_t i = 0; i < BTA_DG_SERVICE_NAME_LEN && r.remaining() > 0; ++i) {
    const uint8_t c = r.u8();
    if (c == 0) break;
    name[i] = static_cast<char>(c);
  }
}

void zmlif_dg_spp_on_rx_ctrl(int, uint16_t id, uint8_t* params) {
  APPL_TRACE_DEBUG("zmlif_dg_spp_on_rx_ctrl called with event %s", dump_msg_id(id));
  if (data_chan_event(ZMLIF_SUB_SPP, id, params)) return;
  zml::ByteReader r(params, ZML_IF_CtrlParamLen());
  switch (id) {
    case ZMLIF_DG_LISTEN: {
      const uint8_t sec = r.u8();
      const uint8_t app_id = r.u8();
      char name[BTA_DG_SERVICE_NAME_LEN + 1] = {};
      read_service_name(r, name);
      if (!r.ok() || spp_reserved_or_invalid(app_id)) {
        APPL_TRACE_WARNING("BTAPP_DG: reserved or invalid application id (%d)", r.ok() ? app_id : -1);
        break;
      }
      // A security byte of 0 stands for the configured value here; the open request below passes
      // its byte on unchanged.
      BTA_DgListen(BTA_DG_SERVICE_SPP, spp_security(sec), name, app_id);
      break;
    }
    case ZMLIF_DG_OPEN: {
      BD_ADDR addr;
      r.bytes(addr, BD_ADDR_LEN);
      const uint8_t sec = r.u8();
      const uint8_t app_id = r.u8();
      char name[BTA_DG_SERVICE_NAME_LEN + 1] = {};
      read_service_name(r, name);
      if (!r.ok() || spp_reserved_or_invalid(app_id)) {
        APPL_TRACE_WARNING("BTAPP_DG: reserved or invalid application id (%d)", r.ok() ? app_id : -1);
        break;
      }
      BTA_DgOpen(addr, BTA_DG_SERVICE_SPP, sec, name, app_id);
      break;
    }
    case ZMLIF_DG_CLOSE:
    case ZMLIF_DG_SHUTDOWN: {
      const uint8_t app_id = r.u8();
      if (!r.ok() || spp_reserved_or_invalid(app_id)) {
        APPL_TRACE_WARNING("BTAPP_DG: reserved or invalid application id (%d)", r.ok() ? app_id : -1);
        break;
      }
      // dg_handle is non-zero only from the opening or open event until the close event. A close
      // request outside that time goes by the server handle, as shutdown does in each case.
      const tBTUI_DG_APP_CB& e = btui_dg_cb[app_id];
      if (id == ZMLIF_DG_SHUTDOWN) {
        BTA_DgShutdown(e.server_handle);
      } else {
        // The module closes by its own handle, the one its open event gave.
        BTA_DgClose(e.dg_handle != 0 ? e.dg_handle : e.server_handle);
      }
      break;
    }
    default:
      break;
  }
}

void bta_dg_cback(uint8_t event, tBTA_DG* p_data) {
  switch (event) {
    case BTA_DG_ENABLE_EVT: {
      // The subsystems are registered only when the module reports itself enabled, so framework
      // requests do not reach it earlier. The call gets the address of the control handle that
      // later events are sent on.
      ZML_IF_RegisterSubSystem(&btapp_dun_ctrl, ZMLIF_SUB_DUN, zmlif_dun_ppp_data_cb, zmlif_dun_ctrl_cb);
      ZML_IF_RegisterSubSystem(&btapp_spp_ctrl, ZMLIF_SUB_SPP, zmlif_dg_spp_on_rx_data, zmlif_dg_spp_on_rx_ctrl);
      ZML_IF_SetTxReadyCb(ZMLIF_SUB_SPP, on_tx_ready);
      ZML_IF_SetTxReadyCb(ZMLIF_SUB_DUN, on_tx_ready);
      tUTL_COD cod{};
      cod.service = 0x4200;  // Networking and Telephony
      utl_set_device_class(&cod, BTA_UTL_SET_COD_SERVICE_CLASS);
      return;
    }
    case BTA_DG_LISTEN_EVT: {
      const uint8_t app_id = p_data->listen.app_id;
      tBTUI_DG_APP_CB* e = btapp_dg_app(app_id);
      if (e == nullptr) return;
      if (e->service == BTUI_DG_ID_SPP) {
        e->server_handle = p_data->listen.handle;
        // The redirected entry was opened by dun_enable_ports and not by the framework, so its
        // listen event is not passed on.
        if (!spp_reserved_or_invalid(app_id))
          ZML_IF_CtrlSend(btapp_spp_ctrl, ZMLIF_SUB_SPP, ZMLIF_DG_LISTEN_EVT, &app_id, 1);
      } else {
        dport_cb[app_id - BTUI_DG_DUN_FIRST_APP].server_handle = p_data->listen.handle;
        // With redirection on, the framework is not told of single DUN ports; the enable event for
        // the complete set goes out either way.
        if (!BTPORT_IsEnabled()) ZML_IF_CtrlSend(btapp_dun_ctrl, ZMLIF_SUB_DUN, ZMLIF_DG_LISTEN_EVT, &app_id, 1);
        if (dun_ports_listen()) ZML_IF_SendMsgNoParams(btapp_dun_ctrl, ZMLIF_SUB_DUN, ZMLIF_DG_ENABLE_EVT);
      }
      return;
    }
    case BTA_DG_OPENING_EVT: {
      uint8_t app_id = p_data->opening.app_id;
      tBTUI_DG_APP_CB* e = btapp_dg_app(app_id);
      if (e == nullptr) return;
      // Noted while the connection is still being made, so that a serial close request can already
      // name it.
      e->dg_handle = p_data->opening.handle;
      if (e->service == BTUI_DG_ID_SPP)
        ZML_IF_CtrlSend(btapp_spp_ctrl, ZMLIF_SUB_SPP, ZMLIF_DG_OPENING_EVT, &app_id, 1);
      return;
    }
    case BTA_DG_OPEN_EVT: {
      const tBTA_DG_OPEN& o = p_data->open;
      tBTUI_DG_APP_CB* e = btapp_dg_app(o.app_id);
      if (e == nullptr) return;
      e->dg_handle = o.handle;
      uint8_t redirected = 0;
      if (e->service == BTUI_DG_ID_SPP) {
        APPL_TRACE_DEBUG("DG-SPP [BTA_DG_OPEN_EVT] :  port %d, handle %d", e->port_handle, o.handle);
        if (spp_reserved_or_invalid(o.app_id)) {
          BTPORT_StartRedirection(btapp_spp_ctrl, BTPORT_SERVICE_SPP, o.app_id, e->port_handle);
          redirected = 1;
        } else {
          // The listener is set up before the open event goes out, so the framework finds it when
          // it reacts to the event by connecting its data channel.
          ZML_IF_SetupListener(btapp_spp_ctrl, ZMLIF_SUB_SPP, o.app_id);
        }
        send_open_evt(btapp_spp_ctrl, ZMLIF_SUB_SPP, o.bd_addr, o.app_id, redirected);
      } else {
        ++dun_nbr_open_ports;
        APPL_TRACE_DEBUG("DUN client connected [%s] (servers in use %d out of %d)", bd2str(o.bd_addr),
                         dun_nbr_open_ports, BTAPP_DUN_NUM_PORTS);
        const int n = o.app_id - BTUI_DG_DUN_FIRST_APP;
        tDUN_PORT_CB& p = dport_cb[n];
        // setup_rx_buf sizes the dedicated buffer by this copy when the data channel arrives.
        p.mtu = e->mtu;
        p.port_number = n;
        p.data_port = wrp_getport(ZMLIF_SUB_DUN, static_cast<uint16_t>(n));
        if (BTPORT_IsEnabled()) {
          BTPORT_StartRedirection(btapp_spp_ctrl, BTPORT_SERVICE_DUN, o.app_id, e->port_handle);
          redirected = 1;
        } else {
          ZML_IF_SetupListener(btapp_dun_ctrl, ZMLIF_SUB_DUN, static_cast<uint16_t>(n));
        }
        send_open_evt(btapp_dun_ctrl, ZMLIF_SUB_DUN, o.bd_addr, o.app_id, redirected);
      }
      return;
    }
    case BTA_DG_CLOSE_EVT: {
      const uint8_t app_id = p_data->close.app_id;
      tBTUI_DG_APP_CB* e = btapp_dg_app(app_id);
      if (e == nullptr) return;
      e->dg_handle = 0;
      if (e->service == BTUI_DG_ID_DUN) {
        const int n = app_id - BTUI_DG_DUN_FIRST_APP;
        APPL_TRACE_DEBUG("DG-DUN [BTA_DG_CLOSE_EVT] : hdl %d, app_id %d, dp %d", p_data->close.handle, app_id,
                         dport_cb[n].data_port);
        dun_close_connection(n, true);
        // The guard is needed because dun_disable_ports has already set the count to 0 when close
        // events for its ports come in afterwards.
        if (dun_nbr_open_ports > 0) --dun_nbr_open_ports;
        send_close_evt(btapp_dun_ctrl, ZMLIF_SUB_DUN, app_id, static_cast<uint8_t>(BTPORT_IsEnabled() ? 1 : 0));
      } else if (e->service == BTUI_DG_ID_SPP) {
        APPL_TRACE_DEBUG("DG-SPP [BTA_DG_CLOSE_EVT] : app id %d", app_id);
        uint8_t redirected = 0;
        if (spp_reserved_or_invalid(app_id)) {
          // The connection ended: the tty's program still gets what the
          // peer sent before it.
          if (e->data_handle >= 0) BTPORT_StopRedirection(BTPORT_SERVICE_SPP, e->data_handle, true);
          e->data_handle = -1;
          redirected = 1;
        } else if (e->data_handle == -1) {
          APPL_TRACE_DEBUG("%s CLOSE EVT Cancel Listener on Port %d", "bta_dg_cback", app_id);
          // Only a listener that no data channel has replaced is cancelled. An open channel is
          // left as it is here; its handle is cleared when the disconnect indication reaches
          // data_chan_event.
          ZML_IF_CancelListener(btapp_spp_ctrl, ZMLIF_SUB_SPP, app_id);
        }
        send_close_evt(btapp_spp_ctrl, ZMLIF_SUB_SPP, app_id, redirected);
      } else if (e->service != BTA_DG_SERVICE_FAX) {
        APPL_TRACE_WARNING("Invalid service id %d", e->service);
      }
      return;
    }
    default:
      APPL_TRACE_WARNING("### DG unknown event:%d ###", event);
      return;
  }
}
