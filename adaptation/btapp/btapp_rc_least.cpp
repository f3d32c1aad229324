// The AVRCP key injection in its least form, until it lands: no key device
// is found (so the AV adapter enables no remote-control target), and the
// remote-control events the adapter passes on are logged only.
#include "adaptation/btapp/btapp_av.h"
#include "main/trace.h"

__attribute__((weak)) bool btapp_rc_init() { return false; }

__attribute__((weak)) void btapp_rc_handler(uint8_t event, const uint8_t*, uint16_t len) {
  APPL_TRACE_DEBUG("btapp_rc_handler: event %d, %d bytes", event, len);
}

__attribute__((weak)) void btapp_rc_check_handle_pending_play(const BD_ADDR, uint8_t replay) {
  APPL_TRACE_DEBUG("btapp_rc_check_handle_pending_play: replay %d", replay);
}
