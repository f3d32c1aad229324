// The start-up module's data, command-line table and parser, shutdown
// semaphore, reset-complete notice and role-exception prefixes.
#include <errno.h>
#include <signal.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/gki.h"
#include "main/ksv_appl_cfg.h"
#include "main/ksv_bringup.h"
#include "main/ksv_main.h"
#include "main/ksv_main_int.h"
#include "main/scru.h"
#include "main/zml_cfg.h"
#include "transport/userial.h"

// ---------------------------------------------------------------------------
// Module data.

ksv_appl_cb_t ksv_appl_cb = {};
// Atomic because ksv_main_soft_onoff_handler polls it on the signal thread while the disable is
// carried out on another.
std::atomic<BOOLEAN> bBtaDisabled{FALSE};
std::atomic<BOOLEAN> bZmldTerminateInProgress{FALSE};

// ksv_create_signal_handler turns signal n into bit n - 1 of a 32-bit mask, so entries must lie
// from 1 to 32: SIGTERM (15) gives 0x4000. A signal added here is blocked and waited for, but
// signal_handler_thread only logs it as unhandled until it gets a branch there.
const int signal_handle_list[] = {SIGUSR2, SIGTERM, SIGSEGV, 0};

// Keep the count equal to KSV_NUM_GROUPS: a missing entry would be zero-filled, and
// set_aid_and_cap would then hand group 0 (root) to the daemon.
const uint32_t ksv_supplementary_groups[KSV_NUM_GROUPS] = {3002, 3003, 3001, 1000, 9998, 1015};

// Rows may stand in any order, since each carries its own id and the lookup compares whole names.
const zmld_cmdline_option zmld_cmdline_option_tbl[ZMLD_NUM_CMDLINE_OPTIONS] = {
    {"pf", ZMLD_OPT_PF},       {"pa", ZMLD_OPT_PA},       {"hp", ZMLD_OPT_HP},
    {"hb", ZMLD_OPT_HB},       {"hclk", ZMLD_OPT_HCLK},   {"snk", ZMLD_OPT_SNK},
    {"hwtun", ZMLD_OPT_HWTUN}, {"hwtport", ZMLD_OPT_HWTPORT}, {"lpm", ZMLD_OPT_LPM},
};

const uint8_t ksv_main_slave_exception_tbl[KSV_SLAVE_EXCEPTION_NUM][3] = {
    {0x00, 0x02, 0xC7}, {0x00, 0x1C, 0xA4}, {0x00, 0x18, 0x13}, {0x00, 0x1D, 0x82}, {0x00, 0x0E, 0x9F},
};

// No control block is allocated at load in this system.
const ksv_load_entry bt_load_tbl[] = {{nullptr, 0}};

namespace {

// Text of a decimal argument as a number: it was checked to be digits only,
// within its option's range (number_in).
uint32_t decimal_arg(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 10)); }

// Decimal digits only (no sign, space or trailing text) giving a value from
// lo to hi.
bool number_in(const char* arg, unsigned long lo, unsigned long hi, unsigned long* p_value = nullptr) {
  // strtoul itself skips leading space and takes a sign, so "-1" would wrap to a huge value;
  // testing the first character stops that and also refuses an empty argument.
  if (arg[0] < '0' || arg[0] > '9') return false;
  // strtoul sets errno on overflow but does not clear it on success, so an old error would refuse
  // a good number.
  errno = 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(arg, &end, 10);
  // "115200x" stops at the x and fails the end test. Where unsigned long has 32 bits, errno is the
  // only sign that a number was too large.
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  if (p_value) *p_value = v;
  return true;
}

// Baud rates go up to the fastest the transport knows; a rate in between
// that it does not know is the bring-up's to refuse ("Unsupported baud rate").
bool baud_ok(const char* arg) { return number_in(arg, 0, baud_to_userial_idx_tbl[KSV_NUM_BAUD_RATES - 1]); }

