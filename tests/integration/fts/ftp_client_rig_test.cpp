// zmlctl's FTP client verbs across real boundaries: phone B runs zmld with
// its framework side played by zmlctl (ftp connect, ls, mkdir, cd, put, get,
// rm, ftp disconnect) against phone A's FTP server, which is zmld too with
// zmlctl granting every access. Files of 0 B to 5 MB go up and come back byte
// for byte, the listing names what was put, a missing file and a climb above
// the root fail, and with authentication on the configured password connects
// and a wrong one does not. Against an OBEX server this project did not
// write (Debian's `obex_test -i` behind the stack driver's bridge) the
// verbs that server answers, put and get, move a file there and back.
#include <gtest/gtest.h>

#include <chrono>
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

constexpr int kLimitS = 120;  // bound on waiting for a line (not a timing check)
constexpr const char* kLauncher = ZML_SANDBOX_DIR "/zml-phone";

std::string Pattern(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class FtpClientRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    air_ = Air::start(&error);
    ASSERT_TRUE(air_) << error;
    // Both controllers pair by PIN (the agents answer 0000).
    PhoneOptions options;
    options.chip_args = {"--legacy"};
    for (const char* name : {"a", "b"}) {
      auto p = Phone::start(*air_, name, options, &error);
      ASSERT_TRUE(p) << error;
      ASSERT_TRUE(p->write_file("/data/property/service.tzel.bt.TRC_BTAPP", "5"));
      ASSERT_TRUE(p->write_file("/data/property/service.tzel.bt.hci_capture", "1"));
      ASSERT_EQ(run_command({"mkdir", "-p", p->fs("/mnt/sdcard"), p->fs("/data/misc/bluetoothd")}, nullptr), 0);
      phones_.push_back(std::move(p));
    }
    Phone& a = *phones_[0];
    Phone& b = *phones_[1];
    PrepareA(a);
    // What B puts and the files it fetches: its own card folder.
    ASSERT_TRUE(b.write_file("/mnt/sdcard/empty.bin", ""));
    ASSERT_TRUE(b.write_file("/mnt/sdcard/small.txt", "a small file\n"));
    ASSERT_TRUE(b.write_file("/mnt/sdcard/mid.bin", Pattern(200 * 1000, 2)));
    ASSERT_TRUE(b.write_file("/mnt/sdcard/big.bin", Pattern(5 * 1000 * 1000, 3)));
    // The listing's browse list of A names the files B puts.
    ASSERT_TRUE(a.write_file("/data/misc/bluetoothd/browselist.txt",
                             "empty.bin\nsmall.txt\nmid.bin\nbig.bin\nrenamed.bin\n"));
    for (Phone* p : {&a, &b}) {
      ASSERT_EQ(run_command({"chown", "-R", "1002:1002", p->fs("/mnt/sdcard"), p->fs("/data/misc"),
                             p->fs("/data/property")},
                            nullptr),
                0);
      ASSERT_TRUE(p->run({ZMLD_BINARY, "-hb", "0"}, &error)) << error;
    }
    for (Phone* p : {&a, &b}) ASSERT_TRUE(WaitLog(*p, "local bdaddr ")) << p->program_log();

    std::string text;
    // A's agent stays: it answers B's pairing and then the server's
    // authorization requests.
    a_dm_ = Background(a, {"--agent", "auto", "power", "on", ";", "connectable", "on", ";", "agent", "stay", "600"},
                       "dm");
    const std::string& a_dm = a_dm_;
    ASSERT_TRUE(WaitFile(a_dm, "onnectable", &text)) << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("Controller ([0-9A-F:]{17})"))) << text;
    addr_a_ = m[1].str();
    ASSERT_TRUE(WaitLog(a, "btapp_fts_init")) << a.program_log();
    ftps_out_ = Background(a, {"--agent", "auto", "ftps", "enable", ";", "ftps", "serve", "600"}, "ftps");
    ASSERT_TRUE(WaitFile(ftps_out_, "FTP server enabled", &text)) << text << a.program_log();

    // B pairs with A.
    b_dm_ = Background(b, {"--agent", "auto", "power", "on", ";", "pair", addr_a_, ";", "agent", "600"}, "dm");
    ASSERT_TRUE(WaitFile(a_dm, "Paired with", &text)) << text << ReadAll(b_dm_);
    ASSERT_TRUE(WaitLog(b, "btapp_fts_init")) << b.program_log();
  }
  void TearDown() override {
    for (auto& p : phones_) {
      p->stop_program(10);
      const std::string log = p->program_log();
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
      EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    }
    for (FILE* f : background_) pclose(f);
  }
  virtual void PrepareA(Phone&) {}

  std::vector<std::string> Argv(const Phone& p, const std::vector<std::string>& args) {
    return rig::ZmlctlArgv(p, ZMLCTL_BINARY, 60000, args);
  }
  // zmlctl on B, its verbs separated by ";"; its exit status.
  int Ftp(const std::vector<std::string>& args, std::string* out) {
    return run_command(Argv(*phones_[1], args), out);
  }
  std::string Background(const Phone& p, const std::vector<std::string>& args, const std::string& name) {
    const std::string out = p.dir() + "/zmlctl-" + name + ".out";
    FILE* f = StartBackground(Argv(p, args), out);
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

  std::unique_ptr<Air> air_;
  std::vector<std::unique_ptr<Phone>> phones_;
  std::string addr_a_, ftps_out_, b_dm_, a_dm_;
  std::vector<FILE*> background_;
};

