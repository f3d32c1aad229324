// Two phones on one air. A runs zmld with its framework side played by
// zmlctl, which answers the hands-free unit's AT commands as the
// framework's AT logic does and sends the unsolicited results of a call;
// B plays the hands-free unit (or the headset) through the stack driver:
// its SDP record, an RFCOMM server, the hands-free side of the
// service-level connection written below, and the voice link. Every AT
// line both ways is checked where it arrives, the SCO set-up and removal in
// the captures, and tshark decodes the AT traffic of both captures with
// nothing malformed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/stackdrv/phone_rig.h"
#include "tests/support/hex.h"

namespace zml::rig {
namespace {

constexpr int kLimitMs = 60000;  // bound on one exchange on a loaded machine (not a timing check)
constexpr const char* kLauncher = ZML_SANDBOX_DIR "/zml-phone";
constexpr uint16_t kSetupSync = 0x0428;
constexpr uint8_t kSyncConnComplete = 0x2C;
constexpr uint8_t kDisconnComplete = 0x05;
constexpr uint16_t kDisconnect = 0x0406;
constexpr uint8_t kConnComplete = 0x03;
constexpr uint16_t kScoPcm = 0xFC1C, kPcmFormat = 0xFC1E, kI2s = 0xFC6D, kLoopback = 0xFC24;

// The stack driver's text field of a line, as a regular expression.
std::string TextRe(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"') {
      out += "\\\\\"";
    } else if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

class AgRigTest : public PhoneRigTest<> {
 protected:
  // Phone A with zmld; zmlctl in it with the verbs in the background.
  Phone* StartDaemon(const std::vector<std::pair<std::string, std::string>>& props = {}) {
    std::string error;
    auto p = Phone::start(*air_, "a", {}, &error);
    EXPECT_TRUE(p) << error;
    if (!p) return nullptr;
    EXPECT_TRUE(p->write_file("/data/property/service.tzel.bt.TRC_BTAPP", "5"));
    for (const auto& [name, value] : props) EXPECT_TRUE(p->write_file("/data/property/" + name, value));
    EXPECT_TRUE(p->run({ZMLD_BINARY, "-hb", "0"}, &error)) << error;
    phones_.insert(phones_.begin(), std::move(p));
    Phone* a = phones_.front().get();
    // Switched on; the gateway registered (its connection requests have a
    // handle to go to).
    std::string out;
    const std::vector<std::string> argv = {kLauncher, "exec", a->dir(), "env", "ZML_PROPERTY_DIR=" + a->property_dir(),
                                           ZMLCTL_BINARY, "--wait", "10000", "--timeout", "20000", "power", "on"};
    EXPECT_EQ(run_command(argv, &out), 0) << out << a->program_log();
    const size_t at = out.find("Controller ");
    if (at != std::string::npos) addr_a_ = out.substr(at + 11, 17);
    EXPECT_EQ(addr_a_.size(), 17u) << out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (a->program_log().find("Register Evt") == std::string::npos && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(a->program_log().find("Register Evt"), std::string::npos) << a->program_log();
    return a;
  }
  std::string Zmlctl(const Phone& p, const std::vector<std::string>& args) {
    const std::string out = p.dir() + "/zmlctl-ag.out";
    zmlctl_ = StartBackground(rig::ZmlctlArgv(p, ZMLCTL_BINARY, 30000, args), out);
    EXPECT_NE(zmlctl_, nullptr);
    return out;
  }
  // zmlctl's exit status once it ended by itself.
  int ZmlctlStatus() {
    if (zmlctl_ == nullptr) return -1;
    const int st = pclose(zmlctl_);
    zmlctl_ = nullptr;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  void TearDown() override {
    if (zmlctl_ != nullptr) pclose(zmlctl_);
    for (auto& [proc, ctl] : peers_) {
      ctl.reset();  // the peer ends with its control connection
      const std::string log = proc->log();
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    }
    peers_.clear();
    PhoneRigTest<>::TearDown();
    if (agent_ != nullptr) pclose(agent_);
  }
  // The independent peer joined to the air and ready; its control
  // connection, its address in *addr. Null when it is not built (the
  // caller skips).
  StackDriver* StartPeer(const std::string& name, std::string* addr) {
    if (std::string(ZML_PEER_BINARY).empty()) return nullptr;
    std::string error;
    auto proc = PeerProcess::start(*air_, ZML_PEER_BINARY, name, &error);
    EXPECT_TRUE(proc) << error;
    if (!proc) return nullptr;
    auto ctl = StackDriver::connect_socket(proc->control_path(), kRigUpMs, &error);
    EXPECT_TRUE(ctl) << error << "\n" << proc->log();
    if (!ctl) return nullptr;
    std::string line = ctl->lines().front();
    const bool up = event_field(line, "up") == "1" || ctl->wait("^ready bdaddr=", kRigUpMs, &line);
    EXPECT_TRUE(up) << proc->log();
    if (!up) return nullptr;
    *addr = event_field(line, "bdaddr");
    peers_.emplace_back(std::move(proc), std::move(ctl));
    return peers_.back().second.get();
  }
  std::string PeerLogOf(const StackDriver* ctl) {
    for (auto& [proc, c] : peers_)
      if (c.get() == ctl) return proc->log();
    return "";
  }
  // The peer sends one AT line on its RFCOMM channel and receives these
  // texts, in order (the gateway's frames may cut or join them: what the
  // peer got is gathered until each text is there).
  void PeerExchange(StackDriver* peer, const std::string& h, const std::string& chan, const std::string& cmd,
                    const std::vector<std::string>& answers) {
    ASSERT_TRUE(peer->command("rfcomm-send " + h + " " + chan + " " + Hex(cmd + "\r"), "^rfcomm-sent ", kRigLineMs))
        << cmd;
    for (const std::string& a : answers) {
      const std::string want = "\r\n" + a + "\r\n";
      for (;;) {
        const size_t f = peer_rx_.find(want);
        if (f != std::string::npos) {
          peer_rx_.erase(0, f + want.size());
          break;
        }
        std::string line;
        ASSERT_TRUE(peer->wait("^rfcomm-data handle=" + h + " channel=" + chan + " ", kLimitMs, &line))
            << "after " << cmd << " no " << a << " in \"" << peer_rx_ << "\"\n"
            << ReadAll(zmlctl_out_) << phones_[0]->program_log();
        peer_rx_ += Unhex(event_field(line, "bytes"));
      }
    }
  }
  static std::string Hex(const std::string& text) { return zml::test::HexString(text); }
  static std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  }
  static bool WaitFile(const std::string& path, const std::string& part, std::string* text) {
    return rig::WaitFile(path, part, text, std::chrono::milliseconds(kLimitMs));
  }
  // B sends one command and receives these lines, in order.
  void Exchange(StackDriver* b, const std::string& h, const std::string& cmd, const std::vector<std::string>& answers) {
    ASSERT_TRUE(b->command("hf-at " + h + " " + cmd, "^hf-at ", kRigLineMs)) << cmd;
    for (const std::string& a : answers) {
      ASSERT_TRUE(b->wait("^hf-rx handle=" + h + " text=\"" + TextRe(a) + "\"$", kLimitMs))
          << "after " << cmd << " no " << a << "\n" << ReadAll(zmlctl_out_) << phones_[0]->program_log();
    }
  }
  // B's RFCOMM server for the gateway's connection; its port handle.
  std::string ListenAndWaitForGateway(StackDriver* b, const std::string& scn) {
    std::string line;
    EXPECT_TRUE(b->command("rfc-listen " + scn, "^rfc-listen ", kRigLineMs, &line));
    const std::string h = event_field(line, "handle");
    return h;
  }

  // B's controller without simple pairing: the gateway's connection needs
  // no pairing with it (no service here asks for security).
  static PhoneOptions Legacy() {
    PhoneOptions o;
    o.chip_args = {"--legacy"};
    return o;
  }

  FILE* zmlctl_ = nullptr;
  FILE* agent_ = nullptr;
  std::vector<std::pair<std::unique_ptr<PeerProcess>, std::unique_ptr<StackDriver>>> peers_;
  std::string peer_rx_;  // what the peer received and no exchange took yet
  std::string addr_a_;
  std::string zmlctl_out_;
};

TEST_F(AgRigTest, HandsFreeServiceLevelConnectionCallAndAudio) {
  Phone* a = StartDaemon();
  ASSERT_TRUE(a);
  std::string addr_b;
  StackDriver* b = StartPhone("b", &addr_b, Legacy());
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->command("hf-record hf 5 0x001F", "^hf-record ", kRigLineMs));
  const std::string h = ListenAndWaitForGateway(b, "5");
  ASSERT_FALSE(h.empty());
  ASSERT_TRUE(MakeConnectable(b, *phones_[1], kRigLineMs, kRigLinkMs));

