// What the HCI decoders share with each other and with their
// tests: the bodies behind the RPC_Disp gates, the Command Complete body,
// the decoders nothing in this system reaches (raw frames, three-wire
// packets) and the hooks for a link tracker, which are empty here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoders/disp_line.h"
#include "kernel/bt_types.h"

inline constexpr const char kHciCmdLengthError[] = "ERROR - parameter length wrong for the command opcode";
inline constexpr const char kHciEvtLengthError[] = "ERROR - parameter length wrong for the event code";

// The lines between the brackets of one command or event; p/avail are the
// packet after its H4 type byte as the buffer holds it, ctrl the controller
// number.
void hcidisp_decode_command(const uint8_t* p, size_t avail, uint8_t ctrl);
void hcidisp_decode_event(const uint8_t* p, size_t avail, uint8_t ctrl);

// The body of a Command Complete event: c covers the event's parameters.
void HCIDispCmdCompl(disp::DispCursor& c, uint8_t param_len);

// A raw byte block: "SENT Data" or "RCVD Data" and a dump between brackets.
void RPC_DispRawFrame(uint8_t* p_data, uint16_t len, BOOLEAN is_rcvd);

// One SLIP-framed packet of the three-wire UART transport (Core v4.0, Vol 4,
// Part D) as it travels on the wire.
void RPC_DispSlipPacket(uint8_t* p_data, uint16_t len, BOOLEAN is_rcvd, BOOLEAN oof_flow_ctrl);
// Un-escapes up to max bytes from *src (remaining wire bytes in *remaining)
// into dst, counting them in *produced. Returns 1 on a delimiter, an invalid
// escape or (with out-of-frame flow control) a raw XON/XOFF; 0 when max
// bytes were produced or the wire bytes ran out.
int decode_slip_bytes(const uint8_t** src, size_t* remaining, uint8_t* dst, size_t* produced, size_t max,
                      BOOLEAN oof_flow_ctrl);
// Prints count un-escaped bytes under the title in rows of 16. Returns 1 when
// the packet ends first ("Payload is shorter than payload length") or on a
// decoding failure, else 0.
int dump_slip_data(const uint8_t** src, size_t* remaining, const char* title, size_t count,
                   BOOLEAN oof_flow_ctrl);

// Hooks of a link tracker: an ACL packet passed, an ACL link came up (1) or
// went down (0). Empty in this system.
void thru_acl_data(uint16_t len, const uint8_t* p_data, BOOLEAN is_rcvd);
void thru_acl_change(BOOLEAN up);
