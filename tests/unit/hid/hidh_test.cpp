// The HID host against a recording double of L2CAP and the device manager:
// channel set-up both ways and its refusals, the transactions sent (with
// DATA/DATC segmentation by the peer's MTU) and received, virtual cable
// unplug, repaging after a failed page or a lost link, and the parse of a
// HID service record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_sec.h"
#include "stack/btu/btu.h"
#include "stack/hid/hidh_int.h"
#include "tests/support/pool_check.h"
#include "tests/unit/hid/hidh_lower_double.h"

using ::testing::ElementsAre;

using hid_test::Hex;
using hid_test::lower;

namespace {

// Log of the host's reports to its user, one line for each call of Cb, in the form "ev3 h=0
// data=0x1: 00 00 04 00". Tests compare whole lines, so a change to the format in Cb touches
// nearly every expectation below.
std::vector<std::string> events;

// The report buffer belongs to the callback: its bytes are turned into text first and only then is
// it returned to its pool. Events without a buffer get no ": " part.
void Cb(uint8_t h, uint8_t ev, uint32_t data, BT_HDR* p) {
  char t[64];
  snprintf(t, sizeof(t), "ev%u h=%u data=0x%x", ev, h, data);
  std::string s = t;
  if (p) {
    s += ": " + Hex(bt_hdr_payload(p), p->len);
    GKI_freebuf(p);
  }
  events.push_back(s);
}

const BD_ADDR kDev = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Every test starts with one registered device, kDev, whose handle is 0. The double is replaced
// before HID_HostInit runs, and the callback is registered before the device is added.
class HidTest : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    lower = hid_test::Lower();
    events.clear();
    HID_HostInit();
    HID_HostSetTraceLevel(0);
    ASSERT_EQ(HID_HostRegister(Cb), HID_SUCCESS);
    ASSERT_EQ(HID_HostAddDev(kDev, HID_NORMALLY_CONNECTABLE, &h_), HID_SUCCESS);
    // Drops whatever set-up itself recorded, so that a test's call list begins with the first call
    // the test causes.
    lower.calls.clear();
  }
  void TearDown() override {
    // The map is keyed by pointers to timer entries and is global, so pending entries are dropped
    // rather than left for later code.
    lower.timers.clear();
    KernelTest::TearDown();
  }
  // Plays both halves of one channel's configuration: the device's own request, then its
  // acceptance of the host's. A channel counts as configured only after both. An mtu of 0 means
  // that the device's request names no MTU at all.
  void Cfg(uint16_t cid, uint16_t mtu) {
    l2c_cfg_info c{};
    c.mtu_present = mtu != 0;
    c.mtu = mtu;
    hidh_l2c_config_ind(cid, &c);
    l2c_cfg_info ok{};
    hidh_l2c_config_cfm(cid, &ok);
  }
  // The host opens both channels; the device's configurations name mtu.
  void Open(uint16_t mtu = 48) {
    // The double numbers channels from 0x41, so in a fresh test control is 0x41 and interrupt
    // 0x42. Open relies on this and therefore has to be the first connection a test makes.
    ASSERT_EQ(HID_HostOpenDev(h_), HID_SUCCESS);
    hidh_l2c_connect_cfm(0x41, L2CAP_CONN_OK);
    hidh_l2c_connect_cfm(0x42, L2CAP_CONN_OK);
    Cfg(0x41, mtu);
    Cfg(0x42, mtu);
    // The open event must have arrived by now; the logs are then emptied so that tests see only
    // what follows the set-up.
    ASSERT_EQ(events.back(), "ev0 h=0 data=0x0");
    events.clear();
    lower.sent.clear();
    lower.calls.clear();
  }
  // Hands the host one L2CAP packet whose first byte is the transaction header. The buffer passes
  // to hidh_l2c_data_ind and is not touched here afterwards.
  void Receive(uint16_t cid, const std::vector<uint8_t>& b) {
    BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    p->offset = 8;
    p->len = uint16_t(b.size());
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!b.empty()) memcpy(bt_hdr_payload(p), b.data(), b.size());
    hidh_l2c_data_ind(cid, p);
  }
  // Builds a payload that counts 00, 01, 02 and so on, so that a sent packet shows which part of
  // the report it carries. The offset of 20 leaves room in front of the payload for headers.
  BT_HDR* Report(size_t n) {
    BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    p->offset = 20;
    p->len = uint16_t(n);
    for (size_t i = 0; i < n; ++i) bt_hdr_payload(p)[i] = uint8_t(i);
    return p;
  }
  // Starts at a value no device gets, since handles run from 0 to 6.
  uint8_t h_ = 0xFF;
};

