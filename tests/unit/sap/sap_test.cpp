// The SIM access server against a recording double of the RFCOMM port:
// the parser with every split of a message across two reads, refusals of
// malformed messages with ERROR_RESP, requests in the wrong sub-state,
// requests while one is outstanding, the connect-response statuses, a
// parameter length the server cannot hold, answers formatted in place, and
// the disconnect timer. Every test ends with the pool check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/gki.h"
#include "stack/btu/btu.h"
#include "stack/rfcomm/port_api.h"
#include "stack/sap/sap_api.h"
#include "stack/sap/sap_int.h"
#include "tests/support/hci_packets.h"
#include "tests/support/pool_check.h"
#include "tests/unit/sap/sap_port_double.h"

namespace sap_test {
namespace {

using zml::test::Hex;
using zml::test::ToHex;

std::vector<std::string> g_events;

void Cback(uint8_t event, void* p_data) {
  std::string s = "evt " + std::to_string(event);
  if (event == SAP_CONNECT_REQ_EVT) s += " size " + std::to_string(*static_cast<uint16_t*>(p_data));
  if (event == SAP_TRANSFER_APDU_REQ_EVT) {
    BT_HDR* p = static_cast<BT_HDR*>(p_data);
    s += " apdu " + ToHex(Bytes(reinterpret_cast<uint8_t*>(p + 1) + p->offset,
                                reinterpret_cast<uint8_t*>(p + 1) + p->offset + p->len));
    GKI_freebuf(p);
  }
  if (event == SAP_RFC_OPEN_EVT) s += " from " + ToHex(Bytes(static_cast<uint8_t*>(p_data), static_cast<uint8_t*>(p_data) + 6));
  g_events.push_back(s);
}

const char* kConnectReq = "00 01 0000 00 00 0002 0190 0000 (CONNECT_REQ, MaxMsgSize 400)";
const char* kApduReq = "05 01 0000 04 00 0005 a0a4000002 000000 (TRANSFER_APDU_REQ, 5 octets)";

class SapTest : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    port.Reset();
    g_events.clear();
    SAP_Init();
    // The SIM access server runs its port with RFCOMM's default MTU of 127.
    sap_server_cfg cfg = {Cback, kMtu, 5, 0, "SIM Access"};
    ASSERT_EQ(SAP_StartServer(&cfg), SAP_SUCCESS);
    port.calls.clear();
  }
  void TearDown() override {
    sap_util_reset_parser(&sap_cb.parser);
    KernelTest::TearDown();
  }
  static constexpr uint16_t kMtu = 127;
  // An event of the port the client is on (or of the given port).
  void PortEvent(uint32_t events, uint16_t handle = 0) {
    BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(16));
    ASSERT_NE(p, nullptr);
    p->event = MSG_CLASS_SAP_PORT;
    p->len = 8;
    p->offset = 0;
    const uint32_t h = handle ? handle : port.connected;
    std::memcpy(p + 1, &events, 4);
    std::memcpy(reinterpret_cast<uint8_t*>(p + 1) + 4, &h, 4);
    sap_proc_btu_event(p);
    GKI_freebuf(p);
  }
  // The client's octets arrive with one data event.
  void Client(const Bytes& b) {
    port.rx.insert(port.rx.end(), b.begin(), b.end());
    PortEvent(PORT_EV_RXCHAR);
  }
  void Client(const char* hex) { Client(Hex(hex)); }
  std::vector<std::string> Written() {
    std::vector<std::string> out;
    for (const Bytes& b : port.written) out.push_back(ToHex(b));
    port.written.clear();
    return out;
  }
  static std::vector<std::string> Hs(std::initializer_list<const char*> texts) {
    std::vector<std::string> out;
    for (const char* t : texts) out.push_back(ToHex(Hex(t)));
    return out;
  }
  // A client reaches the server port and is reported with its address.
  void Open() {
    ASSERT_NE(port.ClientConnects(), 0);
    PortEvent(PORT_EV_CONNECTED);
    ASSERT_EQ(g_events, (std::vector<std::string>{"evt 0 from " + ToHex(Bytes(port.peer, port.peer + 6))}));
    g_events.clear();
  }
  // Connected and ACTIVE with the card status 1 (reset).
  void Active(uint16_t max_size = 400) {
    Open();
    Client(kConnectReq);
    ASSERT_EQ(g_events, (std::vector<std::string>{"evt 2 size 400"}));
    SAP_ConnectRsp(0, max_size, 1);
    ASSERT_EQ(Written(), Hs({"01 01 0000 01 00 0001 00 000000", "11 01 0000 08 00 0001 01 000000"}));
    g_events.clear();
  }
};

