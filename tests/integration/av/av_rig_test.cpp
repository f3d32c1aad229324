// The AV module between two phones on one air, each running the stack
// driver. B plays the headset: two SBC sink endpoints (SEP 1 takes 44.1 kHz,
// SEP 2 48 kHz only) and the AVRCP controller. A's module opens a stream to
// B, configures SEP 1 (the only one its source can serve), starts and
// streams 10 s of SBC frames in real time, suspends, resumes, reconfigures
// and closes; B receives every packet in order and keeps byte-identical
// frames. A's module connects the remote control it found on B; B presses
// and releases PLAY, PAUSE and VOLUME_UP and sends a vendor-dependent
// metadata command, and A reports and answers each. tshark decodes AVDTP, AVCTP and
// AVRCP of both captures with nothing malformed.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;
constexpr int kSigMs = 30000;      // a signalling procedure with its channel set-up
constexpr int kStreamMs = 240000;  // 10 s of audio on a loaded machine
// SBC sink capabilities: SEP 1 44.1 kHz with every mode, SEP 2 48 kHz only.
constexpr const char* kSink44 = "0600002fff0235";
constexpr const char* kSink48 = "0600001fff0235";
// What A's source chooses from SEP 1: 44.1 kHz, joint stereo, 16 blocks,
// 8 subbands, loudness, bitpool 2..53.
constexpr const char* kConfig = "06000021150235";
constexpr const char* kReconfig = "06000021150220";  // the same with bitpool 2..32

std::string TempPath(const std::string& name) {
  return testing::TempDir() + "av_" + std::to_string(getpid()) + "_" + name;
}

std::string Au(uint32_t rate, size_t frames) {
  std::string b;
  auto put32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(char(v >> s));
  };
  put32(0x2E736E64);  // ".snd"
  put32(24);
  put32(uint32_t(frames * 4));
  put32(3);  // 16-bit linear
  put32(rate);
  put32(2);
  for (size_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    for (int16_t v : {int16_t(9000 * std::sin(2 * M_PI * 440 * t)), int16_t(8000 * std::sin(2 * M_PI * 660 * t))}) {
      b.push_back(char(uint16_t(v) >> 8));
      b.push_back(char(v));
    }
  }
  return b;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

std::vector<std::string> Fields(const std::string& capture, const std::string& filter,
                                const std::vector<std::string>& fields) {
  std::vector<std::string> argv = {"tshark", "-r", capture, "-Y", filter, "-T", "fields"};
  for (const std::string& f : fields) {
    argv.push_back("-e");
    argv.push_back(f);
  }
  std::string out;
  EXPECT_EQ(run_command(argv, &out), 0) << out;
  std::vector<std::string> lines;
  std::stringstream ls(out);
  std::string line;
  while (std::getline(ls, line)) {
    if (line.rfind("Running as", 0) == 0 || line.empty()) continue;
    for (char& c : line) {
      if (c == '\t') c = '/';
    }
    lines.push_back(line);
  }
  return lines;
}

struct Seen {
  std::set<std::string> signals;  // AVDTP "signal/message type"
  size_t media = 0;
  std::set<std::string> avrcp;                  // "opcode/ctype"
  std::multiset<std::string> pass;              // "operation/state/ctype"
};

Seen InCapture(const std::string& capture) {
  std::string all;
  EXPECT_EQ(run_command({"tshark", "-r", capture}, &all), 0) << all;
  EXPECT_EQ(all.find("Malformed"), std::string::npos) << all;
  EXPECT_EQ(all.find("malformed"), std::string::npos) << all;
  Seen s;
  for (const std::string& l : Fields(capture, "btavdtp.signal_id", {"btavdtp.signal_id", "btavdtp.message_type"}))
    s.signals.insert(l);
  s.media = Fields(capture, "bta2dp", {"frame.number"}).size();
  for (const std::string& l : Fields(capture, "btavrcp", {"btavrcp.opcode", "btavrcp.ctype"})) s.avrcp.insert(l);
  for (const std::string& l : Fields(capture, "btavrcp.passthrough.operation",
                                     {"btavrcp.passthrough.operation", "btavrcp.passthrough.state", "btavrcp.ctype"}))
    s.pass.insert(l);
  return s;
}

