// Security verbs of the stack driver: service security, the security mode
// and pairable mode, bonding with a PIN or simple pairing, the user's
// answers (PIN, confirmation, passkey, authorization), device records, and
// an event line for every security callback. The driver stands in for the
// application layer: it registers the callbacks on its first security verb
// and keeps the link keys it is given in memory to hand back when the
// controller asks. No event line ever carries a PIN, passkey, numeric value
// or key. Everything runs in the stack task.
#include <cstring>
#include <string>

#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_sec.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

// Each verb parses its arguments, calls the stack and emits an event with the immediate result,
// while each callback reports what the stack asks or tells and returns without waiting for the
// user. A request and its answer are therefore two separate steps: a callback emits a request
// event, and a later verb such as sec-pin or sec-confirm sends the reply for the same address. The
// callbacks and verbs share the key table, the IO capability and the registration flag. The verbs
// that start something register the callbacks first; the ones that answer, cancel, delete or list
// do not.
struct StoredKey {
  bool used;
  BD_ADDR bda;
  LINK_KEY key;
  uint8_t type;
};
// One slot per peer, found by address and valid only while used is set. With all 16 slots taken, a
// new peer's key is not kept, and a later request for it reports known=0.
StoredKey g_keys[16];
// Read when the stack asks for IO capabilities, so a change by sec-io-cap counts from the next
// such request on.
uint8_t g_io_cap = BTM_IO_CAP_IO;
bool g_registered = false;

// The result points into g_keys itself, so callers can change or clear the slot in place. Slots
// with used unset are skipped even if they still hold an old address.
StoredKey* find_key(const BD_ADDR bda) {
  for (StoredKey& k : g_keys)
    if (k.used && bdcmp(k.bda, bda) == 0) return &k;
  return nullptr;
}

