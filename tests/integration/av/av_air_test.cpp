// The AV module's other paths between two phones on one air, each running
// the stack driver: A's module (the phone) and B (the peer, AVDTP and AVRCP
// verbs). A video stream to B's video sink endpoint (open, start, suspend,
// close, the H.263 configuration decoded by tshark); a reconfiguration by
// close and reopen; a remote-control-only peer; a voice link that suspends
// the stream; delay reports from the sink.
// tshark decodes both captures with nothing malformed.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;
constexpr int kSigMs = 30000;  // a signalling procedure with its channel set-up
// B's SBC sink capability (44.1 kHz, every mode), A's choice from it, and
// the same with bitpool 2..32.
constexpr const char* kSink44 = "0600002fff0235";
constexpr const char* kConfig = "06000021150235";
constexpr const char* kReconfig = "06000021150220";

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

// AVDTP "signal/message type" pairs of a capture, which must decode cleanly.
std::vector<std::string> Signals(const std::string& capture) {
  std::string all;
  EXPECT_EQ(run_command({"tshark", "-r", capture}, &all), 0) << all;
  EXPECT_EQ(all.find("Malformed"), std::string::npos) << all;
  EXPECT_EQ(all.find("malformed"), std::string::npos) << all;
  return Fields(capture, "btavdtp.signal_id", {"btavdtp.signal_id", "btavdtp.message_type"});
}
bool Contains(const std::vector<std::string>& v, const std::string& s) {
  for (const std::string& x : v)
    if (x == s) return true;
  return false;
}

class AvAirTest : public PhoneRigTest<> {
 protected:
  void SetUp() override {
    PhoneRigTest<>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    a_ = StartPhone("a", &addr_a_);
    b_ = StartPhone("b", &addr_b_);
    ASSERT_TRUE(a_ && b_);
    if (PeerPages()) {
      Link(b_, a_, addr_b_, addr_a_);
    } else {
      Link(a_, b_, addr_a_, addr_b_);
    }
    ASSERT_TRUE(b_->command("avdt-register 0 20 20 30", "^avdt-register status=0$", kLineMs));
  }

  // B pages A, so that A is the slave of the link.
  virtual bool PeerPages() const { return false; }

  void Prepare(Phone& p) override {
    EXPECT_TRUE(p.write_file("/data/property/service.tzel.bt.avrc_company_id", "123456"));
    EXPECT_TRUE(p.write_file("/data/property/service.tzel.bt.TRC_BTAPP", "2"));
    EXPECT_TRUE(p.write_file("/data/property/service.tzel.bt.TRC_PROTOCOL", "3"));
  }

  // A's module with FEATURES and one audio stream endpoint (0x41).
  void EnableAudio(const std::string& features) {
    ASSERT_TRUE(a_->command("bta-av-enable " + features, "^bta-av-enable status=0$", kLineMs));
    ASSERT_TRUE(a_->wait("^bta-av-enabled features=", kLineMs)) << PhoneOf(a_).program_log();
    ASSERT_TRUE(a_->command("bta-av-register Phone Audio", "^bta-av-register status=0$", kLineMs));
    ASSERT_TRUE(a_->wait("^bta-av-registered chnl=0x40 hndl=0x41 app_id=0 status=0$", kLineMs))
        << PhoneOf(a_).program_log();
  }

  // A opens its audio stream to B's SEP 1 (B's endpoint handle 1).
  void OpenAudio() {
    ASSERT_TRUE(a_->command("bta-av-open " + addr_b_ + " 0x41 norc", "^bta-av-open-req status=0$", kLineMs));
    ASSERT_TRUE(b_->wait("^avdt-config-ind handle=1 peer=" + addr_a_ + " status=0x00 codec=" + kConfig +
                             " int-seid=1 answer=0x00$",
                         kSigMs))
        << PhoneOf(b_).program_log() << PhoneOf(a_).program_log();
    ASSERT_TRUE(a_->wait("^bta-av-open hndl=0x41 peer=" + addr_b_ + " status=0 starting=0 edr=[0-3] seid=1 codec=" +
                             kConfig + " mtu=660$",
                         kSigMs))
        << PhoneOf(a_).program_log();
    ASSERT_TRUE(b_->wait("^avdt-open-ind handle=1 peer=" + addr_a_ + " status=0x00 ", kSigMs));
  }

