// What the AV codec call-outs share with the A2DP audio path and the AV
// adapter: the fields of the adapter's block the call-outs keep, and the
// audio engine's entry points they drive (the PCM intake and pacing, the SBC
// encoder and its media queue).
#pragma once

#include <atomic>
#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"
#include "kernel/shared_value.h"
#include "stack/avdt/avdt_api.h"

struct tBTUI_AV_CB {
  uint8_t cur_codec_info[AVDT_CODEC_SIZE];  // configuration of the open stream
  uint8_t sel_codec_info[AVDT_CODEC_SIZE];  // configuration chosen by getconfig
  uint8_t sep_info_idx;                     // SEP index chosen
  uint8_t codec_info_state;                 // 1 once getconfig chose
  uint32_t timestamp;                       // media time stamp of the next packet
  uint8_t av_handle;
  // The AV adapter's own fields.
  uint8_t av_chnl;                          // from the registration event
  // BTUI_AV_STATE_*: set by the APPL task and the audio engine's threads,
  // read by the pacer and the PCM reader as well.
  zml::SharedValue<uint8_t> av_state;
  uint8_t lmp_version;                      // peer version, read at open, cleared at close
  uint16_t manufacturer;
  uint16_t lmp_subversion;
};

inline constexpr uint8_t BTUI_AV_STATE_IDLE = 0;
inline constexpr uint8_t BTUI_AV_STATE_OPEN = 1;
inline constexpr uint8_t BTUI_AV_STATE_STARTED = 4;
inline constexpr uint8_t BTUI_AV_STATE_CLOSING = 5;
inline constexpr uint8_t BTUI_AV_STATE_SUSPENDED = 6;
inline constexpr uint8_t BTUI_AV_STATE_DISCONNECTING = 8;
inline constexpr uint8_t BTUI_AV_STATE_OPENING = 9;
inline constexpr uint8_t BTUI_AV_STATE_SUSPENDING = 10;

// The PCM socket path given to the framework in the open notice.
inline constexpr const char* BTUI_AV_PCM_PATH = "/data/inc_data_path";
// Tunnel ids of the AV adapter.
inline constexpr uint16_t DTUN_METHOD_AM_AV_OPEN = 23;
inline constexpr uint16_t DTUN_METHOD_AM_AV_DISC = 24;
inline constexpr uint16_t DTUN_METHOD_AM_AV_STARTSTOP = 25;
inline constexpr uint16_t DTUN_SIG_AM_AV_EVENT = 60;
inline constexpr uint16_t DTUN_SIG_AM_AV_EVENT_LEN = 40;

// The AV adapter (btapp_av.cpp).
union tBTA_AV;
void btui_av_callback(uint8_t event, tBTA_AV* p_data);  // stack task
void btapp_av_start_play();
BOOLEAN isRestartOnSuspendNeeded();
void btui_av_flush_tx_q(gki_buf_q* p_q);
// Tunnelled methods (framework-interface server thread); msg starts with id
// and length.
void btapp_am_AvOpen(const uint8_t* msg);
void btapp_am_AvDisc(const uint8_t* msg);
void btapp_am_AvStartStop(const uint8_t* msg);
// The PCM listening socket (btapp_av_pcm.cpp): created on BTUI_AV_PCM_PATH
// at each successful open, closed at the close; its descriptor or -1.
void btui_a2dp_init(const BD_ADDR bd_addr);
void btui_a2dp_close_listener();
int btui_a2dp_listen_fd();
// Remote-control hooks of the key injection.
bool btapp_rc_init();  // true: a uinput device exists
void btapp_rc_handler(uint8_t event, const uint8_t* p_data, uint16_t len);
void btapp_rc_check_handle_pending_play(const BD_ADDR bd_addr, uint8_t replay);
bool btapp_rc_get_connected_peer_addr(BD_ADDR bd_addr);
// True while an AV open is on its way to the framework (the open-on-remote-
// control timer runs, an incoming open is being answered, or the open
// notice is held back): a PLAY then waits for it.
bool btapp_av_open_held();
extern tBTUI_AV_CB btui_av_cb;
// Marks the audio path reads and the adapter writes, from other tasks: the
// peer suspended the stream; a start was asked while SCO was up; the audio
// gateway's SCO link is up.
extern std::atomic<uint8_t> av_was_suspended_by_hs;
extern std::atomic<uint8_t> is_AvStart_pending;
extern std::atomic<uint8_t> AV_WAS_SUSPENDED_BY_AG;

// The audio engine (btapp_av_codec.cpp; stack task unless noted).
void btui_codec_init();
void btui_av_sbc_codec_init(const uint8_t* p_codec_info, uint16_t mtu);
void btui_codec_start(uint8_t mode);
void btui_codec_stop();
void btui_codec_close();
// The oldest media packet (BT_HDR: layer_specific the frames, event the
// samples, the SBC frames behind its offset), or null.
BT_HDR* btui_codec_readbuf(uint8_t codec_type);
// Samples of the packets the congestion rule dropped since the last call:
// the media time stamp advances over them.
uint32_t btui_codec_take_dropped_samples();