uint8_t cb_authorize(const BD_ADDR bda, const DEV_CLASS, const char*, const char* service, uint8_t id, BOOLEAN orig) {
  // A null service name becomes an empty text, so the event has the same fields in either case.
  StackdrvEvent("sec-authorize").addr("bdaddr", bda).text("service", service ? service : "").num("id", id)
      .num("orig", orig).emit();
  return BTM_CMD_STARTED;  // answered by sec-authorize
}
// Only announces the request. The PIN itself follows through sec-pin, which calls BTM_PINCodeReply
// for this address.
uint8_t cb_pin(const BD_ADDR bda, const DEV_CLASS, const char* name) {
  StackdrvEvent("sec-pin-request").addr("bdaddr", bda).text("name", name ? name : "").emit();
  return 0;
}
// Stores a new key or replaces the peer's old one. The event is emitted even when no slot was
// free, so it tells that a key arrived, not that it was kept.
uint8_t cb_link_key(const BD_ADDR bda, const DEV_CLASS, const char*, const LINK_KEY key, uint8_t type) {
  StoredKey* k = find_key(bda);
  for (StoredKey& e : g_keys) {
    // A slot found by address wins over a free one, which keeps a peer from getting two entries.
    // Otherwise the first free slot is taken: with slots 0 and 1 in use, the third pass picks slot
    // 2 and the fourth ends the loop.
    if (k) break;
    if (!e.used) k = &e;
  }
  if (k) {
    k->used = true;
    bdcpy(k->bda, bda);
    std::memcpy(k->key, key, LINK_KEY_LEN);
    k->type = type;
  }
  StackdrvEvent("sec-link-key").addr("bdaddr", bda).num("type", type).emit();
  return 0;
}
uint8_t cb_link_key_req(const BD_ADDR bda, LINK_KEY key) {
  const StoredKey* k = find_key(bda);
  StackdrvEvent("sec-link-key-request").addr("bdaddr", bda).num("known", k ? 1 : 0).emit();
  // Without a stored key the caller's buffer stays untouched, and the nonzero result tells the
  // stack that there is none.
  if (!k) return 1;
  std::memcpy(key, k->key, LINK_KEY_LEN);
  return 0;
}
uint8_t cb_auth_complete(const BD_ADDR bda, const DEV_CLASS, const char*, int result) {
  // The int result is cut to its low 8 bits, so -1 would be shown as 255.
  StackdrvEvent("sec-auth-complete").addr("bdaddr", bda).num("status", static_cast<uint8_t>(result)).emit();
  return 0;
}
uint8_t cb_abort(const BD_ADDR bda, const DEV_CLASS, const char*) {
  StackdrvEvent("sec-abort").addr("bdaddr", bda).emit();
  return 0;
}
void cb_bond_cancel(uint8_t result) { StackdrvEvent("sec-bond-cancel").num("status", result).emit(); }
// The IO capability request is the only event that is answered here, by writing into the event
// data. The others are just reported, and an event without a case returns BTM_SUCCESS with no line
// at all.
uint8_t cb_sp(uint8_t event, tBTM_SP_EVT_DATA* p) {
  switch (event) {
    case BTM_SP_IO_REQ_EVT:
      // Set before the event is built, so the line shows the capability really answered. The
      // authentication requirement stays as the stack filled it in.
      p->io_req.io_cap = g_io_cap;
      StackdrvEvent("sec-io-request").addr("bdaddr", p->io_req.bd_addr).num("io_cap", p->io_req.io_cap)
          .num("auth", p->io_req.auth_req).num("orig", p->io_req.is_orig).emit();
      break;
    case BTM_SP_IO_RSP_EVT:
      StackdrvEvent("sec-io-response").addr("bdaddr", p->io_rsp.bd_addr).num("io_cap", p->io_rsp.io_cap)
          .num("auth", p->io_rsp.auth_req).emit();
      break;
    case BTM_SP_CFM_REQ_EVT:
      StackdrvEvent("sec-confirm-request").addr("bdaddr", p->cfm_req.bd_addr).num("just_works", p->cfm_req.just_works)
          .emit();
      break;
    case BTM_SP_KEY_NOTIF_EVT:
      StackdrvEvent("sec-passkey-notification").addr("bdaddr", p->key_notif.bd_addr).emit();
      break;
    case BTM_SP_KEY_REQ_EVT:
      StackdrvEvent("sec-passkey-request").addr("bdaddr", p->key_req.bd_addr).emit();
      break;
    case BTM_SP_KEYPRESS_EVT:
      StackdrvEvent("sec-keypress").addr("bdaddr", p->key_press.bd_addr).num("type", p->key_press.notif_type).emit();
      break;
    case BTM_SP_COMPLT_EVT:
      StackdrvEvent("sec-sp-complete").addr("bdaddr", p->complt.bd_addr).num("status", p->complt.status).emit();
      break;
    case BTM_SP_UPGRADE_EVT:
      StackdrvEvent("sec-upgrade").addr("bdaddr", p->upgrade.bd_addr).emit();
      break;
  }
  return BTM_SUCCESS;
}

// The entries are matched by position, so their order must follow the members of tBTM_APPL_INFO.
// The table has static lifetime, so the pointer given to BTM_SecRegister stays valid for the whole
// run.
const tBTM_APPL_INFO kCallbacks = {cb_authorize,     cb_pin,   cb_link_key,    cb_link_key_req,
                                   cb_auth_complete, cb_abort, cb_bond_cancel, cb_sp};

void ensure_registered() {
  if (g_registered) return;
  BTM_SecRegister(&kCallbacks);
  g_registered = true;
}

void access_cb(const BD_ADDR bda, void*, uint8_t result) {
  StackdrvEvent("sec-access").addr("bdaddr", bda).num("result", result).emit();
}

void verb_register(const StackdrvArgs&) {
  // Clearing the flag makes the next call register again even if an earlier verb already did.
  g_registered = false;
  ensure_registered();
  StackdrvEvent("sec-register").num("status", 0).emit();
}

