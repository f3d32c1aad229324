// The A2DP audio engine between the PCM socket and the media queue: the
// encoder settings derived from the negotiated configuration and the MTU,
// slots packed into media packets, the congestion drop rule, the reader
// that never overwrites a slot the encoder still holds, and both sides run
// at once. The PCM comes through a socket pair; the read and encode passes
// run as the AVR and SBC tasks run them.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "adaptation/btapp/btapp_av.h"
#include "adaptation/btapp/btapp_av_codec.h"
#include "app/av/bta_av_int.h"
#include "app/sys/bta_sys.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "tests/support/pool_check.h"

BT_HDR* bta_av_co_audio_src_data_path(uint8_t codec_type, uint32_t* p_len, uint32_t* p_timestamp);

namespace {

using zml::test::KernelTask;
using zml::test::KernelTest;

// 44.1 kHz, joint stereo, 16 blocks, 8 subbands, loudness, bitpool MIN..MAX.
std::vector<uint8_t> Config(uint8_t min_bp, uint8_t max_bp) {
  return {6, 0, 0, 0x21, 0x15, min_bp, max_bp, 0, 0, 0};
}

// One slot of PCM whose samples carry the slot's number k.
std::string SlotPcm(int k) {
  std::string s(BTUI_CODEC_SLOT_BYTES, '\0');
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    const int16_t v = int16_t(((int(i) * 37 + k * 4099) % 20000) - 10000);
    s[i] = char(v);
    s[i + 1] = char(uint16_t(v) >> 8);
  }
  return s;
}

class BtappAvCodecTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    stack_ = std::make_unique<KernelTask>(BTU_TASK, "BTU");
    ASSERT_TRUE(stack_->created());
    std::memset(&btui_av_cb, 0, sizeof(btui_av_cb));
    btui_codec_init();
    btui_av_cb.sel_codec_info[6] = 53;  // the local capability's maximum bitpool
  }
  void TearDown() override {
    btui_codec_close();
    if (pcm_[1] >= 0) close(pcm_[1]);
    // The data-ready call-ins posted to the stack task.
    stack_->Run([] {
      for (uint8_t m = 0; m < NUM_TASK_MBOX; ++m)
        while (void* p = GKI_read_mbox(m)) GKI_freebuf(p);
    });
    stack_.reset();
    KernelTest::TearDown();
  }

  // Opens and starts a stream with the configuration and MTU, its PCM
  // connection a socket pair.
  void Open(const std::vector<uint8_t>& cfg, uint16_t mtu) {
    btui_av_sbc_codec_init(cfg.data(), mtu);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pcm_), 0);
    btui_codec_start(0);
    btui_codec_attach_pcm(pcm_[0]);
  }
  void Write(const std::string& data) const {
    ASSERT_EQ(write(pcm_[1], data.data(), data.size()), ssize_t(data.size()));
  }
  // Takes the queued packets: (frames, samples, SBC bytes) of each.
  struct Packet {
    uint16_t frames, samples;
    std::string sbc;
  };
  std::vector<Packet> Take() {
    std::vector<Packet> out;
    while (BT_HDR* p = btui_codec_readbuf(0)) {
      const char* d = reinterpret_cast<const char*>(p + 1) + p->offset;
      out.push_back({p->layer_specific, p->event, std::string(d, p->len)});
      GKI_freebuf(p);
    }
    return out;
  }

  std::unique_ptr<KernelTask> stack_;
  int pcm_[2] = {-1, -1};
};