  const std::string kCind = "+CIND: (\"call\",(0,1)),(\"callsetup\",(0-3)),(\"service\",(0-1))";
  // The framework's side: each wait is for the unit's next command.
  zmlctl_out_ = Zmlctl(*a, {"ag", "connect", addr_b, "hf", ";",
                            "ag", "wait", "AT+BRSF=", ";", "ag", "at", "+BRSF: 871", ";", "ag", "at", "OK", ";",
                            "ag", "wait", "AT+CIND=?", ";", "ag", "at", kCind, ";", "ag", "at", "OK", ";",
                            "ag", "wait", "AT+CIND?", ";", "ag", "at", "+CIND: 0,0,1", ";", "ag", "at", "OK", ";",
                            "ag", "wait", "AT+CMER=", ";", "ag", "at", "OK", ";",
                            "ag", "wait", "AT+CHLD=?", ";", "ag", "at", "+CHLD: (0,1,2,3)", ";", "ag", "at", "OK", ";",
                            "ag", "slc", ";",
                            "ag", "wait", "AT+CLIP=", ";", "ag", "at", "OK", ";",
                            "ag", "at", "+CIEV: 2,1", ";", "ag", "at", "RING", ";",
                            "ag", "at", "+CLIP: \"5551234\",129", ";",
                            "ag", "wait", "ATA", ";", "ag", "at", "OK", ";", "ag", "at", "+CIEV: 1,1", ";",
                            "ag", "at", "+CIEV: 2,0", ";", "ag", "audio", "on", ";",
                            "ag", "wait", "AT+VGS=", ";", "ag", "at", "OK", ";",
                            "ag", "wait", "AT+CHUP", ";", "ag", "audio", "off", ";", "ag", "at", "OK", ";",
                            "ag", "at", "+CIEV: 1,0", ";",
                            "ag", "wait", "AT+BLDN", ";", "ag", "at", "OK", ";", "ag", "at", "+CIEV: 2,2", ";",
                            "ag", "wait", "AT+CHUP", ";", "ag", "at", "OK", ";", "ag", "at", "+CIEV: 2,0", ";",
                            "ag", "disconnect"});

