// The audio-gateway adapter: the framework's headset and hands-free service
// (framework subsystems AG and SCO) over the application layer's audio
// gateway in pass-through mode, the AT responder for a second hands-free
// and the relay messages the call-outs post to the APPL task.
#pragma once

#include <cstdint>

#include "adaptation/zml-if/zml_if_msg_ids.h"
#include "kernel/bt_types.h"
#include "kernel/gki.h"

// ZMLIF_LISTEN_REQ, ZMLIF_CONNECT_IND_ACK and ZMLIF_NOTIFY_SLC_ESTABLISHED, the
// AG subsystem's messages beyond the common ones, are rows of adaptation/zml-
// if/zml_if_msg_ids.def.

// layer_specific of the relay messages (event BTAPP_AG_EVT).
inline constexpr uint16_t BTAPP_AG_TX_DATA_EVT = 32;

// Relay of an AT line from the peer (bta_ag_co_tx_write): the header, then
// this record, then the bytes.
#pragma pack(push, 1)
struct tBTAPP_AG_TX_WRITE {
  uint16_t handle;
  uint8_t app_id;  // 0xFF
  uint16_t len;
};
#pragma pack(pop)

inline constexpr uint32_t BTAPP_AG_FEATURES = 0x101E6;
inline constexpr uint8_t BTAPP_AG_SEC_MASK = 0x36;
inline constexpr uint32_t BTAPP_AG_SERVICES = 0x60;
// Framework channels that confirm an outgoing connection.
inline constexpr uint16_t BTAPP_AG_HFP_CHAN_1 = 30, BTAPP_AG_HFP_CHAN_2 = 31;
inline constexpr uint16_t BTAPP_AG_HSP_CHAN_1 = 8, BTAPP_AG_HSP_CHAN_2 = 9;
// Largest chunk of framework text handed to the call-in at once.
inline constexpr uint32_t BTAPP_AG_RX_CHUNK = 1703;
// The peer's bytes kept for the framework until it accepts the connection:
// at the high mark the peer's RFCOMM flow goes off (no further credits), and
// past the bound a frame is dropped (the frames the peer still had credits
// for fit below it).
inline constexpr uint32_t BTAPP_AG_PENDING_HIGH = 2048;
inline constexpr uint32_t BTAPP_AG_PENDING_MAX = 16384;
// Turns the RFCOMM flow from the gateway connection's peer off or on; any
// task (the change is made in the stack task).
void btapp_ag_flow_peer(uint16_t ag_handle, bool on);

void btapp_ag_enable();
void btapp_ag_disable();
BOOLEAN BTAPP_AgHandleEvents(BT_HDR* p_msg);
BOOLEAN btapp_ag_service_connected(const BD_ADDR bd_addr, uint8_t service_id);
uint8_t btui_ag_setloopback(uint8_t on, uint8_t* p_old);

// The framework-to-peer relay: text cut after line feeds into chunks of at
// most BTAPP_AG_RX_CHUNK bytes, each handed to put(chunk, len).
template <typename Put>
void btapp_ag_split_rx(const uint8_t* p, uint32_t len, Put put) {
  while (len > BTAPP_AG_RX_CHUNK) {
    uint32_t n = BTAPP_AG_RX_CHUNK;
    for (uint32_t i = BTAPP_AG_RX_CHUNK; i > 0; --i) {
      if (p[i - 1] == '\n') {
        n = i;
        break;
      }
    }
    put(p, n);
    p += n;
    len -= n;
  }
  if (len > 0) put(p, len);
}

// Helpers with no caller in the daemon yet.
// 1 when the text ends with "\r\nOK\r\n" or "\r\nERROR\r\n", 2 when it begins with
// "\r\n+CME ERROR", else 0.
int get_response_type(const char* p_text, uint16_t len);
void reverse_bdaddr(const uint8_t* in, uint8_t* out);
// Volume steps of the open connection (at most 15, at least 0), sent with
// BTA_AgResult; the new volume.
uint8_t btapp_ag_change_spk_volume(uint8_t app_idx, BOOLEAN up);
uint8_t btapp_ag_change_mic_volume(uint8_t app_idx, BOOLEAN up);
// The framework channel bound to an AG handle, -1 when none.
int32_t btapp_ag_handle_to_rf_chan(uint16_t handle);
// TRUE when a listener record is free.
BOOLEAN get_free_listener();
// Closes the bound connection to the address (exit sniff and close).
void btapp_remove_ag_conn_attempt(const BD_ADDR bd_addr);
// Feeds an audio-on request for the bound connection to the SCO handling.
void btapp_ag_do_sco_switch();
// Unbinds every connection and closes it.
void btapp_ag_on_skt_disconnect();

