// Fuzz target of HCI event dispatch: the stack task's command flow, its
// event table and the device manager's handlers of the reset sequence, fed
// events of any code, claimed length and actual length after a few commands
// were sent, so that Command Complete and Command Status matching runs
// against real copies, vendor-command callbacks and bring-up steps.
//
// Input:
//   byte 0  how far the reset sequence has gone (well-formed answers) before
//           the fuzzed events: 0 idle, 1 Reset sent, 2 Reset answered, 3
//           buffer sizes answered, 4 version and address answered, 5 device
//           up, 6 the maker's two queries after device up answered;
//   byte 1  extra commands sent first (one bit each: local name, stored
//           keys read, stored keys written, a vendor command, Create
//           Connection, Switch Role + Exit Sniff, Inquiry + eSCO set-up,
//           Read Local OOB Data);
//   then    records: a byte n and n bytes of one HCI event as it came from
//           the transport (n below what the event claims is a short buffer);
//           n = 0xFF instead lets the next byte's count of seconds pass.
//
// Each event buffer's bytes past its length are poisoned while it is
// handled, so a handler reading past the event is caught. Afterwards every
// command handed to the HCI task must be well-formed, every copy mirrored
// to the application task must hold no pairing secret, and every pool must
// be back to its free count.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decoders/hci_secrets.h"
#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "main/ksv_bringup.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_areas.h"
#include "stack/btm/btm_dev.h"
#include "stack/btm/btm_int.h"
#include "stack/btu/btu.h"
#include "stack/btu/hcidefs.h"
#include "stack/btu/hcimsgs.h"
#include "stack/l2cap/l2c_int.h"
#include "tests/fuzz/hci/fuzz_guard.h"
#include "tests/fuzz/support/stack_fuzz.h"
#include "transport/hcilp.h"
#include "transport/hcisu.h"
#include "transport/upio.h"
#include "transport/userial.h"

namespace {

constexpr size_t kMaxEventsPerInput = 48;

// --- Callbacks of the requests sent: each reads all it is given.
void ResetCb(void*) {}
void NameCb(void* p) {
  if (p) hci_fuzz::Touch(static_cast<const uint8_t*>(p), std::strlen(static_cast<const char*>(p)) + 1);
}
// Return parameters of the last Command Complete handled.
size_t g_last_ret_len = 0;

void KeysCb(void* p) {
  if (!p) return;
  const uint8_t* rec = static_cast<const uint8_t*>(p);
  if (rec[0] == BTM_CB_EVT_RETURN_LINK_KEYS) {
    hci_fuzz::Touch(rec, 2 + static_cast<size_t>(rec[1]) * (BD_ADDR_LEN + LINK_KEY_LEN));
    return;
  }
  // A success needs the whole answer: status and counts (Core v2.1 + EDR,
  // Vol 2, Part E, 7.3.8, 7.3.9, 7.3.10).
  const size_t whole = rec[0] == BTM_CB_EVT_READ_STORED_LINK_KEYS ? 5 : rec[0] == BTM_CB_EVT_WRITE_STORED_LINK_KEYS ? 2 : 3;
  if (rec[1] == 0 && g_last_ret_len < whole) hci_fuzz::Fail("a stored-key answer cut short was reported as success");
}
void VscCb(tBTM_VSC_CMPL* p) {
  if (p && p->p_param_buf) hci_fuzz::Touch(p->p_param_buf, p->param_len);
}
void VsEvtCb(uint8_t len, const uint8_t* p) {
  if (p) hci_fuzz::Touch(p, len);
}

// Handles one event as the stack task does one from the HCI task, with the
// bytes past the event poisoned meanwhile.
void Deliver(const uint8_t* bytes, size_t n) {
  BT_HDR* p = stack_fuzz::NewEvent(bytes, n);
  if (!p) return;
  // Command Complete: code, length, window, opcode, return parameters.
  if (p->len >= 5 && bytes[0] == 0x0E && bytes[1] >= 3) g_last_ret_len = std::min<size_t>(bytes[1], p->len - 2) - 3;
  stack_fuzz::HandlePoisoned(p, btu_process_mbox_msg);
  // Messages the stack task posted to itself (vendor commands, timer starts).
  for (int i = 0; i < 16; ++i) {
    BT_HDR* q = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0));
    if (!q) break;
    btu_process_mbox_msg(q);
  }
}

// A well-formed answer; its window lets every queued command go out, so
// that the next answers find their copies.
void Complete(uint16_t opcode, std::vector<uint8_t> ret) {
  std::vector<uint8_t> ev = {0x0E, static_cast<uint8_t>(3 + ret.size()), 0x08, static_cast<uint8_t>(opcode),
                             static_cast<uint8_t>(opcode >> 8)};
  ev.insert(ev.end(), ret.begin(), ret.end());
  Deliver(ev.data(), ev.size());
}

