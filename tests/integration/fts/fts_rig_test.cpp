// The file-transfer server across real boundaries. Phone A runs zmld with
// its framework side played by zmlctl (a device-manager agent and the FTPS
// server verbs, granting every access request); phone B runs the stack
// driver with its TCP-to-RFCOMM bridge, through which Debian's obexftp (an
// OBEX client this project did not write) reaches A's FTP server. The
// listing validates against the folder-listing DTD with its names escaped,
// files of 0 B to 5 MB go up and come back byte for byte, and names that
// would leave the root are refused with a file outside it unchanged.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/stackdrv/rig_checks.h"
#include "tools/sandbox/rig.h"
#include "tools/sandbox/stackdrv_client.h"

namespace zml::rig {
namespace {

constexpr int kLimitS = 120;   // bound on waiting for a line (not a timing check)
constexpr int kLineMs = 20000;
constexpr int kXferS = 300;    // bound on one obexftp run
constexpr const char* kLauncher = ZML_SANDBOX_DIR "/zml-phone";
constexpr uint16_t kBridgePort = 6500;
constexpr const char* kFolderBrowsing = "F9EC7BC4953C11D2984E525400DC9E09";

// The folder-listing DTD of the published OBEX File Transfer Profile.
constexpr const char* kDtd = R"(<!ELEMENT folder-listing ( parent-folder? , (folder | file)* )>
<!ATTLIST folder-listing version CDATA #FIXED "1.0">
<!ELEMENT file (#PCDATA)>
<!ATTLIST file name CDATA #REQUIRED size CDATA #IMPLIED modified CDATA #IMPLIED created CDATA #IMPLIED
  accessed CDATA #IMPLIED user-perm NMTOKEN #IMPLIED group-perm NMTOKEN #IMPLIED other-perm NMTOKEN #IMPLIED
  owner CDATA #IMPLIED group CDATA #IMPLIED type CDATA #IMPLIED xml:lang NMTOKEN #IMPLIED>
<!ELEMENT folder (#PCDATA)>
<!ATTLIST folder name CDATA #REQUIRED size CDATA #IMPLIED modified CDATA #IMPLIED created CDATA #IMPLIED
  accessed CDATA #IMPLIED user-perm NMTOKEN #IMPLIED group-perm NMTOKEN #IMPLIED other-perm NMTOKEN #IMPLIED
  owner CDATA #IMPLIED group CDATA #IMPLIED xml:lang NMTOKEN #IMPLIED>
<!ELEMENT parent-folder EMPTY>
)";

bool WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  return static_cast<bool>(out);
}
std::string Sha256(const std::string& path) {
  std::string out;
  run_command({"sha256sum", path}, &out);
  return out.substr(0, 64);
}
std::string Pattern(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class FtsRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    if (run_command({"sh", "-c", "command -v obexftp && command -v xmllint"}, nullptr) != 0)
      GTEST_SKIP() << "obexftp or xmllint missing (Debian packages obexftp, libxml2-utils)";
    std::string error;
    air_ = Air::start(&error);
    ASSERT_TRUE(air_) << error;
    // A's controller pairs by PIN only: its security manager then runs
    // authentication and encryption itself for each channel it accepts.
    PhoneOptions a_options;
    a_options.chip_args = {"--legacy"};
    a_ = Phone::start(*air_, "a", a_options, &error);
    ASSERT_TRUE(a_) << error;
    ASSERT_TRUE(a_->write_file("/data/property/service.tzel.bt.TRC_BTAPP", "5"));
    ASSERT_TRUE(a_->write_file("/data/property/service.tzel.bt.TRC_PROTOCOL", "0"));
    for (const char* layer : {"TRC_RFCOMM", "TRC_BTM", "TRC_OBEX"})
      ASSERT_TRUE(a_->write_file(std::string("/data/property/service.tzel.bt.") + layer, "5"));
    PrepareA(*a_);
    ASSERT_TRUE(a_->run({ZMLD_BINARY, "-hb", "0"}, &error)) << error;
    ASSERT_TRUE(WaitLog(*a_, "local bdaddr ")) << a_->program_log();

    b_phone_ = Phone::start(*air_, "b", {}, &error);
    ASSERT_TRUE(b_phone_) << error;
    b_ = StackDriver::start(*b_phone_, ZML_STACKDRV_BINARY, {"-hb", "0"}, 30000, &error);
    ASSERT_TRUE(b_) << error;
    ASSERT_TRUE(b_->wait_up(30000, &addr_b_)) << b_phone_->program_log();

    // A: switched on, connectable, an agent for pairing and authorization,
    // and the FTP server granting every access.
    dm_out_ = Background(*a_, {"--agent", "auto", "power", "on", ";", "connectable", "on", ";", "agent", "600"},
                         "dm");
    std::string text;
    ASSERT_TRUE(WaitFile(dm_out_, "Connectable", &text) || WaitFile(dm_out_, "connectable", &text)) << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("Controller ([0-9A-F:]{17})"))) << text;
    addr_a_ = m[1].str();
    ASSERT_TRUE(WaitLog(*a_, "btapp_fts_init")) << a_->program_log();
    ftps_out_ = Background(*a_, {"--agent", FtpsAgent(), "ftps", "enable", ";", "ftps", "serve", "600"}, "ftps");
    ftps_in_ = background_.empty() ? nullptr : background_.back();
    ASSERT_TRUE(WaitFile(ftps_out_, "FTP server enabled", &text)) << text << a_->program_log();

