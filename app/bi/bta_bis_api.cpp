// Imaging server module requests: the responder half's start and stop and
// the users' answers, each posted to the stack task as a message. Any
// thread.
#include <cstring>

#include "app/bi/bta_bi_int.h"
#include "kernel/gki.h"
#include "main/trace.h"

namespace {

// Builds the server's messages and picks the half they are meant for through the event base. The
// responder registers itself here on its first start, while the secondary half's events pass
// through the imaging client's handler. Answers name the op they belong to, which act_con_rsp uses
// to choose the engine's record.
const tBTA_SYS_REG bta_bir_reg = {bta_bis_hdl_event, BTA_BisStopResponder};

}  // namespace

void BTA_BisStartResponder(bta_bis_cback p_cback, const bip_rp_start_rec* p_rec, uint8_t app_id) {
  if (!p_rec) return;
  if (!bta_sys_is_register(BTA_ID_BIR)) bta_sys_register(BTA_ID_BIR, &bta_bir_reg);
  auto* p = static_cast<tBTA_BIS_API_START_RP*>(GKI_getbuf(sizeof(tBTA_BIS_API_START_RP)));
  if (!p) {
    APPL_TRACE_ERROR("BTA_BisStartResponder: no buffer");
    // Without a buffer the failure is reported directly, so this callback runs in the caller's
    // thread, before the function returns.
    bta_bis_start st{BTA_BIS_KIND_RESPONDER, 1};
    if (p_cback) p_cback(BTA_BIS_START_EVT, &st);
    return;
  }
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = BTA_BIS_API_START_RP_EVT;
  p->hdr.len = static_cast<uint16_t>(sizeof(*p) - sizeof(BT_HDR));
  p->p_cback = p_cback;
  p->rec = *p_rec;
  p->app_id = app_id;
  bta_sys_sendmsg(p);
}

void BTA_BisStopResponder() {
  // Without a registered responder there is no handler for the message, so the call does nothing.
  if (!bta_sys_is_register(BTA_ID_BIR)) return;
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (!p) return;
  std::memset(p, 0, sizeof(*p));
  p->event = static_cast<uint16_t>(BTA_BIS_RP_BASE + BTA_BIS_DISABLE);
  bta_sys_sendmsg(p);
}

void BTA_BisGetObjRsp(uint8_t kind, uint8_t op, uint8_t code, const char* p_path) {
  // Any kind other than the responder's goes to the secondary half.
  const uint16_t base = kind == BTA_BIS_KIND_RESPONDER ? BTA_BIS_RP_BASE : BTA_BIS_SEC_BASE;
  auto* p = static_cast<tBTA_BIS_API_RSP*>(GKI_getbuf(sizeof(tBTA_BIS_API_RSP)));
  if (!p) {
    APPL_TRACE_ERROR("BTA_BisGetObjRsp: no buffer for the answer to op 0x%02x", op);
    return;
  }
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = static_cast<uint16_t>(base + BTA_BIS_RSP);
  p->kind = kind;
  p->op = op;
  p->answer.rsp_code = code;
  if (p_path) {
    // At most 200 bytes are copied, and the zeroed message supplies the terminator. For
    // BIP_OP_PUT_IMG this text is the image handle, not a path.
    const size_t n = strnlen(p_path, 200);
    std::memcpy(p->answer.local_name, p_path, n);
  }
  bta_sys_sendmsg(p);
}

void BTA_BisPartialImageRsp(uint8_t kind, uint8_t code, const char* p_path) {
  BTA_BisGetObjRsp(kind, BIP_OP_GET_PARTIAL, code, p_path);
}
