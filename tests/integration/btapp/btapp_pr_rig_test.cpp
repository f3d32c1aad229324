// The printing adapter across two phones on one air: A runs zmld with its
// framework side played by zmlctl's printing verbs, B's stack driver is the
// printer (an object-push server behind an object-push record, the imaging
// responder, the basic-printing printer). A document printed from A arrives
// at B byte for byte over the service chosen; a printer that refuses, or
// that has no service that takes the document, gives exactly one closing
// line with the failure; the capabilities of a printer are listed; a
// request whose fields run past the message end is refused whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;
constexpr const char* kLauncher = ZML_SANDBOX_DIR "/zml-phone";

std::string Doc(size_t n, uint32_t seed, bool jpeg) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(jpeg ? gen() : 'a' + gen() % 26);
  if (jpeg) {
    // Start of image, then a baseline frame header of 640 x 480 pixels
    // (ITU-T T.81, B.2.2): length 17, precision 8, height, width, 3 components.
    const unsigned char head[] = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03,
                                  0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
    for (size_t i = 0; i < sizeof(head); ++i) s[i] = static_cast<char>(head[i]);
  }
  return s;
}

class BtappPrRigTest : public PhoneRigTest<> {
 protected:
  void SetUp() override {
    PhoneRigTest<>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    b_ = StartPhone("b", &addr_b_);
    ASSERT_TRUE(b_);
    ASSERT_TRUE(MakeConnectable(b_, PhoneOf(b_), kLineMs, kRigLinkMs));
    std::string error;
    a_ = Phone::start(*air_, "a", {}, &error);
    ASSERT_TRUE(a_) << error;
    ASSERT_TRUE(a_->write_file("/data/property/service.tzel.bt.TRC_BTAPP", "5"));
    ASSERT_TRUE(a_->run({ZMLD_BINARY, "-hb", "0"}, &error, {ZMLCTL_BINARY})) << error;
    ASSERT_TRUE(WaitLog("ZML-BTAPP_PR: Registered IFS (res = 0)")) << a_->program_log();
    // The device-manager side of A's framework: an agent that accepts the
    // pairing the imaging and printing channels ask for.
    const std::string agent_out = a_->dir() + "/zmlctl-agent.out";
    std::vector<std::string> argv = {kLauncher, "exec", a_->dir(), ZMLCTL_BINARY, "--wait", "10000",
                                     "--agent", "auto", "agent", "600"};
    agent_ = Spawn(argv, agent_out);
    ASSERT_GE(agent_, 0);
    std::string text;
    ASSERT_TRUE(WaitFile(agent_out, "Agent waiting", &text)) << text << a_->program_log();
  }
  // A program in the background, its output to a file; its pid.
  static pid_t Spawn(std::vector<std::string> argv, const std::string& out) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    return pid;
  }
  static bool WaitFile(const std::string& path, const std::string& part, std::string* text) {
    return rig::WaitFile(path, part, text, std::chrono::seconds(60));
  }
  static bool PhoneFile(const std::string& path, std::string* text) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    char buf[4096];
    text->clear();
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) text->append(buf, n);
    std::fclose(f);
    return true;
  }
  void TearDown() override {
    if (agent_ > 0) {
      kill(agent_, SIGTERM);
      waitpid(agent_, nullptr, 0);
    }
    if (a_) {
      EXPECT_EQ(a_->stop_program(10), 0);
      const std::string log = a_->program_log();
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
      EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
      ExpectCaptureClean(a_->capture_path());
    }
    PhoneRigTest<>::TearDown();
  }

  bool WaitLog(const std::string& part) { return rig::WaitLog(*a_, part, std::chrono::seconds(60)); }
  // zmlctl beside the daemon, in its network and mount namespaces and its
  // root, as the framework runs on a phone (so that it sees the phone's
  // files); its exit status, its output in *out.
  int Zmlctl(const std::vector<std::string>& args, std::string* out) { return run_command(ZmlctlArgv(args), out); }
  std::vector<std::string> ZmlctlArgv(const std::vector<std::string>& args) {
    const std::string proc = "/proc/" + std::to_string(a_->program_pid()) + "/";
    std::vector<std::string> argv = {"nsenter", "--net=" + proc + "ns/net", "--mount=" + proc + "ns/mnt",
                                     "--root=" + proc + "root", "--wd=" + proc + "root", "--", ZMLCTL_BINARY,
                                     "--wait", "10000", "--timeout", "60000"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // B as an object-push printer taking the formats of the list.
  void OppPrinter(const std::string& formats) {
    ASSERT_TRUE(b_->command("obx-server 9 - 0", "^obx-server handle=", kLineMs));
    ASSERT_TRUE(b_->command("pr-opp-record 9 " + formats, "^pr-opp-record handle=", kLineMs));
  }
  // Prints a file of A: zmlctl's status, and its output in *out, which holds
  // exactly one closing line.
  int Print(const std::string& name, const std::string& data, const std::vector<std::string>& extra,
            std::string* out) {
    EXPECT_TRUE(a_->write_file("/mnt/sdcard/" + name, data));
    std::vector<std::string> args = {"print", addr_b_, "/mnt/sdcard/" + name};
    args.insert(args.end(), extra.begin(), extra.end());
    const int rc = Zmlctl(args, out);
    EXPECT_EQ(Count(*out, "Printed ") + Count(*out, "Print failed"), 1u) << *out;
    return rc;
  }

  std::unique_ptr<Phone> a_;
  pid_t agent_ = -1;
  int daemon_pid_ = -1;  // A's pairing agent (zmlctl)
  StackDriver* b_ = nullptr;
  std::string addr_b_;
};

TEST_F(BtappPrRigTest, TextAndImageArriveWholeByTheServiceChosen) {
  OppPrinter("255");
  std::string out;
  const std::string letter = Doc(30000, 3, false);
  ASSERT_EQ(Print("letter.txt", letter, {}, &out), 0) << out << a_->program_log();
  EXPECT_NE(out.find("Connected by object push"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("Progress [0-9]+ of 30000 bytes"))) << out;
  ASSERT_TRUE(b_->wait("^obx-sr-put handle=.* rsp=0x20", kLineMs)) << PhoneOf(b_).program_log();
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/letter.txt") == letter);

  // With the imaging responder beside object push, imaging takes the image.
  ASSERT_TRUE(b_->command("bip-responder 7", "^bip-responder status=0$", kLineMs));
  const std::string photo = Doc(40000, 5, true);
  ASSERT_EQ(Print("photo.jpg", photo, {}, &out), 0) << out << a_->program_log();
  EXPECT_NE(out.find("Connected by basic imaging"), std::string::npos) << out;
  ASSERT_TRUE(b_->wait("^bip-rsp-stored handle=\"1000001\" bytes=40000$", kLineMs)) << PhoneOf(b_).program_log();
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/bip-1000001.jpg") == photo);

  // The service asked for is the one used.
  const std::string snap = Doc(20000, 7, true);
  ASSERT_EQ(Print("snap.jpg", snap, {"--service", "opp"}, &out), 0) << out << a_->program_log();
  EXPECT_NE(out.find("Connected by object push"), std::string::npos) << out;
  ASSERT_TRUE(b_->wait("^obx-sr-put handle=.* rsp=0x20", kLineMs)) << PhoneOf(b_).program_log();
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/snap.jpg") == snap);
  ExpectCaptureClean(PhoneOf(b_).capture_path());
}

TEST_F(BtappPrRigTest, TextArrivesWholeByBasicPrinting) {
  ASSERT_TRUE(b_->command("bpp-printer 5 6", "^bpp-printer ", kLineMs));
  ASSERT_TRUE(b_->wait("^bpp-pr-start started=1$", kLineMs));
  std::string out;
  const std::string memo = Doc(50000, 6, false);
  ASSERT_EQ(Print("memo.txt", memo, {}, &out), 0) << out << a_->program_log();
  EXPECT_NE(out.find("Connected by basic printing"), std::string::npos) << out;
  ASSERT_TRUE(b_->wait("^bpp-pr-doc-done handle=1$", kLineMs)) << PhoneOf(b_).program_log();
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/memo.txt") == memo);
  ExpectCaptureClean(PhoneOf(b_).capture_path());
}

// Each failure ends the print with one closing line naming it and zmlctl
// exits with 1.
TEST_F(BtappPrRigTest, NoServiceForTheDocumentEndsWithOneFailureLine) {
  OppPrinter("1");  // business cards only
  std::string out;
  EXPECT_EQ(Print("report.pdf", Doc(5000, 4, false), {}, &out), 1) << out;
  EXPECT_NE(out.find("Print failed: status 5 (no suitable service)"), std::string::npos) << out;
  EXPECT_EQ(out.find("Connected by"), std::string::npos) << out;
  // Asked for a service the printer lacks.
  EXPECT_EQ(Print("note.txt", Doc(100, 9, false), {"--service", "bip"}, &out), 1) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("Print failed: status [1-9][0-9]* "))) << out;
  EXPECT_EQ(out.find("Connected by"), std::string::npos) << out;
  // A file that is not there: refused with that reason before any connection.
  EXPECT_EQ(Zmlctl({"print", addr_b_, "/mnt/sdcard/missing.txt"}, &out), 1) << out;
  EXPECT_EQ(Count(out, "Print failed"), 1u) << out;
  EXPECT_NE(out.find("Print failed: status 2 (document not found)"), std::string::npos) << out;
  EXPECT_EQ(out.find("Connected by"), std::string::npos) << out;
}

