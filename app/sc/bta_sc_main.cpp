// SIM-access module: one action per event. The API requests start and stop
// the SIM access server and pass the platform's card and reader states on;
// the server's events are answered at once where the card's state decides,
// otherwise passed to the platform's SIM through the call-outs, whose answers
// (the call-in events) go back to the server. Stack task only.
#include <cstring>

#include "app/sc/bta_sc_int.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_sec.h"
#include "stack/sap/sap_api.h"
#include "stack/sdp/sdp_api.h"

// Turns each posted message into one step of a SIM access session, through two tables:
// bta_sc_hdl_event picks the action, and server events go on to a second handler table. The
// server's callback only copies its event into a message, so handlers run later from the queue. A
// request for the platform ends with a call-out, and its response is sent when the call-in message
// arrives. Between the two, bta_sc_cb holds what the answer needs: card_status, conn_pending and
// the command buffer p_apdu. An action returns FALSE when it has passed its message on to the
// server, TRUE when the router may free it.
tBTA_SC_CB bta_sc_cb;

// Result codes (SIM Access Profile v1.1, 5.2.4) by card status: 1 error, no
// reason; 2 card not accessible; 3 card powered off; 4 card removed; 5 card
// already powered on.
const uint8_t bta_sc_cardstatus_to_errorcode[BTA_SC_CARD_MAX + 1] = {1, 5, 2, 4, 3, 5};

