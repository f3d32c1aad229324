// The rig across real processes: a scripted host on the chip model's UART or
// tunnel, the chip model, and btvirt as the air.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tools/chipmodel/btsnoop.h"
#include "tools/sandbox/hci_client.h"
#include "tools/sandbox/rig.h"

namespace zml::rig {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kAnswerMs = 10000;  // bound on waiting for an answer that must come (not a timing check)
constexpr int kSilenceMs = 700;   // how long an answer that must not come is waited for

constexpr uint16_t kOpReset = 0x0C03;
constexpr uint16_t kOpReadBdAddr = 0x1009;
constexpr uint16_t kOpReadLocalVersion = 0x1001;
constexpr uint16_t kOpReadLocalName = 0x0C14;
constexpr uint16_t kOpWriteScanEnable = 0x0C1A;
constexpr uint16_t kOpInquiry = 0x0401;
constexpr uint16_t kOpUpdateBaud = 0xFC18;

class RigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    air_ = Air::start(&error);
    ASSERT_TRUE(air_) << error;
  }

  void TearDown() override {
    // A memory fault in the chip model (sanitizer builds) fails the test that ran it.
    if (!air_) return;
    std::string out;
    run_command({"sh", "-c", "cat " + air_->dir() + "/phone-*/chipmodel.out 2>/dev/null"}, &out);
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  }

  std::unique_ptr<Phone> phone(const std::string& name, PhoneOptions o = {}) {
    std::string error;
    auto p = Phone::start(*air_, name, o, &error);
    EXPECT_TRUE(p) << error;
    return p;
  }

  std::unique_ptr<HciClient> uart(const Phone& p, uint32_t rate = 115200) {
    std::string error;
    auto c = HciClient::open_uart(p.uart_path(), rate, &error);
    EXPECT_TRUE(c) << error;
    return c;
  }

  std::unique_ptr<HciClient> tunnel(const Phone& p, uint32_t rate) {
    int fd = p.connect_tcp(10000);
    EXPECT_GE(fd, 0) << "no tunnel listener in the phone";
    if (fd < 0) return nullptr;
    std::string error;
    auto c = HciClient::open_tunnel(fd, rate, &error);
    EXPECT_TRUE(c) << error;
    return c;
  }

  // Sends a command and returns the return parameters of its Command Complete.
  static Bytes complete(HciClient& c, uint16_t op, const Bytes& params = {}) {
    Bytes ev;
    EXPECT_TRUE(c.command(op, params, &ev, kAnswerMs)) << "no answer to 0x" << std::hex << op;
    uint16_t answered = 0;
    Bytes ret = command_complete_return(ev, &answered);
    EXPECT_EQ(answered, op) << hex_bytes(ev);
    return ret;
  }

  // Two phones in the air, each controller reset through its UART.
  struct Pair {
    std::unique_ptr<Phone> a, b;
    std::unique_ptr<HciClient> ha, hb;
  };
  bool two_phones(Pair* p) {
    p->a = phone("a");
    p->b = phone("b");
    if (!p->a || !p->b) return false;
    p->ha = uart(*p->a);
    p->hb = uart(*p->b);
    if (!p->ha || !p->hb) return false;
    complete(*p->ha, kOpReset);
    complete(*p->hb, kOpReset);
    return true;
  }

  static int accept_within(int lfd, int ms) {
    pollfd pf{lfd, POLLIN, 0};
    if (poll(&pf, 1, ms) != 1) return -1;
    return accept(lfd, nullptr, nullptr);
  }

  static Bytes bdaddr(HciClient& c) {
    Bytes r = complete(c, kOpReadBdAddr);
    EXPECT_EQ(r.size(), 7u);
    EXPECT_EQ(r.empty() ? 0xFF : r[0], 0x00);
    return r.size() == 7 ? Bytes(r.begin() + 1, r.end()) : Bytes{};
  }

  std::unique_ptr<Air> air_;
};

TEST_F(RigTest, StandardCommandsPassToTheAirAndBack) {
  auto p = phone("a");
  ASSERT_TRUE(p);
  auto hci = uart(*p);
  ASSERT_TRUE(hci);
  EXPECT_EQ(complete(*hci, kOpReset), Bytes{0x00});
  const Bytes addr = bdaddr(*hci);
  // The air's controllers are 00:AA:01:nn:00:42 (HCI order: least significant first).
  ASSERT_EQ(addr.size(), 6u);
  EXPECT_EQ(addr[0], 0x42);
  EXPECT_EQ(addr[1], 0x00);
  EXPECT_EQ(addr[3], 0x01);
  EXPECT_EQ(addr[4], 0xAA);
  EXPECT_EQ(addr[5], 0x00);

  // Line noise (no packet type) before a command is skipped; the command still goes through.
  ASSERT_TRUE(hci->send_raw({0x00, 0xFF, 0x55}));
  EXPECT_EQ(bdaddr(*hci), addr);
  EXPECT_EQ(p->state()["resync"], "3");
}

struct IdentityCase {
  const char* label;
  std::vector<std::string> chip_args;
  uint16_t manufacturer;
  int hci_version;  // -1: whatever the air reports
  std::string name;
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.label; }