// Expects an argument that value_error has accepted and stores it directly in the global settings.
// A repeated option overwrites the earlier value.
void apply_option(uint8_t id, const char* arg) {
  switch (id) {
    case ZMLD_OPT_PF:
      // The parser refuses paths that do not fit the field with their terminator.
      std::snprintf(ksv_appl_cfg.patchfile, sizeof ksv_appl_cfg.patchfile, "%s", arg);
      ZMLS_TRACE_DEBUG("Patchram file specified: %s", ksv_appl_cfg.patchfile);
      break;
    case ZMLD_OPT_HP:
      std::snprintf(userial_dev, sizeof userial_dev, "%s", arg);
      break;
    case ZMLD_OPT_HB:
      ksv_appl_cfg.baud = decimal_arg(arg);
      ZMLS_TRACE_DEBUG("Baud reconfig specified: %i", static_cast<int>(ksv_appl_cfg.baud));
      break;
    case ZMLD_OPT_HCLK:
      ksv_appl_cfg.uart_clock = decimal_arg(arg);
      ZMLS_TRACE_DEBUG("Clock rate specified: %i", static_cast<int>(ksv_appl_cfg.uart_clock));
      break;
    case ZMLD_OPT_SNK: {
      scru_ascii_2_bdaddr(arg, ksv_appl_cfg.snk_addr);
      const uint8_t* a = ksv_appl_cfg.snk_addr;
      // Six pairs of hex digits, five colons and the terminator: 12 + 5 + 1 = 18.
      char text[18];
      std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
      ZMLS_TRACE_DEBUG("Remote SNK bd addr is : %s", text);
      break;
    }
    case ZMLD_OPT_HWTUN:
      bthwtun_addr = arg;
      // The tunnel takes the place of the serial device in the same field as -hp, so whichever of
      // the two options comes later decides the device.
      std::snprintf(userial_dev, sizeof userial_dev, "%s", USERIAL_HWTUN_DEV);
      break;
    case ZMLD_OPT_HWTPORT:
      bthwtun_port = static_cast<uint16_t>(decimal_arg(arg));  // checked by value_error
      ZMLS_LOG(ANDROID_LOG_INFO, "bthwtun_port : %d", bthwtun_port);
      break;
    case ZMLD_OPT_LPM:
      ksv_appl_cfg.lpm = static_cast<uint8_t>(decimal_arg(arg));
      break;
    default:
      break;
  }
}

// Relies on the ids running without a gap up to ZMLD_OPT_LPM; a new option needs an id inside that
// range or a change here.
bool option_takes_argument(uint8_t id) { return id <= ZMLD_OPT_LPM && id != ZMLD_OPT_PA; }

