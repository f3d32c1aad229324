// Serial driver over real descriptors: a pseudo-terminal stands in for the
// UART (its settings are read back from the slave side), loopback TCP for the
// tunnel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/gki.h"
#include "main/trace.h"
#include "tests/support/pool_check.h"
#include "transport/userial.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr tUSERIAL_OPEN_CFG kH4Cfg = {USERIAL_DATABITS_8 | USERIAL_PARITY_NONE | USERIAL_STOPBITS_1,
                                      USERIAL_BAUD_115200, 0, 0};

// Reads exactly n bytes from fd (bounded wait per read, a guard against a hang).
Bytes ReadN(int fd, size_t n) {
  Bytes out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    uint8_t buf[4096];
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

class UserialTest : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Task 0 stands in for the HCI task: it receives the read thread's events.
    hci_ = std::make_unique<zml::test::KernelTask>(HCI_TASK, "HCI");
    USERIAL_Init(nullptr);
    char name[256];
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    snprintf(userial_dev, sizeof userial_dev, "%s", name);
  }
  void TearDown() override {
    USERIAL_Close(USERIAL_PORT_1);
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    snprintf(userial_dev, sizeof userial_dev, "%s", USERIAL_DEFAULT_DEV);
    hci_.reset();
    KernelTest::TearDown();
  }
  termios Attrs() {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  // Waits in task 0 for the read thread's data event.
  bool WaitData() {
    uint16_t evt = 0;
    hci_->Run([&] { evt = GKI_wait(USERIAL_RX_EVT, 10000); });
    return evt & USERIAL_RX_EVT;
  }

  std::unique_ptr<zml::test::KernelTask> hci_;
  int master_ = -1, slave_ = -1;
};

TEST_F(UserialTest, OpenMakesTheLineRawWithHardwareFlowControl) {
  struct Case {
    uint16_t fmt;
    bool cstopb;
  } cases[] = {
      {USERIAL_DATABITS_8 | USERIAL_PARITY_NONE | USERIAL_STOPBITS_1, false},
      {USERIAL_DATABITS_8 | USERIAL_PARITY_NONE | USERIAL_STOPBITS_2, true},
      // Parity in the format still leaves the port without parity.
      {USERIAL_DATABITS_8 | USERIAL_PARITY_EVEN | USERIAL_STOPBITS_1, false},
  };
  for (const auto& c : cases) {
    // Start from a cooked line so every flag the open must clear is set.
    termios t = Attrs();
    t.c_iflag |= ICRNL | IXON | BRKINT;
    t.c_oflag |= OPOST;
    t.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
    t.c_cflag |= PARENB | CSTOPB;
    tcsetattr(slave_, TCSANOW, &t);

    tUSERIAL_OPEN_CFG cfg = kH4Cfg;
    cfg.fmt = c.fmt;
    USERIAL_Open(USERIAL_PORT_1, &cfg, nullptr);
    ASSERT_TRUE(USERIAL_IsOpen()) << std::hex << c.fmt;
    t = Attrs();
    EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb) << std::hex << c.fmt;
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    USERIAL_Close(USERIAL_PORT_1);
  }
}

TEST_F(UserialTest, EveryBaudIndexOpensAtItsRateOrIsRefused) {
  const speed_t want[16] = {0,       B600,    B1200,   0,        B9600,    B19200,   B57600,   B115200,
                            B230400, B460800, B921600, B1000000, 0,        B2000000, B3000000, B4000000};
  for (uint8_t i = 0; i < 16; ++i) {
    zml::test::LogCapture log;
    appl_trace_level = 1;
    tUSERIAL_OPEN_CFG cfg = kH4Cfg;
    cfg.baud = i;
    USERIAL_Open(USERIAL_PORT_1, &cfg, nullptr);
    appl_trace_level = 2;
    if (want[i] == 0) {
      EXPECT_FALSE(USERIAL_IsOpen()) << int(i);
      EXPECT_TRUE(log.Contains("USERIAL_Open: unsupported baud idx " + std::to_string(i))) << int(i);
      continue;
    }
    ASSERT_TRUE(USERIAL_IsOpen()) << int(i);
    termios t = Attrs();
    EXPECT_EQ(cfgetospeed(&t), want[i]) << int(i);
    USERIAL_Close(USERIAL_PORT_1);
  }
}

