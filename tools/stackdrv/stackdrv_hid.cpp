// HID verbs of the stack driver, for both roles.
//
// Device role (a keyboard the driver plays over L2CAP directly): register
// the HID PSMs, add the HID service record with a report descriptor, accept
// the host's channels, send input reports, answer GET_REPORT, SET_REPORT,
// GET/SET_PROTOCOL and GET/SET_IDLE on the control channel, print the
// output reports it gets, and unplug.
//
// Host role: the HID host protocol's API: register, read a device's record
// through SDP, add, open, close, write transactions; each callback prints
// one line with the bytes it was handed.
#include <cstring>
#include <string>
#include <vector>

#include "stack/btm/btm_sec.h"
#include "stack/hid/hidh_api.h"
#include "stack/l2cap/l2c_api.h"
#include "stack/sdp/sdp_api.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

// ---- Device role.

struct Device {
  // Set only once the security levels and both PSMs are in place. A hidd-register that fails
  // before that starts again from the first step, and one that comes later skips straight to the
  // record.
  bool registered = false;
  // L2CAP channel ids, where 0 means no channel. The callbacks tell the two channels apart by
  // comparing their lcid with these.
  uint16_t ctrl = 0, intr = 0;
  // Set by an incoming connection or by hidd-connect. dev_connect_cfm reads it again to open the
  // interrupt channel to the same host.
  BD_ADDR host{};
  std::vector<uint8_t> input{0, 0, 0, 0, 0, 0, 0, 0};  // last input report (GET_REPORT answers it)
  // Answers a GET_REPORT of type 3 and is replaced by a SET_REPORT of type 3.
  std::vector<uint8_t> feature{0x01};
  uint8_t protocol = 1;  // report protocol
  // Kept only so that GET_IDLE returns what SET_IDLE stored. No timer repeats reports from it.
  uint8_t idle = 0;
};
Device g_dev;

// Copies the bytes, which must already begin with their HID header byte, into a pool buffer and
// hands it to L2CAP. With no channel (cid 0) or no free buffer it drops them without telling the
// caller, so verbs check their channel first if they want to report an error.
void dev_send(uint16_t cid, const std::vector<uint8_t>& bytes) {
  if (cid == 0) return;
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (p == nullptr) return;
  p->event = 0;
  p->layer_specific = 0;
  // Leaves 13 bytes in front of the payload for the headers that the layers below put there.
  p->offset = 13;
  p->len = static_cast<uint16_t>(bytes.size());
  std::memcpy(bt_hdr_payload(p), bytes.data(), bytes.size());
  // The buffer passes to L2CAP here and must not be read or freed afterwards.
  L2CA_DataWrite(cid, p);
}

// Accepts every incoming channel and starts its configuration at once. Only the two HID PSMs are
// registered with these callbacks, so a PSM that is not control is taken as interrupt.
void dev_connect_ind(const BD_ADDR bda, uint16_t lcid, uint16_t psm, uint8_t id) {
  // The acceptance has to go out before the configuration request below, since a channel is
  // configured only after it is connected.
  L2CA_ConnectRsp(bda, id, lcid, L2CAP_CONN_OK, 0);
  (psm == HID_PSM_CONTROL ? g_dev.ctrl : g_dev.intr) = lcid;
  bdcpy(g_dev.host, bda);
  // The zeroed structure leaves every option absent except the MTU set below.
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = HID_HOST_MTU;
  L2CA_ConfigReq(lcid, &cfg);
}
// The device reconnects: control channel first, then interrupt.
void dev_connect_cfm(uint16_t lcid, uint16_t result) {
  // A refused control channel ends the reconnection, because the interrupt channel is only
  // requested further down. If the interrupt channel is the one refused, the control channel stays
  // open.
  if (result != L2CAP_CONN_OK) {
    if (lcid == g_dev.ctrl) g_dev.ctrl = 0;
    if (lcid == g_dev.intr) g_dev.intr = 0;
    StackdrvEvent("hidd-connect-failed").num("result", result).emit();
    return;
  }
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = HID_HOST_MTU;
  L2CA_ConfigReq(lcid, &cfg);
  // Both channels are confirmed through this callback, so the comparison makes the control channel
  // alone trigger the second request. A return of 0 leaves intr at its no-channel value.
  if (lcid == g_dev.ctrl) g_dev.intr = L2CA_ConnectReq(HID_PSM_INTERRUPT, g_dev.host);
}

