// Controller bring-up after reset: baud change, local name, patch download,
// second baud change, device address, then the device manager continues.
// Each step is the completion callback of the one before; nothing here times
// out on its own (the device manager's and the download's timers cover it).
#include "main/ksv_bringup.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "adaptation/btapp/btapp_fs.h"
#include "app/prm/bta_prm_api.h"
#include "kernel/gki.h"
#include "main/ksv_appl_cfg.h"
#include "main/ksv_main.h"
#include "main/scru.h"
#include "main/trace.h"
#include "platform/log.h"
#include "stack/btm/btm_dev.h"
#include "stack/btu/btu.h"
#include "transport/hcisu.h"
#include "transport/userial.h"

namespace {

constexpr const char* KSV_BRINGUP_LOG_TAG = "ZML-KSV_BRINGUP";
#define KSV_LOG(prio, ...) __android_log_print((prio), KSV_BRINGUP_LOG_TAG, __VA_ARGS__)

constexpr uint16_t HCI_VSC_UART_CLOCK_SETTING = 0xFC45;
constexpr uint16_t HCI_VSC_WRITE_BD_ADDR = 0xFC01;
// Position of 115200 in baud_to_userial_idx_tbl (300 is 0, 57600 is 6, 115200 is 7); it has to
// follow any change to that table.
constexpr uint8_t KSV_BAUD_IDX_115200 = 7;

// Goes on without a second rate change, for the paths where no patch was launched and the
// controller has not restarted.
void ksv_main_address_step() { ksv_main_baud_reconfig_cback_2(0); }

// A baud change the HCI task refuses at once reports from the HCI task; the
// chain's next step belongs to the stack task, so it is carried there by a
// callback entry on the stack task's one-second list.
timer_list_ent ksv_main_hop_tle;

// The step travels as an integer in the entry's param, so it must have the timer callback's
// signature. One entry serves both hops, since the second rate change starts only after the first
// has finished.
void ksv_main_run_in_stack_task(void (*p_step)(timer_list_ent*)) {
  GKI_disable();
  ksv_main_hop_tle.param = reinterpret_cast<uintptr_t>(p_step);
  GKI_enable();
  btu_start_timer(&ksv_main_hop_tle, TLE_TYPE_CBACK, 0);
}

// These adapters only fit the steps to the timer signature. The 1 stands for a failed change, but
// both steps ignore their status.
void ksv_main_baud_1_in_stack_task(timer_list_ent*) { ksv_main_baud_reconfig_cback_1(1); }
void ksv_main_baud_2_in_stack_task(timer_list_ent*) { ksv_main_baud_reconfig_cback_2(1); }

}  // namespace

// appl_enabled() moves the state out of IDLE and appl_shutdown() puts it back, so the whole chain
// also runs on the first reset after a shutdown.
void ksv_main_post_reset_init() {
  if (ksv_appl_cb.stack_state.load() != KSV_STACK_STATE_IDLE) {
    // Bluetooth was enabled before: no baud change, patch or address now.
    BTM_ContinueReset();
    return;
  }
  ksv_main_reconfigure_baud(ksv_main_baud_reconfig_cback_1);
}

