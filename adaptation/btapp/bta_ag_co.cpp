// Call-outs of the audio gateway: the controller's voice path at enable
// (PCM or I2S routing from the properties, else the stored configuration),
// the peer's AT lines relayed to the adapter in the APPL task, and the
// data-path and audio-state reports, which are logged.
#include "app/ag/bta_ag_co.h"

#include <cstdlib>
#include <cstring>

#include "adaptation/btapp/btapp_ag.h"
#include "adaptation/btapp/btapp_appl.h"
#include "app/ag/bta_ag_int.h"
#include "main/ksv_appl_cfg.h"
#include "main/trace.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_dev.h"
#include "stack/btu/btu.h"
#include "stack/rfcomm/port_api.h"

// The voice-path lines carry the call-outs' tag.
#define CO_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, "BTA_AG_CO", __VA_ARGS__)
#define CO_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, "BTA_AG_CO", __VA_ARGS__)

namespace {

// The top six bits of these opcodes are 0x3F (0xFC1C >> 10), the HCI group for vendor commands, so
// they go out through vsc().
constexpr uint16_t kScoPcmOpcode = 0xFC1C;
constexpr uint16_t kPcmConfigOpcode = 0xFC1E;
constexpr uint16_t kI2sOpcode = 0xFC6D;

// An unset property reads as -1, so it cannot pass the "== 1" tests that turn a path on. Base 0
// also takes hex and octal: "0x10" gives 16, "010" gives 8. Text that does not start with a number
// gives 0, not -1.
int prop_int(const char* name) {
  char v[PROPERTY_VALUE_MAX];
  property_get(name, v, "-1");
  return static_cast<int>(std::strtol(v, nullptr, 0));
}

// Entry i supplies byte i of pcm_if_cfg, so the order here is the byte order of the command.
const char* const kPcmConfigProps[KSV_PCM_PARAMS_LEN] = {
    "service.tzel.bt.pcm_config_0", "service.tzel.bt.pcm_config_1", "service.tzel.bt.pcm_config_2",
    "service.tzel.bt.pcm_config_3", "service.tzel.bt.pcm_config_4"};

// A vendor command without a completion callback: the controller's answer
// is only logged by the device manager. 0 when it went out.
uint8_t vsc(uint16_t opcode, const uint8_t* p, uint8_t len) {
  const uint8_t st = BTM_VendorSpecificCommand(opcode, len, p, nullptr);
  // A command just sent reports BTM_CMD_STARTED, which is not zero. Folding it into BTM_SUCCESS
  // lets the callers take a nonzero result as a failure code.
  return st == BTM_CMD_STARTED ? BTM_SUCCESS : st;
}

void write_voice() {
  // BTM_SUCCESS and BTM_CMD_STARTED both count as written; higher codes are failures, which are
  // logged without stopping the set-up.
  if (BTM_WriteVoiceSettings(ksv_appl_cfg.ag_voice_setting) > BTM_CMD_STARTED)
    CO_LOGE("voice settings 0x%04x not written", ksv_appl_cfg.ag_voice_setting);
}

void send_sco_pcm(const char* fail_fmt, const char* vals_fmt) __attribute__((format(printf, 1, 0)));
// Sends sco_pcm_params as they stand, so values taken from properties must be stored there first.
// fail_fmt has to take one integer and vals_fmt five.
void send_sco_pcm(const char* fail_fmt, const char* vals_fmt) {
  const uint8_t* s = ksv_appl_cfg.sco_pcm_params;
  if (const uint8_t rc = vsc(kScoPcmOpcode, s, KSV_PCM_PARAMS_LEN)) {
    CO_LOGE(fail_fmt, rc);
    CO_LOGE(vals_fmt, s[0], s[1], s[2], s[3], s[4]);
  }
}

}  // namespace

