// File bridges of the imaging modules: the engine's file calls of every
// role become the platform's file call-outs, whose answers come back to the
// module that owns the role (the client for role blocks 0 and 2, the
// secondary server half for role block 1, the responder half for role
// block 3), which hands them to the engine with the engine event it kept.
// Also the modules' configuration.
#include <cstring>

#include "app/bi/bta_bi_int.h"
#include "app/fs/bta_fs_api.h"
#include "main/trace.h"
#include "stack/goep/goep_api.h"

namespace {

// Role block of an engine file event (bits 6-7).
uint8_t role_of(uint16_t evt) { return static_cast<uint8_t>((evt >> 6) & 0x3); }

constexpr uint16_t kSecWrite = BTA_BIS_SEC_BASE + BTA_BIS_CI_WRITE;
constexpr uint16_t kSecRead = BTA_BIS_SEC_BASE + BTA_BIS_CI_READ;
constexpr uint16_t kSecOpen = BTA_BIS_SEC_BASE + BTA_BIS_CI_OPEN;

constexpr uint16_t kRpWrite = BTA_BIS_RP_BASE + BTA_BIS_CI_WRITE;
constexpr uint16_t kRpRead = BTA_BIS_RP_BASE + BTA_BIS_CI_READ;
constexpr uint16_t kRpOpen = BTA_BIS_RP_BASE + BTA_BIS_CI_OPEN;

// A file call of the responder role while the responder half is not
// running (the engine started by someone else): it fails at once, so that
// the engine answers the peer instead of waiting for an answer nobody
// would route.
bool responder_without_half(uint16_t evt) {
  if (role_of(evt) != 3 || bta_bis_cb.rp.state != BTA_BIS_STOPPED) return false;
  APPL_TRACE_WARNING("bta_bi: file call of the responder role 0x%04x without the responder half", evt);
  return true;
}

}  // namespace

void bta_bi_open(const char* p_path, uint16_t oflags, uint16_t size, uint16_t evt, uint8_t app_id) {
  if (responder_without_half(evt)) {
    GOEP_OpenRsp(0xFFFFFFFFu, BTA_FS_CO_FAIL, 0, evt);
    return;
  }
  uint16_t answer = BTA_BIC_CI_OPEN_EVT;
  if (role_of(evt) == 1) {
    bta_bis_cb.sec.bi_evt = evt;
    answer = kSecOpen;
  } else if (role_of(evt) == 3) {
    bta_bis_cb.rp.bi_evt = evt;
    answer = kRpOpen;
  } else {
    bta_bic_cb.bi_evt = evt;
  }
  bta_fs_co_open(p_path, oflags, size, answer, app_id);
}

void bta_bi_close(int32_t fd, uint8_t app_id) { bta_fs_co_close(fd, app_id); }

void bta_bi_read(int32_t fd, uint8_t* p_buf, uint16_t size, uint16_t evt, uint8_t app_id) {
  if (responder_without_half(evt)) {
    GOEP_ReadRsp(static_cast<uint32_t>(fd), BTA_FS_CO_FAIL, 0, evt);
    return;
  }
  uint16_t answer = BTA_BIC_CI_READ_EVT;
  if (role_of(evt) == 1) {
    bta_bis_cb.sec.bi_evt = evt;
    answer = kSecRead;
  } else if (role_of(evt) == 3) {
    bta_bis_cb.rp.bi_evt = evt;
    answer = kRpRead;
  } else {
    bta_bic_cb.bi_evt = evt;
  }
  bta_fs_co_read(fd, p_buf, size, answer, 0, app_id);
}

void bta_bi_write(int32_t fd, const uint8_t* p_buf, uint16_t size, uint16_t evt, uint8_t app_id) {
  if (responder_without_half(evt)) {
    GOEP_WriteRsp(static_cast<uint32_t>(fd), BTA_FS_CO_FAIL, evt);
    return;
  }
  uint16_t answer = BTA_BIC_CI_WRITE_EVT;
  if (role_of(evt) == 1) {
    bta_bis_cb.sec.bi_evt = evt;
    bta_bis_cb.sec.xfer_len = size;
    answer = kSecWrite;
  } else if (role_of(evt) == 3) {
    bta_bis_cb.rp.bi_evt = evt;
    bta_bis_cb.rp.xfer_len = size;
    answer = kRpWrite;
  } else {
    bta_bic_cb.bi_evt = evt;
    bta_bic_cb.xfer_size = size;
  }
  bta_fs_co_write(fd, p_buf, size, answer, 0, app_id);
}

void bta_bi_seek(int32_t fd, int32_t offset, int16_t origin, uint8_t app_id) {
  bta_fs_co_seek(fd, offset, origin, app_id);
}

// ---- configuration ----------------------------------------------------------

namespace {

// Preferred JPEG 0*0-640*680; JPEG and GIF 0*0-1200*1200 (a BMP entry is
// kept beside them, outside the count); text and audio attachments;
// filtering by encoding; no DPOF options.
bip_img_desc bta_bi_image_formats[3] = {
    {0, 0, 0, 1200, 1200, "JPEG", 0},
    {0, 0, 0, 1200, 1200, "GIF", 0},
    {0, 0, 0, 1200, 1200, "BMP", 0},
};
bip_att_fmt bta_bi_att_formats[2] = {{"text/plain", "iso-8859-1"}, {"audio/basic", ""}};

const bip_img_caps bta_bi_sec_caps = [] {
  bip_img_caps c{};
  c.preferred = bip_img_desc{0, 0, 0, 640, 680, "JPEG", 0};
  c.p_img_fmts = bta_bi_image_formats;
  c.num_img_fmts = 2;
  c.p_att_fmts = bta_bi_att_formats;
  c.num_att_fmts = 2;
  c.filt_encoding = 1;
  c.elem_flags = BIP_CAPS_PREF | BIP_CAPS_FILTER;
  return c;
}();

// Service ids: zero bytes with a last byte of 1 (printing) and 2 (archive).
constexpr uint8_t bta_bi_print_service_id[BIP_SERVICE_ID_SIZE] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t bta_bi_archive_service_id[BIP_SERVICE_ID_SIZE] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// The responder half answers the same capabilities.
const tBTA_BI_CFG bta_bi_cfg = {&bta_bi_sec_caps, &bta_bi_sec_caps, bta_bi_print_service_id,
                                bta_bi_archive_service_id};

}  // namespace

const tBTA_BI_CFG* const p_bta_bi_cfg = &bta_bi_cfg;
