// The HCI command decoder: header, one line per parameter by the opcode's
// row, the length check. Parameter layouts of Core v2.1 + EDR, Vol 2, Part E,
// 7.1 to 7.6 (the AMP commands of Core v3.0 + HS).
#include <span>

#include "decoders/disp_hci_fields.h"
#include "decoders/disp_hci_int.h"
#include "decoders/ksv_disp.h"
#include "decoders/rpc_disp.h"

namespace {

using hcidisp::Field;
using K = hcidisp::Kind;

// HCI command header: opcode (2), parameter length (1).
constexpr size_t kCmdHdrLen = 3;

// Entries in this and the following tables stand in wire order, so a missing or misplaced one
// shifts the fields after it. Here 3 + 1 + 1 = 5 parameter bytes; an Inquiry Length of 8 means 8 *
// 1.28 = 10.24 seconds.
constexpr Field kInquiry[] = {
    {K::kLap, "LAP"}, {K::kU8, "Inquiry Length (units 1.28 secs)"}, {K::kU8, "Number of Responses"}};
// The maximum period comes before the minimum on the wire, and the LAP follows both: 2 + 2 + 3 + 1
// + 1 = 9 bytes.
constexpr Field kPeriodicInquiry[] = {{K::kU16, "Max Period Length (units 1.28 secs)"},
                                      {K::kU16, "Min Period Length (units 1.28 secs)"},
                                      {K::kLap, "LAP"},
                                      {K::kU8, "Inquiry Length (units 1.28 secs)"},
                                      {K::kU8, "Number of Responses"}};
// The fourth field is one byte whose meaning changed between Bluetooth 1.1 and 1.2, so a single
// entry with both names keeps Clock Offset aligned: 6 + 2 + 1 + 1 + 2 + 1 = 13 bytes.
constexpr Field kCreateConnection[] = {{K::kAddr, "BD_ADDR of remote device"},
                                       {K::kPtype, "Packet Types Supported"},
                                       {K::kU8, "Page Scan Repetition Mode"},
                                       {K::kU8, "Page Scan Mode(BT1.1) / Reserved(BT1.2)"},
                                       {K::kU16, "Clock Offset"},
                                       {K::kU8, "Allow Role Switch"}};
constexpr Field kDisconnect[] = {{K::kHandle}, {K::kU8, "Reason"}};
// Shared by opcodes 0x0407 and 0x040F, so an edit here changes the output of both commands.
constexpr Field kHandlePtype[] = {{K::kHandle}, {K::kPtype, "Packet Type"}};
constexpr Field kRemoteDevice[] = {{K::kAddr, "BD_ADDR of remote device"}};
constexpr Field kAcceptConnection[] = {{K::kAddr, "BD_ADDR of remote device"},
                                       {K::kU8, "Role (0 = master, 1 = slave)"}};
constexpr Field kRejectConnection[] = {{K::kAddr, "BD_ADDR of remote device"}, {K::kU8, "Reason"}};
constexpr Field kLinkKeyReply[] = {{K::kAddr, "BD_ADDR of link key device"}, {K::kKey, "Link Key"}};
constexpr Field kLinkKeyNegReply[] = {{K::kAddr, "BD_ADDR of link key device"}};
// The PIN field takes 16 bytes on the wire whatever PIN Length says (6 + 1 + 16 = 23), so its
// entry has no index back to the length, unlike the link key in kPhysicalLink.
constexpr Field kPinReply[] = {
    {K::kAddr, "BD_ADDR of pin code device"}, {K::kU8, "PIN Length"}, {K::kPin, "PIN Code"}};
constexpr Field kPinNegReply[] = {{K::kAddr, "BD_ADDR of pin code device"}};
// Used by rows in the link control, link policy, baseband and status groups. A command that gains
// a parameter needs a table of its own rather than an extra entry here.
constexpr Field kHandleOnly[] = {{K::kHandle}};
constexpr Field kSetEncryption[] = {{K::kHandle}, {K::kU8, "Encryption Enable"}};
constexpr Field kMasterLinkKey[] = {{K::kU8, "Key Flag"}};
constexpr Field kRemoteName[] = {{K::kAddr, "BD_ADDR of remote"},
                                 {K::kU8, "Page Scan Repetition Mode"},
                                 {K::kU8, "Page Scan Mode(BT1.1) / Reserved(BT1.2)"},
                                 {K::kU16, "Clock Offset"}};
constexpr Field kRemote[] = {{K::kAddr, "BD_ADDR of remote"}};
constexpr Field kRemoteExtFeatures[] = {{K::kHandle}, {K::kU8, "Page Number"}};
// Totals 2 + 4 + 4 + 2 + 2 + 1 + 2 = 17 bytes. The first entry is the handle of an existing
// connection, which is the main difference from kAcceptSync.
constexpr Field kSetupSync[] = {{K::kHandle},
                                {K::kU32, "Transmit Bandwidth"},
                                {K::kU32, "Receive Bandwidth"},
                                {K::kU16, "Maximum Latency"},
                                {K::kU16, "Voice Settings"},
                                {K::kU8, "Retransmission Effort"},
                                {K::kEsco, "Packet Types"}};
// Begins with the 6-byte address of the requesting device where kSetupSync has a 2-byte handle, so
// the total is 21 bytes instead of 17. The field widths after that are the same in both tables.
constexpr Field kAcceptSync[] = {{K::kAddr, "BD_ADDR of remote"},
                                 {K::kU32, "Transmit Bandwidth"},
                                 {K::kU32, "Receive Bandwidth"},
                                 {K::kU16, "Maximum Latency"},
                                 {K::kU16, "Content Format"},
                                 {K::kU8, "Retransmission Effort"},
                                 {K::kEsco, "Packet Types"}};
constexpr Field kRemoteReason[] = {{K::kAddr, "BD_ADDR of remote"}, {K::kU8, "Reason"}};
constexpr Field kIoCapResponse[] = {{K::kAddr, "BD_ADDR of remote"},
                                    {K::kIoCap, "IO Capability"},
                                    {K::kU8, "OOB Data Present Flag"},
                                    {K::kMitm, "MITM Protection Flag"}};
constexpr Field kPasskeyReply[] = {{K::kAddr, "BD_ADDR of remote"}, {K::kSecret4, "Numeric Value"}};
constexpr Field kOobReply[] = {{K::kAddr, "BD_ADDR of remote"}, {K::kKey, "Hash C"}, {K::kKey, "Randomizer R"}};
// The trailing 1 is the zero-based position of Link Key Length in this table, which gives the size
// of the key. With a length of 32 the command has 3 + 32 = 35 bytes. Inserting an entry ahead of
// the length means changing that number too.
constexpr Field kPhysicalLink[] = {{K::kU8, "Physical Link Handle"},
                                   {K::kU8, "Link Key Length"},
                                   {K::kU8, "Link Key Type"},
                                   {K::kAmpKey, "Link Key", 1}};
constexpr Field kDiscPhysicalLink[] = {{K::kU8, "Physical Link Handle"}, {K::kU8, "Reason"}};
// Each flow specification is a 16-byte block handled by one kind, so the entries need no label
// here: 1 + 16 + 16 = 33 bytes.
constexpr Field kLogicalLink[] = {{K::kU8, "Physical Link Handle"}, {K::kFlowTx}, {K::kFlowRx}};
constexpr Field kDiscLogicalLink[] = {{K::kU16, "Logical Link Handle"}};
constexpr Field kLogicalLinkCancel[] = {{K::kU8, "Physical Link Handle"}, {K::kU8, "TX Flow Spec ID"}};
// The handle is a plain kU16 with its own label because it can name either a connection or a
// logical link; that makes it one byte wider than the physical link handle in kLogicalLink.
constexpr Field kFlowSpecModify[] = {{K::kU16, "Connection/Logical Link Handle"}, {K::kFlowTx}, {K::kFlowRx}};
constexpr Field kHoldMode[] = {{K::kHandle}, {K::kU16, "Max Interval"}, {K::kU16, "Min Interval"}};
// The maximum interval precedes the minimum, as in kHoldMode and kParkMode. Attempt and Timeout
// count 625 us slots, so an attempt of 4 is 2.5 ms.
constexpr Field kSniffMode[] = {{K::kHandle},
                                {K::kU16, "Max Interval"},
                                {K::kU16, "Min Interval"},
                                {K::kU16, "Attempt (in 625us slots)"},
                                {K::kU16, "Timeout (in 625us slots)"}};
constexpr Field kParkMode[] = {
    {K::kHandle}, {K::kU16, "Beacon Max Interval"}, {K::kU16, "Beacon Min Interval"}};
constexpr Field kQosSetup[] = {{K::kHandle},          {K::kU8, "Flags (reserved)"},   {K::kU8, "Service Type"},
                               {K::kU32, "Token Rate"}, {K::kU32, "Peak Bandwidth"}, {K::kU32, "Latency"},
                               {K::kU32, "Delay Variation"}};
constexpr Field kSwitchRole[] = {{K::kAddr, "BD_ADDR of remote"}, {K::kU8, "Role (0 = master, 1 = slave)"}};
constexpr Field kWritePolicy[] = {{K::kHandle}, {K::kPolicy, "Link Policy Settings"}};
constexpr Field kWriteDefaultPolicy[] = {{K::kPolicy, "Default Link Policy Settings"}};
// Close to kQosSetup but not interchangeable with it: Flow Direction adds a byte before Service
// Type, and the second 32-bit value is a bucket size. The total is 21 bytes against 20.
constexpr Field kFlowSpecification[] = {{K::kHandle},
                                        {K::kU8, "Flags (reserved)"},
                                        {K::kU8, "Flow Direction"},
                                        {K::kU8, "Service Type"},
                                        {K::kU32, "Token Rate"},
                                        {K::kU32, "Token Bucket Size"},
                                        {K::kU32, "Peak Bandwidth"},
                                        {K::kU32, "Access Latency"}};
constexpr Field kSniffSubrating[] = {{K::kHandle},
                                     {K::kU16, "Max Latency"},
                                     {K::kU16, "Min Remote Timeout"},
                                     {K::kU16, "Min Local Timeout"}};
constexpr Field kEventMask[] = {{K::kRev8, "Event Mask"}};
// The parameters of this command vary in number with the filter type in the first byte, down to
// that byte alone when filters are cleared. A fixed list of entries cannot express that, so one
// kind covers the whole command.
constexpr Field kEventFilter[] = {{K::kEvtFilter}};
constexpr Field kPinType[] = {{K::kU8, "Pin Type (0 = variable, 1 = fixed)"}};
constexpr Field kReadStoredKey[] = {{K::kAddr, "BD_ADDR of remote"}, {K::kU8, "Read All FLag (1 = all)"}};
// The repeat entry points at field 0, Num Keys, for its count and covers the 2 entries after it.
// With 2 keys the command is 1 + 2 * (6 + 16) = 45 bytes. The %d in the labels takes the number of
// the round, so labels inside a repeat need it.
constexpr Field kWriteStoredKey[] = {
    {K::kU8, "Num Keys"}, {K::kRepeat, nullptr, 0, 2}, {K::kAddr, "BD Addr [%d]"}, {K::kKey, "Link Key[%d]"}};
constexpr Field kDeleteStoredKey[] = {{K::kAddr, "BD_ADDR of remote"}, {K::kU8, "Delete All Flag (1 = all)"}};
constexpr Field kLocalName[] = {{K::kName, "Local Name"}};
// Serves both 0x0C16 and 0x0C18. A value of 0x2000 is 8192 * 0.625 ms = 5.12 seconds.
constexpr Field kTimeout[] = {{K::kU16, "Timeout (625us units)"}};
constexpr Field kScanEnable[] = {{K::kU8, "Scan Enable"}};
constexpr Field kPageScanActivity[] = {{K::kU16, "Page Scan Interval (625us units)"},
                                       {K::kU16, "Page Scan Window (625us units)"}};
constexpr Field kInquiryScanActivity[] = {{K::kU16, "Inquiry Scan Interval (625us units)"},
                                          {K::kU16, "Inquiry Scan Window (625us units)"}};
constexpr Field kEnabled[] = {{K::kU8, "Enabled (1 = enabled)"}};
constexpr Field kDeviceClass[] = {{K::kClass, "Device Class"}};
constexpr Field kVoiceSettings[] = {{K::kU16, "Voice Settings"}};
constexpr Field kFlushTimeout[] = {{K::kHandle}, {K::kU16, "Timeout (625us units)"}};
constexpr Field kNumber[] = {{K::kU8, "Number"}};
constexpr Field kActivity[] = {{K::kU8, "Activity"}};
constexpr Field kTxPowerLevel[] = {{K::kHandle}, {K::kU8, "Type (0 = current, 1 = max)"}};
constexpr Field kHostFlowControl[] = {{K::kU8, "Value (0 = off, 1 = ACL on, 2 = SCO on, 3 = Both on)"}};
// The SCO packet length is a single byte between 16-bit values, so the widths must not be evened
// out: 2 + 1 + 2 + 2 = 7 bytes.
constexpr Field kHostBufferSize[] = {{K::kU16, "Host ACL Pkt Len"},
                                     {K::kU8, "Host SCO Pkt Len"},
                                     {K::kU16, "Host Num ACL Pkts"},
                                     {K::kU16, "Host Num SCO Pkts"}};
// Handle and packet count alternate on the wire, one pair per handle, which is why the repeat
// spans 2 entries. Two handles give 1 + 2 * 4 = 9 bytes.
constexpr Field kHostNumCompleted[] = {{K::kU8, "Num Handles"},
                                       {K::kRepeat, nullptr, 0, 2},
                                       {K::kU16, "Connection Handle [%d]"},
                                       {K::kU16, "Num Completed Pkts [%d]"}};
constexpr Field kReadLinkSupervision[] = {{K::kU16, "Connection/Physical Link Handle"}};
constexpr Field kWriteLinkSupervision[] = {{K::kU16, "Connection/Physical Link Handle"},
                                           {K::kU16, "Timeout (625us units)"}};
// Here the repeat covers just the one LAP entry, so 2 access codes take 1 + 2 * 3 = 7 bytes.
// Adding a field to the repeated group means raising the last number of the repeat entry.
constexpr Field kWriteIacLap[] = {{K::kU8, "Num IAC"}, {K::kRepeat, nullptr, 0, 1}, {K::kLap, "LAP [%d]"}};
constexpr Field kPeriodMode[] = {{K::kU8, "Mode (P0, P1, P2)"}};
constexpr Field kPageScanMode[] = {{K::kU8, "Page Scan Mode"}};
constexpr Field kAfhClassification[] = {{K::kRev10, "AFH Host Channel Classification"}};
constexpr Field kInquiryScanType[] = {{K::kU8, "Inquiry Scan Type"}};
constexpr Field kInquiryMode[] = {{K::kU8, "Inquiry Mode"}};
constexpr Field kPageScanType[] = {{K::kU8, "Page Scan Type"}};
constexpr Field kAssessmentMode[] = {{K::kU8, "Channel Assessment Mode"}};
// The extended inquiry response data that follows is not shown.
constexpr Field kWriteEir[] = {{K::kU8, "FEC Required"}, {K::kNoLengthCheck}};
constexpr Field kSimplePairingMode[] = {{K::kU8, "Simple Pairing Mode"}};
// The power is a signed byte, hence kS8: 0xFC stands for -4 dBm, which kU8 would show as 252.
constexpr Field kInquiryTxPower[] = {{K::kS8, "Tx Power"}};
constexpr Field kEnhancedFlush[] = {{K::kHandle}, {K::kU8, "Packet Type"}};
constexpr Field kKeypress[] = {{K::kAddr, "BD_ADDR of remote"}, {K::kKeypress, "Notification Type"}};
constexpr Field kAcceptTimeout[] = {{K::kU16, "Accept Timeout"}};
constexpr Field kEventMask2[] = {{K::kRev8, "Event Mask Page 2"}};
constexpr Field kLocationData[] = {{K::kU8, "Location Domain Aware"},
                                   {K::kU16, "Location Domain CC"},
                                   {K::kU8, "Location Domain CC Suffix"},
                                   {K::kU8, "Location Options"}};
constexpr Field kFlowControlMode[] = {{K::kU8, "Flow Control Mode"}};
constexpr Field kPageNumber[] = {{K::kU8, "Page Number"}};
constexpr Field kReadClock[] = {{K::kHandle}, {K::kU8, "Which Clock"}};
constexpr Field kReadAmpAssoc[] = {
    {K::kU8, "Physical Link Handle"}, {K::kU16, "Length So Far"}, {K::kU16, "Max Remote Assoc Length"}};
// The fragment is as long as the remaining length says, at most 248 bytes.
constexpr Field kWriteAmpAssoc[] = {{K::kU8, "Physical Link Handle"},
                                    {K::kU16, "Length So Far"},
                                    {K::kU16, "AMP Assoc Remaining Length"},
                                    {K::kRowsOfValue, "Association Data Fragment", 2, 248}};
constexpr Field kNewMode[] = {{K::kU8, "New Mode"}};
constexpr Field kDebugMode[] = {{K::kU8, "Debug Mode"}};

// Ties an opcode to its parameter table. The span owns nothing; it views one of the constexpr
// arrays above, which live as long as the program.
struct CmdRow {
  uint16_t opcode;
  std::span<const Field> params;  // empty: the command has no parameters
};

// A command without parameters still needs a row with this span. Without the row it would be
// reported as unknown, whereas with it the name line stands alone and unexpected parameter bytes
// are caught by the length check.
constexpr std::span<const Field> kNoParams{};

// An opcode holds the command group in its upper 6 bits and the command in the lower 10, so 0x0406
// is group 1, command 6, and 0x0C03 is group 3, command 3. To support another command, add its
// field table and a row here; the lookup does not depend on the row order.
constexpr CmdRow kCmdRows[] = {
    // Link control
    {0x0401, kInquiry},
    {0x0402, kNoParams},
    {0x0403, kPeriodicInquiry},
    {0x0404, kNoParams},
    {0x0405, kCreateConnection},
    {0x0406, kDisconnect},
    {0x0407, kHandlePtype},
    {0x0408, kRemoteDevice},
    {0x0409, kAcceptConnection},
    {0x040A, kRejectConnection},
    {0x040B, kLinkKeyReply},
    {0x040C, kLinkKeyNegReply},
    {0x040D, kPinReply},
    {0x040E, kPinNegReply},
    {0x040F, kHandlePtype},
    {0x0411, kHandleOnly},
    {0x0413, kSetEncryption},
    {0x0415, kHandleOnly},
    {0x0417, kMasterLinkKey},
    {0x0419, kRemoteName},
    {0x041A, kRemote},
    {0x041B, kHandleOnly},
    {0x041C, kRemoteExtFeatures},
    {0x041D, kHandleOnly},
    {0x041F, kHandleOnly},
    {0x0420, kHandleOnly},
    {0x0428, kSetupSync},
    {0x0429, kAcceptSync},
    {0x042A, kRemoteReason},
    {0x042B, kIoCapResponse},
    {0x042C, kRemote},
    {0x042D, kRemote},
    {0x042E, kPasskeyReply},
    {0x042F, kRemote},
    {0x0430, kOobReply},
    {0x0433, kRemote},
    {0x0434, kRemoteReason},
    {0x0435, kPhysicalLink},
    {0x0436, kPhysicalLink},
    {0x0437, kDiscPhysicalLink},
    {0x0438, kLogicalLink},
    {0x0439, kLogicalLink},
    {0x043A, kDiscLogicalLink},
    {0x043B, kLogicalLinkCancel},
    {0x043C, kFlowSpecModify},
    // Link policy
    {0x0801, kHoldMode},
    {0x0803, kSniffMode},
    {0x0804, kHandleOnly},
    {0x0805, kParkMode},
    {0x0806, kHandleOnly},
    {0x0807, kQosSetup},
    {0x0809, kHandleOnly},
    {0x080B, kSwitchRole},
    {0x080C, kHandleOnly},
    {0x080D, kWritePolicy},
    {0x080E, kNoParams},
    {0x080F, kWriteDefaultPolicy},
    {0x0810, kFlowSpecification},
    {0x0811, kSniffSubrating},
    // Controller and baseband
    {0x0C01, kEventMask},
    {0x0C03, kNoParams},
    {0x0C05, kEventFilter},
    {0x0C08, kHandleOnly},
    {0x0C09, kNoParams},
    {0x0C0A, kPinType},
    {0x0C0B, kNoParams},
    {0x0C0D, kReadStoredKey},
    {0x0C11, kWriteStoredKey},
    {0x0C12, kDeleteStoredKey},
    {0x0C13, kLocalName},
    {0x0C14, kNoParams},
    {0x0C15, kNoParams},
    {0x0C16, kTimeout},
    {0x0C17, kNoParams},
    {0x0C18, kTimeout},
    {0x0C19, kNoParams},
    {0x0C1A, kScanEnable},
    {0x0C1B, kNoParams},
    {0x0C1C, kPageScanActivity},
    {0x0C1D, kNoParams},
    {0x0C1E, kInquiryScanActivity},
    {0x0C1F, kNoParams},
    {0x0C20, kEnabled},
    {0x0C21, kNoParams},
    {0x0C22, kEnabled},
    {0x0C23, kNoParams},
    {0x0C24, kDeviceClass},
    {0x0C25, kNoParams},
    {0x0C26, kVoiceSettings},
    {0x0C27, kHandleOnly},
    {0x0C28, kFlushTimeout},
    {0x0C29, kNoParams},
    {0x0C2A, kNumber},
    {0x0C2B, kNoParams},
    {0x0C2C, kActivity},
    {0x0C2D, kTxPowerLevel},
    {0x0C2E, kNoParams},
    {0x0C2F, kEnabled},
    {0x0C31, kHostFlowControl},
    {0x0C33, kHostBufferSize},
    {0x0C35, kHostNumCompleted},
    {0x0C36, kReadLinkSupervision},
    {0x0C37, kWriteLinkSupervision},
    {0x0C38, kNoParams},
    {0x0C39, kNoParams},
    {0x0C3A, kWriteIacLap},
    {0x0C3B, kNoParams},
    {0x0C3C, kPeriodMode},
    {0x0C3D, kNoParams},
    {0x0C3E, kPageScanMode},
    {0x0C3F, kAfhClassification},
    {0x0C42, kNoParams},
    {0x0C43, kInquiryScanType},
    {0x0C44, kNoParams},
    {0x0C45, kInquiryMode},
    {0x0C46, kNoParams},
    {0x0C47, kPageScanType},
    {0x0C48, kNoParams},
    {0x0C49, kAssessmentMode},
    {0x0C51, kNoParams},
    {0x0C52, kWriteEir},
    {0x0C53, kHandleOnly},
    {0x0C55, kNoParams},
    {0x0C56, kSimplePairingMode},
    {0x0C57, kNoParams},
    {0x0C58, kNoParams},
    {0x0C59, kInquiryTxPower},
    {0x0C5F, kEnhancedFlush},
    {0x0C60, kKeypress},
    {0x0C61, kNoParams},
    {0x0C62, kAcceptTimeout},
    {0x0C63, kEventMask2},
    {0x0C64, kNoParams},
    {0x0C65, kLocationData},
    {0x0C66, kNoParams},
    {0x0C67, kFlowControlMode},
    // Informational
    {0x1001, kNoParams},
    {0x1002, kNoParams},
    {0x1003, kNoParams},
    {0x1004, kPageNumber},
    {0x1005, kNoParams},
    {0x1007, kNoParams},
    {0x1009, kNoParams},
    {0x100A, kNoParams},
    // Status
    {0x1401, kHandleOnly},
    {0x1402, kHandleOnly},
    {0x1403, kHandleOnly},
    {0x1405, kHandleOnly},
    {0x1406, kHandleOnly},
    {0x1407, kReadClock},
    {0x1409, kNoParams},
    {0x140A, kReadAmpAssoc},
    {0x140B, kWriteAmpAssoc},
    // Testing
    {0x1801, kNoParams},
    {0x1802, kNewMode},
    {0x1803, kNoParams},
    {0x1804, kDebugMode},
};

// Scans the rows from the top, so the first of two rows with the same opcode would win. Returns
// null when the opcode has no row, which the decoder uses to go on to the vendor and unknown
// cases.
const CmdRow* find_cmd(uint16_t opcode) {
  for (const CmdRow& row : kCmdRows)
    if (row.opcode == opcode) return &row;
  return nullptr;
}

}  // namespace