TEST_F(UserialTest, OpenRefusals) {
  struct Case {
    const char* name;
    uint8_t port;
    uint16_t fmt;
    const char* dev;
  } cases[] = {
      {"port above 2", 3, kH4Cfg.fmt, nullptr},
      {"no data bits", 0, USERIAL_PARITY_NONE | USERIAL_STOPBITS_1, nullptr},
      {"no parity choice", 0, USERIAL_DATABITS_8 | USERIAL_STOPBITS_1, nullptr},
      {"no stop bits", 0, USERIAL_DATABITS_8 | USERIAL_PARITY_NONE, nullptr},
      {"device missing", 0, kH4Cfg.fmt, "/nonexistent/tty"},
  };
  for (const auto& c : cases) {
    char saved[sizeof userial_dev];
    memcpy(saved, userial_dev, sizeof saved);
    if (c.dev) snprintf(userial_dev, sizeof userial_dev, "%s", c.dev);
    tUSERIAL_OPEN_CFG cfg = kH4Cfg;
    cfg.fmt = c.fmt;
    USERIAL_Open(c.port, &cfg, nullptr);
    EXPECT_FALSE(USERIAL_IsOpen()) << c.name;
    memcpy(userial_dev, saved, sizeof saved);
  }
}

TEST_F(UserialTest, ReadTakesAcrossQueuedBuffersAndKeepsTheRest) {
  USERIAL_Open(USERIAL_PORT_1, &kH4Cfg, nullptr);
  ASSERT_TRUE(USERIAL_IsOpen());
  ASSERT_EQ(write(master_, "\x01\x02", 2), 2);
  ASSERT_TRUE(WaitData());
  ASSERT_EQ(write(master_, "\x03\x04", 2), 2);
  ASSERT_TRUE(WaitData());
  uint8_t buf[8] = {};
  ASSERT_EQ(USERIAL_Read(USERIAL_PORT_1, buf, 3), 3);
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{1, 2, 3}));
  ASSERT_EQ(USERIAL_Read(USERIAL_PORT_1, buf, 8), 1);
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(USERIAL_Read(USERIAL_PORT_1, buf, 8), 0);
}

TEST_F(UserialTest, CloseWithDataStillQueuedFreesIt) {
  USERIAL_Open(USERIAL_PORT_1, &kH4Cfg, nullptr);
  ASSERT_EQ(write(master_, "\x01\x02\x03", 3), 3);
  ASSERT_TRUE(WaitData());
  uint8_t b;
  ASSERT_EQ(USERIAL_Read(USERIAL_PORT_1, &b, 1), 1);  // one buffer partly consumed
  USERIAL_Close(USERIAL_PORT_1);
  EXPECT_FALSE(USERIAL_IsOpen());
  // The fixture's pool check fails if a queued buffer was not returned.
}

TEST_F(UserialTest, WriteCompletesPastThePseudoTerminalBuffer) {
  USERIAL_Open(USERIAL_PORT_1, &kH4Cfg, nullptr);
  Bytes out(20000);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
  Bytes got;
  std::thread reader([&] { got = ReadN(master_, out.size()); });
  uint16_t n = USERIAL_Write(USERIAL_PORT_1, out.data(), static_cast<uint16_t>(out.size()));
  reader.join();
  EXPECT_EQ(n, out.size());
  EXPECT_EQ(got, out);
}