    // B: bonded with A by numeric comparison (A's agent confirms), so that
    // A's authentication and encryption hold for every channel.
    ASSERT_TRUE(b_->command("sec-register", "^sec-register ", kLineMs));
    ASSERT_TRUE(b_->command("sec-io-cap 1", "^sec-io-cap ", kLineMs));
    ASSERT_TRUE(b_->command("sec-bond " + addr_a_ + " -", "^sec-bond ", kLineMs));
    std::string req;
    ASSERT_TRUE(b_->wait("^sec-(confirm|pin)-request bdaddr=" + addr_a_, kLineMs, &req)) << BLines()
                                                                                          << ReadAll(dm_out_);
    if (req.rfind("sec-pin-request", 0) == 0)
      ASSERT_TRUE(b_->command("sec-pin " + addr_a_ + " 0000", "^sec-pin ", kLineMs));  // A's agent's PIN
    else
      ASSERT_TRUE(b_->command("sec-confirm " + addr_a_ + " 1", "^sec-confirm ", kLineMs));
    ASSERT_TRUE(b_->wait("^sec-auth-complete bdaddr=" + addr_a_ + " status=0", kLineMs)) << ReadAll(dm_out_);
    // The agent ends with the pairing; a second one answers the server's
    // authorization requests from now on.
    ASSERT_TRUE(WaitFile(dm_out_, "Paired with", &text)) << text;
    const std::string agent_out = Background(*a_, {"--agent", "auto", "agent", "600"}, "agent");
    ASSERT_TRUE(WaitFile(agent_out, "Agent waiting", &text)) << text;

    // A's file-transfer record gives the server channel.
    ASSERT_TRUE(b_->command("sdp-search " + addr_a_ + " 1106", "^sdp-search ", kLineMs));
    std::string line;
    while (b_->wait("^sdp-(attr|done) ", kLineMs, &line) && line.rfind("sdp-done", 0) != 0) {
      std::smatch c;
      if (std::regex_search(line, c, std::regex("\\(uuid:0003,0x([0-9a-f]+)\\)"))) scn_ = std::stoi(c[1], nullptr, 16);
    }
    ASSERT_NE(scn_, 0) << line;
  }
  void TearDown() override {
    b_.reset();
    // The daemon first: the background zmlctl runs end when it closes.
    for (Phone* p : {a_.get(), b_phone_.get()}) {
      if (p == nullptr) continue;
      p->stop_program(10);
      const std::string log = p->program_log();
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
      EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    }
    for (FILE* f : background_) pclose(f);
  }

  virtual void PrepareA(Phone&) {}
  // How the FTP server's framework answers access requests: "auto" grants
  // at once, "ask" reads each answer from the test (ftps_in_).
  virtual std::string FtpsAgent() const { return "auto"; }
  static std::string Tail(const std::string& s) { return s.size() > 12000 ? s.substr(s.size() - 12000) : s; }
  static std::string Decoded(const Phone& p) {
    std::string out;
    run_command({"sh", "-c", "tshark -r '" + p.capture_path() + "' 2>&1 | tail -60"}, &out);
    return out;
  }
  std::string BLines() {
    std::string all;
    for (const std::string& l : b_->lines()) all += l + "\n";
    return all;
  }

  std::vector<std::string> ZmlctlArgv(const Phone& p, const std::vector<std::string>& args) {
    return rig::ZmlctlArgv(p, ZMLCTL_BINARY, 60000, args);
  }
  std::string Background(const Phone& p, const std::vector<std::string>& args, const std::string& name) {
    const std::string out = p.dir() + "/zmlctl-" + name + ".out";
    FILE* f = StartBackground(ZmlctlArgv(p, args), out);
    EXPECT_NE(f, nullptr);
    if (f) background_.push_back(f);
    return out;
  }
  static bool WaitFile(const std::string& path, const std::string& part, std::string* text) {
    return rig::WaitFile(path, part, text, std::chrono::seconds(kLimitS));
  }
  static bool WaitLog(const Phone& p, const std::string& part) {
    return rig::WaitLog(p, part, std::chrono::seconds(kLimitS));
  }
  void Bridge() {
    ASSERT_TRUE(b_->command("rfc-bridge-tcp " + std::to_string(kBridgePort) + " " + addr_a_ + " " +
                                std::to_string(scn_),
                            "^rfc-bridge id=", kLineMs));
  }
  // obexftp in B's namespace through the bridge, in B's folder cwd: 0 when
  // every step it printed is done and none failed (its exit status does not
  // tell), its output in *out.
  // obexftp runs in B's network namespace on the host's files: cwd is a
  // folder of B's tree ("/tmp" by default).
  int ObexFtp(const std::vector<std::string>& args, std::string* out, const std::string& cwd = "/tmp") {
    RunObexFtp(args, out, cwd);
    return out->find("failed") == std::string::npos && out->find("done") != std::string::npos ? 0 : 1;
  }
  int RunObexFtp(const std::vector<std::string>& args, std::string* out, const std::string& cwd = "/tmp") {
    std::string cmd = "cd '" + b_phone_->fs(cwd) + "' && timeout " + std::to_string(kXferS) + " obexftp -n 127.0.0.1:" +
                      std::to_string(kBridgePort);
    for (const std::string& a : args) cmd += " '" + a + "'";
    const int rc = run_command({kLauncher, "exec", b_phone_->dir(), "sh", "-c", cmd}, out);
    // The bridge's channel closes after each run; the next one waits for that.
    b_->wait("^rfc-bridge-closed ", kLineMs);
    return rc;
  }

  std::unique_ptr<Air> air_;
  std::unique_ptr<Phone> a_, b_phone_;
  std::unique_ptr<StackDriver> b_;
  std::string addr_a_, addr_b_, dm_out_, ftps_out_;
  FILE* ftps_in_ = nullptr;  // the FTP server framework's input (its answers when it asks)
  int scn_ = 0;
  std::vector<FILE*> background_;
};