void verb_mode(const StackdrvArgs& a) {
  // Runs before the argument is checked, so even a call with a bad mode leaves the callbacks
  // registered.
  ensure_registered();
  uint32_t mode = 0;
  if (!a.number(0, 1, 5, &mode)) return;
  BTM_SetSecurityMode(static_cast<uint8_t>(mode));
  // The mode is read back from the stack, so the event shows what is in force rather than what was
  // asked for.
  StackdrvEvent("sec-mode").num("mode", BTM_GetSecurityMode()).emit();
}

void verb_pairable(const StackdrvArgs& a) {
  ensure_registered();
  uint32_t allow = 0, only_paired = 0;
  if (!a.number(0, 0, 1, &allow) || !a.number(1, 0, 1, &only_paired)) return;
  BTM_SetPairableMode(allow ? TRUE : FALSE, only_paired ? TRUE : FALSE);
  StackdrvEvent("sec-pairable").num("allow", allow).num("only_paired", only_paired).emit();
}

void verb_io_cap(const StackdrvArgs& a) {
  ensure_registered();
  uint32_t cap = 0;
  if (!a.number(0, 0, 3, &cap)) return;
  g_io_cap = static_cast<uint8_t>(cap);
  StackdrvEvent("sec-io-cap").num("io_cap", cap).emit();
}

void verb_service(const StackdrvArgs& a) {
  ensure_registered();
  uint32_t orig = 0, id = 0, flags = 0, psm = 0, proto = 0, chan = 0;
  // Argument 1 is the name and is taken as text, hence the gap in the indexes. The limits for id,
  // flags and PSM match the 8 and 16 bit casts below, so no value is cut short.
  if (!a.number(0, 0, 1, &orig) || !a.number(2, 0, 255, &id) || !a.number(3, 0, 0xFFFF, &flags) ||
      !a.number(4, 0, 0xFFFF, &psm) || !a.number(5, 0, 0xFFFFFFFF, &proto) || !a.number(6, 0, 0xFFFFFFFF, &chan))
    return;
  const BOOLEAN ok = BTM_SetSecurityLevel(orig ? TRUE : FALSE, a.at(1).c_str(), static_cast<uint8_t>(id),
                                          static_cast<uint16_t>(flags), static_cast<uint16_t>(psm), proto, chan);
  if (!ok) {
    stackdrv_error("sec-service", "refused");
    return;
  }
  StackdrvEvent("sec-service").text("name", a.at(1)).num("id", id).emit();
}

// A PIN argument: 1 to 16 characters, or "-" for none.
bool pin_arg(const StackdrvArgs& a, size_t i, std::string* pin) {
  // A missing word counts as no PIN too, which lets sec-bond be called with the address alone.
  if (a.count() <= i || a.at(i) == "-") {
    pin->clear();
    return true;
  }
  *pin = a.at(i);
  if (pin->size() > 16) return a.fail(i, "pin-longer-than-16");
  return true;
}

void verb_bond(const StackdrvArgs& a) {
  ensure_registered();
  BD_ADDR bda;
  std::string pin;
  if (!a.addr(0, bda) || !pin_arg(a, 1, &pin)) return;
  // The PIN goes over as a length and bytes; a length of 0 means that none was given in advance.
  // The status is only the immediate answer, and the outcome comes with sec-auth-complete.
  const uint8_t st = BTM_SecBond(bda, static_cast<uint8_t>(pin.size()),
                                 reinterpret_cast<const uint8_t*>(pin.data()), nullptr);
  StackdrvEvent("sec-bond").addr("bdaddr", bda).num("status", st).emit();
}

void verb_bond_cancel(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  // Named apart from sec-bond-cancel, which the callback emits, so that the request and its result
  // can be told from each other.
  StackdrvEvent("sec-bond-cancel-request").addr("bdaddr", bda).num("status", BTM_SecBondCancel(bda)).emit();
}

