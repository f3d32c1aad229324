// The HID-host module over recording stand-ins of the HID host, SDP, the
// system manager and the call-outs: enable and disable, learning a new
// device by SDP and its device types, the device table, opening in report
// and boot mode, the close reasons, transactions and their answers (the
// GET_REPORT answer with its bytes), virtual unplug, the no-device answers,
// and the boot-report parser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/hh/bta_hh_int.h"
#include "tests/support/pool_check.h"
#include "tests/unit/hh/hh_doubles.h"

using hh_test::events;
using hh_test::lower;
using Lines = std::vector<std::string>;

namespace {

const BD_ADDR kDev = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::string kDevText = "001122334455";
// Compared only as bytes: these seven must come back unchanged in the description event.
const uint8_t kDscp[] = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0};

// Builds a pool message with 16 spare bytes between header and payload. Whoever it is passed to
// takes it over, so a test must not free it or use it twice.
BT_HDR* Buf(const std::vector<uint8_t>& bytes) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR) + 16 + bytes.size()));
  p->event = 0;
  p->layer_specific = 0;
  // Must be set before the copy, since bt_hdr_payload finds the payload from it.
  p->offset = 16;
  p->len = static_cast<uint16_t>(bytes.size());
  // An empty vector may have a null data(), which memcpy must not be given; the message then
  // simply has length 0.
  if (!bytes.empty()) std::memcpy(bt_hdr_payload(p), bytes.data(), bytes.size());
  return p;
}

// Gives each test an enabled module with empty events and calls and host handles counting from 0.
// A test makes a request, lets Pump run the posted messages, and plays the device's side with Hid.
class HhTest : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Reset before the enable, because enabling stores the host callback in lower; a later reset
    // would lose it and Hid would call null.
    lower = hh_test::Lower();
    events.clear();
    BTA_HhEnable(0x36, hh_test::Cback);
    Pump();
    ASSERT_EQ(events, Lines{"ev0 status=0"});
    events.clear();
    lower.calls.clear();
  }
  // With a connection open, the disable stays pending until the close event comes, so the teardown
  // plays those closes itself. It looks at handles below BTA_HH_MAX_KNOWN only, so tests should
  // keep next_handle low.
  void TearDown() override {
    BTA_HhDisable();
    Pump();
    // Connections still open close now, which completes the disable.
    for (uint8_t h = 0; h < BTA_HH_MAX_KNOWN; ++h) {
      const uint8_t i = bta_hh_cb.cb_index[h];
      // A handle without a device can map to an index outside the table, so the index is checked
      // before kdev is read.
      if (i < BTA_HH_MAX_KNOWN && bta_hh_cb.kdev[i].state == BTA_HH_CONN_ST) Hid(h, HID_HDEV_EVT_CLOSE, 0);
    }
    Pump();
    // Last, once the queue is drained: messages still waiting would hold pool buffers.
    KernelTest::TearDown();
  }
  // Runs the posted messages in order, including those posted while another is being handled. A
  // true return from the handler means the buffer is to be freed here; on false it must be left
  // alone.
  static void Pump() {
    while (!lower.posted.empty()) {
      BT_HDR* p = lower.posted.front();
      // Taken out before it is handled, since the handler may post more and change the queue.
      lower.posted.pop_front();
      if (bta_hh_hdl_event(p)) GKI_freebuf(p);
    }
  }
  // Plays one event from the HID host and runs what it posted. The meaning of data follows the
  // event: the reason for a close, the result code for a handshake, the report type for incoming
  // data. A buffer passed in belongs to the module afterwards.
  static void Hid(uint8_t h, uint8_t event, uint32_t data, BT_HDR* p = nullptr) {
    lower.dev_cb(h, event, data, p);
    Pump();
  }
  // Empties the record as it returns it, so the next check sees only what happened since.
  static Lines Take(std::vector<std::string>& v) {
    Lines out = v;
    v.clear();
    return out;
  }
  // Enters a device with its description already given, so that opening it needs no SDP search.
  // Each accepted device uses up one host handle and reports one ADD_DEV event.
  static void AddKnown(const BD_ADDR a, uint8_t sub_class = 0x40, uint8_t app_id = 2) {
    tBTA_HH_DEV_DSCP_INFO info{};
    info.vendor_id = 0x1234;
    info.product_id = 0x5678;
    info.version = 0x0100;
    info.ctry_code = 0x21;
    info.dl_len = sizeof(kDscp);
    info.dsc_list = const_cast<uint8_t*>(kDscp);
    BTA_HhAddDev(a, 0x8005, sub_class, app_id, info);
    Pump();
  }
  // A known device opened in the given mode: the HID host's handle.
  uint8_t OpenKnown(uint8_t mode = BTA_HH_PROTO_RPT_MODE) {
    // Read before the device is added, because adding it takes this handle and moves next_handle
    // on.
    const uint8_t h = lower.next_handle;
    AddKnown(kDev);
    BTA_HhOpen(kDev, mode, 0x37);
    Pump();
    // Completes the connection. In boot mode the module would still wait for the SET_PROTOCOL
    // answer, which this helper does not play.
    Hid(h, HID_HDEV_EVT_OPEN, h);
    events.clear();
    lower.calls.clear();
    return h;
  }
  // The SDP steps of a new device, answered with this subclass.
  void AnswerSdp(uint8_t subclass, uint16_t mask = 0x0005) {
    ASSERT_NE(lower.di_cb, nullptr);
    // The record is filled before the callback runs, as the module may read it from inside that
    // call.
    lower.num_di = 1;
    lower.di.rec.vendor = 0x00AB;
    lower.di.rec.product = 0x00CD;
    lower.di.rec.version = 0x0200;
    lower.di_cb(SDP_SUCCESS);
    ASSERT_NE(lower.sdp_cb, nullptr);
    hidh_sdp_info info{};
    info.subclass = subclass;
    info.ctry_code = 0x21;
    info.dscp_len = sizeof(kDscp);
    info.dscp_data = kDscp;
    // The record lives on this stack frame, so it is valid only during the callback.
    lower.sdp_cb(0, mask, &info);
    Pump();
  }
};

