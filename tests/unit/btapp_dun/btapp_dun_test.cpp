// The dial-up data of the data-gateway adapter over tables of the test's
// own: the modem path against a modem played by the test on a real datagram
// socket (CONNECT rewrite, frame-size splitting, the water marks with no lost
// release, the stop without a signal, the second connection refused), the
// control lines towards the peer, the AT modem emulator and the PPP frame
// check, the emulator's reply queue, and the PPP daemon started through the
// helper's stand-in found at an absolute path with a clean environment.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adaptation/btapp/btapp_dg_dun_int.h"
#include "kernel/gki.h"
#include "platform/local_socket.h"
#include "platform/log.h"
#include "platform/modem_link.h"
#include "platform/properties.h"
#include "tests/support/call_log.h"
#include "tests/support/pool_check.h"
#include "ppp_hdlc.h"

namespace {

using zml::test::CallLog;
using zml::test::HexString;
using zml::test::LogCapture;

// ---- The test's adapter tables and module --------------------------------------

struct FakeAdapter {
  gki_buf_q q[BTUI_DG_NUM_APPS];
  uint16_t port_handle[BTUI_DG_NUM_APPS] = {0, 0, 0, 0, 0, 0x51, 0x52, 0x53};
  uint16_t mtu[BTUI_DG_NUM_APPS] = {};
  int pid[BTAPP_DUN_NUM_PORTS] = {-1, -1, -1};
  int dh[BTAPP_DUN_NUM_PORTS] = {-1, -1, -1};
  int dport[BTAPP_DUN_NUM_PORTS] = {9043, 9044, 9045};
  int in_use[BTAPP_DUN_NUM_PORTS] = {};
  bool btport = false;
  bool call_active = false;
  CallLog calls;
  // Runs in the caller's thread after each rx-ready call-in (the reader's).
  std::function<void()> on_rx_ready;
};

FakeAdapter* g_fake = nullptr;

gki_buf_q* fk_rx_queue(uint8_t app) { return app < BTUI_DG_NUM_APPS ? &g_fake->q[app] : nullptr; }
uint16_t fk_port_handle(uint8_t app) { return app < BTUI_DG_NUM_APPS ? g_fake->port_handle[app] : 0; }
uint16_t fk_mtu(uint8_t app) { return app < BTUI_DG_NUM_APPS ? g_fake->mtu[app] : 0; }
int fk_pid(int n) { return g_fake->pid[n]; }
void fk_set_pid(int n, int pid) { g_fake->pid[n] = pid; }
int fk_dh(int n) { return g_fake->dh[n]; }
int fk_dport(int n) { return g_fake->dport[n]; }
int fk_count(int n) { return ++g_fake->in_use[n]; }
void fk_rx_ready(uint16_t h) {
  g_fake->calls.Notef("rx_ready 0x%02x", h);
  if (g_fake->on_rx_ready) g_fake->on_rx_ready();
}
void fk_control(uint16_t h, uint8_t s, uint8_t v) { g_fake->calls.Notef("control 0x%02x 0x%02x 0x%02x", h, s, v); }
void fk_close(uint8_t app) { g_fake->calls.Notef("close %d", app); }
int fk_send(int dh, const uint8_t* d, uint16_t len) {
  g_fake->calls.Note("send " + std::to_string(dh) + " " + HexString(d, len));
  return 0;
}
void fk_rx_flow(int dh, int on) { g_fake->calls.Notef("rx_flow %d %d", dh, on); }
bool fk_btport() { return g_fake->btport; }
bool fk_call() { return g_fake->call_active; }

void fk_modem_tx_ready(uint8_t app) { g_fake->calls.Notef("modem_tx_ready %d", app); }
tBTAPP_DUN_HOOKS g_hooks = {fk_rx_queue, fk_port_handle, fk_mtu,   fk_pid,     fk_set_pid, fk_dh,
                            fk_dport,    fk_count,       fk_rx_ready, fk_control, fk_close,  fk_send,
                            fk_rx_flow,  fk_btport,      fk_call,     fk_modem_tx_ready};

}  // namespace

tBTAPP_DUN_HOOKS* btapp_dun_hooks() { return &g_hooks; }

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Waits for a condition; false when it did not hold within the limit (a guard
// against a hang, not a timing check).
bool WaitUntil(const std::function<bool()>& cond, int limit_ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int QueueCount(gki_buf_q* q) {
  GKI_disable();
  const int n = q->count;
  GKI_enable();
  return n;
}

// Takes the first queued buffer's payload off the queue.
std::vector<uint8_t> Dequeue(gki_buf_q* q) {
  auto* p = static_cast<BT_HDR*>(GKI_dequeue(q));
  if (!p) return {};
  const uint8_t* d = bt_hdr_payload(p);
  std::vector<uint8_t> v(d, d + p->len);
  GKI_freebuf(p);
  return v;
}

void Flush(gki_buf_q* q) {
  while (void* p = GKI_dequeue(q)) GKI_freebuf(p);
}

BT_HDR* MakeBuf(const std::vector<uint8_t>& data) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint32_t>(sizeof(BT_HDR) + 18 + data.size())));
  p->offset = 18;
  p->len = static_cast<uint16_t>(data.size());
  p->event = 0;
  p->layer_specific = 0;
  if (!data.empty()) std::memcpy(bt_hdr_payload(p), data.data(), data.size());
  return p;
}

