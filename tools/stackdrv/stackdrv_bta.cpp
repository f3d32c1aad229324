// Application-layer device-management verbs of the stack driver: enable and
// disable Bluetooth through the module, visibility and name, search and
// discovery, bonding and the user's answers, signal strength, profile
// connection reports for power management, and maker EIR records. Every
// upper-layer callback of the module becomes one event line; no line ever
// carries a PIN, passkey, numeric value or link key. Everything runs in the
// stack task.
#include <cstring>
#include <string>

#include "app/dm/bta_dm_api.h"
#include "app/dm/bta_dm_int.h"
#include "app/sys/bta_sys.h"
#include "stack/btm/btm_dev.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

// Each row of bta_verbs runs in this context, the stack task that the module's callbacks also run
// in. A verb that starts something prints what came back at once; the outcome follows later
// through sec_cback, which verb_enable hands over, or search_cback, which goes along with each
// search or discovery. Nothing here takes a lock, so a verb moved to another task would read
// bta_dm_cb and the link count while the stack changes them.
constexpr auto kStack = StackdrvRun::kStackTask;

// The cast changes no bytes, and a bare pointer carries no length, so the name array has to end in
// a zero byte.
const char* Name(const uint8_t* n) { return reinterpret_cast<const char*>(n); }

// Gets the security and link events once verb_enable has passed it to BTA_EnableBluetooth. The
// payload is a union: a case may read only the member that belongs to its event, since another
// member would show the same bytes under a wrong meaning.
void sec_cback(uint8_t event, tBTA_DM_SEC* p) {
  switch (event) {
    case BTA_DM_ENABLE_EVT:
      StackdrvEvent("bta-enabled").addr("bdaddr", p->enable.bd_addr).num("status", p->enable.status).emit();
      break;
    case BTA_DM_DISABLE_EVT:
      // The payload is not read here. The count is asked from BTM at this moment, so a value above
      // zero means that links were still up when the module reported itself disabled.
      StackdrvEvent("bta-disabled").num("links", BTM_GetNumAclLinks()).emit();
      break;
    case BTA_DM_PIN_REQ_EVT:
      StackdrvEvent("bta-pin-request").addr("bdaddr", p->pin_req.bd_addr).text("name", Name(p->pin_req.bd_name)).emit();
      break;
    case BTA_DM_AUTH_CMPL_EVT:
      // The reason is printed on success too, so it has a meaning only beside success=0. Of the
      // key, only its presence and type go out.
      StackdrvEvent("bta-auth-complete")
          .addr("bdaddr", p->auth_cmpl.bd_addr)
          .num("success", p->auth_cmpl.success)
          .code8("reason", p->auth_cmpl.fail_reason)
          .num("key_present", p->auth_cmpl.key_present)
          .num("key_type", p->auth_cmpl.key_type)
          .emit();
      break;
    case BTA_DM_AUTHORIZE_EVT:
      StackdrvEvent("bta-authorize")
          .addr("bdaddr", p->authorize.bd_addr)
          .num("service", p->authorize.service)
          .text("name", Name(p->authorize.bd_name))
          .emit();
      break;
    case BTA_DM_LINK_UP_EVT:
      StackdrvEvent("bta-link-up").addr("bdaddr", p->link_up.bd_addr).emit();
      break;
    case BTA_DM_LINK_DOWN_EVT:
      // The member is called status, but it is printed as the reason for the disconnection.
      StackdrvEvent("bta-link-down").addr("bdaddr", p->link_down.bd_addr).code8("reason", p->link_down.status).emit();
      break;
    case BTA_DM_SIG_STRENGTH_EVT:
      // The RSSI goes out as an unsigned byte, so a reader has to turn large values back into
      // signed ones: a byte of 0xF6 prints as 246 and means -10.
      StackdrvEvent("bta-sig-strength")
          .addr("bdaddr", p->sig_strength.bd_addr)
          .num("mask", p->sig_strength.mask)
          .num("rssi", static_cast<uint8_t>(p->sig_strength.rssi_value))
          .num("lq", p->sig_strength.link_quality_value)
          .emit();
      break;
    case BTA_DM_BUSY_LEVEL_EVT:
      StackdrvEvent("bta-busy").num("level", p->busy_level.level).emit();
      break;
    case BTA_DM_BOND_CANCEL_CMPL_EVT:
      StackdrvEvent("bta-bond-cancel").num("result", p->bond_cancel_cmpl.result).emit();
      break;
    case BTA_DM_SP_CFM_REQ_EVT:
      // With just_works set there is no number for the user to compare, but the request still
      // waits for an answer through bta-confirm.
      StackdrvEvent("bta-confirm-request")
          .addr("bdaddr", p->cfm_req.bd_addr)
          .text("name", Name(p->cfm_req.bd_name))
          .num("just_works", p->cfm_req.just_works)
          .emit();
      break;
    case BTA_DM_SP_KEY_NOTIF_EVT:
      StackdrvEvent("bta-passkey-notification").addr("bdaddr", p->key_notif.bd_addr).emit();
      break;
    case BTA_DM_ROLE_CHG_EVT:
      StackdrvEvent("bta-role").addr("bdaddr", p->role_chg.bd_addr).num("role", p->role_chg.new_role).emit();
      break;
    default:
      // An event without a case of its own still leaves a line with its number. The payload stays
      // unread, because its union member is not known here.
      StackdrvEvent("bta-sec-event").num("event", event).emit();
      break;
  }
}

