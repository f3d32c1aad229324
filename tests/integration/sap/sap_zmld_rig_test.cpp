// The SIM access server of zmld between two phones on one air. Phone A runs
// zmld with its framework side played by zmlctl: a device-manager agent
// (pairing and authorization), and the SAPS verbs playing the SIM from a SIM
// file (a fixed ATR, the response of each command APDU). Phone B runs the
// stack driver as the SIM access client, speaking the profile's messages over
// the driver's RFCOMM verbs: CONNECT, ATR, APDUs, power off and on, reset,
// DISCONNECT, each answered through A's framework side. tshark decodes SAP in
// both captures with nothing malformed, and btmon reads them cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/sap/sap_client.h"
#include "tests/integration/stackdrv/rig_checks.h"
#include "tools/sandbox/rig.h"
#include "tools/sandbox/stackdrv_client.h"

namespace zml::rig {
namespace {

using namespace sap;  // NOLINT: the client's message names

constexpr int kLimitS = 120;    // bound on waiting for a line (not a timing check)
constexpr int kLineMs = 20000;  // bound on one answer
constexpr int kLinkMs = 30000;  // bound on a page plus the RFCOMM set-up
// The SIM-access module (id 17) besides the default modules.
constexpr const char* kModuleMask = "050601E2,00000040";

// TS direct convention, T0: TA1 and 7 historical bytes, TA1 default rates,
// then a category-0x80 history of compact TLV objects (ISO/IEC 7816-3, 8.2).
constexpr const char* kAtrHex = "3b17118031e073fe2100";
// The SIM file: SELECT of the master file, a READ BINARY by prefix, and an
// error answer.
constexpr const char* kSimFile =
    "# the SIM of the SAP rig test\n"
    "atr 3b17118031e073fe2100\n"
    "apdu 00a4000c023f00 9000          # SELECT MF\n"
    "apdu 00b0* 0102030405069000       # READ BINARY, any offset\n"
    "apdu 00b2* error 1                # READ RECORD: no answer\n";

std::vector<uint8_t> V(std::initializer_list<uint8_t> b) { return b; }

class SapZmldRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    air_ = Air::start(&error);
    ASSERT_TRUE(air_) << error;
    // A's controller pairs by PIN only: its security manager then runs
    // authentication and encryption itself for the channel it accepts.
    PhoneOptions a_options;
    a_options.chip_args = {"--legacy"};
    a_ = Phone::start(*air_, "a", a_options, &error);
    ASSERT_TRUE(a_) << error;
    ASSERT_TRUE(a_->write_file("/data/property/service.tzel.bt.TRC_BTAPP", "5"));
    ASSERT_TRUE(a_->write_file("/data/property/service.tzel.bt.TRC_PROTOCOL", "0"));
    ASSERT_TRUE(a_->write_file("/data/property/service.tzel.bt.module_mask", kModuleMask));
    ASSERT_TRUE(a_->run({ZMLD_BINARY, "-hb", "0"}, &error)) << error;
    ASSERT_TRUE(WaitLog(*a_, "local bdaddr ")) << a_->program_log();

    b_phone_ = Phone::start(*air_, "b", {}, &error);
    ASSERT_TRUE(b_phone_) << error;
    b_ = StackDriver::start(*b_phone_, ZML_STACKDRV_BINARY, {"-hb", "0"}, 30000, &error);
    ASSERT_TRUE(b_) << error;
    ASSERT_TRUE(b_->wait_up(30000, &addr_b_)) << b_phone_->program_log();