class AvRigTest : public PhoneRigTest<> {
 protected:
  void SetUp() override {
    PhoneRigTest<>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    a_ = StartPhone("a", &addr_a_);
    b_ = StartPhone("b", &addr_b_);
    ASSERT_TRUE(a_ && b_);
    Link(a_, b_, addr_a_, addr_b_);
    // B: the headset's sink endpoints, its record and its remote control.
    ASSERT_TRUE(b_->command("avdt-register 0 20 20 30", "^avdt-register status=0$", kLineMs));
    const char* first = SinksReversed() ? kSink48 : kSink44;
    const char* second = SinksReversed() ? kSink44 : kSink48;
    ASSERT_TRUE(b_->command(std::string("avdt-endpoint snk ") + first, "^avdt-endpoint handle=1$", kLineMs));
    ASSERT_TRUE(b_->command(std::string("avdt-endpoint snk ") + second, "^avdt-endpoint handle=2$", kLineMs));
    ASSERT_TRUE(b_->command("avdt-record snk Headset", "^avdt-record uuid=0x110b record=", kLineMs));
    ASSERT_TRUE(b_->command("avrc-register", "^avrc-register status=0$", kLineMs));
    ASSERT_TRUE(b_->command("avrc-record ct", "^avrc-record uuid=0x110e record=", kLineMs));
    ASSERT_TRUE(b_->command("avrc-listen ct", "^avrc-listen handle=", kLineMs, &line_));
    rc_b_ = event_field(line_, "handle");
    // A: the AV module with one audio stream endpoint.
    ASSERT_TRUE(a_->command("bta-av-enable", "^bta-av-enable status=0$", kLineMs));
    ASSERT_TRUE(a_->wait("^bta-av-enabled features=0x004b$", kLineMs)) << PhoneOf(a_).program_log();
    ASSERT_TRUE(a_->command("bta-av-register Phone Audio", "^bta-av-register status=0$", kLineMs));
    ASSERT_TRUE(a_->wait("^bta-av-registered chnl=0x40 hndl=0x41 app_id=0 status=0$", kLineMs))
        << PhoneOf(a_).program_log();
  }

  // B's 48 kHz endpoint first (SEP 1) and the 44.1 kHz one second.
  virtual bool SinksReversed() const { return false; }

  void Prepare(Phone& p) override {
    EXPECT_TRUE(p.write_file("/data/property/service.tzel.bt.avrc_company_id", "123456"));
    EXPECT_TRUE(p.write_file("/data/property/service.tzel.bt.TRC_BTAPP", "2"));
    EXPECT_TRUE(p.write_file("/data/property/service.tzel.bt.TRC_PROTOCOL", "3"));
  }

  // A opens the stream: B's SEP 1 is configured with A's choice, both sides open.
  void Open() {
    ASSERT_TRUE(a_->command("bta-av-open " + addr_b_ + " 0x41 rc", "^bta-av-open-req status=0$", kLineMs));
    ASSERT_TRUE(b_->wait("^avdt-config-ind handle=1 peer=" + addr_a_ + " status=0x00 codec=" + kConfig +
                             " int-seid=1 answer=0x00$",
                         kSigMs))
        << PhoneOf(b_).program_log() << PhoneOf(a_).program_log();
    ASSERT_TRUE(a_->wait("^bta-av-open hndl=0x41 peer=" + addr_b_ + " status=0 starting=0 edr=[0-3] seid=1 codec=" +
                             kConfig + " mtu=660$",
                         kSigMs, &line_))
        << PhoneOf(a_).program_log();
    ASSERT_TRUE(b_->wait("^avdt-open-ind handle=1 peer=" + addr_a_ + " status=0x00 ", kSigMs));
  }

  void Start() {
    ASSERT_TRUE(a_->command("bta-av-start", "^bta-av-start-req status=0$", kLineMs));
    ASSERT_TRUE(b_->wait("^avdt-start-ind handle=1 peer=" + addr_a_ + " status=0x00$", kSigMs));
    ASSERT_TRUE(a_->wait("^bta-av-start hndl=0x41 status=0 initiator=1 suspending=0$", kSigMs))
        << PhoneOf(a_).program_log();
  }

  void Suspend() {
    ASSERT_TRUE(a_->command("bta-av-stop suspend", "^bta-av-stop-req status=0$", kLineMs));
    ASSERT_TRUE(b_->wait("^avdt-suspend-ind handle=1 peer=" + addr_a_ + " status=0x00$", kSigMs));
    ASSERT_TRUE(a_->wait("^bta-av-suspend hndl=0x41 initiator=1 status=0$", kSigMs)) << PhoneOf(a_).program_log();
  }

