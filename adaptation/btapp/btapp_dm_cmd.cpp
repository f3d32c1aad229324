// The device-manager command subsystem.
#include "adaptation/btapp/btapp_dm_cmd.h"

#include <time.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "adaptation/zml-if/server/zml_ifs.h"
#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "stack/btm/btm_dev.h"
#include "stack/btu/btu.h"

namespace {

// Serves two kinds of maintenance command from a control client: setting the security mode and
// reading or writing controller memory. btapp_dm_cmd_init registers the control callback, which
// parses each message and hands it on. A security mode goes through a locked queue and a timer
// entry into the stack task; a memory command goes out as a vendor command whose completion sends
// the result back as an event. A count under its own lock bounds the memory commands in flight,
// and refusals travel the same event path as real answers.
constexpr const char* LOG_TAG = "ZML-BTAPP_DM";

int zml_if_handle = -1;

// Security modes asked for, in order, carried into the stack task by a
// callback entry on its timer list; the callback takes every mode queued.
constexpr size_t kSecModeQueue = 8;
timer_list_ent sec_mode_tle;
std::mutex sec_mode_mutex;
std::array<uint8_t, kSecModeQueue> sec_mode_queue;
size_t sec_mode_count = 0;

// Copies and empties the queue under the lock, then sets the modes with the lock released, so a
// new request never waits on the stack calls. A run that finds the queue already emptied by an
// earlier one does nothing.
void set_security_mode_in_stack_task(timer_list_ent*) {
  std::array<uint8_t, kSecModeQueue> modes;
  size_t n;
  {
    std::lock_guard<std::mutex> lock(sec_mode_mutex);
    modes = sec_mode_queue;
    n = sec_mode_count;
    sec_mode_count = 0;
  }
  for (size_t i = 0; i < n; ++i) BTM_SetSecurityMode(modes[i]);
}

#ifdef NDEBUG
constexpr const char* kMaintenanceDefault = "0";
#else
constexpr const char* kMaintenanceDefault = "1";
#endif

// The build's default counts only while the property is unset. The match is exact, so a value such
// as "true" leaves maintenance off.
bool maintenance_allowed() {
  char v[PROPERTY_VALUE_MAX] = {};
  property_get(BTAPP_DM_PROP_MAINTENANCE, v, kMaintenanceDefault);
  return std::strcmp(v, "1") == 0;
}

uint8_t sec_mode_min() {
  char v[PROPERTY_VALUE_MAX] = {};
  property_get(BTAPP_DM_PROP_SEC_MODE_MIN, v, "2");
  char* end = nullptr;
  const long m = std::strtol(v, &end, 10);
  // An unreadable setting keeps the default.
  return end != v && *end == '\0' && m >= 0 && m < BTAPP_DM_SEC_MODE_LIMIT ? static_cast<uint8_t>(m) : 2;
}

void set_security_mode(uint16_t sub_cmd) {
  const uint8_t low = static_cast<uint8_t>(sub_cmd);
  // Only the low byte selects the mode, and 6 or more becomes 0. The minimum is checked after this
  // mapping, so with the default minimum of 2 a request for 9 is refused as mode 0 unless
  // maintenance is on.
  const uint8_t mode = low < BTAPP_DM_SEC_MODE_LIMIT ? low : 0;
  __android_log_print(ANDROID_LOG_INFO, LOG_TAG, "%s: sec_mode = %d", "set_security_mode", mode);
  if (mode < sec_mode_min() && !maintenance_allowed()) {
    __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s: mode %d below the minimum %d, refused (%s is off)",
                        "set_security_mode", mode, sec_mode_min(), BTAPP_DM_PROP_MAINTENANCE);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(sec_mode_mutex);
    if (sec_mode_count == kSecModeQueue) {
      __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s: %zu modes waiting already, mode %d dropped",
                          "set_security_mode", kSecModeQueue, mode);
      return;
    }
    // Queued before the timer starts, so the callback finds it. The mode travels in the queue and
    // not in the timer entry, which lets one entry serve several waiting requests.
    sec_mode_queue[sec_mode_count++] = mode;
  }
  GKI_disable();
  sec_mode_tle.param = reinterpret_cast<uintptr_t>(&set_security_mode_in_stack_task);
  GKI_enable();
  btu_start_timer(&sec_mode_tle, TLE_TYPE_CBACK, 0);
}

// Memory commands sent and not answered yet (the server thread counts
// them, the stack task's completion takes them off), and when the last
// answer came or the count last went up from 0.
std::mutex mem_mutex;
int mem_outstanding = 0;
int64_t mem_last_progress_ms = 0;

