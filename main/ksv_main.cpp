// Daemon entry and exit: identity switch, single-instance check, BootEntry,
// the signal thread with its terminate and soft on/off actions, and the
// final shutdown.
#include "main/ksv_main.h"
#include "main/ksv_main_int.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef ZML_LEAK_CHECK_AT_EXIT
#include <sanitizer/lsan_interface.h>
#endif

#include "adaptation/btapp/btapp_av_tasks.h"
#include "adaptation/zml-if/server/zml_if_server.h"
#include "decoders/btsnoopdisp_int.h"
#include "kernel/gki.h"
#include "main/ksv_appl_cfg.h"
#include "main/ksv_bringup.h"
#include "main/scru.h"
#include "main/trace.h"
#include "main/zml_cfg.h"
#include "platform/identity.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "stack/btm/btm_api.h"
#include "stack/btu/btu.h"
#include "transport/hcisu.h"
#include "transport/upio.h"
#include "transport/userial.h"

#ifndef ZML_KSV_VERSION
#define ZML_KSV_VERSION "unknown"
#endif
#ifndef ZML_ZMLD_VERSION
#define ZML_ZMLD_VERSION "unknown"
#endif
#ifndef ZML_BUILD_DATE
#define ZML_BUILD_DATE __DATE__
#endif
#ifndef ZML_BUILD_TIME
#define ZML_BUILD_TIME __TIME__
#endif

namespace {

// Kernel task stacks are the threads' own; the size is kept for the record.
constexpr uint16_t kTaskStackSize = 0x1000;

// Logs a failed identity step and ends the process: the daemon never runs on
// as root.
[[noreturn]] void identity_failed(const char* step) {
  const int err = errno;
  ZMLS_LOG(ANDROID_LOG_ERROR, "set_aid_and_cap(): %s failed: %s; not running on as root, exit", step,
           std::strerror(err));
  std::fprintf(stderr, "##### ERROR : %s:  %s :: %s failed: %s \n #####\n", "set_aid_and_cap", "main", step,
               std::strerror(err));
  std::exit(KSV_EXIT_IDENTITY_FAILED);
}

// Text of a small file of /proc ("" when it cannot be read).
std::string proc_text(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "re")) {
    char buf[512];
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    text.assign(buf, n);
    std::fclose(f);
  }
  return text;
}