void verb_pin(const StackdrvArgs& a) {
  BD_ADDR bda;
  std::string pin;
  if (!a.addr(0, bda) || !pin_arg(a, 1, &pin)) return;
  // An empty PIN is turned into an error status, which refuses the request instead of answering it
  // with zero characters.
  BTM_PINCodeReply(bda, pin.empty() ? BTM_ERR_PROCESSING : BTM_SUCCESS, static_cast<uint8_t>(pin.size()),
                   reinterpret_cast<const uint8_t*>(pin.data()), nullptr);
  StackdrvEvent("sec-pin").addr("bdaddr", bda).num("given", pin.empty() ? 0 : 1).emit();
}

void verb_confirm(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint32_t yes = 0;
  if (!a.addr(0, bda) || !a.number(1, 0, 1, &yes)) return;
  BTM_ConfirmReqReply(yes ? BTM_SUCCESS : BTM_NOT_AUTHENTICATED, bda);
  StackdrvEvent("sec-confirm").addr("bdaddr", bda).num("accept", yes).emit();
}

void verb_passkey(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  uint32_t passkey = 0;
  // Checked before the number is parsed, because "-" is no number. On refusal the passkey stays 0
  // and the status carries the answer.
  const bool refuse = a.at(1) == "-";
  // Any 32-bit value reaches the stack, which refuses one above 999999.
  if (!refuse && !a.number(1, 0, 0xFFFFFFFF, &passkey)) return;
  BTM_PasskeyReqReply(refuse ? BTM_NOT_AUTHENTICATED : BTM_SUCCESS, bda, passkey);
  StackdrvEvent("sec-passkey").addr("bdaddr", bda).num("given", refuse ? 0 : 1).emit();
}

void verb_authorize(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint32_t result = 0;
  if (!a.addr(0, bda) || !a.number(1, 0, 255, &result)) return;
  // Any code from 0 to 255 is passed on, so refusals with different reasons can be tried as well
  // as a grant.
  BTM_DeviceAuthorized(bda, static_cast<uint8_t>(result), nullptr);
  StackdrvEvent("sec-authorize-reply").addr("bdaddr", bda).num("result", result).emit();
}

void verb_access(const StackdrvArgs& a) {
  ensure_registered();
  BD_ADDR bda;
  uint32_t psm = 0, orig = 0;
  if (!a.addr(0, bda) || !a.number(1, 0, 0xFFFF, &psm) || !a.number(2, 0, 1, &orig)) return;
  // The returned status and the result given to access_cb are reported as separate events,
  // sec-access-request and sec-access.
  const uint8_t st = btm_sec_l2cap_access_req(bda, static_cast<uint16_t>(psm), BTM_GetHCIConnHandle(bda),
                                              orig ? TRUE : FALSE, access_cb, nullptr);
  StackdrvEvent("sec-access-request").addr("bdaddr", bda).num("status", st).emit();
}

void verb_delete(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  const BOOLEAN ok = BTM_SecDeleteDevice(bda);
  // The key is dropped only when the stack deleted its record. If it refuses, the key stays and
  // can still be handed back on request.
  if (ok) {
    if (StoredKey* k = find_key(bda)) {
      // The key bytes are wiped before the slot is released, since clearing used alone would leave
      // them in memory.
      std::memset(k->key, 0, LINK_KEY_LEN);
      k->used = false;
    }
  }
  StackdrvEvent("sec-delete").addr("bdaddr", bda).num("deleted", ok ? 1 : 0).emit();
}

// Walks the stack's own record table and skips unused entries. The count comes last and so marks
// the end of the list; with no records it is the only line, with count=0.
void verb_list(const StackdrvArgs&) {
  int n = 0;
  for (const tBTM_SEC_DEV_REC& r : btm_cb.sec.sec_dev_rec) {
    if (!(r.sec_flags & BTM_SEC_FLAG_IN_USE)) continue;
    ++n;
    StackdrvEvent("sec-device").addr("bdaddr", r.bd_addr).code8("flags", r.sec_flags)
        .num("key_type", r.link_key_type).code8("sm4", r.sm4).code16("handle", r.hci_handle)
        .text("name", r.sec_bd_name).emit();
  }
  StackdrvEvent("sec-list").num("count", static_cast<uint64_t>(n)).emit();
}

