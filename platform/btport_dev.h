// The BtPort tty devices under the data gateway's redirection: two backends
// with the same operations.
//  - kernel: the handset's "BtPort" tty driver, whose major number
//    "/proc/devices" lists; nodes made with mknod, events read and answered
//    with its ioctls, its SIGUSR1 notification turned into a wake-up of the
//    notification thread (the handler only writes the descriptor to a pipe);
//  - pty: on a machine without the driver, a pseudo-terminal per port. The
//    daemon holds the master; the slave is linked at the node path (when the
//    node path is itself a symbolic link, at the place it points to, so a
//    phone tree can give the daemon a writable spot). The modem lines the
//    driver would carry go over a stream socket beside the link
//    (NODE.ctl), one text line each way:
//      to the daemon  "lines 0xNN"  the tty side's DSR/CTS/RI/DCD changed
//                     "status"      the tty side asks for the peer's lines
//      from it        "ok"          the change was passed on
//                     "status 0xNN" / "status none"
// The notification thread is stopped by a flag and an eventfd, never by a
// signal.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/btport.h"

inline constexpr const char* BTPORT_DRIVER_NAME = "BtPort";
inline constexpr const char* BTPORT_DUN_NODE = "/dev/BtPort0";
inline constexpr const char* BTPORT_SPP_NODE = "/dev/BtPort1";
inline constexpr int BTPORT_DUN_MINOR = 0;
inline constexpr int BTPORT_SPP_MINOR = 1;

// The major number of the driver in a device list, read line by line after
// the first line that begins with "Character"; -1 when none.
int btport_parse_major(FILE* devices);
// The same for "/proc/devices" (or the path given), -1 when unreadable.
int get_major_number(const char* path = "/proc/devices");
// Creates both nodes (mode 0600, owner 0:0) when the driver is present.
void create_dev_nodes();

// True when the kernel driver serves the nodes.
bool btport_dev_kernel();
// Opens the node of a port (BTPORT_*_NODE): its descriptor or -1.
int btport_dev_open(const char* node);
// Forgets a port before its descriptor is closed (the pty backend removes
// its link and control socket; the descriptor stays open for its owner).
// The control socket's user sees it end: the modem lines went with the
// connection (no change reaches a peer, no status can be given), while the
// tty itself may still carry the peer's last bytes to its program. With
// tty_side, the pty backend hands over its own descriptor of the tty side
// instead of closing it (the caller owns it then; -1 for the kernel driver):
// with it the caller can tell when the program has read all the tty holds,
// before it closes the master and so hangs the tty up.
void btport_dev_release(int fd, int* tty_side = nullptr);
// The pending driver event of a descriptor: 0, or -1 when none.
int btport_dev_get_event(int fd, tBTPORT_EVENT* ev);
// The answer to the last event: 0, or -1.
int btport_dev_answer(int fd, const tBTPORT_STATUS* st);
// The function the notification thread calls for a descriptor that has an
// event (started on first open, in its own thread).
void btport_dev_set_notify(void (*notify)(int fd));
// Stops the notification thread and waits for it.
void btport_dev_shutdown();
// Where the pty backend links a node, for tests.
void btport_dev_set_root(const char* root);
