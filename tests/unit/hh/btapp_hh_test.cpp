// The HID host adapter over recording stand-ins of the HID-host module's API
// and the framework-interface server, with the real HID node in its record
// backend (a file of this test): the security of each open, the four-device
// limit, the connection flow into the node (name, identity, descriptor,
// reports), a failing ioctl, the descriptor size limit, report texts, and
// requests for devices that are not open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_hh.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "app/dm/bta_dm_api.h"
#include "app/hh/bta_hh_api.h"
#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "platform/hid_node.h"
#include "platform/properties.h"
#include "tests/support/hex.h"
#include "tests/support/pool_check.h"

using Lines = std::vector<std::string>;

namespace {

// The functions below append one text line per call, so a test checks arguments and order in one
// comparison. The list grows until it is cleared, mostly through Take.
Lines g_calls;      // the module API calls
Lines g_sent;       // the framework messages: "ID hex"
// Length of the request being delivered. The adapter's handler gets no length argument and asks
// ZML_IF_CtrlParamLen for it, so Ctrl sets this before each call.
uint16_t g_param_len = 0;
// The callback the adapter hands over when it enables the module; Evt plays the module's events
// into it. It is null until the first enable, which SetUp checks.
tBTA_HH_CBACK g_cback = nullptr;

std::string Hex(const uint8_t* p, size_t n) { return zml::test::HexString(p, n); }
void Call(const std::string& s) { g_calls.push_back(s); }

}  // namespace

// ---------------------------------------------------------------- the module's API
void BTA_HhEnable(uint8_t sec_mask, tBTA_HH_CBACK p_cback) {
  g_cback = p_cback;
  char b[32];
  std::snprintf(b, sizeof(b), "enable 0x%02x", sec_mask);
  Call(b);
}
void BTA_HhDisable() { Call("disable"); }
void BTA_HhOpen(const BD_ADDR a, uint8_t mode, uint8_t sec_mask) {
  char b[64];
  std::snprintf(b, sizeof(b), "open %s mode=%u sec=0x%02x", Hex(a, 6).c_str(), mode, sec_mask);
  Call(b);
}
void BTA_HhClose(uint8_t h) { Call("close " + std::to_string(h)); }
void BTA_HhSendCtrl(uint8_t h, uint8_t c) { Call("ctrl " + std::to_string(h) + " " + std::to_string(c)); }
// The callee owns the buffer, so the payload is turned into text before the free. The offset is
// recorded too, since it shows the room left in front of the payload.
void BTA_HhSetReport(uint8_t h, uint8_t type, BT_HDR* p) {
  Call("set-report " + std::to_string(h) + " " + std::to_string(type) + " " + Hex(bt_hdr_payload(p), p->len) +
       " offset=" + std::to_string(p->offset));
  GKI_freebuf(p);
}
void BTA_HhGetReport(uint8_t h, uint8_t type, uint8_t id, uint16_t size) {
  Call("get-report " + std::to_string(h) + " " + std::to_string(type) + " " + std::to_string(id) + " " +
       std::to_string(size));
}
void BTA_HhGetProtoMode(uint8_t h) { Call("get-proto " + std::to_string(h)); }
void BTA_HhSetProtoMode(uint8_t h, uint8_t mode) { Call("set-proto " + std::to_string(h) + " " + std::to_string(mode)); }
void BTA_HhSetIdle(uint8_t h, uint16_t rate) { Call("set-idle " + std::to_string(h) + " " + std::to_string(rate)); }
void BTA_HhSendData(uint8_t h, BT_HDR* p) {
  Call("send " + std::to_string(h) + " " + Hex(bt_hdr_payload(p), p->len));
  GKI_freebuf(p);
}
void BTA_HhGetDscpInfo(uint8_t h) { Call("get-dscp " + std::to_string(h)); }
// The text prints dl_len bytes from dsc_list, so the two must agree; a null list is shown as "-"
// whatever the length says.
void BTA_HhAddDev(const BD_ADDR a, uint16_t attr, uint8_t sub, uint8_t app, const tBTA_HH_DEV_DSCP_INFO& info) {
  char b[96];
  std::snprintf(b, sizeof(b), "add %s attr=0x%04x sub=0x%02x app=%u vid=%04x len=%u ", Hex(a, 6).c_str(), attr, sub,
                app, info.vendor_id, info.dl_len);
  Call(b + (info.dsc_list ? Hex(info.dsc_list, info.dl_len) : std::string("-")));
}
void BTA_HhRemoveDev(uint8_t h) { Call("remove " + std::to_string(h)); }
// Reports failure with a zeroed name, so no remote name is at hand and the records of the node
// show the adapter's fixed name instead.
uint8_t BTA_DmGetCachedRemoteName(const BD_ADDR, bt_dev_name name) {
  std::memset(name, 0, sizeof(bt_dev_name));
  return BTA_FAILURE;
}