// Whether pid is a running process (not a zombie) of this program: the same
// executable, or, where another user's executable link cannot be read, the
// same command name.
bool is_running_instance(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string stat = proc_text(dir + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;  // no such process
  const char state = stat[paren + 2];
  if (state == 'Z' || state == 'X') return false;  // ended, not yet reaped
  char own[PATH_MAX], other[PATH_MAX];
  const ssize_t own_len = readlink("/proc/self/exe", own, sizeof own);
  const ssize_t other_len = readlink((dir + "/exe").c_str(), other, sizeof other);
  if (own_len > 0 && other_len > 0) return std::string(own, own_len) == std::string(other, other_len);
  const std::string own_comm = proc_text("/proc/self/comm");
  return !own_comm.empty() && own_comm == proc_text(dir + "/comm");
}

void sleep_ms(long ms) {
  struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up checks.

void ksv_main_check_setup(bool marker_written) {
  // A store the daemon's user cannot write keeps nothing: no running marker,
  // no generated device address (a new one each start), no setting.
  const char* store = property_store_dir();
  if (!marker_written || access(store, W_OK | X_OK) != 0) {
    ZMLS_LOG(ANDROID_LOG_ERROR,
             "property store %s is not writable by uid %d: the running marker, the device address and every "
             "setting written are lost",
             store, static_cast<int>(geteuid()));
  }
  // The capture switch takes 0 or 1; anything else opens no capture.
  char value[PROPERTY_VALUE_MAX] = {};
  property_get(BTSNOOP_CAPTURE_PROPERTY, value, "0");
  if (std::strcmp(value, "0") != 0 && std::strcmp(value, "1") != 0) {
    ZMLS_LOG(ANDROID_LOG_ERROR, "%s is \"%s\": only 0 (off) or 1 (capture) is taken, no capture is made",
             BTSNOOP_CAPTURE_PROPERTY, value);
  }
  // A patch file named by -pf or its property that cannot be read is skipped
  // at bring-up: the controller then runs without a patch.
  if (ksv_appl_cfg.patchfile[0] != '\0' && !ksv_main_fexists(ksv_appl_cfg.patchfile)) {
    ZMLS_LOG(ANDROID_LOG_ERROR, "patch file %s cannot be read from %s: no patch will be downloaded",
             ksv_appl_cfg.patchfile, KSV_PATCH_DIR);
  }
}

// ---------------------------------------------------------------------------
// Identity.

void set_aid_and_cap() {
  const bool root = platform_is_root() != 0;
  if (root) {
    // The HID device node belongs to the daemon's user; the node may be absent.
    if (platform_chown(KSV_BTHID_DEV, KSV_AID_BLUETOOTH, KSV_AID_BLUETOOTH) != 0 ||
        platform_chmod(KSV_BTHID_DEV, KSV_BTHID_MODE) != 0) {
      ZMLS_LOG(ANDROID_LOG_WARN, "set_aid_and_cap(): %s: %s", KSV_BTHID_DEV, std::strerror(errno));
    }
  }
  ZMLS_LOG(ANDROID_LOG_DEBUG, "in set_aid_and_cap() pid:%d", static_cast<int>(getpid()));
  if (!root) {
    ZMLS_LOG(ANDROID_LOG_INFO, "set_aid_and_cap(): not started as root (uid %d): nothing to drop",
             static_cast<int>(getuid()));
    return;
  }
  if (platform_keep_caps(1) != 0) identity_failed("prctl(PR_SET_KEEPCAPS)");
  if (platform_set_uid(KSV_AID_BLUETOOTH) != 0) identity_failed("setuid");
  if (platform_set_caps(KSV_CAPABILITIES, KSV_CAPABILITIES, KSV_CAPABILITIES) != 0) identity_failed("capset");
  gid_t groups[KSV_NUM_GROUPS];
  for (int i = 0; i < KSV_NUM_GROUPS; ++i) groups[i] = static_cast<gid_t>(ksv_supplementary_groups[i]);
  if (platform_set_groups(groups, KSV_NUM_GROUPS) != 0) identity_failed("setgroups");
  // The group follows the user (CAP_SETGID is kept for it): the daemon keeps
  // no group root, and what it writes is owned by the Bluetooth group.
  if (platform_set_gid(KSV_AID_BLUETOOTH) != 0) identity_failed("setgid");
}

// ---------------------------------------------------------------------------
// Entry.

bool ksv_main_marker_is_live() {
  char text[ZML_CFG_PROP_VALUE_MAX];
  zml_cfg_get_zmld_pid(text);
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(text, &end, 10);
  const bool number = text[0] != '\0' && *end == '\0' && errno == 0;
  if (number && pid > 0 && pid <= INT32_MAX && pid != getpid() && is_running_instance(static_cast<pid_t>(pid)))
    return true;
  // Left by a daemon that ended without its shutdown (a crash, SIGKILL):
  // the single-instance rule holds only for a live daemon.
  ZMLS_LOG(ANDROID_LOG_WARN, "ZMLD marker stale: recorded pid \"%s\" is no running zmld, taking over", text);
  return false;
}

int ksv_main(int argc, char** argv) {
  const char* prog = (argc > 0 && argv[0] != nullptr) ? argv[0] : "zmld";
  ZMLS_TRACE_DEBUG("%s:pid:%d, main(): calling set_aid_and_cap", prog, static_cast<int>(getpid()));
  set_aid_and_cap();

  if (zml_cfg_get_zmld_status() && ksv_main_marker_is_live()) {
    ZMLS_LOG(ANDROID_LOG_ERROR, "ZMLD active already, exit\n");
    std::fprintf(stderr, "##### ERROR : %s:  %s :: ZMLD active already, exit \n #####\n", "main", "main");
    std::exit(KSV_EXIT_ALREADY_RUNNING);
  }

  ZMLS_LOG(ANDROID_LOG_ERROR, "ZMLD starting...\n");
  std::fprintf(stderr, "##### ERROR : %s:  %s :: ZMLD starting \n #####\n", "main", "main");
  // The pid first: a start that finds the marker set takes the marker for
  // stale unless its pid names a live daemon.
  const bool marker_written = zml_cfg_set_zmld_pid(static_cast<int>(getpid())) == 0;
  zml_cfg_set_zmld_status(TRUE);

  ZMLS_LOG(ANDROID_LOG_INFO, "KSV version %s", ZML_KSV_VERSION);
  ZMLS_LOG(ANDROID_LOG_INFO, "zmld version %s starting...", ZML_ZMLD_VERSION);
  ZMLS_LOG(ANDROID_LOG_INFO, "Build time: %s %s", ZML_BUILD_DATE, ZML_BUILD_TIME);

  int bad_index = 0;
  if (ksv_main_parse_cmdline(argc, argv, &bad_index)) {
    zml_cfg_getproperties();
    ksv_main_check_setup(marker_written);
    BootEntry();
  }

  // A bad command line is the caller's error: it is told on standard error
  // and in the log, with the command line the daemon takes, and the exit
  // status says it failed.
  char text[ZMLD_CMDLINE_ERR_MAX];
  std::snprintf(text, sizeof text, "zmld: error parsing command line option %s %d\n", argv[bad_index], bad_index);
  ZMLS_LOG(ANDROID_LOG_ERROR, "%s", text);
  ZMLS_LOG(ANDROID_LOG_ERROR, "%s", ZMLD_USAGE);
  std::fputs(text, stderr);
  if (text[std::strlen(text) - 1] != '\n') std::fputc('\n', stderr);
  // A refused value is named with what its option takes.
  const char* why = ksv_main_cmdline_value_error(argc, argv, bad_index);
  if (why != nullptr) {
    char reason[ZMLD_CMDLINE_REASON_MAX];
    std::snprintf(reason, sizeof reason, "zmld: %.16s takes %s, not \"%.40s\"", argv[bad_index], why,
                  argv[bad_index + 1]);
    ZMLS_LOG(ANDROID_LOG_ERROR, "%s", reason);
    std::fprintf(stderr, "%s\n", reason);
  }
  std::fprintf(stderr, "%s\n", ZMLD_USAGE);
  zml_cfg_set_zmld_pid(0);
  // No task was started: the running marker goes too, so a later start runs.
  zml_cfg_set_zmld_status(FALSE);
  ZMLS_TRACE_DEBUG("zmld terminating.");
  return KSV_EXIT_USAGE;
}

// ---------------------------------------------------------------------------
// Start.

void KSV_InitHW() {
  UPIO_Init(nullptr);
  GKI_delay(200);
  UTIMER_Init(nullptr);
  USERIAL_Init(nullptr);
}

void KSV_LoadStack() {
  for (const ksv_load_entry* p = bt_load_tbl; p->pp_cb != nullptr; ++p) *p->pp_cb = GKI_os_malloc(p->size);
}

void KSV_UnloadStack() {
  for (const ksv_load_entry* p = bt_load_tbl; p->pp_cb != nullptr; ++p) {
    GKI_os_free(*p->pp_cb);
    *p->pp_cb = nullptr;
  }
}

void BootEntry() {
  GKI_init();
  KSV_InitHW();
  KSV_LoadStack();
  KSV_Init();
  ksv_create_signal_handler();

  GKI_create_task(KSV_appl_task, APPL_TASK, "APPL", nullptr, kTaskStackSize);
  GKI_create_task(btu_task, BTU_TASK, "BTU", nullptr, kTaskStackSize);
  p_hcisu_cfg = &ksv_hcisu_h4_cfg;
  p_hcisu_if = &hcisu_h4;
  GKI_create_task(ksv_hcisu_task, HCI_TASK, "HCI", nullptr, kTaskStackSize);
  GKI_create_task(sbc_encode_task, SBC_TASK, "SBC", nullptr, kTaskStackSize);
  GKI_create_task(av_src_read_task, AVR_TASK, "AVR", nullptr, kTaskStackSize);

  GKI_run(nullptr);
  for (;;) pause();  // the tick loop does not return
}

// ---------------------------------------------------------------------------
// Signals.

namespace {
void sigset_from_mask(uint32_t mask, sigset_t* set) {
  sigemptyset(set);
  for (int sig = 1; sig <= 32; ++sig) {
    if (mask & (1u << (sig - 1))) sigaddset(set, sig);
  }
}
}  // namespace

int ksv_create_signal_handler() {
  ksv_appl_cb.sig_set = 0;
  for (const int* p = signal_handle_list; *p != 0; ++p) {
    ksv_appl_cb.sig_set |= 1u << (*p - 1);
    ZMLS_TRACE_DEBUG("ksv_create_signal_handler() added signal: %d to signal set", *p);
  }
  ZMLS_LOG(ANDROID_LOG_INFO, "ksv_create_signal_handler() sigset: x%lx", static_cast<unsigned long>(ksv_appl_cb.sig_set));

  sigset_t set;
  sigset_from_mask(ksv_appl_cb.sig_set, &set);
  int ret = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (ret != 0) {
    ZMLS_TRACE_ERROR("ksv_create_signal_handler()::pthread_sigmask() failed with error status: %d", ret);
    return ret;
  }

  ksv_create_semaphore(&ksv_appl_cb.shutdown_semaphore);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  ret = pthread_create(&thread, &attr, signal_handler_thread, &ksv_appl_cb);
  pthread_attr_destroy(&attr);
  if (ret == 0) {
    sched_param param{};
    param.sched_priority = KSV_SIGNAL_THREAD_PRIORITY;
    ret = pthread_setschedparam(thread, SCHED_RR, &param);
  }
  if (ret != 0) {
    ZMLS_TRACE_WARNING("pthread_create/get_schedparam failed for terminate_thread: ret=%d", ret);
    return ret;
  }
  return 0;
}

void* signal_handler_thread(void* p_cb) {
  auto* cb = static_cast<ksv_appl_cb_t*>(p_cb);
  sigset_t set;
  sigset_from_mask(cb->sig_set, &set);
  ZMLS_LOG(ANDROID_LOG_DEBUG, "signal_handler_thread( sigset x%lx )", static_cast<unsigned long>(cb->sig_set));

  int sig = 0;
  for (;;) {
    int rcvd_sig = 0;
    if (sigwait(&set, &rcvd_sig) != 0) {
      ZMLS_TRACE_ERROR("bad result from sigwait");
      continue;
    }
    ZMLS_TRACE_DEBUG("signal_handler_thread(): rcvd_sig: %d", rcvd_sig);
    if (rcvd_sig == SIGTERM) {
      sig = rcvd_sig;
      break;
    }
    if (rcvd_sig == SIGSEGV) {
      ksv_main_sigsegv_handler(rcvd_sig);
    } else if (rcvd_sig == SIGUSR2) {
      ksv_main_soft_onoff_handler(rcvd_sig);
    } else {
      ZMLS_TRACE_WARNING("signal_handler_thread(): unhandled signal: %d", rcvd_sig);
    }
  }
  ksv_main_terminate_handler(sig);
  ZMLS_LOG(ANDROID_LOG_INFO, "signal_handler_thread(): EXITING due to signal: %d", sig);
  return nullptr;
}

void ksv_main_terminate_handler(int sig) {
  ZMLS_LOG(ANDROID_LOG_INFO, "## Got signal %d ##\n", sig);
  bZmldTerminateInProgress = TRUE;
  if (sig != SIGTERM) return;

  const int ret = ksv_main_disable_and_wait(KSV_SHUTDOWN_WAIT_MS);
  ZMLS_LOG(ANDROID_LOG_INFO, "%s: ksv_appl_cb.shutdown_semaphore received for BTAPP termination (%s)",
           "ksv_main_terminate_handler", ret == 0 ? "no error" : std::strerror(ret));
  if (!bBtaDisabled) ZMLS_LOG(ANDROID_LOG_ERROR, "%s: bBtaDisabled is FALSE", "ksv_main_terminate_handler");

  ZMLS_LOG(ANDROID_LOG_INFO, "ZML_IF_ServerShutdown");
  ZML_IF_ServerShutdown();

  ZMLS_LOG(ANDROID_LOG_INFO, "zml_cfg_set_zmld_pid");
  zml_cfg_set_zmld_pid(0);

  UPIO_Set(UPIO_HCILP_GROUP, HCILP_BT_POWER_GPIO, UPIO_OFF);
  UPIO_Set(UPIO_HCILP_GROUP, HCILP_BT_WAKE_GPIO, UPIO_OFF);

  ZMLS_LOG(ANDROID_LOG_INFO, "zml_shutdown");
  zml_shutdown();
}

int ksv_main_disable_and_wait(uint32_t ms) {
  ZMLS_LOG(ANDROID_LOG_INFO, "KSV_APPL_SHUTDOWN_EVT");
  // A disable report given before (the stack was already disabled) is kept:
  // it ends this wait at once. A report of an earlier disable that a later
  // enable made stale was forgotten by that enable (KSV_appl_task).
  GKI_send_event(APPL_TASK, KSV_APPL_SHUTDOWN_EVT);
  return ksv_wait_semaphore(&ksv_appl_cb.shutdown_semaphore, ms);
}

void ksv_main_sigsegv_handler(int sig) {
  ZMLS_LOG(ANDROID_LOG_INFO, "@@ Got signal %d @@\n", sig);
  ZMLS_LOG(ANDROID_LOG_INFO, "Fake SIGTERM");
  ksv_main_terminate_handler(SIGTERM);
}

void ksv_main_soft_onoff_handler(int) {
  BOOLEAN status = zml_cfg_get_android_bt_status();
  ZMLS_LOG(ANDROID_LOG_ERROR, "zml_cfg_get_android_bt_status:%d", status);
  sleep_ms(5);
  status = zml_cfg_get_android_bt_status();
  ZMLS_LOG(ANDROID_LOG_ERROR, "zml_cfg_get_android_bt_status:%d", status);
  sleep_ms(5);
  status = zml_cfg_get_android_bt_status();

  if (status == 1) {
    ZMLS_LOG(ANDROID_LOG_DEBUG, "ksv_main_soft_onoff_handler:Sending the bt_enable signal...\n");
    GKI_send_event(APPL_TASK, KSV_APPL_ENABLED_EVT);
    return;
  }
  ZMLS_LOG(ANDROID_LOG_DEBUG, "ksv_main_soft_onoff_handler:Sending the bt_disable signal...\n");
  const int links = BTM_GetNumAclLinks();
  GKI_send_event(APPL_TASK, KSV_APPL_SHUTDOWN_EVT);
  for (int waited = 0; !bBtaDisabled && waited < links; ++waited) sleep_ms(1000);
  ZMLS_LOG(ANDROID_LOG_DEBUG, "ksv_main_soft_onoff_handler:BTA Disabled now");
  ZMLS_LOG(ANDROID_LOG_DEBUG, "Automatically shall enter low power mode");
}

void zml_shutdown() {
  GKI_shutdown();
  bZmldTerminateInProgress = FALSE;
  bBtaDisabled = FALSE;
  zml_cfg_set_zmld_status(FALSE);
  ZMLS_LOG(ANDROID_LOG_INFO, "### shutdown done ###\n");
  property_set(ZML_CFG_PROP_SRV_ACTIVE, "0");
  // The tick loop still runs on the main thread: leave without running the
  // process's destructors under it.
  std::fflush(nullptr);
#ifdef ZML_LEAK_CHECK_AT_EXIT
  // _exit skips the sanitizer's own leak check at process end: run it here,
  // and let a leak fail the exit status.
  if (__lsan_do_recoverable_leak_check() != 0) _exit(KSV_EXIT_LEAKS_FOUND);
#endif
  _exit(0);
}

// ---------------------------------------------------------------------------
// Baud change.

void set_target_baud(uint8_t baud, tHCISU_CMPL_CBACK p_cback) {
  ZMLS_TRACE_DEBUG("set_target_baud( baud: %d )", baud);
  hcisu_baud_recfg rec{};
  rec.baud = baud;
  rec.uart_clock = ksv_appl_cfg.uart_clock;
  ksv_hcisu_reconfig(HCISU_RECFG_BAUD, &rec, p_cback);
}