// Shared by verb_search, verb_discover and verb_discover_uuid. Its lines do not say which verb
// asked, so a script that runs several has to tell the results apart by address and order.
void search_cback(uint8_t event, tBTA_DM_SEARCH* p) {
  switch (event) {
    case BTA_DM_INQ_RES_EVT: {
      // The event is held in a variable, unlike in the other cases, because the eir field is added
      // only on a condition before emit().
      StackdrvEvent e("bta-inq-res");
      e.addr("bdaddr", p->inq_res.bd_addr).bytes("cod", p->inq_res.dev_class, DEV_CLASS_LEN);
      // No EIR pointer means no eir field at all, not an empty one. Otherwise the full
      // BTM_EIR_MAX_LEN bytes are printed, with whatever padding follows the last record, so a
      // parser has to stop at the zero length byte.
      if (p->inq_res.p_eir != nullptr) e.bytes("eir", p->inq_res.p_eir, BTM_EIR_MAX_LEN);
      e.emit();
      break;
    }
    case BTA_DM_INQ_CMPL_EVT:
      StackdrvEvent("bta-inq-cmpl").num("num", p->inq_cmpl.num_resps).emit();
      break;
    case BTA_DM_DISC_RES_EVT:
      // After bta-discover-uuid the result carries more than a status: it is 3 plus the RFCOMM
      // channel, so result=8 stands for channel 5.
      StackdrvEvent("bta-disc-res")
          .addr("bdaddr", p->disc_res.bd_addr)
          .text("name", Name(p->disc_res.bd_name))
          .num("services", p->disc_res.services)
          .num("result", p->disc_res.result)
          .emit();
      break;
    case BTA_DM_DISC_CMPL_EVT:
      StackdrvEvent("bta-search-cmpl").emit();
      break;
    case BTA_DM_DI_DISC_CMPL_EVT:
      StackdrvEvent("bta-di-cmpl").addr("bdaddr", p->di_disc.bd_addr).num("records", p->di_disc.num_record)
          .num("result", p->di_disc.result).emit();
      break;
    case BTA_DM_SEARCH_CANCEL_CMPL_EVT:
      StackdrvEvent("bta-search-cancelled").emit();
      break;
    default:
      StackdrvEvent("bta-search-event").num("event", event).emit();
      break;
  }
}

void verb_enable(const StackdrvArgs&) {
  // The daemon's least device-management adapter took the device-status
  // callback; the system manager's hardware machine needs it back.
  BTM_RegisterForDeviceStatusNotif(bta_sys_hw_btm_cback);
  // The status tells only how the request was taken. That Bluetooth is up is known from the later
  // bta-enabled line, so a script should wait for that one.
  const uint8_t st = BTA_EnableBluetooth(sec_cback);
  StackdrvEvent("bta-enable").num("status", st).emit();
}

void verb_disable(const StackdrvArgs&) {
  StackdrvEvent("bta-disable").num("status", BTA_DisableBluetooth()).emit();
}