  // The gateway found B's record and connected to its channel.
  ASSERT_TRUE(b->wait("^rfc-mgmt handle=" + h + " result=0$", kLimitMs))
      << ReadAll(zmlctl_out_) << a->program_log();
  ASSERT_TRUE(b->command("hf-watch " + h, "^hf-watch ", kRigLineMs));
  std::string out;
  ASSERT_TRUE(WaitFile(zmlctl_out_, "Connected " + addr_b + " (hands-free, channel 30)", &out)) << out;

  // Service-level connection (HFP 1.5, 4.2.1).
  ASSERT_NO_FATAL_FAILURE(Exchange(b, h, "AT+BRSF=127", {"+BRSF: 871", "OK"}));
  ASSERT_NO_FATAL_FAILURE(Exchange(b, h, "AT+CIND=?", {kCind, "OK"}));
  ASSERT_NO_FATAL_FAILURE(Exchange(b, h, "AT+CIND?", {"+CIND: 0,0,1", "OK"}));
  ASSERT_NO_FATAL_FAILURE(Exchange(b, h, "AT+CMER=3,0,0,1", {"OK"}));
  ASSERT_NO_FATAL_FAILURE(Exchange(b, h, "AT+CHLD=?", {"+CHLD: (0,1,2,3)", "OK"}));
  // An incoming call with the caller's number, answered by the unit.
  ASSERT_NO_FATAL_FAILURE(
      Exchange(b, h, "AT+CLIP=1", {"OK", "+CIEV: 2,1", "RING", "+CLIP: \"5551234\",129"}));
  ASSERT_TRUE(b->command("sco-listen", "^sco-listen ", kRigLineMs));
  ASSERT_NO_FATAL_FAILURE(Exchange(b, h, "ATA", {"OK", "+CIEV: 1,1", "+CIEV: 2,0"}));
  ASSERT_TRUE(WaitFile(zmlctl_out_, "Audio on", &out)) << out << a->program_log();
  ASSERT_NO_FATAL_FAILURE(Exchange(b, h, "AT+VGS=8", {"OK"}));
  ASSERT_NO_FATAL_FAILURE(Exchange(b, h, "AT+CHUP", {"OK", "+CIEV: 1,0"}));
  ASSERT_TRUE(WaitFile(zmlctl_out_, "Audio off", &out)) << out << a->program_log();
  // Redial: the call set-up starts and is given up.
  ASSERT_NO_FATAL_FAILURE(Exchange(b, h, "AT+BLDN", {"OK", "+CIEV: 2,2"}));
  ASSERT_NO_FATAL_FAILURE(Exchange(b, h, "AT+CHUP", {"OK", "+CIEV: 2,0"}));
  ASSERT_TRUE(b->wait("^rfc-mgmt handle=" + h + " result=", kLimitMs)) << a->program_log();
  EXPECT_EQ(ZmlctlStatus(), 0) << ReadAll(zmlctl_out_);
  out = ReadAll(zmlctl_out_);
  // zmlctl printed every line of the unit, in order.
  size_t at = 0;
  for (const char* l : {"AT< AT+BRSF=127", "AT< AT+CIND=?", "AT< AT+CIND?", "AT< AT+CMER=3,0,0,1", "AT< AT+CHLD=?",
                        "AT< AT+CLIP=1", "AT< ATA", "AT< AT+VGS=8", "AT< AT+CHUP", "AT< AT+BLDN", "Disconnected"}) {
    const size_t f = out.find(l, at);
    ASSERT_NE(f, std::string::npos) << l << "\n" << out;
    at = f;
  }