namespace {

// CONNECT_RESP connection statuses (SIM Access Profile v1.1, 5.2.2).
constexpr uint8_t kConnOk = 0;
constexpr uint8_t kConnSizeNotSupported = 2;
constexpr uint8_t kConnSizeTooSmall = 3;
constexpr uint8_t kConnOngoingCall = 4;
// The platform's SIM reset answer for "connected with an ongoing call".
constexpr uint8_t kResetOngoingCall = 2;

// Card reader status bits (GSM 11.14, 12.33).
constexpr uint8_t kReaderIdMask = 0x07;
constexpr uint8_t kReaderRemovable = 0x08;
constexpr uint8_t kReaderPresent = 0x10;
constexpr uint8_t kCardPresent = 0x40;
constexpr uint8_t kCardPowered = 0x80;

tBTA_SC_CB& cb = bta_sc_cb;

// Both powered states count as on. BTA_SC_CARD_INSERTED does not, as it stands for a card that is
// present but powered off.
bool card_on() { return cb.card_status == BTA_SC_CARD_RESET || cb.card_status == BTA_SC_CARD_RECOVERED; }
// Out-of-range states use entry 0, which keeps the index inside the table. For example, an
// inserted but unpowered card (4) gives 3, and a powered one (1 or 5) gives 5.
uint8_t refusal() { return bta_sc_cardstatus_to_errorcode[cb.card_status <= BTA_SC_CARD_MAX ? cb.card_status : 0]; }

// The callback runs inside the calling action, and p_data points to that action's local variable,
// so it is valid only during the call.
void report(uint8_t event, tBTA_SC* p_data = nullptr) {
  if (cb.p_cback != nullptr) cb.p_cback(event, p_data);
}

// ------------------------------------------------------------ SAP server events

void bta_sc_rfcomm_open(tBTA_SC_SAP_MSG* p) {
  tBTA_SC data{};
  std::memcpy(data.open.addr, p->addr, BD_ADDR_LEN);
  report(BTA_SC_OPEN_EVT, &data);
  bta_sc_co_sim_open();
}

void bta_sc_rfcomm_close(tBTA_SC_SAP_MSG*) {
  report(BTA_SC_CLOSE_EVT);
  bta_sc_co_sim_close();
}

// Both limits are inclusive, and a refusal carries the limit that was missed. With limits 50 and
// 300, a request for 40 is answered with status 3 and 50, one for 400 with status 2 and 300, and
// one for 200 goes on to the SIM reset.
void bta_sc_connect_req(tBTA_SC_SAP_MSG* p) {
  cb.msg_size = p->size;
  if (p->size < cb.min_msg_size) {
    SAP_ConnectRsp(kConnSizeTooSmall, cb.min_msg_size, 0);
  } else if (p->size > cb.max_msg_size) {
    SAP_ConnectRsp(kConnSizeNotSupported, cb.max_msg_size, 0);
  } else {
    // Answered when the platform has reset the SIM.
    cb.conn_pending = 1;
    // A client's own reset request uses the same call-out; conn_pending tells
    // bta_sc_act_ci_sim_reset which response is owed.
    bta_sc_co_sim_reset();
  }
}

void bta_sc_disconnect_req(tBTA_SC_SAP_MSG*) { SAP_DisconnectRsp(); }

void bta_sc_transfer_apdu_req(tBTA_SC_SAP_MSG* p) {
  BT_HDR* p_buf = p->p_buf;
  // Clearing the pointer takes the buffer over from the message; otherwise bta_sc_act_sap_event
  // would free it while cb.p_apdu still refers to it.
  p->p_buf = nullptr;
  if (p_buf == nullptr) return;
  if (cb.p_apdu != nullptr) GKI_freebuf(cb.p_apdu);  // the protocol allows one at a time
  cb.p_apdu = p_buf;
  if (card_on()) {
    // The command bytes start offset octets after the header. The buffer stays in cb.p_apdu until
    // the answer, a newer command or a disable frees it.
    bta_sc_co_apdu(reinterpret_cast<const uint8_t*>(p_buf + 1) + p_buf->offset, p_buf->len, cb.msg_size);
  } else {
    GKI_freebuf(cb.p_apdu);
    cb.p_apdu = nullptr;
    SAP_TransferApduRsp(refusal(), nullptr);
  }
}

void bta_sc_transfer_atr_req(tBTA_SC_SAP_MSG*) {
  if (card_on())
    bta_sc_co_atr();
  else
    SAP_TransferAtrRsp(refusal(), nullptr);
}

// Power-on is accepted only from the powered-off state: a card already on is refused with 5, a
// removed one with 4.
void bta_sc_power_sim_on_req(tBTA_SC_SAP_MSG*) {
  if (cb.card_status == BTA_SC_CARD_INSERTED)
    bta_sc_co_sim_on();
  else
    SAP_PowerSimOnRsp(refusal());
}

void bta_sc_power_sim_off_req(tBTA_SC_SAP_MSG*) {
  if (card_on())
    bta_sc_co_sim_off();
  else
    SAP_PowerSimOffRsp(refusal());
}

// conn_pending is not set here, so the platform's answer goes out as a reset response.
void bta_sc_reset_sim_req(tBTA_SC_SAP_MSG*) {
  if (card_on())
    bta_sc_co_sim_reset();
  else
    SAP_ResetSimRsp(refusal());
}

// Builds the status byte from the reader's identity, then adds the card bits. Reader id 3 with
// flag bit 0 set gives 0x0B, which becomes 0x4B with an unpowered card and 0xCB with a powered
// one. Reader id 0 without the flag gives 0x10, or 0xD0 with a powered card.
void bta_sc_card_reader_status_req(tBTA_SC_SAP_MSG*) {
  uint8_t status = cb.reader_id & kReaderIdMask;
  if (cb.reader_flags & 1)
    status |= kReaderRemovable;
  else if (cb.reader_id == 0)
    status = kReaderPresent;
  uint8_t result = BTA_SC_RESULT_OK;
  if (card_on()) {
    status = static_cast<uint8_t>((status & 0x3F) | kCardPresent | kCardPowered);
  } else if (cb.card_status == BTA_SC_CARD_INSERTED) {
    status |= kCardPresent;
  } else if (cb.card_status == BTA_SC_CARD_UNKNOWN_ERROR || cb.card_status == BTA_SC_CARD_NOT_ACCESSIBLE) {
    // Only an unknown or inaccessible card makes the request fail; a removed card is a valid
    // answer with both card bits clear.
    result = BTA_SC_RESULT_ERROR;
  }
  SAP_CardReaderStatusRsp(result, status);
}

using tBTA_SC_SAP_HDLR = void (*)(tBTA_SC_SAP_MSG*);
// Indexed by the SAP server's event (sap_cback_evt).
constexpr tBTA_SC_SAP_HDLR bta_sc_sap_evt_hdlr[] = {
    bta_sc_rfcomm_open,       bta_sc_rfcomm_close,     bta_sc_connect_req,      bta_sc_disconnect_req,
    bta_sc_transfer_apdu_req, bta_sc_transfer_atr_req, bta_sc_power_sim_on_req, bta_sc_power_sim_off_req,
    bta_sc_reset_sim_req,     bta_sc_card_reader_status_req,
};
// Ties the table's length to the last server event, so an event added at the end without a handler
// stops the build. It does not check the order of the entries.
static_assert(sizeof(bta_sc_sap_evt_hdlr) / sizeof(bta_sc_sap_evt_hdlr[0]) ==
              SAP_TRANSFER_CARD_READER_STATUS_REQ_EVT + 1);

// ------------------------------------------------------------------- actions

BOOLEAN bta_sc_act_api_enable(BT_HDR* p_msg) {
  // A repeated enable changes nothing and gets no callback; the first caller's settings stay in
  // force.
  if (cb.enabled) return TRUE;
  auto* p = reinterpret_cast<tBTA_SC_API_ENABLE*>(p_msg);
  // The name lies in the message buffer itself, so p_name is good only until the message is freed
  // after this action returns.
  const char* p_name = p->has_name ? reinterpret_cast<const char*>(p + 1) : nullptr;
  cb.enabled = 1;
  cb.min_msg_size = p->min_msg_size;
  cb.max_msg_size = p->max_msg_size;
  cb.reader_id = p->reader_id;
  cb.reader_flags = p->reader_flags;
  cb.p_cback = p->p_cback;
  cb.scn = BTM_AllocateSCN();
  const sap_server_cfg cfg{bta_sc_sap_cback, BTA_SC_RFCOMM_MTU, cb.scn, p->sec_mask, p_name};
  const uint8_t status = SAP_StartServer(&cfg);
  tBTA_SC data{};
  if (status != SAP_SUCCESS) {
    APPL_TRACE_ERROR("BTA_SC: SAP_StartServer failed (0x%x)", status);
    // Nothing listens: the module is not enabled, its channel and security
    // entry go back, and the caller hears of the failure (a later enable
    // may try again).
    cb.enabled = 0;
    BTM_SecClrService(BTA_SC_SEC_SERVICE_ID);
    if (cb.scn != 0) BTM_FreeSCN(cb.scn);
    cb.scn = 0;
    data.enable.status = BTA_FAILURE;
    report(BTA_SC_ENABLE_EVT, &data);
    return TRUE;
  }
  // A missing record does not fail the enable: the server keeps running and success is reported.
  // The zero handle later makes disable skip both the record and the UUID.
  cb.sdp_handle = SDP_CreateRecord();
  if (cb.sdp_handle != 0) {
    SAP_AddRecord(p_name, cb.scn, cb.sdp_handle);
    bta_sys_add_uuid(BTA_SC_SAP_UUID);
  } else {
    APPL_TRACE_ERROR("BTA_SC: Unable to create SDP record for SAP.");
  }
  data.enable.status = BTA_SUCCESS;
  report(BTA_SC_ENABLE_EVT, &data);
  return TRUE;
}

// Undoes the enable, stopping the server before its record and channel number are given back. The
// callback comes last, when the resources have been released.
BOOLEAN bta_sc_act_api_disable(BT_HDR*) {
  if (!cb.enabled) return TRUE;
  cb.enabled = 0;
  SAP_StopServer();
  if (cb.sdp_handle != 0) {
    SDP_DeleteRecord(cb.sdp_handle);
    bta_sys_remove_uuid(BTA_SC_SAP_UUID);
    cb.sdp_handle = 0;
  }
  if (cb.scn != 0) BTM_FreeSCN(cb.scn);
  cb.scn = 0;
  BTM_SecClrService(BTA_SC_SEC_SERVICE_ID);
  // A command the platform still works on has no client to go to.
  if (cb.p_apdu != nullptr) GKI_freebuf(cb.p_apdu);
  cb.p_apdu = nullptr;
  report(BTA_SC_DISABLE_EVT);
  return TRUE;
}

BOOLEAN bta_sc_act_api_close(BT_HDR* p_msg) {
  if (cb.enabled) SAP_DisconnectInd(reinterpret_cast<tBTA_SC_API_BYTE*>(p_msg)->value);
  return TRUE;
}

BOOLEAN bta_sc_act_api_cardstatus(BT_HDR* p_msg) {
  if (!cb.enabled) return TRUE;
  uint8_t status = reinterpret_cast<tBTA_SC_API_BYTE*>(p_msg)->value;
  // The stored state indexes the refusal table, so a value such as 7 is recorded and indicated to
  // the client as 0.
  if (status > BTA_SC_CARD_MAX) {
    APPL_TRACE_ERROR("BTA_SC: BTA_ScCardStatus called with invalid status (0x%x)", status);
    status = BTA_SC_CARD_UNKNOWN_ERROR;
  }
  cb.card_status = status;
  SAP_StatusInd(status);
  return TRUE;
}

BOOLEAN bta_sc_act_api_readerstatus(BT_HDR* p_msg) {
  if (!cb.enabled) return TRUE;
  cb.reader_status = reinterpret_cast<tBTA_SC_API_BYTE*>(p_msg)->value;
  // This goes through the public API and so posts a message: card_status changes when that message
  // is handled, not within this action. Other reader values leave the card's state alone.
  if (cb.reader_status == BTA_SC_READER_NOT_ACCESSIBLE) BTA_ScCardStatus(BTA_SC_CARD_NOT_ACCESSIBLE);
  return TRUE;
}

BOOLEAN bta_sc_act_sap_event(BT_HDR* p_msg) {
  auto* p = reinterpret_cast<tBTA_SC_SAP_MSG*>(p_msg);
  if (p->sap_evt < sizeof(bta_sc_sap_evt_hdlr) / sizeof(bta_sc_sap_evt_hdlr[0])) bta_sc_sap_evt_hdlr[p->sap_evt](p);
  // Only the APDU handler takes the buffer, and it clears p_buf when it does.
  if (p->p_buf != nullptr) GKI_freebuf(p->p_buf);  // not taken by a handler
  return TRUE;
}

// The message itself is the response buffer, with the result in layer_specific. Once handed to the
// server it must not be freed here, hence FALSE on those paths.
BOOLEAN bta_sc_act_ci_apdu(BT_HDR* p_msg) {
  const uint8_t result = static_cast<uint8_t>(p_msg->layer_specific);
  if (result == BTA_SC_RESULT_SIM_REQUEST) {
    // An APDU of the SIM's own, for the client; the pending request stays.
    SAP_TransferApduReq(p_msg);
    return FALSE;
  }
  // The platform has finished with the command whether it succeeded or not, so the held copy goes
  // before either response.
  if (cb.p_apdu != nullptr) GKI_freebuf(cb.p_apdu);
  cb.p_apdu = nullptr;
  if (result == BTA_SC_RESULT_OK) {
    SAP_TransferApduRsp(result, p_msg);
    return FALSE;
  }
  SAP_TransferApduRsp(result, nullptr);
  return TRUE;
}

BOOLEAN bta_sc_act_ci_atr(BT_HDR* p_msg) {
  const uint8_t result = static_cast<uint8_t>(p_msg->layer_specific);
  if (result == BTA_SC_RESULT_OK) {
    SAP_TransferAtrRsp(result, p_msg);
    return FALSE;
  }
  SAP_TransferAtrRsp(result, nullptr);
  return TRUE;
}

BOOLEAN bta_sc_act_ci_sim_on(BT_HDR* p_msg) {
  const uint8_t r = reinterpret_cast<tBTA_SC_CI_RESULT*>(p_msg)->result;
  // From here card_on() holds and APDU, ATR, power-off and reset requests reach the platform. On
  // failure the old state stays.
  if (r == BTA_SC_RESULT_OK) cb.card_status = BTA_SC_CARD_RECOVERED;
  SAP_PowerSimOnRsp(r);
  return TRUE;
}

BOOLEAN bta_sc_act_ci_sim_off(BT_HDR* p_msg) {
  const uint8_t r = reinterpret_cast<tBTA_SC_CI_RESULT*>(p_msg)->result;
  // Back to the one state from which bta_sc_power_sim_on_req accepts a power-on.
  if (r == BTA_SC_RESULT_OK) cb.card_status = BTA_SC_CARD_INSERTED;
  SAP_PowerSimOffRsp(r);
  return TRUE;
}

// One answer serves two requests, so a result is prepared for each and conn_pending selects the
// one sent. For example, answer 2 during a connect sets card_status to 2 and sends connection
// status 4.
BOOLEAN bta_sc_act_ci_sim_reset(BT_HDR* p_msg) {
  const uint8_t r = reinterpret_cast<tBTA_SC_CI_RESULT*>(p_msg)->result;
  uint8_t reset_result = BTA_SC_RESULT_OK;
  uint8_t conn_status = kConnOk;
  if (r == BTA_SC_RESULT_OK) {
    cb.card_status = BTA_SC_CARD_RESET;
  } else if (r == kResetOngoingCall) {
    cb.card_status = BTA_SC_CARD_NOT_ACCESSIBLE;
    conn_status = kConnOngoingCall;
  } else {
    reset_result = BTA_SC_RESULT_ERROR;
  }
  if (cb.conn_pending) {
    cb.conn_pending = 0;
    // card_status goes out with this response, so it has to be updated first.
    SAP_ConnectRsp(conn_status, cb.msg_size, cb.card_status);
  } else {
    SAP_ResetSimRsp(reset_result);
  }
  return TRUE;
}

using tBTA_SC_ACTION = BOOLEAN (*)(BT_HDR*);
// Indexed by the low byte of the event.
constexpr tBTA_SC_ACTION bta_sc_action[BTA_SC_NUM_ACTIONS] = {
    bta_sc_act_api_enable,     bta_sc_act_api_disable,      bta_sc_act_api_close, bta_sc_act_api_cardstatus,
    bta_sc_act_api_readerstatus, bta_sc_act_sap_event,      bta_sc_act_ci_apdu,   bta_sc_act_ci_atr,
    bta_sc_act_ci_sim_on,      bta_sc_act_ci_sim_off,       bta_sc_act_ci_sim_reset,
};

}  // namespace

