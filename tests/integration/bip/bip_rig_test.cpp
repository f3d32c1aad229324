// Imaging between two phones on one air, each running the stack driver: B
// runs the imaging responder (image push and pull), A's initiator pushes a
// JPEG with its image descriptor, which B stores byte for byte under a new
// image handle; A then gets B's capabilities, its images listing, the
// image's properties, its thumbnail and the image itself; an abort cuts a
// push, and B keeps nothing of it. tshark reads the OBEX in the captures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;       // bound on one answer
constexpr int kConnectMs = 30000;    // bound on the RFCOMM set-up and the OBEX exchange
constexpr int kTransferMs = 240000;  // bound on a transfer on a loaded machine
constexpr int kScnNum = 7;
constexpr const char* kScn = "7";

// A JPEG-looking object: start and end markers around random bytes.
std::string FakeJpeg(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  s[0] = '\xFF';
  s[1] = '\xD8';
  s[n - 2] = '\xFF';
  s[n - 1] = '\xD9';
  return s;
}

// What tshark finds in a capture with the OBEX server channel's two DLCIs
// decoded as OBEX: the operations (opcodes without the final bit), the
// response codes and the header ids; the test fails on anything malformed.
struct ObexSeen {
  std::set<std::string> ops, rsps, hdrs;
  size_t packets = 0;
};

void AddWords(const std::string& field, std::set<std::string>* into) {
  std::stringstream ss(field);
  std::string w;
  while (std::getline(ss, w, ',')) into->insert(w);
}

ObexSeen ObexInCapture(const std::string& capture, int scn) {
  const std::vector<std::string> decode = {"-d", "btrfcomm.dlci==" + std::to_string(2 * scn) + ",obex", "-d",
                                           "btrfcomm.dlci==" + std::to_string(2 * scn + 1) + ",obex"};
  std::vector<std::string> argv = {"tshark", "-r", capture};
  argv.insert(argv.end(), decode.begin(), decode.end());
  std::string all;
  EXPECT_EQ(run_command(argv, &all), 0) << all;
  EXPECT_EQ(all.find("Malformed"), std::string::npos) << all;
  EXPECT_EQ(all.find("malformed"), std::string::npos) << all;
  for (const char* f : {"-Y", "obex", "-T", "fields", "-e", "obex.opcode", "-e", "obex.resp_code", "-e", "obex.header.id"})
    argv.push_back(f);
  std::string out;
  EXPECT_EQ(run_command(argv, &out), 0) << out;
  ObexSeen seen;
  std::stringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Running as", 0) == 0) continue;
    std::vector<std::string> cols;
    std::stringstream cs(line);
    std::string c;
    while (std::getline(cs, c, '\t')) cols.push_back(c);
    cols.resize(3);
    AddWords(cols[0], &seen.ops);
    AddWords(cols[1], &seen.rsps);
    AddWords(cols[2], &seen.hdrs);
    ++seen.packets;
  }
  return seen;
}

class BipRigTest : public PhoneRigTest<> {
 protected:
  void SetUp() override {
    PhoneRigTest<>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    a_ = StartPhone("a", &addr_a_);
    b_ = StartPhone("b", &addr_b_);
    ASSERT_TRUE(a_ && b_);
    Link(a_, b_, addr_a_, addr_b_);
    ASSERT_TRUE(b_->command(std::string("bip-responder ") + kScn, "^bip-responder status=0$", kLineMs))
        << PhoneOf(b_).program_log();
  }

  void Connect(int service) {
    ASSERT_TRUE(a_->command("bip-initiator " + addr_b_ + " " + kScn + " " + std::to_string(service),
                            "^bip-initiator status=0$", kLineMs));
    ASSERT_TRUE(a_->wait("^bip-ini-connect status=0 peer=" + addr_b_ + "$", kConnectMs))
        << PhoneOf(a_).program_log() << PhoneOf(b_).program_log();
    ASSERT_TRUE(b_->wait("^bip-rsp-connect peer=" + addr_a_ + " service=" + std::to_string(service) + "$", kConnectMs));
  }

  void Disconnect() {
    ASSERT_TRUE(a_->command("bip-initiator-stop", "^bip-ini-close$", kConnectMs));
    ASSERT_TRUE(b_->wait("^bip-rsp-close$", kConnectMs));
  }

  StackDriver* a_ = nullptr;
  StackDriver* b_ = nullptr;
  std::string addr_a_, addr_b_;
};

