// Test mode's framework side and state: the TEST subsystem's control
// callback (server thread) turns each request into an APPL message; the
// APPL task changes the test state, switches the profile modules and
// controller sleep, and has the stack task make the device-manager calls.
#include "adaptation/btapp/zml_test.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "adaptation/btapp/btapp_ag.h"
#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/btapp_dm_int.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "decoders/btsnoopdisp.h"
#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "main/ksv_appl_cfg.h"
#include "main/ksv_appl_task.h"
#include "main/trace.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_dev.h"
#include "stack/btm/btm_sec.h"
#include "stack/btu/btu.h"

void ksv_vs_rx_test_cback(uint8_t len, const uint8_t* p);  // zml_test_hcicmds.cpp

// Nonzero once enabling has succeeded, and back to 0 on a refused enable or a finished disable.
// Device-under-test and radio test requests are turned down unless it is 1, so it records what was
// granted, while test_state records what is running.
std::atomic<uint8_t> btapp_dm_testmode_cb{0};

// Indexed by test state. For entries from index 1 on, zml_tst_state_of_mode() is the inverse: 0x21
// / 16 + 1 = 3, and entry 3 is 0x21. Entry 0 does not come back, since mode 0x00 also gives state
// 1.
const uint32_t zml_state_to_mode_map[ZML_TST_ST_COUNT] = {0x00, 0x01, 0x11, 0x21, 0x31, 0x41};

