// L2CAP verbs of the stack driver: registering a PSM, opening, answering,
// configuring and closing channels, writing and reading data, echo and the
// peer's features. Every callback of the driver's registrations is one event
// line. They run in the stack task. Congestion and quota lines show the
// channel's transmit queue against its quota and the link's credit counts.
#include <array>
#include <cstring>
#include <vector>

#include "kernel/gki.h"
#include "stack/btm/btm_sec.h"
#include "stack/l2cap/l2c_api.h"
#include "stack/l2cap/l2c_int.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

// How an incoming channel is answered: at once with success (the default),
// refused with "no resources", or left pending (answered by l2cap-accept).
enum class Answer : uint8_t { kAccept, kRefuse, kPending };
// Read in on_connect_ind and set by l2cap-answer, both in the stack task, so it needs no lock. A
// change affects later incoming channels only: one already left pending still waits for
// l2cap-accept.
Answer g_answer = Answer::kAccept;
// One value for the whole driver, not one per PSM: registering a second PSM with another MTU also
// changes what new channels of the first one offer.
uint16_t g_our_mtu = L2CAP_DEFAULT_MTU;

// What arrived on each channel since it was last read: a count, a running
// checksum over every byte (Fletcher-16) and the first bytes.
constexpr size_t kKeep = 64;
// Assigning a fresh Received{} is the one way a slot is cleared, and it drops a waiting expect
// along with the counts. Both sums are kept modulo 255, so each fits in a byte when verb_read
// packs them into one code.
struct Received {
  uint32_t bytes = 0;
  uint32_t sdus = 0;
  uint16_t sum1 = 0, sum2 = 0;
  std::vector<uint8_t> head;
  uint32_t expect = 0;  // l2cap-expect: report once this many bytes are in (0: none)
};
std::array<Received, 16> g_rx;

// Maps a channel to its slot without any allocation or lookup: 0x41 gives slot 1, and so does
// 0x51. Figures are therefore separate only for channels whose CIDs differ modulo 16.
Received& rx(uint16_t cid) { return g_rx[cid % g_rx.size()]; }

// Every configuration request of the driver goes through here. The zeroed cfg leaves all options
// marked absent, so just those set below are sent; flush 0 means leaving that option out. A
// refusal prints an l2cap-config error even when a callback or l2cap-accept made the call.
void send_config(uint16_t cid, uint16_t mtu, uint16_t flush) {
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = mtu;
  if (flush) {
    cfg.flush_to_present = TRUE;
    cfg.flush_to = flush;
  }
  if (!L2CA_ConfigReq(cid, &cfg)) stackdrv_error("l2cap-config", "failed");
}