TEST_F(HidTest, OutgoingSetupOpensControlThenInterruptAfterSecurity) {
  ASSERT_EQ(HID_HostOpenDev(h_), HID_SUCCESS);
  EXPECT_EQ(HID_HostOpenDev(h_), HID_ERR_CONN_IN_PROCESS);
  hidh_l2c_connect_cfm(0x41, L2CAP_CONN_OK);
  // The interrupt channel is requested only once the control channel is confirmed and the security
  // check has passed.
  EXPECT_THAT(lower.calls, ElementsAre("ConnectReq 17", "SecReq psm 17 orig 1 proto 6 chan 2", "ConnectReq 19",
                                       "ConfigReq 0x41 mtu 640"));
  hidh_l2c_connect_cfm(0x42, L2CAP_CONN_OK);
  // Control alone is ready here, so no open event may appear yet.
  Cfg(0x41, 0);
  EXPECT_TRUE(events.empty());
  Cfg(0x42, 2000);
  EXPECT_THAT(events, ElementsAre("ev0 h=0 data=0x0"));
  // The device named 2000, but the host keeps no more than 640, the MTU it also asks for itself.
  EXPECT_EQ(hh_cb.devices[0].rem_mtu, 640);
  EXPECT_EQ(HID_HostOpenDev(h_), HID_ERR_ALREADY_CONN);
}

TEST_F(HidTest, IncomingChannelsAreCheckedAndAccepted) {
  const BD_ADDR other = {1, 2, 3, 4, 5, 6};
  // An address that was never added is refused with result 3, security block, without a security
  // request.
  hidh_l2c_connect_ind(other, 0x50, HID_PSM_CONTROL, 1);
  // A known device may not open interrupt before control: this is refused with result 4, no
  // resources. The same request succeeds below once control has been accepted.
  hidh_l2c_connect_ind(kDev, 0x51, HID_PSM_INTERRUPT, 2);
  hidh_l2c_connect_ind(kDev, 0x52, HID_PSM_CONTROL, 3);
  hidh_l2c_connect_ind(kDev, 0x53, HID_PSM_INTERRUPT, 4);
  EXPECT_THAT(lower.calls, ElementsAre("ConnectRsp 0x50 result 3", "ConnectRsp 0x51 result 4",
                                       "SecReq psm 17 orig 0 proto 6 chan 2", "ConnectRsp 0x52 result 0",
                                       "ConfigReq 0x52 mtu 640", "ConnectRsp 0x53 result 0", "ConfigReq 0x53 mtu 640"));
  Cfg(0x52, 48);
  Cfg(0x53, 48);
  EXPECT_THAT(events, ElementsAre("ev0 h=0 data=0x0"));
  EXPECT_EQ(hh_cb.devices[0].rem_mtu, 48);
}

TEST_F(HidTest, IncomingControlRefusedBySecurityIsAnsweredSecurityBlock) {
  // Any other test leaves this at 0, which lets the check pass.
  lower.sec_result = 5;
  hidh_l2c_connect_ind(kDev, 0x52, HID_PSM_CONTROL, 3);
  EXPECT_THAT(lower.calls, ElementsAre("SecReq psm 17 orig 0 proto 6 chan 2", "ConnectRsp 0x52 result 3"));
  // The refusal must not leave the device half connected.
  EXPECT_EQ(hh_cb.devices[0].conn_state, HID_CONN_STATE_UNUSED);
}

// Here len counts the report's bytes without the header, while sent lists whole packets, each
// prefixed with its channel.
struct SegCase {
  const char* name;
  size_t len;
  std::vector<std::string> sent;
};
// GoogleTest finds this by name when it prints a parameter; without it a failure would show the
// struct's raw bytes.
void PrintTo(const SegCase& c, std::ostream* os) { *os << c.name; }
class HidSegmentTable : public HidTest, public ::testing::WithParamInterface<SegCase> {};

