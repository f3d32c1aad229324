// The HCI capture file: every HCI packet exchanged with the controller is
// appended, while a file is open, as one record of a btsnoop file (version 1,
// datalink 1002: HCI with its H4 packet-type byte). Files are created under
// "/mnt/sdcard/" and named after the local time of opening.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

// Opens a new capture file, closing an open one first. Returns 1, or 0 when
// the file could not be created or its header not written (nothing is open).
int DispBtSnoopOpen();
// Closes the open capture file, if any. Returns 0.
int DispBtSnoopClose();
// 1 while a capture file is open, else 0.
int DispBtSnoopIsOpen();

// Opens a capture at start-up when the property "service.tzel.bt.hci_capture"
// is "1"; anything else leaves the capture as it is. Returns the result of
// DispBtSnoopOpen, or 0 when the property does not ask for a capture.
int DispBtSnoopInitFromProperty();

// Record writers, called by the HCI trace gates once per packet. p_pkt points
// at the first byte after the H4 type (opcode, event code or connection
// handle); avail is the number of packet bytes the caller's buffer holds. The
// record's lengths come from the packet's own length field; bytes beyond what
// the buffer holds are never read (such a record is written cut short, with
// its included length below its original length).
void DispBtSnoopCmd(const uint8_t* p_pkt, uint16_t avail);
void DispBtSnoopEvt(const uint8_t* p_pkt, uint16_t avail);
void DispBtSnoopAclData(const uint8_t* p_pkt, uint16_t avail, BOOLEAN is_rcvd);
void DispBtSnoopScoData(const uint8_t* p_pkt, uint16_t avail, BOOLEAN is_rcvd);
// One ACL packet as it went over the wire: its 4-byte header as sent or
// received and the payload_len bytes that followed it. The HCI transport
// records each fragment and segment this way, so the capture holds what
// the controller saw, not the packets L2CAP reassembles or hands over.
void DispBtSnoopAclWire(const uint8_t* p_hdr, const uint8_t* p_payload, uint16_t payload_len, BOOLEAN is_rcvd);