// ---------------------------------------------------------------- the server
int ZML_IF_ServerInit() { return ZMLIF_ALREADY_STARTED; }
// The handle is 40 plus the subsystem number. ZML_IF_CtrlSend does not look at the handle it gets;
// it checks the subsystem instead.
int ZML_IF_RegisterSubSystem(int* handle, uint16_t sub, tZMLIF_DATA_CB, tZMLIF_CTRL_CB) {
  *handle = 40 + sub;
  return 0;
}
// Stores the decimal id, a space and the parameters as hex. With a four-digit id, a message of n
// bytes gives 5 + 2 * n characters, which the size checks below rely on.
int ZML_IF_CtrlSend(int, uint16_t sub, uint16_t id, const void* params, uint16_t len) {
  EXPECT_EQ(sub, ZMLIF_SUB_HH);
  g_sent.push_back(std::to_string(id) + " " + Hex(static_cast<const uint8_t*>(params), len));
  return 0;
}
uint16_t ZML_IF_CtrlParamLen() { return g_param_len; }

// ---------------------------------------------------------------- what the trace map reaches (kept out)
#define ZML_HH_TRACE_SETTER(name) \
  uint8_t name(uint8_t level) { return level; }
// Each use defines one function that sets nothing and hands back the level it was given.
ZML_HH_TRACE_SETTER(A2D_SetTraceLevel)
ZML_HH_TRACE_SETTER(AVDT_SetTraceLevel)
ZML_HH_TRACE_SETTER(AVRC_SetTraceLevel)
ZML_HH_TRACE_SETTER(BIP_SetTraceLevel)
ZML_HH_TRACE_SETTER(BNEP_SetTraceLevel)
ZML_HH_TRACE_SETTER(BPP_SetTraceLevel)
ZML_HH_TRACE_SETTER(BTM_SetTraceLevel)
ZML_HH_TRACE_SETTER(BTU_SetTraceLevel)
ZML_HH_TRACE_SETTER(DUN_SetTraceLevel)
ZML_HH_TRACE_SETTER(GAP_SetTraceLevel)
ZML_HH_TRACE_SETTER(GOEP_SetTraceLevel)
ZML_HH_TRACE_SETTER(L2CA_SetTraceLevel)
ZML_HH_TRACE_SETTER(OBX_SetTraceLevel)
ZML_HH_TRACE_SETTER(PAN_SetTraceLevel)
ZML_HH_TRACE_SETTER(PORT_SetTraceLevel)
ZML_HH_TRACE_SETTER(SDP_SetTraceLevel)