// The line goes out before the answer because it carries the id and CID that l2cap-accept must
// repeat. The slot is cleared next, since an earlier channel may have left figures in it.
void on_connect_ind(const BD_ADDR bda, uint16_t cid, uint16_t psm, uint8_t id) {
  StackdrvEvent("l2cap-incoming").addr("bdaddr", bda).code16("cid", cid).code16("psm", psm).num("id", id).emit();
  rx(cid) = Received{};
  switch (g_answer) {
    case Answer::kAccept:
      // Configuration starts only when the stack took the response. For a channel left pending,
      // verb_accept does this same pair of steps later.
      if (L2CA_ConnectRsp(bda, id, cid, L2CAP_CONN_OK, 0)) send_config(cid, g_our_mtu, 0);
      break;
    case Answer::kRefuse:
      L2CA_ConnectRsp(bda, id, cid, L2CAP_CONN_NO_RESOURCES, 0);
      break;
    case Answer::kPending:
      L2CA_ConnectRsp(bda, id, cid, L2CAP_CONN_PENDING, 0);
      break;
  }
}
// Ends what verb_connect began. Clearing the slot here also removes an l2cap-expect given between
// l2cap-connecting and this line, so a waiter should set it after l2cap-connected. Any result
// other than OK is just reported.
void on_connect_cfm(uint16_t cid, uint16_t result) {
  StackdrvEvent("l2cap-connected").code16("cid", cid).code16("result", result).emit();
  if (result == L2CAP_CONN_OK) {
    rx(cid) = Received{};
    send_config(cid, g_our_mtu, 0);
  }
}
void on_connect_pnd(uint16_t cid) { StackdrvEvent("l2cap-pending").code16("cid", cid).emit(); }
// Whatever the peer proposes is agreed to: the response holds a result and no options of its own.
// The mtu and flush fields appear only if the peer sent them, so a reader of the line must not
// count on either.
void on_config_ind(uint16_t cid, l2c_cfg_info* cfg) {
  StackdrvEvent ev("l2cap-config-ind");
  ev.code16("cid", cid);
  if (cfg->mtu_present) ev.num("mtu", cfg->mtu);
  if (cfg->flush_to_present) ev.num("flush", cfg->flush_to);
  ev.emit();
  l2c_cfg_info rsp{};
  rsp.result = L2CAP_CFG_OK;
  L2CA_ConfigRsp(cid, &rsp);
}
// Only the result is taken from cfg; the MTUs are asked from the stack, and are missing from the
// line when it has no configuration for the channel. A result other than success starts no new
// request, which is left to l2cap-config.
void on_config_cfm(uint16_t cid, l2c_cfg_info* cfg) {
  StackdrvEvent ev("l2cap-config-cfm");
  ev.code16("cid", cid).num("result", cfg->result);
  l2c_cfg_info* ours = nullptr;
  l2c_cfg_info* peers = nullptr;
  uint16_t our_bits = 0, peer_bits = 0;
  if (L2CA_GetCurrentConfig(cid, &ours, &our_bits, &peers, &peer_bits))
    ev.num("our_mtu", ours->mtu_present ? ours->mtu : L2CAP_DEFAULT_MTU).num("peer_mtu", peers->mtu);
  ev.emit();
}
void on_disconnect_ind(uint16_t cid, BOOLEAN ack) {
  StackdrvEvent("l2cap-disconnect-ind").code16("cid", cid).num("ack", ack).emit();
  // The response is sent only when the stack asks for one through ack. Received data stays in its
  // slot after a close, so l2cap-read still works until the slot is cleared.
  if (ack) L2CA_DisconnectRsp(cid);
}
void on_disconnect_cfm(uint16_t cid, uint16_t result) {
  StackdrvEvent("l2cap-disconnected").code16("cid", cid).code16("result", result).emit();
}
// Takes over the buffer and must free it. The sums run on across SDUs, so how the bytes were split
// does not matter: bytes 01 02 give sum1 1 then 3, sum2 1 then 4, which l2cap-read prints as
// 0x0403.
void on_data_ind(uint16_t cid, BT_HDR* p) {
  Received& r = rx(cid);
  const uint8_t* d = bt_hdr_payload(p);
  for (uint16_t i = 0; i < p->len; ++i) {
    r.sum1 = static_cast<uint16_t>((r.sum1 + d[i]) % 255);
    r.sum2 = static_cast<uint16_t>((r.sum2 + r.sum1) % 255);
    // Keeps the first 64 bytes since the last clearing, not the latest ones.
    if (r.head.size() < kKeep) r.head.push_back(d[i]);
  }
  r.bytes += p->len;
  ++r.sdus;
  // Must come after the loop and the count, as d points into this buffer and p->len is read from
  // it.
  GKI_freebuf(p);
  // Checked per SDU, so the reported count may pass the one asked for: expecting 1000 with SDUs of
  // 672 bytes reports 1344 after the second. Zeroing expect first makes the report a single one.
  if (r.expect && r.bytes >= r.expect) {
    r.expect = 0;
    StackdrvEvent("l2cap-received").code16("cid", cid).num("bytes", r.bytes).num("sdus", r.sdus).emit();
  }
}

