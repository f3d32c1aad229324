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

}  // namespace