// Names a listing must carry escaped (markup characters) and encoded
// (letters outside ASCII).
const char* const kOddFile = "a&b<c>.txt";
const char* const kUnicodeFile = "\xc3\x9c" "bung-\xce\xb1\xce\xb2.txt";  // "Übung-αβ.txt"
const char* const kOddFolder = "Music & \"More\"";

class FtsObexftpTest : public FtsRigTest {
 protected:
  void PrepareA(Phone& a) override {
    ASSERT_TRUE(a.write_file(std::string("/mnt/sdcard/") + kOddFile, "odd"));
    ASSERT_TRUE(a.write_file(std::string("/mnt/sdcard/") + kUnicodeFile, "unicode"));
    ASSERT_EQ(run_command({"mkdir", "-p", a.fs(std::string("/mnt/sdcard/") + kOddFolder)}, nullptr), 0);
    ASSERT_TRUE(a.write_file("/data/canary.txt", "canary outside the root\n"));
    std::string list = std::string(kOddFile) + "\n" + kUnicodeFile + "\n";
    for (int i = 0; i < 10; ++i) list += "put" + std::to_string(i) + ".bin\n";
    ASSERT_EQ(run_command({"mkdir", "-p", a.fs("/data/misc/bluetoothd")}, nullptr), 0);
    ASSERT_TRUE(a.write_file("/data/misc/bluetoothd/browselist.txt", list));
    // The canary belongs to the daemon's user and is writable by all: only
    // the server's confinement keeps it unchanged.
    ASSERT_EQ(run_command({"chown", "-R", "1002:1002", a.fs("/mnt/sdcard"), a.fs("/data/misc"), a.fs("/data/canary.txt")},
                          nullptr),
              0);
    ASSERT_EQ(run_command({"chmod", "0666", a.fs("/data/canary.txt")}, nullptr), 0);
  }
};

