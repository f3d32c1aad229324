// The printing sender between two phones on one air, each running the stack
// driver: B runs an OBEX server on the direct-printing target, A's sender
// connects its job channel to it, pushes a 200 kB document in many PUT
// packets (B's stored file equals A's byte for byte), sends a CreateJob
// SOAP request that B's plain server refuses, and aborts a push half way.
// Then B runs the engine's printer role, found by a service search:
// CreateJob, the job's document, GetEvent on the status channel,
// GetJobAttributes and CancelJob. tshark reads the OBEX in both captures
// with nothing malformed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;       // bound on one answer
constexpr int kConnectMs = 30000;    // bound on the RFCOMM set-up and the OBEX exchange
constexpr int kTransferMs = 240000;  // bound on 200 kB one way on a loaded machine
constexpr int kScnNum = 5;
constexpr const char* kScn = "5";
constexpr const char* kStsScn = "6";
// The DirectPrinting service class (0x1118) on the Bluetooth base UUID.
constexpr const char* kJobTarget = "0000111800001000800000805f9b34fb";

std::string Document(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 73 == 72 ? '\n' : 'a' + gen() % 26);
  return s;
}

// The OBEX of a capture, decoded on the server channel's two DLCIs: the
// whole text (checked for malformed packets) and the header ids and types.
std::string ObexFields(const std::string& capture, const char* field) {
  const std::vector<std::string> base = {"tshark", "-r", capture, "-d",
                                         "btrfcomm.dlci==" + std::to_string(2 * kScnNum) + ",obex", "-d",
                                         "btrfcomm.dlci==" + std::to_string(2 * kScnNum + 1) + ",obex"};
  std::string all;
  EXPECT_EQ(run_command(base, &all), 0) << all;
  EXPECT_EQ(all.find("Malformed"), std::string::npos) << all;
  EXPECT_EQ(all.find("malformed"), std::string::npos) << all;
  std::vector<std::string> argv = base;
  for (const char* f : {"-Y", "obex", "-T", "fields", "-e"}) argv.push_back(f);
  argv.push_back(field);
  std::string out;
  EXPECT_EQ(run_command(argv, &out), 0) << out;
  return out;
}

class BppRigTest : public PhoneRigTest<> {
 protected:
  void SetUp() override {
    PhoneRigTest<>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    a_ = StartPhone("a", &addr_a_);
    b_ = StartPhone("b", &addr_b_);
    ASSERT_TRUE(a_ && b_);
    Link(a_, b_, addr_a_, addr_b_);
    ASSERT_TRUE(b_->command(std::string("obx-server ") + kScn + " " + kJobTarget + " 0", "^obx-server handle=",
                            kLineMs));
    ASSERT_TRUE(a_->command("bpp-sender " + addr_b_ + " " + kScn, "^bpp-sender ", kLineMs));
    ASSERT_TRUE(a_->wait("^bpp-snd-start chnl=1 status=0$", kConnectMs)) << PhoneOf(a_).program_log();
    ASSERT_TRUE(a_->wait("^bpp-snd-connect chnl=1 peer=" + addr_b_ + "$", kConnectMs))
        << PhoneOf(a_).program_log() << PhoneOf(b_).program_log();
  }

  StackDriver* a_ = nullptr;
  StackDriver* b_ = nullptr;
  std::string addr_a_, addr_b_;
};

