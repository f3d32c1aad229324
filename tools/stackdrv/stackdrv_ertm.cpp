// Enhanced-retransmission and streaming channel verbs of the stack driver:
// registering a PSM with a channel mode and its options, opening channels
// in that mode, writing numbered SDUs with the channel's own pacing,
// checking what arrived (order, duplicates, gaps, content) and the frame
// counters of the channel. They run in the stack task.
//
// Each SDU written by ertm-write carries its index (u32, little-endian)
// in its first 4 bytes and then bytes that follow from the index, so the
// reader can tell an SDU delivered twice, out of order, missing or changed.
#include <array>
#include <cstring>

#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "stack/btm/btm_sec.h"
#include "stack/l2cap/l2c_api.h"
#include "stack/l2cap/l2c_int.h"
#include "stack/l2cap/l2c_trace.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

// The channel mode and options a registration asks for.
struct ModeCfg {
  // Goes into both the connection info and the configuration request, so the mode offered at
  // connection and the one asked for in configuration agree.
  uint8_t mode = L2CAP_FCR_ERTM_MODE;
  uint8_t allowed = 0x19;  // basic, enhanced retransmission, streaming
  uint16_t mtu = 1500;
  uint16_t mps = 0;  // the stack's default
  uint8_t tx_win = 10;
  uint8_t max_transmit = 20;
  uint8_t pool = 0xFF;  // pool 3
};
// One configuration serves all PSMs: the last successful ertm-register replaces it, and channels
// connected or configured afterwards use it, even on a PSM registered earlier.
ModeCfg g_cfg;

// SDUs waiting to be queued on a channel, at most kInFlight of them in the
// channel's own queue at a time.
constexpr uint16_t kInFlight = 4;
// State of one channel, kept in a slot found by its CID. The slot is reset when a new connection
// takes the CID, not when the channel closes, so ertm-read still shows the figures of a closed
// channel.
struct Channel {
  bool open = false;
  // Configuration runs once in each direction; the channel counts as open after the peer's request
  // was answered and our own was accepted, in either order.
  bool ind_done = false, cfm_done = false;
  uint8_t mode = 0;
  // Writing.
  uint32_t to_write = 0;   // SDUs still to queue
  // Runs on across ertm-write calls, so several writes on one channel form a single numbered
  // sequence for the reader.
  uint32_t next_index = 0;
  uint16_t sdu_len = 0;
  uint32_t acked = 0;      // SDUs the stack reported sent (and acknowledged in ERTM)
  // Sum over all ertm-write calls on the channel: writes of 10 and then 5 end in ertm-sent with
  // sdus=15.
  uint32_t total = 0;
  bool reported = false;
  bool pumping = false;    // pump runs: a call from inside a write only lets it go on
  // Reading.
  uint32_t sdus = 0, bytes = 0, bad = 0, out_of_order = 0, gaps = 0;
  // Starts at -1 so that index 0 as the first SDU gives a gap of 0 - (-1 + 1) = 0. The 64-bit type
  // holds -1 beside the whole u32 index range.
  int64_t last_index = -1;
  uint16_t sum1 = 0, sum2 = 0;
  uint32_t expect = 0;  // SDUs after which ertm-received is reported (0: none)
};
std::array<Channel, MAX_L2CAP_CHANNELS> g_ch;

// Turns a CID into its slot, or null when the CID lies outside the range the table covers. A slot
// returned says nothing about whether a channel exists there, so callers that write check open as
// well.
Channel* chan(uint16_t cid) {
  if (cid < L2CAP_BASE_APPL_CID || cid >= L2CAP_BASE_APPL_CID + MAX_L2CAP_CHANNELS) return nullptr;
  return &g_ch[cid - L2CAP_BASE_APPL_CID];
}

// Content byte j of SDU index, used by both the writer and the check in on_data_ind, so the two
// must change together. For index 2, byte 4 is (14 + 4) % 251 = 18.
uint8_t pattern(uint32_t index, uint32_t j) { return static_cast<uint8_t>((index * 7u + j) % 251u); }

l2c_ertm_info ertm_info() {
  return l2c_ertm_info{g_cfg.mode, g_cfg.allowed, g_cfg.pool, g_cfg.pool, g_cfg.pool, g_cfg.pool};
}

