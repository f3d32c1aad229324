// AVDTP verbs of the stack driver, for either role: register AVDTP, create a
// source or sink endpoint with its SBC codec information, add or find the
// A2DP record, discover a peer's endpoints, get their capabilities, set a
// configuration (Open follows by itself), start, suspend, reconfigure, close
// and abort, write an SBC file from /mnt/sdcard as media packets, keep what
// a sink receives in a file of /mnt/sdcard, and the counters of both paths.
// A sink answers Set Configuration and Reconfigure after checking the SBC
// configuration (a bad field is refused with its A2DP error code).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "stack/a2d/a2d_api.h"
#include "stack/avdt/avdt_api.h"
#include "stack/avdt/avdt_int.h"
#include "stack/sdp/sdp_api.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

// Prefix put before a file name that file_name() has accepted; the kLoose rule takes no slash and
// no "..", so the joined path stays in this directory.
constexpr const char* kRoot = "/mnt/sdcard/";
// Serves three times: as the signalling MTU at registration, as the MTU of a created stream, and
// in pump() as the packet limit while no peer MTU is known.
constexpr uint16_t kMediaMtu = 672;

// Test state of one stream handle. verb_write() fills the sending half, and pump() and the write
// confirmations advance it; data_cb() fills the receiving half. Assigning Endpoint{} is the reset,
// so a new field needs an initializer that means "unused".
struct Endpoint {
  // Sending.
  std::vector<uint8_t> tx_data;
  // Byte offset in tx_data of the next frame to send; the run is over when it reaches the size of
  // tx_data.
  size_t tx_off = 0;
  uint8_t tx_frames = 0;  // frames per packet
  uint32_t tx_ts = 0;
  bool tx_active = false;
  // True while pump() is in its loop. A confirmation that arrives then sets again instead of
  // entering pump() a second time.
  bool in_write = false;
  bool again = false;
  // tx_packets counts packets handed to AVDT_WriteReq, and the other two count their confirmations
  // by result, so a packet still on its way shows as the difference.
  uint32_t tx_packets = 0, tx_sent = 0, tx_dropped = 0;
  // Receiving.
  std::string rx_path;
  uint32_t rx_packets = 0, rx_bytes = 0, rx_frames = 0, seq_gaps = 0;
  bool seq_known = false;
  // Sixteen bits wide like the sequence number, so that the expected value wraps from 65535 to 0
  // without being counted as a gap.
  uint16_t next_seq = 0;
  // Media time stamps: each packet's must be the last one's plus the
  // samples of the last one's frames.
  bool ts_known = false;
  uint32_t next_ts = 0, ts_gaps = 0;
  uint32_t start_rx = 0;  // rx_packets as the stream last started
  // Taken from a successful open event; 0 until then, which makes pump() fall back to kMediaMtu.
  uint16_t peer_mtu = 0;
  uint32_t rx_wait = 0;  // print the counters once this many packets came
  bool video = false;    // a video endpoint (vsrc, vsnk)
  uint8_t video_codec_type = 0;
};
// Indexed by the stream handle, which starts at 1; the extra element lets a handle be used as the
// index without subtracting one.
Endpoint g_ep[AVDT_NUM_SEPS + 1];

// Null for a handle outside 1 to AVDT_NUM_SEPS, such as the 0 of an event that belongs to no
// stream. The callbacks test for it before they touch the state.
Endpoint* ep_of(uint8_t h) { return (h >= 1 && h <= AVDT_NUM_SEPS) ? &g_ep[h] : nullptr; }

// Returns the raw bytes of the codec information, not hex text; StackdrvEvent::bytes does the
// formatting. Byte 0 counts the bytes after it, so a value of 6 gives 7 bytes, and a larger claim
// is cut at AVDT_CODEC_SIZE. Without a codec the result is empty and prints as "-".
std::string codec_hex(const avdt_cfg* p_cfg) {
  if (p_cfg == nullptr || p_cfg->num_codec == 0) return "";
  const uint8_t n = p_cfg->codec_info[0] < AVDT_CODEC_SIZE ? p_cfg->codec_info[0] + 1 : AVDT_CODEC_SIZE;
  return std::string(reinterpret_cast<const char*>(p_cfg->codec_info), n);
}

// SBC frame length from its header (the SBC frame format of A2DP v1.2), 0
// when it is no frame.
size_t sbc_frame_len(const uint8_t* p, size_t left, uint32_t* p_samples) {
  // The length depends on the first bytes of the header, so fewer than 4 remaining bytes or a
  // wrong syncword cannot be measured.
  if (left < 4 || p[0] != 0x9C) return 0;
  // The two-bit code 0 to 3 stands for 4, 8, 12 or 16 blocks.
  const int blocks = 4 * (((p[1] >> 4) & 3) + 1);
  const int mode = (p[1] >> 2) & 3;
  const int subbands = (p[1] & 1) ? 8 : 4;
  const int bitpool = p[2];
  const int ch = mode == 0 ? 1 : 2;
  // Four header bytes, then a 4-bit scale factor for each subband of each channel: 8 subbands in 2
  // channels give 4 + 8 = 12 bytes.
  size_t len = 4 + (4 * subbands * ch) / 8;
  // Mono and dual channel spend the bitpool on each channel separately. The stereo modes share one
  // bitpool, and joint stereo (mode 3) adds one join bit per subband. With 16 blocks, 8 subbands,
  // joint stereo and bitpool 53 the audio part is (8 + 848 + 7) / 8 = 107 bytes, so the frame has
  // 12 + 107 = 119. Adding 7 rounds up to whole bytes.
  if (mode == 0 || mode == 1) {
    len += (blocks * ch * bitpool + 7) / 8;
  } else {
    len += ((mode == 3 ? subbands : 0) + blocks * bitpool + 7) / 8;
  }
  *p_samples = uint32_t(blocks * subbands);
  // A frame cut off by the end of the data counts as no frame, so a partial one is not sent.
  return len <= left ? len : 0;
}

