// The AVRCP key injection's records and its PLAY hold-back, driven with the
// relay records the AV adapter hands on (no key device on this machine: the
// keys are decided and logged, not written), and the recording keyboard of
// the platform layer read back as input event records.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "adaptation/btapp/btapp_av.h"
#include "app/av/bta_av_api.h"
#include "platform/key_sink.h"
#include "tests/support/pool_check.h"

namespace {

using zml::test::LogCapture;

void RcOpen(uint8_t handle, uint8_t last_addr_byte) {
  tBTA_AV_RC_OPEN o{};
  o.rc_handle = handle;
  const BD_ADDR a = {0x00, 0xAA, 0x01, 0x01, 0x00, last_addr_byte};
  std::memcpy(o.peer_addr, a, 6);
  btapp_rc_handler(BTA_AV_RC_OPEN_EVT, reinterpret_cast<const uint8_t*>(&o), sizeof(o));
}
void RcClose(uint8_t handle) {
  tBTA_AV_RC_CLOSE c{};
  c.rc_handle = handle;
  btapp_rc_handler(BTA_AV_RC_CLOSE_EVT, reinterpret_cast<const uint8_t*>(&c), sizeof(c));
}
void Key(uint8_t handle, uint8_t op, uint8_t state) {
  const uint8_t cmd[3] = {handle, op, state};
  btapp_rc_handler(BTA_AV_REMOTE_CMD_EVT, cmd, sizeof(cmd));
}

class BtappRcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    btapp_rc_init();
    std::memset(&btui_av_cb, 0, sizeof(btui_av_cb));
  }
  void TearDown() override {
    for (uint8_t h = 0; h < 5; ++h) RcClose(h);
    btui_av_cb.av_state = 0;
  }
  LogCapture log_;
};

// A PLAY while an incoming open is being answered waits for the open: it is
// replayed (press and release) when the open succeeds, dropped when it
// fails, and a PAUSE before the open consumes it.
TEST_F(BtappRcTest, APlayBeforeTheOpenIsReplayedDroppedOrCancelled) {
  struct Case {
    const char* what;
    bool pause;     // a PAUSE press follows the PLAY
    uint8_t replay;  // the open's outcome
    bool replayed;
  };
  const Case cases[] = {
      {"open succeeds", false, 1, true},
      {"open fails", false, 0, false},
      {"pause first", true, 1, false},
  };
  const BD_ADDR peer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RcOpen(1, 0x42);
    log_.Clear();
    btui_av_cb.av_state = BTUI_AV_STATE_OPENING;
    Key(1, BTA_AV_RC_PLAY, 0);
    Key(1, BTA_AV_RC_PLAY, 1);  // a held-back release is dropped
    EXPECT_TRUE(log_.Contains("queuing the PLAY command"));
    if (c.pause) {
      Key(1, BTA_AV_RC_PAUSE, 0);
      EXPECT_TRUE(log_.Contains("Clear the pending PLAY on PAUSE received"));
    }
    btui_av_cb.av_state = BTUI_AV_STATE_OPEN;
    btapp_rc_check_handle_pending_play(peer, c.replay);
    EXPECT_EQ(log_.Contains("Sending queued PLAYED event to app"), c.replayed);
    // Whatever happened, nothing stays pending.
    log_.Clear();
    btapp_rc_check_handle_pending_play(peer, 1);
    EXPECT_FALSE(log_.Contains("Sending queued PLAYED event to app"));
    RcClose(1);
  }
}

// Three records: a fourth remote control is refused, and its keys with it.
TEST_F(BtappRcTest, AFourthRemoteControlIsRefused) {
  for (uint8_t h = 0; h < 3; ++h) RcOpen(h, h);
  log_.Clear();
  RcOpen(3, 3);
  EXPECT_TRUE(log_.Contains("rc_cb_alloc: no free record, rc_handle 3 refused"));
  Key(3, BTA_AV_RC_PLAY, 0);
  EXPECT_TRUE(log_.Contains("no record for rc_handle 3, key 0x44 refused"));
  BD_ADDR a;
  EXPECT_TRUE(btapp_rc_get_connected_peer_addr(a));
  EXPECT_EQ(a[5], 0);
  for (uint8_t h = 0; h < 3; ++h) RcClose(h);
  EXPECT_FALSE(btapp_rc_get_connected_peer_addr(a));
}

// The recording keyboard keeps this machine's input event records in order.
TEST(PlatformKeySinkTest, TheRecordingKeyboardKeepsEventRecordsInOrder) {
  const std::string path = testing::TempDir() + "keys_" + std::to_string(getpid()) + ".events";
  const int fd = platform_key_create_recording(path.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(platform_key_write(fd, EV_KEY, 200, 1));
  EXPECT_TRUE(platform_key_write(fd, EV_SYN, 0, 0));
  EXPECT_TRUE(platform_key_write(fd, EV_KEY, 200, 0));
  platform_key_destroy(fd);
  std::ifstream in(path, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(raw.size(), 3 * sizeof(input_event));
  input_event ev[3];
  std::memcpy(ev, raw.data(), sizeof(ev));
  EXPECT_EQ(ev[0].type, EV_KEY);
  EXPECT_EQ(ev[0].code, 200);
  EXPECT_EQ(ev[0].value, 1);
  EXPECT_EQ(ev[1].type, EV_SYN);
  EXPECT_EQ(ev[2].value, 0);
  EXPECT_EQ(ev[0].time.tv_sec, 0);
  unlink(path.c_str());
}

}  // namespace