// Has no enable of its own, so a test can script the registration result first.
class HhEnableTest : public zml::test::KernelTest {};

TEST_F(HhEnableTest, EnableSetsTheHostSecurityAndAFailedRegistrationReportsFailure) {
  struct Row {
    uint8_t register_result;
    Lines events;
  };
  for (const Row& row : {Row{HID_SUCCESS, {"ev0 status=0"}}, Row{HID_ERR_ALREADY_REGISTERED, {"ev0 status=6"}}}) {
    // Made afresh for each row, so a buffer kept after a failed enable is pinned on that row.
    zml::test::PoolAccounting pools;
    lower = hh_test::Lower();
    lower.register_result = row.register_result;
    events.clear();
    BTA_HhEnable(0x36, hh_test::Cback);
    while (!lower.posted.empty()) {
      BT_HDR* p = lower.posted.front();
      lower.posted.pop_front();
      bta_hh_hdl_event(p);
      GKI_freebuf(p);
    }
    EXPECT_EQ(events, row.events);
    // The same calls are expected in both rows: the security level is set before registering, and
    // a refused registration shows only in the event's status.
    EXPECT_EQ(lower.calls, (Lines{"sys register 23", "HID_HostInit", "security 0x36", "register"}));
    BTA_HhDisable();
    while (!lower.posted.empty()) {
      BT_HDR* p = lower.posted.front();
      lower.posted.pop_front();
      bta_hh_hdl_event(p);
      GKI_freebuf(p);
    }
    EXPECT_TRUE(pools.AllReturned());
  }
}

TEST_F(HhTest, NewKeyboardIsLearntBySdpThenOpenedWithItsSecurity) {
  BTA_HhOpen(kDev, BTA_HH_PROTO_RPT_MODE, 0x37);
  Pump();
  // An unknown address starts with the Device ID search alone; the host is not told of the device
  // until its type is known.
  EXPECT_EQ(Take(lower.calls), (Lines{"di " + kDevText + " len=1712"}));
  // The record's mask 0x0005 goes in and 0x8005 is expected at the add: the security asked for
  // contributes bit 0x8000.
  AnswerSdp(0x40);
  // The security bit joins the record's mask; the block's security is set
  // before the page.
  EXPECT_EQ(Take(lower.calls),
            (Lines{"hid sdp " + kDevText, "add " + kDevText + " mask=0x8005", "security 0x37", "open 0"}));
  // The page has only been started; OPEN is reported once the host says that the connection is up.
  EXPECT_TRUE(events.empty());
  Hid(0, HID_HDEV_EVT_OPEN, 0);
  EXPECT_EQ(Take(lower.calls), (Lines{"co open 0 sub=0x40 mask=0x8005 app=2", "conn open 23 app=2 " + kDevText}));
  EXPECT_EQ(Take(events), (Lines{"ev2 " + kDevText + " status=0 handle=0"}));
  // The description: Device ID values, the record's country and descriptor.
  BTA_HhGetDscpInfo(0);
  Pump();
  EXPECT_EQ(Take(events), (Lines{"ev10 vid=00ab pid=00cd ver=0200 ctry=21 dscp=" + hh_test::Hex(kDscp, sizeof(kDscp))}));
}