// The channel's queue and quota, and its link's credit counts, onto an event.
void add_quota(StackdrvEvent& ev, uint16_t cid) {
  const l2c_ccb* p = l2cu_find_ccb_by_cid(nullptr, cid);
  // An unknown channel adds no fields. A congestion line then goes out with cid and on alone,
  // whereas verb_quota tests for the channel first in order to report an error.
  if (!p) return;
  ev.num("queued", p->xmit_hold_q.count).num("quota", p->buff_quota);
  // The stack's own control blocks are read directly here, which is why this must run in the stack
  // task. Fields from l2cb are common to all links, those from l belong to this channel's link.
  if (const l2c_lcb* l = p->p_lcb) {
    ev.num("link_quota", l->link_xmit_quota).num("unacked", l->sent_not_acked);
    ev.num("window", l2cb.controller_xmit_window).num("rr_quota", l2cb.round_robin_quota);
    ev.num("rr_unacked", l2cb.round_robin_unacked);
  }
}
void on_congestion(uint16_t cid, BOOLEAN congested) {
  StackdrvEvent ev("l2cap-congestion");
  ev.code16("cid", cid).num("on", congested);
  add_quota(ev, cid);
  ev.emit();
}

// Filled by position, so the order must follow l2c_appl_callbacks, with nullptr for events the
// driver does not handle. Every PSM registered gets this same table, and the callbacks tell
// channels apart by CID.
constexpr l2c_appl_callbacks kCallbacks = {on_connect_ind, on_connect_cfm,    on_connect_pnd, on_config_ind,
                                           on_config_cfm,  on_disconnect_ind, on_disconnect_cfm, nullptr,
                                           on_data_ind,    on_congestion,     nullptr};

// The service id the driver's PSMs are registered under with the device
// manager's security (one id for all of them: the driver authorizes none).
constexpr uint8_t kDriverL2capServiceId = 50;

void verb_register(const StackdrvArgs& a) {
  uint32_t psm = 0, sec = 0;
  if (!a.number(0, 1, 0xFFFF, &psm)) return;
  // Without an MTU argument the value of the last registration stays in force.
  if (a.count() > 1) {
    uint32_t mtu = 0;
    if (!a.number(1, L2CAP_MIN_MTU, L2CAP_MTU_SIZE, &mtu)) return;
    g_our_mtu = static_cast<uint16_t>(mtu);
  }
  if (a.count() > 2 && !a.number(2, 0, 0xFFFF, &sec)) return;
  // Service security for both directions, so the access check of each
  // channel finds the PSM's record.
  for (const BOOLEAN originator : {TRUE, FALSE}) {
    if (!BTM_SetSecurityLevel(originator, "stack driver", kDriverL2capServiceId, static_cast<uint16_t>(sec),
                              static_cast<uint16_t>(psm), 0, 0)) {
      stackdrv_error("l2cap-register", "security");
      return;
    }
  }
  // Reached only after both security records were accepted. Zero means failure; the event prints
  // the value returned here rather than the argument.
  const uint16_t stored = L2CA_Register(static_cast<uint16_t>(psm), &kCallbacks);
  if (stored == 0) {
    stackdrv_error("l2cap-register", "failed");
    return;
  }
  StackdrvEvent("l2cap-registered").code16("psm", stored).num("mtu", g_our_mtu).emit();
}

void verb_connect(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint32_t psm = 0;
  if (!a.addr(0, bda) || !a.number(1, 1, 0xFFFF, &psm)) return;
  // Returns a CID at once, while the channel is still being opened; the outcome arrives in
  // on_connect_cfm under the same CID.
  const uint16_t cid = L2CA_ConnectReq(static_cast<uint16_t>(psm), bda);
  if (cid == 0) {
    stackdrv_error("l2cap-connect", "failed");
    return;
  }
  StackdrvEvent("l2cap-connecting").addr("bdaddr", bda).code16("cid", cid).emit();
}

