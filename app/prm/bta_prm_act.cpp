// The patch-RAM download module: reads the patch file through the
// file-system call-outs and hands it, block by block, to the patch-RAM
// loader, which turns each block into vendor-specific commands. Every step
// is a message to module 35, so a call-out may answer before it returns.
//
// HCD files (the path ends in ".hcd"): records {opcode u16 LSB first,
// parameter length u8, parameters}; the header is read first, then its
// parameters, and the whole record goes to the loader as one command. Other
// files are raw bytes, read and loaded 250 at a time.
#include <cstring>

#include "app/fs/bta_fs_api.h"
#include "app/prm/bta_prm_api.h"
#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "transport/qrx700_prm.h"

// No file is open before the first download (fd -1, not descriptor 0).
tBTA_PRM_CB bta_prm_cb = {nullptr, 0, 0, 0, BTA_FS_INVALID_FD, nullptr, 0, 0, 0, 0};

namespace {

constexpr tBTA_SYS_REG bta_prm_reg = {bta_prm_hdl_event, nullptr};

void bta_prm_post(uint16_t event) {
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->event = event;
  bta_sys_sendmsg(p_msg);
}

void bta_prm_close_file() {
  if (bta_prm_cb.fd != BTA_FS_INVALID_FD) bta_fs_co_close(bta_prm_cb.fd, bta_prm_cb.app_id);
  bta_prm_cb.fd = BTA_FS_INVALID_FD;
}

void bta_prm_free_buf() {
  void* p = bta_prm_cb.p_buf;
  if (p != nullptr) GKI_freebuf(p);
  bta_prm_cb.p_buf = nullptr;
}

void bta_prm_reset_cb() {
  std::memset(&bta_prm_cb, 0, sizeof(bta_prm_cb));
  bta_prm_cb.fd = BTA_FS_INVALID_FD;
}

// Ends the download with one call of the completion callback.
void bta_prm_finish(uint8_t status) {
  bta_prm_close_file();
  bta_prm_free_buf();
  tBTA_PRM_CBACK p_cback = bta_prm_cb.p_cback;
  bta_prm_reset_cb();
  if (p_cback) p_cback(status);
}

// The file is done: launch the patch. A loader that is not ready for the
// launch fails the download rather than leave the bring-up waiting.
void bta_prm_launch() {
  bta_prm_cb.state = BTA_PRM_ST_LOADER;
  bta_prm_close_file();
  if (!QRX700_PrmLaunchRam()) {
    APPL_TRACE_ERROR("bta_prm: the loader refused the launch");
    bta_prm_finish(BTA_PRM_FAILURE);
  }
}

// Hands a block to the loader; one it refuses fails the download.
void bta_prm_load(uint16_t len) {
  bta_prm_cb.state = BTA_PRM_ST_LOADER;
  if (!QRX700_PrmLoadData(bta_prm_cb.p_buf, len)) {
    APPL_TRACE_ERROR("bta_prm: the loader refused a block of %u bytes", len);
    bta_prm_finish(BTA_PRM_FAILURE);
  }
}

bool bta_prm_is_hcd_path(const char* p_path) {
  static constexpr char kSuffix[] = ".hcd";
  const size_t n = std::strlen(p_path);
  return n >= sizeof(kSuffix) - 1 && std::strcmp(p_path + n - (sizeof(kSuffix) - 1), kSuffix) == 0;
}

void bta_prm_start(const tBTA_PRM_API_START* p_start) {
  bta_prm_close_file();
  bta_prm_free_buf();
  bta_prm_reset_cb();
  bta_prm_cb.p_cback = p_start->p_cback;
  bta_prm_cb.app_id = p_start->fs_app_id;
  bta_prm_cb.ram_addr = p_start->ram_addr;
  char* p_path = p_start->p_path;
  if (p_path == nullptr) {
    // The loader sends its built-in patch by itself. This system carries
    // none: a loader that started nothing fails the download at once, so
    // the bring-up does not wait for an answer that never comes.
    bta_prm_cb.state = BTA_PRM_ST_LOADER;
    QRX700_PrmInit(bta_lower_level_prm_cback, TRUE, bta_prm_cb.ram_addr, QRX700_PRM_FORMAT_BIN);
    if (QRX700_PRM_Get_State() == QRX700_PRM_ST_IDLE && bta_prm_cb.p_cback != nullptr) {
      APPL_TRACE_ERROR("bta_prm: no built-in patch to download");
      bta_prm_finish(BTA_PRM_FAILURE);
    }
    return;
  }
  bta_prm_cb.is_hcd = bta_prm_is_hcd_path(p_path) ? 1 : 0;
  bta_prm_cb.buf_len = bta_prm_cb.is_hcd ? BTA_PRM_HCD_BUF_LEN : BTA_PRM_BIN_BUF_LEN;
  bta_prm_cb.p_buf = static_cast<uint8_t*>(GKI_getbuf(bta_prm_cb.buf_len));
  if (bta_prm_cb.p_buf == nullptr) {
    // Nothing to read into: the download fails before the file is opened.
    APPL_TRACE_ERROR("bta_prm: no buffer for the patch blocks");
    GKI_freebuf(p_path);
    bta_prm_finish(BTA_PRM_FAILURE);
    return;
  }
  bta_prm_cb.state = BTA_PRM_ST_OPENING;
  bta_fs_co_open(p_path, BTA_FS_O_RDONLY, 0, BTA_PRM_CI_OPEN_EVT, bta_prm_cb.app_id);
  GKI_freebuf(p_path);
}

void bta_prm_open_answer(const tBTA_FS_CI_OPEN_EVT* p_open) {
  if (p_open->status != BTA_FS_CO_OK) {
    APPL_TRACE_ERROR("bta_prm: patch file not opened (status %u)", p_open->status);
    bta_prm_finish(BTA_PRM_FAILURE);
    return;
  }
  bta_prm_cb.state = BTA_PRM_ST_LOADER;
  bta_prm_cb.file_size = p_open->file_size;
  bta_prm_cb.fd = p_open->fd;
  // The loader first downloads its mini-driver, then asks for data.
  QRX700_PrmInit(bta_lower_level_prm_cback, FALSE, bta_prm_cb.ram_addr,
                 bta_prm_cb.is_hcd ? QRX700_PRM_FORMAT_HCD : QRX700_PRM_FORMAT_BIN);
}

void bta_prm_next_block() {
  if (bta_prm_cb.p_buf == nullptr) return;  // no download running
  std::memset(bta_prm_cb.p_buf, 0, bta_prm_cb.buf_len);
  bta_prm_cb.state = BTA_PRM_ST_READING;
  if (bta_prm_cb.bytes_done >= bta_prm_cb.file_size) {
    bta_prm_launch();
    return;
  }
  if (bta_prm_cb.is_hcd) {
    bta_fs_co_read(bta_prm_cb.fd, bta_prm_cb.p_buf, BTA_PRM_HCD_HDR_LEN, BTA_PRM_CI_READ_HDR_EVT, 0,
                   bta_prm_cb.app_id);
  } else {
    bta_fs_co_read(bta_prm_cb.fd, bta_prm_cb.p_buf, bta_prm_cb.buf_len, BTA_PRM_CI_READ_EVT, 0, bta_prm_cb.app_id);
  }
}

void bta_prm_header_answer(const tBTA_FS_CI_READ_EVT* p_read) {
  if (bta_prm_cb.p_buf == nullptr) return;
  bta_prm_cb.bytes_done += p_read->num_read;
  if (p_read->num_read != BTA_PRM_HCD_HDR_LEN) {
    APPL_TRACE_ERROR("bta_prm: patch record header cut short (%u bytes)", p_read->num_read);
    bta_prm_finish(BTA_PRM_FAILURE);
    return;
  }
  zml::ByteReader r(bta_prm_cb.p_buf, BTA_PRM_HCD_HDR_LEN);
  r.skip(2);  // opcode
  const uint8_t param_len = r.u8();
  if (param_len == 0) {
    // A record without parameters is whole already: the loader gets it at
    // once (a read of no bytes would bring no step).
    bta_prm_load(BTA_PRM_HCD_HDR_LEN);
    return;
  }
  bta_fs_co_read(bta_prm_cb.fd, bta_prm_cb.p_buf + BTA_PRM_HCD_HDR_LEN, param_len, BTA_PRM_CI_READ_EVT, 0,
                 bta_prm_cb.app_id);
}

void bta_prm_block_answer(const tBTA_FS_CI_READ_EVT* p_read) {
  if (bta_prm_cb.p_buf == nullptr) return;
  bta_prm_cb.bytes_done += p_read->num_read;
  bta_prm_cb.state = BTA_PRM_ST_LOADER;
  if (bta_prm_cb.is_hcd) {
    // The record's parameters must all be there: a file cut inside a
    // record fails the download instead of sending a short command.
    const uint8_t param_len = bta_prm_cb.p_buf[2];
    if (p_read->num_read != param_len || p_read->status == BTA_FS_CO_FAIL) {
      APPL_TRACE_ERROR("bta_prm: patch record claims %u parameter bytes, %u read", param_len, p_read->num_read);
      bta_prm_finish(BTA_PRM_FAILURE);
      return;
    }
    // The loader takes the record from its header on.
    bta_prm_load(static_cast<uint16_t>(BTA_PRM_HCD_HDR_LEN + param_len));
    return;
  }
  if (p_read->num_read > 0 && p_read->status != BTA_FS_CO_FAIL) {
    bta_prm_load(p_read->num_read);
    return;
  }
  if (p_read->status == BTA_FS_CO_EOF) {
    bta_prm_launch();
  } else if (p_read->status == BTA_FS_CO_FAIL) {
    bta_prm_finish(BTA_PRM_FAILURE);
  } else {
    // Nothing read and no end of file: the file is shorter than it said.
    APPL_TRACE_ERROR("bta_prm: empty read before the end of the patch file");
    bta_prm_finish(BTA_PRM_FAILURE);
  }
}

}  // namespace

