// Configuration from system properties: defaults and clamps of every
// setting, the device-address order, the start-up loader and the run-time
// switches.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "main/ksv_appl_cfg.h"
#include "main/zml_cfg.h"
#include "platform/log.h"
#include "tests/unit/config/cfg_test_support.h"

namespace {

using cfg_test::ConfigTest;

// Adds nothing to the fixture; it gives these tests their own suite name.
class ZmlCfgTest : public ConfigTest {};

// Reads the whole record afresh on each call. The 0x77 fill makes a field the getter skipped read
// as 119, which no case expects. It relies on the blend switch being unset or on, because
// otherwise the getter returns 0 and leaves the record alone.
zml_fm_blndmute_cfg Blnd() {
  zml_fm_blndmute_cfg rec;
  std::memset(&rec, 0x77, sizeof rec);
  EXPECT_EQ(ZML_CfgGetFmBlndmuteIfNeeded(&rec), 1);
  return rec;
}

std::string Bind() {
  // Room for the longest dotted IPv4 address, 15 characters, and its terminator.
  char out[16];
  zml_cfg_get_hwtun_bind_addr(out, sizeof out);
  return out;
}

// One property value and the number a getter must then return. The type long long holds signed and
// unsigned results alike, so -56 and 200 stay different even where both come from the same byte.
struct SettingCase {
  const char* property;
  std::optional<std::string> value;  // nullopt: unset
  std::function<long long()> read;
  long long want;
};

// Every setting with its default and clamp, one case per property value.
const std::vector<SettingCase>& SettingCases() {
  // The readers below run only when a test calls them, after it has set its property. Building the
  // table reads no setting. The time-out is count * 9700, so 20 gives 194000, while 21, 0, text
  // and an overflowing number all fall back to 5 * 9700 = 48500.
  const auto pi = [] { return (long long)ZML_CfgGetFmPiMatchTimeout(); };
  // No range check applies: 300 is cut to its low byte, 300 - 256 = 44.
  const auto tol = [] { return (long long)ZML_CfgGetFmAfSnrTolerance(); };
  // The value is narrowed to a signed byte, so 200 reads as 200 - 256 = -56 and is kept.
  const auto af_snr = [] { return (long long)ZML_CfgGetFmAfSnrThresh(); };
  const auto step = [] { return (long long)ZML_CfgGetFmScanStep(); };
  // Narrowing comes before the check: 300 becomes 44, whose bit 7 is clear, and is accepted, while
  // 200 (0xC8) and -1 (0xFF) have it set and give 105.
  const auto rssi = [] { return (long long)ZML_CfgGetFmAfRssiThresh(); };
  const auto snr = [] { return (long long)ZML_CfgGetFmSnrThresh(); };
  // Also checked after narrowing: 300 becomes 44 and passes, but 64 is just past the upper limit
  // of 63 and gives 60.
  const auto start_snr = [] { return (long long)Blnd().start_snr; };
  const auto stop_snr = [] { return (long long)Blnd().stop_snr; };
  // Here the range is checked on the full number. If -129 were narrowed first it would wrap to 127
  // and be accepted; instead it gives the default -56.
  const auto start_rssi = [] { return (long long)Blnd().start_rssi; };
  const auto stop_rssi = [] { return (long long)Blnd().stop_rssi; };
  // Besides values up to 63 this field accepts -1, stored as 255. Its neighbour 254 is refused and
  // gives 14.
  const auto start_mute = [] { return (long long)Blnd().start_mute; };
  const auto stop_atten = [] { return (long long)Blnd().stop_atten; };
  const auto mute_rate = [] { return (long long)Blnd().mute_rate; };
  const auto snr40 = [] { return (long long)Blnd().snr40; };
  // A number above 65535 gives the default and does not wrap; 70000 cut to 16 bits would have read
  // as 4464.
  const auto port = [] { return (long long)zml_cfg_get_hwtun_port(); };
  const auto amp = [] { return (long long)zml_cfg_get_amp_usage(); };
  // The text must be a hexadecimal number as a whole and fit in 16 bits. "10000" needs 17 bits and
  // gives the default, not its low half, which would be 0.
  const auto cid = [] { return (long long)zml_cfg_get_company_id(); };
  // Same rule with a 24-bit limit, so "1000000" is one digit too many.
  const auto avrc_cid = [] { return (long long)zml_cfg_get_avrc_company_id(); };
  // Compares the text, not a number: "11" is off although it is not zero.
  const auto zmld = [] { return (long long)zml_cfg_get_zmld_status(); };
  const auto act = [] { return (long long)zml_cfg_get_android_bt_status(); };
  // Returns the number itself rather than a truth value, so "2" reads as 2.
  const auto soft = [] { return (long long)zml_cfg_is_soft_onoff_enabled(); };
  const auto pass = [] { return (long long)zml_cfg_get_avrcp_pass_thru_status(); };
  const auto call = [] { return (long long)zml_cfg_get_call_active_status(); };
  const auto redir = [] { return (long long)zml_cfg_get_btport_redirection_enable(); };
  // Starts at 9, which no case expects, so a getter that fails to write its output cannot pass by
  // accident.
  const auto three_way = [] {
    uint8_t v = 9;
    zml_cfg_get_3way_conf_support(&v);
    return (long long)v;
  };
  // Both polarities come from one call. This reader returns the first and the next one the second,
  // so swapped outputs would fail the "0" cases.
  const auto bt_wake = [] {
    uint8_t a = 9, b = 9;
    zml_cfg_get_lpm_params(&a, &b);
    return (long long)a;
  };
  const auto host_wake = [] {
    uint8_t a = 9, b = 9;
    zml_cfg_get_lpm_params(&a, &b);
    return (long long)b;
  };
  const auto pcm_clk = [] {
    uint8_t rec[5] = {};
    zml_cfg_get_sco_pcm_params(rec);
    return (long long)rec[1];
  };
  // The role is stored twice, in bytes 3 and 4, and the two copies must agree. The clock is byte
  // 1.
  const auto pcm_role = [] {
    uint8_t rec[5] = {};
    zml_cfg_get_sco_pcm_params(rec);
    EXPECT_EQ(rec[3], rec[4]);
    return (long long)rec[3];
  };
  // Turns the text comparison into 0 or 1 so that address cases fit the numeric table.
  const auto bind_is_default = [] { return (long long)(Bind() == "127.0.0.1"); };
  const auto bind_is_set = [] { return (long long)(Bind() == "10.0.2.15"); };

  // A function-local static is built on first use and lives until exit, so the returned reference
  // stays valid for the suite registration below.
  static const std::vector<SettingCase> cases = {
      // PI match time-out: 1..20 counts of 9700.
      {"service.tzel.fm.pi_timeout_cnt", std::nullopt, pi, 48500},
      {"service.tzel.fm.pi_timeout_cnt", "1", pi, 9700},
      {"service.tzel.fm.pi_timeout_cnt", "20", pi, 194000},
      {"service.tzel.fm.pi_timeout_cnt", "21", pi, 48500},
      {"service.tzel.fm.pi_timeout_cnt", "0", pi, 48500},
      {"service.tzel.fm.pi_timeout_cnt", "-4", pi, 48500},
      {"service.tzel.fm.pi_timeout_cnt", "abc", pi, 48500},
      {"service.tzel.fm.pi_timeout_cnt", "99999999999999999999", pi, 48500},
      // Plain bytes.
      {"service.tzel.fm.af_snrtolerance", std::nullopt, tol, 0},
      {"service.tzel.fm.af_snrtolerance", "300", tol, 44},
      {"service.tzel.fm.scan_step", std::nullopt, step, 0},
      {"service.tzel.fm.scan_step", "2", step, 2},
      // Signed byte; 127 gives 16.
      {"service.tzel.fm.af_snrthresh", std::nullopt, af_snr, 16},
      {"service.tzel.fm.af_snrthresh", "-3", af_snr, -3},
      {"service.tzel.fm.af_snrthresh", "20", af_snr, 20},
      {"service.tzel.fm.af_snrthresh", "200", af_snr, -56},
      // Bit 7 must be clear.
      {"service.tzel.fm.af_rssithresh", std::nullopt, rssi, 105},
      {"service.tzel.fm.af_rssithresh", "50", rssi, 50},
      {"service.tzel.fm.af_rssithresh", "200", rssi, 105},
      {"service.tzel.fm.af_rssithresh", "-1", rssi, 105},
      {"service.tzel.fm.af_rssithresh", "300", rssi, 44},
      // Signed byte 0..127; a negative byte gives 32.
      {"service.tzel.fm.snr_thresh", std::nullopt, snr, 127},
      {"service.tzel.fm.snr_thresh", "200", snr, 32},
      {"service.tzel.fm.snr_thresh", "-1", snr, 32},
      {"service.tzel.fm.snr_thresh", "0", snr, 0},
      // Blend and soft-mute record.
      {"service.tzel.fm.start_snr", std::nullopt, start_snr, 60},
      {"service.tzel.fm.start_snr", "300", start_snr, 44},
      {"service.tzel.fm.start_snr", "64", start_snr, 60},
      {"service.tzel.fm.start_snr", "63", start_snr, 63},
      {"service.tzel.fm.stop_snr", std::nullopt, stop_snr, 45},
      {"service.tzel.fm.stop_snr", "70", stop_snr, 45},
      {"service.tzel.fm.start_rssi", std::nullopt, start_rssi, -56},
      {"service.tzel.fm.start_rssi", "-128", start_rssi, -128},
      {"service.tzel.fm.start_rssi", "-129", start_rssi, -56},
      {"service.tzel.fm.start_rssi", "127", start_rssi, 127},
      {"service.tzel.fm.start_rssi", "128", start_rssi, -56},
      {"service.tzel.fm.stop_rssi", std::nullopt, stop_rssi, -85},
      {"service.tzel.fm.stop_rssi", "-60", stop_rssi, -60},
      {"service.tzel.fm.start_mute", std::nullopt, start_mute, 14},
      {"service.tzel.fm.start_mute", "-1", start_mute, 255},
      {"service.tzel.fm.start_mute", "100", start_mute, 14},
      {"service.tzel.fm.start_mute", "254", start_mute, 14},
      {"service.tzel.fm.start_mute", "63", start_mute, 63},
      {"service.tzel.fm.stop_atten", std::nullopt, stop_atten, 15},
      {"service.tzel.fm.stop_atten", "300", stop_atten, 15},
      {"service.tzel.fm.mute_rate", std::nullopt, mute_rate, 5},
      {"service.tzel.fm.mute_rate", "64", mute_rate, 5},
      {"service.tzel.fm.snr40", std::nullopt, snr40, -89},
      {"service.tzel.fm.snr40", "-100", snr40, -100},
      // Tunnel port.
      {"service.tzel.bt.hwtun_port", std::nullopt, port, 10000},
      {"service.tzel.bt.hwtun_port", "5000", port, 5000},
      {"service.tzel.bt.hwtun_port", "65535", port, 65535},
      {"service.tzel.bt.hwtun_port", "70000", port, 10000},
      {"service.tzel.bt.hwtun_port", "0", port, 10000},
      {"service.tzel.bt.hwtun_port", "abc", port, 10000},
      // Alternate controller: only "false" turns it off.
      {"service.tzel.bt.use_amp", std::nullopt, amp, 1},
      {"service.tzel.bt.use_amp", "false", amp, 0},
      {"service.tzel.bt.use_amp", "0", amp, 1},
      // The maker's company identifiers (hexadecimal).
      {"service.tzel.bt.company_id", std::nullopt, cid, 0xFFFF},
      {"service.tzel.bt.company_id", "000F", cid, 0x000F},
      {"service.tzel.bt.company_id", "a", cid, 0x000A},
      {"service.tzel.bt.company_id", "10000", cid, 0xFFFF},
      {"service.tzel.bt.company_id", "0x0F", cid, 0xFFFF},
      {"service.tzel.bt.company_id", "", cid, 0xFFFF},
      {"service.tzel.bt.avrc_company_id", std::nullopt, avrc_cid, 0xFFFFFF},
      {"service.tzel.bt.avrc_company_id", "001958", avrc_cid, 0x001958},
      {"service.tzel.bt.avrc_company_id", "1000000", avrc_cid, 0xFFFFFF},
      {"service.tzel.bt.avrc_company_id", "zz", avrc_cid, 0xFFFFFF},
      // Tunnel bind address when listening.
      {"service.tzel.bt.hwtun_bind", std::nullopt, bind_is_default, 1},
      {"service.tzel.bt.hwtun_bind", "10.0.2.15", bind_is_set, 1},
      {"service.tzel.bt.hwtun_bind", "10.0.2", bind_is_default, 1},
      {"service.tzel.bt.hwtun_bind", "localhost", bind_is_default, 1},
      // Switches that must be exactly "1".
      {"service.tzel.bt.zmld", std::nullopt, zmld, 0},
      {"service.tzel.bt.zmld", "1", zmld, 1},
      {"service.tzel.bt.zmld", "11", zmld, 0},
      {"service.tzel.bt.activation", std::nullopt, act, 0},
      {"service.tzel.bt.activation", "1", act, 1},
      {"service.tzel.bt.activation", "true", act, 0},
      {"service.tzel.bt.avrcp_pass_thru", std::nullopt, pass, 1},
      {"service.tzel.bt.avrcp_pass_thru", "0", pass, 0},
      {"service.tzel.bt.call_active", std::nullopt, call, 0},
      {"service.tzel.bt.call_active", "1", call, 1},
      {"service.tzel.bt.btport_redir_on", std::nullopt, redir, 0},
      {"service.tzel.bt.btport_redir_on", "1", redir, 1},
      // Soft on/off: a decimal number.
      {"service.tzel.bt.soft_onoff", std::nullopt, soft, 0},
      {"service.tzel.bt.soft_onoff", "abc", soft, 0},
      {"service.tzel.bt.soft_onoff", "2", soft, 2},
      // Three-way calling: only "false" turns it off.
      {"service.tzel.bt.3way_support", std::nullopt, three_way, 1},
      {"service.tzel.bt.3way_support", "false", three_way, 0},
      {"service.tzel.bt.3way_support", "no", three_way, 1},
      // Wake polarities: one hexadecimal byte, 1 when unset or malformed.
      {"service.tzel.bt.bt_wake_polar", std::nullopt, bt_wake, 1},
      {"service.tzel.bt.bt_wake_polar", "0", bt_wake, 0},
      {"service.tzel.bt.bt_wake_polar", "low", bt_wake, 1},
      {"service.tzel.bt.host_wake_polar", std::nullopt, host_wake, 1},
      {"service.tzel.bt.host_wake_polar", "0", host_wake, 0},
      // SCO PCM clock and role: one hexadecimal byte, 0 when unset.
      {"service.tzel.bt.pcm_clk", std::nullopt, pcm_clk, 0},
      {"service.tzel.bt.pcm_clk", "10", pcm_clk, 0x10},
      {"service.tzel.bt.pcm_clk", "1FF", pcm_clk, 0xFF},
      {"service.tzel.bt.pcm_ms_role", std::nullopt, pcm_role, 0},
      {"service.tzel.bt.pcm_ms_role", "1", pcm_role, 1},
  };
  return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SettingCase. Without it a failing parameter would be shown as raw bytes.
void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.property << "=" << c.value.value_or("(unset)"); }

// ConfigTest already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class SettingTest : public ConfigTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SettingTest, HasItsDefaultAndClamp) {
  const SettingCase& c = GetParam();
  // With nullopt the property stays absent from the fresh store, which is not the same case as an
  // empty string: that one is set and then parsed.
  if (c.value) SetProp(c.property, *c.value);
  EXPECT_EQ(c.read(), c.want);
}

