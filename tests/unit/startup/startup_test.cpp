// Start-up module: the command-line table and parser, the shutdown
// semaphore, the role-exception prefixes and the reset-complete notice.
#include <errno.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/gki.h"
#include "main/ksv_appl_cfg.h"
#include "main/ksv_main.h"
#include "platform/log.h"
#include "tests/support/pool_check.h"
#include "transport/userial.h"

namespace {

using Addr = std::array<uint8_t, 6>;

// These settings are process-wide, so the parse test calls this before each case and once after
// its loop; without it a case would start from the baud rate or device left by the one before.
void ResetStartupSettings() {
  ksv_appl_cfg_reset();
  // The device name is an array, so the default is copied in with its size as the bound and stays
  // terminated. A case may have left up to 256 characters here, and the shorter default ends the
  // string early.
  std::snprintf(userial_dev, sizeof userial_dev, "%s", USERIAL_DEFAULT_DEV);
  bthwtun_addr = BTHWTUN_DEFAULT_ADDR;
  bthwtun_port = BTHWTUN_DEFAULT_PORT;
}

TEST(CmdlineOptionTest, WordIsLookedUpWithoutItsFirstCharacter) {
  struct Case {
    const char* word;
    uint8_t id;
  };
  // Id 9 is the answer for a word that matches nothing. With the first character dropped, "--hb"
  // leaves "-hb" and "hb" leaves "b", neither of which is an option. Letter case counts, and the
  // rest must match in full: "-h" is too short and "-hbx" too long.
  const Case cases[] = {
      {"-pf", 3}, {"-pa", 4}, {"-hp", 0}, {"-hb", 1}, {"-hclk", 2}, {"-snk", 5}, {"-hwtun", 6}, {"-hwtport", 7},
      {"-lpm", 8},
      // Only the first character is dropped, whatever it is.
      {"+hb", 1}, {"xlpm", 8},
      // Near misses and empty words.
      {"-HB", 9}, {"-hbx", 9}, {"-h", 9}, {"--hb", 9}, {"-", 9}, {"", 9}, {"hb", 9},
  };
  for (const auto& c : cases) EXPECT_EQ(ksv_main_get_cmdline_option(c.word), c.id) << c.word;
}

// Settings a case checks after the parse (unset: not checked).
struct Expect {
  // Optional fields keep "not checked" apart from an expected zero: Baud(0) and Lpm(0) are real
  // expectations, while a plain Expect() leaves both unchecked.
  std::optional<uint32_t> baud;
  std::optional<uint32_t> uart_clock;
  std::optional<std::string> patchfile;
  std::optional<std::string> dev;
  std::optional<std::string> tun_addr;
  std::optional<uint16_t> tun_port;
  std::optional<uint8_t> lpm;
  std::optional<Addr> snk;
  // Unlike the fields above this one is compared in every case, so leaving it empty asserts that
  // no tunnel-port line was logged, as in the cases where the port is refused.
  std::string out;  // the tunnel-port line logged (with a line end)

