// SBC helpers of the AV module: PCM rate conversion by sample repetition to
// 16-bit stereo, SBC configuration checks and the media payload header.
#include "app/av/bta_av_sbc.h"

#include <cstring>

#include "main/trace.h"

// Raises PCM to a higher sample rate by writing input frames more than once, and checks or narrows
// SBC configurations. bta_av_sbc_init_up_sample stores the rates, the conversion routine and its
// divisor here; bta_av_sbc_up_sample turns byte counts into units and calls that routine, and the
// format variants differ in the unit sizes and the reader they hand to bta_av_sbc_convert. The
// last output frame and the repeat counter live here between calls, so set-up must come first and
// one stream at a time can use the converter. The configuration and header functions do not touch
// this state.
tBTA_AV_SBC_UPS_CB bta_av_sbc_ups_cb;

namespace {

// One input frame as (left, right) 16-bit samples.
struct Frame {
  int16_t l;
  int16_t r;
};

// 8-bit PCM is unsigned around 0x80, so the midpoint is removed before scaling: 0x80 gives 0, 0x00
// gives -32768 and 0xFF gives 32512.
inline int16_t from8(uint8_t s) { return static_cast<int16_t>((static_cast<int>(s) - 0x80) << 8); }

// Each input frame read is written at least once, so this can raise the rate but not lower it. It
// stops when the source is used up or the room left is smaller than one output frame.
template <typename Read>
int bta_av_sbc_convert(const uint8_t* p_src, void* p_dst, uint32_t src_frames, uint32_t dst_count, uint32_t per_out,
                       uint32_t in_bytes, uint32_t* p_ret, Read read) {
  tBTA_AV_SBC_UPS_CB& cb = bta_av_sbc_ups_cb;
  // p_dst must be aligned for int16_t because samples are stored through this pointer, while the
  // readers take the source by memcpy or by byte.
  auto* p_out = static_cast<int16_t*>(p_dst);
  // dst_count is in divisor units; each output frame uses per_out of them.
  uint32_t room = dst_count;
  uint32_t written = 0;
  const auto put = [&] {
    p_out[0] = cb.worker1;
    p_out[1] = cb.worker2;
    p_out += 2;
    written += 4;
    room = room >= per_out ? room - per_out : 0;
  };
  // 1. Repeats left over from the last call.
  if (room >= per_out && cb.cur_pos > 0) {
    int32_t p = cb.cur_pos - cb.src_sps;
    bool more = true;
    while (more && room >= per_out) {
      put();
      more = p > 0;
      p -= cb.src_sps;
    }
  }
  // 2.
  cb.cur_pos = cb.dst_sps;
  // 3.
  uint32_t used = 0;
  int32_t p = 0;
  bool read_any = false;
  while (used < src_frames && room >= per_out) {
    const Frame f = read(p_src + used * in_bytes);
    ++used;
    read_any = true;
    cb.worker1 = f.l;
    cb.worker2 = f.r;
    p = cb.cur_pos - cb.src_sps;
    put();
    // p is what this frame still owes at the output rate. From 16000 to 48000 it runs 32000,
    // 16000, 0, and the frame is written three times.
    while (p > 0 && room >= per_out) {
      p -= cb.src_sps;
      put();
    }
    // An overshoot is charged to the next frame of the loop. From 44100 to 48000 the first frame
    // ends at p = -40200 after two writes, so the second starts from 7800 and is written once.
    cb.cur_pos = cb.dst_sps + p;
  }
  // 4.
  if (!read_any || p == 0) cb.cur_pos = 0;
  *p_ret = used * in_bytes;
  return static_cast<int>(written);
}

}  // namespace

