// SIM access adapter: the SAPS subsystem of the framework interface and the
// SIM-access module's callback. The control callback runs in the
// framework-interface server thread, the module's callback in the stack
// task; the block is shared under one mutex.
#include "adaptation/btapp/btapp_sc.h"

#include <mutex>

#include <cstring>

#include "adaptation/zml-if/server/zml_ifs.h"
#include "app/sc/bta_sc_api.h"
#include "kernel/byte_stream.h"
#include "main/trace.h"
#include "platform/log.h"

namespace {

// Translates between the framework's SAPS control messages and the SIM access module. Requests
// enter through btapp_sc_on_rx_ctrl, which decodes their parameters and turns them into BTA_Sc*
// calls, or into bta_sc_ci_* answers to something the module asked for. Module events take the
// opposite way through btapp_sc_cback and send. Both directions meet in btapp_sc_cb, which holds
// the framework handle, the enabled flag and the SAP state. btapp_sc_init has to run first,
// because it registers the control callback and obtains the handle that events are sent with.
constexpr const char* TAG = "BTAPP_SC:";

// SIM toolkit REFRESH proactive command (ETSI TS 102 223, 6.6.13): command
// details "refresh, SIM initialization and full file change notification",
// device identities UICC to terminal.
constexpr uint8_t kRefreshApdu[] = {0xD0, 0x09, 0x01, 0x03, 0x02, 0x01, 0x00, 0x02, 0x02, 0x81, 0x82};

// Card statuses of ZMLIF_SAPS_CARD_STATUS.
constexpr uint16_t kCardReset = 1, kCardNotAccessible = 2, kCardRemoved = 3, kCardInserted = 4, kCardRecovered = 5;
// The adapter's own record of the card.
constexpr uint8_t kCardStReset = 0, kCardStInserted = 1, kCardStRemoved = 2;

// card_status holds the adapter's own kCardSt* values, not the numbers of the wire: a card
// reported as removed arrives as 3 and is stored as 2.
struct tBTAPP_SC_CB {
  int zml_if_handle;
  uint8_t enabled;
  uint8_t sap_state;
  uint8_t card_status;
  uint8_t call_active;
  char service_name[32];
};

tBTAPP_SC_CB btapp_sc_cb{-1, 0, 0, 0, 0, {}};
// Recursive because btapp_sc_call_state holds it while calling btapp_sc_card_reset, which locks it
// again; a plain mutex would deadlock there.
std::recursive_mutex btapp_sc_mutex;
using Lock = std::lock_guard<std::recursive_mutex>;

// The handle is read through btapp_sc_handle, which releases the mutex before the message goes
// out. The callers close their own lock scope first too, so no control message is sent with the
// block locked.
void send(uint16_t id, const void* params = nullptr, uint16_t len = 0) {
  ZML_IF_CtrlSend(btapp_sc_handle(), ZMLIF_SUB_SAPS, id, params, len);
}

// 0 success, 1 failure: the module knows no other answer to on, off and reset.
uint8_t ok_or_failure(uint16_t result) { return result == 0 ? 0 : 1; }

// Where an event changes the block, the change is made before the message is sent, so a framework
// request that follows the event already meets the new state.
void btapp_sc_cback(uint8_t event, tBTA_SC* p_data) {
  switch (event) {
    case BTA_SC_ENABLE_EVT:
      // An enable event without data counts as a success; only an explicit status other than
      // BTA_SUCCESS takes the failure path.
      if (p_data != nullptr && p_data->enable.status != BTA_SUCCESS) {
        // The server did not start: nothing is enabled, and a later enable
        // tries again.
        __android_log_print(ANDROID_LOG_ERROR, TAG, "%s: SIM ACCESS SERVER could not be started", "btapp_sc_cback");
        {
          Lock lock(btapp_sc_mutex);
          // Without this the early return in btapp_sc_enable would swallow every further attempt.
          btapp_sc_cb.enabled = 0;
        }
        // A failed start is reported as a disable event, so the framework gets an answer to its
        // enable request either way.
        send(ZMLIF_SAPS_DISABLE_EVT);
        break;
      }
      send(ZMLIF_SAPS_ENABLE_EVT);
      break;
    case BTA_SC_OPEN_EVT: {
      const uint8_t* a = p_data->open.addr;
      __android_log_print(ANDROID_LOG_INFO, TAG,
                          "%s: event = BTA_SC_OPEN_EVT, bd_addr = [%02X:%02X:%02X:%02X:%02X:%02X]", "btapp_sc_cback",
                          a[0], a[1], a[2], a[3], a[4], a[5]);
      {
        Lock lock(btapp_sc_mutex);
        btapp_sc_cb.sap_state = BTAPP_SC_ST_CONNECTED;
      }
      send(ZMLIF_SAPS_OPEN_EVT, a, BD_ADDR_LEN);
      break;
    }
    case BTA_SC_CLOSE_EVT:
      {
        Lock lock(btapp_sc_mutex);
        btapp_sc_cb.sap_state = BTAPP_SC_ST_IDLE;
      }
      send(ZMLIF_SAPS_CLOSE_EVT);
      break;
    case BTA_SC_DISABLE_EVT:
      // The enabled flag needs no change here: btapp_sc_disable cleared it before it called the
      // module.
      send(ZMLIF_SAPS_DISABLE_EVT);
      break;
    default:
      __android_log_print(ANDROID_LOG_INFO, TAG, "%s: Oops, unknown event %d", "btapp_sc_cback", event);
      break;
  }
}

// The u16 a request carries; false (logged) when the parameters are short.
bool read_u16(zml::ByteReader& r, const char* name, uint16_t* out) {
  *out = r.le16();
  if (r.ok()) return true;
  __android_log_print(ANDROID_LOG_ERROR, TAG, "%s: id = %s without its parameter", "btapp_sc_on_rx_ctrl", name);
  return false;
}

// ATR and APDU answers: result u16, length u16, then the bytes, checked
// against what the message holds. A length beyond it is refused and the
// module answered with an error, so that the client is not left waiting.
void data_answer(zml::ByteReader& r, uint16_t id) {
  const bool is_apdu = id == ZMLIF_SAPS_RIL_SIM_APDU;
  const char* name = is_apdu ? "ZMLIF_SAPS_RIL_SIM_APDU" : "ZMLIF_SAPS_RIL_SIM_ATR";
  const uint16_t result = r.le16();
  const uint16_t len = r.le16();
  // The bytes are fetched only when both header fields were present. With a length of 5 and 3
  // bytes left, the answer is refused below instead of reading past the message.
  const uint8_t* p = r.ok() ? r.view(len) : nullptr;
  __android_log_print(ANDROID_LOG_INFO, TAG, "%s: id = %s, result_code = %d, len %d", "btapp_sc_on_rx_ctrl", name,
                      result, len);
  const auto answer = is_apdu ? bta_sc_ci_apdu : bta_sc_ci_atr;
  // A null pointer is accepted when the length is 0, so an answer that carries only a result code
  // still reaches the module.
  if (!r.ok() || (p == nullptr && len > 0)) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "%s: %s: length %d beyond the %d parameter bytes, refused",
                        "btapp_sc_on_rx_ctrl", name, len, ZML_IF_CtrlParamLen());
    // An APDU of the SIM's own (10) answers nothing: it is dropped.
    if ((result & 0xFF) != BTA_SC_RESULT_SIM_REQUEST) answer(BTA_SC_RESULT_ERROR, nullptr, 0);
    return;
  }
  // Only the low byte of the 16-bit result is passed on, as in the test above: 0x010A counts as
  // 10.
  answer(static_cast<uint8_t>(result & 0xFF), p, len);
}

}  // namespace