  // Each setter returns the object itself so that a table row can chain them. The temporary lives
  // until the row has copied it, so the reference does not dangle.
  Expect& Baud(uint32_t v) { baud = v; return *this; }
  Expect& Clock(uint32_t v) { uart_clock = v; return *this; }
  Expect& Patch(std::string v) { patchfile = std::move(v); return *this; }
  Expect& Dev(std::string v) { dev = std::move(v); return *this; }
  Expect& TunAddr(std::string v) { tun_addr = std::move(v); return *this; }
  Expect& TunPort(uint16_t v) { tun_port = v; return *this; }
  Expect& Lpm(uint8_t v) { lpm = v; return *this; }
  Expect& Snk(Addr v) { snk = v; return *this; }
  Expect& Out(std::string v) { out = std::move(v); return *this; }
};

struct ParseCase {
  const char* what;
  std::vector<std::string> words;  // after the program name
  bool ok;
  // Counted as in argv, with the program name at 0. A missing or refused value names its option:
  // "-lpm 1 -hb -1" gives 3, not 4. After an unknown option the parse reads on and the last word
  // taken as an option is named: "-HB 5" gives 2, and "-pa -hb 115200 onrestart" gives 4.
  int bad_index;  // when !ok
  Expect expect;
};

TEST(CmdlineParseTest, EveryWordSequenceGivesItsResultAndSettings) {
  // 200 characters with the slash, and 300 for the device below. The rows cut them just inside and
  // just past each field's limit: 127 and 128 for the patch file, 256 and 257 for the device.
  const std::string long_path = "/" + std::string(199, 'p');
  const std::string long_dev = "/" + std::string(299, 'd');
  // Expected when the -snk text is no address: that parse still succeeds, and the address reads as
  // six zero bytes.
  const Addr zero{};
  // A failed parse does not undo what came before it: "-lpm 1 -hb" is refused at index 3 and still
  // leaves lpm at 1. "-pa" has an id in the lookup table, yet a line holding it is refused, even
  // though the options after it take effect.
  const std::vector<ParseCase> cases = {
      {"no arguments", {}, true, 0, Expect().Baud(921600).Clock(24000000).Dev("/dev/ttyHS0")},
      {"single onrestart", {"onrestart"}, true, 0, Expect().Baud(921600)},
      {"onrestart first ends the parse", {"onrestart", "-hb", "5"}, true, 0, Expect().Baud(921600)},
      {"single foo", {"foo"}, false, 1, Expect()},
      {"empty word", {""}, false, 1, Expect()},
      {"-hb as last word", {"-hb"}, false, 1, Expect()},
      {"-lpm as last word", {"-lpm"}, false, 1, Expect()},
      {"-hb value missing after others", {"-lpm", "1", "-hb"}, false, 3, Expect().Lpm(1)},
      {"-pa alone", {"-pa"}, false, 1, Expect()},
      {"-pa after a valid option", {"-hb", "115200", "-pa"}, false, 3, Expect().Baud(115200)},
      {"unknown then valid: whole line read, last option named",
       {"-xyz", "-hb", "115200"},
       false,
       2,
       Expect().Baud(115200)},
      {"-pa then valid then onrestart", {"-pa", "-hb", "115200", "onrestart"}, false, 4, Expect().Baud(115200)},
      {"unknown option then its value", {"-HB", "5"}, false, 2, Expect().Baud(921600)},
      {"stray word after an option", {"-hb", "115200", "stray"}, false, 3, Expect().Baud(115200)},
      {"lone dash at the end", {"-hb", "115200", "-"}, false, 3, Expect().Baud(115200)},
      {"device, onrestart, extra ignored",
       {"-hp", "/dev/ttyS1", "onrestart", "extra"},
       true,
       0,
       Expect().Dev("/dev/ttyS1")},
      {"tunnel address and port",
       {"-hwtun", "192.168.1.1", "-hwtport", "5000"},
       true,
       0,
       Expect().Dev("hwtun").TunAddr("192.168.1.1").TunPort(5000).Out("bthwtun_port : 5000\n")},
      {"baud and clock", {"-hb", "3000000", "-hclk", "26000000"}, true, 0, Expect().Baud(3000000).Clock(26000000)},
      // A number option takes decimal digits within its range: anything else
      // is refused, the setting unchanged.
      {"baud 0 keeps the rate", {"-hb", "0"}, true, 0, Expect().Baud(0)},
      {"baud that is no number", {"-hb", "abc"}, false, 1, Expect().Baud(921600)},
      {"baud with trailing text", {"-hb", "115200x"}, false, 1, Expect().Baud(921600)},
      {"baud with letters among its digits", {"-hb", "9216OO"}, false, 1, Expect().Baud(921600)},
      // A rate the transport does not know is the bring-up's to refuse.
      {"baud between the known rates", {"-hb", "115201"}, true, 0, Expect().Baud(115201)},
      {"baud above the fastest rate", {"-hb", "4000001"}, false, 1, Expect().Baud(921600)},
      {"negative baud", {"-lpm", "1", "-hb", "-1"}, false, 3, Expect().Baud(921600).Lpm(1)},
      {"baud past 32 bits", {"-hb", "4294967296"}, false, 1, Expect().Baud(921600)},
      {"clock that is no number", {"-hclk", "x"}, false, 1, Expect().Clock(24000000)},
      {"clock 0", {"-hclk", "0"}, false, 1, Expect().Clock(24000000)},
      {"clock with a leading space", {"-hclk", " 26000000"}, false, 1, Expect().Clock(24000000)},
      {"low-power mode", {"-lpm", "1"}, true, 0, Expect().Lpm(1)},
      {"low-power mode 255", {"-lpm", "255"}, true, 0, Expect().Lpm(255)},
      {"low-power mode past a byte", {"-lpm", "300"}, false, 1, Expect().Lpm(0)},
      {"empty low-power mode", {"-lpm", ""}, false, 1, Expect().Lpm(0)},
      {"patch file", {"-pf", "/system/bin/chip.hcd"}, true, 0, Expect().Patch("/system/bin/chip.hcd")},
      {"patch file of 127 characters fits its field",
       {"-pf", long_path.substr(0, 127)},
       true,
       0,
       Expect().Patch(long_path.substr(0, 127))},
      {"patch file of 128 characters is refused", {"-pf", long_path.substr(0, 128)}, false, 1, Expect()},
      {"patch file of 200 characters is refused before later options",
       {"-pf", long_path, "-hb", "115200"},
       false,
       1,
       Expect()},
      {"device of 256 characters fits its field", {"-hp", long_dev.substr(0, 256)}, true, 0,
       Expect().Dev(long_dev.substr(0, 256))},
      // A longer path would be cut to another device's name: refused, the device unchanged.
      {"device of 257 characters is refused", {"-hp", long_dev.substr(0, 257)}, false, 1, Expect().Dev("/dev/ttyHS0")},
      {"device of 300 characters is refused", {"-lpm", "1", "-hp", long_dev}, false, 3,
       Expect().Dev("/dev/ttyHS0").Lpm(1)},
      // The tunnel port takes the range of its property: a number from 1 to 65535.
      {"tunnel port 1", {"-hwtport", "1"}, true, 0, Expect().TunPort(1).Out("bthwtun_port : 1\n")},
      {"tunnel port 65535", {"-hwtport", "65535"}, true, 0, Expect().TunPort(65535).Out("bthwtun_port : 65535\n")},
      {"tunnel port 0 is refused", {"-hwtport", "0"}, false, 1, Expect().TunPort(10000)},
      {"tunnel port 65536 is refused", {"-hwtport", "65536"}, false, 1, Expect().TunPort(10000)},
      {"tunnel port 70000 is refused", {"-hwtun", "127.0.0.1", "-hwtport", "70000"}, false, 3,
       Expect().TunPort(10000)},
      {"tunnel port that is no number is refused", {"-hwtport", "abc"}, false, 1, Expect().TunPort(10000)},
      {"tunnel port with trailing text is refused", {"-hwtport", "5000x"}, false, 1, Expect().TunPort(10000)},
      {"negative tunnel port is refused", {"-hwtport", "-5"}, false, 1, Expect().TunPort(10000)},
      {"empty tunnel port is refused", {"-hwtport", ""}, false, 1, Expect().TunPort(10000)},
      {"sink address", {"-snk", "0011223344AA"}, true, 0, Expect().Snk(Addr{0x00, 0x11, 0x22, 0x33, 0x44, 0xAA})},
      {"sink address that is no address", {"-snk", "00112233zz44"}, true, 0, Expect().Snk(zero)},
      {"every option at once",
       {"-pf", "/p.hcd", "-hp", "/dev/ttyS2", "-hb", "460800", "-hclk", "48000000", "-snk", "A1B2C3D4E5F6",
        "-lpm", "2", "onrestart"},
       true,
       0,
       Expect().Baud(460800).Clock(48000000).Patch("/p.hcd").Dev("/dev/ttyS2").Lpm(2).Snk(Addr{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6})},
  };

  for (const auto& c : cases) {
    ResetStartupSettings();
    // The parser takes writable char pointers and the table is const, so each case works on its
    // own copy of the words.
    std::vector<std::string> words = c.words;
    words.insert(words.begin(), "zmld");
    // The pointers are taken only after the program name is inserted. Inserting moves the strings,
    // and a short string keeps its characters inside the object, so pointers taken earlier would
    // be stale.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    // As in main's argv, a null pointer follows the last word. It is not part of the count, which
    // comes from words and not from argv.
    argv.push_back(nullptr);

    // No row expects -1, so a refusal that leaves the index unwritten fails the check below.
    int bad = -1;
    zml::test::LogCapture log;
    testing::internal::CaptureStdout();
    const BOOLEAN ok = ksv_main_parse_cmdline(static_cast<int>(words.size()), argv.data(), &bad);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.what << ": every line goes through the log";
    // The captured text has no line end, so one is added per line to match the table. A port
    // logged twice would give two lines and fail the comparison.
    std::string out;
    for (const auto& l : log.Matching("bthwtun_port", ZMLS_LOG_TAG)) out += l.text + "\n";

    EXPECT_EQ(ok != 0, c.ok) << c.what;
    // On success the table's index is just a filler 0, so it is compared for refusals only.
    if (!c.ok) {
      EXPECT_EQ(bad, c.bad_index) << c.what;
    }
    const Expect& e = c.expect;
    if (e.baud) {
      EXPECT_EQ(ksv_appl_cfg.baud, *e.baud) << c.what;
    }
    if (e.uart_clock) {
      EXPECT_EQ(ksv_appl_cfg.uart_clock, *e.uart_clock) << c.what;
    }
    if (e.patchfile) {
      EXPECT_EQ(std::string(ksv_appl_cfg.patchfile), *e.patchfile) << c.what;
    }
    if (e.dev) {
      EXPECT_EQ(std::string(userial_dev), *e.dev) << c.what;
    }
    if (e.tun_addr) {
      EXPECT_EQ(std::string(bthwtun_addr), *e.tun_addr) << c.what;
    }
    if (e.tun_port) {
      EXPECT_EQ(bthwtun_port, *e.tun_port) << c.what;
    }
    if (e.lpm) {
      EXPECT_EQ(ksv_appl_cfg.lpm, *e.lpm) << c.what;
    }
    if (e.snk) {
      EXPECT_EQ(std::memcmp(ksv_appl_cfg.snk_addr, e.snk->data(), 6), 0) << c.what;
    }
    EXPECT_EQ(out, e.out) << c.what;
  }
  // Leaves the defaults for later tests in the process, instead of the last case's values such as
  // baud 460800.
  ResetStartupSettings();
}

// The steps share one semaphore and depend on their order: each ends with no signal pending, which
// the next timeout relies on.
TEST(ShutdownSemaphoreTest, SignalIsKeptUntilOneWaitTakesIt) {
  ksv_semaphore s;
  ASSERT_EQ(ksv_create_semaphore(&s), 0);
  // No signal: the wait ends at its limit.
  EXPECT_EQ(ksv_wait_semaphore(&s, 50), ETIMEDOUT);
  // A signal given before the wait began still ends it.
  ksv_signal_semaphore(&s);
  // The 5000 ms is only an upper bound; with a signal pending the wait returns without using it
  // up.
  EXPECT_EQ(ksv_wait_semaphore(&s, 5000), 0);
  // That wait took the signal.
  EXPECT_EQ(ksv_wait_semaphore(&s, 50), ETIMEDOUT);
  // A forgotten signal ends nothing.
  ksv_signal_semaphore(&s);
  ksv_clear_semaphore(&s);
  EXPECT_EQ(ksv_wait_semaphore(&s, 50), ETIMEDOUT);
  // Limits with milliseconds that carry into seconds.
  EXPECT_EQ(ksv_wait_semaphore(&s, 999), ETIMEDOUT);
  EXPECT_EQ(ksv_destroy_semaphore(&s), 0);
}

TEST(ShutdownSemaphoreTest, SignalFromAnotherThreadEndsAWaitInProgress) {
  ksv_semaphore s;
  ASSERT_EQ(ksv_create_semaphore(&s), 0);
  // Limit 0 means wait without end, so 0 here must not act as an immediate timeout. Each wait
  // takes its signal, so the second pass starts with none pending.
  for (uint32_t limit : {0u, 60000u}) {  // without a limit, and with one far away
    std::thread signaller([&] {
      // The pause lets the main thread enter the wait first. If it is late, the kept signal still
      // ends the wait, so the result does not depend on timing.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ksv_signal_semaphore(&s);
    });
    EXPECT_EQ(ksv_wait_semaphore(&s, limit), 0) << limit;
    // Joined in each pass because destroying a joinable std::thread ends the process, and because
    // the thread uses the semaphore destroyed below.
    signaller.join();
  }
  ksv_destroy_semaphore(&s);
}

// The shutdown's wait for the application layer's disable report: a report
// that came before the shutdown (a stack already disabled by a soft off) ends
// it at once; otherwise it lasts until a report or its limit.
struct ShutdownWaitCase {
  const char* what;
  bool reported_before;
  bool reported_during;
  uint32_t limit_ms;
  int want;
};

// googletest finds this by its name and prints the case's label in messages instead of the raw
// bytes of the struct.
void PrintTo(const ShutdownWaitCase& c, std::ostream* os) { *os << c.what; }

class ShutdownWaitTest : public zml::test::KernelTest, public ::testing::WithParamInterface<ShutdownWaitCase> {
 protected:
  // The kernel comes up before the semaphore is created, and TearDown goes in reverse. The flag is
  // a global: a TRUE left from an earlier case would look like a report made before the shutdown
  // and end the NoReport wait at once.
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(ksv_create_semaphore(&ksv_appl_cb.shutdown_semaphore), 0);
    bBtaDisabled = FALSE;
  }
  void TearDown() override {
    bBtaDisabled = FALSE;
    ksv_destroy_semaphore(&ksv_appl_cb.shutdown_semaphore);
    KernelTest::TearDown();
  }
};