// A channel count other than 1 is handled as stereo, and a width other than 8 as 16 bits.
void bta_av_sbc_init_up_sample(uint32_t src_sps, uint32_t dst_sps, uint16_t bits, uint16_t n_channels) {
  tBTA_AV_SBC_UPS_CB& cb = bta_av_sbc_ups_cb;
  // A value not above zero makes the first conversion skip the replay of worker1 and worker2,
  // which may still hold samples of an earlier stream.
  cb.cur_pos = -1;
  cb.src_sps = static_cast<int32_t>(src_sps);
  cb.dst_sps = static_cast<int32_t>(dst_sps);
  cb.bits = bits;
  cb.n_channels = n_channels;
  if (n_channels == 1) {
    if (bits == 8) {
      cb.p_act = bta_av_sbc_up_sample_8m;
      cb.div = 1;
    } else {
      cb.p_act = bta_av_sbc_up_sample_16m;
      cb.div = 2;
    }
  } else if (bits == 8) {
    cb.p_act = bta_av_sbc_up_sample_8s;
    cb.div = 2;
  } else {
    cb.p_act = bta_av_sbc_up_sample_16s;
    cb.div = 4;
  }
}

int bta_av_sbc_up_sample(const void* p_src, void* p_dst, uint32_t src_bytes, uint32_t dst_bytes, uint32_t* p_ret) {
  tBTA_AV_SBC_UPS_CB& cb = bta_av_sbc_ups_cb;
  if (cb.p_act == nullptr || cb.div == 0) {
    *p_ret = 0;
    return 0;
  }
  // Both divisions round down. For 16-bit mono, 4096 destination bytes become 2048 units, and at 2
  // units per output frame that is room for 1024 stereo frames.
  return cb.p_act(p_src, p_dst, src_bytes / cb.div, dst_bytes / cb.div, p_ret);
}

int bta_av_sbc_up_sample_16s(const void* p_src, void* p_dst, uint32_t src_samples, uint32_t dst_samples,
                             uint32_t* p_ret) {
  return bta_av_sbc_convert(static_cast<const uint8_t*>(p_src), p_dst, src_samples, dst_samples, 1, 4, p_ret,
                            [](const uint8_t* p) {
                              Frame f;
                              std::memcpy(&f.l, p, 2);
                              std::memcpy(&f.r, p + 2, 2);
                              return f;
                            });
}

int bta_av_sbc_up_sample_16m(const void* p_src, void* p_dst, uint32_t src_samples, uint32_t dst_samples,
                             uint32_t* p_ret) {
  return bta_av_sbc_convert(static_cast<const uint8_t*>(p_src), p_dst, src_samples, dst_samples, 2, 2, p_ret,
                            [](const uint8_t* p) {
                              Frame f;
                              std::memcpy(&f.l, p, 2);
                              f.r = f.l;
                              return f;
                            });
}

int bta_av_sbc_up_sample_8s(const void* p_src, void* p_dst, uint32_t src_samples, uint32_t dst_samples,
                            uint32_t* p_ret) {
  return bta_av_sbc_convert(static_cast<const uint8_t*>(p_src), p_dst, src_samples, dst_samples, 2, 2, p_ret,
                            [](const uint8_t* p) { return Frame{from8(p[0]), from8(p[1])}; });
}

int bta_av_sbc_up_sample_8m(const void* p_src, void* p_dst, uint32_t src_samples, uint32_t dst_samples,
                            uint32_t* p_ret) {
  return bta_av_sbc_convert(static_cast<const uint8_t*>(p_src), p_dst, src_samples, dst_samples, 4, 1, p_ret,
                            [](const uint8_t* p) {
                              const int16_t s = from8(p[0]);
                              return Frame{s, s};
                            });
}

