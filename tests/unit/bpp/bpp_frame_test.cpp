// Printing engine frame: the dispatchers decode the file answers' events
// into handle and channel, route them, and drop what addresses no block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/gki.h"
#include "stack/bpp/bpp_int.h"
#include "stack/bpp/bpp_trace.h"
#include "stack/goep/goep_api.h"
#include "tests/support/pool_check.h"

namespace {

using zml::test::KernelTest;
using zml::test::LogCapture;

class BppFrameTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    BPP_Init();
    BPP_SetTraceLevel(5);
  }
};

TEST_F(BppFrameTest, FileAnswersAreDecodedFromTheirEvent) {
  struct Row {
    uint16_t event;
    bool sender;
    const char* line;
  };
  const Row rows[] = {
      // The sender's job client (handle 0, channel 1), open answer.
      {0x6241, true, "bpp_proc_ci_event handle: 0, chnl: 1, event: 0x6201"},
      // The sender's status client, read answer.
      {bpp_file_evt(0x6202, 0, 2), true, "bpp_proc_ci_event handle: 0, chnl: 2, event: 0x6202"},
      // Printer job server 2, write answer.
      {bpp_file_evt(0x6103, 2, 1), false, "bpp_proc_ci_event handle: 2, chnl: 1, event: 0x6103"},
  };
  for (const Row& r : rows) {
    LogCapture log;
    goep_open_rsp_msg msg{};
    msg.hdr.event = r.event;
    msg.fd = 0xFFFFFFFFu;
    if (r.sender) bpp_snd_proc_event(&msg.hdr);
    else bpp_pr_proc_event(&msg.hdr);
    EXPECT_TRUE(log.Contains(r.line)) << std::hex << r.event;
  }
}

TEST_F(BppFrameTest, PrinterMessageForAHandleNotStartedChangesNothing) {
  LogCapture log;
  bpp_msg msg{};
  msg.hdr.event = BPP_PR_CLASS | BPP_SR_GET_RSP_EVT;
  msg.channel = BPP_JOB_CHANNEL;
  msg.handle = 5;
  bpp_pr_proc_event(&msg.hdr);
  EXPECT_TRUE(log.Contains("illegal BPP handle: 5"));
  msg.channel = 0;
  bpp_pr_proc_event(&msg.hdr);
  EXPECT_TRUE(log.Contains("invalid channel"));
  EXPECT_EQ(bpp_pr_cb.num_started, 0);
}

TEST_F(BppFrameTest, SenderEventsForAClientNotStartedAreIgnored) {
  // A SOAP request before the sender started finds the job client in state 0.
  bpp_msg_soap_req msg{};
  msg.h.hdr.event = BPP_SND_CLASS | BPP_CL_SOAP_REQ_EVT;
  msg.h.channel = BPP_JOB_CHANNEL;
  msg.h.op = BPP_OP_GET_PR_ATTRS;
  bpp_snd_proc_event(&msg.h.hdr);
  EXPECT_EQ(bpp_snd_cb.job.state, BPP_CL_NONE);
  EXPECT_EQ(bpp_snd_cb.job.p_req, nullptr);
}

