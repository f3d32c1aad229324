// The HCI event decoder: header, one line per parameter by the event's row,
// the length check; Command Complete bodies go to HCIDispCmdCompl. Event
// layouts of Core v2.1 + EDR, Vol 2, Part E, 7.7 (the AMP events of Core
// v3.0 + HS).
#include <span>

#include "decoders/disp_hci_fields.h"
#include "decoders/disp_hci_int.h"
#include "decoders/disp_hci_names.h"
#include "decoders/ksv_disp.h"
#include "decoders/rpc_disp.h"

namespace {

using hcidisp::Field;
using K = hcidisp::Kind;

// Event header: code (1), parameter length (1).
constexpr size_t kEvtHdrLen = 2;
// The layout of this event depends on the opcode inside it, so one fixed row cannot describe it.
constexpr uint8_t kEvtCommandComplete = 0x0E;
constexpr uint8_t kEvtConnectionComplete = 0x03;
constexpr uint8_t kEvtDisconnectionComplete = 0x05;
constexpr uint8_t kEvtVendorSpecific = 0xFF;
constexpr uint8_t kEvtControllerText = 0xEF;

constexpr Field kStatusOnly[] = {{K::kStatus}};
// The group that kRepeat announces is the six entries after it, run as often as the count at
// position 0 says. A response takes 6 + 1 + 1 + 1 + 3 + 2 = 14 bytes, so two responses need 29
// parameter bytes. The number of entries must be kept in step when the group is edited.
constexpr Field kInquiryResult[] = {{K::kU8, "Num Responses"},
                                    {K::kRepeat, nullptr, 0, 6},
                                    {K::kAddr, "Responder [%d] BD Addr"},
                                    {K::kU8, "Responder [%d] Page Scan Rep. Mode"},
                                    {K::kU8, "Responder [%d] Page Scan Period Mode"},
                                    {K::kU8, "Page Scan Mode(BT1.1) / Reserved(BT1.2)"},
                                    {K::kClass, "Responder [%d] Class of Device"},
                                    {K::kU16, "Responder [%d] Clock Offset"}};
constexpr Field kConnectionComplete[] = {{K::kStatus},
                                         {K::kHandle},
                                         {K::kAddr, "BD_ADDR of remote"},
                                         {K::kU8, "Link Type"},
                                         {K::kU8, "Encryption Mode"}};
constexpr Field kConnectionRequest[] = {
    {K::kAddr, "BD_ADDR of remote"}, {K::kClass, "Class of Device of remote"}, {K::kU8, "Link Type"}};
// The reason is shown twice, as a number and then by name. The 2 is the position of the Reason
// field, whose value the name is taken from; the name has no bytes of its own in the event, which
// stays at 4.
constexpr Field kDisconnectionComplete[] = {
    {K::kStatus}, {K::kHandle}, {K::kU8, "Reason"}, {K::kReasonName, nullptr, 2}};
constexpr Field kStatusHandle[] = {{K::kStatus}, {K::kHandle}};
constexpr Field kRemoteNameComplete[] = {
    {K::kStatus}, {K::kAddr, "BD_ADDR of remote"}, {K::kName, "Remote Name"}};
constexpr Field kEncryptionChange[] = {{K::kStatus}, {K::kHandle}, {K::kU8, "Encryption Enable"}};
constexpr Field kMasterLinkKeyComplete[] = {{K::kStatus}, {K::kHandle}, {K::kU8, "Key Flag"}};
constexpr Field kRemoteFeatures[] = {{K::kStatus}, {K::kHandle}, {K::kLmpFeatures, "LMP Features"}};
constexpr Field kRemoteVersion[] = {{K::kStatus},
                                    {K::kHandle},
                                    {K::kU8, "LMP Version"},
                                    {K::kMfr, "Manufacturer Name"},
                                    {K::kU16, "LMP Subversion"}};
constexpr Field kQosSetupComplete[] = {{K::kStatus},          {K::kHandle},          {K::kU8, "Flags (reserved)"},
                                       {K::kU8, "Service Type"}, {K::kU32, "Token Rate"}, {K::kU32, "Peak Bandwidth"},
                                       {K::kU32, "Latency"},     {K::kU32, "Delay Variation"}};
// The status comes first here, ahead of the credit and the opcode. In Command Complete the credit
// and the opcode lead and the status follows, so the two layouts cannot share code for their first
// bytes.
constexpr Field kCommandStatus[] = {{K::kStatus}, {K::kU8, "Num HCI Cmd Packets"}, {K::kCmdCode}};
constexpr Field kHardwareError[] = {{K::kU8, "Hardware Error Code"}};
constexpr Field kHandleOnly[] = {{K::kHandle}};
constexpr Field kRoleChange[] = {
    {K::kStatus}, {K::kAddr, "BD_ADDR of remote"}, {K::kU8, "New Role (0 = master, 1 = slave)"}};
// A pair is a two-byte handle and a two-byte count, which makes 1 + 4 * n bytes: 9 for two
// handles.
constexpr Field kNumCompleted[] = {{K::kU8, "Num Handles"},
                                   {K::kRepeat, nullptr, 0, 2},
                                   {K::kU16, "Handle [%d]"},
                                   {K::kU16, "Num Completed Pkts [%d]"}};
constexpr Field kModeChange[] = {
    {K::kStatus}, {K::kHandle}, {K::kMode, "Current Mode"}, {K::kU16, "Interval (625us units)"}};
// An entry is an address of 6 bytes and a key of 16, so the event takes 1 + 22 * n bytes and two
// keys need 45.
constexpr Field kReturnLinkKeys[] = {
    {K::kU8, "Num Keys"}, {K::kRepeat, nullptr, 0, 2}, {K::kAddr, "BD Address [%d]"}, {K::kKey, "Link Key [%d]"}};
constexpr Field kRemoteOnly[] = {{K::kAddr, "BD_ADDR of remote"}};
constexpr Field kLinkKeyNotification[] = {
    {K::kAddr, "BD_ADDR of remote"}, {K::kKey, "Link Key"}, {K::kLinkKeyType, "Key Type"}};
// This event carries back a whole command packet, whose length depends on the command. The row
// decodes none of it and holds just the marker that exempts the event from the length check.
constexpr Field kLoopback[] = {{K::kNoLengthCheck}};
constexpr Field kBufferOverflow[] = {{K::kU8, "Link Type"}};
constexpr Field kMaxSlots[] = {{K::kHandle}, {K::kU8, "LMP Max Slots"}};
constexpr Field kClockOffset[] = {{K::kStatus}, {K::kHandle}, {K::kU16, "Clock Offset"}};
constexpr Field kPacketTypeChanged[] = {{K::kStatus}, {K::kHandle}, {K::kPtype, "Packet Type"}};
constexpr Field kPageScanModeChange[] = {{K::kAddr, "BD_ADDR of remote"}, {K::kU8, "Page Scan Mode"}};
constexpr Field kPageScanRepChange[] = {{K::kAddr, "BD_ADDR of remote"}, {K::kU8, "Page Scan Repetition Mode"}};
constexpr Field kFlowSpecComplete[] = {{K::kStatus},
                                       {K::kHandle},
                                       {K::kU8, "Flags (reserved)"},
                                       {K::kU8, "Flow Direction"},
                                       {K::kU8, "Service Type"},
                                       {K::kU32, "Token Rate"},
                                       {K::kU32, "Token Bucket Size"},
                                       {K::kU32, "Peak Bandwidth"},
                                       {K::kU32, "Access Latency"}};
// A response is 14 bytes long as in kInquiryResult, but the third mode byte is gone and a signed
// RSSI closes the group. The length check could not tell the two layouts apart, so the right row
// for the code matters.
constexpr Field kInquiryResultRssi[] = {{K::kU8, "Num Responses"},
                                        {K::kRepeat, nullptr, 0, 6},
                                        {K::kAddr, "Responder [%d] BD Addr"},
                                        {K::kU8, "Responder [%d] Page Scan Rep. Mode"},
                                        {K::kU8, "Responder [%d] Page Scan Period Mode"},
                                        {K::kClass, "Responder [%d] Class of Device"},
                                        {K::kU16, "Responder [%d] Clock Offset"},
                                        {K::kS8, "Responder [%d] RSSI"}};
// The page number stands at position 2 because a handle comes before it; in the local version of
// this row, without a handle, it is at 1.
constexpr Field kRemoteExtFeatures[] = {{K::kStatus},
                                        {K::kHandle},
                                        {K::kU8, "Page Number"},
                                        {K::kU8, "Maximum Page Number"},
                                        {K::kExtLmpFeatures, "Extended LMP Features", 2}};
// The fields add up to 17 bytes: 1 + 2 + 6 + 1 + 1 + 1 + 2 + 2 + 1.
constexpr Field kSyncComplete[] = {{K::kStatus},
                                   {K::kHandle},
                                   {K::kAddr, "BD_ADDR of remote"},
                                   {K::kU8, "Link Type (0=SCO, 2=eSCO)"},
                                   {K::kU8, "Transmission Interval"},
                                   {K::kU8, "Retransmission Window"},
                                   {K::kU16, "RX Packet Length"},
                                   {K::kU16, "TX Packet Length"},
                                   {K::kU8, "Air Mode"}};
// Address, link type and air mode are absent from this event, which leaves 9 bytes, so
// kSyncComplete cannot be used for it.
constexpr Field kSyncChanged[] = {{K::kStatus},
                                  {K::kHandle},
                                  {K::kU8, "Transmission Interval"},
                                  {K::kU8, "Retransmission Window"},
                                  {K::kU16, "RX Packet Length"},
                                  {K::kU16, "TX Packet Length"}};
constexpr Field kSniffSubrating[] = {{K::kStatus},
                                     {K::kHandle},
                                     {K::kU16, "Max Transmit Latency"},
                                     {K::kU16, "Max Receive Latency"},
                                     {K::kU16, "Min Remote Timeout"},
                                     {K::kU16, "Min Local Timeout"}};
// The extended inquiry response data that follows is not shown.
constexpr Field kExtInquiryResult[] = {{K::kU8, "Num Responses"},
                                       {K::kAddr, "Responder BD Addr"},
                                       {K::kU8, "Responder Page Scan Rep. Mode"},
                                       {K::kU8, "Responder Reserved"},
                                       {K::kClass, "Responder Class of Device"},
                                       {K::kU16, "Responder Clock Offset"},
                                       {K::kS8, "Responder RSSI"},
                                       {K::kNoLengthCheck}};
constexpr Field kIoCapResponse[] = {{K::kAddr, "BD_ADDR of remote"},
                                    {K::kIoCap, "IO Capability"},
                                    {K::kU8, "OOB Data Present Flag"},
                                    {K::kMitm, "MITM Protection Flag"}};
constexpr Field kUserConfirmation[] = {{K::kAddr, "BD_ADDR of remote"}, {K::kSecret4, "Numeric Value"}};
constexpr Field kStatusRemote[] = {{K::kStatus}, {K::kAddr, "BD_ADDR of remote"}};
constexpr Field kSupervisionChanged[] = {{K::kHandle}, {K::kU16, "Link Supervision Timeout"}};
constexpr Field kPasskeyNotification[] = {{K::kAddr, "BD_ADDR of remote"}, {K::kSecret4, "Passkey"}};
constexpr Field kKeypress[] = {{K::kAddr, "BD_ADDR of remote"}, {K::kKeypress, "Notification Type"}};
// The event carries no page number, so this kind is given no position of one, unlike
// kExtLmpFeatures.
constexpr Field kHostFeatures[] = {{K::kAddr, "BD_ADDR of remote"},
                                   {K::kExtLmpFeatures1, "Extended LMP Features"}};
// Physical link handles have one byte, not the two of a connection handle, which is why kHandle
// does not fit here.
constexpr Field kPhysicalLinkComplete[] = {{K::kStatus}, {K::kU8, "Physical Link Handle"}};
constexpr Field kPhysicalLinkOnly[] = {{K::kU8, "Physical Link Handle"}};
constexpr Field kDiscPhysicalLink[] = {
    {K::kStatus}, {K::kU8, "Physical Link Handle"}, {K::kU8, "Link Loss Reason"}};
constexpr Field kEarlyWarning[] = {{K::kU8, "Physical Link Handle"}, {K::kEarlyLoss, "Reason"}};
constexpr Field kLogicalLinkComplete[] = {{K::kStatus},
                                          {K::kU16, "Logical Link Handle"},
                                          {K::kU8, "Physical Link Handle"},
                                          {K::kU8, "Tx Flow Spec ID"}};
constexpr Field kDiscLogicalLink[] = {{K::kStatus}, {K::kU16, "Logical Link Handle"}, {K::kU8, "Reason"}};
constexpr Field kFlowSpecModify[] = {{K::kStatus}, {K::kU16, "Handle"}};
// The block total comes ahead of the count, so the count is at position 1 and not 0. With three
// two-byte values for a handle the event takes 3 + 6 * n bytes, 15 for two handles.
constexpr Field kNumDataBlocks[] = {{K::kU16, "Total Num Data Blocks"},
                                    {K::kU8, "Num Handles"},
                                    {K::kRepeat, nullptr, 1, 3},
                                    {K::kU16, "Handle [%d]"},
                                    {K::kU16, "Num Completed Pkts [%d]"},
                                    {K::kU16, "Num Completed Blocks [%d]"}};
constexpr Field kShortRange[] = {
    {K::kStatus}, {K::kU8, "Physical Link Handle"}, {K::kU8, "Short Range State"}};
constexpr Field kAmpStatusChange[] = {{K::kStatus}, {K::kAmpStatus}};

// As in the Command Complete table, the span refers to a constant array with static storage and
// owns nothing.
struct EvtRow {
  uint8_t code;
  std::span<const Field> params;
};

// Codes without a row (0x00, the reserved codes, 0x3E) have no parameters
// to decode; Command Complete (0x0E) has its own decoder.
constexpr EvtRow kEvtRows[] = {
    {0x01, kStatusOnly},
    {0x02, kInquiryResult},
    {0x03, kConnectionComplete},
    {0x04, kConnectionRequest},
    {0x05, kDisconnectionComplete},
    {0x06, kStatusHandle},
    {0x07, kRemoteNameComplete},
    {0x08, kEncryptionChange},
    {0x09, kStatusHandle},
    {0x0A, kMasterLinkKeyComplete},
    {0x0B, kRemoteFeatures},
    {0x0C, kRemoteVersion},
    {0x0D, kQosSetupComplete},
    {0x0F, kCommandStatus},
    {0x10, kHardwareError},
    {0x11, kHandleOnly},
    {0x12, kRoleChange},
    {0x13, kNumCompleted},
    {0x14, kModeChange},
    {0x15, kReturnLinkKeys},
    {0x16, kRemoteOnly},
    {0x17, kRemoteOnly},
    {0x18, kLinkKeyNotification},
    {0x19, kLoopback},
    {0x1A, kBufferOverflow},
    {0x1B, kMaxSlots},
    {0x1C, kClockOffset},
    {0x1D, kPacketTypeChanged},
    {0x1E, kHandleOnly},
    {0x1F, kPageScanModeChange},
    {0x20, kPageScanRepChange},
    {0x21, kFlowSpecComplete},
    {0x22, kInquiryResultRssi},
    {0x23, kRemoteExtFeatures},
    {0x2C, kSyncComplete},
    {0x2D, kSyncChanged},
    {0x2E, kSniffSubrating},
    {0x2F, kExtInquiryResult},
    {0x30, kStatusHandle},
    {0x31, kRemoteOnly},
    {0x32, kIoCapResponse},
    {0x33, kUserConfirmation},
    {0x34, kRemoteOnly},
    {0x35, kRemoteOnly},
    {0x36, kStatusRemote},
    {0x38, kSupervisionChanged},
    {0x39, kHandleOnly},
    {0x3B, kPasskeyNotification},
    {0x3C, kKeypress},
    {0x3D, kHostFeatures},
    {0x40, kPhysicalLinkComplete},
    {0x41, kPhysicalLinkOnly},
    {0x42, kDiscPhysicalLink},
    {0x43, kEarlyWarning},
    {0x44, kPhysicalLinkOnly},
    {0x45, kLogicalLinkComplete},
    {0x46, kDiscLogicalLink},
    {0x47, kFlowSpecModify},
    {0x48, kNumDataBlocks},
    {0x4C, kShortRange},
    {0x4D, kAmpStatusChange},
};

// A code without a row gives an empty span, the same as a row without fields would, so the caller
// cannot tell the two apart. It then shows the header alone, and any parameters are reported by
// the length check.
std::span<const Field> evt_params(uint8_t code) {
  for (const EvtRow& row : kEvtRows)
    if (row.code == code) return row.params;
  return {};
}

// HCIDispEvtCode: the header line and "Parameters".
void evt_header(const char* name, uint8_t code, uint8_t param_len, uint8_t ctrl) {
  disp::line("RCVD Event from HCI. Name: %s  (Hex Code: 0x%02x  Param Len: %d) Ctrl(%d)", name, code, param_len,
             ctrl);
  // The heading is left out for an event without parameters, so that it does not stand above
  // nothing.
  if (param_len != 0) disp::line("Parameters");
}

}  // namespace