TEST_F(UserialTest, CloseEndsAReadThreadThatWaitsForData) {
  for (int round = 0; round < 3; ++round) {
    USERIAL_Open(USERIAL_PORT_1, &kH4Cfg, nullptr);
    ASSERT_TRUE(USERIAL_IsOpen());
    USERIAL_Close(USERIAL_PORT_1);  // returns only once the thread has ended
    EXPECT_FALSE(USERIAL_IsOpen());
  }
  // Data after a reopen still flows: no stale wake byte ends the new thread.
  USERIAL_Open(USERIAL_PORT_1, &kH4Cfg, nullptr);
  ASSERT_EQ(write(master_, "\x09", 1), 1);
  ASSERT_TRUE(WaitData());
  uint8_t b = 0;
  EXPECT_EQ(USERIAL_Read(USERIAL_PORT_1, &b, 1), 1);
  EXPECT_EQ(b, 9);
}

TEST_F(UserialTest, ReadThreadEndedByAHangupDoesNotEndTheNextOne) {
  USERIAL_Open(USERIAL_PORT_1, &kH4Cfg, nullptr);
  ASSERT_TRUE(USERIAL_IsOpen());
  // The far side goes away: the read thread ends on its own (its last line
  // says so; the wait is bounded).
  zml::test::LogCapture log;
  appl_trace_level = 5;
  close(master_);
  master_ = -1;
  ASSERT_TRUE(log.WaitFor("exiting userial_read_thread"));
  appl_trace_level = 2;
  USERIAL_Close(USERIAL_PORT_1);  // its wake byte finds no thread to take it
  close(slave_);
  char name[256];
  ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
  snprintf(userial_dev, sizeof userial_dev, "%s", name);
  USERIAL_Open(USERIAL_PORT_1, &kH4Cfg, nullptr);
  ASSERT_EQ(write(master_, "\x5A", 1), 1);
  ASSERT_TRUE(WaitData());
  uint8_t b = 0;
  EXPECT_EQ(USERIAL_Read(USERIAL_PORT_1, &b, 1), 1);
  EXPECT_EQ(b, 0x5A);
}

TEST_F(UserialTest, BaudChangeReopensAtTheNewRateWithTheSameFormat) {
  tUSERIAL_OPEN_CFG cfg = kH4Cfg;
  cfg.fmt = USERIAL_DATABITS_8 | USERIAL_PARITY_NONE | USERIAL_STOPBITS_2;
  USERIAL_Open(USERIAL_PORT_1, &cfg, nullptr);
  tUSERIAL_IOCTL_DATA d{};
  d.baud = USERIAL_BAUD_921600;
  USERIAL_Ioctl(USERIAL_PORT_1, USERIAL_OP_BAUD_WR, &d);
  ASSERT_TRUE(USERIAL_IsOpen());
  termios t = Attrs();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B921600));
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  // BT_WAKE is asserted again by the reopen: a second assert does nothing.
  {
    zml::test::LogCapture log;
    USERIAL_Ioctl(USERIAL_PORT_1, USERIAL_IO_BT_WAKE_ASSERT, nullptr);
    EXPECT_FALSE(log.Contains("USERIAL_IO_BT_WAKE_ASSERT"));
  }
  // And the reopened port carries data.
  ASSERT_EQ(write(master_, "\x42", 1), 1);
  ASSERT_TRUE(WaitData());
  uint8_t b = 0;
  EXPECT_EQ(USERIAL_Read(USERIAL_PORT_1, &b, 1), 1);
  EXPECT_EQ(b, 0x42);
}

// Number of the descriptor, other than except, that names path.
int DescriptorOf(const std::string& path, int except) {
  for (int fd = 0; fd < 1024; ++fd) {
    if (fd == except) continue;
    char link[256];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    if (n > 0 && std::string(link, static_cast<size_t>(n)) == path) return fd;
  }
  return -1;
}