namespace {

const BD_ADDR kDev = {0x00, 0xAA, 0x01, 0x00, 0x00, 0x42};
const std::string kDevHex = "00aa01000042";

// Brings the adapter up once per test and drives it from both sides: Ctrl delivers framework
// requests, Evt delivers module events, and the bta_hh_co_ functions are called directly. The
// results are read from g_calls, g_sent and the node's record file.
class BtappHhTest : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/zml-bthid-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The folders misc/bthid are not made here; the records read back later show that the node
    // code makes them.
    record_ = dir_ + "/misc/bthid/bthid.rec";
    platform_hid_node_set_paths(record_.c_str(), nullptr);
    property_set(BTHID_PROP_BACKEND, "record");
    property_set(BTHID_PROP_RECORD_FAIL, "0");
    property_set(BTAPP_HH_PROP_SEC, "");
    property_set(BTAPP_HH_PROP_POINTER_SEC, "");
    g_calls.clear();
    g_sent.clear();
    // Every line the adapter writes goes through the log, none to standard output.
    testing::internal::CaptureStdout();
    btapp_hh_init();
    // Enabling makes the adapter pass its callback to the module, without which Evt has nothing to
    // call. The list is cleared afterwards, so each test starts without the enable line.
    Ctrl(ZMLIF_HH_ENABLE, {});
    ASSERT_NE(g_cback, nullptr);
    g_calls.clear();
  }
  void TearDown() override {
    // Closes the nodes a test left open, for handles 0 to 7; btapp_hh_node_of gives a negative
    // value for a handle without one. This comes before the output check, so lines written while
    // closing are covered as well.
    for (uint8_t h = 0; h < 8; ++h)
      if (btapp_hh_node_of(h) >= 0) bta_hh_co_close(h, 2);
    platform_hid_node_set_paths(nullptr, nullptr);
    // Fetching the text also ends the capture begun in SetUp. Without it the next test could not
    // start its own, as googletest allows one capture of standard output at a time.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "every line of the adapter is a log line";
    std::remove(record_.c_str());
    KernelTest::TearDown();
  }
  // Delivers one request synchronously. An empty parameter list arrives as a null pointer with
  // length 0.
  static void Ctrl(uint16_t id, std::vector<uint8_t> params) {
    g_param_len = static_cast<uint16_t>(params.size());
    btapp_hh_on_rx_ctrl(52, id, params.empty() ? nullptr : params.data());
  }
  // Requests about a device begin with its six address bytes; rest follows directly behind them.
  static std::vector<uint8_t> WithAddr(std::vector<uint8_t> rest) {
    std::vector<uint8_t> p;
    for (uint8_t b : kDev) p.push_back(b);
    for (uint8_t b : rest) p.push_back(b);
    return p;
  }
  // Builds a report request: address, type, three zero bytes, then the text with its terminating
  // zero. The text therefore starts at byte 10.
  static std::vector<uint8_t> Text(uint8_t type, const std::string& text) {
    std::vector<uint8_t> p = WithAddr({type, 0, 0, 0});
    p.insert(p.end(), text.begin(), text.end());
    p.push_back(0);
    return p;
  }
  // Works on its own copy of the event data, so the callback may change it, but a pointer to it is
  // good only during the call.
  static void Evt(uint8_t event, tBTA_HH d) { g_cback(event, &d); }
  static tBTA_HH Conn(uint8_t status, uint8_t handle) {
    tBTA_HH d{};
    std::memcpy(d.conn.bda, kDev, 6);
    d.conn.status = status;
    d.conn.handle = handle;
    return d;
  }
  // Drops each line's first word, up to the first space. In a line without a space find gives
  // npos, npos + 1 wraps to 0, and the line is kept whole. A missing file gives an empty list.
  Lines Record() const {
    Lines out;
    std::ifstream in(record_);
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
  // Returns the lines and empties the list, so the next check sees only what happened after this
  // one.
  static Lines Take(Lines& v) {
    Lines out = v;
    v.clear();
    return out;
  }
  // The connection flow up to the descriptor request, with the node open.
  void Connect(uint8_t handle = 0) {
    // The node is opened before the open event, as that event's message to the framework already
    // tells whether the node could be opened. The two events together draw a set-idle and then a
    // descriptor request from the adapter.
    bta_hh_co_open(handle, 0x40, 0x8005, 2);
    Evt(BTA_HH_OPEN_EVT, Conn(0, handle));
    tBTA_HH d{};
    d.dev_status.handle = handle;
    Evt(BTA_HH_SET_IDLE_EVT, d);
  }
  // The event points into bytes and copies nothing, so the vector must outlive the Evt call.
  // Taking it by non-const reference keeps temporaries out.
  static tBTA_HH Dscp(std::vector<uint8_t>& bytes) {
    tBTA_HH d{};
    d.dscp_info.vendor_id = 0x1234;
    d.dscp_info.product_id = 0x5678;
    d.dscp_info.version = 0x0100;
    d.dscp_info.ctry_code = 0x21;
    d.dscp_info.dl_len = static_cast<uint16_t>(bytes.size());
    d.dscp_info.dsc_list = bytes.data();
    return d;
  }

  std::string dir_, record_;
};

