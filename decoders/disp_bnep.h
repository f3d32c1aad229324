// BNEP decoder parts shared with the Ethernet payload decoders: the field
// lines and the payload decoders the BNEP decoder calls with the position
// after its headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoders/disp_up.h"

namespace disp_bnep {

// Field lines; each prints only when its bytes lie inside the packet and
// returns whether they did.
bool BNEPDisp1(const char* label, const disp_up::FixedFields& p, size_t off);   // "%40s : %u (0x%02x)"
bool BNEPDisp2(const char* label, const disp_up::FixedFields& p, size_t off);   // "%40s : %u (0x%04x)"
bool BNEPDisp4(const char* label, const disp_up::FixedFields& p, size_t off);   // "%40s : %u (0x%04x)", 4 bytes
bool BNEPDisp16(const char* label, const disp_up::FixedFields& p, size_t off);  // "0x %04x.%04x.%04x.%04x"
bool BNEPDispBdAddr(const char* label, const disp_up::FixedFields& p, size_t off);
bool BNEPDispIpAddr(const char* label, const disp_up::FixedFields& p, size_t off);
// Byte rows of at most 16 bytes, later rows labelled "0".
void BNEPDispArray1(const char* label, const disp_up::FixedFields& p, size_t off, size_t count);

// Payload decoders: p is the packet, off the payload's first byte; each
// returns the position reached.
size_t BNEPDispIp(const disp_up::FixedFields& p, size_t off);
size_t BNEPDispArp(const disp_up::FixedFields& p, size_t off);
size_t BNEPDispDHCP(const disp_up::FixedFields& p, size_t off);

}  // namespace disp_bnep
