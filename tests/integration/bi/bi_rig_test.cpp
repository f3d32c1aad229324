// The imaging client module of A against B's imaging responder, two phones
// on one air: users register (the fourth finds no room), one holds the
// connection while another's open is refused, an image pushed through the
// module is stored by B under the handle A is told, capabilities arrive as
// one record, and the close is reported with its reason. A print job brings
// up A's secondary server, which B's secondary client finds by the job's
// service id and from which it fetches part of an image that A's user
// answers with a file.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;       // bound on one answer
constexpr int kConnectMs = 30000;    // bound on the RFCOMM set-up and the OBEX exchange
constexpr int kTransferMs = 240000;  // bound on a transfer on a loaded machine
constexpr const char* kScn = "7";

std::string FakeJpeg(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  s[0] = static_cast<char>(0xFF);
  s[1] = static_cast<char>(0xD8);
  s[n - 2] = static_cast<char>(0xFF);
  s[n - 1] = static_cast<char>(0xD9);
  return s;
}

class BicRigTest : public PhoneRigTest<> {
 protected:
  void SetUp() override {
    PhoneRigTest<>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    a_ = StartPhone("a", &addr_a_);
    b_ = StartPhone("b", &addr_b_);
    ASSERT_TRUE(a_ && b_);
    Link(a_, b_, addr_a_, addr_b_);
  }

  StackDriver* a_ = nullptr;
  StackDriver* b_ = nullptr;
  std::string addr_a_, addr_b_;
};

