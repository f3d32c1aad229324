// HCI field formatters and the field-list interpreter of the HCI command,
// event and Command Complete decoders. Each formatter reads its field
// through the cursor, prints its line (or lines) by the shared conventions
// of disp_line.h and leaves the cursor past the field; a field cut short
// prints nothing (byte arrays and texts show what is there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "decoders/disp_line.h"

using disp::DispCursor;

uint8_t HCIDisp1(DispCursor& c, const char* label);
uint8_t HCIDispI1(DispCursor& c, const char* label);
uint16_t HCIDisp2(DispCursor& c, const char* label);
uint32_t HCIDisp4(DispCursor& c, const char* label);
void HCIDispArray1(DispCursor& c, const char* label, size_t len);
// 8 or 10 bytes shown as one little-endian number.
void HCIDispArray8(DispCursor& c, const char* label);
void HCIDispArray10(DispCursor& c, const char* label);
// Key material (link key, hash C, randomizer R): the label line only.
void HCIDispArray16(DispCursor& c, const char* label);
// The 16-byte PIN field: the label line only, whatever the PIN length.
void HCIDispPinCode(DispCursor& c, const char* label);
void HCIDispBdAddr(DispCursor& c, const char* label);
void HCIDispDevClass(DispCursor& c, const char* label);
void HCIDispLap(DispCursor& c, const char* label);
uint8_t HCIDispStatus(DispCursor& c);
void HCIDispMode(DispCursor& c, const char* label);
void HCIDispIOCap(DispCursor& c, const char* label);
void HCIDispMitm(DispCursor& c, const char* label);
void HCIDispKeypress(DispCursor& c, const char* label);
void HCIDispEarlyLossReason(DispCursor& c, const char* label);
void HCIDispMfr(DispCursor& c, const char* label);
void HCIDispAMPStatus(DispCursor& c);
void HCIDispAMPCtrlType(DispCursor& c);
void HCIDispLinkPolicySetting(DispCursor& c, const char* label);
void HCIDispPktType(DispCursor& c, const char* label);
void HCIDispEscoPktType(DispCursor& c, const char* label);
// is_tx 1: the transmit flow spec, 0: the receive one.
void HCIDispExtFlowSpec(DispCursor& c, int is_tx);
// The 248-byte name field.
void HCIDispName(DispCursor& c, const char* label);
void HCIDispLmpFeature(DispCursor& c, const char* label, size_t len);
void HCIDispExtLmpFeature(DispCursor& c, const char* label, size_t len, uint8_t page);
void HCIDispLocalSuppCommands(DispCursor& c, const char* label, size_t len);
// The extended inquiry response field of len bytes.
void HCIDispEIR(DispCursor& c, size_t len);
void HCIDispEvtFilter(DispCursor& c);
// "Cmd Code": the opcode and its name.
void HCIDispCmdCode(DispCursor& c);

// The name shown for an opcode: the command's name, the vendor hook's name
// for a vendor-specific opcode, or "?? Unknown ??".
const char* HCIGetCmdDescr(uint16_t opcode);
// Vendor command names: none in this system.
const char* HCIGetVendorSpecDesc();
inline constexpr uint16_t kHciVendorOgfMask = 0xFC00;
inline bool hci_is_vendor_opcode(uint16_t opcode) { return (opcode & kHciVendorOgfMask) == kHciVendorOgfMask; }

// A text field copied into a line: control characters (a peer's name
// holding a line end would otherwise start a line of its own) become ".".
void hcidisp_safe_text(char* out, size_t out_size, const uint8_t* p, size_t n);

// ---------------------------------------------------------------------------
// Field lists: one row per parameter, run in order.

namespace hcidisp {

enum class Kind : uint8_t {
  kU8, kS8, kU16, kU32, kHandle,
  kAddr, kClass, kLap,
  kPtype, kEsco, kPolicy, kIoCap, kMitm, kKeypress, kEarlyLoss, kMode, kMfr,
  kStatus, kAmpStatus, kAmpType,
  kName, kKey, kPin, kSecret4,
  kRev8, kRev10,
  kFlowTx, kFlowRx,
  kLmpFeatures,       // 8-byte feature mask
  kExtLmpFeatures,    // 8 bytes of the page whose number is the value of field a
  kExtLmpFeatures1,   // 8 bytes of page 1
  kSupportedCommands, // 64-byte mask
  kAmpKey,            // label only, as many bytes as the value of field a
  kRowsOfValue,       // byte array of the value of field a, at most b bytes (0: no limit)
  kRepeat,            // the next b rows, as many times as the value of field a; labels take the count
  kEvtFilter,
  kReasonName,        // continuation line with the status name of the value of field a
  kCmdCode,
  kLinkKeyType,
  kEirOfReturn,       // the extended inquiry response over the return length - 2
  kAmpAssocOfReturn,  // byte array of (return length - 4) modulo 256
  kSkipRest,          // the rest of the return parameters, passed over without output
  kNoLengthCheck,     // marker: the decoder skips its length check
};

struct Field {
  Kind kind;
  const char* label = nullptr;
  uint8_t a = 0;
  uint8_t b = 0;
};

// Runs the rows; return_len is the Command Complete's return-parameter
// length (unused elsewhere). Returns false when a row asks the decoder to
// skip its length check.
bool run_fields(DispCursor& c, std::span<const Field> fields, uint8_t return_len = 0);

}  // namespace hcidisp