// Scheduler state letter of a thread of this process ('S' while it sleeps in a call).
char ThreadState(pid_t tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  FILE* f = fopen(path, "r");
  if (!f) return '?';
  char buf[512] = {};
  const size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  const char* paren = strrchr(buf, ')');
  return (n > 0 && paren && paren[1] == ' ') ? paren[2] : '?';
}

void IgnoreSignal(int) {}

// A close (the first half of a baud change, run by the stack task) while the
// HCI task's write is blocked on a full line: the close waits for the write
// to finish, so no byte of the write goes to whatever descriptor takes the
// port's number after the close. To show a write that went on after the
// close, the test puts a pipe at the port's old number as soon as the close
// returns and interrupts the write (which then writes its rest again).
TEST_F(UserialTest, CloseWaitsForAWriteInProgress) {
  USERIAL_Open(USERIAL_PORT_1, &kH4Cfg, nullptr);
  ASSERT_TRUE(USERIAL_IsOpen());
  char slave_name[256];
  ASSERT_EQ(ttyname_r(slave_, slave_name, sizeof slave_name), 0);
  const int port_fd = DescriptorOf(slave_name, slave_);
  ASSERT_GE(port_fd, 0);

  struct sigaction sa{};
  sa.sa_handler = IgnoreSignal;  // no SA_RESTART: the write returns what it wrote so far
  struct sigaction old_sa{};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_sa), 0);
  // A write that reaches the pipe after its reader is gone fails, never ends the test.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe{};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  Bytes out(0xFFFF);  // far more than the pseudo-terminal holds
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 13 + 1);
  std::atomic<bool> close_done{false};
  std::atomic<pid_t> writer_tid{0};
  uint16_t written = 0;
  std::thread writer([&] {
    writer_tid = gettid();
    written = USERIAL_Write(USERIAL_PORT_1, out.data(), static_cast<uint16_t>(out.size()));
  });
  // The write is in progress once the line holds bytes and the writer sleeps.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int queued = 0;
  while (std::chrono::steady_clock::now() < deadline &&
         !(writer_tid != 0 && ioctl(master_, FIONREAD, &queued) == 0 && queued > 0 && ThreadState(writer_tid) == 'S'))
    std::this_thread::yield();
  ASSERT_GT(queued, 0) << "the write did not start";

  std::thread closer([&] {
    USERIAL_Close(USERIAL_PORT_1);
    close_done = true;
  });
  // A close that does not wait for the write returns at once; one that waits
  // is still waiting when this limit runs out.
  deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!close_done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  int pipe_fds[2] = {-1, -1};
  ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK), 0);
  const bool took_number = close_done;
  if (took_number) {
    ASSERT_EQ(dup2(pipe_fds[1], port_fd), port_fd);  // another file takes the port's number
    pthread_kill(writer.native_handle(), SIGUSR1);
  }
  const Bytes got = ReadN(master_, out.size());
  writer.join();
  closer.join();
  if (took_number) close(port_fd);
  sigaction(SIGUSR1, &old_sa, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  uint8_t stray[4096];
  const ssize_t misdirected = read(pipe_fds[0], stray, sizeof stray);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_LE(misdirected, 0) << "bytes of the write went to the file that took the port's number";
  EXPECT_FALSE(took_number) << "the close ended while the write was in progress";
  EXPECT_EQ(written, out.size());
  EXPECT_EQ(got.size(), out.size());
  EXPECT_TRUE(got == out) << "the line carries the write's bytes in order";
  EXPECT_FALSE(USERIAL_IsOpen());
}