  // The voice link: A set it up (eSCO first, the unit is HFP 1.5), it came
  // up, and A removed it. The air completes a synchronous link at the side
  // that sets it up only; B's controller reports the link's end.
  const auto recs = ReadCapture(*a);
  const std::vector<Bytes> setup = CommandsIn(recs, kSetupSync);
  ASSERT_EQ(setup.size(), 1u);
  const std::vector<Bytes> up = EventsIn(recs, kSyncConnComplete);
  ASSERT_EQ(up.size(), 1u);
  ASSERT_GE(up[0].size(), 3u);
  EXPECT_EQ(up[0][0], 0x00) << "status";
  const uint16_t sco_handle = static_cast<uint16_t>(up[0][1] | up[0][2] << 8);
  bool removed = false;
  for (const Bytes& d : CommandsIn(recs, kDisconnect))
    if (d.size() == 3 && static_cast<uint16_t>(d[0] | d[1] << 8) == sco_handle) removed = d[2] == 0x13;
  EXPECT_TRUE(removed) << "the voice link removed by A";
  {
    const auto recs_b = ReadCapture(*phones_[1]);
    const std::vector<Bytes> acl = EventsIn(recs_b, kConnComplete);
    ASSERT_FALSE(acl.empty());
    const uint16_t acl_b = static_cast<uint16_t>(acl[0][1] | acl[0][2] << 8);
    bool sco_end = false;
    for (const Bytes& d : EventsIn(recs_b, kDisconnComplete))
      if (d.size() >= 3 && static_cast<uint16_t>(d[1] | d[2] << 8) != acl_b) sco_end = true;
    EXPECT_TRUE(sco_end) << "B saw the voice link end";
  }
  // The voice path set up at enable from the stored configuration: SCO PCM
  // parameters all 0, PCM data format 0, 0, 3, 3, 0; no loopback.
  EXPECT_EQ(CommandsIn(recs, kScoPcm), std::vector<Bytes>({Bytes{0, 0, 0, 0, 0}}));
  EXPECT_EQ(CommandsIn(recs, kPcmFormat), std::vector<Bytes>({Bytes{0, 0, 3, 3, 0}}));
  EXPECT_TRUE(CommandsIn(recs, kLoopback).empty());
  EXPECT_TRUE(CommandsIn(recs, kI2s).empty());
  // tshark's hands-free dissector reads every AT command and result of both
  // captures, nothing malformed.
  for (auto& p : phones_) {
    ExpectCaptureClean(p->capture_path());
    std::string dec;
    ASSERT_EQ(run_command({"tshark", "-r", p->capture_path(), "-Y", "bthfp", "-V"}, &dec), 0) << dec;
    // Each command on its own, and each result of the gateway's frames
    // (several results share one frame when they were sent together).
    for (const char* c : {"Command: +BRSF", "Command: +CIND", "Command: +CMER", "Command: +CHLD", "Command: +CLIP",
                          "Command: A ", "Command: +VGS", "Command: +CHUP", "Command: +BLDN", "+BRSF: 871",
                          "+CIEV: 2,1", "\\r\\nRING\\r\\n", "+CLIP: \"5551234\",129", "+CIEV: 1,1", "+CIEV: 1,0",
                          "+CIEV: 2,2", "+CHLD: (0,1,2,3)"})
      EXPECT_NE(dec.find(c), std::string::npos) << c << "\n" << dec;
  }
}

// A headset: the gateway falls back from the hands-free search to the
// headset record, the button press is answered and reported to the
// framework, audio is plain SCO with the loopback command around it (the
// audioloopback setting), and the voice path comes from the PCM properties.
TEST_F(AgRigTest, HeadsetButtonPressAudioWithLoopbackAndPcmProperties) {
  Phone* a = StartDaemon({{"service.tzel.bt.pcm_enable", "1"},
                          {"service.tzel.bt.pcm_clock", "2"},
                          {"service.tzel.bt.pcm_frame", "1"},
                          {"service.tzel.bt.pcm_role", "1"},
                          {"service.tzel.bt.i2s_enable", "1"},  // the PCM branch wins
                          {"service.tzel.bt.pcm_config_0", "1"},
                          {"service.tzel.bt.pcm_config_1", "2"},
                          {"service.tzel.bt.pcm_config_2", "3"},
                          {"service.tzel.bt.pcm_config_3", "4"},
                          {"service.tzel.bt.pcm_config_4", "5"},
                          {"service.tzel.bt.audioloopback", "1"}});
  ASSERT_TRUE(a);
  std::string addr_b;
  StackDriver* b = StartPhone("b", &addr_b, Legacy());
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->command("hf-record hs 6 1", "^hf-record ", kRigLineMs));
  const std::string h = ListenAndWaitForGateway(b, "6");
  ASSERT_FALSE(h.empty());
  ASSERT_TRUE(MakeConnectable(b, *phones_[1], kRigLineMs, kRigLinkMs));
  std::string text;
  zmlctl_out_ = Zmlctl(*a, {"ag", "connect", addr_b, "hs", ";", "ag", "wait", "AT+CKPD=200", ";", "ag", "at", "OK",
                            ";", "ag", "audio", "on", ";", "ag", "audio", "off", ";", "ag", "wait", "AT+VGS=", ";",
                            "ag", "at", "OK", ";", "ag", "disconnect"});
  ASSERT_TRUE(b->wait("^rfc-mgmt handle=" + h + " result=0$", kLimitMs)) << ReadAll(zmlctl_out_) << a->program_log();
  ASSERT_TRUE(b->command("hf-watch " + h, "^hf-watch ", kRigLineMs));
  ASSERT_TRUE(WaitFile(zmlctl_out_, "Connected " + addr_b + " (headset, channel 8)", &text)) << text;
  ASSERT_NO_FATAL_FAILURE(Exchange(b, h, "AT+CKPD=200", {"OK"}));
  ASSERT_TRUE(WaitFile(zmlctl_out_, "Audio off", &text)) << text << a->program_log();
  ASSERT_NO_FATAL_FAILURE(Exchange(b, h, "AT+VGS=5", {"OK"}));
  ASSERT_TRUE(b->wait("^rfc-mgmt handle=" + h + " result=", kLimitMs)) << a->program_log();
  EXPECT_EQ(ZmlctlStatus(), 0) << ReadAll(zmlctl_out_);
  EXPECT_NE(ReadAll(zmlctl_out_).find("AT< AT+CKPD=200"), std::string::npos);