// What the device-management adapter does when the application layer reports itself disabled.
void ReportDisabled() {
  // The flag is set before the signal, so a waiter woken by the signal already finds it TRUE.
  bBtaDisabled = TRUE;
  ksv_signal_semaphore(&ksv_appl_cb.shutdown_semaphore);
}

TEST_P(ShutdownWaitTest, EndsAtADisableReportAlsoOneBeforeTheShutdown) {
  const ShutdownWaitCase& c = GetParam();
  // Declared before the reporter thread, which runs its wait as this task. The thread is joined at
  // the end of the test, before the task object goes away.
  zml::test::KernelTask appl(APPL_TASK, "APPL");
  if (c.reported_before) ReportDisabled();
  std::thread reporter;
  if (c.reported_during) {
    reporter = std::thread([&] {
      appl.Run([] {
        // The report is made only after the shutdown event arrives, which places it inside the
        // call under test. If the event does not come within 10000 ms the thread ends without
        // reporting, so the join cannot hang.
        if (GKI_wait(KSV_APPL_SHUTDOWN_EVT, 10000) & KSV_APPL_SHUTDOWN_EVT) ReportDisabled();
      });
    });
  }
  EXPECT_EQ(ksv_main_disable_and_wait(c.limit_ms), c.want);
  // A default-constructed thread is not joinable, which is the state in cases without a report
  // during the wait; joining it would throw.
  if (reporter.joinable()) reporter.join();
}