// Declared ahead because the two call each other in a circle: pump() writes a packet and the
// confirmation in ctrl_cb() calls for the next one.
void pump(uint8_t h);

// Receives the control events of all streams and of the signalling channel. Write confirmations
// drive pump() and print nothing; other known events become one line, with extra fields by event.
// The two configuration indications are also answered from here, since the peer waits for a
// response.
void ctrl_cb(uint8_t handle, const uint8_t* bd_addr, uint8_t event, avdt_ctrl* p) {
  // The event code is the index, so the order must follow the AVDT_EVT_ values. The name for the
  // write confirmation is not printed, but its place keeps the later names aligned.
  static const char* const kNames[] = {
      "avdt-discover-cfm", "avdt-getcap-cfm", "avdt-open-cfm",     "avdt-open-ind",      "avdt-config-ind",
      "avdt-start-cfm",    "avdt-start-ind",  "avdt-suspend-cfm",  "avdt-suspend-ind",   "avdt-close-cfm",
      "avdt-close-ind",    "avdt-reconfig-cfm", "avdt-reconfig-ind", "avdt-security-cfm", "avdt-security-ind",
      "avdt-write-cfm",    "avdt-connect",    "avdt-disconnect",   "avdt-report-conn",   "avdt-report-disconn",
      "avdt-delay-ind",    "avdt-delay-cfm"};
  if (event == AVDT_EVT_WRITE_CFM) {
    if (Endpoint* e = ep_of(handle)) {
      // A confirmation without data is counted as dropped, the same as one with an error code.
      if (p && p->hdr.err_code == 0) {
        e->tx_sent++;
      } else {
        e->tx_dropped++;
      }
      // After the run has ended, a late confirmation still counts but sends nothing more.
      if (e->tx_active) {
        // If the confirmation comes from inside AVDT_WriteReq, pump() is further up the call
        // stack. Setting the flag lets its loop send the next packet, so a long file does not nest
        // one call deeper for every packet.
        if (e->in_write) {
          e->again = true;
        } else {
          pump(handle);
        }
      }
    }
    return;
  }
  if (event == AVDT_EVT_START_IND || event == AVDT_EVT_START_CFM) {
    // Remembers the count at the start, so that rx-packets minus start-rx tells how many packets
    // came since then.
    if (Endpoint* e = ep_of(handle)) e->start_rx = e->rx_packets;
  }
  // Guards the table: an event code past its last name is dropped without a line.
  if (event >= sizeof(kNames) / sizeof(kNames[0])) return;
  StackdrvEvent ev(kNames[event]);
  if (handle) ev.num("handle", handle);
  if (bd_addr) ev.addr("peer", bd_addr);
  const uint8_t status = p ? p->hdr.err_code : 0;
  ev.code8("status", status);
  switch (event) {
    case AVDT_EVT_DISCOVER_CFM:
      ev.num("num", p->discover_cfm.num_seps);
      ev.emit();
      // Each endpoint gets its own line after the summary, which has to be emitted first for that
      // order.
      for (uint8_t i = 0; i < p->discover_cfm.num_seps; ++i) {
        const avdt_sep_info& s = p->discover_cfm.p_sep_info[i];
        StackdrvEvent("avdt-sep")
            .num("seid", s.seid)
            .num("in-use", s.in_use)
            .num("media", s.media_type)
            .word("tsep", s.tsep == AVDT_TSEP_SNK ? "snk" : "src")
            .emit();
      }
      return;
    case AVDT_EVT_GETCAP_CFM: {
      // The configuration is read only on success; a failed request prints psc 0x0000 and an empty
      // codec.
      const std::string c = status ? "" : codec_hex(p->getcap_cfm.p_cfg);
      ev.code16("psc", status ? 0 : p->getcap_cfm.p_cfg->psc_mask);
      ev.bytes("codec", reinterpret_cast<const uint8_t*>(c.data()), c.size());
      break;
    }
    case AVDT_EVT_OPEN_CFM:
    case AVDT_EVT_OPEN_IND:
      if (status == 0) {
        ev.num("mtu", p->open_cfm.peer_mtu).code16("lcid", p->open_cfm.lcid);
        // Kept for pump(), which sizes its packets by what the peer accepts.
        if (Endpoint* e = ep_of(handle)) e->peer_mtu = p->open_cfm.peer_mtu;
      }
      break;
    case AVDT_EVT_CONFIG_IND:
    case AVDT_EVT_RECONFIG_IND: {
      // Both indications are read through config_ind here; the internal SEID is printed just for
      // the first configuration.
      avdt_cfg* p_cfg = p->config_ind.p_cfg;
      const std::string c = codec_hex(p_cfg);
      ev.bytes("codec", reinterpret_cast<const uint8_t*>(c.data()), c.size());
      if (event == AVDT_EVT_CONFIG_IND) ev.num("int-seid", p->config_ind.int_seid);
      a2d_sbc_cie ie{};
      uint8_t err = 0;
      const Endpoint* e = ep_of(handle);
      if (e != nullptr && e->video) {
        // A video sink takes any configuration of its own media type and of
        // the codec type it offered (byte 2 of the codec information).
        const bool same = p_cfg->num_codec != 0 && (p_cfg->codec_info[1] >> 4) == 1 &&
                          p_cfg->codec_info[2] == e->video_codec_type;
        // The video branch does not parse codec parameters: a matching media type and codec type
        // is enough, and anything else is refused as unsupported.
        err = same ? 0 : AVDT_ERR_UNSUP_CFG;
      } else {
        err = A2D_ParsSbcInfo(&ie, p_cfg->codec_info, FALSE);
      }
      // These two results of the A2DP parser are turned into AVDTP's "unsupported configuration";
      // other error values go to the peer as they are.
      if (err == A2D_WRONG_CODEC || err == A2D_INVALID_PARAMS) err = AVDT_ERR_UNSUP_CFG;
      ev.code8("answer", err);
      // Printed before the response is sent, so that events caused by the answer come after this
      // line in the output.
      ev.emit();
      if (event == AVDT_EVT_CONFIG_IND) {
        // The label ties the response to the peer's request. A refusal names the codec as the
        // failing category, an acceptance passes 0.
        AVDT_ConfigRsp(handle, p->hdr.label, err, err ? AVDT_CAT_CODEC : 0);
      } else {
        AVDT_ReconfigRsp(handle, p->hdr.label, err, err ? AVDT_CAT_CODEC : 0);
      }
      // The line is already out; leaving through break would emit it a second time.
      return;
    }
    case AVDT_EVT_RECONFIG_CFM: {
      const std::string c = codec_hex(p->reconfig_cfm.p_cfg);
      ev.bytes("codec", reinterpret_cast<const uint8_t*>(c.data()), c.size());
      break;
    }
    case AVDT_EVT_CONNECT_IND:
    case AVDT_EVT_REPORT_CONN:
      ev.num("acceptor", p ? p->hdr.err_param : 0);
      break;
    case AVDT_EVT_DELAY_REPORT_IND:
      ev.num("delay", p->delay_rpt_cmd.delay);
      break;
    case AVDT_EVT_START_CFM:
    case AVDT_EVT_SUSPEND_CFM:
      // On failure the header's parameter is printed as the SEID the error refers to; on success
      // it is left out.
      if (status) ev.num("seid", p->hdr.err_param);
      break;
    default:
      break;
  }
  ev.emit();
}