TEST_F(BtappPrRigTest, PrinterThatRefusesEndsWithOneFailureLine) {
  OppPrinter("255");
  std::string out;
  // The printer refuses the object (its name is not one it keeps).
  EXPECT_EQ(Print("memo+1.txt", Doc(5000, 8, false), {"--service", "opp"}, &out), 1) << out << a_->program_log();
  EXPECT_NE(out.find("Connected by object push"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("Print failed: status [1-9][0-9]* "))) << out;
  // Afterwards a print that the printer takes goes through.
  const std::string ok = Doc(3000, 10, false);
  ASSERT_EQ(Print("ok.txt", ok, {"--service", "opp"}, &out), 0) << out << a_->program_log();
  ASSERT_TRUE(b_->wait("^obx-sr-put handle=.* rsp=0x20", kLineMs)) << PhoneOf(b_).program_log();
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/ok.txt") == ok);
}

// The printer goes away in the middle of a document: one closing line with
// the failure, zmlctl ends with 1, and the daemon's print is closed (by the
// daemon, or by zmlctl's abort when the daemon hears nothing for a wait).
TEST_F(BtappPrRigTest, PrinterThatDisappearsMidJobEndsWithOneFailureLine) {
  OppPrinter("255");
  ASSERT_TRUE(a_->write_file("/mnt/sdcard/long.txt", Doc(2000000, 11, false)));
  const std::string out_path = a_->dir() + "/zmlctl-print.out";
  const pid_t print = Spawn(ZmlctlArgv({"--timeout", "15000", "print", addr_b_, "/mnt/sdcard/long.txt"}), out_path);
  ASSERT_GE(print, 0);
  std::string out;
  ASSERT_TRUE(WaitFile(out_path, "Progress ", &out)) << out << a_->program_log();
  PhoneOf(b_).stop_program(10);
  int status = -1;
  ASSERT_EQ(waitpid(print, &status, 0), print);
  PhoneFile(out_path, &out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
  EXPECT_EQ(Count(out, "Print failed"), 1u) << out;
  EXPECT_EQ(Count(out, "Printed "), 0u) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("Print failed: (status [1-9]|no answer from the printer \\(aborted)")))
      << out;
  EXPECT_EQ(Count(a_->program_log(), "Printer Client DISCONNECTED"), 1u) << a_->program_log();
}