namespace {

constexpr const char* kTag = "ZML-TST";
// A raw-stack command record: command word, length, at most this much data.
constexpr uint16_t kCmdDataMax = 1138;
// The event buffer adds 7 bytes in front of this data: command word (4), length (2) and event code
// (1).
constexpr uint16_t kRawEvtDataMax = 1145;
// Bound on a stack-task call the APPL task waits for.
constexpr auto kStackCallLimit = std::chrono::seconds(3);

// Layers of a test callback message.
enum : uint16_t { TST_CB_VSC_CMPL = 0, TST_CB_DEV_STATUS = 1, TST_CB_VS_EVT = 2 };

// The two atomics may be read from other threads. The plain fields have no lock, so they must stay
// with initialisation and the APPL task's handlers.
struct tZML_TEST_MODE_CB {
  std::atomic<int> handle{-1};  // TEST registration, -1 until registered
  std::atomic<uint8_t> test_state{ZML_TST_ST_OFF};
  // Belongs to a controller reset under way: set when a test state is left, taken out and run once
  // when the controller reports it is up. Null means nobody needs to hear.
  tZML_TST_CMPL_CBACK p_cmpl_cback = nullptr;
  // Makes modules_off() and modules_on() harmless to repeat, so callers need not know whether an
  // earlier step has already switched.
  uint8_t modules_disabled = 0;
  const tZML_TST_CBACKS* p_dm_cbacks = nullptr;  // told of each enable and disable result
};
tZML_TEST_MODE_CB zml_test_mode_cb;

void tst_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void tst_log(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  __android_log_write(ANDROID_LOG_INFO, kTag, buf);
}

// The property is read afresh for each request, so a change counts from the next one on. Only the
// exact text "1" allows; an unset property reads as "0" and refuses.
bool tst_allowed(const char* what) {
  char v[PROPERTY_VALUE_MAX] = {};
  property_get(ZML_TST_PROP_ALLOWED, v, "0");
  if (std::strcmp(v, "1") == 0) return true;
  tst_log("test mode: %s refused (%s is not 1)", what, ZML_TST_PROP_ALLOWED);
  return false;
}

// Before registration the handle is -1 and the send is skipped. A failure is only logged, because
// the callers have no way to answer by another route.
void send_ctrl(uint16_t id, const uint8_t* p, uint16_t len, const char* who) {
  const int h = zml_test_mode_cb.handle.load();
  if (h < 0 || ZML_IF_CtrlSend(h, ZMLIF_SUB_TEST, id, p, len) != 0)
    tst_log("%s: ZML_IF_CtrlSend() failed", who);
}

void send_u32(uint16_t id, uint32_t v, const char* who) {
  uint8_t b[4];
  zml::ByteWriter w(b, sizeof b);
  w.le32(v);
  send_ctrl(id, b, sizeof b, who);
}

// Eight bytes, little-endian: mode, then status. A refusal's -1 travels as 0xFFFFFFFF, which a
// controller status byte (0 to 255) can never equal.
void send_txrx_rsp(uint32_t mode, int32_t status) {
  uint8_t b[8];
  zml::ByteWriter w(b, sizeof b);
  w.le32(mode);
  w.le32(static_cast<uint32_t>(status));
  tst_log("zml_tst_tx_rx_test: mode x%x status %d", mode, status);
  send_ctrl(ZMLIF_TST_TX_RX_TEST_RSP, b, sizeof b, "zml_tst_tx_rx_test");
}

// ---------------------------------------------------------------------------
// Calls into the stack task. The APPL task waits for those whose result it
// needs, with a bound; the call's state is shared so a late run is harmless.

struct StackCall {
  std::mutex m;
  std::condition_variable cv;
  // The wait's condition, written under the mutex: it covers a call that finishes before the wait
  // starts as well as spurious wakeups.
  bool done = false;
  int result = ZML_TST_RES_FAILED;
  std::function<int()> fn;
};

// The message carries only the bytes of a pointer to a heap-held shared_ptr. Moving the reference
// out and deleting the holder here leaves this function as an owner of the call, so it stays valid
// even after the waiter has given up.
void run_stack_call(void* p_args) {
  std::shared_ptr<StackCall>* holder = nullptr;
  std::memcpy(&holder, p_args, sizeof holder);
  std::shared_ptr<StackCall> call = std::move(*holder);
  delete holder;
  // Runs without the mutex. A timed-out waiter must take the mutex again before it can return, so
  // holding it here would stretch the bound to the length of the call.
  const int r = call->fn();
  {
    std::lock_guard<std::mutex> lock(call->m);
    call->result = r;
    call->done = true;
  }
  call->cv.notify_all();
}

// Runs fn in the stack task and returns its result, or ZML_TST_RES_FAILED when it could not be
// posted or did not finish in time. After a timeout fn may still run, so it must capture by value
// and never refer to the caller's locals.
int in_stack_wait(std::function<int()> fn) {
  // Already in the stack task: waiting for a message to itself would block until the limit, so the
  // function is called directly.
  if (GKI_get_taskid() == BTU_TASK) return fn();
  auto call = std::make_shared<StackCall>();
  call->fn = std::move(fn);
  auto* holder = new std::shared_ptr<StackCall>(call);
  // Ownership of the holder passes to run_stack_call() only when the post succeeds; otherwise it
  // is deleted here.
  if (!btu_post_call(run_stack_call, &holder, sizeof holder)) {
    delete holder;
    tst_log("test mode: no buffer for a stack call");
    return ZML_TST_RES_FAILED;
  }
  std::unique_lock<std::mutex> lock(call->m);
  if (!call->cv.wait_for(lock, kStackCallLimit, [&] { return call->done; })) {
    tst_log("test mode: the stack task did not answer in time");
    return ZML_TST_RES_FAILED;
  }
  return call->result;
}

// Nobody waits for the reset. Its end arrives later as a device status message, which
// KSV_TstHandleHciCbackEvent() turns into the idle state.
void reset_in_stack(void*) { KSV_ResetAfterPOR(FALSE); }
void vse_unregister_in_stack(void*) { BTM_RegisterForVSEvents(ksv_vs_rx_test_cback, FALSE); }
void vse_register_in_stack(void*) { BTM_RegisterForVSEvents(ksv_vs_rx_test_cback, TRUE); }

// For calls whose outcome is not needed at once: it returns without waiting, and directly runs fn
// if already in the stack task. Posted calls get no arguments, so fn must ignore its parameter.
void post_in_stack(tBTU_CALL fn, const char* what) {
  if (GKI_get_taskid() == BTU_TASK) {
    fn(nullptr);
    return;
  }
  if (!btu_post_call(fn, nullptr, 0)) tst_log("test mode: no buffer for %s", what);
}

// ---------------------------------------------------------------------------
// Profile modules and controller sleep.

void modules_off() {
  if (zml_test_mode_cb.modules_disabled) return;
  tst_log("test mode: controller sleep and profile modules off");
  btapp_HCILP_Enable(0, nullptr);
  BTAPP_disable_bta(ksv_appl_cfg.module_mask, 1);
  zml_test_mode_cb.modules_disabled = 1;
}

// Undoes modules_off(), and does nothing if that has not run. Controller sleep comes back only
// where the configuration has it, although modules_off() switches it off regardless.
void modules_on() {
  if (!zml_test_mode_cb.modules_disabled) return;
  tst_log("test mode: profile modules on");
  if (ksv_appl_cfg.lpm) btapp_HCILP_Enable(1, nullptr);
  BTAPP_enable_bta(ksv_appl_cfg.module_mask, 1);
  zml_test_mode_cb.modules_disabled = 0;
}

void set_state(uint8_t s) { zml_test_mode_cb.test_state = s; }

// The callback table is known only after ZML_TstHandleTestModeEvent() has been given one; until
// then results are dropped silently.
void tell_dm(uint8_t state) {
  if (zml_test_mode_cb.p_dm_cbacks && zml_test_mode_cb.p_dm_cbacks->p_cmpl_cback)
    zml_test_mode_cb.p_dm_cbacks->p_cmpl_cback(state);
}

// A disable that had to reset the controller: back in normal operation.
void ksv_testmode_cback(uint8_t test_st, uint8_t status) {
  if (test_st != ZML_TST_ST_IDLE) {
    tst_log("ksv_testmode_cback(test_st: %d, status: %d) NOT HANDLED", test_st, status);
    return;
  }
  if (status != 0) return;
  btapp_dm_testmode_cb = 0;
  set_state(ZML_TST_ST_OFF);
  modules_on();
  tst_log("test mode: off, normal operation");
  tell_dm(0);
}

// Entered only from idle; being there already counts as done. Any other state is refused, since it
// has to be left by a controller reset first.
int enable_dut() {
  const uint8_t st = zml_test_mode_cb.test_state;
  if (st == ZML_TST_ST_DUT) return ZML_TST_RES_DONE;
  if (st != ZML_TST_ST_IDLE) {
    tst_log("zml_enable_dut(exit current testmode state: x%x )", st);
    return ZML_TST_RES_FAILED;
  }
  set_state(ZML_TST_ST_DUT);
  // The stack's result is reduced to 0 or -1, so a timeout or a missing buffer is handled like a
  // refusal by the stack. The state set before the call is then taken back to idle.
  const int r = in_stack_wait([] { return BTM_EnableTestMode() == BTM_SUCCESS ? 0 : -1; });
  if (r != 0) {
    tst_log("zml_enable_dut(): Failed to enable DUT!!!");
    set_state(ZML_TST_ST_IDLE);
    return ZML_TST_RES_FAILED;
  }
  tst_log("test mode: device under test");
  return ZML_TST_RES_DONE;
}

// ---------------------------------------------------------------------------
// Requests (APPL task).

void handle_mode_word(uint32_t w) {
  if (w == 0 || w == 1) {
    // Only enabling needs the property; switching off works even after permission has been
    // withdrawn.
    if (w == 1 && !tst_allowed("enable")) {
      btapp_dm_testmode_cb = 0;
      send_u32(ZMLIF_TST_SET_TESTMODE_RSP, 0, "ZML_TstHandleTestModeEvent");
      tell_dm(0);
      return;
    }
    const int r = ZML_EnableDisableTestMode(static_cast<uint8_t>(w));
    // A controller reset has been started. The result is not known yet, so neither the answer nor
    // the mode flag is touched here; for a disable, ksv_testmode_cback() completes the work.
    if (r == ZML_TST_RES_PENDING) return;
    // Enabling twice is a success: the second request finds the idle state, gets
    // ZML_TST_RES_ALREADY and is answered with 1. A disable always gives false here.
    const bool on = w == 1 && (r == ZML_TST_RES_DONE || r == ZML_TST_RES_ALREADY);
    btapp_dm_testmode_cb = on ? 1 : 0;
    send_u32(ZMLIF_TST_SET_TESTMODE_RSP, on ? 1 : 0, "ZML_TstHandleTestModeEvent");
    tell_dm(on ? 1 : 0);
    return;
  }
  if (w == ZML_TST_MODE_DUT) {
    // Test mode must have been enabled by an earlier request, and the property is checked again in
    // case it changed since.
    if (btapp_dm_testmode_cb.load() != 1 || !tst_allowed("device under test")) {
      send_u32(ZMLIF_TST_SET_TESTMODE_RSP, 0, "ZML_TstHandleTestModeEvent");
      return;
    }
    const int r = ZML_SetTestmodeState(ZML_TST_ST_DUT, nullptr);
    if (r == ZML_TST_RES_PENDING) return;
    // On failure the answer is the mode of the state still held, so the framework learns where
    // test mode stands: 0x01 when it is idle.
    send_u32(ZMLIF_TST_SET_TESTMODE_RSP,
             r == ZML_TST_RES_DONE ? ZML_TST_MODE_DUT : zml_state_to_mode_map[zml_test_mode_cb.test_state.load()],
             "ZML_TstHandleTestModeEvent");
    return;
  }
  if (w == ZML_TST_MODE_QUERY) {
    send_u32(ZMLIF_TST_GET_TST_STATE_RSP, btapp_dm_testmode_cb.load() == 1 ? 1 : 0, "ZML_TstHandleTestModeEvent");
    return;
  }
  // Bits 8 to 15 are the layer and bits 0 to 7 the level: 0xFFFF0305 sets layer 3 to level 5. The
  // answer is rebuilt from the two bytes and so equals the request.
  if ((w & 0xFFFF0000u) == 0xFFFF0000u) {
    tBTTRC_LEVEL levels[2] = {{static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)}, {0, 0}};
    tst_log("SET_TRACE_LEVEL layer_id: x%02x, x%02x", levels[0].layer_id, levels[0].level);
    BTA_SysSetTraceLevel(levels);
    send_u32(ZMLIF_TST_SET_TESTMODE_RSP, 0xFFFF0000u | uint32_t{levels[0].layer_id} << 8 | levels[0].level,
             "ZML_TstHandleTestModeEvent");
    return;
  }
  tst_log("ZML_TstHandleTestModeEvent( mode: x%x ) not supported", w);
}