// With a peer MTU of 8: DATA takes 7 payload bytes, each DATC as many.
TEST_P(HidSegmentTable, ReportIsSegmentedByThePeerMtu) {
  Open(8);
  ASSERT_EQ(HID_HostWriteDev(h_, HID_TRANS_DATA, 2, 0, 0, Report(GetParam().len)), HID_SUCCESS);
  EXPECT_EQ(lower.sent, GetParam().sent);
}
// A packet that fills the MTU tells the receiver that more follows. A report of 7 bytes fills the
// first packet exactly, so a bare b2 has to end it; 19 bytes split into 7, 7 and 5, and the short
// last packet ends the report by itself.
INSTANTIATE_TEST_SUITE_P(
    Hid, HidSegmentTable,
    ::testing::Values(SegCase{"BelowMtu", 6, {"0x42: a2 00 01 02 03 04 05"}},
                      SegCase{"ExactlyMtuGetsEmptyDatc", 7, {"0x42: a2 00 01 02 03 04 05 06", "0x42: b2"}},
                      SegCase{"TwoFullAndFive", 19,
                              {"0x42: a2 00 01 02 03 04 05 06", "0x42: b2 07 08 09 0a 0b 0c 0d",
                               "0x42: b2 0e 0f 10 11 12"}}),
    [](const auto& i) { return std::string(i.param.name); });

struct CmdCase {
  const char* name;
  uint8_t type, param;
  uint16_t data;
  uint8_t rid;
  const char* sent;
};
void PrintTo(const CmdCase& c, std::ostream* os) { *os << c.name; }
class HidCommandTable : public HidTest, public ::testing::WithParamInterface<CmdCase> {};

