// Controller power through rfkill and the BT_WAKE line through rfkill switch 1
// or the serial driver's ioctls.
#include "transport/upio.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "main/trace.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "transport/userial.h"

namespace {

// Switches the controller's power and drives BT_WAKE. UPIO_Set and UPIO_Read translate a line
// number into a call to the mechanism behind it: power goes to the state file of the switch found
// by init_rfkill, or to a simulated flag on an emulator, and BT_WAKE to a sysfs file or a serial
// driver ioctl. UPIO_Init powers the controller and then chooses the BT_WAKE route, which later
// wake calls follow. State files are opened afresh for each access, so no descriptor is held
// between calls.
constexpr size_t kRfkillPathMax = 64;
constexpr size_t kRfkillTypeRead = 16;
constexpr const char kBluetoothType[] = "bluetooth";  // nine characters compared
constexpr const char* kLogTag = "UPIO";

// Power and wake requests come from the main thread, the signal thread, the
// HCI task and the stack task: the switch search and the simulated state are
// serialised by one lock.
std::mutex upio_mutex;
// Stays -1 after a failed search, so the next power call searches again. It is set together with
// the path below, under the lock.
int rfkill_id = -1;
char rfkill_state_path[kRfkillPathMax] = {};
const char* rfkill_bt_wake_state_path = nullptr;
// False until UPIO_Init has found the wake switch, so earlier wake calls take the ioctl route and
// do not touch the null path above.
std::atomic<bool> lpm_through_rfkill{false};
int bt_emul_enable = 0;

// The switch is searched once; later calls see the number found.
bool rfkill_known() {
  std::lock_guard<std::mutex> lk(upio_mutex);
  return rfkill_id != -1;
}

// An unset property reads as "0", and only the exact text "1" counts; "true" or "01" do not.
bool prop_is_one(const char* name) {
  char value[PROPERTY_VALUE_MAX] = {};
  property_get(name, value, "0");
  return strcmp(value, "1") == 0;
}

bool is_emulator_context() {
  char value[PROPERTY_VALUE_MAX] = {};
  property_get(UPIO_PROP_QEMU, value, "0");
  APPL_TRACE_DEBUG("UPIO: [%s] is_emulator_context : %s\n", UPIO_PROP_QEMU, value);
  return strcmp(value, "1") == 0;
}

bool is_rfkill_disabled() {
  char value[PROPERTY_VALUE_MAX] = {};
  property_get(UPIO_PROP_RFKILL_DISABLED, value, "0");
  APPL_TRACE_DEBUG("UPIO: is_rfkill_disabled ? [%s]\n", value);
  if (strcmp(value, "1") == 0) {
    APPL_TRACE_ERROR("UPIO: is_rfkill_disabled TRUE");
    return true;
  }
  return false;
}

}  // namespace

int init_rfkill() {
  // Reports success without searching, so rfkill_id stays -1 and the state path empty. The two
  // callers here test the property first and so do not go on to open that path.
  if (prop_is_one(UPIO_PROP_RFKILL_DISABLED)) return 0;
  std::lock_guard<std::mutex> lk(upio_mutex);
  char path[kRfkillPathMax];
  // The loop ends at a match or at the first number whose type file does not open. With another
  // type at 0 and bluetooth at 1 it opens two files and keeps 1.
  for (int n = 0;; ++n) {
    snprintf(path, sizeof path, UPIO_RFKILL_TYPE_FMT, n);
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
      int err = errno;
      APPL_TRACE_ERROR("UPIO init_rfkill : open(%s) failed: %s (%d)\n", path, strerror(err), err);
      return -1;
    }
    char buf[kRfkillTypeRead] = {};
    ssize_t r = read(fd, buf, sizeof buf);
    close(fd);
    const size_t cmp = sizeof kBluetoothType - 1;
    // At least nine bytes must have been read; the newline after the name in "bluetooth\n" is not
    // compared.
    if (r > 8 && memcmp(buf, kBluetoothType, cmp) == 0) {
      rfkill_id = n;
      snprintf(rfkill_state_path, sizeof rfkill_state_path, UPIO_RFKILL_STATE_FMT, n);
      return 0;
    }
  }
}

int set_bluetooth_power(int on) {
  const char c = on ? '1' : '0';
  if (is_emulator_context()) {
    std::lock_guard<std::mutex> lk(upio_mutex);
    // On an emulator only a change succeeds: switching on twice gives 0, then -1.
    if (on != bt_emul_enable) {
      APPL_TRACE_DEBUG("UPIO: set_bluetooth_power [emul] %d\n", on);
      bt_emul_enable = on;
      return 0;
    }
    return -1;
  }
  // Success here means that power is not managed through rfkill; nothing is switched.
  if (is_rfkill_disabled()) return 0;
  if (!rfkill_known() && init_rfkill() != 0) return -1;
  int fd = open(rfkill_state_path, O_WRONLY);
  if (fd < 0) {
    int err = errno;
    APPL_TRACE_DEBUG("UPIO - set_bluetooth_power : open(%s) for write failed: %s (%d)", rfkill_state_path,
                     strerror(err), err);
    return -1;
  }
  ssize_t w = write(fd, &c, 1);
  // Saved at once, since close may overwrite errno before the message is written.
  int err = errno;
  close(fd);
  if (w != 1) {
    APPL_TRACE_DEBUG("UPIO - set_bluetooth_power : write(%s) failed: %s (%d)", rfkill_state_path, strerror(err),
                     err);
    return -1;
  }
  return 0;
}