  const auto recs = ReadCapture(*a);
  // Plain SCO for a headset: the set-up allows no eSCO packet type (the air
  // reports every synchronous link as eSCO, so the request is what counts).
  const std::vector<Bytes> setup = CommandsIn(recs, kSetupSync);
  ASSERT_EQ(setup.size(), 1u);
  ASSERT_EQ(setup[0].size(), 17u);
  EXPECT_EQ((setup[0][15] | setup[0][16] << 8) & 0x0038, 0) << "no EV3, EV4 or EV5";
  const std::vector<Bytes> up = EventsIn(recs, kSyncConnComplete);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0][0], 0x00);
  // The voice path from the properties: {0, clock, frame, role, role} and the
  // data format from pcm_config_0..4; no I2S command beside the PCM branch.
  EXPECT_EQ(CommandsIn(recs, kScoPcm), std::vector<Bytes>({Bytes{0, 2, 1, 1, 1}}));
  EXPECT_EQ(CommandsIn(recs, kPcmFormat), std::vector<Bytes>({Bytes{1, 2, 3, 4, 5}}));
  EXPECT_TRUE(CommandsIn(recs, kI2s).empty());
  // Loopback on at audio open, off at close.
  EXPECT_EQ(CommandsIn(recs, kLoopback), std::vector<Bytes>({Bytes{0x41}, Bytes{0x00}}));
  const std::string chip = ReadAll(a->dir() + "/chipmodel.log");
  EXPECT_NE(chip.find("audio loopback"), std::string::npos) << chip;
  EXPECT_NE(chip.find("write SCO PCM parameters"), std::string::npos) << chip;
  for (auto& p : phones_) ExpectCaptureClean(p->capture_path());
}

