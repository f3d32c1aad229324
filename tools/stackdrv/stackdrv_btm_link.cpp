// Device-manager verbs of the stack driver for finding and linking peers:
// inquiry with its results and completion, remote names, discoverable and
// connectable modes, ACL links (create, drop, their features, RSSI, link
// quality), the inquiry-response transmit power, role switch and the power
// modes with sniff subrating. They run in the stack task; the driver
// registers once for the link and power-mode reports and prints each as an
// event line.
#include <cstring>
#include <string>
#include <vector>

#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_int.h"
#include "stack/btu/hcimsgs.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

// Verbs parse their arguments, start an operation through the device manager or directly over HCI,
// and print a line for acceptance or an error. Results that arrive later are printed by callbacks,
// so one verb can lead to several lines. Link, role and power-mode reports need ensure_registered
// first, which the connecting, watching, role-switch and mode-setting verbs call themselves. The
// state kept between calls is the registration flag, the power-mode id and the address of the last
// accepted name request.
constexpr uint8_t HCI_PAGE_SCAN_REP_MODE_R1 = 1;
// With this value in Create Connection the local device starts as master but accepts a role switch
// asked for by the peer during connection setup.
constexpr uint8_t HCI_ALLOW_ROLE_SWITCH = 1;

// name_cb prints this address with the answer. There is a single slot, so the output is tied to
// one request at a time.
BD_ADDR g_name_bda;  // the address of the name request in flight
bool g_reg_done = false;
// Filled in by BTM_PmRegister; set_mode must present it with each power-mode request.
uint8_t g_pm_id = 0xFF;

// Link events from the device manager become lines here. Events other than the three handled are
// dropped without output.
void bl_cb(const tBTM_BL_EVENT_DATA* e) {
  switch (e->event) {
    case BTM_BL_CONN_EVT: {
      // If BTM_GetRole writes nothing, the line shows role=255, which can't be mistaken for 0
      // (master) or 1 (slave).
      uint8_t role = 0xFF;
      BTM_GetRole(e->p_bda, &role);
      StackdrvEvent("acl-up")
          .addr("bdaddr", e->p_bda)
          .code16("handle", BTM_GetHCIConnHandle(e->p_bda))
          .num("role", role)
          .bytes("features", e->p_features, BD_FEATURES_LEN)
          .emit();
      break;
    }
    case BTM_BL_DISCN_EVT:
      // The reason is not part of the event. It comes from a device-manager call that takes no
      // link argument, so it is read right here, while this disconnection is the one being
      // reported.
      StackdrvEvent("acl-down").addr("bdaddr", e->p_bda).code8("reason", btm_get_acl_disc_reason_code()).emit();
      break;
    case BTM_BL_ROLE_CHG_EVT:
      StackdrvEvent("role-change")
          .addr("bdaddr", e->p_bda)
          .num("role", e->new_role)
          .code8("status", e->hci_status)
          .emit();
      // Besides the printed line, the change is handed on to the rest of the driver, with the HCI
      // status so that a failed switch can be told from a completed one.
      stackdrv_role_changed(e->p_bda, e->new_role, e->hci_status);
      break;
    default:
      break;
  }
}

// One registration serves all links, so the address in the line is what matches a report to the
// link a mode was asked for.
void pm_cb(const BD_ADDR bda, uint8_t status, uint16_t value, uint8_t hci_status) {
  StackdrvEvent("power-mode")
      .addr("bdaddr", bda)
      .num("status", status)
      .num("value", value)
      .code8("hci", hci_status)
      .emit();
}

// Registers the driver for link and power-mode reports once.
void ensure_registered() {
  if (g_reg_done) return;
  // Set ahead of the two calls, so a nested call would return at once instead of registering a
  // second time.
  g_reg_done = true;
  BTM_RegBusyLevelNotif(bl_cb, nullptr, BTM_BL_ROLE_CHG_MASK);
  // The two flags combine both uses of the registration: the right to set modes with the id, and
  // notification through pm_cb.
  BTM_PmRegister(BTM_PM_REG_SET | BTM_PM_REG_NOTIF, &g_pm_id, pm_cb);
}

// Accepts both an operation that finished at once and one whose result comes later through a
// callback.
bool started(uint8_t st) { return st == BTM_SUCCESS || st == BTM_CMD_STARTED; }

// --- Inquiry.