TEST_F(BicRigTest, UsersShareTheConnectionAndAPushIsStored) {
  ASSERT_TRUE(b_->command(std::string("bip-responder ") + kScn, "^bip-responder status=0$", kLineMs));
  for (const char* h : {"0", "1", "2", "3"}) {
    ASSERT_TRUE(a_->command("bic-register", "^bic-register ", kLineMs));
    ASSERT_TRUE(a_->wait(std::string("^bic-reg handle=") + h + "$", kLineMs)) << PhoneOf(a_).program_log();
  }
  // User 0 opens (the channel found by a search); user 1 is refused meanwhile.
  ASSERT_TRUE(a_->command("bic-push 0 " + addr_b_ + " 0", "^bic-push handle=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-open$", kConnectMs)) << PhoneOf(a_).program_log() << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->command("bic-push 1 " + addr_b_ + " 7", "^bic-push handle=1$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-put-done code=0x08$", kLineMs));
  ASSERT_TRUE(a_->command("bic-caps 1", "^bic-caps handle=1$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-put-done code=0x08$", kLineMs));

  const std::string image = FakeJpeg(120000, 5);
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/photo.jpg", image));
  ASSERT_TRUE(a_->command("bic-put 0 photo.jpg", "^bic-put handle=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-put-done code=0x20 handle=\"1000001\"$", kTransferMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^bip-rsp-put-image name=\"photo.jpg\" encoding=\"JPEG\" width=640 height=480 ", kLineMs));
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/bip-1000001.jpg") == image);

  // A descriptor the engine cannot write (no pixel size) is answered as a
  // refused request, never left without an answer.
  ASSERT_TRUE(a_->command("bic-put 0 photo.jpg 0 0", "^bic-put handle=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-put-done code=0x08$", kConnectMs)) << PhoneOf(a_).program_log();

  ASSERT_TRUE(a_->command("bic-caps 0", "^bic-caps handle=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-caps preferred=\"JPEG\" formats=", kConnectMs)) << PhoneOf(a_).program_log();

  ASSERT_TRUE(a_->command("bic-close 1", "^bic-close handle=1$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-close reason=2$", kLineMs));  // user 1 holds nothing
  ASSERT_TRUE(a_->command("bic-close 0", "^bic-close handle=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-close reason=0$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^bip-rsp-close$", kConnectMs));
  // Released: user 1 may open now.
  ASSERT_TRUE(a_->command("bic-push 1 " + addr_b_ + " 7", "^bic-push handle=1$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-open$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->command("bic-close 1", "^bic-close handle=1$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-close reason=0$", kConnectMs));
  for (StackDriver* d : {a_, b_}) ExpectCaptureClean(PhoneOf(d).capture_path());
}

TEST_F(BicRigTest, PrintJobServesReferencedImagesFromTheSecondaryServer) {
  ASSERT_TRUE(b_->command(std::string("bip-responder ") + kScn + " print", "^bip-responder status=0$", kLineMs));
  ASSERT_TRUE(a_->command("bic-register", "^bic-register ", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-reg handle=0$", kLineMs));
  ASSERT_TRUE(a_->command("bic-print 0 " + addr_b_ + " " + kScn, "^bic-print handle=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bis-start kind=3$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->wait("^bic-open$", kConnectMs)) << PhoneOf(a_).program_log();

  const std::string image = FakeJpeg(5000, 9);
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/pic.jpg", image));
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/job.dpof", "[HDR]\nGEN REV = 01.00\n[JOB]\nIMG SRC = \"pic.jpg\"\n"));
  ASSERT_TRUE(a_->command("bic-dpof 0 job.dpof", "^bic-dpof handle=0$", kLineMs));
  // The job names the printing service id (zeros, then 1).
  ASSERT_TRUE(b_->wait("^bip-rsp-print service_id=00000000000000000000000000000001$", kConnectMs))
      << PhoneOf(b_).program_log();
  ASSERT_TRUE(b_->wait("^bip-rsp-dpof bytes=", kConnectMs));
  ASSERT_TRUE(a_->wait("^bic-put-done code=0x20$", kConnectMs)) << PhoneOf(a_).program_log();

  ASSERT_TRUE(b_->command("bip-ref-client job", "^bip-refc status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^bip-refc-connect status=0 peer=" + addr_a_ + "$", kConnectMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->wait("^bis-connect peer=" + addr_b_ + " service=7$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->command("bip-get-partial pic.jpg got.jpg 1000 2000", "^bip-get-partial$", kLineMs));
  ASSERT_TRUE(a_->wait("^bis-partial name=\"pic.jpg\" offset=1000 length=2000$", kConnectMs));
  ASSERT_TRUE(b_->wait("^bip-refc-get-done rsp=0x20$", kTransferMs)) << PhoneOf(b_).program_log();
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/got.jpg") == image.substr(1000, 2000));

  ASSERT_TRUE(a_->command("bic-close 0", "^bic-close handle=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-close reason=0$", kConnectMs)) << PhoneOf(a_).program_log();
  for (StackDriver* d : {a_, b_}) ExpectCaptureClean(PhoneOf(d).capture_path());
}

// A status asked while the printer's secondary connection serves the job
// is "in progress" (Continue); a printer that answers the job done itself
// gives the user one status event with that code (the GET's end must not
// deliver a second one without its record), and the connection goes on.
TEST_F(BicRigTest, StatusTellsTheJobInProgressAndItsEndOnce) {
  ASSERT_TRUE(b_->command(std::string("bip-responder ") + kScn + " print", "^bip-responder status=0$", kLineMs));
  ASSERT_TRUE(a_->command("bic-register", "^bic-register ", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-reg handle=0$", kLineMs));
  ASSERT_TRUE(a_->command("bic-print 0 " + addr_b_ + " " + kScn, "^bic-print handle=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-open$", kConnectMs)) << PhoneOf(a_).program_log() << PhoneOf(b_).program_log();
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/pic.jpg", FakeJpeg(3000, 21)));
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/job.dpof", "[HDR]\nGEN REV = 01.00\n[JOB]\nIMG SRC = \"pic.jpg\"\n"));
  ASSERT_TRUE(a_->command("bic-dpof 0 job.dpof", "^bic-dpof handle=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^bip-rsp-dpof bytes=", kConnectMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->wait("^bic-put-done code=0x20$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->command("bip-ref-client job", "^bip-refc status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^bip-refc-connect status=0 peer=" + addr_a_ + "$", kConnectMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->wait("^bis-connect peer=" + addr_b_ + " service=7$", kConnectMs)) << PhoneOf(a_).program_log();

  ASSERT_TRUE(a_->command("bic-status 0", "^bic-status handle=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^bip-rsp-get op=status$", kConnectMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->wait("^bic-status code=0x10$", kConnectMs)) << PhoneOf(a_).program_log();

  ASSERT_TRUE(b_->command("bip-status-answer 0x20", "^bip-status-answer code=0x20$", kLineMs));
  ASSERT_TRUE(a_->command("bic-status 0", "^bic-status handle=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-status code=0x20$", kConnectMs)) << PhoneOf(a_).program_log();
  // A later answer marks that everything before it was delivered.
  ASSERT_TRUE(a_->command("bic-caps 0", "^bic-caps handle=0$", kLineMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->wait("^bic-caps preferred=", kConnectMs)) << PhoneOf(a_).program_log();
  std::vector<std::string> statuses;
  for (const std::string& l : a_->lines())
    if (l.rfind("bic-status code=", 0) == 0) statuses.push_back(l);
  EXPECT_EQ(statuses, (std::vector<std::string>{"bic-status code=0x10", "bic-status code=0x20"}));

  ASSERT_TRUE(a_->command("bic-close 0", "^bic-close handle=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-close reason=0$", kConnectMs)) << PhoneOf(a_).program_log();
  for (StackDriver* d : {a_, b_}) ExpectCaptureClean(PhoneOf(d).capture_path());
}

// A status asked while the print job's DPOF file is still moving is
// refused (answered as a refused request) and the job goes on: the printer
// gets the whole file and the job its own answer.
TEST_F(BicRigTest, StatusWhileTheJobFileMovesIsRefusedAndTheJobGoesOn) {
  ASSERT_TRUE(b_->command(std::string("bip-responder ") + kScn + " print", "^bip-responder status=0$", kLineMs));
  ASSERT_TRUE(a_->command("bic-register", "^bic-register ", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-reg handle=0$", kLineMs));
  ASSERT_TRUE(a_->command("bic-print 0 " + addr_b_ + " " + kScn, "^bic-print handle=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-open$", kConnectMs)) << PhoneOf(a_).program_log();
  // A large job file: many packets, so that the status meets it moving.
  std::string dpof = "[HDR]\nGEN REV = 01.00\n[JOB]\n";
  while (dpof.size() < (1u << 20)) dpof += "IMG SRC = \"pic.jpg\"\nPRT QTY = 001\n";
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/job.dpof", dpof));
  ASSERT_TRUE(a_->command("bic-dpof 0 job.dpof", "^bic-dpof handle=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^bip-rsp-print service_id=", kConnectMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->command("bic-status 0", "^bic-status handle=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-put-done code=0x08$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^bip-rsp-dpof bytes=" + std::to_string(dpof.size()) + "$", kTransferMs))
      << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->wait("^bic-put-done code=0x20$", kConnectMs)) << PhoneOf(a_).program_log();
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/print-job.dpof") == dpof);
  ASSERT_TRUE(a_->command("bic-close 0", "^bic-close handle=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-close reason=0$", kConnectMs)) << PhoneOf(a_).program_log();
  for (StackDriver* d : {a_, b_}) ExpectCaptureClean(PhoneOf(d).capture_path());
}

// The imaging server module's responder half on B, started by its user:
// A's initiator (the engine's, as a peer phone's would be) gets B's
// capabilities from the module's configuration, pushes an image that B's
// user stores under a new handle, and after a new connection (no restart)
// gets it back with a GET the user answers with a file (kind 4). An
// unknown handle is answered not found. Stopped, the responder takes no
// connection; started again it does.
TEST_F(BicRigTest, ResponderHalfStoresAPushedImageAndServesItBack) {
  ASSERT_TRUE(b_->command(std::string("bis-responder ") + kScn, "^bis-responder scn=7$", kLineMs));
  ASSERT_TRUE(b_->wait("^bis-rsp-start kind=4 status=0$", kLineMs)) << PhoneOf(b_).program_log();
  const auto connect = [&](int service) {
    ASSERT_TRUE(a_->command("bip-initiator " + addr_b_ + " " + kScn + " " + std::to_string(service),
                            "^bip-initiator status=0$", kLineMs));
    ASSERT_TRUE(a_->wait("^bip-ini-connect status=0 peer=" + addr_b_ + "$", kConnectMs))
        << PhoneOf(a_).program_log() << PhoneOf(b_).program_log();
    ASSERT_TRUE(b_->wait("^bis-rsp-connect peer=" + addr_a_ + " service=" + std::to_string(service) + "$",
                         kConnectMs));
  };
  const auto disconnect = [&] {
    ASSERT_TRUE(a_->command("bip-initiator-stop", "^bip-ini-close$", kConnectMs));
    ASSERT_TRUE(b_->wait("^bis-rsp-close$", kConnectMs)) << PhoneOf(b_).program_log();
  };
  const std::string image = FakeJpeg(150000, 17);
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/photo.jpg", image));

  connect(1);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(a_->command("bip-get-caps", "^bip-get-caps$", kLineMs));
  ASSERT_TRUE(a_->wait("^bip-ini-caps status=0 preferred=\"JPEG\" formats=2 format=\"JPEG\"$", kConnectMs))
      << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->wait("^bip-ini-get-done rsp=0x20$", kConnectMs));
  ASSERT_TRUE(a_->command("bip-put-img photo.jpg", "^bip-put-img$", kLineMs));
  ASSERT_TRUE(b_->wait("^bis-rsp-put-image name=\"photo.jpg\" encoding=\"JPEG\"$", kConnectMs))
      << PhoneOf(b_).program_log();
  ASSERT_TRUE(b_->wait("^bis-rsp-stored handle=\"2000001\" bytes=150000$", kTransferMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->wait("^bip-ini-put-done status=0 rsp=0x20 handle=\"2000001\"$", kConnectMs))
      << PhoneOf(a_).program_log();
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/bis-2000001.jpg") == image);
  disconnect();
  ASSERT_FALSE(HasFatalFailure());

  connect(2);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(a_->command("bip-get-img 2000001 back.jpg", "^bip-get-img$", kLineMs));
  ASSERT_TRUE(b_->wait("^bis-rsp-get-image handle=\"2000001\"$", kConnectMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->wait("^bip-ini-get-done rsp=0x20$", kTransferMs)) << PhoneOf(a_).program_log();
  EXPECT_TRUE(PhoneOf(a_).read_file("/mnt/sdcard/back.jpg") == image);
  ASSERT_TRUE(a_->command("bip-get-thm 7654321 none.jpg", "^bip-get-thm$", kLineMs));
  ASSERT_TRUE(b_->wait("^bis-rsp-get-thumbnail handle=\"7654321\"$", kConnectMs));
  ASSERT_TRUE(a_->wait("^bip-ini-rsp event=14 status=5$", kConnectMs)) << PhoneOf(a_).program_log();

  // Stopped while connected: the connection ends and no new one is taken.
  ASSERT_TRUE(b_->command("bis-responder-stop", "^bis-responder-stop$", kLineMs));
  ASSERT_TRUE(a_->wait("^bip-ini-close$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->command("bip-initiator " + addr_b_ + " " + kScn + " 1", "^bip-initiator status=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bip-ini-close$", kConnectMs)) << PhoneOf(a_).program_log();
  size_t connects = 0;
  for (const std::string& l : b_->lines()) connects += l.rfind("bis-rsp-connect ", 0) == 0;
  EXPECT_EQ(connects, 2u);
  ASSERT_TRUE(b_->command(std::string("bis-responder ") + kScn, "^bis-responder scn=7$", kLineMs));
  ASSERT_TRUE(b_->wait("^bis-rsp-start kind=4 status=0$", kLineMs)) << PhoneOf(b_).program_log();
  connect(1);
  ASSERT_FALSE(HasFatalFailure());
  disconnect();
  for (StackDriver* d : {a_, b_}) ExpectCaptureClean(PhoneOf(d).capture_path());
}

// Requests of a printing initiator that the responder half's user has no
// event for are answered by the module, never left waiting: the job is
// refused (Not Implemented), a status is answered (no secondary connection:
// Precondition Failed), and the connection goes on.
TEST_F(BicRigTest, ResponderHalfAnswersWhatItsUserCannot) {
  ASSERT_TRUE(b_->command(std::string("bis-responder ") + kScn + " print", "^bis-responder scn=7$", kLineMs));
  ASSERT_TRUE(b_->wait("^bis-rsp-start kind=4 status=0$", kLineMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->command("bic-register", "^bic-register ", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-reg handle=0$", kLineMs));
  ASSERT_TRUE(a_->command("bic-print 0 " + addr_b_ + " " + kScn, "^bic-print handle=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-open$", kConnectMs)) << PhoneOf(a_).program_log() << PhoneOf(b_).program_log();
  ASSERT_TRUE(b_->wait("^bis-rsp-connect peer=" + addr_a_ + " service=3$", kConnectMs));
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/job.dpof", "[HDR]\nGEN REV = 01.00\n[JOB]\nIMG SRC = \"p.jpg\"\n"));
  ASSERT_TRUE(a_->command("bic-dpof 0 job.dpof", "^bic-dpof handle=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-put-done code=0x51$", kConnectMs)) << PhoneOf(a_).program_log() << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->command("bic-status 0", "^bic-status handle=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-status code=0x4c$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->command("bic-caps 0", "^bic-caps handle=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-caps preferred=\"JPEG\" formats=2$", kConnectMs)) << PhoneOf(a_).program_log();
  for (const std::string& l : b_->lines()) EXPECT_EQ(l.rfind("bis-rsp-event ", 0), std::string::npos) << l;
  ASSERT_TRUE(a_->command("bic-close 0", "^bic-close handle=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bic-close reason=0$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^bis-rsp-close$", kConnectMs));
  for (StackDriver* d : {a_, b_}) ExpectCaptureClean(PhoneOf(d).capture_path());
}

}  // namespace
}  // namespace zml::rig
