// PAN over BNEP: which incoming role requests are accepted (and the setup
// response the peer gets), the outgoing connection rules, role changes, the
// service records of the roles, and frames between the connections and the
// network user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "stack/btm/btm_inq.h"
#include "stack/btm/btm_sec.h"
#include "stack/pan/pan_int.h"
#include "stack/pan/pan_trace.h"
#include "stack/sdp/sdp_api.h"
#include "tests/unit/bnep/bnep_lower_double.h"

using namespace bnep_test;
using ::testing::ElementsAre;

namespace {
// Cleared in SetUp, so a test sees the calls made from its own PAN_Init on.
std::vector<std::string> records;  // SDP calls as text
// Not reset between tests: handles keep growing from 65536, so a test takes a record's handle from
// pan_cb and never assumes its number.
uint32_t next_record = 0x10000;
std::vector<std::string> up;       // what the network user got
}  // namespace

// The doubles stand outside the anonymous namespace because PAN must link to them by their global
// names.
uint32_t SDP_CreateRecord() { return next_record++; }
bool SDP_DeleteRecord(uint32_t h) {
  records.push_back("delete " + std::to_string(h));
  return true;
}
// Text values are read as C strings and the length is ignored, so they must end in a zero byte.
// Other types are printed as hex bytes. A NAP name of "Net" gives "65536 attr 0100 t4: Net".
bool SDP_AddAttribute(uint32_t h, uint16_t id, uint8_t type, uint32_t len, const uint8_t* p) {
  char t[32];
  snprintf(t, sizeof(t), "%u attr %04x t%u: ", h, id, type);
  records.push_back(t + (type == TEXT_STR_DESC_TYPE ? std::string(reinterpret_cast<const char*>(p)) : Hex(p, len)));
  return true;
}
// Keeps the first class UUID and ignores the count, which is enough for records of one class.
bool SDP_AddServiceClassIdList(uint32_t h, uint16_t, const uint16_t* u) {
  char t[32];
  snprintf(t, sizeof(t), "%u class %04x", h, u[0]);
  records.push_back(t);
  return true;
}
// These three succeed without leaving a line in records, so an empty list says nothing about them.
bool SDP_AddLanguageBaseAttrIDList(uint32_t, uint16_t, uint16_t, uint16_t) { return true; }
bool SDP_AddProfileDescriptorList(uint32_t, uint16_t, uint16_t) { return true; }
bool SDP_AddUuidSequence(uint32_t, uint16_t, uint16_t, const uint16_t*) { return true; }
BOOLEAN BTM_SetSecurityLevel(BOOLEAN, const char*, uint8_t, uint16_t, uint16_t, uint32_t, uint32_t) { return true; }
void BTM_SetOutService(const BD_ADDR, uint8_t, uint32_t) {}
uint8_t BTM_SetDiscoverability(uint16_t, uint16_t, uint16_t) { return 0; }
uint8_t BTM_SetConnectability(uint16_t, uint16_t, uint16_t) { return 0; }

namespace {

// The last two bytes are enough to tell the peers apart: 0b0c for kPeer, 0b0d for kPeer2.
std::string Addr(const uint8_t* a) {
  char t[16];
  snprintf(t, sizeof(t), "%02x%02x", a[4], a[5]);
  return t;
}
// rc is the role-change flag, and roles are printed as this side's, then the peer's: 4/1 is NAP
// here with a PANU there.
void State(uint16_t h, const BD_ADDR, uint8_t result, BOOLEAN rc, uint8_t src, uint8_t dst) {
  char t[64];
  snprintf(t, sizeof(t), "state h=%u result=%u rc=%d roles=%u/%u", h, result, rc, src, dst);
  up.push_back(t);
}
void Bridge(const BD_ADDR a, BOOLEAN on) { up.push_back("bridge " + Addr(a) + (on ? " on" : " off")); }
// The callback owns the buffer it is handed, so the payload must be turned into text before the
// buffer is freed.
void DataBuf(uint16_t h, const uint8_t*, const uint8_t* dst, uint16_t proto, BT_HDR* p, BOOLEAN, BOOLEAN fwd) {
  char t[64];
  snprintf(t, sizeof(t), "data h=%u dst=%s proto=%04x fwd=%d: ", h, Addr(dst).c_str(), proto, fwd);
  up.push_back(t + Hex(bt_hdr_payload(p), p->len));
  GKI_freebuf(p);
}

// Differs from kPeer in the last byte alone.
const BD_ADDR kPeer2 = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0D};