struct tBTUI_REM_DEVICE;
struct tBTM_ROLE_SWITCH_CMPL;
// Opens a gateway connection to the device (security 0x36, the headset and
// hands-free bits of the registered services) on the application's handle;
// FALSE when the application is not registered, open or busy with another
// connection attempt. A set flag also makes the device the default headset.
// The open reaches the framework as an incoming connection (listener).
BOOLEAN btapp_ag_connect_device(const tBTUI_REM_DEVICE* p_device, BOOLEAN flag);
// Trusted for the headset and hands-free services, stored and added to the
// security database.
void btapp_ag_set_audio_device_authorized(tBTUI_REM_DEVICE* p_device);
// The default headset (kept by the adapter), the record stored.
void btapp_ag_set_device_default_headset(const tBTUI_REM_DEVICE* p_device);
// TRUE and the address when a default headset was set.
BOOLEAN btapp_ag_get_default_headset(BD_ADDR out);
// A copy of the device record of the last opened connection's peer (the
// device table's, or only the address when the peer is not in it); FALSE
// before the first open.
BOOLEAN btapp_ag_get_peer_device(tBTUI_REM_DEVICE* out);
// A role switch that completed with the bound connection's peer opens its
// audio (the requester's callback of a role switch made before SCO).
void btapp_ag_on_btm_role_switch_complete(const tBTM_ROLE_SWITCH_CMPL* p_event);
// Logs six bytes (an address) as hexadecimal: "coredump: xx xx xx xx xx xx".
void coredump(const uint8_t* p);

// Tunnel signals of the second hands-free. 61: the address and a flag byte
// (1 when the unit took a call's button press over from the other
// connection), sent when a unit's action makes its connection the one in
// charge; 62: the address in a 10-byte block, sent when the unit's
// service-level set-up is complete.
inline constexpr uint16_t DTUN_SIG_AG_DUALHF_NOTIFY_APP = 61;
inline constexpr uint16_t DTUN_SIG_AG_DUALHF_SLC_UP = 62;
void btapp_ag_dualhf_notify_app(const BD_ADDR bd_addr, uint8_t flag);
void btapp_ag_dualhf_notify_slc_up(const BD_ADDR bd_addr);

// ---------------------------------------------------------------- second hands-free responder
struct tBTAPP_AT_CB {
  uint8_t done;
  char cmd[512];
  uint8_t hf_idx;     // 0 or 1
  uint16_t handle;    // AG handle the replies go to
  uint8_t direction;  // non-zero: a command from a unit; 0: a result of the framework's AT logic
  const void* p_tbl;
  uint8_t held;
  uint8_t setup_complete;
};

// Shared state of the second hands-free (btapp_ag_dualhf_cb).
struct tBTAPP_AG_DUALHF_CB {
  uint16_t num_bound;
  int32_t handle;         // last bound connection, -1 none
  int32_t second_handle;  // -1 none
  BD_ADDR sco_addr;
  uint8_t call_active;
  uint8_t hf[2][4];  // [0] CMEE, [1] CLIP, [2] CMER indicators, [3] +BRSF features (low byte)
  uint8_t sco_up[2];  // per unit: its connection has SCO
  uint8_t service[2]; // per unit: service id of its connection
  BD_ADDR addr[2];     // per unit: peer address of its connection
};
extern tBTAPP_AG_DUALHF_CB btapp_ag_dualhf_cb;

// Parses one line (a unit's command, or a framework result) and acts on it.
void btapp_at_parse(tBTAPP_AT_CB* p_cb, const char* p_text, uint16_t len);
// Where the responder's replies go (bta_ag_ci_rx_write in the daemon).
using tBTAPP_AT_SEND = void (*)(uint16_t handle, const char* p_text, uint16_t len);
void btapp_at_set_sender(tBTAPP_AT_SEND p_send);
