// BtPort tty redirection: dial-up and serial connections presented as the
// ttys "/dev/BtPort0" and "/dev/BtPort1" instead of framework data sockets.
// The tty becomes the entry's data channel in the data-socket wrapper; the
// driver's modem-line events are handled in the BtPort notification thread,
// and a modem-status request is answered from the stack task.
#include <unistd.h>

#include <mutex>

#include "adaptation/btapp/btapp_dg.h"
#include "adaptation/zml-if/server/zml_ifs_ids.h"
#include "main/trace.h"
#include "main/zml_cfg.h"
#include "platform/btport_dev.h"
#include "stack/btu/btu.h"
#include "stack/rfcomm/port_api.h"

namespace {

int btport_redirection_enable = 0;

struct Redirected {
  int fd = BTPORT_NONE;
  int app_id = BTPORT_NONE;
  uint16_t handle = BTPORT_NONE;
};
std::mutex g_mutex;
Redirected dg_dun;  // dg_dun_dialup_fd, dg_dun_app_id, dg_dun_handle
Redirected dg_spp;  // dg_spp_dialup_fd, dg_spp_app_id, dg_spp_handle

struct StatusReq {
  int fd;
  uint16_t handle;
};

// In the stack task: the peer's modem status for the driver.
void answer_status(void* p_args) {
  const auto* req = static_cast<const StatusReq*>(p_args);
  uint8_t status = 0;
  tBTPORT_STATUS st{0, 0};
  if (PORT_GetModemStatus(req->handle, &status) == PORT_SUCCESS) {
    APPL_TRACE_DEBUG("sig_port_status_handler: modem status 0x%02x", status);
    st = {1, status};
  } else {
    APPL_TRACE_WARNING("sig_port_status_handler()::PORT_GetModemStatus() failed!");
  }
  const int rc = btport_dev_answer(req->fd, &st);
  if (rc != 0) APPL_TRACE_WARNING("sig_port_status_handler():ioctl failed : result %d", rc);
}

void log_line(uint16_t control, uint16_t bit, const char* set, const char* clr) {
  APPL_TRACE_EVENT("%s", (control & bit) ? set : clr);
}

// A driver event of one descriptor (notification thread).
void port_status_event(int fd) {
  const uint16_t handle = get_dg_handle(fd);
  APPL_TRACE_DEBUG("sig_port_status_handler -- signo %d errno %d code %d fd %d band %d\n", 10, 0, 0, fd, 0);
  tBTPORT_EVENT ev{};
  if (btport_dev_get_event(fd, &ev) != 0) return;
  if (handle == BTPORT_NONE) {
    // A tty whose connection has ended (it may still be giving its program
    // the peer's last bytes): its lines reach no peer, and it has no peer
    // status to give.
    APPL_TRACE_DEBUG("sig_port_status_handler: fd %d has no connection", fd);
    const tBTPORT_STATUS none{0, 0};
    btport_dev_answer(fd, &none);
    return;
  }
  if (ev.type == BTPORT_EVT_MODEM_CTRL) {
    APPL_TRACE_DEBUG("sig_port_status_handler: control 0x%04x", ev.control);
    log_line(ev.control, BTPORT_DSR, "[DCE] DSR SET", "[DCE] DSR     CLR");
    log_line(ev.control, BTPORT_CTS, "[DCE] CTS SET", "[DCE] CTS     CLR");
    log_line(ev.control, BTPORT_RI, "[DCE] RING SET", "[DCE] RING     CLR");
    log_line(ev.control, BTPORT_DCD, "[DCE] DCD SET", "[DCE] DCD     CLR");
    bta_dg_ci_control(handle, 0x0F, static_cast<uint8_t>(ev.control & 0xFF));
    const int app_id = get_dg_app_id(fd);
    tBTUI_DG_APP_CB* e = app_id >= 0 && app_id < BTUI_DG_NUM_APPS ? btapp_dg_app(static_cast<uint8_t>(app_id)) : nullptr;
    if ((ev.control & BTPORT_CTS) && e != nullptr && !e->tx_enabled) {
      e->tx_enabled = 1;
      bta_dg_ci_tx_ready(handle);
    }
    const tBTPORT_STATUS ok{1, 0};
    APPL_TRACE_DEBUG("Received kernel status ok (ioctl result %d)", btport_dev_answer(fd, &ok));
  } else if (ev.type == BTPORT_EVT_MODEM_STATUS_REQ) {
    const StatusReq req{fd, handle};
    if (!btu_post_call(answer_status, &req, sizeof(req))) {
      const tBTPORT_STATUS none{0, 0};
      btport_dev_answer(fd, &none);
    }
  }
}

}  // namespace

