// Test mode's controller side: the requests' byte layouts, the vendor
// commands of the maker's radio tests, the controller reset that leaves a
// test, and the device manager's callbacks, which are queued to the APPL
// task as test callback messages.
#include <cstring>

#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/btapp/zml_test.h"
#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "platform/log.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_dev.h"

namespace {

constexpr const char* kTag = "ZML-TST";

// Layer of a test callback message (BTAPP_TST_HCI_CBACK_EVT).
enum : uint16_t { TST_CB_VSC_CMPL = 0, TST_CB_DEV_STATUS = 1, TST_CB_VS_EVT = 2 };

// The status callback that the reset replaced, given back once the
// controller is up again so that normal operation hears of the controller
// as before.
tBTM_DEV_STATUS_CB prev_status_cb = nullptr;
bool status_cb_registered = false;

void ksv_dev_notify_cback(uint8_t status);

// A test callback message of layer ls with len payload bytes written by fill.
template <typename Fill>
void post_cback(const char* who, uint16_t ls, uint16_t len, Fill fill) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(BT_HDR_SIZE + len));
  if (p == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s(): out of GKI buffers", who);
    return;
  }
  p->event = BTAPP_TST_HCI_CBACK_EVT;
  p->len = len;
  p->offset = 0;
  p->layer_specific = ls;
  zml::ByteWriter w(bt_hdr_payload(p), len);
  fill(w);
  GKI_send_msg(APPL_TASK, TASK_MBOX_0, p);
}

void ksv_vs_tst_cmd_cback(tBTM_VSC_CMPL* p) {
  if (p == nullptr) return;
  const uint16_t n = p->p_param_buf ? p->param_len : 0;
  post_cback("ksv_vs_tst_cmd_cback", TST_CB_VSC_CMPL, static_cast<uint16_t>(4 + n), [&](zml::ByteWriter& w) {
    w.le16(p->opcode);
    w.le16(n);
    w.bytes(p->p_param_buf, n);
  });
}

void ksv_dev_notify_cback(uint8_t status) {
  if (status == BTM_DEV_STATUS_UP && status_cb_registered) {
    BTM_RegisterForDeviceStatusNotif(prev_status_cb);
    status_cb_registered = false;
    prev_status_cb = nullptr;
  }
  post_cback("ksv_dev_notify_cback", TST_CB_DEV_STATUS, 1, [&](zml::ByteWriter& w) { w.u8(status); });
}

int send_test_vsc(uint8_t state, const tZML_TST_TXRX_REC* p_rec, BOOLEAN no_cback) {
  if (p_rec == nullptr) return ZML_TST_RES_FAILED;
  uint8_t params[ZML_TST_VSC_MAX_PARAMS];
  uint16_t opcode = 0;
  const size_t n = zml_tst_vsc_params(state, *p_rec, &opcode, params);
  if (n == 0) return ZML_TST_RES_FAILED;
  const uint8_t res = BTM_VendorSpecificCommand(opcode, static_cast<uint8_t>(n), params,
                                                no_cback ? nullptr : ksv_vs_tst_cmd_cback);
  if (res == BTM_CMD_STARTED) return ZML_TST_RES_PENDING;
  if (res == BTM_SUCCESS) return ZML_TST_RES_DONE;
  return ZML_TST_RES_FAILED;
}

}  // namespace

// Vendor events: only receive-test reports (first byte 7) are forwarded.
void ksv_vs_rx_test_cback(uint8_t len, const uint8_t* p) {
  if (len == 0 || p == nullptr || p[0] != ZML_TST_VSE_RX_REPORT) return;
  post_cback("ksv_vs_rx_test_cback", TST_CB_VS_EVT, static_cast<uint16_t>(4 + len), [&](zml::ByteWriter& w) {
    w.le16(0xFF);
    w.le16(len);
    w.bytes(p, len);
  });
}

bool zml_tst_parse_txrx(const uint8_t* p, size_t len, tZML_TST_TXRX_REC* out) {
  zml::ByteReader r(p, len);
  tZML_TST_TXRX_REC rec{};
  rec.mode = r.le32();
  rec.b4 = r.u8();
  r.bytes_reversed(rec.peer, BD_ADDR_LEN);
  rec.w11 = r.le16();
  r.bytes(rec.b, sizeof rec.b);
  rec.w21 = r.le16();
  if (!r.ok()) return false;
  *out = rec;
  return true;
}

