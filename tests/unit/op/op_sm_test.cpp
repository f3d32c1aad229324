// The object-push client's and server's state machines driven with their own
// messages: late call-ins and OBEX messages that reach the disabled or idle
// states free their packets (every pool buffer back after the storm), a
// request that finds no buffer ends with one close report and the client
// idle again, and the server's format rule and the plain-name rule for what
// a peer names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/op/bta_op_int.h"
#include "kernel/gki.h"
#include "tests/support/pool_check.h"
#include "tests/support/pool_hog.h"

namespace {

std::vector<std::pair<uint8_t, uint8_t>> g_opc;  // (event, status)
void OpcCback(uint8_t event, tBTA_OPC* p) {
  uint8_t st = 0xEE;
  if (event == BTA_OPC_CLOSE_EVT) st = p->status;
  if (event == BTA_OPC_PUSHED_EVT || event == BTA_OPC_PULLED_EVT) st = p->object.status;
  g_opc.emplace_back(event, st);
}

class OpStateMachines : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    zml::test::KernelTest::SetUp();
    g_opc.clear();
    std::memset(&bta_opc_cb, 0, sizeof(bta_opc_cb));
    std::memset(&bta_ops_cb, 0, sizeof(bta_ops_cb));
  }
  // A message of the module's kind carrying a pool packet.
  static tBTA_OP_OBX_EVT ObxMsg(uint16_t event, obx_handle h) {
    tBTA_OP_OBX_EVT m{};
    m.hdr.event = event;
    m.handle = h;
    m.p_pkt = static_cast<obx_pkt*>(GKI_getbuf(200));
    return m;
  }
};

// Every event of the client's late range in the disabled and the idle
// state, each OBEX message with a packet: nothing acts, every packet is freed.
TEST_F(OpStateMachines, LateEventsInDisabledAndIdleFreeTheirPackets) {
  for (uint8_t state : {BTA_OPC_DISABLED_ST, BTA_OPC_IDLE_ST}) {
    for (uint16_t ev = BTA_OPC_SDP_OK_EVT; ev <= BTA_OPC_CLOSE_CMPL_EVT; ++ev) {
      bta_opc_cb.state = state;
      bta_opc_cb.fd = BTA_FS_INVALID_FD;
      bta_opc_cb.p_cback = OpcCback;
      tBTA_OPC_DATA d;
      std::memset(&d, 0, sizeof(d));
      if (ev >= BTA_OPC_OBX_CONN_RSP_EVT && ev <= BTA_OPC_OBX_GET_RSP_EVT) {
        d.obx_evt = ObxMsg(ev, 0);
      } else {
        d.hdr.event = ev;
      }
      bta_opc_sm_execute(ev, &d);
      EXPECT_EQ(bta_opc_cb.state, state) << std::hex << ev;
    }
  }
  EXPECT_TRUE(g_opc.empty());
  // The server's idle state, its whole late range.
  for (uint16_t ev = BTA_OPS_CI_OPEN_EVT; ev <= BTA_OPS_CLOSE_CMPL_EVT; ++ev) {
    bta_ops_cb.state = BTA_OPS_IDLE_ST;
    tBTA_OPS_DATA d;
    std::memset(&d, 0, sizeof(d));
    if (ev >= BTA_OPS_OBX_CONN_EVT && ev <= BTA_OPS_OBX_GET_EVT)
      d.obx_evt = ObxMsg(ev, 1);
    else
      d.hdr.event = ev;
    bta_ops_sm_execute(ev, &d);
    EXPECT_EQ(bta_ops_cb.state, BTA_OPS_IDLE_ST) << std::hex << ev;
  }
}

