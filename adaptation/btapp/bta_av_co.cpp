// The AV codec call-outs (module bta_av_co): one SBC stream endpoint, the
// sink endpoints found on up to five peers, the SBC configuration chosen
// for an outgoing connection, the check of a peer's configuration, and the
// encoder driven through the stream's life; media packets handed to the AV
// module with their time stamps. All of it runs in the stack task.
#include <cstring>

#include "adaptation/btapp/btapp_av.h"
#include "adaptation/btapp/btapp_av_codec.h"
#include "adaptation/btapp/btapp_dm.h"
#include "app/av/bta_av_api.h"
#include "app/av/bta_av_sbc.h"
#include "kernel/byte_stream.h"
#include "main/ksv_appl_cfg.h"
#include "main/trace.h"
#include "platform/log.h"
#include "stack/a2d/a2d_api.h"
#include "transport/hcilp.h"

namespace {

constexpr uint8_t BTA_AV_CO_MAX_SNKS = 5;
// Also the size of the seids array in bta_av_co_audio_setconfig, which can therefore hold each
// record of one peer.
constexpr uint8_t BTA_AV_CO_MAX_SEPS = 2;
constexpr uint8_t BTA_AV_CO_SEP_NONE = 0xFF;  // a record no getconfig of this discovery filled

// The capability advertised: 44.1 kHz joint stereo unless the PCM format the
// framework writes is 48 kHz or mono (set at init from the engine's format).
constexpr a2d_sbc_cie kSbcCap44Stereo = {A2D_SBC_IE_SAMP_FREQ_44, A2D_SBC_IE_CH_MD_JOINT, A2D_SBC_IE_BLOCKS_16,
                                         A2D_SBC_IE_SUBBAND_8,    A2D_SBC_IE_ALLOC_MD_L,  53, 2};
// Each field but the bitpool range offers a single value, so a sink either supports that value or
// is refused. Capability and preference are kept equal; bta_av_co_audio_init rebuilds both.
a2d_sbc_cie bta_av_co_sbc_cap = kSbcCap44Stereo;
a2d_sbc_cie bta_av_co_sbc_pref = bta_av_co_sbc_cap;
// Only bytes 1 to 6 are used, as the reference that bta_av_co_audio_setconfig compares a peer's
// configuration with.
constexpr uint8_t default_bta_av_co_current_codec_info[AVDT_CODEC_SIZE] = {6, 0, 0, 0x21, 0x15, 2, 0x20, 0, 0, 0};

// codec_info holds the capability as the peer sent it, not the configuration derived from it. It
// is stored before the derivation is tried, while seid and sep_info_idx are filled only when that
// succeeds.
struct tBTA_AV_CO_SEP {
  uint8_t codec_info[AVDT_CODEC_SIZE];
  uint8_t seid;
  uint8_t sep_info_idx;
};
// num_good and sep_idx rise together in getconfig, but setconfig puts only sep_idx back to 0.
// num_good can then pass the number of records: 2 accepted, a setconfig, then 1 more gives 3.
// Loops over sep must therefore be bounded by BTA_AV_CO_MAX_SEPS as well.
struct tBTA_AV_CO_SNK {
  BD_ADDR addr;
  tBTA_AV_CO_SEP sep[BTA_AV_CO_MAX_SEPS];
  uint8_t num_seps;
  uint8_t num_snks;
  uint8_t num_good;  // 0: free entry
  uint8_t sep_idx;   // next record
  uint8_t sep_idx_copy;
};
tBTA_AV_CO_SNK bta_av_co_snk[BTA_AV_CO_MAX_SNKS];
// The entry that getconfig and bta_av_co_get_sep_info_idx work on, as neither is given an address.
// Discovery and setconfig select it, so one of them has to come first.
uint8_t bta_av_co_snk_idx;
// 0 until a peer sets a configuration; setconfig makes it 1, getconfig and open count it up, and
// close clears it. While it is nonzero, a discovery does not select another entry.
uint8_t bta_av_co_inc;
// Index of the last accepted endpoint plus 1, so that 0 can mean "none pending" and index 0 still
// counts as a choice.
uint8_t bta_av_co_sep_info_idx_temp;

void bta_av_co_bump_inc() {
  if (bta_av_co_inc) bta_av_co_inc++;
}

// Start calls this with true and stop with false, so low-power mode is off while the stream runs.
// Without lpm set to 1 in the configuration it does nothing. The device is woken before the mode
// is switched off.
void bta_av_co_lpm(bool disable) {
  if (ksv_appl_cfg.lpm != 1) return;
  if (disable) {
    __android_log_write(ANDROID_LOG_WARN, "ZMLD", "Disabling LPM");
    HCILP_WakeupBTDevice();
    btapp_HCILP_Enable(0, nullptr);
  } else {
    __android_log_write(ANDROID_LOG_WARN, "ZMLD", "Re-enabling LPM");
    btapp_HCILP_Enable(1, nullptr);
  }
}

}  // namespace