void print_counters(uint8_t h);

// Receives one media packet and owns its buffer, which must be freed on each way out. It checks
// sequence number and time stamp against the previous packet, counts, and appends the frames to
// the file chosen by avdt-read.
void data_cb(uint8_t handle, BT_HDR* p_pkt, uint32_t time_stamp, uint8_t) {
  Endpoint* e = ep_of(handle);
  if (e == nullptr) {
    GKI_freebuf(p_pkt);
    return;
  }
  const uint16_t seq = p_pkt->layer_specific;
  // Counts breaks in the sequence, not lost packets: if 5 is expected and 8 arrives, that is one
  // gap, and 9 is expected next.
  if (e->seq_known && seq != e->next_seq) e->seq_gaps++;
  e->seq_known = true;
  e->next_seq = uint16_t(seq + 1);
  e->rx_packets++;
  // A packet without payload counts in rx-packets, but has no header byte to read.
  if (p_pkt->len >= 1) {
    const uint8_t* p = bt_hdr_payload(p_pkt);
    // The first byte is the SBC payload header, whose low four bits hold the number of frames. It
    // is left out of rx-bytes and of the file.
    e->rx_frames += p[0] & 0x0F;
    e->rx_bytes += p_pkt->len - 1u;
    if (e->ts_known && time_stamp != e->next_ts) e->ts_gaps++;
    // Needs the payload header and the first two bytes of the frame: the syncword, and the byte
    // that holds blocks and subbands.
    if (p_pkt->len >= 3 && p[1] == 0x9C) {
      // Samples per frame from the first frame's header (A2DP v1.2, 12.6).
      const uint32_t blocks = 4 * (((p[2] >> 4) & 3) + 1), subbands = (p[2] & 1) ? 8 : 4;
      e->ts_known = true;
      // Five frames of 16 blocks and 8 subbands carry 640 samples, so after time stamp 1000 the
      // next packet should say 1640. The 32-bit sum wraps as the time stamp does.
      e->next_ts = time_stamp + (p[0] & 0x0F) * blocks * subbands;
    }
    // Opened for appending for each packet, so the file is up to date between packets. Without the
    // payload headers the frames follow each other directly, the form avdt-write reads.
    if (!e->rx_path.empty()) {
      std::ofstream f(e->rx_path, std::ios::binary | std::ios::app);
      f.write(reinterpret_cast<const char*>(p + 1), p_pkt->len - 1);
    }
  }
  GKI_freebuf(p_pkt);
  if (e->rx_wait != 0 && e->rx_packets >= e->rx_wait) {
    // Cleared first, so the wait of avdt-counters is answered once and not again for each later
    // packet.
    e->rx_wait = 0;
    print_counters(handle);
  }
}

