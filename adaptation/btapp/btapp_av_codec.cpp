// The A2DP source audio engine. Three contexts share it:
//  - the pacing thread accepts the framework's PCM connection on the
//    listening socket and raises a read pass for the AVR task on a fixed
//    grid of one slot's playing time;
//  - the AVR task reads one slot of PCM per pass into the ring (or drains
//    the socket while no stream may run);
//  - the SBC task encodes every full slot into SBC frames packed into media
//    packets on the output queue, and tells the AV module that data is ready.
// The ring is single-producer (AVR) single-consumer (SBC): a slot's state
// word hands it over (0 free, 1 filled, 2 being encoded); the producer
// writes only a free slot, so a slot being encoded is never overwritten.
// The pacing thread ends by a stop flag and a wake-up descriptor, never by
// a signal.
#include "adaptation/btapp/btapp_av_codec.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/btapp/btapp_av.h"
#include "app/av/bta_av_api.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "stack/a2d/a2d_api.h"
#include "stack/avdt/avdt_api.h"

uint8_t bta_av_co_get_sep_info_idx(uint8_t codec_type);
std::atomic<uint8_t> AV_WAS_SUSPENDED_BY_AG{0};

namespace {

constexpr const char* TAG = "ZML_AV_CODEC:";

// The one PCM format the engine takes: 16-bit little-endian, 2 channels,
// 44100 Hz.
struct tWAV_HDR {
  char riff[4];
  char wave[4];
  char fmt[4];
  uint16_t format;
  uint16_t channels;
  uint32_t rate;
  uint32_t byte_rate;
  uint16_t block_align;
  uint16_t bits;
  char data[4];
};
tWAV_HDR wav_hdr;

constexpr int32_t kSbcBitRates[4] = {16000, 32000, 44100, 48000};
constexpr int16_t btui_codec_mode_tbl[5] = {SBC_JOINT_STEREO, SBC_STEREO, SBC_DUAL, SBC_MONO, SBC_MONO};
constexpr int16_t btui_codec_block_tbl[5] = {16, 12, 8, 0, 4};
// Our AVDTP layer builds its media header, L2CAP's and HCI's in front of the
// SBC payload header: the packet's headroom is theirs plus that one byte.
constexpr uint16_t kHeadroom = AVDT_MEDIA_OFFSET + 1;
constexpr uint8_t kPool = 3;
constexpr uint16_t kMaxMtu = 1680;
constexpr uint16_t kInitBitRate = 229;
constexpr uint16_t kMaxFramesPerPkt = 15;  // the 4-bit frame count of the payload header
constexpr int kPollMs = 58;                // every socket wait: one slot period (at least)
constexpr uint32_t kStereo44ByteRate = 176400;  // the format the pacing period is given for
constexpr uint32_t kDrainSkips = 50;
constexpr int64_t kNsPerSec = 1000000000;

// The pacing period for the PCM format: the period set for 44.1 kHz stereo
// (one slot's playing time, or the car-kit's shorter one) scaled to the
// format's byte rate, so a slot is read per slot of audio at any format.
int64_t slot_period_ns() {
  const int64_t p = POLL_INTERVAL_NSEC.load();
  const uint32_t rate = wav_hdr.byte_rate != 0 ? wav_hdr.byte_rate : kStereo44ByteRate;
  return p * kStereo44ByteRate / rate;
}
// A socket wait: one slot period, at least the 58 ms of 44.1 kHz stereo.
int poll_ms() { return std::max<int>(kPollMs, static_cast<int>((slot_period_ns() + 999999) / 1000000)); }

struct tWAV_SLOT {
  uint32_t index;
  int32_t length;
  std::atomic<int32_t> state;  // 0 free, 1 filled, 2 being encoded
  uint8_t free;
  tWAV_SLOT* next;
  uint8_t* data;
};
constexpr int32_t kSlotFree = 0, kSlotFilled = 1, kSlotEncoding = 2;

struct tSBC_CFG {
  a2d_sbc_cie cfg;   // configured
  a2d_sbc_cie peer;  // peer capability
  a2d_sbc_cie cur;   // current
};

struct tBTUI_CODEC_CB {
  alignas(8) int16_t slot_data[BTUI_CODEC_RING_SLOTS][BTUI_CODEC_SLOT_BYTES / 2];
  tWAV_SLOT ring[BTUI_CODEC_RING_SLOTS];
  std::atomic<int32_t> full_slot_size{BTUI_CODEC_SLOT_BYTES};
  uint32_t next_index = 0;
  std::atomic<uint8_t> closing{0};
  std::atomic<uint8_t> started{0};
  std::atomic<uint8_t> pacing{0};
  std::atomic<int> pcm_fd{-1};
  gki_buf_q out_q{};
  std::atomic<uint16_t> out_q_limit{BTUI_CODEC_OUT_Q_LIMIT};
  // Settings of the open stream.
  tSBC_CFG saved{};
  uint16_t mtu = 0;
  uint16_t frames_per_pkt = 1;
  uint16_t pcm_per_frame = 512;
  uint16_t bit_rate = kInitBitRate;
  sbc_enc_params enc{};
  // Read-ahead of the socket reads.
  uint8_t read_ahead[2 * BTUI_CODEC_SLOT_BYTES];
  uint32_t ra_pos = 0, ra_left = 0;
  uint8_t scratch[BTUI_CODEC_SLOT_BYTES];
  // Counters.
  std::atomic<uint32_t> ring_drops{0}, slots_filled{0}, slots_encoded{0}, slots_short{0}, frames{0}, packets{0},
      cong_drops{0}, pool_drops{0};
  std::atomic<uint32_t> dropped_samples{0};  // of packets the congestion rule freed, not yet stamped over
};
tBTUI_CODEC_CB cb;

std::atomic<tWAV_SLOT*> p_wav_hdr{nullptr};
std::atomic<int32_t> num_pcm_bufs_to_read{0};
std::atomic<uint8_t> started_sent{0};
std::atomic<uint32_t> drain_until{0};
std::atomic<uint32_t> drain_blocking_cnt{0};
int32_t BTUI_CODEC_BUF_MAX = BTUI_CODEC_SLOT_BYTES;
int32_t BTUI_CODEC_FR_PER_BUF = 20;

// The encoder and the ring are the SBC task's while it encodes; a start
// rebuilding the ring waits for the pass to end.
std::mutex encode_mu;
// A slot's filling by the PCM reader and a start's rebuild of the ring
// exclude each other. The reader reads a slot's worth first and holds this
// only to place it, so a start never waits for a socket read; what was read
// for a ring that has been rebuilt since (the stream stopped and started
// again meanwhile) is dropped.
std::mutex ring_mu;
uint32_t ring_generation = 0;  // under ring_mu

// ---------------------------------------------------------------------------
// The output queue (kernel queue operations take the kernel lock).

void flush_out_q() { btui_av_flush_tx_q(&cb.out_q); }

// ---------------------------------------------------------------------------
// The pacing thread.

std::mutex pacer_mu;  // creation against the join at close
std::thread pacer;
std::atomic<bool> pacer_exists{false};
int pacer_wake = -1;  // eventfd: readable while the thread must end

// Waits ns nanoseconds or until the wake-up; true when woken to end.
bool pacer_sleep(int64_t ns) {
  if (ns < 0) ns = 0;
  pollfd p{pacer_wake, POLLIN, 0};
  const timespec ts{static_cast<time_t>(ns / kNsPerSec), static_cast<long>(ns % kNsPerSec)};
  for (;;) {
    const int rc = ppoll(&p, 1, &ts, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0 || cb.closing.load();
  }
}

int64_t mono_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * kNsPerSec + t.tv_nsec;
}

// One debug line of the buffers each kernel pool has lent out, as
// "pool:in-use/total", read under the kernel lock. Logged as a new PCM
// connection starts a stream: between streams no media buffer is held, so
// the figures compare the daemon's resting use from stream to stream.
void log_buffers_in_use(const char* when) {
  char text[16 * GKI_NUM_TOTAL_BUF_POOLS] = "";
  size_t at = 0;
  GKI_disable();
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS && at < sizeof(text); ++id) {
    const uint16_t total = GKI_poolcount(id);
    if (total == 0) continue;
    const int n = std::snprintf(text + at, sizeof(text) - at, "%s%u:%u/%u", at ? " " : "", unsigned(id),
                                unsigned(total - GKI_poolfreecount(id)), unsigned(total));
    if (n < 0) break;
    at += size_t(n);
  }
  GKI_enable();
  APPL_TRACE_DEBUG("%s: buffers in use %s", when, text);
}

