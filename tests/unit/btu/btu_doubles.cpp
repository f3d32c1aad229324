/*
 * Test doubles for the layers around the BTU task: nearly every function here turns its name and
 * arguments into one text line in a shared log, and tests compare those lines, in order, with what
 * they expect. Handlers do no protocol work, but a few also free or forward the message, run a
 * callback or return a canned answer that steers the caller. HCI sends are not logged; they go to
 * the HCI task's mailbox. The log, the disconnect flag and the two control blocks are shared by
 * all tests in the process, so ResetAll has to run between tests.
 */
#include "tests/unit/btu/btu_doubles.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "tests/support/call_log.h"

#include "app/bi/bta_bic_api.h"
#include "app/sys/bta_sys.h"
#include "kernel/gki.h"
#include "stack/a2d/a2d_api.h"
#include "stack/avdt/avdt_int.h"
#include "stack/avrc/avrc_api.h"
#include "stack/bip/bip_int.h"
#include "stack/bnep/bnep_api.h"
#include "stack/bpp/bpp_int.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_int.h"
#include "stack/btu/btu.h"
#include "stack/dun/dun_api.h"
#include "stack/gap/gap_api.h"
#include "stack/goep/goep_api.h"
#include "stack/hid/hidh_api.h"
#include "stack/l2cap/l2c_int.h"
#include "stack/obex/obx_int.h"
#include "stack/pan/pan_api.h"
#include "stack/rfcomm/rfc_int.h"
#include "stack/sap/sap_int.h"
#include "stack/sdp/sdp_int.h"
#include "transport/hcilp.h"
#include "transport/hcisu.h"

// The stack code and the doubles share this block. Of its contents, the doubles use just
// devcb.state, which SetDeviceState writes and BTM_IsDeviceUp reads.
tBTM_CB btm_cb;
// Tests write the ACL buffer counts here directly. With num_lm_acl_bufs at 8, a
// controller_xmit_window of 8 means nothing is unacknowledged and sleep may be requested; 7 means
// one packet is still out and no request is expected.
tL2C_CB l2cb;

