// The data-gateway call-outs: data the platform queued goes to RFCOMM, data
// RFCOMM received goes to the framework data channel (serial) or the
// dial-up mover (modem path or PPP mode), and the modem lines go both ways.
// All run in the stack task.
#include "adaptation/btapp/btapp_dg.h"
#include "adaptation/btapp/btapp_dg_dun.h"
#include "main/trace.h"
#include "stack/rfcomm/port_api.h"

namespace {

void clear_line_error(uint16_t port_handle) {
  uint16_t errors = 0;
  port_status status{};
  PORT_ClearError(port_handle, &errors, &status);
}

void flush(tBTUI_DG_APP_CB* e) {
  for (void* p; (p = GKI_dequeue(&e->rx_q)) != nullptr;) GKI_freebuf(p);
}

}  // namespace

uint8_t bta_dg_co_init(uint16_t port_handle, uint8_t app_id) {
  APPL_TRACE_DEBUG("bta_dg_co_init port_handle:%d app_id:%d", port_handle, app_id);
  tBTUI_DG_APP_CB* e = btapp_dg_app(app_id);
  if (e != nullptr) e->port_handle = port_handle;
  return BTAPP_DG_DATA_PATH;
}

void bta_dg_co_open(uint16_t port_handle, uint8_t app_id, uint8_t service, uint16_t mtu) {
  tBTUI_DG_APP_CB* e = btapp_dg_app(app_id);
  APPL_TRACE_DEBUG("bta_dg_co_open port_handle:%d, app_id:%d, p_cb->port_handle: %d mtu is %d", port_handle, app_id,
                   e != nullptr ? e->port_handle : 0, mtu);
  if (e == nullptr) return;
  btapp_dg_smd_new_connection();
  if (service == BTUI_DG_ID_SPP || service == BTUI_DG_ID_DUN) {
    e->mtu = mtu;
    e->port_handle = port_handle;
    e->service = service;
    flush(e);
    GKI_init_q(&e->rx_q);
    e->tx_enabled = 1;
    e->rx_held = 0;
  }
  if (service == BTUI_DG_ID_DUN) {
    APPL_TRACE_DEBUG("bta_dg_co_open : [DUN] app id %d, port handle %d", app_id, port_handle);
    if (!btapp_dg_smd_open(app_id)) return;
  }
  bta_dg_ci_control(port_handle, BTA_DG_DTRDSR | BTA_DG_RTSCTS, BTA_DG_DTRDSR | BTA_DG_RTSCTS);
}

void bta_dg_co_close(uint16_t port_handle, uint8_t app_id) {
  APPL_TRACE_DEBUG("bta_dg_co_close port_handle:%d app_id:%d", port_handle, app_id);
  tBTUI_DG_APP_CB* e = btapp_dg_app(app_id);
  if (e == nullptr) return;
  // A serial connection that closes: what the peer sent that the port still
  // holds (left there, flow off, while the data channel was full) would be
  // freed with the port once the port's close callback, which runs this,
  // returns. It goes to the channel's writer now, past the writer's high
  // mark for this closing channel; the port holds no more than the credits
  // it granted (and its own receive limit), well within the writer's bound.
  // The writer then drains it to the reader with the rest. (A close that
  // reaches here later, through the module's mailbox, finds the port gone.)
  const int dh = btapp_dg_peer_data_handle(app_id);
  if (e->service == BTUI_DG_ID_SPP && dh >= 0) {
    uint32_t taken = 0;
    BT_HDR* p_buf = nullptr;
    while (PORT_ReadRemaining(port_handle, &p_buf) == PORT_SUCCESS && p_buf != nullptr) {
      taken += p_buf->len;
      btapp_dg_spp_tx_data(app_id, p_buf);
      GKI_freebuf(p_buf);
    }
    if (taken != 0) APPL_TRACE_EVENT("dg app %d: peer closed, %u bytes the port held go to channel %d", app_id, taken, dh);
  }
  if (e->service == BTUI_DG_ID_DUN) btapp_dg_smd_stop(app_id);
  flush(e);
}

void bta_dg_co_control(uint16_t, uint8_t, uint8_t signals, uint8_t values) {
  static constexpr struct {
    uint8_t bit;
    const char* on;
    const char* off;
  } kLines[] = {
      {BTA_DG_DTRDSR, "bta_dg_co_control: DTRDSR ON ", "bta_dg_co_control: DTRDSR OFF "},
      {BTA_DG_RTSCTS, "bta_dg_co_control: RTSCTS ON ", "bta_dg_co_control: RTSCTS OFF "},
      {BTA_DG_RI, "bta_dg_co_control: RI ON ", "bta_dg_co_control: RI OFF "},
      {BTA_DG_CD, "bta_dg_co_control: CD ON ", "bta_dg_co_control: CD OFF "},
  };
  for (const auto& l : kLines) {
    if (signals & l.bit) APPL_TRACE_DEBUG("%s", (values & l.bit) ? l.on : l.off);
  }
  btapp_dg_set_ril_flow_ctrl(signals, values & signals);
}

