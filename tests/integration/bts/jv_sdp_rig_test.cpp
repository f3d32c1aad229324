// SDP records and discovery of the socket module between two phones running
// the stack driver: B publishes a record built from raw data elements, A
// discovers it by UUID, measures and selects it and copies it out; B edits
// the record (update, add and delete an attribute) and A sees the change;
// B deletes it and A finds nothing. One discovery at a time; a cancel with
// none running; the twenty-first record is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;  // bound on one answer
constexpr int kLinkMs = 30000;  // bound on a page plus the SDP exchange

// "Probe" and "Other" as SDP text elements, and a record of service class
// 0xABCD on RFCOMM channel 15.
const std::string kProbe = "25055072" "6f6265";
const std::string kOther = "25054f74" "686572";
const std::string kClass = "350319abcd";
const std::string kProtocols = "350c3503190100350519000308" "0f";

std::string Record(const std::string& name) {
  return "jv-sdp-create 0x0001=" + kClass + " 0x0004=" + kProtocols + " 0x0100=" + name;
}

class JvSdpRigTest : public PhoneRigTest<> {};

TEST_F(JvSdpRigTest, RecordsArePublishedEditedDiscoveredAndDeleted) {
  std::string addr_a, addr_b, line;
  StackDriver* a = StartPhone("a", &addr_a);
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(MakeConnectable(b, *phones_[1], kLineMs, kLinkMs));
  for (StackDriver* d : {a, b}) ASSERT_TRUE(d->command("jv-enable", "^jv-event event=", kLineMs, &line)) << line;

  // A cancel with no discovery running is answered at once.
  ASSERT_TRUE(a->command("jv-sdp-cancel", "^jv-sdp-cancelled ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "status"), "0") << line;

  ASSERT_TRUE(b->command(Record(kProbe), "^jv-sdp-created ", kLineMs, &line));
  ASSERT_EQ(event_field(line, "status"), "0") << line;
  const std::string id = event_field(line, "id");
  EXPECT_EQ(id, "1") << line;

  // One discovery at a time: while A pages a device that is not there (the
  // page takes its time-out, seconds), a second request is refused with
  // status 2; the cancel, which reaches the search while its channel is still
  // being set up, ends it with the cancel report alone, and discovery works
  // again afterwards. (Should the page end first, its failure comes before
  // the cancel's report.)
  ASSERT_TRUE(a->send("jv-sdp-discover 00:11:22:33:44:55 0xABCD"));
  ASSERT_TRUE(a->command("jv-sdp-discover " + addr_b + " 0xABCD", "^jv-sdp-discovered ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "status"), "2") << line;
  ASSERT_TRUE(a->command("jv-sdp-cancel", "^jv-sdp-(cancelled|discovered) ", kLinkMs, &line));
  if (line.rfind("jv-sdp-discovered status=1", 0) == 0) {
    ASSERT_TRUE(a->wait("^jv-sdp-cancelled ", kLineMs, &line));
  }
  EXPECT_EQ(line, "jv-sdp-cancelled status=0");

  // Discovery by the record's class.
  ASSERT_TRUE(a->command("jv-sdp-discover " + addr_b + " 0xABCD 0x0001 0x0004 0x0100", "^jv-sdp-discovered ", kLinkMs,
                         &line))
      << phones_[0]->program_log();
  EXPECT_EQ(event_field(line, "status"), "0") << line;

  ASSERT_TRUE(a->command("jv-sdp-select 0xABCD", "^jv-sdp-selected ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "bdaddr"), addr_b) << line;
  EXPECT_NE(event_field(line, "len"), "0") << line;
  ASSERT_TRUE(a->command("jv-sdp-result", "^jv-sdp-result ", kLineMs, &line));
  std::string bytes = event_field(line, "bytes");
  EXPECT_NE(bytes.find(kProbe), std::string::npos) << line;
  EXPECT_NE(bytes.find(kProtocols), std::string::npos) << line;
  ASSERT_TRUE(a->command("jv-sdp-lengths 1", "^jv-sdp-lengths ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "count"), "1") << line;
  ASSERT_TRUE(a->command("jv-sdp-results 1", "^jv-sdp-results ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "count"), "1") << line;

  // B edits the record: a new name, an attribute added and deleted.
  ASSERT_TRUE(b->command("jv-sdp-update " + id + " 0x0100=" + kOther, "^jv-sdp-updated ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "status"), "0") << line;
  ASSERT_TRUE(b->command("jv-sdp-add " + id + " 0x0200 090123", "^jv-sdp-added ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "status"), "0") << line;
  ASSERT_TRUE(b->command("jv-sdp-read " + id, "^jv-sdp-record ", kLineMs, &line));
  EXPECT_NE(event_field(line, "bytes").find("090200090123"), std::string::npos) << line;
  ASSERT_TRUE(b->command("jv-sdp-del-attr " + id + " 0x0200", "^jv-sdp-attr-deleted ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "status"), "0") << line;
  // Two elements of one attribute value, or a size that is not the
  // element's, are refused.
  ASSERT_TRUE(b->command("jv-sdp-add " + id + " 0x0201 09012309", "^jv-sdp-added ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "status"), "1") << line;
  ASSERT_TRUE(b->command("jv-sdp-read " + id, "^jv-sdp-record ", kLineMs, &line));
  bytes = event_field(line, "bytes");
  EXPECT_EQ(bytes.find("090200"), std::string::npos) << line;
  EXPECT_EQ(bytes.find("090201"), std::string::npos) << line;
  EXPECT_NE(bytes.find(kOther), std::string::npos) << line;

  ASSERT_TRUE(
      a->command("jv-sdp-discover " + addr_b + " 0xABCD 0x0001 0x0100", "^jv-sdp-discovered ", kLinkMs, &line));
  EXPECT_EQ(event_field(line, "status"), "0") << line;
  ASSERT_TRUE(a->command("jv-sdp-select 0xABCD", "^jv-sdp-selected ", kLineMs, &line));
  ASSERT_TRUE(a->command("jv-sdp-result", "^jv-sdp-result ", kLineMs, &line));
  EXPECT_NE(event_field(line, "bytes").find(kOther), std::string::npos) << line;
  EXPECT_EQ(event_field(line, "bytes").find(kProbe), std::string::npos) << line;

  // Deleted: B cannot read it, A finds no record of the class.
  // The delete has no event and the read is answered at once: read until
  // the record is gone.
  ASSERT_TRUE(b->send("jv-sdp-delete " + id));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLineMs);
  do {
    ASSERT_TRUE(b->command("jv-sdp-read " + id, "^jv-sdp-record ", kLineMs, &line));
  } while (event_field(line, "result") != "-1" && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(event_field(line, "result"), "-1") << line;
  ASSERT_TRUE(a->command("jv-sdp-discover " + addr_b + " 0xABCD", "^jv-sdp-discovered ", kLinkMs, &line));
  ASSERT_TRUE(a->command("jv-sdp-select 0xABCD", "^jv-sdp-selected ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "len"), "0") << line;
  ASSERT_TRUE(a->command("jv-sdp-result", "^jv-sdp-result ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "count"), "-1") << line;
}

// The module holds twenty records: the twenty-first is refused and leaves no
// record on B's SDP server for A to find.
TEST_F(JvSdpRigTest, TheTwentyFirstRecordIsRefusedAndLeavesNothingBehind) {
  std::string addr_a, addr_b, line;
  StackDriver* a = StartPhone("a", &addr_a);
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(MakeConnectable(b, *phones_[1], kLineMs, kLinkMs));
  for (StackDriver* d : {a, b}) ASSERT_TRUE(d->command("jv-enable", "^jv-event event=", kLineMs, &line)) << line;
  for (int i = 1; i <= 21; ++i) {
    char cls[16];
    std::snprintf(cls, sizeof(cls), "350319ab%02x", i);
    ASSERT_TRUE(b->command(std::string("jv-sdp-create 0x0001=") + cls + " 0x0100=" + kProbe, "^jv-sdp-created ",
                           kLineMs, &line));
    EXPECT_EQ(event_field(line, "status"), i <= 20 ? "0" : "1") << i << ": " << line;
    if (i <= 20) {
      EXPECT_EQ(event_field(line, "id"), std::to_string(i)) << line;
    }
  }
  ASSERT_TRUE(a->command("jv-sdp-discover " + addr_b + " 0xAB15", "^jv-sdp-discovered ", kLinkMs, &line));
  ASSERT_TRUE(a->command("jv-sdp-select 0xAB15", "^jv-sdp-selected ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "len"), "0") << line;
  ASSERT_TRUE(a->command("jv-sdp-discover " + addr_b + " 0xAB14", "^jv-sdp-discovered ", kLinkMs, &line));
  ASSERT_TRUE(a->command("jv-sdp-select 0xAB14", "^jv-sdp-selected ", kLineMs, &line));
  EXPECT_NE(event_field(line, "len"), "0") << line;
}

}  // namespace
}  // namespace zml::rig