// Writes while the port is closed and reopened over and over (baud changes):
// every byte a write reports as written reaches the line, whole writes in
// order, and nothing else does. Run under the sanitizer builds too.
TEST_F(UserialTest, WritesDuringRepeatedBaudChangesReachTheLineWholeAndInOrder) {
  USERIAL_Open(USERIAL_PORT_1, &kH4Cfg, nullptr);
  ASSERT_TRUE(USERIAL_IsOpen());
  constexpr size_t kFrame = 700;
  constexpr int kBaudChanges = 12;
  std::atomic<bool> stop{false};
  std::atomic<size_t> reported{0};
  Bytes received;
  std::thread reader([&] {
    uint8_t buf[4096];
    // Drains the line until the writer has stopped and the line is quiet.
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 200) > 0) {
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) received.insert(received.end(), buf, buf + n);
      } else if (stop.load()) {
        break;
      }
    }
  });
  std::thread writer([&] {
    Bytes frame(kFrame);
    for (uint32_t seq = 0; !stop.load(); ++seq) {
      for (size_t i = 0; i < kFrame; ++i) frame[i] = static_cast<uint8_t>(seq + i);
      const uint16_t n = USERIAL_Write(USERIAL_PORT_1, frame.data(), kFrame);
      ASSERT_TRUE(n == 0 || n == kFrame) << "a write cut by a close: " << n;
      reported += n;
      if (n == 0) std::this_thread::yield();
    }
  });
  const uint8_t bauds[] = {USERIAL_BAUD_921600, USERIAL_BAUD_115200, USERIAL_BAUD_3M};
  int written_before = 0;  // changes that came after a write went through since the last one
  for (int i = 0; i < kBaudChanges; ++i) {
    // Each change waits for a write since the last one, so that writes fall
    // between the changes also when the writer is slow to be scheduled (a
    // loaded machine).
    const size_t before = reported.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reported.load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (reported.load() == before) break;
    ++written_before;
    tUSERIAL_IOCTL_DATA d{};
    d.baud = bauds[i % 3];
    USERIAL_Ioctl(USERIAL_PORT_1, USERIAL_OP_BAUD_WR, &d);
    ASSERT_TRUE(USERIAL_IsOpen());
  }
  stop = true;
  writer.join();
  reader.join();
  EXPECT_EQ(written_before, kBaudChanges) << "no write went through before a baud change";
  EXPECT_GT(reported.load(), 0u);
  EXPECT_EQ(received.size(), reported.load());
  // Frame after frame, each one whole: byte i of a frame is its first byte + i.
  for (size_t at = 0; at + kFrame <= received.size(); at += kFrame) {
    for (size_t i = 1; i < kFrame; ++i) {
      ASSERT_EQ(received[at + i], static_cast<uint8_t>(received[at] + i)) << "frame at " << at;
    }
  }
}

TEST_F(UserialTest, BtWakeIoctlsActOnlyOnAChangeAndGoOnWithoutTheDriver) {
  USERIAL_Open(USERIAL_PORT_1, &kH4Cfg, nullptr);  // asserts BT_WAKE
  zml::test::LogCapture log;
  USERIAL_Ioctl(USERIAL_PORT_1, USERIAL_IO_BT_WAKE_DEASSERT, nullptr);
  USERIAL_Ioctl(USERIAL_PORT_1, USERIAL_IO_BT_WAKE_DEASSERT, nullptr);
  USERIAL_Ioctl(USERIAL_PORT_1, USERIAL_IO_BT_WAKE_ASSERT, nullptr);
  USERIAL_Ioctl(USERIAL_PORT_1, USERIAL_IO_BT_WAKE_ASSERT, nullptr);
  // The transport's lines are log lines under its tag.
  EXPECT_EQ(log.Matching("USERIAL_IO_BT_WAKE_DEASSERT", "USERIAL").size(), 1u);
  EXPECT_EQ(log.Matching("USERIAL_IO_BT_WAKE_ASSERT", "USERIAL").size(), 1u);
  // A pseudo-terminal has no driver state to read: the kept flag is returned.
  tUSERIAL_IOCTL_DATA d{};
  USERIAL_Ioctl(USERIAL_PORT_1, USERIAL_IO_BT_WAKE_GET_ST, &d);
  EXPECT_EQ(d.value, 1);
  d.sco_handle = 0x0006;
  USERIAL_Ioctl(USERIAL_PORT_1, USERIAL_OP_SCO_UP, &d);
  USERIAL_Ioctl(USERIAL_PORT_1, USERIAL_OP_SCO_DOWN, &d);
  EXPECT_TRUE(USERIAL_IsOpen());
}