// Why the argument of an option is refused, or null. Paths must fit their
// fields with the terminator (a longer one would be cut to a different file
// or device name); numbers take their range (the tunnel port the range of
// its property).
const char* value_error(uint8_t id, const char* arg) {
  // ksv_main puts the returned text into "zmld: OPTION takes ..., not ...", so each one must read
  // as a noun phrase.
  switch (id) {
    case ZMLD_OPT_PF:
      return std::strlen(arg) < static_cast<size_t>(KSV_PATCHFILE_MAX) ? nullptr : "a path below 128 characters";
    case ZMLD_OPT_HP:
      return std::strlen(arg) < sizeof userial_dev ? nullptr : "a path of at most 256 characters";
    case ZMLD_OPT_HB:
      return baud_ok(arg) ? nullptr : "a baud rate from 0 (no change) to 4000000";
    case ZMLD_OPT_HCLK:
      // The upper bound is what lets decimal_arg narrow the value to 32 bits without loss.
      return number_in(arg, 1, UINT32_MAX) ? nullptr : "a clock rate in Hz from 1 to 4294967295";
    case ZMLD_OPT_HWTPORT:
      return number_in(arg, 1, 0xFFFF) ? nullptr : "a port number from 1 to 65535";
    case ZMLD_OPT_LPM:
      return number_in(arg, 0, 0xFF) ? nullptr : "a number from 0 to 255";
    default:
      return nullptr;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Command line.

uint8_t ksv_main_get_cmdline_option(const char* word) {
  // An empty word must stop here, because word + 1 would point past its terminator.
  if (word == nullptr || word[0] == '\0') return ZMLD_OPT_UNKNOWN;
  for (const auto& row : zmld_cmdline_option_tbl) {
    if (std::strcmp(word + 1, row.name) == 0) return row.id;
  }
  return ZMLD_OPT_UNKNOWN;
}

// Walks the words in option and value pairs, applying each pair as it goes. With "-hb 115200
// onrestart", index 1 takes the value at 2, i becomes 3, and the closing word ends the parse with
// TRUE. *p_bad_index is written only on failure.
BOOLEAN ksv_main_parse_cmdline(int argc, char** argv, int* p_bad_index) {
  if (argc <= 1) return TRUE;
  int i = 1;
  if (argv[i][0] != '-') {
    if (std::strcmp(argv[i], ZMLD_ONRESTART) == 0) return TRUE;
    *p_bad_index = i;
    return FALSE;
  }
  bool error = false;
  for (;;) {
    const int option_index = i;
    const uint8_t id = ksv_main_get_cmdline_option(argv[i]);
    if (option_takes_argument(id)) {
      // A missing value fails like a refused one, but ksv_main_cmdline_value_error then returns
      // null, so no reason line is printed.
      if (i + 1 >= argc || value_error(id, argv[i + 1]) != nullptr) {
        *p_bad_index = i;
        return FALSE;
      }
      apply_option(id, argv[i + 1]);
      i += 2;
    } else {
      // An unknown option, or -pa, takes up one word only. Parsing goes on, but it can no longer
      // succeed.
      error = true;
      i += 1;
    }
    if (i >= argc) {
      if (!error) return TRUE;
      *p_bad_index = option_index;
      return FALSE;
    }
    if (argv[i][0] == '-') continue;
    if (!error && std::strcmp(argv[i], ZMLD_ONRESTART) == 0) return TRUE;  // later words ignored
    *p_bad_index = i;
    return FALSE;
  }
}

const char* ksv_main_cmdline_value_error(int argc, char** argv, int i) {
  // Index 0 is the program name, and a last word has no value after it. A non-null result
  // therefore guarantees that argv[i + 1] exists, which ksv_main needs when it prints the refused
  // value.
  if (i < 1 || i + 1 >= argc) return nullptr;
  const uint8_t id = ksv_main_get_cmdline_option(argv[i]);
  return option_takes_argument(id) ? value_error(id, argv[i + 1]) : nullptr;
}

// ---------------------------------------------------------------------------
// Shutdown semaphore.

int ksv_create_semaphore(ksv_semaphore* s) {
  int ret = pthread_mutex_init(&s->mutex, nullptr);
  if (ret != 0) return ret;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must be the clock that ksv_wait_semaphore reads for its deadline; the default real-time clock
  // would normally be far past it, and timed waits would end at once.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  ret = pthread_cond_init(&s->cond, &attr);
  pthread_condattr_destroy(&attr);
  s->signalled = false;
  return ret;
}

int ksv_signal_semaphore(ksv_semaphore* s) {
  pthread_mutex_lock(&s->mutex);
  // Set under the mutex so that a waiter either sees the flag before sleeping or is already
  // waiting when the wake-up comes. Signals are not counted: two before a wait end just one wait.
  s->signalled = true;
  const int ret = pthread_cond_signal(&s->cond);
  pthread_mutex_unlock(&s->mutex);
  return ret;
}

void ksv_clear_semaphore(ksv_semaphore* s) {
  pthread_mutex_lock(&s->mutex);
  s->signalled = false;
  pthread_mutex_unlock(&s->mutex);
}

int ksv_wait_semaphore(ksv_semaphore* s, uint32_t ms) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // A timed wait refuses a nanosecond field of a full second or more. With 1500 ms added at 0.7 s,
  // the field reaches 1200000000 and becomes 200000000 with one more second carried.
  while (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    deadline.tv_sec += 1;
  }
  int ret = 0;
  pthread_mutex_lock(&s->mutex);
  // A wake-up without the signal (spurious or interrupted) resumes the wait.
  while (!s->signalled && ret == 0) {
    ret = ms == 0 ? pthread_cond_wait(&s->cond, &s->mutex) : pthread_cond_timedwait(&s->cond, &s->mutex, &deadline);
  }
  // The flag outranks the wait's result, so a signal arriving just as the time runs out still
  // returns 0. Clearing it makes the next wait need a new signal.
  if (s->signalled) {
    s->signalled = false;
    ret = 0;
  }
  pthread_mutex_unlock(&s->mutex);
  return ret;
}

int ksv_destroy_semaphore(ksv_semaphore* s) {
  // Both objects are destroyed even if the first call fails; the condition's error is the one
  // reported first. No thread may still be waiting.
  const int ret = pthread_cond_destroy(&s->cond);
  const int ret2 = pthread_mutex_destroy(&s->mutex);
  return ret != 0 ? ret : ret2;
}

// ---------------------------------------------------------------------------
// Small functions.

void set_target_baud_done(int status) {
  ZMLS_TRACE_API("Target baudrate is reset: status: %d", status);
  ksv_signal_semaphore(&ksv_appl_cb.shutdown_semaphore);
}

void ksv_main_reset_cmpt_notify(uint8_t status) {
  static std::atomic<int> reset_count{0};
  // Failed resets count too: after a first call with status 1, a second with status 0 has count 2
  // and also ends in the error branch.
  const int count = ++reset_count;
  static const char kName[] = "ksv_main_reset_cmpt_notify";
  static const char kHashes[] = "############################################";
  static_assert(sizeof kHashes == 44 + 1, "a line of 44 '#'");
  if (count != 1 || status != 0) {
    ZMLS_LOG(ANDROID_LOG_ERROR, "%s: %s", kName, kHashes);
    ZMLS_LOG(ANDROID_LOG_ERROR, "%s: status = %d, reset_count = %d\n", kName, status, count);
    ZMLS_LOG(ANDROID_LOG_ERROR, "%s: %s", kName, kHashes);
    return;
  }
  // With soft on/off enabled no start-up event is sent; the stack is enabled later, when SIGUSR2
  // makes ksv_main_soft_onoff_handler send KSV_APPL_ENABLED_EVT.
  if (!zml_cfg_is_soft_onoff_enabled()) {
    GKI_send_event(APPL_TASK, KSV_APPL_STARTUP_EVT);
  } else {
    ZMLS_LOG(ANDROID_LOG_INFO,
             "ksv_main_reset_cmpt_notify: soft_onoff_enabled. Automatically shall enter low power mode.\n");
  }
  const tKSV_CMPT_CBACK p_cback = ksv_appl_cfg.p_cmpt_cback;
  // Cleared before the call, so the callback runs once and may register a new one without having
  // it wiped afterwards.
  ksv_appl_cfg.p_cmpt_cback = nullptr;
  if (p_cback != nullptr) p_cback(0);
}

BOOLEAN ksv_main_slave_exception(const BD_ADDR bd_addr) {
  for (const auto& prefix : ksv_main_slave_exception_tbl) {
    // prefix is a reference to a three-byte array, so sizeof gives 3 and the rest of the address
    // is ignored: any address starting 00:1C:A4 matches.
    if (std::memcmp(bd_addr, prefix, sizeof prefix) == 0) return TRUE;
  }
  return FALSE;
}
