// The AV module's constant configuration: AVRCP and AVDTP sizes, the flush
// time-outs per number of open audio streams, the media queue limit, the
// video stream's action table and register function, and the tables of
// accepted pass-through operations.
#include "app/av/bta_av_int.h"
#include "main/zml_cfg.h"

const uint16_t bta_av_audio_flush_to[] = {0, 0, 0, 0, 0};

namespace {

// Bit (id & 15) of word (id >> 4) marks an accepted operation: 0x00-0x04
// (select, up, down, left, right), 0x09 (root menu), 0x30 and 0x31
// (channel up and down), 0x44-0x46 (play, stop, pause), 0x48, 0x49 (rewind,
// fast forward), 0x4B and 0x4C (forward, backward).
const uint16_t bta_av_rc_id[8] = {0x021F, 0x0000, 0x0000, 0x0003, 0x1B70, 0x0000, 0x0000, 0x0000};

const tBTA_AV_CFG bta_av_cfg = {
    0xFFFFFF,  // company id: the AVRCP company id setting stands for it (bta_av_company_id)
    48,        // AVRCP control MTU
    1008,      // AVRCP browsing MTU
    0x0002,    // controller categories
    0x0001,    // target categories
    672,       // AVDTP signalling MTU
    BTA_AV_MAX_A2DP_MTU,
    bta_av_audio_flush_to,
    BTA_AV_QUEUE_DEPTH,  // audio queue limit
    1008,                // video MTU
    600,                 // video flush time-out
    AVRC_RSP_NOT_IMPL,   // pass-through response of the second table
    bta_av_vdp_action,   // video action table: video streams on channel 0x80
    bta_av_reg_vdp,      // video register function
};

}  // namespace

const tBTA_AV_CFG* p_bta_av_cfg = &bta_av_cfg;
const uint16_t* p_bta_av_rc_id = bta_av_rc_id;
const uint16_t* p_bta_av_rc_id_ac = nullptr;

uint32_t bta_av_company_id() { return zml_cfg_get_avrc_company_id() & 0x00FFFFFF; }