const char* mode_word(uint8_t mode) {
  return mode == L2CAP_FCR_ERTM_MODE ? "ertm" : mode == L2CAP_FCR_STREAM_MODE ? "stream" : "basic";
}

// Sends our half of the configuration; both the accepting and the connecting side come here once
// the connection stands. The retransmission fields are filled in any mode, but fcr_present is
// FALSE for basic mode.
void send_config(uint16_t cid) {
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = g_cfg.mtu;
  cfg.fcr_present = g_cfg.mode != L2CAP_FCR_BASIC_MODE ? TRUE : FALSE;
  cfg.fcr.mode = g_cfg.mode;
  cfg.fcr.tx_win_sz = g_cfg.tx_win;
  cfg.fcr.max_transmit = g_cfg.max_transmit;
  cfg.fcr.mps = g_cfg.mps;
  if (!L2CA_ConfigReq(cid, &cfg)) stackdrv_error("ertm-config", "failed");
}

// Queues SDUs until kInFlight wait in the channel (or all are queued). Each
// SDU is counted before it is written: a write can report frames sent (or
// the channel uncongested) from inside itself.
void pump_sdus(uint16_t cid, Channel* c, l2c_ccb* p_ccb) {
  // The queue count is read afresh on each turn, since a write may already have sent something.
  // With one SDU waiting and none leaving, three more are queued.
  while (c->to_write > 0 && p_ccb->xmit_hold_q.count < kInFlight) {
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    // Running out of buffers is not an error: to_write keeps its value, and the next
    // transmit-complete or uncongested callback pumps again.
    if (!p) break;
    p->offset = 13;
    p->len = c->sdu_len;
    p->layer_specific = 0;
    p->event = 0;
    uint8_t* d = bt_hdr_payload(p);
    zml::ByteWriter w(d, c->sdu_len);
    // The index takes the first 4 bytes, which is why ertm-write accepts no length below 4; the
    // pattern starts at byte 4.
    w.le32(c->next_index);
    for (uint32_t j = 4; j < c->sdu_len; ++j) d[j] = pattern(c->next_index, j);
    ++c->next_index;
    --c->to_write;
    // The buffer is handed over here and not touched again. A failed write drops the SDUs still
    // waiting, so later callbacks do not try them again.
    if (L2CA_DataWrite(cid, p) == L2CAP_DW_FAILED) {
      stackdrv_error("ertm-write", "failed");
      c->to_write = 0;
      return;
    }
    // The write may have closed the channel from inside itself, so the control block is looked up
    // again rather than used through the old pointer.
    p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
    if (!p_ccb || !c->open) return;
  }
}

// The callbacks that a write makes from inside itself pump again: such a
// call returns at once, and the loop that runs goes on.
void pump(uint16_t cid) {
  Channel* c = chan(cid);
  l2c_ccb* p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (!c || !p_ccb || !c->open || c->pumping) return;
  c->pumping = true;
  pump_sdus(cid, c, p_ccb);
  // pump_sdus has several early returns, but they all come back here, so the flag cannot stay set
  // and block later calls.
  c->pumping = false;
}

// Prints ertm-sent once after the queued SDUs have gone. It is tried after each transmit-complete
// report, and a new ertm-write arms it again by clearing reported.
void report_sent(uint16_t cid, Channel& c) {
  if (c.reported || c.total == 0 || c.to_write != 0) return;
  l2c_ccb* p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  const bool drained = p_ccb && GKI_queue_is_empty(&p_ccb->xmit_hold_q) && GKI_queue_is_empty(&p_ccb->fcrb.unacked_q);
  // Either the count has reached the total or nothing is left in the hold queue and the
  // unacknowledged queue. The second test is needed in streaming mode: after 20 SDUs acked may
  // still be 0, and the empty queues then show the end.
  if (c.acked < c.total && !drained) return;
  c.reported = true;
  StackdrvEvent("ertm-sent").code16("cid", cid).num("sdus", c.total).emit();
}

void on_connect_ind(const BD_ADDR bda, uint16_t cid, uint16_t psm, uint8_t id) {
  StackdrvEvent("ertm-incoming").addr("bdaddr", bda).code16("cid", cid).code16("psm", psm).emit();
  // Cleared before the answer goes out, so counters of an earlier channel on this CID do not carry
  // over and the flags set by later configuration callbacks are not wiped.
  if (Channel* c = chan(cid)) *c = Channel{};
  const l2c_ertm_info info = ertm_info();
  if (L2CA_ErtmConnectRsp(bda, id, cid, L2CAP_CONN_OK, 0, &info)) send_config(cid);
}