  void Close(const std::string& b_handle = "1") {
    ASSERT_TRUE(a_->command("bta-av-close 0x41", "^bta-av-close-req status=0$", kLineMs));
    ASSERT_TRUE(b_->wait("^avdt-close-ind handle=" + b_handle + " peer=" + addr_a_ + " status=0x00$", kSigMs));
    ASSERT_TRUE(a_->wait("^bta-av-close hndl=0x41$", kSigMs)) << PhoneOf(a_).program_log();
  }

  // B presses or releases OP; A reports it with its state and B gets A's answer.
  void Pass(const std::string& op, const std::string& id, bool release, const std::string& answer) {
    const std::string verb = release ? "avrc-release" : "avrc-press";
    ASSERT_TRUE(b_->command(verb + " " + rc_b_ + " " + op, "^" + verb + " handle=" + rc_b_ + " label=", kLineMs, &line_));
    const std::string label = event_field(line_, "label");
    if (answer == "0x09") {
      ASSERT_TRUE(a_->wait("^bta-av-remote-cmd rc=" + rc_a_ + " op=" + op + " id=" + id + " state=" +
                               (release ? "release" : "press") + " ctype=0x09 label=" + label + " data=-$",
                           kSigMs))
          << PhoneOf(a_).program_log();
    }
    ASSERT_TRUE(b_->wait("^avrc-pass handle=" + rc_b_ + " label=" + label + " kind=rsp ctype=" + answer + " op=" + id +
                             " name=" + op + " state=" + (release ? "released" : "pressed") + " data=-$",
                         kSigMs))
        << PhoneOf(b_).program_log();
  }

  StackDriver* a_ = nullptr;
  StackDriver* b_ = nullptr;
  std::string addr_a_, addr_b_, rc_a_, rc_b_, line_;
};