    // A: switched on, connectable, with an agent for pairing.
    dm_out_ = Background({"--agent", "auto", "power", "on", ";", "connectable", "on", ";", "agent", "600"}, "dm");
    std::string text;
    ASSERT_TRUE(WaitFile(dm_out_, "Connectable", &text) || WaitFile(dm_out_, "connectable", &text)) << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("Controller ([0-9A-F:]{17})"))) << text;
    addr_a_ = m[1].str();
    ASSERT_TRUE(WaitLog(*a_, "btapp_sc_init: result = 0")) << a_->program_log();

    // A's SIM: the file, the server enabled, then its requests answered
    // until the client's session ends.
    sim_path_ = a_->dir() + "/sim.txt";
    {
      std::ofstream out(sim_path_);
      out << kSimFile;
    }
    sap_out_ = Background({}, "sap", &sap_);
    ASSERT_NE(sap_, nullptr);
    SimVerb("sap sim " + sim_path_);
    SimVerb("sap enable");
    ASSERT_TRUE(SimSaid("SIM access server enabled")) << SimOut();

    // B: bonded with A by PIN (A's agent answers), so that A's
    // authentication and encryption hold for the SIM access channel.
    ASSERT_TRUE(b_->command("sec-register", "^sec-register ", kLineMs));
    ASSERT_TRUE(b_->command("sec-io-cap 1", "^sec-io-cap ", kLineMs));
    ASSERT_TRUE(b_->command("sec-bond " + addr_a_ + " -", "^sec-bond ", kLineMs));
    std::string req;
    ASSERT_TRUE(b_->wait("^sec-(confirm|pin)-request bdaddr=" + addr_a_, kLineMs, &req)) << ReadAll(dm_out_);
    if (req.rfind("sec-pin-request", 0) == 0)
      ASSERT_TRUE(b_->command("sec-pin " + addr_a_ + " 0000", "^sec-pin ", kLineMs));  // A's agent's PIN
    else
      ASSERT_TRUE(b_->command("sec-confirm " + addr_a_ + " 1", "^sec-confirm ", kLineMs));
    ASSERT_TRUE(b_->wait("^sec-auth-complete bdaddr=" + addr_a_ + " status=0", kLineMs)) << ReadAll(dm_out_);
    // The agent ends with the pairing; a second one answers the server's
    // authorization request.
    ASSERT_TRUE(WaitFile(dm_out_, "Paired with", &text)) << text;
    const std::string agent_out = Background({"--agent", "auto", "agent", "600"}, "agent");
    ASSERT_TRUE(WaitFile(agent_out, "Agent waiting", &text)) << text;

    // A's SIM Access record gives the server channel.
    ASSERT_TRUE(b_->command("sdp-search " + addr_a_ + " 112d", "^sdp-search ", kLineMs));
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

  // A zmlctl in A, its verbs on the command line or (with in) one a line
  // written to *in.
  std::string Background(const std::vector<std::string>& args, const std::string& name, FILE** in = nullptr) {
    const std::string out = a_->dir() + "/zmlctl-" + name + ".out";
    FILE* f = StartBackground(rig::ZmlctlArgv(*a_, ZMLCTL_BINARY, 60000, args), out);
    EXPECT_NE(f, nullptr);
    if (f) background_.push_back(f);
    if (in) *in = f;
    return out;
  }
  static bool WaitFile(const std::string& path, const std::string& part, std::string* text) {
    return rig::WaitFile(path, part, text, std::chrono::seconds(kLimitS));
  }
  static bool WaitLog(const Phone& p, const std::string& part) {
    return rig::WaitLog(p, part, std::chrono::seconds(kLimitS));
  }
  // The next verb of A's SIM side.
  void SimVerb(const std::string& line) {
    std::fputs((line + "\n").c_str(), sap_);
    std::fflush(sap_);
  }
  // Waits until A's SIM side has printed the line, past what was read of it.
  bool SimSaid(const std::string& line) {
    for (int i = 0; i < kLimitS * 20; ++i) {
      const std::string text = ReadAll(sap_out_);
      const size_t at = text.find(line + "\n", sap_at_);
      if (at != std::string::npos) {
        sap_at_ = at + line.size() + 1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string SimOut() { return ReadAll(sap_out_) + "\n---- daemon\n" + Tail(a_->program_log()); }
  static std::string Tail(const std::string& s) { return s.size() > 12000 ? s.substr(s.size() - 12000) : s; }

  // B's RFCOMM channel to A's server, as A's framework sees it.
  void OpenChannel() {
    std::string line;
    ASSERT_TRUE(b_->command("rfc-connect " + addr_a_ + " " + std::to_string(scn_), "^rfc-connect handle=", kLineMs,
                            &line));
    hb_ = event_field(line, "handle");
    ASSERT_TRUE(b_->wait("^rfc-mgmt handle=" + hb_ + " result=0$", kLinkMs)) << SimOut();
    ASSERT_TRUE(SimSaid("[SAP] Connected " + addr_b_)) << SimOut();
    ASSERT_TRUE(SimSaid("[SAP] SIM open")) << SimOut();
  }
  // B sends a message; the next one A's server sends back.
  SapMsg Exchange(const SapMsg& m) {
    EXPECT_TRUE(b_->command("rfc-write " + hb_ + " " + Encode(m), "^rfc-written ", kLineMs));
    return Next(b_.get(), hb_, &rx_, kLineMs, kLinkMs);
  }
  // A message with one parameter, as the test expects it.
  static void ExpectOne(const SapMsg& m, uint8_t id, uint8_t param, const std::vector<uint8_t>& value) {
    EXPECT_EQ(m.id, id);
    ASSERT_EQ(m.params.size(), 1u) << int(m.id);
    EXPECT_EQ(m.params[0].id, param);
    EXPECT_EQ(m.params[0].value, value);
  }
  // tshark's SAP message ids in a capture, one per line.
  static std::vector<int> SapMessages(const std::string& cap) {
    std::string out;
    run_command({"tshark", "-r", cap, "-Y", "btsap", "-T", "fields", "-e", "btsap.msg_id"}, &out);
    std::vector<int> ids;
    std::stringstream ss(out);
    for (std::string l; std::getline(ss, l);)
      if (!l.empty() && l.rfind("Running as", 0) != 0) ids.push_back(std::stoi(l, nullptr, 0));
    return ids;
  }

  std::unique_ptr<Air> air_;
  std::unique_ptr<Phone> a_, b_phone_;
  std::unique_ptr<StackDriver> b_;
  std::vector<FILE*> background_;
  FILE* sap_ = nullptr;  // the SIM side's verbs
  std::string addr_a_, addr_b_, dm_out_, sap_out_, sim_path_, hb_;
  size_t sap_at_ = 0;
  int scn_ = 0;
  std::vector<uint8_t> rx_;
};

TEST_F(SapZmldRigTest, ClientSessionIsAnsweredThroughTheFrameworkSim) {
  // The SIM answers until the client's session ends; then it disables the
  // server.
  SimVerb("sap serve 600");
  SimVerb("sap disable");
  OpenChannel();

  // CONNECT with MaxMsgSize 300: the module has the SIM reset, and the
  // reset's answer completes the connection; the card's status follows.
  SapMsg m = Exchange({kConnectReq, {{kMaxMsgSize, {0x01, 0x2C}}}});
  ExpectOne(m, kConnectResp, kConnectionStatus, {0x00});
  EXPECT_TRUE(SimSaid("[SAP] SIM reset: result 0")) << SimOut();
  m = Next(b_.get(), hb_, &rx_, kLineMs, kLinkMs);
  ExpectOne(m, kStatusInd, kStatusChange, {0x01});  // card reset

  // ATR: the SIM file's.
  m = Exchange({kTransferAtrReq, {}});
  EXPECT_EQ(m.id, kTransferAtrResp);
  ASSERT_EQ(m.params.size(), 2u);
  EXPECT_EQ(m.params[0].value, V({0x00}));
  EXPECT_EQ(m.params[1].id, kAtr);
  EXPECT_EQ(m.params[1].value, FromHex(kAtrHex));
  EXPECT_TRUE(SimSaid(std::string("[SAP] ATR: ") + kAtrHex)) << SimOut();

  // APDUs: an exact match, a prefix match, and the SIM's error answer.
  const struct {
    std::vector<uint8_t> command;
    uint8_t result;
    std::vector<uint8_t> response;
    const char* sim_line;
  } apdus[] = {
      {{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}, 0, {0x90, 0x00}, "[SAP] APDU 00a4000c023f00 (max 300): 9000"},
      {{0x00, 0xB0, 0x00, 0x10, 0x06}, 0, {1, 2, 3, 4, 5, 6, 0x90, 0x00},
       "[SAP] APDU 00b0001006 (max 300): 0102030405069000"},
      {{0x00, 0xB2, 0x01, 0x04, 0x1C}, 1, {}, "[SAP] APDU 00b201041c (max 300): result 1"},
  };
  for (const auto& a : apdus) {
    SCOPED_TRACE(a.sim_line);
    m = Exchange({kTransferApduReq, {{kCommandApdu, a.command}}});
    EXPECT_EQ(m.id, kTransferApduResp);
    ASSERT_GE(m.params.size(), 1u);
    EXPECT_EQ(m.params[0].id, kResultCode);
    EXPECT_EQ(m.params[0].value, V({a.result}));
    if (a.result == 0) {
      ASSERT_EQ(m.params.size(), 2u);
      EXPECT_EQ(m.params[1].id, kResponseApdu);
      EXPECT_EQ(m.params[1].value, a.response);
    } else {
      EXPECT_EQ(m.params.size(), 1u);
    }
    EXPECT_TRUE(SimSaid(a.sim_line)) << SimOut();
  }

  // Power off: the SIM powers off; an APDU now is refused by the module
  // itself (result 3, card powered off) without asking the SIM; power on.
  m = Exchange({kPowerSimOffReq, {}});
  ExpectOne(m, kPowerSimOffResp, kResultCode, {0x00});
  EXPECT_TRUE(SimSaid("[SAP] SIM power off: result 0")) << SimOut();
  m = Exchange({kTransferApduReq, {{kCommandApdu, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}}}});
  ExpectOne(m, kTransferApduResp, kResultCode, {0x03});
  m = Exchange({kPowerSimOnReq, {}});
  ExpectOne(m, kPowerSimOnResp, kResultCode, {0x00});
  EXPECT_TRUE(SimSaid("[SAP] SIM power on: result 0")) << SimOut();

  // Reset, then the card answers again.
  m = Exchange({kResetSimReq, {}});
  ExpectOne(m, kResetSimResp, kResultCode, {0x00});
  EXPECT_TRUE(SimSaid("[SAP] SIM reset: result 0")) << SimOut();
  m = Exchange({kTransferApduReq, {{kCommandApdu, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}}}});
  EXPECT_EQ(m.id, kTransferApduResp);
  EXPECT_TRUE(SimSaid("[SAP] APDU 00a4000c023f00 (max 300): 9000")) << SimOut();

  // DISCONNECT: answered, the channel closes, and A's framework hears of it;
  // its SIM side then disables the server.
  m = Exchange({kDisconnectReq, {}});
  EXPECT_EQ(m.id, kDisconnectResp);
  EXPECT_TRUE(m.params.empty());
  EXPECT_TRUE(rx_.empty());
  EXPECT_TRUE(SimSaid("[SAP] Disconnected")) << SimOut();
  EXPECT_TRUE(SimSaid("[SAP] SIM close")) << SimOut();
  EXPECT_TRUE(SimSaid("SIM access server disabled")) << SimOut();

  // Both captures: nothing malformed, and tshark decodes each SAP message.
  const std::vector<int> want = {kConnectReq,      kConnectResp,      kStatusInd,       kTransferAtrReq,
                                 kTransferAtrResp, kTransferApduReq,  kTransferApduResp, kTransferApduReq,
                                 kTransferApduResp, kTransferApduReq, kTransferApduResp, kPowerSimOffReq,
                                 kPowerSimOffResp, kTransferApduReq,  kTransferApduResp, kPowerSimOnReq,
                                 kPowerSimOnResp,  kResetSimReq,      kResetSimResp,     kTransferApduReq,
                                 kTransferApduResp, kDisconnectReq,   kDisconnectResp};
  for (Phone* p : {a_.get(), b_phone_.get()}) {
    SCOPED_TRACE(p->dir());
    ExpectCaptureClean(p->capture_path());
    EXPECT_EQ(SapMessages(p->capture_path()), want);
  }
}


