// The AT responder for a second hands-free unit (it answers a unit's
// capability and indicator commands and fans the framework's results out to
// the units that asked for them), and the cut of the framework's AT text
// into the chunks the gateway's call-in takes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_ag.h"
#include "app/ag/bta_ag_api.h"
#include "platform/properties.h"

// The responder's replies go through the sender below; the call-in is not
// reached.
void bta_ag_ci_rx_write(uint16_t, const char*, uint16_t) {}

namespace {
// The framework notices of the second hands-free: "slc AA:..", "app AA:.. FLAG".
std::vector<std::string> notices;
std::string Addr(const uint8_t* a) {
  char t[24];
  std::snprintf(t, sizeof(t), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return t;
}
}  // namespace
// The tunnel signals themselves are built by the adapter (its own tests).
void btapp_ag_dualhf_notify_slc_up(const BD_ADDR a) { notices.push_back("slc " + Addr(a)); }
void btapp_ag_dualhf_notify_app(const BD_ADDR a, uint8_t flag) {
  notices.push_back("app " + Addr(a) + " " + std::to_string(flag));
}

namespace {

std::vector<std::pair<uint16_t, std::string>> sent;
void Send(uint16_t handle, const char* p, uint16_t len) { sent.emplace_back(handle, std::string(p, len)); }

class BtappAtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sent.clear();
    btapp_at_set_sender(Send);
    btapp_ag_dualhf_cb = {};
    btapp_ag_dualhf_cb.handle = 1;
    btapp_ag_dualhf_cb.second_handle = 2;
    const BD_ADDR a0 = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42}, a1 = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
    std::memcpy(btapp_ag_dualhf_cb.addr[0], a0, 6);
    std::memcpy(btapp_ag_dualhf_cb.addr[1], a1, 6);
    notices.clear();
    property_set("service.tzel.bt.3way_support", "");
  }
  void TearDown() override { btapp_at_set_sender(nullptr); }
  // A unit's command (unit 0 on handle 1, unit 1 on handle 2); the replies.
  std::string Unit(uint8_t idx, const std::string& line) {
    tBTAPP_AT_CB cb{};
    cb.hf_idx = idx;
    cb.handle = static_cast<uint16_t>(idx + 1);
    cb.direction = 1;
    sent.clear();
    btapp_at_parse(&cb, line.data(), static_cast<uint16_t>(line.size()));
    std::string out;
    for (const auto& s : sent) out += s.second;
    last_ = cb;
    return out;
  }
  // A result of the framework's AT logic; what each handle got.
  std::vector<std::pair<uint16_t, std::string>> Framework(const std::string& text) {
    tBTAPP_AT_CB cb{};
    cb.direction = 0;
    sent.clear();
    btapp_at_parse(&cb, text.data(), static_cast<uint16_t>(text.size()));
    return sent;
  }
  tBTAPP_AT_CB last_{};
};

struct UnitRow {
  const char* name;
  const char* line;
  const char* reply;
};
std::ostream& operator<<(std::ostream& os, const UnitRow& r) { return os << r.name; }

const UnitRow kUnitRows[] = {
    {"BrsfRepliesFixedFeaturesThenOk", "AT+BRSF=24\r", "\r\n+BRSF: 99\r\n\r\nOK\r\n"},
    {"BrsfOutOfRange", "AT+BRSF=40000\r", "\r\nERROR\r\n"},
    {"CmerIndicatorsOn", "AT+CMER=3,0,0,1\r", "\r\nOK\r\n"},
    {"CmerBadIndicatorSwitch", "AT+CMER=3,0,0,2\r", "\r\nCME ERROR: 4\r\n"},
    {"CmerTooFewFields", "AT+CMER=3,0\r", "\r\nERROR\r\n"},
    {"CmerOtherModeNoReply", "AT+CMER=1,0,0,1\r", ""},
    {"ClipOutOfRange", "AT+CLIP=2\r", "\r\nERROR\r\n"},
    {"CmeeOn", "AT+CMEE=1\r", "\r\nOK\r\n"},
    {"ChldTestThreeWay", "AT+CHLD=?\r", "\r\n+CHLD: (0,1,2,3)\r\n\r\nOK\r\n"},
    {"VtsNotInTheTable", "AT+VTS=1\r", ""},
    {"NoCarriageReturn", "AT+CMEE=1", ""},
    {"NoAt", "+CMEE=1\r", ""},
    {"CmeeReadWithoutOk", "AT+CMEE?\r", "\r\n+CMEE: 0\r\n"},
};