void inq_result_cb(tBTM_INQ_RESULTS* r, const uint8_t* eir) {
  StackdrvEvent ev("inq-result");
  ev.addr("bdaddr", r->remote_bd_addr).bytes("class", r->dev_class, DEV_CLASS_LEN);
  // The device manager marks a missing RSSI with a reserved value. The number is printed in either
  // case, so a reader must look at rssi_valid before using it.
  ev.num("rssi_valid", r->rssi != BTM_INQ_RES_IGNORE_RSSI ? 1 : 0);
  // Written as text to keep the sign: a reading of -60 appears as rssi=-60.
  ev.word("rssi", std::to_string(r->rssi));
  ev.num("psrm", r->page_scan_rep_mode).code16("clock", r->clock_offset);
  // Without an extended response the pointer is null and the eir_name field is left out
  // altogether.
  if (eir) {
    uint8_t len = 0;
    // The complete name wins; the shortened one is looked up only when the complete one is absent.
    const uint8_t* name = BTM_CheckEirData(eir, 0x09, &len);  // complete local name
    if (!name) name = BTM_CheckEirData(eir, 0x08, &len);     // shortened local name
    // Names in the response data carry a length and no terminating zero, so the string is built
    // from pointer and length.
    if (name) ev.text("eir_name", std::string(reinterpret_cast<const char*>(name), len));
  }
  ev.emit();
}

void inq_cmpl_cb(void* p) {
  const tBTM_INQUIRY_CMPL* c = static_cast<tBTM_INQUIRY_CMPL*>(p);
  StackdrvEvent("inq-complete").num("status", c->status).num("results", c->num_resp).emit();
}

// The arguments are positional: to give LIMITED, the three before it must be given too. Omitted
// ones keep the defaults set here, and the first bad one ends the verb before any inquiry starts.
void verb_inquiry(const StackdrvArgs& a) {
  tBTM_INQ_PARMS parms{};
  parms.mode = BTM_GENERAL_INQUIRY;
  uint32_t duration = 4, max = 0, dup = 0, limited = 0;
  // The unit is 1.28 s, so the default 4 lasts 5.12 s and the upper limit 0x30 (48) lasts 61.44 s.
  if (a.count() > 0 && !a.number(0, 1, 0x30, &duration)) return;
  if (a.count() > 1 && !a.number(1, 0, 255, &max)) return;
  if (a.count() > 2 && !a.number(2, 0, 1, &dup)) return;
  if (a.count() > 3 && !a.number(3, 0, 1, &limited)) return;
  parms.duration = static_cast<uint8_t>(duration);
  parms.max_resps = static_cast<uint8_t>(max);
  parms.report_dup = static_cast<uint8_t>(dup);
  parms.mode = limited ? BTM_LIMITED_INQUIRY : BTM_GENERAL_INQUIRY;
  // Responses arrive one by one in inq_result_cb, and inq_cmpl_cb closes the sequence with the
  // final count. The line printed below only tells that the inquiry was accepted.
  const uint8_t st = BTM_StartInquiry(&parms, inq_result_cb, inq_cmpl_cb);
  if (!started(st)) {
    stackdrv_error("inquiry", st);
    return;
  }
  StackdrvEvent("inquiry").num("status", st).emit();
}

void verb_inquiry_cancel(const StackdrvArgs&) {
  const uint8_t st = BTM_CancelInquiry();
  if (!started(st)) {
    stackdrv_error("inquiry-cancel", st);
    return;
  }
  StackdrvEvent("inquiry-cancel").num("status", st).emit();
}

void verb_inq_db(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  // A null result means the address has no entry. That is a regular answer, printed as found=0,
  // and not an error.
  const tBTM_INQ_INFO* info = BTM_InqDbRead(bda);
  StackdrvEvent("inq-db")
      .num("entries", BTM_ReadNumInqDbEntries())
      .addr("bdaddr", bda)
      .num("found", info ? 1 : 0)
      .emit();
}

// --- Remote names.

void name_cb(void* p) {
  const tBTM_REMOTE_DEV_NAME* n = static_cast<tBTM_REMOTE_DEV_NAME*>(p);
  StackdrvEvent("remote-name")
      .addr("bdaddr", g_name_bda)
      .num("status", n->status)
      .text("name", std::string(reinterpret_cast<const char*>(n->remote_bd_name), n->length))
      .emit();
}