// Waits for a PCM connection and decides what it does; false when the
// thread must end.
bool pacer_accept() {
  if (appl_trace_level >= BT_TRACE_LEVEL_DEBUG)
    APPL_TRACE_DEBUG("SBC_ENCODE_TASK: waiting for incoming socket connection...");
  const int lfd = btui_a2dp_listen_fd();
  if (lfd < 0) return !pacer_sleep(static_cast<int64_t>(poll_ms()) * 1000000);  // no listener yet
  pollfd p[2] = {{lfd, POLLIN, 0}, {pacer_wake, POLLIN, 0}};
  int rc;
  do {
    rc = poll(p, 2, -1);
  } while (rc < 0 && errno == EINTR);
  if (cb.closing.load() || p[1].revents) return false;
  if (rc < 0 || (p[0].revents & (POLLERR | POLLNVAL))) {
    perror("accept");
    return false;
  }
  const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    perror("accept");
    return false;
  }
  if (btui_av_cb.av_state == BTUI_AV_STATE_DISCONNECTING || cb.closing.load()) {
    APPL_TRACE_DEBUG("Detected state BTUI_AV_STATE_DISCONNECTING, close codec");
    close(fd);
    return true;
  }
  if (av_was_suspended_by_hs == 1 && !isRestartOnSuspendNeeded()) {
    APPL_TRACE_DEBUG("AVDTP Suspended: Close socket");
    close(fd);
    return true;
  }
  if (AV_WAS_SUSPENDED_BY_AG) {
    cb.pcm_fd = fd;
    drain_until |= 1u;
    btui_wav_start_timer();
    APPL_TRACE_DEBUG("Timer-tick: Suspended");
    return true;
  }
  APPL_TRACE_DEBUG("SCO not active, start stream");
  if (appl_trace_level >= BT_TRACE_LEVEL_DEBUG) log_buffers_in_use("PCM connection");
  cb.pcm_fd = fd;
  started_sent = 1;
  drain_blocking_cnt = 0;
  if (btui_av_cb.av_state == BTUI_AV_STATE_STARTED) {
    APPL_TRACE_DEBUG("Resuming without sending A2DP_Start");
  } else {
    if (pacer_sleep(500 * 1000000LL)) return false;
    btapp_av_start_play();
  }
  if (av_was_suspended_by_hs == 1) av_was_suspended_by_hs = 0;
  return !cb.closing.load();
}

