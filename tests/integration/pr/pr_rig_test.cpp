// The printing module of A against a printer played by B, two phones on one
// air: a text document printed by object push to a printer whose record
// takes any format, refused (no suitable service) by one that takes only
// business cards; a JPEG printed over basic imaging when the printer offers
// it, and over object push when it does not; the capabilities of a printer
// with both services. Every print ends with exactly one close event.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;
constexpr int kConnectMs = 30000;
constexpr int kTransferMs = 240000;

std::string Bytes(size_t n, uint32_t seed, bool jpeg) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(jpeg ? gen() : 'a' + gen() % 26);
  if (jpeg) {
    s[0] = static_cast<char>(0xFF);
    s[1] = static_cast<char>(0xD8);
  }
  return s;
}

class PrRigTest : public PhoneRigTest<> {
 protected:
  void SetUp() override {
    PhoneRigTest<>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    a_ = StartPhone("a", &addr_a_);
    b_ = StartPhone("b", &addr_b_);
    ASSERT_TRUE(a_ && b_);
    Link(a_, b_, addr_a_, addr_b_);
    ASSERT_TRUE(a_->command("pr-enable", "^pr-enabled$", kLineMs)) << PhoneOf(a_).program_log();
  }

  // B as an object-push printer taking the formats of the list.
  void OppPrinter(const std::string& formats) {
    ASSERT_TRUE(b_->command("obx-server 9 - 0", "^obx-server handle=", kLineMs));
    ASSERT_TRUE(b_->command("pr-opp-record 9 " + formats, "^pr-opp-record handle=", kLineMs));
  }

  // One close event for the print, with its status, and no second one.
  void ExpectOneClose(const std::string& status, int ms) {
    ASSERT_TRUE(a_->wait("^pr-close status=" + status + "$", ms)) << PhoneOf(a_).program_log();
    ASSERT_TRUE(a_->command("pr-abort", "^pr-abort$", kLineMs));
    for (const std::string& l : a_->lines())
      if (l.rfind("pr-close", 0) == 0) ++closes_;
    EXPECT_EQ(closes_, ++expected_closes_);
    closes_ = 0;
  }

  StackDriver* a_ = nullptr;
  StackDriver* b_ = nullptr;
  std::string addr_a_, addr_b_;
  int closes_ = 0;
  int expected_closes_ = 0;
};

TEST_F(PrRigTest, TextGoesByObjectPushOnlyToAPrinterTakingIt) {
  OppPrinter("1 255");
  const std::string doc = Bytes(30000, 3, false);
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/letter.txt", doc));
  ASSERT_TRUE(a_->command("pr-print " + addr_b_ + " 128 6 letter.txt", "^pr-print ", kLineMs));
  ASSERT_TRUE(a_->wait("^pr-open service=7$", kConnectMs)) << PhoneOf(a_).program_log();
  ExpectOneClose("0", kTransferMs);
  ASSERT_TRUE(b_->wait("^obx-sr-put handle=.* rsp=0x20", kLineMs)) << PhoneOf(b_).program_log();
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/letter.txt") == doc);
  for (StackDriver* d : {a_, b_}) ExpectCaptureClean(PhoneOf(d).capture_path());
}

TEST_F(PrRigTest, APrinterTakingOnlyCardsIsNoSuitableService) {
  OppPrinter("1");
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/report.pdf", Bytes(5000, 4, false)));
  ASSERT_TRUE(a_->command("pr-print " + addr_b_ + " 128 7 report.pdf", "^pr-print ", kLineMs));
  ExpectOneClose("5", kConnectMs);
  for (const std::string& l : a_->lines()) EXPECT_EQ(l.rfind("pr-open", 0), std::string::npos) << l;
}