class RigIdentityTest : public RigTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(RigIdentityTest, LocalNameAndManufacturerComeFromTheModel) {
  const IdentityCase& c = GetParam();
  PhoneOptions o;
  o.chip_args = c.chip_args;
  auto p = phone("id", o);
  ASSERT_TRUE(p);
  auto hci = uart(*p);
  ASSERT_TRUE(hci);
  complete(*hci, kOpReset);

  // Read Local Version: status, HCI version, revision u16, LMP version, manufacturer u16, subversion u16.
  const Bytes v = complete(*hci, kOpReadLocalVersion);
  ASSERT_EQ(v.size(), 9u);
  EXPECT_EQ(v[0], 0x00);
  EXPECT_EQ(v[5] | (v[6] << 8), c.manufacturer);
  if (c.hci_version >= 0) {
    EXPECT_EQ(v[1], c.hci_version);
  }

  // Read Local Name: status, 248 bytes of name padded with zeros.
  const Bytes n = complete(*hci, kOpReadLocalName);
  ASSERT_EQ(n.size(), 249u);
  EXPECT_EQ(n[0], 0x00);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(n.data() + 1)), c.name);

  // Once the host changed the name, the air's controller answers with it.
  Bytes change(248, 0);
  const std::string host_name = "host set";
  std::copy(host_name.begin(), host_name.end(), change.begin());
  EXPECT_EQ(complete(*hci, 0x0C13, change), Bytes{0x00});
  const Bytes n2 = complete(*hci, kOpReadLocalName);
  ASSERT_EQ(n2.size(), 249u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(n2.data() + 1)), host_name);
  // A reset brings the chip's own name back.
  complete(*hci, kOpReset);
  const Bytes n3 = complete(*hci, kOpReadLocalName);
  ASSERT_EQ(n3.size(), 249u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(n3.data() + 1)), c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RigIdentityTest,
    ::testing::Values(IdentityCase{"Defaults", {}, 0xFFFF, -1, "QRX7001"},
                      IdentityCase{"NameAndManufacturer",
                                   {"--manufacturer", "0x000F", "--name", "QRX7402B1 test chip"},
                                   0x000F,
                                   -1,
                                   "QRX7402B1 test chip"},
                      IdentityCase{"HciVersion", {"--hci-version", "3"}, 0xFFFF, 3, "QRX7001"}),
    [](const ::testing::TestParamInfo<IdentityCase>& i) { return std::string(i.param.label); });

TEST_F(RigTest, VendorBaudChangeMovesTheChipToTheNewRate) {
  auto p = phone("baud");
  ASSERT_TRUE(p);
  auto hci = uart(*p);
  ASSERT_TRUE(hci);
  complete(*hci, kOpReset);

  // A rate the chip cannot run: Invalid HCI Command Parameters, the rate stays.
  EXPECT_EQ(complete(*hci, kOpUpdateBaud, {0x00, 0x00, 0x39, 0x30, 0x00, 0x00}), Bytes{0x12});  // 12345
  EXPECT_EQ(p->state()["rate"], "115200");

  // {0, 0, 921600 as u32}: answered at the old rate, then the chip switches.
  EXPECT_EQ(complete(*hci, kOpUpdateBaud, {0x00, 0x00, 0x00, 0x10, 0x0E, 0x00}), Bytes{0x00});
  EXPECT_EQ(p->state()["rate"], "921600");

  // The host still at 115200 is not understood.
  Bytes ev;
  EXPECT_FALSE(hci->command(kOpReadBdAddr, {}, &ev, kSilenceMs)) << hex_bytes(ev);
  EXPECT_NE(p->state()["garbled"], "0");

  // At the new rate the line works again.
  ASSERT_TRUE(hci->set_rate(921600));
  EXPECT_EQ(bdaddr(*hci).size(), 6u);
  EXPECT_EQ(p->state()["host_rate"], "921600");

  // A delayed answer still goes out at the old rate; the chip switches after it.
  EXPECT_EQ(p->control("delay fc18 200"), "ok");
  EXPECT_EQ(complete(*hci, kOpUpdateBaud, {0x00, 0x00, 0x00, 0xC2, 0x01, 0x00}), Bytes{0x00});  // 115200
  EXPECT_EQ(p->state()["rate"], "115200");
  // A withheld answer is lost, but the chip did change its rate.
  EXPECT_EQ(p->control("withhold fc18 1"), "ok");
  ASSERT_TRUE(hci->set_rate(115200));
  EXPECT_FALSE(hci->command(kOpUpdateBaud, {0x00, 0x00, 0x00, 0x10, 0x0E, 0x00}, &ev, kSilenceMs));
  EXPECT_EQ(p->state()["rate"], "921600");
}

struct VendorCase {
  const char* what;
  uint16_t opcode;
  Bytes params;
  Bytes expected;  // return parameters, status first
};

struct VendorList {
  const char* label;
  std::vector<VendorCase> cases;
};

void PrintTo(const VendorList& c, std::ostream* os) { *os << c.label; }

class RigVendorTest : public RigTest, public ::testing::WithParamInterface<VendorList> {};