  void Close(const std::string& hndl) {
    ASSERT_TRUE(a_->command("bta-av-close " + hndl, "^bta-av-close-req status=0$", kLineMs));
    ASSERT_TRUE(b_->wait("^avdt-close-ind handle=1 peer=" + addr_a_ + " status=0x00$", kSigMs));
    ASSERT_TRUE(a_->wait("^bta-av-close hndl=" + hndl + "$", kSigMs)) << PhoneOf(a_).program_log();
  }

  StackDriver* a_ = nullptr;
  StackDriver* b_ = nullptr;
  std::string addr_a_, addr_b_, line_;
};

// A registers a video stream (0x81) and opens it to B's video sink: A finds
// B's Video Sink record, takes B's H.263 baseline endpoint (offering levels
// 10, 20 and 30) with level 10, starts, suspends and closes. tshark reads the
// configuration as H.263 baseline at level 10.
TEST_F(AvAirTest, AVideoStreamOpensOnTheSinksVideoEndpointStartsSuspendsAndCloses) {
  ASSERT_TRUE(b_->command("avdt-endpoint vsnk 031001e0", "^avdt-endpoint handle=1$", kLineMs));
  ASSERT_TRUE(b_->command("avdt-record vsnk Screen", "^avdt-record uuid=0x1304 record=", kLineMs));
  ASSERT_TRUE(a_->command("bta-av-enable", "^bta-av-enable status=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bta-av-enabled features=", kLineMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->command("bta-av-register-video Phone Video", "^bta-av-register-video status=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bta-av-registered chnl=0x80 hndl=0x81 app_id=0 status=0$", kLineMs))
      << PhoneOf(a_).program_log();
  // B sees A's endpoint as a video source.
  ASSERT_TRUE(b_->command("avdt-discover " + addr_a_, "^avdt-discover-cfm peer=" + addr_a_ + " status=0x00 num=1$",
                          kSigMs))
      << PhoneOf(b_).program_log();
  ASSERT_TRUE(b_->wait("^avdt-sep seid=1 in-use=0 media=1 tsep=src$", kLineMs));
  ASSERT_TRUE(b_->command("avdt-disconnect " + addr_a_, "^avdt-disconnect status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^avdt-disconnect ", kSigMs));

  ASSERT_TRUE(a_->command("bta-av-open " + addr_b_ + " 0x81 norc", "^bta-av-open-req status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^avdt-config-ind handle=1 peer=" + addr_a_ + " status=0x00 codec=03100180 int-seid=1 answer=0x00$",
                       kSigMs))
      << PhoneOf(b_).program_log() << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->wait("^bta-av-open hndl=0x81 peer=" + addr_b_ + " status=0 starting=0 edr=[0-3] seid=1 codec=03100180 mtu=660$",
                       kSigMs))
      << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^avdt-open-ind handle=1 peer=" + addr_a_ + " status=0x00 ", kSigMs));
  ASSERT_TRUE(a_->command("bta-av-start", "^bta-av-start-req status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^avdt-start-ind handle=1 peer=" + addr_a_ + " status=0x00$", kSigMs));
  ASSERT_TRUE(a_->wait("^bta-av-start hndl=0x81 status=0 initiator=1 suspending=0$", kSigMs))
      << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->command("bta-av-stop suspend", "^bta-av-stop-req status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^avdt-suspend-ind handle=1 peer=" + addr_a_ + " status=0x00$", kSigMs));
  ASSERT_TRUE(a_->wait("^bta-av-suspend hndl=0x81 initiator=1 status=0$", kSigMs)) << PhoneOf(a_).program_log();
  Close("0x81");

  for (StackDriver* d : {a_, b_}) {
    SCOPED_TRACE(d == a_ ? "A's capture" : "B's capture");
    const std::string cap = PhoneOf(d).capture_path();
    const std::vector<std::string> signals = Signals(cap);
    for (const char* s : {"0x01/0x02", "0x02/0x02", "0x03/0x00", "0x03/0x02", "0x06/0x02", "0x07/0x02", "0x09/0x02",
                          "0x08/0x02"}) {
      EXPECT_TRUE(Contains(signals, s)) << s;
    }
    // A's Set Configuration: video media, H.263 baseline, level 10 only.
    const std::vector<std::string> setconfig =
        Fields(cap, "btavdtp.signal_id == 0x03 && btavdtp.message_type == 0x00",
               {"btavdtp.media_codec_media_type", "btavdtp.media_codec_video_type", "btavdtp.codec.h264.level.10",
                "btavdtp.codec.h264.level.20"});
    ASSERT_EQ(setconfig.size(), 1u);
    EXPECT_EQ(setconfig[0], "0x01/0x01/1/0") << "media type, codec type, level 10, level 20";
  }
}

