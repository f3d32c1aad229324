// Fuzz target of the AV module's state machines: one enabled module with up
// to two streams (audio or video) takes any sequence of API requests, codec call-ins,
// AVDTP events (with discovery, capability, configuration, open and security
// data from the input), signalling connections and losses, AVRCP channel
// events and AV/C messages, SDP results (also of the Video Sink search), role and SCO changes and timer
// expiries. Every message the module posts is run at once, as the system
// manager does. After each input the blocks are torn down and every pool
// must be back to its count.
//
// Input: records of one operation byte and its argument bytes (missing
// bytes read as 0).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/ar/bta_ar_api.h"
#include "app/av/bta_av_int.h"
#include "app/av/bta_av_sbc.h"
#include "app/sys/utl.h"
#include "tests/fuzz/hci/fuzz_guard.h"
#include "tests/unit/av/av_doubles.h"

namespace {

// Each input enables the module, registers one stream and then feeds records to Step, which turns
// a record into one call on the module's API or one of its callbacks. That call may queue
// messages, and Pump runs them before the next record, so each step starts from the state the last
// one left. The doubles in av_test hold the queue, the timers, the pending searches and the media
// that the steps act on. Teardown has to come before the pool check, which compares against a
// single baseline taken at start-up.
hci_fuzz::PoolCounts g_pools;
const BD_ADDR kPeers[2] = {{0x00, 0xAA, 0x01, 0x01, 0x00, 0x42}, {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42}};

struct Input {
  const uint8_t* p;
  size_t n;
  // At the end of the input this returns 0 without moving p, so a handler may ask for any number
  // of arguments and a cut-off record still runs.
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
};

void Pump() {
  // Handling a message may post more, and these are taken in the same loop. The limit of 2000 ends
  // a run in which messages keep posting each other.
  for (int guard = 0; guard < 2000 && !av_test::Posted().empty(); ++guard) {
    BT_HDR* p = av_test::Posted().front();
    av_test::Posted().pop_front();
    // The high byte of the event names the subsystem. A message for another one is not dispatched,
    // but its buffer is still freed below.
    if ((p->event >> 8) == BTA_ID_AV) bta_av_hdl_event(p);
    GKI_freebuf(p);
  }
}

void AvCback(uint8_t event, tBTA_AV* p) {
  // Records are read over the lengths they give.
  if (p == nullptr) return;
  // The event decides which member of the record is valid, so each length is read only under its
  // own event.
  if (event == BTA_AV_REMOTE_CMD_EVT && p->remote_cmd.p_data) hci_fuzz::Touch(p->remote_cmd.p_data, p->remote_cmd.len);
  if ((event == BTA_AV_VENDOR_CMD_EVT || event == BTA_AV_VENDOR_RSP_EVT) && p->vendor_cmd.p_data)
    hci_fuzz::Touch(p->vendor_cmd.p_data, p->vendor_cmd.len);
  if (event == BTA_AV_PROTECT_REQ_EVT && p->protect_req.p_data) hci_fuzz::Touch(p->protect_req.p_data, p->protect_req.len);
}

void FireTimer(uint8_t which) {
  auto& timers = av_test::Timers();
  // This also keeps the modulo below from dividing by zero.
  if (timers.empty()) return;
  auto it = timers.begin();
  // Any byte picks a running timer: with 3 running, 7 gives 7 % 3 = 1, the second one.
  std::advance(it, which % timers.size());
  timer_list_ent* p_tle = it->first;
  // The entry goes before the expiry is handled, so a callback that starts the same timer again
  // keeps its new entry.
  timers.erase(it);
  if (p_tle->p_cback) {
    p_tle->p_cback(p_tle);
  } else if (p_tle->type) {
    // A timer without a callback expires as a message of its type. The buffer has the size of a
    // whole stream message and is zeroed, so a handler reading past the header finds zeros and no
    // stale bytes.
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(tBTA_AV_STR_MSG)));
    if (p) {
      std::memset(p, 0, sizeof(tBTA_AV_STR_MSG));
      p->event = p_tle->type;
      bta_sys_sendmsg(p);
    }
  }
}