BOOLEAN bta_av_co_audio_init(uint8_t* p_codec_type, uint8_t* p_codec_info, uint8_t* p_num_protect, uint8_t*,
                             uint8_t index) {
  *p_num_protect = 0;
  // There is one audio endpoint, so only index 0 is answered.
  if (index != 0) return FALSE;
  // The engine's PCM format decides the one configuration offered.
  btui_codec_init();
  const tBTUI_PCM_FORMAT fmt = btui_codec_pcm_format();
  // Starting again from the 44.1 kHz stereo set keeps an earlier 48 kHz or mono choice from
  // lingering. A 48000 Hz mono format ends as 48 kHz and mono; 44100 Hz stereo changes nothing.
  bta_av_co_sbc_cap = kSbcCap44Stereo;
  if (fmt.rate == 48000) bta_av_co_sbc_cap.samp_freq = A2D_SBC_IE_SAMP_FREQ_48;
  if (fmt.channels == 1) bta_av_co_sbc_cap.ch_mode = A2D_SBC_IE_CH_MD_MONO;
  bta_av_co_sbc_pref = bta_av_co_sbc_cap;
  for (tBTA_AV_CO_SNK& snk : bta_av_co_snk) snk.num_good = 0;
  *p_codec_type = A2D_MEDIA_CT_SBC;
  const uint8_t status = A2D_BldSbcInfo(AVDT_MEDIA_AUDIO, &bta_av_co_sbc_cap, p_codec_info);
  if (status != A2D_SUCCESS) {
    APPL_TRACE_ERROR("bta_av_co_audio_init ERROR -> A2D_BldSbcInfo failed %d", status);
    return FALSE;
  }
  // Until getconfig accepts an endpoint, the selected configuration is the advertised capability
  // itself.
  std::memcpy(btui_av_cb.sel_codec_info, p_codec_info, AVDT_CODEC_SIZE);
  APPL_TRACE_DEBUG("bta_av_co_audio_init: %02x %02x %02x %02x %02x %02x %02x", p_codec_info[0], p_codec_info[1],
                   p_codec_info[2], p_codec_info[3], p_codec_info[4], p_codec_info[5], p_codec_info[6]);
  return TRUE;
}

void bta_av_co_audio_disc_res(uint8_t, uint8_t num_seps, uint8_t num_snk, const BD_ADDR addr) {
  if (bta_av_co_inc) {
    // The entry chosen by setconfig stays selected; only its count of accepted endpoints starts
    // again.
    bta_av_co_snk[bta_av_co_snk_idx].num_good = 0;
    return;
  }
  for (uint8_t i = 0; i < BTA_AV_CO_MAX_SNKS; ++i) {
    tBTA_AV_CO_SNK& snk = bta_av_co_snk[i];
    // Passes over entries in use by another peer, so the first one that is free or already holds
    // this address is taken.
    if (snk.num_good != 0 && bdcmp(snk.addr, addr) != 0) continue;
    bta_av_co_snk_idx = i;
    snk.num_seps = num_seps;
    snk.num_snks = num_snk;
    snk.num_good = 0;
    bdcpy(snk.addr, addr);
    snk.sep_idx = 0;
    snk.sep_idx_copy = 0;
    // The records belong to this discovery: none names an endpoint yet, so
    // an index kept from an earlier connection never decides the choice.
    for (tBTA_AV_CO_SEP& sep : snk.sep) sep.sep_info_idx = BTA_AV_CO_SEP_NONE;
    return;
  }
}