// Any nonzero word opens the capture and 0 closes it. Opening needs the property, closing does
// not, and a refused opening is answered with 0 like one that failed. The query ignores the word.
void handle_snoop(uint16_t id, uint32_t w) {
  tst_log("ZML_TstHandleTestModeEvent: got SNOOP event");
  if (id == ZMLIF_TST_GET_BTSNOOP_STATE) {
    send_u32(ZMLIF_TST_GET_BTSNOOP_STATE_RSP, DispBtSnoopIsOpen() ? 1 : 0, "ZML_TstHandleTestModeEvent");
    return;
  }
  int result = 0;
  if (w != 0) {
    if (tst_allowed("capture on")) {
      result = DispBtSnoopOpen();
      tst_log("test mode: capture %s", result == 1 ? "on" : "could not be opened");
    }
  } else {
    result = DispBtSnoopClose();
    tst_log("test mode: capture off");
  }
  send_u32(ZMLIF_TST_SET_BTSNOOP_STATE_RSP, static_cast<uint32_t>(result), "ZML_TstHandleTestModeEvent");
}

// Brings test mode to idle, then to the state of the requested mode, and only then starts the test
// in the stack task. Each path sends one answer, either from here or, for a started test, when the
// controller's completion arrives.
void zml_tst_tx_rx_test(const tZML_TST_TXRX_REC& rec) {
  if (btapp_dm_testmode_cb.load() != 1 || !tst_allowed("radio test")) {
    send_txrx_rsp(rec.mode, -1);
    return;
  }
  const uint8_t s = zml_tst_state_of_mode(rec.mode);
  modules_off();
  // The next call accepts a new test only from idle. From off or idle this gets there at once.
  // From a different test it merely starts a reset and the old state stays for now, so the next
  // call reports busy.
  ZML_SetTestmodeState(ZML_TST_ST_IDLE, nullptr);
  const int sr = s < ZML_TST_ST_COUNT ? ZML_SetTestmodeState(s, nullptr) : ZML_TST_RES_FAILED;
  if (sr != ZML_TST_RES_DONE && sr != ZML_TST_RES_ALREADY) {
    tst_log("zml_tst_tx_rx_test(): failed to set idle state new state: %d, testmode_res: %d", s, sr);
    // The request cannot run now (another test or device-under-test mode
    // is being left by a controller reset): it is answered with its
    // failure. The reset goes on and leaves test mode idle, where the next
    // request runs.
    send_txrx_rsp(rec.mode, -1);
    return;
  }
  int res = ZML_TST_RES_FAILED;
  // The lambdas capture this copy because a call that has timed out can still run later, when the
  // record behind the reference is gone.
  const tZML_TST_TXRX_REC copy = rec;
  switch (s) {
    case ZML_TST_ST_TX_CARRIER:
      res = in_stack_wait([copy] { return KSV_SetTxCarrierFrequency(&copy, FALSE, FALSE); });
      break;
    case ZML_TST_ST_TX_TEST:
      res = in_stack_wait([copy] { return KSV_TxTest(&copy, FALSE, FALSE); });
      break;
    case ZML_TST_ST_RX_TEST:
      res = in_stack_wait([copy] { return KSV_RxTest(&copy, FALSE, FALSE); });
      break;
    default:
      tst_log("zml_tst_tx_rx_test() unknown tst_state: x%x", s);
      break;
  }
  // The command is on its way to the controller. KSV_TstHandleHciCbackEvent() answers when its
  // completion comes in, so answering here would give the framework two results.
  if (res == ZML_TST_RES_PENDING) {
    tst_log("test mode: radio test x%x started", rec.mode);
    return;
  }
  send_txrx_rsp(rec.mode, res == ZML_TST_RES_DONE ? 0 : -1);
}