// The two numbers after the answer text are the fewest and most arguments: sec-bond has 1 and 2
// because its PIN is optional, sec-pin has 2 and 2. Keep them in step with the indexes that the
// verb reads.
const StackdrvVerb sec_verbs[] = {
    {"sec-register", "", "registers the driver as the application's security callbacks (done by any sec verb)",
     "sec-register status=0", 0, 0, StackdrvRun::kStackTask, verb_register},
    {"sec-mode", "MODE", "sets the security mode (1 to 5)", "sec-mode mode=N", 1, 1, StackdrvRun::kStackTask,
     verb_mode},
    {"sec-pairable", "ALLOW ONLY_PAIRED", "pairing allowed, connections of paired peers only",
     "sec-pairable allow=N only_paired=N", 2, 2, StackdrvRun::kStackTask, verb_pairable},
    {"sec-io-cap", "CAP", "the IO capability the driver answers with (0 display, 1 yes/no, 2 keyboard, 3 none)",
     "sec-io-cap io_cap=N", 1, 1, StackdrvRun::kStackTask, verb_io_cap},
    {"sec-service", "ORIG NAME ID FLAGS PSM PROTO CHAN", "registers service security",
     "sec-service name=\"NAME\" id=N", 7, 7, StackdrvRun::kStackTask, verb_service},
    {"sec-bond", "ADDR [PIN|-]", "bonds with a peer, with a PIN given in advance or none",
     "sec-bond bdaddr=ADDR status=N; then sec-auth-complete", 1, 2, StackdrvRun::kStackTask, verb_bond},
    {"sec-bond-cancel", "ADDR", "cancels a bonding", "sec-bond-cancel-request bdaddr=ADDR status=N", 1, 1,
     StackdrvRun::kStackTask, verb_bond_cancel},
    {"sec-pin", "ADDR PIN|-", "answers a PIN request (- refuses)", "sec-pin bdaddr=ADDR given=0|1", 2, 2,
     StackdrvRun::kStackTask, verb_pin},
    {"sec-confirm", "ADDR 0|1", "answers a numeric comparison", "sec-confirm bdaddr=ADDR accept=N", 2, 2,
     StackdrvRun::kStackTask, verb_confirm},
    {"sec-passkey", "ADDR VALUE|-", "answers a passkey request (- refuses)", "sec-passkey bdaddr=ADDR given=0|1", 2,
     2, StackdrvRun::kStackTask, verb_passkey},
    {"sec-authorize", "ADDR RESULT", "answers an authorization request (0 grants)",
     "sec-authorize-reply bdaddr=ADDR result=N", 2, 2, StackdrvRun::kStackTask, verb_authorize},
    {"sec-access", "ADDR PSM ORIG", "asks for an L2CAP channel's security",
     "sec-access-request bdaddr=ADDR status=N; sec-access bdaddr=ADDR result=N", 3, 3, StackdrvRun::kStackTask,
     verb_access},
    {"sec-delete", "ADDR", "deletes a device record (refused while connected)", "sec-delete bdaddr=ADDR deleted=0|1",
     1, 1, StackdrvRun::kStackTask, verb_delete},
    {"sec-list", "", "lists the device records",
     "sec-device bdaddr=ADDR flags=0xFF key_type=N sm4=0xSS handle=0xHHHH name=\"NAME\" ...; sec-list count=N", 0, 0,
     StackdrvRun::kStackTask, verb_list},
};

}  // namespace

// Events of the security callbacks: sec-authorize, sec-pin-request,
// sec-link-key (type only), sec-link-key-request, sec-auth-complete,
// sec-abort, sec-bond-cancel, sec-io-request, sec-io-response,
// sec-confirm-request, sec-passkey-notification, sec-passkey-request,
// sec-keypress, sec-sp-complete, sec-upgrade.
const StackdrvVerbTable stackdrv_sec_verbs = stackdrv_table("security", sec_verbs);