void SendFromPeer(uint8_t app, const std::vector<uint8_t>& data) {
  BT_HDR* p = MakeBuf(data);
  btapp_dg_smd_send(app, p);
  GKI_freebuf(p);
}

// The modem: a datagram socket at a path, answering whoever wrote last.
class ModemPeer {
 public:
  ModemPeer() {
    char tmpl[] = "/tmp/zml-dun-modem-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/modem.sock";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strcpy(sun.sun_path, path_.c_str());
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)));
  }
  ~ModemPeer() {
    close(fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }
  // The next datagram from the daemon ({} after the limit).
  std::vector<uint8_t> Recv(int limit_ms = 10000) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, limit_ms) <= 0) return {};
    std::vector<uint8_t> buf(65536);
    peer_len_ = sizeof(peer_);
    const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer_), &peer_len_);
    if (n < 0) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  void Send(const std::vector<uint8_t>& d) {
    ASSERT_GT(peer_len_, 0u) << "the daemon has not written yet";
    ASSERT_EQ(static_cast<ssize_t>(d.size()),
              sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer_), peer_len_));
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  sockaddr_un peer_{};
  socklen_t peer_len_ = 0;
};

class DunTest : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    for (auto& q : fake_.q) GKI_init_q(&q);
    fake_.mtu[5] = fake_.mtu[6] = fake_.mtu[7] = 1000;
    g_fake = &fake_;
    smd_reset_for_test();
    for (int n = 0; n < BTAPP_DUN_NUM_PORTS; ++n) dun_ppp_open(n, false);
    btapp_dg_smd_new_connection();
  }
  void TearDown() override {
    smd_reset_for_test();
    for (int n = 0; n < BTAPP_DUN_NUM_PORTS; ++n) stop_pppd(n);
    for (auto& q : fake_.q) Flush(&q);
    g_fake = nullptr;
    KernelTest::TearDown();
  }
  // Opens the path on app id app to the test's modem and makes the daemon
  // write first, so that the modem knows where to answer.
  void OpenToModem(uint8_t app, ModemPeer* modem) {
    ASSERT_TRUE(smd_open_with_link(app, modem->path().c_str()));
    SendFromPeer(app, Bytes("AT\r"));
    ASSERT_EQ("AT\r", Text(modem->Recv()));
  }
  FakeAdapter fake_;
  LogCapture log_;
};

// ---- CONNECT rewrite --------------------------------------------------------------

struct ConnectCase {
  const char* name;
  std::string in;
  uint8_t done_before;
  std::string out;
  uint8_t done_after;
};