void on_connect_cfm(uint16_t cid, uint16_t result) {
  StackdrvEvent("ertm-connected").code16("cid", cid).code16("result", result).emit();
  if (result == L2CAP_CONN_OK) send_config(cid);
}

// Called after each half of the configuration; the call that finds both halves done opens the
// channel. The test of open keeps a later reconfiguration from reporting ertm-open a second time.
void maybe_open(uint16_t cid) {
  Channel* c = chan(cid);
  if (!c || c->open || !c->ind_done || !c->cfm_done) return;
  c->open = true;
  // Asked from the stack, because the mode agreed with the peer can differ from the one
  // registered.
  c->mode = L2CA_GetChnlFcrMode(cid);
  l2c_ccb* p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  // fcs is 0 only when both low bits of no_fcs_bits are set: a value of 1 prints fcs=1, a value of
  // 3 prints fcs=0. Without a control block the three figures print as 0.
  StackdrvEvent("ertm-open")
      .code16("cid", cid)
      .word("mode", mode_word(c->mode))
      .num("tx_mps", p_ccb ? p_ccb->tx_mps : 0)
      .num("tx_win", p_ccb ? p_ccb->peer_cfg.fcr.tx_win_sz : 0)
      .num("fcs", p_ccb ? ((p_ccb->no_fcs_bits & 3) != 3) : 0)
      .emit();
  pump(cid);
}

void on_config_ind(uint16_t cid, l2c_cfg_info* cfg) {
  StackdrvEvent("ertm-config-ind")
      .code16("cid", cid)
      .word("mode", mode_word(cfg->fcr_present ? cfg->fcr.mode : L2CAP_FCR_BASIC_MODE))
      .emit();
  // The peer's proposal is accepted as it came; its mode is printed but not compared with the
  // registered one.
  l2c_cfg_info rsp{};
  rsp.result = L2CAP_CFG_OK;
  L2CA_ConfigRsp(cid, &rsp);
  if (Channel* c = chan(cid)) c->ind_done = true;
  maybe_open(cid);
}

void on_config_cfm(uint16_t cid, l2c_cfg_info* cfg) {
  StackdrvEvent("ertm-config-cfm").code16("cid", cid).num("result", cfg->result).emit();
  // A refused configuration leaves cfm_done unset, so the channel does not open on this answer.
  if (cfg->result != L2CAP_CFG_OK) return;
  if (Channel* c = chan(cid)) c->cfm_done = true;
  maybe_open(cid);
}

// Prints nothing when the stack has no counters for the CID, so ertm-stats can end without an
// event line.
void emit_stats(const char* word, uint16_t cid) {
  const l2c_fcr_stats* s = l2c_fcr_get_stats(cid);
  if (!s) return;
  StackdrvEvent(word)
      .code16("cid", cid)
      .num("i_sent", s->i_frames_sent)
      .num("i_resent", s->i_frames_resent)
      .num("s_sent", s->s_frames_sent)
      .num("s_rcvd", s->s_frames_rcvd)
      .num("delivered", s->sdus_delivered)
      .num("lost", s->frames_lost)
      .num("dropped", s->frames_dropped)
      .emit();
}

void on_disconnect_ind(uint16_t cid, BOOLEAN ack) {
  StackdrvEvent("ertm-disconnect-ind").code16("cid", cid).num("ack", ack).emit();
  emit_stats("ertm-stats", cid);
  // Only open is cleared, before the response goes out, so a pump called from then on returns at
  // once while the reading figures stay.
  if (Channel* c = chan(cid)) c->open = false;
  if (ack) L2CA_DisconnectRsp(cid);
}

void on_disconnect_cfm(uint16_t cid, uint16_t result) {
  StackdrvEvent("ertm-disconnected").code16("cid", cid).code16("result", result).emit();
  if (Channel* c = chan(cid)) c->open = false;
}