// Raw stack commands: channel 1 (command word bits 24 to 31), by opcode.
void handle_api_command(const uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  const uint32_t c = r.le32();
  const uint16_t n = r.le16();
  const uint8_t* data = r.view(n);
  if (!r.ok()) {
    tst_log("ZML_HandleApiCommands(): short command record");
    return;
  }
  tst_log("ZML_HandleApiCommands( cmd: x%x, len: %d )", c, n);
  if ((c >> 24) != 1) {
    tst_log("ZML_HandleApiCommands( cmd: x%x ): unknown channel: x%x", c, c >> 24);
    return;
  }
  const uint16_t opcode = static_cast<uint16_t>(c);
  tst_log("ZML_StackHciCmd( cmd: x%x, len: %d)", c, n);
  // Starts as failure, so only a path that sees the stack succeed answers 0.
  uint8_t status = 1;
  if (opcode == 0x0C3F && n >= 2) {
    const uint8_t first = data[0], last = data[1];
    if (in_stack_wait([first, last] { return BTM_SetAfhChannels(first, last); }) == BTM_SUCCESS)
      status = 0;
    else
      tst_log("ZML_StackHciCmd(): SetAfhChannels failed (Range: 0-78, 255)");
  } else if (opcode == 0x0C3F) {
    tst_log("ZML_StackHciCmd(): SetAfhChannels failed (Range: 0-78, 255)");
  } else if (opcode == 0x1804) {
    // With no data the mode becomes 0, which is neither 4 nor 5 and is rejected below.
    const uint8_t mode = n >= 1 ? data[0] : 0;
    if (mode != BTM_SEC_MODE_SP && mode != BTM_SEC_MODE_SP_DEBUG) {
      // Leaving debug mode is open to any request; only switching it on asks for the property.
      tst_log("ZML_StackHciCmd(): WriteSSPDebug failed (values: 4: off, 5: on)");
    } else if (mode == BTM_SEC_MODE_SP || tst_allowed("simple pairing debug mode")) {
      // Debug mode makes the controller pair with the published debug key
      // pair: only test mode switches it.
      const BOOLEAN on = mode == BTM_SEC_MODE_SP_DEBUG;
      if (in_stack_wait([on] { return btm_sec_set_ssp_debug_mode(on); }) == BTM_SUCCESS) status = 0;
      tst_log("test mode: simple pairing debug mode %s%s", on ? "on" : "off", status ? " failed" : "");
    }
  } else {
    tst_log("ZML_StackHciCmd( cmd: x%x) not handled", c);
  }
  tst_log("ZML_HandleApiCommands(): send cmd rsp for cmd: x%x to entity x%x", opcode, (c >> 16) & 0xFF);
  uint8_t rsp[7];
  zml::ByteWriter w(rsp, sizeof rsp);
  // The whole command word is echoed, so the requester can match the answer by channel, entity and
  // opcode. The length 1 covers the status byte.
  w.le32(c);
  w.le16(1);
  w.u8(status);
  send_ctrl(ZMLIF_TST_SEND_TST_CMD_RSP, rsp, sizeof rsp, "ZML_HandleApiCommands");
}