namespace btu_test {
namespace {
zml::test::CallLog g_log;
bool g_l2c_disc_known = false;

// Declared apart from its definition because GCC does not accept the attribute on a function
// definition. The numbers 1 and 2 make the compiler check each call's arguments against its format
// string.
void notef(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void notef(const char* fmt, ...) {
  // A longer line is cut to 511 characters and still terminated. Each payload byte takes two
  // digits, so after the 24 characters of "btm_vendor_specific_evt " only 243 whole bytes fit; an
  // expectation on a larger payload would have to allow for the cut.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  Note(buf);
}

// Prints the bytes in the order they are held, so {0x11, 0x22, ... 0x66} becomes "112233445566",
// the reverse of their order inside an HCI packet. A null address is a legal argument for several
// handlers and prints as "none".
std::string addr(const uint8_t* p) { return p ? Hex(p, BD_ADDR_LEN) : std::string("none"); }
// The null test keeps a handler called without parameters distinguishable in the log from one that
// was given bytes.
std::string params(const uint8_t* p, uint16_t len) { return p ? Hex(p, len) : std::string("none"); }
}  // namespace

std::string Hex(const uint8_t* p, size_t n) { return zml::test::HexString(p, n); }

std::vector<std::string> Calls() { return g_log.Lines(); }
void ClearCalls() { g_log.Clear(); }
void Note(const std::string& line) { g_log.Note(line); }
// Sets what l2c_link_hci_disc_comp returns from now on; the value holds until the next call or
// ResetAll.
void SetL2cDiscResult(bool known) { g_l2c_disc_known = known; }
void SetDeviceState(uint8_t state) { btm_cb.devcb.state = state; }
// Covers the state defined in this file only; btu_cb and the task mailboxes are left as they are.
void ResetAll() {
  ClearCalls();
  g_l2c_disc_known = false;
  btm_cb = tBTM_CB{};
  // Has to follow the assignment above, which would wipe it. READY makes BTM_IsDeviceUp return
  // TRUE by default, so a test that needs another state sets it after the reset.
  btm_cb.devcb.state = BTM_DEV_STATE_READY;
  l2cb = tL2C_CB{};
}

}  // namespace btu_test

using btu_test::addr;
using btu_test::notef;
using btu_test::params;

// --- HCI task senders and sleep mode
void ksv_hcisu_send(BT_HDR* p_msg, uint16_t event) {
  // The event is stored before posting, because once the message is in the mailbox it belongs to
  // the receiving task.
  p_msg->event = event;
  GKI_send_msg(HCI_TASK, TASK_MBOX_2, p_msg);
}
void ksv_hcisu_lp_allow_bt_device_sleep() { notef("ksv_hcisu_lp_allow_bt_device_sleep"); }
void hcilp_do_allow_dev_sleep() { notef("hcilp_do_allow_dev_sleep"); }

// --- Initialisation of the layers
void btm_init() { notef("btm_init"); }
void l2c_init() { notef("l2c_init"); }
void sdp_init() { notef("sdp_init"); }
void btm_discovery_db_init() { notef("btm_discovery_db_init"); }
void RFCOMM_Init() { notef("RFCOMM_Init"); }
void DUN_Init() { notef("DUN_Init"); }
void OBX_Init() { notef("OBX_Init"); }
void BIP_Init() { notef("BIP_Init"); }
void BTA_BicInit() { notef("BTA_BicInit"); }
void GOEP_Init() { notef("GOEP_Init"); }
void BPP_Init() { notef("BPP_Init"); }
void BNEP_Init() { notef("BNEP_Init"); }
void PAN_Init() { notef("PAN_Init"); }
void A2D_Init() { notef("A2D_Init"); }
void AVRC_Init() { notef("AVRC_Init"); }
void GAP_Init() { notef("GAP_Init"); }
void SAP_Init() { notef("SAP_Init"); }
void HID_HostInit() { notef("HID_HostInit"); }
void bta_sys_init() { notef("bta_sys_init"); }
// The message is freed before its call is noted: a test that sees the call
// finds the buffer back in its pool.
void bta_sys_event(BT_HDR* p_msg) {
  // Copied out while the buffer is still owned, since the line is printed after the free.
  const uint16_t event = p_msg->event;
  GKI_freebuf(p_msg);
  notef("bta_sys_event 0x%04x", event);
}
void bta_sys_timer_update() { notef("bta_sys_timer_update"); }

// --- Message classes
void l2c_rcv_acl_data(BT_HDR* p_msg) {
  // Here the note comes first because it reads len from the message. A test that sees this line
  // therefore cannot yet count on the buffer being back in its pool, unlike with bta_sys_event.
  // The next two doubles work the same way.
  notef("l2c_rcv_acl_data %u", p_msg->len);
  GKI_freebuf(p_msg);
}
void l2c_link_segments_xmitted(BT_HDR* p_msg) {
  notef("l2c_link_segments_xmitted %u", p_msg->len);
  GKI_freebuf(p_msg);
}
void btm_route_sco_data(BT_HDR* p_msg) {
  notef("btm_route_sco_data %u", p_msg->len);
  GKI_freebuf(p_msg);
}
// Shows only the first byte of the data, so p_data must point to at least one byte. From here to
// bip_proc_btu_event the doubles read the message without freeing it.
void obx_cl_proc_evt(void* p_data) { notef("obx_cl_proc_evt %02x", *static_cast<uint8_t*>(p_data)); }
void obx_sr_proc_evt(void* p_data) { notef("obx_sr_proc_evt %02x", *static_cast<uint8_t*>(p_data)); }
void sap_proc_btu_event(BT_HDR* p_msg) { notef("sap_proc_btu_event 0x%04x", p_msg->event); }
void bpp_pr_proc_event(BT_HDR* p_msg) { notef("bpp_pr_proc_event 0x%04x", p_msg->event); }
void bpp_snd_proc_event(BT_HDR* p_msg) { notef("bpp_snd_proc_event 0x%04x", p_msg->event); }
void bip_proc_btu_event(BT_HDR* p_msg) { notef("bip_proc_btu_event 0x%04x", p_msg->event); }

// --- Timers
void btm_dev_timeout(timer_list_ent* p) { notef("btm_dev_timeout %u", p->type); }
void l2c_process_timeout(timer_list_ent* p) { notef("l2c_process_timeout %u", p->type); }
// The text of %p depends on the platform's C library, so an expected line is best built with the
// same format.
void sdp_conn_timeout(void* p_ccb) { notef("sdp_conn_timeout %p", p_ccb); }
void btm_discovery_timeout() { notef("btm_discovery_timeout"); }
void btm_acl_timeout(timer_list_ent* p) { notef("btm_acl_timeout %u", p->type); }
void btm_inq_rmt_name_failed() { notef("btm_inq_rmt_name_failed"); }
void rfcomm_process_timeout(timer_list_ent* p) { notef("rfcomm_process_timeout %u", p->type); }
void bnep_process_timeout(timer_list_ent* p) { notef("bnep_process_timeout %u", p->type); }
void obx_cl_timeout(timer_list_ent* p) { notef("obx_cl_timeout %u", p->type); }
void obx_sr_timeout(timer_list_ent* p) { notef("obx_sr_timeout %u", p->type); }
void avdt_process_timeout(timer_list_ent* p) { notef("avdt_process_timeout %u", p->type); }
void hidh_proc_repage_timeout(timer_list_ent* p) { notef("hidh_proc_repage_timeout %u", p->type); }
void sap_process_timeout(timer_list_ent* p) { notef("sap_process_timeout %u", p->type); }

// --- Device manager
BOOLEAN BTM_IsDeviceUp() { return btm_cb.devcb.state == BTM_DEV_STATE_READY; }
// Reports the reset as started but never calls p_cb and leaves the device state alone. A test that
// needs completion has to bring it about itself.
uint8_t BTM_DeviceReset(tBTM_CMPL_CB p_cb) {
  notef("BTM_DeviceReset %s", p_cb ? "cb" : "none");
  return BTM_CMD_STARTED;
}
// Notes the call, then passes the command straight on, so it enters the normal command flow
// without any wait for other paging. The buffer goes with it and must not be used afterwards.
void btm_acl_paging(BT_HDR* p_buf, const BD_ADDR bda) {
  notef("btm_acl_paging %s", addr(bda).c_str());
  btu_hcif_send_cmd(0, p_buf);
}
void btm_acl_reset_paging() { notef("btm_acl_reset_paging"); }

void btm_process_inq_complete(uint8_t status) { notef("btm_process_inq_complete 0x%02x", status); }
// #fn turns the handler's name into a string that joins with " %s", so the logged name cannot
// drift from the function. The bytes are printed as received, status included: {0x1F} with length
// 1 gives "btm_read_local_name_complete 1f". The expansion ends in a function body, so uses take
// no semicolon.
#define CMPL_DOUBLE(fn) \
  void fn(const uint8_t* p, uint16_t len) { notef(#fn " %s", params(p, len).c_str()); }
CMPL_DOUBLE(btm_create_conn_cancel_complete)
CMPL_DOUBLE(btm_read_link_policy_complete)
CMPL_DOUBLE(btm_event_filter_complete)
CMPL_DOUBLE(btm_read_stored_link_key_complete)
CMPL_DOUBLE(btm_write_stored_link_key_complete)
CMPL_DOUBLE(btm_delete_stored_link_key_complete)
CMPL_DOUBLE(btm_read_local_name_complete)
CMPL_DOUBLE(btm_read_linq_tx_power_complete)
CMPL_DOUBLE(btm_read_local_version_complete)
CMPL_DOUBLE(btm_read_local_features_complete)
CMPL_DOUBLE(btm_read_hci_buf_size_complete)
CMPL_DOUBLE(btm_read_local_addr_complete)
CMPL_DOUBLE(btm_read_link_quality_complete)
CMPL_DOUBLE(btm_read_rssi_complete)
CMPL_DOUBLE(btm_pm_proc_ssr_evt)
CMPL_DOUBLE(btm_read_remote_features_complete)
CMPL_DOUBLE(btm_read_remote_ext_features_complete)
CMPL_DOUBLE(btm_read_remote_version_complete)
CMPL_DOUBLE(btm_sec_rmt_host_support_feat_evt)
CMPL_DOUBLE(btm_io_capabilities_req)
CMPL_DOUBLE(btm_io_capabilities_rsp)
CMPL_DOUBLE(btm_simple_pair_complete)
CMPL_DOUBLE(btm_keypress_notif_evt)
CMPL_DOUBLE(btm_vendor_specific_evt)
CMPL_DOUBLE(l2c_link_process_num_completed_pkts)
void btm_reset_complete() { notef("btm_reset_complete"); }
// Written out because its pointer is not const, which CMPL_DOUBLE cannot produce.
void btm_return_link_keys_evt(uint8_t* p, uint16_t len) { notef("btm_return_link_keys_evt %s", params(p, len).c_str()); }
// The line is noted before the callback runs, so anything the callback notes comes after it:
// "btm_vsc_complete 1f 0xfc27 cb", then the callback's own line.
void btm_vsc_complete(const uint8_t* p, uint16_t opcode, uint16_t len, tBTM_VSC_CMPL_CB cb) {
  notef("btm_vsc_complete %s 0x%04x %s", params(p, len).c_str(), opcode, cb ? "cb" : "none");
  if (cb) {
    // Lives on the stack and points at the caller's bytes, so a callback must copy whatever it
    // wants to keep.
    tBTM_VSC_CMPL c{opcode, len, p};
    cb(&c);
  }
}

void btm_pm_proc_cmd_status(uint8_t status) { notef("btm_pm_proc_cmd_status 0x%02x", status); }
void btm_pm_proc_mode_change(uint8_t st, uint16_t h, uint8_t mode, uint16_t interval) {
  notef("btm_pm_proc_mode_change 0x%02x 0x%04x %u %u", st, h, mode, interval);
}
void btm_qos_setup_complete(uint8_t status, uint16_t handle, const tBT_FLOW_SPEC* f) {
  // A refused setup has no flow specification to show: status 0x11 gives "btm_qos_setup_complete
  // 0x11 0x0000 none".
  if (f)
    notef("btm_qos_setup_complete 0x%02x 0x%04x %u %u %u %u %u %u", status, handle, f->qos_flags, f->service_type,
          f->token_rate, f->peak_bandwidth, f->latency, f->delay_variation);
  else
    notef("btm_qos_setup_complete 0x%02x 0x%04x none", status, handle);
}
// Lines follow each function's own parameter order. Handle precedes status here, while
// btm_sco_chk_pend_unpark has status first.
void btm_acl_link_key_change(uint16_t h, uint8_t st) { notef("btm_acl_link_key_change 0x%04x 0x%02x", h, st); }
void btm_acl_encrypt_change(uint16_t h, uint8_t st, uint8_t en) {
  notef("btm_acl_encrypt_change 0x%04x 0x%02x %u", h, st, en);
}
void btm_acl_encrypt_refused(uint8_t st) { notef("btm_acl_encrypt_refused 0x%02x", st); }
void btm_acl_role_changed(uint8_t st, const uint8_t* bda, uint8_t role) {
  notef("btm_acl_role_changed 0x%02x %s 0x%02x", st, addr(bda).c_str(), role);
}
void btm_process_clk_off_comp_evt(uint16_t h, uint16_t off) { notef("btm_process_clk_off_comp_evt 0x%04x 0x%04x", h, off); }
void btm_proc_lsto_evt(uint16_t h, uint16_t t) { notef("btm_proc_lsto_evt 0x%04x %u", h, t); }
void btm_process_inq_results(const uint8_t* p, uint16_t len, uint8_t mode) {
  notef("btm_process_inq_results %u %s", mode, params(p, len).c_str());
}
void btm_process_remote_name(const uint8_t* bda, const uint8_t* name, uint16_t len, uint8_t st) {
  // The name comes with a length and need not be terminated, hence the temporary string, which
  // lives until the call ends. Printing stops at the first zero byte, but the number shown is the
  // full length: "abc" padded to 248 bytes logs as "abc 248".
  notef("btm_process_remote_name %s %s %u 0x%02x", addr(bda).c_str(), name ? std::string(reinterpret_cast<const char*>(name), len).c_str() : "none", len, st);
}
void btm_sco_chk_pend_unpark(uint8_t st, uint16_t h) { notef("btm_sco_chk_pend_unpark 0x%02x 0x%04x", st, h); }
// Handle 0x0099 is the one active link. Tests use it to send an eSCO answer to
// btm_esco_proc_conn_chg, and another handle such as 0x0042 to reach btm_sco_connected.
BOOLEAN btm_is_sco_active(uint16_t h) { return h == 0x0099; }
void btm_esco_proc_conn_chg(uint8_t st, uint16_t h, uint8_t ti, uint8_t rw, uint16_t rx, uint16_t tx) {
  notef("btm_esco_proc_conn_chg 0x%02x 0x%04x %u %u %u %u", st, h, ti, rw, rx, tx);
}
void btm_sco_connected(uint8_t st, const uint8_t* bda, uint16_t h, tBTM_ESCO_DATA* d) {
  // d is read without a null test, so even a failed connection needs a block; a zeroed one prints
  // as {0 0 000000000000 0 0 0 0}.
  notef("btm_sco_connected 0x%02x %s 0x%04x {%u %u %s %u %u %u %u}", st, addr(bda).c_str(), h, d->rx_pkt_len,
        d->tx_pkt_len, addr(d->bd_addr).c_str(), d->link_type, d->tx_interval, d->retrans_window, d->air_mode);
}
void btm_sco_conn_req(const BD_ADDR bda, const DEV_CLASS dc, uint8_t lt) {
  notef("btm_sco_conn_req %s %s %u", addr(bda).c_str(), btu_test::Hex(dc, 3).c_str(), lt);
}
BOOLEAN btm_sco_removed(uint16_t h, uint8_t reason) {
  notef("btm_sco_removed 0x%04x 0x%02x", h, reason);
  // Fixed, whereas the L2CAP counterpart's result can be set by a test.
  return FALSE;
}
void btm_sec_connected(const BD_ADDR bda, uint16_t h, uint8_t st, uint8_t enc) {
  notef("btm_sec_connected %s 0x%04x 0x%02x %u", addr(bda).c_str(), h, st, enc);
}
void btm_sec_conn_req(const BD_ADDR bda, const DEV_CLASS dc) {
  notef("btm_sec_conn_req %s %s", addr(bda).c_str(), btu_test::Hex(dc, 3).c_str());
}
void btm_sec_disconnected(uint16_t h, uint8_t reason) { notef("btm_sec_disconnected 0x%04x 0x%02x", h, reason); }
void btm_sec_auth_complete(uint16_t h, uint8_t st) { notef("btm_sec_auth_complete 0x%04x 0x%02x", h, st); }
void btm_sec_encrypt_change(uint16_t h, uint8_t st, uint8_t en) {
  notef("btm_sec_encrypt_change 0x%04x 0x%02x %u", h, st, en);
}
void btm_sec_mkey_comp_event(uint16_t h, uint8_t st, uint8_t k) { notef("btm_sec_mkey_comp_event 0x%04x 0x%02x %u", h, st, k); }
void btm_sec_rmt_name_request_complete(const uint8_t* bda, const uint8_t* name, uint8_t st) {
  // Records only whether a name was passed; btm_process_remote_name is the double that shows its
  // text.
  notef("btm_sec_rmt_name_request_complete %s %s 0x%02x", addr(bda).c_str(), name ? "name" : "none", st);
}
void btm_sec_pin_code_request(const BD_ADDR bda) { notef("btm_sec_pin_code_request %s", addr(bda).c_str()); }
void btm_sec_link_key_request(const BD_ADDR bda) { notef("btm_sec_link_key_request %s", addr(bda).c_str()); }
void btm_sec_link_key_notification(const BD_ADDR bda, const LINK_KEY key, uint8_t type) {
  notef("btm_sec_link_key_notification %s %s %u", addr(bda).c_str(), btu_test::Hex(key, 16).c_str(), type);
}
void btm_sec_update_clock_offset(uint16_t h, uint16_t off) { notef("btm_sec_update_clock_offset 0x%04x 0x%04x", h, off); }
void btm_proc_sp_req_evt(uint8_t event, const uint8_t* p, uint16_t len) {
  notef("btm_proc_sp_req_evt %u %s", event, params(p, len).c_str());
}
void btm_report_device_status(uint8_t st) { notef("btm_report_device_status %u", st); }

// --- L2CAP
BOOLEAN l2c_link_hci_conn_comp(uint8_t st, uint16_t h, const uint8_t* bda) {
  notef("l2c_link_hci_conn_comp 0x%02x 0x%04x %s", st, h, addr(bda).c_str());
  return TRUE;
}
BOOLEAN l2c_link_hci_disc_comp(uint16_t h, uint8_t reason) {
  notef("l2c_link_hci_disc_comp 0x%04x 0x%02x", h, reason);
  // The flag sits in an unnamed namespace inside btu_test, which still lets it be reached through
  // btu_test:: within this file.
  return btu_test::g_l2c_disc_known;
}
void l2c_link_role_changed(const uint8_t* bda, uint8_t role, uint8_t st) {
  notef("l2c_link_role_changed %s 0x%02x 0x%02x", addr(bda).c_str(), role, st);
}
void l2c_pin_code_request(const BD_ADDR bda) { notef("l2c_pin_code_request %s", addr(bda).c_str()); }
void l2c_link_hci_qos_violation(uint16_t h) { notef("l2c_link_hci_qos_violation 0x%04x", h); }
// Returns zero entries, writes to neither array and leaves no line in the log.
uint8_t l2c_link_pkts_rcvd(uint16_t*, uint16_t*) { return 0; }