uint8_t bta_av_co_audio_getconfig(uint8_t, uint8_t codec_type, uint8_t* p_codec_info, uint8_t* p_sep_info_idx,
                                  uint8_t seid, uint8_t* p_num_protect, uint8_t*) {
  tBTA_AV_CO_SNK& e = bta_av_co_snk[bta_av_co_snk_idx];
  // Kept apart because sep_idx moves on when the endpoint is accepted, while the rest of the
  // method still needs this endpoint's record.
  const uint8_t r = e.sep_idx;
  *p_num_protect = 0;
  uint8_t status = A2D_FAIL;
  // A refused endpoint does not advance sep_idx, so the next one overwrites this record.
  if (r < BTA_AV_CO_MAX_SEPS) std::memcpy(e.sep[r].codec_info, p_codec_info, AVDT_CODEC_SIZE);
  if (codec_type == A2D_MEDIA_CT_SBC) {
    uint8_t derived[AVDT_CODEC_SIZE];
    // The derivation rewrites its buffer in place. Working on a copy leaves the caller's
    // capability untouched unless the endpoint is finally chosen.
    std::memcpy(derived, p_codec_info, AVDT_CODEC_SIZE);
    status = bta_av_sbc_cfg_for_cap(derived, &bta_av_co_sbc_cap, &bta_av_co_sbc_pref);
    e.sep_idx_copy = e.sep_idx;
    // The chosen endpoint and configuration are only those of a derivation
    // that succeeded: a refused endpoint leaves the last choice in place.
    if (status == A2D_SUCCESS && r < BTA_AV_CO_MAX_SEPS) {
      btui_av_cb.sep_info_idx = *p_sep_info_idx;
      std::memcpy(btui_av_cb.sel_codec_info, derived, AVDT_CODEC_SIZE);
      e.num_good++;
      e.sep_idx++;
      e.sep[r].seid = seid;
      e.sep[r].sep_info_idx = *p_sep_info_idx;
      // Cuts the count so that this endpoint becomes the last one, which lets the test below end
      // the search at the first match. With 4 endpoints and index 1 accepted, num_seps becomes 2
      // and equals 1 + 1. Index 3 needs no cut, as 4 already equals 3 + 1.
      if (*p_sep_info_idx < e.num_seps - 1) e.num_seps = static_cast<uint8_t>(*p_sep_info_idx + 1);
      bta_av_co_sep_info_idx_temp = static_cast<uint8_t>(e.sep[r].sep_info_idx + 1);
    } else {
      status = A2D_FAIL;
    }
  } else if (codec_type == 4) {
    APPL_TRACE_ERROR("bta_aa_co_getconfig unsuported codec_type %d", codec_type);
  } else {
    APPL_TRACE_ERROR("bta_av_co_audio_getconfig  unsuported codec_type %d", codec_type);
  }
  bta_av_co_bump_inc();
  // The endpoint must have been accepted in this call and be the last one counted. Otherwise the
  // caller gets A2D_FAIL and its p_codec_info is left as it came.
  if (status == A2D_SUCCESS && bta_av_co_sep_info_idx_temp != 0 && r < BTA_AV_CO_MAX_SEPS &&
      e.num_seps == e.sep[r].sep_info_idx + 1) {
    *p_sep_info_idx = btui_av_cb.sep_info_idx;
    bta_av_co_sep_info_idx_temp = 0;
    APPL_TRACE_DEBUG("bta_av_co_audio_getconfig : Setting codec_type as %s", "SBC");
    btui_av_cb.codec_info_state = 1;
    // The derived configuration becomes the current one and also replaces the capability in the
    // caller's buffer.
    std::memcpy(btui_av_cb.cur_codec_info, btui_av_cb.sel_codec_info, AVDT_CODEC_SIZE);
    std::memcpy(p_codec_info, btui_av_cb.sel_codec_info, AVDT_CODEC_SIZE);
    return A2D_SUCCESS;
  }
  return A2D_FAIL;
}