// Each list runs in order on one chip, so writes are seen by later reads.
TEST_P(RigVendorTest, VendorCommandsAreAnsweredByTheChip) {
  PhoneOptions o;
  o.chip_args = {"--features", "0102030405060708", "--config-version", "-v1"};
  auto p = phone("vsc", o);
  ASSERT_TRUE(p);
  auto hci = uart(*p);
  ASSERT_TRUE(hci);
  for (const VendorCase& c : GetParam().cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(complete(*hci, c.opcode, c.params), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RigVendorTest,
    ::testing::Values(
        VendorList{"IdentityClockSleepFeatures", {
            // address 11:22:33:44:55:66 in controller order
            {"write address", 0xFC01, {0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, {0x00}},
            {"address too short", 0xFC01, {0x66, 0x55}, {0x12}},
            {"clock source 48 MHz", 0xFC45, {0x01}, {0x00}},
            {"clock source 3 refused", 0xFC45, {0x03}, {0x12}},
            // sleep mode 1, thresholds 2 2, polarities 1 1, SCO 1, combine 1, tri-state 0, 0 0
            {"sleep mode", 0xFC27, {0x01, 0x02, 0x02, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00}, {0x00}},
            {"maker features", 0xFC6E, {}, {0x00, 1, 2, 3, 4, 5, 6, 7, 8}},
            {"configuration version", 0xFC79, {}, {0x00, '-', 'v', '1', 0x00}},
            {"unknown vendor command", 0xFCF0, {}, {0x01}},
        }},
        VendorList{"AudioPathAndMemory", {
            // SCO PCM routing: written, then read back
            {"write SCO PCM", 0xFC1C, {0x00, 0x04, 0x00, 0x01, 0x01}, {0x00}},
            {"read SCO PCM", 0xFC1D, {}, {0x00, 0x00, 0x04, 0x00, 0x01, 0x01}},
            {"PCM data format", 0xFC1E, {0x00, 0x00, 0x03, 0x03, 0x00}, {0x00}},
            {"I2S/PCM", 0xFC6D, {0x00, 0x01, 0x01, 0x01}, {0x00}},
            {"PCM mute", 0xFC5E, {0x03}, {0x00}},
            // memory poke at 0x00200000 = 1, then peek (sub-command 4) and RF register poke/peek
            {"memory poke", 0xFC0A, {0x05, 0x00, 0x00, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00}, {0x00, 0x05}},
            {"memory peek", 0xFC0A, {0x04, 0x00, 0x00, 0x20, 0x00}, {0x00, 0x04, 0x01, 0x00, 0x00, 0x00}},
            {"RF poke", 0xFC0A, {0x02, 0x10, 0xAB}, {0x00, 0x02}},
            {"RF peek", 0xFC0A, {0x01, 0x10}, {0x00, 0x01, 0xAB}},
            {"unknown sub-command", 0xFC0A, {0x07, 0x00}, {0x12}},
            // write RAM at 0x85D00: DE AD, then read RAM of 3 bytes
            {"write RAM", 0xFC4C, {0x00, 0x5D, 0x08, 0x00, 0xDE, 0xAD}, {0x00}},
            {"read RAM", 0xFC4D, {0x00, 0x5D, 0x08, 0x00, 0x03}, {0x00, 0xDE, 0xAD, 0x00}},
        }}),
    [](const ::testing::TestParamInfo<VendorList>& i) { return std::string(i.param.label); });

TEST_F(RigTest, PatchLaunchRestartsTheChipAt115200) {
  auto p = phone("patch");
  ASSERT_TRUE(p);
  auto hci = uart(*p);
  ASSERT_TRUE(hci);
  complete(*hci, kOpReset);
  EXPECT_EQ(complete(*hci, kOpUpdateBaud, {0x00, 0x00, 0x00, 0x10, 0x0E, 0x00}), Bytes{0x00});
  ASSERT_TRUE(hci->set_rate(921600));
  EXPECT_EQ(complete(*hci, 0xFC01, {0x66, 0x55, 0x44, 0x33, 0x22, 0x11}), Bytes{0x00});
  EXPECT_EQ(p->state()["bdaddr"], "11:22:33:44:55:66");

  // The download as a patch file drives it: minidriver, write-RAM records, launch.
  EXPECT_EQ(complete(*hci, 0xFC2E), Bytes{0x00});
  EXPECT_EQ(p->state()["download"], "1");
  EXPECT_EQ(complete(*hci, 0xFC4C, {0x00, 0x5D, 0x08, 0x00, 0x11, 0x22, 0x33}), Bytes{0x00});
  EXPECT_EQ(complete(*hci, 0xFC4C, {0x03, 0x5D, 0x08, 0x00, 0x44}), Bytes{0x00});
  EXPECT_EQ(complete(*hci, 0xFC4E, {0xFF, 0xFF, 0xFF, 0xFF}), Bytes{0x00});

  auto s = p->state();
  EXPECT_EQ(s["rate"], "115200");
  EXPECT_EQ(s["launches"], "1");
  EXPECT_EQ(s["download"], "0");
  EXPECT_EQ(s["bdaddr"], "none");  // the restart forgot the written address
  EXPECT_EQ(p->control("peek 0x85d00 4"), "ok 11 22 33 44");

  // The host follows the restarted chip back to 115200; the controller answers.
  ASSERT_TRUE(hci->set_rate(115200));
  EXPECT_EQ(bdaddr(*hci).size(), 6u);
}

TEST_F(RigTest, TunnelReconnectAtTheNewRateKeepsTheSameController) {
  PhoneOptions o;
  o.line = PhoneOptions::Line::kTunnel;
  auto p = phone("tun", o);
  ASSERT_TRUE(p);
  Bytes first;
  {
    auto hci = tunnel(*p, 115200);  // prefix 00 c2 01 00
    ASSERT_TRUE(hci);
    complete(*hci, kOpReset);
    first = bdaddr(*hci);
    EXPECT_EQ(complete(*hci, kOpUpdateBaud, {0x00, 0x00, 0x00, 0x10, 0x0E, 0x00}), Bytes{0x00});
  }  // the daemon closes the tunnel to change its rate

  {
    // Reopened at the old rate: the chip does not understand it.
    auto hci = tunnel(*p, 115200);
    ASSERT_TRUE(hci);
    Bytes ev;
    EXPECT_FALSE(hci->command(kOpReadBdAddr, {}, &ev, kSilenceMs)) << hex_bytes(ev);
  }
  {
    auto hci = tunnel(*p, 921600);  // prefix 00 10 0e 00
    ASSERT_TRUE(hci);
    EXPECT_EQ(bdaddr(*hci), first);  // one upstream controller all along
  }
  auto s = p->state();
  EXPECT_EQ(s["connections"], "3");
  EXPECT_EQ(s["rate"], "921600");
}

TEST_F(RigTest, ChipConnectsToAListeningHostAndReconnectsAfterItCloses) {
  // The host listens (the daemon's "0.0.0.0" mode) on the phone's loopback.
  PhoneOptions o;
  o.line = PhoneOptions::Line::kTunnelConnect;
  auto p = phone("tunc", o);
  ASSERT_TRUE(p);
  const int lfd = p->listen_tcp(10000);
  ASSERT_GE(lfd, 0);
  Bytes first;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int fd = accept_within(lfd, kAnswerMs);
    ASSERT_GE(fd, 0) << "the chip did not connect";
    std::string error;
    auto hci = HciClient::open_tunnel(fd, 115200, &error);
    ASSERT_TRUE(hci) << error;
    if (round == 0) {
      complete(*hci, kOpReset);
      first = bdaddr(*hci);
    } else {
      EXPECT_EQ(bdaddr(*hci), first);
    }
  }  // each round closes the connection, as the daemon does on a rate change
  close(lfd);
  EXPECT_EQ(p->state()["connections"], "2");
}

TEST_F(RigTest, CaptureOpensInIndependentReaders) {
  auto p = phone("cap");
  ASSERT_TRUE(p);
  {
    auto hci = uart(*p);
    ASSERT_TRUE(hci);
    complete(*hci, kOpReset);
    bdaddr(*hci);
    complete(*hci, kOpReadLocalVersion);
    complete(*hci, kOpReadLocalName);  // the longest event: 252 parameter bytes
    complete(*hci, 0xFC6E);
    complete(*hci, 0xFC4C, {0x00, 0x5D, 0x08, 0x00, 0x01, 0x02});
    EXPECT_EQ(p->control("inject 04 10 01 00"), "ok");  // Hardware Error, code 0
    Bytes ev;
    EXPECT_TRUE(hci->wait_event(0x10, &ev, kAnswerMs));
  }

  std::vector<chipmodel::BtsnoopRecord> recs;
  std::string error;
  ASSERT_TRUE(p->read_capture(&recs, &error)) << error;
  ASSERT_EQ(recs.size(), 13u);
  // Commands from the host have flags 2, events to the host flags 3.
  for (size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].packet[0], i % 2 ? 0x04 : 0x01);
    EXPECT_EQ(recs[i].flags, i % 2 ? 3u : 2u);
  }
  EXPECT_EQ(recs[12].packet, (Bytes{0x04, 0x10, 0x01, 0x00}));
  EXPECT_EQ(commands_sent(recs), (std::vector<uint16_t>{kOpReset, kOpReadBdAddr, kOpReadLocalVersion,
                                                        kOpReadLocalName, 0xFC6E, 0xFC4C}));
  EXPECT_TRUE(p->wait_command(0xFC4C, 1, 1));
  EXPECT_FALSE(p->wait_command(0xFC4C, 2, 0));

  std::string out;
  if (run_command({"sh", "-c", "command -v tshark"}, nullptr) == 0) {
    ASSERT_EQ(run_command({"tshark", "-r", p->capture_path()}, &out), 0) << out;
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_NE(out.find("Read Local Name"), std::string::npos) << out;
    EXPECT_NE(out.find("Hardware Error"), std::string::npos) << out;
  } else {
    ADD_FAILURE() << "tshark missing (Debian package tshark)";
  }
  ASSERT_EQ(run_command({"btmon", "-r", p->capture_path()}, &out), 0) << out;
  EXPECT_EQ(out.find("invalid packet size"), std::string::npos) << out;
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_NE(out.find("Address: 00:AA:01:"), std::string::npos) << out;
  EXPECT_NE(out.find("Manufacturer: internal use (65535)"), std::string::npos) << out;
}