// The label becomes part of the test name, where googletest accepts only letters, digits and
// underscores, so it holds no spaces. NoReport runs to its limit and therefore uses a short 50 ms.
INSTANTIATE_TEST_SUITE_P(
    Reports, ShutdownWaitTest,
    ::testing::Values(ShutdownWaitCase{"ReportBeforeTheShutdown", true, false, KSV_SHUTDOWN_WAIT_MS, 0},
                      ShutdownWaitCase{"ReportDuringTheWait", false, true, KSV_SHUTDOWN_WAIT_MS, 0},
                      ShutdownWaitCase{"NoReport", false, false, 50, ETIMEDOUT}),
    [](const ::testing::TestParamInfo<ShutdownWaitCase>& info) { return std::string(info.param.what); });

TEST(SlaveExceptionTest, OnlyTheListedPrefixesMatch) {
  struct Case {
    Addr addr;
    bool match;
  };
  // The matching rows vary their last three bytes, from 00 00 00 to FF FF FF, to show that these
  // play no part.
  const Case cases[] = {
      {{0x00, 0x02, 0xC7, 0x11, 0x22, 0x33}, true},  {{0x00, 0x1C, 0xA4, 0x00, 0x00, 0x00}, true},
      {{0x00, 0x18, 0x13, 0xFF, 0xFF, 0xFF}, true},  {{0x00, 0x1D, 0x82, 0x01, 0x02, 0x03}, true},
      {{0x00, 0x0E, 0x9F, 0xAB, 0xCD, 0xEF}, true},
      // The prefix is the first three bytes; the same bytes elsewhere do not match.
      {{0x00, 0x02, 0xC8, 0x11, 0x22, 0x33}, false}, {{0x01, 0x02, 0xC7, 0x11, 0x22, 0x33}, false},
      {{0x11, 0x22, 0x33, 0x00, 0x02, 0xC7}, false}, {{0xC7, 0x02, 0x00, 0x00, 0x00, 0x00}, false},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ksv_main_slave_exception(c.addr.data()) != 0, c.match);
}

