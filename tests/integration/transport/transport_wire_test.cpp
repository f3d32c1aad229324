// HCI packets across a real descriptor: the HCI task with H4 framing and the
// serial driver on one side, a peer reading and writing raw H4 bytes on the
// other (the master of a pseudo-terminal, or a TCP connection to the tunnel).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "kernel/gki.h"
#include "main/trace.h"
#include "tests/support/pool_check.h"
#include "tests/unit/transport/transport_doubles.h"
#include "transport/hcisu.h"
#include "transport/userial.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadN(int fd, size_t n) {
  Bytes out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;  // guard against a hang
    uint8_t buf[4096];
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

BT_HDR* Msg(const Bytes& payload) {
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(BT_HDR_SIZE + 8 + payload.size()));
  p->offset = 8;
  p->len = static_cast<uint16_t>(payload.size());
  p->layer_specific = 0;
  memcpy(bt_hdr_payload(p), payload.data(), payload.size());
  return p;
}

class WireTest : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    transport_test::ResetAll();
    USERIAL_Init(nullptr);
  }
  void StartTask() {
    stack_ = std::make_unique<zml::test::KernelTask>(BTU_TASK, "BTU");
    p_hcisu_if = &hcisu_h4;
    p_hcisu_cfg = &ksv_hcisu_h4_cfg;
    ASSERT_EQ(GKI_create_task(ksv_hcisu_task, HCI_TASK, "HCI", nullptr, 0), GKI_SUCCESS);
  }
  void WaitStartup() {
    uint16_t evt = 0;
    stack_->Run([&] { evt = GKI_wait(HCISU_STARTUP_EVT, 10000); });
    ASSERT_TRUE(evt & HCISU_STARTUP_EVT);
  }
  // Collects n messages from the stack task's mailbox 0.
  std::vector<std::pair<uint16_t, Bytes>> Receive(size_t n) {
    std::vector<std::pair<uint16_t, Bytes>> out;
    for (int i = 0; i < 1000 && out.size() < n; ++i) {
      stack_->Run([&] {
        while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) {
          const uint8_t* d = bt_hdr_payload(p);
          out.emplace_back(p->event, Bytes(d, d + p->len));
          GKI_freebuf(p);
        }
      });
      if (out.size() < n) GKI_delay(10);
    }
    return out;
  }
  void StopTask() {
    zml::test::LogCapture log;
    appl_trace_level = 5;
    GKI_send_event(HCI_TASK, GKI_EVT_SHUTDOWN);
    EXPECT_TRUE(log.WaitFor("hcisu_task EXIT"));
    appl_trace_level = 2;
    EXPECT_FALSE(USERIAL_IsOpen());
  }
  void TearDown() override {
    stack_.reset();
    snprintf(userial_dev, sizeof userial_dev, "%s", USERIAL_DEFAULT_DEV);
    bthwtun_addr = BTHWTUN_DEFAULT_ADDR;
    bthwtun_port = BTHWTUN_DEFAULT_PORT;
    KernelTest::TearDown();
  }

  // Runs the exchange every transport must carry: the peer's event and ACL
  // packet arrive split at odd places; a command and a long ACL packet go out.
  void Exchange(int peer) {
    const Bytes in = {
        0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00,              // Command Complete (Reset), status 0
        0x02, 0x05, 0x20, 0x04, 0x00, 0x00, 0x00, 0x40, 0x00,  // ACL handle 5: L2CAP len 0, CID 0x0040
    };
    for (size_t at : {size_t{0}, size_t{3}, size_t{9}}) {  // written in three pieces
      size_t end = at == 0 ? 3 : at == 3 ? 9 : in.size();
      ASSERT_EQ(write(peer, in.data() + at, end - at), static_cast<ssize_t>(end - at));
      GKI_delay(20);
    }
    auto got = Receive(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (std::pair<uint16_t, Bytes>{0x1000, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}}));
    EXPECT_EQ(got[1], (std::pair<uint16_t, Bytes>{0x1100, {0x05, 0x20, 0x04, 0x00, 0x00, 0x00, 0x40, 0x00}}));

    ksv_hcisu_send(Msg({0x03, 0x0C, 0x00}), 0x2000);  // HCI Reset
    EXPECT_EQ(ReadN(peer, 4), (Bytes{0x01, 0x03, 0x0C, 0x00}));

    // 30 data bytes on a controller taking 20 per packet: two segments.
    transport_test::SetAclPktSize(24);
    Bytes acl = {0x05, 0x20, 0x1E, 0x00};
    for (uint8_t i = 0; i < 30; ++i) acl.push_back(i);
    ksv_hcisu_send(Msg(acl), 0x2100);
    Bytes want = {0x02, 0x05, 0x20, 0x1E, 0x00};  // first segment: header as built
    for (uint8_t i = 0; i < 20; ++i) want.push_back(i);
    want.insert(want.end(), {0x02, 0x05, 0x10, 0x0A, 0x00});  // continuation, 10 bytes
    for (uint8_t i = 20; i < 30; ++i) want.push_back(i);
    EXPECT_EQ(ReadN(peer, want.size()), want);
  }

  std::unique_ptr<zml::test::KernelTask> stack_;
};

