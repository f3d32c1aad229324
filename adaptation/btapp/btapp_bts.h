// The Bluetooth-socket adapter: the framework's socket layer as clients of
// the BTS subsystem (up to ten at once). Each socket has one channel record
// and one data port of the dynamic range; bind, listen, connect, accept and
// close become calls of the socket module, and data moves between the data
// port and RFCOMM.
#pragma once

#include <cstdint>

// Control messages of the BTS subsystem (little-endian, packed).
enum : uint16_t {
  ZMLIF_BTS_RFC_BIND_REQ = 4473,         // rc chan u32, socket id u32
  ZMLIF_BTS_RFC_BIND_RSP = 4474,         // status u32, port u32, socket id u32
  ZMLIF_BTS_RFC_LISTEN_REQ = 4475,       // scn, auth, encrypt, master, listen id, port: u32 each
  ZMLIF_BTS_RFC_LISTEN_RSP = 4476,       // rc chan u32, scn u8, handle u32, status u32, listen id u32
  ZMLIF_BTS_RFC_LISTEN_CANCEL = 4477,    // u32 unused, listen id u32
  ZMLIF_BTS_RFC_CON_IND = 4478,          // status u8, handle u32, peer (LSB first), listen id u32
  ZMLIF_BTS_RFC_CON_IND_ACK = 4479,      // handle u32
  ZMLIF_BTS_RFC_CON_REQ = 4480,          // scn u8, peer (LSB first), auth, encrypt, master, data id: u32
  ZMLIF_BTS_RFC_CON_RSP = 4481,          // status u8, handle u32, port u32, peer (MSB first), scn u8, data id u32
  ZMLIF_BTS_RFC_CLOSE = 4482,            // scn u32, socket id u32
  ZMLIF_BTS_RFC_CLOSE_CFM = 4483,        // result u8, handle u32
  ZMLIF_BTS_RFC_DISC_IND = 4484,         // result u8, scn u32, socket id u32
  ZMLIF_BTS_RFC_DISC_IND_ACK = 4485,     // u8 unused, scn u32, socket id u32
  ZMLIF_BTS_RFC_LST_NOTIFY_DSOCK = 4486,  // listen id u32, data id u32
  ZMLIF_BTS_L2C_FIRST = 4487,
  ZMLIF_BTS_EVT_ABORT = 4500,
};

inline constexpr int BTS_MAX_CHANNELS = 64;       // one per dynamic data port
inline constexpr int BTS_TX_QUEUE_THROTTLE = 15;
// Seconds a client's close waits for its queued data to reach RFCOMM before
// the connection closes anyway (RFCOMM's own user close waits as long).
inline constexpr uint32_t BTS_CLOSE_DRAIN_TIMEOUT_S = 5;  // buffers on their way to RFCOMM before the data port is throttled
inline constexpr uint16_t BTS_RX_BUF_OFFSET = 18;
inline constexpr uint16_t BTS_MAX_PEER_MTU = 1686;  // a pool-3 buffer at offset 18
inline constexpr int BTS_PENDING_HANDLE = 0x1234;  // bta_hdl of a server start or connection under way

void btapp_bts_init();

// SDP records for framework servers (called in the stack task by the
// device-manager adapter).
uint32_t bts_register_sdp_spp(uint8_t scn, const char* p_service_name);
uint32_t bts_register_sdp_ftp(uint8_t scn, const char* p_service_name);
uint32_t bts_register_sdp_pbs(uint8_t scn, const char* p_service_name);
uint32_t bts_register_sdp_ops(uint8_t scn, const char* p_service_name);

// The listening channel's server channel of an rc chan, or -1.
int btapp_bts_convert_rc_chan_to_scn(int rc_chan);

// Debugging aids.
void bts_chan_dump_all();
int find_duplicates(int key, int value);
