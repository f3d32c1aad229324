// Fuzz target of the security manager: the controller's security events
// (connection request and complete, disconnection, PIN and link-key
// requests, link-key notification, IO capabilities, confirmation, passkey
// request and notification, keypress, simple pairing complete, host
// features, authentication complete, encryption change, remote names) in
// any order, mixed with the user's answers, bonding, access requests and
// time passing, fed through the stack task's event dispatch.
//
// Input:
//   byte 0  the setting: bit 0 security mode 4 (else 2), bit 1 pairing
//           disabled, bit 2 the application's callbacks registered, bits
//           3-4 the local IO capability, bit 5 a fixed PIN, bit 6 a service
//           that needs authentication, encryption and authorization;
//   then    records: a byte n and n bytes of one HCI event as it came from
//           the transport; n = 0xFF lets the next byte's count of seconds
//           pass; n = 0xFE takes the next two bytes as a user action and
//           its argument (the peer is one of four by the argument's low bits).
//
// Each event buffer's bytes past its length are poisoned while it is
// handled; every record given to a callback is read whole. Afterwards every
// command handed to the HCI task is well-formed and every pool is back to
// its free count.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "main/ksv_bringup.h"
#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_areas.h"
#include "stack/btm/btm_int.h"
#include "stack/btm/btm_sec.h"
#include "stack/btu/btu.h"
#include "tests/fuzz/hci/fuzz_guard.h"
#include "tests/fuzz/support/stack_fuzz.h"
#include "transport/userial.h"