// ---------------------------------------------------------------------------
// Server thread.

BT_HDR* tst_msg(uint16_t ls, uint16_t len) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(BT_HDR_SIZE + len));
  if (p == nullptr) return nullptr;
  p->event = BTAPP_TST_MODE_EVT;
  p->len = len;
  p->offset = 0;
  p->layer_specific = ls;
  return p;
}

void loopback_in_stack(void* p_args) {
  uint32_t w = 0;
  std::memcpy(&w, p_args, sizeof w);
  // Only 0x61 switches the loopback on; every other word switches it off.
  const uint8_t on = w == 0x61 ? 1 : 0;
  uint8_t old = 0;
  const uint8_t audio_up = btui_ag_setloopback(on, &old);
  tst_log("test mode: audio loopback %s", on ? "on" : "off");
  // The controller is told only while audio is up, and not again when the loopback was already on.
  // Switching off is sent even if it was off before.
  if (!audio_up) return;
  if (on && old) return;
  const uint8_t b = on ? 0x41 : 0x00;
  BTM_VendorSpecificCommand(ZML_TST_VSC_LOOPBACK, 1, &b, nullptr);
}

// Only checks and forwards: requests become messages for the APPL task, and the loopback goes
// straight to the stack task. Test state is not touched on this thread. A request that is too
// short or finds no buffer is dropped without an answer.
void zml_testmode_rx_ctrl(int handle, uint16_t id, uint8_t* params) {
  tst_log("zml_testmode_rx_ctrl(handle: %d, id: x%x)", handle, id);
  const uint16_t len = ZML_IF_CtrlParamLen();
  zml::ByteReader r(params, len);
  switch (id) {
    case ZMLIF_TST_SET_TESTMODE:
    case ZMLIF_TST_GET_TST_STATE:
    case ZMLIF_TST_SET_BTSNOOP_STATE:
    case ZMLIF_TST_GET_BTSNOOP_STATE: {
      // The two queries need the 4-byte word as well; without it they are dropped like the set
      // requests.
      const uint32_t w = r.le32();
      if (!r.ok()) {
        tst_log("zml_testmode_rx_ctrl(id: x%x): %d parameter bytes, dropped", id, len);
        return;
      }
      BT_HDR* p = tst_msg(id, 4);
      if (p == nullptr) {
        tst_log("zml_testmode_rx_ctrl(id: x%x): OUT OF GKI BUFFERS", id);
        return;
      }
      zml::ByteWriter w8(bt_hdr_payload(p), 4);
      w8.le32(w);
      GKI_send_msg(APPL_TASK, TASK_MBOX_0, p);
      return;
    }
    case ZMLIF_TST_TX_RX_TEST: {
      tZML_TST_TXRX_REC rec{};
      if (!zml_tst_parse_txrx(params, len, &rec)) {
        tst_log("zml_testmode_rx_ctrl(id: x%x): %d parameter bytes, dropped", id, len);
        return;
      }
      BT_HDR* p = tst_msg(id, ZML_TST_TXRX_MSG_LEN);
      if (p == nullptr) {
        tst_log("zml_testmode_rx_ctrl(id: x%x): OUT OF GKI BUFFERS", id);
        return;
      }
      zml_tst_pack_txrx(rec, bt_hdr_payload(p));
      GKI_send_msg(APPL_TASK, TASK_MBOX_0, p);
      return;
    }
    case ZMLIF_TST_SEND_TST_CMD:
      ZML_SendZmldCmd(ZMLIF_TST_SEND_TST_CMD, 0x10000, params, len);
      return;
    case ZMLIF_TST_SCO_LOOPBACK: {
      const uint32_t w = r.le32();
      if (!r.ok()) return;
      if (!btu_post_call(loopback_in_stack, &w, sizeof w)) tst_log("test mode: no buffer for the loopback");
      return;
    }
    default:
      tst_log("zml_testmode_rx_ctrl(handle: %d, UNKNOWN: id: x%x)", handle, id);
      return;
  }
}

