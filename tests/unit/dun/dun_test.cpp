// The dial-up API's security step: a full service security table refuses
// the listen before any port is made; with room the port is made and its
// record carries the service's id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_sec.h"
#include "stack/dun/dun_api.h"
#include "stack/rfcomm/rfc_int.h"
#include "stack/sdp/sdp_int.h"
#include "tests/unit/l2cap/l2cap_fixture.h"

namespace l2cap_test {
namespace {

class DunTest : public L2capTest {
 protected:
  void InitStack() override {
    L2capTest::InitStack();
    RFCOMM_Init();
    sdp_init();
    DUN_Init();
  }
  int PortsInUse() {
    int n = 0;
    Btu([&] {
      for (const rfc_port& p : rfc_cb.port) n += p.in_use ? 1 : 0;
    });
    return n;
  }
};

void port_cb(uint32_t, uint16_t) {}

std::vector<std::string> g_found;
void FirstFound(BOOLEAN found, uint8_t scn, const char*, uint16_t, uint16_t) {
  g_found.push_back("first " + std::to_string(found) + " " + std::to_string(scn));
}
void SecondFound(BOOLEAN found, uint8_t scn, const char*, uint16_t, uint16_t) {
  g_found.push_back("second " + std::to_string(found) + " " + std::to_string(scn));
}

// One search at a time: a second one while the first runs is refused and
// changes nothing of the first, which still reports to its own callback.
TEST_F(DunTest, SecondSearchWhileOneRunsIsRefused) {
  LinkUp(kPeerA, kHandleA);
  SentSig();
  g_found.clear();
  std::vector<uint8_t> db1(2000), db2(2000);
  auto* p_db1 = reinterpret_cast<sdp_discovery_db*>(db1.data());
  auto* p_db2 = reinterpret_cast<sdp_discovery_db*>(db2.data());
  Btu([&] {
    ASSERT_EQ(DUN_FindService(UUID_SERVCLASS_FAX, kPeerA, p_db1, 2000, FirstFound), DUN_SUCCESS);
    EXPECT_EQ(p_db1->num_attr_filters, 7);
    EXPECT_EQ(DUN_FindService(UUID_SERVCLASS_DIALUP_NETWORKING, kPeerA, p_db2, 2000, SecondFound), DUN_FAIL);
    EXPECT_EQ(p_db1->num_attr_filters, 7);
    EXPECT_EQ(p_db2->num_attr_filters, 0);
  });
  EXPECT_EQ(SentSig().size(), 1u);  // one SDP channel asked for
  Btu([&] { ASSERT_TRUE(SDP_CancelServiceSearch(p_db1)); });
  EXPECT_EQ(g_found, (std::vector<std::string>{"first 0 0"}));
  // Once it has ended, the next search starts.
  Btu([&] { EXPECT_EQ(DUN_FindService(UUID_SERVCLASS_DIALUP_NETWORKING, kPeerA, p_db2, 2000, SecondFound), DUN_SUCCESS); });
  Btu([&] { SDP_CancelServiceSearch(p_db2); });
  EXPECT_EQ(g_found, (std::vector<std::string>{"first 0 0", "second 0 0"}));
}

TEST_F(DunTest, ListenWithFullSecurityTableFailsWithoutAPort) {
  Btu([] {
    // Every free service record taken by services of their own.
    int taken = 0;
    while (taken <= BTM_SEC_MAX_SERVICE_RECORDS &&
           BTM_SetSecurityLevel(FALSE, "filler", uint8_t(60 + taken), 0, uint16_t(0x1001 + 2 * taken), 0, 0))
      ++taken;
    ASSERT_GT(taken, 0);
    ASSERT_LE(taken, BTM_SEC_MAX_SERVICE_RECORDS);
    uint16_t h = 0;
    EXPECT_EQ(DUN_Listen(UUID_SERVCLASS_DIALUP_NETWORKING, "DUN", 3, 0, 0, &h, port_cb), DUN_FAIL);
    EXPECT_EQ(h, 0);
  });
  EXPECT_EQ(PortsInUse(), 0);
  Btu([] {
    BTM_SecClrService(60);
    uint16_t h = 0;
    EXPECT_EQ(DUN_Listen(UUID_SERVCLASS_FAX, "Fax", 4, 0, 0, &h, port_cb), PORT_SUCCESS);
    EXPECT_NE(h, 0);
    bool fax_record = false;
    for (const tBTM_SEC_SERV_REC& s : btm_cb.sec.sec_serv_rec)
      fax_record |= s.service_id == BTM_SEC_SERVICE_FAX && s.term_mx_chan_id == 4 && s.psm == 3;
    EXPECT_TRUE(fax_record);
    EXPECT_EQ(DUN_Shutdown(h), DUN_SUCCESS);
  });
}

}  // namespace
}  // namespace l2cap_test
