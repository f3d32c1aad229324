// The trace gates the HCI transport calls (see decoders/ksv_disp.h), and the
// start-up switch of the capture file.
#pragma once

#include "decoders/ksv_disp.h"

// Opens the HCI capture at start-up when its property asks for one (see
// decoders/btsnoopdisp.h). Declared weak here so that a program built from the
// transport without the capture writer (the transport's own tests, with
// stand-in gates) links and simply has no capture; wherever the gates are
// linked, the writer is too and the call is made.
int DispBtSnoopInitFromProperty() __attribute__((weak));

// ACL as it goes over the wire, one record per fragment or segment, and the
// decoding without a record (decoders/btsnoopdisp.h, decoders/ksv_disp.h).
// Weak for the same reason; where they are absent the transport falls back
// to DispHciAclData for the packet as a whole.
void DispBtSnoopAclWire(const uint8_t* p_hdr, const uint8_t* p_payload, uint16_t payload_len, BOOLEAN is_rcvd)
    __attribute__((weak));
void DispHciAclDecode(BT_HDR* p_buf, BOOLEAN is_rcvd) __attribute__((weak));
