// OBEX between two phones on one air, each running the stack driver: B runs
// a server with a target on an RFCOMM channel that challenges its clients,
// A connects and answers the challenge, PUTs a 1 MB object in many packets
// and GETs it back; a wrong password is refused, an ABORT cuts a PUT, SETPATH
// walks the server's folders, either side ends the connection, and both
// sides authenticate each other. tshark reads the OBEX in the captures.
#include <gtest/gtest.h>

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
constexpr int kTransferMs = 240000;  // bound on 1 MB one way on a loaded machine
constexpr int kScnNum = 5;
constexpr const char* kScn = "5";
constexpr const char* kTarget = "f9ec7bc4953c11d2984e525400dc9e09";  // a 16-byte service id
constexpr const char* kPassword = "s3cret-pin";

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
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

class ObexRigTest : public PhoneRigTest<> {
 protected:
  void SetUp() override {
    PhoneRigTest<>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    a_ = StartPhone("a", &addr_a_);
    b_ = StartPhone("b", &addr_b_);
    ASSERT_TRUE(a_ && b_);
    Link(a_, b_, addr_a_, addr_b_);
  }

  // B's server; its handle.
  std::string StartServer(const std::string& target, int auth, const std::string& password) {
    std::string line;
    EXPECT_TRUE(b_->command("obx-server " + std::string(kScn) + " " + target + " " + std::to_string(auth) + " " +
                                password,
                            "^obx-server handle=", kLineMs, &line));
    return event_field(line, "handle");
  }

  // A's client connected to B's server (the CONNECT answered 0x20); its
  // handle, and B's session handle in *shandle.
  std::string Connect(const std::string& target, const std::string& password, int auth_server,
                      std::string* shandle) {
    std::string line;
    EXPECT_TRUE(a_->command("obx-connect " + addr_b_ + " " + kScn + " " + target + " " + password + " " +
                                std::to_string(auth_server),
                            "^obx-connect handle=", kLineMs, &line));
    const std::string h = event_field(line, "handle");
    EXPECT_TRUE(a_->wait("^obx-cl-connect handle=" + h + " rsp=0x20 ", kConnectMs, &line))
        << PhoneOf(a_).program_log() << PhoneOf(b_).program_log();
    EXPECT_TRUE(b_->wait("^obx-sr-connect handle=", kConnectMs, &line)) << PhoneOf(b_).program_log();
    *shandle = event_field(line, "handle");
    EXPECT_EQ(event_field(line, "peer"), addr_a_);
    return h;
  }

  void Disconnect(const std::string& h) {
    ASSERT_TRUE(a_->command("obx-disconnect " + h, "^obx-disconnect ", kLineMs));
    ASSERT_TRUE(a_->wait("^obx-cl-disconnect handle=" + h + " rsp=0x20$", kConnectMs));
    ASSERT_TRUE(a_->wait("^obx-cl-close handle=" + h + "$", kConnectMs));
    ASSERT_TRUE(b_->wait("^obx-sr-close handle=", kConnectMs));
  }

  StackDriver* a_ = nullptr;
  StackDriver* b_ = nullptr;
  std::string addr_a_, addr_b_;
};

