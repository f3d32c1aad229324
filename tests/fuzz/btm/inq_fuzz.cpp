// Fuzz target of the device manager's handling of inquiry results (standard,
// with RSSI, extended with EIR data) and remote-name answers, fed through
// the stack task's event dispatch as the controller would send them.
//
// Input:
//   byte 0  the inquiry: bits 0-1 the maximum responses (0, 1, 3, 40),
//           bit 2 report RSSI updates, bit 3 periodic instead of once,
//           bit 4 a remote-name request pending, bit 5 an inquiry filter
//           callback that drops every other address;
//   then    records: a byte n and n bytes of one HCI event as it came from
//           the transport; n = 0xFF instead lets the next byte's count of
//           seconds pass.
//
// Each event buffer's bytes past its length are poisoned while it is
// handled, so a handler reading past the event is caught; every result
// record, EIR area and name handed to a callback is read whole, and its EIR
// is walked with the public helpers. Afterwards the database holds at most
// its 40 entries, every command handed to the HCI task is well-formed and
// every pool is back to its free count.
#include <cstddef>
#include <cstdint>

#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "main/ksv_bringup.h"
#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_int.h"
#include "stack/btu/btu.h"
#include "tests/fuzz/hci/fuzz_guard.h"
#include "tests/fuzz/support/stack_fuzz.h"
#include "transport/hcisu.h"
#include "transport/userial.h"

namespace {

constexpr size_t kMaxEventsPerInput = 64;
constexpr uint8_t kMaxResps[4] = {0, 1, 3, 40};

void WalkEir(const uint8_t* eir) {
  hci_fuzz::Touch(eir, BTM_EIR_MAX_LEN);
  uint8_t list[BTM_EIR_MAX_LEN];
  uint8_t num = 0;
  for (uint8_t size : {uint8_t{2}, uint8_t{4}, uint8_t{16}}) {
    BTM_GetEirUuidList(eir, size, &num, list, static_cast<uint8_t>(sizeof(list) / size));
    if (static_cast<size_t>(num) * size > sizeof(list)) hci_fuzz::Fail("UUID list longer than its room");
  }
  for (uint8_t type = 0; type < 0x10; ++type) {
    uint8_t len = 0;
    const uint8_t* p = BTM_CheckEirData(eir, type, &len);
    if (p) {
      if (p < eir || p + len > eir + BTM_EIR_MAX_LEN) hci_fuzz::Fail("EIR element outside its area");
      hci_fuzz::Touch(p, len);
    }
  }
}

void ResultsCb(tBTM_INQ_RESULTS* r, const uint8_t* eir) {
  hci_fuzz::Touch(reinterpret_cast<const uint8_t*>(r), sizeof(*r));
  if (eir) WalkEir(eir);
  for (uint16_t u : BTM_EIR_UUID_LKUP_TBL) BTM_HasInquiryEirService(r, u);
}
void CmplCb(void* p) { hci_fuzz::Touch(static_cast<const uint8_t*>(p), sizeof(tBTM_INQUIRY_CMPL)); }
void ChangeCb(void* p, BOOLEAN) { hci_fuzz::Touch(static_cast<const uint8_t*>(p), sizeof(tBTM_INQ_INFO)); }
void NameCb(void* p) {
  const tBTM_REMOTE_DEV_NAME* n = static_cast<tBTM_REMOTE_DEV_NAME*>(p);
  if (n->length > BTM_MAX_REM_BD_NAME_LEN) hci_fuzz::Fail("remote name longer than 248 bytes");
  hci_fuzz::Touch(n->remote_bd_name, n->length);
}
BOOLEAN FilterCb(const BD_ADDR bda, const DEV_CLASS) { return (bda[5] & 1) ? TRUE : FALSE; }

void Prelude(uint8_t setup) {
  stack_fuzz::StartStack();
  stack_fuzz::DeviceUp();
  BTM_InquiryRegisterForChanges(ChangeCb);
  if (setup & 0x20) BTM_SetInquiryFilterCallback(FilterCb);

  tBTM_INQ_PARMS parms{};
  parms.mode = BTM_GENERAL_INQUIRY;
  parms.duration = 4;
  parms.max_resps = kMaxResps[setup & 0x03];
  parms.report_dup = (setup & 0x04) ? 1 : 0;
  if (setup & 0x08)
    BTM_SetPeriodicInquiryMode(&parms, 10, 6, ResultsCb);
  else
    BTM_StartInquiry(&parms, ResultsCb, CmplCb);
  // The filter step answered: the inquiry runs.
  static constexpr uint8_t kFilterDone[] = {0x0E, 0x04, 0x08, 0x05, 0x0C, 0x00};
  stack_fuzz::DeliverEvent(kFilterDone, sizeof(kFilterDone));
  if (setup & 0x10) {
    static constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
    BTM_ReadRemoteDeviceName(kPeer, NameCb);
  }
}

void Teardown() {
  if (BTM_ReadNumInqDbEntries() > BTM_INQ_DB_SIZE) hci_fuzz::Fail("database beyond its entries");
  btm_inq_db_reset();
  BTM_InquiryRegisterForChanges(nullptr);
  BTM_SetInquiryFilterCallback(nullptr);
  // A Connection Complete among the events gives L2CAP a link whose queued
  // information request holds a buffer: the links go before the pool check.
  stack_fuzz::ReleaseLinks();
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
    stack_fuzz::FeedRecords(in, kMaxEventsPerInput, 48);
    Teardown();
  });
  stack_fuzz::EndInput(stack_fuzz::CheckCommand);
  return 0;
}
