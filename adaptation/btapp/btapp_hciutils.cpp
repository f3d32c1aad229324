// The HCI mirror in its least form: mirroring stays off, so every copy is
// dropped here. The framework-interface server and the mirror's filters join
// when the adapter is built.
#include "adaptation/btapp/btapp_hciutils.h"

namespace {
bool btapp_hciutils_mirror_on = false;
}

void btapp_hciutils_init() { btapp_hciutils_mirror_on = false; }

void btapp_hciutils_sendhcievent(uint8_t, const uint8_t*, uint8_t) {
  if (!btapp_hciutils_mirror_on) return;
}

void btapp_hciutils_sendhcicommand(uint16_t, const uint8_t*, uint8_t) {
  if (!btapp_hciutils_mirror_on) return;
}