BOOLEAN bta_sc_hdl_event(BT_HDR* p_msg) {
  // The high byte is the module id, already used for routing. Event 0x1105, for instance, gives
  // index 5, the server-event action.
  const uint8_t idx = static_cast<uint8_t>(p_msg->event & 0xFF);
  if (idx >= BTA_SC_NUM_ACTIONS) return TRUE;
  return bta_sc_action[idx](p_msg);
}

// What p_data points to depends on the event: an address or a 16-bit size is copied, while an APDU
// buffer changes owner by pointer.
void bta_sc_sap_cback(uint8_t event, void* p_data) {
  auto* p = static_cast<tBTA_SC_SAP_MSG*>(GKI_getbuf(sizeof(tBTA_SC_SAP_MSG)));
  if (p == nullptr) {
    APPL_TRACE_ERROR("BTA_SC: no buffer for SAP event %u", event);
    // The command buffer came with the call, so it would leak if it were not freed when no message
    // can carry it.
    if (event == SAP_TRANSFER_APDU_REQ_EVT && p_data != nullptr) GKI_freebuf(p_data);
    return;
  }
  // Zeroing leaves p_buf null for events without an APDU, which bta_sc_act_sap_event relies on
  // when it decides what to free.
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = BTA_SC_SAP_EVT;
  p->sap_evt = event;
  if (p_data != nullptr) {
    if (event == SAP_RFC_OPEN_EVT)
      std::memcpy(p->addr, p_data, BD_ADDR_LEN);
    else if (event == SAP_CONNECT_REQ_EVT)
      std::memcpy(&p->size, p_data, sizeof(p->size));
    else if (event == SAP_TRANSFER_APDU_REQ_EVT)
      p->p_buf = static_cast<BT_HDR*>(p_data);
  }
  bta_sys_sendmsg(p);
}