// One of three paths runs, and PCM wins when both enable properties are 1. Each path writes the
// voice settings, then the SCO PCM parameters, then its own interface command. A failed step is
// logged and the next one is still sent.
void bta_ag_co_init() {
  const int pcm_enable = prop_int("service.tzel.bt.pcm_enable");
  const int pcm_clock = prop_int("service.tzel.bt.pcm_clock");
  const int pcm_frame = prop_int("service.tzel.bt.pcm_frame");
  const int pcm_role = prop_int("service.tzel.bt.pcm_role");
  const int i2s_enable = prop_int("service.tzel.bt.i2s_enable");
  const int i2s_role = prop_int("service.tzel.bt.i2s_role");
  const int i2s_sampling = prop_int("service.tzel.bt.i2s_sampling");
  const int i2s_clock = prop_int("service.tzel.bt.i2s_clock");
  // Both pointers lead into ksv_appl_cfg, so the property paths overwrite the stored
  // configuration. A later run through the last branch sends what they left there.
  uint8_t* sco = ksv_appl_cfg.sco_pcm_params;
  uint8_t* fmt = ksv_appl_cfg.pcm_if_cfg;
  // Byte 0 stays 0 and the role fills both byte 3 and byte 4. Clock 2, frame 0 and role 1 give {0,
  // 2, 0, 1, 1}.
  const auto set_sco_pcm = [&] {
    sco[0] = 0;
    sco[1] = static_cast<uint8_t>(pcm_clock);
    sco[2] = static_cast<uint8_t>(pcm_frame);
    sco[3] = static_cast<uint8_t>(pcm_role);
    sco[4] = static_cast<uint8_t>(pcm_role);
  };
  if (pcm_enable == 1) {
    CO_LOGD("property : bta_ag_co_init: ag_voice_settings = %d", ksv_appl_cfg.ag_voice_setting);
    write_voice();
    set_sco_pcm();
    CO_LOGD("property : bta_ag_co_init: ag_vsc_sco_pcm(%p) = {%d, %d, %d, %d, %d}",
                     static_cast<void*>(sco), sco[0], sco[1], sco[2], sco[3], sco[4]);
    send_sco_pcm("bta_ag_co_init: Failed to set SCO PCM interface, rc = %d",
                 "\t\tag_vsc_sco_pcm = {%d, %d, %d, %d, %d}");
    for (int i = 0; i < KSV_PCM_PARAMS_LEN; ++i) fmt[i] = static_cast<uint8_t>(prop_int(kPcmConfigProps[i]));
    CO_LOGD("property : bta_ag_co_init: ag_vsc_pcm_config(%p) = {%d, %d, %d, %d, %d}",
                     static_cast<void*>(fmt), fmt[0], fmt[1], fmt[2], fmt[3], fmt[4]);
    if (const uint8_t rc = vsc(kPcmConfigOpcode, fmt, KSV_PCM_PARAMS_LEN)) {
      CO_LOGE("property : bta_ag_co_init: Failed to set PCM interface configuration, rc = %d", rc);
      CO_LOGE("property : ag_vsc_pcm_config = {%d, %d, %d, %d, %d}", fmt[0], fmt[1], fmt[2],
                       fmt[3], fmt[4]);
    }
  } else if (i2s_enable == 1) {
    CO_LOGD("property : bta_ag_co_init: ag_voice_settings = %d", ksv_appl_cfg.ag_voice_setting);
    write_voice();
    // The I2S path takes its SCO parameters from the pcm_* properties too, although pcm_enable is
    // not 1 here.
    set_sco_pcm();
    CO_LOGD("property : bta_ag_co_init: ag_vsc_sco_pcm(%p) = {%d, %d, %d , %d, %d}",
                     static_cast<void*>(sco), sco[0], sco[1], sco[2], sco[3], sco[4]);
    send_sco_pcm("bta_ag_co_init: Failed to set SCO PCM interface, rc = %d",
                 "\t\tag_vsc_sco_pcm = {%d, %d, %d, %d, %d}");
    CO_LOGE("property : Setting pcm, I2S, %d : enable, %d : role, %d : sampling, %d : clock",
                     i2s_enable, i2s_role, i2s_sampling, i2s_clock);
    // These bytes are not kept in ksv_appl_cfg, and pcm_if_cfg is neither changed nor sent on this
    // path. Byte 0 can be a constant because the branch needs i2s_enable to be 1.
    const uint8_t i2s[4] = {1, static_cast<uint8_t>(i2s_role), static_cast<uint8_t>(i2s_sampling),
                            static_cast<uint8_t>(i2s_clock)};
    if (const uint8_t rc = vsc(kI2sOpcode, i2s, sizeof(i2s)))
      CO_LOGE("property : bta_ag_co_init: Failed to set I2S, rc = %d", rc);
  } else {
    CO_LOGD("bta_ag_co_init: ag_voice_settings = %d", ksv_appl_cfg.ag_voice_setting);
    write_voice();
    CO_LOGD("bta_ag_co_init: ag_vsc_sco_pcm(%p) = {%d, %d, %d, %d, %d}", static_cast<void*>(sco),
                     sco[0], sco[1], sco[2], sco[3], sco[4]);
    send_sco_pcm("bta_ag_co_init: Failed to set SCO PCM interface, rc = %d",
                 "    ag_vsc_sco_pcm = {%d, %d, %d, %d, %d}");
    CO_LOGD("bta_ag_co_init: ag_vsc_pcm_config(%p) = {%d, %d, %d, %d, %d}",
                     static_cast<void*>(fmt), fmt[0], fmt[1], fmt[2], fmt[3], fmt[4]);
    if (const uint8_t rc = vsc(kPcmConfigOpcode, fmt, KSV_PCM_PARAMS_LEN)) {
      CO_LOGE("bta_ag_co_init: Failed to set PCM interface configuration, rc = %d", rc);
      CO_LOGE("    ag_vsc_pcm_config = {%d, %d, %d, %d, %d}", fmt[0], fmt[1], fmt[2], fmt[3],
                       fmt[4]);
    }
  }
}