TEST_F(BtappHhTest, EnableAndEachOpenTakeTheirSecurityFromTheSettings) {
  // In cod, the minor class bits tell the device kinds apart: 0x40 marks a keyboard, 0x80 a
  // pointing device. The keyboard rows expect 0x37 under both settings, so the weaker settings do
  // not reach keyboards.
  struct Row {
    const char* host_setting;
    const char* pointer_setting;
    uint32_t cod;
    const char* enable;
    const char* open;
  };
  const Row rows[] = {
      // Defaults: authentication and encryption, also for pointing devices.
      {"", "", 0x002580, "enable 0x36", "open 00aa01000042 mode=0 sec=0x36"},
      {"", "", 0x002540, "enable 0x36", "open 00aa01000042 mode=0 sec=0x37"},  // keyboard
      // The settings can give the weaker forms back.
      {"0", "0", 0x002580, "enable 0x00", "open 00aa01000042 mode=0 sec=0x00"},
      {"0", "0", 0x002540, "enable 0x00", "open 00aa01000042 mode=0 sec=0x37"},
      {"zz", "123", 0x002580, "enable 0x36", "open 00aa01000042 mode=0 sec=0x36"},  // malformed: defaults
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.host_setting) + "/" + row.pointer_setting);
    property_set(BTAPP_HH_PROP_SEC, row.host_setting);
    property_set(BTAPP_HH_PROP_POINTER_SEC, row.pointer_setting);
    // Enabled again in each row, so that the new host setting shows in the enable line; the open
    // that follows shows the one for the device.
    Ctrl(ZMLIF_HH_ENABLE, {});
    // The class of device travels low byte first in four bytes: 0x002540 becomes 40 25 00 00.
    Ctrl(ZMLIF_HH_OPEN, WithAddr({uint8_t(row.cod), uint8_t(row.cod >> 8), uint8_t(row.cod >> 16), 0}));
    EXPECT_EQ(Take(g_calls), (Lines{row.enable, row.open}));
  }
}

TEST_F(BtappHhTest, FifthOpenIsRefusedWithoutContactingTheDevice) {
  // The node calls alone fill the four places; no open event is needed for a device to count as
  // connected.
  for (uint8_t h = 0; h < 4; ++h) bta_hh_co_open(h, 0x40, 0, 2);
  EXPECT_EQ(btapp_hh_connected_count(), 4);
  Ctrl(ZMLIF_HH_OPEN, WithAddr({0x40, 0x25, 0x00, 0x00}));
  EXPECT_TRUE(g_calls.empty());
  // The refusal is answered like an open, with the same message id and address, but with a nonzero
  // value where a successful open has zeros.
  EXPECT_EQ(Take(g_sent), (Lines{"4581 " + kDevHex + "00000000" + "2104" + "0000"}));
}

TEST_F(BtappHhTest, ConnectedDeviceIsDescribedToItsNodeAndItsReportsWritten) {
  Connect();
  EXPECT_EQ(Take(g_calls), (Lines{"set-idle 0 0", "get-dscp 0"}));
  EXPECT_EQ(Take(g_sent), (Lines{"4581 " + kDevHex + "00000000" + "0000" + "0000"}));
  std::vector<uint8_t> dscp = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0};
  Evt(BTA_HH_GET_DSCP_EVT, Dscp(dscp));
  // The module keeps the device with what the kernel got; the framework
  // gets the device information with the descriptor.
  EXPECT_EQ(Take(g_calls), (Lines{"add " + kDevHex + " attr=0x8005 sub=0x40 app=2 vid=1234 len=7 05010906a101c0"}));
  // Numbers go out low byte first: attribute mask 0x8005 as 0580, vendor 0x1234 as 3412,
  // descriptor length 7 as 0700. The module call above prints the same values as plain numbers.
  EXPECT_EQ(Take(g_sent), (Lines{"4584 " + kDevHex + "0580" + "40" + "02" + "3412" + "7856" + "0001" + "21" + "0700" +
                                 "05010906a101c0"}));
  const uint8_t r1[] = {0x00, 0x00, 0x0B, 0, 0, 0, 0, 0};
  const uint8_t r2[] = {0x00, 0x00, 0x00, 0, 0, 0, 0, 0};
  bta_hh_co_data(0, r1, sizeof(r1), 0, 0x40, 0x21, 2);
  bta_hh_co_data(0, r2, sizeof(r2), 0, 0x40, 0x21, 2);
  bta_hh_co_close(0, 2);
  bta_hh_co_data(0, r1, sizeof(r1), 0, 0x40, 0x21, 2);  // after the close: dropped
  tBTA_HH st{};
  st.dev_status.handle = 0;
  // The node is already closed by bta_hh_co_close. This event tells the framework, and the record
  // below holds a single "close", so it does not close the node again.
  Evt(BTA_HH_CLOSE_EVT, st);
  EXPECT_EQ(Take(g_sent), (Lines{"4582 " + kDevHex + "00000000" + "0000" + "0000"}));
  EXPECT_EQ(btapp_hh_connected_count(), 0);
  EXPECT_EQ(Record(), (Lines{"open", "name Morvane Bluetooth HID",
                             "info vendor=0x1234 product=0x5678 version=0x0100 country=0x21",
                             "descriptor len=7 05010906a101c0", "input len=8 00000b0000000000",
                             "input len=8 0000000000000000", "close"}));
}

