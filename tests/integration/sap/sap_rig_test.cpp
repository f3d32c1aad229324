// Two phones on one air, each running the stack driver: B runs the SIM
// access server; A is a SIM access client written here, speaking the
// messages of the SIM Access Profile (v1.1, 5.1) over the driver's RFCOMM
// verbs: CONNECT, one APDU, DISCONNECT, each answered by B's SIM side
// through the driver's SAP verbs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/integration/sap/sap_client.h"
#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;  // bound on one answer
constexpr int kLinkMs = 30000;  // bound on a page plus the RFCOMM set-up

using namespace sap;  // NOLINT: the client's message names

class SapRigTest : public PhoneRigTest<> {
 protected:
  // The next message the server sent on A's port.
  SapMsg Next(StackDriver* a, const std::string& h) { return sap::Next(a, h, &rx_, kLineMs, kLinkMs); }
  std::vector<uint8_t> rx_;
};

TEST_F(SapRigTest, ClientConnectsSendsAnApduAndDisconnects) {
  std::string addr_a, addr_b, line;
  StackDriver* a = StartPhone("a", &addr_a);
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->command("sap-start 8", "^sap-start scn=8 ", kLineMs));
  ASSERT_TRUE(MakeConnectable(b, *phones_[1], kLineMs, kLinkMs));

  ASSERT_TRUE(a->command("rfc-connect " + addr_b + " 8", "^rfc-connect handle=", kLineMs, &line));
  const std::string ha = event_field(line, "handle");
  ASSERT_TRUE(a->wait("^rfc-mgmt handle=" + ha + " result=0$", kLinkMs)) << phones_[0]->program_log();
  ASSERT_TRUE(b->wait("^sap-event event=rfc-open bdaddr=" + addr_a + "$", kLinkMs)) << phones_[1]->program_log();

  // CONNECT_REQ with MaxMsgSize 300; the SIM side accepts.
  ASSERT_TRUE(a->command("rfc-write " + ha + " " + Encode({kConnectReq, {{kMaxMsgSize, {0x01, 0x2C}}}}),
                         "^rfc-written ", kLineMs));
  ASSERT_TRUE(b->wait("^sap-event event=connect max_msg_size=300$", kLinkMs)) << phones_[1]->program_log();
  ASSERT_TRUE(b->command("sap-connect-rsp 0", "^sap-connect-rsp status=0$", kLineMs));
  SapMsg m = Next(a, ha);
  ASSERT_EQ(m.id, kConnectResp);
  ASSERT_EQ(m.params.size(), 1u);
  EXPECT_EQ(m.params[0].id, kConnectionStatus);
  EXPECT_EQ(m.params[0].value, std::vector<uint8_t>{0x00});
  // The card's status follows the accepted connection.
  m = Next(a, ha);
  ASSERT_EQ(m.id, kStatusInd);
  ASSERT_EQ(m.params.size(), 1u);
  EXPECT_EQ(m.params[0].id, kStatusChange);

  // One APDU: SELECT of the master file; the SIM side answers 90 00.
  ASSERT_TRUE(a->command("rfc-write " + ha + " " +
                             Encode({kTransferApduReq, {{kCommandApdu, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}}}}),
                         "^rfc-written ", kLineMs));
  ASSERT_TRUE(b->wait("^sap-event event=apdu apdu=00a4000c023f00$", kLinkMs)) << phones_[1]->program_log();
  ASSERT_TRUE(b->command("sap-apdu-rsp 0 9000", "^sap-apdu-rsp result=0 count=2$", kLineMs));
  m = Next(a, ha);
  ASSERT_EQ(m.id, kTransferApduResp);
  ASSERT_EQ(m.params.size(), 2u);
  EXPECT_EQ(m.params[0].id, kResultCode);
  EXPECT_EQ(m.params[0].value, std::vector<uint8_t>{0x00});
  EXPECT_EQ(m.params[1].id, kResponseApdu);
  EXPECT_EQ(m.params[1].value, (std::vector<uint8_t>{0x90, 0x00}));

  // DISCONNECT_REQ; the SIM side agrees; the server answers and closes.
  ASSERT_TRUE(a->command("rfc-write " + ha + " " + Encode({kDisconnectReq, {}}), "^rfc-written ", kLineMs));
  ASSERT_TRUE(b->wait("^sap-event event=disconnect$", kLinkMs)) << phones_[1]->program_log();
  ASSERT_TRUE(b->command("sap-disconnect-rsp", "^sap-disconnect-rsp$", kLineMs));
  m = Next(a, ha);
  EXPECT_EQ(m.id, kDisconnectResp);
  EXPECT_TRUE(m.params.empty());
  EXPECT_TRUE(rx_.empty());

  for (auto& p : phones_) ExpectCaptureClean(p->capture_path());
}

}  // namespace
}  // namespace zml::rig
