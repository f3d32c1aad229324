// Daemon entry and exit: identity switch, single-instance check, command
// line, start of the kernel, the controller's power and UART, the signal
// thread and the five kernel tasks; the shutdown on SIGTERM (and SIGSEGV),
// soft on/off on SIGUSR2, and the shutdown semaphore.
// Log lines of this module use the tag "ZML-SERVER".
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "kernel/bt_types.h"
#include "main/ksv_appl_task.h"
#include "transport/hcilp.h"

inline constexpr const char* ZMLS_LOG_TAG = "ZML-SERVER";

// ---------------------------------------------------------------------------
// Identity taken at start.

inline constexpr uint32_t KSV_AID_BLUETOOTH = 1002;  // user and group of the daemon
inline constexpr const char* KSV_BTHID_DEV = "/dev/bthid";
inline constexpr unsigned KSV_BTHID_MODE = 0660;
// CAP_SETGID, CAP_NET_BIND_SERVICE, CAP_NET_ADMIN, CAP_NET_RAW, CAP_SYS_RAWIO,
// CAP_SYS_NICE.
inline constexpr uint32_t KSV_CAPABILITIES = 0x00823440;
inline constexpr int KSV_NUM_GROUPS = 6;
extern const uint32_t ksv_supplementary_groups[KSV_NUM_GROUPS];  // 3002, 3003, 3001, 1000, 9998, 1015

// Exit status when the identity switch fails while started as root.
inline constexpr int KSV_EXIT_IDENTITY_FAILED = 1;
// Exit status when another instance runs.
inline constexpr int KSV_EXIT_ALREADY_RUNNING = 1;
// Sanitizer builds only: the leak check before the final exit found leaks.
inline constexpr int KSV_EXIT_LEAKS_FOUND = 23;
// Exit status after a command-line error (the usage line went to standard
// error and to the log).
inline constexpr int KSV_EXIT_USAGE = 2;
// The command line the daemon takes.
inline constexpr const char* ZMLD_USAGE =
    "usage: zmld [-hp DEVICE] [-hb BAUD] [-hclk HZ] [-pf PATCHFILE] [-snk ADDRESS] [-hwtun ADDRESS] "
    "[-hwtport PORT] [-lpm MODE] [onrestart]";

void set_aid_and_cap();

// Start-up checks of the set-up, each a clear log line: a property store the
// daemon's user cannot write (marker_written: the pid write succeeded), a
// capture switch other than 0 or 1, a configured patch file that cannot be
// read.
void ksv_main_check_setup(bool marker_written);

// With the running marker set: whether the recorded pid is a live process of
// this program. A stale marker is logged ("ZMLD marker stale: ...") and FALSE
// is returned, so the start takes over.
bool ksv_main_marker_is_live();

// ---------------------------------------------------------------------------
// Command line.

enum : uint8_t {
  ZMLD_OPT_HP = 0,       // -hp   serial device
  ZMLD_OPT_HB = 1,       // -hb   baud rate
  ZMLD_OPT_HCLK = 2,     // -hclk UART clock
  ZMLD_OPT_PF = 3,       // -pf   patch file
  ZMLD_OPT_PA = 4,       // -pa   listed, no handler
  ZMLD_OPT_SNK = 5,      // -snk  remote sink address
  ZMLD_OPT_HWTUN = 6,    // -hwtun tunnel peer address
  ZMLD_OPT_HWTPORT = 7,  // -hwtport tunnel port
  ZMLD_OPT_LPM = 8,      // -lpm  low-power mode
  ZMLD_OPT_UNKNOWN = 9,
};

struct zmld_cmdline_option {
  const char* name;  // without the dash
  uint8_t id;
};
inline constexpr int ZMLD_NUM_CMDLINE_OPTIONS = 9;
extern const zmld_cmdline_option zmld_cmdline_option_tbl[ZMLD_NUM_CMDLINE_OPTIONS];

// The word that may stand where an option is expected; it ends the parsing.
inline constexpr const char* ZMLD_ONRESTART = "onrestart";

// Id of the row whose name equals word without its first character, else 9.
uint8_t ksv_main_get_cmdline_option(const char* word);

// Parses the command line into ksv_appl_cfg and the transport settings.
// Returns TRUE on success; on a parse error returns FALSE with the index of
// the offending word in *p_bad_index.
BOOLEAN ksv_main_parse_cmdline(int argc, char** argv, int* p_bad_index);

