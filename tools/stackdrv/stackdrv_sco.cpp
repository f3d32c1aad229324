// SCO and eSCO verbs of the stack driver: set up or listen for the voice
// link, answer an incoming request, change its packet types, remove it,
// set the default mode, and route the codec. They run in the stack task;
// the link's callbacks print sco-up, sco-down, esco-change and sco-request.
#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_sco.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

void sco_up_cb(uint16_t inx) {
  tBTM_ESCO_DATA d{};
  BTM_ReadEScoLinkParms(inx, &d);
  StackdrvEvent("sco-up")
      .num("inx", inx)
      .code16("handle", BTM_ReadScoHandle(inx))
      .num("link-type", d.link_type)
      .code16("types", BTM_ReadScoPacketTypes(inx))
      .emit();
  stackdrv_sco_changed(inx, true);
}

void sco_down_cb(uint16_t inx) {
  StackdrvEvent("sco-down").num("inx", inx).code16("reason", btm_cb.sco_cb.sco_disc_reason).emit();
  stackdrv_sco_changed(inx, false);
}

void esco_cb(uint8_t event, tBTM_ESCO_EVT_DATA* p) {
  if (event == BTM_ESCO_CHG_EVT) {
    StackdrvEvent("esco-change")
        .code8("status", p->chg_evt.hci_status)
        .num("tx-interval", p->chg_evt.tx_interval)
        .num("rx-len", p->chg_evt.rx_pkt_len)
        .num("tx-len", p->chg_evt.tx_pkt_len)
        .emit();
  } else if (event == BTM_ESCO_CONN_REQ_EVT) {
    StackdrvEvent("sco-request").addr("bdaddr", p->conn_evt.bd_addr).num("link-type", p->conn_evt.link_type).emit();
  }
}

void result(const char* verb, uint8_t st) { StackdrvEvent(verb).num("status", st).emit(); }

// sco-create ADDR [TYPES]: an outgoing link to a connected peer.
void verb_create(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint32_t types = 0;
  if (!a.addr(0, bda)) return;
  if (a.count() > 1 && !a.number(1, 0, 0xFFFF, &types)) return;
  uint16_t inx = BTM_INVALID_SCO_INDEX;
  const uint8_t st = BTM_CreateSco(bda, TRUE, static_cast<uint16_t>(types), &inx, sco_up_cb, sco_down_cb);
  if (st == BTM_CMD_STARTED) BTM_RegForEScoEvts(inx, esco_cb);
  result("sco-create", st);
}

// sco-listen [ADDR]: waits for the peer's request; with "ask" the request
// is printed and answered with sco-answer instead of at once.
void verb_listen(const StackdrvArgs& a) {
  BD_ADDR bda;
  const bool with_addr = a.count() > 0 && a.at(0) != "ask";
  if (with_addr && !a.addr(0, bda)) return;
  const bool ask = a.count() > 0 && a.at(a.count() - 1) == "ask";
  uint16_t inx = BTM_INVALID_SCO_INDEX;
  const uint8_t st = BTM_CreateSco(with_addr ? bda : nullptr, FALSE, 0, &inx, sco_up_cb, sco_down_cb);
  if (st == BTM_CMD_STARTED && ask) BTM_RegForEScoEvts(inx, esco_cb);
  result("sco-listen", st);
}

// sco-answer STATUS: accepts (0) or rejects with the HCI reason.
void verb_answer(const StackdrvArgs& a) {
  uint32_t status = 0;
  if (!a.number(0, 0, 0xFF, &status)) return;
  BTM_EScoConnRsp(0, static_cast<uint8_t>(status), nullptr);
  result("sco-answer", 0);
}

// sco-change TYPES [LATENCY RETRANS]
void verb_change(const StackdrvArgs& a) {
  uint32_t types = 0, lat = btm_cb.sco_cb.sco_db[0].esco.setup.max_latency,
           rtx = btm_cb.sco_cb.sco_db[0].esco.setup.retrans_effort;
  if (!a.number(0, 0, 0xFFFF, &types)) return;
  if (a.count() > 1 && !a.number(1, 0, 0xFFFF, &lat)) return;
  if (a.count() > 2 && !a.number(2, 0, 0xFF, &rtx)) return;
  tBTM_CHG_ESCO_PARAMS p = {static_cast<uint16_t>(lat), static_cast<uint16_t>(types), static_cast<uint8_t>(rtx)};
  const uint8_t st = BTM_ChangeEScoLinkParms(0, &p);
  StackdrvEvent("sco-change").num("status", st).code16("types", p.packet_types).emit();
}

void verb_remove(const StackdrvArgs&) { result("sco-remove", BTM_RemoveSco(0)); }

// sco-mode sco|esco [TYPES]
void verb_mode(const StackdrvArgs& a) {
  uint8_t link_type;
  if (a.at(0) == "sco")
    link_type = BTM_LINK_TYPE_SCO;
  else if (a.at(0) == "esco")
    link_type = BTM_LINK_TYPE_ESCO;
  else {
    a.fail(0, "sco-or-esco");
    return;
  }
  tBTM_ESCO_PARAMS p;
  btm_read_def_esco_mode(&p);
  uint32_t types = p.packet_types;
  if (a.count() > 1 && !a.number(1, 0, 0xFFFF, &types)) return;
  p.packet_types = static_cast<uint16_t>(types);
  result("sco-mode", BTM_SetEScoMode(link_type, &p));
}

// sco-codec CODEC: wide-band codec and PCM/I2S routing vendor commands.
void verb_codec(const StackdrvArgs& a) {
  uint32_t codec = 0;
  if (!a.number(0, 0, 0xFFFF, &codec)) return;
  BTM_SetWBSCodec(static_cast<uint16_t>(codec));
  result("sco-codec", BTM_ConfigI2SPCM(static_cast<uint16_t>(codec)));
}

const StackdrvVerb sco_verbs[] = {
    {"sco-create", "ADDR [TYPES]", "sets up the voice link to a connected peer (types 0: the defaults)",
     "sco-create status=N; sco-up ...; sco-down ...", 1, 2, StackdrvRun::kStackTask, verb_create},
    {"sco-listen", "[ADDR] [ask]", "waits for the peer's voice link; with ask prints sco-request for sco-answer",
     "sco-listen status=N; sco-request bdaddr=ADDR link-type=N", 0, 2, StackdrvRun::kStackTask, verb_listen},
    {"sco-answer", "STATUS", "accepts (0) or rejects the waiting request with the HCI reason",
     "sco-answer status=0", 1, 1, StackdrvRun::kStackTask, verb_answer},
    {"sco-change", "TYPES [LATENCY RETRANS]", "changes the link's packet types",
     "sco-change status=N types=0xNNNN; esco-change ...", 1, 3, StackdrvRun::kStackTask, verb_change},
    {"sco-remove", "", "removes the voice link", "sco-remove status=N; sco-down inx=0 reason=0xNNNN", 0, 0,
     StackdrvRun::kStackTask, verb_remove},
    {"sco-mode", "sco|esco [TYPES]", "sets the default link type and packet types", "sco-mode status=0", 1, 2,
     StackdrvRun::kStackTask, verb_mode},
    {"sco-codec", "CODEC", "sends the wide-band codec and PCM routing vendor commands", "sco-codec status=N", 1, 1,
     StackdrvRun::kStackTask, verb_codec},
};

}  // namespace

const StackdrvVerbTable stackdrv_sco_verbs = stackdrv_table("SCO and eSCO links", sco_verbs);
