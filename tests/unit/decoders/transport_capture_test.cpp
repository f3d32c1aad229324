// The capture fed by the transport's own send and receive paths: what the
// stack hands to the transport and what comes off the wire is recorded once
// per packet, ACL once per fragment or segment as it is on the wire (so a
// remainder the transport sends later is recorded once, with its own
// header), secrets blanked in the record but not in the buffer the stack
// goes on using.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "decoders/btsnoopdisp.h"
#include "decoders/btsnoopdisp_int.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "tests/support/pool_check.h"
#include "tests/unit/decoders/capture_reader.h"
#include "tests/unit/decoders/test_frames.h"
#include "tests/unit/decoders/transport_standins.h"
#include "transport/hcisu.h"

namespace {

using Bytes = std::vector<uint8_t>;
using decoders_test::Concat;
using decoders_test::Repeat;

class TransportCaptureTest : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    decoders_test::WireReset(104);  // 100 data bytes per ACL segment
    hci_ = std::make_unique<zml::test::KernelTask>(HCI_TASK, "HCI");
    btu_ = std::make_unique<zml::test::KernelTask>(BTU_TASK, "BTU");
    p_hcisu_if = &hcisu_h4;
    hcisu_h4_init(BTU_TASK, HCI_TASK, HCISU_SERIAL_EVT);
    ASSERT_TRUE(hcisu_h4_open(&ksv_hcisu_h4_cfg));
    char tmpl[] = "/tmp/zml-transport-capture-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    ASSERT_EQ(1, btsnoop_open_path(path_.c_str()));
  }
  void TearDown() override {
    DispBtSnoopClose();
    unlink(path_.c_str());
    DrainStack();
    p_hcisu_if = nullptr;
    hci_.reset();
    btu_.reset();
    KernelTest::TearDown();
  }

  // A packet as the stack hands it to the transport: room for the H4 type
  // byte in front of it.
  static BT_HDR* StackBuffer(const Bytes& packet) {
    BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(HCI_ACL_POOL_ID));
    p->offset = 8;
    p->len = static_cast<uint16_t>(packet.size());
    p->layer_specific = 0;
    std::copy(packet.begin(), packet.end(), bt_hdr_payload(p));
    return p;
  }
  // The HCI task writes what was posted to it.
  void HciTaskSends() {
    hci_->Run([] {
      while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_2))) p_hcisu_if->send(p);
    });
  }
  // The HCI task reads what the controller sent.
  void HciTaskReceives() {
    hci_->Run([] { p_hcisu_if->handle_event(HCISU_SERIAL_EVT); });
  }
  // The packets the stack task received (without the H4 type byte), freed.
  std::vector<Bytes> DrainStack() {
    std::vector<Bytes> got;
    if (!btu_) return got;
    btu_->Run([&] {
      while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) {
        got.emplace_back(bt_hdr_payload(p), bt_hdr_payload(p) + p->len);
        GKI_freebuf(p);
      }
    });
    return got;
  }

  std::unique_ptr<zml::test::KernelTask> hci_, btu_;
  std::string path_;
};

TEST_F(TransportCaptureTest, SentAclIsCapturedSegmentBySegmentAsOnTheWire) {
  // Handle 0x0001 with start flags, 250 data bytes: three segments of at
  // most 100 on the wire.
  Bytes data;
  for (int i = 0; i < 250; ++i) data.push_back(static_cast<uint8_t>(i));
  const Bytes acl = Concat({{0x01, 0x20, 0xFA, 0x00}, data});
  const Bytes reset = {0x03, 0x0C, 0x00};  // HCI Reset
  ksv_hcisu_send(StackBuffer(reset), HCISU_MSG_CLASS_HCI_CMD_TX);
  ksv_hcisu_send(StackBuffer(acl), HCISU_MSG_CLASS_ACL_TX);
  HciTaskSends();

  const auto wire = decoders_test::WireWrites();
  ASSERT_EQ(4u, wire.size());
  EXPECT_EQ(Concat({{0x01}, reset}), wire[0]);
  Bytes rejoined;
  for (size_t i = 1; i < wire.size(); ++i) {
    ASSERT_GE(wire[i].size(), 5u);
    EXPECT_EQ(0x02, wire[i][0]);
    rejoined.insert(rejoined.end(), wire[i].begin() + 5, wire[i].end());
  }
  EXPECT_EQ(data, rejoined) << "the wire carries the packet in segments";

  // The capture holds exactly what the wire carried: each segment once,
  // with the header it went out with.
  const auto cap = decoders_test::ReadCapture(path_);
  ASSERT_EQ(4u, cap.records.size());
  EXPECT_EQ(Concat({{0x01}, reset}), cap.records[0].data);
  EXPECT_EQ(2u, cap.records[0].flags);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(wire[i], cap.records[i].data) << "segment " << i;
    EXPECT_EQ(wire[i].size(), cap.records[i].orig_len) << "segment " << i;
    EXPECT_EQ(0u, cap.records[i].flags);
  }
}