std::mutex g_log_mu;
std::vector<std::pair<int, std::string>> g_log;
// Keeps only lines with this module's tag, so output from other code cannot upset the exact
// comparison in the test. A null tag is dropped, and a null text is stored as an empty string
// because std::string cannot be built from null.
void LogSink(int prio, const char* tag, const char* text) {
  if (tag == nullptr || std::strcmp(tag, ZMLS_LOG_TAG) != 0) return;
  std::lock_guard<std::mutex> lk(g_log_mu);
  g_log.emplace_back(prio, text ? text : "");
}

int g_cmpt_calls = 0;
// Starts at a value the test never passes, so reading 0 afterwards proves that the callback
// received the status.
int g_cmpt_status = -1;
tKSV_CMPT_CBACK g_cmpt_cback_at_call = nullptr;  // the configuration's callback while it runs
// Reads the configuration while the notice is still running. After it returns, clearing before the
// call and clearing after it would look the same.
void CmptCback(uint8_t status) {
  ++g_cmpt_calls;
  g_cmpt_status = status;
  g_cmpt_cback_at_call = ksv_appl_cfg.p_cmpt_cback;
}

// The notice counts its calls in the process: the whole sequence is one test.
TEST(ResetCompleteTest, FirstSuccessCallsTheCallbackOnceLaterCallsOnlyComplain) {
  // A writable array, because mkdtemp replaces the X characters in place; afterwards it holds the
  // directory's real path, used for the variable and for the removal at the end.
  char tmpl[] = "/tmp/zml-startup-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("ZML_PROPERTY_DIR", tmpl, 1);
  GKI_init();
  g_log.clear();
  // Installed after the kernel start and after the log is emptied, so the check for an empty log
  // covers the first notice alone.
  platform_log_set_sink(LogSink);

  ksv_appl_cfg.p_cmpt_cback = CmptCback;
  // Set to a non-null value first; otherwise the null expected below could be just the initial
  // value.
  g_cmpt_cback_at_call = CmptCback;
  ksv_main_reset_cmpt_notify(0);
  EXPECT_EQ(g_cmpt_calls, 1);
  EXPECT_EQ(g_cmpt_status, 0);
  EXPECT_EQ(g_cmpt_cback_at_call, nullptr) << "cleared before the call";
  EXPECT_EQ(ksv_appl_cfg.p_cmpt_cback, nullptr) << "and stays cleared";
  EXPECT_TRUE(g_log.empty());

  // Set again so that a callback is available: the missing second call is then due to the count of
  // resets and not to an empty field.
  ksv_appl_cfg.p_cmpt_cback = CmptCback;
  ksv_main_reset_cmpt_notify(0);
  EXPECT_EQ(g_cmpt_calls, 1) << "a second reset does not call back";
  EXPECT_EQ(ksv_appl_cfg.p_cmpt_cback, CmptCback);
  const std::string hashes = "ksv_main_reset_cmpt_notify: " + std::string(44, '#');
  // The count of 2 shows that the first, silent call was counted too. Only the middle line carries
  // a line end, since the sink stores the text exactly as it was given.
  const std::vector<std::pair<int, std::string>> want = {
      {ANDROID_LOG_ERROR, hashes},
      {ANDROID_LOG_ERROR, "ksv_main_reset_cmpt_notify: status = 0, reset_count = 2\n"},
      {ANDROID_LOG_ERROR, hashes},
  };
  EXPECT_EQ(g_log, want);

  // Detached so that later tests' lines do not go on collecting in the global log.
  platform_log_set_sink(nullptr);
  ksv_appl_cfg_reset();
  unsetenv("ZML_PROPERTY_DIR");
  // With an error code given, a failed removal is reported there instead of thrown, so cleanup
  // cannot fail the test.
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

}  // namespace