// The device-manager adapter hears each enable and disable result as the
// tunnel's test-mode state signal.
void btapp_dm_testmode_cmpl(uint8_t state) {
  uint8_t b[4];
  zml::ByteWriter w(b, sizeof b);
  w.le32(state);
  btapp_dm_send_sig(DTUN_SIG_DM_TESTMODE_STATE, b, sizeof b);
}

}  // namespace

const tZML_TST_CBACKS btapp_dm_testmode_cbacks = {btapp_dm_testmode_cmpl};

// Each block of 16 modes shares a state: 0x00 to 0x0F give 1, 0x10 to 0x1F give 2. The bound is
// checked before narrowing to 8 bits, as mode 0x1001 gives 257, which would otherwise wrap to 1.
// ZML_TST_ST_COUNT means no such state.
uint8_t zml_tst_state_of_mode(uint32_t mode) {
  const uint32_t index = mode / 16 + 1;
  return index < ZML_TST_ST_COUNT ? static_cast<uint8_t>(index) : static_cast<uint8_t>(ZML_TST_ST_COUNT);
}

int ZML_TestmodeInit() {
  APPL_TRACE_API("ZML_TestmodeInit");
  // A repeated call succeeds without touching a running test's state.
  if (zml_test_mode_cb.handle.load() >= 0) return 0;
  // The state is set up before registering, because requests can arrive on the server thread from
  // then on.
  zml_test_mode_cb.modules_disabled = 0;
  zml_test_mode_cb.test_state = ZML_TST_ST_OFF;
  zml_test_mode_cb.p_cmpl_cback = nullptr;
  const int init = ZML_IF_ServerInit();
  tst_log("%s IFS init result = %d", "ZML_TestmodeInit", init);
  int h = -1;
  const int reg = ZML_IF_RegisterSubSystem(&h, ZMLIF_SUB_TEST, nullptr, zml_testmode_rx_ctrl);
  tst_log("ZML_IF_RegisterSubSystem result = %d tst_handle = %d", reg, h);
  if (reg != 0) return -1;
  zml_test_mode_cb.handle = h;
  return 0;
}

uint8_t ZML_GetTestmodeState() { return zml_test_mode_cb.test_state.load(); }

// Moves between test states. Idle is reached at once from off, but from a running test only
// through a controller reset (pending). Carrier, transmit and receive tests start only from idle:
// the same state gives already, another one busy.
int ZML_SetTestmodeState(uint8_t new_state, tZML_TST_CMPL_CBACK p_cback) {
  const uint8_t st = zml_test_mode_cb.test_state;
  tst_log("ZML_SetTestmodeState( mode_state: %d) in test_mode_st: %d", new_state, st);
  int res = ZML_TST_RES_FAILED;
  switch (new_state) {
    case ZML_TST_ST_IDLE:
      if (st == ZML_TST_ST_IDLE) {
        res = ZML_TST_RES_ALREADY;
      } else if (st == ZML_TST_ST_OFF) {
        set_state(ZML_TST_ST_IDLE);
        res = ZML_TST_RES_DONE;
      } else {
        // The receive test's completion registers for vendor events, so leaving that state
        // releases them. The release is posted ahead of the reset so that the stack task handles
        // it first.
        if (st == ZML_TST_ST_RX_TEST) post_in_stack(vse_unregister_in_stack, "the vendor-event release");
        zml_test_mode_cb.p_cmpl_cback = p_cback;
        tst_log("test mode: leaving test state %d by controller reset", st);
        // test_state keeps its old value until the controller reports that it is up; that keeps a
        // new test from starting during the reset.
        post_in_stack(reset_in_stack, "the controller reset");
        res = ZML_TST_RES_PENDING;
      }
      break;
    case ZML_TST_ST_DUT:
      // Modules go off before the stack call. If device-under-test mode is not reached they come
      // back on, so a failed request does not leave the profiles disabled.
      modules_off();
      res = enable_dut();
      if (res == ZML_TST_RES_FAILED) modules_on();
      break;
    case ZML_TST_ST_TX_CARRIER:
    case ZML_TST_ST_TX_TEST:
    case ZML_TST_ST_RX_TEST:
      modules_off();
      if (st == ZML_TST_ST_IDLE) {
        set_state(new_state);
        res = ZML_TST_RES_DONE;
      } else {
        res = st == new_state ? ZML_TST_RES_ALREADY : ZML_TST_RES_BUSY;
      }
      break;
    default:
      tst_log("ZML_SetTestmodeState(mode_state: %d): unhandled testmode!", new_state);
      break;
  }
  tst_log(" new state: %d, result: %d", zml_test_mode_cb.test_state.load(), res);
  return res;
}