TEST_F(FtpClientRigTest, ListsMakesFoldersPutsGetsAndRemovesByteForByte) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  std::string out;
  // One connection: a folder made (the server changes into it), four files
  // put into it, one under another name, the listing, each file back.
  const int rc = Ftp({"ftp", "connect", addr_a_, ";", "mkdir", "up", ";", "put", "empty.bin", ";", "put",
                      "small.txt", ";", "put", "/mnt/sdcard/mid.bin", ";", "put", "big.bin", ";", "put", "small.txt",
                      "renamed.bin", ";", "ls", ";", "get", "empty.bin", "back-empty.bin", ";", "get", "small.txt",
                      "back-small.txt", ";", "get", "mid.bin", "/mnt/sdcard/back-mid.bin", ";", "get", "big.bin",
                      "back-big.bin", ";", "get", "renamed.bin", ";", "ftp", "disconnect"},
                     &out);
  ASSERT_EQ(rc, 0) << out << b.program_log();
  EXPECT_NE(out.find("FTP connected to " + addr_a_), std::string::npos) << out;
  EXPECT_NE(out.find("mkdir: ok"), std::string::npos) << out;
  for (const char* n : {"empty.bin", "small.txt", "mid.bin", "big.bin", "renamed.bin"})
    EXPECT_TRUE(std::regex_search(out, std::regex(std::string("\\s+[0-9]+  ") + n + "\n"))) << n << "\n" << out;
  EXPECT_NE(out.find("5 entries"), std::string::npos) << out;
  // The 5 MB transfers last longer than a second: progress lines.
  EXPECT_TRUE(std::regex_search(out, std::regex("Progress [0-9]+/5000000 bytes \\([0-9]+%\\)"))) << out;
  EXPECT_NE(out.find("[FTP] Disconnected"), std::string::npos) << out;
  // A's staying agent answered the pairing and then the server's
  // authorization, and printed that answer.
  std::string a_dm;
  EXPECT_TRUE(WaitFile(a_dm_, "Authorization of service 8 (OBEX File Transfer) for ", &a_dm)) << a_dm;
  EXPECT_NE(a_dm.find("granted (--agent auto)"), std::string::npos) << a_dm;
  EXPECT_LT(a_dm.find("Paired with"), a_dm.find("Authorization of service")) << a_dm;

  for (const char* n : {"empty.bin", "small.txt", "mid.bin", "big.bin"}) {
    const std::string sent = b.read_file(std::string("/mnt/sdcard/") + n);
    EXPECT_EQ(a.read_file(std::string("/mnt/sdcard/up/") + n), sent) << n;
    EXPECT_EQ(b.read_file(std::string("/mnt/sdcard/back-") + n), sent) << n;
  }
  EXPECT_EQ(a.read_file("/mnt/sdcard/up/renamed.bin"), "a small file\n");
  EXPECT_EQ(b.read_file("/mnt/sdcard/renamed.bin"), "a small file\n");
  // The link a renamed put sends from is gone.
  EXPECT_EQ(ReadAll(b.fs("/mnt/sdcard/.ftc-send/renamed.bin")), "");
  EXPECT_EQ(access(b.fs("/mnt/sdcard/.ftc-send/renamed.bin").c_str(), F_OK), -1);

  // Errors: a missing file, a climb above the root, a local path outside
  // the card folder; then down into the folder, remove, up again.
  EXPECT_EQ(Ftp({"ftp", "connect", addr_a_, ";", "get", "missing.bin"}, &out), 1) << out;
  EXPECT_NE(out.find("get missing.bin: not found"), std::string::npos) << out;
  EXPECT_EQ(access(b.fs("/mnt/sdcard/missing.bin").c_str(), F_OK), -1);
  EXPECT_EQ(Ftp({"ftp", "connect", addr_a_, ";", "cd", ".."}, &out), 1) << out;
  EXPECT_NE(out.find("cd: failed"), std::string::npos) << out;
  EXPECT_EQ(Ftp({"ftp", "connect", addr_a_, ";", "put", "/data/misc/bluetoothd/browselist.txt"}, &out), 1) << out;
  EXPECT_NE(out.find("put /data/misc/bluetoothd/browselist.txt: no permission"), std::string::npos) << out;
  // A put whose path in the server would pass its longest path (294 bytes)
  // is refused whole (0x50, "failed"), never cut into a shorter name.
  const std::string deep(250, 'd'), leaf(40, 'L');
  ASSERT_EQ(run_command({"mkdir", a.fs("/mnt/sdcard/" + deep)}, nullptr), 0);
  ASSERT_EQ(run_command({"chown", "1002:1002", a.fs("/mnt/sdcard/" + deep)}, nullptr), 0);
  EXPECT_EQ(Ftp({"ftp", "connect", addr_a_, ";", "cd", deep, ";", "put", "small.txt", leaf}, &out), 1) << out;
  EXPECT_NE(out.find("cd: ok"), std::string::npos) << out;
  EXPECT_NE(out.find("put small.txt: failed"), std::string::npos) << out;
  std::string left;
  run_command({"ls", "-A", a.fs("/mnt/sdcard/" + deep)}, &left);
  EXPECT_EQ(left, "") << "nothing written in the folder";
  // The request reached the server, which refused it before asking for access.
  EXPECT_NE(a.program_log().find("FTS File Put: Name [" + leaf + "]"), std::string::npos);
  EXPECT_EQ(ReadAll(ftps_out_).find(leaf), std::string::npos) << ReadAll(ftps_out_);
  // At the edge: the folder "/mnt/sdcard/" + deep (262 bytes) and a name of
  // 30 make 292, with the separator and the terminator the 294 bytes a path
  // may have: taken; a name one byte longer is refused.
  struct Edge {
    size_t name_len;
    bool taken;
  };
  for (const Edge e : {Edge{30, true}, Edge{31, false}}) {
    SCOPED_TRACE(e.name_len);
    const std::string name(e.name_len, 'E');
    const int put = Ftp({"ftp", "connect", addr_a_, ";", "cd", deep, ";", "put", "small.txt", name}, &out);
    EXPECT_EQ(put, e.taken ? 0 : 1) << out;
    EXPECT_NE(out.find(std::string("put small.txt: ") + (e.taken ? "ok" : "failed")), std::string::npos) << out;
    EXPECT_EQ(a.read_file("/mnt/sdcard/" + deep + "/" + name), e.taken ? "a small file\n" : "");
    EXPECT_EQ(access(a.fs("/mnt/sdcard/" + deep + "/" + name).c_str(), F_OK), e.taken ? 0 : -1);
  }
  ASSERT_EQ(Ftp({"ftp", "connect", addr_a_, ";", "cd", "up", ";", "rm", "big.bin", ";", "rm", "renamed.bin", ";",
                 "ls", ";", "cd", "..", ";", "ls", ";", "ftp", "disconnect"},
                &out),
            0)
      << out;
  EXPECT_NE(out.find("3 entries"), std::string::npos) << out;
  EXPECT_EQ(access(a.fs("/mnt/sdcard/up/big.bin").c_str(), F_OK), -1);
  EXPECT_NE(out.find("-  up/"), std::string::npos) << out;
}