class ConnectRewrite : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectRewrite, FirstResultOnly) {
  const ConnectCase& c = GetParam();
  std::vector<uint8_t> buf(SMD_READ_BUF_SIZE, 0);
  std::memcpy(buf.data(), c.in.data(), c.in.size());
  uint8_t done = c.done_before;
  const size_t n = smd_rewrite_connect(buf.data(), c.in.size(), buf.size(), &done);
  EXPECT_EQ(c.out, std::string(reinterpret_cast<char*>(buf.data()), n));
  EXPECT_EQ(c.done_after, done);
  // Nothing of what followed the result is left behind it.
  for (size_t i = n; i < c.in.size(); ++i) EXPECT_EQ(0, buf[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectRewrite,
    ::testing::Values(
        ConnectCase{"LowerCaseWithSpeedAndMore", "\r\nconnect 7200000\r\n~\xff}#", 0, "\r\nCONNECT 115200\r\n", 1},
        ConnectCase{"Bare", "\r\nCONNECT\r\n", 0, "\r\nCONNECT 115200\r\n", 1},
        ConnectCase{"SecondResultPasses", "\r\nCONNECT 9600\r\n", 1, "\r\nCONNECT 9600\r\n", 1},
        ConnectCase{"OtherResult", "\r\nOK\r\n", 0, "\r\nOK\r\n", 0},
        ConnectCase{"ShorterThanTheWord", "\r\nCONNEC", 0, "\r\nCONNEC", 0},
        ConnectCase{"NotAtTheStart", "AT\r\nCONNECT 1\r\n", 0, "AT\r\nCONNECT 1\r\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The reader against a modem --------------------------------------------------

TEST_F(DunTest, ConnectRewrittenOncePerConnectionThroughTheReader) {
  ModemPeer modem;
  OpenToModem(5, &modem);
  modem.Send(Bytes("\r\nconnect 7200000\r\nsomething after"));
  modem.Send(Bytes("\r\nCONNECT 9600\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return QueueCount(&fake_.q[5]) == 2; }));
  EXPECT_EQ("\r\nCONNECT 115200\r\n", Text(Dequeue(&fake_.q[5])));
  EXPECT_EQ("\r\nCONNECT 9600\r\n", Text(Dequeue(&fake_.q[5])));
  EXPECT_EQ(2u, fake_.calls.Count("rx_ready 0x51"));
  EXPECT_TRUE(log_.Contains("Got AT Result : \r\nconnect 7200000\r\nsomething after, revised AT Result: "));

  // A new connection rewrites its own first result again.
  btapp_dg_smd_stop(5);
  btapp_dg_smd_new_connection();
  OpenToModem(5, &modem);
  modem.Send(Bytes("\r\nCONNECT 9600\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return QueueCount(&fake_.q[5]) == 1; }));
  EXPECT_EQ("\r\nCONNECT 115200\r\n", Text(Dequeue(&fake_.q[5])));
}

struct SplitCase {
  const char* name;
  uint16_t mtu;
  size_t datagram;
  std::vector<size_t> buffers;
};

class DunSplit : public DunTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(DunSplit, DatagramCutToTheFrameSize) {
  const SplitCase& c = GetParam();
  fake_.mtu[6] = c.mtu;
  ModemPeer modem;
  OpenToModem(6, &modem);
  std::vector<uint8_t> d(c.datagram);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 7 + 1);
  modem.Send(d);
  ASSERT_TRUE(WaitUntil([&] { return QueueCount(&fake_.q[6]) == static_cast<int>(c.buffers.size()); }));
  std::vector<uint8_t> joined;
  for (size_t want : c.buffers) {
    auto* p = static_cast<BT_HDR*>(GKI_dequeue(&fake_.q[6]));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(want, p->len);
    EXPECT_EQ(SMD_MSG_OFFSET, p->offset);
    joined.insert(joined.end(), bt_hdr_payload(p), bt_hdr_payload(p) + p->len);
    GKI_freebuf(p);
  }
  // What arrived is the datagram's start, in order.
  d.resize(std::min(d.size(), SMD_READ_MAX));
  EXPECT_EQ(d, joined);
}

INSTANTIATE_TEST_SUITE_P(Table, DunSplit,
                         ::testing::Values(SplitCase{"Mtu1000", 1000, 1672, {1000, 672}},
                                           SplitCase{"Mtu2000", 2000, 1672, {1672}},
                                           SplitCase{"LongerDatagramCut", 2000, 2000, {1672}},
                                           SplitCase{"SmallMtu", 100, 250, {100, 100, 50}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DunTest, ReaderStopsAboveHighWaterAndReadsAgainAtLowWater) {
  ModemPeer modem;
  OpenToModem(5, &modem);
  constexpr int kDatagrams = 15;
  for (int i = 0; i < kDatagrams; ++i) modem.Send(Bytes("d" + std::to_string(i)));
  ASSERT_TRUE(WaitUntil([] { return smd_flow_state() == SMD_FLOW_STOPPED; }));
  // Stopped once the queue went above nine: nothing more is read.
  EXPECT_EQ(SMD_HIGH_WATER + 1, QueueCount(&fake_.q[5]));
  EXPECT_TRUE(log_.Contains("Above the High Water Mark - stop reading, q count = 10"));

  // The rx path takes buffers; the reader waits until six or fewer remain.
  std::vector<std::string> got;
  while (QueueCount(&fake_.q[5]) > SMD_LOW_WATER + 1) {
    got.push_back(Text(Dequeue(&fake_.q[5])));
    flow_dec(5, QueueCount(&fake_.q[5]));
    EXPECT_EQ(SMD_FLOW_STOPPED, smd_flow_state());
  }
  got.push_back(Text(Dequeue(&fake_.q[5])));
  flow_dec(5, QueueCount(&fake_.q[5]));
  EXPECT_TRUE(log_.Contains("Under the High Water Mark - start reading, q count = 6"));
  // The reader fills the queue up to the mark again and stops again; the rx
  // path goes on taking buffers until everything the modem sent has come.
  ASSERT_TRUE(WaitUntil([&] {
    if (QueueCount(&fake_.q[5]) > 0) {
      got.push_back(Text(Dequeue(&fake_.q[5])));
      flow_dec(5, QueueCount(&fake_.q[5]));
    }
    return static_cast<int>(got.size()) == kDatagrams;
  }));
  for (int i = 0; i < kDatagrams; ++i) EXPECT_EQ("d" + std::to_string(i), got[static_cast<size_t>(i)]);
  EXPECT_EQ(2u, log_.Matching("Above the High Water Mark").size());
}

// The rx path drains the queue to the low mark between the reader's count
// and its stop: the release came before the stop, and the reader must not
// stay stopped waiting for a release that will not come again.
TEST_F(DunTest, ReleaseBeforeTheStopIsNotLost) {
  ModemPeer modem;
  OpenToModem(5, &modem);
  platform_log_set_sink([](int, const char*, const char* text) {
    if (std::strstr(text, "flow_inc: q count = 10 ") && g_fake) {
      // Runs in the reader, after it counted 10 and before its stop: the rx
      // path takes everything and makes its low-water check.
      Flush(&g_fake->q[5]);
      flow_dec(5, 0);
    }
  });
  for (int i = 0; i < 12; ++i) modem.Send(Bytes("x"));
  // All twelve datagrams are read: the ten before the drain were flushed,
  // the two after it are queued.
  const bool read_all = WaitUntil([&] { return QueueCount(&fake_.q[5]) == 2; }, 5000);
  platform_log_set_sink(nullptr);
  EXPECT_TRUE(read_all) << "reader stuck, flow state " << smd_flow_state() << ", queue "
                        << QueueCount(&fake_.q[5]);
  EXPECT_EQ(SMD_FLOW_READING, smd_flow_state());
}

// A modem that stops reading: the peer's sends never wait (the stack task
// goes on); the queue fills to its high mark, where the tx path is told to
// hold the port; when the modem reads again every datagram arrives whole and
// in order, and the port is let go at the low mark.
TEST_F(DunTest, ModemThatStopsReadingHoldsOnlyThePortAndGetsEveryDatagramInOrder) {
  ModemPeer modem;
  OpenToModem(5, &modem);
  std::atomic<int> sent{0};
  std::atomic<bool> done{false};
  auto datagram = [](int i) {
    std::string d = "m" + std::to_string(i) + ":";
    d.resize(700 + static_cast<size_t>(i % 300), static_cast<char>('a' + i % 26));
    return d;
  };
  // The stack task's part: send until told to hold (bounded).
  std::thread producer([&] {
    for (int i = 0; i < 20000 && !btapp_dg_smd_tx_full(5); ++i) {
      SendFromPeer(5, Bytes(datagram(i)));
      sent = i + 1;
    }
    done = true;
  });
  const bool never_waited = WaitUntil([&] { return done.load(); });
  // However the sends went, the modem reads, so the producer ends.
  std::vector<std::string> got;
  auto read_one = [&] {
    const std::vector<uint8_t> d = modem.Recv(200);
    if (!d.empty()) got.push_back(Text(d));
  };
  while (!done.load()) read_one();
  producer.join();
  ASSERT_TRUE(never_waited) << "a send to the modem waited for it to read";
  EXPECT_TRUE(btapp_dg_smd_tx_full(5));
  EXPECT_GE(smd_tx_queued(), SMD_TXQ_HIGH);
  EXPECT_FALSE(fake_.calls.Count("modem_tx_ready 5") > 0);
  ASSERT_TRUE(WaitUntil([&] {
    read_one();
    return static_cast<int>(got.size()) == sent.load();
  }));
  for (int i = 0; i < sent.load(); ++i) ASSERT_EQ(datagram(i), got[static_cast<size_t>(i)]) << "datagram " << i;
  EXPECT_TRUE(WaitUntil([&] { return fake_.calls.Count("modem_tx_ready 5") > 0; }));
  EXPECT_FALSE(btapp_dg_smd_tx_full(5));
  EXPECT_EQ(0u, smd_tx_queued());
}

TEST_F(DunTest, StopEndsTheReaderWithoutASignal) {
  struct sigaction before {};
  sigaction(SIGUSR1, nullptr, &before);
  ModemPeer modem;
  // Reader waiting in its receive.
  OpenToModem(5, &modem);
  btapp_dg_smd_stop(5);
  EXPECT_EQ(-1, smd_port_fd());
  EXPECT_EQ(0, smd_owner_app_id());
  EXPECT_TRUE(log_.Contains("Joined smd monitor thread"));
  EXPECT_TRUE(log_.Contains("SMD port closed successfully"));

  // Reader stopped at the high-water mark, waiting for a release.
  OpenToModem(5, &modem);
  for (int i = 0; i < 12; ++i) modem.Send(Bytes("y"));
  ASSERT_TRUE(WaitUntil([] { return smd_flow_state() == SMD_FLOW_STOPPED; }));
  btapp_dg_smd_stop(5);
  EXPECT_EQ(-1, smd_port_fd());

  struct sigaction after {};
  sigaction(SIGUSR1, nullptr, &after);
  EXPECT_EQ(before.sa_handler, after.sa_handler) << "the modem path must not take SIGUSR1";
  // The next connection starts reading, not stopped.
  Flush(&fake_.q[5]);
  OpenToModem(5, &modem);
  EXPECT_EQ(SMD_FLOW_READING, smd_flow_state());
  modem.Send(Bytes("z"));
  ASSERT_TRUE(WaitUntil([&] { return QueueCount(&fake_.q[5]) == 1; }));
}

TEST_F(DunTest, SecondDialUpConnectionRefusedWhileThePathIsBusy) {
  ModemPeer modem;
  OpenToModem(5, &modem);
  EXPECT_FALSE(smd_open_with_link(6, modem.path().c_str()));
  EXPECT_EQ(1u, fake_.calls.Count("close 6"));
  EXPECT_TRUE(log_.Contains("modem path busy with app id 5, dial-up connection on app id 6 refused"));
  // The refused connection neither reaches the modem nor stops the first.
  SendFromPeer(6, Bytes("ATD*99#\r"));
  btapp_dg_smd_stop(6);
  EXPECT_EQ(5, smd_owner_app_id());
  SendFromPeer(5, Bytes("ATI\r"));
  EXPECT_EQ("ATI\r", Text(modem.Recv()));
  modem.Send(Bytes("\r\nOK\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return QueueCount(&fake_.q[5]) == 1; }));
  EXPECT_EQ(0, QueueCount(&fake_.q[6]));
}

TEST_F(DunTest, PhonetUnavailableLeavesTheConnectionWithoutModem) {
  EXPECT_FALSE(smd_open_with_link(5, "phonet"));
  EXPECT_EQ(-1, smd_port_fd());
  EXPECT_TRUE(log_.Contains("open_socket: channel 57"));
  EXPECT_TRUE(log_.Contains("Phonet socket open failed errno="));
  // Data for the modem is dropped with a line.
  SendFromPeer(5, Bytes("AT\r"));
  EXPECT_TRUE(log_.Contains("bta_dg_co_tx_path,  read_len: 3"));
}

TEST(ModemLinkTest, PhonetAddressIsTheDataResource) {
  sockaddr_storage a{};
  socklen_t len = 0;
  platform_modem_phonet_addr(&a, &len);
  ASSERT_EQ(16u, len);
  const auto* b = reinterpret_cast<const uint8_t*>(&a);
  sa_family_t family;
  std::memcpy(&family, b, sizeof(family));
  EXPECT_EQ(PLATFORM_AF_PHONET, family);
  EXPECT_EQ("000039" + std::string(20, '0'), HexString(b + 2, 13));
}

// ---- Control lines towards the peer ------------------------------------------------

struct LineStep {
  uint32_t signals, mask;
  std::vector<std::string> calls;
  bool no_change;
};

TEST_F(DunTest, ControlLinesPassOnlyNamedChangedBits) {
  const LineStep steps[] = {
      {0x01, 0x01, {"control 0x51 0x01 0x01"}, false},
      {0x0F, 0x09, {"control 0x51 0x08 0x08"}, false},  // DTR/DSR unchanged, CD raised
      {0x0F, 0x09, {}, true},
      {0x02, 0x0B, {"control 0x51 0x02 0x02"}, false},  // only RTS/CTS is named
      {0x09, 0x02, {"control 0x51 0x01 0x00", "control 0x51 0x08 0x00"}, false},
  };
  for (const auto& s : steps) {
    fake_.calls.Clear();
    log_.Clear();
    process_flow_ctrl_evt(s.signals, s.mask);
    EXPECT_EQ(s.calls, fake_.calls.Lines()) << std::hex << s.signals << "/" << s.mask;
    EXPECT_EQ(s.no_change, log_.Contains("No change on RS232 control signals"));
    EXPECT_EQ(s.mask, smd_prev_status());
  }
}

// ---- The AT modem emulator and the PPP frame check -----------------------------------

struct EmuCase {
  const char* name;
  std::vector<uint8_t> in;
  bool call_active;
  std::string reply;  // "" none
  int result;
  bool cd;
  const char* line;  // a log line it writes
};

std::vector<uint8_t> B(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class DunEmulator : public DunTest, public ::testing::WithParamInterface<EmuCase> {};

TEST_P(DunEmulator, Answers) {
  const EmuCase& c = GetParam();
  fake_.call_active = c.call_active;
  const int r = fake_modem(1, c.in.data(), static_cast<uint16_t>(c.in.size()));
  EXPECT_EQ(c.result, r);
  if (c.reply.empty()) {
    EXPECT_EQ(0, QueueCount(&fake_.q[6]));
  } else {
    ASSERT_EQ(1, QueueCount(&fake_.q[6]));
    EXPECT_EQ(c.reply, Text(Dequeue(&fake_.q[6])));
    EXPECT_EQ(1u, fake_.calls.Count("rx_ready 0x52"));
  }
  EXPECT_EQ(c.cd ? 1u : 0u, fake_.calls.Count("control 0x52 0x08 0x08"));
  if (c.line) {
    EXPECT_TRUE(log_.Contains(c.line)) << c.line;
  }
}

const std::vector<uint8_t> kCfgReqEsc = B({0x7E, 0xFF, 0x7D, 0x23, 0xC0, 0x21, 0x7D, 0x21, 0x7D, 0x21, 0x7D, 0x20});

INSTANTIATE_TEST_SUITE_P(
    Table, DunEmulator,
    ::testing::Values(
        EmuCase{"PlainAt", Bytes("AT\r"), false, "\r\nOK\r\n", 0, false, "Modem emulator replies OK"},
        EmuCase{"Reset", Bytes("ATZ\r"), false, "\r\nOK\r\n", 0, false, nullptr},
        EmuCase{"Defaults", Bytes("AT&F\r"), false, "\r\nOK\r\n", 0, false, nullptr},
        EmuCase{"DialLowerCase", Bytes("atd*99#\r"), false, "\r\nCONNECT\r\n", 1, true, "Modem connected!"},
        EmuCase{"DialDuringCall", Bytes("ATD*99#\r"), true, "\r\nBUSY\r\n", 0, false,
                "Call currently active - do not allow DUN connection"},
        EmuCase{"NullModem", Bytes("CLIENT"), false, "CLIENTSERVER\r", 1, false, "Nullmodem connected!"},
        EmuCase{"Empty", {}, false, "", 0, false, nullptr},
        EmuCase{"LcpConfigureEscaped", kCfgReqEsc, false, "", 1, false, "Found PPP Connect, start pppd"},
        EmuCase{"LcpTerminateEscaped", B({0x7E, 0xFF, 0x7D, 0x23, 0xC0, 0x21, 0x7D, 0x25, 0x7D, 0x22}), false, "", 0,
                false, "Found PPP Terminate, restart modem emulator"},
        EmuCase{"OtherLcpCode", B({0x7E, 0xFF, 0x7D, 0x23, 0xC0, 0x21, 0x7D, 0x29, 0x00}), false, "", 1, false,
                "Unknown PPP LCP type [9]"},
        EmuCase{"NotLcp", B({0x7E, 0xFF, 0x03, 0x80, 0x21, 0x01, 0x01, 0x00, 0x04}), false, "", 0, false,
                "Unknown PPP prot type [32801]"},
        EmuCase{"FrameAfterText", Cat(Bytes("AT"), kCfgReqEsc), false, "", 1, false, "Found ctrl esc"},
        // Seven bytes from the flag: the LCP code would lie past the block.
        EmuCase{"SevenBytesFromFlagIsText", B({0x7E, 0xFF, 0x7D, 0x23, 0xC0, 0x21, 0x7D}), false, "\r\nOK\r\n", 0,
                false, nullptr},
        EmuCase{"LateShortFlagIsText", Bytes("ATE0\r~\xff}#\xc0!"), false, "\r\nOK\r\n", 0, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct FrameCase {
  const char* name;
  std::vector<uint8_t> in;
  tDUN_PPP_FRAME kind;
  bool escaped;
  uint16_t protocol;
};

class PppFrameCheck : public ::testing::TestWithParam<FrameCase> {};

TEST_P(PppFrameCheck, Forms) {
  const FrameCase& c = GetParam();
  // Exactly sized, so that a read past the block is caught by the sanitizer.
  std::vector<uint8_t> exact(c.in);
  const tDUN_PPP_CHECK r = dun_ppp_frame_check(exact.data(), exact.size());
  EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(r.kind));
  EXPECT_EQ(c.escaped, r.escaped);
  EXPECT_EQ(c.protocol, r.protocol);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PppFrameCheck,
    ::testing::Values(
        FrameCase{"EightBytesEscaped", B({0x7E, 0xFF, 0x7D, 0x23, 0xC0, 0x21, 0x7D, 0x21}), tDUN_PPP_FRAME::kConfigure,
                  true, 0xC021},
        FrameCase{"SevenBytes", B({0x7E, 0xFF, 0x7D, 0x23, 0xC0, 0x21, 0x7D}), tDUN_PPP_FRAME::kNone, false, 0},
        // The code is read at the same offset in both forms.
        FrameCase{"Unescaped", B({0x7E, 0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x21}), tDUN_PPP_FRAME::kConfigure,
                  false, 0xC021},
        FrameCase{"Ipcp", B({0x7E, 0xFF, 0x03, 0x80, 0x21, 0x01, 0x01, 0x00}), tDUN_PPP_FRAME::kOtherProtocol, false,
                  0x8021},
        FrameCase{"SecondFlagUsedWhenFirstTooLate", B({0x41, 0x7E, 0x41, 0x41, 0x41, 0x41, 0x41}),
                  tDUN_PPP_FRAME::kNone, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Emulator replies towards the peer ----------------------------------------------

TEST_F(DunTest, RepliesCountedAndReceiveOffWhenBusy) {
  fake_.dh[2] = 77;
  const auto ok = Bytes("\r\nOK\r\n");
  for (int i = 0; i < DUN_BUSY_BUFS; ++i) ASSERT_EQ(1, tx_data_copy(2, ok.data(), static_cast<uint16_t>(ok.size())));
  EXPECT_EQ(0u, fake_.calls.Count("rx_flow 77 0"));
  ASSERT_EQ(1, tx_data_copy(2, ok.data(), static_cast<uint16_t>(ok.size())));
  EXPECT_EQ(1u, fake_.calls.Count("rx_flow 77 0"));
  EXPECT_EQ(DUN_BUSY_BUFS + 1, fake_.in_use[2]);
  EXPECT_EQ(DUN_BUSY_BUFS + 1, QueueCount(&fake_.q[7]));
  auto* p = static_cast<BT_HDR*>(GKI_getfirst(&fake_.q[7]));
  EXPECT_EQ(DUN_TX_COPY_OFFSET, p->offset);

  EXPECT_EQ(0, tx_data_copy(3, ok.data(), static_cast<uint16_t>(ok.size())));
  EXPECT_TRUE(log_.Contains("tx_data_copy :  invalid app_id (8)"));
  std::vector<uint8_t> big(DUN_TX_COPY_ROOM + 1, 'A');
  EXPECT_EQ(0, tx_data_copy(0, big.data(), static_cast<uint16_t>(big.size())));
}

TEST_F(DunTest, PeerDataToTheDaemonOnlyWithADataChannel) {
  BT_HDR* p = MakeBuf(Bytes("~abc"));
  btapp_dg_dun_rx_data(6, p);
  EXPECT_TRUE(fake_.calls.Lines().empty());
  fake_.dh[1] = 41;
  btapp_dg_dun_rx_data(6, p);
  EXPECT_EQ(std::vector<std::string>{"send 41 7e616263"}, fake_.calls.Lines());
  GKI_freebuf(p);
}

// ---- The PPP daemon through the helper ---------------------------------------------

struct ArgsCase {
  int port;
  bool btport;
  std::vector<std::string> args;
};

class DunPppdArgs : public DunTest, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(DunPppdArgs, HelperArguments) {
  const ArgsCase& c = GetParam();
  fake_.btport = c.btport;
  char args[6][40] = {};
  const int n = dun_pppd_args(c.port, args, 6);
  std::vector<std::string> got(args, args + n);
  EXPECT_EQ(c.args, got);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DunPppdArgs,
    ::testing::Values(
        ArgsCase{0, false, {"tzel_bt_helper", "pppd", "172.16.0.1:172.16.0.10", "tzel.bt.zmlif.9043"}},
        ArgsCase{1, false, {"tzel_bt_helper", "pppd", "172.16.0.1:172.16.0.11", "tzel.bt.zmlif.9044"}},
        ArgsCase{2, false, {"tzel_bt_helper", "pppd", "172.16.0.1:172.16.0.12", "tzel.bt.zmlif.9045"}},
        ArgsCase{1, true, {"tzel_bt_helper", "pppd", "172.16.0.1:172.16.0.11"}}),
    [](const auto& info) {
      return "Port" + std::to_string(info.param.port) + (info.param.btport ? "BtPortOn" : "BtPortOff");
    });

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class DunPppd : public DunTest {
 protected:
  void SetUp() override {
    DunTest::SetUp();
    char tmpl[] = "/tmp/zml-dun-helper-XXXXXX";
    dir_ = mkdtemp(tmpl);
    helper_ = dir_ + "/tzel_bt_helper";
    std::filesystem::copy_file(ZML_PPP_HELPER, helper_);
    // A helper of the same name on the search path that must not be run.
    std::filesystem::create_directory(dir_ + "/path");
    std::ofstream(dir_ + "/path/tzel_bt_helper") << "#!/bin/sh\necho wrong >" << dir_ << "/wrong\n";
    chmod((dir_ + "/path/tzel_bt_helper").c_str(), 0755);
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir_ + "/path:" + old_path_).c_str(), 1);
    setenv("ZML_SECRET_FOR_TEST", "must-not-reach-the-helper", 1);
    property_set(BTAPP_DUN_PROP_HELPER, helper_.c_str());
  }
  void TearDown() override {
    DunTest::TearDown();
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("ZML_SECRET_FOR_TEST");
    property_set(BTAPP_DUN_PROP_HELPER, "");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Record() const { return ReadFile(helper_ + ".rec"); }
  std::string dir_, helper_, old_path_;
};

TEST_F(DunPppd, HelperFromTheSettingWithArgumentsAndACleanEnvironment) {
  // The port's data socket, played by the test under a name of its own.
  fake_.dport[1] = 20000 + getpid() % 40000;
  const std::string sock_name = "tzel.bt.zmlif." + std::to_string(fake_.dport[1]);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(listener, socket_local_server_bind(listener, sock_name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT));
  int leak[2];
  ASSERT_EQ(0, pipe(leak));  // a descriptor of the daemon without close-on-exec
  const int pid = start_pppd(1);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(pid, fake_.pid[1]);
  pollfd pfd{listener, POLLIN, 0};
  ASSERT_EQ(1, poll(&pfd, 1, 10000)) << "the helper did not connect to the data socket";
  const int data = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(data, 0);
  // An LCP Configure-Request to the daemon side comes back acknowledged.
  const std::vector<uint8_t> opts = {0x01, 0x04, 0x05, 0xDC};  // MRU 1500
  const auto req = zml::ppp::lcp_frame(zml::ppp::kLcpConfigureRequest, 7, opts);
  ASSERT_EQ(static_cast<ssize_t>(req.size()), write(data, req.data(), req.size()));
  zml::ppp::Deframer deframer;
  std::vector<zml::ppp::Frame> frames;
  ASSERT_TRUE(WaitUntil([&] {
    uint8_t buf[512];
    pollfd dp{data, POLLIN, 0};
    if (poll(&dp, 1, 10) == 1) {
      const ssize_t n = read(data, buf, sizeof(buf));
      if (n > 0) deframer.feed(buf, static_cast<size_t>(n), &frames);
    }
    return !frames.empty();
  }));
  ASSERT_TRUE(frames[0].fcs_ok);
  EXPECT_EQ(zml::ppp::kProtoLcp, frames[0].protocol);
  EXPECT_EQ(HexString(std::vector<uint8_t>{zml::ppp::kLcpConfigureAck, 7, 0, 8, 0x01, 0x04, 0x05, 0xDC}.data(), 8),
            HexString(frames[0].info.data(), frames[0].info.size()));
  close(data);
  close(listener);
  const std::string rec = Record();
  EXPECT_NE(std::string::npos, rec.find("argv[0]: tzel_bt_helper\nargv[1]: pppd\nargv[2]: 172.16.0.1:172.16.0.11\n"
                                        "argv[3]: " + sock_name + "\n"))
      << rec;
  EXPECT_EQ(std::string::npos, rec.find("ZML_SECRET_FOR_TEST")) << rec;
  EXPECT_EQ(std::string::npos, rec.find(dir_ + "/path")) << rec;
  EXPECT_NE(std::string::npos, rec.find("fds: 0 1 2\n")) << rec;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/wrong"));
  close(leak[0]);
  close(leak[1]);

  // A second start while it runs is refused.
  EXPECT_EQ(-1, start_pppd(1));
  EXPECT_TRUE(log_.Contains("warning : pppd already started (pid " + std::to_string(pid) + ")"));

  stop_pppd(1);
  EXPECT_EQ(-1, fake_.pid[1]);
  EXPECT_TRUE(WaitUntil([&] { return log_.Contains("terminated pppd on dun port 1... exit status 0"); }));
  // The stand-in ran (this machine has no /dev/ppp) and saw the stop.
  EXPECT_NE(std::string::npos, Record().find("daemon: stand-in"));
  EXPECT_NE(std::string::npos, Record().find("sent: Configure-Ack id 7"));
}

// A helper that ignores SIGTERM: the stop returns at once with the port
// free, and the daemon is killed after the grace time and reaped.
TEST_F(DunPppd, StopNeverWaitsForAHelperThatIgnoresTheTerminationSignal) {
  std::ofstream(helper_ + ".ignore-term") << "";
  const int pid = start_pppd(0);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return Record().find("ignoring SIGTERM") != std::string::npos; })) << Record();
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    stop_pppd(0);
    returned = true;
  });
  const bool at_once = WaitUntil([&] { return returned.load(); });
  if (!at_once) kill(pid, SIGKILL);  // the stop waits for the daemon: let it end
  stopper.join();
  ASSERT_TRUE(at_once) << "the stop waited for the helper";
  EXPECT_EQ(-1, fake_.pid[0]);
  EXPECT_TRUE(WaitUntil([&] { return log_.Contains("still runs " + std::to_string(DUN_PPP_TERM_GRACE_MS) +
                                                   " ms after SIGTERM: SIGKILL"); }));
  // Reaped: no zombie is left behind.
  EXPECT_TRUE(WaitUntil([&] { return log_.Contains("terminated pppd on dun port 0... exit status 9"); }));
  errno = 0;
  EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
}

TEST_F(DunPppd, RelativeHelperPathIsRefused) {
  property_set(BTAPP_DUN_PROP_HELPER, "tzel_bt_helper");
  EXPECT_EQ(-1, start_pppd(0));
  EXPECT_EQ(-1, fake_.pid[0]);
  EXPECT_TRUE(log_.Contains("helper path is not absolute"));
}

TEST_F(DunPppd, StopWithoutDaemonDoesNothing) {
  stop_pppd(2);
  EXPECT_FALSE(log_.Contains("stop_pppd"));
  EXPECT_EQ(-1, fake_.pid[2]);
}

// The peer's data in PPP mode: the dialogue, then the daemon starts at the
// Configure-Request and gets the data from then on; a Terminate-Request
// hands the port back to the emulator.
TEST_F(DunPppd, PeerDataFollowsTheDialogueIntoTheDaemon) {
  dun_ppp_open(0, true);
  fake_.dh[0] = 33;
  for (const char* line : {"ATZ\r", "AT&F\r", "ATD*99#\r"}) {
    BT_HDR* p = MakeBuf(Bytes(line));
    btapp_dg_smd_send(5, p);
    GKI_freebuf(p);
  }
  EXPECT_EQ("\r\nOK\r\n", Text(Dequeue(&fake_.q[5])));
  EXPECT_EQ("\r\nOK\r\n", Text(Dequeue(&fake_.q[5])));
  EXPECT_EQ("\r\nCONNECT\r\n", Text(Dequeue(&fake_.q[5])));
  EXPECT_EQ(DUN_PPP_CONNECTED, dun_ppp_state(0));
  EXPECT_EQ(-1, fake_.pid[0]);

  BT_HDR* cfg = MakeBuf(kCfgReqEsc);
  btapp_dg_smd_send(5, cfg);
  EXPECT_GT(fake_.pid[0], 0);
  EXPECT_EQ(DUN_PPP_DAEMON, dun_ppp_state(0));
  EXPECT_EQ(1u, fake_.calls.Count("send 33 " + HexString(kCfgReqEsc.data(), kCfgReqEsc.size())));
  btapp_dg_smd_send(5, cfg);  // a retransmission goes to the daemon, no second start
  EXPECT_EQ(2u, fake_.calls.Count("send 33 " + HexString(kCfgReqEsc.data(), kCfgReqEsc.size())));
  EXPECT_FALSE(log_.Contains("already started"));
  GKI_freebuf(cfg);

  const auto term = B({0x7E, 0xFF, 0x7D, 0x23, 0xC0, 0x21, 0x7D, 0x25, 0x7D, 0x22});
  BT_HDR* t = MakeBuf(term);
  btapp_dg_smd_send(5, t);
  GKI_freebuf(t);
  EXPECT_EQ(DUN_PPP_EMULATOR, dun_ppp_state(0));
  EXPECT_EQ(0, QueueCount(&fake_.q[5]));
}

}  // namespace