// The subclass found by SDP picks the app id: 1 for a pointing device, 2 for a keyboard, 3 for a
// remote control. A combined device, 0xC0, counts as a keyboard. The low two bits are not part of
// the type: 0x0C is type 3 and 0x08 is type 2.
TEST_F(HhTest, DeviceTypeDecidesTheAppIdOrRefusesTheDevice) {
  struct Row {
    uint8_t subclass;
    const char* co_open;  // empty: refused
    const char* open_evt;
  };
  const Row rows[] = {
      {0x80, "co open 0 sub=0x80 mask=0x8005 app=1", "status=0"},  // pointing device
      {0x40, "co open 0 sub=0x40 mask=0x8005 app=2", "status=0"},  // keyboard
      {0xC0, "co open 0 sub=0xc0 mask=0x8005 app=2", "status=0"},  // keyboard and pointing device
      {0x0C, "co open 0 sub=0x0c mask=0x8005 app=3", "status=0"},  // remote control
      {0x08, "", "status=10"},                                      // type 0x02: not supported
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.subclass);
    // The expected lines name handle 0, so the count starts again for each row.
    lower.next_handle = 0;
    BTA_HhOpen(kDev, BTA_HH_PROTO_RPT_MODE, 0x37);
    Pump();
    AnswerSdp(row.subclass);
    if (row.co_open[0] == '\0') {
      EXPECT_EQ(Take(events), (Lines{"ev2 " + kDevText + " status=10 handle=255"}));
      // Nothing was added; the block is free again.
      for (const std::string& c : lower.calls) EXPECT_EQ(c.rfind("add ", 0), std::string::npos) << c;
      EXPECT_FALSE(bta_hh_cb.kdev[0].in_use);
      lower.calls.clear();
      continue;
    }
    Hid(0, HID_HDEV_EVT_OPEN, 0);
    // Opening makes several calls; only the call-out's line depends on the row, so it is looked
    // for among them.
    bool seen = false;
    for (const std::string& c : lower.calls) seen = seen || c == row.co_open;
    EXPECT_TRUE(seen) << row.co_open;
    EXPECT_EQ(Take(events), (Lines{"ev2 " + kDevText + " " + row.open_evt + " handle=0"}));
    // The unplug and the close that follows give a single event, ev13 with no ev3. Because the
    // block is freed, the next row's open of the same address must search SDP again.
    Hid(0, HID_HDEV_EVT_VC_UNPLUG, 0);
    Hid(0, HID_HDEV_EVT_CLOSE, 0);  // unplugged: removed, the block freed
    EXPECT_EQ(Take(events), (Lines{"ev13 status=0 handle=0"}));
    EXPECT_FALSE(bta_hh_cb.kdev[0].in_use);
    lower.calls.clear();
  }
}

// The table holds seven devices. An eighth address is turned away both by an open and by an add,
// each with status 9 and handle 255, before any search or host call can give it a handle.
TEST_F(HhTest, EighthUnknownAddressFindsTheTableFull) {
  BD_ADDR a = {0x00, 0x11, 0x22, 0x33, 0x44, 0x00};
  for (uint8_t i = 1; i <= BTA_HH_MAX_KNOWN; ++i) {
    a[5] = i;
    AddKnown(a);
  }
  // One ADD_DEV event for each address. They differ in the last byte alone, which is enough to
  // make them separate devices.
  EXPECT_EQ(events.size(), 7u);
  for (const std::string& e : events) EXPECT_NE(e.find(" status=0 "), std::string::npos) << e;
  events.clear();
  a[5] = 8;
  BTA_HhOpen(a, BTA_HH_PROTO_RPT_MODE, 0x37);
  Pump();
  EXPECT_EQ(Take(events), (Lines{"ev2 001122334408 status=9 handle=255"}));
  AddKnown(a);
  EXPECT_EQ(Take(events), (Lines{"ev11 001122334408 status=9 handle=255"}));
}

