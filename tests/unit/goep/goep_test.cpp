// GOEP: SDP records of OBEX services, the channel's security registration,
// error names, reply messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_sec.h"
#include "stack/goep/goep_api.h"
#include "stack/sdp/sdp_int.h"
#include "tests/support/pool_check.h"

namespace {

// Fixture for tests that put records into the SDP database. The pool snapshot follows sdp_init, so
// what that call allocates belongs to the baseline, and the handles in made_ are deleted before
// the base class tears down.
class GoepTest : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    sdp_init();
    pools_.Snapshot();
  }
  void TearDown() override {
    for (uint32_t h : made_) SDP_DeleteRecord(h);
    KernelTest::TearDown();
  }
  // Asks for the one-id range attr to attr; a handle without a record gives false and never
  // reaches the attribute search.
  static bool Has(uint32_t h, uint16_t attr) {
    const sdp_local_record* r = sdp_db_find_record(h);
    return r && sdp_db_find_attr_in_rec(r, attr, attr) != nullptr;
  }
  std::vector<uint32_t> made_;
};

const uint16_t kOpp = 0x1105;

// name becomes the test's suffix through the generator below, so it must be unique and free of
// spaces. The two has_ fields are read for successful rows alone.
struct RegRow {
  const char* name;
  const char* service_name;
  uint8_t scn;
  uint16_t version;
  uint8_t status;
  bool has_name;
  bool has_profile;
};

class GoepRegister : public GoepTest, public ::testing::WithParamInterface<RegRow> {};

TEST_P(GoepRegister, RecordAttributes) {
  const RegRow& r = GetParam();
  uint32_t h = 0;
  EXPECT_EQ(GOEP_Register(r.service_name, &h, r.scn, 1, &kOpp, kOpp, r.version), r.status);
  if (r.status != GOEP_SUCCESS) {
    // A refusal must leave no record behind: h is still 0 unless the call wrote to it, and either
    // way it must lead nowhere.
    EXPECT_EQ(sdp_db_find_record(h), nullptr);
    return;
  }
  made_.push_back(h);
  EXPECT_TRUE(Has(h, 0x0001));
  EXPECT_TRUE(Has(h, 0x0004));
  EXPECT_TRUE(Has(h, 0x0005));
  EXPECT_EQ(Has(h, 0x0100), r.has_name);
  EXPECT_EQ(Has(h, 0x0009), r.has_profile);
}

// Against Full, an empty name drops attribute 0x0100, version 0 drops 0x0009, and channel 0
// refuses the whole registration.
INSTANTIATE_TEST_SUITE_P(Table, GoepRegister,
                         ::testing::Values(RegRow{"Full", "OBEX Object Push", 12, 0x0100, GOEP_SUCCESS, true, true},
                                           RegRow{"EmptyName", "", 12, 0x0100, GOEP_SUCCESS, false, true},
                                           RegRow{"NoVersion", "x", 12, 0, GOEP_SUCCESS, true, false},
                                           RegRow{"ChannelZero", "x", 0, 0x0100, GOEP_INVALID_PARAM, false, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(GoepTest, Register2PsmRule) {
  uint32_t h = 0;
  EXPECT_EQ(GOEP_Register2("x", &h, 0x1001, 1, &kOpp, kOpp, 0x0100), GOEP_SUCCESS);
  // Kept at once, because h is handed to a further call below that could overwrite it.
  made_.push_back(h);
  EXPECT_TRUE(Has(h, 0x0200));
  // A valid PSM has an odd low byte and an even high byte: 0x1001 passes, 0x1002 has an even low
  // byte, 0x1101 an odd high byte.
  EXPECT_EQ(GOEP_Register2("x", &h, 0x1002, 1, &kOpp, kOpp, 0x0100), GOEP_INVALID_PARAM);
  EXPECT_EQ(GOEP_Register2("x", &h, 0x1101, 1, &kOpp, kOpp, 0x0100), GOEP_INVALID_PARAM);
  EXPECT_EQ(GOEP_Register2("x", nullptr, 0x1001, 1, &kOpp, kOpp, 0x0100), GOEP_INVALID_PARAM);
  EXPECT_EQ(GOEP_AddProtoLists(0, 3), GOEP_INVALID_PARAM);
}

// The channel is registered with the device manager for RFCOMM on PSM 3
// under the caller's service id; a name of more than 21 characters is cut
// to 21; a refusal of the device manager is the result.
TEST(GoepSecurity, RegistersTheChannelWithTheDeviceManager) {
  struct Row {
    const char* name;
    const char* registered;
    uint8_t service_id;
  };
  for (const Row& r : {Row{"0123456789012345678901234", "012345678901234567890", 44},
                       Row{"01234567890123456789", "01234567890123456789", 45}, Row{nullptr, "", 46}}) {
    // Emptied before each row so that a match can come from this row's call alone; with no fixture
    // here, the test also empties the table at its end.
    for (auto& rec : btm_cb.sec.sec_serv_rec) rec = tBTM_SEC_SERV_REC{};
    EXPECT_TRUE(GOEP_SetSecurityLevel(true, r.name, r.service_id, 0, 9));
    const tBTM_SEC_SERV_REC* found = nullptr;
    for (const auto& rec : btm_cb.sec.sec_serv_rec)
      if (rec.service_id == r.service_id) found = &rec;
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->orig_service_name, r.registered);
    EXPECT_EQ(found->psm, 3);
    EXPECT_EQ(found->mx_proto_id, BTM_SEC_PROTO_RFCOMM);
    EXPECT_EQ(found->orig_mx_chan_id, 9u);
  }
  // A service id outside the device manager's trusted mask is refused.
  EXPECT_FALSE(GOEP_SetSecurityLevel(false, "ftp", 200, 0, 3));
  for (auto& rec : btm_cb.sec.sec_serv_rec) rec = tBTM_SEC_SERV_REC{};
}

TEST(GoepNames, ErrorNames) {
  EXPECT_STREQ(GOEP_ErrorName(GOEP_RESOURCES), "GOEP_RESOURCES (0x02)");
  EXPECT_STREQ(GOEP_ErrorName(7), "UNKNOWN GOEP ERROR");
}

TEST_F(GoepTest, ReplyMessagesReachTheStackTaskMailbox) {
  zml::test::KernelTask btu(BTU_TASK, "BTU");
  // Both replies are sent before the task runs and wait in its mailbox 0, to be read in sending
  // order. The reader owns each buffer and frees it.
  GOEP_ReadRsp(7, 3, 512, 0x4321);
  GOEP_OpenRsp(8, 0, 99999, 0x4322);
  btu.Run([] {
    auto* r = static_cast<goep_read_rsp_msg*>(GKI_read_mbox(0));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->hdr.event, 0x4321);
    EXPECT_EQ(r->hdr.len, 0);
    EXPECT_EQ(r->fd, 7u);
    EXPECT_EQ(r->status, 3);
    EXPECT_EQ(r->num_read, 512);
    GKI_freebuf(r);
    auto* o = static_cast<goep_open_rsp_msg*>(GKI_read_mbox(0));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->file_size, 99999u);
    GKI_freebuf(o);
  });
  void* p = GKI_getbuf(10);
  // Takes the pointer's address so that it can null the pointer after freeing; a null address is
  // accepted too.
  GOEP_FreeBuf(&p);
  EXPECT_EQ(p, nullptr);
  GOEP_FreeBuf(nullptr);
}

}  // namespace