class FtpClientAuthRigTest : public FtpClientRigTest {
 protected:
  void PrepareA(Phone& a) override {
    ASSERT_TRUE(a.write_file("/data/property/service.tzel.bt.fts_auth", "1"));
    ASSERT_TRUE(a.write_file("/data/property/service.tzel.bt.fts_password", "s3cret"));
  }
};

TEST_F(FtpClientAuthRigTest, ConfiguredPasswordConnectsWrongOneIsRefused) {
  std::string out;
  EXPECT_EQ(Ftp({"ftp", "connect", addr_a_, "--password", "wrong"}, &out), 1) << out;
  EXPECT_NE(out.find("FTP connect to " + addr_a_ + " failed"), std::string::npos) << out;
  ASSERT_EQ(Ftp({"ftp", "connect", addr_a_, "--password", "s3cret", ";", "ls", ";", "ftp", "disconnect"}, &out), 0)
      << out << phones_[1]->program_log();
  EXPECT_NE(out.find("FTP connected to " + addr_a_), std::string::npos) << out;
  // Neither daemon writes the password to its log.
  for (auto& p : phones_) EXPECT_EQ(p->program_log().find("s3cret"), std::string::npos);
}

// Phone B's zmld with zmlctl against `obex_test -i` in phone C's namespace,
// reached through C's stack-driver bridge from an RFCOMM channel with a
// file-transfer record: a file put there is stored byte for byte, fetched
// back the same, and the capture decodes clean.
TEST(FtpClientObexTestServer, PutsAndGetsThroughTheBridge) {
  const std::string why = rig_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  if (run_command({"sh", "-c", "command -v obex_test"}, nullptr) != 0)
    GTEST_SKIP() << "obex_test missing (Debian package openobex-apps)";
  constexpr int kLineMs = 20000;
  std::string error, addr_c, line, text;
  auto air = Air::start(&error);
  ASSERT_TRUE(air) << error;
  PhoneOptions legacy;
  legacy.chip_args = {"--legacy"};
  auto pb = Phone::start(*air, "b", legacy, &error);
  auto pc = Phone::start(*air, "c", legacy, &error);
  ASSERT_TRUE(pb && pc) << error;
  const std::string data = Pattern(300000, 5);
  ASSERT_TRUE(pb->write_file("/mnt/sdcard/up.bin", data));
  ASSERT_TRUE(pb->write_file("/data/property/service.tzel.bt.hci_capture", "1"));
  ASSERT_EQ(run_command({"chown", "-R", "1002:1002", pb->fs("/mnt/sdcard"), pb->fs("/data/property")}, nullptr), 0);
  ASSERT_TRUE(pb->run({ZMLD_BINARY, "-hb", "0"}, &error)) << error;
  auto c = StackDriver::start(*pc, ZML_STACKDRV_BINARY, {"-hb", "0"}, 30000, &error);
  ASSERT_TRUE(c) << error;
  ASSERT_TRUE(c->wait_up(30000, &addr_c));
  ASSERT_EQ(run_command({"mkdir", "-p", pc->fs("/mnt/sdcard/obex")}, nullptr), 0);

  // obex_test's server listens on TCP port 650 of C's namespace.
  const std::string out = pc->dir() + "/obex_test.out";
  const std::string cmd = std::string("'") + kLauncher + "' exec '" + pc->dir() + "' sh -c \"cd '" +
                          pc->fs("/mnt/sdcard/obex") + "' && (echo s; while [ ! -e '" + pc->dir() +
                          "/obex_test.stop' ]; do sleep 0.1; done) | timeout 300 obex_test -i\" >'" + out + "' 2>&1";
  FILE* server = popen(cmd.c_str(), "w");
  ASSERT_NE(server, nullptr);
  bool listening = false;
  for (int i = 0; i < 400 && !listening; ++i) {
    std::string ss;
    run_command({kLauncher, "exec", pc->dir(), "ss", "-ltn"}, &ss);
    listening = ss.find(":650 ") != std::string::npos;
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(listening) << ReadAll(out);
  ASSERT_TRUE(c->command("sec-register", "^sec-register ", kLineMs));
  ASSERT_TRUE(c->command("connectable 1", "^connectable ", kLineMs));
  ASSERT_TRUE(c->command("rfc-bridge-serve 9 650", "^rfc-bridge-serve ", kLineMs, &line)) << line;

  auto argv = [&](const std::vector<std::string>& args) {
    std::vector<std::string> v = {kLauncher, "exec", pb->dir(), "env", "ZML_PROPERTY_DIR=" + pb->property_dir(),
                                  ZMLCTL_BINARY, "--wait", "10000", "--timeout", "60000"};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  };
  // B's framework: switched on, an agent answering the pairing with 0000.
  const std::string dm_out = pb->dir() + "/zmlctl-dm.out";
  std::string dm_cmd;
  for (const std::string& a : argv({"--agent", "auto", "power", "on", ";", "agent", "600"})) dm_cmd += "'" + a + "' ";
  FILE* dm = popen((dm_cmd + ">'" + dm_out + "' 2>&1").c_str(), "w");
  ASSERT_NE(dm, nullptr);
  for (int i = 0; i < 2400 && ReadAll(dm_out).find("Agent waiting") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(ReadAll(dm_out).find("Agent waiting"), std::string::npos) << ReadAll(dm_out);

  // The client's verbs run while C answers its side of the pairing.
  std::string ftp_out;
  std::thread ftp([&] {
    run_command(argv({"ftp", "connect", addr_c, ";", "put", "up.bin", ";", "get", "up.bin", "back.bin", ";", "ftp",
                      "disconnect"}),
                &ftp_out);
  });
  if (c->wait("^sec-(pin|confirm)-request ", 60000, &line)) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("bdaddr=([0-9A-F:]{17})"))) {
      if (line.rfind("sec-pin", 0) == 0)
        c->command("sec-pin " + m[1].str() + " 0000", "^sec-pin ", kLineMs);
      else
        c->command("sec-confirm " + m[1].str() + " 1", "^sec-confirm ", kLineMs);
    }
  }
  ftp.join();
  EXPECT_NE(ftp_out.find("FTP connected to " + addr_c), std::string::npos) << ftp_out << ReadAll(out);
  EXPECT_NE(ftp_out.find("put up.bin: ok"), std::string::npos) << ftp_out << ReadAll(out);
  EXPECT_NE(ftp_out.find("get up.bin: ok"), std::string::npos) << ftp_out << ReadAll(out);
  EXPECT_TRUE(ReadAll(pc->fs("/mnt/sdcard/obex/up.bin")) == data);
  EXPECT_TRUE(pb->read_file("/mnt/sdcard/back.bin") == data);
  c.reset();
  pb->stop_program(10);
  pc->stop_program(10);
  ExpectCaptureClean(pb->capture_path());
  const std::string log = pb->program_log();
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  // The server's input ends, and with it the server.
  std::ofstream(pc->dir() + "/obex_test.stop") << "";
  pclose(server);
  pclose(dm);
}

}  // namespace
}  // namespace zml::rig