TEST_F(BtappPrRigTest, CapabilitiesOfEachService) {
  OppPrinter("1 2");
  ASSERT_TRUE(b_->command("bip-responder 7", "^bip-responder status=0$", kLineMs));
  std::string out;
  ASSERT_EQ(Zmlctl({"printer-caps", addr_b_}, &out), 0) << out << a_->program_log();
  EXPECT_NE(out.find("Printer " + addr_b_), std::string::npos) << out;
  EXPECT_NE(out.find("Services: basic imaging, object push"), std::string::npos) << out;
  EXPECT_NE(out.find("Object push formats: 0x2"), std::string::npos) << out;
  EXPECT_NE(out.find("Imaging features: 0x11"), std::string::npos) << out;
  EXPECT_NE(out.find("Preferred image format: JPEG"), std::string::npos) << out;
}

// A basic-printing printer: its attributes travel with the capabilities
// (the printer-attribute record, its texts and lists, no pointers).
TEST_F(BtappPrRigTest, CapabilitiesOfABasicPrintingPrinter) {
  ASSERT_TRUE(b_->command("bpp-printer 5 6", "^bpp-printer ", kLineMs));
  ASSERT_TRUE(b_->wait("^bpp-pr-start started=1$", kLineMs));
  std::string out;
  ASSERT_EQ(Zmlctl({"printer-caps", addr_b_}, &out), 0) << out << a_->program_log();
  EXPECT_NE(out.find("Services: basic printing"), std::string::npos) << out;
  EXPECT_NE(out.find("Printing formats: 0x"), std::string::npos) << out;
  EXPECT_EQ(a_->program_log().find("No BPP Attributes detected"), std::string::npos) << a_->program_log();
  // Every attribute of the printer's answer and of its record, decoded; the
  // printer's texts shown with their control characters replaced.
  for (const char* line : {
           "  Name: zml printer\n",
           "  Location: desk?[2J 4\n",
           "  State: idle, reason: media-low\n",
           "  Queued jobs: 3\n",
           "  Max copies: 9, max number-up: 4\n",
           "  Text page: 80 x 66 characters\n",
           "  Colour: yes\n",
           "  Enhanced layout: yes\n",
           "  Sides: one-sided, two-sided-long-edge\n",
           "  Orientations: portrait, landscape\n",
           "  Print quality: normal, high\n",
           "  Media types: stationery, photographic-glossy\n",
           "  Document formats: text/plain, image/jpeg\n",
           // Ten sizes: every one the printer lists.
           "  Media sizes: iso_a4_210x297mm, na_index-4x6_4x6in, iso_a5_148x210mm, iso_a3_297x420mm, "
           "na_letter_8.5x11in, na_legal_8.5x14in, iso_b5_176x250mm, jis_b5_182x257mm, na_5x7_5x7in, "
           "iso_a6_105x148mm\n",
           "  Image formats: image/jpeg\n",
           "  Loaded medium 1: iso_a4_210x297mm, stationery\n",
           "  Loaded medium 2: na_index-4x6_4x6in, photographic-glossy\n",
           "  Character repertoires: 7fffffffffffffffffffffffffffffff\n",
           "  IEEE 1284 id: MFG:ZML;MDL:Desk 4;CMD:PCL,PDF;\n",
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  // The daemon logs the attributes the same way, never the raw text.
  const std::string log = a_->program_log();
  for (const char* line : {"BPP Printer Name: zml printer", "BPP Printer Location: desk?[2J 4",
                           "BPP Printer State: (1) [Idle], Reason: (6) [Media Low]", "BPP Queued Jobs: 3",
                           "BPP Max Copies: 9, Max Number Up: 4", "BPP Printable Area: 80 x 66 characters",
                           "BPP Media Types: stationery, photographic-glossy",
                           "BPP Loaded Media 2: na_index-4x6_4x6in [photographic-glossy]",
                           "BPP Document Formats: text/plain, image/jpeg",
                           "BPP IEEE 1284 ID: MFG:ZML;MDL:Desk 4;CMD:PCL,PDF;"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

// A printer that asks for a password: the right one prints the document
// whole, a wrong one ends the print with one closing line (basic printing
// gives up after its second challenge), none given stops the print at once.
// The password is never shown nor logged.
TEST_F(BtappPrRigTest, APrinterThatAsksForAPasswordPrintsOnlyWithTheRightOne) {
  ASSERT_TRUE(b_->command("bpp-printer 5 6 k3y-0f-desk", "^bpp-printer ", kLineMs));
  ASSERT_TRUE(b_->wait("^bpp-pr-start started=1$", kLineMs));
  std::string out;
  const std::string memo = Doc(20000, 12, false);
  ASSERT_EQ(Print("memo.txt", memo, {"--password", "k3y-0f-desk"}, &out), 0) << out << a_->program_log();
  EXPECT_NE(out.find("The printer asks for a password"), std::string::npos) << out;
  ASSERT_TRUE(b_->wait("^bpp-pr-doc-done handle=1$", kLineMs)) << PhoneOf(b_).program_log();
  EXPECT_TRUE(PhoneOf(b_).read_file("/mnt/sdcard/memo.txt") == memo);

  EXPECT_EQ(Print("other.txt", Doc(3000, 13, false), {"--password", "guess", "--user", "me"}, &out), 1)
      << out << a_->program_log();
  EXPECT_NE(out.find("Print failed: status 10 (not authorized)"), std::string::npos) << out;
  EXPECT_FALSE(PhoneOf(b_).read_file("/mnt/sdcard/other.txt").size() == 3000);

  EXPECT_EQ(Print("third.txt", Doc(3000, 14, false), {}, &out), 1) << out << a_->program_log();
  EXPECT_NE(out.find("No password given"), std::string::npos) << out;

  // One close event a print, three prints.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Count(a_->program_log(), "Printer Client DISCONNECTED") < 3 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string log = a_->program_log();
  EXPECT_EQ(Count(log, "Printer Client DISCONNECTED"), 3u) << log;
  EXPECT_EQ(Count(log, "Printer Client AUTH requested"), 3u) << log;
  EXPECT_EQ(log.find("k3y-0f-desk"), std::string::npos) << log;
  EXPECT_EQ(log.find("guess"), std::string::npos) << log;
  EXPECT_EQ(out.find("guess"), std::string::npos) << out;
  ExpectCaptureClean(PhoneOf(b_).capture_path());
}

// Print requests cut short inside each of their fields: each is refused
// whole, nothing is printed, and the daemon carries on.
TEST_F(BtappPrRigTest, RequestRunningPastItsEndIsRefusedWhole) {
  const std::string addr = "06000000" "001122334455";
  const std::vector<std::string> cut = {
      "06000000" "0011",                                      // address
      addr + "8000",                                          // service mask
      addr + "80000000",                                      // format missing
      addr + "80000000" "06" "0b000000" "746578742f",          // MIME type shorter than its length
      addr + "80000000" "06" "00000000" "00000000" "00000000" "01000000" "0000",  // image parameters
  };
  for (const std::string& hex : cut) {
    std::string out;
    EXPECT_EQ(Zmlctl({"register", "PR", ";", "send", "ZMLIF_PR_PRINT", "PR", hex}, &out), 0) << out;
  }
  // Each request is taken after zmlctl has gone: wait for all the refusals.
  const std::string refused = "request 4403 refused: its fields run past the message end";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Count(a_->program_log(), refused) < cut.size() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string log = a_->program_log();
  EXPECT_EQ(Count(log, refused), cut.size()) << log;
  EXPECT_EQ(log.find("Address:  00-11-22-33-44-55"), std::string::npos) << log;
  // A whole request with no service to try still gets its closing event.
  std::string out;
  EXPECT_EQ(Zmlctl({"printer-caps", "00:11:22:33:44:55"}, &out), 1) << out;
}

}  // namespace
}  // namespace zml::rig