void BTA_PatchRam(tBTA_PRM_CBACK p_cback, const char* p_path, uint8_t fs_app_id, uint32_t ram_addr) {
  GKI_sched_lock();
  bta_sys_register(BTA_ID_PRM, &bta_prm_reg);
  GKI_sched_unlock();
  auto* p_msg = static_cast<tBTA_PRM_API_START*>(GKI_getbuf(sizeof(tBTA_PRM_API_START)));
  if (p_msg == nullptr) return;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = BTA_PRM_API_START_EVT;
  p_msg->p_cback = p_cback;
  p_msg->fs_app_id = fs_app_id;
  p_msg->ram_addr = ram_addr;
  if (p_path != nullptr) {
    const size_t len = std::strlen(p_path);
    if (len + 1 > UINT16_MAX) {
      GKI_freebuf(p_msg);
      return;
    }
    p_msg->p_path = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(len + 1)));
    if (p_msg->p_path == nullptr) {
      GKI_freebuf(p_msg);
      return;
    }
    std::memcpy(p_msg->p_path, p_path, len + 1);
  }
  bta_sys_sendmsg(p_msg);
}

void bta_lower_level_prm_cback(uint8_t status, uint32_t, uint16_t) {
  APPL_TRACE_EVENT("bta_lower_level_prm_cback status 0x%x", status);
  switch (status) {
    case QRX700_PRM_STS_CONTINUE:
      bta_prm_post(BTA_PRM_LL_CONTINUE_EVT);
      break;
    case QRX700_PRM_STS_COMPLETE:
      bta_prm_post(BTA_PRM_LL_COMPLETE_EVT);
      break;
    case QRX700_PRM_STS_ABORT:
      bta_prm_post(BTA_PRM_LL_ABORT_EVT);
      break;
    default:
      break;
  }
}