// Agrees to whatever the host proposes. The host's own structure is reused as the answer, with the
// MTU and flush timeout marked absent so that they are not echoed back.
void dev_config_ind(uint16_t lcid, l2c_cfg_info* p_cfg) {
  p_cfg->result = L2CAP_CFG_OK;
  p_cfg->mtu_present = FALSE;
  p_cfg->flush_to_present = FALSE;
  L2CA_ConfigRsp(lcid, p_cfg);
}
// The device counts as open when the interrupt channel's configuration is confirmed; a
// confirmation for the control channel prints nothing.
void dev_config_cfm(uint16_t lcid, l2c_cfg_info*) {
  if (lcid == g_dev.intr) StackdrvEvent("hidd-open").addr("host", g_dev.host).emit();
}
// Ends one channel, and prints hidd-close only when neither is left. For example, with ctrl 0x40
// and intr 0x41, the end of 0x41 is silent and the end of 0x40 prints the line.
void dev_disconnect_ind(uint16_t lcid, BOOLEAN ack) {
  // ack is set when the peer waits for a disconnect response.
  if (ack) L2CA_DisconnectRsp(lcid);
  if (lcid == g_dev.ctrl) g_dev.ctrl = 0;
  if (lcid == g_dev.intr) g_dev.intr = 0;
  if (!g_dev.ctrl && !g_dev.intr) StackdrvEvent("hidd-close").emit();
}
// A disconnection confirmed by the peer needs the same clean-up but no response, hence the FALSE.
void dev_disconnect_cfm(uint16_t lcid, uint16_t) { dev_disconnect_ind(lcid, FALSE); }

// Handles one HID message and owns its buffer, so each way out has to free it. Interrupt data is
// only printed; control requests are printed and then answered by building rsp in the switch.
void dev_data_ind(uint16_t lcid, BT_HDR* p_buf) {
  const uint8_t* p = bt_hdr_payload(p_buf);
  const uint16_t len = p_buf->len;
  // An empty message has no header byte to read, and len - 1u below would wrap to a huge length.
  if (len == 0) {
    GKI_freebuf(p_buf);
    return;
  }
  // The header byte holds the transaction type in its high half and a parameter in its low half:
  // 0xA1 gives type 10 and param 1.
  const uint8_t type = p[0] >> 4, param = p[0] & 0x0F;
  // Nothing is answered on the interrupt channel, and messages other than DATA are dropped there
  // without a line.
  if (lcid == g_dev.intr) {
    if (type == HID_TRANS_DATA) StackdrvEvent("hidd-output").code8("param", param).bytes("report", p + 1, len - 1u).emit();
    GKI_freebuf(p_buf);
    return;
  }
  // Printed before the switch so that requests the device does not support show up too.
  StackdrvEvent("hidd-ctrl").code8("type", type).code8("param", param).bytes("data", p + 1, len - 1u).emit();
  std::vector<uint8_t> rsp;
  switch (type) {
    case HID_TRANS_GET_REPORT: {
      // The low two bits of param are the report type. Type 3 selects the feature report and every
      // other value the input report. A report id or size limit in the request is not looked at.
      const std::vector<uint8_t>& r = (param & 3) == 3 ? g_dev.feature : g_dev.input;
      // The answer repeats the requested type in its header: a feature request gets 0xA3 followed
      // by the stored bytes, which are 0x01 until a SET_REPORT changes them.
      rsp.push_back(static_cast<uint8_t>(HID_TRANS_DATA << 4 | (param & 3)));
      rsp.insert(rsp.end(), r.begin(), r.end());
      break;
    }
    case HID_TRANS_SET_REPORT:
      // Only a feature report is kept. Other types are printed below and acknowledged, but change
      // no state.
      if ((param & 3) == 3) g_dev.feature.assign(p + 1, p + len);
      StackdrvEvent("hidd-set-report").code8("type", param & 3).bytes("report", p + 1, len - 1u).emit();
      // A handshake message with result 0, which means success in the HID protocol.
      rsp.push_back(0x00);
      break;
    case HID_TRANS_GET_PROTOCOL:
      rsp = {static_cast<uint8_t>(HID_TRANS_DATA << 4), g_dev.protocol};
      break;
    case HID_TRANS_SET_PROTOCOL:
      // Just the low bit counts. The value is returned by GET_PROTOCOL and does not change the
      // reports that hidd-send writes.
      g_dev.protocol = param & 1;
      rsp.push_back(0x00);
      break;
    case HID_TRANS_GET_IDLE:
      rsp = {static_cast<uint8_t>(HID_TRANS_DATA << 4), g_dev.idle};
      break;
    case HID_TRANS_SET_IDLE:
      // The length check keeps the old value when no byte follows the header.
      if (len > 1) g_dev.idle = p[1];
      rsp.push_back(0x00);
      break;
    case HID_TRANS_CONTROL:
      // HID_CONTROL messages get no handshake, so rsp stays empty. An unplug is only reported
      // here; ctrl and intr are cleared when the disconnect callbacks arrive.
      if (param == HID_PAR_CONTROL_VIRTUAL_CABLE_UNPLUG) StackdrvEvent("hidd-unplugged").emit();
      break;
    default:
      rsp.push_back(0x03);  // handshake: unsupported request
  }
  // p points into this buffer, so it can be freed only after the switch. rsp holds its own copies.
  GKI_freebuf(p_buf);
  if (!rsp.empty()) dev_send(g_dev.ctrl, rsp);
}