// Test names: the case's place in the table, the property and its value.
std::string CaseName(size_t index, const std::string& text) {
  // The index keeps names unique, which GoogleTest requires. Without it "-1" and "_1" would both
  // turn into "_1". Case 1 of the settings becomes "1_service_tzel_fm_pi_timeout_cnt_1".
  std::string name = std::to_string(index) + "_";
  // isalnum is undefined for negative values other than EOF, hence the cast for platforms where
  // char is signed.
  for (char ch : text) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Properties, SettingTest, ::testing::ValuesIn(SettingCases()),
                         [](const ::testing::TestParamInfo<SettingCase>& info) {
                           return CaseName(info.index, std::string(info.param.property) + "_" +
                                                           info.param.value.value_or("unset"));
                         });

// Only "1", or no property at all, switches the record on. The byte-wise check proves that no
// field, and no padding, was written in the off state.
TEST_F(ZmlCfgTest, BlendRecordUntouchedUnlessSwitchedOn) {
  for (const char* value : {"0", "2", "yes"}) {
    SetProp("service.tzel.fm.set_blndmute", value);
    zml_fm_blndmute_cfg rec;
    std::memset(&rec, 0x77, sizeof rec);
    EXPECT_EQ(ZML_CfgGetFmBlndmuteIfNeeded(&rec), 0) << value;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&rec);
    for (size_t i = 0; i < sizeof rec; ++i) EXPECT_EQ(p[i], 0x77) << value;
  }
}

