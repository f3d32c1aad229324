// SIM-access module over recording stand-ins of the SIM access server, SDP,
// the device manager, the system manager (its posts kept in a queue the test
// runs) and the platform call-outs: the server's start and its failure, the
// answers the card's state decides, the connect's size bounds, and the
// platform's answers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "app/sc/bta_sc_int.h"
#include "kernel/gki.h"
#include "stack/sap/sap_api.h"
#include "tests/support/hex.h"
#include "tests/support/pool_check.h"

namespace {

using Lines = std::vector<std::string>;

struct Lower {
  uint8_t start_result = SAP_SUCCESS;
  uint8_t next_scn = 9;
  uint32_t next_record = 0x10005;
  sap_cback p_cback = nullptr;
  Lines calls;
  std::deque<BT_HDR*> posted;
} lower;
Lines events;

void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* fmt, ...) {
  char b[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(b, sizeof(b), fmt, ap);
  va_end(ap);
  lower.calls.emplace_back(b);
}

std::string Hex(const uint8_t* p, size_t n) { return zml::test::HexString(p, n); }
// The data starts offset bytes after the end of the header, not right behind it. A null buffer is
// written as "-", the mark of an answer without data.
std::string Payload(const BT_HDR* p) {
  return p == nullptr ? "-" : Hex(reinterpret_cast<const uint8_t*>(p + 1) + p->offset, p->len);
}

void Cback(uint8_t event, tBTA_SC* p) {
  char b[64];
  if (event == BTA_SC_ENABLE_EVT)
    std::snprintf(b, sizeof(b), "enable status=%u", p != nullptr ? p->enable.status : 99);
  else if (event == BTA_SC_OPEN_EVT)
    std::snprintf(b, sizeof(b), "open %s", Hex(p->open.addr, BD_ADDR_LEN).c_str());
  else
    std::snprintf(b, sizeof(b), "ev%u", event);
  events.emplace_back(b);
}

}  // namespace

// ---------------------------------------------------------------- stand-ins
uint8_t SAP_StartServer(const sap_server_cfg* c) {
  Note("start scn=%u mtu=%u sec=0x%02x name=%s", c->scn, c->mtu, c->sec_mask,
       c->p_service_name ? c->p_service_name : "-");
  if (lower.start_result == SAP_SUCCESS) lower.p_cback = c->p_cback;
  return lower.start_result;
}
void SAP_StopServer() { Note("stop"); }
uint8_t SAP_AddRecord(const char* name, uint8_t scn, uint32_t h) {
  Note("add-record %s scn=%u record=0x%x", name ? name : "-", scn, h);
  return SAP_SUCCESS;
}
BT_HDR* SAP_GetMsgBuf(uint16_t length) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(uint32_t(length) + 24));
  if (p == nullptr) return nullptr;
  p->event = 0;
  p->len = length;
  p->offset = 16;
  p->layer_specific = 0;
  return p;
}
// The server takes the buffers it is given, as the real one does.
void Took(BT_HDR* p) {
  if (p != nullptr) GKI_freebuf(p);
}
void SAP_ConnectRsp(uint8_t status, uint16_t size, uint8_t card) { Note("connect-rsp %u %u %u", status, size, card); }
void SAP_DisconnectRsp() { Note("disconnect-rsp"); }
void SAP_DisconnectInd(uint8_t type) { Note("disconnect-ind %u", type); }
void SAP_StatusInd(uint8_t status) { Note("status-ind %u", status); }
void SAP_TransferApduReq(BT_HDR* p) {
  // Payload has to run before Took: once the buffer is freed its bytes may no longer be read. The
  // APDU and ATR responses below keep the same order.
  Note("apdu-req %s", Payload(p).c_str());
  Took(p);
}
void SAP_TransferApduRsp(uint8_t r, BT_HDR* p) {
  Note("apdu-rsp %u %s", r, Payload(p).c_str());
  Took(p);
}
void SAP_TransferAtrRsp(uint8_t r, BT_HDR* p) {
  Note("atr-rsp %u %s", r, Payload(p).c_str());
  Took(p);
}
void SAP_PowerSimOffRsp(uint8_t r) { Note("off-rsp %u", r); }
void SAP_PowerSimOnRsp(uint8_t r) { Note("on-rsp %u", r); }
void SAP_ResetSimRsp(uint8_t r) { Note("reset-rsp %u", r); }
void SAP_CardReaderStatusRsp(uint8_t r, uint8_t s) { Note("reader-rsp %u 0x%02x", r, s); }