// A message of an OBEX connection the client no longer holds (closed by a
// new enable) never reaches the connection it holds now.
TEST_F(OpStateMachines, MessagesOfAnotherConnectionAreDropped) {
  bta_opc_cb.state = BTA_OPC_W4_CONN_ST;
  bta_opc_cb.obx_hdl = 2;
  bta_opc_cb.fd = BTA_FS_INVALID_FD;
  bta_opc_cb.p_cback = OpcCback;
  tBTA_OPC_DATA d;
  std::memset(&d, 0, sizeof(d));
  d.obx_evt = ObxMsg(BTA_OPC_OBX_CLOSE_EVT, 1);
  bta_opc_sm_execute(BTA_OPC_OBX_CLOSE_EVT, &d);
  EXPECT_EQ(bta_opc_cb.state, BTA_OPC_W4_CONN_ST);
  EXPECT_TRUE(g_opc.empty());
}

// A push that gets no buffer before its search starts reports the failed
// object and the close at once and leaves the client idle: no connection
// exists whose close would end CLOSING.
TEST_F(OpStateMachines, RequestWithoutABufferEndsIdleWithOneCloseReport) {
  bta_opc_cb.state = BTA_OPC_IDLE_ST;
  bta_opc_cb.fd = BTA_FS_INVALID_FD;
  bta_opc_cb.p_cback = OpcCback;
  tBTA_OPC_DATA d;
  std::memset(&d, 0, sizeof(d));
  d.api_push.hdr.event = BTA_OPC_API_PUSH_EVT;
  std::strcpy(d.api_push.path, "/x/card.vcf");
  {
    auto hog = zml::test::PoolHog::Size(BTA_OP_PATH_MAX + 1);
    bta_opc_sm_execute(BTA_OPC_API_PUSH_EVT, &d);
  }
  EXPECT_EQ(bta_opc_cb.state, BTA_OPC_IDLE_ST);
  ASSERT_EQ(g_opc.size(), 2u);
  EXPECT_EQ(g_opc[0], std::make_pair(BTA_OPC_PUSHED_EVT, BTA_OPC_FAIL));
  EXPECT_EQ(g_opc[1], std::make_pair(BTA_OPC_CLOSE_EVT, BTA_OPC_FAIL));
}

