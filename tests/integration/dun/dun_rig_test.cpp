// Two phones on one air, each running the stack driver: B writes fax,
// dial-up and serial port records and listens on the dial-up channel; A
// reads the records, finds each service, connects to the dial-up channel,
// moves data both ways over RFCOMM and closes; B shuts its server down.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;  // bound on one answer
constexpr int kLinkMs = 30000;  // bound on a page plus a query or the RFCOMM set-up

class DunRigTest : public PhoneRigTest<> {
 protected:
  // The attributes of the peer's records of one class: id -> value.
  std::map<std::string, std::string> Attributes(StackDriver* d, const std::string& addr, const std::string& uuid) {
    std::map<std::string, std::string> out;
    std::string line;
    const size_t seen = d->lines().size();
    EXPECT_TRUE(d->command("sdp-search " + addr + " " + uuid, "^sdp-search ", kLineMs));
    EXPECT_TRUE(d->wait("^sdp-done ", kLinkMs, &line)) << phones_[0]->program_log();
    EXPECT_EQ(event_field(line, "records"), "1") << line;
    const std::vector<std::string>& lines = d->lines();
    for (size_t i = seen; i < lines.size(); ++i)
      if (lines[i].rfind("sdp-attr n=0 ", 0) == 0) out[event_field(lines[i], "id")] = event_field(lines[i], "value");
    return out;
  }
  std::string Find(StackDriver* d, const std::string& addr, const std::string& uuid) {
    std::string line;
    EXPECT_TRUE(d->command("dun-find " + addr + " " + uuid, "^dun-find result=0$", kLineMs));
    EXPECT_TRUE(d->wait("^dun-found ", kLinkMs, &line)) << phones_[0]->program_log();
    return line;
  }
  std::string ReadAll(StackDriver* d, const std::string& h, size_t count) {
    std::string got, line;
    while (got.size() < count * 2) {
      if (!d->command("rfc-read " + h + " 4096", "^rfc-data handle=" + h + " ", kLineMs, &line)) break;
      const std::string b = event_field(line, "bytes");
      if (b != "-")
        got += b;
      else if (!d->wait("^dun-event handle=" + h + " ", kLinkMs))
        break;
    }
    return got;
  }
};

TEST_F(DunRigTest, RecordsFindServiceConnectListenAndClose) {
  std::string addr_a, addr_b, line;
  StackDriver* a = StartPhone("a", &addr_a);
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->command("dun-add 0x1111 5 0x000b Fax", "^dun-added handle=\\d+ result=0$", kLineMs));
  ASSERT_TRUE(b->command("dun-add 0x1103 3 0x0001 Dial-up", "^dun-added handle=\\d+ result=0$", kLineMs));
  ASSERT_TRUE(b->command("dun-add 0x1101 7 0x000f", "^dun-added handle=\\d+ result=0$", kLineMs));
  ASSERT_TRUE(b->command("dun-listen 0x1103 3", "^dun-listen handle=", kLineMs, &line));
  const std::string hb = event_field(line, "handle");
  ASSERT_TRUE(MakeConnectable(b, *phones_[1], kLineMs, kLinkMs));

  // The fax record: the feature booleans from 0x000b and the profile descriptor.
  std::map<std::string, std::string> fax = Attributes(a, addr_b, "1111");
  EXPECT_EQ(fax["0x0305"], "0x01");
  EXPECT_EQ(fax["0x0302"], "0x01");
  EXPECT_EQ(fax["0x0303"], "0x00");
  EXPECT_EQ(fax["0x0304"], "0x01");
  EXPECT_EQ(fax["0x0009"], "((uuid:1111,0x0100))");
  EXPECT_EQ(fax["0x0001"], "(uuid:1111)");
  EXPECT_EQ(fax["0x0004"], "((uuid:0100),(uuid:0003,0x05))");
  EXPECT_EQ(fax["0x0005"], "(uuid:1002)");
  // The serial port record has neither feature booleans nor a profile descriptor.
  std::map<std::string, std::string> spp = Attributes(a, addr_b, "1101");
  EXPECT_EQ(spp.count("0x0305") + spp.count("0x0302") + spp.count("0x0009"), 0u);
  EXPECT_EQ(spp["0x0004"], "((uuid:0100),(uuid:0003,0x07))");

  // Find service: the channel, the name with its terminating zero, the features.
  line = Find(a, addr_b, "0x1111");
  EXPECT_EQ(event_field(line, "found"), "1") << line;
  EXPECT_EQ(event_field(line, "scn"), "5") << line;
  EXPECT_NE(line.find(" name=\"Fax\\x00\" "), std::string::npos) << line;
  EXPECT_EQ(event_field(line, "features"), "0x000b") << line;
  line = Find(a, addr_b, "0x1103");
  EXPECT_EQ(event_field(line, "scn"), "3") << line;
  EXPECT_EQ(event_field(line, "features"), "0x0001") << line;
  line = Find(a, addr_b, "0x1101");
  EXPECT_EQ(event_field(line, "scn"), "7") << line;
  EXPECT_EQ(event_field(line, "features"), "0x0000") << line;
  EXPECT_EQ(event_field(line, "name"), "") << line;
  line = Find(a, addr_b, "0x1105");
  EXPECT_EQ(line, "dun-found found=0 scn=0 name=\"\" features=0x0000");

  // Connect to the dial-up channel; data both ways; close.
  ASSERT_TRUE(a->command("dun-connect 0x1103 " + addr_b + " 3", "^dun-connect handle=", kLineMs, &line));
  const std::string ha = event_field(line, "handle");
  ASSERT_TRUE(a->wait("^dun-mgmt handle=" + ha + " result=0$", kLinkMs)) << phones_[0]->program_log();
  ASSERT_TRUE(b->wait("^dun-mgmt handle=" + hb + " result=0$", kLinkMs)) << phones_[1]->program_log();
  ASSERT_TRUE(a->command("rfc-write-pattern " + ha + " 100 1", "^rfc-written handle=" + ha + " count=100$", kLineMs));
  EXPECT_EQ(ReadAll(b, hb, 100), HexPattern(100, 1));
  ASSERT_TRUE(b->command("rfc-write " + hb + " 41540d", "^rfc-written handle=" + hb + " count=3$", kLineMs));
  EXPECT_EQ(ReadAll(a, ha, 3), "41540d");
  ASSERT_TRUE(a->command("dun-close " + ha, "^dun-close handle=" + ha + " result=0$", kLineMs));
  ASSERT_TRUE(a->wait("^dun-mgmt handle=" + ha + " result=19$", kLinkMs));
  ASSERT_TRUE(b->wait("^dun-mgmt handle=" + hb + " result=19$", kLinkMs));
  ASSERT_TRUE(b->command("dun-shutdown " + hb, "^dun-shutdown handle=" + hb + " result=0$", kLineMs));
  ASSERT_TRUE(a->command("dun-close 1000", "^dun-close handle=1000 result=1$", kLineMs));

  for (auto& p : phones_) ExpectCaptureClean(p->capture_path());
}

}  // namespace
}  // namespace zml::rig