void verb_remote_name(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  // Acceptance prints nothing; the only line for a successful start is the one from name_cb.
  const uint8_t st = BTM_ReadRemoteDeviceName(bda, name_cb);
  if (!started(st)) {
    stackdrv_error("remote-name", st);
    return;
  }
  // Copied only after the request was accepted, so a refused request leaves the address of one
  // still in flight untouched. This relies on name_cb running after the verb has returned.
  bdcpy(g_name_bda, bda);
}

// --- Scan modes.

bool scan_args(const StackdrvArgs& a, uint32_t max_mode, uint32_t* mode, uint32_t* window, uint32_t* interval) {
  *window = 0;
  *interval = 0;
  // Window and interval were zeroed above, so when omitted they reach the stack as 0, its sign for
  // the default. On false the callers just return and call nothing.
  if (!a.number(0, 0, max_mode, mode)) return false;
  if (a.count() > 1 && !a.number(1, 0, 0xFFFF, window)) return false;
  if (a.count() > 2 && !a.number(2, 0, 0xFFFF, interval)) return false;
  return true;
}

void verb_discoverable(const StackdrvArgs& a) {
  uint32_t mode, window, interval;
  // The parser lets any 16-bit mode through. Which modes are valid is decided by
  // BTM_SetDiscoverability, whose refusal is printed as a status.
  if (!scan_args(a, 0xFFFF, &mode, &window, &interval)) return;
  const uint8_t st = BTM_SetDiscoverability(static_cast<uint16_t>(mode), static_cast<uint16_t>(window),
                                            static_cast<uint16_t>(interval));
  if (st != BTM_SUCCESS) {
    stackdrv_error("discoverable", st);
    return;
  }
  StackdrvEvent("discoverable").num("mode", mode).emit();
}

void verb_connectable(const StackdrvArgs& a) {
  uint32_t mode, window, interval;
  if (!scan_args(a, 0xFFFF, &mode, &window, &interval)) return;
  // This takes effect within the call, so only BTM_SUCCESS counts as accepted, unlike the verbs
  // that use started().
  const uint8_t st = BTM_SetConnectability(static_cast<uint16_t>(mode), static_cast<uint16_t>(window),
                                           static_cast<uint16_t>(interval));
  if (st != BTM_SUCCESS) {
    stackdrv_error("connectable", st);
    return;
  }
  StackdrvEvent("connectable").num("mode", mode).emit();
}

void verb_class(const StackdrvArgs& a) {
  std::vector<uint8_t> cod;
  if (!a.hex(0, DEV_CLASS_LEN, &cod)) return;
  // The hex parser was given three bytes as its limit, and this check catches shorter input:
  // "5A02" is two bytes and fails. The copy below depends on the exact size.
  if (cod.size() != DEV_CLASS_LEN) {
    a.fail(0, "three-bytes");
    return;
  }
  DEV_CLASS dc;
  std::memcpy(dc, cod.data(), DEV_CLASS_LEN);
  const uint8_t st = BTM_SetDeviceClass(dc);
  if (st != BTM_SUCCESS) {
    stackdrv_error("class", st);
    return;
  }
  StackdrvEvent("class").bytes("class", dc, DEV_CLASS_LEN).emit();
}

// --- ACL links.

void verb_acl_connect(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  // Done before paging so that the acl-up report of this very connection is not missed.
  ensure_registered();
  // These values serve a peer that no inquiry has seen: repetition mode R1 and no known clock
  // offset.
  uint8_t psrm = HCI_PAGE_SCAN_REP_MODE_R1, psmode = 0;
  uint16_t clock = 0;
  // An inquiry entry holds the peer's own page-scan values. With its clock offset the controller
  // can estimate when and where the peer listens, which shortens paging.
  if (const tBTM_INQ_INFO* info = BTM_InqDbRead(bda)) {
    psrm = info->results.page_scan_rep_mode;
    psmode = info->results.page_scan_mode;
    clock = info->results.clock_offset;
  }
  // The command goes straight to HCI, and false means it could not be queued. The acl-connect line
  // therefore says only that paging was requested; success shows later as acl-up.
  if (!btsnd_hcic_create_conn(bda, btm_cb.devcb.btm_acl_pkt_types_supported, psrm, psmode, clock,
                              HCI_ALLOW_ROLE_SWITCH)) {
    stackdrv_error("acl-connect", "no-buffer");
    return;
  }
  StackdrvEvent("acl-connect").addr("bdaddr", bda).emit();
}

