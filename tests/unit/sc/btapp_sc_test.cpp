// SIM access adapter over recording stand-ins of the SIM-access module's API
// and call-ins and of the framework-interface server: the framework's
// requests as the module receives them (results reduced, lengths checked),
// the module's events and SIM requests as the framework receives them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_sc.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "app/sc/bta_sc_api.h"
#include "tests/support/hex.h"

namespace {

using Lines = std::vector<std::string>;
Lines g_calls;  // what reached the module
Lines g_sent;   // what reached the framework: "ID HEX"
// btapp_sc_on_rx_ctrl gets a bare pointer without a length, which comes separately through
// ZML_IF_CtrlParamLen from this value. Rx sets it before each delivery, so a test that calls the
// adapter directly has to set it too.
uint16_t g_param_len = 0;
// Taken from the latest BTA_ScEnable and not reset between tests, so a test has to deliver
// ZMLIF_SAPS_ENABLE before it plays module events through it.
tBTA_SC_CBACK g_cback = nullptr;
constexpr int kHandle = 13;

std::string Hex(const uint8_t* p, size_t n) { return zml::test::HexString(p, n); }
void Call(const std::string& s) { g_calls.push_back(s); }

}  // namespace

// ---------------------------------------------------------------- the module
void BTA_ScEnable(uint8_t sec, const char* name, uint8_t id, uint16_t flags, uint16_t min, uint16_t max,
                  tBTA_SC_CBACK cback) {
  char b[128];
  std::snprintf(b, sizeof(b), "enable sec=0x%02x name=%s id=%u flags=%u sizes=%u-%u", sec, name, id, flags, min, max);
  Call(b);
  g_cback = cback;
}
void BTA_ScDisable() { Call("disable"); }
void BTA_ScClose(uint8_t type) { Call("close " + std::to_string(type)); }
void BTA_ScCardStatus(uint8_t s) { Call("card " + std::to_string(s)); }
void BTA_ScReaderStatus(uint8_t s) { Call("reader " + std::to_string(s)); }
void bta_sc_ci_sim_reset(uint8_t r) { Call("ci-reset " + std::to_string(r)); }
void bta_sc_ci_sim_on(uint8_t r) { Call("ci-on " + std::to_string(r)); }
void bta_sc_ci_sim_off(uint8_t r) { Call("ci-off " + std::to_string(r)); }
// A null pointer is written as "-" and its length is ignored, which keeps "no data" apart from an
// empty buffer, whose line ends after the space.
void bta_sc_ci_atr(uint8_t r, const uint8_t* p, uint16_t len) {
  Call("ci-atr " + std::to_string(r) + " " + (p ? Hex(p, len) : "-"));
}
void bta_sc_ci_apdu(uint8_t r, const uint8_t* p, uint16_t len) {
  Call("ci-apdu " + std::to_string(r) + " " + (p ? Hex(p, len) : "-"));
}

// ---------------------------------------------------------------- the server
int ZML_IF_ServerInit() { return ZMLIF_ALREADY_STARTED; }
// The two callbacks are dropped: requests enter through btapp_sc_on_rx_ctrl, which Rx calls with
// the handle given out here.
int ZML_IF_RegisterSubSystem(int* handle, uint16_t sub, tZMLIF_DATA_CB, tZMLIF_CTRL_CB) {
  EXPECT_EQ(sub, ZMLIF_SUB_SAPS);
  *handle = kHandle;
  return 0;
}
int ZML_IF_CtrlSend(int handle, uint16_t sub, uint16_t id, const void* params, uint16_t len) {
  EXPECT_EQ(handle, kHandle);
  EXPECT_EQ(sub, ZMLIF_SUB_SAPS);
  // A message without parameters still gets the space after its id, hence expectations such as
  // "4597 "; the id is decimal, the bytes are hex.
  g_sent.push_back(std::to_string(id) + " " + Hex(static_cast<const uint8_t*>(params), params ? len : 0));
  return 0;
}
uint16_t ZML_IF_CtrlParamLen() { return g_param_len; }

// What the trace map reaches (kept out).
#define ZML_SC_TRACE_SETTER(name) \
  uint8_t name(uint8_t level) { return level; }
ZML_SC_TRACE_SETTER(A2D_SetTraceLevel)
ZML_SC_TRACE_SETTER(AVDT_SetTraceLevel)
ZML_SC_TRACE_SETTER(AVRC_SetTraceLevel)
ZML_SC_TRACE_SETTER(BIP_SetTraceLevel)
ZML_SC_TRACE_SETTER(BNEP_SetTraceLevel)
ZML_SC_TRACE_SETTER(BPP_SetTraceLevel)
ZML_SC_TRACE_SETTER(BTM_SetTraceLevel)
ZML_SC_TRACE_SETTER(BTU_SetTraceLevel)
ZML_SC_TRACE_SETTER(DUN_SetTraceLevel)
ZML_SC_TRACE_SETTER(GAP_SetTraceLevel)
ZML_SC_TRACE_SETTER(GOEP_SetTraceLevel)
ZML_SC_TRACE_SETTER(L2CA_SetTraceLevel)
ZML_SC_TRACE_SETTER(OBX_SetTraceLevel)
ZML_SC_TRACE_SETTER(PAN_SetTraceLevel)
ZML_SC_TRACE_SETTER(PORT_SetTraceLevel)
ZML_SC_TRACE_SETTER(SDP_SetTraceLevel)