void verb_visibility(const StackdrvArgs& a) {
  uint32_t disc = 0, conn = 0;
  // The ranges are checked before the module is called, and they also make the casts to a byte
  // below lossless. If the second value is bad, the first is not applied either.
  if (!a.number(0, 0, 2, &disc) || !a.number(1, 0, 1, &conn)) return;
  BTA_DmSetVisibility(static_cast<uint8_t>(disc), static_cast<uint8_t>(conn));
  StackdrvEvent("bta-visibility").num("disc", disc).num("conn", conn).emit();
}

void verb_name(const StackdrvArgs& a) {
  // The table lets this verb take up to 255 arguments, and rest(0) gathers them, so a name may
  // contain spaces.
  const std::string name = a.rest(0);
  BTA_DmSetDeviceName(name.c_str());
  StackdrvEvent("bta-name").text("name", name).emit();
}

void verb_search(const StackdrvArgs& a) {
  uint32_t services = 0, duration = 4;
  if (!a.number(0, 0, 0xFFFFFFFF, &services)) return;
  // The second argument is optional, so it is parsed only if present; otherwise the duration stays
  // 4. The upper bound of 48 fits the byte it is stored in.
  if (a.count() > 1 && !a.number(1, 1, 48, &duration)) return;
  tBTA_DM_INQ inq{};
  inq.mode = 0;
  inq.duration = static_cast<uint8_t>(duration);
  BTA_DmSearch(&inq, services, search_cback);
  StackdrvEvent("bta-search").num("mask", services).emit();
}

void verb_search_cancel(const StackdrvArgs&) {
  BTA_DmSearchCancel();
  StackdrvEvent("bta-search-cancel").emit();
}

void verb_discover(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint32_t services = 0;
  if (!a.addr(0, bda) || !a.number(1, 0, 0xFFFFFFFF, &services)) return;
  // The same callback as for a search is passed, so the services arrive as bta-disc-res and the
  // end as bta-search-cmpl.
  BTA_DmDiscover(bda, services, search_cback, 1);
  StackdrvEvent("bta-discover").addr("bdaddr", bda).num("mask", services).emit();
}

void verb_discover_uuid(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint32_t uuid = 0;
  if (!a.addr(0, bda) || !a.number(1, 0, 0xFFFF, &uuid)) return;
  bt_uuid_rec rec{};
  // The length tells the module which member of the UUID union is in use, so it has to match the
  // uuid16 written next. The 0xFFFF limit above keeps that narrowing from losing bits.
  rec.len = LEN_UUID_16;
  rec.uu.uuid16 = static_cast<uint16_t>(uuid);
  BTA_DmDiscoverUUID(bda, &rec, search_cback, 1);
  StackdrvEvent("bta-discover-uuid").addr("bdaddr", bda).code16("uuid", rec.uu.uuid16).emit();
}

void verb_bond(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  BTA_DmBond(bda);
  StackdrvEvent("bta-bond").addr("bdaddr", bda).emit();
}

void verb_pin(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  // A missing second argument counts as "-", so "bta-pin ADDR" refuses just as "bta-pin ADDR -"
  // does. A PIN made of a single dash can therefore not be sent.
  const std::string pin = a.count() > 1 ? a.at(1) : "-";
  if (pin == "-") {
    BTA_DmPinReply(bda, 0, 0, nullptr);
  } else {
    // Sixteen bytes is the longest PIN code that Bluetooth allows. The check comes before the
    // reply, so a PIN that is too long leaves the request unanswered and the verb can be given
    // again. fail() counts arguments from 1 while at() counts from 0, so at(1) is reported as
    // argument 2.
    if (pin.size() > 16) {
      a.fail(2, "pin-length");
      return;
    }
    BTA_DmPinReply(bda, 1, static_cast<uint8_t>(pin.size()), reinterpret_cast<const uint8_t*>(pin.data()));
  }
  // The PIN itself is never printed.
  StackdrvEvent("bta-pin").addr("bdaddr", bda).num("accept", pin == "-" ? 0 : 1).emit();
}

