// The data-socket wrapper: data sockets, data listeners and external
// descriptors of the framework subsystems, named by port
// ("tzel.bt.zmlif.PORT", port = the subsystem's base port + sub-port). The
// server thread waits on and reads them; these calls may be made from any
// thread. Results: 0 success, 1 failure, unless said otherwise; an id above
// 22 is logged and the call returns 0 without acting.
#pragma once

#include <cstdint>

inline constexpr int ZMLIF_WSOCK_PER_SUB = 40;
inline constexpr int ZMLIF_DYN_PORT_COUNT = 64;
inline constexpr int ZMLIF_DYN_PORT_BASE = 9049;      // the BTS subsystem's dynamic ports
inline constexpr int ZMLIF_DATA_RX_BUF_SIZE = 2048;  // shared receive buffer
inline constexpr int ZMLIF_PORT_NONE = 65278;        // port of a subsystem without data ports

int ZML_IF_SetupListener(int handle, uint16_t sub, uint16_t sub_port);
int ZML_IF_CancelListener(int handle, uint16_t sub, uint16_t sub_port);
// Blocks in the caller's thread until a connection comes on the port.
int ZML_IF_WaitForDataChan(int* data_handle, int handle, uint16_t sub, uint16_t sub_port);
int ZML_IF_ConnectDatapath(int handle, int* data_handle, uint16_t sub, uint16_t sub_port);
int ZML_IF_AttachExtFd(int handle, int fd, uint16_t sub, uint16_t sub_port);
int ZML_IF_DisconnectDatapath(int data_handle);
// The same for a channel the peer closed: bytes still queued for it reach its
// reader first (within ZMLIF_TX_DRAIN_MS), then the reader sees its end.
// A pseudo-terminal's hang-up discards the input its tty's program has not
// read yet: for such a channel tty_side is a descriptor of the tty side, with
// which the end also waits (within the same time) until the program has read
// everything the tty holds. tty_side is taken over in every case (closed with
// the channel, or at once when there is no channel).
int ZML_IF_DrainDatapath(int data_handle, int tty_side = -1);
int ZML_IF_SetupRxFlow(int data_handle, int on);
int ZML_IF_SetupRxBuf(int data_handle, uint8_t* buf, uint32_t size);
// Hands len bytes to the channel's writer (see zml_ifs_datatx.cpp): never
// waits. 0 when the bytes are written or queued; 1 for a handle that is no
// data channel, a channel whose descriptor failed, or a full queue.
int ZML_IF_SendData(int data_handle, const void* data, uint32_t len);

// Bytes queued for a channel: at ZMLIF_TXQ_HIGH its producer holds (leaves
// the data in its port, flow off); at ZMLIF_TXQ_LOW it is called back.
// ZMLIF_TXQ_MAX bounds the queue.
inline constexpr uint32_t ZMLIF_TXQ_HIGH = 64 * 1024;
inline constexpr uint32_t ZMLIF_TXQ_LOW = 16 * 1024;
inline constexpr uint32_t ZMLIF_TXQ_MAX = 192 * 1024;
// Bound on the drain of a channel the peer closed, against a reader that
// never reads again.
inline constexpr uint32_t ZMLIF_TX_DRAIN_MS = 20000;
// A draining tty: the interval between two looks at the input its program
// has not read yet, and the looks in a row that must find none.
inline constexpr int ZMLIF_TX_TTY_PROBE_MS = 20;
inline constexpr uint8_t ZMLIF_TX_TTY_CLEAN_PROBES = 2;
// True when the channel's queue is at its high mark: the caller must not
// take more data for it until the subsystem's ready callback names the
// channel (the call arms that callback).
bool ZML_IF_DataTxFull(int data_handle);
// Called in the writer thread, without any lock of this unit, when a
// channel that was full has drained to the low mark (or failed). It must only
// hand the restart to the producer's task.
using tZMLIF_TX_READY_CB = void (*)(int data_handle);
void ZML_IF_SetTxReadyCb(uint16_t sub, tZMLIF_TX_READY_CB cb);
// Bytes queued and not yet written (0 for no channel).
uint32_t ZML_IF_DataTxQueued(int data_handle);

// BTS dynamic ports: the port (9049 + slot), or -1.
int wrp_alloc_dynamicport(uint16_t sub, int owner);
void wrp_free_dynamicport(uint16_t sub, int port);
// The port of a subsystem's sub-port (ZMLIF_PORT_NONE when it has none).
int wrp_getport(uint16_t sub, uint16_t sub_port);
// The base port of a subsystem, or -1.
int wrp_baseport(uint16_t sub);

// A debugging aid that formats and discards: it has no effect.
void hex_dump(const char* label, const void* data, int count, int limit_to_16);