// The fail setting holds the number of the ioctl that fails. The records show the order of the
// steps: 5 comes with the name, 3 with the device information, 1 with the descriptor, and the
// first failure ends the sequence with a close.
TEST_F(BtappHhTest, FailingIoctlClosesTheNodeAndNothingMoreReachesIt) {
  struct Row {
    const char* fail;
    Lines record;
  };
  const Row rows[] = {
      {"5", {"open", "ioctl 5 failed", "close"}},
      {"3", {"open", "name Morvane Bluetooth HID", "ioctl 3 failed", "close"}},
      {"1",
       {"open", "name Morvane Bluetooth HID", "info vendor=0x1234 product=0x5678 version=0x0100 country=0x21",
        "ioctl 1 failed", "close"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fail);
    // Removed so that each row compares its own lines, not those of the row before.
    std::remove(record_.c_str());
    property_set(BTHID_PROP_RECORD_FAIL, row.fail);
    Connect();
    std::vector<uint8_t> dscp = {0x05, 0x01, 0xC0};
    Evt(BTA_HH_GET_DSCP_EVT, Dscp(dscp));
    EXPECT_EQ(btapp_hh_node_of(0), -1);
    const uint8_t r[] = {0x00, 0x00, 0x04, 0, 0, 0, 0, 0};
    // The handle has no node any more, so this report must leave no line in the record.
    bta_hh_co_data(0, r, sizeof(r), 0, 0x40, 0x21, 2);
    EXPECT_EQ(Record(), row.record);
    // Not kept by the module; the information event carries no descriptor.
    EXPECT_EQ(Take(g_calls), (Lines{"set-idle 0 0", "get-dscp 0"}));
    ASSERT_EQ(g_sent.size(), 2u);
    // The first message is the open event. The second still describes the device but ends with
    // length 0000, although the event brought three descriptor bytes.
    EXPECT_EQ(g_sent[1], "4584 " + kDevHex + "0580" + "40" + "02" + "3412" + "7856" + "0001" + "21" + "0000");
    g_sent.clear();
    tBTA_HH st{};
    // The zeroed event names handle 0. It ends this row's connection, so that the next row can
    // connect with the same handle.
    Evt(BTA_HH_CLOSE_EVT, st);
    g_sent.clear();
  }
}

TEST_F(BtappHhTest, DescriptorBeyondTheNodesRoomIsNotSentButStillReported) {
  Connect();
  g_calls.clear();
  g_sent.clear();
  std::vector<uint8_t> dscp(1021, 0x55);
  Evt(BTA_HH_GET_DSCP_EVT, Dscp(dscp));
  const Lines rec = Record();
  // The three lines are the open, the name and the information. There is neither a descriptor nor
  // a close: an oversized descriptor is skipped and the node stays open, unlike after a failing
  // ioctl.
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[2].rfind("info ", 0), 0u);
  ASSERT_EQ(g_sent.size(), 1u);
  // "4584 " takes 5 characters, then come two per byte: 19 fixed bytes (address 6, mask 2,
  // subclass 1, application 1, vendor, product and version 2 each, country 1, length 2) and 1021
  // of descriptor, 2085 in all.
  EXPECT_EQ(g_sent[0].size(), 5 + 2 * (19 + 1021u));
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].rfind("add " + kDevHex + " attr=0x8005 sub=0x40 app=2 vid=1234 len=1021 ", 0), 0u);
}

TEST_F(BtappHhTest, NodeThatCannotOpenIsReportedWithTheOpen) {
  // Folders cannot be created under /proc, even by root, so the open of the node fails wherever
  // the test runs.
  platform_hid_node_set_paths("/proc/no/such/folder/bthid.rec", nullptr);
  Connect();
  EXPECT_EQ(Take(g_sent), (Lines{"4581 " + kDevHex + "00000000" + "2200" + "0000"}));
  // No set-idle follows an open whose node failed. The descriptor request still appears, because
  // Connect sends the set-idle event itself.
  EXPECT_EQ(Take(g_calls), (Lines{"get-dscp 0"}));
}