// The settings a configuration and an MTU give: the bitpool from 229 kbit/s
// (bounded by the chosen maximum bitpool's rate) clamped to the configured
// range, the frames a packet takes by the frame estimate, and whether the
// range kept for the next start asks for a reconfiguration.
TEST_F(BtappAvCodecTest, SettingsFollowTheConfigurationAndTheMtu) {
  struct Row {
    const char* what;
    uint8_t min_bp, max_bp;
    uint16_t mtu;
    int16_t bitpool;
    uint16_t frames_per_pkt;
    bool reconfig;
  };
  const Row rows[] = {
      {"standard", 2, 53, 660, 35, 7, false},
      {"MTU beyond 1680 is 1680", 2, 53, 4000, 35, 15, false},
      {"MTU below one frame gives one", 2, 53, 40, 35, 1, false},
      {"maximum below the derived bitpool", 2, 30, 660, 30, 8, true},
      {"minimum above the derived bitpool", 40, 53, 660, 40, 6, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    btui_av_sbc_codec_init(Config(r.min_bp, r.max_bp).data(), r.mtu);
    const tBTUI_CODEC_SETTINGS s = btui_codec_settings();
    EXPECT_EQ(s.enc.bitpool, r.bitpool);
    EXPECT_EQ(s.enc.bit_rate, 229);
    EXPECT_EQ(s.frames_per_pkt, r.frames_per_pkt);
    EXPECT_EQ(s.pcm_per_frame, 512);
    EXPECT_EQ(s.enc.channel_mode, SBC_JOINT_STEREO);
    EXPECT_EQ(btui_av_is_need_reconfig(), r.reconfig);
  }
}

// A slot of 20 frames at 7 frames a packet gives packets of 7, 7 and 6
// frames, each stamped with its samples; a short slot (the framework
// stopped writing) is released without a packet.
TEST_F(BtappAvCodecTest, AFullSlotBecomesPacketsOfSevenSevenAndSix) {
  Open(Config(2, 53), 660);
  Write(SlotPcm(0));
  btui_codec_read_pass();
  btui_codec_encode_pass();
  const std::vector<Packet> p = Take();
  ASSERT_EQ(p.size(), 3u);
  const uint16_t frames[3] = {7, 7, 6};
  const uint16_t frame_len = btui_codec_settings().enc.frame_length;
  EXPECT_EQ(frame_len, 83);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(p[i].frames, frames[i]);
    EXPECT_EQ(p[i].samples, frames[i] * 16 * 8);
    ASSERT_EQ(p[i].sbc.size(), size_t(frames[i]) * frame_len);
    for (size_t f = 0; f < frames[i]; ++f) EXPECT_EQ(uint8_t(p[i].sbc[f * frame_len]), SBC_SYNC_WORD);
  }
  // Half a slot, then the framework goes quiet for a poll period.
  Write(SlotPcm(1).substr(0, 5000));
  btui_codec_read_pass();
  btui_codec_encode_pass();
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(btui_codec_stats().slots_short, 1u);
}

// A queue at its limit of 16 packets loses its 3 oldest before the next
// slot is encoded; the newest audio stays. Seven slots with nobody taking
// packets leave the packets of slots 2 to 7, the same packets a consumer
// that kept up got for them.
TEST_F(BtappAvCodecTest, ACongestedQueueDropsItsThreeOldestPackets) {
  std::vector<uint32_t> first_ts;
  auto run = [&, this](bool consumer) {
    Open(Config(2, 53), 660);
    std::vector<Packet> got;
    for (int k = 0; k < 7; ++k) {
      Write(SlotPcm(k));
      btui_codec_read_pass();
      btui_codec_encode_pass();
      if (consumer) {
        for (Packet& p : Take()) got.push_back(std::move(p));
      }
    }
    const uint16_t queued = btui_codec_queued();
    const uint32_t drops = btui_codec_stats().cong_drops;
    // Read out as the AV module does: the first packet's time stamp.
    btui_av_cb.timestamp = 0;
    uint32_t len = 0, ts = 0;
    if (BT_HDR* p = bta_av_co_audio_src_data_path(0, &len, &ts)) {
      GKI_freebuf(p);
      first_ts.push_back(ts);
      got.push_back({0, 0, {}});  // stands for the packet read out
    }
    for (Packet& p : Take()) got.push_back(std::move(p));
    btui_codec_close();
    close(pcm_[1]);
    pcm_[1] = -1;
    return std::make_tuple(got, queued, drops);
  };
  const auto [kept, queued, drops] = run(false);
  const auto [all, queued_c, drops_c] = run(true);
  EXPECT_EQ(queued, 18u);  // 15 before the sixth slot, 18 after; 18 - 3 + 3 after the seventh
  EXPECT_EQ(drops, 3u);
  EXPECT_EQ(drops_c, 0u);
  EXPECT_EQ(queued_c, 0u);
  ASSERT_EQ(all.size(), 21u);
  ASSERT_EQ(kept.size(), 18u);
  // The first packet kept is stamped after the dropped slot's 2560 samples.
  ASSERT_EQ(first_ts.size(), 1u);  // the consumer's run leaves nothing queued
  EXPECT_EQ(first_ts[0], 20u * 16 * 8);
  for (size_t i = 1; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].frames, all[i + 3].frames) << i;
    EXPECT_TRUE(kept[i].sbc == all[i + 3].sbc) << "packet " << i << " is not the " << i + 3 << "th";
  }
}

