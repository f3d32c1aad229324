// AV module verbs of the stack driver: enable the module, register an audio
// stream endpoint, serve the SBC frames of a file as its media, open a
// stream to a sink, start, stop or suspend, reconfigure, close; the remote
// control as target and controller (pass-through, vendor-dependent and
// metadata messages). Every callback of the module becomes one event line.
// Everything runs in the stack task.
#include <cstdio>
#include <string>
#include <vector>

#include "app/av/bta_av_api.h"
#include "app/av/bta_av_int.h"
#include "kernel/gki.h"
#include "stack/btm/btm_sco.h"
#include "tools/stackdrv/stackdrv.h"
#include "tools/stackdrv/stackdrv_av_source.h"

namespace {

// Used by every row of kVerbs. The flags g_av_enabled and g_sco_hook and the address g_sco_peer
// are plain variables without a lock, which works because the verbs and the notifications at the
// end of the file share one task.
constexpr auto T = StackdrvRun::kStackTask;
// The slash at the end is needed, since verb_source appends the file name directly.
constexpr const char* kRoot = "/mnt/sdcard/";
// Target, controller, vendor-dependent and metadata messages.
constexpr uint16_t kDefaultFeatures = BTA_AV_FEAT_RCTG | BTA_AV_FEAT_RCCT | BTA_AV_FEAT_VENDOR | BTA_AV_FEAT_METADATA;

// One pass-through operation of the remote control: the word used in commands and event lines, and
// its 7-bit operation ID.
struct OpName {
  const char* name;
  uint8_t id;
};
// Read in both directions: op_name turns an ID into a word, op_arg a word into an ID. The first
// match wins, so names and IDs should stay unique, and a new row serves both at once.
constexpr OpName kOps[] = {{"power", 0x40},        {"volume_up", 0x41}, {"volume_down", 0x42}, {"mute", 0x43},
                           {"play", 0x44},         {"stop", 0x45},      {"pause", 0x46},       {"rewind", 0x48},
                           {"fast_forward", 0x49}, {"forward", 0x4B},   {"backward", 0x4C},    {"vendor", 0x7E}};

// Always gives a printable word, so an event line never lacks its op field.
const char* op_name(uint8_t id) {
  for (const OpName& o : kOps) {
    // The top bit of a pass-through byte holds press or release, so it is masked off: 0xC4 becomes
    // 0x44 and gives "play". An ID without a row, such as 0x47, ends as "other".
    if (o.id == (id & 0x7F)) return o.name;
  }
  return "other";
}

// Handed to the module by verb_enable. Its lines answer the verbs' own: bta-av-open-req says that
// a request was made, bta-av-open how it ended. Each case reads only the union member of its
// event, and the data pointers in it are used before the callback returns.
void av_cback(uint8_t event, tBTA_AV* p) {
  switch (event) {
    case BTA_AV_ENABLE_EVT:
      StackdrvEvent("bta-av-enabled").code16("features", p->enable.features).emit();
      break;
    case BTA_AV_REGISTER_EVT:
      // The file source stands in for the audio codec only.
      if (p->registr.status == 0 && p->registr.chnl == BTA_AV_CHNL_AUDIO) stackdrv_av_source_install(p->registr.hndl);
      // A failed registration prints its line as well, with a nonzero status, but no source is
      // installed for it. The handle shown here is what later verbs expect as HNDL.
      StackdrvEvent("bta-av-registered")
          .code8("chnl", p->registr.chnl)
          .code8("hndl", p->registr.hndl)
          .num("app_id", p->registr.app_id)
          .num("status", p->registr.status)
          .emit();
      break;
    case BTA_AV_OPEN_EVT: {
      StackdrvEvent ev("bta-av-open");
      ev.code8("hndl", p->open.hndl).addr("peer", p->open.bd_addr).num("status", p->open.status);
      ev.num("starting", p->open.starting).num("edr", p->open.edr);
      // The stream block is looked up only after a successful open. On a failure, or if the handle
      // has no block, the line simply ends without seid, codec and mtu.
      if (p->open.status == 0) {
        if (tBTA_AV_SCB* p_scb = bta_av_hndl_to_scb(p->open.hndl)) {
          // The first byte of the codec information counts the bytes after it, so one is added for
          // the byte itself: a 6, as for SBC, prints 7 bytes. A count that would pass the end of
          // the array gives 0, and nothing is read from it.
          const uint8_t n = p_scb->cfg.codec_info[0] < AVDT_CODEC_SIZE ? p_scb->cfg.codec_info[0] + 1 : 0;
          // The index is tested before it is used; from 20 upwards entry 0 is read in its place.
          ev.num("seid", p_scb->sep_info[p_scb->sep_info_idx < 20 ? p_scb->sep_info_idx : 0].seid);
          ev.bytes("codec", p_scb->cfg.codec_info, n);
          ev.num("mtu", p_scb->stream_mtu);
        }
      }
      ev.emit();
      break;
    }
    case BTA_AV_CLOSE_EVT:
      StackdrvEvent("bta-av-close").code8("hndl", p->close.hndl).emit();
      break;
    case BTA_AV_START_EVT:
      StackdrvEvent("bta-av-start")
          .code8("hndl", p->start.hndl)
          .num("status", p->start.status)
          .num("initiator", p->start.initiator)
          .num("suspending", p->start.suspending)
          .emit();
      break;
    case BTA_AV_STOP_EVT:
      StackdrvEvent("bta-av-stop").code8("hndl", p->stop.hndl).emit();
      break;
    case BTA_AV_SUSPEND_EVT:
      StackdrvEvent("bta-av-suspend")
          .code8("hndl", p->suspend.hndl)
          .num("initiator", p->suspend.initiator)
          .num("status", p->suspend.status)
          .emit();
      break;
    case BTA_AV_RECONFIG_EVT:
      StackdrvEvent("bta-av-reconfig").code8("hndl", p->reconfig.hndl).num("status", p->reconfig.status).emit();
      break;
    case BTA_AV_PROTECT_REQ_EVT:
      StackdrvEvent("bta-av-protect-req").code8("hndl", p->protect_req.hndl).bytes("data", p->protect_req.p_data,
                                                                                     p->protect_req.len).emit();
      break;
    case BTA_AV_PROTECT_RSP_EVT:
      StackdrvEvent("bta-av-protect-rsp")
          .code8("hndl", p->protect_rsp.hndl)
          .code8("error", p->protect_rsp.err_code)
          .bytes("data", p->protect_rsp.p_data, p->protect_rsp.len)
          .emit();
      break;
    case BTA_AV_RC_OPEN_EVT:
      StackdrvEvent("bta-av-rc-open")
          .num("rc", p->rc_open.rc_handle)
          .addr("peer", p->rc_open.peer_addr)
          .code16("features", p->rc_open.peer_features)
          .num("status", p->rc_open.status)
          .emit();
      break;
    case BTA_AV_RC_CLOSE_EVT:
      StackdrvEvent("bta-av-rc-close").num("rc", p->rc_close.rc_handle).addr("peer", p->rc_close.peer_addr).emit();
      break;
    case BTA_AV_REMOTE_CMD_EVT:
      // Both the word and the raw ID are printed, so an operation that op_name calls "other" can
      // still be identified. A key_state other than zero means release.
      StackdrvEvent("bta-av-remote-cmd")
          .num("rc", p->remote_cmd.rc_handle)
          .word("op", op_name(p->remote_cmd.rc_id))
          .code8("id", p->remote_cmd.rc_id)
          .word("state", p->remote_cmd.key_state ? "release" : "press")
          .code8("ctype", p->remote_cmd.hdr.ctype)
          .num("label", p->remote_cmd.label)
          .bytes("data", p->remote_cmd.p_data, p->remote_cmd.len)
          .emit();
      break;
    case BTA_AV_REMOTE_RSP_EVT:
      StackdrvEvent("bta-av-remote-rsp")
          .num("rc", p->remote_rsp.rc_handle)
          .word("op", op_name(p->remote_rsp.rc_id))
          .word("state", p->remote_rsp.key_state ? "release" : "press")
          .code8("rsp", p->remote_rsp.rsp_code)
          .num("label", p->remote_rsp.label)
          .emit();
      break;
    case BTA_AV_VENDOR_CMD_EVT:
    case BTA_AV_VENDOR_RSP_EVT:
      // Command and response share this case and are both read through vendor_cmd, which relies on
      // the two events having the same payload type. Only the event name tells them apart.
      StackdrvEvent(event == BTA_AV_VENDOR_CMD_EVT ? "bta-av-vendor-cmd" : "bta-av-vendor-rsp")
          .num("rc", p->vendor_cmd.rc_handle)
          .num("label", p->vendor_cmd.label)
          .code8("code", p->vendor_cmd.code)
          .word("company", [&] {
            char b[8];
            std::snprintf(b, sizeof(b), "%06x", p->vendor_cmd.company_id & 0xFFFFFFu);
            return std::string(b);
          }())
          .num("len", p->vendor_cmd.len)
          .bytes("data", p->vendor_cmd.p_data, p->vendor_cmd.len)
          .emit();
      break;
    case BTA_AV_PENDING_EVT:
      StackdrvEvent("bta-av-pending").addr("peer", p->pend.bd_addr).emit();
      break;
    case BTA_AV_REJECT_EVT:
      StackdrvEvent("bta-av-reject").addr("peer", p->reject.bd_addr).code8("hndl", p->reject.hndl).emit();
      break;
    case BTA_AV_RC_FEAT_EVT:
      StackdrvEvent("bta-av-rc-feat").num("rc", p->rc_feat.rc_handle).code16("features", p->rc_feat.peer_features).emit();
      break;
    default:
      // Keeps an event without a case visible by its number, with the payload left unread.
      StackdrvEvent("bta-av-event").num("event", event).emit();
      break;
  }
}

// Checks only that the value fits a byte. Whether a stream or a remote control with that handle
// exists is left to the module. It serves both kinds of handle, HNDL and RC.
bool hndl_arg(const StackdrvArgs& a, size_t i, uint8_t* h) { return a.number(i, 0, 0xFF, h); }

// Takes an operation as a word or as a number. Words are tried first; if none fits, the argument
// has to be a number.
bool op_arg(const StackdrvArgs& a, size_t i, uint8_t* id) {
  for (const OpName& o : kOps) {
    if (a.at(i) == o.name) {
      *id = o.id;
      return true;
    }
  }
  // The limit is 0x7F because press or release travels as a separate argument. Numbers reach
  // operations without a word: 71, which is 0x47, can be sent though kOps has no row for it.
  return a.number(i, 0, 0x7F, id);
}

// The status is a fixed 0 and tells only that the request was handed to the module, whose calls
// return nothing that is checked here. The outcome has to be read from av_cback's lines.
void ok(const char* verb) { StackdrvEvent(verb).num("status", 0).emit(); }

// bta-av-enable [FEATURES [SECMASK]]
bool g_av_enabled = false;  // between bta-av-enable and bta-av-disable

void verb_enable(const StackdrvArgs& a) {
  // Both values start at their defaults and are parsed only if given, so a security mask can be
  // set only together with the features.
  uint32_t features = kDefaultFeatures, sec = 0;
  if (a.count() > 0 && !a.number(0, 0, 0xFFFF, &features)) return;
  if (a.count() > 1 && !a.number(1, 0, 0xFF, &sec)) return;
  BTA_AvEnable(static_cast<uint8_t>(sec), static_cast<uint16_t>(features), av_cback);
  // Set with the request and not when bta-av-enabled arrives, so stackdrv_role_changed already
  // passes role changes on while the module is still starting.
  g_av_enabled = true;
  ok("bta-av-enable");
}

void verb_disable(const StackdrvArgs&) {
  BTA_AvDisable();
  // From here on role changes no longer reach the system manager through this file.
  g_av_enabled = false;
  ok("bta-av-disable");
}

// bta-av-register [NAME...]
void verb_register(const StackdrvArgs& a) {
  // Without an argument a default name is used; with several, rest(0) takes them all, so the name
  // may contain spaces.
  const std::string name = a.count() > 0 ? a.rest(0) : std::string("Audio Source");
  BTA_AvRegister(BTA_AV_CHNL_AUDIO, name.c_str(), 0);
  ok("bta-av-register");
}

// While on, the voice links of the SCO verbs are announced to the system
// manager as the audio gateway announces a call's voice link, so that the
// AV module suspends its started streams for it and starts them again after.
bool g_sco_hook = false;
// The peer of the last voice link announced, kept so that its end can be announced with the same
// address as its start.
BD_ADDR g_sco_peer{};

void verb_sco_hook(const StackdrvArgs& a) {
  // Any other word is refused before the flag is touched, so a typing error does not turn the hook
  // off.
  if (a.at(0) != "on" && a.at(0) != "off") {
    a.fail(1, "on|off");
    return;
  }
  g_sco_hook = a.at(0) == "on";
  ok("bta-av-sco-hook");
}

void verb_register_video(const StackdrvArgs& a) {
  const std::string name = a.count() > 0 ? a.rest(0) : std::string("Video Source");
  // Differs from verb_register in the channel. The channel becomes part of the handle, which is
  // why video handles read 0x8N and audio ones 0x4N.
  BTA_AvRegister(BTA_AV_CHNL_VIDEO, name.c_str(), 0);
  ok("bta-av-register-video");
}

void verb_deregister(const StackdrvArgs& a) {
  uint8_t h = 0;
  if (!hndl_arg(a, 0, &h)) return;
  BTA_AvDeregister(h);
  ok("bta-av-deregister");
}

// bta-av-source NAME: the SBC frames of /mnt/sdcard/NAME
void verb_source(const StackdrvArgs& a) {
  // The name is checked before it is joined to kRoot, because the joining below is a plain
  // concatenation.
  if (!a.file_name(0, StackdrvNameRule::kLoose)) return;
  const std::string path = std::string(kRoot) + a.at(0);
  const uint32_t frames = stackdrv_av_source_set(path.c_str());
  // A count of zero is taken as a failure whatever its cause, and gives an error line in place of
  // frames=0.
  if (frames == 0) {
    stackdrv_error("bta-av-source", "no-frames");
    return;
  }
  StackdrvEvent("bta-av-source").num("frames", frames).emit();
}

void verb_stats(const StackdrvArgs&) {
  const tSTACKDRV_AV_SOURCE_STATS s = stackdrv_av_source_stats();
  StackdrvEvent("bta-av-stats").num("frames", s.frames_total).num("sent", s.frames_sent).num("packets", s.packets).emit();
}

// bta-av-open ADDR [HNDL [rc|norc [SECMASK]]]
void verb_open(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  // The default is the audio channel bit with stream number 1, the 0x41 of the first audio
  // registration. The optional arguments go by position, so to give a security mask the handle and
  // rc or norc have to be written out too.
  uint8_t h = BTA_AV_CHNL_AUDIO | 1;
  if (a.count() > 1 && !hndl_arg(a, 1, &h)) return;
  bool use_rc = true;
  if (a.count() > 2) {
    if (a.at(2) == "rc") {
      use_rc = true;
    } else if (a.at(2) == "norc") {
      use_rc = false;
    } else {
      // fail() counts from 1, so at(2) is reported as argument 3.
      a.fail(3, "rc|norc");
      return;
    }
  }
  uint32_t sec = 0;
  if (a.count() > 3 && !a.number(3, 0, 0xFF, &sec)) return;
  BTA_AvOpen(bda, h, use_rc, static_cast<uint8_t>(sec));
  ok("bta-av-open-req");
}

// Works on one stream by its handle, while verb_disconnect takes the peer's address and closes the
// signalling channel.
void verb_close(const StackdrvArgs& a) {
  uint8_t h = 0;
  if (!hndl_arg(a, 0, &h)) return;
  BTA_AvClose(h);
  ok("bta-av-close-req");
}

void verb_disconnect(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  BTA_AvDisconnect(bda);
  ok("bta-av-disconnect");
}

void verb_start(const StackdrvArgs&) {
  // The call takes no handle: starting is asked of the module as a whole, and the bta-av-start
  // lines tell which streams it reached.
  BTA_AvStart();
  ok("bta-av-start-req");
}

// bta-av-stop [suspend]
void verb_stop(const StackdrvArgs& a) {
  bool suspend = false;
  if (a.count() > 0) {
    // The only word allowed is "suspend". Anything else is an error and not a plain stop, so a
    // misspelt suspend does not end the stream. The choice also decides whether bta-av-stop or
    // bta-av-suspend is the line to wait for.
    if (a.at(0) != "suspend") {
      a.fail(1, "suspend");
      return;
    }
    suspend = true;
  }
  BTA_AvStop(suspend);
  ok("bta-av-stop-req");
}

// bta-av-reconfig HNDL CODEC [suspend|close [IDX]]
void verb_reconfig(const StackdrvArgs& a) {
  uint8_t h = 0;
  std::vector<uint8_t> codec;
  if (!hndl_arg(a, 0, &h) || !a.hex(1, AVDT_CODEC_SIZE, &codec)) return;
  // BTA_AvReconfig gets a bare pointer without a length, so the array has to have its full size. A
  // codec given as 7 bytes is filled up with zeros to AVDT_CODEC_SIZE; without this the module
  // could read past the end of the vector.
  codec.resize(AVDT_CODEC_SIZE, 0);
  bool suspend = true;
  if (a.count() > 2) {
    if (a.at(2) == "close") {
      suspend = false;
    } else if (a.at(2) != "suspend") {
      a.fail(3, "suspend|close");
      return;
    }
  }
  uint8_t idx = 0;
  // Without an IDX argument the stream keeps the peer endpoint it uses now. If the handle has no
  // stream block the index is 0, and the handle is still passed on for the module to judge.
  if (tBTA_AV_SCB* p_scb = bta_av_hndl_to_scb(h)) idx = p_scb->sep_info_idx;
  uint32_t v = idx;
  if (a.count() > 3 && !a.number(3, 0, 0xFF, &v)) return;
  BTA_AvReconfig(h, suspend, static_cast<uint8_t>(v), codec.data(), 0, nullptr);
  ok("bta-av-reconfig-req");
}

// bta-av-rc-cmd RC LABEL OP press|release
void verb_rc_cmd(const StackdrvArgs& a) {
  uint8_t rc = 0, id = 0;
  uint32_t label = 0;
  // The label is the transaction label of the control channel, which has four bits, hence 0 to 15.
  // The response carries it back, so a script can match bta-av-remote-rsp to its command.
  if (!hndl_arg(a, 0, &rc) || !a.number(1, 0, 15, &label) || !op_arg(a, 2, &id)) return;
  // One call sends one state. A full key click takes two commands, the first with press and the
  // second with release.
  uint8_t state = AVRC_STATE_PRESS;
  if (a.count() > 3) {
    if (a.at(3) == "release") {
      state = AVRC_STATE_RELEASE;
    } else if (a.at(3) != "press") {
      a.fail(4, "press|release");
      return;
    }
  }
  BTA_AvRemoteCmd(rc, static_cast<uint8_t>(label), id, state);
  ok("bta-av-rc-cmd");
}

// bta-av-vendor-cmd RC LABEL CTYPE HEX / bta-av-vendor-rsp RC LABEL CODE HEX [COMPANY]
void vendor(const StackdrvArgs& a, bool rsp) {
  // The common body of both vendor verbs, which share their first four arguments; rsp selects the
  // call and allows the company.
  uint8_t rc = 0;
  uint32_t label = 0, code = 0, company = 0;
  std::vector<uint8_t> data;
  if (!hndl_arg(a, 0, &rc) || !a.number(1, 0, 15, &label) || !a.number(2, 0, 0x0F, &code)) return;
  // A missing argument or "-" leaves the data empty. The pointer from data() may then be null, but
  // the length passed with it is 0.
  if (a.count() > 3 && a.at(3) != "-" && !a.hex(3, 512, &data)) return;
  // Only a response can name a company, within 24 bits; it stays 0 if left out.
  if (rsp && a.count() > 4 && !a.number(4, 0, 0xFFFFFF, &company)) return;
  if (rsp) {
    BTA_AvVendorRsp(rc, static_cast<uint8_t>(label), static_cast<uint8_t>(code), data.data(),
                    static_cast<uint16_t>(data.size()), company);
    ok("bta-av-vendor-rsp");
  } else {
    BTA_AvVendorCmd(rc, static_cast<uint8_t>(label), static_cast<uint8_t>(code), data.data(),
                    static_cast<uint16_t>(data.size()));
    ok("bta-av-vendor-cmd");
  }
}
void verb_vendor_cmd(const StackdrvArgs& a) { vendor(a, false); }
void verb_vendor_rsp(const StackdrvArgs& a) { vendor(a, true); }

// bta-av-meta-rsp RC LABEL CODE HEX [REPEAT]: a metadata PDU through the module
void verb_meta_rsp(const StackdrvArgs& a) {
  uint8_t rc = 0;
  uint32_t label = 0, code = 0, repeat = 1;
  std::vector<uint8_t> pdu;
  if (!hndl_arg(a, 0, &rc) || !a.number(1, 0, 15, &label) || !a.number(2, 0, 0x0F, &code) ||
      !a.hex(3, 512, &pdu)) {
    return;
  }
  // Parsed after everything else and at least 1, so the loop below runs at least once.
  if (a.count() > 4 && !a.number(4, 1, 100000, &repeat)) return;
  // Room left in front of the PDU, in which the lower layers can write their headers without
  // copying the data.
  constexpr uint16_t kOffset = 32;
  for (uint32_t i = 0; i < repeat; ++i) {
    // Each round needs a buffer of its own, because BTA_AvMetaRsp takes the buffer over and it
    // must not be used or freed here afterwards. The size covers the header, the 32 bytes in front
    // and the PDU: a PDU of 10 bytes asks for sizeof(BT_HDR) + 42.
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + kOffset + pdu.size())));
    // The loop does not give the task back between rounds, so a large repeat count can use up the
    // pool. The responses already handed over stay sent; the error line then replaces the count
    // line.
    if (p == nullptr) {
      stackdrv_error("bta-av-meta-rsp", "no-buffer");
      return;
    }
    p->offset = kOffset;
    p->len = static_cast<uint16_t>(pdu.size());
    p->event = 0;
    p->layer_specific = 0;
    // The data has to start where offset says, counted from the end of the header, so this place
    // and p->offset must use the same constant.
    std::copy(pdu.begin(), pdu.end(), reinterpret_cast<uint8_t*>(p + 1) + kOffset);
    BTA_AvMetaRsp(rc, static_cast<uint8_t>(label), static_cast<uint8_t>(code), p);
  }
  StackdrvEvent("bta-av-meta-rsp").num("count", repeat).emit();
}