// One callback table serves both PSMs. The structure starts zeroed, so callbacks not set here are
// null. It has static storage because L2CAP is given its address and calls through it after
// registration.
l2c_appl_callbacks g_dev_cb = [] {
  l2c_appl_callbacks c{};
  c.connect_ind = dev_connect_ind;
  c.connect_cfm = dev_connect_cfm;
  c.config_ind = dev_config_ind;
  c.config_cfm = dev_config_cfm;
  c.disconnect_ind = dev_disconnect_ind;
  c.disconnect_cfm = dev_disconnect_cfm;
  c.data_ind = dev_data_ind;
  return c;
}();

// A boot keyboard's report descriptor (eight modifier bits, a reserved
// byte, five LED outputs with padding, six key codes).
constexpr uint8_t kKeyboardDescriptor[] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01,
    0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01,
    0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65,
    0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};

// Builds the whole service record, stopping at the first attribute the SDP server refuses. Each
// call creates a new record instead of changing an earlier one.
bool add_hid_record(const std::string& name) {
  const uint32_t h = SDP_CreateRecord();
  if (h == 0) return false;
  const uint16_t cls = 0x1124;
  static constexpr uint8_t kProto[] = {0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x11, 0x35, 0x03, 0x19, 0x00, 0x11};
  static constexpr uint8_t kAddProto[] = {0x35, 0x0D, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09,
                                          0x00, 0x13, 0x35, 0x03, 0x19, 0x00, 0x11};
  // The two zero bytes are lengths, filled in below once the descriptor has been appended.
  std::vector<uint8_t> dl{0x35, 0, 0x35, 0, 0x08, 0x22, 0x25, uint8_t(sizeof(kKeyboardDescriptor))};
  dl.insert(dl.end(), kKeyboardDescriptor, kKeyboardDescriptor + sizeof(kKeyboardDescriptor));
  // Each length counts the bytes after itself. The 63-byte descriptor makes dl 71 bytes long, so
  // dl[3] becomes 67 and dl[1] 69. Both are single bytes, so a descriptor of more than 249 bytes
  // would need a longer length form.
  dl[3] = uint8_t(dl.size() - 4);
  dl[1] = uint8_t(dl.size() - 2);
  // A record holds at most 13 attributes: the country code and the
  // normally-connectable flag (both 0 here) are left out.
  const uint8_t one = 1;
  // Multi-byte values are written high byte first, the order SDP uses: rel is 0x0100 and pars is
  // 0x0111.
  const uint8_t rel[2] = {0x01, 0x00}, pars[2] = {0x01, 0x11}, sub = 0x40;
  bool ok = SDP_AddServiceClassIdList(h, 1, &cls) &&
            SDP_AddAttribute(h, 0x0004, DATA_ELE_SEQ_DESC_TYPE, sizeof(kProto), kProto) &&
            SDP_AddAttribute(h, 0x000D, DATA_ELE_SEQ_DESC_TYPE, sizeof(kAddProto), kAddProto) &&
            SDP_AddAttribute(h, 0x0100, TEXT_STR_DESC_TYPE, uint32_t(name.size()),
                             reinterpret_cast<const uint8_t*>(name.data())) &&
            SDP_AddAttribute(h, 0x0200, UINT_DESC_TYPE, 2, rel) && SDP_AddAttribute(h, 0x0201, UINT_DESC_TYPE, 2, pars) &&
            SDP_AddAttribute(h, 0x0202, UINT_DESC_TYPE, 1, &sub) &&
            SDP_AddAttribute(h, 0x0204, BOOLEAN_DESC_TYPE, 1, &one) &&
            SDP_AddAttribute(h, 0x0205, BOOLEAN_DESC_TYPE, 1, &one) &&
            SDP_AddAttribute(h, 0x0206, DATA_ELE_SEQ_DESC_TYPE, uint32_t(dl.size() - 2), dl.data() + 2);
  // Attribute 0x0005 is the browse group list, which lets a peer find the record by browsing. It
  // is added only if all the attributes before it were accepted.
  const uint16_t browse = 0x1002;
  return ok && SDP_AddUuidSequence(h, 0x0005, 1, &browse);
}