void btui_wav_timer_cback() {
  int64_t ref = 0;
  for (;;) {
    if (cb.closing.load()) return;
    if (!started_sent.load() && drain_until.load() == 0) {
      if (!pacer_accept()) return;
      continue;
    }
    if (cb.pcm_fd.load() == -1) {
      if (pacer_sleep(2000000)) return;
      continue;
    }
    GKI_send_event(AVR_TASK, BTUI_AVR_EVT_READ);
    const int64_t now = mono_ns();
    const int64_t period = slot_period_ns();
    int64_t sleep_ns;
    if (ref == 0) {
      ref = now;
      sleep_ns = period;
    } else {
      const int64_t elapsed = now - ref;
      if (elapsed >= 0 && elapsed <= 2 * period) {
        ref += period;
        sleep_ns = 2 * period - elapsed;
      } else {
        const int64_t n = elapsed / period;
        APPL_TRACE_DEBUG("*******>>>>LATE-FOR-THE-PARTY<<<<******* = %d", static_cast<int>(elapsed));
        num_pcm_bufs_to_read = static_cast<int32_t>(std::min<int64_t>(n + 1, 2));
        ref += n * period;
        sleep_ns = (n + 1) * period - elapsed;
      }
    }
    if (pacer_sleep(sleep_ns)) return;
  }
}

void pacer_create() {
  std::lock_guard<std::mutex> lk(pacer_mu);
  if (pacer_exists) {
    APPL_TRACE_DEBUG("sbc_encode_task: pacing thread already runs");
    return;
  }
  if (pacer_wake < 0) pacer_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pacer_wake < 0) {
    APPL_TRACE_ERROR("pthread_create failed!\n\r");
    return;
  }
  cb.closing = 0;
  pacer = std::thread(btui_wav_timer_cback);
  pacer_exists = true;
  sched_param sp{};
  int policy = 0;
  if (pthread_getschedparam(pacer.native_handle(), &policy, &sp) == 0) {
    sp.sched_priority = 91;
    // Refused where the daemon may not run real-time threads; pacing still
    // keeps its grid, with less margin.
    pthread_setschedparam(pacer.native_handle(), SCHED_FIFO, &sp);
  }
}

void pacer_end() {
  std::lock_guard<std::mutex> lk(pacer_mu);
  if (!pacer_exists) return;
  const uint64_t one = 1;
  if (write(pacer_wake, &one, sizeof(one)) < 0) perror("eventfd");
  pacer.join();
  uint64_t v;
  while (read(pacer_wake, &v, sizeof(v)) > 0) {
  }
  pacer_exists = false;
}

// A pacing thread still running when the program ends is ended first.
struct PacerGuard {
  ~PacerGuard() {
    cb.closing = 1;
    pacer_end();
  }
} pacer_guard;

// ---------------------------------------------------------------------------
// Socket reads.

bool hung_up(short revents) { return (revents & (POLLERR | POLLNVAL)) || (revents & (POLLHUP | POLLIN)) == POLLHUP; }

int btui_wav_buffer_read(int fd, uint8_t* buf, int size) {
  pollfd p{fd, POLLIN, 0};
  const int rc = poll(&p, 1, poll_ms());
  if (rc == 0) {
    APPL_TRACE_DEBUG("underrun");
    return 0;
  }
  // A peer that wrote its last bytes and closed is read to its end first:
  // the close is acted on when recv reports it.
  if (rc < 0 || hung_up(p.revents)) {
    APPL_TRACE_ERROR("A2dp socket closed (err %d), SUSPEND remote device", errno);
    btui_codec_stop();
    btui_av_cb.av_state = BTUI_AV_STATE_SUSPENDING;
    BTA_AvStop(TRUE);
    return 0;
  }
  const ssize_t n = recv(fd, buf, static_cast<size_t>(size), MSG_DONTWAIT);
  if (n == 0) {
    APPL_TRACE_DEBUG("A2dp socket closed, SUSPEND remote device");
    btui_codec_stop();
    if (av_was_suspended_by_hs) {
      APPL_TRACE_DEBUG("Local close on a remote suspended device");
      av_was_suspended_by_hs = 0;
    } else {
      btui_av_cb.av_state = BTUI_AV_STATE_SUSPENDING;
      BTA_AvStop(TRUE);
    }
    return 0;
  }
  if (n < 0) {
    APPL_TRACE_DEBUG("btui_wav_buffer_read: NO data available %d", errno == EAGAIN);
    APPL_TRACE_DEBUG("btui_wav_buffer_read: NO data available %d", errno == EAGAIN);
    return 0;
  }
  if (n < size) APPL_TRACE_DEBUG("only read %d bytes (fd %d) out of %d\n", static_cast<int>(n), fd, size);
  return static_cast<int>(n);
}