// Payload of the APPL message: mode u32 at 0, byte 4 at 4, the address most
// significant byte first at 5 to 10, the u16 of bytes 11 and 12 at 12,
// bytes 13 to 20 at 14 to 21, the u16 of bytes 21 and 22 at 22.
void zml_tst_pack_txrx(const tZML_TST_TXRX_REC& r, uint8_t out[ZML_TST_TXRX_MSG_LEN]) {
  zml::ByteWriter w(out, ZML_TST_TXRX_MSG_LEN);
  w.le32(r.mode);
  w.u8(r.b4);
  w.bytes(r.peer, BD_ADDR_LEN);
  w.u8(0);
  w.le16(r.w11);
  w.bytes(r.b, sizeof r.b);
  w.le16(r.w21);
}

bool zml_tst_unpack_txrx(const uint8_t* p, size_t len, tZML_TST_TXRX_REC* out) {
  zml::ByteReader r(p, len);
  tZML_TST_TXRX_REC rec{};
  rec.mode = r.le32();
  rec.b4 = r.u8();
  r.bytes(rec.peer, BD_ADDR_LEN);
  r.skip(1);
  rec.w11 = r.le16();
  r.bytes(rec.b, sizeof rec.b);
  rec.w21 = r.le16();
  if (!r.ok()) return false;
  *out = rec;
  return true;
}

size_t zml_tst_vsc_params(uint8_t state, const tZML_TST_TXRX_REC& r, uint16_t* opcode,
                          uint8_t out[ZML_TST_VSC_MAX_PARAMS]) {
  zml::ByteWriter w(out, ZML_TST_VSC_MAX_PARAMS);
  auto byte = [&r](int n) { return r.b[n - 13]; };
  auto peer_lsb_first = [&] {
    for (int i = BD_ADDR_LEN - 1; i >= 0; --i) w.u8(r.peer[i]);
  };
  switch (state) {
    case ZML_TST_ST_TX_CARRIER:
      *opcode = ZML_TST_VSC_TX_CARRIER;
      if (r.b4 != 0) {
        w.u8(r.b4);
        w.u8(0x02);
        break;
      }
      w.u8(0x00);
      w.u8(byte(13));
      w.u8(byte(14));
      if (byte(14) != 0) w.u8(byte(16));
      w.u8(byte(18));
      if (byte(18) > 7) w.u8(byte(19));
      break;
    case ZML_TST_ST_TX_TEST:
      *opcode = ZML_TST_VSC_TX_TEST;
      peer_lsb_first();
      w.u8(byte(15));
      if (byte(15) == 1) w.u8(byte(13));
      w.u8(byte(16));
      w.u8(byte(17));
      w.u8(byte(20));
      w.le16(r.w21);
      w.u8(byte(18));
      if (byte(18) > 7) w.u8(byte(19));
      break;
    case ZML_TST_ST_RX_TEST:
      *opcode = ZML_TST_VSC_RX_TEST;
      peer_lsb_first();
      w.le16(r.w11);
      w.u8(byte(13));
      w.u8(byte(16));
      w.u8(byte(17));
      w.u8(byte(20));
      w.le16(r.w21);
      break;
    default:
      *opcode = 0;
      return 0;
  }
  return w.ok() ? w.written() : 0;
}

void KSV_ResetAfterPOR(BOOLEAN no_evt) {
  __android_log_print(ANDROID_LOG_INFO, kTag, "KSV_ResetAfterPOR( no_evt: %d )", no_evt);
  if (!no_evt && !status_cb_registered) {
    prev_status_cb = BTM_RegisterForDeviceStatusNotif(ksv_dev_notify_cback);
    status_cb_registered = true;
  }
  BTM_DeviceReset(nullptr);
}

int KSV_TxTest(const tZML_TST_TXRX_REC* p_rec, BOOLEAN, BOOLEAN no_cback) {
  return send_test_vsc(ZML_TST_ST_TX_TEST, p_rec, no_cback);
}

int KSV_RxTest(const tZML_TST_TXRX_REC* p_rec, BOOLEAN, BOOLEAN no_cback) {
  return send_test_vsc(ZML_TST_ST_RX_TEST, p_rec, no_cback);
}

int KSV_SetTxCarrierFrequency(const tZML_TST_TXRX_REC* p_rec, BOOLEAN, BOOLEAN no_cback) {
  return send_test_vsc(ZML_TST_ST_TX_CARRIER, p_rec, no_cback);
}