// Removing a connected device is refused with status 6 and reaches no lower layer. A plain close
// keeps the device in the table with its handle, which is why the second removal can find it and
// succeed.
TEST_F(HhTest, ConnectedDeviceIsNotRemovedUntilItCloses) {
  const uint8_t h = OpenKnown();
  BTA_HhRemoveDev(h);
  Pump();
  EXPECT_EQ(Take(events), (Lines{"ev12 " + kDevText + " status=6 handle=0"}));
  EXPECT_TRUE(lower.calls.empty());
  Hid(h, HID_HDEV_EVT_CLOSE, 0);
  EXPECT_EQ(Take(events), (Lines{"ev3 status=0 handle=0"}));
  BTA_HhRemoveDev(h);
  Pump();
  EXPECT_EQ(Take(events), (Lines{"ev12 " + kDevText + " status=0 handle=0"}));
  // The first two lines come from the close, and the last from the removal that followed it.
  EXPECT_EQ(Take(lower.calls), (Lines{"co close 0 app=2", "conn close 23 app=2 " + kDevText, "remove 0"}));
  BTA_HhRemoveDev(h);  // gone: the handle names no device
  Pump();
  // The handle no longer leads to a block, so there is no address to report and the null address
  // stands in, with status 13.
  EXPECT_EQ(Take(events), (Lines{"ev12 000000000000 status=13 handle=0"}));
}

TEST_F(HhTest, BootModeOpenIsReportedWhenTheDeviceAnswersSetProtocol) {
  struct Row {
    uint32_t handshake;
    const char* open_evt;
  };
  // Handshake 0 accepts the protocol and the open succeeds; 3 refuses it and the open is reported
  // with status 8.
  for (const Row& row : {Row{0, "status=0"}, Row{3, "status=8"}}) {
    SCOPED_TRACE(row.handshake);
    lower.next_handle = 0;
    AddKnown(kDev);
    BTA_HhOpen(kDev, BTA_HH_PROTO_BOOT_MODE, 0x37);
    Pump();
    events.clear();
    lower.calls.clear();
    Hid(0, HID_HDEV_EVT_OPEN, 0);
    // SET_PROTOCOL boot (HID parameter 0) goes out; OPEN waits for the answer.
    EXPECT_EQ(lower.calls.back(), "write 0 type=7 param=0 data=0 id=0");
    EXPECT_TRUE(events.empty());
    Hid(0, HID_HDEV_EVT_HANDSHAKE, row.handshake);
    EXPECT_EQ(Take(events), (Lines{"ev2 " + kDevText + " " + row.open_evt + " handle=0"}));
    // The link is up in both rows, even after the refused protocol, so it has to close before the
    // device can be removed for the next row.
    Hid(0, HID_HDEV_EVT_CLOSE, 0);
    BTA_HhRemoveDev(0);
    Pump();
    events.clear();
    lower.calls.clear();
  }
}

// The reason alone decides how a close is told. The first four rows come out as a failed OPEN,
// without the close call-out, even though the device was open; the last two come out as CLOSE, and
// a lost link differs from an ordered close by status 6.
TEST_F(HhTest, CloseReasonsTellAFailedOpenFromAClosedConnection) {
  struct Row {
    uint32_t reason;
    Lines events;
    bool co_close;
  };
  const Row rows[] = {
      {15, {"ev2 " + kDevText + " status=12 handle=0"}, false},         // security failed
      {0x100 | 4, {"ev2 " + kDevText + " status=6 handle=0"}, false},   // page failed
      {0x200, {"ev2 " + kDevText + " status=6 handle=0"}, false},       // connection timed out
      {14, {"ev2 " + kDevText + " status=6 handle=0"}, false},          // L2CAP refused
      {0, {"ev3 status=0 handle=0"}, true},                             // closed by either side
      {0x13, {"ev3 status=6 handle=0"}, true},                          // link lost
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    const uint8_t h = OpenKnown();
    Hid(h, HID_HDEV_EVT_CLOSE, row.reason);
    EXPECT_EQ(Take(events), row.events);
    bool closed = false;
    for (const std::string& c : lower.calls) closed = closed || c == "co close 0 app=2";
    EXPECT_EQ(closed, row.co_close);
    // After an open-failure reason the device still counts as connected and its removal would be
    // refused, so an ordinary close is played first.
    if (!row.co_close) Hid(h, HID_HDEV_EVT_CLOSE, 0);  // the connection that did open, closing
    BTA_HhRemoveDev(h);
    Pump();
    events.clear();
    lower.calls.clear();
    lower.next_handle = 0;
  }
}