TEST_F(PrRigTest, ImageGoesByImagingWhenOfferedElseByObjectPush) {
  const std::string image = Bytes(40000, 5, true);
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/photo.jpg", image));
  // Only object push: the imaging search finds nothing and object push takes it.
  OppPrinter("255");
  ASSERT_TRUE(a_->command("pr-print " + addr_b_ + " 8320 24 photo.jpg", "^pr-print ", kLineMs));
  ASSERT_TRUE(a_->wait("^pr-open service=7$", kConnectMs)) << PhoneOf(a_).program_log();
  ExpectOneClose("0", kTransferMs);
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/photo.jpg") == image);
  // With the imaging responder, imaging comes first.
  ASSERT_TRUE(b_->command("bip-responder 7", "^bip-responder status=0$", kLineMs));
  ASSERT_TRUE(a_->command("pr-print " + addr_b_ + " 8320 24 photo.jpg", "^pr-print ", kLineMs));
  ASSERT_TRUE(a_->wait("^pr-open service=13$", kConnectMs)) << PhoneOf(a_).program_log();
  ExpectOneClose("0", kTransferMs);
  ASSERT_TRUE(b_->wait("^bip-rsp-stored handle=\"1000001\" bytes=40000$", kLineMs)) << PhoneOf(b_).program_log();
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/bip-1000001.jpg") == image);
  for (StackDriver* d : {a_, b_}) ExpectCaptureClean(PhoneOf(d).capture_path());
}

// Basic printing: the job channel found by search, the status channel, the
// job created, the document sent and the job followed until the printer
// reports it completed.
TEST_F(PrRigTest, TextGoesByBasicPrintingToABppPrinter) {
  ASSERT_TRUE(b_->command("bpp-printer 5 6", "^bpp-printer ", kLineMs));
  ASSERT_TRUE(b_->wait("^bpp-pr-start started=1$", kLineMs));
  const std::string doc = Bytes(50000, 6, false);
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/memo.txt", doc));
  ASSERT_TRUE(a_->command("pr-print " + addr_b_ + " 4224 6 memo.txt", "^pr-print ", kLineMs));
  ASSERT_TRUE(a_->wait("^pr-open service=12$", kConnectMs)) << PhoneOf(a_).program_log() << PhoneOf(b_).program_log();
  ASSERT_TRUE(b_->wait("^bpp-pr-soap handle=1 op=8 ", kConnectMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(b_->wait("^bpp-pr-put handle=1 job=1 type=\"text/plain\" name=\"memo.txt\"$", kConnectMs));
  ASSERT_TRUE(b_->wait("^bpp-pr-doc-done handle=1$", kTransferMs)) << PhoneOf(b_).program_log();
  ExpectOneClose("0", kTransferMs);
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/memo.txt") == doc);
  for (StackDriver* d : {a_, b_}) ExpectCaptureClean(PhoneOf(d).capture_path());
}

// The printer goes away in the middle of an object push: the print ends with
// one close event telling the failure once the printer has not answered for
// the OBEX time-out, never hanging.
TEST_F(PrRigTest, PrinterThatGoesAwayMidPushEndsThePrintAsFailed) {
  OppPrinter("255");
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/long.txt", Bytes(3000000, 8, false)));
  ASSERT_TRUE(a_->command("pr-print " + addr_b_ + " 128 6 long.txt", "^pr-print ", kLineMs));
  ASSERT_TRUE(a_->wait("^pr-open service=7$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^obx-sr-put handle=.* rsp=0x10", kConnectMs)) << PhoneOf(b_).program_log();
  PhoneOf(b_).stop_program(10);
  // The OBEX layer waits 60 s for an answer.
  ExpectOneClose("1", 120000);
}

TEST_F(PrRigTest, CapabilitiesOfEachServiceOfThePrinter) {
  OppPrinter("1 2");
  ASSERT_TRUE(b_->command("bip-responder 7", "^bip-responder status=0$", kLineMs));
  ASSERT_TRUE(a_->command("pr-caps " + addr_b_ + " 8320", "^pr-getcaps$", kLineMs));
  // Object push (vCard bit 1) and imaging (push and pull features, JPEG preferred).
  ASSERT_TRUE(a_->wait("^pr-caps services=8320 op_formats=2 bi_features=17 bi_preferred=\"JPEG\"$", kTransferMs))
      << PhoneOf(a_).program_log();
}

}  // namespace
}  // namespace zml::rig
