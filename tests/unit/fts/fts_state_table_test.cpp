// The server's and the client's state machines, state by event: which
// actions run and which state follows, against the tables of the published
// behaviour written out here a second time (a row copied wrongly into the
// code, such as a close that does not leave CONNECTED or an OBEX event run in
// IDLE, fails its case).
#include <gtest/gtest.h>

#include <string>

#include "app/ftc/bta_ftc_int.h"
#include "app/fts/bta_fts_int.h"

namespace {

// ---------------------------------------------------------------- server
struct FtsCell {
  // Action and next state are independent: a password request while connected has a null action
  // and still moves to W4_AUTH, so a null action alone does not mean the state is kept.
  tBTA_FTS_ACT_FN action;  // null: ignored
  int next;                // -1: unchanged
};
// The cells are filled by position, in the order listen, w4_auth, connected, closing; two swapped
// cells in a row still compile. IDLE has no column because the test checks it separately.
struct FtsRow {
  const char* name;
  uint16_t event;
  FtsCell listen, w4_auth, connected, closing;
};
void PrintTo(const FtsRow& r, std::ostream* os) { *os << r.name; }

// An ignored event is still an accepted one: the step function must return TRUE with a null action
// and the state it was given.
constexpr FtsCell kIgn{nullptr, -1};
// Short names keep each row readable. They are int so that they can share the next field with -1,
// which no unsigned state value can equal.
constexpr int L = BTA_FTS_LISTEN_ST, A = BTA_FTS_W4_AUTH_ST, C = BTA_FTS_CONN_ST, X = BTA_FTS_CLOSING_ST,
              I = BTA_FTS_IDLE_ST;

// The events are written as numbers, 0x800 to 0x814 without a gap, so a value inserted into the
// event enum shifts the later ones and fails here. A close moves to CLOSING, and from there either
// CloseComplete or any of the four call-ins runs bta_fts_close_complete and returns to LISTEN.
// DisconnectError is the one way back from CLOSING to CONNECTED.
const FtsRow kFtsRows[] = {
    {"Disable", 0x800, {bta_fts_api_disable, -1}, {bta_fts_api_disable, -1}, {bta_fts_api_disable, -1},
     {bta_fts_api_disable, -1}},
    {"AuthResponse", 0x801, kIgn, {bta_fts_api_authrsp, L}, kIgn, kIgn},
    {"AccessResponse", 0x802, kIgn, kIgn, {bta_fts_api_accessrsp, -1}, kIgn},
    {"Close", 0x803, {bta_fts_api_close, -1}, {bta_fts_api_close, X}, {bta_fts_api_close, X}, kIgn},
    {"WriteCallIn", 0x804, kIgn, kIgn, {bta_fts_ci_write, -1}, {bta_fts_close_complete, L}},
    {"ReadCallIn", 0x805, kIgn, kIgn, {bta_fts_ci_read, -1}, {bta_fts_close_complete, L}},
    {"OpenCallIn", 0x806, kIgn, kIgn, {bta_fts_ci_open, -1}, {bta_fts_close_complete, L}},
    {"DirEntryCallIn", 0x807, kIgn, kIgn, {bta_fts_ci_direntry, -1}, {bta_fts_close_complete, L}},
    {"ObexConnect", 0x808, {bta_fts_obx_connect, C}, {bta_fts_conn_err_rsp, -1}, {bta_fts_conn_err_rsp, -1},
     {bta_fts_conn_err_rsp, -1}},
    {"ObexDisconnect", 0x809, kIgn, {bta_fts_obx_disc, -1}, {bta_fts_obx_disc, X}, kIgn},
    {"ObexAbort", 0x80A, kIgn, kIgn, {bta_fts_obx_abort, -1}, {bta_fts_obx_abort, -1}},
    {"ObexPassword", 0x80B, {bta_fts_obx_password, A}, kIgn, {nullptr, A}, kIgn},
    {"ObexClosed", 0x80C, kIgn, {bta_fts_obx_close, X}, {bta_fts_obx_close, X}, {bta_fts_obx_close, -1}},
    {"ObexPut", 0x80D, kIgn, kIgn, {bta_fts_obx_put, -1}, kIgn},
    {"ObexGet", 0x80E, kIgn, kIgn, {bta_fts_obx_get, -1}, kIgn},
    {"ObexSetpath", 0x80F, kIgn, kIgn, {bta_fts_obx_setpath, -1}, kIgn},
    {"ApplTimeout", 0x810, kIgn, {bta_fts_appl_tout, -1}, {bta_fts_appl_tout, L}, kIgn},
    {"DisconnectError", 0x811, kIgn, kIgn, kIgn, {bta_fts_disc_err_rsp, C}},
    {"OperationError", 0x812, kIgn, kIgn, {bta_fts_gasp_err_rsp, -1}, {bta_fts_gasp_err_rsp, -1}},
    {"CloseComplete", 0x813, kIgn, kIgn, kIgn, {bta_fts_close_complete, L}},
    {"DisableComplete", 0x814, {bta_fts_disable_cmpl, I}, {bta_fts_disable_cmpl, I}, {bta_fts_disable_cmpl, I},
     {bta_fts_disable_cmpl, I}},
};

class FtsStateTableTest : public ::testing::TestWithParam<FtsRow> {};

TEST_P(FtsStateTableTest, ActionAndNextStateInEachState) {
  const FtsRow& r = GetParam();
  // Each state is paired with its own column here, so this list and the field order of FtsRow must
  // be changed together.
  const std::pair<int, FtsCell> cells[] = {{L, r.listen}, {A, r.w4_auth}, {C, r.connected}, {X, r.closing}};
  for (const auto& [state, cell] : cells) {
    // A fresh zeroed step for each state keeps the result of the previous state from passing for
    // this one.
    tBTA_FTS_SM_STEP step{};
    // A refused event ends this row's test at once, since the step would then hold nothing worth
    // comparing; the printed number is the state that refused it.
    ASSERT_TRUE(bta_fts_sm_step(static_cast<uint8_t>(state), r.event, &step)) << state;
    EXPECT_EQ(step.action, cell.action) << "state " << state;
    // The step must always name a real state, so -1 is turned into the current one first. For
    // Close, W4_AUTH expects CLOSING, while CLOSING itself has -1 and expects CLOSING again.
    EXPECT_EQ(step.next, cell.next < 0 ? state : cell.next) << "state " << state;
  }
  // IDLE runs nothing: only the enable message leaves it.
  tBTA_FTS_SM_STEP step{};
  // Either answer is accepted in IDLE, a refusal or a step with a null action. The action is read
  // only after the call succeeds, and the next state is not checked.
  EXPECT_FALSE(bta_fts_sm_step(I, r.event, &step) && step.action != nullptr);
}
// No name generator is given, so the tests are numbered by row and moving a row renumbers them;
// the row's name shows through PrintTo.
INSTANTIATE_TEST_SUITE_P(Events, FtsStateTableTest, ::testing::ValuesIn(kFtsRows));

// 0x815 is the first number after the last row. X + 1 is an unknown state only while CLOSING has
// the highest state value, and it is tried with the valid event 0x800 so that the state alone can
// cause the refusal.
TEST(FtsStateTableBoundsTest, EventsPastTheTableAndUnknownStatesAreRefused) {
  tBTA_FTS_SM_STEP step{};
  EXPECT_FALSE(bta_fts_sm_step(L, 0x815, &step));  // the enable message is not a row
  EXPECT_FALSE(bta_fts_sm_step(X + 1, 0x800, &step));
}

// ---------------------------------------------------------------- client
struct FtcCell {
  // The client has up to two actions per cell, compared slot by slot, so the same pair in the
  // other order fails. Both may be null while the state still changes, as for DisableComplete
  // outside IDLE.
  tBTA_FTC_ACT_FN act1, act2;
  int next;  // -1: unchanged
};
// Unlike the server's rows, these have an idle column, because Open, Disable and the OBEX events
// have actions there.
struct FtcRow {
  const char* name;
  uint16_t event;
  FtcCell idle, w4_conn, connected, closing;
};
void PrintTo(const FtcRow& r, std::ostream* os) { *os << r.name; }

// This is not the same as bta_ftc_ignore_obx, which is a real action. The OBEX rows 0xA11 to 0xA18
// name that action wherever the event has no other effect, and kNone in its place would fail.
constexpr FtcCell kNone{nullptr, nullptr, -1};
constexpr int CI = BTA_FTC_IDLE_ST, CW = BTA_FTC_W4_CONN_ST, CC = BTA_FTC_CONN_ST, CX = BTA_FTC_CLOSING_ST;

// The normal path is Open to W4_CONN, SdpFound to start the client, the connect response to
// CONNECTED, Close to CLOSING and CloseComplete to IDLE. SdpNext searches again without leaving
// W4_CONN. A search result that arrives in CLOSING still runs bta_ftc_free_db before
// bta_ftc_close. ObexClosed runs bta_ftc_open_fail while connecting but bta_ftc_close once
// connected.
const FtcRow kFtcRows[] = {
    {"Disable", 0xA00, {bta_ftc_set_disable, bta_ftc_initialize, -1}, {bta_ftc_set_disable, bta_ftc_stop_client, CX},
     {bta_ftc_set_disable, bta_ftc_stop_client, CX}, {bta_ftc_set_disable, nullptr, -1}},
    {"Open", 0xA01, {bta_ftc_init_open, bta_ftc_find_service, CW}, kNone, kNone, kNone},
    {"Close", 0xA02, kNone, {bta_ftc_stop_client, nullptr, CX}, {bta_ftc_stop_client, nullptr, CX}, kNone},
    {"PutFile", 0xA03, kNone, {bta_ftc_bic_put, nullptr, -1}, {bta_ftc_init_putfile, nullptr, -1}, kNone},
    {"GetFile", 0xA04, kNone, kNone, {bta_ftc_init_getfile, nullptr, -1}, kNone},
    {"ListFolder", 0xA05, kNone, kNone, {bta_ftc_listdir, nullptr, -1}, kNone},
    {"ChangeFolder", 0xA06, kNone, kNone, {bta_ftc_chdir, nullptr, -1}, kNone},
    {"MakeFolder", 0xA07, kNone, kNone, {bta_ftc_mkdir, nullptr, -1}, kNone},
    {"Remove", 0xA08, kNone, kNone, {bta_ftc_remove, nullptr, -1}, kNone},
    {"AuthResponse", 0xA09, kNone, {bta_ftc_send_authrsp, nullptr, -1}, {bta_ftc_send_authrsp, nullptr, -1}, kNone},
    {"Abort", 0xA0A, kNone, {bta_ftc_bic_abort, nullptr, -1}, {bta_ftc_abort, nullptr, -1}, kNone},
    {"SdpFound", 0xA0B, kNone, {bta_ftc_free_db, bta_ftc_start_client, -1}, kNone,
     {bta_ftc_free_db, bta_ftc_close, -1}},
    {"SdpFailed", 0xA0C, kNone, {bta_ftc_free_db, bta_ftc_close, CX}, kNone, {bta_ftc_free_db, bta_ftc_close, -1}},
    {"SdpNext", 0xA0D, kNone, {bta_ftc_free_db, bta_ftc_find_service, -1}, kNone,
     {bta_ftc_free_db, bta_ftc_close, -1}},
    {"WriteCallIn", 0xA0E, kNone, kNone, {bta_ftc_ci_write, nullptr, -1}, {bta_ftc_close_complete, nullptr, CI}},
    {"ReadCallIn", 0xA0F, kNone, kNone, {bta_ftc_ci_read, nullptr, -1}, {bta_ftc_close_complete, nullptr, CI}},
    {"OpenCallIn", 0xA10, kNone, kNone, {bta_ftc_ci_open, nullptr, -1}, {bta_ftc_close_complete, nullptr, CI}},
    {"ObexConnectResponse", 0xA11, {bta_ftc_ignore_obx, nullptr, -1}, {bta_ftc_obx_conn_rsp, nullptr, CC},
     {bta_ftc_ignore_obx, nullptr, -1}, {bta_ftc_ignore_obx, nullptr, -1}},
    {"ObexAbortResponse", 0xA12, {bta_ftc_ignore_obx, nullptr, -1}, {bta_ftc_ignore_obx, nullptr, -1},
     {bta_ftc_obx_abort_rsp, nullptr, -1}, {bta_ftc_obx_abort_rsp, nullptr, -1}},
    {"ObexTimeout", 0xA13, {bta_ftc_ignore_obx, nullptr, -1}, {bta_ftc_obx_timeout, nullptr, -1},
     {bta_ftc_obx_timeout, nullptr, -1}, {bta_ftc_obx_timeout, nullptr, -1}},
    {"ObexPassword", 0xA14, {bta_ftc_ignore_obx, nullptr, -1}, {bta_ftc_obx_password, nullptr, -1},
     {bta_ftc_obx_password, nullptr, -1}, {bta_ftc_ignore_obx, nullptr, -1}},
    {"ObexClosed", 0xA15, {bta_ftc_ignore_obx, nullptr, -1}, {bta_ftc_open_fail, nullptr, CX},
     {bta_ftc_close, nullptr, CX}, {bta_ftc_close, nullptr, -1}},
    {"ObexPutResponse", 0xA16, {bta_ftc_ignore_obx, nullptr, -1}, {bta_ftc_ignore_obx, nullptr, -1},
     {bta_ftc_obx_put_rsp, nullptr, -1}, {bta_ftc_ignore_obx, nullptr, -1}},
    {"ObexGetResponse", 0xA17, {bta_ftc_ignore_obx, nullptr, -1}, {bta_ftc_ignore_obx, nullptr, -1},
     {bta_ftc_obx_get_rsp, nullptr, -1}, {bta_ftc_ignore_obx, nullptr, -1}},
    {"ObexSetpathResponse", 0xA18, {bta_ftc_ignore_obx, nullptr, -1}, {bta_ftc_ignore_obx, nullptr, -1},
     {bta_ftc_obx_setpath_rsp, nullptr, -1}, {bta_ftc_ignore_obx, nullptr, -1}},
    {"TransferComplete", 0xA19, kNone, kNone, {bta_ftc_trans_cmpl, nullptr, -1}, kNone},
    {"CloseComplete", 0xA1A, kNone, {bta_ftc_close_complete, nullptr, CI}, kNone,
     {bta_ftc_close_complete, nullptr, CI}},
    {"DisableComplete", 0xA1B, kNone, {nullptr, nullptr, CI}, {nullptr, nullptr, CI}, {nullptr, nullptr, CI}},
    {"ResponseTimeout", 0xA1C, kNone, {nullptr, nullptr, CI}, {bta_ftc_rsp_timeout, nullptr, -1},
     {bta_ftc_rsp_timeout, bta_ftc_close_complete, CI}},
};

class FtcStateTableTest : public ::testing::TestWithParam<FtcRow> {};

TEST_P(FtcStateTableTest, ActionsAndNextStateInEachState) {
  const FtcRow& r = GetParam();
  // All four client states are walked here, IDLE included, so no separate check follows the loop.
  const std::pair<int, FtcCell> cells[] = {{CI, r.idle}, {CW, r.w4_conn}, {CC, r.connected}, {CX, r.closing}};
  for (const auto& [state, cell] : cells) {
    tBTA_FTC_SM_STEP step{};
    ASSERT_TRUE(bta_ftc_sm_step(static_cast<uint8_t>(state), r.event, &step)) << state;
    EXPECT_EQ(step.act1, cell.act1) << "state " << state;
    EXPECT_EQ(step.act2, cell.act2) << "state " << state;
    // Open in IDLE expects W4_CONN, while Open in CONNECTED has -1 and so expects CONNECTED.
    EXPECT_EQ(step.next, cell.next < 0 ? state : cell.next) << "state " << state;
  }
}
INSTANTIATE_TEST_SUITE_P(Events, FtcStateTableTest, ::testing::ValuesIn(kFtcRows));

// The last row is 0xA1C, so 0xA1D is the first event to be refused; a new row moves this limit. CX
// + 1 likewise relies on CLOSING being the highest client state.
TEST(FtcStateTableBoundsTest, EventsPastTheTableAndUnknownStatesAreRefused) {
  tBTA_FTC_SM_STEP step{};
  EXPECT_FALSE(bta_ftc_sm_step(CI, 0xA1D, &step));  // the enable message is not a row
  EXPECT_FALSE(bta_ftc_sm_step(CX + 1, 0xA00, &step));
}

}  // namespace