namespace {

class BtappScTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Initialising comes before the clearing, so anything recorded by btapp_sc_init or by the
    // previous test's TearDown stays out of this test's expectations.
    btapp_sc_init();
    g_calls.clear();
    g_sent.clear();
  }
  void TearDown() override { btapp_sc_disable(); }
  static void Rx(uint16_t id, std::vector<uint8_t> params) {
    g_param_len = static_cast<uint16_t>(params.size());
    btapp_sc_on_rx_ctrl(kHandle, id, params.empty() ? nullptr : params.data());
  }
  // Returns the lines so far and empties the list, so each comparison covers just what happened
  // since the one before and also fails on an extra line.
  static Lines Take(Lines& v) {
    Lines out = v;
    v.clear();
    return out;
  }
  // Enabled, with a client connected.
  static void Connected() {
    // The request comes first because it is what hands g_cback over. The zeroed event stands for a
    // successful start; the open event then makes the client known. Both lists are emptied last,
    // leaving the test with its own traffic.
    Rx(ZMLIF_SAPS_ENABLE, {});
    tBTA_SC e{};
    g_cback(BTA_SC_ENABLE_EVT, &e);
    tBTA_SC o{};
    const uint8_t a[6] = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
    std::copy(a, a + 6, o.open.addr);
    g_cback(BTA_SC_OPEN_EVT, &o);
    g_calls.clear();
    g_sent.clear();
  }
};

TEST_F(BtappScTest, EnableStartsTheServerOnceWithItsSettingsAndAFailedStartCanBeRetried) {
  Rx(ZMLIF_SAPS_ENABLE, {});
  Rx(ZMLIF_SAPS_ENABLE, {});
  EXPECT_EQ(Take(g_calls), Lines{"enable sec=0x37 name=SIM Access id=3 flags=0 sizes=32-300"});
  // The server did not start: the framework hears it is disabled, and the
  // next enable asks the module again.
  tBTA_SC failed{};
  failed.enable.status = BTA_FAILURE;
  g_cback(BTA_SC_ENABLE_EVT, &failed);
  EXPECT_EQ(Take(g_sent), Lines{"4597 "});
  EXPECT_FALSE(btapp_sc_enabled());
  Rx(ZMLIF_SAPS_ENABLE, {});
  EXPECT_EQ(Take(g_calls), Lines{"enable sec=0x37 name=SIM Access id=3 flags=0 sizes=32-300"});
  tBTA_SC ok{};
  g_cback(BTA_SC_ENABLE_EVT, &ok);
  EXPECT_EQ(Take(g_sent), Lines{"4596 "});
  EXPECT_TRUE(btapp_sc_enabled());
}

// Each request of the framework as the module receives it.
TEST_F(BtappScTest, FrameworkRequestsReachTheModuleReducedAndChecked) {
  Connected();
  // Numbers are little-endian: a 16-bit result or status, then for APDU and ATR a 16-bit length
  // and the bytes. On, off and reset reduce a non-zero result to 1, looking at both bytes ({0x00,
  // 0x01} is 256 and gives 1), while an APDU result keeps its low byte (0x0105 gives 5). Card
  // states 2 and 3 both become 3, 4 and 5 become 4, and 0 is dropped.
  const struct {
    uint16_t id;
    std::vector<uint8_t> params;
    Lines calls;
  } rows[] = {
      {ZMLIF_SAPS_RIL_SIM_ON, {0x07, 0x00}, {"ci-on 1"}},
      {ZMLIF_SAPS_RIL_SIM_ON, {0x00, 0x00}, {"ci-on 0"}},
      {ZMLIF_SAPS_RIL_SIM_OFF, {0x00, 0x01}, {"ci-off 1"}},
      {ZMLIF_SAPS_RIL_SIM_RESET, {0x00, 0x00}, {"ci-reset 0"}},
      {ZMLIF_SAPS_RIL_SIM_RESET, {}, {"ci-reset 1"}},  // no result: still answered, as a failure
      {ZMLIF_SAPS_RIL_SIM_APDU, {0x05, 0x01, 0x02, 0x00, 0x90, 0x00}, {"ci-apdu 5 9000"}},
      {ZMLIF_SAPS_RIL_SIM_APDU, {0x00, 0x00, 0x02, 0x00, 0x90, 0x00}, {"ci-apdu 0 9000"}},
      // A length beyond the message is refused, answered as an error.
      {ZMLIF_SAPS_RIL_SIM_APDU, {0x00, 0x00, 0x03, 0x00, 0x90, 0x00}, {"ci-apdu 1 -"}},
      {ZMLIF_SAPS_RIL_SIM_APDU, {0x00, 0x00}, {"ci-apdu 1 -"}},
      {ZMLIF_SAPS_RIL_SIM_ATR, {0x00, 0x00, 0x02, 0x00, 0x3B, 0x00}, {"ci-atr 0 3b00"}},
      {ZMLIF_SAPS_RIL_SIM_ATR, {0x00, 0x00, 0xFF, 0xFF, 0x3B}, {"ci-atr 1 -"}},
      {ZMLIF_SAPS_CARD_STATUS, {0x01, 0x00}, {"card 1"}},
      {ZMLIF_SAPS_CARD_STATUS, {0x02, 0x00}, {"card 3"}},
      {ZMLIF_SAPS_CARD_STATUS, {0x03, 0x00}, {"card 3"}},
      {ZMLIF_SAPS_CARD_STATUS, {0x04, 0x00}, {"card 4"}},
      {ZMLIF_SAPS_CARD_STATUS, {0x05, 0x00}, {"card 4"}},
      {ZMLIF_SAPS_CARD_STATUS, {0x00, 0x00}, {}},
      {ZMLIF_SAPS_STATUS, {0x03, 0x00}, {}},
      {ZMLIF_SAPS_STATUS, {0x02, 0x00}, {"close 0"}},
      {ZMLIF_SAPS_DISCONNECT, {0x02, 0x00}, {"close 1"}},
      {ZMLIF_SAPS_DISCONNECT, {0x00, 0x00}, {"close 0"}},
      {ZMLIF_SAPS_READER_STATUS, {0x01, 0x00}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.id) + " " + Hex(r.params.data(), r.params.size()));
    Rx(r.id, r.params);
    EXPECT_EQ(Take(g_calls), r.calls);
  }
  EXPECT_TRUE(g_sent.empty());
}

