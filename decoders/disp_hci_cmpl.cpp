// The Command Complete body: command credit, opcode and the return
// parameters of that command (Core v2.1 + EDR, Vol 2, Part E, 7.7.14 and the
// return parameters of each command in 7.1 to 7.6).
#include <span>

#include "decoders/disp_hci_fields.h"
#include "decoders/disp_hci_int.h"

namespace {

using hcidisp::Field;
using K = hcidisp::Kind;

// Number of packets (1) and opcode (2) come before the return parameters.
constexpr uint8_t kCmdComplHdrLen = 3;

// Opcode 0x0000 names no command: a controller may send Command Complete just to hand back command
// credit. The row makes find_compl succeed, so that no unknown-command error is printed for it.
constexpr Field kSkip[] = {{K::kSkipRest}};
// A row lists the return parameters in wire order, and run_fields moves the cursor along it. A
// missing, extra or misplaced entry shifts what follows it and can leave the cursor off the
// declared end, which the event decoder reports as a length error.
constexpr Field kStatus[] = {{K::kStatus}};
constexpr Field kRemoteDevice[] = {{K::kStatus}, {K::kAddr, "BD_ADDR of remote device"}};
constexpr Field kLinkKeyDevice[] = {{K::kStatus}, {K::kAddr, "BD_ADDR of link key device"}};
constexpr Field kPinDevice[] = {{K::kStatus}, {K::kAddr, "BD_ADDR of pin code device"}};
constexpr Field kRemoteNameCancel[] = {{K::kStatus}, {K::kAddr, "BD_ADDR of Remote Name"}};
constexpr Field kLmpHandle[] = {{K::kStatus}, {K::kHandle}, {K::kU8, "LMP_Handle"}, {K::kU32, "Reserved"}};
// Nine opcodes share this row, among them 0x0C60 from another command group, so a changed label
// shows in the trace of each.
constexpr Field kSimplePairing[] = {{K::kStatus}, {K::kAddr, "BD_ADDR in simple pairing process"}};
constexpr Field kLogicalLinkCancel[] = {
    {K::kStatus}, {K::kU8, "AMP Physical Link Handle"}, {K::kU8, "Tx Flow Spec ID"}};
constexpr Field kRole[] = {{K::kStatus}, {K::kHandle}, {K::kU8, "Role (0 = master, 1 = slave)"}};
constexpr Field kPolicy[] = {{K::kStatus}, {K::kHandle}, {K::kPolicy, "Link Policy Settings"}};
constexpr Field kHandle[] = {{K::kStatus}, {K::kHandle}};
constexpr Field kDefaultPolicy[] = {{K::kStatus}, {K::kPolicy, "Default Link Policy Settings"}};
constexpr Field kPinType[] = {{K::kStatus}, {K::kU8, "Pin Type (0 = variable, 1 = fixed)"}};
constexpr Field kStoredKeys[] = {
    {K::kStatus}, {K::kU16, "Max Num of Link Keys"}, {K::kU16, "Num Link Keys Read"}};
constexpr Field kKeysWritten[] = {{K::kStatus}, {K::kU8, "Num of Keys Written"}};
// This count has two bytes where the one in kKeysWritten has one, so the two rows cannot be
// merged: the return parameters take 3 bytes here and 2 there.
constexpr Field kKeysDeleted[] = {{K::kStatus}, {K::kU16, "Num of Keys Deleted"}};
// HCI gives the name a fixed field of 248 bytes however short the name is. With the status that
// makes 249 bytes, and an event parameter length of 252.
constexpr Field kLocalName[] = {{K::kStatus}, {K::kName, "Local Name"}};
// The unit is the baseband slot: 0x2000 is 8192 slots of 625 us, or 5.12 s.
constexpr Field kTimeout[] = {{K::kStatus}, {K::kU16, "Timeout (625us units)"}};
constexpr Field kScanEnable[] = {{K::kStatus}, {K::kU8, "Scan Enable"}};
constexpr Field kPageScanActivity[] = {{K::kStatus},
                                       {K::kU16, "Page Scan Interval (625us units)"},
                                       {K::kU16, "Page Scan Window (625us units)"}};
constexpr Field kInquiryScanActivity[] = {{K::kStatus},
                                          {K::kU16, "Inquiry Scan Interval (625us units)"},
                                          {K::kU16, "Inquiry Scan Window (625us units)"}};
constexpr Field kEnabled[] = {{K::kStatus}, {K::kU8, "Enabled (1 = enabled)"}};
constexpr Field kDeviceClass[] = {{K::kStatus}, {K::kClass, "Device Class"}};
constexpr Field kVoiceSettings[] = {{K::kStatus}, {K::kU16, "Voice Settings"}};
// The handle comes ahead of the value because this timeout belongs to one connection. With
// kTimeout instead, the handle would be shown as the timeout.
constexpr Field kFlushTimeout[] = {{K::kStatus}, {K::kHandle}, {K::kU16, "Timeout (625us units)"}};
constexpr Field kNumber[] = {{K::kStatus}, {K::kU8, "Number"}};
constexpr Field kActivity[] = {{K::kStatus}, {K::kU8, "Activity"}};
constexpr Field kPowerLevel[] = {{K::kStatus}, {K::kHandle}, {K::kU8, "Power Level"}};
// The first value can be a physical link handle as well as a connection handle, so it is shown
// under its own label through kU16 and not through kHandle.
constexpr Field kSupervision[] = {
    {K::kStatus}, {K::kU16, "Connection/Physical Link Handle"}, {K::kU16, "Timeout (625us units)"}};
constexpr Field kNumIac[] = {{K::kStatus}, {K::kU8, "Num Supported IAC"}};
// The first number of kRepeat is the zero-based position of the field that holds the count, here
// Num IAC at 1. The second is how many entries after it form the repeated group, here 1. Two LAPs
// of 3 bytes make the return parameters 1 + 1 + 2 * 3 = 8 bytes long.
constexpr Field kIacLaps[] = {
    {K::kStatus}, {K::kU8, "Num IAC"}, {K::kRepeat, nullptr, 1, 1}, {K::kLap, "LAP [%d]"}};
constexpr Field kPeriodMode[] = {{K::kStatus}, {K::kU8, "Mode (P0, P1, P2)"}};
constexpr Field kPageScanMode[] = {{K::kStatus}, {K::kU8, "Page Scan Mode"}};
constexpr Field kInquiryScanType[] = {{K::kStatus}, {K::kU8, "Inquiry Scan Type"}};
constexpr Field kInquiryMode[] = {{K::kStatus}, {K::kU8, "Inquiry Mode"}};
constexpr Field kPageScanType[] = {{K::kStatus}, {K::kU8, "Page Scan Type"}};
constexpr Field kAssessmentMode[] = {{K::kStatus}, {K::kU8, "Channel Assessment Mode"}};
// No length field precedes the response data. Status and FEC flag take 2 bytes and the data 240,
// so the return parameters come to 242 bytes, which still fits a one-byte length.
constexpr Field kReadEir[] = {{K::kStatus}, {K::kU8, "FEC Required"}, {K::kEirOfReturn}};
constexpr Field kSimplePairingMode[] = {{K::kStatus}, {K::kU8, "Simple Pairing Mode"}};
constexpr Field kLocalOob[] = {{K::kStatus}, {K::kKey, "Hash C"}, {K::kKey, "Randomizer R"}};
// The power can be negative, so the kind must be signed: the byte 0xFC is -4, which kU8 would take
// as 252.
constexpr Field kTxPower[] = {{K::kStatus}, {K::kS8, "Tx Power"}};
constexpr Field kLocationData[] = {{K::kStatus},
                                   {K::kU8, "Location Domain Aware"},
                                   {K::kU16, "Location Domain CC"},
                                   {K::kU8, "Location Domain CC Suffix"},
                                   {K::kU8, "Location Options"}};
constexpr Field kFlowControlMode[] = {{K::kStatus}, {K::kU8, "Flow Control Mode"}};
constexpr Field kBestEffortTimeout[] = {{K::kStatus}, {K::kU32, "Best Effort Timeout"}};
constexpr Field kLocalVersion[] = {{K::kStatus},
                                   {K::kU8, "HCI Version"},
                                   {K::kU16, "HCI Revision"},
                                   {K::kU8, "LMP Version"},
                                   {K::kMfr, "Manufacturer Name"},
                                   {K::kU16, "LMP Subversion"}};
constexpr Field kSupportedCommands[] = {{K::kStatus}, {K::kSupportedCommands, "Supported Commands"}};
constexpr Field kLocalFeatures[] = {{K::kStatus}, {K::kLmpFeatures, "LMP Features"}};
// The 1 is the position of Page Number in this row. The meaning of the feature bits depends on the
// page, so the number must change if an entry is put ahead of it.
constexpr Field kLocalExtFeatures[] = {{K::kStatus},
                                       {K::kU8, "Page Number"},
                                       {K::kU8, "Maximum Page Number"},
                                       {K::kExtLmpFeatures, "Extended LMP Features", 1}};
// The synchronous packet length is a single byte between two-byte values. Reading it as two would
// shift both packet counts; the row covers 1 + 2 + 1 + 2 + 2 = 8 bytes.
constexpr Field kBufferSize[] = {{K::kStatus},
                                 {K::kU16, "HC ACL Data Packet Length"},
                                 {K::kU8, "HC Synchronous Data Packet Length"},
                                 {K::kU16, "HC Total Num ACL Data Packets"},
                                 {K::kU16, "HC Total Num Synchronous Data Packets"}};
constexpr Field kCountryCode[] = {{K::kStatus}, {K::kU8, "Country Code"}};
constexpr Field kBdAddr[] = {{K::kStatus}, {K::kAddr, "BD Addr"}};
constexpr Field kDataBlockSize[] = {{K::kStatus},
                                    {K::kU16, "Max ACL Data Packet Length"},
                                    {K::kU16, "Data Block Length"},
                                    {K::kU16, "Total Num Data Blocks"}};
constexpr Field kFailedContact[] = {{K::kStatus}, {K::kHandle}, {K::kU16, "Failed Contact Counter"}};
constexpr Field kLinkQuality[] = {{K::kStatus}, {K::kHandle}, {K::kU8, "Link Quality"}};
constexpr Field kRssi[] = {{K::kStatus}, {K::kHandle}, {K::kS8, "RSSI"}};
constexpr Field kAfhMap[] = {{K::kStatus}, {K::kHandle}, {K::kU8, "AFH Mode"}, {K::kRev10, "AFH Channel Map"}};
constexpr Field kClock[] = {{K::kStatus}, {K::kHandle}, {K::kU32, "Clock"}, {K::kU16, "Accuracy"}};
// The fixed layout adds up to 31 bytes: three one-byte values, two of two bytes and six of four
// bytes.
constexpr Field kLocalAmpInfo[] = {{K::kStatus},
                                   {K::kAmpStatus},
                                   {K::kU32, "Total Bandwidth"},
                                   {K::kU32, "Max Guaranteed Bandwidth"},
                                   {K::kU32, "Min Latency"},
                                   {K::kU32, "Max PDU Size"},
                                   {K::kAmpType},
                                   {K::kU16, "PAL Capabilities"},
                                   {K::kU16, "AMP_ASSOC_len"},
                                   {K::kU32, "Max Flush Timeout"},
                                   {K::kU32, "Best Effort Flush Timeout"}};
// Status, link handle and remaining length take 4 bytes, so a return_len of 20 leaves 16 for the
// fragment. The remaining length can be larger than that, because the structure may be spread over
// several reads.
constexpr Field kReadAmpAssoc[] = {{K::kStatus},
                                   {K::kU8, "AMP Physical Link Handle"},
                                   {K::kU16, "AMP_ASSOC_Remaining_Length"},
                                   {K::kAmpAssocOfReturn, "AMP_ASSOC_Fragment"}};
constexpr Field kWriteAmpAssoc[] = {{K::kStatus}, {K::kU8, "AMP Physical Link Handle"}};
constexpr Field kLoopbackMode[] = {{K::kStatus}, {K::kU8, "Mode"}};

// The span points at one of the constant arrays above and owns nothing. Those arrays have static
// storage, so a row stays valid for the whole run; a temporary array would not do.
struct ComplRow {
  // The upper six bits are the command group and the lower ten the command within it: 0x0C14 is
  // group 3, command 0x14.
  uint16_t opcode;
  std::span<const Field> ret;  // empty: nothing is printed
};

// C++ has no arrays of length zero, so a row without fields is an empty span. It still marks a
// known command, and no unknown-command error follows.
constexpr std::span<const Field> kNoOutput{};

// Rows are grouped by the shape of the return parameters, not sorted by opcode, which the linear
// search allows. If an opcode were entered twice, the first row would win and the second would
// never be reached.
constexpr ComplRow kComplRows[] = {
    {0x0000, kSkip},
    // Commands answered by Command Status: a Command Complete for them is
    // not decoded, and the length check reports its return parameters.
    {0x0401, kNoOutput}, {0x0405, kNoOutput}, {0x0406, kNoOutput}, {0x0407, kNoOutput}, {0x0409, kNoOutput},
    {0x040A, kNoOutput}, {0x0411, kNoOutput}, {0x0413, kNoOutput}, {0x0415, kNoOutput}, {0x0417, kNoOutput},
    {0x0419, kNoOutput}, {0x041B, kNoOutput}, {0x041D, kNoOutput}, {0x041F, kNoOutput}, {0x0801, kNoOutput},
    {0x0803, kNoOutput}, {0x0804, kNoOutput}, {0x0805, kNoOutput}, {0x0806, kNoOutput}, {0x0807, kNoOutput},
    {0x080B, kNoOutput}, {0x0810, kNoOutput}, {0x0C35, kNoOutput},
    // Status only.
    {0x0402, kStatus}, {0x0403, kStatus}, {0x0404, kStatus}, {0x040F, kStatus}, {0x080F, kStatus},
    {0x0C01, kStatus}, {0x0C03, kStatus}, {0x0C05, kStatus}, {0x0C0A, kStatus}, {0x0C0B, kStatus},
    {0x0C13, kStatus}, {0x0C16, kStatus}, {0x0C18, kStatus}, {0x0C1A, kStatus}, {0x0C1C, kStatus},
    {0x0C1E, kStatus}, {0x0C20, kStatus}, {0x0C22, kStatus}, {0x0C24, kStatus}, {0x0C26, kStatus},
    {0x0C2A, kStatus}, {0x0C2C, kStatus}, {0x0C2F, kStatus}, {0x0C31, kStatus}, {0x0C33, kStatus},
    {0x0C3A, kStatus}, {0x0C3C, kStatus}, {0x0C3E, kStatus}, {0x0C3F, kStatus}, {0x0C43, kStatus},
    {0x0C45, kStatus}, {0x0C47, kStatus}, {0x0C49, kStatus}, {0x0C52, kStatus}, {0x0C53, kStatus},
    {0x0C56, kStatus}, {0x0C59, kStatus}, {0x0C62, kStatus}, {0x0C63, kStatus}, {0x0C67, kStatus},
    {0x0C6A, kStatus}, {0x1802, kStatus}, {0x1803, kStatus}, {0x1804, kStatus},
    // Return parameters after the status.
    {0x0408, kRemoteDevice},
    {0x040B, kLinkKeyDevice},
    {0x040C, kLinkKeyDevice},
    {0x040D, kPinDevice},
    {0x040E, kPinDevice},
    {0x041A, kRemoteNameCancel},
    {0x0420, kLmpHandle},
    {0x042B, kSimplePairing}, {0x042C, kSimplePairing}, {0x042D, kSimplePairing}, {0x042E, kSimplePairing},
    {0x042F, kSimplePairing}, {0x0430, kSimplePairing}, {0x0433, kSimplePairing}, {0x0434, kSimplePairing},
    {0x0C60, kSimplePairing},
    {0x043B, kLogicalLinkCancel},
    {0x0809, kRole},
    {0x080C, kPolicy},
    {0x080D, kHandle}, {0x0811, kHandle}, {0x0C08, kHandle}, {0x0C28, kHandle}, {0x0C37, kHandle},
    {0x1402, kHandle},
    {0x080E, kDefaultPolicy},
    {0x0C09, kPinType},
    {0x0C0D, kStoredKeys},
    {0x0C11, kKeysWritten},
    {0x0C12, kKeysDeleted},
    {0x0C14, kLocalName},
    {0x0C15, kTimeout}, {0x0C17, kTimeout}, {0x0C61, kTimeout},
    {0x0C19, kScanEnable},
    {0x0C1B, kPageScanActivity},
    {0x0C1D, kInquiryScanActivity},
    {0x0C1F, kEnabled}, {0x0C21, kEnabled}, {0x0C2E, kEnabled},
    {0x0C23, kDeviceClass},
    {0x0C25, kVoiceSettings},
    {0x0C27, kFlushTimeout},
    {0x0C29, kNumber},
    {0x0C2B, kActivity},
    {0x0C2D, kPowerLevel},
    {0x0C36, kSupervision},
    {0x0C38, kNumIac},
    {0x0C39, kIacLaps},
    {0x0C3B, kPeriodMode},
    {0x0C3D, kPageScanMode},
    {0x0C42, kInquiryScanType},
    {0x0C44, kInquiryMode},
    {0x0C46, kPageScanType},
    {0x0C48, kAssessmentMode},
    {0x0C51, kReadEir},
    {0x0C55, kSimplePairingMode},
    {0x0C57, kLocalOob},
    {0x0C58, kTxPower},
    {0x0C64, kLocationData},
    {0x0C66, kFlowControlMode},
    {0x0C69, kBestEffortTimeout},
    {0x1001, kLocalVersion},
    {0x1002, kSupportedCommands},
    {0x1003, kLocalFeatures},
    {0x1004, kLocalExtFeatures},
    {0x1005, kBufferSize},
    {0x1007, kCountryCode},
    {0x1009, kBdAddr},
    {0x100A, kDataBlockSize},
    {0x1401, kFailedContact},
    {0x1403, kLinkQuality},
    {0x1405, kRssi},
    {0x1406, kAfhMap},
    {0x1407, kClock},
    {0x1409, kLocalAmpInfo},
    {0x140A, kReadAmpAssoc},
    {0x140B, kWriteAmpAssoc},
    {0x1801, kLoopbackMode},
};

// Null means that the opcode has no row, while a row with an empty span means a known command that
// is not decoded. The caller treats the two differently. The pointer leads into the constant table
// and is not to be freed.
const ComplRow* find_compl(uint16_t opcode) {
  for (const ComplRow& row : kComplRows)
    if (row.opcode == opcode) return &row;
  return nullptr;
}

}  // namespace