// Reads the one-character state of an rfkill switch. Returns 0 with the
// character, -1 when the file does not open, -2 when nothing could be read;
// each failure is logged under the caller's name.
static int read_state_char(const char* who, const char* path, char* out) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    int err = errno;
    APPL_TRACE_DEBUG("UPIO - %s : open(%s) failed: %s (%d)", who, path, strerror(err), err);
    return -1;
  }
  ssize_t r = read(fd, out, 1);
  int err = errno;
  close(fd);
  if (r != 1) {
    APPL_TRACE_DEBUG("UPIO - %s : read(%s) failed: %s (%d)", who, path, strerror(err), err);
    return -2;
  }
  return 0;
}

int check_bluetooth_power() {
  // With rfkill disabled the controller counts as powered, so bt_is_enabled gives TRUE. UPIO_Init
  // has to allow for this answer.
  if (prop_is_one(UPIO_PROP_RFKILL_DISABLED)) return 1;
  if (!rfkill_known() && init_rfkill() != 0) return -1;
  char c = 0;
  if (read_state_char("check_bluetooth_power", rfkill_state_path, &c) != 0) return -1;
  if (c == '1') return 1;
  if (c == '0') return 0;
  // Any other character, such as '2', is unknown rather than off; bt_is_enabled still turns it
  // into FALSE.
  return -1;
}

BOOLEAN bt_is_enabled() {
  __android_log_write(ANDROID_LOG_VERBOSE, kLogTag, "bt_is_enabled");
  if (is_emulator_context()) {
    std::lock_guard<std::mutex> lk(upio_mutex);
    return bt_emul_enable ? TRUE : FALSE;
  }
  return check_bluetooth_power() == 1 ? TRUE : FALSE;
}

int set_bt_wake_state(int wake) {
  // Callers should pass 0 or 1, as UPIO_Set does: the file route tests for exactly 1, the ioctl
  // route for nonzero.
  const char c = wake == 1 ? '1' : '0';
  APPL_TRACE_DEBUG("UPIO - set_bt_wake_state on [%d] , rfkill state = [%c]\n", wake, c);
  if (!lpm_through_rfkill) {
    USERIAL_Ioctl(USERIAL_PORT_1, wake ? USERIAL_IO_BT_WAKE_ASSERT : USERIAL_IO_BT_WAKE_DEASSERT, nullptr);
    return 0;
  }
  int fd = open(rfkill_bt_wake_state_path, O_WRONLY);
  if (fd < 0) {
    int err = errno;
    APPL_TRACE_DEBUG("UPIO: open(%s) for write failed: %s (%d)", rfkill_bt_wake_state_path, strerror(err), err);
    return -1;
  }
  ssize_t w = write(fd, &c, 1);
  int err = errno;
  close(fd);
  if (w != 1) {
    APPL_TRACE_DEBUG("UPIO: write(%s) failed: %s (%d)", rfkill_bt_wake_state_path, strerror(err), err);
    return -1;
  }
  return 0;
}

int get_bt_wake_state() {
  if (!lpm_through_rfkill) {
    // Zeroed so that the value is 0 if the call leaves it untouched.
    tUSERIAL_IOCTL_DATA data{};
    USERIAL_Ioctl(USERIAL_PORT_1, USERIAL_IO_BT_WAKE_GET_ST, &data);
    __android_log_print(ANDROID_LOG_INFO, kLogTag, "##### get_bt_wake_state () %d ####\n", data.value);
    return data.value;
  }
  char c = 0;
  switch (read_state_char("get_bt_wake_state", rfkill_bt_wake_state_path, &c)) {
    case 0:
      break;
    case -1:
      return -1;
    default:
      // A state file that opens but gives no character is told apart from one that does not open
      // (-1).
      return 255;
  }
  return c == '1' ? 1 : 0;
}