TEST_F(RigTest, WithheldAnswerNeverComesAndLaterOnesDo) {
  PhoneOptions o;
  o.chip_args = {"--withhold", "0c03:1"};  // the first Reset answer is lost
  auto p = phone("hold", o);
  ASSERT_TRUE(p);
  auto hci = uart(*p);
  ASSERT_TRUE(hci);
  Bytes ev;
  EXPECT_FALSE(hci->command(kOpReset, {}, &ev, kSilenceMs)) << hex_bytes(ev);
  EXPECT_EQ(complete(*hci, kOpReset), Bytes{0x00});
  EXPECT_EQ(p->control("count 0c03"), "ok 2");

  // Rules from the control socket, for commands the chip answers and those the air answers.
  for (uint16_t op : {uint16_t(kOpReadBdAddr), uint16_t(0xFC6E)}) {
    char hexop[8];
    std::snprintf(hexop, sizeof(hexop), "%04x", op);
    SCOPED_TRACE(hexop);
    EXPECT_EQ(p->control(std::string("withhold ") + hexop), "ok");
    EXPECT_FALSE(hci->command(op, {}, &ev, kSilenceMs)) << hex_bytes(ev);
    EXPECT_FALSE(hci->command(op, {}, &ev, kSilenceMs)) << hex_bytes(ev);
    EXPECT_EQ(p->control(std::string("clear ") + hexop), "ok");
    EXPECT_TRUE(hci->command(op, {}, &ev, kAnswerMs));
  }

  // A delayed answer still arrives, and the record says it was held back.
  EXPECT_EQ(p->control("delay 1009 200"), "ok");
  EXPECT_EQ(bdaddr(*hci).size(), 6u);
  EXPECT_NE(p->chip_log().find("answer to 0x1009 delayed by 200 ms"), std::string::npos);
}

