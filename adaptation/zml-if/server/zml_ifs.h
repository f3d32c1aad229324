// The framework-interface server: the daemon's end of the local stream
// sockets through which the framework drives every Bluetooth and FM feature.
// Framework clients connect to the control socket, register as one framework
// subsystem, and then exchange numbered control messages with the adapter
// that registered that subsystem here. One server thread waits, accepts,
// reads and calls the adapters' callbacks; any thread may send.
//
// Message head, little-endian, on every control message both ways:
//   id u16, len u16 (bytes after this field: 2 + parameters), subsystem u16,
//   then len - 2 parameter bytes.
#pragma once

#include <cstdint>

#include "adaptation/zml-if/server/zml_ifs_ids.h"

// Wire limits.
inline constexpr int ZMLIF_HDR_START = 4;           // id and len
inline constexpr int ZMLIF_HDR_SIZE = 6;            // id, len, subsystem
inline constexpr int ZMLIF_RX_MAX_LEN = 2089;       // bytes kept after the first four
inline constexpr int ZMLIF_TX_MAX_PARAMS = 2090;    // parameter bytes of a sent message
inline constexpr int ZMLIF_CTRL_RX_BUF_SIZE = ZMLIF_HDR_START + ZMLIF_RX_MAX_LEN;  // 2093
inline constexpr int ZMLIF_MAX_CLIENTS = 10;        // clients of a multi-client subsystem
inline constexpr int ZMLIF_LISTEN_BACKLOG = 5;
inline constexpr int ZMLIF_CTRL_PORT = 9000;
// Sockets are named "tzel.bt.zmlif.PORT" in the abstract namespace.
inline constexpr const char* ZMLIF_SOCKET_BASE = "tzel.bt.zmlif";

// Registration answers (status u16).
enum : uint16_t {
  ZMLIF_REG_SUCCESS = 0,
  ZMLIF_UNREG_NOT_ATTACHED = 4,
  ZMLIF_REG_NOT_REGISTERED = 7,
  ZMLIF_REG_INVALID_SUBSYSTEM = 8,
  ZMLIF_REG_BUSY = 9,
  ZMLIF_REG_PROTOCOL_ERROR = 10,
};

// Server states.
enum : uint8_t {
  ZMLIF_STATE_STOPPED = 0,
  ZMLIF_STATE_STARTING = 1,
  ZMLIF_STATE_RUNNING = 2,
  ZMLIF_STATE_SHUTTING_DOWN = 3,
};
// ZML_IF_ServerInit's answer when the server is not stopped.
inline constexpr int ZMLIF_ALREADY_STARTED = 6;

// Local-event records (native, never on a socket).
#pragma pack(push, 1)
struct tZMLIF_DATA_CHAN_EVT {  // ZMLIF_DATA_CHAN_IND, ZMLIF_DATA_CH_DISC_IND
  uint16_t sub_port;
  uint32_t handle;
};
#pragma pack(pop)
struct tZMLIF_CLIENT_EVT {  // ZMLIF_SUBSYSTEM_ATTACHED, ZMLIF_SUBSYSTEM_DETACHED
  uint32_t handle;
};
struct tZMLIF_RX_BUF_PENDING_EVT {  // ZMLIF_DISC_RX_BUF_PENDING
  uint32_t handle;
  uint8_t* buf;
  uint32_t size;
};

// Data callback: (data handle, buffer, length) for data read from one of the
// subsystem's data sockets. Control callback: (handle, message id, pointer
// to the parameters) for each control message and local event. Both run in
// the server thread, except local events raised by wrapper calls made in
// another thread.
using tZMLIF_DATA_CB = void (*)(int data_handle, uint8_t* buf, uint32_t len);
using tZMLIF_CTRL_CB = void (*)(int handle, uint16_t id, uint8_t* params);

// Starts the server: 0, or ZMLIF_ALREADY_STARTED when it is not stopped.
int ZML_IF_ServerInit();
// Stops a running server (thread woken and joined, tunnel stopped): 0; 1
// when it never started.
int ZML_IF_ServerShutdown();
// The server's state (ZMLIF_STATE_*).
uint8_t ZML_IF_ServerState();

// Registers a single-client subsystem: 0 (handle written), 1 already
// registered; an id above 22 registers nothing (0).
int ZML_IF_RegisterSubSystem(int* handle, uint16_t sub, tZMLIF_DATA_CB data_cb, tZMLIF_CTRL_CB ctrl_cb);
// The same for a subsystem of up to ZMLIF_MAX_CLIENTS clients; the control
// callback receives each client's socket as handle.
int ZML_IF_RegisterSubSystemMultiClnt(uint16_t sub, tZMLIF_DATA_CB data_cb, tZMLIF_CTRL_CB ctrl_cb);
int ZML_IF_UnregisterSubSystem(uint16_t sub);

// Sends one control message of len parameter bytes: 0 when all bytes were
// written, 1 otherwise (also for len above ZMLIF_TX_MAX_PARAMS).
int ZML_IF_CtrlSend(int handle, uint16_t sub, uint16_t id, const void* params, uint16_t len);
int ZML_IF_SendMsgNoParams(int handle, uint16_t sub, uint16_t id);

// Number of parameter bytes of the message (or local-event record) being
// delivered to a control callback in this thread: handlers read their
// parameters through a bounded reader of this length.
uint16_t ZML_IF_CtrlParamLen();

// Fixed-layout senders.
int ZMLIF_AG_ConnectReq(int handle, const uint8_t* bd_addr, uint16_t value);
int ZMLIF_AG_ConnectInd(int handle, const uint8_t* bd_addr, uint16_t value);
int ZMLIF_AG_ConnectRsp(int handle, uint16_t status, uint16_t value);
int ZMLIF_AG_DisconnectRsp(int handle, uint16_t value);
int ZMLIF_AG_DisconnectInd(int handle, uint16_t value);
int ZMLIF_SCO_ConnectRsp(int handle, uint16_t status, uint16_t value);
int ZMLIF_ConnectRsp(int handle, uint16_t sub, uint16_t status, uint16_t value);

// Peer credentials: who may connect to the control and data sockets. Root,
// the daemon's own user, and the users and groups of the setting below.
// The setting lists "uid:N" and "gid:N" words separated by commas or blanks.
inline constexpr const char* ZMLIF_PROP_PEERS = "service.tzel.bt.zmlif_peers";
inline constexpr const char* ZMLIF_PEERS_DEFAULT = "gid:1002,uid:1000";
// True when the peer of the connected socket may use the protocol; a
// refused peer is logged with its uid.
bool zml_if_peer_allowed(int fd);
// Connections refused since the daemon started (credentials or no room):
// each is counted, only some are logged (one line per interval of a flood).
uint64_t ZML_IF_RefusedConnections();
// Control messages dropped because their subsystem had no client attached:
// a send to an absent client is counted here, not logged.
uint64_t ZML_IF_AbsentClientDrops();

// True when the peers of both sockets have the same uid and gid (logged when
// not): a data connection made for a client reaches that client's program.
bool zml_if_same_peer(int fd, int other_fd);