int btapp_sc_handle() {
  Lock lock(btapp_sc_mutex);
  return btapp_sc_cb.zml_if_handle;
}
uint8_t btapp_sc_sap_state() {
  Lock lock(btapp_sc_mutex);
  return btapp_sc_cb.sap_state;
}
bool btapp_sc_enabled() {
  Lock lock(btapp_sc_mutex);
  return btapp_sc_cb.enabled != 0;
}

void btapp_sc_init() {
  APPL_TRACE_API("btapp_sc_init");
  {
    Lock lock(btapp_sc_mutex);
    // Cleared before registering, so that a failed registration leaves -1 and not a handle from an
    // earlier run.
    btapp_sc_cb.zml_if_handle = -1;
    btapp_sc_cb.sap_state = BTAPP_SC_ST_IDLE;
    btapp_sc_cb.card_status = kCardStReset;
    btapp_sc_cb.call_active = 0;
  }
  ZML_IF_ServerInit();
  int handle = -1;
  const int result = ZML_IF_RegisterSubSystem(&handle, ZMLIF_SUB_SAPS, nullptr, btapp_sc_on_rx_ctrl);
  if (result == 0) {
    Lock lock(btapp_sc_mutex);
    btapp_sc_cb.zml_if_handle = handle;
  }
  __android_log_print(ANDROID_LOG_INFO, TAG, "%s: result = %d, zml_if_handle = %d", "btapp_sc_init", result, handle);
}