// A handshake carries no transaction type, so the module must remember which request is waiting.
// Codes 1 to 4 come out unchanged as the status and 14 becomes 5. Code 0 completes a SET but turns
// a GET into status 3.
TEST_F(HhTest, HandshakeAnswersTheOutstandingTransaction) {
  struct Row {
    uint8_t type;
    uint32_t handshake;
    const char* event;
  };
  const Row rows[] = {
      {HID_TRANS_GET_REPORT, 0, "ev4 status=3 handle=0 type=0 report=-"},  // a GET wants DATA
      {HID_TRANS_GET_REPORT, 2, "ev4 status=2 handle=0 type=0 report=-"},
      {HID_TRANS_GET_IDLE, 1, "ev8 status=1 handle=0 answer=0"},
      {HID_TRANS_SET_REPORT, 0, "ev5 status=0 handle=0"},
      {HID_TRANS_SET_IDLE, 4, "ev9 status=4 handle=0"},
      {HID_TRANS_SET_PROTOCOL, 14, "ev7 status=5 handle=0"},  // above 4: other error
  };
  const uint8_t h = OpenKnown();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.event);
    switch (row.type) {
      case HID_TRANS_GET_REPORT:
        BTA_HhGetReport(h, BTA_HH_RPTT_INPUT, 1, 0);
        break;
      case HID_TRANS_GET_IDLE:
        BTA_HhGetIdle(h);
        break;
      case HID_TRANS_SET_REPORT:
        BTA_HhSetReport(h, BTA_HH_RPTT_OUTPUT, Buf({0x02}));
        break;
      case HID_TRANS_SET_IDLE:
        BTA_HhSetIdle(h, 0);
        break;
      default:
        BTA_HhSetProtoMode(h, BTA_HH_PROTO_RPT_MODE);
    }
    Pump();
    Hid(h, HID_HDEV_EVT_HANDSHAKE, row.handshake);
    EXPECT_EQ(Take(events), (Lines{row.event}));
    // The answer must also clear the waiting event, or a later handshake would be matched to a
    // finished request.
    EXPECT_EQ(bta_hh_cb.kdev[bta_hh_cb.cb_index[h]].w4_evt, 0);
  }
}

TEST_F(HhTest, ControlDataAnswersGetsWithTheReportBytes) {
  const uint8_t h = OpenKnown();
  // GET_REPORT: the report's type and bytes reach the callback.
  BTA_HhGetReport(h, BTA_HH_RPTT_INPUT, 1, 64);
  Pump();
  // param=9 is report type 1, input, plus bit 8, which in HID says that a buffer size follows;
  // data=64 is that size.
  EXPECT_EQ(Take(lower.calls), (Lines{"write 0 type=4 param=9 data=64 id=1", "busy", "idle"}));
  // For control data the event's data argument is the report type, which returns as type=1.
  Hid(h, HID_HDEV_EVT_CTRL_DATA, BTA_HH_RPTT_INPUT, Buf({0x01, 0x00, 0x04, 0x00}));
  EXPECT_EQ(Take(events), (Lines{"ev4 status=0 handle=0 type=1 report=01000400"}));
  struct Row {
    uint8_t type;
    std::vector<uint8_t> answer;
    const char* event;
  };
  // HID and the module number the protocols the opposite way round: byte 1, report protocol,
  // becomes mode 0, and byte 0 becomes mode 1. The idle rate passes unchanged, 0x7D as 125. An
  // empty answer has no byte to read and gives status 6.
  const Row rows[] = {
      {HID_TRANS_GET_PROTOCOL, {0x01}, "ev6 status=0 handle=0 answer=0"},  // report protocol: report mode
      {HID_TRANS_GET_PROTOCOL, {0x00}, "ev6 status=0 handle=0 answer=1"},  // boot protocol
      {HID_TRANS_GET_IDLE, {0x7D}, "ev8 status=0 handle=0 answer=125"},
      {HID_TRANS_GET_IDLE, {}, "ev8 status=6 handle=0 answer=0"},          // an empty answer
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.event);
    if (row.type == HID_TRANS_GET_PROTOCOL) BTA_HhGetProtoMode(h);
    else BTA_HhGetIdle(h);
    Pump();
    Hid(h, HID_HDEV_EVT_CTRL_DATA, 0, Buf(row.answer));
    EXPECT_EQ(Take(events), (Lines{row.event}));
  }
  // Data with no GET outstanding reaches nobody (and is freed).
  Hid(h, HID_HDEV_EVT_CTRL_DATA, 0, Buf({0x01}));
  EXPECT_TRUE(events.empty());
}

