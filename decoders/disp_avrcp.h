// AVRCP decoders that the AVCTP decoder calls: the operands of an AV/C
// VENDOR DEPENDENT frame (metadata PDUs) and the PDUs of the browsing channel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoders/disp_up.h"

// ops: the operands after the three AV/C header bytes; ctype: the AV/C
// command type or response code; avct_pkt_type: the AVCTP packet type.
void avctdisp_vendor(const disp_up::FixedFields& ops, uint8_t ctype, uint8_t avct_pkt_type);

// pdu: the browsing PDU after the AVCTP header; cr: 1 for a response.
void avctdisp_browse(const disp_up::FixedFields& pdu, uint8_t cr);
