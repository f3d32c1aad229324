// Device-manager service discovery over our own server: the walk over the
// inquiry database, the EIR pre-check, a search that cannot start, and the
// simple RFCOMM record. The inquiry database is a small table of this test.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "stack/btm/btm_api.h"
#include "stack/btm/btm_inq.h"
#include "stack/btm/btm_sdp.h"
#include "tests/unit/sdp/sdp_fixture.h"

namespace {

std::vector<tBTM_INQ_INFO> inq_db;

}  // namespace

tBTM_INQ_INFO* BTM_InqDbRead(const BD_ADDR p_bda) {
  for (auto& e : inq_db)
    if (bdcmp(e.results.remote_bd_addr, p_bda) == 0) return &e;
  return nullptr;
}
tBTM_INQ_INFO* BTM_InqDbFirst() { return inq_db.empty() ? nullptr : &inq_db[0]; }
tBTM_INQ_INFO* BTM_InqDbNext(tBTM_INQ_INFO* p_cur) {
  if (!p_cur) return BTM_InqDbFirst();
  size_t i = static_cast<size_t>(p_cur - inq_db.data()) + 1;
  return i < inq_db.size() ? &inq_db[i] : nullptr;
}
// The test's EIR lists hold the services 0x1100 + bit.
uint8_t BTM_HasInquiryEirService(const tBTM_INQ_RESULTS* p_results, uint16_t uuid16) {
  if (uuid16 >= 0x1100 && uuid16 < 0x1120 && (p_results->eir_uuid[0] & (1u << (uuid16 - 0x1100))))
    return BTM_EIR_FOUND;
  return p_results->eir_complete_list ? BTM_EIR_NOT_FOUND : BTM_EIR_UNKNOWN;
}

