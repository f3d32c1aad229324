// The HID-host module's API: each function copies its arguments into a
// message and posts it to the stack task.
#include <cstring>

#include "app/hh/bta_hh_int.h"
#include "kernel/gki.h"
#include "main/trace.h"

namespace {

// Turns API calls into zeroed GKI messages that the stack task handles later, so results arrive
// through the callback and not as return values. BTA_HhEnable registers this table before it posts
// its message, which gives the module's events their handler. The device transactions share
// snd_write_dev and differ only in type and parameters. If no buffer is available the request is
// dropped and no callback follows.
constexpr tBTA_SYS_REG bta_hh_reg = {bta_hh_hdl_event, BTA_HhDisable};

// T must begin with its hdr. Only sizeof(T) bytes are zeroed; the extra bytes behind it are left
// for the caller to fill.
template <class T>
T* new_msg(uint16_t event, uint16_t extra = 0) {
  auto* p = static_cast<T*>(GKI_getbuf(static_cast<uint32_t>(sizeof(T)) + extra));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof(T));
  p->hdr.event = event;
  return p;
}

// Takes ownership of p_data in any case: it travels with the message or is freed here, so the
// caller must not touch it afterwards.
void snd_write_dev(uint8_t handle, uint8_t t_type, uint8_t param, uint16_t data, uint8_t rpt_id, BT_HDR* p_data) {
  auto* p = new_msg<tBTA_HH_CMD_DATA>(BTA_HH_API_WRITE_DEV_EVT);
  if (p == nullptr) {
    if (p_data != nullptr) GKI_freebuf(p_data);
    return;
  }
  p->hdr.layer_specific = handle;
  p->t_type = t_type;
  p->param = param;
  p->rpt_id = rpt_id;
  p->data = data;
  p->p_data = p_data;
  bta_sys_sendmsg(p);
}

}  // namespace

void BTA_HhEnable(uint8_t sec_mask, tBTA_HH_CBACK p_cback) {
  APPL_TRACE_API("BTA_HhEnable sec_mask: 0x%x", sec_mask);
  GKI_sched_lock();
  bta_sys_register(BTA_ID_HH, &bta_hh_reg);
  GKI_sched_unlock();
  auto* p = new_msg<tBTA_HH_API_ENABLE>(BTA_HH_API_ENABLE_EVT);
  if (p == nullptr) return;
  p->sec_mask = sec_mask;
  p->p_cback = p_cback;
  bta_sys_sendmsg(p);
}

void BTA_HhDisable() {
  APPL_TRACE_API("BTA_HhDisable");
  bta_sys_deregister(BTA_ID_HH);
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->event = BTA_HH_API_DISABLE_EVT;
  bta_sys_sendmsg(p);
}

void BTA_HhOpen(const BD_ADDR dev_bda, uint8_t mode, uint8_t sec_mask) {
  auto* p = new_msg<tBTA_HH_API_CONN>(BTA_HH_API_OPEN_EVT);
  if (p == nullptr) {
    APPL_TRACE_ERROR("No resource to send HID host Connect request.");
    return;
  }
  // The caller knows only the address, so the message carries no valid handle.
  p->hdr.layer_specific = BTA_HH_INVALID_HANDLE;
  bdcpy(p->bd_addr, dev_bda);
  p->sec_mask = sec_mask;
  p->mode = mode;
  bta_sys_sendmsg(p);
}

void BTA_HhClose(uint8_t dev_handle) {
  auto* p = new_msg<tBTA_HH_API_CONN>(BTA_HH_API_CLOSE_EVT);
  if (p == nullptr) return;
  p->hdr.layer_specific = dev_handle;
  bta_sys_sendmsg(p);
}

void BTA_HhSendCtrl(uint8_t dev_handle, uint8_t c_type) {
  snd_write_dev(dev_handle, HID_TRANS_CONTROL, c_type, 0, 0, nullptr);
}

// The result comes as BTA_HH_SET_RPT_EVT. p_data belongs to the module from this call on.
void BTA_HhSetReport(uint8_t dev_handle, uint8_t r_type, BT_HDR* p_data) {
  snd_write_dev(dev_handle, HID_TRANS_SET_REPORT, r_type, 0, 0, p_data);
}