TEST_F(AvRigTest, StreamToTheHeadsetAndTheHeadsetsRemoteControl) {
  // 10 s of stereo tones at 44.1 kHz, encoded with 8 subbands, 16 blocks,
  // loudness, joint stereo and bitpool 53: the frames A's call-outs serve.
  const std::string au = TempPath("tones.au"), sbc = TempPath("tones.sbc");
  WriteFile(au, Au(44100, 441000));
  std::string log;
  ASSERT_EQ(run_command({SBCENC_PROGRAM, "-s", "8", "-k", "16", "-a", "loudness", "-m", "joint", "-B", "328", au, sbc},
                        &log),
            0)
      << log;
  const std::string frames = ReadFile(sbc);
  ASSERT_GT(frames.size(), 300000u);
  ASSERT_EQ(uint8_t(frames[2]), 53);
  ASSERT_TRUE(PhoneOf(a_).write_file("/mnt/sdcard/tones.sbc", frames));
  ASSERT_TRUE(a_->command("bta-av-source tones.sbc", "^bta-av-source frames=", kLineMs, &line_));
  const unsigned n_frames = std::stoul(event_field(line_, "frames"));
  // MTU 660 takes five 119-byte frames and the payload header.
  const unsigned n_packets = (n_frames + 4) / 5;
  ASSERT_TRUE(b_->command("avdt-read 1 rx.sbc", "^avdt-read status=0$", kLineMs));

  Open();
  // A's module finds B's controller record and connects its target to it.
  ASSERT_TRUE(b_->wait("^avrc-open handle=" + rc_b_ + " peer=" + addr_a_ + " result=0$", kSigMs))
      << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->wait("^bta-av-rc-open rc=[0-3] peer=" + addr_b_ + " features=0x0002 status=0$", kSigMs, &line_));
  rc_a_ = event_field(line_, "rc");

  Start();
  // Every packet reaches B in order; the frames B kept are the ones sent.
  ASSERT_TRUE(b_->command("avdt-counters 1 " + std::to_string(n_packets), "^avdt-counters handle=1 ", kStreamMs, &line_))
      << PhoneOf(b_).program_log();
  EXPECT_EQ(event_field(line_, "rx-packets"), std::to_string(n_packets));
  EXPECT_EQ(event_field(line_, "rx-frames"), std::to_string(n_frames));
  EXPECT_EQ(event_field(line_, "seq-gaps"), "0");
  ASSERT_TRUE(a_->command("bta-av-stats", "^bta-av-stats ", kLineMs, &line_));
  EXPECT_EQ(event_field(line_, "sent"), std::to_string(n_frames));
  const std::string got = PhoneOf(b_).read_file("/mnt/sdcard/rx.sbc");
  EXPECT_EQ(got.size(), frames.size());
  EXPECT_TRUE(got == frames);

  // The remote control: A accepts PLAY and PAUSE and reports each press and
  // release; VOLUME_UP is not among the operations A's target takes.
  Pass("play", "0x44", false, "0x09");
  Pass("play", "0x44", true, "0x09");
  Pass("pause", "0x46", false, "0x09");
  Pass("pause", "0x46", true, "0x09");
  Pass("volume_up", "0x41", false, "0x08");
  Pass("volume_up", "0x41", true, "0x08");
  // A vendor-dependent metadata command (capabilities: events supported),
  // reported by A and answered with a metadata PDU through the module.
  ASSERT_TRUE(b_->command("avrc-vendor " + rc_b_ + " 1 0x001958 1000000103", "^avrc-vendor handle=" + rc_b_ + " label=",
                          kLineMs, &line_));
  const std::string label = event_field(line_, "label");
  ASSERT_TRUE(a_->wait("^bta-av-vendor-cmd rc=" + rc_a_ + " label=" + label +
                           " code=0x01 company=001958 len=5 data=1000000103$",
                       kSigMs))
      << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->command("bta-av-meta-rsp " + rc_a_ + " " + label + " 12 10000003030101", "^bta-av-meta-rsp count=1$",
                          kLineMs));
  ASSERT_TRUE(b_->wait("^avrc-vendor handle=" + rc_b_ + " label=" + label +
                           " kind=rsp ctype=0x0c subunit=9 company=0x001958 data=10000003030101$",
                       kSigMs))
      << PhoneOf(b_).program_log();

  // Suspend, resume, suspend again; reconfigure (suspend, then Reconfigure);
  // start on the new configuration and close.
  Suspend();
  Start();
  ASSERT_TRUE(a_->command(std::string("bta-av-reconfig 0x41 ") + kReconfig + " suspend",
                          "^bta-av-reconfig-req status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^avdt-suspend-ind handle=1 peer=" + addr_a_ + " status=0x00$", kSigMs));
  ASSERT_TRUE(b_->wait(std::string("^avdt-reconfig-ind handle=1 .*codec=") + kReconfig + " answer=0x00$", kSigMs));
  ASSERT_TRUE(a_->wait("^bta-av-reconfig hndl=0x41 status=0$", kSigMs)) << PhoneOf(a_).program_log();
  Start();
  Close();
  // The remote control bound to the stream goes with it.
  ASSERT_TRUE(a_->wait("^bta-av-rc-close rc=" + rc_a_ + " peer=" + addr_b_ + "$", kSigMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^avrc-close handle=" + rc_b_ + " ", kSigMs));

  // A second open of the same headset chooses SEP 1 again: nothing of the
  // first connection's choice is left to pick the 48 kHz endpoint.
  Open();
  Close();

  for (StackDriver* d : {a_, b_}) {
    SCOPED_TRACE(d == a_ ? "A's capture" : "B's capture");
    const Seen seen = InCapture(PhoneOf(d).capture_path());
    // Discover, Get Capabilities, Set Configuration, Open, Start, Suspend,
    // Close and Reconfigure, each with its accept.
    for (const char* s : {"0x01/0x00", "0x01/0x02", "0x02/0x00", "0x02/0x02", "0x03/0x00", "0x03/0x02", "0x05/0x00",
                          "0x05/0x02", "0x06/0x00", "0x06/0x02", "0x07/0x00", "0x07/0x02", "0x08/0x00", "0x08/0x02",
                          "0x09/0x00", "0x09/0x02"}) {
      EXPECT_TRUE(seen.signals.count(s)) << s;
    }
    EXPECT_GE(seen.media, n_packets);
    // Pass-through commands with their accepted and not-implemented answers,
    // the vendor-dependent command and its answer.
    for (const char* f : {"0x7c/0x00", "0x7c/0x09", "0x7c/0x08", "0x00/0x01", "0x00/0x0c"}) {
      EXPECT_TRUE(seen.avrcp.count(f)) << f;
    }
  }
  std::remove(au.c_str());
  std::remove(sbc.c_str());
}

// B, the headset, connects and configures A's source itself: A's module
// takes the stream as acceptor (the codec call-out checks the configuration
// and refuses one it cannot serve), collects B's capabilities, and reports
// the open, B's start, suspend and close.
TEST_F(AvRigTest, TheHeadsetConfiguresAndStartsTheStream) {
  ASSERT_TRUE(b_->command("avdt-discover " + addr_a_, "^avdt-discover-cfm peer=" + addr_a_ + " status=0x00 num=1$",
                          kSigMs))
      << PhoneOf(b_).program_log();
  ASSERT_TRUE(b_->wait("^avdt-sep seid=1 in-use=0 media=0 tsep=src$", kLineMs));
  // 48 kHz is outside A's capability: refused with the A2DP error of the field.
  ASSERT_TRUE(b_->command(std::string("avdt-setconfig 2 ") + addr_a_ + " 1 06000011150235",
                          "^avdt-setconfig status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^avdt-open-cfm handle=2 (peer=" + addr_a_ + " )?status=0xc4", kSigMs, &line_))
      << PhoneOf(b_).program_log() << PhoneOf(a_).program_log();
  // 44.1 kHz with A's own bitpool range is taken (no reconfiguration needed
  // before streaming).
  ASSERT_TRUE(b_->command(std::string("avdt-setconfig 1 ") + addr_a_ + " 1 " + kReconfig, "^avdt-setconfig status=0$",
                          kLineMs));
  ASSERT_TRUE(b_->wait("^avdt-open-cfm handle=1 peer=" + addr_a_ + " status=0x00 ", kSigMs))
      << PhoneOf(b_).program_log() << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->wait("^bta-av-open hndl=0x41 peer=" + addr_b_ + " status=0 starting=0 edr=[0-3] seid=1 codec=" +
                           kReconfig + " mtu=660$",
                       kSigMs))
      << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->command("avdt-start 1", "^avdt-start status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^avdt-start-cfm handle=1 peer=" + addr_a_ + " status=0x00$", kSigMs));
  ASSERT_TRUE(a_->wait("^bta-av-start hndl=0x41 status=0 initiator=0 suspending=0$", kSigMs))
      << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->command("avdt-suspend 1", "^avdt-suspend status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^avdt-suspend-cfm handle=1 peer=" + addr_a_ + " status=0x00$", kSigMs));
  ASSERT_TRUE(a_->wait("^bta-av-suspend hndl=0x41 initiator=0 status=0$", kSigMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->command("bta-av-state 0x41", "^bta-av-state hndl=0x41 state=OPEN started=0 ", kLineMs));
  ASSERT_TRUE(b_->command("avdt-close 1", "^avdt-close status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^avdt-close-cfm handle=1 ", kSigMs));
  ASSERT_TRUE(a_->wait("^bta-av-close hndl=0x41$", kSigMs)) << PhoneOf(a_).program_log();

  for (StackDriver* d : {a_, b_}) {
    SCOPED_TRACE(d == a_ ? "A's capture" : "B's capture");
    const Seen seen = InCapture(PhoneOf(d).capture_path());
    // Set Configuration refused and accepted, Get Capabilities from A.
    for (const char* s : {"0x03/0x00", "0x03/0x03", "0x03/0x02", "0x02/0x00", "0x02/0x02", "0x07/0x02",
                          "0x09/0x02", "0x08/0x02"}) {
      EXPECT_TRUE(seen.signals.count(s)) << s;
    }
  }
}