// The hands-free unit connects: the framework's listener takes the
// incoming connection (connect indication, its acknowledgement, the AT
// channel connected to the framework's socket), after PIN pairing that the
// gateway's server security asks for; the unit's first command reaches the
// framework and its answer the unit.
TEST_F(AgRigTest, IncomingHandsFreeConnectionReachesTheFrameworksListener) {
  Phone* a = StartDaemon();
  ASSERT_TRUE(a);
  std::string addr_b;
  StackDriver* b = StartPhone("b", &addr_b, Legacy());
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->command("sec-register", "^sec-register ", kRigLineMs));
  ASSERT_TRUE(b->command("sec-pairable 1 0", "^sec-pairable ", kRigLineMs));
  // A's framework side: the agent answers the PIN, zmlctl listens.
  std::string agent_out = a->dir() + "/zmlctl-agent.out";
  {
    std::string cmd = std::string("'") + kLauncher + "' exec '" + a->dir() + "' env 'ZML_PROPERTY_DIR=" +
                      a->property_dir() + "' '" + ZMLCTL_BINARY + "' --wait 10000 --agent auto --pin 4321 agent 200 >" +
                      agent_out + " 2>&1";
    agent_ = popen(cmd.c_str(), "w");
    ASSERT_NE(agent_, nullptr);
  }
  std::string text;
  ASSERT_TRUE(WaitFile(agent_out, "Agent waiting", &text)) << text;
  const int scans_before = ScanEnableAnswers(ReadCapture(*a));
  zmlctl_out_ = Zmlctl(*a, {"ag", "listen", "30", ";", "ag", "accept", ";", "ag", "wait", "AT+BRSF=", ";", "ag", "at",
                            "+BRSF: 871", ";", "ag", "at", "OK", ";", "ag", "disconnect"});
  ASSERT_TRUE(WaitFile(zmlctl_out_, "Listening on channel 30", &text)) << text;
  // The listen request makes A connectable.
  ASSERT_TRUE(WaitCapture(*a, kLimitMs, [scans_before](const auto& r) { return ScanEnableAnswers(r) > scans_before && PageScanOn(r); }))
      << a->program_log();
  std::string line;
  ASSERT_TRUE(b->command("rfc-connect " + addr_a_ + " 1", "^rfc-connect ", kRigLineMs, &line));
  const std::string h = event_field(line, "handle");
  ASSERT_TRUE(b->wait("^sec-pin-request bdaddr=" + addr_a_, kLimitMs)) << a->program_log();
  ASSERT_TRUE(b->command("sec-pin " + addr_a_ + " 4321", "^sec-pin ", kRigLineMs));
  ASSERT_TRUE(b->wait("^rfc-mgmt handle=" + h + " result=0$", kLimitMs)) << ReadAll(agent_out) << a->program_log();
  ASSERT_TRUE(b->command("hf-watch " + h, "^hf-watch ", kRigLineMs));
  ASSERT_TRUE(WaitFile(zmlctl_out_, "Incoming " + addr_b + " (channel 30)", &text)) << text << a->program_log();
  ASSERT_NO_FATAL_FAILURE(Exchange(b, h, "AT+BRSF=127", {"+BRSF: 871", "OK"}));
  ASSERT_TRUE(b->wait("^rfc-mgmt handle=" + h + " result=", kLimitMs)) << a->program_log();
  EXPECT_EQ(ZmlctlStatus(), 0) << ReadAll(zmlctl_out_);
  EXPECT_NE(ReadAll(zmlctl_out_).find("AT< AT+BRSF=127"), std::string::npos);
  EXPECT_NE(ReadAll(agent_out).find("Paired with " + addr_b), std::string::npos) << ReadAll(agent_out);
  for (auto& p : phones_) ExpectCaptureClean(p->capture_path());
}