// Both sides open at once: B starts a discovery of A's endpoints (its
// signalling channel to A) while A's module opens its stream to B. However
// the two meet on the air, A ends with one stream open on B's SEP 1 with its
// own configuration, B's discovery is answered, and the stream starts.
TEST_F(AvAirTest, BothSidesOpeningAtOnceEndWithOneStream) {
  ASSERT_TRUE(b_->command(std::string("avdt-endpoint snk ") + kSink44, "^avdt-endpoint handle=1$", kLineMs));
  ASSERT_TRUE(b_->command("avdt-record snk Headset", "^avdt-record uuid=0x110b record=", kLineMs));
  EnableAudio("0x0003");
  // B's discovery goes out without waiting for its answer (echo marks that
  // the driver read the line), then A's open at once.
  ASSERT_TRUE(b_->command("avdt-discover " + addr_a_ + "\necho both", "^echo text=\"both\"$", kLineMs));
  ASSERT_TRUE(a_->command("bta-av-open " + addr_b_ + " 0x41 norc", "^bta-av-open-req status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^avdt-discover-cfm peer=" + addr_a_ + " status=0x00 num=1$", kSigMs))
      << PhoneOf(b_).program_log() << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^avdt-config-ind handle=1 peer=" + addr_a_ + " status=0x00 codec=" + kConfig +
                           " int-seid=1 answer=0x00$",
                       kSigMs))
      << PhoneOf(b_).program_log() << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->wait("^bta-av-open hndl=0x41 peer=" + addr_b_ + " status=0 starting=0 edr=[0-3] seid=1 codec=" +
                           kConfig + " mtu=660$",
                       kSigMs))
      << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^avdt-open-ind handle=1 peer=" + addr_a_ + " status=0x00 ", kSigMs));
  ASSERT_TRUE(a_->command("bta-av-start", "^bta-av-start-req status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^avdt-start-ind handle=1 peer=" + addr_a_ + " status=0x00$", kSigMs));
  ASSERT_TRUE(a_->wait("^bta-av-start hndl=0x41 status=0 initiator=1 suspending=0$", kSigMs))
      << PhoneOf(a_).program_log();
  Close("0x41");
  // One open only, and one signalling channel between the two.
  size_t opens = 0;
  for (const std::string& l : a_->lines())
    if (l.rfind("bta-av-open hndl=", 0) == 0) ++opens;
  EXPECT_EQ(opens, 1u);

  for (StackDriver* d : {a_, b_}) {
    SCOPED_TRACE(d == a_ ? "A's capture" : "B's capture");
    const std::string cap = PhoneOf(d).capture_path();
    const std::vector<std::string> signals = Signals(cap);
    EXPECT_EQ(std::count(signals.begin(), signals.end(), "0x03/0x00"), 1) << "one Set Configuration";
    EXPECT_TRUE(Contains(signals, "0x03/0x02"));
  }
}

