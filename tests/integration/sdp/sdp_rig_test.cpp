// Two phones on one air, each running the stack driver: B adds a serial-port
// record, an object-push record with a 128-bit class UUID and a Device
// Identification record; A links to B, searches B by 16-bit and 128-bit
// UUID and by the public browse group and reads the attributes, and reads
// B's Device Identification record. tshark decodes every SDP PDU of the
// captures with nothing malformed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;   // bound on one answer
constexpr int kLinkMs = 20000;   // bound on a page
constexpr int kQueryMs = 30000;  // bound on one SDP query
constexpr uint8_t kConnRequest = 0x04;

class SdpRigTest : public PhoneRigTest<> {
 protected:
  static std::vector<std::string> LinesFrom(StackDriver* d, size_t from, const std::string& pattern) {
    std::vector<std::string> out;
    const std::vector<std::string>& all = d->lines();
    const std::regex re(pattern);
    for (size_t i = from; i < all.size(); ++i)
      if (std::regex_search(all[i], re)) out.push_back(all[i]);
    return out;
  }
  // Runs one query verb on A and waits for its end; returns the lines it printed.
  std::vector<std::string> Query(StackDriver* a, const std::string& cmd, std::string* done) {
    size_t from = a->lines().size();
    EXPECT_TRUE(a->command(cmd, "^sdp-", kLineMs));
    EXPECT_TRUE(a->wait("^sdp-done ", kQueryMs, done)) << phones_[0]->program_log();
    return LinesFrom(a, from, "^sdp-(record|attr|di) ");
  }
};

TEST_F(SdpRigTest, PhoneReadsTheRecordsOfAnother) {
  std::string addr_a, addr_b;
  StackDriver* a = StartPhone("a", &addr_a);
  ASSERT_NE(a, nullptr);
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_NE(b, nullptr);

  ASSERT_TRUE(b->command("sdp-add-spp 5 Serial Port", "^sdp-added handle=", kLineMs));
  ASSERT_TRUE(b->command("sdp-add-opp 9", "^sdp-added handle=", kLineMs));
  ASSERT_TRUE(b->command("sdp-add-di 0x000f 0x1234 0x0201 Handset", "^sdp-added handle=", kLineMs));

  // The link first (B's stack accepts the page), then the queries over it.
  ASSERT_TRUE(MakeConnectable(b, *phones_[1], kLineMs, kLinkMs));
  ASSERT_TRUE(a->command("acl-watch", "^acl-watch ", kLineMs));
  ASSERT_TRUE(a->command("acl-connect " + addr_b, "^acl-connect ", kLineMs));
  ASSERT_TRUE(a->wait("^acl-up bdaddr=" + addr_b + " ", kLinkMs)) << phones_[0]->program_log();

  std::string done;
  // By 16-bit UUID: one record, RFCOMM channel 5 in its protocol list.
  auto lines = Query(a, "sdp-search " + addr_b + " 1101", &done);
  EXPECT_NE(done.find("status=0x0000 records=1"), std::string::npos) << done << phones_[0]->program_log();
  bool rfcomm5 = false;
  for (const auto& l : lines)
    if (l.find("id=0x0004 value=((uuid:0100),(uuid:0003,0x05))") != std::string::npos) rfcomm5 = true;
  EXPECT_TRUE(rfcomm5) << ::testing::PrintToString(lines);

  // By 128-bit UUID: the object-push record, its class stored in the 16-bit form.
  lines = Query(a, "sdp-search-attr " + addr_b + " 0000110500001000800000805f9b34fb", &done);
  EXPECT_NE(done.find("status=0x0000 records=1"), std::string::npos) << done;
  bool opp = false;
  for (const auto& l : lines)
    if (l.find("id=0x0001 value=(uuid:1105)") != std::string::npos) opp = true;
  EXPECT_TRUE(opp) << ::testing::PrintToString(lines);

  // The public browse group holds both service records.
  Query(a, "sdp-browse " + addr_b, &done);
  EXPECT_NE(done.find("status=0x0000 records=2"), std::string::npos) << done;

  // Device Identification.
  lines = Query(a, "sdp-di-get " + addr_b, &done);
  bool di = false;
  for (const auto& l : lines)
    if (l.find("sdp-di index=1 status=0 spec=0x0103 vendor=0x000f source=0x0001 product=0x1234 version=0x0201 "
               "primary=1 description=\"Handset\"") != std::string::npos)
      di = true;
  EXPECT_TRUE(di) << ::testing::PrintToString(lines);

  // tshark decodes every SDP PDU of both captures.
  for (auto& p : phones_) {
    ExpectCaptureClean(p->capture_path());
    std::string out;
    const std::string cap = p->capture_path();
    ASSERT_EQ(run_command({"sh", "-c", "tshark -r '" + cap + "' -Y btsdp -T fields -e btsdp.pdu 2>/dev/null"}, &out), 0);
    // Requests and responses of all three kinds went by.
    for (const char* pdu : {"0x02", "0x03", "0x04", "0x05", "0x06", "0x07"})
      EXPECT_NE(out.find(pdu), std::string::npos) << pdu << " not decoded in " << cap << ":\n" << out;
    std::string bad;
    run_command({"sh", "-c",
                 "tshark -r '" + cap + "' -Y 'btsdp && (_ws.malformed || _ws.expert.severity >= error)' 2>/dev/null"},
                &bad);
    EXPECT_TRUE(bad.empty()) << bad;
  }
}