void AvdtEvent(Input& in) {
  const uint8_t idx = in.u8() & 1;
  // The range runs one past AVDT_EVT_DELAY_REPORT_CFM, so an event number beyond that one is
  // delivered too.
  const uint8_t event = in.u8() % (AVDT_EVT_DELAY_REPORT_CFM + 2);
  // Only a byte with its low two bits clear brings an error code: 4 takes the next byte as the
  // code, 5 means no error.
  const uint8_t err = (in.u8() & 3) == 0 ? in.u8() : 0;
  tBTA_AV_SCB* p_scb = bta_av_cb.p_scb[idx];
  avdt_ctrl d{};
  d.hdr.err_code = err;
  d.hdr.err_param = in.u8() & 1;
  d.hdr.label = in.u8() & 0x0F;
  // cfg and sec are locals that d points to, so they are valid only during the callback at the
  // end.
  avdt_cfg cfg{};
  uint8_t sec[600];
  switch (event) {
    case AVDT_EVT_DISCOVER_CFM:
      d.discover_cfm.num_seps = in.u8();
      // Endpoints are written only if the recorded discovery names this stream's own array.
      // num_seps is taken raw from the input and may differ from the number of entries filled
      // here.
      if (p_scb && av_test::Avdt().p_sep_info == p_scb->sep_info) {
        for (uint8_t i = 0; i < BTA_AV_NUM_SEPS; ++i) {
          const uint8_t b = in.u8();
          // One byte fills three fields and the next byte the fourth: 0x85 gives 1, 2 and 1.
          p_scb->sep_info[i] = {static_cast<uint8_t>(b & 1), static_cast<uint8_t>((b >> 1) & 0x3F),
                                static_cast<uint8_t>((b >> 7) & 1), static_cast<uint8_t>(in.u8() & 1)};
        }
      }
      break;
    case AVDT_EVT_GETCAP_CFM:
      // The capability buffer may have been freed or replaced since the request, so it is filled
      // only while it is still the one the request named.
      if (p_scb && p_scb->p_cap && av_test::Avdt().p_getcap == p_scb->p_cap) {
        for (uint8_t& b : p_scb->p_cap->codec_info) b = in.u8();
        p_scb->p_cap->num_codec = in.u8() & 1;
        p_scb->p_cap->num_protect = in.u8();
        p_scb->p_cap->psc_mask = in.u16();
      }
      break;
    case AVDT_EVT_OPEN_CFM:
    case AVDT_EVT_OPEN_IND:
      d.open_cfm.peer_mtu = in.u16();
      break;
    case AVDT_EVT_CONFIG_IND:
    case AVDT_EVT_RECONFIG_CFM:
      for (uint8_t& b : cfg.codec_info) b = in.u8();
      cfg.num_codec = in.u8() & 1;
      cfg.num_protect = in.u8();
      cfg.psc_mask = in.u16();
      d.config_ind.p_cfg = &cfg;
      d.config_ind.int_seid = in.u8();
      break;
    case AVDT_EVT_SECURITY_IND:
    case AVDT_EVT_SECURITY_CFM: {
      // The remainder keeps len below 600, inside sec: 0xFFFF becomes 135.
      const uint16_t len = in.u16() % sizeof(sec);
      for (uint16_t i = 0; i < len; ++i) sec[i] = in.u8();
      d.security_ind.p_data = (in.u8() & 1) ? nullptr : sec;
      d.security_ind.len = len;
      break;
    }
    case AVDT_EVT_DELAY_REPORT_IND:
      d.delay_rpt_cmd.delay = in.u16();
      break;
    default:
      break;
  }
  const uint8_t handle = p_scb ? p_scb->seps[0].av_handle : 0;
  // The callback runs even when the stream has no control block, then with handle 0. One byte
  // value in eight passes no event data.
  bta_av_dt_cback[idx](handle, kPeers[in.u8() & 1], event, (in.u8() & 7) == 0 ? nullptr : &d);
}