// Copies exactly size bytes from the read-ahead buffer, refilling it from
// the socket; fewer when a refill brought nothing.
int btui_wav_get_data(int fd, uint8_t* dst, int size) {
  int done = 0;
  while (done < size) {
    if (cb.ra_left == 0) {
      const int n = btui_wav_buffer_read(fd, cb.read_ahead, size);
      if (n <= 0) return done;
      cb.ra_pos = 0;
      cb.ra_left = static_cast<uint32_t>(n);
    }
    const uint32_t take = std::min<uint32_t>(cb.ra_left, static_cast<uint32_t>(size - done));
    std::memcpy(dst + done, cb.read_ahead + cb.ra_pos, take);
    cb.ra_pos += take;
    cb.ra_left -= take;
    done += static_cast<int>(take);
  }
  return done;
}

void btui_drain_socket(int fd) {
  if (fd == -1) return;
  int total = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int rc = poll(&p, 1, poll_ms());
    if (rc == 0) {
      APPL_TRACE_DEBUG("btui_drain_socket underrun");
      return;
    }
    if (rc < 0 || hung_up(p.revents)) {
      APPL_TRACE_DEBUG("Close detected from drain poll");
      btui_codec_stop();
      return;
    }
    const ssize_t n = recv(fd, cb.scratch, static_cast<size_t>(BTUI_CODEC_BUF_MAX), MSG_DONTWAIT);
    if (n == 0) {
      APPL_TRACE_DEBUG("Close detected from drain recv");
      btui_codec_stop();
      return;
    }
    if (n < 0) return;
    total += static_cast<int>(n);
    APPL_TRACE_DEBUG("Draining count = %d", total);
    if (total >= BTUI_CODEC_SLOT_BYTES) {
      APPL_TRACE_DEBUG("stop drain socket");
      return;
    }
  }
}

void release_slot(tWAV_SLOT* s) {
  s->index = cb.next_index++;
  s->free = 1;
  s->state.store(kSlotFree, std::memory_order_release);
}

void rebuild_ring() {
  for (int i = 0; i < BTUI_CODEC_RING_SLOTS; ++i) {
    tWAV_SLOT& s = cb.ring[i];
    s.data = reinterpret_cast<uint8_t*>(cb.slot_data[i]);
    s.index = cb.next_index++;
    s.length = 0;
    s.free = 1;
    s.state.store(kSlotFree, std::memory_order_relaxed);
    s.next = &cb.ring[(i + 1) % BTUI_CODEC_RING_SLOTS];
  }
}

// Packets on the output queue: the stack task takes from it under the kernel
// lock, so its count is read under that lock too.
uint16_t out_q_count() {
  GKI_disable();
  const uint16_t n = cb.out_q.count;
  GKI_enable();
  return n;
}

// Packs the frames of one full slot into media packets on the output queue.
void encode_slot(tWAV_SLOT* s) {
  int frames = s->length / cb.pcm_per_frame;
  if (out_q_count() >= cb.out_q_limit.load()) {
    APPL_TRACE_ERROR("Congested: making space for new data");
    for (uint16_t i = 0; i < BTUI_CODEC_CONG_DROP; ++i) {
      auto* p_old = static_cast<BT_HDR*>(GKI_dequeue(&cb.out_q));
      if (p_old == nullptr) break;
      // The time stamp of what follows still counts the dropped audio.
      cb.dropped_samples += p_old->event;
      GKI_freebuf(p_old);
      cb.cong_drops++;
    }
  }
  const int16_t* pcm = reinterpret_cast<const int16_t*>(s->data);
  BT_HDR* p_pkt = nullptr;
  auto enqueue = [&] {
    p_pkt->event = static_cast<uint16_t>(p_pkt->layer_specific * cb.enc.num_blocks * cb.enc.num_subbands);
    GKI_enqueue(&cb.out_q, p_pkt);
    cb.packets++;
    p_pkt = nullptr;
  };
  while (frames > 0) {
    if (p_pkt == nullptr) {
      p_pkt = static_cast<BT_HDR*>(GKI_getpoolbuf(kPool));
      if (p_pkt == nullptr) {
        APPL_TRACE_ERROR("Out of GKI buffers");
        cb.pool_drops++;
        return;
      }
      p_pkt->len = 0;
      p_pkt->layer_specific = 0;
      p_pkt->offset = kHeadroom;
    }
    const int n = std::min<int>(cb.frames_per_pkt - p_pkt->layer_specific, frames);
    cb.enc.frames_to_encode = static_cast<uint8_t>(n);
    cb.enc.pcm = pcm;
    cb.enc.output = reinterpret_cast<uint8_t*>(p_pkt + 1) + p_pkt->offset + p_pkt->len;
    SBC_Encoder(&cb.enc);
    pcm += static_cast<ptrdiff_t>(n) * cb.pcm_per_frame / 2;
    frames -= n;
    p_pkt->layer_specific = static_cast<uint16_t>(p_pkt->layer_specific + n);
    p_pkt->len = static_cast<uint16_t>(p_pkt->len + n * cb.enc.frame_length);
    cb.frames += static_cast<uint32_t>(n);
    if (p_pkt->layer_specific >= cb.frames_per_pkt) enqueue();
  }
  if (p_pkt != nullptr) enqueue();
  cb.slots_encoded++;
}

// Frame-length estimate of the settings (the joint-stereo term counts a
// whole byte per subband).
int frame_len_estimate(const sbc_enc_params& e) {
  if (e.channel_mode == SBC_MONO || e.channel_mode == SBC_DUAL)
    return 4 + (e.num_subbands * e.num_channels) / 2 + (e.num_channels * e.num_blocks * e.bitpool) / 8;
  return 4 + (e.channel_mode == SBC_JOINT_STEREO ? e.num_subbands : 0) + (e.num_channels * e.num_subbands) / 2 +
         (e.num_blocks * e.bitpool) / 8;
}