// Does the one-time set-up on the first successful call and adds a record on every call, so
// running it twice leaves two records.
void verb_dev_register(const StackdrvArgs& a) {
  if (!g_dev.registered) {
    // Service security for both channels and directions (level 0), so the
    // access check of each channel finds its PSM's record.
    for (const BOOLEAN originator : {TRUE, FALSE})
      for (const uint16_t psm : {HID_PSM_CONTROL, HID_PSM_INTERRUPT})
        if (!BTM_SetSecurityLevel(originator, "HID device", psm == HID_PSM_CONTROL ? 32 : 34, 0, psm, 0, 0)) {
          stackdrv_error(a.verb(), "security");
          return;
        }
    if (!L2CA_Register(HID_PSM_CONTROL, &g_dev_cb) || !L2CA_Register(HID_PSM_INTERRUPT, &g_dev_cb)) {
      stackdrv_error(a.verb(), "l2cap");
      return;
    }
    // Set before the record is added, so that a retry after a record error does not register the
    // PSMs a second time.
    g_dev.registered = true;
  }
  // rest(0) takes the remaining words together, so a name may contain spaces.
  if (!add_hid_record(a.count() ? a.rest(0) : "Keyboard")) {
    stackdrv_error(a.verb(), "record");
    return;
  }
  StackdrvEvent("hidd-register").num("status", 0).bytes("descriptor", kKeyboardDescriptor, sizeof(kKeyboardDescriptor)).emit();
}

void verb_dev_send(const StackdrvArgs& a) {
  std::vector<uint8_t> r;
  if (!a.hex(0, 600, &r)) return;
  // Checked before the report is stored, so a refused send leaves the GET_REPORT answer as it was.
  if (!g_dev.intr) {
    stackdrv_error(a.verb(), "not-open");
    return;
  }
  // Stored without the header byte, because GET_REPORT puts its own header in front.
  g_dev.input = r;
  // DATA with report type 1 (input), which is 0xA1.
  r.insert(r.begin(), static_cast<uint8_t>(HID_TRANS_DATA << 4 | 0x01));
  dev_send(g_dev.intr, r);
  // The printed length leaves out the header: an 8-byte report goes out as 9 bytes and prints
  // len=8.
  StackdrvEvent("hidd-send").num("len", r.size() - 1).emit();
}

void verb_dev_connect(const StackdrvArgs& a) {
  if (!a.addr(0, g_dev.host)) return;
  if (g_dev.ctrl || g_dev.intr) {
    stackdrv_error(a.verb(), "open");
    return;
  }
  // Only the control channel is requested here; dev_connect_cfm asks for the interrupt channel.
  // The status=0 line below therefore means that the request was sent, and hidd-open tells when
  // the link is usable.
  g_dev.ctrl = L2CA_ConnectReq(HID_PSM_CONTROL, g_dev.host);
  if (!g_dev.ctrl) {
    stackdrv_error(a.verb(), "l2cap");
    return;
  }
  StackdrvEvent("hidd-connect").num("status", 0).emit();
}

