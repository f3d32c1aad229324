// SIM access server verbs of the stack driver: start the server (record and
// RFCOMM channel) and stop it, and the SIM side's answers to the client's
// requests. Every event of the server is one event line; a command APDU
// prints its bytes.
#include <cstring>
#include <vector>

#include "kernel/gki.h"
#include "stack/sap/sap_api.h"
#include "stack/sdp/sdp_api.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

// Lets command verbs play the SIM side of a SIM access server. Starting creates or reuses an SDP
// record, fills it and starts the server with a callback; from then on each client request arrives
// in that callback and is printed as one event line. Nothing is answered automatically: the
// operator reads the event and issues the matching response verb. The only state kept here is the
// SDP record handle, which outlives a stop, so the next start uses the same record.
constexpr auto kStack = StackdrvRun::kStackTask;
// Zero means no record has been created yet.
uint32_t g_sdp_handle = 0;

// These words are part of the printed format listed in the verb table. An event without a case
// still yields a line, with the word unknown.
const char* event_word(uint8_t event) {
  switch (event) {
    case SAP_RFC_OPEN_EVT: return "rfc-open";
    case SAP_RFC_CLOSE_EVT: return "rfc-close";
    case SAP_CONNECT_REQ_EVT: return "connect";
    case SAP_DISCONNECT_REQ_EVT: return "disconnect";
    case SAP_TRANSFER_APDU_REQ_EVT: return "apdu";
    case SAP_TRANSFER_ATR_REQ_EVT: return "atr";
    case SAP_POWER_SIM_ON_REQ_EVT: return "power-on";
    case SAP_POWER_SIM_OFF_REQ_EVT: return "power-off";
    case SAP_RESET_SIM_REQ_EVT: return "reset";
    case SAP_TRANSFER_CARD_READER_STATUS_REQ_EVT: return "reader-status";
    default: return "unknown";
  }
}

// What p_data points to depends on the event: a peer address for the open, a 16-bit size for a
// connect request, a message buffer for an APDU. Each branch tests the event before it casts, and
// the remaining events print their word alone.
void sap_cb(uint8_t event, void* p_data) {
  StackdrvEvent ev("sap-event");
  ev.word("event", event_word(event));
  if (event == SAP_RFC_OPEN_EVT && p_data) ev.addr("bdaddr", static_cast<const uint8_t*>(p_data));
  if (event == SAP_CONNECT_REQ_EVT && p_data) {
    uint16_t max = 0;
    // Copied bytewise because p_data is untyped, so the read needs no alignment.
    std::memcpy(&max, p_data, sizeof(max));
    ev.num("max_msg_size", max);
  }
  if (event == SAP_TRANSFER_APDU_REQ_EVT && p_data) {
    // The APDU starts offset bytes after the header, not directly behind it: with offset 10 and
    // len 5 it occupies bytes 10 to 14 past the header. This callback owns the buffer and has to
    // free it; without the GKI_freebuf each APDU request would use up one buffer.
    auto* p = static_cast<BT_HDR*>(p_data);
    ev.bytes("apdu", reinterpret_cast<const uint8_t*>(p + 1) + p->offset, p->len);
    GKI_freebuf(p);
  }
  ev.emit();
}

// sap-start SCN [MTU [SEC]]
void verb_start(const StackdrvArgs& a) {
  uint32_t scn = 0, mtu = 0, sec = 0;
  if (!a.number(0, 1, 30, &scn)) return;
  if (a.count() > 1 && !a.number(1, 0, 0xFFFF, &mtu)) return;
  if (a.count() > 2 && !a.number(2, 0, 0xFF, &sec)) return;
  // The record is created on the first start only, but filled on each one, so the channel given
  // now is the one passed to it. Both steps come before the server starts, and a failure in either
  // leaves the server unstarted.
  if (!g_sdp_handle) g_sdp_handle = SDP_CreateRecord();
  if (!g_sdp_handle || SAP_AddRecord("SIM Access", uint8_t(scn), g_sdp_handle) != SAP_SUCCESS) {
    stackdrv_error(a.verb(), "record");
    return;
  }
  // An omitted MTU or security value goes down as 0. The channel must be the same one given to the
  // record, as that is where clients learn which channel to connect to.
  const sap_server_cfg cfg{sap_cb, uint16_t(mtu), uint8_t(scn), uint8_t(sec), "SIM Access"};
  const uint8_t rc = SAP_StartServer(&cfg);
  if (rc != SAP_SUCCESS) {
    stackdrv_error(a.verb(), uint64_t(rc));
    return;
  }
  StackdrvEvent("sap-start").num("scn", scn).num("record", g_sdp_handle).emit();
}

// Prints its line whether or not a server was running, as no result is examined. The record handle
// is left alone.
void verb_stop(const StackdrvArgs&) {
  SAP_StopServer();
  StackdrvEvent("sap-stop").emit();
}

// sap-connect-rsp STATUS [MAX_MSG_SIZE [CARD_STATUS]]
void verb_connect_rsp(const StackdrvArgs& a) {
  // The card status is 1 unless given; since the words are positional, setting it means giving the
  // message size too.
  uint32_t status = 0, max = 0, card = 1;
  if (!a.number(0, 0, 255, &status)) return;
  if (a.count() > 1 && !a.number(1, 0, 0xFFFF, &max)) return;
  if (a.count() > 2 && !a.number(2, 0, 255, &card)) return;
  SAP_ConnectRsp(uint8_t(status), uint16_t(max), uint8_t(card));
  StackdrvEvent("sap-connect-rsp").num("status", status).emit();
}