TEST_F(BppRigTest, DocumentPushArrivesWholeAndSoapRequestCrosses) {
  const std::string doc = Document(200000, 7);
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/report.txt", doc));
  ASSERT_TRUE(a_->command("bpp-send-doc report.txt text/plain", "^bpp-send-doc ", kLineMs));
  ASSERT_TRUE(a_->wait("^bpp-snd-doc-done status=0$", kTransferMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^obx-sr-put handle=.* rsp=0x20", kLineMs)) << PhoneOf(b_).program_log();
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/report.txt") == doc);

  // A plain OBEX server knows no SOAP: it refuses the GET, and the sender
  // reports the refusal instead of a result.
  ASSERT_TRUE(a_->command("bpp-create-job 2", "^bpp-create-job$", kLineMs));
  ASSERT_TRUE(a_->wait("^bpp-snd-req-fail chnl=1 status=0x40$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^obx-sr-get handle=.* rsp=0x40", kLineMs));

  ASSERT_TRUE(a_->command("bpp-stop", "^bpp-stop$", kLineMs));
  ASSERT_TRUE(a_->wait("^bpp-snd-close chnl=1$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^obx-sr-close handle=", kConnectMs));

  for (StackDriver* d : {a_, b_}) {
    Phone& p = PhoneOf(d);
    ExpectCaptureClean(p.capture_path());
    // The Type headers of the document and of the SOAP request, and the
    // direct-printing target.
    const std::string types = ObexFields(p.capture_path(), "obex.type");
    EXPECT_NE(types.find("text/plain"), std::string::npos) << types;
    EXPECT_NE(types.find("x-obex/bt-SOAP"), std::string::npos) << types;
    std::string targets = ObexFields(p.capture_path(), "obex.header.value.byte_sequence");
    std::erase(targets, ':');
    EXPECT_NE(targets.find("0000111800001000800000805f9b34fb"), std::string::npos) << targets;
  }
}

TEST_F(BppRigTest, AbortDuringAPushEndsItAndTheChannelGoesOn) {
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/big.txt", Document(200000, 9)));
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/small.txt", "after the abort\n"));
  ASSERT_TRUE(a_->command("bpp-send-doc big.txt text/plain", "^bpp-send-doc ", kLineMs));
  // A few packets in, the document transfer is aborted.
  ASSERT_TRUE(b_->wait("^obx-sr-put handle=.* rsp=0x10", kConnectMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->command("bpp-abort 0", "^bpp-abort job=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bpp-snd-abort chnl=1$", kTransferMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^obx-sr-abort handle=", kLineMs)) << PhoneOf(b_).program_log();
  EXPECT_EQ(PhoneOf(b_).read_file("/mnt/sdcard/big.txt"), "");
  // The job channel carries the next document.
  ASSERT_TRUE(a_->command("bpp-send-doc small.txt text/plain", "^bpp-send-doc ", kLineMs));
  ASSERT_TRUE(a_->wait("^bpp-snd-doc-done status=0$", kConnectMs)) << PhoneOf(a_).program_log();
  EXPECT_EQ(PhoneOf(b_).read_file("/mnt/sdcard/small.txt"), "after the abort\n");
}

// B is a printer of the engine's own printer role.
class BppPrinterRigTest : public PhoneRigTest<> {
 protected:
  void SetUp() override {
    PhoneRigTest<>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    a_ = StartPhone("a", &addr_a_);
    b_ = StartPhone("b", &addr_b_);
    ASSERT_TRUE(a_ && b_);
    Link(a_, b_, addr_a_, addr_b_);
    ASSERT_TRUE(b_->command(std::string("bpp-printer ") + kScn + " " + kStsScn, "^bpp-printer ", kLineMs));
    ASSERT_TRUE(b_->wait("^bpp-pr-start started=1$", kLineMs)) << PhoneOf(b_).program_log();
    // The job channel is found by a service search of B's DirectPrinting record.
    ASSERT_TRUE(a_->command("bpp-sender " + addr_b_ + " 0", "^bpp-sender ", kLineMs));
    ASSERT_TRUE(a_->wait("^bpp-snd-start chnl=1 status=0$", kConnectMs)) << PhoneOf(a_).program_log();
    ASSERT_TRUE(a_->wait("^bpp-snd-connect chnl=1 peer=" + addr_b_ + "$", kConnectMs))
        << PhoneOf(a_).program_log() << PhoneOf(b_).program_log();
    ASSERT_TRUE(b_->wait("^bpp-pr-connect handle=1 peer=" + addr_a_ + "$", kConnectMs));
  }

  StackDriver* a_ = nullptr;
  StackDriver* b_ = nullptr;
  std::string addr_a_, addr_b_;
};

TEST_F(BppPrinterRigTest, JobWithDocumentAndStatusRequests) {
  // CreateJob: B parses the request and answers job id 1.
  ASSERT_TRUE(a_->command("bpp-create-job 2", "^bpp-create-job$", kLineMs));
  ASSERT_TRUE(b_->wait("^bpp-pr-soap handle=1 op=8 job=0 attrs=2 ids=0 complete=1$", kConnectMs))
      << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->wait("^bpp-snd-soap op=8 job=1 jstate=0 pstate=0 status=0$", kConnectMs))
      << PhoneOf(a_).program_log();

  // The document of job 1, in many PUT packets, stored byte for byte.
  const std::string doc = Document(200000, 11);
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/job1.txt", doc));
  ASSERT_TRUE(a_->command("bpp-send-doc job1.txt text/plain 1", "^bpp-send-doc ", kLineMs));
  ASSERT_TRUE(b_->wait("^bpp-pr-put handle=1 job=1 type=\"text/plain\" name=\"job1.txt\"$", kConnectMs))
      << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->wait("^bpp-snd-doc-done status=0$", kTransferMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^bpp-pr-doc-done handle=1$", kLineMs));
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/job1.txt") == doc);

  // The status channel, found by its own search: GetEvent until the job
  // is completed (state 4).
  ASSERT_TRUE(a_->command("bpp-status", "^bpp-status$", kLineMs));
  ASSERT_TRUE(a_->wait("^bpp-snd-connect chnl=2 peer=" + addr_b_ + "$", kConnectMs))
      << PhoneOf(a_).program_log() << PhoneOf(b_).program_log();
  bool completed = false;
  for (int i = 0; i < 5 && !completed; ++i) {
    std::string line;
    ASSERT_TRUE(a_->command("bpp-get-event 1", "^bpp-get-event job=1$", kLineMs));
    ASSERT_TRUE(a_->wait("^bpp-snd-soap op=11 job=1 ", kConnectMs, &line)) << PhoneOf(a_).program_log();
    completed = event_field(line, "jstate") == "4";
  }
  EXPECT_TRUE(completed);
  ASSERT_TRUE(b_->wait("^bpp-pr-soap handle=1 op=11 job=1 ", kLineMs));

  // GetJobAttributes and CancelJob of job 1.
  ASSERT_TRUE(a_->command("bpp-job-attrs 1", "^bpp-job-attrs job=1$", kLineMs));
  ASSERT_TRUE(b_->wait("^bpp-pr-soap handle=1 op=9 job=1 attrs=0 ids=6 complete=1$", kConnectMs));
  ASSERT_TRUE(a_->wait("^bpp-snd-soap op=9 job=1 jstate=4 pstate=0 status=0$", kConnectMs))
      << PhoneOf(a_).program_log();
  // An image document of a second job, then CancelJob while a third
  // document is being pushed: the push is aborted first, then the request
  // is sent.
  const std::string photo = Document(30000, 12);
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/photo.jpg", photo));
  ASSERT_TRUE(a_->command("bpp-send-doc photo.jpg image/jpeg 1", "^bpp-send-doc ", kLineMs));
  ASSERT_TRUE(b_->wait("^bpp-pr-put handle=1 job=1 type=\"image/jpeg\" name=\"photo.jpg\"$", kConnectMs));
  ASSERT_TRUE(a_->wait("^bpp-snd-doc-done status=0$", kTransferMs)) << PhoneOf(a_).program_log();
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/photo.jpg") == photo);

  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/long.txt", Document(200000, 13)));
  ASSERT_TRUE(a_->command("bpp-send-doc long.txt text/plain 1", "^bpp-send-doc ", kLineMs));
  ASSERT_TRUE(b_->wait("^bpp-pr-put handle=1 job=1 type=\"text/plain\" name=\"long.txt\"$", kConnectMs));
  ASSERT_TRUE(a_->command("bpp-abort 1", "^bpp-abort job=1$", kLineMs));
  ASSERT_TRUE(a_->wait("^bpp-snd-abort chnl=1$", kTransferMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^bpp-pr-abort handle=1$", kConnectMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(b_->wait("^bpp-pr-soap handle=1 op=10 job=1 ", kConnectMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->wait("^bpp-snd-soap op=10 job=1 jstate=0 pstate=0 status=0$", kConnectMs));

  ASSERT_TRUE(a_->command("bpp-stop", "^bpp-stop$", kLineMs));
  ASSERT_TRUE(a_->wait("^bpp-snd-close chnl=1$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^bpp-pr-close handle=1$", kConnectMs));

  for (StackDriver* d : {a_, b_}) {
    Phone& p = PhoneOf(d);
    ExpectCaptureClean(p.capture_path());
    const std::string types = ObexFields(p.capture_path(), "obex.type");
    EXPECT_NE(types.find("x-obex/bt-SOAP"), std::string::npos) << types;
    EXPECT_NE(types.find("text/plain"), std::string::npos) << types;
  }
}

// GetEvent opens a stream on the status channel: B's later events reach A
// as they come, each delivered on its own, and the sender still stops
// cleanly with the stream open.
TEST_F(BppPrinterRigTest, GetEventStreamsLaterEvents) {
  ASSERT_TRUE(a_->command("bpp-status", "^bpp-status$", kLineMs));
  ASSERT_TRUE(a_->wait("^bpp-snd-connect chnl=2 peer=" + addr_b_ + "$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->command("bpp-get-event 7", "^bpp-get-event job=7$", kLineMs));
  ASSERT_TRUE(b_->wait("^bpp-pr-soap handle=1 op=11 job=7 ", kConnectMs)) << PhoneOf(b_).program_log();
  // No document of the job yet: printing, the printer processing.
  ASSERT_TRUE(a_->wait("^bpp-snd-soap op=11 job=7 jstate=1 pstate=2 status=0$", kConnectMs))
      << PhoneOf(a_).program_log();
  for (const char* state : {"2", "3"}) {
    ASSERT_TRUE(b_->command(std::string("bpp-pr-event 1 7 ") + state, "^bpp-pr-event ", kLineMs));
    ASSERT_TRUE(a_->wait(std::string("^bpp-snd-soap op=11 job=7 jstate=4 pstate=") + state + " status=0$",
                         kConnectMs))
        << PhoneOf(a_).program_log() << PhoneOf(b_).program_log();
  }
  ASSERT_TRUE(a_->command("bpp-stop", "^bpp-stop$", kLineMs));
  ASSERT_TRUE(a_->wait("^bpp-snd-close chnl=1$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->wait("^bpp-snd-close chnl=2$", kConnectMs)) << PhoneOf(a_).program_log();
  for (StackDriver* d : {a_, b_}) ExpectCaptureClean(PhoneOf(d).capture_path());
}

// A document the printer cannot write (its file is /dev/full) is answered
// Internal Server Error and the sender reports the failure; it is never
// taken as printed.
TEST_F(BppPrinterRigTest, FailedWriteOfADocumentEndsThePush) {
  ASSERT_EQ(symlink("/dev/full", PhoneOf(b_).fs("/mnt/sdcard/full.txt").c_str()), 0);
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/full.txt", Document(50000, 14)));
  ASSERT_TRUE(a_->command("bpp-send-doc full.txt text/plain", "^bpp-send-doc ", kLineMs));
  ASSERT_TRUE(b_->wait("^bpp-pr-put handle=1 job=0 ", kConnectMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->wait("^bpp-snd-doc-done status=1$", kTransferMs)) << PhoneOf(a_).program_log();
  for (const std::string& l : b_->lines()) EXPECT_EQ(l.rfind("bpp-pr-doc-done", 0), std::string::npos) << l;
  // The job channel carries the next document.
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/ok.txt", "printed after all\n"));
  ASSERT_TRUE(a_->command("bpp-send-doc ok.txt text/plain", "^bpp-send-doc ", kLineMs));
  ASSERT_TRUE(a_->wait("^bpp-snd-doc-done status=0$", kConnectMs)) << PhoneOf(a_).program_log();
  EXPECT_EQ(PhoneOf(b_).read_file("/mnt/sdcard/ok.txt"), "printed after all\n");
}

// A document that refers to objects: A's sender brings up its
// referenced-object server; B's printer opens the object channel back to A,
// found by a service search of A's record, fetches an object from offset
// 100 (the rest of it, with its size asked), asks for one A does not have,
// fails to store one, and closes the channel, which completes A's document.
TEST_F(BppPrinterRigTest, ReferencedObjectsAreFetchedBackFromTheSender) {
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/page.xhtml", "<html><img src=\"logo.jpg\"/></html>\n"));
  const std::string logo = Document(1000, 21);
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/logo.jpg", logo));
  ASSERT_TRUE(a_->command("bpp-send-doc page.xhtml application/vnd.pwg-xhtml-print+xml 0 refs", "^bpp-send-doc ",
                          kLineMs));
  ASSERT_TRUE(a_->wait("^bpp-snd-start chnl=3 status=0$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^bpp-pr-doc-done handle=1$", kConnectMs)) << PhoneOf(b_).program_log();

  ASSERT_TRUE(b_->command("bpp-pr-ref-open 1", "^bpp-pr-ref-open handle=1$", kLineMs));
  ASSERT_TRUE(b_->wait("^bpp-pr-obj-connect handle=1 peer=" + addr_a_ + "$", kConnectMs))
      << PhoneOf(b_).program_log() << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->wait("^bpp-snd-connect chnl=3 peer=" + addr_b_ + "$", kLineMs));

  ASSERT_TRUE(b_->command("bpp-pr-ref-get 1 logo.jpg got.jpg 100 0 size", "^bpp-pr-ref-get ", kLineMs));
  ASSERT_TRUE(a_->wait("^bpp-snd-get-ref name=\"logo.jpg\" offset=100 count=0$", kConnectMs))
      << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^bpp-pr-obj-done handle=1 code=0x20$", kConnectMs)) << PhoneOf(b_).program_log();
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/got.jpg") == logo.substr(100));

  ASSERT_TRUE(b_->command("bpp-pr-ref-get 1 missing.jpg none.jpg 0 10", "^bpp-pr-ref-get ", kLineMs));
  ASSERT_TRUE(b_->wait("^bpp-pr-obj-done handle=1 code=0x44$", kConnectMs)) << PhoneOf(b_).program_log();
  // A local file that cannot be written fails the get.
  ASSERT_EQ(symlink("/dev/full", PhoneOf(b_).fs("/mnt/sdcard/full.jpg").c_str()), 0);
  ASSERT_TRUE(b_->command("bpp-pr-ref-get 1 logo.jpg full.jpg 0 0", "^bpp-pr-ref-get ", kLineMs));
  ASSERT_TRUE(b_->wait("^bpp-pr-obj-done handle=1 code=0x50$", kConnectMs)) << PhoneOf(b_).program_log();

  // The printer has what it needs: closing the object channel completes
  // the document on A.
  for (const std::string& l : a_->lines()) EXPECT_EQ(l.rfind("bpp-snd-doc-done", 0), std::string::npos) << l;
  ASSERT_TRUE(b_->command("bpp-pr-ref-close 1", "^bpp-pr-ref-close handle=1$", kLineMs));
  ASSERT_TRUE(a_->wait("^bpp-snd-doc-done status=0$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^bpp-pr-obj-close handle=1$", kConnectMs));

  for (StackDriver* d : {a_, b_}) ExpectCaptureClean(PhoneOf(d).capture_path());
}

// A printer that requires OBEX authentication: the sender's first answer
// carries the wrong password and is challenged again; the right one
// connects the job channel.
class BppAuthRigTest : public PhoneRigTest<> {};

TEST_F(BppAuthRigTest, SenderConnectsOnlyWithThePrintersPassword) {
  std::string addr_a, addr_b;
  StackDriver* a = StartPhone("a", &addr_a);
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_TRUE(a && b);
  Link(a, b, addr_a, addr_b);
  ASSERT_TRUE(b->command(std::string("bpp-printer ") + kScn + " " + kStsScn + " secret", "^bpp-printer ", kLineMs));
  ASSERT_TRUE(b->wait("^bpp-pr-start started=1$", kLineMs));
  ASSERT_TRUE(a->command("bpp-sender " + addr_b + " " + kScn, "^bpp-sender ", kLineMs));
  ASSERT_TRUE(a->wait("^bpp-snd-auth chnl=1$", kConnectMs)) << PhoneOf(a).program_log();
  ASSERT_TRUE(a->command("bpp-auth wrong", "^bpp-auth$", kLineMs));
  ASSERT_TRUE(b->wait("^bpp-pr-auth handle=1$", kConnectMs)) << PhoneOf(b).program_log();
  // Challenged again: the first answer did not connect.
  ASSERT_TRUE(a->wait("^bpp-snd-auth chnl=1$", kConnectMs)) << PhoneOf(a).program_log();
  for (const std::string& l : b->lines()) EXPECT_EQ(l.rfind("bpp-pr-connect", 0), std::string::npos) << l;
  ASSERT_TRUE(a->command("bpp-auth secret", "^bpp-auth$", kLineMs));
  ASSERT_TRUE(b->wait("^bpp-pr-connect handle=1 peer=" + addr_a + "$", kConnectMs)) << PhoneOf(b).program_log();
  ASSERT_TRUE(a->wait("^bpp-snd-connect chnl=1 peer=" + addr_b + "$", kConnectMs)) << PhoneOf(a).program_log();
}

}  // namespace
}  // namespace zml::rig