// Sends the next media packets of the file while the stream takes them; a
// write confirmation of a packet sent later calls it again.
void pump(uint8_t h) {
  // The handle must be in range, as there is no null check here: ctrl_cb() has passed ep_of() and
  // verb_write() has passed handle_arg() before calling.
  Endpoint* e = ep_of(h);
  e->in_write = true;
  do {
    // Cleared before each write, so the loop goes round again only if a confirmation arrived
    // during this pass. Otherwise it ends and the later confirmation calls pump().
    e->again = false;
    // The end is noticed on the call after the last packet, that is after a confirmation, so the
    // totals include it. An empty file ends here at once with 0 packets.
    if (e->tx_off >= e->tx_data.size()) {
      e->tx_active = false;
      StackdrvEvent("avdt-write-done")
          .num("handle", h)
          .num("packets", e->tx_packets)
          .num("sent", e->tx_sent)
          .num("dropped", e->tx_dropped)
          .emit();
      break;
    }
    const uint16_t mtu = e->peer_mtu ? e->peer_mtu : kMediaMtu;
    // Room for frames after the media header and the one-byte payload header. The comparison keeps
    // a tiny MTU from wrapping the unsigned subtraction. With 659 bytes of room, five frames of
    // 119 bytes fit (595) and a sixth would not (714).
    const size_t room = mtu > AVDT_MEDIA_HDR_SIZE + 1 ? mtu - AVDT_MEDIA_HDR_SIZE - 1u : 0;
    size_t len = 0;
    uint8_t frames = 0;
    uint32_t samples = 0;
    // The payload header has four bits for the frame count, hence the limit of 15 besides the one
    // asked for.
    while (frames < e->tx_frames && frames < 15) {
      uint32_t s = 0;
      const size_t fl = sbc_frame_len(&e->tx_data[e->tx_off + len], e->tx_data.size() - e->tx_off - len, &s);
      if (fl == 0 || len + fl > room) break;
      len += fl;
      samples += s;
      ++frames;
    }
    // Reached when the data at tx_off is no whole SBC frame, and also when a single frame is
    // larger than the room, since frames are not split.
    if (frames == 0) {
      StackdrvEvent("avdt-write-done").num("handle", h).word("error", "not-sbc").emit();
      e->tx_active = false;
      break;
    }
    BT_HDR* p_buf = static_cast<BT_HDR*>(GKI_getbuf(uint32_t(BT_HDR_SIZE + AVDT_MEDIA_OFFSET + 1 + len)));
    if (p_buf == nullptr) {
      StackdrvEvent("avdt-write-done").num("handle", h).word("error", "no-buffer").emit();
      e->tx_active = false;
      break;
    }
    // Leaves space in front of the payload, so the layers below can put their headers there
    // without copying the data.
    p_buf->offset = AVDT_MEDIA_OFFSET;
    p_buf->len = uint16_t(1 + len);
    p_buf->event = 0;
    p_buf->layer_specific = 0;
    uint8_t* d = bt_hdr_payload(p_buf);
    // No fragment flags are set, because the packet holds whole frames.
    A2D_BldSbcMplHdr(d, FALSE, FALSE, FALSE, frames);
    std::memcpy(d + 1, &e->tx_data[e->tx_off], len);
    e->tx_off += len;
    // A packet carries the time of its first sample, so the old value is kept and tx_ts moves on
    // by the samples just packed.
    const uint32_t ts = e->tx_ts;
    e->tx_ts += samples;
    e->tx_packets++;
    // Payload type 96, dynamic (A2DP v1.2, 4.3.4).
    if (AVDT_WriteReq(h, p_buf, ts, 96) != AVDT_SUCCESS) {
      e->tx_active = false;
      break;
    }
  } while (e->again);
  // Every way out of the loop passes here; left set, it would make later confirmations set again
  // with no loop to see it.
  e->in_write = false;
}

// The range makes the handle a valid index into g_ep and g_cfg; it does not tell whether a stream
// with that handle exists.
bool handle_arg(const StackdrvArgs& a, size_t i, uint8_t* h) { return a.number(i, 1, AVDT_NUM_SEPS, h); }

bool codec_arg(const StackdrvArgs& a, size_t i, avdt_cfg* p_cfg) {
  std::vector<uint8_t> c;
  if (!a.hex(i, AVDT_CODEC_SIZE, &c)) return false;
  // The first byte must count the bytes after it: seven bytes have to begin with 06. hex() has
  // already limited the size to what codec_info holds. Argument numbers in errors start at 1,
  // hence i + 1.
  if (c.empty() || c[0] + 1u != c.size()) return a.fail(i + 1, "codec-length");
  std::memcpy(p_cfg->codec_info, c.data(), c.size());
  p_cfg->num_codec = 1;
  return true;
}