// With rate 0 or an unlisted rate, p_cback runs before this function returns; otherwise the
// transport reports later. Callers therefore leave all further work to the callback.
void ksv_main_reconfigure_baud(void (*p_cback)(int status)) {
  const uint32_t baud = ksv_appl_cfg.baud;
  if (baud == 0) {
    if (p_cback) p_cback(0);
    return;
  }
  int idx = -1;
  // Turns the rate into its table position, which the transport takes: 921600 gives 10.
  for (int i = 0; i < KSV_NUM_BAUD_RATES; ++i) {
    if (baud_to_userial_idx_tbl[i] == baud) idx = i;
  }
  if (idx < 0) {
    APPL_TRACE_ERROR("Unsupported baud rate: %i", static_cast<int>(baud));
    // A zero here also keeps ksv_main_patchram_cback from touching the host port. Status 0 lets
    // the bring-up go on at the current rate.
    ksv_appl_cfg.baud = 0;  // no later attempt
    if (p_cback) p_cback(0);
    return;
  }
  hcisu_baud_recfg rec{static_cast<uint8_t>(idx), ksv_appl_cfg.uart_clock};
  APPL_TRACE_DEBUG("Reconfiguring HCI transport: baud=%i, clock_rate=%i", static_cast<int>(baud),
                   static_cast<int>(rec.uart_clock));
  // Strictly above: 3000000 keeps the configured clock, and of the listed rates only 4000000 gets
  // here.
  if (baud > KSV_BAUD_NEEDS_48MHZ) {
    rec.uart_clock = KSV_UART_CLOCK_48MHZ;
    APPL_TRACE_DEBUG("Reconfiguring HCI transport New Changes : baud=%i, clock_rate=%i", static_cast<int>(baud),
                     static_cast<int>(rec.uart_clock));
    APPL_TRACE_DEBUG("Change UART controller's clock source to 48MHz for supporting baud-rate over 3Mbps ");
    static constexpr uint8_t clock_48mhz = 1;
    // Issued ahead of the rate change that depends on this clock. It has no completion callback,
    // so the chain does not wait on its result.
    BTM_VendorSpecificCommand(HCI_VSC_UART_CLOCK_SETTING, 1, &clock_48mhz, nullptr);
  }
  ksv_hcisu_reconfig(HCISU_RECFG_BAUD, &rec, p_cback);
}

// Off the stack task this only queues itself and returns; the second call passes the check. A
// failed change does not stop the bring-up.
void ksv_main_baud_reconfig_cback_1(int) {
  if (GKI_get_taskid() != BTU_TASK) {
    ksv_main_run_in_stack_task(ksv_main_baud_1_in_stack_task);
    return;
  }
  BTM_ReadLocalDeviceNameFromController(ksv_main_rln_cplt);
}

void ksv_main_rln_cplt(void* p_name_arg) {
  const char* p_name = static_cast<const char*>(p_name_arg);
  if (p_name) {
    APPL_TRACE_DEBUG("%s: input local name for patch download [%s], len %d", "ksv_main_rln_cplt", p_name,
                     static_cast<int>(std::strlen(p_name)));
  } else {
    APPL_TRACE_DEBUG("%s: p_name is NULL", "ksv_main_rln_cplt");
  }

  // A configured file wins, then one found by name, then the default. The choice is stored in the
  // configuration, so a later bring-up finds it here and skips the search.
  if (ksv_appl_cfg.patchfile[0] != '\0') {
    KSV_LOG(ANDROID_LOG_INFO, "%s: patchfile over-ride %s", "ksv_main_rln_cplt", ksv_appl_cfg.patchfile);
  } else if (p_name == nullptr || p_name[0] == '\0') {
    KSV_LOG(ANDROID_LOG_ERROR, "Unable to determine chip id.  Using default patchfile...");
    std::strncpy(ksv_appl_cfg.patchfile, KSV_DEFAULT_PATCHFILE, KSV_PATCHFILE_MAX);
  } else if (!ksv_main_findpatch(p_name)) {
    KSV_LOG(ANDROID_LOG_INFO, "%s: Could not open %s%s*.hcd. Using default patchfile...", "ksv_main_rln_cplt",
            KSV_PATCH_DIR, p_name);
    std::strncpy(ksv_appl_cfg.patchfile, KSV_DEFAULT_PATCHFILE, KSV_PATCHFILE_MAX);
  }

  if (ksv_main_fexists(ksv_appl_cfg.patchfile)) {
    APPL_TRACE_DEBUG("%s: Downloading patchfile %s", "ksv_main_rln_cplt", ksv_appl_cfg.patchfile);
    BTA_PatchRam(ksv_main_patchram_cback, ksv_appl_cfg.patchfile, KSV_PATCH_FS_APP_ID, ksv_appl_cfg.patchram_addr);
    return;
  }
  APPL_TRACE_DEBUG("%s: Unable to open patchfile. Skipping patchfile download.", "ksv_main_rln_cplt");
  // Same trace as a failed download, which continues the same way.
  APPL_TRACE_EVENT("%s: status=%i", "ksv_main_patchram_cback", 1);
  ksv_main_address_step();
}