namespace {

constexpr size_t kMaxRecordsPerInput = 96;
constexpr uint8_t kActionRecord = 0xFE;
// Peers the events most likely name: the addresses of the seeds.
constexpr BD_ADDR kPeers[4] = {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
                               {0x00, 0x11, 0x22, 0x33, 0x44, 0x66},
                               {0x00, 0x1E, 0xA4, 0x00, 0x00, 0x01},
                               {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42}};

void TouchPeer(const BD_ADDR a, const DEV_CLASS dc, const char* name) {
  hci_fuzz::Touch(a, BD_ADDR_LEN);
  hci_fuzz::Touch(dc, DEV_CLASS_LEN);
  if (name) hci_fuzz::Touch(reinterpret_cast<const uint8_t*>(name), std::strlen(name) + 1);
}
uint8_t Authorize(const BD_ADDR a, const DEV_CLASS dc, const char* n, const char* s, uint8_t, BOOLEAN) {
  TouchPeer(a, dc, n);
  if (s) hci_fuzz::Touch(reinterpret_cast<const uint8_t*>(s), std::strlen(s) + 1);
  return a[5] & 1 ? BTM_SUCCESS : BTM_CMD_STARTED;
}
uint8_t Pin(const BD_ADDR a, const DEV_CLASS dc, const char* n) {
  TouchPeer(a, dc, n);
  return 0;
}
uint8_t NewKey(const BD_ADDR a, const DEV_CLASS dc, const char* n, const LINK_KEY k, uint8_t) {
  TouchPeer(a, dc, n);
  hci_fuzz::Touch(k, LINK_KEY_LEN);
  return 0;
}
uint8_t KeyReq(const BD_ADDR a, LINK_KEY k) {
  hci_fuzz::Touch(a, BD_ADDR_LEN);
  if (a[5] & 2) return 1;
  std::memset(k, 0x5A, LINK_KEY_LEN);
  return 0;
}
uint8_t AuthDone(const BD_ADDR a, const DEV_CLASS dc, const char* n, int) {
  TouchPeer(a, dc, n);
  return 0;
}
uint8_t Abort(const BD_ADDR a, const DEV_CLASS dc, const char* n) {
  TouchPeer(a, dc, n);
  return 0;
}
void BondCancel(uint8_t) {}
uint8_t Sp(uint8_t event, tBTM_SP_EVT_DATA* p) {
  hci_fuzz::Touch(reinterpret_cast<const uint8_t*>(p), sizeof(*p));
  if (event == BTM_SP_CFM_REQ_EVT && p->cfm_req.bd_addr[5] & 4) return BTM_NOT_AUTHENTICATED;
  return BTM_SUCCESS;
}
const tBTM_APPL_INFO kCallbacks = {Authorize, Pin, NewKey, KeyReq, AuthDone, Abort, BondCancel, Sp};

void Access(const BD_ADDR a, void*, uint8_t) { hci_fuzz::Touch(a, BD_ADDR_LEN); }

void Action(uint8_t what, uint8_t arg) {
  const uint8_t* peer = kPeers[arg & 3];
  const uint8_t pin[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', '3', '4', '5', '6'};
  switch (what % 12) {
    case 0: BTM_PINCodeReply(peer, arg & 4 ? 1 : 0, static_cast<uint8_t>(arg >> 3), pin, nullptr); break;
    case 1: BTM_ConfirmReqReply(arg & 4 ? BTM_SUCCESS : BTM_ERR_PROCESSING, peer); break;
    case 2: BTM_PasskeyReqReply(arg & 4 ? 1 : 0, peer, static_cast<uint32_t>(arg) * 4099u); break;
    case 3: BTM_SecBond(peer, static_cast<uint8_t>(arg >> 3), pin, nullptr); break;
    case 4: BTM_SecBondCancel(peer); break;
    case 5: btm_sec_l2cap_access_req(peer, arg & 8 ? 3 : 0x19, static_cast<uint16_t>(arg >> 4), arg & 4, Access, nullptr); break;
    case 6: btm_sec_mx_access_request(peer, 3, arg & 4, BTM_SEC_PROTO_RFCOMM, arg >> 4, Access, nullptr); break;
    case 7: BTM_SetEncryption(peer, Access, nullptr); break;
    case 8: BTM_DeviceAuthorized(peer, arg & 4 ? 0 : 10, nullptr); break;
    case 9: BTM_SecDeleteDevice(peer); break;
    case 10: btm_sec_disconnect(static_cast<uint16_t>(arg >> 4), 0x13); break;
    default: btm_sec_abort_access_req(peer); break;
  }
}

// A user action record: the next two bytes are the action and its argument.
bool ActionRecord(uint8_t n, zml::ByteReader& in) {
  if (n != kActionRecord) return false;
  const uint8_t what = in.remaining() ? in.u8() : 0;
  const uint8_t arg = in.remaining() ? in.u8() : 0;
  Action(what, arg);
  return true;
}

void Prelude(uint8_t setup) {
  stack_fuzz::StartStack();
  stack_fuzz::DeviceUp();
  btm_cb.devcb.local_version.hci_version = 4;
  btm_cb.security_mode = (setup & 0x01) ? BTM_SEC_MODE_SP : BTM_SEC_MODE_SERVICE;
  BTM_SetPairableMode((setup & 0x02) ? FALSE : TRUE, FALSE);
  if (setup & 0x04) BTM_SecRegister(&kCallbacks);
  btm_cb.devcb.loc_io_caps = (setup >> 3) & 0x03;
  if (setup & 0x20) {
    static constexpr uint8_t kPin[4] = {'0', '0', '0', '0'};
    BTM_SetPinType(BTM_PIN_TYPE_FIXED, kPin, 4);
  }
  BTM_SetSecurityLevel(FALSE, "svc", 7, (setup & 0x40) ? 0x0007 : 0, 0x19, 0, 0);
  BTM_SetSecurityLevel(FALSE, "mux", 8, 0x0002, 3, BTM_SEC_PROTO_RFCOMM, 1);
}

void Teardown() {
  stack_fuzz::ReleaseSecurity();
  // Links L2CAP opened for a bonding hold their queued signalling; release
  // them before the next input clears L2CAP.
  stack_fuzz::ReleaseLinks();
  btm_inq_db_reset();
  stack_fuzz::ReleaseCommandFlow();
}

}  // namespace

uint32_t USERIAL_GetLineSpeed(uint8_t) { return 115200; }
void ksv_main_post_reset_init() {}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  stack_fuzz::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t setup = data[0];
  zml::ByteReader in(data + 1, size - 1);
  stack_fuzz::Btu().Run([&] {
    Prelude(setup);
    stack_fuzz::FeedRecords(in, kMaxRecordsPerInput, 40, stack_fuzz::DeliverEvent, ActionRecord);
    Teardown();
  });
  stack_fuzz::EndInput(stack_fuzz::CheckCommand);
  return 0;
}