uint8_t BTM_AllocateSCN() { return lower.next_scn; }
BOOLEAN BTM_FreeSCN(uint8_t scn) {
  Note("free-scn %u", scn);
  return TRUE;
}
uint8_t BTM_SecClrService(uint8_t id) {
  Note("sec-clr %u", id);
  return 1;
}
uint32_t SDP_CreateRecord() { return lower.next_record; }
bool SDP_DeleteRecord(uint32_t h) {
  Note("delete-record 0x%x", h);
  return true;
}
void bta_sys_add_uuid(uint16_t u) { Note("add-uuid 0x%04x", u); }
void bta_sys_remove_uuid(uint16_t u) { Note("remove-uuid 0x%04x", u); }
void bta_sys_register(uint8_t id, const tBTA_SYS_REG*) { Note("sys-register %u", id); }
void bta_sys_deregister(uint8_t id) { Note("sys-deregister %u", id); }
void bta_sys_sendmsg(void* p) { lower.posted.push_back(static_cast<BT_HDR*>(p)); }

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

void bta_sc_co_sim_open() { Note("co-open"); }
void bta_sc_co_sim_close() { Note("co-close"); }
void bta_sc_co_sim_reset() { Note("co-reset"); }
void bta_sc_co_sim_on() { Note("co-on"); }
void bta_sc_co_sim_off() { Note("co-off"); }
void bta_sc_co_atr() { Note("co-atr"); }
// None of the call-outs answers by itself; a test plays the platform's reply with the matching
// bta_sc_ci_ function. max is the message size settled at connect, 0 when there was no connect.
void bta_sc_co_apdu(const uint8_t* p, uint16_t len, uint16_t msg_size) {
  Note("co-apdu %s max=%u", Hex(p, len).c_str(), msg_size);
}

namespace {

constexpr BD_ADDR kClient = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};

class ScTest : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    std::memset(&bta_sc_cb, 0, sizeof(bta_sc_cb));
    lower = Lower();
    events.clear();
  }
  void TearDown() override {
    // Disabling comes before the kernel is torn down, because the module gives its buffers back, a
    // pending command APDU among them, while handling the posted request. The check after it
    // catches a command left in a module that is not enabled.
    if (bta_sc_cb.enabled) {
      BTA_ScDisable();
      Pump();
    }
    if (bta_sc_cb.p_apdu != nullptr) GKI_freebuf(bta_sc_cb.p_apdu);
    bta_sc_cb.p_apdu = nullptr;
    KernelTest::TearDown();
  }
  static void Pump() {
    while (!lower.posted.empty()) {
      // Taken off the queue before handling, as the handler may post again; the loop runs until
      // such follow-ups are done too. A non-zero return means the buffer is to be freed here, zero
      // that it is no longer the caller's.
      BT_HDR* p = lower.posted.front();
      lower.posted.pop_front();
      if (bta_sc_hdl_event(p)) GKI_freebuf(p);
    }
  }
  static Lines Take(Lines& v) {
    Lines out = v;
    v.clear();
    return out;
  }
  // Enabled with the adapter's settings unless given others.
  void Enable(uint8_t reader_id = 3, uint16_t flags = 0) {
    // Sizes 32 to 300 are the bounds the connect tests rely on. The start's own lines are cleared
    // below, so a test sees just what comes after it.
    BTA_ScEnable(0x37, "SIM Access", reader_id, flags, 32, 300, Cback);
    Pump();
    ASSERT_EQ(Take(events), Lines{"enable status=0"});
    lower.calls.clear();
  }
  static void Sap(uint8_t event, void* data = nullptr) {
    // A failed ASSERT leaves this helper but not the test that called it, which then runs on
    // without the event having been delivered.
    ASSERT_NE(lower.p_cback, nullptr);
    lower.p_cback(event, data);
    Pump();
  }
  static BT_HDR* Apdu(const std::vector<uint8_t>& bytes) {
    // Sap gives this buffer away, so the test must not free it; a command the module passes on is
    // held in bta_sc_cb.p_apdu until it is answered.
    BT_HDR* p = SAP_GetMsgBuf(static_cast<uint16_t>(bytes.size()));
    std::memcpy(reinterpret_cast<uint8_t*>(p + 1) + p->offset, bytes.data(), bytes.size());
    return p;
  }
  static void Card(uint8_t status) {
    BTA_ScCardStatus(status);
    Pump();
    // The status change itself can send a status indication; it is dropped here so that it is not
    // taken for the answer to the request under test.
    lower.calls.clear();
  }
};