// All six slots filled and none encoded yet: the next read finds the slot
// at its write position still taken, reads that slot's PCM away and counts
// it, and leaves the slot as it was. The encoder then makes exactly the
// packets of the six slots it was given.
TEST_F(BtappAvCodecTest, TheReaderNeverOverwritesASlotTheEncoderHasNotReleased) {
  auto encode_six = [this](bool seventh) {
    Open(Config(2, 53), 660);
    for (int k = 0; k < 6; ++k) {
      Write(SlotPcm(k));
      btui_codec_read_pass();
    }
    if (seventh) {
      Write(SlotPcm(6));
      btui_codec_read_pass();
    }
    btui_codec_encode_pass();
    const tBTUI_CODEC_STATS st = btui_codec_stats();
    std::string sbc;
    for (const Packet& p : Take()) sbc += p.sbc;
    btui_codec_close();
    close(pcm_[1]);
    pcm_[1] = -1;
    return std::make_pair(sbc, st);
  };
  const auto [with_seventh, st7] = encode_six(true);
  const auto [six_only, st6] = encode_six(false);
  EXPECT_EQ(st7.ring_drops, 1u);
  EXPECT_EQ(st6.ring_drops, 0u);
  EXPECT_EQ(st7.slots_encoded, 6u);
  EXPECT_EQ(with_seventh.size(), six_only.size());
  EXPECT_TRUE(with_seventh == six_only) << "a filled slot was overwritten before it was encoded";
}

// The reader and the encoder at once, as the AVR and SBC tasks run, with a
// framework writing as fast as the socket takes and a consumer taking the
// packets: every slot the writer sent is either encoded whole or counted
// as dropped, every encoded slot gave its 20 frames, and every packet was
// either taken or freed by the congestion rule.
TEST_F(BtappAvCodecTest, ReaderAndEncoderRunTogetherWithoutLosingCount) {
  Open(Config(2, 53), 660);
  constexpr int kSlots = 400;
  std::atomic<bool> written{false}, stop{false};
  std::thread writer([&] {
    const std::string s = SlotPcm(3);
    for (int k = 0; k < kSlots; ++k) {
      size_t off = 0;
      while (off < s.size()) {
        const ssize_t n = write(pcm_[1], s.data() + off, s.size() - off);
        if (n <= 0) return;
        off += size_t(n);
      }
    }
    written = true;
  });
  std::thread reader([&] {
    while (!stop) {
      btui_codec_read_pass();
      if (written && btui_codec_stats().slots_filled + btui_codec_stats().ring_drops >= unsigned(kSlots)) break;
    }
  });
  std::atomic<uint32_t> taken_frames{0}, taken_packets{0};
  std::thread encoder([&] {
    for (unsigned i = 0; !stop; ++i) {
      btui_codec_encode_pass();
      // The data-ready call-ins the stack task would take.
      if (i % 16 == 0) {
        stack_->Run([] {
          while (void* p = GKI_read_mbox(TASK_MBOX_2)) GKI_freebuf(p);
        });
      }
      while (BT_HDR* p = btui_codec_readbuf(0)) {
        taken_frames += p->layer_specific;
        taken_packets++;
        GKI_freebuf(p);
      }
      std::this_thread::yield();
    }
  });
  writer.join();
  reader.join();
  // The encoder gets what is left in the ring.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (btui_codec_stats().slots_encoded + btui_codec_stats().slots_short < btui_codec_stats().slots_filled &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  stop = true;
  encoder.join();
  while (BT_HDR* p = btui_codec_readbuf(0)) {
    taken_frames += p->layer_specific;
    taken_packets++;
    GKI_freebuf(p);
  }
  const tBTUI_CODEC_STATS st = btui_codec_stats();
  EXPECT_EQ(st.slots_filled + st.ring_drops, unsigned(kSlots));
  EXPECT_EQ(st.slots_encoded, st.slots_filled);
  EXPECT_EQ(st.slots_short, 0u);
  EXPECT_EQ(st.frames, st.slots_encoded * 20);
  // Unpaced, one encode pass may find many slots; what the queue could not
  // hold went by the congestion rule and nowhere else.
  EXPECT_EQ(taken_packets.load() + st.cong_drops, st.packets);
}