// Unset means on (default "1"): every byte takes its default.
TEST_F(ZmlCfgTest, BlendRecordUnsetTakesEveryDefault) {
  const zml_fm_blndmute_cfg rec = Blnd();
  // The bytes stand in field order: start_snr, stop_snr, start_rssi, stop_rssi, start_mute,
  // stop_atten, mute_rate, snr40. All eight defaults differ, so two swapped fields cannot pass.
  // The negative ones are stored as 200, 171 and 167.
  const uint8_t want[8] = {60, 45, static_cast<uint8_t>(-56), static_cast<uint8_t>(-85), 14, 15, 5,
                           static_cast<uint8_t>(-89)};
  EXPECT_EQ(0, std::memcmp(&rec, want, 8));
}

TEST_F(ZmlCfgTest, PiTimeoutOutOfRangeLogsTheDefault) {
  SetProp("service.tzel.fm.pi_timeout_cnt", "21");
  EXPECT_EQ(ZML_CfgGetFmPiMatchTimeout(), 48500);
  // The message texts are part of what is tested: one line reports the rejected count and the
  // default used, the other the raw property value.
  EXPECT_TRUE(log_.Contains("Out of range: 21, Keep default value 5 = 1500ms => 48500cnt", "ZML_CFG"));
  EXPECT_TRUE(log_.Contains("ZML_CfgGetFmPiMatchTimeout: service.tzel.fm.pi_timeout_cnt=21", "ZML_CFG"));
}