void verb_acl_disconnect(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  // Success here means the disconnection was requested. The acl-down line comes from bl_cb, hence
  // only once a verb has registered the driver.
  const uint8_t st = btm_remove_acl(bda);
  if (st != BTM_SUCCESS) {
    stackdrv_error("acl-disconnect", st);
    return;
  }
  StackdrvEvent("acl-disconnect").addr("bdaddr", bda).emit();
}

void verb_acl_watch(const StackdrvArgs&) {
  ensure_registered();
  // The count is a snapshot taken at this moment; later changes arrive as reports.
  StackdrvEvent("acl-watch").num("links", BTM_GetNumAclLinks()).emit();
}

void verb_remote_features(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  // A null pointer stands for an address without a link. The call gives no status of its own, so
  // the verb supplies BTM_UNKNOWN_ADDR for the error line.
  const uint8_t* f = BTM_ReadRemoteFeatures(bda);
  if (!f) {
    stackdrv_error("remote-features", BTM_UNKNOWN_ADDR);
    return;
  }
  uint8_t lmp = 0;
  uint16_t manufacturer = 0, sub = 0;
  // The zeros set above stay in the output if the call fills nothing in, so zeros in the version
  // fields may mean that the peer's version is not known.
  BTM_ReadRemoteVersion(bda, &lmp, &manufacturer, &sub);
  uint8_t role = 0xFF;
  BTM_GetRole(bda, &role);
  StackdrvEvent("remote-features")
      .addr("bdaddr", bda)
      .bytes("features", f, BD_FEATURES_LEN)
      .num("lmp_version", lmp)
      .code16("manufacturer", manufacturer)
      .num("role", role)
      .code16("packet_types", BTM_ReadPacketTypes(bda))
      .emit();
}

// The line names no address. With several requests to different peers, the reader has to keep
// track of which one is being answered.
void rssi_cb(void* p) {
  const tBTM_RSSI_RESULTS* r = static_cast<tBTM_RSSI_RESULTS*>(p);
  StackdrvEvent("rssi")
      .num("status", r->status)
      .code8("hci", r->hci_status)
      .word("rssi", std::to_string(r->rssi))
      .emit();
}

// Silent on success, since the answer line is left to rssi_cb. The link-quality and tx-power verbs
// work the same way.
void verb_rssi(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  const uint8_t st = BTM_ReadRSSI(bda, rssi_cb);
  if (!started(st)) stackdrv_error("rssi", st);
}

void quality_cb(void* p) {
  const tBTM_LINK_QUALITY_RESULTS* r = static_cast<tBTM_LINK_QUALITY_RESULTS*>(p);
  // Link quality is an unsigned scale from 0 to 255 where higher is better, so it needs no sign
  // handling as the RSSI does.
  StackdrvEvent("link-quality")
      .num("status", r->status)
      .code8("hci", r->hci_status)
      .num("quality", r->link_quality)
      .emit();
}

void verb_link_quality(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  const uint8_t st = BTM_ReadLinkQuality(bda, quality_cb);
  if (!started(st)) stackdrv_error("link-quality", st);
}

void tx_power_cb(void* p) {
  const tBTM_INQ_TXPWR_RESULTS* r = static_cast<tBTM_INQ_TXPWR_RESULTS*>(p);
  StackdrvEvent("tx-power")
      .num("status", r->status)
      .code8("hci", r->hci_status)
      .word("dbm", std::to_string(r->tx_power))
      .emit();
}

void verb_tx_power(const StackdrvArgs&) {
  // No address is taken because this level belongs to the controller's inquiry responses and not
  // to a link.
  const uint8_t st = BTM_ReadInquiryRspTxPower(tx_power_cb);
  if (!started(st)) stackdrv_error("tx-power", st);
}

// --- Role switch and power modes.

void switch_cb(void* p) {
  const tBTM_ROLE_SWITCH_CMPL* r = static_cast<tBTM_ROLE_SWITCH_CMPL*>(p);
  StackdrvEvent("role-switch").addr("bdaddr", r->remote_bd_addr).code8("hci", r->hci_status).emit();
}

void verb_role_switch(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint32_t role = 0;
  if (!a.addr(0, bda) || !a.number(1, 0, 1, &role)) return;
  // Registered first so that the role-change report from bl_cb appears along with the completion
  // from switch_cb.
  ensure_registered();
  const uint8_t st = BTM_SwitchRole(bda, static_cast<uint8_t>(role), switch_cb);
  if (!started(st)) {
    stackdrv_error("role-switch", st);
    return;
  }
  // The name differs from the one switch_cb prints, which lets a script tell acceptance from
  // completion.
  StackdrvEvent("role-switch-started").num("status", st).emit();
}