void verb_rc_open(const StackdrvArgs& a) {
  uint8_t h = 0;
  if (!hndl_arg(a, 0, &h)) return;
  // Takes the handle of a stream, whereas verb_rc_close takes the rc number printed by
  // bta-av-rc-open. The two are not interchangeable.
  BTA_AvOpenRc(h);
  ok("bta-av-rc-open-req");
}

void verb_rc_close(const StackdrvArgs& a) {
  uint8_t rc = 0;
  if (!hndl_arg(a, 0, &rc)) return;
  BTA_AvCloseRc(rc);
  ok("bta-av-rc-close-req");
}

// bta-av-state [HNDL]: the stream's machine and streaming fields
void verb_state(const StackdrvArgs& a) {
  uint8_t h = BTA_AV_CHNL_AUDIO | 1;
  if (a.count() > 0 && !hndl_arg(a, 0, &h)) return;
  tBTA_AV_SCB* p_scb = bta_av_hndl_to_scb(h);
  // A handle that was never registered ends here, since the fields below are read straight from
  // the stream block.
  if (p_scb == nullptr) {
    stackdrv_error("bta-av-state", "no-stream");
    return;
  }
  // The first fields belong to this stream. open_cnt and rc_state come from the module's control
  // block and are the same whichever handle is asked for.
  StackdrvEvent("bta-av-state")
      .code8("hndl", h)
      .word("state", bta_av_sst_name(p_scb->state))
      .num("started", p_scb->started)
      .num("co_started", p_scb->co_started)
      .num("rc", p_scb->rc_handle)
      .num("open_cnt", bta_av_cb.audio_open_cnt)
      .num("rc_state", bta_av_cb.state)
      .emit();
}