TEST_F(BipRigTest, PushStoresTheImageAndPullReadsItBack) {
  const std::string image = FakeJpeg(300000, 11);
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/photo.jpg", image));

  // Push with the image descriptor; B answers with a new image handle.
  Connect(1);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(a_->command("bip-get-caps", "^bip-get-caps$", kLineMs));
  ASSERT_TRUE(a_->wait("^bip-ini-caps status=0 preferred=\"JPEG\" formats=1 format=\"JPEG\"$", kConnectMs))
      << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->wait("^bip-ini-get-done rsp=0x20$", kConnectMs));
  ASSERT_TRUE(a_->command("bip-put-img photo.jpg", "^bip-put-img$", kLineMs));
  ASSERT_TRUE(b_->wait("^bip-rsp-put-image name=\"photo.jpg\" encoding=\"JPEG\" width=1280 height=960 size=300000$",
                       kConnectMs))
      << PhoneOf(b_).program_log();
  std::string line;
  ASSERT_TRUE(b_->wait("^bip-rsp-stored handle=\"1000001\" bytes=300000$", kTransferMs, &line))
      << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->wait("^bip-ini-put-done status=0 rsp=0x20 handle=\"1000001\"$", kConnectMs))
      << PhoneOf(a_).program_log();
  EXPECT_EQ(PhoneOf(b_).read_file("/mnt/sdcard/bip-1000001.jpg"), image);
  // Listing is not a function of the push service: refused before it is sent.
  ASSERT_TRUE(a_->command("bip-get-list", "^error verb=bip-get-list status=4$", kLineMs));
  Disconnect();

  // Pull: the listing, the properties, the thumbnail and the image.
  Connect(2);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(a_->command("bip-get-list", "^bip-get-list$", kLineMs));
  ASSERT_TRUE(a_->wait("^bip-ini-list status=0 nb=1 entries=1 handles=1000001$", kConnectMs))
      << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->wait("^bip-ini-get-done rsp=0x20$", kConnectMs));
  ASSERT_TRUE(a_->command("bip-get-props 1000001", "^bip-get-props$", kLineMs));
  ASSERT_TRUE(a_->wait("^bip-ini-props status=0 handle=\"1000001\" encoding=\"JPEG\" size=300000$", kConnectMs))
      << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->wait("^bip-ini-get-done rsp=0x20$", kConnectMs));
  ASSERT_TRUE(a_->command("bip-get-thm 1000001 thumb.jpg", "^bip-get-thm$", kLineMs));
  ASSERT_TRUE(a_->wait("^bip-ini-get-done rsp=0x20$", kTransferMs)) << PhoneOf(a_).program_log();
  EXPECT_EQ(PhoneOf(a_).read_file("/mnt/sdcard/thumb.jpg"), image);
  ASSERT_TRUE(a_->command("bip-get-img 1000001 back.jpg", "^bip-get-img$", kLineMs));
  ASSERT_TRUE(a_->wait("^bip-ini-get-done rsp=0x20$", kTransferMs)) << PhoneOf(a_).program_log();
  EXPECT_EQ(PhoneOf(a_).read_file("/mnt/sdcard/back.jpg"), image);
  // An unknown handle is answered not found.
  ASSERT_TRUE(a_->command("bip-get-props 1234567", "^bip-get-props$", kLineMs));
  ASSERT_TRUE(a_->wait("^bip-ini-props status=5$", kConnectMs)) << PhoneOf(a_).program_log();
  // A stored image whose file is gone: B's engine cannot open it, answers
  // Not Found at once and the operation ends (A does not wait for a time-out).
  ASSERT_EQ(unlink(PhoneOf(b_).fs("/mnt/sdcard/bip-1000001.jpg").c_str()), 0);
  ASSERT_TRUE(a_->command("bip-get-img 1000001 gone.jpg", "^bip-get-img$", kLineMs));
  ASSERT_TRUE(b_->wait("^bip-rsp-error what=\"Can not open the file\" status=1$", kConnectMs))
      << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->wait("^bip-ini-rsp event=13 status=5$", kConnectMs)) << PhoneOf(a_).program_log();
  // The connection serves the next request.
  ASSERT_TRUE(a_->command("bip-get-list", "^bip-get-list$", kLineMs));
  ASSERT_TRUE(a_->wait("^bip-ini-list status=0 nb=1 entries=1 handles=1000001$", kConnectMs));
  ASSERT_TRUE(a_->wait("^bip-ini-get-done rsp=0x20$", kConnectMs));
  Disconnect();

  for (StackDriver* d : {a_, b_}) {
    Phone& p = PhoneOf(d);
    ExpectCaptureClean(p.capture_path());
    const ObexSeen seen = ObexInCapture(p.capture_path(), kScnNum);
    // CONNECT, PUT, GET and DISCONNECT; CONTINUE, Success and Not Found;
    // Target, Who, Type, Name, Img-Handle, Img-Description, Application
    // Parameters, Length, Body and End-of-Body.
    for (const char* op : {"0x00", "0x02", "0x03", "0x01"}) EXPECT_EQ(seen.ops.count(op), 1u) << op;
    for (const char* rsp : {"0x10", "0x20", "0x44"}) EXPECT_EQ(seen.rsps.count(rsp), 1u) << rsp;
    for (const char* hdr : {"0x46", "0x4a", "0x42", "0x01", "0x30", "0x71", "0x4c", "0xc3", "0x48", "0x49"})
      EXPECT_EQ(seen.hdrs.count(hdr), 1u) << hdr;
  }
}

