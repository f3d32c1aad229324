// The HCI mirror in its least form: mirroring stays off, so every copy is
// dropped here. The framework-interface server and the mirror's filters join
// when the adapter is built.
#include "adaptation/btapp/btapp_hciutils.h"

#include "main/trace.h"

namespace {
bool btapp_hciutils_mirror_on = false;
}

void btapp_hciutils_init() {
  APPL_TRACE_API("btapp_hciutils_init");
  btapp_hciutils_mirror_on = false;
}

void btapp_hciutils_sendhcievent(uint8_t event_code, const uint8_t*, uint8_t param_len) {
  APPL_TRACE_DEBUG("btapp_hciutils_sendhcievent: x%02x, %d bytes", event_code, param_len);
  if (!btapp_hciutils_mirror_on) return;
}

void btapp_hciutils_sendhcicommand(uint16_t opcode, const uint8_t*, uint8_t param_len) {
  APPL_TRACE_DEBUG("btapp_hciutils_sendhcicommand: x%04x, %d bytes", opcode, param_len);
  if (!btapp_hciutils_mirror_on) return;
}