TEST_F(RigTest, ControlSocketRefusesWhatItCannotDo) {
  auto p = phone("ctl");
  ASSERT_TRUE(p);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"inject 04 0e", "error not one whole H4 packet"},          // header claims nothing, too short
      {"inject 04 10 05 00", "error not one whole H4 packet"},    // claims 5 bytes, has 1
      {"inject 09 00", "error not one whole H4 packet"},          // no such packet type
      {"inject zz", "error not one whole H4 packet"},
      {"withhold xyz", "error unknown command"},
      {"withhold-event 100", "error unknown command"},  // event codes are one byte
      {"withhold-event 36 x", "error count"},
      {"clear-event 36", "ok"},
      {"delay 0c03", "error unknown command"},
      {"frobnicate", "error unknown command"},
      {"count 0c03", "ok 0"},
  };
  for (const auto& [line, reply] : cases) EXPECT_EQ(p->control(line), reply) << line;
}

TEST_F(RigTest, TwoPhonesInOneAirFindEachOther) {
  Pair pair;
  ASSERT_TRUE(two_phones(&pair));
  auto& [a, b, ha, hb] = pair;
  const Bytes addr_a = bdaddr(*ha);
  const Bytes addr_b = bdaddr(*hb);
  ASSERT_EQ(addr_b.size(), 6u);
  EXPECT_NE(addr_a, addr_b);
  EXPECT_EQ(complete(*hb, kOpWriteScanEnable, {0x03}), Bytes{0x00});  // inquiry and page scan

  // Inquiry: GIAC 0x9E8B33, 5 x 1.28 s, unlimited responses.
  Bytes ev;
  ASSERT_TRUE(ha->command(kOpInquiry, {0x33, 0x8B, 0x9E, 0x05, 0x00}, &ev, kAnswerMs));
  EXPECT_EQ(ev, (Bytes{0x04, 0x0F, 0x04, 0x00, 0x01, 0x01, 0x04}));  // Command Status, success
  bool found = false;
  while (!found && ha->wait_event(0x02, &ev, 10000)) {
    // Inquiry Result: count, then address (6) first
    if (ev.size() >= 10 && Bytes(ev.begin() + 4, ev.begin() + 10) == addr_b) found = true;
  }
  EXPECT_TRUE(found) << "phone b not found by phone a";
}

// Phone a pages phone b; returns a's handle for the link, or -1.
int connect_phones(HciClient& a, HciClient& b, const Bytes& addr_b) {
  Bytes ev;
  if (!b.command(kOpWriteScanEnable, {0x02}, &ev, kAnswerMs)) return -1;  // page scan
  // Create Connection: address, packet types DM1..DH5 0xCC18, page scan repetition R1,
  // reserved, clock offset 0, role switch allowed
  Bytes create = addr_b;
  Bytes tail = {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x01};
  create.insert(create.end(), tail.begin(), tail.end());
  if (!a.command(0x0405, create, &ev, kAnswerMs)) return -1;
  // b accepts: Connection Request carries the address of a first.
  if (!b.wait_event(0x04, &ev, 10000) || ev.size() < 9) return -1;
  Bytes accept(ev.begin() + 3, ev.begin() + 9);
  accept.push_back(0x01);  // remain slave
  if (!b.command(0x0409, accept, &ev, kAnswerMs)) return -1;
  // Connection Complete: status, handle u16, address, link type, encryption
  if (!a.wait_event(0x03, &ev, 10000) || ev.size() < 6 || ev[3] != 0x00) return -1;
  return ev[4] | (ev[5] << 8);
}