// The two numbers are the least and greatest argument counts. Handlers read required arguments
// without testing count() and test it before each optional one: bta-av-vendor-cmd allows 4 and
// bta-av-vendor-rsp 5, the fifth being the company that vendor() reads only for a response.
constexpr StackdrvVerb kVerbs[] = {
    {"bta-av-enable", "[FEATURES [SECMASK]]",
     "enables the AV module (features default 0x004b: target, controller, vendor-dependent, metadata)",
     "bta-av-enable status=0, later bta-av-enabled features=0x....", 0, 2, T, verb_enable},
    {"bta-av-disable", "", "disables the AV module", "bta-av-disable status=0", 0, 0, T, verb_disable},
    {"bta-av-register", "[NAME]", "registers an audio stream endpoint (source record, AVDTP, AVRCP)",
     "bta-av-register status=0, later bta-av-registered hndl=0x41 status=0", 0, 255, T, verb_register},
    {"bta-av-register-video", "[NAME]", "registers a video stream endpoint (video source record, AVDTP)",
     "bta-av-register-video status=0, later bta-av-registered chnl=0x80 hndl=0x8N status=0", 0, 255, T,
     verb_register_video},
    {"bta-av-sco-hook", "on|off", "announces the SCO verbs' voice links as the audio gateway's (the AV module suspends for them)",
     "bta-av-sco-hook status=0", 1, 1, T, verb_sco_hook},
    {"bta-av-deregister", "HNDL", "deregisters a stream endpoint", "bta-av-deregister status=0", 1, 1, T,
     verb_deregister},
    {"bta-av-source", "NAME", "serves the SBC frames of /mnt/sdcard/NAME as the stream's media, in front of the codec call-outs",
     "bta-av-source frames=N", 1, 1, T, verb_source},
    {"bta-av-stats", "", "prints what the file source served", "bta-av-stats frames=N sent=N packets=N",
     0, 0, T, verb_stats},
    {"bta-av-open", "ADDR [HNDL [rc|norc [SECMASK]]]", "opens a stream to the peer's sink (HNDL default 0x41)",
     "bta-av-open-req status=0, later bta-av-open hndl=0x41 peer=ADDR status=0 ... codec=HEX", 1, 4, T, verb_open},
    {"bta-av-close", "HNDL", "closes the stream", "bta-av-close-req status=0, later bta-av-close hndl=H", 1, 1, T,
     verb_close},
    {"bta-av-disconnect", "ADDR", "closes the peer's signalling channel", "bta-av-disconnect status=0", 1, 1, T,
     verb_disconnect},
    {"bta-av-start", "", "starts the streams", "bta-av-start-req status=0, later bta-av-start hndl=H status=0", 0, 0,
     T, verb_start},
    {"bta-av-stop", "[suspend]", "stops the streams (suspending them)",
     "bta-av-stop-req status=0, later bta-av-stop or bta-av-suspend", 0, 1, T, verb_stop},
    {"bta-av-reconfig", "HNDL CODEC [suspend|close [IDX]]", "reconfigures the stream's codec",
     "bta-av-reconfig-req status=0, later bta-av-reconfig hndl=H status=0", 2, 4, T, verb_reconfig},
    {"bta-av-rc-cmd", "RC LABEL OP [press|release]", "sends a pass-through command as controller",
     "bta-av-rc-cmd status=0, later bta-av-remote-rsp", 3, 4, T, verb_rc_cmd},
    {"bta-av-vendor-cmd", "RC LABEL CTYPE HEX|-", "sends a vendor-dependent command", "bta-av-vendor-cmd status=0", 3,
     4, T, verb_vendor_cmd},
    {"bta-av-vendor-rsp", "RC LABEL CODE HEX|- [COMPANY]", "answers a vendor-dependent command",
     "bta-av-vendor-rsp status=0", 3, 5, T, verb_vendor_rsp},
    {"bta-av-meta-rsp", "RC LABEL CODE HEX [REPEAT]", "sends a metadata response PDU (REPEAT times)",
     "bta-av-meta-rsp count=N", 4, 5, T, verb_meta_rsp},
    {"bta-av-rc-open", "HNDL", "asks for the stream's remote control", "bta-av-rc-open-req status=0", 1, 1, T,
     verb_rc_open},
    {"bta-av-rc-close", "RC", "closes a remote-control channel", "bta-av-rc-close-req status=0", 1, 1, T,
     verb_rc_close},
    {"bta-av-state", "[HNDL]", "prints the stream's state",
     "bta-av-state hndl=0x41 state=OPEN started=0|1 co_started=N rc=N open_cnt=N rc_state=N", 0, 1, T, verb_state},
};

}  // namespace