void verb_answer(const StackdrvArgs& a) {
  const std::string& w = a.at(0);
  if (w == "accept") g_answer = Answer::kAccept;
  else if (w == "refuse") g_answer = Answer::kRefuse;
  else if (w == "pending") g_answer = Answer::kPending;
  else {
    // An unknown word leaves the current mode as it was.
    a.fail(0, "answer");
    return;
  }
  StackdrvEvent("l2cap-answer").word("mode", w).emit();
}

void verb_accept(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint32_t cid = 0, id = 0;
  // Address, CID and id must be those of the l2cap-incoming line. The id is one byte, and 0x40 is
  // where L2CAP's dynamically allocated CIDs begin.
  if (!a.addr(0, bda) || !a.number(1, 0x40, 0xFFFF, &cid) || !a.number(2, 0, 255, &id)) return;
  if (!L2CA_ConnectRsp(bda, static_cast<uint8_t>(id), static_cast<uint16_t>(cid), L2CAP_CONN_OK, 0)) {
    stackdrv_error("l2cap-accept", "failed");
    return;
  }
  send_config(static_cast<uint16_t>(cid), g_our_mtu, 0);
}

// An MTU given here applies to this request alone and does not change g_our_mtu, which serves as
// the default when it is left out.
void verb_config(const StackdrvArgs& a) {
  uint32_t cid = 0, mtu = g_our_mtu, flush = 0;
  if (!a.number(0, 0x40, 0xFFFF, &cid)) return;
  if (a.count() > 1 && !a.number(1, L2CAP_MIN_MTU, 0xFFFF, &mtu)) return;
  // Zero is outside the range because send_config takes it as no flush option.
  if (a.count() > 2 && !a.number(2, 1, 0xFFFE, &flush)) return;
  send_config(static_cast<uint16_t>(cid), static_cast<uint16_t>(mtu), static_cast<uint16_t>(flush));
}

// l2cap-write CID HEX, or l2cap-write CID fill N [COUNT]: COUNT SDUs of N
// bytes, each byte its offset in the whole transfer (mod 251).
void verb_write(const StackdrvArgs& a) {
  uint32_t cid = 0;
  if (!a.number(0, 0x40, 0xFFFF, &cid)) return;
  std::vector<uint8_t> data;
  uint32_t n = 0, count = 1;
  const bool fill = a.count() > 1 && a.at(1) == "fill";
  if (fill) {
    if (!a.number(2, 0, 0xFFFF, &n)) return;
    if (a.count() > 3 && !a.number(3, 1, 100000, &count)) return;
  } else if (!a.hex(1, 0xFFFF, &data)) {
    return;
  }
  uint32_t offset = 0, accepted = 0;
  uint8_t last = L2CAP_DW_SUCCESS;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t len = fill ? n : static_cast<uint32_t>(data.size());
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    // The 13 added here is the offset set below: payload placed after that gap must still end
    // inside the buffer, so the two numbers have to change together. A buffer that proves too
    // small is freed before giving up.
    if (!p || len + 13 + BT_HDR_SIZE > GKI_get_buf_size(p)) {
      if (p) GKI_freebuf(p);
      stackdrv_error("l2cap-write", "no-buffer");
      break;
    }
    p->offset = 13;
    p->len = static_cast<uint16_t>(len);
    p->layer_specific = 0;
    uint8_t* d = bt_hdr_payload(p);
    // The pattern continues from one SDU to the next. With N 200 the second SDU starts at 200,
    // reaches 250 at j 50 and goes on with 0 at j 51.
    for (uint32_t j = 0; j < len; ++j) d[j] = fill ? static_cast<uint8_t>((offset + j) % 251) : data[j];
    offset += len;
    last = L2CA_DataWrite(static_cast<uint16_t>(cid), p);
    // Only a failed write ends the run. Any other result, congestion included, counts the SDU as
    // accepted and the loop carries on.
    if (last == L2CAP_DW_FAILED) break;
    ++accepted;
  }
  // Also printed after a no-buffer error, with the result of the last write made, or success when
  // there was none. Compare accepted with COUNT to learn how far the run got.
  StackdrvEvent("l2cap-write").code16("cid", cid).num("result", last).num("accepted", accepted).emit();
}