// Shared by the four mode verbs; nums says how many numbers follow the address and must not exceed
// the four slots of v. For sniff (4), arguments 1 to 4 fill v[0] to v[3] and "force" is looked for
// at index 5. For hold (2), v[2] and v[3] stay 0 and "force" is at index 3.
void set_mode(const StackdrvArgs& a, const char* verb, uint8_t mode, size_t nums) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  uint32_t v[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < nums; ++i)
    if (!a.number(i + 1, 0, 0xFFFF, &v[i])) return;
  // Must come before BTM_SetPowerMode, which needs the id this call obtains.
  ensure_registered();
  uint32_t force = 0;
  if (a.count() > nums + 1 && a.at(nums + 1) == "force") force = BTM_PM_MD_FORCE;
  // The order of the members follows the usage text: maximum, minimum, attempt, timeout, then the
  // mode with the force flag merged in.
  const tBTM_PM_PWR_MD md{static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2]),
                          static_cast<uint16_t>(v[3]), static_cast<uint8_t>(mode | force)};
  const uint8_t st = BTM_SetPowerMode(g_pm_id, bda, &md);
  // A stored request counts as accepted too: the device manager keeps it and applies it later. The
  // status in the line tells the cases apart, and the actual change is reported by pm_cb.
  if (st != BTM_SUCCESS && st != BTM_CMD_STARTED && st != BTM_CMD_STORED) {
    stackdrv_error(verb, st);
    return;
  }
  StackdrvEvent(verb).addr("bdaddr", bda).num("status", st).emit();
}

void verb_sniff(const StackdrvArgs& a) { set_mode(a, "sniff", BTM_PM_MD_SNIFF, 4); }
void verb_park(const StackdrvArgs& a) { set_mode(a, "park", BTM_PM_MD_PARK, 2); }
void verb_hold(const StackdrvArgs& a) { set_mode(a, "hold", BTM_PM_MD_HOLD, 2); }
// With no numbers to read, only the address is used, and the table's limit of one argument leaves
// no room for "force".
void verb_active(const StackdrvArgs& a) { set_mode(a, "active", BTM_PM_MD_ACTIVE, 0); }

void verb_ssr(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint32_t lat = 0, rmt = 0, loc = 0;
  if (!a.addr(0, bda) || !a.number(1, 0, 0xFFFF, &lat) || !a.number(2, 0, 0xFFFF, &rmt) ||
      !a.number(3, 0, 0xFFFF, &loc))
    return;
  const uint8_t st = BTM_SetSsrParams(bda, static_cast<uint16_t>(lat), static_cast<uint16_t>(rmt),
                                      static_cast<uint16_t>(loc));
  // BTM_CMD_STORED means the values wait for the next sniff mode, so it is a success here.
  if (st != BTM_SUCCESS && st != BTM_CMD_STORED) {
    stackdrv_error("ssr", st);
    return;
  }
  StackdrvEvent("ssr").addr("bdaddr", bda).num("status", st).emit();
}

void verb_power_mode(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  uint8_t mode = 0;
  const uint8_t st = BTM_ReadPowerMode(bda, &mode);
  if (st != BTM_SUCCESS) {
    stackdrv_error("power-mode-read", st);
    return;
  }
  // Named apart from the power-mode lines of pm_cb, so an answer to this query is not taken for a
  // mode change.
  StackdrvEvent("power-mode-read").addr("bdaddr", bda).num("mode", mode).emit();
}

constexpr StackdrvRun kStack = StackdrvRun::kStackTask;