// Monotonic time, so that setting the wall clock cannot stretch or cut short the wait for lost
// commands.
int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Takes a place for one more memory command; false when the client has as
// many outstanding as it may.
bool mem_take_place() {
  std::lock_guard<std::mutex> lock(mem_mutex);
  const int64_t now = now_ms();
  // Loss is considered only when all places are taken. With four outstanding and the last progress
  // at 10000 ms, a command at 69999 is refused; one at 70000 clears the count and takes the first
  // place.
  if (mem_outstanding >= BTAPP_DM_MEM_MAX_OUTSTANDING && now - mem_last_progress_ms >= BTAPP_DM_MEM_LOST_AFTER_MS) {
    __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s: %d memory commands unanswered for %d ms, taken as lost",
                        "super_peek_poke", mem_outstanding, BTAPP_DM_MEM_LOST_AFTER_MS);
    mem_outstanding = 0;
  }
  if (mem_outstanding >= BTAPP_DM_MEM_MAX_OUTSTANDING) return false;
  // Restarts the clock when the count leaves 0. Without this, four quick commands after a long
  // idle spell would look overdue at once, and the fifth would clear them.
  if (mem_outstanding++ == 0) mem_last_progress_ms = now;
  return true;
}

void mem_give_place() {
  std::lock_guard<std::mutex> lock(mem_mutex);
  // An answer may still arrive after its command was written off and the count cleared; the test
  // keeps the count from going negative.
  if (mem_outstanding > 0) --mem_outstanding;
  mem_last_progress_ms = now_ms();
}

// ZMLIF_DM_EVT carrying the return parameters of a memory command.
void send_mem_evt(const tBTM_VSC_CMPL* p) {
  zml::ByteReader in(p->p_param_buf, p->param_len);
  const uint16_t n = p->param_len;
  uint8_t evt[10 + 255];
  const uint16_t data_len = n <= 255 ? n : 255;
  zml::ByteWriter w(evt, sizeof(evt));
  // The length field counts what follows it: command, sub-command and data length, 6 bytes, plus
  // the data. A one-byte refusal thus carries 7 and makes an event of 11 bytes.
  w.le32(data_len + 6u);
  w.le16(BTAPP_DM_CMD_MEM);
  w.le16(BTAPP_DM_SUB_MEM);
  w.le16(data_len);
  w.bytes(in.view(data_len), data_len);
  ZML_IF_CtrlSend(zml_if_handle, ZMLIF_SUB_DM, ZMLIF_DM_EVT, evt, static_cast<uint16_t>(w.written()));
}

// A memory command that was not sent, answered at once with its status.
void refuse_mem_cmd(uint8_t status) {
  // Points at the local status byte, which is enough because send_mem_evt copies it into the event
  // before returning.
  const tBTM_VSC_CMPL refusal{HCI_VSC_SUPER_PEEK_POKE, 1, &status};
  send_mem_evt(&refusal);
}

// r stands after the sub-command; length is the command's length byte.
void super_peek_poke(zml::ByteReader& r, uint8_t length) {
  // Must come before the subtraction below: a length of 8 would wrap to 255 data bytes in uint8_t.
  if (length < BTAPP_DM_MEM_FIXED_LEN) {
    __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s: length %d below %d, refused", "super_peek_poke", length,
                        BTAPP_DM_MEM_FIXED_LEN);
    return;
  }
  const uint8_t acc_type = r.u8();
  const uint32_t addr = r.le32();
  // A length of 13 means 4 data bytes.
  const uint8_t data_len = static_cast<uint8_t>(length - BTAPP_DM_MEM_FIXED_LEN);
  const uint8_t* data = r.view(data_len);
  // One check covers access type, address and data; nothing read above is used before it.
  if (!r.ok()) {
    __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s: length %d runs past the message, refused",
                        "super_peek_poke", length);
    return;
  }
  __android_log_print(ANDROID_LOG_INFO, LOG_TAG, "%s: acc_type = %d, addr = 0x%x, len = %d", "super_peek_poke",
                      acc_type, addr, length);
  // Access types not known as reads count as writes too. Refusing before a place is taken means
  // none has to be given back.
  if (acc_type != BTAPP_DM_ACC_RF_PEEK && acc_type != BTAPP_DM_ACC_MEM_PEEK && !maintenance_allowed()) {
    // Anything but a read changes the controller: answered as disallowed.
    __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s: access type %d writes, refused (%s is off)",
                        "super_peek_poke", acc_type, BTAPP_DM_PROP_MAINTENANCE);
    refuse_mem_cmd(BTAPP_DM_MEM_REFUSED_BUSY);
    return;
  }
  // The place is taken before sending, since the completion runs in the stack task and could
  // otherwise give it back before it was counted.
  if (!mem_take_place()) {
    __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s: %d memory commands outstanding already, refused",
                        "super_peek_poke", BTAPP_DM_MEM_MAX_OUTSTANDING);
    refuse_mem_cmd(BTAPP_DM_MEM_REFUSED_BUSY);
    return;
  }
  // data_len is at most 255 - 9 = 246, so at most 251 bytes are written and the count fits the
  // uint8_t length.
  uint8_t params[1 + 4 + 255];
  zml::ByteWriter w(params, sizeof(params));
  w.u8(acc_type);
  w.le32(addr);
  w.bytes(data, data_len);
  const uint8_t res = BTM_VendorSpecificCommand(HCI_VSC_SUPER_PEEK_POKE, static_cast<uint8_t>(w.written()), params,
                                                super_peek_poke_cback);
  // After either accepted result the completion gives the place back; after any other it is given
  // back here.
  if (res != BTM_SUCCESS && res != BTM_CMD_STARTED) {
    __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s: BTM_VendorSpecificCommand[HCI_CMD_PEEK_MEM]-> error %d",
                        "super_peek_poke", res);
    mem_give_place();
    refuse_mem_cmd(BTAPP_DM_MEM_REFUSED_NO_BUFFER);
  }
}

}  // namespace