BOOLEAN bta_prm_hdl_event(BT_HDR* p_msg) {
  APPL_TRACE_EVENT("PRM state  0x%x, event 0x%x", bta_prm_cb.state, p_msg->event);
  switch (p_msg->event) {
    case BTA_PRM_API_START_EVT:
      bta_prm_start(reinterpret_cast<const tBTA_PRM_API_START*>(p_msg));
      break;
    case BTA_PRM_CI_OPEN_EVT:
      bta_prm_open_answer(reinterpret_cast<const tBTA_FS_CI_OPEN_EVT*>(p_msg));
      break;
    case BTA_PRM_LL_CONTINUE_EVT:
      bta_prm_next_block();
      break;
    case BTA_PRM_CI_READ_HDR_EVT:
      bta_prm_header_answer(reinterpret_cast<const tBTA_FS_CI_READ_EVT*>(p_msg));
      break;
    case BTA_PRM_CI_READ_EVT:
      bta_prm_block_answer(reinterpret_cast<const tBTA_FS_CI_READ_EVT*>(p_msg));
      break;
    case BTA_PRM_LL_COMPLETE_EVT:
      bta_prm_finish(BTA_PRM_SUCCESS);
      break;
    case BTA_PRM_LL_ABORT_EVT:
      bta_prm_finish(BTA_PRM_FAILURE);
      break;
    default:
      break;
  }
  return TRUE;
}