TEST_F(FtsObexftpTest, ListPutGetDeleteAndRefuseTraversalThroughTheBridge) {
  Bridge();
  const std::string canary = a_->fs("/data/canary.txt");
  const std::string canary_hash = Sha256(canary);
  std::string out;

  // The root: a valid folder listing with the odd names escaped.
  ASSERT_EQ(ObexFtp({"-l"}, &out), 0) << out << BLines() << ReadAll(dm_out_) << ReadAll(ftps_out_) << Decoded(*b_phone_);
  const size_t at = out.find("<?xml");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string listing = out.substr(at, out.rfind("</folder-listing>") + 17 - at);
  const std::string xml = b_phone_->fs("/tmp/listing.xml");
  ASSERT_TRUE(WriteAll(xml, listing));
  ASSERT_TRUE(WriteAll(b_phone_->fs("/tmp/obex-folder-listing.dtd"), kDtd));
  std::string lint;
  EXPECT_EQ(run_command({"xmllint", "--noout", "--dtdvalid", b_phone_->fs("/tmp/obex-folder-listing.dtd"), xml},
                        &lint),
            0)
      << lint << listing;
  EXPECT_NE(listing.find("name=\"a&amp;b&lt;c&gt;.txt\""), std::string::npos) << listing;
  EXPECT_NE(listing.find(std::string("name=\"") + kUnicodeFile + "\""), std::string::npos) << listing;
  EXPECT_NE(listing.find("<folder name=\"Music &amp; &quot;More&quot;\"/>"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("parent-folder"), std::string::npos) << "the root has no parent: " << listing;
  std::string names;
  ASSERT_EQ(run_command({"xmllint", "--xpath", "//file/@name", xml}, &names), 0) << names;
  EXPECT_NE(names.find("a&amp;b&lt;c&gt;.txt"), std::string::npos) << names;
  // Times are UTC, marked so.
  EXPECT_TRUE(std::regex_search(listing, std::regex("created=\"[0-9]{8}T[0-9]{6}Z\""))) << listing;

  // Ten files of 0 B to 5 MB go up and come back byte for byte.
  const std::vector<size_t> sizes = {0, 1, 255, 1000, 4096, 8080, 65536, 300001, 1000000, 5u << 20};
  ASSERT_EQ(run_command({"mkdir", "-p", b_phone_->fs("/mnt/sdcard/up"), b_phone_->fs("/mnt/sdcard/down")}, nullptr), 0);
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = "put" + std::to_string(i) + ".bin";
    ASSERT_TRUE(WriteAll(b_phone_->fs("/mnt/sdcard/up/" + name), Pattern(sizes[i], static_cast<uint32_t>(i))));
    ASSERT_EQ(ObexFtp({"-p", name}, &out, "/mnt/sdcard/up"), 0) << name << "\n" << out << Tail(a_->program_log());
    EXPECT_EQ(ReadAll(a_->fs("/mnt/sdcard/" + name)), ReadAll(b_phone_->fs("/mnt/sdcard/up/" + name))) << name;
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = "put" + std::to_string(i) + ".bin";
    ASSERT_EQ(ObexFtp({"-g", name}, &out, "/mnt/sdcard/down"), 0) << name << "\n" << out;
    const std::string got = ReadAll(b_phone_->fs("/mnt/sdcard/down/" + name));
    EXPECT_EQ(got.size(), sizes[i]) << name;
    EXPECT_TRUE(got == ReadAll(b_phone_->fs("/mnt/sdcard/up/" + name))) << name << " differs";
  }
  std::string text;
  EXPECT_TRUE(WaitFile(ftps_out_, "[FTPS] Get complete: /mnt/sdcard/put9.bin", &text)) << text;
  EXPECT_NE(text.find("[FTPS] Progress"), std::string::npos) << text;

  // A folder made and changed into, a file put there, then both deleted.
  ASSERT_EQ(ObexFtp({"-C", "made", "-p", "put1.bin"}, &out, "/mnt/sdcard/up"), 0) << out;
  EXPECT_EQ(ReadAll(a_->fs("/mnt/sdcard/made/put1.bin")), ReadAll(b_phone_->fs("/mnt/sdcard/up/put1.bin")));
  ASSERT_EQ(ObexFtp({"-k", "made"}, &out), 0) << out;
  EXPECT_FALSE(std::ifstream(a_->fs("/mnt/sdcard/made")).good());
  ASSERT_EQ(ObexFtp({"-k", "put0.bin"}, &out), 0) << out;
  EXPECT_FALSE(std::ifstream(a_->fs("/mnt/sdcard/put0.bin")).good());
  ASSERT_EQ(ObexFtp({"-l"}, &out), 0) << out;
  EXPECT_EQ(out.find("put0.bin"), std::string::npos) << out;
  EXPECT_NE(out.find("put1.bin"), std::string::npos) << out;

  // Names that would leave the root: each refused, nothing outside touched.
  ASSERT_TRUE(b_phone_->write_file("/data/canary.txt", "B's own file, pushed as a traversal name\n"));
  const std::vector<std::vector<std::string>> refused = {
      {"-S", "-g", "../../data/canary.txt"},
      {"-S", "-k", "../../data/canary.txt"},
      {"-S", "-g", ".."},
      {"-S", "-k", ".."},
      {"-S", "-g", "a\\b"},
      {"-S", "-c", ".."},
      {"-S", "-C", ".."},
      {"-S", "-c", "/data"},
  };
  for (const auto& args : refused) {
    EXPECT_NE(ObexFtp(args, &out), 0) << args[2] << " was not refused:\n" << out;
    EXPECT_EQ(Sha256(canary), canary_hash) << args[2];
  }
  // obexftp names a pushed file by its last component: it lands in the root,
  // or is refused; either way nothing outside changes.
  if (ObexFtp({"-S", "-p", "../../data/canary.txt"}, &out, "/mnt/sdcard") == 0) {
    EXPECT_EQ(ReadAll(a_->fs("/mnt/sdcard/canary.txt")), ReadAll(b_phone_->fs("/data/canary.txt")));
  }
  EXPECT_EQ(Sha256(canary), canary_hash);
  EXPECT_FALSE(std::ifstream(a_->fs("/mnt/canary.txt")).good());
  EXPECT_FALSE(std::ifstream(a_->fs("/canary.txt")).good());
  // The server is still in its root: a listing shows the same files.
  ASSERT_EQ(ObexFtp({"-l"}, &out), 0) << out;
  EXPECT_NE(out.find("put1.bin"), std::string::npos) << out;

  // tshark decodes every OBEX packet of both captures, the folder-browsing
  // target among them, with nothing malformed.
  for (Phone* p : {a_.get(), b_phone_.get()}) {
    ExpectCaptureClean(p->capture_path());
    std::string dec;
    ASSERT_EQ(run_command({"sh", "-c",
                           "tshark -r '" + p->capture_path() + "' -Y obex -T fields -e obex.opcode "
                           "-e obex.header.value.byte_sequence "
                           "2>/dev/null | sort | uniq -c"},
                          &dec),
              0);
    EXPECT_NE(dec.find("f9ec7bc4953c11d2984e525400dc9e09"), std::string::npos) << dec;
    EXPECT_NE(dec.find("0x02"), std::string::npos) << dec;  // PUT
    EXPECT_NE(dec.find("0x03"), std::string::npos) << dec;  // GET
  }
}