TEST_F(BtappHhTest, ReportTextsBecomeReportBuffers) {
  bta_hh_co_open(0, 0x40, 0x8005, 2);
  Evt(BTA_HH_OPEN_EVT, Conn(0, 0));
  g_calls.clear();
  g_sent.clear();
  // Digits are paired from the left and a last single digit makes a byte of its own: 0A, 0B, 0
  // gives 0a 0b 00.
  Ctrl(ZMLIF_HH_SET_RPT, Text(2, "0A0B0"));     // five digits: three bytes
  Ctrl(ZMLIF_HH_SEND_DATA, Text(2, "0102"));
  Ctrl(ZMLIF_HH_SET_RPT, Text(4, "01"));        // no such report type
  Ctrl(ZMLIF_HH_SEND_DATA, Text(2, "xyz"));     // no byte: nothing sent
  // 500 digits would make 250 bytes; the cut to 200 leaves the 400 digits expected below.
  Ctrl(ZMLIF_HH_SEND_DATA, Text(2, std::string(500, 'f')));  // cut to 200 bytes
  std::vector<uint8_t> unterminated = WithAddr({2, 0, 0, 0, '1', '2'});
  // With no terminating zero, the parser has to stop at the message length; the two digits give
  // the single byte 12.
  Ctrl(ZMLIF_HH_SEND_DATA, unterminated);       // the text ends with the message
  // Type 1, report id 3, then the size low byte first: 40 00 is 64.
  Ctrl(ZMLIF_HH_GET_RPT, WithAddr({1, 3, 0x40, 0x00}));
  Ctrl(ZMLIF_HH_SET_PROTO, WithAddr({1}));
  Ctrl(ZMLIF_HH_SET_PROTO, WithAddr({2}));      // no such mode
  // Nine requests lead to six calls: the unknown report type, the text without digits and the
  // unknown protocol mode are dropped without a call.
  EXPECT_EQ(Take(g_calls), (Lines{"set-report 0 2 0a0b00 offset=14", "send 0 0102", "send 0 " + std::string(400, 'f'),
                                  "send 0 12", "get-report 0 1 3 64", "set-proto 0 1"}));
}

TEST_F(BtappHhTest, AddedDevicesAreRecordedOnceAndForgottenWithTheirBond) {
  BD_ADDR other = {0x00, 0xAA, 0x01, 0x00, 0x00, 0x77};
  // One device added after each of twenty connections, and a second one.
  for (int i = 0; i < 20; ++i) Evt(BTA_HH_ADD_DEV_EVT, Conn(0, 0));
  tBTA_HH d = Conn(0, 1);
  std::memcpy(d.conn.bda, other, 6);
  Evt(BTA_HH_ADD_DEV_EVT, d);
  // Its bond removed: the module forgets it; then the other one, found
  // behind the first record's place.
  btapp_hh_remove_device(kDev);
  btapp_hh_remove_device(kDev);  // no record left: nothing
  btapp_hh_remove_device(other);
  // Three removals give two calls, one per recorded address with the handle from its add event.
  // Had the repeated adds made further records, the second removal of kDev would have found one.
  EXPECT_EQ(Take(g_calls), (Lines{"remove 0", "remove 1"}));
}