// A server that cannot start leaves nothing behind: the module is not
// enabled, the channel and the security entry go back, no record is made,
// and the caller hears of the failure; a later enable starts it.
TEST_F(ScTest, FailedServerStartDisablesFreesTheChannelAndReportsTheFailure) {
  lower.start_result = SAP_ERR_RFCOMM;
  BTA_ScEnable(0x37, "SIM Access", 3, 0, 32, 300, Cback);
  Pump();
  EXPECT_EQ(Take(lower.calls), (Lines{"sys-register 17", "start scn=9 mtu=127 sec=0x37 name=SIM Access", "sec-clr 40",
                                      "free-scn 9"}));
  EXPECT_EQ(Take(events), Lines{"enable status=1"});
  EXPECT_EQ(bta_sc_cb.enabled, 0);
  EXPECT_EQ(bta_sc_cb.scn, 0);
  // SDP_CreateRecord writes no line in calls, so the zero handle is what shows that no record was
  // made.
  EXPECT_EQ(bta_sc_cb.sdp_handle, 0u);
  // Requests to a server that is not there change nothing.
  BTA_ScCardStatus(BTA_SC_CARD_INSERTED);
  BTA_ScClose(BTA_SC_DISC_GRACEFUL);
  Pump();
  EXPECT_TRUE(lower.calls.empty());

  lower.start_result = SAP_SUCCESS;
  BTA_ScEnable(0x37, "SIM Access", 3, 0, 32, 300, Cback);
  Pump();
  EXPECT_EQ(Take(lower.calls), (Lines{"sys-register 17", "start scn=9 mtu=127 sec=0x37 name=SIM Access",
                                      "add-record SIM Access scn=9 record=0x10005", "add-uuid 0x112d"}));
  EXPECT_EQ(Take(events), Lines{"enable status=0"});
  EXPECT_EQ(bta_sc_cb.enabled, 1);
}

TEST_F(ScTest, EnableTwiceStartsOnceAndDisableGivesEverythingBack) {
  Enable();
  BTA_ScEnable(0x37, "SIM Access", 3, 0, 32, 300, Cback);
  Pump();
  // The second enable registers again with the system manager but goes no further: no start, and
  // no second enable event for the caller.
  EXPECT_EQ(Take(lower.calls), Lines{"sys-register 17"});
  EXPECT_TRUE(events.empty());
  // A command APDU the platform still works on is freed with the server.
  Card(BTA_SC_CARD_RESET);
  // With the card reset the command goes to the platform, which gives no answer here, so p_apdu is
  // still set when the disable comes.
  Sap(SAP_TRANSFER_APDU_REQ_EVT, Apdu({0x00, 0xA4}));
  lower.calls.clear();
  BTA_ScDisable();
  Pump();
  EXPECT_EQ(Take(lower.calls), (Lines{"sys-deregister 17", "stop", "delete-record 0x10005", "remove-uuid 0x112d",
                                      "free-scn 9", "sec-clr 40"}));
  EXPECT_EQ(Take(events), Lines{"ev3"});
  EXPECT_EQ(bta_sc_cb.p_apdu, nullptr);
  BTA_ScDisable();
  Pump();
  EXPECT_EQ(Take(lower.calls), Lines{"sys-deregister 17"});
  EXPECT_TRUE(events.empty());
}