void bta_dg_co_rx_path(uint16_t port_handle, uint8_t app_id, uint16_t mtu) {
  tBTUI_DG_APP_CB* e = btapp_dg_app(app_id);
  if (e == nullptr) return;
  auto* p_buf = static_cast<BT_HDR*>(GKI_dequeue(&e->rx_q));
  if (p_buf == nullptr) return;
  if (e->service == BTUI_DG_ID_SPP) {
    APPL_TRACE_DEBUG("bta_dg_co_rx_path port_handle:%d", port_handle);
    const uint16_t len = p_buf->len;
    btapp_dg_spp_tx_dequeued(app_id, p_buf, btapp_dg_rx_queued(*e));
    const int rc = PORT_Write(port_handle, p_buf);  // the port owns the buffer whatever the result
    if (rc == PORT_LINE_ERR)
      clear_line_error(port_handle);
    else
      APPL_TRACE_DEBUG("bta_dg_co_rx_path mtu : %d buf len %d", mtu, len);
    return;
  }
  const int rc = PORT_Write(port_handle, p_buf);
  if (rc != PORT_SUCCESS) {
    APPL_TRACE_WARNING("DUN error : PORT_Write status %d\n", rc);
    if (rc == PORT_LINE_ERR) clear_line_error(port_handle);
  }
  btapp_dg_dun_tx_dequeued(app_id);
  const uint16_t left = btapp_dg_rx_queued(*e);
  flow_dec(app_id, left);
  if (left > 0) bta_dg_ci_rx_ready(port_handle);
}

void bta_dg_co_tx_path(uint16_t port_handle, uint8_t app_id) {
  tBTUI_DG_APP_CB* e = btapp_dg_app(app_id);
  if (e == nullptr) return;
  APPL_TRACE_DEBUG("bta_dg_co_tx_path port_handle: %d, service id %d", port_handle, e->service);
  if (!e->tx_enabled || e->rx_held) return;
  const int dh = btapp_dg_peer_data_handle(app_id);
  // A serial connection's data channel comes up only after its open (the
  // framework connects to the data listener once told of the open): until
  // then the peer's data waits in the port, flow off, and the channel's
  // arrival reads it again.
  if (dh < 0 && e->service == BTUI_DG_ID_SPP) {
    btapp_dg_hold_peer_data(app_id, "no data channel yet");
    return;
  }
  // The channel the data goes to takes no more for now: it stays in the
  // port, whose flow goes off, until the channel's writer calls back.
  if (dh >= 0 && ZML_IF_DataTxFull(dh)) {
    btapp_dg_hold_peer_data(app_id);
    return;
  }
  // Likewise the modem, whose writer calls back at its low mark.
  if (dh < 0 && e->service == BTUI_DG_ID_DUN && btapp_dg_smd_tx_full(app_id)) {
    btapp_dg_hold_peer_data(app_id);
    return;
  }
  BT_HDR* p_buf = nullptr;
  const int rc = PORT_Read(port_handle, &p_buf);
  if (rc != PORT_SUCCESS) {
    if (rc == PORT_LINE_ERR) clear_line_error(port_handle);
    APPL_TRACE_ERROR("PORT_ReadData error status:%d", rc);
    if (p_buf != nullptr) GKI_freebuf(p_buf);
    return;
  }
  if (p_buf == nullptr) return;
  if (e->service == BTUI_DG_ID_SPP) {
    btapp_dg_spp_tx_data(app_id, p_buf);
  } else if (e->service == BTUI_DG_ID_DUN) {
    btapp_dg_smd_send(app_id, p_buf);
  }
  GKI_freebuf(p_buf);
  // More may be waiting: the module asks again for each buffer.
  uint16_t waiting = 0;
  if (PORT_GetRxQueueCnt(port_handle, &waiting) == PORT_SUCCESS && waiting > 0) bta_dg_ci_tx_ready(port_handle);
}

void bta_dg_co_rx_flow(uint16_t port_handle, uint8_t, uint8_t enable) {
  APPL_TRACE_DEBUG("bta_dg_co_rx_flow port_handle:%d enable:%d", port_handle, enable);
}

void bta_dg_co_tx_write(uint16_t port_handle, uint8_t, const uint8_t*, uint16_t) {
  APPL_TRACE_DEBUG("bta_dg_co_tx_write port_handle:%d", port_handle);
}

void bta_dg_co_tx_writebuf(uint16_t port_handle, uint8_t app_id, BT_HDR* p_buf) {
  APPL_TRACE_DEBUG("bta_dg_co_tx_writebuf port_handle:%d port %d", port_handle, app_id);
  if (p_buf != nullptr) GKI_freebuf(p_buf);
}