struct ParseRow {
  const char* name;
  const char* wire;
  uint8_t result;  // of the complete message
  const char* parsed;  // id, count, then per parameter id=value or id=hex
};

std::string Describe(const sap_msg& m) {
  std::string s = std::to_string(m.msg_id) + "/" + std::to_string(m.param_count);
  for (uint8_t i = 0; i < m.param_count; ++i) {
    const sap_param& p = m.params[i];
    s += " " + std::to_string(p.id) + "=";
    if (p.p_buf)
      s += ToHex(Bytes(reinterpret_cast<uint8_t*>(p.p_buf + 1), reinterpret_cast<uint8_t*>(p.p_buf + 1) + p.p_buf->len));
    else
      s += std::to_string(p.value);
  }
  return s;
}

class SapParseTest : public SapTest, public ::testing::WithParamInterface<ParseRow> {};

// Every split of the message over two calls gives the same message; the
// first part needs more octets and the second ends right at the message.
TEST_P(SapParseTest, EverySplitGivesTheSameMessage) {
  const ParseRow& row = GetParam();
  Bytes wire = Hex(row.wire);
  for (size_t cut = 0; cut < wire.size(); ++cut) {
    SCOPED_TRACE("split after " + std::to_string(cut));
    sap_parse_state ps{};
    sap_msg m{};
    uint16_t used = 0;
    if (cut > 0) {
      EXPECT_EQ(sap_util_parse_msg(&ps, wire.data(), uint16_t(cut), &used, &m), SAP_PARSE_MORE);
      EXPECT_EQ(used, cut);
    }
    Bytes rest(wire.begin() + cut, wire.end());
    rest.push_back(0x00);  // the start of the next message stays unread
    EXPECT_EQ(sap_util_parse_msg(&ps, rest.data(), uint16_t(rest.size()), &used, &m), row.result);
    EXPECT_EQ(used, rest.size() - 1);
    EXPECT_EQ(Describe(m), row.parsed);
    sap_util_free_msg(&m);
    sap_util_reset_parser(&ps);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SapParseTest,
    ::testing::Values(
        ParseRow{"ConnectReq", kConnectReq, SAP_PARSE_OK, "0/1 0=400"},
        ParseRow{"ApduReq", kApduReq, SAP_PARSE_OK, "5/1 4=a0a4000002"},
        ParseRow{"NoParams", "0b 00 0000 (POWER_SIM_ON_REQ)", SAP_PARSE_OK, "11/0"},
        ParseRow{"TwoParams", "10 02 0000 02 00 0001 00 000000 07 00 0001 10 000000", SAP_PARSE_OK, "16/2 2=0 7=16"},
        ParseRow{"EmptyApdu", "05 01 0000 04 00 0000", SAP_PARSE_OK, "5/1 4="},
        ParseRow{"ConnectReqWithoutSize", "00 00 0000", SAP_PARSE_INVALID, "0/0"},
        ParseRow{"ResetWithParam", "0d 01 0000 02 00 0001 00 000000", SAP_PARSE_INVALID, "13/1 2=0"},
        // A fixed parameter longer than its id allows: the message still
        // ends where its lengths say, and nothing of it is taken.
        ParseRow{"FixedParameterTooLong", "00 01 0000 00 00 0005 0190000000 000000", SAP_PARSE_INVALID, "0/1 0=0"},
        ParseRow{"FixedParameterTooLongThenAnother",
                 "10 02 0000 02 00 0006 000000000000 0000 07 00 0001 10 000000", SAP_PARSE_INVALID, "16/2 2=0 7=0"},
        ParseRow{"FixedParameterTooLongThenAnApdu", "06 02 0000 02 00 0005 0000000000 000000 05 00 0002 9000 0000",
                 SAP_PARSE_INVALID, "6/2 2=0 5=0"}),
    [](const ::testing::TestParamInfo<ParseRow>& i) { return std::string(i.param.name); });

// At the port's MTU of 127 the message comes in three frames; it is taken
// whole, up to the negotiated maximum message size.
TEST_F(SapTest, ApduOfThreeHundredOctetsInOneBuffer) {
  Active();
  Bytes wire = Hex("05 01 0000 04 00 012c");
  std::string want = "evt 4 apdu ";
  for (int i = 0; i < 300; ++i) {
    wire.push_back(uint8_t(i));
    want += ToHex(Bytes{uint8_t(i)});
  }
  for (size_t at = 0; at < wire.size(); at += kMtu)
    Client(Bytes(wire.begin() + static_cast<long>(at), wire.begin() + static_cast<long>(std::min(wire.size(), at + kMtu))));
  EXPECT_EQ(g_events, (std::vector<std::string>{want}));
  EXPECT_TRUE(Written().empty());
}

// Malformed input is answered with ERROR_RESP and the parser starts again
// at the next read.
struct ErrorRow {
  const char* name;
  const char* wire;
};
class SapErrorTest : public SapTest, public ::testing::WithParamInterface<ErrorRow> {};

TEST_P(SapErrorTest, ErrorRespThenTheNextMessageIsParsed) {
  Open();
  Client(GetParam().wire);
  EXPECT_EQ(Written(), Hs({"12 00 0000 (ERROR_RESP)"}));
  EXPECT_TRUE(g_events.empty());
  EXPECT_EQ(sap_cb.state, SAP_ST_IDLE);
  Client(kConnectReq);
  EXPECT_EQ(g_events, (std::vector<std::string>{"evt 2 size 400"}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SapErrorTest,
    ::testing::Values(ErrorRow{"ThreeParameters", "00 03 0000 00 00 0002 0190 0000"},
                      ErrorRow{"UnknownParameter", "00 01 0000 09 00 0002 0190 0000"},
                      ErrorRow{"FixedParameterTooLong", "00 01 0000 00 00 0005 0190000000 000000"},
                      ErrorRow{"InvalidParameters", "00 00 0000 (CONNECT_REQ without MaxMsgSize)"},
                      ErrorRow{"NotARequest", "01 01 0000 01 00 0001 00 000000 (CONNECT_RESP from the client)"}),
    [](const ::testing::TestParamInfo<ErrorRow>& i) { return std::string(i.param.name); });

// The length field's padded size plus the buffer header does not fit 16
// bits: the parameter is refused and nothing of it is stored; its 65536
// octets of value and padding are passed over, and the message after them
// is parsed.
TEST_F(SapTest, OversizedApduLengthIsRefused) {
  Active();
  Bytes wire = Hex("05 01 0000 04 00 fffe");
  wire.insert(wire.end(), 0x10000, 0xAA);
  Client(wire);
  EXPECT_EQ(Written(), Hs({"12 00 0000"}));
  EXPECT_TRUE(g_events.empty());
  Client(kApduReq);
  EXPECT_EQ(g_events, (std::vector<std::string>{"evt 4 apdu a0a4000002"}));
  EXPECT_TRUE(Written().empty());
}

struct LimitRow {
  const char* name;
  uint16_t max_msg_size;  // given with CONNECT_RESP
  uint16_t length;
  bool accepted;
  bool in_frames;  // one data event per frame of the port's MTU, else one event for all
};
class SapLimitTest : public SapTest, public ::testing::WithParamInterface<LimitRow> {};

// A refused value is answered with one ERROR_RESP however it came in, and
// the client's next request is the next message (its answer is its own).
TEST_P(SapLimitTest, ParameterLengthWithinTheLimits) {
  const LimitRow& row = GetParam();
  Active(row.max_msg_size);
  Bytes wire = Hex("05 01 0000 04 00");
  wire.push_back(uint8_t(row.length >> 8));
  wire.push_back(uint8_t(row.length));
  wire.insert(wire.end(), (row.length + 3u) & ~3u, 0x5A);
  if (row.in_frames) {
    for (size_t at = 0; at < wire.size(); at += kMtu)
      Client(Bytes(wire.begin() + static_cast<long>(at), wire.begin() + static_cast<long>(std::min(wire.size(), at + kMtu))));
  } else {
    Client(wire);
  }
  if (row.accepted) {
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].rfind("evt 4 apdu 5a", 0), 0u);
    EXPECT_TRUE(Written().empty());
  } else {
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(Written(), Hs({"12 00 0000"}));
    Client(kApduReq);
    EXPECT_EQ(g_events, (std::vector<std::string>{"evt 4 apdu a0a4000002"}));
    EXPECT_TRUE(Written().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SapLimitTest,
    ::testing::Values(LimitRow{"AtTheNegotiatedSize", 300, 300, true, false},
                      LimitRow{"AboveTheNegotiatedSize", 300, 301, false, false},
                      // 312 octets in three frames: the refusal spans reads.
                      LimitRow{"AboveTheNegotiatedSizeInFrames", 300, 301, false, true},
                      LimitRow{"FarAboveTheNegotiatedSizeInFrames", 300, 1000, false, true},
                      // The port's MTU (127) bounds frames, not messages.
                      LimitRow{"BeyondThePortMtu", 1000, 600, true, false},
                      LimitRow{"AtTheNegotiatedSizeBeyondThePortMtu", 1000, 1000, true, false}),
    [](const ::testing::TestParamInfo<LimitRow>& i) { return std::string(i.param.name); });

TEST_F(SapTest, ApduBeforeConnectIsRefused) {
  Open();
  Client(kApduReq);
  EXPECT_EQ(Written(), Hs({"06 01 0000 01 00 0001 01 000000 (TRANSFER_APDU_RESP, parameter 1)"}));
  EXPECT_TRUE(g_events.empty());
  EXPECT_EQ(sap_cb.state, SAP_ST_IDLE);
  EXPECT_EQ(sap_cb.substate, SAP_SUB_NEGOTIATING);
}

TEST_F(SapTest, RequestsWhileBusy) {
  Active();
  // Two requests in one read: the second arrives while BUSY.
  Bytes two = Hex(kApduReq);
  Bytes reset = Hex("0d 00 0000 (RESET_SIM_REQ)");
  two.insert(two.end(), reset.begin(), reset.end());
  Client(two);
  EXPECT_EQ(g_events, (std::vector<std::string>{"evt 4 apdu a0a4000002", "evt 8"}));
  EXPECT_EQ(sap_cb.state, SAP_ST_BUSY);
  Client("07 00 0000 (TRANSFER_ATR_REQ)");
  EXPECT_EQ(Written(), Hs({"08 01 0000 01 00 0001 01 000000 (TRANSFER_ATR_RESP, refused at once)"}));
  EXPECT_EQ(g_events.size(), 2u);
  EXPECT_EQ(sap_cb.state, SAP_ST_BUSY);
  // The module's answer, formatted in the buffer it came in.
  BT_HDR* p = SAP_GetMsgBuf(3);
  ASSERT_NE(p, nullptr);
  std::memcpy(reinterpret_cast<uint8_t*>(p + 1) + p->offset, "\x90\x00\x61", 3);
  SAP_TransferApduRsp(0, p);
  EXPECT_EQ(Written(), Hs({"06 02 0000 02 00 0001 00 000000 05 00 0003 900061 00"}));
  EXPECT_EQ(sap_cb.state, SAP_ST_IDLE);
}

struct ConnectRow {
  const char* name;
  uint8_t status;
  std::vector<const char*> sent;
  uint8_t substate;
};
class SapConnectTest : public SapTest, public ::testing::WithParamInterface<ConnectRow> {};

TEST_P(SapConnectTest, ConnectResponse) {
  const ConnectRow& row = GetParam();
  Open();
  Client(kConnectReq);
  SAP_ConnectRsp(row.status, 300, 1);
  std::vector<std::string> want;
  for (const char* s : row.sent) want.push_back(ToHex(Hex(s)));
  EXPECT_EQ(Written(), want);
  EXPECT_EQ(sap_cb.substate, row.substate);
  EXPECT_EQ(sap_cb.state, SAP_ST_IDLE);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SapConnectTest,
    ::testing::Values(
        ConnectRow{"Ok", 0, {"01 01 0000 01 00 0001 00 000000", "11 01 0000 08 00 0001 01 000000 (STATUS_IND)"},
                   SAP_SUB_ACTIVE},
        ConnectRow{"OngoingCall", 4, {"01 01 0000 01 00 0001 04 000000"}, SAP_SUB_ACTIVE},
        ConnectRow{"SizeNotSupported", 2, {"01 02 0000 01 00 0001 02 000000 00 00 0002 012c 0000"},
                   SAP_SUB_NEGOTIATING},
        ConnectRow{"SizeTooSmall", 3, {"01 02 0000 01 00 0001 03 000000 00 00 0002 012c 0000"},
                   SAP_SUB_NEGOTIATING},
        ConnectRow{"Refused", 1, {"01 01 0000 01 00 0001 01 000000"}, SAP_SUB_NEGOTIATING}),
    [](const ::testing::TestParamInfo<ConnectRow>& i) { return std::string(i.param.name); });

TEST_F(SapTest, AnswerNotPermittedWhileNegotiatingIsDroppedWithItsBuffer) {
  Open();
  Client(kConnectReq);
  BT_HDR* p = SAP_GetMsgBuf(4);
  ASSERT_NE(p, nullptr);
  SAP_TransferAtrRsp(0, p);
  EXPECT_TRUE(Written().empty());
  // The pool check at the end shows the buffer was freed.
}

TEST_F(SapTest, DisconnectTimerClosesTheConnection) {
  Active();
  Client("02 00 0000 (DISCONNECT_REQ)");
  EXPECT_EQ(g_events, (std::vector<std::string>{"evt 3"}));
  SAP_DisconnectRsp();
  EXPECT_EQ(Written(), Hs({"03 00 0000 (DISCONNECT_RESP)"}));
  EXPECT_EQ(sap_cb.substate, SAP_SUB_DISCONNECTING);
  ASSERT_NE(port.timer, nullptr);
  EXPECT_EQ(port.timer_secs, 2u);
  Client("05 01 0000 04 00 0001 00 000000");
  EXPECT_EQ(g_events.size(), 1u) << "requests while disconnecting are dropped";
  port.calls.clear();
  sap_process_timeout(port.timer);
  // The connection goes; the one server port listens again, no second one.
  EXPECT_EQ(port.calls, (std::vector<std::string>{"remove connection 7"}));
  EXPECT_EQ(port.ServerPorts(), 1);
  PortEvent(PORT_EV_CONNECT_ERR, port.last_closed);
  EXPECT_EQ(g_events.back(), "evt 1");
  EXPECT_EQ(sap_cb.state, SAP_ST_NOT_CONN);
  EXPECT_EQ(port.timer, nullptr);
  // A returning client reaches that port, is reported with its address and
  // its CONNECT_REQ reaches the module; every expiry leaves one port.
  g_events.clear();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Active();
    EXPECT_EQ(port.connected, 7);
    SAP_DisconnectInd(1);
    ASSERT_NE(port.timer, nullptr);
    sap_process_timeout(port.timer);
    PortEvent(PORT_EV_CONNECT_ERR, port.last_closed);
    EXPECT_EQ(port.ServerPorts(), 1);
    Written();
    g_events.clear();
  }
  EXPECT_EQ(std::count_if(port.calls.begin(), port.calls.end(),
                          [](const std::string& c) { return c.rfind("write to unconnected", 0) == 0; }),
            0);
}

// Events of a port other than the server's are not the server's to handle.
TEST_F(SapTest, EventOfAnotherPortIsIgnored) {
  PortEvent(PORT_EV_CONNECTED, 99);
  EXPECT_TRUE(g_events.empty());
  EXPECT_EQ(sap_cb.state, SAP_ST_NOT_CONN);
}

TEST_F(SapTest, StopServerSendsImmediateDisconnect) {
  Active();
  SAP_StopServer();
  EXPECT_EQ(Written(), Hs({"04 01 0000 03 00 0001 01 000000 (DISCONNECT_IND, immediate)"}));
  EXPECT_EQ(port.calls, (std::vector<std::string>{"remove server 7"}));
  EXPECT_FALSE(sap_cb.running);
  SAP_StatusInd(1);
  EXPECT_TRUE(Written().empty()) << "ignored once stopped";
}

TEST(SapStart, RecordWithItsNameCut) {
  port.Reset();
  EXPECT_EQ(SAP_AddRecord("SIM Access Server for cars!", 6, 0x10001), SAP_SUCCESS);
  EXPECT_EQ(port.sdp, (std::vector<std::string>{"protocols 256 3:6", "classes 4397 4612", "profile 4397 258",
                                                "attr 65537 256 type 4 SIM Access Server for", "uuids 5 4098"}));
}

TEST(SapStart, SecurityRegistrationAndRfcommRefusal) {
  port.Reset();
  SAP_Init();
  sap_server_cfg cfg = {Cback, 500, 5, 0x12, nullptr};
  port.security_ok = false;
  EXPECT_EQ(SAP_StartServer(&cfg), SAP_ERR_SECURITY);
  EXPECT_EQ(port.sdp, (std::vector<std::string>{"security orig 0 service 40 level 18 psm 3 proto 3 scn 5"}));
  EXPECT_TRUE(port.calls.empty()) << "no server port without the security record";
  port.security_ok = true;
  port.create_result = PORT_NO_RESOURCES;
  EXPECT_EQ(SAP_StartServer(&cfg), SAP_ERR_RFCOMM);
  port.create_result = 0;
  EXPECT_EQ(SAP_StartServer(&cfg), SAP_SUCCESS);
  EXPECT_EQ(SAP_StartServer(&cfg), SAP_ERR_RUNNING);
}

}  // namespace
}  // namespace sap_test
