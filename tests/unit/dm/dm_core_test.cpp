// Device-management core: the stack-up sequence, enable while enabled, the
// enable that follows a disable (the hardware-error path), disable with and
// without links on the kernel's tick, signal strength, and the API's message
// layouts.
#include <cstring>
#include <string>

#include "tests/unit/dm/dm_fixture.h"
#include "stack/sdp/sdp_api.h"

namespace dm_test {
namespace {

using Lines = std::vector<std::string>;

// The whole call record is compared as one list, so an added, missing or swapped call fails the
// test as much as a wrong argument does.
TEST_F(DmTest, StackUpCallsTheDeviceManagerInOrderAndReportsTheLocalAddress) {
  StackUp();
  EXPECT_EQ(Calls().Lines(), (Lines{
                                 "BTM_SetDeviceClass 40020c",
                                 "BTM_SecRegister",
                                 "BTM_SetDefaultLinkSuperTout 0x1f40",
                                 "BTM_WritePageTimeout 0x2000",
                                 "BTM_SetDefaultLinkPolicy 0x000f",
                                 "BTM_RegBusyLevelNotif 0x0c",
                                 "BTM_ReadLocalDeviceAddr",
                                 "BTM_PmRegister 3",
                                 "VXT_ExtCreateRecord",
                             }));
  ASSERT_EQ(hw_.size(), 1u);
  EXPECT_EQ(hw_[0].event, BTA_SYS_API_ENABLE_EVT);
  EXPECT_EQ(hw_[0].module, BTA_SYS_HW_BLUETOOTH);
  ASSERT_EQ(SecEventCodes(), std::vector<uint8_t>{BTA_DM_ENABLE_EVT});
  // No hardware or radio answer has to be simulated for this event: the double of
  // BTM_ReadLocalDeviceAddr runs its callback before it returns, so the address reaches the enable
  // event within the stack-up sequence.
  EXPECT_EQ(Hex(SecEvents()[0].data.enable.bd_addr, 6), "00aa01010042");
  EXPECT_EQ(SecEvents()[0].data.enable.status, 0);

  // The first EIR waits for the app-ready timer and carries UUID 0x1200.
  EXPECT_EQ(EirWrites(), 0);
  ASSERT_TRUE(RunUntil([] { return EirWrites() == 1; }, std::chrono::seconds(5)));
  const auto& eir = LastEir();
  // The leading 3 counts the type byte and the two UUID bytes. The UUID is stored low byte first,
  // so 0x1200 appears as 0x00, 0x12.
  const std::vector<uint8_t> uuid_field = {3, BTM_EIR_COMPLETE_16BITS_UUID_TYPE, 0x00, 0x12};
  EXPECT_NE(std::search(eir.begin(), eir.end(), uuid_field.begin(), uuid_field.end()), eir.end());
}

TEST_F(DmTest, WithoutDeviceIdRecordNoUuidAndNoAppReadyTimer) {
  // This has to be set before StackUp, because VXT_ExtCreateRecord hands the answer back during
  // that sequence.
  A().vxt_create = false;
  StackUp();
  task_->Run([] {
    EXPECT_FALSE(bta_dm_cb.app_ready_timer.in_use);
    // The service mask spans two 32-bit words and UUID 0x1200 is entry 39 of the lookup table,
    // that is bit 7 of word 1. OR-ing the words checks both at once.
    EXPECT_EQ(bta_dm_cb.eir_uuid[0] | bta_dm_cb.eir_uuid[1], 0u);
    EXPECT_EQ(bta_dm_di_cb.di_num, 0);
  });
}

TEST_F(DmTest, EnableWhileEnabledTellsOnlyThatCallerWithAZeroAddress) {
  StackUp();
  Calls().Clear();
  // The API takes a plain function pointer, so the lambda cannot capture and writes to a static
  // instead. It is cleared first because a static keeps its content when the test is repeated in
  // one process.
  static std::vector<std::string> second;
  second.clear();
  ASSERT_EQ(BTA_EnableBluetooth([](uint8_t ev, tBTA_DM_SEC* p) {
              second.push_back(std::to_string(ev) + ":" + Hex(p->enable.bd_addr, 6) + ":" +
                               std::to_string(p->enable.status));
            }),
            BTA_SUCCESS);
  Pump();
  // The fields are event, address and status. Status 1 sets this answer apart from the 0 that the
  // first enable reported, and the single entry shows that the caller is told once.
  EXPECT_EQ(second, (std::vector<std::string>{"0:000000000000:1"}));
  EXPECT_TRUE(Calls().Lines().empty());
  EXPECT_EQ(hw_.size(), 1u);  // only the first enable asked for the hardware
  // The second caller's callback was used for its own answer but must not replace the registered
  // one, or later events would go to the wrong receiver.
  task_->Run([] { EXPECT_EQ(bta_dm_cb.p_sec_cback, &SecCback); });
}

// The hardware-error path posts a disable and then an enable without a
// callback while the block's timers run: the enable clears the block in the
// stack task after stopping them, and the registered callback stays.
TEST_F(DmTest, EnableAfterDisableStopsTheBlockTimersAndKeepsTheCallback) {
  StackUp();
  A().num_acl_links = 1;
  LinkReport(BTM_BL_CONN_EVT, kPeerA);
  // A period of 1 keeps the signal strength timer running after the first reading; with a period
  // of 0 the module reads once and starts no timer.
  BTA_DmSignalStrength(BTA_SIG_STRENGTH_RSSI_MASK, 1, 1);
  Pump();
  task_->Run([] {
    EXPECT_TRUE(bta_dm_cb.signal_strength_timer.in_use);
    EXPECT_TRUE(bta_dm_cb.app_ready_timer.in_use);
  });
  // Both requests are queued before the Pump. With a Pump in between, the stack task would already
  // be disabling and the enable would be refused, as EnableIsRefusedWhileDisabling shows.
  ASSERT_EQ(BTA_DisableBluetooth(), BTA_SUCCESS);
  ASSERT_EQ(BTA_EnableBluetooth(nullptr), BTA_SUCCESS);
  Pump();
  task_->Run([] {
    EXPECT_FALSE(bta_dm_cb.signal_strength_timer.in_use);
    EXPECT_FALSE(bta_dm_cb.disable_timer.in_use);
    EXPECT_FALSE(bta_dm_cb.app_ready_timer.in_use);
    EXPECT_EQ(bta_dm_cb.p_sec_cback, &SecCback);
    EXPECT_EQ(bta_dm_cb.is_active, 1);
  });
  // The timer list still runs: a fresh entry expires.
  static bool fired;
  fired = false;
  // The timer list holds a pointer to this entry, so it is static: if the wait below ran out, an
  // entry on the stack would leave the list pointing into a dead frame.
  static timer_list_ent tle;
  tle = {};
  tle.p_cback = [](timer_list_ent*) { fired = true; };
  task_->Run([] { bta_sys_start_timer(&tle, 0, 100); });
  EXPECT_TRUE(RunUntil([] { return fired; }, std::chrono::seconds(5)));
  // Two messages, both enables: the disable timer was stopped before it expired, so no hardware
  // disable was sent between them.
  ASSERT_EQ(hw_.size(), 2u);
  EXPECT_EQ(hw_[1].event, BTA_SYS_API_ENABLE_EVT);
}

TEST_F(DmTest, EnableIsRefusedWhileDisabling) {
  StackUp();
  ASSERT_EQ(BTA_DisableBluetooth(), BTA_SUCCESS);
  // The refusal depends on the stack task having handled the disable; until this Pump the request
  // only sits in the mailbox.
  Pump();
  EXPECT_EQ(BTA_EnableBluetooth(SecCback), BTA_FAILURE);
}

TEST_F(DmTest, DisableWithoutLinksSwitchesTheHardwareOffOneSecondLater) {
  StackUp();
  Calls().Clear();
  const uint32_t t0 = Ticks();
  ASSERT_EQ(BTA_DisableBluetooth(), BTA_SUCCESS);
  Pump();
  EXPECT_EQ(RemainingMs(&bta_dm_cb.disable_timer), 1000);
  ASSERT_TRUE(RunUntil([this] { return hw_.size() == 2; }, std::chrono::seconds(5)));
  const uint32_t elapsed = Ticks() - t0;
  EXPECT_GE(elapsed, 10u);  // 1000 ms on the 100 ms tick
  // The upper bound leaves three seconds for a slow host, yet stays below the 50 ticks that the
  // path with links takes, so a wrong choice of delay is caught.
  EXPECT_LT(elapsed, 40u);
  EXPECT_EQ(hw_[1].event, BTA_SYS_API_DISABLE_EVT);
  EXPECT_EQ(hw_[1].module, BTA_SYS_HW_BLUETOOTH);
  // With no links counted there is no removal round, so neither btm_remove_acl nor
  // btm_acl_device_down may appear here.
  EXPECT_EQ(Calls().Lines(), (Lines{
                                 "L2CA_SetIdleTimeoutByBdAddr ffffffffffff 0",
                                 "BTM_SetDiscoverability 0 0 0",
                                 "BTM_SetConnectability 0 0 0",
                                 "BTM_PmRegister 4",
                             }));
  // The fixture records hardware messages without routing them, so the hardware's report is
  // delivered by hand. The disable event and the clearing of the callback follow from this report,
  // not from the timer.
  InTask([] { bta_dm_sys_hw_cback(0); });
  EXPECT_EQ(SecEventCodes(), (std::vector<uint8_t>{BTA_DM_ENABLE_EVT, BTA_DM_DISABLE_EVT}));
  task_->Run([] {
    EXPECT_EQ(bta_dm_cb.is_active, 0);
    EXPECT_EQ(bta_dm_cb.p_sec_cback, nullptr);
  });
}

TEST_F(DmTest, DisableWithLinksDropsThemAfterFiveSecondsAndSwitchesOffAfterTheLastGoes) {
  StackUp();
  // The doubles do not derive the link count from the link reports. A test has to keep the two in
  // step itself.
  A().num_acl_links = 2;
  LinkReport(BTM_BL_CONN_EVT, kPeerA);
  LinkReport(BTM_BL_CONN_EVT, kPeerB);
  Calls().Clear();
  const uint32_t t0 = Ticks();
  ASSERT_EQ(BTA_DisableBluetooth(), BTA_SUCCESS);
  Pump();
  EXPECT_EQ(RemainingMs(&bta_dm_cb.disable_timer), 5000);
  ASSERT_TRUE(RunUntil([] { return Calls().Count("btm_remove_acl 00aa01030042") == 1; }, std::chrono::seconds(10)));
  EXPECT_GE(Ticks() - t0, 50u);
  EXPECT_EQ(Calls().Count("btm_remove_acl 00aa01020042"), 1u);
  // The removal was only requested. The hardware must stay on until the links have gone, so the
  // stack-up enable is still the sole message.
  EXPECT_EQ(hw_.size(), 1u);

  // The count is lowered before the report, so that the module finds one link left, not two, when
  // it handles the link-down.
  A().num_acl_links = 1;
  LinkReport(BTM_BL_DISCN_EVT, kPeerA);
  // A link remains: the timer only guards against links that stay.
  task_->Run([] { EXPECT_NE(bta_dm_cb.disable_timer.p_cback, &bta_dm_disable_conn_down_timer_cback); });
  A().num_acl_links = 0;
  const uint32_t t1 = Ticks();
  LinkReport(BTM_BL_DISCN_EVT, kPeerB);
  // The last link-down replaces the longer guard time with the same one-second delay that a
  // disable without links uses.
  EXPECT_EQ(RemainingMs(&bta_dm_cb.disable_timer), 1000);
  ASSERT_TRUE(RunUntil([this] { return hw_.size() == 2; }, std::chrono::seconds(5)));
  EXPECT_GE(Ticks() - t1, 10u);
  EXPECT_EQ(hw_[1].event, BTA_SYS_API_DISABLE_EVT);
  const std::vector<uint8_t> expected = {BTA_DM_ENABLE_EVT, BTA_DM_LINK_UP_EVT, BTA_DM_LINK_UP_EVT,
                                         BTA_DM_LINK_DOWN_EVT, BTA_DM_LINK_DOWN_EVT};
  EXPECT_EQ(SecEventCodes(), expected);
  // The reason comes from the double of btm_get_acl_disc_reason_code, which returns 0x13.
  EXPECT_EQ(SecEvents().back().data.link_down.status, 0x13);
}

// Links that stay up after the removal round (a disconnect that never went,
// a link the peer table does not hold) are taken down once a supervision
// time-out has passed too, the hardware goes off, and a later enable works.
struct StayCase {
  const char* name;
  int table_peers;     // links in the peer table (kPeerA, then kPeerB)
  uint16_t links;      // links the device manager counts
  bool first_goes;     // kPeerA's link-down comes after the round
};
// GoogleTest finds this overload through the type's namespace and prints the case's name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const StayCase& c, std::ostream* os) { *os << c.name; }
class DmDisableStayTest : public DmTest, public ::testing::WithParamInterface<StayCase> {};

TEST_P(DmDisableStayTest, LinksThatStayAreTakenDownAndTheDisableEnds) {
  const StayCase& c = GetParam();
  StackUp();
  // The count and the peer table are set independently. In the LinkOutsideThePeerTable case the
  // module counts one link but has no address to remove, so the round makes no btm_remove_acl
  // call.
  A().num_acl_links = c.links;
  if (c.table_peers > 0) LinkReport(BTM_BL_CONN_EVT, kPeerA);
  if (c.table_peers > 1) LinkReport(BTM_BL_CONN_EVT, kPeerB);
  Calls().Clear();
  const uint32_t t0 = Ticks();
  ASSERT_EQ(BTA_DisableBluetooth(), BTA_SUCCESS);
  // The round at 5000 ms restarts the timer for a supervision time-out
  // (8000 slots) and one second.
  ASSERT_TRUE(RunUntil([] { return RemainingMsInTask(&bta_dm_cb.disable_timer) > 5000; }, std::chrono::seconds(10)));
  EXPECT_GE(Ticks() - t0, 50u);
  // A slot is 0.625 ms, so 8000 slots are 5000 ms, and the extra second makes 6000. The first
  // timer starts at 5000, so the wait above for more than 5000 can end only once the round has
  // restarted it.
  EXPECT_EQ(RemainingMs(&bta_dm_cb.disable_timer), 6000);
  EXPECT_EQ(Calls().Count("btm_remove_acl 00aa01020042"), c.table_peers > 0 ? 1u : 0u);
  EXPECT_EQ(Calls().Count("btm_remove_acl 00aa01030042"), c.table_peers > 1 ? 1u : 0u);
  if (c.first_goes) {
    A().num_acl_links = static_cast<uint16_t>(c.links - 1);
    LinkReport(BTM_BL_DISCN_EVT, kPeerA);
    // In the OneOfTwoPeersStays case the count falls from 2 to 1. The delay drops to 1000 ms only
    // when it reaches 0, so the guard must be unchanged here.
    EXPECT_EQ(RemainingMs(&bta_dm_cb.disable_timer), 6000);  // a link remains: the guard runs on
  }
  const uint32_t t1 = Ticks();
  ASSERT_TRUE(RunUntil([this] { return hw_.size() == 2; }, std::chrono::seconds(10)));
  EXPECT_GE(Ticks() - t1, 60u);
  // The guard's expiry takes down what is left in a single call, whatever the number of links. Its
  // double sets the link count to zero.
  EXPECT_EQ(Calls().Count("btm_acl_device_down"), 1u);
  EXPECT_EQ(hw_[1].event, BTA_SYS_API_DISABLE_EVT);
  InTask([] { bta_dm_sys_hw_cback(0); });
  EXPECT_EQ(SecEventCodes().back(), BTA_DM_DISABLE_EVT);

  // Enabled again: the request is taken and the hardware asked for.
  ASSERT_EQ(BTA_EnableBluetooth(SecCback), BTA_SUCCESS);
  Pump();
  ASSERT_EQ(hw_.size(), 3u);
  EXPECT_EQ(hw_[2].event, BTA_SYS_API_ENABLE_EVT);
}

// The last argument builds the test names from the case names, which therefore have to be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Links, DmDisableStayTest,
                         ::testing::Values(StayCase{"PeerWhoseDisconnectNeverEnds", 1, 1, false},
                                           StayCase{"OneOfTwoPeersStays", 2, 2, true},
                                           StayCase{"LinkOutsideThePeerTable", 0, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DmTest, AnEighthConnectionFindsNoEntryAndIsIgnored) {
  StackUp();
  for (uint8_t i = 0; i < 8; ++i) {
    // The fourth byte runs from 0x10 to 0x17, so no report repeats a known peer and each one needs
    // an entry of its own.
    const uint8_t peer[6] = {0x00, 0xAA, 0x01, static_cast<uint8_t>(0x10 + i), 0x00, 0x42};
    LinkReport(BTM_BL_CONN_EVT, peer);
  }
  task_->Run([] { EXPECT_EQ(bta_dm_cb.device_count, BTA_DM_NUM_PEER_DEVICE); });
  size_t ups = 0;
  for (auto e : SecEventCodes()) ups += e == BTA_DM_LINK_UP_EVT;
  EXPECT_EQ(ups, 8u);  // the link itself is real and reported
}

TEST_F(DmTest, SignalStrengthOnceReadsEachPeerWithoutTimer) {
  StackUp();
  LinkReport(BTM_BL_CONN_EVT, kPeerA);
  Calls().Clear();
  BTA_DmSignalStrength(BTA_SIG_STRENGTH_RSSI_MASK | BTA_SIG_STRENGTH_LINK_QUALITY_MASK, 0, 1);
  Pump();
  // Both reads happen in one pass, RSSI before link quality. Their doubles answer at once, so the
  // two events are already the last ones in the list, in the same order.
  EXPECT_EQ(Calls().Lines(), (Lines{"BTM_ReadRSSI 00aa01020042", "BTM_ReadLinkQuality 00aa01020042"}));
  task_->Run([] { EXPECT_FALSE(bta_dm_cb.signal_strength_timer.in_use); });
  ASSERT_GE(SecEvents().size(), 2u);
  const auto& rssi = SecEvents()[SecEvents().size() - 2].data.sig_strength;
  const auto& lq = SecEvents().back().data.sig_strength;
  EXPECT_EQ(rssi.mask, BTA_SIG_STRENGTH_RSSI_MASK);
  EXPECT_EQ(rssi.rssi_value, -40);
  EXPECT_EQ(lq.mask, BTA_SIG_STRENGTH_LINK_QUALITY_MASK);
  EXPECT_EQ(lq.link_quality_value, 200);
}

// ---------------------------------------------------------------- API messages

// Reads the one message the API posted (without routing it).
template <typename T>
T Posted(zml::test::KernelTask& task) {
  // An ASSERT inside the lambda leaves just the lambda. If no message was posted, the caller gets
  // this zeroed value and its own checks run on it.
  T out{};
  task.Run([&] {
    // A mailbox is read by the task that owns it, hence the detour through the stack task. The
    // message is copied out before its buffer is freed, and the second read proves that a single
    // message was posted.
    auto* p = static_cast<T*>(GKI_read_mbox(TASK_MBOX_2));
    ASSERT_NE(p, nullptr);
    std::memcpy(&out, p, sizeof(T));
    GKI_freebuf(p);
    EXPECT_EQ(GKI_read_mbox(TASK_MBOX_2), nullptr);
  });
  return out;
}

TEST_F(DmTest, ApiMessagesCarryTheirFieldsAndNothingMore) {
  const std::string long_name(200, 'n');
  BTA_DmSetDeviceName(long_name.c_str());
  auto name = Posted<tBTA_DM_API_SET_NAME>(*task_);
  EXPECT_EQ(name.hdr.event, BTA_DM_API_SET_NAME_EVT);
  // Of 200 characters 125 are kept. Building the string from the field relies on the terminator,
  // so this checks that the cut name is still ended by a zero.
  EXPECT_EQ(std::string(name.name), std::string(125, 'n'));

  const uint8_t pin[4] = {'1', '2', '3', '4'};
  BTA_DmPinReply(kPeerA, 0, 4, pin);
  auto refused = Posted<tBTA_DM_API_PIN_REPLY>(*task_);
  EXPECT_EQ(refused.accept, 0);
  EXPECT_EQ(refused.pin_len, 0);
  // A refused reply must not carry the PIN it was given: all 16 bytes, 32 hex digits, have to be
  // zero, including any the buffer held before.
  EXPECT_EQ(Hex(refused.p_pin, sizeof(refused.p_pin)), std::string(32, '0'));
  BTA_DmPinReply(kPeerA, 1, 4, pin);
  auto accepted = Posted<tBTA_DM_API_PIN_REPLY>(*task_);
  EXPECT_EQ(accepted.pin_len, 4);
  EXPECT_EQ(std::memcmp(accepted.p_pin, pin, 4), 0);

  BTA_DmAddDevice(kPeerA, nullptr, nullptr, 0x80, 1, 4, 1);
  auto bare = Posted<tBTA_DM_API_ADD_DEVICE>(*task_);
  EXPECT_EQ(bare.dc_known, 0);
  EXPECT_EQ(bare.link_key_known, 0);
  EXPECT_EQ(bare.key_type, 0);  // filled only with a key
  const uint8_t dc[3] = {0x5A, 0x02, 0x0C};
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  BTA_DmAddDevice(kPeerA, dc, key, 0x80, 1, 4, 1);
  auto full = Posted<tBTA_DM_API_ADD_DEVICE>(*task_);
  EXPECT_EQ(full.dc_known, 1);
  EXPECT_EQ(full.link_key_known, 1);
  EXPECT_EQ(full.key_type, 4);
  EXPECT_EQ(std::memcmp(full.link_key, key, 16), 0);

  bt_uuid_rec uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = 0x1101;
  BTA_DmDiscoverUUID(kPeerA, &uuid, SearchCback, 1);
  auto disc = Posted<tBTA_DM_API_DISCOVER>(*task_);
  EXPECT_EQ(disc.hdr.event, BTA_DM_API_DISCOVER_EVT);
  EXPECT_EQ(disc.services, BTA_USER_SERVICE_MASK);
  EXPECT_EQ(disc.uuid.uu.uuid16, 0x1101);

  const tBTA_DM_INQ inq = {0, 10, 0, 0, 0, {}};
  BTA_DmSearch(&inq, BTA_ALL_SERVICE_MASK, SearchCback);
  auto search = Posted<tBTA_DM_API_SEARCH>(*task_);
  EXPECT_EQ(search.inq_params.duration, 10);
  EXPECT_EQ(search.rs_res, 0);
}

TEST_F(DmTest, AFourthDeviceIdRecordIsRefused) {
  StackUp();  // the record made at stack up is the first
  sdp_di_record rec{};
  uint32_t handle = 0;
  EXPECT_EQ(BTA_DmSetLocalDiRecord(&rec, &handle), BTA_SUCCESS);
  EXPECT_EQ(BTA_DmSetLocalDiRecord(&rec, &handle), BTA_SUCCESS);
  // Clearing the record here makes the count below cover the refused call alone, which must fail
  // before it reaches SDP.
  Calls().Clear();
  EXPECT_EQ(BTA_DmSetLocalDiRecord(&rec, &handle), BTA_FAILURE);
  EXPECT_EQ(Calls().Count("SDP_SetLocalDiRecord"), 0u);
  task_->Run([] { EXPECT_EQ(bta_dm_di_cb.di_num, 3); });
}

TEST_F(DmTest, RemoveDeviceRefusesWhileALinkIsUp) {
  // The double of BTM_IsAclConnectionUp looks at the count and not at the address, so a count of 1
  // makes kPeerA connected.
  A().num_acl_links = 1;
  EXPECT_EQ(BTA_DmRemoveDevice(kPeerA), BTA_FAILURE);
  A().num_acl_links = 0;
  EXPECT_EQ(BTA_DmRemoveDevice(kPeerA), BTA_SUCCESS);
  // One line for two calls: the refused one must not have touched the security database.
  EXPECT_EQ(Calls().Lines(), (Lines{"BTM_SecDeleteDevice 00aa01020042"}));
}

TEST_F(DmTest, CachedNameIsCopiedOut) {
  bt_dev_name name;
  EXPECT_EQ(BTA_DmGetCachedRemoteName(kPeerA, name), BTA_FAILURE);
  // The buffer starts uninitialised, so this holds only if the failing call writes an empty string
  // itself.
  EXPECT_EQ(name[0], 0);
  A().dev_names["00aa01020042"] = "Car Kit";
  EXPECT_EQ(BTA_DmGetCachedRemoteName(kPeerA, name), BTA_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<const char*>(name), "Car Kit");
}

TEST_F(DmTest, EirServiceMaskIsOredIntoTheCallersMask) {
  // UUID list: serial port and object push.
  uint8_t eir[240] = {5, BTM_EIR_COMPLETE_16BITS_UUID_TYPE, 0x01, 0x11, 0x05, 0x11};
  tBTA_SERVICE_MASK mask = 1u << BTA_HFP_SERVICE_ID;
  // The field length 5 covers the type and two UUIDs, low byte first: 0x1101 and 0x1105. The zero
  // after them ends the data. The hands-free bit set beforehand must survive.
  BTA_GetEirService(eir, &mask);
  EXPECT_EQ(mask, (1u << BTA_HFP_SERVICE_ID) | (1u << BTA_SPP_SERVICE_ID) | (1u << BTA_OPP_SERVICE_ID));
}

}  // namespace
}  // namespace dm_test