// Takes the first entry, in directory order, that starts with prefix and ends in the suffix: "abc"
// matches "abc_1.hcd". On FALSE the configured path is unchanged.
BOOLEAN ksv_main_findpatch(const char* prefix) {
  KSV_LOG(ANDROID_LOG_INFO, "ksv try to find prefix [%s] config file in this phone", prefix);
  DIR* dir = opendir(KSV_PATCH_DIR);
  if (dir == nullptr) {
    KSV_LOG(ANDROID_LOG_ERROR, "Could not open %s", KSV_PATCH_DIR);
    return FALSE;
  }
  const size_t prefix_len = std::strlen(prefix);
  const size_t suffix_len = std::strlen(KSV_PATCH_SUFFIX);
  BOOLEAN found = FALSE;
  while (const dirent* entry = readdir(dir)) {
    const size_t name_len = std::strlen(entry->d_name);
    // Keeps the suffix comparison below from starting before the name.
    if (name_len < prefix_len || name_len < suffix_len) continue;
    if (std::strncmp(entry->d_name, prefix, prefix_len) != 0) continue;
    if (std::strcmp(entry->d_name + name_len - suffix_len, KSV_PATCH_SUFFIX) != 0) continue;
    APPL_TRACE_DEBUG("Found patchfile: %s%s", KSV_PATCH_DIR, entry->d_name);
    // A match that is too long ends the search; later entries are not tried.
    if (name_len > KSV_PATCH_NAME_MAX) {
      KSV_LOG(ANDROID_LOG_ERROR, "Invalid patchfile name (too long). Using default patchfile...");
      break;
    }
    // The directory (12 characters) and a name of at most 112 fit the field.
    std::memcpy(ksv_appl_cfg.patchfile, KSV_PATCH_DIR, std::strlen(KSV_PATCH_DIR));
    // The extra byte is the terminator: at most 12 + 112 + 1 = 125 of the field's 129 bytes.
    std::memcpy(ksv_appl_cfg.patchfile + std::strlen(KSV_PATCH_DIR), entry->d_name, name_len + 1);
    found = TRUE;
    break;
  }
  closedir(dir);
  return found;
}

BOOLEAN ksv_main_fexists(const char* path) {
  // Only a readable file inside the firmware folder counts.
  const int fd = btapp_fs_open_fw_file(path);
  if (fd < 0) return FALSE;
  close(fd);
  return TRUE;
}

void ksv_main_patchram_cback(uint8_t status) {
  APPL_TRACE_EVENT("%s: status=%i", "ksv_main_patchram_cback", status);
  if (status != 0) {
    ksv_main_address_step();
    return;
  }
  // The launched patch restarted the controller at its default rate.
  if (ksv_appl_cfg.baud != 0) {
    // Only the host port is set back here, to meet the controller at 115200; otherwise the next
    // rate command would go out at a speed the controller no longer uses.
    tUSERIAL_IOCTL_DATA data{};
    data.baud = KSV_BAUD_IDX_115200;
    USERIAL_Ioctl(USERIAL_PORT_1, USERIAL_OP_BAUD_WR, &data);
  }
  ksv_main_reconfigure_baud(ksv_main_baud_reconfig_cback_2);
}

void ksv_main_baud_reconfig_cback_2(int) {
  if (GKI_get_taskid() != BTU_TASK) {
    ksv_main_run_in_stack_task(ksv_main_baud_2_in_stack_task);
    return;
  }
  static constexpr BD_ADDR no_addr = {0, 0, 0, 0, 0, 0};
  // All zeros, the initial value, means no address was configured, and the controller keeps its
  // own.
  if (std::memcmp(ksv_appl_cfg.local_addr, no_addr, BD_ADDR_LEN) == 0) {
    BTM_ContinueReset();
    return;
  }
  const uint8_t* a = ksv_appl_cfg.local_addr;
  APPL_TRACE_DEBUG("Setting local bd addr to %02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  BD_ADDR hci_order;
  // HCI sends addresses lowest byte first: 1 2 3 4 5 6 goes out as 6 5 4 3 2 1.
  scru_flip_bda(hci_order, ksv_appl_cfg.local_addr);
  BTM_VendorSpecificCommand(HCI_VSC_WRITE_BD_ADDR, BD_ADDR_LEN, hci_order, ksv_main_write_bda_cback);
}

// The result is not read, so the reset sequence continues even if the address was refused.
void ksv_main_write_bda_cback(tBTM_VSC_CMPL*) { BTM_ContinueReset(); }