TEST(UserialTables, LineSpeedsAndFeatures) {
  const uint32_t rates[16] = {300,    600,    1200,    2400,    9600,    19200,   57600,   115200,
                              230400, 460800, 921600, 1000000, 1500000, 2000000, 3000000, 4000000};
  for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(USERIAL_GetLineSpeed(i), rates[i]) << int(i);
  EXPECT_EQ(USERIAL_GetLineSpeed(16), 0u);
  const std::vector<int> supported = {0, 1, 2, 3, 6, 7, 9, 10, 11, 12, 16, 18, 19, 20, 21, 22, 23, 24, 25, 27, 29, 38, 39};
  for (int f = 0; f < 42; ++f) {
    bool want = std::find(supported.begin(), supported.end(), f) != supported.end();
    EXPECT_EQ(USERIAL_Feature(static_cast<uint8_t>(f)), want ? 1 : 0) << f;
  }
  uint32_t v = 7;
  UTIMER_Read(0, &v);
  EXPECT_EQ(v, 0u);
}

// --- TCP tunnel ------------------------------------------------------------

int ListenLoopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(*port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || listen(fd, 1) < 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

uint16_t FreePort() {
  uint16_t port = 0;
  int fd = ListenLoopback(&port);
  close(fd);
  return port;
}

// The listener binds the loopback address: a connection to any other local
// IPv4 address of this host is refused.
void ExpectNotReachableFromOtherAddresses(uint16_t port) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in sa = *reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(sa.sin_addr.s_addr) >> 24) == 127) continue;
    sa.sin_port = htons(port);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    EXPECT_NE(rc, 0) << "listener reachable on " << inet_ntoa(sa.sin_addr);
    close(fd);
  }
  freeifaddrs(list);
}

class TunnelTest : public UserialTest {
 protected:
  void SetUp() override {
    UserialTest::SetUp();
    snprintf(userial_dev, sizeof userial_dev, "%s", USERIAL_HWTUN_DEV);
  }
  void TearDown() override {
    if (opener_.joinable()) opener_.join();
    if (peer_ >= 0) close(peer_);
    bthwtun_addr = BTHWTUN_DEFAULT_ADDR;
    bthwtun_port = BTHWTUN_DEFAULT_PORT;
    UserialTest::TearDown();
  }
  void OpenInBackground(uint8_t baud) {
    opener_ = std::thread([baud] {
      tUSERIAL_OPEN_CFG cfg = kH4Cfg;
      cfg.baud = baud;
      USERIAL_Open(USERIAL_PORT_1, &cfg, nullptr);
    });
  }
  std::thread opener_;
  int peer_ = -1;
};