struct tBTUI_CODEC_OPEN {
  tSBC_CFG sbc;
  uint16_t bit_rate;
  uint16_t mtu;
};

void btui_codec_open(tBTUI_CODEC_OPEN* p_cfg) {
  std::lock_guard<std::mutex> lk(encode_mu);
  cb.saved = p_cfg->sbc;
  cb.closing = 0;
  cb.started = 0;
  cb.next_index = 0;
  cb.pcm_fd = -1;
  flush_out_q();
  GKI_init_q(&cb.out_q);
  cb.ra_left = cb.ra_pos = 0;
  cb.dropped_samples = 0;
  for (auto* c : {&cb.ring_drops, &cb.slots_filled, &cb.slots_encoded, &cb.slots_short, &cb.frames, &cb.packets,
                  &cb.cong_drops, &cb.pool_drops})
    *c = 0;
  if (std::memcmp(wav_hdr.riff, "RIFF", 4) != 0 || std::memcmp(wav_hdr.wave, "WAVE", 4) != 0 ||
      std::memcmp(wav_hdr.fmt, "fmt ", 4) != 0) {
    APPL_TRACE_ERROR("File %s is not a WAVE-file\n", BTUI_AV_PCM_PATH);
    return;
  }
  if (wav_hdr.format != 1) {
    APPL_TRACE_ERROR("File %s is not a PCM-coded WAVE-file\n", BTUI_AV_PCM_PATH);
    return;
  }
  sbc_enc_params& e = cb.enc;
  std::memset(&e, 0, sizeof(e));
  e.samp_freq = SBC_sf44100;
  for (int16_t i = 0; i < 4; ++i) {
    if (kSbcBitRates[i] == static_cast<int32_t>(wav_hdr.rate)) e.samp_freq = i;
  }
  const int ch = wav_hdr.channels == 1 ? 1 : 2;
  e.channel_mode = btui_codec_mode_tbl[ch == 2 ? 0 : 4];
  a2d_sbc_cie cur = p_cfg->sbc.cfg;  // working copy
  cur.ch_mode = ch == 2 ? A2D_SBC_IE_CH_MD_JOINT : A2D_SBC_IE_CH_MD_MONO;
  e.num_subbands = p_cfg->sbc.cfg.num_subbands == A2D_SBC_IE_SUBBAND_4 ? 4 : 8;
  const unsigned bi = p_cfg->sbc.cfg.block_len >> 5;
  e.num_blocks = bi < 5 && btui_codec_block_tbl[bi] != 0 ? btui_codec_block_tbl[bi] : 16;
  e.alloc_method = p_cfg->sbc.cfg.alloc_mthd == A2D_SBC_IE_ALLOC_MD_L ? SBC_LOUDNESS : SBC_SNR;
  // The bit rate is bounded by the rate of the largest bitpool the chosen
  // configuration allows.
  int max_bp = btui_av_cb.sel_codec_info[6];
  if (max_bp == 0) max_bp = p_cfg->sbc.cfg.max_bitpool;
  const int L = 4 + (4 * e.num_subbands * ch) / 8 + (e.num_subbands * (e.channel_mode - 2) + e.num_blocks * max_bp) / 8;
  const int bound = kSbcBitRates[e.samp_freq] * 8 * L / (e.num_blocks * e.num_subbands * 1000);
  APPL_TRACE_DEBUG("bitrate_from_max_bitpool:%d", bound);
  if (bound < p_cfg->bit_rate) p_cfg->bit_rate = static_cast<uint16_t>(bound);
  e.bit_rate = p_cfg->bit_rate;
  cb.bit_rate = p_cfg->bit_rate;
  APPL_TRACE_DEBUG("Recomputed BitRate for the SBC Encoder Init:%d", e.bit_rate);
  SBC_Encoder_Init(&e);
  APPL_TRACE_DEBUG("Recomputed BitPool after SBC_Encoder_Init:0x%x", e.bitpool);
  if (e.bitpool < cur.min_bitpool) {
    cur.min_bitpool = static_cast<uint8_t>(e.bitpool);
    APPL_TRACE_DEBUG("btui_codec_open: SBC_Encoder_Init altered cur_cie.min_bitpool to 0x%x", cur.min_bitpool);
  } else if (e.bitpool > cur.max_bitpool) {
    cur.max_bitpool = static_cast<uint8_t>(std::min<int>(e.bitpool, 255));
    APPL_TRACE_DEBUG("btui_codec_open: SBC_Encoder_Init altered cur_cie.max_bitpool to 0x%x", cur.max_bitpool);
  }
  if (e.bitpool > p_cfg->sbc.cfg.max_bitpool) {
    e.bitpool = std::min<int16_t>(p_cfg->sbc.cfg.max_bitpool, A2D_SBC_IE_MAX_BITPOOL);
  } else if (e.bitpool < p_cfg->sbc.cfg.min_bitpool) {
    e.bitpool = std::max<int16_t>(p_cfg->sbc.cfg.min_bitpool, A2D_SBC_IE_MIN_BITPOOL);
  }
  const int est = std::max(1, frame_len_estimate(e));
  cb.mtu = p_cfg->mtu;
  if (cb.mtu - 1 >= kMaxFramesPerPkt * est) {
    cb.frames_per_pkt = kMaxFramesPerPkt;
  } else {
    cb.frames_per_pkt = static_cast<uint16_t>(std::max(1, (cb.mtu - 1) / est));
  }
  // The packet's frames and its headroom fit the pool's buffer.
  while (cb.frames_per_pkt > 1 && kHeadroom + cb.frames_per_pkt * est > GKI_BUF3_SIZE - static_cast<int>(BT_HDR_SIZE))
    --cb.frames_per_pkt;
  cb.pcm_per_frame = static_cast<uint16_t>(e.num_blocks * e.num_subbands * ch * 2);
  cb.saved.cur.max_bitpool = p_cfg->sbc.cfg.max_bitpool;
  cb.saved.cur.min_bitpool = p_cfg->sbc.cfg.min_bitpool;
  if (cur.max_bitpool != p_cfg->sbc.cfg.max_bitpool || cur.min_bitpool != p_cfg->sbc.cfg.min_bitpool) {
    cb.saved.cfg.max_bitpool = cur.max_bitpool;
    cb.saved.cfg.min_bitpool = cur.min_bitpool;
    APPL_TRACE_DEBUG("btui_codec_open: cur_codec_info needs to be updated with new bitpool range");
  }
  p_cfg->sbc.cfg = cur;
  A2D_BldSbcInfo(AVDT_MEDIA_AUDIO, &cur, btui_av_cb.cur_codec_info);
  __android_log_print(ANDROID_LOG_INFO, TAG,
                      "### :: codec open :: rate %d mode %d subbands %d blocks %d alloc %d bitrate %d bitpool %d "
                      "mtu %d frames/packet %d",
                      kSbcBitRates[e.samp_freq], e.channel_mode, e.num_subbands, e.num_blocks, e.alloc_method,
                      e.bit_rate, e.bitpool, cb.mtu, cb.frames_per_pkt);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points.

tBTUI_PCM_FORMAT btui_codec_pcm_format() {
  char v[PROPERTY_VALUE_MAX];
  tBTUI_PCM_FORMAT f{44100, 2};
  property_get(BTUI_CODEC_PROP_RATE, v, "44100");
  if (std::strcmp(v, "48000") == 0) {
    f.rate = 48000;
  } else if (std::strcmp(v, "44100") != 0) {
    APPL_TRACE_WARNING("%s=%s: not a PCM rate of the engine, 44100 taken", BTUI_CODEC_PROP_RATE, v);
  }
  property_get(BTUI_CODEC_PROP_CHANNELS, v, "2");
  if (std::strcmp(v, "1") == 0) {
    f.channels = 1;
  } else if (std::strcmp(v, "2") != 0) {
    APPL_TRACE_WARNING("%s=%s: not a channel count of the engine, 2 taken", BTUI_CODEC_PROP_CHANNELS, v);
  }
  return f;
}

void btui_codec_init() {
  const tBTUI_PCM_FORMAT f = btui_codec_pcm_format();
  std::memcpy(wav_hdr.riff, "RIFF", 4);
  std::memcpy(wav_hdr.wave, "WAVE", 4);
  std::memcpy(wav_hdr.fmt, "fmt ", 4);
  wav_hdr.format = 1;
  wav_hdr.channels = f.channels;
  wav_hdr.rate = f.rate;
  wav_hdr.block_align = static_cast<uint16_t>(2 * f.channels);
  wav_hdr.byte_rate = f.rate * wav_hdr.block_align;
  wav_hdr.bits = 16;
  std::memcpy(wav_hdr.data, "data", 4);
  BTUI_CODEC_FR_PER_BUF = 20;
  BTUI_CODEC_BUF_MAX = BTUI_CODEC_SLOT_BYTES;
}

void btui_av_sbc_codec_init(const uint8_t* p_codec_info, uint16_t mtu) {
  static constexpr uint8_t kPeerInfo[AVDT_CODEC_SIZE] = {6, 0, 0, 0xFF, 0xFF, 2, 0x20, 0, 0, 0};
  static constexpr uint8_t kCurInfo[AVDT_CODEC_SIZE] = {6, 0, 0, 0x21, 0x15, 2, 0x20, 0, 0, 0};
  tBTUI_CODEC_OPEN o{};
  o.mtu = std::min(mtu, kMaxMtu);
  o.bit_rate = kInitBitRate;
  btui_av_cb.timestamp = 0;
  const uint8_t st = A2D_ParsSbcInfo(&o.sbc.cfg, p_codec_info, FALSE);
  if (st != A2D_SUCCESS) APPL_TRACE_ERROR("ERROR btui_av_sbc_codec_init->A2D_ParsSbcInfo failed %d", st);
  A2D_ParsSbcInfo(&o.sbc.cur, kCurInfo, FALSE);
  A2D_ParsSbcInfo(&o.sbc.peer, kPeerInfo, TRUE);
  btui_codec_open(&o);
}

void btui_codec_attach_pcm(int fd) {
  cb.pcm_fd = fd;
  started_sent = 1;
  drain_blocking_cnt = 0;
}

void btui_wav_start_timer() {
  if (cb.started.load()) {
    GKI_send_event(SBC_TASK, BTUI_SBC_EVT_ENCODE);
    num_pcm_bufs_to_read = 2;
    GKI_send_event(AVR_TASK, BTUI_AVR_EVT_READ);
  }
  if (cb.pacing.exchange(1)) APPL_TRACE_DEBUG("btui_wav_start_timer: Timer is already started!");
}

void btui_wav_stop_timer() {
  num_pcm_bufs_to_read = 0;
  if (!cb.pacing.exchange(0)) APPL_TRACE_DEBUG("btui_wav_stop_timer: Timer is already stopped!");
}

void btui_codec_start(uint8_t codec_type) {
  if (cb.started.load()) return;
  {
    std::lock_guard<std::mutex> lk(encode_mu);
    {
      std::lock_guard<std::mutex> ring(ring_mu);
      rebuild_ring();
      ++ring_generation;
    }
    flush_out_q();
  }
  if (codec_type == A2D_MEDIA_CT_SBC) {
    p_wav_hdr = &cb.ring[0];
    cb.started = 1;
    btui_wav_start_timer();
  }
}

void btui_codec_stop() {
  drain_until = 0;
  cb.started = 0;
  started_sent = 0;
  drain_blocking_cnt = 0;
  btui_wav_stop_timer();
  const int fd = cb.pcm_fd.exchange(-1);
  if (fd >= 0) close(fd);
  flush_out_q();
}

void btui_codec_close() {
  btui_codec_stop();
  cb.closing = 1;
  pacer_end();
}

BT_HDR* btui_codec_readbuf(uint8_t codec_type) {
  if (codec_type == 0 || codec_type == 1) return static_cast<BT_HDR*>(GKI_dequeue(&cb.out_q));
  APPL_TRACE_ERROR("btui_codec_readbuf: Unknown codec type");
  return nullptr;
}

uint16_t btui_codec_queued() { return out_q_count(); }

uint32_t btui_codec_take_dropped_samples() { return cb.dropped_samples.exchange(0); }

void bta_av_audio_codec_callback(uint8_t event) {
  if (event == 1) bta_av_ci_src_data_ready(BTA_AV_CHNL_AUDIO);
}

void zml_av_sco_status(BOOLEAN sco_up) {
  APPL_TRACE_DEBUG("######### SCO LINK IS %s #########", sco_up ? "UP" : "DOWN");
  __android_log_print(ANDROID_LOG_INFO, TAG, "######### SCO LINK IS %s #########", sco_up ? "UP" : "DOWN");
  AV_WAS_SUSPENDED_BY_AG = sco_up ? 1 : 0;
  if (!sco_up && is_AvStart_pending) {
    APPL_TRACE_DEBUG("exec AV start since is_AvStart_pending is true");
    BTA_AvStart();
  }
}

void btui_codec_read_pass() {
  for (int32_t i = 0; i < num_pcm_bufs_to_read.load(); ++i) {
    cb.full_slot_size = BTUI_CODEC_SLOT_BYTES;
    cb.out_q_limit = BTUI_CODEC_OUT_Q_LIMIT;
    BTUI_CODEC_BUF_MAX = BTUI_CODEC_SLOT_BYTES;
    BTUI_CODEC_FR_PER_BUF = 20;
    const int fd = cb.pcm_fd.load();
    tWAV_SLOT* s = p_wav_hdr.load();
    if (cb.started.load() && fd != -1 && s != nullptr) {
      if (s->state.load(std::memory_order_acquire) != kSlotFree) {
        // The encoder has not given this slot back: the slot's worth of PCM
        // is read (the framework's clock goes on) and dropped, and the slot
        // is left to the encoder.
        const int n = btui_wav_get_data(fd, cb.scratch, BTUI_CODEC_SLOT_BYTES);
        if (n > 0) {
          cb.ring_drops++;
          // The slot's place in the ring, not its sequence index: the index
          // is the encoder's to write until it gives the slot back.
          APPL_TRACE_WARNING("btui_codec_cback: slot %u still taken, %d bytes dropped",
                             static_cast<unsigned>(s - &cb.ring[0]), n);
        }
        continue;
      }
      uint32_t generation;
      {
        std::lock_guard<std::mutex> ring(ring_mu);
        generation = ring_generation;
      }
      const int n = btui_wav_get_data(fd, cb.scratch, BTUI_CODEC_SLOT_BYTES);
      if (n == 0) continue;
      std::lock_guard<std::mutex> ring(ring_mu);
      if (generation != ring_generation || !cb.started.load() || p_wav_hdr.load() != s ||
          s->state.load(std::memory_order_acquire) != kSlotFree)
        continue;  // read for a ring that has been rebuilt since
      std::memcpy(s->data, cb.scratch, static_cast<size_t>(n));
      s->length = n;
      s->free = 0;
      s->state.store(kSlotFilled, std::memory_order_release);
      p_wav_hdr = s->next;
      cb.slots_filled++;
    } else {
      APPL_TRACE_DEBUG("Not started yet!");
      if (btui_av_cb.av_state != BTUI_AV_STATE_CLOSING && drain_blocking_cnt.load() <= kDrainSkips) {
        const uint32_t c = ++drain_blocking_cnt;
        APPL_TRACE_DEBUG("%s: Skip btui_drain_socket btui_av_cb.state=%d, drain_blocking_cnt=%u", "btui_codec_cback",
                         btui_av_cb.av_state.load(), c);
      } else {
        APPL_TRACE_DEBUG("%s: btui_av_cb.state=%d, drain_blocking_cnt=%u call btui_drain_socket", "btui_codec_cback",
                         btui_av_cb.av_state.load(), drain_blocking_cnt.load());
        btui_drain_socket(fd);
      }
    }
  }
  num_pcm_bufs_to_read = 1;
  if (cb.pacing.load()) GKI_send_event(SBC_TASK, BTUI_SBC_EVT_ENCODE);
}

void btui_codec_encode_pass() {
  if (!cb.pacing.load()) return;
  if (!cb.started.load()) {
    if ((drain_until.load() & 1u) && !AV_WAS_SUSPENDED_BY_AG) {
      APPL_TRACE_ERROR("SBC_ENCODE_TASK: Clearing Draining");
      drain_until &= ~1u;
      btapp_av_start_play();
      drain_blocking_cnt = 0;
      started_sent = 1;
    }
    flush_out_q();
    return;
  }
  {
    std::lock_guard<std::mutex> lk(encode_mu);
    for (;;) {
      tWAV_SLOT* s = p_wav_hdr.load();
      tWAV_SLOT* found = nullptr;
      for (int i = 0; i < BTUI_CODEC_RING_SLOTS && s != nullptr; ++i, s = s->next) {
        int32_t want = kSlotFilled;
        if (s->state.compare_exchange_strong(want, kSlotEncoding, std::memory_order_acquire)) {
          found = s;
          break;
        }
      }
      if (found == nullptr || cb.closing.load()) break;
      if (!cb.started.load()) {
        release_slot(found);
        flush_out_q();
        return;
      }
      if (found->length != cb.full_slot_size.load()) {
        cb.slots_short++;
        release_slot(found);
        continue;
      }
      encode_slot(found);
      release_slot(found);
    }
  }
  if (av_was_suspended_by_hs == 1) {
    APPL_TRACE_DEBUG("sbc codec drop packets due to remote suspend");
    flush_out_q();
  } else if (out_q_count() > 0) {
    bta_av_audio_codec_callback(1);
  }
}

// ---------------------------------------------------------------------------
// Reconfiguration check.

bool btui_av_is_need_reconfig() {
  const tSBC_CFG& s = cb.saved;
  if (s.cfg.max_bitpool != s.cur.max_bitpool || s.cfg.min_bitpool != s.cur.min_bitpool) {
    APPL_TRACE_DEBUG("btui_av_is_need_reconfig: Is needed due to bitpool change");
    return true;
  }
  if (s.cfg.samp_freq != s.cur.samp_freq) {
    APPL_TRACE_DEBUG("btui_av_is_need_reconfig: Is needed due to sampling frequency change");
    return true;
  }
  return false;
}

void btui_av_reconfig() {
  const uint8_t* c = btui_av_cb.cur_codec_info;
  APPL_TRACE_DEBUG("btui_av_reconfig [%x;%x;%x;%x;%x;%x]", c[1], c[2], c[3], c[4], c[5], c[6]);
  if (btui_av_cb.codec_info_state != 3) cb.saved.cur = cb.saved.cfg;
  BTA_AvReconfig(btui_av_cb.av_handle, btui_av_cb.manufacturer != 18 ? TRUE : FALSE, bta_av_co_get_sep_info_idx(0),
                 btui_av_cb.cur_codec_info, 0, nullptr);
}

void btui_codec_notify() {
  if (btui_av_cb.codec_info_state == 1 && btui_av_is_need_reconfig()) btui_av_reconfig();
}

tBTUI_CODEC_STATS btui_codec_stats() {
  return {cb.ring_drops.load(), cb.slots_filled.load(), cb.slots_encoded.load(), cb.slots_short.load(),
          cb.frames.load(),     cb.packets.load(),      cb.cong_drops.load(),    cb.pool_drops.load()};
}

tBTUI_CODEC_SETTINGS btui_codec_settings() { return {cb.enc, cb.mtu, cb.frames_per_pkt, cb.pcm_per_frame}; }

// ---------------------------------------------------------------------------
// The task bodies.

namespace {
void free_mail(uint16_t evt) {
  for (uint8_t mbox = 0; mbox < NUM_TASK_MBOX; ++mbox) {
    if (evt & EVENT_MASK(mbox)) {
      while (void* p_msg = GKI_read_mbox(mbox)) GKI_freebuf(p_msg);
    }
  }
}
}  // namespace

void sbc_encode_task(uint32_t) {
  for (;;) {
    const uint16_t evt = GKI_wait(0xFFFF, 0);
    free_mail(evt);
    if (evt & GKI_EVT_SHUTDOWN) {
      APPL_TRACE_DEBUG("SBC TASK: EXITING TASK");
      cb.closing = 1;
      pacer_end();
      return;
    }
    if (evt & BTUI_SBC_EVT_PACER) pacer_create();
    // An encode event that came together with another is left to the next
    // tick.
    if (evt == BTUI_SBC_EVT_ENCODE) btui_codec_encode_pass();
  }
}

void av_src_read_task(uint32_t) {
  for (;;) {
    const uint16_t evt = GKI_wait(0xFFFF, 0);
    free_mail(evt);
    if (evt & GKI_EVT_SHUTDOWN) {
      __android_log_print(ANDROID_LOG_INFO, TAG, "%s is exiting.", "av_src_read_task");
      return;
    }
    if (evt & BTUI_AVR_EVT_READ) btui_codec_read_pass();
  }
}