// A finds three phones by inquiry; B and C offer a serial port, D's
// complete EIR list names only another service. The device manager's walk
// over A's inquiry database searches B and C, accumulating both records in
// one database, and never pages D.
//
// The air forwards ACL data with the sender's connection handle, so each
// link must get the same handle on both of its ends: the peer searched
// second links once to D beforehand, so that its link to A is its second
// too, as it is A's.
TEST_F(SdpRigTest, DeviceManagerDiscoveryWalksTheInquiryDatabase) {
  std::string addr_a, addr_b, addr_c, addr_d;
  StackDriver* a = StartPhone("a", &addr_a);
  ASSERT_NE(a, nullptr);
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_NE(b, nullptr);
  StackDriver* c = StartPhone("c", &addr_c);
  ASSERT_NE(c, nullptr);
  StackDriver* d = StartPhone("d", &addr_d);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(b->command("sdp-add-spp 5 B port", "^sdp-added ", kLineMs));
  ASSERT_TRUE(c->command("sdp-add-spp 6 C port", "^sdp-added ", kLineMs));
  for (size_t i = 1; i <= 3; ++i) {
    StackDriver* p = drivers_[i].get();
    const int scans = ScanEnableAnswers(ReadCapture(*phones_[i]));
    ASSERT_TRUE(p->command("discoverable 2", "^discoverable mode=2$", kLineMs));
    ASSERT_TRUE(p->command("connectable 1", "^connectable mode=1$", kLineMs));
    // Both scans are on once the controller has answered both writes.
    ASSERT_TRUE(WaitCapture(*phones_[i], kLinkMs, [scans](const auto& r) { return ScanEnableAnswers(r) >= scans + 2; }));
  }
  // D: an EIR whose complete 16-bit list holds 0x110A only.
  std::string eir = "00" "03030a11";
  eir += std::string(2 * 236, '0');
  ASSERT_TRUE(d->command("hci 0x0c52 " + eir, "^hci-sent ", kLineMs));
  ASSERT_TRUE(a->command("hci 0x0c45 02", "^hci-sent ", kLineMs));  // extended inquiry results
  ASSERT_TRUE(a->command("inquiry 4", "^inquiry status=1$", kLineMs));
  ASSERT_TRUE(a->wait("^inq-complete status=0 results=3", 20000)) << phones_[0]->program_log();
  // The walk follows the inquiry database, in the order the results came.
  std::vector<std::string> order;
  for (const auto& l : LinesFrom(a, 0, "^inq-result "))
    for (const std::string* addr : {&addr_b, &addr_c})
      if (l.find(*addr) != std::string::npos) order.push_back(*addr);
  ASSERT_EQ(order.size(), 2u);
  StackDriver* second = order[1] == addr_b ? b : c;
  // Every phone's stack accepts a page itself (and asks to be master when
  // it already has a link): no accept by raw HCI, which would answer a
  // request the stack has already answered.
  ASSERT_TRUE(second->command("acl-watch", "^acl-watch ", kLineMs));
  ASSERT_TRUE(second->command("acl-connect " + addr_d, "^acl-connect ", kLineMs));
  ASSERT_TRUE(second->wait("^acl-up bdaddr=" + addr_d + " ", kLinkMs));
  const int d_requests = static_cast<int>(EventsIn(ReadCapture(*phones_[3]), kConnRequest).size());

  ASSERT_TRUE(a->command("disc-params 1101", "^disc-params uuids=1$", kLineMs));
  ASSERT_TRUE(a->command("disc-start", "^disc-start status=1$", kLineMs));
  // Two pages and two queries, each with its own bound.
  std::string done;
  ASSERT_TRUE(a->wait("^disc-done ", 2 * (kLinkMs + kQueryMs), &done)) << phones_[0]->program_log();
  EXPECT_EQ(done, "disc-done status=0x0000 records=2") << phones_[0]->program_log();
  // One link per peer: no second Connection Complete for a linked address.
  EXPECT_EQ(phones_[0]->program_log().find("conn_comp in bad state"), std::string::npos) << phones_[0]->program_log();
  auto recs = LinesFrom(a, 0, "^disc-record ");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_NE((recs[0] + recs[1]).find(addr_b), std::string::npos);
  EXPECT_NE((recs[0] + recs[1]).find(addr_c), std::string::npos);
  // A never paged D.
  EXPECT_EQ(static_cast<int>(EventsIn(ReadCapture(*phones_[3]), kConnRequest).size()), d_requests);
  for (auto& p : phones_) ExpectCaptureClean(p->capture_path());
}

}  // namespace
}  // namespace zml::rig