TEST_F(TunnelTest, ConnectsSendsTheRateFirstThenCarriesBytesBothWays) {
  uint16_t port = 0;
  int lfd = ListenLoopback(&port);
  ASSERT_GE(lfd, 0);
  bthwtun_addr = "127.0.0.1";
  bthwtun_port = port;
  OpenInBackground(USERIAL_BAUD_115200);
  peer_ = accept(lfd, nullptr, nullptr);
  close(lfd);
  ASSERT_GE(peer_, 0);
  EXPECT_EQ(ReadN(peer_, 4), (Bytes{0x00, 0xC2, 0x01, 0x00}));  // 115200 as u32 little-endian
  opener_.join();
  ASSERT_TRUE(USERIAL_IsOpen());

  const uint8_t cmd[] = {0x01, 0x03, 0x0C, 0x00};
  EXPECT_EQ(USERIAL_Write(USERIAL_PORT_1, cmd, sizeof cmd), sizeof cmd);
  EXPECT_EQ(ReadN(peer_, 4), Bytes(cmd, cmd + 4));
  ASSERT_EQ(write(peer_, "\x04\x0E\x04\x01\x03\x0C\x00", 7), 7);
  ASSERT_TRUE(WaitData());
  uint8_t buf[16];
  uint16_t got = 0;
  while (got < 7) {
    uint16_t n = USERIAL_Read(USERIAL_PORT_1, buf + got, static_cast<uint16_t>(sizeof buf - got));
    if (n == 0 && !WaitData()) break;
    got = static_cast<uint16_t>(got + n);
  }
  EXPECT_EQ(Bytes(buf, buf + got), (Bytes{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
}

TEST_F(TunnelTest, WriteAfterThePeerHasGoneFailsWithoutEndingTheProcess) {
  uint16_t port = 0;
  int lfd = ListenLoopback(&port);
  ASSERT_GE(lfd, 0);
  bthwtun_port = port;
  OpenInBackground(USERIAL_BAUD_115200);
  peer_ = accept(lfd, nullptr, nullptr);
  close(lfd);
  ASSERT_EQ(ReadN(peer_, 4).size(), 4u);
  opener_.join();
  close(peer_);
  peer_ = -1;
  // The first writes may still be taken by the local stack; a later one
  // meets the reset connection (bounded wait). Without protection the
  // process would end here.
  const uint8_t cmd[] = {0x01, 0x03, 0x0C, 0x00};
  uint16_t last = sizeof cmd;
  for (int i = 0; i < 1000 && last == sizeof cmd; ++i) {
    last = USERIAL_Write(USERIAL_PORT_1, cmd, sizeof cmd);
    if (last == sizeof cmd) GKI_delay(10);
  }
  EXPECT_LT(last, sizeof cmd);
}

TEST_F(TunnelTest, ConnectIsRetriedUntilThePeerListens) {
  const uint16_t port = FreePort();
  bthwtun_addr = "127.0.0.1";
  bthwtun_port = port;
  zml::test::LogCapture log;
  OpenInBackground(USERIAL_BAUD_921600);
  // The peer appears only after the first attempt has been refused (bounded
  // wait); the refusal is a log line of the transport.
  const bool refused = log.WaitFor("connect: Connection refused");
  ASSERT_TRUE(refused) << "no refused connection attempt";
  uint16_t p = port;
  int lfd = ListenLoopback(&p);
  ASSERT_GE(lfd, 0);
  peer_ = accept(lfd, nullptr, nullptr);
  close(lfd);
  EXPECT_EQ(ReadN(peer_, 4), (Bytes{0x00, 0x10, 0x0E, 0x00}));  // 921600
  opener_.join();
  EXPECT_GE(log.Matching("Connecting to [127.0.0.1:" + std::to_string(port) + "]", "USERIAL").size(), 2u);
  EXPECT_TRUE(USERIAL_IsOpen());
}

TEST_F(TunnelTest, ListenAddressAcceptsOnLoopbackAndKeepsTheListenerForReopen) {
  // The listener lives as long as the process: every run here uses one port.
  static const uint16_t port = FreePort();
  bthwtun_addr = "0.0.0.0";
  bthwtun_port = port;
  for (int round = 0; round < 2; ++round) {
    OpenInBackground(USERIAL_BAUD_115200);
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(port);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        close(fd);
        fd = -1;
        GKI_delay(10);
      }
    }
    ASSERT_GE(fd, 0) << round;
    EXPECT_EQ(ReadN(fd, 4), (Bytes{0x00, 0xC2, 0x01, 0x00})) << round;
    opener_.join();
    if (round == 0) ExpectNotReachableFromOtherAddresses(port);
    EXPECT_TRUE(USERIAL_IsOpen());
    USERIAL_Close(USERIAL_PORT_1);
    close(fd);
  }
}

}  // namespace