// B offers the 48 kHz endpoint first: A's source is refused by it and
// configures SEP 2, on the first open and again on the next one, when the
// first connection's choice is still on record.
class AvRigReversedTest : public AvRigTest {
 protected:
  bool SinksReversed() const override { return true; }
};

TEST_F(AvRigReversedTest, AnEndpointTheSourceCannotServeIsNeverChosen) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first open" : "second open");
    ASSERT_TRUE(a_->command("bta-av-open " + addr_b_ + " 0x41 norc", "^bta-av-open-req status=0$", kLineMs));
    ASSERT_TRUE(b_->wait("^avdt-config-ind handle=2 peer=" + addr_a_ + " status=0x00 codec=" + kConfig +
                             " int-seid=1 answer=0x00$",
                         kSigMs))
        << PhoneOf(b_).program_log() << PhoneOf(a_).program_log();
    ASSERT_TRUE(a_->wait("^bta-av-open hndl=0x41 peer=" + addr_b_ + " status=0 starting=0 edr=[0-3] seid=2 codec=" +
                             kConfig + " mtu=660$",
                         kSigMs))
        << PhoneOf(a_).program_log();
    Close("2");
  }
  // Every Set Configuration on the air names SEP 2; SEP 1 was never configured.
  for (StackDriver* d : {a_, b_}) {
    SCOPED_TRACE(d == a_ ? "A's capture" : "B's capture");
    const std::vector<std::string> configured =
        Fields(PhoneOf(d).capture_path(), "btavdtp.signal_id == 0x03 && btavdtp.message_type == 0x00",
               {"btavdtp.acp_seid"});
    EXPECT_EQ(configured, (std::vector<std::string>{"2", "2"}));
  }
}

}  // namespace
}  // namespace zml::rig
