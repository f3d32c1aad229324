// Answers to the controller's stored-link-key commands that the controller
// cut short: a missing status or missing counts is a failure reported to
// the requester, never a success with counts of zero.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "stack/btm/btm_dev.h"
#include "stack/btm/btm_int.h"
#include "tests/unit/bringup/bringup_fixture.h"

namespace bringup_test {
namespace {

struct Result {
  bool called = false;
  uint8_t event = 0;
  uint8_t status = 0xEE;
};
Result g_result;

void KeysCb(void* p) {
  g_result.called = true;
  const uint8_t* rec = static_cast<const uint8_t*>(p);
  g_result.event = rec[0];
  g_result.status = rec[1];  // status follows the event byte in every record
}

enum class Request { kRead, kWrite, kDelete };

struct Case {
  const char* name;
  Request request;
  uint16_t opcode;
  Bytes ret;        // return parameters of the Command Complete
  uint8_t event;    // record event the requester gets
  uint8_t status;   // status it reads
};

const Case kCases[] = {
    // Read Stored Link Key: status, max keys (2), keys read (2).
    {"ReadNoParameters", Request::kRead, 0x0C0D, {}, 2, 0x1F},
    {"ReadStatusOnly", Request::kRead, 0x0C0D, {0x00}, 2, 0x1F},
    {"ReadCountsCut", Request::kRead, 0x0C0D, {0x00, 0x0A, 0x00, 0x03}, 2, 0x1F},
    {"ReadWhole", Request::kRead, 0x0C0D, {0x00, 0x0A, 0x00, 0x03, 0x00}, 2, 0x00},
    {"ReadFailureStatusOnly", Request::kRead, 0x0C0D, {0x0C}, 2, 0x0C},
    // Write Stored Link Key: status, keys written (1).
    {"WriteNoParameters", Request::kWrite, 0x0C11, {}, 3, 0x1F},
    {"WriteStatusOnly", Request::kWrite, 0x0C11, {0x00}, 3, 0x1F},
    {"WriteWhole", Request::kWrite, 0x0C11, {0x00, 0x01}, 3, 0x00},
    // Delete Stored Link Key: status, keys deleted (2).
    {"DeleteNoParameters", Request::kDelete, 0x0C12, {}, 4, 0x1F},
    {"DeleteCountCut", Request::kDelete, 0x0C12, {0x00, 0x01}, 4, 0x1F},
    {"DeleteWhole", Request::kDelete, 0x0C12, {0x00, 0x01, 0x00}, 4, 0x00},
    {"DeleteFailureStatusOnly", Request::kDelete, 0x0C12, {0x12}, 4, 0x12},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StoredKeyAnswerTest : public BringupTest, public ::testing::WithParamInterface<Case> {};

TEST_P(StoredKeyAnswerTest, ShortAnswerIsNeverReportedAsSuccess) {
  const Case& c = GetParam();
  g_result = Result{};
  Btu([&] {
    static constexpr BD_ADDR kAddr = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    BD_ADDR addrs[1];
    std::memcpy(addrs[0], kAddr, BD_ADDR_LEN);
    LINK_KEY keys[1] = {};
    switch (c.request) {
      case Request::kRead: ASSERT_EQ(BTM_ReadStoredLinkKey(nullptr, KeysCb), BTM_SUCCESS); break;
      case Request::kWrite: ASSERT_EQ(BTM_WriteStoredLinkKey(1, addrs, keys, KeysCb), BTM_SUCCESS); break;
      case Request::kDelete: ASSERT_EQ(BTM_DeleteStoredLinkKey(kAddr, KeysCb), BTM_SUCCESS); break;
    }
  });
  ASSERT_EQ(TakeOpcodes(), std::vector<uint16_t>{c.opcode});
  Complete(c.opcode, c.ret);
  ASSERT_TRUE(g_result.called);
  EXPECT_EQ(g_result.event, c.event);
  EXPECT_EQ(g_result.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Answers, StoredKeyAnswerTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace bringup_test