class PanTest : public BnepTest {
 protected:
  // BNEP is set up first because PAN_Init builds on it. Registration comes last, and SDP calls
  // made from PAN_Init on stay in records.
  void SetUp() override {
    BnepTest::SetUp();
    records.clear();
    up.clear();
    PAN_Init();
    PAN_SetTraceLevel(0);
    const pan_reg_rec reg{State, Bridge, nullptr, DataBuf, nullptr, nullptr, nullptr};
    PAN_Register(&reg);
  }
  // A peer opens BNEP from addr on lcid and sends a setup request.
  void PeerRequests(const BD_ADDR addr, uint16_t lcid, const std::string& setup) {
    // The channel is usable once both directions are configured: the peer's request arrives first,
    // then the answer to ours. The setup request must come after that. 1691 is the smallest MTU
    // that BNEP allows.
    bnep_l2c_connect_ind(addr, lcid, BT_PSM_BNEP, 7);
    l2c_cfg_info cfg{};
    cfg.mtu_present = TRUE;
    cfg.mtu = 1691;
    bnep_l2c_config_ind(lcid, &cfg);
    l2c_cfg_info ok{};
    bnep_l2c_config_cfm(lcid, &ok);
    Receive(lcid, setup);
  }
  // An outgoing connection that BNEP completes.
  void Complete(uint16_t lcid) {
    // Here the channel starts with L2CAP's confirmation, since PAN_Connect asked for it, and ends
    // with the peer's setup response 00 00, success.
    bnep_l2c_connect_cfm(lcid, L2CAP_CONN_OK);
    l2c_cfg_info cfg{};
    cfg.mtu_present = TRUE;
    cfg.mtu = 1691;
    bnep_l2c_config_ind(lcid, &cfg);
    l2c_cfg_info ok{};
    bnep_l2c_config_cfm(lcid, &ok);
    Receive(lcid, "01 02 00 00");
  }
};

// Last twelve bytes of the Bluetooth base UUID. A short UUID such as 1116 becomes 00 00 11 16
// followed by these.
constexpr const char* kBase = "00 00 10 00 80 00 00 80 5f 9b 34 fb";

struct IncomingCase {
  const char* name;
  uint8_t roles;
  std::string setup;
  const char* response;
};
void PrintTo(const IncomingCase& c, std::ostream* os) { *os << c.name; }
class PanIncomingTable : public PanTest, public ::testing::WithParamInterface<IncomingCase> {};

// A refused request must also leave no connection behind, so the count is checked along with the
// answer.
TEST_P(PanIncomingTable, SetupResponseFollowsTheRoles) {
  ASSERT_EQ(PAN_SetRole(GetParam().roles, nullptr, nullptr, nullptr, nullptr), PAN_SUCCESS);
  PeerRequests(kPeer, kLcid, GetParam().setup);
  const auto sent = Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], GetParam().response);
  const bool ok = std::string(GetParam().response) == "01 02 00 00";
  EXPECT_EQ(pan_cb.num_conns, ok ? 1 : 0);
}