// The two numbers in each entry are the least and greatest argument counts. They must agree with
// the handler: sniff takes 5 or 6, the address with four numbers and an optional "force".
const StackdrvVerb btm_link_verbs[] = {
    {"inquiry", "[DURATION [MAX [DUP [LIMITED]]]]",
     "general (or limited) inquiry, DURATION x 1.28 s (default 4), at most MAX results (0 none), DUP 1 reports RSSI "
     "rises",
     "inquiry status=1; inq-result bdaddr=ADDR class=HEX rssi_valid=0|1 rssi=N psrm=N clock=0xCCCC "
     "[eir_name=\"TEXT\"]; inq-complete status=N results=N",
     0, 4, kStack, verb_inquiry},
    {"inquiry-cancel", "", "cancels the inquiry (no completion line follows)", "inquiry-cancel status=N", 0, 0,
     kStack, verb_inquiry_cancel},
    {"inq-db", "ADDR", "the number of inquiry database entries and whether ADDR has one",
     "inq-db entries=N bdaddr=ADDR found=0|1", 1, 1, kStack, verb_inq_db},
    {"remote-name", "ADDR", "reads a peer's name (40 s guard)", "remote-name bdaddr=ADDR status=N name=\"TEXT\"", 1,
     1, kStack, verb_remote_name},
    {"discoverable", "MODE [WINDOW INTERVAL]", "0 non-discoverable, 1 limited, 2 general; scan slots (0 default)",
     "discoverable mode=N", 1, 3, kStack, verb_discoverable},
    {"connectable", "MODE [WINDOW INTERVAL]", "0 non-connectable, 1 connectable; scan slots (0 default)",
     "connectable mode=N", 1, 3, kStack, verb_connectable},
    {"class", "HEX", "sets the class of device (3 bytes, most significant first)", "class class=HEX", 1, 1, kStack,
     verb_class},
    {"acl-watch", "", "prints link and role reports from now on", "acl-watch links=N", 0, 0, kStack, verb_acl_watch},
    {"acl-connect", "ADDR", "pages the peer (Create Connection through the paging gate)",
     "acl-connect bdaddr=ADDR; acl-up bdaddr=ADDR handle=0xHHHH role=0|1 features=HEX", 1, 1, kStack,
     verb_acl_connect},
    {"acl-disconnect", "ADDR", "drops the link (reason 0x13)",
     "acl-disconnect bdaddr=ADDR; acl-down bdaddr=ADDR reason=0xRR", 1, 1, kStack, verb_acl_disconnect},
    {"remote-features", "ADDR", "the link's peer features, version, role and packet types",
     "remote-features bdaddr=ADDR features=HEX lmp_version=N manufacturer=0xMMMM role=N packet_types=0xTTTT", 1, 1,
     kStack, verb_remote_features},
    {"rssi", "ADDR", "reads the link's RSSI", "rssi status=N hci=0xSS rssi=N", 1, 1, kStack, verb_rssi},
    {"link-quality", "ADDR", "reads the link quality", "link-quality status=N hci=0xSS quality=N", 1, 1, kStack,
     verb_link_quality},
    {"tx-power", "", "reads the inquiry-response transmit power", "tx-power status=N hci=0xSS dbm=N", 0, 0, kStack,
     verb_tx_power},
    {"role-switch", "ADDR ROLE", "switches to ROLE (0 master, 1 slave)",
     "role-switch-started status=N; role-switch bdaddr=ADDR hci=0xSS; role-change bdaddr=ADDR role=N status=0xSS",
     2, 2, kStack, verb_role_switch},
    {"sniff", "ADDR MAX MIN ATTEMPT TIMEOUT [force]", "asks for sniff mode",
     "sniff bdaddr=ADDR status=N; power-mode bdaddr=ADDR status=N value=N hci=0xSS", 5, 6, kStack, verb_sniff},
    {"park", "ADDR MAX MIN [force]", "asks for park state (beacon interval limits)",
     "park bdaddr=ADDR status=N; power-mode ...", 3, 4, kStack, verb_park},
    {"hold", "ADDR MAX MIN [force]", "asks for hold mode", "hold bdaddr=ADDR status=N; power-mode ...", 3, 4, kStack,
     verb_hold},
    {"active", "ADDR", "asks for active mode (exit sniff or park)", "active bdaddr=ADDR status=N; power-mode ...", 1,
     1, kStack, verb_active},
    {"ssr", "ADDR MAX_LATENCY MIN_REMOTE_TIMEOUT MIN_LOCAL_TIMEOUT",
     "sniff subrating now (active or sniff) or with the next sniff", "ssr bdaddr=ADDR status=0|13", 4, 4, kStack,
     verb_ssr},
    {"power-mode-read", "ADDR", "the link's power-mode state (0 active, 1 hold, 2 sniff, 3 park, 5 pending)",
     "power-mode-read bdaddr=ADDR mode=N", 1, 1, kStack, verb_power_mode},
};

}  // namespace

const StackdrvVerbTable stackdrv_btm_link_verbs = stackdrv_table("device manager: peers and links", btm_link_verbs);