uint16_t get_dg_handle(int fd) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (dg_dun.fd == fd) return dg_dun.handle;
  if (dg_spp.fd == fd) return dg_spp.handle;
  return BTPORT_NONE;
}

int get_dg_app_id(int fd) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (dg_dun.fd == fd) return dg_dun.app_id;
  if (dg_spp.fd == fd) return dg_spp.app_id;
  return 255;
}

int get_btport_fd_by_app_id(int app_id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (dg_dun.fd != BTPORT_NONE && dg_dun.app_id == app_id) return dg_dun.fd;
  if (dg_spp.fd != BTPORT_NONE && dg_spp.app_id == app_id) return dg_spp.fd;
  return BTPORT_NONE;
}

void BTPORT_Init() {
  btport_redirection_enable = zml_cfg_get_btport_redirection_enable() ? 1 : 0;
  APPL_TRACE_DEBUG("Port redirection enable %d", btport_redirection_enable);
  btport_dev_set_notify(port_status_event);
  if (btport_redirection_enable) create_dev_nodes();
}

int BTPORT_IsEnabled() { return btport_redirection_enable; }

int BTPORT_StartRedirection(int owner_handle, int service, int app_id, uint16_t port_handle) {
  const char* node;
  Redirected* rec;
  uint16_t sub;
  uint16_t sub_port;
  if (service == BTPORT_SERVICE_SPP) {
    node = BTPORT_SPP_NODE;
    rec = &dg_spp;
    sub = ZMLIF_SUB_SPP;
    sub_port = static_cast<uint16_t>(app_id);
    APPL_TRACE_DEBUG("Opening SPP redirection port %s... app_id %d, dg handle %d", node, app_id, port_handle);
  } else if (service == BTPORT_SERVICE_DUN) {
    node = BTPORT_DUN_NODE;
    rec = &dg_dun;
    sub = ZMLIF_SUB_DUN;
    sub_port = 0;
    APPL_TRACE_DEBUG("Opening DUN redirection port %s... app_id %d, dg handle %d", node, app_id, port_handle);
  } else {
    APPL_TRACE_WARNING("%s invalid service id", "BTPORT_StartRedirection");
    return -1;
  }
  const int fd = btport_dev_open(node);
  if (fd < 0) {
    APPL_TRACE_ERROR(service == BTPORT_SERVICE_SPP ? "Failed to open SPP port\n" : "Failed to open DUN port\n");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    *rec = {fd, app_id, port_handle};
  }
  if (ZML_IF_AttachExtFd(owner_handle, fd, sub, sub_port) != 0)
    APPL_TRACE_WARNING("BTPORT_StartRedirection: tty %d is not watched", fd);
  return 0;
}

int BTPORT_StopRedirection(int service, int fd, bool drain) {
  APPL_TRACE_DEBUG("BTPORT_StopRedirection fd %d", fd);
  Redirected* rec = service == BTPORT_SERVICE_SPP ? &dg_spp : service == BTPORT_SERVICE_DUN ? &dg_dun : nullptr;
  if (rec == nullptr) {
    APPL_TRACE_WARNING("%s invalid service id", "BTPORT_StopRedirection");
    return 0;
  }
  {
    // The port's record goes first: from here on the tty's modem-line
    // events name no connection and reach no peer.
    std::lock_guard<std::mutex> lock(g_mutex);
    *rec = Redirected{};
  }
  if (drain) {
    // The connection ended: the tty's program gets the peer's last bytes
    // (those queued for the tty and those the tty holds unread) before the
    // hang-up, within the writer's drain time.
    int tty_side = -1;
    btport_dev_release(fd, &tty_side);
    ZML_IF_DrainDatapath(fd, tty_side);
  } else {
    btport_dev_release(fd);
    ZML_IF_DisconnectDatapath(fd);
  }
  return 0;
}