TEST_F(ObexRigTest, AuthenticatedPutAndGetOfOneMegabyteRoundTrip) {
  const std::string object = RandomBytes(1 << 20, 7);
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/big.bin", object));
  StartServer(kTarget, 1, kPassword);
  std::string sh, line;
  const std::string h = Connect(kTarget, kPassword, 0, &sh);
  // B challenged and checked A's answer once.
  bool challenged = false;
  for (const std::string& l : a_->lines()) challenged |= l.rfind("obx-cl-password handle=" + h, 0) == 0;
  EXPECT_TRUE(challenged);

  ASSERT_TRUE(a_->command("obx-put " + h + " big.bin", "^obx-put handle=" + h + " ", kLineMs));
  ASSERT_TRUE(a_->wait("^obx-cl-put handle=" + h + " rsp=0x20 ", kTransferMs, &line)) << PhoneOf(a_).program_log();
  EXPECT_EQ(event_field(line, "sent"), std::to_string(object.size()));
  EXPECT_GT(std::stoul(event_field(line, "packets")), 100u) << line;
  ASSERT_TRUE(b_->wait("^obx-sr-put handle=" + sh + " final=1 type=0 bytes=1048576 rsp=0x20$", kLineMs));
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/big.bin") == object);

  // Back from B into another file.
  ASSERT_TRUE(a_->command("obx-get " + h + " big.bin back.bin", "^obx-get handle=" + h + " ", kLineMs));
  ASSERT_TRUE(a_->wait("^obx-cl-get handle=" + h + " rsp=0x20 ", kTransferMs, &line)) << PhoneOf(a_).program_log();
  EXPECT_EQ(event_field(line, "got"), "1048576");
  EXPECT_EQ(event_field(line, "saved"), "1");
  EXPECT_TRUE(PhoneOf(a_).read_file("/mnt/sdcard/back.bin") == object);
  Disconnect(h);

  for (StackDriver* d : {a_, b_}) {
    Phone& p = PhoneOf(d);
    ExpectCaptureClean(p.capture_path());
    const ObexSeen seen = ObexInCapture(p.capture_path(), kScnNum);
    // CONNECT (refused with a challenge, then again with the answer), PUT,
    // GET and DISCONNECT; CONTINUE, Success and Unauthorized; the
    // challenge and its answer.
    for (const char* op : {"0x00", "0x02", "0x03", "0x01"}) EXPECT_EQ(seen.ops.count(op), 1u) << op;
    for (const char* rsp : {"0x10", "0x20", "0x41"}) EXPECT_EQ(seen.rsps.count(rsp), 1u) << rsp;
    for (const char* hdr : {"0x4d", "0x4e", "0x46", "0x4a", "0xcb", "0x48", "0x49"}) EXPECT_EQ(seen.hdrs.count(hdr), 1u) << hdr;
    EXPECT_GT(seen.packets, 200u);
  }
}