// Why the value after the option at index i is refused, or null when the
// option and its value are sound (or the word takes no value): a number
// option takes decimal digits only, within its range (-hb 0, which keeps the
// rate, to 4000000; -hclk a clock above 0; -hwtport 1 to 65535; -lpm 0 to
// 255); a path must fit its field.
const char* ksv_main_cmdline_value_error(int argc, char** argv, int i);

// Longest parse-error message, terminator included.
inline constexpr int ZMLD_CMDLINE_ERR_MAX = 64;
// Longest line naming why a value was refused, terminator included.
inline constexpr int ZMLD_CMDLINE_REASON_MAX = 256;

// The program's steps (main calls it): returns KSV_EXIT_USAGE after a
// command-line error, exits with status 1 when another instance runs, else
// never returns.
int ksv_main(int argc, char** argv);

// ---------------------------------------------------------------------------
// Start.

void BootEntry();
void KSV_InitHW();
void KSV_LoadStack();
void KSV_UnloadStack();

// One control block to allocate at load: a slot for its pointer and its size.
struct ksv_load_entry {
  void** pp_cb;  // null ends the table
  uint32_t size;
};
extern const ksv_load_entry bt_load_tbl[];

// ---------------------------------------------------------------------------
// Shutdown semaphore. A signal is remembered until a wait takes it, so a
// signal given before the wait began still ends that wait.

struct ksv_semaphore {
  pthread_mutex_t mutex;
  pthread_cond_t cond;  // on the monotonic clock
  bool signalled;       // under mutex
};

int ksv_create_semaphore(ksv_semaphore* s);
int ksv_signal_semaphore(ksv_semaphore* s);
// Waits for a signal at most ms milliseconds (0: no limit); takes the
// signal. Returns 0, or ETIMEDOUT (or the wait's other error number).
int ksv_wait_semaphore(ksv_semaphore* s, uint32_t ms);
// Forgets a signal given earlier.
void ksv_clear_semaphore(ksv_semaphore* s);
int ksv_destroy_semaphore(ksv_semaphore* s);

// Stack states (owned by the APPL task).
inline constexpr uint8_t KSV_STACK_STATE_IDLE = 0;
inline constexpr uint8_t KSV_STACK_STATE_ENABLED = 1;
inline constexpr uint8_t KSV_STACK_STATE_PROFILES_STARTED = 2;

struct ksv_appl_cb_t {
  uint32_t sig_set;  // bit n - 1 for signal n
  ksv_semaphore shutdown_semaphore;
  std::atomic<uint8_t> stack_state;
};
extern ksv_appl_cb_t ksv_appl_cb;

// Shutdown wait for the application layer's disable report.
inline constexpr uint32_t KSV_SHUTDOWN_WAIT_MS = 5000;

// Set by the device-management adapter when the application layer reports
// itself disabled; cleared by zml_shutdown.
extern std::atomic<BOOLEAN> bBtaDisabled;
// Set while the daemon terminates.
extern std::atomic<BOOLEAN> bZmldTerminateInProgress;

// ---------------------------------------------------------------------------
// Signals.

// SIGUSR2, SIGTERM, SIGSEGV, then 0.
extern const int signal_handle_list[];
inline constexpr int KSV_SIGNAL_THREAD_PRIORITY = 89;  // round robin

int ksv_create_signal_handler();
void* signal_handler_thread(void* p_cb);
void ksv_main_terminate_handler(int sig);
// Sends the APPL task its shutdown event and waits at most ms for the
// application layer's disable report; a report that came before (a stack
// already disabled) ends the wait at once. Returns 0 or the wait's error.
int ksv_main_disable_and_wait(uint32_t ms);
void ksv_main_sigsegv_handler(int sig);
void ksv_main_soft_onoff_handler(int sig);

// Final stop: stops the kernel tasks, clears the daemon's properties and
// exits with status 0.
[[noreturn]] void zml_shutdown();

// ---------------------------------------------------------------------------
// Small functions of the module.

// Asks the HCI task to switch the UART to the baud index (with the
// configured UART clock); the callback gets the result.
void set_target_baud(uint8_t baud, tHCISU_CMPL_CBACK p_cback);
void set_target_baud_done(int status);

void ksv_main_reset_cmpt_notify(uint8_t status);

// Peers whose address starts with one of these prefixes need a role exception.
inline constexpr int KSV_SLAVE_EXCEPTION_NUM = 5;
extern const uint8_t ksv_main_slave_exception_tbl[KSV_SLAVE_EXCEPTION_NUM][3];
BOOLEAN ksv_main_slave_exception(const BD_ADDR bd_addr);