// A hands-free unit this project did not write (the independent peer, a
// host of another stack, whose RFCOMM client carries the unit's lines
// written here) connects to A's hands-free gateway: PIN pairing asked by
// the gateway's server security, the framework's listener takes the
// connection, and the service-level connection and an incoming call run
// between the unit and the framework's AT logic played by zmlctl.
TEST_F(AgRigTest, IndependentHandsFreeUnitConnectsAndTakesACall) {
  Phone* a = StartDaemon();
  ASSERT_TRUE(a);
  std::string addr_p;
  StackDriver* peer = StartPeer("hf", &addr_p);
  if (peer == nullptr && std::string(ZML_PEER_BINARY).empty())
    GTEST_SKIP() << "zml-peer not built: the bluez-source package's tarball is missing (tools/packages.txt)";
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->command("pin 4321", "^pin len=4$", kRigLineMs));
  std::string agent_out = a->dir() + "/zmlctl-agent.out";
  {
    std::string cmd = std::string("'") + kLauncher + "' exec '" + a->dir() + "' env 'ZML_PROPERTY_DIR=" +
                      a->property_dir() + "' '" + ZMLCTL_BINARY + "' --wait 10000 --agent auto --pin 4321 agent 200 >" +
                      agent_out + " 2>&1";
    agent_ = popen(cmd.c_str(), "w");
    ASSERT_NE(agent_, nullptr);
  }
  std::string text;
  ASSERT_TRUE(WaitFile(agent_out, "Agent waiting", &text)) << text;
  const int scans_before = ScanEnableAnswers(ReadCapture(*a));
  const std::string kCind = "+CIND: (\"call\",(0,1)),(\"callsetup\",(0-3)),(\"service\",(0-1))";
  zmlctl_out_ = Zmlctl(*a, {"ag", "listen", "30", ";", "ag", "accept", ";",
                            "ag", "wait", "AT+BRSF=", ";", "ag", "at", "+BRSF: 871", ";", "ag", "at", "OK", ";",
                            "ag", "wait", "AT+CIND=?", ";", "ag", "at", kCind, ";", "ag", "at", "OK", ";",
                            "ag", "wait", "AT+CIND?", ";", "ag", "at", "+CIND: 0,0,1", ";", "ag", "at", "OK", ";",
                            "ag", "wait", "AT+CMER=", ";", "ag", "at", "OK", ";",
                            "ag", "wait", "AT+CHLD=?", ";", "ag", "at", "+CHLD: (0,1,2,3)", ";", "ag", "at", "OK", ";",
                            "ag", "slc", ";",
                            "ag", "at", "+CIEV: 2,1", ";", "ag", "at", "RING", ";",
                            "ag", "wait", "ATA", ";", "ag", "at", "OK", ";", "ag", "at", "+CIEV: 1,1", ";",
                            "ag", "at", "+CIEV: 2,0", ";",
                            "ag", "wait", "AT+CHUP", ";", "ag", "at", "OK", ";", "ag", "at", "+CIEV: 1,0", ";",
                            "ag", "disconnect"});
  ASSERT_TRUE(WaitFile(zmlctl_out_, "Listening on channel 30", &text)) << text;
  ASSERT_TRUE(WaitCapture(*a, kLimitMs, [scans_before](const auto& r) { return ScanEnableAnswers(r) > scans_before && PageScanOn(r); }))
      << a->program_log();
  std::string line;
  ASSERT_TRUE(peer->command("connect " + addr_a_, "^connecting ", kRigLineMs));
  ASSERT_TRUE(peer->wait("^conn handle=", kLimitMs, &line)) << PeerLogOf(peer);
  const std::string h = event_field(line, "handle");
  // The gateway's hands-free server is channel 1.
  ASSERT_TRUE(peer->command("rfcomm-connect " + h + " 1", "^rfcomm-connecting ", kRigLineMs));
  ASSERT_TRUE(peer->wait("^rfcomm-conn handle=" + h + " channel=1 cid=0x[0-9a-f]+ status=ok$", kLimitMs))
      << ReadAll(agent_out) << a->program_log() << PeerLogOf(peer);
  ASSERT_TRUE(WaitFile(zmlctl_out_, "Incoming " + addr_p + " (channel 30)", &text)) << text << a->program_log();
  ASSERT_NO_FATAL_FAILURE(PeerExchange(peer, h, "1", "AT+BRSF=127", {"+BRSF: 871", "OK"}));
  ASSERT_NO_FATAL_FAILURE(PeerExchange(peer, h, "1", "AT+CIND=?", {kCind, "OK"}));
  ASSERT_NO_FATAL_FAILURE(PeerExchange(peer, h, "1", "AT+CIND?", {"+CIND: 0,0,1", "OK"}));
  ASSERT_NO_FATAL_FAILURE(PeerExchange(peer, h, "1", "AT+CMER=3,0,0,1", {"OK"}));
  ASSERT_NO_FATAL_FAILURE(PeerExchange(peer, h, "1", "AT+CHLD=?", {"+CHLD: (0,1,2,3)", "OK", "+CIEV: 2,1", "RING"}));
  ASSERT_NO_FATAL_FAILURE(PeerExchange(peer, h, "1", "ATA", {"OK", "+CIEV: 1,1", "+CIEV: 2,0"}));
  ASSERT_NO_FATAL_FAILURE(PeerExchange(peer, h, "1", "AT+CHUP", {"OK", "+CIEV: 1,0"}));
  // The framework's disconnect takes the link down at the unit.
  ASSERT_TRUE(peer->wait("^disconn handle=" + h + " ", kLimitMs)) << a->program_log() << PeerLogOf(peer);
  EXPECT_EQ(ZmlctlStatus(), 0) << ReadAll(zmlctl_out_);
  const std::string out = ReadAll(zmlctl_out_);
  size_t at = 0;
  for (const char* l : {"AT< AT+BRSF=127", "AT< AT+CIND=?", "AT< AT+CIND?", "AT< AT+CMER=3,0,0,1", "AT< AT+CHLD=?",
                        "AT< ATA", "AT< AT+CHUP", "Disconnected"}) {
    const size_t f = out.find(l, at);
    ASSERT_NE(f, std::string::npos) << l << "\n" << out;
    at = f;
  }
  EXPECT_NE(ReadAll(agent_out).find("Paired with " + addr_p), std::string::npos) << ReadAll(agent_out);
  ExpectCaptureClean(a->capture_path());
  // The unit never searched A's records, so tshark learns the channel's
  // profile from us: A's server channel 1, in the session the unit started,
  // is DLCI 2 (direction bit 0). Every line both ways is in the AT stream it
  // decodes.
  std::string dec;
  ASSERT_EQ(run_command({"tshark", "-r", a->capture_path(), "-d", "btrfcomm.dlci==2,bthfp", "-Y", "bthfp", "-V"}, &dec),
            0)
      << dec;
  for (const char* c : {"AT Stream: AT+BRSF=127\\r", "AT Stream: AT+CIND=?\\r", "AT Stream: AT+CMER=3,0,0,1\\r",
                        "AT Stream: AT+CHLD=?\\r", "AT Stream: ATA\\r", "AT Stream: AT+CHUP\\r", "+BRSF: 871",
                        "\\r\\nRING\\r\\n", "+CIEV: 1,1", "+CIEV: 1,0", "+CHLD: (0,1,2,3)"})
    EXPECT_NE(dec.find(c), std::string::npos) << c << "\n" << dec;
  EXPECT_EQ(dec.find("Malformed"), std::string::npos) << dec;
}