TEST_F(ObexRigTest, WrongPasswordIsRefusedUnauthorized) {
  StartServer(kTarget, 1, kPassword);
  std::string line;
  ASSERT_TRUE(a_->command("obx-connect " + addr_b_ + " " + kScn + " " + kTarget + " wrong-pin", "^obx-connect handle=",
                          kLineMs, &line));
  const std::string h = event_field(line, "handle");
  // The answer is checked and a fresh challenge comes back, which A gives up on.
  ASSERT_TRUE(b_->wait("^obx-sr-password handle=", kConnectMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->wait("^obx-cl-connect handle=" + h + " rsp=0x41$", kConnectMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->wait("^obx-cl-close handle=" + h + "$", kConnectMs));
  ASSERT_TRUE(b_->wait("^obx-sr-close handle=", kConnectMs));
  for (const std::string& l : b_->lines()) EXPECT_EQ(l.rfind("obx-sr-connect", 0), std::string::npos) << l;
  // No line names a password.
  for (const std::string& l : a_->lines()) EXPECT_EQ(l.find("wrong-pin"), std::string::npos) << l;
  ObexInCapture(PhoneOf(b_).capture_path(), kScnNum);
}

TEST_F(ObexRigTest, AbortCutsAPutAndTheSessionGoesOn) {
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/big.bin", RandomBytes(200000, 3)));
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/small.txt", "after the abort\n"));
  StartServer(kTarget, 0, "-");
  std::string sh, line;
  const std::string h = Connect(kTarget, "-", 0, &sh);
  ASSERT_TRUE(a_->command("obx-put " + h + " big.bin 3", "^obx-put ", kLineMs));
  ASSERT_TRUE(a_->wait("^obx-cl-put handle=" + h + " rsp=0x10 .* held=1$", kTransferMs, &line));
  ASSERT_TRUE(a_->command("obx-abort " + h, "^obx-abort ", kLineMs));
  ASSERT_TRUE(a_->wait("^obx-cl-abort handle=" + h + " rsp=0x20$", kConnectMs));
  ASSERT_TRUE(b_->wait("^obx-sr-abort handle=" + sh + " cut=1$", kLineMs));
  EXPECT_EQ(PhoneOf(b_).read_file("/mnt/sdcard/big.bin"), "");
  EXPECT_EQ(PhoneOf(b_).read_file("/mnt/sdcard/.part-big.bin"), "");
  // The connection carries the next PUT.
  ASSERT_TRUE(a_->command("obx-put " + h + " small.txt", "^obx-put ", kLineMs));
  ASSERT_TRUE(a_->wait("^obx-cl-put handle=" + h + " rsp=0x20 ", kConnectMs));
  EXPECT_EQ(PhoneOf(b_).read_file("/mnt/sdcard/small.txt"), "after the abort\n");
  Disconnect(h);
  EXPECT_EQ(ObexInCapture(PhoneOf(a_).capture_path(), kScnNum).ops.count("0x7f"), 1u);  // ABORT
}

TEST_F(ObexRigTest, SetPathWalksTheServersFolders) {
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/note.txt", "in a folder\n"));
  StartServer(kTarget, 0, "-");
  std::string sh;
  const std::string h = Connect(kTarget, "-", 0, &sh);
  struct Step {
    const char* args;
    const char* rsp;
    const char* folder;
  };
  const Step into[] = {
      {"0 docs", "0x20", "docs"},          // created
      {"2 missing", "0x44", "docs"},       // not there and not to be created
      {"0 inner", "0x20", "docs/inner"},   // one more level
      {"1", "0x20", "docs"},               // back up
  };
  for (const Step& s : into) {
    ASSERT_TRUE(a_->command("obx-setpath " + h + " " + s.args, "^obx-setpath ", kLineMs));
    ASSERT_TRUE(a_->wait("^obx-cl-setpath handle=" + h + " rsp=" + s.rsp + "$", kConnectMs)) << s.args;
    ASSERT_TRUE(b_->wait("^obx-sr-setpath handle=" + sh + " .* folder=\"" + s.folder + "\" rsp=" + s.rsp + "$",
                         kLineMs))
        << s.args;
  }
  ASSERT_TRUE(a_->command("obx-put " + h + " note.txt", "^obx-put ", kLineMs));
  ASSERT_TRUE(a_->wait("^obx-cl-put handle=" + h + " rsp=0x20 ", kConnectMs));
  EXPECT_EQ(PhoneOf(b_).read_file("/mnt/sdcard/docs/note.txt"), "in a folder\n");
  // Back to the top, where the object is not; above the top there is nothing.
  for (const char* rsp : {"0x20", "0x44"}) {
    ASSERT_TRUE(a_->command("obx-setpath " + h + " 1", "^obx-setpath ", kLineMs));
    ASSERT_TRUE(a_->wait("^obx-cl-setpath handle=" + h + " rsp=" + rsp + "$", kConnectMs));
  }
  ASSERT_TRUE(a_->command("obx-get " + h + " note.txt got.txt", "^obx-get ", kLineMs));
  ASSERT_TRUE(a_->wait("^obx-cl-get handle=" + h + " rsp=0x44 got=0 saved=0$", kConnectMs));
  Disconnect(h);
  ObexInCapture(PhoneOf(b_).capture_path(), kScnNum);
}

TEST_F(ObexRigTest, ServerEndsTheConnectionAndListensAgain) {
  StartServer(kTarget, 0, "-");
  std::string sh;
  const std::string h = Connect(kTarget, "-", 0, &sh);
  ASSERT_TRUE(b_->command("obx-sr-disconnect " + sh, "^obx-sr-disconnecting ", kLineMs));
  ASSERT_TRUE(a_->wait("^obx-cl-close handle=" + h + "$", kConnectMs));
  ASSERT_TRUE(b_->wait("^obx-sr-close handle=" + sh + "$", kConnectMs));
  // The last channel's close takes the link down; the server's channel
  // takes the next connection on a new link.
  ASSERT_TRUE(a_->wait("^acl-down bdaddr=" + addr_b_ + " ", kConnectMs));
  ASSERT_TRUE(b_->wait("^acl-down bdaddr=" + addr_a_ + " ", kConnectMs));
  Link(a_, b_, addr_a_, addr_b_);
  std::string sh2;
  const std::string h2 = Connect(kTarget, "-", 0, &sh2);
  EXPECT_EQ(sh2, sh);
  Disconnect(h2);
  ObexInCapture(PhoneOf(b_).capture_path(), kScnNum);
}

TEST_F(ObexRigTest, BothSidesAuthenticateEachOther) {
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/small.txt", "mutual\n"));
  StartServer(kTarget, 1, kPassword);
  std::string sh;
  // A answers B's challenge and challenges B in the same CONNECT; B answers
  // with its digest, which A checks before it reports the connection.
  const std::string h = Connect(kTarget, kPassword, 1, &sh);
  ASSERT_TRUE(a_->command("obx-put " + h + " small.txt", "^obx-put ", kLineMs));
  ASSERT_TRUE(a_->wait("^obx-cl-put handle=" + h + " rsp=0x20 ", kConnectMs));
  EXPECT_EQ(PhoneOf(b_).read_file("/mnt/sdcard/small.txt"), "mutual\n");
  Disconnect(h);
  // Neither the lines nor the logs name the password.
  for (StackDriver* d : {a_, b_}) {
    for (const std::string& l : d->lines()) EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
    EXPECT_EQ(PhoneOf(d).program_log().find(kPassword), std::string::npos);
  }
  ObexInCapture(PhoneOf(b_).capture_path(), kScnNum);
}

}  // namespace
}  // namespace zml::rig