void bta_av_co_audio_setconfig(uint8_t hndl, uint8_t codec_type, const uint8_t* p_codec_info, uint8_t seid,
                               const BD_ADDR addr, uint8_t num_protect, const uint8_t*) {
  // The checks run in the order codec type, content protection, SBC parameters, and the first to
  // fail sets the error. The answer always goes out through bta_av_ci_setconfig, with err 0 for
  // acceptance.
  uint8_t err = 0, category = 0;
  if (codec_type != A2D_MEDIA_CT_SBC) {
    err = A2D_FAIL;
  } else if (num_protect != 0) {
    err = 0xE0;
    category = AVDT_CAT_PROTECT;
  } else if ((err = bta_av_sbc_cfg_in_cap(p_codec_info, &bta_av_co_sbc_cap)) != 0) {
    category = AVDT_CAT_CODEC;
  }
  std::memcpy(btui_av_cb.cur_codec_info, p_codec_info, AVDT_CODEC_SIZE);
  bta_av_co_inc = 1;
  uint8_t seids[BTA_AV_CO_MAX_SEPS];
  uint8_t num = 0;
  for (uint8_t i = 0; i < BTA_AV_CO_MAX_SNKS; ++i) {
    tBTA_AV_CO_SNK& snk = bta_av_co_snk[i];
    if (bdcmp(snk.addr, addr) != 0) continue;
    bta_av_co_snk_idx = i;
    snk.sep_idx = 0;
    // Collects the peer's other accepted endpoints, leaving out the one being configured. Records
    // with seids 1 and 2 and a request for seid 1 give the list {2} and num 1.
    for (uint8_t j = 0; j < snk.num_good && j < BTA_AV_CO_MAX_SEPS; ++j) {
      if (snk.sep[j].seid != seid) {
        seids[num++] = snk.sep[j].seid;
        APPL_TRACE_DEBUG("bta_av_co_audio_getconfig seid[%d]: %d", j, snk.sep[j].seid);
      }
    }
    break;
  }
  // Byte 0, the length, is left out. A difference in any of the next six bytes asks for a
  // reconfiguration.
  const bool recfg = std::memcmp(p_codec_info + 1, default_bta_av_co_current_codec_info + 1, 6) != 0;
  bta_av_ci_setconfig(hndl, err, category, num, num ? seids : nullptr, recfg);
}

void bta_av_co_audio_open(uint8_t hndl, uint8_t codec_type, const uint8_t* p_codec_info, uint16_t mtu) {
  std::memcpy(btui_av_cb.cur_codec_info, p_codec_info, AVDT_CODEC_SIZE);
  bta_av_co_bump_inc();
  // The time stamps begin at 0 for each open. Start does not reset them, so they run on when a
  // stream is stopped and started again.
  btui_av_cb.timestamp = 0;
  btui_av_cb.av_handle = hndl;
  if (codec_type == A2D_MEDIA_CT_SBC) btui_av_sbc_codec_init(p_codec_info, mtu);
}

void bta_av_co_audio_close(uint8_t, uint8_t, uint16_t) {
  // Lets the next discovery select its entry by address again.
  bta_av_co_inc = 0;
  btui_codec_close();
}

void bta_av_co_audio_start(uint8_t, uint8_t codec_type) {
  // Low-power mode goes off before the encoder starts, and stop undoes the two in reverse, so the
  // encoder does not run with the mode enabled.
  bta_av_co_lpm(true);
  if (codec_type == A2D_MEDIA_CT_SBC) btui_codec_start(0);
}

void bta_av_co_audio_stop(uint8_t, uint8_t) {
  btui_codec_stop();
  bta_av_co_lpm(false);
}