// The reverse of the mapping on answers: report mode 0 is sent as parameter 1, boot mode 1 as
// parameter 0. Both requests are queued before Pump, and the second goes out without waiting for
// an answer to the first.
TEST_F(HhTest, SetProtocolModesBecomeHidParameters) {
  const uint8_t h = OpenKnown();
  BTA_HhSetProtoMode(h, BTA_HH_PROTO_RPT_MODE);
  BTA_HhSetProtoMode(h, BTA_HH_PROTO_BOOT_MODE);
  Pump();
  EXPECT_EQ(Take(lower.calls), (Lines{"write 0 type=7 param=1 data=0 id=0", "busy", "idle",
                                      "write 0 type=7 param=0 data=0 id=0", "busy", "idle"}));
}

TEST_F(HhTest, InputReportsGoToTheCallOutAndOutputReportsOut) {
  const uint8_t h = OpenKnown();
  // Input reports skip the event callback and go straight to the call-out, together with the
  // device's mode, subclass, country and app id.
  Hid(h, HID_HDEV_EVT_INTR_DATA, BTA_HH_RPTT_INPUT, Buf({0x00, 0x00, 0x0B, 0, 0, 0, 0, 0}));
  Hid(h, HID_HDEV_EVT_INTR_DATC, BTA_HH_RPTT_INPUT, Buf({0x00}));  // continuation frames are dropped
  // Sent as HID DATA, type 10, with parameter 2 for an output report; the two bytes go out as they
  // are.
  BTA_HhSendData(h, Buf({0x01, 0x02}));
  Pump();
  EXPECT_EQ(Take(lower.calls), (Lines{"co data 0 00000b0000000000 mode=0 sub=0x40 ctry=0x21 app=2",
                                      "write 0 type=10 param=2 data=0 id=0 0102", "busy", "idle"}));
}

TEST_F(HhTest, UnplugSentByTheHostEndsAsUnplugAndRemovesTheDevice) {
  const uint8_t h = OpenKnown();
  BTA_HhSendCtrl(h, BTA_HH_CTRL_VIRTUAL_CABLE_UNPLUG);
  Pump();
  // Unlike other writes here, the unplug brings no busy and idle pair.
  EXPECT_EQ(Take(lower.calls), (Lines{"write 0 type=1 param=5 data=0 id=0"}));
  // An ordinary close with reason 0, yet it is reported as ev13 and removes the device without a
  // BTA_HhRemoveDev, because the module remembers that it sent the unplug.
  Hid(h, HID_HDEV_EVT_CLOSE, 0);
  EXPECT_EQ(Take(events), (Lines{"ev13 status=0 handle=0"}));
  EXPECT_EQ(Take(lower.calls), (Lines{"co close 0 app=2", "conn close 23 app=2 " + kDevText, "remove 0"}));
  // A refused unplug is answered as a failed unplug.
  lower.next_handle = 1;
  const uint8_t h2 = OpenKnown();
  // With writes refused, no handshake will ever come, so the module must answer both requests
  // itself at once with status 6. The connection stays open and the teardown closes it.
  lower.write_result = HID_ERR_NO_CONNECTION;
  BTA_HhSendCtrl(h2, BTA_HH_CTRL_VIRTUAL_CABLE_UNPLUG);
  BTA_HhGetIdle(h2);
  Pump();
  EXPECT_EQ(Take(events), (Lines{"ev13 status=6 handle=1", "ev8 status=6 handle=1 answer=0"}));
}