// A folder of 400 files, all of them in the browse list (a list of more
// than 8 kB): the listing offers every one of them, across many packets.
class FtsLongListTest : public FtsRigTest {
 protected:
  static constexpr int kFiles = 400;
  static std::string Name(int i) { return "holiday-photo-from-the-long-trip-" + std::to_string(1000 + i) + ".jpg"; }
  void PrepareA(Phone& a) override {
    std::string list;
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_TRUE(a.write_file("/mnt/sdcard/" + Name(i), "x"));
      list += Name(i) + "\n";
    }
    ASSERT_GT(list.size(), 8192u);
    ASSERT_EQ(run_command({"mkdir", "-p", a.fs("/data/misc/bluetoothd")}, nullptr), 0);
    ASSERT_TRUE(a.write_file("/data/misc/bluetoothd/browselist.txt", list));
    ASSERT_EQ(run_command({"chown", "-R", "1002:1002", a.fs("/mnt/sdcard"), a.fs("/data/misc")}, nullptr), 0);
  }
};

TEST_F(FtsLongListTest, ListingOffersEveryFileOfALongBrowseList) {
  Bridge();
  std::string out;
  ASSERT_EQ(ObexFtp({"-l"}, &out), 0) << out << Tail(a_->program_log());
  int listed = 0;
  for (size_t at = out.find("<file name=\""); at != std::string::npos; at = out.find("<file name=\"", at + 1)) ++listed;
  EXPECT_EQ(listed, kFiles) << Tail(out);
  EXPECT_NE(out.find("name=\"" + Name(kFiles - 1) + "\""), std::string::npos) << Tail(out);
}

// The user answers access requests slowly. The first client asks to put
// x.bin and gives up before the answer; a second client asks to put y.bin;
// only then does the user's "yes" to x.bin arrive. That answer is for a
// question the closed connection voided: y.bin's bytes never go into x.bin,
// and the second client's put waits for its own answer and lands in y.bin.
class FtsSlowAnswerTest : public FtsRigTest {
 protected:
  std::string FtpsAgent() const override { return "ask"; }
  void PrepareA(Phone& a) override {
    ASSERT_EQ(run_command({"chown", "-R", "1002:1002", a.fs("/mnt/sdcard")}, nullptr), 0);
  }
  void Answer(const char* text) {
    ASSERT_NE(ftps_in_, nullptr);
    ASSERT_GE(std::fputs(text, ftps_in_), 0);
    ASSERT_EQ(std::fflush(ftps_in_), 0);
  }
};