// Takes over the buffer and frees it on both paths. The content check and the sums run first
// because they read straight from it.
void on_data_ind(uint16_t cid, BT_HDR* p) {
  Channel* c = chan(cid);
  if (!c) {
    GKI_freebuf(p);
    return;
  }
  const uint8_t* d = bt_hdr_payload(p);
  zml::ByteReader r(d, p->len);
  const uint32_t index = r.le32();
  // An SDU shorter than 4 bytes fails this read and counts as bad; the comparison loop below is
  // then skipped.
  bool intact = r.ok();
  for (uint32_t j = 4; intact && j < p->len; ++j) intact = d[j] == pattern(index, j);
  // Two running sums in the style of Fletcher's checksum, over all bytes received, changed ones
  // included. Bytes 1, 2 give sum1 = 3 and sum2 = 4, printed as 0x0403; the order 2, 1 gives
  // 0x0503, so order matters.
  for (uint16_t i = 0; i < p->len; ++i) {
    c->sum1 = static_cast<uint16_t>((c->sum1 + d[i]) % 255);
    c->sum2 = static_cast<uint16_t>((c->sum2 + c->sum1) % 255);
  }
  ++c->sdus;
  c->bytes += p->len;
  if (!intact) {
    // The index of a changed SDU cannot be relied on, so last_index stays. If SDU 1 arrives
    // changed between 0 and 2, it counts once in bad and once in gaps.
    ++c->bad;
  } else if (static_cast<int64_t>(index) <= c->last_index) {
    // Covers both repeats and late arrivals. A late SDU does not take back its gap: the order 0,
    // 2, 1 ends with gaps=1 and out_of_order=1.
    ++c->out_of_order;
  } else {
    // Counts the indexes skipped: after 4, the arrival of 7 adds 7 - 5 = 2.
    c->gaps += static_cast<uint32_t>(index - (c->last_index + 1));
    c->last_index = index;
  }
  GKI_freebuf(p);
  if (c->expect != 0 && c->sdus >= c->expect) {
    // Cleared first, so one ertm-expect gives one report however many SDUs follow.
    c->expect = 0;
    StackdrvEvent("ertm-received").code16("cid", cid).num("sdus", c->sdus).num("bytes", c->bytes).num("bad", c->bad).emit();
  }
}

void on_congestion(uint16_t cid, BOOLEAN congested) {
  if (!congested) pump(cid);
}

void on_tx_complete(uint16_t cid, uint16_t count) {
  Channel* c = chan(cid);
  if (!c) return;
  // A count of 0xFFFF is taken as everything sent. Other counts are added in ERTM only; in
  // streaming mode they are ignored and report_sent goes by the empty queues.
  if (count == 0xFFFF) c->acked = c->total;
  else if (c->mode == L2CAP_FCR_ERTM_MODE) c->acked += count;
  // Pumping comes first, so that SDUs still waiting are queued before report_sent looks at
  // to_write and the queues.
  pump(cid);
  report_sent(cid, *c);
}

constexpr l2c_appl_callbacks kCallbacks = {on_connect_ind, on_connect_cfm,    nullptr,           on_config_ind,
                                           on_config_cfm,  on_disconnect_ind, on_disconnect_cfm, nullptr,
                                           on_data_ind,    on_congestion,     on_tx_complete};

constexpr uint8_t kDriverErtmServiceId = 51;

bool parse_mode(const std::string& w, uint8_t* mode) {
  if (w == "basic") *mode = L2CAP_FCR_BASIC_MODE;
  else if (w == "ertm") *mode = L2CAP_FCR_ERTM_MODE;
  else if (w == "stream") *mode = L2CAP_FCR_STREAM_MODE;
  else return false;
  return true;
}