TEST_F(HhTest, RequestsForUnknownHandlesAreAnsweredWithUnknownHandle) {
  BTA_HhClose(5);
  BTA_HhGetReport(6, BTA_HH_RPTT_INPUT, 0, 0);
  BTA_HhSetReport(6, BTA_HH_RPTT_OUTPUT, Buf({0x02}));  // its buffer is freed (the fixture checks)
  BTA_HhSendCtrl(3, BTA_HH_CTRL_VIRTUAL_CABLE_UNPLUG);
  BTA_HhSendData(3, Buf({0x02}));
  // Far above the handles given out here, so it must be turned down before it is used as an index.
  BTA_HhRemoveDev(200);
  BTA_HhGetDscpInfo(4);
  Pump();
  // Seven requests give five events: sending data and asking for the description have no answer to
  // carry the error and end silently.
  EXPECT_EQ(Take(events), (Lines{"ev3 status=13 handle=5", "ev4 status=13 handle=6 type=0 report=-",
                                 "ev5 status=13 handle=6", "ev13 status=13 handle=3",
                                 "ev12 000000000000 status=13 handle=200"}));
  EXPECT_TRUE(lower.calls.empty());
}

TEST_F(HhTest, RefusedOpenForgetsTheHandleSoTheNextOpenAddsTheDeviceAgain) {
  AddKnown(kDev);
  events.clear();
  lower.calls.clear();
  lower.open_result = HID_ERR_L2CAP_FAILED;
  BTA_HhOpen(kDev, BTA_HH_PROTO_RPT_MODE, 0x37);
  Pump();
  EXPECT_EQ(Take(events), (Lines{"ev2 " + kDevText + " status=7 handle=0"}));
  EXPECT_EQ(Take(lower.calls), (Lines{"security 0x37", "open 0", "remove 0"}));
  lower.open_result = HID_SUCCESS;
  BTA_HhOpen(kDev, BTA_HH_PROTO_RPT_MODE, 0x37);
  Pump();
  EXPECT_EQ(Take(lower.calls), (Lines{"add " + kDevText + " mask=0x8005", "security 0x37", "open 1"}));
}

TEST_F(HhTest, DisableClosesEveryConnectionAndReportsAfterTheLast) {
  BD_ADDR other = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
  const uint8_t h1 = OpenKnown();
  AddKnown(other);
  BTA_HhOpen(other, BTA_HH_PROTO_RPT_MODE, 0x37);
  Pump();
  // The first device took handle 0, so the second has 1.
  Hid(1, HID_HDEV_EVT_OPEN, 1);
  events.clear();
  lower.calls.clear();
  BTA_HhDisable();
  Pump();
  // There is no host "deregister" yet: with two connections open, the disable only starts their
  // closes.
  EXPECT_EQ(Take(lower.calls), (Lines{"sys deregister 23", "close 0", "close 1"}));
  EXPECT_TRUE(events.empty());
  Hid(h1, HID_HDEV_EVT_CLOSE, 0);
  EXPECT_EQ(Take(events), (Lines{"ev3 status=0 handle=0"}));
  Hid(1, HID_HDEV_EVT_CLOSE, 0);
  // The disable event follows the last connection's own close event; after the first close nothing
  // of it may show.
  EXPECT_EQ(Take(events), (Lines{"ev3 status=0 handle=1", "ev1 status=0"}));
}

TEST_F(HhTest, DisableDuringASearchCancelsItBeforeItsDatabaseIsFreed) {
  BTA_HhOpen(kDev, BTA_HH_PROTO_RPT_MODE, 0x37);
  Pump();
  ASSERT_NE(bta_hh_cb.p_disc_db, nullptr);
  lower.calls.clear();
  BTA_HhDisable();
  Pump();
  // With no connection to wait for, the disable completes at once. The search is cancelled while
  // its database still exists, as SDP would otherwise go on writing into freed memory.
  EXPECT_EQ(Take(lower.calls), (Lines{"sys deregister 23", "deregister", "sdp cancel"}));
  EXPECT_EQ(Take(events), (Lines{"ev1 status=0"}));
  EXPECT_EQ(bta_hh_cb.p_disc_db, nullptr);
  // The search's late answer finds no module to write to.
  lower.di_cb(SDP_SUCCESS);
  EXPECT_TRUE(events.empty());
}

TEST_F(HhTest, SecondEnableReturnsWhatTheFirstHeld) {
  AddKnown(kDev);  // a descriptor held by the block
  const BD_ADDR unknown = {0x00, 0x11, 0x22, 0x33, 0x44, 0x77};
  BTA_HhOpen(unknown, BTA_HH_PROTO_RPT_MODE, 0x37);
  Pump();  // a search database held
  ASSERT_NE(bta_hh_cb.p_disc_db, nullptr);
  events.clear();
  // There is no disable in between, so the enable itself must release the descriptor and the
  // search database before it clears its state.
  BTA_HhEnable(0x36, hh_test::Cback);
  Pump();
  EXPECT_EQ(Take(events), (Lines{"ev0 status=0"}));
  EXPECT_EQ(bta_hh_cb.p_disc_db, nullptr);  // the fixture checks every pool buffer came back
}