// A reconfigures its stream by closing and opening it again: B sees the
// stream closed, then configured with the new codec information and opened;
// A reports the reconfiguration and streams on the new configuration.
TEST_F(AvAirTest, AReconfigurationByCloseAndReopenConfiguresTheNewCodec) {
  ASSERT_TRUE(b_->command(std::string("avdt-endpoint snk ") + kSink44, "^avdt-endpoint handle=1$", kLineMs));
  ASSERT_TRUE(b_->command("avdt-record snk Headset", "^avdt-record uuid=0x110b record=", kLineMs));
  EnableAudio("0x0003");
  OpenAudio();
  ASSERT_TRUE(a_->command(std::string("bta-av-reconfig 0x41 ") + kReconfig + " close", "^bta-av-reconfig-req status=0$",
                          kLineMs));
  ASSERT_TRUE(b_->wait("^avdt-close-ind handle=1 peer=" + addr_a_ + " status=0x00$", kSigMs))
      << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^avdt-config-ind handle=1 peer=" + addr_a_ + " status=0x00 codec=" + kReconfig +
                           " int-seid=1 answer=0x00$",
                       kSigMs))
      << PhoneOf(b_).program_log() << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^avdt-open-ind handle=1 peer=" + addr_a_ + " status=0x00 ", kSigMs));
  ASSERT_TRUE(a_->wait("^bta-av-reconfig hndl=0x41 status=0$", kSigMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->command("bta-av-state 0x41", "^bta-av-state hndl=0x41 state=OPEN ", kLineMs));
  ASSERT_TRUE(a_->command("bta-av-start", "^bta-av-start-req status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^avdt-start-ind handle=1 peer=" + addr_a_ + " status=0x00$", kSigMs));
  ASSERT_TRUE(a_->wait("^bta-av-start hndl=0x41 status=0 initiator=1 suspending=0$", kSigMs))
      << PhoneOf(a_).program_log();
  Close("0x41");

  for (StackDriver* d : {a_, b_}) {
    SCOPED_TRACE(d == a_ ? "A's capture" : "B's capture");
    const std::string cap = PhoneOf(d).capture_path();
    Signals(cap);
    // Two Set Configurations, the second with the new maximum bitpool, and
    // two Closes; no Reconfigure.
    const std::vector<std::string> configured =
        Fields(cap, "btavdtp.signal_id == 0x03 && btavdtp.message_type == 0x00", {"btavdtp.codec.sbc.maximum_bitpool"});
    EXPECT_EQ(configured, (std::vector<std::string>{"53", "32"}));
    EXPECT_EQ(Fields(cap, "btavdtp.signal_id == 0x08 && btavdtp.message_type == 0x00", {"frame.number"}).size(), 2u);
    EXPECT_TRUE(Fields(cap, "btavdtp.signal_id == 0x05", {"frame.number"}).empty());
  }
}

// B connects only a remote control (no stream): A's listening target takes
// it on the remote-control-only link and reports it; B's PLAY press and
// release are accepted and reported with their state, VOLUME_UP is answered
// NOT IMPLEMENTED; B's close is reported.
TEST_F(AvAirTest, ARemoteControlOnlyPeerIsTakenAndItsCommandsAnswered) {
  EnableAudio("0x004b");
  ASSERT_TRUE(b_->command("avrc-register", "^avrc-register status=0$", kLineMs));
  ASSERT_TRUE(b_->command("avrc-connect " + addr_a_ + " ct", "^avrc-connect handle=", kLineMs, &line_));
  const std::string rc_b = event_field(line_, "handle");
  ASSERT_TRUE(b_->wait("^avrc-open handle=" + rc_b + " peer=" + addr_a_ + " result=0$", kSigMs))
      << PhoneOf(b_).program_log();
  ASSERT_TRUE(a_->wait("^bta-av-rc-open rc=[0-3] peer=" + addr_b_ + " features=0x0002 status=0$", kSigMs, &line_))
      << PhoneOf(a_).program_log();
  const std::string rc_a = event_field(line_, "rc");
  for (const bool release : {false, true}) {
    const std::string verb = release ? "avrc-release" : "avrc-press";
    ASSERT_TRUE(b_->command(verb + " " + rc_b + " play", "^" + verb + " handle=" + rc_b + " label=", kLineMs, &line_));
    const std::string label = event_field(line_, "label");
    ASSERT_TRUE(a_->wait("^bta-av-remote-cmd rc=" + rc_a + " op=play id=0x44 state=" + (release ? "release" : "press") +
                             " ctype=0x09 label=" + label + " data=-$",
                         kSigMs))
        << PhoneOf(a_).program_log();
    ASSERT_TRUE(b_->wait("^avrc-pass handle=" + rc_b + " label=" + label + " kind=rsp ctype=0x09 op=0x44 name=play state=" +
                             (release ? "released" : "pressed") + " data=-$",
                         kSigMs));
  }
  ASSERT_TRUE(b_->command("avrc-press " + rc_b + " volume_up", "^avrc-press handle=" + rc_b + " label=", kLineMs, &line_));
  const std::string label = event_field(line_, "label");
  ASSERT_TRUE(b_->wait("^avrc-pass handle=" + rc_b + " label=" + label +
                           " kind=rsp ctype=0x08 op=0x41 name=volume_up state=pressed data=-$",
                       kSigMs));
  ASSERT_TRUE(b_->command("avrc-close " + rc_b, "^avrc-close status=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bta-av-rc-close rc=" + rc_a + " peer=" + addr_b_ + "$", kSigMs)) << PhoneOf(a_).program_log();

  for (StackDriver* d : {a_, b_}) {
    SCOPED_TRACE(d == a_ ? "A's capture" : "B's capture");
    const std::string cap = PhoneOf(d).capture_path();
    Signals(cap);
    EXPECT_TRUE(Fields(cap, "btavdtp", {"frame.number"}).empty()) << "no stream was set up";
    const std::vector<std::string> pass =
        Fields(cap, "btavrcp.passthrough.operation", {"btavrcp.passthrough.operation", "btavrcp.ctype"});
    for (const char* p : {"0x44/0x00", "0x44/0x09", "0x41/0x00", "0x41/0x08"}) EXPECT_TRUE(Contains(pass, p)) << p;
  }
}