// A second enable while the flag is set returns without calling the module, and so produces no
// event.
void btapp_sc_enable() {
  {
    Lock lock(btapp_sc_mutex);
    __android_log_print(ANDROID_LOG_INFO, TAG, "%s: sap_state = %d", "btapp_sc_enable", btapp_sc_cb.sap_state);
    if (btapp_sc_cb.enabled) return;
    btapp_sc_cb.sap_state = BTAPP_SC_ST_IDLE;
    btapp_sc_cb.card_status = kCardStReset;
    btapp_sc_cb.call_active = 0;
    // Copying at most 31 characters leaves the last byte of the zero-initialised field untouched,
    // which keeps the name terminated.
    std::strncpy(btapp_sc_cb.service_name, BTAPP_SC_SERVICE_NAME, sizeof(btapp_sc_cb.service_name) - 1);
    // Set before the module is called: a start failure clears the flag from the callback, and
    // setting it afterwards could overwrite that.
    btapp_sc_cb.enabled = 1;
  }
  BTA_ScEnable(BTAPP_SC_SEC_MASK, btapp_sc_cb.service_name, BTAPP_SC_READER_ID, BTAPP_SC_READER_FLAGS,
               BTAPP_SC_MIN_MSG_SIZE, BTAPP_SC_MAX_MSG_SIZE, btapp_sc_cback);
  __android_log_print(ANDROID_LOG_INFO, TAG, "SIM ACCESS SERVER enabled, service name:%s", btapp_sc_cb.service_name);
}

// The flag drops at once, not when the module's disable event arrives, so a new enable passes its
// check without waiting for that event. A disable while not enabled is ignored.
void btapp_sc_disable() {
  APPL_TRACE_API("btapp_sc_disable");
  {
    Lock lock(btapp_sc_mutex);
    if (!btapp_sc_cb.enabled) return;
    btapp_sc_cb.enabled = 0;
  }
  BTA_ScDisable();
}

// Asks for the disconnect only. The state returns to idle when BTA_SC_CLOSE_EVT arrives, so a
// repeated close before then is passed to the module again. The two call states count as not idle.
void btapp_sc_close(uint8_t disc_type) {
  if (btapp_sc_sap_state() == BTAPP_SC_ST_IDLE) return;
  BTA_ScClose(disc_type);
}

// Like its two siblings below, this tells the module first and then records the card's state under
// the lock.
void btapp_sc_card_insert() {
  BTA_ScCardStatus(BTA_SC_CARD_INSERTED);
  Lock lock(btapp_sc_mutex);
  btapp_sc_cb.card_status = kCardStInserted;
}
void btapp_sc_card_remove() {
  BTA_ScCardStatus(BTA_SC_CARD_REMOVED);
  Lock lock(btapp_sc_mutex);
  btapp_sc_cb.card_status = kCardStRemoved;
}
void btapp_sc_card_reset() {
  BTA_ScCardStatus(BTA_SC_CARD_RESET);
  Lock lock(btapp_sc_mutex);
  btapp_sc_cb.card_status = kCardStReset;
}

// A non-zero value only sets the flag. Zero resets the card and moves the state through 2 to 3,
// whether or not a call had been noted. The lock is held throughout, so other threads see the old
// state or CALL_ENDED, never CALL_ENDING. CALL_ENDED then stays until an open or close event, an
// enable or an init replaces it.
void btapp_sc_call_state(uint8_t active) {
  Lock lock(btapp_sc_mutex);
  if (active) {
    btapp_sc_cb.call_active = 1;
    return;
  }
  btapp_sc_cb.call_active = 0;
  btapp_sc_cb.sap_state = BTAPP_SC_ST_CALL_ENDING;
  btapp_sc_card_reset();
  btapp_sc_cb.sap_state = BTAPP_SC_ST_CALL_ENDED;
}

// Hands the command to the module under the result code for the SIM's own requests, so it does not
// pass as the answer to an APDU of the client.
void btapp_sc_refresh() { bta_sc_ci_apdu(BTA_SC_RESULT_SIM_REQUEST, kRefreshApdu, sizeof(kRefreshApdu)); }