// Each request against each card state: a call-out to the platform, or the
// answer the state gives at once (SIM Access Profile v1.1, 5.2.4).
struct StateRow {
  const char* what;
  uint8_t card;
  uint8_t request;  // sap_cback_evt
  const char* call;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes; it has to stay in the namespace of StateRow.
void PrintTo(const StateRow& r, std::ostream* os) { *os << r.what; }
class ScStateTest : public ScTest, public ::testing::WithParamInterface<StateRow> {};

TEST_P(ScStateTest, RequestIsPassedOnOrAnsweredByTheCardState) {
  const StateRow& row = GetParam();
  Enable();
  Card(row.card);
  if (row.request == SAP_TRANSFER_APDU_REQ_EVT)
    Sap(row.request, Apdu({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}));
  else
    Sap(row.request);
  EXPECT_EQ(Take(lower.calls), Lines{row.call});
  // A refused command APDU is not kept.
  if (std::string(row.call).rfind("co-apdu", 0) != 0) {
    EXPECT_EQ(bta_sc_cb.p_apdu, nullptr);
  }
}

// Card values: 0 unknown, 1 reset, 2 not accessible, 3 removed, 4 off, 5 recovered; 1 and 5 both
// count as on. A refusal's code follows the state: 3 when off, 4 when removed, 2 when not
// accessible, and 5 for a power-on of a card that is on. The APDU rows show max=0 because no
// connect has set a message size.
INSTANTIATE_TEST_SUITE_P(
    Table, ScStateTest,
    ::testing::Values(
        StateRow{"apdu_reset", 1, SAP_TRANSFER_APDU_REQ_EVT, "co-apdu 00a4000c023f00 max=0"},
        StateRow{"apdu_recovered", 5, SAP_TRANSFER_APDU_REQ_EVT, "co-apdu 00a4000c023f00 max=0"},
        StateRow{"apdu_off", 4, SAP_TRANSFER_APDU_REQ_EVT, "apdu-rsp 3 -"},
        StateRow{"apdu_removed", 3, SAP_TRANSFER_APDU_REQ_EVT, "apdu-rsp 4 -"},
        StateRow{"apdu_not_accessible", 2, SAP_TRANSFER_APDU_REQ_EVT, "apdu-rsp 2 -"},
        StateRow{"apdu_unknown", 0, SAP_TRANSFER_APDU_REQ_EVT, "apdu-rsp 1 -"},
        StateRow{"atr_on", 5, SAP_TRANSFER_ATR_REQ_EVT, "co-atr"},
        StateRow{"atr_off", 4, SAP_TRANSFER_ATR_REQ_EVT, "atr-rsp 3 -"},
        StateRow{"on_off", 4, SAP_POWER_SIM_ON_REQ_EVT, "co-on"},
        StateRow{"on_on", 1, SAP_POWER_SIM_ON_REQ_EVT, "on-rsp 5"},
        StateRow{"on_removed", 3, SAP_POWER_SIM_ON_REQ_EVT, "on-rsp 4"},
        StateRow{"off_on", 1, SAP_POWER_SIM_OFF_REQ_EVT, "co-off"},
        StateRow{"off_off", 4, SAP_POWER_SIM_OFF_REQ_EVT, "off-rsp 3"},
        StateRow{"reset_on", 5, SAP_RESET_SIM_REQ_EVT, "co-reset"},
        StateRow{"reset_removed", 3, SAP_RESET_SIM_REQ_EVT, "reset-rsp 4"},
        StateRow{"reader_on", 1, SAP_TRANSFER_CARD_READER_STATUS_REQ_EVT, "reader-rsp 0 0xc3"},
        StateRow{"reader_off", 4, SAP_TRANSFER_CARD_READER_STATUS_REQ_EVT, "reader-rsp 0 0x43"},
        StateRow{"reader_removed", 3, SAP_TRANSFER_CARD_READER_STATUS_REQ_EVT, "reader-rsp 0 0x03"},
        StateRow{"reader_not_accessible", 2, SAP_TRANSFER_CARD_READER_STATUS_REQ_EVT, "reader-rsp 1 0x03"},
        StateRow{"disconnect", 1, SAP_DISCONNECT_REQ_EVT, "disconnect-rsp"}),
    [](const ::testing::TestParamInfo<StateRow>& i) { return std::string(i.param.what); });

TEST_F(ScTest, CardReaderStatusByteFollowsTheReaderIdentityAndFlags) {
  // The low three bits of the byte hold the reader id, 0x08 marks a removable reader, 0x40 a card
  // that is present and 0x80 one that is powered. Reader 7 with flag 1 and card state 5 gives 0x80
  // + 0x40 + 0x08 + 0x07 = 0xcf; with the card off, as in the second row, 0x80 is missing. The
  // first row has 0x10 in addition, which reader 3 with flags 0 does not show in the table above.
  const struct {
    uint8_t id;
    uint16_t flags;
    uint8_t card;
    const char* call;
  } rows[] = {
      {0, 0, 1, "reader-rsp 0 0xd0"},  // no id, not removable: reader present
      {2, 1, 4, "reader-rsp 0 0x4a"},  // removable reader 2, card present and off
      {7, 1, 5, "reader-rsp 0 0xcf"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.call);
    Enable(r.id, r.flags);
    Card(r.card);
    Sap(SAP_TRANSFER_CARD_READER_STATUS_REQ_EVT);
    EXPECT_EQ(Take(lower.calls), Lines{r.call});
    // An enable while enabled is ignored, so each row disables before the next one brings other
    // settings. Take then drops the "ev3" of that disable; otherwise the next Enable, which
    // expects a single event, would fail.
    BTA_ScDisable();
    Pump();
    Take(events);
  }
}

TEST_F(ScTest, ChannelUpAndDownReachTheCallbackAndThePlatform) {
  Enable();
  BD_ADDR a;
  std::memcpy(a, kClient, BD_ADDR_LEN);
  Sap(SAP_RFC_OPEN_EVT, a);
  Sap(SAP_RFC_CLOSE_EVT);
  EXPECT_EQ(Take(events), (Lines{"open 00aa01010042", "ev2"}));
  EXPECT_EQ(Take(lower.calls), (Lines{"co-open", "co-close"}));
}

// The connect's size bounds; within them the platform's reset answers it.
TEST_F(ScTest, ConnectIsAnsweredBySizeOrByTheSimReset) {
  // The bounds are inclusive: 32 and 300 pass, 31 and 301 do not. A refusal names the bound that
  // was missed (3 with 32, 2 with 300) and does not reset the card; an accepted size comes back
  // unchanged. Reset result 2 gives connect status 4 and card state 2, while result 7 still
  // connects with status 0.
  const struct {
    uint16_t size;
    int reset;  // the platform's answer, -1 none asked
    Lines calls;
    uint8_t card_after;
  } rows[] = {
      {31, -1, {"connect-rsp 3 32 0"}, 0},
      {301, -1, {"connect-rsp 2 300 0"}, 0},
      {32, 0, {"co-reset", "connect-rsp 0 32 1"}, 1},
      {300, 2, {"co-reset", "connect-rsp 4 300 2"}, 2},  // connected during a call
      {128, 7, {"co-reset", "connect-rsp 0 128 0"}, 0},  // the card keeps its state
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    Enable();
    uint16_t size = r.size;
    Sap(SAP_CONNECT_REQ_EVT, &size);
    if (r.reset >= 0) {
      EXPECT_EQ(lower.calls, Lines{"co-reset"});  // nothing answered before the reset
      bta_sc_ci_sim_reset(static_cast<uint8_t>(r.reset));
      Pump();
    }
    EXPECT_EQ(Take(lower.calls), r.calls);
    EXPECT_EQ(bta_sc_cb.card_status, r.card_after);
    EXPECT_EQ(bta_sc_cb.conn_pending, 0);
    BTA_ScDisable();
    Pump();
    Take(events);
    // The row with reset result 2 ends with card state 2, while the row after it counts on
    // starting from state 0, so the control block is wiped between rows.
    std::memset(&bta_sc_cb, 0, sizeof(bta_sc_cb));
  }
}

TEST_F(ScTest, PlatformAnswersReachTheServerAndMoveTheCardState) {
  Enable();
  Card(BTA_SC_CARD_RESET);
  // A reset outside a connect answers the reset.
  bta_sc_ci_sim_reset(0);
  // Result 9 is reported to the client as 1, and the successful power-off after it moves the card
  // to inserted, the state of a card without power.
  bta_sc_ci_sim_reset(9);
  bta_sc_ci_sim_off(0);
  Pump();
  EXPECT_EQ(bta_sc_cb.card_status, BTA_SC_CARD_INSERTED);
  bta_sc_ci_sim_on(1);
  Pump();
  EXPECT_EQ(bta_sc_cb.card_status, BTA_SC_CARD_INSERTED);
  bta_sc_ci_sim_on(0);
  Pump();
  EXPECT_EQ(bta_sc_cb.card_status, BTA_SC_CARD_RECOVERED);
  const uint8_t atr[] = {0x3B, 0x9F, 0x96};
  bta_sc_ci_atr(0, atr, sizeof(atr));
  bta_sc_ci_atr(2, atr, sizeof(atr));  // an error carries no ATR
  Pump();
  EXPECT_EQ(Take(lower.calls), (Lines{"reset-rsp 0", "reset-rsp 1", "off-rsp 0", "on-rsp 1", "on-rsp 0",
                                      "atr-rsp 0 3b9f96", "atr-rsp 2 -"}));
  // An invalid card status is taken as an unknown error.
  BTA_ScCardStatus(9);
  Pump();
  EXPECT_EQ(Take(lower.calls), Lines{"status-ind 0"});
  EXPECT_EQ(bta_sc_cb.card_status, 0);
  // A reader that is not accessible makes the card so.
  BTA_ScReaderStatus(BTA_SC_READER_NOT_ACCESSIBLE);
  Pump();
  EXPECT_EQ(Take(lower.calls), Lines{"status-ind 2"});
}

// The response frees the command it answers; an APDU of the SIM's own goes to
// the client while the command stays pending; an error carries no APDU.
TEST_F(ScTest, ApduAnswersFreeThePendingCommandOnlyWhenTheyAnswerIt) {
  Enable();
  Card(BTA_SC_CARD_RESET);
  uint16_t size = 300;
  // The connect is what sets the message size, so the call-outs below show max=300. It stays
  // unanswered until the reset result arrives.
  Sap(SAP_CONNECT_REQ_EVT, &size);
  bta_sc_ci_sim_reset(0);
  Pump();
  lower.calls.clear();
  Sap(SAP_TRANSFER_APDU_REQ_EVT, Apdu({0x80, 0xF2, 0x00, 0x00}));
  const uint8_t refresh[] = {0xD0, 0x09, 0x01, 0x03, 0x02, 0x01, 0x00, 0x02, 0x02, 0x81, 0x82};
  // This result marks an APDU the SIM sends by itself: it leaves as "apdu-req", not as a response,
  // so the pending command must survive it.
  bta_sc_ci_apdu(BTA_SC_RESULT_SIM_REQUEST, refresh, sizeof(refresh));
  Pump();
  EXPECT_NE(bta_sc_cb.p_apdu, nullptr);
  const uint8_t rsp[] = {0x90, 0x00};
  bta_sc_ci_apdu(0, rsp, sizeof(rsp));
  Pump();
  EXPECT_EQ(bta_sc_cb.p_apdu, nullptr);
  Sap(SAP_TRANSFER_APDU_REQ_EVT, Apdu({0x00, 0xB0}));
  // An error answers the command too: p_apdu is freed, and the two bytes handed over are dropped,
  // leaving "-" in the response.
  bta_sc_ci_apdu(5, rsp, sizeof(rsp));
  Pump();
  EXPECT_EQ(bta_sc_cb.p_apdu, nullptr);
  EXPECT_EQ(Take(lower.calls), (Lines{"co-apdu 80f20000 max=300", "apdu-req d009010302010002028182", "apdu-rsp 0 9000",
                                      "co-apdu 00b0 max=300", "apdu-rsp 5 -"}));
}

}  // namespace