void verb_confirm(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint32_t accept = 0;
  if (!a.addr(0, bda) || !a.number(1, 0, 1, &accept)) return;
  BTA_DmConfirm(bda, static_cast<uint8_t>(accept));
  StackdrvEvent("bta-confirm").addr("bdaddr", bda).num("accept", accept).emit();
}

void verb_authorize_reply(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint32_t service = 0, response = 0;
  // Zero is not a refusal here, unlike in bta-confirm: 0 grants and trusts the device, 1 grants
  // once and 2 refuses.
  if (!a.addr(0, bda) || !a.number(1, 0, 255, &service) || !a.number(2, 0, 2, &response)) return;
  BTA_DmAuthorizeReply(bda, static_cast<uint8_t>(service), static_cast<uint8_t>(response));
  StackdrvEvent("bta-authorize-reply").addr("bdaddr", bda).num("service", service).num("response", response).emit();
}

void verb_sig_strength(const StackdrvArgs& a) {
  uint32_t mask = 0, period = 0, start = 0;
  // The mask is made of two bits, 1 for RSSI and 2 for link quality, so 3 asks for both. The
  // readings come later through sec_cback, with a mask of their own in each line.
  if (!a.number(0, 0, 3, &mask) || !a.number(1, 0, 0xFFFF, &period) || !a.number(2, 0, 1, &start)) return;
  BTA_DmSignalStrength(static_cast<uint8_t>(mask), static_cast<uint16_t>(period), static_cast<uint8_t>(start));
  StackdrvEvent("bta-sig-strength-req").num("mask", mask).num("period", period).num("start", start).emit();
}

// A profile's connection report (the hooks the role and power managers
// hang on): open, close, idle or busy of module ID, application APP.
void verb_conn(const StackdrvArgs& a) {
  uint32_t id = 0, app = 0;
  BD_ADDR bda;
  // The numbers and the address are checked first and the word last, so a bad ID is noticed before
  // an unknown report. BTA_ID_MAX itself is excluded: the largest ID accepted is one below it.
  if (!a.number(1, 0, BTA_ID_MAX - 1, &id) || !a.number(2, 0, 255, &app) || !a.addr(3, bda)) return;
  const std::string& what = a.at(0);
  const auto i = static_cast<uint8_t>(id);
  const auto p = static_cast<uint8_t>(app);
  if (what == "open") {
    bta_sys_conn_open(i, p, bda);
  } else if (what == "close") {
    bta_sys_conn_close(i, p, bda);
  } else if (what == "idle") {
    bta_sys_idle(i, p, bda);
  } else if (what == "busy") {
    bta_sys_busy(i, p, bda);
  } else {
    // An unknown word leaves before the bta-conn line, so that line appears only after a report
    // was really made.
    a.fail(1, "open|close|idle|busy");
    return;
  }
  StackdrvEvent("bta-conn").word("report", what).num("id", id).num("app", app).addr("bdaddr", bda).emit();
}

// A role switch asked for outside the module, whose outcome the module
// reports (bta-role) through its own link callback.
void verb_role_switch(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint32_t role = 0;
  if (!a.addr(0, bda) || !a.number(1, 0, 1, &role)) return;
  // The null pointer asks BTM for no completion callback, so status covers the request alone. The
  // bta-role line depends on sec_cback, which the module has only after bta-enable.
  StackdrvEvent("bta-role-switch").addr("bdaddr", bda).num("status", BTM_SwitchRole(bda, static_cast<uint8_t>(role),
                                                                                       nullptr)).emit();
}

void verb_eir_add(const StackdrvArgs& a) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  // The limit of 255 bytes keeps the length within the byte that the call below takes; whether the
  // record is accepted comes back as ok.
  if (!a.number(0, 0, 255, &type) || !a.hex(1, 255, &data)) return;
  const bool ok = bta_dm_eir_add_tzel_spec(static_cast<uint8_t>(type), static_cast<uint8_t>(data.size()), data.data());
  StackdrvEvent("bta-eir-add").num("type", type).num("ok", ok ? 1 : 0).emit();
}

void verb_state(const StackdrvArgs&) {
  // Reads the module's control block directly. The links come from BTM and the peers from the
  // module, so comparing the two shows whether both count the same connections.
  StackdrvEvent("bta-state").num("active", bta_dm_cb.is_active).num("links", BTM_GetNumAclLinks())
      .num("peers", bta_dm_cb.device_count).emit();
}