// The server asks about y.jpg of the connected peer. An answer that names
// another object (x.jpg, asked on a connection that closed before the user
// answered) leaves the question open and opens nothing; the answer that
// names y.jpg is the one that counts.
struct AnswerCase {
  const char* name;
  const char* answer_path;
  uint8_t access;
  bool counts;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
class OpsAccessAnswers : public OpStateMachines, public ::testing::WithParamInterface<AnswerCase> {};
TEST_P(OpsAccessAnswers, AnswerCountsOnlyForTheObjectAsked) {
  const AnswerCase& c = GetParam();
  bta_ops_cb.state = BTA_OPS_CONN_ST;
  bta_ops_cb.fd = BTA_FS_INVALID_FD;
  bta_ops_cb.p_path = static_cast<char*>(GKI_getbuf(BTA_OP_NAME_MAX + BTA_OP_PATH_MAX + 2u));
  ASSERT_NE(bta_ops_cb.p_path, nullptr);
  std::memset(bta_ops_cb.p_path, 0, BTA_OP_NAME_MAX + BTA_OP_PATH_MAX + 2u);
  bta_ops_cb.p_name = bta_ops_cb.p_path + BTA_OP_PATH_MAX + 1;
  std::strcpy(bta_ops_cb.p_name, "y.jpg");
  bta_ops_cb.operation = BTA_OPS_OP_PUSH;
  bta_ops_cb.acc_active = BTA_OP_OPER_PUSH;
  tBTA_OPS_DATA d;
  std::memset(&d, 0, sizeof(d));
  d.api_access.hdr.event = BTA_OPS_API_ACCESSRSP_EVT;
  d.api_access.oper = BTA_OP_OPER_PUSH;
  d.api_access.access = c.access;
  std::strcpy(d.api_access.name, c.answer_path);
  bta_ops_sm_execute(BTA_OPS_API_ACCESSRSP_EVT, &d);
  if (c.counts) {
    EXPECT_EQ(bta_ops_cb.acc_active, 0);
    EXPECT_EQ(bta_ops_cb.p_path, nullptr) << "the refused push was cleaned up";
  } else {
    EXPECT_EQ(bta_ops_cb.acc_active, BTA_OP_OPER_PUSH) << "the question stays open";
    EXPECT_FALSE(bta_ops_cb.cout_active) << "nothing was opened";
    EXPECT_STREQ(bta_ops_cb.p_path, "") << "the path was not taken from the answer";
    GKI_freebuf(bta_ops_cb.p_path);
  }
  bta_ops_cb.p_path = nullptr;
}
INSTANTIATE_TEST_SUITE_P(
    Answers, OpsAccessAnswers,
    ::testing::Values(AnswerCase{"GrantForAnEarlierObject", "/ex/x.jpg", BTA_OP_ACCESS_ALLOW, false},
                      AnswerCase{"RefusalForAnEarlierObject", "/ex/x.jpg", BTA_OP_ACCESS_FORBID, false},
                      AnswerCase{"RefusalForThisObject", "/ex/y.jpg", BTA_OP_ACCESS_FORBID, true},
                      AnswerCase{"RefusalByNameOnly", "y.jpg", BTA_OP_ACCESS_FORBID, true}),
    [](const ::testing::TestParamInfo<AnswerCase>& i) { return i.param.name; });

struct FmtCase {
  const char* name;
  uint8_t mask;
  uint8_t fmt;
};
class OpsFormats : public ::testing::TestWithParam<FmtCase> {};
TEST_P(OpsFormats, ExtensionAndMaskGiveTheFormat) {
  EXPECT_EQ(bta_ops_fmt_supported(GetParam().name, GetParam().mask), GetParam().fmt) << GetParam().name;
}
INSTANTIATE_TEST_SUITE_P(Names, OpsFormats,
                         ::testing::Values(FmtCase{"card.VCF", 0x7F, 1}, FmtCase{"a.vcd", 0x7F, 2},
                                           FmtCase{"a.ics", 0x7F, 4}, FmtCase{"pic.jpg", 0x7F, 0xFF},
                                           FmtCase{"pic.jpg", 0x3F, 0}, FmtCase{"card.vcf", 0x40, 0},
                                           FmtCase{"noext", 0x40, 0xFF}, FmtCase{"x.vcf.jpg", 0x7F, 0xFF}));

struct NameCase {
  const char* sent;
  const char* kept;  // null: refused
};
class OpSafeNames : public ::testing::TestWithParam<NameCase> {};
TEST_P(OpSafeNames, OnlyThePlainLastComponentIsKept) {
  const char* got = bta_op_safe_name(GetParam().sent);
  if (GetParam().kept == nullptr) {
    EXPECT_EQ(got, nullptr) << GetParam().sent;
  } else {
    ASSERT_NE(got, nullptr) << GetParam().sent;
    EXPECT_STREQ(got, GetParam().kept);
  }
}
INSTANTIATE_TEST_SUITE_P(Names, OpSafeNames,
                         ::testing::Values(NameCase{"card.vcf", "card.vcf"}, NameCase{"../../etc/x.vcf", "x.vcf"},
                                           NameCase{"/abs/path.jpg", "path.jpg"}, NameCase{"a\\\\b.txt", "b.txt"},
                                           NameCase{"", nullptr}, NameCase{".", nullptr}, NameCase{"..", nullptr},
                                           NameCase{"dir/", nullptr}, NameCase{"x/..", nullptr},
                                           NameCase{"/", nullptr}, NameCase{"line\nbreak.txt", nullptr},
                                           NameCase{"\x1b[2Jx.jpg", nullptr}, NameCase{"tab\t.vcf", nullptr},
                                           NameCase{"del\x7f.vcf", nullptr}, NameCase{"dir\n/x.vcf", nullptr},
                                           NameCase{"\xc3\x9c" "bung.txt", "\xc3\x9c" "bung.txt"}));

}  // namespace