// Answers with a result and, on success, the bytes.
void data_rsp(const StackdrvArgs& a, void (*rsp)(uint8_t, BT_HDR*)) {
  // Common body of the APDU and ATR answers, which differ only in the function passed as rsp. The
  // result code does not decide whether bytes go along: whatever hex was given is sent, even with
  // a non-zero result.
  uint32_t result = 0;
  std::vector<uint8_t> data;
  if (!a.number(0, 0, 255, &result)) return;
  if (a.count() > 1 && !a.hex(1, 1024, &data)) return;
  // Stays null when no bytes were given, so the answer carries the result alone.
  BT_HDR* p = nullptr;
  if (!data.empty()) {
    // The allocator sets the offset that leaves room for the headers in front, so the copy must
    // start at p->offset. Writing directly behind the header would put the payload in that space.
    p = SAP_GetMsgBuf(uint16_t(data.size()));
    if (!p) {
      stackdrv_error(a.verb(), "no-buffer");
      // Returns before rsp is called, so the client's request is still open and the verb can be
      // tried again.
      return;
    }
    std::memcpy(reinterpret_cast<uint8_t*>(p + 1) + p->offset, data.data(), data.size());
  }
  // The buffer is handed over with this call and not touched again; the count printed below comes
  // from the local vector.
  rsp(uint8_t(result), p);
  // Uses the typed verb as the event name, which lets one body print both sap-apdu-rsp and
  // sap-atr-rsp.
  StackdrvEvent(a.verb()).num("result", result).num("count", data.size()).emit();
}

void verb_apdu_rsp(const StackdrvArgs& a) { data_rsp(a, SAP_TransferApduRsp); }
void verb_atr_rsp(const StackdrvArgs& a) { data_rsp(a, SAP_TransferAtrRsp); }

void verb_disconnect_rsp(const StackdrvArgs&) {
  SAP_DisconnectRsp();
  StackdrvEvent("sap-disconnect-rsp").emit();
}

void verb_disconnect_ind(const StackdrvArgs& a) {
  uint32_t type = 0;
  if (!a.number(0, 0, 1, &type)) return;
  SAP_DisconnectInd(uint8_t(type));
  StackdrvEvent("sap-disconnect-ind").num("type", type).emit();
}

void verb_status_ind(const StackdrvArgs& a) {
  uint32_t status = 0;
  if (!a.number(0, 0, 255, &status)) return;
  SAP_StatusInd(uint8_t(status));
  StackdrvEvent("sap-status-ind").num("status", status).emit();
}

// sap-result KIND RESULT [STATUS]: power-on, power-off, reset or reader-status.
void verb_result(const StackdrvArgs& a) {
  // RESULT is word 1 because the kind comes first. The numbers are parsed before the kind is
  // looked at, so a bad number is reported ahead of an unknown kind. STATUS reaches only the
  // reader-status answer; the other kinds accept it and ignore it.
  uint32_t result = 0, status = 0;
  if (!a.number(1, 0, 255, &result)) return;
  if (a.count() > 2 && !a.number(2, 0, 255, &status)) return;
  const std::string& kind = a.at(0);
  if (kind == "power-on") {
    SAP_PowerSimOnRsp(uint8_t(result));
  } else if (kind == "power-off") {
    SAP_PowerSimOffRsp(uint8_t(result));
  } else if (kind == "reset") {
    SAP_ResetSimRsp(uint8_t(result));
  } else if (kind == "reader-status") {
    SAP_CardReaderStatusRsp(uint8_t(result), uint8_t(status));
  } else {
    a.fail(1, "kind");
    return;
  }
  StackdrvEvent("sap-result").word("kind", kind).num("result", result).emit();
}

// The kinds listed for sap-result must match the strings compared in verb_result, and the event
// words those of event_word().
const StackdrvVerb sap_verbs[] = {
    {"sap-start", "SCN [MTU [SEC]]", "adds the SIM Access record and starts the server on channel SCN",
     "sap-start scn=N record=N; sap-event event=rfc-open bdaddr=ADDR|rfc-close|connect max_msg_size=N|"
     "disconnect|apdu apdu=HEX|atr|power-on|power-off|reset|reader-status",
     1, 3, kStack, verb_start},
    {"sap-stop", "", "stops the server", "sap-stop", 0, 0, kStack, verb_stop},
    {"sap-connect-rsp", "STATUS [MAX_MSG_SIZE [CARD_STATUS]]", "answers CONNECT_REQ (card status default 1)",
     "sap-connect-rsp status=N", 1, 3, kStack, verb_connect_rsp},
    {"sap-apdu-rsp", "RESULT [HEX]", "answers TRANSFER_APDU_REQ with the response APDU",
     "sap-apdu-rsp result=N count=N", 1, 2, kStack, verb_apdu_rsp},
    {"sap-atr-rsp", "RESULT [HEX]", "answers TRANSFER_ATR_REQ with the ATR", "sap-atr-rsp result=N count=N", 1, 2,
     kStack, verb_atr_rsp},
    {"sap-result", "power-on|power-off|reset|reader-status RESULT [STATUS]", "answers a SIM request with a result",
     "sap-result kind=K result=N", 2, 3, kStack, verb_result},
    {"sap-disconnect-rsp", "", "answers DISCONNECT_REQ", "sap-disconnect-rsp", 0, 0, kStack, verb_disconnect_rsp},
    {"sap-disconnect-ind", "TYPE", "the server disconnects (0 graceful, 1 immediate)", "sap-disconnect-ind type=N",
     1, 1, kStack, verb_disconnect_ind},
    {"sap-status-ind", "STATUS", "sends STATUS_IND with the card status", "sap-status-ind status=N", 1, 1, kStack,
     verb_status_ind},
};

}  // namespace

const StackdrvVerbTable stackdrv_sap_verbs = stackdrv_table("SIM access server", sap_verbs);