const StackdrvVerbTable stackdrv_bta_av_verbs = stackdrv_table("application-layer AV module", kVerbs);

// Told of a voice link's start and end, and does nothing unless bta-av-sco-hook is on. The same
// module ID and application number go into both calls below, so that the end is matched to its
// start.
void stackdrv_sco_changed(uint16_t inx, bool up) {
  if (!g_sco_hook) return;
  if (up) {
    const uint8_t* p_addr = BTM_ReadScoBdAddr(inx);
    // Without an address there is nobody to announce, so the link is passed over and g_sco_peer
    // keeps its value.
    if (p_addr == nullptr) return;
    bdcpy(g_sco_peer, p_addr);
    bta_sys_sco_use(BTA_ID_AG, 0, g_sco_peer);
  } else {
    // Uses the address stored at the start and does not ask BTM again, since the link is already
    // gone.
    bta_sys_sco_unuse(BTA_ID_AG, 0, g_sco_peer);
  }
}

void stackdrv_role_changed(const uint8_t* bd_addr, uint8_t new_role, uint8_t hci_status) {
  // Outside the time between enable and disable the change is dropped, as is one without an
  // address. The HCI status is passed on unchanged, so failed role switches are reported too.
  if (g_av_enabled && bd_addr != nullptr) bta_sys_notify_role_chg(bd_addr, new_role, hci_status);
}