// A status of 0 means the request was accepted; the outcome of a procedure with the peer follows
// as an event from ctrl_cb().
void result(const char* verb, uint8_t st) {
  if (st == 0) {
    StackdrvEvent(verb).num("status", 0).emit();
  } else {
    stackdrv_error(verb, st);
  }
}

// avdt-register [SECMASK [RET SIG IDLE]]: the timers in seconds default to
// the AV module's 6, 4 and 10.
void verb_register(const StackdrvArgs& a) {
  uint32_t sec = 0, ret = 6, sig = 4, idle = 10;
  if (a.count() > 0 && !a.number(0, 0, 0xFF, &sec)) return;
  if (a.count() > 1 && (!a.number(1, 0, 255, &ret) || a.count() < 4 || !a.number(2, 1, 255, &sig) ||
                        !a.number(3, 1, 255, &idle)))
    return;
  avdt_reg_params reg{};
  reg.ctrl_mtu = kMediaMtu;
  reg.ret_tout = uint8_t(ret);
  reg.sig_tout = uint8_t(sig);
  reg.idle_tout = uint8_t(idle);
  reg.sec_mask = uint8_t(sec);
  AVDT_Register(&reg, ctrl_cb);
  // Registration starts over, so counters, receive files and running writes of earlier handles are
  // forgotten.
  for (Endpoint& e : g_ep) e = Endpoint{};
  result("avdt-register", 0);
}

// avdt-endpoint src|snk CODEC [NSC [DELAY]]
void verb_endpoint(const StackdrvArgs& a) {
  avdt_stream_cfg cs{};
  std::string role = a.at(0);
  const bool video = role == "vsrc" || role == "vsnk";
  // Dropping the leading v leaves src or snk, so the checks below serve audio and video alike.
  if (video) role = role.substr(1);
  if (role != "src" && role != "snk") {
    a.fail(1, "role");
    return;
  }
  if (!codec_arg(a, 1, &cs.cfg)) return;
  uint32_t nsc = 0, delay = 0;
  if (a.count() > 2 && !a.number(2, 0, 7, &nsc)) return;
  if (a.count() > 3 && !a.number(3, 0, 1, &delay)) return;
  cs.cfg.psc_mask = AVDT_PSC_TRANS | (delay ? AVDT_PSC_DELAY_RPT : 0);
  cs.p_ctrl_cback = ctrl_cb;
  cs.tsep = role == "snk" ? AVDT_TSEP_SNK : AVDT_TSEP_SRC;
  // Media data arrives at a sink, so a source has no data callback.
  if (cs.tsep == AVDT_TSEP_SNK) cs.p_data_cback = data_cb;
  cs.mtu = kMediaMtu;
  cs.flush_to = L2CAP_DEFAULT_FLUSH_TO;
  cs.media_type = video ? uint8_t(1) : AVDT_MEDIA_AUDIO;
  cs.nsc_mask = uint16_t(nsc);
  uint8_t h = 0;
  const uint8_t st = AVDT_CreateStream(&h, &cs);
  if (st != AVDT_SUCCESS) {
    stackdrv_error("avdt-endpoint", st);
    return;
  }
  // The handle may have belonged to a removed endpoint, whose counters and file must not carry
  // over.
  g_ep[h] = Endpoint{};
  g_ep[h].video = video;
  // Remembered for ctrl_cb(), which compares a peer's configuration with the type offered here.
  g_ep[h].video_codec_type = cs.cfg.codec_info[2];
  StackdrvEvent("avdt-endpoint").num("handle", h).emit();
}

// The Video Sink record (VDP v1.0, 7.1): its class, L2CAP and AVDTP, the
// profile and the name.
bool add_video_sink_record(uint32_t rec, const std::string& name) {
  const uint16_t service = 0x1304;  // Video Sink
  // Later steps run even after a failure; the combined result is true only if all of them
  // succeeded.
  bool ok = SDP_AddServiceClassIdList(rec, 1, &service);
  sdp_protocol_elem proto[2]{};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[0].num_params = 1;
  // The L2CAP parameter is the PSM; for AVDTP the PSM and the protocol UUID are the same number,
  // 0x0019.
  proto[0].params[0] = UUID_PROTOCOL_AVDTP;
  proto[1].protocol_uuid = UUID_PROTOCOL_AVDTP;
  proto[1].num_params = 1;
  proto[1].params[0] = A2D_AVDT_VERSION;
  ok &= SDP_AddProtocolList(rec, 2, proto);
  ok &= SDP_AddProfileDescriptorList(rec, 0x1305, 0x0100);  // Video Distribution 1.0
  // The length includes the terminating zero of the name.
  ok &= SDP_AddAttribute(rec, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, uint32_t(name.size() + 1),
                         reinterpret_cast<const uint8_t*>(name.c_str()));
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  ok &= SDP_AddUuidSequence(rec, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse);
  return ok;
}

