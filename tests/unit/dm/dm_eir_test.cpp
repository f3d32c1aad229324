// The extended inquiry response as written: name whole or shortened, the
// UUID list, the maker-specific block behind the company identifier, the
// block's limits, and no write while the disable or app-ready timer runs.
#include <string>

#include "platform/properties.h"
#include "tests/unit/dm/dm_fixture.h"

namespace dm_test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Field(uint8_t type, const Bytes& data) {
  Bytes out = {static_cast<uint8_t>(data.size() + 1), type};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Eir(std::initializer_list<Bytes> fields) {
  Bytes out;
  for (const auto& f : fields) out.insert(out.end(), f.begin(), f.end());
  out.resize(240, 0);
  return out;
}

class DmEirTest : public DmTest {
 protected:
  void SetUp() override {
    DmTest::SetUp();
    StackUp();
    task_->Run([] { bta_sys_stop_timer(&bta_dm_cb.app_ready_timer); });
  }
  // Advertises the first n UUIDs of the device manager's EIR numbering
  // (0x1200, from the stack-up record, stays too).
  void Advertise(int n) {
    InTask([n] {
      for (int i = 0; i < n; ++i) bta_sys_add_uuid(BTM_EIR_UUID_LKUP_TBL[i]);
    });
  }
  Bytes Write() {
    InTask([] { bta_dm_set_eir(nullptr); });
    return LastEir();
  }
};

struct NameCase {
  const char* name;
  size_t name_len;
  int uuids;  // besides 0x1200
  uint8_t type;
  size_t written;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class DmEirNames : public DmEirTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DmEirNames, NameIsShortenedOnlyWhenTheUuidsNeedTheRoom) {
  const NameCase& c = GetParam();
  A().local_name = std::string(c.name_len, 'x');
  if (c.uuids) Advertise(c.uuids);
  const Bytes eir = Write();
  ASSERT_EQ(eir.size(), 240u);
  EXPECT_EQ(eir[0], c.written + 1);
  EXPECT_EQ(eir[1], c.type);
  EXPECT_EQ(Bytes(eir.begin() + 2, eir.begin() + 2 + c.written), Bytes(c.written, 'x'));
  // The UUID list follows, complete.
  const size_t u = 2 + c.written;
  const size_t count = static_cast<size_t>(c.uuids) + (c.uuids >= 40 ? 0 : 1);  // 0x1200 is entry 39
  EXPECT_EQ(eir[u], 2 * count + 1);
  EXPECT_EQ(eir[u + 1], BTM_EIR_COMPLETE_16BITS_UUID_TYPE);
  EXPECT_EQ(eir[u + 2 + 2 * count], 0);  // end marker
}

const NameCase kNameCases[] = {
    {"Fifty_FewUuids", 50, 0, 0x09, 50},
    {"Sixty_FewUuids", 60, 2, 0x09, 60},
    {"Sixty_AllUuids", 60, 46, 0x09, 60},
    {"LongName_FewUuids", 140, 2, 0x09, 140},
    {"LongName_AllUuids", 140, 46, 0x08, 50},
};
INSTANTIATE_TEST_SUITE_P(Names, DmEirNames, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DmEirTest, FiftyCharacterNameWithOneUuidByteForByte) {
  const std::string name(50, 'n');
  A().local_name = name;
  EXPECT_EQ(Write(), Eir({Field(0x09, Text(name)), Field(0x03, {0x00, 0x12}), {0}}));
}

TEST_F(DmEirTest, MakerRecordsFollowTheCompanyIdAndKeepTheirLimit) {
  ASSERT_EQ(property_set("service.tzel.bt.company_id", "1234"), 0);
  A().local_name = "ZML";
  const Bytes r1 = {1, 2, 3};
  const Bytes r2 = {9, 8, 7, 6, 5};
  bool ok1 = false, ok2 = false;
  InTask([&] {
    ok1 = bta_dm_eir_add_tzel_spec(0x01, 3, r1.data());
    ok2 = bta_dm_eir_add_tzel_spec(0x02, 5, r2.data());
  });
  ASSERT_TRUE(ok1 && ok2);
  EXPECT_EQ(LastEir(), Eir({Field(0x09, Text("ZML")), Field(0x03, {0x00, 0x12}),
                            Field(0xFF, {0x34, 0x12, 0x01, 3, 1, 2, 3, 0x02, 5, 9, 8, 7, 6, 5}), {0}}));

  // Removing the first leaves the second whole and the length right.
  bool removed = false;
  InTask([&] { removed = bta_dm_eir_remove_tzel_spec(0x01, 3, r1.data()); });
  ASSERT_TRUE(removed);
  task_->Run([] { EXPECT_EQ(bta_dm_cb.p_tzel_eir[0], 7); });
  EXPECT_EQ(LastEir(), Eir({Field(0x09, Text("ZML")), Field(0x03, {0x00, 0x12}),
                            Field(0xFF, {0x34, 0x12, 0x02, 5, 9, 8, 7, 6, 5}), {0}}));

  // Removing the only record frees the block: no maker field any more.
  zml::test::LogCapture log;
  InTask([&] {
    EXPECT_FALSE(bta_dm_eir_remove_tzel_spec(0x02, 4, r2.data()));
    EXPECT_TRUE(bta_dm_eir_remove_tzel_spec(0x02, 5, r2.data()));
    EXPECT_EQ(bta_dm_cb.p_tzel_eir, nullptr);
    EXPECT_FALSE(bta_dm_eir_remove_tzel_spec(0x02, 5, r2.data()));
  });
  EXPECT_TRUE(log.Contains("bta_dm_eir_remove_tzel_spec(): Not found"));
  EXPECT_TRUE(log.Contains("bta_dm_eir_remove_tzel_spec(): No TZEL Aware data"));
  EXPECT_EQ(LastEir(), Eir({Field(0x09, Text("ZML")), Field(0x03, {0x00, 0x12}), {0}}));
}

TEST_F(DmEirTest, A236ByteRecordFitsAndTwoMoreBytesAreTooMuch) {
  zml::test::LogCapture log;
  const Bytes big(236, 0xAB);
  const Bytes two = {1, 2};
  bool first = false, second = true;
  InTask([&] {
    first = bta_dm_eir_add_tzel_spec(0x10, 236, big.data());
    second = bta_dm_eir_add_tzel_spec(0x11, 2, two.data());
  });
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(log.Contains("bta_dm_eir_add_tzel_spec(): Too much data"));
  task_->Run([] { EXPECT_EQ(bta_dm_cb.p_tzel_eir[0], 238); });
}

// One record at the edge of the 240-byte block: 237 data bytes with their
// type and length fill it to its last byte, one more would write past it.
struct EdgeCase {
  const char* name;
  uint8_t len;
  bool taken;
};
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }
class DmEirEdge : public DmEirTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(DmEirEdge, ARecordIsTakenOnlyWhenItFitsTheBlock) {
  const EdgeCase& c = GetParam();
  zml::test::LogCapture log;
  const Bytes data(c.len, 0xAB);
  bool ok = !c.taken;
  InTask([&] { ok = bta_dm_eir_add_tzel_spec(0x10, c.len, data.data()); });
  EXPECT_EQ(ok, c.taken);
  EXPECT_EQ(log.Contains("bta_dm_eir_add_tzel_spec(): Too much data"), !c.taken);
  task_->Run([&] {
    ASSERT_NE(bta_dm_cb.p_tzel_eir, nullptr);
    const uint8_t* blk = bta_dm_cb.p_tzel_eir;
    if (c.taken) {
      EXPECT_EQ(blk[0], c.len + 2);
      EXPECT_EQ(blk[1], 0x10);
      EXPECT_EQ(blk[2], c.len);
      EXPECT_EQ(Bytes(blk + 3, blk + 3 + c.len), data);
    } else {
      EXPECT_EQ(Bytes(blk, blk + BTA_DM_EIR_BUF_LEN), Bytes(BTA_DM_EIR_BUF_LEN, 0));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Edge, DmEirEdge,
                         ::testing::Values(EdgeCase{"FillsTheBlock", 237, true},
                                           EdgeCase{"OneBytePastTheBlock", 238, false},
                                           EdgeCase{"LongestLength", 255, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DmEirTest, NothingIsWrittenWhileDisablingAndTheAppReadyWriteCarriesLaterUuids) {
  const int before = EirWrites();
  BTA_DisableBluetooth();
  Pump();
  Advertise(1);
  EXPECT_EQ(EirWrites(), before);
  InTask([] { bta_dm_sys_hw_cback(0); });

  // A new stack up: a UUID added while the app-ready timer runs is in the
  // first EIR, written when the timer expires.
  SecEvents().clear();
  ASSERT_EQ(BTA_EnableBluetooth(SecCback), BTA_SUCCESS);
  Pump();
  InTask([] { bta_dm_sys_hw_cback(1); });
  const int at_stack_up = EirWrites();
  Advertise(2);  // 0x1000 and 0x1101
  EXPECT_EQ(EirWrites(), at_stack_up);
  ASSERT_TRUE(RunUntil([&] { return EirWrites() == at_stack_up + 1; }, std::chrono::seconds(3)));
  const Bytes uuids = {7, 0x03, 0x00, 0x10, 0x01, 0x11, 0x00, 0x12};
  EXPECT_NE(std::search(LastEir().begin(), LastEir().end(), uuids.begin(), uuids.end()), LastEir().end());
}

TEST_F(DmEirTest, SetDeviceNameRewritesTheEirWithThatName) {
  Calls().Clear();
  BTA_DmSetDeviceName("Pocket");
  Pump();
  EXPECT_EQ(Calls().Lines(), (std::vector<std::string>{"BTM_SetLocalDeviceName Pocket", "BTM_WriteEIR"}));
  EXPECT_EQ(Bytes(LastEir().begin(), LastEir().begin() + 8), (Bytes{7, 0x09, 'P', 'o', 'c', 'k', 'e', 't'}));
}

}  // namespace
}  // namespace dm_test
