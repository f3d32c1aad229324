// The device-manager command subsystem (DM): maintenance commands from the
// framework outside the tunnel, the security mode and controller-memory
// access by vendor command; the answer to a memory command is ZMLIF_DM_EVT.
#pragma once

#include <cstdint>

#include "stack/btm/btm_api.h"

// ZMLIF_DM_CMD commands and sub-commands.
inline constexpr uint16_t BTAPP_DM_CMD_MEM = 0x003F;
inline constexpr uint16_t BTAPP_DM_SUB_MEM = 0x000A;
inline constexpr uint16_t BTAPP_DM_CMD_SEC_MODE = 0x1000;
// The controller-memory vendor command: {access type u8, address u32, data}.
inline constexpr uint16_t HCI_VSC_SUPER_PEEK_POKE = 0xFC0A;
// Bytes of a memory command counted by its length field before the data:
// command, sub-command, access type, address.
inline constexpr uint8_t BTAPP_DM_MEM_FIXED_LEN = 9;
// Security modes above this are taken as mode 0.
inline constexpr uint8_t BTAPP_DM_SEC_MODE_LIMIT = 6;
// Maintenance that weakens the device (controller memory writes, a security
// mode below the minimum) is done only when this setting is "1"; its default
// is off in a release build. Reads of controller memory are always allowed.
inline constexpr const char* BTAPP_DM_PROP_MAINTENANCE = "service.tzel.bt.dm_maintenance";
// The lowest security mode the command takes without maintenance (default 2,
// service-level security).
inline constexpr const char* BTAPP_DM_PROP_SEC_MODE_MIN = "service.tzel.bt.dm_sec_mode_min";
// Memory access types that only read (RF register and memory peek).
inline constexpr uint8_t BTAPP_DM_ACC_RF_PEEK = 1;
inline constexpr uint8_t BTAPP_DM_ACC_MEM_PEEK = 4;

// Memory commands the client may have sent and not yet had answered. One
// more is not sent: it is answered at once with a ZMLIF_DM_EVT whose data is
// the single status byte BTAPP_DM_MEM_REFUSED_BUSY, and a command that gets
// no command buffer with BTAPP_DM_MEM_REFUSED_NO_BUFFER, so that the client,
// which waits for an event per command, is never left waiting and can see
// the refusal. Both are HCI error codes (Core v2.1, Vol 2, Part D).
inline constexpr int BTAPP_DM_MEM_MAX_OUTSTANDING = 4;
inline constexpr uint8_t BTAPP_DM_MEM_REFUSED_BUSY = 0x0C;       // Command Disallowed
inline constexpr uint8_t BTAPP_DM_MEM_REFUSED_NO_BUFFER = 0x07;  // Memory Capacity Exceeded
// Commands a reset of the controller dropped are never answered: when no
// answer has come for so long, those outstanding are taken as lost.
inline constexpr int BTAPP_DM_MEM_LOST_AFTER_MS = 60000;

void btapp_dm_cmd_init();
// The DM control callback (server thread).
void btapp_dm_on_rx_ctrl(int handle, uint16_t id, uint8_t* params);
// Completion of the memory vendor command (stack task).
void super_peek_poke_cback(tBTM_VSC_CMPL* p);