// In 01 01 02 11 16 11 15, 01 01 is a setup request, 02 the UUID size, 1116 the destination (the
// role asked of this side) and 1115 the source (the peer's role). Answer 00 01 rejects the
// destination, 00 02 the source. The longer forms count only on the base UUID: 00 01 11 15 ends
// like PANU but has a non-zero upper half, and one row ends in fc instead of fb.
const IncomingCase kIncoming[] = {
    {"NapForPanu", PAN_ROLE_NAP_SERVER, "01 01 02 11 16 11 15", "01 02 00 00"},
    {"GnForPanu", PAN_ROLE_GN_SERVER, "01 01 02 11 17 11 15", "01 02 00 00"},
    {"PanuForNap", PAN_ROLE_CLIENT, "01 01 02 11 15 11 16", "01 02 00 00"},
    {"NapNotConfigured", PAN_ROLE_CLIENT, "01 01 02 11 16 11 15", "01 02 00 01"},
    {"LocalNotPan", PAN_ROLE_NAP_SERVER, "01 01 02 11 01 11 15", "01 02 00 01"},
    {"RemoteNotPan", PAN_ROLE_NAP_SERVER, "01 01 02 11 16 11 01", "01 02 00 02"},
    {"Uuid32Nap", PAN_ROLE_NAP_SERVER, "01 01 04 00 00 11 16 00 00 11 15", "01 02 00 00"},
    {"Uuid32UpperHalfRemote", PAN_ROLE_NAP_SERVER, "01 01 04 00 00 11 16 00 01 11 15", "01 02 00 02"},
    {"Uuid128BaseNap", PAN_ROLE_NAP_SERVER, std::string("01 01 10 00 00 11 16 ") + kBase + " 00 00 11 15 " + kBase,
     "01 02 00 00"},
    {"Uuid128OffBaseLocal", PAN_ROLE_NAP_SERVER,
     std::string("01 01 10 00 00 11 16 ") + "00 00 10 00 80 00 00 80 5f 9b 34 fc" + " 00 00 11 15 " + kBase,
     "01 02 00 01"},
    {"Uuid128OffBaseRemote", PAN_ROLE_NAP_SERVER,
     std::string("01 01 10 00 00 11 16 ") + kBase + " 00 01 11 15 " + kBase, "01 02 00 02"},
};
INSTANTIATE_TEST_SUITE_P(Pan, PanIncomingTable, ::testing::ValuesIn(kIncoming),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(PanTest, AcceptedConnectionIsReportedWithItsRolesAndBridged) {
  PAN_SetRole(PAN_ROLE_NAP_SERVER, nullptr, nullptr, nullptr, nullptr);
  PeerRequests(kPeer, kLcid, "01 01 02 11 16 11 15");
  // The state report comes before the bridge report, which lets the user know the connection
  // before traffic is bridged.
  EXPECT_THAT(up, ElementsAre("state h=1 result=0 rc=0 roles=4/1", "bridge 0b0c on"));
  // A second peer that asks this side to be PANU is refused.
  Sent();
  // Destination 1115 asks for the PANU role, which was not configured, so the answer is 00 01
  // although the NAP role could take another peer.
  PeerRequests(kPeer2, 0x50, "01 01 02 11 15 11 16");
  EXPECT_THAT(Sent(), ElementsAre("01 02 00 01"));
}

struct OutCase {
  const char* name;
  uint8_t roles;
  bool existing_other;  // one connection to another peer first (as NAP for its PANU)
  uint8_t src, dst;
  uint8_t result;
};
void PrintTo(const OutCase& c, std::ostream* os) { *os << c.name; }
class PanOutgoingTable : public PanTest, public ::testing::WithParamInterface<OutCase> {};

TEST_P(PanOutgoingTable, ConnectRules) {
  const OutCase& c = GetParam();
  PAN_SetRole(c.roles, nullptr, nullptr, nullptr, nullptr);
  if (c.existing_other) PeerRequests(kPeer2, 0x50, "01 01 02 11 16 11 15");
  uint16_t h = 0;
  EXPECT_EQ(PAN_Connect(kPeer, c.src, c.dst, &h), c.result);
  // A refusal overwrites the handle with 0xFFFF. On success it is the next free one: 1, or 2 when
  // the earlier peer already holds 1.
  EXPECT_EQ(h, c.result == PAN_SUCCESS ? (c.existing_other ? 2 : 1) : 0xFFFF);
}
// One end must be a PANU, so GN to NAP fails. A PANU may have one connection, so it is refused
// while another peer is connected, with a BNEP code instead of PAN_FAILURE. A NAP may serve
// several peers. Value 8 is no role at all.
const OutCase kOut[] = {
    {"PanuToNap", PAN_ROLE_CLIENT, false, PAN_ROLE_CLIENT, PAN_ROLE_NAP_SERVER, PAN_SUCCESS},
    {"RoleNotConfigured", PAN_ROLE_CLIENT, false, PAN_ROLE_NAP_SERVER, PAN_ROLE_CLIENT, PAN_FAILURE},
    {"RoleValueEight", PAN_ROLE_CLIENT, false, PAN_ROLE_CLIENT, 8, PAN_FAILURE},
    {"GnToNap", PAN_ROLE_GN_SERVER, false, PAN_ROLE_GN_SERVER, PAN_ROLE_NAP_SERVER, PAN_FAILURE},
    {"NapToPanu", PAN_ROLE_NAP_SERVER, false, PAN_ROLE_NAP_SERVER, PAN_ROLE_CLIENT, PAN_SUCCESS},
    {"PanuWhileConnectedElsewhere", PAN_ROLE_CLIENT | PAN_ROLE_NAP_SERVER, true, PAN_ROLE_CLIENT,
     PAN_ROLE_NAP_SERVER, BNEP_CONN_FAILED_SRC_UUID},
    {"SecondNapConnection", PAN_ROLE_NAP_SERVER, true, PAN_ROLE_NAP_SERVER, PAN_ROLE_CLIENT, PAN_SUCCESS},
};
INSTANTIATE_TEST_SUITE_P(Pan, PanOutgoingTable, ::testing::ValuesIn(kOut),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(PanTest, ConnectingBlockRefusesASecondConnectAndRoleChangeRestoresOnRefusal) {
  PAN_SetRole(PAN_ROLE_CLIENT | PAN_ROLE_NAP_SERVER, nullptr, nullptr, nullptr, nullptr);
  uint16_t h = 0;
  ASSERT_EQ(PAN_Connect(kPeer, PAN_ROLE_CLIENT, PAN_ROLE_NAP_SERVER, &h), PAN_SUCCESS);
  // The first attempt is still waiting for L2CAP, and this refusal must not disturb it: Complete
  // finishes it below.
  EXPECT_EQ(PAN_Connect(kPeer, PAN_ROLE_CLIENT, PAN_ROLE_NAP_SERVER, &h), BNEP_WRONG_STATE);
  Complete(0x41);
  // No bridge line follows, because this side is the PANU.
  EXPECT_THAT(up, ElementsAre("state h=1 result=0 rc=0 roles=1/4"));
  Sent();
  // Role change: this side NAP now; the peer refuses.
  ASSERT_EQ(PAN_Connect(kPeer, PAN_ROLE_NAP_SERVER, PAN_ROLE_CLIENT, &h), PAN_SUCCESS);
  // Connecting again to a connected peer sends a new setup request on the same channel, with the
  // peer as destination PANU and this side as source NAP.
  EXPECT_THAT(Sent(), ElementsAre("01 01 02 11 15 11 16"));
  Receive(0x41, "01 02 00 04");
  // The refusal is reported as a role change with roles 0/0, yet the connection survives: the
  // checks below find the former role and the connected state restored.
  EXPECT_EQ(up.back(), "state h=1 result=5 rc=1 roles=0/0");
  EXPECT_EQ(pan_cb.pcb[0].src_uuid, UUID_SERVCLASS_PANU);
  EXPECT_EQ(pan_cb.pcb[0].con_state, PAN_STATE_CONNECTED);
  EXPECT_EQ(pan_cb.active_role, PAN_ROLE_CLIENT);
}

TEST_F(PanTest, RoleRecordsAreMadeAndRemoved) {
  // One entry per role. The last belongs to the NAP, whose attribute 030a becomes 1 while the
  // PANU's stays 0.
  const uint8_t sec[3] = {0, 0, 0x12};
  ASSERT_EQ(PAN_SetRole(PAN_ROLE_NAP_SERVER | PAN_ROLE_CLIENT, sec, nullptr, nullptr, "Net"), PAN_SUCCESS);
  const uint32_t nap = pan_cb.pan_nap_sdp_handle, panu = pan_cb.pan_user_sdp_handle;
  auto has = [](const std::string& s) { return std::find(records.begin(), records.end(), s) != records.end(); };
  const std::string n = std::to_string(nap), u = std::to_string(panu);
  EXPECT_TRUE(has(n + " class 1116"));
  // Protocol list: L2CAP (0100) with PSM 000f, then BNEP (000f) version 0100 with the packet types
  // 0800 (IPv4) and 0806 (ARP).
  EXPECT_TRUE(has(n + " attr 0004 t6: 35 06 19 01 00 09 00 0f 35 0e 19 00 0f 09 01 00 35 06 09 08 00 09 08 06"));
  EXPECT_TRUE(has(n + " attr 0100 t4: Net"));
  EXPECT_TRUE(has(n + " attr 0101 t4: Public NAP"));
  EXPECT_TRUE(has(n + " attr 030a t1: 00 01"));
  EXPECT_TRUE(has(n + " attr 030b t1: 00 05"));
  // Maximum access rate: 0x001312d0 is 1250000.
  EXPECT_TRUE(has(n + " attr 030c t1: 00 13 12 d0"));
  // No name was given for this role, so the default is used.
  EXPECT_TRUE(has(u + " attr 0100 t4: PAN User Service"));
  EXPECT_TRUE(has(u + " attr 030a t1: 00 00"));
  EXPECT_FALSE(has(u + " attr 030b t1: 00 05"));
  records.clear();
  EXPECT_EQ(PAN_SetRole(PAN_ROLE_NAP_SERVER | PAN_ROLE_CLIENT, sec, nullptr, nullptr, "Net"), PAN_SUCCESS);
  // Setting the same roles again neither deletes nor rebuilds a record, so the handles read above
  // stay valid.
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(PAN_SetRole(8, sec, nullptr, nullptr, nullptr), PAN_FAILURE);
  PeerRequests(kPeer, kLcid, "01 01 02 11 16 11 15");
  EXPECT_EQ(pan_cb.num_conns, 1);
  // Role 0 removes both records and also closes the open connection, down to BNEP's control block
  // for the channel.
  EXPECT_EQ(PAN_SetRole(0, nullptr, nullptr, nullptr, nullptr), PAN_SUCCESS);
  EXPECT_TRUE(has("delete " + n));
  EXPECT_TRUE(has("delete " + u));
  EXPECT_EQ(pan_cb.num_conns, 0);
  EXPECT_EQ(pan_cb.active_role, 0);
  EXPECT_EQ(bnepu_find_bcb_by_cid(kLcid), nullptr);
}

TEST_F(PanTest, NapBridgesBroadcastAndUnicastBetweenItsConnections) {
  PAN_SetRole(PAN_ROLE_NAP_SERVER, nullptr, nullptr, nullptr, nullptr);
  PeerRequests(kPeer, kLcid, "01 01 02 11 16 11 15");
  PeerRequests(kPeer2, 0x50, "01 01 02 11 16 11 15");
  Sent();
  up.clear();
  // Broadcast from the first peer: to the second, and up with forward.
  Receive(kLcid, "04 ffffffffffff 0806 01 02");
  // The copy needs the full header (type 00): neither the broadcast destination nor the first
  // peer's source address can be implied by the channel.
  EXPECT_THAT(Sent(), ElementsAre("00 ff ff ff ff ff ff 00 1b dc 0a 0b 0c 08 06 01 02"));
  EXPECT_THAT(up, ElementsAre("data h=1 dst=ffff proto=0806 fwd=1: 01 02"));
  up.clear();
  // Unicast for the second peer: straight to it, not up.
  Receive(kLcid, "04 001bdc0a0b0d 0800 45");
  // Type 03 leaves out the destination, which is the receiver itself, but keeps the source, since
  // the frame comes from the first peer and not from this device.
  EXPECT_THAT(Sent(), ElementsAre("03 00 1b dc 0a 0b 0c 08 00 45"));
  EXPECT_TRUE(up.empty());
  // Unicast for anyone else: up.
  Receive(kLcid, "02 0800 46");
  // Type 02 carries no addresses, so the destination is taken to be this device's own.
  EXPECT_THAT(up, ElementsAre("data h=1 dst=0042 proto=0800 fwd=1: 46"));
}

TEST_F(PanTest, PanuWritesGoToThePanuConnectionWhateverTheHandle) {
  PAN_SetRole(PAN_ROLE_CLIENT, nullptr, nullptr, nullptr, nullptr);
  const uint8_t p[] = {0x45};
  // With no PANU connection there is nowhere to send, whatever the handle.
  EXPECT_EQ(PAN_Write(1, kPeer, kMine, 0x0800, p, 1, FALSE), PAN_FAILURE);
  uint16_t h = 0;
  ASSERT_EQ(PAN_Connect(kPeer, PAN_ROLE_CLIENT, PAN_ROLE_NAP_SERVER, &h), PAN_SUCCESS);
  Complete(0x41);
  Sent();
  // Handles 5 and 6 belong to no connection; the one open has handle 1. As PANU the frame still
  // goes out on it.
  EXPECT_EQ(PAN_Write(5, kPeer, kMine, 0x0800, p, 1, FALSE), PAN_SUCCESS);
  BT_HDR* b = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  // The offset leaves room in front of the payload for the BNEP header.
  b->offset = 28;
  b->len = 1;
  bt_hdr_payload(b)[0] = 0x46;
  // The buffer is handed over with the call, so the test does not free it.
  EXPECT_EQ(PAN_WriteBuf(6, kPeer, kMine, 0x0800, b, FALSE), PAN_SUCCESS);
  EXPECT_THAT(Sent(), ElementsAre("02 08 00 45", "02 08 00 46"));
  EXPECT_EQ(PAN_Disconnect(h), PAN_SUCCESS);
  // The first call already gave up the connection, so the handle no longer names one.
  EXPECT_EQ(PAN_Disconnect(h), PAN_FAILURE);
  EXPECT_EQ(pan_cb.num_conns, 0);
}

}  // namespace