namespace sdp_test {
namespace {

int disc_calls;
bool disc_null;
uint16_t disc_status;
void DiscDone(const uint16_t* p_status) {
  ++disc_calls;
  disc_null = p_status == nullptr;
  disc_status = p_status ? *p_status : 0;
}

class BtmDiscovery : public SdpTest {
 protected:
  void SetUp() override {
    SdpTest::SetUp();
    inq_db.clear();
    disc_calls = 0;
    btm_discovery_db_init();
  }
  void AddPeer(uint8_t last, bool complete, uint32_t services) {
    tBTM_INQ_INFO e{};
    BD_ADDR a = {0, 0x11, 0x22, 0x33, 0x44, last};
    bdcpy(e.results.remote_bd_addr, a);
    e.results.eir_complete_list = complete;
    e.results.eir_uuid[0] = services;
    inq_db.push_back(e);
  }
  // Answers each SDP search the discovery starts from our own server.
  void Serve(uint16_t mtu) {
    size_t done = 0;
    while (done < l2c.connect_reqs.size()) {
      uint16_t cid = l2c.connect_reqs[done++];
      if (sdpu_find_ccb_by_cid(cid)) RunLoopback(cid, mtu);
    }
  }
  int Records() {
    int n = 0;
    for (auto* r = SDP_FirstRecord(BTM_DiscoveryDb()); r; r = SDP_NextRecord(BTM_DiscoveryDb(), r)) ++n;
    return n;
  }
};

const uint8_t kUuid[16] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 1, 2, 3, 4, 5, 6, 7, 8};

TEST_F(BtmDiscovery, WalkOverDevicesAccumulates) {
  ASSERT_GT(BTM_AddSDPRecord(kUuid, "Chat", 3), 0);
  // Two peers that may have the service, between them one whose complete
  // EIR list shows it does not.
  AddPeer(1, false, 0);
  AddPeer(2, true, 1u << 5);
  AddPeer(3, true, 1u << 1);
  bt_uuid_rec u{};
  u.len = 2;
  u.uu.uuid16 = 0x1101;
  BTM_SetDiscoveryParams(1, &u, 0, nullptr);
  // Every SDP peer is our own server, which has no 0x1101: add one.
  uint32_t h = SDP_CreateRecord();
  uint16_t cls = 0x1101;
  SDP_AddServiceClassIdList(h, 1, &cls);

  ASSERT_EQ(BTM_StartDiscovery(DiscDone, nullptr), BTM_CMD_STARTED);
  EXPECT_EQ(BTM_StartDiscovery(DiscDone, nullptr), BTM_BUSY);
  Serve(48);
  EXPECT_EQ(l2c.connect_reqs.size(), 2u);  // the second peer was skipped
  EXPECT_EQ(disc_calls, 1);
  EXPECT_EQ(disc_status, SDP_SUCCESS);
  EXPECT_EQ(Records(), 2);
  EXPECT_NE(BTM_FindService(0x1101, nullptr), nullptr);
  EXPECT_NE(BTM_FindAttribute(ATTR_ID_SERVICE_RECORD_HDL, nullptr), nullptr);
  EXPECT_EQ(BTM_DiscoveryState(), BTM_DISC_IDLE);
}

// The first peer's records fill the discovery database: the walk ends
// there with "database full" instead of searching the next peer.
TEST_F(BtmDiscovery, FullDatabaseEndsTheWalk) {
  AddPeer(1, false, 0);
  AddPeer(2, false, 0);
  bt_uuid_rec u{};
  u.len = 2;
  u.uu.uuid16 = 0x1101;
  BTM_SetDiscoveryParams(1, &u, 0, nullptr);
  uint8_t text[250];
  std::memset(text, 'x', sizeof(text));
  for (int n = 0; n < 20; ++n) {
    const uint32_t h = SDP_CreateRecord();
    if (!h) break;
    const uint16_t cls = 0x1101;
    SDP_AddServiceClassIdList(h, 1, &cls);
    SDP_AddAttribute(h, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, sizeof(text), text);
  }
  ASSERT_EQ(BTM_StartDiscovery(DiscDone, nullptr), BTM_CMD_STARTED);
  Serve(672);
  EXPECT_EQ(disc_calls, 1);
  EXPECT_EQ(disc_status, SDP_DB_FULL);
  EXPECT_EQ(l2c.connect_reqs.size(), 1u) << "the second peer is not searched";
  EXPECT_EQ(BTM_DiscoveryState(), BTM_DISC_IDLE);
}

TEST_F(BtmDiscovery, CompleteEirWithoutTheServiceSkipsSdp) {
  AddPeer(1, true, 1u << 1);
  bt_uuid_rec u{};
  u.len = 2;
  u.uu.uuid16 = 0x1105;
  BTM_SetDiscoveryParams(1, &u, 0, nullptr);
  const BD_ADDR peer = {0, 0x11, 0x22, 0x33, 0x44, 1};
  EXPECT_EQ(BTM_StartDiscovery(DiscDone, peer), BTM_CMD_STARTED);
  EXPECT_EQ(disc_calls, 1);
  EXPECT_EQ(disc_status, SDP_SUCCESS);
  EXPECT_TRUE(l2c.connect_reqs.empty());
  // No filter at all: every known peer is skipped.
  BTM_SetDiscoveryParams(0, nullptr, 0, nullptr);
  EXPECT_EQ(BTM_StartDiscovery(DiscDone, nullptr), BTM_CMD_STARTED);
  EXPECT_EQ(disc_calls, 2);
  EXPECT_TRUE(l2c.connect_reqs.empty());
  inq_db.clear();
  EXPECT_EQ(BTM_StartDiscovery(DiscDone, nullptr), BTM_UNKNOWN_ADDR);
}

// A first search that cannot start leaves the discovery idle, so the next
// call may start again.
TEST_F(BtmDiscovery, FailedFirstSearchDoesNotStayBusy) {
  const BD_ADDR peer = {0, 0x11, 0x22, 0x33, 0x44, 9};
  l2c.refuse_connect = true;
  EXPECT_EQ(BTM_StartDiscovery(DiscDone, peer), 10);
  EXPECT_EQ(BTM_DiscoveryState(), BTM_DISC_IDLE);
  l2c.refuse_connect = false;
  EXPECT_EQ(BTM_StartDiscovery(DiscDone, peer), BTM_CMD_STARTED);
  // A reset ends a running discovery with no status.
  btm_discovery_db_reset();
  EXPECT_EQ(disc_calls, 1);
  EXPECT_TRUE(disc_null);
  EXPECT_EQ(BTM_DiscoveryState(), BTM_DISC_IDLE);
}

TEST_F(BtmDiscovery, SimpleRfcommRecord) {
  int32_t h = BTM_AddSDPRecord(kUuid, "Chat", 12);
  ASSERT_GT(h, 0);
  const sdp_local_record* rec = sdp_db_find_record(static_cast<uint32_t>(h));
  ASSERT_NE(rec, nullptr);
  auto value = [&](uint16_t id) {
    const sdp_local_attr* a = sdp_db_find_attr_in_rec(rec, id, id);
    return a ? Bytes(rec->attr_pad + a->value_off, rec->attr_pad + a->value_off + a->len) : Bytes{};
  };
  EXPECT_EQ(value(ATTR_ID_PROTOCOL_DESC_LIST), (Bytes{0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 12}));
  Bytes cls = {0x1C};
  for (uint8_t b : kUuid) cls.push_back(b);
  EXPECT_EQ(value(ATTR_ID_SERVICE_CLASS_ID_LIST), cls);
  EXPECT_EQ(value(ATTR_ID_SERVICE_NAME), (Bytes{'C', 'h', 'a', 't', 0}));
  EXPECT_EQ(value(ATTR_ID_BROWSE_GROUP_LIST), (Bytes{0x19, 0x10, 0x02}));
  EXPECT_EQ(BTM_DelSDPRecord(-1), -1);
  EXPECT_EQ(BTM_DelSDPRecord(h), 1);
  EXPECT_EQ(sdp_db_find_record(static_cast<uint32_t>(h)), nullptr);
}

}  // namespace
}  // namespace sdp_test