// ---------------------------------------------------------------- boot reports

TEST(HhBootReportTest, KeyboardReportsGiveNewlyPressedKeysModifiersAndLocks) {
  // The parser keeps the keys last seen and the lock states between reports, so they are cleared
  // here to make the rows independent of earlier tests.
  std::memset(&bta_hh_cb.kb_cb, 0, sizeof(bta_hh_cb.kb_cb));
  struct Row {
    std::vector<uint8_t> report;
    std::vector<uint8_t> keys;  // newly pressed, in order
    uint8_t shift;
    uint8_t caps;
  };
  // The rows are one sequence, each depending on those before. Key 0x04 is new in the first row
  // and old in the second. Caps lock, 0x39, toggles a state and is not listed as a key: on in the
  // third row, off in the last, where 0x05 alone is new.
  const Row rows[] = {
      {{0x01, 0x02, 0x00, 0x04}, {0x04}, 1, 0},        // id 1, left shift, reserved, key a
      {{0x01, 0x02, 0x00, 0x04}, {}, 1, 0},            // still down: nothing new
      {{0x01, 0x00, 0x00, 0x39}, {}, 0, 1},            // caps lock toggles on
      {{0x01, 0x00, 0x00, 0x00}, {}, 0, 0},            // all released (the lock reads only with a key)
      {{0x01, 0x20, 0x00, 0x39, 0x05}, {0x05}, 1, 0},  // right shift; caps lock again: off
  };
  for (const Row& row : rows) {
    // Zeroed for each row, so a field that the parser does not write reads as 0.
    tBTA_HH_BOOT_RPT out{};
    BTA_HhParseBootRpt(&out, row.report.data(), static_cast<uint16_t>(row.report.size()));
    EXPECT_EQ(out.dev_type, BTA_HH_KEYBD_RPT_ID);
    std::vector<uint8_t> keys;
    for (uint8_t k : out.data_rpt.keybd_rpt.this_char)
      if (k) keys.push_back(k);
    EXPECT_EQ(keys, row.keys);
    EXPECT_EQ(out.data_rpt.keybd_rpt.mod_key[BTA_HH_MOD_SHFT_KEY], row.shift);
    EXPECT_EQ(out.data_rpt.keybd_rpt.mod_key[BTA_HH_MOD_CTRL_KEY], 0);
    EXPECT_EQ(out.data_rpt.keybd_rpt.caps_lock, row.caps);
  }
}

TEST(HhBootReportTest, MouseShortAndUnknownReports) {
  tBTA_HH_BOOT_RPT out{};
  const uint8_t mouse[] = {0x02, 0xFD, 0x05, 0xFE};
  BTA_HhParseBootRpt(&out, mouse, sizeof(mouse));
  EXPECT_EQ(out.dev_type, BTA_HH_MOUSE_RPT_ID);
  // Only the low three bits are buttons: 0xFD & 0x07 is 0x05.
  EXPECT_EQ(out.data_rpt.mice_rpt.mouse_button, 0x05);
  EXPECT_EQ(out.data_rpt.mice_rpt.delta_x, 5);
  // Movement is signed: the byte 0xFE is -2, not 254.
  EXPECT_EQ(out.data_rpt.mice_rpt.delta_y, -2);
  // Too short to read: the fields stay.
  const uint8_t short_mouse[] = {0x02, 0x01, 0x01};
  BTA_HhParseBootRpt(&out, short_mouse, sizeof(short_mouse));
  EXPECT_EQ(out.data_rpt.mice_rpt.delta_x, 5);
  const uint8_t unknown[] = {0x07, 0x01};
  BTA_HhParseBootRpt(&out, unknown, sizeof(unknown));
  // The output still named the mouse before this call, so the parser must have written the 0.
  EXPECT_EQ(out.dev_type, 0);
  // A null report with length 0 must be recognised from its length, without being read.
  BTA_HhParseBootRpt(&out, nullptr, 0);
  EXPECT_EQ(out.dev_type, 0);
}

}  // namespace