// State 1 enables, anything else disables. From off or idle a disable completes here; from a
// running test it returns pending, and ksv_testmode_cback() finishes it after the reset.
int ZML_EnableDisableTestMode(uint8_t state) {
  const uint8_t st = zml_test_mode_cb.test_state;
  tst_log("ZML_EnableDisableTestMode( mode_st: x%x requested): current zml_test_st: x%x", state, st);
  if (state == 1) {
    const int r = ZML_SetTestmodeState(ZML_TST_ST_IDLE, nullptr);
    if (r != ZML_TST_RES_DONE && r != ZML_TST_RES_ALREADY)
      tst_log("ZML_EnableDisableTestMode(): failed to reset to testmode idle state");
    else
      tst_log("test mode: enabled");
    return r;
  }
  if (st == ZML_TST_ST_OFF || st == ZML_TST_ST_IDLE) {
    modules_on();
    set_state(ZML_TST_ST_OFF);
    btapp_dm_testmode_cb = 0;
    tst_log("test mode: off, normal operation");
    return ZML_TST_RES_DONE;
  }
  return ZML_SetTestmodeState(ZML_TST_ST_IDLE, ksv_testmode_cback);
}

// Checks a raw command record and passes it to the APPL task: 1 when posted, -1 when too short or
// out of buffers. return_chn is only logged.
int ZML_SendZmldCmd(uint16_t id, uint32_t return_chn, const uint8_t* params, uint16_t len) {
  zml::ByteReader r(params, len);
  const uint32_t c = r.le32();
  uint16_t n = r.le16();
  tst_log("ZML_SendZmldCmd(id: x%x, return_chn: x%x, cmd: x%x", id, return_chn, c);
  if (!r.ok()) {
    tst_log("ZML_SendZmldCmd(): short command record, dropped");
    return -1;
  }
  // The data is what the record says, cut to what came and to the limit.
  if (n > r.remaining()) n = static_cast<uint16_t>(r.remaining());
  // The length written below is the cut one, so the receiver's view of the data fits the message.
  // If a record claims 2000 bytes and 1200 came, n becomes 1200, then 1138, and the payload is
  // 1144 bytes.
  if (n > kCmdDataMax) n = kCmdDataMax;
  const uint16_t buf_len = static_cast<uint16_t>(n + 6);
  BT_HDR* p = tst_msg(id, buf_len);
  if (p == nullptr) {
    tst_log("ZML_SendZmldCmd() NO GKI buffers available for buf_len: %d", buf_len + 8);
    return -1;
  }
  zml::ByteWriter w(bt_hdr_payload(p), buf_len);
  w.le32(c);
  w.le16(n);
  w.bytes(r.cursor(), n);
  GKI_send_msg(APPL_TASK, TASK_MBOX_0, p);
  return 1;
}

// Returns the number of data bytes sent, which is less than len when the data was cut to the
// limit, or -1 when sending failed.
int ZML_SendApiRawHCIEvent(uint8_t event_code, uint16_t len, const uint8_t* data) {
  if (len > kRawEvtDataMax) len = kRawEvtDataMax;
  uint8_t buf[7 + kRawEvtDataMax];
  zml::ByteWriter w(buf, sizeof buf);
  w.le32(ZML_TST_RAW_EVT_CMD);
  // The length counts the event code too: 10 data bytes give 11 here and 17 bytes sent in all.
  w.le16(static_cast<uint16_t>(len + 1));
  w.u8(event_code);
  w.bytes(data, len);
  const int h = zml_test_mode_cb.handle.load();
  if (h < 0 || ZML_IF_CtrlSend(h, ZMLIF_SUB_TEST, ZMLIF_TST_SEND_TST_CMD_RSP, buf, static_cast<uint16_t>(w.written())) != 0) {
    tst_log("ZML_SendApiRawHCIEvent(): ZML_IF_CtrlSend() failed");
    return -1;
  }
  return len;
}