void RcMessage(Input& in) {
  uint8_t data[300];
  const uint8_t handle = in.u8() % 5;
  const uint8_t label = in.u8() & 0x0F;
  const uint8_t opcode = (in.u8() & 1) ? AVRC_OP_PASS_THRU : AVRC_OP_VENDOR;
  avrc_msg m{};
  m.hdr.ctype = in.u8() & 0x0F;
  m.hdr.subunit_type = AVRC_SUB_PANEL;
  m.hdr.opcode = opcode;
  const uint16_t len = in.u16() % sizeof(data);
  for (uint16_t i = 0; i < len; ++i) data[i] = in.u8();
  if (opcode == AVRC_OP_PASS_THRU) {
    m.pass.op_id = in.u8();
    m.pass.state = in.u8() & 1;
    // The length is cut to eight bits, so 299 bytes of data are announced as 43.
    m.pass.pass_len = static_cast<uint8_t>(len);
    m.pass.p_pass_data = (in.u8() & 1) ? data : nullptr;
  } else {
    m.vendor.company_id = in.u8() << 16 | in.u16();
    m.vendor.vendor_len = len;
    m.vendor.p_vendor_data = (in.u8() & 1) ? data : nullptr;
  }
  bta_av_rc_msg_cback(handle, label, opcode, &m);
}

// Ends a running Video Sink search: found or not, or failed.
void CompleteVideoSearch(uint8_t how) {
  const sdp_disc_cmpl_cb cb = av_test::Search().cback;
  if (cb == nullptr) return;
  // The callback is cleared before it is called, so one search cannot end twice and a search
  // started from inside the callback stays registered.
  av_test::Search().cback = nullptr;
  av_test::Search().video_sink_found = (how & 1) != 0;
  // The status and the found flag vary separately: 3 is success with a sink, 2 success without
  // one, 0 no match.
  cb((how & 2) ? SDP_SUCCESS : SDP_NO_RECS_MATCH);
}

void Step(Input& in) {
  // Values 0 to 20 have their own cases and 21 falls to the default. AVDTP events hold three
  // values and AVRCP messages two, so they come up more often.
  const uint8_t op = in.u8() % 22;
  const uint8_t hndl = static_cast<uint8_t>(BTA_AV_CHNL_AUDIO | ((in.u8() & 1) + 1));
  switch (op) {
    case 0: BTA_AvOpen(kPeers[in.u8() & 1], hndl, in.u8() & 1, 0); break;
    case 1: BTA_AvClose(hndl); break;
    case 2: BTA_AvStart(); break;
    case 3: BTA_AvStop(in.u8() & 1); break;
    case 4: {
      uint8_t codec[AVDT_CODEC_SIZE];
      for (uint8_t& b : codec) b = in.u8();
      // The array is 10 bytes larger than AVDT_PROTECT_SIZE, so lengths above that size are tried
      // as well.
      uint8_t protect[AVDT_PROTECT_SIZE + 10];
      const uint8_t n = in.u8() % sizeof(protect);
      for (uint8_t i = 0; i < n; ++i) protect[i] = in.u8();
      BTA_AvReconfig(hndl, in.u8() & 1, in.u8(), codec, n, protect);
      break;
    }
    case 5: case 6: case 7: AvdtEvent(in); break;
    case 8: {
      avdt_ctrl d{};
      d.hdr.err_param = in.u8() & 1;
      const uint8_t e = (in.u8() & 1) ? AVDT_EVT_CONNECT_IND : AVDT_EVT_DISCONNECT_IND;
      bta_av_conn_cback(0, kPeers[in.u8() & 1], (in.u8() & 7) == 0 ? BTA_AR_AVDT_CONN_EVT : e, &d);
      break;
    }
    case 9: bta_av_rc_ctrl_cback(in.u8() % 5, in.u8() & 3, 0, kPeers[in.u8() & 1]); break;
    case 10: case 11: RcMessage(in); break;
    case 12: {
      a2d_service_info info{};
      info.avdt_version = in.u16();
      bta_av_a2d_sdp_cback(in.u8() & 1, (in.u8() & 1) ? &info : nullptr);
      break;
    }
    case 13: bta_av_avrc_sdp_cback(0); break;
    case 14: FireTimer(in.u8()); break;
    case 15: {
      uint8_t seids[30];
      const uint8_t n = in.u8() % sizeof(seids);
      for (uint8_t i = 0; i < n; ++i) seids[i] = in.u8();
      bta_av_ci_setconfig(hndl, (in.u8() & 1) ? in.u8() : 0, in.u8(), n, seids, in.u8() & 1);
      break;
    }
    case 16: {
      const uint8_t k = in.u8() % 4;
      // The codec's queue stops growing at 8 buffers, so repeated records cannot use up the pool.
      // With k at 0 the module is still told that data is ready.
      for (uint8_t i = 0; i < k && av_test::TestCodec().media.size() < 8; ++i) {
        if (BT_HDR* p = av_test::MediaBuf(in.u8())) av_test::TestCodec().media.push_back(p);
      }
      bta_av_ci_src_data_ready(BTA_AV_CHNL_AUDIO);
      break;
    }
    case 17: bta_av_sys_rs_cback(BTA_SYS_ROLE_CHANGE, in.u8() & 1, in.u8() & 3, kPeers[in.u8() & 1]); break;
    case 18: {
      const uint8_t up = in.u8() & 1;
      bta_av_sco_chg_cback(up ? BTA_SYS_SCO_OPEN : BTA_SYS_SCO_CLOSE, up, 0, kPeers[0]);
      break;
    }
    case 19: {
      // Nothing here frees the buffer after the call, so it passes to the response or command
      // request.
      BT_HDR* p = av_test::MediaBuf(in.u8());
      if (p == nullptr) break;
      if (in.u8() & 1) {
        BTA_AvMetaRsp(in.u8() % 6, 1, in.u8() & 0x0F, p);
      } else {
        BTA_AvMetaCmd(in.u8() % 6, 1, in.u8() & 0x0F, p);
      }
      break;
    }
    case 20:
      switch (in.u8() % 7) {
        case 0: BTA_AvRegister((in.u8() & 1) ? BTA_AV_CHNL_VIDEO : BTA_AV_CHNL_AUDIO, "Second", 1); break;
        case 6: CompleteVideoSearch(in.u8()); break;
        case 1: BTA_AvDeregister(hndl); break;
        case 2: BTA_AvRemoteCmd(in.u8() % 5, 0, in.u8() & 0x7F, in.u8() & 1); break;
        case 3: BTA_AvVendorCmd(in.u8() % 5, 0, in.u8() & 7, nullptr, 0); break;
        case 4: BTA_AvOpenRc(hndl); break;
        default: BTA_AvCloseRc(in.u8() % 5); break;
      }
      break;
    default: {
      tBTA_AV_SCB* p_scb = bta_av_hndl_to_scb(hndl);
      if (p_scb) av_test::SetRole(in.u8() & 1);
      BTA_AvProtectReq(hndl, nullptr, 0);
      break;
    }
  }
  Pump();
}