// The sender's referenced-object server takes a connection only from the
// printer its job channel is connected to.
TEST_F(BppFrameTest, ObjectChannelServesOnlyTheSendersPrinter) {
  struct Seen {
    int connects = 0;
  };
  static Seen seen;
  seen = {};
  const BD_ADDR printer = {1, 2, 3, 4, 5, 6};
  const BD_ADDR other = {9, 9, 9, 9, 9, 9};
  bpp_snd_cb.job.state = BPP_CL_CONNECTED;
  std::memcpy(bpp_snd_cb.job.peer, printer, BD_ADDR_LEN);
  bpp_sr_cblk& ref = bpp_snd_cb.ref;
  ref.state = BPP_SR_LISTEN;
  ref.channel = BPP_OBJECT_CHANNEL;
  ref.handle = 1;
  ref.cback = [](uint8_t, uint8_t channel, uint8_t event, void*) {
    if (channel == BPP_OBJECT_CHANNEL && event == BPP_SND_CON_EVT) ++seen.connects;
  };
  for (const uint8_t* peer : {other, printer}) {
    bpp_msg_obx m{};
    m.h.hdr.event = BPP_PR_CLASS | BPP_SR_OBX_CONN_EVT;
    m.h.channel = BPP_OBJECT_CHANNEL;
    m.h.handle = 1;
    std::memcpy(m.param.conn.peer_addr, peer, BD_ADDR_LEN);
    // A received CONNECT naming the referenced-objects service as target.
    const uint8_t connect[] = {0x80, 0x00, 0x1A, 0x10, 0x00, 0x1F, 0x90, 0x46, 0x00, 0x13, 0x00, 0x00, 0x11,
                               0x20, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
    m.p_pkt = static_cast<obx_pkt*>(GKI_getbuf(BT_HDR_SIZE + sizeof(connect)));
    ASSERT_NE(m.p_pkt, nullptr);
    m.p_pkt->event = OBX_CONNECT_REQ_EVT;
    m.p_pkt->len = sizeof(connect);
    m.p_pkt->offset = 0;
    m.p_pkt->layer_specific = 0;
    std::memcpy(obx_pkt_start(m.p_pkt), connect, sizeof(connect));
    bpp_pr_proc_event(&m.h.hdr);
    EXPECT_EQ(m.p_pkt, nullptr);  // the machine freed the packet
    if (peer == other) {
      EXPECT_EQ(ref.state, BPP_SR_LISTEN);
      EXPECT_EQ(seen.connects, 0);
    }
  }
  EXPECT_EQ(ref.state, BPP_SR_CONNECTED);
  EXPECT_EQ(seen.connects, 1);
  std::memset(&ref, 0, sizeof(ref));
  ref.fd = -1;
  bpp_snd_cb.job.state = BPP_CL_NONE;
}

// At the debug level a SOAP body is logged line by line; a CR LF pair is
// one break and empty lines are not logged.
TEST_F(BppFrameTest, SoapBodyIsTracedLineByLine) {
  LogCapture log;
  const char body[] = "POST /x\r\nCONTENT-LENGTH: 12\r\n\r\n<a>\n<b/>\r</a>";
  bpp_trace_soap(body, static_cast<uint16_t>(sizeof(body) - 1), 8, 0);
  EXPECT_TRUE(log.Contains("bpp_int_trace_soap x8, " + std::to_string(sizeof(body) - 1) + ", x0"));
  for (const char* line : {"POST /x", "CONTENT-LENGTH: 12", "<a>", "<b/>", "</a>"})
    EXPECT_TRUE(log.Contains(line)) << line;
  LogCapture quiet;
  BPP_SetTraceLevel(4);
  bpp_trace_soap(body, static_cast<uint16_t>(sizeof(body) - 1), 8, 0);
  EXPECT_FALSE(quiet.Contains("CONTENT-LENGTH"));
}

// Stopping a printer whose job servers only listen disables each of them;
// when the last one is gone the printer counts as not started.
TEST_F(BppFrameTest, PrinterStopDisablesEveryListeningJobServer) {
  bpp_pr_cb.num_started = 2;
  bpp_pr_cb.job_scn = 5;
  for (uint8_t n = 0; n < 2; ++n) {
    bpp_pr_cb.job[n].state = BPP_SR_LISTEN;
    bpp_pr_cb.job[n].channel = BPP_JOB_CHANNEL;
    bpp_pr_cb.job[n].handle = static_cast<uint8_t>(n + 1);
  }
  bpp_msg msg{};
  msg.hdr.event = BPP_PR_CLASS | BPP_SR_START_EVT;
  msg.channel = BPP_JOB_CHANNEL;
  msg.handle = BPP_ROLE_HANDLE;
  msg.op = 1;
  bpp_pr_proc_event(&msg.hdr);
  EXPECT_EQ(bpp_pr_cb.num_started, 0);
  EXPECT_EQ(bpp_pr_cb.job_scn, 0);
  EXPECT_EQ(bpp_pr_cb.stop_mask, 0);
  for (const bpp_sr_cblk& cb : bpp_pr_cb.job) EXPECT_EQ(cb.state, BPP_SR_NONE);
}

}  // namespace