// avdt-record src|snk|vsnk [NAME]
void verb_record(const StackdrvArgs& a) {
  if (a.at(0) == "vsnk") {
    const uint32_t rec = SDP_CreateRecord();
    if (rec == 0 || !add_video_sink_record(rec, a.count() > 1 ? a.at(1) : "Video")) {
      stackdrv_error("avdt-record", A2D_FAIL);
      return;
    }
    StackdrvEvent("avdt-record").code16("uuid", 0x1304).num("record", rec).emit();
    return;
  }
  const uint16_t uuid = a.at(0) == "snk" ? UUID_SERVCLASS_AUDIO_SINK : UUID_SERVCLASS_AUDIO_SOURCE;
  const std::string name = a.count() > 1 ? a.at(1) : "Audio";
  const uint32_t rec = SDP_CreateRecord();
  const uint8_t st = A2D_AddRecord(uuid, name.c_str(), "zmld", 0x0001, rec);
  if (st != A2D_SUCCESS) {
    stackdrv_error("avdt-record", st);
    return;
  }
  StackdrvEvent("avdt-record").code16("uuid", uuid).num("record", rec).emit();
}

// Static because the result arrives in find_cb() after the verb has returned, and aligned because
// it is used as an sdp_discovery_db. There is one buffer, so searches should not overlap.
alignas(8) uint8_t g_find_db[2000];
void find_cb(BOOLEAN found, a2d_service_info* p) {
  StackdrvEvent ev("avdt-find");
  ev.num("found", found);
  if (found) {
    ev.code16("features", p->features).code16("avdtp", p->avdt_version);
    ev.text("name", std::string(p->p_service_name ? p->p_service_name : "", p->service_len));
  }
  ev.emit();
}

// avdt-find ADDR src|snk
void verb_find(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  const uint16_t uuid = a.at(1) == "snk" ? UUID_SERVCLASS_AUDIO_SINK : UUID_SERVCLASS_AUDIO_SOURCE;
  a2d_sdp_db_params db{sizeof(g_find_db), 0, nullptr, reinterpret_cast<sdp_discovery_db*>(g_find_db)};
  const uint8_t st = A2D_FindService(uuid, bda, &db, find_cb);
  if (st != A2D_SUCCESS) stackdrv_error("avdt-find", st);
}

// Result space for discovery and capability requests, which finish after the verb returns. The
// size must match the 8 passed to AVDT_DiscoverReq.
avdt_sep_info g_seps[8];
avdt_cfg g_caps;

// avdt-discover ADDR
void verb_discover(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  const uint8_t st = AVDT_DiscoverReq(bda, g_seps, 8, ctrl_cb);
  if (st != AVDT_SUCCESS) stackdrv_error("avdt-discover", st);
}

// avdt-getcap ADDR SEID [all]
void verb_getcap(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint32_t seid = 0;
  if (!a.addr(0, bda) || !a.number(1, 0, 255, &seid)) return;
  const bool all = a.count() > 2 && a.at(2) == "all";
  // The "all capabilities" request also brings the newer service categories, such as delay
  // reporting, which the plain request does not return.
  const uint8_t st = all ? AVDT_GetAllCapReq(bda, uint8_t(seid), &g_caps, ctrl_cb)
                         : AVDT_GetCapReq(bda, uint8_t(seid), &g_caps, ctrl_cb);
  if (st != AVDT_SUCCESS) stackdrv_error("avdt-getcap", st);
}

// One configuration per handle, used by avdt-setconfig and avdt-reconfig; it outlives the verb and
// does not mix with that of another stream.
avdt_cfg g_cfg[AVDT_NUM_SEPS + 1];

// avdt-setconfig HANDLE ADDR SEID CODEC [delay]
void verb_setconfig(const StackdrvArgs& a) {
  uint8_t h = 0;
  BD_ADDR bda;
  uint32_t seid = 0;
  if (!handle_arg(a, 0, &h) || !a.addr(1, bda) || !a.number(2, 0, 255, &seid)) return;
  avdt_cfg& cfg = g_cfg[h];
  // Cleared first, since codec_arg() writes just the codec bytes given and would leave old ones
  // behind them.
  cfg = avdt_cfg{};
  if (!codec_arg(a, 3, &cfg)) return;
  cfg.psc_mask = AVDT_PSC_TRANS | ((a.count() > 4 && a.at(4) == "delay") ? AVDT_PSC_DELAY_RPT : 0);
  // This function serves avdt-setconfig and avdt-open, so the result line takes the name that was
  // typed. The temporary string supplies the terminating zero and lives until the call is done.
  result(std::string(a.verb()).c_str(), AVDT_OpenReq(h, bda, uint8_t(seid), &cfg));
}

