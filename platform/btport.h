// BtPort ttys: dial-up ("/dev/BtPort0") and serial ("/dev/BtPort1")
// connections presented as tty devices when redirection is on
// ("service.tzel.bt.btport_redir_on" = 1). On a handset the nodes are
// character devices of the "BtPort" driver; on this machine each port is a
// pseudo-terminal whose slave is linked at the node path, with the driver's
// modem-line events and answers carried on a control socket beside it.
#pragma once

#include <cstdint>

inline constexpr int BTPORT_SERVICE_SPP = 1;
inline constexpr int BTPORT_SERVICE_DUN = 2;
inline constexpr int BTPORT_NONE = 0xFFFF;

// Driver interface on an open BtPort descriptor.
inline constexpr unsigned long BTPORT_IOCTL_GET_EVENT = 0x1001;
inline constexpr unsigned long BTPORT_IOCTL_STATUS = 0x1002;
inline constexpr int BTPORT_EVT_MODEM_CTRL = 5;
inline constexpr int BTPORT_EVT_MODEM_STATUS_REQ = 6;
// Control and status bits.
inline constexpr uint16_t BTPORT_DSR = 0x01, BTPORT_CTS = 0x02, BTPORT_RI = 0x04, BTPORT_DCD = 0x08;

struct tBTPORT_EVENT {
  int32_t type;
  uint16_t control;
};
struct tBTPORT_STATUS {
  int32_t valid;
  int32_t status;
};

void BTPORT_Init();
int BTPORT_IsEnabled();
// 0, or -1 when the tty cannot be opened.
int BTPORT_StartRedirection(int owner_handle, int service, int app_id, uint16_t port_handle);
// Ends a redirection. With drain (the connection ended), what the peer sent
// still reaches the tty's program before the tty hangs up (bounded by the
// writer's drain time); without it (the framework stops the servers) the tty
// goes at once.
int BTPORT_StopRedirection(int service, int fd, bool drain = false);
// Lookups over the redirected ports: the RFCOMM port handle (BTPORT_NONE
// when none), the app id (255 when none), the tty descriptor (BTPORT_NONE).
uint16_t get_dg_handle(int fd);
int get_dg_app_id(int fd);
int get_btport_fd_by_app_id(int app_id);