// The framework's service list of a device the gateway is connected to
// names the connected hands-free service even when the device's records no
// longer offer it: B withdraws its hands-free record after the connection
// and keeps a headset record; A lists both.
TEST_F(AgRigTest, ServicesOfTheConnectedUnitNameItsHandsFreeService) {
  Phone* a = StartDaemon();
  ASSERT_TRUE(a);
  std::string addr_b, line;
  StackDriver* b = StartPhone("b", &addr_b, Legacy());
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->command("hf-record hf 5 0x001F", "^hf-record ", kRigLineMs, &line));
  const std::string hf_record = event_field(line, "handle");
  ASSERT_TRUE(b->command("hf-record hs 6", "^hf-record ", kRigLineMs));
  const std::string h = ListenAndWaitForGateway(b, "5");
  ASSERT_FALSE(h.empty());
  ASSERT_TRUE(MakeConnectable(b, *phones_[1], kRigLineMs, kRigLinkMs));

  zmlctl_out_ = Zmlctl(*a, {"ag", "connect", addr_b, "hf", ";", "ag", "wait", "AT+BRSF=", ";", "ag", "at", "+BRSF: 871",
                            ";", "ag", "at", "OK", ";", "services", addr_b, ";", "ag", "disconnect"});
  ASSERT_TRUE(b->wait("^rfc-mgmt handle=" + h + " result=0$", kLimitMs)) << ReadAll(zmlctl_out_) << a->program_log();
  ASSERT_TRUE(b->command("hf-watch " + h, "^hf-watch ", kRigLineMs));
  std::string out;
  ASSERT_TRUE(WaitFile(zmlctl_out_, "Connected " + addr_b + " (hands-free", &out)) << out;
  // The record goes; the unit's first command lets A's framework go on.
  ASSERT_TRUE(b->command("sdp-delete " + hf_record, "^sdp-delete ", kRigLineMs));
  ASSERT_NO_FATAL_FAILURE(Exchange(b, h, "AT+BRSF=127", {"+BRSF: 871", "OK"}));
  ASSERT_TRUE(b->wait("^rfc-mgmt handle=" + h + " result=", kLimitMs)) << ReadAll(zmlctl_out_) << a->program_log();
  EXPECT_EQ(ZmlctlStatus(), 0) << ReadAll(zmlctl_out_);
  out = ReadAll(zmlctl_out_);
  const size_t list = out.find("Services of " + addr_b);
  ASSERT_NE(list, std::string::npos) << out;
  EXPECT_NE(out.find("Headset ", list), std::string::npos) << out;
  EXPECT_NE(out.find("Handsfree ", list), std::string::npos) << out;
}

}  // namespace
}  // namespace zml::rig
