// Search and discovery: inquiry, names and one SDP query per service, the
// UUID discovery with its RFCOMM channel, the wait for a link to drop,
// cancelling (with a request arriving meanwhile), device identification.
#include <cstring>
#include <string>

#include "stack/sdp/sdp_api.h"
#include "tests/unit/dm/dm_fixture.h"

namespace dm_test {
namespace {

using Lines = std::vector<std::string>;

// Builds one inquiry database entry for the given address. The fields not set here stay zero
// through the value initialisation, and the rssi of -50 is the value the result event must carry
// unchanged.
tBTM_INQ_INFO Entry(const uint8_t* addr) {
  tBTM_INQ_INFO e{};
  bdcpy(e.results.remote_bd_addr, addr);
  e.results.dev_class[0] = 0x20;  // limited discoverable bit
  e.results.dev_class[1] = 0x02;
  e.results.dev_class[2] = 0x0C;
  e.results.rssi = -50;
  return e;
}

// Each test plays the stack's side by hand. Search() sends the request, then InquiryFinds(),
// NameArrives() and SdpAnswers() call the stack callbacks in the order a search needs them. A
// helper makes sense only once the search has reached the step that waits for that answer.
class DmSearchTest : public DmTest {
 protected:
  void SetUp() override {
    DmTest::SetUp();
    StackUp();
    // Bringing the stack up may record calls and events of its own. Both logs are emptied so that
    // tests comparing the whole list see the search alone.
    Calls().Clear();
    SearchEvents().clear();
  }
  void Search(tBTA_SERVICE_MASK services) {
    // The first two fields show up in the recorded call as mode=0 dur=4, so a change here must be
    // matched in the expected lines.
    const tBTA_DM_INQ inq = {0, 4, 0, 0, 0, {}};
    BTA_DmSearch(&inq, services, SearchCback);
    Pump();
  }
  // The inquiry reports each device of the database, then completes.
  void InquiryFinds() {
    InTask([] {
      for (auto& e : A().inq_db) InqResultsCb()(&e.results, nullptr);
      // The count is taken from the same database, so two entries give num_resps 2 in the
      // completion event.
      tBTM_INQUIRY_CMPL c{0, static_cast<uint8_t>(A().inq_db.size())};
      // Cleared before the completion callback, so that whatever the callback starts already sees
      // the inquiry as ended.
      A().inquiry_active = false;
      InqCmplCb()(&c);
    });
  }
  void NameArrives(const char* name) {
    InTask([&] {
      // The status stays zero, which is a successful read. A failed read is built by hand where a
      // test needs one.
      tBTM_REMOTE_DEV_NAME n{};
      std::strcpy(reinterpret_cast<char*>(n.remote_bd_name), name);
      RemoteNameCb()(&n);
    });
  }
  void SdpAnswers(uint16_t status) {
    // Ends one SDP query, so a test calls it once for each query it expects. The records found
    // come from A().sdp_found, which has to be set before the answer.
    InTask([&] { SdpCb()(status); });
  }
};

TEST_F(DmSearchTest, NamesOnlySearchReportsEveryDeviceThenCompletes) {
  A().inq_db = {Entry(kPeerA), Entry(kPeerB)};
  Search(0);
  InquiryFinds();
  NameArrives("Alpha");
  NameArrives("Beta");
  // All inquiry results and the inquiry completion come before the first name result, and the
  // final completion comes once, after the last device.
  const std::vector<uint8_t> expected = {BTA_DM_INQ_RES_EVT,  BTA_DM_INQ_RES_EVT,  BTA_DM_INQ_CMPL_EVT,
                                         BTA_DM_DISC_RES_EVT, BTA_DM_DISC_RES_EVT, BTA_DM_DISC_CMPL_EVT};
  ASSERT_EQ(SearchEventCodes(), expected);
  const auto& ev = SearchEvents();
  EXPECT_EQ(ev[0].data.inq_res.is_limited, 1);
  EXPECT_EQ(ev[0].data.inq_res.rssi, -50);
  EXPECT_EQ(ev[2].data.inq_cmpl.num_resps, 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(ev[3].data.disc_res.bd_name), "Alpha");
  EXPECT_EQ(Hex(ev[4].data.disc_res.bd_addr, 6), "00aa01030042");
  EXPECT_STREQ(reinterpret_cast<const char*>(ev[4].data.disc_res.bd_name), "Beta");
  EXPECT_EQ(ev[4].data.disc_res.services, 0u);
  // The whole list is compared, so it also shows that a service mask of 0 leads to no SDP call and
  // that names are read in database order.
  EXPECT_EQ(Calls().Lines(), (Lines{"BTM_ClearInqDb", "BTM_StartInquiry mode=0 dur=4",
                                    "BTM_ReadRemoteDeviceName 00aa01020042",
                                    "BTM_ReadRemoteDeviceName 00aa01030042"}));
}

TEST_F(DmSearchTest, ANameTheCallerKnowsIsNotRead) {
  A().inq_db = {Entry(kPeerA)};
  // Static because the callback below is a plain function pointer, and a lambda that captures a
  // local could not be passed as one.
  static bool knows;
  knows = true;
  const tBTA_DM_INQ inq = {0, 4, 0, 0, 0, {}};
  BTA_DmSearch(&inq, 0, [](uint8_t ev, tBTA_DM_SEARCH* p) {
    // The answer travels back in the event record itself: the callback sets the flag there and the
    // search looks at it when deciding about the name read. Forwarding to SearchCback keeps the
    // event in the log.
    if (ev == BTA_DM_INQ_RES_EVT && knows) p->inq_res.remt_name_not_required = 1;
    SearchCback(ev, p);
  });
  Pump();
  InquiryFinds();
  EXPECT_EQ(Calls().Count("BTM_ReadRemoteDeviceName 00aa01020042"), 0u);
  EXPECT_EQ(SearchEventCodes().back(), BTA_DM_DISC_CMPL_EVT);
}

TEST_F(DmSearchTest, ServiceSearchSkipsADeviceWithoutTheServices) {
  A().inq_db = {Entry(kPeerA), Entry(kPeerB)};
  A().num_acl_links = 1;  // links stay up: no wait for them to drop
  // Two service bits mean two queries for each device, hence two SDP answers after each name.
  Search((1u << BTA_OPP_SERVICE_ID) | (1u << BTA_FTP_SERVICE_ID));
  InquiryFinds();
  NameArrives("Alpha");
  A().sdp_found = {0x1105};  // A offers object push only
  SdpAnswers(SDP_SUCCESS);   // object push
  // This answer is a success too, yet the record set holds only 0x1105, so the file transfer bit
  // stays clear in the result. The status alone does not add a service.
  SdpAnswers(SDP_SUCCESS);   // file transfer
  NameArrives("Beta");
  A().sdp_found = {};
  SdpAnswers(SDP_NO_RECS_MATCH);
  SdpAnswers(SDP_NO_RECS_MATCH);
  // Five events for two devices: B matched neither query, so it gets no result event and only the
  // final completion follows A's.
  const std::vector<uint8_t> expected = {BTA_DM_INQ_RES_EVT, BTA_DM_INQ_RES_EVT, BTA_DM_INQ_CMPL_EVT,
                                         BTA_DM_DISC_RES_EVT, BTA_DM_DISC_CMPL_EVT};
  ASSERT_EQ(SearchEventCodes(), expected);
  EXPECT_EQ(SearchEvents()[3].data.disc_res.services, 1u << BTA_OPP_SERVICE_ID);
  // Two calls are one for each device, since B is asked although it has nothing to offer.
  EXPECT_EQ(Calls().Count("SDP_InitDiscoveryDb len=1000 uuids=1 uuid=1105 attrs=1"), 2u);
  EXPECT_EQ(Calls().Count("SDP_InitDiscoveryDb len=1000 uuids=1 uuid=1106 attrs=1"), 2u);
}

TEST_F(DmSearchTest, AllServicesAskDeviceIdThenOneL2capQuery) {
  A().inq_db = {Entry(kPeerA)};
  A().num_acl_links = 1;
  Search(BTA_ALL_SERVICE_MASK);
  InquiryFinds();
  NameArrives("Alpha");
  A().sdp_found = {0x1200, 0x1105, 0x111F};
  SdpAnswers(SDP_SUCCESS);  // 0x1200 with the maker's version attribute
  SdpAnswers(SDP_SUCCESS);  // 0x0100: every record
  EXPECT_EQ(Calls().Count("SDP_InitDiscoveryDb len=1000 uuids=1 uuid=1200 attrs=2"), 1u);
  EXPECT_EQ(Calls().Count("SDP_InitDiscoveryDb len=1000 uuids=1 uuid=0100 attrs=1"), 1u);
  ASSERT_EQ(SearchEventCodes(), (std::vector<uint8_t>{BTA_DM_INQ_RES_EVT, BTA_DM_INQ_CMPL_EVT, BTA_DM_DISC_RES_EVT,
                                                      BTA_DM_DISC_CMPL_EVT}));
  // 0x1105 gives the object push bit and 0x111F gives bit 24, both out of the single 0x0100 query,
  // which leaves bit 0 for 0x1200.
  EXPECT_EQ(SearchEvents()[2].data.disc_res.services,
            (1u << 0) | (1u << BTA_OPP_SERVICE_ID) | (1u << 24 /* hands-free gateway */));
}

TEST_F(DmSearchTest, UuidDiscoveryPiggybacksTheRfcommChannel) {
  A().num_acl_links = 1;
  A().sdp_found = {0x1101};
  A().sdp_scn = 5;
  bt_uuid_rec uuid{};
  // The length selects the member of the UUID union: 2 bytes means uuid16 is the valid one.
  uuid.len = 2;
  uuid.uu.uuid16 = 0x1101;
  BTA_DmDiscoverUUID(kPeerA, &uuid, SearchCback, 1);
  Pump();
  NameArrives("Alpha");
  SdpAnswers(SDP_SUCCESS);
  ASSERT_EQ(SearchEventCodes(), (std::vector<uint8_t>{BTA_DM_DISC_RES_EVT, BTA_DM_DISC_CMPL_EVT}));
  EXPECT_EQ(SearchEvents()[0].data.disc_res.result, 8);  // 3 + channel 5
  // A search by the caller's own UUID reports the user service mask, not the bit of a particular
  // service.
  EXPECT_EQ(SearchEvents()[0].data.disc_res.services, BTA_USER_SERVICE_MASK);
  // Two attributes are asked for here, against one in the queries by service mask.
  EXPECT_EQ(Calls().Count("SDP_InitDiscoveryDb len=1000 uuids=1 uuid=1101 attrs=2"), 1u);
}

TEST_F(DmSearchTest, SdpFailureReportsResultOne) {
  A().num_acl_links = 1;
  BTA_DmDiscover(kPeerA, 1u << BTA_OPP_SERVICE_ID, SearchCback, 1);
  Pump();
  NameArrives("Alpha");
  SdpAnswers(SDP_CONN_FAILED);
  ASSERT_EQ(SearchEventCodes(), (std::vector<uint8_t>{BTA_DM_DISC_RES_EVT, BTA_DM_DISC_CMPL_EVT}));
  // Discovery of a single given device reports even a failed query, so the caller gets a result
  // event with result 1 before the completion.
  EXPECT_EQ(SearchEvents()[0].data.disc_res.result, 1);
}

TEST_F(DmSearchTest, NextDeviceWaitsForTheLinkOfTheLastToDrop) {
  A().inq_db = {Entry(kPeerA), Entry(kPeerB)};
  A().num_acl_links = 0;  // the query brings the link up itself
  Search(1u << BTA_OPP_SERVICE_ID);
  InquiryFinds();
  NameArrives("Alpha");
  A().sdp_found = {0x1105};
  SdpAnswers(SDP_SUCCESS);
  // A's query has ended, but its link has not been reported down, so B must not have been touched
  // yet.
  EXPECT_EQ(Calls().Count("BTM_ReadRemoteDeviceName 00aa01030042"), 0u);
  // The link goes down: the next device at once, before the 5000 ms.
  LinkReport(BTM_BL_CONN_EVT, kPeerA);
  LinkReport(BTM_BL_DISCN_EVT, kPeerA);
  EXPECT_EQ(Calls().Count("BTM_ReadRemoteDeviceName 00aa01030042"), 1u);
  // With no link report the timer moves on after 5000 ms.
  NameArrives("Beta");
  SdpAnswers(SDP_SUCCESS);
  // Seven seconds leave a margin over the 5000 ms wait, which applies after the last device too.
  // The inquiry events are already logged, so back() has an element to read.
  ASSERT_TRUE(RunUntil([] { return SearchEventCodes().back() == BTA_DM_DISC_CMPL_EVT; }, std::chrono::seconds(7)));
}

TEST_F(DmSearchTest, CancelDuringInquiryGivesCancelledThenComplete) {
  A().inq_db = {Entry(kPeerA)};
  Search(0);
  BTA_DmSearchCancel();
  Pump();
  EXPECT_EQ(Calls().Count("BTM_CancelInquiry"), 1u);
  // The list is exact: a cancelled inquiry delivers no inquiry completion of its own.
  EXPECT_EQ(SearchEventCodes(), (std::vector<uint8_t>{BTA_DM_SEARCH_CANCEL_CMPL_EVT, BTA_DM_DISC_CMPL_EVT}));
  task_->Run([] { EXPECT_EQ(bta_dm_search_cb.state, BTA_DM_SEARCH_IDLE); });
}

TEST_F(DmSearchTest, ASearchArrivingWhileCancellingRunsAfterwards) {
  A().inq_db = {Entry(kPeerA)};
  Search(0);
  InquiryFinds();  // names being read: the cancel waits for the read to end
  BTA_DmSearchCancel();
  Pump();
  EXPECT_EQ(Calls().Count("BTM_CancelRemoteDeviceName"), 1u);
  Search(0);  // queued
  // Still one inquiry: the second search must not start while the cancelled name read is
  // outstanding.
  EXPECT_EQ(Calls().Count("BTM_StartInquiry mode=0 dur=4"), 1u);
  InTask([] {
    tBTM_REMOTE_DEV_NAME n{};
    // This is how the cancelled read ends. It completes the cancel, and only then does the queued
    // search start its inquiry, which brings the count to 2.
    n.status = BTM_REM_NAME_FAILED;
    RemoteNameCb()(&n);
  });
  EXPECT_EQ(Calls().Count("BTM_StartInquiry mode=0 dur=4"), 2u);
  task_->Run([] { EXPECT_EQ(bta_dm_search_cb.state, BTA_DM_SEARCH_ACTIVE); });
  const auto codes = SearchEventCodes();
  // Guards the index below, where size() - 2 would wrap around on a shorter list.
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes[codes.size() - 2], BTA_DM_SEARCH_CANCEL_CMPL_EVT);
  EXPECT_EQ(codes.back(), BTA_DM_DISC_CMPL_EVT);
}

TEST_F(DmSearchTest, InquiryThatDoesNotStartCompletesAtOnce) {
  A().start_inquiry = BTM_BUSY;
  Search(0);
  // No callback helper is used: both events come out of the request itself, so a caller is not
  // left waiting for an inquiry that never ran.
  EXPECT_EQ(SearchEventCodes(), (std::vector<uint8_t>{BTA_DM_INQ_CMPL_EVT, BTA_DM_DISC_CMPL_EVT}));
}

TEST_F(DmSearchTest, DeviceIdDiscoveryReportsTheRecordCount) {
  // Raw bytes are used as an sdp_discovery_db, hence the alignment. Static storage keeps the
  // buffer valid until the discovery completes, which is after the API call has returned.
  alignas(8) static uint8_t db[2000];
  BTA_DmDiDiscover(kPeerA, reinterpret_cast<sdp_discovery_db*>(db), sizeof(db), SearchCback);
  Pump();
  EXPECT_EQ(Calls().Count("SDP_DiDiscover 00aa01020042"), 1u);
  SdpAnswers(SDP_SUCCESS);
  ASSERT_EQ(SearchEventCodes(), std::vector<uint8_t>{BTA_DM_DI_DISC_CMPL_EVT});
  EXPECT_EQ(SearchEvents()[0].data.di_disc.num_record, 2);
  EXPECT_EQ(SearchEvents()[0].data.di_disc.result, 0);
}

}  // namespace
}  // namespace dm_test