// A list request is answered from what the adapter keeps, whoever listened
// when it learnt it: one event per device, the open ones first with the
// information they were described with, then those only added.
TEST_F(BtappHhTest, ListRequestIsAnsweredWithEveryDeviceTheAdapterKnows) {
  const std::string zeros13(26, '0');  // a record's fields after the address
  Ctrl(ZMLIF_HH_GET_DEVS, {});
  // With no device known, one message still goes out, all zeros, so the requester gets an answer
  // in this case too.
  EXPECT_EQ(Take(g_sent), (Lines{"4585 000000" + std::string(12, '0') + zeros13}));

  const BD_ADDR other = {0x00, 0xAA, 0x01, 0x00, 0x00, 0x77};
  tBTA_HH added = Conn(0, 1);
  std::memcpy(added.conn.bda, other, 6);
  Evt(BTA_HH_ADD_DEV_EVT, added);
  Connect(0);  // open, not described yet
  g_sent.clear();
  Ctrl(ZMLIF_HH_GET_DEVS, {});
  // The three head bytes are the position, the number of devices and the open flag: 01 02 01 is
  // the first of two, open. The open device comes first although the other was added before it.
  // Before the descriptor event its last nine bytes, vendor to length, are zero.
  EXPECT_EQ(Take(g_sent), (Lines{"4585 010201" + kDevHex + "0580" + "40" + "02" + std::string(18, '0'),
                                 "4585 020200" + std::string("00aa01000077") + zeros13}));

  std::vector<uint8_t> dscp = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0};
  Evt(BTA_HH_GET_DSCP_EVT, Dscp(dscp));
  Evt(BTA_HH_ADD_DEV_EVT, Conn(0, 0));  // the module added it: one record
  const std::string info = kDevHex + "0580" + "40" + "02" + "3412" + "7856" + "0001" + "21";
  g_sent.clear();
  Ctrl(ZMLIF_HH_GET_DEVS, {});
  EXPECT_EQ(Take(g_sent), (Lines{"4585 010201" + info + "0700" + "05010906a101c0",
                                 "4585 020200" + std::string("00aa01000077") + zeros13}));

  // Closed: known, no longer open.
  bta_hh_co_close(0, 2);
  tBTA_HH st{};
  st.dev_status.handle = 0;
  Evt(BTA_HH_CLOSE_EVT, st);
  g_sent.clear();
  Ctrl(ZMLIF_HH_GET_DEVS, {});
  // With nothing open the order is that of adding, so kDev moves behind the other device. Its
  // description went with the connection: only the address is left.
  EXPECT_EQ(Take(g_sent), (Lines{"4585 010200" + std::string("00aa01000077") + zeros13,
                                 "4585 020200" + kDevHex + zeros13}));

  // A descriptor that fits the information event but not beside the list
  // record's head is left out of the list record.
  Connect(0);
  // Sized so that the information event is exactly ZMLIF_TX_MAX_PARAMS bytes. A list record has
  // three head bytes more, so the same descriptor no longer fits there.
  std::vector<uint8_t> big(ZMLIF_TX_MAX_PARAMS - BTAPP_HH_INFO_FIXED_LEN, 0x55);
  Evt(BTA_HH_GET_DSCP_EVT, Dscp(big));
  ASSERT_EQ(g_sent.back().size(), 5 + 2u * ZMLIF_TX_MAX_PARAMS);
  g_sent.clear();
  Ctrl(ZMLIF_HH_GET_DEVS, {});
  ASSERT_EQ(g_sent.size(), 2u);
  // Vendor, product, version and country are kept; the length is sent as 0000 so that it matches
  // the missing descriptor.
  EXPECT_EQ(g_sent[0], "4585 010201" + info + "0000");
}

TEST_F(BtappHhTest, RequestsForDevicesNotOpenAndShortRequests) {
  Ctrl(ZMLIF_HH_CLOSE, WithAddr({}));
  Ctrl(ZMLIF_HH_VUP, WithAddr({}));
  Ctrl(ZMLIF_HH_GET_PROTO, WithAddr({}));       // ignored
  Ctrl(ZMLIF_HH_SEND_DATA, Text(2, "01"));      // ignored
  Ctrl(ZMLIF_HH_OPEN, {0x00, 0xAA, 0x01});      // no whole address
  Ctrl(ZMLIF_HH_OPEN, WithAddr({0x40, 0x25}));  // no whole class of device
  // A descriptor length beyond the message.
  Ctrl(ZMLIF_HH_HID_INFO, WithAddr({0x05, 0x00, 0x40, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x00, 0x05, 0x01}));
  // The message is evaluated only if the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(g_calls.empty()) << g_calls.front();
  const std::string not_open = kDevHex + "00000000" + "2000" + "0000";
  // Close and unplug are each answered with a close event that has a nonzero value after the
  // zeros; the other requests for a device that is not open get no answer.
  EXPECT_EQ(Take(g_sent), (Lines{"4582 " + not_open, "4582 " + not_open}));
  // Here the length, 02 00, matches the two bytes that follow. The device is added although it has
  // no open connection.
  Ctrl(ZMLIF_HH_HID_INFO, WithAddr({0x05, 0x80, 0x40, 0x02, 0x34, 0x12, 0, 0, 0, 1, 0x21, 0x02, 0x00, 0x05, 0x01}));
  EXPECT_EQ(Take(g_calls), (Lines{"add " + kDevHex + " attr=0x8005 sub=0x40 app=2 vid=1234 len=2 0501"}));
}

}  // namespace