TEST_F(FtsSlowAnswerTest, LateAnswerCountsOnlyForTheQuestionItAnswers) {
  Bridge();
  const std::string x = Pattern(30000, 11), y = Pattern(20000, 12);
  ASSERT_EQ(run_command({"mkdir", "-p", b_phone_->fs("/mnt/sdcard/up")}, nullptr), 0);
  ASSERT_TRUE(WriteAll(b_phone_->fs("/mnt/sdcard/up/x.bin"), x));
  ASSERT_TRUE(WriteAll(b_phone_->fs("/mnt/sdcard/up/y.bin"), y));

  // The first client: its put waits for the user, and it is killed there.
  const std::string pid_file = b_phone_->dir() + "/obexftp1.pid";
  std::string out1;
  std::thread first([&] {
    const std::string cmd = "cd '" + b_phone_->fs("/mnt/sdcard/up") + "' && echo $$ > '" + pid_file +
                            "' && exec obexftp -n 127.0.0.1:" + std::to_string(kBridgePort) + " -p x.bin";
    run_command({kLauncher, "exec", b_phone_->dir(), "sh", "-c", cmd}, &out1);
  });
  std::string text;
  const bool asked = WaitFile(ftps_out_, "Allow put of /mnt/sdcard/x.bin", &text);
  const std::string pid = ReadAll(pid_file);
  if (!pid.empty()) run_command({"kill", "-9", pid.substr(0, pid.find('\n'))}, nullptr);
  first.join();
  ASSERT_TRUE(asked) << text << out1 << Tail(a_->program_log());
  ASSERT_TRUE(b_->wait("^rfc-bridge-closed ", kLineMs)) << BLines();
  ASSERT_TRUE(WaitLog(*a_, "FTS Event 0x080c")) << "the server saw the first connection close";

  // The second client asks for y.bin while the first question is unanswered.
  std::string out2;
  int rc2 = -1;
  std::thread second([&] { rc2 = ObexFtp({"-p", "y.bin"}, &out2, "/mnt/sdcard/up"); });
  const bool second_asked = WaitLog(*a_, "ACCESS REQ: [/mnt/sdcard/y.bin]");
  if (second_asked) {
    Answer("yes\n");  // the user's late answer to x.bin
    if (WaitFile(ftps_out_, "Allow put of /mnt/sdcard/y.bin", &text)) Answer("yes\n");
  }
  second.join();
  ASSERT_TRUE(second_asked) << out2 << Tail(a_->program_log());
  EXPECT_EQ(rc2, 0) << out2 << ReadAll(ftps_out_);
  EXPECT_TRUE(ReadAll(a_->fs("/mnt/sdcard/y.bin")) == y) << "y.bin holds the second client's bytes";
  EXPECT_FALSE(std::ifstream(a_->fs("/mnt/sdcard/x.bin")).good()) << "nothing was put as x.bin";
  EXPECT_NE(a_->program_log().find("answer for [/mnt/sdcard/x.bin] while [/mnt/sdcard/y.bin] is asked: ignored"),
            std::string::npos)
      << Tail(a_->program_log());
}

