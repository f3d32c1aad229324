// The HID host protocol between two phones on one air, each running the
// stack driver: B plays a keyboard (its record with a report descriptor,
// the HID PSMs, input reports, answers on the control channel); A's HID
// host reads the record through SDP, adds the device, connects both
// channels, receives the key reports in order, asks for a report (whose
// bytes must reach it), sets the LED output report, the protocol and the
// idle rate, and sees B's virtual cable unplug close the channels. tshark
// decodes the HID frames of both captures with nothing malformed.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;
constexpr int kConnMs = 30000;

class HidRigTest : public PhoneRigTest<> {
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

TEST_F(HidRigTest, KeyboardReportsReachTheHostInOrder) {
  std::string line;
  ASSERT_TRUE(b_->command("hidd-register Rig Keyboard", "^(hidd-register|error)", kLineMs, &line));
  ASSERT_EQ(line.rfind("hidd-register status=0 descriptor=", 0), 0u) << line;
  const std::string descriptor = line.substr(line.find("descriptor=") + 11);
  ASSERT_TRUE(a_->command("hidh-register", "^hidh-register status=0$", kLineMs));

  // The record: the descriptor whole, the booleans as the mask.
  ASSERT_TRUE(a_->command("hidh-sdp " + addr_b_, "^hidh-sdp-start status=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^hidh-sdp result=0 ", kConnMs, &line)) << PhoneOf(a_).program_log();
  EXPECT_NE(line.find(" mask=0x0005 "), std::string::npos) << line;
  EXPECT_NE(line.find(" name=\"Rig Keyboard\" release=0x0100 parser=0x0111 subclass=0x40 "), std::string::npos)
      << line;
  EXPECT_NE(line.find(" descriptor=" + descriptor), std::string::npos) << line;

  ASSERT_TRUE(a_->command("hidh-add " + addr_b_ + " 0x0005", "^hidh-add handle=0$", kLineMs));
  ASSERT_TRUE(a_->command("hidh-open 0", "^hidh-open status=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^hidh-event handle=0 event=0 data=0x0000$", kConnMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^hidd-open host=" + addr_a_ + "$", kConnMs)) << PhoneOf(b_).program_log();

  // Key reports: "hello" pressed and released, in order.
  const char* keys[] = {"0b", "08", "0f", "0f", "12"};
  for (const char* k : keys) {
    for (const std::string& r : {std::string("0000") + k + "0000000000", std::string("0000000000000000")}) {
      ASSERT_TRUE(b_->command("hidd-send " + r, "^hidd-send len=8$", kLineMs));
      ASSERT_TRUE(a_->wait("^hidh-event handle=0 event=3 data=0x0001 report=" + r + "$", kConnMs))
          << PhoneOf(a_).program_log();
    }
  }
  // GET_REPORT: the answer hands the report bytes over.
  ASSERT_TRUE(b_->command("hidd-send 0200040000000000", "^hidd-send ", kLineMs));
  ASSERT_TRUE(a_->wait("^hidh-event handle=0 event=3 data=0x0001 report=0200040000000000$", kConnMs));
  ASSERT_TRUE(a_->command("hidh-write 0 4 1 0 0", "^hidh-write status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^hidd-ctrl type=0x04 param=0x01 data=-$", kConnMs));
  ASSERT_TRUE(a_->wait("^hidh-event handle=0 event=5 data=0x0001 report=0200040000000000$", kConnMs))
      << PhoneOf(a_).program_log();
  // The LED output report both ways a host sends it, then protocol and idle.
  ASSERT_TRUE(a_->command("hidh-write 0 5 2 0 0 02", "^hidh-write status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^hidd-set-report type=0x02 report=02$", kConnMs));
  ASSERT_TRUE(a_->wait("^hidh-event handle=0 event=7 data=0x0000$", kConnMs));
  // On the interrupt channel in the boot form (report id 1, then the LEDs),
  // the form tshark decodes a keyboard's output report in.
  ASSERT_TRUE(a_->command("hidh-write 0 10 2 0 0 0102", "^hidh-write status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^hidd-output param=0x02 report=0102$", kConnMs));
  ASSERT_TRUE(a_->command("hidh-write 0 7 0 0 0", "^hidh-write status=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^hidh-event handle=0 event=7 data=0x0000$", kConnMs));
  // (GET_PROTOCOL, one header byte, is left to the unit tests: this tshark
  // calls that request malformed.)
  ASSERT_TRUE(a_->command("hidh-write 0 9 0 125 0", "^hidh-write status=0$", kLineMs));
  ASSERT_TRUE(b_->wait("^hidd-ctrl type=0x09 param=0x00 data=7d$", kConnMs));

  // The link is lost; the keyboard (reconnect initiate in its mask) pages
  // the host again and opens both channels itself; its reports flow again.
  ASSERT_TRUE(a_->command("acl-disconnect " + addr_b_, "^acl-disconnect ", kLineMs));
  ASSERT_TRUE(a_->wait("^hidh-event handle=0 event=1 ", kConnMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^hidd-close$", kConnMs));
  ASSERT_TRUE(a_->wait("^acl-down bdaddr=" + addr_b_ + " ", kConnMs));
  // The keyboard pages only once its side of the old link is gone too.
  ASSERT_TRUE(b_->wait("^acl-down bdaddr=" + addr_a_ + " ", kConnMs));
  ASSERT_TRUE(MakeConnectable(a_, PhoneOf(a_), kLineMs, kConnMs));
  ASSERT_TRUE(b_->command("hidd-connect " + addr_a_, "^hidd-connect status=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^hidh-event handle=0 event=0 data=0x0000$", kConnMs))
      << PhoneOf(a_).program_log() << "\n---- b\n" << PhoneOf(b_).program_log();
  ASSERT_TRUE(b_->wait("^hidd-open host=" + addr_a_ + "$", kConnMs)) << PhoneOf(b_).program_log();
  ASSERT_TRUE(b_->command("hidd-send 0000170000000000", "^hidd-send len=8$", kLineMs));
  ASSERT_TRUE(a_->wait("^hidh-event handle=0 event=3 data=0x0001 report=0000170000000000$", kConnMs));

  // B unplugs: A reports the unplug, then the close.
  ASSERT_TRUE(b_->command("hidd-unplug", "^hidd-unplug status=0$", kLineMs));
  ASSERT_TRUE(a_->wait("^hidh-event handle=0 event=8 ", kConnMs));
  ASSERT_TRUE(a_->wait("^hidh-event handle=0 event=1 ", kConnMs)) << PhoneOf(a_).program_log();
  ASSERT_TRUE(b_->wait("^hidd-close$", kConnMs));

  for (StackDriver* d : {a_, b_}) {
    const std::string cap = PhoneOf(d).capture_path();
    std::string all;
    EXPECT_EQ(run_command({"tshark", "-r", cap}, &all), 0) << all;
    if (all.find("alformed") != std::string::npos) {
      std::string detail;
      run_command({"tshark", "-r", cap, "-Y", "_ws.malformed", "-V"}, &detail);
      ADD_FAILURE() << detail;
    }
    std::string out;
    EXPECT_EQ(run_command({"tshark", "-r", cap, "-Y", "bthid", "-T", "fields", "-e", "bthid.transaction_type"}, &out),
              0);
    std::stringstream ls(out);
    size_t n = 0;
    while (std::getline(ls, line))
      if (!line.empty() && line.rfind("Running as", 0) != 0) ++n;
    EXPECT_GE(n, 20u) << out;
  }
}

}  // namespace
}  // namespace zml::rig