// Each source may be absent. An empty want selects the other half of the test, which checks a
// generated address against the store.
struct AddrCase {
  const char* what;
  std::optional<std::string> ril;
  std::optional<std::string> persisted;
  std::vector<uint8_t> want;  // empty: a generated address
};

// Formats the reserved address at run time from the constant the code under test uses, so the two
// cannot drift apart. The buffer holds 17 characters and the terminator.
std::string ReservedWithColons() {
  const uint8_t* r = ZML_CFG_BDA_RESERVED_INVALID;
  char text[18];
  snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", r[0], r[1], r[2], r[3], r[4], r[5]);
  return text;
}

// The radio layer's reserved invalid address, in its text form.
constexpr const char* kReservedRadioAddress = "reserved";

// The radio address wins when it is usable, with or without colons. A reserved or malformed one
// falls through to the persisted address, and if that is missing or malformed too, one is
// generated. The persisted form has no colons, so "43:25:00:00:00:01" counts as malformed although
// the radio property accepts that layout.
const std::vector<AddrCase>& AddrCases() {
  static const std::vector<AddrCase> cases = {
      {"radio layer address", "00:11:22:33:44:55", "0A0B0C0D0E0F", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"radio layer address without colons", "001122334455", std::nullopt, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"reserved radio address gives the persisted one", kReservedRadioAddress, "0A0B0C0D0E0F",
       {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
      {"malformed radio address gives the persisted one", "00:11:22:33:44", "0A0B0C0D0E0F",
       {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
      {"persisted address only", std::nullopt, "0a0b0c0d0e0f", {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
      {"reserved radio address and nothing persisted", kReservedRadioAddress, std::nullopt, {}},
      {"nothing set", std::nullopt, std::nullopt, {}},
      {"malformed persisted address is replaced", std::nullopt, "43:25:00:00:00:01", {}},
  };
  return cases;
}

void PrintTo(const AddrCase& c, std::ostream* os) { *os << c.what; }

class DeviceAddressTest : public ConfigTest, public ::testing::WithParamInterface<AddrCase> {};

TEST_P(DeviceAddressTest, FollowsTheOrderOfItsSources) {
  const AddrCase& c = GetParam();
  // The table holds a marker word for the reserved address; it is replaced here by the real text
  // before the property is set.
  if (c.ril) SetProp("ril.bt_macaddr", *c.ril == kReservedRadioAddress ? ReservedWithColons() : *c.ril);
  if (c.persisted) SetProp("persist.service.tzel.bt.mac", *c.persisted);
  BD_ADDR a = {};
  zml_cfg_get_bdaddr(a);
  if (!c.want.empty()) {
    EXPECT_EQ(std::vector<uint8_t>(a, a + 6), c.want);
    // Using a preset address must not change the store: an existing value keeps its exact text,
    // lower case included, and a radio address is not copied into it.
    EXPECT_EQ(GetProp("persist.service.tzel.bt.mac"), c.persisted.value_or("")) << "no write";
    return;
  }
  // A generated address begins with these two fixed bytes; the other four are random, so they can
  // be checked only against the stored text.
  EXPECT_EQ(a[0], 0x43);
  EXPECT_EQ(a[1], 0x25);
  char text[13];
  snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  // Stored as twelve upper-case digits without colons, the form that the next read accepts.
  EXPECT_EQ(GetProp("persist.service.tzel.bt.mac"), text);
  EXPECT_TRUE(log_.Contains(std::string("zml_cfg_get_bdaddr: No preset BDA. Generating BDA: ") + text +
                                " for prop persist.service.tzel.bt.mac",
                            "ZML_CFG"));
}

INSTANTIATE_TEST_SUITE_P(Sources, DeviceAddressTest, ::testing::ValuesIn(AddrCases()),
                         [](const ::testing::TestParamInfo<AddrCase>& info) { return CaseName(info.index, info.param.what); });

TEST_F(ZmlCfgTest, GeneratedAddressIsPersistedAndReused) {
  BD_ADDR first = {}, second = {};
  zml_cfg_get_bdaddr(first);
  const std::string persisted = GetProp("persist.service.tzel.bt.mac");
  // Twelve digits prove that the first call stored an address; otherwise the second call would
  // have nothing to reuse.
  ASSERT_EQ(persisted.size(), 12u);
  // Drops the first call's lines, so the check that nothing was generated applies to the second
  // call alone.
  log_.Clear();
  zml_cfg_get_bdaddr(second);
  EXPECT_EQ(0, std::memcmp(first, second, 6));
  EXPECT_EQ(GetProp("persist.service.tzel.bt.mac"), persisted);
  EXPECT_TRUE(log_.Contains("zml_cfg_get_bdaddr: auto BDA=" + persisted, "ZML_CFG"));
  EXPECT_FALSE(log_.Contains("Generating BDA"));
}

TEST_F(ZmlCfgTest, RandomBytesDifferBetweenGeneratedAddresses) {
  // Addresses generated within the same second still differ (the random part
  // does not come from the clock). Four random bytes repeating by chance in
  // all of eight tries is out of the question.
  std::vector<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    SetProp("persist.service.tzel.bt.mac", "");  // nothing persisted: the next read generates
    BD_ADDR a;
    zml_cfg_get_bdaddr(a);
    seen.push_back(GetProp("persist.service.tzel.bt.mac"));
  }
  bool any_differs = false;
  // Fails only when all eight addresses are equal. A single chance repeat is tolerated, so the
  // test does not demand eight distinct values.
  for (const auto& s : seen) any_differs |= (s != seen[0]);
  EXPECT_TRUE(any_differs);
}

TEST_F(ZmlCfgTest, NamesOfThirtyTwoCharactersAreRefused) {
  // Thirty-one characters is the longest name that fits in 32 with its terminator; adding one
  // letter crosses the limit.
  const std::string name31 = "service.tzel.bt.abcdefghijklmno";
  const std::string name32 = name31 + "p";
  ASSERT_EQ(name31.size(), 31u);
  SetProp(name31, "v31");
  char value[PROPERTY_VALUE_MAX];
  EXPECT_EQ(get_property_by_name(name31.c_str(), value, nullptr), 3);
  EXPECT_STREQ(value, "v31");

  // A name that is too long gives an empty value and length 0 even though a default was passed.
  // The default covers only properties that are unset.
  EXPECT_EQ(get_property_by_name(name32.c_str(), value, "default"), 0);
  EXPECT_STREQ(value, "");
  EXPECT_TRUE(log_.Contains("property [" + name32 + "] name is too long (32), must be < 32", "ZML_CFG"));
  log_.Clear();
  EXPECT_FALSE(zml_cfg_get_property(name32.c_str(), value, "default"));
  EXPECT_TRUE(log_.Contains("name is too long (32)", "ZML_CFG"));
  EXPECT_TRUE(zml_cfg_get_property(name31.c_str(), value, nullptr));
  EXPECT_STREQ(value, "v31");
}

TEST_F(ZmlCfgTest, UnsetPropertyWithoutDefaultReadsAsFailed) {
  char value[PROPERTY_VALUE_MAX];
  // The result is the length of the value, so an unset property without a default cannot be told
  // from a failure and logs a warning. With "dflt" the same read returns 4.
  EXPECT_EQ(get_property_by_name("service.tzel.bt.nothing", value, nullptr), 0);
  EXPECT_TRUE(log_.Contains("WARNING : [service.tzel.bt.nothing] property_get failed (0)", "ZML_CFG"));
  EXPECT_EQ(get_property_by_name("service.tzel.bt.nothing", value, "dflt"), 4);
  EXPECT_STREQ(value, "dflt");
  // Indexes outside the key table are refused on both sides, again ignoring the default, and each
  // refusal logs one line.
  EXPECT_EQ(get_property_by_key(11, value, "x"), 0);
  EXPECT_EQ(get_property_by_key(-1, value, "x"), 0);
  EXPECT_EQ(log_.Matching("invalid property key", "ZML_CFG").size(), 2u);
}

TEST_F(ZmlCfgTest, LongestValueIsKeptWhole) {
  const std::string longest(91, 'p');
  // Swaps the first character for a slash and keeps the length at 91, the longest value the store
  // takes.
  SetProp("service.tzel.bt.patchfile", "/" + longest.substr(1));
  zml_cfg_get_patchram_path(ksv_appl_cfg.patchfile);
  EXPECT_EQ(std::string(ksv_appl_cfg.patchfile), "/" + longest.substr(1));
  // One character more is beyond the store's limit and refused there.
  EXPECT_NE(property_set("service.tzel.bt.patchfile", (longest + "p").c_str()), 0);
}

TEST_F(ZmlCfgTest, LoaderFillsTheConfigurationRecord) {
  // Stands for a path set before the loader runs. The property must override it here; the next
  // loader test shows that it survives when the property is unset.
  std::snprintf(ksv_appl_cfg.patchfile, sizeof ksv_appl_cfg.patchfile, "%s", "/from/the/command/line.hcd");
  SetProp("ril.bt_macaddr", "00:11:22:33:44:55");
  SetProp("service.tzel.bt.patchfile", "/system/bin/QRX7XX.hcd");
  SetProp("service.tzel.bt.3way_support", "false");
  SetProp("service.tzel.bt.bt_wake_polar", "0");
  SetProp("service.tzel.bt.pcm_clk", "2");
  SetProp("service.tzel.bt.pcm_ms_role", "1");
  SetProp("service.tzel.bt.contacts_db", "/data/contacts.db");
  zml_cfg_getproperties();

  const BD_ADDR want_addr = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(0, std::memcmp(ksv_appl_cfg.local_addr, want_addr, 6));
  EXPECT_STREQ(ksv_appl_cfg.patchfile, "/system/bin/QRX7XX.hcd");
  EXPECT_EQ(ksv_appl_cfg.three_way_support, 0);
  EXPECT_EQ(ksv_appl_cfg.bt_wake_polarity, 0);
  // No property was set for this one, so it keeps 1 while its partner was changed to 0.
  EXPECT_EQ(ksv_appl_cfg.host_wake_polarity, 1);
  // Byte 1 is the clock and bytes 3 and 4 both carry the role; bytes 0 and 2 stay zero.
  const uint8_t want_pcm[5] = {0, 2, 0, 1, 1};
  EXPECT_EQ(0, std::memcmp(ksv_appl_cfg.sco_pcm_params, want_pcm, 5));
  EXPECT_STREQ(ksv_appl_cfg.contacts_db, "/data/contacts.db");
  // Untouched by the properties.
  EXPECT_EQ(ksv_appl_cfg.baud, 921600u);
  EXPECT_EQ(ksv_appl_cfg.uart_clock, 24000000u);
  EXPECT_EQ(ksv_appl_cfg.ag_voice_setting, 0x0060);
  EXPECT_EQ(ksv_appl_cfg.module_mask[0], 0x050401E2u);
  EXPECT_EQ(ksv_appl_cfg.module_mask[1], 0x00000040u);
}

TEST_F(ZmlCfgTest, LoaderKeepsInitialValuesWithoutProperties) {
  std::snprintf(ksv_appl_cfg.patchfile, sizeof ksv_appl_cfg.patchfile, "%s", "/cmdline.hcd");
  zml_cfg_getproperties();
  EXPECT_STREQ(ksv_appl_cfg.patchfile, "/cmdline.hcd");
  EXPECT_EQ(ksv_appl_cfg.three_way_support, 1);
  EXPECT_EQ(ksv_appl_cfg.bt_wake_polarity, 1);
  EXPECT_EQ(ksv_appl_cfg.host_wake_polarity, 1);
  EXPECT_STREQ(ksv_appl_cfg.contacts_db, "/data/data/com.android.providers.contacts/databases/contacts2.db");
  // With no address property set the loader ends in the generating path, so only the fixed first
  // two bytes are predictable.
  EXPECT_EQ(ksv_appl_cfg.local_addr[0], 0x43);
  EXPECT_EQ(ksv_appl_cfg.local_addr[1], 0x25);
}

TEST_F(ZmlCfgTest, ModuleMaskSettingReplacesTheMaskOnlyWhenWellFormed) {
  struct Row {
    const char* value;
    uint32_t w0, w1;
  };
  // Replacement is all or nothing: two hexadecimal words separated by a comma, each within 32
  // bits. Short words are fine, so "2,0" is accepted, while "1234567890,0" has a 40-bit first word
  // and leaves both masks alone.
  const Row rows[] = {
      {"058401E2,00000040", 0x058401E2u, 0x00000040u},  // the HID host besides the defaults
      {"2,0", 0x00000002u, 0u},
      {"058401E2", 0x050401E2u, 0x00000040u},            // one word: kept
      {"058401E2,", 0x050401E2u, 0x00000040u},
      {"1234567890,0", 0x050401E2u, 0x00000040u},        // more than 32 bits
      {"05G401E2,00000040", 0x050401E2u, 0x00000040u},   // no hexadecimal number
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    // A refused value leaves the record as it was, so the defaults are put back for each row.
    // Without this the masks from "2,0" would still be there when the next row expects the
    // defaults.
    ksv_appl_cfg.module_mask[0] = KSV_DEFAULT_MODULE_MASK_0;
    ksv_appl_cfg.module_mask[1] = KSV_DEFAULT_MODULE_MASK_1;
    SetProp(ZML_CFG_PROP_MODULE_MASK, row.value);
    zml_cfg_getproperties();
    EXPECT_EQ(ksv_appl_cfg.module_mask[0], row.w0);
    EXPECT_EQ(ksv_appl_cfg.module_mask[1], row.w1);
  }
}

TEST_F(ZmlCfgTest, DaemonStatusAndPidAreWritten) {
  EXPECT_FALSE(zml_cfg_get_zmld_status());
  // The setter returns the store's result, 0 for success, and the getter reads the same property
  // back, so the pair works through the store and not through a cached flag.
  EXPECT_EQ(zml_cfg_set_zmld_status(TRUE), 0);
  EXPECT_EQ(GetProp("service.tzel.bt.zmld"), "1");
  EXPECT_TRUE(zml_cfg_get_zmld_status());
  EXPECT_TRUE(log_.Contains("zml_cfg_set_zmld_status: service.tzel.bt.zmld=1, ret=0", "ZML_CFG"));
  EXPECT_EQ(zml_cfg_set_zmld_status(FALSE), 0);
  EXPECT_FALSE(zml_cfg_get_zmld_status());

  EXPECT_EQ(zml_cfg_set_zmld_pid(4321), 0);
  EXPECT_EQ(GetProp("service.tzel.bt.zmld_pid"), "4321");
  EXPECT_TRUE(log_.Contains("zmld_cfg_zmld_pid : service.tzel.bt.zmld_pid = 4321", "ZML_CFG"));
  EXPECT_TRUE(log_.Contains("zml_cfg_set_zmld_pid success : service.tzel.bt.zmld_pid = 4321, ret = 0", "ZML_CFG"));
  // Zero is written as the text "0"; the property is not removed or emptied.
  EXPECT_EQ(zml_cfg_set_zmld_pid(0), 0);
  EXPECT_EQ(GetProp("service.tzel.bt.zmld_pid"), "0");
}

TEST_F(ZmlCfgTest, ActivationPollWritesNoLogLine) {
  SetProp("service.tzel.bt.activation", "1");
  // Cleared after the property is set, so that any remaining line must come from the getter
  // itself.
  log_.Clear();
  EXPECT_TRUE(zml_cfg_get_android_bt_status());
  EXPECT_TRUE(log_.Lines().empty());
}

// When ok is false, want is not used; the test then expects the output to keep its fill.
struct FilterCase {
  std::optional<std::string> value;
  bool ok;
  std::vector<uint8_t> want;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.value.value_or("(unset)"); }

class InquiryFilterTest : public ConfigTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(InquiryFilterTest, AddressIsReadOnlyInItsColonForm) {
  const FilterCase& c = GetParam();
  if (c.value) SetProp("service.tzel.bt.INQ_FILTER_BDA", *c.value);
  BD_ADDR a;
  // The fill exposes partial writes. "00:1A:7D:DA:71:1G" has five good pairs before the bad digit,
  // so the address may be stored only once the whole text has been accepted.
  std::memset(a, 0xEE, sizeof a);
  EXPECT_EQ(zml_cfg_getBDAFilterCond(a), c.ok ? TRUE : FALSE);
  if (c.ok) {
    EXPECT_EQ(std::vector<uint8_t>(a, a + 6), c.want);
  } else {
    EXPECT_EQ(std::vector<uint8_t>(a, a + 6), std::vector<uint8_t>(6, 0xEE)) << "untouched";
  }
  // Expected for each case, unset and malformed ones too. No tag is passed, so a line with any
  // tag, or none, matches.
  EXPECT_TRUE(log_.Contains("+zml_cfg_getBDAFilterCond getting property service.tzel.bt.INQ_FILTER_BDA"));
}

INSTANTIATE_TEST_SUITE_P(Values, InquiryFilterTest,
                         ::testing::Values(FilterCase{"00:1A:7d:DA:71:13", true, {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}},
                                           FilterCase{std::nullopt, false, {}},
                                           FilterCase{"001A7DDA7113", false, {}},
                                           FilterCase{"00-1A-7D-DA-71-13", false, {}},
                                           FilterCase{"00:1A:7D:DA:71", false, {}},
                                           FilterCase{"00:1A:7D:DA:71:1", false, {}},
                                           FilterCase{"00:1A:7D:DA:71:1G", false, {}},
                                           FilterCase{"00:1A:7D:DA:71:13:", false, {}}),
                         [](const ::testing::TestParamInfo<FilterCase>& info) {
                           // Different values can turn into the same name, such as the colon and
                           // dash forms of one address; the index from CaseName keeps them apart.
                           return CaseName(info.index, info.param.value.value_or("unset"));
                         });

// Uses plain TEST because the function works on its argument alone and needs neither the property
// store nor the log.
TEST(RemoveCharTest, RemovesEveryOccurrenceInPlace) {
  struct Case {
    const char* in;
    char c;
    const char* out;
  };
  const Case cases[] = {
      {"00:11:22:33:44:55", ':', "001122334455"}, {"::", ':', ""}, {"abc", ':', "abc"}, {"", ':', ""}};
  for (const Case& c : cases) {
    // The text is edited in place, so each literal is first copied into writable memory. "::"
    // checks that a match directly after a removed one is not skipped.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s", c.in);
    removeChar(buf, c.c);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

}  // namespace