TEST_P(HidCommandTable, CommandBytesOnTheControlChannel) {
  Open();
  const CmdCase& c = GetParam();
  ASSERT_EQ(HID_HostWriteDev(h_, c.type, c.param, c.data, c.rid, nullptr), HID_SUCCESS);
  EXPECT_THAT(lower.sent, ElementsAre(c.sent));
}
// The first byte is type << 4 | param. GetReportSized gives 4 << 4 | 8 = 0x48, then report id 03,
// then the size 0x0140 low byte first as 40 01. A report id of 0 adds no byte, as GetReportInput
// shows, and SetIdle sends its data as a single byte.
INSTANTIATE_TEST_SUITE_P(
    Hid, HidCommandTable,
    ::testing::Values(CmdCase{"GetReportSized", 4, 0x08, 0x0140, 3, "0x41: 48 03 40 01"},
                      CmdCase{"GetReportInput", 4, 0x01, 0, 0, "0x41: 41"},
                      CmdCase{"SetProtocolBoot", 7, 0x00, 0, 0, "0x41: 70"},
                      CmdCase{"GetProtocol", 6, 0x00, 0, 0, "0x41: 60"},
                      CmdCase{"SetIdle", 9, 0x00, 0x7D, 0, "0x41: 90 7d"},
                      CmdCase{"GetIdle", 8, 0x00, 0, 0, "0x41: 80"},
                      CmdCase{"VirtualUnplug", 1, 0x05, 0, 0, "0x41: 15"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(HidTest, WritesAreRefusedWithTheirReasons) {
  BT_HDR* p = Report(3);
  EXPECT_EQ(HID_HostWriteDev(h_, HID_TRANS_DATA, 2, 0, 0, p), HID_ERR_NO_CONNECTION);
  // Handle 6 lies inside the table but no device was added there.
  EXPECT_EQ(HID_HostWriteDev(6, HID_TRANS_DATA, 2, 0, 0, nullptr), HID_ERR_INVALID_PARAM);
  Open();
  // Callers may not send DATC themselves; the host produces it when it segments a report.
  EXPECT_EQ(HID_HostWriteDev(h_, HID_TRANS_DATAC, 2, 0, 0, Report(2)), HID_ERR_INVALID_PARAM);
  hidh_l2c_congestion_ind(0x42, TRUE);
  EXPECT_EQ(HID_HostWriteDev(h_, HID_TRANS_DATA, 2, 0, 0, Report(2)), HID_ERR_CONGESTED);
  hidh_l2c_congestion_ind(0x42, FALSE);
  // SET_REPORT carries its report on the control channel.
  EXPECT_EQ(HID_HostWriteDev(h_, HID_TRANS_SET_REPORT, 2, 0, 0, Report(2)), HID_SUCCESS);
  // The single entry also shows that none of the refused writes reached L2CAP. Its header is 5 <<
  // 4 | 2 = 0x52.
  EXPECT_THAT(lower.sent, ElementsAre("0x41: 52 00 01"));
}

// The header byte is removed and its low four bits become the event's data: a3 01 02 gives data 3
// with bytes 01 02. The event number depends on the channel as well as the type, so DATA is event
// 3 on interrupt and event 5 on control. The unsupported type and the empty packet produce no
// event.
TEST_F(HidTest, ReceivedTransactionsAreReportedWithTheirBytes) {
  Open();
  Receive(0x42, {0xA1, 0x00, 0x00, 0x04, 0x00});  // input report on the interrupt channel
  Receive(0x41, {0xA3, 0x01, 0x02});              // a GET_REPORT answer (feature) on the control channel
  Receive(0x41, {0xB1, 0x09});
  Receive(0x41, {0x03});                           // handshake: invalid parameter
  Receive(0x41, {0x40});                           // a type a host does not take
  Receive(0x41, {});
  EXPECT_THAT(events, ElementsAre("ev3 h=0 data=0x1: 00 00 04 00", "ev5 h=0 data=0x3: 01 02", "ev6 h=0 data=0x1: 09",
                                  "ev7 h=0 data=0x3"));
  // Virtual cable unplug: channels close, event 8 before the close.
  Receive(0x41, {0x15});
  // Interrupt is closed before control, the reverse of the order in which they were opened.
  EXPECT_THAT(lower.calls, ElementsAre("DisconnectReq 0x42", "DisconnectReq 0x41"));
  hidh_l2c_disconnect_cfm(0x42, 0);
  hidh_l2c_disconnect_cfm(0x41, 0);
  EXPECT_EQ(events[4], "ev8 h=0 data=0x0");
  EXPECT_EQ(events[5], "ev1 h=0 data=0x0");
}

TEST_F(HidTest, FailedPageRepagesUpToFourAttempts) {
  ASSERT_EQ(HID_HostOpenDev(h_), HID_SUCCESS);
  for (int i = 0; i < 3; ++i) {
    // Each new attempt gets the next channel id from the double, hence 0x41 + i. The value 4 is
    // the page timeout.
    hidh_l2c_connect_cfm(uint16_t(0x41 + i), 4);
    timer_list_ent* t = &hh_cb.devices[0].timer;
    ASSERT_EQ(lower.timers.count(t), 1u);
    // Stands in for the timer running out. With the entry gone, the count check in the next round
    // proves that the new failure armed it again.
    lower.timers.erase(t);
    hidh_proc_repage_timeout(t);
  }
  EXPECT_THAT(events, ElementsAre("ev2 h=0 data=0x2", "ev2 h=0 data=0x3", "ev2 h=0 data=0x4"));
  hidh_l2c_connect_cfm(0x44, 4);
  // The fourth failure ends the attempts: the close event carries the failure code 4 in its low
  // byte, and no timer is left running.
  EXPECT_EQ(events.back(), "ev1 h=0 data=0x104");
  EXPECT_TRUE(lower.timers.empty());
}

// A null close means that no event is expected, because the host is still trying to get the device
// back.
struct LossCase {
  uint16_t mask;
  uint8_t reason;
  bool repage;
  const char* close;
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << "mask " << c.mask << " reason " << int(c.reason); }
class HidLinkLossTable : public HidTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(HidLinkLossTable, LinkLossRepagesOnlyANormallyConnectableDevice) {
  // Adding a known address again only replaces its mask, so h_ stays valid for Open.
  HID_HostAddDev(kDev, GetParam().mask, &h_);
  Open();
  lower.acl_reason = GetParam().reason;
  hidh_l2c_disconnect_ind(0x42, FALSE);
  hidh_l2c_disconnect_ind(0x41, FALSE);
  EXPECT_EQ(lower.timers.count(&hh_cb.devices[0].timer), GetParam().repage ? 1u : 0u);
  if (GetParam().close) EXPECT_THAT(events, ElementsAre(GetParam().close));
  else EXPECT_TRUE(events.empty());
}
// Reason 0x08 is a connection timeout, 0x13 a disconnection by the remote user and 0x05 an
// authentication failure. Only the timeout leads to repaging, and the additional mask bit 0x0004
// turns even that off. The authentication failure is reported as 0xf, the other closes as 0.
INSTANTIATE_TEST_SUITE_P(Hid, HidLinkLossTable,
                         ::testing::Values(LossCase{0x0002, 0x08, true, nullptr},
                                           LossCase{0x0006, 0x08, false, "ev1 h=0 data=0x0"},
                                           LossCase{0x0002, 0x13, false, "ev1 h=0 data=0x0"},
                                           LossCase{0x0002, 0x05, false, "ev1 h=0 data=0xf"}));

TEST_F(HidTest, DeviceTableKeepsAddressesAndRefusesAnEighth) {
  uint8_t h = 0xFF;
  ASSERT_EQ(HID_HostAddDev(kDev, 0x8000, &h), HID_SUCCESS);
  EXPECT_EQ(h, h_);
  EXPECT_EQ(hh_cb.devices[h].attr_mask, 0x8000);
  // Together with kDev in slot 0 these six fill the table, and handles are given out in slot
  // order.
  for (uint8_t i = 1; i < 7; ++i) {
    const BD_ADDR a = {9, 9, 9, 9, 9, i};
    ASSERT_EQ(HID_HostAddDev(a, 0, &h), HID_SUCCESS);
    EXPECT_EQ(h, i);
  }
  const BD_ADDR eighth = {8, 8, 8, 8, 8, 8};
  EXPECT_EQ(HID_HostAddDev(eighth, 0, &h), HID_ERR_NO_RESOURCES);
  // A secured device's control channel asks for the secured service.
  ASSERT_EQ(HID_HostOpenDev(h_), HID_SUCCESS);
  hidh_l2c_connect_cfm(0x41, L2CAP_CONN_OK);
  // The mask 0x8000 set above changes the requested channel from 2, as in the other tests, to 1.
  EXPECT_EQ(lower.calls[1], "SecReq psm 17 orig 1 proto 6 chan 1");
}

// ---- The service-record parse.

std::vector<std::unique_ptr<hid_test::FakeAttr>> g_nodes;
// Makes one attribute node and keeps it alive in g_nodes; records and sequences hold plain
// pointers to it. len_type has the type in its top four bits and the length in the low twelve, so
// an unsigned integer (type 1) of 2 bytes becomes 0x1002. A length above 4095 would spill into the
// type.
hid_test::FakeAttr* Node(uint8_t type, uint16_t len, uint32_t value = 0, const std::string& bytes = "") {
  g_nodes.push_back(std::make_unique<hid_test::FakeAttr>());
  hid_test::FakeAttr* a = g_nodes.back().get();
  a->node.len_type = uint16_t(type << 12 | len);
  a->node.v.u32 = value;
  a->bytes = bytes;
  return a;
}
std::vector<std::string> sdp_events;
// A failed search passes no info, so only result and mask are logged. Everything is turned into
// text during the call, and no pointer into info is kept.
void SdpCb(uint16_t result, uint16_t mask, hidh_sdp_info* info) {
  char t[512];
  if (info)
    snprintf(t, sizeof(t), "result=%u mask=0x%04x name=%s descr=%s prov=%s rel=%04x pars=%04x sub=%02x ctry=%02x ssr=%u dscp=%s",
             result, mask, info->svc_name, info->svc_descr, info->prov_name, info->rel_num, info->hpars_ver,
             info->subclass, info->ctry_code, info->ssr_timeout,
             Hex(info->dscp_data, info->dscp_data ? info->dscp_len : 0).c_str());
  else
    snprintf(t, sizeof(t), "result=%u mask=0x%04x", result, mask);
  sdp_events.push_back(t);
}

class HidSdpTest : public HidTest {
 protected:
  void SetUp() override {
    HidTest::SetUp();
    g_nodes.clear();
    sdp_events.clear();
    lower.record = hid_test::FakeRecord{};
    // Has to follow HidTest::SetUp, which resets lower and with it the record.
    lower.record.present = true;
  }
  void TearDown() override {
    // The record points into g_nodes, so it is emptied before the nodes are destroyed.
    lower.record = hid_test::FakeRecord{};
    g_nodes.clear();
    HidTest::TearDown();
  }
  // Builds the nesting the parser expects: a list of descriptors, each a sequence of a type (0x22,
  // report descriptor) and its bytes. A different second_type gives a well-formed list whose
  // descriptor is not a text element.
  void Descriptor(const std::string& bytes, uint8_t second_type = TEXT_STR_DESC_TYPE) {
    hid_test::FakeAttr* inner = Node(DATA_ELE_SEQ_DESC_TYPE, 0);
    inner->children = {Node(UINT_DESC_TYPE, 1, 0x22), Node(second_type, uint16_t(bytes.size()), 0, bytes)};
    hid_test::FakeAttr* outer = Node(DATA_ELE_SEQ_DESC_TYPE, 0);
    outer->children = {inner};
    lower.record.attrs[0x0206] = outer;
  }
  // Runs one search from start to finish. The second request is made while the first is
  // outstanding and must be refused; the stored callback then completes the first with sdp_result.
  // Calling Run repeatedly also checks that each outcome, failures included, frees the host for
  // another search.
  void Run(uint16_t sdp_result = 0) {
    static uint8_t db[256];
    ASSERT_EQ(HID_HostGetSDPRecord(kDev, reinterpret_cast<sdp_discovery_db*>(db), sizeof(db), SdpCb), HID_SUCCESS);
    EXPECT_EQ(HID_HostGetSDPRecord(kDev, reinterpret_cast<sdp_discovery_db*>(db), sizeof(db), SdpCb),
              HID_ERR_SDP_BUSY);
    lower.sdp_cb(sdp_result);
  }
};

TEST_F(HidSdpTest, RecordIsParsedIntoItsFields) {
  Descriptor(std::string("\x05\x01\x09\x06", 4));
  // Longer than the field: the name is cut to 31 characters, as the expected line shows.
  lower.record.attrs[0x0100] = Node(TEXT_STR_DESC_TYPE, 40, 0, std::string(40, 'k'));
  lower.record.attrs[0x0102] = Node(TEXT_STR_DESC_TYPE, 4, 0, "Acme");
  lower.record.attrs[0x0200] = Node(UINT_DESC_TYPE, 2, 0x0100);
  lower.record.attrs[0x0201] = Node(UINT_DESC_TYPE, 2, 0x0111);
  lower.record.attrs[0x0202] = Node(UINT_DESC_TYPE, 1, 0x40);
  lower.record.attrs[0x0203] = Node(UINT_DESC_TYPE, 1, 0x21);
  lower.record.attrs[0x0204] = Node(BOOLEAN_DESC_TYPE, 1, 1);
  // Present but false, unlike the other booleans, so the mask must reflect the value and not mere
  // presence.
  lower.record.attrs[0x0205] = Node(BOOLEAN_DESC_TYPE, 1, 0);
  lower.record.attrs[0x020D] = Node(BOOLEAN_DESC_TYPE, 1, 1);
  lower.record.attrs[0x020A] = Node(BOOLEAN_DESC_TYPE, 1, 1);
  lower.record.attrs[0x020C] = Node(UINT_DESC_TYPE, 2, 3200);
  Run();
  EXPECT_THAT(sdp_events, ElementsAre("result=0 mask=0x0063 name=" + std::string(31, 'k') +
                                      " descr= prov=Acme rel=0100 pars=0111 sub=40 ctry=21 ssr=3200 dscp=05 01 09 06"));
}

// Results 12 and 13 are the host's own: no HID record, and no usable descriptor. A missing list
// and a descriptor of the wrong type both give 13.
TEST_F(HidSdpTest, MissingPartsGiveTheirResults) {
  Run(4);  // SDP's own failure is passed on
  lower.record.present = false;
  Run();   // no HID record
  lower.record.present = true;
  Run();   // no descriptor list
  Descriptor("\x05\x01", UINT_DESC_TYPE);
  Run();   // a descriptor that is not a byte string
  EXPECT_THAT(sdp_events, ElementsAre("result=4 mask=0x0000", "result=12 mask=0x0000", "result=13 mask=0x0000",
                                      "result=13 mask=0x0000"));
}

}  // namespace

