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

// The printer asks for a password before it takes the object: the challenge
// reaches the user, whose answer lets the print go through; a wrong answer
// ends the print with one close event carrying the failure (10, not
// authorized), as the printer challenges again.
TEST_F(PrRigTest, AnObjectPushPrinterAsksForAPasswordAndTakesOnlyTheRightOne) {
  ASSERT_TRUE(b_->command("obx-server 9 - 1 s3cret", "^obx-server handle=", kLineMs));
  ASSERT_TRUE(b_->command("pr-opp-record 9 255", "^pr-opp-record handle=", kLineMs));
  const std::string doc = Bytes(20000, 21, false);
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/letter.txt", doc));
  ASSERT_TRUE(a_->command("pr-print " + addr_b_ + " 128 6 letter.txt", "^pr-print ", kLineMs));
  ASSERT_TRUE(a_->wait("^pr-auth realm_len=[0-9]+ userid=[01]$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->command("pr-auth s3cret", "^pr-authrsp$", kLineMs));
  ASSERT_TRUE(a_->wait("^pr-open service=7$", kConnectMs)) << PhoneOf(a_).program_log();
  ExpectOneClose("0", kTransferMs);
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/letter.txt") == doc);

  const std::string other = Bytes(5000, 22, false);
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/other.txt", other));
  ASSERT_TRUE(a_->command("pr-print " + addr_b_ + " 128 6 other.txt", "^pr-print ", kLineMs));
  ASSERT_TRUE(a_->wait("^pr-auth ", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->command("pr-auth wrong", "^pr-authrsp$", kLineMs));
  // Refused: the printer's second challenge ends the print as not
  // authorized, at once and without asking the user again.
  ExpectOneClose("10", kConnectMs);
  size_t asked = 0;
  for (const std::string& l : a_->lines())
    if (l.rfind("pr-auth ", 0) == 0) ++asked;
  EXPECT_EQ(asked, 2u);
  EXPECT_NE(PhoneOf(b_).read_file("/mnt/sdcard/other.txt"), other);
  for (StackDriver* d : {a_, b_}) ExpectCaptureClean(PhoneOf(d).capture_path());
}

// A document that refers to objects: the printer fetches them over the
// object channel while the job is open, and the printing module's user
// answers each request with the file, or with none for a missing one.
TEST_F(PrRigTest, ABppPrinterFetchesTheObjectsTheDocumentRefersTo) {
  ASSERT_TRUE(b_->command("bpp-printer 5 6", "^bpp-printer ", kLineMs));
  ASSERT_TRUE(b_->wait("^bpp-pr-start started=1$", kLineMs));
  ASSERT_TRUE(b_->command("bpp-pr-hold 1", "^bpp-pr-hold on=1$", kLineMs));
  const std::string page = "<html><body><img src=\"logo.jpg\"/></body></html>";
  const std::string logo = Bytes(12000, 23, true);
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/page.txt", page));
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/logo.jpg", logo));
  ASSERT_TRUE(a_->command("pr-print " + addr_b_ + " 4096 6 page.txt - refs", "^pr-print ", kLineMs));
  ASSERT_TRUE(a_->wait("^pr-open service=12$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^bpp-pr-doc-done handle=1$", kTransferMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(b_->command("bpp-pr-ref-open 1", "^bpp-pr-obj-connect handle=1 ", kConnectMs))
      << PhoneOf(b_).program_log() << PhoneOf(a_).program_log();
  // The whole object, then a part of it, then one the phone does not have.
  ASSERT_TRUE(b_->command("bpp-pr-ref-get 1 logo.jpg got-logo.jpg 0 0", "^bpp-pr-obj-done handle=1 code=0x20$",
                          kTransferMs))
      << PhoneOf(b_).program_log() << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->wait("^pr-get-obj name=\"logo.jpg\" offset=0 count=0$", kLineMs));
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/got-logo.jpg") == logo);
  ASSERT_TRUE(b_->command("bpp-pr-ref-get 1 logo.jpg part.jpg 1000 500", "^bpp-pr-obj-done handle=1 code=0x20$",
                          kTransferMs))
      << PhoneOf(b_).program_log();
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/part.jpg") == logo.substr(1000, 500));
  ASSERT_TRUE(b_->command("bpp-pr-ref-get 1 gone.jpg gone.jpg 0 0", "^bpp-pr-obj-done handle=1 code=0x(?!20)",
                          kTransferMs))
      << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->wait("^pr-get-obj name=\"gone.jpg\" ", kLineMs));
  // The printer is done: the job completes and the print ends once.
  ASSERT_TRUE(b_->command("bpp-pr-ref-close 1", "^bpp-pr-obj-close handle=1$", kConnectMs));
  ASSERT_TRUE(b_->command("bpp-pr-event 1 1 1", "^bpp-pr-event handle=1 pstate=1$", kLineMs));
  ExpectOneClose("0", kTransferMs);
  for (StackDriver* d : {a_, b_}) ExpectCaptureClean(PhoneOf(d).capture_path());
}

// An advanced image print: the print order goes to the printer, which then
// fetches the image it names in parts over its connection back to the
// phone; the printing module's user answers each request with the file.
TEST_F(PrRigTest, AnImagingPrinterFetchesThePartialImagesOfAPrintOrder) {
  ASSERT_TRUE(b_->command("bip-responder 7 print", "^bip-responder status=0$", kLineMs));
  const std::string photo = Bytes(30000, 24, true);
  const std::string order =
      "[HDR]\r\nGEN REV = 01.10\r\n[JOB]\r\nPRT PID = 001\r\nPRT TYP = STD\r\nPRT QTY = 001\r\n"
      "<IMG SRC = \"photo.jpg\">\r\n";
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/photo.jpg", photo));
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/order.dpof", order));
  ASSERT_TRUE(a_->command("pr-print " + addr_b_ + " 8192 23 order.dpof", "^pr-print ", kLineMs));
  ASSERT_TRUE(a_->wait("^pr-open service=13$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^bip-rsp-dpof bytes=" + std::to_string(order.size()) + "$", kConnectMs))
      << PhoneOf(b_).program_log();
  ASSERT_TRUE(b_->command("bip-ref-client job", "^bip-refc-connect status=0 ", kConnectMs))
      << PhoneOf(b_).program_log() << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->command("bip-get-partial photo.jpg part1.jpg 0 20000", "^bip-refc-get-done rsp=0x20$", kConnectMs))
      << PhoneOf(b_).program_log() << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->wait("^pr-partial name=\"photo.jpg\"$", kLineMs));
  ASSERT_TRUE(b_->command("bip-get-partial photo.jpg part2.jpg 20000 20000", "^bip-refc-get-done rsp=0x20$",
                          kConnectMs))
      << PhoneOf(b_).program_log();
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/part1.jpg") + PhoneOf(b_).read_file("/mnt/sdcard/part2.jpg") ==
              photo);
  // An image the phone does not have is refused.
  ASSERT_TRUE(b_->command("bip-get-partial nothere.jpg none.jpg 0 100", "^bip-refc-partial status=[1-9]",
                          kConnectMs))
      << PhoneOf(b_).program_log();
  // The printer is done with the images and leaves the connection back: the
  // phone closes its own, and the print ends once, as done.
  ASSERT_TRUE(b_->command("bip-ref-client-stop", "^bip-refc-close$", kConnectMs)) << PhoneOf(b_).program_log();
  ExpectOneClose("0", kConnectMs);
  for (StackDriver* d : {a_, b_}) ExpectCaptureClean(PhoneOf(d).capture_path());
}

}  // namespace
}  // namespace zml::rig