// ertm-register PSM MODE [mtu=N] [mps=N] [win=N] [max=N] [allowed=N]
void verb_register(const StackdrvArgs& a) {
  uint32_t psm = 0;
  if (!a.number(0, 1, 0xFFFF, &psm)) return;
  // Options are gathered in a local copy; g_cfg changes only after parsing, security and
  // registration have all succeeded, so a failed verb leaves the earlier settings in force.
  ModeCfg cfg;
  if (!parse_mode(a.at(1), &cfg.mode)) {
    a.fail(1, "mode");
    return;
  }
  for (size_t i = 2; i < a.count(); ++i) {
    const std::string& w = a.at(i);
    const size_t eq = w.find('=');
    const std::string key = eq == std::string::npos ? w : w.substr(0, eq);
    // Wraps the text after the equals sign as a one-argument list, so the usual number parser and
    // its range check serve options too: mtu=672 gives the key mtu and argument 0 as 672.
    const StackdrvArgs one(a.verb(), {eq == std::string::npos ? std::string() : w.substr(eq + 1)});
    bool ok = true;
    if (key == "mtu") ok = one.number(0, L2CAP_MIN_MTU, 0xFFFF, &cfg.mtu);
    else if (key == "mps") ok = one.number(0, 0, 0xFFFF, &cfg.mps);
    else if (key == "win") ok = one.number(0, 1, 63, &cfg.tx_win);
    else if (key == "max") ok = one.number(0, 0, 255, &cfg.max_transmit);
    else if (key == "allowed") ok = one.number(0, 1, 0x19, &cfg.allowed);
    else ok = a.fail(i, "option");
    if (!ok) return;
  }
  // Security is set for outgoing and incoming connections before the PSM is registered, so no
  // connection can arrive on it without an entry.
  for (const BOOLEAN originator : {TRUE, FALSE}) {
    if (!BTM_SetSecurityLevel(originator, "stack driver ertm", kDriverErtmServiceId, 0, static_cast<uint16_t>(psm),
                              0, 0)) {
      stackdrv_error("ertm-register", "security");
      return;
    }
  }
  const uint16_t stored = L2CA_Register(static_cast<uint16_t>(psm), &kCallbacks);
  if (stored == 0) {
    stackdrv_error("ertm-register", "failed");
    return;
  }
  g_cfg = cfg;
  StackdrvEvent("ertm-registered")
      .code16("psm", stored)
      .word("mode", mode_word(cfg.mode))
      .num("mtu", cfg.mtu)
      .num("win", cfg.tx_win)
      .num("max", cfg.max_transmit)
      .emit();
}

void verb_connect(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint32_t psm = 0;
  if (!a.addr(0, bda) || !a.number(1, 1, 0xFFFF, &psm)) return;
  const l2c_ertm_info info = ertm_info();
  const uint16_t cid = L2CA_ErtmConnectReq(static_cast<uint16_t>(psm), bda, &info);
  if (cid == 0) {
    stackdrv_error("ertm-connect", "failed");
    return;
  }
  // The CID is known only once the request returns, so the slot is cleared here; the later
  // callbacks then fill a fresh one.
  if (Channel* c = chan(cid)) *c = Channel{};
  StackdrvEvent("ertm-connecting").addr("bdaddr", bda).code16("cid", cid).emit();
}

// ertm-write CID LEN COUNT
void verb_write(const StackdrvArgs& a) {
  uint32_t cid = 0, len = 0, count = 0;
  if (!a.number(0, 0x40, 0xFFFF, &cid) || !a.number(1, 4, L2CAP_MTU_SIZE, &len) || !a.number(2, 1, 1000000, &count)) return;
  Channel* c = chan(static_cast<uint16_t>(cid));
  if (!c || !c->open) {
    stackdrv_error("ertm-write", "not-open");
    return;
  }
  // The length is read when an SDU is built, so it also applies to SDUs still waiting from an
  // earlier ertm-write. The counts, by contrast, add up.
  c->sdu_len = static_cast<uint16_t>(len);
  c->to_write += count;
  c->total += count;
  c->reported = false;
  // Printed before pumping, since a write can complete from inside itself and ertm-sent would
  // otherwise come first.
  StackdrvEvent("ertm-write").code16("cid", cid).num("queued", count).emit();
  pump(static_cast<uint16_t>(cid));
}

void verb_read(const StackdrvArgs& a) {
  uint32_t cid = 0;
  if (!a.number(0, 0x40, 0xFFFF, &cid)) return;
  Channel* c = chan(static_cast<uint16_t>(cid));
  if (!c) {
    stackdrv_error("ertm-read", "cid");
    return;
  }
  // last is the highest intact index plus one, so 0 means that none has arrived and 8 means that
  // index 7 was the highest.
  StackdrvEvent("ertm-read")
      .code16("cid", cid)
      .num("sdus", c->sdus)
      .num("bytes", c->bytes)
      .num("bad", c->bad)
      .num("out_of_order", c->out_of_order)
      .num("gaps", c->gaps)
      .num("last", static_cast<uint64_t>(c->last_index + 1))
      .code16("sum", static_cast<uint16_t>((c->sum2 << 8) | c->sum1))
      .emit();
}