// The uhid backend: the node's operations as this machine's uhid events,
// written here to a plain file in place of /dev/uhid.
#include <linux/uhid.h>

namespace {

// Points the uhid backend at an ordinary temporary file. mkstemp creates it and its descriptor is
// closed at once, because the backend opens the path itself.
class HidNodeUhidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zml-uhid-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    platform_hid_node_set_paths(nullptr, path_.c_str());
    property_set(BTHID_PROP_BACKEND, "uhid");
  }
  void TearDown() override {
    platform_hid_node_set_paths(nullptr, nullptr);
    property_set(BTHID_PROP_BACKEND, "");
    std::remove(path_.c_str());
  }
  std::string path_;
};

TEST_F(HidNodeUhidTest, DeviceIsCreatedWithItsDescriptionAndEachReportIsOneInputEvent) {
  ASSERT_EQ(platform_hid_node_backend(), HidNodeBackend::kUhid);
  const int fd = platform_hid_node_open();
  ASSERT_GE(fd, 0);
  const uint8_t early[] = {0x00};
  EXPECT_EQ(platform_hid_node_write(fd, early, sizeof(early)), -1);  // no device before its descriptor
  // Name and information write no event of their own. They are held until the descriptor arrives,
  // and the create event then carries all three.
  EXPECT_EQ(platform_hid_node_ioctl(fd, BTHID_IOCTL_NAME, "Rig Keyboard"), 0);
  bthid_devinfo info{0x1234, 0x5678, 0x0100, 0x21};
  EXPECT_EQ(platform_hid_node_ioctl(fd, BTHID_IOCTL_DEVINFO, &info), 0);
  bthid_dscp d{};
  d.size = 3;
  d.data[0] = 0x05;
  d.data[1] = 0x01;
  d.data[2] = 0xC0;
  EXPECT_EQ(platform_hid_node_ioctl(fd, BTHID_IOCTL_DSCP, &d), 0);
  const uint8_t report[] = {0x00, 0x00, 0x0B, 0, 0, 0, 0, 0};
  EXPECT_EQ(platform_hid_node_write(fd, report, sizeof(report)), static_cast<ssize_t>(sizeof(report)));
  d.size = BTHID_MAX_DSCP_BUF_LEN + 1;
  // One byte over the limit is refused before anything is written, which the count of three events
  // below confirms.
  EXPECT_EQ(platform_hid_node_ioctl(fd, BTHID_IOCTL_DSCP, &d), -1);
  EXPECT_EQ(platform_hid_node_close(fd), 0);

  std::ifstream in(path_, std::ios::binary);
  std::vector<uhid_event> ev;
  // Reads whole uhid_event structures, so each event must have been written at full size; a
  // shorter one would shift all that follow.
  for (uhid_event e; in.read(reinterpret_cast<char*>(&e), sizeof(e));) ev.push_back(e);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].type, UHID_CREATE2);
  EXPECT_STREQ(reinterpret_cast<const char*>(ev[0].u.create2.name), "Rig Keyboard");
  EXPECT_EQ(ev[0].u.create2.bus, 5);  // Bluetooth
  EXPECT_EQ(ev[0].u.create2.vendor, 0x1234u);
  EXPECT_EQ(ev[0].u.create2.product, 0x5678u);
  EXPECT_EQ(ev[0].u.create2.version, 0x0100u);
  EXPECT_EQ(ev[0].u.create2.country, 0x21u);
  ASSERT_EQ(ev[0].u.create2.rd_size, 3);
  EXPECT_EQ(ev[0].u.create2.rd_data[2], 0xC0);
  EXPECT_EQ(ev[1].type, UHID_INPUT2);
  // The size is asserted first, so that the comparison does not run over bytes the event did not
  // fill.
  ASSERT_EQ(ev[1].u.input2.size, sizeof(report));
  EXPECT_EQ(std::memcmp(ev[1].u.input2.data, report, sizeof(report)), 0);
  EXPECT_EQ(ev[2].type, UHID_DESTROY);
}

}  // namespace