// A voice link to the headset while A streams (announced as the audio
// gateway announces a call's voice link): A suspends the stream and reports
// it; when the voice link goes, A starts the stream again.
TEST_F(AvAirTest, AVoiceLinkSuspendsTheStreamAndItsEndStartsItAgain) {
  ASSERT_TRUE(b_->command(std::string("avdt-endpoint snk ") + kSink44, "^avdt-endpoint handle=1$", kLineMs));
  ASSERT_TRUE(b_->command("avdt-record snk Headset", "^avdt-record uuid=0x110b record=", kLineMs));
  ASSERT_TRUE(b_->command("sco-listen " + addr_a_, "^sco-listen status=1$", kLineMs));
  EnableAudio("0x0003");
  OpenAudio();
  ASSERT_TRUE(a_->command("bta-av-start", "^bta-av-start-req status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^avdt-start-ind handle=1 peer=" + addr_a_ + " status=0x00$", kSigMs));
  ASSERT_TRUE(a_->wait("^bta-av-start hndl=0x41 status=0 initiator=1 suspending=0$", kSigMs))
      << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->command("bta-av-sco-hook on", "^bta-av-sco-hook status=0$", kLineMs));
  ASSERT_TRUE(a_->command("sco-create " + addr_b_, "^sco-create status=1$", kLineMs));
  ASSERT_TRUE(a_->wait("^sco-up inx=0 ", kSigMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^avdt-suspend-ind handle=1 peer=" + addr_a_ + " status=0x00$", kSigMs))
      << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->wait("^bta-av-suspend hndl=0x41 initiator=1 status=0$", kSigMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->command("bta-av-state 0x41", "^bta-av-state hndl=0x41 state=OPEN started=0 ", kLineMs));
  ASSERT_TRUE(a_->command("sco-remove", "^sco-remove status=", kLineMs));
  ASSERT_TRUE(a_->wait("^sco-down ", kSigMs));
  ASSERT_TRUE(b_->wait("^avdt-start-ind handle=1 peer=" + addr_a_ + " status=0x00$", kSigMs))
      << PhoneOf(a_).program_log();
  ASSERT_TRUE(a_->wait("^bta-av-start hndl=0x41 status=0 initiator=1 suspending=0$", kSigMs))
      << PhoneOf(a_).program_log();
  Close("0x41");

  for (StackDriver* d : {a_, b_}) {
    SCOPED_TRACE(d == a_ ? "A's capture" : "B's capture");
    const std::vector<std::string> signals = Signals(PhoneOf(d).capture_path());
    // Start, Suspend and the second Start, each accepted.
    EXPECT_EQ(std::count(signals.begin(), signals.end(), "0x07/0x02"), 2);
    EXPECT_EQ(std::count(signals.begin(), signals.end(), "0x09/0x02"), 1);
  }
}

// With delay reporting on both sides the stream is configured with it, and
// each delay B reports reaches A's codec call-out with its value.
TEST_F(AvAirTest, TheSinksDelayReportsReachTheCodec) {
  ASSERT_TRUE(b_->command(std::string("avdt-endpoint snk ") + kSink44 + " 0 1", "^avdt-endpoint handle=1$", kLineMs));
  ASSERT_TRUE(b_->command("avdt-record snk Headset", "^avdt-record uuid=0x110b record=", kLineMs));
  EnableAudio("0x0403");
  ASSERT_TRUE(a_->command("bta-av-open " + addr_b_ + " 0x41 norc", "^bta-av-open-req status=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^bta-av-open hndl=0x41 peer=" + addr_b_ + " status=0 ", kSigMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^avdt-open-ind handle=1 peer=" + addr_a_ + " status=0x00 ", kSigMs));
  for (const char* delay : {"1500", "2300"}) {
    ASSERT_TRUE(b_->command(std::string("avdt-delay 1 ") + delay, "^avdt-delay status=0$", kLineMs));
    ASSERT_TRUE(a_->wait(std::string("^bta-av-delay hndl=0x41 delay=") + delay + "$", kSigMs))
        << PhoneOf(a_).program_log();
  }
  Close("0x41");

  for (StackDriver* d : {a_, b_}) {
    SCOPED_TRACE(d == a_ ? "A's capture" : "B's capture");
    const std::string cap = PhoneOf(d).capture_path();
    Signals(cap);
    // Both Delay Reports with their accepts.
    EXPECT_EQ(Fields(cap, "btavdtp.signal_id == 0x0d && btavdtp.message_type == 0x00", {"frame.number"}).size(), 2u);
    EXPECT_EQ(Fields(cap, "btavdtp.signal_id == 0x0d && btavdtp.message_type == 0x02", {"frame.number"}).size(), 2u);
  }
}

// B paged A, so A is the slave of the link. A's module, which wants to be
// master of its AV links, asks for the role switch before it opens the
// stream (the air has no role switch: the chip model answers it), and opens
// once the link reports A as master.
class AvAirSlaveTest : public AvAirTest {
 protected:
  bool PeerPages() const override { return true; }
};

TEST_F(AvAirSlaveTest, TheOpenWaitsForTheSwitchToMaster) {
  ASSERT_TRUE(b_->command(std::string("avdt-endpoint snk ") + kSink44, "^avdt-endpoint handle=1$", kLineMs));
  ASSERT_TRUE(b_->command("avdt-record snk Headset", "^avdt-record uuid=0x110b record=", kLineMs));
  EnableAudio("0x0103");
  OpenAudio();
  Close("0x41");

  const std::string cap = PhoneOf(a_).capture_path();
  Signals(cap);
  // Switch Role to master, its Role Change (status 0, master) before the
  // first AVDTP frame.
  const std::vector<std::string> switch_cmd =
      Fields(cap, "bthci_cmd.opcode == 0x080b", {"frame.number", "bthci_cmd.role"});
  ASSERT_EQ(switch_cmd.size(), 1u);
  EXPECT_EQ(switch_cmd[0].substr(switch_cmd[0].find('/') + 1), "0x00");
  const std::vector<std::string> change =
      Fields(cap, "bthci_evt.code == 0x12", {"frame.number", "bthci_evt.status", "bthci_evt.role"});
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(change[0].substr(change[0].find('/') + 1), "0x00/0x00");
  const std::vector<std::string> avdtp = Fields(cap, "btavdtp", {"frame.number"});
  ASSERT_FALSE(avdtp.empty());
  EXPECT_LT(std::stoul(change[0]), std::stoul(avdtp[0]));
}

}  // namespace
}  // namespace zml::rig