// ertm-expect CID SDUS: reports ertm-received once SDUS have arrived in
// all (at once when they have already).
void verb_expect(const StackdrvArgs& a) {
  uint32_t cid = 0, sdus = 0;
  if (!a.number(0, 0x40, 0xFFFF, &cid) || !a.number(1, 1, 0xFFFFFFFF, &sdus)) return;
  Channel* c = chan(static_cast<uint16_t>(cid));
  if (!c) {
    stackdrv_error("ertm-expect", "cid");
    return;
  }
  StackdrvEvent("ertm-expect").code16("cid", cid).num("sdus", sdus).emit();
  if (c->sdus >= sdus)
    StackdrvEvent("ertm-received").code16("cid", cid).num("sdus", c->sdus).num("bytes", c->bytes).num("bad", c->bad).emit();
  else
    c->expect = sdus;
}

void verb_stats(const StackdrvArgs& a) {
  uint32_t cid = 0;
  if (!a.number(0, 0x40, 0xFFFF, &cid)) return;
  emit_stats("ertm-stats", static_cast<uint16_t>(cid));
}

void verb_trace(const StackdrvArgs& a) {
  uint32_t level = 0;
  if (!a.number(0, 0, 5, &level)) return;
  // Prints the level the stack returns, which need not be the one asked for.
  StackdrvEvent("ertm-trace").num("level", L2CA_SetTraceLevel(static_cast<uint8_t>(level))).emit();
}

// The two numbers in each row are the fewest and the most arguments. ertm-register has 2 to 7: the
// PSM, the mode and five options, so a new option raises the upper number as well.
const StackdrvVerb ertm_verbs[] = {
    {"ertm-register", "PSM basic|ertm|stream [mtu=N] [mps=N] [win=N] [max=N] [allowed=N]",
     "registers PSM for channels that prefer the mode (window, maximum transmit, allowed-mode bits 0x01|0x08|0x10)",
     "ertm-registered psm=0xPPPP mode=M mtu=N win=N max=N", 2, 7, StackdrvRun::kStackTask, verb_register},
    {"ertm-connect", "ADDR PSM", "opens a channel in the registered mode; configuration follows",
     "ertm-connecting cid=0xCCCC; ertm-connected ...; ertm-open cid=0xCCCC mode=M tx_mps=N tx_win=N fcs=0|1", 2, 2,
     StackdrvRun::kStackTask, verb_connect},
    {"ertm-write", "CID LEN COUNT", "writes COUNT numbered SDUs of LEN bytes, a few queued at a time",
     "ertm-write cid=0xCCCC queued=N; ertm-sent cid=0xCCCC sdus=N once all went (acknowledged in ertm)", 3, 3,
     StackdrvRun::kStackTask, verb_write},
    {"ertm-read", "CID", "what arrived: SDUs, bytes, changed ones, ones out of order or twice, missing ones",
     "ertm-read cid=0xCCCC sdus=N bytes=N bad=N out_of_order=N gaps=N last=N sum=0xSSSS", 1, 1,
     StackdrvRun::kStackTask, verb_read},
    {"ertm-expect", "CID SDUS", "reports once SDUS SDUs have arrived on the channel in all",
     "ertm-expect cid=0xCCCC sdus=N; ertm-received cid=0xCCCC sdus=N bytes=N bad=N", 2, 2, StackdrvRun::kStackTask,
     verb_expect},
    {"ertm-stats", "CID", "the channel's frame counters (kept after it closed)",
     "ertm-stats cid=0xCCCC i_sent=N i_resent=N s_sent=N s_rcvd=N delivered=N lost=N dropped=N", 1, 1,
     StackdrvRun::kStackTask, verb_stats},
    {"ertm-trace", "LEVEL", "sets L2CAP's trace level (0 none to 5 debug)", "ertm-trace level=N", 1, 1,
     StackdrvRun::kStackTask, verb_trace},
};

}  // namespace

const StackdrvVerbTable stackdrv_ertm_verbs = stackdrv_table("L2CAP enhanced retransmission and streaming", ertm_verbs);
