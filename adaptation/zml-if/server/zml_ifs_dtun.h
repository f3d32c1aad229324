// The method/signal tunnel: remote method calls of the framework's Bluetooth
// service arrive as ZMLIF_DTUN_METHOD_CALL on the DTUN control socket and are
// dispatched through one method table; signals go back as
// ZMLIF_DTUN_SIGNAL_EVT. Tunnel message, little-endian: id u16, len u16,
// then len parameter bytes.
#pragma once

#include <cstdint>

#include "adaptation/zml-if/server/zml_ifs_ids.h"

inline constexpr int DTUN_HDR_SIZE = 4;

// A method handler gets the received tunnel message (id first); the tunnel
// has checked that its len parameter bytes were all received.
using tDTUN_METHOD_HANDLER = void (*)(const uint8_t* msg);
// One slot per method id 1 to 36 (index id - 1); an empty slot is logged.
struct tDTUN_METHOD_TBL {
  tDTUN_METHOD_HANDLER handlers[DTUN_METHOD_COUNT];
};

void dtun_server_register_interface(int index, const tDTUN_METHOD_TBL* table);
void dtun_server_start();
void dtun_server_stop();
// Sends a complete tunnel message (id, len, parameters) as a signal. True
// when it went out whole; false when it was not sent: not a signal id, too
// long, or no framework client holds the tunnel (a counted drop, not
// logged), so that a caller whose request waits for an answer can refuse
// it at once instead.
bool dtun_server_send_signal(const uint8_t* msg);
bool dtun_server_send_signal_id(uint16_t id);
// The DTUN control callback.
void dtun_receive_msg(int handle, uint16_t id, uint8_t* params);
// The client whose method call runs now (its control handle), -1 outside a
// method handler: an adapter notes who started an operation.
int dtun_server_caller();
// A hook called (in the framework-interface thread) with the handle of each
// client of the tunnel that detaches, so that an operation it started ends
// on the air too. Up to four hooks; false when none is free.
using tDTUN_DETACH_HOOK = void (*)(int handle);
bool dtun_server_on_detach(tDTUN_DETACH_HOOK p_hook);

// Table index of a method id (1..36 -> 0..35) or a signal id (39..76 ->
// 0..37); -1 otherwise.
int get_index_by_id(uint16_t id);
// Interface of an id (0 for 1..76), -1 otherwise.
int get_iface_by_id(uint16_t id);
