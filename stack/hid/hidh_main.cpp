// The HID host in its least form: its control block and trace level.
#include <cstring>

#include "main/trace.h"
#include "stack/hid/hidh_api.h"

namespace {
struct tHID_HOST_CB {
  uint8_t trace_level;
  uint8_t num_devices;
};
tHID_HOST_CB hh_cb;
}  // namespace

void HID_HostInit() {
  std::memset(&hh_cb, 0, sizeof(hh_cb));
  hh_cb.trace_level = BT_TRACE_LEVEL_WARNING;
}

void hidh_proc_repage_timeout(timer_list_ent* p_tle) {
  if (hh_cb.trace_level >= BT_TRACE_LEVEL_DEBUG)
    LogMsg(TRACE_APPL_DEBUG, "hidh_proc_repage_timeout device %u", static_cast<unsigned>(p_tle->param));
}