// Frees what an input left in the blocks (as a module reset would).
void Teardown() {
  for (tBTA_AV_SCB*& p_scb : bta_av_cb.p_scb) {
    if (p_scb == nullptr) continue;
    utl_freebuf(reinterpret_cast<void**>(&p_scb->p_cap));
    utl_freebuf(reinterpret_cast<void**>(&p_scb->p_disc_db));
    // q_info holds a media queue only under this tag, so it must not be drained as one otherwise.
    if (p_scb->q_tag == BTA_AV_Q_TAG_STREAM) {
      while (void* p = GKI_dequeue(&p_scb->q_info.a2d)) GKI_freebuf(p);
    }
    GKI_freebuf(p_scb);
    p_scb = nullptr;
  }
  // This database belongs to the module and not to a stream, so the loop above does not reach it.
  utl_freebuf(reinterpret_cast<void**>(&bta_av_cb.p_disc_db));
  av_test::ResetDoubles();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hci_fuzz::GuardInit();
  GKI_init();
  // The baseline is taken after the pools exist and before any input has taken a buffer.
  g_pools.Snapshot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  av_test::ResetDoubles();
  bta_av_cb_reset();
  bta_ar_init();
  Input in{data, size};
  const uint16_t features = in.u16();
  BTA_AvEnable(0, features, AvCback);
  // Feature bit 0x1000 (unused by the module) makes the first stream a video one.
  BTA_AvRegister((features & 0x1000) ? BTA_AV_CHNL_VIDEO : BTA_AV_CHNL_AUDIO, "Src", 1);
  Pump();
  // Each step uses up at least one byte, so the loop ends with the input, or after 200 steps for a
  // long one.
  for (int steps = 0; in.n > 0 && steps < 200; ++steps) Step(in);
  // A search still running ends (as SDP ends every search) before the blocks go.
  CompleteVideoSearch(0);
  // Messages posted by the ended search are run while the stream blocks still exist.
  Pump();
  Teardown();
  g_pools.CheckAllReturned();
  return 0;
}
