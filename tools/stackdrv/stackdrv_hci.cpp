// Raw HCI verb of the stack driver: one command of any opcode into the
// stack task's command flow, as the layers' command builders hand theirs.
// Its answers and the events that follow go where the stack routes them;
// tests read them from the captures.
#include <cstring>
#include <vector>

#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "stack/btu/btu.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

constexpr size_t kPreamble = 3;  // opcode u16, parameter length u8

void verb_hci(const StackdrvArgs& a) {
  uint32_t opcode = 0;
  std::vector<uint8_t> params;
  if (!a.number(0, 0, 0xFFFF, &opcode)) return;
  if (a.count() > 1 && !a.hex(1, 255, &params)) return;
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(HCI_CMD_POOL_ID));
  if (p == nullptr) {
    stackdrv_error("hci", "no-buffer");
    return;
  }
  if (GKI_get_buf_size(p) < BT_HDR_SIZE + kPreamble + params.size()) {
    GKI_freebuf(p);
    stackdrv_error("hci", "too-long");
    return;
  }
  // Offset 0: no headroom, so a vendor opcode sent this way has no callback.
  p->event = 0;
  p->offset = 0;
  p->layer_specific = 0;
  zml::ByteWriter w(bt_hdr_payload(p), kPreamble + params.size());
  w.le16(static_cast<uint16_t>(opcode));
  w.u8(static_cast<uint8_t>(params.size()));
  w.bytes(params.data(), params.size());
  p->len = static_cast<uint16_t>(w.written());
  btu_hcif_send_cmd(LOCAL_BR_EDR_CONTROLLER_ID, p);
  StackdrvEvent("hci-sent").code16("opcode", static_cast<uint16_t>(opcode)).bytes("params", params.data(), params.size()).emit();
}

const StackdrvVerb hci_verbs[] = {
    {"hci", "OPCODE [HEX]", "sends one HCI command of any opcode into the command flow (answers: see the captures)",
     "hci-sent opcode=0xOOOO params=HEX", 1, 2, StackdrvRun::kStackTask, verb_hci},
};

}  // namespace

const StackdrvVerbTable stackdrv_hci_verbs = stackdrv_table("HCI", hci_verbs);