// While the stream is not started (a start asked for and not yet granted,
// or a SCO call), read passes leave the PCM in the socket for 51 passes
// (about 3 s) and then drain at most one slot's worth a pass, so that the
// framework's writes never block for long.
TEST_F(BtappAvCodecTest, PcmIsDrainedWhileNoStreamMayRun) {
  btui_av_sbc_codec_init(Config(2, 53).data(), 660);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pcm_), 0);
  btui_codec_attach_pcm(pcm_[0]);  // accepted, codec not started
  btui_wav_start_timer();
  for (int k = 0; k < 3; ++k) Write(SlotPcm(k));
  auto waiting = [this] {
    int n = 0;
    ioctl(pcm_[0], FIONREAD, &n);
    return n;
  };
  // The first pass after a stop reads no slot (the stop left it none to
  // read); then 51 passes skip the drain.
  for (int pass = 0; pass < 52; ++pass) btui_codec_read_pass();
  EXPECT_EQ(waiting(), 3 * BTUI_CODEC_SLOT_BYTES);
  btui_codec_read_pass();
  EXPECT_EQ(waiting(), 2 * BTUI_CODEC_SLOT_BYTES);
  btui_codec_read_pass();
  EXPECT_EQ(waiting(), BTUI_CODEC_SLOT_BYTES);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(btui_codec_stats().slots_filled, 0u);
  btui_wav_stop_timer();
}

// A start asked for while SCO is up is remembered and carried out when SCO
// goes down; a SCO report with nothing pending starts nothing.
TEST_F(BtappAvCodecTest, AStartAskedDuringScoIsCarriedOutWhenScoEnds) {
  stack_->Run([] { bta_sys_init(); });
  is_AvStart_pending = 0;
  zml_av_sco_status(TRUE);
  EXPECT_EQ(AV_WAS_SUSPENDED_BY_AG.load(), 1);
  btapp_av_start_play();
  EXPECT_EQ(is_AvStart_pending, 1);
  auto starts = [this] {
    int n = 0;
    stack_->Run([&] {
      while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_2))) {
        if (p->event == BTA_AV_API_START_EVT) ++n;
        GKI_freebuf(p);
      }
    });
    return n;
  };
  EXPECT_EQ(starts(), 1);  // the start asked for (the AV module refuses it while SCO is up)
  zml_av_sco_status(FALSE);
  EXPECT_EQ(AV_WAS_SUSPENDED_BY_AG.load(), 0);
  EXPECT_EQ(starts(), 1);  // carried out now
  is_AvStart_pending = 0;
  zml_av_sco_status(FALSE);
  EXPECT_EQ(starts(), 0);
}

}  // namespace