TEST_F(BtappScTest, CloseWithoutAClientDoesNothing) {
  Rx(ZMLIF_SAPS_ENABLE, {});
  g_calls.clear();
  Rx(ZMLIF_SAPS_DISCONNECT, {0x02, 0x00});
  Rx(ZMLIF_SAPS_STATUS, {0x01, 0x00});
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(BtappScTest, ModuleEventsAndSimRequestsReachTheFramework) {
  Connected();
  g_cback(BTA_SC_CLOSE_EVT, nullptr);
  EXPECT_EQ(btapp_sc_sap_state(), BTAPP_SC_ST_IDLE);
  bta_sc_co_sim_open();
  bta_sc_co_sim_close();
  bta_sc_co_sim_on();
  bta_sc_co_sim_off();
  bta_sc_co_sim_reset();
  bta_sc_co_atr();
  g_cback(BTA_SC_DISABLE_EVT, nullptr);
  // An event number the adapter does not handle adds no line: the eight lines expected below come
  // from the close event, the six call-outs and the disable event.
  g_cback(9, nullptr);
  EXPECT_EQ(Take(g_sent), (Lines{"4599 ", "4600 ", "4601 ", "4602 ", "4603 ", "4604 ", "4605 ", "4597 "}));
  // A 261-byte APDU: length, the maximum message size, the bytes.
  std::vector<uint8_t> apdu(261);
  for (size_t i = 0; i < apdu.size(); ++i) apdu[i] = static_cast<uint8_t>(i);
  bta_sc_co_apdu(apdu.data(), 261, 300);
  ASSERT_EQ(g_sent.size(), 1u);
  // Both numbers go out low byte first: 261 is 0x0105, sent as 05 01, and 300 is 0x012c, sent as
  // 2c 01. Both are above 255, so a value cut to one byte would show here.
  EXPECT_EQ(g_sent[0], "4606 05012c01" + Hex(apdu.data(), apdu.size()));
}

TEST_F(BtappScTest, OpenEventCarriesTheClientAddressAndCallEndResetsTheCard) {
  Rx(ZMLIF_SAPS_ENABLE, {});
  tBTA_SC o{};
  const uint8_t a[6] = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
  std::copy(a, a + 6, o.open.addr);
  g_cback(BTA_SC_OPEN_EVT, &o);
  EXPECT_EQ(Take(g_sent), Lines{"4598 00aa01010042"});
  EXPECT_EQ(btapp_sc_sap_state(), BTAPP_SC_ST_CONNECTED);
  g_calls.clear();
  // State 1 sends nothing; 0, the end of the call, reports card status 1 to the module and sets
  // the state in which btapp_sc_refresh is then called, giving an APDU with result 10.
  btapp_sc_call_state(1);
  EXPECT_TRUE(g_calls.empty());
  btapp_sc_call_state(0);
  EXPECT_EQ(Take(g_calls), Lines{"card 1"});
  EXPECT_EQ(btapp_sc_sap_state(), BTAPP_SC_ST_CALL_ENDED);
  btapp_sc_refresh();
  EXPECT_EQ(Take(g_calls), Lines{"ci-apdu 10 d009010302010002028182"});
}

}  // namespace