TEST_F(WireTest, PacketsCrossAPseudoTerminal) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  snprintf(userial_dev, sizeof userial_dev, "%s", name);
  StartTask();
  WaitStartup();
  Exchange(master);
  StopTask();
  close(master);
  close(slave);
}

// A packet from the line is framed by the read thread that received it while
// the HCI task is not framing: it reaches the stack task without a hand-off
// to the HCI task (its trace gate runs outside every kernel task).
TEST_F(WireTest, AReceivedPacketIsFramedByTheReadThreadWhileTheHciTaskIsIdle) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  snprintf(userial_dev, sizeof userial_dev, "%s", name);
  StartTask();
  WaitStartup();
  const Bytes in = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};  // Command Complete (Reset)
  ASSERT_EQ(write(master, in.data(), in.size()), static_cast<ssize_t>(in.size()));
  auto got = Receive(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::pair<uint16_t, Bytes>{0x1000, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}}));
  std::vector<uint8_t> framers;
  for (const auto& g : transport_test::GateCalls())
    if (g.gate == "DispHciEvt") framers.push_back(g.task);
  EXPECT_EQ(framers, (std::vector<uint8_t>{GKI_INVALID_TASK}));
  StopTask();
  close(master);
  close(slave);
}

TEST_F(WireTest, PacketsCrossTheListeningTunnelAfterTheRatePrefix) {
  // The tunnel keeps its listener for the process's life, so every run of
  // this test in the process listens on the port chosen the first time.
  static const uint16_t port = [] {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t alen = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &alen);
    close(probe);
    return ntohs(a.sin_port);
  }();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);

  snprintf(userial_dev, sizeof userial_dev, "%s", USERIAL_HWTUN_DEV);
  bthwtun_addr = BTHWTUN_LISTEN_ADDR;
  bthwtun_port = port;
  StartTask();  // the HCI task waits in accept
  int peer = -1;
  for (int i = 0; i < 500 && peer < 0; ++i) {
    peer = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(peer, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      close(peer);
      peer = -1;
      GKI_delay(10);
    }
  }
  ASSERT_GE(peer, 0);
  EXPECT_EQ(ReadN(peer, 4), (Bytes{0x00, 0xC2, 0x01, 0x00}));  // 115200, before any HCI byte
  WaitStartup();
  Exchange(peer);
  StopTask();
  close(peer);
}

TEST_F(WireTest, DeviceThatCannotBeOpenedIsReportedDown) {
  snprintf(userial_dev, sizeof userial_dev, "%s", "/nonexistent/ttyHS0");
  StartTask();
  WaitStartup();
  auto got = Receive(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::pair<uint16_t, Bytes>{0x1000, {0x10, 0x01, 0x00}}));  // Hardware Error
  StopTask();
}

}  // namespace