void thru_acl_change(BOOLEAN) {}

void RPC_DispHciEvt(BT_HDR* p_buf) {
  // Both tests come before the lock is taken, so this return has nothing to release.
  if ((ScrProtocolTraceFlag & DISP_TRACE_HCI) == 0 || p_buf == nullptr) return;
  BTDISP_LOCK_LOG();
  disp::bracket();
  // The decoder has several early returns. Keeping it in a function of its own means that each of
  // them still comes back here to the closing bracket and the unlock. The control number is the
  // low byte of the buffer's event field: 0x1002 gives 2.
  hcidisp_decode_event(bt_hdr_payload(p_buf), p_buf->len, static_cast<uint8_t>(p_buf->event & 0xFF));
  disp::bracket();
  BTDISP_UNLOCK_LOG();
}

// The lock and the brackets are left to the caller. The order of the tests matters: named codes
// first, then the two special codes, and what remains is unknown.
void hcidisp_decode_event(const uint8_t* p, size_t avail, uint8_t ctrl) {
  DispCursor hdr(p, avail);
  uint8_t code = 0;
  uint8_t param_len = 0;
  hdr.u8(code);
  // A frame of 0 or 1 bytes ends here, so the unchecked read of the code above needs no test of
  // its own. The return also keeps avail - kEvtHdrLen below from wrapping.
  if (!hdr.u8(param_len)) {
    disp::line("%s", kHciEvtLengthError);
    return;
  }
  // The bytes present and the declared length go in separately, since they can differ: a 5-byte
  // frame that declares 10 parameter bytes has 3 present. The reads need the first number and the
  // length check the second.
  DispCursor c(p + kEvtHdrLen, avail - kEvtHdrLen, param_len);

  // A row in kEvtRows is reached only if its code is not above kLastNamedEvent, so a new event
  // beyond that limit needs the limit and its name extended too.
  if (code <= hcidisp::kLastNamedEvent) {
    evt_header(hcidisp::event_name(code), code, param_len, ctrl);
    // Stays true for Command Complete, whose decoder returns nothing. For other events run_fields
    // decides, which is how kNoLengthCheck in a row takes effect.
    bool check = true;
    if (code == kEvtCommandComplete) {
      HCIDispCmdCompl(c, param_len);
    } else {
      if (code == kEvtConnectionComplete) thru_acl_change(TRUE);
      if (code == kEvtDisconnectionComplete) thru_acl_change(FALSE);
      check = hcidisp::run_fields(c, evt_params(code));
    }
    // Catches parameters left over as well as a row that wants more than was declared. A
    // Connection Complete must declare 11 bytes; with 12, the fields are printed and this line
    // follows them.
    if (check && !c.at_declared_end()) disp::line("%s", kHciEvtLengthError);
    return;
  }
  if (code == kEvtVendorSpecific) {
    evt_header("HCI_Vendor_Specific", code, param_len, ctrl);
    // The format is up to the vendor, so the bytes are shown as they are and there is no layout to
    // check the length against.
    HCIDispArray1(c, "Parameters", param_len);
    return;
  }
  if (code == kEvtControllerText) {
    // The controller's text: from the second parameter byte to its zero byte
    // or the end of the parameters.
    c.skip(1);
    size_t got = 0;
    // The count got is what the frame really holds, so the search for the zero byte cannot run
    // past a truncated frame. For the parameters 01 48 69 00 the first byte is skipped, n stops at
    // 2 and the text is "Hi".
    const uint8_t* t = c.take_upto(c.left(), got);
    size_t n = 0;
    while (t != nullptr && n < got && t[n] != 0) ++n;
    // The length byte allows 255 parameters at most and one is skipped, so up to 254 characters
    // and a terminator fit.
    char text[256];
    hcidisp_safe_text(text, sizeof text, t, n);
    // The text goes through "%s" and is never itself the format, so a percent sign from the
    // controller is printed as it is. No header line is shown for this event.
    disp::line("%s", text);
    return;
  }
  // Reached by codes above the named range other than 0xFF and 0xEF. A code within the range but
  // without a row does not come here; it gets a normal header.
  disp::line("Error - Unknown HCI event: %u [0x%02x] Length: %d", code, code, param_len);
}