// Runs in the APPL task and dispatches on the request id in layer_specific. Payloads are
// length-checked again, and one that is too short is ignored.
BOOLEAN ZML_TstHandleTestModeEvent(BT_HDR* p_msg, const tZML_TST_CBACKS* p_cbacks) {
  APPL_TRACE_DEBUG("ZML_TstHandleTestModeEvent(event:x%x, layer_specific: x%x)", p_msg->event, p_msg->layer_specific);
  // The pointer is kept, not the table's contents, so the table must outlive test mode; a null
  // argument keeps the earlier one.
  if (p_cbacks) zml_test_mode_cb.p_dm_cbacks = p_cbacks;
  const uint8_t* p = bt_hdr_payload(p_msg) + p_msg->offset;
  zml::ByteReader r(p, p_msg->len);
  switch (p_msg->layer_specific) {
    case ZMLIF_TST_SET_TESTMODE:
    case ZMLIF_TST_GET_TST_STATE: {
      // Both ids share one path: the state query is recognised by its word, not by its id.
      const uint32_t w = r.le32();
      if (r.ok()) handle_mode_word(w);
      break;
    }
    case ZMLIF_TST_SET_BTSNOOP_STATE:
    case ZMLIF_TST_GET_BTSNOOP_STATE: {
      const uint32_t w = r.le32();
      if (r.ok()) handle_snoop(p_msg->layer_specific, w);
      break;
    }
    case ZMLIF_TST_TX_RX_TEST: {
      tZML_TST_TXRX_REC rec{};
      if (zml_tst_unpack_txrx(p, p_msg->len, &rec)) zml_tst_tx_rx_test(rec);
      break;
    }
    case ZMLIF_TST_SEND_TST_CMD:
      handle_api_command(p, p_msg->len);
      break;
    default:
      tst_log("ZML_TstHandleTestModeEvent(layer: x%x NOT HANDLED)", p_msg->layer_specific);
      break;
  }
  return TRUE;
}

// Takes in what the controller reports: a finished reset, vendor events to be passed on raw, and
// completions of the radio test commands, which send the answer the request left open.
BOOLEAN KSV_TstHandleHciCbackEvent(BT_HDR* p_msg) {
  APPL_TRACE_DEBUG("KSV_TstHandleHciCbackEvent(event: x%x, layer_specific: x%x)", p_msg->event, p_msg->layer_specific);
  const uint8_t* p = bt_hdr_payload(p_msg) + p_msg->offset;
  zml::ByteReader r(p, p_msg->len);
  switch (p_msg->layer_specific) {
    case TST_CB_DEV_STATUS: {
      static const char* const names[] = {"BTM_DEV_STATUS_UP", "BTM_DEV_STATUS_DOWN", "BTM_DEV_STATUS_CMD_TOUT"};
      const uint8_t status = r.u8();
      if (!r.ok()) break;
      tst_log("BTM Device Status: %s", status < 3 ? names[status] : "unknown");
      if (status != BTM_DEV_STATUS_UP) break;
      set_state(ZML_TST_ST_IDLE);
      tst_log("test mode: controller reset, test mode idle");
      if (tZML_TST_CMPL_CBACK cb = zml_test_mode_cb.p_cmpl_cback) {
        // Cleared before the call, so the callback runs once per reset and may itself start a
        // transition that stores a new one.
        zml_test_mode_cb.p_cmpl_cback = nullptr;
        cb(ZML_TST_ST_IDLE, 0);
      }
      break;
    }
    case TST_CB_VS_EVT: {
      const uint16_t code = r.le16();
      const uint16_t n = r.le16();
      const uint8_t* data = r.view(n);
      if (r.ok()) ZML_SendApiRawHCIEvent(static_cast<uint8_t>(code), n, data);
      break;
    }
    case TST_CB_VSC_CMPL: {
      const uint16_t opcode = r.le16();
      const uint16_t n = r.le16();
      const uint8_t* params = r.view(n);
      if (!r.ok()) {
        tst_log("KSV_TstHandleHciCbackEvent(): short completion record");
        break;
      }
      // No status byte at all counts as a failure.
      const int32_t status = n >= 1 ? params[0] : -1;
      switch (opcode) {
        case ZML_TST_VSC_TX_TEST:
          // The mode is taken from the state table, as the completion carries only the opcode and
          // not the mode that was requested.
          send_txrx_rsp(zml_state_to_mode_map[ZML_TST_ST_TX_TEST], status);
          break;
        case ZML_TST_VSC_RX_TEST:
          // Vendor events are wanted only once the receive test has been answered by the
          // controller; ZML_SetTestmodeState() releases them when that state is left.
          post_in_stack(vse_register_in_stack, "the vendor-event registration");
          send_txrx_rsp(zml_state_to_mode_map[ZML_TST_ST_RX_TEST], status);
          break;
        case ZML_TST_VSC_TX_CARRIER:
          send_txrx_rsp(zml_state_to_mode_map[ZML_TST_ST_TX_CARRIER], status);
          break;
        default:
          tst_log("KSV_TstHandleHciCbackEvent( discarding UNKNOWN opcode: x%x", opcode);
          break;
      }
      break;
    }
    default:
      tst_log("KSV_TstHandleHciCbackEvent( discarding UNKNOWN layer_specific: x%x", p_msg->layer_specific);
      break;
  }
  return TRUE;
}