// Each feature passes when configuration and capability share a bit; the first mismatch decides
// the code returned.
uint8_t bta_av_sbc_cfg_in_cap(const uint8_t* p_cfg, const a2d_sbc_cie* p_cap) {
  a2d_sbc_cie cfg{};
  const uint8_t status = A2D_ParsSbcInfo(&cfg, p_cfg, FALSE);
  if (status != A2D_SUCCESS) return status;
  if (!(cfg.samp_freq & p_cap->samp_freq)) return 0xC4;
  if (!(cfg.ch_mode & p_cap->ch_mode)) return 0xC6;
  if (!(cfg.block_len & p_cap->block_len)) return A2D_BAD_BLOCK_LEN;
  if (!(cfg.num_subbands & p_cap->num_subbands)) return 0xC8;
  if (!(cfg.alloc_mthd & p_cap->alloc_mthd)) return 0xCA;
  // The configured bitpool range must lie inside the capability's: with a capability of 2 to 53, a
  // configured maximum of 54 is refused.
  if (cfg.max_bitpool > p_cap->max_bitpool) return 0xCE;
  if (cfg.min_bitpool < p_cap->min_bitpool) return 0xCC;
  return A2D_SUCCESS;
}

// Edits go to a local copy, and p_peer is rebuilt from it only in the last call. Preferences
// should hold one bit per feature, since the test needs one shared bit but the whole preferred
// value is copied.
uint8_t bta_av_sbc_cfg_for_cap(uint8_t* p_peer, const a2d_sbc_cie*, const a2d_sbc_cie* p_pref) {
  a2d_sbc_cie peer{};
  const uint8_t status = A2D_ParsSbcInfo(&peer, p_peer, TRUE);
  if (status != A2D_SUCCESS) return status;
  if (!(p_pref->ch_mode & peer.ch_mode)) {
    APPL_TRACE_ERROR("bta_av_sbc_cfg_for_cap: ch_mode(0x%02X) not supported", p_pref->ch_mode);
    return A2D_FAIL;
  }
  peer.ch_mode = p_pref->ch_mode;
  if (!(p_pref->samp_freq & peer.samp_freq)) {
    APPL_TRACE_ERROR("bta_av_sbc_cfg_for_cap: samp_freq(0x%02X) not supported", p_pref->samp_freq);
    return A2D_FAIL;
  }
  peer.samp_freq = p_pref->samp_freq;
  if (!(p_pref->block_len & peer.block_len)) {
    APPL_TRACE_ERROR("bta_av_sbc_cfg_for_cap: block_len(0x%02X) not supported", p_pref->block_len);
    return A2D_FAIL;
  }
  peer.block_len = p_pref->block_len;
  if (!(p_pref->num_subbands & peer.num_subbands)) {
    APPL_TRACE_ERROR("bta_av_sbc_cfg_for_cap: num_subbands(0x%02X) not supported", p_pref->num_subbands);
    return A2D_FAIL;
  }
  peer.num_subbands = p_pref->num_subbands;
  if (!(p_pref->alloc_mthd & peer.alloc_mthd)) {
    APPL_TRACE_ERROR("bta_av_sbc_cfg_for_cap: alloc_mthd(0x%02X) not supported", p_pref->alloc_mthd);
    return A2D_FAIL;
  }
  peer.alloc_mthd = p_pref->alloc_mthd;
  // A preferred bitpool of 0 means no preference, and limits can only tighten: a peer range of 2
  // to 53 with a preferred maximum of 35 becomes 2 to 35.
  if (p_pref->max_bitpool != 0 && p_pref->max_bitpool < peer.max_bitpool) peer.max_bitpool = p_pref->max_bitpool;
  if (p_pref->min_bitpool != 0 && p_pref->min_bitpool > peer.min_bitpool) peer.min_bitpool = p_pref->min_bitpool;
  return A2D_BldSbcInfo(0, &peer, p_peer);
}

void bta_av_sbc_bld_hdr(BT_HDR* p_buf, uint16_t fr_per_pkt) {
  if (p_buf->offset == 0) return;  // no headroom for the header byte
  // The data offset moves back before the address is computed, so the header lands directly in
  // front of the payload: offset 10 and length 500 become 9 and 501.
  p_buf->offset--;
  p_buf->len++;
  uint8_t* p = reinterpret_cast<uint8_t*>(p_buf + 1) + p_buf->offset;
  A2D_BldSbcMplHdr(p, FALSE, FALSE, FALSE, static_cast<uint8_t>(fr_per_pkt));
}