// Entry point for a traced command buffer: it checks the trace flag, takes the log lock and frames
// the output, and leaves the parsing to hcidisp_decode_command.
void RPC_DispHciCmd(BT_HDR* p_buf) {
  // Both tests come before the lock is taken, so this early return has nothing to release.
  if ((ScrProtocolTraceFlag & DISP_TRACE_HCI) == 0 || p_buf == nullptr) return;
  // Held across both brackets and the decoding, so that the lines of one command stay together in
  // the log.
  BTDISP_LOCK_LOG();
  disp::bracket();
  // The low byte of the event field is passed on as the controller number shown in the Ctrl(%d)
  // part of the name line; the upper bits are dropped.
  hcidisp_decode_command(bt_hdr_payload(p_buf), p_buf->len, static_cast<uint8_t>(p_buf->event & 0xFF));
  disp::bracket();
  BTDISP_UNLOCK_LOG();
}

// Decodes one command from its first header byte, with avail the number of bytes present. It
// neither tests the trace flag nor takes the log lock; RPC_DispHciCmd does both before calling.
// For example, 06 04 03 0B 00 13 has opcode 0x0406 and length 3, so kDisconnect shows handle
// 0x000B and reason 0x13.
void hcidisp_decode_command(const uint8_t* p, size_t avail, uint8_t ctrl) {
  DispCursor hdr(p, avail);
  uint16_t opcode = 0;
  uint8_t param_len = 0;
  hdr.le16(opcode);
  // Without a parameter length there is nothing to check the fields against, so a header cut short
  // yields only the length error and no name line.
  if (!hdr.u8(param_len)) {
    disp::line("%s", kHciCmdLengthError);
    return;
  }
  disp::line("SENT Command to HCI. Name: %s  (Hex Code: 0x%04x  Param Len: %d) Ctrl(%d)", HCIGetCmdDescr(opcode),
             opcode, param_len, ctrl);
  // The heading depends on the declared length, not on the table, so it also appears above vendor
  // and unknown commands that carry parameters.
  if (param_len != 0) disp::line("Parameters");

  // Starts a second cursor at the first parameter. It gets both the bytes really present and the
  // length the header declares, since these differ in a truncated packet: with avail 6 and a
  // declared 13, only 3 bytes can be read.
  DispCursor c(p + kCmdHdrLen, avail - kCmdHdrLen, param_len);
  bool check = true;
  if (const CmdRow* row = find_cmd(opcode)) {
    // The result says whether the final length check applies. Some layouts opt out, such as
    // kWriteEir, whose remaining data is left unshown on purpose and would otherwise count as a
    // mismatch.
    check = hcidisp::run_fields(c, row->params);
  } else if (hci_is_vendor_opcode(opcode)) {
    // Reached only when the table has no row for the opcode, so a row added for a vendor command
    // takes precedence over this raw dump.
    HCIDispArray1(c, "Vendor Specific Params", param_len);
  } else {
    disp::line("Error - Unknown HCI command: %u [0x%02x] Length: %d", opcode, opcode, param_len);
    // None of the parameters were consumed, so the length check would add a second, misleading
    // error after this one.
    check = false;
  }
  // Catches a declared length that disagrees with the layout. A 0x0402 command declaring 1 byte,
  // for instance, has an empty table, so that byte is left over and the error is printed after the
  // name line.
  if (check && !c.at_declared_end()) disp::line("%s", kHciCmdLengthError);
}