void Prelude(uint8_t stage, uint8_t extras) {
  stack_fuzz::StartStack();
  BTM_RegisterForVSEvents(VsEvtCb, TRUE);

  if (stage >= 1) BTM_DeviceReset(ResetCb);
  if (stage >= 2) Complete(HCI_RESET, {0x00});
  if (stage >= 3) Complete(HCI_READ_BUFFER_SIZE, {0x00, 0xFD, 0x03, 0x40, 0x08, 0x00, 0x08, 0x00});
  if (stage >= 4) {
    Complete(HCI_READ_LOCAL_VERSION_INFO, {0x00, 0x04, 0x00, 0x10, 0x04, 0xFF, 0xFF, 0x00, 0x10});
    Complete(HCI_READ_BD_ADDR, {0x00, 0x42, 0x00, 0x01, 0x01, 0xAA, 0x00});
  }
  if (stage >= 5) {
    Complete(0xFC6E, {0x00, 1, 2, 3, 4, 5, 6, 7, 8});
    Complete(HCI_READ_LOCAL_FEATURES, {0x00, 0xFF, 0xFF, 0x8F, 0xFE, 0x9B, 0xFF, 0x79, 0x83});
  }
  if (stage >= 6) {
    Complete(0xFC1D, {0x00, 1, 2, 3, 4, 5});
    Complete(0xFC79, {0x00, '-'});
  }

  static constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
  if (extras & 0x01) BTM_ReadLocalDeviceNameFromController(NameCb);
  if (extras & 0x02) BTM_ReadStoredLinkKey(nullptr, KeysCb);
  if (extras & 0x04) {
    BD_ADDR addrs[2] = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
    LINK_KEY keys[2];
    std::memset(keys, 0x5A, sizeof(keys));
    BTM_WriteStoredLinkKey(2, addrs, keys, KeysCb);
  }
  if (extras & 0x08) {
    static constexpr uint8_t params[] = {0x01, 0x02, 0x03};
    BTM_VendorSpecificCommand(0xFC4C, sizeof(params), params, VscCb);
  }
  if (extras & 0x10) btsnd_hcic_create_conn(kPeer, 0xCC18, 1, 0, 0, 1);
  if (extras & 0x20) {
    btsnd_hcic_switch_role(kPeer, 0);
    btsnd_hcic_exit_sniff_mode(0x0001);
  }
  if (extras & 0x40) {
    static constexpr LAP kGiac = {0x33, 0x8B, 0x9E};
    btsnd_hcic_inquiry(kGiac, 8, 0);
    btsnd_hcic_setup_esco_conn(0x0001, 8000, 8000, 10, 0x60, 1, 0x3F);
  }
  if (extras & 0x80) btsnd_hcic_read_local_oob_data();
}

void Teardown() {
  // What an input may leave queued in the device manager and L2CAP is let
  // go as a controller reset would, before the next input starts afresh.
  stack_fuzz::ReleaseSecurity();
  btm_inq_db_reset();
  stack_fuzz::ReleaseLinks();
  stack_fuzz::ReleaseCommandFlow();
}

// A copy the application task mirrors carries no pairing secret: blanking
// it again changes nothing.
void CheckMirrored(const BT_HDR* p) {
  const uint16_t cls = p->event & 0xFF00;
  uint8_t type;
  if (cls == MSG_CLASS_HCI_EVT) type = HCI_SECRET_PKT_EVENT;
  else if (cls == MSG_CLASS_HCI_CMD_TX) type = HCI_SECRET_PKT_COMMAND;
  else return;
  // The packet as its own length field gives it (the HCI task delivers
  // exactly that; a longer buffer fed here carries bytes that are no part
  // of the packet).
  const uint8_t* d = bt_hdr_payload(p);
  size_t len = p->len;
  if (type == HCI_SECRET_PKT_EVENT && len >= 2) len = std::min<size_t>(len, 2u + d[1]);
  if (type == HCI_SECRET_PKT_COMMAND && len >= 3) len = std::min<size_t>(len, 3u + d[2]);
  // Read Local OOB Extended Data (Core v4.1) is never sent by this stack:
  // an answer to it holds no value of ours.
  if (type == HCI_SECRET_PKT_EVENT && len >= 5 && d[0] == 0x0E && d[3] == 0x7D && d[4] == 0x0C) return;
  std::vector<uint8_t> copy(d, d + len);
  const std::vector<uint8_t> before = copy;
  hci_blank_secrets(type, copy.data(), copy.size());
  if (copy != before) {
    for (uint8_t b : before) std::fprintf(stderr, "%02x ", b);
    std::fprintf(stderr, "(type %u)\n", type);
    hci_fuzz::Fail("a pairing secret reached the HCI mirror");
  }
}

}  // namespace

// --- The serial port's line speed (the HCI task's senders, the wake lines
// and the serial controls are in tests/support/hci_task_doubles.cpp).
uint32_t USERIAL_GetLineSpeed(uint8_t baud) { return baud < 16 ? 115200 : 0; }

// --- The start-up code's post-reset step continues the reset at once.
void ksv_main_post_reset_init() { BTM_ContinueReset(); }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  stack_fuzz::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t stage = data[0] % 7;
  const uint8_t extras = data[1];
  zml::ByteReader in(data + 2, size - 2);

  stack_fuzz::Btu().Run([&] {
    Prelude(stage, extras);
    stack_fuzz::FeedRecords(in, kMaxEventsPerInput, 16, Deliver);
    Teardown();
  });
  stack_fuzz::EndInput(stack_fuzz::CheckCommand, CheckMirrored);
  return 0;
}