// The framework's side of a session: the size bounds of the connect, the
// card's removal and insertion reported to the client (the module refusing
// what the removed card cannot do without asking the SIM), and the session
// ended by the framework.
TEST_F(SapZmldRigTest, FrameworkReportsTheCardAndEndsTheSession) {
  SimVerb("sap serve 600 SIM reset");
  OpenChannel();
  // Below the server's smallest message size: refused with it; then within.
  SapMsg m = Exchange({kConnectReq, {{kMaxMsgSize, {0x00, 0x10}}}});
  EXPECT_EQ(m.id, kConnectResp);
  ASSERT_EQ(m.params.size(), 2u);
  EXPECT_EQ(m.params[0].value, V({0x03}));  // message size too small
  EXPECT_EQ(m.params[1].id, kMaxMsgSize);
  EXPECT_EQ(m.params[1].value, V({0x00, 0x20}));
  m = Exchange({kConnectReq, {{kMaxMsgSize, {0x00, 0x40}}}});
  ExpectOne(m, kConnectResp, kConnectionStatus, {0x00});
  EXPECT_TRUE(SimSaid("[SAP] SIM reset: result 0")) << SimOut();
  m = Next(b_.get(), hb_, &rx_, kLineMs, kLinkMs);
  ExpectOne(m, kStatusInd, kStatusChange, {0x01});

  // The card is removed: the client hears it, and an APDU is refused by the
  // module (result 4, card removed).
  SimVerb("sap card 3");
  m = Next(b_.get(), hb_, &rx_, kLineMs, kLinkMs);
  ExpectOne(m, kStatusInd, kStatusChange, {0x03});
  m = Exchange({kTransferApduReq, {{kCommandApdu, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}}}});
  ExpectOne(m, kTransferApduResp, kResultCode, {0x04});
  // Inserted again (off): powered on by the SIM, and the APDU now carries the
  // size agreed at the connect.
  SimVerb("sap card 4");
  m = Next(b_.get(), hb_, &rx_, kLineMs, kLinkMs);
  ExpectOne(m, kStatusInd, kStatusChange, {0x04});
  SimVerb("sap serve 600 APDU");
  m = Exchange({kPowerSimOnReq, {}});
  ExpectOne(m, kPowerSimOnResp, kResultCode, {0x00});
  EXPECT_TRUE(SimSaid("[SAP] SIM power on: result 0")) << SimOut();
  m = Exchange({kTransferApduReq, {{kCommandApdu, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}}}});
  EXPECT_EQ(m.id, kTransferApduResp);
  EXPECT_TRUE(SimSaid("[SAP] APDU 00a4000c023f00 (max 64): 9000")) << SimOut();

  // The framework ends the session gracefully: the client is told, asks to
  // disconnect, and is answered.
  SimVerb("sap disconnect");
  SimVerb("sap serve 600");
  m = Next(b_.get(), hb_, &rx_, kLineMs, kLinkMs);
  ExpectOne(m, kDisconnectInd, kDisconnectionType, {0x00});
  m = Exchange({kDisconnectReq, {}});
  EXPECT_EQ(m.id, kDisconnectResp);
  EXPECT_TRUE(SimSaid("[SAP] Disconnected")) << SimOut();

  for (Phone* p : {a_.get(), b_phone_.get()}) {
    SCOPED_TRACE(p->dir());
    ExpectCaptureClean(p->capture_path());
    const std::vector<int> ids = SapMessages(p->capture_path());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), kStatusInd), 3) << ::testing::PrintToString(ids);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), kDisconnectInd), 1) << ::testing::PrintToString(ids);
  }
}

}  // namespace
}  // namespace zml::rig