// The cursor starts behind the event header and belongs to the caller, which checks after the
// return whether it stands at the declared end. A branch that leaves parameters unread therefore
// causes a length error there.
void HCIDispCmdCompl(DispCursor& c, uint8_t param_len) {
  HCIDisp1(c, "Num HCI Cmd Packets");
  uint16_t opcode = 0;
  // Without the opcode no layout can be chosen, so decoding ends here; the caller still makes its
  // length check.
  if (!c.le16(opcode)) return;
  disp::field("Cmd Code", "0x%04x  (%s)", opcode, HCIGetCmdDescr(opcode));
  // The event's length also counts the credit byte and the opcode. A status-only answer has a
  // param_len of 4, which leaves 1 byte of return parameters.
  const uint8_t return_len = static_cast<uint8_t>(param_len - kCmdComplHdrLen);
  // The table is asked before the vendor test, so a row added for a vendor opcode would take the
  // place of the plain dump below.
  if (const ComplRow* row = find_compl(opcode)) {
    // Event rows are run without a return length; here it is handed on for fields that depend on
    // it. The result is dropped, so a row of this table cannot switch off the length check as an
    // event row can.
    hcidisp::run_fields(c, row->ret, return_len);
  } else if (hci_is_vendor_opcode(opcode)) {
    HCIDispArray1(c, "Return Parameters", return_len);
  } else {
    // The return parameters stay unread, so if there are any, the caller prints its length error
    // after this line.
    disp::line("Error - Unknown HCI command: %u [0x%02x]", opcode, opcode);
  }
}