// The project's own client (the file-transfer client module, driven by the
// stack driver in B) against A's server: list, make a folder, put, get back
// byte for byte, remove, and change folders.
TEST_F(FtsObexftpTest, OwnClientListsPutsGetsAndRemoves) {
  std::string line;
  const std::string data = Pattern(200000, 7);
  ASSERT_TRUE(b_phone_->write_file("/mnt/sdcard/up.bin", data));
  ASSERT_EQ(run_command({"chown", "1002:1002", b_phone_->fs("/mnt/sdcard/up.bin")}, nullptr), 0);
  ASSERT_TRUE(b_->command("ftc-enable", "^ftc-enabled", kLineMs));
  ASSERT_TRUE(b_->command("ftc-open " + addr_a_, "^ftc-(open|close) ", 60000, &line)) << BLines();
  ASSERT_EQ(line.rfind("ftc-open service=8", 0), 0u) << line;
  ASSERT_TRUE(b_->command("ftc-ls", "^ftc-list ", kLineMs, &line));
  EXPECT_NE(line.find("status=0"), std::string::npos) << line;
  ASSERT_TRUE(b_->wait("^ftc-listing ", kLineMs, &line));
  EXPECT_NE(line.find("a&amp;b&lt;c&gt;.txt"), std::string::npos) << line;

  ASSERT_TRUE(b_->command("ftc-mkdir sub", "^ftc-mkdir ", kLineMs, &line));
  EXPECT_EQ(line, "ftc-mkdir status=0");
  ASSERT_TRUE(b_->command("ftc-put up.bin", "^ftc-put ", 120000, &line));
  EXPECT_EQ(line, "ftc-put status=0 bytes=200000");
  EXPECT_TRUE(ReadAll(a_->fs("/mnt/sdcard/sub/up.bin")) == data);
  ASSERT_TRUE(b_->command("ftc-get up.bin back.bin", "^ftc-get ", 120000, &line));
  EXPECT_EQ(line, "ftc-get status=0 bytes=200000");
  EXPECT_TRUE(ReadAll(b_phone_->fs("/mnt/sdcard/back.bin")) == data);
  // A missing file: not found, and no partial local file is left.
  ASSERT_TRUE(b_->command("ftc-get missing.bin gone.bin", "^ftc-get ", kLineMs, &line));
  EXPECT_EQ(line, "ftc-get status=3 bytes=0");
  EXPECT_FALSE(std::ifstream(b_phone_->fs("/mnt/sdcard/gone.bin")).good());
  ASSERT_TRUE(b_->command("ftc-rm up.bin", "^ftc-rm ", kLineMs, &line));
  EXPECT_EQ(line, "ftc-rm status=0");
  EXPECT_FALSE(std::ifstream(a_->fs("/mnt/sdcard/sub/up.bin")).good());
  ASSERT_TRUE(b_->command("ftc-cd ..", "^ftc-cd ", kLineMs, &line));
  EXPECT_EQ(line, "ftc-cd status=0");
  ASSERT_TRUE(b_->command("ftc-cd ..", "^ftc-cd ", kLineMs, &line));
  EXPECT_EQ(line, "ftc-cd status=1") << "above the root";
  ASSERT_TRUE(b_->command("ftc-rm sub", "^ftc-rm ", kLineMs, &line));
  EXPECT_EQ(line, "ftc-rm status=0");
  ASSERT_TRUE(b_->command("ftc-close", "^ftc-close ", kLineMs, &line));
  EXPECT_EQ(line, "ftc-close status=0");
  ExpectCaptureClean(b_phone_->capture_path());
}

// With authentication on, a client that answers with the configured
// password connects; a wrong one is refused.
class FtsAuthTest : public FtsRigTest {
 protected:
  void PrepareA(Phone& a) override {
    ASSERT_TRUE(a.write_file("/data/property/service.tzel.bt.fts_auth", "1"));
    ASSERT_TRUE(a.write_file("/data/property/service.tzel.bt.fts_password", "s3cret"));
    ASSERT_EQ(run_command({"chown", "-R", "1002:1002", a.fs("/data/property")}, nullptr), 0);
  }
};

TEST_F(FtsAuthTest, ConfiguredPasswordConnectsWrongOneIsRefused) {
  std::string line;
  ASSERT_TRUE(b_->command("obx-connect " + addr_a_ + " " + std::to_string(scn_) + " " + kFolderBrowsing + " wrong",
                          "^obx-connect handle=", kLineMs, &line));
  ASSERT_TRUE(b_->wait("^obx-cl-connect ", 60000, &line)) << a_->program_log();
  EXPECT_EQ(line.find("rsp=0x20"), std::string::npos) << line;
  b_->wait("^obx-cl-close ", kLineMs);
  std::string text;
  ASSERT_EQ(ReadAll(ftps_out_).find("[FTPS] Connected"), std::string::npos) << ReadAll(ftps_out_);

  ASSERT_TRUE(b_->command("obx-connect " + addr_a_ + " " + std::to_string(scn_) + " " + kFolderBrowsing + " s3cret",
                          "^obx-connect handle=", kLineMs, &line));
  ASSERT_TRUE(b_->wait("^obx-cl-connect ", 60000, &line)) << a_->program_log();
  EXPECT_NE(line.find("rsp=0x20"), std::string::npos) << line << a_->program_log();
  EXPECT_TRUE(WaitFile(ftps_out_, "[FTPS] Connected " + addr_b_, &text)) << text;
  // The password is never written to the log.
  EXPECT_EQ(a_->program_log().find("s3cret"), std::string::npos);
}