void verb_dev_unplug(const StackdrvArgs& a) {
  if (!g_dev.ctrl) {
    stackdrv_error(a.verb(), "not-open");
    return;
  }
  // A message of one byte, 0x95, with no answer expected. The verb does not close the channels
  // itself.
  dev_send(g_dev.ctrl, {static_cast<uint8_t>(HID_TRANS_CONTROL << 4 | HID_PAR_CONTROL_VIRTUAL_CABLE_UNPLUG)});
  StackdrvEvent("hidd-unplug").num("status", 0).emit();
}

// ---- Host role.

uint8_t g_db_mem[4096];

// Prints any HID host event and frees the buffer that came with it. p is null for events without a
// report, and the report field is then missing from the line.
void host_cb(uint8_t h, uint8_t event, uint32_t data, BT_HDR* p) {
  StackdrvEvent ev("hidh-event");
  // Only the low 16 bits of data are printed: 0x00012345 shows as 0x2345.
  ev.num("handle", h).num("event", event).code16("data", static_cast<uint16_t>(data));
  if (p) {
    ev.bytes("report", bt_hdr_payload(p), p->len);
    GKI_freebuf(p);
  }
  ev.emit();
}

void sdp_cb(uint16_t result, uint16_t mask, hidh_sdp_info* info) {
  StackdrvEvent ev("hidh-sdp");
  ev.num("result", result).code16("mask", mask);
  // Without a record there is no info, and the line has just the result and the mask.
  if (info) {
    ev.text("name", info->svc_name)
        .code16("release", info->rel_num)
        .code16("parser", info->hpars_ver)
        .code8("subclass", info->subclass)
        .bytes("descriptor", info->dscp_data, info->dscp_data ? info->dscp_len : 0);
  }
  ev.emit();
}

void verb_host_register(const StackdrvArgs& a) {
  uint8_t st = HID_HostRegister(host_cb);
  // Tried only if the registration succeeded, so st carries the first failure to the single check
  // below.
  if (st == HID_SUCCESS) st = HID_HostSetSecurityLevel("HID host", 0);
  if (st != HID_SUCCESS) {
    stackdrv_error(a.verb(), st);
    return;
  }
  StackdrvEvent("hidh-register").num("status", 0).emit();
}

void verb_host_sdp(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  // The discovery goes on after the verb returns, so its database is static memory. There is just
  // one, so wait for the hidh-sdp line before starting another query.
  const uint8_t st = HID_HostGetSDPRecord(bda, reinterpret_cast<sdp_discovery_db*>(g_db_mem), sizeof(g_db_mem), sdp_cb);
  if (st != HID_SUCCESS) {
    stackdrv_error(a.verb(), st);
    return;
  }
  StackdrvEvent("hidh-sdp-start").num("status", 0).emit();
}

// Prints the handle that hidh-open, hidh-close and hidh-write take. The attribute mask is 0 when
// it is not given.
void verb_host_add(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint32_t mask = 0;
  if (!a.addr(0, bda) || (a.count() > 1 && !a.number(1, 0, 0xFFFF, &mask))) return;
  uint8_t h = 0;
  const uint8_t st = HID_HostAddDev(bda, uint16_t(mask), &h);
  if (st != HID_SUCCESS) {
    stackdrv_error(a.verb(), st);
    return;
  }
  StackdrvEvent("hidh-add").num("handle", h).emit();
}

void verb_host_open_close(const StackdrvArgs& a) {
  uint32_t h;
  if (!a.number(0, 0, 255, &h)) return;
  // Serves two verbs and tells them apart by name, so renaming hidh-open in the table would turn
  // it into a close.
  const bool open = a.verb() == "hidh-open";
  const uint8_t st = open ? HID_HostOpenDev(uint8_t(h)) : HID_HostCloseDev(uint8_t(h));
  if (st != HID_SUCCESS) {
    stackdrv_error(a.verb(), st);
    return;
  }
  // Says only that the request was accepted. What becomes of the channels is reported through
  // host_cb.
  StackdrvEvent(a.verb()).num("status", 0).emit();
}