void verb_read(const StackdrvArgs& a) {
  uint32_t cid = 0;
  if (!a.number(0, 0x40, 0xFFFF, &cid)) return;
  Received& r = rx(static_cast<uint16_t>(cid));
  StackdrvEvent("l2cap-read")
      .code16("cid", cid)
      .num("bytes", r.bytes)
      .num("sdus", r.sdus)
      .code16("sum", static_cast<uint16_t>((r.sum2 << 8) | r.sum1))
      .bytes("head", r.head.data(), r.head.size())
      .emit();
  // Clearing also cancels a waiting l2cap-expect and restarts the checksum; with keep, all of it
  // runs on.
  if (a.count() < 2 || a.at(1) != "keep") r = Received{};
}

// l2cap-expect CID BYTES: one l2cap-received line as soon as the channel has
// BYTES since its last read (at once when it has them already), so a waiter
// need not poll.
void verb_expect(const StackdrvArgs& a) {
  uint32_t cid = 0, bytes = 0;
  if (!a.number(0, 0x40, 0xFFFF, &cid) || !a.number(1, 1, 0xFFFFFFFF, &bytes)) return;
  Received& r = rx(static_cast<uint16_t>(cid));
  // Printed before the test, so this line precedes l2cap-received in either case.
  StackdrvEvent("l2cap-expect").code16("cid", cid).num("bytes", bytes).emit();
  if (r.bytes >= bytes) {
    StackdrvEvent("l2cap-received").code16("cid", cid).num("bytes", r.bytes).num("sdus", r.sdus).emit();
    return;
  }
  // A slot holds one expectation, so a second l2cap-expect replaces the one still waiting.
  r.expect = bytes;
}

// The callback gets no address, so replies to echoes sent to several peers cannot be told apart by
// their lines.
void echo_cb(uint8_t result) { StackdrvEvent("l2cap-echo").num("result", result).emit(); }

void verb_echo(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  if (!L2CA_Ping(bda, echo_cb)) stackdrv_error("l2cap-echo", "failed");
}

void verb_info(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  uint32_t ext = 0;
  uint8_t mask[8] = {};
  if (!L2CA_GetPeerFeatures(bda, &ext, mask)) {
    stackdrv_error("l2cap-info", "no-link");
    return;
  }
  // Only the low 16 bits of the feature mask are printed: 0x000102B8 would show as 0x02B8.
  StackdrvEvent("l2cap-info").addr("bdaddr", bda).code16("features", static_cast<uint16_t>(ext)).bytes("fixed", mask, 8)
      .emit();
}

void verb_quota(const StackdrvArgs& a) {
  uint32_t cid = 0;
  if (!a.number(0, 0x40, 0xFFFF, &cid)) return;
  if (!l2cu_find_ccb_by_cid(nullptr, static_cast<uint16_t>(cid))) {
    stackdrv_error("l2cap-quota", "no-channel");
    return;
  }
  StackdrvEvent ev("l2cap-quota");
  ev.code16("cid", cid);
  add_quota(ev, static_cast<uint16_t>(cid));
  ev.emit();
}

void verb_disconnect(const StackdrvArgs& a) {
  uint32_t cid = 0;
  if (!a.number(0, 0x40, 0xFFFF, &cid)) return;
  // Success prints nothing here; the l2cap-disconnected line follows from on_disconnect_cfm.
  if (!L2CA_DisconnectReq(static_cast<uint16_t>(cid))) stackdrv_error("l2cap-disconnect", "failed");
}