// The file-transfer client against an OBEX server this project did not
// write: Debian's `obex_test -i` in C's namespace, reached through C's stack
// driver bridge from an RFCOMM channel with a file-transfer record. B's
// client finds the record, connects, puts a file that the server stores and
// gets it back.
TEST(FtsObexTestServer, ClientPutsAndGetsThroughTheBridge) {
  const std::string why = rig_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  if (run_command({"sh", "-c", "command -v obex_test"}, nullptr) != 0)
    GTEST_SKIP() << "obex_test missing (Debian package openobex-apps)";
  std::string error, addr_b, addr_c, line;
  auto air = Air::start(&error);
  ASSERT_TRUE(air) << error;
  auto pb = Phone::start(*air, "b", {}, &error);
  auto pc = Phone::start(*air, "c", {}, &error);
  ASSERT_TRUE(pb && pc) << error;
  auto b = StackDriver::start(*pb, ZML_STACKDRV_BINARY, {"-hb", "0"}, 30000, &error);
  auto c = StackDriver::start(*pc, ZML_STACKDRV_BINARY, {"-hb", "0"}, 30000, &error);
  ASSERT_TRUE(b && c) << error;
  ASSERT_TRUE(b->wait_up(30000, &addr_b) && c->wait_up(30000, &addr_c));
  const std::string data = Pattern(100000, 3);
  ASSERT_TRUE(pb->write_file("/mnt/sdcard/up.bin", data));
  ASSERT_EQ(run_command({"chown", "1002:1002", pb->fs("/mnt/sdcard/up.bin")}, nullptr), 0);
  ASSERT_EQ(run_command({"mkdir", "-p", pc->fs("/mnt/sdcard/obex")}, nullptr), 0);

  // obex_test's server listens on TCP port 650 of C's namespace.
  const std::string out = pc->dir() + "/obex_test.out";
  const std::string cmd = std::string("'") + kLauncher + "' exec '" + pc->dir() + "' sh -c \"cd '" +
                          pc->fs("/mnt/sdcard/obex") + "' && (echo s; while [ ! -e '" + pc->dir() + "/obex_test.stop' ]; do sleep 0.1; done) | timeout 120 obex_test -i\" >'" +
                          out + "' 2>&1";
  FILE* server = popen(cmd.c_str(), "w");
  ASSERT_NE(server, nullptr);
  bool listening = false;
  for (int i = 0; i < 200 && !listening; ++i) {
    std::string ss;
    run_command({kLauncher, "exec", pc->dir(), "ss", "-ltn"}, &ss);
    listening = ss.find(":650 ") != std::string::npos;
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(listening) << ReadAll(out);
  ASSERT_TRUE(c->command("sec-register", "^sec-register ", kLineMs));
  ASSERT_TRUE(c->command("connectable 1", "^connectable ", kLineMs));
  ASSERT_TRUE(c->command("rfc-bridge-serve 9 650", "^rfc-bridge-serve ", kLineMs, &line)) << line;
  ASSERT_TRUE(b->command("sec-register", "^sec-register ", kLineMs));

  ASSERT_TRUE(b->command("ftc-enable", "^ftc-enabled", kLineMs));
  ASSERT_TRUE(b->send("ftc-open " + addr_c));
  // Pairing: each side confirms (or gives the same PIN).
  const std::vector<std::pair<StackDriver*, std::string>> sides = {{b.get(), addr_c}, {c.get(), addr_b}};
  for (const auto& [d, peer] : sides) {
    ASSERT_TRUE(d->wait("^sec-(pin|confirm)-request bdaddr=" + peer, kLineMs, &line));
    if (line.rfind("sec-pin", 0) == 0)
      ASSERT_TRUE(d->command("sec-pin " + peer + " 0000", "^sec-pin ", kLineMs));
    else
      ASSERT_TRUE(d->command("sec-confirm " + peer + " 1", "^sec-confirm ", kLineMs));
  }
  ASSERT_TRUE(b->wait("^ftc-(open|close) ", 60000, &line)) << ReadAll(out);
  ASSERT_EQ(line.rfind("ftc-open service=8", 0), 0u) << line;
  ASSERT_TRUE(b->command("ftc-put up.bin", "^ftc-put ", 120000, &line));
  EXPECT_EQ(line, "ftc-put status=0 bytes=100000") << ReadAll(out);
  EXPECT_TRUE(ReadAll(pc->fs("/mnt/sdcard/obex/up.bin")) == data);
  ASSERT_TRUE(b->command("ftc-get up.bin back.bin", "^ftc-get ", 120000, &line));
  EXPECT_EQ(line, "ftc-get status=0 bytes=100000") << ReadAll(out);
  EXPECT_TRUE(ReadAll(pb->fs("/mnt/sdcard/back.bin")) == data);
  b->command("ftc-close", "^ftc-close ", kLineMs);
  ExpectCaptureClean(pb->capture_path());
  b.reset();
  c.reset();
  pb->stop_program(10);
  pc->stop_program(10);
  // The server's input ends, and with it the server.
  WriteAll(pc->dir() + "/obex_test.stop", "");
  pclose(server);
}

}  // namespace
}  // namespace zml::rig