void btapp_sc_on_rx_ctrl(int handle, uint16_t id, uint8_t* params) {
  {
    Lock lock(btapp_sc_mutex);
    // The handle a message arrives with replaces the stored one, so later events go to the handle
    // used last.
    if (handle != btapp_sc_cb.zml_if_handle) btapp_sc_cb.zml_if_handle = handle;
  }
  // Null parameters give an empty reader: read_u16 then reports a missing parameter instead of the
  // pointer being followed.
  zml::ByteReader r(params, params != nullptr ? ZML_IF_CtrlParamLen() : 0);
  uint16_t v = 0;
  switch (id) {
    case ZMLIF_SAPS_ENABLE:
      __android_log_print(ANDROID_LOG_INFO, TAG, "%s: id = ZMLIF_SAPS_ENABLE", "btapp_sc_on_rx_ctrl");
      btapp_sc_enable();
      break;
    case ZMLIF_SAPS_DISABLE:
      __android_log_print(ANDROID_LOG_INFO, TAG, "%s: id = ZMLIF_SAPS_DISABLE", "btapp_sc_on_rx_ctrl");
      btapp_sc_disable();
      break;
    case ZMLIF_SAPS_DISCONNECT:
      if (!read_u16(r, "ZMLIF_SAPS_DISCONNECT", &v)) break;
      __android_log_print(ANDROID_LOG_INFO, TAG, "%s: id = ZMLIF_SAPS_DISCONNECT, type = %d", "btapp_sc_on_rx_ctrl",
                          v);
      // Any non-zero type means immediate; only 0 asks for a graceful disconnect.
      btapp_sc_close(v != 0 ? BTA_SC_DISC_IMMEDIATE : BTA_SC_DISC_GRACEFUL);
      break;
    case ZMLIF_SAPS_STATUS:
      if (!read_u16(r, "ZMLIF_SAPS_STATUS", &v)) break;
      // Only 1 and 2 end the connection. The values 0, 3 and 4, and unknown ones, are just logged.
      if (v == BTAPP_SC_SIM_NO_SIM || v == BTAPP_SC_SIM_NOT_READY) {
        __android_log_print(ANDROID_LOG_INFO, TAG, "%s: SAP status %s. Disconnect gracefully.",
                            "btapp_sc_on_rx_ctrl", v == BTAPP_SC_SIM_NO_SIM ? "NO_SIM" : "NOT_READY");
        btapp_sc_close(BTA_SC_DISC_GRACEFUL);
      } else {
        __android_log_print(ANDROID_LOG_INFO, TAG, "%s: SAP status %d.", "btapp_sc_on_rx_ctrl", v);
      }
      break;
    case ZMLIF_SAPS_CARD_STATUS:
      if (!read_u16(r, "ZMLIF_SAPS_CARD_STATUS", &v)) break;
      // Five wire values fold into three card actions: 1 resets, 2 and 3 remove, 4 and 5 insert.
      // Any other value, such as 0 or 6, leaves the module and the record alone.
      if (v == kCardReset) {
        __android_log_print(ANDROID_LOG_INFO, TAG, "%s: SAP card status RESET.", "btapp_sc_on_rx_ctrl");
        btapp_sc_card_reset();
      } else if (v == kCardNotAccessible || v == kCardRemoved) {
        __android_log_print(ANDROID_LOG_INFO, TAG, "%s: SAP card status %s.", "btapp_sc_on_rx_ctrl",
                            v == kCardRemoved ? "REMOVED" : "NOT_ACCESSIBLE");
        btapp_sc_card_remove();
      } else if (v == kCardInserted || v == kCardRecovered) {
        __android_log_print(ANDROID_LOG_INFO, TAG, "%s: SAP card status %s.", "btapp_sc_on_rx_ctrl",
                            v == kCardInserted ? "INSERTED" : "RECOVERED");
        btapp_sc_card_insert();
      } else {
        __android_log_print(ANDROID_LOG_INFO, TAG, "%s: SAP card status %d.", "btapp_sc_on_rx_ctrl", v);
      }
      break;
    case ZMLIF_SAPS_RIL_SIM_ON:
    case ZMLIF_SAPS_RIL_SIM_OFF:
    case ZMLIF_SAPS_RIL_SIM_RESET: {
      const char* name = id == ZMLIF_SAPS_RIL_SIM_ON    ? "ZMLIF_SAPS_RIL_SIM_ON"
                         : id == ZMLIF_SAPS_RIL_SIM_OFF ? "ZMLIF_SAPS_RIL_SIM_OFF"
                                                        : "ZMLIF_SAPS_RIL_SIM_RESET";
      if (!read_u16(r, name, &v)) {
        v = 1;  // still answered, as a failure: the client waits for it
      } else {
        __android_log_print(ANDROID_LOG_INFO, TAG, "%s: id = %s, result_code = %d", "btapp_sc_on_rx_ctrl", name, v);
      }
      // Every failure code collapses to 1: a framework result of 5 reaches the module as 1.
      const uint8_t result = ok_or_failure(v);
      if (id == ZMLIF_SAPS_RIL_SIM_ON)
        bta_sc_ci_sim_on(result);
      else if (id == ZMLIF_SAPS_RIL_SIM_OFF)
        bta_sc_ci_sim_off(result);
      else
        bta_sc_ci_sim_reset(result);
      break;
    }
    case ZMLIF_SAPS_RIL_SIM_ATR:
    case ZMLIF_SAPS_RIL_SIM_APDU:
      data_answer(r, id);
      break;
    // Accepted without action, so a client that comes or goes changes neither the enabled flag nor
    // the SAP state.
    case ZMLIF_SUBSYSTEM_ATTACHED:
    case ZMLIF_SUBSYSTEM_DETACHED:
      break;
    default:
      __android_log_print(ANDROID_LOG_INFO, TAG, "%s: Oops, unknown RIL id %d", "btapp_sc_on_rx_ctrl", id);
      break;
  }
}