TEST_F(TransportCaptureTest, CommandForAnotherControllerIsCapturedThoughItIsDropped) {
  const Bytes reset = {0x03, 0x0C, 0x00};
  ksv_hcisu_send(StackBuffer(reset), HCISU_MSG_CLASS_HCI_CMD_TX | 0x01);  // controller 1
  HciTaskSends();
  EXPECT_TRUE(decoders_test::WireWrites().empty());
  const auto cap = decoders_test::ReadCapture(path_);
  ASSERT_EQ(1u, cap.records.size());
  EXPECT_EQ(Concat({{0x01}, reset}), cap.records[0].data);
}

TEST_F(TransportCaptureTest, ReceivedPacketsAreCapturedAsTheyCameOffTheWire) {
  const Bytes addr = {0x42, 0x00, 0x01, 0x01, 0xAA, 0x00};
  const Bytes key = {0x9F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
  // Command Complete of Reset.
  const Bytes evt = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
  // Received ACL: handle 0x0001 start, L2CAP information request.
  const Bytes acl = {0x01, 0x20, 0x0A, 0x00, 0x06, 0x00, 0x01, 0x00, 0x0A, 0x02, 0x02, 0x00, 0x02, 0x00};
  // SCO: handle 0x0006, 4 bytes.
  const Bytes sco = {0x06, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04};
  // Link Key Notification: address, key, combination key.
  const Bytes lkn = Concat({{0x18, 0x17}, addr, key, {0x00}});
  decoders_test::WireFeed(Concat({{0x04}, evt,
                                  {0x02}, acl,
                                  {0x07}, Repeat(0x5D, 63),  // a link-manager diagnostic packet
                                  {0x03}, sco,
                                  {0x04}, lkn}));
  HciTaskReceives();

  const auto stack = DrainStack();
  ASSERT_EQ(4u, stack.size());
  EXPECT_EQ(lkn, stack[3]) << "the stack gets the key itself";

  const auto cap = decoders_test::ReadCapture(path_);
  ASSERT_EQ(4u, cap.records.size()) << "diagnostic packets are not captured";
  EXPECT_EQ(Concat({{0x04}, evt}), cap.records[0].data);
  EXPECT_EQ(3u, cap.records[0].flags);
  EXPECT_EQ(Concat({{0x02}, acl}), cap.records[1].data);
  EXPECT_EQ(1u, cap.records[1].flags);
  EXPECT_EQ(Concat({{0x03}, sco}), cap.records[2].data);
  EXPECT_EQ(1u, cap.records[2].flags);
  EXPECT_EQ(Concat({{0x04, 0x18, 0x17}, addr, Repeat(0, 16), {0x00}}), cap.records[3].data);
}

TEST_F(TransportCaptureTest, SkippedAclFragmentIsCapturedWithItsWholeLength) {
  // A fragment longer than any receive buffer is skipped byte by byte; the
  // capture still shows it arrived: its header, the length it came with,
  // no payload. The packet after it is received and recorded as usual.
  const uint16_t too_long = GKI_BUF3_SIZE + 100;
  const Bytes long_hdr = {0x01, 0x20, static_cast<uint8_t>(too_long), static_cast<uint8_t>(too_long >> 8)};
  // A fragment L2CAP refuses is skipped and recorded the same way.
  const Bytes refused_hdr = {0xEE, 0x1E, 0x03, 0x00};
  const Bytes acl = {0x01, 0x20, 0x05, 0x00, 0x01, 0x00, 0x40, 0x00, 0x7A};
  decoders_test::WireFeed(
      Concat({{0x02}, long_hdr, Repeat(0x33, too_long), {0x02}, refused_hdr, {1, 2, 3}, {0x02}, acl}));
  HciTaskReceives();

  const auto stack = DrainStack();
  ASSERT_EQ(1u, stack.size());
  EXPECT_EQ(acl, stack[0]);

  const auto cap = decoders_test::ReadCapture(path_);
  ASSERT_EQ(3u, cap.records.size());
  EXPECT_EQ(Concat({{0x02}, long_hdr}), cap.records[0].data);
  EXPECT_EQ(1u + 4u + too_long, cap.records[0].orig_len);
  EXPECT_EQ(1u, cap.records[0].flags);
  EXPECT_EQ(Concat({{0x02}, refused_hdr}), cap.records[1].data);
  EXPECT_EQ(1u + 4u + 3u, cap.records[1].orig_len);
  EXPECT_EQ(Concat({{0x02}, acl}), cap.records[2].data);
}

}  // namespace