BT_HDR* bta_av_co_audio_src_data_path(uint8_t codec_type, uint32_t* p_len, uint32_t* p_timestamp) {
  // The encoder's buffer carries its frame count in layer_specific and its sample count in event.
  // A null result means that no packet is ready, and the time stamp then stays as it is.
  BT_HDR* p_buf = btui_codec_readbuf(codec_type);
  if (p_buf == nullptr) return nullptr;
  bta_av_sbc_bld_hdr(p_buf, p_buf->layer_specific);
  // Audio the encoder dropped for congestion leaves its gap in the time
  // stamps, so that the sink knows it is missing.
  btui_av_cb.timestamp += btui_codec_take_dropped_samples();
  *p_len = p_buf->len;
  *p_timestamp = btui_av_cb.timestamp;
  // The stamp sent is that of the packet's first sample, so the packet's own samples are added
  // afterwards. After a first packet of 640 samples stamped 0, a drop of 256 samples makes the
  // next stamp 896.
  btui_av_cb.timestamp += p_buf->event;
  return p_buf;
}

void bta_av_co_audio_delay(uint8_t hndl, uint16_t delay) {
  APPL_TRACE_DEBUG("bta_av_co_audio_delay handle: x%x, delay:0x%x", hndl, delay);
}

void bta_av_co_audio_drop(uint8_t hndl) { APPL_TRACE_DEBUG("bta_av_co_audio_drop dropped: x%x", hndl); }

// ---------------------------------------------------------------------------
// Video call-outs: one H.263 baseline source endpoint at level 10, the
// codec every VDP device supports (VDP v1.0, 4.2.1). Nothing feeds video
// frames yet, so a started video stream carries no media.

namespace {

// Serves both as the advertised capability and as the configuration answered to a peer. The bytes
// not listed are zero.
constexpr uint8_t bta_av_co_h263_info[AVDT_CODEC_SIZE] = {3, BTA_AV_MEDIA_VIDEO << 4, BTA_AV_VIDEO_CT_H263_BASELINE,
                                                          BTA_AV_H263_LEVEL_10};

// Whether a peer's video codec information (its capability or the
// configuration it sets) holds H.263 baseline at level 10.
bool bta_av_co_h263_level_10(const uint8_t* p_codec_info) {
  zml::ByteReader r(p_codec_info, AVDT_CODEC_SIZE);
  const uint8_t losc = r.u8();
  const uint8_t media = r.u8();
  const uint8_t codec_type = r.u8();
  const uint8_t level = r.u8();
  // The reads are checked together here. The length has to cover the three bytes tested, and the
  // level is tested as a bit, so a peer that offers further levels passes too.
  return r.ok() && losc >= 3 && (media >> 4) == BTA_AV_MEDIA_VIDEO && codec_type == BTA_AV_VIDEO_CT_H263_BASELINE &&
         (level & BTA_AV_H263_LEVEL_10) != 0;
}

}  // namespace

BOOLEAN bta_av_co_video_init(uint8_t* p_codec_type, uint8_t* p_codec_info, uint8_t* p_num_protect, uint8_t*,
                             uint8_t index) {
  *p_num_protect = 0;
  if (index != 0) return FALSE;
  *p_codec_type = BTA_AV_VIDEO_CT_H263_BASELINE;
  std::memcpy(p_codec_info, bta_av_co_h263_info, AVDT_CODEC_SIZE);
  return TRUE;
}

void bta_av_co_video_disc_res(uint8_t hndl, uint8_t num_seps, uint8_t num_snk, const BD_ADDR) {
  APPL_TRACE_DEBUG("bta_av_co_video_disc_res h:x%x seps:%d snks:%d", hndl, num_seps, num_snk);
}

uint8_t bta_av_co_video_getconfig(uint8_t hndl, uint8_t codec_type, uint8_t* p_codec_info, uint8_t*, uint8_t seid,
                                  uint8_t* p_num_protect, uint8_t*) {
  *p_num_protect = 0;
  if (codec_type != BTA_AV_VIDEO_CT_H263_BASELINE || !bta_av_co_h263_level_10(p_codec_info)) {
    APPL_TRACE_DEBUG("bta_av_co_video_getconfig h:x%x seid:%d codec_type %d not served", hndl, seid, codec_type);
    return A2D_FAIL;
  }
  // Whatever levels the peer offered, the configuration returned names level 10 alone.
  std::memcpy(p_codec_info, bta_av_co_h263_info, AVDT_CODEC_SIZE);
  return A2D_SUCCESS;
}