void verb_start(const StackdrvArgs& a) {
  uint8_t h = 0;
  if (!handle_arg(a, 0, &h)) return;
  result("avdt-start", AVDT_StartReq(&h, 1));
}
void verb_suspend(const StackdrvArgs& a) {
  uint8_t h = 0;
  if (!handle_arg(a, 0, &h)) return;
  result("avdt-suspend", AVDT_SuspendReq(&h, 1));
}
void verb_close(const StackdrvArgs& a) {
  uint8_t h = 0;
  if (!handle_arg(a, 0, &h)) return;
  result("avdt-close", AVDT_CloseReq(h));
}
void verb_abort(const StackdrvArgs& a) {
  uint8_t h = 0;
  if (!handle_arg(a, 0, &h)) return;
  result("avdt-abort", AVDT_AbortReq(h));
}
void verb_remove(const StackdrvArgs& a) {
  uint8_t h = 0;
  if (!handle_arg(a, 0, &h)) return;
  result("avdt-remove", AVDT_RemoveStream(h));
}
void verb_reconfig(const StackdrvArgs& a) {
  uint8_t h = 0;
  if (!handle_arg(a, 0, &h)) return;
  avdt_cfg& cfg = g_cfg[h];
  cfg = avdt_cfg{};
  if (!codec_arg(a, 1, &cfg)) return;
  result("avdt-reconfig", AVDT_ReconfigReq(h, &cfg));
}
void verb_delay(const StackdrvArgs& a) {
  uint8_t h = 0;
  uint32_t d = 0;
  if (!handle_arg(a, 0, &h) || !a.number(1, 0, 0xFFFF, &d)) return;
  // The API wants the peer's SEID as well, which is looked up in the stack's own control block; 0
  // is passed if the handle has none.
  avdt_scb* p_scb = avdt_scb_by_hdl(h);
  result("avdt-delay", AVDT_DelayReport(h, p_scb ? p_scb->peer_seid : 0, uint16_t(d)));
}
void verb_disconnect(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  result("avdt-disconnect", AVDT_DisconnectReq(bda, ctrl_cb));
}

// avdt-write HANDLE NAME [FRAMES]: the SBC frames of the file NAME, FRAMES
// to a packet (default as many as the peer's MTU takes, at most 15).
void verb_write(const StackdrvArgs& a) {
  uint8_t h = 0;
  uint32_t frames = 15;
  if (!handle_arg(a, 0, &h)) return;
  if (!a.file_name(1, StackdrvNameRule::kLoose)) return;
  if (a.count() > 2 && !a.number(2, 1, 15, &frames)) return;
  std::ifstream f(kRoot + a.at(1), std::ios::binary);
  if (!f) {
    stackdrv_error("avdt-write", "no-file");
    return;
  }
  Endpoint& e = g_ep[h];
  // Refused before the data is replaced, because a running pump() still holds an offset into
  // tx_data.
  if (e.tx_active) {
    stackdrv_error("avdt-write", "busy");
    return;
  }
  e.tx_data.assign(std::istreambuf_iterator<char>(f), {});
  e.tx_off = 0;
  e.tx_frames = uint8_t(frames);
  // The time stamp is not reset here, so a second file on the same endpoint continues the media
  // time of the first.
  e.tx_packets = e.tx_sent = e.tx_dropped = 0;
  e.tx_active = true;
  // Printed before pump(), which may already print avdt-write-done before it returns.
  StackdrvEvent("avdt-write").num("handle", h).num("bytes", e.tx_data.size()).emit();
  pump(h);
}

// avdt-read HANDLE NAME: what the sink receives from now on goes to NAME.
void verb_read(const StackdrvArgs& a) {
  uint8_t h = 0;
  if (!handle_arg(a, 0, &h) || !a.file_name(1, StackdrvNameRule::kLoose)) return;
  Endpoint& e = g_ep[h];
  e.rx_path = kRoot + a.at(1);
  // The temporary stream creates or empties the file and closes it at once; data_cb() then
  // appends.
  std::ofstream(e.rx_path, std::ios::binary | std::ios::trunc);
  e.rx_packets = e.rx_bytes = e.rx_frames = e.seq_gaps = 0;
  // Forgetting the expected values keeps the first packet of the new recording from counting as a
  // gap.
  e.seq_known = false;
  e.ts_known = false;
  e.ts_gaps = 0;
  e.start_rx = 0;
  result("avdt-read", 0);
}

// Called for a command and from data_cb() when a wait is fulfilled. The handle must be in range;
// the state reads "none" if the stack has no stream for it.
void print_counters(uint8_t h) {
  const Endpoint& e = g_ep[h];
  const avdt_scb* p_scb = avdt_scb_by_hdl(h);
  StackdrvEvent("avdt-counters")
      .num("handle", h)
      .word("state", p_scb ? avdt_scb_st_name(p_scb->state) : "none")
      .num("rx-packets", e.rx_packets)
      .num("rx-bytes", e.rx_bytes)
      .num("rx-frames", e.rx_frames)
      .num("seq-gaps", e.seq_gaps)
      .num("tx-packets", e.tx_packets)
      .num("tx-sent", e.tx_sent)
      .num("tx-dropped", e.tx_dropped)
      .num("ts-gaps", e.ts_gaps)
      .num("start-rx", e.start_rx)
      .emit();
}

// avdt-counters HANDLE [PACKETS]: the counters now, or once PACKETS packets
// have been received.
void verb_counters(const StackdrvArgs& a) {
  uint8_t h = 0;
  uint32_t want = 0;
  if (!handle_arg(a, 0, &h)) return;
  if (a.count() > 1 && !a.number(1, 1, 0xFFFFFFFF, &want)) return;
  // PACKETS is a total, not an addition: with 40 received, 100 waits for 60 more. Without the
  // argument want is 0 and the line is printed at once. A new wait replaces the previous one of
  // that endpoint.
  if (want > g_ep[h].rx_packets) {
    g_ep[h].rx_wait = want;
    return;
  }
  print_counters(h);
}