void bta_ag_co_tx_write(uint16_t handle, const uint8_t* p_data, uint16_t len) {
  // The sum is made in 32 bits because a len near 65535 plus the two headers would wrap in 16 bits
  // and ask for too small a buffer. A size above 0xFFFF takes the same exit as an empty pool: the
  // line is dropped with a trace.
  const uint32_t size = sizeof(BT_HDR) + sizeof(tBTAPP_AG_TX_WRITE) + len;
  auto* p = size <= 0xFFFF ? static_cast<BT_HDR*>(GKI_getbuf(size)) : nullptr;
  if (p == nullptr) {
    APPL_TRACE_ERROR("bta_ag_co_tx_write( handle: %d, len: %d ) NO GKI BUFFER!", handle, len);
    return;
  }
  p->event = BTAPP_AG_EVT;
  p->offset = 0;
  p->layer_specific = BTAPP_AG_TX_DATA_EVT;
  // Counts the write header and the text, but not the BT_HDR. The size check above keeps it within
  // 16 bits.
  p->len = static_cast<uint16_t>(sizeof(tBTAPP_AG_TX_WRITE) + len);
  auto* w = reinterpret_cast<tBTAPP_AG_TX_WRITE*>(p + 1);
  w->handle = handle;
  w->app_id = 0xFF;
  w->len = len;
  // The text follows the write header directly. The test lets p_data be null when len is 0, since
  // memcpy must not be given a null pointer even for no bytes.
  if (len > 0) std::memcpy(w + 1, p_data, len);
  // The buffer belongs to the receiving task from here on and must not be touched again.
  GKI_send_msg(APPL_TASK, TASK_MBOX_0, p);
}

namespace {

struct tAG_FLOW {
  uint16_t handle;
  uint8_t on;
};

void flow_in_btu(void* p_args) {
  tAG_FLOW f;
  std::memcpy(&f, p_args, sizeof(f));
  // The control block is looked up when the call runs, not when it is posted, because the
  // connection may have gone in between. In that case the request is dropped.
  const tBTA_AG_SCB* scb = bta_ag_scb_by_idx(f.handle);
  if (scb == nullptr || scb->conn_handle == 0) return;
  // True tells the peer that it may send, false holds it back.
  PORT_FlowControl(scb->conn_handle, f.on != 0);
}

}  // namespace

void btapp_ag_flow_peer(uint16_t ag_handle, bool on) {
  const tAG_FLOW f{ag_handle, static_cast<uint8_t>(on ? 1 : 0)};
  // A failed post only leaves a trace: the caller is not told, and the peer's flow state stays as
  // it was.
  if (!btu_post_call(flow_in_btu, &f, sizeof(f))) APPL_TRACE_ERROR("ag: cannot post the peer flow change");
}

void bta_ag_co_data_open(uint16_t handle, uint8_t service_id) {
  APPL_TRACE_DEBUG("bta_ag_co_data_open handle:%d service:%d", handle, service_id);
}

void bta_ag_co_data_close(uint16_t handle) { APPL_TRACE_DEBUG("bta_ag_co_data_close handle:%d", handle); }

void bta_ag_co_audio_state(uint16_t handle, uint8_t, uint8_t state) {
  if (state == 1)
    APPL_TRACE_DEBUG("bta_ag_co_audio_state: handle %d, Closed (XFERRING)", handle);
  else
    APPL_TRACE_DEBUG("bta_ag_co_audio_state: handle %d, state %d", handle, state);
}