// An accept answers one Connection Request: a second one for the same page
// (a host that accepted twice) is refused and makes no second link.
TEST_F(RigTest, AcceptWithoutAPendingRequestIsRefused) {
  Pair pair;
  ASSERT_TRUE(two_phones(&pair));
  auto& [a, b, ha, hb] = pair;
  const Bytes addr_a = bdaddr(*ha);
  const Bytes addr_b = bdaddr(*hb);
  ASSERT_GE(connect_phones(*ha, *hb, addr_b), 0) << a->chip_log();
  Bytes up;
  ASSERT_TRUE(hb->wait_event(0x03, &up, 10000));  // b's side of the one link
  struct Row {
    uint16_t opcode;
    Bytes addr;
    uint8_t status;  // of the Command Status
  };
  const Row rows[] = {
      {0x0409, addr_a, 0x0B},                               // accept again: the link is up
      {0x040A, addr_a, 0x0B},                               // reject after the accept
      {0x0409, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 0x02},  // an address that never paged
  };
  for (const Row& row : rows) {
    Bytes params = row.addr;
    params.push_back(row.opcode == 0x0409 ? 0x01 : 0x0F);  // remain slave / reason
    Bytes ev;
    ASSERT_TRUE(hb->command(row.opcode, params, &ev, kAnswerMs)) << b->chip_log();
    EXPECT_EQ(ev, (Bytes{0x04, 0x0F, 0x04, row.status, 0x01, uint8_t(row.opcode), uint8_t(row.opcode >> 8)}))
        << std::hex << row.opcode;
  }
  // Neither side got a second Connection Complete: one more command on
  // each reads past whatever came before its answer, and no Connection
  // Complete is among what was kept.
  for (HciClient* h : {ha.get(), hb.get()}) {
    Bytes ev;
    ASSERT_TRUE(h->command(kOpReadLocalName, {}, &ev, kAnswerMs));
    EXPECT_FALSE(h->wait_event(0x03, &ev, 0)) << (h == ha.get() ? "a" : "b") << a->chip_log() << b->chip_log();
  }
}

