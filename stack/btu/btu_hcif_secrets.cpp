// Secrets in the copies the stack task posts to the application task (which
// mirrors them to the framework): PINs, link keys, passkeys,
// numeric-comparison values and OOB hash and randomizer values are zeroed
// there, same length, from the one table of secret fields that the capture
// file uses too (decoders/hci_secrets.h).
#include <algorithm>

#include "decoders/hci_secrets.h"
#include "kernel/byte_stream.h"
#include "stack/btu/btu_hcif_int.h"
#include "stack/btu/hcidefs.h"

void btu_blank_cmd_secrets(BT_HDR* p_buf) {
  hci_blank_secrets(HCI_SECRET_PKT_COMMAND, bt_hdr_payload(p_buf), p_buf->len);
}

// The event is blanked as far as its parameter length reaches.
void btu_blank_evt_secrets(BT_HDR* p_buf) {
  uint8_t* p = bt_hdr_payload(p_buf);
  zml::ByteReader r(p, p_buf->len);
  r.skip(1);
  const uint8_t params_len = r.u8();
  if (!r.ok()) return;
  const size_t len = std::min<size_t>(p_buf->len, HCI_EVT_PREAMBLE_SIZE + static_cast<size_t>(params_len));
  hci_blank_secrets(HCI_SECRET_PKT_EVENT, p, len);
}