// The endpoint state has no lock; it relies on the verbs of this table running in the stack task.
constexpr StackdrvRun T = StackdrvRun::kStackTask;
// The two numbers are the least and most arguments. Verbs read the required words without testing
// count(), so the minimum must cover each index they use unchecked.
const StackdrvVerb kVerbs[] = {
    {"avdt-register", "[SECMASK [RET SIG IDLE]]",
     "registers AVDTP (signalling MTU 672; retransmission, response and idle timers, default 6, 4 and 10 s)",
     "avdt-register status=0", 0, 4, T, verb_register},
    {"avdt-endpoint", "src|snk|vsrc|vsnk CODEC [NSC [DELAY]]",
     "creates a stream endpoint (vsrc, vsnk: video) with the codec information CODEC (its length byte first); a sink "
     "answers configurations after checking them (a video sink: its media type and codec type)",
     "avdt-endpoint handle=H", 2, 4, T, verb_endpoint},
    {"avdt-record", "src|snk|vsnk [NAME]", "adds the A2DP source or sink record, or the Video Sink record", "avdt-record uuid=0x110a record=N", 1, 2,
     T, verb_record},
    {"avdt-find", "ADDR src|snk", "searches the peer for its A2DP record",
     "avdt-find found=0|1 features=0x.. avdtp=0x.. name=\"..\"", 2, 2, T, verb_find},
    {"avdt-discover", "ADDR", "discovers the peer's stream endpoints",
     "avdt-discover-cfm peer=ADDR status=0x00 num=N, then avdt-sep seid=S in-use=0|1 media=M tsep=src|snk", 1, 1, T,
     verb_discover},
    {"avdt-getcap", "ADDR SEID [all]", "gets the capabilities of the peer's endpoint SEID",
     "avdt-getcap-cfm peer=ADDR status=0x00 psc=0x.. codec=HEX", 2, 3, T, verb_getcap},
    {"avdt-setconfig", "HANDLE ADDR SEID CODEC [delay]",
     "configures the peer's endpoint SEID for the local HANDLE; Open follows by itself",
     "avdt-setconfig status=0, later avdt-open-cfm handle=H status=0x00 mtu=N lcid=0x....", 4, 5, T, verb_setconfig},
    {"avdt-open", "HANDLE ADDR SEID CODEC [delay]", "as avdt-setconfig", "as avdt-setconfig", 4, 5, T,
     verb_setconfig},
    {"avdt-start", "HANDLE", "starts the stream", "avdt-start status=0, later avdt-start-cfm", 1, 1, T, verb_start},
    {"avdt-suspend", "HANDLE", "suspends the stream", "avdt-suspend status=0, later avdt-suspend-cfm", 1, 1, T,
     verb_suspend},
    {"avdt-reconfig", "HANDLE CODEC", "reconfigures the codec of an open stream",
     "avdt-reconfig status=0, later avdt-reconfig-cfm", 2, 2, T, verb_reconfig},
    {"avdt-close", "HANDLE", "closes the stream", "avdt-close status=0, later avdt-close-cfm", 1, 1, T, verb_close},
    {"avdt-abort", "HANDLE", "aborts the stream", "avdt-abort status=0, later avdt-close-cfm", 1, 1, T, verb_abort},
    {"avdt-remove", "HANDLE", "removes the endpoint", "avdt-remove status=0", 1, 1, T, verb_remove},
    {"avdt-delay", "HANDLE DELAY", "sends a delay report (1/10 ms)", "avdt-delay status=0, later avdt-delay-cfm", 2,
     2, T, verb_delay},
    {"avdt-disconnect", "ADDR", "closes the signalling channel", "avdt-disconnect status=0, later avdt-disconnect",
     1, 1, T, verb_disconnect},
    {"avdt-write", "HANDLE NAME [FRAMES]",
     "sends the SBC file NAME of /mnt/sdcard as media packets (FRAMES a packet, default what the MTU takes)",
     "avdt-write handle=H bytes=N, then avdt-write-done handle=H packets=N sent=N dropped=N", 2, 3, T, verb_write},
    {"avdt-read", "HANDLE NAME", "keeps the SBC frames the sink receives in the file NAME of /mnt/sdcard",
     "avdt-read status=0", 2, 2, T, verb_read},
    {"avdt-counters", "HANDLE [PACKETS]", "prints the media counters of the endpoint (once PACKETS came)",
     "avdt-counters handle=H state=S rx-packets=N rx-bytes=N rx-frames=N seq-gaps=N tx-packets=N tx-sent=N "
     "tx-dropped=N ts-gaps=N start-rx=N",
     1, 2, T, verb_counters},
};

}  // namespace

// Stands outside the unnamed namespace because stackdrv_layers.cpp refers to it by name; the
// number of verbs is taken from the array.
const StackdrvVerbTable stackdrv_avdt_verbs = stackdrv_table("AVDTP and A2DP", kVerbs);
