// HCI event dispatch: one row per event code with what it reaches, in the
// order the layers must see it; events shorter than their fixed fields are
// dropped; malformed framing never reaches the application task.
#include <string>
#include <vector>

#include "stack/btm/btm_int.h"
#include "stack/btu/btu.h"
#include "tests/unit/btu/btu_fixture.h"

namespace btu_test {
namespace {

// One row feeds two tests. The dispatch test sends evt as it stands, and the short-event test
// sends it with its last byte cut off. A row of fixed length must therefore carry exactly the
// bytes its event needs: with one byte to spare, the cut event would still be whole and would
// reach its handler.
struct EventCase {
  const char* name;
  // The second byte must equal the number of bytes after it. If it claims more, the event is
  // rejected as badly framed before its code is looked at.
  Bytes evt;  // event code, parameter length, parameters
  // Exact lines of the call record, in order. An empty list means that no handler is called, yet
  // the event still goes on to the application task.
  std::vector<std::string> routed;
};

// Address 11:22:33:44:55:66 as HCI carries it.
#define ADDR 0x66, 0x55, 0x44, 0x33, 0x22, 0x11

// Multi-byte fields are little-endian, so the expected lines show them swapped. In the ACL
// connection row the handle bytes 0x01, 0x30 read as 0x3001, and the low 12 bits leave 0x0001. In
// the mode change row 0x20, 0x03 reads as 0x0320, which is recorded as 800. The two connection
// complete rows differ in the link type after the address: 1 goes to security and L2CAP, 0 to SCO.
const std::vector<EventCase>& Cases() {
  static const std::vector<EventCase> cases = {
      {"inquiry complete", {0x01, 0x01, 0x00}, {"btm_process_inq_complete 0x00"}},
      {"inquiry result",
       {0x02, 0x0F, 0x01, ADDR, 0x01, 0x00, 0x00, 0x0C, 0x02, 0x5A, 0x34, 0x12},
       {"btm_process_inq_results 0 01665544332211010000" "0c025a3412"}},
      // ACL: security first, then L2CAP; the handle is masked to 12 bits.
      {"connection complete acl",
       {0x03, 0x0B, 0x00, 0x01, 0x30, ADDR, 0x01, 0x00},
       {"btm_sec_connected 112233445566 0x0001 0x00 0", "l2c_link_hci_conn_comp 0x00 0x0001 112233445566"}},
      {"connection complete sco",
       {0x03, 0x0B, 0x00, 0x05, 0x00, ADDR, 0x00, 0x00},
       {"btm_sco_connected 0x00 112233445566 0x0005 {0 0 112233445566 0 0 0 0}"}},
      {"connection request acl",
       {0x04, 0x0A, ADDR, 0x0C, 0x02, 0x5A, 0x01},
       {"btm_sec_conn_req 112233445566 5a020c"}},
      {"connection request esco",
       {0x04, 0x0A, ADDR, 0x0C, 0x02, 0x5A, 0x02},
       {"btm_sco_conn_req 112233445566 5a020c 2"}},
      // L2CAP first; SCO only when L2CAP did not know the handle; security always.
      {"disconnection complete",
       {0x05, 0x04, 0x00, 0x01, 0x20, 0x13},
       {"l2c_link_hci_disc_comp 0x0001 0x13", "btm_sco_removed 0x0001 0x13", "btm_sec_disconnected 0x0001 0x13"}},
      {"authentication complete", {0x06, 0x03, 0x05, 0x01, 0x00}, {"btm_sec_auth_complete 0x0001 0x05"}},
      {"remote name",
       {0x07, 0x0B, 0x00, ADDR, 'P', 'h', 'o', 'n'},
       {"btm_process_remote_name 112233445566 Phon 4 0x00",
        "btm_sec_rmt_name_request_complete 112233445566 name 0x00"}},
      {"encryption change",
       {0x08, 0x04, 0x00, 0x01, 0x00, 0x01},
       {"btm_acl_encrypt_change 0x0001 0x00 1", "btm_sec_encrypt_change 0x0001 0x00 1"}},
      {"change link key", {0x09, 0x03, 0x00, 0x01, 0x00}, {"btm_acl_link_key_change 0x0001 0x00"}},
      {"master link key", {0x0A, 0x04, 0x00, 0x01, 0x00, 0x01}, {"btm_sec_mkey_comp_event 0x0001 0x00 1"}},
      {"remote features",
       {0x0B, 0x0B, 0x00, 0x01, 0x00, 0xFF, 0xFE, 0x8D, 0xFE, 0x9B, 0xFF, 0x59, 0x83},
       {"btm_read_remote_features_complete 000100fffe8dfe9bff5983"}},
      {"remote version",
       {0x0C, 0x08, 0x00, 0x01, 0x00, 0x04, 0xFF, 0xFF, 0x01, 0x02},
       {"btm_read_remote_version_complete 00010004ffff0102"}},
      {"qos setup complete",
       {0x0D, 0x15, 0x00, 0x01, 0x00, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00,
        0x00, 0x40, 0x00, 0x00, 0x00},
       {"btm_qos_setup_complete 0x00 0x0001 0 1 16 32 48 64"}},
      {"hardware error while down", {0x10, 0x01, 0x00}, {"btm_report_device_status 1"}},
      // L2CAP first, then the ACL manager.
      {"role change",
       {0x12, 0x08, 0x00, ADDR, 0x01},
       {"l2c_link_role_changed 112233445566 0x01 0x00", "btm_acl_role_changed 0x00 112233445566 0x01"}},
      {"number of completed packets",
       {0x13, 0x05, 0x01, 0x01, 0x00, 0x02, 0x00},
       {"l2c_link_process_num_completed_pkts 0101000200"}},
      {"mode change",
       {0x14, 0x06, 0x00, 0x01, 0x00, 0x02, 0x20, 0x03},
       {"btm_sco_chk_pend_unpark 0x00 0x0001", "btm_pm_proc_mode_change 0x00 0x0001 2 800"}},
      // The record handed on starts with its event byte 1.
      {"return link keys",
       {0x15, 0x17, 0x01, ADDR, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02,
        0x01, 0x00},
       {"btm_return_link_keys_evt 0101665544332211" "0f0e0d0c0b0a09080706050403020100"}},
      {"return link keys none", {0x15, 0x01, 0x00}, {}},
      // L2CAP first.
      {"pin code request",
       {0x16, 0x06, ADDR},
       {"l2c_pin_code_request 112233445566", "btm_sec_pin_code_request 112233445566"}},
      {"link key request", {0x17, 0x06, ADDR}, {"btm_sec_link_key_request 112233445566"}},
      {"link key notification",
       {0x18, 0x17, ADDR, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
        0x00, 0x05},
       {"btm_sec_link_key_notification 112233445566 000102030405060708090a0b0c0d0e0f 5"}},
      {"clock offset",
       {0x1C, 0x05, 0x00, 0x01, 0x10, 0x34, 0x12},
       {"btm_process_clk_off_comp_evt 0x0001 0x1234", "btm_sec_update_clock_offset 0x0001 0x1234"}},
      {"clock offset failed", {0x1C, 0x05, 0x04, 0x01, 0x00, 0x34, 0x12}, {}},
      {"qos violation", {0x1E, 0x02, 0x01, 0x30}, {"l2c_link_hci_qos_violation 0x0001"}},
      {"inquiry result with rssi",
       {0x22, 0x0F, 0x01, ADDR, 0x01, 0x00, 0x0C, 0x02, 0x5A, 0x34, 0x12, 0xC4},
       {"btm_process_inq_results 1 0166554433221101000c025a3412c4"}},
      {"remote ext features",
       {0x23, 0x0D, 0x00, 0x01, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       {"btm_read_remote_ext_features_complete 00010001010100000000000000"}},
      {"synchronous connection complete",
       {0x2C, 0x11, 0x00, 0x06, 0x00, ADDR, 0x02, 0x0C, 0x02, 0x3C, 0x00, 0x3C, 0x00, 0x02},
       {"btm_sco_connected 0x00 112233445566 0x0006 {60 60 112233445566 2 12 2 2}"}},
      {"synchronous connection changed",
       {0x2D, 0x09, 0x00, 0x06, 0x00, 0x0C, 0x02, 0x3C, 0x00, 0x1E, 0x00},
       {"btm_esco_proc_conn_chg 0x00 0x0006 12 2 60 30"}},
      {"sniff subrating",
       {0x2E, 0x0B, 0x00, 0x01, 0x00, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00},
       {"btm_pm_proc_ssr_evt 0001001000100000000000"}},
      {"extended inquiry result",
       {0x2F, 0x0F, 0x01, ADDR, 0x01, 0x00, 0x0C, 0x02, 0x5A, 0x34, 0x12, 0xC4},
       {"btm_process_inq_results 2 0166554433221101000c025a3412c4"}},
      {"io capability request", {0x31, 0x06, ADDR}, {"btm_io_capabilities_req 665544332211"}},
      {"io capability response", {0x32, 0x09, ADDR, 0x01, 0x00, 0x03}, {"btm_io_capabilities_rsp 665544332211010003"}},
      {"user confirmation", {0x33, 0x0A, ADDR, 0x40, 0xE2, 0x01, 0x00}, {"btm_proc_sp_req_evt 2 66554433221140e20100"}},
      {"user passkey request", {0x34, 0x06, ADDR}, {"btm_proc_sp_req_evt 4 665544332211"}},
      {"simple pairing complete", {0x36, 0x07, 0x00, ADDR}, {"btm_simple_pair_complete 00665544332211"}},
      {"link supervision timeout", {0x38, 0x04, 0x01, 0x00, 0x00, 0x7D}, {"btm_proc_lsto_evt 0x0001 32000"}},
      {"passkey notification", {0x3B, 0x0A, ADDR, 0x40, 0xE2, 0x01, 0x00}, {"btm_proc_sp_req_evt 3 66554433221140e20100"}},
      {"keypress", {0x3C, 0x07, ADDR, 0x01}, {"btm_keypress_notif_evt 66554433221101"}},
      {"remote host features",
       {0x3D, 0x0E, ADDR, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       {"btm_sec_rmt_host_support_feat_evt 6655443322110100000000000000"}},
      {"vendor debug", {0xEF, 0x02, 0xAA, 0xBB}, {"btm_vendor_specific_evt aabb"}},
      {"vendor specific", {0xFF, 0x01, 0xCC}, {"btm_vendor_specific_evt cc"}},
      {"flush occurred is ignored", {0x11, 0x02, 0x01, 0x00}, {}},
  };
  return cases;
}

// Adds a filtered view of the call record to the fixture, so that expected lists name just the
// handlers an event is routed to.
class EventTest : public BtuTest {
 protected:
  // Leaves out the note about letting the device sleep, which is not part of the routing. The
  // match is on the whole line, so every other call stays in the result, in the order it was made.
  std::vector<std::string> Routed() {
    std::vector<std::string> out;
    for (const std::string& s : Calls())
      if (s != "ksv_hcisu_lp_allow_bt_device_sleep") out.push_back(s);
    return out;
  }
};

// Runs the whole table against one stack without a restart between rows. The disconnection row
// expects the SCO call, so it relies on the L2CAP answer still being "handle not known", as
// nothing here sets it.
TEST_F(EventTest, EachEventReachesItsHandlersInOrder) {
  SetDeviceState(BTM_DEV_STATE_WAIT_AFTER_RESET);  // not up: a Hardware Error resets nothing
  for (const EventCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // The record is cumulative, so without this a row would also be compared with the calls of the
    // rows before it.
    ClearCalls();
    Event(c.evt);
    EXPECT_EQ(Routed(), c.routed);
    // Every well-framed event then reaches the application task.
    const std::vector<Msg> appl = TakeAppl();
    // An assertion rather than an expectation, because the lines below index the first element. A
    // failure here ends the test, and later rows are not run.
    ASSERT_EQ(appl.size(), 1u);
    EXPECT_EQ(appl[0].event, 0x1000);
    // Just the event code and length are compared. Secret parameters are already zeroed in this
    // buffer, so a comparison with the whole of evt would fail for the link key and passkey rows.
    EXPECT_EQ(appl[0].bytes[0], c.evt[0]);
    EXPECT_EQ(appl[0].bytes[1], c.evt[1]);
  }
}

// Same event as the table's disconnection row, but L2CAP now says it knew handle 0x0001. The SCO
// call between the two others must disappear, while security is still told.
TEST_F(EventTest, DisconnectionOfAnAclLinkSkipsScoHandling) {
  SetL2cDiscResult(true);
  Event({0x05, 0x04, 0x00, 0x01, 0x00, 0x13});
  EXPECT_EQ(Routed(), (std::vector<std::string>{"l2c_link_hci_disc_comp 0x0001 0x13", "btm_sec_disconnected 0x0001 0x13"}));
}

// The bytes are those of the table's hardware error row, where the device is not up and the error
// is just reported. In the ready state the report is followed by a reset, in that order.
TEST_F(EventTest, HardwareErrorOfADeviceThatWasUpResetsIt) {
  zml::test::LogCapture log;
  SetDeviceState(BTM_DEV_STATE_READY);
  Event({0x10, 0x01, 0x00});
  EXPECT_EQ(Routed(), (std::vector<std::string>{"btm_report_device_status 1", "BTM_DeviceReset none"}));
  EXPECT_TRUE(log.Contains("Ctlr H/w error event"));
}

// Checks the length test of each event code separately from the framing test: the event is
// consistent in itself but too short for the fields its handler reads.
TEST_F(EventTest, EventsShorterThanTheirFixedFieldsAreDropped) {
  zml::test::LogCapture log;
  SetDeviceState(BTM_DEV_STATE_WAIT_AFTER_RESET);
  for (const EventCase& c : Cases()) {
    // A row that routes nowhere cannot show a difference between an event that was dropped and one
    // that was ignored.
    if (c.routed.empty()) continue;
    // The same event one parameter byte short, framed consistently.
    Bytes shorter(c.evt.begin(), c.evt.end() - 1);
    // Lowering the length along with the data keeps the framing valid. For example 06 03 05 01 00
    // becomes 06 02 05 01, which lacks the upper byte of the handle. With the old length the
    // framing check would reject it first and the event's own check would go untested.
    shorter[1] = static_cast<uint8_t>(shorter[1] - 1);
    if (c.evt[0] == 0x07 || c.evt[0] == 0xEF || c.evt[0] == 0xFF) continue;  // variable length: still whole
    SCOPED_TRACE(c.name);
    ClearCalls();
    // Cleared for each row, so that the "dropped" found below was logged for this event and not
    // for an earlier one.
    log.Clear();
    Event(shorter);
    EXPECT_TRUE(Routed().empty());
    EXPECT_TRUE(log.Contains("dropped"));
    // Empties the application mailbox between rows. What arrived there is not asserted in this
    // test.
    TakeAppl();
  }
}

// Covers the lower limit of the remote name event, which the test above skips. Status and address
// need 7 parameter bytes and 6 are sent, so the event is dropped although its name may have any
// length.
TEST_F(EventTest, NameEventWithoutItsAddressIsDropped) {
  Event({0x07, 0x06, 0x00, 0x66, 0x55, 0x44, 0x33, 0x22});  // status and 5 address bytes
  EXPECT_TRUE(Routed().empty());
}

// The count byte must be checked against the length before the list is walked. One inquiry
// response takes 14 bytes, so two need 1 + 28 = 29 parameter bytes where 15 are present. Three
// handle and count pairs need 1 + 12 = 13 where 5 are present. The whole event is dropped,
// including the entry that is complete.
TEST_F(EventTest, CountedListLongerThanTheEventIsDropped) {
  // Two inquiry responses claimed, one present.
  Event({0x02, 0x0F, 0x02, ADDR, 0x01, 0x00, 0x00, 0x0C, 0x02, 0x5A, 0x34, 0x12});
  // Three completed-packet pairs claimed, one present.
  Event({0x13, 0x05, 0x03, 0x01, 0x00, 0x02, 0x00});
  EXPECT_TRUE(Routed().empty());
}

// Unlike a well-framed event, these two must not be passed on. The fixture's pool check at the end
// of the test shows that their buffers were given back.
TEST_F(EventTest, BrokenFramingIsFreedNotForwarded) {
  zml::test::LogCapture log;
  Event({0x0E});                          // no parameter length
  Event({0x03, 0x0B, 0x00, 0x01, 0x00});  // claims 11 bytes, 3 present
  EXPECT_TRUE(Routed().empty());
  EXPECT_TRUE(TakeAppl().empty());
  EXPECT_TRUE(log.Contains("claims 11 parameter bytes, 3 present"));
}

// Blanking has to come after dispatch, since the handlers need the real values: the table above
// expects the link key in full at the security manager. Here the buffer is looked at once it has
// arrived at the application task.
TEST_F(EventTest, SecretsAreBlankedBeforeTheEventReachesTheApplicationTask) {
  struct Row {
    const char* name;
    Bytes evt;
    // The whole expected buffer as hex digits, code and length included. A 16-byte key therefore
    // appears as 32 zeros, and the two 16-byte values of the local OOB data as 64.
    std::string to_appl;
  };
  const std::vector<Row> rows = {
      {"link key notification",
       {0x18, 0x17, ADDR, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
        0x00, 0x05},
       "1817665544332211" + std::string(32, '0') + "05"},
      {"user confirmation", {0x33, 0x0A, ADDR, 0x40, 0xE2, 0x01, 0x00}, "330a66554433221100000000"},
      {"passkey notification", {0x3B, 0x0A, ADDR, 0x40, 0xE2, 0x01, 0x00}, "3b0a66554433221100000000"},
      // The length byte lent to the key record is put back.
      {"return link keys",
       {0x15, 0x17, 0x01, ADDR, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02,
        0x01, 0x00},
       "151701665544332211" + std::string(32, '0')},
      {"local oob data",
       {0x0E, 0x24, 0x01, 0x57, 0x0C, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
        0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E,
        0x1F, 0x20},
       "0e2401570c00" + std::string(64, '0')},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Event(r.evt);
    const std::vector<Msg> appl = TakeAppl();
    ASSERT_EQ(appl.size(), 1u);
    // Comparing every byte also proves that the neighbours of a secret survive, such as the
    // address in front of a link key and the key type 05 behind it.
    EXPECT_EQ(Hex(appl[0].bytes.data(), appl[0].bytes.size()), r.to_appl);
  }
}

}  // namespace
}  // namespace btu_test
