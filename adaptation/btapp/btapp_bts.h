// The Bluetooth-socket adapter: the framework's socket layer as clients of
// the BTS subsystem (up to ten at once). Each socket has one channel record
// and one data port of the dynamic range; bind, listen, connect, accept and
// close become calls of the socket module, and data moves between the data
// port and RFCOMM.
#pragma once

#include <cstdint>

#include "adaptation/zml-if/zml_if_msg_ids.h"

// The control messages of the BTS subsystem (ZMLIF_BTS_*) and their parameters
// are rows of adaptation/zml-if/zml_if_msg_ids.def.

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
