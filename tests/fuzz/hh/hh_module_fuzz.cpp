// Fuzz target of the HID-host module's receive side: the HID host's events
// for its devices (opens, closes with any reason, input and control data of
// any content, handshakes of any result, unplugs) mixed with the requests
// that set up what the answers are matched to, on the recording stand-ins
// of the unit tests.
//
// Input: records of an op byte, a handle byte (taken modulo 8) and, for the
// data ops, a length byte and that many bytes:
//   op % 8: 0 channel open, 1 channel close (reason from the next byte, bits
//   shifted in for the failed-open reasons), 2 interrupt data, 3 control
//   data, 4 handshake (result byte), 5 virtual unplug, 6 a transaction
//   request (type and parameter bytes), 7 add, open or remove the device.
// Afterwards the module is disabled, every connection closed, and every pool
// must be back to its count.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/hh/bta_hh_int.h"
#include "tests/fuzz/hci/fuzz_guard.h"
#include "tests/unit/hh/hh_doubles.h"

namespace {

hci_fuzz::PoolCounts g_pools;
const BD_ADDR kDev = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kDscp[] = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0};

void Cb(uint8_t event, tBTA_HH* p) {
  if (event == BTA_HH_GET_RPT_EVT && p->hs_data.rsp_data.rpt.data != nullptr)
    hci_fuzz::Touch(p->hs_data.rsp_data.rpt.data, p->hs_data.rsp_data.rpt.len);
  if (event == BTA_HH_GET_DSCP_EVT && p->dscp_info.dsc_list != nullptr)
    hci_fuzz::Touch(p->dscp_info.dsc_list, p->dscp_info.dl_len);
}

void Pump() {
  int n = 0;
  while (!hh_test::lower.posted.empty() && n++ < 1000) {
    BT_HDR* p = hh_test::lower.posted.front();
    hh_test::lower.posted.pop_front();
    if (bta_hh_hdl_event(p)) GKI_freebuf(p);
  }
}

BT_HDR* Buf(const uint8_t* p, size_t n) {
  auto* b = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (b == nullptr) return nullptr;
  b->event = 0;
  b->layer_specific = 0;
  b->offset = 8;
  b->len = static_cast<uint16_t>(n);
  if (n) std::memcpy(bt_hdr_payload(b), p, n);
  return b;
}

void Add() {
  tBTA_HH_DEV_DSCP_INFO info{};
  info.dl_len = sizeof(kDscp);
  info.dsc_list = const_cast<uint8_t*>(kDscp);
  BTA_HhAddDev(kDev, 0x8005, 0x40, 2, info);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hci_fuzz::GuardInit();
  GKI_init();
  g_pools.Snapshot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hh_test::lower = hh_test::Lower();
  BTA_HhEnable(0x36, Cb);
  Pump();
  Add();
  BTA_HhOpen(kDev, BTA_HH_PROTO_RPT_MODE, 0x37);
  Pump();
  size_t i = 0;
  int records = 0;
  while (i + 1 < size && records++ < 64) {
    const uint8_t op = data[i++] % 8;
    const uint8_t h = data[i++] % 8;
    hh_test::lower.calls.clear();
    switch (op) {
      case 0:
        hh_test::lower.dev_cb(h, HID_HDEV_EVT_OPEN, h, nullptr);
        break;
      case 1: {
        const uint8_t r = i < size ? data[i++] : 0;
        const uint32_t reason = (r & 0xC0) == 0xC0 ? 0x100u | (r & 0x3F) : (r & 0xC0) == 0x80 ? 0x200u : r;
        hh_test::lower.dev_cb(h, HID_HDEV_EVT_CLOSE, reason, nullptr);
        break;
      }
      case 2:
      case 3: {
        const size_t n = i < size ? data[i++] : 0;
        const size_t take = n < size - i ? n : size - i;
        BT_HDR* b = Buf(data + i, take);
        i += take;
        if (b != nullptr)
          hh_test::lower.dev_cb(h, op == 2 ? HID_HDEV_EVT_INTR_DATA : HID_HDEV_EVT_CTRL_DATA, 1, b);
        break;
      }
      case 4:
        hh_test::lower.dev_cb(h, HID_HDEV_EVT_HANDSHAKE, i < size ? data[i++] : 0, nullptr);
        break;
      case 5:
        hh_test::lower.dev_cb(h, HID_HDEV_EVT_VC_UNPLUG, 0, nullptr);
        break;
      case 6: {
        const uint8_t type = i < size ? data[i++] % 12 : 0;
        const uint8_t param = i < size ? data[i++] : 0;
        BT_HDR* b = (type == HID_TRANS_SET_REPORT || type == HID_TRANS_DATA) ? Buf(&param, 1) : nullptr;
        switch (type) {
          case HID_TRANS_CONTROL:
            BTA_HhSendCtrl(h, param);
            break;
          case HID_TRANS_GET_REPORT:
            BTA_HhGetReport(h, param & 3, param, param & 0x80 ? 64 : 0);
            break;
          case HID_TRANS_SET_REPORT:
            BTA_HhSetReport(h, param & 3, b);
            b = nullptr;
            break;
          case HID_TRANS_GET_PROTOCOL:
            BTA_HhGetProtoMode(h);
            break;
          case HID_TRANS_SET_PROTOCOL:
            BTA_HhSetProtoMode(h, param & 1);
            break;
          case HID_TRANS_GET_IDLE:
            BTA_HhGetIdle(h);
            break;
          case HID_TRANS_SET_IDLE:
            BTA_HhSetIdle(h, param);
            break;
          case HID_TRANS_DATA:
            BTA_HhSendData(h, b);
            b = nullptr;
            break;
          default:
            BTA_HhGetDscpInfo(h);
            break;
        }
        if (b != nullptr) GKI_freebuf(b);
        break;
      }
      default: {
        const uint8_t what = i < size ? data[i++] % 3 : 0;
        if (what == 0) Add();
        else if (what == 1) BTA_HhOpen(kDev, data[i - 1] & 0x80 ? BTA_HH_PROTO_BOOT_MODE : 0, 0x37);
        else BTA_HhRemoveDev(h);
        break;
      }
    }
    Pump();
  }
  BTA_HhDisable();
  Pump();
  for (uint8_t h = 0; h < BTA_HH_MAX_KNOWN && bta_hh_cb.p_cback != nullptr; ++h) {
    const uint8_t idx = bta_hh_cb.cb_index[h];
    if (idx < BTA_HH_MAX_KNOWN && bta_hh_cb.kdev[idx].state == BTA_HH_CONN_ST) {
      hh_test::lower.dev_cb(h, HID_HDEV_EVT_CLOSE, 0, nullptr);
      Pump();
    }
  }
  // A disable that still waits (a count the closes above did not reach) is
  // completed here, as the last close would.
  if (bta_hh_cb.p_cback != nullptr) bta_hh_disc_cmpl();
  while (!hh_test::lower.posted.empty()) {
    GKI_freebuf(hh_test::lower.posted.front());
    hh_test::lower.posted.pop_front();
  }
  g_pools.CheckAllReturned();
  return 0;
}