TEST_F(BipRigTest, AbortCutsAPushAndNothingIsKept) {
  const std::string image = FakeJpeg(2 << 20, 12);
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/big.jpg", image));
  Connect(1);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(a_->command("bip-put-img big.jpg", "^bip-put-img$", kLineMs));
  // B has the first packet: the abort lands during the transfer.
  ASSERT_TRUE(b_->wait("^bip-rsp-put-image name=\"big.jpg\" ", kConnectMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->command("bip-abort", "^bip-abort$", kLineMs));
  ASSERT_TRUE(a_->wait("^bip-ini-abort status=0$", kTransferMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^bip-rsp-abort$", kConnectMs)) << PhoneOf(b_).program_log();
  for (const std::string& l : b_->lines()) EXPECT_EQ(l.rfind("bip-rsp-stored", 0), std::string::npos) << l;
  EXPECT_EQ(PhoneOf(b_).read_file("/mnt/sdcard/bip-1000001.jpg"), "");
  // The connection goes on: a push after the abort is stored whole.
  const std::string small = FakeJpeg(5000, 13);
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/small.jpg", small));
  ASSERT_TRUE(a_->command("bip-put-img small.jpg", "^bip-put-img$", kLineMs));
  ASSERT_TRUE(a_->wait("^bip-ini-put-done status=0 rsp=0x20 handle=\"1000001\"$", kTransferMs))
      << PhoneOf(a_).program_log() << PhoneOf(b_).program_log();
  EXPECT_EQ(PhoneOf(b_).read_file("/mnt/sdcard/bip-1000001.jpg"), small);
  Disconnect();
}

// A responder that fails in mid-object (its card read fails after parts
// went out with Continue) ends the GET with an error code: the initiator
// reports the code at once (never waits for an end that does not come),
// and the connection serves the next request.
TEST_F(BipRigTest, AFailureAfterContinueEndsTheGetWithItsCode) {
  const std::string image = FakeJpeg(100000, 31);
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/photo.jpg", image));
  Connect(1);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(a_->command("bip-put-img photo.jpg", "^bip-put-img$", kLineMs));
  ASSERT_TRUE(a_->wait("^bip-ini-put-done status=0 rsp=0x20 handle=\"1000001\"$", kTransferMs))
      << PhoneOf(a_).program_log();
  Disconnect();
  Connect(2);
  ASSERT_FALSE(HasFatalFailure());
  for (const char* verb : {"bip-get-img", "bip-get-thm"}) {
    // Two packets' worth go out with Continue; the third read fails.
    ASSERT_TRUE(b_->command("bip-read-fail 20000", "^bip-read-fail bytes=20000$", kLineMs));
    ASSERT_TRUE(a_->command(std::string(verb) + " 1000001 cut.jpg", std::string("^") + verb + "$", kLineMs));
    ASSERT_TRUE(a_->wait("^bip-ini-get-done rsp=0x50$", kTransferMs))
        << verb << PhoneOf(a_).program_log() << PhoneOf(b_).program_log();
    const std::string got = PhoneOf(a_).read_file("/mnt/sdcard/cut.jpg");
    EXPECT_GT(got.size(), 0u) << verb;
    EXPECT_LT(got.size(), image.size()) << verb;
  }
  ASSERT_TRUE(a_->command("bip-get-img 1000001 whole.jpg", "^bip-get-img$", kLineMs));
  ASSERT_TRUE(a_->wait("^bip-ini-get-done rsp=0x20$", kTransferMs)) << PhoneOf(a_).program_log();
  EXPECT_TRUE(PhoneOf(a_).read_file("/mnt/sdcard/whole.jpg") == image);
  Disconnect();
}

// The initiator's secondary server serves only the responder its initiator
// is connected to: a third phone that connects with the referenced-objects
// target is refused (Service Unavailable), before and during the
// initiator's connection, while the responder's secondary client is served.
TEST_F(BipRigTest, SecondaryServerServesOnlyTheInitiatorsPeer) {
  // The air forwards ACL data with the sender's connection handle, so a
  // link must get the same handle on both ends: C links to D first, so that
  // its link to A is its second, as it is A's.
  std::string addr_c, addr_d;
  StackDriver* c = StartPhone("c", &addr_c);
  StackDriver* d = StartPhone("d", &addr_d);
  ASSERT_TRUE(c && d);
  Link(c, d, addr_c, addr_d);
  ASSERT_FALSE(HasFatalFailure());
  Link(c, a_, addr_c, addr_a_);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(a_->command("bip-ref-server 8", "^bip-ref-server status=0$", kLineMs)) << PhoneOf(a_).program_log();
  const std::string kRefObjectsTarget = "8E61F95D1A7911D48EA400805F9B9834";
  const auto stranger_refused = [&](const char* when) {
    std::string line;
    ASSERT_TRUE(c->command("obx-connect " + addr_a_ + " 8 " + kRefObjectsTarget, "^obx-connect handle=", kLineMs,
                           &line))
        << when;
    const std::string h = event_field(line, "handle");
    ASSERT_TRUE(c->wait("^obx-cl-connect handle=" + h + " rsp=0x53 ", kConnectMs)) << when << PhoneOf(c).program_log();
    ASSERT_TRUE(c->wait("^obx-cl-close handle=" + h + "$", kConnectMs)) << when;
  };
  stranger_refused("while the initiator is not connected");
  ASSERT_FALSE(HasFatalFailure());
  Connect(1);
  ASSERT_FALSE(HasFatalFailure());
  stranger_refused("while the initiator is connected to another peer");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(b_->command("bip-ref-client", "^bip-refc status=0$", kLineMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(b_->wait("^bip-refc-connect status=0 peer=" + addr_a_ + "$", kConnectMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->wait("^bip-ref-connect peer=" + addr_b_ + "$", kConnectMs));
  for (const std::string& l : a_->lines()) EXPECT_EQ(l.find("bip-ref-connect peer=" + addr_c), std::string::npos) << l;
  Disconnect();
}

// Started without a channel, the initiator searches B's imaging record: a
// service B's features offer is connected on the channel found, one they
// do not offer is not found and frees the role for the next start.
TEST_F(BipRigTest, InitiatorFindsTheResponderBySearch) {
  ASSERT_TRUE(a_->command("bip-initiator " + addr_b_ + " 0 3", "^bip-initiator status=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bip-ini-sdp status=1$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->command("bip-initiator " + addr_b_ + " 0 1", "^bip-initiator status=0$", kLineMs));
  ASSERT_TRUE(a_->wait(std::string("^bip-ini-sdp status=0 scn=") + kScn + " features=17 functions=483$", kConnectMs))
      << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->wait("^bip-ini-connect status=0 peer=" + addr_b_ + "$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^bip-rsp-connect peer=" + addr_a_ + " service=1$", kConnectMs));
  ASSERT_TRUE(a_->command("bip-get-caps", "^bip-get-caps$", kLineMs));
  ASSERT_TRUE(a_->wait("^bip-ini-get-done rsp=0x20", kConnectMs)) << PhoneOf(a_).program_log();
  Disconnect();
}

// A partial get: A runs its referenced-objects server beside the
// initiator; B's secondary client finds it by its service id in A's record,
// connects back and fetches 300 bytes of an image from offset 100.
TEST_F(BipRigTest, PartialGetFetchesPartOfAnImageBackFromTheInitiator) {
  const std::string image = FakeJpeg(1000, 21);
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/ref.jpg", image));
  ASSERT_TRUE(a_->command("bip-ref-server 7", "^bip-ref-server status=0$", kLineMs)) << PhoneOf(a_).program_log();
  Connect(1);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(b_->command("bip-ref-client", "^bip-refc status=0$", kLineMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(b_->wait("^bip-refc-sdp status=0 scn=7$", kConnectMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(b_->wait("^bip-refc-connect status=0 peer=" + addr_a_ + "$", kConnectMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->wait("^bip-ref-connect peer=" + addr_b_ + "$", kConnectMs));
  ASSERT_TRUE(b_->command("bip-get-partial ref.jpg part.jpg 100 300", "^bip-get-partial$", kLineMs));
  ASSERT_TRUE(a_->wait("^bip-ref-get-partial name=\"ref.jpg\" offset=100 length=300$", kConnectMs));
  ASSERT_TRUE(b_->wait("^bip-refc-partial status=0 length=300 total=1000 end=0$", kConnectMs))
      << PhoneOf(b_).program_log();
  ASSERT_TRUE(b_->wait("^bip-refc-get-done rsp=0x20$", kConnectMs)) << PhoneOf(b_).program_log();
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/part.jpg") == image.substr(100, 300));
  Disconnect();
}

}  // namespace
}  // namespace zml::rig