void verb_host_write(const StackdrvArgs& a) {
  uint32_t h, type, param, data, rid;
  std::vector<uint8_t> payload;
  if (!a.number(0, 0, 255, &h) || !a.number(1, 0, 15, &type) || !a.number(2, 0, 15, &param) ||
      !a.number(3, 0, 0xFFFF, &data) || !a.number(4, 0, 255, &rid) || (a.count() > 5 && !a.hex(5, 1500, &payload)))
    return;
  // Stays null when no payload was given, for transactions that consist of their parameters alone.
  BT_HDR* p = nullptr;
  if (!payload.empty()) {
    p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    if (p == nullptr) {
      stackdrv_error(a.verb(), "no-buffer");
      return;
    }
    p->event = 0;
    p->layer_specific = 0;
    // More headroom than in dev_send, because the payload has no HID header yet: the host layer
    // builds it from type and param.
    p->offset = 20;
    p->len = uint16_t(payload.size());
    std::memcpy(bt_hdr_payload(p), payload.data(), payload.size());
  }
  // The buffer goes to the HID host with this call, and the verb does not touch it again whatever
  // status comes back.
  const uint8_t st = HID_HostWriteDev(uint8_t(h), uint8_t(type), uint8_t(param), uint16_t(data), uint8_t(rid), p);
  if (st != HID_SUCCESS) {
    stackdrv_error(a.verb(), st);
    return;
  }
  StackdrvEvent("hidh-write").num("status", 0).emit();
}

// g_dev and g_db_mem have no lock, so verbs that use them must run on the stack task, as the
// stack's callbacks do.
constexpr StackdrvRun T = StackdrvRun::kStackTask;

// The two numbers in each entry are the smallest and largest argument count. Handlers rely on the
// minimum and check count() only for optional arguments, so the two have to change together.
const StackdrvVerb kVerbs[] = {
    {"hidd-register", "[NAME]",
     "plays a keyboard: registers the HID PSMs and adds the HID record with its report descriptor",
     "hidd-register status=0 descriptor=HEX; later hidd-open host=ADDR, hidd-close", 0, 255, T, verb_dev_register},
    {"hidd-send", "HEX", "sends an input report on the interrupt channel (GET_REPORT answers the last one)",
     "hidd-send len=N", 1, 1, T, verb_dev_send},
    {"hidd-connect", "ADDR", "reconnects to the host: control channel, then interrupt",
     "hidd-connect status=0, later hidd-open host=ADDR", 1, 1, T, verb_dev_connect},
    {"hidd-unplug", "", "sends virtual cable unplug", "hidd-unplug status=0", 0, 0, T, verb_dev_unplug},
    {"hidh-register", "", "registers the HID host (security level 0)",
     "hidh-register status=0; each callback: hidh-event handle=H event=E data=0x.... [report=HEX]", 0, 0, T,
     verb_host_register},
    {"hidh-sdp", "ADDR", "reads the device's HID record",
     "hidh-sdp-start status=0, later hidh-sdp result=R mask=0x.... name=\"..\" release=0x.... parser=0x.... "
     "subclass=0x.. descriptor=HEX",
     1, 1, T, verb_host_sdp},
    {"hidh-add", "ADDR [MASK]", "adds the device with its attribute mask", "hidh-add handle=H", 1, 2, T,
     verb_host_add},
    {"hidh-open", "HANDLE", "opens the device's channels", "hidh-open status=0", 1, 1, T, verb_host_open_close},
    {"hidh-close", "HANDLE", "closes the device's channels", "hidh-close status=0", 1, 1, T, verb_host_open_close},
    {"hidh-write", "HANDLE TYPE PARAM DATA REPORT-ID [HEX]", "sends a transaction (TYPE 1, 4 to 10)",
     "hidh-write status=0", 5, 6, T, verb_host_write},
};

}  // namespace

const StackdrvVerbTable stackdrv_hid_verbs = stackdrv_table("HID", kVerbs);