void btapp_dm_cmd_init() {
  {
    // Cleared before registering, so the first command starts from an empty count.
    std::lock_guard<std::mutex> lock(mem_mutex);
    mem_outstanding = 0;
  }
  const int result = ZML_IF_RegisterSubSystem(&zml_if_handle, ZMLIF_SUB_DM, nullptr, btapp_dm_on_rx_ctrl);
  __android_log_print(ANDROID_LOG_INFO, LOG_TAG, "%s: result = %d, zml_if_handle = %d", "btapp_dm_cmd_init", result,
                      zml_if_handle);
}

void btapp_dm_on_rx_ctrl(int handle, uint16_t id, uint8_t* params) {
  __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "%s: fd = %d, id = %d", "btapp_dm_on_rx_ctrl", handle, id);
  if (id != ZMLIF_DM_CMD) {
    // A detach needs no action here and is not logged as an error.
    if (id != ZMLIF_SUBSYSTEM_DETACHED)
      __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s: Oops, unknown id %d", "btapp_dm_on_rx_ctrl", id);
    return;
  }
  zml::ByteReader r(params, ZML_IF_CtrlParamLen());
  const uint32_t length = r.le32();
  const uint16_t cmd = r.le16();
  const uint16_t sub_cmd = r.le16();
  // Checks all three header reads at once, 8 bytes in total. The reader then stands at the access
  // type, where super_peek_poke goes on.
  if (!r.ok()) {
    __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s: command too short (%d bytes)", "btapp_dm_on_rx_ctrl",
                        ZML_IF_CtrlParamLen());
    return;
  }
  __android_log_print(ANDROID_LOG_INFO, LOG_TAG, "%s: len = %d, cmd = 0x%04x, sub_cmd = 0x%04x",
                      "btapp_dm_on_rx_ctrl", static_cast<int>(length), cmd, sub_cmd);
  switch (cmd) {
    case BTAPP_DM_CMD_MEM:
      if (sub_cmd == BTAPP_DM_SUB_MEM)
        super_peek_poke(r, static_cast<uint8_t>(length));
      else
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s: Oops, unknown sub_cmd 0x%x", "btapp_dm_on_rx_ctrl",
                            sub_cmd);
      break;
    case BTAPP_DM_CMD_SEC_MODE:
      set_security_mode(sub_cmd);
      break;
    default:
      __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s: Oops, unknown cmd 0x%x", "btapp_dm_on_rx_ctrl", cmd);
      break;
  }
}

void super_peek_poke_cback(tBTM_VSC_CMPL* p) {
  zml::ByteReader in(p->p_param_buf, p->param_len);
  const uint16_t n = p->param_len;
  const uint8_t status = in.has(1) ? p->p_param_buf[0] : 0;
  uint32_t first_word = 0;
  // Gathers up to four bytes after the status, lowest first, for the log only: 78 56 34 12 becomes
  // 0x12345678. Shorter answers leave the upper bytes 0.
  for (uint16_t i = 1; i < n && i < 5; ++i) first_word |= uint32_t(p->p_param_buf[i]) << (8 * (i - 1));
  __android_log_print(ANDROID_LOG_INFO, LOG_TAG, "%s: opcode = 0x%04x, len = %d, status = %d, data = 0x%x",
                      "super_peek_poke_cback", p->opcode, n, status, first_word);
  // Given back before the event goes out, so a client that sends its next command on receiving the
  // event finds the place free.
  mem_give_place();
  send_mem_evt(p);
}