TEST_F(RigTest, PowerModesAndRoleSwitchAreAnsweredByTheChip) {
  Pair pair;
  ASSERT_TRUE(two_phones(&pair));
  auto& [a, b, ha, hb] = pair;
  const Bytes addr_b = bdaddr(*hb);
  const int h = connect_phones(*ha, *hb, addr_b);
  ASSERT_GE(h, 0) << a->chip_log();
  const uint8_t hl = uint8_t(h), hh = uint8_t(h >> 8);

  struct Step {
    const char* what;
    uint16_t opcode;
    Bytes params;
    uint8_t status;  // of the Command Status
    Bytes event;     // the event that follows (empty: none)
  };
  Bytes unknown_addr = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  Bytes role_cmd = addr_b;
  role_cmd.push_back(0x00);  // become master
  Bytes role_evt = {0x04, 0x12, 0x08, 0x00};
  role_evt.insert(role_evt.end(), addr_b.begin(), addr_b.end());
  role_evt.push_back(0x00);
  Bytes unknown_role = unknown_addr;
  unknown_role.push_back(0x00);
  const std::vector<Step> steps = {
      // Sniff Mode: handle, max 0x0320, min 0x0190, attempt 4, timeout 1
      {"sniff on no link", 0x0803, {0xEE, 0x0E, 0x20, 0x03, 0x90, 0x01, 0x04, 0x00, 0x01, 0x00}, 0x02, {}},
      {"sniff min above max", 0x0803, {hl, hh, 0x90, 0x01, 0x20, 0x03, 0x04, 0x00, 0x01, 0x00}, 0x12, {}},
      {"exit sniff while active", 0x0804, {hl, hh}, 0x0C, {}},
      {"sniff", 0x0803, {hl, hh, 0x20, 0x03, 0x90, 0x01, 0x04, 0x00, 0x01, 0x00}, 0x00,
       {0x04, 0x14, 0x06, 0x00, hl, hh, 0x02, 0x20, 0x03}},  // Mode Change: sniff, interval 0x0320
      {"sniff again", 0x0803, {hl, hh, 0x20, 0x03, 0x90, 0x01, 0x04, 0x00, 0x01, 0x00}, 0x0C, {}},
      {"exit sniff", 0x0804, {hl, hh}, 0x00, {0x04, 0x14, 0x06, 0x00, hl, hh, 0x00, 0x00, 0x00}},
      // Hold Mode: handle, max 0x0020, min 0x0010 slots; active again at the end of it
      {"hold", 0x0801, {hl, hh, 0x20, 0x00, 0x10, 0x00}, 0x00, {0x04, 0x14, 0x06, 0x00, hl, hh, 0x01, 0x20, 0x00}},
      {"role switch", 0x080B, role_cmd, 0x00, role_evt},
      {"role switch with no link", 0x080B, unknown_role, 0x02, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    Bytes ev;
    ASSERT_TRUE(ha->command(s.opcode, s.params, &ev, kAnswerMs));
    EXPECT_EQ(ev, (Bytes{0x04, 0x0F, 0x04, s.status, 0x01, uint8_t(s.opcode), uint8_t(s.opcode >> 8)}));
    if (!s.event.empty()) {
      ASSERT_TRUE(ha->wait_event(s.event[1], &ev, kAnswerMs));
      EXPECT_EQ(ev, s.event);
    }
    if (s.opcode == 0x0801) {  // the hold period ends by itself
      ASSERT_TRUE(ha->wait_event(0x14, &ev, kAnswerMs));
      EXPECT_EQ(ev, (Bytes{0x04, 0x14, 0x06, 0x00, hl, hh, 0x00, 0x00, 0x00}));
    }
  }

  // Role Discovery follows the switches: master after the page and the
  // switch to master, slave after a switch to slave (Role Change, role 1).
  Bytes ev;
  EXPECT_EQ(complete(*ha, 0x0809, {hl, hh}), (Bytes{0x00, hl, hh, 0x00}));
  Bytes to_slave = addr_b;
  to_slave.push_back(0x01);
  ASSERT_TRUE(ha->command(0x080B, to_slave, &ev, kAnswerMs));
  EXPECT_EQ(ev, (Bytes{0x04, 0x0F, 0x04, 0x00, 0x01, 0x0B, 0x08}));
  ASSERT_TRUE(ha->wait_event(0x12, &ev, kAnswerMs));
  Bytes slave_evt = {0x04, 0x12, 0x08, 0x00};
  slave_evt.insert(slave_evt.end(), addr_b.begin(), addr_b.end());
  slave_evt.push_back(0x01);
  EXPECT_EQ(ev, slave_evt);
  EXPECT_EQ(complete(*ha, 0x0809, {hl, hh}), (Bytes{0x00, hl, hh, 0x01}));
  EXPECT_EQ(complete(*ha, 0x0809, {0xEE, 0x0E}), (Bytes{0x02, 0xEE, 0x0E, 0x00}));
  // The side that accepted with "remain slave" is slave.
  Bytes hb_conn, hb_ev;
  if (hb->wait_event(0x03, &hb_ev, kAnswerMs) && hb_ev.size() >= 6) hb_conn = {hb_ev[4], hb_ev[5]};
  ASSERT_EQ(hb_conn.size(), 2u);
  EXPECT_EQ(complete(*hb, 0x0809, hb_conn), (Bytes{0x00, hb_conn[0], hb_conn[1], 0x01}));

  // Sniff Subrating: handle, max latency 0x0100, min remote timeout 2,
  // min local timeout 3 -> Command Complete, then the Sniff Subrating event.
  EXPECT_EQ(complete(*ha, 0x0811, {hl, hh, 0x00, 0x01, 0x02, 0x00, 0x03, 0x00}), (Bytes{0x00, hl, hh}));
  ASSERT_TRUE(ha->wait_event(0x2E, &ev, kAnswerMs));
  EXPECT_EQ(ev, (Bytes{0x04, 0x2E, 0x0B, 0x00, hl, hh, 0x00, 0x01, 0x00, 0x01, 0x02, 0x00, 0x03, 0x00}));
  EXPECT_EQ(complete(*ha, 0x0811, {0xEE, 0x0E, 0x00, 0x01, 0x02, 0x00, 0x03, 0x00}), (Bytes{0x02, 0xEE, 0x0E}));

  // The controller says it has these modes: role switch, hold, sniff
  // (byte 0 bits 5 to 7), park (byte 1 bit 0), sniff subrating (byte 5 bit 1).
  const Bytes feat = complete(*ha, 0x1003);
  ASSERT_EQ(feat.size(), 9u);
  EXPECT_EQ(feat[1] & 0xE0, 0xE0);
  EXPECT_EQ(feat[2] & 0x01, 0x01);
  EXPECT_EQ(feat[6] & 0x02, 0x02);
  const Bytes ext = complete(*ha, 0x1004, {0x00});
  ASSERT_EQ(ext.size(), 11u);
  EXPECT_EQ(ext[3] & 0xE0, 0xE0);
  EXPECT_EQ(ext[8] & 0x02, 0x02);

  // Link policy: written, then read back.
  EXPECT_EQ(complete(*ha, 0x080D, {hl, hh, 0x05, 0x00}), (Bytes{0x00, hl, hh}));
  EXPECT_EQ(complete(*ha, 0x080C, {hl, hh}), (Bytes{0x00, hl, hh, 0x05, 0x00}));
  EXPECT_EQ(complete(*ha, 0x080C, {0xEE, 0x0E}), (Bytes{0x02, 0xEE, 0x0E, 0x00, 0x00}));
}

TEST_F(RigTest, SandboxedProgramSeesThePhoneTree) {
  PhoneOptions o;
  o.bthid = true;
  auto p = phone("tree", o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->write_file("/system/bin/QRX7001_test.hcd", "patch"));
  // Each line prints a check; the program's own exit status says whether all passed.
  const std::string script =
      "set -e\n"
      "test -c /dev/ttyHS0\n"
      "test -f /dev/bthid\n"
      "test \"$(cat /sys/class/rfkill/rfkill0/type)\" = bluetooth\n"
      "test \"$(cat /system/bin/QRX7001_test.hcd)\" = patch\n"
      "setpriv --reuid 1002 --regid 1002 --clear-groups sh -c "
      "'echo 1 > /sys/class/rfkill/rfkill0/state && echo v > /data/property/probe && "
      "echo c > /mnt/sdcard/probe && exec 3<>/dev/ttyHS0'\n"
      "ip -o link show lo | grep -q UP\n"
      "test \"$(ip -o link | wc -l)\" = 1\n"
      "test -d /mnt/sdcard && test -d /tmp && test -d /usr/bin\n"
      "echo tree-ok\n";
  std::string error;
  ASSERT_TRUE(p->run({"/bin/sh", "-c", script}, &error)) << error;
  EXPECT_EQ(p->wait_program(10), 0) << p->program_log();
  EXPECT_NE(p->program_log().find("tree-ok"), std::string::npos) << p->program_log();
  EXPECT_EQ(p->read_file("/sys/class/rfkill/rfkill0/state"), "1\n");
  EXPECT_EQ(p->read_file("/data/property/probe"), "v\n");
}

TEST_F(RigTest, SandboxedProgramStopsOnSigterm) {
  auto p = phone("term");
  ASSERT_TRUE(p);
  std::string error;
  // A program that reports the signal and ends cleanly, as the daemon does.
  ASSERT_TRUE(p->run({"/bin/sh", "-c",
                      "trap 'echo got-term; exit 0' TERM; echo > /tmp/trapped; while :; do sleep 0.05; done"},
                     &error))
      << error;
  // Wait until the trap is in place (bounded, so a broken sandbox fails instead of hanging).
  for (int i = 0; i < 250 && access(p->fs("/tmp/trapped").c_str(), F_OK) != 0; ++i) usleep(20000);
  ASSERT_TRUE(p->program_running()) << p->program_log();
  EXPECT_EQ(p->stop_program(10), 0) << p->program_log();
  EXPECT_NE(p->program_log().find("got-term"), std::string::npos);
  EXPECT_FALSE(p->program_running());
}

}  // namespace
}  // namespace zml::rig