class BtappAtUnitTest : public BtappAtTest, public ::testing::WithParamInterface<UnitRow> {};
TEST_P(BtappAtUnitTest, Reply) { EXPECT_EQ(Unit(0, GetParam().line), GetParam().reply); }
INSTANTIATE_TEST_SUITE_P(Commands, BtappAtUnitTest, ::testing::ValuesIn(kUnitRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BtappAtTest, SettingsKeptPerUnit) {
  EXPECT_EQ(Unit(1, "AT+BRSF=24\r"), "\r\n+BRSF: 99\r\n\r\nOK\r\n");
  EXPECT_EQ(btapp_ag_dualhf_cb.hf[1][3], 24);
  EXPECT_EQ(btapp_ag_dualhf_cb.hf[0][3], 0);
  EXPECT_EQ(Unit(1, "AT+CLIP=1\r"), "\r\nOK\r\n");
  EXPECT_EQ(Unit(1, "AT+CLIP?\r"), "\r\n+CLIP: 1\r\n");
  EXPECT_EQ(Unit(0, "AT+CLIP?\r"), "\r\n+CLIP: 0\r\n");
  // Without three-way calling (bit 0x02 of 24 is clear) +CMER completes the set-up.
  EXPECT_EQ(Unit(1, "AT+CMER=3,0,0,1\r"), "\r\nOK\r\n");
  EXPECT_TRUE(last_.setup_complete);
  EXPECT_EQ(Unit(1, "AT+CMER?\r"), "\r\n+CMER: 3,0,0,1\r\n");
}

TEST_F(BtappAtTest, ChldFollowsThreeWayProperty) {
  property_set("service.tzel.bt.3way_support", "false");
  EXPECT_EQ(Unit(0, "AT+CHLD=?\r"), "\r\n+CHLD: (0,1,2)\r\n\r\nOK\r\n");
  EXPECT_FALSE(last_.setup_complete);
  property_set("service.tzel.bt.3way_support", "true");
  EXPECT_EQ(Unit(0, "AT+CHLD=?\r"), "\r\n+CHLD: (0,1,2,3)\r\n\r\nOK\r\n");
  EXPECT_TRUE(last_.setup_complete);
}

// RING: the framework's text (with its +CLIP) to a unit that asked for the
// caller id, a plain RING to the other.
TEST_F(BtappAtTest, RingFannedOutByCallerIdSetting) {
  Unit(0, "AT+CLIP=1\r");
  const std::string ring = "\r\nRING\r\n\r\n+CLIP: \"5551234\",129\r\n";
  const auto got = Framework(ring);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(uint16_t{1}, ring));
  EXPECT_EQ(got[1], std::make_pair(uint16_t{2}, std::string("\r\nRING\r\n")));
}

// Indicators go to the units with indicator reporting on; "+CIEV: 2,1"
// marks a call active, "+CIEV: 2,0" ends it and forgets the second handle.
// During a call three-way results reach a unit without three-way calling
// only as the 14 bytes of its "+CIEV: 4," part.
TEST_F(BtappAtTest, IndicatorsFollowReportingAndCallState) {
  Unit(0, "AT+BRSF=2\r");  // three-way calling
  Unit(0, "AT+CMER=3,0,0,1\r");
  Unit(1, "AT+CMER=3,0,0,1\r");
  auto got = Framework("\r\n+CIEV: 2,1\r\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(btapp_ag_dualhf_cb.call_active);
  const std::string three = "\r\n+CCWA: \"1\",129\r\n\r\n+CIEV: 4,1\r\n";
  got = Framework(three);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, three);
  EXPECT_EQ(got[1].second, "\r\n+CIEV: 4,1\r\n");
  got = Framework("\r\n+CIEV: 2,0\r\n");
  EXPECT_FALSE(btapp_ag_dualhf_cb.call_active);
  EXPECT_EQ(btapp_ag_dualhf_cb.second_handle, -1);
}

