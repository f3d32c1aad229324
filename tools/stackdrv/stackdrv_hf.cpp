// Hands-free and headset unit verbs of the stack driver, for the side of an
// audio gateway that the handset does not play: the unit's SDP record, AT
// commands written to an RFCOMM port (ended by a carriage return), and
// every line the gateway sends printed as hf-rx. The RFCOMM and SCO verbs
// carry the connection and the voice link.
#include <string>

#include "stack/rfcomm/port_api.h"
#include "stack/sdp/sdp_api.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

constexpr uint16_t kHandsfree = 0x111E, kHeadset = 0x1108, kHeadsetHs = 0x1131, kGenericAudio = 0x1203;
constexpr uint16_t kAttrRemoteVolume = 0x0302, kAttrFeatures = 0x0311;

std::string rx_line[31];  // bytes of a line not yet printed, per port handle

void rx_cb(uint32_t code, uint16_t handle) {
  if (handle == 0 || handle > 30) return;
  if (!(code & PORT_EV_RXCHAR)) {
    StackdrvEvent("rfc-event").num("handle", handle).code16("events", static_cast<uint16_t>(code)).emit();
    return;
  }
  uint8_t buf[512];
  uint16_t n = 0;
  while (PORT_ReadData(handle, buf, sizeof(buf), &n) == PORT_SUCCESS && n > 0) {
    for (uint16_t i = 0; i < n; ++i) {
      const char c = static_cast<char>(buf[i]);
      if (c == '\r' || c == '\n') {
        if (!rx_line[handle].empty())
          StackdrvEvent("hf-rx").num("handle", handle).text("text", rx_line[handle]).emit();
        rx_line[handle].clear();
      } else if (rx_line[handle].size() < 1024) {
        rx_line[handle] += c;
      }
    }
  }
}

// hf-record hf|hs SCN [FEATURES]
void verb_record(const StackdrvArgs& a) {
  const bool hf = a.at(0) == "hf";
  if (!hf && a.at(0) != "hs") {
    a.fail(0, "hf-or-hs");
    return;
  }
  uint32_t scn = 0, features = 0;
  if (!a.number(1, 1, 30, &scn)) return;
  if (a.count() > 2 && !a.number(2, 0, 0xFFFF, &features)) return;
  const uint32_t h = SDP_CreateRecord();
  sdp_protocol_elem proto[2] = {};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  proto[1].num_params = 1;
  proto[1].params[0] = static_cast<uint16_t>(scn);
  const uint16_t hf_classes[2] = {kHandsfree, kGenericAudio};
  const uint16_t hs_classes[3] = {kHeadsetHs, kHeadset, kGenericAudio};
  bool ok = h != 0 && SDP_AddProtocolList(h, 2, proto) &&
            (hf ? SDP_AddServiceClassIdList(h, 2, hf_classes) : SDP_AddServiceClassIdList(h, 3, hs_classes)) &&
            SDP_AddProfileDescriptorList(h, hf ? kHandsfree : kHeadset, hf ? 0x0105 : 0x0102);
  if (ok && hf) {
    const uint8_t f[2] = {static_cast<uint8_t>(features >> 8), static_cast<uint8_t>(features)};
    ok = SDP_AddAttribute(h, kAttrFeatures, UINT_DESC_TYPE, 2, f);
  } else if (ok) {
    const uint8_t vol = features != 0;
    ok = SDP_AddAttribute(h, kAttrRemoteVolume, BOOLEAN_DESC_TYPE, 1, &vol);
  }
  if (!ok) {
    stackdrv_error(a.verb(), "sdp");
    return;
  }
  StackdrvEvent("hf-record").num("handle", h).num("scn", scn).emit();
}

// hf-watch HANDLE: print the gateway's lines as they arrive.
void verb_watch(const StackdrvArgs& a) {
  uint32_t h = 0;
  if (!a.number(0, 1, 30, &h)) return;
  rx_line[h].clear();
  PORT_SetEventCallback(static_cast<uint16_t>(h), rx_cb);
  PORT_SetEventMask(static_cast<uint16_t>(h), 0x3FFFF);
  StackdrvEvent("hf-watch").num("handle", h).emit();
  rx_cb(PORT_EV_RXCHAR, static_cast<uint16_t>(h));  // what came before
}

// hf-at HANDLE TEXT...: one AT command line.
void verb_at(const StackdrvArgs& a) {
  uint32_t h = 0;
  if (!a.number(0, 1, 30, &h)) return;
  const std::string line = a.rest(1) + "\r";
  uint16_t n = 0;
  const int rc = PORT_WriteData(static_cast<uint16_t>(h), reinterpret_cast<const uint8_t*>(line.data()),
                                static_cast<uint16_t>(line.size()), &n);
  if (rc != PORT_SUCCESS) {
    stackdrv_error(a.verb(), static_cast<uint64_t>(rc));
    return;
  }
  StackdrvEvent("hf-at").num("handle", h).text("text", a.rest(1)).emit();
}

constexpr StackdrvRun kStack = StackdrvRun::kStackTask;
const StackdrvVerb hf_verbs[] = {
    {"hf-record", "hf|hs SCN [FEATURES]", "a hands-free (features) or headset (remote volume 0/1) record on SCN",
     "hf-record handle=N scn=N", 2, 3, kStack, verb_record},
    {"hf-watch", "HANDLE", "prints each line the gateway sends on the port", "hf-rx handle=N text=\"...\"", 1, 1, kStack,
     verb_watch},
    {"hf-at", "HANDLE TEXT...", "writes one AT command line (a carriage return is added)",
     "hf-at handle=N text=\"...\"", 2, 255, kStack, verb_at},
};

}  // namespace

const StackdrvVerbTable stackdrv_hf_verbs = stackdrv_table("Hands-free and headset unit", hf_verbs);