// The two numbers in a row are the least and the greatest argument count, and the handlers are
// written to match: bta-search takes 1 to 2, so verb_search tests count() only for the second.
// Change a count and its handler together. The fourth text describes the printed lines and has to
// follow any change to the fields of an event.
const StackdrvVerb bta_verbs[] = {
    {"bta-enable", "", "enables Bluetooth through the device-management module (the controller is reset)",
     "bta-enable status=N, then bta-enabled bdaddr=ADDR status=0", 0, 0, kStack, verb_enable},
    {"bta-disable", "", "disables Bluetooth through the module", "bta-disable status=N, then bta-disabled links=N", 0,
     0, kStack, verb_disable},
    {"bta-visibility", "DISC CONN", "discoverable mode 0..2 and connectable mode 0..1",
     "bta-visibility disc=N conn=N", 2, 2, kStack, verb_visibility},
    {"bta-name", "NAME", "sets the local name (and the EIR with it)", "bta-name name=\"NAME\"", 1, 255, kStack,
     verb_name},
    {"bta-search", "SERVICES [DURATION]", "inquiry, names and the services of the mask",
     "bta-inq-res bdaddr=ADDR cod=HEX [eir=HEX], bta-inq-cmpl num=N, bta-disc-res bdaddr=ADDR name=\"..\" "
     "services=N result=N, bta-search-cmpl",
     1, 2, kStack, verb_search},
    {"bta-search-cancel", "", "cancels the search", "bta-search-cancelled, bta-search-cmpl", 0, 0, kStack,
     verb_search_cancel},
    {"bta-discover", "ADDR SERVICES", "services of one device", "bta-disc-res ..., bta-search-cmpl", 2, 2, kStack,
     verb_discover},
    {"bta-discover-uuid", "ADDR UUID16", "one service by UUID; its RFCOMM channel in the result",
     "bta-disc-res ... result=3+SCN, bta-search-cmpl", 2, 2, kStack, verb_discover_uuid},
    {"bta-bond", "ADDR", "bonds with a device", "bta-bond, then bta-pin-request or bta-confirm-request, "
     "bta-auth-complete bdaddr=ADDR success=0|1 ...", 1, 1, kStack, verb_bond},
    {"bta-pin", "ADDR PIN|-", "answers a PIN request (- refuses)", "bta-pin bdaddr=ADDR accept=0|1", 1, 2, kStack,
     verb_pin},
    {"bta-confirm", "ADDR 0|1", "answers a confirmation request", "bta-confirm bdaddr=ADDR accept=N", 2, 2, kStack,
     verb_confirm},
    {"bta-authorize-reply", "ADDR SERVICE 0|1|2", "answers an authorization (grant and trust, once, refuse)",
     "bta-authorize-reply ...", 3, 3, kStack, verb_authorize_reply},
    {"bta-sig-strength", "MASK PERIOD START", "reads RSSI (1) and link quality (2) of every link",
     "bta-sig-strength bdaddr=ADDR mask=N rssi=N lq=N", 3, 3, kStack, verb_sig_strength},
    {"bta-conn", "open|close|idle|busy ID APP ADDR", "a profile's connection report to the role and power managers",
     "bta-conn report=WORD id=N app=N bdaddr=ADDR", 4, 4, kStack, verb_conn},
    {"bta-role-switch", "ADDR ROLE", "asks the device manager for a role (0 master, 1 slave) on the link",
     "bta-role-switch bdaddr=ADDR status=N, then bta-role bdaddr=ADDR role=N", 2, 2, kStack, verb_role_switch},
    {"bta-eir-add", "TYPE HEX", "adds a maker-specific EIR record", "bta-eir-add type=N ok=0|1", 2, 2, kStack,
     verb_eir_add},
    {"bta-state", "", "the module's state", "bta-state active=N links=N peers=N", 0, 0, kStack, verb_state},
};

}  // namespace

// The one definition outside the unnamed namespace; the handlers are reached through this table
// alone.
const StackdrvVerbTable stackdrv_bta_verbs = stackdrv_table("application-layer device management", bta_verbs);