// Gains only to a headset or a unit with remote volume control.
TEST_F(BtappAtTest, SpeakerGainToHeadsetOrVolumeUnit) {
  btapp_ag_dualhf_cb.service[0] = BTA_HSP_SERVICE_ID;
  btapp_ag_dualhf_cb.service[1] = BTA_HFP_SERVICE_ID;
  auto got = Framework("\r\n+VGS: 9\r\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 1);
  Unit(1, "AT+BRSF=16\r");
  got = Framework("\r\n+VGS: 9\r\n");
  EXPECT_EQ(got.size(), 2u);
}

// A button press during a call is taken over by the unit without SCO when
// the other has it: the first connection gets OK and this unit is held.
TEST_F(BtappAtTest, ButtonPressTakenOverDuringCall) {
  btapp_ag_dualhf_cb.call_active = 1;
  btapp_ag_dualhf_cb.sco_up[0] = 1;
  btapp_ag_dualhf_cb.second_handle = -1;
  EXPECT_EQ(Unit(1, "AT+CKPD=200\r"), "\r\nOK\r\n");
  EXPECT_EQ(sent[0].first, 1);
  EXPECT_TRUE(last_.held);
  EXPECT_EQ(btapp_ag_dualhf_cb.second_handle, 2);
}

// The framework hears of a unit's completed set-up (after +CMER without
// three-way calling, after +CHLD=? with it) and of the unit whose
// connection takes charge, with the mark of a button press taken over.
TEST_F(BtappAtTest, SetUpCompleteAndTakingChargeAreToldToTheFramework) {
  const struct {
    const char* what;
    uint8_t unit;
    const char* line;
    std::vector<std::string> notices;
  } rows[] = {
      {"+CMER of a unit without three-way", 1, "AT+CMER=3,0,0,1\r", {"slc 00:AA:01:02:00:42"}},
      {"+CMER refused", 1, "AT+CMER=3,0,0,2\r", {}},
      {"+CMER of another mode", 0, "AT+CMER=1,0,0,1\r", {}},
      {"+CHLD=? with three-way", 0, "AT+CHLD=?\r", {"slc 00:AA:01:01:00:42"}},
      {"answer", 1, "ATA\r", {"app 00:AA:01:02:00:42 0"}},
      {"redial", 0, "AT+BLDN\r", {"app 00:AA:01:01:00:42 0"}},
      {"button without a call", 1, "AT+CKPD=200\r", {"app 00:AA:01:02:00:42 0"}},
      {"hang-up", 1, "AT+CHUP\r", {}},
      {"features", 1, "AT+BRSF=24\r", {}},
  };
  for (const auto& r : rows) {
    notices.clear();
    Unit(r.unit, r.line);
    EXPECT_EQ(notices, r.notices) << r.what;
  }
  // +CMER of a unit with three-way calling waits for +CHLD=?.
  Unit(0, "AT+BRSF=2\r");
  notices.clear();
  Unit(0, "AT+CMER=3,0,0,1\r");
  EXPECT_TRUE(notices.empty());
  // A button press taken over during a call carries the mark.
  btapp_ag_dualhf_cb.call_active = 1;
  btapp_ag_dualhf_cb.sco_up[0] = 1;
  Unit(1, "AT+CKPD=200\r");
  EXPECT_EQ(notices, std::vector<std::string>({"app 00:AA:01:02:00:42 1"}));
  // With SCO on its own connection the press is not taken over: no notice.
  notices.clear();
  btapp_ag_dualhf_cb.sco_up[1] = 1;
  Unit(1, "AT+CKPD=200\r");
  EXPECT_TRUE(notices.empty());
}

// The framework's text reaches the call-in in chunks cut after line feeds,
// none longer than the call-in takes.
TEST(BtappAgSplitTest, ChunksCutAfterLineFeeds) {
  std::string text;
  while (text.size() < 4000) text += "\r\n+CIEV: 1,1\r\n";
  std::vector<std::string> chunks;
  btapp_ag_split_rx(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                    [&](const uint8_t* p, uint32_t n) { chunks.emplace_back(reinterpret_cast<const char*>(p), n); });
  ASSERT_GE(chunks.size(), 3u);
  std::string joined;
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_LE(chunks[i].size(), BTAPP_AG_RX_CHUNK);
    if (i + 1 < chunks.size()) {
      EXPECT_EQ(chunks[i].back(), '\n');
    }
    joined += chunks[i];
  }
  EXPECT_EQ(joined, text);
  // Without a line feed the cut is at the limit.
  const std::string flat(4000, 'x');
  chunks.clear();
  btapp_ag_split_rx(reinterpret_cast<const uint8_t*>(flat.data()), 4000,
                    [&](const uint8_t* p, uint32_t n) { chunks.emplace_back(reinterpret_cast<const char*>(p), n); });
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), BTAPP_AG_RX_CHUNK);
  EXPECT_EQ(chunks[2].size(), 4000 - 2 * BTAPP_AG_RX_CHUNK);
}

TEST(BtappAgHelpersTest, ResponseTypeAndAddressReversal) {
  const struct {
    const char* text;
    int type;
  } rows[] = {{"\r\n+CIND: 0\r\n\r\nOK\r\n", 1}, {"\r\nERROR\r\n", 1}, {"\r\n+CME ERROR: 4\r\n", 2},
              {"\r\nRING\r\n", 0},             {"OK", 0},            {"", 0}};
  for (const auto& r : rows)
    EXPECT_EQ(get_response_type(r.text, static_cast<uint16_t>(std::strlen(r.text))), r.type) << r.text;
  const uint8_t in[6] = {1, 2, 3, 4, 5, 6};
  uint8_t out[6];
  reverse_bdaddr(in, out);
  EXPECT_EQ(out[0], 6);
  EXPECT_EQ(out[5], 1);
}

}  // namespace