// A peer's configuration is answered at once, as the audio call-out does:
// H.263 baseline at level 10 without content protection is taken.
void bta_av_co_video_setconfig(uint8_t hndl, uint8_t codec_type, const uint8_t* p_codec_info, uint8_t, const BD_ADDR,
                               uint8_t num_protect, const uint8_t*) {
  uint8_t err = 0, category = 0;
  if (num_protect != 0) {
    err = AVDT_ERR_UNSUP_CFG;
    category = AVDT_CAT_PROTECT;
  } else if (codec_type != BTA_AV_VIDEO_CT_H263_BASELINE || !bta_av_co_h263_level_10(p_codec_info)) {
    err = AVDT_ERR_UNSUP_CFG;
    category = AVDT_CAT_CODEC;
  }
  APPL_TRACE_DEBUG("bta_av_co_video_setconfig h:x%x err:x%x", hndl, err);
  // No other endpoints are offered and no reconfiguration is asked for, unlike the audio path.
  bta_av_ci_setconfig(hndl, err, category, 0, nullptr, FALSE);
}

void bta_av_co_video_open(uint8_t hndl, uint8_t, const uint8_t*, uint16_t mtu) {
  APPL_TRACE_DEBUG("bta_av_co_video_open h:x%x mtu:%d", hndl, mtu);
}
void bta_av_co_video_close(uint8_t hndl, uint8_t, uint16_t) { APPL_TRACE_DEBUG("bta_av_co_video_close h:x%x", hndl); }
void bta_av_co_video_start(uint8_t hndl, uint8_t) { APPL_TRACE_DEBUG("bta_av_co_video_start h:x%x", hndl); }
void bta_av_co_video_stop(uint8_t hndl, uint8_t) { APPL_TRACE_DEBUG("bta_av_co_video_stop h:x%x", hndl); }
// Null tells the caller that there is no packet; the length and time stamp are not written.
BT_HDR* bta_av_co_video_src_data_path(uint8_t, uint32_t*, uint32_t*) { return nullptr; }
void bta_av_co_video_delay(uint8_t hndl, uint16_t delay) {
  APPL_TRACE_DEBUG("bta_av_co_video_delay handle: x%x, delay:0x%x", hndl, delay);
}
void bta_av_co_video_report_rr(uint32_t packet_lost) { APPL_TRACE_DEBUG("bta_av_co_video_report_rr: %d", packet_lost); }
void bta_av_co_video_report_conn(uint8_t, uint8_t) {}

uint8_t bta_av_co_get_sep_info_idx(uint8_t codec_type) {
  const tBTA_AV_CO_SNK& e = bta_av_co_snk[bta_av_co_snk_idx];
  for (uint8_t i = 0; i < e.num_good && i < BTA_AV_CO_MAX_SEPS; ++i) {
    // Byte 2 of the stored capability is the codec type, and the first accepted record that
    // matches wins. The 0 returned when none matches looks the same as a match on index 0.
    if (e.sep[i].codec_info[2] == codec_type) return e.sep[i].sep_info_idx;
  }
  return 0;
}

BOOLEAN bta_av_co_set_av_streaming(BOOLEAN streaming) { return streaming; }

// The entries are matched to the table's fields by position, so their order is fixed. A const
// object at namespace scope is local to its file by default; extern makes it visible to the
// linker.
extern const tBTA_AV_CO_FUNCTS bta_av_a2d_cos = {
    bta_av_co_audio_init,  bta_av_co_audio_disc_res, bta_av_co_audio_getconfig,     bta_av_co_audio_setconfig,
    bta_av_co_audio_open,  bta_av_co_audio_close,    bta_av_co_audio_start,         bta_av_co_audio_stop,
    bta_av_co_audio_src_data_path, bta_av_co_audio_delay,
};

extern const tBTA_AV_CO_FUNCTS bta_av_vdp_cos = {
    bta_av_co_video_init,  bta_av_co_video_disc_res, bta_av_co_video_getconfig,     bta_av_co_video_setconfig,
    bta_av_co_video_open,  bta_av_co_video_close,    bta_av_co_video_start,         bta_av_co_video_stop,
    bta_av_co_video_src_data_path, bta_av_co_video_delay,
};
