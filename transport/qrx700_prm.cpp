// Patch-RAM loader. HCD records are read through the bounded reader: a
// record that runs past its block is not sent; the download fails with the
// loader's failure status instead.
#include "transport/qrx700_prm.h"

#include <cstring>

#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/btm/btm_dev.h"

// Runs a patch download as a state machine in which the completion of one command triggers the
// next step. QRX700_PrmInit clears this shared block and requests the mini-driver; the completion
// callback then checks each answer against the state and sends the next piece, calls the user back
// or launches. For an external patch the user answers each CONTINUE with QRX700_PrmLoadData or,
// after the last block, QRX700_PrmLaunchRam. Only a pointer to the user's data is kept, so a block
// must stay valid until it is reported done.
qrx700_prm_cb_t qrx700_prm_cb;

namespace {

// The built-in patch: this system carries none (patch files come from the
// firmware folder).
constexpr uint8_t qrx700_patchram[1] = {0};
constexpr uint16_t qrx700_patchram_len = 0;

constexpr uint32_t QRX700_MINIDRV_SETTLE_MS = 50;
constexpr uint32_t QRX700_LAUNCH_SETTLE_MS = 250;
constexpr uint8_t HCD_RECORD_HDR_LEN = 3;

// Loader lines are written whatever the trace levels, at info priority.
constexpr uint32_t PRM_LOG = trace_type(TRACE_LAYER_HCI, TRACE_ORG_STACK, TRACE_TYPE_API);

// Leaves the state alone, so a failed download does not return to idle by itself; QRX700_PrmInit
// clears it for a new attempt.
void prm_fail() {
  if (qrx700_prm_cb.p_cb) qrx700_prm_cb.p_cb(QRX700_PRM_STS_ABORT, 0, 0);
}

// Sends the piece at the current position. FALSE when nothing could be sent
// (corrupt record or no buffer); the caller reports the failure.
bool prm_send_piece() {
  qrx700_prm_cb_t& cb = qrx700_prm_cb;
  const uint16_t left = static_cast<uint16_t>(cb.patch_length - cb.tx_patch_length);
  const uint8_t* p = cb.p_patch_data + cb.tx_patch_length;
  if (cb.format_type == QRX700_PRM_FORMAT_HCD) {
    zml::ByteReader r(p, left);
    const uint16_t opcode = r.le16();
    const uint8_t plen = r.u8();
    const uint8_t* params = r.view(plen);
    // One test covers header and parameters: a record announcing 10 parameter bytes with 6 left
    // fails here, before the position moves.
    if (!r.ok()) {
      LogMsg(PRM_LOG, "Patch record at %u of %u runs past the data: download stopped", cb.tx_patch_length,
             cb.patch_length);
      return false;
    }
    cb.tx_patch_length = static_cast<uint16_t>(cb.tx_patch_length + HCD_RECORD_HDR_LEN + plen);
    // A launch record inside the data moves the state on before it is sent, so its completion
    // reaches the launch case; the loading case accepts only RAM writes. Such a patch needs no
    // call to QRX700_PrmLaunchRam.
    if (opcode == HCI_VSC_LAUNCH_RAM) cb.state = QRX700_PRM_ST_LAUNCHING_RAM;
    return BTM_VendorSpecificCommand(opcode, plen, params, qrx700_prm_command_complete_cback) != BTM_NO_RESOURCES;
  }
  // A raw block of 600 bytes goes out as pieces of 250, 250 and 100.
  const uint16_t n = left < QRX700_PRM_MAX_RAW_PIECE ? left : QRX700_PRM_MAX_RAW_PIECE;
  uint8_t params[4 + QRX700_PRM_MAX_RAW_PIECE];
  zml::ByteWriter w(params, sizeof(params));
  // The offset within the block is added to its start: from 0x85D00 the second piece goes to
  // 0x85DFA.
  w.le32(cb.dest_ram + cb.tx_patch_length);
  w.bytes(p, n);
  cb.tx_patch_length = static_cast<uint16_t>(cb.tx_patch_length + n);
  return BTM_VendorSpecificCommand(HCI_VSC_WRITE_RAM, static_cast<uint8_t>(w.written()), params,
                                   qrx700_prm_command_complete_cback) != BTM_NO_RESOURCES;
}

void prm_send_or_fail() {
  if (!prm_send_piece()) prm_fail();
}

void prm_send_launch() {
  static constexpr uint8_t launch_addr[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // Set before sending, because the completion is judged by the state.
  qrx700_prm_cb.state = QRX700_PRM_ST_LAUNCHING_RAM;
  if (BTM_VendorSpecificCommand(HCI_VSC_LAUNCH_RAM, sizeof(launch_addr), launch_addr,
                                qrx700_prm_command_complete_cback) == BTM_NO_RESOURCES)
    prm_fail();
}

}  // namespace

void QRX700_PrmInit(tQRX700_PRM_CBACK p_cb, BOOLEAN use_internal, uint32_t ram_addr, uint8_t format) {
  LogMsg(PRM_LOG, "QRX700_PRM_Init");
  qrx700_prm_cb = qrx700_prm_cb_t{};
  if (use_internal) {
    qrx700_prm_cb.p_patch_data = qrx700_patchram;
    qrx700_prm_cb.patch_length = qrx700_patchram_len;
    qrx700_prm_cb.format_type = QRX700_PRM_FORMAT_HCD;
    // Nothing is built in, so the loader stays idle: no callback is stored and no command goes
    // out.
    if (qrx700_prm_cb.patch_length == 0) return;
  } else {
    qrx700_prm_cb.format_type = format;
  }
  qrx700_prm_cb.dest_ram = ram_addr ? ram_addr : QRX700_PRM_DEFAULT_RAM_ADDR;
  qrx700_prm_cb.internal_patch = use_internal;
  qrx700_prm_cb.p_cb = p_cb;
  qrx700_prm_cb.state = QRX700_PRM_ST_INITIALIZING;
  if (BTM_VendorSpecificCommand(HCI_VSC_DOWNLOAD_MINIDRV, 0, nullptr, qrx700_prm_command_complete_cback) ==
      BTM_NO_RESOURCES)
    prm_fail();
}

BOOLEAN QRX700_PrmLoadData(const uint8_t* p_data, uint16_t len) {
  qrx700_prm_cb_t& cb = qrx700_prm_cb;
  // A block is taken only after the mini-driver is in or the previous block is done, so one in
  // progress cannot be replaced.
  if ((cb.state != QRX700_PRM_ST_INITIALIZING_DONE && cb.state != QRX700_PRM_ST_LOADING_DATA_DONE) || len == 0 ||
      p_data == nullptr)
    return FALSE;
  cb.tx_patch_length = 0;
  cb.state = QRX700_PRM_ST_LOADING_DATA;
  cb.p_patch_data = p_data;
  cb.patch_length = len;
  prm_send_or_fail();
  // TRUE means the block was accepted; a failure to send its first piece is reported through the
  // callback as an abort.
  return TRUE;
}

BOOLEAN QRX700_PrmLaunchRam() {
  if (qrx700_prm_cb.state != QRX700_PRM_ST_LOADING_DATA_DONE) return FALSE;
  LogMsg(PRM_LOG, "Externl patch download completed, starting launching ram");
  prm_send_launch();
  return TRUE;
}

uint8_t QRX700_PRM_Get_State() { return qrx700_prm_cb.state; }

void QRX700_PRM_Reset_H5() {}

// Unlike prm_send_or_fail, this leaves the callback uncalled and gives the failure to its caller
// as BTM_NO_RESOURCES.
uint8_t qrx700_prm_send_next_patch() { return prm_send_piece() ? BTM_CMD_STARTED : BTM_NO_RESOURCES; }

void qrx700_prm_command_complete_cback(tBTM_VSC_CMPL* p) {
  qrx700_prm_cb_t& cb = qrx700_prm_cb;
  // An answer without a status byte counts as failed.
  const uint8_t status = (p && p->p_param_buf && p->param_len > 0) ? p->p_param_buf[0] : 0xFF;
  const uint16_t opcode = p ? p->opcode : 0;
  if (status != 0) {
    prm_fail();  // the state stays where it was
    return;
  }
  switch (cb.state) {
    case QRX700_PRM_ST_INITIALIZING:
      // Leaving the switch by break ends in prm_fail below.
      if (opcode != HCI_VSC_DOWNLOAD_MINIDRV) break;
      cb.state = QRX700_PRM_ST_INITIALIZING_DONE;
      LogMsg(PRM_LOG, "Minidrv download completed");
      GKI_delay(QRX700_MINIDRV_SETTLE_MS);
      if (cb.internal_patch) {
        cb.state = QRX700_PRM_ST_LOADING_DATA;
        prm_send_or_fail();
      } else if (cb.p_cb) {
        cb.p_cb(QRX700_PRM_STS_CONTINUE, cb.dest_ram, 0);
      }
      return;

    case QRX700_PRM_ST_LOADING_DATA:
      if (opcode != HCI_VSC_WRITE_RAM) break;
      if (cb.tx_patch_length < cb.patch_length) {
        prm_send_or_fail();
        return;
      }
      cb.state = QRX700_PRM_ST_LOADING_DATA_DONE;
      if (cb.internal_patch) {
        LogMsg(PRM_LOG, "Internal patch download completed, starting launching ram");
        prm_send_launch();
      } else {
        // The address moves on before the caller hands in the next block.
        const uint32_t block_addr = cb.dest_ram;
        const uint16_t block_len = cb.patch_length;
        // A block of 1000 bytes at 0x85D00 is reported with that address, and the next one goes to
        // 0x860E8.
        cb.dest_ram += block_len;
        if (cb.p_cb) cb.p_cb(QRX700_PRM_STS_CONTINUE, block_addr, block_len);
      }
      return;

    case QRX700_PRM_ST_LAUNCHING_RAM: {
      if (opcode != HCI_VSC_LAUNCH_RAM) break;
      LogMsg(PRM_LOG, "Launch RAM successful");
      GKI_delay(QRX700_LAUNCH_SETTLE_MS);
      tQRX700_PRM_CBACK p_cb = cb.p_cb;
      // Cleared before the callback runs, so the callback sees an idle loader and may start
      // another download; its pointer is saved first for that reason.
      cb = qrx700_prm_cb_t{};
      if (p_cb) p_cb(QRX700_PRM_STS_COMPLETE, 0, 0);
      return;
    }

    default:
      return;  // other states: nothing
  }
  prm_fail();  // states 1, 3 and 5 with another opcode
}