// The two numbers in each row are the least and most arguments, checked before the verb runs, so
// verb_answer can read its first word untested. Every row runs in the stack task, because the
// verbs share g_rx and the settings with the callbacks without a lock.
const StackdrvVerb l2cap_verbs[] = {
    {"l2cap-register", "PSM [MTU [SEC]]",
     "registers PSM for the driver (channels opened and answered with MTU, 672) with service security flags SEC (0)",
     "l2cap-registered psm=0xPPPP mtu=N", 1, 3, StackdrvRun::kStackTask, verb_register},
    {"l2cap-connect", "ADDR PSM", "opens a channel to the peer; configuration follows at once",
     "l2cap-connecting cid=0xCCCC, then l2cap-connected cid=0xCCCC result=0xRRRR", 2, 2, StackdrvRun::kStackTask,
     verb_connect},
    {"l2cap-answer", "accept | refuse | pending", "how incoming channels are answered (accept at start)",
     "l2cap-answer mode=M; l2cap-incoming bdaddr=ADDR cid=0xCCCC psm=0xPPPP id=N", 1, 1, StackdrvRun::kStackTask,
     verb_answer},
    {"l2cap-accept", "ADDR CID ID", "accepts an incoming channel left pending", "l2cap-config-ind ...", 3, 3,
     StackdrvRun::kStackTask, verb_accept},
    {"l2cap-config", "CID [MTU [FLUSH]]", "sends a configuration request (MTU, flush time-out in ms)",
     "l2cap-config-ind cid=0xCCCC mtu=N flush=N; l2cap-config-cfm cid=0xCCCC result=N our_mtu=N peer_mtu=N", 1, 3,
     StackdrvRun::kStackTask, verb_config},
    {"l2cap-write", "CID HEX | CID fill N [COUNT]", "writes one SDU of HEX, or COUNT SDUs of N counting bytes",
     "l2cap-write cid=0xCCCC result=0|1|2 accepted=N; l2cap-congestion cid=0xCCCC on=0|1 queued=N quota=N ...", 2, 4,
     StackdrvRun::kStackTask, verb_write},
    {"l2cap-read", "CID [keep]", "what arrived on the channel since the last read, then forgets it (unless keep)",
     "l2cap-read cid=0xCCCC bytes=N sdus=N sum=0xSSSS head=HEX", 1, 2, StackdrvRun::kStackTask, verb_read},
    {"l2cap-expect", "CID BYTES", "reports once BYTES have arrived on the channel since its last read",
     "l2cap-expect cid=0xCCCC bytes=N, then l2cap-received cid=0xCCCC bytes=N sdus=N", 2, 2, StackdrvRun::kStackTask,
     verb_expect},
    {"l2cap-echo", "ADDR", "sends an echo request (paging the peer when there is no link)", "l2cap-echo result=0|1|2",
     1, 1, StackdrvRun::kStackTask, verb_echo},
    {"l2cap-info", "ADDR", "the peer's extended features and fixed channels from the information exchange",
     "l2cap-info bdaddr=ADDR features=0xFFFF fixed=HEX", 1, 1, StackdrvRun::kStackTask, verb_info},
    {"l2cap-quota", "CID", "the channel's transmit queue and quota, its link's quota and the controller's credits",
     "l2cap-quota cid=0xCCCC queued=N quota=N link_quota=N unacked=N window=N rr_quota=N rr_unacked=N", 1, 1,
     StackdrvRun::kStackTask, verb_quota},
    {"l2cap-disconnect", "CID", "closes the channel",
     "l2cap-disconnected cid=0xCCCC result=0xRRRR; the peer sees l2cap-disconnect-ind cid=0xCCCC ack=1", 1, 1,
     StackdrvRun::kStackTask, verb_disconnect},
};

}  // namespace

const StackdrvVerbTable stackdrv_l2cap_verbs = stackdrv_table("L2CAP", l2cap_verbs);