void UPIO_Init(void*) {
  // A controller still powered was left so by an earlier daemon that ended
  // without its shutdown (killed, crashed): it keeps the line rate and the
  // state that daemon set, and would not hear this one at the power-on
  // rate. Its power is cycled first, so every start meets a controller just
  // switched on; stored files and peers are not touched.
  if (!prop_is_one(UPIO_PROP_RFKILL_DISABLED) && !is_emulator_context() && check_bluetooth_power() == 1) {
    __android_log_print(ANDROID_LOG_INFO, kLogTag, "controller left powered: power off for %d ms, then on",
                        UPIO_POWER_CYCLE_OFF_MS);
    UPIO_Set(UPIO_HCILP_GROUP, HCILP_BT_POWER_GPIO, UPIO_OFF);
    std::this_thread::sleep_for(std::chrono::milliseconds(UPIO_POWER_CYCLE_OFF_MS));
  }
  UPIO_Set(UPIO_HCILP_GROUP, HCILP_BT_POWER_GPIO, UPIO_ON);
  rfkill_bt_wake_state_path = UPIO_RFKILL_BT_WAKE_PATH;
  // Opening only tests whether the switch exists; the descriptor is closed again and each wake
  // call opens the file itself.
  int fd = open(rfkill_bt_wake_state_path, O_RDONLY);
  lpm_through_rfkill = fd >= 0;
  if (fd >= 0) close(fd);
  __android_log_print(ANDROID_LOG_INFO, kLogTag, "#### : lpm_through_rfkill = %d", lpm_through_rfkill ? 1 : 0);
}

void UPIO_Set(uint8_t type, uint8_t pio, uint8_t state) {
  APPL_TRACE_DEBUG("UPIO_Set: type: [%d] , pio: [%d], state [%d] \n", type, pio, state);
  if (type != UPIO_HCILP_GROUP) return;
  switch (pio) {
    case HCILP_BT_POWER_GPIO: {
      APPL_TRACE_DEBUG("UPIO_Set: HCILP_BT_POWER_GPIO set to state [%d]\n", state);
      int rc = set_bluetooth_power(state != 0);
      APPL_TRACE_DEBUG("UPIO_Set: Set BT Power to state [%d] , rc = [%d] \n", state, rc);
      break;
    }
    case HCILP_BT_WAKE_GPIO: {
      APPL_TRACE_DEBUG("UPIO_Set: HCILP_BT_WAKE_GPIO set to state [%d]\n", state);
      // The line is active low: UPIO_OFF gives wake = 1, which writes '1' or asserts through the
      // ioctl, and UPIO_ON releases it.
      int wake = state == 0;
      int rc = set_bt_wake_state(wake);
      APPL_TRACE_DEBUG("UPIO_Set: Set HCILP_BT_WAKE_GPIO state [%d] , rfkill state = [%d], rc = [%d] \n", state,
                       wake, rc);
      break;
    }
    case HCILP_HOST_WAKE_GPIO:
      // This line is only logged; no level is driven.
      APPL_TRACE_DEBUG("UPIO_Set: HCILP_HOST_WAKE_GPIO \n");
      break;
    default:
      break;
  }
}

uint32_t UPIO_Read(uint8_t type, uint8_t pio) {
  if (type != UPIO_HCILP_GROUP) return 0;
  switch (pio) {
    case HCILP_BT_POWER_GPIO: {
      APPL_TRACE_DEBUG("UPIO_Read: HCILP_BT_POWER_GPIO \n");
      int rc = bt_is_enabled();
      uint32_t ret = rc != 0 ? 1 : 0;
      APPL_TRACE_DEBUG("UPIO_Read: HCILP_BT_POWER_GPIO rc [%d], ret [%d]\n", rc, static_cast<int>(ret));
      return ret;
    }
    case HCILP_BT_WAKE_GPIO: {
      APPL_TRACE_DEBUG("UPIO_Read: HCILP_BT_WAKE_GPIO \n");
      int rc = get_bt_wake_state();
      // Inverts back to the line level, matching UPIO_Set: asserted reads 0 and released 1. The
      // failure values -1 and 255 also read as 1, so a caller cannot tell them from a released
      // line.
      uint32_t ret = rc == 1 ? 0 : 1;
      APPL_TRACE_DEBUG("UPIO_Read: HCILP_BT_WAKE_GPIO rc [%d], ret [%d]\n", rc, static_cast<int>(ret));
      return ret;
    }
    case HCILP_HOST_WAKE_GPIO:
      APPL_TRACE_DEBUG("UPIO_Read: HCILP_HOST_WAKE_GPIO \n");
      return 0;
    default:
      return 0;
  }
}

// Only logs: no line needs setting up here, as UPIO_Init chooses the mechanism.
void UPIO_Config(uint8_t type, uint8_t pio) {
  if (type != UPIO_HCILP_GROUP) return;
  switch (pio) {
    case HCILP_BT_POWER_GPIO:
      APPL_TRACE_DEBUG("UPIO_Config: HCILP_BT_POWER_GPIO \n");
      break;
    case HCILP_BT_WAKE_GPIO:
      APPL_TRACE_DEBUG("UPIO_Config: HCILP_BT_WAKE_GPIO \n");
      break;
    case HCILP_HOST_WAKE_GPIO:
      APPL_TRACE_DEBUG("UPIO_Config: HCILP_HOST_WAKE_GPIO \n");
      break;
    default:
      break;
  }
}

// Accepts any unit and level, changes nothing and reports 0.
int set_dvfs(int, int) { return 0; }