void BTA_HhGetReport(uint8_t dev_handle, uint8_t r_type, uint8_t rpt_id, uint16_t buf_size) {
  // A size limit needs both the flag in the parameter and the size as data: input type 1 with
  // buf_size 64 sends 1 with the flag added, and 64. A buf_size of 0 means no limit, and the flag
  // stays off.
  const uint8_t param = buf_size != 0 ? static_cast<uint8_t>(r_type | HID_PAR_GET_REP_BUFSIZE_FOLLOWS) : r_type;
  snd_write_dev(dev_handle, HID_TRANS_GET_REPORT, param, buf_size, rpt_id, nullptr);
}

void BTA_HhGetProtoMode(uint8_t dev_handle) { snd_write_dev(dev_handle, HID_TRANS_GET_PROTOCOL, 0, 0, 0, nullptr); }

// mode uses the API's values (0 report, 1 boot); bta_hh_write_dev_act converts them to the
// protocol's.
void BTA_HhSetProtoMode(uint8_t dev_handle, uint8_t mode) {
  snd_write_dev(dev_handle, HID_TRANS_SET_PROTOCOL, mode, 0, 0, nullptr);
}

void BTA_HhGetIdle(uint8_t dev_handle) { snd_write_dev(dev_handle, HID_TRANS_GET_IDLE, 0, 0, 0, nullptr); }

void BTA_HhSetIdle(uint8_t dev_handle, uint16_t idle_rate) {
  snd_write_dev(dev_handle, HID_TRANS_SET_IDLE, 0, idle_rate, 0, nullptr);
}

// Output data has no answer, so the application gets no event for it, even when sending fails.
void BTA_HhSendData(uint8_t dev_handle, BT_HDR* p_data) {
  snd_write_dev(dev_handle, HID_TRANS_DATA, BTA_HH_RPTT_OUTPUT, 0, 0, p_data);
}

// Answered from the stored device block, with no traffic to the device.
void BTA_HhGetDscpInfo(uint8_t dev_handle) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->event = BTA_HH_API_GET_DSCP_EVT;
  p->layer_specific = dev_handle;
  bta_sys_sendmsg(p);
}

void BTA_HhAddDev(const BD_ADDR bda, uint16_t attr_mask, uint8_t sub_class, uint8_t app_id,
                  const tBTA_HH_DEV_DSCP_INFO& dscp_info) {
  // A null descriptor counts as length 0 whatever dl_len says, so the copy below never reads from
  // null.
  const uint16_t len = dscp_info.dsc_list != nullptr ? dscp_info.dl_len : 0;
  auto* p = new_msg<tBTA_HH_MAINT_DEV>(BTA_HH_API_MAINT_DEV_EVT, len);
  if (p == nullptr) return;
  p->sub_event = BTA_HH_ADD_DEV;
  p->hdr.layer_specific = BTA_HH_INVALID_HANDLE;
  p->attr_mask = attr_mask;
  p->sub_class = sub_class;
  p->app_id = app_id;
  bdcpy(p->bda, bda);
  // This also copies the caller's dsc_list pointer, which may be gone when the stack task runs;
  // both branches below replace it.
  p->dscp_info = dscp_info;
  p->dscp_info.dl_len = len;
  if (len > 0) {
    // The descriptor travels behind the message; the record points at it.
    p->dscp_info.dsc_list = reinterpret_cast<uint8_t*>(p + 1);
    std::memcpy(p->dscp_info.dsc_list, dscp_info.dsc_list, len);
  } else {
    p->dscp_info.dsc_list = nullptr;
  }
  bta_sys_sendmsg(p);
}

// Refused with BTA_HH_ERR while the device is connected. The address in the report comes from the
// device block, as this message has none.
void BTA_HhRemoveDev(uint8_t dev_handle) {
  auto* p = new_msg<tBTA_HH_MAINT_DEV>(BTA_HH_API_MAINT_DEV_EVT);
  if (p == nullptr) return;
  p->sub_event = BTA_HH_RMV_DEV;
  p->hdr.layer_specific = dev_handle;
  bta_sys_sendmsg(p);
}
