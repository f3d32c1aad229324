// Constant configuration and profile tables of the audio gateway.
#include "app/ag/bta_ag_int.h"

namespace {

// Indicators of +CIND (HFP 1.5, 4.33.2).
constexpr char kCindInfo[] =
    "(\"call\",(0,1)),(\"callsetup\",(0-3)),(\"service\",(0-3)),(\"signal\",(0-6)),(\"roam\",(0,1)),"
    "(\"battchg\",(0-5)),(\"callheld\",(0-2)),(\"bearer\",(0-7))";

constexpr tBTA_AG_CFG bta_ag_cfg = {
    kCindInfo,
    5000,    // service-level connection time-out, ms
    0x038F,  // SCO packet types of the links the gateway creates
    "(0,1,1x,2,2x,3,4)",
    "(0,1,2,3,4)",
};

}  // namespace

const tBTA_AG_CFG* p_bta_ag_cfg = &bta_ag_cfg;

const uint16_t bta_ag_uuid[BTA_AG_NUM_IDX] = {UUID_SERVCLASS_HEADSET_AUDIO_GATEWAY, UUID_SERVCLASS_AG_HANDSFREE};
const uint8_t bta_ag_sec_id[BTA_AG_NUM_IDX] = {12, 29};
const uint8_t bta_ag_svc_id[BTA_AG_NUM_IDX] = {BTA_HSP_SERVICE_ID, BTA_HFP_SERVICE_ID};
const uint32_t bta_ag_svc_mask[BTA_AG_NUM_IDX] = {BTA_HSP_SERVICE_MASK, BTA_HFP_SERVICE_MASK};

// 64 kbit/s each way, 10 ms latency, CVSD, retransmission for power.
const tBTM_ESCO_PARAMS bta_ag_esco_params = {8000, 8000, 10, 0x0060, 0x033F, 1};