namespace zml::rig {
namespace {

// The README's first command: the demo brings up an air and two phones, runs
// the daemon in each with zmlctl as its framework, and phone A finds phone B
// by name, lists its services and identification record, pairs with it and
// pushes a contact card that B stores in its contacts database (read back
// by sqlite3, the bytes B received the bytes A sent); both daemons stop
// cleanly.
TEST(PhoneDemo, TwoPhonesFindEachOtherPairPushACardAndStopCleanly) {
  const std::string why = rig_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  std::string out;
  const int status =
      run_command({std::string(ZML_RIG_SOURCE_DIR) + "/tools/phone-demo", ZML_RIG_BUILD_DIR}, &out);
  EXPECT_EQ(status, 0) << out;
  for (const char* seen : {"A| Powered on", "B| Discoverable on", "A| Discovery complete",
                           "Serial Port channel 5", "record 1 primary: vendor 0x001D",
                           "phone A daemon exit      0", "phone B daemon exit      0",
                           "pushed card             Pushed /data/data/com.morvane.bt.app.opp/ann.vcf (ok)",
                           "B| Accepted", "the same bytes: yes", "B's contacts database   Ann Ay, +44 20 7946 0123 "}) {
    EXPECT_NE(out.find(seen), std::string::npos) << seen << "\n" << out;
  }
  EXPECT_TRUE(std::regex_search(out, std::regex("A found B by name +Device ([0-9A-F]{2}:){5}[0-9A-F]{2} Phone B \\(Phone")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("pairing +Paired with ([0-9A-F]{2}:){5}[0-9A-F]{2} \\(key type [0-9]+\\) "
                                                "\\(numbers: A ([0-9]{6}), B \\2\\)")))
      << out;
  const size_t kept = out.find("== kept: ");
  ASSERT_NE(kept, std::string::npos);
  std::string dir = out.substr(kept + 9);
  dir = dir.substr(0, dir.find(' '));
  run_command({"rm", "-rf", dir}, nullptr);
}

// Its options: --help prints the usage and builds nothing; any other option
// is a usage error.
TEST(PhoneDemo, HelpPrintsTheUsageAndOtherOptionsAreRefused) {
  struct Row {
    const char* arg;
    int status;
  };
  for (const Row& r : {Row{"--help", 0}, Row{"-h", 0}, Row{"--build", 2}}) {
    std::string out;
    EXPECT_EQ(run_command({std::string(ZML_RIG_SOURCE_DIR) + "/tools/phone-demo", r.arg}, &out), r.status) << out;
    EXPECT_NE(out.find("sudo tools/phone-demo [BUILD_DIR]"), std::string::npos) << r.arg << "\n" << out;
    EXPECT_EQ(out.find("== building"), std::string::npos) << r.arg << "\n" << out;
    EXPECT_EQ(out.find("mkdir"), std::string::npos) << r.arg << "\n" << out;
  }
}

}  // namespace
}  // namespace zml::rig
